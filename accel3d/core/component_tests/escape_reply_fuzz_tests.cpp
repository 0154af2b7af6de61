// Mutated replies of the display driver to accel3d's escapes (call code 0x7306) during device
// creation through the image: creation succeeds or fails, never faults, and ending the device (or a
// failed creation) leaves no pool allocation and no display-event registration behind.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "eng/eng_test.h"
#include "fuzz/fuzz.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/escapes_accel3d.h"

namespace {

const HANDLE kHandle = reinterpret_cast<HANDLE>(0x2F40);

class EscapeReplyFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    host = new sim::Accel3dHost(board);
    ASSERT_TRUE(host->Load());
    ASSERT_TRUE(host->HandOver());
  }
  void TearDown() override {
    board.accel3dReplyHook = nullptr;
    delete host;
  }
  // The replies of one creation, first of each sub-function, as seeds {sub-function, reply bytes}.
  fuzz::Corpus RecordReplies() {
    std::map<ULONG, std::vector<uint8_t>> seen;
    board.accel3dReplyHook = [&](ULONG sub, void* out, ULONG outSize) {
      std::vector<uint8_t> b(4 + outSize);
      std::memcpy(b.data(), &sub, 4);
      std::memcpy(b.data() + 4, out, outSize);
      seen.emplace(sub, std::move(b));
    };
    PVOID cell = nullptr;
    EXPECT_TRUE(host->InitDevice(kHandle, &cell));
    if (cell) host->ExitDevice(kHandle, &cell);
    board.accel3dReplyHook = nullptr;
    fuzz::Corpus c;
    for (auto& [sub, bytes] : seen)
      c.push_back({"reply-" + std::to_string(sub), bytes, {{4, 4, fuzz::FieldKind::size}, {8, 4, fuzz::FieldKind::count}}});
    return c;
  }
  sim::Board board;
  sim::Accel3dHost* host = nullptr;
};

TEST_F(EscapeReplyFuzz, MutatedRepliesDuringCreation) {
  fuzz::Target t;
  t.name = "accel3d-escape-replies";
  t.corpus = RecordReplies();
  ASSERT_GT(t.corpus.size(), 3u);
  t.cases = 1200;  // a whole device creation per case
  t.read = [this](uint8_t* data, size_t size, fuzz::Verdict& v) {
    if (size < 4) return;
    ULONG target;
    std::memcpy(&target, data, 4);
    // The case's bytes stand for the first reply of their sub-function, cut to the caller's buffer.
    bool used = false;
    board.accel3dReplyHook = [&](ULONG sub, void* out, ULONG outSize) {
      if (sub != target || used) return;
      used = true;
      std::memset(out, 0, outSize);
      std::memcpy(out, data + 4, std::min<size_t>(outSize, size - 4));
    };
    PVOID cell = nullptr;
    const bool made = host->InitDevice(kHandle, &cell);
    if (made != (cell != nullptr)) v.Fail("creation's answer and its device cell disagree");
    if (cell) host->ExitDevice(kHandle, &cell);
    board.accel3dReplyHook = nullptr;
    if (sim::DisplayEventRegistrations(host) != 0) v.Fail("display-event registrations outlive the device");
  };
  t.live = {{"pool allocations", [] { return EngTestLiveAllocations(0); }}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
