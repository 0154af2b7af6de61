// Scheduler nodes, their edges, register webs and the group record.
#pragma once

#include <cstdint>

#include "alu_group_model.h"
#include "ir_list.h"

struct BumpArena;
struct GrowArray;
struct RegWeb;
struct SchedList;
struct SchedNode;

// Edge kinds.
constexpr int32_t kEdgeData = 0;
constexpr int32_t kEdgeOrderedWrite = 1;
constexpr int32_t kEdgeReadBeforeWrite = 2;
constexpr int32_t kEdgePartialTie = 3;
constexpr int32_t kEdgeFetchFence = 4;
constexpr int32_t kEdgeLoopCounter = 5;
constexpr int32_t kEdgeThreadId = 6;

struct SchedEdge {
  SchedNode* from = nullptr;
  SchedNode* to = nullptr;
  int32_t kind = kEdgeData;
  int32_t latency = 1;
  int32_t operand = 0;
  int32_t subOperand = 0;
  uint8_t mask[4] = {1, 1, 1, 1};
  bool fromFetch = false;
  uint32_t MaskBits() const { return uint32_t(mask[0] != 0) | uint32_t(mask[1] != 0) << 1 | uint32_t(mask[2] != 0) << 2 | uint32_t(mask[3] != 0) << 3; }
};

// Edge array of a node: capacity from 2, doubling, from the pass arena.
struct SchedEdgeArray {
  SchedEdge** data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  void Append(SchedEdge* e, BumpArena* arena);
};

struct SchedNode : IrListNode {
  int32_t fetchDepth = 0;
  int32_t position = 0;
  int32_t height = 1;
  int32_t topDepth = 1;
  bool critical = false;
  int32_t nearSuccFlagged = 0;
  int32_t nearSuccClass1 = 0;
  int32_t nearSuccClass2 = 0;
  int32_t cycle = -1;  // placed in this cycle; -1 while unscheduled (outside values: 0)
  int32_t earliest = 0;
  int32_t predsLeft = 0;
  IrInst* inst = nullptr;
  int32_t index = 0;
  SchedEdgeArray out;
  SchedEdgeArray in;
  int32_t usesLeft[4] = {};
  int32_t unitKind = 0;
  bool choosesComponents = false;
  bool flexible = false;  // the model's free-component answer when the node was counted
  int32_t regGain = 0;
  RegWeb* web = nullptr;
  bool isSourceCopy = false;
  bool deferredMark = false;
  SchedNode* nextLockUser = nullptr;
  bool reachesFence = false;
  SchedList* list = nullptr;  // the scheduler list holding the node, if any
  // Component choice: the instruction's fixed-component flags (the position is decided).
  uint8_t fixedComponent[4] = {};

  // The edge views the policy reads.
  SchedEdge** inEdges() const { return in.data; }
  uint32_t inCount() const { return in.count; }
  SchedEdge** outEdges() const { return out.data; }
  uint32_t outCount() const { return out.count; }
  bool HasUsesLeft() const { return usesLeft[0] > 0 || usesLeft[1] > 0 || usesLeft[2] > 0 || usesLeft[3] > 0; }
};

// A doubly linked list over the nodes' own links; a node is on at most one list.
struct SchedList {
  SchedNode* first = nullptr;
  SchedNode* last = nullptr;
  int32_t count = 0;
  bool Empty() const { return first == nullptr; }
  void Append(SchedNode* n);
  void Prepend(SchedNode* n);
  void InsertAfter(SchedNode* at, SchedNode* n);
  void Remove(SchedNode* n);
  void Clear();
  static SchedNode* Next(const SchedNode* n) { return static_cast<SchedNode*>(n->next); }
  static SchedNode* Prev(const SchedNode* n) { return static_cast<SchedNode*>(n->prev); }
};

// Partial writers of one value share a web so that they land in one register.
struct RegWeb {
  uint8_t componentMask[4] = {};
  int32_t writerCount[4] = {};
  int32_t reg = -1;
  SchedNode* owner = nullptr;
  uint8_t writeFlags[4] = {1, 1, 1, 1};
  int32_t memberCount = 0;
  int32_t earliestFree = 0x7FFFFFFF;

  void AddMember(const uint8_t* flags);
  void RemoveMember(const uint8_t* flags);
  uint32_t MaskBits() const;
};

// Five lane slots and the further members (literal and constant-cache helpers, lane-less nodes).
struct SchedGroup {
  SchedNode* lane[kLaneCount] = {};
  GrowArray* members = nullptr;
};
