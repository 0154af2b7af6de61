// Escapes to the display driver: the request format, the start-up queries, the notices and the display
// events.
#include <cstring>
#include <mutex>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "eng/eng.h"
#include "mgpu/mode.h"
#include "win/status.h"

namespace {

// Exchanges requests and events with the display driver through its escape function. lEscSend puts
// a header before the payload, and the senders and queries here build on it. At start-up the
// queries fill the record's topology, chip, memory and head fields, and the registrations give the
// driver areas inside the record to fill. The driver then calls vDisplayEventCallback, which
// derives the format, pan and head state from those areas and passes events on to the video
// objects. A non-zero first word marks an area as registered, and one mutex guards what the
// callback rewrites.
constexpr ULONG kSubSupported = 0x400001;
constexpr ULONG kSubVersion = 0x400002;
constexpr ULONG kSubChipInfo = 0x400103;
constexpr ULONG kSubAdapter = 0x400104;
constexpr ULONG kSubCaps = 0x400105;
constexpr ULONG kSubScanoutFormat = 0x400111;
constexpr ULONG kSubGameGamma = 0x40011A;
constexpr ULONG kSubStateSet = 0x40011E;
constexpr ULONG kSubStateClear = 0x40011F;
constexpr ULONG kSubRectNotify = 0x40012D;
constexpr ULONG kSubPrimaryFormat = 0x40013D;
constexpr ULONG kSubTopologyOld = 0x400134;
constexpr ULONG kSubMgpuState = 0x400137;
constexpr ULONG kSubLinkedAdapter = 0x400145;
constexpr ULONG kSubHeadBlock = 0x400146;
constexpr ULONG kSubTopology = 0x400148;
constexpr ULONG kSubChipInfoExt = 0x400150;
constexpr ULONG kSubAdapterBlock = 0x400154;
constexpr ULONG kSubEventRegister = 0x400405;
constexpr ULONG kSubEventUnregister = 0x400406;
constexpr ULONG kSubFirstBltNotice = 0x11000B;
constexpr ULONG kSubHeadInfo = 0x12000A;
constexpr ULONG kMinVersion = 0x10003;
constexpr ULONG kMaxPayload = 1152;  // the profile size query

constexpr ULONG kMainMask = 0x1187F;
// Tried when the driver refuses the wider mask. It lacks bits 0x1800, which vDisplayEventCallback
// does not test by itself; the main bits it does test, 0x2 to 0x40 and 0x10000, are in both masks.
constexpr ULONG kMainMaskFallback = 0x1007F;
constexpr ULONG kModeMask = 0x40000;

constexpr ULONG kTopologyBytes = 640;
constexpr ULONG kTopologyOldBytes = 320;
constexpr ULONG kAdapterBlockBytes = 7040;
constexpr ULONG kAdapterBlockIds = 18;
constexpr ULONG kMgpuStateBytes = 328;
// Query buffers live only for one call; their own tag keeps them apart from the device's memory.
constexpr ULONG kTag = MakePoolTag("DZEQ");

struct EventRegistration {
  ULONG cjSize;  // 64
  ULONG ulKind;  // 2
  ULONG ulZero;
  PVOID pfnCallback;
  ULONG ulZero2;
  PVOID pArea1;
  ULONG ulMask;
  PVOID pArea2;
  PVOID pContext;
  ULONG aulZero[7];
};
// Nine fields and seven zero words make 64 bytes only with 4-byte pointers, so a build with wider
// pointers stops here.
static_assert(sizeof(EventRegistration) == 64);

ULONG& sizeWord(BYTE* area) { return *reinterpret_cast<ULONG*>(area); }
const ULONG* words(const BYTE* area) { return reinterpret_cast<const ULONG*>(area); }

// The display-event callback runs on the display driver's thread outside the device lock; what it
// rewrites (head information, pan rectangles, format words, the blit-notice word) is serialised here.
std::mutex& eventStateLock() {
  static std::mutex m;
  return m;
}

// A query whose reply carries its own size: any other size word is a failed escape.
LONG lEscQuery(DeviceRecord* device, ULONG sub, void* reply, ULONG replySize, ULONG parameter = 0,
               ULONG target = 0) {
  const LONG status = lEscSend(device, sub, nullptr, 0, reply, replySize, parameter, target);
  if (status != 0) return status;
  // lEscSend stores replySize in the first word beforehand, so this catches a driver that answers
  // with a structure of another size.
  return *static_cast<const ULONG*>(reply) == replySize ? 0 : static_cast<LONG>(ERROR_INVALID_DATA);
}

// The caller must hold eventStateLock. The mutex is not recursive, so code that already holds it
// must come here and not through vEscQueryHeadInfo.
void vHeadInfoLocked(DeviceRecord* device) {
  const ULONG heads = words(device->abDisplayEvent160a)[11];
  for (ULONG head = 0; head < 2; ++head) {
    ULONG* block = device->aulHeadInfo[head];
    std::memset(block, 0, sizeof(device->aulHeadInfo[head]));
    // Word 11 has one bit per head: 0x1 for head 0 and 0x2 for head 1. An inactive head keeps its
    // zeroed block.
    if (!(heads & (1u << head))) continue;
    if (lEscQuery(device, kSubHeadInfo, block, sizeof(device->aulHeadInfo[head]), head) != 0) {
      // A failed query still leaves the size word that lEscSend stored, and perhaps part of a
      // reply, so the block is cleared again.
      std::memset(block, 0, sizeof(device->aulHeadInfo[head]));
    }
  }
}

void vCallVideo1(ULONG entry, PVOID object) {
  using Fn = void(APIENTRY*)(PVOID);
  const ULONG_PTR p = VideoDllEntries.entry(entry);
  // A missing entry or object makes the call a no-op, so the callback need not know whether the
  // video library is loaded.
  if (p && object) reinterpret_cast<Fn>(p)(object);
}

// Entry 31 (object A) pops its arguments; entry 10 (object B) leaves them to the caller.
void vCallVideo2(ULONG entry, PVOID object, ULONG bits) {
  using Fn = void(APIENTRY*)(PVOID, ULONG);
  using FnCdecl = void(CDECLCALL*)(PVOID, ULONG);
  const ULONG_PTR p = VideoDllEntries.entry(entry);
  if (!p || !object) return;
  if (entry == 10) {
    reinterpret_cast<FnCdecl>(p)(object, bits);
  } else {
    reinterpret_cast<Fn>(p)(object, bits);
  }
}

void vCopyRect(ULONG* to, const ULONG* from) { std::memcpy(to, from, 16); }

}  // namespace

// ---- the request ----

LONG lEscSend(DeviceRecord* device, ULONG subFunction, const void* payload, ULONG payloadSize, void* reply,
              ULONG replySize, ULONG parameter, ULONG target) {
  // Without the escape nothing was asked, so nothing was answered.
  if (!DriverCalls.pfnEscape || !device) return static_cast<LONG>(ERROR_NOT_SUPPORTED);
  // The request is built in a stack buffer with room for the header and kMaxPayload bytes; a
  // larger payload is refused before the copy.
  if (payloadSize > kMaxPayload) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  BYTE request[sizeof(EscapeHeader) + kMaxPayload];
  EscapeHeader header{sizeof(EscapeHeader), subFunction, parameter, target};
  std::memcpy(request, &header, sizeof(header));
  if (payloadSize) std::memcpy(request + sizeof(header), payload, payloadSize);
  // The reply's first word tells the driver how much room there is. Callers therefore must not
  // keep data of their own in that word.
  if (reply && replySize >= 4) *static_cast<ULONG*>(reply) = replySize;
  return static_cast<LONG>(DriverCalls.pfnEscape(device->hDev2D, ESCAPE_CODE, sizeof(header) + payloadSize, request,
                                                 replySize, reply));
}

// For callers that bring a complete request and their own escape code: no header is added and no
// size word is stored in the reply.
LONG lEscWithReply(PVOID reply, ULONG replySize, HANDLE hDev, ULONG code, ULONG inSize, PVOID input) {
  if (!DriverCalls.pfnEscape) return static_cast<LONG>(ERROR_NOT_SUPPORTED);
  return static_cast<LONG>(DriverCalls.pfnEscape(hDev, code, inSize, input, replySize, reply));
}

BOOL bEscSupported(DeviceRecord* device, ULONG subFunction) {
  // The function code itself is the payload. A status other than 0 counts as unsupported, and that
  // includes the case of no escape function at all.
  return lEscSend(device, kSubSupported, &subFunction, sizeof(subFunction), nullptr, 0) == 0;
}

// ---- display events ----

BOOL bDisplayEventRegister(ULONG mask, DeviceRecord* device, BYTE* area1, BYTE* area2) {
  EventRegistration r{};
  r.cjSize = sizeof(r);
  r.ulKind = 2;
  r.pfnCallback = reinterpret_cast<PVOID>(&vDisplayEventCallback);
  r.pArea1 = area1;
  r.ulMask = mask;
  r.pArea2 = area2;
  // The driver returns this pointer in word 6 of its event record, where vDisplayEventCallback
  // picks it up. The record and its areas must therefore outlive the registration.
  r.pContext = device;
  if (lEscSend(device, kSubEventRegister, &r, sizeof(r), nullptr, 0) != 0) return FALSE;
  // One mark stands for the registrations of all masks together, which is why a single
  // unregistration clears it.
  device->ulDisplayEventMark = 1;
  return TRUE;
}

BOOL bDisplayEventUnregister(DeviceRecord* device) {
  if (!device || !device->ulDisplayEventMark) return TRUE;
  LONG status = 0;
  if (device->hDev2D && DriverCalls.pfnEscape) {
    // The callback sits in word 3, the same place as in EventRegistration, and the remaining words
    // stay zero.
    ULONG payload[16] = {64, 2, 0, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&vDisplayEventCallback))};
    status = lEscSend(device, kSubEventUnregister, payload, sizeof(payload), nullptr, 0);
  }
  // Cleared even when the escape fails, so the request is not repeated; the caller learns of the
  // failure from the result.
  device->ulDisplayEventMark = 0;
  return status == 0;
}

BOOL bDisplayEventRegisterMain(DeviceRecord* device) {
  BYTE* a = device->abDisplayEvent160a;
  BYTE* b = device->abDisplayEvent160b;
  if (sizeWord(a)) return TRUE;
  // Both sizes are stored before the request, so the driver finds them when it first looks at the
  // areas, and are withdrawn below if both masks are refused.
  sizeWord(a) = sizeWord(b) = 160;
  if (bDisplayEventRegister(kMainMask, device, a, b) || bDisplayEventRegister(kMainMaskFallback, device, a, b)) {
    return TRUE;
  }
  sizeWord(a) = sizeWord(b) = 0;
  return FALSE;
}

BOOL bDisplayEventUnregisterMain(DeviceRecord* device) {
  BYTE* a = device->abDisplayEvent160a;
  if (sizeWord(a) != 160) return TRUE;
  const BOOL ok = bDisplayEventUnregister(device);
  // The mode and the two smaller areas keep their sizes here although their events end too;
  // vDisplayEventsUnregisterAll clears those.
  sizeWord(a) = sizeWord(device->abDisplayEvent160b) = 0;
  return ok;
}

BOOL bDisplayEventRegisterMode(DeviceRecord* device) {
  BYTE* area = device->abDisplayEvent532;
  if (sizeWord(area)) return TRUE;
  sizeWord(area) = sizeof(device->abDisplayEvent532);
  if (!bDisplayEventRegister(kModeMask, device, area, nullptr)) {
    sizeWord(area) = 0;
    return FALSE;
  }
  // Byte 288 belongs to word 72. While its bit 0 is clear, word 73 is set to 64 in place of what
  // was delivered. The callback repeats this after each mode event, since the driver may have
  // rewritten the area.
  if (!(area[288] & 1)) reinterpret_cast<ULONG*>(area)[73] = 64;
  return TRUE;
}

// One unregistration removes the device's registration as a whole; the areas are cleared after it.
void vDisplayEventsUnregisterAll(DeviceRecord* device) {
  bDisplayEventUnregisterMain(device);
  // Does nothing when the line above has already cleared the mark; it matters when the main area
  // was not registered but another one was.
  bDisplayEventUnregister(device);
  // Taken after the escapes, not around them: the callback takes the same mutex, and a driver
  // waiting for a running callback could otherwise block for good.
  std::lock_guard<std::mutex> g(eventStateLock());
  sizeWord(device->abDisplayEvent160a) = sizeWord(device->abDisplayEvent160b) = 0;
  sizeWord(device->abDisplayEvent64) = 0;
  sizeWord(device->abDisplayEvent32) = 0;
  sizeWord(device->abDisplayEvent532) = 0;
}

void vUpdateDisplayFormat(DeviceRecord* device) {
  const ULONG* main = words(device->abDisplayEvent160a);
  const ULONG flags = main[20];
  ULONG format = 0;
  if (flags & 0x200) {
    // The top five bits of word 23 are looked up, and the five-bit result goes to bits 16 to 20: a
    // result of 3 gives 0x30000. bEscSetScanoutFormat reads the format from the same bits.
    format = (ulSurfFormatColumn(main[23] >> 27, 9) & 0x1F) << 16;
  } else {
    // Without flag 0x200 the code comes from two flags: 0x4 gives 2 and 0x10 adds 4, so both
    // together give 0x60000, code 6.
    format = (flags & 0x4) ? 0x20000 : 0;
    if (flags & 0x10) format |= 0x40000;
  }
  device->ulDesktopFormatWord = format;
  device->ulDisplayFormatWord = format;
}

void vPanNotify(DeviceRecord* device) {
  const ULONG* a = words(device->abDisplayEvent160a);
  const ULONG* b = words(device->abDisplayEvent160b);
  ULONG* r = device->aulPanRects;
  std::memset(r, 0, sizeof(device->aulPanRects));
  // Words 4 and 5 are the origin, and words 15 and 3 the extent. Origin 100, 50 with extent 1024
  // by 768 gives 100, 50, 1124, 818.
  const ULONG first[4] = {a[4], a[5], a[4] + a[15], a[5] + a[3]};
  const ULONG whole[4] = {0, 0, a[17], a[18]};
  vCopyRect(r, first);
  vCopyRect(r + 8, whole);
  // The array holds four rectangles: the views of the two heads, then the whole area for each.
  // Without bit 0x2 the second head's two stay zero.
  if (a[11] & 0x2) {
    if (a[11] & 0x1) {
      const ULONG second[4] = {b[4], b[5], b[4] + b[15], b[5] + b[3]};
      vCopyRect(r + 4, second);
    } else {
      // When head 1 is active alone, the first area describes it, so its view is copied to both
      // places.
      vCopyRect(r + 4, first);
    }
    vCopyRect(r + 12, whole);
  }
  using Fn = void(APIENTRY*)(PVOID, ULONG*, ULONG*, ULONG*);
  const ULONG_PTR entry = VideoDllEntries.entry(23);
  if (entry && device->pVideoObjA) reinterpret_cast<Fn>(entry)(device->pVideoObjA, r + 8, r, r);
}

extern "C" void APIENTRY vDisplayEventCallback(PVOID record) {
  if (!record) return;
  const auto* event = static_cast<const ULONG*>(record);
  auto* device = reinterpret_cast<DeviceRecord*>(static_cast<ULONG_PTR>(event[6]));
  if (!device) return;
  // Word 2 carries the event bits. Several may be set at once, so the tests below are independent
  // and not a choice of one.
  const ULONG bits = event[2];
  {
    // The mutex is held for the format update and dropped before the layer and video calls below,
    // which may then reach functions that take it themselves.
    std::lock_guard<std::mutex> g(eventStateLock());
    if (bits & 0x2) vUpdateDisplayFormat(device);
  }
  // Comes after the format update, so the layer finds the new format words.
  if ((bits & 0x2) && device->Hwl.pfnRecreateLibraryObjects) device->Hwl.pfnRecreateLibraryObjects(device);
  if (bits & 0x10) vCallVideo1(30, device->pVideoObjA);
  if (bits & 0x20) {
    vCallVideo1(29, device->pVideoObjA);
    vCmdBufKick(device);
  }
  {
    std::lock_guard<std::mutex> g(eventStateLock());
    if (bits & 0x40) vPanNotify(device);
    if (bits & 0x40000) {
      BYTE* mode = device->abDisplayEvent532;
      if (!(mode[288] & 1)) reinterpret_cast<ULONG*>(mode)[73] = 64;
    }
  }
  // Placed between the locked sections because it takes the mutex itself.
  if (bits & 0x10008) vEscQueryHeadInfo(device);
  std::lock_guard<std::mutex> g(eventStateLock());
  // Re-arms the first-blit notice: once the area's word 1 is zero, vEscFirstBltNotice sends it
  // again.
  if ((bits & 0x400000) && words(device->abDisplayEvent32)[1] == 0) device->ulBlitNoticeSent = 0;
  vCallVideo2(31, device->pVideoObjA, bits);
  vCallVideo2(10, device->pVideoObjB, bits);
}

// ---- start-up queries ----

void vEscQueryHeadInfo(DeviceRecord* device) {
  std::lock_guard<std::mutex> g(eventStateLock());
  vHeadInfoLocked(device);
}

LONG lEscQueryLinkedAdapter(DeviceRecord* device, ULONG a, ULONG b, ULONG c, ULONG* answer) {
  ULONG payload[8] = {32, 1, a, b, c};
  ULONG reply[8] = {};
  LONG status = lEscSend(device, kSubLinkedAdapter, payload, sizeof(payload), reply, sizeof(reply));
  if (status == 0 && reply[0] != sizeof(reply)) status = static_cast<LONG>(ERROR_INVALID_DATA);
  // Written on success only, so the caller should preset its variable.
  if (status == 0 && answer) *answer = reply[5];
  return status;
}

BOOL bQueryHeadBlocks(DeviceRecord* device) {
  ULONG (&heads)[2][32] = device->ChipInfo.aulHead;
  std::memset(heads, 0, sizeof(heads));
  device->aulHeadAddress[0] = device->aulHeadAddress[1] = 0;
  // The head blocks are optional. Without them the zeros from above stay, and bQueryChipInfo keeps
  // the local memory size it already has.
  if (!bEscSupported(device, kSubHeadBlock)) return TRUE;
  auto read = [&](ULONG i, ULONG target) {
    if (lEscQuery(device, kSubHeadBlock, heads[i], sizeof(heads[i]), 0, target) != 0) {
      std::memset(heads[i], 0, sizeof(heads[i]));
      device->aulHeadAddress[i] = 0;
      return;
    }
    // The address in word 22 counts only when bit 0x80000 of word 1 is set.
    device->aulHeadAddress[i] = (heads[i][1] & 0x80000) ? heads[i][22] : 0;
  };
  read(0, 0);
  if (device->ulGpuCount > 1) {
    ULONG answer = 0;
    if (lEscQueryLinkedAdapter(device, device->aulAdapterWords[0], device->aulAdapterWords[1], 0, &answer) == 0) {
      // Builds the target from the high bit and the low six bits of the answer, moved to bits 20
      // to 25: an answer of 5 gives 0x80500000.
      read(1, 0x80000000u | ((answer << 20) & 0x03F00000u));
    }
  }
  return TRUE;
}

BOOL bEscQueryTopology(DeviceRecord* device, ULONG* reply) {
  if (!bEscSupported(device, kSubTopology)) return FALSE;
  ULONG payload[kTopologyBytes / 4] = {kTopologyBytes, 1, 576};
  if (lEscSend(device, kSubTopology, payload, sizeof(payload), reply, kTopologyBytes) != 0) return FALSE;
  if (reply[0] != kTopologyBytes) return FALSE;
  // Word 5 is one less than the GPU count, so this limit means at most two GPUs in vTopologyInit.
  if (reply[5] > 1) reply[5] = 1;
  return TRUE;
}

BOOL bEscQueryTopologyOld(ULONG* reply, DeviceRecord* device) {
  ULONG payload[16] = {64, 1, 2};
  if (lEscSend(device, kSubTopologyOld, payload, sizeof(payload), reply, kTopologyOldBytes) != 0) return FALSE;
  if (reply[0] != kTopologyOldBytes) return FALSE;
  auto* bytes = reinterpret_cast<BYTE*>(reply);
  // A count of zero is treated as no answer, and vTopologyInit keeps its default of one GPU.
  if (reply[1] < 1) {
    reply[1] = 1;
    return FALSE;
  }
  if (reply[1] > 2) reply[1] = 2;
  if (reply[1] == 2) {
    // Three 64-byte blocks lie one after another at bytes 84, 148 and 212. Words 39 and 55 are the
    // third words of the second and third block. A non-zero one moves its block to the front, and
    // the third wins over the second.
    if (reply[39]) std::memmove(bytes + 84, bytes + 148, 64);
    if (reply[55]) std::memmove(bytes + 84, bytes + 212, 64);
  }
  return TRUE;
}

void vTopologyInit(DeviceRecord* device) {
  // The default when neither query answers or the reply buffer cannot be allocated.
  device->ulGpuCount = 1;
  const ULONG* answer = nullptr;
  auto* reply = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, kTopologyBytes, kTag));
  if (reply) {
    if (bEscQueryTopology(device, reply)) {
      device->ulGpuCount = reply[5] + 1;
      answer = reply;
    } else {
      // The newer query may have left part of its reply, which the older, shorter format must not
      // inherit.
      std::memset(reply, 0, kTopologyBytes);
      if (bEscQueryTopologyOld(reply, device)) {
        device->ulGpuCount = reply[1];
        answer = reply;
      }
    }
  }
  // The answer may be null, so that topology fields are set up for a single GPU too.
  vMgpuTopologyFromReply(device, answer, device->ulGpuCount);
  // 0 means a usable link between at least two GPUs and -1 none; ulEscMgpuState drops its link
  // request on -1.
  device->lLinkWord = device->ulGpuCount > 1 && device->Topology.ulLinkPresent ? 0 : -1;
  device->ulLinkMask = device->Topology.ulLinkHeadMask;
  if (reply) EngFreeMem(reply);
}

BOOL bQueryAdapterBlock(DeviceRecord* device) {
  auto* block = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, kAdapterBlockBytes, kTag));
  if (!block) return FALSE;
  BOOL result = FALSE;
  if (lEscQuery(device, kSubAdapterBlock, block, kAdapterBlockBytes) == 0) {
    // A value of 1 at byte 6948 withdraws words 2, 3, 20 and 21, so they are zeroed before the
    // block is applied. lEscQueryAdapterBlock applies its block without this step.
    if (block[6948 / 4] == 1) block[2] = block[3] = block[20] = block[21] = 0;
    result = lAdapterBlockApply(device, block);
  }
  EngFreeMem(block);
  return result;
}

LONG lEscQueryAdapterBlock(ULONG idCount, DeviceRecord* device, const ULONG* ids) {
  // The request has room for 18 ids.
  if (idCount > kAdapterBlockIds || (idCount && !ids)) return 0;
  auto* block = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, kAdapterBlockBytes, kTag));
  if (!block) return 0;
  // Eighty bytes are 20 words: the size, the count and 18 ids. This is where the limit above comes
  // from.
  ULONG payload[20] = {80, idCount};
  if (idCount) std::memcpy(payload + 2, ids, idCount * 4);
  LONG result = 0;
  const LONG status = lEscSend(device, kSubAdapterBlock, payload, sizeof(payload), block, kAdapterBlockBytes);
  const ULONG answer = block[7004 / 4];
  // A failed escape leaves nothing worth applying.
  if (status == 0 && (answer == 0 || answer == 6)) result = lAdapterBlockApply(device, block);
  EngFreeMem(block);
  return result;
}

BOOL bQueryChipInfo(DeviceRecord* device) {
  ChipInfoBlocks& ci = device->ChipInfo;
  ULONG version[1] = {};
  if (lEscSend(device, kSubVersion, nullptr, 0, version, sizeof(version)) != 0) return FALSE;
  // The high half must be 1 and the low half at least 3: 0x10003 passes, 0x10002 and 0x20000 do
  // not. The family then stays 0, and device creation ends in lFillDispatch with E_NOTIMPL.
  if (version[0] < kMinVersion || (version[0] >> 16) != 1) return TRUE;  // the chip stays unknown
  if (lEscQuery(device, kSubChipInfo, ci.aulChipInfo, sizeof(ci.aulChipInfo)) != 0) return FALSE;
  device->ulChipFamily = ci.aulChipInfo[CHIPINFO_FAMILY_ID_WORD];
  device->ulChipFamilyCompanion = ci.aulChipInfo[CHIPINFO_COMPANION_WORD];
  device->ulChipRevision = ci.aulChipInfo[CHIPINFO_REVISION_WORD];
  // Applied after the real values are stored. The companion number belongs to the real chip, so it
  // is cleared.
  if (device->bEmuChipFamilySet) {
    device->ulChipFamily = device->ulEmuChipFamily;
    device->ulChipFamilyCompanion = 0;
  }
  // Widened before the addition: two parts of 0x80000000 give 4 GB, where a 32-bit sum would wrap
  // to 0.
  device->ullLocalMemSize = ULONGLONG{ci.aulChipInfo[5]} + ci.aulChipInfo[10];
  // A failure is remembered, not returned, because the extended query below can supply the same
  // fields.
  bool adapterOk = lEscQuery(device, kSubAdapter, ci.aulAdapter, sizeof(ci.aulAdapter)) == 0;
  if (adapterOk) {
    device->aulAdapterWords[0] = ci.aulAdapter[4];
    device->aulAdapterWords[1] = ci.aulAdapter[6];
    device->ullHeapBase[0] = ci.aulAdapter[7];
    device->ullHeapBase[1] = ci.aulAdapter[8];
  }
  if (bEscSupported(device, kSubChipInfoExt)) {
    if (lEscQuery(device, kSubChipInfoExt, ci.aulChipInfoExt, sizeof(ci.aulChipInfoExt)) != 0) return FALSE;
    device->aulAdapterWords[0] = ci.aulChipInfoExt[18];
    device->aulAdapterWords[1] = ci.aulChipInfoExt[22];
    // The extended reply gives bases as a low and a high word: low 0x10000000 with high 1 makes
    // 0x110000000. It replaces the 32-bit values stored above.
    device->ullHeapBase[0] = ULONGLONG{ci.aulChipInfoExt[3]} << 32 | ci.aulChipInfoExt[2];
    device->ullHeapBase[1] = ULONGLONG{ci.aulChipInfoExt[5]} << 32 | ci.aulChipInfoExt[4];
  } else if (!adapterOk) {
    return FALSE;
  }
  if (lEscQuery(device, kSubCaps, ci.aulCaps, sizeof(ci.aulCaps)) != 0) return FALSE;
  // Needs the adapter words from above and the GPU count from vTopologyInit to address the second
  // GPU.
  bQueryHeadBlocks(device);
  ULONGLONG headMem = ULONGLONG{ci.aulHead[0][15]} << 32 | ci.aulHead[0][14];
  // Head block 0 carries 64-bit sizes, which replace the 32-bit sum from the chip information. A
  // zero, as after an unsupported query, keeps that sum.
  if (headMem > 0) device->ullLocalMemSize = headMem + (ULONGLONG{ci.aulHead[0][17]} << 32 | ci.aulHead[0][16]);
  return TRUE;
}

// ---- state reports ----

ULONG ulEscMgpuState(ULONG flags, DeviceRecord* device, ULONG type, ULONG enable) {
  // Without a link the request for it is dropped, and if nothing else was asked, the call ends as
  // a success without an escape.
  if (device->lLinkWord == -1) flags &= ~0x2u;
  if (!flags) return 0;
  ULONG payload[16] = {64};
  const ULONG callerFlags = flags;
  if (flags & 0x1) {
    payload[2] = type;
    // Types other than 1 and 6 add flag 0x4 to the request.
    if (type != 1 && type != 6) flags |= 0x4;
  }
  // The sense is reversed on the wire: word 3 is 1 for switching off and stays 0 for switching on.
  if ((flags & 0x2) && enable == 0) payload[3] = 1;
  payload[1] = flags;
  ULONG reply[kMgpuStateBytes / 4] = {};
  LONG status = lEscSend(device, kSubMgpuState, payload, sizeof(payload), reply, sizeof(reply));
  if (status == 0 && reply[0] != kMgpuStateBytes) status = static_cast<LONG>(ERROR_INVALID_DATA);
  if (status != 0) return static_cast<ULONG>(status);
  // For type 2, a zero in one of these four reply words marks the link as unusable, so later calls
  // drop flag 0x2. The call itself still reports success.
  if (type == 2 && (callerFlags & 0x1) && (!reply[2] || !reply[3] || !reply[37] || !reply[38])) {
    device->lLinkWord = -1;
  }
  return 0;
}

void vEscNotifyState(ULONG set, DeviceRecord* device, ULONG value) {
  ULONG payload[8] = {32, 1, value};
  lEscSend(device, set ? kSubStateSet : kSubStateClear, payload, sizeof(payload), nullptr, 0);
}

BOOL bEscSetScanoutFormat(ULONG format, DeviceRecord* device) {
  // Packs the looked-up format into bits 27 to 31, the tile parameters into bits 5 to 20 and the
  // flip mode into bit 0. A format of 3, tile parameters of 0x12 and flip mode on give 0x18000241.
  const ULONG word = ulSurfFormatColumn((format >> 16) & 0x1F, 2) << 27 |
                     (device->ulPrimaryTileParams & 0xFFFF) << 5 | (device->ulFlipModeOn ? 1 : 0);
  ULONG payload[2] = {8, word};
  ULONG reply[2] = {};
  return lEscSend(device, kSubScanoutFormat, payload, sizeof(payload), reply, sizeof(reply)) == 0;
}

LONG lEscGameGamma(DeviceRecord* device, ULONG entering) {
  // With the setting off or absent nothing is sent and the result is success.
  if (!device->pSettings || !device->pSettings->aulWord[SET_GameGamma]) return 0;
  auto send = [&](ULONG kind, ULONG value, ULONG* reply) {
    ULONG payload[8] = {32, kind, value};
    return lEscSend(device, kSubGameGamma, payload, sizeof(payload), reply, 32);
  };
  ULONG reply[8] = {};
  // Leaving sends back the value saved on entering, so the two must pair: a second entering call
  // overwrites the saved value with the one then in force.
  if (!entering) return send(4, device->ulGameGammaSaved, reply);
  // Kind 3 reads the present value and kind 4 sets one. If the read fails, nothing is changed, so
  // no value is set that could not be put back.
  LONG status = send(3, 0, reply);
  if (status == 0 && reply[0] != sizeof(reply)) status = static_cast<LONG>(ERROR_INVALID_DATA);
  if (status != 0) return status;
  device->ulGameGammaSaved = reply[2];
  return send(4, 1, reply);
}

void vEscRectNotify(DeviceRecord* device, LONG left, LONG top, LONG right, LONG bottom) {
  ULONG payload[16] = {64, 0, static_cast<ULONG>(left), static_cast<ULONG>(top), static_cast<ULONG>(right),
                       static_cast<ULONG>(bottom)};
  lEscSend(device, kSubRectNotify, payload, sizeof(payload), nullptr, 0);
}

// The display driver knows four format classes; the record's format code is the Direct3D format.
ULONG ulPrimaryFormatClass(ULONG d3dFormat) {
  switch (d3dFormat) {
    case 23: return 2;  // R5G6B5
    case 35: return 5;  // A2R10G10B10
    case 41: return 1;  // P8
    default: return 4;
  }
}

void vEscPrimaryFormat(const SurfRecord* surface, DeviceRecord* device, ULONG value) {
  if (!surface || !device) return;
  // The surface carries two formats: this index, looked up for the driver's column, and the format
  // code, reduced to one of the four classes.
  const ULONG formatIndex = (surface->ulSurfFlags >> SURF_FORMAT_INDEX_SHIFT) & SURF_FORMAT_INDEX_MASK;
  ULONG payload[24] = {96, 31, surface->ulPitch, ulPrimaryFormatClass(surface->ulFormatCode), value,
                       ulSurfFormatColumn(formatIndex, 2), surface->ulTileWord & 0xFFFF};
  lEscSend(device, kSubPrimaryFormat, payload, sizeof(payload), nullptr, 0);
}

void vEscFirstBltNotice(DeviceRecord* device) {
  std::lock_guard<std::mutex> g(eventStateLock());
  if (device->ulBlitNoticeSent) return;
  // The display driver takes this notice with a size word of 64 over the 32 bytes that come.
  ULONG payload[8] = {64, 12, 1};
  // Marked as sent only on success, so a failed notice is tried again by the next call. The mutex
  // stays held over the escape, so two threads cannot both send it.
  if (lEscSend(device, kSubFirstBltNotice, payload, sizeof(payload), nullptr, 0) == 0) device->ulBlitNoticeSent = 1;
}
