// The translator driver over real IL streams: blocks, direct translation by category, the
// second-stream step and the failures of bad rows, register types and shader types.
#include <string>
#include <vector>

#include "chip_info.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_classes.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// With this bit set on an operand word, the next stream word belongs to the same operand: a write
// mask for a destination, a select word for a source.
constexpr uint32_t kMod = 1u << 22;
// The number is cut to 16 bits so that it cannot run into the type: Op(4, 1) is 0x40001.
constexpr uint32_t Op(uint32_t type, uint32_t number) { return type << 16 | (number & 0xFFFF); }
// Four bits per component, x lowest, so the identity Sel(0, 1, 2, 3) is 0x3210. The top bit of
// each group negates that component.
constexpr uint32_t Sel(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return x | y << 4 | z << 8 | w << 12; }
constexpr uint32_t kIlMov = 14;

struct DriverTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  std::vector<uint32_t> stream;
  IlReader* reader = nullptr;

  // The exit block is made here, before translation, so it takes the id after the entry's and
  // translated blocks number from 2. Setting freshCounter to 0x10000 makes the first fresh
  // temporary register 65536, which the expected texts spell out.
  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    graph = NewTestGraphWithEntry(*context);
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockBefore(&graph->blocks.tail, graph->exitBlock);
    context->freshCounter = 0x10000;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // A type-0 program of the given instructions.
  void Program(std::initializer_list<std::vector<uint32_t>> parts, uint32_t type = 0) {
    // Two header words come first, the second carrying the shader type in its upper half, so the
    // first instruction word is stream[2].
    stream = {0, type << 16};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(40);  // the end token: only it ends a program
    // The reader is given the vector's own storage, so the stream must stay unchanged until
    // translation and the checks on pointers into it are done. Creation reads the header and can
    // itself end the compile on a bad shader type.
    reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
  }
  // True means the compile was ended by a failure, so ASSERT_FALSE(Translate()) is the success
  // case.
  bool Translate() {
    return Exits([&] { graph->TranslateIl(reader); });
  }
  // Meaningful after translation only: before it, the block following the entry is the exit block.
  IrBlock* FirstSimple() const { return static_cast<IrBlock*>(graph->entryBlock->next); }
  std::string Instrs() const { return DumpBlockInstrs(FirstSimple()); }
  std::string Blocks() const {
    // Ids relative to the entry block, so the text does not depend on earlier blocks.
    std::string out;
    // The list ends in a sentinel node, recognised by its null next pointer, which must not be
    // cast to a block.
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<const IrBlock*>(n);
      out += std::to_string(b->id - graph->entryBlock->id) + " " + b->KindName() + " ->";
      for (uint32_t i = 0; i < b->successors->size; ++i)
        out += " " + std::to_string(reinterpret_cast<const IrBlock*>(b->successors->data[i])->id - graph->entryBlock->id);
      out += "\n";
    }
    return out;
  }
};

TEST_F(DriverTest, EmptyStreamGivesOneSimpleBlockBetweenEntryAndExit) {
  Program({});
  ASSERT_FALSE(Translate());
  // The order is that of the list, while ids follow creation: the simple block is made last and
  // gets 2, yet stands before exit block 1.
  EXPECT_EQ(Blocks(), "0 ENTRY -> 2\n2 SIMPLE -> 1\n1 EXIT ->\n");
  EXPECT_TRUE(graph->flags[0] & 1u) << "translation done";
  EXPECT_EQ(Instrs(), "");
}

TEST_F(DriverTest, SetUpGivesEmptyLabelFunctionAndWordTables) {
  Program({});
  ASSERT_FALSE(Translate());
  for (uint32_t k = 0; k < 2; ++k) {
    ASSERT_NE(graph->labelTables[k], nullptr);
    EXPECT_EQ(graph->labelTables[k]->size, 0u);
    const KeyedTable* tables[3] = {graph->functionTables[k], graph->translationTables32[k],
                                   graph->translationTables1024[k]};
    const uint32_t buckets[3] = {32, 32, 1024};
    for (uint32_t t = 0; t < 3; ++t) {
      ASSERT_NE(tables[t], nullptr) << k << " " << t;
      EXPECT_EQ(tables[t]->bucketCount, buckets[t]) << k << " " << t;
      EXPECT_EQ(tables[t]->count, 0u);
    }
  }
  // The two function tables are separate: an entry in one is not seen in the other.
  graph->functionTables[0]->Insert(7, 70);
  EXPECT_EQ(graph->functionTables[0]->Find(7), 70u);
  // A missing key reads as 0, which is why the value inserted above is not zero.
  EXPECT_EQ(graph->functionTables[1]->Find(7), 0u);
}

TEST_F(DriverTest, PerComponentOpcodeClonesTheLaterComponentFirst) {
  // IL 169 (category 8) writing r0.xz from r1: the z clone on the pending-before list, then x,
  // both on one fresh temporary, then a move .xz into r0.
  Program({{169, Op(4, 0) | kMod, 0x11, Op(4, 1)}});
  ASSERT_FALSE(Translate());
  // The mask 0x11 uses two bits per component, so it names x and z. In each clone the fourth
  // source select is the component being computed: xyzz for z, xyzx for x.
  EXPECT_EQ(Instrs(),
            "290 0:65536.z <- 0:1.xyzz\n"
            "290 0:65536.x <- 0:1.xyzx\n"
            "48 0:0.xz <- 0:65536.xyzw\n");
  ASSERT_NE(reader->outputSet, nullptr);
  EXPECT_TRUE(reader->outputSet->Test(0)) << "type-4 destinations are recorded";
  EXPECT_FALSE(reader->outputSet->Test(1));
}

TEST_F(DriverTest, ScalarLaneOpcodeReadsTheFourthSelectEverywhere) {
  // IL 18 (category 5, IR 75, scalar lane) reading r1.yzwx: every component reads x.
  Program({{18, Op(4, 0), Op(4, 1) | kMod, Sel(1, 2, 3, 0)}, {kIlMov, Op(4, 2), Op(4, 3) | kMod, Sel(1, 2, 3, 0)}});
  ASSERT_FALSE(Translate());
  // The fourth select of Sel(1, 2, 3, 0) is 0, so the scalar opcode reads .xxxx. The move carries
  // the same select word and keeps .yzwx, which shows that the opcode, not the operand, causes the
  // replication.
  EXPECT_EQ(Instrs(), "75 0:0.xyzw <- 0:1.xxxx\n48 0:2.xyzw <- 0:3.yzwx\n");
}

TEST_F(DriverTest, FullNegationSetsTheNegateFlag) {
  // 0x8888 sets the negate bit of all four selects. As no component is left out, the result is one
  // negate flag on the whole source and the selects stay xyzw.
  Program({{kIlMov, Op(4, 0), Op(4, 1) | kMod, Sel(0, 1, 2, 3) | 0x8888}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:0.xyzw <- -0:1.xyzw\n");
}

TEST_F(DriverTest, StreamEndUnderGraphFlag17StopsBeforeItAndStillFinishes) {
  Program({{kIlMov, Op(4, 0), Op(4, 1)}, {132}, {kIlMov, Op(4, 2), Op(4, 3)}});
  // With this flag set, IL 132 ends the translation ahead of the real end token, so the second
  // move never becomes an instruction, but the blocks are still joined up and marked done.
  graph->flags[0] |= 1u << 17;
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:0.xyzw <- 0:1.xyzw\n");
  EXPECT_TRUE(graph->flags[0] & 1u);
  EXPECT_EQ(Blocks(), "0 ENTRY -> 2\n2 SIMPLE -> 1\n1 EXIT ->\n");
}

TEST_F(DriverTest, CategoriesDecideWhatARowGives) {
  struct Case {
    uint32_t category;
    bool fails;
    uint32_t code;
  };
  // Category 0 holds only IL 79, which has no routine: it gives nothing rather than failing.
  const Case cases[] = {
      {0, false, 0}, {2, false, 0}, {4, false, 0}, {7, false, 0}, {12, false, 0}, {3, true, kIcBadIlCategory}, {6, true, kIcNoTableEntry},
      {1, true, kIcNoTableEntry}, {9, true, kIcNoTableEntry},
  };
  for (const Case& k : cases) {
    Program({{kIlMov, Op(4, 0), Op(4, 1)}, {kIlMov, Op(4, 2), Op(4, 3)}});
    // The row is changed in place after the stream is built. Both instructions are moves, so an
    // empty dump means that neither of them gave anything.
    context->target->ilOpTable[kIlMov].category = k.category;
    EXPECT_EQ(Translate(), k.fails) << k.category;
    if (k.fails) EXPECT_EQ(context->resultCode, k.code) << k.category;
    else EXPECT_EQ(Instrs(), "") << k.category;
    // The table belongs to the target and was written directly, so the row gets its category back
    // before the fixture is torn down.
    context->target->ilOpTable[kIlMov].category = 5;
    // A failed translation leaves a result code and a partly built graph behind, so each case
    // starts on a new context. The last SetUp is paired with the TearDown that the test framework
    // runs itself.
    TearDown();
    SetUp();
  }
}

// An immediate-constant block: the holder points at the block inside the IL, and an icb register
// reads its values through it (register n holds values 4n to 4n + 3, 0 past the count).
TEST_F(DriverTest, ADataBlockIsHeldForTheIcbRegisters) {
  Program({{118u | 1u << 31, 6, 10, 11, 12, 13, 14, 15}, {kIlMov, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  const IrInst* holder = graph->SpecialWord(12);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->Opcode(), 293u);
  EXPECT_EQ(holder->OperandRegType(0), 73);
  EXPECT_EQ(holder->OperandRegNumber(0), -1);
  // stream[0] and stream[1] are the header, stream[2] the opcode word and stream[3] the count, 6.
  // The holder refers to the stream and has no copy, so the IL must outlive its users.
  EXPECT_EQ(IcbBlockOf(holder), stream.data() + 3) << "the count word inside the IL";
  // Register 1 covers values 4 to 7. The block has six, so x and y get 14 and 15 and the last two
  // components fall past the count and read 0.
  ValueContext* v = graph->Reg(73, 1)->CreateEntryDef(graph->entryBlock, *context);
  ASSERT_NE(v, nullptr);
  const auto& w = *reinterpret_cast<const LiteralWords*>(v->instruction->classData);
  const uint32_t expected[4] = {14, 15, 0, 0};
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(w.pairs[c].value, expected[c]) << c;
  EXPECT_EQ(holder->block, nullptr) << "the holder stands in no block";
  EXPECT_EQ(Instrs().find("293"), std::string::npos);
}

TEST_F(DriverTest, RegisterTypeWithoutIrTypeFails) {
  Program({{kIlMov, Op(4, 0), Op(4, 1)}});
  IlRegTypePair map[kIlRegTypeRows];
  // The map is copied and the pointer swapped, leaving the target's own rows untouched. The copy
  // lives on this test's stack, so the saved pointer has to be put back before the test returns.
  for (uint32_t i = 0; i < kIlRegTypeRows; ++i) map[i] = context->target->ilRegTypeMap[i];
  // Row 4 is the type used by both operands of the move, so translation cannot get past the first
  // instruction.
  map[4].regType = -1;
  const IlRegTypePair* saved = context->target->ilRegTypeMap;
  context->target->ilRegTypeMap = map;
  EXPECT_TRUE(Translate());
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  context->target->ilRegTypeMap = saved;
}

TEST_F(DriverTest, MoveOfABarrierSourceGoesThroughABarrierBlock) {
  Program({{kIlMov, Op(4, 0), Op(5, 1)}, {kIlMov, Op(4, 2), Op(4, 3)}});
  IlRegTypePair map[kIlRegTypeRows];
  for (uint32_t i = 0; i < kIlRegTypeRows; ++i) map[i] = context->target->ilRegTypeMap[i];
  // IL type 5 now maps to register type 117, which is what makes the first move's source a barrier
  // source. Type 4 keeps its normal mapping, so the second move is an ordinary one.
  map[5].regType = 117;
  const IlRegTypePair* saved = context->target->ilRegTypeMap;
  context->target->ilRegTypeMap = map;
  ASSERT_FALSE(Translate());
  context->target->ilRegTypeMap = saved;
  // The barrier closes block 2 and a new simple block, 4, follows it. The value crosses in fresh
  // temporary 65536, and the rest of the program, here the second move, continues in block 4.
  EXPECT_EQ(Blocks(), "0 ENTRY -> 2\n2 SIMPLE -> 3\n3 BARRIER -> 4\n4 SIMPLE -> 1\n1 EXIT ->\n");
  auto* barrier = static_cast<IrBlock*>(FirstSimple()->next);
  EXPECT_EQ(DumpBlockInstrs(barrier), "438 0:65536.xy <- 117:1.xyzw\n");
  EXPECT_EQ(DumpBlockInstrs(static_cast<IrBlock*>(barrier->next)),
            "48 0:0.xyzw <- 0:65536.xyzw\n48 0:2.xyzw <- 0:3.xyzw\n");
}

struct SecondStreamTest : DriverTest {
  // A live export-class write (IR 47) of register 4:n, listed as a fixed definition.
  IrInst* Output(int32_t n) {
    IrInst* mov = IrInst::Create(47, *context);
    // Operand 1 is the source. The register number is what the second-stream step later turns into
    // an input slot.
    mov->BindOperandReg(1, graph->Reg(0, n));
    graph->entryBlock->AppendInstr(mov);
    return mov;
  }
  bool Listed(const IrInst* i) const {
    for (uint32_t k = 0; k < graph->fixedRegList->size; ++k)
      if (graph->fixedRegList->data[k] == reinterpret_cast<uintptr_t>(i)) return true;
    return false;
  }
};

TEST_F(SecondStreamTest, OutputWritesBecomeSecondStreamInputs) {
  IrInst* out = Output(33);
  ASSERT_TRUE(Listed(out));
  Program({{kIlMov, Op(4, 0), Op(4, 1)}, {kIlMov, Op(4, 2), Op(4, 3)}});
  reader->streamMode = 3;  // the first instruction opens the second stream
  ASSERT_FALSE(Translate());
  // Slots count from register 32, so register 33 lands in slot 1.
  IrInst* input = graph->secondStreamInputs[1];
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(DumpInstr(input), "48 0:33. <- 0:33.xyzw") << "a move onto itself that writes nothing";
  // The old write is retired once its input exists: it leaves the fixed list and loses its linked
  // flag.
  EXPECT_FALSE(Listed(out));
  EXPECT_FALSE(out->TestFlag(kInstLinked));
  EXPECT_EQ(Instrs(), "48 0:2.xyzw <- 0:3.xyzw\n") << "the instruction that opened the stream is not translated";
  EXPECT_EQ(reader->streamMode, 0u);
}

TEST_F(SecondStreamTest, RegisterOutsideTheSecondStreamRangeFails) {
  // The two numbers just outside the accepted range, 32 to 63: 31 would give a slot below zero and
  // 64 a slot of 32.
  for (int32_t n : {31, 64}) {
    Output(n);
    Program({{kIlMov, Op(4, 0), Op(4, 1)}});
    reader->streamMode = 3;
    EXPECT_TRUE(Translate()) << n;
    EXPECT_EQ(context->resultCode, uint32_t(kIcRegisterRange)) << n;
    TearDown();
    SetUp();
  }
}

TEST_F(DriverTest, ShaderTypeAboveFiveLeavesTheTargetAndFails) {
  ChipInfo* before = context->target;
  // The failure comes from creating the reader, inside Program, before any translation. Type 6 is
  // the first one past the limit.
  EXPECT_TRUE(Exits([&] { Program({}, 6); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  EXPECT_EQ(context->target, before);
  // The same context still takes a valid program after the failure, and the graph has its type as
  // soon as the reader exists, without a call to Translate.
  Program({}, 2);
  EXPECT_EQ(graph->shaderType, 2u) << "the type is the graph's";
}

}  // namespace
