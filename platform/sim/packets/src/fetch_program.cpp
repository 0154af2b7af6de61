/*
 * Turns the dwords of a fetch program into control-flow entries, fetch instructions and ALU words.
 * DecodeFetchProgram walks the two-dword entries from word 0, follows each clause's offset to its
 * contents and stops at the return pair. An error also stops the walk but keeps what was decoded
 * before it, so callers must look at error before taking the result as complete.
 */
#include "sim/fetch_program.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint32_t kReturn = 0x85000000;
constexpr size_t kMaxCf = 4096;

FetchInstr DecodeFetch(const uint32_t* w, uint32_t at) {
  FetchInstr f{};
  f.byteOffset = at;
  f.bySemantic = (w[0] & 0x1F) == 1;
  f.instanceData = (w[0] >> 5) & 1;
  f.buffer = (w[0] >> 8) & 0xFF;
  f.sourceRegister = (w[0] >> 16) & 0x7F;
  f.sourceComponent = (w[0] >> 24) & 3;
  f.wideCount = w[0] >> 26;
  f.destination = w[1] & 0xFF;
  // Three bits per select from bit 9 up: c = 2 reads bits 15 to 17.
  for (int c = 0; c < 4; ++c) f.selects[c] = (w[1] >> (9 + 3 * c)) & 7;
  f.dataFormat = (w[1] >> 22) & 0x3F;
  f.numberFormat = (w[1] >> 28) & 3;
  f.isSigned = (w[1] >> 30) & 1;
  f.offset = w[2] & 0xFFFF;
  f.wideStart = (w[2] >> 19) & 1;
  return f;
}
}  // namespace

FetchProgram DecodeFetchProgram(const std::vector<uint32_t>& words) {
  FetchProgram p;
  for (size_t i = 0; i < kMaxCf; ++i) {
    if (2 * i + 1 >= words.size()) {
      p.error = "no return word";
      return p;
    }
    const uint32_t w0 = words[2 * i], w1 = words[2 * i + 1];
    CfEntry e{CfKind::unknown, 0, 0, 0};
    // Tested first because the return word has bit 31 set and would otherwise be taken for a fetch
    // clause.
    if (w0 == 0 && w1 == kReturn) {
      e.kind = CfKind::ret;
      p.cf.push_back(e);
      return p;
    }
    // The mask leaves out bit 30. ALU words have bit 31 set too, so this test must come before the
    // fetch branch.
    if ((w1 & 0xBC000000) == 0xA0000000) {
      e.kind = CfKind::alu;
      e.firstByte = (w0 & 0x3FFFFF) * 8;
      e.count = ((w1 >> 18) & 0x7F) + 1;
      // A slot is two dwords. An offset field of 4 gives byte 32, dword 8, so one slot needs at
      // least 10 words.
      if (e.firstByte / 4 + 2 * e.count > words.size()) {
        p.error = "ALU clause past the program";
        return p;
      }
      for (uint32_t k = 0; k < 2 * e.count; ++k) p.aluWords.push_back(words[e.firstByte / 4 + k]);
    } else if (w1 & 0x80000000) {
      e.kind = CfKind::fetch;
      e.firstByte = (w0 & 0xFFFFFF) * 8;
      e.count = ((w1 >> 10) & 0x3F) + 1;
      e.cache = (w1 >> 22) & 0xFF;
      // Each instruction takes four dwords, though DecodeFetch reads only three. A clause that
      // fails here is not added to cf.
      if (e.firstByte / 4 + 4 * e.count > words.size()) {
        p.error = "fetch clause past the program";
        return p;
      }
      for (uint32_t k = 0; k < e.count; ++k)
        p.fetches.push_back(DecodeFetch(&words[e.firstByte / 4 + 4 * k], e.firstByte + 16 * k));
    } else {
      p.error = "unknown control-flow word";
      p.cf.push_back(e);
      return p;
    }
    p.cf.push_back(e);
  }
  p.error = "no return word";
  return p;
}

std::string DescribeFetch(const FetchInstr& f) {
  char text[160];
  std::snprintf(text, sizeof(text), "fetch buffer %u offset %u %s %u format %u/%u count %u%s%s", f.buffer, f.offset,
                f.bySemantic ? "semantic" : "register", f.destination, f.dataFormat, f.numberFormat, f.wideCount + 1,
                f.wideStart ? " start" : "", f.instanceData ? " instance" : "");
  return text;
}

}  // namespace sim
