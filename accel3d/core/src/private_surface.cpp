// Private surface commands: private FourCCs, the placement descriptor, the command channel read at
// Unlock of a command surface, the texture-blit command codes, binding to caller-named memory and the
// adapter block that says which adapters may share memory.
#include "core/private_surface.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/surf_create.h"
#include "core/surf_side.h"
#include "d3d/d3d_context.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "mgpu/mgpu.h"
#include "mgpu/sync.h"
#include "win/status.h"

namespace {

// Lets a caller steer surface placement and memory binding through surfaces marked as command
// surfaces. lPrivSurfBltCommand decodes a blit rectangle into a code that marks such a surface,
// fills its info block from a source, or binds a source to the memory the block names.
// lPrivSurfCmdChannel reads or replaces the same block, stores the descriptor that
// lPrivSurfPlacement later matches against new surfaces, and links adapters. Base addresses come
// from the adapter block cached on the device. vPrivSurfFree has to run before a bound surface's
// memory is released, since it puts the original allocation back.
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG FOURCC_SEMA = MakeFourcc('S', 'E', 'M', 'A');
constexpr ULONG FOURCC_ZYNP = MakeFourcc('Z', 'Y', 'N', 'P');
constexpr ULONG kDataFormats[] = {
    MakeFourcc('S', '8', 'X', '1'), MakeFourcc('S', '8', 'X', '2'), MakeFourcc('S', '8', 'X', '4'),
    MakeFourcc('U', '8', 'X', '1'), MakeFourcc('U', '8', 'X', '2'), MakeFourcc('S', '6', 'X', '1'),
    MakeFourcc('S', '6', 'X', '2'), MakeFourcc('S', '6', 'X', '4'), MakeFourcc('U', '6', 'X', '1'),
};
// Larger than any valid position, so the range checks on positions reject an unknown adapter
// without a test of their own.
constexpr ULONG kNoPosition = 0xFF;

// Adapter block words.
constexpr ULONG kOwnId = 1, kSel6Bases = 2, kSel5Bases = 20, kPeerBases = 38, kEntries = 201, kEntryWords = 80;
constexpr ULONG kLinkMatrix = 1480, kEntryCount = 1736, kRequiredCount = 1737, kRequiredIds = 1738;
// Nine required ids fill words 1738 to 1746, right up to the words handed on at 1747.
constexpr ULONG kHandedOn = 1747, kMaxRequired = 9, kBasePositions = 8;
constexpr ULONG kEntryActive = 0x80000000, kEntryFlag0 = 0x1;

// Adapter reply words.
constexpr ULONG kReplyWords = ADAPTER_REPLY_BYTES / 4, kReplyLinks = 17, kReplyEntries = 274, kReplyEntryWords = 72;

ULONG ulFourccOf(const DDPIXELFORMAT& pf) { return (pf.dwFlags & DDPF_FOURCC) ? pf.dwFourCC : 0; }
bool bKessaAllowed(const DeviceRecord* device) { return ulSettingOf(device, SET_KessaAllowed) != 0; }

ULONGLONG ullWords(const ULONG* w) { return ULONGLONG{w[1]} << 32 | w[0]; }

// The applied block, or null before any was applied.
const ULONG* pBlock(const DeviceRecord* device) { return device->Priv.pulAdapterBlock; }
// Position 2, for example, starts at word 201 + 160 = 361. The position is not checked here.
const ULONG* pEntry(const ULONG* block, ULONG position) { return block + kEntries + kEntryWords * position; }
ULONG ulEntryCount(const ULONG* block) { return std::min(block[kEntryCount], ADAPTER_MAX_ENTRIES); }

ULONG ulPosition(const DeviceRecord* device, ULONG adapterId) {
  // An adapter id is not a position: the map built by lAdapterBlockApply translates one to the
  // other.
  return adapterId < ADAPTER_MAX_ENTRIES ? device->Priv.abAdapterPos[adapterId] : kNoPosition;
}

// ---- caller memory: every address a header names is probed for its stated size ----
// The write probe also tells that the range lies inside the caller's user memory.
bool bUserReadable(ULONG_PTR address, ULONG bytes) {
  // A null address or a zero size fails before either probe runs.
  return address && bytes && EngProbeUserRead(reinterpret_cast<const void*>(address), bytes) &&
         EngProbeUserWrite(reinterpret_cast<PVOID>(address), bytes);
}
bool bUserWritable(ULONG_PTR address, ULONG bytes) {
  return address && bytes && EngProbeUserWrite(reinterpret_cast<PVOID>(address), bytes);
}

// The caller's records need not be aligned.
void vPutUserWord(ULONG_PTR address, ULONG offset, ULONG value) {
  // Nothing is checked here, so the range must have passed bUserWritable before.
  std::memcpy(reinterpret_cast<BYTE*>(address) + offset, &value, 4);
}

// Sits at the start of the memory handed to lPrivSurfCmdChannel. The input, output and status
// records lie elsewhere, at 32-bit addresses that are widened to ULONG_PTR at use.
struct CmdHeader {
  ULONG ulCommand;
  ULONG ulStatusAddr;
  ULONG ulInputAddr;
  ULONG ulInputSize;
  ULONG ulOutputAddr;
  ULONG ulOutputSize;
};
static_assert(sizeof(CmdHeader) == 24);

// The command's output: written only when the caller's record is at least `bytes` long and writable.
bool bWriteOutput(const CmdHeader& h, const void* data, ULONG bytes) {
  if (h.ulOutputSize < bytes || !bUserWritable(h.ulOutputAddr, bytes)) return false;
  std::memcpy(reinterpret_cast<void*>(static_cast<ULONG_PTR>(h.ulOutputAddr)), data, bytes);
  return true;
}
// The input, copied once; exactly `bytes` long.
bool bReadInput(const CmdHeader& h, void* data, ULONG bytes) {
  if (h.ulInputSize != bytes || !bUserReadable(h.ulInputAddr, bytes)) return false;
  std::memcpy(data, reinterpret_cast<const void*>(static_cast<ULONG_PTR>(h.ulInputAddr)), bytes);
  return true;
}

// ---- the adapter reply ----
void vBuildAdapterReply(const DeviceRecord* device, ULONG* w) {
  std::memset(w, 0, ADAPTER_REPLY_BYTES);
  // The size is set before the block is looked at, so without a block the reply is a size word
  // followed by zeros.
  w[0] = ADAPTER_REPLY_BYTES;
  const ULONG* b = pBlock(device);
  if (!b) return;
  w[2] = b[kOwnId];
  const ULONG n = ulEntryCount(b);
  w[3] = n;
  for (ULONG i = 0; i < 4; ++i) w[4 + i] = b[kHandedOn + i];
  // The reply has room for eight required ids before its link matrix.
  const ULONG m = std::min(b[kRequiredCount], kReplyLinks - 9);
  // With nine required ids in the block, this word says 8 and the ids fill words 9 to 16; the link
  // matrix starts at 17.
  w[8] = m;
  for (ULONG i = 0; i < m; ++i) w[9 + i] = b[kRequiredIds + i];
  for (ULONG j = 0; j < ADAPTER_MAX_ENTRIES; ++j) {
    // Any nonzero link becomes 1. The link from position 1 to position 2 lands at word 17 + 16 + 2
    // = 35.
    for (ULONG l = 0; l < ADAPTER_MAX_ENTRIES; ++l) w[kReplyLinks + 16 * j + l] = b[kLinkMatrix + 16 * j + l] ? 1 : 0;
  }
  // The reply has one 32-bit word for the size, so 4 GB or more is reported as 0xFFFFFFFF instead
  // of being cut to its low half.
  const ULONG memWord = device->ullLocalMemSize >> 32 ? 0xFFFFFFFF : static_cast<ULONG>(device->ullLocalMemSize);
  bool firstEnabled = true;
  for (ULONG j = 0; j < n; ++j) {
    const ULONG* e = pEntry(b, j);
    ULONG* r = w + kReplyEntries + kReplyEntryWords * j;
    // Word 71 of an entry is its adapter id, the same word lAdapterBlockApply builds its position
    // map from.
    r[0] = e[71];
    ULONG flags = 0;
    if (e[0] & kEntryFlag0) flags |= 0x2;
    if (e[0] & kEntryActive) {
      flags |= 0x1;
      // The top bit marks one entry at most: the first active one whose word 3 is nonzero.
      // lPrivValidateLinkIds searches by the same condition.
      if (e[3] && firstEnabled) {
        flags |= 0x80000000;
        firstEnabled = false;
      }
    }
    r[1] = flags;
    r[2] = memWord;
    r[4] = e[1];
    r[5] = e[2];
    // Copies entry words 7 to 70 into reply words 6 to 69, stopping just short of the id in word
    // 71.
    std::memcpy(r + 6, e + 7, 64 * 4);
  }
}

// ---- placement ----
ULONG ulSelectorOfKind(ULONG kind, ULONG requestFlags) {
  // Request flag 0x100 separates selectors 5 and 6 from 3 and 4. lPrivSurfPlacement sets that flag
  // for 5 and 6, so the selector can be found again from kind and flags. An unknown kind gives 0,
  // which is no selector.
  switch (kind) {
    case 0:
    case PLACEMENT_LOCAL: return 2;
    case PLACEMENT_NONLOCAL: return (requestFlags & 0x100) ? 5 : 3;
    case PLACEMENT_CACHED: return (requestFlags & 0x100) ? 6 : 4;
    case PLACEMENT_LOCAL_INVISIBLE: return 1;
    default: return 0;
  }
}
ULONG ulKindOfSelector(ULONG selector) {
  // Not reversible by itself: 3 and 5 both give nonlocal, 4 and 6 both cached, which is why the
  // selector is also kept in the side record.
  static constexpr ULONG kinds[] = {0, PLACEMENT_LOCAL_INVISIBLE, PLACEMENT_LOCAL, PLACEMENT_NONLOCAL,
                                    PLACEMENT_CACHED, PLACEMENT_NONLOCAL, PLACEMENT_CACHED};
  return selector < 7 ? kinds[selector] : 0;
}

// Whether `surface` is a record of this device's surface pool.
bool bDeviceSurface(const DeviceRecord* device, const SurfRecord* surface) {
  const auto* pool = static_cast<const ObjPool*>(device->pSurfPool);
  if (!pool || !surface) return false;
  // The walk compares addresses and reads nothing through `surface`, so a stale or foreign pointer
  // can be tested. Its cost grows with the number of surfaces.
  for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
    if (e == surface) return true;
  }
  return false;
}

// A memory handle of the own adapter that a binding may name: the allocation of one of this device's
// surfaces, made for the calling process. Answers its size, or 0 when there is none.
ULONG ulOwnAllocationSize(const DeviceRecord* device, ULONG handle) {
  const auto* pool = static_cast<const ObjPool*>(device->pSurfPool);
  if (!pool || !handle) return 0;
  const ULONG pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()));
  for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
    const auto* s = static_cast<const SurfRecord*>(e);
    // A bound surface carries the handle lBindSource gave it, not memory of its own, so it must
    // not vouch for that handle.
    if (!(s->ulSurfFlags & SURF_FLAG_HAS_MEMORY) || (s->ulSurfFlags2 & SURF_FLAG2_BOUND)) continue;
    if (static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem)) != handle) continue;
    if (s->Alloc.ulOwnerPid != pid) continue;
    return s->Alloc.ulSize;
  }
  return 0;
}

// ---- commands of the channel ----
LONG lCmdCaps(const CmdHeader& h) {
  // The whole 16 bytes are probed once, which covers the three separate word writes below.
  if (h.ulOutputSize < 16 || !bUserWritable(h.ulOutputAddr, 16)) return E_INVALIDARG;
  // Word 1 stays as the caller left it.
  vPutUserWord(h.ulOutputAddr, 0, 16);
  vPutUserWord(h.ulOutputAddr, 8, 1);
  vPutUserWord(h.ulOutputAddr, 12, 1);
  return S_OK;
}

LONG lCmdStoreDescriptor(DeviceRecord* device, const CmdHeader& h) {
  ULONG in[8];
  if (!bReadInput(h, in, sizeof(in))) return E_INVALIDARG;
  PrivPlacementDesc& d = device->Priv.Desc;
  // The old descriptor goes before the new one is checked: selector 0 clears it on purpose, and a
  // refused selector also leaves none. An input record that cannot be read leaves the old one in
  // place.
  d = PrivPlacementDesc{};
  const ULONG selector = in[6], flags = in[7];
  if (selector == 0) return S_OK;
  // Selectors 5 and 6 need either an adapter block applied by the link command or the top flag
  // bit, which also becomes PRIV_DESC_NO_ADDRESS.
  const bool sharedOk = device->Priv.ulAdapterBlockApplied || (flags & 0x80000000);
  if (selector > 6 || (selector >= 5 && !sharedOk)) return E_INVALIDARG;
  d.ulPresent = 1;
  d.ulWidth = in[2];
  d.ulHeight = in[3];
  d.ulFormat = in[4];
  d.ulSpare = in[5];
  d.ulSelector = selector;
  if (flags & 0x80000000) d.ulFlags |= PRIV_DESC_NO_ADDRESS;
  if (flags & 0x40000000) d.ulFlags |= PRIV_DESC_NO_TILING;
  if (flags & 0x20000000) d.ulFlags |= PRIV_DESC_ARENA_ALIGN;
  return S_OK;
}

LONG lCmdReadInfo(const CmdHeader& h, const SurfSideRecord* side) {
  if (!side || !side->pulInfoBlock) return E_INVALIDARG;
  const ULONG* b = side->pulInfoBlock;
  // The reply is 18 words, 72 bytes, with its own size first. Block words 0 to 12 move up by two,
  // to reply words 2 to 14.
  ULONG o[18] = {72, 0};
  for (ULONG i = 0; i <= 5; ++i) o[2 + i] = b[i];
  for (ULONG i = 6; i <= 12; ++i) o[2 + i] = b[i];
  // The last two words swap order: after lDescribeSource, word 15 holds the format index and word
  // 14 the tile word.
  o[15] = b[15];
  o[16] = b[14];
  return bWriteOutput(h, o, sizeof(o)) ? S_OK : E_INVALIDARG;
}

LONG lCmdSetInfo(DeviceRecord* device, const CmdHeader& h, SurfSideRecord* side) {
  ULONG in[14];
  if (!side || !side->pulInfoBlock || !bReadInput(h, in, sizeof(in))) return E_INVALIDARG;
  const ULONG selector = in[7];
  if (selector < 1 || selector > 6) return E_INVALIDARG;
  const ULONG* b = pBlock(device);
  const ULONG own = b ? b[kOwnId] : 0;
  // Selectors 1, 3 and 4 can name memory of the own adapter alone. Until a block is applied, the
  // own id counts as 0.
  if ((selector == 1 || selector == 3 || selector == 4) && in[2] != own) return E_INVALIDARG;
  ULONG* info = side->pulInfoBlock;
  // Clearing the block also resets the busy word that lCmdBusyWord reports.
  std::memset(info, 0, PRIV_INFO_WORDS * 4);
  // Input words 2 and 3 become the adapter id and memory handle, while words 4 to 12 keep their
  // index. Block words 2 and 3, a GPU address after lDescribeSource, stay zero.
  info[0] = in[2];
  info[1] = in[3];
  for (ULONG i = 4; i <= 12; ++i) info[i] = in[i];
  return S_OK;
}

LONG lCmdLinkAdapters(DeviceRecord* device, const CmdHeader& h, const SurfSideRecord* side) {
  ULONG in[12];
  // The context comes from lMakeCommandSurface, so blit code 0x2200 must have run on this surface
  // first.
  if (!bReadInput(h, in, sizeof(in)) || h.ulOutputSize != ADAPTER_REPLY_BYTES || !side || !side->pContext) {
    return E_INVALIDARG;
  }
  if (!bUserWritable(h.ulOutputAddr, ADAPTER_REPLY_BYTES)) return E_INVALIDARG;
  if (!bQueryAdapterBlock(device)) return E_FAIL;
  const ULONG n = in[2];
  ULONG ids[8], count = 0;
  // A count above 8 is refused inside this call, which keeps the reads within in[3] to in[10] and
  // the results within ids.
  if (LONG hr = lPrivValidateLinkIds(device, in + 3, n, ids, &count); hr != S_OK) return hr;
  device->Priv.ulAdapterBlockApplied = 1;
  auto* ctx = static_cast<D3dContext*>(side->pContext);
  ULONG& linked = device->D3d.ulRegisteredContexts;
  // Two or more ids are sent. An empty list is sent when this context is registered and the count
  // stands at 1; a single id sends nothing but still gets the reply.
  const bool send = n > 1 || (n == 0 && ctx->bRegistered && linked == 1);
  if (send && !lEscQueryAdapterBlock(count, device, ids)) return E_INVALIDARG;
  auto* reply = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, ADAPTER_REPLY_BYTES, kTag));
  if (!reply) return E_OUTOFMEMORY;
  vBuildAdapterReply(device, reply);
  bWriteOutput(h, reply, ADAPTER_REPLY_BYTES);
  EngFreeMem(reply);
  // The registration mark and the device's count change together, so a context that links twice is
  // counted once.
  if (send) {
    if (ctx->bRegistered && n == 0) {
      ctx->bRegistered = 0;
      if (linked) --linked;
    } else if (!ctx->bRegistered) {
      ctx->bRegistered = 1;
      ++linked;
    }
  }
  return S_OK;
}

LONG lCmdRereadBlock(DeviceRecord* device, const CmdHeader& h) {
  // Another output size is no error here: the command answers S_OK and does nothing.
  if (h.ulOutputSize != ADAPTER_REPLY_BYTES) return S_OK;
  if (!bUserWritable(h.ulOutputAddr, ADAPTER_REPLY_BYTES)) return E_INVALIDARG;
  const BOOL fetched = bQueryAdapterBlock(device);
  auto* reply = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, ADAPTER_REPLY_BYTES, kTag));
  if (!reply) return E_OUTOFMEMORY;
  vBuildAdapterReply(device, reply);
  bWriteOutput(h, reply, ADAPTER_REPLY_BYTES);
  EngFreeMem(reply);
  // The reply is written even when the fetch failed, built from whatever block is cached; the
  // result alone tells the caller.
  return fetched ? S_OK : E_FAIL;
}

LONG lCmdBusyWord(const CmdHeader& h, const SurfSideRecord* side) {
  if (!side || !side->pulInfoBlock || h.ulOutputSize != 16) return E_INVALIDARG;
  if (!bUserWritable(h.ulOutputAddr, 16)) return E_INVALIDARG;
  // Word 2 alone is written. The value is the one blit code 0x6400 stored last, so polling needs
  // that blit before each read.
  vPutUserWord(h.ulOutputAddr, 8, side->pulInfoBlock[16]);
  return S_OK;
}

// ---- texture-blit commands ----
LONG lMakeCommandSurface(DeviceRecord* device, SurfRecord* destination, PVOID context) {
  // A side record outlives nothing but a record of this device's pool, freed with it.
  if (!bDeviceSurface(device, destination)) return E_INVALIDARG;
  SurfSideRecord* side = pSurfSide(destination, TRUE);
  if (!side) return E_OUTOFMEMORY;
  // A repeated command keeps the existing info block and its contents, and replaces the context.
  if (!side->pulInfoBlock) {
    side->pulInfoBlock = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, PRIV_INFO_WORDS * 4, kTag));
    if (!side->pulInfoBlock) return E_OUTOFMEMORY;
  }
  // The mark is set once the info block exists, and vPrivSurfFree clears both, so a marked surface
  // has a block.
  destination->ulSurfFlags2 |= SURF_FLAG2_COMMAND;
  side->pContext = context;
  return S_OK;
}

LONG lDescribeSource(DeviceRecord* device, const SurfRecord* source, SurfRecord* destination) {
  SurfSideRecord* dside = pSurfSide(destination, FALSE);
  if (!dside || !dside->pulInfoBlock) return E_INVALIDARG;
  // Only the caller's own surfaces are described: the block hands out GPU addresses.
  if (!bDeviceSurface(device, source)) return E_INVALIDARG;
  const ULONG pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()));
  // Memory made for another process is treated as absent, which leaves the handle, address, offset
  // and selector words zero.
  const bool hasMemory = (source->ulSurfFlags & SURF_FLAG_HAS_MEMORY) && source->Alloc.ulOwnerPid == pid;
  ULONG* info = dside->pulInfoBlock;
  std::memset(info, 0, PRIV_INFO_WORDS * 4);
  const ULONG* b = pBlock(device);
  info[0] = b ? b[kOwnId] : 0;
  if (hasMemory && !(source->ulSurfFlags2 & SURF_FLAG2_BOUND)) {
    const SurfSideRecord* sside = pSurfSide(source, FALSE);
    ULONG selector = sside ? sside->ulSelector : 0;
    // A surface placed without a descriptor has no stored selector, so it is worked out from its
    // kind and request flags.
    if (!selector) selector = ulSelectorOfKind(source->ulKind, source->Alloc.ulReqFlags);
    ULONGLONG base = 0;
    // When no base can be found the offset equals the full GPU address.
    if (lAdapterBaseForPlacement(device, selector, info[0], &base) != S_OK) base = 0;
    const ULONGLONG gpu = source->ullSurfGpuAddr;
    // For example, a surface at 0x5000000 with a base of 0x4000000 gets the offset 0x1000000;
    // lBindSource adds a base to it again.
    const ULONGLONG offset = gpu - base;
    info[1] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(source->Alloc.hMem));
    info[2] = static_cast<ULONG>(gpu), info[3] = static_cast<ULONG>(gpu >> 32);
    info[4] = static_cast<ULONG>(offset), info[5] = static_cast<ULONG>(offset >> 32);
    info[7] = selector;
  }
  // lBindSource takes this size as the upper limit for the chain it binds.
  info[6] = source->ulSize;
  info[8] = source->ulAlignment;
  info[9] = source->ulBpp;
  info[10] = source->ulPitchPixels;
  info[11] = source->ulRows;
  info[12] = source->ulPitch;
  info[14] = source->ulTileWord;
  info[15] = ulSurfFormatIndex(source);
  return S_OK;
}

// Binds the source chain to the memory the destination's block names.
LONG lBindSource(DeviceRecord* device, SurfRecord* source, SurfRecord* destination) {
  const SurfSideRecord* dside = pSurfSide(destination, FALSE);
  // The source must carry SURF_FLAG2_UNREPORTED, which lPrivSurfPlacement sets for a descriptor
  // with PRIV_DESC_NO_ADDRESS.
  if (!dside || !dside->pulInfoBlock || !(source->ulSurfFlags2 & SURF_FLAG2_UNREPORTED)) return E_INVALIDARG;
  if (!bDeviceSurface(device, source)) return E_INVALIDARG;
  ULONG info[PRIV_INFO_WORDS];
  // Works on a copy, so the words checked are the words applied even if the block is rewritten
  // meanwhile.
  std::memcpy(info, dside->pulInfoBlock, sizeof(info));
  const ULONG adapterId = info[0], handle = info[1], selector = info[7];
  const ULONGLONG offset = ullWords(info + 4);
  // An alignment of 0 becomes 1, since the remainder below would otherwise divide by zero.
  const ULONGLONG align = source->ulAlignment ? source->ulAlignment : 1;
  // With an arena start of 0 and an alignment of 0x1000, offset 0x1800 leaves 0x800 and is
  // refused.
  if ((ULONGLONG{ulSettingOf(device, SET_KessaArenaStartAlign)} + offset) % align != 0) return E_INVALIDARG;
  ULONGLONG base = 0;
  if (LONG hr = lAdapterBaseForPlacement(device, selector, adapterId, &base); hr != S_OK) return hr;
  // The chain must fit the memory the block describes; memory of the own adapter named by handle must
  // be one of this device's allocations for the calling process.
  ULONGLONG chainBytes = 0;
  for (SurfRecord* m = source; m; m = m->pChainNext) chainBytes += m->ulSize;
  ULONGLONG limit = info[6];
  const ULONG* b = pBlock(device);
  const ULONG own = b ? b[kOwnId] : 0;
  // The block's size word can come from the caller, so the real allocation size caps it. A handle
  // not found gives 0, which refuses any chain with a size.
  if (handle && adapterId == own) limit = std::min<ULONGLONG>(limit, ulOwnAllocationSize(device, handle));
  // The offset is compared first, because limit - offset would wrap if the offset were larger.
  if (offset > limit || chainBytes > limit - offset) return E_INVALIDARG;
  const ULONGLONG address = base + offset;
  ULONGLONG running = 0;
  for (SurfRecord* m = source; m; m = m->pChainNext) {
    SurfSideRecord* side = pSurfSide(m, TRUE);
    if (!side) return E_OUTOFMEMORY;
    // Saved at the first binding alone. Saving again on a rebind would replace the original
    // allocation with a borrowed one, and vPrivSurfFree would restore the wrong memory.
    if (!side->bSavedAlloc) {
      side->SavedAlloc = {side->ulAdapterId, m->Alloc.hMem, m->Alloc.ullGpuAddr, m->ullSurfGpuAddr,
                          m->ulAllocOffset, m->ulKind};
      side->bSavedAlloc = 1;
      m->ulSurfFlags2 |= SURF_FLAG2_BOUND;
    }
    side->ulAdapterId = adapterId;
    side->ulSelector = selector;
    m->ulKind = ulKindOfSelector(selector);
    m->Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
    m->ulAllocOffset = static_cast<ULONG>(running);
    // With a handle and a nonzero address, the GPU address counts from zero along the chain;
    // without a handle it counts from the address. Two surfaces of 0x1000 bytes at 0x400000 get 0
    // and 0x1000, or 0x400000 and 0x401000.
    m->ullSurfGpuAddr = handle && address ? running : address + running;
    m->Alloc.ullGpuAddr = m->ullSurfGpuAddr;
    // The mark is for local memory of another adapter. The other branch clears it, so a rebind to
    // own memory does not keep it.
    if (selector == 2 && adapterId != own) {
      m->ulSurfFlags2 |= SURF_FLAG2_BOUND_PEER;
    } else {
      m->ulSurfFlags2 &= ~SURF_FLAG2_BOUND_PEER;
    }
    running += m->ulSize;
  }
  // Runs after the loop, so the hook sees the new addresses of the whole chain.
  if (source->pTexRecord && device->Hwl.pfnBuildTextureDesc) {
    using PFN = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);
    reinterpret_cast<PFN>(device->Hwl.pfnBuildTextureDesc)(device, source);
  }
  return S_OK;
}

}  // namespace

// ---- private FourCCs and creation ----
BOOL bIsPrivateFourCC(const DDPIXELFORMAT* pf) {
  if (!pf) return FALSE;
  const ULONG f = ulFourccOf(*pf);
  if (!f) return FALSE;
  if (f == FOURCC_SEMA || f == FOURCC_ZYNP) return TRUE;
  return std::find(std::begin(kDataFormats), std::end(kDataFormats), f) != std::end(kDataFormats);
}

// Turns down just the two special FourCCs when their conditions fail. S_OK for any other format
// means no objection here, not that the format is supported.
LONG lCanCreatePrivateSurface(DeviceRecord* device, const DD_CANCREATESURFACEDATA* data) {
  if (!device || !data || !data->lpDDSurfaceDesc) return DDERR_INVALIDPARAMS;
  const DDSURFACEDESC& desc = *data->lpDDSurfaceDesc;
  const ULONG f = ulFourccOf(desc.ddpfPixelFormat);
  // The size is fixed at 8 by 1 pixels.
  if (f == FOURCC_SEMA) return desc.dwWidth == 8 && desc.dwHeight == 1 ? S_OK : DDERR_UNSUPPORTED;
  if (f == FOURCC_ZYNP) return bQueryAdapterBlock(device) ? S_OK : DDERR_UNSUPPORTED;
  return S_OK;
}

LONG lPrivSurfPlacement(ULONG* requestFlags, DeviceRecord* device, PlacementList* list, SurfRecord* surface,
                        ULONG* tilingFlags, BOOL* reportAddress) {
  const PrivPlacementDesc& d = device->Priv.Desc;
  // This format cannot fall back to ordinary placement: without a stored descriptor for selector 5
  // or 6 that forbids tiling, creation is refused.
  if (ulFourccOf(surface->PixelFormat) == FOURCC_SEMA) {
    const bool shared = d.ulSelector == 5 || d.ulSelector == 6;
    const bool reach = device->Priv.ulAdapterBlockApplied || (d.ulFlags & PRIV_DESC_NO_ADDRESS);
    if (!d.ulPresent || !(d.ulFlags & PRIV_DESC_NO_TILING) || !shared || !reach) return DDERR_UNSUPPORTED;
  }
  // No matching descriptor means ordinary placement: S_OK with every output left as it was. The
  // descriptor is not used up by a match, so later surfaces of the same size and format match it
  // too.
  if (!d.ulPresent || surface->ulWidth != d.ulWidth || surface->ulHeight != d.ulHeight ||
      surface->ulFormatCode != d.ulFormat) {
    return S_OK;
  }
  if (d.ulSelector < 1 || d.ulSelector > 6) return DDERR_UNSUPPORTED;
  if (d.ulFlags & PRIV_DESC_NO_ADDRESS) {
    *reportAddress = FALSE;
    surface->ulSurfFlags2 |= SURF_FLAG2_UNREPORTED;
  }
  if (d.ulFlags & PRIV_DESC_NO_TILING) *tilingFlags = 0;
  if (d.ulFlags & PRIV_DESC_ARENA_ALIGN) surface->ulSurfFlags2 |= SURF_FLAG2_ARENA_ALIGN;
  // Selector 1 puts local invisible memory first and keeps the ordinary second candidate.
  if (d.ulSelector == 1) {
    // Slot 1 must be filled from slot 0 before slot 0 is overwritten. A list of just local becomes
    // invisible, local; a list of just invisible becomes the same; with two candidates the second
    // stays.
    if (list->ulCount < 2) list->aulKind[1] = list->aulKind[0] == PLACEMENT_LOCAL_INVISIBLE ? PLACEMENT_LOCAL : list->aulKind[0];
    list->aulKind[0] = PLACEMENT_LOCAL_INVISIBLE;
    list->ulCount = 2;
  } else {
    // The other selectors leave a single candidate, so there is no second kind to fall back on.
    list->ulCount = 1;
    list->aulKind[0] = ulKindOfSelector(d.ulSelector);
  }
  // ulSelectorOfKind reads this bit back to tell 5 and 6 from 3 and 4.
  if (d.ulSelector >= 5) *requestFlags |= 0x100;
  SurfSideRecord* side = pSurfSide(surface, TRUE);
  if (!side) return E_OUTOFMEMORY;
  side->ulSelector = d.ulSelector;
  return S_OK;
}

// ---- the command channel ----
LONG lPrivSurfCmdChannel(DeviceRecord* device, SurfRecord* surface, const void* memory, ULONG bytes) {
  if (!device || !surface || !memory || bytes < sizeof(CmdHeader)) return E_INVALIDARG;
  CmdHeader h;
  std::memcpy(&h, memory, sizeof(h));  // read once; the caller may change the memory meanwhile
  // May be null for a surface that was never made a command surface; the commands that need the
  // record test for it.
  SurfSideRecord* side = pSurfSide(surface, FALSE);
  LONG hr;
  // With the setting off the command is refused, yet the status word is still written below.
  if (!bKessaAllowed(device)) {
    hr = E_INVALIDARG;
  } else {
    switch (h.ulCommand) {
      case 1: hr = lCmdCaps(h); break;
      case 2: hr = lCmdStoreDescriptor(device, h); break;
      case 3: hr = lCmdReadInfo(h, side); break;
      case 4: hr = lCmdSetInfo(device, h, side); break;
      case 5: hr = lCmdLinkAdapters(device, h, side); break;
      case 6: hr = lCmdRereadBlock(device, h); break;
      case 7: hr = lCmdBusyWord(h, side); break;
      default: hr = E_INVALIDARG; break;
    }
  }
  // The caller's status word says just done or failed; the exact code is the return value. A
  // status address that cannot be written does not change the result.
  const ULONG status = hr == S_OK ? 0 : 1;
  if (bUserWritable(h.ulStatusAddr, 4)) std::memcpy(reinterpret_cast<void*>(static_cast<ULONG_PTR>(h.ulStatusAddr)), &status, 4);
  return hr;
}

LONG lPrivValidateLinkIds(DeviceRecord* device, const ULONG* ids, ULONG count, ULONG* out, ULONG* outCount) {
  *outCount = 0;
  const ULONG* b = pBlock(device);
  if (!b) return E_INVALIDARG;
  const ULONG own = b[kOwnId];
  const ULONG n = ulEntryCount(b);
  ULONG first = kNoPosition;
  for (ULONG j = 0; j < n && first == kNoPosition; ++j) {
    const ULONG* e = pEntry(b, j);
    if ((e[0] & kEntryActive) && e[3]) first = j;
  }
  if (first == kNoPosition || first != own) return E_INVALIDARG;
  if (count > 8) return E_INVALIDARG;
  // An empty list is the request to unlink, and it passes once the own adapter has been checked.
  if (count == 0) return S_OK;
  const ULONG m = std::min(b[kRequiredCount], kMaxRequired);
  for (ULONG i = 0; i < m; ++i) {
    // Each required id has to be in the caller's list, so leaving one out refuses the whole
    // request.
    if (std::find(ids, ids + count, b[kRequiredIds + i]) == ids + count) return E_INVALIDARG;
  }
  for (ULONG i = 0; i < count; ++i) {
    const ULONG pos = ulPosition(device, ids[i]);
    // An id without an entry maps to kNoPosition, which is at or above n and so fails here too.
    if (pos >= n || !(pEntry(b, pos)[0] & kEntryActive)) return E_INVALIDARG;
  }
  for (ULONG i = 0; i < count; ++i) {
    // The own id and repeats are dropped: with own id 0, the list 0, 1, 1, 2 becomes 1, 2 with a
    // count of 2. `out` therefore needs room for as many ids as were given.
    if (ids[i] == own || std::find(out, out + *outCount, ids[i]) != out + *outCount) continue;
    out[(*outCount)++] = ids[i];
  }
  return S_OK;
}

LONG lAdapterBaseForPlacement(DeviceRecord* device, ULONG selector, ULONG adapterId, ULONGLONG* base) {
  *base = 0;
  if (selector < 1 || selector > 6) return E_INVALIDARG;
  const ULONG* b = pBlock(device);
  const ULONG own = b ? b[kOwnId] : 0;
  // These selectors concern the own adapter's memory, so the base stays 0 and another adapter's id
  // is an error.
  if (selector == 1 || selector == 3 || selector == 4) return adapterId == own ? S_OK : E_INVALIDARG;
  if (device->Ks.bKmmInUse && !(device->Ks.aulKmmCaps[0] & 1)) return S_OK;
  if (!b) {
    // Fetches the block on first need, so a caller need not have linked adapters before.
    if (!bQueryAdapterBlock(device)) return E_FAIL;
    b = pBlock(device);
    if (!b) return E_FAIL;
  }
  const ULONG ownPos = ulPosition(device, b[kOwnId]);
  // The base tables have eight rows for the own position; kNoPosition fails here as well.
  if (ownPos >= kBasePositions) return E_INVALIDARG;
  // Own position 3 with selector 5 reads words 26 and 27, that is 20 + 2 * 3 and the next.
  if (selector == 5 || selector == 6) {
    *base = ullWords(b + (selector == 5 ? kSel5Bases : kSel6Bases) + 2 * ownPos);
    return S_OK;
  }
  const ULONG named = ulPosition(device, adapterId);
  // Each row of the peer table has nine columns, so position 8 is still valid for the named
  // adapter. Own position 1 and named position 2 read word 38 + 2 * 11 = 60.
  if (named >= kBasePositions + 1) return E_INVALIDARG;
  *base = ullWords(b + kPeerBases + 2 * (ownPos * 9 + named));
  // A zero base before any link command may just be not known yet, so the block is fetched once
  // more and the word read again.
  if (*base == 0 && !device->Priv.ulAdapterBlockApplied) {
    if (!bQueryAdapterBlock(device)) return E_FAIL;
    b = pBlock(device);
    *base = ullWords(b + kPeerBases + 2 * (ownPos * 9 + named));
  }
  return S_OK;
}

LONG lPrivSurfBltCommand(PVOID context, SurfRecord* source, SurfRecord* destination, const POINTL*,
                         const RECTL* rect) {
  if (!source || !destination || !rect) return DDERR_CURRENTLYNOTAVAIL;
  auto* ctx = static_cast<D3dContext*>(context);
  DeviceRecord* device = ctx ? ctx->pDevice : nullptr;
  const bool command = destination->ulSurfFlags2 & SURF_FLAG2_COMMAND;
  const bool zynp = ulFourccOf(source->PixelFormat) == FOURCC_ZYNP && destination->ulWidth == 256 &&
                    destination->ulHeight == 8;
  // A 256 by 8 destination with a ZYNP source starts the exchange; once the destination is marked,
  // sources of other formats are accepted. Any other blit gets DDERR_CURRENTLYNOTAVAIL, which sets
  // it apart from a command that failed.
  if (!(zynp || command)) return DDERR_CURRENTLYNOTAVAIL;
  if (!device) return E_INVALIDARG;
  if (!bKessaAllowed(device)) return DDERR_CURRENTLYNOTAVAIL;
  const ULONG edges[] = {static_cast<ULONG>(rect->left), static_cast<ULONG>(rect->top),
                         static_cast<ULONG>(rect->right), static_cast<ULONG>(rect->bottom)};
  for (ULONG e : edges) {
    // Each edge must fit in four bits. A negative edge turns into a huge unsigned value and is
    // refused here too.
    if (e >= 16) return E_INVALIDARG;
  }
  // Left 0, top 0, right 2, bottom 2 gives 2 << 8 | 2 << 12 = 0x2200.
  const ULONG code = edges[0] | edges[1] << 4 | edges[2] << 8 | edges[3] << 12;
  switch (code) {
    case 0x2200: return lMakeCommandSurface(device, destination, context);
    case 0x2400: return lDescribeSource(device, source, destination);
    case 0x2600: return lBindSource(device, source, destination);
    case 0x4200:
    // Code 0x4200 waits and then signals with the reset mark; 0x4400 signals without it and does
    // not wait. Both name the memory by handle and offset, so a bound source refers to the memory
    // it was bound to.
    case 0x4400: {
      MgpuSignalRequest signal{};
      signal.hAlloc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(source->Alloc.hMem));
      signal.aulAddress[0] = source->ulAllocOffset;
      if (code == 0x4200 && device->Hwl.pfnMgpuWait) {
        MgpuWaitRequest wait{};
        wait.hAlloc = signal.hAlloc;
        wait.aulAddress[0] = signal.aulAddress[0];
        reinterpret_cast<PFN_MGPU_WAIT>(device->Hwl.pfnMgpuWait)(device, &wait);
      }
      signal.ulReset = code == 0x4200 ? 1 : 0;
      // A missing hook is no error: the step is left out and the command still answers S_OK.
      if (device->Hwl.pfnMgpuSignal) reinterpret_cast<PFN_MGPU_SIGNAL>(device->Hwl.pfnMgpuSignal)(device, &signal);
      return S_OK;
    }
    case 0x4600:
    case 0x6200:
      return device->Hwl.pfnSurfaceNotify ? device->Hwl.pfnSurfaceNotify(device, source, 1) : S_OK;
    case 0x6400: {
      SurfSideRecord* side = pSurfSide(destination, FALSE);
      if (!side || !side->pulInfoBlock) return DDERR_WASSTILLDRAWING;
      // Stores 1 unless the idle query answers exactly 1, so any other answer counts as busy.
      // Command 7 of the channel hands this word to the caller.
      side->pulInfoBlock[16] = ulSurfWaitIdle(source, FALSE, device) == 1 ? 0 : 1;
      return S_OK;
    }
    case 0x6600:
      if (source->Alloc.hMem) vAllocMakeResident(device, &source->Alloc);
      return S_OK;
    default: return E_INVALIDARG;
  }
}

// ---- freeing ----
void vPrivSurfFree(DeviceRecord*, SurfRecord* surface) {
  // Nothing to undo without a side record. The record itself is not released here, and a second
  // call finds nothing left to free or restore.
  SurfSideRecord* side = pSurfSide(surface, FALSE);
  if (!side) return;
  if (side->pulInfoBlock) EngFreeMem(side->pulInfoBlock);
  side->pulInfoBlock = nullptr;
  surface->ulSurfFlags2 &= ~SURF_FLAG2_COMMAND;
  // The saved allocation goes back first, so the surface frees the memory it was made with, once.
  if (side->bSavedAlloc) {
    const auto& w = side->SavedAlloc;
    side->ulAdapterId = w.ulAdapterId;
    surface->Alloc.hMem = w.hMem;
    surface->Alloc.ullGpuAddr = w.ullAllocGpuAddr;
    surface->ullSurfGpuAddr = w.ullSurfGpuAddr;
    surface->ulAllocOffset = w.ulAllocOffset;
    surface->ulKind = w.ulKind;
    side->bSavedAlloc = 0;
  }
  // Cleared after the restore, so ulOwnAllocationSize counts the surface's own memory again.
  surface->ulSurfFlags2 &= ~(SURF_FLAG2_BOUND | SURF_FLAG2_BOUND_PEER);
}

void vPrivSurfStateFree(DeviceRecord* device) {
  if (device->Priv.pulAdapterBlock) EngFreeMem(device->Priv.pulAdapterBlock);
  // Resets the stored descriptor, the position map and the applied mark together with the block
  // pointer, so none of them refers to the freed block.
  device->Priv = PrivSurfState{};
}

// ---- the adapter block ----
LONG lAdapterBlockApply(DeviceRecord* device, const ULONG* block) {
  if (!device || !block) return 0;
  const ULONG n = block[kEntryCount];
  // The count and ids are checked, and the map built in a local array, before the device is
  // touched; a refused block leaves the previous one in force. The result is 1 or 0, not a status
  // code.
  if (n > ADAPTER_MAX_ENTRIES) return 0;
  BYTE map[ADAPTER_MAX_ENTRIES];
  std::memset(map, kNoPosition, sizeof(map));
  for (ULONG j = 0; j < n; ++j) {
    const ULONG id = pEntry(block, j)[71];
    if (id >= ADAPTER_MAX_ENTRIES) return 0;
    // If two entries share an id, the later position wins.
    map[id] = static_cast<BYTE>(j);
  }
  // The buffer is allocated once and overwritten by later blocks, so its address stays the same
  // until vPrivSurfStateFree.
  if (!device->Priv.pulAdapterBlock) {
    device->Priv.pulAdapterBlock = static_cast<ULONG*>(EngAllocMem(FL_ZERO_MEMORY, ADAPTER_BLOCK_BYTES, kTag));
    if (!device->Priv.pulAdapterBlock) return 0;
  }
  ULONG* b = device->Priv.pulAdapterBlock;
  std::memcpy(b, block, ADAPTER_BLOCK_BYTES);
  // With one required adapter, the bases of own position 0 for selectors 6 and 5 become zero, so
  // lAdapterBaseForPlacement returns 0 for them.
  if (b[kRequiredCount] == 1) b[2] = b[3] = b[20] = b[21] = 0;
  // The map must change together with the block, since ulPosition would otherwise give positions
  // of the old one.
  std::memcpy(device->Priv.abAdapterPos, map, sizeof(map));
  return 1;
}
