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
#include <vector>

#include "sim/board.h"
#include "sim/copy_unit_orrinmgr.h"
#include "sim/memmgr_model_orrinmgr.h"
#include "win/types.h"

namespace sim {

class CommandProcessor;

// How one kernel-services slot behaves: absent (null in the table), busy (256) a number of times
// first, or failing with a code.
struct OrrinServiceScript {
  bool absent = false;
  ULONG busy = 0;
  ULONG fail = 0;  // 0: succeed
};

// The display driver's kernel services for orrinmgr (request 0x11010, a 116-byte table with slot k at
// byte 4 x k): queues, command buffers, fences, queue control, the engine query and interface, and the
// memory-manager request, which reaches the scripted memory manager.
class OrrinKernelServices {
 public:
  static constexpr ULONG kTableBytes = 116;
  static constexpr ULONG kRequestId = 0x11010;

  OrrinKernelServices();
  ~OrrinKernelServices();
  OrrinKernelServices(const OrrinKernelServices&) = delete;
  OrrinKernelServices& operator=(const OrrinKernelServices&) = delete;

  // Routes this device handle's slot calls here.
  void Serve(ULONG hDevice);
  // Answers the table request: 0 with the slots filled, 1 for a wrong id or record.
  ULONG FillTable(void* table, ULONG id);

  struct Call {
    ULONG slot;
    std::vector<ULONG> words;  // the arguments after the device handle, then the record's words
  };
  size_t Count(ULONG slot) const;
  const Call* Last(ULONG slot) const;  // null when never called

  // Behaviour the test sets.
  std::map<ULONG, OrrinServiceScript> slots;  // by slot number
  OrrinServiceScript engineGet, engineRelease, engineSubmit, engineFence;
  ULONG queueClass = 2;             // the class a new queue reports (bits 0-2 of reply +8)
  bool grantSecondBuffers = true;   // reply +8 bit 3 when asked
  ULONG engineFlags = 0x10;         // slot 21 reply +8
  bool offerEngine = true;          // slot 24 fills the engine interface
  ULONG registerValue = 0xBEEF;     // what a register read gives, unless the register is listed below
  // The board's tiling registers: families 6 and 7 (8 pipes, 8 banks, group 256, rows 8 KiB, bank
  // swap 256, sample split 8 KiB, backends 0 0 1 1 2 2 3 3), family 8 (8 pipes).
  std::map<ULONG, ULONG> registers = {{0x263C, 0xFA50CB16}, {0x263D, 0}, {0x263E, 0x3}, {0x263F, 0}, {0x9D8, 0}};
  ULONGLONG reachedFence = 0;       // fences up to this are reached
  ULONG queueValue = 0x51;          // slot 17 reply +12
  // When set, submitted command buffers go to this command processor (kind-1 buffers of the engine
  // interface to its DMA engine) and fences are its stamps; a fence the manager asks about lets it
  // catch up, as the GPU runs on while the manager waits.
  CommandProcessor* processor = nullptr;
  OrrinMemoryManagerModel memoryManager;
  OrrinCopyUnit copyUnit;  // answers the DMA registers once a family is set; copies what the model maps

  // What the image did.
  std::vector<Call> calls;
  std::set<ULONG> openQueues;
  std::map<ULONG, ModelBuffer<BYTE>> buffers;  // outstanding command buffers by handle
  std::vector<std::vector<ULONG>> submitted;   // the submitted bytes of each command buffer, as dwords
  std::vector<std::vector<ULONG>> engineSubmitted;  // the DMA engine's buffers handed to the processor
  ULONGLONG lastFence = 0;
  std::vector<ULONG> engineRequest;  // the last engine request's words

  // Reached from the static slots.
  ULONG Script(ULONG slot, OrrinServiceScript& script);
  ULONG OpenQueue(const ULONG* request, ULONG* reply);
  ULONG GetBuffer(ULONG* record);
  ULONG ReleaseBuffer(const ULONG* record);
  ULONG Submit(ULONG* record);
  ULONG EngineGet(const ULONG* request, ULONG* reply);
  ULONG EngineRelease(const ULONG* request);
  ULONG EngineSubmit(const ULONG* request, ULONG* reply);
  ULONG EngineFence(const ULONG* request, ULONG* reply);
  void Record(ULONG slot, std::vector<ULONG> words) { calls.push_back({slot, std::move(words)}); }

 private:
  std::vector<ULONG> served_;
  ULONG nextQueue_ = 0x300;
  ULONG nextBuffer_ = 0x900;
};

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
  ULONG registerBlock = 0;  // 0: the board's register array (the kernel services' register values)
  // Hands out no register block, so register access goes through the kernel services and the copy
  // unit sees the DMA registers. Boards of family type 3 (families 3 to 5) hand out the array all the
  // same: the copy module cannot be created without it (their register DMA is off by default).
  bool registersThroughServices = true;
  ULONG vapControl = 0x2B;  // register 0x1006 of the array, which the copy module reads at creation
  ULONG frameBufferValue = 0xD0000000u;
  ULONG rotationCode = 0;
  ULONG displaySurface = 0x5D1;  // 0x400121 +16 and 0x400151 +24
  bool kernelServices = true;
  std::set<ULONG> memqueueServes = {0x600415, 0x600417, 0x600425};  // escape codes 0x600001 answers as served
  std::set<ULONG> refused;  // sub-codes answered as failed (and as unsupported when asked about)
};

ULONG OrrinBoardFamily(ULONG familyType, ULONG chip);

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
  OrrinKernelServices& services() { return services_; }
  ULONG DeviceHandle(ULONG slot) const { return handles_[slot == kOrrinmgrPrimary ? 0 : 1]; }
  void** RootCell() { return &root_; }
  void* Root() const { return root_; }
  bool EventsRegistered(ULONG slot) const;
  size_t LiveBlocks() const;  // blocks handed out through the allocation call and not yet freed
  unsigned EscapeCount(ULONG subCode) const;
  // The event thread's identity while it ran the last callback.
  std::thread::id LastCallbackThread() const { return lastCallbackThread_; }

  // The display driver's hand-over of the manager's entry table to accel3d (its driver-calls slot 36):
  // the manager's OrrinInitEntryPoints for the device handle it serves; 0 for any other handle.
  static ULONG APIENTRY HandEntryPoints(HANDLE hDevice, ULONG zero, PVOID request, PVOID table);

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
  ULONG RegisterBlock();
  ULONG AnswerEvents(ULONG hDevice, ULONG subCode, ULONG inSize, const void* in);
  void RunOnEventThread(std::function<void()> job);
  void EventThread();

  Board board_;
  OrrinmgrAnswers answers_;
  OrrinKernelServices services_;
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
  std::vector<ULONG> registerArray_;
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
