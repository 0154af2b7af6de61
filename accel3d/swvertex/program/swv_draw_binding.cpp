// Draw binding: a variant's input map against the draw's declaration, the fetch-routine cache and the
// fetch routines themselves.
#include "swvertex/swv_draw_binding.h"

#include <cstring>

#include "swvertex/swv_compile.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

// Turns a program and a vertex declaration into bound variants that know where their inputs lie
// and which routine reads them. dSwvCompileForDraw allocates the draw record; for the variants the
// program names, an entry list is built in the compile state, a fetch routine is found or
// generated, and the result is copied into blocks hung off the record. The steps share that state:
// ulCurrentVariant selects the binding worked on, and pvCurrentDraw holds the record while it is
// filled. Releasing a draw leaves the routine cache alone.
constexpr DWORD EAX = 0, ESP = 4, ESI = 6;
constexpr DWORD kMul = 30, kPrefetchnta = 181;
// Clears bits 22 and 23, the component number, so that map rows for different components of one
// register compare equal.
constexpr DWORD kRegMaskNoComponent = ~0x00C00000u;
constexpr DWORD kModeVariantBits = 0xF00, kModeVariant1 = 0x500;
constexpr DWORD kIrBytesPerInput = 128;
constexpr DWORD kBlockAlign = 16;
// Displacement from ESI of the per-stream byte steps, one DWORD per stream; the stream pointers
// themselves start at displacement 0.
constexpr LONG kGroupStrides = 0x080;

SwvOperand Gp(DWORD n) { return SwvRegOperand(SWV_REG_GP32 | n); }
SwvOperand P(DWORD n) { return SwvRegOperand(SWV_REG_PTR | n); }
SwvOperand M(DWORD base, LONG disp) { return SwvMemOperand(SWV_REG_PTR | base, disp); }

// The mode slot holds a plain integer in a pointer-sized field, so it must not be dereferenced.
DWORD ModeWord(SwvCodegenOps* o) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(o->apSlot[SWV_CG_MODE])); }
void SetModeWord(SwvCodegenOps* o, DWORD m) { o->apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{m}); }

// ulCurrentVariant must be set before anything that goes through here, or another variant's
// binding is overwritten.
SwvDrawBinding& Current(SwvCompileState* s) { return s->aBindings[s->ulCurrentVariant]; }

// Input register types 33 and 34 are addressed as 5 and 11.
DWORD EntryRegister(DWORD ulReg) {
  DWORD type = (ulReg >> 16) & 0x3F;
  if (type == 33) type = 5;
  if (type == 34) type = 11;
  // Keeps the number and the six type bits and drops everything above: 0x210003 is type 33, number
  // 3, and becomes 0x050003.
  return (ulReg & 0xFFFF) | type << 16;
}

// The declaration element an input reads: the remap table's entry for its usage, or the usage itself.
// A usage past the table names no element.
DWORD ElementIndex(const DWORD* pulRemap, DWORD ulUsage) {
  if (!pulRemap) return ulUsage;
  return ulUsage < SWV_USAGE_REMAP_ENTRIES ? pulRemap[ulUsage] : 0xFFFFFFFFu;
}

// The element-offset mode holds a bit for each stream read in its declared layout; the other streams are
// converted copies, read in the staging layout. 0xFF: no stream is.
void ApplyStaging(SwvDrawBinding& b, const SwvDrawDesc* d) {
  if (!d || d->ulOffsetMode == SWV_OFFSETS_DECLARED) return;
  for (DWORD i = 0; i < b.ulEntries; ++i) {
    SwvBindingEntry& e = b.aEntries[i];
    // Entries already staged are passed over, which makes repeated calls harmless. A stream number
    // of 32 or more has no bit in the mask, so it counts as converted and the shift stays in
    // range.
    if (e.ucKind != 0 || e.ulStaging == 1 || (e.ucStream < 32 && (d->ulOffsetMode >> e.ucStream & 1))) continue;
    // The lookup matches the entry by its declared offset, so it has to run before cjOffset is
    // replaced and must not run twice on one entry.
    e.cjOffset = ulSwvStagingOffset(d, &e);
    e.ulStaging = 1;
  }
}

SwvFetchCacheEntry* CacheEntries(SwvCompileState* s) { return reinterpret_cast<SwvFetchCacheEntry*>(s->fetchCache.pbData); }
// The count follows from the bytes in use, so taking one entry's size off cjUsed is enough to drop
// the last entry.
DWORD CacheCount(SwvCompileState* s) { return s->fetchCache.pbData ? s->fetchCache.cjUsed / sizeof(SwvFetchCacheEntry) : 0; }

// Finds or makes the current binding's fetch routine: 0, 1, 3 or an emitter status.
DWORD BindFetchRoutine(SwvCompileState* s, const SwvDrawDesc* d) {
  SwvDrawBinding& b = Current(s);
  // Staged entries read other offsets: a routine for the declared layout is not one for the staged one.
  ApplyStaging(b, d);
  SwvFetchCacheEntry key{};
  // The hashes run over the raw entries, so a field left unset has to hold the same value in equal
  // bindings; the builder starts from a zeroed entry for that reason.
  const DWORD cj = b.ulEntries * sizeof(SwvBindingEntry);
  key.ulCrc = ulSwvCrc32(0, b.aEntries, cj);
  key.ulLookup2 = ulSwvHashLookup2(b.aEntries, cj);
  key.ucCount = static_cast<BYTE>(b.ulEntries);
  // The fast path changes the mode the fetches are generated under, so equal entries can still
  // need different code.
  key.ucFastPath = static_cast<BYTE>(b.flFlags & SWV_BIND_FAST_PATH);
  // Variant 2's routine has an extra opening step that skips groups. The other variants share the
  // value 0 and so can share a routine.
  key.ucVariant2 = s->ulCurrentVariant == 2 ? 2 : 0;
  key.lRoutineOffset = -1;
  const DWORD n = CacheCount(s);
  for (DWORD i = 0; i < n; ++i) {
    const SwvFetchCacheEntry& c = CacheEntries(s)[i];
    if (c.ulCrc == key.ulCrc && c.ulLookup2 == key.ulLookup2 && c.ucCount == key.ucCount &&
        c.ucFastPath == key.ucFastPath && c.ucVariant2 == key.ucVariant2) {
      memcpy(b.acjStreamBytes, c.acjStreamBytes, sizeof b.acjStreamBytes);
      ApplyStaging(b, d);
      b.ulCacheEntry = i + 1;
      b.lRoutineOffset = c.lRoutineOffset;
      return SWV_OK;
    }
  }
  if (dSwvBufReserve(s->fetchCache.cjUsed + sizeof key, &s->fetchCache) != SWV_OK) return SWV_ERR_NOMEMORY;
  memcpy(s->fetchCache.pbData + s->fetchCache.cjUsed, &key, sizeof key);
  s->fetchCache.cjUsed += sizeof key;
  vSwvRegAllocReset(s->pAlloc);
  const SwvCompiledVariant* v = b.pCompiled;
  // Room for one block of IR per map row plus one spare: 3 rows reserve 4 * 128 = 512 bytes. The
  // sum is 64-bit so that a huge count is refused instead of wrapping.
  const uint64_t cjIr = uint64_t{v->ulInputMapCount} * kIrBytesPerInput + kIrBytesPerInput;
  if (cjIr > 0xFFFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cjIr), &s->fetchIr) != SWV_OK) return SWV_ERR_NOMEMORY;
  s->fetchIr.cjUsed = 0;
  if (dSwvEmitterInit(0, s->pEmitter, &s->fetchIr, nullptr, 0, nullptr, nullptr, 0) != SWV_OK) return SWV_ERR_NOMEMORY;
  // One-based, so 0 can mean no entry. It is set before generation because the generator stores it
  // as the program id.
  b.ulCacheEntry = n + 1;
  DWORD st = dSwvGenerateFetchRoutine(s, d);
  if (st == SWV_OK) st = dSwvEncodeProgram(&s->fetchCode, s, &s->fetchIr);
  const LONG off = st == SWV_OK ? lSwvAppendRoutineData(s->pContext, s->fetchCode.pbData, s->fetchCode.cjUsed) : -1;
  if (st == SWV_OK && off == -1) st = SWV_ERR_MISSING;
  if (st != SWV_OK) {
    s->fetchCache.cjUsed -= sizeof key;  // a later draw must not find a routine that was never stored
    return st;
  }
  // The entry is looked up again by index rather than through a pointer kept from before, since
  // the buffer belongs to the state and may have grown.
  SwvFetchCacheEntry& added = CacheEntries(s)[n];
  added.lRoutineOffset = off;
  memcpy(added.acjStreamBytes, b.acjStreamBytes, sizeof added.acjStreamBytes);
  b.lRoutineOffset = off;
  return SWV_OK;
}

}  // namespace

// Components a type occupies in the staging layout. Unlisted types up to 72 count as 1 and those
// above as 0, so a 0 type takes no room ahead of the elements after it.
DWORD ulSwvStagingComponents(DWORD t) {
  switch (t) {
    case 1: case 6: case 9: case 11: case 15: case 31: case 35: case 40: case 44: case 48: case 54: case 58:
    case 65: case 69: case 72:
      return 2;
    case 2: case 13: case 14: case 27: case 32: case 36: case 38: case 41: case 45: case 49: case 52: case 55:
    case 59: case 61: case 63: case 66: case 70:
      return 3;
    case 3: case 4: case 5: case 7: case 8: case 10: case 12: case 16: case 25: case 26: case 33: case 42:
    case 46: case 50: case 56: case 67: case 71:
      return 4;
    case 23: case 24: case 28: case 29:
      return 0;
    default:
      return t > 72 ? 0 : 1;
  }
}

DWORD ulSwvElementBytes(DWORD t) {
  static constexpr BYTE kBytes[SWV_DECL_TYPE_LAST + 1] = {4, 8, 12, 16, 4, 4, 4, 8, 4, 4, 8, 4, 8, 4, 4, 4, 8};
  // The engine's own converted forms past the declaration types take their converted words, which cover
  // each fetch's load; raw words (73-80) are read as they are, one to four words.
  if (t >= 73 && t <= 80) return 4 * ((t - 73) % 4 + 1);
  return t <= SWV_DECL_TYPE_LAST ? kBytes[t] : 4 * ulSwvConvertedWords(t);
}

// Adds up the components of the same stream's elements listed before the one at the entry's
// offset, at 16 bytes a component. With types 2, 2 and 1 at offsets 0, 12 and 24, the third lands
// at 16 * (3 + 3) = 96. List order decides, not offset order, and an offset that matches nothing
// yields the stream's total.
DWORD ulSwvStagingOffset(const SwvDrawDesc* pDesc, const SwvBindingEntry* pEntry) {
  if (!pDesc || !pEntry || !pDesc->pDeclaration) return 0;
  const SwvElementList* l = pDesc->pDeclaration;
  DWORD ulComponents = 0;
  for (DWORD i = 0; l->pElements && i < l->ulCount; ++i) {
    const SwvElement& e = l->pElements[i];
    if (e.ulStream != pEntry->ucStream) continue;
    if (e.ulOffset == pEntry->cjOffset) break;
    ulComponents += ulSwvStagingComponents(e.ulType & SWV_ELEMENT_TYPE_MASK);
  }
  return 16 * ulComponents;
}

// Fills the current binding from the variant's input map. It reads pulUsageRemap from the binding,
// so the caller sets that first. Stream sizes are taken from declared offsets, since staging is
// applied later.
DWORD dSwvBuildDrawBinding(SwvCompileState* pState, const SwvCompiledVariant* pCompiled,
                           const SwvElementList* pDeclaration) {
  SwvDrawBinding& b = Current(pState);
  b.ulEntries = 0;
  b.ulUsedStreams = 0;
  memset(b.aulStreamUsed, 0, sizeof b.aulStreamUsed);
  memset(b.acjStreamBytes, 0, sizeof b.acjStreamBytes);
  const SwvInputDecl* map = pCompiled ? pCompiled->pInputMap : nullptr;
  const DWORD n = map ? pCompiled->ulInputMapCount : 0;
  const DWORD ulElements = pDeclaration && pDeclaration->pElements ? pDeclaration->ulCount : 0;
  // There is no step here: the inner loop moves i on by at least one row, because the first row
  // matches itself. Rows are merged while adjacent, so a register whose rows are split up gets
  // several entries.
  for (DWORD i = 0; i < n && b.ulEntries < SWV_MAX_BINDING_ENTRIES;) {
    const DWORD reg = map[i].ulReg & kRegMaskNoComponent;
    const DWORD el = ElementIndex(b.pulUsageRemap, map[i].usUsage);
    BYTE mask = 0, use = 0xFF;
    const BYTE code = map[i].ucCode;
    for (; i < n && (map[i].ulReg & kRegMaskNoComponent) == reg && ElementIndex(b.pulUsageRemap, map[i].usUsage) == el;
         ++i) {
      // Components 0, 1 and 3 give mask 0xB. A use flag survives the AND below when every merged
      // row carries it.
      mask |= static_cast<BYTE>(1u << ((map[i].ulReg >> 22) & 3));
      use &= map[i].ucUse;
    }
    SwvBindingEntry e{};
    e.ucMask = mask;
    e.ucUseFlags = use;
    e.ulRegister = EntryRegister(reg);
    const SwvElement* pEl = el < ulElements ? &pDeclaration->pElements[el] : nullptr;
    // An element with kind 0 or a stream out of range is treated like a missing one, which keeps
    // ucStream a valid index into the per-stream arrays.
    if (pEl && pEl->ulKind && (pEl->ulStream & 0xFF) < SWV_MAX_BINDINGS) {
      e.ucStream = static_cast<BYTE>(pEl->ulStream);
      e.ucKind = 0;
      e.cjOffset = pEl->ulOffset;
      e.ulType = pEl->ulType & SWV_ELEMENT_TYPE_MASK;
      b.aulStreamUsed[e.ucStream] = 1;
    } else if (code == 3) {
      // Code 3 without an element produces no entry at all; i is already past its rows.
      continue;
    } else {
      // A default entry keeps offset 0, so the sort puts it among the first entries, and the
      // stream passes below skip it.
      e.ucKind = code == 1 ? 1 : 2;
    }
    b.aEntries[b.ulEntries++] = e;
  }
  // Bubble sort by offset: equal offsets keep their order.
  for (DWORD pass = 0; pass + 1 < b.ulEntries; ++pass)
    for (DWORD j = 0; j + 1 < b.ulEntries - pass; ++j)
      if (b.aEntries[j].cjOffset > b.aEntries[j + 1].cjOffset) {
        const SwvBindingEntry t = b.aEntries[j];
        b.aEntries[j] = b.aEntries[j + 1];
        b.aEntries[j + 1] = t;
      }
  // Walking the flags in order leaves the used streams ascending and free of duplicates.
  for (DWORD s = 0; s < SWV_MAX_BINDINGS; ++s)
    if (b.aulStreamUsed[s]) b.aulUsedStreams[b.ulUsedStreams++] = s;
  for (DWORD i = 0; i < b.ulEntries; ++i) {
    const SwvBindingEntry& e = b.aEntries[i];
    if (e.ucKind != 0) continue;
    // The furthest byte read decides a stream's size: type 2 at offset 12 ends at 24, and a
    // shorter element beside it changes nothing.
    const DWORD end = e.cjOffset + ulSwvElementBytes(e.ulType);
    if (end > b.acjStreamBytes[e.ucStream]) b.acjStreamBytes[e.ucStream] = end;
  }
  return SWV_OK;
}

// Emits the routine in order: stream pointers moved past skipped groups for variant 2, the
// fetches, the pointers advanced to the next group, and the return. The mode bit set for the
// fetches is cleared again on both ways out, so it does not leak into later code generation.
DWORD dSwvGenerateFetchRoutine(SwvCompileState* pState, const SwvDrawDesc* pDesc) {
  SwvDrawBinding& b = Current(pState);
  SwvEmitter* e = pState->pEmitter;
  SwvCodegenOps* o = &pState->pCodegen->ops;
  vSwvRegAllocReset(pState->pAlloc);
  o->apSlot[SWV_CG_PROGRAM_ID] = reinterpret_cast<void*>(uintptr_t{b.ulCacheEntry});
  const bool b64 = (e->ulIsaLevel & SWV_ISA_TARGET64) != 0;
  const bool bVariant2 = pState->ulCurrentVariant == 2;
  if (b64) vSwvEmitImm(e, SWV_X86_SUB_IMM, P(ESP), 12, 0);
  if (bVariant2)
    for (DWORD k = 0; k < b.ulUsedStreams; ++k) {
      const LONG s = static_cast<LONG>(b.aulUsedStreams[k]);
      dSwvEmit(e, SWV_X86_MOV, Gp(EAX), M(ESI, kGroupStrides + 4 * s));
      // The multiply takes EAX as its implicit operand and leaves the product there: a step of 64
      // with 3 groups skipped adds 192 to the stream pointer.
      dSwvEmit(e, kMul, M(ESI, SWV_BR_SKIPPED), SwvNoOperand());
      dSwvEmit(e, SWV_X86_ADD, M(ESI, 4 * s), Gp(EAX));
    }
  const DWORD ulMode = ModeWord(o);
  SetModeWord(o, (ulMode & ~SWV_CGM_BOUNDING_BOX) | ((b.flFlags & SWV_BIND_FAST_PATH) ? SWV_CGM_BOUNDING_BOX : 0));
  // Has no effect on entries the cache lookup already staged; it covers a caller that comes here
  // directly.
  ApplyStaging(b, pDesc);
  for (DWORD i = 0; i < b.ulEntries; ++i) {
    // Defaults keep the value the variant's set-up stores; they have no element to read.
    if (b.aEntries[i].ucKind != 0) continue;
    vSwvGenFetch(o, &b.aEntries[i]);
    if (e->ulStatus != SWV_EMIT_READY) break;  // what is emitted after a failure would overwrite its status
  }
  if (e->ulStatus != SWV_EMIT_READY) {
    SetModeWord(o, ModeWord(o) & ~SWV_CGM_BOUNDING_BOX);
    return e->ulStatus;
  }
  for (DWORD k = 0; k < b.ulUsedStreams; ++k) {
    const LONG s = static_cast<LONG>(b.aulUsedStreams[k]);
    dSwvEmit(e, SWV_X86_MOV, P(EAX), M(ESI, 4 * s));
    // Stored back after the add, so the next run of the routine starts at the following group.
    dSwvEmit(e, SWV_X86_ADD, P(EAX), M(ESI, kGroupStrides + 4 * s));
    dSwvEmit(e, SWV_X86_MOV, M(ESI, 4 * s), P(EAX));
    // EAX still holds the advanced pointer, so the hints cover the next 256 bytes, at 0, 64, 128
    // and 192.
    for (LONG line = 0; line < 4; ++line) dSwvEmit(e, kPrefetchnta, M(EAX, 64 * line), SwvNoOperand());
  }
  // The skipped groups are now part of the pointers; left in place, the count would be added again
  // on the next run.
  if (bVariant2) vSwvEmitImm(e, SWV_X86_MOV_IMM, M(ESI, SWV_BR_SKIPPED), 0, 0);
  SetModeWord(o, ModeWord(o) & ~SWV_CGM_BOUNDING_BOX);
  vSwvRegAllocFlush(pState->pAlloc);
  // Undoes the opening subtraction, since RET takes its return address from the top of the stack.
  if (b64) vSwvEmitImm(e, SWV_X86_ADD_IMM, P(ESP), 12, 0);
  vSwvEmitNoOperand(e, SWV_X86_RET, 0, 0);
  return e->ulStatus;
}

// Copies the finished bindings out of the compile state, which the next draw reuses, into blocks
// owned by the current draw record.
DWORD dSwvBuildBoundVariants(SwvCompileState* pState, const SwvDrawDesc* pDesc, DWORD ulVariantMask) {
  auto* r = static_cast<SwvDrawRecord*>(pState->pvCurrentDraw);
  for (DWORD j = 0; j < SWV_VARIANTS; ++j) {
    if (!(ulVariantMask & (1u << j))) continue;
    const SwvDrawBinding& b = pState->aBindings[j];
    // Header and entries share one block, so a single free releases both.
    const DWORD cj = sizeof(SwvBoundVariant) + b.ulEntries * sizeof(SwvBindingEntry);
    auto* v = static_cast<SwvBoundVariant*>(pSwvAlignedAlloc(pState->pCallbacks, kBlockAlign, cj));
    if (!v) return SWV_ERR_NOMEMORY;
    memset(v, 0, cj);
    // Hooked up straight after allocation, so that if a later variant runs out of memory the
    // caller's cleanup still finds this block.
    r->apBound[j] = v;
    v->flFlags = b.flFlags | ((j == 1 && (b.flFlags & SWV_BIND_FAST_PATH)) ? SWV_BIND_FAST_VARIANT1 : 0);
    memcpy(v->acjStreamBytes, b.acjStreamBytes, sizeof v->acjStreamBytes);
    v->cjSize = cj;
    v->pEntries = reinterpret_cast<SwvBindingEntry*>(v + 1);
    v->ulEntries = b.ulEntries;
    memcpy(v->pEntries, b.aEntries, b.ulEntries * sizeof(SwvBindingEntry));
    v->lRoutineOffset = b.lRoutineOffset;
    memcpy(v->aulUsedStreams, b.aulUsedStreams, sizeof v->aulUsedStreams);
    v->ulUsedStreams = b.ulUsedStreams;
    // The compiled variant and the declaration are borrowed, not copied: freeing the draw record
    // does not free them, and they must stay valid while the bound variant uses them.
    v->pCompiled = b.pCompiled;
    v->pDeclaration = pDesc->pDeclaration;
  }
  return SWV_OK;
}

namespace {

// The variant blocks go first because their pointers live in the record. Null slots are skipped,
// so a partly filled record can be freed too.
void FreeDrawRecord(const SwvCallbacks* cb, SwvDrawRecord* r) {
  if (!r) return;
  for (SwvBoundVariant*& v : r->apBound)
    if (v) vSwvBlockFree(cb, v), v = nullptr;
  vSwvBlockFree(cb, r);
}

DWORD CompileForDraw(SwvCompileState* s, SwvDrawDesc& d) {
  const SwvProgramRecord* p = d.pProgram;
  const DWORD ulMask = p->flFlags & 0xF;
  SwvCodegenOps* o = s->pCodegen ? &s->pCodegen->ops : nullptr;
  const bool bInterpreted = s->pContext && s->pContext->ulInterpreter;
  // An interpreted context needs none of the code generation objects; otherwise all of them must
  // be present before the first variant is touched.
  if (!bInterpreted && (!o || !s->pEmitter || !s->pAlloc || !s->pContext)) return SWV_ERR_MISSING;
  for (DWORD j = 0; j < SWV_VARIANTS; ++j) {
    if (!(ulMask & (1u << j))) continue;
    const SwvCompiledVariant* v = p->apVariants[j];
    if (!v) return SWV_ERR_MISSING;
    s->ulCurrentVariant = j;
    if (o) {
      DWORD m = ModeWord(o) & ~kModeVariantBits;
      // The variant bits are set when variant 1 is the program's sole variant; in other cases they
      // stay clear.
      if (ulMask == 0x2) m |= kModeVariant1;
      SetModeWord(o, m);
    }
    SwvDrawBinding& b = s->aBindings[j];
    // Stays -1 when the context interprets, because no routine is bound then, and is copied as
    // such into the bound variant.
    b.lRoutineOffset = -1;
    b.pCompiled = v;
    b.flFlags = 0;
    b.ulCacheEntry = 0;
    b.pulUsageRemap = d.pulUsageRemap;
    dSwvBuildDrawBinding(s, v, d.pDeclaration);
    // The fast path needs a single input of type 2 at the very start of stream 0. The test follows
    // the build, whose entries it reads, and precedes the routine lookup, whose key includes the
    // flag.
    if (j == 1 && s->pEmitter && (s->pEmitter->ulIsaLevel & SWV_ISA_SSE) && (v->flFlags & SWV_CV_ONE_MATRIX) &&
        b.ulEntries == 1 && b.aEntries[0].ucKind == 0 && b.aEntries[0].ucStream == 0 &&
        b.aEntries[0].cjOffset == 0 && b.aEntries[0].ulType == 2)
      b.flFlags |= SWV_BIND_FAST_PATH;
    if (bInterpreted) continue;
    const DWORD st = BindFetchRoutine(s, &d);
    if (st != SWV_OK) return st;
  }
  DWORD st = dSwvBuildBoundVariants(s, &d, ulMask);
  if (st != SWV_OK) return st;
  auto* r = static_cast<SwvDrawRecord*>(s->pvCurrentDraw);
  for (DWORD j = 0; j < SWV_VARIANTS; ++j) {
    const SwvBoundVariant* v = r->apBound[j];
    if (!(ulMask & (1u << j)) || !v) continue;
    // The record sums up its variants: flags are combined, and a stream's size is the largest one
    // needed, so 24 and 12 bytes give 24.
    r->flFlags |= v->flFlags;
    for (DWORD k = 0; k < 16; ++k)
      if (v->acjStreamBytes[k] > r->acjStreamBytes[k]) r->acjStreamBytes[k] = v->acjStreamBytes[k];
  }
  return SWV_OK;
}

}  // namespace

// Builds a draw record for a program of shader type 0. The caller's descriptor and the built count
// change on success alone; on failure pDrawOut keeps its old value.
DWORD dSwvCompileForDraw(SwvCompileState* pState, SwvDrawDesc* pDesc) {
  if (!pState || !pDesc || !pDesc->pProgram || !pState->pCallbacks) return SWV_ERR_MISSING;
  SwvDrawDesc d = *pDesc;
  if (d.pProgram->ulShaderType != 0) return SWV_ERR_INVALID;
  // Summed in 64 bits so that a large cjExtra cannot wrap into a small allocation.
  const uint64_t cj = uint64_t{sizeof(SwvDrawRecord)} + d.cjExtra;
  if (cj > 0x7FFFFFFFu) return SWV_ERR_NOMEMORY;
  auto* r = static_cast<SwvDrawRecord*>(pSwvAlignedAlloc(pState->pCallbacks, kBlockAlign, static_cast<DWORD>(cj)));
  if (!r) return SWV_ERR_NOMEMORY;
  // Zeroing makes the variant slots null, which the cleanup after a failed compile relies on, and
  // starts the merged sizes at 0.
  memset(r, 0, static_cast<size_t>(cj));
  // The caller's extra bytes sit directly behind the record in the same block and are freed with
  // it.
  r->pvExtra = d.cjExtra ? r + 1 : nullptr;
  r->cjSize = d.cjExtra + sizeof(SwvDrawRecord);
  r->pProgram = d.pProgram;
  pState->pvCurrentDraw = r;
  const DWORD st = CompileForDraw(pState, d);
  // Cleared on success and failure alike, so the state does not keep a pointer to a record it no
  // longer owns.
  pState->pvCurrentDraw = nullptr;
  if (st != SWV_OK) {
    FreeDrawRecord(pState->pCallbacks, r);  // nothing half bound is handed out
    return st;
  }
  pDesc->pDrawOut = r;
  ++pState->ulBindingsBuilt;
  return SWV_OK;
}

DWORD vSwvReleaseDrawBinding(SwvDrawReleaseDesc* pDesc, SwvCompileState* pState) {
  if (!pDesc || !pState || !pDesc->pDraw) return SWV_OK;
  FreeDrawRecord(pState->pCallbacks, pDesc->pDraw);
  // Clearing the caller's pointer turns a second release through the same descriptor into a no-op
  // that is not counted.
  pDesc->pDraw = nullptr;
  ++pState->ulBindingsReleased;
  return SWV_OK;
}
