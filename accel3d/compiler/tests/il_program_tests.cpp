// The expansion interpreter and the structured control flow it builds, run through the translator
// driver over IL streams whose rows carry the tests' own small programs.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_handle.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_expansion.h"
#include "il_reader.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

// Packs one IL operand token: the type goes in the upper half and the register number in the lower
// 16 bits. Op(4, 2) is 0x40002. The mask keeps a large number from spilling into the type field.
constexpr uint32_t Op(uint32_t type, uint32_t number) { return type << 16 | (number & 0xFFFF); }
constexpr uint32_t kCtl = 16;  // the control field's first bit
constexpr uint32_t kMyOp = 300, kMyOp2 = 301, kMyOp3 = 302;  // rows the tests own

// Stands in for the real target so that a test can steer what the translator asks of it. Its
// fields live as long as the fixture object, and ProgramTest::SetUp does not put variant,
// synchronisesGroups, nextSlot or declared back. A test that loops over cases with TearDown and
// SetUp therefore has to set the ones it changes in each round.
struct ProgramTarget : ChipInfoGen1 {
  bool variant = false;
  // This is the last valid index, not a count: entry 15 is accepted and 16 is the first one
  // refused. typedCount below is a count, so its last valid resource is 7.
  int32_t highestResource = 15;
  uint32_t typedCount = 8;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  bool HasExpansionVariant(uint32_t, CompileContext&) const override { return variant; }
  bool synchronisesGroups = false;
  bool SynchronisesGroups(CompileContext&) const override { return synchronisesGroups; }
  int32_t HighestResourceIndex() const override { return highestResource; }
  uint32_t TypedResourceCount() const override { return typedCount; }
  // Counted loops keep their count in a literal slot; the tests' compile input has none.
  int32_t nextSlot = 0;
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t, bool, CompileContext&) override { return nextSlot++; }
  // The output loops copy the control-point id, which needs a register on the target.
  int32_t OcpIdRegister(uint32_t* selector, CompileContext&) const override {
    *selector = 0x03020100u;
    // The selector holds one byte per lane, lowest byte first, so 0x03020100 reads x, y, z, w in
    // their own places. The output loop test sees the id copied with a plain .xyzw source for this
    // reason.
    return 2;
  }
  // The declarations handed over: the destination token and the four select codes.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> declared;
  void DeclareRegister(ShaderGraph*, uint32_t token, const uint8_t* selects, CompileContext&) override {
    // The four codes are copied out of the caller's buffer, so a test can compare them after the
    // translation has ended.
    declared.push_back({token, std::vector<uint8_t>(selects, selects + 4)});
  }
};

// Runs small expansion programs through the whole translator. A test gives an IL opcode its
// expansion with Row, builds an IL stream with Program, calls Translate, then compares the text of
// Instrs or Blocks, or the result code. SetUp has to come before Row, because it builds a new
// graph and copies the opcode table afresh. Many tests call TearDown and SetUp by hand to start
// each case from a new context.
struct ProgramTest : ContextFixture {
  ProgramTarget target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;
  ShaderGraph* graph = nullptr;
  IlReader* reader = nullptr;
  std::vector<uint32_t> stream;
  IlSubprogramTables tables{};
  // Both containers are deques because push_back on a deque leaves the existing elements where
  // they are. Each program holds a raw pointer to its words, and the target is handed a pointer to
  // the program, so neither may move when a later row is added.
  std::deque<std::vector<uint32_t>> bodies;
  std::deque<IlExpansionProgram> programs;

  // The order matters. The base fixture supplies the context, the old target and holder are saved
  // before they are replaced, and the test's target is filled in from the saved one before it is
  // installed. The graph is built last, when the context already points to the test's target.
  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;  // the shader type keeps the test's target
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    // The table is copied by value, so a test can change operand words or rows without touching
    // the table of the target that TearDown puts back.
    std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
    target.subprograms = &tables;
    context->target = &target;
    graph = NewTestGraphWithEntry(*context);
    // The exit block is made by hand right after the entry and before any IL is read. That is why
    // the Blocks dumps show the entry as 0, the exit as 1 and the first block of translated code
    // as 2, while the exit is still listed last.
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockBefore(&graph->blocks.tail, graph->exitBlock);
    // Fresh temporaries are numbered from 65536, one past the largest number a 16-bit IL operand
    // can name. In the expected text 0:65536 and up are therefore temporaries of the translator,
    // small numbers are IL registers, and negative numbers are scratch registers of the expansion.
    context->freshCounter = 0x10000;
    // The rows the tests own: one destination and two sources.
    for (uint32_t op : {kMyOp, kMyOp2, kMyOp3}) target.ilOpTable[op].operandWord = 0x10002;
  }
  // Puts the saved target and holder back and drops the graph before the base fixture takes the
  // context down, so that the context is not left pointing to members of this object.
  void TearDown() override {
    context->target = savedTarget;
    context->holder = savedHolder;
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Keeps the words and the program record alive in the fixture and returns a pointer that later
  // calls leave valid. An empty list gives a program of length zero, which the tests use as a
  // broken table entry.
  const IlExpansionProgram* Prog(std::vector<uint32_t> words) {
    bodies.push_back(std::move(words));
    programs.push_back({"test", 0, bodies.back().data(), uint32_t(bodies.back().size())});
    return &programs.back();
  }
  void Row(uint32_t op, std::vector<uint32_t> words) { target.SetIlRow(op, 6, 0, Prog(std::move(words))); }
  void Program(std::initializer_list<std::vector<uint32_t>> parts) { ProgramOf(std::vector(parts)); }
  // Builds the stream as two header words, the instructions, then the end token. The upper half of
  // the second header word is the shader type, and 0 there means a vertex shader. The stream is a
  // member because the reader is given a pointer into it, so it must not be changed between this
  // call and Translate.
  void ProgramOf(const std::vector<std::vector<uint32_t>>& parts) {
    stream = {0, 0};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(40);  // the end token: only it ends a program
    reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
  }
  // Returns true when the translation was abandoned and false when it ran to its end. Success is
  // therefore written ASSERT_FALSE(Translate()), and after true the reason is read through Code().
  bool Translate() {
    return Exits([&] { graph->TranslateIl(reader); });
  }
  // My row with r0 as destination and r1, r2 as sources.
  static std::vector<uint32_t> Mine(uint32_t op = kMyOp, uint32_t control = 0, uint32_t high = 0) {
    // The shift binds tighter than the or, so control lands in the control field, while high is
    // merged in as it is and has to be shifted by the caller. Mine(kMyOp, 1) starts with 300 |
    // 0x10000, which is 0x1012C.
    return {op | control << kCtl | high, Op(4, 0), Op(4, 1), Op(4, 2)};
  }
  // Casts the node after the entry without a check. That node is the first block of translated
  // code only once Translate has run; before that it is the exit block made in SetUp.
  IrBlock* FirstSimple() const { return static_cast<IrBlock*>(graph->entryBlock->next); }
  std::string Instrs() const { return DumpBlockInstrs(FirstSimple()); }
  std::string AllInstrs() const {
    std::string out;
    // The walk ends at the list's tail sentinel, the node with no successor, so the sentinel is
    // not taken for a block.
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next)
      out += DumpBlockInstrs(static_cast<const IrBlock*>(n));
    return out;
  }
  // One line per block: id relative to the entry, kind, loop depth, successors.
  std::string Blocks() const {
    std::string out;
    // Ids are printed relative to the entry, so the expected text does not depend on how many
    // blocks were numbered before this graph. Lines come in list order and not in id order: a
    // footer can get its id early and still be listed after blocks with higher ids.
    const uint32_t base = graph->entryBlock->id;
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<const IrBlock*>(n);
      out += std::to_string(b->id - base) + " " + b->KindName() + " d" + std::to_string(b->loopDepth) + " ->";
      for (uint32_t i = 0; i < b->successors->size; ++i)
        out += " " + std::to_string(reinterpret_cast<const IrBlock*>(b->successors->data[i])->id - base);
      out += "\n";
    }
    return out;
  }
  uint32_t Code() const { return context->resultCode; }
};

// ---- the interpreter ----

TEST_F(ProgramTest, AWordOutsideTheCodesEndsTheProgram) {
  // These programs are lists of codes: 60 starts an instruction whose IR opcode is the next word,
  // 2 binds the IL destination, 7 and 12 bind the first and second sources, and 47 returns. The
  // first add is complete when the bad word is met, so it stays. The multiply behind it must not
  // appear, and the translation still counts as successful.
  for (uint32_t end : {0u, 153u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(end);
    TearDown();
    SetUp();
    Row(kMyOp, {22, 60, 17, 2, 7, 12, end, 60, 18, 2, 7, 12, 47});
    Program({Mine()});
    ASSERT_FALSE(Translate());
    EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n");
  }
}

TEST_F(ProgramTest, ReturnWithNoCallerEndsAndInASubProgramResumesTheCaller) {
  // Code 23 picks its sub-program with the control field, here 1. The add comes from that entry,
  // its 47 returns to the word after 23, and the caller emits the move. The caller's own 47 has
  // nobody to return to and ends the program, so the instruction 19 behind it is not built.
  tables.first[0][1] = Prog({22, 60, 17, 2, 7, 12, 47});
  Row(kMyOp, {22, 23, 60, 48, 2, 12, 47, 60, 19, 2, 7, 7, 7});
  Program({Mine(kMyOp, 1)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n"
            "48 0:0.xyzw <- 0:2.xyzw\n");
}

TEST_F(ProgramTest, TableCallsCheckTheControlFieldAndTheEntry) {
  struct Case {
    uint32_t code;
    uint32_t control;
    const char* why;
  } cases[] = {
      {23, 4, "control field past a four-entry table"},
      {23, 0x3FFF, "the whole 14-bit field"},
      {73, 2, "null entry of a code's own table"},
      {37, 6, "bits 16-18 past a six-entry table"},
      {24, 0, "an entry with no words"},
      {114, 0, "the failing code"},
  };
  // Each row has to fail before the bad entry is used: an index just past its table, a null
  // pointer, or a program with no words. The rows with 4 and 6 use the first index outside tables
  // of four and six entries, so a bounds check that is off by one shows up here.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    tables.first[1][0] = Prog({});
    Row(kMyOp, {22, k.code, 47});
    Program({Mine(kMyOp, k.control)});
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), kIcNoTableEntry);
  }
}

TEST_F(ProgramTest, VariantCodesCallTheirWordOrWordOneAndSkipNullEntries) {
  // Row 2: word 0 an add, word 1 a move, word 2 null.
  auto fill = [&] {
    // The control field, 2 here, chooses the row of the variant table, while the code chooses the
    // word: 89 takes word 0 and 90 takes word 2 when the target has the variant, and both take
    // word 1 when it has not.
    tables.variant[2][0] = Prog({22, 60, 17, 2, 7, 12, 47});
    tables.variant[2][1] = Prog({22, 60, 48, 2, 12, 47});
    Row(kMyOp, {22, 89, 90, 47});
    Program({Mine(kMyOp, 2)});
  };
  fill();
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:0.xyzw <- 0:2.xyzw\n48 0:0.xyzw <- 0:2.xyzw\n") << "no variant: word 1 for both";

  TearDown();
  SetUp();
  // Set after SetUp only for closeness to the case: SetUp does not touch this field, so it would
  // survive either way. With the variant on, 90 finds a null word and is passed over without an
  // error, unlike the null entry of a code such as 73.
  target.variant = true;
  fill();
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n") << "89 takes word 0; 90's word 2 is null";
}

TEST_F(ProgramTest, BiasRunsTheNextWordOrSubtractsAndSkipsIt) {
  // The bias sits in the token from bit 22 up. With 0, code 38 runs the word behind it, which
  // binds source 0 directly. With 2, it first adds -1 to source 0 into scratch register -1, uses
  // that as the operand, and steps over the 7, since otherwise the source would be bound twice.
  const uint32_t kBias = 22;
  Row(kMyOp, {22, 60, 17, 2, 38, 7, 12, 47});
  Row(kMyOp2, {22, 60, 17, 2, 38, 7, 12, 47});
  Program({Mine(kMyOp, 0, 0), Mine(kMyOp2, 0, 2u << kBias)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n"
            "17 0:-1.xyzw <- 0:1.xyzw K(-1,-1,-1,-1)\n"
            "17 0:0.xyzw <- 0:-1.xyzw 0:2.xyzw\n");
}

TEST_F(ProgramTest, BiasFiveToSevenFails) {
  Row(kMyOp, {22, 60, 17, 2, 38, 7, 12, 47});
  // 5 is the lowest of the refused values, so it marks the edge of the accepted range. The failure
  // is an error of the whole translation and not a skipped operand.
  Program({Mine(kMyOp, 0, 5u << 22)});
  ASSERT_TRUE(Translate());
  EXPECT_EQ(Code(), kIcNoTableEntry);
}

TEST_F(ProgramTest, SkipsStepOverNestedConditionsAndOperandWords) {
  // Each program skips from 104 (condition false) to its own 43; the mul sits where a skip that
  // misreads an operand word or a nesting level would land and run it.
  const std::vector<uint32_t> cases[] = {
      {54, 112, 104, 54, 111, 43, 45, 54, 69, 45, 45, 60, 18, 2, 7, 12, 43, 60, 17, 2, 7, 12, 45, 47},
      {54, 112, 104, 35, 43, 60, 18, 2, 7, 12, 43, 60, 17, 2, 7, 12, 45, 47},
      {54, 112, 104, 53, 43, 43, 43, 43, 60, 18, 2, 7, 12, 43, 60, 17, 2, 7, 12, 45, 47},
      {54, 112, 104, 60, 43, 2, 7, 12, 43, 60, 17, 2, 7, 12, 45, 47},
  };
  for (const auto& words : cases) {
    // The fourth word names the code whose length the skip has to know. In the first list, 69
    // takes an operand, so the 45 right after it is data and the next 45 closes the level. 35
    // takes one word, 53 takes four and 60 takes its opcode, so a 43 in those places is data as
    // well.
    SCOPED_TRACE(words[3]);
    TearDown();
    SetUp();
    Row(kMyOp, words);
    Program({Mine()});
    ASSERT_FALSE(Translate());
    EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n");
  }
}

TEST_F(ProgramTest, TrueConditionSkipsToItsEndAndFalseRunsTheBody) {
  // 43 skips to 45 when the top condition holds: option 9 is on by default, 112 is false.
  Row(kMyOp, {54, 111, 43, 60, 18, 2, 7, 12, 45, 54, 112, 43, 60, 17, 2, 7, 12, 45, 47});
  // The first condition holds, so its 43 jumps to 45 and the multiply is passed over. The second
  // does not hold, so its 43 falls through into the add. Code 43 thus works as an else, and 104 in
  // the neighbouring tests works as the matching then.
  Program({Mine()});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n");
}

TEST_F(ProgramTest, ASkipThatRunsOffTheEndStopsThere) {
  // This program has neither a 43 nor a 47, so the skip reaches the end of its words. That ends
  // the expansion of this one IL instruction without an error, and the add of the second
  // instruction shows that the translator carries on.
  Row(kMyOp, {54, 112, 104, 60, 18, 2, 7, 12});
  Row(kMyOp2, {22, 60, 17, 2, 7, 12, 47});
  Program({Mine(), Mine(kMyOp2)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n");
}

TEST_F(ProgramTest, PresetsLiteralsAndModifiersShapeTheInstruction) {
  // Source preset wzyx on source 0, negated source 1 read through |..|, a float literal of 0.5.
  Row(kMyOp, {22, 60, 19, 2, 35, 0x00010203, 7, 66, 21, 12, 72, 0x3F000000, 47});
  // The preset word holds one select per byte, with the lowest byte for x. 0x00010203 therefore
  // gives x the select 3, y 2, z 1 and w 0, which prints as wzyx. It applies to the next source
  // bound, so 35 has to stand before 7. The single literal word 0x3F000000 is spread to four
  // components.
  Program({Mine()});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "19 0:0.xyzw <- 0:1.wzyx -|0:2.xyzw| K(0.5,0.5,0.5,0.5)\n");
}

TEST_F(ProgramTest, DestinationPresetAndTheUnwrittenOnlyFlag) {
  // r0 with x and z written and y in constant mode 2: a plain binding keeps y out of the mask,
  // code 61 lets the preset (all written) decide every component the IL does not leave out.
  struct Case {
    std::vector<uint32_t> program;
    uint32_t modifier;
    const char* text;
  } cases[] = {
      {{22, 60, 48, 2, 12, 47}, 0x19, "48 0:0.xz <- 0:2.xyzw\n"},
      {{22, 61, 60, 48, 2, 12, 47}, 0x19, "48 0:0.xyz <- 0:2.xyzw\n"},
      {{22, 36, 0x01010100, 60, 48, 2, 12, 47}, 0x55, "48 0:0.x <- 0:2.xyzw\n"},
  };
  // A destination modifier holds two bits per component, x lowest. 0x19 is binary 00 01 10 01: x
  // and z are written, y has mode 2 and w is left out. In the preset of code 36 a byte of 0 keeps
  // a component and 1 removes it, so 0x01010100 cuts the fully written r0 down to x.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TearDown();
    SetUp();
    Row(kMyOp, k.program);
    Program({{kMyOp, Op(4, 0) | IlToken::kModifier, k.modifier, Op(4, 1), Op(4, 2)}});
    ASSERT_FALSE(Translate());
    EXPECT_EQ(Instrs(), k.text);
  }
}

TEST_F(ProgramTest, ScratchCodesShareOneRegisterPerCode) {
  // Scratch numbers are handed out at first use, -1 for code 93 and -2 for code 94. Later uses of
  // the same code in the program must find the same register, or the multiply would read something
  // the add never wrote.
  Row(kMyOp, {22, 60, 17, 93, 7, 12, 60, 18, 94, 93, 93, 60, 48, 2, 94, 47});
  Program({Mine()});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "17 0:-1.xyzw <- 0:1.xyzw 0:2.xyzw\n"
            "18 0:-2.xyzw <- 0:-1.xyzw 0:-1.xyzw\n"
            "48 0:0.xyzw <- 0:-2.xyzw\n");
}

TEST_F(ProgramTest, ARowWithAnEmptyProgramFails) {
  // A program with no words is an error, while a program whose words merely run out is not. The
  // check therefore has to look at the length before the first word is read.
  target.SetIlRow(kMyOp, 6, 0, Prog({}));
  Program({Mine()});
  ASSERT_TRUE(Translate());
  EXPECT_EQ(Code(), kIcNoTableEntry);
}

TEST_F(ProgramTest, AnInstructionFinishedInsideABreakBlockIsDropped) {
  Row(62, {22, 59, 47});
  Row(42, {22, 58, 47});
  // Code 26 opens a break block, and the add is finished while that block is current. It needs the
  // loop around it, since code 26 fails when no loop is open. The search covers the text of the
  // whole graph, so the add may not turn up in another block either.
  Row(kMyOp, {22, 26, 60, 17, 2, 7, 12, 47});
  Program({{62, Op(4, 5)}, Mine(), {42}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(AllInstrs().find("17 "), std::string::npos) << AllInstrs();
}

// ---- structured control flow ----

struct RegionTest : ProgramTest {
  // Gives the control-flow opcodes of the IL one-step programs, so that the tests can write loops
  // and branches as plain IL: 52, 39 and 41 are if, else and end, 62 and 42 open and close a loop,
  // 6 is break, 105 is a case and 109 ends a switch. The base SetUp must run first because it
  // fills the opcode table these rows go into.
  void SetUp() override {
    ProgramTest::SetUp();
    Row(52, {22, 55, 108, 47});  // if on a relation of sources 0 and 1
    Row(39, {22, 44, 47});
    Row(41, {22, 46, 47});
    Row(62, {22, 59, 47});
    Row(42, {22, 58, 47});
    Row(6, {22, 28, 47});
    Row(105, {22, 55, 117, 47});
    Row(109, {22, 118, 47});
  }
  static std::vector<uint32_t> Mov(uint32_t d, uint32_t s) { return {14, Op(4, d), Op(4, s)}; }
  static std::vector<uint32_t> If() { return {52, Op(4, 1), Op(4, 2)}; }
  static std::vector<uint32_t> Loop() { return {62, Op(4, 5)}; }
  // Returns the first header in list order, which is the outer one when loops are nested, or null
  // when the graph has no loop. Callers check for null before they use it.
  LoopHeaderBlock* FirstLoop() const {
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next)
      if (static_cast<const IrBlock*>(n)->IsLoopHeader())
        return static_cast<LoopHeaderBlock*>(const_cast<IrListNode*>(n));
    return nullptr;
  }
};

TEST_F(RegionTest, AnIfWithoutElseGetsAnEmptyElseArm) {
  // The IL has no else, yet the header still gets two successors: block 6 is created when the if
  // is closed. The footer took its id 5 when the if was opened, which is why it is listed after 6.
  // Later code can rely on both arms being present.
  Program({If(), Mov(0, 1), {41}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 IF_HEADER d0 -> 4 6\n"
            "4 SIMPLE d0 -> 5\n"
            "6 SIMPLE d0 -> 5\n"
            "5 IF_FOOTER d0 -> 7\n"
            "7 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  auto* header = static_cast<IfHeaderBlock*>(FirstSimple()->Successor(0));
  EXPECT_EQ(DumpBlockInstrs(header), "134 118:-1.xyzw <- 0:1.xyzw 0:2.xyzw\n") << "a condition only";
  EXPECT_EQ(DumpBlockInstrs(header->thenArm), "48 0:0.xyzw <- 0:1.xyzw\n");
  EXPECT_EQ(graph->openIfs->size, 0u);
}

TEST_F(RegionTest, AThenArmEndingInBreakHasNoEdgeToTheFooter) {
  // Opening the loop takes ids 3, 4 and 5 at once for the header, the footer and the block after
  // the loop. The break can therefore point to 5 long before that block is placed. Footer 9 is
  // reached only from the else arm 11, as the then arm has already left the loop.
  Program({Loop(), If(), {6}, {39}, Mov(0, 1), {41}, {42}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 13\n"
            "6 SIMPLE d1 -> 7\n"
            "7 IF_HEADER d1 -> 8 11\n"
            "8 SIMPLE d1 -> 10\n"
            "10 BREAK d1 -> 5\n"
            "11 SIMPLE d1 -> 9\n"
            "9 IF_FOOTER d1 -> 12\n"
            "12 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "13 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 14\n"
            "14 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
}

TEST_F(RegionTest, ALoopWhoseBodyEndsInBreakHasNoBackEdge) {
  // The break is the last thing in the body, so nothing reaches loop footer 4. The footer stays in
  // the list without predecessors or successors, and the header keeps its exit edge through block
  // 8. Code that walks loops has to cope with a footer like this.
  Program({Loop(), Mov(0, 1), {6}, {42}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 8\n"
            "6 SIMPLE d1 -> 7\n"
            "7 BREAK d1 -> 5\n"
            "4 LOOP_FOOTER d1 ->\n"
            "8 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 9\n"
            "9 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop, nullptr);
  EXPECT_FALSE(loop->footer->HasPredecessors());
  EXPECT_EQ(loop->breakCount, 1u);
}

TEST_F(RegionTest, NestedLoopsRestoreTheDepth) {
  // The depth goes up by one for a loop's body and footer and comes back down at the block after
  // the loop. The inner body is d2, block 9 behind the inner loop is d1 again, and block 5 behind
  // the outer one is d0.
  Program({Loop(), Loop(), Mov(0, 1), {42}, Mov(2, 3), {42}, Mov(4, 5)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 13\n"
            "6 SIMPLE d1 -> 7\n"
            "7 LOOP_HEADER d1 -> 10 11\n"
            "10 SIMPLE d2 -> 8\n"
            "8 LOOP_FOOTER d2 -> 7\n"
            "11 SIMPLE d1 -> 9\n"
            "9 POST_LOOP_FOOTER d1 -> 12\n"
            "12 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "13 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 14\n"
            "14 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
}

TEST_F(RegionTest, AThreeExitSwitchClosesThreeRegions) {
  // The selector r1 is copied to temporary 65536 in front of the first case, and the cases compare
  // that copy. Each case is an if on integer equality whose else part holds the next case, so
  // three cases nest three deep and the single end instruction has to close the three of them.
  Program({{114, Op(4, 1)}, {105, 1}, Mov(0, 1), {6}, {105, 2}, Mov(0, 2), {6}, {105, 3}, Mov(0, 3), {6}, {109}});
  ASSERT_FALSE(Translate());
  // Each case's exit starts the else part that the next case nests in; the end closes all three.
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 IF_HEADER d0 -> 4 6\n"
            "4 SIMPLE d0 -> 5\n"
            "6 SIMPLE d0 -> 7\n"
            "7 IF_HEADER d0 -> 8 10\n"
            "8 SIMPLE d0 -> 9\n"
            "10 SIMPLE d0 -> 11\n"
            "11 IF_HEADER d0 -> 12 14\n"
            "12 SIMPLE d0 -> 13\n"
            "14 SIMPLE d0 -> 13\n"
            "13 IF_FOOTER d0 -> 15\n"
            "15 SIMPLE d0 -> 9\n"
            "9 IF_FOOTER d0 -> 16\n"
            "16 SIMPLE d0 -> 5\n"
            "5 IF_FOOTER d0 -> 17\n"
            "17 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(Instrs(), "48 0:65536.xyzw <- 0:1.xyzw\n");
  // Eight steps from the entry lead past blocks 2, 3, 4, 6, 7, 8 and 10 to block 11, the header of
  // the third case. The walk depends on the block order listed above, so a change to that layout
  // has to change it too; the assertion that follows catches a wrong landing.
  auto* third = static_cast<IfHeaderBlock*>(graph->entryBlock->next->next->next->next->next->next->next->next);
  ASSERT_TRUE(third->IsIfHeader());
  EXPECT_EQ(DumpBlockInstrs(third), "134 118:-1.xyzw <- 0:65536.xxxx K(3,3,3,3)\n");
  EXPECT_EQ(third->condition->classData[0], 6u) << "integer equality";
  EXPECT_EQ(DumpBlockInstrs(third->thenArm), "48 0:0.xyzw <- 0:3.xyzw\n");
  EXPECT_EQ(graph->openIfs->size, 0u);
  EXPECT_EQ(graph->openSwitches->size, 0u);
}

TEST_F(RegionTest, BreakOutsideEveryIfMarksTheLoopUnderOption57) {
  // The option is set in the context and the matching feature on the target, as the other option
  // tests do. Two breaks follow: the one inside the if goes on the loop's pending list, while the
  // one after the if sets unconditionalBreak instead. breakCount counts both.
  context->SetOption(57);
  target.SetFeature(57);
  Program({Loop(), If(), {6}, {41}, {6}, {42}});
  ASSERT_FALSE(Translate());
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->unconditionalBreak, 1u);
  ASSERT_NE(loop->pending, nullptr);
  ASSERT_EQ(loop->pending->size, 1u) << "only the break inside the IF is listed";
  EXPECT_TRUE(reinterpret_cast<IrBlock*>(loop->pending->data[0])->IsBreak());
  EXPECT_EQ(loop->breakCount, 2u);
}

TEST_F(RegionTest, BlockCodesWithNothingOpenFail) {
  // Each of these codes needs an open if, loop or switch. Run on its own it must stop the
  // translation with kIcTranslate, and not with the code used for bad table entries, instead of
  // reading from an empty stack of open regions.
  for (uint32_t code : {26u, 41u, 44u, 46u, 58u, 118u, 28u}) {
    SCOPED_TRACE(code);
    TearDown();
    SetUp();
    Row(kMyOp, {22, code, 47});
    Program({Mine()});
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), kIcTranslate);
  }
}

// ---- fetches ----

struct FetchTest : ProgramTest {
  ScCompiler handle{};
  ScCompileInput input{};
  ScCompiler* savedHandle = nullptr;
  // Fetch expansions look at the compile input through the handle, so the fixture supplies one.
  // The views of the handle share a single zeroed input, so a bit set in it is seen whichever view
  // is asked.
  void SetUp() override {
    ProgramTest::SetUp();
    for (auto& view : handle.inputs) view = &input;
    savedHandle = context->handle;
    context->handle = &handle;
    Row(93, {22, 49, 47});
  }
  // The handle is put back first, while the context still exists and before this fixture's own
  // handle can be reached through it by anything the base class does.
  void TearDown() override {
    context->handle = savedHandle;
    ProgramTest::TearDown();
  }
  static std::vector<uint32_t> Sample(uint32_t resource) { return {93 | resource << kCtl, Op(4, 0), Op(4, 1)}; }
};

TEST_F(FetchTest, AFetchCopiesTheCoordinateAndMarksItsResource) {
  // The coordinate is first copied to scratch register -1, which lets later corrections change the
  // coordinate without writing the IL's own r1. The resource number in the control field is
  // recorded in three places: the used set, the highest id and the sampler bits.
  Program({Sample(3)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:-1.xyzw <- 0:1.xyzw\n102 0:0.xyzw <- 0:-1.xyzw\n");
  EXPECT_TRUE(graph->resourcesUsed->Test(3));
  EXPECT_FALSE(graph->resourcesUsed->Test(2));
  EXPECT_EQ(graph->highestResourceId, 3);
  EXPECT_TRUE(graph->samplerUsage[0] & (1u << 3));
}

TEST_F(FetchTest, AFetchFromAnAbsentResourceIsAMoveOfIntegerZero) {
  // Bit 3 of this word makes resource 3 count as absent. The fetch is then replaced before its
  // coordinate is copied, so one move of zero is left, and the resource is not marked as used.
  input.targetBits[0] = 1u << 3;
  Program({Sample(3)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:0.xyzw <- K(0,0,0,0)\n");
  EXPECT_FALSE(graph->resourcesUsed->Test(3));
}

TEST_F(FetchTest, AnIndexedResourceTakesTheSlotAfterTheTypedOnes) {
  Row(136, {22, 49, 47});
  // Token bit 28 adds a header word and two sources: the resource index and the sampler index.
  Program({{136 | 1u << 28, 0, Op(4, 0), Op(4, 1), Op(4, 2), Op(4, 3)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:-1.xyzw <- 0:1.xyzw\n"
            "48 0:65536.xyzw <- 0:2.xyzw\n"
            "48 0:65537.xyzw <- 0:3.xyzw\n"
            "311 0:0.xyzw <- 0:-1.xyzw 0:65536.xxxx 0:65537.xxxx\n");
  // target.typedCount is 8: the vector has a ninth bit for the indexed slot.
  EXPECT_EQ(graph->translationResources->bitCount, 9u);
  EXPECT_TRUE(graph->translationResources->Test(8));
}

TEST_F(FetchTest, DimensionCorrectionsOfTheCoordinate) {
  struct Case {
    uint32_t dimension;
    uint32_t option;
    const char* text;
  } cases[] = {
      {12, 0,
       "48 0:-1.xyzw <- 0:1.xyzw\n48 0:65536.z <- 0:-1.wwww\n102 0:0.xyzw <- 0:-1.xyzw 0:65536.xyzw\n"},
      {8, 148,
       "48 0:-1.xyzw <- 0:1.xyzw\n191 0:-1.y <- 0:-1.yyyy\n17 0:-1.y <- 0:-1.yyyy K(0.5,0.5,0.5,0.5)\n"
       "102 0:0.xyzw <- 0:-1.xyzw\n"},
      {9, 0, "48 0:-1.xyzw <- 0:1.xyzw\n191 0:-1.z <- 0:-1.zzzz\n102 0:0.xyzw <- 0:-1.xyzw\n"},
      {4, 149, "48 0:-1.xyzw <- 0:1.xyzw\n48 0:65536.z <- K(0,0,0,0)\n102 0:0.xyzw <- 0:-1.xyzw 0:65536.xyzw\n"},
      {4, 0, "48 0:-1.xyzw <- 0:1.xyzw\n102 0:0.xyzw <- 0:-1.xyzw\n"},
      {7, 0, "48 0:-1.xyzw <- 0:1.xyzw\n102 0:0.xyzw <- 0:-1.xyzw\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dimension);
    TearDown();
    SetUp();
    if (k.option) {
      context->SetOption(k.option);
      target.SetFeature(k.option);
    }
    // The test supplies the declarations itself, so it must do this after SetUp has made the new
    // graph. The table has one entry more than the typed count, for the slot that stands for
    // indexed resources.
    graph->typedResources = static_cast<IlTypedResource*>(
        context->PassArena()->AllocZeroed(target.typedCount + 1, sizeof(IlTypedResource)));
    graph->typedResources[3].dimension = k.dimension;
    // The dimension alone, or together with an option, decides the correction. Dimension 12 moves
    // the coordinate's w into z of a second source, 8 with option 148 and 9 rework one component
    // in place, and 4 with option 149 passes a zero z. Dimensions 4 and 7 without an option are
    // the controls that leave the coordinate as it was copied.
    Program({Sample(3)});
    ASSERT_FALSE(Translate());
    EXPECT_EQ(Instrs(), k.text);
  }
}

TEST_F(FetchTest, TheStateRecordTakesTheSamplerStateAndOffsetTokens) {
  // The fields of this word are given different values so that a swap shows up: 1 and 2 land in
  // entries 0 and 1, 4 and 5 in entries 5 and 6, and 0x55 in entry 11. The next word, 0x030201,
  // gives the three offsets 1, 2 and 3 in entries 12 to 14, one from each byte.
  const uint32_t samplerState = 1 | 2u << 3 | 4u << 6 | 5u << 9 | 6u << 12 | 0x55u << 18;
  Program({{93 | 3u << kCtl | 1u << 31 | 1u << 30 | 1u << 24, samplerState, 0x030201, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  const IrInst* fetch = nullptr;
  for (const IrListNode* n = FirstSimple()->startMarker->next; n != FirstSimple()->endMarker; n = n->next)
    if (static_cast<const IrInst*>(n)->Opcode() == 102) fetch = static_cast<const IrInst*>(n);
  ASSERT_NE(fetch, nullptr);
  // The fetch carries its state record as an address stored in an integer slot, so it has to be
  // turned back into a pointer before it can be read. The null check comes before the entries are
  // compared.
  auto* state = reinterpret_cast<const FetchControl*>(uintptr_t(fetch->classData[3]));
  ASSERT_NE(state, nullptr);
  const uint16_t want[18] = {1, 2, 6, 0, 7, 4, 5, 1, 0, 0, 0, 0x55, 1, 2, 3, 0, 3, 0};
  for (uint32_t k = 0; k < 18; ++k) EXPECT_EQ(state->entries[k], want[k]) << k;
}

TEST_F(FetchTest, DimensionSevenReadsTheResourceInformation) {
  Row(134, {22, 49, 47});
  graph->typedResources = static_cast<IlTypedResource*>(
      context->PassArena()->AllocZeroed(target.typedCount + 1, sizeof(IlTypedResource)));
  graph->typedResources[3].dimension = 7;
  Program({{134 | 3u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "48 0:-1.xyzw <- 0:1.xyzw\n285 0:0.xyzw <- 0:-1.xyzw\n");
  EXPECT_EQ(graph->samplerUsage[0], 0u) << "flag 0x2000: no sampler";
}

TEST_F(FetchTest, StateCodesNeedAFetchInstruction) {
  for (uint32_t code : {83u, 85u}) {
    SCOPED_TRACE(code);
    TearDown();
    SetUp();
    // Codes 83 and 85 write to the state record of a fetch. The instruction opened here is a plain
    // add, which has no such record, so the codes must stop the translation and not write.
    Row(kMyOp, {22, 60, 17, code, 1, 2, 7, 12, 47});
    Program({Mine()});
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), kIcNoTableEntry);
  }
}

TEST_F(FetchTest, AnOpcodeOutsideTheFetchTableFails) {
  // Code 49 gets its IR opcode from the IL opcode: 93 becomes 102, 134 becomes 285 and 136 becomes
  // 311. The tests' own opcode 300 has no entry there, so reaching code 49 from it has to be an
  // error.
  Row(kMyOp, {22, 49, 47});
  Program({Mine()});
  ASSERT_TRUE(Translate());
  EXPECT_EQ(Code(), kIcNoTableEntry);
}

// ---- opcode routines ----

using RoutineTest = ProgramTest;

TEST_F(RoutineTest, TypedResourceNumbersStopAtTheTypedCount) {
  // target.typedCount is 8: resource 8 is one past the table, 7 its last entry.
  struct Case {
    std::vector<uint32_t> instr;
    bool fails;
  } cases[] = {
      {{25 | 8u << kCtl}, true},  {{25 | 7u << kCtl}, false},  {{128 | 8u << kCtl, 0}, true},
      {{128 | 7u << kCtl, 0}, false}, {{258 | 8u << kCtl}, true}, {{258 | 7u << kCtl}, false},
      {{259 | 8u << kCtl, 16}, true}, {{259 | 7u << kCtl, 16}, false},
  };
  // Four declaration opcodes are tried on both sides of the limit, with 7 accepted and 8 refused.
  // The accepted ones must also mark entry 7 as declared, which shows that the number was used and
  // not just let through.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.instr[0] & 0xFFFF);
    SCOPED_TRACE(k.instr[0] >> kCtl);
    TearDown();
    SetUp();
    Program({k.instr});
    EXPECT_EQ(Translate(), k.fails);
    if (k.fails) {
      EXPECT_EQ(Code(), kIcTranslate);
    } else {
      EXPECT_TRUE(graph->typedResources[7].declared);
    }
  }
}

// Component liveness reads the typed resources after translation, when the pass arena has been
// rewound and used again.
TEST_F(RoutineTest, TheTypedResourceTableOutlivesTheTranslationStep) {
  Program({{25 | 7u << kCtl}});
  ASSERT_FALSE(Translate());
  ASSERT_TRUE(graph->typedResources[7].declared);
  context->PassArena()->Reset();
  // Asks for more than the table's own size, so that the zeroes also cover the table if it did not
  // begin at the very start of the arena. Had the table been kept there, its declared mark would
  // now read as 0.
  const uint32_t size = (target.typedCount + 1) * uint32_t(sizeof(IlTypedResource)) + 4096;
  std::memset(context->PassArena()->Alloc(size), 0, size);
  EXPECT_TRUE(graph->typedResources[7].declared);
}

TEST_F(RoutineTest, GroupSizeDefaultsToOneAndMultipliesTheGivenCounts) {
  // A control field of 0: no counts; the row's one extra word is not a count.
  Program({{212, 9}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(graph->threadsPerGroup, 1u);
  EXPECT_EQ(graph->groupSize[0], 1u);

  TearDown();
  SetUp();
  // Two counts are given, so the product is 8 * 4 = 32 and the third dimension keeps its default
  // of 1.
  Program({{212 | 2u << kCtl, 8, 4}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(graph->threadsPerGroup, 32u);
  EXPECT_EQ(graph->groupSize[2], 1u);
}

TEST_F(RoutineTest, LocalStorageSizesAreHeldToTheLimitWithoutWrapping) {
  // The default limit is 8192 dwords: 32768 bytes. Each product wraps to a small value in 32 bits.
  struct Case {
    std::initializer_list<std::vector<uint32_t>> program;
    uint32_t code;
    const char* why;
  } cases[] = {
      {{{212 | 3u << kCtl, 65536, 65536, 2}}, kIcScratchOverflow, "group size past 32 bits"},
      {{{212 | 2u << kCtl, 65536, 32768}, {214 | 2u << kCtl}}, kIcScratchOverflow, "L * 4 * G wraps to 0"},
      {{{212 | 1u << kCtl, 1024}, {214 | 64u << kCtl}}, kIcScratchOverflow, "L * 4 * G past the limit"},
      {{{263 | 1u << kCtl, 0x10000, 0x10000}}, kIcScratchOverflow, "size x count wraps to 0"},
      {{{355 | 1u << kCtl, 0x10000, 0x10000}}, 28, "the second class fails with its own code"},
      {{{262 | 1u << kCtl, 32769}}, kIcScratchOverflow, "one block past the limit"},
  };
  // The products have to be formed in more than 32 bits. 65536 * 65536 * 2 is 2^33, and 2 * 4 *
  // 2^31 is 2^34, so both would wrap to 0 and pass a narrow check. The third row does not wrap at
  // all: 64 * 4 * 1024 is 262144 bytes, simply more than the 32768 allowed.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    Program(k.program);
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), k.code);
  }
  TearDown();
  SetUp();
  // The group store takes 16 * 4 * 64 = 4096 bytes and label 5 another 32, which makes 4128.
  // Declaring label 5 a second time must not add its 32 bytes again.
  Program({{212 | 1u << kCtl, 64}, {214 | 16u << kCtl}, {262 | 5u << kCtl, 32}, {262 | 5u << kCtl, 32}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(graph->labelTables[0]->size, 2u) << "a label repeated is added once";
  EXPECT_EQ(graph->localStorageSize, 16u * 4 * 64 + 32);
}

TEST_F(RoutineTest, FunctionsCallsAndTheirMisuse) {
  // The call comes before the body it names, so label 7 can be resolved only when the body is
  // found. The numbers are IL opcodes here, where 8 calls, 50 opens a body and 83 closes it; they
  // have nothing to do with expansion codes of the same value.
  Program({{8, 7}, {43}, {50, 7}, {14, Op(4, 0), Op(4, 1)}, {83}});
  ASSERT_FALSE(Translate());
  ASSERT_NE(graph->functionList, nullptr);
  ASSERT_EQ(graph->functionList->size, 1u);
  auto* entry = reinterpret_cast<SubrEntryBlock*>(graph->functionList->data[0]);
  EXPECT_EQ(entry->callers->size, 1u);
  ASSERT_NE(entry->partner, nullptr);
  EXPECT_TRUE(entry->partner->IsSubrExit());

  struct Case {
    std::initializer_list<std::vector<uint32_t>> program;
    uint32_t code;
    const char* why;
  } cases[] = {
      {{{8, 9}, {43}}, kIcUndefinedLabel, "a call to a label no body defines"},
      {{{83}}, kIcTranslate, "a function end outside a body"},
      {{{314, 2}}, kIcTranslate, "a list longer than the instruction"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    Program(k.program);
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), k.code);
  }
}

TEST_F(RoutineTest, ABarrierWithinTheGranuleStaysInTheCurrentBlock) {
  // The granule is 64. A group of 64 threads fits in it, so instruction 348 stays in the current
  // block. With 256 threads the same IL gives a block of its own, which becomes the successor of
  // the first one.
  Program({{212 | 1u << kCtl, 64}, {218 | 1u << kCtl}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "348 90:0.xyzw <-\n");
  EXPECT_FALSE(FirstSimple()->Successor(0)->IsBarrier());

  TearDown();
  SetUp();
  Program({{212 | 1u << kCtl, 256}, {218 | 1u << kCtl}});
  ASSERT_FALSE(Translate());
  EXPECT_TRUE(FirstSimple()->Successor(0)->IsBarrier()) << "a group larger than the granule";
}

// A group of 256 threads (four waves of the granule 64) with L = 4 that writes and reads the local
// store; each row leaves out one condition of the closing barrier.
struct ClosingBarrierTest : RoutineTest {
  // Builds a program with the given group size, four dwords of local store per thread, and
  // optionally a write and a read. The assertion is fatal only inside this helper: gtest leaves
  // the helper and the calling test goes on.
  void Translated(uint32_t group, bool writes, bool reads) {
    std::vector<std::vector<uint32_t>> parts = {{212 | 1u << kCtl, group}, {214 | 4u << kCtl}};
    // The modifier 0x50 has the two-bit mode 1 for z and for w, so only those two components are
    // written.
    if (writes) parts.push_back({217 | 1u << kCtl, Op(4, 0) | IlToken::kModifier, 0x50, Op(4, 1)});
    if (reads) parts.push_back({216, Op(4, 2), Op(4, 3)});
    ProgramOf(parts);
    ASSERT_FALSE(Translate());
  }
};

TEST_F(ClosingBarrierTest, AGroupOfSeveralWavesSharingTheLocalStoreEndsOnABarrier) {
  const struct {
    const char* why;
    uint32_t group;
    bool writes, reads, synchronises, barrier;
  } cases[] = {
      {"several waves write and read", 256, true, true, false, true},
      {"one wave", 64, true, true, false, false},
      {"only written", 256, true, false, false, false},
      {"only read", 256, false, true, false, false},
      {"the target synchronises its groups", 256, true, true, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    // The target outlives TearDown and SetUp, so this is assigned in every round, false included;
    // otherwise an earlier case could leave its value behind.
    target.synchronisesGroups = k.synchronises;
    Translated(k.group, k.writes, k.reads);
    EXPECT_EQ(graph->localStoreWrite && graph->localStoreRead, k.writes && k.reads);
    // No barrier means two things: the exit block is empty and pendingBarrier is null. With a
    // barrier, the pointer and the instruction in the exit block have to belong together, because
    // a later step finds the instruction through the pointer.
    if (!k.barrier) {
      EXPECT_EQ(graph->pendingBarrier, nullptr);
      EXPECT_EQ(DumpBlockInstrs(graph->exitBlock), "");
      continue;
    }
    EXPECT_EQ(DumpBlockInstrs(graph->exitBlock), "348 90:0.xyzw <-\n");
    ASSERT_NE(graph->pendingBarrier, nullptr);
    EXPECT_EQ(graph->pendingBarrier->block, graph->exitBlock);
    EXPECT_EQ(graph->pendingBarrier->classData[0], 1u) << "a group barrier counts its waves";
  }
}

// The barrier kept at EXIT is what the step after scheduling places: without it no BARRIER block
// is made, however the blocks are marked.
TEST_F(ClosingBarrierTest, TheBarrierFollowsTheLastBlockThatNeedsIt) {
  Translated(256, true, true);
  IrInst* pending = graph->pendingBarrier;
  ASSERT_NE(pending, nullptr);
  // Set by hand, this mark makes block 2 the one the barrier must follow. InsertBarrierBlock then
  // puts block 3 between it and the exit, gives that block a new instruction 348 with the same
  // wave setting, and unlinks the one that was kept at the exit.
  FirstSimple()->flags |= 0x20000;
  graph->InsertBarrierBlock();
  EXPECT_EQ(Blocks(), "0 ENTRY d0 -> 2\n2 SIMPLE d0 -> 3\n3 BARRIER d0 -> 1\n1 EXIT d0 ->\n");
  auto* block = static_cast<BarrierBlock*>(FirstSimple()->Successor(0));
  ASSERT_TRUE(block->IsBarrier());
  IrInst* placed = block->BarrierInstr();
  ASSERT_NE(placed, nullptr);
  EXPECT_NE(placed, pending);
  EXPECT_EQ(placed->Opcode(), 348u);
  EXPECT_EQ(placed->classData[0], 1u);
  EXPECT_FALSE(pending->TestFlag(kInstLinked)) << "the one at EXIT has done its part";
}

// ---- memory accesses ----

TEST_F(RoutineTest, ResourceEntriesAreCheckedBeforeUse) {
  // target.highestResource is 15.
  struct Case {
    std::initializer_list<std::vector<uint32_t>> program;
    const char* why;
  } cases[] = {
      {{{222 | 16u << kCtl}}, "a raw entry past the table"},
      {{{223 | 16u << kCtl, 16}}, "a structured entry past the table"},
      {{{224 | 3u << kCtl, Op(4, 0), Op(4, 1)}}, "a read of an undeclared entry"},
      {{{224 | 16u << kCtl, Op(4, 0), Op(4, 1)}}, "a read past the table"},
  };
  // Entry 16 is one past the highest index of 15 and must be refused on declaration as well as on
  // a read. Entry 3 lies inside the table but was not declared, so a bounds check alone would not
  // catch the third row.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    Program(k.program);
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), kIcTranslate);
  }
  TearDown();
  SetUp();
  Row(kMyOp, {22, 60, 107, 87, 2, 7, 47});
  Program({Mine(kMyOp, 16)});
  ASSERT_TRUE(Translate()) << "code 87 names an entry past the table";
  EXPECT_EQ(Code(), kIcTranslate);
}

TEST_F(RoutineTest, RawReadsOneComponentPerWrittenComponent) {
  // The destination modifier 0x11 writes x and z. The reads are packed by written component and
  // not by position: x comes from the first element and z from the next one, with an address just
  // 1 higher. The byte address is first turned into an element address, so byte 8 is element 2.
  Program({{222 | 3u << kCtl}, {225 | 3u << kCtl, Op(4, 0) | IlToken::kModifier, 0x11, Op(4, 1)}});
  target.ilOpTable[225].operandWord = 0x10001;
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:65537.xyzw <- 0:1.xyzw\n"
            "248 0:65536.x <- 0:65537.xxxx K(2,2,2,2)\n"
            "349 0:0.x <- 0:65536.xxxx\n"
            "199 0:65538.x <- 0:65536.xxxx K(1,1,1,1)\n"
            "349 0:0.z <- 0:65538.xxxx\n");
}

// With option 170 a raw byte address that is not a multiple of 4 selects the element address -16:
// the low bits are masked out and tested by the logical select.
TEST_F(RoutineTest, Option170SendsMisalignedRawAddressesOutOfRange) {
  // This tail is shared by the raw and the structured read. For byte address 6 the low bits are 2,
  // so the select gives -16. For byte address 8 they are 0 and element address 2 is kept.
  const char* kTail =
      "195 0:65538.x <- 0:65537.xxxx K(3,3,3,3)\n"
      "256 0:65536.x <- 0:65538.xxxx 0:65536.xxxx K(-16,-16,-16,-16)\n";
  context->SetOption(170);
  target.SetFeature(170);
  Program({{222 | 3u << kCtl}, {224 | 3u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), std::string("48 0:65537.xyzw <- 0:1.xyzw\n"
                                  "248 0:65536.x <- 0:65537.xxxx K(2,2,2,2)\n") +
                          kTail + "349 0:0.x <- 0:65536.xxxx\n");
  TearDown();
  SetUp();
  // SetUp has put the options back to their defaults, so option 170 has to be turned on again for
  // the structured read.
  context->SetOption(170);
  target.SetFeature(170);
  Program({{259 | 2u << kCtl, 16}, {260 | 2u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), std::string("48 0:65537.xyzw <- 0:1.xyzw\n"
                                  "248 0:65536.x <- 0:65537.xxxx K(2,2,2,2)\n") +
                          kTail + "349 0:0.xyzw <- 0:65536.xxxx\n");
}

TEST_F(RoutineTest, TheEightToTenFormsPickTheirEntry) {
  // The value 2 at bit 26 of the read leads to entry 10, the last of entries 8 to 10. The loop
  // further down checks that the read really carries 10, since the text of the instruction does
  // not show it.
  Program({{230}, {231 | 1u << kCtl | 2u << 26, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  const std::string text = Instrs();
  EXPECT_NE(text.find("349 0:0.x <- "), std::string::npos) << text;
  EXPECT_EQ(graph->resourceTable[10].kind, 3u);
  // The read is on entry 10: its auxiliary word.
  for (const IrListNode* n = FirstSimple()->startMarker->next; n != FirstSimple()->endMarker; n = n->next) {
    auto* i = static_cast<const IrInst*>(n);
    if (i->Opcode() == 349) {
      EXPECT_EQ(i->classData[0], 10u);
    }
  }
}

TEST_F(RoutineTest, StoresKeepTheFormTheEntryFlagAllows) {
  // A raw entry keeps the direct form: the per-component stores made beside it are deleted.
  Program({{222 | 3u << kCtl}, {228 | 3u << kCtl, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_FALSE(Translate());
  uint32_t stores = 0;
  for (const IrListNode* n = FirstSimple()->startMarker->next; n != FirstSimple()->endMarker; n = n->next) {
    auto* i = static_cast<const IrInst*>(n);
    if (i->Opcode() != 350) continue;
    ++stores;
    EXPECT_EQ(i->classData[5], 4u) << "the direct form's spacing";
    EXPECT_EQ(i->GetOperandSwizzle(1), kSelIdentity) << "the data";
    EXPECT_EQ(i->GetOperandSwizzle(2), kSelXXXX) << "the element address";
  }
  // Both forms of the store are built before one is chosen, so this count shows that the
  // per-component ones are really gone from the block and not just left unused.
  EXPECT_EQ(stores, 1u);
  // The data (the moved source 1) first, the element address second.
  EXPECT_NE(Instrs().find("350 118:-1.xyzw <- 0:65538.xyzw 0:65536.xxxx\n"), std::string::npos) << Instrs();
  EXPECT_EQ(graph->resourceTable[3].componentStores->size, 0u);
  // The deleted stores left the fixed-definition list too: every entry is still in a block.
  uint32_t fixedStores = 0;
  // A deleted store that stayed in this list would leave a pointer to an instruction that is in no
  // block any more. The list may be absent, which the loop condition allows for; the count after
  // the loop then fails.
  for (uint32_t k = 0; graph->fixedRegList && k < graph->fixedRegList->size; ++k) {
    auto* i = reinterpret_cast<const IrInst*>(graph->fixedRegList->data[k]);
    EXPECT_TRUE(i->TestFlag(kInstLinked)) << "fixed definition " << i->id << " of opcode " << i->Opcode();
    if (i->Opcode() == 350) ++fixedStores;
  }
  EXPECT_EQ(fixedStores, 1u);
}

// ---- more codes ----

TEST_F(RegionTest, IfKindsBuildTheirConditionAndHeader) {
  struct Case {
    uint32_t kind;
    uint32_t il;
    const char* condition;
    const char* header;
    uint32_t code;
  } cases[] = {
      {106, kMyOp, "134 118:-1.xyzw <- K(1,1,1,1) K(1,1,1,1)\n", "IF_HEADER", 0},
      {107, kMyOp, "136 118:-1.xyzw <- 0:1.xyzw\n", "IF_HEADER_S", 1},
      {109, kMyOp, "135 118:-1.xyzw <- 0:1.xyzw\n", "IF_HEADER", 6},
      {110, kMyOp, "135 118:-1.xyzw <- 0:1.xyzw\n", "IF_HEADER", 7},
      {120, 111, "135 118:-1.xyzw <- 0:1.xyzw\n", "IF_HEADER", 7},
      {120, 112, "135 118:-1.xyzw <- 0:1.xyzw\n", "IF_HEADER", 6},
  };
  // Kinds 109 and 110 build the same instruction and differ only in the comparison code, 6 against
  // 7. Kind 120 chooses between these two by the IL opcode, 7 for 111 and 6 for 112. Only kind 106
  // compares two equal constants, and only it sets alwaysTrue.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    SCOPED_TRACE(k.il);
    TearDown();
    SetUp();
    Row(k.il, {22, 55, k.kind, 47});
    // The reader closes the IFs it knows with IL 41; the tests' own row closes with one of its own.
    Row(kMyOp2, {22, 46, 47});
    if (k.il == kMyOp) Program({Mine(), Mine(kMyOp2)});
    else Program({{k.il, Op(4, 1)}, {41}});
    ASSERT_FALSE(Translate());
    auto* header = static_cast<IfHeaderBlock*>(FirstSimple()->Successor(0));
    ASSERT_TRUE(header->IsIfHeader());
    EXPECT_STREQ(header->KindName(), k.header);
    EXPECT_EQ(DumpBlockInstrs(header), k.condition);
    EXPECT_EQ(header->condition->classData[0], k.code);
    EXPECT_EQ(header->alwaysTrue, k.kind == 106 ? 1u : 0u);
  }
}

// The boolean if's control field is the IL relation of its constant with zero: the plain form
// (0, ne) enters when the constant is true, which every consumer of IR 136 reads as code 1; eq
// enters when it is false; a boolean has no order, so the other relations are refused.
TEST_F(RegionTest, ABooleanIfTakesTheIlRelationOfItsConstantWithZero) {
  const struct {
    uint32_t control;
    bool refused;
    uint32_t code;
  } cases[] = {{0, false, 1}, {1, false, 0}, {2, true, 0}, {5, true, 0}, {7, true, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.control);
    TearDown();
    SetUp();
    Row(kMyOp, {22, 55, 107, 47});
    Row(kMyOp2, {22, 46, 47});
    Program({Mine(kMyOp, k.control), Mine(kMyOp2)});
    ASSERT_EQ(Translate(), k.refused);
    if (k.refused) {
      EXPECT_EQ(Code(), kIcTranslate);
      continue;
    }
    auto* header = static_cast<IfHeaderBlock*>(FirstSimple()->Successor(0));
    ASSERT_TRUE(header->IsSVariant());
    EXPECT_EQ(IrInst::CompareCode(header->condition), k.code);
  }
}

TEST_F(RegionTest, ContinueBuildsABlockOnlyInsideAnIfOfItsLoop) {
  Row(16, {22, 41, 47});
  // This continue stands directly in the loop body and not in an if, so it must not produce a
  // block of its own.
  Program({Loop(), {16}, Mov(0, 1), {42}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks().find("CONTINUE"), std::string::npos) << Blocks();

  TearDown();
  SetUp();
  Row(16, {22, 41, 47});
  Program({Loop(), If(), {16}, {41}, {42}});
  ASSERT_FALSE(Translate());
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->continueCount, 1u);
  // The first step goes from the loop header to the start of its body and the second to the if
  // header that ends that block. The then arm leads to the continue block, which jumps to the loop
  // footer and so gives the footer its second predecessor.
  auto* header = static_cast<IfHeaderBlock*>(loop->Successor(0)->Successor(0));
  ASSERT_TRUE(header->IsIfHeader());
  IrBlock* cont = header->thenArm->Successor(0);
  EXPECT_TRUE(cont->IsContinue());
  EXPECT_EQ(cont->Successor(0), loop->footer) << "a continue goes to the loop footer";
  EXPECT_EQ(loop->footer->PredecessorCount(), 2u) << "the continue and the body's end";
}

TEST_F(ProgramTest, InlineOpcodeChoiceOfCode140) {
  Row(kMyOp, {22, 140, 47});
  Row(kMyOp2, {22, 140, 47});
  // Code 140 chooses the IR opcode by the control field: 0 gives 232 and 2 gives 230. Further
  // down, 3 has no opcode and must fail instead of falling back to one of the others.
  Program({Mine(kMyOp, 0), Mine(kMyOp2, 2)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "232 0:0.xyzw <- 0:1.xyzw\n230 0:0.xyzw <- 0:1.xyzw\n");
  TearDown();
  SetUp();
  Row(kMyOp, {22, 140, 47});
  Program({Mine(kMyOp, 3)});
  ASSERT_TRUE(Translate());
  EXPECT_EQ(Code(), kIcNoTableEntry);
}

TEST_F(ProgramTest, CompileTimeConditionsReadTheToken) {
  // Each row runs its add only when the condition holds.
  struct Case {
    std::vector<uint32_t> test;  // code 54 and its operands
    uint32_t control;
    uint32_t high;
    bool holds;
  } cases[] = {
      {{54, 68}, 0, 1u << 18, true},   {{54, 68}, 0, 0, false},       {{54, 103}, 0, 1u << 24, true},
      {{54, 103}, 0, 0, false},        {{54, 121}, 1, 0, true},       {{54, 121}, 2, 0, false},
      {{54, 111}, 0, 0, true},         {{54, 112}, 0, 0, false},      {{54, 200}, 0, 0, false},
      {{54, 69, 9}, 0, 0, true},       {{54, 69, 170}, 0, 0, false},  {{54, 137}, 0, 0, false},
  };
  // An unknown condition such as 200 counts as false and is not an error. 69 reads an option named
  // by its operand, and the rows use 9, which is on by default, and 170, which is not.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.test[1]);
    SCOPED_TRACE(k.control);
    TearDown();
    SetUp();
    std::vector<uint32_t> words = {22};
    words.insert(words.end(), k.test.begin(), k.test.end());
    // These words put the add between 104 and 43, so it runs when the condition holds. Then 43
    // skips to 45; when the condition is false, 104 skips to the 43 and nothing is emitted.
    for (uint32_t w : {104u, 60u, 17u, 2u, 7u, 12u, 43u, 45u, 47u}) words.push_back(w);
    Row(kMyOp, words);
    Program({Mine(kMyOp, k.control, k.high)});
    ASSERT_FALSE(Translate());
    EXPECT_EQ(Instrs(), k.holds ? "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n" : "");
  }
}

TEST_F(ProgramTest, DestinationComponentConditions) {
  // r0.xz: components x and z are written (mode 1), y and w are not.
  for (uint32_t kind : {144u, 145u, 146u, 147u}) {
    SCOPED_TRACE(kind);
    TearDown();
    SetUp();
    Row(kMyOp, {22, 54, kind, 104, 60, 17, 2, 7, 12, 43, 45, 47});
    Program({{kMyOp, Op(4, 0) | IlToken::kModifier, 0x11, Op(4, 1), Op(4, 2)}});
    ASSERT_FALSE(Translate());
    // The four codes ask about x, y, z and w in that order. With 0x11 only x and z are written, so
    // 145 and 147 skip the add and leave the block empty.
    EXPECT_EQ(Instrs().empty(), kind == 145 || kind == 147);
  }
}

TEST_F(ProgramTest, GroupLiteralsFollowTheGranule) {
  // The base granule is 64: code 122 gives 63; code 130 a group of 100 raised to 128, over 4,
  // times 6 dwords raised to 8.
  Row(kMyOp, {22, 60, 17, 2, 122, 130, 47});
  // The two declarations come before the tests' own instruction, because the literals are worked
  // out from the group data known when that instruction is expanded. Code 130 gives 128 / 4 * 8 =
  // 256.
  Program({{212 | 1u << kCtl, 100}, {214 | 6u << kCtl}, {kMyOp, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "17 0:0.xyzw <- K(63,63,63,63) K(256,256,256,256)\n");
}

TEST_F(RoutineTest, BufferLoadsByByteAddressAndByIndex) {
  // Resource 2 is structured with a stride of 16 bytes: 4 dwords.
  Program({{259 | 2u << kCtl, 16}, {260 | 2u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:65537.xyzw <- 0:1.xyzw\n"
            "248 0:65536.x <- 0:65537.xxxx K(2,2,2,2)\n"
            "349 0:0.xyzw <- 0:65536.xxxx\n");

  TearDown();
  SetUp();
  target.ilOpTable[261].operandWord = 0x10002;
  // The address is the index times the stride in dwords plus the byte offset in dwords. Index 3
  // with byte offset 8 gives 3 * 4 + 2 = 14.
  Program({{259 | 2u << kCtl, 16}, {261 | 2u << kCtl, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:65537.xyzw <- 0:1.xyzw\n"
            "250 0:65536.x <- 0:65537.xxxx K(4,4,4,4)\n"
            "48 0:65539.xyzw <- 0:2.xyzw\n"
            "248 0:65538.x <- 0:65539.xxxx K(2,2,2,2)\n"
            "199 0:65536.x <- 0:65536.xxxx 0:65538.xxxx\n"
            "349 0:0.xyzw <- 0:65536.xxxx\n");

  TearDown();
  SetUp();
  Program({{260 | 8u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_TRUE(Translate()) << "a resource past the typed count";
  EXPECT_EQ(Code(), kIcTranslate);
}

TEST_F(RoutineTest, DeclarationsWidenTheRegisterBounds) {
  // The first pair starts at 7..7 and is widened downwards by 3, so the order of declaration does
  // not matter. IL 26 keeps a pair of its own, which has one register and so equal ends.
  Program({{23, Op(4, 7)}, {23, Op(4, 3)}, {26, Op(4, 9)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(graph->registerBounds[0][0], 3);
  EXPECT_EQ(graph->registerBounds[0][1], 7);
  EXPECT_EQ(graph->registerBounds[1][0], 9);
  EXPECT_EQ(graph->registerBounds[1][1], 9);
  EXPECT_EQ(graph->rangeRegType, 41);
}

// IL 20 on the vertex map: IL 17 (24) and IL 11 (41) declare the first range; IL 15 (23) and IL 5
// (29) would need the graph's choice of range and stop; other types record nothing.
TEST_F(RoutineTest, RegisterRangesOfTheFirstKindAreRecorded) {
  struct Case {
    uint32_t ilType;
    uint32_t low, high;
    int32_t type;  // the first range's register type, -1 when nothing is recorded
    uint32_t code;  // 0: the translation goes through
    const char* why;
  };
  for (const Case& k : {Case{17, 3, 7, 24, 0, "IL 17 maps to 24"}, Case{11, 0, 2, 41, 0, "IL 11 maps to 41"},
                        Case{4, 0, 3, -1, 0, "a temporary range records nothing"},
                        Case{48, 0, 3, -1, 0, "IL type 48 is ignored before it is mapped"},
                        Case{15, 0, 3, -1, kIcNoTableEntry, "type 23: which range is not decided"},
                        Case{5, 0, 3, -1, kIcNoTableEntry, "type 29 likewise"},
                        Case{17, 5, 2, -1, kIcTranslate, "the last register below the first"}}) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    Program({{20, Op(k.ilType, k.low), Op(k.ilType, k.high)}});
    const bool stopped = Translate();
    ASSERT_EQ(stopped, k.code != 0);
    if (stopped) {
      EXPECT_EQ(Code(), k.code);
    }
    // A range is recorded exactly when the row names a type for it. This is checked for the
    // failing rows as well, so a translation that stops must not leave half a range behind.
    EXPECT_EQ(graph->registerRangeSet[0], k.type >= 0);
    EXPECT_FALSE(graph->registerRangeSet[1]);
    if (k.type < 0) continue;
    EXPECT_EQ(graph->registerRanges[0][0], int32_t(k.low));
    EXPECT_EQ(graph->registerRanges[0][1], int32_t(k.high));
    EXPECT_EQ(graph->rangeRegType, k.type);
  }
}

// IL 26 and 67 hand the destination and its component modes, as select codes, to the target; IL 26
// also widens the second register bounds.
TEST_F(RoutineTest, DeclarationsGoToTheTarget) {
  // Without a modifier the select codes are simply 0 to 3. With one, a written component keeps its
  // own index, an unwritten one becomes 4, the constant 0.0 becomes 5 and 1.0 becomes 6, which
  // gives 4, 1, 5, 6 for this word.
  const uint32_t modes = 0u | 1u << 2 | 2u << 4 | 3u << 6;  // x unwritten, y written, z 0.0, w 1.0
  Program({{26, Op(5, 3)}, {67, Op(4, 2) | IlToken::kModifier, modes, Op(4, 1)}});
  ASSERT_FALSE(Translate());
  ASSERT_EQ(target.declared.size(), 2u);
  EXPECT_EQ(target.declared[0].first, Op(5, 3));
  EXPECT_EQ(target.declared[0].second, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(target.declared[1].first, Op(4, 2) | IlToken::kModifier);
  EXPECT_EQ(target.declared[1].second, (std::vector<uint8_t>{4, 1, 5, 6}));
  EXPECT_EQ(graph->registerBounds[1][0], 3);
  EXPECT_EQ(graph->registerBounds[1][1], 3);
}

TEST_F(RegionTest, LocalStorageAddressOfALabel) {
  // Labels 5 (32 bytes) and 6: label 6 starts 32 bytes in, units of 4.
  Row(kMyOp, {22, 60, 17, 2, 139, 12, 47});
  // Label 6 begins where label 5 ends, at byte 32. The element index is scaled by 4 and the start
  // of the label added, so index 3 addresses byte 3 * 4 + 32 = 44.
  Program({{262 | 5u << kCtl, 32}, {262 | 6u << kCtl, 64}, Mine(kMyOp, 6)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "250 0:-1.xyzw <- 0:1.xyzw K(4,4,4,4)\n"
            "199 0:-1.xyzw <- 0:-1.xyzw K(32,32,32,32)\n"
            "17 0:0.xyzw <- 0:-1.xyzw 0:2.xyzw\n");
  TearDown();
  SetUp();
  Row(kMyOp, {22, 60, 17, 2, 139, 12, 47});
  Program({Mine(kMyOp, 6)});
  ASSERT_TRUE(Translate()) << "no such label";
  EXPECT_EQ(Code(), kIcUndefinedLabel);
}

// IL 216 reads the local store at a label of the first table, IL 219 at one of the second, source 1
// added to the element; both set the read mark.
TEST_F(RegionTest, LocalStorageReadsAtTheirLabel) {
  const char* kRead = "346 0:0.xyzw <- 91:0.xyzw 0:-1.xyzw\n";
  Program({{262 | 5u << kCtl, 32}, {262 | 6u << kCtl, 64}, {216 | 6u << kCtl, Op(4, 0), Op(4, 1)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), std::string("250 0:-1.xyzw <- 0:1.xyzw K(4,4,4,4)\n"
                                  "199 0:-1.xyzw <- 0:-1.xyzw K(32,32,32,32)\n") + kRead);
  EXPECT_TRUE(graph->localStoreRead);
  TearDown();
  SetUp();
  // Labels of the second table are declared with IL 354 and are looked up apart from those of IL
  // 262. IL 219 also adds its second source to the address without scaling it. The graph is new
  // here, so the read mark checked below cannot be left over from the first half.
  Program({{354 | 5u << kCtl, 32}, {354 | 6u << kCtl, 64}, {219 | 6u << kCtl, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), std::string("250 0:-1.xyzw <- 0:1.xyzw K(4,4,4,4)\n"
                                  "199 0:-1.xyzw <- 0:-1.xyzw K(32,32,32,32)\n"
                                  "199 0:-1.xyzw <- 0:-1.xyzw 0:2.xyzw\n") + kRead);
  EXPECT_TRUE(graph->localStoreRead);
}

TEST_F(RegionTest, OutputLoopOpensACountedLoopAndClosesIt) {
  Row(kMyOp, {22, 141, 47});
  Row(kMyOp2, {22, 143, 47});
  // Code 141 opens a loop that runs as often as the control field says, 3 here, and code 143
  // closes it. The counter register 106:0 is set up in front of the header, and its increment is
  // placed in the body on closing, so without code 143 the loop would neither advance nor get its
  // back edge.
  Program({Mine(kMyOp, 3), Mine(kMyOp2)});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 REP_HEADER d0 -> 6 7\n"
            "6 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "7 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 8\n"
            "8 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(Instrs(), "48 106:0.xyzw <- 105:0.xyzw\n");
  LoopHeaderBlock* loop = FirstLoop();
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->CountValue(), 3u);
  EXPECT_EQ(DumpBlockInstrs(loop->Successor(0)), "199 106:0.xyzw <- 106:0.xyzw K(1,1,1,1)\n");
  EXPECT_EQ(graph->outputKindWord, 3u);
  EXPECT_EQ(graph->openLoops->size, 0u);
}

TEST_F(RoutineTest, RoutineErrorsOfTheirOwn) {
  struct Case {
    std::initializer_list<std::vector<uint32_t>> program;
    uint32_t code;
    const char* why;
  } cases[] = {
      {{{217, Op(4, 0), Op(4, 1)}}, kIcNoTableEntry, "a local-store write without L >= 4 and a group"},
      {{{212 | 1u << kCtl, 8}, {214 | 2u << kCtl}, {217, Op(4, 0), Op(4, 1)}}, kIcNoTableEntry, "L of 2"},
      {{{230 | 0x3FFu << kCtl}}, kIcNoTableEntry, "IL 230 with its low ten control bits set"},
      {{{125, Op(4, 0)}, {348}}, 21, "the first IL 348 after an output declaration"},
      {{{209, Op(4, 129)}}, kIcTranslate, "IL 209 asks for more instructions than it can describe"},
      {{{212 | 4u << kCtl, 1, 1, 1, 1}}, kIcTranslate, "four group counts"},
  };
  // Several rows fail through a missing or wrong earlier declaration and not through the
  // instruction itself. The local-store write needs both a group and at least four dwords, and IL
  // 348 may follow an output declaration only if another 348 came before it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    Program(k.program);
    ASSERT_TRUE(Translate());
    EXPECT_EQ(Code(), k.code);
  }
  TearDown();
  SetUp();
  // The accepted counterpart of the rows above: a 348 stands in front of the output declaration,
  // the count for IL 209 is 3, and the write has its group and its four dwords.
  Program({{348}, {125, Op(4, 0)}, {348}, {209, Op(4, 3)}, {212 | 1u << kCtl, 8}, {214 | 4u << kCtl},
           {217 | 1u << kCtl, Op(4, 0) | IlToken::kModifier, 0x50, Op(4, 1)}});
  ASSERT_FALSE(Translate()) << "IL 348 first, then the output declaration";
  EXPECT_EQ(graph->descriptionWords[10], 3u);
  EXPECT_EQ(Instrs(), "347 91:0.zw <- 0:1.xyzw\n") << "the local store takes the IL destination's mask";
}

TEST_F(FetchTest, SimpleFetchFormsBuildTheirCoordinateFromTwoSources) {
  Row(94, {22, 50, 47});
  // Code 50 joins two sources into one coordinate: xyz comes from r1, and w is filled by a second
  // move from r2. The two moves have disjoint masks, so neither destroys what the other wrote.
  Program({{94 | 5u << kCtl, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:-1.xyz <- 0:1.xyzw\n"
            "48 0:-1.w <- 0:2.xyzw\n"
            "115 0:0.xyzw <- 0:-1.xyzw\n");
  EXPECT_TRUE(graph->resourcesUsed->Test(5));

  TearDown();
  SetUp();
  Row(94, {22, 50, 47});
  Program({{94 | 1u << 25, Op(4, 0), Op(4, 1), Op(4, 2)}});
  ASSERT_TRUE(Translate()) << "code 50 has no form for token bit 25";
  EXPECT_EQ(Code(), kIcNoTableEntry);

  TearDown();
  SetUp();
  Row(95, {22, 52, 47});
  // Code 52 builds the same coordinate but also passes r2 and r3 on through temporaries. The fetch
  // writes to a temporary as well, and a last move brings the result to r0.
  Program({{95 | 2u << kCtl, Op(4, 0), Op(4, 1), Op(4, 2), Op(4, 3)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "48 0:-1.xyz <- 0:1.xyzw\n"
            "48 0:-1.w <- 0:2.xyzw\n"
            "48 0:65536.xyzw <- 0:2.xyzw\n"
            "48 0:65537.xyzw <- 0:3.xyzw\n"
            "117 0:65538.xyzw <- 0:-1.xyzw 0:65536.xyzw 0:65537.xyzw\n"
            "48 0:0.xyzw <- 0:65538.xyzw\n");
}

TEST_F(RoutineTest, ALiteralComponentKeepsItsFirstValue) {
  // Integer constant register 3 (IL type 2), defined twice.
  Program({{28, Op(2, 3), 1, 2, 3, 4}, {28, Op(2, 3), 1, 2, 3, 4}});
  ASSERT_FALSE(Translate()) << "the same values again";
  TearDown();
  SetUp();
  // Only z differs, 3 against 9. A constant component may be given again with the same value, but
  // a second value must stop the translation and not replace the first.
  Program({{28, Op(2, 3), 1, 2, 3, 4}, {28, Op(2, 3), 1, 2, 9, 4}});
  ASSERT_TRUE(Translate());
  EXPECT_EQ(Code(), kIcNoTableEntry);
}

// IL 22 and 24 fill the declaration record of their register in pixel shaders only; token bits
// 24-27 give the flags 0x1, 0x10, 0x20 and 0x40, control bits 16-23 the four component modes.
TEST_F(RoutineTest, PixelRegisterDeclarationsFillTheRegistersRecord) {
  constexpr uint32_t kTexCoord = 17, kPriColor = 18;
  struct Case {
    const char* why;
    uint32_t shaderType;
    std::vector<std::vector<uint32_t>> instrs;
    uint32_t ilType;
    int32_t number;
    bool recorded;
    uint8_t modes[4];
    uint32_t flags;
  } cases[] = {
      {"modes 1 1 1 2 with the interpolation bit", 1, {{22 | 0x95u << kCtl | 1u << 24, Op(kTexCoord, 2)}},
       kTexCoord, 2, true, {1, 1, 1, 2}, 0x1},
      {"IL 24: bits 25 and 27", 1, {{24 | 0x1Bu << kCtl | 5u << 25, Op(kPriColor, 0)}},
       kPriColor, 0, true, {3, 2, 1, 0}, 0x50},
      {"a second declaration replaces the first", 1,
       {{22 | 0xFFu << kCtl | 0xFu << 24, Op(kTexCoord, 1)}, {22 | 0xAAu << kCtl | 1u << 27, Op(kTexCoord, 1)}},
       kTexCoord, 1, true, {2, 2, 2, 2}, 0x40},
      {"vertex shaders record nothing", 0, {{22 | 0x55u << kCtl | 1u << 24, Op(kTexCoord, 0)}},
       kTexCoord, 0, false, {}, 0},
  };
  // The modes are packed two bits each, x lowest: 0x95 is binary 10 01 01 01 and gives 1, 1, 1, 2,
  // while 0x1B gives 3, 2, 1, 0. The flags 5 << 25 set bits 25 and 27, which makes 0x10 | 0x40 =
  // 0x50.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TearDown();
    SetUp();
    // The stream is built here and not with Program, which writes a vertex shader header. The
    // shader type goes in the upper half of the second word, 1 for a pixel shader.
    stream = {0, k.shaderType << 16};
    for (const auto& i : k.instrs) stream.insert(stream.end(), i.begin(), i.end());
    stream.push_back(40);  // the end token: only it ends a program
    reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
    ASSERT_FALSE(Translate()) << Code();
    const IlRegisterDeclaration* d = graph->FindRegisterDeclaration(k.ilType, k.number);
    if (!k.recorded) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(graph->registerDeclarations->size, 1u) << "one record per register";
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(d->modes[c], k.modes[c]) << "component " << c;
    // In the replacement case this must be 0x40 alone. If the flags of the two declarations were
    // merged, the earlier 0x71 would still show.
    EXPECT_EQ(d->flags, k.flags);
    // A record is found by register type and number together, so neither the next number nor the
    // other type may return it.
    EXPECT_EQ(graph->FindRegisterDeclaration(k.ilType, k.number + 1), nullptr);
    EXPECT_EQ(graph->FindRegisterDeclaration(k.ilType == kTexCoord ? kPriColor : kTexCoord, k.number), nullptr);
  }
}

TEST_F(RoutineTest, EqualFunctionsMergeUnderOption61) {
  auto run = [&](bool merge) {
    TearDown();
    SetUp();
    if (merge) {
      context->SetOption(61);
      target.SetFeature(61);
    } else {
      // The option is cleared explicitly, so this half does not depend on its default value.
      context->ClearOption(61);
    }
    Program({{8, 1}, {8, 2}, {43}, {50, 1}, {14, Op(4, 0), Op(4, 1)}, {83}, {50, 2}, {14, Op(4, 0), Op(4, 1)},
             {83}, {50, 3}, {14, Op(4, 0), Op(4, 2)}, {83}});
    ASSERT_FALSE(Translate());
  };
  auto entries = [&] {
    uint32_t n = 0;
    for (const IrListNode* x = graph->blocks.head.next; x && x->next; x = x->next)
      n += static_cast<const IrBlock*>(x)->IsSubrEntry();
    return n;
  };
  run(false);
  EXPECT_EQ(entries(), 3u);

  run(true);
  EXPECT_EQ(entries(), 2u) << "function 2 is function 1; function 3 differs";
  auto* first = reinterpret_cast<SubrEntryBlock*>(graph->functionList->data[0]);
  // The merged function is gone from the block list but keeps its place in functionList, where
  // mergedInto leads to the function that replaced it. Code that goes through the list has to
  // follow that link.
  auto* second = reinterpret_cast<SubrEntryBlock*>(graph->functionList->data[1]);
  EXPECT_EQ(second->mergedInto, first);
  EXPECT_EQ(first->callers->size, 2u) << "the callers of the merged function moved";
  EXPECT_EQ(static_cast<CallBlock*>(reinterpret_cast<IrBlock*>(first->callers->data[1]))->callee, first);
}

TEST_F(ProgramTest, RegisterCodesBindTheirTypes) {
  Row(kMyOp, {22, 60, 17, 2, 129, 129, 47, 0});
  Row(kMyOp2, {22, 60, 17, 2, 133, 57, 47});
  // Code 129 is used twice in one instruction and must bind the same shared register both times.
  // Codes 133 and 57 bind registers of types 91 and 36, and 133 also sets the read mark that the
  // closing barrier depends on.
  Program({Mine(), Mine(kMyOp2)});
  ASSERT_FALSE(Translate());
  const std::string text = Instrs();
  ASSERT_NE(graph->sharedSpecialConst, nullptr);
  auto* first = static_cast<const IrInst*>(FirstSimple()->startMarker->next);
  EXPECT_EQ(first->OperandReg(1), graph->sharedSpecialConst);
  EXPECT_EQ(first->OperandReg(2), graph->sharedSpecialConst) << "one register for both";
  EXPECT_EQ(first->OperandRegType(1), 13);
  EXPECT_NE(text.find("17 0:0.xyzw <- 91:0.xyzw 36:0.xyzw"), std::string::npos) << text;
  EXPECT_TRUE(graph->localStoreRead) << "code 133 marks the local-store read";
}

// rcp (IR 62) writing r2.xyz from r1 on a target with the scalar-lane flag, through the no-copy
// destination row (code 2) or the scratch one (code 6). A source that selects one component in every
// written lane keeps one instruction on the first lane and replicates it; any other source gives one
// instruction per lane, each reading its own select where the scalar unit reads source 1 (byte w),
// and the values are those of the IL's reciprocal per lane.
TEST_F(ProgramTest, ScalarLaneResultsKeepEachLanesValue) {
  target.capabilityFlags |= kTargetFlagScalarLane;
  struct Case {
    uint32_t destCode;
    uint32_t selects;  // IL source modifier: one select nibble per component
    const char* ir;
  } const kCases[] = {
      {2, 0x1111, "62 0:2.x <- 0:1.yyyy\n48 0:2.xyz <- 0:2.xxxx\n"},
      {6, 0x1111, "62 0:-1.x <- 0:1.yyyy\n48 0:2.x <- 0:-1.xyzw\n48 0:2.xyz <- 0:2.xxxx\n"},
      {2, 0x0123, "62 0:F.y <- 0:1.wzyz\n62 0:F.z <- 0:1.wzyy\n62 0:F.x <- 0:1.wzyw\n48 0:2.xyz <- 0:F.xyzw\n"},
      {6, 0x0123, "62 0:-1.y <- 0:1.wzyz\n62 0:-1.z <- 0:1.wzyy\n62 0:-1.x <- 0:1.wzyw\n48 0:2.xyz <- 0:-1.xyzw\n"},
  };
  // The inputs are powers of two, so their reciprocals are exact and the results can be compared
  // bit by bit.
  const uint32_t in[4] = {0x3F800000u, 0x40000000u, 0x40800000u, 0x3E800000u};  // 1, 2, 4, 0.25
  const uint32_t old[4] = {1, 2, 3, 0x77u};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.ir);
    TearDown();
    SetUp();
    target.capabilityFlags |= kTargetFlagScalarLane;
    Row(kMyOp, {22, 60, 62, k.destCode, 7, 47});
    target.ilOpTable[kMyOp].operandWord = 0x10001;
    // The modifier 0x15 writes x, y and z. In the source modifier, 0x1111 selects y for each lane,
    // which allows one reciprocal and a copy. 0x0123 selects w, z and y for x, y and z, so the
    // results must be 4, 0.25 and 0.5.
    Program({{kMyOp, Op(4, 2) | IlToken::kModifier, 0x15, Op(4, 1) | IlToken::kModifier, k.selects}});
    ASSERT_FALSE(Translate());
    std::string text = Instrs();
    // Fresh temporaries carry numbers of their own; the text names them F.
    const std::string fresh = "0:" + std::to_string(context->freshCounter - 1) + ".";
    // The last fresh number is replaced by F. The replacement does not contain the searched text,
    // so the loop ends.
    for (size_t at; (at = text.find(fresh)) != std::string::npos;) text.replace(at, fresh.size(), "0:F.");
    EXPECT_EQ(text, k.ir);
    ir_eval::Machine m;
    m.Set(0, 1, in);
    m.Set(0, 2, old);
    m.Run(*graph);
    // Checked before the registers are read, since the values mean something only if the
    // evaluation reports nothing unknown.
    ASSERT_EQ(m.unknown, "");
    const uint32_t* d = m.Get(0, 2);
    for (uint32_t c = 0; c < 3; ++c) {
      const uint32_t select = (k.selects >> (4 * c)) & 3;
      EXPECT_EQ(d[c], ir_eval::B(1.0f / ir_eval::F(in[select]))) << "component " << c;
    }
    EXPECT_EQ(d[3], old[3]) << "w is not written";
  }
}

TEST_F(ProgramTest, ASwizzledFirstSourceMovesToTheResult) {
  // Source 1 read as .yyxx: the add reads it plain into scratch x and y, the move swizzles back.
  Row(kMyOp, {22, 60, 17, 2, 7, 115, 12, 47});
  // The source modifier has one nibble per component, x lowest, so 0x0011 reads y, y, x, x. Only x
  // and y are ever selected, which is why the add writes just those two and the move spreads them
  // over r0.
  Program({{kMyOp, Op(4, 0), Op(4, 1) | IlToken::kModifier, 0x0011, Op(4, 2)}});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(),
            "17 0:-1.xy <- 0:1.xyzw 0:2.xyzw\n"
            "48 0:0.xyzw <- 0:-1.yyxx\n");
  TearDown();
  SetUp();
  Row(kMyOp, {22, 60, 17, 2, 7, 115, 12, 47});
  Program({Mine()});
  ASSERT_FALSE(Translate());
  EXPECT_EQ(Instrs(), "17 0:0.xyzw <- 0:1.xyzw 0:2.xyzw\n") << "an identity selector changes nothing";
}

}  // namespace
