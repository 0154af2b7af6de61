// Entries of the display maker's service library that the product loads by name ("medpanel.dll").
#pragma once
#include "user/win32.h"

extern "C" {
using PFN_TalenBoardType = DWORD(WINAPI*)(HDC hdc);
// 0 when the cached EDID was copied into the buffer.
using PFN_TalenRetrieveDriverCachedDisplayEDID = DWORD(WINAPI*)(HDC hdc, DWORD what, BYTE* buffer, DWORD size);
// Nonzero on success. offset -1: no sub-address; the write sends `length` bytes of the buffer.
using PFN_TalenWriteI2CDevice = DWORD(WINAPI*)(HDC hdc, DWORD bus, DWORD line, DWORD speed, DWORD address,
                                              LONG offset, DWORD flags, DWORD length, DWORD mode, BYTE* buffer);
// Nonzero on success; fills `length` bytes read from `offset` of the device at `address`.
using PFN_TalenReadI2CDevice = DWORD(WINAPI*)(HDC hdc, DWORD bus, DWORD line, DWORD speed, DWORD address,
                                             LONG offset, DWORD length, DWORD mode, BYTE* buffer);
}

// Test controls of the stand-in (the test links the same library the components load by name).
#include <vector>
struct MedpanelTestCounts {
  unsigned cacheReads;
  unsigned i2cWrites;
  unsigned i2cReads;
  DWORD lastBus;
  DWORD lastReadAddress;
  LONG lastReadOffset;
};
__attribute__((visibility("default"))) void MedpanelTestReset();  // board 6, cache on, no EDID, no failures
__attribute__((visibility("default"))) void MedpanelTestSetEdid(const std::vector<BYTE>& edid);  // blocks in order
__attribute__((visibility("default"))) void MedpanelTestSetBoardType(DWORD type);
__attribute__((visibility("default"))) void MedpanelTestSetCache(bool available);
// Offset writes keep failing (0) until this many have been tried; ~0u: always.
__attribute__((visibility("default"))) void MedpanelTestFailWrites(unsigned count);
__attribute__((visibility("default"))) void MedpanelTestFailReads(bool fail);
__attribute__((visibility("default"))) MedpanelTestCounts MedpanelTestGetCounts();
