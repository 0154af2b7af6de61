// The request entry (offset 272 of the interface table): function code, input and output.
#include <algorithm>
#include <cstring>

#include "miniport_internal.h"
#include "win/status.h"

namespace sim {
namespace {

template <typename T>
void put(BYTE* p, ULONG offset, T value) {
  std::memcpy(p + offset, &value, sizeof value);
}

// Input and output sizes of the functions the miniport serves (0: none; ~0: any).
struct FunctionRow {
  // Sizes are in bytes and must match exactly, so a new function needs a row here before the
  // switch in RequestWithContext can serve it.
  ULONG function, inSize, outSize;
};
constexpr ULONG kAny = ~0u;
constexpr FunctionRow kFunctions[] = {
    {8, 4, 4},    {13, 128, 1152}, {18, 56, 64},  {20, 48, 0},  {21, 32, 64}, {22, 64, 0},
    {23, 48, 0},  {24, 48, 56},    {25, 48, 56},  {26, 48, 56}, {27, 48, 0},  {28, 48, 0},
    {29, 168, 0}, {30, 168, 0},    {31, 0, 44},  {32, 28, 4},  {33, 20, 0}, {34, 32, 16},
    {35, 16, 0},
};

const FunctionRow* rowOf(ULONG function) {
  for (const auto& r : kFunctions)
    if (r.function == function) return &r;
  return nullptr;
}

}  // namespace

ULONG Miniport::Request(ULONG function, void* in, ULONG inSize, void* out, ULONG outSize) {
  return RequestWithContext(this, function, in, inSize, out, outSize);
}

// The memory report and function 15 are answered first, without the mutex, the log or planned
// failures. The rest are matched to a row, checked for size, recorded, and only then carried out.
ULONG Miniport::RequestWithContext(void* context, ULONG function, void* in, ULONG inSize, void* out, ULONG outSize) {
  switch (function) {
    case kFnMemoryReport:
      if (!out || outSize != kMemoryReportSize) return ERROR_INVALID_PARAMETER;
      return MemoryReport(static_cast<BYTE*>(out));
    case kFnQuery15: {
      if (!in || inSize != 4 || !out || outSize != 24) return ERROR_INVALID_PARAMETER;
      ULONG value;
      std::memcpy(&value, in, 4);
      auto* o = static_cast<BYTE*>(out);
      std::memset(o, 0, 24);
      put<ULONG>(o, 0, 24);
      put<ULONG>(o, 4, value);
      // The input word is the caller's array of 24-byte entries, one per counted region.
      if (!regions_.empty() && value) {
        auto* array = reinterpret_cast<BYTE*>(static_cast<uintptr_t>(value));
        // Entries are 24 bytes apart with the size at 0, the address at 8 and the flags at 16, so
        // the third starts at byte 48. The caller's array must have room for every region;
        // MemoryReport gives the count at offset 0x40.
        for (size_t i = 0; i < regions_.size(); ++i) {
          put<ULONGLONG>(array, static_cast<ULONG>(24 * i), regions_[i].size);
          put<ULONGLONG>(array, static_cast<ULONG>(24 * i + 8), regions_[i].address);
          put<ULONG>(array, static_cast<ULONG>(24 * i + 16), regions_[i].flags);
        }
        // Written only when the array was filled; otherwise the count stays 0 from the clearing
        // above.
        put<ULONG>(o, 8, static_cast<ULONG>(regions_.size()));
      }
      return kMiniportSuccess;
    }
  }
  // Function 0x21 also carries the display driver's engine-notification request, told apart
  // from the aperture release by its sizes.
  if (function == kFnEngineNotification && in && inSize == 80 && out && outSize == 48)
    return EngineNotification(context, in, static_cast<ULONG*>(out));
  // Function 0x21 is 33, whose row takes 20 bytes in and none out. The 80-byte notification would
  // fail that check, so it has to be picked out earlier.
  const FunctionRow* row = rowOf(function);
  if (!row) return ERROR_NOT_SUPPORTED;
  // A row size of 0 demands a size of 0 but lets the pointer be null.
  if ((row->inSize != kAny && inSize != row->inSize) || (row->inSize && !in)) return ERROR_INVALID_PARAMETER;
  if ((row->outSize != kAny && outSize != row->outSize) || (row->outSize && !out)) return ERROR_INVALID_PARAMETER;
  // Held for the rest of the call, since SystemPages and ReleasePages take no lock themselves.
  // EngineNotification locks on its own and so must be called before this point.
  std::lock_guard<std::mutex> g(mutex_);
  // Recorded before the failure check, so refused requests appear in the log too.
  Record(function, context, in, inSize);
  if (Failing(function)) return ERROR_GEN_FAILURE;
  auto* words = static_cast<const ULONG*>(in);
  auto* answer = static_cast<ULONG*>(out);
  switch (function) {
    case 8:
      answer[0] = queryState_;
      return kMiniportSuccess;
    case 13: {
      answer[1] = tableRows_;
      answer[2] = tableColumns_;
      // The answer has 1152 bytes and three leading words, which leaves room for 285 table words;
      // longer tables are cut.
      size_t n = std::min<size_t>(tableWords_.size(), (1152 - 12) / 4);
      std::memcpy(answer + 3, tableWords_.data(), n * 4);
      return kMiniportSuccess;
    }
    case 21: return SystemPages(words, answer);
    case 23: return ReleasePages(words);
    case 32:  // engine aperture mapping {0, 0, -1, page start, length, 0, aperture} -> base
      answer[0] = 0x6000000 + words[3];
      return kMiniportSuccess;
    case 34:  // backing a memory block {status, flags, CPU, size (64), GPU (64), pages}
      answer[0] = 0;
      answer[1] = 0x3400;
      answer[2] = words[3];
      // Words 3 and 4 of the request are the low and high halves of the block's size, returned
      // here unchanged.
      answer[3] = words[4];
      return kMiniportSuccess;
    case 31:
      answer[1] = 0x3101;
      answer[2] = 0x3102;
      return kMiniportSuccess;
    // Functions with a row but no case succeed without touching the output buffer.
    default: return kMiniportSuccess;
  }
}

ULONG Miniport::EngineNotification(void* context, const void* in, ULONG* reply) {
  std::lock_guard<std::mutex> g(mutex_);
  Record(kFnEngineNotification, context, in, 80);
  // Failing is asked first, so a planned failure is used up even when no notification is set.
  if (Failing(kFnEngineNotification) || !engineNotification_) return ERROR_NOT_SUPPORTED;
  std::memset(reply, 0, 48);
  reply[0] = 48;
  reply[3] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(engineNotification_));
  return kMiniportSuccess;
}

}  // namespace sim
