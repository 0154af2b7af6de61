// The miniport's command processor: consumes submitted command buffers in order and advances the
// completed stamp, which is what fences are tested against. Each buffer is handed to the GPU model,
// which runs its packets over the memory view it is given (result writes, register state, draws);
// what the model cannot carry out it records as a fault and the buffer goes on, since a test may
// give it only the memory it reads back. Buffers of the DMA engine (accel3d's second command
// buffer) go to the same model's DMA engine, in order among themselves; once one was submitted, a
// buffer stopped at a wait that the other engine's later buffer satisfies is held and resumed there.
#pragma once
#include <functional>
#include <vector>

#include "sim/gpu/gpu.h"
#include "win/types.h"

namespace sim {

class CommandProcessor {
 public:
  CommandProcessor();
  enum Engine : ULONG { graphics = 0, dma = 1 };
  struct Submission {
    ULONGLONG stamp;
    ULONG gpuMask;
    std::vector<ULONG> dwords;
    Engine engine = graphics;
    size_t resumeAt = 0;  // dwords already run: the buffer is held at the wait there
  };

  // Queues a copy of the dwords; returns the stamp of the submission (never 0). With autoRun the
  // submission is consumed at once.
  ULONGLONG Submit(const ULONG* dwords, ULONG count, ULONG gpuMask, Engine engine = graphics);
  // Consumes everything queued that can run; a buffer held at a wait stays queued.
  void Run();
  // Runs as far as it can, then runs each held buffer on past its wait, which the model then
  // records as an endless-wait fault, so nothing stays queued.
  void Finish();
  bool Done(ULONGLONG stamp) const { return stamp <= completed_; }
  ULONGLONG Completed() const { return completed_; }
  ULONGLONG LastStamp() const { return next_ - 1; }
  // Off: submissions stay queued (their fences pending) until Run.
  void SetAutoRun(bool on) { autoRun_ = on; }
  const std::vector<Submission>& Consumed() const { return consumed_; }
  size_t Queued() const { return queued_.size(); }

  // The CPU view of `bytes` bytes at a GPU address, or null when no memory holds them; the
  // model's memory source (null: the model sees no memory).
  using Translate = std::function<void*(ULONGLONG gpuAddress, ULONG bytes)>;
  void SetMemory(Translate translate);
  // Each occlusion-count event writes every render backend's running count (bit 63 set) at
  // address + 16 b, then adds that backend's count; backends in `unwritten` are left as they are.
  void SetOcclusionCounts(std::vector<ULONGLONG> perBackend, ULONG unwritten = 0) {
    model_.SetOcclusionCounts(std::move(perBackend), unwritten);
  }
  // Each timestamp write stores `next`, then advances it by `step`.
  void SetTimestamps(ULONGLONG next, ULONGLONG step) { model_.SetTimestamps(next, step); }
  // Delayed: the result writes wait for FlushWrites, so readers see results not yet written.
  void SetDelayWrites(bool on) { model_.SetDelayResults(on); }
  void FlushWrites() { model_.FlushResults(); }
  // Result writes (end-of-pipe and count events) that reached memory.
  size_t MemoryWrites() const { return static_cast<size_t>(model_.Counts().resultWrites); }

  // The board's family picks the model's packets and register file (8 until set).
  void SetFamily(ULONG family) { model_.SetFamily(family); }
  gpu::Gpu& Model() { return model_; }
  const gpu::Gpu& Model() const { return model_; }

 private:
  gpu::Gpu model_;

  bool autoRun_ = true;
  ULONGLONG next_ = 1;
  ULONGLONG completed_ = 0;
  std::vector<Submission> queued_;  // in submission order
  bool RunEngine(Engine engine);
  std::vector<Submission> consumed_;
};

}  // namespace sim
