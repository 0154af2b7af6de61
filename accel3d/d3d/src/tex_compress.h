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
// FourCC, block rows `outputPitch` bytes apart; TRUE when the post-encode statistics pass. `written`
// tells a level whose blocks were all written from one refused before anything was written.
BOOL bTexEncodeLevel(const DDPIXELFORMAT* pf, ULONG fourcc, DeviceRecord* device, const BYTE* pixels, BYTE* output,
                     ULONG width, ULONG height, ULONG sourcePitch, ULONG outputPitch, BOOL* written = nullptr);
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

// ---- the compressed backing (upload_compression.cpp) ----

struct D3dContext;
struct TexRecord;

// A level's uncompressed description while the level is on its compressed backing. The layer's record
// (slot 29's size) may be larger; the front end uses only these fields.
struct TexBackingRecord {
  ULONG ulAlpha;        // bit 0: the texture record's has-alpha flag of the uncompressed format
  ULONG aulAddress[3];  // the level's surface address (low, high) and its offset in the allocation
  ULONG ulFlagBits;     // the first flag word masked with SURF_FLAG_LAYOUT_MASK
  ULONG ulPitch;
  ULONG aulLayout[2];   // tile parameters and tile word
  ULONG ulBpp;
  ULONG ulSize;
  ULONG aulExtra[2];    // pitch in pixels and slice pitch
  DDPIXELFORMAT PixelFormat;
  ULONG ulFormatCode;
  SurfRecord* pTexture;  // the texture's top record
};
static_assert(sizeof(TexBackingRecord) == 88 && offsetof(TexBackingRecord, PixelFormat) == 48);

// Driver flag word (ulSurfFlags2) bits of upload-time compression.
constexpr ULONG SURF_FLAG2_COMPRESSED = 0x2;      // the level is on its compressed backing
constexpr ULONG SURF_FLAG2_COMPRESS_DONE = 0x4;   // compression was decided: refused, or done once
constexpr ULONG SURF_FLAG2_PRETEST_RAN = 0x8;

// The decision at each texture or volume upload, after the level offset was applied.
void vTexUploadCompressDecide(D3dContext* ctx, SurfRecord* source, SurfRecord* destination, LONG dx, LONG dy,
                              LONG left, LONG top, LONG right, LONG bottom);
// Marks the texture decided; TRUE when it may go on a compressed backing (the scratch buffer then exists).
BOOL bTexCompressEligible(D3dContext* ctx, BOOL forced, SurfRecord* texture);
// Every level of face 0 to DXTn with its uncompressed description kept; none when a record cannot be had.
void vTexSwitchToCompressed(D3dContext* ctx, SurfRecord* texture);
// Encodes one source level into the scratch buffer in the destination level's blocks.
void vTexLevelCompress(SurfRecord* source, SurfRecord* destination, DeviceRecord* device, ULONG level);
// The scratch buffer's block rows for a level `width` texels wide in the FourCC's blocks.
ULONG ulTexScratchPitch(ULONG fourcc, ULONG width);
// Zeroes the scratch buffer over a level's pitch x height bytes when "tcflag" bit 3 asks for it.
void vTexScratchClear(DeviceRecord* device, const SurfRecord* source);
// The quality pre-test: TRUE for a source that is not 32 bits or whose gradient measure is low enough.
BOOL bTexCompressPretest(SurfRecord* source, DeviceRecord* device);
