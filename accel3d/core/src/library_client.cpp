// Library creation and client services: the address library, the blit library and the shader
// compiler own no memory, settings or command buffers; everything reaches them through the
// callbacks filled here from the device record.
#include "core/library_client.h"

#include <cstdlib>
#include <cstring>

#include "addrlib/surfaddr_calc.h"
#include "core/device_core.h"
#include "core/settings.h"
#include "ddi/ddraw_driverinfo.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");

DeviceRecord* Device(void* client) { return static_cast<DeviceRecord*>(client); }
// The memory is zeroed, and the callers count on it: dBltVidAlloc, for instance, hands the new
// record on without setting its fields.
PVOID pZeroAlloc(ULONG bytes) { return EngAllocMem(FL_ZERO_MEMORY, bytes, kTag); }

// ---- address library callbacks ----

void* pAddrLibAlloc(const SurfAddrAllocRequest* request) { return request ? pZeroAlloc(request->bytes) : nullptr; }
// A null request answers 3, while a request with a null pointer succeeds and frees nothing.
uint32_t pAddrLibFree(const SurfAddrFreeRequest* request) {
  if (!request) return 3;
  if (request->pMem) EngFreeMem(request->pMem);
  return 0;
}
uint32_t dAddrLibNoService(void*) { return 0; }

// ---- blit library callbacks ----

void* STDCALL pBltSysAlloc(const BltSysAllocRecord* record) { return record ? pZeroAlloc(record->Bytes) : nullptr; }
void STDCALL vBltSysFree(void* p) {
  if (p) EngFreeMem(p);
}

// Two things are created: a small record in system memory and the allocation it describes. The
// library gets the record as its opaque handle, and dBltVidFree must later receive that same
// pointer to release both.
uint32_t STDCALL dBltVidAlloc(void* client, const BltVidAllocRequest* request, BltVidAllocation* out) {
  if (!client || !request || !out) return BLT_INVALID;
  DeviceRecord* device = Device(client);
  *out = {};
  auto* record = static_cast<AllocRecord*>(pZeroAlloc(sizeof(AllocRecord)));
  if (!record) return BLT_OUT_OF_MEMORY;
  AllocRequest req = {};
  if (request->Flags & 0x2) req.ulFlags |= 0x400;
  // Placements are listed in order. Flag 0x1 asks for local memory, with non-local added as a
  // second choice only while the command manager is in use. Without the flag the list is
  // non-local, then cached.
  if (request->Flags & 0x1) {
    req.aulKind[req.ulKindCount++] = PLACEMENT_LOCAL;
    if (bHwCommandManagerActive(device)) {
      req.aulKind[req.ulKindCount++] = PLACEMENT_NONLOCAL;
      req.ulFlags |= 0x20000;
    }
  } else {
    req.aulKind[req.ulKindCount++] = PLACEMENT_NONLOCAL;
    req.aulKind[req.ulKindCount++] = PLACEMENT_CACHED;
  }
  req.ulSize = request->Size;
  req.ulAlignment = request->Alignment;
  req.ulFlags |= 0x1;  // the secondary connection
  vAllocCreate(record, device, &req);
  // Success is judged by pvDriver, which is still null from the zeroed record if creation failed.
  // The record must then be freed here, since the library never sees it.
  if (!record->pvDriver) {
    EngFreeMem(record);
    return BLT_OUT_OF_MEMORY;
  }
  out->Allocation = record;
  out->GpuAddress.Set(record->ullGpuAddr);
  return BLT_OK;
}

// Commands already written may still use the memory: it goes with the current buffer's fence.
uint32_t STDCALL dBltVidFree(void* client, void* allocation) {
  if (!client || !allocation) return BLT_INVALID;
  DeviceRecord* device = Device(client);
  auto* record = static_cast<AllocRecord*>(allocation);
  const CmdBuf* cur = pCmdBufCurrent(device);
  // If there is no current buffer, fence 0 is passed. The small record itself is freed right after
  // this call.
  bAllocFreeFenced(device, cur ? cur->ulFence : 0, record);
  EngFreeMem(record);
  return BLT_OK;
}

// The CPU paths add the low word of the GPU address to what this answers, so it answers the
// driver address less that word (modulo 2^32): the sum is the first byte's CPU address.
void* STDCALL pBltLock(void* client, const BltLockRecord* record) {
  if (!client || !record || !record->Allocation) return nullptr;
  auto* alloc = static_cast<AllocRecord*>(record->Allocation);
  AllocLockRequest lock = {};
  const ULONGLONG address = llAllocLock(alloc, Device(client), &lock);
  if (address == 0) return nullptr;
  // With driver address 0x80010000 and GPU low word 0x00F00000 the answer is 0x7F110000, and
  // adding the low word gives the driver address back. The pointer is thus not usable before that
  // addition.
  return reinterpret_cast<void*>(static_cast<ULONG_PTR>(static_cast<ULONG>(address) - static_cast<ULONG>(alloc->ullGpuAddr)));
}

void STDCALL vBltUnlock(void* client, void* allocation) {
  if (client && allocation) bAllocUnlock(Device(client), 0, static_cast<AllocRecord*>(allocation));
}

// The handle is one of the two entries in the device's LibClient state. The buffer is looked up on
// first use and then kept, so the kept pointer must be dropped if the device's buffers are
// replaced; vHwDestroyBltLib does so by clearing the state.
CmdBuf* pResolveCmdBuf(void* handle) {
  auto* record = static_cast<BltClientCmdBuf*>(handle);
  if (!record || !record->pDevice) return nullptr;
  if (!record->pCmdBuf)
    record->pCmdBuf = record->ulIndex == 0 ? pCmdBufCurrent(record->pDevice) : pCmdBufSecond(record->pDevice);
  return record->pCmdBuf;
}

uint32_t STDCALL dBltEnsureCmdSpace(void* handle, const BltCmdSpaceRecord* record) {
  CmdBuf* cmdbuf = pResolveCmdBuf(handle);
  if (!cmdbuf || !record) return BLT_INVALID;
  // Submits and begins a fresh buffer, without state emission, when the space is short.
  return vCmdBufReserve(cmdbuf, record->Dwords, record->Relocs, FALSE) ? BLT_OK : BLT_NO_CMD_SPACE;
}

// Only dwords are reserved here, with 0 relocations. A command that needs relocations must have
// asked for them through dBltEnsureCmdSpace.
uint32_t* STDCALL pBltReserveCmd(void* handle, uint32_t dwords) {
  CmdBuf* cmdbuf = pResolveCmdBuf(handle);
  // Space is checked before the dwords are claimed, because the check may submit the buffer and
  // start a new one. The pointer must be taken from the buffer that results.
  if (!cmdbuf || !vCmdBufReserve(cmdbuf, dwords, 0, FALSE)) return nullptr;
  return reinterpret_cast<uint32_t*>(pCmdBufReserveDwords(cmdbuf, dwords));
}

uint32_t STDCALL ulBltCmdLeft(void* handle) {
  const CmdBuf* cmdbuf = pResolveCmdBuf(handle);
  return cmdbuf ? cmdbuf->ulLeft : 0;
}

void STDCALL vBltAddReloc(void* handle, const BltRelocRequest* request) {
  CmdBuf* cmdbuf = pResolveCmdBuf(handle);
  if (!cmdbuf || !request || !request->Allocation) return;
  const ULONG in = request->Flags;
  ULONG flags = 0;
  // Bits 1 to 6 move to bits 24 to 29, but only if bit 0 is set. An input of 0x5 has bit 0 and the
  // value 2 above it, which gives 0x02000001.
  if (in & 0x1) flags |= 0x1 | ((in >> 1) & 0x3F) << 24;
  if (in & (1u << 7)) flags |= 0x2;
  if (in & (1u << 8)) flags |= 0x4;
  if (in & (1u << 9)) flags |= 0x8;
  if (in & (1u << 10)) flags |= 0x10;  // the appender turns kinds 1 to 3 into 22 to 24
  if (in & (1u << 11)) flags |= 0x20;
  // Mode 0 keeps no relocation list, so the request is dropped and the command stands as it was
  // written.
  if (cmdbuf->ulRelocMode == 0) return;
  const auto* record = static_cast<const AllocRecord*>(request->Allocation);
  pCmdBufAddReloc(flags, request->Slot, cmdbuf, cmdbuf->pulCur, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record->hKmm)),
                  request->Value, request->Kind, request->DwordOffset);
}

// ---- shader compiler callbacks ----

void* pScAlloc(void*, uint32_t bytes) { return pZeroAlloc(bytes); }
uint32_t pScFree(void*, void* block) {
  if (block) EngFreeMem(block);
  return 0;
}
// Answers 3 without a device, 1 for a bad argument or a setting that cannot be read, and 0 on
// success. On failure `value` is left alone, so the caller's default survives.
uint32_t dScReadSetting(void* userData, const char* name, uint32_t* value) {
  DeviceRecord* device = Device(userData);
  if (!device) return 3;
  if (!name || !value) return 1;
  char text[32] = {};
  if (!bRegReadString(device, name, text, sizeof(text)) && !bRegReadString(device, name, text, sizeof(text))) return 1;
  // The terminator is forced, so the conversion stops inside the array. Base 0 accepts several
  // notations: "0x10" gives 16 and "010" gives 8, while text without a number gives 0 and still
  // counts as success.
  text[sizeof(text) - 1] = 0;
  *value = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  return 0;
}
uint32_t dScNoService(void*, ...) { return 0; }

}  // namespace

// ---- the address library ----

HRESULT dHwCreateSurfAddrCalc(DeviceRecord* device, const ULONG* params, ULONG words, HANDLE* handle) {
  // The handle must be null on entry; a second creation over a live object is refused, since it
  // would lose the first one.
  if (!device || !handle || *handle) return D3DERR_DRIVERINTERNALERROR;
  SurfAddrCreateInfo info = {};  // size 0: the layers never ask for the size check
  info.family = device->ulFamilyCode;
  info.chip = device->ulChipFamily;
  info.revision = device->ulChipRevision;
  info.pfnAlloc = pAddrLibAlloc;
  info.pfnFree = pAddrLibFree;
  info.pfnThird = dAddrLibNoService;
  if (params && words > 0) info.flags = params[0];
  // Word 0 holds the flags and words 1 to 7 fill tilingConfig[0] to [6]. With 4 words, entries 0
  // to 2 are set and the others keep their zero.
  for (ULONG i = 1; params && i < words && i <= 7; ++i) info.tilingConfig[i - 1] = params[i];
  info.client = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(device));
  SurfAddrCreateOutput out = {};
  if (dSurfAddrCreate(&info, &out) != SURFADDR_OK || !out.hLib) return D3DERR_DRIVERINTERNALERROR;
  *handle = out.hLib;
  return S_OK;
}

void vHwReleaseSurfAddrCalc(DeviceRecord*, HANDLE handle) {
  // The object's own operator delete frees it through the callback it was made with.
  if (handle) delete static_cast<SurfAddrCalc*>(handle);
}

void vHwSurfFlagsToAddrCalcFlags(ULONG* out, const SurfRecord* surface) {
  if (!out || !surface) return;
  const ULONG caps = surface->ulCaps;
  ULONG f = 0;
  if (caps & DDSCAPS_3DDEVICE) f |= 1u << 0;
  if (caps & DDSCAPS_ZBUFFER) f |= 1u << 1;
  if (caps & DDSCAPS_TEXTURE) f |= 1u << 3;
  if (surface->ulCaps2 & DDSCAPS2_CUBEMAP) f |= 1u << 4;
  if (caps & DDSCAPS_OVERLAY) f |= 1u << 10;
  // Bit 0x10 of ulSurfFlags3 holds back bit 13 alone. Without it an overlay gets both bit 10 and
  // bit 13, and a flip surface gets bit 13.
  if (!(surface->ulSurfFlags3 & 0x10)) {
    if ((caps & DDSCAPS_OVERLAY) || (caps & DDSCAPS_FLIP)) f |= 1u << 13;
  }
  *out = f & ~(1u << 6);
}

// ---- the blit library ----

void vHwFillBltCallbacks(BltLibClientCallbacks* c) {
  c->pfnSysMemAlloc = pBltSysAlloc;
  c->pfnSysMemFree = vBltSysFree;
  c->pfnVidMemAlloc = dBltVidAlloc;
  c->pfnVidMemFree = dBltVidFree;
  c->pfnLock = pBltLock;
  c->pfnUnlock = vBltUnlock;
  c->pfnEnsureCmdSpace = dBltEnsureCmdSpace;
  c->pfnAddReloc = vBltAddReloc;
  c->pfnReserveCmdSpace = pBltReserveCmd;
  c->pfnCmdSpaceLeft = ulBltCmdLeft;
}

// Creates the library device, then its context, then the scratch request, and hands out the
// handles only when all three exist. Both outputs are null after a failure that comes later than
// the argument test.
HRESULT dHwCreateBltLib(DeviceRecord* device, const ULONG* params, HANDLE* bltDevice, HANDLE* bltContext) {
  if (!device || !params || !bltDevice || !bltContext) return BLT_FAILED;
  *bltDevice = *bltContext = nullptr;
  BltLibParams p;
  // `params` is untyped words, so the caller must supply at least sizeof(BltLibParams) bytes laid
  // out like that structure.
  std::memcpy(&p, params, sizeof(p));
  BltLibCreateInfo info = {};
  info.Version = BLT_LIB_VERSION;
  info.ClientHandle = device;
  info.FamilyCode = device->ulFamilyCode;
  info.GpuCount = p.bTwoGpus ? 2 : device->ulGpuCount;
  // Each entry starts with the device's own chip, so that a second GPU is described even if the
  // board names no separate pair for it.
  for (ULONG i = 0; i < BLT_MAX_GPUS; ++i) {
    info.ChipCode[i] = device->ulChipFamily;
    info.ChipRevision[i] = device->ulChipRevision;
  }
  // A board of two different chips names GPU 1's pair apart; 0 there means the same chip as GPU 0.
  const ULONG* chip = device->ChipInfo.aulChipInfo;
  if (p.bTwoGpus && chip[CHIPINFO_GPU1_CHIP_WORD]) {
    info.ChipCode[1] = chip[CHIPINFO_GPU1_CHIP_WORD];
    info.ChipRevision[1] = chip[CHIPINFO_GPU1_REVISION_WORD];
  }
  info.TilingConfig = p.ulTilingConfig;
  info.Setting2 = p.ulSetting2;
  info.Setting5 = p.ulSetting5;
  const ULONG* adapter = device->ChipInfo.aulAdapter;
  const ULONG caps = adapter[ADAPTER_BLT_CAPS_WORD];
  // The two factors are taken over only if their capability bit is set; otherwise the library sees
  // 0.
  if (caps & 0x1) info.Setting3 = adapter[ADAPTER_BLT_FACTOR3_WORD];
  if (caps & 0x4) info.Setting4 = adapter[ADAPTER_BLT_FACTOR4_WORD];
  info.DeviceId = adapter[ADAPTER_CHIP_CONFIG_WORD] & 0xFFFF;
  info.Flags = (p.bFlag0 ? 1u : 0u) | (p.bFlag1 ? 2u : 0u) | BLT_CREATE_VIDMEM_ALLOWED | (p.bFlag3 ? 8u : 0u) |
               (p.bFlag4 ? 16u : 0u);
  info.ChannelDefaultMode = 1;
  info.VideoRangeYuv = ulSettingOf(device, SET_UseBT601CSC);
  vHwFillBltCallbacks(&info.Callbacks);
  info.SampleTableMask = p.ulSampleTableMask;
  for (ULONG i = 0; i < BLT_SAMPLE_TABLES; ++i)
    info.SampleTables[i] = reinterpret_cast<const BltPoint*>(static_cast<ULONG_PTR>(p.aulSampleTables[i]));
  info.AddrLibHandle = reinterpret_cast<void*>(static_cast<ULONG_PTR>(p.ulAddrLib));

  BltLibDeviceInfo out = {};
  const uint32_t status = dBltLibCreateDevice(&info, &out);
  if (status != BLT_OK) return static_cast<HRESULT>(status);
  LibClientState& lc = device->LibClient;
  // These entries are the handles that come back in the command callbacks. They must be filled
  // before the context is created and must stay at this address while it lives, which is why they
  // are part of the device record.
  lc.aCmdBuf[0] = {device, 0, nullptr};
  lc.aCmdBuf[1] = {device, 1, nullptr};
  const BltClientCmdBufPair pair = {&lc.aCmdBuf[0], &lc.aCmdBuf[1]};
  BltLibHandle context = pBltLibCreateContext(out.Device, &pair);
  device->pScratchRequest = context ? pZeroAlloc(BLT_SCRATCH_REQUEST_BYTES) : nullptr;
  lc.bScratchInUse = 0;
  if (!context || !device->pScratchRequest) {
    // The layers release the library only when its context exists: nothing may stay behind.
    vHwDestroyBltLib(device, out.Device, context);
    return BLT_FAILED;
  }
  *bltDevice = out.Device;
  *bltContext = context;
  return S_OK;
}

// The context goes before the device it was created on. Null handles are skipped, so this also
// cleans up after a half-finished dHwCreateBltLib. Clearing LibClient drops the kept buffer
// pointers and the scratch mark.
void vHwDestroyBltLib(DeviceRecord* device, HANDLE bltDevice, HANDLE bltContext) {
  if (bltContext) dBltLibDestroyContext(bltContext);
  if (bltDevice) dBltLibDestroyDevice(bltDevice);
  if (!device) return;
  if (device->pScratchRequest) EngFreeMem(device->pScratchRequest);
  device->pScratchRequest = nullptr;
  device->LibClient = {};
}

// One preallocated block serves the usual case of a single small request at a time. If it is taken
// or too small, a fresh block is allocated. Both are zeroed, so the caller cannot tell them apart,
// and both go back through vHwFree.
PVOID pHwAlloc(DeviceRecord* device, ULONG size) {
  if (!device) return nullptr;
  if (device->pScratchRequest && !device->LibClient.bScratchInUse && size <= BLT_SCRATCH_REQUEST_BYTES) {
    device->LibClient.bScratchInUse = 1;
    std::memset(device->pScratchRequest, 0, BLT_SCRATCH_REQUEST_BYTES);
    return device->pScratchRequest;
  }
  return pZeroAlloc(size);
}

// The device is needed to recognise the scratch block, which is only marked free and stays
// allocated. Without it the pointer would go to EngFreeMem like an ordinary block.
void vHwFree(PVOID record, DeviceRecord* device) {
  if (!record) return;
  if (device && record == device->pScratchRequest) {
    device->LibClient.bScratchInUse = 0;
    return;
  }
  EngFreeMem(record);
}

// ---- the shader compiler ----

uint32_t pDD4DISPDeriveSurface(void*, ...) { return 0; }

void vFillScCreateInfo(ScCreateInfo* info, DeviceRecord* device) {
  std::memset(info, 0, sizeof(*info));
  info->callerWord0 = info->callerWord1 = 0xFFFFFFFF;
  info->unread10 = 1;
  // The compiler hands this pointer back as the first argument of its callbacks, and
  // dScReadSetting uses it to reach the device's settings.
  info->userData = device;
  info->allocate = pScAlloc;
  info->free = pScFree;
  info->service0 = dScReadSetting;
  info->service1 = dScNoService;
  info->service2 = pDD4DISPDeriveSurface;
  info->service3 = dScNoService;
  info->service4 = dScNoService;
  info->service5 = dScNoService;
  info->callerWord2 = static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(&pHwAllocMemBlock));
}

// ---- device memory blocks ----

PVOID pHwAllocMemBlock(DeviceRecord* device, ULONG size, MemBlock* block) {
  if (!device || !block || size == 0) return nullptr;
  AllocRecord& rec = block->Alloc;
  if ((block->ulState & (MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM)) == (MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM)) {
    // A system block asked again would otherwise lose its previous allocation.
    vHwFreeMemBlock(block, device, 0);
  }
  // Taken after system memory has been released, so an allocation still present at this point is a
  // video one.
  const BOOL bHadVideo = (block->ulState & MEMBLOCK_ALLOCATED) != 0;
  if (bHadVideo && block->bSystemMemory) {
    // The video allocation goes once the commands already written that may read it are done.
    const CmdBuf* cur = pCmdBufCurrent(device);
    vHwFreeMemBlock(block, device, cur ? cur->ulFence : 0);
  }
  block->ulState = 0;
  if (block->bSystemMemory) {
    PVOID p = pZeroAlloc(size);
    if (!p) return nullptr;
    std::memset(&rec, 0, sizeof(rec));
    rec.pvDriver = p;
    rec.ulSize = size;
    block->ulState = MEMBLOCK_ALLOCATED | MEMBLOCK_SYSTEM;
    return p;
  }
  AllocRequest req = {};
  req.ulKindCount = block->ulKindCount;
  std::memcpy(req.aulKind, block->aulKind, sizeof(req.aulKind));
  req.ulSubCount = block->ulSubCount;
  req.pbSub = block->abSub;
  req.ulAlignment = block->ulAlignment;
  req.ulExtra = block->ulExtra;
  const ULONG g = block->ulSizeGranule;
  // Rounds up to whole granules: 5000 bytes with a granule of 4096 become 9095 / 4096 * 4096 =
  // 8192. A granule of 0 leaves the size as it is.
  req.ulSize = g ? (size + g - 1) / g * g : size;
  req.ulFlags = 0x100401;
  AllocLockRequest lock = {};
  // An old allocation that is large enough is kept if the command manager is active and its
  // capability bit 0x4 is set. The buffer is kicked before the discard lock, so the commands
  // written so far go out first.
  if (bHadVideo && bHwCommandManagerActive(device) && (device->aulOrrinCaps[0] & 0x4) && rec.pvDriver &&
      rec.ulSize >= req.ulSize) {
    lock.ulFlags = ALLOC_LOCK_DISCARD;
    vCmdBufKick(device);
  } else {
    if (bHadVideo) {
      // The state was zeroed above, and vHwFreeMemBlock does nothing for a block that is not
      // marked as allocated. Without this line the old video memory would be lost.
      block->ulState = MEMBLOCK_ALLOCATED;
      const CmdBuf* cur = pCmdBufCurrent(device);
      vHwFreeMemBlock(block, device, cur ? cur->ulFence : 0);
    }
    vAllocCreate(&rec, device, &req);
  }
  if (!rec.pvDriver) return nullptr;
  // Set before the lock, so that a block whose lock fails still owns its memory and can be freed.
  block->ulState = MEMBLOCK_ALLOCATED;
  const ULONGLONG address = llAllocLock(&rec, device, &lock);
  return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
}

// `fenceIndex` matters for video memory only; system memory is freed at once. The record is
// cleared afterwards, so a second call finds nothing to free and returns 0.
ULONG vHwFreeMemBlock(MemBlock* block, DeviceRecord* device, ULONG fenceIndex) {
  if (!block || !device) return 3;
  if (!(block->ulState & MEMBLOCK_ALLOCATED)) return 0;
  if (block->ulState & MEMBLOCK_SYSTEM) {
    if (block->Alloc.pvDriver) EngFreeMem(block->Alloc.pvDriver);
  } else {
    bAllocFreeFenced(device, fenceIndex, &block->Alloc);
  }
  block->ulState = 0;
  std::memset(&block->Alloc, 0, sizeof(block->Alloc));
  return 0;
}

// Reflects what bKmmOpen achieved, not what the settings asked for, so it is meaningful only after
// the command buffers have been set up.
BOOL bHwCommandManagerActive(const DeviceRecord* device) { return device->Ks.bKmmInUse ? TRUE : FALSE; }
ULONG ulHwCommandManagerRelocMode(const DeviceRecord* device) { return device->Regs.ulHighPartRelocs; }
