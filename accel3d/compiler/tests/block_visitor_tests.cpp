// Every block kind reaches the emitter through its one method, with the arguments of its kind.
#include <string>
#include <vector>

#include "asm_emitter.h"
#include "hw_assembler.h"
#include "ir_block.h"
#include "opcode_info.h"
#include "test_support.h"
#include "empty_emitter.h"

namespace {

// Logs each call as "event:block kind:ctx" (":bad" when the list or context is not the block's).
struct RecordingEmitter : EmptyEmitter {
  // Entries stay in call order, and a test that visits several blocks must clear the list itself
  // to see them apart.
  std::vector<std::string> calls;
  const CompileContext* expected = nullptr;
  void Destroy(uint32_t) override {}
  // Shared body of the methods made by REC. The list is compared by address with the block's own,
  // so another block's list is logged as ":bad" even when its contents are equal.
  void Region(const char* m, IrBlock* b, InstrList* l, CompileContext* c) {
    calls.push_back(std::string(m) + ":" + b->KindName() + (c == expected && l == &b->instrs ? ":ctx" : ":bad"));
  }
  // No block is passed here, so the log can hold just the flag and not a block kind.
  void EmitInstrList(InstrList*, bool flag) override { calls.push_back(std::string("list:") + (flag ? "yes" : "no")); }
  void EndIfS() override { calls.push_back("EndIfS"); }
#define REC(M) \
  void M(IrBlock* b, InstrList* l, CompileContext* c) override { Region(#M, b, l, c); }
  // REC turns the method name into the logged text, so BeginLoop on a loop header logs
  // "BeginLoop:LOOP_HEADER:ctx". A misrouted call therefore shows up under the name of the method
  // it reached.
  REC(BeginLoop)
  REC(BeginIf)
  REC(BeginIfS)
  REC(EndIf)
  REC(BeginSwitch)
  REC(EndSwitch)
  REC(EndLoop)
  REC(AfterLoop)
  REC(Break)
  REC(Continue)
  REC(Barrier)
  REC(Call)
  REC(SubroutineEntry)
  REC(SubroutineExit)
#undef REC
};

// Connects the recording emitter to a code generation context. A test creates blocks with New,
// calls Accept on them with codeGen, and compares the recorded calls.
struct VisitorTest : ContextFixture {
  RecordingEmitter emitter;
  CodeGenContext codeGen;
  void SetUp() override {
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
    // Must be the context the blocks are built with, or correct calls would be logged as ":bad".
    emitter.expected = context;
    codeGen.emitter = &emitter;
  }
  template <class T, class... A>
  T* New(A&&... a) {
    return IrBlock::New<T>(*context, std::forward<A>(a)...);
  }
};

TEST_F(VisitorTest, EachKindCallsItsEmitterMethod) {
  CompileContext& c = *context;
  // The headers and the jump table come first because the footers, break and continue blocks below
  // take them as constructor arguments.
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(c, false);
  IfHeaderBlock* ifh = New<IfHeaderBlock>();
  IfHeaderSBlock* ifs = New<IfHeaderSBlock>();
  JumpTableBlock* table = New<JumpTableBlock>(nullptr);
  // Each row pairs a block with the full list of calls expected from it, so an extra call fails as
  // well as a lacking one.
  struct {
    IrBlock* block;
    std::vector<std::string> calls;
  } cases[] = {
      {New<IrBlock>(), {"list:no"}},
      {New<EntryBlock>(), {"list:no"}},
      {New<ExitBlock>(), {"list:no"}},
      {New<AnyBlock>(), {"list:no"}},
      {New<MirrorBlock>(), {"list:no"}},
      {InlineFuncEndBlock::ConstructFor(1, c), {"list:no"}},
      {loop, {"BeginLoop:LOOP_HEADER:ctx"}},
      {LoopHeaderBlock::Make(c, true), {"BeginLoop:REP_HEADER:ctx"}},
      {ifh, {"BeginIf:IF_HEADER:ctx"}},
      {ifs, {"BeginIfS:IF_HEADER_S:ctx"}},
      {New<IfFooterBlock>(ifh), {"EndIf:IF_FOOTER:ctx"}},
      {New<IfFooterSBlock>(ifs), {"EndIfS", "list:no"}},
      {table, {"BeginSwitch:JUMP_TABLE:ctx"}},
      {JumpTableFooterBlock::ConstructFor(table, c), {"EndSwitch:JUMP_TABLE_FOOTER:ctx"}},
      {New<LoopFooterBlock>(loop), {"EndLoop:LOOP_FOOTER:ctx"}},
      {New<PostLoopFooterBlock>(loop), {"AfterLoop:POST_LOOP_FOOTER:ctx"}},
      {New<BreakBlock>(loop, 0u), {"Break:BREAK:ctx"}},
      {New<ContinueBlock>(loop, 0u), {"Continue:CONTINUE:ctx"}},
      {New<BarrierBlock>(nullptr), {"Barrier:BARRIER:ctx"}},
      {CallBlock::ConstructWithId(3, c), {"Call:CALL_BLOCK:ctx"}},
      {SubrEntryBlock::Construct(c, 3), {"SubroutineEntry:SUBR_ENTRY:ctx"}},
      {SubrExitBlock::Construct(c), {"SubroutineExit:SUBR_EXIT:ctx"}},
  };
  for (auto& k : cases) {
    // Drops the previous row's calls, since one emitter serves the whole table.
    emitter.calls.clear();
    k.block->Accept(codeGen);
    EXPECT_EQ(emitter.calls, k.calls) << k.block->KindName();
  }
}

TEST_F(VisitorTest, EmitFlagPassesAsYesToThePlainList) {
  IrBlock* plain = New<IrBlock>();
  // This footer makes two calls, EndIfS and then the plain list, and the flag has to reach the
  // second.
  IfFooterSBlock* footer = New<IfFooterSBlock>(New<IfHeaderSBlock>());
  plain->flags |= kBlockEmitFlag;
  footer->flags |= kBlockEmitFlag;
  plain->Accept(codeGen);
  footer->Accept(codeGen);
  // The log is not cleared between the two visits: the first entry belongs to the plain block, the
  // other two to the footer.
  EXPECT_EQ(emitter.calls, (std::vector<std::string>{"list:yes", "EndIfS", "list:yes"}));
}

}  // namespace
