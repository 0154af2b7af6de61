// The intrusive list node shared by instructions and blocks, and the sentinel-delimited lists.
#pragma once

#include <cstdint>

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
  bool IsEmpty() const { return head.next == &tail; }
  // Nodes between head and tail; a block's list counts its two markers.
  uint32_t Count() const {
    uint32_t n = 0;
    for (const IrListNode* p = head.next; p && p != &tail; p = p->next) ++n;
    return n;
  }
};

using BlockList = InstrList;
inline void BlockListInsertAfter(IrListNode* position, IrListNode* block) { IrListNode::LinkAfter(block, position); }
