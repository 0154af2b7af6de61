// Video-memory allocations: the reuse cache, the memory manager kind by kind or the command manager,
// deferred and fenced frees, CPU locks, registered and wrapped memory, heap summaries and the budget.
#include "core/alloc.h"

#include <cstring>
#include <initializer_list>

#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

// Indexed by the manager's code, giving the placement kind: code 2 is kind 4, code 3 is kind 2,
// and codes 4 and 5 both become kind 3. Its reverse is kCodes in vSummaryFromKmm.
constexpr ULONG kKindOfCode[6] = {0, 1, 4, 2, 3, 3};
// The caller writes this size into the first reply word; the word is read again after the call to
// learn how much was filled in.
constexpr ULONG kKmmReplyBytes = 192;
constexpr ULONG kKmmReplyRead = 88;  // the reply words read reach +80..+87
constexpr ULONG kFlagsNoProcessNeeded = 0x800000;  // local kinds and the secondary connection

// The reuse cache ages by the frames of the current Direct3D context (the front end counts them).
ULONG ulCurrentFrame(const DeviceRecord* device) {
  // Without a context the frame is 0, so vAllocCacheTrim then finds nothing old enough to release.
  const D3dContext* ctx = device->D3d.pCurrentContext;
  return ctx ? ctx->Timing.ulWord : 0;
}
ULONG ulCurrentPid() { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId())); }
// Keeps the lowest set bit, which is the natural alignment of an address: 0x3000 gives 0x1000.
// Zero gives 0, and so does a value whose lowest set bit lies above bit 31.
ULONG ulLowestBitValue(ULONGLONG v) { return static_cast<ULONG>(v & (~v + 1)); }
ULONG ulAddr(PVOID p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }
PVOID pAddr(ULONG v) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(v)); }
HANDLE hOf(ULONG v) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(v)); }
// Joins two 32-bit words, low word first. The offset is in bytes and must be a multiple of four:
// 44 reads words 11 and 12.
ULONGLONG ullWords(const ULONG* w, ULONG byteOffset) {
  return ULONGLONG{w[byteOffset / 4 + 1]} << 32 | w[byteOffset / 4];
}
bool bKmmInUse(const DeviceRecord* device) { return device->Ks.bKmmInUse != 0; }
bool bTiled(const DeviceRecord* device) { return device->ulTiledLayoutMode != 0; }
// Both connections must have the tiled flag; one alone does not permit the wide requests while the
// command manager is in use.
bool bBothConnsTiled(const DeviceRecord* device) {
  return (ulMemMgrConnFlags(device, 0) & MM_CONN_TILED) && (ulMemMgrConnFlags(device, 1) & MM_CONN_TILED);
}
ULONG ulSetting(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }

// ---- the lists, each in its own pool ----

ObjPool* pList(ObjPool* pool, ULONG elemSize) {
  // A pool is set up at its first use, recognised by an element size of 0. The size is rounded up
  // to a multiple of four, so 50 would become 52. vAllocStateDestroy zeroes the pools, which makes
  // them ready for this again.
  if (!pool->ulElemSize) vPoolInit(TRUE, (elemSize + 3) & ~3u, pool, 0);
  return pool;
}
ObjPool* pCache(DeviceRecord* d) { return pList(&d->Alloc.Cache, sizeof(AllocCacheNode)); }
ObjPool* pDeferred(DeviceRecord* d) { return pList(&d->Alloc.Deferred, sizeof(AllocDeferredNode)); }
ObjPool* pProcesses(DeviceRecord* d) { return pList(&d->Alloc.Processes, sizeof(AllocProcessNode)); }
// The links live in the element's pool trailer, so loops that may free an element must fetch its
// successor first.
PVOID pNext(ObjPool* pool, PVOID element) { return pPoolTrailer(pool, element)->pNext; }
void vListDrop(ObjPool* pool, PVOID element) {
  // Unlinking comes first because the links belong to the element that is about to go back to the
  // pool.
  vPoolListUnlink(pool, element);
  pPoolFree(pool, element);
}

// Tells whether the GPU is done with memory freed under this stamp. Memory freed without a fence
// counts as done; otherwise only the state 1 does, so any other answer keeps the memory from being
// reused.
bool bStampRetired(DeviceRecord* device, ULONG fenced, ULONGLONG stamp) {
  if (!fenced) return true;
  ULONGLONG stamps[2] = {stamp, stamp};
  return lFenceStampState(0, 1, stamps, device, device->CmdBufs.pCmdBufCur) == 1;
}

// ---- releasing ----

void vMemMgrFree(DeviceRecord* device, const AllocRecord* record, const ULONGLONG* stamp) {
  // Word 1 is 1 for a free that carries a fence stamp and 4 for a plain one. The connection is
  // chosen from the same flag as at allocation, since the handle belongs to that connection.
  ULONG req[12] = {48, stamp ? 1u : 4u, ulMemMgrConnection(device, record->ulFlags & ALLOC_SECONDARY),
                   ulAddr(record->hMem)};
  if (stamp) {
    req[4] = static_cast<ULONG>(*stamp);
    req[5] = static_cast<ULONG>(*stamp >> 32);
  }
  ulMemMgrCall(device, MM_FREE, sizeof(req), req, 0, nullptr);
}

void vRelease(DeviceRecord* device, const AllocRecord* record, const ULONGLONG* stamp) {
  // This test must come first: a record from vAllocCreateUserMem carries ALLOC_KMM as well, and it
  // has to go through vAllocFreeMemBlock.
  if (record->ulFlags & ALLOC_CALLER_MEMORY) {
    // vAllocFreeMemBlock clears the record it is given, and this one is const, so it works on a
    // copy.
    AllocRecord copy = *record;
    vAllocFreeMemBlock(device, &copy);
  } else if (record->ulFlags & ALLOC_KMM) {
    vKmmFreeAllocation(device, ulAddr(record->hKmm), stamp ? *stamp : 0);
  } else {
    vMemMgrFree(device, record, stamp);
  }
}

// Drops a cache node and gives its memory back. What is needed is copied out first, because the
// node returns to the pool before bAllocFree runs.
void vReleaseNode(DeviceRecord* device, AllocCacheNode* node) {
  AllocRecord record = node->Record;
  ULONG fenced = node->bFenced;
  ULONGLONG stamp = node->ullFenceStamp;
  vListDrop(pCache(device), node);
  // ALLOC_NEVER_CACHE stops bAllocFree from parking the record again, and the null node pointer
  // below stops it from dropping the same node twice.
  record.ulFlags = (record.ulFlags | ALLOC_NEVER_CACHE) & ~ALLOC_FROM_CACHE;
  record.pCacheNode = nullptr;
  bAllocFree(&record, device, fenced ? &stamp : nullptr);
}

// ---- the reuse cache ----

bool bCacheTake(DeviceRecord* device, AllocRecord* record, const AllocRequest* request) {
  ObjPool* pool = pCache(device);
  const ULONG pid = ulCurrentPid();
  for (PVOID e = pool->pHead; e; e = pNext(pool, e)) {
    auto* node = static_cast<AllocCacheNode*>(e);
    if (node->bInUse || node->ulReqFlags != request->ulFlags || node->ulAlignment != request->ulAlignment ||
        node->ulExtra != request->ulExtra || node->ulSize != request->ulSize) {
      continue;
    }
    // A mapping belongs to the process that made it; the GPU may still use memory freed with a fence.
    if (node->Record.pvProcess && node->Record.ulOwnerPid != pid) continue;
    // A node whose fence is still pending is skipped, not waited for; a later node or a new
    // allocation serves the request.
    if (!bStampRetired(device, node->bFenced, node->ullFenceStamp)) continue;
    *record = node->Record;
    // Of the parked flags just those in the keep mask survive; the rest come from the new request.
    record->ulFlags = (record->ulFlags & ALLOC_CACHE_KEEP_MASK) | request->ulFlags;
    // The new holder starts without locks, whatever the parked copy says.
    record->ulLockCount = 0;
    record->ulKmmLock = 0;
    record->ulOwnerPid = pid;
    record->pCacheNode = node;
    // The node stays in the list while its memory is out, so it still counts towards
    // SET_AllocMaxCached and can be found again on free.
    node->bInUse = 1;
    node->bFenced = 0;
    // Ageing counts from this frame; bCachePut does not renew it when the record comes back.
    node->ulLastFrame = ulCurrentFrame(device);
    return true;
  }
  return false;
}

bool bCacheable(const DeviceRecord* device, const AllocRecord* record) {
  // Stands before the mode test so that vReleaseNode can force a real release in any mode.
  if (record->ulFlags & ALLOC_NEVER_CACHE) return false;
  // Mode 1 parks whatever is freed, mode 2 just known shapes of particular applications, and other
  // values turn parking off.
  switch (ulSetting(device, SET_AllocReuseMode)) {
    case 1:
      return true;
    case 2: {
      // A record that came from the cache may go back even if the application or its shape no
      // longer matches.
      if (record->ulFlags & ALLOC_FROM_CACHE) return true;
      const ULONG f = record->ulReqFlags, size = record->ulReqSize, align = record->ulAlignment;
      // The shapes belong to the current context's application, which a profile may name
      // without detection having run; without a context, the detected one.
      const D3dContext* ctx = device->D3d.pCurrentContext;
      switch (ctx ? ctx->ulAppId : device->Alloc.ulDetectedAppId) {
        case 218:
          // The flag 0x20 must be set and 0x8 clear, and size and alignment must match as a pair:
          // 0x15800 with 0x4000, or twice both, 0x2B000 with 0x8000.
          return (f & 0x20) && !(f & 0x8) &&
                 ((size == 0x15800 && align == 0x4000) || (size == 0x2B000 && align == 0x8000));
        case 331:
          // Both flags are required, and both size limits are inclusive.
          return (f & 0x40) && (f & 0x40000) && size >= 4096 && size <= 16384;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// Parks the record; false when the cache is full or no node can be had (the caller releases it).
bool bCachePut(DeviceRecord* device, const AllocRecord* record, const ULONGLONG* stamp) {
  ObjPool* pool = pCache(device);
  // A record that already has a node returns to it, so the size limit below does not apply. The
  // driver address is refreshed since locks may have changed it.
  if (auto* node = static_cast<AllocCacheNode*>(record->pCacheNode)) {
    node->bInUse = 0;
    node->Record.pvDriver = record->pvDriver;
    node->bFenced = stamp ? 1 : 0;
    node->ullFenceStamp = stamp ? *stamp : 0;
    return true;
  }
  // The count includes nodes whose memory is in use. With a limit of 0 nothing new is ever parked.
  if (pool->ulCount >= ulSetting(device, SET_AllocMaxCached)) return false;
  auto* node = static_cast<AllocCacheNode*>(pPoolAlloc(pool));
  if (!node) return false;
  // These four values are the key that bCacheTake compares with a later request.
  node->ulReqFlags = record->ulReqFlags;
  node->ulAlignment = record->ulAlignment;
  node->ulExtra = record->ulExtra;
  node->ulSize = record->ulReqSize;
  node->ulLastFrame = ulCurrentFrame(device);
  node->Record = *record;
  // The flag lets bCacheable accept the record on its next free in mode 2.
  node->Record.ulFlags = (record->ulFlags | ALLOC_FROM_CACHE) & ~ALLOC_NEVER_CACHE;
  node->Record.pCacheNode = node;
  node->bFenced = stamp ? 1 : 0;
  node->ullFenceStamp = stamp ? *stamp : 0;
  vPoolListInsert(pool, nullptr, node);
  return true;
}

// ---- the memory manager, kind by kind ----

ULONG ulKindFlags(const DeviceRecord* device, ULONG kind, ULONG reqFlags) {
  ULONG flags;
  switch (kind) {
    case PLACEMENT_LOCAL:
      flags = (reqFlags & 1) ? 0x800621 : 0x800601;
      // Compares twice the chip word with local memory in 64 bits, so doubling cannot overflow.
      // With 0x20000000 bytes of local memory, a word of 0x10000000 or more picks 0x20000 and a
      // smaller one 0x10000.
      flags |= ULONGLONG{device->ChipInfo.aulChipInfo[5]} * 2 >= device->ullLocalMemSize ? 0x20000 : 0x10000;
      break;
    case PLACEMENT_LOCAL_INVISIBLE:
      flags = 0x800606;
      break;
    case PLACEMENT_NONLOCAL:
      flags = (reqFlags & ALLOC_VARIANT_NONLOCAL) ? 0x60B : 0x607;
      break;
    case PLACEMENT_SYSTEM:
      flags = 0x604;
      break;
    // Kinds without a case of their own share these flags.
    default:
      flags = (reqFlags & ALLOC_VARIANT_NONLOCAL) ? 0x60A : 0x608;
      break;
  }
  // This is the bit of kFlagsNoProcessNeeded: with it, bMemMgrAllocOne accepts an answer that has
  // no process address.
  if (reqFlags & 1) flags |= 0x800000;
  if (reqFlags & 0x80) flags |= 0x4000000;
  return flags | 0x10000000;
}

// One attempt with one flags word. True when the record holds the memory.
bool bMemMgrAllocOne(DeviceRecord* device, AllocRecord* record, const AllocRequest* request, ULONG kind,
                     ULONG flags, ULONG sub) {
  // Chooses between the two request layouts. The size sits in word 4 of the wide one and in word 3
  // of the narrow one, and the calls and reply sizes differ to match.
  const bool wide = bTiled(device) && (!bKmmInUse(device) || bBothConnsTiled(device));
  const ULONG conn = ulMemMgrConnection(device, request->ulFlags & ALLOC_SECONDARY);
  ULONG req[10] = {40, flags, conn};
  if (wide) {
    req[4] = request->ulSize;
    req[6] = request->ulAlignment;
    req[7] = sub;
    req[8] = request->ulExtra;
  } else {
    req[3] = request->ulSize;
    req[4] = request->ulAlignment;
    req[5] = sub;
    req[6] = request->ulExtra;
  }
  CmmqsSurfaceDescription reply{};
  const ULONG replyBytes = wide ? CMMQS_SURFACE_DESCRIPTION_BYTES : MM_ALLOC_REPLY_BYTES;
  // Announces the room in the reply; the same word is compared after the call to detect a short
  // answer.
  reply.aul[0] = replyBytes;
  ULONG answer = ulMemMgrCall(device, wide ? MM_ALLOCATE_WIDE : MM_ALLOCATE, sizeof(req), req, replyBytes, &reply);
  if (answer != 0) return false;
  AllocRecord got{};
  got.hMem = hOf(ulCmmqsDescHandle(reply));
  // The result is built in a local record so that a failed attempt leaves the caller's record as
  // it was for the next one. It needs the secondary flag early, because vMemMgrFree picks the
  // connection from it.
  got.ulFlags = request->ulFlags & (ALLOC_SECONDARY | ALLOC_VARIANT_NONLOCAL);
  if (ulCmmqsDescSize(reply) < replyBytes) {
    // A short reply cannot be trusted, but what it names must not stay allocated.
    if (ulCmmqsDescSize(reply) >= 12 && got.hMem) vMemMgrFree(device, &got, nullptr);
    return false;
  }
  got.pvDriver = pAddr(ulCmmqsDescDriverAddress(reply));
  got.pvProcess = pAddr(ulCmmqsDescProcessAddress(reply));
  if (wide) {
    got.ullGpuAddr = ullCmmqsDescGpuAddress(reply);
    got.ullGpuAddr2 = ullCmmqsDescSecondGpuAddress(reply);
  } else {
    got.ullGpuAddr = ullWords(reply.aul, 44);
    got.ullGpuAddr2 = ullWords(reply.aul, 108);
  }
  // The non-local kinds on the primary connection are of no use without a process address.
  if (!got.pvDriver || (!(flags & kFlagsNoProcessNeeded) && !got.pvProcess)) {
    // The manager did allocate, so the memory is handed back before the next kind is tried.
    vMemMgrFree(device, &got, nullptr);
    return false;
  }
  got.ulPlacement = kind;
  got.ulSize = request->ulSize;
  got.ulAlignment = request->ulExtra ? request->ulExtra : request->ulAlignment;
  // The tag carries the low 16 bits of the GPU address.
  got.ulTag = ALLOC_TAG | static_cast<ULONG>(got.ullGpuAddr & 0xFFFF);
  // The assignment below replaces the whole record, so the owner and the original request values
  // are carried over first; without them the cache key and the deferred free would break.
  got.ulOwnerPid = record->ulOwnerPid;
  got.ulReqFlags = record->ulReqFlags;
  got.ulReqSize = record->ulReqSize;
  *record = got;
  // The setting belongs to the device, so one invisible allocation with two equal GPU addresses
  // turns it off for whatever reads it later.
  if (kind == PLACEMENT_LOCAL_INVISIBLE && got.ullGpuAddr == got.ullGpuAddr2 && device->pSettings) {
    device->pSettings->aulWord[SET_GemelAllow1StepP2PInvisible] = 0;
  }
  return true;
}

// Tries the kinds in the caller's order and stops at the first success. For local then non-local
// with two sub-placements the attempts are local with the first, local with the second, plain
// local, then non-local. If all fail, the driver address stays null.
void vAllocCreateMemMgr(DeviceRecord* device, AllocRecord* record, const AllocRequest* request) {
  record->ulOwnerPid = ulCurrentPid();
  for (ULONG k = 0; k < request->ulKindCount; ++k) {
    const ULONG kind = request->aulKind[k];
    const ULONG flags = ulKindFlags(device, kind, request->ulFlags);
    if (kind == PLACEMENT_LOCAL && ulSetting(device, SET_UseMemBankChoice) && request->ulSubCount && request->pbSub) {
      for (ULONG s = 0; s < request->ulSubCount; ++s) {
        if (bMemMgrAllocOne(device, record, request, kind, flags | 0x8000000, request->pbSub[s])) return;
      }
    }
    if (bMemMgrAllocOne(device, record, request, kind, flags, 0)) return;
  }
}

// ---- the command manager ----

constexpr ULONG kKmmPlacementCodes = 7;  // the packed word's three count bits
// abCode keeps the wanted placements in order of preference, while ulBits says which occur,
// without order.
struct KmmCodes {
  BYTE abCode[8];
  ULONG ulCount;
  ULONG ulBits;
};

KmmCodes KmmPlacementCodes(const DeviceRecord* device, const AllocRequest* request) {
  KmmCodes c{};
  const bool variant = request->ulFlags & ALLOC_VARIANT_NONLOCAL;
  // The packed word has three bits for the count.
  const ULONG count = request->ulKindCount < 7 ? request->ulKindCount : 7;
  for (ULONG k = 0; k < count; ++k) {
    BYTE code = 0;
    switch (request->aulKind[k]) {
      case PLACEMENT_LOCAL: code = 1, c.ulBits |= 1u << 0; break;
      case PLACEMENT_NONLOCAL: variant ? (code = 8, c.ulBits |= 1u << 7) : (code = 3, c.ulBits |= 1u << 2); break;
      case PLACEMENT_CACHED: variant ? (code = 7, c.ulBits |= 1u << 6) : (code = 4, c.ulBits |= 1u << 3); break;
      case PLACEMENT_LOCAL_INVISIBLE: code = 2, c.ulBits |= 1u << 1; break;
      case PLACEMENT_POOL7: code = 6, c.ulBits |= 1u << 5; break;
      // An unknown kind still takes a place in the list, with code 0 and no bit.
      default: break;
    }
    c.abCode[c.ulCount++] = code;
  }
  // A request for plain non-local memory alone gets local memory as a second choice under this
  // setting, when the first capability word is 0. The list then has two entries, well within the
  // three-bit count.
  if (ulSetting(device, SET_AGPEnable) == 2 && !device->Ks.aulKmmCaps[0] && c.ulCount == 1 && c.abCode[0] == 3) {
    c.abCode[c.ulCount++] = 1;
    c.ulBits |= 1u << 0;
  }
  return c;
}

ULONG ulKmmPlacementBits(const DeviceRecord* device, ULONG f, ULONG bits) {
  if (f & ALLOC_VARIANT_NONLOCAL) bits |= 1u << 31;
  if (f & (1u << 10 | 1u << 6)) bits |= 1u << 29;
  if (f & 1) bits |= 1u << 30;
  const ULONG ro = ulSetting(device, SET_VMReadOnlyProtection);
  // Each of the three setting bits enables the read-only bit for one group of flags. With a
  // setting of 1, flag 0x20 alone qualifies, but 0x28 does not because 0x8 is excluded.
  if (((ro & 1) && (f & 0x20) && !(f & 0x18)) || ((ro & 2) && (f & 0x40)) || ((ro & 4) && (f & (1u << 20)))) {
    bits |= 1u << 24;
  }
  // With several GPUs at most one of bits 27 and 28 is set. Flags 0x180 always give bit 28;
  // otherwise, with the setting at 0, 0x40 gives bit 27 and 0x200000 gives bit 28. vAllocCreateKmm
  // reads the pair back into ALLOC_KMM_COUNTS_LOCAL.
  if (device->ulGpuCount >= 2) {
    if ((f & 0x80) && (f & 0x100)) {
      bits |= 1u << 28;
    } else if (!ulSetting(device, SET_GemelSCCF)) {
      bits |= ((f & (1u << 23)) || !(f & 0x22001C)) ? 1u << 27 : 1u << 28;
    }
  }
  return bits;
}

void vAllocCreateKmm(DeviceRecord* device, AllocRecord* record, const AllocRequest* request) {
  record->ulOwnerPid = ulCurrentPid();
  // Returning here leaves the driver address null, which vAllocCreate takes as failure.
  if (!device->OrrinEntries.entry(ORRIN_CREATE_ALLOCATION) || request->ulKindCount == 0) return;
  const KmmCodes codes = KmmPlacementCodes(device, request);
  const ULONG bits = ulKmmPlacementBits(device, request->ulFlags, codes.ulBits);
  ULONG pair[2];
  vAllocPlacementFromFlags(pair, request->ulFlags);
  ULONG subs = 0;
  // The packed word has four bits for this count, hence the limit of 15.
  if (ulSetting(device, SET_UseMemBankChoice) && request->pbSub) subs = request->ulSubCount < 15 ? request->ulSubCount : 15;
  ULONG req[32] = {128, device->Ks.hKmmContext, bits, request->ulSize, request->ulAlignment};
  // The placement description as the manager reads it (+24): the packed word, then at most seven
  // code bytes (+28) and the sub-placement bytes (+35).
  BYTE* description = reinterpret_cast<BYTE*>(&req[6]);
  // Bits 0-2 hold the kind count, bits 3-6 the sub-placement count and bits 7-14 the placement
  // code. One kind, two sub-placements and flag 0x20 (code 129) give 1 + 16 + 16512 = 0x4091.
  const ULONG packed = codes.ulCount | subs << 3 | (pair[0] & 0xFF) << 7;
  std::memcpy(description, &packed, 4);
  std::memcpy(description + 4, codes.abCode, kKmmPlacementCodes);
  // At most 15 bytes from +35, so the description ends before +50, clear of word 22 at +88.
  if (subs) std::memcpy(description + 4 + kKmmPlacementCodes, request->pbSub, subs);
  req[22] = request->ulExtra;
  req[24] = request->ulSize;
  ULONG reply[kKmmReplyBytes / 4] = {kKmmReplyBytes};
  if (ulKmmEntry(device, ORRIN_CREATE_ALLOCATION, req, reply) != ORRIN_OK) return;
  // The reply must reach the last word read and name a handle. If it is short but long enough to
  // contain a handle, that allocation is freed so it does not stay behind.
  if (reply[0] < kKmmReplyRead || !reply[1]) {
    if (reply[0] >= 8 && reply[1]) vKmmFreeAllocation(device, reply[1], 0);
    return;
  }
  // The record's allocation handle, which the writers' relocations name, is the manager's handle.
  record->hMem = record->hKmm = hOf(reply[1]);
  // Until a lock maps it, the driver address holds the handle. It must not be null, since a null
  // there means an empty record to bAllocFree and a failed creation to vAllocCreate.
  record->pvDriver = pAddr(reply[1]);
  // Tiled mode takes the 64-bit address at +64, otherwise the 32-bit one in word 3.
  record->ullGpuAddr = bTiled(device) ? ullWords(reply, 64) : reply[3];
  record->ullGpuAddr2 = ullWords(reply, 80);
  record->ulPlacement = ulKindFromManagerCode(reply[4]);
  record->ulSize = request->ulSize;
  record->ulAlignment = request->ulAlignment;
  record->ulExtra = 0;
  record->ulKmmLock = 0;
  ULONG flags = request->ulFlags | ALLOC_KMM;
  // The choices sent to the manager are kept as flags, so the record can still answer for them
  // once the request is gone.
  if ((bits & 1u << 28) && !(bits & 1u << 27)) flags |= ALLOC_KMM_COUNTS_LOCAL;
  if (bits & 1u << 0) flags |= ALLOC_KMM_LOCAL_CHOICE;
  if (bits & (1u << 2 | 1u << 3)) flags |= ALLOC_KMM_NONLOCAL_CHOICE;
  if (bits & 1u << 1) flags |= ALLOC_KMM_INVISIBLE_CHOICE;
  record->ulFlags = flags;
  record->ulTag = ALLOC_TAG | (reply[1] & 0xFFFF);
}

}  // namespace

// Codes outside the table become kind 0 instead of reading past its end.
ULONG ulKindFromManagerCode(ULONG code) { return code < 6 ? kKindOfCode[code] : 0; }

// ---- creating ----

void vAllocCreate(AllocRecord* record, DeviceRecord* device, const AllocRequest* request) {
  // The record is cleared without being released, so the caller must not pass one that still holds
  // memory.
  std::memset(record, 0, sizeof(*record));
  if (!request) return;
  // Saved before anything is tried, because these values later form the cache key when the record
  // is freed.
  record->ulReqFlags = request->ulFlags;
  record->ulReqSize = request->ulSize;
  record->ulAlignment = request->ulAlignment;
  record->ulExtra = request->ulExtra;
  // Too many kinds would overrun the request's array, so the record is returned empty, without
  // touching the cache.
  if (request->ulKindCount > ALLOC_MAX_KINDS) return;
  if (bCacheTake(device, record, request)) return;
  if (bKmmInUse(device)) {
    vAllocCreateKmm(device, record, request);
  } else {
    vAllocCreateMemMgr(device, record, request);
  }
  // A null driver address is the sign of failure on both paths.
  if (!record->pvDriver) {
    // Whatever the cache holds may be what a retry needs.
    vAllocCacheFlush(device);
    // No retry happens here; the count records that a flush took place.
    device->Alloc.ulCacheFlushes++;
  }
}

namespace {
AllocRequest RequestFromDescription(const ULONG* description, ULONG alignment, ULONG size, ULONG flags) {
  AllocRequest r{};
  r.ulKindCount = description[0];
  // Copies the full array whatever the count says, so a description must have room for
  // ALLOC_MAX_KINDS kinds after its first word.
  for (ULONG k = 0; k < ALLOC_MAX_KINDS; ++k) r.aulKind[k] = description[1 + k];
  r.ulAlignment = alignment;
  r.ulSize = size;
  r.ulFlags = flags;
  return r;
}
}  // namespace

void vAllocCreateAligned(const ULONG* description, DeviceRecord* device, ULONG alignment, ULONG size,
                         AllocRecord* record) {
  AllocRequest r = RequestFromDescription(description, alignment, size, 0);
  vAllocCreate(record, device, &r);
}

// Differs from vAllocCreateAligned in the flag alone, which decides the connection both at
// allocation and at free.
void vAllocCreateAlignedSecondary(const ULONG* description, DeviceRecord* device, ULONG alignment, ULONG size,
                                  AllocRecord* record) {
  AllocRequest r = RequestFromDescription(description, alignment, size, ALLOC_SECONDARY);
  vAllocCreate(record, device, &r);
}

// Goes straight to the memory manager, past the reuse cache and even when the command manager is
// in use. vAllocFreeSystemBlock is its counterpart and takes the same direct way. The result is
// null on failure.
PVOID ulAllocSystemBlock(AllocRecord* record, DeviceRecord* device, ULONG size) {
  std::memset(record, 0, sizeof(*record));
  AllocRequest r{};
  r.ulKindCount = 1;
  r.aulKind[0] = PLACEMENT_SYSTEM;
  r.ulAlignment = 1;
  r.ulSize = size;
  r.ulFlags = ALLOC_SECONDARY;
  // Filled in by hand because vAllocCreate, which normally does it, is bypassed.
  record->ulReqFlags = r.ulFlags;
  record->ulReqSize = size;
  vAllocCreateMemMgr(device, record, &r);
  return record->pvDriver;
}

void vAllocFreeSystemBlock(DeviceRecord* device, AllocRecord* record) {
  if (!record->pvDriver) return;
  vMemMgrFree(device, record, nullptr);
  std::memset(record, 0, sizeof(*record));
}

// ---- freeing ----

BOOL bAllocFree(AllocRecord* record, DeviceRecord* device, const ULONGLONG* fenceStamp) {
  if (!record || !record->pvDriver) return FALSE;
  if (bCacheable(device, record) && bCachePut(device, record, fenceStamp)) {
    std::memset(record, 0, sizeof(*record));
    return FALSE;
  }
  if (record->pCacheNode) {
    // Its node no longer stands for live memory.
    vListDrop(pCache(device), record->pCacheNode);
    record->pCacheNode = nullptr;
  }
  // Memory made by another process that is still listed as a client is set aside until
  // vAllocFreeProcessDeferred or vAllocFreeAllDeferred runs. If no node can be had, it is released
  // at once instead.
  if (record->ulOwnerPid != ulCurrentPid() && bProcessIsClient(device, record->ulOwnerPid)) {
    if (auto* node = static_cast<AllocDeferredNode*>(pPoolAlloc(pDeferred(device)))) {
      node->Record = *record;
      node->bFenced = fenceStamp ? 1 : 0;
      node->ullFenceStamp = fenceStamp ? *fenceStamp : 0;
      vPoolListInsert(pDeferred(device), nullptr, node);
      std::memset(record, 0, sizeof(*record));
      return FALSE;
    }
  }
  vRelease(device, record, fenceStamp);
  std::memset(record, 0, sizeof(*record));
  return FALSE;
}

BOOL bAllocFreeFenced(DeviceRecord* device, ULONG fenceIndex, AllocRecord* record) {
  if (!record || !record->pvDriver) return FALSE;
  // Index 0 means no fence, so the free is a plain one.
  if (fenceIndex == 0) return bAllocFree(record, device, nullptr);
  CmdBuf* cur = device->CmdBufs.pCmdBufCur;
  // If the fence belongs to the buffer still being filled, that buffer is submitted first, so that
  // the stamp read below stands for work already handed over.
  if (cur && cur->ulFence == fenceIndex) vCmdBufSubmitCurrent(cur);
  ULONGLONG stamp = static_cast<ULONGLONG>(llFenceGpu(fenceIndex, device));
  return bAllocFree(record, device, &stamp);
}

void vAllocCacheTrim(DeviceRecord* device) {
  ObjPool* pool = pCache(device);
  const ULONG age = ulSetting(device, SET_AllocMaxFrameAge);
  for (PVOID e = pool->pHead; e;) {
    // Read before the release, which returns this element and its links to the pool.
    PVOID next = pNext(pool, e);
    auto* node = static_cast<AllocCacheNode*>(e);
    // With an age of 3, a node last taken in frame 10 survives through frame 13 and goes in frame
    // 14.
    if (!node->bInUse && node->ulLastFrame + age < ulCurrentFrame(device)) vReleaseNode(device, node);
    e = next;
  }
}

void vAllocCacheFlush(DeviceRecord* device) {
  ObjPool* pool = pCache(device);
  for (PVOID e = pool->pHead; e;) {
    PVOID next = pNext(pool, e);
    // A node in use stands for memory its holder still uses.
    if (!static_cast<AllocCacheNode*>(e)->bInUse) vReleaseNode(device, static_cast<AllocCacheNode*>(e));
    e = next;
  }
}

// ---- client processes and deferred records ----

void vProcessListAdd(DeviceRecord* device, ULONG pid) {
  // Adding the same process twice makes two nodes, and vProcessListRemove takes off one per call.
  // If no node can be had the process stays unlisted, and its memory is then released without
  // deferral.
  if (auto* node = static_cast<AllocProcessNode*>(pPoolAlloc(pProcesses(device)))) {
    node->ulPid = pid;
    vPoolListInsert(pProcesses(device), nullptr, node);
  }
}

void vProcessListRemove(DeviceRecord* device, ULONG pid) {
  ObjPool* pool = pProcesses(device);
  for (PVOID e = pool->pHead; e; e = pNext(pool, e)) {
    if (static_cast<AllocProcessNode*>(e)->ulPid == pid) {
      vListDrop(pool, e);
      return;
    }
  }
}

BOOL bProcessIsClient(DeviceRecord* device, ULONG pid) {
  // The calling process is not a client of itself, even when it is listed.
  if (pid == ulCurrentPid()) return FALSE;
  ObjPool* pool = pProcesses(device);
  for (PVOID e = pool->pHead; e; e = pNext(pool, e)) {
    if (static_cast<AllocProcessNode*>(e)->ulPid == pid) return TRUE;
  }
  return FALSE;
}

namespace {
// Walks the deferred list and releases the records that pick accepts, leaving the others in place.
template <class Pick>
void vFreeDeferredWhere(DeviceRecord* device, Pick pick) {
  ObjPool* pool = pDeferred(device);
  for (PVOID e = pool->pHead; e;) {
    PVOID next = pNext(pool, e);
    auto* node = static_cast<AllocDeferredNode*>(e);
    if (pick(node->Record)) {
      // Copied out because the node is dropped before the release.
      AllocRecord record = node->Record;
      ULONGLONG stamp = node->ullFenceStamp;
      bool fenced = node->bFenced;
      vListDrop(pool, e);
      // Calls vRelease rather than bAllocFree, which could defer the record once more while its
      // process is still listed.
      vRelease(device, &record, fenced ? &stamp : nullptr);
    }
    e = next;
  }
}
}  // namespace

void vAllocFreeProcessDeferred(DeviceRecord* device, ULONG pid) {
  vFreeDeferredWhere(device, [pid](const AllocRecord& r) { return r.ulOwnerPid == pid; });
}

void vAllocFreeAllDeferred(DeviceRecord* device) {
  vFreeDeferredWhere(device, [](const AllocRecord&) { return true; });
}

void vAllocStateDestroy(DeviceRecord* device) {
  AllocState& s = device->Alloc;
  // A pool that was never used has no elements and must not be walked or destroyed.
  if (s.Cache.ulElemSize) {
    for (PVOID e = s.Cache.pHead; e;) {
      PVOID next = pNext(&s.Cache, e);
      // Unlike vAllocCacheFlush this also releases nodes in use, so records taken from the cache
      // must not be used afterwards.
      vReleaseNode(device, static_cast<AllocCacheNode*>(e));
      e = next;
    }
  }
  // Comes after the cache, because releasing a node can itself defer a record. The process list
  // goes last, since that decision reads it.
  if (s.Deferred.ulElemSize) vAllocFreeAllDeferred(device);
  for (ObjPool* pool : {&s.Cache, &s.Deferred, &s.Processes}) {
    if (pool->ulElemSize) vPoolDestroy(pool);
    std::memset(pool, 0, sizeof(*pool));
  }
}

// ---- CPU locks ----

ULONGLONG llAllocLock(AllocRecord* record, DeviceRecord* device, AllocLockRequest* lock) {
  const ULONG lf = lock ? lock->ulFlags : 0;
  PVOID result = record->pvDriver;
  if ((record->ulFlags & ALLOC_KMM) && !(record->ulFlags & ALLOC_CALLER_MEMORY)) {
    const bool locked = record->ulLockCount > 0;
    // A nested lock normally reuses the mapping. A new one is requested when a process address is
    // wanted and none is mapped, or when renaming is enabled and the caller discards or renames.
    const bool want = !locked || ((lf & ALLOC_LOCK_PROCESS) && !(record->ulFlags & ALLOC_MAPPED)) ||
                      (ulSetting(device, SET_InternalRenaming) && (lf & (ALLOC_LOCK_DISCARD | ALLOC_LOCK_RENAME)));
    if (want) {
      ULONG req[32] = {128, device->Ks.hKmmContext, ulAddr(record->hKmm)};
      ULONG access;
      // One of bits 4, 5 and 7 states the manner of access, and bit 2 or 3 the driver or process
      // mapping. A default lock is 0x14, or 0x18 with a process address; a discard is 0x84 or
      // 0x88.
      if (lf & ALLOC_LOCK_DISCARD) {
        access = 1u << 7;
        req[18] = lock->aulDiscard[0];
        req[19] = lock->aulDiscard[1];
      } else {
        access = (lf & ALLOC_LOCK_PLAIN) ? 1u << 5 : 1u << 4;
      }
      access |= (lf & ALLOC_LOCK_PROCESS) ? 1u << 3 : 1u << 2;
      req[3] = access;
      req[4] = 1, req[5] = 1, req[6] = 8, req[8] = record->ulSize, req[9] = 1, req[10] = record->ulSize, req[11] = 1;
      req[13] = 3;
      // With this capability the request also names the GPU address, as two words in tiled mode
      // and one otherwise.
      if (device->Ks.aulKmmCaps[0]) {
        if (bTiled(device)) {
          req[22] = static_cast<ULONG>(record->ullGpuAddr);
          req[23] = static_cast<ULONG>(record->ullGpuAddr >> 32);
        } else {
          req[12] = static_cast<ULONG>(record->ullGpuAddr);
        }
      }
      ULONG reply[kKmmReplyBytes / 4] = {kKmmReplyBytes};
      // Kept because the reply overwrites the number that is needed to let the old lock go.
      const ULONG previousLock = record->ulKmmLock;
      if (ulKmmEntry(device, ORRIN_LOCK_ALLOCATION, req, reply) == ORRIN_OK && reply[0] >= kKmmReplyRead) {
        record->ulKmmLock = reply[3];
        record->ulPlacement = ulKindFromManagerCode(reply[4]);
        record->pvDriver = pAddr(reply[6]);
        record->pvProcess = pAddr(reply[8]);
        // A discard can come back with a different handle and different addresses, so the record
        // takes them over.
        if (lf & ALLOC_LOCK_DISCARD) {
          record->hKmm = hOf(reply[2]);
          record->ullGpuAddr = bTiled(device) ? ullWords(reply, 64) : reply[10];
          record->ullGpuAddr2 = ullWords(reply, 80);
        }
        // The node's own copy is what vReleaseNode frees later, so it must follow changes of
        // address and handle.
        if (auto* node = static_cast<AllocCacheNode*>(record->pCacheNode); node && (record->ulFlags & ALLOC_FROM_CACHE)) {
          node->Record.pvDriver = record->pvDriver;
          if (lf & ALLOC_LOCK_DISCARD) node->Record.hKmm = record->hKmm;
        }
        // The new mapping replaces the one held: the earlier lock is the one let go.
        if (locked) ulKmmUnlock(device, ulAddr(record->hKmm), previousLock);
        result = record->pvDriver;
      } else if (!locked) {
        // Nothing was mapped: the record keeps its handle, the caller gets no address.
        record->pvProcess = nullptr;
        record->ulKmmLock = 0;
        result = nullptr;
      }
    }
  }
  if (lf & ALLOC_LOCK_PROCESS) {
    lock->pvProcess = record->pvProcess;
    // Set just when there is an address, so after a lock that yielded none the next one asks
    // again.
    if (record->pvProcess) record->ulFlags |= ALLOC_MAPPED;
  }
  // A failed lock is not counted, and so needs no unlock.
  if (result) record->ulLockCount++;
  return ULONGLONG{ulAddr(result)} | ULONGLONG{ulAddr(lock)} << 32;
}

BOOL bAllocUnlock(DeviceRecord* device, ULONG, AllocRecord* record) {
  // An unlock without a lock is ignored, which keeps the count from wrapping below 0.
  if (!record->ulLockCount) return FALSE;
  // Locks nest; the mapping goes with the last one.
  if (--record->ulLockCount) return FALSE;
  if (!(record->ulFlags & ALLOC_KMM) || (record->ulFlags & ALLOC_CALLER_MEMORY)) return FALSE;
  // The mapping was made for another live client process, so it is left alone here.
  if (record->ulOwnerPid != ulCurrentPid() && bProcessIsClient(device, record->ulOwnerPid)) return FALSE;
  ULONG answer = ulKmmUnlock(device, ulAddr(record->hKmm), record->ulKmmLock);
  // The handle takes the place of the address again, so the record still reads as holding memory.
  record->pvDriver = record->hKmm;
  record->pvProcess = nullptr;
  record->ulFlags &= ~ALLOC_MAPPED;
  record->ulKmmLock = 0;
  // Without this capability the placement is not kept across an unlock; the next lock's reply
  // supplies it.
  if (!device->Ks.aulKmmCaps[0]) record->ulPlacement = 0;
  if (auto* node = static_cast<AllocCacheNode*>(record->pCacheNode)) node->Record.pvDriver = record->pvDriver;
  // TRUE reports that the manager refused the unlock; the record has been reset all the same.
  return answer != ORRIN_OK;
}

void vAllocMakeResident(DeviceRecord* device, AllocRecord* record) {
  if (!(record->ulFlags & ALLOC_KMM)) return;
  ULONG reply[kKmmReplyBytes / 4] = {kKmmReplyBytes};
  if (ulKmmMakeResident(device, ulAddr(record->hKmm), reply) != ORRIN_OK || reply[0] < kKmmReplyRead) {
    // A GPU address of 0 is how the caller learns of the failure; the other fields keep their
    // values.
    record->ullGpuAddr = 0;
    return;
  }
  if (reply[6]) record->pvDriver = pAddr(reply[6]);
  record->ullGpuAddr = bTiled(device) ? ullWords(reply, 64) : reply[3];
  record->ullGpuAddr2 = ullWords(reply, 80);
  // Derived from where the memory now lies: an address of 0x30000 gives 0x10000.
  record->ulAlignment = ulLowestBitValue(record->ullGpuAddr);
  record->ulPlacement = ulKindFromManagerCode(reply[4]);
  // The manager's reply names no handle (0 at +4): the record keeps the one its relocations use.
  if (reply[1]) record->hMem = hOf(reply[1]);
}

// ---- memory that already exists ----

void vAllocCreateMemBlock(DeviceRecord* device, AllocRecord* record, PVOID address, ULONG size) {
  std::memset(record, 0, sizeof(*record));
  if (!address || !size) return;
  const bool wide = bTiled(device) && (!bKmmInUse(device) || bBothConnsTiled(device));
  const ULONG conn = ulMemMgrConnection(device, 0);
  // Registers memory the caller already owns, so the request names its address and size. The wide
  // and narrow forms differ in length and in where the reply puts the GPU address.
  ULONG req[18] = {wide ? 72u : 32u, 2, conn, ulAddr(address), 0, size};
  ULONG reply[16] = {wide ? 64u : 32u};
  // The end of the last field read: the 64-bit address starts at +16 in the wide reply and at +12
  // in the narrow one.
  const ULONG need = wide ? 24 : 20;
  ULONG answer = ulMemMgrCall(device, wide ? MM_REGISTER_BLOCK_WIDE : MM_REGISTER_BLOCK, req[0], req, reply[0], reply);
  if (!bMemMgrReplyCovers(answer, reply, need)) return;
  record->ulFlags = ALLOC_CALLER_MEMORY;
  record->pvDriver = record->pvProcess = address;
  record->ullGpuAddr = ullWords(reply, wide ? 16 : 12);
  record->ulPlacement = PLACEMENT_CACHED;
  record->ulSize = size;
  // The alignment is what the given address happens to have: 0x12340 gives 0x40.
  record->ulAlignment = ulLowestBitValue(ulAddr(address));
  record->hMem = hOf(reply[2]);
  record->ulTag = ALLOC_TAG | static_cast<ULONG>(record->ullGpuAddr & 0xFFFF);
  record->ulOwnerPid = ulCurrentPid();
}

void vAllocCreateUserMem(AllocRecord* record, DeviceRecord* device, PVOID address, ULONG size) {
  std::memset(record, 0, sizeof(*record));
  const ULONG start = ulAddr(address);
  // A range that wraps, or no range at all, names no memory.
  if (!start || !size || start + size < start || !device->OrrinEntries.entry(ORRIN_OPEN_ALLOCATION)) return;
  // The manager is given whole pages. Start 0x12345 with size 0x2000 becomes page 0x12000, end
  // 0x15000 and length 0x3000, with an offset of 0x345.
  const ULONG page = start & ~0xFFFu;
  // Computed in 64 bits, because rounding up a range near the top of the 32-bit space can reach
  // 0x100000000.
  const ULONGLONG end = (ULONGLONG{start} + size + 0xFFF) & ~ULONGLONG{0xFFF};
  const ULONG length = static_cast<ULONG>(end - page);
  ULONG req[16] = {64, device->Ks.hKmmContext, page, 0, length, 7, length, 0};
  ULONG reply[kKmmReplyBytes / 4] = {kKmmReplyBytes};
  if (ulKmmEntry(device, ORRIN_OPEN_ALLOCATION, req, reply) != ORRIN_OK) return;
  // 72 bytes cover the 64-bit address at +64. A shorter reply that names a handle has it freed
  // again.
  if (reply[0] < 72 || !reply[1]) {
    if (reply[0] >= 8 && reply[1]) vKmmFreeAllocation(device, reply[1], 0);
    return;
  }
  const ULONG offset = start - page;
  record->ulFlags = ALLOC_KMM | ALLOC_CALLER_MEMORY;
  record->pvDriver = record->pvProcess = address;
  record->hMem = record->hKmm = hOf(reply[1]);
  // The manager's address is that of the page; adding the offset makes the record point at the
  // caller's first byte.
  record->ullGpuAddr = (bTiled(device) ? ullWords(reply, 64) : reply[3]) + offset;
  record->ulPlacement = PLACEMENT_CACHED;
  record->ulSize = size;
  record->ulAlignment = ulLowestBitValue(start);
  record->ulExtra = offset;
  record->ulTag = ALLOC_TAG | (reply[1] & 0xFFFF);
  record->ulOwnerPid = ulCurrentPid();
}

void vAllocFreeMemBlock(DeviceRecord* device, AllocRecord* record) {
  if (!record->pvDriver) return;
  // Caller memory can come from either side, and this flag tells which one has to forget it. The
  // memory itself stays with the caller.
  if (record->ulFlags & ALLOC_KMM) {
    if (device->OrrinEntries.entry(ORRIN_DESTROY_ALLOCATION)) vKmmFreeAllocation(device, ulAddr(record->hKmm), 0);
  } else {
    ULONG req[8] = {32, 4, ulMemMgrConnection(device, 0), ulAddr(record->hMem)};
    ulMemMgrCall(device, MM_FREE_BLOCK, sizeof(req), req, 0, nullptr);
  }
  // Clearing the record makes a second call return at the first test.
  std::memset(record, 0, sizeof(*record));
}

// ---- heap summaries ----

namespace {

// Subtracts but stops at 0, so a reserved part larger than the total does not wrap into a huge
// size.
ULONGLONG ullMinus(ULONGLONG a, ULONGLONG b) { return a > b ? a - b : 0; }

// Says where one kind's figures lie in a reply. The tables are indexed by placement kind, and
// kinds 0 and 3 have empty rows, so a caller must rule them out.
struct HeapRow {
  ULONG total, minus, free, further, address;  // byte offsets; minus 0 = none, further/address 0 = none
};
// Memory configuration (operation 34, 64-bit values) and heap information (operation 10, words).
constexpr HeapRow kConfigRows[5] = {{}, {16, 32, 24, 64, 48}, {640, 656, 648, 688, 672}, {}, {536, 0, 544, 0, 568}};
constexpr HeapRow kInfoRows[5] = {{}, {8, 152, 12, 56, 16}, {200, 216, 204, 224, 220}, {}, {188, 0, 192, 0, 196}};

void vSummaryFromKmm(DeviceRecord* device, AllocHeapSummary* summary, ULONG kind) {
  // From placement kind to the manager's code, the reverse of kKindOfCode: kind 2 is code 3 and
  // kind 4 is code 2.
  static constexpr ULONG kCodes[5] = {0, 1, 3, 4, 2};
  ULONG req[16] = {64, device->Ks.hKmmContext, kind < 5 ? kCodes[kind] : 0, 0};
  ULONG reply[32] = {128};
  const bool tiled = bTiled(device);
  // The tiled form reads up to +88 and the other four words. A shorter reply leaves the summary at
  // zero.
  if (ulKmmEntry(device, ORRIN_CONTEXT_OPERATION, req, reply) != ORRIN_OK || reply[0] < (tiled ? 88u : 16u)) return;
  if (tiled) {
    summary->ullTotal = ullMinus(ullWords(reply, 64), ullWords(reply, 72));
    summary->ullFree = ullWords(reply, 80);
  } else {
    summary->ullTotal = ullMinus(reply[1], reply[2]);
    summary->ullFree = reply[3];
  }
}

void vSummaryFromMemMgr(DeviceRecord* device, AllocHeapSummary* summary, ULONG kind) {
  // Keeps out the kinds whose table rows are empty or absent.
  if (kind != 1 && kind != 2 && kind != 4) return;
  const bool config = bTiled(device);
  const ULONG bytes = config ? MM_MEMORY_CONFIG_BYTES : MM_HEAP_INFO_BYTES;
  auto* reply = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, bytes, MakePoolTag("DZYN")));
  if (!reply) return;
  reply[0] = bytes;
  ULONG answer = ulMemMgrCall(device, config ? MM_MEMORY_CONFIG : MM_HEAP_INFO, 0, nullptr, bytes, reply);
  // The figures are read only from a complete reply; the buffer is freed either way.
  if (bMemMgrReplyCovers(answer, reply, bytes)) {
    const HeapRow& r = (config ? kConfigRows : kInfoRows)[kind];
    // Offsets are in bytes in both tables, but the configuration reply has 64-bit values and the
    // heap information 32-bit words.
    auto value = [&](ULONG offset) { return config ? ullWords(reply, offset) : ULONGLONG{reply[offset / 4]}; };
    // In the configuration reply, kind 1 takes the value at +16 less the one at +32; kind 4 has
    // nothing to subtract.
    summary->ullTotal = r.minus ? ullMinus(value(r.total), value(r.minus)) : value(r.total);
    summary->ullFree = value(r.free);
    summary->ulFurther = r.further ? reply[r.further / 4] : 0;
    summary->ullAddress = value(r.address);
  }
  EngFreeMem(reply);
}

}  // namespace

void vAllocHeapSummary(DeviceRecord* device, AllocHeapSummary* summary, ULONG kind) {
  // This field belongs to the caller and outlives the clearing. The others start at zero, so a
  // failed query reads as an empty heap.
  const ULONG kept = summary->ulKept;
  std::memset(summary, 0, sizeof(*summary));
  summary->ulKept = kept;
  if (bKmmInUse(device)) {
    vSummaryFromKmm(device, summary, kind);
  } else {
    vSummaryFromMemMgr(device, summary, kind);
  }
}

// ---- small helpers ----

void vAllocPlacementFromFlags(ULONG* pair, ULONG flags) {
  ULONG code = 0;
  if (flags & 0x1C) {
    code = 255;
  } else if (flags & 0x20) {
    code = 129;
  } else if (flags & 0x40) {
    code = (flags & 0x2000) ? 130 : 128;
  } else if (flags & (1u << 21)) {
    code = 255;
  } else if (flags & (1u << 20)) {
    code = 128;
  }
  pair[0] = pair[1] = code;
}

// The first word is the count. Matches are squeezed out in place and the order is kept: {4, 7, 3,
// 7, 9} without 7 becomes count 2 with 3 and 9. Writing never overtakes reading, and words past
// the new count are left as they are.
void vListRemoveValue(ULONG* list, ULONG value) {
  ULONG kept = 0;
  for (ULONG i = 0; i < list[0]; ++i) {
    if (list[1 + i] != value) list[1 + kept++] = list[1 + i];
  }
  list[0] = kept;
}

BOOL bVidMemBudgetCharge(DeviceRecord* device, ULONGLONG bytes) {
  if (!device->Ks.Settings.ulOrrinTrackMem) return TRUE;
  // The limit is 19/20 of local memory, and a sum that wraps also counts as over. With 256 MB, a
  // total of 243 MB fits (4860 against 4864) and 244 MB does not (4880).
  const ULONGLONG total = device->Alloc.ullVidMemUsed + bytes;
  // total > 0.95 x local memory, in whole numbers
  const bool over = total < bytes || total * 20 > device->ullLocalMemSize * 19;
  // Going over is refused with fewer than two contexts; otherwise the charge is booked anyway. A
  // refused charge changes nothing, so it must not be released later.
  if (over && device->D3d.ulContextCount < 2) return FALSE;
  device->Alloc.ullVidMemUsed = total;
  return TRUE;
}

void vVidMemBudgetRelease(DeviceRecord* device, ULONGLONG bytes) {
  if (!device->Ks.Settings.ulOrrinTrackMem) return;
  ULONGLONG& used = device->Alloc.ullVidMemUsed;
  // Stops at 0, so releasing more than was charged cannot wrap the total.
  used = used > bytes ? used - bytes : 0;
}
