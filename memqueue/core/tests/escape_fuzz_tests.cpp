// Mutated escape requests through ulCmmqsEscape on a fresh device per case: every answer is a plain
// number or an encoded status, nothing is written past the output the caller passed, and tearing the
// device down leaves no block of the miniport or the engine allocated.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cmmqs_escape.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_parts.h"
#include "device_fixture.h"
#include "fuzz/fuzz.h"

namespace {

// Every code the dispatcher knows, with the input and output sizes of its table row (16 and 0 where
// the row does not look).
struct EscapeCode {
  ULONG code, inBytes, outBytes;
};
constexpr EscapeCode kCodes[] = {
    {0x600001, 16, 0},
    {0x600002, 16, 0},
    {0x600300, 16, 0},
    {0x600301, 104, 104},
    {0x600302, 104, 104},
    {0x600303, 104, 104},
    {0x600304, 12, 0},
    {0x600305, 16, 0},
    {0x600306, 16, 0},
    {0x600307, 16, 0},
    {0x600308, 4, 4},
    {0x600309, 4, 0},
    {0x60030A, 16, 0},
    {0x60030B, 16, 0},
    {0x60030C, 32, 32},
    {0x60030D, 4, 0},
    {0x60030E, 32, 32},
    {0x60030F, 16, 16},
    {0x600310, 4, 4},
    {0x600311, 4, 4},
    {0x600312, 4, 0},
    {0x600313, 16, 0},
    {0x600314, 64, 64},
    {0x6003FF, 16, 4},
    {0x600400, 32, 32},
    {0x600401, 32, 0},
    {0x600403, 48, 0},
    {0x600409, 16, 256},
    {0x60040A, 44, 40},
    {0x60040B, 16, 4},
    {0x60040C, 32, 0},
    {0x60040D, 48, 0},
    {0x60040F, 16, 0},
    {0x600410, 32, 0},
    {0x600412, 16, 16},
    {0x600413, 16, 0},
    {0x600414, 784, 0},
    {0x600417, 40, 0},
    {0x600418, 80, 208},
    {0x600419, 40, 208},
    {0x60041A, 48, 208},
    {0x60041B, 48, 208},
    {0x60041C, 64, 208},
    {0x60041D, 48, 208},
    {0x60041E, 80, 0},
    {0x60041F, 72, 64},
    {0x600420, 16, 212},
    {0x600421, 16, 1848},
    {0x600422, 16, 152},
    {0x600423, 16, 0},
    {0x600424, 16, 0},
    {0x600425, 64, 0},
    {0x600426, 64, 64},
    {0x600427, 16, 4},
    {0x600500, 16, 0},
    {0x600501, 16, 0},
};

// A case's input: code index, output size in words, then the request.
fuzz::Corpus EscapeCorpus(std::deque<std::string>& names) {
  fuzz::Corpus c;
  for (ULONG i = 0; i < std::size(kCodes); ++i) {
    for (ULONG client : {0u, 1u}) {
      const ULONG bytes = kCodes[i].inBytes;
      std::vector<ULONG> w(bytes / 4, 0);
      w[0] = bytes;
      if (w.size() > 1) w[1] = client;  // a one-word request has no client word
      if (w.size() > 2) w[2] = 2;
      const ULONG outWords = kCodes[i].outBytes / 4;
      std::vector<uint8_t> b = {static_cast<uint8_t>(i), static_cast<uint8_t>(outWords), static_cast<uint8_t>(outWords >> 8), 0};
      auto r = fuzz::Bytes(w);
      b.insert(b.end(), r.begin(), r.end());
      names.push_back("escape-" + std::to_string(kCodes[i].code) + "-" + std::to_string(client));
      c.push_back({names.back(), b, {{1, 2, fuzz::FieldKind::size}, {4, 4, fuzz::FieldKind::size},
                                     {8, 4, fuzz::FieldKind::count}, {12, 4, fuzz::FieldKind::offset}}});
    }
  }
  return c;
}

// Plain answers are small; encoded ones are a status exclusive-or 0x7FFFFFFF, the queue server's
// reaching 0x8000000.
bool Documented(ULONG answer) {
  if (answer < 0x10000) return true;
  if (answer > 0x7FFFFFFF) return false;
  const ULONG status = answer ^ 0x7FFFFFFF;
  return status < 0x10000 || status == 0x20000 || status == 0x40000 || status == 0x400000 || status == 0x8000000;
}

class MemqueueEscapeFuzz : public DeviceFixture {
 protected:
  void Case(uint8_t* data, size_t size, fuzz::Verdict& v) {
    if (!TryCreate()) return v.Fail("no device");
    if (!ulCmmqsOpenContext(&request)) v.Fail("no context");
    CmmqsContext* context = request.context;
    if (context) {
      context->displayIndex = 1;
      ulCmmqsMakeContextCurrent(device, context);
      const ULONG code = kCodes[size > 0 ? data[0] % std::size(kCodes) : 0].code;
      const ULONG outSize = size > 3 ? (data[1] | (data[2] & 0x7) << 8) * 4u + data[3] % 4 : 0;
      // Both records exactly as large as the sizes passed, each right before a guard page. The engine
      // hands escape buffers over in its own pool memory, so they arrive dword-aligned.
      fuzz::GuardedInput in(std::vector<uint8_t>(data + std::min<size_t>(size, 4), data + size), 4);
      fuzz::GuardedInput out(std::vector<uint8_t>(outSize, 0), 4);
      const ULONG answer = ulCmmqsEscape(context, code, static_cast<ULONG>(in.size()), in.size() ? in.data() : nullptr,
                                         outSize, outSize ? out.data() : nullptr);
      if (!Documented(answer)) v.Fail("answer " + std::to_string(answer) + " is neither plain nor encoded");
    }
    vCmmqsTeardownDevice(device, nullptr);
    device->ops->destroy(device, CMMQS_DESTROY_FREE);
    device = nullptr;
  }
};

TEST_F(MemqueueEscapeFuzz, MutatedRequests) {
  std::deque<std::string> names;
  fuzz::Target t;
  t.name = "memqueue-escape";
  t.corpus = EscapeCorpus(names);
  t.cases = 3000;
  t.read = [this](uint8_t* d, size_t n, fuzz::Verdict& v) { Case(d, n, v); };
  t.live = {{"miniport blocks", [this] { return miniport.LiveBlocks(); }},
            {"pool allocations", [] { return EngTestLiveAllocations(0); }}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
