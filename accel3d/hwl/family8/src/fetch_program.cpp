// Family-8 fetch programs: the plain and instanced programs of a vertex declaration, the grouping of
// elements into wide fetches, the instancing words and the ALU divide of an instance index.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl8/fetch_program.h"
#include "hwl8/hwl8.h"
#include "hwl8/program.h"
#include "hwl8/settings.h"
#include "hwl8/shaders.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
// Source select of a literal, whose value sits in the slots right after the instruction group.
// ulHwl8WriteInstanceDivide spells it as 0xFD inside its constants.
constexpr ULONG kLiteral = 253;

ULONG ulTailOr(const DeviceRecord* d, ULONG Hwl8Settings::*field, ULONG fallback) {
  const Hwl8Settings* t = pHwl8Settings(d);
  return t ? t->*field : fallback;
}

// Elements the program cannot hold: too many, an unknown type, a stream past the sixteen, or a
// semantic that does not fit its byte.
bool bDeclUsable(const VsDeclObject* decl) {
  // The count is checked first because the loop and the group arrays of both builders hold
  // VS_MAX_ELEMENTS entries.
  if (decl->ulElementCount > VS_MAX_ELEMENTS) return false;
  for (ULONG i = 0; i < decl->ulElementCount; ++i) {
    const VsElement& e = decl->aElements[i];
    if (!pHwlFetchType(e.bType) || e.usStream >= HWL8_FETCH_STREAMS || e.bUsage > 15 || e.bUsageIndex > 15)
      return false;
  }
  return true;
}

// A block the manager made but could not map holds no code: keeping it would let the draw take the
// record for a built program.
HRESULT dNoCodeBlock(Hwl8FetchProgram* record, DeviceRecord* device) {
  vHwFreeMemBlock(&record->Mem, device, 0);
  return kOutOfVideoMemory;
}

// Appends one control-flow entry of two dwords and advances the caller's counter. The code address
// in word 0 is in units of 8 bytes, which is why callers divide byte offsets by 8.
void vCfWord(ULONG* cf, ULONG& n, ULONG word0, ULONG word1) {
  cf[2 * n] = word0;
  cf[2 * n + 1] = word1;
  ++n;
}

}  // namespace

BOOL bHwl8FetchChipBand(const DeviceRecord* device) {
  return bHwl8IsChip100Variant(ulChipCode(device), ulChipRevision(device)) ? TRUE : FALSE;
}

void vHwl8WriteFetchInstruction(ULONG* slot, ULONG stream, ULONG type, ULONG selectMask, ULONG offset,
                                BOOL bySemantic, ULONG destination, ULONG count, BOOL start, BOOL instanceData,
                                ULONG sourceRegister, ULONG sourceComponent, BOOL noWideFetch) {
  vHwlWriteFetchInstruction(slot, stream, type, selectMask, offset, bySemantic, destination, count, start,
                            instanceData, sourceRegister, sourceComponent, noWideFetch);
}

// Writes one group word per element into `words`, which the builders later split into run length,
// start flag, instance flag, source register and component. The instancing words come from the
// declaration's hardware part, so that part must be up to date before the call.
void vHwl8GroupFetches(const VsDeclObject* decl, ULONG* words, BOOL separate) {
  const Hwl8DeclHw* hw = pD3dHwPart<const Hwl8DeclHw>(decl);
  const HwlFetchInstancing inst = {hw->ulInstancing == 1, hw->aulStreamWord, hw->aulRegisterWord};
  vHwlGroupFetches(decl->aElements, decl->ulElementCount, inst, separate, words);
}

// Writes the slots that divide the instance index in register `g` by the step rate `r`, leaving
// the result in the same register. G7 places the register as destination, G9 as first source and
// G13 as second source. Each {r, r} row is the literal pair of the instruction above it, so rows
// cannot be reordered or separated.
ULONG ulHwl8WriteInstanceDivide(ULONG* s, ULONG g, ULONG r) {
  const ULONG G7 = (g & 0x7F) << 21, G9 = g & 0x1FF, G13 = G9 << 13;
  const ULONG rows[HWL8_DIVIDE_SLOTS][2] = {
      {0x800000FD, G7 + 0x4A10},
      {r, r},
      {G9 + 0x801FA000, G7 + 0x20004890},
      {r, r},
      {G13 + 0x808004F8, G7 + 0x20001A90},
      {G13 + G9 + 0x80000400, G7 + 0x20004910},
      {G13 + G9 + 0x80800000, G7 + 0x1A10},
      {G13 + 0x80000C00, G7 + 0x60004910},
      {G9 + 0x801FAC00, G7 + 0x20004890},
      {r, r},
      {G13 + 0x80800C00, G7 + 0x20001A90},
      {G9 + 0x801F4C00, G7 + 0x40001A10},
      {G9 + 0x801FA400, G7 + 0x20001A90},
      {r, r},
      {G13 + G9 + 0x81000400, G7 + G9 + 0x3CC00},
  };
  std::memcpy(s, rows, sizeof(rows));
  static_assert(kLiteral == 0xFD);
  return HWL8_DIVIDE_SLOTS;
}

// Refreshes the declaration's instancing data from the context and answers 1 if it changed,
// otherwise 0. Only the stream words are compared; the register words, step rates and ALU stream
// count are copied along with them when they differ.
LONG lHwl8UpdateInstancingWords(D3dContext* context, VsDeclObject* decl) {
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  const bool forceAlu = ulTailOr(context->pDevice, &Hwl8Settings::ulForceAluInstancing, 0) == 1;
  const HwlInstancingModes m = HwlInstancingModesOf(context, forceAlu, TRUE);
  if (std::memcmp(m.aulStreamWord, hw->aulStreamWord, sizeof(m.aulStreamWord)) == 0) return 0;
  std::memcpy(hw->aulStreamWord, m.aulStreamWord, sizeof(m.aulStreamWord));
  std::memcpy(hw->aulRegisterWord, m.aulRegisterWord, sizeof(m.aulRegisterWord));
  hw->alStepRate[0] = m.alStepRate[0], hw->alStepRate[1] = m.alStepRate[1];
  hw->ulAluStreams = m.ulAluStreams;
  return 1;
}

// Builds the plain layout in one block: control flow at 0, ALU divides at `a`, fetches at `f`. The
// ALU area is sized from the declaration's ulAluStreams, so that count must agree with its stream
// words, which the divide loop goes by.
HRESULT dHwl8BuildFetchProgram(Hwl8FetchProgram* record, D3dContext* context, VsDeclObject* decl) {
  if (!bDeclUsable(decl)) return kInvalidCall;
  DeviceRecord* device = context->pDevice;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  const ULONG n = decl->ulElementCount;
  const ULONG k = hw->ulAluStreams;
  // One entry per 16 fetches, one for the return and one per ALU clause. With n = 20 and k = 2
  // this is 2 + 1 + 1 = 4 entries; `a` rounds up to 512, `f` is 512 + 240 rounded up to 768, and
  // the size is 768 + 320 = 1088 bytes.
  ULONG cfCount = (n + 15) / 16 + 1;
  if (k > 0) cfCount += (15 * k + 127) / 128;
  const ULONG a = (8 * cfCount + 511) & ~511u;
  const ULONG f = (120 * k + a + 63) & ~63u;
  const ULONG size = 16 * n + f;

  vHwl8ProgramMemRequest(nullptr, pHwl8Settings(device), &record->Mem, device, 0);
  auto* code = static_cast<ULONG*>(pHwAllocMemBlock(device, size, &record->Mem));
  if (!code) return dNoCodeBlock(record, device);
  // The gaps left by the alignment of `a` and `f` are not written later, so they are cleared here.
  std::memset(code, 0, size);

  const BOOL separate = ulTailOr(device, &Hwl8Settings::ulForceVFetchFrmTCache, 1) != 0 || bHwl8FetchChipBand(device);
  const BOOL band = bHwl8FetchChipBand(device);
  // Only the low byte of ulAluStreams is replaced; its upper bits are kept.
  record->ulAluStreams = (record->ulAluStreams & ~0xFFu) | (k & 0xFF);
  record->alStepRate[0] = hw->alStepRate[0];
  record->alStepRate[1] = hw->alStepRate[1];

  ULONG group[VS_MAX_ELEMENTS] = {};
  vHwl8GroupFetches(decl, group, separate);

  ULONG cf = 0;
  // ALU clauses: one divide per mode-3 stream, a clause closed before it would pass 128 slots.
  ULONG slot = 0, clauseFirst = 0;
  for (ULONG s = 0; s < HWL8_FETCH_STREAMS && k > 0; ++s) {
    // The low two bits of a stream word are the mode and the rest is the step rate. A word below 4
    // has rate 0, which would make the divide a division by zero, so it is skipped.
    if ((hw->aulStreamWord[s] & 3) != 3 || hw->aulStreamWord[s] < 4) continue;
    // A divide takes 15 slots, so eight fill 120. The ninth would reach 135 and opens a new
    // clause, and the closed one stores its length less one, 119.
    if (slot - clauseFirst + HWL8_DIVIDE_SLOTS > HWL8_ALU_CLAUSE_SLOTS) {
      vCfWord(code, cf, (a + 8 * clauseFirst) / 8, HWL8_CF_ALU | (slot - clauseFirst - 1) << 18);
      clauseFirst = slot;
    }
    slot += ulHwl8WriteInstanceDivide(code + (a + 8 * slot) / 4, hw->aulRegisterWord[s], hw->aulStreamWord[s] >> 2);
  }
  if (slot > clauseFirst) vCfWord(code, cf, (a + 8 * clauseFirst) / 8, HWL8_CF_ALU | (slot - clauseFirst - 1) << 18);

  const ULONG cache = separate ? HWL8_FETCH_TEXTURE_CACHE : HWL8_FETCH_VERTEX_CACHE;
  for (ULONG i = 0; i < n; ++i) {
    const VsElement& e = decl->aElements[i];
    const ULONG w = group[i];
    const ULONG run = (w >> HWL8_GROUP_RUN_SHIFT) & 0x3F;
    // The destination is given as a semantic, usage in the low four bits and usage index in the
    // next four, which is why bDeclUsable limits both to 15. The run length is passed less one,
    // and a run of 0 is passed as 0.
    vHwl8WriteFetchInstruction(code + (f + 16 * i) / 4, e.usStream, e.bType, 0xF, e.usOffset, TRUE,
                               ULONG{e.bUsage} | ULONG{e.bUsageIndex} << 4, run ? run - 1 : 0,
                               (w & HWL8_GROUP_START) != 0, (w & HWL8_GROUP_INSTANCE) != 0,
                               (w >> HWL8_GROUP_REGISTER_SHIFT) & 0xF, (w >> HWL8_GROUP_COMPONENT_SHIFT) & 7, band);
    // A clause closes at every full group of fetches and after the last element. With n = 20 and
    // 16 fetches a clause, i = 19 gives first = 16 and a count field of 3, for four fetches.
    if ((i + 1) % HWL8_FETCHES_PER_CLAUSE == 0 || i + 1 == n) {
      const ULONG first = i / HWL8_FETCHES_PER_CLAUSE * HWL8_FETCHES_PER_CLAUSE;
      vCfWord(code, cf, (f + 16 * first) / 8, HWL8_CF_FETCH | (i - first) << 10 | cache << 22);
    }
  }
  vCfWord(code, cf, 0, HWL8_CF_RETURN);
  bAllocUnlock(device, 0, &record->Mem.Alloc);
  return S_OK;
}

HRESULT APIENTRY dHwl8VertexDeclCreate(D3dContext* context, VsDeclObject* decl) {
  if (!context || !decl) return kInvalidCall;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  // The rates are set before the build because dHwl8BuildFetchProgram copies them into the record.
  hw->alStepRate[0] = hw->alStepRate[1] = -1;
  const HRESULT hr = dHwl8BuildFetchProgram(&hw->Plain, context, decl);
  if (hr != S_OK) return hr;
  if (!(decl->ulFlags & VSD_FLAG_KEEP_TOGGLE)) decl->ulFlags ^= VSD_FLAG_TOGGLE;
  vDeclSetupGenerated(context, decl);
  return S_OK;
}

// Frees all three programs of the declaration, then lets the fixed-function shader cache drop what
// it holds for it.
HRESULT APIENTRY dHwl8VertexDeclDestroy(D3dContext* owner, VsDeclObject* decl) {
  if (!owner || !decl) return kInvalidCall;
  DeviceRecord* device = owner->pDevice;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  // The GPU may still fetch with these programs: they go when the current buffer's fence passes.
  const CmdBuf* cur = pCmdBufCurrent(device);
  const ULONG fence = cur ? cur->ulFence : 0;
  vHwFreeMemBlock(&hw->Plain.Mem, device, fence);
  vHwFreeMemBlock(&hw->Instanced.Mem, device, fence);
  vHwFreeMemBlock(&hw->Tess.Mem, device, fence);
  vFfClearShaderCache(owner, decl);
  return S_OK;
}

// ---- the tessellation fetch program ----

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG kRsAdaptiveTessellation = 184;
constexpr ULONG kCtxFlagQuadPatches = 0x4000;
constexpr ULONG kCtxFlagTessWrites1 = 0x8000;
constexpr ULONG kTessAluAt = 512, kTessFetchAt = 1152;
// The space between the ALU code and the first fetch, (1152 - 512) / 8 = 80 slots. Moving either
// offset changes this limit, and the 72 in the size calculation of dHwl8BuildTessFetchProgram (72
// * 16 = 1152) has to follow.
constexpr ULONG kTessAluSlots = (kTessFetchAt - kTessAluAt) / 8;
constexpr ULONG kNoRegister = 127;
constexpr ULONG kOpAdd = 0x00, kOpMul = 0x01, kOpMov = 0x19, kOpSetp = 0x20, kOpB = 0x9A, kOpA = 0x9C;

// Per-component selects, "xyzw" style.
struct Sel {
  BYTE c[4];
};
constexpr Sel S(const char (&t)[5]) {
  auto f = [](char ch) -> BYTE { return ch == 'x' ? 0 : ch == 'y' ? 1 : ch == 'z' ? 2 : 3; };
  return {{f(t[0]), f(t[1]), f(t[2]), f(t[3])}};
}

// The ALU slots of the tessellation program, written pattern by pattern.
class TessAlu {
 public:
  explicit TessAlu(ULONG* slots) : s_(slots) {}
  ULONG Count() const { return n_; }
  bool Overflowed() const { return over_; }
  // One slot per destination component in `mask`; `each` ends every slot's group, else the last.
  void Op(ULONG op, ULONG dst, ULONG mask, ULONG a, Sel sa, ULONG b, Sel sb, bool negB, bool each, ULONG pred = 0) {
    ULONG last = 0;
    for (ULONG k = 0; k < 4; ++k) {
      if (!(mask >> k & 1)) continue;
      ULONG w0 = (a & 0x1FF) | ULONG{sa.c[k]} << 10 | (pred & 3) << 29;
      if (b != ~0u) w0 |= (b & 0x1FF) << 13 | ULONG{sb.c[k]} << 23 | (negB ? 1u << 25 : 0);
      last = Put(w0 | (each ? 0x80000000 : 0), 1u << 4 | (op & 0x7FF) << 7 | (dst & 0x7F) << 21 | k << 29);
    }
    if (!each && last != ~0u) s_[2 * last] |= 0x80000000;
  }
  void Unary(ULONG op, ULONG dst, ULONG mask, ULONG a, Sel sa, bool each, ULONG pred = 0) {
    Op(op, dst, mask, a, sa, ~0u, {}, false, each, pred);
  }
  // Writes six slots: four moves from the literal source, then the four floats packed two to a
  // slot. The moves end their group on the last one, so the values must follow at once.
  void Lit(ULONG dst, const FLOAT (&v)[4]) {
    Unary(kOpMov, dst, 0xF, kLiteral, S("xyzw"), false);
    ULONG w[4];
    std::memcpy(w, v, sizeof(w));
    Put(w[0], w[1]);
    Put(w[2], w[3]);
  }
  // Tests one component of `reg` against register 3.x, which holds 0.0 from the first Lit of
  // vTessAluCode, so that Lit has to come before any call. The constant 0x1008 carries kOpSetp in
  // its opcode field.
  void Setp(ULONG reg, ULONG component) { Put(0x80006000 + reg + (component << 10), 0x1008); }

 private:
  // Past the limit nothing is written and ~0u is returned. The overflow flag stays set, and the
  // builder rejects the whole program at the end.
  ULONG Put(ULONG w0, ULONG w1) {
    if (n_ >= kTessAluSlots) {
      over_ = true;
      return ~0u;
    }
    s_[2 * n_] = w0;
    s_[2 * n_ + 1] = w1;
    return n_++;
  }
  ULONG* s_;
  ULONG n_ = 0;
  bool over_ = false;
};

// Prepares the registers the fetches and the vertex program read. Register 0 ends up with the
// control point indices, one per component, and register 5 with the values copied to reg1.
// Register 5 is filled from the old register 0, so it must be written before register 0 is
// replaced.
void vTessAluCode(TessAlu& t, bool adaptive, bool quad, bool writesR1, ULONG reg1, ULONG reg2, ULONG e) {
  const Sel xyzw = S("xyzw");
  t.Lit(3, {0.0f, 1.0f, 2.0f, 3.0f});
  t.Lit(4, {4.0f, 5.0f, 6.0f, 0.0f});
  if (adaptive && quad) {
    t.Unary(kOpA, 0, 0x1, 0, xyzw, true);
    t.Unary(kOpA, 1, 0x1, 1, xyzw, true);
    // Turns a patch number into its four control point indices: patch 5 gives 5 * 4 + (0, 1, 2, 3)
    // = 20 to 23. Register 6 becomes register 1.x less (0, 1, 2, 3), so its component k is zero
    // just when 1.x equals k, and that picks the rotation below.
    t.Op(kOpMul, 2, 0xF, 0, S("xxxx"), 4, S("xxxx"), false, false);
    t.Op(kOpAdd, 2, 0xF, 2, xyzw, 3, xyzw, false, false);
    t.Op(kOpAdd, 6, 0xF, 1, S("xxxx"), 3, xyzw, true, false);
    const Sel perm[4] = {S("xyzw"), S("yxwz"), S("zwxy"), S("wzyx")};
    for (ULONG k = 0; k < 4; ++k) {
      t.Setp(6, k);
      t.Unary(kOpMov, 1, 0xF, 2, perm[k], false, 3);
    }
  } else if (adaptive) {
    t.Unary(kOpA, 1, 0x3, 1, xyzw, true);
    // The triangle form multiplies by 3, held in register 3.w: patch 5 gives 15, 16 and 17 in x, y
    // and z. Registers 6 and 7 subtract 0 to 3 and 4 to 6 from register 1.y, giving a zero test
    // for each of the six orders. They are computed before the moves, which overwrite register 1.
    t.Op(kOpMul, 2, 0xF, 1, S("xxxx"), 3, S("wwww"), false, false);
    t.Op(kOpAdd, 2, 0xF, 2, xyzw, 3, xyzw, false, false);
    t.Op(kOpAdd, 6, 0xF, 1, S("yyyy"), 3, xyzw, true, false);
    t.Op(kOpAdd, 7, 0xF, 1, S("yyyy"), 4, xyzw, true, false);
    const struct {
      ULONG reg, comp;
      Sel sel;
    } steps[] = {{6, 0, S("xyzw")}, {6, 1, S("zxyw")}, {6, 2, S("yzxw")},
                 {7, 0, S("yxzw")}, {7, 1, S("xzyw")}, {7, 2, S("zyxw")}};
    for (const auto& st : steps) {
      t.Setp(st.reg, st.comp);
      t.Unary(kOpMov, 1, 0xF, 2, st.sel, false, 3);
    }
  } else if (quad) {
    t.Unary(kOpMov, 1, 0x8, 0, S("zzzz"), false);
  }
  t.Unary(kOpMov, 5, 0xF, 0, adaptive && quad ? S("yzyz") : quad ? S("xyxy") : S("zyxw"), false);
  // Fills z and w with 1 - x and 1 - y: (0.25, 0.5) becomes (0.25, 0.5, 0.75, 0.5).
  if (quad) t.Op(kOpAdd, 5, 0xC, 3, S("yyyy"), 5, S("xyxy"), true, false);
  if (adaptive) t.Unary(kOpB, 0, 0xF, 1, xyzw, true);
  else t.Unary(kOpMov, 0, 0xF, 1, quad ? S("wxyz") : xyzw, false);
  // A missing input stands as register 127: a copy to it would land on a real register.
  if (writesR1 && reg2 != kNoRegister)
    t.Unary(adaptive ? kOpMov : kOpA, (reg2 + e) & 0x7F, 0xF, 1, xyzw, !adaptive);
  if (reg1 != kNoRegister) t.Unary(kOpMov, (reg1 + e) & 0x7F, 0xF, 5, xyzw, false);
}

// Collects the context inputs on which the generated code depends. The value is stored at build
// time and compared by bHwl8TessFetchProgramCurrent, so a new branch on context state in the
// builder needs a bit here, or a stale program would be reused.
ULONG ulTessForm(const D3dContext* c) {
  ULONG form = HWL8_TESS_FORM_BUILT;
  if (c->ulFlags & kCtxFlagQuadPatches) form |= HWL8_TESS_FORM_QUAD;
  if (ulGetRenderState(c, kRsAdaptiveTessellation)) form |= HWL8_TESS_FORM_ADAPTIVE;
  if (c->ulFlags & kCtxFlagTessWrites1) form |= HWL8_TESS_FORM_WRITES_R1;
  return form;
}

const Hwl8VsInput* pVsInputOf(const Hwl8VsHw* vs, ULONG usage, ULONG index) {
  // The input count can exceed the stored pairs, so the search stops at the array's size. The
  // first match wins, and null means the vertex program does not read that input.
  const ULONG n = vs->ulInputCount < HWL8_VS_INPUT_PAIRS ? vs->ulInputCount : HWL8_VS_INPUT_PAIRS;
  for (ULONG i = 0; i < n; ++i)
    if (vs->aInput[i].bUsage == usage && vs->aInput[i].bUsageIndex == index) return &vs->aInput[i];
  return nullptr;
}

}  // namespace

// The patch form counts as well as the vertex program: a program built for triangles fetches three
// control points where quads need four, and the adaptive and copy steps change its ALU code.
BOOL bHwl8TessFetchProgramCurrent(const D3dContext* context, const VsObject* vs, const Hwl8FetchProgram* record) {
  return bHwl8FetchProgramBuilt(*record) && record->pBuiltFor == vs && record->ulBuiltForm == ulTessForm(context)
             ? TRUE
             : FALSE;
}

Hwl8FetchProgram* pHwl8DrawFetchProgram(const D3dContext* context, VsDeclObject* decl) {
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  // The instanced program is tested first and so wins over tessellation when both apply.
  // bDrawCanRun asks for the same record, so the check and the choice stay in step.
  if (hw->ulInstancing == 1 && (context->ulPerDrawFlags & 8)) return &hw->Instanced;
  if (context->ulFlags & CTX_FLAG_TESSELLATION) return &hw->Tess;
  return &hw->Plain;
}

HRESULT dHwl8BuildTessFetchProgram(D3dContext* context, VsDeclObject* decl, VsObject* vsObject,
                                   Hwl8FetchProgram* record) {
  if (!bDeclUsable(decl)) return kInvalidCall;
  DeviceRecord* device = context->pDevice;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  const Hwl8VsHw* vs = pHwl8Vs(vsObject);
  const bool quad = (context->ulFlags & kCtxFlagQuadPatches) != 0;
  const ULONG points = quad ? 4 : 3;
  const ULONG n = decl->ulElementCount;
  // The 72 units of 16 bytes cover the control flow and ALU areas up to byte 1152, and each
  // control point then has room for all n fetches. A quad with 5 elements takes (20 + 72) * 16 =
  // 1472 bytes.
  const ULONG size = (points * n + 72) * 16;
  vHwl8ProgramMemRequest(nullptr, pHwl8Settings(device), &record->Mem, device, 0);
  auto* code = static_cast<ULONG*>(pHwAllocMemBlock(device, size, &record->Mem));
  if (!code) return dNoCodeBlock(record, device);
  std::memset(code, 0, size);
  record->pBuiltFor = vsObject;
  record->ulBuiltForm = ulTessForm(context);

  // 2. the register offset of the fetch destinations
  ULONG first = 0xFF;
  for (ULONG i = 0; i < vs->ulInputCount && i < HWL8_VS_INPUT_PAIRS; ++i)
    if (vs->aInput[i].bRegister < first) first = vs->aInput[i].bRegister;
  ULONG e = 0;
  record->ulAluStreams = (record->ulAluStreams & ~0xFFu) | (hw->ulAluStreams & 0xFF);
  if (first < 8) {
    record->ulAluStreams = (record->ulAluStreams & ~0xFFu) | (8 - first);
    e = first;
  }

  // 3. a copy of the declaration with the elements the program reads
  auto* copy = static_cast<VsDeclObject*>(EngAllocMem(FL_ZERO_MEMORY, HWL8_DECL_OBJECT_BYTES, MakePoolTag("DZYN")));
  const VsDeclObject* use = decl;
  if (copy) {
    std::memcpy(pHwl8Decl(copy), hw, sizeof(Hwl8DeclHw));
    for (ULONG i = 0; i < n; ++i) {
      const VsElement& el = decl->aElements[i];
      for (ULONG k = 0; k < vs->ulInputCount && k < HWL8_VS_INPUT_PAIRS; ++k) {
        if (vs->aInput[k].bUsage == el.bUsage && vs->aInput[k].bUsageIndex == el.bUsageIndex) {
          copy->aElements[copy->ulElementCount++] = el;
          break;
        }
      }
    }
    use = copy;
  }
  // Without the copy, `use` still lists elements that the fetch loop below skips, so grouping is
  // then asked for separate fetches.
  const BOOL separate = ulTailOr(device, &Hwl8Settings::ulForceVFetchFrmTCache, 1) != 0 || !copy;
  ULONG group[VS_MAX_ELEMENTS] = {};
  vHwl8GroupFetches(use, group, separate);
  record->alStepRate[0] = pD3dHwPart<const Hwl8DeclHw>(use)->alStepRate[0];
  record->alStepRate[1] = pD3dHwPart<const Hwl8DeclHw>(use)->alStepRate[1];

  // 4-5. the ALU clause
  const Hwl8VsInput* in1 = pVsInputOf(vs, 1, 0);
  const Hwl8VsInput* in2 = pVsInputOf(vs, 2, 0);
  const ULONG reg1 = in1 ? in1->bRegister : kNoRegister, reg2 = in2 ? in2->bRegister : kNoRegister;
  TessAlu alu(code + kTessAluAt / 4);
  vTessAluCode(alu, ulGetRenderState(context, kRsAdaptiveTessellation) != 0, quad,
               (context->ulFlags & kCtxFlagTessWrites1) != 0, reg1, reg2, e);
  ULONG cf = 0;
  // The count is never 0 here, since vTessAluCode begins with two literal loads, so the
  // subtraction cannot wrap.
  vCfWord(code, cf, kTessAluAt / 8, HWL8_CF_ALU | (alu.Count() - 1) << 18);

  // 6. the fetches of each control point, one clause per wide fetch
  const ULONG cache = bHwl8FetchChipBand(device) ? HWL8_FETCH_TEXTURE_CACHE : HWL8_FETCH_VERTEX_CACHE;
  const ULONG maxCf = kTessAluAt / 8 - 1;  // the return needs the last control-flow entry
  ULONG fetches = 0, clauseFirst = 0, clauseCount = 0;
  bool full = false;
  // Does nothing while no clause is open, so it can be called before the first fetch. When the
  // control-flow area is full it only sets `full`, and the program is given up at the end.
  auto vCloseClause = [&] {
    if (!clauseCount) return;
    if (cf >= maxCf) {
      full = true;
    } else {
      vCfWord(code, cf, (kTessFetchAt + 16 * clauseFirst) / 8, HWL8_CF_FETCH | (clauseCount - 1) << 10 | cache << 22);
    }
    clauseCount = 0;
  };
  for (ULONG m = 0; m < points; ++m) {
    for (ULONG i = 0; i < use->ulElementCount; ++i) {
      const VsElement& el = use->aElements[i];
      // The inputs of control point m carry the element's usage index plus 4 * m: usage index 1 at
      // point 2 is looked up as 9.
      const Hwl8VsInput* input = pVsInputOf(vs, el.bUsage, el.bUsageIndex + 4 * m);
      if (!input) continue;
      const ULONG r = input->bRegister;
      // Register 0 holds the indices that the later fetches still read, and reg1 and reg2 belong
      // to the values copied by the ALU code. A fetch into one of them would overwrite those.
      if (r == 0 || r == reg1 || r == reg2) continue;
      const ULONG w = group[i];
      const bool start = (w & HWL8_GROUP_START) != 0;
      if (start || !clauseCount) vCloseClause(), clauseFirst = fetches;
      const ULONG run = (w >> HWL8_GROUP_RUN_SHIFT) & 0x3F;
      // Unlike the plain program, the destination is a register number and not a semantic, and the
      // mask is limited to the components the vertex program reads. The source is component m of
      // register 0, the index of this control point.
      vHwl8WriteFetchInstruction(code + (kTessFetchAt + 16 * fetches) / 4, el.usStream, el.bType, input->ulMask & 0xF,
                                 el.usOffset, FALSE, (e + r) & 0x7F, run ? run - 1 : 0, start, FALSE, 0, m,
                                 bHwl8FetchChipBand(device));
      ++fetches;
      ++clauseCount;
    }
  }
  // Closes the clause the loop left open; it must come before the return entry, which ends the
  // control flow.
  vCloseClause();
  vCfWord(code, cf, 0, HWL8_CF_RETURN);
  bAllocUnlock(device, 0, &record->Mem.Alloc);
  if (copy) EngFreeMem(copy);
  if (full || alu.Overflowed()) {
    // The block was allocated in this call and no draw has used it, so it is freed with fence 0,
    // not with the current buffer's fence as in dHwl8VertexDeclDestroy.
    vHwFreeMemBlock(&record->Mem, device, 0);
    return kInvalidCall;
  }
  return S_OK;
}
