/*
 * Loads the memqueue image as the engine would and opens and closes contexts in it for a simulated
 * board. Load enables the driver and keeps its procedure lookup, through which OpenContext and
 * CloseContext fetch their routines by id. Load must succeed first: without the lookup, Proc gives
 * null and both methods fail without calling the image.
 */
#include "sim/displaydrv_memqueue.h"

#include "eng/eng.h"

namespace sim {
namespace {
using EnableDriverFn = BOOL(APIENTRY*)(ULONG, ULONG, void*);
using OpenContextFn = BOOL(STDCALL*)(MemqueueOpenRequest*);
using CloseContextFn = ULONG(STDCALL*)(void*, void*);

constexpr ULONG kEngineVersion = 0x00030100;  // the engine's display-driver interface version
constexpr ULONG kEnableDataSize = 12;
// The memory manager's record chunk size: the granularity its record caches and system pools grow by.
constexpr ULONG kRecordChunkSize = 0x1000;
}  // namespace

ULONG ChipFamilyCodeOf(const Board& board) {
  if (board.chipFamilyCode) return board.chipFamilyCode;
  return board.familyCode == 6 ? 71 : 90;
}

ULONG ChipRevisionOf(const Board& board) {
  // The test is on chipFamilyCode, not on the revision, so both values come from the board or both
  // from the defaults, and a board can state revision 0.
  if (board.chipFamilyCode) return board.chipRevision;
  return board.familyCode == 6 ? 30 : 25;
}

MemqueueDriver::~MemqueueDriver() { Unload(); }

bool MemqueueDriver::Load() {
  if (image_) return true;
  image_ = EngLoadImage(u"memqueue");
  if (!image_) return false;
  auto enable = reinterpret_cast<EnableDriverFn>(EngFindImageProcAddress(image_, "GsDrvEnableDriver"));
  getProc_ = reinterpret_cast<void*(APIENTRY*)(ULONG)>(EngFindImageProcAddress(image_, "CMMQS_GetProcAddress"));
  ULONG enableData[3] = {};
  if (!enable || !getProc_ || !enable(kEngineVersion, kEnableDataSize, enableData)) {
    // Drops the image and the lookup together, so a failed Load leaves nothing half set and can be
    // tried again.
    Unload();
    return false;
  }
  return true;
}

void MemqueueDriver::Unload() {
  if (!image_) return;
  EngUnloadImage(image_);
  image_ = nullptr;
  getProc_ = nullptr;
}

void* MemqueueDriver::Proc(ULONG id) const { return getProc_ ? getProc_(id) : nullptr; }

void* MemqueueDriver::OpenContext(const Board& board, HANDLE miniportDevice) {
  auto open = ProcAs<OpenContextFn>(kMemqueueOpenContext);
  if (!open) return nullptr;
  miniportDevice_ = miniportDevice;
  MemqueueOpenRequest request{};
  request.size = sizeof request;
  // The request points at the member, not at the parameter, so the address stays valid after this
  // call returns.
  request.miniportDevice = &miniportDevice_;
  request.deviceSlot = &deviceSlot_;
  request.memMgrValues[2] = kRecordChunkSize;
  request.chipFamilyCode = ChipFamilyCodeOf(board);
  request.chipRevision = ChipRevisionOf(board);
  request.adapterInfo = board.adapterInfo;
  request.chipArgument = apertureArgument_ ? apertureArgument_ : chipArgument_;
  request.externalFlags = &externalFlags_;
  if (!open(&request)) return nullptr;
  return request.context;
}

bool MemqueueDriver::CloseContext(void* context) {
  auto close = ProcAs<CloseContextFn>(kMemqueueCloseContext);
  if (!close || !deviceSlot_) return false;
  // Success is exactly 1; any other status counts as failure.
  return close(deviceSlot_, context) == 1;
}

}  // namespace sim
