#include <cstdio>
#include <string>
#include <vector>

#include "il_reader.h"
#include "test_support.h"

namespace {

constexpr uint32_t kMod = 1u << 22;
constexpr uint32_t Ins(uint32_t op, uint32_t control = 0) { return op | (control & 0x3FFF) << 16; }
constexpr uint32_t Reg(uint32_t type, int32_t number, uint32_t bits = 0) {
  return (uint32_t(number) & 0xFFFF) | type << 16 | bits;
}
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000, kFour = 0x40800000;
constexpr uint32_t kR = 4, kC = 1, kB = 0;  // IL register types: temporary, float and boolean constants

// A few instructions by name, so that streams read like programs.
uint32_t R(int32_t n) { return Reg(kR, n); }
std::vector<uint32_t> Mov(int32_t d, int32_t s) { return {Ins(71), R(d), R(s)}; }
std::vector<uint32_t> Def(int32_t c, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return {Ins(28), Reg(kC, c), x, y, z, w};
}
std::vector<uint32_t> Defb(int32_t b, uint32_t v) { return {Ins(29), Reg(kB, b), v}; }
std::vector<uint32_t> Op(uint32_t op, uint32_t control = 0) { return {Ins(op, control)}; }
std::vector<uint32_t> If(int32_t b) { return {Ins(53), Reg(kB, b)}; }
std::vector<uint32_t> Call(uint32_t op, uint32_t label) { return {Ins(op), label}; }

struct ReaderTest : ContextFixture {
  std::vector<uint32_t> stream;
  IlReader* reader = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    context->retry.s5 = true;
  }
  void Program(std::initializer_list<std::vector<uint32_t>> parts) {
    stream = {0, 0x200};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
  }
  // One line per instruction handed on: the opcode, then the further slots in hex.
  std::string Read() {
    reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
    std::string out;
    while (reader->NextInstruction()) {
      out += std::to_string(reader->CurrentOpcode());
      for (uint32_t i = 1; i < reader->TokenCount(); ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " %x", reader->slots[i]);
        out += hex;
      }
      out += "\n";
    }
    return out;
  }
  // Reads to the end and answers the internal code it left with (0 when it did not fail).
  uint32_t FailureOf() {
    if (!Exits([&] { Read(); })) return 0;
    return context->resultCode;
  }
};

TEST_F(ReaderTest, StreamOfOnlyTheEndYieldsNothing) {
  Program({Op(40)});
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(reader->returnedCount, 1u);
  EXPECT_FALSE(reader->NextInstruction());
  EXPECT_EQ(reader->InnermostConstructKind(), kIlNoConstruct);
  EXPECT_FALSE(reader->SwitchingStream());
}

TEST_F(ReaderTest, IfcOnFloatConstantsFoldsByRelation) {
  struct Row {
    uint32_t relation;
    uint32_t modifier;  // of the first source; 0 with no modifier token
    const char* expected;
  } rows[] = {
      {1, 0, "71 40000 40001\n"},              // 1 == 1: taken, then part only
      {0, 0, "71 40002 40003\n"},              // 1 != 1 false: else part only
      {1, 0x6210, "52 410000 6210 10001\n71 40000 40001\n39\n71 40002 40003\n41\n"},
  };
  for (const Row& row : rows) {
    std::vector<uint32_t> ifc = {Ins(52, row.relation), Reg(kC, 0, row.modifier ? kMod : 0)};
    if (row.modifier) ifc.push_back(row.modifier);
    ifc.push_back(Reg(kC, 1));
    Program({Def(0, kOne, kTwo, kThree, kFour), Def(1, kOne, 0, 0, 0), ifc, Mov(0, 1), Op(39), Mov(2, 3),
             Op(41), Op(40)});
    std::string defs = "28 10000 3f800000 40000000 40400000 40800000\n28 10001 3f800000 0 0 0\n";
    EXPECT_EQ(Read(), defs + row.expected) << "relation " << row.relation;
  }
}

TEST_F(ReaderTest, IfOnBooleanConstantKeepsOneArm) {
  struct Row {
    uint32_t value;
    const char* arm;
  } rows[] = {{1, "71 40000 40001\n"}, {0, "71 40002 40003\n"}};
  for (const Row& row : rows) {
    Program({Defb(3, row.value), If(3), Mov(0, 1), Op(39), Mov(2, 3), Op(41), Mov(4, 4), Op(40)});
    EXPECT_EQ(Read(), "29 3 " + std::to_string(row.value) + "\n" + row.arm + "71 40004 40004\n");
  }
}

TEST_F(ReaderTest, SwitchCasesSharingABodyComeOutSeparatelyWithTheDefaultLast) {
  Program({{Ins(114), R(9)}, {Ins(105), 1}, {Ins(105), 2}, Mov(0, 1), Op(6), Op(108), Mov(2, 3), Op(109),
           Op(40)});
  EXPECT_EQ(Read(),
            "114 40009\n"
            "105 1\n71 40000 40001\n6\n"
            "105 2\n71 40000 40001\n6\n"
            "108\n71 40002 40003\n"
            "109\n");
}

TEST_F(ReaderTest, CaseWithoutBreakGetsOneAtTheEndOfTheSwitch) {
  Program({{Ins(114), R(9)}, {Ins(105), 1}, Mov(0, 1), Op(109), Mov(5, 5), Op(40)});
  EXPECT_EQ(Read(), "114 40009\n105 1\n71 40000 40001\n6\n109\n71 40005 40005\n");
}

TEST_F(ReaderTest, ConditionalBreakInALoopBecomesIfcBreakEndIf) {
  Program({{Ins(62), Reg(2, 0)}, {Ins(7, 3), R(0), R(1)}, Mov(2, 2), Op(41 + 1), Mov(3, 3), Op(40)});
  // The break sets the dead-code flag: the mov after it is dropped up to the end if.
  EXPECT_EQ(Read(), "62 20000\n52 40000 40001\n6\n41\n71 40002 40002\n42\n71 40003 40003\n");
}

TEST_F(ReaderTest, MatrixProductFormsBecomeInternalOpcodesWithRegisterRanges) {
  Program({{Ins(69, 2), R(0), R(1), Reg(kC, 4)}, Op(40)});
  EXPECT_EQ(Read(), "394 40000 40001 10004\n");
  for (uint32_t l = 1; l <= 3; ++l) {
    ASSERT_NE(reader->srcPtrs[1 + 6 * l], nullptr);
    EXPECT_EQ(IlToken::RegisterNumber(*reader->srcPtrs[1 + 6 * l], nullptr), int32_t(4 + l));
    EXPECT_EQ(IlToken::RegType(*reader->srcPtrs[1 + 6 * l]), kC);
  }
  EXPECT_EQ(reader->srcPtrs[0 + 6], nullptr);
}

TEST_F(ReaderTest, ScalarRegisterTypesGetSynthesisedModifiers) {
  Program({{Ins(71), Reg(16, 0), Reg(16, 1)}, Op(40)});
  // Destination: write x only (1); source: every component selects x (0).
  EXPECT_EQ(Read(), "71 500000 1 500001 0\n");
}

TEST_F(ReaderTest, CallOfLabelSevenHandsOnTheBodyAlone) {
  Program({Call(8, 7), Op(43), Call(50, 7), Mov(0, 1), Op(83), Op(40)});
  EXPECT_EQ(Read(), "71 40000 40001\n");
  context->retry.s5 = false;
  EXPECT_EQ(Read(), "8 7\n43\n50 7\n71 40000 40001\n83\n");
}

TEST_F(ReaderTest, SecondCallFindsTheBodyThroughTheTable) {
  Program({Call(8, 7), Mov(5, 5), Call(8, 7), Op(43), Call(50, 7), Mov(0, 1), Op(83), Op(40)});
  EXPECT_EQ(Read(), "71 40000 40001\n71 40005 40005\n71 40000 40001\n");
  ASSERT_NE(reader->functions, nullptr);
  EXPECT_EQ(reader->functions->count, 1u);
  EXPECT_EQ(reader->callDepth, 0);
}

TEST_F(ReaderTest, DeferredReturnsCarryTheCallDepth) {
  // Label 2: if b0, early return, end if, X, return. Called from the main program, and from label 1.
  auto body = {Call(50, 2), If(0), Op(115), Op(41), Mov(6, 6), Op(83)};
  struct Row {
    uint32_t label;
    const char* expected;
  } rows[] = {
      {2, "53 0\n115 1\n41\n71 40006 40006\n110 1\n"},
      {1, "53 0\n115 2\n41\n71 40006 40006\n110 2\n"},
  };
  for (const Row& row : rows) {
    stream = {0, 0x200, Ins(8), row.label, Ins(43), Ins(50), 1, Ins(8), 2, Ins(83)};
    for (const auto& p : body) stream.insert(stream.end(), p.begin(), p.end());
    stream.push_back(Ins(40));
    EXPECT_EQ(Read(), row.expected) << "called through label " << row.label;
    EXPECT_EQ(reader->returnPending, 0);
    EXPECT_EQ(reader->callSave->size, 0u);
  }
}

TEST_F(ReaderTest, LabelFailuresEndTheAttempt) {
  struct Row {
    std::initializer_list<std::vector<uint32_t>> program;
    uint32_t code;
    int32_t value;
  } rows[] = {
      {{Call(8, 9), Op(43), Call(50, 7), Op(83), Op(40)}, kIcUndefinedLabel, 9},
      {{Call(8, 7), Call(8, 9), Op(43), Call(50, 7), Op(83), Op(40)}, kIcUndefinedLabel, 9},
      {{Call(8, 7), Op(43), Call(50, 7), Op(83), Call(50, 7), Op(83), Op(40)}, kIcDuplicateLabel, 7},
      {{Op(347, 5), Op(40)}, kIcUnsupportedIlOpcode, 5},
      {{Op(399), Op(40)}, kIcNoTableEntry, 399},
  };
  for (const Row& row : rows) {
    Program(row.program);
    EXPECT_EQ(FailureOf(), row.code);
    EXPECT_EQ(context->resultValue, row.value);
  }
}

TEST_F(ReaderTest, CallsBeyondDepth32AreDropped) {
  // A subroutine that calls itself: 32 nested copies, the call inside the 32nd is dropped.
  Program({Call(8, 1), Op(43), Call(50, 1), Mov(1, 1), Call(8, 1), Op(83), Op(40)});
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += "71 40001 40001\n";
  EXPECT_EQ(Read(), expected);
}

TEST_F(ReaderTest, InliningWorkIsBoundedAndTheRetryPolicyTurnsItOff) {
  Program({Call(8, 1), Op(43), Call(50, 1), Call(8, 1), Call(8, 1), Op(83), Op(40)});
  context->retry.context = context;
  EXPECT_EQ(FailureOf(), kIcEmitFailed);
  EXPECT_FALSE(context->retry.s5);
  EXPECT_TRUE(context->retry.retry);
}

// A switch replays its default, so each switch nested in a default doubles the reading of what lies
// inside it: 20 levels in 100 tokens would read a million times as much. The reading is bounded by
// the stream's size; a few levels read through.
TEST_F(ReaderTest, SwitchesNestedInDefaultsAreBoundedByTheStreamSize) {
  for (uint32_t depth : {3u, 20u}) {
    SCOPED_TRACE(depth);
    stream = {0, 0x200};
    for (uint32_t i = 0; i < depth; ++i) stream.insert(stream.end(), {Ins(114), R(0), Ins(105), 0, Ins(108)});
    stream.insert(stream.end(), depth, Ins(109));
    stream.push_back(Ins(40));
    EXPECT_EQ(FailureOf(), depth == 3 ? 0u : uint32_t(kIcEmitFailed));
  }
}

TEST_F(ReaderTest, MalformedStreamsFailCleanly) {
  struct Row {
    std::vector<uint32_t> words;  // after the version token
    uint32_t code;
    int32_t value;
  } rows[] = {
      {{Ins(71), R(0)}, kIcTranslate, 71},                     // ends inside the instruction
      {{Ins(118) | 1u << 31, 5, 1, 2}, kIcTranslate, 118},     // data block past the end
      {{Ins(15), 40}, kIcTranslate, 15},                       // skipped words past the end
      {{Op(6)[0], Ins(40)}, kIcTranslate, 6},                  // break outside a construct
      {{Ins(42), Ins(40)}, kIcTranslate, 42},                  // end of loop outside a loop
      {{Ins(41), Ins(40)}, kIcTranslate, 41},                  // end if without an if
      {{Ins(39), Ins(40)}, kIcTranslate, 39},                  // else without an if
      {{Ins(105), 1, Ins(40)}, kIcTranslate, 105},             // case outside a switch
      {{Ins(62), Reg(2, 0), Ins(109), Ins(40)}, kIcTranslate, 109},  // end switch closing a loop
      {{Ins(8), 1, Ins(43), Ins(50), 1, Ins(62), Reg(2, 0), Ins(83), Ins(40)}, kIcTranslate, 83},
  };
  for (const Row& row : rows) {
    stream = {0, 0x200};
    stream.insert(stream.end(), row.words.begin(), row.words.end());
    EXPECT_EQ(FailureOf(), row.code) << "opcode " << row.value;
    EXPECT_EQ(context->resultValue, row.value);
  }
}

TEST_F(ReaderTest, InstructionOverTheSlotsFails) {
  stream = {0, 0x200, Ins(212, 200)};
  stream.resize(stream.size() + 200, 0);
  stream.push_back(Ins(40));
  EXPECT_EQ(FailureOf(), kIcTranslate);
}

// Only the end token ends the input: a stream that stops short of it was cut off, and what lies
// beyond the count the caller gives is never read.
TEST_F(ReaderTest, StreamWithoutItsEndTokenIsRefusedAtTheTokenCount) {
  Program({Mov(0, 1), Mov(2, 3)});
  stream.push_back(Ins(40));  // beyond the count the caller gives
  reader = IlReader::Create(stream.data(), uint32_t(stream.size() - 1), *context);
  ASSERT_TRUE(reader->NextInstruction());
  ASSERT_TRUE(reader->NextInstruction());
  EXPECT_TRUE(Exits([&] { reader->NextInstruction(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcTranslate));
}

TEST_F(ReaderTest, LabelSearchWithoutEndOfProgramStillFindsTheBody) {
  Program({Call(8, 7), Op(43), Call(50, 7), Mov(0, 1), Op(83)});
  EXPECT_EQ(Read(), "71 40000 40001\n");
}

TEST_F(ReaderTest, SectionReturnInsideAnIfIsDeferred) {
  Program({Op(305, 3), If(0), Op(115), Mov(1, 1), Op(41), Mov(2, 2), Op(83), Op(40)});
  context->retry.s5 = false;
  EXPECT_EQ(Read(), "305\n53 0\n115 0\n41\n71 40002 40002\n110 0\n");
}

TEST_F(ReaderTest, EarlyReturnOutsideControlFlowEndsTheMainProgram) {
  Program({Mov(0, 0), Op(115), Mov(1, 1), Op(40)});
  EXPECT_EQ(Read(), "71 40000 40000\n");
}

TEST_F(ReaderTest, Opcode210BecomesACountedLoop) {
  Program({Op(210), Op(40)});
  EXPECT_EQ(Read(),
            "118 41f0000 1\n71 40000 41f0000 0\n113\n152 440000 40 440000 0 440000 1111\n"
            "112 440000 3333\n6\n41\n211\n42\n");
}

TEST_F(ReaderTest, DataBlockKeepsItsPosition) {
  Program({{Ins(118) | 1u << 31, 3, 7, 8, 9}, Mov(0, 1), Op(40)});
  EXPECT_EQ(Read(), "118 3 1\n71 40000 40001\n");
}

TEST(IlTokenTest, RegisterNumbers) {
  EXPECT_EQ(IlToken::RegisterNumber(Reg(4, 0xFFFF), nullptr), 0xFFFF);  // temporaries read unsigned
  EXPECT_EQ(IlToken::RegisterNumber(Reg(4, -1, 1u << 27), nullptr), -1);
  EXPECT_EQ(IlToken::RegisterNumber(Reg(1, -2), nullptr), -2);
  uint32_t t = Reg(4, 3);
  IlToken::SetRegisterNumber(&t, -5);
  EXPECT_EQ(IlToken::RegisterNumber(t, nullptr), -5);
  IlToken::SetRegisterNumber(&t, 6);
  EXPECT_EQ(t, Reg(4, 6));
}

}  // namespace
