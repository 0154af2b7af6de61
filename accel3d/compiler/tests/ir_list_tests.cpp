/*
 * Checks the instruction list inside a block and the queries that blocks answer about their
 * contents and dominators. A new block already holds a start and an end marker, and instructions
 * appended or prepended through the block land between them. Outside the markers the list has head
 * and tail nodes, which are not instructions. Order is checked by reading opcodes forward through
 * next and, where relinking could go wrong, backward through prev, so that a half-updated link
 * shows up.
 */
#include <vector>

#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

struct ListTest : ContextFixture {
  ShaderGraph graph;
  void SetUp() override {
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
    graph.context = context;
    context->graph = &graph;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  IrInst* Make(uint32_t opcode) { return IrInst::Create(opcode, *context); }
  static std::vector<uint32_t> Opcodes(const IrBlock& b) {
    std::vector<uint32_t> out;
    // The tail is the node without a next, so the walk stops before casting it to an instruction.
    // The markers are real instructions and are included; an empty list gives an empty result.
    for (const IrListNode* n = b.instrs.head.next; n && n->next; n = n->next)
      out.push_back(static_cast<const IrInst*>(n)->Opcode());
    return out;
  }
};

TEST_F(ListTest, MarkersStayFirstAndLast) {
  IrBlock& b = *IrBlock::New<IrBlock>(*context);
  EXPECT_EQ(Opcodes(b), (std::vector<uint32_t>{kIrOpStartMarker, kIrOpEndMarker}));
  EXPECT_FALSE(b.HasMoreThanTwoInstrs());
  EXPECT_EQ(b.startMarker->block, &b);
  IrInst* x = Make(141);
  b.AppendInstr(x);
  EXPECT_TRUE(b.HasMoreThanTwoInstrs());
  b.PrependInstr(Make(140));
  b.AppendInstr(Make(146));
  b.InsertInstrAfter(x, Make(147));
  b.InsertInstrBefore(x, Make(13));
  EXPECT_EQ(Opcodes(b), (std::vector<uint32_t>{kIrOpStartMarker, 140, 13, 141, 147, 146, kIrOpEndMarker}));
  EXPECT_EQ(x->block, &b);
  b.DeleteInstr(x);
  EXPECT_EQ(Opcodes(b), (std::vector<uint32_t>{kIrOpStartMarker, 140, 13, 147, 146, kIrOpEndMarker}));
  // Backward links agree with forward ones.
  std::vector<uint32_t> back;
  // The head is recognised by its address and never cast, just as the forward walk stops short of
  // the tail.
  for (const IrListNode* n = b.instrs.tail.prev; n != &b.instrs.head; n = n->prev)
    back.insert(back.begin(), static_cast<const IrInst*>(n)->Opcode());
  EXPECT_EQ(back, Opcodes(b));
  // Clearing the list itself takes the markers out too, which block-level insertion keeps in
  // place.
  b.instrs.DeleteAll();
  EXPECT_TRUE(b.instrs.IsEmpty());
}

TEST_F(ListTest, UnlinkAnswersTheNextNodeAndKeepsOwnLinks) {
  // A bare list has no markers, so after Init the nodes link directly to head and tail.
  InstrList l;
  l.Init();
  IrInst* a = Make(16);
  IrInst* b = Make(120);
  l.Append(a);
  l.Append(b);
  EXPECT_EQ(IrListNode::Unlink(a), b);
  // The removed node still points to its old successor, so a walk standing on it can go on.
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(l.head.next, b);
  EXPECT_EQ(b->prev, &l.head);
  EXPECT_EQ(l.tail.next, nullptr);
}

// Placing an instruction where it already is (a block made with its instruction, then appended to)
// changes nothing: relinking would make it its own neighbour and every walk through it circle.
TEST_F(ListTest, PlacingAnInstructionWhereItIsKeepsTheListSound) {
  IrBlock& b = *IrBlock::New<IrBlock>(*context);
  IrInst* x = Make(141);
  IrInst* y = Make(146);
  b.AppendInstr(x);
  b.AppendInstr(x);
  b.AppendInstr(y);
  // From here to the last InsertInstrAfter, each call asks for a place already held: x is before
  // y, y is after x, and then each is placed beside itself.
  b.InsertInstrBefore(y, x);
  b.InsertInstrAfter(x, y);
  b.InsertInstrBefore(x, x);
  b.InsertInstrAfter(y, y);
  b.PrependInstr(Make(140));
  EXPECT_EQ(Opcodes(b), (std::vector<uint32_t>{kIrOpStartMarker, 140, 141, 146, kIrOpEndMarker}));
  std::vector<uint32_t> back;
  // The size limit ends the walk if the links form a circle, so a damaged list fails the
  // comparison instead of hanging the test.
  for (const IrListNode* n = b.instrs.tail.prev; n != &b.instrs.head && back.size() < 8; n = n->prev)
    back.insert(back.begin(), static_cast<const IrInst*>(n)->Opcode());
  EXPECT_EQ(back, Opcodes(b));
}

TEST_F(ListTest, CountsExportLikeAndOpcode116) {
  IrBlock& b = *IrBlock::New<IrBlock>(*context);
  b.AppendInstr(Make(101));  // memory access
  b.AppendInstr(Make(21));   // ALU
  IrInst* unlinked = Make(21);
  // Appending does not set the flag again, so this ALU instruction stays out of the count. The
  // total of 2 comes from opcode 101 and the first 21; 141 is of neither kind.
  unlinked->ClearFlag(kInstLinked);
  b.AppendInstr(unlinked);
  b.AppendInstr(Make(141));
  EXPECT_EQ(b.CountExportLike(), 2u);
  EXPECT_FALSE(b.HasOpcode116());
  // Either the block flag or an instruction of that opcode is enough. The flags are reset before
  // the append so that the second check cannot pass on the flag set here.
  b.flags |= kBlockHasOpcode116;
  EXPECT_TRUE(b.HasOpcode116());
  b.flags = 0;
  b.AppendInstr(Make(kIrOp116));
  EXPECT_TRUE(b.HasOpcode116());
  context->blockCounter = 7;
  EXPECT_EQ(ContextBlockCounter(&graph), 7u);
}

TEST_F(ListTest, DominatorChainQueries) {
  //      entry
  //      /   \.
  //     a     b
  //     |
  //     c
  IrBlock& entry = *IrBlock::New<IrBlock>(*context);
  IrBlock& a = *IrBlock::New<IrBlock>(*context);
  IrBlock& b = *IrBlock::New<IrBlock>(*context);
  IrBlock& c = *IrBlock::New<IrBlock>(*context);
  // Only these pointers describe the tree. The entry block has no dominator, which ends each
  // chain.
  a.immediateDominator = &entry;
  b.immediateDominator = &entry;
  c.immediateDominator = &a;
  EXPECT_TRUE(a.Dominates(&a));
  EXPECT_TRUE(entry.Dominates(&c));
  EXPECT_FALSE(b.Dominates(&c));
  EXPECT_EQ(IrBlock::NearestCommonDominator(&c, &b), &entry);
  // When one block dominates the other, it is itself the answer, whichever way round the two are
  // passed.
  EXPECT_EQ(IrBlock::NearestCommonDominator(&c, &a), &a);
  EXPECT_EQ(IrBlock::NearestCommonDominator(&a, &c), &a);
  EXPECT_EQ(IrBlock::NearestCommonDominator(&b, &b), &b);
  IrBlock& lone = *IrBlock::New<IrBlock>(*context);
  // Blocks whose chains never meet have no common dominator, and the answer is null.
  EXPECT_EQ(IrBlock::NearestCommonDominator(&lone, &c), nullptr);
}

}  // namespace
