// Family-6 fetch programs: the plain and instanced variants of a declaration, built in the context's
// scratch areas and copied into their own memory; the instancing modes and the ALU divide.
#include "hwl6/fetch_program.h"

#include <cstring>

#include "core/alloc.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "surface_internal.h"
#include "win/status.h"

using hwl6::ulTail;

namespace {

constexpr HRESULT kNoVideoMemory = MakeDdHresult(0x17C);
constexpr HRESULT kNotMapped = MakeDdHresult(0x827);
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
constexpr ULONG kLiteral = 253, kConstZero = 248, kIntOne = 250;
constexpr ULONG kPlacementDefault = 2, kPlacementLocal = 1;

ULONG ulHandle(const AllocRecord& a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a.hMem)); }

// Elements the program cannot hold: an unknown type, a stream past the sixteen, a semantic that
// does not fit its byte, or more than the scratch areas take.
bool bDeclUsable(const VsDeclObject* d, const Hwl6DeclHw* hw, bool instanced) {
  const ULONG n = d->ulElementCount;
  if (n == 0 || n > VS_MAX_ELEMENTS || 16 * n > HWL6_FETCH_FETCH_BYTES) return false;
  const ULONG divided = instanced ? hw->ulAluStreams : 0;
  if (divided > HWL_FETCH_STREAMS || 8 * HWL6_DIVIDE_SLOTS * divided > HWL6_FETCH_ALU_BYTES) return false;
  for (ULONG i = 0; i < n; ++i) {
    const VsElement& e = d->aElements[i];
    if (!pHwlFetchType(e.bType) || e.usStream >= HWL_FETCH_STREAMS || e.bUsage > 15 || e.bUsageIndex > 15) return false;
  }
  return true;
}

void vCf(ULONG* cf, ULONG& n, ULONG w0, ULONG w1) {
  cf[2 * n] = w0;
  cf[2 * n + 1] = w1;
  ++n;
}
ULONG ulFetchClauseWord(ULONG n) { return HWL6_CF_FETCH | ((n - 1) & 7) << 10 | ((n - 1) >> 3 & 1) << 19; }
ULONG ulAluClauseWord(ULONG slots) { return HWL6_CF_ALU | ((slots - 1) & 0x7F) << 18; }

// The later ALU layout: opcodes in bits 7-17.
bool bLateAlu(const DeviceRecord* d) {
  const ULONG chip = d->ulChipFamily, rev = d->ulChipRevision;
  return ((chip == 81 || chip == 82) && rev >= 1) || (chip == 85 && rev >= 1 && rev <= 254);
}
ULONG ulOp2(const DeviceRecord* d, ULONG op, ULONG dst, ULONG comp) {
  return 1u << 4 | op << (bLateAlu(d) ? 7 : 8) | (dst & 0x7F) << 21 | (comp & 3) << 29;
}
ULONG ulSrc(ULONG sel0, ULONG comp0, ULONG sel1, ULONG comp1) {
  return 0x80000000 | (sel0 & 0x1FF) | (comp0 & 3) << 10 | (sel1 & 0x1FF) << 13 | (comp1 & 3) << 23;
}

void vRelease(D3dContext* c, Hwl6FetchProgram* p) {
  if (p->Alloc.pvDriver) {
    const ULONGLONG stamp = c->pCmdBuf ? c->pCmdBuf->aullLastStamp[0] : 0;
    vHwl6FreeAfterFence(c, &p->Alloc, stamp);
  }
  std::memset(p, 0, sizeof(*p));
  p->alDivider[0] = p->alDivider[1] = -1;
}

// The program's memory: one placement candidate, 512-byte aligned.
BYTE* pAllocProgram(D3dContext* c, Hwl6FetchProgram* p, ULONG size, HRESULT* hr) {
  DeviceRecord* d = c->pDevice;
  AllocRequest r{};
  ULONG kind = ulHwlPlacementNibble(ulTail(d, &Hwl6Settings::ulResourceHeapSelect), 0);
  if (!kind) kind = kPlacementDefault;
  if (kind == kPlacementDefault && ulSettingOf(d, SET_AGPEnable) == 0) kind = kPlacementLocal;
  r.ulKindCount = 1;
  r.aulKind[0] = kind;
  r.ulAlignment = 512;
  r.ulSize = size;
  r.ulFlags = 0x100000;
  vAllocCreate(&p->Alloc, d, &r);
  if (!p->Alloc.pvDriver) {
    std::memset(&p->Alloc, 0, sizeof(p->Alloc));
    *hr = kNoVideoMemory;
    return nullptr;
  }
  AllocLockRequest lock{ALLOC_LOCK_PLAIN, nullptr, {0, 0}};
  auto* at = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(static_cast<ULONG>(llAllocLock(&p->Alloc, d, &lock))));
  if (!at) {
    vRelease(c, p);
    *hr = kNotMapped;
    return nullptr;
  }
  return at;
}

}  // namespace

void ulHwl6EmitFetch(ULONG* slot, const VsElement& e, ULONG item, ULONG destination, BOOL bySemantic,
                     ULONG selectMask, ULONG sourceRegister, ULONG sourceComponent) {
  const ULONG run = (item >> HWL_GROUP_RUN_SHIFT) & 0x3F;
  vHwlWriteFetchInstruction(slot, e.usStream + HWL6_FETCH_BUFFER_BASE, e.bType, selectMask, e.usOffset, bySemantic,
                            destination, run ? run - 1 : 0, (item & HWL_GROUP_START) != 0,
                            (item & HWL_GROUP_INSTANCE) != 0, sourceRegister, sourceComponent, FALSE);
}

ULONG ulHwl6EmitInstanceDivide(const DeviceRecord* d, ULONG* s, ULONG n, ULONG r) {
  const ULONG x = 0, y = 1, z = 2, w = 3;
  const ULONG rows[HWL6_DIVIDE_SLOTS][2] = {
      {ulSrc(kLiteral, x, 0, x), ulOp2(d, 0x78, n, x)},    // x = 1 / r (unsigned)
      {r, r},
      {ulSrc(n, x, kLiteral, x), ulOp2(d, 0x75, n, y)},    // y = lo(x * r)
      {r, r},
      {ulSrc(kConstZero, y, n, y), ulOp2(d, 0x35, n, y)},  // y = 0 - y
      {ulSrc(n, y, n, x), ulOp2(d, 0x76, n, y)},           // y = hi(y * x)
      {ulSrc(n, x, n, y), ulOp2(d, 0x34, n, x)},           // x = x + y
      {ulSrc(0, w, n, x), ulOp2(d, 0x76, n, w)},           // w = hi(index * x)
      {ulSrc(n, w, kLiteral, x), ulOp2(d, 0x75, n, y)},    // y = lo(w * r)
      {r, r},
      {ulSrc(0, w, n, y), ulOp2(d, 0x35, n, y)},           // y = index - y
      {ulSrc(n, w, kIntOne, x), ulOp2(d, 0x34, n, z)},     // z = w + 1
      {ulSrc(n, y, kLiteral, x), ulOp2(d, 0x35, n, y)},    // y = y - r
      {r, r},
      // x = y >= 0 ? z : w, the three-operand layout on every chip
      {ulSrc(n, y, n, z), (n & 0x1FF) | w << 10 | 0x1Eu << 13 | (n & 0x7F) << 21},
  };
  std::memcpy(s, rows, sizeof(rows));
  return HWL6_DIVIDE_SLOTS;
}

BOOL bHwl6UpdateInstancingModes(D3dContext* c, VsDeclObject* decl) {
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  ULONG words[HWL_FETCH_STREAMS] = {}, slots[HWL_FETCH_STREAMS] = {};
  LONG dividers[2] = {-1, -1};
  ULONG used = 0, alu = 0;
  const bool forceAlu = ulTail(c->pDevice, &Hwl6Settings::ulForceAluInstancing) == 1;
  const ULONG streams = c->ulStreamsUsed < HWL_FETCH_STREAMS ? c->ulStreamsUsed : HWL_FETCH_STREAMS;
  for (ULONG st = 0; st < streams; ++st) {
    const D3dStreamRecord& rec = c->aStreams[st];
    if (!(rec.ulFlags & STREAM_FLAG_INSTANCED)) continue;
    const ULONG r = rec.ulDivider;
    ULONG mode;
    if (forceAlu) {
      mode = 3, slots[st] = ++alu;
    } else if (r == 1) {
      mode = 2;
    } else if (used > 0 && dividers[0] == static_cast<LONG>(r)) {
      mode = 0;
    } else if (used > 1 && dividers[1] == static_cast<LONG>(r)) {
      mode = 1;
    } else if (used < 2) {
      dividers[used] = static_cast<LONG>(r);
      mode = used++;
    } else {
      mode = 3, slots[st] = ++alu;
    }
    words[st] = mode | r << 2;
  }
  if (std::memcmp(words, hw->aulStreamWord, sizeof(words)) == 0) return FALSE;
  std::memcpy(hw->aulStreamWord, words, sizeof(words));
  std::memcpy(hw->aulAluSlot, slots, sizeof(slots));
  hw->alDivider[0] = dividers[0], hw->alDivider[1] = dividers[1];
  hw->ulAluStreams = alu;
  return TRUE;
}

void vHwl6FetchGroups(D3dContext* c, const VsDeclObject* decl, ULONG* items, BOOL force) {
  const Hwl6DeclHw* hw = pD3dHwPart<const Hwl6DeclHw>(decl);
  const HwlFetchInstancing inst = {hw->ulInstancing == 1, hw->aulStreamWord, hw->aulAluSlot};
  const BOOL all = force || ulTail(c->pDevice, &Hwl6Settings::ulForceMegaFetchAll) == 1;
  vHwlGroupFetches(decl->aElements, decl->ulElementCount, inst, all, items);
}

HRESULT dHwl6BuildFetchProgram(D3dContext* c, VsDeclObject* decl, ULONG variant) {
  if (!c || !c->pDevice || !decl || variant > FETCH6_INSTANCED) return kInvalidCall;
  Hwl6ContextState* s = pHwl6Block(c);
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  Hwl6FetchProgram* p = &hw->aVariant[variant];
  vRelease(c, p);
  const bool instanced = variant == FETCH6_INSTANCED;
  if (!s || !s->apbFetchWork[0] || !bDeclUsable(decl, hw, instanced)) return kInvalidCall;
  const ULONG n = decl->ulElementCount;
  const ULONG e = instanced ? hw->ulAluStreams : 0;
  // Layout: control flow, the ALU area from 512, the fetch area after it on 64 bytes.
  ULONG cfEntries = (n + HWL6_FETCHES_PER_CLAUSE - 1) / HWL6_FETCHES_PER_CLAUSE + 1;
  if (e) cfEntries += (HWL6_DIVIDE_SLOTS * e + 127) / 128;
  if (8 * cfEntries > HWL6_FETCH_CF_BYTES) return kInvalidCall;
  const ULONG aluAt = (8 * cfEntries + 511) & ~511u;
  const ULONG aluEnd = aluAt + 8 * HWL6_DIVIDE_SLOTS * e;
  const ULONG fetchAt = (aluEnd + 63) & ~63u;
  const ULONG total = fetchAt + 16 * n;

  HRESULT hr = S_OK;
  BYTE* code = pAllocProgram(c, p, total, &hr);
  if (!code) return hr;
  p->ulGpuAddr8 = static_cast<ULONG>(p->Alloc.ullGpuAddr >> 8);
  p->ulCfSize8 = cfEntries;
  p->ulAluEnd8 = aluEnd / 8;
  p->ulTotal8 = total / 8;
  p->ulDividedOrExtra = e;
  p->alDivider[0] = instanced ? hw->alDivider[0] : -1;
  p->alDivider[1] = instanced ? hw->alDivider[1] : -1;

  auto* cf = reinterpret_cast<ULONG*>(s->apbFetchWork[0]);
  auto* alu = reinterpret_cast<ULONG*>(s->apbFetchWork[1]);
  auto* fetch = reinterpret_cast<ULONG*>(s->apbFetchWork[2]);
  std::memset(cf, 0, HWL6_FETCH_CF_BYTES);
  std::memset(alu, 0, HWL6_FETCH_ALU_BYTES);
  std::memset(fetch, 0, 16 * n);
  ULONG items[VS_MAX_ELEMENTS] = {};
  const ULONG keep = hw->ulInstancing;
  hw->ulInstancing = instanced ? 1 : 0;  // the plain variant reads every stream per vertex
  vHwl6FetchGroups(c, decl, items, FALSE);
  hw->ulInstancing = keep;

  ULONG entries = 0, slot = 0, first = 0;
  for (ULONG st = 0; st < HWL_FETCH_STREAMS && e; ++st) {
    const ULONG word = hw->aulStreamWord[st];
    if (word < 4 || (word & 3) != 3) continue;
    if (slot - first + HWL6_DIVIDE_SLOTS > HWL6_ALU_CLAUSE_SLOTS) {
      vCf(cf, entries, (aluAt + 8 * first) / 8, ulAluClauseWord(slot - first));
      first = slot;
    }
    slot += ulHwl6EmitInstanceDivide(c->pDevice, alu + 2 * slot, hw->aulAluSlot[st], word >> 2);
  }
  if (slot > first) vCf(cf, entries, (aluAt + 8 * first) / 8, ulAluClauseWord(slot - first));
  for (ULONG i = 0; i < n; ++i) {
    const VsElement& el = decl->aElements[i];
    const ULONG it = items[i];
    ulHwl6EmitFetch(fetch + 4 * i, el, it, ULONG{el.bUsage} | ULONG{el.bUsageIndex} << 4, TRUE, 0xF,
                    (it >> HWL_GROUP_REGISTER_SHIFT) & 0xF, (it >> HWL_GROUP_COMPONENT_SHIFT) & 7);
    if ((i + 1) % HWL6_FETCHES_PER_CLAUSE == 0 || i + 1 == n) {
      const ULONG head = i / HWL6_FETCHES_PER_CLAUSE * HWL6_FETCHES_PER_CLAUSE;
      vCf(cf, entries, (fetchAt + 16 * head) / 8, ulFetchClauseWord(i - head + 1));
    }
  }
  vCf(cf, entries, 0, HWL6_CF_RETURN);
  std::memset(code, 0, total);
  std::memcpy(code, cf, 8 * entries);
  std::memcpy(code + aluAt, alu, aluEnd - aluAt);
  std::memcpy(code + fetchAt, fetch, 16 * n);
  bAllocUnlock(c->pDevice, 0, &p->Alloc);
  return S_OK;
}

void vHwl6FreeFetchPrograms(D3dContext* c, VsDeclObject* decl) {
  if (!c || !decl) return;
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  for (Hwl6FetchProgram& p : hw->aVariant) vRelease(c, &p);
  vFfClearShaderCache(c, decl);
}

BOOL bHwl6FetchProgramStart(D3dContext* c, ULONG* start, ULONG* hAlloc) {
  VsDeclObject* decl = c ? c->Vs.pCurrentDecl : nullptr;
  if (!decl) return FALSE;
  const Hwl6DeclHw* hw = pHwl6Decl(decl);
  const Hwl6FetchProgram* p = &hw->aVariant[FETCH6_PLAIN];
  if ((c->ulFlags & 0x2000) && hw->aVariant[FETCH6_TESS].Alloc.pvDriver) p = &hw->aVariant[FETCH6_TESS];
  else if (hw->ulInstancing == 1 && hw->aVariant[FETCH6_INSTANCED].Alloc.pvDriver) p = &hw->aVariant[FETCH6_INSTANCED];
  if (!p->Alloc.pvDriver) return FALSE;
  *start = p->ulGpuAddr8;
  *hAlloc = ulHandle(p->Alloc);
  return TRUE;
}
