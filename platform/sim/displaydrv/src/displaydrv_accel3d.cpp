/*
 * Plays the display driver towards the accel3d image. The constructor fills a table of callback
 * slots, HandOver passes it to the loaded image, and the image then calls back through it. The
 * callbacks defined here are plain functions that reach their host through g_host, so the host
 * that handed over last is the one that answers. Escape checks a request's header, AnswerEscape
 * builds the reply from the board's fields, and Escape then applies the reply changes the board
 * asks for. Load must come before HandOver, which needs the image's export.
 */
#include "sim/displaydrv_accel3d.h"
#include "sim/displaydrv_orrinmgr.h"

#include <cstring>
#include <vector>

#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/escapes_accel3d.h"
#include "sim/registry_escape.h"
#include "win/status.h"

namespace sim {
namespace {
// The driver-call slots are plain functions: they find the host that handed them over here.
Accel3dHost* g_host = nullptr;
}  // namespace

Accel3dHost::Accel3dHost(Board& board) : board_(board) {
  lock_.ulKind = 3;
  lock_.pOwnerThread = reinterpret_cast<PVOID>(~uintptr_t{0});
  lock_.pfnSetEvent = EngSetEvent;
  lock_.pfnWait = EngWaitForSingleObject;
  EngCreateEvent(&lock_.pWakeEvent);
  EngCreateEvent(&lock_.pDrainEvent);
  slots_[kSlotDeviceFromHandle] = reinterpret_cast<ULONG_PTR>(&DeviceFromHandle);
  slots_[kSlotEscape] = reinterpret_cast<ULONG_PTR>(&Escape);
  slots_[kSlotKernelServices] = reinterpret_cast<ULONG_PTR>(&KernelServices);
  slots_[kSlotStateWord] = reinterpret_cast<ULONG_PTR>(&StateWord);
  slots_[kSlotLockNotice] = reinterpret_cast<ULONG_PTR>(&LockNotice);
  slots_[kSlotPrimaryNotice] = reinterpret_cast<ULONG_PTR>(&PrimaryNotice);
  slots_[kSlotDescribePrimary] = reinterpret_cast<ULONG_PTR>(&DescribePrimary);
  // The slot holds the address of this host's own lock, so the host must stay at its address while
  // the image can use it.
  slots_[kSlotLock] = reinterpret_cast<ULONG_PTR>(&lock_);
  slots_[kSlotOpenCommandManager] = reinterpret_cast<ULONG_PTR>(&OrrinmgrDriver::HandEntryPoints);
}

Accel3dHost::~Accel3dHost() {
  ForgetDisplayEvents(this);
  // The image goes before the lock's events because it may hold the lock's address, and while
  // g_host still names this host, so a callback made during the unload is still answered.
  Unload();
  if (lock_.pWakeEvent) EngDeleteEvent(lock_.pWakeEvent);
  if (lock_.pDrainEvent) EngDeleteEvent(lock_.pDrainEvent);
  // Another host may have handed over since; its pointer must survive this destructor.
  if (g_host == this) g_host = nullptr;
}

bool Accel3dHost::Load() {
  if (image_) return true;
  image_ = EngLoadImage(u"accel3d");
  return image_ != nullptr;
}

void Accel3dHost::Unload() {
  if (!image_) return;
  EngUnloadImage(image_);
  image_ = nullptr;
}

PVOID Accel3dHost::Export(const char* name) const { return image_ ? EngFindImageProcAddress(image_, name) : nullptr; }

bool Accel3dHost::HandOver(bool offerLock, ULONG version) {
  using SetCallsEx = BOOL(APIENTRY*)(ULONG, const ULONG*);
  auto setCalls = reinterpret_cast<SetCallsEx>(Export("bD3dHslSetDriverCallsEx"));
  if (!setCalls) return false;
  // Set before the export is called, so that callbacks made during the hand-over already find
  // their host.
  g_host = this;
  std::vector<ULONG> record(1 + kDriverCallsSlots);
  // The leading word gives the byte size of the slots alone and does not count itself. The record
  // lives only until this method returns.
  record[0] = kDriverCallsSlots * 4;
  for (ULONG i = 0; i < kDriverCallsSlots; ++i) record[1 + i] = static_cast<ULONG>(slots_[i]);
  // Only the copy in the record is cleared; slots_ keeps the lock, so a later HandOver can still
  // offer it.
  if (!offerLock) record[1 + kSlotLock] = 0;
  return setCalls(version, record.data()) != FALSE;
}

// With no host the answer is -1, which differs from the 0 that DescribePrimary gives in the same
// case.
LONG APIENTRY Accel3dHost::StateWord(HANDLE) { return g_host ? g_host->board_.stateWord : -1; }
void APIENTRY Accel3dHost::LockNotice(HANDLE, HANDLE memory) {
  if (g_host) g_host->lockNotices_.push_back(memory);
}
void APIENTRY Accel3dHost::PrimaryNotice(HANDLE, ULONG flag) {
  if (g_host) g_host->primaryNotices_.push_back(flag);
}
ULONG APIENTRY Accel3dHost::DescribePrimary(HANDLE) { return g_host ? g_host->board_.describePrimary : 0; }

PVOID APIENTRY Accel3dHost::DeviceFromHandle(HANDLE handle) {
  if (!g_host) return nullptr;
  auto it = g_host->devices_.find(handle);
  // find rather than operator[], so an unknown handle gives null and leaves no entry behind.
  return it == g_host->devices_.end() ? nullptr : it->second;
}

namespace {

constexpr ULONG kSubSupported = 0x400001;
constexpr ULONG kSubVersion = 0x400002;
constexpr ULONG kSubChipInfo = 0x400103;
constexpr ULONG kSubAdapter = 0x400104;
constexpr ULONG kSubCaps = 0x400105;
constexpr ULONG kSubHeadBlock = 0x400146;
constexpr ULONG kSubChipInfoExt = 0x400150;
constexpr ULONG kSubPrimaryDesc = 0x400151;
constexpr ULONG kSubPrimaryDescOld = 0x400121;
constexpr ULONG kDesktopMemoryHandle = 0xD5C0;
constexpr ULONG kInterfaceVersion = 0x10003;
constexpr ULONG kLocalHeapBase = 0x00000000;
constexpr ULONG kNonLocalHeapBase = 0xE0000000;

// Copies `words` into the reply when the caller's reply is large enough.
ULONG Reply(PVOID out, ULONG outSize, const ULONG* words, ULONG count) {
  // The size is checked before the copy, so a short buffer is left untouched: 16 words need 64
  // bytes. A longer buffer keeps its bytes past the reply.
  if (!out || outSize < count * 4) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, words, count * 4);
  return 0;
}

void ChipInfo(const Board& b, ULONG (&w)[16]) {
  std::memset(w, 0, sizeof(w));
  w[0] = sizeof(w);
  w[1] = b.chipInfoVersion;
  // A non-zero chipFamilyId on the board wins. Otherwise family code 8 gives 100 and any other
  // code gives 71.
  w[3] = b.chipFamilyId ? b.chipFamilyId : (b.familyCode == 8 ? 100 : 71);
  w[5] = b.localMemoryBytes;
  // Here ~0 means "not set", since 0 is a value a board may want to report: chipFlags 0 on a
  // family 8 board gives 0, not 0x40.
  w[6] = b.chipFlags != ~0u ? b.chipFlags : (b.familyCode == 8 ? 0x40 : 0);
  w[7] = b.familyCode;
  w[8] = b.chipRevision;
  w[9] = b.memoryWord;
  w[13] = b.secondChip[0];
  w[14] = b.secondChip[1];
}

}  // namespace

ULONG Accel3dHost::AnswerEscape(ULONG subFunction, const void* in, ULONG inSize, PVOID out, ULONG outSize) {
  // Logged before any check, so refused sub-functions appear in the list too.
  escapesSent_.push_back(subFunction);
  if (board_.failingEscapes.count(subFunction)) return ERROR_GEN_FAILURE;
  switch (subFunction) {
    case kSubSupported: {
      ULONG asked = 0;
      // The sub-function asked about is the word right behind the 16-byte header, so the request
      // needs at least 20 bytes.
      if (inSize < sizeof(EscapeHeader) + 4) return ERROR_INVALID_PARAMETER;
      std::memcpy(&asked, static_cast<const BYTE*>(in) + sizeof(EscapeHeader), 4);
      return board_.unsupportedEscapes.count(asked) ? ERROR_NOT_SUPPORTED : 0;
    }
    case kSubVersion: {
      ULONG v[1] = {kInterfaceVersion};
      return Reply(out, outSize, v, 1);
    }
    case kSubChipInfo: {
      ULONG w[16];
      ChipInfo(board_, w);
      return Reply(out, outSize, w, 16);
    }
    case kSubAdapter: {
      // The initializer puts the reply's byte size, 96, in word 0 and zeroes the rest; the other
      // replies built this way do the same.
      ULONG w[24] = {sizeof(w)};
      w[1] = board_.displayWord;
      w[10] = board_.displayWidth;
      w[13] = board_.displayRotation;
      w[7] = kLocalHeapBase;
      w[8] = kNonLocalHeapBase;
      return Reply(out, outSize, w, 24);
    }
    // Carries the same board values as kSubAdapter in a longer layout: the width moves from word
    // 10 to 24, the rotation from 13 to 27, and the heap bases from 7 and 8 to 2 and 4.
    case kSubChipInfoExt: {
      ULONG w[48] = {sizeof(w)};
      w[1] = board_.displayWord;
      w[24] = board_.displayWidth;
      w[27] = board_.displayRotation;
      w[2] = kLocalHeapBase;
      w[4] = kNonLocalHeapBase;
      return Reply(out, outSize, w, 48);
    }
    case kSubCaps: {
      ULONG w[22] = {sizeof(w)};
      w[3] = board_.capsByte & 0xFF;
      // The six override words land in words 4 to 9.
      for (ULONG i = 0; i < 6; ++i) w[4 + i] = board_.configOverride[i];
      return Reply(out, outSize, w, 22);
    }
    case kSubHeadBlock: {
      ULONG w[32] = {sizeof(w)};
      return Reply(out, outSize, w, 32);
    }
    case kSubPrimaryDesc:
    case kSubPrimaryDescOld:
      return PrimaryDescription(subFunction == kSubPrimaryDesc, out, outSize);
    case kSubRegistryRead:
      return ulAnswerRegistryRead(board_, in, inSize);
    default:
      return AnswerAccel3dEscape(this, board_, subFunction, in, inSize, out, outSize);
  }
}

// The desktop as the display driver describes it: its memory is the memory manager's primary.
ULONG Accel3dHost::PrimaryDescription(bool newForm, PVOID out, ULONG outSize) {
  // w has room for the longer form, 24 words or 96 bytes; the newer form copies only its first 16
  // words.
  const ULONG bytes = newForm ? 64 : 96;
  if (!out || outSize < bytes) return ERROR_INSUFFICIENT_BUFFER;
  MemoryManagerAccel3d& memory = ActiveAccel3dKernelServices().memory;
  const auto driver = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(memory.Desktop()));
  ULONG w[24] = {board_.primaryDescFlags};
  if (newForm) {
    w[1] = MemoryManagerAccel3d::kPrimaryGpu, w[3] = driver, w[5] = kDesktopMemoryHandle, w[7] = memory.primaryPitch;
    w[8] = board_.primaryDescSelector, w[9] = board_.primaryDescTilingCode, w[11] = board_.primaryDescTileParams;
  } else {
    w[1] = MemoryManagerAccel3d::kPrimaryGpu, w[2] = driver, w[3] = kDesktopMemoryHandle, w[4] = memory.primaryPitch;
    w[5] = board_.primaryDescSelector, w[6] = board_.primaryDescTilingCode;
  }
  std::memcpy(out, w, bytes);
  return 0;
}

ULONG APIENTRY Accel3dHost::Escape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  // The length is checked before the header is copied out, so a short request is never read past
  // its end.
  if (!g_host || code != kEscapeCode || !in || inSize < sizeof(EscapeHeader)) return ERROR_INVALID_PARAMETER;
  EscapeHeader header;
  std::memcpy(&header, in, sizeof(header));
  // The register requests' header counts the whole 28-byte request; every other header only itself.
  const bool registerRequest = header.subFunction == 0x400100 || header.subFunction == 0x400101;
  if (header.size != (registerRequest ? inSize : sizeof(EscapeHeader))) return ERROR_INVALID_PARAMETER;
  const ULONG status = g_host->AnswerEscape(header.subFunction, in, inSize, out, outSize);
  // A reply of another size than asked for: its size word tells.
  if (status == 0 && out && outSize >= 4 && g_host->board_.badSizeEscapes.count(header.subFunction)) {
    // Only the size word changes, and only after a successful answer: a 64-byte reply then claims
    // 32 bytes while its other words stay correct.
    const ULONG wrong = outSize / 2;
    std::memcpy(out, &wrong, 4);
  }
  // Runs last, so the hook sees the reply with any altered size word and has the final say over
  // its contents. Failed escapes do not reach it.
  if (status == 0 && out && g_host->board_.accel3dReplyHook) g_host->board_.accel3dReplyHook(header.subFunction, out, outSize);
  return status;
}

// The kernel-services table: only its size and version words so far.
ULONG APIENTRY Accel3dHost::KernelServices(HANDLE, PVOID table, ULONG requestId) {
  constexpr ULONG kBytes = 116;
  constexpr ULONG kRequest = 0x11010;
  if (!g_host || g_host->board_.failKernelServices || !table || requestId != kRequest) return ERROR_GEN_FAILURE;
  auto* words = static_cast<ULONG*>(table);
  // The caller states the table's size in its first word before the call; a table of another size
  // is refused before anything is filled in.
  if (words[0] != kBytes) return ERROR_INVALID_PARAMETER;
  // The processor behind these services reads the buffers as the board's family does.
  ActiveCommandProcessor().SetFamily(g_host->board_.familyCode == 6 ? 6 : 8);
  return ulAnswerAccel3dKernelServices(table, requestId);
}

bool Accel3dHost::InitDevice(HANDLE handle, PVOID* deviceCell, ULONG* fourCcCount, BYTE* halInfo) {
  using InitDD = BOOL(APIENTRY*)(HANDLE, PVOID, ULONG_PTR, PVOID*, PVOID, ULONG*, ULONG*);
  auto init = reinterpret_cast<InitDD>(Export("bDD4DISPInitDD"));
  if (!init || !deviceCell) return false;
  BYTE ownHal[416] = {};
  // A caller's own block must hold at least 56 bytes, as the 32-byte pixel format is written at
  // offset 24. Without one, a zeroed local block serves for the length of the call.
  BYTE* hal = halInfo ? halInfo : ownHal;
  ULONG pixelFormat[8] = {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};  // the desktop's 32-bit format
  std::memcpy(hal + 24, pixelFormat, sizeof(pixelFormat));
  ULONG count = 0;
  bool ok = init(handle, nullptr, 0, deviceCell, hal, fourCcCount ? fourCcCount : &count, nullptr) != FALSE;
  // The handle is mapped only after success, because the cell is what the init routine fills with
  // the device.
  if (ok) MapDevice(handle, *deviceCell);
  return ok;
}

void Accel3dHost::ExitDevice(HANDLE handle, PVOID* deviceCell) {
  using ExitDD = void(APIENTRY*)(PVOID);
  auto exitDD = reinterpret_cast<ExitDD>(Export("vDD4DISPExitDD"));
  if (!exitDD || !deviceCell || !*deviceCell) return;
  // The handle is still mapped while the exit routine runs and is dropped only afterwards. A
  // second call with the same cell does nothing, since the cell is null by then.
  exitDD(*deviceCell);
  *deviceCell = nullptr;
  UnmapDevice(handle);
}

}  // namespace sim
