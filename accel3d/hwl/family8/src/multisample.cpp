// Family-8 multisampling: the per-pixel form's tables (quality levels, sample positions by position
// type, each four groups of 2^t positions for the pixels of a 2 x 2 quad, centroid orders), the
// sample-location writers of both forms and the multisample slots.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/surf_create.h"
#include "core/surf_internal.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl/msaa_common.h"
#include "hwl/packets.h"
#include "hwl8/blits.h"
#include "hwl8/context_state.h"
#include "hwl8/surface.h"
#include "mgpu/mgpu.h"

namespace {
// One quality level as three base-2 exponents. The first gives the stored fragments, the second
// the coverage samples and so the position type, and the third goes to the depth surface in
// vHwl8EmitMultisampleAlt. Thus {1, 3, 2} means 2 fragments, 8 coverage samples and a depth
// exponent of 2.
struct LevelModes {
  BYTE first, second, third;
};
// The row index is the quality level. Row 0 is the plain mode, with all three exponents equal to
// the log2 of the sample count, and it also serves as the fallback for a level out of range.
constexpr LevelModes k2Levels[] = {{1, 1, 1}, {1, 2, 1}, {1, 2, 2}, {1, 3, 1}, {1, 3, 2},
                                   {1, 3, 3}, {1, 4, 2}, {1, 4, 3}, {2, 2, 2}};
constexpr LevelModes k4Levels[] = {{2, 2, 2}, {2, 3, 2}, {2, 3, 3}, {2, 4, 2}, {2, 4, 3}, {3, 3, 3}};
constexpr LevelModes k8Levels[] = {{3, 3, 3}, {3, 4, 3}, {0, 0, 0}};

// In all four tables the coordinates stay within -8 to 7, because ulNibbles keeps just four bits
// of each; a value outside that range would wrap to another position.
constexpr BltPoint kType1[] = {{-4, 4}, {4, -4}, {-4, -4}, {4, 4}, {4, 4}, {-4, -4}, {4, -4}, {-4, 4}};
constexpr BltPoint kType2[] = {{-6, 6}, {6, -6}, {-2, -2}, {2, 2}, {-6, -6}, {6, 6}, {2, -2}, {-2, 2},
                               {6, 6}, {-6, -6}, {-2, 2}, {2, -2}, {6, -6}, {-6, 6}, {2, 2}, {-2, -2}};
constexpr BltPoint kType3[] = {
    {-7, -3}, {7, 3},  {1, -5},  {-5, 5}, {-3, -7}, {3, 7},  {5, -1},  {-1, 1},   // pixel 0
    {2, -7},  {-4, 7}, {4, 1},   {-6, -5}, {6, -3}, {-8, 3}, {0, 5},   {-2, -1},  // pixel 1
    {-3, 6},  {3, -8}, {-5, -2}, {5, 4},  {-7, 2},  {7, -4}, {-1, -6}, {1, 0},    // pixel 2
    {6, 2},   {-8, -4}, {-2, 4}, {4, -6}, {2, 6},   {-4, -8}, {-6, 0}, {0, -2}};  // pixel 3
constexpr BltPoint kType4[] = {
    {-7, -3}, {7, 3},  {1, -5},  {-5, 5},  {-3, -7}, {3, 7},  {5, -1},  {-1, 1},
    {-8, -6}, {4, 2},  {2, -8},  {-2, 6},  {-4, -2}, {0, 4},  {6, -4},  {-6, 0},   // pixel 0
    {2, -7},  {-4, 7}, {4, 1},   {-6, -5}, {6, -3},  {-8, 3}, {0, 5},   {-2, -1},
    {5, -8},  {-3, 4}, {7, 2},   {-7, -2}, {1, -4},  {-5, 0}, {3, 6},   {-1, -6},  // pixel 1
    {-3, 6},  {3, -8}, {-5, -2}, {5, 4},   {-7, 2},  {7, -4}, {-1, -6}, {1, 0},
    {-6, 7},  {2, -5}, {-8, -3}, {6, 1},   {-2, 3},  {4, -1}, {-4, -7}, {0, 5},    // pixel 2
    {6, 2},   {-8, -4}, {-2, 4}, {4, -6},  {2, 6},   {-4, -8}, {-6, 0}, {0, -2},
    {7, 5},   {-5, -3}, {-3, 7}, {1, -7},  {3, 1},   {-1, -5}, {-7, 3}, {5, -1}};  // pixel 3
// Four pixels of 2^3 and of 2^4 points. vHwl8EmitPixelSampleLocations indexes by pixel * 2^type,
// so a missing row would make it read past the table.
static_assert(sizeof(kType3) / sizeof(BltPoint) == 32 && sizeof(kType4) / sizeof(BltPoint) == 64);
}  // namespace

// Turns a sample count and quality level into the three exponents. Count 2 with level 4 gives 1,
// 3, 2. A count other than 2, 4 or 8 gives three zeros, and a level past the end of its table is
// treated as level 0. The three results are written in every case, so none of the pointers may be
// null.
void vHwl8MsaaModeFromLevel(ULONG level, ULONG sampleCount, ULONG* first, ULONG* second, ULONG* third) {
  const LevelModes* table = nullptr;
  ULONG n = 0;
  switch (sampleCount) {
    case 2: table = k2Levels, n = 9; break;
    case 4: table = k4Levels, n = 6; break;
    case 8: table = k8Levels, n = 3; break;
    default: break;
  }
  const LevelModes m = table ? table[level < n ? level : 0] : LevelModes{0, 0, 0};
  *first = m.first, *second = m.second, *third = m.third;
}

// The table returned holds 4 * 2^type points, grouped by pixel. Types outside 1 to 4 give null,
// which callers must test before indexing.
const BltPoint* pHwl8PixelSamplePositions(ULONG type) {
  switch (type) {
    case 1: return kType1;
    case 2: return kType2;
    case 3: return kType3;
    case 4: return kType4;
    default: return nullptr;
  }
}

// ---- the sample-location writers ----

namespace {
constexpr ULONG kCrossGpuSuperSample = 0x10;  // D3dContext::ulMsaaFlags
// These serve both as indexes into aulCtxReg and as register offsets. The per-pixel form fills 16
// words from 766 to 781 and the other form 8 words from 775 to 782, so the two share images 775 to
// 781 and each writer overwrites the other's values there.
constexpr ULONG REG_SAMPLE_LOCATIONS = 775, REG_PIXEL_SAMPLE_LOCATIONS = 766, REG_CENTROID_PRIORITY = 757;

// Each order is a permutation of the sample indexes 0 to 2^type - 1. vHwl8EmitCentroidPriority
// reads it modulo that length, so the array length must match its type.
constexpr BYTE kCentroid1[] = {0, 1};
constexpr BYTE kCentroid2[] = {2, 3, 0, 1};
constexpr BYTE kCentroid3[] = {7, 2, 6, 0, 4, 3, 1, 5};
constexpr BYTE kCentroid4[] = {7, 13, 12, 6, 2, 15, 9, 11, 0, 4, 10, 14, 3, 1, 5, 8};

const BYTE* pCentroidOrder(ULONG type) {
  switch (type) {
    case 1: return kCentroid1;
    case 2: return kCentroid2;
    case 3: return kCentroid3;
    case 4: return kCentroid4;
    default: return nullptr;
  }
}

// The casts keep the two's complement low bits, x in the low nibble and y in the high one: (-7,
// -3) becomes 9 and 0xD, so the byte is 0xD9.
ULONG ulNibbles(const BltPoint& p) { return (static_cast<ULONG>(p.x) & 0xF) | (static_cast<ULONG>(p.y) & 0xF) << 4; }

bool bCrossGpuSuperSample(const D3dContext* c) { return (c->ulMsaaFlags & kCrossGpuSuperSample) != 0; }

// With relocations on, a buffer close to its relocation limit is begun afresh before a pair of passes
// so that both land in one buffer.
void vRoomForPasses(CmdBuf* cb) {
  if (cb->ulRelocMode == 1 && cb->ulRelocCount > 8192) {
    vCmdBufSubmit(cb);
    vCmdBufBegin(cb, TRUE);
  }
  // Reserved after the possible new start, so that the room is in the buffer the passes will
  // really be written to.
  vCmdBufReserve(cb, 24, 0, TRUE);
}
}  // namespace

// Fills eight words of four position bytes, repeating the set until all 32 bytes are used. With 2
// samples each word holds points 0, 1, 0, 1; with 8, words 0 and 1 hold points 0 to 3 and 4 to 7
// and the later words repeat them. A null set gives zeros. With a set present, sampleCount must
// not be 0, as it is the divisor.
void vHwl8BuildSampleLocationWords(ULONG sampleCount, const BltPoint* set, ULONG* words) {
  for (ULONG r = 0; r < 8; ++r) {
    words[r] = 0;
    if (!set) continue;
    for (ULONG k = 0; k < 4; ++k) words[r] |= ulNibbles(set[(4 * r + k) % sampleCount]) << (8 * k);
  }
}

// Normally writes one set of positions for all GPUs. With cross-GPU supersampling it writes two
// sets, each behind a predicate that selects the GPU of that pass, so the GPUs sample at different
// points. Both passes build into the same register image, which therefore ends up holding the
// positions of the second pass.
void vHwl8EmitSampleLocations(D3dContext* context, HwlContextState* state, ULONG sampleCount) {
  CmdBuf* cb = context->pCmdBuf;
  const bool twoPass = bCrossGpuSuperSample(context);
  if (twoPass) vRoomForPasses(cb);
  ULONG* words = &state->aulCtxReg[REG_SAMPLE_LOCATIONS];
  for (ULONG pass = 0; pass < (twoPass ? 2u : 1u); ++pass) {
    vHwl8BuildSampleLocationWords(sampleCount, pHwl8SamplePositions(twoPass, sampleCount, pass), words);
    if (twoPass) {
      // The GPU mask occupies the top byte. The 10 covers the register packet that follows, made
      // of a header, an offset and eight values, so it must change along with the register count
      // passed below.
      const ULONG pred = ulMgpuGpuSelect(pass) << 24 | 10;
      bCmdBufWritePacket(cb, Type3Header(PKT3_PRED_EXEC, 1), &pred, 1, 0, TRUE);
    }
    bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, REG_SAMPLE_LOCATIONS, words, 8, TRUE);
  }
}

// Gives each pixel of the quad four words of four position bytes, cycling through its own 2^type
// points. For type 3, word 2 of pixel 1 takes (8 + k) % 8 and so entries 8 to 11 of the table; for
// type 4 the same word takes entries 24 to 27. An unknown type writes zeros, and so does cross-GPU
// supersampling.
void vHwl8EmitPixelSampleLocations(D3dContext* context, HwlContextState* state, ULONG type) {
  ULONG* words = &state->aulCtxReg[REG_PIXEL_SAMPLE_LOCATIONS];
  const BltPoint* table = pHwl8PixelSamplePositions(type);
  const bool super = bCrossGpuSuperSample(context);
  // Types above 4 are given a group of one, which keeps the shift and the modulo defined; their
  // table is null, so nothing is indexed.
  const ULONG m = 1u << (type <= 4 ? type : 0);
  for (ULONG pixel = 0; pixel < 4; ++pixel) {
    for (ULONG w = 0; w < 4; ++w) {
      ULONG word = 0;
      for (ULONG k = 0; table && !super && k < 4; ++k) word |= ulNibbles(table[pixel * m + (4 * w + k) % m]) << (8 * k);
      words[4 * pixel + w] = word;
    }
  }
  for (ULONG i = 0; i < (super ? 2u : 1u); ++i)
    bHwlEmitRegs(context->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_PIXEL_SAMPLE_LOCATIONS, words, 16, TRUE);
}

// Packs sixteen 4-bit sample indexes into two words, repeating the shorter orders. Type 2 has the
// order 2, 3, 0, 1, so both words become 0x10321032. An unknown type or cross-GPU supersampling
// leaves both words zero.
void vHwl8EmitCentroidPriority(D3dContext* context, HwlContextState* state, ULONG type) {
  ULONG* words = &state->aulCtxReg[REG_CENTROID_PRIORITY];
  const BYTE* order = pCentroidOrder(type);
  const bool super = bCrossGpuSuperSample(context);
  words[0] = words[1] = 0;
  if (order && !super) {
    const ULONG m = 1u << type;
    for (ULONG k = 0; k < 8; ++k) {
      words[0] |= static_cast<ULONG>(order[k % m]) << (4 * k);
      words[1] |= static_cast<ULONG>(order[(8 + k) % m]) << (4 * k);
    }
  }
  for (ULONG i = 0; i < (super ? 2u : 1u); ++i)
    bHwlEmitRegs(context->pCmdBuf, PKT3_SET_CONTEXT_REG, REG_CENTROID_PRIORITY, words, 2, TRUE);
}

// The per-pixel form's FMASK counts: the fragments the surface stores (the first number) and the
// coverage samples of its position type (the second).
void vHwl8MsaaExponents(DeviceRecord*, SurfRecord* s, ULONG* sampleExp, ULONG* fragmentExp) {
  ULONG first = 0, second = 0, third = 0;
  // The results are exponents, not counts: 2 samples at level 4 give a sample exponent of 3 and a
  // fragment exponent of 1.
  vHwl8MsaaModeFromLevel(s->ulSampleQuality, s->ulSampleCount, &first, &second, &third);
  *sampleExp = second;
  *fragmentExp = first;
}

// ---- slots 49 to 52 ----

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
constexpr ULONG RS_MULTISAMPLEMASK = 162;
constexpr HRESULT kUnsupported = MakeDdHresult(0x86A);
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr ULONG kSplitSuperSample = 4;              // the device's hardware split-mode word
constexpr ULONG kFlags2SplitSpecial = 1u << 1;      // second flags word
constexpr ULONG kFlags2SuperSample = 1u << 4;
constexpr ULONG kFlags2SuperSampleResolved = 1u << 5;
constexpr ULONG kDescCrossGpu = 0x80;               // BltSurfaceDesc::Flags
constexpr ULONG kBltUnsupported = 4;

bool bSupportedCount(ULONG n) { return n == 2 || n == 4 || n == 8; }
bool bDepth(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_ZBUFFER) != 0; }
BltLibHandle hBlt(DeviceRecord* d) {
  const Hwl8Private* p = pHwl8Private(d);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
// Both resolve paths reach the library through the replaceable pointer g_pfnHwl8BltResolve.
// Without a blit context the pointer is not called and the status is 1.
ULONG ulResolve(DeviceRecord* d, const BltResolveRequest* r) {
  BltLibHandle h = hBlt(d);
  return h ? g_pfnHwl8BltResolve(h, r) : 1;
}
ULONG ulLibraryResolve(void* h, const BltResolveRequest* r) { return dBltLibResolve(static_cast<BltLibHandle>(h), r); }

// Prepares the surface that combines the frames of the GPUs. It is made once and kept in the
// context state for later 32-bit targets. On success the context flag switches the sample-location
// writers to their supersampling form, and the surface flags make dResolveColour mark its source
// as cross-GPU.
void vSuperSampleSetup(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  HwlContextState* st = pHwl8State(c);
  if (!st) return;
  DeviceRecord* d = c->pDevice;
  if (single->ulBpp == 32) {
    if (!st->pSuperSampleSurf) st->pSuperSampleSurf = pHwlMakeSuperSampleSurface(d, single, d->ullHeapBase[1] != 0);
  } else if (st->pSuperSampleSurf) {
    vSurfDestroyInternal(st->pSuperSampleSurf, d);
    // Cleared so that the test below takes the fallback and a later 32-bit target makes a new
    // surface instead of using the destroyed one.
    st->pSuperSampleSurf = nullptr;
  }
  if (st->pSuperSampleSurf) {
    c->ulMsaaFlags |= kCrossGpuSuperSample;
    single->ulSurfFlags2 |= kFlags2SuperSample;
    ms->ulSurfFlags2 |= kFlags2SuperSample;
  } else {
    // Without the combining surface the frame is drawn by one GPU rather than not at all.
    vMgpuReset(d);
  }
}

HRESULT dResolveDepth(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  DeviceRecord* d = c->pDevice;
  // The depth resolve reads plain samples, so the metadata is expanded first and a failure ends
  // the resolve before any request is built.
  const HRESULT hr = dHwl8ExpandMetadata(d, ms);
  if (hr != S_OK) return hr;
  BltResolveRequest r{};
  vHwl8FillBltSurfaceDesc(&r.Src, d, ms, 0, 0);
  vHwl8FillBltSurfaceDesc(&r.Dst, d, single, 0, 0);
  r.Dst.Flags &= ~7u;
  r.SampleCount = 1;
  r.Mode = 2;
  r.SubMode = 0;
  return dHwStatusToHresult(ulResolve(d, &r));
}

HRESULT dResolveColour(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  DeviceRecord* d = c->pDevice;
  BltResolveRequest r{};
  vHwl8FillBltSurfaceDesc(&r.Src, d, ms, 0, 0);
  vHwl8FillBltSurfaceDesc(&r.Dst, d, single, 0, 0);
  const ULONG n = ms->ulSampleCount;
  r.SampleCount = n;
  // For 4 samples the mask is 0xF. The test for 32 avoids an undefined shift.
  const ULONG lowMask = n >= 32 ? ~0u : (1u << n) - 1;
  // The sRGB flag is set only when the sample mask lets every sample of the surface through; a
  // partial mask resolves without it.
  if ((ulGetRenderState(c, RS_MULTISAMPLEMASK) & lowMask) == lowMask && bHwl8SurfaceSrgb(single)) r.Flags |= 1;
  bool expand = true;
  switch (c->ulResolveMode) {
    case 1: r.SampleCount = 1, r.SubMode = 0, r.Mode = 2; break;
    case 3: r.SubMode = 0, r.Mode = 2; break;
    case 4: r.SubMode = 1, r.Mode = 2; break;
    case 5: r.SubMode = 2, r.Mode = 2; break;
    case 6:
      r.Mode = n == 2 ? 1 : 2, r.SubMode = n == 2 ? 0 : 3;
      expand = false;
      break;
    // Covers mode 0 among others. Nothing is expanded in advance here, since in mode 0 the retry
    // below can still do so if the library refuses the surface.
    default: r.Mode = 1, expand = false; break;
  }
  if (ms->ulSurfFlags2 & kFlags2SuperSample) {
    single->ulSurfFlags2 = (single->ulSurfFlags2 & ~kFlags2SuperSampleResolved) | kFlags2SuperSample;
    r.Src.Flags |= kDescCrossGpu;
  }
  if (expand) {
    const HRESULT hr = dHwl8ExpandMetadata(d, ms);
    if (hr != S_OK) return hr;
  }
  // The library's own choice may refuse compressed contents: expanded, they resolve as a plain copy.
  struct Retry {
    // Carries the context and surface through the PVOID argument of the callbacks. It lives on
    // this stack frame, so the callbacks must not keep the pointer after the call returns.
    D3dContext* c;
    SurfRecord* ms;
  } ctx{c, ms};
  const HwlResolveRetry retry{
      [](const BltResolveRequest* q, PVOID p) -> ULONG { return ulResolve(static_cast<Retry*>(p)->c->pDevice, q); },
      [](const BltResolveRequest*, ULONG status, PVOID p) -> BOOL {
        // A mode the application chose explicitly is not retried, nor is any status other than the
        // unsupported one.
        return static_cast<Retry*>(p)->c->ulResolveMode == 0 && status == kBltUnsupported;
      },
      [](PVOID p) -> BOOL {
        auto* r = static_cast<Retry*>(p);
        return dHwl8ExpandMetadata(r->c->pDevice, r->ms) == S_OK;
      },
      &ctx};
  return dHwStatusToHresult(ulHwlResolveWithRetry(&r, 0, retry));
}
}  // namespace

// Called by ulResolve with no null test, so a replacement must always be a valid function.
Hwl8ResolveEntry g_pfnHwl8BltResolve = &ulLibraryResolve;

extern "C" {

HRESULT APIENTRY dHwl8MsaaSurfaceCreate(D3dContext* c, SurfRecord* single, SurfRecord* ms, PVOID placementList,
                                        ULONG* out) {
  if (!c || !ms || !bSupportedCount(ms->ulSampleCount)) return E_NOTIMPL;
  DeviceRecord* d = c->pDevice;
  SurfCreateRequest desc{};
  // Tiled layouts are requested only as far as the device's permission mask allows.
  desc.ulTilingFlags = (HWL8_TILE_1D | HWL8_TILE_2D) & ulTilingPermissionMask(d);
  const HRESULT hr = dHwl8SurfaceCreate(d, ms, placementList, &desc);
  if (hr == S_OK && single) {
    if (d->Mgpu.ulHwSplitMode == kSplitSuperSample && !bDepth(single)) vSuperSampleSetup(c, single, ms);
    // The special split flag survives on the multisampled surface only if the single-sample one
    // has it too; it is never added here.
    if (!(single->ulSurfFlags2 & kFlags2SplitSpecial)) ms->ulSurfFlags2 &= ~kFlags2SplitSpecial;
  }
  if (out) {
    // The request is read as a plain array of ULONGs, so these indexes depend on the layout of
    // SurfCreateRequest. Moving a field there changes the output without a compile error. The
    // caller must provide room for 11 words, and they are written even when creation failed.
    const ULONG* w = reinterpret_cast<const ULONG*>(&desc);
    const ULONG words[11] = {ms->ulWidth, ms->ulHeight, w[3], w[4], w[2], w[10], w[11], w[5], w[6], w[7], w[8]};
    std::memcpy(out, words, sizeof(words));
  }
  return hr;
}

HRESULT APIENTRY dHwl8MsaaResolve(D3dContext* c, SurfRecord* single, SurfRecord* ms) {
  if (!c || !single || !ms) return D3DERR_INVALIDCALL;
  const HRESULT hr = bDepth(single) ? dResolveDepth(c, single, ms) : dResolveColour(c, single, ms);
  // Requested whether or not the resolve succeeded, since work may already have been done before
  // an error came back.
  vHwl8SetFullEmit(c);
  return hr;
}

HRESULT APIENTRY dHwl8TargetCopy(D3dContext* c, SurfRecord* dst, SurfRecord* src) {
  if (!c || !dst || !src) return D3DERR_INVALIDCALL;
  // Only the source is tested for depth, and before a request buffer is taken, so there is nothing
  // to release.
  if (bDepth(src)) return kUnsupported;
  DeviceRecord* d = c->pDevice;
  HwlRequestBuffer buf;
  if (!bHwlTakeRequest(d, sizeof(BltCopyRequest), &buf)) return kInternalError;
  auto* q = static_cast<BltCopyRequest*>(buf.pv);
  std::memset(q, 0, sizeof(*q));
  q->Desc.RectCount = 1;
  // The rectangles live in the same request buffer as the descriptor, so the buffer must not be
  // released until the copy has returned.
  q->Desc.SrcRects = &q->SrcRect;
  q->Desc.DstRects = &q->DstRect;
  q->Desc.WriteMask = 15;
  q->SrcRect = {0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
  q->DstRect = {0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
  vHwl8FillBltSurfaceDesc(&q->Desc.Src, d, src, 0, 0);
  vHwl8FillBltSurfaceDesc(&q->Desc.Dst, d, dst, 0, 0);
  BltLibHandle h = hBlt(d);
  const ULONG status = h ? dBltLibCopy(h, &q->Desc) : 1;
  vHwl8SetFullEmit(c);
  // Every path after bHwlTakeRequest succeeds must come through here, which is why a missing blit
  // context becomes a status and not an early return.
  vHwlReleaseRequest(d, &buf);
  return dHwStatusToHresult(status);
}

// Each level list holds one entry beyond the levels offered.
HRESULT APIENTRY dHwl8QueryMsaaLevels(DeviceRecord*, ULONG* request) {
  if (!request) return D3DERR_INVALIDCALL;
  switch (request[2]) {
    // k2Levels has nine rows, of which levels 0 to 7 are offered. Changing the length of a level
    // table means changing the number here as well.
    case 2: request[3] = 8; return S_OK;
    case 4: request[3] = 5; return S_OK;
    case 8: request[3] = 2; return S_OK;
    // The count is written even though the call fails, so a caller that ignores the result still
    // reads one level.
    default: request[3] = 1; return E_NOTIMPL;
  }
}

}  // extern "C"
