// The opcode generator table: every entry to the empty generator, then the generators of the arithmetic,
// logic, conversion, texture and double-precision opcodes. The control-flow opcodes are set by
// vSwvSetOpGenerators2; the two sets are disjoint.
#include "swv_gen_skeleton.h"

namespace {

struct Entry {
  WORD op;
  PFN_SwvOpGen gen;
};

const Entry kGenerators[] = {
    // Component-wise float arithmetic.
    {1, dSwvGenAbs}, {3, dSwvGenAdd}, {10, dSwvGenClamp}, {49, dSwvGenFraction}, {63, dSwvGenLinearBlend},
    {64, dSwvGenMulAdd}, {65, dSwvGenMax}, {68, dSwvGenMin}, {70, dSwvGenFmod}, {73, dSwvGenMul},
    {87, dSwvGenSign}, {91, dSwvGenSub},
    // Comparison and selection.
    {12, dSwvGenCondMove}, {13, dSwvGenCompareSelect}, {47, dSwvGenFlipByDot}, {86, dSwvGenSetOnCompare},
    {173, dSwvGenSelectNonZero},
    // Vector geometry.
    {19, dSwvGenCross}, {31, dSwvGenDistance}, {34, dSwvGenDot3}, {35, dSwvGenDot4}, {36, dSwvGenDistVector},
    {56, dSwvGenLength}, {69, dSwvGenMatrixProduct}, {76, dSwvGenNormalize}, {82, dSwvGenReflect},
    {188, dSwvGenDot2},
    // Trigonometric macros.
    {77, dSwvGenWrapAngle}, {89, dSwvGenSinCos}, {100, dSwvGenSinCosCoeffs},
    // Exponential, logarithm and power.
    {44, dSwvGenExpE}, {45, dSwvGenExp2Full}, {46, dSwvGenExpParts}, {58, dSwvGenLogE}, {60, dSwvGenLog2Full},
    {61, dSwvGenLogParts}, {78, dSwvGenPow},
    // Reciprocals, lighting, moves.
    {81, dSwvGenReciprocal}, {85, dSwvGenRecipSqrt}, {57, dSwvGenLightCoeffs}, {71, dSwvGenMov},
    {72, dSwvGenMovOrdered}, {189, dSwvGenMovAlias},
    // Comparisons.
    {151, dSwvGenIntEqual}, {152, dSwvGenIntGreaterEqual}, {153, dSwvGenIntLess}, {155, dSwvGenIntNotEqual},
    {164, dSwvGenUIntLess}, {165, dSwvGenUIntGreaterEqual}, {174, dSwvGenFloatEqual},
    {176, dSwvGenFloatGreaterEqual}, {178, dSwvGenFloatLess}, {179, dSwvGenFloatNotEqual},
    // Integer arithmetic and logic.
    {142, dSwvGenIntNot}, {143, dSwvGenIntBitwise}, {144, dSwvGenIntBitwise}, {172, dSwvGenIntBitwise},
    {145, dSwvGenIntAdd}, {147, dSwvGenIntMinMax}, {148, dSwvGenIntMinMax}, {162, dSwvGenIntMinMax},
    {163, dSwvGenIntMinMax}, {154, dSwvGenIntNegate},
    // Integer multiplies.
    {146, dSwvGenIntMad}, {149, dSwvGenIntMul}, {150, dSwvGenIntMulHigh}, {161, dSwvGenUIntMad},
    {166, dSwvGenUIntMul}, {167, dSwvGenUIntMulHigh},
    // Lane-serial integer operations.
    {156, dSwvGenIntShift}, {157, dSwvGenIntShift}, {158, dSwvGenIntShift}, {159, dSwvGenUIntDiv},
    {160, dSwvGenUIntMod},
    // Rounding.
    {11, dSwvGenCeil}, {182, dSwvGenCeil}, {48, dSwvGenFloor}, {181, dSwvGenFloor}, {180, dSwvGenEvenRound},
    {183, dSwvGenTrunc},
    // Roots and division.
    {32, dSwvGenDivide}, {90, dSwvGenSqrtScalar}, {184, dSwvGenRsqApprox}, {187, dSwvGenSqrt},
    // Trigonometric functions.
    {18, dSwvGenCosScalar}, {88, dSwvGenSinScalar}, {92, dSwvGenTanScalar}, {185, dSwvGenSin},
    {186, dSwvGenCos},
    // Exponent and logarithm.
    {175, dSwvGenExp2}, {177, dSwvGenLog2},
    // Float and integer conversions.
    {168, dSwvGenFloatToInt}, {169, dSwvGenFloatToUInt}, {170, dSwvGenIntToFloat}, {171, dSwvGenUIntToFloat},
    // Texture sampling.
    {134, dSwvGenTexture}, {135, dSwvGenTexture}, {138, dSwvGenTexture}, {139, dSwvGenTexture},
    {141, dSwvGenTexture},
    // Double precision.
    {192, dSwvGenDoubleAdd}, {193, dSwvGenDoubleMul}, {198, dSwvGenDoubleMad}, {203, dSwvGenDoubleNotEqual},
    {204, dSwvGenDoubleEqual}, {205, dSwvGenDoubleGreaterEqual}, {206, dSwvGenDoubleLess},
    {208, dSwvGenDoubleDiv}, {191, dSwvGenDoubleFrexp}, {194, dSwvGenDoubleToFloat},
    {195, dSwvGenFloatToDouble}, {196, dSwvGenDoubleLdexp}, {197, dSwvGenDoubleFrac},
};
static_assert(sizeof kGenerators / sizeof kGenerators[0] == 113);

void* Slot(PFN_SwvOpGen pfn) { return reinterpret_cast<void*>(pfn); }

}  // namespace

void vSwvSetOpGenerators(SwvCodegenOps* pOps) {
  if (!pOps) return;
  void* const pEmpty = reinterpret_cast<void*>(&StubNoOp2);
  for (DWORD i = 0; i < SWV_CG_OPCODE_COUNT; ++i) pOps->apSlot[SWV_CG_OPCODE + i] = pEmpty;
  for (const Entry& e : kGenerators) pOps->apSlot[SWV_CG_OPCODE + e.op] = Slot(e.gen);
  for (DWORD op : {2u, 4u, 5u, 15u}) pOps->apSlot[SWV_CG_OPCODE + op] = pEmpty;
}
