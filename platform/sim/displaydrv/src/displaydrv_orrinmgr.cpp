// The display driver stand-in for orrinmgr: driver calls, adapter answers, display events.
#include "sim/displaydrv_orrinmgr.h"

#include <atomic>
#include <cstring>

#include "eng/eng.h"
#include "sim/registry_escape.h"

namespace sim {
namespace {

constexpr ULONG kDriverTag = MakePoolTag("SDDO");

std::mutex g_driversLock;
// Each driver is entered twice, once per device handle. The pointers are not owned: the
// constructor adds them and the destructor takes them out.
std::map<ULONG, OrrinmgrDriver*> g_drivers;  // by device handle
std::atomic<ULONG> g_nextHandle{0x1000};

OrrinmgrDriver* DriverOf(ULONG hDevice) {
  std::lock_guard<std::mutex> g(g_driversLock);
  auto it = g_drivers.find(hDevice);
  return it == g_drivers.end() ? nullptr : it->second;
}

ULONG APIENTRY QueryKernelServicesCall(ULONG hDevice, void* table, ULONG id) {
  OrrinmgrDriver* d = DriverOf(hDevice);
  // An unknown handle gets 1, the failure status here. FreeCall answers 0 instead, because there 1
  // means the block was freed.
  return d ? d->QueryKernelServices(table, id) : 1;
}

ULONG APIENTRY EscapeCall(const ULONG* deviceRef, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out) {
  if (!deviceRef) return 1;
  // The third word of the caller's device record is the device handle.
  OrrinmgrDriver* d = DriverOf(deviceRef[2]);
  return d ? d->AnswerEscape(deviceRef[2], code, inSize, in, outSize, out) : 1;
}

void* APIENTRY AllocateCall(ULONG hDevice, ULONG size) {
  OrrinmgrDriver* d = DriverOf(hDevice);
  return d ? d->Allocate(size) : nullptr;
}

ULONG APIENTRY FreeCall(ULONG hDevice, void* block) {
  OrrinmgrDriver* d = DriverOf(hDevice);
  return d ? d->Free(block) : 0;
}

void* APIENTRY LookupAdapterCall(ULONG hDevice) {
  OrrinmgrDriver* d = DriverOf(hDevice);
  return d ? d->Root() : nullptr;
}

template <typename T>
bool Resolve(HANDLE image, const char* name, T& out) {
  out = reinterpret_cast<T>(EngFindImageProcAddress(image, name));
  return out != nullptr;
}

void PutWord(void* out, ULONG offset, ULONG value) { std::memcpy(static_cast<BYTE*>(out) + offset, &value, 4); }

// Reply sizes of the adapter queries; a shorter reply buffer is refused.
constexpr std::pair<ULONG, ULONG> kReplySizes[] = {
    {0x400102, 64}, {0x400103, 64}, {0x400104, 96}, {0x400105, 88},  {0x400121, 96},
    {0x400134, 320}, {0x400148, 640}, {0x400150, 192}, {0x400151, 64},
};

}  // namespace

OrrinmgrDriver::OrrinmgrDriver(const Board& board) : board_(board) {
  answers_.familyType = board.familyCode;
  // Family code 3 is the older design's board (chip 57: adapter family 4), which only orrinmgr serves.
  answers_.chipCode = board.familyCode == 6 ? 71 : board.familyCode == 3 ? 57 : 100;
  // A board that gives no GPU count must not wrap around: 0 and 1 both give 0 additional, 2 gives
  // 1.
  answers_.additionalGpus = board.gpuCount ? board.gpuCount - 1 : 0;
  calls_.queryKernelServices = QueryKernelServicesCall;
  calls_.escape = EscapeCall;
  calls_.allocate = AllocateCall;
  calls_.free = FreeCall;
  calls_.lookupAdapter = LookupAdapterCall;
  calls_.size = 32;
  // fetch_add returns the value before the step, so the first driver gets 0x1000 and 0x1001 and
  // the next 0x1010 and 0x1011.
  handles_[0] = g_nextHandle.fetch_add(16);
  handles_[1] = handles_[0] + 1;
  services_.Serve(handles_[0]);
  services_.Serve(handles_[1]);
  // The board's memory as the memory manager's pools: local memory visible, non-local write-combined.
  // Surfaces get host memory behind them: the blit library writes its programs through their locks.
  services_.memoryManager.backSurfaces = true;
  services_.memoryManager.pools[1] = OrrinMmPool{board.localMemoryBytes, 1u << 20, 1, 0, 0, 0, 0};
  services_.memoryManager.pools[3] = OrrinMmPool{board.nonLocalMemoryBytes, 0, 1, 0, 0, 0, 0};
  services_.memoryManager.surfaces[answers_.displaySurface] = OrrinMmSurface{1, 0xE0800000u, 0x100800000ull, 0x800000};
  {
    std::lock_guard<std::mutex> g(g_driversLock);
    // Entered only once services and answers are filled in, since from here on the callbacks can
    // find this driver.
    g_drivers[handles_[0]] = this;
    g_drivers[handles_[1]] = this;
  }
  eventThread_ = std::thread([this] { EventThread(); });
}

OrrinmgrDriver::~OrrinmgrDriver() {
  // The devices go down in the reverse of BringUp's order, while the image is loaded and the event
  // thread still runs.
  if (up_[1]) Disable(kOrrinmgrSecondary);
  if (up_[0]) Disable(kOrrinmgrPrimary);
  {
    std::lock_guard<std::mutex> g(jobLock_);
    // Set under the lock, so the event thread cannot test the flag, miss the change and then sleep
    // through the notification.
    stopping_ = true;
  }
  jobReady_.notify_all();
  // Joined before the image is unloaded, so no job can still be running a callback inside it.
  eventThread_.join();
  if (image_) EngUnloadImage(image_);
  {
    // The handles stay in the map until the image is gone, so calls it makes while unloading, such
    // as freeing blocks, still find the driver.
    std::lock_guard<std::mutex> g(g_driversLock);
    g_drivers.erase(handles_[0]);
    g_drivers.erase(handles_[1]);
  }
  std::lock_guard<std::mutex> g(blocksLock_);
  // Whatever was not given back through Free is released here.
  for (void* b : blocks_) EngFreeMem(b);
}

bool OrrinmgrDriver::Load() {
  if (image_) return true;
  image_ = EngLoadImage(u"orrinmgr.so");
  if (!image_) return false;
  OrrinmgrExports& e = exports_;
  return Resolve(image_, "OrrinInitEntryPoints", e.initEntryPoints) && Resolve(image_, "bDestroyOrrin", e.destroy) &&
         Resolve(image_, "bDisableOrrinByHDevice", e.disable) && Resolve(image_, "bOrrinInitialize", e.initialize) &&
         Resolve(image_, "bOrrinSetDriverCallsEx", e.setDriverCallsEx) && Resolve(image_, "ulOrrinEscape", e.escape) &&
         Resolve(image_, "ulOrrinGetHeaderVersion", e.getHeaderVersion) &&
         Resolve(image_, "vNotifyOrrinKessaLink", e.notifyLink) &&
         Resolve(image_, "vNotifyOrrinKessaLink_WA", e.notifyLinkWa);
}

BOOL OrrinmgrDriver::SetDriverCalls() {
  // The lock is recursive because a display callback runs with it held and may, on the same
  // thread, come back in through methods such as HandEntryPoints that take it again.
  std::lock_guard<std::recursive_mutex> g(adapterLock_);
  return exports_.setDriverCallsEx ? exports_.setDriverCallsEx(&calls_) : FALSE;
}

// The adapter family the manager derives from the board's family type and chip, for the copy unit's
// register set.
ULONG OrrinBoardFamily(ULONG familyType, ULONG chip) {
  // The tests run in order and the first match wins. For family type 3, chip 62 gives 5, chip 57
  // gives 4 and an unlisted chip such as 40 gives 3.
  if (familyType == 3) return chip == 29 || (chip >= 60 && chip <= 63) || chip == 65 ? 5 : chip >= 56 && chip <= 59 ? 4 : 3;
  // Chip 82 gives 7 here, while 71, the constructor's choice for this family, gives 6.
  if (familyType == 6) return chip == 81 || chip == 82 || chip == 85 ? 7 : 6;
  // An unknown type gives 0, for which the copy unit has no register set and takes no register.
  return familyType == 1 || familyType == 2 || familyType == 8 ? familyType : 0;
}

bool OrrinmgrDriver::BringUp() {
  // The driver calls are handed over before the first Initialize, which may already need them. The
  // secondary device is brought up only on a board with two or more heads.
  if (!Load() || !SetDriverCalls()) return false;
  if (!Initialize(kOrrinmgrPrimary)) return false;
  return board_.headCount < 2 || Initialize(kOrrinmgrSecondary);
}

BOOL OrrinmgrDriver::Initialize(ULONG slot) {
  std::lock_guard<std::recursive_mutex> g(adapterLock_);
  if (!exports_.initialize) return FALSE;
  // Done before the image is called, as it may touch copy registers while it initializes. A family
  // set earlier is kept.
  if (!services_.copyUnit.family) services_.copyUnit.family = OrrinBoardFamily(answers_.familyType, answers_.chipCode);
  const BOOL ok = exports_.initialize(DeviceHandle(slot), 0xB00 + slot, slot, &root_);
  if (ok) up_[slot == kOrrinmgrPrimary ? 0 : 1] = true;
  return ok;
}

BOOL OrrinmgrDriver::Disable(ULONG slot) {
  std::lock_guard<std::recursive_mutex> g(adapterLock_);
  if (!exports_.disable) return FALSE;
  // Cleared whatever the image answers, so the destructor does not disable the same device a
  // second time.
  up_[slot == kOrrinmgrPrimary ? 0 : 1] = false;
  return exports_.disable(DeviceHandle(slot), 0, slot, &root_);
}

BOOL OrrinmgrDriver::Destroy(ULONG slot) {
  std::lock_guard<std::recursive_mutex> g(adapterLock_);
  if (!exports_.destroy) return FALSE;
  up_[slot == kOrrinmgrPrimary ? 0 : 1] = false;
  return exports_.destroy(DeviceHandle(slot), 0, slot, &root_);
}

// Reached through a slot of the accel3d host's table. The handle alone selects the driver; an
// unknown handle or an image without the entry point gives 0.
ULONG APIENTRY OrrinmgrDriver::HandEntryPoints(HANDLE hDevice, ULONG zero, PVOID request, PVOID table) {
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<uintptr_t>(hDevice));
  OrrinmgrDriver* d = DriverOf(handle);
  if (!d || !d->exports_.initEntryPoints) return 0;
  std::lock_guard<std::recursive_mutex> g(d->adapterLock_);
  return d->exports_.initEntryPoints(handle, zero, request, table);
}

// The board's register array as the adapter query hands it out: the services' register values.
ULONG OrrinmgrDriver::RegisterBlock() {
  // A preset block wins. Next, a board whose registers go through the services reports 0, except
  // for family type 3, which still gets an array.
  if (answers_.registerBlock) return answers_.registerBlock;
  if (answers_.registersThroughServices && answers_.familyType != 3) return 0;
  // Filled afresh on each query, so the array shows the services' registers as they are at that
  // moment.
  registerArray_.assign(0x2800, services_.registerValue);
  // Written before the loop, so an entry for 0x1006 among the services' registers overrides it.
  registerArray_[0x1006] = answers_.vapControl;
  for (const auto& [index, value] : services_.registers) {
    // Registers at index 0x2800 and above have no place in the array and are left out.
    if (index < registerArray_.size()) registerArray_[index] = value;
  }
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(registerArray_.data()));
}

bool OrrinmgrDriver::EventsRegistered(ULONG slot) const { return registrations_.count(DeviceHandle(slot)) != 0; }

size_t OrrinmgrDriver::LiveBlocks() const {
  std::lock_guard<std::mutex> g(blocksLock_);
  return blocks_.size();
}

unsigned OrrinmgrDriver::EscapeCount(ULONG subCode) const {
  // find keeps the lookup from adding a zero entry for a sub-function that was never sent.
  auto it = escapeCounts_.find(subCode);
  return it == escapeCounts_.end() ? 0 : it->second;
}

void* OrrinmgrDriver::Allocate(ULONG size) {
  // The driver's allocation does not zero-fill: its callers must.
  void* block = EngAllocMem(0, size, kDriverTag);
  if (!block) return nullptr;
  std::lock_guard<std::mutex> g(blocksLock_);
  blocks_.insert(block);
  return block;
}

ULONG OrrinmgrDriver::Free(void* block) {
  {
    std::lock_guard<std::mutex> g(blocksLock_);
    // The erase is also the ownership test: a null, foreign or already freed block is not in the
    // set, so it gets 0 and never reaches the engine.
    if (!blocks_.erase(block)) return 0;
  }
  EngFreeMem(block);
  return 1;
}

ULONG OrrinmgrDriver::QueryKernelServices(void* table, ULONG id) {
  return answers_.kernelServices ? services_.FillTable(table, id) : 1;
}

ULONG OrrinmgrDriver::AnswerEscape(ULONG hDevice, ULONG code, ULONG inSize, const void* in, ULONG outSize,
                                   void* out) {
  if (code != kEscapeCode || !in || inSize < sizeof(EscapeHeader)) return 1;
  EscapeHeader header;
  std::memcpy(&header, in, sizeof header);
  if (header.size != sizeof header) return 1;
  const ULONG sub = header.subFunction;
  // Counted once the header is accepted but before the refusal test, so refused escapes count and
  // malformed ones do not.
  ++escapeCounts_[sub];
  if (answers_.refused.count(sub)) return 1;
  const auto* body = static_cast<const BYTE*>(in) + sizeof header;
  switch (sub) {
    case 0x400001: {
      if (inSize < 20) return 1;
      ULONG asked;
      std::memcpy(&asked, body, 4);
      if (answers_.refused.count(asked)) return 1;
      // These four are reported as supported only with extendedQueries on. Any other code that is
      // not refused gets 0, even one AnswerReply has no reply for.
      const bool extended = asked == 0x400150 || asked == 0x400151 || asked == 0x400154 || asked == 0x400148;
      return extended && !answers_.extendedQueries ? 1 : 0;
    }
    case 0x600001: {
      if (inSize < 20) return 1;
      ULONG asked;
      std::memcpy(&asked, body, 4);
      return answers_.memqueueServes.count(asked) ? 0 : 1;
    }
    case kSubRegistryRead:
      return ulAnswerRegistryRead(board_, in, inSize);
    case 0x400405:
    case 0x400406:
      return AnswerEvents(hDevice, sub, inSize, in);
    default:
      return AnswerReply(sub, outSize, out);
  }
}

ULONG OrrinmgrDriver::AnswerReply(ULONG sub, ULONG outSize, void* out) {
  ULONG needed = 0;
  for (const auto& [code, size] : kReplySizes) {
    if (code == sub) needed = size;
  }
  // needed stays 0 for a sub-function missing from the table, which is how unknown codes are
  // refused.
  if (needed == 0 || !out || outSize < needed) return 1;
  const bool extendedOnly = sub == 0x400148 || sub == 0x400150 || sub == 0x400151;
  if (extendedOnly && !answers_.extendedQueries) return 1;
  // Only the reply's own size is cleared; in a larger buffer the bytes behind it stay as they
  // were.
  std::memset(out, 0, needed);
  PutWord(out, 0, needed);
  const OrrinmgrAnswers& a = answers_;
  switch (sub) {
    case 0x400102:
      PutWord(out, 4, a.busFlags);
      PutWord(out, 8, a.busKind);
      // Puts 0x10 to 0x13 at offsets 12, 16, 20 and 24.
      for (ULONG i = 0; i < 4; ++i) PutWord(out, 12 + 4 * i, 0x10 + i);
      PutWord(out, 28, a.allocationAlignment);
      PutWord(out, 32, board_.localMemoryBytes);
      break;
    case 0x400103:
      PutWord(out, 12, a.chipCode);
      PutWord(out, 16, a.chipRevision);
      PutWord(out, 44, a.familyType);
      break;
    case 0x400104:
      PutWord(out, 16, RegisterBlock());
      PutWord(out, 24, a.frameBufferValue);
      PutWord(out, 52, a.rotationCode);
      break;
    // The same three values as 0x400104, at offsets 72, 88 and 108 instead of 16, 24 and 52.
    case 0x400150:
      PutWord(out, 72, RegisterBlock());
      PutWord(out, 88, a.frameBufferValue);
      PutWord(out, 108, a.rotationCode);
      break;
    case 0x400105:
      PutWord(out, 8, a.capabilityWord);
      break;
    case 0x400121:
      PutWord(out, 16, a.displaySurface);
      break;
    case 0x400151:
      PutWord(out, 24, a.displaySurface);
      break;
    case 0x400134:
      PutWord(out, 284, a.featureWord);
      break;
    case 0x400148:
      PutWord(out, 20, a.additionalGpus);
      PutWord(out, 536, a.featureWord);
      break;
    default:
      break;
  }
  return 0;
}

ULONG OrrinmgrDriver::AnswerEvents(ULONG hDevice, ULONG sub, ULONG inSize, const void* in) {
  // The 16-byte header and the 64-byte body, whose first word must repeat its size.
  if (inSize < 80) return 1;
  ULONG body[16];
  std::memcpy(body, static_cast<const BYTE*>(in) + 16, sizeof body);
  if (body[0] != 64 || body[1] != 2) return 1;
  // erase returns how many entries went, so removing a registration succeeds once and a repeat
  // gets 1.
  if (sub == 0x400406) return registrations_.erase(hDevice) ? 0 : 1;
  Registration r;
  r.callback = reinterpret_cast<void(APIENTRY*)(const ULONG*)>(body[3]);
  r.stateA = reinterpret_cast<void*>(body[5]);
  r.mask = body[6];
  r.stateB = reinterpret_cast<void*>(body[7]);
  // The pointers are checked before their size words are read through them, and the body must name
  // the device the call came in on.
  if (!r.callback || !r.stateA || !r.stateB || body[8] != hDevice) return 1;
  ULONG sizeA, sizeB;
  std::memcpy(&sizeA, r.stateA, 4);
  std::memcpy(&sizeB, r.stateB, 4);
  if (sizeA != 160 || sizeB != 160) return 1;
  // A second registration for the same device replaces the first.
  registrations_[hDevice] = r;
  return 0;
}

// Gives true only if the callback ran. It needs a registration whose mask shares a bit with flags:
// mask 6 takes flags 4 but not flags 1. The caller must not hold adapterLock_, because the job
// takes it on the event thread while the caller waits.
bool OrrinmgrDriver::DeliverDisplayEvent(ULONG slot, ULONG flags) {
  const ULONG hDevice = DeviceHandle(slot);
  bool delivered = false;
  // Capturing locals by reference works because RunOnEventThread returns only after the job has
  // finished.
  RunOnEventThread([&] {
    std::lock_guard<std::recursive_mutex> g(adapterLock_);
    auto it = registrations_.find(hDevice);
    if (it == registrations_.end() || !(it->second.mask & flags)) return;
    const ULONG record[8] = {32, 0, flags, 0, 0, 0, hDevice, 0};
    lastCallbackThread_ = std::this_thread::get_id();
    it->second.callback(record);
    delivered = true;
  });
  return delivered;
}

void OrrinmgrDriver::RunOnEventThread(std::function<void()> job) {
  std::unique_lock<std::mutex> g(jobLock_);
  // There is a single job slot, so a second caller waits here until the first one's job is done.
  jobDone_.wait(g, [this] { return !job_; });
  job_ = std::move(job);
  jobReady_.notify_all();
  // An empty slot means the job has finished. A job must not call this method itself: its own slot
  // stays filled until it returns, so the wait would never end.
  jobDone_.wait(g, [this] { return !job_; });
}

void OrrinmgrDriver::EventThread() {
  std::unique_lock<std::mutex> g(jobLock_);
  for (;;) {
    jobReady_.wait(g, [this] { return stopping_ || job_; });
    // Tested before stopping_, so a job already in the slot still runs before the thread ends.
    if (job_) {
      // Runs a copy and leaves the slot filled, since the waiting caller takes an empty slot as
      // the sign of completion. The lock is released meanwhile so that others can reach their
      // waits.
      auto job = job_;
      g.unlock();
      job();
      g.lock();
      job_ = nullptr;
      jobDone_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

}  // namespace sim
