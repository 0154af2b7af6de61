// The blit-library client: the library's callbacks over the manager's allocations and one growable
// command buffer per adapter, and the per-device blit device and context.
#include <cstring>

#include "eng/eng.h"
#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/surface.h"
#include "orrin/transfer.h"

// Connects a blit library to the manager's allocations, registers and command submission. Setup
// reads registers into the adapter's client record, then on families 6 to 8 creates a library
// device and a context bound to the calling device. The library calls back with the device handle,
// which each callback that needs the adapter turns into a scope again. Commands collect in the
// client's buffer, which grows on demand and is given away on submission. The client must exist
// before setup and must outlive the context and the buffer, because their release routines reach
// them through it.
OrrinBltLibEntries OrrinBltLibDefaults() {
  return {dBltLibCreateDevice, dBltLibDestroyDevice, pBltLibCreateContext, dBltLibDestroyContext,
          dBltLibCopy,         dBltLibDepthCopy,     dBltLibEmitContextState, dBltLibEmitShortState};
}
// Device and context calls go through this table, and each entry is tested for null before use.
// Without a create entry no device or context appears; without the device destroy entry,
// destroying a bound device fails.
OrrinBltLibEntries g_OrrinBltLib = OrrinBltLibDefaults();

namespace {

constexpr ULONG kSysTag = MakePoolTag("UBMM");
constexpr ULONG kLayoutModeEngine = 2;


// An adapter without info counts as family 0, which setup treats as having no blit support. The
// root itself must be present.
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }

// The client handle the library hands back is the device handle of the scope that made the device.
bool Lookup(void* handle, OrrinCallScope* scope) {
  *scope = OrrinCallScope{};
  // Success needs a good status and a root, so callers can use scope->root without testing it
  // again. The casts between handles and ULONG rely on 32-bit pointers.
  return bOrrinLookupDevice(reinterpret_cast<ULONG>(handle), 0, 0, scope) == kOrrinOk && scope->root;
}

// Both the adapter flag and the feature bit are required; without info the answer is false.
bool Mirroring(const OrrinAdapterRoot* root) {
  return (root->adapterFlags & 0x10) && root->info && (root->info->featureWord & 0x40000);
}

bool LayoutInEngineMode(const OrrinAdapterRoot* root) {
  // Only the low two bits hold the mode, so a value of 6 also counts as mode 2.
  return root->layoutObject && (root->layoutObject->mode & 3) == kLayoutModeEngine;
}

// The buffer held in the client's record, or null (a placeholder is no buffer).
void* HeldAddress(const OrrinAllocation& record) {
  void* a = record.current.cpuAddress;
  return a && a != pOrrinPlaceholderBuffer() ? a : nullptr;
}

// A fresh buffer of `bytes` into `record`; false leaves nothing held in it.
bool GetBuffer(OrrinCallScope* scope, ULONG bytes, OrrinAllocation* record) {
  std::memset(record, 0, sizeof *record);
  void* address = nullptr;
  const ULONG status = ulOrrinGetCommandBuffer(scope, bytes, 1, 0, &address, record);
  // A good status is not enough: the record must also carry a memory object and a real address, so
  // an answer with the placeholder counts as failure.
  if (status == kOrrinOk && record->current.mmObject && HeldAddress(*record)) return true;
  std::memset(record, 0, sizeof *record);
  return false;
}

void ReleaseRecord(OrrinCallScope* scope, OrrinAllocation* record, ULONG handle) {
  // The release goes by handle, under the adapter's default context, so the caller has to read the
  // handle from the record before this call.
  OrrinReleaseRequest release{64, scope->root->defaultContextHandle, handle};
  ulOrrinReleaseAllocation(scope, &release);
  (void)record;
}

}  // namespace

// ---- the client record ----

BOOL bOrrinBltClientCreate(OrrinCallScope* scope) {
  if (!scope || !scope->root) return FALSE;
  // A client that already exists is kept with its buffer and register values, so repeated calls do
  // no harm.
  if (scope->root->bltClient) return TRUE;
  auto* c = static_cast<OrrinBltClient*>(OrrinAllocate(scope->pair[0], scope->pair[1], sizeof(OrrinBltClient)));
  if (!c) return FALSE;
  // The zeroed record is the valid "no buffer" state: null base, capacity 0 and free 0. The first
  // request for space then goes straight to growth.
  std::memset(c, 0, sizeof *c);
  scope->root->bltClient = c;
  return TRUE;
}

BOOL bOrrinBltClientFree(OrrinCallScope* scope) {
  if (!scope || !scope->root) return FALSE;
  // The pointer is cleared only if the free succeeds. Release the context and the command buffer
  // before this, since both routines return FALSE and do nothing once the client is gone.
  if (scope->root->bltClient && OrrinFree(scope->pair[0], scope->pair[1], scope->root->bltClient)) {
    scope->root->bltClient = nullptr;
  }
  return TRUE;
}

// The adapter root's sub-object table creates and frees the client by device handle.
BOOL bOrrinCreateBltClient(ULONG hDevice, OrrinAdapterRoot* root) {
  // Only the root and the first half of the pair are known here; the second half stays 0 for both
  // the allocation and the later free.
  OrrinCallScope scope{};
  scope.root = root;
  scope.pair[0] = hDevice;
  return bOrrinBltClientCreate(&scope);
}

void vOrrinFreeBltClient(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinCallScope scope{};
  scope.root = root;
  scope.pair[0] = hDevice;
  bOrrinBltClientFree(&scope);
}

OrrinBltClient* pOrrinBltClient(const OrrinCallScope* scope) {
  return scope && scope->root ? scope->root->bltClient : nullptr;
}

// Slot 0 is later read into ulValue1 and slot 1 into ulValue2, so this has to run before either
// value is read.
BOOL bOrrinBltFillRegs(OrrinBltClient* c, ULONG family) {
  if (!c) return FALSE;
  vOrrinFamilyRegisterSlots(family, c->registerSlots);
  return TRUE;
}

void vOrrinBltRefreshValue2(OrrinCallScope* scope, BOOL stallFirst) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  if (!c) return;
  // The queue is kicked before the register is read, so the order of these two lines matters when
  // the caller asks for it.
  if (stallFirst) ulOrrinKickQueue(scope);
  c->ulValue2 = ulOrrinEngineRead(scope, c->registerSlots[1]);
}

// ---- creation ----

void vOrrinBltFillCreateInfo(const OrrinCallScope* scope, BltLibCreateInfo* ci) {
  std::memset(ci, 0, sizeof *ci);
  const OrrinAdapterRoot* root = scope->root;
  const OrrinAdapterInfo* info = root->info;
  ci->Version = kOrrinBltVersion;
  ci->ClientHandle = reinterpret_cast<void*>(scope->pair[0]);
  // The client is used without a test, so the caller must have checked it, and ulValue2 must
  // already be refreshed because the library gets it as its tiling configuration.
  ci->TilingConfig = root->bltClient->ulValue2;
  ci->GpuCount = 1;
  // Without info the family and chip fields stay 0 from the clearing above, and the library
  // decides what to do with them.
  if (info) {
    ci->FamilyCode = info->familyType;
    ci->ChipCode[0] = info->chipCode;
    ci->ChipRevision[0] = info->chipWords[0];
    if ((root->adapterFlags & 0x4) && (info->familyFlags & 0x1)) ci->Flags = 1;
  }
  ci->ChannelDefaultMode = 1;
  ci->Setting5 = 1;
  BltLibClientCallbacks& cb = ci->Callbacks;
  cb.pfnSysMemAlloc = pOrrinBltSysAlloc;
  cb.pfnSysMemFree = vOrrinBltSysFree;
  cb.pfnVidMemAlloc = ulOrrinBltVidAlloc;
  cb.pfnVidMemFree = ulOrrinBltVidFree;
  cb.pfnLock = pOrrinBltLock;
  cb.pfnUnlock = ulOrrinBltUnlock;
  cb.pfnEnsureCmdSpace = ulOrrinBltEnsureSpace;
  cb.pfnAddReloc = vOrrinBltNoOp;
  cb.pfnReserveCmdSpace = pOrrinBltReserve;
  cb.pfnCmdSpaceLeft = ulOrrinBltDwordsLeft;
  // The eleventh slot follows the ten; the library does not require it.
  ci->Reserved = reinterpret_cast<uint32_t>(&vOrrinBltNoOp);
  // In other modes the handle stays null, so the library is not given an engine.
  if (LayoutInEngineMode(root)) ci->AddrLibHandle = root->layoutObject->engine;
}

BltLibHandle pOrrinBltCreateDevice(OrrinCallScope* scope) {
  if (!pOrrinBltClient(scope) || !g_OrrinBltLib.pfnCreateDevice) return nullptr;
  BltLibCreateInfo ci;
  vOrrinBltFillCreateInfo(scope, &ci);
  BltLibDeviceInfo reply{};
  // The library answers 0 for success; any other value is turned into a null device.
  if (g_OrrinBltLib.pfnCreateDevice(&ci, &reply) != 0) return nullptr;
  return reply.Device;
}

// May be called repeatedly: a device or context already in the binding is kept and only what is
// absent is created. FALSE means there is no client or, on families 6 to 8, no context. A device
// made before the context failed stays bound, so a later call can reuse it or vOrrinBltRelease can
// destroy it.
BOOL bOrrinBltSetup(OrrinCallScope* scope) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  if (!c) return FALSE;
  const ULONG family = Family(scope);
  if (bOrrinBltFillRegs(c, family)) c->ulValue1 = ulOrrinEngineRead(scope, c->registerSlots[0]);
  // Families outside 3 to 8, including 0 for an adapter without info, succeed here without
  // touching the routine pointers.
  if (family < 3 || family > 8) return TRUE;
  std::memset(c->reserved, 0, sizeof c->reserved);
  // Families 3 to 5 succeed as well, but with both routines null, so callers must test a routine
  // before using it.
  if (family <= 5) {
    c->pfnBltTransfer = nullptr;
    c->pfnBltTileCopy = nullptr;
    return TRUE;
  }
  // This has to come before device creation, which copies ulValue2 into the create info.
  vOrrinBltRefreshValue2(scope, TRUE);
  if (!scope->binding[1]) scope->binding[1] = pOrrinBltCreateDevice(scope);
  if (scope->binding[1] && !scope->binding[2] && g_OrrinBltLib.pfnCreateContext) {
    // Both of the library's command-buffer arguments carry the device handle.
    void* handle = reinterpret_cast<void*>(scope->pair[0]);
    const BltClientCmdBufPair pair{handle, handle};
    scope->binding[2] = g_OrrinBltLib.pfnCreateContext(scope->binding[1], &pair);
  }
  if (scope->binding[2]) {
    c->pfnBltTransfer = pfnOrrinBltTransferRoutine();
    // Tile copies need the layout engine; without it only the transfer routine is offered.
    c->pfnBltTileCopy = LayoutInEngineMode(scope->root) ? pfnOrrinBltTileRoutine() : nullptr;
    return TRUE;
  }
  c->pfnBltTransfer = nullptr;
  c->pfnBltTileCopy = nullptr;
  return FALSE;
}

BOOL bOrrinBltDestroyContext(OrrinCallScope* scope) {
  if (!pOrrinBltClient(scope)) return FALSE;
  if (scope->binding[2] && g_OrrinBltLib.pfnDestroyContext) g_OrrinBltLib.pfnDestroyContext(scope->binding[2]);
  // The binding is cleared even if the table has no destroy entry, so the context is not used
  // again through this scope.
  scope->binding[2] = nullptr;
  return TRUE;
}

BOOL bOrrinBltDestroyDevice(OrrinCallScope* scope) {
  if (!scope) return FALSE;
  if (!scope->binding[1]) return TRUE;
  // When the library refuses, the binding is kept and FALSE is returned, so the call can be tried
  // again.
  if (!g_OrrinBltLib.pfnDestroyDevice || g_OrrinBltLib.pfnDestroyDevice(scope->binding[1]) != 0) return FALSE;
  scope->binding[1] = nullptr;
  return TRUE;
}

void vOrrinBltRelease(OrrinCallScope* scope) {
  if (!scope) return;
  // The context goes first because it was created from the device.
  if (scope->binding[2]) bOrrinBltDestroyContext(scope);
  bOrrinBltDestroyDevice(scope);
}

OrrinBltTileRoutine pfnOrrinBltTileCopy(const OrrinCallScope* scope) {
  const OrrinBltClient* c = pOrrinBltClient(scope);
  // The routine pointer belongs to the adapter's client while the context belongs to the device,
  // so a device without a context of its own gets null even if another device has set the pointer.
  return c && scope->binding[2] ? c->pfnBltTileCopy : nullptr;
}

OrrinBltTransferRoutine pfnOrrinBltTransfer(const OrrinCallScope* scope) {
  const OrrinBltClient* c = pOrrinBltClient(scope);
  return c && scope->binding[2] ? c->pfnBltTransfer : nullptr;
}

// ---- the command buffer ----

BOOL bOrrinBltReleaseCmdBuf(OrrinCallScope* scope) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  if (!c) return FALSE;
  // Holding no buffer counts as success, so callers need not check first.
  if (!HeldAddress(c->cmdBuf)) return TRUE;
  // On failure the record, base and counts stay as they were and still describe the held buffer.
  if (ulOrrinReleaseCommandBuffer(scope, 0, &c->cmdBuf) != kOrrinOk) return FALSE;
  std::memset(&c->cmdBuf, 0, sizeof c->cmdBuf);
  c->pCmdBase = nullptr;
  c->ulCmdCapacity = c->ulCmdFree = 0;
  return TRUE;
}

BOOL bOrrinBltNewCmdBuf(OrrinCallScope* scope, ULONG bytes) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  // The old buffer goes before the new one is requested, so its commands are dropped, and a failed
  // request leaves the client with no buffer. To keep the contents use bOrrinBltGrowCmdBuf.
  if (!c || !bOrrinBltReleaseCmdBuf(scope)) return FALSE;
  OrrinAllocation got;
  if (!GetBuffer(scope, bytes, &got)) return FALSE;
  c->cmdBuf = got;
  c->cmdBuf.size = c->cmdBuf.current.size = bytes;
  c->pCmdBase = static_cast<ULONG*>(HeldAddress(got));
  // The counts are in dwords and rounded down: 4098 bytes give 1024 dwords, and the last 2 bytes
  // are not used.
  c->ulCmdCapacity = c->ulCmdFree = bytes / 4;
  return TRUE;
}

BOOL bOrrinBltGrowCmdBuf(OrrinCallScope* scope, ULONG dwords) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  // 0x3FFFFFFF dwords are 0xFFFFFFFC bytes, the largest multiple of 4 that fits in a ULONG; one
  // more would wrap to 0.
  if (!c || dwords > 0x3FFFFFFF) return FALSE;
  const ULONG used = c->ulCmdCapacity - c->ulCmdFree;
  // A buffer smaller than what is already written would cut off commands.
  if (dwords < used) return FALSE;
  OrrinAllocation got;
  // If this fails the old buffer is still in place with its contents and counts.
  if (!GetBuffer(scope, dwords * 4, &got)) return FALSE;
  auto* base = static_cast<ULONG*>(HeldAddress(got));
  // The copy must come before the old buffer is released. The base moves here, so pointers handed
  // out by pOrrinBltReserve before the growth are no longer valid.
  if (used && c->pCmdBase) std::memcpy(base, c->pCmdBase, used * 4);
  if (HeldAddress(c->cmdBuf)) ulOrrinReleaseCommandBuffer(scope, 0, &c->cmdBuf);
  c->cmdBuf = got;
  c->cmdBuf.size = c->cmdBuf.current.size = static_cast<ULONGLONG>(dwords) * 4;
  c->pCmdBase = base;
  c->ulCmdCapacity = dwords;
  // The used part carries over: with 1024 dwords of which 100 are free, 924 are used, and growing
  // to 2048 leaves 1124 free.
  c->ulCmdFree = dwords - used;
  return TRUE;
}

BOOL bOrrinBltSubmitCmdBuf(OrrinCallScope* scope, const ULONG* header, ULONGLONG* fence) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  // Equal counts mean that nothing was written, or that no buffer is held, so there is nothing to
  // submit.
  if (!c || c->ulCmdCapacity == c->ulCmdFree) return FALSE;
  // Only the written part is submitted, not the whole capacity.
  const ULONG bytes = (c->ulCmdCapacity - c->ulCmdFree) * 4;
  ULONGLONG stamp = 0;
  // A failed submission leaves the buffer and its commands with the client.
  if (ulOrrinSubmitBytes(scope, header, 0, &c->cmdBuf, bytes, &stamp) != kOrrinOk) return FALSE;
  c->ullLastFence = stamp;
  if (fence) *fence = stamp;
  // The submitted buffer belongs to the memory manager now.
  std::memset(&c->cmdBuf, 0, sizeof c->cmdBuf);
  c->pCmdBase = nullptr;
  c->ulCmdCapacity = c->ulCmdFree = 0;
  return TRUE;
}

ULONG ulOrrinBltGrownCapacity(ULONG capacity, ULONG used, ULONG n) {
  ULONG grown = capacity > kOrrinBltMinDwords ? capacity : kOrrinBltMinDwords;
  // The sum is taken in 64 bits, because used + n can pass the range of a ULONG and would then
  // look small enough.
  const ULONGLONG need = static_cast<ULONGLONG>(used) + n;
  if (grown < need) {
    // Adds whole steps until the need is met. With a step of 100, say, 250 missing dwords give 249
    // / 100 * 100 + 100 = 300. The subtraction of 1 keeps an exact multiple from gaining an extra
    // step: 200 missing give 199 / 100 * 100 + 100 = 200.
    const ULONGLONG raised = grown + (need - grown - 1) / kOrrinBltStepDwords * kOrrinBltStepDwords + kOrrinBltStepDwords;
    // 0 stands for a size whose byte count would not fit in 32 bits; MakeRoom reports it as lack
    // of memory.
    grown = raised > 0x3FFFFFFF ? 0 : static_cast<ULONG>(raised);
  }
  return grown;
}

namespace {

// 0 when the client has room for n dwords, else the callback's status.
ULONG MakeRoom(OrrinCallScope* scope, ULONG n) {
  OrrinBltClient* c = pOrrinBltClient(scope);
  if (!c) return kBltClientLookup;
  // An exact fit is enough: 10 free dwords serve a request for 10 without growth.
  if (c->ulCmdFree >= n) return kBltClientOk;
  const ULONG used = c->ulCmdCapacity - c->ulCmdFree;
  const ULONG grown = ulOrrinBltGrownCapacity(c->ulCmdCapacity, used, n);
  return grown && bOrrinBltGrowCmdBuf(scope, grown) ? kBltClientOk : kBltClientNoMemory;
}

}  // namespace

uint32_t STDCALL ulOrrinBltEnsureSpace(void* handle, const BltCmdSpaceRecord* request) {
  OrrinCallScope scope;
  if (!handle || !Lookup(handle, &scope)) return kBltClientLookup;
  if (!request) return kBltClientNull;
  // This only makes sure of the room. The free count is lowered by pOrrinBltReserve, so ensuring
  // the same amount twice does not add up.
  return MakeRoom(&scope, request->Dwords);
}

uint32_t* STDCALL pOrrinBltReserve(void* handle, uint32_t dwords) {
  OrrinCallScope scope;
  if (!handle || !Lookup(handle, &scope)) return nullptr;
  OrrinBltClient* c = pOrrinBltClient(&scope);
  if (!c) return nullptr;
  // The offset is taken before MakeRoom; growth keeps the used count, so it stays right in a new
  // buffer.
  const ULONG used = c->ulCmdCapacity - c->ulCmdFree;
  if (MakeRoom(&scope, dwords) != kBltClientOk) return nullptr;
  c->ulCmdFree -= dwords;
  // The base is read after MakeRoom because the buffer may have moved. With 1024 dwords and 1000
  // free, a request for 6 returns base + 24 and leaves 994 free.
  return c->pCmdBase + used;
}

// A device that cannot be looked up has no room: answering a free dword would be a failure reported as space.
uint32_t STDCALL ulOrrinBltDwordsLeft(void* handle) {
  OrrinCallScope scope;
  if (!handle || !Lookup(handle, &scope)) return 0;
  const OrrinBltClient* c = pOrrinBltClient(&scope);
  return c ? c->ulCmdFree : 0;
}

// Relocation requests are accepted and dropped; the same function also fills the extra slot after
// the ten callbacks.
void STDCALL vOrrinBltNoOp(void*, const BltRelocRequest*) {}

// ---- memory ----

void* STDCALL pOrrinBltSysAlloc(const BltSysAllocRecord* request) {
  if (!request) return nullptr;
  // The library gets zeroed memory, or null if the allocation fails.
  return EngAllocMem(FL_ZERO_MEMORY, request->Bytes, kSysTag);
}

ULONG ulOrrinBltSysFree(void* p) {
  if (!p) return kBltClientNull;
  EngFreeMem(p);
  return kBltClientOk;
}

// The callback type has no result, so the status for a null pointer is dropped here; callers who
// want it use ulOrrinBltSysFree.
void STDCALL vOrrinBltSysFree(void* p) { ulOrrinBltSysFree(p); }

uint32_t STDCALL ulOrrinBltVidAlloc(void* handle, const BltVidAllocRequest* request, BltVidAllocation* reply) {
  if (!handle || !request || !reply) return kBltClientNull;
  OrrinCallScope scope;
  if (!Lookup(handle, &scope)) return kBltClientLookup;
  OrrinAdapterRoot* root = scope.root;
  BYTE create[128] = {};
  // Fields are copied in by byte offset, which avoids any alignment demand on the byte array.
  auto put = [&](ULONG offset, ULONG value) { std::memcpy(create + offset, &value, 4); };
  put(0, 128);
  put(4, root->defaultContextHandle);
  // The context flag decides where the size goes: 64 bits at offset 96 if it is set, else 32 bits
  // at offset 12. The field not chosen stays 0.
  const bool wide = root->defaultContext && (root->defaultContext->contextFlags & 0x40);
  if (wide) {
    const ULONGLONG size = request->Size;
    std::memcpy(create + 96, &size, 8);
  } else {
    put(12, request->Size);
  }
  put(16, request->Alignment);
  // Write-combined aperture, cacheable aperture, frame buffer, each at preference 0.
  put(24, 3);
  create[28] = 3;
  create[29] = 4;
  create[30] = 1;
  ULONG flags = 0x4 | 0x8 | 0x1 | 0x40000000u;
  // Exactly one of the two bits is set. In the field (flags >> 27) & 3, which ulOrrinBltUnlock
  // tests on creationFlags, 0x10000000 gives 2 and 0x08000000 gives 1.
  flags |= Mirroring(root) && (request->Flags & 1) ? 0x10000000u : 0x08000000u;
  ULONG allowed = 0;
  // The flags are passed by address and may be changed by the call, so they are stored in the
  // create block only afterwards. An empty set of pools is a failure even with a good status.
  if (ulOrrinAllowedPools(&scope, 0, &flags, &allowed) != kOrrinOk || !allowed) return kBltClientNoMemory;
  put(8, flags);
  ULONG large = 0;
  if (ulOrrinIsLarge(&scope, create + 28, 3, request->Size, &large) != kOrrinOk) return kBltClientNoMemory;
  OrrinAllocation* a = pOrrinNewAllocation(scope.pair, create, 8);
  if (!a) return kBltClientNoMemory;
  // The record already exists at this point, so a failed placement has to release it.
  if (ulOrrinPlaceAllocation(&scope, a, 0) != kOrrinOk) {
    ReleaseRecord(&scope, a, a->handle);
    return kBltClientNoMemory;
  }
  a->stateFlags |= 0x80000000u | 0x80000u;
  // The library receives the handle, not the record's address; the other callbacks use its low 24
  // bits to find the record again.
  reply->Allocation = reinterpret_cast<void*>(a->handle);
  reply->Reserved = 0;
  // The address is split into halves: 0x123456000 gives Low 0x23456000 and High 1.
  reply->GpuAddress.Low = static_cast<uint32_t>(a->current.gpuAddress);
  reply->GpuAddress.High = static_cast<uint32_t>(a->current.gpuAddress >> 32);
  return kBltClientOk;
}

uint32_t STDCALL ulOrrinBltVidFree(void* handle, void* allocation) {
  if (!handle || !allocation) return kBltClientNull;
  OrrinCallScope scope;
  if (!Lookup(handle, &scope)) return kBltClientLookup;
  OrrinAllocation* a = pOrrinAllocationByHandle(scope.root, reinterpret_cast<ULONG>(allocation) & 0xFFFFFF);
  if (!a) return kBltClientLookup;
  // Memory goes first, then any copies for other GPUs, and the record last, because the steps
  // before still read it.
  ulOrrinReleaseMemory(&scope, a);
  if ((a->stateFlags & 0x2) && ulOrrinFreeGpuCopies(&scope, a, 0) == kOrrinOk) a->stateFlags &= ~0x12u;
  ReleaseRecord(&scope, a, a->handle);
  return kBltClientOk;
}

void* STDCALL pOrrinBltLock(void* handle, const BltLockRecord* request) {
  if (!handle || !request) return nullptr;
  OrrinCallScope scope;
  if (!Lookup(handle, &scope)) return nullptr;
  OrrinAllocation* a =
      pOrrinAllocationByHandle(scope.root, reinterpret_cast<ULONG>(request->Allocation) & 0xFFFFFF);
  if (!a || !a->current.cpuAddress) return nullptr;
  // The library adds the low word of the GPU address to what this answers, as its lock contract
  // places the first byte there; the sum is the allocation's processor address.
  const ULONG cpu = reinterpret_cast<ULONG>(a->current.cpuAddress);
  // The subtraction may wrap, and the library's addition wraps back. For a processor address of
  // 0x80001000 and a GPU low word of 0xF0000000 the answer is 0x90001000, and adding 0xF0000000
  // gives 0x80001000 again in 32 bits.
  return reinterpret_cast<void*>(cpu - static_cast<ULONG>(a->current.gpuAddress));
}

void STDCALL ulOrrinBltUnlock(void* handle, void* allocation) {
  OrrinCallScope scope;
  if (!handle || !Lookup(handle, &scope)) return;
  OrrinAdapterRoot* root = scope.root;
  // With one GPU, or without mirroring, there is no second copy to update.
  if (!Mirroring(root) || root->gpuCount < 2) return;
  OrrinAllocation* a = pOrrinAllocationByHandle(root, reinterpret_cast<ULONG>(allocation) & 0xFFFFFF);
  if (!a || ((a->creationFlags >> 27) & 3) == 2 || a->pool != 1 || !a->current.cpuAddress) return;
  const ULONG surface = a->current.mmObject;  // the memory manager's surface
  // The library wrote GPU 0's copy; the others get the same bytes.
  for (ULONG gpu = 1; gpu < root->gpuCount; ++gpu) {
    void* address = nullptr;
    // A GPU whose surface cannot be locked is skipped, and the rest still get their copy.
    if (ulOrrinLockSurface(&scope, 2, gpu, surface, &address) != kOrrinOk || !address) continue;
    // The whole allocation is copied, because the unlock call does not say which bytes were
    // written.
    std::memcpy(address, a->current.cpuAddress, static_cast<size_t>(a->size));
    ulOrrinUnlockSurface(&scope, 2, gpu, surface);
  }
}

// ---- the layout object's queries ----

ULONG ulOrrinQueryAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                            ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored) {
  const OrrinLayoutObject* object = scope && scope->root ? scope->root->layoutObject : nullptr;
  // 0 is the answer when the adapter has no layout object or the object has no such routine, so
  // callers must not use it as an alignment.
  if (!object || !object->alignment) return 0;
  return object->alignment(scope, rows, width, format, kind, tilingIndex, slices, samples, ignored);
}

ULONG ulOrrinQueryDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                             ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored,
                             OrrinSurfaceDescriptor* out) {
  const OrrinLayoutObject* object = scope && scope->root ? scope->root->layoutObject : nullptr;
  // In this case 0 is returned and out is not written, so the caller must check the result before
  // reading the descriptor.
  if (!object || !object->descriptor) return 0;
  return object->descriptor(scope, rows, width, format, kind, tilingIndex, slices, samples, ignored, out);
}
