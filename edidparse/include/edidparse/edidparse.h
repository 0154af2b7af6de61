// edidparse: fetch a display's EDID and read single fields of a 128-byte EDID block.
// Every function answers a Win32 error number, 0 on success.
#pragma once
#include "user/win32.h"

// Declares a two-step interface: a fetch fills the caller's buffer with raw EDID bytes, then the
// accessors copy single fields out of one block. The accessors take nothing but the block, an
// index where a field repeats, and an output pointer, so they work on any 128 bytes the caller
// holds. Apart from the product name, outputs carry no length; the digits in a parameter name such
// as out10 give the bytes the caller must provide.
constexpr DWORD EDID_BLOCK_SIZE = 128;
// Room for two blocks is needed even when one is requested: a block starting with 0x20 makes the
// I2C path store the next block at offset 128.
constexpr DWORD EDID_BUFFER_SIZE = 256;  // the caller's buffer of every fetch
constexpr DWORD EDID_SOURCE_CACHE_THEN_I2C = 0;
constexpr DWORD EDID_SOURCE_I2C = 1;

// Field kinds of ParseEdidField, one per accessor.
enum EdidFieldKind : DWORD {
  EDID_BLOCK_TYPE = 0,
  EDID_HEADER = 1,
  EDID_MANUFACTURER_ID = 2,
  EDID_PRODUCT_ID = 3,
  EDID_SERIAL_NUM = 4,
  EDID_WEEK = 5,
  EDID_YEAR = 6,
  EDID_VERSION_REVISION = 7,
  EDID_VIDEO_INPUT = 8,
  EDID_MAX_H_SIZE = 9,
  EDID_MAX_V_SIZE = 10,
  EDID_GAMMA = 11,
  EDID_FEATURES = 12,
  EDID_COLOR = 13,
  EDID_ESTABLISHED = 14,
  EDID_STANDARD_BLOCK = 15,
  EDID_STANDARD_TIMING = 16,
  EDID_DETAILED_TIMING = 17,
  EDID_EXTENSION_COUNT = 18,
  EDID_CHECKSUM = 19,
  EDID_VENDOR_PRODUCT = 20,
  EDID_BASIC_PARAMETERS = 21,
  EDID_CVT_TIMING = 22,
  EDID_MONITOR_DESCRIPTOR = 23,
  EDID_BLOCK_VERSION = 24,
  // Must stay the highest value, because ParseEdidField rejects anything above it before looking
  // at the block.
  EDID_PRODUCT_NAME = 25,
};

// Internal to the library; unit tests call it directly.
DWORD ParseEdidField(const BYTE* block, DWORD kind, DWORD index, void* out, DWORD outSize);
BOOL edidparseDllMain(HMODULE module, DWORD reason, void* reserved);

// The exports (the image's export list; ordinals in the user-mode loader's table).
#pragma GCC visibility push(default)
extern "C" {
DWORD WINAPI GetRawBuffer(DWORD source, PCWSTR displayName, DWORD bus, DWORD blockNumber, BYTE* buffer);
DWORD WINAPI GetRawBufferHdc(DWORD source, HDC hdc, DWORD bus, DWORD blockNumber, BYTE* buffer);
DWORD WINAPI GetEDIDBuffer(DWORD source, PCWSTR displayName, DWORD bus, BYTE* buffer);
DWORD WINAPI GetEDIDBufferHdc(DWORD source, HDC hdc, DWORD bus, BYTE* buffer);

// The code is the library's own numbering, not the tag byte: tag 0x10 gives 9, and a tag it does
// not list gives 11.
DWORD WINAPI GetBlockType(const BYTE* block, DWORD* code);
DWORD WINAPI GetEDIDHeader(const BYTE* block, BYTE* out8);
DWORD WINAPI GetManufacturerID(const BYTE* block, BYTE* out2);
DWORD WINAPI GetProductID(const BYTE* block, BYTE* out2);
// Byte 0 tells the form. With 1, 14 bytes of zero-terminated text follow; with 0, the four stored
// bytes follow and the last ten bytes of out15 are left untouched.
DWORD WINAPI GetSerialNum(const BYTE* block, BYTE* out15);
DWORD WINAPI GetWeekOfManufacture(const BYTE* block, BYTE* out1);
// Given as stored, an offset from 1990: 30 stands for 2020.
DWORD WINAPI GetYearOfManufacture(const BYTE* block, BYTE* out1);
DWORD WINAPI GetEDIDVersionAndRevisionNumber(const BYTE* block, BYTE* out2);
DWORD WINAPI GetVideoInputDefinition(const BYTE* block, BYTE* out1);
DWORD WINAPI GetMaxHorizontalImageSizeInCM(const BYTE* block, BYTE* out1);
DWORD WINAPI GetMaxVerticalImageSizeInCM(const BYTE* block, BYTE* out1);
DWORD WINAPI GetDTCGamma(const BYTE* block, BYTE* out1);
DWORD WINAPI GetFeatureSupportByte(const BYTE* block, BYTE* out1);
DWORD WINAPI GetColorCharacteristics(const BYTE* block, BYTE* out10);
DWORD WINAPI GetEstablishedTimings(const BYTE* block, BYTE* out3);
DWORD WINAPI GetStandardTimingsBlock(const BYTE* block, BYTE* out16);
DWORD WINAPI GetStandardTiming(const BYTE* block, DWORD index, BYTE* out2);
DWORD WINAPI GetDetailedTiming(const BYTE* block, DWORD index, BYTE* out18);
DWORD WINAPI GetNumberOfExtensionBlocks(const BYTE* block, BYTE* out1);
DWORD WINAPI GetBlockChecksum(const BYTE* block, BYTE* out1);
DWORD WINAPI GetVendorProductIdentification(const BYTE* block, BYTE* out10);
DWORD WINAPI GetBasicDisplayParameters(const BYTE* block, BYTE* out5);
DWORD WINAPI GetCVTTiming(const BYTE* block, DWORD index, BYTE* out3);
DWORD WINAPI GetMonitorDescriptor(const BYTE* block, DWORD index, BYTE* out18);
DWORD WINAPI GetBlockVersionNumber(const BYTE* block, BYTE* out1);
DWORD WINAPI GetDisplayProductName(const BYTE* block, char* out, DWORD size);
}
#pragma GCC visibility pop
