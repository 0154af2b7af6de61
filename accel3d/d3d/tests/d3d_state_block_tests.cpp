// State blocks: commands recorded instead of applied, replayed by execute; single-value ops keep their
// last entry; deleting and re-beginning blocks; the buffer's growth.
#include <bit>

#include "d3d_fixture.h"
#include "dp2_private.h"

namespace d3dtest {
namespace {

// Operation values for the first word after an op 39 header. The second word is the block id. The
// third, the type, is passed as something other than 0 only with kPredefined.
constexpr ULONG kBegin = 0, kEnd = 1, kDelete = 2, kExecute = 3, kCapture = 4, kPredefined = 5;

// Builds a command stream as 32-bit words, each command being a header followed by its payload.
// Nothing here checks a payload against its header's count, so a caller has to append exactly the
// words the count promises, or the parser will read payload as headers.
class Commands {
 public:
  // The op sits in the low byte and the count in the upper half: op 8 with 600 entries becomes
  // 0x02580008. The count is widened before the shift because a WORD promotes to int, where a
  // count of 0x8000 or more would run into the sign bit.
  void Header(BYTE op, WORD count) {
    Word(op | (ULONG{count} << 16));
  }
  void Word(ULONG v) { words_.push_back(v); }
  // Keeps the bit pattern. Passing the float straight to Word would convert it by value, so 1.0f
  // would be stored as 1 instead of 0x3F800000.
  void Float(FLOAT f) { Word(std::bit_cast<ULONG>(f)); }
  // Takes 16 bytes, a header and three words, whatever the operation; the size checks below count
  // on that.
  void StateSet(ULONG operation, ULONG id, ULONG type = 0) {
    Header(39, 1);
    Word(operation);
    Word(id);
    Word(type);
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
  // Writable because dDp2Parse takes non-const byte pointers. Appending words may move the
  // storage, so take pointers only once the stream is complete, as Run does.
  std::vector<ULONG>& words() { return words_; }

 private:
  std::vector<ULONG> words_;
};

// Each test gets its own context. Recording state lives in that context and not in the stream, so
// a block begun in one Run goes on recording in the next until something ends it.
class D3dStateBlockTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    // The setting and the caps come before HalInit and Create. A test that changes caps later must
    // destroy the context and create a new one, as the predefined-block test does.
    Setting(SET_VertexShaderVersion) = 30;  // so the context keeps vertex constant shadows
    script.caps.VertexShaderVersion = 0xFFFE0300;
    ASSERT_EQ(HalInit(), S_OK);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no context yet.
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }
  // Parses the whole stream in one call and returns its result. Where the parser leaves the
  // current position is not looked at.
  HRESULT Run(Commands& c) {
    BYTE* begin = reinterpret_cast<BYTE*>(c.words().data());
    BYTE* current = begin;
    return dDp2Parse(ctx, &current, begin + c.Bytes(), nullptr);
  }
  // Sends one state-block operation in a stream of its own, so the result belongs to that
  // operation alone.
  HRESULT Op(ULONG operation, ULONG id, ULONG type = 0) {
    Commands c;
    c.StateSet(operation, id, type);
    return Run(c);
  }
  // The ops of a block's commands in order, walked by their recorded sizes.
  std::vector<BYTE> BlockOps(ULONG id) {
    std::vector<BYTE> ops;
    StateBlock* b = Slot(id);
    if (!b) return ops;
    // Steps from header to header: a render state (12 bytes) followed by a viewport (20) is read
    // at 0 and 12 and ends at 32. Only the header is checked against the used size, so the walk
    // relies on the block being well formed.
    for (ULONG at = 0; at + 4 <= b->ulUsed;) {
      const auto* cmd = reinterpret_cast<const Dp2Command*>(b->pbBuffer + at);
      ops.push_back(cmd->bCommand);
      ULONG bytes = 4;
      const BYTE* r = b->pbBuffer + at + 4;
      switch (cmd->bCommand) {
        case 8: case 25: case 32: case 95: bytes += cmd->wCount * 8; break;
        // These ops, like 33 below, have a fixed size whatever the count says, since a block keeps
        // one entry for them.
        case 28: case 79: bytes += 16; break;
        case 33: bytes += 68; break;
        // One word that names the matrix, then its 16 floats.
        case 36: bytes += cmd->wCount * 68; break;
        case 44: bytes += cmd->wCount * 20; break;
        case 47: case 56: bytes += cmd->wCount * 4; break;
        case 34:
          for (ULONG i = 0; i < cmd->wCount; ++i) {
            // A light entry is two words, and a second word of 2 means 26 words of light data
            // follow: 8 + 104 = 112 bytes.
            const ULONG n = ulDp2Word(r, 4) == 2 ? 112 : 8;
            bytes += n, r += n;
          }
          break;
        case 48: case 57: case 77: case 93: case 83: case 94:
          for (ULONG i = 0; i < cmd->wCount; ++i) {
            // Entries are {first, count, values}. Ops 83 and 94 hold 4 bytes per constant and the
            // others 16, so an op 48 entry with count 2 takes 8 + 32 = 40 bytes.
            const ULONG n = 8 + ulDp2Word(r, 4) * (cmd->bCommand == 83 || cmd->bCommand == 94 ? 4 : 16);
            bytes += n, r += n;
          }
          break;
        // With an unknown op the size is unknown too, so the next header cannot be found and the
        // walk stops with the ops read so far.
        default: ADD_FAILURE() << "op " << int(cmd->bCommand); return ops;
      }
      at += bytes;
    }
    return ops;
  }
  // Returns the table entry itself. Null means only that the id is past the table; an id that was
  // deleted or never begun still gives a non-null entry if the table reaches it.
  StateBlock* Slot(ULONG id) {
    GrowArray& t = ctx->StateBlocks.Handles;
    return id < t.ulCapacity ? static_cast<StateBlock*>(t.pData) + id : nullptr;
  }
  // Counts everything live under the tag, not just block buffers, so compare it with an earlier
  // reading.
  size_t LiveBuffers() const { return EngTestLiveAllocations(kTag); }
  D3dContext* ctx = nullptr;
};

TEST_F(D3dStateBlockTest, RecordedCommandsApplyOnlyWhenExecuted) {
  const ULONG fogBefore = ulGetRenderState(ctx, 28);
  Commands c;
  c.StateSet(kBegin, 3);
  // The opposite of the current value, so that applying it too early would show.
  c.RenderState(28, !fogBefore);
  for (ULONG i = 1; i <= 3; ++i) c.Viewport(10 * i, 20 * i, 100 * i, 50 * i);
  c.Header(33, 3);  // three materials: the last counts
  for (ULONG m = 0; m < 3; ++m) {
    // Material m holds m * 100 to m * 100 + 16, so the last one is recognisable as 200 to 216.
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
  // One render state, three viewports and one material: 12 + 60 + 72 = 144 bytes. Separate
  // viewport commands are not merged; only the entries within one command are cut to the last.
  ASSERT_EQ(block->ulUsed, (4u + 8) + 3 * (4u + 16) + (4u + 68));
  // The material went in as one entry: the last one.
  const BYTE* material = block->pbBuffer + block->ulUsed - 72;
  EXPECT_EQ(reinterpret_cast<const Dp2Command*>(material)->bCommand, 33);
  // The count was 3 in the stream. It has to be 1 in the block to match the single entry kept.
  EXPECT_EQ(reinterpret_cast<const Dp2Command*>(material)->wCount, 1);
  EXPECT_EQ(ulDp2Word(material, 4), 200u);
  EXPECT_EQ(ulDp2Word(material, 4 + 16 * 4), 216u);

  ASSERT_EQ(Op(kExecute, 3), S_OK);
  EXPECT_EQ(ulGetRenderState(ctx, 28), ULONG{!fogBefore});
  // The three viewports replay in order, so the third one stands.
  EXPECT_EQ(ctx->ViewportAsSet.ulX, 30u);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 300u);
  EXPECT_EQ(ctx->ViewportAsSet.ulHeight, 150u);
  EXPECT_EQ(ctx->aulMaterial[0], 200u);
  EXPECT_EQ(ctx->aulMaterial[16], 216u);
}

TEST_F(D3dStateBlockTest, SelfSizedCommandsAreRecordedWholeAndGrowTheBuffer) {
  // Begun in a separate stream so that the bytes of c up to the end command are exactly what the
  // block should hold.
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
  // 4,804 bytes of render states, then 4 + 24 + 40 for the constants: 4,872 in all, which needs
  // one doubling of the buffer.
  const ULONG recorded = c.Bytes();
  c.StateSet(kEnd, 1);
  ASSERT_EQ(Run(c), S_OK);
  StateBlock* block = Slot(1);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->ulUsed, recorded);
  EXPECT_EQ(block->ulCapacity, 8192u);
  EXPECT_EQ(std::memcmp(block->pbBuffer, c.words().data(), recorded), 0);

  ASSERT_EQ(Op(kExecute, 1), S_OK);
  // The last of the 600 values is 599 & 1.
  EXPECT_EQ(ulGetRenderState(ctx, 28), 1u);
  ASSERT_NE(ctx->apVsConstShadow[0], nullptr);
  const auto* shadow = static_cast<const FLOAT*>(ctx->apVsConstShadow[0]);
  EXPECT_EQ(shadow[2 * 4 + 3], 4.0f);
  // Register 8 is the second one of the entry that starts at 7, and its last component is the
  // eighth value, 10 + 7.
  EXPECT_EQ(shadow[8 * 4 + 3], 17.0f);
}

TEST_F(D3dStateBlockTest, DeletingTheRecordingBlockEndsTheRecording) {
  ASSERT_EQ(Op(kBegin, 2), S_OK);
  // The recording handlers follow the applying ones in the same array, so switching modes is a
  // matter of moving this pointer.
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
  // The first four cases fail on the id, the last two on the operation, since block 1 exists. Id 0
  // lies inside the table but was never begun.
  for (Case k : {Case{kExecute, 0}, Case{kDelete, 0}, Case{kExecute, 5000}, Case{kDelete, 0xFFFFFFFF}, Case{6, 1},
                 Case{0xFFFFFFFF, 1}}) {
    EXPECT_EQ(Op(k.operation, k.id), E_INVALIDARG) << k.operation << " " << k.id;
  }
  EXPECT_EQ(Op(kExecute, 1), S_OK);  // an empty block replays nothing
  // An id past what the table can hold is refused, and nothing is recorded.
  const ULONG capacity = ctx->StateBlocks.Handles.ulCapacity;
  for (ULONG id : {0x40000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Op(kBegin, id), E_OUTOFMEMORY) << id;
    EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
    EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
    EXPECT_EQ(ctx->StateBlocks.Handles.ulCapacity, capacity);
  }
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
  // The end names id 0 although block 4 is recording, and is still expected to succeed.
  c.StateSet(kEnd, 0);
  ASSERT_EQ(Run(c), S_OK);
  EXPECT_EQ(LiveBuffers(), before + 2) << "the first buffer of block 4 leaked";
  ASSERT_NE(Slot(4), nullptr);
  // One viewport command, 4 + 16 bytes; appending to the old commands would have given 40.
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
  // Only its own viewport: neither execute added anything to the block.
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
  // The number is how many allocations succeed before one fails, so 0 fails the very next.
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(Run(big), E_OUTOFMEMORY);
  EngTestClearAllocationFailure();
  EXPECT_EQ(Slot(1)->ulUsed, 20u);
  EXPECT_EQ(Slot(1)->ulCapacity, 4096u);
  // Beginning a block far up the table while block 1 records, with no buffer to be had: nothing
  // records afterwards, and the viewport applies at once.
  EngTestFailAllocation(kTag, 1);  // the table grows, the block's buffer fails
  EXPECT_EQ(Op(kBegin, 1000), E_OUTOFMEMORY);
  // The table keeps its growth even though the begin failed.
  EXPECT_GT(ctx->StateBlocks.Handles.ulCapacity, 1000u);
  EngTestClearAllocationFailure();
  EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
  EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
  Commands after;
  after.Viewport(2, 2, 22, 22);
  ASSERT_EQ(Run(after), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 22u);
  EXPECT_EQ(Op(kExecute, 1000), E_INVALIDARG);
  // Block 1 never got an end command, yet the viewport recorded before the failures still replays.
  ASSERT_EQ(Op(kExecute, 1), S_OK);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 11u);
}

TEST_F(D3dStateBlockTest, CapturedBlockReappliesTheStateAtCapture) {
  Commands record;
  record.StateSet(kBegin, 7);
  record.RenderState(28, 0);
  record.Viewport(1, 2, 3, 4);
  record.Header(25, 2);  // stage 1 colour operation, sampler 2's magnification filter
  // The low half of the word is the stage and the high half the state; the same op carries both
  // stage and sampler states. The values recorded here are fillers that the capture replaces.
  record.Word(1 | 1 << 16), record.Word(2);
  record.Word(2 | 16 << 16), record.Word(1);
  record.Header(48, 1);  // vertex float constant 5
  record.Word(5), record.Word(1);
  for (FLOAT f : {0.0f, 0.0f, 0.0f, 0.0f}) record.Float(f);
  record.Header(36, 1);  // the view matrix
  record.Word(2);
  for (ULONG i = 0; i < 16; ++i) record.Float(0.0f);
  record.StateSet(kEnd, 7);
  ASSERT_EQ(Run(record), S_OK);

  // The state to capture, then other state on top of it.
  auto apply = [&](ULONG fog, ULONG width, ULONG op, ULONG filter, FLOAT constant, FLOAT scale) {
    Commands c;
    c.RenderState(28, fog);
    c.Viewport(10, 20, width, 40);
    c.Header(25, 2);
    c.Word(1 | 1 << 16), c.Word(op);
    c.Word(2 | 16 << 16), c.Word(filter);
    c.Header(48, 1);
    c.Word(5), c.Word(1);
    for (ULONG i = 0; i < 4; ++i) c.Float(constant + i);
    c.Header(36, 1);
    c.Word(2);
    // Multiples of 5 are the diagonal of a 4x4 matrix, and element 12 is the x translation.
    for (ULONG i = 0; i < 16; ++i) c.Float(i % 5 == 0 ? scale : (i == 12 ? 7.0f : 0.0f));
    return Run(c);
  };
  ASSERT_EQ(apply(1, 300, 4, 2, 8.0f, 2.0f), S_OK);
  ASSERT_EQ(Op(kCapture, 7), S_OK);
  // Every scalar passed differs from the captured one, so a value the block failed to restore
  // would show below.
  ASSERT_EQ(apply(0, 500, 7, 1, -1.0f, 3.0f), S_OK);
  ASSERT_EQ(Op(kExecute, 7), S_OK);

  EXPECT_EQ(ulGetRenderState(ctx, 28), 1u);
  EXPECT_EQ(ctx->ViewportAsSet.ulX, 10u);
  EXPECT_EQ(ctx->ViewportAsSet.ulWidth, 300u);
  EXPECT_EQ(ctx->aulStage[1][TSS_COLOR_OP], 4u);
  EXPECT_EQ(ctx->aulSampler[2][SS_MAG_FILTER_SET], 2u);
  const auto* shadow = static_cast<const FLOAT*>(ctx->apVsConstShadow[0]);
  EXPECT_EQ(shadow[5 * 4 + 0], 8.0f);
  EXPECT_EQ(shadow[5 * 4 + 3], 11.0f);
  // Stored transposed: the translation (Direct3D element 12) is stored at element 3.
  EXPECT_EQ(ctx->Transform.View.e[0], 2.0f);
  EXPECT_EQ(ctx->Transform.View.e[3], 7.0f);
  // The headers stay as recorded.
  EXPECT_EQ(Slot(7)->ulUsed, record.Bytes() - 2 * 16);
}

TEST_F(D3dStateBlockTest, CaptureOfLightsTakesEnableStateAndData) {
  Commands c;
  // Light 3 is made before the recording begins, so that the capture finds it.
  c.Header(35, 1);
  c.Word(3);
  c.StateSet(kBegin, 1);
  c.Header(34, 2);
  c.Word(3), c.Word(0);  // enable
  c.Word(3), c.Word(2);  // data
  for (ULONG i = 0; i < 26; ++i) c.Word(0);
  c.Header(34, 1);
  c.Word(99), c.Word(1);  // a light that does not exist keeps its entry
  c.StateSet(kEnd, 1);
  ASSERT_EQ(Run(c), S_OK);
  // Light 3 is left disabled with its data set.
  Commands data;
  data.Header(34, 1);
  data.Word(3), data.Word(2);
  data.Word(1);  // point light
  for (ULONG i = 1; i < 26; ++i) data.Float(FLOAT(i));
  ASSERT_EQ(Run(data), S_OK);
  ASSERT_EQ(Op(kCapture, 1), S_OK);
  // Byte layout: header at 0, the enable entry at 4, the data entry at 12 with its 26 words from
  // 20 to 123, then the second header at 124 and light 99's entry at 128.
  const BYTE* b = Slot(1)->pbBuffer;
  EXPECT_EQ(ulDp2Word(b, 8), 1u) << "a disabled light captures as disable";
  EXPECT_EQ(ulDp2Word(b, 20), 1u);
  EXPECT_EQ(fDp2Float(b, 24), 1.0f);
  EXPECT_EQ(fDp2Float(b, 20 + 25 * 4), 25.0f);
  EXPECT_EQ(ulDp2Word(b, 4 + 8 + 112 + 4 + 4), 1u);
  EXPECT_EQ(Op(kCapture, 2), E_INVALIDARG);
}

TEST_F(D3dStateBlockTest, CapturedMultiplyBecomesASetOfTheMatrix) {
  Commands c;
  c.StateSet(kBegin, 1);
  // Multiplies matrix 3, the projection, by a scale of 2. Capture must store the current matrix
  // and also change the command, as replaying the recorded multiply over 4 would give 8.
  c.Header(65, 1);
  c.Word(3);
  for (ULONG i = 0; i < 16; ++i) c.Float(i % 5 == 0 ? 2.0f : 0.0f);
  c.StateSet(kEnd, 1);
  ASSERT_EQ(Run(c), S_OK);
  Commands set;
  set.Header(36, 1);
  set.Word(3);
  for (ULONG i = 0; i < 16; ++i) set.Float(i % 5 == 0 ? 4.0f : 0.0f);
  ASSERT_EQ(Run(set), S_OK);
  ASSERT_EQ(Op(kCapture, 1), S_OK);
  ASSERT_EQ(Run(set), S_OK);  // unchanged: replaying a multiply would give 16
  ASSERT_EQ(Op(kExecute, 1), S_OK);
  EXPECT_EQ(ctx->Transform.Projection.e[0], 4.0f);
}

TEST_F(D3dStateBlockTest, PredefinedBlocksHoldTheirCommandsWithCurrentValues) {
  struct Case {
    ULONG type;
    std::vector<BYTE> ops;
  };
  // A context of pixel 2.0 without extended caps: float pixel constants only.
  Destroy(ctx);
  device->D3d.Caps.PixelShaderVersion = 0xFFFF0200;
  device->Hwl.cjPixelShaderHw = 512;
  ctx = Create();
  ASSERT_NE(ctx, nullptr);
  // No integer pixel constants in this context, which is why ops 93 and 94 are absent from the
  // pixel list.
  ASSERT_EQ(ctx->Ps.aulRegisters[1], 0u);
  Commands light;
  light.Header(35, 1);
  // With a light present, the vertex block has something to write for op 34.
  light.Word(4);
  ASSERT_EQ(Run(light), S_OK);
  const std::vector<BYTE> pixel = {8, 25, 56, 57};
  const std::vector<BYTE> vertex = {8, 25, 34, 47, 48, 77, 95, 83};
  // The full block is the pixel list, then the vertex list, then state found in neither, so ops 8
  // and 25 appear twice.
  std::vector<BYTE> all = pixel;
  all.insert(all.end(), vertex.begin(), vertex.end());
  for (BYTE op : {28, 32, 36, 44, 33, 79}) all.push_back(op);
  for (const Case& k : {Case{2, pixel}, Case{3, vertex}, Case{1, all}}) {
    ASSERT_EQ(Op(kPredefined, 10 + k.type, k.type), S_OK) << k.type;
    EXPECT_EQ(BlockOps(10 + k.type), k.ops) << k.type;
    EXPECT_EQ(ctx->StateBlocks.pRecording, nullptr);
    EXPECT_EQ(ctx->StateBlocks.pOpTable, Dp2OpTable);
  }
  EXPECT_EQ(Op(kPredefined, 20, 4), E_INVALIDARG);
  // The values are the current ones: fog enable of the vertex block, and it replays.
  Commands on;
  on.RenderState(28, 1);
  ASSERT_EQ(Run(on), S_OK);
  // Builds block 13 again over the earlier one, this time with fog on.
  ASSERT_EQ(Op(kPredefined, 13, 3), S_OK);
  Commands off;
  off.RenderState(28, 0);
  ASSERT_EQ(Run(off), S_OK);
  ASSERT_EQ(Op(kExecute, 13), S_OK);
  EXPECT_EQ(ulGetRenderState(ctx, 28), 1u);
  ASSERT_EQ(Op(kExecute, 11), S_OK);

  // Pixel 3.0 has integer pixel constants: op 93 is written.
  Destroy(ctx);
  device->D3d.Caps.PixelShaderVersion = 0xFFFF0300;
  ctx = Create();
  ASSERT_NE(ctx, nullptr);
  // The new context starts with no blocks, so a low id can be used again.
  ASSERT_EQ(Op(kPredefined, 1, 2), S_OK);
  EXPECT_EQ(BlockOps(1), (std::vector<BYTE>{8, 25, 56, 57, 93, 94}));
}

TEST_F(D3dStateBlockTest, CaptureRefusesACommandPastTheBlock) {
  ASSERT_EQ(Op(kBegin, 1), S_OK);
  Commands c;
  c.RenderState(28, 1);
  ASSERT_EQ(Run(c), S_OK);
  ASSERT_EQ(Op(kEnd, 1), S_OK);
  // The command takes 12 bytes, so its header still fits within 10 but its payload does not.
  // Capture and execute must each check the whole command, not just the header.
  Slot(1)->ulUsed = 10;  // the render-state command now passes the end
  EXPECT_EQ(Op(kCapture, 1), E_INVALIDARG);
  EXPECT_EQ(Op(kExecute, 1), E_INVALIDARG);
}

}  // namespace
}  // namespace d3dtest
