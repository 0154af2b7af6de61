// The harness on readers of its own: a sound one runs clean, and a broken one's over-read, a wrong
// status, a leak and a hang are each reported with the case that replays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "fuzz/fuzz.h"

namespace {

// Records of a count byte and that many payload bytes.
fuzz::Corpus CountedCorpus() {
  // The entry {0, 1, count} marks byte 0 of each record as a one-byte count, which is what lets
  // Mutate aim its field step at it. All three records are valid for SoundRead, the one without
  // payload included.
  return {{"three", {3, 'a', 'b', 'c'}, {{0, 1, fuzz::FieldKind::count}}},
          {"empty", {0}, {{0, 1, fuzz::FieldKind::count}}},
          {"five", {5, 1, 2, 3, 4, 5}, {{0, 1, fuzz::FieldKind::count}}}};
}

// These are the two answers the readers below may give; the tests pass both as the allowed
// statuses.
constexpr uint64_t kOk = 0, kBad = 87;

uint64_t SoundRead(const uint8_t* data, size_t size) {
  // The size is tested first, so an empty input is refused before data[0] is read and size - 1
  // cannot wrap. With 4 bytes and a count of 3 the loop reads data[1] to data[3], the last byte.
  if (size < 1 || data[0] > size - 1) return kBad;
  unsigned sum = 0;
  for (unsigned i = 0; i < data[0]; ++i) sum += data[1 + i];
  // The sum is at most 255 * 255 = 65025, so the answer here is kOk; comparing it makes the result
  // depend on the bytes read.
  return sum == 0xFFFFFFFF ? kBad : kOk;
}

// Trusts its count byte.
uint64_t BrokenRead(const uint8_t* data, size_t) {
  // Storing each partial sum in a volatile keeps the payload reads from being optimised away, so
  // the tests that expect a fault see one.
  volatile unsigned sum = 0;
  for (unsigned i = 0; i < data[0]; ++i) sum = sum + data[1 + i];
  return kOk;
}

// The name does more than label the target: Run derives the default seed from it, so another name
// means other cases.
fuzz::Target Make(const char* name, std::function<void(uint8_t*, size_t, fuzz::Verdict&)> read, uint64_t cases) {
  fuzz::Target t;
  t.name = name;
  t.corpus = CountedCorpus();
  t.read = std::move(read);
  t.cases = cases;
  return t;
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run reads these variables itself, so values left in the shell by a replay would change the
    // case counts the tests expect.
    for (const char* v : {"FUZZ_SEED", "FUZZ_CASE", "FUZZ_CASES", "FUZZ_SECONDS"}) unsetenv(v);
    setenv("FUZZ_QUIET", "1", 1);
  }
  void TearDown() override { unsetenv("FUZZ_QUIET"); }
};

TEST_F(Harness, InputEndsAtAnInaccessiblePage) {
  fuzz::GuardedInput input({1, 2, 3});
  ASSERT_EQ(input.size(), 3u);
  EXPECT_EQ(input.data()[2], 3);
  // The death test reads in a child process, so the fault ends only that child. The empty pattern
  // accepts whatever it prints.
  EXPECT_DEATH({ volatile uint8_t past = input.data()[3]; (void)past; }, "");
  fuzz::GuardedInput empty({});
  EXPECT_DEATH({ volatile uint8_t past = empty.data()[0]; (void)past; }, "");
}

// An input of a dword interface starts aligned whatever its length, and the guard page follows within
// the alignment.
TEST_F(Harness, AlignedInputStartsAlignedAndEndsNextToTheGuard) {
  for (size_t size : {0u, 1u, 3u, 4u, 7u, 4096u, 4097u}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    fuzz::GuardedInput input(bytes, 4);
    ASSERT_EQ(input.size(), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(input.data()) % 4, 0u) << size;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), input.data())) << size;
    // The guard lies at the size rounded up to 4: for 1 byte it is data + 4, for 4097 bytes data +
    // 4100.
    const uint8_t* guard = input.data() + ((size + 3) & ~size_t{3});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(guard) % 4096, 0u) << size;
    // Sizes 3 and 7 take this branch; there one filler byte separates the input from the guard.
    if (size % 4 == 3) {
      EXPECT_DEATH({ volatile uint8_t past = guard[0]; (void)past; }, "");
    }
  }
}

TEST_F(Harness, CasesAreDeterministicAndVaried) {
  const auto corpus = CountedCorpus();
  // Case 0 is a corpus record unchanged.
  auto zero = fuzz::Mutate(corpus, 7, 0);
  bool found = false;
  // For case 0 the description is just the record's name, so name and bytes must both match one
  // record.
  for (const auto& s : corpus) found |= s.name == zero.how && s.bytes == zero.bytes;
  EXPECT_TRUE(found) << zero.how;
  std::set<std::vector<uint8_t>> distinct;
  std::set<std::string> kinds;
  for (uint64_t c = 0; c < 400; ++c) {
    auto a = fuzz::Mutate(corpus, 7, c), b = fuzz::Mutate(corpus, 7, c);
    ASSERT_EQ(a.bytes, b.bytes) << c;
    ASSERT_EQ(a.how, b.how) << c;
    distinct.insert(a.bytes);
    // Each step appends its label to the description, and none of the record names contains one.
    // "word" stands without "@" because the width comes between them.
    for (const char* k : {"flip@", "byte@", "word", "cut@", "grow+", "splice@", "field@"})
      if (a.how.find(k) != std::string::npos) kinds.insert(k);
  }
  EXPECT_GT(distinct.size(), 200u);
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_NE(fuzz::Mutate(corpus, 7, 5).bytes, fuzz::Mutate(corpus, 8, 5).bytes);
}

TEST_F(Harness, SoundReaderRunsClean) {
  auto t = Make("sound-reader", [](uint8_t* d, size_t n, fuzz::Verdict& v) { v.Status(SoundRead(d, n), {kOk, kBad}); },
                500);
  fuzz::Report r = fuzz::Run(t);
  EXPECT_EQ(r.casesRun, 500u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

TEST_F(Harness, OverReadFaultsInTheCaseThatMadeIt) {
  const auto corpus = CountedCorpus();
  const uint64_t seed = fuzz::DefaultSeed("broken-reader");
  uint64_t firstBad = 0;
  // This finds the case that must fault by making the same inputs as Run, so the seed has to come
  // from the name given to Make below. An empty input counts too, since reading its count byte
  // already touches the guard page.
  for (;; ++firstBad) {
    auto m = fuzz::Mutate(corpus, seed, firstBad);
    if (m.bytes.empty() || m.bytes[0] > m.bytes.size() - 1) break;
  }
  auto t = Make("broken-reader", [](uint8_t* d, size_t n, fuzz::Verdict& v) { v.Status(BrokenRead(d, n), {kOk, kBad}); },
                firstBad + 100);
  // Quiet mode leaves only the fault handler's text to match, and the 100 extra cases show that
  // the run ends at the first bad one.
  EXPECT_DEATH(fuzz::Run(t), "FAULT \\(signal 11\\) in broken-reader seed=0x[0-9a-f]+ case=" +
                                 std::to_string(firstBad) + "; replay with FUZZ_SEED=0x[0-9a-f]+ FUZZ_CASE=" +
                                 std::to_string(firstBad));
  // Replaying that one case alone faults again.
  setenv("FUZZ_CASE", std::to_string(firstBad).c_str(), 1);
  EXPECT_DEATH(fuzz::Run(t), "case=" + std::to_string(firstBad) + ";");
}

TEST_F(Harness, UndocumentedStatusAndLeaksAreReported) {
  size_t live = 0;
  auto t = Make("leaky-reader", [&live](uint8_t* d, size_t n, fuzz::Verdict& v) {
    uint64_t rc = SoundRead(d, n);
    // The count never goes down again, but Run compares it around each case, so only the case that
    // raised it is reported.
    if (rc == kBad && n > 3) ++live;  // forgets what it took on one error path
    v.Status(n == 1 ? 5 : rc, {kOk, kBad});
  }, 300);
  t.live = {{"live blocks", [&live] { return live; }}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_EQ(r.casesRun, 300u);
  bool leak = false, status = false;
  for (const auto& f : r.failures) {
    EXPECT_NE(f.find("leaky-reader seed=0x"), std::string::npos) << f;
    leak |= f.find("live blocks went from") != std::string::npos;
    status |= f.find("status 0x5 is not one the reader documents") != std::string::npos;
  }
  EXPECT_TRUE(leak);
  EXPECT_TRUE(status);
}

TEST_F(Harness, EscapingExceptionFailsItsCase) {
  // An empty input comes from a cut to length 0. All 200 cases must still run, so the exception
  // may end its case but not the run.
  auto t = Make("throwing-reader", [](uint8_t*, size_t n, fuzz::Verdict&) {
    if (n == 0) throw std::length_error("count too large");
  }, 200);
  fuzz::Report r = fuzz::Run(t);
  EXPECT_EQ(r.casesRun, 200u);
  ASSERT_FALSE(r.failures.empty());
  EXPECT_NE(r.failures.front().find("exception: count too large"), std::string::npos) << r.failures.front();
}

TEST_F(Harness, HangIsNamedByTheWatchdog) {
  // The volatile flag keeps the endless loop from being optimised away. The record that is a lone
  // zero byte reaches it.
  auto t = Make("hanging-reader", [](uint8_t* d, size_t n, fuzz::Verdict&) {
    volatile bool spin = n > 0 && d[0] == 0;
    while (spin) {
    }
  }, 50);
  t.watchdogSeconds = 1;
  EXPECT_DEATH(fuzz::Run(t), "FAULT \\(signal 14, hang\\) in hanging-reader seed=");
}

}  // namespace
