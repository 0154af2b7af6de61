// Hardware opcode → meaning. Each entry names the IR operation it executes; the numbers come
// from the two opcode property tables (first generation; second and third), the meanings from
// what each IR operation computes.
#include "shader_ops.h"

namespace sim::gpu::detail {
namespace {

// Translates a hardware opcode number into the operation to execute, with its placement
// restriction and, for multiply-adds, an output scale. The encoding picks the tables: a two-source
// opcode is looked up in its generation's table and then in the common one, a three-source opcode
// in one table and then among the scaled multiply-adds. An opcode found nowhere comes back as a
// default OpInfo, which is distinct from an entry marked kNotModelled: that one is a known opcode
// without an implementation. The tables are constant and no state is kept, so lookups can come in
// any order. IsIntegerResult separately classifies the operations themselves.
struct Entry {
  unsigned short opcode;
  Op op;
  // This is the table's starting value, not the final answer: TwoSourceOp clears it for some
  // opcodes on encodings B and D.
  bool scalarOnly;
};

// Two-source opcodes shared by both tables.
constexpr Entry kCommonTwo[] = {
    {0, Op::kAdd, false},        // add (17, 50)
    {1, Op::kMul, false},        // mul (18, 52)
    {2, Op::kMulIeee, false},    // mul (183)
    {3, Op::kMax, false},        // max (22)
    {4, Op::kMin, false},        // min (24)
    {5, Op::kMaxDx10, false},    // max (184)
    {6, Op::kMinDx10, false},    // min (185)
    {8, Op::kSetE, false},       // set_relop eq (38, 89)
    {9, Op::kSetGt, false},      // (39)
    {10, Op::kSetGe, false},     // (40)
    {11, Op::kSetNe, false},     // (41)
    {12, Op::kSetEDx10, false},  // eq (186)
    {13, Op::kSetGtDx10, false}, // (187)
    {14, Op::kSetGeDx10, false}, // (188)
    {15, Op::kSetNeDx10, false}, // (189)
    {16, Op::kFract, false},     // frc (21)
    {17, Op::kTrunc, false},     // round_z (25)
    {18, Op::kCeil, false},      // (190)
    {19, Op::kRndne, false},     // (191)
    {20, Op::kFloor, false},     // round_neginf (20)
    {25, Op::kMov, false},       // mov (48)
    {26, Op::kNop, false},
    {32, Op::kPredSetE, false},  // exec-mask forms (81-84)
    {33, Op::kPredSetGt, false},
    {34, Op::kPredSetGe, false},
    {35, Op::kPredSetNe, false},
    {36, Op::kPredSetInv, false},      // (85)
    {37, Op::kPredSetPop, false},      // (86)
    {38, Op::kPredSetClr, false},      // (87)
    {39, Op::kPredSetRestore, false},  // (88)
    {40, Op::kPredSetE, false},  // predicate-only forms (43-46)
    {41, Op::kPredSetGt, false},
    {42, Op::kPredSetGe, false},
    {43, Op::kPredSetNe, false},
    {44, Op::kKillE, false},     // (31-34)
    {45, Op::kKillGt, false},
    {46, Op::kKillGe, false},
    {47, Op::kKillNe, false},
    {48, Op::kAndInt, false},    // (195)
    {49, Op::kOrInt, false},
    {50, Op::kXorInt, false},
    {51, Op::kNotInt, false},
    {52, Op::kAddInt, false},    // (199)
    {53, Op::kSubInt, false},    // (204)
    {54, Op::kMaxInt, false},
    {55, Op::kMinInt, false},
    {56, Op::kMaxUint, false},
    {57, Op::kMinUint, false},
    {58, Op::kSetEInt, false},   // (205)
    {59, Op::kSetGtInt, false},
    {60, Op::kSetGeInt, false},
    {61, Op::kSetNeInt, false},  // (210)
    {62, Op::kSetGtUint, false}, // (208)
    {63, Op::kSetGeUint, false}, // (209)
    {64, Op::kNotModelled, false}, {65, Op::kNotModelled, false}, {70, Op::kNotModelled, false},
    {71, Op::kNotModelled, false}, {72, Op::kNotModelled, false}, {73, Op::kNotModelled, false},
    {66, Op::kPredSetEInt, false},   // (215)
    {67, Op::kPredSetGtInt, false},  // (216)
    {68, Op::kPredSetGeInt, false},  // (217)
    {69, Op::kPredSetNeInt, false},  // (218)
    {74, Op::kPredSetEInt, false},   // (223)
    {75, Op::kPredSetGtInt, false},  // (225)
    {76, Op::kPredSetGeInt, false},  // (226)
    {77, Op::kPredSetNeInt, false},  // (224)
    {78, Op::kNotModelled, false}, {79, Op::kNotModelled, false},
};

// Two-source opcodes whose number has this meaning only on encodings A and B; 80 is a dot product
// here but a float-to-integer conversion in kSecondTwo. Numbers 96 to 121 are all scalar-only as
// listed. None of the numbers also occurs in kCommonTwo, so searching this table first hides no
// common entry; keep it that way when adding one.
constexpr Entry kFirstTwo[] = {
    {21, Op::kMova, false},        // mova (42)
    {22, Op::kMovaFloor, false},   // mova (161)
    {24, Op::kMovaInt, false},     // (194)
    {80, Op::kDot4, false},        // dp4 (28)
    {81, Op::kDot4Ieee, false},    // dp4 (240)
    {82, Op::kCube, false},        // cube (26)
    {83, Op::kMax4, false},        // max4 (23)
    {96, Op::kNotModelled, true},
    {97, Op::kExp, true},          // exp_vec (53)
    {98, Op::kLogClamped, true},   // log (56)
    {99, Op::kLogIeee, true},      // log (57)
    {100, Op::kRcpClamped, true},  // rcp_zeroop(fltmax) (60)
    {101, Op::kRcpFf, true},       // rcp_zeroop(zero) (61)
    {102, Op::kRcpIeee, true},     // rcp_zeroop(infinity) (62)
    {103, Op::kRsqClamped, true},
    {104, Op::kRsqFf, true},
    {105, Op::kRsqIeee, true},
    {106, Op::kSqrt, true},        // sqrt (66)
    {107, Op::kFltToInt, true},    // ftoi (242)
    {108, Op::kIntToFlt, true},    // itof (245)
    {109, Op::kUintToFlt, true},   // utof (246)
    {110, Op::kSin, true},         // sin_vec (74)
    {111, Op::kCos, true},         // cos_vec (75)
    {112, Op::kAshr, true},        // (247)
    {113, Op::kLshr, true},        // (248)
    {114, Op::kLshl, true},        // (249)
    {115, Op::kMulloInt, true},    // (250)
    {116, Op::kMulhiInt, true},
    {117, Op::kMulloUint, true},
    {118, Op::kMulhiUint, true},
    {119, Op::kNotModelled, true}, {120, Op::kNotModelled, true},
    {121, Op::kFltToUint, true},   // ftou (290)
    {23, Op::kNotModelled, false}, {27, Op::kNotModelled, false}, {28, Op::kNotModelled, false},
    {29, Op::kNotModelled, false}, {122, Op::kNotModelled, false}, {123, Op::kNotModelled, false},
    {124, Op::kNotModelled, false}, {125, Op::kNotModelled, false}, {126, Op::kNotModelled, false},
};

// Two-source opcodes for encodings C and D. The shifts sit at 21 to 23 as vector operations, where
// encodings A and B have address moves at 21 and 22. The scalar-only entries are 80 and those from
// 129 to 156, and they hold as written for C alone. Differences on D are handled in TwoSourceOp,
// so changing a row here affects both encodings.
constexpr Entry kSecondTwo[] = {
    {21, Op::kAshr, false},        // (247)
    {22, Op::kLshr, false},        // (248)
    {23, Op::kLshl, false},        // (249)
    {80, Op::kFltToInt, true},     // ftoi (242)
    {81, Op::kBfrev, false},       // (237)
    {82, Op::kAddc, false},        // (233)
    {83, Op::kSubb, false},        // (234)
    {84, Op::kGroupBarrier, false},// (348)
    {88, Op::kNotModelled, false}, {89, Op::kNotModelled, false},
    {129, Op::kExp, true},
    {130, Op::kLogClamped, true},
    {131, Op::kLogIeee, true},
    {132, Op::kRcpClamped, true},
    {133, Op::kRcpFf, true},
    {134, Op::kRcpIeee, true},
    {135, Op::kRsqClamped, true},
    {136, Op::kRsqFf, true},
    {137, Op::kRsqIeee, true},
    {138, Op::kSqrt, true},
    {141, Op::kSin, true},
    {142, Op::kCos, true},
    {143, Op::kMulloInt, true},
    {144, Op::kMulhiInt, true},
    {145, Op::kMulloUint, true},
    {146, Op::kMulhiUint, true},
    {147, Op::kNotModelled, true}, {148, Op::kNotModelled, true},
    {149, Op::kNotModelled, true}, {150, Op::kNotModelled, true}, {151, Op::kNotModelled, true},
    {152, Op::kNotModelled, true}, {153, Op::kNotModelled, true},
    {154, Op::kFltToUint, true},   // ftou (290)
    {155, Op::kIntToFlt, true},    // itof (245)
    {156, Op::kUintToFlt, true},   // utof (246)
    {160, Op::kBfm, false},        // (239)
    {162, Op::kNotModelled, false}, {163, Op::kNotModelled, false},
    {164, Op::kUbyteToFlt0, false}, {165, Op::kUbyteToFlt1, false},  // (411-414)
    {166, Op::kUbyteToFlt2, false}, {167, Op::kUbyteToFlt3, false},
    {170, Op::kBcnt, false},       // (229)
    {171, Op::kFfbhUint, false},   // (231)
    {172, Op::kFfblInt, false},    // (232)
    {173, Op::kFfbhInt, false},    // (230)
    {174, Op::kNotModelled, false},
    {176, Op::kFltToIntRpi, false},    // (243)
    {177, Op::kFltToIntFloor, false},  // (244)
    {181, Op::kMulUint24, false},      // (405)
    {184, Op::kNotModelled, false}, {185, Op::kNotModelled, false}, {186, Op::kNotModelled, false},
    {187, Op::kNotModelled, false}, {188, Op::kNotModelled, false}, {189, Op::kNotModelled, false},
    {190, Op::kDot4, false},       // dp4 (28)
    {191, Op::kDot4Ieee, false},   // dp4 (240)
    {192, Op::kCube, false},       // cube (26)
    {193, Op::kMax4, false},       // max4 (23)
    {196, Op::kNotModelled, false}, {197, Op::kNotModelled, false}, {198, Op::kNotModelled, false},
    {199, Op::kNotModelled, false}, {200, Op::kNotModelled, false}, {201, Op::kNotModelled, false},
    {202, Op::kNotModelled, false}, {203, Op::kNotModelled, false}, {205, Op::kNotModelled, false},
    {206, Op::kNotModelled, false}, {207, Op::kNotModelled, false},
    {204, Op::kMovaInt, false},    // (194)
    {214, Op::kNotModelled, false}, {215, Op::kNotModelled, false}, {224, Op::kNotModelled, false},
};

// The gaps at 17 to 19 and 21 to 23 are deliberate space for the scaled multiply-adds, which
// ThreeSourceOp derives from 16 and 20. A row added at one of those numbers would be found first
// and replace the scaled form.
constexpr Entry kFirstThree[] = {
    {8, Op::kNotModelled, false},
    {12, Op::kNotModelled, true},
    {16, Op::kMad, false},       // mad (19)
    {20, Op::kMadIeee, false},   // mad (262)
    {24, Op::kCndE, false},      // cmp_relop eq (35)
    {25, Op::kCndGt, false},     // (37)
    {26, Op::kCndGe, false},     // (36)
    {28, Op::kCndEInt, false},   // (256)
    {29, Op::kCndGtInt, false},  // (257)
    {30, Op::kCndGeInt, false},  // (258)
};

// Here 21 to 23 are left out for the scaled forms of 20. Opcode 25 directly follows the IEEE
// multiply-add at 24 and is a conditional move, so no scaled range can be derived from 24. Opcodes
// 28 to 30 mean the same as in kFirstThree.
constexpr Entry kSecondThree[] = {
    {4, Op::kBfeUint, false},      // (236)
    {5, Op::kBfeInt, false},       // (235)
    {6, Op::kBfi, false},          // (238)
    {7, Op::kNotModelled, false},
    {10, Op::kNotModelled, false},
    {11, Op::kAvgByte, false},     // (417)
    {12, Op::kByteAlign, false},   // (416)
    {13, Op::kBitAlign, false},    // (415)
    {14, Op::kSad, false},         // (418)
    {15, Op::kSadHi, false},       // (419)
    {16, Op::kMuladdUint24, false},// (406)
    {17, Op::kNotModelled, false}, // data-share operations
    {20, Op::kMad, false},
    {24, Op::kMadIeee, false},
    {25, Op::kCndE, false},
    {26, Op::kCndGt, false},
    {27, Op::kCndGe, false},
    {28, Op::kCndEInt, false},
    {29, Op::kCndGtInt, false},
    {30, Op::kCndGeInt, false},
    {31, Op::kNotModelled, true},
};

// Linear search that deduces the table length from the array. A kNotModelled row counts as found
// and returns true. On a miss the output is left untouched, and both lookup functions rely on this
// to return their default OpInfo for an unknown opcode. Only the operation and the placement flag
// are written, so the scale keeps its default.
template <size_t N>
bool Find(const Entry (&table)[N], ULONG opcode, OpInfo* out) {
  for (const Entry& e : table)
    if (e.opcode == opcode) {
      out->op = e.op;
      out->scalarOnly = e.scalarOnly;
      return true;
    }
  return false;
}

}  // namespace

// Resolves in a fixed order: exceptions for encoding D, then the generation's table, then the
// shared one. The exceptions have to come first because kSecondTwo still lists 147 and 148 for
// encoding C; looking them up before the test would report them as known on D as well.
OpInfo TwoSourceOp(ShaderEncoding enc, ULONG opcode) {
  OpInfo info;
  const bool first = enc == ShaderEncoding::A || enc == ShaderEncoding::B;
  if (first) {
    // A hit returns at once, after the placement fix for encoding B. Opcode 113 is therefore a
    // logical shift right on both A and B, but is scalar-only just on A.
    if (Find(kFirstTwo, opcode, &info)) {
      // Kinds 8 and 10 run the shifts as plain vector instructions.
      if (enc == ShaderEncoding::B && opcode >= 112 && opcode <= 114) info.scalarOnly = false;
      return info;
    }
  } else {
    // The third generation drops two opcodes and gives one a new number.
    if (enc == ShaderEncoding::D && (opcode == 147 || opcode == 148)) return info;
    // This number is absent from both tables searched for C, so there it stays an unknown opcode,
    // while on D it is known but not executed.
    if (enc == ShaderEncoding::D && opcode == 161) return {Op::kNotModelled, false};
    if (Find(kSecondTwo, opcode, &info)) {
      // The third generation places its transcendental and conversion words in the vector lanes.
      if (enc == ShaderEncoding::D) info.scalarOnly = false;
      // Clearing the flag on D concerns this table alone, since no kCommonTwo row sets it.
      return info;
    }
  }
  // The return value can be ignored: on a miss info is still the default, which is exactly what an
  // unknown opcode should give.
  Find(kCommonTwo, opcode, &info);
  return info;
}

// Expects the five-bit opcode from DecodeAluWord, so values run up to 31. The sentinel 0xFFFF used
// as the IEEE base for the later generations lies far above that, and its range test can never
// match.
OpInfo ThreeSourceOp(ShaderEncoding enc, ULONG opcode) {
  OpInfo info;
  const bool first = enc == ShaderEncoding::A || enc == ShaderEncoding::B;
  // Plain opcodes end here with the default scale. That includes the bases 16 and 20, or 20 and
  // 24, which is why the range test below may start one above each base.
  if (first ? Find(kFirstThree, opcode, &info) : Find(kSecondThree, opcode, &info)) return info;
  // The scaled multiply-adds follow their plain opcode as x2, x4 and x0.5 (the second generation
  // has no room for the IEEE form's).
  const ULONG mad = first ? 16 : 20, madIeee = first ? 20 : 0xFFFF;
  // The distance from the base is stored as the scale code. On A or B, opcode 18 is 16 + 2, so it
  // becomes kMad with code 2, meaning x4; opcode 21 becomes kMadIeee with code 1, meaning x2. On C
  // or D, opcode 23 is 20 + 3, giving kMad with code 3, meaning x0.5. Scaled forms are never
  // scalar-only.
  for (const ULONG base : {mad, madIeee})
    if (opcode > base && opcode <= base + 3) return {base == mad ? Op::kMad : Op::kMadIeee, false, opcode - base};
  return info;
}

// Tells whether an operation's result is an integer or raw bit pattern instead of a float. The
// result type decides, not the sources: kFltToInt is listed, while kIntToFlt and kUbyteToFlt0 are
// not. A new operation falls to the default and counts as non-integer, so one that produces
// integers has to be added to the list.
bool IsIntegerResult(Op op) {
  switch (op) {
    case Op::kMova: case Op::kMovaFloor: case Op::kMovaInt:
    // The DX10 compares belong here, but the plain kSetE, kSetGt, kSetGe and kSetNe do not,
    // although both families compare floats.
    case Op::kSetEDx10: case Op::kSetGtDx10: case Op::kSetGeDx10: case Op::kSetNeDx10:
    case Op::kAndInt: case Op::kOrInt: case Op::kXorInt: case Op::kNotInt: case Op::kAddInt:
    case Op::kSubInt: case Op::kMaxInt: case Op::kMinInt: case Op::kMaxUint: case Op::kMinUint:
    case Op::kSetEInt: case Op::kSetGtInt: case Op::kSetGeInt: case Op::kSetNeInt:
    case Op::kSetGtUint: case Op::kSetGeUint:
    case Op::kFltToInt: case Op::kFltToUint: case Op::kFltToIntRpi: case Op::kFltToIntFloor:
    case Op::kAshr: case Op::kLshr: case Op::kLshl: case Op::kMulloInt: case Op::kMulhiInt:
    case Op::kMulloUint: case Op::kMulhiUint: case Op::kMulUint24: case Op::kBfrev: case Op::kAddc:
    case Op::kSubb: case Op::kBfm: case Op::kBcnt: case Op::kFfbhUint: case Op::kFfblInt:
    // The integer conditional moves qualify, while kCndE, kCndGt and kCndGe take the default.
    case Op::kFfbhInt: case Op::kCndEInt: case Op::kCndGtInt: case Op::kCndGeInt: case Op::kBfeUint:
    case Op::kBfeInt: case Op::kBfi: case Op::kMuladdUint24: case Op::kBitAlign: case Op::kByteAlign:
    case Op::kAvgByte: case Op::kSad: case Op::kSadHi:
      return true;
    // The kPredSet family ends up here too, including the forms that compare integers, such as
    // kPredSetEInt, and so does kNotModelled.
    default:
      return false;
  }
}

}  // namespace sim::gpu::detail
