// Export emission: position and parameter outputs with their selects and declarations, stream-out
// declarations merged into export words (with the base moved or the register rotated), typed
// atomics' masks, and the memory-export walk, which must end on a loop-carried address.
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "emit_words.h"
#include "opcode_info.h"
#include "program_info.h"
#include "test_support.h"

namespace {

// Each test builds one output, atomic or store instruction, passes it straight to the emitter in
// question and decodes the resulting CF word with the codec. Nothing is scheduled or allocated
// first, so the register numbers given to Reg appear unchanged in the words.
struct ExportTest : EmitFixture {
  uint32_t outOp = 0;
  void Start(uint32_t kind) {
    EmitFixture::Start(kind);
    // The opcode is made again on every Start, so a test must not keep instructions from before a
    // Reset.
    outOp = NewOp(0);
  }
  // An output instruction of register type `type` writing `mask` from register src.
  IrInst* Output(int32_t type, uint32_t mask, int32_t src, uint32_t selector) {
    IrInst* o = Inst(outOp, mask, {{Reg(src), selector}}, type);
    o->SetOperandNumberType(0, 0, type);
    return o;
  }
  // Needs at least one emitted word, as it indexes with count - 1.
  const uint32_t* LastCf() { return hw->cfWords.Item(hw->cfWords.count - 1); }
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

TEST_F(ExportTest, PositionWrittenXyExportsXyZeroOne) {
  Start(7);
  // The mask covers x and y only. The selector has 4 for both remaining components, yet w is
  // exported as 5: an unwritten z defaults to 0 and an unwritten w to 1, whatever the selector
  // says.
  hw->EmitRingWrite(Output(6, 0x3, 5, MakeSelector(0, 1, 4, 4)), 0, *context);
  const InstWordCodec& cd = Codec();
  ASSERT_EQ(hw->cfWords.count, 1u);
  const uint32_t* w = LastCf();
  EXPECT_EQ(cd.GetExportType(w), 1u) << DisasmCfWord(cd, w);
  EXPECT_EQ(cd.GetExportArrayBase(w), 60u);
  EXPECT_EQ(cd.GetExportRwGpr(w), 5u);
  EXPECT_EQ((std::vector<uint32_t>{cd.GetExportSelX(w), cd.GetExportSelY(w), cd.GetExportSelZ(w), cd.GetExportSelW(w)}),
            (std::vector<uint32_t>{0, 1, 4, 5}))
      << "x, y, then the constants 0 and 1";
  EXPECT_EQ(cd.GetExportBarrier(w), 1u);
}

TEST_F(ExportTest, TwoChannelKindsInOneParameterMakeOneWordAndTwoDeclarations) {
  Start(7);
  IrInst* o = Output(24, 0x3, 2, MakeSelector(0, 1, 4, 4));
  // Channel x is given kind 7 and channel y kind 8, both with index 1. The index is the v in the
  // messages below, so the declared registers are 2 * 1 = 2 and 2 * 1 + 1 = 3.
  o->SetChannelWordFull(0, 0, 7, 1);
  o->SetChannelWordFull(1, 0, 8, 1);
  hw->EmitRingWrite(o, 0, *context);
  const InstWordCodec& cd = Codec();
  ASSERT_EQ(hw->cfWords.count, 1u);
  EXPECT_EQ(cd.GetExportType(LastCf()), 2u);
  // Index of the latest parameter export, here the first CF word.
  EXPECT_EQ(hw->cfMarkC, 0);
  EXPECT_EQ(hw->paramExportCount, 1u);
  // The declarations are the target's output records, which the program information writes.
  ASSERT_EQ(Hw()->outputDeclCount, 2u);
  // Both declarations describe the same exported parameter; their component masks 0x1 and 0x2 tell
  // which part belongs to which kind.
  const uint32_t(*d)[kDeclWords] = Hw()->outputDecls;
  EXPECT_EQ(d[0][kDeclReg], 2u) << "kind 7 takes slot 2v";
  EXPECT_EQ(d[0][kDeclSecondIndex], 2u);
  EXPECT_EQ(d[0][kDeclComponentMask], 0x1u);
  EXPECT_EQ(d[0][kDeclSemanticIndex], 0u) << "the first parameter";
  EXPECT_EQ(d[1][kDeclReg], 3u) << "kind 8 takes slot 2v + 1";
  EXPECT_EQ(d[1][kDeclComponentMask], 0x2u);
  EXPECT_EQ(d[0][kDeclKind], uint32_t(ShaderGraph::ConstTableWord(7)));
  EXPECT_EQ(d[1][kDeclKind], uint32_t(ShaderGraph::ConstTableWord(8)));
  IrInst* none = Output(24, 0x0, 2, kSelIdentity);
  hw->EmitRingWrite(none, 0, *context);
  EXPECT_EQ(hw->cfWords.count, 1u) << "a parameter that writes nothing exports nothing";
}

TEST_F(ExportTest, StreamOutDeclarationsMerge) {
  struct Decl {
    uint32_t offset, buffer, mask;
  };
  struct Case {
    const char* what;
    std::vector<Decl> decls;
    std::vector<std::string> cf;  // kinds of the words in order
    uint32_t mask, base, size;     // of the export word
    uint32_t aluWords;
  };
  // The base is the offset minus the component's index: offset 4 in .y gives 4 - 1 = 3. The size
  // is the index of the highest component written, so .y and .z give mask 6 and size 2. At offset
  // 0 the base would be -1, so the register is rotated to put .y in .x, which gives mask 3, base 0
  // and size 1. Each rotation takes four ALU words, eight in all.
  for (const Case& k : {
           Case{"offsets 4 and 5 of .y, .z: one word from base 3", {{4, 0, 2}, {5, 0, 4}}, {"MEM"}, 6, 3, 2, 0},
           Case{"the same at base 0: rotated first and back after", {{0, 0, 2}, {1, 0, 4}}, {"ALU", "MEM", "ALU"}, 3, 0, 1, 8},
           Case{"offsets that are not neighbours stay apart", {{4, 0, 1}, {6, 0, 2}}, {"MEM", "MEM"}, 2, 5, 1, 0},
           Case{"another buffer stays apart", {{4, 0, 1}, {5, 1, 2}}, {"MEM", "MEM"}, 2, 4, 1, 0},
       }) {
    Start(11);
    UseState();
    std::vector<ScStreamOutDecl> decls;
    for (const Decl& d : k.decls) decls.push_back({2, {d.offset, d.buffer, d.mask}, 0});
    decls.push_back({3, {0, 0, 1}, 0});  // another register: not this output's
    state.streamOutEnabled = 1;
    state.soDecls = decls.data();
    state.soDeclCount = uint32_t(decls.size());
    // Asks for the declarations of output 2, whose value is in register 7, on stream 0.
    hw->EmitStreamOutDecls(2, 7, 0, hw->cfWords, hw->aluWords);
    const InstWordCodec& cd = Codec();
    std::vector<std::string> kinds;
    for (const std::string& line : Cf()) kinds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(kinds, k.cf) << k.what;
    const uint32_t* w = nullptr;
    // Searches backwards for the last export word. The rotated case ends with an ALU clause, so
    // the last CF word cannot simply be taken. Where two exports were made, the expected fields
    // are those of the second: offset 6 in .y gives base 5.
    for (uint32_t i = hw->cfWords.count; i-- > 0;)
      if (cd.GetCfKindBits(hw->cfWords.Item(i)) == 1) {
        w = hw->cfWords.Item(i);
        break;
      }
    ASSERT_NE(w, nullptr) << k.what;
    EXPECT_EQ(cd.GetExportCompMask(w), k.mask) << k.what;
    EXPECT_EQ(cd.GetExportArrayBase(w), k.base) << k.what;
    EXPECT_EQ(cd.GetExportArraySize(w), k.size) << k.what;
    EXPECT_EQ(cd.GetExportRwGpr(w), 7u) << k.what;
    EXPECT_EQ(hw->aluWords.count, k.aluWords) << k.what;
    if (k.aluWords) {
      const std::vector<std::string> alu = Alu();
      EXPECT_NE(alu[0].find("R7.x, R7.y"), std::string::npos) << alu[0] << ": y moves into x";
      // Words 0 to 3 rotate forwards and 4 to 7 rotate back, so word 5 is the second move of the
      // way back. Restoring the register keeps its components in place for whatever reads it
      // afterwards.
      EXPECT_NE(alu[5].find("R7.y, R7.x"), std::string::npos) << alu[5] << ": and back";
    }
    Reset();
  }
}

TEST_F(ExportTest, StreamOutBufferOutsideTheTableFails) {
  Start(11);
  UseState();
  const ScStreamOutDecl decl{2, {0, 9, 1}, 0};
  state.streamOutEnabled = 1;
  state.soDecls = &decl;
  state.soDeclCount = 1;
  // Buffer 9 has no table entry. The failure comes before any word is appended, so the CF list
  // stays empty.
  EXPECT_TRUE(Exits([&] { hw->EmitStreamOutDecls(2, 7, 0, hw->cfWords, hw->aluWords); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  EXPECT_EQ(hw->cfWords.count, 0u);
}

TEST_F(ExportTest, TypedAtomicMaskFollowsTheSelectedComponents) {
  Start(11);
  const uint32_t atomic = NewOp(0, 0, {{4, 0x80}});
  struct Case {
    uint32_t selector, mask;
  };
  // The mask is made of the components the selector really reads, plus w: x and w give 1 + 8 = 9,
  // x and y with w give 11, and x, y, z with w give 15. A select of 4 is a constant and adds
  // nothing.
  for (const Case& k : {Case{MakeSelector(0, 1, 4, 4), 11}, Case{MakeSelector(0, 4, 4, 4), 9},
                        Case{MakeSelector(0, 1, 2, 4), 15}}) {
    IrInst* i = Inst(atomic, 0x1, {{Reg(3), k.selector}, {Reg(4), kSelReplicateX}});
    i->classData[0] = 2;
    hw->EmitTypedAtomic(i, 0, *context);
    EXPECT_EQ(Codec().GetExportCompMask(LastCf()), k.mask) << DisasmCfWord(Codec(), LastCf());
    EXPECT_EQ(Codec().GetRatId(LastCf()), 2u);
  }
  // All three atomics address resource 2, so one bit is set however often it is used.
  EXPECT_EQ(hw->emitWords.resourceWriteMask, 1u << 2);
  IrInst* far = Inst(atomic, 0x1, {{Reg(3), kSelIdentity}, {Reg(4), kSelReplicateX}});
  far->classData[0] = 256;
  EXPECT_TRUE(Exits([&] { hw->EmitTypedAtomic(far, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcTranslate)) << "resource 256 and above are refused";
}

TEST_F(ExportTest, MemoryExportWalkReachesTheScratchArrayOrStopsOnACycle) {
  Start(7);
  const int32_t arrayBase[] = {12};
  hw->emitWords.arrayBase = arrayBase;
  hw->emitWords.arrayBaseCount = 1;
  // The scratch array total appears in the export word less one, as size 3.
  hw->indexedArrayTotal = 4;
  const uint32_t store = NewOp(0);
  const uint32_t literalOp = NewOp(0, 0, {{2, 0x08}});
  IrInst* scratch = Reg(1, 64);
  IrInst* index = Literal(literalOp, 3, 0, 0, 0);
  IrInst* e = Inst(store, 0xF, {{Reg(6), kSelIdentity}, {index, kSelReplicateX}, {scratch, kSelIdentity}});
  e->classData[exportw::kOutputIndex] = 1;
  hw->EmitMemExport(e, 0, *context);
  const InstWordCodec& cd = Codec();
  ASSERT_EQ(hw->cfWords.count, 1u);
  // The address is known at compile time, so everything is folded into the base: 12 + 1 + 3 = 16.
  // Type 0 goes with the missing index register.
  EXPECT_EQ(cd.GetExportArrayBase(LastCf()), 16u) << "array 12, output 1, literal index 3";
  EXPECT_EQ(cd.GetExportRwGpr(LastCf()), 6u);
  EXPECT_EQ(cd.GetExportArraySize(LastCf()), 3u);
  EXPECT_EQ(cd.GetExportType(LastCf()), 0u);

  // A loop-carried address: two phis feeding each other.
  IrInst* p1 = Inst(kIrOpPhi, 0xF, {{scratch, kSelIdentity}});
  IrInst* p2 = Inst(kIrOpPhi, 0xF, {{p1, kSelIdentity}});
  // Replaces the scratch register as the source of p1. It can only be done now, because p2 had to
  // be built from p1. Each phi then leads only to the other, and the walk never meets the array.
  p1->SetSourceDefRaw(1, p2);
  IrInst* looped = Inst(store, 0xF, {{Reg(6), kSelIdentity}, {index, kSelReplicateX}, {p1, kSelIdentity}});
  // The walk has to notice the cycle and fail rather than loop for ever, and it does so without
  // adding a word.
  EXPECT_TRUE(Exits([&] { hw->EmitMemExport(looped, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  EXPECT_EQ(hw->cfWords.count, 1u);
}

TEST_F(ExportTest, RingExportsByIndexKind) {
  struct Case {
    const char* what;
    bool registerIndex, acknowledged;
    uint32_t type, base, size;
    size_t words;
  };
  // A literal index is folded into the base, (3 + 2) * 4 = 20, and the export has size 1. A
  // register index is unknown until run time, so the base covers only the output, 3 * 4 = 12, and
  // the size spans the rest of the ring: 4 items of 5 registers, less output 3, less one, is 16.
  for (const Case& k : {
           Case{"literal index 2 of output 3", false, false, 0, 20, 1, 1},
           // Outputs 3 and 4 declared first: ring items of five registers.
           Case{"register index over the ring", true, false, 1, 12, 4 * 5 - 3 - 1, 1},
           Case{"acknowledged under option 178, then the wait", false, true, 2, 20, 1, 2},
       }) {
    Start(11);  // the mark bit exists from the second generation on
    g->shaderType = 0;
    UseState();
    state.exportMode = 1;  // a vertex shader writing the ring
    Hw()->ResetForCompile(*context);
    hw->emitWords.ringSize = 4;
    if (k.acknowledged) On(178);
    IrInst* index = k.registerIndex ? Reg(9) : Literal(NewOp(0, 0, {{2, 0x08}}), 2, 0, 0, 0);
    IrInst* e = Inst(NewOp(0), 0x7, {{Reg(6), kSelIdentity}, {index, kSelReplicateX}});
    e->classData[exportw::kOutputIndex] = 3;
    e->classData[exportw::kCount] = 1;
    // The flag in the instruction and option 178 go together here; the result is the mark bit on
    // the export and a wait word after it.
    if (k.acknowledged) e->classData[exportw::kFlags] = 0x2000;
    hw->EmitRingExport(e, 0, *context);
    const InstWordCodec& cd = Codec();
    ASSERT_EQ(hw->cfWords.count, k.words) << k.what;
    // The export is word 0 in every case, since the wait comes second.
    const uint32_t* w = hw->cfWords.Item(0);
    EXPECT_EQ(hw->cfMarkD, 0) << k.what;
    EXPECT_EQ(cd.GetExportType(w), k.type) << k.what;
    EXPECT_EQ(cd.GetExportArrayBase(w), k.base) << k.what << ": in bytes of the item";
    EXPECT_EQ(cd.GetExportArraySize(w), k.size) << k.what;
    EXPECT_EQ(cd.GetExportIndexGpr(w), k.registerIndex ? 9u : 0u) << k.what;
    EXPECT_EQ(cd.GetExportCompMask(w), 0x7u) << k.what;
    EXPECT_EQ(cd.GetExportElemSize(w), 3u) << k.what;
    if (k.words == 2) {
      EXPECT_EQ(cd.GetCfInst(hw->cfWords.Item(1)), cd.GetCfWaitOpcode()) << k.what;
    }
    EXPECT_EQ(cd.GetExportMark(w), k.acknowledged ? 1u : 0u) << k.what;
    ASSERT_EQ(Hw()->outputDeclCount, 2u) << k.what << ": outputs 3 and 4 declared";
    // The output number is repeated in all four bytes, so output 4 reads 0x04040404.
    EXPECT_EQ(Hw()->outputDecls[1][kDeclSemanticIndex], 0x04040404u) << k.what;
    EXPECT_EQ(Hw()->HighestExportRegister(), 5) << k.what;
    Reset();
  }
}

}  // namespace
