// Small routines both hardware layers call: depth-compression test, pixel loop-constant flush, sRGB
// conversions, colour packing, pixel unpacking and power-of-two rounding.
#pragma once
#include "win/types.h"

struct CmdBuf;
struct DeviceRecord;
struct SurfRecord;
struct D3dContext;
struct AllocRecord;

// Whether depth compression is on for the surface, from "ZCompressionMode" and its depth format.
BOOL bHwl6FormatSupported(const SurfRecord* surface, const DeviceRecord* device);
// Writes the context's dirty pixel loop-constant ranges and empties the range list.
void vHwl6FlushLoopConsts(D3dContext* context);
// One SET_ALU_CONST per (first, count) range at dword `base` + 4 * first, each cut to the `constCount`
// constants it indexes (the ranges are the front end's words); nothing without constants.
void vHwlEmitConstRanges(CmdBuf* cmdbuf, ULONG base, const ULONG (*ranges)[2], ULONG rangeCount,
                         const ULONG (*consts)[4], ULONG constCount);
// Pixel input controls 401 onwards: (word & 0x3F) of them, at most the 32 interpolation words a
// program holds.
void vHwlEmitPixelInputControls(CmdBuf* cmdbuf, ULONG word, const ULONG* controls);
FLOAT eHwlSrgb5ToLinear(FLOAT value);
FLOAT eHwlLinearToSrgb(FLOAT x);
ULONG ulHwlPackFloat4(FLOAT r, FLOAT g, FLOAT b, FLOAT a);
// The smallest power of two not below n; 1 for n <= 1. Above 2^31 none fits in a word: 0, which
// callers treat as "too large".
ULONG ulHwlRoundUpPow2(ULONG n);
// Red, green, blue, alpha of one pixel of a Direct3D format (alpha untouched for R5G6B5).
void vHwlUnpackPixel(ULONG value, ULONG d3dFormat, FLOAT* out);
// The display mode's bits per pixel and pitch in pixels from the display-event block; FALSE (both 0)
// before the display driver reported them.
BOOL bHwlDisplayPitch(const DeviceRecord* device, ULONG* bpp, ULONG* pitch);
// The placement kind a nibble of a heap-select word names: bits shift to shift + 3 read as a signed
// 4-bit number, kinds 1 to 7; 0 (none: the caller's default list) for 0 and for 8 to 15.
ULONG ulHwlPlacementNibble(ULONG word, ULONG shift);
// A surface's per-GPU expand byte: the GPUs whose copy of its metadata still needs an expand (bits
// 8-15 of its multi-GPU valid word).
ULONG ulHwlGpuExpand(const SurfRecord* surface);
// Drops the GPUs of `gpus` (low byte) from the surface's per-GPU expand byte.
void vHwlClearGpuExpand(SurfRecord* surface, ULONG gpus);
// A texture word's four component selects, from a text such as "XYZW" ('0' zero, '1' or any other
// character one), three bits each from bit 16.
ULONG ulHwlTexSelects(const char* selects);
// A placement candidate list (count, then kinds) loses kind 2 while "AGPEnable" is 0 or 2; a list
// left empty becomes kind 1 alone. The metadata and temporary-surface lists of both layers.
void vHwlDropNonLocal(ULONG* list, const DeviceRecord* device);
// A blit-library request buffer: the device's scratch request while its busy word is 0 (marked busy
// and zeroed), else a zero-filled pool block of the request's size. Released the way it was taken.
struct HwlRequestBuffer {
  PVOID pv;
  BOOL bScratch;
};
BOOL bHwlTakeRequest(DeviceRecord* device, ULONG size, HwlRequestBuffer* buffer);
void vHwlReleaseRequest(DeviceRecord* device, HwlRequestBuffer* buffer);

// The target-kind check of the state check: with a pixel shader, R32F targets (work-around bit 0)
// and G16R16 targets (bit 1) without blending go into the two masks. Answers the targets whose kind
// changed; when any did, or the pixel word has any of 0x1042110, the pixel program is looked up
// again (TRUE) and the word gains the target-mask bit 0x2000.
BOOL bHwlCheckTargetKinds(const D3dContext* context, ULONG workaround, ULONG* masks, ULONG* pixelWord, ULONG* changed);

// Bit i set for each of the first n samplers (at most 16) whose bound texture is a cube map.
ULONG ulHwlTextureFlagMask(const D3dContext* context, ULONG n);

// Slot 61's request, as both layers take it.
struct HwSurfaceCopyRequest {
  ULONG ulKind;
  SurfRecord* pSrc;
  SurfRecord* pDst;
};
// The target-size scale of colour target 0: min(width / 1598, height / 1198) clamped to [0, 1].
FLOAT eHwlTargetSizeScale(ULONG width, ULONG height);
// The context's worker slots: its worker count, at least 1 and at most `cap`.
ULONG ulHwlWorkerSlots(const D3dContext* context, ULONG cap);

// The engine-sync block both layers make with the second command buffer: `bytes` at `alignment` in
// invisible or visible local memory, its six words set by end-of-pipe writes (the third to 1). The
// DMA copy path is available only with it (`DeviceRecord::ulDmaAvailable`); `*valid` says it is made.
void vHwlInitEngineSyncBlock(DeviceRecord* device, AllocRecord* block, ULONG* valid, ULONG alignment, ULONG bytes);
void vHwlFreeEngineSyncBlock(DeviceRecord* device, AllocRecord* block, ULONG* valid);

// Before a context's shadow block is freed: when the command buffer still reflects the context,
// shadowing stops in it, and the buffer that last used the block goes out so its fence can retire.
void vHwlEndShadowing(D3dContext* context, ULONG* lastUseFence);
