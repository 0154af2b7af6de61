// Kernel services of the 2D display driver and the command-manager client.
#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "win/status.h"

namespace {

constexpr ULONG kInfoBytes = 112;
constexpr ULONG kInfoOlderBytes = 48;
constexpr ULONG kPropertyIfhOn = 1;
constexpr ULONG kPropertyIfhOff = 2;
constexpr ULONG kPropertyEmuFamily = 64;
constexpr ULONG kCapNoRelocs = 1u << 0;
constexpr ULONG kCapTiled = 1u << 3;
constexpr ULONG kCapCF = 1u << 4;

// Nothing checks that Fn matches the signature of slot `k`, so the type and the number must be
// changed together. A slot can be null, and the callers test for it before calling.
template <typename Fn>
Fn pfnSlot(const DeviceRecord* device, ULONG k) {
  return reinterpret_cast<Fn>(device->KernelServices.slot(k));
}

HANDLE hKs(const DeviceRecord* device) { return device->hDev2DServices; }

// One flag chooses the record that is sent and the record that the answer is read from. It must
// therefore stay the same from the call until the results have been taken; bKernelServicesQuery
// settles it once.
bool bLongRequest(const DeviceRecord* device) { return device->Ks.Info.ulFlags & KS_INFO_LONG_REQUEST; }
PVOID pRequest(DeviceRecord* device) {
  return bLongRequest(device) ? static_cast<PVOID>(&device->Ks.Req104) : static_cast<PVOID>(&device->Ks.Req64);
}

// Both forms are filled, so callers need not know which one pRequest will send. Everything is
// cleared first, including the output fields, so the results of an earlier call must be read
// before the next fill.
void vFillBufferRequests(DeviceRecord* device, ULONG flags, ULONG handle, ULONG bytes) {
  KernelServicesState& ks = device->Ks;
  std::memset(&ks.Req64, 0, sizeof(ks.Req64));
  std::memset(&ks.Req104, 0, sizeof(ks.Req104));
  ks.Req64.cjSize = sizeof(ks.Req64);
  ks.Req104.cjSize = sizeof(ks.Req104);
  ks.Req64.ulFlags = ks.Req104.ulFlags = flags;
  ks.Req64.hContext = ks.Req104.hContext = ks.hKsContext;
  ks.Req64.hBufferIn = ks.Req104.hBufferIn = handle;
  ks.Req64.cjBytes = ks.Req104.cjBytes = bytes;
}

// An empty entry answers ORRIN_ABSENT without a call, so callers can treat a lacking operation
// like any other failure.
ULONG ulKmmCall(DeviceRecord* device, ULONG entry, PVOID request, PVOID reply) {
  PFN_ORRIN_ENTRY pfn = device->OrrinEntries.entry(entry);
  if (!pfn) return ORRIN_ABSENT;
  return pfn(device->Ks.hKmmA, device->Ks.hKmmB, request, reply);
}

struct KmmRequest64 {
  ULONG aul[16];
};
// Words 0 and 1 hold the size and the context; the remaining words are zero, and callers set
// theirs from word 2 on. The context is read at this moment, so the request must be built after
// bKmmCreateContext has stored it.
KmmRequest64 KmmRequest(const DeviceRecord* device, ULONG size = 64) {
  KmmRequest64 r{};
  r.aul[0] = size;
  r.aul[1] = device->Ks.hKmmContext;
  return r;
}

// The fallback is returned explicitly on failure, even if the failed read has written to `v`.
ULONG ulSetting(DeviceRecord* device, PCSTR name, ULONG kind, ULONG fallback) {
  ULONG v = fallback;
  return bRegReadTyped(device, name, kind, &v) ? v : fallback;
}

}  // namespace

// Run this before vCmdBufRecordInit, whose path reads these values and also writes some back:
// ulOrrin, ulOrrinTrackMem and ulIFH are cleared there when the service behind them cannot be
// used.
void vCmdBufReadSettings(DeviceRecord* device) {
  CmdBufSettings& s = device->Ks.Settings;
  s.ulIFH = ulSetting(device, "IFH", REG_KIND_BOOL, 0);
  s.ulOrrin = ulSetting(device, "Orrin", REG_KIND_BOOL, 0);
  s.ulOrrinTrackMem = ulSetting(device, "OrrinTrackMem", REG_KIND_BOOL, 1);
  s.ulGemelEnableOrrinCF = ulSetting(device, "GemelEnableOrrinCF", REG_KIND_BOOL, 0);
  s.ulUseQSWait = ulSetting(device, "UseQSWait", REG_KIND_BOOL, 1);
  s.ulQSWaitTimeStamp = ulSetting(device, "QSWaitTimeStamp", REG_KIND_INT, 0);
  s.ulDozeplan = ulSetting(device, "Dozeplan", REG_KIND_INT, 0);
  s.ulSleepInUS = ulSetting(device, "SleepInUS", REG_KIND_INT, 100);
  s.ulUseDrmDmaVVBlt = ulSetting(device, "UseDrmDmaVVBlt", REG_KIND_BOOL, 0);
  s.ulUseDrmDmaVSBlt = ulSetting(device, "UseDrmDmaVSBlt", REG_KIND_BOOL, 0);
  s.ulOptimizeVSBlt = ulSetting(device, "OptimizeVSBlt", REG_KIND_BOOL, 0);
}

// Copies the service table into the device, asks slot 5 for its information and creates the
// context that later buffer requests carry. After the table has been copied, a failure still
// returns FALSE but leaves the slots filled.
BOOL bKernelServicesQuery(DeviceRecord* device) {
  if (!DriverCalls.pfnKernelServices) return FALSE;
  KernelServicesTable table{};
  table.cjSize = KS_TABLE_BYTES;
  table.ulVersion = KS_TABLE_VERSION;
  if (DriverCalls.pfnKernelServices(hKs(device), &table, KS_REQUEST_ID) != 0) return FALSE;
  device->KernelServices = table;
  KernelServicesState& ks = device->Ks;
  auto info = pfnSlot<PFN_KS_INFO>(device, 5);
  if (!info) return FALSE;
  std::memset(&ks.Info, 0, sizeof(ks.Info));
  ks.Info.cjSize = kInfoBytes;
  ULONG answer = info(hKs(device), &ks.Info);
  bool replyAllowsLong = false;
  // The 112-byte information record goes with context creation through slot 23. An answer of
  // KS_INFO_OLDER leads to a second try with 48 bytes and creation through slot 6, which returns
  // just a handle. Other answers end the query.
  if (answer == 0) {
    auto create = pfnSlot<PFN_KS_CREATE>(device, 23);
    if (!create) return FALSE;
    KsContextRequest req{};
    req.cjSize = sizeof(req);
    req.ulFlags = 0x8;
    KsContextReply reply{};
    reply.cjSize = sizeof(reply);
    if (create(hKs(device), &req, &reply) != 0) return FALSE;
    ks.hKsContext = reply.hContext;
    replyAllowsLong = reply.ulFlags & 0x8;
  } else if (answer == KS_INFO_OLDER) {
    // The refused call may have written part of the record, so it is cleared before the shorter
    // size is tried.
    std::memset(&ks.Info, 0, sizeof(ks.Info));
    ks.Info.cjSize = kInfoOlderBytes;
    if (info(hKs(device), &ks.Info) != 0) return FALSE;
    auto create = pfnSlot<PFN_KS_CREATE_OLD>(device, 6);
    if (!create || create(hKs(device), &ks.hKsContext) != 0) return FALSE;
  } else {
    return FALSE;
  }
  // The long request form needs two agreements: the flag in the information record and bit 0x8 in
  // the creation reply. The older path has no such reply, so the flag is cleared there even if the
  // service reported it.
  if (!replyAllowsLong) ks.Info.ulFlags &= ~KS_INFO_LONG_REQUEST;
  std::memset(&ks.Property, 0, sizeof(ks.Property));
  ks.Property.cjSize = sizeof(ks.Property);
  ks.Property.hContext = ks.hKsContext;
  // The emulated family is optional. If the feature bit, the slot or the service's consent is
  // lacking, the device's own request is withdrawn and the query still succeeds.
  if (device->bEmuChipFamilySet && device->ulEmuChipFamily) {
    auto property = pfnSlot<PFN_KS_PROPERTY>(device, 15);
    if (!(ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY)) {
      device->bEmuChipFamilySet = 0;
    } else {
      ks.Property.ulProperty = kPropertyEmuFamily;
      ks.Property.ulValue = device->ulEmuChipFamily;
      if (!property || property(hKs(device), &ks.Property) != 0) {
        device->bEmuChipFamilySet = 0;
      } else {
        ks.bEmuActive = 1;
      }
    }
  }
  // Leaves both request records with valid sizes and the new context before a buffer is asked for.
  vFillBufferRequests(device, 0, 0, 0);
  return TRUE;
}

HRESULT lKernelServicesInit(DeviceRecord* device) { return bKernelServicesQuery(device) ? S_OK : E_NOTIMPL; }

// ---- the memory manager behind slot 16 ----

ULONG ulMemMgrCall(DeviceRecord* device, ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  auto call = pfnSlot<PFN_KS_MEMMGR>(device, 16);
  if (!call) return ERROR_NOT_SUPPORTED;
  return call(hKs(device), operation, inSize, in, outSize, out);
}

namespace {
// The connection is kept as bytes, so words are copied out instead of read through a cast pointer.
// Word 2, the handle, starts at byte 8.
ULONG ulConnWord(const DeviceRecord* device, ULONG which, ULONG word) {
  ULONG v;
  std::memcpy(&v, device->abMemMgrConn[which] + word * 4, 4);
  return v;
}
}  // namespace

// A handle of 0 means that the connection is not open; bMemMgrOpen and vMemMgrClose both depend on
// this. The mask keeps the index at 0 or 1.
ULONG ulMemMgrConnection(const DeviceRecord* device, ULONG which) { return ulConnWord(device, which & 1, 2); }
ULONG ulMemMgrConnFlags(const DeviceRecord* device, ULONG which) { return ulConnWord(device, which & 1, 1); }

// May be called again after a partial failure, because connections with a handle are skipped.
// FALSE means that at least one is lacking; the other may be open and still has to go through
// vMemMgrClose.
BOOL bMemMgrOpen(DeviceRecord* device) {
  static constexpr ULONG kIds[2] = {MM_OPEN_PRIMARY, MM_OPEN_SECONDARY};
  BOOL ok = TRUE;
  for (ULONG which = 0; which < 2; ++which) {
    if (ulMemMgrConnection(device, which)) continue;
    ULONG request[MM_CONN_BYTES / 4] = {MM_CONN_BYTES, kIds[which]};
    ULONG reply[MM_CONN_BYTES / 4] = {MM_CONN_BYTES};
    ULONG answer = ulMemMgrCall(device, MM_OPEN, sizeof(request), request, sizeof(reply), reply);
    // The handle word must be inside what the manager filled.
    if (!bMemMgrReplyCovers(answer, reply, 12) || reply[2] == 0) {
      ok = FALSE;
      continue;
    }
    std::memcpy(device->abMemMgrConn[which], reply, sizeof(reply));
  }
  // The tiled layout is switched on only if the long request form is agreed and both connections
  // report it. Nothing is switched off here, so an earlier 1 survives.
  if ((device->Ks.Info.ulFlags & KS_INFO_LONG_REQUEST) && (ulMemMgrConnFlags(device, 0) & MM_CONN_TILED) &&
      (ulMemMgrConnFlags(device, 1) & MM_CONN_TILED)) {
    device->ulTiledLayoutMode = 1;
  }
  return ok;
}

void vMemMgrClose(DeviceRecord* device) {
  for (ULONG which = 0; which < 2; ++which) {
    if (!ulMemMgrConnection(device, which)) continue;
    ulMemMgrCall(device, MM_CLOSE, MM_CONN_BYTES, device->abMemMgrConn[which], 0, nullptr);
    // Clearing the record zeroes its handle, which makes a second close harmless and lets
    // bMemMgrOpen open the connection anew.
    std::memset(device->abMemMgrConn[which], 0, MM_CONN_BYTES);
  }
}

// ---- surface layouts at the memory manager ----

namespace {

ULONG ulElementCode(const SurfRecord* surface) {
  const ULONG block = ulBlockFormatBytes(surface->ulFormatCode);
  const ULONG bits = block ? block : surface->ulBpp;
  switch (bits) {
    case 8: return 2;
    case 16: return 4;
    case 64: return 26;
    case 128: return 35;
    default: return 6;
  }
}

bool bSliceLayoutApart(const DeviceRecord* device, const SurfRecord* surface) {
  return device->Surf.ulSliceLayoutApart && surface->ulSlices > 1;
}

// Sends a layout record, and the shorter form of layout A once when the size is refused.
ULONG ulSendLayout(DeviceRecord* device, ULONG operation, ULONG* record, bool tiled) {
  record[0] = 80;
  ULONG answer = ulMemMgrCall(device, operation, 80, record, 0, nullptr);
  if (answer != MM_SIZE_REFUSED) return answer;
  ULONG size = tiled ? 80 : 48;
  record[0] = size;
  return ulMemMgrCall(device, operation, size, record, 0, nullptr);
}

}  // namespace

// The surface flag makes repeated calls harmless. It is set only after the manager has accepted
// the layout, so a failed registration can be tried again.
BOOL bKmmRegisterSurface(DeviceRecord* device, SurfRecord* surface) {
  if (surface->ulSurfFlags & SURF_FLAG_LAYOUT_REGISTERED) return TRUE;
  const bool tiled = device->ulTiledLayoutMode != 0;
  ULONG r[20] = {};
  r[1] = 1;
  r[2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surface->Alloc.hMem));
  r[3] = ulSurfFormatClass((surface->ulSurfFlags >> SURF_FORMAT_INDEX_SHIFT) & SURF_FORMAT_INDEX_MASK, surface->ulBpp);
  r[4] = surface->ulPitch;
  ULONG slices = 0, slicePitch = 0;
  if (bSliceLayoutApart(device, surface)) {
    r[5] = surface->ulRows;
    slices = surface->ulSlices;
    slicePitch = surface->ulSlicePitch;
  } else {
    // Without separate slices the surface is described as one tall image: 64 rows and 6 slices
    // give 384 rows. A slice count of 0 counts as 1, and the slice words of the record stay 0.
    r[5] = surface->ulRows * (surface->ulSlices ? surface->ulSlices : 1);
  }
  r[6] = static_cast<ULONG>(surface->ullSurfGpuAddr);
  // The tiled record has the high half of the address in word 7, and the fields after it sit one
  // word later than in the other form: element code 9 instead of 8, slices 11 instead of 10, slice
  // pitch 12 instead of 11, tile word 13 instead of 12.
  if (tiled) {
    r[7] = static_cast<ULONG>(surface->ullSurfGpuAddr >> 32);
    r[9] = ulElementCode(surface);
    r[11] = slices;
    r[12] = slicePitch;
    r[13] = surface->ulTileWord;
    r[14] = surface->ulTileParams & 0xFFFF;
  } else {
    r[8] = ulElementCode(surface);
    r[10] = slices;
    r[11] = slicePitch;
    r[12] = surface->ulTileWord;
  }
  if (ulSendLayout(device, tiled ? MM_REGISTER_LAYOUT_TILED : MM_REGISTER_LAYOUT, r, tiled) != 0) return FALSE;
  surface->ulSurfFlags |= SURF_FLAG_LAYOUT_REGISTERED;
  return TRUE;
}

// The layout is named by the memory handle and the GPU address, so call this before either
// changes. The tiled mode must also be the one used at registration, because it chooses the
// operation and the record form. The flag is cleared whatever the manager answers.
void vKmmUnregisterSurface(DeviceRecord* device, SurfRecord* surface) {
  if (!(surface->ulSurfFlags & SURF_FLAG_LAYOUT_REGISTERED)) return;
  const bool tiled = device->ulTiledLayoutMode != 0;
  ULONG r[20] = {};
  r[2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surface->Alloc.hMem));
  r[6] = static_cast<ULONG>(surface->ullSurfGpuAddr);
  if (tiled) r[7] = static_cast<ULONG>(surface->ullSurfGpuAddr >> 32);
  ulSendLayout(device, tiled ? MM_UNREGISTER_LAYOUT_TILED : MM_UNREGISTER_LAYOUT, r, tiled);
  surface->ulSurfFlags &= ~SURF_FLAG_LAYOUT_REGISTERED;
}

// Returns the manager's status, so success is ORRIN_OK and not TRUE. The stored handle is zeroed
// first; after a failure vCmdBufRecordDestroy then sees that there is no context to destroy.
ULONG bKmmCreateContext(DeviceRecord* device) {
  KernelServicesState& ks = device->Ks;
  ks.hKmmContext = 0;
  KmmRequest64 req{};
  req.aul[0] = 64;
  req.aul[1] = 1;
  req.aul[2] = ks.Settings.ulIFH ? 7 : 6;
  KmmRequest64 reply{};
  reply.aul[0] = 64;
  ULONG answer = ulKmmCall(device, ORRIN_CREATE_CONTEXT, &req, &reply);
  if (answer != ORRIN_OK) return answer;
  ks.hKmmContext = reply.aul[1];
  // Each of the low five bits becomes its own 0 or 1 word: a reply of 0x9 sets entries 0 and 3 and
  // clears 1, 2 and 4.
  for (ULONG i = 0; i < 5; ++i) ks.aulKmmCaps[i] = (reply.aul[2] >> i) & 1;
  return answer;
}

void vKmmDestroyContext(DeviceRecord* device) {
  KmmRequest64 req = KmmRequest(device);
  ulKmmCall(device, ORRIN_DESTROY_CONTEXT, &req, nullptr);
  device->Ks.hKmmContext = 0;
}

// Tries the command manager if the setting asks for it. bKmmInUse records whether it is really
// used, and the other functions choose their path by that flag.
BOOL bKmmOpen(DeviceRecord* device) {
  KernelServicesState& ks = device->Ks;
  CmdBuf* cur = &device->CmdBufs.Cur;
  BOOL opened = FALSE;
  ks.bKmmInUse = 0;
  if (ks.Settings.ulOrrin) {
    std::memset(&device->OrrinEntries, 0, sizeof(device->OrrinEntries));
    device->OrrinEntries.cjSize = ORRIN_ENTRY_BYTES;
    // Both handles must be in place before the context is created, because ulKmmCall passes them
    // with each call.
    ks.hKmmA = device->hDev2DServices;
    ks.hKmmB = nullptr;
    ULONG request[16] = {64, ORRIN_INIT_VERSION, 1};
    auto open = DriverCalls.pfnOpenCommandManager;
    if (open && open(ks.hKmmA, 0, request, &device->OrrinEntries) == ORRIN_OK &&
        bKmmCreateContext(device) == ORRIN_OK) {
      opened = TRUE;
      ks.bKmmInUse = 1;
      // Capability 0 turns relocation records off; without it mode 1 is used, and submission then
      // closes the relocation list. Capability 3 overwrites the tiled mode that bMemMgrOpen may
      // have chosen.
      cur->ulRelocMode = ks.aulKmmCaps[0] ? 0 : 1;
      device->ulTiledLayoutMode = ks.aulKmmCaps[3] ? 1 : 0;
      // If CF was asked for and capability 4 is absent, the new context is given up again and the
      // device works through the direct kernel services, with relocations off.
      if (ks.Settings.ulGemelEnableOrrinCF == 1 && !ks.aulKmmCaps[4]) {
        vKmmDestroyContext(device);
        ks.bKmmInUse = 0;
        ks.Settings.ulOrrin = 0;
        cur->ulRelocMode = 0;
      }
    } else {
      ks.Settings.ulOrrin = 0;
    }
  }
  if (!ks.bKmmInUse) ks.Settings.ulOrrinTrackMem = 0;
  return opened;
}

// The IFH property is sent only on the direct path and only for buffer 0, since it belongs to the
// one kernel context that the buffers share. If switching it on fails, the setting is cleared so
// that later code sees what is in force; a failed switch-off changes nothing.
void vCmdBufRecordInit(CmdBuf* cmdbuf, DeviceRecord* device) {
  bKmmOpen(device);
  if (device->Ks.bKmmInUse || cmdbuf->ulWhich != 0) return;
  KernelServicesState& ks = device->Ks;
  bool ifh = ks.Settings.ulIFH == 1;
  ks.Property.ulProperty = ifh ? kPropertyIfhOn : kPropertyIfhOff;
  ks.Property.ulValue = 0;
  auto property = pfnSlot<PFN_KS_PROPERTY>(device, 15);
  if ((!property || property(hKs(device), &ks.Property) != 0) && ifh) ks.Settings.ulIFH = 0;
}

// The kernel context is destroyed before slot 4 is called, and slot 4 is used only if slot 11
// exists. The command manager's context is separate and goes last, if there is one.
void vCmdBufRecordDestroy(CmdBuf*, DeviceRecord* device) {
  KernelServicesState& ks = device->Ks;
  if (auto destroy = pfnSlot<PFN_KS_CONTEXT>(device, 11)) {
    destroy(hKs(device), ks.hKsContext);
    if (auto close = pfnSlot<PFN_KS_NONE>(device, 4)) close(hKs(device));
  }
  if (ks.hKmmContext) vKmmDestroyContext(device);
  ks.bKmmInUse = 0;
}

// Gets storage for a whole buffer from the kernel service. The answer comes back in the same
// record that was sent, so it must be read before the next vFillBufferRequests.
void vCmdBufAcquireDirect(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  KernelServicesState& ks = device->Ks;
  CmdBufDesc& d = cmdbuf->Desc;
  vFillBufferRequests(device, 0, 0, d.ulSizeDwords * 4);
  auto get = pfnSlot<PFN_KS_BUFFER>(device, 2);
  ULONG answer = ERROR_GEN_FAILURE;
  // The service may ask again; it may not keep the device spinning forever.
  for (ULONG tries = 0; get && tries < CMDBUF_RETRY_LIMIT; ++tries) {
    answer = get(hKs(device), pRequest(device));
    if (answer != KS_RETRY) break;
  }
  if (answer == KS_RETRY) ks.ulAcquireGiveUps++;
  // The scratch memory lets callers go on writing commands without a check at each one. Submission
  // recognises the pointer and counts such a buffer as lost.
  if (answer != 0) {
    d.pulStorage = cmdbuf->pulScratch;
    d.hBuffer = 0;
    d.pRelocBase = nullptr;
    return;
  }
  if (bLongRequest(device)) {
    d.hBuffer = ks.Req104.hBufferOut;
    d.pulStorage = ks.Req104.pulStorage;
    d.aulExtra[0] = ks.Req104.ulExtra0;
    d.aulExtra[1] = ks.Req104.ulExtra1;
  } else {
    d.hBuffer = ks.Req64.hBufferOut;
    d.pulStorage = ks.Req64.pulStorage;
    d.aulExtra[0] = ks.Req64.ulExtra0;
    // The short form has one extra word, so the second is cleared to keep a value from an earlier
    // buffer out.
    d.aulExtra[1] = 0;
  }
  d.pRelocBase = nullptr;
  if (!d.pulStorage) d.pulStorage = cmdbuf->pulScratch;
}

// The reply must bring both the storage in word 2 and the relocation list in word 6. Unlike the
// direct path there is no fallback to scratch: a failure leaves the storage pointer null for the
// caller to test.
void vCmdBufAcquireKmm(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  CmdBufDesc& d = cmdbuf->Desc;
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = 0;
  req.aul[3] = 4;
  req.aul[4] = d.ulSizeDwords * 4;
  req.aul[5] = 0x20000;
  req.aul[6] = cmdbuf->ulWhich;
  KmmRequest64 reply{};
  reply.aul[0] = 64;
  if (ulKmmCall(device, ORRIN_CREATE_SYSTEM_ALLOCATION, &req, &reply) != ORRIN_OK || reply.aul[6] == 0 ||
      reply.aul[2] == 0) {
    d.pulStorage = nullptr;
    return;
  }
  d.hBuffer = reply.aul[1];
  d.pulStorage = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(reply.aul[2]));
  d.pRelocBase = reinterpret_cast<CmdBufReloc*>(static_cast<ULONG_PTR>(reply.aul[6]));
}

ULONGLONG ullCmdBufSubmitDirect(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  KernelServicesState& ks = device->Ks;
  CmdBufDesc& d = cmdbuf->Desc;
  // ulLeft counts the unused dwords, so a buffer of 1024 with 1000 left submits 24 dwords, or 96
  // bytes.
  ULONG bytes = (d.ulSizeDwords - cmdbuf->ulLeft) * 4;
  ks.bLastSubmitLost = 0;
  if (d.pulStorage == cmdbuf->pulScratch || !d.pulStorage) {
    // Nothing could hold these commands: say so instead of dropping them unseen.
    if (bytes) {
      ks.ulDroppedBuffers++;
      ks.bLastSubmitLost = 1;
    }
    d.pulStorage = nullptr;
    return 0;
  }
  vFillBufferRequests(device, KS_SUBMIT_FLAGS, d.hBuffer, bytes);
  // With multi-GPU mode off the buffer's own mask is ignored and the commands go to GPU 0 alone.
  ULONG mask = bMgpuModeOn(device) ? cmdbuf->ulGpuMask : 1;
  ks.Req64.pulStorage = ks.Req104.pulStorage = d.pulStorage;
  ks.Req64.ulGpuMask = ks.Req104.ulGpuMask = mask;
  auto submit = pfnSlot<PFN_KS_BUFFER>(device, 8);
  ULONGLONG stamp = 0;
  if (submit && submit(hKs(device), pRequest(device)) == 0) {
    stamp = bLongRequest(device) ? ks.Req104.ullStamp : ks.Req64.ullStamp;
  } else {
    ks.ulSubmitFailures++;
    ks.bLastSubmitLost = 1;
    // The release must come before the storage pointer is cleared, because vCmdBufReleaseDirect
    // does nothing for a null pointer. It also refills the request records, which is harmless here
    // since no stamp is taken on this path.
    vCmdBufReleaseDirect(cmdbuf);
  }
  d.pulStorage = nullptr;
  d.aulExtra[0] = d.aulExtra[1] = 0;
  return stamp;
}

ULONGLONG ullCmdBufSubmitKmm(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  KernelServicesState& ks = device->Ks;
  CmdBufDesc& d = cmdbuf->Desc;
  ks.bLastSubmitLost = 0;
  if (cmdbuf->ulRelocMode == 1 && cmdbuf->pRelocCur) {
    // The reservation always leaves this entry free.
    *cmdbuf->pRelocCur++ = CmdBufReloc{0, 1, 0, 0};
  }
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = d.hBuffer;
  req.aul[3] = (d.ulSizeDwords - cmdbuf->ulLeft) * 4;
  ULONG mask = bMgpuModeOn(device) ? cmdbuf->ulGpuMask : 1;
  // Bit 0 is the present mark, bits 3 to 10 the GPU mask and bit 11 the second buffer. A marked
  // second buffer with mask 3 gives 0x1 + 0x18 + 0x800 = 0x819. The mask is cut to eight bits so
  // that it cannot reach bit 11.
  req.aul[4] = (cmdbuf->bPresentMark ? 1 : 0) | ((mask & 0xFF) << 3) | (cmdbuf->ulWhich ? 0x800 : 0);
  // The mark belongs to one submission; left set, it would also label the next buffer.
  cmdbuf->bPresentMark = 0;
  ULONG reply[18] = {72};
  ULONGLONG stamp = 0;
  if (ulKmmCall(device, ORRIN_SUBMIT_COMMANDS, &req, reply) == ORRIN_OK) {
    stamp = reply[2] | static_cast<ULONGLONG>(reply[3]) << 32;
    // The success reply brings a storage pointer along, so here, unlike on the direct path, the
    // buffer has storage after a submission.
    d.pulStorage = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(reply[6]));
  } else {
    ks.ulSubmitFailures++;
    ks.bLastSubmitLost = 1;
    vCmdBufReleaseKmm(cmdbuf);
    d.pulStorage = nullptr;
  }
  return stamp;
}

void vCmdBufReleaseDirect(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  CmdBufDesc& d = cmdbuf->Desc;
  if (d.pulStorage && d.pulStorage != cmdbuf->pulScratch) {
    vFillBufferRequests(device, 0, d.hBuffer, 0);
    if (auto release = pfnSlot<PFN_KS_BUFFER>(device, 3)) release(hKs(device), pRequest(device));
  }
  d.pulStorage = nullptr;
  d.aulExtra[0] = d.aulExtra[1] = 0;
}

// Called by ullCmdBufSubmitKmm after a failed submission. The allocation is named by handle alone,
// so this works even if the storage pointer is already null.
void vCmdBufReleaseKmm(CmdBuf* cmdbuf) {
  DeviceRecord* device = cmdbuf->pDev;
  CmdBufDesc& d = cmdbuf->Desc;
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = d.hBuffer;
  req.aul[3] = 0x2;
  ulKmmCall(device, ORRIN_DESTROY_ALLOCATION, &req, nullptr);
  d.pulStorage = nullptr;
  d.pRelocBase = nullptr;
}

// Answers 1 for done, 0 for still pending and -1 for a failed call, so a plain truth test would
// take a failure for completion. `cmdbuf` may be null; the buffer handle and index are then sent
// as 0.
LONG lKmmFenceDone(ULONGLONG stamp, DeviceRecord* device, CmdBuf* cmdbuf, ULONG waitMode) {
  if (!device->OrrinEntries.entry(ORRIN_LOOKUP_MAPPING)) return 1;  // nothing could ever tell
  ULONG req[18] = {72, device->Ks.hKmmContext};
  req[2] = cmdbuf ? cmdbuf->Desc.hBuffer : 0;
  req[4] = static_cast<ULONG>(stamp);
  req[5] = static_cast<ULONG>(stamp >> 32);
  req[6] = waitMode & 3;
  req[7] = cmdbuf ? cmdbuf->ulWhich : 0;
  ULONG reply[16] = {64};
  if (ulKmmCall(device, ORRIN_LOOKUP_MAPPING, req, reply) != ORRIN_OK) return -1;
  return reply[1] == ORRIN_FENCE_COMPLETE ? 1 : 0;
}

// Gives the same three answers as lKmmFenceDone, but a lacking slot is -1 here, where the other
// function reports 1.
LONG lKsFenceDone(DeviceRecord* device, ULONGLONG stamp, ULONG waitMode) {
  auto query = pfnSlot<PFN_KS_FENCE>(device, 14);
  if (!query) return -1;
  ULONG answer = query(hKs(device), device->Ks.hKsContext, waitMode ? KS_FENCE_PENDING : 0,
                       static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32));
  if (answer == 0) return 1;
  return answer == KS_FENCE_PENDING ? 0 : -1;
}

ULONG ulKmmEntry(DeviceRecord* device, ULONG entry, PVOID request, PVOID reply) {
  return ulKmmCall(device, entry, request, reply);
}

void vKsStartGpu(DeviceRecord* device) {
  if (auto start = pfnSlot<PFN_KS_NONE>(device, 9)) start(hKs(device));
}

// Uses the same operation as vCmdBufReleaseKmm, with a 64-bit value added as low word 4 and high
// word 5. The manager's status is returned.
ULONG vKmmFreeAllocation(DeviceRecord* device, ULONG handle, ULONGLONG value) {
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = handle;
  req.aul[3] = 0x2;
  req.aul[4] = static_cast<ULONG>(value);
  req.aul[5] = static_cast<ULONG>(value >> 32);
  return ulKmmCall(device, ORRIN_DESTROY_ALLOCATION, &req, nullptr);
}

ULONG ulKmmUnlock(DeviceRecord* device, ULONG handle, ULONG lockWord) {
  ULONG req[18] = {72, device->Ks.hKmmContext, handle, lockWord};
  return ulKmmCall(device, ORRIN_UNLOCK_ALLOCATION, req, nullptr);
}

ULONG ulKmmMakeResident(DeviceRecord* device, ULONG handle, PVOID reply) {
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = handle;
  return ulKmmCall(device, ORRIN_MAKE_RESIDENT, &req, reply);
}

ULONG vKmmSetAllocationField(DeviceRecord* device, ULONG handle, ULONG value) {
  KmmRequest64 req = KmmRequest(device);
  req.aul[2] = handle;
  req.aul[3] = value;
  return ulKmmCall(device, ORRIN_SET_ALLOCATION_FIELD, &req, nullptr);
}

// With capability 0 the reply passes through untouched. Otherwise some words are zeroed after the
// call, and capability 3 decides which, because the offsets differ between the two reply forms.
// `reply` must therefore reach at least through byte 151.
ULONG ulKmmQueryHeap(DeviceRecord* device, PVOID request, PVOID reply) {
  ULONG answer = ulKmmCall(device, ORRIN_QUERY_HEAP, request, reply);
  if (answer == ORRIN_ABSENT || !reply || device->Ks.aulKmmCaps[0]) return answer;
  auto* w = static_cast<ULONG*>(reply);
  if (device->Ks.aulKmmCaps[3]) {
    w[128 / 4] = w[132 / 4] = w[144 / 4] = w[148 / 4] = 0;
  } else {
    w[64 / 4] = w[144 / 4] = w[148 / 4] = 0;
  }
  return answer;
}

// A failed call returns 0, which a caller cannot tell from a zero in word 3 of the reply.
ULONG ulKmmLookupMapping(DeviceRecord* device) {
  ULONG req[18] = {72, device->Ks.hKmmContext};
  req[6] = 0x4;
  ULONG reply[16] = {64};
  if (ulKmmCall(device, ORRIN_LOOKUP_MAPPING, req, reply) != ORRIN_OK) return 0;
  return reply[3];
}

// The stored feature bit is tested first and saves a call when it is clear. The second question
// uses a local record, so the stored flags, including the long request decision of
// bKernelServicesQuery, are not overwritten.
BOOL bKmmHasFeature(DeviceRecord* device) {
  if (!(device->Ks.Info.ulFeatures & KS_FEATURE_KMM)) return FALSE;
  auto info = pfnSlot<PFN_KS_INFO>(device, 5);
  if (!info) return FALSE;
  KsInfoRecord fresh{};
  fresh.cjSize = kInfoBytes;
  return info(hKs(device), &fresh) == 0 && (fresh.ulFeatures & KS_FEATURE_KMM) ? TRUE : FALSE;
}
