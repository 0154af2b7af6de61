// A slot-34 request as the front end makes it, and look-ups in the format list the slot hands back.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/device_record.h"
#include "eng/eng.h"
#include "hwl/d3d_caps_request.h"
#include "hwl_test_support.h"
#include "win/status.h"

// Sends a capability request through a slot and keeps the answer in `request`, which then owns the
// returned entry array. QueryWith frees the previous array before asking again, and a derived
// fixture has to call FreeRequest when it ends, since nothing here does so on destruction.
class HwlCapsQuery {
 protected:
  using CapsSlot = HRESULT(APIENTRY*)(DeviceRecord*, HwlD3dCapsRequest*);

  void FreeRequest() {
    if (request.Formats.pEntries) EngFreeMem(request.Formats.pEntries);
    request = {};
  }
  void QueryWith(CapsSlot slot, DeviceRecord* device) {
    FreeRequest();
    request.cjSize = HWL_D3D_CAPS_REQUEST_BYTES;
    request.Formats.ulMarker = HWL_D3D_FORMAT_LIST_MARKER;
    request.Formats.ulStride = HWL_D3D_FORMAT_ENTRY_BYTES;
    ASSERT_EQ(slot(device, &request), S_OK);
  }
  std::vector<ULONG> Formats() const {
    std::vector<ULONG> v;
    for (ULONG i = 0; i < request.Formats.ulEntryCount; ++i) v.push_back(request.Formats.pEntries[i].dwFormat);
    return v;
  }
  // The pointer leads into the array itself, so it dies with the next QueryWith or FreeRequest.
  const HwlD3dFormatEntry* Entry(ULONG format) const {
    for (ULONG i = 0; i < request.Formats.ulEntryCount; ++i) {
      if (request.Formats.pEntries[i].dwFormat == format) return &request.Formats.pEntries[i];
    }
    return nullptr;
  }

  HwlD3dCapsRequest request{};
};
