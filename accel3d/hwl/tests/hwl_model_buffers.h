// The layers' buffers on the GPU model: while a test runs, the fixture's command processor reads
// memory through a recorder that copies each range on first touch from what the fixture placed (the
// board's allocations, the tests' host buffers) and lets the model work on the copy, so the test's
// own memory is never changed. When the test ends, each submitted buffer (and what is still being
// written) is kept with the ranges it
// touched as they were before it ran; the environment in hwl_buffers_on_model.cpp runs every
// distinct one again on a fresh model of its family and fails on a model fault.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "sim/command_processor.h"
#include "sim/gpu/gpu.h"

namespace hwltest {

// One GPU range as the buffer found it.
struct ModelRange {
  ULONGLONG gpu = 0;
  std::vector<BYTE> bytes;
  bool operator==(const ModelRange& o) const { return gpu == o.gpu && bytes == o.bytes; }
};

struct ModelBuffer {
  std::string test;
  ULONG family = 8;
  bool dma = false;
  std::vector<ULONG> dwords;
  std::vector<ModelRange> memory;
};

inline std::vector<ModelBuffer>& RecordedModelBuffers() {
  static std::vector<ModelBuffer> buffers;
  return buffers;
}
inline std::mutex& RecordedModelBuffersLock() {
  static std::mutex m;
  return m;
}

// Host memory a test placed at a GPU address outside the board's allocations (its own buffer
// records); registered while it lives.
inline std::map<ULONGLONG, std::pair<BYTE*, ULONGLONG>>& PlacedHostMemory() {
  static std::map<ULONGLONG, std::pair<BYTE*, ULONGLONG>> placed;
  return placed;
}
inline void PlaceHostMemory(ULONGLONG gpu, void* host, ULONGLONG bytes) {
  if (gpu && host && bytes) PlacedHostMemory()[gpu] = {static_cast<BYTE*>(host), bytes};
}
inline void RemoveHostMemory(ULONGLONG gpu, const void* host) {
  auto it = PlacedHostMemory().find(gpu);
  if (it != PlacedHostMemory().end() && it->second.first == host) PlacedHostMemory().erase(it);
}

// Where a range lies in a set of copied ranges: the copy that holds it whole, or null.
inline BYTE* FindRange(std::vector<ModelRange>& ranges, ULONGLONG gpu, ULONG bytes) {
  for (ModelRange& r : ranges)
    if (gpu >= r.gpu && gpu - r.gpu <= r.bytes.size() && r.bytes.size() - (gpu - r.gpu) >= bytes)
      return r.bytes.data() + (gpu - r.gpu);
  return nullptr;
}

class ModelRecorder {
 public:
  using Source = std::function<BYTE*(ULONGLONG gpu, ULONG bytes)>;
  // Puts the processor's memory on the recorder; `board` answers for the fixture's allocations.
  void Attach(sim::CommandProcessor* processor, Source board) {
    processor_ = processor;
    board_ = std::move(board);
    processor_->SetMemory(
        [this](ULONGLONG gpu, ULONG bytes) -> void* { return Touch(processor_->Consumed().size(), gpu, bytes); });
  }
  // Memory the test reads back what the processor wrote into (query results): the model works on it
  // directly, and each buffer keeps it as it found it. Forgotten at Harvest.
  void Live(ULONGLONG gpu, void* host, ULONGLONG bytes) {
    if (gpu && host && bytes) live_[gpu] = {static_cast<BYTE*>(host), bytes};
  }
  // Zeroed memory at a GPU address a test made up (a semaphore, a marker word, a results table it
  // never allocated), so that the packets naming it run; the recorder owns it until Harvest.
  void StandIn(ULONGLONG gpu, ULONG bytes) { standIns_[gpu].assign(bytes, 0); }
  // Keeps what the command buffers hold unsubmitted when the test ends too (most draw tests read
  // their packets from the buffer being written): it runs on a model of its own, so the fixture's
  // processor and its stamps stay as the driver left them.
  void KeepPending(DeviceRecord* device) {
    if (!processor_ || !device || kept_) return;
    kept_ = true;
    for (CmdBuf* cb : {device->CmdBufs.pCmdBufCur, device->CmdBufs.pCmdBufSecond}) {
      if (!cb || !cb->pulCur || !cb->Desc.pulStorage || cb->pulCur <= cb->Desc.pulStorage) continue;
      const bool dma = cb == device->CmdBufs.pCmdBufSecond;
      const size_t key = kPendingKey + pending_.size();
      pending_.push_back({"", processor_->Model().Family(), dma,
                          std::vector<ULONG>(static_cast<const ULONG*>(cb->Desc.pulStorage), static_cast<const ULONG*>(cb->pulCur)), {}});
      sim::gpu::Gpu probe(processor_->Model().Family());
      probe.SetStopOnFault(false);
      probe.Memory().AddSource("recorder", [this, key](ULONGLONG gpu, ULONG bytes) { return Touch(key, gpu, bytes); });
      const std::vector<ULONG>& w = pending_.back().dwords;
      if (dma) probe.ExecuteDma(w.data(), w.size(), "pending buffer");
      else probe.Execute(w.data(), w.size(), "pending buffer");
    }
  }
  // Keeps each buffer the processor consumed with the ranges it touched, under the running test's name.
  void Harvest() {
    if (!processor_) return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
    const auto& consumed = processor_->Consumed();
    std::lock_guard<std::mutex> g(RecordedModelBuffersLock());
    std::vector<ModelBuffer>& all = RecordedModelBuffers();
    for (size_t k = 0; k < consumed.size(); ++k) {
      if (consumed[k].dwords.empty()) continue;
      ModelBuffer b{test, processor_->Model().Family(), consumed[k].engine == sim::CommandProcessor::dma,
                    consumed[k].dwords, {}};
      auto it = touched_.find(k);
      if (it != touched_.end()) b.memory = std::move(it->second.first);
      bool seen = false;
      for (const ModelBuffer& o : all)
        if (o.family == b.family && o.dma == b.dma && o.dwords == b.dwords && o.memory == b.memory) seen = true;
      if (!seen) all.push_back(std::move(b));
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
      ModelBuffer& b = pending_[i];
      b.test = test;
      auto it = touched_.find(kPendingKey + i);
      if (it != touched_.end()) b.memory = std::move(it->second.first);
      bool seen = false;
      for (const ModelBuffer& o : all)
        if (o.family == b.family && o.dma == b.dma && o.dwords == b.dwords && o.memory == b.memory) seen = true;
      if (!seen) all.push_back(std::move(b));
    }
    pending_.clear();
    touched_.clear();
    live_.clear();
    standIns_.clear();
    kept_ = false;
    processor_->SetMemory(nullptr);
    processor_ = nullptr;
  }

 private:
  // First touch copies the range twice: the pristine copy is kept, the model works on the other.
  void* Touch(size_t key, ULONGLONG gpu, ULONG bytes) {
    auto& [pristine, working] = touched_[key];
    if (BYTE* at = FindRange(working, gpu, bytes)) return at;
    for (const auto& [base, host] : live_)
      if (gpu >= base && gpu - base < host.second && host.second - (gpu - base) >= bytes) {
        // The whole range on first touch, so that later accesses find it as it was before this buffer.
        if (!FindRange(pristine, gpu, bytes))
          pristine.push_back({base, std::vector<BYTE>(host.first, host.first + host.second)});
        return host.first + (gpu - base);
      }
    const BYTE* from = board_ ? board_(gpu, bytes) : nullptr;
    if (!from) {
      for (const auto& [base, host] : PlacedHostMemory())
        if (gpu >= base && gpu - base < host.second && host.second - (gpu - base) >= bytes) from = host.first + (gpu - base);
    }
    for (auto& [base, held] : standIns_)
      if (!from && gpu >= base && gpu - base < held.size() && held.size() - (gpu - base) >= bytes)
        from = held.data() + (gpu - base);
    if (!from) return nullptr;
    pristine.push_back({gpu, std::vector<BYTE>(from, from + bytes)});
    working.push_back(pristine.back());
    return working.back().bytes.data();
  }
  sim::CommandProcessor* processor_ = nullptr;
  Source board_;
  // By the index the running buffer takes among the consumed ones: pristine and working copies.
  // Pending buffers take keys from kPendingKey on.
  std::map<size_t, std::pair<std::vector<ModelRange>, std::vector<ModelRange>>> touched_;
  static constexpr size_t kPendingKey = size_t{1} << 30;
  std::vector<ModelBuffer> pending_;
  bool kept_ = false;
  std::map<ULONGLONG, std::pair<BYTE*, ULONGLONG>> live_;
  std::map<ULONGLONG, std::vector<BYTE>> standIns_;
};

// What one run of a kept buffer on a fresh model found.
struct ModelRun {
  std::vector<sim::gpu::Fault> faults;    // faults that are the buffer's own
  std::vector<sim::gpu::Fault> unplaced;  // accesses to memory the fixture never placed
  ULONGLONG draws = 0, copies = 0;
};

inline ModelRun RunOnModel(const ModelBuffer& b) {
  sim::gpu::Gpu model(b.family);
  model.SetStopOnFault(false);
  std::vector<ModelRange> memory = b.memory;
  model.Memory().AddSource("recorded memory",
                           [&memory](ULONGLONG gpu, ULONG bytes) -> void* { return FindRange(memory, gpu, bytes); });
  if (b.dma) model.ExecuteDma(b.dwords.data(), b.dwords.size(), "recorded buffer");
  else model.Execute(b.dwords.data(), b.dwords.size(), "recorded buffer");
  ModelRun run;
  run.draws = model.Counts().draws, run.copies = model.Counts().copies;
  for (const sim::gpu::Fault& f : model.Faults())
    (f.kind == sim::gpu::FaultKind::outOfRange ? run.unplaced : run.faults).push_back(f);
  return run;
}

}  // namespace hwltest
