// The EDID fetch: the driver's cached copy through medpanel, else the display's I2C bus.
#include <cstring>

#include "edid_fetch.h"
#include "sim/medpanel.h"

namespace {
// Fills the caller's buffer with EDID bytes for a DC or a display name. Arguments are checked
// first, then a name is turned into a temporary DC, and both routes meet in EdidFetch. That tries
// the driver's cached copy when the source and block allow it and otherwise reads the block over
// I2C, through entry points looked up in medpanel at run time.
constexpr char kMedpanel[] = "medpanel.dll";
constexpr DWORD kBoardWithCache = 6;
constexpr DWORD kWriteTimeoutMs = 100;
constexpr DWORD kEdidAddress = 0xA0;
constexpr DWORD kHighestBlock = 255;

// medpanel is loaded for one fetch and released before the fetch returns.
class Medpanel {
 public:
  Medpanel() : module_(LoadLibraryA(kMedpanel)) {}
  ~Medpanel() {
    if (module_) FreeLibrary(module_);
  }
  // Copying is barred because two owners would each free the same module reference.
  Medpanel(const Medpanel&) = delete;
  Medpanel& operator=(const Medpanel&) = delete;
  template <typename Fn>
  Fn entry(const char* name) const {
    // A library that did not load and an export that was not found both give null, so callers test
    // just the pointer.
    return module_ ? reinterpret_cast<Fn>(GetProcAddress(module_, name)) : nullptr;
  }

 private:
  HMODULE module_;
};

bool fromDriverCache(HDC hdc, BYTE* buffer) {
  Medpanel lib;
  auto boardType = lib.entry<PFN_TalenBoardType>("TalenBoardType");
  auto cached = lib.entry<PFN_TalenRetrieveDriverCachedDisplayEDID>("TalenRetrieveDriverCachedDisplayEDID");
  if (!boardType || !cached) return false;
  if (boardType(hdc) != kBoardWithCache) return false;
  return cached(hdc, 2, buffer, EDID_BUFFER_SIZE) == 0;
}

DWORD overI2c(HDC hdc, DWORD bus, DWORD blockNumber, BYTE* buffer, DWORD at) {
  Medpanel lib;
  auto write = lib.entry<PFN_TalenWriteI2CDevice>("TalenWriteI2CDevice");
  auto read = lib.entry<PFN_TalenReadI2CDevice>("TalenReadI2CDevice");
  if (!write || !read) return ERROR_GEN_FAILURE;

  // The time limit is tested after a failed write, so at least one write is attempted. Unsigned
  // subtraction keeps the elapsed time right when the tick count wraps to 0.
  const DWORD start = GetTickCount();
  bool written = false;
  do {
    BYTE offset = 0;
    written = write(hdc, bus, 0, 1, kEdidAddress, -1, 0, 1, 4, &offset) != 0;
  } while (!written && GetTickCount() - start < kWriteTimeoutMs);
  if (!written) return ERROR_WRITE_FAULT;

  BYTE block[EDID_BLOCK_SIZE] = {};
  // Two blocks share one address, and the odd one sits at offset 128. Block 3 gives 0xA0 + 2 =
  // 0xA2 with offset 128.
  DWORD address = (kEdidAddress + 2 * (blockNumber / 2)) % 256;
  LONG offset = static_cast<LONG>(EDID_BLOCK_SIZE * (blockNumber % 2));
  if (!read(hdc, bus, 0, 1, address, offset, EDID_BLOCK_SIZE, 4, block)) return ERROR_READ_FAULT;
  // Copied only after the read succeeds, so a failed read leaves this half of the buffer as it
  // was.
  std::memcpy(buffer + at, block, EDID_BLOCK_SIZE);

  // A version 2 structure spans two blocks.
  if (at == 0 && block[0] == 0x20) {
    // Block 255 has no successor. The nested call passes 128 as its position, which ends the
    // recursion after one step; if it fails, the first half is already filled.
    if (blockNumber + 1 > kHighestBlock) return ERROR_INVALID_DATA;
    return overI2c(hdc, bus, blockNumber + 1, buffer, EDID_BLOCK_SIZE);
  }
  return ERROR_SUCCESS;
}
}  // namespace

DWORD EdidCheckFetch(bool haveTarget, DWORD source, DWORD bus, DWORD blockNumber, const BYTE* buffer) {
  if (bus > 1 || blockNumber > kHighestBlock || !buffer) return ERROR_INVALID_DATA;
  if (!haveTarget) return ERROR_INVALID_HANDLE;
  if (source != EDID_SOURCE_CACHE_THEN_I2C && source != EDID_SOURCE_I2C) return ERROR_INVALID_DATA;
  return ERROR_SUCCESS;
}

DWORD EdidFetch(DWORD source, HDC hdc, DWORD bus, DWORD blockNumber, BYTE* buffer) {
  if (DWORD rc = EdidCheckFetch(hdc != nullptr, source, bus, blockNumber, buffer)) return rc;
  // A cache miss is not reported; control falls through to I2C.
  if (source == EDID_SOURCE_CACHE_THEN_I2C && blockNumber == 0 && fromDriverCache(hdc, buffer)) return ERROR_SUCCESS;
  return overI2c(hdc, bus, blockNumber, buffer, 0);
}

DWORD EdidFetchByName(DWORD source, PCWSTR displayName, DWORD bus, DWORD blockNumber, BYTE* buffer) {
  // Checked before the DC is created, so bad arguments never open one.
  if (DWORD rc = EdidCheckFetch(displayName != nullptr, source, bus, blockNumber, buffer)) return rc;
  HDC hdc = CreateDCW(displayName, displayName, nullptr, nullptr);
  if (!hdc) return ERROR_GEN_FAILURE;
  DWORD rc = EdidFetch(source, hdc, bus, blockNumber, buffer);
  DeleteDC(hdc);
  return rc;
}
