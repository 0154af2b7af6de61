// Decoder of family-8 fetch programs: tests and the host demonstration read a program's words back as
// control-flow entries, fetch instructions and ALU slots, by the field layout of the GPU's words.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class CfKind { fetch, alu, ret, unknown };

struct CfEntry {
  CfKind kind;
  uint32_t firstByte;  // byte offset of the clause's first instruction or slot
  uint32_t count;      // fetch instructions or ALU slots
  uint32_t cache;      // fetch clauses: 2 vertex cache, 1 texture cache
};

struct FetchInstr {
  uint32_t byteOffset;  // of the instruction in the program
  bool bySemantic;
  bool instanceData;
  uint32_t buffer;
  uint32_t sourceRegister;
  uint32_t sourceComponent;
  uint32_t wideCount;  // wide-fetch byte count - 1
  uint32_t destination;  // semantic id or register
  uint32_t selects[4];
  uint32_t dataFormat;
  uint32_t numberFormat;
  bool isSigned;
  uint32_t offset;
  bool wideStart;
};

struct FetchProgram {
  std::vector<CfEntry> cf;          // up to and including the return
  std::vector<FetchInstr> fetches;  // of every fetch clause, in clause order
  std::vector<uint32_t> aluWords;   // the ALU slots' words of every ALU clause, in clause order
  std::string error;                // empty when the program decoded whole
};

// Control-flow entries from word 0 until the return; each clause's instructions from its offset.
FetchProgram DecodeFetchProgram(const std::vector<uint32_t>& words);
std::string DescribeFetch(const FetchInstr& f);

}  // namespace sim
