// The expansion programs of the standard table and of the per-target alternatives. Words are the
// interpreter's codes; a code's operand words follow it on the same line where they fit. Rows whose
// meaning the translators' vocabulary does not state are listed with their chosen meaning in
// il_program_meanings.md.
#include <array>
#include <iterator>

#include "il_expansion.h"

namespace {

constexpr uint32_t kIlOpcodes = 399;

// IR opcodes the programs create.
enum : uint32_t {
  kAdd = 17, kMulZero = 18, kFloor = 20, kFrc = 21, kMax = 22, kMin = 24, kCmpEq = 35, kCmpGe = 36, kCmpGt = 37,
  kMov = 48, kMul = 52, kMulIeee = 183, kExp = 53, kLog = 56,
  kSin = 74, kCos = 75, kDerivX = 153, kDerivY = 155,
  kKill = 116, kLocalRead = 346, kLt = 187, kIgt = 206, kUgt = 208, kCmovLogical = 256, kDlt = 340, kDeq = 341,
  kDge = 342, kD2f = 336, kResInfo = 107, kAnd = 195, kAshr = 247, kShr = 248, kShl = 249, kUdiv = 407, kUmod = 409, kDp2Add = 261, kDp3 = 27, kDp4 = 28,
  kRcpInf = 62, kSqrt = 66, kCeil = 190, kIadd = 199, kIsub = 204, kImul = 250, kUmul = 252,
};
// Selector presets (a byte per lane naming the source component) and destination presets (a byte
// per lane: 0 as the IL mask says, 1 not written).
constexpr uint32_t kSelYzxw = 0x03000201u, kSelZxyw = 0x03010002u, kSelXxxx = 0, kSelYyyy = 0x01010101u,
                   kSelWwww = 0x03030303u;
constexpr uint32_t kOnlyX = 0x01010100u, kOnlyY = 0x01010001u, kOnlyZ = 0x01000101u, kOnlyW = 0x00010101u,
                   kOnlyXW = 0x00010100u;
constexpr uint32_t kInvTwoPi = 0x3E22F983u;  // 1 / (2 pi): kinds 8, 10 and later read sine angles in turns
constexpr uint32_t kOne = 0x3F800000u, kZero = 0, kLog2E = 0x3FB8AA3Bu, kPlus128 = 0x43000000u, kMinus128 = 0xC3000000u;

// ---- programs reproduced as given ----
constexpr uint32_t kIl1[] = {22, 60, kMax, 2, 7, 66, 7, 47};
constexpr uint32_t kIl6[] = {22, 28, 47};
constexpr uint32_t kIl7[] = {22, 55, 108, 26, 46, 47};
constexpr uint32_t kIl10[] = {22, 60, kMax, 93, 7, 12, 60, kMin, 93, 93, 16, 60, kMov, 2, 93, 47};
constexpr uint32_t kIl12[] = {22, 60, kCmpEq, 2, 7, 2, 12, 47};
constexpr uint32_t kIl16[] = {22, 41, 47};
constexpr uint32_t kIl17[] = {22, 55, 108, 41, 46, 47};
constexpr uint32_t kIl39[] = {22, 44, 47};
constexpr uint32_t kIl41[] = {22, 46, 47};
constexpr uint32_t kIl42[] = {22, 58, 47};
constexpr uint32_t kIl51[] = {22, 60, kDerivX, 93, 7, 60, kDerivY, 94, 7, 60, kAdd, 2, 21, 93, 21, 94, 47};
constexpr uint32_t kIl52[] = {22, 55, 108, 47};
constexpr uint32_t kIl59[] = {22, 60, kResInfo, 87, 2, 7, 47};
constexpr uint32_t kIl60[] = {22, 23, 47};
constexpr uint32_t kIl61[] = {22, 24, 47};
constexpr uint32_t kIl62[] = {22, 59, 47};
constexpr uint32_t kIl113[] = {22, 59, 47};

// ---- authored control flow ----
// breaknz / breakz: an IF on the source's test that breaks (the reader turns them into ifnz / ifz and
// a break, so these run only when a row is reached directly).
constexpr uint32_t kIl101[] = {22, 55, 120, 26, 46, 47};
// continuenz / continuez: an IF on the source's test that continues the loop.
constexpr uint32_t kIl106[] = {22, 55, 120, 41, 46, 47};
// The output phases: 304 gives a type-2 shader its output count, 306 and 307 open the counted
// output loop of kinds 2 and 3 (code 141 names them), 308 ends a phase (code 143).
constexpr uint32_t kIl304[] = {22, 142, 47};
constexpr uint32_t kIl306[] = {22, 141, 47};
constexpr uint32_t kIl308[] = {22, 143, 47};
constexpr uint32_t kIl105[] = {22, 55, 117, 47};   // case: an IF on the switch value, its else the next case
constexpr uint32_t kIl108[] = {22, 47};            // default: its body runs in the last case's else part
constexpr uint32_t kIl109[] = {22, 118, 47};       // endswitch: one region closed per exit
constexpr uint32_t kIl111[] = {22, 55, 120, 47};   // ifnz / ifz: an IF on the source's test

// ---- authored programs ----
constexpr uint32_t kIl13[] = {22, 37, 47};  // cmp_relop: by relation
// The programs that multiply through IR 52 take the multiply as a parameter: the IL-output target
// builds them with IR 183, the same IEEE multiply with an IL record (mul, control 1) to go back to.
#define CRS(mul) {22,                                        /* cross product */ \
                  60, mul, 93, 35, kSelYzxw, 7, 35, kSelZxyw, 12,                 \
                  60, mul, 94, 35, kSelZxyw, 7, 35, kSelYzxw, 12,                 \
                  60, kAdd, 2, 93, 66, 94, 47}
constexpr uint32_t kIl19[] = CRS(kMul);
constexpr uint32_t kIlOut19[] = CRS(kMulIeee);
// dp2add: a.x * b.x + a.y * b.y + the first selected component of c, narrowed once.
constexpr uint32_t kIl33[] = {22, 60, kDp2Add, 2, 7, 12, 35, kSelXxxx, 16, 47};
// dst: (1, a.y * b.y, a.z, b.w), built in scratch and moved under the destination's own mask: a
// swizzled source may read a lane an earlier step wrote, and a lane preset writes past the mask.
#define DST(mul) {22, 60, kMov, 93, 72, kOne,          \
                  60, mul, 36, kOnlyY, 93, 7, 12,      \
                  60, kMov, 36, kOnlyZ, 93, 7,         \
                  60, kMov, 36, kOnlyW, 93, 12,        \
                  60, kMov, 2, 93, 47}
constexpr uint32_t kIl36[] = DST(kMul);
constexpr uint32_t kIlOut36[] = DST(kMulIeee);
#define EXP_E(mul) {22, 60, mul, 93, 7, 72, kLog2E, 60, kExp, 2, 93, 47}  // e^x
constexpr uint32_t kIl44[] = EXP_E(kMul);
constexpr uint32_t kIlOut44[] = EXP_E(kMulIeee);
// expp of vertex shaders below 2.0, from the w-selected component: (2^floor(w), w - floor(w), 2^w,
// 1), taken into scratch first so that the destination may be the source.
constexpr uint32_t kIl46[] = {22, 60, kMov, 93, 35, kSelWwww, 7,
                              60, kFloor, 94, 93,
                              60, kExp, 36, kOnlyX, 2, 94,
                              60, kFrc, 36, kOnlyY, 2, 93,
                              60, kExp, 36, kOnlyZ, 2, 93,
                              60, kMov, 36, kOnlyW, 2, 72, kOne, 47};
constexpr uint32_t kIl53[] = {22, 55, 107, 47};
constexpr uint32_t kIl55[] = {22, 60, kKill, 93, 7, 47};  // discard: the kill tests every lane of the source
// lit: (1, max(x, 0), x > 0 and y > 0 ? y^w : 0, 1) with w held to [-128, 128]; the hardware has
// no lit instruction, so the power goes through log, the zero-keeping multiply and exp as pow does.
// The source is copied first so that the destination may be the source.
constexpr uint32_t kIl57[] = {22, 60, kMov, 93, 7,
                              60, kMax, 94, 35, kSelWwww, 93, 72, kMinus128,
                              60, kMin, 94, 94, 72, kPlus128,
                              60, kLog, 95, 35, kSelYyyy, 93,
                              60, kMulZero, 95, 94, 95,
                              60, kExp, 95, 95,
                              60, kCmpGt, 95, 35, kSelYyyy, 93, 95, 72, kZero,
                              60, kCmpGt, 36, kOnlyZ, 2, 35, kSelXxxx, 93, 95, 72, kZero,
                              60, kMax, 36, kOnlyY, 2, 35, kSelXxxx, 93, 72, kZero,
                              60, kMov, 36, kOnlyXW, 2, 72, kOne, 47};
constexpr uint32_t kIl58[] = {22, 25, 47};  // ln: by control field (given)
// lrp: a * (b - c) + c, the destination written last.
#define LRP(mul) {22, 60, kAdd, 93, 12, 66, 16, 60, mul, 93, 7, 93, 60, kAdd, 2, 93, 16, 47}
constexpr uint32_t kIl63[] = LRP(kMul);
constexpr uint32_t kIlOut63[] = LRP(kMulIeee);
constexpr uint32_t kIl72[] = {22, 76, 47};  // mova: by rounding mode
constexpr uint32_t kIl76[] = {22, 75, 47};  // nrm: by zero-operand mode
// pow: 2^(b * log2|a|); the zero-keeping multiply makes 0^0 and 1^inf 1, and adding +0.0 first
// turns an exponent of -0.0 into the +0.0 it keeps.
constexpr uint32_t kIl78[] = {22, 60, kMov, 93, 7, 60, kLog, 93, 21, 93, 60, kAdd, 94, 12, 72, kZero,
                              60, kMulZero, 93, 94, 93, 60, kExp, 2, 93, 47};
constexpr uint32_t kIl81[] = {22, 73, 47};  // rcp: by zero-operand mode
constexpr uint32_t kIl82[] = {22, 81, 47};  // reflect: by control bit 16 (divide by b.b)
constexpr uint32_t kIl85[] = {22, 74, 47};  // rsq: by zero-operand mode
constexpr uint32_t kIl86[] = {22, 39, 47};  // set: by relation
// sgn: (a > 0) - (-a > 0), so zero and NaN give +0.0.
constexpr uint32_t kIl87[] = {22, 60, kCmpGt, 93, 7, 72, kOne, 72, kZero,
                              60, kCmpGt, 94, 66, 7, 72, kOne, 72, kZero,
                              60, kAdd, 2, 93, 66, 94, 47};
constexpr uint32_t kIl91[] = {22, 60, kAdd, 2, 7, 66, 12, 47};
// sincos: x = cos, y = sin of the first selected component, taken into scratch first so that the
// destination may be the source.
constexpr uint32_t kSinCos[] = {22, 60, kMov, 93, 35, kSelXxxx, 7,
                                60, kCos, 36, kOnlyX, 2, 93,
                                60, kSin, 36, kOnlyY, 2, 93, 47};
// The same where the hardware reads turns: the angle is scaled on its way into scratch.
constexpr uint32_t kSinCosTurns[] = {22, 60, kMul, 93, 35, kSelXxxx, 7, 72, kInvTwoPi,
                                     60, kCos, 36, kOnlyX, 2, 93,
                                     60, kSin, 36, kOnlyY, 2, 93, 47};
constexpr uint32_t kIl156[] = {22, 60, kShl, 2, 7, 12, 47};
constexpr uint32_t kIl157[] = {22, 60, kAshr, 2, 7, 12, 47};
constexpr uint32_t kIl158[] = {22, 60, kShr, 2, 7, 12, 47};
constexpr uint32_t kIl159[] = {22, 60, kUdiv, 2, 7, 12, 47};
constexpr uint32_t kIl160[] = {22, 60, kUmod, 2, 7, 12, 47};
constexpr uint32_t kIl185[] = {22, 60, kSin, 2, 7, 47};
// tan of the w-selected component into every lane: sin times the reciprocal of cos (no IR divides
// floats); the infinity mode keeps a zero cosine an infinity.
#define TAN(mul) {22, 60, kCos, 93, 35, kSelWwww, 7, 60, kRcpInf, 93, 93, \
                  60, kSin, 94, 35, kSelWwww, 7, 60, mul, 2, 94, 93, 47}
constexpr uint32_t kIl92[] = TAN(kMul);
constexpr uint32_t kIl92Turns[] = {22, 60, kMul, 95, 35, kSelWwww, 7, 72, kInvTwoPi,
                                   60, kCos, 93, 95, 60, kRcpInf, 93, 93,
                                   60, kSin, 94, 95, 60, kMul, 2, 94, 93, 47};
constexpr uint32_t kIlOut92[] = TAN(kMulIeee);
constexpr uint32_t kIl186[] = {22, 60, kCos, 2, 7, 47};

// ceil: the rounding toward plus infinity; a zero result keeps the source's sign.
constexpr uint32_t kIl11[] = {22, 60, kCeil, 2, 7, 47};
// length and distance: the square root of a four-component dot product, into every lane; the
// difference goes to scratch first so that the destination may be a source.
constexpr uint32_t kIl56[] = {22, 60, kDp4, 93, 7, 7, 60, kSqrt, 2, 93, 47};
constexpr uint32_t kIl31[] = {22, 60, kAdd, 93, 7, 66, 12, 60, kDp4, 94, 93, 93, 60, kSqrt, 2, 94, 47};
// dot2: x and y products, narrowed once; adding -0.0 leaves every sum as it is, -0.0 included.
constexpr uint32_t kIl188[] = {22, 60, kDp2Add, 2, 7, 12, 72, 0x80000000u, 47};
// The integer rows: negate as 0 - a; the multiply-adds keep the low word of the product, through
// opcodes the hardware executes (umad has no instruction of its own).
constexpr uint32_t kIl154[] = {22, 60, kIsub, 2, 116, 0, 7, 47};
constexpr uint32_t kIl146[] = {22, 60, kImul, 93, 7, 12, 60, kIadd, 2, 93, 16, 47};
constexpr uint32_t kIl161[] = {22, 60, kUmul, 93, 7, 12, 60, kIadd, 2, 93, 16, 47};
// Flip by dot: c where dp4(a, b) has its sign bit set, else -c (the arithmetic shift spreads the
// sign bit over the word that cmov_logical tests); a NaN dot keeps c, since nothing fixes its sign.
constexpr uint32_t kIl47[] = {22, 60, kDp4, 93, 7, 12, 60, kAshr, 94, 93, 116, 31,
                              60, kCmovLogical, 94, 94, 66, 16, 16, 60, kCmpGe, 2, 93, 94, 16, 47};
// The second move row reads like the first.
constexpr uint32_t kIl189[] = {22, 60, kMov, 2, 7, 47};

// Comparisons of the names the IL re-emitter gives: lt, ilt and the unsigned one test a < b, which
// their IR opcodes (source 1 greater than source 2) read with the sources exchanged.
constexpr uint32_t kIl153[] = {22, 60, kIgt, 2, 12, 7, 47};
constexpr uint32_t kIl164[] = {22, 60, kUgt, 2, 12, 7, 47};
constexpr uint32_t kIl178[] = {22, 60, kLt, 2, 12, 7, 47};
// cmov_logical: b where a is a non-zero word, else c.
constexpr uint32_t kIl173[] = {22, 60, kCmovLogical, 2, 7, 16, 12, 47};
// The double-precision rows: d2f, dlt, deq, dge on their IR opcodes.
constexpr uint32_t kIl194[] = {22, 60, kD2f, 2, 7, 47};
constexpr uint32_t kIl204[] = {22, 60, kDeq, 2, 7, 12, 47};
constexpr uint32_t kIl205[] = {22, 60, kDge, 2, 7, 12, 47};
constexpr uint32_t kIl206[] = {22, 60, kDlt, 2, 7, 12, 47};

// Local-storage reads: the local store read at the label of the control field, indexed by source 0
// in units of the label (IL 219: the second storage class, plus source 1).
constexpr uint32_t kIl216[] = {22, 60, kLocalRead, 2, 133, 139, 47};
constexpr uint32_t kIl219[] = {22, 60, kLocalRead, 2, 133, 152, 47};

// Matrix products (the reader's rows 392-396 for IL 69): one dot product per matrix row, the rows
// being elements 0-3 of source 1, each into its lane of scratch first so that the destination may
// be the vector, then one move through the IL mask.
#define ROWS2(dp) 60, dp, 36, kOnlyX, 93, 7, 12, 60, dp, 36, kOnlyY, 93, 7, 13
#define ROWS3(dp) ROWS2(dp), 60, dp, 36, kOnlyZ, 93, 7, 14
#define ROWS4(dp) ROWS3(dp), 60, dp, 36, kOnlyW, 93, 7, 15
constexpr uint32_t kM4x4[] = {22, ROWS4(kDp4), 60, kMov, 2, 93, 47};
constexpr uint32_t kM4x3[] = {22, ROWS3(kDp4), 60, kMov, 36, kOnlyW ^ 0x01010101u, 2, 93, 47};
constexpr uint32_t kM3x4[] = {22, ROWS4(kDp3), 60, kMov, 2, 93, 47};
constexpr uint32_t kM3x3[] = {22, ROWS3(kDp3), 60, kMov, 36, kOnlyW ^ 0x01010101u, 2, 93, 47};
constexpr uint32_t kM3x2[] = {22, ROWS2(kDp3), 60, kMov, 36, 0x01010000u, 2, 93, 47};

// Texture fetches: the fetch table gives the IR form; 94 and 95 build their coordinate from two
// sources (the explicit-level form of 94 by token bit 25).
constexpr uint32_t kFetch[] = {22, 49, 47};
constexpr uint32_t kFetchBiasOrLevel[] = {22, 51, 47};
constexpr uint32_t kFetchGradient[] = {22, 52, 47};

// Kind 5 does not take the shift amount modulo 32 itself.
constexpr uint32_t kShl5[] = {22, 60, kAnd, 93, 12, 116, 31, 60, kShl, 2, 7, 93, 47};
constexpr uint32_t kAshr5[] = {22, 60, kAnd, 93, 12, 116, 31, 60, kAshr, 2, 7, 93, 47};
constexpr uint32_t kShr5[] = {22, 60, kAnd, 93, 12, 116, 31, 60, kShr, 2, 7, 93, 47};
constexpr uint32_t kIl18Wide[] = {22, 60, kMul, 93, 7, 72, kInvTwoPi, 60, kCos, 2, 93, 47};
constexpr uint32_t kIl88Wide[] = {22, 60, kMul, 93, 7, 72, kInvTwoPi, 60, kSin, 2, 93, 47};
// The IL-output target's IR reads radians: its re-emitted IL is the translators' own.
constexpr uint32_t kIlOut18[] = {22, 60, kCos, 2, 7, 47};
constexpr uint32_t kIlOut88[] = {22, 60, kSin, 2, 7, 47};

struct Words {
  uint32_t ilOpcode;
  const uint32_t* words;
  uint32_t count;
};
#define W(op, array) Words{op, array, uint32_t(std::size(array))}

constexpr Words kStandardWords[] = {
    W(1, kIl1),     W(6, kIl6),     W(7, kIl7),     W(10, kIl10),   W(12, kIl12),   W(13, kIl13),
    W(16, kIl16),   W(17, kIl17),   W(19, kIl19),   W(36, kIl36),   W(39, kIl39),   W(41, kIl41),
    W(42, kIl42),   W(44, kIl44),   W(46, kIl46),   W(51, kIl51),   W(52, kIl52),   W(53, kIl53),
    W(55, kIl55),   W(57, kIl57),   W(58, kIl58),   W(59, kIl59),   W(60, kIl60),   W(61, kIl61),   W(62, kIl62),
    W(63, kIl63),   W(76, kIl76),   W(78, kIl78),   W(81, kIl81),   W(82, kIl82),   W(85, kIl85),   W(86, kIl86),
    W(87, kIl87),   W(89, kSinCos), W(91, kIl91),   W(100, kSinCos), W(113, kIl113), W(156, kIl156),
    W(33, kIl33),   W(72, kIl72),   W(93, kFetch),  W(94, kFetchBiasOrLevel), W(95, kFetchGradient),
    W(96, kFetch),  W(97, kFetch),  W(134, kFetch), W(136, kFetch), W(137, kFetch), W(138, kFetch),
    W(139, kFetch), W(140, kFetch), W(141, kFetch), W(199, kFetch), W(201, kFetch), W(292, kFetch),
    W(293, kFetch), W(294, kFetch), W(319, kFetch), W(320, kFetch), W(321, kFetch), W(351, kFetch),
    W(101, kIl101), W(102, kIl101), W(106, kIl106), W(107, kIl106),
    W(304, kIl304), W(306, kIl306), W(307, kIl306), W(308, kIl308), W(105, kIl105), W(108, kIl108), W(109, kIl109), W(111, kIl111),
    W(112, kIl111), W(216, kIl216), W(219, kIl219), W(153, kIl153), W(164, kIl164), W(173, kIl173),
    W(178, kIl178), W(194, kIl194), W(204, kIl204), W(205, kIl205), W(206, kIl206),
    W(392, kM4x4),  W(393, kM4x3),  W(394, kM3x4),  W(395, kM3x3),  W(396, kM3x2),
    W(11, kIl11),   W(31, kIl31),   W(56, kIl56),   W(92, kIl92),   W(146, kIl146), W(154, kIl154),
    W(161, kIl161), W(188, kIl188), W(189, kIl189), W(47, kIl47),
    W(157, kIl157), W(158, kIl158), W(159, kIl159), W(160, kIl160), W(185, kIl185), W(186, kIl186),
};

constexpr std::array<IlExpansionProgram, kIlOpcodes> MakeStandard() {
  std::array<IlExpansionProgram, kIlOpcodes> programs{};
  for (uint32_t i = 0; i < kIlOpcodes; ++i) programs[i] = {"standard", i, nullptr, 0};
  for (const Words& w : kStandardWords) programs[w.ilOpcode] = {"standard", w.ilOpcode, w.words, w.count};
  return programs;
}
constexpr std::array<IlExpansionProgram, kIlOpcodes> kStandard = MakeStandard();

struct AltProgram {
  IlProgramSet set;
  IlExpansionProgram program;
};
#define A(set, name, op, array) {set, {name, op, array, uint32_t(std::size(array))}}
#define NONE(set, name, op) {set, {name, op, nullptr, 0}}

constexpr AltProgram kAlt[] = {
    A(IlProgramSet::ShiftKind5, "shift kind 5", 156, kShl5),
    A(IlProgramSet::ShiftKind5, "shift kind 5", 157, kAshr5),
    A(IlProgramSet::ShiftKind5, "shift kind 5", 158, kShr5),
    A(IlProgramSet::A, "A", 89, kSinCos),
    A(IlProgramSet::A, "A", 92, kIl92),
    A(IlProgramSet::A, "A", 100, kSinCos),
    A(IlProgramSet::B, "B", 89, kSinCosTurns),
    A(IlProgramSet::B, "B", 92, kIl92Turns),
    A(IlProgramSet::B, "B", 100, kSinCosTurns),
    A(IlProgramSet::Wide, "wide", 185, kIl88Wide),
    A(IlProgramSet::Wide, "wide", 186, kIl18Wide),
    A(IlProgramSet::Option159, "option 159", 186, kIl186),
    A(IlProgramSet::WideOwn, "wide own", 18, kIl18Wide),
    A(IlProgramSet::WideOwn, "wide own", 88, kIl88Wide),
    A(IlProgramSet::Option9Off, "option 9 off", 159, kIl159),
    A(IlProgramSet::Option9Off, "option 9 off", 160, kIl160),
    A(IlProgramSet::Gen2, "second generation", 206, kIl206),
    A(IlProgramSet::Gen2, "second generation", 216, kIl216),
    NONE(IlProgramSet::Gen2, "second generation", 217),
    A(IlProgramSet::Gen2, "second generation", 219, kIl219),
    NONE(IlProgramSet::Gen2, "second generation", 220),
    A(IlProgramSet::Gen3, "third generation", 159, kIl159),
    A(IlProgramSet::Gen3, "third generation", 160, kIl160),
    A(IlProgramSet::IlOutput, "IL output", 13, kIl13),  // by relation from the target's own table
    A(IlProgramSet::IlOutput, "IL output", 19, kIlOut19),
    A(IlProgramSet::IlOutput, "IL output", 36, kIlOut36),
    A(IlProgramSet::IlOutput, "IL output", 44, kIlOut44),
    A(IlProgramSet::IlOutput, "IL output", 63, kIlOut63),
    A(IlProgramSet::IlOutput, "IL output", 92, kIlOut92),
    A(IlProgramSet::IlOutput, "IL output", 18, kIlOut18),
    A(IlProgramSet::IlOutput, "IL output", 88, kIlOut88),
    A(IlProgramSet::IlOutput, "IL output", 89, kSinCos),
    A(IlProgramSet::IlOutput, "IL output", 100, kSinCos),
};

}  // namespace

const IlExpansionProgram* IlStandardProgram(uint32_t ilOpcode) {
  return ilOpcode < kIlOpcodes ? &kStandard[ilOpcode] : nullptr;
}

const IlExpansionProgram* IlAltProgram(IlProgramSet set, uint32_t ilOpcode) {
  for (const AltProgram& alt : kAlt)
    if (alt.set == set && alt.program.ilOpcode == ilOpcode) return &alt.program;
  return nullptr;
}

