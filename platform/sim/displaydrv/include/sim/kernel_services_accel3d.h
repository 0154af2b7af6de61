// The display driver's kernel services as accel3d asks for them (request 0x11010, a 116-byte table):
// command-buffer storage, submissions to the miniport's command processor, fence queries.
#pragma once
#include <map>
#include <vector>

#include "sim/memmgr_accel3d.h"
#include "win/types.h"

namespace sim {

class CommandProcessor;  // the miniport's

class KernelServicesAccel3d {
 public:
  static constexpr ULONG kTableBytes = 116;
  static constexpr ULONG kRequestId = 0x11010;
  static constexpr ULONG kRetry = 256;
  static constexpr ULONG kPending = 0x10000;

  // The latest instance serves the table (the slots are plain functions); the one before it serves
  // again once it is gone.
  explicit KernelServicesAccel3d(CommandProcessor& processor);
  ~KernelServicesAccel3d();
  KernelServicesAccel3d(const KernelServicesAccel3d&) = delete;
  KernelServicesAccel3d& operator=(const KernelServicesAccel3d&) = delete;

  // Answers the table request: 0 and the slots filled, or an error for a wrong id or record.
  ULONG FillTable(PVOID table, ULONG requestId);

  // Behaviour the test chooses.
  bool olderInfo = false;       // slot 5 answers 0x1000 to the 112-byte record
  ULONG features = 0;           // information feature bits
  ULONG infoFlags = 0;          // information flag word (bit 10: the 104-byte request)
  bool contextAllowsLong = false;
  ULONG retryAnswers = 0;       // slot 2 answers 256 this many times first
  bool failGet = false;
  bool failSubmit = false;
  bool failProperty = false;
  bool failFenceQuery = false;  // slot 14 answers an error

  // What the image did.
  std::vector<ULONG> properties;  // property numbers sent through slot 15
  ULONG getCalls = 0, releases = 0, starts = 0, fenceQueries = 0, closes = 0;
  ULONG lastRequestSize = 0;
  size_t Outstanding() const { return buffers_.size(); }
  ULONG contextHandle = 0x5C;
  // The memory manager behind slot 16.
  MemoryManagerAccel3d memory;

 private:
  static KernelServicesAccel3d* self_;
  static ULONG APIENTRY GetBuffer(HANDLE, PVOID request);
  static ULONG APIENTRY ReleaseBuffer(HANDLE, PVOID request);
  static ULONG APIENTRY Close(HANDLE);
  static ULONG APIENTRY QueryInfo(HANDLE, PVOID info);
  static ULONG APIENTRY CreateContextOld(HANDLE, ULONG* context);
  static ULONG APIENTRY Submit(HANDLE, PVOID request);
  static ULONG APIENTRY StartGpu(HANDLE);
  static ULONG APIENTRY DestroyContext(HANDLE, ULONG context);
  static ULONG APIENTRY QueryFence(HANDLE, ULONG context, ULONG flags, ULONG stampLow, ULONG stampHigh);
  static ULONG APIENTRY SetProperty(HANDLE, PVOID property);
  static ULONG APIENTRY CreateContext(HANDLE, PVOID request, PVOID reply);
  static ULONG APIENTRY MemoryManager(HANDLE, ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out);

  friend KernelServicesAccel3d& ActiveAccel3dKernelServices();
  friend CommandProcessor& ActiveCommandProcessor();
  CommandProcessor& processor_;
  KernelServicesAccel3d* previous_;
  ULONG nextHandle_ = 0x100;
  std::map<ULONG, ModelBuffer<ULONG>> buffers_;
};

}  // namespace sim

namespace sim {
// The table request as the display driver answers it: served by the instance alive at the time,
// else by a process-wide one over its own command processor.
ULONG ulAnswerAccel3dKernelServices(PVOID table, ULONG requestId);
// The instance answering now (the process-wide one when no other is alive).
KernelServicesAccel3d& ActiveAccel3dKernelServices();
CommandProcessor& ActiveCommandProcessor();
}  // namespace sim
