// State blocks: commands recorded instead of applied, replayed by execute; single-value ops keep their
// last entry; deleting and re-beginning blocks; the buffer's growth.
#include <bit>

#include "d3d_fixture.h"
#include "dp2_private.h"

namespace d3dtest {
namespace {

constexpr ULONG kBegin = 0, kEnd = 1, kDelete = 2, kExecute = 3;

class Commands {
 public:
  void Header(BYTE op, WORD count) {
    Word(op | (ULONG{count} << 16));
  }
  void Word(ULONG v) { words_.push_back(v); }
  void Float(FLOAT f) { Word(std::bit_cast<ULONG>(f)); }
  void StateSet(ULONG operation, ULONG id) {
    Header(39, 1);
    Word(operation);
    Word(id);
    Word(0);
  }
  void RenderState(ULONG state, ULONG value) {
    Header(8, 1);
    Word(state);
    Word(value);
  }
  void Viewport(ULONG x, ULONG y, ULONG w, ULONG h) {
    Header(28, 1);
    Word(x), Word(y), Word(w), Word(h);
  }
  ULONG Bytes() const { return static_cast<ULONG>(words_.size() * 4); }
  std::vector<ULONG>& words() { return words_; }

 private:
  std::vector<ULONG> words_;
};

class D3dStateBlockTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    Setting(SET_VertexShaderVersion) = 30;  // so the context keeps vertex constant shadows
    script.caps.VertexShaderVersion = 0xFFFE0300;
    ASSERT_EQ(HalInit(), S_OK);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }
  HRESULT Run(Commands& c) {
    BYTE* begin = reinterpret_cast<BYTE*>(c.words().data());
    BYTE* current = begin;
    return dDp2Parse(ctx, &current, begin + c.Bytes(), nullptr);
  }
  HRESULT Op(ULONG operation, ULONG id) {
    Commands c;
    c.StateSet(operation, id);
    return Run(c);
  }
  StateBlock* Slot(ULONG id) {
    GrowArray& t = ctx->StateBlocks.Handles;
    return id < t.ulCapacity ? static_cast<StateBlock*>(t.pData) + id : nullptr;
  }
  size_t LiveBuffers() const { return EngTestLiveAllocations(kTag); }
  D3dContext* ctx = nullptr;
};

TEST_F(D3dStateBlockTest, RecordedCommandsApplyOnlyWhenExecuted) {
  const ULONG fogBefore = ulGetRenderState(ctx, 28);
  Commands c;
  c.StateSet(kBegin, 3);
  c.RenderState(28, !fogBefore);
  for (ULONG i = 1; i <= 3; ++i) c.Viewport(10 * i, 20 * i, 100 * i, 50 * i);
  c.Header(33, 3);  // three materials: the last counts
  for (ULONG m = 0; m < 3; ++m) {
    for (ULONG w = 0; w < 17; ++w) c.Word(m * 100 + w);
  }
  c.StateSet(kEnd, 3);
  const D3dViewport viewportBefore = ctx->ViewportAsSet;
  const ULONG materialBefore = ctx->aulMaterial[0];
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
  EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
  EXPECT_EQ(ulGetRenderState(ctx, 28), fogBefore) << "a recorded state was applied";
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, viewportBefore.ulWidth);
  EXPECT_EQ(ctx->aulMaterial[0], materialBefore);

  StateBlock* block = Slot(3);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ulId, 3u);
  EXPECT_EQ(block->ulCapacity, 4096u);
  ASSERT_EQ(block->ulUsed, (4u + 8) + 3 * (4u + 16) + (4u + 68));
  // The material went in as one entry: the last one.
  const BYTE* material = block->pbBuffer + block->ulUsed - 72;
  EXPECT_EQ(reinterpret_cast<const Dp2Command*>(material)->bCommand, 33);
  EXPECT_EQ(reinterpret_cast<const Dp2Command*>(material)->wCount, 1);
  EXPECT_EQ(ulDp2Word(material, 4), 200u);
  EXPECT_EQ(ulDp2Word(material, 4 + 16 * 4), 216u);

  ASSERT_EQ(Op(kExecute, 3), S_OK);
  EXPECT_EQ(ulGetRenderState(ctx, 28), ULONG{!fogBefore});
  EXPECT_EQ(ctx->ViewportAsSet.ulX, 30u);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 300u);
  EXPECT_EQ(ctx->ViewportAsSet.ulHeight, 150u);
  EXPECT_EQ(ctx->aulMaterial[0], 200u);
  EXPECT_EQ(ctx->aulMaterial[16], 216u);
}

TEST_F(D3dStateBlockTest, SelfSizedCommandsAreRecordedWholeAndGrowTheBuffer) {
  ASSERT_EQ(Op(kBegin, 1), S_OK);
  // 600 render states (4,804 bytes) pass the first 4,096.
  Commands c;
  c.Header(8, 600);
  for (ULONG i = 0; i < 600; ++i) c.Word(28), c.Word(i & 1);
  // Vertex float constants in two entries, {first, count, values}.
  c.Header(48, 2);
  c.Word(2), c.Word(1);
  for (FLOAT f : {1.0f, 2.0f, 3.0f, 4.0f}) c.Float(f);
  c.Word(7), c.Word(2);
  for (ULONG i = 0; i < 8; ++i) c.Float(10.0f + i);
  const ULONG recorded = c.Bytes();
  c.StateSet(kEnd, 1);
  ASSERT_EQ(Run(c), S_OK);
  StateBlock* block = Slot(1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ulUsed, recorded);
  EXPECT_EQ(block->ulCapacity, 8192u);
  EXPECT_EQ(std::memcmp(block->pbBuffer, c.words().data(), recorded), 0);

  ASSERT_EQ(Op(kExecute, 1), S_OK);
  EXPECT_EQ(ulGetRenderState(ctx, 28), 1u);
  ASSERT_NE(ctx->apVsConstShadow[0], nullptr);
  const auto* shadow = static_cast<const FLOAT*>(ctx->apVsConstShadow[0]);
  EXPECT_EQ(shadow[2 * 4 + 3], 4.0f);
  EXPECT_EQ(shadow[8 * 4 + 3], 17.0f);
}

TEST_F(D3dStateBlockTest, DeletingTheRecordingBlockEndsTheRecording) {
  ASSERT_EQ(Op(kBegin, 2), S_OK);
  EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable + DP2_OP_TABLE_OPS);
  ASSERT_EQ(Op(kDelete, 2), S_OK);
  EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
  EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
  Commands c;
  c.Viewport(1, 2, 33, 44);
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 33u) << "still recording after the delete";
  // The block is gone.
  EXPECT_EQ(Op(kExecute, 2), E_INVALIDARG);
  EXPECT_EQ(Op(kDelete, 2), E_INVALIDARG);
}

TEST_F(D3dStateBlockTest, UnknownIdsAndOperationsAreRefused) {
  ASSERT_EQ(Op(kBegin, 1), S_OK);
  ASSERT_EQ(Op(kEnd, 1), S_OK);
  struct Case {
    ULONG operation, id;
  };
  for (Case k : {Case{kExecute, 0}, Case{kDelete, 0}, Case{kExecute, 5000}, Case{kDelete, 0xFFFFFFFF}, Case{6, 1},
                 Case{0xFFFFFFFF, 1}}) {
    EXPECT_EQ(Op(k.operation, k.id), E_INVALIDARG) << k.operation << " " << k.id;
  }
  EXPECT_EQ(Op(kExecute, 1), S_OK);  // an empty block replays nothing
}

TEST_F(D3dStateBlockTest, BeginningAnIdAgainReplacesItsCommands) {
  ASSERT_EQ(Op(kBegin, 9), S_OK);  // makes the table, so only block buffers are counted
  ASSERT_EQ(Op(kDelete, 9), S_OK);
  const size_t before = LiveBuffers();
  Commands c;
  c.StateSet(kBegin, 4);
  c.Viewport(1, 1, 11, 11);
  c.StateSet(kBegin, 5);  // replaces the recording block
  c.Viewport(2, 2, 22, 22);
  c.StateSet(kBegin, 4);
  c.Viewport(3, 3, 33, 33);
  c.StateSet(kEnd, 0);
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(LiveBuffers(), before + 2) << "the first buffer of block 4 leaked";
  ASSERT_NE(Slot(4), nullptr);
  EXPECT_EQ(Slot(4)->ulUsed, 20u);
  ASSERT_EQ(Op(kExecute, 5), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 22u);
  ASSERT_EQ(Op(kExecute, 4), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 33u);
  ASSERT_EQ(Op(kDelete, 5), S_OK);
  EXPECT_EQ(LiveBuffers(), before + 1);
}

// A block run while another records is applied, not copied into the recording block.
TEST_F(D3dStateBlockTest, ExecuteWhileRecordingAppliesTheBlock) {
  Commands c;
  c.StateSet(kBegin, 1);
  c.Viewport(5, 5, 55, 55);
  c.StateSet(kEnd, 1);
  c.StateSet(kBegin, 2);
  c.Viewport(6, 6, 66, 66);
  c.StateSet(kExecute, 1);
  c.StateSet(kExecute, 2);  // the block being recorded replays itself without growing under the parse
  c.StateSet(kEnd, 2);
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 66u);
  ASSERT_NE(Slot(2), nullptr);
  EXPECT_EQ(Slot(2)->ulUsed, 20u);
  ASSERT_EQ(Op(kExecute, 1), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 55u);
}

TEST_F(D3dStateBlockTest, OutOfMemoryLeavesTheBlockAsItWas) {
  ASSERT_EQ(Op(kBegin, 1), S_OK);
  Commands small;
  small.Viewport(1, 1, 11, 11);
  ASSERT_EQ(Run(small), S_OK);
  // A command that needs a larger buffer, which cannot be had.
  Commands big;
  big.Header(8, 600);
  for (ULONG i = 0; i < 600; ++i) big.Word(28), big.Word(1);
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(Run(big), E_OUTOFMEMORY);
  EngTestClearAllocationFailure();
  EXPECT_EQ(Slot(1)->ulUsed, 20u);
  EXPECT_EQ(Slot(1)->ulCapacity, 4096u);
  // Beginning a block far up the table while block 1 records, with no buffer to be had: nothing
  // records afterwards, and the viewport applies at once.
  EngTestFailAllocation(kTag, 1);  // the table grows, the block's buffer fails
  EXPECT_EQ(Op(kBegin, 1000), E_OUTOFMEMORY);
  EXPECT_GT(ctx->StateBlocks.Handles.ulCapacity, 1000u);
  EngTestClearAllocationFailure();
  EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
  EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
  Commands after;
  after.Viewport(2, 2, 22, 22);
  ASSERT_EQ(Run(after), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 22u);
  EXPECT_EQ(Op(kExecute, 1000), E_INVALIDARG);
  ASSERT_EQ(Op(kExecute, 1), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 11u);
}

}  // namespace
}  // namespace d3dtest
