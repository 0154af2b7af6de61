// 1 MB of 16-dword packets an iteration, each under its own reservation and commit on a 1 MB ring
// (so every iteration wraps once), beside BM_PlainCopy, which copies the same words into a buffer
// of the same size. The reader keeps up at once: only the writer's work is measured. After the
// usual table the ring's rate is printed as a ratio to the copy's, both from this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_ring.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kRingDwords = 0x40000;  // 1 MB
constexpr ULONG kPacketDwords = 16;
constexpr ULONG kPackets = kRingDwords / kPacketDwords;

std::vector<ULONG> Stream() {
  std::vector<ULONG> s;
  for (ULONG i = 0; i < kPackets; ++i) {
    s.push_back(ulCmmqsType3(0x69, kPacketDwords - 1));
    for (ULONG k = 1; k < kPacketDwords; ++k) s.push_back(i * kPacketDwords + k);
  }
  return s;
}

struct Board {
  explicit Board(bool staging) : memory(kRingDwords), stage(staging ? kRingDwords : 0) {
    chip.line = CmmqsChipLine::B;
    chip.registers = registers.data();
    vCmmqsRingInit(&ring, &chip);
    vCmmqsRingAttach(&ring, memory.data(), kRingDwords, staging ? stage.data() : nullptr, &wb, 0);
    wb.flags = CMMQS_WB_READ_POINTER_WRITEBACK;
  }
  CmmqsChip chip{};
  std::vector<ULONG> registers = std::vector<ULONG>(0x4000);
  std::vector<ULONG> memory, stage;
  CmmqsWriteBackBlock wb{};
  CmmqsRing ring{};
};

void BM_RingReserveCommit(benchmark::State& state) {
  Board board(state.range(0) != 0);
  CmmqsRing* ring = &board.ring;
  for (auto _ : state) {
    for (ULONG i = 0; i < kPackets; ++i) {
      ULONG* p = pCmmqsRingReserve(ring, kPacketDwords);
      if (!p) {
        state.SkipWithError("no room");
        return;
      }
      p[0] = ulCmmqsType3(0x69, kPacketDwords - 1);
      for (ULONG k = 1; k < kPacketDwords; ++k) p[k] = i * kPacketDwords + k;
      vCmmqsRingCommit(ring, p + kPacketDwords);
      board.wb.readPointer = board.wb.writeIndex;  // the command processor keeps up
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRingDwords);
}
BENCHMARK(BM_RingReserveCommit)->Arg(0)->Arg(1);

void BM_PlainCopy(benchmark::State& state) {
  std::vector<ULONG> source = Stream();
  std::vector<ULONG> target(kRingDwords);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kRingDwords * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kRingDwords);
}
BENCHMARK(BM_PlainCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a) {
    double copy = reporter.rates["BM_PlainCopy"];
    return copy > 0 ? reporter.rates[a] / copy : 0.0;
  };
  std::printf("\nrate of the ring writer / rate of memcpy (same 1 MB of words, this run)\n");
  std::printf("%-28s %8.3f\n", "reserve/commit", ratio("BM_RingReserveCommit/0"));
  std::printf("%-28s %8.3f\n", "reserve/commit, staging", ratio("BM_RingReserveCommit/1"));
  benchmark::Shutdown();
  return 0;
}
