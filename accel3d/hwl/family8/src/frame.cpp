// The family-8 layer frame: table fill, enable, disable and the library objects.
#include <cstring>

#include "core/library_client.h"
#include "eng/eng.h"
#include "core/surf_internal.h"
#include "hwl8/blits.h"
#include "hwl8/clear.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/shaders.h"
#include "hwl8/flip.h"
#include "hwl8/gdi.h"
#include "hwl8/hwl8.h"
#include "hwl8/queries.h"
#include "hwl8/mgpu.h"
#include "hwl8/perf_counters.h"
#include "hwl8/samplers.h"
#include "hwl8/surface.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
// Sizes of the layer's records that their own units will lay out.
constexpr ULONG kResourceHwBytes = 128;

// Must run before the real handlers are stored, since it plants placeholders that later
// assignments may replace.
void vFillSizesAndStubs(HwlDispatchTable* t) {
  t->cjSettings = HWL8_SETTINGS_BYTES;
  t->cjSurface = HWL8_SURFACE_BYTES;
  t->cjSurfaceHw = HWL8_SURFACE_HW_BYTES;
  t->bPackMipChain = t->bPackCubeMap = t->bPackMipCube = 1;
  t->cjTextureHw = HWL8_TEXTURE_BYTES;
  t->cjPixelShaderHw = HWL8_PS_OBJECT_BYTES;
  t->cjSurfaceBacking = 0;
  t->cjResourceHw = kResourceHwBytes;
  t->cjVertexShaderHw = HWL8_VS_OBJECT_BYTES;
  t->cjVertexDeclHw = HWL8_DECL_OBJECT_BYTES;
  t->cjQuery = HWL8_QUERY_BYTES;
  t->pfnCanCreateSurface = dHwlCanCreateSurfaceStub;
  // The cast only fits the stub to the slot's type; a caller has to convert it back to the
  // function's real signature before calling.
  t->pfnBeginScene = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnEndScene = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnPerfFrameHook = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnPerfExtraSize = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnSpare97 = reinterpret_cast<HwlOp>(&dHwlZeroStub);
  t->pfnMgpuSyncHook = reinterpret_cast<HwlOp>(&vHwlEmptyStub);
  t->pfnValidateTextureStageState = reinterpret_cast<HwlOp>(&dHwlValidateTextureStageState);
  t->pfnPerfStateFree = reinterpret_cast<HwlOp>(&dHwlPerfStateFree);
  t->pfnPerfCounterValidate = reinterpret_cast<HwlOp>(&dHwlPerfCounterValidate);
}

// The family setting 1 gives 0, 3 gives 2, anything else 1.
ULONG ulCopyPathSelector(ULONG setting) { return setting == 1 ? 0 : setting == 3 ? 2 : 1; }

// Passes priv->hSurfAddr to the library, so the address library must already exist. Whatever the
// library's failure code, the caller sees kInternalError.
HRESULT dHwl8OpenBltLib(DeviceRecord* device, Hwl8Private* priv) {
  // Zero-filled, so entries other than 2, 3 and 41 reach the library as 0; index 41 is the last
  // element.
  ULONG params[42] = {};
  params[2] = priv->ulRenderBackendCount;
  const Hwl8Settings* tail = pHwl8Settings(device);
  // Without settings the default 2 is neither 1 nor 3, so the selector becomes 1.
  params[3] = ulCopyPathSelector(tail ? tail->ulBltCopyPath : 2);
  params[41] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(priv->hSurfAddr));
  if (dHwCreateBltLib(device, params, &priv->hBltDevice, &priv->hBltContext) != S_OK) return kInternalError;
  return S_OK;
}

}  // namespace

bool bHwl8IsChip100Variant(ULONG chipCode, ULONG revision) {
  // Revisions 20 to 79 are excluded: 19 and 80 qualify, 20 and 79 do not.
  return chipCode == 100 && (revision < 20 || revision >= 80);
}

// Allocates the private record before touching the table, so running out of memory leaves the
// table unchanged. The device owns the record until dHwl8Disable frees it. The pfnQueryMsaaLevels
// slot is written only for the chip-100 variant and otherwise keeps the value it came in with.
HRESULT dHwl8FillDispatch(HwlDispatchTable* table, DeviceRecord* device) {
  auto* priv = static_cast<Hwl8Private*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl8Private), kTag));
  if (!priv) return E_OUTOFMEMORY;
  device->pHwlPrivate = priv;
  vFillSizesAndStubs(table);
  table->pfnEnable = dHwl8Enable;
  table->pfnReadSettings = dHwl8ReadSettings;
  table->pfnDisable = dHwl8Disable;
  table->pfnRecreateLibraryObjects = dHwl8RecreateLibraryObjects;
  // Casting to HwlOp turns off the compiler's signature check, so a changed parameter list in such
  // a handler must be matched by hand at its callers. Slots assigned without a cast are still
  // checked.
  table->pfnMsaaSurfaceCreate = reinterpret_cast<HwlOp>(&dHwl8MsaaSurfaceCreate);
  table->pfnMsaaResolve = reinterpret_cast<HwlOp>(&dHwl8MsaaResolve);
  table->pfnTargetCopy = reinterpret_cast<HwlOp>(&dHwl8TargetCopy);
  table->pfnQueryCreate = reinterpret_cast<HwlOp>(&dHwl8QueryCreate);
  table->pfnQueryDestroy = reinterpret_cast<HwlOp>(&dHwl8QueryDestroy);
  table->pfnQueryIssue = reinterpret_cast<HwlOp>(&dHwl8QueryIssue);
  table->pfnQueryGetData = reinterpret_cast<HwlOp>(&dHwl8QueryGetData);
  table->pfnGdiStretchBltWA = reinterpret_cast<HwlOp>(&dHwl8GdiStretchBltWA);
  table->pfnGdiAlphaBltWA = reinterpret_cast<HwlOp>(&dHwl8GdiAlphaBltWA);
  table->pfnGdiGradientFillWA = reinterpret_cast<HwlOp>(&dHwl8GdiGradientFillWA);
  table->pfnGdiAATextOutWA = reinterpret_cast<HwlOp>(&dHwl8GdiAATextOutWA);
  table->pfnGdiSolidFillWA = reinterpret_cast<HwlOp>(&dHwl8GdiSolidFillWA);
  table->pfnGdiDesktopCompositionWA = reinterpret_cast<HwlOp>(&dHwl8GdiDesktopCompositionWA);
  table->pfnGdiTalenEncodeWA = reinterpret_cast<HwlOp>(&dHwl8GdiTalenEncodeWA);
  table->pfnGdiTalenTranslatePaletteWA = reinterpret_cast<HwlOp>(&dHwl8GdiTalenTranslatePaletteWA);
  // Quality levels exist only in the per-pixel form.
  if (bHwl8IsChip100Variant(ulChipCode(device), ulChipRevision(device)))
    table->pfnQueryMsaaLevels = reinterpret_cast<HwlOp>(&dHwl8QueryMsaaLevels);
  table->pfnGetHalInfo = dHwl8GetHalInfo;
  table->pfnGetD3dCaps = reinterpret_cast<HwlOp>(&dHwl8GetD3dCaps);
  table->pfnContextCreate = reinterpret_cast<HwlOp>(&dHwl8ContextCreate);
  table->pfnContextDestroy = reinterpret_cast<HwlOp>(&dHwl8ContextDestroy);
  table->pfnValidateState = reinterpret_cast<HwlOp>(&dHwl8ValidateState);
  table->pfnSetRenderTarget = reinterpret_cast<HwlOp>(&dHwl8SetRenderTarget);
  table->pfnSetDepthStencil = reinterpret_cast<HwlOp>(&dHwl8SetDepthStencil);
  table->pfnFlushState = reinterpret_cast<HwlOp>(&dHwl8FlushState);
  table->pfnSetSpecialRenderState = reinterpret_cast<HwlOp>(&bHwl8SetSpecialRenderState);
  table->pfnNoteScratchUse = reinterpret_cast<HwlOp>(&dHwl8NoteScratchUse);
  table->pfnReemitState = dHwl8ReemitState;
  table->pfnSurfaceCreate = dHwl8SurfaceCreate;
  table->pfnSurfaceFinish = dHwl8SurfaceFinish;
  table->pfnSurfaceDestroy = dHwl8SurfaceDestroy;
  table->pfnSurfaceBeginCpuAccess = dHwl8SurfaceBeginCpuAccess;
  table->pfnSurfaceEndCpuAccess = dHwl8SurfaceEndCpuAccess;
  table->pfnSurfaceAllocMetadata = dHwl8SurfaceAllocMetadata;
  table->pfnSurfaceFreeMetadata = dHwl8SurfaceFreeMetadata;
  table->pfnColorFill = dHwl8ColorFill;
  table->pfnUploadFromSysMem = dHwl8UploadFromSysMem;
  table->pfnCopyToSurface = dHwl8CopyToSurface;
  table->pfnReadbackToSysMem = dHwl8ReadbackToSysMem;
  table->pfnBlt = dHwl8Blt;
  table->pfnSurfaceCopy = reinterpret_cast<HwlOp>(&dHwl8SurfaceCopy);
  table->pfnClear = reinterpret_cast<HwlOp>(&dHwl8Clear);
  table->pfnSurfaceExpand = dHwl8SurfaceExpand;
  table->pfnSurfaceNotify = dHwl8SurfaceNotify;
  table->pfnFlip = dHwl8Flip;
  table->pfnGetVBlankStatus = dHwl8GetVBlankStatus;
  table->pfnGetScanLine = dHwl8GetScanLine;
  table->pfnPixelShaderCreate = reinterpret_cast<HwlOp>(&dHwl8PixelShaderCreate);
  table->pfnPixelShaderDestroy = reinterpret_cast<HwlOp>(&dHwl8PixelShaderDestroy);
  table->pfnFinishShaderPrograms = reinterpret_cast<HwlOp>(&dHwl8FinishShaderPrograms);
  table->pfnVertexShaderCreate = reinterpret_cast<HwlOp>(&dHwl8VertexShaderCreate);
  table->pfnVertexShaderDestroy = reinterpret_cast<HwlOp>(&dHwl8VertexShaderDestroy);
  table->pfnVertexDeclCreate = reinterpret_cast<HwlOp>(&dHwl8VertexDeclCreate);
  table->pfnVertexDeclDestroy = reinterpret_cast<HwlOp>(&dHwl8VertexDeclDestroy);
  table->pfnBuildTextureDesc = reinterpret_cast<HwlOp>(&dHwl8BuildTextureDesc);
  // These two fillers run last, so a slot they set overrides the stub or handler stored earlier.
  vHwl8FillPerfSlots(table);
  vHwl8FillMgpuSlots(table);
  return S_OK;
}

void vHwl8SetChipRegNumbers(DeviceRecord* device) {
  // The variant gets registers 0xA2F8, 0xA2FA, 0xA2F7 and 0xA2F9; other chips get 0xA301, 0xA303,
  // 0xA300 and 0xA302. The array is not in ascending order, so readers depend on the index.
  ULONG n = bHwl8IsChip100Variant(ulChipCode(device), ulChipRevision(device)) ? 0xA2F9 : 0xA302;
  ULONG* regs = pHwl8Private(device)->aulChipCtxReg;
  regs[0] = n - 1;
  regs[1] = n + 1;
  regs[2] = n - 2;
  regs[3] = n;
}

// Shared by enable and recreate. The sync block is set up only once the blit library has opened,
// so a failure returns without touching it.
HRESULT dHwl8CreateLibraryObjects(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  HRESULT hr = dHwl8OpenBltLib(device, priv);
  if (hr != S_OK) return hr;
  vHwl8InitSyncBlock(device);
  return S_OK;
}

HRESULT dHwl8ReleaseLibraryObjects(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // The context handle marks the library as open. Clearing both handles after the destroy makes a
  // repeated release skip this step, while the sync block is freed regardless.
  if (priv->hBltContext) {
    vHwDestroyBltLib(device, priv->hBltDevice, priv->hBltContext);
    priv->hBltDevice = priv->hBltContext = nullptr;
  }
  vHwl8FreeSyncBlock(device);
  return S_OK;
}

extern "C" {

// The private record from dHwl8FillDispatch must exist. A failing step returns at once without
// undoing earlier ones; what they created stays in the private record, where dHwl8Disable releases
// it.
HRESULT APIENTRY dHwl8Enable(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // Without settings the device keeps its present relocation mode.
  if (const Hwl8Settings* tail = pHwl8Settings(device)) device->Regs.ulHighPartRelocs = tail->ulHighPartRelocs;
  // Comes before the library objects because opening the blit library hands over the address
  // library's handle.
  HRESULT hr = dHwl8CreateAddrLib(device);
  if (hr != S_OK) return hr;
  priv->pScratchPage = EngAllocMem(FL_ZERO_MEMORY, HWL8_SCRATCH_PAGE_BYTES, kTag);
  if (!priv->pScratchPage) return kInternalError;
  hr = dHwl8CreateLibraryObjects(device);
  if (hr != S_OK) return hr;
  vHwl8SetChipRegNumbers(device);
  return S_OK;
}

// Tears down in dependency order: the staging surface while the layer is still whole, the blit
// library before the address library whose handle it was given, and the private record last, since
// the other steps read it.
HRESULT APIENTRY dHwl8Disable(DeviceRecord* device) {
  Hwl8Private* priv = pHwl8Private(device);
  // Covers a device whose private record was never allocated or was already freed by an earlier
  // disable.
  if (!priv) return S_OK;
  if (priv->pStagingSurf) vSurfDestroyInternal(priv->pStagingSurf, device);
  priv->pStagingSurf = nullptr;
  dHwl8ReleaseLibraryObjects(device);
  vHwReleaseSurfAddrCalc(device, priv->hSurfAddr);
  priv->hSurfAddr = nullptr;
  if (priv->pScratchPage) EngFreeMem(priv->pScratchPage);
  priv->pScratchPage = nullptr;
  // The sync block was already released through dHwl8ReleaseLibraryObjects above, so
  // vHwl8FreeSyncBlock has to tolerate a second call in a row.
  vHwl8FreeSyncBlock(device);
  EngFreeMem(priv);
  // Cleared so that later calls find no record instead of a dangling pointer.
  device->pHwlPrivate = nullptr;
  return S_OK;
}

// Rebuilds only the blit library and sync block. The address library, scratch page and register
// numbers stay, so the new blit library receives the same address handle as the old one.
HRESULT APIENTRY dHwl8RecreateLibraryObjects(DeviceRecord* device) {
  HRESULT hr = dHwl8ReleaseLibraryObjects(device);
  return hr == S_OK ? dHwl8CreateLibraryObjects(device) : hr;
}

}  // extern "C"
