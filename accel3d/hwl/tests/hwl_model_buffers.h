// The layers' buffers on the GPU model: while a test runs, the fixture's command processor reads
// memory through a recorder that copies each range on first touch from what the fixture placed (the
// board's allocations, the tests' host buffers) and lets the model work on the copy, so the test's
// own memory is never changed. When the test ends, each submitted buffer (and what is still being
// written) is kept with the ranges it
// touched as they were before it ran; the environment in hwl_buffers_on_model.cpp runs every
// distinct one again on a fresh model of its family and fails on a model fault.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "sim/command_processor.h"
#include "sim/gpu/draw.h"
#include "sim/gpu/gpu.h"
#include "sim/memmgr_accel3d.h"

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
  ULONG targetKind = 0;  // the compiler target of the board's chip, which the draws run as; 0 unknown
  ULONG drawLimit = 0;   // non-zero: the replay draws this many and only counts the rest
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

// The board's side of the recorder: the whole allocation (or the desktop) behind what the memory
// manager's GPU view answers, so that the recorder holds one copy of it.
inline BYTE* BoardExtent(sim::MemoryManagerAccel3d& m, ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size) {
  BYTE* host = m.GpuView(gpu, bytes);
  if (!host) return nullptr;
  for (auto& [handle, a] : m.allocations)
    if (!a.storage.empty() && host >= a.storage.data() && host < a.storage.data() + a.storage.size()) {
      *base = gpu - static_cast<ULONGLONG>(host - a.storage.data()), *size = a.storage.size();
      return a.storage.data();
    }
  const ULONGLONG desktop = ULONGLONG{m.primaryPitch} * m.primaryRows;
  BYTE* d = m.GpuView(sim::MemoryManagerAccel3d::kPrimaryGpu, 1);
  if (d && host >= d && static_cast<ULONGLONG>(host - d) < desktop && m.GpuView(sim::MemoryManagerAccel3d::kPrimaryGpu, static_cast<ULONG>(desktop)) == d) {
    *base = sim::MemoryManagerAccel3d::kPrimaryGpu, *size = desktop;
    return d;
  }
  *base = gpu, *size = bytes;
  return host;
}

class ModelRecorder {
 public:
  // The host bytes of the whole allocation that holds [gpu, gpu + bytes), with its base and size.
  using Source = std::function<BYTE*(ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size)>;
  // Puts the processor's memory on the recorder; `board` answers for the fixture's allocations. With
  // the fixture's device, each draw is carried out while it records too, on the copies, so that the
  // buffer keeps what its draws read (programs, indices, vertices, targets); the replay reports the
  // draws' faults, and the test's own results (occlusion counts among them) stay as the layer made them.
  void Attach(sim::CommandProcessor* processor, Source board, const DeviceRecord* device = nullptr) {
    processor_ = processor;
    board_ = std::move(board);
    device_ = device;
    processor_->SetMemory(
        [this](ULONGLONG gpu, ULONG bytes) -> void* { return Touch(processor_->Consumed().size(), gpu, bytes); });
    if (device_) WatchDraws(processor_->Model(), kLiveKey);
  }
  // Memory the test reads back what the processor wrote into (query results): the model works on it
  // directly, and each buffer keeps it as it found it. Forgotten at Harvest.
  void Live(ULONGLONG gpu, void* host, ULONGLONG bytes) {
    if (gpu && host && bytes) live_[gpu] = {static_cast<BYTE*>(host), bytes};
  }
  // Zeroed memory at a GPU address a test made up (a semaphore, a marker word, a results table it
  // never allocated), so that the packets naming it run; the recorder owns it until Harvest.
  void StandIn(ULONGLONG gpu, ULONG bytes) { standIns_[gpu].assign(bytes, 0); }
  // For a test whose draws would cost minutes on the model: each of its buffers draws its first
  // `draws` draws, when it records and when it is replayed, and only counts the rest.
  void DrawAtMost(ULONG draws) { drawLimit_ = draws; }
  // Keeps what the command buffers hold unsubmitted when the test ends too (most draw tests read
  // their packets from the buffer being written): it runs on a model of its own, so the fixture's
  // processor and its stamps stay as the driver left them.
  void KeepPending(DeviceRecord* device) {
    if (!processor_ || !device || kept_) return;
    kept_ = true;
    targetKind_ = sim::gpu::ShaderTargetKindOfChip(device->ulFamilyCode, device->ulChipFamily, device->ulChipRevision);
    for (CmdBuf* cb : {device->CmdBufs.pCmdBufCur, device->CmdBufs.pCmdBufSecond}) {
      if (!cb || !cb->pulCur || !cb->Desc.pulStorage || cb->pulCur <= cb->Desc.pulStorage) continue;
      const bool dma = cb == device->CmdBufs.pCmdBufSecond;
      const size_t key = kPendingKey + pending_.size();
      pending_.push_back({"", processor_->Model().Family(), dma,
                          std::vector<ULONG>(static_cast<const ULONG*>(cb->Desc.pulStorage), static_cast<const ULONG*>(cb->pulCur)), {},
                          targetKind_, drawLimit_});
      sim::gpu::Gpu probe(processor_->Model().Family());
      probe.SetStopOnFault(false);
      probe.Memory().AddSource("recorder", [this, key](ULONGLONG gpu, ULONG bytes) { return Touch(key, gpu, bytes); });
      if (device_) WatchDraws(probe, key);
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
                    consumed[k].dwords, {}, targetKind_, drawLimit_};
      b.memory = Seal(k);
      bool seen = false;
      for (const ModelBuffer& o : all)
        if (o.family == b.family && o.dma == b.dma && o.dwords == b.dwords && o.memory == b.memory) seen = true;
      if (!seen) all.push_back(std::move(b));
    }
    for (size_t i = 0; i < pending_.size(); ++i) {
      ModelBuffer& b = pending_[i];
      b.test = test;
      b.memory = Seal(kPendingKey + i);
      bool seen = false;
      for (const ModelBuffer& o : all)
        if (o.family == b.family && o.dma == b.dma && o.dwords == b.dwords && o.memory == b.memory) seen = true;
      if (!seen) all.push_back(std::move(b));
    }
    pending_.clear();
    touched_.clear();
    sealed_.clear();
    live_.clear();
    standIns_.clear();
    kept_ = false;
    targetKind_ = 0;
    drawLimit_ = 0;
    drawsSeen_.clear();
    processor_->SetMemory(nullptr);
    processor_->Model().SetDrawHandler(nullptr);
    processor_ = nullptr;
    device_ = nullptr;
  }

 private:
  // One allocation (or test range) as one buffer found it. Its bytes are copied twice a page at a
  // time as the buffer first reaches them: the model works on one copy, the other is kept as it was.
  // Every view of the allocation is one piece of the same copy, whatever the order and sizes of the
  // touches, so a larger view sees what the model wrote through a smaller one, and a view that probes
  // the allocation's end finds the same end each time. Only the pages the buffer reached are kept.
  static constexpr ULONGLONG kPage = 4096;
  static constexpr ULONGLONG kWholeBytes = ULONGLONG{4} << 20;
  struct Held {
    ULONGLONG size = 0;
    const BYTE* from = nullptr;  // the source's bytes, which stay put while the buffer runs
    BYTE* live = nullptr;        // live memory: the model works on the test's bytes
    std::unique_ptr<BYTE[]> pristine, working;
    std::vector<bool> used;      // by page from the base
    bool whole = false;          // every page used
  };
  void* Touch(size_t key, ULONGLONG gpu, ULONG bytes) {
    // Buffers run one after the other, so a new buffer's first touch ends the earlier ones' copies.
    if (key < kPendingKey)
      for (auto it = touched_.begin(); it != touched_.end() && it->first < key;)
        sealed_[it->first] = Take(it->second), it = touched_.erase(it);
    std::map<ULONGLONG, Held>& held = touched_[key];
    auto it = held.upper_bound(gpu);
    if (it != held.begin()) {
      --it;
      Held& h = it->second;
      if (gpu - it->first < h.size && h.size - (gpu - it->first) >= bytes) {
        if (whole_) Whole(h);
        return Use(h, gpu - it->first, bytes);
      }
    }
    BYTE* from = nullptr;
    ULONGLONG base = 0, size = 0;
    bool live = false;
    auto holds = [&](ULONGLONG b, ULONGLONG n) { return gpu >= b && gpu - b < n && n - (gpu - b) >= bytes; };
    for (const auto& [b, host] : live_)
      if (!from && holds(b, host.second)) from = host.first, base = b, size = host.second, live = true;
    if (!from && board_) from = board_(gpu, bytes, &base, &size);
    for (const auto& [b, host] : PlacedHostMemory())
      if (!from && holds(b, host.second)) from = host.first, base = b, size = host.second;
    for (auto& [b, bytesHeld] : standIns_)
      if (!from && holds(b, bytesHeld.size())) from = bytesHeld.data(), base = b, size = bytesHeld.size();
    if (!from) return nullptr;
    Held& h = held[base];
    if (h.size != size || h.from != from) {
      h = Held{};
      h.size = size, h.from = from;
      h.pristine.reset(new BYTE[size]);
      h.used.assign((size + kPage - 1) / kPage, false);
      if (live) {
        // The model writes live memory itself: it is kept whole as it was at the first touch.
        h.live = from;
        std::memcpy(h.pristine.get(), from, size);
        std::fill(h.used.begin(), h.used.end(), true);
      } else {
        h.working.reset(new BYTE[size]);
      }
    }
    // What a draw's probe reaches it keeps whole (up to a bound), since the probe draws only the
    // first pixels of each primitive and the replay draws them all.
    if (whole_) Whole(h);
    return Use(h, gpu - base, bytes);
  }
  static void Whole(Held& h) {
    if (h.whole || h.live || h.size > kWholeBytes) return;
    h.whole = true;
    Use(h, 0, static_cast<ULONG>(h.size));
  }
  static BYTE* Use(Held& h, ULONGLONG offset, ULONG bytes) {
    for (ULONGLONG p = offset / kPage; p * kPage < offset + std::max<ULONG>(bytes, 1); ++p) {
      if (h.used[p]) continue;
      h.used[p] = true;
      const ULONGLONG at = p * kPage, n = std::min(kPage, h.size - at);
      std::memcpy(h.pristine.get() + at, h.from + at, n);
      std::memcpy(h.working.get() + at, h.from + at, n);
    }
    return (h.live ? h.live : h.working.get()) + offset;
  }
  // The reached pages of each held range as the buffer found them, in runs; the copies go.
  static std::vector<ModelRange> Take(std::map<ULONGLONG, Held>& held) {
    std::vector<ModelRange> kept;
    for (auto& [base, h] : held)
      for (size_t p = 0; p < h.used.size();) {
        if (!h.used[p]) {
          ++p;
          continue;
        }
        size_t q = p;
        while (q < h.used.size() && h.used[q]) ++q;
        const ULONGLONG from = p * kPage, to = std::min<ULONGLONG>(q * kPage, h.size);
        kept.push_back({base + from, std::vector<BYTE>(h.pristine.get() + from, h.pristine.get() + to)});
        p = q;
      }
    held.clear();
    return kept;
  }
  std::vector<ModelRange> Seal(size_t key) {
    auto s = sealed_.find(key);
    if (s != sealed_.end()) return std::move(s->second);
    auto t = touched_.find(key);
    return t == touched_.end() ? std::vector<ModelRange>{} : Take(t->second);
  }
  // The draw stage over the model's memory, as the device's chip runs it; what it finds is left to
  // the replay.
  void WatchDraws(sim::gpu::Gpu& model, size_t key) {
    model.SetDrawHandler([this, &model, key](const sim::gpu::DrawRecord& d, const sim::gpu::RegisterFile& r, std::string&) {
      const ULONG kind = sim::gpu::ShaderTargetKindOfChip(device_->ulFamilyCode, device_->ulChipFamily,
                                                          device_->ulChipRevision);
      const size_t buffer = key == kLiveKey ? processor_->Consumed().size() : key;
      if (kind && (!drawLimit_ || ++drawsSeen_[buffer] <= drawLimit_)) {
        sim::gpu::DrawExecutor stage(model.Memory(), kind);
        stage.SetTiling(model.Tiling());
        stage.SetProbe(true);
        whole_ = true;
        stage.Execute(d, r);
        whole_ = false;
      }
      return true;
    });
  }
  sim::CommandProcessor* processor_ = nullptr;
  const DeviceRecord* device_ = nullptr;
  Source board_;
  // By the index the running buffer takes among the consumed ones, the ranges it holds by base, and
  // what the finished ones keep. Pending buffers take keys from kPendingKey on.
  std::map<size_t, std::map<ULONGLONG, Held>> touched_;
  std::map<size_t, std::vector<ModelRange>> sealed_;
  static constexpr size_t kPendingKey = size_t{1} << 30;
  static constexpr size_t kLiveKey = ~size_t{0};  // the fixture's processor: the buffer it is running
  ULONG drawLimit_ = 0;
  std::map<size_t, ULONG> drawsSeen_;  // draws probed, by buffer
  std::vector<ModelBuffer> pending_;
  bool kept_ = false;
  ULONG targetKind_ = 0;
  bool whole_ = false;  // a draw's probe is reading
  std::map<ULONGLONG, std::pair<BYTE*, ULONGLONG>> live_;
  std::map<ULONGLONG, std::vector<BYTE>> standIns_;
};

// What one run of a kept buffer on a fresh model found.
struct ModelRun {
  std::vector<sim::gpu::Fault> faults;    // faults that are the buffer's own
  std::vector<sim::gpu::Fault> unplaced;  // accesses to memory the fixture never placed
  ULONGLONG draws = 0, copies = 0;
  bool rasterised = false;                // the draw stage carried out the draws
};

// With `rasterise` (and a chip the draw stage knows) each draw is carried out by the draw stage;
// without, draws are decoded and counted only.
inline ModelRun RunOnModel(const ModelBuffer& b, bool rasterise = false) {
  sim::gpu::Gpu model(b.family);
  model.SetStopOnFault(false);
  std::unique_ptr<sim::gpu::DrawExecutor> stage;
  ULONG drawn = 0;
  if (rasterise && b.targetKind) {
    stage = std::make_unique<sim::gpu::DrawExecutor>(model.Memory(), b.targetKind);
    model.SetDrawHandler([&](const sim::gpu::DrawRecord& d, const sim::gpu::RegisterFile& r, std::string& why) {
      if (b.drawLimit && ++drawn > b.drawLimit) return true;
      stage->SetTiling(model.Tiling());
      const bool ok = stage->Execute(d, r);
      model.CountPassedSamples(stage->Last().samplesPassed);
      if (!ok) why = stage->Fault();
      return ok;
    });
  }
  std::vector<ModelRange> memory = b.memory;
  std::map<ULONGLONG, ModelRange*> byBase;  // a buffer carries a range for each run of pages it reached
  for (ModelRange& r : memory) byBase.emplace(r.gpu, &r);
  model.Memory().AddSource("recorded memory", [&](ULONGLONG gpu, ULONG bytes) -> void* {
    auto it = byBase.upper_bound(gpu);
    if (it != byBase.begin()) {
      ModelRange& r = *std::prev(it)->second;
      if (gpu - r.gpu < r.bytes.size() && r.bytes.size() - (gpu - r.gpu) >= bytes) return r.bytes.data() + (gpu - r.gpu);
    }
    return FindRange(memory, gpu, bytes);
  });
  if (b.dma) model.ExecuteDma(b.dwords.data(), b.dwords.size(), "recorded buffer");
  else model.Execute(b.dwords.data(), b.dwords.size(), "recorded buffer");
  ModelRun run;
  run.draws = model.Counts().draws, run.copies = model.Counts().copies;
  run.rasterised = stage != nullptr;
  for (const sim::gpu::Fault& f : model.Faults())
    (f.kind == sim::gpu::FaultKind::outOfRange ? run.unplaced : run.faults).push_back(f);
  return run;
}

}  // namespace hwltest
