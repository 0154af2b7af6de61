// Register types and instruction flags the scheduler and its models name.
#pragma once

#include <cstdint>

constexpr int32_t kRtConstB = 2;
constexpr int32_t kRtLiteralKi = 13;
constexpr int32_t kRtLoop = 43;
constexpr int32_t kRtVli = 45;
constexpr int32_t kRtAddr = 47;
constexpr int32_t kRtFp = 56;
constexpr int32_t kRtSmb = 63;
constexpr int32_t kRtKc = 73;
constexpr int32_t kRtKcAl = 74;
constexpr int32_t kRtCk = 75;
constexpr int32_t kRtTri = 77;
constexpr int32_t kRtITid = 83;
constexpr int32_t kRtGds = 91;
constexpr int32_t kRtSbi = 94;
constexpr int32_t kRtUav = 95;
constexpr int32_t kRtHWid = 97;
constexpr int32_t kRtLdsParam = 101;

// Instruction flag word 0.
constexpr uint32_t kIfFixedA = 0x2;
constexpr uint32_t kIfJoinsNext = 0x4;  // another member of the same ALU group follows
constexpr uint32_t kIfKeptLive = 0x10;
constexpr uint32_t kIfBeyondBlock = 0x20;
constexpr uint32_t kIfHasRegister = 0x40;
constexpr uint32_t kIfClauseStart = 0x400;
constexpr uint32_t kIfScalarLane = 0x800;
constexpr uint32_t kIfFetchAddress = 0x1000;
constexpr uint32_t kIfNoLane = 0x8000;
constexpr uint32_t kIfNoComponent = 0x10000;
constexpr uint32_t kIfFixedB = 0x20000000;

// Operand flag of a read served by the preceding group or the queue, not the register file.
constexpr uint32_t kModForwarded = 0x8;

// Opcode property row bits the lane classes read.
constexpr uint32_t kRowAlu = 0x2;
constexpr uint32_t kRowScalarOnly = 0x4;
constexpr uint32_t kRowGroupInst = 0x8;
