// Family-6 surface slots 11 to 15, 21, 100 and 101: the hardware sub-record, the colour and depth
// metadata, the CPU access of tiled surfaces, the blit descriptor filler and the software texel path.
#pragma once
#include <cstddef>

#include "addrlib/surfaddr.h"
#include "hwl6/surface.h"

struct BltSurfaceDesc;
struct BltPoint;
struct D3dContext;

// First-flags bits of family 6 (the tile code sits in the format-index field, bits 16-20).
constexpr ULONG HWL6_SURF_CPU_DIRECT = 0x10;
constexpr ULONG HWL6_SURF_METADATA = 1u << 21;
constexpr ULONG HWL6_SURF_FMASK = 1u << 22;
constexpr ULONG HWL6_SURF_META_DIRTY = 1u << 23;  // compressed or fast-cleared contents
constexpr ULONG HWL6_SURF2_SUPERSAMPLE = 1u << 4;
constexpr ULONG HWL6_SURF3_MSAA = 1u << 4;
// Format marks beyond those of the layout.
constexpr ULONG HWL6_MARK_DEPTH_EXPANDED = 1u << 8;
constexpr ULONG HWL6_MARK_DEPTH24 = 1u << 9;
constexpr ULONG HWL6_MARK_LINEAR_COPY = 1u << 13;
constexpr ULONG HWL6_MARK_DEPTH_DECOMPRESSED = 1u << 14;
constexpr ULONG HWL6_DEPTH_INFO_HTILE = 1u << 25;

namespace hwl6 {

// The hardware sub-record (slot 5's 176 bytes): the metadata buffer (HTILE for depth buffers,
// CMASK for render targets) at word 0, the CMASK slice value at word 20, the FMASK buffer at word
// 22 so that its 64-bit address stays 8-aligned, its slice value at word 42, the use count last.
struct SurfHwRecord {
  AllocRecord Meta;
  ULONG ulCmaskSlice;
  ULONG ulSpare;
  AllocRecord Fmask;
  ULONG ulFmaskSlice;
  ULONG ulUseCount;  // used only by the shared record
};
static_assert(sizeof(SurfHwRecord) == HWL6_SURFACE_HW_BYTES);
static_assert(offsetof(SurfHwRecord, ulCmaskSlice) == 20 * 4);
static_assert(offsetof(SurfHwRecord, Fmask) == 22 * 4);
static_assert(offsetof(SurfHwRecord, ulFmaskSlice) == 42 * 4);

// The colour metadata a context's multisampled targets share on the early chips 70 to 75.
struct SharedMetadata {
  SurfHwRecord Hw;
  ULONGLONG ullStamp;  // the context buffer's submission stamp when the CMASK was allocated
};

// The start of a family-6 context's hardware state: the words the surface slots read. The context
// unit owns the record and adds its own fields after these.
struct ContextState {
  SharedMetadata* pSharedMetadata;
  ULONG ulSharedMetadataFlag;
  SurfRecord* pResolveSurface;
  ULONG ulResolveWord;  // bit 3: temporal multisampling; bit 4: the resolve surface is held
  ULONG ulTemporalFrame;  // the temporal frame counter: bit 0 picks the position table
  ULONG ulReemit;       // bit 0: write the whole state again at the next validation
  LONG alClearRect[4];
  ULONG ulFrame;        // the frame word a presentation or flip moves into the previous-frame word
  ULONG ulPrevFrame;  // the last partial clear of application 140, rows and right edge halved
};

}  // namespace hwl6

using Hwl6SharedMetadata = hwl6::SharedMetadata;

inline hwl6::SurfHwRecord* pHwl6Hw(SurfRecord* s) { return static_cast<hwl6::SurfHwRecord*>(s->pHw); }
inline bool bHwl6Msaa(const SurfRecord* s) { return (s->ulSurfFlags3 & HWL6_SURF3_MSAA) != 0; }
inline ULONG ulHwl6TileCode(const SurfRecord* s) { return ulSurfFormatIndex(s); }
// The hardware state of a surface's owning context, or null.
hwl6::ContextState* pHwl6ContextState(const D3dContext* context);

inline ULONG ulHwl6FourccOf(const SurfRecord* s) {
  return (s->PixelFormat.dwFlags & DDPF_FOURCC) ? s->PixelFormat.dwFourCC : 0;
}
// The block-compressed FourCCs: the DXTn codes, "ZYN1" and "ZYN2".
inline bool bHwl6BlockFourcc(ULONG f) {
  return f == FOURCC_DXT1 || f == FOURCC_DXT2 || f == FOURCC_DXT3 || f == FOURCC_DXT4 || f == FOURCC_DXT5 ||
         f == FOURCC_ZYN1 || f == FOURCC_ZYN2;
}
// The count of [start, start + count) inside [0, limit).
inline ULONG ulHwl6Clip(ULONG start, ULONG count, ULONG limit) {
  if (start >= limit) return 0;
  return count < limit - start ? count : limit - start;
}

// ---- slots ----
extern "C" {
HRESULT APIENTRY dHwl6SurfaceCreate(DeviceRecord* device, SurfRecord* surf, PVOID placementList, PVOID desc);
HRESULT APIENTRY dHwl6SurfaceFinish(DeviceRecord* device, SurfRecord* surf, LONG request);
HRESULT APIENTRY dHwl6SurfaceDestroy(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl6SurfaceBeginCpuAccess(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl6SurfaceEndCpuAccess(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl6SurfaceAllocMetadata(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl6SurfaceFreeMetadata(DeviceRecord* device, SurfRecord* surf);
HRESULT APIENTRY dHwl6TiledLinearCopy(DeviceRecord* device, PVOID request);
}

// ---- metadata ----
void vHwl6MarkCpuCopyIfLayoutDiffers(SurfRecord* surf, DeviceRecord* device);
void vHwl6MarkCpuCopyBySize(SurfRecord* surf, DeviceRecord* device);
void vHwl6AllocMetadataBuffer(SurfRecord* surf, DeviceRecord* device, ULONG alignment, ULONG size, AllocRecord* out);
void vHwl6SetHtileWords(DeviceRecord* device, SurfRecord* surf);
void vHwl6FillMetadata(AllocRecord* alloc, DeviceRecord* device, ULONG value);
void vHwl6FillMetadataRows(ULONG value, DeviceRecord* device, AllocRecord* alloc);
void vHwl6FlushHostWrites(DeviceRecord* device);
// The placement candidates of a metadata buffer: kinds 4, 1, 2, or the one "TarnResourceHeapSelect"
// names; kind 2 left out while non-local memory is off.
void vHwl6MetadataPlacement(DeviceRecord* device, ULONG* list);
// Sets the context's re-emit bit (no context: nothing).
void vHwl6RequestReemit(DeviceRecord* device);

// ---- the blit surface descriptor ----
void vHwl6FillBltSurfaceDesc(SurfRecord* surf, BltSurfaceDesc* desc, DeviceRecord* device, ULONG offsetLow,
                             ULONG offsetHigh);
BOOL bHwl6DepthCompressed(const SurfRecord* surf);
ULONG ulHwl6SampleLocCode(SurfRecord* surf, DeviceRecord* device);
const BltPoint* pHwl6SamplePositions(DeviceRecord* device, SurfRecord* surf, ULONG table);
// Position set 1 (one pass), 2 (two passes) or 3 (two passes under "GemelSuperAA2XSS") for n samples;
// null for other counts.
const BltPoint* pHwl6PositionSet(ULONG set, ULONG n, ULONG pass);
extern const BYTE Hwl6BltArrayMode[32];

// ---- tiled CPU copy and element access ----
using Hwl6TexelAccess = SurfAddrElemAddrIn;
static_assert(sizeof(Hwl6TexelAccess) == 84);

struct Hwl6LinearCopyRequest {
  ULONG ulFlags;  // bit 0: surface to memory
  ULONG ulSurfX, ulSurfY, ulSurfSlice;
  ULONG ulMemX, ulMemY, ulMemSlice;
  ULONG ulWidth, ulHeight, ulSlices;
  SurfRecord* pSurf;
  BYTE* pbMemory;
  ULONG ulMemPitch;
  ULONG ulMemSlicePitch;
  ULONG ulBpp;
};
static_assert(sizeof(Hwl6LinearCopyRequest) == 15 * 4);
constexpr ULONG HWL6_COPY_TO_MEMORY = 0x1;

// What the texel routines read and write through: the device, the mapped surface, its record.
struct Hwl6TexelContext {
  DeviceRecord* pDevice;
  BYTE* pbMemory;
  Hwl6TexelAccess* pAccess;
  ULONG ulMemoryBytes;  // the mapped surface's size: no element is reached past it
};

LONG lHwl6TiledLinearCopyRect(Hwl6LinearCopyRequest* request, DeviceRecord* device);
// Element access at the record's position; `memoryBytes` is the mapped surface's size, and an element
// that would lie past it is neither read nor written.
LONG lHwl6ElementRead(DeviceRecord* device, Hwl6TexelAccess* access, BYTE* data, BYTE* memory, ULONG memoryBytes);
LONG lHwl6ElementWrite(DeviceRecord* device, Hwl6TexelAccess* access, const BYTE* data, BYTE* memory,
                       ULONG memoryBytes);
// The rectangles are clipped to both surfaces' extents (library pitch and height) first.
LONG lHwl6CopyRectElements(Hwl6TexelContext* src, DeviceRecord* device, Hwl6TexelContext* dst, const RECTL* srcRect,
                           const RECTL* dstRect);
HRESULT dHwl6SplitSwizzle(SurfRecord* surf, DeviceRecord* device, ULONG* part1, ULONG* part2);
BOOL bHwl6CpuCopyBegin(DeviceRecord* device, SurfRecord* surf);
BOOL bHwl6CpuCopyEnd(DeviceRecord* device, SurfRecord* surf);
void dHwl6SurfaceRectCopy(SurfRecord* dst, DeviceRecord* device, SurfRecord* src, const RECTL* srcRect,
                          const RECTL* dstRect);
BOOL bHwl6DepthExpand(DeviceRecord* device, SurfRecord* surf);
void vHwl6DepthRecompress(DeviceRecord* device, SurfRecord* surf);
void vHwl6DepthMetadataPass(ULONG expand, DeviceRecord* device, SurfRecord* surf);
void vHwl6DepthRecompressIfCurrent(SurfRecord* surf, DeviceRecord* device);
// The kind-1 decompress (depth formats 1, 6 and 7) before a blit, read-back or chain reads the surface.
ULONG dHwl6DepthDecompress(DeviceRecord* device, SurfRecord* surf);
void vHwl6DepthDecompressForGpus(SurfRecord* surf, DeviceRecord* device);
void vHwl6DepthPrepareForRead(DeviceRecord* device, SurfRecord* surf);

// ---- the software texel path ----
using PFN_HWL6_TEXEL = void (*)(ULONG x, ULONG y, Hwl6TexelContext* context, FLOAT* rgba);
void vHwl6TexelAccessInit(Hwl6TexelAccess* access, SurfRecord* surf, DeviceRecord* device);
// The lock rule: the event wait where "TarnReduceCaps" bit 3 asks for it, a kick, then the mapping with
// direct CPU access (first flags bit 4) taken away for the lock call. The map alone skips the first two.
void vHwl6LockForCpu(SurfRecord* surf, DeviceRecord* device, BYTE** mapped);
BYTE* pHwl6MapForCpu(SurfRecord* surf, DeviceRecord* device);
void vHwl6UnlockForCpu(SurfRecord* surf, DeviceRecord* device);
LONG lHwl6ReadTexel(BYTE* data, ULONG x, ULONG y, ULONG slice, ULONG sample, Hwl6TexelContext* context);
LONG lHwl6WriteTexel(const BYTE* data, ULONG x, ULONG y, ULONG slice, ULONG sample, Hwl6TexelContext* context);
void vHwl6TexelRoutines(ULONG format, PFN_HWL6_TEXEL* write, PFN_HWL6_TEXEL* read);
struct DdUploadRequest;
struct DdRectRequest;
LONG lHwl6SoftUpload(DdUploadRequest* request, DeviceRecord* device);
HRESULT dHwl6SoftBlt(DeviceRecord* device, DdRectRequest* request);
HRESULT dHwl6SoftStretch(DdRectRequest* request, Hwl6TexelContext* src, Hwl6TexelContext* dst);

// ---- services of other units ----
// Marks the texture stages bound to a depth surface changed (textures.cpp).
void vHwl6MarkDepthTexturesDirty(D3dContext* context, SurfRecord* surf);
// Clears a depth buffer's depth and stencil over the rectangle (clear.cpp).
void vHwl6ClearDepthStencil(DeviceRecord* device, SurfRecord* surf, const RECTL* rect, ULONG flags, ULONG fast,
                            FLOAT depth, ULONG stencil);
// Keeps a depth buffer's HTILE inside the extent limit (the pipeline work-arounds').
void vHwl6ClampHtileExtent(SurfRecord* surf, const Hwl6Settings* settings, ULONG* pitch, ULONG* height);
// The end-of-pipe event wait before CPU access, in the device's current buffer (surface_notify.cpp).
void vHwl6EmitEvent22Wait(DeviceRecord* device);
// The host read-path flush before the CPU reads GPU-written memory (the query unit's).
void vHwl6FlushHostRead(DeviceRecord* device);
