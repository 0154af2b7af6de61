#include "ir_list.h"

#include "arena.h"

IrListNode* IrListNode::Unlink(IrListNode* node) {
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  return node->next;
}

// A node already in place (or placed by itself) stays: relinking it would make it its own
// neighbour, and every walk through it would circle there.
void IrListNode::LinkBefore(IrListNode* node, IrListNode* other) {
  if (node == other || node == other->prev) return;
  node->prev = other->prev;
  if (other->prev) other->prev->next = node;
  node->next = other;
  other->prev = node;
}

void IrListNode::LinkAfter(IrListNode* node, IrListNode* other) {
  if (node == other || node == other->next) return;
  node->next = other->next;
  if (other->next) other->next->prev = node;
  node->prev = other;
  other->next = node;
}

void IrListNode::UnlinkAndDelete(IrListNode* node) {
  Unlink(node);
  ArenaDelete(node);
}

void InstrList::Init() {
  head.prev = nullptr;
  head.next = &tail;
  tail.prev = &head;
  tail.next = nullptr;
}

void InstrList::DeleteAll() {
  IrListNode* node = head.next;
  while (node && node != &tail) {
    IrListNode* next = node->next;
    ArenaDelete(node);
    node = next;
  }
  Init();
}
