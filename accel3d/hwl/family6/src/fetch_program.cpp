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
// Source selectors for ALU operands: the literal that follows the instruction group, the constant
// zero and the integer one.
constexpr ULONG kLiteral = 253, kConstZero = 248, kIntOne = 250;
constexpr ULONG kPlacementDefault = 2, kPlacementLocal = 1;

ULONG ulHandle(const AllocRecord& a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a.hMem)); }

// Elements the program cannot hold: an unknown type, a stream past the sixteen, a semantic that
// does not fit its byte, or more than the scratch areas take.
bool bDeclUsable(const VsDeclObject* d, const Hwl6DeclHw* hw, bool instanced) {
  // A fetch takes 16 bytes and an ALU slot 8, which gives the two size limits. The divided streams
  // count only for the instanced variant, as the plain one emits no divides.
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

// Appends one two-word control-flow entry and advances the caller's count. It checks no limit, so
// callers must size the area first.
void vCf(ULONG* cf, ULONG& n, ULONG w0, ULONG w1) {
  cf[2 * n] = w0;
  cf[2 * n + 1] = w1;
  ++n;
}
// The count is stored minus one and split: three bits at 10 and the fourth at 19. Sixteen fetches
// give 15, so 7 goes to bits 10-12 and 1 to bit 19. Zero would wrap to the same fields, so callers
// pass at least one.
ULONG ulFetchClauseWord(ULONG n) { return HWL6_CF_FETCH | ((n - 1) & 7) << 10 | ((n - 1) >> 3 & 1) << 19; }
// Holds 1 to 128 slots, stored minus one in seven bits from bit 18.
ULONG ulAluClauseWord(ULONG slots) { return HWL6_CF_ALU | ((slots - 1) & 0x7F) << 18; }

// The later ALU layout: opcodes in bits 7-17.
bool bLateAlu(const DeviceRecord* d) {
  const ULONG chip = d->ulChipFamily, rev = d->ulChipRevision;
  return ((chip == 81 || chip == 82) && rev >= 1) || (chip == 85 && rev >= 1 && rev <= 254);
}
// Builds the second word of a two-operand instruction. Bit 4 enables the register write, and
// TessAlu6::Setp clears it again to leave its destination untouched.
ULONG ulOp2(const DeviceRecord* d, ULONG op, ULONG dst, ULONG comp) {
  return 1u << 4 | op << (bLateAlu(d) ? 7 : 8) | (dst & 0x7F) << 21 | (comp & 3) << 29;
}
// Bit 31 closes the instruction group, so each divide step built with this runs alone and can read
// the result of the step before.
ULONG ulSrc(ULONG sel0, ULONG comp0, ULONG sel1, ULONG comp1) {
  return 0x80000000 | (sel0 & 0x1FF) | (comp0 & 3) << 10 | (sel1 & 0x1FF) << 13 | (comp1 & 3) << 23;
}

// Frees the memory only after the last stamp of the command buffer, since queued draws may still
// read the program. The record is then emptied, with -1 for both dividers, so it is ready for a
// rebuild and harmless to release twice.
void vRelease(D3dContext* c, Hwl6FetchProgram* p) {
  if (p->Alloc.pvDriver) {
    const ULONGLONG stamp = c->pCmdBuf ? c->pCmdBuf->aullLastStamp[0] : 0;
    vHwl6FreeAfterStamp(c, &p->Alloc, stamp);
  }
  std::memset(p, 0, sizeof(*p));
  p->alDivider[0] = p->alDivider[1] = -1;
}

// The program's memory: one placement candidate, 512-byte aligned.
BYTE* pAllocProgram(D3dContext* c, Hwl6FetchProgram* p, ULONG size, HRESULT* hr) {
  DeviceRecord* d = c->pDevice;
  AllocRequest r{};
  // A heap setting of 0 means the default kind 2. That kind, whether chosen or defaulted, becomes
  // local kind 1 when the AGP setting is 0.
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
    // The allocation exists at this point, so it has to be released and not merely cleared.
    vRelease(c, p);
    *hr = kNotMapped;
    return nullptr;
  }
  return at;
}

}  // namespace

void ulHwl6EmitFetch(ULONG* slot, const VsElement& e, ULONG item, ULONG destination, BOOL bySemantic,
                     ULONG selectMask, ULONG sourceRegister, ULONG sourceComponent) {
  // The item word carries the run length of a fetch group, and the instruction stores it minus
  // one. A run of 0 is written as 0 so that it does not wrap.
  const ULONG run = (item >> HWL_GROUP_RUN_SHIFT) & 0x3F;
  vHwlWriteFetchInstruction(slot, e.usStream + HWL6_FETCH_BUFFER_BASE, e.bType, selectMask, e.usOffset, bySemantic,
                            destination, run ? run - 1 : 0, (item & HWL_GROUP_START) != 0,
                            (item & HWL_GROUP_INSTANCE) != 0, sourceRegister, sourceComponent, FALSE);
}

// Divides the index in register 0's w by r and leaves the quotient in x of register n. The
// estimate can be one too low, so the last steps compare the remainder with r. For index 6 and r
// 3, with a reciprocal of 0x55555555, w is 1 and the remainder 3; 3 - 3 is not negative, so z = 2
// is taken. The rows holding r twice are the literals of the group above them, and must stay
// directly behind it. r must not be 0.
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
  const bool forceAlu = ulTail(c->pDevice, &Hwl6Settings::ulForceAluInstancing) == 1;
  const HwlInstancingModes m = HwlInstancingModesOf(c, forceAlu, FALSE);
  // The stream words alone decide whether anything changed. TRUE tells the caller that the stored
  // modes are new; the programs themselves are not rebuilt here.
  if (std::memcmp(m.aulStreamWord, hw->aulStreamWord, sizeof(m.aulStreamWord)) == 0) return FALSE;
  std::memcpy(hw->aulStreamWord, m.aulStreamWord, sizeof(m.aulStreamWord));
  std::memcpy(hw->aulAluSlot, m.aulRegisterWord, sizeof(m.aulRegisterWord));
  hw->alDivider[0] = m.alStepRate[0], hw->alDivider[1] = m.alStepRate[1];
  hw->ulAluStreams = m.ulAluStreams;
  return TRUE;
}

void vHwl6FetchGroups(D3dContext* c, const VsDeclObject* decl, ULONG* items, BOOL force) {
  const Hwl6DeclHw* hw = pD3dHwPart<const Hwl6DeclHw>(decl);
  // Instancing is taken from the declaration's ulInstancing field, which is why
  // dHwl6BuildFetchProgram changes that field around its call.
  const HwlFetchInstancing inst = {hw->ulInstancing == 1, hw->aulStreamWord, hw->aulAluSlot};
  const BOOL all = force || ulTail(c->pDevice, &Hwl6Settings::ulForceMegaFetchAll) == 1;
  vHwlGroupFetches(decl->aElements, decl->ulElementCount, inst, all, items);
}

HRESULT dHwl6BuildFetchProgram(D3dContext* c, VsDeclObject* decl, ULONG variant) {
  if (!c || !c->pDevice || !decl || variant > FETCH6_INSTANCED) return kInvalidCall;
  Hwl6ContextState* s = pHwl6Block(c);
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  Hwl6FetchProgram* p = &hw->aVariant[variant];
  // The old program goes before the checks, so a failed build leaves the variant empty instead of
  // stale.
  vRelease(c, p);
  const bool instanced = variant == FETCH6_INSTANCED;
  if (!s || !s->apbFetchWork[0] || !bDeclUsable(decl, hw, instanced)) return kInvalidCall;
  const ULONG n = decl->ulElementCount;
  const ULONG e = instanced ? hw->ulAluStreams : 0;
  // Layout: control flow, the ALU area from 512, the fetch area after it on 64 bytes.
  ULONG cfEntries = (n + HWL6_FETCHES_PER_CLAUSE - 1) / HWL6_FETCHES_PER_CLAUSE + 1;
  if (e) cfEntries += (HWL6_DIVIDE_SLOTS * e + 127) / 128;
  if (8 * cfEntries > HWL6_FETCH_CF_BYTES) return kInvalidCall;
  // Ten elements with one divided stream, at eight fetches a clause and fifteen slots a divide,
  // need four entries, 32 bytes. The ALU area then starts at 512 and ends at 632, the fetches
  // start at 640 and the total is 800.
  const ULONG aluAt = (8 * cfEntries + 511) & ~511u;
  const ULONG aluEnd = aluAt + 8 * HWL6_DIVIDE_SLOTS * e;
  const ULONG fetchAt = (aluEnd + 63) & ~63u;
  const ULONG total = fetchAt + 16 * n;

  HRESULT hr = S_OK;
  BYTE* code = pAllocProgram(c, p, total, &hr);
  if (!code) return hr;
  // The address is kept in 256-byte units; the 512-byte alignment means the shift loses no bits.
  p->ulGpuAddr8 = static_cast<ULONG>(p->Alloc.ullGpuAddr >> 8);
  // The sizes are in 8-byte units, which is one control-flow entry or one ALU slot.
  p->ulCfSize8 = cfEntries;
  p->ulAluEnd8 = aluEnd / 8;
  p->ulTotal8 = total / 8;
  p->ulDividedOrExtra = e;
  p->alDivider[0] = instanced ? hw->alDivider[0] : -1;
  p->alDivider[1] = instanced ? hw->alDivider[1] : -1;

  // The scratch areas belong to the context and are reused by each build, so they are cleared of
  // the previous program first.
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
  // Put back at once, as the field describes the declaration and pHwl6ChosenFetchProgram reads it
  // at draw time.
  hw->ulInstancing = keep;

  ULONG entries = 0, slot = 0, first = 0;
  for (ULONG st = 0; st < HWL_FETCH_STREAMS && e; ++st) {
    const ULONG word = hw->aulStreamWord[st];
    // Low bits of 3 mark a stream divided in the ALU, and the rest is its step rate: word 15 means
    // rate 3. Words below 4 have rate 0 and are skipped, which also keeps the divide from getting
    // a zero divisor.
    if (word < 4 || (word & 3) != 3) continue;
    // The clause is closed before a divide that would not fit, so no divide is split across two
    // clauses. Clause addresses are in 8-byte units from the program start.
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
    // The destination is a semantic byte, usage in the low four bits and index in the high four:
    // usage 5, index 1 gives 0x15. bDeclUsable keeps both at 15 or less for this.
    ulHwl6EmitFetch(fetch + 4 * i, el, it, ULONG{el.bUsage} | ULONG{el.bUsageIndex} << 4, TRUE, 0xF,
                    (it >> HWL_GROUP_REGISTER_SHIFT) & 0xF, (it >> HWL_GROUP_COMPONENT_SHIFT) & 7);
    if ((i + 1) % HWL6_FETCHES_PER_CLAUSE == 0 || i + 1 == n) {
      // The first fetch of the clause being closed. With ten elements and eight per clause, i = 7
      // closes fetches 0 to 7 and i = 9 closes a clause of two from head 8.
      const ULONG head = i / HWL6_FETCHES_PER_CLAUSE * HWL6_FETCHES_PER_CLAUSE;
      vCf(cf, entries, (fetchAt + 16 * head) / 8, ulFetchClauseWord(i - head + 1));
    }
  }
  vCf(cf, entries, 0, HWL6_CF_RETURN);
  // Clearing the whole program first leaves zeros in the alignment gaps between the three areas.
  std::memset(code, 0, total);
  std::memcpy(code, cf, 8 * entries);
  std::memcpy(code + aluAt, alu, aluEnd - aluAt);
  std::memcpy(code + fetchAt, fetch, 16 * n);
  bAllocUnlock(c->pDevice, 0, &p->Alloc);
  return S_OK;
}

// Releases all variants, then clears the shader cache for this declaration.
void vHwl6FreeFetchPrograms(D3dContext* c, VsDeclObject* decl) {
  if (!c || !decl) return;
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  for (Hwl6FetchProgram& p : hw->aVariant) vRelease(c, &p);
  vFfClearShaderCache(c, decl);
}

// Instanced draws come first, then tessellation if that variant has been built, then plain. The
// result is never null but may have no memory, so callers check Alloc.pvDriver.
const Hwl6FetchProgram* pHwl6ChosenFetchProgram(const D3dContext* c, const VsDeclObject* decl) {
  const Hwl6DeclHw* hw = pD3dHwPart<const Hwl6DeclHw>(decl);
  if (hw->ulInstancing == 1 && (c->ulPerDrawFlags & 8)) return &hw->aVariant[FETCH6_INSTANCED];
  if ((c->ulFlags & CTX_FLAG_TESSELLATION) && hw->aVariant[FETCH6_TESS].Alloc.pvDriver) return &hw->aVariant[FETCH6_TESS];
  return &hw->aVariant[FETCH6_PLAIN];
}

// Copies the program's sizes and dividers into fixed slots of the caller's word array, which must
// reach index 681. A divider of -1 is stored as 0xFFFFFFFF.
void vHwl6CopyFetchProgramWords(const Hwl6FetchProgram* p, ULONG* r) {
  r[567] = p->ulZero;
  r[550] = p->ulCfSize8;
  r[551] = p->ulTotal8;
  r[552] = p->ulAluEnd8;
  r[553] = p->ulDividedOrExtra;
  r[680] = static_cast<ULONG>(p->alDivider[0]);
  r[681] = static_cast<ULONG>(p->alDivider[1]);
}

// Both outputs are written only when TRUE is returned. The start address is in 256-byte units.
BOOL bHwl6FetchProgramStart(D3dContext* c, ULONG* start, ULONG* hAlloc) {
  VsDeclObject* decl = c ? c->Vs.pCurrentDecl : nullptr;
  if (!decl) return FALSE;
  const Hwl6FetchProgram* p = pHwl6ChosenFetchProgram(c, decl);
  if (!p->Alloc.pvDriver) return FALSE;
  *start = p->ulGpuAddr8;
  *hAlloc = ulHandle(p->Alloc);
  return TRUE;
}

// ---- the tessellation variant ----

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG kRsAdaptiveTessellation = 184;
constexpr ULONG kCtxFlagQuad = 0x4000, kCtxFlagBlendIndices = 0x8000;
// Fixed layout: control flow at 0, ALU from 512 to 1120, and fetches at 1152, the next multiple of
// 64.
constexpr ULONG kTessCfBytes = 512, kTessAluAt = 512, kTessAluBytes = 608, kTessFetchAt = 1152;
constexpr ULONG kTessAluSlots = kTessAluBytes / 8;
constexpr ULONG kNoRegister = 127;
constexpr ULONG kUsageBlendWeight = 1, kUsageBlendIndices = 2;
constexpr ULONG kOpAdd = 0x00, kOpMul = 0x01, kOpMov = 0x19, kOpSetp = 0x20, kOpFloatToUint = 0x79;
constexpr ULONG kPredicateSet = 3;

struct Sel {
  BYTE c[4];
};
// Turns a four-letter swizzle into component numbers; any letter other than x, y or z counts as w.
constexpr Sel S(const char (&t)[5]) {
  auto f = [](char ch) -> BYTE { return ch == 'x' ? 0 : ch == 'y' ? 1 : ch == 'z' ? 2 : 3; };
  return {{f(t[0]), f(t[1]), f(t[2]), f(t[3])}};
}

// The ALU slots of the tessellation clause, in the two-operand layout of the chip.
class TessAlu6 {
 public:
  TessAlu6(const DeviceRecord* d, ULONG* slots) : d_(d), s_(slots) {}
  ULONG Count() const { return n_; }
  bool Overflowed() const { return over_; }
  // One slot per destination component of `mask`; `each` closes every slot's group, else the last.
  void Op(ULONG op, ULONG dst, ULONG mask, ULONG a, Sel sa, ULONG b, Sel sb, bool negB, bool each, ULONG pred = 0) {
    // A b of ~0u means there is no second source. Unless each is set, the slots form one group and
    // the close bit goes on the last one written: mask 0xC emits z and w and closes on w.
    ULONG last = ~0u;
    for (ULONG k = 0; k < 4; ++k) {
      if (!(mask >> k & 1)) continue;
      ULONG w0 = (a & 0x1FF) | ULONG{sa.c[k]} << 10 | (pred & 3) << 29;
      if (b != ~0u) w0 |= (b & 0x1FF) << 13 | ULONG{sb.c[k]} << 23 | (negB ? 1u << 25 : 0);
      last = Put(w0 | (each ? 0x80000000 : 0), ulOp2(d_, op, dst, k));
    }
    if (!each && last != ~0u) s_[2 * last] |= 0x80000000;
  }
  void Unary(ULONG op, ULONG dst, ULONG mask, ULONG a, Sel sa, bool each, ULONG pred = 0) {
    Op(op, dst, mask, a, sa, ~0u, {}, false, each, pred);
  }
  void Move(ULONG dst, ULONG a, Sel sa, ULONG pred = 0) { Unary(kOpMov, dst, 0xF, a, sa, false, pred); }
  // The four floats fill the two slots right after the group that reads them, so a Lit costs six
  // slots and nothing may come between.
  void Lit(ULONG dst, const FLOAT (&v)[4]) {
    Move(dst, kLiteral, S("xyzw"));
    ULONG w[4];
    std::memcpy(w, v, sizeof(w));
    Put(w[0], w[1]);
    Put(w[2], w[3]);
  }
  // Sets the predicate where the selector component equals 3.x; its own group, nothing written.
  void Setp(ULONG reg, ULONG comp) {
    // Register 3's x is the comparison value, so the Lit that puts 0.0 there must have run
    // earlier.
    const ULONG w1 = (ulOp2(d_, kOpSetp, 0, 0) & ~(1u << 4)) | 1u << 3;
    Put(0x80000000 | (reg & 0x1FF) | comp << 10 | 3u << 13, w1);
  }

 private:
  ULONG Put(ULONG w0, ULONG w1) {
    // A slot past the end is dropped and ~0u returned, which Op checks before it sets the close
    // bit.
    if (n_ >= kTessAluSlots) {
      over_ = true;
      return ~0u;
    }
    s_[2 * n_] = w0;
    s_[2 * n_ + 1] = w1;
    return n_++;
  }
  const DeviceRecord* d_;
  ULONG* s_;
  ULONG n_ = 0;
  bool over_ = false;
};

// On these chips the index registers are copied by a plain move; the others need the
// float-to-unsigned conversion.
bool bMoveConversion(const DeviceRecord* d) {
  const ULONG chip = d->ulChipFamily;
  return chip == 71 || chip == 72 || chip == 75 || bLateAlu(d);
}

// Register 0 from register 1 in the given component order.
void vConvert(TessAlu6& t, const DeviceRecord* d, Sel order) {
  if (bMoveConversion(d)) t.Move(0, 1, order);
  else t.Unary(kOpFloatToUint, 0, 0xF, 1, order, true);
}

// Leaves vertex indices in register 0 and weights in register 5, then copies them to the shader's
// inputs. The longest path, an adaptive triangle with both copies, takes 74 of the 76 slots.
void vTessClause(TessAlu6& t, const DeviceRecord* d, bool quad, bool adaptive, bool blendIndices, ULONG wReg,
                 ULONG bReg) {
  const Sel xyzw = S("xyzw");
  t.Lit(3, {0.0f, 1.0f, 2.0f, 3.0f});
  t.Lit(4, {4.0f, 5.0f, 6.0f, 0.0f});
  if (!quad && adaptive) {
    // Register 2 gets three times the index in r1.x plus 0 to 3, and registers 6 and 7 are zero in
    // the component that matches r1.y. With r1 = (5, 4), r2 is 15, 16, 17, 18 and r7.x is zero, so
    // order yxzw puts 16, 15, 17, 18 in r1. The differences must come before the copies, which
    // overwrite r1.
    t.Op(kOpMul, 2, 0xF, 1, S("xxxx"), 3, S("wwww"), false, false);
    t.Op(kOpAdd, 2, 0xF, 2, xyzw, 3, xyzw, false, false);
    t.Op(kOpAdd, 6, 0xF, 1, S("yyyy"), 3, xyzw, true, false);
    t.Op(kOpAdd, 7, 0xF, 1, S("yyyy"), 4, xyzw, true, false);
    const struct {
      ULONG reg, comp;
      Sel perm;
    } copies[] = {{6, 0, S("xyzw")}, {6, 1, S("zxyw")}, {6, 2, S("yzxw")},
                  {7, 0, S("yxzw")}, {7, 1, S("xzyw")}, {7, 2, S("zyxw")}};
    for (const auto& k : copies) {
      t.Setp(k.reg, k.comp);
      t.Move(1, 2, k.perm, kPredicateSet);
    }
  } else if (quad && adaptive) {
    // The same scheme with four points: r0.x = 5 gives 20 to 23, and r1.x = 2 selects zwxy, so r1
    // becomes 22, 23, 20, 21.
    t.Op(kOpMul, 2, 0xF, 0, S("xxxx"), 4, S("xxxx"), false, false);
    t.Op(kOpAdd, 2, 0xF, 2, xyzw, 3, xyzw, false, false);
    t.Op(kOpAdd, 6, 0xF, 1, S("xxxx"), 3, xyzw, true, false);
    const Sel perm[4] = {S("xyzw"), S("yxwz"), S("zwxy"), S("wzyx")};
    for (ULONG k = 0; k < 4; ++k) {
      t.Setp(6, k);
      t.Move(1, 2, perm[k], kPredicateSet);
    }
  } else if (quad) {
    t.Unary(kOpMov, 1, 0x8, 0, S("zzzz"), true);
  }
  if (quad) {
    // Takes the coordinates out of register 0 before vConvert overwrites it. The next step fills z
    // and w with one minus x and y, so 0.25, 0.5 becomes 0.25, 0.5, 0.75, 0.5.
    t.Move(5, 0, adaptive ? S("yzyz") : S("xyxy"));
    t.Op(kOpAdd, 5, 0xC, 3, S("yyyy"), 5, S("xyxy"), true, false);
    vConvert(t, d, adaptive ? xyzw : S("wxyz"));
  } else {
    t.Move(5, 0, S("zyxw"));
    vConvert(t, d, xyzw);
  }
  // A missing input stands as register 127: its copy would land on a real register, so none is made.
  if (blendIndices && bReg != kNoRegister) t.Move(bReg, 1, xyzw);
  if (wReg != kNoRegister) t.Move(wReg, 5, xyzw);
}

// The shader's input with this semantic: its register and write mask; FALSE without one.
bool bVsInput(const VsObject* vs, ULONG usage, ULONG index, ULONG* reg, ULONG* mask) {
  const ULONG n = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG w = vs->aInputs[i].ulWord;
    if ((w & 0xFF) == usage && ((w >> 8) & 0xFF) == index) {
      *reg = (w >> 16) & 0xFF;
      *mask = (w >> 24) & 0xF;
      return true;
    }
  }
  return false;
}

// The highest input register plus one, not the number of inputs: registers 0, 1 and 5 give 6, and
// no inputs give 0.
ULONG ulVsRegisterCount(const VsObject* vs) {
  ULONG count = 0;
  const ULONG n = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG r = (vs->aInputs[i].ulWord >> 16) & 0xFF;
    if (r + 1 > count) count = r + 1;
  }
  return count;
}

}  // namespace

HRESULT dHwl6BuildTessFetchProgram(D3dContext* c, VsDeclObject* decl, const VsObject* vs, ULONG variant) {
  if (!c || !c->pDevice || !decl || !vs || variant != FETCH6_TESS) return kInvalidCall;
  Hwl6ContextState* s = pHwl6Block(c);
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  Hwl6FetchProgram* p = &hw->aVariant[FETCH6_TESS];
  // A program already built for this shader is kept, because its registers and masks come from the
  // shader's inputs.
  if (p->Alloc.pvDriver && p->pBuiltFor == vs) return S_OK;
  vRelease(c, p);
  if (!s || !s->apbFetchWork[0] || !bDeclUsable(decl, hw, false)) return kInvalidCall;
  const DeviceRecord* d = c->pDevice;
  const bool quad = (c->ulFlags & kCtxFlagQuad) != 0;
  const ULONG points = quad ? 4 : 3;
  const ULONG n = decl->ulElementCount;
  // Each corner point fetches its own copy of the elements. The size assumes that none are
  // skipped, so it is an upper bound.
  if (points * 16 * n > HWL6_FETCH_FETCH_BYTES) return kInvalidCall;
  const ULONG total = kTessFetchAt + points * 16 * n;

  // The elements the shader reads, in declaration order, grouped as the plain variant groups them.
  VsElement kept[VS_MAX_ELEMENTS];
  ULONG keptCount = 0;
  for (ULONG i = 0; i < n; ++i) {
    ULONG reg, mask;
    if (bVsInput(vs, decl->aElements[i].bUsage, decl->aElements[i].bUsageIndex, &reg, &mask))
      kept[keptCount++] = decl->aElements[i];
  }
  ULONG items[VS_MAX_ELEMENTS] = {};
  const HwlFetchInstancing none = {FALSE, hw->aulStreamWord, hw->aulAluSlot};
  vHwlGroupFetches(kept, keptCount, none, ulTail(c->pDevice, &Hwl6Settings::ulForceMegaFetchAll) == 1, items);
  ULONG w = kNoRegister, b = kNoRegister, mask = 0;
  bVsInput(vs, kUsageBlendWeight, 0, &w, &mask);
  bVsInput(vs, kUsageBlendIndices, 0, &b, &mask);
  const ULONG regs = ulVsRegisterCount(vs) & 0xFF;
  // Shaders with fewer than eight input registers have them moved up to end at 7: three registers
  // give e = 5, and 0 to 2 become 5 to 7. The same shift applies to the copies in the ALU clause
  // and to the fetch destinations.
  const ULONG e = regs < 8 ? 8 - regs : 0;

  auto* cf = reinterpret_cast<ULONG*>(s->apbFetchWork[0]);
  auto* alu = reinterpret_cast<ULONG*>(s->apbFetchWork[1]);
  auto* fetch = reinterpret_cast<ULONG*>(s->apbFetchWork[2]);
  std::memset(cf, 0, kTessCfBytes);
  std::memset(alu, 0, kTessAluBytes);
  TessAlu6 t(d, alu);
  vTessClause(t, d, quad, ulGetRenderState(c, kRsAdaptiveTessellation) != 0, (c->ulFlags & kCtxFlagBlendIndices) != 0,
              w == kNoRegister ? kNoRegister : (w + e) & 0x7F, b == kNoRegister ? kNoRegister : (b + e) & 0x7F);
  if (t.Overflowed()) return kInvalidCall;
  ULONG entries = 0;
  vCf(cf, entries, kTessAluAt / 8, ulAluClauseWord(t.Count()));
  const ULONG maxEntries = kTessCfBytes / 8 - 1;  // the return takes the last entry
  ULONG fetches = 0, clauseFirst = 0, clauseCount = 0;
  bool full = false;
  // Closes the open clause, or does nothing if it is empty. Running out of entries only sets full,
  // which is tested after the loops. Addresses turn from 16-byte to 8-byte units: fetch 0 gives 72
  // * 2 = 144, byte 1152.
  auto vClose = [&] {
    if (!clauseCount) return;
    if (entries >= maxEntries) full = true;
    else vCf(cf, entries, (clauseFirst + kTessFetchAt / 16) * 2, ulFetchClauseWord(clauseCount));
    clauseCount = 0;
  };
  for (ULONG pass = 0; pass < points; ++pass) {
    for (ULONG i = 0; i < keptCount; ++i) {
      const VsElement& el = kept[i];
      ULONG r, m;
      // Point k finds its inputs at usage index plus 4 * k, so index 1 is looked up as 9 in pass
      // 2. The blend-weight register is filled by the ALU clause, and a later fetch would
      // overwrite it.
      if (!bVsInput(vs, el.bUsage, el.bUsageIndex + 4 * pass, &r, &m) || r == 0 || r == w || r == b) continue;
      const bool start = (items[i] & HWL_GROUP_START) != 0;
      // The clause word counts at most sixteen fetches: a longer run is cut there.
      if (start || !clauseCount || clauseCount == HWL6_FETCHES_PER_CLAUSE * 2) vClose(), clauseFirst = fetches;
      // This writes straight to a register under the shader's own mask, not by semantic. The index
      // comes from component pass of register 0, where vTessClause left one vertex index per
      // point.
      ulHwl6EmitFetch(fetch + 4 * fetches, el, items[i], (r + e) & 0x7F, FALSE, m, 0, pass);
      ++fetches;
      ++clauseCount;
    }
  }
  vClose();
  vCf(cf, entries, 0, HWL6_CF_RETURN);
  // Nothing has been allocated yet, so refusing here leaves the variant empty.
  if (full) return kInvalidCall;

  HRESULT hr = S_OK;
  BYTE* code = pAllocProgram(c, p, total, &hr);
  if (!code) return hr;
  p->ulGpuAddr8 = static_cast<ULONG>(p->Alloc.ullGpuAddr >> 8);
  // The control flow and ALU areas have fixed sizes, so these are constants in 8-byte units: 512 /
  // 8 = 64 and 1120 / 8 = 140.
  p->ulCfSize8 = 64;
  p->ulAluEnd8 = 140;
  p->ulTotal8 = total / 8;
  p->ulDividedOrExtra = e;
  p->pBuiltFor = vs;
  std::memset(code, 0, total);
  std::memcpy(code, cf, kTessCfBytes);
  std::memcpy(code + kTessAluAt, alu, kTessAluBytes);
  // Only the emitted fetches are copied; the room kept for skipped ones stays zero from the clear
  // above.
  std::memcpy(code + kTessFetchAt, fetch, 16 * fetches);
  bAllocUnlock(c->pDevice, 0, &p->Alloc);
  return S_OK;
}
