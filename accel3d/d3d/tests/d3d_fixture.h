// A device record with a settings record, scripted hardware slots (34, 36-39, 52, 60, 61), scripted
// driver calls (0 and 41), a device lock of its own and DirectDraw objects for one colour target.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "d3d/d3d_dp2.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_hal.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "eng/eng_checked.h"
#include "eng/eng_test.h"
#include "ddi/ddraw_surface.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace d3dtest {

constexpr ULONG kTag = MakePoolTag("DZYN");
inline const HANDLE kDevHandle = reinterpret_cast<HANDLE>(0x5A00);

// One entry of the layer's format list, as the layers append them.
inline HwlD3dFormatEntry LayerFormat(DWORD code, DWORD ops, DWORD bits, DWORD multisample = 0) {
  HwlD3dFormatEntry e{};
  e.dwSize = 32;
  e.dwFlags = HWL_DDPF_D3DFORMAT;
  e.dwFormat = code;
  e.dwBitCount = bits;
  e.dwOperations = ops;
  e.dwMultisample = multisample;
  return e;
}

// What the scripted slots answer and what they saw.
struct Script {
  D3dCaps9 caps{};
  std::vector<HwlD3dFormatEntry> formats;
  ULONG modeCount = 0;
  D3dDisplayMode* modes = nullptr;
  std::vector<ULONG> queryTypes;
  ULONG msaaCount = 0;
  ULONG msaaSamples[8] = {};
  HRESULT capsResult = S_OK;
  ULONG capsCalls = 0;
  HRESULT contextCreateResult = S_OK;
  ULONG contextCreateAppId = 0;         // stands in for application detection
  HRESULT contextCreateDeferred = S_OK;  // a deferred creation error the layer stores
  bool contextCreateMakesState = false;
  HRESULT contextDestroyResult = S_OK;
  ULONG contextDestroyCalls = 0;
  ULONG validateCalls = 0;
  ULONG msaaLevelsAnswer = 0;
  ULONG msaaLevelsRequest[4] = {};
  ULONG capsFlagAnswer = 1;  // driver call 41
  ULONG queryReadyAnswer = 0;
  std::vector<DeviceRecord*> devices;  // driver call 0 answers kDevHandle with devices[0]
};
inline Script* g_script = nullptr;

extern "C" {
inline HRESULT APIENTRY ScriptGetCaps(DeviceRecord*, HwlD3dCapsRequest* r) {
  Script& s = *g_script;
  s.capsCalls++;
  r->Caps = s.caps;
  r->ulModeCount = s.modeCount;
  r->pModes = s.modes;
  r->ulQueryCount = static_cast<ULONG>(s.queryTypes.size());
  for (size_t i = 0; i < s.queryTypes.size() && i < HWL_D3D_QUERY_SLOTS; ++i) r->aulQueryTypes[i] = s.queryTypes[i];
  r->ulTextureBlendCaps = 0xCF;
  r->ulMaxStippleWidth = 32;
  r->ulMaxStippleHeight = 32;
  r->ulMsaaCount = s.msaaCount;
  std::memcpy(r->aulMsaaSamples, s.msaaSamples, sizeof(s.msaaSamples));
  if (!s.formats.empty()) {
    ULONG bytes = static_cast<ULONG>(s.formats.size() * sizeof(HwlD3dFormatEntry));
    r->Formats.pEntries = static_cast<HwlD3dFormatEntry*>(EngAllocMem(FL_ZERO_MEMORY, bytes, kTag));
    std::memcpy(r->Formats.pEntries, s.formats.data(), bytes);
    r->Formats.ulEntryCount = r->Formats.ulCapacity = static_cast<ULONG>(s.formats.size());
  }
  return s.capsResult;
}
inline HRESULT APIENTRY ScriptContextCreate(D3dContext* ctx) {
  Script& s = *g_script;
  ctx->ulAppId = s.contextCreateAppId;
  ctx->hrDeferredError = s.contextCreateDeferred;
  if (s.contextCreateMakesState) ctx->pHwlState = ctx;
  return s.contextCreateResult;
}
inline HRESULT APIENTRY ScriptContextDestroy(D3dContext*) {
  g_script->contextDestroyCalls++;
  return g_script->contextDestroyResult;
}
inline HRESULT APIENTRY ScriptValidate(D3dContext*, ULONG) {
  g_script->validateCalls++;
  return S_OK;
}
inline HRESULT APIENTRY ScriptMsaaLevels(DeviceRecord*, ULONG* request) {
  std::memcpy(g_script->msaaLevelsRequest, request, 16);
  request[3] = g_script->msaaLevelsAnswer;
  return S_OK;
}
inline ULONG APIENTRY ScriptQueryGetData(D3dContext*, D3dQuery* q) {
  if (!g_script->queryReadyAnswer) return 0;
  ULONG value = q->ulId * 10;
  std::memcpy(q->abResult, &value, 4);
  return g_script->queryReadyAnswer;
}
inline HRESULT APIENTRY ScriptSurfaceCopy(DeviceRecord*, PVOID) { return S_OK; }
inline DeviceRecord* APIENTRY ScriptDeviceFromHandle(HANDLE h) {
  return h == kDevHandle && !g_script->devices.empty() ? g_script->devices[0] : nullptr;
}
inline ULONG APIENTRY ScriptCapsFlag(HANDLE) { return g_script->capsFlagAnswer; }
}

// A vertex or index buffer in the caller's memory, as the runtime enters it under a handle.
struct UserBuffer {
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
};

// A colour target (or depth surface) as the runtime hands it over.
struct TestSurface {
  SurfRecord record{};
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  TestSurface(ULONG handle, ULONG width, ULONG height) { Reset(handle, width, height); }
  TestSurface(const TestSurface&) = delete;
  TestSurface& operator=(const TestSurface&) = delete;
  void Reset(ULONG handle, ULONG width, ULONG height) {
    record = {};
    global = {};
    local = {};
    record.cjRecord = sizeof(SurfRecord);
    record.ulHandle = handle;
    record.ulWidth = width;
    record.ulHeight = height;
    global.dwReserved1 = reinterpret_cast<ULONG_PTR>(&record);
    local.lpGbl = &global;
  }
};

class D3dFixture : public ::testing::Test {
 public:
  void SetUp() override {
    g_script = &script;
    savedCalls = DriverCalls;
    savedLock = DeviceLockPointer;
    ASSERT_TRUE(vDxLockInitLocal(&lock));
    DeviceLockPointer = &lock;
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnDeviceFromHandle = ScriptDeviceFromHandle;
    DriverCalls.pfnCapsFlag = ScriptCapsFlag;
    deviceBytes.assign(sizeof(DeviceRecord), 0);
    device = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
    script.devices = {device};
    settings.assign(SET_CommonWords, 0);
    SettingsInputs inputs{};
    vSettingsDefaults(settings.data(), &inputs);
    settings[0] = SETTINGS_COMMON_BYTES;
    device->pSettings = reinterpret_cast<HwlSettings*>(settings.data());
    HwlDispatchTable& t = device->Hwl;
    t.cjResourceHw = 64;
    t.pfnGetD3dCaps = reinterpret_cast<HwlOp>(&ScriptGetCaps);
    t.pfnContextCreate = reinterpret_cast<HwlOp>(&ScriptContextCreate);
    t.pfnContextDestroy = reinterpret_cast<HwlOp>(&ScriptContextDestroy);
    t.pfnValidateState = reinterpret_cast<HwlOp>(&ScriptValidate);
    t.pfnQueryGetData = reinterpret_cast<HwlOp>(&ScriptQueryGetData);
    ddGlobal.dhpdev = kDevHandle;
    ddLocal.lpGbl = &ddGlobal;
    liveAtStart = EngTestLiveAllocations(kTag);
  }
  void TearDown() override {
    DestroyLocal();
    for (UserBuffer& b : userBuffers) EngTestRemoveUserMemory(reinterpret_cast<const void*>(b.global.fpVidMem));
    vD3dHalExit(device);
    DriverCalls = savedCalls;
    DeviceLockPointer = savedLock;
    vDxLockFreeLocal(&lock);
    g_script = nullptr;
  }

  ULONG& Setting(SettingWord w) { return settings[w]; }
  // DirectDraw-local destruction: the local's handle node, and the object's list with the last node.
  void DestroyLocal() {
    auto* list = reinterpret_cast<LocalSurfList*>(ddGlobal.dwReserved1);
    if (!list) return;
    for (SurfHandleNode* n = list->pHead; n; n = n->pNext) {
      if (n->pOwner == &ddLocal) {
        vSurfNodeDestroy(n, device);
        return;
      }
    }
  }
  SurfHandleNode* Node() { return pSurfHandleNodeGet(device, &ddLocal); }
  // Enters `bytes` of caller memory under `handle` in the local's table; its record, or null.
  BufRecord* EnterUserBuffer(ULONG handle, PVOID data, ULONG bytes, ULONG caps2) {
    UserBuffer& b = userBuffers.emplace_back();
    // The application's memory: the driver probes user buffers before it reads them.
    EngTestAddUserMemory(data, bytes, true);
    b.global.fpVidMem = reinterpret_cast<ULONG_PTR>(data);
    b.global.lPitch = static_cast<LONG>(bytes);
    b.local.lpGbl = &b.global;
    b.local.lpSurfMore = &b.more;
    b.local.ddsCaps.dwCaps = DDSCAPS_EXECUTEBUFFER | DDSCAPS_SYSTEMMEMORY;
    b.more.dwSurfaceHandle = handle;
    b.more.ddsCapsEx.dwCaps2 = caps2;
    DD_CREATESURFACEEXDATA request{0, &ddLocal, &b.local, E_FAIL};
    vSurfCreateAttach(device, &request);
    return request.ddRVal == S_OK ? pHandleToBuffer(handle, Node()) : nullptr;
  }
  size_t LiveAllocations() const { return EngTestLiveAllocations(kTag) - liveAtStart; }

  HRESULT HalInit() { return dD3dHalInit(device, &halInfo); }

  // ContextCreate with the fixture's target (and a depth surface when given); null on failure.
  D3dContext* Create(HRESULT* result = nullptr, ULONG version = 5, TestSurface* depth = nullptr) {
    ContextCreateData data{};
    data.lpDDLcl = &ddLocal;
    data.lpDDSLcl = &target.local;
    data.lpDDSZLcl = depth ? &depth->local : nullptr;
    data.dwPID = 77;
    data.dwhContext = version;
    EXPECT_EQ(dD3dContextCreate(&data), 1u);
    if (result) *result = data.ddrval;
    return reinterpret_cast<D3dContext*>(data.dwhContext);
  }
  HRESULT Destroy(D3dContext* ctx) {
    ContextDestroyData data{reinterpret_cast<ULONG_PTR>(ctx), E_FAIL};
    EXPECT_EQ(dD3dContextDestroy(&data), 1u);
    return data.ddrval;
  }

  Script script;
  DriverCallsTable savedCalls{};
  DeviceLock* savedLock = nullptr;
  DeviceLock lock{};
  std::vector<BYTE> deviceBytes;
  DeviceRecord* device = nullptr;
  std::vector<ULONG> settings;
  DD_HALINFO halInfo{};
  DD_DIRECTDRAW_GLOBAL ddGlobal{};
  DD_DIRECTDRAW_LOCAL ddLocal{};
  TestSurface target{0x101, 640, 480};
  std::deque<UserBuffer> userBuffers;
  size_t liveAtStart = 0;
};

// Buffer memory from the display driver's memory manager on the kernel-services stand-in; Close
// comes after every buffer of the device is freed.
struct VidMemServices {
  sim::CommandProcessor processor;
  sim::KernelServicesAccel3d services{processor};
  static inline VidMemServices* current = nullptr;
  static ULONG APIENTRY Fetch(HANDLE, PVOID table, ULONG requestId) {
    return current->services.FillTable(table, requestId);
  }
  void Open(DeviceRecord* device) {
    current = this;
    DriverCalls.pfnKernelServices = Fetch;
    device->hDev2D = device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D);
    device->ulGpuCount = 1;
    device->ullLocalMemSize = 256u << 20;
    ASSERT_TRUE(bKernelServicesQuery(device));
    ASSERT_TRUE(bMemMgrOpen(device));
  }
  void Close(DeviceRecord* device) {
    vAllocStateDestroy(device);
    vMemMgrClose(device);
    current = nullptr;
  }
};

// The fixture with the HAL set up and one context made; the context is destroyed at the end.
class D3dContextFixture : public D3dFixture {
 public:
  void SetUp() override {
    D3dFixture::SetUp();
    ASSERT_EQ(HalInit(), S_OK);
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    ctx->ulDirtyA = ctx->ulDirtyB = ctx->ulVertexInputDirty = 0;
  }
  void TearDown() override {
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }
  D3dContext* ctx = nullptr;
};

}  // namespace d3dtest
