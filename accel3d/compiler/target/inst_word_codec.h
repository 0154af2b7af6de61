// Instruction-word codecs as codec selection makes them: one per program, in the shader arena.
// The word formats arrive with the codec itself; the selection needs the variant and the one
// opcode the third generation writes into its property table.
#pragma once

#include <cstdint>

struct InstWordCodec {
  char variant;  // 'A' to 'D'
  explicit InstWordCodec(char v) : variant(v) {}
  virtual ~InstWordCodec() = default;
  // The codec's ALU opcode for an IR opcode, -1 when it has none of its own.
  virtual int32_t AluOpcodeFor(uint32_t) const { return -1; }
};

struct InstWordCodecA : InstWordCodec {
  InstWordCodecA() : InstWordCodec('A') {}
};
struct InstWordCodecB : InstWordCodec {
  InstWordCodecB() : InstWordCodec('B') {}
};
struct InstWordCodecC : InstWordCodec {
  InstWordCodecC() : InstWordCodec('C') {}
};
struct InstWordCodecD : InstWordCodec {
  InstWordCodecD() : InstWordCodec('D') {}
  int32_t AluOpcodeFor(uint32_t irOpcode) const override { return irOpcode == 259 ? 161 : -1; }
};
