// Direct3D contexts: the ContextCreate and ContextDestroy callbacks, allocation, initialisation with
// the per-application work-arounds, and destruction in the order the context's parts depend on.
#include <algorithm>
#include <iterator>
#include <cstring>

#include "core/driver_calls.h"
#include "d3d/d3d_dp2.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "il/il_translate.h"
#include "core/surf_internal.h"
#include "swvertex/swv_glue.h"
#include "mgpu/app.h"

namespace {

// Creates and destroys Direct3D contexts for the HAL callbacks. Creation runs from
// dD3dContextCreate through pCtxAlloc, which links the context into the device, to dCreateBody,
// which attaches the targets and calls dCtxInit. Settings are first copied from the device and
// then adjusted by tables keyed on the application id, so a copy must come before the rules that
// change it. A failure after allocation ends in vCtxDestroy, the same teardown that
// dD3dContextDestroy uses, and it therefore has to cope with a half-built context.
constexpr HRESULT kNoContextMemory = 0x201;
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr ULONG kSurfFlagNotATarget = 0x800;
constexpr ULONG kContextNotice = 8;
constexpr ULONG kMipCheckTile = 64;
constexpr ULONG kMipCheckEntryBytes = 16;
constexpr ULONG kMipCheckLimitBytes = 1u << 22;
constexpr ULONG kKsFeatureBatching = 0x20000;
constexpr ULONG kKsInfoSlot = 5;
constexpr ULONG kCfaaDefaultCaps = 2047;
constexpr ULONGLONG kMem128M = 0x8000000, kMem256M = 0x10000000;

// ---- per-application work-arounds, as rows ----
enum class When : BYTE { Always, Sorrel2, NotSorrel2, LocalOver128M, LocalOver256M, KmmFeature, MgpuOn };
enum class Do : BYTE { Set, Or, Clear };
// Each id appears in one group of the work-arounds only, so applying every row whose id and condition
// match is the same as "first match wins" per group.
struct AppRule {
  ULONG appId;
  // A pointer to member lets one table address different settings words; vApply resolves it
  // against the context being set up.
  ULONG D3dCtxSettings::*word;
  Do action;
  ULONG value;
  When when;
};
using S = D3dCtxSettings;
// Applied in dCtxInit after vCopyInitSettings, which would otherwise overwrite the changes. An id
// may touch several words: 349 turns off both constant optimisations.
constexpr AppRule kInitRules[] = {
    {22, &S::ulCMipLevel, Do::Set, 2, When::Sorrel2},
    {22, &S::ulCMipLevel, Do::Set, 4, When::NotSorrel2},
    {23, &S::ulCMipLevel, Do::Set, 2, When::Sorrel2},
    {23, &S::ulCMipLevel, Do::Set, 4, When::NotSorrel2},
    {24, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {199, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {198, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {201, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {206, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {200, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {204, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {205, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {365, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {202, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {209, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {203, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {208, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {207, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {257, &S::ulCMipLevel, Do::Set, 3, When::Always},
    {101, &S::ulVbMemLoader, Do::Set, 0x77, When::LocalOver128M},
    {105, &S::ulVbMemLoader, Do::Set, 0x77, When::LocalOver128M},
    {221, &S::ulForceIlOnDynamic, Do::Set, 1, When::Always},
    {222, &S::ulForceIlOnDynamic, Do::Set, 1, When::Always},
    {235, &S::ulAfterForceIl, Do::Set, 1, When::Always},
    {349, &S::ulBoolConstOpt, Do::Set, 0, When::Always},
    {349, &S::ulFloatConstOpt, Do::Set, 0, When::Always},
    {356, &S::ulEpvd, Do::Set, 0, When::Always},
    {170, &S::ulVbMemLoader, Do::Or, 0x3000, When::KmmFeature},
    {96, &S::ulVbMemLoader, Do::Set, 0x77, When::LocalOver256M},
    {95, &S::ulAtmf, Do::Set, 0, When::Always},
    {166, &S::ulAtmf, Do::Set, 0, When::Always},
    {217, &S::ulAtmf, Do::Set, 0, When::Always},
    {185, &S::ulAtmf, Do::Set, 0, When::Always},
    {45, &S::ulAtmf, Do::Set, 0, When::Always},
    {321, &S::ulAnisoDegree, Do::Set, 0, When::Always},
    {156, &S::ulVbMemLoader, Do::Clear, 1, When::MgpuOn},
};
// After the software vertex settings are copied again.
constexpr AppRule kSoftVapRules[] = {
    {28, &S::ulSoftVapEnable, Do::Clear, 0xC, When::Always},
    {243, &S::ulSoftVapEnable, Do::Clear, 0xC, When::Always},
    {132, &S::ulIboBits, Do::Set, 0, When::Always},
    {170, &S::ulSoftVapEnable, Do::Clear, 0xC, When::Always},
    {170, &S::ulIboBits, Do::Set, 0, When::Always},
    {247, &S::ulSoftVapEnable, Do::Clear, 0xC, When::Always},
    {247, &S::ulIboBits, Do::Set, 0, When::Always},
};
// Applications whose word after "MAS" takes the substitute-target setting.
constexpr ULONG kSubstituteTargetApps[] = {199, 198, 201, 206, 200, 204, 205, 365, 202, 209, 203, 208, 207, 257};
constexpr ULONG kIgnoreDeferredErrorApps[] = {114, 152};

struct CfaaCapsRow {
  ULONG appId;
  ULONG caps;
};
// Read by vInitCfaa only while the setting still holds kCfaaDefaultCaps. An id without a row keeps
// that default.
constexpr CfaaCapsRow kCfaaCaps[] = {
    {168, 67582}, {219, 2046},  {288, 2046},  {298, 2046},  {333, 2046},  {226, 2018},  {275, 139},
    {286, 0x40000}, {302, 65544}, {324, 65544}, {326, 65544}, {341, 65544}, {350, 65544}, {303, 8},
    {310, 2040},  {311, 2024},  {315, 2024},  {320, 65546}, {331, 65546}, {343, 65546}, {330, 65547},
};
constexpr ULONG kCfaaExtraBitApps[] = {303, 320};

template <size_t N>
bool bListed(const ULONG (&ids)[N], ULONG id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// The memory tests are strict: exactly 128 MB does not match LocalOver128M, while 256 MB matches
// it but not LocalOver256M.
bool bWhen(When when, const D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  switch (when) {
    case When::Always: return true;
    case When::Sorrel2: return ulD3dSetting(device, SET_SorrelAI) == 2;
    case When::NotSorrel2: return ulD3dSetting(device, SET_SorrelAI) != 2;
    case When::LocalOver128M: return device->ullLocalMemSize > kMem128M;
    case When::LocalOver256M: return device->ullLocalMemSize > kMem256M;
    case When::KmmFeature: return bKmmHasFeature(const_cast<DeviceRecord*>(device));
    case When::MgpuOn: return bMgpuModeOn(device);
  }
  return false;
}

// Set replaces the word, Or adds bits and Clear removes them. Clearing 1 from 0x77, for example,
// leaves 0x76.
void vApply(const AppRule& r, D3dCtxSettings& s) {
  ULONG& w = s.*r.word;
  w = r.action == Do::Set ? r.value : r.action == Do::Or ? w | r.value : w & ~r.value;
}

template <size_t N>
void vApplyRules(D3dContext* ctx, const AppRule (&rules)[N]) {
  for (const AppRule& r : rules) {
    if (r.appId == ctx->ulAppId && bWhen(r.when, ctx)) vApply(r, ctx->Settings);
  }
}

// Draw batching needs the kernel services to offer it, asked through their information slot.
bool bKsOffersBatching(DeviceRecord* device) {
  if (!(device->Ks.Info.ulFeatures & kKsFeatureBatching)) return false;
  auto info = reinterpret_cast<PFN_KS_INFO>(device->KernelServices.slot(kKsInfoSlot));
  if (!info) return false;
  KsInfoRecord record{};
  // The record's size is filled in before the call and the rest stays zero.
  record.cjSize = sizeof(record);
  return info(device->hDev2DServices, &record) == 0 && (record.ulFeatures & kKsFeatureBatching);
}

void vCopyInitSettings(D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  D3dCtxSettings& s = ctx->Settings;
  s.ulVbMemLoader = ulD3dSetting(device, SET_VBMemLoader);
  s.ulAtmf = ulD3dSetting(device, SET_ATMF);
  s.ulSharpen = ulD3dSetting(device, SET_ATMAlphaSharpenMode);
  s.ulForceIlOnDynamic = ulD3dSetting(device, SET_ForceILOnDynamicSurfaces);
  s.ulAntiAlias = ulD3dSetting(device, SET_AntiAlias);
  s.ulBoolConstOpt = ulD3dSetting(device, SET_EnableBoolConstOpt);
  s.ulFloatConstOpt = ulD3dSetting(device, SET_EnableFloatConstOpt);
  s.ulEpvd = ulD3dSetting(device, SET_EPVD);
  s.ulCMipCompanion = 0;
  ctx->Batch = {};
}

// Called from pCtxAlloc and again from dCtxInit when SET_SoftVAPHWLOverride is 0. The second call
// discards whatever the steps in between left in these three words.
void vCopySoftVapSettings(D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  ctx->Settings.ulSoftVapEnable = ulD3dSetting(device, SET_SoftVAPEnable);
  ctx->Settings.ulSoftVapLbBits = ulD3dSetting(device, SET_SoftVAPLbBits);
  ctx->Settings.ulSoftVapLbParam = ulD3dSetting(device, SET_SoftVAPLbParam);
}

// Does nothing when the device has no profile or the context already holds the same one. The
// reference taken here is given back by vCtxDestroy.
void vTakeDeviceProfile(D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  ulAppProfileGet(device, ctx);
  if (!device->pAppProfile || ctx->pAppProfile == device->pAppProfile) return;
  // Shared, not moved: the device may replace its profile for a new process while this one reads it.
  vAppProfileAddRef(device->pAppProfile);
  vAppProfileRelease(ctx->pAppProfile);
  ctx->pAppProfile = device->pAppProfile;
}

// The create entry is required, and its absence fails with E_NOTIMPL. The extra entry is optional
// and runs only after create has succeeded.
HRESULT dInitHardwareState(D3dContext* ctx) {
  auto create = pfnHwlSlot<PFN_HWL_CONTEXT>(ctx->pDevice, HWL_SLOT_CONTEXT_CREATE);
  HRESULT hr = create ? create(ctx) : E_NOTIMPL;
  if (hr != S_OK) return hr;
  auto extra = pfnHwlSlot<PFN_HWL_CONTEXT>(ctx->pDevice, HWL_SLOT_CONTEXT_CREATE_EXTRA);
  return extra ? extra(ctx) : S_OK;
}

HRESULT dInitIlBuffers(D3dContext* ctx) {
  vIlInitPixelOpTable();
  for (IlTokenBuffer& b : ctx->aIlBuffers) {
    // Buffers grown before a failure are not released here; they stay in the context and
    // vCtxDestroy frees each one that has memory.
    if (!bIlBufferGrow(&b)) return kInternalError;
  }
  return S_OK;
}

// Fills the context's own draw table at start, so a call through an entry that has not been
// replaced succeeds without drawing.
extern "C" HRESULT APIENTRY dCtxNoDraw(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }

void vInitAdaptiveAa(D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  D3dCtxSettings& s = ctx->Settings;
  if (s.ulAdaptiveAa) {
    s.ulAstt = ulD3dSetting(device, SET_ASTT);
    s.ulAsbt = ulD3dSetting(device, SET_ASBT);
    // ASE is read only in mode 1. A non-zero value switches ATMF off, overriding both the copied
    // setting and the application rules, which ran earlier.
    s.ulAse = s.ulAdaptiveAaMode == 1 ? ulD3dSetting(device, SET_ASE) : 0;
    if (s.ulAse) s.ulAtmf = 0;
  }
  s.ulAfterAse = 1;
  s.ulDrawPasses = 1;
  ctx->bSwvStatsReinstall = 0;
}

HRESULT dInitTables(D3dContext* ctx) {
  HRESULT hr;
  if ((hr = dLightTableCreate(ctx)) != S_OK) return hr;
  if ((hr = dCtxVsInit(ctx)) != S_OK) return hr;
  if ((hr = dStreamsInit(ctx)) != S_OK) return hr;
  vCtxPsInit(ctx);
  vCtxQueryTableInit(ctx);
  // Comes last because it writes stage, sampler and render state through setters, after the light,
  // shader and stream tables have been set up.
  vCtxSetDefaultState(ctx);
  return S_OK;
}

// The caps are settled in layers: device setting, application row, extra bit, then profile.
// dCtxInitAntiAlias calls this at its end because it may first change ulAntiAlias from 2 to 1,
// which makes forced false here.
void vInitCfaa(D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  D3dCtxSettings& s = ctx->Settings;
  const bool forced = s.ulAntiAlias == 2;
  s.ulCfaaOn = forced && ulD3dSetting(device, SET_CFAA) == 1;
  s.ulCfaaCaps = ulD3dSetting(device, SET_CFAACaps);
  if (!bAppCfaaOn(nullptr, ctx, 0) || !forced) return;
  s.ulCfaaOn = 1;
  // A caps setting other than the default is kept, so neither the table nor the profile replaces
  // it.
  if (s.ulCfaaCaps != kCfaaDefaultCaps) return;
  for (const CfaaCapsRow& row : kCfaaCaps) {
    if (row.appId == ctx->ulAppId) s.ulCfaaCaps = row.caps;
  }
  // Application 303 has caps 8 from the table, and with 0x20000 added it ends up with 0x20008.
  if (bListed(kCfaaExtraBitApps, ctx->ulAppId)) s.ulCfaaCaps |= 0x20000;
  ULONG profileCaps;
  // Replaces the whole value, including the extra bit just added.
  if (bAppProfileCfaaCaps(ctx->pAppProfile, &profileCaps)) s.ulCfaaCaps = profileCaps;
}

// The DirectDraw global's device through driver call 0; null when it names none.
DeviceRecord* pDeviceOfLocal(const DD_DIRECTDRAW_LOCAL* local) {
  if (!local || !local->lpGbl || !DriverCalls.pfnDeviceFromHandle) return nullptr;
  return DriverCalls.pfnDeviceFromHandle(local->lpGbl->dhpdev);
}

// A surface a context may draw into, or null.
SurfRecord* pTargetOf(const DD_SURFACE_LOCAL* local) {
  SurfRecord* surface = pSurfFromLocal(local);
  return surface && !(surface->ulSurfFlags & kSurfFlagNotATarget) ? surface : nullptr;
}

// Failures simply return: the caller passes the context to vCtxDestroy, which undoes what was done
// so far. The targets are stored before dCtxInit because the default viewport and scissor are
// taken from colour target 0.
HRESULT dCreateBody(ContextCreateData* data, DeviceRecord* device, D3dContext* ctx) {
  ctx->pCmdBuf = &device->CmdBufs.Cur;
  auto* node = pSurfHandleNodeGet(device, data->lpDDLcl);
  if (!node || !bCtxNodeAdd(node, ctx)) return E_OUTOFMEMORY;
  // Stored only once the context has been added to the node, so the teardown sees a null node when
  // this step failed.
  ctx->pSurfNode = node;
  ULONG_PTR addressWord = data->lpDDLcl->dwAddressWord;
  // Zero stays zero instead of becoming 4, so a missing address can still be recognised.
  ctx->ulLocalAddressWord = addressWord ? addressWord + 4 : 0;
  ctx->ulProcessId = data->dwPID;
  SurfRecord* target = pTargetOf(data->lpDDSLcl);
  if (!target) return E_INVALIDARG;
  ctx->aulTargetHandle[0] = target->ulHandle;
  ctx->apTarget[0] = target;
  ctx->ulColorTargets = 1;
  // A depth surface is optional, but one that is supplied and cannot be a target fails the whole
  // creation.
  if (data->lpDDSZLcl) {
    SurfRecord* depth = pTargetOf(data->lpDDSZLcl);
    if (!depth) return E_INVALIDARG;
    ctx->ulDepthHandle = depth->ulHandle;
    ctx->pDepth = depth;
  }
  HRESULT hr = dCtxInit(ctx, device);
  // The target goes through the normal setter as well, now that the hardware state exists. The
  // depth surface follows only if this succeeds.
  if (hr == S_OK) hr = dCtxSetRenderTargetHandle(ctx, 0, ctx->aulTargetHandle[0], ctx->aulTargetLevel[0]);
  if (hr == S_OK && ctx->pDepth) hr = dCtxSetDepthHandle(ctx, ctx->ulDepthHandle);
  // An error recorded during set-up without being returned fails the creation here, unless
  // dCtxInit gave the application the ignore policy.
  if (hr == S_OK && ctx->hrDeferredError != S_OK && ctx->ulErrorPolicy != D3D_APP_ERROR_POLICY_IGNORE) {
    hr = ctx->hrDeferredError;
  }
  return hr;
}

void vUnlinkContext(DeviceRecord* device, D3dContext* ctx) {
  // Walks the address of each link rather than the contexts, so removing the head needs no special
  // case. A context that is not in the list changes nothing.
  for (D3dContext** link = &device->D3d.pContextList; *link; link = &(*link)->pNext) {
    if (*link == ctx) {
      *link = ctx->pNext;
      return;
    }
  }
}

}  // namespace

// ---- the HAL callbacks ----

extern "C" DWORD APIENTRY dD3dContextCreate(ContextCreateData* data) {
  if (!data) return 1;
  DxCallbackState entry = vDxCallbackEnter(pDxDeviceLock(), DX_KIND_CONTEXT_CREATE);
  // The field carries the interface version in and the context handle out, so it must be read
  // before it is cleared below.
  const ULONG version = static_cast<ULONG>(data->dwhContext);
  data->ddrval = S_OK;
  data->dwhContext = 0;
  DeviceRecord* device = pDeviceOfLocal(data->lpDDLcl);
  D3dContext* ctx = device ? pCtxAlloc(device, version) : nullptr;
  // With no device the call is invalid; with a device but no context, memory ran out. Only when
  // both exist does the set-up run.
  HRESULT hr = !device ? E_INVALIDARG : !ctx ? kNoContextMemory : dCreateBody(data, device, ctx);
  if (hr != S_OK && ctx) {
    vCtxDestroy(device, ctx);
  } else if (hr == S_OK) {
    // The handle is the context's address, which dD3dContextDestroy casts back.
    data->dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
    vEscNotifyState(1, device, kContextNotice);
  }
  data->ddrval = hr;
  // Every way out removes the marks this call made, a failed allocation included.
  vDxCallbackLeave(entry);
  return 1;
}

extern "C" DWORD APIENTRY dD3dContextDestroy(ContextDestroyData* data) {
  if (!data) return 1;
  auto* ctx = reinterpret_cast<D3dContext*>(data->dwhContext);
  // pCtxAlloc stores the context's own address in pAllocation, so a block where the two differ is
  // refused before anything is torn down.
  if (!ctx || ctx->pAllocation != ctx || !ctx->pDevice) {
    data->ddrval = E_INVALIDARG;
    return 1;
  }
  DeviceRecord* device = ctx->pDevice;
  DxCallbackState window = vDxLockOpenWindow(pDxDeviceLock(), DX_KIND_CONTEXT_DESTROY);
  vEscNotifyState(0, device, kContextNotice);
  if (ctx->bRegistered) {
    ctx->bRegistered = 0;
    // The count is tested before it is lowered, so it cannot wrap below zero. The adapter call is
    // made only when the last registered context goes, as the count drops from 1 to 0.
    if (device->D3d.ulRegisteredContexts && --device->D3d.ulRegisteredContexts == 0) {
      lEscQueryAdapterBlock(0, device, nullptr);
    }
  }
  data->ddrval = vCtxDestroy(device, ctx);
  vDxLockCloseWindow(window);
  return 1;
}

// ---- allocation, initialisation, destruction ----

D3dContext* pCtxAlloc(DeviceRecord* device, ULONG interfaceVersion) {
  auto* ctx = static_cast<D3dContext*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dContext), D3D_TAG));
  if (!ctx) return nullptr;
  D3dDeviceData& d = device->D3d;
  ctx->pNext = d.pContextList;
  d.pContextList = ctx;
  d.ulContextCount++;
  d.pCurrentContext = ctx;
  ctx->ulInterfaceVersion = interfaceVersion;
  ctx->pAllocation = ctx;
  ctx->pDevice = device;
  // One entry covers a 64 by 64 tile, and the product is formed in 64 bits. A limit of 4096 by
  // 4096 gives 64 * 64 = 4096 entries, or 65536 bytes. At 32768 by 32768 the table is exactly 4
  // MB, the largest allowed.
  ULONGLONG entries = ULONGLONG{d.Caps.MaxTextureWidth / kMipCheckTile} * (d.Caps.MaxTextureHeight / kMipCheckTile);
  if (entries && entries * kMipCheckEntryBytes <= kMipCheckLimitBytes) {
    ctx->pMipCheck = EngAllocMem(FL_ZERO_MEMORY, static_cast<ULONG>(entries * kMipCheckEntryBytes), D3D_TAG);
    // The table is optional: if its allocation fails, the entry count stays 0 and the context is
    // still created.
    ctx->ulMipCheckEntries = ctx->pMipCheck ? static_cast<ULONG>(entries) : 0;
  }
  vAppDetectContextStart(device);
  D3dCtxSettings& s = ctx->Settings;
  s.ulAnisoType = ulD3dSetting(device, SET_AnisoType);
  s.ulCMipLevel = ulD3dSetting(device, SET_CMipLevel);
  s.ulMas = ulD3dSetting(device, SET_MAS);
  s.ulAnisoDegree = ulD3dSetting(device, SET_AnisoDegree);
  vCopySoftVapSettings(ctx);
  s.ulIboBits = ulD3dSetting(device, SET_iboBits);
  s.ulAppEng = ulD3dSetting(device, SET_AppEng);
  s.ulPerSurfAa = ulD3dSetting(device, SET_EnablePerSurfAA);
  return ctx;
}

// The order matters. Settings are copied, then the rules adjust them, then the hardware layer and
// tables are built from the result. The first error is returned at once and leaves the cleanup to
// the caller.
HRESULT dCtxInit(D3dContext* ctx, DeviceRecord* device) {
  vTakeDeviceProfile(ctx);
  ctx->ulErrorPolicy = 0;
  ctx->hrDeferredError = S_OK;
  // Clears the flags early, so bits such as CTX_FLAG_INTERNAL_VB must be set after this point.
  ctx->ulFlags = 0;
  ctx->Timing = {};
  vWorkerSetCreate(ctx);
  vCopyInitSettings(ctx);
  vApplyRules(ctx, kInitRules);
  if (bKsOffersBatching(device)) {
    if (ctx->ulAppId == 123) ctx->Batch.bEnabled = 1;
    // The setting has the last word over the application id: 1 turns batching on, 2 turns it off
    // even for application 123, and other values keep the earlier choice. None of this applies
    // when the kernel services do not offer batching.
    ULONG force = ulD3dSetting(device, SET_ForceWorkstationDrawBatching);
    if (force == 1) ctx->Batch.bEnabled = 1;
    if (force == 2) ctx->Batch.bEnabled = 0;
  }
  HRESULT hr;
  if ((hr = dInitHardwareState(ctx)) != S_OK) return hr;
  if ((hr = dInitIlBuffers(ctx)) != S_OK) return hr;
  for (PFN_D3D_DRAW& entry : ctx->apfnOwnDraw) entry = dCtxNoDraw;
  ctx->pDrawTable = ctx->apfnOwnDraw;
  vInitAdaptiveAa(ctx);
  if ((hr = dCtxAllocStats(ctx)) != S_OK) return hr;
  if (ulD3dSetting(device, SET_IntLVB)) ctx->ulFlags |= CTX_FLAG_INTERNAL_VB;
  ctx->StateBlocks.Handles = {nullptr, sizeof(StateBlock), 0};
  ctx->StateBlocks.pOpTable = Dp2OpTable;
  if ((hr = dInitTables(ctx)) != S_OK) return hr;
  if (ulD3dSetting(device, SET_SoftVAPHWLOverride) == 0) vCopySoftVapSettings(ctx);
  // Must follow the optional copy above, or the cleared bits would come back, and precede
  // dSwvContextInit so that it finds the adjusted words.
  vApplyRules(ctx, kSoftVapRules);
  if (dSwvContextInit(ctx) != 0) return E_FAIL;
  if ((hr = dIboReorderCreate(ctx)) != S_OK) return hr;
  // The substitute-target setting has no key in the settings record yet: its default, 0.
  if (bListed(kSubstituteTargetApps, ctx->ulAppId)) ctx->Settings.ulAfterMas = 0;
  // dCreateBody reads this policy after dCtxInit returns, when it decides whether a deferred error
  // fails the creation.
  if (bListed(kIgnoreDeferredErrorApps, ctx->ulAppId)) ctx->ulErrorPolicy = D3D_APP_ERROR_POLICY_IGNORE;
  return dCtxInitAntiAlias(ctx);
}

// Acts on the context's copy of the anti-alias setting, which the application check may lower from
// 2 to 1 for the steps that follow.
HRESULT dCtxInitAntiAlias(D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  D3dCtxSettings& s = ctx->Settings;
  vMsaaPoolInit(ctx);
  if (s.ulAntiAlias == 2) {
    if (bAppAaForcingOff(nullptr, ctx, 0)) {
      vMsaaDisable(ctx);
      s.ulAntiAlias = 1;
      // Clears the refusal mark as well, so it does not block the temporal test further down.
      ctx->ulMsaaFlags &= ~MSAA_FLAG_REFUSED;
    } else if (!(ulD3dSetting(device, SET_FBINVEnable) & 1) &&
               (device->OrrinEntries.cjSize == 0 || device->OrrinEntries.ulAvailable)) {
      ctx->ulMsaaFlags |= MSAA_FLAG_AT_NEXT_DRAW;
    }
  }
  ctx->bResolveNeeded = 1;
  s.ulAaf = 0;  // "AAF" has no word in the settings record yet
  // Only a starting value: vCtxFrameTiming clears the flag at each frame and vTemporalAa decides
  // it again.
  if (!(ctx->ulMsaaFlags & MSAA_FLAG_REFUSED) && ulD3dSetting(device, SET_TemporalAAMultiplier) > 1 &&
      device->ulMgpuMode != 4) {
    ctx->ulMsaaFlags |= MSAA_FLAG_TEMPORAL;
  }
  vInitCfaa(ctx);
  return S_OK;
}

// Also runs for contexts whose creation failed early, so each step has to accept parts that are
// still zero. The hardware result is returned, but it does not stop the remaining cleanup.
HRESULT vCtxDestroy(DeviceRecord* device, D3dContext* ctx) {
  ctx->ulFlags |= CTX_FLAG_DESTROYING;
  vAppProfileRelease(ctx->pAppProfile);
  ctx->pAppProfile = nullptr;
  vCtxNodeRemove(static_cast<SurfHandleNode*>(ctx->pSurfNode), ctx);
  vAppDetectContextEnd(device, ctx->ulAppId);
  vStreamsReleaseCopies(ctx);
  vCtxFreeScratch(ctx);
  vCtxDropSwvRefs(ctx);
  vMsaaReleaseAll(ctx);
  vPoolDestroy(&ctx->CompanionPool);
  vCtxVsDestroy(ctx);
  vLightTableDestroy(ctx);
  vSbTableDestroy(ctx);
  vCtxPsDestroy(ctx);
  vCtxQueryTableDestroy(ctx);
  vSwvContextDestroy(ctx);
  vFfCacheDestroy(ctx);
  vIboReorderDestroy(ctx);
  device->D3d.ulCallbacksSinceFrame = 0;
  HRESULT hr = S_OK;
  // The hardware layer is called only if it left state behind, so a context that failed before
  // that stage skips it.
  if (ctx->pHwlState) {
    auto destroy = pfnHwlSlot<PFN_HWL_CONTEXT>(device, HWL_SLOT_CONTEXT_DESTROY);
    hr = destroy ? destroy(ctx) : S_OK;
  }
  for (IlTokenBuffer& b : ctx->aIlBuffers) {
    if (b.pBegin) EngFreeMem(b.pBegin);
    // Resetting the record drops the freed pointer, so a later step cannot use or free it again.
    b = {};
  }
  if (ctx->pMipCheck) EngFreeMem(ctx->pMipCheck);
  ctx->pMipCheck = nullptr;
  vCtxFlushStats(ctx);
  if (ctx->pSubstituteTarget) vSurfDestroyInternal(ctx->pSubstituteTarget, device);
  // The context leaves the device's list while its memory is still valid, because unlinking reads
  // pNext from it.
  vUnlinkContext(device, ctx);
  vWorkerSetDestroy(ctx);
  if (device->D3d.ulContextCount) device->D3d.ulContextCount--;
  // Without this the device would keep a pointer to freed memory as its current context.
  if (device->D3d.pCurrentContext == ctx) device->D3d.pCurrentContext = nullptr;
  // Last step, since everything above still reads the context. pAllocation holds the address that
  // EngAllocMem returned.
  EngFreeMem(ctx->pAllocation);
  return hr;
}
