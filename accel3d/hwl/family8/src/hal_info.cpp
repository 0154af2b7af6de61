// Slot 9: what the DirectDraw HAL of a family-8 device offers. Pure: fixed data and the primary's depth.
#include <iterator>

#include "hwl/caps_common.h"
#include "hwl8/hwl8.h"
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
};
static_assert(std::size(kFourCc) == 27);

}  // namespace

extern "C" HRESULT APIENTRY dHwl8GetHalInfo(DeviceRecord* device, PVOID request) {
  auto* info = static_cast<HwlHalInfo*>(request);
  if (info) vHwlFillHalInfo(device, info, kFourCc, std::size(kFourCc));
  return S_OK;
}
