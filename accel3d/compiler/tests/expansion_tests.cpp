// The unsigned divide expansion run through a small interpreter of its opcodes, and the derivative
// lowering's area, masks and neighbour offsets.
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "chip_gen.h"
#include "chip_holder.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_emit.h"
#include "il_translate.h"
#include "test_support.h"

namespace {

struct ExpansionTarget : ChipInfoGen1 {
  bool derivative = false;
  uint32_t scratchWords = 1024;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  bool SupportsOpcode(uint32_t) const override { return derivative; }
  uint32_t ScratchSizeWords() const override { return scratchWords; }
};

struct ExpansionTest : ContextFixture {
  ExpansionTarget target;
  ChipInfo* savedTarget = nullptr;
  ShaderGraph* graph = nullptr;
  IrBlock* block = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    block = IrBlock::New<IrBlock>(*context);
    graph->InsertBlockAfter(graph->entryBlock, block);
    savedTarget = context->target;
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    context->target = &target;
  }
  void TearDown() override {
    context->target = savedTarget;
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  void SetOption(uint32_t n, bool on) {
    if (on) {
      context->SetOption(n);
      target.SetFeature(n);
    } else {
      context->ClearOption(n);
    }
  }
};

// Runs a block's instructions on four-lane registers of 32-bit words.
struct Interpreter {
  std::map<const VirtualReg*, uint32_t[4]> regs;
  std::string unknown;

  static float F(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  static uint32_t B(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  }
  uint32_t Read(const IrInst* i, uint32_t k, uint32_t lane) {
    const IrOperand* op = i->Operand(k);
    uint32_t comp = op->selector[lane] & 3;
    if (op->type == kRegTypeLiteral) {
      auto* def = reinterpret_cast<const IrInst*>(*op->reg->defs->At(0));
      return reinterpret_cast<const LiteralWords*>(def->classData)->pairs[comp].value;
    }
    return regs[op->reg][comp];
  }
  void Run(const IrBlock* b) {
    for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) Step(static_cast<const IrInst*>(n));
  }
  void Step(const IrInst* i) {
    uint32_t out[4];
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t a = Read(i, 1, c);
      uint32_t b = i->sourceCount >= 2 ? Read(i, 2, c) : 0;
      uint32_t s = i->sourceCount >= 3 ? Read(i, 3, c) : 0;
      uint64_t wide = uint64_t(a) * b;
      switch (i->Opcode()) {
        case 48: out[c] = a; break;
        case 246: out[c] = B(float(a)); break;
        case 62: out[c] = F(a) == 0.0f ? B(INFINITY) : B(1.0f / F(a)); break;
        case 183: out[c] = B(F(a) * F(b)); break;
        case 290: {
          float f = F(a);
          out[c] = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(f);
          break;
        }
        case 252: out[c] = uint32_t(wide); break;
        case 253: out[c] = uint32_t(wide >> 32); break;
        case 204: out[c] = a - b; break;
        case 199: out[c] = a + b; break;
        case 209: out[c] = a >= b ? 0xFFFFFFFFu : 0; break;
        case 195: out[c] = a & b; break;
        case 256: out[c] = a ? s : b; break;
        default: unknown += std::to_string(i->Opcode()) + " "; out[c] = 0;
      }
    }
    uint32_t* d = regs[i->OperandReg(0)];
    for (uint32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(c)) d[c] = out[c];
  }
};

TEST_F(ExpansionTest, UnsignedDivideAndModuloMatchRealDivision) {
  SetOption(162, true);
  SetOption(9, false);
  const uint32_t n[4] = {7, 0xFFFFFFFFu, 5, 1000000007u};
  const uint32_t d[4] = {2, 1, 0, 3};
  for (bool quotient : {true, false}) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    graph->InsertBlockAfter(block, b);
    VirtualReg* dividend = graph->Reg(0, 1);
    VirtualReg* divisor = graph->Reg(0, 2);
    VirtualReg* result = graph->Reg(0, 3);
    graph->ExpandUnsignedDivide(result, kMaskAll, dividend, kSelIdentity, divisor, kSelIdentity, quotient, b);
    Interpreter run;
    std::memcpy(run.regs[dividend], n, sizeof n);
    std::memcpy(run.regs[divisor], d, sizeof d);
    run.Run(b);
    EXPECT_EQ(run.unknown, "");
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t want = d[c] == 0 ? 0xFFFFFFFFu : quotient ? n[c] / d[c] : n[c] % d[c];
      EXPECT_EQ(run.regs[result][c], want) << (quotient ? "div " : "mod ") << n[c] << " / " << d[c];
    }
  }
}

TEST_F(ExpansionTest, DivideKeepsItsOperandsForTheTargetUnderOption9) {
  SetOption(9, true);
  graph->ExpandUnsignedDivide(graph->Reg(0, 3), kMaskX, graph->Reg(0, 1), kSelIdentity, graph->Reg(0, 2),
                              kSelIdentity, false, block);
  auto* last = static_cast<IrInst*>(block->endMarker->prev);
  EXPECT_EQ(last->Opcode(), 435u);
  EXPECT_EQ(last->sourceCount, 3u);
}

// A derivative instruction in x or y, fine or coarse, writing x and y of register 0:9.
IrInst* Derivative(ShaderGraph* g, IrBlock* b, uint32_t op, bool fine) {
  IrInst* i = IrInst::CreateDestSrc(op, g->Reg(0, 9), MakeSelector(0, 0, 1, 1), g->Reg(0, 4), kSelIdentity,
                                    *g->context);
  if (fine) i->word |= kIrWordFineDerivative;
  g->AppendInstrToBlock(i, b);
  return i;
}

std::string AndAndOffset(const IrBlock* b) {
  std::string out;
  for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
    auto* i = static_cast<const IrInst*>(n);
    if (i->Opcode() == 195 || (i->Opcode() == 199 && i->OperandReg(1) != i->OperandReg(0))) out += DumpInstr(i) + "\n";
  }
  return out;
}

TEST_F(ExpansionTest, DerivativesShareOneAreaAndUseTheirMasks) {
  graph->scratchMemorySize = 20;
  Derivative(graph, block, 153, false);
  Derivative(graph, block, 155, true);
  graph->PostTranslatePass(*context);
  EXPECT_EQ(graph->derivativeArea, 32) << "the next multiple of 16";
  EXPECT_EQ(graph->scratchMemorySize, 32u + 256u) << "one area for both";
  std::string dump = DumpBlockInstrs(block);
  EXPECT_EQ(dump.find("153 "), std::string::npos);
  EXPECT_EQ(dump.find("155 "), std::string::npos);
  // Coarse x: mask -16, neighbour +4; fine y: mask -12, neighbour +8.
  std::string masks = AndAndOffset(block);
  EXPECT_NE(masks.find("K(-16,-16,-16,-16)"), std::string::npos) << masks;
  EXPECT_NE(masks.find("K(-12,-12,-12,-12)"), std::string::npos) << masks;
  EXPECT_LT(masks.find("K(4,4,4,4)"), masks.find("K(-12,-12,-12,-12)")) << masks;
  EXPECT_GT(masks.find("K(8,8,8,8)"), masks.find("K(-12,-12,-12,-12)")) << masks;
  size_t reads = 0;
  for (size_t p = dump.find("472 "); p != std::string::npos; p = dump.find("472 ", p + 1)) ++reads;
  EXPECT_EQ(reads, 4u) << "one neighbour read per written component of each";
}

TEST_F(ExpansionTest, DerivativeAreaThatDoesNotFitFails) {
  target.scratchWords = 64;  // 256 bytes: no room after 16 bytes in use
  graph->scratchMemorySize = 16;
  Derivative(graph, block, 153, false);
  EXPECT_TRUE(Exits([&] { graph->PostTranslatePass(*context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcScratchOverflow));
}

TEST_F(ExpansionTest, TargetsWithADerivativeKeepIt) {
  target.derivative = true;
  Derivative(graph, block, 153, false);
  graph->PostTranslatePass(*context);
  EXPECT_NE(DumpBlockInstrs(block).find("153 "), std::string::npos);
  EXPECT_EQ(graph->derivativeArea, -1);
}

}  // namespace
