// The sub-program tables of the standard expansion programs. A control field that a translator
// writes selects a real entry; the others stay null, so a program that reaches one fails.
#include <iterator>

#include "il_expansion.h"

namespace {

enum : uint32_t {
  kCmpEq = 35, kCmpGe = 36, kCmpGt = 37, kSetEq = 38, kSetGt = 39, kSetGe = 40, kAdd = 17, kMul = 52, kMulZero = 18,
  kMulIeee = 183, kDp3 = 27,
  kLog = 56, kMov = 48, kShr = 248, kAnd = 195, kIor = 196, kIadd = 199, kItof = 245, kUtof = 246, kNearestInt = 243, kFloorInt = 244, kRcpMax = 60, kRcpZero = 61, kRcpInf = 62, kRsqMax = 63, kRsqZero = 64, kRsqInf = 65,
};
constexpr uint32_t kOne = 0x3F800000u, kHalf = 0x3F000000u;
constexpr uint32_t kSelWwww = 0x03030303u;
constexpr uint32_t kOnlyX = 0x01010100u, kOnlyY = 0x01010001u, kOnlyZ = 0x01000101u, kOnlyW = 0x00010101u;

// cmp_relop by relation 0-5 (ne, eq, ge, gt, le, lt): source 1 where source 0 against zero (or 0.5
// with control bit 22) holds, else source 2. Every entry first takes a = source 0 - 0.5 x bit 22
// into scratch 95, built from the control field at run time; a - 0.5 has the sign of a against 0.5.
// The absolute value makes -0.0 a zero for the word test of IR 35; le and lt negate.
#define CMP_BY(mul, ...) {22, 60, kShr, 95, 128, 116, 4, 60, kAnd, 95, 95, 116, 1, 60, kUtof, 95, 95, \
                          60, mul, 95, 95, 72, kHalf, 60, kAdd, 95, 7, 66, 95, __VA_ARGS__, 47}
#define CMP(...) CMP_BY(kMul, __VA_ARGS__)
constexpr uint32_t kCmpNe[] = CMP(60, kCmpEq, 2, 21, 95, 16, 12);
constexpr uint32_t kCmpEqP[] = CMP(60, kCmpEq, 2, 21, 95, 12, 16);
constexpr uint32_t kCmpGeP[] = CMP(60, kCmpGe, 2, 95, 12, 16);
constexpr uint32_t kCmpGtP[] = CMP(60, kCmpGt, 2, 95, 12, 16);
constexpr uint32_t kCmpLe[] = CMP(60, kCmpGe, 2, 66, 95, 12, 16);
constexpr uint32_t kCmpLt[] = CMP(60, kCmpGt, 2, 66, 95, 12, 16);

// The IL-output target's cmp_relop: the same tests, with the half built by the zero-keeping
// multiply (IR 18), since IR 52 has no IL record to go back to. Its operands are 0.0 or 1.0 and
// 0.5, so the two multiplies agree. le and lt still test the negated value against zero: taking
// the other arm of gt or ge would make a NaN satisfy them.
#define CMP_IL(...) CMP_BY(kMulZero, __VA_ARGS__)
constexpr uint32_t kIlCmpNe[] = CMP_IL(60, kCmpEq, 2, 21, 95, 16, 12);
constexpr uint32_t kIlCmpEq[] = CMP_IL(60, kCmpEq, 2, 21, 95, 12, 16);
constexpr uint32_t kIlCmpGe[] = CMP_IL(60, kCmpGe, 2, 95, 12, 16);
constexpr uint32_t kIlCmpGt[] = CMP_IL(60, kCmpGt, 2, 95, 12, 16);
constexpr uint32_t kIlCmpLe[] = CMP_IL(60, kCmpGe, 2, 66, 95, 12, 16);
constexpr uint32_t kIlCmpLt[] = CMP_IL(60, kCmpGt, 2, 66, 95, 12, 16);

// set by relation: 1.0 where it holds, else 0.0. ne is 1 - eq so that NaN compares unequal.
constexpr uint32_t kSetNe[] = {22, 60, kSetEq, 93, 7, 12, 60, kAdd, 2, 72, kOne, 66, 93, 47};
constexpr uint32_t kSetEqP[] = {22, 60, kSetEq, 2, 7, 12, 47};
constexpr uint32_t kSetGeP[] = {22, 60, kSetGe, 2, 7, 12, 47};
constexpr uint32_t kSetGtP[] = {22, 60, kSetGt, 2, 7, 12, 47};
constexpr uint32_t kSetLe[] = {22, 60, kSetGe, 2, 12, 7, 47};
constexpr uint32_t kSetLt[] = {22, 60, kSetGt, 2, 12, 7, 47};

// Zero-operand modes 0-2 (fltmax, zero, infinity) of rcp, rsq and nrm; rsq reads |a| of a copy.
constexpr uint32_t kRcp0[] = {22, 60, kRcpMax, 2, 7, 47};
constexpr uint32_t kRcp1[] = {22, 60, kRcpZero, 2, 7, 47};
constexpr uint32_t kRcp2[] = {22, 60, kRcpInf, 2, 7, 47};
constexpr uint32_t kRsq0[] = {22, 60, kMov, 93, 7, 60, kRsqMax, 2, 21, 93, 47};
constexpr uint32_t kRsq1[] = {22, 60, kMov, 93, 7, 60, kRsqZero, 2, 21, 93, 47};
constexpr uint32_t kRsq2[] = {22, 60, kMov, 93, 7, 60, kRsqInf, 2, 21, 93, 47};
// The IL-output target's forms multiply through IR 183, the same IEEE multiply as IR 52 with an IL
// record (mul, control 1) to go back to.
#define NRM_BY(rsq, mul) {22, 60, kDp3, 93, 7, 7, 60, rsq, 93, 93, 60, mul, 2, 7, 93, 47}
constexpr uint32_t kNrm0[] = NRM_BY(kRsqMax, kMul);
constexpr uint32_t kNrm1[] = NRM_BY(kRsqZero, kMul);
constexpr uint32_t kNrm2[] = NRM_BY(kRsqInf, kMul);
constexpr uint32_t kIlNrm0[] = NRM_BY(kRsqMax, kMulIeee);
constexpr uint32_t kIlNrm1[] = NRM_BY(kRsqZero, kMulIeee);
constexpr uint32_t kIlNrm2[] = NRM_BY(kRsqInf, kMulIeee);

// mova modes 0 (the legacy move: floor) and 1 (round to nearest), as integers.
constexpr uint32_t kMovaFloor[] = {22, 60, kFloorInt, 2, 7, 47};
constexpr uint32_t kMovaNearest[] = {22, 60, kNearestInt, 2, 7, 47};

// log: log2 of |a| of a copy.
constexpr uint32_t kLogAbs[] = {22, 60, kMov, 93, 7, 60, kLog, 2, 21, 93, 47};
// logp below 2.0, from the w-selected component: (exponent, mantissa in [1, 2), log2|w|, 1). The
// exponent and mantissa come from the bits, since a rounded log2 just below a power of two would
// floor to the power; a zero gives log's value in x, as it does in z.
constexpr uint32_t kLogParts[] = {22, 60, kMov, 93, 35, kSelWwww, 7,
                                  60, kLog, 94, 21, 93,
                                  60, kAnd, 95, 93, 116, 0x7F800000u,
                                  60, kShr, 95, 95, 116, 23,
                                  60, kIadd, 95, 95, 116, 0xFFFFFF81u,
                                  60, kItof, 95, 95,
                                  60, kCmpEq, 36, kOnlyX, 2, 21, 93, 94, 95,
                                  60, kAnd, 96, 93, 116, 0x007FFFFFu,
                                  60, kIor, 36, kOnlyY, 2, 96, 116, kOne,
                                  60, kMov, 36, kOnlyZ, 2, 94,
                                  60, kMov, 36, kOnlyW, 2, 72, kOne, 47};

// ln: log2 of |a| of a copy, times ln 2.
constexpr uint32_t kLn2 = 0x3F317218u;
#define LN_BY(mul) {22, 60, kMov, 93, 7, 60, kLog, 93, 21, 93, 60, mul, 2, 93, 72, kLn2, 47}
constexpr uint32_t kLnAbs[] = LN_BY(kMul);
constexpr uint32_t kIlLnAbs[] = LN_BY(kMulIeee);

// reflect a about b: a - 2 (a.b) b, with control bit 16 over b.b; the destination is written last.
#define REFLECT_BY(mul, ...) {22, 60, kDp3, 93, 7, 12, __VA_ARGS__ 60, kAdd, 93, 93, 93, \
                              60, mul, 93, 93, 12, 60, kAdd, 2, 7, 66, 93, 47}
constexpr uint32_t kReflectUnit[] = REFLECT_BY(kMul);
constexpr uint32_t kReflectScaled[] = REFLECT_BY(kMul, 60, kDp3, 94, 12, 12, 60, kRcpInf, 94, 94, 60, kMul, 93, 93, 94,);
constexpr uint32_t kIlReflectUnit[] = REFLECT_BY(kMulIeee);
constexpr uint32_t kIlReflectScaled[] =
    REFLECT_BY(kMulIeee, 60, kDp3, 94, 12, 12, 60, kRcpInf, 94, 94, 60, kMulIeee, 93, 93, 94,);

#define P(name, op, array) IlExpansionProgram{name, op, array, uint32_t(std::size(array))}

constexpr IlExpansionProgram kCmp[6] = {P("cmp ne", 13, kCmpNe), P("cmp eq", 13, kCmpEqP), P("cmp ge", 13, kCmpGeP),
                                        P("cmp gt", 13, kCmpGtP), P("cmp le", 13, kCmpLe), P("cmp lt", 13, kCmpLt)};
constexpr IlExpansionProgram kIlCmp[6] = {P("IL target cmp ne", 13, kIlCmpNe), P("IL target cmp eq", 13, kIlCmpEq),
                                          P("IL target cmp ge", 13, kIlCmpGe), P("IL target cmp gt", 13, kIlCmpGt),
                                          P("IL target cmp le", 13, kIlCmpLe), P("IL target cmp lt", 13, kIlCmpLt)};
constexpr IlExpansionProgram kSet[6] = {P("set ne", 86, kSetNe), P("set eq", 86, kSetEqP), P("set ge", 86, kSetGeP),
                                        P("set gt", 86, kSetGtP), P("set le", 86, kSetLe), P("set lt", 86, kSetLt)};
constexpr IlExpansionProgram kRcp[3] = {P("rcp fltmax", 81, kRcp0), P("rcp zero", 81, kRcp1),
                                        P("rcp infinity", 81, kRcp2)};
constexpr IlExpansionProgram kRsq[3] = {P("rsq fltmax", 85, kRsq0), P("rsq zero", 85, kRsq1),
                                        P("rsq infinity", 85, kRsq2)};
constexpr IlExpansionProgram kNrm[3] = {P("nrm fltmax", 76, kNrm0), P("nrm zero", 76, kNrm1),
                                        P("nrm infinity", 76, kNrm2)};
constexpr IlExpansionProgram kMova[2] = {P("mova floor", 72, kMovaFloor), P("mova nearest", 72, kMovaNearest)};
constexpr IlExpansionProgram kLogProgram = P("log", 60, kLogAbs);
constexpr IlExpansionProgram kLogpProgram = P("logp", 61, kLogParts);
constexpr IlExpansionProgram kLnProgram = P("ln", 58, kLnAbs);
constexpr IlExpansionProgram kIlNrm[3] = {P("IL target nrm fltmax", 76, kIlNrm0), P("IL target nrm zero", 76, kIlNrm1),
                                          P("IL target nrm infinity", 76, kIlNrm2)};
constexpr IlExpansionProgram kIlLnProgram = P("IL target ln", 58, kIlLnAbs);
constexpr IlExpansionProgram kReflect[2] = {P("reflect unit", 82, kReflectUnit), P("reflect", 82, kReflectScaled)};
constexpr IlExpansionProgram kIlReflect[2] = {P("IL target reflect unit", 82, kIlReflectUnit),
                                              P("IL target reflect", 82, kIlReflectScaled)};

constexpr IlSubprogramTables MakeTables() {
  IlSubprogramTables t{};
  t.first[0][0] = &kLogProgram;   // IL 60
  t.first[1][0] = &kLogpProgram;  // IL 61
  t.first[2][0] = &kLnProgram;    // IL 58
  t.code81[0] = &kReflect[0];     // IL 82
  t.code81[1] = &kReflect[1];
  for (uint32_t k = 0; k < 6; ++k) {
    t.six[0][k] = &kCmp[k];  // IL 13
    t.six[1][k] = &kSet[k];  // IL 86
  }
  for (uint32_t k = 0; k < 3; ++k) {
    t.own[0][k] = &kRcp[k];  // IL 81
    t.own[1][k] = &kRsq[k];  // IL 85
    t.own[2][k] = &kNrm[k];  // IL 76
  }
  t.own[3][0] = &kMova[0];  // IL 72
  t.own[3][1] = &kMova[1];
  return t;
}
constexpr IlSubprogramTables kTables = MakeTables();

constexpr IlSubprogramTables MakeIlOutputTables() {
  IlSubprogramTables t = MakeTables();
  for (uint32_t k = 0; k < 6; ++k) t.six[0][k] = &kIlCmp[k];
  for (uint32_t k = 0; k < 3; ++k) t.own[2][k] = &kIlNrm[k];
  t.first[2][0] = &kIlLnProgram;
  t.code81[0] = &kIlReflect[0];
  t.code81[1] = &kIlReflect[1];
  return t;
}
constexpr IlSubprogramTables kIlOutputTables = MakeIlOutputTables();

}  // namespace

const IlSubprogramTables* IlStandardSubprograms() { return &kTables; }
const IlSubprogramTables* IlOutputSubprograms() { return &kIlOutputTables; }
