// Small instruction questions the scheduler's parts share.
#pragma once

#include <cstdint>

#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "sched_node.h"
#include "sched_types.h"

constexpr int32_t kRtMfn = 36;
constexpr int32_t kRtOri = 76;
constexpr int32_t kRtC = 1;

// The descriptor's flag bits 0-7: flag byte 16 (flag 0.0 chooses the fetch view's flag byte too).
inline bool SchedDescFlag(const IrInst* i, uint8_t bit) { return i->DescHas(kFb0, bit); }

inline bool SchedHasUses(const IrInst* i) { return i->uses && i->uses->size > 0; }
inline bool SchedIsFence(const IrInst* i) { return i->DescHas(kFb2, 0x01) && i->OperandRegType(0) == kRtMfn; }
inline bool SchedIsFixed(const IrInst* i) { return (i->flags[0] & (kIfFixedA | kIfFixedB)) || i->DescHas(kFb4, 0x04); }

// The instruction's node-index word (its first spare word, free outside scheduling).
inline uint32_t SchedNodeIndexWord(const IrInst* i) { return i->spare[0]; }
inline void SchedSetNodeIndexWord(IrInst* i, uint32_t k) { i->spare[0] = k; }

// Components written, as bits x=1 .. w=8.
inline uint32_t SchedWriteBits(const IrInst* i) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(i->DestWritesComponent(c)) << c;
  return m;
}

// A fresh virtual number from the context's counter; the register allocator colours it later.
inline void SchedGiveFreshNumber(CompileContext& c, IrInst* i) {
  i->ops[0].number = c.freshCounter++;
  i->flags[0] &= ~kIfHasRegister;
}

inline IrListNode* SchedFirstInstr(const IrBlock* b) { return b->startMarker ? b->startMarker->next : b->instrs.head.next; }
inline bool SchedAtEnd(const IrBlock* b, const IrListNode* p) { return !p || !p->next || p == b->endMarker; }


// Range over the nodes of an arena array.
struct SchedNodeRange {
  GrowArray* a;
  struct It {
    uintptr_t* p;
    SchedNode* operator*() const { return reinterpret_cast<SchedNode*>(*p); }
    It& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(const It& o) const { return p != o.p; }
  };
  It begin() const { return {a && a->data ? a->data : nullptr}; }
  It end() const { return {a && a->data ? a->data + a->size : nullptr}; }
};
inline SchedNodeRange SchedNodes(GrowArray* a) { return {a}; }
inline void SchedFreeArray(GrowArray* a) {
  if (!a) return;
  if (a->data) a->arena->Free(a->data);
  a->arena->Free(a);
}
