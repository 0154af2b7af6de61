// Upload-time texture compression: the level encoder and decoder between the 16- and 32-bit texel
// formats and the DXTn blocks, the block routines they use and the content fingerprint.
#pragma once
#include "core/surf_record.h"
#include "ddi/ddraw.h"
#include "win/types.h"

struct DeviceRecord;

// One channel of a 16-bit texel format: where it sits in the 16-bit pixel, where its top bits sit in
// the 32-bit pixel, its mask and the table that widens it to 8 bits.
struct TexelChannel {
  ULONG ulPos16;
  ULONG ulPos32;
  ULONG ulMask;
  const BYTE* pbExpand;
};
// Entries 0 (5-6-5), 1 (1-5-5-5) and 2 (4-4-4-4) convert; entry 3 (32 bits) is used unchanged.
struct TexelConversion {
  TexelChannel Alpha, Red, Green, Blue;
};
constexpr ULONG TEXEL_ENTRY_565 = 0, TEXEL_ENTRY_1555 = 1, TEXEL_ENTRY_4444 = 2, TEXEL_ENTRY_32 = 3;
constexpr ULONG TEXEL_ENTRY_NONE = ~0u;  // neither 16 nor 32 bits per pixel

// The conversion entry of a pixel format.
ULONG ulTexelEntry(const DDPIXELFORMAT* pf);
// A texel of the entry's format to A8R8G8B8, and back.
ULONG ulTexelToArgb(ULONG entry, ULONG texel);
ULONG ulTexelFromArgb(ULONG entry, ULONG argb);

// Block routines; each advances the caller's block pointer by 8 bytes.
void vDxtColorDecode(const BYTE** block, ULONG* argb);
void vDxt3AlphaDecode(const BYTE** block, BYTE* alpha);
void vDxt5AlphaDecode(const BYTE** block, BYTE* alpha);
void vDxt3AlphaEncode(const BYTE* alpha, BYTE** block);
void vDxt5AlphaEncode(const BYTE* alpha, BYTE** block);

// Encodes a whole level of `width` x `height` texels (source pitch in bytes) into blocks of the
// FourCC, block rows `outputPitch` bytes apart; TRUE when the post-encode statistics pass.
BOOL bTexEncodeLevel(const DDPIXELFORMAT* pf, ULONG fourcc, DeviceRecord* device, const BYTE* pixels, BYTE* output,
                     ULONG width, ULONG height, ULONG sourcePitch, ULONG outputPitch);
// Decodes a whole level of blocks into the destination format (pitches in bytes).
void vTexDecodeLevel(ULONG height, const DDPIXELFORMAT* pf, ULONG width, const BYTE* compressed, BYTE* destination,
                     ULONG destinationPitch, ULONG fourcc, ULONG compressedPitch);

// 32-bit content fingerprint of `width` 32-bit pixels per row, rows `pitch` bytes apart.
ULONG ulTexFingerprint(ULONG width, ULONG height, const BYTE* pixels, ULONG pitch);

// The three limits of a quality level of "tcflag" (bits 4-7); FALSE past the defined levels.
struct TexQualityLimits {
  LONG lPretest;
  LONG lPoorFitPercent;
  LONG lGradientPercent;
};
BOOL bTexQualityLimits(const DeviceRecord* device, TexQualityLimits* limits);
