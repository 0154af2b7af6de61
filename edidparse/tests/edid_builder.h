// Builds complete, checksummed EDID blocks from field values, so tests state fields, not bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace edidtest {

// Active and blank sizes must stay below 4096: EncodeDescriptor keeps only 12 bits of each, the
// low 8 in a byte of their own and the high 4 in a byte shared with the neighbour. The clock
// counts steps of 10 kHz, so 14850 means 148.5 MHz.
struct DetailedTiming {
  uint16_t pixelClock10kHz;
  uint16_t hActive, hBlank, vActive, vBlank;
};

// 18 bytes: a detailed timing, or (tag set) a monitor descriptor with a text of up to 13 characters.
struct Descriptor {
  bool monitor = false;
  uint8_t tag = 0;
  std::string text;
  DetailedTiming timing{};
};

// The monitor flag alone picks the layout, and the fields of the other layout are ignored. In a
// monitor descriptor bytes 0 and 1 stay zero, the place where a timing has its pixel clock. In a
// timing bytes 8 to 17 stay zero.
inline std::vector<uint8_t> EncodeDescriptor(const Descriptor& d) {
  std::vector<uint8_t> b(18, 0);
  if (d.monitor) {
    b[3] = d.tag;
    // Texts end with a line feed and are padded with blanks.
    std::string t = d.text.size() < 13 ? d.text + "\n" : d.text.substr(0, 13);
    // "MDX RADIANT" has 11 characters, so it gets the line feed and one blank. A 12-character text
    // gets the line feed only, and a 13-character text gets neither.
    t.resize(13, ' ');
    for (size_t i = 0; i < 13; ++i) b[5 + i] = static_cast<uint8_t>(t[i]);
    return b;
  }
  const auto& t = d.timing;
  b[0] = t.pixelClock10kHz & 0xFF;
  b[1] = t.pixelClock10kHz >> 8;
  b[2] = t.hActive & 0xFF;
  b[3] = t.hBlank & 0xFF;
  // The active size gives the high nibble and the blanking the low one. 2048 (0x800) with 160
  // (0x0A0) gives b[2] = 0x00, b[3] = 0xA0, b[4] = 0x80.
  b[4] = static_cast<uint8_t>(((t.hActive >> 8) << 4) | (t.hBlank >> 8));
  b[5] = t.vActive & 0xFF;
  b[6] = t.vBlank & 0xFF;
  b[7] = static_cast<uint8_t>(((t.vActive >> 8) << 4) | (t.vBlank >> 8));
  return b;
}

struct BaseBlock {
  std::string manufacturer = "MDX";  // three letters A-Z
  uint16_t product = 0x1234;
  uint32_t serial = 0x01020304;
  uint8_t week = 12, year = 30;  // year - 1990
  uint8_t version = 1, revision = 3;
  uint8_t videoInput = 0x80;  // digital
  uint8_t hSizeCm = 40, vSizeCm = 30;
  uint8_t gamma = 120;  // (2.2 * 100) - 100
  uint8_t features = 0x0A;
  uint8_t color[10] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  uint8_t established[3] = {0x21, 0x08, 0x00};
  uint16_t standard[8] = {0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101, 0x0101};  // first byte, second
  Descriptor descriptors[4];
  uint8_t extensions = 0;
};

// Makes all 128 bytes add up to 0 modulo 256. It must run after the last field is written and
// needs a block of at least 128 bytes. A sum of 0x30 stores 0xD0, and a sum of 0 stores 0, because
// the cast drops the 0x100.
inline void Checksum(std::vector<uint8_t>& b) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[127] = static_cast<uint8_t>(0x100 - sum);
}

inline std::vector<uint8_t> Build(const BaseBlock& f) {
  std::vector<uint8_t> b(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (int i = 0; i < 8; ++i) b[i] = header[i];
  // Five bits per letter with 'A' as 1. "MDX" is 13, 4, 24, so 0x3400 | 0x80 | 0x18 = 0x3498,
  // stored as 0x34, 0x98. Letters outside A-Z would spill into their neighbours' bits.
  uint16_t id = static_cast<uint16_t>(((f.manufacturer[0] - '@') << 10) | ((f.manufacturer[1] - '@') << 5) |
                                      (f.manufacturer[2] - '@'));
  b[8] = id >> 8;  // stored big-endian
  b[9] = id & 0xFF;
  b[10] = f.product & 0xFF;
  b[11] = f.product >> 8;
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(f.serial >> (8 * i));
  b[16] = f.week;
  b[17] = f.year;
  b[18] = f.version;
  b[19] = f.revision;
  b[20] = f.videoInput;
  b[21] = f.hSizeCm;
  b[22] = f.vSizeCm;
  b[23] = f.gamma;
  b[24] = f.features;
  for (int i = 0; i < 10; ++i) b[25 + i] = f.color[i];
  for (int i = 0; i < 3; ++i) b[35 + i] = f.established[i];
  for (int i = 0; i < 8; ++i) {
    b[38 + 2 * i] = f.standard[i] >> 8;
    b[39 + 2 * i] = f.standard[i] & 0xFF;
  }
  // The four slots start at 54, 72, 90 and 108, and the last one ends just before byte 126.
  for (int d = 0; d < 4; ++d) {
    auto enc = EncodeDescriptor(f.descriptors[d]);
    for (int i = 0; i < 18; ++i) b[54 + 18 * d + i] = enc[i];
  }
  b[126] = f.extensions;
  Checksum(b);
  return b;
}

// Video timing block extension (tag 0x10).
struct TimingExtension {
  uint8_t version = 1;
  std::vector<DetailedTiming> detailed;
  std::vector<uint32_t> cvt;         // three bytes each, first byte in bits 16-23
  std::vector<uint16_t> standard;    // two bytes each, first byte high
};

// The three lists are packed without gaps from byte 5, so a reader needs the counts in bytes 2 to
// 4 to find where each list starts. Entries must end before byte 127, which Checksum overwrites.
// Past byte 127, at() throws.
inline std::vector<uint8_t> Build(const TimingExtension& f) {
  std::vector<uint8_t> b(128, 0);
  b[0] = 0x10;
  b[1] = f.version;
  b[2] = static_cast<uint8_t>(f.detailed.size());
  b[3] = static_cast<uint8_t>(f.cvt.size());
  b[4] = static_cast<uint8_t>(f.standard.size());
  size_t at = 5;
  for (const auto& t : f.detailed) {
    // A default Descriptor has monitor off, so wrapping the timing reuses the 18-byte encoding of
    // the base block.
    Descriptor d;
    d.timing = t;
    auto enc = EncodeDescriptor(d);
    for (int i = 0; i < 18; ++i) b.at(at++) = enc[i];
  }
  for (uint32_t c : f.cvt) {
    b.at(at++) = static_cast<uint8_t>(c >> 16);
    b.at(at++) = static_cast<uint8_t>(c >> 8);
    b.at(at++) = static_cast<uint8_t>(c);
  }
  for (uint16_t s : f.standard) {
    b.at(at++) = s >> 8;
    b.at(at++) = s & 0xFF;
  }
  Checksum(b);
  return b;
}

inline Descriptor Monitor(uint8_t tag, const std::string& text) {
  Descriptor d;
  d.monitor = true;
  d.tag = tag;
  d.text = text;
  return d;
}
inline Descriptor Timing(const DetailedTiming& t) {
  Descriptor d;
  d.timing = t;
  return d;
}

}  // namespace edidtest
