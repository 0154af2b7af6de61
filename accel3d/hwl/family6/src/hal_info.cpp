// Slot 9: what the DirectDraw HAL of a family-6 device offers: family 8's information with "SORT"
// at the end of the FourCC list, on the chips that have it.
#include <array>

#include "core/library_client.h"
#include "hwl/caps_common.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

// The common list with "SORT" at its end.
constexpr auto kFourCcWithSort = [] {
  std::array<ULONG, HWL_HAL_FOURCC_COUNT + 1> list{};
  for (ULONG i = 0; i < HWL_HAL_FOURCC_COUNT; ++i) list[i] = HwlHalFourcc[i];
  list[HWL_HAL_FOURCC_COUNT] = HWL6_FOURCC_SORT;
  return list;
}();

}  // namespace

bool bHwl6KeepsSort(ULONG chip, ULONG rev) {
  return !(chip == 75 || ((chip == 81 || chip == 82) && rev != 0) || (chip == 85 && bHwl6Rev(rev, 1, 254)));
}

extern "C" HRESULT APIENTRY dHwl6GetHalInfo(DeviceRecord* device, PVOID request) {
  auto* info = static_cast<HwlHalInfo*>(request);
  if (!info) return S_OK;
  const bool sort = !device || bHwl6KeepsSort(ulChipCode(device), ulChipRevision(device));
  vHwlFillHalInfo(device, info, kFourCcWithSort.data(), HWL_HAL_FOURCC_COUNT + (sort ? 1 : 0));
  return S_OK;
}
