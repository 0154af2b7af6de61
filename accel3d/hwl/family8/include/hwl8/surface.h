// Family-8 surfaces: the layer's words in the surface record, the hardware sub-record, the
// creation descriptor's meaning for this family, the layout steps of slot 11 and the surface slots.
#pragma once
#include <cstddef>

#include "addrlib/surfaddr.h"
#include "core/surf_create.h"
#include "core/surf_record.h"
#include "hwl/helpers.h"
#include "hwl8/hwl8.h"

// Caps and pixel-format bits the platform headers do not carry.
constexpr ULONG HWL8_CAPS2_CUBEMAP_POSITIVEX = 0x400;
constexpr ULONG HWL8_CAPS2_CUBEMAP_NEGATIVEZ = 0x8000;
constexpr ULONG HWL8_CAPS3_DMAP = 0x1000;
constexpr ULONG HWL8_DDPF_STENCILBUFFER = 0x4000;

// The creation descriptor's request flags as family 8 reads them (word 1).
constexpr ULONG HWL8_DESC_DISPLAY = 0x2;
constexpr ULONG HWL8_DESC_FIXED_TILE = 0x4;
constexpr ULONG HWL8_DESC_INTERNAL = 0x10;
constexpr ULONG HWL8_DESC_PACKED_TILE = 0x20;
constexpr ULONG HWL8_DESC_FIXED_SWIZZLE = 0x40;
constexpr ULONG HWL8_DESC_WHOLE_LAYOUT = 0x80;
// Word 9 is the fixed swizzle word (the first of the layer's own words).
inline ULONG& ulHwl8DescSwizzle(SurfCreateRequest* desc) { return desc->aulLayer[4]; }

// Tiling permissions of word 17, and the family's tiling capabilities (1D, thick 1D, 2D, thick 2D).
constexpr ULONG HWL8_TILE_1D = 0x1;
constexpr ULONG HWL8_TILE_1D_THICK = 0x2;
constexpr ULONG HWL8_TILE_2D = 0x4;
constexpr ULONG HWL8_TILE_2D_THICK = 0x20;
constexpr ULONG HWL8_TILING_CAPS = HWL8_TILE_1D | HWL8_TILE_1D_THICK | HWL8_TILE_2D | HWL8_TILE_2D_THICK;
constexpr ULONG HWL8_SYNC_BLOCK_ALIGN = 16;

// First-flags bits of family 8 (the tile code sits in the format-index field, bits 16-20).
constexpr ULONG HWL8_SURF_CPU_DIRECT = 0x10;
constexpr ULONG HWL8_SURF_METADATA = 1u << 21;
constexpr ULONG HWL8_SURF_FMASK = 1u << 22;
// Format marks.
constexpr ULONG HWL8_MARK_8888 = 0x1;
constexpr ULONG HWL8_MARK_LINEAR_COPY = 0x2;
constexpr ULONG HWL8_MARK_STENCIL_SPLIT = 1u << 14;  // the stencil plane has its own tile split

// The family's words in the surface record, after the common fields.
struct Hwl8SurfWords {
  ULONG ulRemappedFormat;
  ULONG ulHwFormat;
  ULONG ulFormatMarks;
  ULONG ulRenderFormat;
  ULONG ulTexFormat;
  ULONG ulColorPitch;
  ULONG ulColorSlice;
  ULONG ulColorView;
  ULONG ulColorInfo;
  ULONG ulColorAttrib;
  ULONG ulDepthView;
  ULONG ulDepthInfo;
  ULONG ulStencilInfo;
  ULONG ulDepthSize;
  ULONG ulDepthSlice;
  ULONG ulTexComponent;
  ULONG ulColorInfo2;
  ULONG ulLayoutFormat;
  ULONG ulStencilOffset;
  ULONG ulStencilSwizzle;
  SurfAddrTileInfo TileInfo;
  ULONG ulAddrMode;
  ULONG ulLibPitch;
  ULONG ulLibDepth;
  ULONG ulLayoutSize;
  ULONG ulPitchAlign;
  ULONG ulBaseAlign;
  // metadata words
  ULONG ulCmaskSlice;
  ULONG ulFmaskSlice;
  ULONG ulHtileSurface;
  ULONG aulHtileCleared[2];
  BYTE abPreloadWindow[4];  // start x, start y, end x, end y, in 32-pixel units
  ULONG ulDepthExtra;
  // Written by a fast clear: a colour target's four clear words; a depth surface's last stencil
  // clear value, then its last depth clear value (float bits).
  ULONG aulLastClear[4];
  // Depth surfaces: the first hierarchical-stencil compare word (a clear writes it); the second is
  // in the hardware sub-record. Their stencil reference is the last stencil clear value.
  ULONG ulHiStencilCompare;
  // Render-target marks: bound in the current buffer, the chain's last bound member (on the chain
  // head) and the address word (low | swizzle << 8) and high word it was bound at.
  ULONG ulMarkState;
  SurfRecord* pPendingMember;
  ULONG ulRecordedAddr;
  ULONG ulRecordedHigh;
  // Register images of a bound target: a colour target's 15 (registers 792 + 15 i on), or a depth
  // surface's eight (16-23), four metadata words (687-690), register 2 and the alternate words.
  ULONG aulTargetImage[15];
  ULONG aulDepthMetaImage[4];
  ULONG ulDepthReg2;
  ULONG ulAltWord;  // colour: the second target-info word; depth: register 0xA00F on the variant chips
};
// Alternate frames: a bit per GPU whose copy still needs the metadata expand (multi-GPU word byte 1).
inline ULONG ulHwl8GpuExpand(const SurfRecord* s) { return ulHwlGpuExpand(s); }
inline void vHwl8ClearGpuExpand(SurfRecord* s, ULONG gpus) { s->ulMgpuValid &= ~((gpus & 0xFF) << 8); }
constexpr ULONG HWL8_SURF_WORDS_OFFSET = sizeof(SurfRecord);
static_assert(HWL8_SURF_WORDS_OFFSET + sizeof(Hwl8SurfWords) <= HWL8_SURFACE_BYTES);
inline Hwl8SurfWords* pHwl8Words(SurfRecord* s) {
  return reinterpret_cast<Hwl8SurfWords*>(reinterpret_cast<BYTE*>(s) + HWL8_SURF_WORDS_OFFSET);
}
inline const Hwl8SurfWords* pHwl8Words(const SurfRecord* s) {
  return reinterpret_cast<const Hwl8SurfWords*>(reinterpret_cast<const BYTE*>(s) + HWL8_SURF_WORDS_OFFSET);
}

// The hardware sub-record (slot 5's 224 bytes). A depth buffer keeps its HTILE record at +8; a
// render target keeps the CMASK slice value there and its CMASK record at +16, so that every
// record's 64-bit address stays 8-aligned.
struct SurfHwRecord {
  ULONG ulMetaSize;
  ULONG ulMetaAlign;
  union {
    AllocRecord Htile;
    struct {
      ULONG ulCmaskSliceValue;
      ULONG ulSpare;
      AllocRecord Cmask;
    } Color;
  } Meta;
  ULONG ulFmaskSize;
  ULONG ulFmaskAlign;
  ULONG ulFmaskPitch;
  ULONG ulFmaskHeight;
  SurfAddrTileInfo FmaskTileInfo;
  ULONG ulFmaskTileWord;
  ULONG ulHiStencilCompare2;  // depth surfaces (no FMASK): the second hierarchical-stencil compare word
  AllocRecord Fmask;
};
static_assert(sizeof(SurfHwRecord) == HWL8_SURFACE_HW_BYTES);
static_assert(offsetof(SurfHwRecord, Meta.Htile.ullGpuAddr) % 8 == 0);
static_assert(offsetof(SurfHwRecord, Meta.Color.Cmask.ullGpuAddr) % 8 == 0);
static_assert(offsetof(SurfHwRecord, Fmask.ullGpuAddr) % 8 == 0);
inline SurfHwRecord* pHwl8Hw(SurfRecord* s) { return static_cast<SurfHwRecord*>(s->pHw); }
// The metadata record of a surface: CMASK for render targets, HTILE otherwise.
AllocRecord* pHwl8MetaAlloc(SurfRecord* s);

// ---- constant tables ----
extern const BYTE TileCodeToAddrMode[32];
extern const BYTE AddrModeToTileCode[16];
extern const BYTE Hwl8ArrayModeTable[19][2];
extern const BYTE BankSwizzleTable[4][16];

inline ULONG ulHwl8TileCode(const SurfRecord* s) { return ulSurfFormatIndex(s); }
inline bool bHwl8Msaa(const SurfRecord* s) { return s->ulSampleCount > 1; }
SurfRecord* pHwl8ChainTop(SurfRecord* s);

// ---- enable-time steps ----
HRESULT dHwl8CreateAddrLib(DeviceRecord* device);
HRESULT dHwl8ReadTilingConfig(DeviceRecord* device, ULONG* tilingWords);
void vHwl8InitSyncBlock(DeviceRecord* device);
void vHwl8FreeSyncBlock(DeviceRecord* device);

// ---- slot 11's steps ----
void vHwl8RemapFormat(ULONG* format, SurfRecord* surf, DeviceRecord* device);
void vHwl8RemapHalfFloatTarget(DeviceRecord* device, SurfRecord* surf, ULONG* format);
void vHwl8TranslateFormat(SurfRecord* surf, DeviceRecord* device);
ULONG ulHwl8ChooseTileCode(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* surf, ULONG firstKind);
void vHwl8TargetTileCodes(SurfCreateRequest* desc, DeviceRecord* device, ULONG* c1, ULONG* c2, SurfRecord* surf);
ULONG ulHwl8FixedTileCode(ULONG code, DeviceRecord* device);
BOOL bHwl8Tile2dFits(ULONG addrMode, SurfRecord* surf, DeviceRecord* device);
HRESULT dHwl8ComputeLayout(SurfCreateRequest* desc, DeviceRecord* device, SurfRecord* surf);
HRESULT dHwl8PackTileParams(const SurfAddrTileInfo* tileInfo, ULONG* tileWord, DeviceRecord* device);
HRESULT dHwl8ChooseSwizzle(SurfRecord* surf, DeviceRecord* device, SurfCreateRequest* desc, ULONG* swizzle);
HRESULT dHwl8FinishColorTarget(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl8FinishFourccSurface(DeviceRecord* device, SurfRecord* surf, PlacementList* list,
                                 SurfCreateRequest* desc);
HRESULT dHwl8FinishDepthTarget(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl8FinishTexture(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl8FinishStencil(SurfRecord* surf, DeviceRecord* device, SurfCreateRequest* desc);
BOOL bHwl8NonDisplayOrder(SurfRecord* surf, DeviceRecord* device, BOOL linearResult);
void vHwl8RequestFullEmit(DeviceRecord* device);
// The surface laid out with tile mode 1 (mip rounding from the top applies); the previous mode.
ULONG ulHwl8SetLinearMode(SurfRecord* surf, DeviceRecord* device);
// Width and height handed to the library, with the mip rounding from the top when it applies.
void vHwl8LayoutSize(SurfRecord* surf, DeviceRecord* device, ULONG* width, ULONG* height);

// ---- metadata and CPU access ----
HRESULT dHwl8AllocColorMetadata(SurfRecord* surf, DeviceRecord* device);
HRESULT dHwl8AllocDepthMetadata(SurfRecord* surf, DeviceRecord* device);
HRESULT dHwl8AllocFmask(SurfRecord* surf, DeviceRecord* device, ULONG fmaskSize);
HRESULT dHwl8ComputeColorMetadataLayout(SurfRecord* surf, DeviceRecord* device);
HRESULT dHwl8ComputeHtileLayout(DeviceRecord* device, SurfRecord* surf);
void vHwl8SetHtileWords(DeviceRecord* device, SurfRecord* surf);
HRESULT dHwl8AllocMetadataBuffer(SurfRecord* surf, DeviceRecord* device, ULONG alignment, ULONG size,
                                 AllocRecord* out);
HRESULT dHwl8FillMetadata(DeviceRecord* device, AllocRecord* alloc, ULONG value);
HRESULT dHwl8LinearizeForCpu(DeviceRecord* device, SurfRecord* surf);
HRESULT dHwl8RetileAfterCpu(DeviceRecord* device, SurfRecord* surf);
// The host read-path flush before the CPU reads what the GPU wrote (register 3020 = 1).
void vHwl8FlushHostReads(DeviceRecord* device);
HRESULT dHwl8CopySurfaceWhole(DeviceRecord* device, SurfRecord* dst, SurfRecord* src, ULONG submit);

extern "C" {
HRESULT APIENTRY dHwl8SurfaceCreate(DeviceRecord* device, SurfRecord* surf, PVOID placementList, PVOID desc);
HRESULT APIENTRY dHwl8SurfaceFinish(DeviceRecord* device, SurfRecord* surf, LONG request);
HRESULT APIENTRY dHwl8SurfaceDestroy(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl8SurfaceBeginCpuAccess(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl8SurfaceEndCpuAccess(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl8SurfaceAllocMetadata(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl8SurfaceFreeMetadata(DeviceRecord* device, SurfRecord* surf);
}

// ---- the blit descriptor (blt_surface_desc.cpp) ----
struct BltSurfaceDesc;
struct BltPoint;
struct D3dContext;
struct HwlContextState;
// The device core's words, then the family's; the 64-bit offset selects the slice of a volume.
void vHwl8FillBltSurfaceDesc(BltSurfaceDesc* desc, DeviceRecord* device, SurfRecord* surf, ULONG offsetLow,
                             ULONG offsetHigh);
void vHwl8FillTileFields(SurfRecord* surf, BltSurfaceDesc* desc);
void vHwl8FillStencilPlane(SurfRecord* surf, BltSurfaceDesc* desc, DeviceRecord* device);
// For paths whose addresses the kernel relocates: allocation offsets in place of GPU addresses.
void vHwl8UseAllocOffsets(BltSurfaceDesc* desc, SurfRecord* surf, DeviceRecord* device);
BOOL bHwl8DepthOrNonDisplay(SurfRecord* surf, DeviceRecord* device);
BOOL bHwl8TcWorkaroundApplies(DeviceRecord* device, SurfRecord* surf);
void vHwl8ScaleBlockRect(SurfRecord* surf, ULONG shift, RECTL* rect);
// One extent in 4x4 blocks: (extent + shift) / 4, at least one block while the sum is below 8.
LONG lHwl8BlockCount(LONG extent, ULONG shift);

// ---- Clear and the metadata expand (clear.cpp) ----
HRESULT dHwl8ExpandMetadata(DeviceRecord* device, SurfRecord* surf);
// A blit-library status (2 when no request buffer).
ULONG dHwl8ClearDepthStencil(const RECTL* rect, DeviceRecord* device, SurfRecord* surf, ULONG flags, FLOAT depth,
                              ULONG stencil);

// ---- surface notify and synchronisation (surface_notify.cpp) ----
extern "C" HRESULT APIENTRY dHwl8SurfaceNotify(DeviceRecord* device, SurfRecord* surf, ULONG flags);
void vHwl8MarkColorTargets(D3dContext* context);
void vHwl8MarkDepthTarget(D3dContext* context);
void vHwl8SurfaceChainSync(DeviceRecord* device, SurfRecord* surf);
void vHwl8SurfaceMarkAction(ULONG mode, SurfRecord* surf, DeviceRecord* device);
void vHwl8SyncSurface(SurfRecord* surf, DeviceRecord* device, ULONG action);
void vHwl8RecordTargetUse(SurfRecord* surf, DeviceRecord* device, ULONG addressWord, ULONG addressHigh);
void vHwlSurfaceResetGpuMarks(DeviceRecord* device, SurfRecord* surf);
// The wait on each active head's pending flip (the flip unit's).
void pHwl8EmitPendingFlipWait(DeviceRecord* device);

// ---- sample tables (multisample.cpp, sample_positions.cpp) ----
// The quality-level table: base-2 logarithms of the exposed, position-type and depth counts.
void vHwl8MsaaModeFromLevel(ULONG level, ULONG sampleCount, ULONG* first, ULONG* second, ULONG* third);
// The per-sample form's eight register words of register 775 from a set of positions (zeros for null).
void vHwl8BuildSampleLocationWords(ULONG sampleCount, const BltPoint* set, ULONG* words);
// The sample-location writers: per-sample form (register 775), per-pixel form (766) and its centroid
// order (757); with the context's cross-GPU super-sampling bit one set per GPU.
void vHwl8EmitSampleLocations(D3dContext* context, HwlContextState* state, ULONG sampleCount);
void vHwl8EmitPixelSampleLocations(D3dContext* context, HwlContextState* state, ULONG type);
void vHwl8EmitCentroidPriority(D3dContext* context, HwlContextState* state, ULONG type);
extern "C" {
HRESULT APIENTRY dHwl8MsaaSurfaceCreate(D3dContext* context, SurfRecord* single, SurfRecord* ms, PVOID placementList,
                                        ULONG* out);
HRESULT APIENTRY dHwl8MsaaResolve(D3dContext* context, SurfRecord* single, SurfRecord* ms);
HRESULT APIENTRY dHwl8TargetCopy(D3dContext* context, SurfRecord* destination, SurfRecord* source);
HRESULT APIENTRY dHwl8QueryMsaaLevels(DeviceRecord* device, ULONG* request);
}
// The blit library's resolve entry the multisample slots call (tests watch the requests through it).
struct BltResolveRequest;
using Hwl8ResolveEntry = ULONG (*)(void* bltContext, const BltResolveRequest* request);
extern Hwl8ResolveEntry g_pfnHwl8BltResolve;
// The per-pixel sample positions of position type 1 to 4 (four pixels' groups), or null.
const BltPoint* pHwl8PixelSamplePositions(ULONG type);
// The first (x, y) pair of a pass of the per-sample table; null for counts other than 2, 4, 8.
const BltPoint* pHwl8SamplePositions(ULONG twoPass, ULONG sampleCount, ULONG pass);

// ---- services of other units ----
// The conversion around CPU access for tiled depth or non-display-order surfaces.
void vHwl8SetHeadsFlipMode(DeviceRecord* device, SurfRecord* surf);
void vHwl8FlushHostWrites(DeviceRecord* device);
// Sample and fragment exponents of a surface's multisample kind and quality (per-pixel form).
void vHwl8MsaaExponents(DeviceRecord* device, SurfRecord* surf, ULONG* sampleExp, ULONG* fragmentExp);
// The context's full-emit request, and the release of the resolve surface its hardware state holds.
void vHwl8SetFullEmit(D3dContext* context);
// The surface's sRGB state (bit 1 of its state word; nothing sets it, so FALSE for every surface).
BOOL bHwl8SurfaceSrgb(const SurfRecord* surf);
ULONG ulAppProfileGet(DeviceRecord* device, D3dContext* context);
// The front end's mip-chain and format queries (accel3d/d3d).
ULONG ulSurfMipLevelOffset(const SurfRecord* surf);
ULONG ulSurfCubeBaseSwizzle(const SurfRecord* surf, ULONG flag);
ULONG ulSurfMip1Swizzle(const SurfRecord* surf);
ULONG ulCubeFaceFromCaps(ULONG caps2);
BOOL bFormatHasAlpha(const DDPIXELFORMAT* format);
