// Register-write forms: bits 31-30 pick the form. 0: register index in bits 15-0 with (n - 1) in
// bits 29-16 (n 1: a one-register write), bit 15 set for a port block (every value to one register);
// 3: a command packet; 2: a filler dword.
#include "sim/register_writes.h"

#include <cstdio>

namespace sim {

namespace {
constexpr ULONG kFormShift = 30;
constexpr ULONG kPortBit = 0x8000;
}  // namespace

DecodedWrites DecodeRegisterWrites(const ULONG* dwords, size_t count) {
  DecodedWrites out;
  size_t i = 0;
  auto fail = [&](const char* what) {
    out.ok = false;
    out.errorOffset = i;
    char text[96];
    std::snprintf(text, sizeof text, "%s at dword %zu (0x%08X)", what, i, static_cast<unsigned>(dwords[i]));
    out.error = text;
  };
  while (i < count) {
    const ULONG header = dwords[i];
    const ULONG form = header >> kFormShift;
    const size_t n = ((header >> 16) & 0x3FFF) + 1;
    if (form == 2) {
      if (header != 0x80000000) return fail("unknown filler"), out;
      ++out.fillers;
      ++i;
      continue;
    }
    if (form == 1) return fail("unknown form"), out;
    if (n > count - i - 1) return fail("payload past the end"), out;
    if (form == 3) {
      out.packets.push_back({out.writes.size(), (header >> 8) & 0xFF, {dwords + i + 1, dwords + i + 1 + n}});
    } else {
      const ULONG reg = header & 0x7FFF;
      const bool port = header & kPortBit;
      for (size_t k = 0; k < n; ++k) {
        out.writes.push_back({port ? reg : reg + static_cast<ULONG>(k), dwords[i + 1 + k]});
      }
    }
    i += 1 + n;
  }
  return out;
}

std::string DescribeWrite(const RegisterWrite& write) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%04X <- 0x%08X", static_cast<unsigned>(write.reg),
                static_cast<unsigned>(write.value));
  return text;
}

}  // namespace sim
