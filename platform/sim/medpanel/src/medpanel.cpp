// medpanel stand-in: the display's EDID sits behind the I2C addresses 0xA0, 0xA2, ... (two
// 128-byte blocks per address, wrapping past 0xFE); the driver's cache holds its first 256 bytes.
#include <cstring>
#include <mutex>

#include "sim/medpanel.h"

namespace {
std::mutex g_mutex;
std::vector<BYTE> g_edid;
DWORD g_boardType = 6;
bool g_cache = true;
unsigned g_failWrites = 0;
bool g_failReads = false;
MedpanelTestCounts g_counts{};
}  // namespace

#define MEDPANEL_EXPORT extern "C" __attribute__((visibility("default")))

MEDPANEL_EXPORT DWORD WINAPI TalenBoardType(HDC hdc) {
  std::lock_guard<std::mutex> g(g_mutex);
  return hdc ? g_boardType : 0;
}

MEDPANEL_EXPORT DWORD WINAPI TalenRetrieveDriverCachedDisplayEDID(HDC hdc, DWORD, BYTE* buffer, DWORD size) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_counts.cacheReads++;
  if (!hdc || !buffer || !g_cache || g_edid.empty()) return ERROR_GEN_FAILURE;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, g_edid.data(), g_edid.size() < size ? g_edid.size() : size);
  return 0;
}

MEDPANEL_EXPORT DWORD WINAPI TalenWriteI2CDevice(HDC hdc, DWORD bus, DWORD, DWORD, DWORD address, LONG, DWORD,
                                                 DWORD length, DWORD, BYTE* buffer) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_counts.i2cWrites++;
  g_counts.lastBus = bus;
  if (!hdc || !buffer || !length || (address & 1) || bus > 1) return 0;
  if (g_failWrites == ~0u) return 0;
  if (g_failWrites) {
    g_failWrites--;
    return 0;
  }
  return 1;
}

MEDPANEL_EXPORT DWORD WINAPI TalenReadI2CDevice(HDC hdc, DWORD bus, DWORD, DWORD, DWORD address, LONG offset,
                                                DWORD length, DWORD, BYTE* buffer) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_counts.i2cReads++;
  g_counts.lastBus = bus;
  g_counts.lastReadAddress = address;
  g_counts.lastReadOffset = offset;
  if (!hdc || !buffer || g_failReads || address > 0xFF || (address & 1) || offset < 0 || offset + length > 256)
    return 0;
  // Address pairs count on from 0xA0 and wrap at 0x100, as an 8-bit address does.
  size_t segment = ((address + 0x100 - 0xA0) % 0x100) / 2;
  size_t start = segment * 256 + static_cast<size_t>(offset);
  if (start + length > g_edid.size()) return 0;  // no such block on this display
  std::memcpy(buffer, g_edid.data() + start, length);
  return 1;
}

void MedpanelTestReset() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_edid.clear();
  g_boardType = 6;
  g_cache = true;
  g_failWrites = 0;
  g_failReads = false;
  g_counts = {};
}
void MedpanelTestSetEdid(const std::vector<BYTE>& edid) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_edid = edid;
}
void MedpanelTestSetBoardType(DWORD type) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_boardType = type;
}
void MedpanelTestSetCache(bool available) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_cache = available;
}
void MedpanelTestFailWrites(unsigned count) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_failWrites = count;
}
void MedpanelTestFailReads(bool fail) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_failReads = fail;
}
MedpanelTestCounts MedpanelTestGetCounts() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_counts;
}
