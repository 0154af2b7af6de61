// Every block kind reaches the emitter through its one method, with the arguments of its kind.
#include <string>
#include <vector>

#include "asm_emitter.h"
#include "ir_block.h"
#include "opcode_info.h"
#include "test_support.h"

namespace {

// Logs each call as "method:block kind:flag" (or ":ctx" when the compile context came along) and
// answers a distinct value per call so the visitor's pass-back is seen.
struct RecordingEmitter : AsmEmitter {
  std::vector<std::string> calls;
  const CompileContext* expected = nullptr;
  int32_t answer = 100;
  int32_t Region(const char* m, IrBlock* b, InstrList* l, CompileContext* c) {
    calls.push_back(std::string(m) + ":" + b->KindName() + (c == expected && l == &b->instrs ? ":ctx" : ":bad"));
    return ++answer;
  }
  int32_t EmitInstrList(InstrList*, bool flag) override {
    calls.push_back(std::string("list:") + (flag ? "yes" : "no"));
    return ++answer;
  }
  int32_t EmitIfFooterS() override {
    calls.push_back("ifFooterS");
    return ++answer;
  }
#define REC(M, tag) \
  int32_t M(IrBlock* b, InstrList* l, CompileContext* c) override { return Region(tag, b, l, c); }
  REC(EmitLoopHeader, "loopHeader")
  REC(EmitIfHeader, "ifHeader")
  REC(EmitIfHeaderS, "ifHeaderS")
  REC(EmitIfFooter, "ifFooter")
  REC(EmitJumpTable, "jumpTable")
  REC(EmitJumpTableFooter, "jumpTableFooter")
  REC(EmitLoopFooter, "loopFooter")
  REC(EmitPostLoopFooter, "postLoopFooter")
  REC(EmitBreak, "break")
  REC(EmitContinue, "continue")
  REC(EmitBarrier, "barrier")
  REC(EmitCall, "call")
  REC(EmitSubrEntry, "subrEntry")
  REC(EmitSubrExit, "subrExit")
#undef REC
};

struct VisitorTest : ContextFixture {
  RecordingEmitter emitter;
  CodeGenContext codeGen;
  void SetUp() override {
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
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
  LoopHeaderBlock* loop = LoopHeaderBlock::Make(c, false);
  IfHeaderBlock* ifh = New<IfHeaderBlock>();
  IfHeaderSBlock* ifs = New<IfHeaderSBlock>();
  JumpTableBlock* table = New<JumpTableBlock>(nullptr);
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
      {loop, {"loopHeader:LOOP_HEADER:ctx"}},
      {LoopHeaderBlock::Make(c, true), {"loopHeader:REP_HEADER:ctx"}},
      {ifh, {"ifHeader:IF_HEADER:ctx"}},
      {ifs, {"ifHeaderS:IF_HEADER_S:ctx"}},
      {New<IfFooterBlock>(ifh), {"ifFooter:IF_FOOTER:ctx"}},
      {New<IfFooterSBlock>(ifs), {"ifFooterS", "list:no"}},
      {table, {"jumpTable:JUMP_TABLE:ctx"}},
      {JumpTableFooterBlock::ConstructFor(table, c), {"jumpTableFooter:JUMP_TABLE_FOOTER:ctx"}},
      {New<LoopFooterBlock>(loop), {"loopFooter:LOOP_FOOTER:ctx"}},
      {New<PostLoopFooterBlock>(loop), {"postLoopFooter:POST_LOOP_FOOTER:ctx"}},
      {New<BreakBlock>(loop, 0u), {"break:BREAK:ctx"}},
      {New<ContinueBlock>(loop, 0u), {"continue:CONTINUE:ctx"}},
      {New<BarrierBlock>(nullptr), {"barrier:BARRIER:ctx"}},
      {CallBlock::ConstructWithId(3, c), {"call:CALL_BLOCK:ctx"}},
      {SubrEntryBlock::Construct(c, 3), {"subrEntry:SUBR_ENTRY:ctx"}},
      {SubrExitBlock::Construct(c), {"subrExit:SUBR_EXIT:ctx"}},
  };
  for (auto& k : cases) {
    emitter.calls.clear();
    int32_t before = emitter.answer;
    EXPECT_EQ(k.block->Accept(codeGen), before + int32_t(k.calls.size())) << k.block->KindName();
    EXPECT_EQ(emitter.calls, k.calls) << k.block->KindName();
  }
}

TEST_F(VisitorTest, EmitFlagPassesAsYesToThePlainList) {
  IrBlock* plain = New<IrBlock>();
  IfFooterSBlock* footer = New<IfFooterSBlock>(New<IfHeaderSBlock>());
  plain->flags |= kBlockEmitFlag;
  footer->flags |= kBlockEmitFlag;
  plain->Accept(codeGen);
  footer->Accept(codeGen);
  EXPECT_EQ(emitter.calls, (std::vector<std::string>{"list:yes", "ifFooterS", "list:yes"}));
}

}  // namespace
