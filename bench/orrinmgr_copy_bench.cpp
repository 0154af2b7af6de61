// The processor copy routines the copy engine may install, against memcpy, on the same buffers in the
// same run, at 64 bytes, 4 KB, 64 KB and 1 MB; and the command bytes the copy module writes per copy
// rectangle and per fill rectangle, and of three-dimensional blit passes against the room reserved
// for them. Prints each routine's bytes per second as a share of memcpy's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "copymod/bc_private.h"
#include "orrin/transfer.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kSizes[] = {64, 4 << 10, 64 << 10, 1 << 20};

void* Memcpy(void* d, const void* s, ULONG n) { return std::memcpy(d, s, n); }

template <OrrinCpuCopyRoutine Routine>
void Copy(benchmark::State& state) {
  const ULONG bytes = static_cast<ULONG>(state.range(0));
  std::vector<BYTE> from(bytes, 0x5A), to(bytes);
  for (auto _ : state) {
    Routine(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (ULONG n : kSizes) b->Arg(n);
}

BENCHMARK(Copy<Memcpy>)->Name("memcpy")->Apply(Sizes);
BENCHMARK(Copy<ulOrrinPlainCopy>)->Name("plain")->Apply(Sizes);
BENCHMARK(Copy<pBcCopyStream>)->Name("stream")->Apply(Sizes);
BENCHMARK(Copy<pBcCopySse>)->Name("sse")->Apply(Sizes);
BENCHMARK(Copy<pBcCopySseAligned>)->Name("sse-aligned")->Apply(Sizes);

// Command bytes of one rectangle, written into fresh space on every iteration.
void Commands(benchmark::State& state, bool fill) {
  std::vector<ULONG> registers(0x2000, 0);
  BcInterface record{};
  record.size = kBcInterfaceBytes;
  record.version = kBcInterfaceVersion;
  const BcCreateInfo info{57, 0, 0, registers.data(), 0x1000};
  if (ulBcCreate(&info, &record) != kBcOk) {
    state.SkipWithError("no copy-module context");
    return;
  }
  std::vector<ULONG> space(256);
  BcSubmission submission{};
  submission.context = record.context;
  ULONG written = 0;
  for (auto _ : state) {
    BYTE* cmd = reinterpret_cast<BYTE*>(space.data());
    ULONG bytes = static_cast<ULONG>(space.size() * 4);
    if (fill) {
      BcFillRequest q{};
      q.destination = {0, 0x1000, 1024, 21, 1};
      q.rect = {0, 0, 64, 64};
      q.color = 0xFF00FF00;
      ulBcFill2D(&q, &submission, &cmd, &bytes);
    } else {
      BcCopyRequest q{};
      q.source = {0, 0x1000, 1024, 21, 1};
      q.destination = {0, 0x80000, 1024, 21, 1};
      q.sourceRect = {0, 0, 64, 64};
      q.destinationRect = {8, 8, 72, 72};
      ulBcCopy2D(&q, &submission, &cmd, &bytes);
    }
    written = static_cast<ULONG>(cmd - reinterpret_cast<BYTE*>(space.data()));
    benchmark::DoNotOptimize(space.data());
  }
  state.counters["command_bytes"] = written;
  vBcDestroyByInterface(&record);
}
BENCHMARK_CAPTURE(Commands, copy_rectangle, false);
BENCHMARK_CAPTURE(Commands, fill_rectangle, true);

// Command bytes of a three-dimensional blit pass against the room the operation driver reserves for
// it: 1376 bytes for one rectangle and 80 for each further one, 4608 for a chunk of four clips.
void Pass3D(benchmark::State& state, ULONG chip, ULONG rects, bool clips) {
  std::vector<ULONG> registers(0x2000, 0);
  BcInterface record{};
  record.size = kBcInterfaceBytes;
  record.version = kBcInterfaceVersion;
  const BcCreateInfo info{chip, 0, 0, registers.data(), 0x1000};
  if (ulBcCreate(&info, &record) != kBcOk) {
    state.SkipWithError("no copy-module context");
    return;
  }
  auto* context = static_cast<BcContext*>(record.context);
  std::vector<ULONG> space(4096);
  std::vector<BcRect> list(rects, BcRect{0, 0, 64, 64});
  ULONG written = 0, status = 0;
  for (auto _ : state) {
    BYTE* cmd = reinterpret_cast<BYTE*>(space.data());
    ULONG bytes = static_cast<ULONG>(space.size() * 4);
    BcBlitState st{};
    st.caps = *context->caps;
    st.vapMode = st.caps.vapModeBase + 1;
    st.sourceCount = 1;
    st.kind = kBcKindCopy;
    st.srcAddress = 0x100000, st.srcWidth = st.srcHeight = st.srcPitch = 256;
    st.dstAddress = 0x200000, st.dstWidth = st.dstHeight = st.dstPitch = 256;
    st.dstRect = {0, 0, 64, 64};
    st.rectCount = clips ? 1 : rects;
    st.dstRects = clips || rects == 1 ? nullptr : list.data();
    st.clipCount = clips ? 4 : 0;
    vBcWriterInit(context->writer, &cmd, &bytes, context, nullptr);
    status = ulBcEmitBlit(context->writer, &st);
    written = static_cast<ULONG>(cmd - reinterpret_cast<BYTE*>(space.data()));
    benchmark::DoNotOptimize(space.data());
  }
  if (status != kBcOk) state.SkipWithError("the pass failed");
  state.counters["command_bytes"] = written;
  state.counters["reserved_bytes"] = clips ? kBcClipChunkRoom : kBcFirstRectRoom + kBcMoreRectRoom * (rects - 1);
  vBcDestroyByInterface(&record);
}
BENCHMARK_CAPTURE(Pass3D, family4_one_rectangle, 57, 1, false);
BENCHMARK_CAPTURE(Pass3D, family4_eight_rectangles, 57, 8, false);
BENCHMARK_CAPTURE(Pass3D, family4_four_clips, 57, 1, true);
BENCHMARK_CAPTURE(Pass3D, second_generation_one_rectangle, 60, 1, false);
BENCHMARK_CAPTURE(Pass3D, second_generation_four_clips, 60, 1, true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nbytes per second against memcpy (this run)\n%12s", "");
  for (ULONG n : kSizes) std::printf(" %9u", n);
  std::printf("\n");
  for (const char* name : {"plain", "stream", "sse", "sse-aligned"}) {
    std::printf("%12s:", name);
    for (ULONG n : kSizes) {
      const std::string size = "/" + std::to_string(n);
      const double base = reporter.rates["memcpy" + size];
      std::printf(" %9.3f", base > 0 ? reporter.rates[name + size] / base : 0.0);
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
