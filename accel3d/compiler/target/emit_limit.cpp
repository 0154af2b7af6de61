// The IL target's guard of a geometry program's emits under stream output: a running output offset
// skips every emit once the program has written its output-vertex limit, and every output write
// addresses the current vertex's slot.
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kIrEmit = 270;
constexpr uint32_t kIrEmitCut = 289;
constexpr uint32_t kIrOutputWrite = 272;
constexpr uint32_t kIrIntGreaterEqual = 207;
constexpr uint32_t kIrIntAdd = 199;
constexpr uint32_t kIrBranch = 135;
constexpr uint32_t kIrMove = 48;
// Branch relation: taken while the condition is zero.
constexpr uint32_t kRelationZero = 6;

bool IsTerminator(const IrInst* i) { return i->DescHas(kFb1, 0x10) || i == i->block->endMarker; }

IrInst* Next(IrInst* i) {
  IrListNode* n = i->next;
  return n && n->next ? static_cast<IrInst*>(n) : nullptr;
}

void Fill(uint32_t* v, uint32_t value) { v[0] = v[1] = v[2] = v[3] = value; }

}  // namespace

void ChipInfoIl::EmitLimitRewrite(uint32_t stride, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->regTable || !g->entryBlock) c.Fail(kIcInternalCheck);
  VirtualReg* offset = g->regTable->FindOrCreate(0, c.freshCounter++, 0);
  VirtualReg* reached = g->regTable->FindOrCreate(0, c.freshCounter++, 0);
  uint32_t values[4];
  IrInst* init = IrInst::CreateDestSrc(kIrMove, offset, kMaskOnlyX, nullptr, kSelIdentity, c);
  Fill(values, 0);
  init->SetSourceLiteralBits(g, 1, values);
  // First in the entry block: an emit there must already see the offset.
  g->entryBlock->PrependInstr(init);
  const uint32_t limit = stride * uint32_t(g->programWords.maxEmitCount > 0 ? g->programWords.maxEmitCount : 0);

  for (IrListNode* bn = g->blocks.head.next; bn && bn != &g->blocks.tail;) {
    IrBlock* original = static_cast<IrBlock*>(bn);
    IrListNode* after = bn->next;  // the walk resumes here: the new blocks are not visited
    IrBlock* b = original;
    for (IrInst* i = b->startMarker ? Next(b->startMarker) : nullptr; i;) {
      const uint32_t op = i->Opcode();
      if (i->TestFlag(kInstLinked) && op == kIrOutputWrite) {
        // The write's index moves to source 3 and the vertex's offset takes its place; a write
        // without an index only gains the offset.
        if (i->sourceCount >= 2) {
          i->EnsureOperand(3);
          i->CopyOperandFrom(3, i, 2);
          i->SetOperandSwizzle(3, kSelXXXX);
          i->sourceCount = 3;
        } else {
          i->EnsureOperand(2);
          i->sourceCount = 2;
        }
        i->BindOperandReg(2, offset);
        i->SetOperandSwizzle(2, kSelXXXX);
      }
      if (!i->TestFlag(kInstLinked) || (op != kIrEmit && op != kIrEmitCut) || IsTerminator(i)) {
        i = Next(i);
        continue;
      }
      b = GuardEmit(i, b, offset, reached, stride, limit, c);
      i = Next(b->startMarker);
    }
    bn = after;
  }
}

// Splits B at the emit I: B, H (if O < L), T1 (I; O += s), K (else), J (join), T2 (the rest of B).
// Answers T2, where the scan goes on.
IrBlock* ChipInfoIl::GuardEmit(IrInst* emit, IrBlock* b, VirtualReg* offset, VirtualReg* reached, uint32_t stride,
                               uint32_t limit, CompileContext& c) {
  ShaderGraph* g = c.graph;
  // The rewrite splits a straight-line block; an emit in a block that branches has no place here.
  if (b->SuccessorCount() > 1 || b->IsIfHeader() || b->IsLoopHeader())
    c.Fail(kIcNoTableEntry, int32_t(emit->Opcode()));
  uint32_t values[4];
  IrInst* test = IrInst::CreateDestSrc2(kIrIntGreaterEqual, reached, kMaskOnlyX, offset, kSelXXXX, nullptr,
                                        kSelIdentity, c);
  Fill(values, limit);
  test->SetSourceLiteralInt(g, 2, values);
  b->InsertInstrBefore(emit, test);

  IrBlock* t1 = IrBlock::New<IrBlock>(c);
  IrBlock* t2 = IrBlock::New<IrBlock>(c);
  IrInst* rest = Next(emit);
  IrListNode::Unlink(emit);
  t1->AppendInstr(emit);
  while (rest && !IsTerminator(rest)) {
    IrInst* n = Next(rest);
    IrListNode::Unlink(rest);
    t2->AppendInstr(rest);
    rest = n;
  }
  IrInst* step = IrInst::CreateDestSrc2(kIrIntAdd, offset, kMaskOnlyX, offset, kSelXXXX, nullptr, kSelIdentity, c);
  Fill(values, stride);
  step->SetSourceLiteralInt(g, 2, values);
  t1->AppendInstr(step);

  IrInst* branch = IrInst::Create(kIrBranch, c);
  branch->sourceCount = 1;
  branch->BindOperandReg(1, reached);
  branch->SetOperandSwizzle(1, kSelXXXX);
  branch->classData[0] = kRelationZero;
  auto* h = IfHeaderBlock::ConstructWithCondition(c, branch, IrBlock::EnclosingHeader(b), t1);
  branch->block = h;
  IrBlock* k = IrBlock::New<IrBlock>(c);
  IrBlock* j = h->footer;
  h->elseArm = k;
  h->nestLevel = t2->nestLevel = b->nestLevel;
  IrListNode* at = b;
  for (IrBlock* n : {static_cast<IrBlock*>(h), t1, k, j, t2}) {
    g->InsertBlockAfter(at, n);
    at = n;
  }
  IrBlock* p = b->SuccessorCount() == 1 ? b->Successor(0) : nullptr;
  if (p) IrBlock::MoveSuccessorEdge(b, p, h);
  else IrBlock::AddSuccessor(b, h);
  IrBlock::AddSuccessor(h, k);
  IrBlock::AddSuccessor(t1, j);
  IrBlock::AddSuccessor(k, j);
  IrBlock::AddSuccessor(j, t2);
  if (p) IrBlock::AddSuccessor(t2, p);
  return t2;
}
