// The miniport's command processor: consumes submitted command buffers in order and advances the
// completed stamp, which is what fences are tested against.
#pragma once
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

 private:
  bool autoRun_ = true;
  ULONGLONG next_ = 1;
  ULONGLONG completed_ = 0;
  std::vector<Submission> queued_;
  std::vector<Submission> consumed_;
};

}  // namespace sim
