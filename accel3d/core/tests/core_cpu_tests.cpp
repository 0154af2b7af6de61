/*
 * Feeds made-up CPUID answers to vCpuIdentify and checks the kind, feature bits and processor
 * counts that come out. It then covers the MMX block copy, sleeps under virtual time, process
 * image names and a worker thread driven through three events. The fakes are static functions plus
 * a context pointer, so each test owns its fake's state. The fast-copy pointer, the
 * process-parameters lookup and virtual time are shared by the whole process, so the tests that
 * change them put them back before they end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/cpu.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "sim/miniport.h"
#include "sim/miniport_threads.h"

namespace {

// ---- identification with the processor's answers supplied ----

struct FakeCpu {
  bool hasCpuid = true;
  // Answers both of the last two slots of the source, so SSE and SSE2 run or fault together here.
  bool sseRuns = true;
  std::map<ULONG, CpuidWords> leaves;
  // Leaves in the order they were requested, which lets a test show exactly where identification
  // stopped.
  std::vector<ULONG> asked;

  static BOOL has(void* c) { return static_cast<FakeCpu*>(c)->hasCpuid; }
  static void cpuid(void* c, ULONG leaf, CpuidWords* out) {
    auto* f = static_cast<FakeCpu*>(c);
    f->asked.push_back(leaf);
    // A leaf that was not filled in answers with four zero words, but the request is still
    // recorded above.
    auto it = f->leaves.find(leaf);
    *out = it == f->leaves.end() ? CpuidWords{} : it->second;
  }
  static BOOL sse(void* c) { return static_cast<FakeCpu*>(c)->sseRuns; }
  // The source keeps a plain pointer to this object, so the FakeCpu must stay alive and in place
  // while the source is in use.
  CpuidSource source() { return {&has, &cpuid, &sse, &sse, this}; }

  FakeCpu(const char* vendor, ULONG maxLeaf, ULONG signature, ULONG edx, ULONG ecx = 0, ULONG extEdx = 0,
          ULONG extEcx = 0, ULONG maxExt = 0x80000001) {
    CpuidWords l0{maxLeaf, 0, 0, 0};
    // CPUID returns the vendor text in the order EBX, EDX, ECX: "GenuineIntel" is split into
    // "Genu", "ineI" and "ntel". Copying in EBX, ECX, EDX order would match no vendor.
    std::memcpy(&l0.ebx, vendor, 4);
    std::memcpy(&l0.edx, vendor + 4, 4);
    std::memcpy(&l0.ecx, vendor + 8, 4);
    leaves[0] = l0;
    leaves[1] = {signature, 0, ecx, edx};
    // The highest extended leaf goes in EAX, just as leaf 0 carries the highest standard leaf.
    leaves[0x80000000] = {maxExt, 0, 0, 0};
    leaves[0x80000001] = {signature, 0, extEcx, extEdx};
  }
};

// Builds the EAX signature of leaf 1: sig(15, 2, 1) is 0x100F20. There is no extended model field,
// so the model must stay within 0 to 15; 16 would spill into the family bits.
constexpr ULONG sig(ULONG family, ULONG model, ULONG extFamily = 0) {
  return extFamily << 20 | family << 8 | model << 4;
}
constexpr ULONG b(unsigned n) { return 1u << n; }
// The extended EDX bits the AMD family 6 rows start from; clearing one of them shows which kind
// depends on it.
constexpr ULONG kAllExt = b(15) | b(22) | b(23) | b(30) | b(31);

// The rows fill this by position: edx is the leaf 1 word, extEdx the one from leaf 0x80000001, and
// kind the expected result.
struct KindCase {
  const char* vendor;
  ULONG signature, edx, extEdx, kind;
};

TEST(CpuIdentify, KindsByVendorFamilyAndModel) {
  // Several rows differ in one input only. For AMD family 6 with all the extended bits, standard
  // bit 25 moves the kind from 6 to 7, and losing extended bit 30 then gives 5. Intel model 6
  // gives 14 with bit 23 and 12 without it. Combinations that are not recognised give 0.
  const KindCase cases[] = {
      {"AuthenticAMD", sig(5, 2), 0, 0, 1},
      {"AuthenticAMD", sig(5, 6), 0, 0, 2},
      {"AuthenticAMD", sig(5, 8), 0, b(31) | b(23), 3},
      {"AuthenticAMD", sig(5, 8), 0, b(23), 0},  // no ext EDX 31
      {"AuthenticAMD", sig(5, 9), 0, b(31), 2},  // ext 31 without ext 23
      {"AuthenticAMD", sig(5, 12), 0, b(31) | b(23), 4},
      {"AuthenticAMD", sig(6, 1), 0, kAllExt, 6},
      {"AuthenticAMD", sig(6, 1), b(25), kAllExt, 7},
      {"AuthenticAMD", sig(6, 1), b(25), kAllExt & ~b(30), 5},
      {"AuthenticAMD", sig(15, 1), 0, 0, 8},
      {"AuthenticAMD", sig(15, 1, 1), 0, 0, 9},
      {"AuthenticAMD", sig(15, 1, 2), 0, 0, 0},
      {"AuthenticAMD", sig(4, 1), 0, 0, 0},
      {"GenuineIntel", sig(5, 2), 0, 0, 10},
      {"GenuineIntel", sig(6, 1), 0, 0, 11},
      {"GenuineIntel", sig(6, 3), 0, 0, 12},
      {"GenuineIntel", sig(6, 5), b(15) | b(23), 0, 13},
      {"GenuineIntel", sig(6, 6), b(15) | b(23), 0, 14},
      {"GenuineIntel", sig(6, 6), b(15), 0, 12},
      {"GenuineIntel", sig(6, 7), 0, 0, 15},
      {"GenuineIntel", sig(6, 8), 0, 0, 15},
      {"GenuineIntel", sig(6, 11), 0, 0, 15},
      {"GenuineIntel", sig(6, 9), 0, 0, 18},
      {"GenuineIntel", sig(6, 13), 0, 0, 21},
      {"GenuineIntel", sig(6, 14), 0, 0, 23},
      {"GenuineIntel", sig(6, 15), 0, 0, 24},
      {"GenuineIntel", sig(6, 10), 0, 0, 0},
      {"GenuineIntel", sig(15, 2), 0, 0, 22},
      {"GenuineIntel", sig(15, 2, 1), 0, 0, 0},
      {"GenuineTMx86", sig(6, 9), 0, 0, 18},
      {"GenuineTMx86", sig(5, 4), 0, 0, 10},
  };
  for (const KindCase& c : cases) {
    FakeCpu cpu(c.vendor, 1, c.signature, c.edx, 0, c.extEdx);
    CpuidSource s = cpu.source();
    CpuInfo info{};
    vCpuIdentify(&s, &info);
    EXPECT_EQ(info.ulKind, c.kind) << c.vendor << " signature 0x" << std::hex << c.signature << " ext 0x" << c.extEdx;
  }
}

TEST(CpuIdentify, FeatureBitsComeFromTheVendorsWords) {
  // Both vendors get the same leaf 1 ECX and extended words, so differences in the expected
  // features come from how the vendor is treated, apart from the leaf 1 EDX words, which differ.
  const ULONG stdEdx = b(15) | b(23) | b(25) | b(26);
  const ULONG stdEcx = b(0) | b(9) | b(19) | b(20) | b(23);
  const ULONG extEdx = b(15) | b(22) | b(23) | b(30) | b(31);
  const ULONG extEcx = b(6) | b(11);
  const ULONG usable = CPU_SSE_USABLE | CPU_SSE2_USABLE;
  {
    FakeCpu intel("GenuineIntel", 1, sig(6, 15), stdEdx, stdEcx, extEdx, extEcx);
    CpuidSource s = intel.source();
    CpuInfo info{};
    vCpuIdentify(&s, &info);
    // The extended words are filled in here too, yet 0x100, 0x200 and 0x10000 to 0x40000 are
    // expected for AMD only.
    EXPECT_EQ(info.ulFeatures, 0x1u | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x4000 | usable);
  }
  {
    // Standard EDX leaves out bits 15 and 23, so CMOV and MMX can only be found in the extended
    // word.
    FakeCpu amd("AuthenticAMD", 1, sig(6, 1), b(25) | b(26), stdEcx, extEdx, extEcx);
    CpuidSource s = amd.source();
    CpuInfo info{};
    vCpuIdentify(&s, &info);
    EXPECT_EQ(info.ulFeatures, 0x1u | 0x2 | 0x4 | 0x8 | 0x10 | 0x100 | 0x200 | 0x10000 | 0x20000 | 0x40000 | usable);
    // CMOV and MMX come from the extended word for this vendor only.
    FakeCpu amdStdOnly("AuthenticAMD", 1, sig(6, 1), b(15) | b(23), 0, 0, 0);
    // info still holds the features of the previous processor, so the zero expected below also
    // shows that each call starts from a clean result.
    s = amdStdOnly.source();
    vCpuIdentify(&s, &info);
    EXPECT_EQ(info.ulFeatures, 0u);
  }
}

TEST(CpuIdentify, WhatStopsIdentificationEarly) {
  CpuInfo info{};
  FakeCpu none("GenuineIntel", 1, sig(6, 15), b(23));
  none.hasCpuid = false;
  CpuidSource s = none.source();
  vCpuIdentify(&s, &info);
  EXPECT_EQ(info.ulKind, 0u);
  EXPECT_EQ(info.ulFeatures, 0u);
  // Without CPUID support not even leaf 0 may be requested, and the processor count still defaults
  // to 1.
  EXPECT_TRUE(none.asked.empty());
  EXPECT_EQ(info.ulProcessorCount[0], 1u);

  FakeCpu other("CyrixInstead", 1, sig(6, 15), b(23) | b(25));
  s = other.source();
  vCpuIdentify(&s, &info);
  EXPECT_EQ(info.ulFeatures, 0u);
  // The vendor text in leaf 0 is enough to stop, so the bits set in leaf 1 are never read.
  EXPECT_EQ(other.asked, std::vector<ULONG>{0});

  // Leaf 1 is filled in, but leaf 0 reports 0 as the highest leaf, so it must not be requested.
  FakeCpu noLeaf1("AuthenticAMD", 0, sig(6, 1), b(25), 0, kAllExt);
  s = noLeaf1.source();
  vCpuIdentify(&s, &info);
  EXPECT_EQ(info.ulKind, 0u);
  EXPECT_EQ(noLeaf1.asked, std::vector<ULONG>{0});

  // Kind 1 reads no extended leaves.
  FakeCpu k5("AuthenticAMD", 1, sig(5, 1), 0, 0, kAllExt);
  s = k5.source();
  vCpuIdentify(&s, &info);
  EXPECT_EQ(info.ulKind, 1u);
  EXPECT_EQ(info.ulFeatures, 0u);
  // Not even 0x80000000 is requested, so the extended bits set above cannot reach the features.
  EXPECT_EQ(k5.asked, (std::vector<ULONG>{0, 1}));
}

TEST(CpuIdentify, SseThatFaultsKeepsOnlyTheCpuBit) {
  FakeCpu cpu("GenuineIntel", 1, sig(6, 15), b(25) | b(26));
  cpu.sseRuns = false;
  CpuidSource s = cpu.source();
  CpuInfo info{};
  vCpuIdentify(&s, &info);
  // Leaf 1 EDX bits 25 and 26 still give the two processor bits; the usable bits also need the
  // trial run to succeed.
  EXPECT_EQ(info.ulFeatures, CPU_SSE | CPU_SSE2);
}

TEST(CpuIdentify, ProcessorCountsFromTheDisplayDriver) {
  CpuInfo info{};
  FakeCpu none("x", 0, 0, 0);
  // Gives a plain starting point of one processor and no features, so whatever appears later comes
  // from the reply.
  none.hasCpuid = false;
  CpuidSource s = none.source();
  vCpuIdentify(&s, &info);
  // The first word is the reply's size in bytes, 16 words of 4.
  ULONG reply[16] = {64};
  reply[9] = 2;
  reply[10] = 4;
  vCpuApplyProcessorCounts(&info, 1, reply);  // failed escape: unchanged
  EXPECT_EQ(info.ulProcessorCount[0], 1u);
  vCpuApplyProcessorCounts(&info, 0, reply);
  // Words 9 and 10 of the reply, 2 and 4, become the first two counts, and CPU_MORE_LOGICAL is
  // added to the features.
  EXPECT_EQ(info.ulProcessorCount[0], 2u);
  EXPECT_EQ(info.ulProcessorCount[1], 4u);
  EXPECT_EQ(info.ulProcessorCount[2], 2u);
  EXPECT_EQ(info.ulFeatures, CPU_MORE_LOGICAL);
  reply[9] = 0;
  // A marker value: a reply with zero in word 9 must leave the count found earlier alone.
  info.ulProcessorCount[0] = 7;
  vCpuApplyProcessorCounts(&info, 0, reply);
  EXPECT_EQ(info.ulProcessorCount[0], 7u);
}

// The processor this runs on (or its emulator): its answers agree with the identification.
TEST(CpuIdentify, HostProcessorGivesAConsistentLevel) {
  CpuInfo info{};
  vCpuIdentify(pHostCpuidSource(), &info);
  CpuidWords leaf1{};
  pHostCpuidSource()->pfnCpuid(nullptr, 1, &leaf1);
  EXPECT_EQ((info.ulFeatures & CPU_SSE) != 0, ((leaf1.edx >> 25) & 1) != 0);
  EXPECT_EQ((info.ulFeatures & CPU_SSE2) != 0, ((leaf1.edx >> 26) & 1) != 0);
  // The build's own code needs SSE2, so the host has it and runs it.
  EXPECT_EQ(info.ulFeatures & (CPU_SSE | CPU_SSE2 | CPU_SSE_USABLE | CPU_SSE2_USABLE),
            CPU_SSE | CPU_SSE2 | CPU_SSE_USABLE | CPU_SSE2_USABLE);
}

// ---- block copy ----

TEST(FastCopy, MmxCopyMatchesForEveryTailLength) {
  // The lengths sit on and around multiples of 64, the block size; 4099 is 64 blocks and a tail of
  // 3 bytes.
  for (size_t bytes : {0u, 1u, 3u, 4u, 63u, 64u, 65u, 127u, 128u, 200u, 4099u}) {
    // The spare bytes leave room for a guard byte on each side of the copied range, even when the
    // length is 0.
    std::vector<BYTE> src(bytes + 8), dst(bytes + 8, 0xEE);
    // 7 is odd, so the pattern repeats only every 256 bytes and a block copied from a nearby wrong
    // offset shows up.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<BYTE>(i * 7 + 3);
    vCopyMmx64(dst.data() + 1, src.data() + 1, bytes);  // unaligned on purpose
    EXPECT_EQ(dst[0], 0xEE);
    EXPECT_EQ(std::memcmp(dst.data() + 1, src.data() + 1, bytes), 0) << bytes;
    EXPECT_EQ(dst[bytes + 1], 0xEE) << bytes;
  }
  // The x87 unit is usable after the copy.
  volatile long double x = 1.5L;
  // MMX shares its registers with x87, so a copy that ended without EMMS could turn this product
  // into a NaN. The volatile operand keeps the multiplication at run time.
  EXPECT_EQ(static_cast<double>(x * 2), 3.0);
}

TEST(FastCopy, ChosenOnlyWithMmx) {
  const PFN_FAST_COPY before = pfnFastCopy;
  CpuInfo info{};
  vCpuChooseFastCopy(&info);
  // Without CPU_MMX the pointer keeps whatever it held; it is not reset to a default.
  EXPECT_EQ(pfnFastCopy, before);
  info.ulFeatures = CPU_MMX;
  vCpuChooseFastCopy(&info);
  EXPECT_EQ(pfnFastCopy, &vCopyMmx64);
  pfnFastCopy = before;
}

// ---- clock and sleeps under virtual time ----

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { EngTestSetVirtualTime(true); }
  void TearDown() override { EngTestSetVirtualTime(false); }
};

TEST_F(VirtualTime, SleepsWaitWholeMillisecondsOnAFreshEvent) {
  // Microseconds are cut to whole milliseconds, but anything above zero waits at least one. 2500
  // becomes 2 ms, which is 20000 ticks of 100 ns, and 1 becomes 1 ms, or 10000 ticks.
  const struct {
    ULONG us;
    LONGLONG ticks;
  } cases[] = {{0, 0}, {1, 10000}, {999, 10000}, {1000, 10000}, {2500, 20000}, {100000, 1000000}};
  for (const auto& c : cases) {
    // Comparing the live count before and after shows that the event made for the sleep is deleted
    // again.
    const size_t events = EngTestLiveEvents();
    const LONGLONG t0 = EngTestNow100ns();
    vSleepMicroseconds(c.us);
    EXPECT_EQ(EngTestNow100ns() - t0, c.ticks) << c.us;
    EXPECT_EQ(EngTestLiveEvents(), events);
  }
}

TEST_F(VirtualTime, ClockEstimateIsPositive) { EXPECT_GT(ulCpuClockMhz(), 0u); }

// ---- process names ----

struct FakeDisplay {
  LONG status = 0;
  // Bit 0x8 marks a reply that holds a name; with flags at 0 the caller has to look elsewhere.
  ULONG flags = 0x8;
  std::string tail, stored;
  std::vector<ULONG> kinds;
  static LONG query(void* c, ULONG kind, BYTE* reply) {
    auto* f = static_cast<FakeDisplay*>(c);
    // Recorded before the status is looked at, so failed queries are counted as well.
    f->kinds.push_back(kind);
    if (f->status) return f->status;
    std::memcpy(reply + 4, &f->flags, 4);
    const std::string& text = kind == PROCESS_IMAGE_KIND_TAIL ? f->tail : f->stored;
    // The text starts at byte 64 and takes at most 256 bytes. No terminator is written, so the end
    // of a shorter name has to come from zeros already in the caller's buffer.
    std::memcpy(reply + 64, text.data(), text.size() < 256 ? text.size() : 256);
    return 0;
  }
};

TEST(ProcessName, DisplayDriverTailIsCutToTheNameBuffer) {
  FakeDisplay d;
  d.tail = "C:\\Games\\Long\\spaceflight.exe";
  char full[64], name[8];
  EXPECT_EQ(pGetProcessImageNameFrom(7, &FakeDisplay::query, &d, sizeof full, full, name, sizeof name), name);
  // Eight bytes hold seven characters and the terminator, so "spaceflight.exe" is cut to
  // "spacefl".
  EXPECT_STREQ(name, "spacefl");
  EXPECT_STREQ(full, "C:\\Games\\Long\\spaceflight.exe");
  // A full-name buffer smaller than the reply is never overrun.
  char small[6];
  std::memset(small, 'x', sizeof small);
  // The call is told 5 bytes although the array has 6, which makes the last one a guard. Four
  // characters and the terminator fit.
  pGetProcessImageNameFrom(7, &FakeDisplay::query, &d, 5, small, name, sizeof name);
  EXPECT_STREQ(small, "C:\\G");
  EXPECT_EQ(small[5], 'x');
}

TEST(ProcessName, ReplyWithoutTerminatorIsBoundedByTheReply) {
  FakeDisplay d;
  d.tail = std::string(300, 'a');  // fills the 256 characters of the reply
  // Both buffers are larger than the reply's text, so only the bound on the reply can stop the
  // copy at 256.
  char full[400], name[300];
  pGetProcessImageNameFrom(4, &FakeDisplay::query, &d, sizeof full, full, name, sizeof name);
  EXPECT_EQ(std::strlen(name), 256u);
}

TEST(ProcessName, FallsBackToTheStoredNameThenToTheProcessParameters) {
  FakeDisplay d;
  d.flags = 0;  // no name in the tail reply
  d.stored = "stored.exe";
  // The old text shows that the full-name buffer is emptied when only the stored name is found.
  char full[64] = "old", name[32];
  EXPECT_EQ(pGetProcessImageNameFrom(4, &FakeDisplay::query, &d, sizeof full, full, name, sizeof name), name);
  EXPECT_STREQ(name, "stored.exe");
  EXPECT_STREQ(full, "");
  EXPECT_EQ(d.kinds, (std::vector<ULONG>{4, 1}));

  // Static because the lookup below is a lambda without captures. The block ends exactly after the
  // pointer stored at 0x3C.
  static BYTE block[0x40];
  static const char16_t path[] = u"\\Device\\Volume1\\apps\\viewer.exe";
  // The length is in bytes and leaves out the terminator: 31 characters give 62.
  const USHORT bytes = sizeof(path) - 2;
  const char16_t* p = path;
  std::memcpy(block + 0x38, &bytes, 2);
  std::memcpy(block + 0x3C, &p, 4);
  vSetProcessParametersLookup([]() -> const BYTE* { return block; });
  // Both driver queries now fail, which leaves the process parameters as the source; only the part
  // after the last backslash is kept.
  d.status = 5;
  EXPECT_EQ(pGetProcessImageNameFrom(4, &FakeDisplay::query, &d, sizeof full, full, name, sizeof name), name);
  EXPECT_STREQ(name, "viewer.exe");
  // ESP without bit 2 asks the display driver nothing.
  d.kinds.clear();
  char tiny[4];
  // 3 has bits 0 and 1 set but not bit 2, so the name comes straight from the process parameters.
  EXPECT_EQ(pGetProcessImageNameFrom(3, &FakeDisplay::query, &d, 0, nullptr, tiny, sizeof tiny), tiny);
  EXPECT_STREQ(tiny, "vie");
  EXPECT_TRUE(d.kinds.empty());
  // With the lookup gone and bit 2 clear no source is left, so the next call returns null.
  vSetProcessParametersLookup(nullptr);
  EXPECT_EQ(pGetProcessImageNameFrom(3, nullptr, nullptr, 0, nullptr, name, sizeof name), nullptr);
  EXPECT_EQ(pGetProcessImageNameFrom(7, &FakeDisplay::query, &d, 0, nullptr, name, 0), nullptr);
}

// ---- worker threads through the miniport stand-in ----

struct Job {
  // Atomic because the worker thread increments it while the test's thread reads it.
  std::atomic<int> runs{0};
  static void APIENTRY run(PVOID argument) { static_cast<Job*>(argument)->runs++; }
};

class Worker : public ::testing::Test {
 protected:
  HANDLE const handle = reinterpret_cast<HANDLE>(0x5220);
  sim::Board board;
  // Built from the two members above, so it must be declared after them.
  sim::Miniport miniport{board, handle};
  WorkerRecord worker{};
  void SetUp() override {
    // Set before any thread exists; the loop goes on only while this is non-zero.
    worker.lRun = 1;
    ASSERT_TRUE(EngCreateEvent(&worker.pIdleEvent));
    ASSERT_TRUE(EngCreateEvent(&worker.pWakeEvent));
    ASSERT_TRUE(EngCreateEvent(&worker.pExitEvent));
  }
  void TearDown() override {
    EngDeleteEvent(worker.pIdleEvent);
    EngDeleteEvent(worker.pWakeEvent);
    EngDeleteEvent(worker.pExitEvent);
  }
  LONG start() {
    // The thread receives the address of lRun inside the record, so the fixture must outlive the
    // thread.
    ThreadStartRequest r{0, &ulWorkerThreadLoop, nullptr, const_cast<LONG*>(&worker.lRun)};
    return lStartSystemThread(&r, handle);
  }
  // One full round. Waiting for idle before the next wake keeps two signals from merging into one
  // pass.
  void pass() {
    EngSetEvent(worker.pWakeEvent);
    ASSERT_TRUE(EngWaitForSingleObject(worker.pIdleEvent, nullptr));
  }
  void stopAndClose(LONG id) {
    // The flag must be cleared before the wake; otherwise the loop could wake, still see it set
    // and go back to waiting with no further signal.
    worker.lRun = 0;
    EngSetEvent(worker.pWakeEvent);
    ASSERT_TRUE(EngWaitForSingleObject(worker.pExitEvent, nullptr));
    DWORD returned = 0;
    // The thread is closed by id, and only after its exit event has been seen.
    EXPECT_EQ(EngDeviceIoControl(handle, IOCTL_MINIPORT_CLOSE_THREAD, &id, sizeof id, nullptr, 0, &returned), 0u);
    EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 0u);
  }
};

TEST_F(Worker, RunsItsJobOncePerSignalUntilStopped) {
  Job job;
  // The job is filled in before start(), so the new thread cannot see a half-set record.
  worker.pfnJob = &Job::run;
  worker.pvJobArgument = &job;
  const LONG id = start();
  ASSERT_NE(id, 0);
  EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 1u);
  pass();
  pass();
  pass();
  EXPECT_EQ(job.runs, 3);
  stopAndClose(id);
  // The stop signal finds the loop either waiting (one more pass) or before its test of the run flag.
  EXPECT_TRUE(job.runs == 3 || job.runs == 4) << job.runs;
}

TEST_F(Worker, ANullJobStillSignalsDone) {
  const LONG id = start();
  ASSERT_NE(id, 0);
  // The record starts zeroed, so pfnJob is null; this wait succeeds only if the loop signals idle
  // even without a job.
  pass();
  pass();
  stopAndClose(id);
}

TEST(WorkerThreads, AMiniportThatRefusesAnswersZero) {
  ThreadStartRequest r{16, &ulWorkerThreadLoop, nullptr, nullptr};
  // This test sets up no miniport for the handle, so the request fails and gives 0 in place of a
  // thread id.
  EXPECT_EQ(lStartSystemThread(&r, reinterpret_cast<HANDLE>(0x5230)), 0);
  EXPECT_EQ(lStartSystemThread(nullptr, reinterpret_cast<HANDLE>(0x5230)), 0);
  EXPECT_EQ(ulWorkerThreadLoop(nullptr), 0u);
  EXPECT_TRUE(bHasEngReadStateEvent());
}

}  // namespace
