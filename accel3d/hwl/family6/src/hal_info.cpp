// Slot 9: what the DirectDraw HAL of a family-6 device offers: family 8's information with "SORT"
// at the end of the FourCC list, on the chips that have it.
#include <iterator>

#include "core/library_client.h"
#include "hwl/caps_common.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

constexpr ULONG kFourCc[] = {
    MakeFourcc('Y', 'U', 'Y', '2'), MakeFourcc('U', 'Y', 'V', 'Y'), MakeFourcc('Y', 'V', '1', '2'),
    MakeFourcc('N', 'V', '1', '2'), MakeFourcc('N', 'V', '2', '1'), MakeFourcc('A', 'Y', 'U', 'V'),
    MakeFourcc('D', 'X', 'T', '1'), MakeFourcc('D', 'X', 'T', '2'), MakeFourcc('D', 'X', 'T', '3'),
    MakeFourcc('D', 'X', 'T', '4'), MakeFourcc('D', 'X', 'T', '5'), MakeFourcc('Z', 'Y', 'N', 'C'),
    MakeFourcc('Z', 'Y', 'N', '1'), MakeFourcc('Z', 'Y', 'N', '2'), MakeFourcc('D', 'D', 'E', 'S'),
    MakeFourcc('P', 'B', 'S', 'M'), MakeFourcc('Z', 'Y', 'N', 'P'), MakeFourcc('U', '8', 'X', '1'),
    MakeFourcc('S', '8', 'X', '1'), MakeFourcc('U', '8', 'X', '2'), MakeFourcc('S', '8', 'X', '2'),
    MakeFourcc('S', '8', 'X', '4'), MakeFourcc('U', '6', 'X', '1'), MakeFourcc('S', '6', 'X', '1'),
    MakeFourcc('S', '6', 'X', '2'), MakeFourcc('S', '6', 'X', '4'), MakeFourcc('S', 'E', 'M', 'A'),
    HWL6_FOURCC_SORT,
};
static_assert(std::size(kFourCc) == 28);

}  // namespace

bool bHwl6KeepsSort(ULONG chip, ULONG rev) {
  return !(chip == 75 || ((chip == 81 || chip == 82) && rev != 0) || (chip == 85 && bHwl6Rev(rev, 1, 254)));
}

extern "C" HRESULT APIENTRY dHwl6GetHalInfo(DeviceRecord* device, PVOID request) {
  auto* info = static_cast<HwlHalInfo*>(request);
  if (!info) return S_OK;
  ULONG count = std::size(kFourCc);
  if (device && !bHwl6KeepsSort(ulChipCode(device), ulChipRevision(device)) && kFourCc[count - 1] == HWL6_FOURCC_SORT) {
    --count;
  }
  vHwlFillHalInfo(device, info, kFourCc, count);
  return S_OK;
}
