/*
 * Splits a dword stream into type-3 packets and renders a packet as text. DecodePackets checks a
 * header's type, then its length, and only then copies the payload and steps to the next header.
 * The first bad header ends the walk through fail, with the packets before it still in the result.
 */
#include "sim/packets.h"

#include <cstdio>

namespace sim {

namespace {

std::string hex(ULONG v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*X", digits, static_cast<unsigned>(v));
  return buf;
}

DecodedStream& fail(DecodedStream& out, DecodeStatus status, size_t offset, const std::string& why) {
  out.status = status;
  out.errorOffset = offset;
  out.error = "dword " + std::to_string(offset) + ": " + why;
  return out;
}

}  // namespace

DecodedStream DecodePackets(const ULONG* dwords, size_t count) {
  DecodedStream out;
  if (!dwords) count = 0;
  size_t at = 0;
  while (at < count) {
    const ULONG header = dwords[at];
    if (header >> kPacketTypeShift != kPacketType3) {
      return fail(out, DecodeStatus::notType3, at, "header " + hex(header, 8) + " is not a type-3 packet");
    }
    const ULONG n = (header >> kPacketCountShift & kPacketCountMask) + 1;
    // Compared with what is left; at < count keeps the subtraction from wrapping. With count 5 and
    // a header at 3, one dword is left.
    if (n > count - at - 1) {
      return fail(out, DecodeStatus::truncated, at,
                  "header " + hex(header, 8) + " wants " + std::to_string(n) + " payload dwords, " +
                      std::to_string(count - at - 1) + " left");
    }
    Packet3 p;
    p.offset = at;
    p.opcode = header >> kPacketOpcodeShift & kPacketOpcodeMask;
    p.count = n;
    p.flags = header & kPacketFlagMask;
    p.predicate = (header & kPacketPredicate) != 0;
    p.payload.assign(dwords + at + 1, dwords + at + 1 + n);
    out.packets.push_back(std::move(p));
    at += 1 + n;
  }
  return out;
}

std::string DescribePacket(const Packet3& packet) {
  std::string s = hex(packet.opcode, 2);
  if (packet.predicate) s += " pred";
  // Flags beyond the predicate print the whole byte, so flags 3 reads "pred flags 0x03".
  if (packet.flags & ~kPacketPredicate) s += " flags " + hex(packet.flags, 2);
  s += " [";
  for (size_t i = 0; i < packet.payload.size(); ++i) {
    if (i) s += ' ';
    s += hex(packet.payload[i], 8);
  }
  s += ']';
  return s;
}

}  // namespace sim
