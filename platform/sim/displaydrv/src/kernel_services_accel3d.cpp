// Kernel services for accel3d over real storage; submissions go to the command processor.
#include "sim/kernel_services_accel3d.h"

#include <cstring>

#include "sim/command_processor.h"

#include "win/status.h"

namespace sim {

namespace {

// Simulates the kernel services that accel3d reaches through a table of function pointers.
// FillTable writes static functions into the caller's table, and these find the current instance
// through self_. A command buffer is created by GetBuffer, then either dropped by ReleaseBuffer or
// passed by Submit to the command processor, which returns a stamp for QueryFence to check.
// StartGpu and a waiting QueryFence make the processor run. Flags on the instance force failures,
// and counters record what was called.
constexpr ULONG kVersion = 4;
constexpr ULONG kShortRequest = 64;
constexpr ULONG kLongRequest = 104;
constexpr ULONG kInfoBytes = 112;
constexpr ULONG kInfoOlderBytes = 48;
constexpr ULONG kInfoOlder = 0x1000;
constexpr ULONG kMaxBufferBytes = 0x100000;
constexpr ULONG kFeatureEmulatedFamily = 0x10000;

// The buffer request's words, where the two forms put them.
struct RequestView {
  BYTE* base;
  ULONG size;
  // memcpy keeps the access valid whatever the alignment of the caller's record.
  ULONG Word(ULONG offset) const {
    ULONG v;
    std::memcpy(&v, base + offset, 4);
    return v;
  }
  // base points at the caller's own record, so this is how handles, addresses and stamps get back
  // to it.
  void SetWord(ULONG offset, ULONG v) { std::memcpy(base + offset, &v, 4); }
  // Of the words used here only the mask moves between the two forms: byte 56 in the long one, 48
  // in the short.
  ULONG maskOffset() const { return size == kLongRequest ? 56 : 48; }
};

// The leading size word picks the form. Refusing other sizes keeps the fixed offsets used later
// inside the record.
bool View(PVOID request, RequestView* view) {
  if (!request) return false;
  ULONG size;
  std::memcpy(&size, request, 4);
  if (size != kShortRequest && size != kLongRequest) return false;
  *view = RequestView{static_cast<BYTE*>(request), size};
  return true;
}

}  // namespace

KernelServicesAccel3d* KernelServicesAccel3d::self_ = nullptr;

// Instances nest: the new one becomes current and remembers the one before it. The lambda captures
// this, so the object has to stay at its address.
KernelServicesAccel3d::KernelServicesAccel3d(CommandProcessor& processor) : processor_(processor), previous_(self_) {
  self_ = this;
  memory.completedStamp = [this] { return processor_.Completed(); };
}
// Puts the earlier instance back only if this one is current, so nested instances have to be
// destroyed in reverse order of construction.
KernelServicesAccel3d::~KernelServicesAccel3d() {
  if (self_ == this) self_ = previous_;
}

namespace {
// The simulated display driver lets the chip family be emulated.
struct ProcessWide {
  ProcessWide() { services.features = kFeatureEmulatedFamily; }
  // Declared before services, which takes a reference to it on construction.
  CommandProcessor processor;
  KernelServicesAccel3d services{processor};
};
ProcessWide& Default() {
  static ProcessWide* wide = new ProcessWide;  // lives as long as the process: images may outlive statics
  return *wide;
}
}  // namespace

// Constructing the default instance sets self_, so the second line finds it. It is made only when
// no instance is current, and from then on lies beneath those created later.
KernelServicesAccel3d& ActiveAccel3dKernelServices() {
  if (!KernelServicesAccel3d::self_) Default();
  return *KernelServicesAccel3d::self_;
}
CommandProcessor& ActiveCommandProcessor() { return ActiveAccel3dKernelServices().processor_; }
ULONG ulAnswerAccel3dKernelServices(PVOID table, ULONG requestId) {
  return ActiveAccel3dKernelServices().FillTable(table, requestId);
}

// The caller states the table size and version in the first two words; a mismatch leaves the table
// as it was. The rest is cleared first, so slots with no function here read as null.
ULONG KernelServicesAccel3d::FillTable(PVOID table, ULONG requestId) {
  if (!table || requestId != kRequestId) return ERROR_INVALID_PARAMETER;
  ULONG_PTR words[kTableBytes / 4];
  std::memcpy(words, table, sizeof(words));
  if (words[0] != kTableBytes || words[1] != kVersion) return ERROR_INVALID_PARAMETER;
  std::memset(words + 2, 0, sizeof(words) - 8);
  words[2] = reinterpret_cast<ULONG_PTR>(&GetBuffer);
  words[3] = reinterpret_cast<ULONG_PTR>(&ReleaseBuffer);
  words[4] = reinterpret_cast<ULONG_PTR>(&Close);
  words[5] = reinterpret_cast<ULONG_PTR>(&QueryInfo);
  words[6] = reinterpret_cast<ULONG_PTR>(&CreateContextOld);
  words[8] = reinterpret_cast<ULONG_PTR>(&Submit);
  words[9] = reinterpret_cast<ULONG_PTR>(&StartGpu);
  words[11] = reinterpret_cast<ULONG_PTR>(&DestroyContext);
  words[14] = reinterpret_cast<ULONG_PTR>(&QueryFence);
  words[15] = reinterpret_cast<ULONG_PTR>(&SetProperty);
  words[16] = reinterpret_cast<ULONG_PTR>(&MemoryManager);
  words[23] = reinterpret_cast<ULONG_PTR>(&CreateContext);
  std::memcpy(table, words, sizeof(words));
  return 0;
}

// On success the handle goes to byte 16 and the storage address to byte 32. The caller writes
// through that address, so the storage must not be reallocated while the handle lives.
ULONG APIENTRY KernelServicesAccel3d::GetBuffer(HANDLE, PVOID request) {
  RequestView r;
  if (!self_ || !View(request, &r)) return ERROR_INVALID_PARAMETER;
  self_->getCalls++;
  self_->lastRequestSize = r.size;
  // Each forced retry uses up one count, and it comes before the size check, so even a bad size
  // gets kRetry first.
  if (self_->retryAnswers) {
    self_->retryAnswers--;
    return kRetry;
  }
  ULONG bytes = r.Word(20);
  // Sizes must be whole dwords, above zero and at most 0x100000 bytes.
  if (self_->failGet || bytes == 0 || bytes > kMaxBufferBytes || bytes % 4) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG handle = self_->nextHandle_++;
  ModelBuffer<ULONG>& storage = self_->buffers_[handle];
  storage.assign(bytes / 4, 0);
  r.SetWord(16, handle);
  r.SetWord(32, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(storage.data())));
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::ReleaseBuffer(HANDLE, PVOID request) {
  RequestView r;
  if (!self_ || !View(request, &r)) return ERROR_INVALID_PARAMETER;
  // Submit also removes the buffer, so releasing after a submit, or releasing twice, gives
  // ERROR_INVALID_HANDLE.
  if (!self_->buffers_.erase(r.Word(12))) return ERROR_INVALID_HANDLE;
  self_->releases++;
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::Close(HANDLE) {
  if (self_) self_->closes++;
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::QueryInfo(HANDLE, PVOID info) {
  if (!self_ || !info) return ERROR_INVALID_PARAMETER;
  ULONG size;
  std::memcpy(&size, info, 4);
  // With olderInfo set, the 112-byte form is turned away with its own code, while the 48-byte form
  // still works.
  if (size == kInfoBytes && self_->olderInfo) return kInfoOlder;
  if (size != kInfoBytes && size != kInfoOlderBytes) return ERROR_INVALID_PARAMETER;
  std::memset(static_cast<BYTE*>(info) + 4, 0, size - 4);
  std::memcpy(static_cast<BYTE*>(info) + 4, &self_->features, 4);
  // Bytes 40 to 43 fit in the 48-byte form too, so both sizes share this layout.
  std::memcpy(static_cast<BYTE*>(info) + 40, &self_->infoFlags, 4);
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::CreateContextOld(HANDLE, ULONG* context) {
  if (!self_ || !context) return ERROR_INVALID_PARAMETER;
  *context = self_->contextHandle;
  return 0;
}

// The request must have bit 0x8 in word 2; the reply repeats that bit only if contextAllowsLong is
// set.
ULONG APIENTRY KernelServicesAccel3d::CreateContext(HANDLE, PVOID request, PVOID reply) {
  if (!self_ || !request || !reply) return ERROR_INVALID_PARAMETER;
  ULONG req[16], rep[16] = {64};
  std::memcpy(req, request, sizeof(req));
  if (req[0] != 64 || !(req[2] & 0x8)) return ERROR_INVALID_PARAMETER;
  rep[1] = self_->contextHandle;
  rep[2] = self_->contextAllowsLong ? 0x8 : 0;
  std::memcpy(reply, rep, sizeof(rep));
  return 0;
}

// The request must name a live handle together with the address GetBuffer gave for it, and a whole
// number of dwords within the storage. For a 4096-byte buffer, 4100 bytes are refused, as 1025
// words exceed 1024.
ULONG APIENTRY KernelServicesAccel3d::Submit(HANDLE, PVOID request) {
  RequestView r;
  if (!self_ || !View(request, &r)) return ERROR_INVALID_PARAMETER;
  auto it = self_->buffers_.find(r.Word(12));
  if (it == self_->buffers_.end()) return ERROR_INVALID_HANDLE;
  ULONG bytes = r.Word(20);
  const ModelBuffer<ULONG>& storage = it->second;
  if (r.Word(32) != static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(storage.data())) || bytes % 4 ||
      bytes / 4 > storage.size()) {
    return ERROR_INVALID_PARAMETER;
  }
  // A forced failure comes before the buffer is consumed, so the same request can be submitted
  // again.
  if (self_->failSubmit) return ERROR_GEN_FAILURE;
  // The erase below frees the storage, so the processor has to be finished with this pointer when
  // the call returns.
  ULONGLONG stamp = self_->processor_.Submit(storage.data(), bytes / 4, r.Word(r.maskOffset()));
  self_->buffers_.erase(it);
  r.SetWord(24, static_cast<ULONG>(stamp));
  r.SetWord(28, static_cast<ULONG>(stamp >> 32));
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::StartGpu(HANDLE) {
  if (!self_) return ERROR_INVALID_PARAMETER;
  self_->starts++;
  self_->processor_.Run();
  return 0;
}

ULONG APIENTRY KernelServicesAccel3d::DestroyContext(HANDLE, ULONG) { return 0; }

// A waiting query lets the processor catch up; a plain one only looks.
ULONG APIENTRY KernelServicesAccel3d::QueryFence(HANDLE, ULONG, ULONG flags, ULONG stampLow, ULONG stampHigh) {
  if (!self_) return ERROR_INVALID_PARAMETER;
  self_->fenceQueries++;
  if (self_->failFenceQuery) return ERROR_GEN_FAILURE;
  // The shift binds tighter than the or: high 1 and low 5 give 0x100000005.
  ULONGLONG stamp = stampLow | static_cast<ULONGLONG>(stampHigh) << 32;
  // kPending serves twice, as the flag that asks for waiting and as the answer when the stamp is
  // still not done.
  if (!self_->processor_.Done(stamp) && (flags & kPending)) self_->processor_.Run();
  return self_->processor_.Done(stamp) ? 0 : kPending;
}

ULONG APIENTRY KernelServicesAccel3d::SetProperty(HANDLE, PVOID property) {
  if (!self_ || !property) return ERROR_INVALID_PARAMETER;
  ULONG words[4];
  std::memcpy(words, property, sizeof(words));
  if (words[0] != 32) return ERROR_INVALID_PARAMETER;
  // Recorded even when failProperty then makes the call fail.
  self_->properties.push_back(words[1]);
  return self_->failProperty ? ERROR_GEN_FAILURE : 0;
}

ULONG APIENTRY KernelServicesAccel3d::MemoryManager(HANDLE, ULONG operation, ULONG inSize, PVOID in, ULONG outSize,
                                                   PVOID out) {
  if (!self_) return ERROR_INVALID_PARAMETER;
  return self_->memory.Answer(operation, inSize, in, outSize, out);
}

}  // namespace sim
