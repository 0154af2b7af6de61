// The intrusive list node shared by instructions and blocks, and the sentinel-delimited lists.
#pragma once

struct IrListNode {
  IrListNode* prev = nullptr;
  IrListNode* next = nullptr;

  virtual ~IrListNode() = default;
  // Unlinks the node and deletes it through its arena.
  static void UnlinkAndDelete(IrListNode* node);
  static IrListNode* Unlink(IrListNode* node);
  static void LinkBefore(IrListNode* node, IrListNode* other);
  static void LinkAfter(IrListNode* node, IrListNode* other);
};

// Head and tail sentinels; the tail's next stays null, which ends every walk.
struct InstrList {
  IrListNode head;
  IrListNode tail;

  void Init();
  void DeleteAll();
  void Append(IrListNode* node) { IrListNode::LinkBefore(node, &tail); }
  bool Empty() const { return head.next == &tail; }
};

using BlockList = InstrList;
inline void BlockListInsertAfter(IrListNode* position, IrListNode* block) { IrListNode::LinkAfter(block, position); }
