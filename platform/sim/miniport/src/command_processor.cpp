// The command processor takes buffers in submission order and retires them; of their packets it
// carries out only the result writes, when it has a view of memory.
#include "sim/command_processor.h"

#include <cstring>

namespace sim {

namespace {
constexpr ULONG kEventWrite = 0x46, kEndOfPipe = 0x47;
constexpr ULONG kCountEvent = 21;
constexpr ULONG kDataSelectClock = 3;
constexpr ULONGLONG kWritten = 1ull << 63;
}  // namespace

void CommandProcessor::Store(ULONGLONG address, ULONGLONG value) {
  if (delay_) {
    pending_.push_back({address, value});
    return;
  }
  if (void* at = translate_ ? translate_(address, 8) : nullptr) {
    std::memcpy(at, &value, 8);
    ++writes_;
  }
}

void CommandProcessor::FlushWrites() {
  const bool delayed = delay_;
  delay_ = false;
  for (const Write& w : pending_) Store(w.address, w.value);
  pending_.clear();
  delay_ = delayed;
}

void CommandProcessor::Execute(const std::vector<ULONG>& d) {
  for (size_t i = 0; i < d.size();) {
    const ULONG h = d[i];
    const ULONG type = h >> 30;
    if (type == 2) {
      ++i;
      continue;
    }
    const size_t n = ((h >> 16) & 0x3FFF) + 1;
    if (type != 3) {
      i += n + 1;
      continue;
    }
    if (i + n >= d.size()) return;
    const ULONG* p = &d[i + 1];
    const ULONG opcode = (h >> 8) & 0xFF;
    if (opcode == kEventWrite && n >= 3 && (p[0] & 0x3F) == kCountEvent) {
      const ULONGLONG base = ULONGLONG{p[2] & 0xFF} << 32 | (p[1] & ~7u);
      for (size_t b = 0; b < counts_.size(); ++b) {
        if (!(b < 32 && (unwritten_ & (1u << b)))) Store(base + 16 * b, totals_[b] | kWritten);
        totals_[b] += counts_[b];
      }
    } else if (opcode == kEndOfPipe && n >= 5 && (p[2] >> 29) == kDataSelectClock) {
      Store(ULONGLONG{p[2] & 0xFF} << 32 | p[1], stamp_);
      stamp_ += stampStep_;
    }
    i += n + 1;
  }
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
    if (translate_) Execute(s.dwords);
    completed_ = s.stamp;
    consumed_.push_back(std::move(s));
  }
  queued_.clear();
}

}  // namespace sim
