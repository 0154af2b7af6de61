// The family-6 layer frame.
#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "core/packet_writers.h"
#include "core/surf_internal.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl6/hwl6.h"
#include "hwl6/gdi.h"
#include "hwl6/mgpu.h"
#include "hwl6/perf_counters.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "hwl6/fetch_program.h"
#include "hwl6/flip.h"
#include "hwl6/multisample.h"
#include "hwl6/queries.h"
#include "hwl6/shaders.h"
#include "hwl6/shadow.h"
#include "hwl6/textures.h"
#include "hwl6/validate.h"
#include "hwl6/vertex_input.h"
#include "hwl6/surface_notify.h"
#include "hwl6/surface_slots.h"
#include "win/status.h"

// Brings the family-6 layer up on a device and takes it down again. dHwl6FillDispatch has to run
// first: it turns away unsupported revisions, allocates the private record, pulses a register,
// computes the offset tables and fills the dispatch table. dHwl6Enable then uses that record to
// hold the address calculator, the blit library and the sync block, created in that order.
// vHwl6Teardown, reached through dHwl6Disable, releases them together with the record, so enabling
// again needs a new fill.
ULONG Hwl6TexResourceOffset[2][16];
ULONG Hwl6SamplerOffset[2][16];
ULONG Hwl6FetchResourceOffset[16];

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kSyncBlockBytes = 48, kSyncBlockAlign = 16;
// Sizes of the layer's records that their own units will lay out.
constexpr ULONG kTextureHwBytes = HWL6_TEXTURE_BYTES;
constexpr ULONG kPixelShaderHwBytes = HWL6_PS_OBJECT_BYTES;
// This size and the next are plain numbers, so the compiler does not tie them to the layout of a
// record.
constexpr ULONG kSurfaceBackingBytes = 64;
constexpr ULONG kResourceHwBytes = 128;
constexpr ULONG kVertexShaderHwBytes = HWL6_VS_OBJECT_BYTES;
constexpr ULONG kVertexDeclHwBytes = HWL6_DECL_OBJECT_BYTES;
constexpr ULONG kQueryBytes = HWL_QUERY_BYTES;

// Sizes come first, then the slots that point to stubs or to helpers without a family-6 version of
// their own.
void vFillSizesAndStubs(HwlDispatchTable* t) {
  t->cjSettings = HWL6_SETTINGS_BYTES;
  t->cjSurface = HWL6_SURFACE_BYTES;
  t->cjSurfaceHw = HWL6_SURFACE_HW_BYTES;
  t->bPackMipChain = t->bPackCubeMap = t->bPackMipCube = 1;
  t->cjTextureHw = kTextureHwBytes;
  t->cjPixelShaderHw = kPixelShaderHwBytes;
  t->cjSurfaceBacking = kSurfaceBackingBytes;
  t->cjResourceHw = kResourceHwBytes;
  t->cjVertexShaderHw = kVertexShaderHwBytes;
  t->cjVertexDeclHw = kVertexDeclHwBytes;
  t->cjQuery = kQueryBytes;
  t->pfnCanCreateSurface = dHwlCanCreateSurfaceStub;
  // An operation with nothing to do here still gets a stub and not null. The cast only makes the
  // function fit the slot's type; the compiler no longer compares parameter lists, so a changed
  // signature has to be matched by hand at the place of call.
  t->pfnBeginScene = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnEndScene = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnPerfFrameHook = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnPerfExtraSize = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnSpare97 = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnMgpuSyncHook = reinterpret_cast<HwlOp>(&vHwlEmptyStub);
  t->pfnSpare102 = reinterpret_cast<HwlOp>(&vHwlEmptyStub);
  t->pfnValidateTextureStageState = reinterpret_cast<HwlOp>(&dHwlValidateTextureStageState);
  t->pfnPerfStateFree = reinterpret_cast<HwlOp>(&dHwlPerfStateFree);
  t->pfnPerfCounterValidate = reinterpret_cast<HwlOp>(&dHwlPerfCounterValidate);
}

// These assignments need no cast, so the compiler checks each signature against its slot.
void vFillSurfaceSlots(HwlDispatchTable* t) {
  t->pfnSurfaceCreate = dHwl6SurfaceCreate;
  t->pfnSurfaceFinish = dHwl6SurfaceFinish;
  t->pfnSurfaceDestroy = dHwl6SurfaceDestroy;
  t->pfnSurfaceBeginCpuAccess = dHwl6SurfaceBeginCpuAccess;
  t->pfnSurfaceEndCpuAccess = dHwl6SurfaceEndCpuAccess;
  t->pfnTiledLinearCopy = dHwl6TiledLinearCopy;
  t->pfnSurfaceAllocMetadata = dHwl6SurfaceAllocMetadata;
  t->pfnSurfaceFreeMetadata = dHwl6SurfaceFreeMetadata;
}

// Clears, flips, target changes and state flushing are set here along with the blits. The entries
// without a cast must keep the exact signature of their slots.
void vFillBlitSlots(HwlDispatchTable* t) {
  t->pfnColorFill = dHwl6ColorFill;
  t->pfnUploadFromSysMem = dHwl6UploadFromSysMem;
  t->pfnCopyToSurface = dHwl6CopyToSurface;
  t->pfnReadbackToSysMem = dHwl6ReadbackToSysMem;
  t->pfnBlt = dHwl6Blt;
  t->pfnSurfaceCopy = reinterpret_cast<HwlOp>(&dHwl6SurfaceCopy);
  t->pfnClear = reinterpret_cast<HwlOp>(&dHwl6Clear);
  t->pfnFlip = dHwl6Flip;
  t->pfnGetVBlankStatus = dHwl6GetVBlankStatus;
  t->pfnGetScanLine = dHwl6GetScanLine;
  t->pfnSurfaceNotify = dHwl6SurfaceNotify;
  t->pfnContextDestroy = reinterpret_cast<HwlOp>(&dHwl6ContextDestroy);
  t->pfnSetRenderTarget = reinterpret_cast<HwlOp>(&dHwl6SetRenderTarget);
  t->pfnSetDepthStencil = reinterpret_cast<HwlOp>(&dHwl6SetDepthStencil);
  t->pfnSetSpecialRenderState = reinterpret_cast<HwlOp>(&bHwl6SetSpecialRenderState);
  t->pfnFlushState = reinterpret_cast<HwlOp>(&dHwl6FlushState);
  t->pfnReemitState = dHwl6ReemitState;
  t->pfnValidateState = reinterpret_cast<HwlOp>(&dHwl6ValidateState);
}

void vFillMsaaSlots(HwlDispatchTable* t) {
  t->pfnBuildTextureDesc = reinterpret_cast<HwlOp>(&dHwl6BuildTextureDesc);
  t->pfnMsaaSurfaceCreate = reinterpret_cast<HwlOp>(&dHwl6MsaaSurfaceCreate);
  t->pfnMsaaResolve = reinterpret_cast<HwlOp>(&dHwl6MsaaResolve);
  t->pfnTargetCopy = reinterpret_cast<HwlOp>(&dHwl6TargetCopy);
}

void vFillQuerySlots(HwlDispatchTable* t) {
  t->pfnQueryCreate = reinterpret_cast<HwlOp>(&dHwl6QueryCreate);
  t->pfnQueryDestroy = reinterpret_cast<HwlOp>(&dHwl6QueryDestroy);
  t->pfnQueryIssue = reinterpret_cast<HwlOp>(&dHwl6QueryIssue);
  t->pfnQueryGetData = reinterpret_cast<HwlOp>(&dHwl6QueryGetData);
}

void vFillShaderSlots(HwlDispatchTable* t) {
  t->pfnPixelShaderCreate = reinterpret_cast<HwlOp>(&dHwl6PixelShaderCreate);
  t->pfnPixelShaderDestroy = reinterpret_cast<HwlOp>(&dHwl6PixelShaderDestroy);
  t->pfnFinishShaderPrograms = reinterpret_cast<HwlOp>(&dHwl6FinishShaderPrograms);
  t->pfnVertexShaderCreate = reinterpret_cast<HwlOp>(&dHwl6VertexShaderCreate);
  t->pfnVertexShaderDestroy = reinterpret_cast<HwlOp>(&dHwl6VertexShaderDestroy);
  t->pfnVertexDeclCreate = reinterpret_cast<HwlOp>(&dHwl6VertexDeclCreate);
  t->pfnVertexDeclDestroy = reinterpret_cast<HwlOp>(&dHwl6VertexDeclDestroy);
}

// Setting 1 gives 0, setting 3 gives 2, and everything else, 0 included, gives 1.
ULONG ulTxReqSelector(ULONG setting) { return setting == 1 ? 0 : setting == 3 ? 2 : 1; }

HRESULT dHwl6OpenBltLib(DeviceRecord* device, Hwl6Private* priv) {
  // Words not set below stay zero. The library finds its parameters by position, so the indices
  // are part of its interface and cannot be renumbered.
  ULONG params[42] = {};
  // A device whose record has no family tail gets the library's defaults.
  if (const Hwl6Settings* t = pHwl6Settings(device)) {
    params[0] = t->ulHybridGemel;
    params[1] = t->ulTilingConfig;
    params[2] = t->ulRenderBackendCount;
    params[3] = ulTxReqSelector(t->ulTXReqSize);
    params[5] = t->ulUseColorClearOpt;
    params[39] = t->ulHighPartRelocs;
    params[40] = t->ulForceVFetchFrmTCache;
  } else {
    // Without settings this is 1, the selector for setting 0.
    params[3] = ulTxReqSelector(0);
  }
  // The library is handed the address calculator, so that must have been created before this call.
  params[41] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(priv->hSurfAddr));
  // A failure of any kind is reported as E_FAIL; the library's own code is not passed on.
  return dHwCreateBltLib(device, params, &priv->hBltDevice, &priv->hBltContext) == S_OK ? S_OK : E_FAIL;
}

}  // namespace

// The block orders the 3D engine and the DMA engine; it goes with the second command buffer, and the
// DMA copy path is available only with both.
void vHwl6InitSyncBlock(DeviceRecord* device, Hwl6Private* priv) {
  // The allocation and its valid flag go together to the init here and to the free below. A null
  // record makes both functions do nothing.
  if (priv) vHwlInitEngineSyncBlock(device, &priv->EngineSyncAlloc, &priv->bEngineSyncValid, kSyncBlockAlign, kSyncBlockBytes);
}

void vHwl6FreeSyncBlock(DeviceRecord* device, Hwl6Private* priv) {
  if (priv) vHwlFreeEngineSyncBlock(device, &priv->EngineSyncAlloc, &priv->bEngineSyncValid);
}

namespace {

// On band A's chips a value 6 of "AARM" gives way to the common field after it.
void vHwl6AarmOnBandA(DeviceRecord* device) {
  HwlSettings* s = device->pSettings;
  if (!s || !bHwl6BandA(ulChipCode(device), ulChipRevision(device))) return;
  // Fails the build if the two settings are ever moved apart, since the rule speaks of the field
  // that follows.
  static_assert(SET_AADefaultMode == SET_AARM + 1);
  // With a default of 2, a value of 6 becomes 2; other values stay as they were set.
  if (s->aulWord[SET_AARM] == 6) s->aulWord[SET_AARM] = s->aulWord[SET_AADefaultMode];
}

}  // namespace

HRESULT dHwl6CheckRevision(ULONG chipCode, ULONG revision) {
  // Chip 70 is refused up to revision 2, chips 71 and 72 also at revisions 21 and 22. So chip 71
  // at 21 is refused, while chip 70 at 21 and chip 71 at 3 are accepted.
  if (chipCode == 70 && revision <= 2) return E_NOTIMPL;
  if ((chipCode == 71 || chipCode == 72) && (revision <= 2 || revision == 21 || revision == 22)) return E_NOTIMPL;
  return S_OK;
}

// Works out the writes without touching the register. A nonzero value without the pulse bit gives
// two writes, first with the bit added and then the value itself. If the bit is already set only
// the value is written, and for 0 only the bit, so the count is 1 or 2.
ULONG ulHwl6PulseWrites(ULONG first, ULONG writes[2]) {
  ULONG n = 0;
  if (!(first & HWL6_PULSE_BIT)) writes[n++] = first | HWL6_PULSE_BIT;
  if (first != 0) writes[n++] = first;
  return n;
}

ULONG ulHwl6PulseReg0B00(DeviceRecord* device) {
  ULONG first = ulHwReadRegValue(HWL6_PULSE_REGISTER, device);
  ULONG writes[2];
  ULONG n = ulHwl6PulseWrites(first, writes);
  // The writes must go out in array order, the one that raises the bit before the one that puts
  // the old value back.
  for (ULONG i = 0; i < n; ++i) vHwWriteReg(HWL6_PULSE_REGISTER, writes[i], device);
  return first;
}

void vHwl6BuildConstantTables() {
  for (ULONG s = 0; s < 2; ++s) {
    for (ULONG j = 0; j < 16; ++j) {
      // Entry 3 of set 1 is at 1120 + 21 = 1141, and its sampler at 288 + 48 = 336. The values
      // depend on the indices alone, so filling the tables again for another device changes
      // nothing.
      Hwl6TexResourceOffset[s][j] = s * 1120 + 7 * j;
      Hwl6SamplerOffset[s][j] = s * 288 + 16 * j;
    }
  }
  // Fetch resources start at 2240 = 2 * 1120, behind the ranges of both texture sets; the last one
  // is at 2240 + 105 = 2345.
  for (ULONG i = 0; i < 16; ++i) Hwl6FetchResourceOffset[i] = 2240 + 7 * i;
}

HRESULT dHwl6FillDispatch(DeviceRecord* device, HwlDispatchTable* table) {
  // The check comes before any allocation or register access, so a refused chip leaves the table
  // and the device record as they were.
  HRESULT hr = dHwl6CheckRevision(ulChipCode(device), ulChipRevision(device));
  if (hr != S_OK) return hr;
  // The memory has to be zeroed: the release code tests hBltContext and pStagingSurf for null to
  // tell whether they were ever set.
  auto* priv = static_cast<Hwl6Private*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6Private), kTag));
  if (!priv) return E_OUTOFMEMORY;
  device->pHwlPrivate = priv;
  ulHwl6PulseReg0B00(device);
  vHwl6BuildConstantTables();
  vFillSizesAndStubs(table);
  table->pfnEnable = dHwl6Enable;
  table->pfnReadSettings = dHwl6ReadSettings;
  table->pfnDisable = dHwl6Disable;
  table->pfnGetHalInfo = dHwl6GetHalInfo;
  table->pfnGetD3dCaps = reinterpret_cast<HwlOp>(&dHwl6GetD3dCaps);
  table->pfnContextCreate = reinterpret_cast<HwlOp>(&dHwl6ContextCreate);
  vFillSurfaceSlots(table);
  vFillBlitSlots(table);
  vFillShaderSlots(table);
  vFillQuerySlots(table);
  vFillMsaaSlots(table);
  vHwl6FillPerfSlots(table);
  vHwl6FillGdiSlots(table);
  vHwl6FillMgpuSlots(table);
  return S_OK;
}

// The blit context, then its device, with the device's scratch request buffer.
HRESULT dHwl6ReleaseBltLib(DeviceRecord* device, Hwl6Private* priv) {
  // The context handle stands for the pair. Both are cleared after the destroy, so a second call
  // returns here.
  if (!priv->hBltContext) return S_OK;
  vHwDestroyBltLib(device, priv->hBltDevice, priv->hBltContext);
  priv->hBltDevice = priv->hBltContext = nullptr;
  return S_OK;
}

// Under the command manager its own relocation mode decides whether relocations come in pairs.
void vHwl6TakeManagerRelocMode(DeviceRecord* device) {
  Hwl6Settings* tail = pHwl6Settings(device);
  // Only a setting that is already on is looked at again. It can be switched off here, as no
  // current buffer, or one with relocation mode 0, gives 0. The copy in Regs is changed with it so
  // that the two stay equal.
  if (!tail || !tail->ulHighPartRelocs || !bHwCommandManagerActive(device)) return;
  const CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  tail->ulHighPartRelocs = cb ? cb->ulRelocMode : 0;
  device->Regs.ulHighPartRelocs = tail->ulHighPartRelocs;
}

void vHwl6Teardown(DeviceRecord* device) {
  Hwl6Private* priv = pHwl6Private(device);
  // A device without a private record has nothing to release, so a second disable does nothing.
  if (!priv) return;
  vHwl6FreeSyncBlock(device, priv);
  dHwl6ReleaseBltLib(device, priv);
  // A read-back's staging surface outlives the contexts when no context was destroyed after it.
  if (priv->pStagingSurf) vSurfDestroyInternal(priv->pStagingSurf, device);
  priv->pStagingSurf = nullptr;
  vHwl6FreeScreenSpaceBlock(device);
  // The address calculator goes after the blit library, which was given its handle when it was
  // opened.
  vHwReleaseSurfAddrCalc(device, priv->hSurfAddr);
  priv->hSurfAddr = nullptr;
  EngFreeMem(priv);
  device->pHwlPrivate = nullptr;
}

extern "C" {

HRESULT APIENTRY dHwl6Enable(DeviceRecord* device) {
  // The record must exist by now, as the handles created below are stored in it.
  Hwl6Private* priv = pHwl6Private(device);
  const Hwl6Settings* t = pHwl6Settings(device);
  vHwl6AarmOnBandA(device);
  // The device core's own writers pair their relocations by the same word as the layer's.
  if (t) device->Regs.ulHighPartRelocs = t->ulHighPartRelocs;
  // The third word is the inverse of the backend mask cut to 8 bits: a mask of 0x0F gives 0xF0.
  // Without settings it is 0xFF.
  const ULONG params[3] = {0, t ? t->ulTilingConfig : 0, t ? ~t->ulBackendMask & 0xFF : 0xFF};
  HRESULT hr = dHwCreateSurfAddrCalc(device, params, 3, &priv->hSurfAddr);
  if (hr != S_OK) return hr;
  hr = dHwl6OpenBltLib(device, priv);
  // The address calculator is not released here; it stays in the record, where vHwl6Teardown finds
  // it.
  if (hr != S_OK) return hr;
  vHwl6TakeManagerRelocMode(device);
  vHwl6InitSyncBlock(device, priv);
  return S_OK;
}

HRESULT APIENTRY dHwl6Disable(DeviceRecord* device) {
  vHwl6Teardown(device);
  return S_OK;
}

}  // extern "C"
