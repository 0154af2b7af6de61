// The opcode descriptor table: its entries checked against the tables they come from, the set-ups
// that change their descriptor, the rebuild of every attempt and the base rule answers.
#include <set>
#include <string>
#include <vector>

#include "hw_assembler.h"
#include "asm_emitter.h"
#include "chip_info.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"
#include "empty_emitter.h"

namespace {

// Both ends of a range are included: {0, 12} gives 13 numbers and {157, 157} gives one.
std::set<uint32_t> Opcodes(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
  std::set<uint32_t> s;
  for (auto [lo, hi] : ranges)
    for (uint32_t n = lo; n <= hi; ++n) s.insert(n);
  return s;
}

// Adds a shader graph to the context, because some instruction set-ups record into it: opcode 286
// joins a list there and 47 adds a fixed definition.
struct TableTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
  }
  void TearDown() override {
    // Detached first, so the base teardown finds no graph on the context.
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Null means either no table or a null entry. The index is not checked, so callers keep n below
  // kIrOpcodeCount.
  OpcodeInfo* Desc(uint32_t n) const { return context->opcodeTable ? context->opcodeTable[n] : nullptr; }
  // Construction can also write to the descriptor shared by all instructions of the opcode, so
  // some tests call this for that effect and drop the result.
  IrInst* Make(uint32_t n) { return IrInst::Create(n, *context); }

  struct Snapshot {
    int32_t opcode, classNumber, extraWord;
    uint32_t word;
    uint8_t flags[8];
  };
  // Copies the values instead of keeping descriptor pointers, so the result still shows the old
  // state after set-ups or a rebuild have changed the table.
  std::vector<Snapshot> Take() const {
    std::vector<Snapshot> v;
    for (uint32_t n = 0; n < kIrOpcodeCount; ++n) {
      Snapshot s{};
      if (const OpcodeInfo* d = Desc(n)) {
        s = {d->opcode, d->classNumber, d->extraWord, d->descriptorWord, {}};
        std::memcpy(s.flags, d->flags, 8);
      } else {
        // Marks a null entry. The other fields stay zero, and -1 keeps it apart from a built
        // descriptor.
        s.opcode = -1;
      }
      v.push_back(s);
    }
    return v;
  }
  static bool Same(const Snapshot& a, const Snapshot& b) {
    return a.opcode == b.opcode && a.classNumber == b.classNumber && a.extraWord == b.extraWord && a.word == b.word &&
           std::memcmp(a.flags, b.flags, 8) == 0;
  }

  // Every entry against the tables: the null entries, the opcode each reports, the opcodes without
  // a flag in byte 0, the spot rows, and on a fresh target the set-up's source count against the
  // reported one.
  void CheckEntries() {
    // 13 entries plus 2 make 15 nulls; with the 458 built ones counted at the end, that accounts
    // for all 473 opcodes.
    const std::set<uint32_t> null = Opcodes({{0, 12}, {325, 326}});
    // 92 is built as a one-source ALU opcode like 89 to 91, so it carries flag 0.7.
    const std::set<uint32_t> noByte0 = [] {
      std::set<uint32_t> s = Opcodes({{13, 16}, {118, 134}, {136, 141}, {146, 151}, {157, 157}, {159, 160},
                                      {178, 178}, {181, 182}, {192, 192}, {220, 220}, {271, 273}, {288, 288},
                                      {293, 293}, {295, 295}, {348, 348}, {350, 363}, {369, 369}, {403, 404},
                                      {436, 436}, {438, 439}});
      return s;
    }();
    // Flag bytes read as byte.bit: byte0 0x23 of opcode 102 means flags 0.0, 0.1 and 0.5 are set.
    struct Row {
      uint32_t n;
      int32_t cls;
      uint32_t word;
      uint8_t byte0, byte2, byte3, byte6, byte7;
    };
    const Row rows[] = {
        {17, 0, 0, 0x80, 0, 0, 0x80, 0x01},     {118, 0, 0, 0, 0x08, 0, 0, 0},      {137, 0, 0, 0, 0, 0, 0, 0},
        {102, 9, 3, 0x23, 0, 0, 0x40, 0},       {176, 13, 0, 0x20, 0, 0x02, 0, 0},  {205, 0, 0, 0x80, 0, 0, 0, 0},
        {437, 0, 0, 0x80, 0, 0, 0, 0},          {153, 15, 0, 0x25, 0, 0, 0x40, 0},  {116, 8, 1, 0x23, 0, 0, 0x40, 0},
        {108, 10, 0, 0x23, 0, 0, 0x40, 0},      {48, 0, 0, 0x80, 0, 0x40, 0, 0},    {440, 24, 0, 0x20, 0, 0, 0x54, 0},
    };
    for (const Row& r : rows) {
      // Dereferenced without a null check, so a row may name only opcodes outside the null set.
      const OpcodeInfo* d = Desc(r.n);
      EXPECT_EQ(d->classNumber, r.cls) << r.n;
      EXPECT_EQ(d->descriptorWord, r.word) << r.n;
      EXPECT_EQ(d->flags[0], r.byte0) << r.n;
      EXPECT_EQ(d->flags[2], r.byte2) << r.n;
      EXPECT_EQ(d->flags[3], r.byte3) << r.n;
      EXPECT_EQ(d->flags[6], r.byte6) << r.n;
      EXPECT_EQ(d->flags[7], r.byte7) << r.n;
    }
    // Extra words and read classes of the tables.
    EXPECT_EQ(Desc(49)->extraWord, 3);
    EXPECT_EQ(Desc(81)->extraWord, 2);
    // This 41 and the 0 of opcode 177 are start values that set-ups can overwrite; the rebuild
    // test relies on finding them here again.
    EXPECT_EQ(Desc(176)->extraWord, 41);
    EXPECT_EQ(Desc(177)->extraWord, 0);
    EXPECT_EQ(Desc(105)->ReadClass(), 8);
    EXPECT_EQ(Desc(297)->ReadClass(), 11);
    EXPECT_EQ(Desc(320)->ReadClass(), 12);
    EXPECT_EQ(Desc(17)->ReadClass(), 0);
    uint32_t built = 0;
    for (uint32_t n = 0; n < kIrOpcodeCount; ++n) {
      const OpcodeInfo* d = Desc(n);
      if (null.count(n)) {
        EXPECT_EQ(d, nullptr) << n;
        // Skips ahead before Make, which would fail construction for a null entry.
        continue;
      }
      ASSERT_NE(d, nullptr) << n;
      ++built;
      // Entry 437 reports opcode 62, so a descriptor's opcode cannot be used to find its table
      // index.
      EXPECT_EQ(d->opcode, n == 437 ? 62 : int32_t(n));
      // Checked both ways: a listed opcode must have byte 0 clear, and an unlisted one must have
      // some bit set in it.
      EXPECT_EQ(d->flags[0] == 0, noByte0.count(n) == 1) << "flag byte 0 of " << n;
      // The mask leaves out bit 0, which opcode 17 does set.
      EXPECT_EQ(d->flags[7] & 0xFE, 0) << "flags 7.1 to 7.7 stay clear: " << n;
      // Runs the set-up, which may alter the descriptor, so the descriptor checks for n come
      // before it.
      IrInst* i = Make(n);
      EXPECT_EQ(i->SourceCount(), i->sourceCount) << "set-up and reported source count of " << n;
    }
    EXPECT_EQ(built, 458u);

  }
};

TEST_F(TableTest, EveryEntryMatchesTheTablesAndARebuildUndoesTheSetUps) {
  // Taken before CheckEntries, which builds an instruction of each non-null opcode and so may
  // already change descriptors.
  const std::vector<Snapshot> first = Take();
  CheckEntries();

  // Set-ups that change their shared descriptor.
  ChipInfo* t = context->target;
  // These flags select the set-up forms that write to the shared descriptors. They are cleared
  // again before the rebuild.
  t->capabilityFlags |= kTargetFlagResourceAlu | kTargetFlagTwoSourceForm | kTargetFlagLoadForm42;
  IrInst* fetchAlu = Make(153);
  EXPECT_EQ(fetchAlu->sourceCount, 2u);
  EXPECT_EQ(fetchAlu->SourceCount(), 2u) << "the ALU form reads both sources";
  // Byte 0 of 153 starts as 0x25. The ALU form sets 0x80 and clears 0x01, and below it also sets
  // bit 0x2 in a descriptor word that was 0.
  EXPECT_TRUE(Desc(153)->Has(kFb0, 0x80));
  EXPECT_FALSE(Desc(153)->Has(kFb0, 0x01));
  EXPECT_EQ(Desc(153)->descriptorWord & 0x2, 0x2u);
  EXPECT_EQ(Make(81)->sourceCount, 2u);
  // Here the two-source form shows in the instruction; the descriptor's extra word keeps its table
  // value.
  EXPECT_EQ(Desc(81)->extraWord, 2);
  Make(176);
  EXPECT_EQ(Desc(176)->extraWord, 42);
  // 0x20 was the whole of byte 0 for 176 in the table.
  EXPECT_FALSE(Desc(176)->Has(kFb0, 0x20));
  Make(177);
  EXPECT_EQ(Desc(177)->extraWord & 0xFF, 1);
  t->capabilityFlags &= ~(kTargetFlagResourceAlu | kTargetFlagTwoSourceForm | kTargetFlagLoadForm42);
  // Clearing the target flags does not restore a descriptor. Flag 0.0 stays off for this new
  // instruction until BuildOpcodeTable runs.
  Make(153);
  EXPECT_FALSE(Desc(153)->Has(kFb0, 0x01)) << "later instructions see the changed descriptor";

  context->BuildOpcodeTable();
  const std::vector<Snapshot> again = Take();
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n) EXPECT_TRUE(Same(first[n], again[n])) << "entry " << n;
  // Works a second time because the target flags are off again; with them on, the set-ups would
  // change the descriptors once more.
  CheckEntries();
}

TEST_F(TableTest, LoadFormFollowsTheTarget) {
  struct Case {
    bool altForm, form42;
    int32_t extra;
  };
  // Lives on this test's stack, so the saved target must be put back before the function returns.
  struct AltTarget : ChipInfo {
    bool alt = false;
    bool HasAltLoadForm() const override { return alt; }
  } target;
  ChipInfo* saved = context->target;
  context->target = &target;
  // When both settings are on, form 42 wins the extra word over 43, yet flag 0x04 of byte 3 still
  // follows altForm.
  for (const Case& k : {Case{false, false, 41}, Case{false, true, 42}, Case{true, false, 43}, Case{true, true, 42}}) {
    // Without a rebuild per case, the extra word and flag written by one case would still be in
    // the descriptor for the next.
    context->BuildOpcodeTable();
    // Set after the rebuild, so the expected values have to come from the set-up inside Make and
    // not from building the table.
    target.alt = k.altForm;
    target.capabilityFlags = k.form42 ? kTargetFlagLoadForm42 : 0;
    IrInst* i = Make(176);
    EXPECT_EQ(Desc(176)->extraWord, k.extra) << k.altForm << k.form42;
    EXPECT_EQ(Desc(176)->Has(kFb3, 0x04), k.altForm);
    EXPECT_EQ(i->classData[5], kSelIdentity);
  }
  context->target = saved;
}

TEST_F(TableTest, LitTakesOneSourceWhereTheTargetSaysSo) {
  EXPECT_EQ(Make(49)->SourceCount(), 3u) << "hardware target";
  struct OneSource : ChipInfo {
    bool LitHasOneSource() const override { return true; }
  } il;
  ChipInfo* saved = context->target;
  context->target = &il;
  // The table is not rebuilt for this target: the same descriptor that gave 3 sources above now
  // gives 1, because the target is asked.
  IrInst* lit = Make(49);
  EXPECT_EQ(lit->sourceCount, 1u);
  EXPECT_EQ(lit->SourceCount(), 1u);
  context->target = saved;
}

TEST_F(TableTest, BooleanEncodings) {
  struct Case {
    uint32_t n;
    uint32_t whenTrue;
  };
  // Two encodings of true: 0x3F800000 is the float 1.0, and 0xFFFFFFFF is a mask with all bits
  // set. False is 0 in both.
  for (const Case& k : {Case{38, 0x3F800000u}, Case{41, 0x3F800000u}, Case{205, 0xFFFFFFFFu}, Case{92, 0xFFFFFFFFu},
                        Case{186, 0xFFFFFFFFu}}) {
    // 7 matches neither encoding, so a call that writes nothing would be noticed.
    uint32_t word = 7;
    Desc(k.n)->EncodeBool(&word, true);
    EXPECT_EQ(word, k.whenTrue) << k.n;
    Desc(k.n)->EncodeBool(&word, false);
    EXPECT_EQ(word, 0u) << k.n;
  }
  uint32_t untouched = 7;
  Desc(17)->EncodeBool(&untouched, true);
  EXPECT_EQ(untouched, 7u) << "no encoding: nothing written";
  EXPECT_TRUE(Desc(92)->IsSetRelop());
  EXPECT_TRUE(Desc(210)->IsMaskCompare());
  EXPECT_FALSE(Desc(211)->IsMaskCompare());
}

TEST_F(TableTest, FetchSetUpsAndTheirFlags) {
  IrInst* f = Make(116);
  EXPECT_TRUE(f->TestFlag(3)) << "flag 8";
  EXPECT_EQ(f->classData[0], 0xFFFFFFFFu);
  EXPECT_EQ(f->classData[2], 0xFFFFFFFFu);
  // The slot holds the record's address as an integer, hence the cast back through uintptr_t.
  auto* control = reinterpret_cast<const FetchControl*>(uintptr_t(f->classData[3]));
  ASSERT_NE(control, nullptr);
  // Ten values are given and C++ zeroes the other eight, so entries 10 to 17 must be 0 as well.
  const uint16_t want[18] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1};
  for (uint32_t k = 0; k < 18; ++k) EXPECT_EQ(control->entries[k], want[k]) << k;
  IrInst* three = Make(117);
  EXPECT_FALSE(three->TestFlag(3));
  EXPECT_EQ(three->sourceCount, 3u);
  EXPECT_EQ(Make(315)->SourceCount(), 4u);
  EXPECT_EQ(Make(433)->SourceCount(), 2u);
  EXPECT_TRUE(graph->flags[0] & 0x400000) << "resource-slot construction";

  IrInst* listed = Make(286);
  EXPECT_EQ(listed->OperandRegType(1), 34);
  ASSERT_NE(graph->listedInstrs, nullptr);
  // The list stores instruction addresses as integers, and the newest one is expected at the end.
  EXPECT_EQ(graph->listedInstrs->data[graph->listedInstrs->size - 1], reinterpret_cast<uintptr_t>(listed));
}

TEST_F(TableTest, MovesRecordOneFixedDefinitionOutsideType2) {
  for (uint32_t type : {0u, 2u, 4u}) {
    graph->shaderType = type;
    // The list pointer may still be null, which counts as size 0. It is read again after Make
    // because construction may create the list.
    uint32_t before = graph->fixedRegList ? graph->fixedRegList->size : 0;
    IrInst* mov = Make(47);
    uint32_t after = graph->fixedRegList ? graph->fixedRegList->size : 0;
    // Compares the growth and not the size, since the list carries over between rounds: type 0
    // adds one, type 2 none, type 4 one.
    EXPECT_EQ(after - before, type == 2 ? 0u : 1u) << "type " << type;
    // From here on the expected values are the same for each shader type; only the recording
    // differs.
    EXPECT_EQ(mov->defFlag, 0u);
    EXPECT_EQ(mov->DestMask(), 0x01010101u);
    EXPECT_EQ(mov->classData[4], 55u);
    EXPECT_EQ(mov->ChannelThirdByte(2), 6u);
  }
}

TEST_F(TableTest, SchedulingClassAndBaseRuleAnswers) {
  // The scheduling class is not the descriptor's classNumber: 153 has 15 there and answers 9 while
  // flag 0.0 is set.
  EXPECT_EQ(Desc(153)->InstrClass(Make(153), *context), 9) << "class 15 with flag 0.0";
  EXPECT_EQ(Desc(28)->InstrClass(Make(28), *context), 5);
  // Null is passed for the first two arguments, so the answer 3 cannot depend on them.
  EXPECT_EQ(Desc(17)->SimplifyHook(nullptr, nullptr, *context), 3);
  EXPECT_EQ(Desc(17)->UseLinkRule(nullptr, 1, Make(17), *context), 0u) << "the add rule, finding nothing";
  EXPECT_EQ(Desc(60)->UseLinkRule(nullptr, 1, Make(60), *context), 4u);
  EXPECT_EQ(Desc(441)->UseLinkRule(nullptr, 1, Make(441), *context), 0u);
  EXPECT_FALSE(Desc(17)->FoldIntoUser(Make(17), *context));
  EXPECT_TRUE(Desc(42)->IsAddressLoadClass());
  EXPECT_FALSE(Desc(161)->IsAddressLoadClass());
}

TEST_F(TableTest, NullEntriesAndOpcodesPastTheTableFailConstruction) {
  // Both ends of the first null range, both entries of the second, then the first number past the
  // table and one far beyond it.
  for (uint32_t n : {0u, 12u, 325u, 326u, kIrOpcodeCount, 0xFFFFu}) {
    EXPECT_TRUE(Exits([&] { Make(n); })) << n;
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck)) << n;
  }
}

}  // namespace

TEST_F(TableTest, FetchesReportTheirResourceUseAfterTheFetchIsEmitted) {
  // Writes to the same log as the target below, so the log shows the order of calls across the two
  // objects.
  struct Emitter : EmptyEmitter {
    std::vector<std::string>* log;
    void EmitSample(IrInst*, uint32_t, CompileContext&) override { log->push_back("fetch"); }
    void EmitVertexFetch(IrInst*, uint32_t, CompileContext&) override { log->push_back("101"); }
  } emitter;
  struct UsageTarget : ChipInfo {
    std::vector<std::string>* log;
    void CountFuncUsage(uint32_t, CompileContext&) override { log->push_back("use"); }
  } target;
  std::vector<std::string> log;
  emitter.log = target.log = &log;
  ChipInfo* saved = context->target;
  // Installed before Make, so construction and Accept both see this target.
  context->target = &target;
  struct Case {
    uint32_t n;
    std::vector<std::string> calls;
  };
  // 109 is fetched but its descriptor word asks no report; 153 fetches without a record.
  for (const Case& k : {Case{280, {"fetch", "use"}}, Case{102, {"fetch", "use"}}, Case{109, {"fetch"}},
                        Case{153, {"fetch"}}, Case{101, {"101"}}}) {
    log.clear();
    IrInst* i = Make(k.n);
    // The descriptor chooses the emitter call: 101 goes to EmitVertexFetch, while the other cases
    // go to EmitSample.
    Desc(k.n)->Accept(i, &emitter, 0, *context);
    // Comparing whole vectors checks order and count together: "use" before "fetch", or a second
    // "use", would fail.
    EXPECT_EQ(log, k.calls) << k.n;
  }
  // The target and the log it points to are locals, so the context must not keep this pointer
  // after the test.
  context->target = saved;
}
