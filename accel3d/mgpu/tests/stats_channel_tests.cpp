// The private command channel: command blocks in the tool's memory, the stereo commands, the
// statistics list and its reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "hwl/dispatch.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

constexpr ULONG kUserTag = MakePoolTag("TOOL");
ULONGLONG ullStillClock() { return 5000; }

// A layer whose part of section 256 is `g_layerBytes` bytes counting up from 1.
ULONG g_layerBytes = 0;
ULONG g_layerSizeAsks = 0;
ULONG APIENTRY LayerExtraSize(DeviceRecord*) {
  ++g_layerSizeAsks;
  return g_layerBytes;
}
// Starts at byte 12, past the section's three head words, and counts up from 1, so a shifted or
// missing byte shows in the comparison.
HRESULT APIENTRY LayerFill(DeviceRecord*, BYTE* section) {
  for (ULONG i = 0; i < g_layerBytes; ++i) section[12 + i] = static_cast<BYTE>(i + 1);
  return S_OK;
}

// Command blocks hold addresses as 32-bit words, so the pointer is narrowed; it survives only if
// its upper half is zero.
ULONG Addr(const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }

// A typical test builds a block with User or StatsBlock, passes it to the channel through Run,
// then reads the device record or, with Word, the reply bytes. The fixture owns the device, its
// settings and the memory gathered in `user`.
struct ChannelTest : ::testing::Test {
  DeviceRecord* device = nullptr;
  HwlSettings* settings = nullptr;
  std::vector<void*> user;

  void SetUp() override {
    device = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    settings = static_cast<HwlSettings*>(std::calloc(1, sizeof(HwlSettings)));
    device->pSettings = settings;
    device->ulCpuClockMhz = 2000;
    vStatsSetTimeSource(ullStillClock);
  }
  void TearDown() override {
    // The capture goes first, because stopping it works on the device record freed below. Tests
    // that never started one come through here too.
    lStatsStop(device);
    for (void* p : user) EngFreeUserMem(p);
    EngTestFailUserProbe(nullptr, 0);
    std::free(settings);
    std::free(device);
    vStatsSetTimeSource(nullptr);
  }
  // Memory of the tool's process.
  BYTE* User(size_t bytes, BYTE fill = 0) {
    // Each call makes an allocation of its own, whose size is the limit that blocks and replies
    // are checked against; TearDown frees it through `user`.
    auto* p = static_cast<BYTE*>(EngAllocUserMem(bytes, kUserTag));
    std::memset(p, fill, bytes);
    user.push_back(p);
    return p;
  }
  // A statistics block of commands (each a list of words), in a user surface of `surface` bytes.
  BYTE* StatsBlock(std::initializer_list<std::vector<ULONG>> commands, ULONG capacity, const void* out,
                   ULONG* bytes, size_t surface = 0) {
    // The head is six words, 24 bytes: two signature words, a zero, the command count, the reply
    // capacity and the reply address. A start of nine words and an end of one therefore give 16
    // words, 64 bytes.
    std::vector<ULONG> w = {0x5A594E43, 0x4F4D4D53, 0, static_cast<ULONG>(commands.size()), capacity, Addr(out)};
    std::memcpy(w.data(), "CNYZSMMO", 8);
    for (const auto& c : commands) w.insert(w.end(), c.begin(), c.end());
    // A nonzero `surface` overrides the natural size: a smaller one cuts the commands off while
    // the count still names them, a larger one leaves zeros behind them.
    const size_t size = surface ? surface : w.size() * 4;
    BYTE* b = User(size);
    std::memcpy(b, w.data(), std::min(size, w.size() * 4));
    *bytes = static_cast<ULONG>(size);
    return b;
  }
  LONG Run(const BYTE* block, ULONG bytes) { return lSurfCmdChannel(device, block, bytes); }
  // Copies the bytes instead of casting, since a reply can hold words at unaligned offsets, such
  // as 18 in section 256.
  static ULONG Word(const BYTE* p, size_t offset) {
    ULONG v;
    std::memcpy(&v, p + offset, 4);
    return v;
  }
};

TEST_F(ChannelTest, AStartCommandAndTheEndStartACaptureWithHistories) {
  ULONG bytes;
  const BYTE* b = StatsBlock({{1, 32, 1, 10, 110, 1, 0, 0, 1}, {4096}}, 0, nullptr, &bytes);
  EXPECT_EQ(Run(b, bytes), 0);
  ASSERT_TRUE(bStatsCaptureOn(device));
  EXPECT_EQ(device->Capture.ulStartFrame, 10u);
  EXPECT_EQ(device->Capture.ulEndFrame, 110u);
  // The window from 10 to 110 makes 100 history entries; index 15 below is the last of the sixteen
  // histories.
  EXPECT_EQ(device->Capture.ulHistoryEntries, 100u);
  EXPECT_NE(device->Capture.apulHistory[15], nullptr);

  // A stop command ends it.
  b = StatsBlock({{1, 32, 0, 0, 0, 0, 0, 0, 0}}, 0, nullptr, &bytes);
  // No end command follows here: the count of 1 in the head is enough to finish the list.
  EXPECT_EQ(Run(b, bytes), 0);
  EXPECT_FALSE(bStatsCaptureOn(device));
}

TEST_F(ChannelTest, ListsAreRefusedAtTheirFirstBadCommandAfterTheEarlierOnesRan) {
  // `started` is the capture state expected after the refusal. Commands run one by one with no
  // rollback, so a good start ahead of the bad command stays in force.
  struct Case {
    const char* what;
    std::vector<std::vector<ULONG>> commands;
    size_t surface;  // 0: exactly the block
    bool started;
  };
  const std::vector<Case> cases = {
      {"end not last", {{1, 32, 1, 10, 110, 1, 0, 0, 0}, {4096}, {0}}, 0, true},
      {"start of a wrong length word", {{1, 31, 1, 10, 110, 1, 0, 0, 0}}, 0, false},
      {"unknown id", {{1, 32, 1, 0, 5, 1, 0, 0, 0}, {7}}, 0, true},
      {"skipped data past the block", {{1, 32, 1, 0, 5, 1, 0, 0, 0}, {256, 0, 0x7FFFFFF0}}, 0, true},
      {"count past the commands", {{1, 32, 1, 0, 5, 1, 0, 0, 0}, {0}, {0}}, 24 + 36 + 4, true},
      {"a refused start", {{1, 32, 1, 5, 5, 1, 0, 0, 0}}, 0, false},
      {"reply bits refused", {{2048, 0, 512}}, 0, false},
      {"counter without records", {{128, 28, 1, 0, 0, 0, 0, 0}}, 0, false},
  };
  for (const Case& c : cases) {
    // The head is built by hand, with capacity and reply address left zero. In the row with its
    // own surface, 24 + 36 + 4 = 64 bytes hold the start and one further command while the count
    // says three.
    std::vector<ULONG> w(6);
    std::memcpy(w.data(), "CNYZSMMO", 8);
    w[3] = static_cast<ULONG>(c.commands.size());
    for (const auto& cmd : c.commands) w.insert(w.end(), cmd.begin(), cmd.end());
    const size_t size = c.surface ? c.surface : w.size() * 4;
    BYTE* b = User(size);
    std::memcpy(b, w.data(), std::min(size, w.size() * 4));
    EXPECT_NE(Run(b, static_cast<ULONG>(size)), 0) << c.what;
    EXPECT_EQ(bStatsCaptureOn(device), c.started) << c.what;
    // Without this, a capture left on by one row would fail a later row that expects none.
    lStatsStop(device);
  }
}

TEST_F(ChannelTest, ReplySizesFollowTheRequestedSections) {
  struct Case {
    ULONG bits;
    LONG status;
    ULONG size;
  };
  const Case cases[] = {
      {0x1000, S_OK, 28},
      {6, S_OK, 24 + 260 + 228 + 4},
      {1 | 8 | 16, S_OK, 24 + 36 + 228 + 432 + 4},
      {1024, S_OK, 28},  // no capture: no histories
      {512, E_INVALIDARG, 0},
      {2048, E_INVALIDARG, 0},
      {8192, E_INVALIDARG, 0},
  };
  // A size is 24 for the head, the requested sections, and 4 for the end. Bits 6 ask for the frame
  // block and the timings: 24 + 260 + 228 + 4 = 516.
  for (const Case& c : cases) {
    ULONG size = 0;
    EXPECT_EQ(lStatsReplySize(device, c.bits, &size), c.status) << c.bits;
    if (c.status == S_OK) {
      EXPECT_EQ(size, c.size) << c.bits;
    }
  }
}

TEST_F(ChannelTest, TheReplyCarriesTheFrameBlockTimingsAndHistories) {
  ASSERT_EQ(lStatsStart(4, device, 1, 1, 0, 0, 1), S_OK);
  for (int i = 0; i < 3; ++i) {
    lStatsFrameBegin(device);
    lStatsFrameEnd(device);
  }
  // Set after the frames, directly in the record. The total needs more than 32 bits, so the reply
  // must split it into a low word of 2 and a high word of 1.
  device->Capture.aTiming[8] = {5, 0, 0, 0, 0x100000002ull, 9, 0};
  // The frame in progress is not counted: frames 1 and 2 are.
  const ULONG samples = 2;
  // Two samples make a history 84 + 8 = 92 bytes, sixteen of them 1472, and the whole reply 1988.
  const ULONG want = 24 + 260 + 228 + 16 * (84 + 4 * samples) + 4;
  BYTE* out = User(want + 8, 0xCC);
  ULONG bytes;
  const BYTE* b = StatsBlock({{2048, 0, 2 | 4 | 1024}, {4096}}, want + 8, out, &bytes);
  ASSERT_EQ(Run(b, bytes), 0);
  EXPECT_EQ(std::memcmp(out, "CNYZSMMO", 8), 0);
  EXPECT_EQ(Word(out, 8), want);
  EXPECT_EQ(Word(out, 12), 1u + 1 + 16 + 1);
  const BYTE* frame = out + 24;
  EXPECT_EQ(Word(frame, 0), 2u);
  // A section's second word counts the bytes after its id word: 260 - 4 = 256.
  EXPECT_EQ(Word(frame, 4), 256u);
  EXPECT_EQ(Word(frame, 20), 2000u);
  EXPECT_EQ(Word(frame, 28), 2u);
  EXPECT_EQ(Word(frame, 8), 0xCCCCCCCCu);  // words not listed stay as they were
  float lowest;
  std::memcpy(&lowest, frame + 44, 4);
  EXPECT_EQ(lowest, 60.0f);
  const BYTE* timing = frame + 260;
  EXPECT_EQ(Word(timing, 0), 4u);
  // Entries lie 24 bytes apart, so entry 8 has its first word at 8 + 192 + 4 = 204 and its total
  // at 212 and 216, low word first.
  EXPECT_EQ(Word(timing, 8 + 8 * 24 + 4), 5u);
  EXPECT_EQ(Word(timing, 8 + 8 * 24 + 12), 2u);
  EXPECT_EQ(Word(timing, 8 + 8 * 24 + 16), 1u);
  EXPECT_EQ(Word(timing, 8 + 8 * 24 + 20), 9u);
  const BYTE* history = timing + 228;
  EXPECT_EQ(Word(history, 0), 1024u);
  EXPECT_STREQ(reinterpret_cast<const char*>(history + 12), "Frame Rate");
  EXPECT_EQ(Word(history, 80), 8u);
  EXPECT_EQ(Word(history, 84), 60u);
  const BYTE* last = history + 15 * (84 + 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(last + 12), "Stalls on VB");
  EXPECT_EQ(Word(last + 92, 0), 4096u);
  EXPECT_EQ(Word(out, want), 0xCCCCCCCCu);  // nothing past the reply
  // Sending the histories puts the sample index back to 0, so asking for them also starts them
  // over.
  EXPECT_EQ(device->Capture.ulSampleIndex, 0u);
}

TEST_F(ChannelTest, SectionTwoFiftySixCarriesTheLayersBytes) {
  auto fill = [&](ULONG slot, auto f) {
    reinterpret_cast<ULONG_PTR*>(&device->Hwl)[slot] = reinterpret_cast<ULONG_PTR>(f);
  };
  // The layers' own routines: no extra bytes, nothing written.
  fill(96, &dHwlZeroStub);
  fill(98, &dHwlPerfCounterValidate);
  ULONG size = 0;
  ASSERT_EQ(lStatsReplySize(device, 256, &size), S_OK);
  EXPECT_EQ(size, 24u + 12 + 4);

  fill(96, &LayerExtraSize);
  fill(98, &LayerFill);
  // Six bytes is no multiple of four. Nothing pads the section, so the end word falls at the
  // unaligned offset 12 + 6 = 18.
  g_layerBytes = 6;
  ASSERT_EQ(lStatsReplySize(device, 256, &size), S_OK);
  ASSERT_EQ(size, 24u + 12 + 6 + 4);
  BYTE* out = User(size + 4, 0xCC);
  ULONG bytes;
  const BYTE* b = StatsBlock({{2048, 0, 256}, {4096}}, size + 4, out, &bytes);
  // Reset here because the direct size request above was counted too.
  g_layerSizeAsks = 0;
  ASSERT_EQ(Run(b, bytes), 0);
  EXPECT_EQ(g_layerSizeAsks, 1u);  // the size checked is the size written
  EXPECT_EQ(Word(out, 8), size);
  const BYTE* section = out + 24;
  EXPECT_EQ(Word(section, 0), 256u);
  EXPECT_EQ(Word(section, 4), 8u + 6);
  EXPECT_EQ(Word(section, 8), 6u);
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(section[12 + i], i + 1) << i;
  EXPECT_EQ(Word(section, 18), 4096u);
  EXPECT_EQ(Word(out, size), 0xCCCCCCCCu);

  // A layer answering more than a reply can hold is refused before anything is written.
  g_layerBytes = 0x10001;
  EXPECT_EQ(lStatsReplySize(device, 256, &size), E_INVALIDARG);
  BYTE* big = User(64, 0xCC);
  b = StatsBlock({{2048, 0, 256}, {4096}}, 64, big, &bytes);
  EXPECT_EQ(Run(b, bytes), E_INVALIDARG);
  EXPECT_EQ(Word(big, 0), 0xCCCCCCCCu);
  g_layerBytes = 0;
}

TEST_F(ChannelTest, RepliesNeedRoomInsideTheToolsMemory) {
  BYTE* out = User(64, 0xCC);
  BYTE kernel[64];
  std::memset(kernel, 0xCC, sizeof(kernel));
  struct Case {
    const char* what;
    const void* out;
    ULONG capacity;
  };
  // An end-only reply takes 24 + 4 = 28 bytes. At `out + 40` just 24 of the 64 remain, so a stated
  // capacity of 28 reaches past the allocation.
  const Case cases[] = {
      {"capacity below the reply", out, 27},
      {"capacity beyond the memory", out + 40, 28},
      {"not the tool's memory", kernel, 64},
  };
  for (const Case& c : cases) {
    ULONG bytes;
    const BYTE* b = StatsBlock({{2048, 0, 0x1000}}, c.capacity, c.out, &bytes);
    EXPECT_EQ(Run(b, bytes), E_INVALIDARG) << c.what;
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(out[i], 0xCC) << i;
    EXPECT_EQ(kernel[i], 0xCC) << i;
  }
  // Two replies in one list go one after the other.
  ULONG bytes;
  const BYTE* b = StatsBlock({{2048, 0, 0x1000}, {2048, 0, 0x1000}}, 56, out, &bytes);
  EXPECT_EQ(Run(b, bytes), 0);
  EXPECT_EQ(std::memcmp(out + 28, "CNYZSMMO", 8), 0);
}

TEST_F(ChannelTest, BlocksOutsideTheToolsMemoryOrOfNoKindAreRefused) {
  ULONG bytes;
  BYTE* b = StatsBlock({{0}}, 0, nullptr, &bytes);
  EXPECT_EQ(Run(nullptr, 64), E_INVALIDARG);
  EXPECT_EQ(Run(b, bytes + 4), E_INVALIDARG);  // past the surface
  // Fails the probe for one word of the head. The same block is accepted once the failure is
  // lifted, so the probe alone caused the refusal.
  EngTestFailUserProbe(b + 8, 4);
  EXPECT_EQ(Run(b, bytes), E_INVALIDARG);
  EngTestFailUserProbe(nullptr, 0);
  EXPECT_EQ(Run(b, bytes), 0);
  b[0] = 'X';
  EXPECT_EQ(Run(b, bytes), E_INVALIDARG);
  // A stereo block is a statistics block unless stereo is supported.
  ULONG stereo[8] = {STEREO_MAGIC, 0, 1};
  BYTE* s = User(sizeof(stereo));
  std::memcpy(s, stereo, sizeof(stereo));
  EXPECT_EQ(Run(s, sizeof(stereo)), E_INVALIDARG);
  EXPECT_EQ(settings->aulWord[SET_StereoWord], 0u);
}

TEST_F(ChannelTest, StereoCommandsSetTheStateAndReportThroughTheStatusWord) {
  settings->aulWord[SET_StereoSupport] = 1;
  device->Channel.ulStereoStateWord = 0x55;
  struct Case {
    ULONG command;
    ULONG outSize;
    ULONG inSize;
    BYTE input;
    HRESULT status;
    ULONG mode;
  };
  // The rows run in order on one device, so the mode carries over: command 4 sets 3, and the later
  // rows, refused or not, leave it there.
  const Case cases[] = {
      {0, 32, 0, 0, E_INVALIDARG, 0},  // the state is set anyway
      {2, 0, 0, 0, S_OK, 2},
      {0, 64, 0, 0, S_OK, 0},
      {3, 0, 0, 0, S_OK, 1},
      {4, 0, 0, 0, S_OK, 3},
      {5, 4, 0, 0, S_OK, 3},
      {5, 8, 0, 0, D3DERR_INVALIDCALL, 3},
      {6, 0, 0, 0, D3DERR_NOTAVAILABLE, 3},
      {7, 0, 4, 1, S_OK, 3},
      {8, 0, 4, 2, E_INVALIDARG, 3},
      {8, 0, 2, 1, E_INVALIDARG, 3},
      {9, 0, 0, 0, D3DERR_DRIVERINTERNALERROR, 3},
      {10, 0, 0, 0, S_OK, 3},
      {11, 0, 0, 0, D3DERR_INVALIDCALL, 3},
  };
  BYTE* status = User(4);
  BYTE* out = User(64);
  BYTE* in = User(4);
  // Run answers 0 for each row, because the channel accepts the block; the command's own result
  // travels through the status word.
  for (const Case& c : cases) {
    std::memset(out, 0xCC, 64);
    // S_OK is zero, so a nonzero pattern makes a status that was never written fail the
    // comparison.
    std::memset(status, 0xEE, 4);
    in[0] = c.input;
    const ULONG words[8] = {STEREO_MAGIC, 0, c.command, Addr(status), c.outSize, Addr(out), c.inSize, Addr(in)};
    BYTE* b = User(sizeof(words));
    std::memcpy(b, words, sizeof(words));
    EXPECT_EQ(Run(b, sizeof(words)), 0) << c.command;
    EXPECT_EQ(static_cast<HRESULT>(Word(status, 0)), c.status) << c.command;
    EXPECT_EQ(device->Channel.ulStereoMode, c.mode) << c.command;
    if (c.command == 0) {
      EXPECT_EQ(Word(out, 0), c.status == S_OK ? 64u : 0xCCCCCCCCu);
    }
    if (c.command == 0 && c.status == S_OK) {
      EXPECT_EQ(Word(out, 12), 11u);
    }
    if (c.command == 5) {
      EXPECT_EQ(Word(out, 0), c.status == S_OK ? 0x55u : 0xCCCCCCCCu);
    }
  }
  // Read once after the last row, so these show what the whole sequence leaves, not which row set
  // it.
  EXPECT_EQ(settings->aulWord[SET_StereoWord], 1u);
  EXPECT_EQ(device->Channel.ulStereoFlags, 1u);
  EXPECT_EQ(device->Channel.ulStereoRequest, 1u);
}

}  // namespace
