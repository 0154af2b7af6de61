// The 2D display driver stand-in's side of the command and memory manager: it loads orrinmgr.so,
// hands it the driver's calls, brings it up for the simulated board's device pair and answers its
// escapes. Display events are delivered on the stand-in's own notification thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sim/board.h"
#include "win/types.h"

namespace sim {

// The driver's call table as this driver fills it for orrinmgr.
struct OrrinmgrDriverCalls {
  ULONG(APIENTRY* queryKernelServices)(ULONG hDevice, void* table, ULONG id);
  ULONG(APIENTRY* escape)(const ULONG* deviceRef, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out);
  void* slot2;
  void* slot3;
  void*(APIENTRY* allocate)(ULONG hDevice, ULONG size);
  ULONG(APIENTRY* free)(ULONG hDevice, void* block);
  void*(APIENTRY* lookupAdapter)(ULONG hDevice);
  void* slot7;
  ULONG size;
};
static_assert(sizeof(OrrinmgrDriverCalls) == 36 && offsetof(OrrinmgrDriverCalls, size) == 32);

struct OrrinmgrExports {
  ULONG(APIENTRY* initEntryPoints)(ULONG, ULONG, const void*, void*) = nullptr;
  BOOL(APIENTRY* destroy)(ULONG, ULONG, ULONG, void**) = nullptr;
  BOOL(APIENTRY* disable)(ULONG, ULONG, ULONG, void**) = nullptr;
  BOOL(APIENTRY* initialize)(ULONG, ULONG, ULONG, void**) = nullptr;
  BOOL(APIENTRY* setDriverCallsEx)(const OrrinmgrDriverCalls*) = nullptr;
  ULONG(APIENTRY* escape)(ULONG, ULONG, ULONG, void*, ULONG, void*) = nullptr;
  ULONG(APIENTRY* getHeaderVersion)() = nullptr;
  ULONG(APIENTRY* notifyLink)(void*, void*, ULONG, void* const*, const void*) = nullptr;
  ULONG(APIENTRY* notifyLinkWa)(void*, void*, ULONG, void* const*, const void*) = nullptr;
};

// What the driver answers orrinmgr's adapter queries with. Defaults follow the board.
struct OrrinmgrAnswers {
  ULONG familyType;  // 0x400103 +44
  ULONG chipCode;    // 0x400103 +12
  ULONG chipRevision = 1;
  bool extendedQueries = true;  // 0x400150, 0x400151, 0x400154 and 0x400148 supported
  ULONG additionalGpus;         // 0x400148 +20
  ULONG featureWord = 0;
  ULONG capabilityWord = 0x780;
  ULONG busKind = 1;
  ULONG busFlags = 0x21;
  ULONG allocationAlignment = 64;
  ULONG registerBlock = 0xFE000000u;
  ULONG frameBufferValue = 0xD0000000u;
  ULONG rotationCode = 0;
  bool kernelServices = true;
  std::set<ULONG> refused;  // sub-codes answered as failed (and as unsupported when asked about)
};

constexpr ULONG kOrrinmgrPrimary = 1;
constexpr ULONG kOrrinmgrSecondary = 2;

class OrrinmgrDriver {
 public:
  explicit OrrinmgrDriver(const Board& board);
  ~OrrinmgrDriver();  // takes down what is still up and unloads the image
  OrrinmgrDriver(const OrrinmgrDriver&) = delete;
  OrrinmgrDriver& operator=(const OrrinmgrDriver&) = delete;

  // Loads orrinmgr.so and resolves its nine exports; false when the image or an export is missing.
  bool Load();
  // bOrrinSetDriverCallsEx with calls() (adjust it first to hand over an incomplete table).
  BOOL SetDriverCalls();
  // Load, driver calls, then bOrrinInitialize for the primary and, on a two-head board, the secondary.
  bool BringUp();
  BOOL Initialize(ULONG slot);
  BOOL Disable(ULONG slot);
  BOOL Destroy(ULONG slot);

  // Runs the display-event callback registered for the slot's device on the notification thread with
  // these display flags, and waits for it; false when the device has no registration.
  bool DeliverDisplayEvent(ULONG slot, ULONG flags);

  const OrrinmgrExports& exports() const { return exports_; }
  OrrinmgrDriverCalls& calls() { return calls_; }
  OrrinmgrAnswers& answers() { return answers_; }
  const Board& board() const { return board_; }
  ULONG DeviceHandle(ULONG slot) const { return handles_[slot == kOrrinmgrPrimary ? 0 : 1]; }
  void** RootCell() { return &root_; }
  void* Root() const { return root_; }
  bool EventsRegistered(ULONG slot) const;
  size_t LiveBlocks() const;  // blocks handed out through the allocation call and not yet freed
  unsigned EscapeCount(ULONG subCode) const;
  // The event thread's identity while it ran the last callback.
  std::thread::id LastCallbackThread() const { return lastCallbackThread_; }

  // Driver-side answers, reached from the static driver calls.
  ULONG AnswerEscape(ULONG hDevice, ULONG code, ULONG inSize, const void* in, ULONG outSize, void* out);
  void* Allocate(ULONG size);
  ULONG Free(void* block);
  ULONG QueryKernelServices(void* table, ULONG id);

 private:
  struct Registration {
    void(APIENTRY* callback)(const ULONG* eventRecord) = nullptr;
    ULONG mask = 0;
    void* stateA = nullptr;
    void* stateB = nullptr;
  };
  ULONG AnswerReply(ULONG subCode, ULONG outSize, void* out);
  ULONG AnswerEvents(ULONG hDevice, ULONG subCode, ULONG inSize, const void* in);
  void RunOnEventThread(std::function<void()> job);
  void EventThread();

  Board board_;
  OrrinmgrAnswers answers_;
  OrrinmgrDriverCalls calls_{};
  OrrinmgrExports exports_;
  HANDLE image_ = nullptr;
  void* root_ = nullptr;
  ULONG handles_[2];
  std::recursive_mutex adapterLock_;  // the driver's per-adapter serialisation of calls and events
  std::map<ULONG, Registration> registrations_;
  std::map<ULONG, unsigned> escapeCounts_;
  std::set<void*> blocks_;
  mutable std::mutex blocksLock_;
  bool up_[2] = {false, false};

  std::thread eventThread_;
  std::mutex jobLock_;
  std::condition_variable jobReady_;
  std::condition_variable jobDone_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread::id lastCallbackThread_;
};

}  // namespace sim
