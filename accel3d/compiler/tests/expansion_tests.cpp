// The unsigned divide expansion run through a small interpreter of its opcodes, and the derivative
// lowering's area, masks and neighbour offsets.
#include <cmath>
#include <cstring>
#include <map>
#include <vector>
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

  // The graph and its block are built while the fixture's own target is still installed. The test
  // target then borrows that target's opcode table and is swapped in last, once its register map,
  // table and context are filled.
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
  // The saved target goes back first because `target` is a member of this fixture and the base
  // class should not be left pointing at it. The graph pointer is cleared so that nothing later
  // follows it to the destroyed graph.
  void TearDown() override {
    context->target = savedTarget;
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Switching on sets both the context's option and the target's feature. Switching off clears the
  // context's option only, so a feature set earlier in a test stays set on the target.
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
  // Keyed by register address. A register that was never written reads as zero in all four lanes,
  // because the map value-initialises a new entry.
  std::map<const VirtualReg*, uint32_t[4]> regs;
  // Collects the numbers of opcodes that Step cannot execute. Tests expect it to be empty, since a
  // result computed past an unknown opcode would mean nothing.
  std::string unknown;
  uint32_t size[4] = {};  // what a size query answers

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
  // Fetches one lane of source k as raw bits, following that lane's selector. Only the low two
  // selector bits count here, so a selector of 4 or more wraps round to a real component instead
  // of reading a constant.
  uint32_t Read(const IrInst* i, uint32_t k, uint32_t lane) {
    const IrOperand* op = i->Operand(k);
    uint32_t comp = op->selector[lane] & 3;
    uint32_t v;
    if (op->type == kRegTypeLiteral) {
      // A literal has no entry in `regs`; its value lives in the class data of the instruction
      // that defines the register.
      auto* def = reinterpret_cast<const IrInst*>(*op->reg->defs->At(0));
      v = reinterpret_cast<const LiteralWords*>(def->classData)->pairs[comp].value;
    } else {
      v = regs[op->reg][comp];
    }
    // Absolute value is applied before negation, so a source with both modifiers yields -|v|. Both
    // work on the float sign bit, not as two's-complement integer operations.
    if (i->SourceAbs(k)) v &= 0x7FFFFFFFu;
    if (i->SourceNeg(k)) v ^= 0x80000000u;
    return v;
  }
  // Executes straight-line code between the block's two markers, which are not instructions
  // themselves. `until` is exclusive: execution stops just before it, which lets a test examine
  // the registers that instruction would read.
  void Run(const IrBlock* b, const IrInst* until = nullptr) {
    for (const IrListNode* n = b->startMarker->next; n != b->endMarker && n != until; n = n->next)
      Step(static_cast<const IrInst*>(n));
  }
  // All four lanes are computed into `out` before any is stored. An instruction that writes a
  // register it also reads, perhaps with a swizzle, therefore sees the old values in every lane.
  void Step(const IrInst* i) {
    uint32_t out[4];
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t a = Read(i, 1, c);
      uint32_t b = i->sourceCount >= 2 ? Read(i, 2, c) : 0;
      uint32_t s = i->sourceCount >= 3 ? Read(i, 3, c) : 0;
      // The full 64-bit product serves both multiply opcodes: 252 keeps the low half and 253 the
      // high half. For 0xFFFFFFFF * 2 these are 0xFFFFFFFE and 1.
      uint64_t wide = uint64_t(a) * b;
      switch (i->Opcode()) {
        case 48: out[c] = a; break;
        case 246: out[c] = B(float(a)); break;
        // Zero of either sign gives positive infinity, which is how a zero divisor enters the
        // float part of a division.
        case 62: out[c] = F(a) == 0.0f ? B(INFINITY) : B(1.0f / F(a)); break;
        case 183: out[c] = B(F(a) * F(b)); break;
        case 290: {
          float f = F(a);
          // Saturating conversion. The negated comparison sends NaN to 0 along with zero and
          // negatives, and anything from 2^32 up becomes all ones. A plain cast of such values
          // would be undefined in C++.
          out[c] = !(f > 0.0f) ? 0u : f >= 4294967296.0f ? 0xFFFFFFFFu : uint32_t(f);
          break;
        }
        case 252: out[c] = uint32_t(wide); break;
        case 253: out[c] = uint32_t(wide >> 32); break;
        case 204: out[c] = a - b; break;
        case 199: out[c] = a + b; break;
        // An unsigned comparison that yields a full-width mask, so its result works both as an AND
        // operand and as the condition of opcode 256.
        case 209: out[c] = a >= b ? 0xFFFFFFFFu : 0; break;
        case 195: out[c] = a & b; break;
        // A nonzero condition picks the third source and zero picks the second, the reverse of the
        // order in which the operands are listed.
        case 256: out[c] = a ? s : b; break;
        case 245: out[c] = B(float(int32_t(a))); break;
        case 17: out[c] = B(F(a) + F(b)); break;
        case 18: out[c] = B(F(a) * F(b)); break;
        case 22: out[c] = B(std::fmax(F(a), F(b))); break;
        case 24: out[c] = B(std::fmin(F(a), F(b))); break;
        case 57: out[c] = B(std::log2(F(a))); break;
        case 291: out[c] = size[c]; break;
        // This runs once per lane, so one unsupported instruction is listed four times.
        default: unknown += std::to_string(i->Opcode()) + " "; out[c] = 0;
      }
    }
    // An output scale of -1 halves the float result; other scales are not modelled. Halving the
    // log2 of a squared length gives the log2 of the length: log2(128 * 128) = 14 becomes 7.
    if (i->outputScale == -1)
      for (uint32_t& o : out) o = B(F(o) * 0.5f);
    uint32_t* d = regs[i->OperandReg(0)];
    for (uint32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(c)) d[c] = out[c];
  }
};

TEST_F(ExpansionTest, UnsignedDivideAndModuloMatchRealDivision) {
  SetOption(162, true);
  SetOption(9, false);
  // The lanes cover a plain case (7 / 2 = 3 remainder 1), the largest dividend, a zero divisor,
  // and 1000000007 / 3 = 333333335 remainder 2. A 32-bit float cannot hold the second and fourth
  // dividends exactly, so an estimate in floats alone would miss.
  const uint32_t n[4] = {7, 0xFFFFFFFFu, 5, 1000000007u};
  const uint32_t d[4] = {2, 1, 0, 3};
  for (bool quotient : {true, false}) {
    // A fresh block for each pass keeps the quotient's instructions out of the run that checks the
    // remainder.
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
      // Division by zero is expected to give all ones for the quotient and the remainder alike.
      // Testing for it first also keeps the host from dividing by zero.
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
  // In a destination mask 0 marks a written component and 1 an unwritten one, so this selector
  // writes x and y.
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
    // Adds whose first source is also their destination are skipped, leaving those that form a new
    // value from another register. Lines keep block order, so positions in the returned string can
    // be compared as program order.
    if (i->Opcode() == 195 || (i->Opcode() == 199 && i->OperandReg(1) != i->OperandReg(0))) out += DumpInstr(i) + "\n";
  }
  return out;
}

TEST_F(ExpansionTest, DerivativesShareOneAreaAndUseTheirMasks) {
  // 20 bytes in use round up to 32, where the shared 256-byte area begins, for a total of 288.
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
  // The coarse x derivative was appended first, so its +4 offset must come before the fine mask
  // and the +8 offset after it. This ties each offset to its own derivative.
  EXPECT_LT(masks.find("K(4,4,4,4)"), masks.find("K(-12,-12,-12,-12)")) << masks;
  EXPECT_GT(masks.find("K(8,8,8,8)"), masks.find("K(-12,-12,-12,-12)")) << masks;
  size_t reads = 0;
  // Two derivatives with two written components each make 2 * 2 = 4 reads.
  for (size_t p = dump.find("472 "); p != std::string::npos; p = dump.find("472 ", p + 1)) ++reads;
  EXPECT_EQ(reads, 4u) << "one neighbour read per written component of each";
}

TEST_F(ExpansionTest, DerivativeAreaThatDoesNotFitFails) {
  target.scratchWords = 64;  // 256 bytes: no room after 16 bytes in use
  graph->scratchMemorySize = 16;
  Derivative(graph, block, 153, false);
  // The area would end at 16 + 256 = 272 bytes, past the 256 available. The pass leaves through
  // the compiler's error exit, which Exits detects, and the reason is then read from the context.
  EXPECT_TRUE(Exits([&] { graph->PostTranslatePass(*context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcScratchOverflow));
}

TEST_F(ExpansionTest, TargetsWithADerivativeKeepIt) {
  target.derivative = true;
  Derivative(graph, block, 153, false);
  graph->PostTranslatePass(*context);
  EXPECT_NE(DumpBlockInstrs(block).find("153 "), std::string::npos);
  // -1 means that no area was reserved.
  EXPECT_EQ(graph->derivativeArea, -1);
}

// ---- sampling ----

struct SampleTest : ExpansionTest {
  ResourceRecord texture2d{0, 2};
  ResourceRecord texture3d{0, 3};
  void SetUp() override {
    ExpansionTest::SetUp();
    // A record's position in this array is the slot number used by the samples: 0 is
    // two-dimensional and 1 three-dimensional. The array stores bare addresses, so the records
    // must outlive its use, which is why they are fixture members.
    graph->resourceRecords = GrowArray::Create(context->ShaderArena(), 2);
    graph->resourceRecords->Append(reinterpret_cast<uintptr_t>(&texture2d));
    graph->resourceRecords->Append(reinterpret_cast<uintptr_t>(&texture3d));
  }
  // A gradient sample (IR opcode 298) of resource slot `slot`: coordinate 0:1, gradients 0:2 and 0:3.
  IrInst* GradientSample(uint32_t slot) {
    IrInst* i = IrInst::CreateDestSrc3(298, graph->Reg(0, 9), kMaskAll, graph->Reg(0, 1), kSelIdentity,
                                       graph->Reg(0, 2), kSelIdentity, graph->Reg(0, 3), kSelIdentity, *context);
    // The creation call takes three sources, so the fourth is appended afterwards. It is the one
    // that must survive the lowering.
    i->AppendSourceReg(graph->Reg(0, 4));
    i->SetOperandSwizzle(4, kSelXXXX);
    i->SetResourceSlot(slot);
    graph->AppendInstrToBlock(i, block);
    return i;
  }
  static void Set(Interpreter& run, VirtualReg* r, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    for (uint32_t c = 0; c < 4; ++c) run.regs[r][c] = Interpreter::B(v[c]);
  }
};

TEST_F(SampleTest, GradientsBecomeTheLevelOfTheLongerOne) {
  // The level is the log2 of the longer gradient measured in texels. In the second row 0.25 * 256
  // = 64 beats 0.125 * 64 = 8, giving 6. Rows three and four share a size: slot 0 ignores z and
  // gets 0.0625 * 256 = 16, level 4, while slot 1 counts 0.5 * 256 = 128, level 7. The 9 in w
  // belongs to no dimension and must not affect the result.
  struct Case {
    uint32_t slot;
    float gx[3], gy[3];
    uint32_t size[4];
    float level;
  } cases[] = {
      {0, {0.5f, 0, 0}, {0, 0.5f, 0}, {256, 256, 1, 9}, 7.0f},  // log2(128)
      {0, {0.25f, 0, 0}, {0, -0.125f, 0}, {256, 64, 1, 9}, 6.0f},
      // A third dimension counts only for three-dimensional textures.
      {0, {0, 0, 1.0f}, {0.0625f, 0, 0}, {256, 256, 256, 9}, 4.0f},
      {1, {0, 0, 0.5f}, {0.0625f, 0, 0}, {256, 256, 256, 9}, 7.0f},
  };
  for (const Case& k : cases) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    graph->InsertBlockAfter(block, b);
    // GradientSample appends to the member `block`, so that member has to move to the new block
    // before the call.
    block = b;
    IrInst* sample = GradientSample(k.slot);
    graph->LowerGradientSample(sample);
    EXPECT_EQ(sample->Opcode(), 299u) << "298 has its own explicit-level form";
    ASSERT_EQ(sample->sourceCount, 2u);
    EXPECT_EQ(sample->OperandReg(2), graph->Reg(0, 4)) << "the last source stays";
    Interpreter run;
    std::memcpy(run.size, k.size, sizeof k.size);
    Set(run, graph->Reg(0, 1), 0.25f, 0.75f, 0, 0);
    Set(run, graph->Reg(0, 2), k.gx[0], k.gx[1], k.gx[2], 0);
    Set(run, graph->Reg(0, 3), k.gy[0], k.gy[1], k.gy[2], 0);
    // Stops before the sample itself, which the interpreter cannot execute, leaving its inputs
    // ready to inspect.
    run.Run(b, sample);
    EXPECT_EQ(run.unknown, "");
    // The lowered sample takes its level in w of the coordinate operand, beside the unchanged
    // coordinates.
    const uint32_t* coord = run.regs[sample->OperandReg(1)];
    EXPECT_FLOAT_EQ(Interpreter::F(coord[3]), k.level);
    EXPECT_FLOAT_EQ(Interpreter::F(coord[1]), 0.75f);
    // The shader's own registers keep their values.
    EXPECT_FLOAT_EQ(Interpreter::F(run.regs[graph->Reg(0, 2)][0]), k.gx[0]);
    // w of the original coordinate register is still zero, so the level was written to a copy.
    EXPECT_EQ(run.regs[graph->Reg(0, 1)][3], 0u);
  }
}

TEST_F(SampleTest, ResourceSizeClampZeroesOutOfRangeIndices) {
  VirtualReg* value = graph->Reg(0, 1);
  VirtualReg* index = graph->Reg(0, 2);
  VirtualReg* out = graph->ClampToResourceSize(value, index, 0, block);
  auto* query = static_cast<IrInst*>(block->startMarker->next);
  EXPECT_EQ(query->Opcode(), 291u);
  EXPECT_EQ(query->classData[1], 0u);
  // 3 is the last valid index for a size of 4, and 4 is the first one out of range.
  for (uint32_t i : {0u, 3u, 4u, 9u}) {
    Interpreter run;
    // The other lanes would give wrong answers if used: against 100 the index 9 would pass, and
    // against 1 the index 3 would fail.
    const uint32_t size[4] = {100, 1, 4, 0};  // the size in z for this kind
    std::memcpy(run.size, size, sizeof size);
    const uint32_t v[4] = {11, 12, 13, 14};
    std::memcpy(run.regs[value], v, sizeof v);
    run.regs[index][0] = i;
    run.Run(block);
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(run.regs[out][c], i < 4 ? v[c] : 0u) << "index " << i;
  }
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockAfter(block, b);
  graph->ClampToResourceSize(value, index, 200, b);
  auto* high = static_cast<IrInst*>(b->startMarker->next);
  EXPECT_EQ(high->Opcode(), 292u) << "resources above 127";
  EXPECT_EQ(high->OperandRegType(2), 93);
}

TEST_F(SampleTest, BufferOffsetsByOption) {
  ResourceRecord raw{3, 1};
  graph->resourceRecords->Append(reinterpret_cast<uintptr_t>(&raw));
  VirtualReg* reg = graph->Reg(0, 1);
  // This call must also emit nothing: the dump checked below lists only the two moves made by the
  // next call.
  EXPECT_EQ(graph->BufferOffsetAdjust(reg, kSelIdentity, 2, block), reg) << "neither option";
  SetOption(167, true);
  VirtualReg* r = graph->BufferOffsetAdjust(reg, kSelIdentity, 2, block);
  EXPECT_NE(r, reg);
  EXPECT_EQ(DumpBlockInstrs(block), "48 0:" + std::to_string(r->number) + ".xyzw <- 0:1.xyzw\n48 0:" +
                                        std::to_string(r->number) + ".z <- K(0,0,0,0)\n");
  SetOption(167, false);
  SetOption(172, true);
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockAfter(block, b);
  VirtualReg* bounded = graph->BufferOffsetAdjust(reg, kSelIdentity, 2, b);
  Interpreter run;
  const uint32_t offsets[4] = {0, 15, 16, 40};
  std::memcpy(run.regs[reg], offsets, sizeof offsets);
  auto* load = static_cast<IrInst*>(b->startMarker->next);
  ASSERT_EQ(load->Opcode(), 274u);
  // The load comes first and the interpreter does not know its opcode. Running up to it therefore
  // executes nothing; its result is filled in by hand and the remaining instructions are stepped
  // from there.
  run.Run(b, load);
  for (uint32_t c = 0; c < 4; ++c) run.regs[load->OperandReg(0)][c] = 16;  // the bound
  for (const IrListNode* n = load->next; n != b->endMarker; n = n->next) run.Step(static_cast<const IrInst*>(n));
  // With a bound of 16, offset 15 passes unchanged, while 16 and 40 are both replaced by -16.
  EXPECT_EQ(run.regs[bounded][1], 15u);
  EXPECT_EQ(run.regs[bounded][2], uint32_t(-16)) << "at the bound";
  EXPECT_EQ(run.regs[bounded][3], uint32_t(-16));
  // Option 172 is still on here, so the flag alone must turn the adjustment off.
  graph->flags[0] |= 0x80000000u;
  EXPECT_EQ(graph->BufferOffsetAdjust(reg, kSelIdentity, 2, b), reg) << "graph flag bit 31";
}

// Three distinct values, so a recorded word shows which of the three queries supplied it.
struct DispatchTarget : ExpansionTarget {
  uint32_t DispatchWordA() const override { return 0xA; }
  uint32_t DispatchWordB() const override { return 0xB; }
  uint32_t DispatchWordC() const override { return 0xC; }
};

TEST_F(SampleTest, LevelClampAndOffsetSplitRecordTheDispatchWords) {
  DispatchTarget dispatch;
  dispatch.ilRegTypeMap = target.ilRegTypeMap;
  dispatch.opcodeHwTable = target.opcodeHwTable;
  dispatch.context = context;
  context->target = &dispatch;
  VirtualReg* r = graph->Reg(0, 1);
  EXPECT_EQ(graph->ClampLodToResource(r, 3, 1, block), r);
  std::vector<std::pair<uint32_t, uint32_t>> words;
  std::string ops;
  for (const IrListNode* n = block->startMarker->next; n != block->endMarker; n = n->next) {
    auto* i = static_cast<const IrInst*>(n);
    ops += std::to_string(i->Opcode()) + " ";
    // Opcode 285 carries its dispatch word in the class data and its lane choice in the selector
    // word; both are kept, in program order.
    if (i->Opcode() == 285) words.push_back({i->classData[1], i->selectorWord});
  }
  EXPECT_EQ(ops, "48 285 48 285 17 17 291 245 17 22 24 24 ");
  EXPECT_EQ(words, (std::vector<std::pair<uint32_t, uint32_t>>{{0xC, MakeSelector(0, 1, 2, 5)},
                                                               {0xA, MakeSelector(4, 1, 4, 4)}}));
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockAfter(block, b);
  graph->SplitSampleOffsets(graph->Reg(0, 7), graph->Reg(0, 2), 0, graph->Reg(0, 3), b, graph->Reg(0, 4));
  auto* last = static_cast<const IrInst*>(b->endMarker->prev);
  EXPECT_EQ(last->Opcode(), 285u);
  EXPECT_EQ(last->OperandReg(0), graph->Reg(0, 7));
  EXPECT_EQ(last->classData[1], 0xBu);
  EXPECT_EQ(last->selectorWord, MakeSelector(0, 1, 5, 5));
  EXPECT_EQ(static_cast<const IrInst*>(b->startMarker->next)->Opcode(), 199u) << "the base is added first";
  // `dispatch` is local to this test, so the context must stop pointing at it before it goes out
  // of scope.
  context->target = &target;
}

TEST_F(SampleTest, CubeCoordinatesProjectOntoTheFace) {
  VirtualReg* coord = graph->Reg(0, 1);
  graph->ExpandCubeCoords(137, coord, nullptr, 0, 0, block);
  std::string ops;
  for (const IrListNode* n = block->startMarker->next; n != block->endMarker; n = n->next)
    ops += std::to_string(static_cast<const IrInst*>(n)->Opcode()) + " ";
  EXPECT_EQ(ops, "26 62 19 48 ");
  auto* last = static_cast<const IrInst*>(block->endMarker->prev);
  EXPECT_EQ(last->OperandReg(0), coord);
  EXPECT_EQ(last->DestMask(), MakeSelector(0, 0, 0, 1));
  // Only three selectors are compared, because the move does not write w and its selector there
  // has no effect.
  EXPECT_EQ(last->GetOperandSwizzle(1) & 0xFFFFFF, MakeSelector(1, 0, 3, 0) & 0xFFFFFF);
  auto* rcp = static_cast<const IrInst*>(block->startMarker->next->next);
  // The reciprocal takes the absolute value of its source, so the sign of the divisor cannot flip
  // the projected coordinates.
  EXPECT_TRUE(rcp->SourceAbs(1));
  // The cube array with option 113 also transforms both gradients.
  SetOption(113, true);
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockAfter(block, b);
  VirtualReg* grads[3] = {graph->Reg(0, 5), graph->Reg(0, 6), graph->Reg(0, 7)};
  // The 0 and 2 select the first and last entries of `grads`. The middle register is passed only
  // to show that it is left alone.
  graph->ExpandCubeCoords(138, coord, grads, 0, 2, b);
  uint32_t writesA = 0, writesB = 0, writesMiddle = 0;
  for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
    VirtualReg* d = static_cast<const IrInst*>(n)->OperandReg(0);
    // Each comparison adds 1 when the instruction's destination is that register, counting writes
    // per gradient.
    writesA += d == grads[0];
    writesB += d == grads[2];
    writesMiddle += d == grads[1];
  }
  EXPECT_GE(writesA, 3u);
  EXPECT_GE(writesB, 3u);
  EXPECT_EQ(writesMiddle, 0u);
}

}  // namespace
