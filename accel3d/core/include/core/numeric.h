// Small pure helpers shared by the hardware layers, the request builders and the Direct3D front end:
// fixed point, 4x4 matrices with a kind word, colour packing, half floats, sRGB and format mappings.
#pragma once
#include <cstddef>

#include "win/types.h"

struct SurfRecord;

// Element 4i + j is row i, column j; points are columns (p maps to M p), so the translation sits in
// elements 3, 7 and 11 and elements 12 to 15 are the projective row.
struct Matrix4 {
  FLOAT e[16];
  ULONG ulKind;
};
static_assert(sizeof(Matrix4) == 68);
constexpr ULONG MATRIX_IDENTITY = 1u << 0;
constexpr ULONG MATRIX_PROJECTIVE = 1u << 1;      // the projective row is not (0, 0, 0, 1)
constexpr ULONG MATRIX_UNEVEN_PROJECTIVE = 1u << 2;  // elements 12, 13 and 14 are not all equal

// Clamped to [-2^(a-1), 2^(a-1) - 2^-(b-1)], times 2^b, truncated toward zero; NaN gives 0.
LONG lFloatToFixed(ULONG integerBits, ULONG fractionBits, FLOAT value);
void vTransformPlane(const Matrix4* matrix, FLOAT* out, const FLOAT* vector);
HRESULT dClassifyMatrix(Matrix4* matrix);
void vMatrixIdentity(Matrix4* matrix);
HRESULT dMatrixMultiply(const Matrix4* a, Matrix4* out, const Matrix4* b);
// The transpose of the inverse; -1 (and the identity) for a singular matrix.
HRESULT dMatrixInverse(Matrix4* out, const Matrix4* m);

void vColorToFloat4(ULONG argb, FLOAT* out);
// Truncating conversion to halves, the same under any floating-point mode.
void vFloat4ToHalf4(const FLOAT* in, ULONG* out);
BOOL bHwAaModeInSet(ULONG mode);
void vLinearToSrgb3(FLOAT* rgb);
ULONG ulClearValueToArgb(ULONG d3dFormat, ULONG value);
void vColorUnpack(ULONG argb, ULONG d3dFormat, FLOAT* out);

ULONG ulD3dToBltFormat(ULONG d3dFormatOrFourcc);
ULONG ulBltFormatBlockCode(ULONG d3dFormatOrFourcc);
ULONG ulBltFormatToD3d(ULONG bltFormat);
ULONG ulBltFormatForBpp(ULONG bitsPerElement, ULONG bltFormat);
ULONG ulBlockShift(const SurfRecord* surface);
