// Program registration: program keys, variant masks, the compiled-program cache and its reference counts.
#include "swvertex/swv_register.h"

#include <cstring>

#include "swvertex/swv_analysis.h"
#include "swvertex/swv_compile.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_parse.h"

namespace {

// One entry per component of each declarable register, the most the input, output and write maps
// may hold.
constexpr DWORD kMapEntries = SWV_DECL_REGISTERS * 4;
constexpr DWORD kIsaLevelBits = 0xFFFFF;
constexpr DWORD kVariantTags[SWV_VARIANTS] = {0xC000, 0x4000, 0x8000, 0xC800};
constexpr DWORD kHeadBytes = sizeof(SwvCompiledVariant);
constexpr DWORD kBlockTableBytes = SWV_CONST_BLOCKS * 4;
constexpr DWORD kSpecialBytes = SWV_SPECIAL_INPUTS * sizeof(SwvSpecialInput);
// Alignment to 64 costs at most 63 bytes, to 32 at most 31 and to 4 at most 3, so all fourteen
// sections together stay below this.
constexpr DWORD kAlignRoom = 200;  // what the sections' alignment may take
constexpr DWORD kRecordAlign = 16;
constexpr DWORD kVariantMaskBits = 0xF;
// The last bytes of the record hold a pointer to the instruction block the variant owns, or null.
constexpr DWORD kTrailerBytes = sizeof(void*);

// One section of a compiled variant: where its bytes come from and its alignment.
struct Section {
  const void* pvFrom;
  DWORD cj;
  DWORD ulAlign;
};

// Works for powers of two: 70 aligned to 64 gives 128.
DWORD AlignUp(DWORD v, DWORD a) { return (v + a - 1) & ~(a - 1); }

// Whether the variant's code calls out with the addresses of its decoded records (the texture calls).
bool CallsWithRecords(const SwvVariantWork& w) {
  const SwvBuffer& b = w.aBuffers[SWV_VW_INSTRUCTIONS];
  const auto* list = reinterpret_cast<const SwvIlInstr*>(b.pbData);
  // Takes the smaller of the two counts so that the loop can't run past the bytes in use. The list
  // must hold decoded records, which isn't so under the interpreter; the caller asks just when
  // there is code.
  const DWORD n = b.cjUsed / sizeof(SwvIlInstr) < w.ulInstructionCount ? b.cjUsed / sizeof(SwvIlInstr)
                                                                        : w.ulInstructionCount;
  for (DWORD i = 0; i < n; ++i) {
    const DWORD op = ulSwvIlOpcode(list[i]);
    if (op == 134 || op == 135 || op == 138 || op == 139 || op == 141) return true;
  }
  return false;
}

// Finding and inserting are needed together. Removal is optional and is tested where a variant is
// released.
bool HasCache(const SwvCompileState* s) {
  const SwvCallbacks* cb = s->pCallbacks;
  return s->pvCache && cb && cb->pfnCacheFind && cb->pfnCacheInsert;
}

}  // namespace

// Literals and inline block values are not part of the instruction list, so without this word two
// programs that differ just in their constants would share a key.
DWORD ulSwvProgramDataHash(const SwvVariantWork* pWork0) {
  const SwvBuffer& literals = pWork0->aBuffers[SWV_VW_LITERALS];
  const SwvBuffer& values = pWork0->aBuffers[SWV_VW_BLOCK_VALUES];
  const DWORD cjLiterals = literals.cjUsed / sizeof(SwvLiteralRecord) * sizeof(SwvLiteralRecord);
  // Rotated so that swapping the two lists' contents does not give the same word.
  const DWORD hValues = ulSwvHashLookup2(values.pbData, values.cjUsed);
  return ulSwvHashLookup2(literals.pbData, cjLiterals) ^ ((hValues << 1) | (hValues >> 31));
}

// The list goes in as two different hashes plus its length, which makes a false match unlikely.
// The counts are checked first because the hashes would otherwise read past the map arrays.
DWORD dSwvBuildVariantKey(const SwvVariantWork* pWork, DWORD ulVariant, DWORD ulProgramDataHash, DWORD ulIsaLevel,
                          SwvVariantKey* pKey) {
  if (pWork->ulInputMapCount > kMapEntries || pWork->ulOutputMapCount > kMapEntries) return SWV_ERR_INVALID;
  const SwvBuffer& list = pWork->aBuffers[SWV_VW_INSTRUCTIONS];
  pKey->ulInputMapHash = ulSwvHashLookup2(pWork->aInputMap, pWork->ulInputMapCount * sizeof(SwvInputDecl));
  pKey->ulInputMapCount = pWork->ulInputMapCount;
  pKey->ulOutputMapHash = ulSwvHashLookup2(pWork->aOutputMap, pWork->ulOutputMapCount * sizeof(SwvOutputDecl));
  pKey->ulListHash = ulSwvHashLookup2(list.pbData, list.cjUsed);
  pKey->ulListCrc = ulSwvCrc32(0, list.pbData, list.cjUsed);
  pKey->cjList = list.cjUsed;
  pKey->ulVariant = ulVariant;
  pKey->ulProgramDataHash = ulProgramDataHash;
  pKey->ulIsaLevel = ulIsaLevel & kIsaLevelBits;
  return SWV_OK;
}

// Packs the variant's results into one allocation: head, aligned sections, then the trailer
// pointer. The return value is a status; the variant itself is left in apLastBuilt, which stays
// null on failure. Nothing in the work area changes hands until the last step that can fail has
// passed.
DWORD pSwvBuildCompiledVariant(SwvCompileState* pState, const SwvProgramDesc* pDesc, DWORD ulVariant) {
  if (!pState || !pDesc || ulVariant >= SWV_VARIANTS || !pState->pCallbacks || !pState->pContext)
    return SWV_ERR_MISSING;
  pState->apLastBuilt[ulVariant] = nullptr;
  SwvVariantWork& w = pState->aWork[ulVariant];
  const bool bInterpreted = pState->pContext->ulInterpreter != 0;
  if (w.ulInputMapCount > kMapEntries || w.ulOutputMapCount > kMapEntries || w.ulOutputWriteCount > kMapEntries)
    return SWV_ERR_INVALID;
  const SwvBuffer& list = w.aBuffers[SWV_VW_INSTRUCTIONS];
  auto buf = [&](DWORD role) -> const SwvBuffer& { return w.aBuffers[role]; };
  // Sections in their order; empty ones take no room and leave their pointer null.
  enum { kOut, kIn, kWrites, kCode, kRaw, kJump, kSpecial, kBlocks, kCounts, kFlow, kSamplers, kRanges, kLits,
         kValues, kSections };
  Section sec[kSections] = {};
  sec[kOut] = {w.aOutputMap, w.ulOutputMapCount * DWORD{sizeof(SwvOutputDecl)}, 4};
  sec[kIn] = {w.aInputMap, w.ulInputMapCount * DWORD{sizeof(SwvInputDecl)}, 4};
  sec[kWrites] = {w.aOutputWrites, w.ulOutputWriteCount * DWORD{sizeof(SwvOutputWrite)}, 4};
  // The interpreter gets the raw tokens, the jump table and the special inputs, the compiler's
  // path just the machine code, and then only once CompileCurrent has set SWV_CV_ENCODED.
  if (bInterpreted) {
    if (w.flFlags & SWV_VW_PARSED) sec[kRaw] = {list.pbData, list.cjUsed, 32};
    sec[kJump] = {buf(SWV_VW_JUMP_TABLE).pbData, buf(SWV_VW_JUMP_TABLE).cjUsed, 4};
    sec[kSpecial] = {w.aSpecialInputs, kSpecialBytes, 4};
  } else if (w.flFlags & SWV_CV_ENCODED) {
    sec[kCode] = {buf(SWV_VW_CODE).pbData, buf(SWV_VW_CODE).cjUsed, 64};
  }
  sec[kBlocks] = {w.parse.aulConstBlock, kBlockTableBytes, 4};
  sec[kCounts] = {buf(SWV_VW_TOKEN_COUNTS).pbData, buf(SWV_VW_TOKEN_COUNTS).cjUsed, 4};
  sec[kFlow] = {buf(SWV_VW_FLOW_RECORDS).pbData, buf(SWV_VW_FLOW_RECORDS).cjUsed, 4};
  sec[kSamplers] = {buf(SWV_VW_SAMPLERS).pbData, buf(SWV_VW_SAMPLERS).cjUsed, 4};
  sec[kRanges] = {buf(SWV_VW_RANGES).pbData, buf(SWV_VW_RANGES).cjUsed, 4};
  sec[kLits] = {buf(SWV_VW_LITERAL_TABLE).pbData, buf(SWV_VW_LITERAL_TABLE).cjUsed, 4};
  sec[kValues] = {buf(SWV_VW_BLOCK_VALUES).pbData, buf(SWV_VW_BLOCK_VALUES).cjUsed, 4};
  // Added up in 64 bits so that large sections can't wrap the size before it is compared with the
  // limit.
  uint64_t cjSize = uint64_t{kHeadBytes} + kAlignRoom + (bInterpreted ? kAlignRoom : 0) + kTrailerBytes;
  for (const Section& x : sec) {
    if (x.cj && !x.pvFrom) return SWV_ERR_INVALID;
    cjSize += x.cj;
  }
  if (cjSize > 0x7FFFFFFF) return SWV_ERR_NOMEMORY;
  // Offsets first: the record must hold every section at its alignment.
  DWORD aOffset[kSections] = {};
  DWORD cjAt = kHeadBytes;
  for (int k = 0; k < kSections; ++k) {
    if (!sec[k].cj) continue;
    cjAt = AlignUp(cjAt, sec[k].ulAlign);
    aOffset[k] = cjAt;
    cjAt += sec[k].cj;
  }
  if (uint64_t{cjAt} + kTrailerBytes > cjSize) return SWV_ERR_INVALID;
  const DWORD cjRecord = static_cast<DWORD>(cjSize);
  // Section offsets are aligned from the start of the record, so their real addresses are aligned
  // only as far as SWV_BUF_ALIGN allows.
  auto* v = static_cast<SwvCompiledVariant*>(
      pSwvAlignedAllocFlags(pState->pCallbacks, SWV_BUF_ALIGN, cjRecord, SWV_BLOCK_SECOND_POOL));
  if (!v) return SWV_ERR_NOMEMORY;
  BYTE* pb = reinterpret_cast<BYTE*>(v);
  // Also clears the trailer, which is how a variant without a kept block is told apart later.
  memset(pb, 0, cjRecord);
  // The description fills the whole head first, and the assignments below then replace the fields
  // that this function owns. Moving the copy further down would wipe them.
  memcpy(v, w.aulDescription, kHeadBytes);
  const void* apAt[kSections] = {};
  for (int k = 0; k < kSections; ++k) {
    if (!sec[k].cj) continue;
    memcpy(pb + aOffset[k], sec[k].pvFrom, sec[k].cj);
    apAt[k] = pb + aOffset[k];
  }
  v->ulLanguage = w.parse.ulLanguage;
  v->ulVersion = w.parse.ulVersion;
  v->pOutputMap = static_cast<const SwvOutputDecl*>(apAt[kOut]);
  v->pInputMap = static_cast<const SwvInputDecl*>(apAt[kIn]);
  v->pOutputWrites = static_cast<const SwvOutputWrite*>(apAt[kWrites]);
  v->pCode = static_cast<const BYTE*>(apAt[kCode]);
  v->pRawTokens = static_cast<const DWORD*>(apAt[kRaw]);
  v->pJumpTable = static_cast<const DWORD*>(apAt[kJump]);
  v->pSpecialInputs = static_cast<const SwvSpecialInput*>(apAt[kSpecial]);
  v->pTokenCounts = static_cast<const DWORD*>(apAt[kCounts]);
  v->pFlowRecords = static_cast<const SwvFlowRecord*>(apAt[kFlow]);
  v->pSamplers = static_cast<const DWORD*>(apAt[kSamplers]);
  v->pRanges = static_cast<const SwvRangeRecord*>(apAt[kRanges]);
  v->pConstBlockValues = static_cast<const DWORD*>(apAt[kValues]);
  v->pLiteralTable = static_cast<const BYTE*>(apAt[kLits]);
  v->pConstBlockTable = static_cast<const DWORD*>(apAt[kBlocks]);
  v->cjRecord = cjRecord;
  v->flFlags = (w.flFlags & (SWV_CV_PARSED | SWV_CV_COMPILED | SWV_CV_ONE_MATRIX | SWV_CV_ENCODED)) |
               ((pDesc->flFlags & SWV_PF_FLAG8) ? SWV_CV_PROGRAM_FLAG8 : 0);
  v->ulInstructionCount = w.ulInstructionCount;
  v->cjCode = sec[kCode].cj;
  v->ulInputMapCount = w.ulInputMapCount;
  v->ulOutputMapCount = w.ulOutputMapCount;
  v->ulOutputWriteCount = w.ulOutputWriteCount;
  // The first reference belongs to the program record that is being built.
  v->ulRefCount = 1;
  v->ulId = w.ulId;
  v->ulConstantSet = w.ulConstantSet;
  for (DWORD r = 0; r < 4; ++r) v->aulIndexValues[r] = w.parse.abIndexValue[r];
  v->key = SwvVariantKey{};
  v->ulCacheFlag = 0;
  v->ulSamplerCount = sec[kSamplers].cj / 4;
  const DWORD temps = pState->pContext->aulLimits[SWV_L_TEMPS];
  // Three words per entry, the middle one naming a register at the top of the temporary file,
  // counted back from its size as the parser does for its remap slots.
  for (DWORD i = 0; i < SWV_REMAP_ENTRIES; ++i) {
    v->aulRemap[3 * i] = 0;
    v->aulRemap[3 * i + 1] = temps - SWV_REMAP_ENTRIES + i;
    v->aulRemap[3 * i + 2] = 0;
  }
  v->ulLiteralCount = sec[kLits].cj / 16;
  v->ulListHash = ulSwvHashLookup2(list.pbData, list.cjUsed);
  // Texture calls in the code carry the addresses of their decoded records: the variant keeps that block and
  // the work area goes on with a copy.
  if (sec[kCode].cj && CallsWithRecords(w)) {
    SwvBuffer& b = w.aBuffers[SWV_VW_INSTRUCTIONS];
    SwvBuffer fresh{};
    // The replacement buffer is made complete before anything is handed over, so on failure the
    // work area still owns its block and only the new memory is freed.
    if (dSwvBufInit(&fresh, b.pCallbacks, b.ulGrowthKind) != SWV_OK || dSwvBufReserve(b.cjUsed, &fresh) != SWV_OK) {
      vSwvBufFree(&fresh);
      vSwvBlockFree(pState->pCallbacks, v);
      return SWV_ERR_NOMEMORY;
    }
    memcpy(fresh.pbData, b.pbData, b.cjUsed);
    fresh.cjUsed = b.cjUsed;
    void* pvKept = b.pbData;
    memcpy(pb + cjRecord - kTrailerBytes, &pvKept, sizeof pvKept);
    // Overwrites the buffer without freeing the old block, because the variant now owns it and
    // vSwvReleaseVariant frees it.
    b = fresh;
  }
  pState->apLastBuilt[ulVariant] = v;
  return SWV_OK;
}

// Copied out byte by byte, since the trailer's place follows from the record size and need not
// suit a pointer's alignment.
void* pSwvKeptRecords(const SwvCompiledVariant* pVariant) {
  if (!pVariant || pVariant->cjRecord < sizeof(SwvCompiledVariant) + sizeof(void*)) return nullptr;
  void* pv;
  memcpy(&pv, reinterpret_cast<const BYTE*>(pVariant) + pVariant->cjRecord - sizeof pv, sizeof pv);
  return pv;
}

// Drops one reference, and on the last one takes the variant apart. The caller must not use its
// pointer afterwards, as the block may be gone.
void vSwvReleaseVariant(SwvCompileState* pState, SwvCompiledVariant* pVariant) {
  if (!pState || !pVariant || !pState->pCallbacks) return;
  if (pVariant->ulRefCount > 1) {
    --pVariant->ulRefCount;
    return;
  }
  pVariant->ulRefCount = 0;
  const SwvCallbacks* cb = pState->pCallbacks;
  // The key lies inside the variant, so the cache entry has to go before the block is freed.
  if (pVariant->ulCacheFlag && pState->pvCache && cb->pfnCacheRemove)
    cb->pfnCacheRemove(pState->pvCache, cb->pvUser, &pVariant->key, 1);
  if (void* pvKept = pSwvKeptRecords(pVariant)) vSwvBlockFree(cb, pvKept);
  vSwvBlockFree(cb, pVariant);
}

// Clearing pRecord makes a second call with the same descriptor do nothing. Variants that weren't
// built are null and are passed over.
DWORD vSwvReleaseProgram(SwvReleaseDesc* pRelease, SwvCompileState* pState) {
  if (!pRelease || !pState || !pRelease->pRecord) return SWV_OK;
  SwvProgramRecord* r = pRelease->pRecord;
  for (SwvCompiledVariant*& v : r->apVariants) {
    vSwvReleaseVariant(pState, v);
    v = nullptr;
  }
  vSwvBlockFree(pState->pCallbacks, r);
  pRelease->pRecord = nullptr;
  ++pState->ulProgramsReleased;
  return SWV_OK;
}

namespace {

// A registration that fails gives back every reference it took and its record.
DWORD Abandon(SwvCompileState* s, SwvProgramRecord* r, DWORD ulStatus) {
  // The record was zeroed when allocated, so variants not reached yet are null and this works at
  // any point of the loop.
  for (SwvCompiledVariant*& v : r->apVariants) {
    vSwvReleaseVariant(s, v);
    v = nullptr;
  }
  vSwvBlockFree(s->pCallbacks, r);
  return ulStatus;
}

// Compiles and encodes the current variant into its work area.
DWORD CompileCurrent(SwvCompileState* s) {
  // Leaves its output in the work area; pSwvBuildCompiledVariant copies it from there, so the two
  // must run back to back for the same variant.
  SwvVariantWork& w = s->aWork[s->ulCurrentVariant];
  DWORD st = dSwvCompileVariant(s);
  if (st != SWV_OK) return st;
  if ((st = dSwvEncodeProgram(&w.aBuffers[SWV_VW_CODE], s, &w.aBuffers[SWV_VW_IR])) != SWV_OK) return st;
  w.flFlags |= SWV_CV_ENCODED;
  if (w.parse.ulShaderType == 2) return dSwvRegisterInputRoutines(s);
  return SWV_OK;
}

}  // namespace

// Parses once into variant 0, derives the others from it, then for each variant in the mask takes
// a cached one or builds it. The descriptor gets its record only at the very end, so a failure
// leaves pRecord as it was.
DWORD dSwvCompileVariants(SwvCompileState* pState, SwvProgramDesc* pDesc, DWORD ulMask) {
  if (!pState || !pDesc || !pState->pContext || !pState->pCallbacks) return SWV_ERR_MISSING;
  SwvCompileState& s = *pState;
  SwvExecContext* x = s.pContext;
  const bool bInterpreted = x->ulInterpreter != 0;
  // With sequence 5, variant 1 gets the id 0x4005.
  for (DWORD v = 0; v < SWV_VARIANTS; ++v) s.aWork[v].ulId = s.ulSequence | kVariantTags[v];
  s.ulCurrentVariant = 0;
  DWORD st = dSwvParseIl(pState, pDesc->pTokens, pDesc->cjTokens);
  if (st != SWV_OK) return st;
  if ((st = dSwvBuildVariants(pState, ulMask)) != SWV_OK) return st;
  s.ulCurrentVariant = 0;
  if ((st = dSwvBuildJumpTable(pState)) != SWV_OK) return st;
  // When all three variants are wanted but variant 2 writes no component, variant 0 alone is
  // built.
  if ((ulMask & 0x7) == 0x7 && s.aWork[2].ulWrittenComponents == 0) ulMask = 0x1;
  SwvVariantWork& w0 = s.aWork[0];
  const uint64_t cjRecord = uint64_t{sizeof(SwvProgramRecord)} + pDesc->cjExtra;
  if (cjRecord > 0x7FFFFFFF) return SWV_ERR_NOMEMORY;
  auto* r = static_cast<SwvProgramRecord*>(pSwvAlignedAlloc(s.pCallbacks, kRecordAlign, static_cast<DWORD>(cjRecord)));
  if (!r) return SWV_ERR_NOMEMORY;
  memset(r, 0, static_cast<size_t>(cjRecord));
  // Taken from variant 0, where the parse put the constants, and used in the key of each variant.
  const DWORD k7 = ulSwvProgramDataHash(&w0);
  const bool bCache = HasCache(pState);
  const SwvCallbacks* cb = s.pCallbacks;
  for (DWORD e = 0; e < SWV_VARIANTS; ++e) {
    if (!(ulMask & (1u << e))) continue;
    SwvVariantWork& w = s.aWork[e];
    w.parse.pTokens = w0.parse.pTokens;
    w.parse.ulTokenCount = w0.parse.ulTokenCount;
    SwvVariantKey key{};
    SwvCompiledVariant* pFound = nullptr;
    if (bCache) {
      if ((st = dSwvBuildVariantKey(&w, e, k7, s.pEmitter ? s.pEmitter->ulIsaLevel : 0, &key)) != SWV_OK)
        return Abandon(pState, r, st);
      pFound = static_cast<SwvCompiledVariant*>(cb->pfnCacheFind(s.pvCache, cb->pvUser, &key, 1));
    }
    // The constant set is part of the code (its bank's displacements): a variant built for another set
    // is not this one.
    if (pFound && pFound->ulInstructionCount == w.ulInstructionCount && pFound->ulConstantSet == w.ulConstantSet) {
      ++s.aulHits[e];
      // A shared variant gains a reference per program, and releasing the program gives it back.
      ++pFound->ulRefCount;
      r->apVariants[e] = pFound;
      continue;
    }
    // If the key was found but the count or constant set differs, the entry in the cache stays and
    // the new variant is left out of it.
    const bool bInsert = bCache && !pFound;
    ++s.aulMisses[e];
    s.ulCurrentVariant = e;
    x->ulPositionOutput = w0.parse.ulPositionRegister;
    if (!bInterpreted && (st = CompileCurrent(pState)) != SWV_OK) return Abandon(pState, r, st);
    if ((st = pSwvBuildCompiledVariant(pState, pDesc, e)) != SWV_OK) return Abandon(pState, r, st);
    SwvCompiledVariant* v = s.apLastBuilt[e];
    r->apVariants[e] = v;
    if (bInsert) {
      // The key goes into the variant first because the cache is given its address there. If the
      // insert is refused, flag and key are cleared, so that the release doesn't try to remove an
      // entry for it.
      v->key = key;
      v->ulCacheFlag = 1;
      v->ulCacheFlag = cb->pfnCacheInsert(s.pvCache, cb->pvUser, v, v->cjRecord, &v->key, 1);
      if (!v->ulCacheFlag) v->key = SwvVariantKey{};
    }
  }
  r->cjExtra = pDesc->cjExtra;
  r->cjExtraOffset = sizeof(SwvProgramRecord);
  // The extra bytes lie directly behind the record in the same block. They are zero here and are
  // freed with it.
  r->pvExtra = pDesc->cjExtra ? reinterpret_cast<BYTE*>(r) + sizeof(SwvProgramRecord) : nullptr;
  r->aulDeclValues[0] = w0.parse.aulDeclValue[0];
  // Slots 1 and 2 change places: the record holds the value of opcode 124 before that of 122.
  r->aulDeclValues[1] = w0.parse.aulDeclValue[2];
  r->aulDeclValues[2] = w0.parse.aulDeclValue[1];
  r->ulPositionRegister = w0.parse.ulPositionRegister;
  r->ulShaderType = w0.parse.ulShaderType;
  // The maps come from the first variant present and point into it, so they are good for as long
  // as the record holds its reference.
  for (const SwvCompiledVariant* v : r->apVariants)
    if (v) {
      r->pInputMap = v->pInputMap;
      r->ulInputMapCount = v->ulInputMapCount;
      r->pOutputMap = v->pOutputMap;
      r->ulOutputMapCount = v->ulOutputMapCount;
      break;
    }
  // Holds the mask after any reduction above, so it tells which variants really exist.
  r->flFlags = (ulMask & kVariantMaskBits) | ((pDesc->flFlags & SWV_PF_FLAG8) ? SWV_CV_PROGRAM_FLAG8 : 0);
  pDesc->pRecord = r;
  return SWV_OK;
}

// Prepares the state for one program and runs the compile. The counters and the sequence number
// move on only after success.
DWORD dSwvRegisterProgram(SwvCompileState* pState, SwvProgramDesc* pDesc) {
  if (!pState || !pDesc || !pDesc->pEngine || !pState->pContext) return SWV_ERR_MISSING;
  SwvCompileState& s = *pState;
  // The slot is the constant set the variants address: one the context has no bank for reads past it.
  if ((pDesc->flFlags & SWV_PF_KEY_SLOT) >= s.pContext->aulLimits[SWV_L_BANKS]) return SWV_ERR_INVALID;
  // Must come before the assignments below, which set up the state for this program.
  dSwvCompileStateReset(pState);
  s.ulKeySlot = pDesc->flFlags & SWV_PF_KEY_SLOT;
  s.flProgramFlags = pDesc->flFlags;
  s.flOutFlags = 0;
  s.pContext->ulFloatBank = s.ulKeySlot;
  vSwvFoldProgramKey(&pDesc->pEngine->aProgramKeys[s.ulKeySlot], pDesc->pTokens, pDesc->cjTokens);
  // Decides whether RewriteLegacyOutput removes saturate from colour writes: it does so for
  // compiled programs without SWV_PF_FLAG8.
  if ((pDesc->flFlags & SWV_PF_FLAG8) || s.pContext->ulInterpreter)
    s.flFlags &= ~SWV_CS_KEEP_COLOUR_CLAMP;
  else
    s.flFlags |= SWV_CS_KEEP_COLOUR_CLAMP;
  DWORD ulMask = 0x1;
  // Normally variant 0 alone is built. With SWV_CS_POSITION_FIRST it is variants 0, 1 and 2, or
  // variant 1 by itself when the program asks for position only.
  if (s.flFlags & SWV_CS_POSITION_FIRST) ulMask = (pDesc->flFlags & SWV_PF_POSITION_ONLY) ? 0x2 : 0x7;
  const DWORD st = dSwvCompileVariants(pState, pDesc, ulMask);
  if (st != SWV_OK) return st;
  pDesc->flFlags |= s.flOutFlags;
  ++s.ulProgramsRegistered;
  // Wraps to 0 after 0x1FFF, keeping the number below the 0x4000 and 0x8000 bits of the variant
  // tags.
  s.ulSequence = (s.ulSequence + 1) & 0x1FFF;
  return SWV_OK;
}
