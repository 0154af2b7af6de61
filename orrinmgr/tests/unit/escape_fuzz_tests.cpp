// Mutated escape requests through ulOrrinEscape on a fresh adapter per case: the escape answers one
// of its codes, the reply stays inside the output the caller passed, and the adapter's shut-down
// leaves nothing of the driver's memory allocated.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "eng/eng_test.h"
#include "fuzz/fuzz.h"
#include "orrin_fixture.h"

namespace {

// Every code the escape dispatches, with the input and output sizes its valid requests use.
struct EscapeCode {
  ULONG code, inBytes, outBytes;
};
constexpr EscapeCode kCodes[] = {
    {0x900001, 68, 248}, {0x900002, 4, 4},    {0x900003, 4, 4},    {0x900100, 64, 72},  {0x900101, 64, 4},
    {0x900111, 128, 72}, {0x900110, 128, 72}, {0x900112, 64, 4},   {0x900113, 64, 72},  {0x900120, 128, 72},
    {0x900121, 72, 4},   {0x900123, 64, 72},  {0x900130, 64, 8},   {0x900140, 64, 72},  {0x900131, 64, 72},
    {0x900132, 72, 72},  {0x900150, 64, 140}, {0x900114, 64, 72},  {0x900160, 64, 72},  {0x900161, 64, 4},
    {0x900170, 64, 72},  {0x900171, 64, 4},   {0x900200, 16, 16},  {0x900300, 20, 304},    {0x900400, 4, 4},
};
constexpr ULONG kEscapeAnswers[] = {0x900001, 0x900002, 0x900003, 0x900004, 0x900005, 0x900006};

// Words the case replaces with the handles its adapter made, so mutated requests reach live objects.
constexpr ULONG kContextMark = 0xC0C0C0C0, kAllocationMark = 0xA0A0A0A0;

// A case's input: code index, output size in words, then the request.
fuzz::Seed Request(const char* name, ULONG codeIndex, std::vector<ULONG> words) {
  const EscapeCode& c = kCodes[codeIndex];
  words.resize(c.inBytes / 4, 0);
  if (c.code != 0x900300) words[0] = c.inBytes;  // the diagnostic escape's first word is its sub-operation
  std::vector<uint8_t> b = {static_cast<uint8_t>(codeIndex), static_cast<uint8_t>(c.outBytes / 4), 0, 0};
  auto r = fuzz::Bytes(words);
  b.insert(b.end(), r.begin(), r.end());
  return {name, b, {{1, 1, fuzz::FieldKind::size}, {4, 4, fuzz::FieldKind::size}}};
}

std::deque<std::string> names_;

fuzz::Corpus EscapeCorpus() {
  fuzz::Corpus c;
  for (ULONG i = 0; i < std::size(kCodes); ++i) {
    std::vector<ULONG> w = {0, kContextMark, kAllocationMark, 0x1000};
    if (kCodes[i].code == 0x900100) w = {0, 2, 0x4};
    if (kCodes[i].code == 0x900001) w = {0x900001, 64, 0x10000};
    if (kCodes[i].code == 0x900111 || kCodes[i].code == 0x900110) {
      w = {0, kContextMark, 0x1, 0x1000};
      w.resize(32, 0);
      w[24] = 0x1000;
    }
    if (kCodes[i].code == 0x900200) w = {3, kContextMark, 1, kAllocationMark};
    if (kCodes[i].code == 0x900300) w = {0x305, kContextMark, kAllocationMark, 0, 0};  // copy an allocation record
    c.push_back(Request(names_.emplace_back("escape-" + std::to_string(kCodes[i].code)).c_str(), i, w));
  }
  return c;
}

struct OrrinEscapeFuzz : CoreTest {
  void SetUp() override {
    CoreTest::SetUp();
    fake.services.memoryManager.pools[1] = sim::OrrinMmPool{96ull << 20, 0, 96ull << 20};
    fake.services.memoryManager.pools[2] = sim::OrrinMmPool{64ull << 20, 0, 64ull << 20};
  }
  ULONG NewContext() {
    std::vector<ULONG> in(16, 0), out(18, 0);
    in[0] = 64;
    in[1] = 2;
    in[2] = 0x4;
    if (ulOrrinEscape(kPrimary, 0x900100, 64, in.data(), 72, out.data()) != 0x900001 || out[0] != kOrrinOk) return 0;
    return out[2];
  }
  ULONG NewAllocation(ULONG context) {
    std::vector<ULONG> in(32, 0), out(18, 0);
    in[0] = 128;
    in[1] = context;
    in[2] = 0x1;
    in[3] = 0x1000;
    in[24] = 0x1000;
    if (ulOrrinEscape(kPrimary, 0x900111, 128, in.data(), 72, out.data()) != 0x900001 || out[0] != kOrrinOk) return 0;
    return out[2];
  }

  void Case(uint8_t* data, size_t size, fuzz::Verdict& v) {
    if (!bOrrinInitialize(kPrimary, 7, 1, &fake.root)) return v.Fail("adapter did not come up");
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    const ULONG context = NewContext();
    const ULONG allocation = context ? NewAllocation(context) : 0;
    if (!context || !allocation) v.Fail("no context or allocation to aim at");
    const EscapeCode& code = kCodes[size > 0 ? data[0] % std::size(kCodes) : 0];
    const ULONG outSize = size > 1 ? data[1] * 4u + (size > 2 ? data[2] % 4 : 0) : 0;
    std::vector<uint8_t> request(data + std::min<size_t>(size, 4), data + size);
    for (size_t at = 0; at + 4 <= request.size(); at += 4) {
      ULONG w;
      std::memcpy(&w, &request[at], 4);
      if (w == kContextMark) std::memcpy(&request[at], &context, 4);
      if (w == kAllocationMark) std::memcpy(&request[at], &allocation, 4);
    }
    // Both records exactly as large as the sizes passed, each ending at a guard page.
    fuzz::GuardedInput in(request);
    fuzz::GuardedInput out(std::vector<uint8_t>(outSize, 0));
    const ULONG rc = ulOrrinEscape(kPrimary, code.code, static_cast<ULONG>(in.size()), in.size() ? in.data() : nullptr,
                                   outSize, outSize ? out.data() : nullptr);
    v.Status(rc, {kEscapeAnswers[0], kEscapeAnswers[1], kEscapeAnswers[2], kEscapeAnswers[3], kEscapeAnswers[4],
                  kEscapeAnswers[5]},
             "escape");
    if (rc == 0x900001) ++done_;
    EngTestSetCurrentProcessId(nullptr);
    if (!bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root)) v.Fail("adapter did not shut down");
  }
  size_t done_ = 0;
};

TEST_F(OrrinEscapeFuzz, MutatedRequests) {
  fuzz::Target t;
  t.name = "orrinmgr-escape";
  t.corpus = EscapeCorpus();
  t.cases = 2500;
  t.read = [this](uint8_t* d, size_t n, fuzz::Verdict& v) { Case(d, n, v); };
  t.live = {{"driver allocations", [this] { return fake.live; }},
            {"pool allocations", [] { return EngTestLiveAllocations(0); }}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  EXPECT_GT(done_, r.casesRun / 10) << done_;
}

}  // namespace
