// The IL translation's building blocks, constants, stage inputs and source operands, compared as IR.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "chip_holder.h"
#include "chip_info.h"
#include "graph_dump.h"
#include "compile_handle.h"
#include "il_emit.h"
#include "il_reader.h"
#include "il_translate.h"
#include "ir_eval.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "graph_fixture.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// The target answers what each test sets.
struct TranslateTarget : ChipInfoGen1 {
  // Tests that expect a constant read to emit code clear this first; with it set, the constants
  // translated here stay plain operands.
  bool readsRefs = true;
  bool noIndexMove = true;
  // Becomes the buffer number of constant loads, so golden text shows 66:3; raising it to 16 makes
  // the same read exit the compile.
  uint32_t nextSlot = 3;
  bool extended = false;
  bool foldsScale = true;
  bool instrClamp = true;
  bool opcodeClamp = true;
  bool acceptsIndexed = true;
  bool AcceptsIndexedSource(const IrInst*, uint32_t) const override { return acceptsIndexed; }
  // Clearing foldsScale refuses each factor and forces the multiply path. With it set, the base
  // class still decides which factors fit, so times eight turns into a multiply either way.
  bool OutputScaleEncoding(uint32_t op, float k, int32_t* code) const override {
    return foldsScale && ChipInfoGen1::OutputScaleEncoding(op, k, code);
  }
  bool SupportsInstrClamp() const override { return instrClamp; }
  bool OpcodeAcceptsClamp(uint32_t) const override { return opcodeClamp; }
  bool AllowsOptionalRewrite() const override { return extended; }
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  bool ReadsLiteralRefs() const override { return readsRefs; }
  uint32_t NextConstBufferSlot(CompileContext&) override { return nextSlot; }
  bool NeedsNoIndexMove() const override { return noIndexMove; }
  // Slot 7, element 1 and component 2 of these answers surface in the buffer input case as 66:7,
  // K(1,1,1,1) and the .zzzz read.
  uint32_t DriverParamSlot() const override { return 7; }
  uint32_t ParamAElement() const override { return 1; }
  uint32_t ParamAComponent() const override { return 2; }
  uint32_t ParamBElement() const override { return 2; }
  uint32_t ParamBComponent() const override { return 1; }
  // Vertex v lives in register 10 + v and is read through y by the selector below, so vertex 2
  // prints as 34:12.yyyy.
  int32_t BaseRegisterNumber(int32_t v) const override { return 10 + v; }
  uint32_t BaseRegisterSelector(int32_t) const override { return kSelYYYY; }
};

// Operand token flags. Bits 23 and 24 hold the relative form: 1 is followed by a relative word, 2
// by an index operand of two words, register and selects. Bit 22 announces a modifier word and bit
// 25 a second number token, such as the element after a vertex.
constexpr uint32_t kRel1 = 1u << 23, kRel2 = 2u << 23, kMod = 1u << 22, kTwoPart = 1u << 25;

// The type has bits 16 to 21 to itself; a value above 63 would spill into bit 22 and read as kMod.
// Masking keeps a negative number out of the type field.
constexpr uint32_t Op(uint32_t type, uint32_t number) { return type << 16 | (number & 0xFFFF); }
// A source modifier token: selects (3 bits each, negate in bit 3 of each nibble) and flag bits.
constexpr uint32_t Sel(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return x | y << 4 | z << 8 | w << 12; }

// Copying the bytes gives the float's bit pattern without breaking aliasing rules; literals are
// compared as these words.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Gives each test a fresh graph, one ordinary block behind the entry block and an empty
// instruction list, all compiled against the adjustable target. Lowered code lands in the list,
// while set-up code lands in the entry block, so tests look in both places.
struct TranslateTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  TranslateTarget target;
  ChipInfo* savedTarget = nullptr;
  IrBlock* block = nullptr;
  InstrList list;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    block = IrBlock::New<IrBlock>(*context);
    // The block must be linked into the graph, since tests append instructions to it and insert
    // further blocks behind it.
    graph->InsertBlockAfter(graph->entryBlock, block);
    savedTarget = context->target;
    // The register map and opcode table are borrowed rather than built, so register types and
    // opcode properties stay real while the overridden answers vary.
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    context->target = &target;
    list.Init();
  }
  void TearDown() override {
    // The test's target is a member of this fixture, so the context gets its own target back
    // before anything else is torn down.
    context->target = savedTarget;
    graph->Destroy();
    // Cleared so that the base class does not tear down a context still pointing at the destroyed
    // graph.
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  std::string Listed() const { return DumpInstrs(&list.head, &list.tail); }
  // Translates one source operand of IL instruction ilInstr as source position 1.
  VirtualReg* Translate(std::vector<uint32_t>& words, uint32_t ilInstr = 71) {
    // The null argument is the stack of open loops, so this helper translates as if outside any
    // loop. Translation rewrites the words in place, which is why they come in as a mutable vector
    // and tests can inspect the token afterwards.
    return graph->TranslateSourceOperand(&list, words.data(), words.data() + words.size(), nullptr, ilInstr, 1);
  }
  // An option has to reach both the context and the target's feature set, because either may be
  // asked for it.
  void EnableOption(uint32_t n) {
    context->SetOption(n);
    target.SetFeature(n);
  }
};

// ---- source operands ----

struct SourceCase {
  const char* name;
  std::vector<uint32_t> words;
  // Decides how a full negation is treated: instruction 142 takes integers and needs a subtraction
  // from zero, whereas 71 takes floats and can leave the negation on the operand.
  uint32_t ilInstr;
  // One line per instruction: opcode, destination as type:number.mask, then sources as
  // type:number.swizzle. K(...) is a literal with an underscore for a lane that has no value, a
  // leading minus negates and sat marks a clamp. An empty string means that no code was needed.
  const char* ir;
};

// Each modifier is lowered to the shortest sequence that yields the same value, in a scratch
// register that then stands in for the operand. What a plain operand can carry by itself emits
// nothing.
TEST_F(TranslateTest, SourceOperandsLowerToGoldenIr) {
  const uint32_t r3 = Op(4, 3) | kMod;
  // Bias and times two make 2x - 1, so 0.75 becomes 0.5. Divide by w parks the reciprocal in w,
  // multiplies x, y and z by it and restores the source's w last: (2, 4, 6, 2) becomes (1, 2, 3,
  // 2). Restoring w any earlier would destroy the reciprocal that the multiply reads.
  const SourceCase cases[] = {
      {"selects x, 0.0, 1.0, w", {r3, Sel(0, 4, 5, 3)}, 71,
       "48 0:-1.xyzw <- 0:3.x01w\n48 0:-1.yz <- K(_,0,1,_)\n"},
      {"bias and times two", {r3, Sel(0, 1, 2, 3) | 3u << 17}, 71, "19 0:-1.xyzw <- 0:3.xyzw K(2,2,2,2) -K(1,1,1,1)\n"},
      {"integer source negated in all components", {r3, Sel(8, 9, 10, 11)}, 142,
       "204 0:-1.xyzw <- K(0,0,0,0) 0:3.xyzw\n"},
      {"float source negated in all components", {r3, Sel(8, 9, 10, 11)}, 71, ""},
      {"partial negation", {r3, Sel(8, 1, 2, 3)}, 71, "48 0:-1.xyzw <- 0:3.xyzw\n48 0:-1.x <- -0:-1.xyzw\n"},
      {"complement", {r3, Sel(0, 1, 2, 3) | 1u << 16}, 71, "17 0:-1.xyzw <- -0:3.xyzw K(1,1,1,1)\n"},
      {"splat of 1.0", {r3, Sel(5, 5, 5, 5)}, 71, "48 0:-1.xyzw <- K(1,1,1,1)\n"},
      {"divide by w", {r3, Sel(0, 1, 2, 3) | 3u << 21}, 71,
       "62 0:-1.w <- 0:3.wwww\n18 0:-1.xyz <- 0:3.xyzw 0:-1.wwww\n48 0:-1.w <- 0:3.xyzw\n"},
      {"clamp carries a full negation", {r3, Sel(8, 9, 10, 11) | 1u << 24}, 71, "48 0:-1.xyzw <- -0:3.xyzw sat\n"},
  };
  for (const SourceCase& k : cases) {
    list.Init();
    // Scratch registers count down from -1; restarting the counter lets each case expect 0:-1
    // whatever ran before it.
    context->scratchCounter = 0;
    // The case table is const and translation rewrites its input, so each case works on a copy.
    std::vector<uint32_t> words = k.words;
    Translate(words, k.ilInstr);
    EXPECT_EQ(Listed(), k.ir) << k.name;
  }
}

TEST_F(TranslateTest, TranslatedSourceLeavesOnlyWhatTheOperandCarries) {
  // A partial negation is lowered, so the modifier that reaches the operand negates nothing.
  std::vector<uint32_t> words = {Op(4, 3) | kMod, Sel(8, 1, 2, 3)};
  Translate(words);
  EXPECT_EQ(IlToken::RegType(words[0]), 4u);
  // The low half of the rewritten token holds the scratch number as 0xFFFF, which must read back
  // sign-extended.
  EXPECT_EQ(IlToken::RegisterNumber(words[0], nullptr), -1);
  IrInst* user = IrInst::Create(17, *context);
  uint32_t sel = kSelIdentity;
  // Applies what is left in the modifier word to source 1 of a new instruction, as a consumer of
  // the rewritten token would.
  IlReader::ApplySourceModifiers(&sel, words.data(), 1, user);
  EXPECT_FALSE(user->SourceNeg(1));
  EXPECT_EQ(user->GetOperandSwizzle(1), kSelIdentity);

  // A full float negation stays for the operand, and toggles a negation it already has.
  std::vector<uint32_t> full = {Op(4, 3) | kMod, Sel(8, 9, 10, 11)};
  Translate(full);
  IlReader::ApplySourceModifiers(&sel, full.data(), 2, user);
  EXPECT_TRUE(user->SourceNeg(2));
  IlReader::ApplySourceModifiers(&sel, full.data(), 2, user);
  EXPECT_FALSE(user->SourceNeg(2));
}

// Each read indexed by the loop counter copies 44:0 into a new index register instead of sharing
// one. Numbering runs per kind of source: two reads of type 1 take 45:1 and 45:2, after which a
// read of type 5 still starts at 46:1.
TEST_F(TranslateTest, LoopCounterIndexMakesOneIndexRegisterPerRead) {
  std::vector<uint32_t> first = {Op(1, 2) | kRel1, 1u << 16};
  VirtualReg* r = Translate(first);
  EXPECT_EQ(Listed(), "127 45:1.xyzw <- 44:0.xxxx\n");
  // The index register remembers the 2 of c2, because the move itself names only the counter.
  EXPECT_EQ(graph->regTable->Find(45, 1, 0)->recordedNumber, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 62);
  EXPECT_EQ(r->number, 1);
  EXPECT_TRUE(graph->flags[0] & 0x8000000) << "no loop open: the move stays in the list";
  std::vector<uint32_t> second = {Op(1, 2) | kRel1, 1u << 16};
  EXPECT_EQ(Translate(second)->number, 2);

  // Inside a loop the move goes to the loop's block, which is marked indexed.
  IlLoopRecord loop;
  // Loop records sit in the array as integers holding their addresses; the translation finds the
  // open loop there.
  loop.block = block;
  GrowArray* loops = GrowArray::Create(context->PassArena(), 2);
  loops->Append(reinterpret_cast<uintptr_t>(&loop));
  std::vector<uint32_t> third = {Op(5, 1) | kRel1, 1u << 16};
  // Called directly because the Translate helper always passes no loops.
  graph->TranslateSourceOperand(&list, third.data(), third.data() + 2, loops, 71, 1);
  EXPECT_TRUE(loop.indexed);
  EXPECT_EQ(DumpBlockInstrs(block), "127 46:1.xyzw <- 44:0.xxxx\n");

  // A loop header takes the mark as its counter-indexing byte, which keeps its unrolling in range.
  LoopHeaderBlock* header = LoopHeaderBlock::Make(*context, true);
  IlLoopRecord headerLoop;
  headerLoop.block = header;
  // Replaces the record instead of appending, so exactly one loop stays open and it is the
  // header's.
  loops->data[0] = reinterpret_cast<uintptr_t>(&headerLoop);
  EXPECT_EQ(header->counterIndexing, 0);
  std::vector<uint32_t> fourth = {Op(1, 3) | kRel1, 1u << 16};
  graph->TranslateSourceOperand(&list, fourth.data(), fourth.data() + 2, loops, 71, 1);
  EXPECT_EQ(header->counterIndexing, 1);
}

// A temporary cannot be addressed through a relative word. The two forms end with different codes:
// 15 for an address register, 13 for the loop counter, which bit 16 of the relative word selects.
TEST_F(TranslateTest, RelativeFormsTheTranslationRefuses) {
  std::vector<uint32_t> temp = {Op(4, 0) | kRel1, 0};
  // Exits runs the call and reports whether it abandoned the compile; the reason is then in
  // resultCode.
  EXPECT_TRUE(Exits([&] { Translate(temp); }));
  EXPECT_EQ(context->resultCode, 15u) << "r0[a0.x]";
  std::vector<uint32_t> loopTemp = {Op(4, 0) | kRel1, 1u << 16};
  EXPECT_TRUE(Exits([&] { Translate(loopTemp); }));
  EXPECT_EQ(context->resultCode, 13u) << "a temporary indexed by the loop counter";
}

// Type 31 names a buffer in its token and the element in the next word. With the target's
// buffer-read feature bit clear, as here, element 5 of buffer 0 becomes plain c5 and emits no
// code.
TEST_F(TranslateTest, ConstantBufferWithoutBufferReadsIsTheConstantFile) {
  std::vector<uint32_t> words = {Op(31, 0), 5};
  Translate(words);
  EXPECT_EQ(IlToken::RegType(words[0]), 1u);
  EXPECT_EQ(IlToken::RegisterNumber(words[0], nullptr), 5);
  EXPECT_EQ(Listed(), "");
  // The buffer number must be a word of the instruction.
  std::vector<uint32_t> cut = {Op(31, 0)};
  EXPECT_TRUE(Exits([&] { Translate(cut); }));
  EXPECT_EQ(context->resultCode, 5u);
}

// With literal references off and option 161 on, a constant is fetched by opcode 274 from the slot
// the target hands out. The fetched value goes to a fresh register, and the fresh numbers run on
// from read to read through this test.
TEST_F(TranslateTest, ConstantLoadsThroughTheConstantBuffer) {
  target.readsRefs = false;
  EnableOption(161);
  // The clamp of low constants is active only while option 93 is off, so it is cleared explicitly
  // before c3 is read.
  context->ClearOption(93);
  std::vector<uint32_t> c3 = {Op(1, 3)};
  Translate(c3);
  EXPECT_EQ(Listed(),
            "274 0:65536.xyzw <- 66:3.xyzw K(3,3,3,3)\n"
            "24 0:65536.xyzw <- 0:65536.xyzw K(1,1,1,1)\n"
            "22 0:65536.xyzw <- 0:65536.xyzw K(-1,-1,-1,-1)\n")
      << "c3 is clamped to [-1, 1]";
  EXPECT_EQ(IlToken::RegType(c3[0]), 4u);
  // 65536 needs 17 bits, so the token's 16-bit number field reads 0 for it.
  EXPECT_EQ(IlToken::RegisterNumber(c3[0], nullptr), 65536 & 0xFFFF) << "the token names the loaded register";

  list.Init();
  std::vector<uint32_t> c8 = {Op(1, 8)};
  Translate(c8);
  EXPECT_EQ(Listed(), "274 0:65537.xyzw <- 66:3.xyzw K(8,8,8,8)\n") << "c8 is not clamped";

  list.Init();
  std::vector<uint32_t> relative = {Op(1, 4) | kRel1, 0 | 1u << 17};
  // Bit 17 of the relative word picks a0.y. The address passes through opcode 244, then has the
  // constant's own number added: an index of 3 reads element 7.
  Translate(relative);
  EXPECT_EQ(Listed(),
            "48 0:-1.xyzw <- 42:0.yyyy\n"
            "244 0:-1.xyzw <- 0:-1.xyzw\n"
            "199 0:-1.xyzw <- 0:-1.xyzw K(4,4,4,4)\n"
            "274 0:65538.xyzw <- 66:3.xyzw 0:-1.xxxx\n")
      << "c[a0.y + 4] is never clamped";

  EnableOption(93);
  list.Init();
  std::vector<uint32_t> c2 = {Op(1, 2)};
  Translate(c2);
  EXPECT_EQ(Listed(), "274 0:65539.xyzw <- 66:3.xyzw K(2,2,2,2)\n") << "option 93 turns the clamp off";

  // The slot is checked when the load is built, so a target that has run out ends the compile
  // instead of producing a load from slot 16.
  target.nextSlot = 16;
  std::vector<uint32_t> c1 = {Op(1, 1)};
  EXPECT_TRUE(Exits([&] { Translate(c1); }));
  EXPECT_EQ(context->resultCode, 1u) << "no constant-buffer slot left";
}

TEST_F(TranslateTest, KnownConstantBecomesLiteralMoves) {
  target.readsRefs = false;
  const uint32_t values[4] = {Bits(1.0f), Bits(2.0f), Bits(3.0f), Bits(4.0f)};
  // A result of 1 says the definition was recorded. From here on c3 has known values, so reading
  // it fetches nothing and writes one literal move per component.
  ASSERT_EQ(graph->SetLiteralDef(1, 3, 4, values, true), 1);
  std::vector<uint32_t> c3 = {Op(1, 3)};
  Translate(c3);
  EXPECT_EQ(Listed(),
            "48 0:65536.x <- K(1,_,_,_)\n48 0:65536.y <- K(_,2,_,_)\n48 0:65536.z <- K(_,_,3,_)\n"
            "48 0:65536.w <- K(_,_,_,4)\n");
}

// Covers the reads that need an address computed or a special register loaded first. In each case
// the final value arrives in a register that ordinary operands can name.
TEST_F(TranslateTest, IndexedAndSpecialReadsLowerToGoldenIr) {
  // Bit 26 adds a last word with a constant offset, which follows the index operand's two words.
  // It is added to the index before the index is used.
  const uint32_t imm = 1u << 26;
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    // Selects how type 33 is read: kind 10 goes through a buffer, kind 2 straight from the stage's
    // input registers.
    uint32_t inputKind;
    // Bit 0x8 turns type 31 into a true buffer read, 274 from 66:1 at element 5. Without it the
    // operand would fall back to the constant file.
    uint32_t featureWord;
    // Scaled arrays address four units per element, so element 3 becomes 12. The buffer input case
    // combines vertex 1 and element 3: the loaded parameter is shifted right by 2, multiplied by
    // 1, then 12 and the base register are added. A parameter of 64 gives 16 + 12 = 28 past the
    // base.
    const char* ir;
  } cases[] = {
      {"indexed temporary", {Op(33, 0) | kRel2, Op(4, 5), Sel(2, 2, 2, 2)}, 0, 0,
       "48 0:-1.xyzw <- 0:5.zzzz\n129 63:1.xyzw <- 0:-1.xxxx\n48 0:65536.xyzw <- 63:1.xyzw\n"},
      {"indexed temporary with an offset", {Op(33, 0) | kRel2 | imm, Op(4, 5), Sel(0, 0, 0, 0), 3}, 0, 0,
       "199 0:-1.xyzw <- 0:5.xxxx K(3,3,3,3)\n129 63:2.xyzw <- 0:-1.xxxx\n48 0:65537.xyzw <- 63:2.xyzw\n"},
      {"indexable array with an offset", {Op(30, 2) | kRel2 | imm, Op(4, 1), Sel(1, 1, 1, 1), 2}, 0, 0,
       "199 0:-1.xyzw <- 0:1.yyyy K(2,2,2,2)\n176 0:65538.xyzw <- 64:2.xyzw 0:-1.xxxx\n"},
      {"scaled array read", {Op(38, 3)}, 0, 0, "176 0:65539.xyzw <- 81:3.xyzw K(12,12,12,12)\n"},
      {"constant buffer element", {Op(31, 1) | kTwoPart, Op(0, 5)}, 0, 0x8, "274 0:65540.xyzw <- 66:1.xyzw K(5,5,5,5)\n"},
      {"buffer input", {Op(33, 1) | kTwoPart, Op(0, 3)}, 10, 0,
       "48 0:65541.x <- K(1,1,1,1)\n274 0:65542.xyzw <- 66:7.xyzw K(1,1,1,1)\n"
       "248 0:65542.z <- 0:65542.zzzz K(2,2,2,2)\n250 0:65541.x <- 0:65541.xxxx 0:65542.zzzz\n"
       "199 0:65541.x <- 0:65541.xxxx K(12,12,12,12)\n199 0:65541.x <- 0:65541.xxxx 34:10.yyyy\n"
       "101 0:65543.xyzw <- 0:65541.xxxx\n"},
      {"stage input of vertex 2", {Op(33, 2) | kTwoPart, Op(0, 4)}, 2, 0, "101 0:-1.xyzw <- 34:12.yyyy\n"},
  };
  for (Case& k : cases) {
    list.Init();
    // Only scratch numbers restart. Fresh registers (65536 upwards) and the 63:n index registers
    // keep counting across cases, so inserting or reordering a case shifts the numbers expected by
    // those after it.
    context->scratchCounter = 0;
    graph->inputKind = k.inputKind;
    target.featureWord = k.featureWord;
    Translate(k.words);
    EXPECT_EQ(Listed(), k.ir) << k.name;
  }
  // Besides emitting code, the reads leave marks on the graph, and these checks rely on the cases
  // above having run.
  EXPECT_TRUE(graph->usedBuffers & (1u << 2)) << "array 2 is marked used";
  EXPECT_TRUE(graph->flags[0] & 0x8) << "indexed temporaries of a vertex shader";
}

// Feature bit 7 makes every read of IL register type 16 name register 15, whether the operand
// stays plain or its modifier is lowered into code.
TEST_F(TranslateTest, RegisterType16ReadsRegister15WithFeatureBit7) {
  for (uint32_t feature : {0u, 0x80u}) {
    const int32_t expected = feature ? 15 : 2;
    list.Init();
    target.featureWord = feature;
    std::vector<uint32_t> plain = {Op(16, 2)};
    // A null result means the operand was left as a token with no code; only its number may have
    // been changed.
    EXPECT_EQ(Translate(plain), nullptr);
    EXPECT_EQ(IlToken::RegisterNumber(plain[0], nullptr), expected) << std::hex << feature;
    std::vector<uint32_t> biased = {Op(16, 2) | kMod, Sel(0, 1, 2, 3) | 1u << 17};
    ASSERT_NE(Translate(biased), nullptr);
    // The first node after the list's head is the instruction that lowered the bias. Its source
    // was bound from the token, so the renumbering has to happen before the modifier is lowered.
    const auto* add = static_cast<const IrInst*>(list.head.next);
    EXPECT_EQ(add->OperandRegType(1), graph->TargetTableEntry(16)) << std::hex << feature;
    EXPECT_EQ(add->OperandRegNumber(1), expected) << std::hex << feature;
  }
}

TEST_F(TranslateTest, SpecialRegisterMoves) {
  IrInst* first = nullptr;
  // The third argument numbers the special register. When the target needs no index move, one
  // instruction reads the source directly and the out-parameter keeps its null.
  IrInst* second = graph->MoveToSpecialRegister(graph->Reg(0, 4), kSelYYYY, 1, &first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(DumpInstr(second), "327 93:1.xyzw <- 0:4.xxxx");
  target.noIndexMove = false;
  // Now the value has to pass through an index register, so two instructions come back: the move
  // into 94:0 in first and the one that reads it as the result. They must be placed in that order.
  second = graph->MoveToSpecialRegister(graph->Reg(0, 4), kSelYYYY, 0, &first);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(DumpInstr(first), "129 94:0.xyzw <- 0:4.yyyy");
  EXPECT_EQ(DumpInstr(second), "327 93:0.xyzw <- 94:0.xxxx");

  // Paired definitions trade registers; the second takes the first's mask along.
  IrInst* a = IrInst::CreateDestSrc(48, graph->Reg(0, 1), kMaskOnlyX, graph->Reg(0, 9), kSelIdentity, *context);
  IrInst* b = IrInst::CreateDestSrc(48, graph->Reg(0, 2), kMaskAll, graph->Reg(0, 9), kSelIdentity, *context);
  graph->AppendInstrToBlock(a, block);
  graph->AppendInstrToBlock(b, block);
  IrInst* pair[2] = {a, b};
  ShaderGraph::SwapPairedDefinitions(pair, 2);
  EXPECT_EQ(DumpOperand(a, 0), "0:2.x");
  EXPECT_EQ(DumpOperand(b, 0), "0:1.x");
  // Swapping the operands alone would leave the definition lists stale; 0:1 must now list b as its
  // definer.
  EXPECT_EQ(graph->Reg(0, 1)->defs->data[0], reinterpret_cast<uintptr_t>(b));
}

TEST_F(TranslateTest, SplitWriteByComponents) {
  IrInst* i = IrInst::CreateDestSrc2(17, graph->Reg(0, 1), kMaskAll, graph->Reg(0, 2), kSelIdentity, graph->Reg(0, 3),
                                     kSelIdentity, *context);
  // Bits 0 and 1 name x and y. A clone writing them goes to the block while the original keeps z
  // and w, so together they still write each component once.
  graph->SplitWriteByComponents(i, 0x3, block);
  EXPECT_EQ(DumpBlockInstrs(block), "17 0:1.xy <- 0:2.xyzw 0:3.xyzw\n") << "the clone writes the named components";
  EXPECT_EQ(DumpOperand(i, 0), "0:1.zw");
  EXPECT_FALSE(i->TestFlag(10));
  // Naming z and w leaves the original with nothing to write, which is reported through flag 10
  // and not by an empty mask.
  graph->SplitWriteByComponents(i, 0xC, block);
  EXPECT_TRUE(i->TestFlag(10)) << "every written component is named";
}

// ---- stage inputs ----

TEST_F(TranslateTest, RingReadAddsVertexAndElementOffsetsToTheRingBase) {
  // Vertex 2 and element 3 give 2 * 32 + 3 * 16 = 112 past the ring base. Each lane then adds its
  // own 0, 4, 8 or 12 and is loaded by a separate instruction, so z is read at 120.
  graph->shaderType = 4;
  graph->ringVertexSize = 2;
  graph->ringVertexCount = 3;
  graph->ringElementSize = 4;
  std::vector<uint32_t> words = {Op(51, 2) | kTwoPart, Op(0, 3)};
  VirtualReg* x = Translate(words);
  ASSERT_NE(graph->ringBase[1], nullptr);
  // The base register is created during the translation, so its number is read back from the graph
  // instead of being written into the expected text.
  std::string b = std::to_string(graph->ringBase[1]->number);
  std::string expected = "48 0:65536.x <- K(2,2,2,2)\n"
                         "250 0:65536.x <- 0:65536.xxxx K(32,32,32,32)\n"
                         "199 0:65536.x <- 0:65536.xxxx K(48,48,48,48)\n"
                         "199 0:65536.x <- 0:65536.xxxx 0:" + b + ".xxxx\n";
  // The returned register collects the four lanes, and the address registers of the lanes take the
  // numbers right after it.
  int32_t xn = x->number;
  for (uint32_t c = 0; c < 4; ++c) {
    std::string t = std::to_string(xn + 1 + int32_t(c));
    expected += "199 0:" + t + ".x <- 0:65536.xxxx K(" + std::to_string(4 * c) + "," + std::to_string(4 * c) + "," +
                std::to_string(4 * c) + "," + std::to_string(4 * c) + ")\n";
    expected += "371 0:" + std::to_string(xn) + "." + "xyzw"[c] + " <- 0:" + t + ".xxxx\n";
  }
  EXPECT_EQ(Listed(), expected);
  EXPECT_EQ(IlToken::RegType(words[0]), 4u);
  EXPECT_FALSE(words[0] & kTwoPart);

  // The set-up runs once per graph: a second read adds no constant-buffer load and keeps the bases.
  auto loads = [&] {
    std::string s = DumpBlockInstrs(graph->entryBlock);
    uint32_t n = 0;
    for (size_t at = s.find("274 "); at != std::string::npos; at = s.find("274 ", at + 1)) ++n;
    return n;
  };
  // Counted after the first read has triggered the set-up, so an equal count later proves that the
  // second read reused it.
  uint32_t before = loads();
  VirtualReg* bases[3] = {graph->ringBase[0], graph->ringBase[1], graph->ringBase[2]};
  std::vector<uint32_t> again = {Op(51, 0) | kTwoPart, Op(0, 1)};
  Translate(again);
  EXPECT_EQ(loads(), before);
  EXPECT_EQ(before, 2u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(graph->ringBase[k], bases[k]);
}

TEST_F(TranslateTest, PrimitiveInputsMakeOneRegisterPerVertex) {
  // The vertex is chosen at run time by r1.y and the element is 2. This form needs all vertices
  // gathered into one indexable group before the choice can be made.
  std::vector<uint32_t> words = {Op(33, 0) | kTwoPart | kRel2, Op(4, 1), Sel(1, 1, 1, 1), Op(0, 2)};
  VirtualReg* v = graph->TakeScratch();
  IlOperandParts parts;
  ShaderGraph::ParseIlOperand(words.data(), words.data() + words.size(), &parts, *context);
  // Kind 4 has six vertices. Their base registers are copied into 19:2 to 19:7 in the entry block,
  // while the list receives only the indexed pick into v.
  graph->SetupPrimitiveInputs(&list, &parts, 4, v);
  std::string setup = DumpBlockInstrs(graph->entryBlock);
  // Vertex i - 2 comes from register 8 + i, for example vertex 0 from 34:10 into 19:2.
  for (int32_t i = 2; i <= 7; ++i)
    EXPECT_NE(setup.find("48 19:" + std::to_string(i) + ".x <- 34:" + std::to_string(8 + i) + ".yyyy"),
              std::string::npos)
        << i;
  EXPECT_EQ(setup.find("19:8."), std::string::npos);
  // Six values do not fit one packing instruction, so the first three form 62:0 and the second
  // instruction appends the other three to it. That makes 62:1 the complete group, and the indexed
  // move must read 62:1.
  EXPECT_NE(setup.find("128 62:0.xyzw <- 19:2.xxxx 19:3.xxxx 19:4.xxxx"), std::string::npos);
  EXPECT_NE(setup.find("128 62:1.xyzw <- 19:5.xxxx 19:6.xxxx 19:7.xxxx 62:0."), std::string::npos);
  EXPECT_EQ(Listed(), "129 63:1.xyzw <- 0:1.yyyy\n48 0:-1.x <- 63:1.xxxx 62:1.xyzw\n");
}

// Kind 5 for primitives and kind 3 for the thread base have no set-up of their own. Both must end
// the compile with code 20 instead of carrying on with an unknown layout.
TEST_F(TranslateTest, PrimitiveAndThreadBaseKindsAreCheckedBeforeUse) {
  std::vector<uint32_t> words = {Op(33, 0) | kTwoPart | kRel2, Op(4, 1), 0, Op(0, 2)};
  IlOperandParts parts;
  ShaderGraph::ParseIlOperand(words.data(), words.data() + words.size(), &parts, *context);
  EXPECT_TRUE(Exits([&] { graph->SetupPrimitiveInputs(&list, &parts, 5, graph->TakeScratch()); }));
  EXPECT_EQ(context->resultCode, 20u);
  graph->threadBaseKind = 3;
  EXPECT_TRUE(Exits([&] { graph->SetupThreadBase(block); }));
  EXPECT_EQ(context->resultCode, 20u);
}

TEST_F(TranslateTest, ThreadBaseByLayout) {
  // The base is w plus y times a factor set by the layout. With y = 3 and w = 5, layout 4
  // multiplies by 16 and gives 53, while layout 3 shifts left by 2 and gives 17.
  graph->threadBaseKind = 1;
  graph->threadLayout = 4;
  graph->SetupThreadBase(block);
  EXPECT_EQ(DumpBlockInstrs(block),
            "250 0:65536.x <- 34:0.yyyy K(16,16,16,16)\n199 0:65536.x <- 34:0.wwww 0:65536.xxxx\n");
  // A second block keeps the two expansions apart in the dumps.
  IrBlock* other = IrBlock::New<IrBlock>(*context);
  graph->InsertBlockAfter(block, other);
  graph->threadLayout = 3;
  graph->SetupThreadBase(other);
  EXPECT_EQ(DumpBlockInstrs(other),
            "249 0:65537.x <- 34:0.yyyy K(2,2,2,2)\n199 0:65537.x <- 34:0.wwww 0:65537.xxxx\n");
}

// The thread-group instruction reads the SLOT register the target's slot allocation hands out,
// asked once per compile; the register's definition holds -1 in x.
TEST_F(TranslateTest, ThreadGroupInstructionReadsTheSlotTheTargetHandsOut) {
  target.freeSlotRegs[0] = 1u << 5 | 1u << 6;
  // The value -2 stands for a location not asked for yet. Setting it again further down makes the
  // instruction ask the target once more.
  context->threadGroupLocation = -2;
  VirtualReg* reg = graph->TakeFresh();
  // Register 6 is free as well, so a second request to the target could show up as a different
  // number on the second turn.
  for (int turn = 0; turn < 2; ++turn) {
    IrInst* i = graph->ThreadGroupInstr(reg);
    ASSERT_EQ(i->sourceCount, 2u);
    EXPECT_EQ(i->OperandRegType(2), 14) << turn;
    EXPECT_EQ(i->OperandRegNumber(2), 5) << turn << ": the location is asked once";
    // The slot register gets its contents from a literal definition, whose words hang off the
    // defining instruction. Mask bit 0 says that x has a value.
    const auto* w = reinterpret_cast<const LiteralWords*>(graph->regTable->LiteralDefFor(14, 5)->classData);
    EXPECT_EQ(w->mask & 1u, 1u);
    EXPECT_EQ(w->pairs[0].kind, uint32_t(kLitInt));
    EXPECT_EQ(w->pairs[0].value, 0xFFFFFFFFu);
  }
  // With no free SLOT register left the compile cannot place it.
  context->threadGroupLocation = -2;
  target.freeSlotRegs[0] = 0;
  target.nextSlotCursorSlot = 0;
  EXPECT_TRUE(Exits([&] { graph->ThreadGroupInstr(reg); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoResourceSlot));
}

// ---- building blocks ----

TEST_F(TranslateTest, FirstScratchDefinitionPerIlInstructionIsFlagged) {
  // Appends one more definition of scratch -1 and reports flag 9, which marks where the register's
  // lifetime starts within one IL instruction.
  auto def = [&] {
    IrInst* i = IrInst::CreateDestSrc(48, graph->Reg(0, -1), kMaskAll, graph->Reg(0, 4), kSelIdentity, *context);
    graph->AppendInstrToBlock(i, block);
    return i->TestFlag(9);
  };
  EXPECT_TRUE(def());
  EXPECT_FALSE(def()) << "second definition of -1 in the same IL instruction";
  graph->scratchDefBits = 0;  // the translator moves to the next IL instruction
  EXPECT_TRUE(def());

  // A break block takes no instructions. The append must leave no trace, neither in the block nor
  // in the register's definition list, which still holds the three definitions from above.
  BreakBlock* brk = IrBlock::New<BreakBlock>(*context, nullptr, 0u);
  IrInst* i = IrInst::CreateDestSrc(48, graph->Reg(0, -1), kMaskAll, graph->Reg(0, 5), kSelIdentity, *context);
  graph->AppendInstrToBlock(i, brk);
  EXPECT_EQ(DumpBlockInstrs(brk), "");
  EXPECT_EQ(i->block, nullptr);
  EXPECT_EQ(graph->Reg(0, -1)->defs->size, 3u) << "the refused instruction records no definition";
}

TEST_F(TranslateTest, RegionsCompareUpToScratchNumbering) {
  // Builds a two-instruction block that differs only in the scratch register carrying the value
  // and in the literal added to it.
  auto region = [&](int32_t scratch, float literal) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    graph->InsertBlockAfter(block, b);
    IlEmit e{graph, nullptr, b};
    e.Mov(graph->Reg(0, scratch), kMaskAll, graph->Reg(0, 7), kSelIdentity);
    IrInst* add = IrInst::CreateDestSrc2(17, graph->Reg(0, 2), kMaskAll, graph->Reg(0, scratch), kSelIdentity, nullptr,
                                         kSelIdentity, *context);
    // The literal fills source 2, which the constructor left null, and it must be in place before
    // the instruction is put in the block.
    e.SetFloat(add, 2, Bits(literal));
    e.Put(add);
    return reinterpret_cast<uintptr_t>(b);
  };
  // The first two regions differ in scratch number alone, and the third differs from the first in
  // its literal alone.
  uintptr_t a = region(-1, 1.0f), b = region(-3, 1.0f), c = region(-1, 2.0f);
  EXPECT_EQ(BlockRegionHash(a), BlockRegionHash(b));
  EXPECT_EQ(BlockRegionEqual(a, b), 0);
  // The hash leaves literal values out, so equal hashes only nominate candidates; BlockRegionEqual
  // has the last word, with 0 for a match and -1 for a difference.
  EXPECT_EQ(BlockRegionHash(a), BlockRegionHash(c));
  EXPECT_EQ(BlockRegionEqual(a, c), -1);
  uintptr_t d = region(0, 1.0f);
  EXPECT_EQ(BlockRegionEqual(a, d), -1) << "a scratch register does not match a named one";
}

TEST_F(TranslateTest, DestinationModifiers) {
  // The modifier word packs two mode bits per component in bits 0 to 7, the clamp in bit 8 and a
  // shift code in bits 9 to 12.
  struct {
    uint32_t mod;
    // One byte per component with x lowest: 0 is written and 1 is not. Modes 0x05 write x and y
    // only, giving 0x01010000.
    uint32_t mask;
    // The scale is a power of two: code 1 gives 1 (times two), and codes 4 and 6 give -1 and -3 (a
    // half and an eighth).
    int32_t scale;
    uint32_t clamp;
  } cases[] = {
      {0x55 | 1u << 9, kMaskAll, 1, 0},           // times 2
      {0x05 | 4u << 9 | 1u << 8, 0x01010000, -1, 1},  // xy, halved, clamped
      {0x55 | 6u << 9, kMaskAll, -3, 0},
      {0x55 | 7u << 9, kMaskAll, 0, 0},            // codes 7 to 15 leave the scale alone
      {0x40 | 15u << 9, 0x00010101, 0, 0},
      {0xE5, MakeSelector(0, 0, 2, 3), 0, 0},  // modes 2 and 3 stay special bytes
  };
  for (const auto& k : cases) {
    IrInst* i = IrInst::Create(17, *context);
    uint32_t token[2] = {Op(4, 0) | kMod, k.mod};
    graph->ApplyDestModifiers(token, i, nullptr, false);
    EXPECT_EQ(i->DestMask(), k.mask) << std::hex << k.mod;
    EXPECT_EQ(i->outputScale, k.scale) << std::hex << k.mod;
    EXPECT_EQ(i->clamp, k.clamp) << std::hex << k.mod;
  }
}

TEST_F(TranslateTest, OperandTemplatesBindThroughTheRegisterMap) {
  uint32_t dest[2] = {Op(4, 2) | kMod, 0x05};  // r2.xy
  uint32_t src[2] = {Op(1, 6) | kMod, Sel(3, 2, 1, 0)};
  uint32_t* destPtrs[24] = {dest};
  uint32_t* srcPtrs[24] = {src};
  // Only the operand pointers are filled in; the expansion takes the tokens of the current IL
  // instruction from them.
  IlReader reader{};
  reader.destPtrs = destPtrs;
  reader.srcPtrs = srcPtrs;
  IrInst* add = IrInst::Create(17, *context);
  IrInst* splat = nullptr;
  // The instruction computes all four components into scratch -1, and the returned move copies
  // just x and y, leaving the rest of r2 untouched. The caller has to place this move after the
  // instruction.
  IrInst* move = IlExpansion::EmitTemplate(graph, 4, 0, add, &reader, block, &splat);
  ASSERT_NE(move, nullptr) << "a partial write goes through a scratch register";
  EXPECT_EQ(DumpInstr(move), "48 0:2.xy <- 0:-1.xyzw");
  EXPECT_EQ(DumpOperand(add, 0), "0:-1.xyzw");
  EXPECT_EQ(splat, nullptr);
  // A float constant without flag bit 1 is moved into a scratch register with its modifier.
  EXPECT_EQ(IlExpansion::EmitTemplate(graph, 6, 1, add, &reader, block, nullptr), nullptr);
  // Unlike a destination move, this one is already in the block, since a source must be ready
  // before the instruction that reads it. The selects 3, 2, 1, 0 come out as .wzyx and are used up
  // by the move.
  EXPECT_EQ(DumpBlockInstrs(block), "48 0:-2.xyzw <- 2:6.wzyx\n");
  EXPECT_EQ(DumpOperand(add, 1), "0:-2.xyzw");

  uint32_t bad[1] = {Op(23, 0)};
  // Swapping the token in place reuses the same reader; the failure comes from the register map
  // and not from the operand's layout.
  srcPtrs[0] = bad;
  EXPECT_TRUE(Exits([&] { IlExpansion::EmitTemplate(graph, 5, 1, add, &reader, block, nullptr); }));
  EXPECT_EQ(context->resultCode, 13u) << "an IL register type the target maps to -1";
}

TEST_F(TranslateTest, ScalarLaneResultThroughScratchKeepsEveryComponent) {
  target.capabilityFlags |= kTargetFlagScalarLane;
  uint32_t dest[2] = {Op(4, 2) | kMod, 0x15};  // r2.xyz
  uint32_t* destPtrs[24] = {dest};
  IlReader reader{};
  reader.destPtrs = destPtrs;
  uint32_t op = 0;
  // Searches the property table for an opcode with the flag instead of naming one, so the test
  // survives changes to the table. Zero means not found, and opcodes without a row are skipped.
  for (uint32_t n = 1; n < kIrOpcodeCount && !op; ++n) {
    const OpcodeHwRow* row = target.HwRow(n);
    if (row && (row->flags & kHwScalarLane)) op = n;
  }
  ASSERT_NE(op, 0u) << "no scalar-lane opcode in the property table";
  IrInst* i = IrInst::Create(op, *context);
  IrInst* splat = nullptr;
  IrInst* move = IlExpansion::EmitTemplate(graph, 4, 0, i, &reader, block, &splat);
  ASSERT_NE(move, nullptr);
  ASSERT_NE(splat, nullptr);
  // The first written lane computes, as in the direct translation's broadcast.
  EXPECT_EQ(DumpInstr(move), "48 0:2.x <- 0:-1.xyzw");
  EXPECT_EQ(DumpInstr(splat), "48 0:2.xyz <- 0:2.xxxx");
}

// The operand-token readers: without a modifier token every component is written and nothing is
// negated, whatever the word after the token holds.
TEST(IlTokenReaders, ModesAndNegatesComeFromTheModifierToken) {
  const uint32_t plain[2] = {Op(4, 2), 0xFFFFFFFFu};
  const uint32_t modes[2] = {Op(4, 2) | kMod, 0x3300D8u};  // x kept, y 2, z 1, w 3; higher bits other fields
  for (uint32_t c = 0; c < 5; ++c) EXPECT_EQ(IlToken::DestComponentMode(plain, c), 1u) << c;
  // Component 4 lies past w and counts as written, so asking for it returns 1 even when a modifier
  // word is present.
  const uint32_t want[5] = {0, 2, 1, 3, 1};
  for (uint32_t c = 0; c < 5; ++c) EXPECT_EQ(IlToken::DestComponentMode(modes, c), want[c]) << c;
  EXPECT_FALSE(IlToken::DestForcesConstant(plain));
  EXPECT_TRUE(IlToken::DestForcesConstant(modes));
  const uint32_t written[2] = {Op(4, 2) | kMod, 0x54};  // x kept, the rest written
  EXPECT_FALSE(IlToken::DestForcesConstant(written));
  EXPECT_EQ(IlToken::SourceNegateBits(plain), 0u);
  const uint32_t negated[2] = {Op(4, 1) | kMod, 0x10B290u};  // x, -y, z, -w, and the absolute-value bit
  // The negate flag is bit 3 of each nibble, so y and w alone leave bits 7 and 15, which is
  // 0x8080. Selects and the absolute-value bit are masked away.
  EXPECT_EQ(IlToken::SourceNegateBits(negated), 0x8080u);
}

TEST_F(TranslateTest, ExtendedOpcodesOnlyWhenAllowed) {
  // Maps IL opcode 73 straight to 18. The extended opcode 183 appears only when the IL asks
  // through bit 16 and the target allows it; failing either, the mapped opcode is used.
  target.SetIlRow(73, kIlCatDirect, 18, nullptr);
  EXPECT_EQ(graph->NewInstrForIlOp(73 | 1u << 16)->Opcode(), 18u) << "target refuses the extended opcodes";
  EXPECT_EQ(graph->NewInstrForIlOp(73)->Opcode(), 18u);
  target.extended = true;
  EXPECT_EQ(graph->NewInstrForIlOp(73 | 1u << 16)->Opcode(), 183u);
  EXPECT_EQ(graph->NewInstrForIlOp(73)->Opcode(), 18u) << "bit 16 asks for the extended opcode";
}

TEST_F(TranslateTest, SmallTables) {
  // The key is 1000 times the kind plus the slot. With option 165, on from the next line, kinds
  // fall into groups with their own thousand: 3 into group 0, 9 into 1 and 12 into 2.
  EXPECT_EQ(ResourceSlotKey(*context, 3, 5), 3005u);
  EnableOption(165);
  EXPECT_EQ(ResourceSlotKey(*context, 3, 5), 5u);
  EXPECT_EQ(ResourceSlotKey(*context, 9, 5), 1005u);
  EXPECT_EQ(ResourceSlotKey(*context, 12, 5), 2005u);
  EXPECT_EQ(IrOpcodeMemVariant(313), 281u);
  EXPECT_EQ(IrOpcodeMemVariant(433), 432u);
  EXPECT_EQ(IrOpcodeMemVariant(102), 0u);
  EXPECT_EQ(IrOpcodeExplicitLod(283), 282u);
  EXPECT_EQ(IrOpcodeExplicitLod(17), 278u);
  // The low word starts at 1 so that the later check for 0 proves it was written. Code 5 is two to
  // the power -2, whose biased exponent 1021 gives the high word 0x3FD00000.
  uint32_t lo = 1, hi = 0;
  EXPECT_EQ(ShiftCodeToDouble(5, &lo, &hi), 0.25);
  EXPECT_EQ(hi, 0x3FD00000u);
  EXPECT_EQ(lo, 0u);
  // Codes that stand for no shift return 0.0, which a caller can tell from a real factor.
  EXPECT_EQ(ShiftCodeToDouble(7, &lo, &hi), 0.0);
}

TEST_F(TranslateTest, ParsedOperandsStayInsideTheInstruction) {
  uint32_t words[4] = {Op(4, 1) | kMod | kRel1 | 1u << 26, 0, 0, 9};  // token, modifier, relative, immediate
  IlOperandParts parts;
  EXPECT_TRUE(Exits([&] { ShaderGraph::ParseIlOperand(words, words + 3, &parts, *context); }))
      << "the immediate word lies past the instruction";
  EXPECT_EQ(context->resultCode, 5u);
  // The result points past the last word used: token, modifier, relative word and immediate make
  // four. The caller continues from there.
  EXPECT_EQ(ShaderGraph::ParseIlOperand(words, words + 4, &parts, *context), words + 4);
  EXPECT_EQ(parts.part[0].immediate, 9);
}

// ---- driver constants ----

TEST_F(TranslateTest, DriverConstantsReachTheReaderAndTheLiterals) {
  ScCompileInput input{};
  // The index is the register number, so boolean 5 holds 7. It must reach the reader as 1, since
  // non-zero values are normalised.
  const uint32_t bools[6] = {0, 0, 0, 0, 0, 7};
  ScIndexedConstRow rows[1] = {{3, 12, {Bits(1.0f), Bits(2.0f), Bits(3.0f), Bits(4.0f)}}};
  input.boolConstRows[0] = bools;
  input.boolConstCounts[0] = 6;
  input.indexedConstRows[0] = rows;
  input.indexedConstCounts[0] = 1;
  ScCompiler handle{};
  for (const ScCompileInput*& slot : handle.inputs) slot = &input;  // as every compile sets them
  context->handle = &handle;
  // A reader with empty constant lists, as its construction leaves them.
  auto readerOf = [&](IlReader& r) {
    // An empty list has its tail pointing at its own head, a sentinel with no value; appending
    // through a null tail would fail. The first real entry is therefore head.next.
    r.boolTail = &r.boolHead;
    r.intTail = &r.intHead;
    r.floatTail = &r.floatHead;
    r.context = context;
  };
  IlReader reader{};
  readerOf(reader);
  graph->LoadDriverConstants(&reader);
  const IlBoolConst* b = reader.FindBoolConst(5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->value, 1u);
  ASSERT_NE(reader.floatHead.next, nullptr);
  EXPECT_EQ(reader.floatHead.next->reg, 12) << "the row's second field names the register";

  // Only registers the shader names take the driver's values.
  graph->Reg(2, 12);
  graph->ApplyDriverConstantLiterals();
  IrInst* def = reinterpret_cast<IrInst*>(graph->regTable->Find(2, 12, 0)->defs->data[0]);
  auto* w = reinterpret_cast<LiteralWords*>(def->classData);
  EXPECT_EQ(w->mask, 0xFu);
  EXPECT_EQ(w->pairs[3].value, Bits(4.0f));
  EXPECT_EQ(graph->regTable->Find(3, 5, 0), nullptr) << "boolean 5 was never named";
  // Zero reports that nothing was defined, as boolean 5 has no register to attach the value to.
  EXPECT_EQ(graph->SetLiteralDef(0, 5, 1, bools, false), 0);

  // Counts without their tables read nothing.
  ScCompileInput empty{};
  empty.boolConstCounts[0] = empty.vecConstCounts[0] = empty.indexedConstCounts[0] = 4;
  for (const ScCompileInput*& slot : handle.inputs) slot = &empty;
  IlReader bare{};
  readerOf(bare);
  graph->LoadDriverConstants(&bare);
  graph->ApplyDriverConstantLiterals();
  EXPECT_EQ(bare.boolHead.next, nullptr);
  EXPECT_EQ(bare.intHead.next, nullptr);
  EXPECT_EQ(bare.floatHead.next, nullptr);
  // The handle is a local variable, so the context must not keep its address after the test
  // returns.
  context->handle = nullptr;
}

// ---- IR instruction services the translation uses ----

TEST_F(TranslateTest, InstructionServices) {
  IrInst* load = IrInst::Create(274, *context);
  load->sourceCount = 2;
  // The same helper binds a register or builds a literal depending on the opcode: for this load,
  // number 6 is an element index and not a register name.
  load->SetSourceRegOrLiteral(2, 1, 6);
  EXPECT_EQ(DumpOperand(load, 2), "K(6,6,6,6)") << "the two-source move takes the number as a literal";
  IrInst* add = IrInst::Create(17, *context);
  add->SetSourceRegOrLiteral(1, 0, 6);
  EXPECT_EQ(add->OperandReg(1), graph->Reg(0, 6));

  // Lane y reads the constant 0.0 instead of a component. That still counts as identity, because
  // no lane takes its value from a different component.
  IrInst* mov = IrInst::CreateDestSrc(48, graph->Reg(0, 1), kMaskAll, graph->Reg(0, 2), MakeSelector(0, 4, 2, 3),
                                      *context);
  EXPECT_TRUE(mov->IsPlainIdentityDef());
  mov->SetOperandSwizzle(1, kSelYYYY);
  EXPECT_FALSE(mov->IsPlainIdentityDef()) << "a lane reads another component";
  mov->SetOperandSwizzle(1, kSelIdentity);
  mov->SetSourceNeg(1, true);
  EXPECT_FALSE(mov->IsPlainIdentityDef());
  // Each property is undone before the next is set, so each failure below has a single cause.
  mov->SetSourceNeg(1, false);
  mov->clamp = 1;
  EXPECT_FALSE(mov->IsPlainIdentityDef());

  IrInst* sr = IrInst::CreateDestSrc(48, graph->Reg(kRegTypeSr, 3), kMaskAll, graph->Reg(kRegTypeSr, 3),
                                     kSelIdentity, *context);
  EXPECT_TRUE(sr->IsSrCopy());
  // Only a copy of a register to itself counts: with source 4 and destination 3 the types still
  // match but the numbers do not.
  sr->BindOperandReg(1, graph->Reg(kRegTypeSr, 4));
  EXPECT_FALSE(sr->IsSrCopy());
}

TEST_F(TranslateTest, RemovedLiteralLeavesTheLiteralTable) {
  const uint32_t values[4] = {Bits(5.0f), Bits(6.0f), Bits(7.0f), Bits(8.0f)};
  // Literals are shared: asking for the same four words twice yields one register with one
  // definition.
  IrInst* a = IrInst::Create(17, *context);
  a->SetSourceLiteralBits(graph, 1, values);
  VirtualReg* k = a->OperandReg(1);
  ASSERT_EQ(k->type, kRegTypeLiteral);
  auto* def = reinterpret_cast<IrInst*>(k->defs->data[0]);
  IrInst* b = IrInst::Create(17, *context);
  b->SetSourceLiteralBits(graph, 1, values);
  EXPECT_EQ(b->OperandReg(1), k) << "found in the table";
  // Removal takes the literal out of the lookup table as well, so the next request for these
  // values gets a new register instead of one whose definition is gone.
  def->RemoveLiteralDef(*context);
  IrInst* c = IrInst::Create(17, *context);
  c->SetSourceLiteralBits(graph, 1, values);
  EXPECT_NE(c->OperandReg(1), k) << "the removed literal is no longer found";
}

TEST_F(TranslateTest, TrailingWordAddressesStayInTheIl) {
  uint32_t stream[8] = {};
  IlReader reader{};
  reader.context = context;
  reader.streamStart = stream;
  reader.streamEnd = stream + 8;
  reader.tokenCount = 3;
  // Address n looks up slots[trailingIndex + n]. Here 0 finds slot 1, offset 5. Address 1 finds
  // offset 8, the end of the stream, and address 2 runs past the instruction's three tokens; both
  // must exit.
  reader.trailingIndex = 1;
  reader.slots[1] = 5;
  reader.slots[2] = 8;
  EXPECT_EQ(reader.TokenAddress(0), stream + 5);
  EXPECT_TRUE(Exits([&] { reader.TokenAddress(1); })) << "one past the IL";
  EXPECT_EQ(context->resultCode, 5u);
  EXPECT_TRUE(Exits([&] { reader.TokenAddress(2); })) << "not a word of the instruction";
}

}  // namespace

// ---- destination lowering ----

namespace {

constexpr uint32_t kClamp = 1u << 8;

struct DestCase {
  const char* name;
  uint32_t opcode;
  uint32_t mod;  // modes (2 bits a component), clamp bit 8, shift code in bits 9-12
  // Together these choose the path: a shift folds into the instruction or becomes a multiply, and
  // a clamp sits on the instruction, on a following move, or becomes a max and min pair.
  bool folds, instrClamp, opcodeClamp;
  const char* ir;
};

TEST_F(TranslateTest, DestinationLowersToGoldenIr) {
  const uint32_t all = 0x55;
  // Whenever extra instructions are needed the result is worked on in another register and moved
  // to r2 at the end. A clamp has to follow the multiply: 3 halved is 1.5 and clamps to 1, whereas
  // clamping first would give 0.5.
  const DestCase cases[] = {
      {"times two folded", 17, all | 1u << 9, true, true, true, "17 0:2.xyzw <- scale=1\n"},
      {"times two not folded", 17, all | 1u << 9, false, true, true,
       "17 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(2,2,2,2)\n48 0:2.xyzw <- 0:65536.xyzw\n"},
      // The hardware's result scale holds x0.5, x2 and x4: x8 and x0.25 become a multiply.
      {"half folded", 17, all | 4u << 9, true, true, true, "17 0:2.xyzw <- scale=-1\n"},
      {"times eight is a multiply", 17, all | 3u << 9, true, true, true,
       "17 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(8,8,8,8)\n48 0:2.xyzw <- 0:65536.xyzw\n"},
      {"a quarter is a multiply", 17, all | 5u << 9, true, true, true,
       "17 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(0.25,0.25,0.25,0.25)\n48 0:2.xyzw <- 0:65536.xyzw\n"},
      {"code 7 is no shift", 17, all | 7u << 9, false, true, true, "17 0:2.xyzw <-\n"},
      {"code 15 is no shift", 17, all | 15u << 9, false, true, true, "17 0:2.xyzw <-\n"},
      // A double result (unit class 10) is scaled by a double, low then high word per pair: 4.0
      // is 0x40100000 00000000, whose high word prints as the float 2.25.
      {"double times four", 333, all | 2u << 9, false, true, true,
       "333 0:65536.xyzw <-\n335 0:65536.xyzw <- 0:65536.xyzw K(0,2.25,0,2.25)\n48 0:2.xyzw <- 0:65536.xyzw\n"},
      {"opcode 336 counts as single", 336, all | 2u << 9, false, true, true,
       "336 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(4,4,4,4)\n48 0:2.xyzw <- 0:65536.xyzw\n"},
      {"modes x, 0.0, 1.0, unwritten", 17, 0x01 | 2u << 2 | 3u << 4, true, true, true,
       "17 0:-1.x <-\n48 0:-1.y <- K(0,0,0,0)\n48 0:-1.z <- K(1,1,1,1)\n48 0:2.xyz <- 0:-1.xyzw\n"},
      {"clamp on the instruction", 17, all | kClamp, true, true, true, "17 0:2.xyzw <- sat\n"},
      {"clamp the opcode refuses", 17, all | kClamp, true, true, false,
       "17 0:2.xyzw <-\n48 0:-1.xyzw <- 0:2.xyzw sat\n48 0:2.xyzw <- 0:-1.xyzw\n"},
      {"clamp without instruction clamps", 17, all | kClamp, true, false, true,
       "17 0:2.xyzw <-\n22 0:2.xyzw <- 0:2.xyzw K(0,0,0,0)\n24 0:2.xyzw <- 0:2.xyzw K(1,1,1,1)\n"},
      {"clamp after an unfolded shift stays after the multiply", 17, all | kClamp | 4u << 9, false, true, true,
       "17 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(0.5,0.5,0.5,0.5)\n"
       "48 0:-1.xyzw <- 0:65536.xyzw sat\n48 0:2.xyzw <- 0:-1.xyzw\n"},
  };
  for (const DestCase& k : cases) {
    list.Init();
    context->scratchCounter = 0;
    // Fresh numbers restart here too, so each case can expect 65536 independently of its place in
    // the table.
    context->freshCounter = 0x10000;
    target.foldsScale = k.folds;
    target.instrClamp = k.instrClamp;
    target.opcodeClamp = k.opcodeClamp;
    uint32_t token[2] = {Op(4, 2) | kMod, k.mod};
    IrInst* i = IrInst::Create(k.opcode, *context);
    i->sourceCount = 0;  // only the destination is lowered here
    // The instruction joins the list before it is lowered, because the follow-up instructions go
    // behind it.
    list.Append(i);
    graph->LowerDestination(&list, nullptr, token, i);
    EXPECT_EQ(Listed(), k.ir) << k.name;
    // The clamp and shift bits must be gone from the token, or a later reader would apply them a
    // second time.
    EXPECT_EQ(token[1] & (kClamp | 0xFu << 9), 0u) << k.name << ": handled modifier bits stay set";
  }
}

// A clamped partial write, run through the evaluator: the written components come out as the
// clamped (scaled) sum, the others keep what the register held, on every way of clamping.
TEST_F(TranslateTest, AClampedPartialWriteLeavesTheOtherComponentsAlone) {
  const struct {
    const char* name;
    uint32_t shift;
    bool folds, instrClamp, opcodeClamp;
  } cases[] = {
      {"clamp on the instruction", 0, true, true, true},
      {"clamp through a move", 0, true, true, false},
      {"no instruction clamps", 0, true, false, true},
      {"halved by a multiply, no instruction clamps", 4, false, false, true},
      {"halved on the instruction, no instruction clamps", 4, true, false, true},
  };
  const uint32_t source[4] = {Bits(0.3f), Bits(-0.7f), Bits(0.9f), Bits(5.0f)};
  // The values in z and w lie outside 0 to 1 on purpose: a clamp that touched them would turn -4
  // into 0 and 3 into 1.
  const uint32_t before[4] = {Bits(9.0f), Bits(9.0f), Bits(-4.0f), Bits(3.0f)};
  for (const auto& k : cases) {
    list.Init();
    target.foldsScale = k.folds;
    target.instrClamp = k.instrClamp;
    target.opcodeClamp = k.opcodeClamp;
    uint32_t token[2] = {Op(4, 2) | kMod, 0x05u | 1u << 8 | k.shift << 9};  // .xy, clamped
    VirtualReg* a = graph->Reg(0, 9);
    // Adding the source to itself gives 0.6 in x and -1.4 in y, so x stays inside the range and y
    // hits the lower bound, scaled or not.
    IrInst* i = IrInst::CreateDestSrc2(17, graph->Reg(0, 2), kMaskAll, a, kSelIdentity, a, kSelIdentity, *context);
    list.Append(i);
    graph->LowerDestination(&list, nullptr, token, i);
    ir_eval::Machine m;
    m.Set(0, 9, source);
    m.Set(0, 2, before);
    for (IrListNode* p = list.head.next; p != &list.tail; p = p->next) m.Step(static_cast<IrInst*>(p));
    // An entry here would mean that the evaluator met something it cannot run, and the values
    // below would prove nothing.
    ASSERT_EQ(m.unknown, "") << k.name;
    const float scale = k.shift ? 0.5f : 1.0f;
    // Uses the same float operations in the same order as the lowered code, so the results can be
    // compared bit for bit.
    const float x = std::min(1.0f, std::max(0.0f, (0.3f + 0.3f) * scale));
    const uint32_t* r = m.Get(0, 2);
    EXPECT_EQ(r[0], Bits(x)) << k.name;
    EXPECT_EQ(r[1], 0u) << k.name;
    EXPECT_EQ(r[2], before[2]) << k.name << ": z is not written";
    EXPECT_EQ(r[3], before[3]) << k.name << ": w is not written";
  }
}

TEST_F(TranslateTest, OutputsAndMemoryWritesByShaderType) {
  struct Case {
    const char* name;
    uint32_t shaderType;
    std::vector<uint32_t> words;
    // Bit 0x100000 asks for a second output location, which adds a copy into the register after
    // the first.
    uint32_t graphFlags;
    bool acceptsIndexed;
    // Sources nobody bound print as 119:-1. In the ring case the address is (48 + C - A) / 4: with
    // C 64 past A that is 112 bytes, or 28 words, from A.
    const char* ir;
  } cases[] = {
      {"type-2 output exports", 2, {Op(34, 3)}, 0, true, "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n272 49:3.xyzw <- 0:-1.xyzw\n"},
      {"type-2 indexed output", 2, {Op(34, 0) | kRel2, Op(4, 5), Sel(1, 1, 1, 1)}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n272 49:0.xyzw <- 0:-1.xyzw 0:5.yyyy\n"},
      {"refused index moves first", 2, {Op(34, 0) | kRel2, Op(4, 5), Sel(1, 1, 1, 1)}, 0, false,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n48 0:-2.xyzw <- 0:5.yyyy\n272 49:0.xyzw <- 0:-1.xyzw 0:-2.xxxx\n"},
      {"vertex output", 0, {Op(34, 3)}, 0, true, "17 41:3.xyzw <- 119:-1.xyzw 119:-1.xyzw\n"},
      {"vertex output with a second location", 0, {Op(34, 3)}, 0x100000, true,
       "17 41:3.xyzw <- 119:-1.xyzw 119:-1.xyzw\n48 41:4.xyzw <- 41:3.xyzw\n"},
      {"vertex indexed output", 0, {Op(34, 0) | kRel2, Op(4, 5), Sel(2, 2, 2, 2)}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n48 0:-2.x <- 0:5.zzzz\n129 63:1.xyzw <- 0:-1.xyzw 0:-2.xxxx\n"},
      // Element 3 at byte 48 past ring base C (65543), relative to ring base A (65538), in words.
      {"ring output", 4, {Op(34, 3)}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n48 0:65544.x <- K(48,48,48,48)\n199 0:65544.x <- 0:65544.xxxx 0:65543.xxxx\n"
       "204 0:65544.x <- 0:65544.xxxx 0:65538.xxxx\n248 0:65544.x <- 0:65544.xxxx K(2,2,2,2)\n"
       "375 0:65545.x <- 0:65544.xxxx\n374 41:3.xyzw <- 0:65538.xxxx 0:-1.xyzw 0:65545.xxxx\n"
       "370 118:-1.xyzw <- 0:65545.xxxx\n"},
      {"array element", 1, {Op(30, 2)}, 0, true, "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n177 64:2.xyzw <- 0:-1.xyzw K(2,2,2,2)\n"},
      {"scaled array element", 1, {Op(38, 3)}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n177 81:3.xyzw <- 0:-1.xyzw K(12,12,12,12)\n"},
      {"array through the loop counter", 1, {Op(37, 2) | kRel1, 0x10000}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n127 78:1.xyzw <- 44:0.xxxx\n177 80:2.xyzw <- 0:-1.xyzw 78:1.xxxx\n"},
      {"array through an index", 1, {Op(38, 0) | kRel2, Op(4, 5), Sel(0, 0, 0, 0)}, 0, true,
       "17 0:-1.xyzw <- 119:-1.xyzw 119:-1.xyzw\n249 0:-2.xyzw <- 0:5.xxxx K(2,2,2,2)\n177 81:0.xyzw <- 0:-1.xyzw 0:-2.xxxx\n"},
  };
  for (Case& k : cases) {
    list.Init();
    // Fresh numbers are left running. The ring case spells out registers 65538 and 65543, so a
    // case placed before it must not take fresh registers.
    context->scratchCounter = 0;
    graph->shaderType = k.shaderType;
    graph->flags[0] = k.graphFlags;
    target.acceptsIndexed = k.acceptsIndexed;
    IrInst* i = IrInst::Create(17, *context);
    list.Append(i);
    // Read before lowering, which clears the relative bits once the index has been turned into
    // code.
    bool indexed = IlToken::Relative(k.words[0]) == 2;
    graph->LowerDestination(&list, nullptr, k.words.data(), i, k.words.data() + k.words.size());
    EXPECT_EQ(Listed(), k.ir) << k.name;
    if (indexed) {
      EXPECT_EQ(IlToken::Relative(k.words[0]), 0u) << k.name << ": the index is consumed";
    }
  }
  // Without the instruction's end an index cannot be read safely.
  uint32_t token[3] = {Op(34, 0) | kRel2, Op(4, 5), Sel(1, 1, 1, 1)};
  IrInst* i = IrInst::Create(17, *context);
  list.Append(i);
  EXPECT_TRUE(Exits([&] { graph->LowerDestination(&list, nullptr, token, i); }));
}

TEST_F(TranslateTest, RelativeOutputWritesTheNextRelativeOutputRegister) {
  uint32_t token[2] = {Op(4, 5) | kRel1 | kMod, 0x55 | 1u << 9};
  // The counter is advanced before use, so a start of 2 makes this write take 47:3. That register
  // records output number 5 from the token, since its own number no longer tells which output is
  // meant.
  context->relOutputCounter = 2;
  target.foldsScale = false;
  IrInst* i = IrInst::Create(17, *context);
  i->sourceCount = 0;
  list.Append(i);
  graph->LowerDestination(&list, nullptr, token, i);
  // The rejected scale works on a temporary, and the relative output register is written once, by
  // the final move.
  EXPECT_EQ(Listed(), "17 0:65536.xyzw <-\n18 0:65536.xyzw <- 0:65536.xyzw K(2,2,2,2)\n48 47:3.xyzw <- 0:65536.xyzw\n");
  EXPECT_EQ(graph->rememberedOutputType, 0);
  EXPECT_EQ(graph->Reg(47, 3)->recordedNumber, 5);
  EXPECT_EQ(IlToken::Relative(token[0]), 0u);
}

// With a second location, a relative output writes the next relative output register, which
// records the next output, rather than a register the counter hands to another write.
TEST_F(TranslateTest, ARelativeOutputsSecondLocationTakesTheNextRelativeOutputRegister) {
  uint32_t token[1] = {Op(34, 5) | kRel1};
  // Two registers are expected from this start: 47:1 for output 5 and 47:2 for output 6.
  context->relOutputCounter = 0;
  graph->shaderType = 0;
  graph->flags[0] = 0x100000;
  IrInst* i = IrInst::Create(17, *context);
  i->sourceCount = 0;
  list.Append(i);
  graph->LowerDestination(&list, nullptr, token, i);
  EXPECT_EQ(context->relOutputCounter, 2u);
  EXPECT_EQ(graph->Reg(47, 1)->recordedNumber, 5);
  EXPECT_EQ(graph->Reg(47, 2)->recordedNumber, 6);
  EXPECT_EQ(Listed(), "17 47:1.xyzw <-\n48 47:2.xyzw <- 47:1.xyzw\n");
}

}  // namespace

// ---- register binding ----

namespace {

TEST_F(TranslateTest, DeclaredInputSourcesBindThroughTheInputTable) {
  VirtualReg* input = graph->Reg(1, 40);
  graph->DeclareInput(4, input, MakeSelector(1, 1, 1, 1));  // the input lives in component y
  IrInst* i = IrInst::CreateDestSrc(kIrMov, graph->TakeFresh(), kMaskAll, nullptr, kSelIdentity, *context);
  // At this stage the operand holds the declared input's number, 4, and not a register; binding
  // replaces it through the input table.
  i->SetOperandNumberType(1, 4, kRegTypeLiteral);
  i->SetOperandSwizzle(1, kSelIdentity);
  EXPECT_EQ(graph->BindInstrRegisters(i), 1u);
  EXPECT_EQ(i->OperandReg(1), input);
  // The operand's identity swizzle is read through the input's own selector, so all lanes end up
  // taking y.
  EXPECT_EQ(i->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1));

  IrInst* missing = IrInst::CreateDestSrc(kIrMov, graph->TakeFresh(), kMaskAll, nullptr, kSelIdentity, *context);
  missing->SetOperandNumberType(1, 5, kRegTypeLiteral);
  EXPECT_TRUE(Exits([&] { graph->BindInstrRegisters(missing); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcUndeclaredInput));
  // The exit also reports which input was not declared.
  EXPECT_EQ(context->resultValue, 5);
}

TEST_F(TranslateTest, NumberedTemporarySourcesTakeFreshNumbers) {
  IrInst* i = IrInst::CreateDestSrc2(kIrAdd, graph->TakeFresh(), kMaskAll, nullptr, kSelIdentity, nullptr,
                                     kSelIdentity, *context);
  // Set after the destination has taken its fresh register, so the two sources account for all
  // numbers from 0x20000 on.
  context->freshCounter = 0x20000;
  // Both sources carry the same number, 0, yet each must get a register of its own; the number in
  // this operand form does not identify a shared temporary.
  i->SetOperandNumberType(1, 0, 31);
  i->SetOperandNumberType(2, 0, 31);
  graph->BindInstrRegisters(i);
  EXPECT_EQ(i->OperandReg(1)->number, 0x20000);
  EXPECT_EQ(i->OperandReg(2)->number, 0x20001);
  EXPECT_EQ(context->freshCounter, 0x20002);
}

}  // namespace
