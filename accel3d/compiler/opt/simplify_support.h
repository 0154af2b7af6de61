// Small value functions the simplifier's rules share.
#pragma once

#include <cstdint>

struct CompileContext;
struct IrInst;
struct ValueContext;

// Source j reads a K literal of the patterns through the selector (kind 2 float, 3 integer).
bool BindLiteralSource(IrInst* instruction, uint32_t j, const uint32_t* patterns, uint32_t kind, uint32_t selector,
                       CompileContext& c);

// The instruction's compare code applied to two float patterns; codes above 5 give false.
bool CompareConstPatterns(const IrInst* instruction, uint32_t a, uint32_t b);
// The pattern limited to [0, 1] when the instruction clamps.
uint32_t ClampToUnitIfClamped(const IrInst* instruction, uint32_t p);
// The register index a constant index pattern selects, when it lies in [0, limit).
bool IndexFromPattern(uint32_t pattern, bool integer, bool nearest, int64_t limit, int32_t* index);
// The smallest i in 0-31 with 2^i >= a; 32 when none.
uint32_t Log2Ceil(uint32_t a);

// The numbered context of the definition behind source j of v's instruction, or null.
const ValueContext* SourceContext(const ValueContext* v, uint32_t j);

// Sign and range classes (value properties).
enum ValueKindAnswer : int32_t { kKindUnknown = 0, kKindInt = 1, kKindFloat = 2 };
int32_t SignClassOfPattern(uint32_t p, int32_t kind);
int32_t RangeClassOfPattern(uint32_t p, int32_t kind);
// The classes of a constant pattern that slot j of I reads in component c, of the kind
// IrInst::ValueKind gives it.
int32_t SignClassOfConst(uint32_t p, const IrInst* I, uint32_t j, uint32_t c, const CompileContext& context);
int32_t RangeClassOfConst(uint32_t p, const IrInst* I, uint32_t j, uint32_t c, const CompileContext& context);
extern const int8_t kSignAdd[7][7], kSignMul[7][7], kSignMax[7][7], kSignMin[7][7], kSignSel[7][7];
extern const int8_t kSignAbs[11], kSignNeg[11], kSignClamp[11];
extern const int8_t kRangeAdd[6][6], kRangeMul[6][6], kRangeMax[6][6], kRangeMin[6][6], kRangeSel[6][6];
extern const int8_t kRangeAbs[6], kRangeNeg[6], kRangeClamp[6];
int32_t SignTable(const int8_t (*t)[7], int32_t a, int32_t b);
int32_t RangeTable(const int8_t (*t)[6], int32_t a, int32_t b);

// Unsigned division by an invariant: the multiplier (up to 33 bits) and shifts for divisor d at
// precision bits. d above 2^31 gives l = 32 and no multiplier (the quotient is 0 or 1).
struct DivisionMagicResult {
  uint32_t low;
  uint32_t high;
  uint32_t postShift;
  uint32_t l;
  bool powerOfTwo;
  bool compareOnly;
};
DivisionMagicResult DivisionMagic(uint32_t d, uint32_t precision);
