// Clause policies: fetch and own-clause recognition, and the clause starts (flag 0x400) that the
// issue order implies.
#include "alu_group_model.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "sched_node.h"
#include "sched_types.h"

// Clause boundaries follow from the issue order: NoteScheduled takes a node whose cycle is already
// set, sorts its instruction by descriptor bits and opcode, and flags it where the running clause
// cannot take it. clauseKind and clauseStart carry the running clause from one call to the next,
// so nodes have to be reported in the order they issue.
bool SchedPolicy::IsFetch(const IrInst* inst) const { return inst->DescHas(kFb0, 0x20); }

bool SchedPolicyHw::IsFetch(const IrInst* inst) const { return inst->DescHas(kFb6, 0x40) || inst->Opcode() == 274; }

bool SchedPolicyIl::IsFetch(const IrInst* inst) const {
  uint32_t op = inst->Opcode();
  return inst->DescHas(kFb0, 0x09) || op == 176 || op == 177 || op == 274;
}

bool ChipInfo::IsSpecialGroupDef(const IrInst* instruction) const {
  return schedPolicy && schedPolicy->IsFetch(instruction);
}

bool SchedPolicyHw::IsOtherClause(const IrInst* inst) const {
  uint32_t op = inst->Opcode();
  if (inst->DescHas(kFb1, 0x60)) return true;
  if (op == 176 && !inst->DescHas(kFb3, 0x04)) return true;
  if (op == 270 || op == 287 || op == 289 || op == 177) return true;
  // The kind word of the first kind/value pair.
  if (inst->DescHas(kFb4, 0x40) && inst->classData[0] != 0) return true;
  return inst->DescHas(kFb5, 0x05);
}

void SchedPolicyHw::StartClause(IrInst* inst, int32_t t) {
  inst->flags[0] |= kIfClauseStart;
  clauseStart = t;
}

void SchedPolicyHw::NoteScheduled(SchedNode* node) {
  IrInst* inst = node->inst;
  int32_t t = node->cycle;
  if (IsOtherClause(inst)) {
    StartClause(inst, t);
    // Kind 0 matches neither 1 nor 2, so whatever follows cannot join across this instruction.
    clauseKind = 0;
    return;
  }
  if (IsFetch(inst)) lastFetchCycle = t;
  if (inst->DescHas(kFb0, 0x20)) {
    if (clauseKind != 1) {
      StartClause(inst, t);
      clauseKind = 1;
      return;
    }
    // A fetch reading the result of a fetch of this clause, or of one not issued yet, cannot join it.
    SchedEdge** edges = useInEdges ? node->inEdges() : node->outEdges();
    uint32_t count = useInEdges ? node->inCount() : node->outCount();
    for (uint32_t i = 0; i < count && edges; ++i) {
      const SchedEdge* e = edges[i];
      if (!e || !e->fromFetch) continue;
      const SchedNode* other = useInEdges ? e->from : e->to;
      // Cycle -1 is an unplaced node and 0 a value from outside; both break the clause.
      if (other && (other->cycle <= 0 || other->cycle >= clauseStart)) {
        StartClause(inst, t);
        return;
      }
    }
    // With a limit of 8 and a start at cycle 10, a fetch at 17 joins and one at 18 starts anew.
    if (t - clauseStart >= int32_t(context->target ? context->target->ClauseGroupParam() : 8)) StartClause(inst, t);
    return;
  }
  if (!inst->DescHas(kFb0, 0x80)) return;
  if (clauseKind != 2) {
    // This start is recorded without flagging the instruction.
    clauseStart = t;
    clauseKind = 2;
  } else if (inst->flags[0] & kIfClauseStart) {
    clauseStart = t;
  }
}
