// The opcode generators: one per IL opcode (or family), reached through SwvCodegenOps slot 95 + opcode and
// called with the codegen record and one decoded instruction.
#pragma once
#include "swvertex/swv_codegen.h"

// Engine mode flag (execution context): NaN-aware minimum and maximum, ordered >=, NaN from 0/0 and from
// logarithms of negative, infinite and NaN inputs.
constexpr DWORD SWV_MODE_STRICT_SPECIALS = 0x10;
// Codegen mode word bit 0: negate modifiers stay pending on loaded operands.
constexpr DWORD SWV_CGM_LAZY_NEGATE = 0x1;
// Pool scratch entry that keeps the lighting generator's deferred y; nothing in the power chain writes it.
constexpr DWORD SWV_POOL_LIGHT_Y = 71;

#define SWV_OPGEN(name) void name(SwvCodegenOps* pOps, const SwvIlInstr* pInstr)

// Moves.
SWV_OPGEN(dSwvGenMov);
SWV_OPGEN(dSwvGenMovAlias);
SWV_OPGEN(dSwvGenMovOrdered);
// Component-wise float arithmetic.
SWV_OPGEN(dSwvGenAbs);
SWV_OPGEN(dSwvGenAdd);
SWV_OPGEN(dSwvGenSub);
SWV_OPGEN(dSwvGenClamp);
SWV_OPGEN(dSwvGenFraction);
SWV_OPGEN(dSwvGenLinearBlend);
SWV_OPGEN(dSwvGenMulAdd);
SWV_OPGEN(dSwvGenMax);
SWV_OPGEN(dSwvGenMin);
SWV_OPGEN(dSwvGenFmod);
SWV_OPGEN(dSwvGenMul);
SWV_OPGEN(dSwvGenSign);
void vSwvEmitMinMax(SwvCodegenOps* pOps, SwvOperand first, BOOL bMax, SwvOperand second);
// Rounding.
SWV_OPGEN(dSwvGenFloor);
SWV_OPGEN(dSwvGenCeil);
SWV_OPGEN(dSwvGenTrunc);
SWV_OPGEN(dSwvGenEvenRound);
// x := trunc(x) toward zero in place; x is an XMM register. Lanes at or above 2^24 in magnitude and NaN
// lanes keep x (they are integral already).
void vSwvEmitTrunc(SwvCodegenOps* pOps, SwvOperand x);
// Comparison and selection.
SWV_OPGEN(dSwvGenCompareSelect);
SWV_OPGEN(dSwvGenCondMove);
SWV_OPGEN(dSwvGenSelectNonZero);
SWV_OPGEN(dSwvGenFlipByDot);
SWV_OPGEN(dSwvGenSetOnCompare);
// The lane compare of the primitive table, with ordered operands for >= in strict mode.
void vSwvEmitCompare(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulMode);
// Vector geometry.
SWV_OPGEN(dSwvGenDot4);
SWV_OPGEN(dSwvGenDot3);
SWV_OPGEN(dSwvGenDot2);
SWV_OPGEN(dSwvGenMatrixProduct);
SWV_OPGEN(dSwvGenCross);
SWV_OPGEN(dSwvGenDistance);
SWV_OPGEN(dSwvGenLength);
SWV_OPGEN(dSwvGenDistVector);
SWV_OPGEN(dSwvGenNormalize);
SWV_OPGEN(dSwvGenReflect);
// Trigonometric macros.
SWV_OPGEN(dSwvGenWrapAngle);
SWV_OPGEN(dSwvGenSinCos);
SWV_OPGEN(dSwvGenSinCosCoeffs);
// Exponential, logarithm and power.
SWV_OPGEN(dSwvGenExpParts);
SWV_OPGEN(dSwvGenExp2Full);
SWV_OPGEN(dSwvGenExpE);
SWV_OPGEN(dSwvGenLogParts);
SWV_OPGEN(dSwvGenLog2Full);
SWV_OPGEN(dSwvGenLogE);
SWV_OPGEN(dSwvGenPow);
// Reciprocals and the zero-input policy of control bits 0-1.
SWV_OPGEN(dSwvGenReciprocal);
SWV_OPGEN(dSwvGenRecipSqrt);
bool bSwvZeroInputOperand(SwvCodegenOps* pOps, SwvOperand* pOut, DWORD ulControl);
// Lighting coefficients.
SWV_OPGEN(dSwvGenLightCoeffs);

// Comparisons yielding lane masks: the integer ones through one body (relation 1 equal, 0 not equal,
// 2 greater or equal, 5 less; signed or by a 2^31 bias), the float ones through the compare primitive.
SWV_OPGEN(dSwvGenIntEqual);
SWV_OPGEN(dSwvGenIntGreaterEqual);
SWV_OPGEN(dSwvGenIntLess);
SWV_OPGEN(dSwvGenIntNotEqual);
SWV_OPGEN(dSwvGenUIntLess);
SWV_OPGEN(dSwvGenUIntGreaterEqual);
SWV_OPGEN(dSwvGenFloatEqual);
SWV_OPGEN(dSwvGenFloatGreaterEqual);
SWV_OPGEN(dSwvGenFloatLess);
SWV_OPGEN(dSwvGenFloatNotEqual);
void dSwvGenIntCompare(SwvCodegenOps* pOps, const SwvIlInstr* pInstr, DWORD ulRelation, DWORD ulSigned);
void dSwvGenFloatCompare(const SwvIlInstr* pInstr, SwvCodegenOps* pOps, DWORD ulMode);
// Integer arithmetic and logic (143, 144 and 172 share the bitwise body, picked by the opcode).
SWV_OPGEN(dSwvGenIntNot);
SWV_OPGEN(dSwvGenIntBitwise);
SWV_OPGEN(dSwvGenIntAdd);
SWV_OPGEN(dSwvGenIntMinMax);
SWV_OPGEN(dSwvGenIntNegate);
void dSwvGenIntBitwiseOp(const SwvIlInstr* pInstr, SwvCodegenOps* pOps);
// Integer multiplies. The cores work in place on the XMM register a; half 0xE8 keeps the low dwords of
// the 64-bit products, 0xED the high ones.
SWV_OPGEN(dSwvGenIntMad);
SWV_OPGEN(dSwvGenIntMul);
SWV_OPGEN(dSwvGenIntMulHigh);
SWV_OPGEN(dSwvGenUIntMad);
SWV_OPGEN(dSwvGenUIntMul);
SWV_OPGEN(dSwvGenUIntMulHigh);
void vSwvEmitUnsignedMul(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulHalf);
void vSwvEmitSignedMul(SwvCodegenOps* pOps, SwvOperand a, SwvOperand b, DWORD ulHalf);
void vSwvEmitIntAbs(SwvCodegenOps* pOps, SwvOperand x);
// hi := the high half of -(hi:lo) in the lanes where mask is all ones.
void vSwvEmitApplySign(SwvCodegenOps* pOps, SwvOperand hi, SwvOperand lo, SwvOperand mask);
// Lane-serial integer operations (156-158 share the shift body, picked by the opcode).
SWV_OPGEN(dSwvGenIntShift);
SWV_OPGEN(dSwvGenUIntDiv);
SWV_OPGEN(dSwvGenUIntMod);
void dSwvGenUIntDivMod(const SwvIlInstr* pInstr, SwvCodegenOps* pOps, DWORD ulResult);
// Float and integer conversions.
SWV_OPGEN(dSwvGenFloatToInt);
SWV_OPGEN(dSwvGenFloatToUInt);
SWV_OPGEN(dSwvGenIntToFloat);
SWV_OPGEN(dSwvGenUIntToFloat);

// Roots and division. vSwvEmitSqrt: x := sqrt(x) in place, the quiet NaN 0x7FC00000 where x < 0.
SWV_OPGEN(dSwvGenDivide);
SWV_OPGEN(dSwvGenSqrtScalar);
SWV_OPGEN(dSwvGenRsqApprox);
SWV_OPGEN(dSwvGenSqrt);
void vSwvEmitSqrt(SwvCodegenOps* pOps, SwvOperand x);

// Trigonometric functions. vSwvEmitSinCore: x := sin(x) in place on a writable register.
SWV_OPGEN(dSwvGenCosScalar);
SWV_OPGEN(dSwvGenSinScalar);
SWV_OPGEN(dSwvGenTanScalar);
SWV_OPGEN(dSwvGenSin);
SWV_OPGEN(dSwvGenCos);
void vSwvEmitSinCore(SwvCodegenOps* pOps, SwvOperand x);

// Per-component base-2 exponential and logarithm; the logarithm uses the first two scratch temporaries.
SWV_OPGEN(dSwvGenExp2);
SWV_OPGEN(dSwvGenLog2);

// Texture sampling through the engine's sampler (SwvCodegen::pfnSampleTexture); the explicit-level sample
// is refused with status 4.
SWV_OPGEN(dSwvGenTexture);
void dSwvGenTextureCall(const SwvIlInstr* pInstr, SwvCodegenOps* pOps);

// Double-precision arithmetic and comparisons (SSE2; status 4 at the SSE level).
SWV_OPGEN(dSwvGenDoubleAdd);
SWV_OPGEN(dSwvGenDoubleMul);
SWV_OPGEN(dSwvGenDoubleMad);
SWV_OPGEN(dSwvGenDoubleNotEqual);
SWV_OPGEN(dSwvGenDoubleEqual);
SWV_OPGEN(dSwvGenDoubleGreaterEqual);
SWV_OPGEN(dSwvGenDoubleLess);
SWV_OPGEN(dSwvGenDoubleDiv);

// Double-precision conversions and decomposition (SSE2; status 4 at the SSE level).
SWV_OPGEN(dSwvGenDoubleFrexp);
SWV_OPGEN(dSwvGenDoubleToFloat);
SWV_OPGEN(dSwvGenFloatToDouble);
SWV_OPGEN(dSwvGenDoubleLdexp);
SWV_OPGEN(dSwvGenDoubleFrac);
