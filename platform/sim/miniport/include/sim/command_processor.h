// The miniport's command processor: consumes submitted command buffers in order and advances the
// completed stamp, which is what fences are tested against. With a memory view it also carries out
// the two packets that write results to memory: the occlusion-count event and the end-of-pipe
// timestamp.
#pragma once
#include <functional>
#include <vector>

#include "win/types.h"

namespace sim {

class CommandProcessor {
 public:
  struct Submission {
    ULONGLONG stamp;
    ULONG gpuMask;
    std::vector<ULONG> dwords;
  };

  // Queues a copy of the dwords; returns the stamp of the submission (never 0). With autoRun the
  // submission is consumed at once.
  ULONGLONG Submit(const ULONG* dwords, ULONG count, ULONG gpuMask);
  // Consumes everything queued.
  void Run();
  bool Done(ULONGLONG stamp) const { return stamp <= completed_; }
  ULONGLONG Completed() const { return completed_; }
  ULONGLONG LastStamp() const { return next_ - 1; }
  // Off: submissions stay queued (their fences pending) until Run.
  void SetAutoRun(bool on) { autoRun_ = on; }
  const std::vector<Submission>& Consumed() const { return consumed_; }
  size_t Queued() const { return queued_.size(); }

  // The CPU view of `bytes` bytes at a GPU address, or null when no memory holds them.
  using Translate = std::function<void*(ULONGLONG gpuAddress, ULONG bytes)>;
  void SetMemory(Translate translate) { translate_ = std::move(translate); }
  // Each occlusion-count event writes every render backend's running count (bit 63 set) at
  // address + 16 b, then adds that backend's count; backends in `unwritten` are left as they are.
  void SetOcclusionCounts(std::vector<ULONGLONG> perBackend, ULONG unwritten = 0) {
    counts_ = std::move(perBackend);
    totals_.assign(counts_.size(), 0);
    unwritten_ = unwritten;
  }
  // Each timestamp write stores `next`, then advances it by `step`.
  void SetTimestamps(ULONGLONG next, ULONGLONG step) { stamp_ = next, stampStep_ = step; }
  // Delayed: the memory writes wait for FlushWrites, so readers see results not yet written.
  void SetDelayWrites(bool on) { delay_ = on; }
  void FlushWrites();
  size_t MemoryWrites() const { return writes_; }

 private:
  struct Write {
    ULONGLONG address;
    ULONGLONG value;
  };
  void Execute(const std::vector<ULONG>& dwords);
  void Store(ULONGLONG address, ULONGLONG value);
  Translate translate_;
  std::vector<ULONGLONG> counts_, totals_;
  ULONG unwritten_ = 0;
  ULONGLONG stamp_ = 0x1000, stampStep_ = 0x100;
  bool delay_ = false;
  std::vector<Write> pending_;
  size_t writes_ = 0;

  bool autoRun_ = true;
  ULONGLONG next_ = 1;
  ULONGLONG completed_ = 0;
  std::vector<Submission> queued_;
  std::vector<Submission> consumed_;
};

}  // namespace sim
