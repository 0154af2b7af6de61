// The command processor executes nothing: it takes buffers in submission order and retires them.
#include "sim/command_processor.h"

namespace sim {

ULONGLONG CommandProcessor::Submit(const ULONG* dwords, ULONG count, ULONG gpuMask) {
  Submission s{next_++, gpuMask, {}};
  if (dwords && count) s.dwords.assign(dwords, dwords + count);
  queued_.push_back(std::move(s));
  ULONGLONG stamp = queued_.back().stamp;
  if (autoRun_) Run();
  return stamp;
}

void CommandProcessor::Run() {
  for (Submission& s : queued_) {
    completed_ = s.stamp;
    consumed_.push_back(std::move(s));
  }
  queued_.clear();
}

}  // namespace sim
