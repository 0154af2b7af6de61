// The CPU block encoder for upload-time texture compression and the gradient measure that is taken
// before an image is encoded.
#pragma once
#include "win/types.h"

// Filled by one level encode from its reset to its final test; each encode has its own, since level
// encodes on two devices run under different device locks.
struct DxtEncodeStats {
  float fOffAxisErrorSum;  // sum of E / 4080
  float fOnAxisErrorSum;   // sum of the final search values
  LONG lPoorFitBlocks;     // E / 4080 above 1.0
  LONG lHighErrorBlocks;   // final search value above 2000.0
  LONG lGradientBlocks;    // monotonic gradients from a corner
  LONG lBlockCounter;      // 1 at the reset, plus one per block whose end colours differ
  LONG lInnerPointMode;    // 0: inner palette points at one third; other: at one quarter
};

// 16 pixels row-major (blue in bits 0-7, green 8-15, red 16-23) to word 0 = color1 << 16 | color0
// and word 1 = the 2-bit indices, pixel k in bits 2k and 2k + 1.
void vDxtEncodeBlock(DxtEncodeStats* stats, const ULONG* pixels, ULONG* output);

using PFN_DXT_ENCODE_BLOCK = void (*)(DxtEncodeStats* stats, const ULONG* pixels, ULONG* output);

// Set once, by the first HAL set-up, and only read afterwards: level encoders call through it.
extern PFN_DXT_ENCODE_BLOCK g_pfnDxtEncodeBlock;

// Percentage (0-100) of the 8 x 8 tiles that are smooth gradients; 0 for an image of 8 rows or fewer,
// one without a whole tile, or a pitch shorter than the width.
LONG lDxtQualityMetric(LONG height, LONG width, const ULONG* pixels, LONG pitch);

// In-place integer forward 8 x 8 DCT of 64 values, rows first; the result is 8 times the orthonormal one.
void vDct8x8(LONG* coefficients);
