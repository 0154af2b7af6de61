// The exports of edidparse: four fetches and one accessor per field kind.
#include "edid_fetch.h"

// Gives each exported name a thin body that forwards to the fetch or to the field parser and
// returns its error number unchanged. The fetch exports differ in whether they take a name or a
// DC, and in whether the caller picks the block. The accessors are stamped out by two macros that
// fix the field kind, so argument checks and block layout stay in the functions behind them.
#define EDID_EXPORT extern "C"

EDID_EXPORT DWORD WINAPI GetRawBuffer(DWORD source, PCWSTR displayName, DWORD bus, DWORD blockNumber, BYTE* buffer) {
  return EdidFetchByName(source, displayName, bus, blockNumber, buffer);
}
// The DC stays the caller's; it is neither created nor deleted on this route.
EDID_EXPORT DWORD WINAPI GetRawBufferHdc(DWORD source, HDC hdc, DWORD bus, DWORD blockNumber, BYTE* buffer) {
  return EdidFetch(source, hdc, bus, blockNumber, buffer);
}
// Fixes the block at 0, the one block for which the cache is tried, so source 0 asks the driver
// before I2C.
EDID_EXPORT DWORD WINAPI GetEDIDBuffer(DWORD source, PCWSTR displayName, DWORD bus, BYTE* buffer) {
  return EdidFetchByName(source, displayName, bus, 0, buffer);
}
EDID_EXPORT DWORD WINAPI GetEDIDBufferHdc(DWORD source, HDC hdc, DWORD bus, BYTE* buffer) {
  return EdidFetch(source, hdc, bus, 0, buffer);
}

// The size goes in as 0 because these kinds do not check it. The caller's buffer must therefore
// hold the whole field: GetColorCharacteristics writes 10 bytes whatever out points to.
#define EDID_FIELD(name, kind, OutT)                                   \
  EDID_EXPORT DWORD WINAPI name(const BYTE* block, OutT* out) {        \
    return ParseEdidField(block, kind, 0, out, 0);                     \
  }
// For fields that repeat within a block. The index counts from 0, and one past the last entry
// gives 13.
#define EDID_INDEXED_FIELD(name, kind)                                  \
  EDID_EXPORT DWORD WINAPI name(const BYTE* block, DWORD index, BYTE* out) { \
    return ParseEdidField(block, kind, index, out, 0);                  \
  }

// The only accessor with a DWORD output, matching the four bytes the parser writes for this kind;
// a BYTE here would invite a buffer that is too small.
EDID_FIELD(GetBlockType, EDID_BLOCK_TYPE, DWORD)
EDID_FIELD(GetEDIDHeader, EDID_HEADER, BYTE)
EDID_FIELD(GetManufacturerID, EDID_MANUFACTURER_ID, BYTE)
EDID_FIELD(GetProductID, EDID_PRODUCT_ID, BYTE)
EDID_FIELD(GetSerialNum, EDID_SERIAL_NUM, BYTE)
EDID_FIELD(GetWeekOfManufacture, EDID_WEEK, BYTE)
EDID_FIELD(GetYearOfManufacture, EDID_YEAR, BYTE)
EDID_FIELD(GetEDIDVersionAndRevisionNumber, EDID_VERSION_REVISION, BYTE)
EDID_FIELD(GetVideoInputDefinition, EDID_VIDEO_INPUT, BYTE)
EDID_FIELD(GetMaxHorizontalImageSizeInCM, EDID_MAX_H_SIZE, BYTE)
EDID_FIELD(GetMaxVerticalImageSizeInCM, EDID_MAX_V_SIZE, BYTE)
EDID_FIELD(GetDTCGamma, EDID_GAMMA, BYTE)
EDID_FIELD(GetFeatureSupportByte, EDID_FEATURES, BYTE)
EDID_FIELD(GetColorCharacteristics, EDID_COLOR, BYTE)
EDID_FIELD(GetEstablishedTimings, EDID_ESTABLISHED, BYTE)
EDID_FIELD(GetStandardTimingsBlock, EDID_STANDARD_BLOCK, BYTE)
EDID_INDEXED_FIELD(GetStandardTiming, EDID_STANDARD_TIMING)
EDID_INDEXED_FIELD(GetDetailedTiming, EDID_DETAILED_TIMING)
EDID_FIELD(GetNumberOfExtensionBlocks, EDID_EXTENSION_COUNT, BYTE)
EDID_FIELD(GetBlockChecksum, EDID_CHECKSUM, BYTE)
EDID_FIELD(GetVendorProductIdentification, EDID_VENDOR_PRODUCT, BYTE)
EDID_FIELD(GetBasicDisplayParameters, EDID_BASIC_PARAMETERS, BYTE)
EDID_INDEXED_FIELD(GetCVTTiming, EDID_CVT_TIMING)
EDID_INDEXED_FIELD(GetMonitorDescriptor, EDID_MONITOR_DESCRIPTOR)
EDID_FIELD(GetBlockVersionNumber, EDID_BLOCK_VERSION, BYTE)

EDID_EXPORT DWORD WINAPI GetDisplayProductName(const BYTE* block, char* out, DWORD size) {
  // Written by hand because the real size must reach the parser; the macros would pass 0, which
  // the name lookup refuses.
  return ParseEdidField(block, EDID_PRODUCT_NAME, 0, out, size);
}
