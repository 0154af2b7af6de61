// Decoding of the type-3 command packets that the drivers write into command buffers, so that tests
// compare packets ("opcode 0x69: got 3 payload dwords, expected 2") rather than dumps of words.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

constexpr ULONG kPacketTypeShift = 30;
constexpr ULONG kPacketType3 = 3;
constexpr ULONG kPacketCountShift = 16;
constexpr ULONG kPacketCountMask = 0x3FFF;  // bits 16-29: payload dwords minus 1
constexpr ULONG kPacketOpcodeShift = 8;
constexpr ULONG kPacketOpcodeMask = 0xFF;
constexpr ULONG kPacketFlagMask = 0xFF;  // bit 0 predicate, bit 1 compute pipe
constexpr ULONG kPacketPredicate = 0x1;
constexpr ULONG kPacketMaxPayload = kPacketCountMask + 1;

// The header of a packet with `payloadDwords` (1 to 16384) dwords after it.
constexpr ULONG Type3Header(ULONG opcode, ULONG payloadDwords, ULONG flags = 0) {
  return kPacketType3 << kPacketTypeShift | ((payloadDwords - 1) & kPacketCountMask) << kPacketCountShift |
         (opcode & kPacketOpcodeMask) << kPacketOpcodeShift | (flags & kPacketFlagMask);
}

struct Packet3 {
  size_t offset = 0;  // dword index of the header in the stream
  ULONG opcode = 0;
  ULONG count = 0;    // payload dwords
  bool predicate = false;
  ULONG flags = 0;    // bits 0-7 of the header
  std::vector<ULONG> payload;
};

enum class DecodeStatus {
  ok,
  notType3,   // a header whose type bits are not 3
  truncated,  // a payload that runs past the end of the stream
};

struct DecodedStream {
  DecodeStatus status = DecodeStatus::ok;
  size_t errorOffset = 0;  // dword index of the offending header
  std::vector<Packet3> packets;  // every whole packet before the error
  std::string error;             // empty when ok
};

// Decodes `dwords` words from the start; never reads past them.
DecodedStream DecodePackets(const ULONG* dwords, size_t count);
inline DecodedStream DecodePackets(const std::vector<ULONG>& dwords) {
  return DecodePackets(dwords.data(), dwords.size());
}

// "0x69 pred [0x00000001 0x00000002]" for messages and the demonstration.
std::string DescribePacket(const Packet3& packet);

}  // namespace sim
