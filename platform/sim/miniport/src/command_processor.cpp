// The command processor takes buffers in submission order, hands each to the GPU model and retires it.
#include "sim/command_processor.h"

#include <string>

namespace sim {

CommandProcessor::CommandProcessor() { model_.SetStopOnFault(false); }

void CommandProcessor::SetMemory(Translate translate) {
  model_.Memory().ClearSources();
  if (translate) model_.Memory().AddSource("command processor memory", std::move(translate));
}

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
    model_.Execute(s.dwords.data(), s.dwords.size(), "submission " + std::to_string(s.stamp));
    completed_ = s.stamp;
    consumed_.push_back(std::move(s));
  }
  queued_.clear();
}

}  // namespace sim
