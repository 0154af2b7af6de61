// Worker threads of a context for the compile tests of both layers.
#pragma once
#include <atomic>
#include <thread>
#include <vector>

#include "d3d/d3d_context.h"
#include "eng/eng.h"

namespace hwltest {

// Worker threads of a context: each waits for its start event, runs the job, then sets its ready event.
class Workers {
 public:
  explicit Workers(ULONG n) : records_(n) {
    for (WorkerRecord& r : records_) {
      EngCreateEvent(&r.pIdleEvent);
      EngCreateEvent(&r.pWakeEvent);
      EngSetEvent(r.pIdleEvent);
    }
    for (ULONG i = 0; i < n; ++i) threads_.emplace_back([this, i] { Loop(records_[i]); });
  }
  ~Workers() {
    stop_ = true;
    for (WorkerRecord& r : records_) EngSetEvent(r.pWakeEvent);
    for (std::thread& t : threads_) t.join();
    for (WorkerRecord& r : records_) EngDeleteEvent(r.pIdleEvent), EngDeleteEvent(r.pWakeEvent);
  }
  void Attach(D3dContext* c) {
    c->aWorkerSet[WORKER_SLOT_HWL].pRecords = records_.data();
    c->aWorkerSet[WORKER_SLOT_HWL].lFirst = 0;
    c->aWorkerSet[WORKER_SLOT_HWL].ulCount = static_cast<DWORD>(records_.size());
  }
  std::thread::id Id(ULONG i) const { return threads_[i].get_id(); }

 private:
  void Loop(WorkerRecord& r) {
    for (;;) {
      EngWaitForSingleObject(r.pWakeEvent, nullptr);
      if (stop_) return;
      if (r.pfnJob) r.pfnJob(r.pvJobArgument);
      EngSetEvent(r.pIdleEvent);
    }
  }
  std::vector<WorkerRecord> records_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

}  // namespace hwltest
