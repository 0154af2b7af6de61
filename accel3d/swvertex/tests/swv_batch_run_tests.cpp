// Batch run: parts over real worker threads, the padded remainder, the zero input, the lane reductions,
// and the clip state that reaches batch record 0 and the clipper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/cpu.h"
#include "eng/eng.h"
#include "sim/miniport.h"
#include "swv_test_support.h"
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_list_convert.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_run.h"
#include "swvertex/swv_stage.h"

using namespace swvtest;

namespace {

constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};

// Returns a reference, so the same call reads and writes a record field at a byte offset. Pointers
// are kept 4 bytes apart in the record, which ties these tests to a 32-bit build.
template <typename T>
T& Word(BYTE* r, LONG off) {
  return *reinterpret_cast<T*>(r + off);
}

// Calls the stand-in program saw: copy and vertex count.
struct Calls {
  std::mutex m;
  std::vector<std::pair<BYTE*, DWORD>> seen;
};
Calls g_calls;

// Stands in for a generated program: position = stream 0's float4 + stream 1's first three floats; clip
// bits 0x2 (x < -w), 0x4 (x > w), 0x20 (z < 0); positions also to the auxiliary area, structure of arrays.
void __attribute__((fastcall)) FakeProgram(BYTE* pbCopy, DWORD ulVertices, BYTE* r) {
  {
    std::lock_guard<std::mutex> g(g_calls.m);
    g_calls.seen.emplace_back(pbCopy, ulVertices);
  }
  // The reductions start afresh in each call and stay separate by lane: AND from all ones, OR from
  // 0, the box from its start values. Folding lanes and parts into one result is left to the batch
  // run, which is what the tests check.
  for (DWORD l = 0; l < 4; ++l) {
    Word<DWORD>(r, SWV_BR_CLIP_AND + 4 * l) = ~0u;
    Word<DWORD>(r, SWV_BR_CLIP_OR + 4 * l) = 0;
    for (DWORD k = 0; k < 3; ++k) {
      Word<DWORD>(r, SWV_BR_BOX_MIN + 16 * k + 4 * l) = SWV_BOX_START_MIN;
      Word<DWORD>(r, SWV_BR_BOX_MAX + 16 * k + 4 * l) = SWV_BOX_START_MAX;
    }
  }
  // Works in whole groups of four, so a count that is not a multiple of 4 would still read and
  // write the rest of its last group.
  for (DWORD v = 0; v < ulVertices; v += 4) {
    for (DWORD l = 0; l < 4; ++l) {
      float p[4];
      std::memcpy(p, Word<BYTE*>(r, 0) + l * Word<DWORD>(r, SWV_BR_IN_STRIDES), 16);
      if (const BYTE* b = Word<BYTE*>(r, 4)) {
        float a[3];
        std::memcpy(a, b + l * Word<DWORD>(r, SWV_BR_IN_STRIDES + 4), 12);
        for (int c = 0; c < 3; ++c) p[c] += a[c];
      }
      // With w = 400, a vertex at x = -500 and z = -3 gets 0x2 | 0x20 = 0x22. Both x tests are
      // strict, so a vertex exactly on x = w or x = -w gets neither bit.
      const DWORD code = (p[0] < -p[3] ? 0x2 : 0) | (p[0] > p[3] ? 0x4 : 0) | (p[2] < 0 ? 0x20 : 0);
      if (BYTE* o = Word<BYTE*>(r, SWV_BR_OUT_POINTERS)) std::memcpy(o + l * Word<DWORD>(r, SWV_BR_OUT_STRIDES), p, 16);
      Word<DWORD*>(r, SWV_BR_CLIP_CODES)[l] = code;
      // A stride of 0 switches the auxiliary write off. Otherwise a group takes 16 floats, four x,
      // then four y, z and w.
      if (Word<DWORD>(r, SWV_BR_AUX_STRIDE))
        for (int c = 0; c < 4; ++c) reinterpret_cast<float*>(Word<BYTE*>(r, SWV_BR_AUX))[4 * c + l] = p[c];
      Word<DWORD>(r, SWV_BR_CLIP_AND + 4 * l) &= code;
      Word<DWORD>(r, SWV_BR_CLIP_OR + 4 * l) |= code;
      if (Word<DWORD>(r, SWV_BR_RUN_FLAGS) & SWV_RUN_BOX)
        for (DWORD k = 0; k < 3; ++k) {
          float& mn = Word<float>(r, SWV_BR_BOX_MIN + 16 * k + 4 * l);
          float& mx = Word<float>(r, SWV_BR_BOX_MAX + 16 * k + 4 * l);
          mn = std::fmin(mn, p[k]);
          mx = std::fmax(mx, p[k]);
        }
    }
    // Streams move on by their own group stride, not by 4 times the lane stride, and null streams
    // stay null. The pointers in the record are changed for good, so each run has to set them
    // anew.
    for (DWORD s = 0; s < 16; ++s)
      if (Word<BYTE*>(r, 4 * s)) Word<BYTE*>(r, 4 * s) += Word<DWORD>(r, SWV_BR_GROUP_STRIDES + 4 * s);
    if (Word<BYTE*>(r, SWV_BR_OUT_POINTERS)) Word<BYTE*>(r, SWV_BR_OUT_POINTERS) += 4 * Word<DWORD>(r, SWV_BR_OUT_STRIDES);
    // Four codes of 4 bytes each.
    Word<BYTE*>(r, SWV_BR_CLIP_CODES) += 16;
    Word<BYTE*>(r, SWV_BR_AUX) += Word<DWORD>(r, SWV_BR_AUX_STRIDE);
  }
}

// The same, 1000 added to every x it writes: tells which variant ran a vertex.
void __attribute__((fastcall)) FakeProgramPlus(BYTE* pbCopy, DWORD ulVertices, BYTE* r) {
  // Pointer and stride are read before the call because FakeProgram moves the output pointer in
  // the record past what it wrote.
  BYTE* o = Word<BYTE*>(r, SWV_BR_OUT_POINTERS);
  const DWORD cjStride = Word<DWORD>(r, SWV_BR_OUT_STRIDES);
  FakeProgram(pbCopy, ulVertices, r);
  for (DWORD v = 0; o && v < ulVertices; ++v) *reinterpret_cast<float*>(o + v * cjStride) += 1000.0f;
}

// Three worker threads started through the miniport stand-in, each running the device core's worker loop.
class WorkerThreads {
 public:
  static constexpr DWORD kCount = 3;
  WorkerThreads() {
    for (WorkerRecord& w : records) {
      w.lRun = 1;
      w.lStatus = -1;
      EngCreateEvent(&w.pIdleEvent);
      EngCreateEvent(&w.pWakeEvent);
      EngCreateEvent(&w.pExitEvent);
      EngSetEvent(w.pIdleEvent);  // the first fork finds it signalled
      // The thread gets the address of its record's run flag, so the record must stay in place
      // until the thread has ended.
      ThreadStartRequest r{sizeof(ThreadStartRequest), &ulWorkerThreadLoop, nullptr, const_cast<LONG*>(&w.lRun)};
      w.lThread = lStartSystemThread(&r, kHandle);
    }
    set = {records, 0, kCount};
  }
  // The order matters. Waiting for idle lets a running job finish; the job is cleared and lRun set
  // to 0 before the wake signal, so the woken loop finds both. The exit event is awaited before
  // the thread is closed and the events it uses are deleted.
  ~WorkerThreads() {
    for (WorkerRecord& w : records) {
      EngWaitForSingleObject(w.pIdleEvent, nullptr);
      w.pfnJob = nullptr;  // the stop signal wakes the loop once more
      w.lRun = 0;
      EngSetEvent(w.pWakeEvent);
      EngWaitForSingleObject(w.pExitEvent, nullptr);
      DWORD returned = 0;
      EngDeviceIoControl(kHandle, IOCTL_MINIPORT_CLOSE_THREAD, &w.lThread, sizeof w.lThread, nullptr, 0, &returned);
      EngDeleteEvent(w.pIdleEvent);
      EngDeleteEvent(w.pWakeEvent);
      EngDeleteEvent(w.pExitEvent);
    }
  }
  static inline const HANDLE kHandle = reinterpret_cast<HANDLE>(0x5640);
  sim::Board board;
  // Members are built before the constructor's body and destroyed after the destructor's body, so
  // the board and the miniport exist both while the threads are started and while they are closed.
  sim::Miniport miniport{board, kHandle};
  WorkerRecord records[kCount]{};
  WorkerSetEntry set{};
};

class SwvBatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    g_calls.seen.clear();
  }
  void TearDown() override {
    vSwvFreeExecContext(ctx);
    delete ctx;
    // Runs after the context is freed, so a block that the context did not give back fails the
    // test that left it.
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }
  // A context with the given worker set (or none) and a variant that reads 16 bytes of stream 0 and 12 of
  // stream 1.
  void Init(const WorkerSetEntry* set, DWORD workers, DWORD verticesPerPart = 256) {
    SwvWorkerInfo info{set, workers, verticesPerPart};
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kLimits, &cb, nullptr, set ? &info : nullptr), SWV_OK);
    // 0xC3 is the x86 return instruction: a fetch routine of one byte that does nothing.
    // FakeProgram reads its streams itself, so a valid offset is all the variant needs here.
    const BYTE ret = 0xC3;
    const LONG fetch = lSwvAppendRoutineData(ctx, &ret, 1);
    ASSERT_GE(fetch, 0);
    compiled.pCode = reinterpret_cast<const BYTE*>(&FakeProgram);
    bound.pCompiled = &compiled;
    bound.lRoutineOffset = fetch;
    // These byte counts decide whether a bound stream can be used: a non-zero stride below the
    // count makes the run read the zero input instead.
    bound.acjStreamBytes[0] = 16;
    bound.acjStreamBytes[1] = 12;
    draw.pProgram = &program;
    draw.apBound[0] = &bound;
    // The draw's address is kept in a DWORD. draw, bound and compiled are fixture members, so the
    // pointers between them hold for the whole test.
    ctx->aulRunParams[SWV_RP_BINDING] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&draw));
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    ctx->ulRunFlags = SWV_RUN_OUTPUTS | SWV_RUN_AUX_POSITIONS | SWV_RUN_BOX;
  }
  // Kind 0 is an input and kind 1 an output, as the tests below use it.
  void Bind(DWORD kind, DWORD index, const void* base, DWORD stride) {
    SwvBindRequest r{nullptr, kind, index, {}};
    r.binding.ulBound = 1;
    r.binding.pbBase = static_cast<const BYTE*>(base);
    r.binding.cjStride = stride;
    ASSERT_EQ(dSwvBindInput(ctx, &r), SWV_OK);
  }
  // Stream 0: vertex v at (v - 500, 0.5 v, v % 7 - 3, 400), 16 bytes apart; output 0 sized in whole groups.
  void Streams(DWORD vertices) {
    in.resize(4 * vertices);
    for (DWORD v = 0; v < vertices; ++v) {
      const float p[4] = {static_cast<float>(v) - 500.0f, 0.5f * static_cast<float>(v),
                          static_cast<float>(v % 7) - 3.0f, 400.0f};
      std::memcpy(&in[4 * v], p, 16);
    }
    // Rounded up to whole groups because the last one is written in full: 1002 vertices get room
    // for 1004. The -1 fill shows what was not written. The vector's address is bound next, so
    // later resets use std::fill and keep the storage.
    out.assign(4 * ((vertices + 3) & ~3u), -1.0f);
    Bind(0, 0, in.data(), 16);
    Bind(1, 0, out.data(), 16);
  }
  DWORD Run(DWORD vertices) {
    ctx->ulVertexCount = vertices;
    return dSwvRunBatch(ctx);
  }
  const DWORD* Codes() const { return reinterpret_cast<const DWORD*>(ctx->aMarkers[0].pbData); }
  // Sorted because parts on different threads log their calls in no fixed order.
  std::vector<DWORD> JobCounts() const {
    std::vector<DWORD> v;
    for (const auto& c : g_calls.seen) v.push_back(c.second);
    std::sort(v.begin(), v.end());
    return v;
  }

  SwvCallbacks cb{};
  SwvExecContext* ctx = nullptr;
  SwvCompiledVariant compiled{};
  SwvBoundVariant bound{};
  SwvProgramRecord program{};
  SwvDrawRecord draw{};
  std::vector<float> in, out;
};

DWORD Expected(const float* p) {
  return (p[0] < -p[3] ? 0x2 : 0) | (p[0] > p[3] ? 0x4 : 0) | (p[2] < 0 ? 0x20 : 0);
}

TEST_F(SwvBatchRun, ThreeVerticesRunAsOnePaddedGroupWithOnlyTheirLanesReduced) {
  Init(nullptr, 0);
  // All three lie right of x = w; a fourth lane taken in would clear the AND and lower the box.
  const float p[12] = {450, 1, 2, 400, 460, -5, 3, 400, 470, 2, 1, 400};
  out.assign(16, -1.0f);
  Bind(0, 0, p, 16);
  Bind(1, 0, out.data(), 16);
  ASSERT_EQ(Run(3), SWV_OK);
  // Without workers there is one call, and the count of 3 is rounded up to 4.
  ASSERT_EQ(g_calls.seen.size(), 1u);
  EXPECT_EQ(g_calls.seen[0].second, 4u);
  EXPECT_EQ(0, std::memcmp(out.data(), p, sizeof p));
  for (DWORD v = 0; v < 3; ++v) EXPECT_EQ(Codes()[v], 0x4u);
  EXPECT_EQ(ctx->ulClipAnd, 0x4u);
  EXPECT_EQ(ctx->ulClipOr, 0x4u);
  // Minimum x, y, z, then maximum x, y, z.
  const float box[6] = {450, -5, 1, 470, 2, 3};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(ctx->afBox[k], box[k]) << k;
}

TEST_F(SwvBatchRun, StrideZeroInputIsReadFromItsBaseAndAMissingOneReadsZeros) {
  Init(nullptr, 0);
  Streams(8);
  // With stride 0 each vertex reads the same 12 bytes, so 1000 is added to each x, in the second
  // group as well as in the first.
  const float add[3] = {1000, 0, 0};
  Bind(0, 1, add, 0);
  ASSERT_EQ(Run(8), SWV_OK);
  for (DWORD v = 0; v < 8; ++v) EXPECT_EQ(out[4 * v], in[4 * v] + 1000) << v;
  // Unbound: the variant's 12 bytes come from the zero input.
  SwvBindRequest unbind{nullptr, 0, 1, {}};
  ASSERT_EQ(dSwvBindInput(ctx, &unbind), SWV_OK);
  ASSERT_EQ(Run(8), SWV_OK);
  for (DWORD v = 0; v < 8; ++v) EXPECT_EQ(out[4 * v], in[4 * v]) << v;
  // A stream that must be replaced but reads more than the zero input holds.
  bound.acjStreamBytes[1] = 257;
  g_calls.seen.clear();
  EXPECT_EQ(Run(8), SWV_ERR_INVALID);
  EXPECT_TRUE(g_calls.seen.empty());
  // A stride shorter than the need also means the zero input.
  bound.acjStreamBytes[1] = 12;
  // The stride of 8 is below the 12 bytes needed. Had the stream been read after all, the first
  // vertex would come out 7 too large.
  const float shortStream[64] = {7};
  Bind(0, 1, shortStream, 8);
  ASSERT_EQ(Run(8), SWV_OK);
  for (DWORD v = 0; v < 8; ++v) EXPECT_EQ(out[4 * v], in[4 * v]) << v;
}

TEST_F(SwvBatchRun, BadRequestsAnswerTwo) {
  Init(nullptr, 0);
  Streams(8);
  // 4 * 0x40000000 is 2^32, which wraps to 0 in 32 bits, so a size worked out without a check
  // would look tiny.
  EXPECT_EQ(Run(0x40000000u), SWV_ERR_INVALID) << "4a + 16 past 32 bits";
  bound.pCompiled = nullptr;
  EXPECT_EQ(Run(8), SWV_ERR_INVALID);
  // Each broken field is put back before the next one is broken, so each refusal has a single
  // cause.
  bound.pCompiled = &compiled;
  compiled.pCode = nullptr;
  EXPECT_EQ(Run(8), SWV_ERR_INVALID);
  compiled.pCode = reinterpret_cast<const BYTE*>(&FakeProgram);
  Bind(1, 0, out.data(), 260);
  EXPECT_EQ(Run(8), SWV_ERR_INVALID) << "output stride past the local area's lane";
  EXPECT_TRUE(g_calls.seen.empty());
}

TEST_F(SwvBatchRun, ThousandVerticesSplitOverThreePartsMatchOnePart) {
  WorkerThreads workers;
  for (DWORD vertices : {1000u, 1002u}) {
    SCOPED_TRACE(vertices);
    // The loop gives each vertex count a fresh context, while the worker threads live on through
    // both rounds.
    TearDown();
    SetUp();
    Init(&workers.set, WorkerThreads::kCount);
    // One register copy more than there are workers.
    ASSERT_EQ(ctx->ulCopies, 4u);
    Streams(vertices);
    ASSERT_EQ(Run(vertices), SWV_OK);
    // ulSplit is still 0 in this run, so one thread does the work, and its outputs, codes and
    // reductions become the reference for the split run.
    const std::vector<float> one = out;
    const std::vector<DWORD> oneCodes(Codes(), Codes() + vertices);
    const DWORD oneAnd = ctx->ulClipAnd, oneOr = ctx->ulClipOr;
    float oneBox[6];
    std::memcpy(oneBox, ctx->afBox, sizeof oneBox);

    g_calls.seen.clear();
    std::fill(out.begin(), out.end(), -1.0f);
    ctx->ulSplit = 1;
    ASSERT_EQ(Run(vertices), SWV_OK);
    // 1000 vertices are 250 groups, shared out as 83, 83 and 84, which is 332, 332 and 336
    // vertices. 1002 has the same 250 whole groups, and its last two vertices run as one padded
    // group of 4, which sorts to the front.
    std::vector<DWORD> expected = {332, 332, 336};
    if (vertices % 4) expected.insert(expected.begin(), 4);
    EXPECT_EQ(JobCounts(), expected);
    std::set<BYTE*> copies;
    for (const auto& c : g_calls.seen) copies.insert(c.first);
    // Each of the three parts has a register copy of its own. For 1002 vertices there are four
    // calls but still three copies, so the remainder reuses one of them.
    EXPECT_EQ(copies.size(), 3u);
    EXPECT_EQ(0, std::memcmp(out.data(), one.data(), 16 * vertices));
    EXPECT_EQ(0, std::memcmp(Codes(), oneCodes.data(), 4 * vertices));
    for (DWORD v = 0; v < vertices; ++v) ASSERT_EQ(Codes()[v], Expected(&in[4 * v])) << v;
    EXPECT_EQ(ctx->ulClipAnd, oneAnd);
    EXPECT_EQ(ctx->ulClipOr, oneOr);
    // 0x2 comes from the vertices below 100 (x < -400), 0x4 from those above 900 (x > 400), and
    // 0x20 from those where v % 7 is below 3.
    EXPECT_EQ(ctx->ulClipOr, 0x26u);
    EXPECT_EQ(0, std::memcmp(ctx->afBox, oneBox, sizeof oneBox));
    // The largest x belongs to the last real vertex: 499 for 1000 vertices and 501 for 1002, where
    // the two padding lanes must not count.
    EXPECT_EQ(ctx->afBox[3], static_cast<float>(vertices - 1) - 500.0f);
    // The positions of every vertex reached the auxiliary area at its own place.
    const float* aux = reinterpret_cast<const float*>(ctx->auxOutput.pbData);
    // Vertex 999 is lane 3 of group 249, so its x is float 16 * 249 + 3 = 3987.
    EXPECT_EQ(aux[16 * (999 / 4) + 999 % 4], in[4 * 999]);
    for (const SwvJob& j : ctx->aJobs) EXPECT_EQ(j.ulBusy, 0u);
  }
}

TEST_F(SwvBatchRun, HundredForksInARowThroughThreeWorkerThreads) {
  WorkerThreads workers;
  Init(&workers.set, WorkerThreads::kCount);
  Streams(1000);
  ctx->ulSplit = 1;
  ASSERT_EQ(Run(1000), SWV_OK);
  const std::vector<float> first = out;
  for (int i = 0; i < 100; ++i) {
    std::fill(out.begin(), out.end(), -1.0f);
    ASSERT_EQ(Run(1000), SWV_OK);
    ASSERT_EQ(0, std::memcmp(out.data(), first.data(), 16 * 1000)) << "fork " << i;
  }
  // Three calls for the first run and three for each of the 100 that follow.
  EXPECT_EQ(g_calls.seen.size(), 303u);
}

TEST_F(SwvBatchRun, PartsBeyondTheSetsWorkersRunOnTheCallingThread) {
  WorkerThreads workers;
  Init(&workers.set, WorkerThreads::kCount);
  // Lowered after Init, so the context is already set up for three workers. The parts keep their
  // sizes, and those without a worker must still be run before the call returns.
  workers.set.ulCount = 1;
  Streams(1000);
  ctx->ulSplit = 1;
  ASSERT_EQ(Run(1000), SWV_OK);
  EXPECT_EQ(JobCounts(), (std::vector<DWORD>{332, 332, 336}));
  for (DWORD v = 0; v < 1000; ++v) ASSERT_EQ(out[4 * v], in[4 * v]) << v;
  workers.set.ulCount = WorkerThreads::kCount;
}

TEST_F(SwvBatchRun, OutputStrideZeroStartsEveryPartAtPartZerosAddresses) {
  WorkerThreads workers;
  Init(&workers.set, WorkerThreads::kCount);
  Streams(1000);
  ctx->ulSplit = 1;
  ctx->ulContextFlags |= SWV_CTX_OUTPUT_STRIDE_0;
  ASSERT_EQ(Run(1000), SWV_OK);
  for (DWORD i = 1; i < 3; ++i) {
    EXPECT_EQ(Word<BYTE*>(ctx->apbBatch[i], SWV_BR_OUT_BASE), Word<BYTE*>(ctx->apbBatch[0], SWV_BR_OUT_BASE));
    EXPECT_EQ(Word<BYTE*>(ctx->apbBatch[i], SWV_BR_AUX), Word<BYTE*>(ctx->apbBatch[0], SWV_BR_AUX));
    EXPECT_EQ(Word<DWORD>(ctx->apbBatch[i], SWV_BR_AUX_STRIDE), 0u);
  }
  // The clip codes still go to each vertex's own word.
  for (DWORD v = 0; v < 1000; ++v) ASSERT_EQ(Codes()[v], Expected(&in[4 * v])) << v;
}

TEST_F(SwvBatchRun, PackedOutputsOfEveryPartLandInTheirOwnRows) {
  WorkerThreads workers;
  Init(&workers.set, WorkerThreads::kCount);
  Streams(1000);
  SwvOutputDecl map[4] = {};  // four outputs, all of register 0's element: 16 bytes a vertex
  compiled.pOutputMap = map;
  compiled.ulOutputMapCount = 4;
  // SWV_RUN_OUTPUTS is left out, so the result is looked for in the context's packed area and not
  // in out.
  ctx->ulRunFlags = SWV_RUN_PACKED | SWV_RUN_AUX_POSITIONS;
  ctx->ulSplit = 1;
  ASSERT_EQ(Run(1000), SWV_OK);
  EXPECT_EQ(g_calls.seen.size(), 3u);
  EXPECT_EQ(ctx->cjPackedStride, 16u);
  ASSERT_GE(ctx->packedOutput.cjCapacity, 16u * 1000);
  // Stream 1 is not bound and adds zeros, so the packed rows must equal the input byte for byte,
  // across the borders between parts too.
  EXPECT_EQ(0, std::memcmp(ctx->packedOutput.pbData, in.data(), 16 * 1000));
}

TEST_F(SwvBatchRun, RebindFlagRunsTheRemainderWithVariantZero) {
  Init(nullptr, 0);
  Streams(10);
  SwvCompiledVariant plus = compiled;
  plus.pCode = reinterpret_cast<const BYTE*>(&FakeProgramPlus);
  SwvBoundVariant bound1 = bound;
  bound1.pCompiled = &plus;
  draw.apBound[1] = &bound1;
  ctx->ulVariantIndex = 1;
  // Ten vertices are two whole groups and a remainder of two. The groups run with variant 1, which
  // adds 1000, and vertices 8 and 9 with variant 0, whose index is left in the context afterwards.
  // That is why the second half sets it to 1 again.
  ctx->ulRunFlags |= SWV_RUN_REBIND_TAIL;
  ASSERT_EQ(Run(10), SWV_OK);
  for (DWORD v = 0; v < 10; ++v) EXPECT_EQ(out[4 * v], in[4 * v] + (v < 8 ? 1000.0f : 0.0f)) << v;
  EXPECT_EQ(ctx->ulVariantIndex, 0u);
  // Without the flag the remainder keeps the run's variant.
  ctx->ulVariantIndex = 1;
  ctx->ulRunFlags &= ~SWV_RUN_REBIND_TAIL;
  ASSERT_EQ(Run(10), SWV_OK);
  for (DWORD v = 0; v < 10; ++v) EXPECT_EQ(out[4 * v], in[4 * v] + 1000.0f) << v;
}

TEST_F(SwvBatchRun, PositionFlagBindsThePositionOutputAndRunsNoRemainder) {
  Init(nullptr, 0);
  Streams(7);
  SwvBindRequest unbind{nullptr, 1, 0, {}};
  ASSERT_EQ(dSwvBindInput(ctx, &unbind), SWV_OK);
  // The position output is bound but not in the active list.
  ctx->aOutputs[0].ulBound = 1;
  ctx->aOutputs[0].pbBase = reinterpret_cast<const BYTE*>(out.data());
  ctx->aOutputs[0].cjStride = 16;
  ctx->ulRunFlags = SWV_RUN_OUTPUTS | SWV_RUN_BIND_POSITION;
  ASSERT_EQ(Run(7), SWV_OK);
  ASSERT_EQ(g_calls.seen.size(), 1u);
  // Of the seven vertices the one whole group runs. Vertices 4 to 6 are dropped, so the fifth row
  // of out still holds its -1 fill.
  EXPECT_EQ(g_calls.seen[0].second, 4u);
  EXPECT_EQ(0, std::memcmp(out.data(), in.data(), 16 * 4));
  EXPECT_EQ(out[4 * 4], -1.0f);
  // Four lanes of 16 bytes per group.
  EXPECT_EQ(Word<DWORD>(ctx->apbBatch[0], SWV_BR_AUX_STRIDE), 64u);
}

// What the second-stage stand-in saw: its vertex count and the record words a gather routine reads.
struct SecondStageCall {
  DWORD ulVertices;
  const BYTE* pbInput0;
  DWORD cjInputStride;
  DWORD ulIndexData, ulSpan, ulBase;
  const BYTE* pbFetch;
};
std::vector<SecondStageCall> g_second;
void __attribute__((fastcall)) FakeSecondStage(BYTE*, DWORD ulVertices, BYTE* r) {
  g_second.push_back({ulVertices, Word<BYTE*>(r, 0), Word<DWORD>(r, SWV_BR_IN_STRIDES),
                      Word<DWORD>(r, SWV_BR_INDEX_PTR), Word<DWORD>(r, SWV_BR_INDEX_SPAN),
                      Word<DWORD>(r, SWV_BR_BASE_VERTEX), Word<const BYTE*>(r, SWV_BR_FETCH)});
}

// A draw with a second-stage program: variant 3 over the draw's vertex range into the packed outputs, then
// the second stage once per primitive through the gather routine of its list or strip form.
TEST_F(SwvBatchRun, TwoStageRunOfAStripThroughTheSecondStageProgram) {
  Init(nullptr, 0);
  Streams(16);
  SwvOutputDecl map[4] = {};  // 16 bytes a vertex, all of register 0
  SwvCompiledVariant first = compiled;
  first.pOutputMap = map;
  first.ulOutputMapCount = 4;
  SwvBoundVariant bound3 = bound;
  bound3.pCompiled = &first;
  draw.apBound[3] = &bound3;
  SwvCompiledVariant second{};
  second.pCode = reinterpret_cast<const BYTE*>(&FakeSecondStage);
  const BYTE ret = 0xC3;
  // Each append gives another offset, so the fetch pointer seen later tells which of the four
  // routines was chosen.
  for (LONG& o : second.alInputRoutines) o = lSwvAppendRoutineData(ctx, &ret, 1);
  // The routines were made for triangles (class 2), as opcode 120 declared.
  auto declare = [&](DWORD cls) {
    // The buffer is set up on the first call only. A second call overwrites the same four entries,
    // which is how the test changes the class later.
    if (!ctx->inputRoutines.pCallbacks) {
      ASSERT_EQ(dSwvBufInit(&ctx->inputRoutines, &cb, 0), SWV_OK);
    }
    ASSERT_EQ(dSwvBufReserve(4 * sizeof(SwvInputRoutineEntry), &ctx->inputRoutines), SWV_OK);
    auto* e = reinterpret_cast<SwvInputRoutineEntry*>(ctx->inputRoutines.pbData);
    for (DWORD k = 0; k < 4; ++k) e[k] = {{1, 0}, cls, second.alInputRoutines[k], k};
    ctx->inputRoutines.cjUsed = 4 * sizeof(SwvInputRoutineEntry);
  };
  declare(2);
  std::vector<WORD> indices;
  DWORD* w = ctx->aulRunParams;
  auto draw8 = [&](std::vector<WORD> list) {
    // The list moves into a vector outside the lambda because its address is put in the run
    // parameters and compared after the lambda has returned.
    indices = std::move(list);
    w[SWV_RP_KIND] = 8;
    w[4] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&second));
    w[5] = 0;
    w[6] = static_cast<DWORD>(indices.size());
    w[SWV_RP_INDEX_SIZE] = 2;
    w[SWV_RP_INDEX_DATA] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(indices.data()));
    // 7 is a marker: the run must set both words back to 0, which is checked after the first draw.
    w[SWV_RUN_PARAM_WORDS] = w[SWV_RUN_PARAM_WORDS + 1] = 7;
    g_calls.seen.clear();
    g_second.clear();
    return dSwvBatchConverted(ctx);
  };
  // A restart index: the strip is walked into a list of (2, 3, 4), (3, 4, 5), (6, 7, 8).
  ASSERT_EQ(draw8({2, 3, 4, 5, 0xFFFF, 6, 7, 8}), SWV_OK);
  EXPECT_EQ(0, std::memcmp(ctx->packedOutput.pbData, &in[4 * 2], 16 * 7)) << "vertices 2-8, packed";
  // One call covers the three triangles, and its count is 3, not padded to 4. The indices run from
  // 2 to 8, so the base is 2, the span 6, and the first stage handled 7 vertices.
  ASSERT_EQ(g_second.size(), 1u);
  const SecondStageCall& a = g_second[0];
  EXPECT_EQ(a.ulVertices, 3u);
  EXPECT_EQ(a.pbInput0, ctx->packedOutput.pbData);
  EXPECT_EQ(a.cjInputStride, 16u);
  EXPECT_EQ(a.ulIndexData, static_cast<DWORD>(reinterpret_cast<uintptr_t>(ctx->indexList.pbData)));
  EXPECT_EQ(a.ulSpan, 6u);
  EXPECT_EQ(a.ulBase, 2u);
  EXPECT_EQ(a.pbFetch, ctx->routineCode.pbData + second.alInputRoutines[0]) << "the 16-bit list form";
  EXPECT_EQ(w[SWV_RUN_PARAM_WORDS], 0u);
  EXPECT_EQ(w[SWV_RUN_PARAM_WORDS + 1], 0u);
  // No restart: the strip itself, read through the strip form.
  ASSERT_EQ(draw8({2, 3, 4, 5, 6}), SWV_OK);
  ASSERT_EQ(g_second.size(), 1u);
  EXPECT_EQ(g_second[0].ulVertices, 3u);
  // Five indices without a restart make three triangles as they stand, so the caller's own index
  // data is passed on and no list is built. The third routine, not the first, is used to read it.
  EXPECT_EQ(g_second[0].ulIndexData, w[SWV_RP_INDEX_DATA]);
  EXPECT_EQ(w[SWV_RP_INDEX_DATA], static_cast<DWORD>(reinterpret_cast<uintptr_t>(indices.data())));
  EXPECT_EQ(g_second[0].pbFetch, ctx->routineCode.pbData + second.alInputRoutines[2]);
  // A second stage made for lines refuses a triangle strip before anything runs.
  declare(1);
  EXPECT_EQ(draw8({2, 3, 4, 5, 6}), SWV_ERR_MISSING);
  EXPECT_TRUE(g_calls.seen.empty());
  EXPECT_TRUE(g_second.empty());
}

TEST_F(SwvBatchRun, ClipStateReachesRecordZeroAndTheClipper) {
  Init(nullptr, 0);
  ASSERT_EQ(dSwvClipInit(&ctx->clipper, nullptr), SWV_OK);
  SwvOutputState s{};
  const float g[4] = {2.0f, 4.0f, 8.0f, 0.5f};  // gR, gL, gT, gB
  std::memcpy(s.afGuardBand, g, sizeof g);
  const float vp[6] = {320, -240, 1, 320, 240, 0};
  std::memcpy(s.afViewport, vp, sizeof vp);
  for (int p = 0; p < 6; ++p)
    for (int j = 0; j < 4; ++j) s.aafUserPlanes[p][j] = static_cast<float>(10 * p + j);
  s.ulUserPlanes = 2;
  int user = 0;
  s.pvContext = &user;
  // The address of a local serves as a recognisable value. The test compares it and never calls
  // through it.
  s.pfnClipIndexed = &user;
  s.aulReserved[0] = 0x11;
  s.aulReserved[1] = 0x22;
  s.ulOutputMode = 3;
  ASSERT_EQ(vSwvSetClipState(&s, ctx), SWV_OK);
  BYTE* r = ctx->apbBatch[0];
  // The record holds reciprocals, 1/2, 1/4, 1/8 and 1/0.5, each repeated in the four lanes.
  const float rows[4] = {0.5f, 0.25f, 0.125f, 2.0f};
  for (int k = 0; k < 4; ++k)
    for (int l = 0; l < 4; ++l) EXPECT_EQ(Word<float>(r, SWV_BR_GUARD_BAND + 16 * k + 4 * l), rows[k]);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(Word<float>(r, SWV_BR_VIEWPORT + 16 * k + 12), vp[k]);
  // A plane takes 64 bytes, a component 16 and a lane 4, so this is plane 1, component 3, lane 2:
  // 10 * 1 + 3 = 13.
  EXPECT_EQ(Word<float>(r, SWV_BR_USER_PLANES + 64 * 1 + 16 * 3 + 8), 13.0f);
  EXPECT_EQ(Word<DWORD>(r, SWV_BR_PLANE_COUNT), 2u);
  EXPECT_EQ(Word<DWORD>(r, SWV_BR_RESERVED + 4), 0x22u);
  // In terms of the guard band: -1/gL, 1/gR, -1/gB, 1/gT, then gL, gR, gB, gT. With gL = 4 and gR
  // = 2 the first two are -0.25 and 0.5.
  const float q[8] = {-0.25f, 0.5f, -2.0f, 0.125f, 4.0f, 2.0f, 0.5f, 8.0f};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ctx->clipper.pfQ[k], q[k]) << k;
  // Compared as an integer because the sign bit alone is -0.0, which a float comparison would take
  // as equal to 0.
  EXPECT_EQ(reinterpret_cast<const DWORD*>(ctx->clipper.pfQ)[8], 0x80000000u);
  EXPECT_EQ(reinterpret_cast<const DWORD*>(ctx->clipper.pfQ)[9], 0u);
  EXPECT_EQ(ctx->clipper.ulUserPlanes, 2u);
  EXPECT_EQ(ctx->clipper.aafUserPlanes[1][2], 12.0f);
  EXPECT_EQ(ctx->clipper.pvUser, &user);
  EXPECT_EQ(ctx->pfnClipIndexed, &user);
  EXPECT_EQ(ctx->ulOutputMode, 3u);
  // Seven planes would write the seventh into the clip-code AND row.
  Word<DWORD>(r, SWV_BR_CLIP_AND) = 0x5A5A;
  s.ulUserPlanes = 7;
  EXPECT_EQ(vSwvSetClipState(&s, ctx), SWV_ERR_INVALID);
  // The refusal must leave the record as it was: the marker survives and the plane count is still
  // the 2 of the earlier call.
  EXPECT_EQ(Word<DWORD>(r, SWV_BR_CLIP_AND), 0x5A5Au);
  EXPECT_EQ(Word<DWORD>(r, SWV_BR_PLANE_COUNT), 2u);
}

}  // namespace
