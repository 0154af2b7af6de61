/*
 * Checks how a compile is configured and how it recovers from failure, first on a bare context and
 * then through the public compile entry point. Options come from defaults, which compile flags
 * then modify, and the retry state copies its switches from them, so defaults must be set before
 * Init. Each reported error may give up one more switch and ask for another attempt. The loop
 * tests replace the pipeline with a small step function and observe the attempts through a shared
 * static vector.
 */
#include <algorithm>
#include <vector>

#include "chip_info.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

// The default options as a list, independent of the byte table.
std::vector<uint32_t> DefaultOptionList() {
  // Spelled out by hand so that a wrong bit in the byte table cannot also be wrong in the
  // expectation.
  std::vector<uint32_t> on = {1, 3, 11, 12, 14, 16, 17, 23, 30, 31, 54, 55, 57, 58, 60, 65, 66, 73, 75,
                              86, 107, 108, 117, 162, 169};
  auto range = [&](uint32_t a, uint32_t b) { for (uint32_t n = a; n <= b; ++n) on.push_back(n); };
  range(5, 9); range(19, 21); range(25, 28); range(33, 50); range(68, 71); range(78, 84);
  range(88, 90); range(92, 94); range(96, 96); range(98, 104); range(121, 123); range(125, 144);
  return on;
}

using OptionsTest = ContextFixture;

TEST_F(OptionsTest, DefaultsAreTheListedOptions) {
  context->SetOptionDefaults();
  std::vector<uint32_t> expected = DefaultOptionList();
  // 25 single numbers plus 78 from the ranges. The count catches a number listed twice, which the
  // bool vector below would hide.
  EXPECT_EQ(expected.size(), 103u);
  std::vector<bool> want(kOptionCount, false);
  for (uint32_t n : expected) want[n] = true;
  for (uint32_t n = 0; n < kOptionCount; ++n) EXPECT_EQ(context->OptionBit(n), want[n]) << "option " << n;
  EXPECT_EQ(context->compileMode, 1u);
  EXPECT_EQ(context->limits[kLimitRetry], 32);
  EXPECT_EQ(context->limits[14], 64);
  EXPECT_EQ(context->limits[kLimitFoldIntoUser], 0x7FFFFFFF);
}

// OptionBit reports the stored bit alone, while OptionOn also needs the target feature of the same
// number. The index one past the last option reads as off.
TEST_F(OptionsTest, TargetFeatureGatesAnOption) {
  context->SetOptionDefaults();
  context->target->SetFeature(12, false);
  EXPECT_TRUE(context->OptionBit(12));
  EXPECT_FALSE(context->OptionOn(12));
  EXPECT_FALSE(context->OptionOn(kOptionCount));
}

TEST_F(OptionsTest, CompileFlags) {
  struct Row {
    std::vector<uint32_t> flags;
    std::vector<uint32_t> on;
    std::vector<uint32_t> off;
    uint32_t mode;
  };
  // Flags interact: 16 alone clears options 101 and 33 and gives mode 0, but 16 with 17 keeps both
  // options on and still gives mode 0. The second row holds flags that change neither an option
  // nor the mode.
  const Row rows[] = {
      {{}, {}, {}, 1},
      {{0, 1, 2, 3, 4, 10, 21, 26, 27}, {}, {}, 1},
      {{5, 8}, {110, 113}, {}, 1},
      {{9, 11}, {}, {86, 77}, 1},
      {{16}, {}, {101, 33}, 0},
      {{16, 17}, {101, 33}, {}, 0},
      {{19}, {101, 33}, {}, 2},
      {{20}, {101, 33}, {}, 3},
      {{25}, {}, {11, 26, 37, 38, 79, 81, 89, 49}, 1},
      {{24, 34, 35}, {51, 52}, {49, 27}, 1},
      {{36, 37, 39, 42, 65}, {}, {46, 47, 96, 5, 103}, 1},
      {{43, 47, 50, 53, 54, 59, 60, 64}, {145, 149, 151, 154, 156, 161, 163, 167}, {}, 1},
      {{66, 68, 69, 71, 48, 49}, {171, 173, 176, 178, 2, 32}, {}, 1},
  };
  for (const Row& r : rows) {
    // Three words hold flags 0 to 95; the highest one used here is 71.
    uint32_t words[3] = {};
    for (uint32_t f : r.flags) ScBitSet(words, f, true);
    // Flags modify the current options, so each row must start from the defaults again.
    context->SetOptionDefaults();
    context->ApplyCompileFlags(words);
    for (uint32_t n : r.on) EXPECT_TRUE(context->OptionBit(n)) << "option " << n;
    for (uint32_t n : r.off) EXPECT_FALSE(context->OptionBit(n)) << "option " << n;
    EXPECT_EQ(context->compileMode, r.mode);
    // Flags change nothing beyond their rows.
    uint8_t defaults[kOptionBytes];
    std::memcpy(defaults, kDefaultOptionBits, kOptionBytes);
    for (uint32_t n = 0; n < kOptionCount; ++n) {
      bool listed = std::count(r.on.begin(), r.on.end(), n) || std::count(r.off.begin(), r.off.end(), n);
      if (!listed) {
        // Bits are stored lowest first: option 12 is bit 4 of byte 1.
        EXPECT_EQ(context->OptionBit(n), bool((defaults[n / 8] >> (n % 8)) & 1)) << "option " << n;
      }
    }
  }
}

// The defaults leave compileMode at 1. First argument 1 is therefore selected even with a second
// argument of 0, 2 is not, and for 0 the second argument decides.
TEST_F(OptionsTest, ModeSelection) {
  context->SetOptionDefaults();
  EXPECT_TRUE(context->IsModeSelected(0, 1));
  EXPECT_FALSE(context->IsModeSelected(0, 0));
  EXPECT_TRUE(context->IsModeSelected(1, 0));
  EXPECT_FALSE(context->IsModeSelected(2, 0));
}

// Init reads the options, so the defaults come first. The attempt count is zeroed here by hand.
struct RetryTest : ContextFixture {
  RetryState& r() { return context->retry; }
  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    r().context = context;
    r().attemptCount = 0;
    r().Init();
  }
};

TEST_F(RetryTest, InitTakesSwitchesFromOptions) {
  EXPECT_FALSE(r().s51);  // option 51 is off by default
  EXPECT_FALSE(r().s52);
  EXPECT_TRUE(r().s5);
  EXPECT_TRUE(r().sWorklist);
  EXPECT_FALSE(r().s120);
  EXPECT_TRUE(r().sNot53);
  EXPECT_TRUE(r().s121);
  EXPECT_TRUE(r().s47);
  EXPECT_TRUE(r().s20);
  EXPECT_EQ(r().budget, 2048);
}

// Each failure changes a single switch, in a fixed order, and the state carries over from call to
// call. A granted retry raises attemptCount; the refused fifth failure does not, hence 4.
TEST_F(RetryTest, InternalCheckFailuresWalkTheSwitches) {
  context->target->capabilityFlags &= ~0x8000u;
  r().OnError(kIcInternalCheck);
  EXPECT_TRUE(r().retry);
  EXPECT_FALSE(r().s47);
  EXPECT_TRUE(r().s20);
  r().OnError(kIcInternalCheck);
  EXPECT_FALSE(r().s20);
  r().OnError(kIcInternalCheck);
  EXPECT_TRUE(r().s51);
  EXPECT_FALSE(r().s52);
  r().OnError(kIcInternalCheck);  // countdown 0: the inlining switch next
  EXPECT_TRUE(r().retry);
  EXPECT_FALSE(r().s5);
  r().OnError(kIcInternalCheck);  // target lacks flag 0x8000: no more switches
  EXPECT_FALSE(r().retry);
  EXPECT_EQ(r().attemptCount, 4u);

  // With the capability flag set, the walk continues where it stopped: s120 first, then sNot53 if
  // it is still false.
  context->target->capabilityFlags |= 0x8000;
  r().OnError(kIcInternalCheck);
  EXPECT_TRUE(r().s120);
  r().sNot53 = false;
  r().OnError(kIcInternalCheck);
  EXPECT_TRUE(r().sNot53);
}

TEST_F(RetryTest, CountdownSetsTheBudget) {
  // Puts the state past the first three steps of the walk, so the countdown is what the next
  // failure uses.
  r().s47 = r().s20 = false;
  r().s51 = true;
  r().countdown = 9;
  r().OnError(kIcInternalCheck);
  // The budget becomes the countdown less one, 9 to 8 and later 3 to 2, and the countdown is used
  // up. With it at 0, the next failure moves on to s5.
  EXPECT_EQ(r().budget, 8);
  EXPECT_EQ(r().countdown, 0);
  r().countdown = 3;
  r().OnError(kIcEmitFailed);
  EXPECT_EQ(r().budget, 2);
  r().OnError(kIcEmitFailed);
  EXPECT_FALSE(r().s5);
  r().OnError(kIcEmitFailed);
  EXPECT_FALSE(r().retry);
}

TEST_F(RetryTest, OtherCodes) {
  // This code has one remedy, clearing sWorklist; once that is spent, a repeat ends the retries.
  r().OnError(kIcNoResourceSlot);
  EXPECT_TRUE(r().retry);
  EXPECT_FALSE(r().sWorklist);
  r().OnError(kIcNoResourceSlot);
  EXPECT_FALSE(r().retry);
  for (uint32_t code : {1u, 2u, 5u, 6u, 12u, 13u, 27u}) {
    r().OnError(code);
    EXPECT_FALSE(r().retry) << code;
  }
}

// A nonzero perAttemptCounter turns success into a retry with s51 on, three other switches off and
// no budget. When all of that is already in place, the result is accepted despite the counter.
TEST_F(RetryTest, SuccessfulEmissionRetriesOnlyAfterSpilling) {
  r().OnError(kIcOk);
  EXPECT_FALSE(r().retry);
  r().perAttemptCounter = 3;
  r().OnError(kIcOk);
  EXPECT_TRUE(r().retry);
  EXPECT_TRUE(r().s51);
  EXPECT_FALSE(r().s52 || r().s121 || r().s5);
  EXPECT_EQ(r().budget, 0);
  EXPECT_EQ(r().perAttemptCounter, 0);
  r().perAttemptCounter = 1;  // s51 on and nothing else to give up
  r().OnError(kIcOk);
  EXPECT_FALSE(r().retry);
}

// 32 equals the default retry limit, so the failure is refused before any switch is touched and
// s47 stays on.
TEST_F(RetryTest, NoRetryAfterTheLimit) {
  r().attemptCount = 32;
  r().OnError(kIcInternalCheck);
  EXPECT_FALSE(r().retry);
  EXPECT_TRUE(r().s47);
}

TEST_F(RetryTest, OutOfMemoryClearsTheRetryFlag) {
  r().retry = true;
  CountingAllocator* a = &alloc;
  // Arms the allocator at its current call count, so the request made by AllocOrFail is the one
  // that fails.
  a->failAt = a->calls;
  EXPECT_TRUE(Exits([&] { context->AllocOrFail(16); }));
  EXPECT_FALSE(r().retry);
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
}

// Compile loop with pipeline steps of the test's own.
struct LoopTest : ::testing::Test {
  CountingAllocator alloc;
  ScCompiler* handle = nullptr;
  uint32_t tokens[4] = {0, 0x00000000, 40, 0};  // the end token, then a word never read
  ScCompileInput in{};
  ScCompileOutput out{};
  // Static because the step is a plain function pointer: its lambda cannot capture, so it has
  // nowhere else to record. SetUp clears it between tests.
  static std::vector<uint32_t> attempts;

  void SetUp() override {
    ScCreateInfo info = MakeCreateInfo(alloc);
    handle = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    ASSERT_NE(handle, nullptr);
    in.ilTokens = tokens;
    in.ilTokenCount = 4;
    attempts.clear();
  }
  void TearDown() override {
    ScCompilerDestroy(handle);
    EXPECT_TRUE(alloc.live.empty());
  }
  ScResult Run(void (*step)(CompileContext&)) {
    handle->context->runPipeline = step;
    return CompileRecordingImages(alloc, handle, &in, &out);
  }
};
std::vector<uint32_t> LoopTest::attempts;

// Several frames down, with arena memory in use, as a phase would fail.
template <int Depth>
void FailDeep(CompileContext& c) {
  c.PassArena()->Alloc(20000);
  // The constexpr branch ends the template recursion at depth 0; an ordinary if would instantiate
  // negative depths without end. FailDeep<5> makes six allocations before failing.
  if constexpr (Depth > 0) FailDeep<Depth - 1>(c);
  else c.Fail(kIcUndeclaredInput, 33);
}

TEST_F(LoopTest, ErrorExitFromDeepInsideReachesTheLoop) {
  EXPECT_EQ(Run([](CompileContext& c) {
              attempts.push_back(c.retry.attemptCount);
              FailDeep<5>(c);
            }),
            22u);
  EXPECT_EQ(handle->context->resultValue, 33);
  EXPECT_EQ(attempts.size(), 1u);
  // The exit skips the normal end of the pipeline, yet every arena must have been released.
  for (BumpArena* a : handle->context->arenas) EXPECT_EQ(a, nullptr);
}

TEST_F(LoopTest, RetriesWalkTheSwitchesThenReport) {
  EXPECT_EQ(Run([](CompileContext& c) {
              // Only the first attempt may initialize; doing so again would restore the switches
              // already given up and lose the walk.
              if (c.retry.attemptCount == 0) c.retry.Init();
              c.target->capabilityFlags &= ~0x8000u;  // no indexed-temporary switches
              attempts.push_back(c.retry.s47 << 2 | c.retry.s20 << 1 | c.retry.s51);
              c.Fail(kIcInternalCheck);
            }),
            20u);
  // s47, then s20 cleared, then s51 set, then the inlining switch, then no more.
  EXPECT_EQ(attempts, (std::vector<uint32_t>{0b110, 0b010, 0b000, 0b001, 0b001}));
}

TEST_F(LoopTest, EmissionRetriesStopAfter33Attempts) {
  EXPECT_EQ(Run([](CompileContext& c) {
              if (c.retry.attemptCount == 0) c.retry.Init();
              attempts.push_back(c.retry.attemptCount);
              // Both fields are set again on every attempt so that success keeps finding something
              // to give up. Only the limit ends the loop: attempts 0 to 32 run, and the last
              // returns normally with result 0.
              c.retry.perAttemptCounter = 1;
              c.retry.countdown = 1;
              c.retry.OnError(kIcOk);
              if (c.retry.retry) c.Fail(kIcRetryRequested);
            }),
            0u);
  EXPECT_EQ(attempts.size(), 33u);
  EXPECT_EQ(attempts.back(), 32u);
}

TEST_F(LoopTest, OutOfMemoryInsideAnAttemptNeverRetries) {
  EXPECT_EQ(Run([](CompileContext& c) {
              attempts.push_back(0);
              // Set beforehand to show that running out of memory overrides a retry already
              // requested.
              c.retry.retry = true;
              c.PassArena()->Alloc(0xFFFFFF00u);
            }),
            kScNoContext);
  EXPECT_EQ(attempts.size(), 1u);
}

TEST_F(LoopTest, StrayExceptionIsAnInternalError) {
  EXPECT_EQ(Run([](CompileContext&) { throw 5; }), 20u);
}

TEST_F(LoopTest, HandleStaysUsableAfterAFailure) {
  Run([](CompileContext& c) { c.Fail(kIcUnsupportedIlOpcode, 347); });
  EXPECT_EQ(Run([](CompileContext& c) { c.retry.Init(); }), kScOk);
  // The 347 left by the failed compile must not leak into the next one; the value is back at -1.
  EXPECT_EQ(handle->context->resultValue, -1);
}

// No step is installed, so the pipeline the handle was created with runs on a token stream without
// instructions.
TEST_F(LoopTest, VertexShaderWithoutItsOutputIsNoProgram) {
  EXPECT_EQ(ScCompilerCompile(handle, &in, &out), ScMapResult(kIcMissingInstr));
}

}  // namespace
