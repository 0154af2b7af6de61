// Field accessors on blocks built from field values: base blocks of several display types and
// timing extensions, checked field by field, and every error number of the parser.
#include <gtest/gtest.h>

#include <cstring>

#include "edid_builder.h"
#include "edidparse/edidparse.h"

namespace {
using namespace edidtest;

// A digital medical panel: preferred timing, serial and name descriptors, one extension.
BaseBlock MedicalPanel() {
  BaseBlock f;
  // Each detailed timing is written as clock, hActive, hBlank, vActive, vBlank. This one has a
  // clock of 268 MHz.
  f.descriptors[0] = Timing({26800, 2048, 160, 1536, 40});
  f.descriptors[1] = Monitor(0xFC, "MDX RADIANT");
  f.descriptors[2] = Monitor(0xFF, "SN0012345678");  // 12 characters, a line feed, a blank
  f.descriptors[3] = Monitor(0xFD, "");
  // Only sets the count byte. Build still returns a single block of 128 bytes, which is enough for
  // accessors that look at one block.
  f.extensions = 1;
  return f;
}

// An analogue monitor: two detailed timings, range limits, no serial or name descriptor.
BaseBlock AnalogueMonitor() {
  BaseBlock f;
  f.manufacturer = "QRS";
  f.product = 0xBEEF;
  // Four different bytes, so a wrong byte order in the serial number shows up.
  f.serial = 0xA1B2C3D4;
  f.videoInput = 0x0E;
  f.version = 1;
  f.revision = 2;
  // Only the first and the last slot get values of their own, so an index that is off by one at
  // either end reads the 0x0101 filler instead.
  f.standard[0] = 0x8140;
  f.standard[7] = 0xD1C0;
  f.descriptors[0] = Timing({10800, 1280, 408, 1024, 42});
  f.descriptors[1] = Timing({6500, 1024, 320, 768, 38});
  f.descriptors[2] = Monitor(0xFD, "");
  f.descriptors[3] = Monitor(0xFE, "OFFICE");
  return f;
}

// Reads one field into a buffer with 8 spare bytes of 0xCC behind the record, so a write past N
// bytes is noticed. N has to be the exact size of the record for that kind. The checks are
// EXPECTs, so a failing field is reported and the test goes on with the others.
template <size_t N>
std::vector<BYTE> field(const std::vector<BYTE>& block, DWORD kind, DWORD index = 0) {
  std::vector<BYTE> out(N + 8, 0xCC);
  EXPECT_EQ(ParseEdidField(block.data(), kind, index, out.data(), 0), 0u) << "kind " << kind;
  for (size_t i = N; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC) << "kind " << kind << " wrote past its record";
  out.resize(N);
  return out;
}

// Takes ints because expressions such as id >> 8 are promoted to int, and a braced list of BYTE
// would reject them as narrowing. Each value is cut to its low 8 bits.
std::vector<BYTE> bytes(std::initializer_list<int> v) {
  std::vector<BYTE> b;
  for (int x : v) b.push_back(static_cast<BYTE>(x));
  return b;
}

TEST(EdidFields, BaseBlockFieldsOfTwoDisplayTypes) {
  for (const BaseBlock& f : {MedicalPanel(), AnalogueMonitor()}) {
    auto b = Build(f);
    // Worked out from the letters again, so the check does not lean on the bytes Build stored.
    // "QRS" is 17, 18, 19, which gives 0x4400 | 0x240 | 0x13 = 0x4653, expected as 0x46, 0x53.
    uint16_t id = static_cast<uint16_t>(((f.manufacturer[0] - '@') << 10) | ((f.manufacturer[1] - '@') << 5) |
                                        (f.manufacturer[2] - '@'));
    EXPECT_EQ(field<8>(b, EDID_HEADER), bytes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(field<2>(b, EDID_MANUFACTURER_ID), bytes({id >> 8, id & 0xFF}));
    EXPECT_EQ(field<2>(b, EDID_PRODUCT_ID), bytes({f.product & 0xFF, f.product >> 8}));
    EXPECT_EQ(field<1>(b, EDID_WEEK)[0], f.week);
    EXPECT_EQ(field<1>(b, EDID_YEAR)[0], f.year);
    EXPECT_EQ(field<2>(b, EDID_VERSION_REVISION), bytes({f.version, f.revision}));
    EXPECT_EQ(field<1>(b, EDID_VIDEO_INPUT)[0], f.videoInput);
    EXPECT_EQ(field<1>(b, EDID_MAX_H_SIZE)[0], f.hSizeCm);
    EXPECT_EQ(field<1>(b, EDID_MAX_V_SIZE)[0], f.vSizeCm);
    EXPECT_EQ(field<1>(b, EDID_GAMMA)[0], f.gamma);
    EXPECT_EQ(field<1>(b, EDID_FEATURES)[0], f.features);
    EXPECT_EQ(field<10>(b, EDID_COLOR), std::vector<BYTE>(f.color, f.color + 10));
    EXPECT_EQ(field<3>(b, EDID_ESTABLISHED), std::vector<BYTE>(f.established, f.established + 3));
    auto standard = field<16>(b, EDID_STANDARD_BLOCK);
    // Each timing is read singly and cut out of the 16-byte record, and the two must agree. Slot 7
    // covers bytes 14 and 15 of that record.
    for (int i = 0; i < 8; ++i) {
      auto one = field<2>(b, EDID_STANDARD_TIMING, i);
      EXPECT_EQ(one, bytes({f.standard[i] >> 8, f.standard[i] & 0xFF}));
      EXPECT_EQ(std::vector<BYTE>(standard.begin() + 2 * i, standard.begin() + 2 * i + 2), one);
    }
    EXPECT_EQ(field<1>(b, EDID_EXTENSION_COUNT)[0], f.extensions);
    EXPECT_EQ(field<1>(b, EDID_CHECKSUM)[0], b[127]);
    // The record runs from the manufacturer id to the year: 2 bytes of id, 2 of product, 4 of
    // serial, then the week at index 8.
    auto vendor = field<10>(b, EDID_VENDOR_PRODUCT);
    EXPECT_EQ(std::vector<BYTE>(vendor.begin(), vendor.begin() + 2), field<2>(b, EDID_MANUFACTURER_ID));
    EXPECT_EQ(vendor[8], f.week);
    EXPECT_EQ(field<5>(b, EDID_BASIC_PARAMETERS),
              bytes({f.videoInput, f.hSizeCm, f.vSizeCm, f.gamma, f.features}));
    EXPECT_EQ(field<1>(b, EDID_BLOCK_VERSION)[0], f.version);
    // This kind writes a DWORD, not bytes, so the field helper is not used. Starting at 99 proves
    // that the 0 was really written.
    DWORD type = 99;
    EXPECT_EQ(ParseEdidField(b.data(), EDID_BLOCK_TYPE, 0, &type, 0), 0u);
    EXPECT_EQ(type, 0u);
    for (int d = 0; d < 4; ++d) {
      auto enc = EncodeDescriptor(f.descriptors[d]);
      BYTE out[18];
      // Both accessors are tried on every slot, and exactly one may accept it. They share one
      // buffer: on a timing slot the refused monitor call comes second, so the comparison below
      // also demands that it leaves the record unchanged.
      DWORD timingRc = ParseEdidField(b.data(), EDID_DETAILED_TIMING, d, out, 0);
      DWORD monitorRc = ParseEdidField(b.data(), EDID_MONITOR_DESCRIPTOR, d, out, 0);
      EXPECT_EQ(timingRc, f.descriptors[d].monitor ? 9u : 0u) << d;
      EXPECT_EQ(monitorRc, f.descriptors[d].monitor ? 0u : 9u) << d;
      EXPECT_EQ(std::vector<BYTE>(out, out + 18), enc) << d;
    }
  }
}

// The record has 15 bytes: a flag, then either the descriptor's text with a terminator (flag 1) or
// the four raw serial bytes of the base block (flag 0).
TEST(EdidFields, SerialNumberFromDescriptorOrBytes) {
  auto panel = field<15>(Build(MedicalPanel()), EDID_SERIAL_NUM);
  EXPECT_EQ(panel[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(panel.data() + 1), "SN0012345678");

  auto f = AnalogueMonitor();
  auto analogue = field<15>(Build(f), EDID_SERIAL_NUM);
  EXPECT_EQ(analogue[0], 0);
  // The block holds the serial low byte first and the accessor passes those bytes on as they are,
  // so 0xA1B2C3D4 comes out starting with 0xD4.
  EXPECT_EQ(std::vector<BYTE>(analogue.begin() + 1, analogue.begin() + 5), bytes({0xD4, 0xC3, 0xB2, 0xA1}));

  // The tag 0x0F counts as a serial descriptor too; a full 13-character text stays whole.
  f.descriptors[1] = Monitor(0x0F, "ABCDEFGHIJKLM");
  // Flag, 13 characters and terminator are 1 + 13 + 1 = 15 bytes, so this text fills the record to
  // its last byte. It has no line feed to end it.
  auto full = field<15>(Build(f), EDID_SERIAL_NUM);
  EXPECT_EQ(full[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(full.data() + 1), "ABCDEFGHIJKLM");
}

// A name needs its length plus one byte for the terminator. With too small a buffer the result is
// 122 and an empty string, not a cut name. With size 0 the result is 31 and nothing may be
// written.
TEST(EdidFields, ProductNameFitsOrNot) {
  auto b = Build(MedicalPanel());  // "MDX RADIANT": 11 characters
  struct Row {
    DWORD size;
    DWORD rc;
    const char* text;
  } rows[] = {{12, 0, "MDX RADIANT"}, {13, 0, "MDX RADIANT"}, {11, 122, ""}, {5, 122, ""}, {0, 31, nullptr}};
  for (const auto& r : rows) {
    char out[32];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(GetDisplayProductName(b.data(), out, r.size), r.rc) << r.size;
    if (r.text) {
      EXPECT_STREQ(out, r.text);
    }
    // Bytes from the stated size on must keep their 'x'. In the row with size 0 that covers the
    // whole array.
    for (size_t i = r.size; i < sizeof(out); ++i) ASSERT_EQ(out[i], 'x') << "written past the buffer";
  }
  char out[32];
  auto twelve = MedicalPanel();
  // The line feed takes the 13th byte here, so no blank follows it. Size 13 is just enough for 12
  // characters and the terminator.
  twelve.descriptors[1] = Monitor(0xFC, "TWELVE CHARS");
  auto b12 = Build(twelve);
  EXPECT_EQ(GetDisplayProductName(b12.data(), out, 5), 122u);
  EXPECT_EQ(GetDisplayProductName(b12.data(), out, 13), 0u);
  EXPECT_STREQ(out, "TWELVE CHARS");
  // There is no 0xFC descriptor in this block, so the answer is 31 however large the buffer is.
  EXPECT_EQ(GetDisplayProductName(Build(AnalogueMonitor()).data(), out, 32), 31u);
}

// With 2 detailed, 3 CVT and 3 standard timings the lists start at 5, 5 + 36 = 41 and 41 + 9 = 50.
// All entries differ, so a wrong start offset or stride returns wrong bytes.
TEST(EdidFields, TimingExtensionFields) {
  TimingExtension x;
  x.version = 3;
  x.detailed = {{14850, 1920, 280, 1080, 45}, {7425, 1280, 370, 720, 30}};
  x.cvt = {0x123456, 0xABCDEF, 0x0F1E2D};
  x.standard = {0x8180, 0xA940, 0xD100};
  auto b = Build(x);
  for (size_t i = 0; i < x.detailed.size(); ++i)
    EXPECT_EQ(field<18>(b, EDID_DETAILED_TIMING, i), EncodeDescriptor(Timing(x.detailed[i])));
  // The first byte sits in bits 16-23, so 0x123456 must come back as 0x12, 0x34, 0x56.
  for (size_t i = 0; i < x.cvt.size(); ++i)
    EXPECT_EQ(field<3>(b, EDID_CVT_TIMING, i), bytes({int(x.cvt[i] >> 16), int((x.cvt[i] >> 8) & 0xFF), int(x.cvt[i] & 0xFF)}));
  for (size_t i = 0; i < x.standard.size(); ++i)
    EXPECT_EQ(field<2>(b, EDID_STANDARD_TIMING, i), bytes({x.standard[i] >> 8, x.standard[i] & 0xFF}));
  EXPECT_EQ(field<1>(b, EDID_BLOCK_VERSION)[0], 3);
  EXPECT_EQ(field<1>(b, EDID_CHECKSUM)[0], b[127]);
  DWORD type = 0;
  EXPECT_EQ(GetBlockType(b.data(), &type), 0u);
  EXPECT_EQ(type, 9u);

  BYTE out[18];
  // An index equal to the count is the first one refused, even though the block still has room
  // behind the lists.
  EXPECT_EQ(GetDetailedTiming(b.data(), 2, out), 13u);   // only two detailed timings
  EXPECT_EQ(GetCVTTiming(b.data(), 3, out), 13u);        // only three
  EXPECT_EQ(GetStandardTiming(b.data(), 3, out), 13u);   // only three
}

// The codes are the parser's own numbering and do not follow the tag order: 0x10 gives 9 and 0x40
// gives 10. Tags 0x70 and 0x11 both end in code 11, and 0x11 shows that the low nibble counts too.
TEST(EdidFields, BlockTypeCodes) {
  const std::pair<int, DWORD> rows[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x10, 9},  {0x20, 3}, {0x30, 4}, {0x40, 10},
                                        {0x50, 5}, {0x60, 6}, {0xF0, 7}, {0xFF, 8}, {0x70, 11}, {0x11, 11}};
  for (auto [tag, code] : rows) {
    std::vector<BYTE> b(128, 0);
    // Only the tag is set and no checksum is stored, so the type must be found without a valid
    // one.
    b[0] = static_cast<BYTE>(tag);
    DWORD out = 99;
    EXPECT_EQ(GetBlockType(b.data(), &out), 0u);
    EXPECT_EQ(out, code) << std::hex << tag;
  }
}

// The version is not in one fixed place. Tag 0x20 is itself the version byte, while 0x10 and 0x40
// keep theirs in byte 1, set to 7 here. Other tags are refused with 9, and a version of -1 skips
// the output check.
TEST(EdidFields, BlockVersionOfEachKind) {
  const struct {
    int tag;
    DWORD rc;
    int version;
  } rows[] = {{0x20, 0, 0x20}, {0x10, 0, 7}, {0x40, 0, 7}, {0x02, 9, -1}, {0x70, 9, -1}};
  for (const auto& r : rows) {
    std::vector<BYTE> b(128, 0);
    b[0] = static_cast<BYTE>(r.tag);
    b[1] = 7;
    BYTE out = 0;
    EXPECT_EQ(GetBlockVersionNumber(b.data(), &out), r.rc) << r.tag;
    if (r.version >= 0) {
      EXPECT_EQ(out, r.version) << r.tag;
    }
  }
}

// Two refusals are told apart: 9 when the block or descriptor is of the wrong kind for the field,
// and 13 for an unknown kind, an index out of range, a null pointer or a field that the block type
// lacks.
TEST(EdidFields, ErrorNumbers) {
  auto base = Build(MedicalPanel());
  TimingExtension tx;
  tx.detailed = {{14850, 1920, 280, 1080, 45}};
  auto ext = Build(tx);
  std::vector<BYTE> v2(128, 0);
  v2[0] = 0x20;
  std::vector<BYTE> di(128, 0);
  di[0] = 0x40;
  BYTE out[64];
  // The extension holds one detailed timing and no others, so indexes 6, 40 and 61 lie past its
  // counts. The base block has 8 standard timings and 4 descriptors, which makes 8 and 4 the first
  // bad indexes.
  const struct {
    const std::vector<BYTE>* block;
    DWORD kind;
    DWORD index;
    DWORD rc;
  } rows[] = {
      {&base, 26, 0, 13},                         // unknown kind
      {&base, 0xFFFFFFFF, 0, 13},
      {&ext, EDID_HEADER, 0, 9},                  // base-only fields
      {&ext, EDID_SERIAL_NUM, 0, 9},
      {&ext, EDID_MONITOR_DESCRIPTOR, 0, 9},
      {&ext, EDID_BASIC_PARAMETERS, 0, 9},
      {&ext, EDID_PRODUCT_NAME, 0, 13},           // except the name
      {&ext, EDID_STANDARD_BLOCK, 0, 13},
      {&v2, EDID_STANDARD_TIMING, 0, 13},
      {&v2, EDID_DETAILED_TIMING, 0, 13},
      {&base, EDID_CVT_TIMING, 0, 13},
      {&v2, EDID_CHECKSUM, 0, 13},
      {&di, EDID_CHECKSUM, 0, 0},
      {&base, EDID_STANDARD_TIMING, 8, 13},
      {&base, EDID_DETAILED_TIMING, 4, 13},
      {&base, EDID_MONITOR_DESCRIPTOR, 4, 13},
      {&base, EDID_DETAILED_TIMING, 3, 9},        // the last descriptor is a monitor descriptor
      {&base, EDID_MONITOR_DESCRIPTOR, 3, 0},
      {&ext, EDID_DETAILED_TIMING, 6, 13},
      {&ext, EDID_CVT_TIMING, 40, 13},
      {&ext, EDID_STANDARD_TIMING, 61, 13},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ParseEdidField(r.block->data(), r.kind, r.index, out, sizeof(out)), r.rc)
        << "kind " << r.kind << " index " << r.index;
  EXPECT_EQ(ParseEdidField(nullptr, EDID_HEADER, 0, out, 0), 13u);
  EXPECT_EQ(ParseEdidField(base.data(), EDID_HEADER, 0, nullptr, 0), 13u);
  // The named accessor must refuse a null block with the same number as the general call.
  EXPECT_EQ(GetEDIDHeader(nullptr, out), 13u);
}

TEST(EdidFields, CountsThatPointOutsideTheBlockAreRefused) {
  // Seven detailed timings and 60 standard timings claimed: the offsets would leave the 128 bytes.
  std::vector<BYTE> b(128, 0);
  // Seven detailed timings end at 5 + 7 * 18 = 131, already past the block, so even index 0 of the
  // two lists behind them must be refused.
  b[0] = 0x10;
  b[2] = 7;
  b[3] = 39;
  b[4] = 60;
  BYTE out[18];
  EXPECT_EQ(GetCVTTiming(b.data(), 0, out), 13u);
  EXPECT_EQ(GetStandardTiming(b.data(), 0, out), 13u);
  // Without detailed timings the CVT list starts at 5 and the standard list at 5 + 39 * 3 = 122.
  // The count still claims 60 standard timings, so index 3 is refused because of the block's end,
  // not because of the count.
  b[2] = 0;
  b[3] = 39;
  EXPECT_EQ(GetCVTTiming(b.data(), 38, out), 0u);  // 5 + 3 * 38 + 3 = 122 still fits
  EXPECT_EQ(GetStandardTiming(b.data(), 2, out), 0u);   // 5 + 117 + 4 + 2 = 128 fits
  EXPECT_EQ(GetStandardTiming(b.data(), 3, out), 13u);  // one pair further does not
}

// Reason 1 is DLL_PROCESS_ATTACH, the call a Windows loader makes when it loads a library.
TEST(EdidFields, EntryReportsSuccess) { EXPECT_TRUE(edidparseDllMain(nullptr, 1, nullptr)); }
}  // namespace
