// What each hardware ALU opcode computes, per generation: the model's own table.
#pragma once

#include "sim/gpu/shader_core.h"

namespace sim::gpu::detail {

enum class Op : unsigned char {
  kNone = 0,
  kAdd, kMul, kMulIeee, kMax, kMin, kMaxDx10, kMinDx10,
  kSetE, kSetGt, kSetGe, kSetNe, kSetEDx10, kSetGtDx10, kSetGeDx10, kSetNeDx10,
  kFract, kTrunc, kCeil, kRndne, kFloor, kMova, kMovaFloor, kMovaInt, kMov, kNop,
  kPredSetE, kPredSetGt, kPredSetGe, kPredSetNe, kPredSetInv, kPredSetPop, kPredSetClr, kPredSetRestore,
  kKillE, kKillGt, kKillGe, kKillNe,
  kAndInt, kOrInt, kXorInt, kNotInt, kAddInt, kSubInt, kMaxInt, kMinInt, kMaxUint, kMinUint,
  kSetEInt, kSetGtInt, kSetGeInt, kSetNeInt, kSetGtUint, kSetGeUint,
  kPredSetEInt, kPredSetGtInt, kPredSetGeInt, kPredSetNeInt,
  kDot4, kDot4Ieee, kCube, kMax4,
  kExp, kLogClamped, kLogIeee, kRcpClamped, kRcpFf, kRcpIeee, kRsqClamped, kRsqFf, kRsqIeee, kSqrt,
  kSin, kCos,
  kFltToInt, kFltToUint, kIntToFlt, kUintToFlt, kFltToIntRpi, kFltToIntFloor,
  kAshr, kLshr, kLshl, kMulloInt, kMulhiInt, kMulloUint, kMulhiUint, kMulUint24,
  kBfrev, kAddc, kSubb, kBfm, kBcnt, kFfbhUint, kFfblInt, kFfbhInt, kUbyteToFlt0, kUbyteToFlt1,
  kUbyteToFlt2, kUbyteToFlt3, kGroupBarrier,
  // three-source
  kMad, kMadIeee, kCndE, kCndGt, kCndGe, kCndEInt, kCndGtInt, kCndGeInt, kBfeUint, kBfeInt, kBfi,
  kMuladdUint24, kBitAlign, kByteAlign, kAvgByte, kSad, kSadHi,
  kNotModelled,  // a known opcode whose meaning the model does not carry yet
};

struct OpInfo {
  Op op = Op::kNone;
  bool scalarOnly = false;  // runs only in the fifth lane
  ULONG omod = 0;           // three-source words carry their output scale in the opcode: 1 x2, 2 x4, 3 x0.5
};

// The meaning of a two-source or three-source opcode in an encoding; kNone for an unknown one.
OpInfo TwoSourceOp(ShaderEncoding enc, ULONG opcode);
OpInfo ThreeSourceOp(ShaderEncoding enc, ULONG opcode);
bool IsIntegerResult(Op op);

}  // namespace sim::gpu::detail
