// The 2D display driver's side of accel3d: it loads the image, builds the 43-slot driver-calls table
// (device handles, escapes, its own device-lock object) and hands it over.
#pragma once
#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "eng/eng.h"
#include "sim/board.h"
#include "win/types.h"

namespace sim {

// The display driver's own 80-byte lock object; accel3d takes it when its kind word is 3.
struct DisplayDriverLock {
  LONG lAcquireCount;
  PVOID pOwnerThread;
  ULONG ulRecursion;
  PEVENT pWakeEvent;
  ULONG ulWindowState;
  ULONG ulWindowBudget;
  PEVENT pDrainEvent;
  ULONG ulReserved1C;
  ULONGLONG ullInCallback;
  BYTE abReserved28[20];
  ULONG ulKind;
  ULONG ulReserved40;
  LONG(APIENTRY* pfnSetEvent)(PEVENT);
  BOOL(APIENTRY* pfnWait)(PEVENT, PLARGE_INTEGER);
  ULONG ulReserved4C;
};
static_assert(sizeof(DisplayDriverLock) == 80);
static_assert(offsetof(DisplayDriverLock, ullInCallback) == 0x20);
static_assert(offsetof(DisplayDriverLock, ulKind) == 0x3C);
static_assert(offsetof(DisplayDriverLock, pfnWait) == 0x48);

constexpr ULONG kDriverCallsSlots = 43;
constexpr ULONG kSlotDeviceFromHandle = 0;
constexpr ULONG kSlotEscape = 1;
constexpr ULONG kSlotKernelServices = 5;
constexpr ULONG kSlotStateWord = 13;
constexpr ULONG kSlotLockNotice = 37;
constexpr ULONG kSlotPrimaryNotice = 39;
constexpr ULONG kSlotDescribePrimary = 40;
constexpr ULONG kSlotLock = 35;
constexpr ULONG kSlotOpenCommandManager = 36;  // the command manager's entry table, for the handles it serves
constexpr ULONG kDriverCallsVersion = 4;

class Accel3dHost {
 public:
  explicit Accel3dHost(Board& board);
  ~Accel3dHost();
  Accel3dHost(const Accel3dHost&) = delete;
  Accel3dHost& operator=(const Accel3dHost&) = delete;

  bool Load();    // EngLoadImage("accel3d")
  void Unload();  // also the destructor's
  bool Loaded() const { return image_ != nullptr; }
  PVOID Export(const char* name) const;

  // Hands the table over with bD3dHslSetDriverCallsEx; `offerLock` puts the lock object in slot 35.
  bool HandOver(bool offerLock = true, ULONG version = kDriverCallsVersion);

  DisplayDriverLock& Lock() { return lock_; }
  std::array<ULONG_PTR, kDriverCallsSlots>& Slots() { return slots_; }
  // Slot 0 answers for the handles registered here.
  void MapDevice(HANDLE handle, PVOID device) { devices_[handle] = device; }
  void UnmapDevice(HANDLE handle) { devices_.erase(handle); }
  Board& board() { return board_; }

  // The DirectDraw start of a device: bDD4DISPInitDD with the stand-in's HAL information; the
  // device is then mapped for slot 0. FALSE leaves the cell as the image left it.
  bool InitDevice(HANDLE handle, PVOID* deviceCell, ULONG* fourCcCount = nullptr, BYTE* halInfo = nullptr);
  void ExitDevice(HANDLE handle, PVOID* deviceCell);
  // Escape sub-functions the image sent, in order.
  const std::vector<ULONG>& EscapesSent() const { return escapesSent_; }
  // The memory handles announced through slot 37 and the flags of slot 39, in order.
  const std::vector<HANDLE>& LockNotices() const { return lockNotices_; }
  const std::vector<ULONG>& PrimaryNotices() const { return primaryNotices_; }

 private:
  static PVOID APIENTRY DeviceFromHandle(HANDLE handle);
  static ULONG APIENTRY Escape(HANDLE handle, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out);
  static ULONG APIENTRY KernelServices(HANDLE handle, PVOID table, ULONG requestId);
  static LONG APIENTRY StateWord(HANDLE handle);
  static void APIENTRY LockNotice(HANDLE handle, HANDLE memory);
  static void APIENTRY PrimaryNotice(HANDLE handle, ULONG flag);
  static ULONG APIENTRY DescribePrimary(HANDLE handle);
  ULONG PrimaryDescription(bool newForm, PVOID out, ULONG outSize);
  ULONG AnswerEscape(ULONG subFunction, const void* in, ULONG inSize, PVOID out, ULONG outSize);

  Board& board_;
  HANDLE image_ = nullptr;
  DisplayDriverLock lock_{};
  std::array<ULONG_PTR, kDriverCallsSlots> slots_{};
  std::map<HANDLE, PVOID> devices_;
  std::vector<ULONG> escapesSent_;
  std::vector<HANDLE> lockNotices_;
  std::vector<ULONG> primaryNotices_;
};

}  // namespace sim
