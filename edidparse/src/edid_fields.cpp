// Single fields of one 128-byte EDID block (VESA E-EDID base block and video timing extension).
// Every offset is checked against the block before a byte is read.
#include <cstring>

#include "edidparse/edidparse.h"

namespace {
// Reads one field at a time from a block whose first byte, the tag, decides the layout.
// ParseEdidField is the single entry: it first looks for the kind in a table of fixed offsets, and
// kinds not found there go to a switch, whose helpers handle descriptors, timings and versions.
// Nearly all copies of raw fields pass through copyField, which holds the bounds check. No state
// is kept between calls, and a wrong block answers 9 or 13 depending on the kind.
constexpr BYTE kTagBase = 0x00;
constexpr BYTE kTagTimingExtension = 0x10;
constexpr BYTE kTagVersion2 = 0x20;
constexpr BYTE kTagDisplayInterface = 0x40;

// The four 18-byte slots of a base block. The last ends at 108 + 18 = 126, just before the
// extension count.
constexpr DWORD kDescriptorOffsets[4] = {54, 72, 90, 108};
constexpr DWORD kDescriptorSize = 18;
constexpr DWORD kDescriptorTextSize = 13;

// Fields copied as stored from a base block; any other block gives 9.
struct PlainField {
  DWORD kind;
  DWORD offset;
  DWORD size;
};
constexpr PlainField kPlainFields[] = {
    {EDID_HEADER, 0, 8},          {EDID_MANUFACTURER_ID, 8, 2},   {EDID_PRODUCT_ID, 10, 2},
    {EDID_WEEK, 16, 1},           {EDID_YEAR, 17, 1},             {EDID_VERSION_REVISION, 18, 2},
    {EDID_VIDEO_INPUT, 20, 1},    {EDID_MAX_H_SIZE, 21, 1},       {EDID_MAX_V_SIZE, 22, 1},
    {EDID_GAMMA, 23, 1},          {EDID_FEATURES, 24, 1},         {EDID_COLOR, 25, 10},
    {EDID_ESTABLISHED, 35, 3},    {EDID_EXTENSION_COUNT, 126, 1}, {EDID_VENDOR_PRODUCT, 8, 10},
    {EDID_BASIC_PARAMETERS, 20, 5},
};

struct TagCode {
  BYTE tag;
  DWORD code;
};
constexpr TagCode kBlockTypes[] = {
    {0x00, 0}, {0x01, 1}, {0x02, 2}, {0x10, 9}, {0x20, 3}, {0x30, 4},
    {0x40, 10}, {0x50, 5}, {0x60, 6}, {0xF0, 7}, {0xFF, 8},
};
// A tag missing from the table gets this code, so the type query does not fail on an unfamiliar
// block.
constexpr DWORD kOtherBlockType = 11;

DWORD copyField(const BYTE* block, DWORD offset, DWORD size, void* out) {
  // Offsets in a timing extension are built from counts stored in the block, so they can run past
  // its end. With block[2] = 7 and block[3] = 0, standard timing 0 would start at 5 + 126 = 131
  // and is refused.
  if (offset + size > EDID_BLOCK_SIZE) return ERROR_INVALID_DATA;
  std::memcpy(out, block + offset, size);
  return ERROR_SUCCESS;
}

// The text of a monitor descriptor: 13 bytes from byte 5, cut at the first line feed.
void descriptorText(const BYTE* descriptor, char (&text)[kDescriptorTextSize + 1]) {
  // The 14th byte stays 0, so text that fills all 13 bytes without a line feed is still
  // terminated.
  std::memset(text, 0, sizeof(text));
  std::memcpy(text, descriptor + 5, kDescriptorTextSize);
  // Only the line feed is replaced; padding after it stays in the array, and serialNumber passes
  // that on to the caller.
  if (char* lf = static_cast<char*>(std::memchr(text, 0x0A, kDescriptorTextSize))) *lf = 0;
}

// The first match in slot order wins, whichever of the two tags it carries.
const BYTE* findTaggedDescriptor(const BYTE* block, BYTE tag1, BYTE tag2) {
  for (DWORD off : kDescriptorOffsets) {
    BYTE tag = block[off + 3];
    if (tag == tag1 || tag == tag2) return block + off;
  }
  return nullptr;
}

DWORD serialNumber(const BYTE* block, BYTE* out) {
  const BYTE* d = findTaggedDescriptor(block, 0xFF, 0x0F);
  if (!d) {
    out[0] = 0;
    // Without a serial descriptor, the four bytes at 12 to 15 are given in stored order, and only
    // five bytes of out are written.
    std::memcpy(out + 1, block + 12, 4);
    return ERROR_SUCCESS;
  }
  char text[kDescriptorTextSize + 1];
  descriptorText(d, text);
  out[0] = 1;
  std::memcpy(out + 1, text, sizeof(text));
  return ERROR_SUCCESS;
}

DWORD productName(const BYTE* block, char* out, DWORD size) {
  const BYTE* d = findTaggedDescriptor(block, 0xFC, 0xFC);
  // Size 0 has to be refused here, since the short-buffer path below writes out[0].
  if (!d || size == 0) return ERROR_GEN_FAILURE;
  char text[kDescriptorTextSize + 1];
  descriptorText(d, text);
  // The terminator counts: "HELLO" needs 6, so a size of 5 yields an empty string and
  // ERROR_INSUFFICIENT_BUFFER.
  size_t need = std::strlen(text) + 1;
  if (need > size) {
    out[0] = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, text, need);
  return ERROR_SUCCESS;
}

DWORD standardTiming(const BYTE* block, DWORD n, void* out) {
  if (block[0] == kTagBase) {
    // Timing 7 starts at 38 + 14 = 52 and ends where the first descriptor begins.
    if (n > 7) return ERROR_INVALID_DATA;
    return copyField(block, 38 + 2 * n, 2, out);
  }
  // At most 61 two-byte entries fit between byte 5 and the checksum at 127; block[4] is the count
  // the block declares.
  if (n >= 61 || n >= block[4]) return ERROR_INVALID_DATA;
  // Standard timings follow the detailed and the CVT ones. With block[2] = 2, block[3] = 4 and n =
  // 1 the offset is 5 + 36 + 12 + 2 = 55.
  return copyField(block, 5 + 18u * block[2] + 3u * block[3] + 2 * n, 2, out);
}

DWORD detailedTiming(const BYTE* block, DWORD n, void* out) {
  if (block[0] == kTagBase) {
    if (n >= 4) return ERROR_INVALID_DATA;
    if (block[kDescriptorOffsets[n]] == 0) return 9;  // a monitor descriptor, not a timing
    return copyField(block, kDescriptorOffsets[n], kDescriptorSize, out);
  }
  // Six 18-byte timings end at 113; a seventh would reach 131, beyond the block.
  if (n >= 6 || n >= block[2]) return ERROR_INVALID_DATA;
  return copyField(block, 5 + 18 * n, kDescriptorSize, out);
}

DWORD blockVersion(const BYTE* block, BYTE* out) {
  switch (block[0]) {
    // Gives the version from byte 18 alone; the revision in byte 19 is left out.
    case kTagBase:
      *out = block[18];
      return ERROR_SUCCESS;
    case kTagVersion2:
      *out = kTagVersion2;
      return ERROR_SUCCESS;
    case kTagTimingExtension:
    case kTagDisplayInterface:
      *out = block[1];
      return ERROR_SUCCESS;
    default:
      return 9;
  }
}
}  // namespace

DWORD ParseEdidField(const BYTE* block, DWORD kind, DWORD index, void* out, DWORD outSize) {
  constexpr DWORD kWrongBlock = 9;
  if (!block || !out || kind > EDID_PRODUCT_NAME) return ERROR_INVALID_DATA;
  const BYTE tag = block[0];
  auto* bytes = static_cast<BYTE*>(out);

  // A kind listed in the table returns from this loop, so a switch case for it would never run.
  // The index is ignored for these kinds.
  for (const auto& f : kPlainFields) {
    if (f.kind != kind) continue;
    if (tag != kTagBase) return kWrongBlock;
    return copyField(block, f.offset, f.size, out);
  }

  switch (kind) {
    case EDID_BLOCK_TYPE: {
      DWORD code = kOtherBlockType;
      for (const auto& t : kBlockTypes)
        if (t.tag == tag) code = t.code;
      // Writes four bytes, unlike the one-byte fields, and memcpy needs no alignment of out.
      std::memcpy(out, &code, sizeof(code));
      return ERROR_SUCCESS;
    }
    case EDID_SERIAL_NUM:
      if (tag != kTagBase) return kWrongBlock;
      return serialNumber(block, bytes);
    case EDID_STANDARD_BLOCK:
      // Answers 13 where the serial number and the table fields answer 9 for the same mismatch;
      // callers can see the difference.
      if (tag != kTagBase) return ERROR_INVALID_DATA;
      return copyField(block, 38, 16, out);
    case EDID_STANDARD_TIMING:
      if (tag != kTagBase && tag != kTagTimingExtension) return ERROR_INVALID_DATA;
      return standardTiming(block, index, out);
    case EDID_DETAILED_TIMING:
      if (tag != kTagBase && tag != kTagTimingExtension) return ERROR_INVALID_DATA;
      return detailedTiming(block, index, out);
    case EDID_CHECKSUM:
      // The stored byte is handed over as it is; the block's sum is not computed here.
      if (tag != kTagBase && tag != kTagTimingExtension && tag != kTagDisplayInterface) return ERROR_INVALID_DATA;
      return copyField(block, 127, 1, out);
    case EDID_CVT_TIMING:
      if (tag != kTagTimingExtension) return ERROR_INVALID_DATA;
      // Forty three-byte entries from byte 5 end at 125, still ahead of the checksum.
      if (index >= 40 || index >= block[3]) return ERROR_INVALID_DATA;
      return copyField(block, 5 + 18u * block[2] + 3 * index, 3, out);
    case EDID_MONITOR_DESCRIPTOR:
      if (tag != kTagBase) return kWrongBlock;
      if (index >= 4) return ERROR_INVALID_DATA;
      // The reverse of the test in detailedTiming: a base block slot served by one is refused with
      // 9 by the other.
      if (block[kDescriptorOffsets[index]] != 0) return kWrongBlock;
      return copyField(block, kDescriptorOffsets[index], kDescriptorSize, out);
    case EDID_BLOCK_VERSION:
      return blockVersion(block, bytes);
    case EDID_PRODUCT_NAME:
      if (tag != kTagBase) return ERROR_INVALID_DATA;
      // The one kind that uses outSize.
      return productName(block, static_cast<char*>(out), outSize);
    default:
      return ERROR_INVALID_DATA;
  }
}

BOOL edidparseDllMain(HMODULE, DWORD, void*) { return TRUE; }
