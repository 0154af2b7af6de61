/*
 * Runs the escape-sending code against a fake escape function and checks both the words sent and
 * the device fields filled from the answers. The code under test calls through the global
 * DriverCalls slot; the fake records the request, then fails it, fills the reply or leaves it
 * untouched, as the test's tables say. The first reply word is a size, and an answer with the
 * wrong size counts as a failure. The fixture sets the slot and default replies before each test
 * and clears the slot afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "win/status.h"

namespace {

// The display driver's escape slot, answered by a table of replies per sub-function.
struct FakeDriver {
  // A request is a header of four words, 16 bytes, followed by the payload. payload[0] is
  // therefore word 4 of what was sent.
  struct Sent {
    ULONG sub, inSize, parameter, target;
    std::vector<ULONG> payload;
  };
  std::vector<Sent> sent;
  std::map<ULONG, ULONG> status;                     // non-zero: the escape fails
  std::map<ULONG, std::function<void(ULONG*, ULONG)>> reply;  // fills the reply (bytes given)
  // The escape signature has no context argument, so the static function finds its object here;
  // only one fake can be active at a time.
  static FakeDriver* current;

  static ULONG APIENTRY escape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
    // The size is checked before the header words are read.
    if (code != ESCAPE_CODE || inSize < 16) return ERROR_INVALID_PARAMETER;
    const auto* w = static_cast<const ULONG*>(in);
    // An input of 48 bytes gives 48 / 4 - 4 = 8 payload words.
    Sent s{w[1], inSize, w[2], w[3], std::vector<ULONG>(w + 4, w + inSize / 4)};
    // Recorded before the status lookup, so escapes that fail are counted too.
    current->sent.push_back(s);
    auto st = current->status.find(s.sub);
    if (st != current->status.end()) return st->second;
    auto r = current->reply.find(s.sub);
    // Without an entry the escape succeeds and the output stays as the sender left it.
    if (r != current->reply.end() && out) r->second(static_cast<ULONG*>(out), outSize);
    return 0;
  }
  size_t count(ULONG sub) const {
    size_t n = 0;
    for (const Sent& s : sent) n += s.sub == sub;
    return n;
  }
  // Searches from the newest request. The pointer goes into the vector, so it may dangle once
  // another escape has been sent.
  const Sent* last(ULONG sub) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->sub == sub) return &*it;
    }
    return nullptr;
  }
};
FakeDriver* FakeDriver::current = nullptr;

// A reply that keeps the size word the sender set, with some words filled.
std::function<void(ULONG*, ULONG)> sized(std::map<ULONG, ULONG> words = {}) {
  // The map is captured by value because the function outlives the argument. The output size is
  // ignored, so the indexes must lie within the reply being filled.
  return [words](ULONG* out, ULONG) {
    for (auto [i, v] : words) out[i] = v;
  };
}
std::function<void(ULONG*, ULONG)> sizeWord(ULONG size) {
  return [size](ULONG* out, ULONG) { out[0] = size; };
}

// Refuses the main registration with its full mask only.
ULONG APIENTRY refuseFullMask(HANDLE h, ULONG c, ULONG n, PVOID in, ULONG o, PVOID out) {
  const auto* w = static_cast<const ULONG*>(in);
  // 80 bytes guarantee that payload word 6, the mask, can be read.
  if (n >= 80 && w[1] == 0x400405 && w[4 + 6] == 0x1187F) {
    // Stored with an empty payload: count() sees this attempt, but its payload words must not be
    // read.
    FakeDriver::current->sent.push_back({w[1], n, 0, 0, {}});
    return ERROR_NOT_SUPPORTED;
  }
  return FakeDriver::escape(h, c, n, in, o, out);
}

class Escapes : public ::testing::Test {
 protected:
  FakeDriver driver;
  std::unique_ptr<DeviceRecord> device{new DeviceRecord{}};
  // One test also calls this directly to restore the good replies; it does not clear the recorded
  // requests, the status table or the device.
  void SetUp() override {
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnEscape = &FakeDriver::escape;
    FakeDriver::current = &driver;
    device->hDev2D = reinterpret_cast<HANDLE>(0x77);
    // Together these replies let bQueryChipInfo succeed, so a test only has to break the one it is
    // about.
    driver.reply[0x400002] = [](ULONG* out, ULONG) { out[0] = 0x10003; };
    driver.reply[0x400103] = sized({{3, 100}, {5, 0x10000000}});
    driver.reply[0x400104] = sized({{4, 11}, {6, 12}});
    driver.reply[0x400105] = sized();
    driver.reply[0x400146] = sized({{1, 0x80000}, {22, 0xABC}});
    driver.reply[0x400150] = sized();
  }
  void TearDown() override { std::memset(&DriverCalls, 0, sizeof(DriverCalls)); }
};

TEST_F(Escapes, ChipInformationReadsItsBlocks) {
  ASSERT_TRUE(bQueryChipInfo(device.get()));
  EXPECT_EQ(device->ulChipFamily, 100u);
  EXPECT_EQ(device->ullLocalMemSize, 0x10000000u);
  EXPECT_EQ(device->aulHeadAddress[0], 0xABCu);
  // The query has no payload, so only the 16-byte header is sent.
  EXPECT_EQ(driver.last(0x400103)->inSize, 16u);
}

// A reply whose size word is not the size asked for failed, whichever block it is.
TEST_F(Escapes, RepliesWithAWrongSizeWordFailTheirEscape) {
  const struct {
    ULONG sub, badSize;
    bool chipInfoOk;
  } cases[] = {
      {0x400103, 60, false}, {0x400103, 68, false}, {0x400103, 0, false}, {0x400150, 96, false},
      {0x400105, 84, false}, {0x400146, 64, true},
  };
  for (const auto& c : cases) {
    // Restores the replies that the previous row replaced. The device is kept, so the checks after
    // the loop see the state left by the last row, the head block.
    SetUp();
    driver.reply[c.sub] = sizeWord(c.badSize);
    EXPECT_EQ(bQueryChipInfo(device.get()), c.chipInfoOk ? TRUE : FALSE) << std::hex << c.sub << " " << c.badSize;
  }
  // A head block that fails is zeroed, with its address word.
  EXPECT_EQ(device->ChipInfo.aulHead[0][1], 0u);
  EXPECT_EQ(device->aulHeadAddress[0], 0u);
}

TEST_F(Escapes, AMissingEscapeSlotIsAFailure) {
  DriverCalls.pfnEscape = nullptr;
  // A null slot has to give an error code rather than a call through it, and each query built on
  // it reports failure.
  EXPECT_NE(lEscSend(device.get(), 0x400002, nullptr, 0, nullptr, 0), 0);
  EXPECT_FALSE(bEscSupported(device.get(), 0x400150));
  EXPECT_FALSE(bQueryChipInfo(device.get()));
  EXPECT_FALSE(bDisplayEventRegisterMain(device.get()));
  EXPECT_EQ(*reinterpret_cast<ULONG*>(device->abDisplayEvent160a), 0u);
  // A failed registration leaves the mark at zero, so nothing is later taken as registered.
  EXPECT_EQ(device->ulDisplayEventMark, 0u);
}

TEST_F(Escapes, MainRegistrationFallsBackToTheSmallerMask) {
  int calls = 0;
  DriverCalls.pfnEscape = &refuseFullMask;
  ASSERT_TRUE(bDisplayEventRegisterMain(device.get()));
  calls = static_cast<int>(driver.count(0x400405));
  EXPECT_EQ(calls, 2);
  // The second attempt drops the bits 0x1800 from 0x1187F.
  EXPECT_EQ(driver.last(0x400405)->payload[6], 0x1007Fu);
  // The device pointer travels as one 32-bit word; the callback gets it back in word 6 of the
  // event.
  EXPECT_EQ(driver.last(0x400405)->payload[8], static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device.get())));
  EXPECT_EQ(device->ulDisplayEventMark, 1u);
  // Torn down once; the later calls find the mark cleared and send nothing more.
  vDisplayEventsUnregisterAll(device.get());
  EXPECT_EQ(driver.count(0x400406), 1u);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(device->abDisplayEvent160a), 0u);
  EXPECT_TRUE(bDisplayEventUnregister(device.get()));
  EXPECT_EQ(driver.count(0x400406), 1u);
}

TEST_F(Escapes, FirstBlitNoticeStatesSixtyFourOverItsThirtyTwoBytesAndIsSentOnce) {
  vEscFirstBltNotice(device.get());
  vEscFirstBltNotice(device.get());
  ASSERT_EQ(driver.count(0x11000B), 1u);
  const auto* s = driver.last(0x11000B);
  // 48 is the 16-byte header and 32 bytes of payload, whatever size the first payload word states.
  EXPECT_EQ(s->inSize, 48u);
  EXPECT_EQ(s->payload[0], 64u);
  EXPECT_EQ(s->payload[1], 12u);
  EXPECT_EQ(s->payload[2], 1u);
  // The display-state event clears the word when the display reports 0.
  ULONG event[16] = {};
  event[2] = 0x400000;
  // The callback finds its device through this word. The rest of the event stays zero, which is
  // the reported 0 that allows the notice to be sent again.
  event[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device.get()));
  vDisplayEventCallback(event);
  vEscFirstBltNotice(device.get());
  EXPECT_EQ(driver.count(0x11000B), 2u);
}

TEST_F(Escapes, PrimaryFormatReportCarriesClassPitchValueAndTiling) {
  struct Row {
    ULONG d3dFormat, expectedClass;
  };
  // Formats 21 and 0 both give class 4.
  const Row rows[] = {{23, 2}, {35, 5}, {41, 1}, {21, 4}, {0, 4}};
  for (const Row& row : rows) {
    SurfRecord surface{};
    surface.ulPitch = 4096;
    surface.ulFormatCode = row.d3dFormat;
    surface.ulTileWord = 0xABCD1234;
    vEscPrimaryFormat(&surface, device.get(), 1);
    const auto* s = driver.last(0x40013D);
    ASSERT_NE(s, nullptr);
    // The 16-byte header and a 96-byte payload whose first word repeats its own size.
    EXPECT_EQ(s->inSize, 112u);
    EXPECT_EQ(s->payload[0], 96u);
    EXPECT_EQ(s->payload[1], 31u);
    EXPECT_EQ(s->payload[2], 4096u);
    EXPECT_EQ(s->payload[3], row.expectedClass) << row.d3dFormat;
    EXPECT_EQ(s->payload[4], 1u);
    // Only the low 16 bits of the tile word 0xABCD1234 are reported.
    EXPECT_EQ(s->payload[6], 0x1234u);
  }
  vEscPrimaryFormat(nullptr, device.get(), 1);
  // Still one request per row, so the null surface sent nothing.
  EXPECT_EQ(driver.count(0x40013D), 5u);
}

TEST_F(Escapes, AdapterBlockQueryAppliesOnlyAnAnswerThatCame) {
  // Success with the reply never written: applied.
  EXPECT_EQ(lEscQueryAdapterBlock(0, device.get(), nullptr), 1);
  const auto* s = driver.last(0x400154);
  ASSERT_NE(s, nullptr);
  // A 16-byte header and an 80-byte payload, sent at full size even without ids.
  EXPECT_EQ(s->inSize, 96u);
  EXPECT_EQ(s->payload[0], 80u);
  // Answer word 3 at byte 7004: not applied.
  driver.reply[0x400154] = sized({{7004 / 4, 3}});
  EXPECT_EQ(lEscQueryAdapterBlock(0, device.get(), nullptr), 0);
  driver.reply[0x400154] = sized({{7004 / 4, 6}});
  const ULONG ids[2] = {5, 9};
  EXPECT_EQ(lEscQueryAdapterBlock(2, device.get(), ids), 1);
  EXPECT_EQ(driver.last(0x400154)->payload[1], 2u);
  // The count is in payload word 1 and the ids start at word 2, so the second id, 9, is in word 3.
  EXPECT_EQ(driver.last(0x400154)->payload[3], 9u);
  // A failed escape is not applied.
  driver.status[0x400154] = ERROR_GEN_FAILURE;
  EXPECT_EQ(lEscQueryAdapterBlock(0, device.get(), nullptr), 0);
  // More ids than the request holds: refused, nothing sent.
  const size_t before = driver.sent.size();
  // The payload has 20 words, two of them before the ids, so 18 ids fit and 19 is the first number
  // refused.
  ULONG many[19] = {};
  EXPECT_EQ(lEscQueryAdapterBlock(19, device.get(), many), 0);
  EXPECT_EQ(driver.sent.size(), before);
}

TEST_F(Escapes, TopologyFallsBackToOneGpu) {
  // The newer query gives two GPUs for any of the non-zero counts tried, 5 included; the older one
  // needs a count of at least 2, and 7 still gives two. Otherwise the result is one.
  const struct {
    bool newSupported;
    ULONG newCount, oldCount;
    ULONG gpus;
  } cases[] = {{true, 1, 0, 2}, {true, 5, 0, 2}, {true, 0, 0, 1}, {false, 0, 2, 2}, {false, 0, 7, 2},
               {false, 0, 0, 1}, {false, 0, 1, 1}};
  for (const auto& c : cases) {
    // Clears the refusal a previous row may have left, which would otherwise send this row to the
    // older query.
    driver.status.clear();
    // Refusing 0x400001 makes the newer query count as unsupported, so 0x400134 is used in place
    // of 0x400148.
    if (!c.newSupported) driver.status[0x400001] = ERROR_NOT_SUPPORTED;
    driver.reply[0x400148] = sized({{5, c.newCount}, {6, 1}, {7, 0x2}});
    driver.reply[0x400134] = sized({{1, c.oldCount}, {6, 1}, {7, 0x2}});
    vTopologyInit(device.get());
    EXPECT_EQ(device->ulGpuCount, c.gpus) << c.newSupported << " " << c.newCount << " " << c.oldCount;
    EXPECT_EQ(device->Topology.ulAdapterGpuCount, c.gpus);
    // 0 stands for a link between the GPUs and -1 for none.
    EXPECT_EQ(device->lLinkWord, c.gpus > 1 ? 0 : -1);
    EXPECT_EQ(device->ulLinkMask, 0x2u);
  }
  // The per-GPU entry at byte 84 and the super-sampling caps word go to the multi-GPU topology.
  driver.status.clear();
  driver.reply[0x400148] = [](ULONG* out, ULONG) {
    out[5] = 1, out[6] = 1, out[8] = 0x10;
    // Word 21 is byte 84. The rising values show that all 16 words arrive in order.
    for (ULONG i = 0; i < 16; ++i) out[21 + i] = 0xA0 + i;
  };
  vTopologyInit(device.get());
  EXPECT_EQ(device->Topology.ulSuperAaCaps, 0x10u);
  EXPECT_EQ(device->Topology.aulGpuEntry[0], 0xA0u);
  EXPECT_EQ(device->Topology.aulGpuEntry[15], 0xAFu);
  // Two GPUs without the display link between them.
  driver.status.clear();
  // Word 6, which was 1 in the replies above, is left out, so the count is still two but there is
  // no link.
  driver.reply[0x400148] = sized({{5, 1}});
  vTopologyInit(device.get());
  EXPECT_EQ(device->ulGpuCount, 2u);
  EXPECT_EQ(device->lLinkWord, -1);
  // A reply of the wrong size counts as no answer.
  driver.status.clear();
  driver.reply[0x400148] = sizeWord(320);
  // The older query fails as well, so neither source gives a count and one GPU is assumed.
  driver.status[0x400134] = ERROR_GEN_FAILURE;
  vTopologyInit(device.get());
  EXPECT_EQ(device->ulGpuCount, 1u);
}

TEST_F(Escapes, HeadInformationFollowsTheHeadMaskAndIsReadOncePerEvent) {
  auto* main = reinterpret_cast<ULONG*>(device->abDisplayEvent160a);
  main[0] = 160;
  // Bit 1 of the mask selects head index 1, which is also the parameter expected in the request.
  main[11] = 0x2;  // only the second head
  driver.reply[0x12000A] = sized({{14, 75}});
  ULONG event[16] = {};
  event[2] = 0x10008;
  event[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device.get()));
  vDisplayEventCallback(event);
  ASSERT_EQ(driver.count(0x12000A), 1u);
  EXPECT_EQ(driver.last(0x12000A)->parameter, 1u);
  // Head 0 is not in the mask, so its block stays untouched.
  EXPECT_EQ(device->aulHeadInfo[0][0], 0u);
  EXPECT_EQ(device->aulHeadInfo[1][14], 75u);
  driver.reply[0x12000A] = sizeWord(64);
  vDisplayEventCallback(event);
  EXPECT_EQ(device->aulHeadInfo[1][14], 0u) << "a short reply is zeroed";
  event[6] = 0;
  vDisplayEventCallback(event);  // no context: nothing
  // One request for each of the two events that carried a device.
  EXPECT_EQ(driver.count(0x12000A), 2u);
}

TEST_F(Escapes, PanNotifyBuildsFourRectangles) {
  auto* a = reinterpret_cast<ULONG*>(device->abDisplayEvent160a);
  auto* b = reinterpret_cast<ULONG*>(device->abDisplayEvent160b);
  // Words 4 and 5 are the origin and words 15 and 3 the width and height. The first rectangle
  // therefore ends at 10 + 800 = 810 and 20 + 600 = 620, and the second, from b, at 800 + 1024 =
  // 1824 and 768. The last two run from 0, 0 to words 17 and 18 of a.
  a[3] = 600, a[4] = 10, a[5] = 20, a[15] = 800, a[17] = 1600, a[18] = 1200, a[11] = 0x3;
  b[3] = 768, b[4] = 800, b[5] = 0, b[15] = 1024;
  vPanNotify(device.get());
  const ULONG* r = device->aulPanRects;
  const ULONG expect[16] = {10, 20, 810, 620, 800, 0, 1824, 768, 0, 0, 1600, 1200, 0, 0, 1600, 1200};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], expect[i]) << i;
  // With only the second head in the mask, the second rectangle takes its origin from block a,
  // hence 10 and not 800.
  a[11] = 0x2;
  vPanNotify(device.get());
  EXPECT_EQ(r[4], 10u);
  a[11] = 0;
  vPanNotify(device.get());
  EXPECT_EQ(r[4], 0u);
  // An empty mask clears the rectangles checked here, so no values from the earlier calls remain.
  EXPECT_EQ(r[14], 0u);
}

TEST_F(Escapes, MultiGpuStateReport) {
  // Starts out linked, so that the reply's zero in word 38 can be seen to break the link.
  device->lLinkWord = 0;
  driver.reply[0x400137] = sized({{2, 1}, {3, 1}, {37, 1}, {38, 0}});
  EXPECT_EQ(ulEscMgpuState(0x3, device.get(), 2, 0), 0u);
  const auto* s = driver.last(0x400137);
  EXPECT_EQ(s->payload[1], 0x7u);  // type 2 adds flag 4
  EXPECT_EQ(s->payload[2], 2u);
  EXPECT_EQ(s->payload[3], 1u);
  EXPECT_EQ(device->lLinkWord, -1) << "a zero link word in the reply";
  // Without a link, flag 2 is dropped; no flags left: nothing sent.
  const size_t before = driver.count(0x400137);
  // Depends on the call above having left the link word at -1.
  EXPECT_EQ(ulEscMgpuState(0x2, device.get(), 0, 0), 0u);
  EXPECT_EQ(driver.count(0x400137), before);
  driver.reply[0x400137] = sizeWord(64);
  // Flag 1 needs no link, so this request is sent, and the wrong size word in its reply makes it
  // fail.
  EXPECT_NE(ulEscMgpuState(0x1, device.get(), 1, 0), 0u);
}

TEST_F(Escapes, StateNoticesAndGameGamma) {
  vEscNotifyState(1, device.get(), 8);
  // A non-zero state uses 0x40011E and zero uses 0x40011F.
  EXPECT_EQ(driver.last(0x40011E)->payload[2], 8u);
  vEscNotifyState(0, device.get(), 8);
  EXPECT_EQ(driver.last(0x40011F)->inSize, 48u);
  HwlSettings settings{};
  settings.aulWord[SET_GameGamma] = 1;
  device->pSettings = &settings;
  driver.reply[0x40011A] = sized({{2, 0x55}});
  EXPECT_EQ(lEscGameGamma(device.get(), 1), 0);
  // Turning it on takes two escapes: a read that saves the current value, 0x55, and a write of 1.
  EXPECT_EQ(driver.count(0x40011A), 2u);
  EXPECT_EQ(driver.last(0x40011A)->payload[1], 4u);
  EXPECT_EQ(driver.last(0x40011A)->payload[2], 1u);
  EXPECT_EQ(lEscGameGamma(device.get(), 0), 0);
  // Turning it off writes the saved value back.
  EXPECT_EQ(driver.last(0x40011A)->payload[2], 0x55u);
  // A read whose reply is not the 32 bytes asked for fails, keeps the saved value and writes nothing.
  driver.reply[0x40011A] = [](ULONG* out, ULONG) { out[0] = 8, out[2] = 0x66; };
  const size_t sent = driver.count(0x40011A);
  EXPECT_NE(lEscGameGamma(device.get(), 1), 0);
  EXPECT_EQ(driver.count(0x40011A), sent + 1);
  EXPECT_EQ(device->ulGameGammaSaved, 0x55u);
  settings.aulWord[SET_GameGamma] = 0;
  // With the setting at 0 the call succeeds without sending anything.
  EXPECT_EQ(lEscGameGamma(device.get(), 1), 0);
  EXPECT_EQ(driver.count(0x40011A), sent + 1);
  // settings is a local and is destroyed before the fixture's device, so the pointer is dropped
  // first.
  device->pSettings = nullptr;
}

}  // namespace
