// The command processor takes buffers in submission order, hands each to the GPU model and retires it.
#include "sim/command_processor.h"

#include <string>

namespace sim {

CommandProcessor::CommandProcessor() { model_.SetStopOnFault(false); }

void CommandProcessor::SetMemory(Translate translate) {
  model_.Memory().ClearSources();
  if (translate) model_.Memory().AddSource("command processor memory", std::move(translate));
}

ULONGLONG CommandProcessor::Submit(const ULONG* dwords, ULONG count, ULONG gpuMask, Engine engine) {
  Submission s{next_++, gpuMask, {}, engine};
  if (dwords && count) s.dwords.assign(dwords, dwords + count);
  // Two engines can wait on each other only once the second one has work.
  if (engine == dma) model_.SetBlockOnWait(true);
  queued_.push_back(std::move(s));
  ULONGLONG stamp = queued_.back().stamp;
  if (autoRun_) Run();
  return stamp;
}

// The engine's queued buffers in order, until one is held at a wait; true when any dword ran.
bool CommandProcessor::RunEngine(Engine engine) {
  bool progress = false;
  for (size_t i = 0; i < queued_.size();) {
    Submission& s = queued_[i];
    if (s.engine != engine) {
      ++i;
      continue;
    }
    const std::string name = (engine == dma ? "DMA submission " : "submission ") + std::to_string(s.stamp);
    const ULONG* words = s.dwords.data() + s.resumeAt;
    const size_t left = s.dwords.size() - s.resumeAt;
    if (engine == dma) model_.ExecuteDma(words, left, name);
    else model_.Execute(words, left, name);
    const size_t held = model_.BlockedAt();
    if (held != gpu::Gpu::kNotBlocked) {
      progress |= held > 0;
      s.resumeAt += held;
      return progress;
    }
    progress = true;
    consumed_.push_back(std::move(s));
    queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return progress;
}

void CommandProcessor::Run() {
  for (bool progress = true; progress;) {
    progress = RunEngine(graphics);
    progress = RunEngine(dma) || progress;
  }
  // A stamp is complete when it and every stamp before it are.
  completed_ = queued_.empty() ? next_ - 1 : queued_.front().stamp - 1;
}

void CommandProcessor::Finish() {
  Run();
  if (queued_.empty()) return;
  model_.SetBlockOnWait(false);
  Run();
  model_.SetBlockOnWait(true);
}

}  // namespace sim
