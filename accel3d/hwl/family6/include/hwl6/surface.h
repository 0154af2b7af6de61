// Family-6 surfaces: the layer's words in the surface record, the creation descriptor as family 6
// reads it, format translation, tile-mode choice, layout, swizzle and the completions of slot 11.
#pragma once
#include <cstddef>

#include "core/surf_create.h"
#include "core/surf_record.h"
#include "hwl6/hwl6.h"

// Caps bits the platform headers do not carry.
constexpr ULONG HWL6_CAPS2_CUBEMAP_POSITIVEX = 0x400;
constexpr ULONG HWL6_CAPS2_CUBEMAP_NEGATIVEZ = 0x8000;
constexpr ULONG HWL6_CAPS3_DMAP = 0x1000;

// The creation descriptor's request flags (word 1) as family 6 reads them.
constexpr ULONG HWL6_DESC_DISPLAY = 0x2;
constexpr ULONG HWL6_DESC_FIXED_TILE = 0x4;
constexpr ULONG HWL6_DESC_INTERNAL = 0x10;
constexpr ULONG HWL6_DESC_FIXED_SWIZZLE = 0x40;
constexpr ULONG HWL6_DESC_WHOLE_LAYOUT = 0x80;
inline ULONG& ulHwl6DescSwizzle(SurfCreateRequest* desc) { return desc->aulLayer[4]; }  // word 9

// Tiling permissions of word 17; the family's tiling capabilities stand in without a descriptor.
constexpr ULONG HWL6_TILE_1D = 0x1;
constexpr ULONG HWL6_TILE_1D_THICK = 0x2;
constexpr ULONG HWL6_TILE_2D = 0x4;
constexpr ULONG HWL6_TILE_2D_BANKS8 = 0x8;
constexpr ULONG HWL6_TILE_2D_PIPES = 0x10;
constexpr ULONG HWL6_TILE_2D_THICK = 0x20;
constexpr ULONG HWL6_TILING_CAPS = HWL6_TILE_1D | HWL6_TILE_1D_THICK | HWL6_TILE_2D | HWL6_TILE_2D_THICK;

// Format marks; first- and second-flags bits of a dynamic block-compressed texture.
constexpr ULONG HWL6_MARK_COPY_AS_32 = 0x2;
constexpr ULONG HWL6_SURF_DYNAMIC_BC = 1u << 29;
constexpr ULONG HWL6_SURF2_DYNAMIC_BC = 1u << 10;
constexpr ULONG HWL6_SURF_DXT_FIXED_TILE = 1u << 24;

// The family's words in the surface record, after the common fields, in record order. The swizzle
// word is the record's tile word and the tile code its format-index field (first flags 16-20).
struct Hwl6SurfWords {
  ULONG ulSwizzle2;
  ULONG ulRemappedFormat;
  ULONG ulHwFormat;
  ULONG ulFormatMarks;
  ULONG ulRenderFormat;
  ULONG ulTexFormat;
  ULONG ulLibTileMode;
  ULONG ulTexComponent;
  ULONG ulTexFormat2;
  ULONG ulTexComponent2;
  ULONG ulRenderFormat2;
  ULONG ulColorInfo2;
  ULONG ulDepthFormat2;
  ULONG ulDepthInfo2;
  ULONG ulColorSize;
  ULONG ulColorInfo;
  ULONG ulDepthInfo;
  ULONG ulColorInfo3;
  ULONG ulColorView;
  ULONG ulLibPitch;
  ULONG ulLibHeight;
  ULONG ulLibBpp;
  // ---- metadata words (surface slots) ----
  ULONG ulHtileWord;         // HTILE control word
  ULONG ulHtileWord3d;       // its copy for the 3D path
  ULONG aulHtileCleared[2];
  BYTE abPreloadWindow[4];   // start x, start y, end x, end y, in 32-pixel units
  // The last clear: a colour target's four clear words; a depth surface's depth value, then a word
  // whose byte 0 is the stencil value and byte 2 (stencil - 7) & 0xFF.
  ULONG aulLastClear[4];
  ULONG ulGpuExpanded;       // bit g: the depth metadata is expanded on GPU g (per-GPU tracking)
  ULONG aulHiStencilCompare[2];  // the hierarchical-stencil compare words of the last stencil clear
  // ---- marks (surface notify; the shared HwlMarkWords order) ----
  ULONG ulMarkState;           // 1 while bound as a target
  SurfRecord* pPendingMember;  // on a chain head: the member last bound as a target
  ULONG ulRecordedAddr;        // the address word and high word it was bound at
  ULONG ulRecordedHigh;
  // ---- multisampling ----
  SurfRecord* pPrivateMsaa;  // a depth surface's expanded copy for resolves, kept until destroy
};
constexpr ULONG HWL6_SURF_WORDS_OFFSET = sizeof(SurfRecord);
static_assert(HWL6_SURF_WORDS_OFFSET + sizeof(Hwl6SurfWords) <= HWL6_SURFACE_BYTES);
inline Hwl6SurfWords* pHwl6Words(SurfRecord* s) {
  return reinterpret_cast<Hwl6SurfWords*>(reinterpret_cast<BYTE*>(s) + HWL6_SURF_WORDS_OFFSET);
}

// The ten-word layout result.
enum Hwl6Layout : ULONG {
  L6_TILE_MODE, L6_CALLER_PITCH, L6_LIB_PITCH, L6_PITCH_BYTES, L6_HEIGHT, L6_LIB_HEIGHT, L6_ALIGN, L6_DEPTH,
  L6_SIZE, L6_BPP, L6_WORDS
};

// ---- tables ----
constexpr LONG HWL6_TILE_INVALID = -1;
// Tile code (0-31) to library tile mode, -1 for codes without one.
LONG lHwl6TileCodeMode(ULONG code);
// Library tile mode to tile code; modes 16 and above give 15.
ULONG ulHwl6ModeTileCode(ULONG mode);
// The texture format of a block-compressed FourCC, 0 for any other code.
ULONG ulHwl6BlockTexFormat(ULONG fourcc);

// ---- translation ----
void vHwl6RemapFormat(ULONG* format, DeviceRecord* device, SurfRecord* surf);
void vHwl6RemapHalfFloatTarget(DeviceRecord* device, SurfRecord* surf, ULONG* format);
bool bHwl6DepthTextureTo16(DeviceRecord* device, SurfRecord* surf, ULONG codeAfterApps);
void vHwl6TranslateFormat(DeviceRecord* device, SurfRecord* surf);

// ---- tile mode, layout, swizzle ----
ULONG ulHwl6ChooseTileMode(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* surf, ULONG firstKind);
void vHwl6TargetTileModes(DeviceRecord* device, SurfCreateRequest* desc, ULONG* mode1d, ULONG* mode2d, SurfRecord* surf);
HRESULT dHwl6ComputeLayout(ULONG* result, SurfRecord* surf, DeviceRecord* device, SurfCreateRequest* desc,
                           ULONG firstKind);
void vHwl6ChooseSwizzle(DeviceRecord* device, SurfCreateRequest* desc, SurfRecord* surf, const ULONG* layout);
struct SurfAddrSurfaceOut;
HRESULT dHwl6SurfaceLayout(SurfRecord* surf, SurfAddrSurfaceOut* out, DeviceRecord* device, ULONG tileMode,
                           ULONG depth, ULONG mipLevel, BOOL* fits);
HRESULT dHwl6LayoutRaw(SurfAddrSurfaceOut* out, DeviceRecord* device, ULONG format, ULONG width, ULONG height,
                       ULONG depth, ULONG samples, ULONG tileMode, ULONG mipLevel);

// The colour size word of a pitch and height (bits 30-31 kept), and the export bit of a colour
// target's info words (the rule of "TarnAEN").
void vHwl6SetColorSize(Hwl6SurfWords* w, ULONG pitch, ULONG height);
void vHwl6SetExportBit(DeviceRecord* device, Hwl6SurfWords* w);

// ---- completions of slot 11 ----
HRESULT dHwl6FinishColorTarget(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl6FinishDepthTarget(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl6FinishTexture(DeviceRecord* device, SurfRecord* surf, PlacementList* list, SurfCreateRequest* desc);
HRESULT dHwl6FinishFourccSurface(DeviceRecord* device, SurfRecord* surf, PlacementList* list,
                                 SurfCreateRequest* desc);

// ---- display services of flip.cpp ----
// The flip mode of a display head; the multi-GPU state answer.
ULONG ulHwl6SetFlipMode(DeviceRecord* device, ULONG head, ULONG immediate);
// The interface-mode word (the family's relocation-tag word): when set, flips also write the high
// address words with relocation pairs, and copies take the second display record's rotation.
ULONG ulHwl6InterfaceMode(const DeviceRecord* device);
// The device's active display heads, a bit per head (bits 0-1 of word 11 of the display-event area).
ULONG ulHwl6ActiveHeads(const DeviceRecord* device);
// The front end's queries (accel3d/d3d) and the profile read (accel3d/mgpu).
ULONG ulSurfMipLevelOffset(const SurfRecord* surf);
ULONG ulSurfCubeBaseSwizzle(const SurfRecord* surf, ULONG flag);
ULONG ulSurfMip1Swizzle(const SurfRecord* surf);
ULONG ulCubeFaceFromCaps(ULONG caps2);
BOOL bFormatHasAlpha(const DDPIXELFORMAT* format);
struct D3dContext;
ULONG ulAppProfileGet(DeviceRecord* device, D3dContext* context);
