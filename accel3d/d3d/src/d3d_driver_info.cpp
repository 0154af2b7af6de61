// The Direct3D driver-information GUIDs and the driver-state requests. Every size the runtime gives
// bounds what is read and written: a request is read only as far as its buffer goes.
#include <algorithm>
#include <cstring>

#include "d3d/d3d_frontend.h"
#include "d3d/d3d_hal.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "core/alloc.h"

namespace {

// Answers the runtime's questions about the Direct3D side of the driver, mostly from what the HAL
// set-up stored in device->D3d. bD3dGetDriverInfo picks an answer by GUID and copies it out, cut
// to the caller's size. bD3dGetDriverState instead finds a small request in the caller's buffer
// and writes the answer back into that same buffer; kDriverStateRows gives the sizes and offsets
// for it, and dDriverStateAnswer the content. Both return TRUE on every path, so the outcome has
// to be read from ddRVal.
constexpr DWORD kCallbacks3Flags = 12;  // ValidateTextureStageState and DrawPrimitives2
constexpr ULONG kHeaderBytes = 12;      // reserved, marker, code
constexpr ULONG kValueByte = 16;
constexpr ULONG kSixthWordByte = 20;
constexpr ULONG kMultisampleNonMaskable = 1;
constexpr ULONG kOldRuntime = 0x900;
constexpr DWORD kDdiVersion = 4;

// One driver-state code: how far the request is read, where the answer goes and the size reported.
// A reported size of 0 leaves the actual-size word alone.
struct DriverStateRow {
  DWORD code;
  ULONG readBytes;
  ULONG answerByte;
  ULONG answerBytes;
  // The buffer must hold the largest of readBytes, answerByte + answerBytes and reportedBytes.
  // Code 19 reads 12 bytes and answers in bytes 16 to 19, yet needs 28 because that is the size it
  // reports.
  ULONG reportedBytes;
};
constexpr DriverStateRow kDriverStateRows[] = {
    {1, 12, 0, D3D_CAPS8_BYTES, D3D_CAPS8_BYTES},
    {2, 12, 16, 4, 24},
    {3, 24, 20, 32, 52},
    {4, 20, 0, 0, 0},
    {16, 12, 0, sizeof(D3dCaps9), sizeof(D3dCaps9)},
    {17, 12, 16, 4, 24},
    {18, 20, 20, 16, 36},
    {19, 12, 16, 4, 28},
    {22, 24, 24, 4, 28},
    {24, 12, 0, 0, 0},
    {25, 20, 0, 0, 0},
    {32, 20, 0, 0, 0},
    {33, 12, 16, 4, 20},
    {34, 20, 16, 4, 20},
    {35, 12, 20, 4, 24},
};

const DriverStateRow* pDriverStateRow(DWORD code) {
  for (const DriverStateRow& row : kDriverStateRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

DWORD ulWordAt(const BYTE* request, ULONG byte) {
  DWORD w;
  std::memcpy(&w, request + byte, 4);
  return w;
}

// The answer of one code into `answer`; S_FALSE when there is nothing to write.
HRESULT dDriverStateAnswer(DeviceRecord* device, const DriverStateRow& row, const BYTE* request, BYTE* answer) {
  D3dDeviceData& d = device->D3d;
  const DWORD value = ulWordAt(request, kValueByte);
  auto word = [answer](DWORD w) { std::memcpy(answer, &w, 4); };
  switch (row.code) {
    case 1:
      std::memcpy(answer, d.abCapsDx8, D3D_CAPS8_BYTES);
      return S_OK;
    case 2:
      word(d.CapsTail.ulFormatEntryCount);
      return S_OK;
    case 3: {
      // The index must lie below both the layer's entry count and the capacity of its array. A
      // refused index gives S_FALSE, which bD3dGetDriverState turns into S_OK with the buffer
      // unwritten.
      if (value >= d.CapsTail.ulFormatEntryCount || value >= d.CapsTail.ulFormatCount || !d.CapsTail.pFormatBase) {
        return S_FALSE;
      }
      HwlD3dFormatEntry e = static_cast<const HwlD3dFormatEntry*>(d.CapsTail.pFormatBase)[value];
      // Runtimes below 0x900 get masks rebuilt from the device's sample list, the same in both
      // halves: counts 2 and 4 set bits 1 and 3, giving 0x000A000A. The entry is a copy, so the
      // stored table keeps the layer's masks.
      if (ulWordAt(request, kSixthWordByte) < kOldRuntime && (e.dwMultisample & 1)) {
        DWORD mask = 0;
        for (ULONG i = 0; i < d.ulMsaaCount; ++i) {
          ULONG n = d.aulMsaaSamples[i];
          if (n >= 1 && n <= 16) mask |= 1u << (n - 1);
        }
        e.dwMultisample = (mask & 0xFFFF) | (mask << 16);
      }
      std::memcpy(answer, &e, sizeof(e));
      return S_OK;
    }
    case 4:
      d.ulDriverStateSize = value;
      return S_FALSE;
    case 16:
      std::memcpy(answer, &d.Caps, sizeof(d.Caps));
      return S_OK;
    case 17:
      word(d.ulListBCount);
      return S_OK;
    case 18:
      if (value >= d.ulListBCount || !d.pListB) return E_INVALIDARG;
      std::memcpy(answer, &d.pListB[value], sizeof(D3dDisplayMode));
      return S_OK;
    case 19:
      word(d.ulAdapterGroupWord);
      return S_OK;
    case 22: {
      const DWORD w = ulWordAt(request, kSixthWordByte);
      // The sixth word packs a flag in bit 0 and the multisample type above it; 2 and 3 both carry
      // type 1 and are answered with the length of the sample list.
      if (w >> 1 == kMultisampleNonMaskable) {
        word(d.ulMsaaCount);
        return S_OK;
      }
      auto levels = pfnHwlSlot<PFN_HWL_MSAA_LEVELS>(device, HWL_SLOT_QUERY_MSAA_LEVELS);
      // The last element is both default and result: it stays 1 when the slot is empty or the
      // layer leaves it alone. A sixth word of 9 asks with the flag as all ones and type 4.
      ULONG query[4] = {value, (w & 1) ? 0xFFFFFFFFu : 0u, w >> 1, 1};
      if (levels) levels(device, query);
      word(query[3]);
      return S_OK;
    }
    case 25:
      vAllocFreeProcessDeferred(device, value);
      vProcessListRemove(device, value);
      return S_FALSE;
    case 32:
      vProcessListAdd(device, value);
      return S_FALSE;
    case 33:
      word(d.ulListCCount);
      return S_OK;
    case 34:
      if (value >= d.ulListCCount) return E_INVALIDARG;
      word(d.aulListC[value]);
      return S_OK;
    case 35:
      word(kDdiVersion);
      return S_OK;
    default:  // 24: nothing to do
      return S_FALSE;
  }
}

// Copies what fits but reports the full size: with 8 bytes of room for a 12-byte source, the
// caller gets 8 bytes and learns that 12 were needed.
void vCopyBounded(DD_GETDRIVERINFODATA* data, const void* source, ULONG bytes) {
  ULONG n = std::min<ULONG>(data->dwExpectedSize, bytes);
  if (n && data->lpvData) std::memcpy(data->lpvData, source, n);
  data->dwActualSize = bytes;
}

void vAnswerZPixelFormats(DeviceRecord* device, DD_GETDRIVERINFODATA* data) {
  const D3dDeviceData& d = device->D3d;
  const ULONG bytes = d.ulZFormatCount * sizeof(DDPIXELFORMAT) + 4;
  data->dwActualSize = bytes;
  if (data->dwExpectedSize < 4 || !data->lpvData) return;
  auto* out = static_cast<BYTE*>(data->lpvData);
  std::memcpy(out, &d.ulZFormatCount, 4);
  // Neither operand is below 4 here, so the subtraction cannot wrap. The cut may fall inside a
  // format: 40 bytes of room hold the count, one 32-byte format and 4 bytes of the next.
  ULONG room = std::min<ULONG>(data->dwExpectedSize, bytes) - 4;
  if (room && d.pZFormats) std::memcpy(out + 4, d.pZFormats, room);
}

}  // namespace

BOOL bD3dGetDriverInfo(DD_GETDRIVERINFODATA* data, DeviceRecord* device) {
  if (!data || !device) return TRUE;
  data->ddRVal = DDERR_CURRENTLYNOTAVAIL;
  const GUID& g = data->guidInfo;
  if (bGuidEqual(g, GUID_D3DCallbacks3)) {
    D3dHalCallbacks3 cb{};
    cb.dwSize = sizeof(cb);
    cb.dwFlags = kCallbacks3Flags;
    cb.ValidateTextureStageState = reinterpret_cast<PFN_D3D_CALLBACK>(&dValidateTextureStageState);
    cb.DrawPrimitives2 = reinterpret_cast<PFN_D3D_CALLBACK>(&dD3dDrawPrimitives2);
    vCopyBounded(data, &cb, sizeof(cb));
  } else if (bGuidEqual(g, GUID_D3DExtendedCaps)) {
    vCopyBounded(data, &device->D3d.ExtCaps, sizeof(D3dExtendedCaps));
  } else if (bGuidEqual(g, GUID_ZPixelFormats)) {
    vAnswerZPixelFormats(device, data);
  } else if (bGuidEqual(g, GUID_D3DParseUnknownCommandCallback)) {
    // For this GUID lpvData is the callback itself and not a buffer, so nothing is copied out and
    // the sizes are not consulted.
    device->D3d.pfnParseUnknown = reinterpret_cast<PFN_D3D_PARSE_UNKNOWN>(data->lpvData);
  } else {
    return TRUE;
  }
  data->ddRVal = S_OK;
  return TRUE;
}

BOOL bD3dGetDriverState(DeviceRecord* device, DD_GETDRIVERINFODATA* data) {
  if (!data) return TRUE;
  const auto* request = static_cast<const BYTE*>(data->lpvData);
  if (!device || !request || data->dwExpectedSize < kHeaderBytes) {
    data->ddRVal = E_INVALIDARG;
    return TRUE;
  }
  const auto* header = static_cast<const D3dDriverStateRequest*>(data->lpvData);
  const DriverStateRow* row = header->dwMarker == D3D_DRIVER_STATE_MARKER ? pDriverStateRow(header->dwCode) : nullptr;
  if (!row) {
    data->ddRVal = DDERR_CURRENTLYNOTAVAIL;
    return TRUE;
  }
  // A request shorter than the words it carries, or a buffer smaller than its answer, gets nothing.
  if (data->dwExpectedSize < std::max({row->readBytes, row->answerByte + row->answerBytes, row->reportedBytes})) {
    data->ddRVal = E_INVALIDARG;
    return TRUE;
  }
  // The answer is built aside because request and answer share one buffer; when a code fails, the
  // caller's bytes stay as they were.
  BYTE answer[sizeof(D3dCaps9)] = {};
  HRESULT hr = dDriverStateAnswer(device, *row, request, answer);
  if (hr == S_OK) {
    std::memcpy(static_cast<BYTE*>(data->lpvData) + row->answerByte, answer, row->answerBytes);
    if (row->reportedBytes) data->dwActualSize = row->reportedBytes;
  }
  // S_FALSE means handled with nothing to write; the runtime sees success, with dwActualSize
  // untouched.
  data->ddRVal = hr == S_FALSE ? S_OK : hr;
  return TRUE;
}
