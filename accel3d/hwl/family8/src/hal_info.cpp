// Slot 9: what the DirectDraw HAL of a family-8 device offers. Pure: fixed data and the primary's depth.
#include <iterator>

#include "hwl/hal_info.h"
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

constexpr ULONG kSurfaceBitDepths = 0xD00;  // 8, 16 and 32 bits
constexpr DWORD kCaps = 0x904203C1;
constexpr DWORD kCaps8Bit = 0x904200C1;  // no FourCC or stretching blits from a palettised primary
constexpr DWORD kCaps2 = 0x409E00;
constexpr DWORD kCKeyCaps = 0x201;
constexpr DWORD kFxCaps = 0x15420;
constexpr DWORD kPalCaps = 4;
constexpr DWORD kSurfaceCaps = 0x3042727C;
constexpr DWORD kSysVidBltCaps = 0x80000040;
constexpr DWORD kSvbCaps2 = 0x800;
constexpr ULONG kSvbCaps2Word = (312 - 260) / 4;  // dwSVBCaps2 sits at byte 312 of the core caps
constexpr DWORD kRopSrcCopyWord6 = 0x1000;
constexpr DWORD kMoreCaps2CubeMap = 0x200;

enum NonLocalCaps : ULONG { NL_SIZE, NL_CAPS, NL_CAPS2, NL_CKEY, NL_FX, NL_ROPS, NL_WORDS = NL_ROPS + 8 };

}  // namespace

extern "C" HRESULT APIENTRY dHwl8GetHalInfo(DeviceRecord* device, PVOID request) {
  static_assert(NL_WORDS == 13 && sizeof(HwlHalInfo::aulNonLocalCaps) == 52);
  auto* info = static_cast<HwlHalInfo*>(request);
  if (!info) return S_OK;
  info->ulFourCcCount = std::size(kFourCc);
  info->pulFourCc = const_cast<ULONG*>(kFourCc);
  info->ulWord = kSurfaceBitDepths;
  DDNTCORECAPS& c = info->Caps;
  const bool palettised = device && device->ddpfDisplay.dwRGBBitCount == 8;
  c.dwCaps = palettised ? kCaps8Bit : kCaps;
  c.dwCaps2 = kCaps2;
  c.dwCKeyCaps = kCKeyCaps;
  c.dwFXCaps = kFxCaps;
  c.dwPalCaps = kPalCaps;
  c.ddsCaps.dwCaps = kSurfaceCaps;
  c.dwSVBCaps = c.dwVSBCaps = kSysVidBltCaps;
  c.dwSVBRops[6] = c.dwVSBRops[6] = kRopSrcCopyWord6;
  c.adwReserved260[kSvbCaps2Word] = kSvbCaps2;
  ULONG* nl = info->aulNonLocalCaps;
  nl[NL_SIZE] = sizeof(info->aulNonLocalCaps);
  nl[NL_CAPS] = kCaps;
  nl[NL_CAPS2] = 0;
  nl[NL_CKEY] = kCKeyCaps;
  nl[NL_FX] = kFxCaps;
  nl[NL_ROPS + 0] = 1;           // BLACKNESS
  nl[NL_ROPS + 6] = kRopSrcCopyWord6;
  nl[NL_ROPS + 7] = 0x80000000;  // WHITENESS
  info->aulMoreSurfaceCaps[0] = kMoreCaps2CubeMap;
  info->aulMoreSurfaceCaps[1] = info->aulMoreSurfaceCaps[2] = 0;
  return S_OK;
}
