// Fetch emission: clause kinds by generation, memory reads with a folded literal index, buffer
// loads and fetches with their formats and mega-fetch counts, constant buffers read through an
// address register, the repeated data-share write, and the fixed fourth word of every fetch word.
#include <functional>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "emit_words.h"
#include "il_fetch.h"
#include "opcode_info.h"
#include "test_support.h"

namespace {

// Emits single fetch instructions through the hardware assembler and decodes the resulting words
// field by field. A test calls Start with a target kind, builds precoloured instructions with
// Fetch, Reg and Literal, and passes them to one of the assembler's Emit methods. CloseGroup then
// ends the group, after which LastFetch gives the newest fetch word and the codec reads its
// fields. Tests that cover several targets call Reset between two Starts, so that one assembler is
// destroyed before the next is built. Refused input is checked by wrapping the call in Exits and
// reading the context's result code.
struct FetchEmitTest : EmitFixture {
  // Needs at least one emitted word: with a count of zero, count - 1 is not a valid index.
  const uint32_t* LastFetch() { return hw->fetchWords.Item(hw->fetchWords.count - 1); }
  // An instruction of opcode op writing `mask` of register dest from the given sources.
  IrInst* Fetch(uint32_t op, int32_t dest, uint32_t mask, std::vector<SchedSource> sources) {
    // Operand 0 is the destination. Setting its number and the precoloured flag fixes the
    // register, so a test can predict the destination field of the word.
    IrInst* i = Inst(op, mask, sources);
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    return i;
  }
  // Returns its argument, so an instruction can be marked inside a source list.
  static IrInst* Linked(IrInst* i) {
    i->SetFlag(kInstLinked);
    return i;
  }
  // Clearing hw matters as much as the destroy: TearDown destroys codeGen again whenever hw is not
  // null.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

TEST_F(FetchEmitTest, ClauseKindsByDescriptorAndGeneration) {
  struct Case {
    const char* what;
    uint32_t kind;
    // Index into the descriptor's flag bytes, which begin at byte 16. The case named after byte 20
    // bit 7 therefore has byte 4 and mask 0x80.
    uint32_t byte;
    uint8_t mask;
    int32_t expected;
  };
  // The same vertex-fetch bit gives a vertex clause on kinds 5, 7 and 9 but a texture clause on 8,
  // 10, 11 and 13, so the descriptor alone does not settle the clause.
  for (const Case& k : {
           Case{"vertex fetch, kind 5", 5, 0, 0x08, kPendingVtx},
           Case{"vertex fetch, kind 7", 7, 0, 0x08, kPendingVtx},
           Case{"vertex fetch, kind 9", 9, 0, 0x08, kPendingVtx},
           Case{"vertex fetch, kind 8", 8, 0, 0x08, kPendingTex},
           Case{"vertex fetch, kind 10", 10, 0, 0x08, kPendingTex},
           Case{"vertex fetch, second generation", 11, 0, 0x08, kPendingTex},
           Case{"vertex fetch, third generation", 13, 0, 0x08, kPendingTex},
           Case{"texture", 7, 0, 0x01, kPendingTex},
           Case{"buffer through byte 20 bit 7", 7, 4, 0x80, kPendingTex},
           Case{"predicate-setting ALU work", 7, 0, 0x80, kPendingAlu},
           Case{"global data share", 11, 6, 0x04, kPendingGds},
           Case{"plain ALU", 7, 1, 0x01, kPendingNone},
       }) {
    Start(k.kind);
    IrInst* i = Inst(NewOp(0, 0, {{k.byte, k.mask}}), 0xF);
    // The first argument is the kind of the open clause. It is ALU in each row, yet plain ALU work
    // still answers kPendingNone, so the open clause is not simply echoed back.
    EXPECT_EQ(hw->ClauseKindOf(kPendingAlu, i), k.expected) << k.what;
    Reset();
  }
  Start(7);
  IrInst* handled = Inst(NewOp(0), 0xF);
  // Flag 16 marks work the target handles itself. It needs no clause, so the kind passed in comes
  // back unchanged.
  handled->SetFlag(16);
  EXPECT_EQ(hw->ClauseKindOf(kPendingVtx, handled), kPendingVtx) << "target-handled work keeps the clause";
  IrInst* vertex = Inst(NewOp(0, 0, {{0, 0x08}}), 0xF);
  hw->ClauseKindOf(0, vertex);
  // The same fetch is asked about twice, and the false argument here keeps the second query out of
  // the counter: stats[10] ends at 1, not 2.
  hw->ClauseKindOf(0, vertex, false);
  EXPECT_EQ(hw->stats[10], 1u) << "vertex fetches are counted once, when emitted";
}

TEST_F(FetchEmitTest, SelectsAndComponentCounts) {
  // Selects 0 to 3 name components, 4 and 5 constants, and 7 a masked slot. The count is the
  // highest component plus one: 0, 1, 7, 7 gives 2, while 7, 7, 2, 7 gives 3 although a single
  // component is fetched.
  EXPECT_EQ(HwAssembler::FetchComponentCount(0, 1, 7, 7), 2u);
  EXPECT_EQ(HwAssembler::FetchComponentCount(7, 7, 2, 7), 3u) << "the highest fetched component decides";
  EXPECT_EQ(HwAssembler::FetchComponentCount(4, 5, 7, 7), 0u) << "constants fetch nothing";
  Start(7);
  IrInst* src = Reg(2);
  // Mask 0x5 writes x and z, so y must decode as 7. In the source selector only the first slot
  // names a component, 1; the slots holding 4 count as unused.
  IrInst* i = Fetch(NewOp(0, 0, {{0, 0x01}}), 5, 0x5, {{src, MakeSelector(1, 4, 4, 4)}});
  EXPECT_EQ(hw->FetchDestSelect(i, 0, 0), 0);
  EXPECT_EQ(hw->FetchDestSelect(i, 0, 1), 7) << "an unwritten component is masked";
  EXPECT_EQ(hw->FetchDestSelect(i, 0, 2), 2);
  EXPECT_EQ(hw->FetchSourceSelect(i, 1, 3), 1) << "unused selects take the first used one";
}

TEST_F(FetchEmitTest, MemoryReadFoldsALiteralIndexIntoTheBase) {
  Start(7);
  const int32_t arrayBase[] = {16};
  hw->emitWords.arrayBase = arrayBase;
  hw->emitWords.arrayBaseCount = 1;
  // The size field holds the total less one, which is why 8 is read back as 7 below.
  hw->indexedArrayTotal = 8;
  const uint32_t read = NewOp(0, 0, {{0, 0x01}});
  IrInst* scratch = Reg(1, 64);
  // The first literal component is 5, and the replicate-x selector used with it makes that
  // component the index.
  IrInst* literal = Literal(NewOp(0, 0, {{2, 0x08}}), 5, 0, 0, 0);
  hw->EmitMemRead(Fetch(read, 3, 0xF, {{scratch, kSelIdentity}, {literal, kSelReplicateX}}), 0, *context);
  hw->CloseGroup();
  const InstWordCodec& cd = Codec();
  EXPECT_EQ(cd.GetMemRdArrayBase(LastFetch()), 21u) << "array base 16 plus the literal 5";
  // With the index folded into the base, no index register is left to read, so the indexed bit and
  // the register field are both zero.
  EXPECT_EQ(cd.GetMemRdIndexed(LastFetch()), 0u);
  EXPECT_EQ(cd.GetMemRdSrcGpr(LastFetch()), 0u);
  EXPECT_EQ(cd.GetMemRdArraySize(LastFetch()), 7u);
  EXPECT_EQ(cd.GetMemRdDataFormat(LastFetch()), 35u);
  // The same read with register 6 as index: the base stays at 16 with nothing added, and the word
  // becomes an indexed one.
  hw->EmitMemRead(Fetch(read, 3, 0xF, {{scratch, kSelIdentity}, {Reg(6), kSelReplicateX}}), 0, *context);
  hw->CloseGroup();
  EXPECT_EQ(cd.GetMemRdArrayBase(LastFetch()), 16u);
  EXPECT_EQ(cd.GetMemRdIndexed(LastFetch()), 1u);
  EXPECT_EQ(cd.GetMemRdSrcGpr(LastFetch()), 6u) << "a register index is read from its register";
  EXPECT_EQ(hw->pendingKind, kPendingTex);
}

// The bases come from the graph's array sizes when the program begins, and stay the same when the
// graph is emitted again.
TEST_F(FetchEmitTest, ScratchReadsTakeTheirArrayBaseFromTheArraySizes) {
  Start(7);
  g->arraySizes = GrowArray::Create(context->ShaderArena(), 4);
  // Each base is the sum of the sizes before it: 0, 3 and 8 for sizes 3, 5 and 4, with a total of
  // 12. Scratch register n belongs to array n - 1, so adding the literal 1 gives 1, 4 and 9.
  for (uint32_t k : {3u, 5u, 4u}) g->arraySizes->Append(k);
  const uint32_t read = NewOp(0, 0, {{0, 0x01}});
  const uint32_t literalOp = NewOp(0, 0, {{2, 0x08}});
  const InstWordCodec& cd = Codec();
  // The second pass begins the same graph again. Had the first pass stored its running sums in the
  // graph's own array, this pass would add up sums instead of sizes.
  for (int pass = 0; pass < 2; ++pass) {
    hw->Begin(&codeGen, 0, context);
    hw->StartProgram();
    EXPECT_EQ(hw->indexedArrayTotal, 12);
    for (int32_t reg : {1, 2, 3}) {
      IrInst* scratch = Reg(reg, 64);
      hw->EmitMemRead(Fetch(read, 3, 0xF, {{scratch, kSelIdentity}, {Literal(literalOp, 1, 0, 0, 0), kSelReplicateX}}),
                      0, *context);
      hw->CloseGroup();
      EXPECT_EQ(cd.GetMemRdArrayBase(LastFetch()), uint32_t(reg == 1 ? 1 : reg == 2 ? 4 : 9))
          << "array " << reg - 1 << " plus the literal 1, pass " << pass;
      EXPECT_EQ(cd.GetMemRdArraySize(LastFetch()), 11u);
    }
  }
  EXPECT_EQ(uint32_t(g->arraySizes->data[2]), 4u) << "the graph keeps its sizes";

  // A total the 12-bit size field cannot hold stops the compile instead of being cut.
  *g->arraySizes->At(1) = 5000;
  // The sizes are now 3, 5000 and 4, a total of 5007. The field would have to hold 5006, and 12
  // bits end at 4095. Begin and StartProgram run again so that the assembler picks up the changed
  // size.
  hw->Begin(&codeGen, 0, context);
  hw->StartProgram();
  IrInst* scratch = Reg(1, 64);
  IrInst* big = Fetch(read, 3, 0xF, {{scratch, kSelIdentity}, {Literal(literalOp, 1, 0, 0, 0), kSelReplicateX}});
  // The total is refused when a read needs it; StartProgram above still returned normally with the
  // same sizes.
  EXPECT_TRUE(Exits([&] { hw->EmitMemRead(big, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(FetchEmitTest, BufferFormatsAndMegaFetchCounts) {
  struct Case {
    const char* what;
    uint32_t kind;
    bool vertexFetch;  // IR 285 from a formatted resource, else a buffer load
    uint32_t mask;
    // The mega-fetch count is the number of bytes less one: two 4-byte components give 7, three
    // give 11 and four give 15. On the third generation both the count and its enable bit are
    // zero, while the format stays the same.
    uint32_t format, megaCount, megaOn;
  };
  for (const Case& k : {
           Case{"load .xy", 7, false, 0x3, 30, 7, 1},
           Case{"load .xyzw", 7, false, 0xF, 35, 15, 1},
           Case{"load .xy, third generation", 13, false, 0x3, 30, 0, 0},
           Case{"fetch .xyz", 7, true, 0x7, 48, 11, 1},
           Case{"fetch .xyz, second generation", 11, true, 0x7, 48, 11, 1},
           Case{"fetch .xyz, third generation", 13, true, 0x7, 48, 0, 0},
       }) {
    Start(k.kind);
    const InstWordCodec& cd = Codec();
    // Indexed by resource number. Entry 2 is the one that is not zero, and the vertex fetch below
    // names resource 2.
    const uint32_t formats[] = {0, 0, 1};
    hw->emitWords.resourceFormat = formats;
    hw->emitWords.resourceFormatCount = 3;
    IrInst* i;
    if (k.vertexFetch) {
      // Opcode 285 is a real opcode, so its descriptor is shaped here to carry the vertex-fetch
      // bit before the instruction is made.
      Shape(285, kHwAlu, 0, {{0, 0x08}});
      i = Fetch(285, 4, k.mask, {});
      i->classData[fetchw::kResource] = 2;
      hw->EmitVertexFetch(i, 0, *context);
    } else {
      i = Fetch(NewOp(0, 0, {{4, 0x80}}), 4, k.mask, {{Reg(1), kSelIdentity}, {Reg(2), kSelReplicateX}});
      i->classData[fetchw::kAux] = 4;
      hw->EmitBufferLoad(i, 0, *context);
    }
    hw->CloseGroup();
    const uint32_t* w = LastFetch();
    EXPECT_EQ(cd.GetVtxDataFormat(w), k.format) << k.what;
    EXPECT_EQ(cd.GetVtxMegaFetchCount(w), k.megaCount) << k.what;
    EXPECT_EQ(cd.GetVtxMegaFetch(w), k.megaOn) << k.what;
    EXPECT_EQ(cd.GetVtxUseConstFields(w), 0u) << k.what << ": a format of its own";
    EXPECT_EQ(cd.GetVtxDstGpr(w), 4u) << k.what;
    Reset();
  }
}

// The fetch-run marks land in the words the emitter reads: a load that breaks a run of resource
// reads is emitted behind a wait and opens a clause; with no run before it (the iterative form, a
// first block) it does neither.
TEST_F(FetchEmitTest, ALoadThatBreaksAFetchRunWaitsFirst) {
  // Both passes emit the same load; the one difference is whether a resource read stands before it
  // in the block.
  for (bool afterRead : {true, false}) {
    Start(11);
    const InstWordCodec& cd = Codec();
    if (afterRead) g->entryBlock->AppendInstr(IrInst::Create(350, *context));  // a resource read, resource 0
    IrInst* load = Fetch(NewOp(0, 0, {{4, 0x80}}), 4, 0xF, {{Reg(1), kSelIdentity}, {Reg(2), kSelReplicateX}});
    load->classData[fetchw::kAux] = 4;
    load->SetFlag(kInstLinked);
    g->entryBlock->AppendInstr(load);
    // The pass walks the graph and sets the marks, so the load must already be in its block, and
    // the pass must run before the load is emitted.
    Hw()->LatePassB(g);
    hw->EmitBufferLoad(load, 0, *context);
    hw->CloseGroup();
    uint32_t waits = 0;
    // Counts the control-flow words whose instruction is the wait. The comparison yields 0 or 1
    // and is added up.
    for (uint32_t k = 0; k < hw->cfWords.count; ++k) waits += cd.GetCfInst(hw->cfWords.Item(k)) == cd.GetCfWaitOpcode();
    EXPECT_EQ(waits, afterRead ? 1u : 0u) << (afterRead ? "after a read" : "alone");
    EXPECT_EQ(load->TestFlag(10), afterRead) << "the clause start";
    Reset();
  }
}

TEST_F(FetchEmitTest, ConstantBufferFetchThroughTheAddressRegisterMarksEveryBuffer) {
  Start(11);  // the buffer index mode exists from the second generation on
  const InstWordCodec& cd = Codec();
  const uint32_t op = NewOp(0, 0, {{0, 0x08}});
  context->target->opcodeHwTable[274].hwOpcode = 0;
  IrInst* index = Reg(5);
  index->SetFlag(kInstLinked);  // the index's writer is found through the block's live writers
  // A first source of type 93 selects the buffer through the address register; the constant part
  // comes from the resource class word, here 2, which gives 128 + 2 = 130.
  IrInst* viaAr = Fetch(op, 3, 0xF, {{Reg(1, 93), kSelIdentity}, {index, kSelReplicateX}});
  viaAr->classData[fetchw::kResource] = 2;
  ASSERT_FALSE(Exits([&] { hw->EmitBufferAccess(viaAr, 0, *context); }));
  hw->CloseGroup();
  // Which buffer is read is not known until the shader runs, so all 32 bits are set.
  EXPECT_EQ(hw->usedConstBuffers, 0xFFFFFFFFu);
  EXPECT_EQ(cd.GetVtxBufferId(LastFetch()), 130u) << "buffer n is resource 128 + n";
  EXPECT_EQ(cd.GetVtxBufferIndexMode(LastFetch()), 2u);
  EXPECT_EQ(cd.GetVtxSrcGpr(LastFetch()), 5u);
  Reset();

  Start(7);
  context->target->opcodeHwTable[274].hwOpcode = 0;
  // Type 66 names the buffer by register number. Buffer 3 sets bit 3 alone, becomes resource 128 +
  // 3 = 131 and needs no index mode.
  IrInst* direct = Fetch(NewOp(0, 0, {{0, 0x08}}), 3, 0xF, {{Reg(3, 66), kSelIdentity}, {Linked(Reg(5)), kSelReplicateX}});
  hw->EmitBufferAccess(direct, 0, *context);
  hw->CloseGroup();
  EXPECT_EQ(hw->usedConstBuffers, 1u << 3) << "an indexed buffer marks only itself";
  EXPECT_EQ(Codec().GetVtxBufferId(LastFetch()), 131u);
  EXPECT_EQ(Codec().GetVtxBufferIndexMode(LastFetch()), 0u);
  Reset();

  Start(7);
  context->target->opcodeHwTable[274].hwOpcode = 0;
  // Buffers run from 0 to 15, so 16 is the first number that must be refused.
  IrInst* bad = Fetch(NewOp(0, 0, {{0, 0x08}}), 3, 0xF, {{Reg(16, 66), kSelIdentity}, {Linked(Reg(5)), kSelReplicateX}});
  EXPECT_TRUE(Exits([&] { hw->EmitBufferAccess(bad, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcLimitReached)) << "no buffer past the sixteen";
}

TEST_F(FetchEmitTest, RepeatedDataShareWriteRunsOneClausePairPerSlot) {
  Start(11);
  Shape(370, kHwAlu, 0, {{6, 0x04}});
  // Three slots at three control-flow words each, a pushing ALU clause, a data-share clause and a
  // pop, make the nine words checked below.
  hw->emitWords.indexedSlotCount = 3;
  IrInst* w = Fetch(370, 0, 0xF, {{Reg(2), kSelIdentity}});
  w->classData[fetchw::kSampler] = 1;  // repeated
  hw->EmitGlobalDataShare(w, 0, *context);
  hw->CloseGroup();
  // The emitter writes its own copies of the word. A fourth here would mean that the group had
  // kept one and CloseGroup had appended it again.
  EXPECT_EQ(hw->fetchWords.count, 3u) << "one fetch word per slot, none left for the group";
  std::vector<std::string> cf = Cf();
  ASSERT_EQ(cf.size(), 9u);
  for (uint32_t s = 0; s < 3; ++s) {
    EXPECT_EQ(cf[3 * s].rfind("ALU_PUSH_BEFORE", 0), 0u) << cf[3 * s];
    EXPECT_EQ(cf[3 * s + 1].rfind("GDS", 0), 0u) << cf[3 * s + 1];
    EXPECT_EQ(cf[3 * s + 2].rfind("POP", 0), 0u) << cf[3 * s + 2];
    // Each slot takes two ALU words, the compare at 2s and its literal at 2s + 1. Slot 2 thus has
    // its literal in word 5.
    EXPECT_EQ(hw->aluWords.Item(2 * s + 1)[0], s) << "the compare's literal is the slot";
  }
  EXPECT_EQ(hw->stackDepth, 0) << "every push is popped";
}

// A data-share write still pending when a repeated one starts keeps a clause of its own ahead of the
// slot loop, unpredicated; each slot's clause then names its own copy of the repeated word.
TEST_F(FetchEmitTest, APendingDataShareWordIsNotTakenIntoTheSlotLoop) {
  Start(11);
  Shape(370, kHwAlu, 0, {{6, 0x04}});
  hw->emitWords.indexedSlotCount = 2;
  IrInst* once = Fetch(370, 0, 0xF, {{Reg(2), kSelIdentity}});
  hw->EmitGlobalDataShare(once, 0, *context);
  hw->CloseGroup();
  IrInst* repeated = Fetch(370, 0, 0xF, {{Reg(3), kSelIdentity}});
  repeated->classData[fetchw::kSampler] = 1;
  hw->EmitGlobalDataShare(repeated, 0, *context);
  hw->CloseGroup();
  ASSERT_EQ(hw->fetchWords.count, 3u);
  const InstWordCodec& cd = hw->Codec();
  // The two writes read different registers, 2 and 3, so the source field tells which instruction
  // each word came from.
  EXPECT_EQ(cd.GetGdsSrcGpr(hw->fetchWords.Item(0)), 2u);
  EXPECT_EQ(cd.GetGdsSrcGpr(hw->fetchWords.Item(1)), 3u);
  EXPECT_EQ(cd.GetGdsSrcGpr(hw->fetchWords.Item(2)), 3u);
  const std::vector<std::string> cf = Cf();
  // One clause for the pending write, then three control-flow words for each of the two slots: 1 +
  // 2 * 3 = 7.
  ASSERT_EQ(cf.size(), 7u);
  EXPECT_EQ(cf[0].rfind("GDS", 0), 0u) << cf[0];
  // One word per clause (the disassembly shows no count), at consecutive fetch addresses.
  const auto addr = [](const std::string& l) {
    const size_t at = l.find("addr=");
    return at == std::string::npos ? 0 : std::atoi(l.c_str() + at + 5);  // address 0 is not shown
  };
  // The data-share clauses stand at 0 for the pending write and at 2 and 5 for the slots, each
  // behind its pushing ALU clause.
  for (uint32_t k : {0u, 2u, 5u}) {
    SCOPED_TRACE(cf[k]);
    EXPECT_EQ(cf[k].find("count="), std::string::npos);
    EXPECT_EQ(addr(cf[k]), addr(cf[0]) + int(k == 0 ? 0 : k == 2 ? 1 : 2));
  }
  EXPECT_EQ(cf[1].rfind("ALU_PUSH_BEFORE", 0), 0u) << cf[1];
  EXPECT_EQ(hw->stackDepth, 0);
}

// A sample's sampler and texel offsets come from the fetch-state record its set-up hangs on it; an
// instruction without one samples with sampler 0 and no offsets, whatever its class words hold.
TEST_F(FetchEmitTest, SamplerAndOffsetsComeFromTheFetchStateRecord) {
  Start(13);
  IrInst* coord = Reg(1);
  IrInst* bound = Fetch(102, 2, 0xF, {{coord, kSelIdentity}});
  ASSERT_TRUE(IlFetch::HasState(bound));
  // The record's address is kept as an integer in class word 3, so that word may be used as a
  // pointer only when HasState is true.
  auto* record = reinterpret_cast<FetchControl*>(uintptr_t(bound->classData[3]));
  ASSERT_NE(record, nullptr);
  bound->classData[fetchw::kResource] = 1;
  IlFetch::SetSampler(record, 3);
  // Entries 12, 13 and 14 hold the x, y and z offsets. Three different values make a swapped field
  // show up.
  record->entries[12] = 1, record->entries[13] = 2, record->entries[14] = 5;
  hw->EmitSample(bound, 0, *context);
  hw->CloseGroup();
  const InstWordCodec& cd = hw->Codec();
  EXPECT_EQ(cd.GetTexSamplerId(LastFetch()), 3u);
  EXPECT_EQ(cd.GetTexOffsetX(LastFetch()), 1u);
  EXPECT_EQ(cd.GetTexOffsetY(LastFetch()), 2u);
  EXPECT_EQ(cd.GetTexOffsetZ(LastFetch()), 5u);

  IrInst* unbound = Fetch(NewOp(kHwAlu, 0, {{0, 0x01}}), 2, 0xF, {{coord, kSelIdentity}});
  unbound->classData[2] = 2;
  // Neither word describes fetch state here. An emitter that skipped the HasState question would
  // take this number for a record address.
  unbound->classData[3] = 0x00050004u;
  hw->EmitSample(unbound, 0, *context);
  hw->CloseGroup();
  EXPECT_EQ(cd.GetTexSamplerId(LastFetch()), 0u);
  EXPECT_EQ(cd.GetTexOffsetX(LastFetch()), 0u);
  EXPECT_EQ(cd.GetTexOffsetY(LastFetch()), 0u);
}

// A sample that returns one value (a depth compare, on every generation's numbering) gives it to
// every component it writes; a plain sample writes its components as its selector word (folded in
// from its readers) says, .xxxx included.
TEST_F(FetchEmitTest, OneValueSamplesReplicateTheirResult) {
  // One selector per byte with x in the lowest: the bytes read 1, 0, 3, 2, which are the y, x, w,
  // z of the name.
  constexpr uint32_t kYxwz = 0x02030001u;
  struct Case {
    uint32_t op, mask, word;
    int32_t selects[4];
  };
  // Opcode 102 follows its selector word. The others give 0 in each written component even under
  // the swapped word, and the mask still applies: 0x5 leaves y and w at 7, and 0xE leaves x at 7.
  for (const Case& k : {Case{102, 0xF, kSelIdentity, {0, 1, 2, 3}}, Case{102, 0xF, kSelXXXX, {0, 0, 0, 0}},
                        Case{102, 0xF, kYxwz, {1, 0, 3, 2}}, Case{280, 0xF, kSelIdentity, {0, 0, 0, 0}},
                        Case{302, 0xF, kYxwz, {0, 0, 0, 0}}, Case{317, 0x5, kSelIdentity, {0, 7, 0, 7}},
                        Case{283, 0xE, kSelIdentity, {7, 0, 0, 0}}}) {
    SCOPED_TRACE(k.op);
    Start(13);
    IrInst* sample = Fetch(k.op, 2, k.mask, {{Reg(1), kSelIdentity}, {Reg(3), kSelIdentity}, {Reg(4), kSelIdentity}});
    sample->classData[fetchw::kResource] = 0;
    sample->selectorWord = k.word;
    // An exit could leave no word to read, so the test stops here with the result code and value
    // instead of going on to LastFetch.
    ASSERT_FALSE(Exits([&] {
      hw->EmitSample(sample, 0, *context);
      hw->CloseGroup();
    })) << context->resultCode << " " << context->resultValue;
    const InstWordCodec& cd = hw->Codec();
    const uint32_t got[4] = {cd.GetTexDstSelX(LastFetch()), cd.GetTexDstSelY(LastFetch()), cd.GetTexDstSelZ(LastFetch()),
                             cd.GetTexDstSelW(LastFetch())};
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(got[c], uint32_t(k.selects[c])) << "component " << c;
    Reset();
  }
}

// A group that holds a fetch and an ALU operation has no clause for the fetch word: refused.
TEST_F(FetchEmitTest, AFetchSharingAGroupWithAluLanesIsRefused) {
  Start(13);
  IrInst* coord = Reg(1);
  const uint32_t tex = NewOp(kHwAlu, 0, {{0, 0x01}});
  const uint32_t add = NewOp(kHwAlu | (1u << 4));
  hw->EmitSample(Fetch(tex, 2, 0xF, {{coord, kSelIdentity}}), 0, *context);
  IrInst* sum = Fetch(add, 3, 0x1, {{coord, kSelIdentity}, {coord, kSelIdentity}});
  // No CloseGroup separates the two operations, so both sit in one group. Adding the lane is
  // accepted; the refusal comes when the group closes.
  hw->EmitAluOp(sum);
  EXPECT_TRUE(Exits([&] { hw->CloseGroup(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(FetchEmitTest, EveryFetchWordEndsInItsFixedWord) {
  Start(11);
  std::vector<std::pair<const char*, std::function<void()>>> emitters;
  IrInst* coord = Reg(1);
  const uint32_t tex = NewOp(kHwAlu, 0, {{0, 0x01}});
  const uint32_t vtx = NewOp(kHwAlu, 0, {{0, 0x08}});
  const uint32_t ds = NewOp(kHwAlu, 0, {{4, 0x20}});
  // The lambdas capture by reference and build their instruction when called, so each fetch is
  // created just before it is emitted.
  emitters.push_back({"sample", [&] { hw->EmitSample(Fetch(tex, 2, 0xF, {{coord, kSelIdentity}}), 0, *context); }});
  emitters.push_back({"vertex fetch", [&] { hw->EmitVertexFetch(Fetch(vtx, 2, 0xF, {{coord, kSelReplicateX}}), 0, *context); }});
  emitters.push_back({"buffer load", [&] {
                        hw->EmitBufferLoad(Fetch(vtx, 2, 0xF, {{coord, kSelIdentity}, {coord, kSelIdentity}}), 0, *context);
                      }});
  emitters.push_back({"memory read", [&] {
                        hw->EmitMemRead(Fetch(vtx, 2, 0xF, {{Reg(1, 81), kSelIdentity}, {coord, kSelIdentity}}), 0, *context);
                      }});
  emitters.push_back({"data-share read", [&] {
                        hw->EmitDataShareRead(Fetch(ds, 2, 0x1, {{coord, kSelIdentity}, {coord, kSelIdentity}}), 0, *context);
                      }});
  emitters.push_back({"data-share write", [&] {
                        hw->EmitDataShareWrite(Fetch(ds, 2, 0x1, {{coord, kSelIdentity}}), 0, *context);
                      }});
  for (auto& [what, emit] : emitters) {
    emit();
    hw->CloseGroup();
    EXPECT_EQ(LastFetch()[3], 0x0DEADFECu) << what;
  }
  // One word per emitter. Without this check, an emitter that appended nothing would pass in the
  // loop, because LastFetch would return the word of the one before it.
  EXPECT_EQ(hw->fetchWords.count, emitters.size());
}

}  // namespace
