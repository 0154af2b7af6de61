// Scheduler nodes and the group record. The dependence graph that builds nodes and edges comes
// later; until then a node carries what the model and the policy read.
#pragma once

#include <cstdint>

#include "alu_group_model.h"

struct GrowArray;
struct SchedNode;

struct SchedEdge {
  SchedNode* from;
  SchedNode* to;
  bool fetch;  // the edge's end is a fetch (SchedPolicy::IsFetch when the edge is built)
};

struct SchedNode {
  IrInst* inst = nullptr;
  int32_t cycle = 0;  // issue cycle; 0 or less: not issued
  int32_t unitKind = 0;
  bool flexible = false;
  bool choosesComponents = false;
  int32_t nearSuccClass1 = 0;
  int32_t nearSuccClass2 = 0;
  int32_t nearSuccFlagged = 0;
  SchedEdge** inEdges = nullptr;
  uint32_t inCount = 0;
  SchedEdge** outEdges = nullptr;
  uint32_t outCount = 0;
};

// Five lane slots and the further members (literal and constant-cache helpers, lane-less nodes).
struct SchedGroup {
  SchedNode* lane[kLaneCount] = {};
  GrowArray* members = nullptr;
};
