// What the front end's own files share: settings access and the hardware slots as typed calls.
#pragma once
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "win/status.h"

constexpr ULONG D3D_TAG = MakePoolTag("DZYN");

constexpr HRESULT D3DERR_LOCKFAILED = MakeDdHresult(435);

// Handles and ids from the runtime index tables that grow to them. The runtime hands out small
// numbers; one far past them would make a table of half the address space that every walk over
// it (the context's teardown) takes seconds to cross, so it is refused as a table that cannot grow.
constexpr ULONG D3D_HANDLE_LIMIT = 1u << 20;
inline PVOID pD3dHandleSlot(ULONG handle, GrowArray* table) {
  return handle < D3D_HANDLE_LIMIT ? pArrayElement(handle, table) : nullptr;
}

constexpr ULONG FOURCC_DF16 = MakeFourcc('D', 'F', '1', '6');
constexpr ULONG FOURCC_DF24 = MakeFourcc('D', 'F', '2', '4');
constexpr ULONG FOURCC_INTZ = MakeFourcc('I', 'N', 'T', 'Z');
constexpr ULONG FOURCC_RESZ = MakeFourcc('R', 'E', 'S', 'Z');

// A settings word; 0 when the device has no settings record yet.
inline ULONG ulD3dSetting(const DeviceRecord* device, SettingWord word) {
  return device && device->pSettings ? device->pSettings->aulWord[word] : 0;
}

// The application id of the device's current context, or the detected one without a context.
inline ULONG ulD3dCurrentAppId(const DeviceRecord* device) {
  if (!device) return 0;
  const D3dContext* ctx = device->D3d.pCurrentContext;
  return ctx ? ctx->ulAppId : device->Alloc.ulDetectedAppId;
}

extern "C" {
using PFN_HWL_CONTEXT = HRESULT(APIENTRY*)(D3dContext* context);
using PFN_HWL_VALIDATE = HRESULT(APIENTRY*)(D3dContext* context, ULONG fullState);
using PFN_HWL_MSAA_LEVELS = HRESULT(APIENTRY*)(DeviceRecord* device, ULONG* request);
using PFN_HWL_QUERY = ULONG(APIENTRY*)(D3dContext* context, D3dQuery* query);
using PFN_HWL_VALIDATE_TSS = HRESULT(APIENTRY*)(D3dContext* context, ULONG* passes);
}

template <typename Fn>
Fn pfnHwlSlot(const DeviceRecord* device, ULONG slot) {
  return reinterpret_cast<Fn>(device->Hwl.slot(slot));
}
constexpr ULONG HWL_SLOT_GET_D3D_CAPS = 34;
constexpr ULONG HWL_SLOT_CONTEXT_CREATE = 36;
constexpr ULONG HWL_SLOT_CONTEXT_CREATE_EXTRA = 37;
constexpr ULONG HWL_SLOT_CONTEXT_DESTROY = 38;
constexpr ULONG HWL_SLOT_VALIDATE_STATE = 39;
constexpr ULONG HWL_SLOT_VALIDATE_TSS = 45;
constexpr ULONG HWL_SLOT_PIXEL_SHADER_CREATE = 46;
constexpr ULONG HWL_SLOT_PIXEL_SHADER_DESTROY = 47;
constexpr ULONG HWL_SLOT_QUERY_GET_DATA = 60;
constexpr ULONG HWL_SLOT_SURFACE_COPY = 61;
constexpr ULONG HWL_SLOT_VERTEX_SHADER_CREATE = 62;
constexpr ULONG HWL_SLOT_VERTEX_SHADER_DESTROY = 63;
constexpr ULONG HWL_SLOT_VERTEX_DECL_CREATE = 64;
constexpr ULONG HWL_SLOT_VERTEX_DECL_DESTROY = 65;
constexpr ULONG HWL_SLOT_NOTE_SCRATCH_USE = 74;
