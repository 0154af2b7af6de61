// The shared profiling-override walk over a recording family table: which steps run, for which
// slots, with which level limit, and what modes 8 and 9 add for the later steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "hwl/profiling.h"

namespace {

// The table's step functions take no pointer to the test, so the recorders reach the call list
// through this global. It is set only between SetUp and TearDown, and Note dereferences it
// unchecked.
std::vector<std::string>* gCalls = nullptr;
void Note(const std::string& s) { gCalls->push_back(s); }

ULONG ulImage(D3dContext*, ULONG reg) { return reg; }
void vStreams(D3dContext*) { Note("streams"); }
void vMode7(D3dContext*) { Note("mode7"); }
void vBlend(D3dContext*) { Note("blend"); }
void vExport(D3dContext*, ULONG flags) { Note("export " + std::to_string(flags)); }
void vNull(D3dContext*, ULONG slot) { Note("null " + std::to_string(slot)); }
// Only the bits from 20 up are noted, so texture flags of 0x200201 are recorded as 2.
void vSampler(D3dContext*, ULONG slot, ULONG t) { Note("sampler " + std::to_string(slot) + " " + std::to_string(t >> 20)); }
void vClamp(D3dContext*, ULONG slot, ULONG levels) { Note("clamp " + std::to_string(slot) + " " + std::to_string(levels)); }
void vProgram(D3dContext*, ULONG flags) { Note("program " + std::to_string(flags)); }

class HwlProfiling : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls = &calls;
    ctx = std::make_unique<D3dContext>();
    ctx->pCmdBuf = &cb;  // no step below writes a packet of its own
  }
  void TearDown() override { gCalls = nullptr; }
  // Clearing first means the returned copy holds the calls of this one walk, in order.
  std::vector<std::string> Run(ULONG flags, ULONG tFlags, const HwlProfilingTable* t = nullptr) {
    calls.clear();
    vHwlApplyProfilingOverrides(t ? t : &table, ctx.get(), flags, tFlags);
    return calls;
  }
  // Adding 0x1000 keeps the value nonzero for slot 0 too, so that slot also counts as textured.
  void Bind(ULONG slot) { ctx->aulSampler[slot][SS_TEXTURE] = 0x1000 + slot; }
  HwlProfilingTable table = {13, ulImage, vStreams, vMode7, vBlend, vExport, vNull, vSampler, vClamp, vProgram};
  std::vector<std::string> calls;
  std::unique_ptr<D3dContext> ctx;
  CmdBuf cb{};
};

using Calls = std::vector<std::string>;

// Mode 8 turns the flags into 8 | 0xF0030 = 0xF0038, and mode 9 into 9 | 0x30 = 0x39. The program
// step is missing for 0x39 but runs for 0x10039, so it depends on the bits from 16 up. Mode 0xA
// starts no step.
TEST_F(HwlProfiling, ModesEightAndNineAddTheBitsTheLaterStepsRead) {
  EXPECT_EQ(Run(7, 0), (Calls{"mode7"}));
  EXPECT_EQ(Run(8, 0), (Calls{"blend", "export " + std::to_string(0xF0038), "program " + std::to_string(0xF0038)}));
  EXPECT_EQ(Run(9, 0), (Calls{"blend", "export " + std::to_string(0x39)}));
  EXPECT_EQ(Run(0x10009, 0), (Calls{"blend", "export " + std::to_string(0x10039), "program " + std::to_string(0x10039)}));
  EXPECT_EQ(Run(0xA, 0), Calls{});
}

// A low byte of n nulls the textured slots from n - 1 up: 7 leaves slot 0 alone, 0x10 reaches only
// slot 15, and 0x11 is past the last. The clamp is the field at bit 8 less one, held to the
// table's limit: 0x300 gives 2, while 0xF00 gives 14, cut to 13 when that is the limit. All nulls
// come before the sampler and clamp pairs.
TEST_F(HwlProfiling, TextureStepsVisitOnlyTexturedSlotsWithTheLevelLimit) {
  Bind(0), Bind(6), Bind(15);
  const struct {
    ULONG tFlags, maxLevel;
    Calls calls;
  } cases[] = {
      {0x0007, 13, {"null 6", "null 15"}},
      {0x0010, 13, {"null 15"}},
      {0x0011, 13, {}},
      {0x0300, 13, {"clamp 0 2", "clamp 6 2", "clamp 15 2"}},
      {0x0100, 13, {"clamp 0 0", "clamp 6 0", "clamp 15 0"}},
      {0x0F00, 13, {"clamp 0 13", "clamp 6 13", "clamp 15 13"}},
      {0x0F00, 14, {"clamp 0 14", "clamp 6 14", "clamp 15 14"}},
      {0xFF00, 14, {"clamp 0 14", "clamp 6 14", "clamp 15 14"}},
      {0x100000, 13, {"sampler 0 1", "sampler 6 1", "sampler 15 1"}},
      {0x200201, 13, {"null 0", "null 6", "null 15", "sampler 0 2", "clamp 0 1", "sampler 6 2", "clamp 6 1",
                      "sampler 15 2", "clamp 15 1"}},
  };
  for (const auto& c : cases) {
    // Working on a copy keeps one row's limit out of the next. Mode 0xA makes no calls itself, so
    // only texture steps show up.
    HwlProfilingTable t = table;
    t.ulMaxLevel = c.maxLevel;
    EXPECT_EQ(Run(0xA, c.tFlags, &t), c.calls) << std::hex << c.tFlags << " limit " << std::dec << c.maxLevel;
  }
}

TEST_F(HwlProfiling, AFamilyWithoutAStepSkipsIt) {
  Bind(3);
  // The state image function stays, because without it the walk would stop early and never reach
  // the empty entries.
  const HwlProfilingTable bare = {13, ulImage, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(Run(0xF0037, 0x300301, &bare), Calls{});
  const HwlProfilingTable noImage = {13, nullptr, vStreams, vMode7, vBlend, vExport, vNull, vSampler, vClamp, vProgram};
  EXPECT_EQ(Run(7, 1, &noImage), Calls{}) << "without the state images nothing is written";
  // The same arguments with the full table would reach mode7, so the empty list comes from the
  // missing command buffer alone.
  ctx->pCmdBuf = nullptr;
  EXPECT_EQ(Run(7, 1), Calls{});
}

}  // namespace
