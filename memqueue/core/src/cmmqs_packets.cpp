/*
 * Builds command packets as raw dwords and puts them on the chip's ring. The position-taking
 * writers fill any buffer and check no bounds, so the caller must leave enough room. The ring
 * writers go through ringPacket, which reserves space, runs a writer and then commits or submits
 * up to the position it returned. Packet words and registers differ between line C and lines A and
 * B.
 */
#include "cmmqs_packets.h"

#include "cmmqs_chip.h"
#include "cmmqs_ring.h"

namespace {

bool lineC(const CmmqsChip* chip) { return chip->line == CmmqsChipLine::C; }

constexpr ULONG kFlushWord = 0x69800000;           // lines A and B, plain flush
constexpr ULONG kFlushWordC = 0x09900000;          // line C, plain flush
constexpr ULONG kTimestampFlushWord = 0x9600FFFF;  // lines A and B, before a scratch timestamp
constexpr ULONG kTimestampFlushWordC = 0x1E080FFF;

ULONG* type0(ULONG* at, ULONG address, ULONG value) {
  *at++ = ulCmmqsType0(address);
  *at++ = value;
  return at;
}

// Reserves `dwords`, lets `write` fill them and commits (or submits).
template <typename Write>
bool ringPacket(CmmqsChip* chip, ULONG dwords, bool submit, Write write) {
  if (!chip->ring) return false;
  ULONG* at = pCmmqsRingReserve(chip->ring, dwords);
  if (!at) return false;
  // The returned end sets the packet's length, so a writer may use fewer dwords than reserved but
  // never more.
  ULONG* end = write(at);
  if (submit) ulCmmqsRingSubmit(chip->ring, end, false);
  else vCmmqsRingCommit(chip->ring, end);
  return true;
}

}  // namespace

// The count field in a 0xC0... header is the number of following dwords minus one: 2 here, for
// three.
ULONG* pCmmqsWriteIndirectBufferPacket(ULONG* at, ULONGLONG gpuAddress, ULONG dwords) {
  *at++ = 0xC0023200;
  *at++ = static_cast<ULONG>(gpuAddress);
  *at++ = static_cast<ULONG>(gpuAddress >> 32);
  *at++ = dwords;
  return at;
}

ULONG* pCmmqsWriteScanlineWait(CmmqsChip* chip, ULONG head, ULONG* at) {
  bool second = head == 2;
  ULONG timing = lineC(chip) ? (second ? 0x7A34 : 0x6E34) : (second ? 0x6824 : 0x6024);
  ULONG range = lineC(chip) ? (second ? 0x1DC2 : 0x1AC2) : (second ? 0x1B4E : 0x194E);
  ULONG status = lineC(chip) ? (second ? 0x1DEE : 0x1AEE) : (second ? 0x1B4F : 0x194F);
  // The timing is read now, by the CPU, so the packet keeps this window even if the register
  // changes before it runs. The two 13-bit halves swap places: 0x04600028 gives 0x80280460.
  ULONG r = ulCmmqsChipReadRegister(chip, timing);
  at = type0(at, 0x8040, 0x20000);
  *at++ = range;
  *at++ = 0x80000000 | (r & 0x1FFF) << 16 | ((r >> 16) & 0x1FFF);
  *at++ = 0x00012012;
  *at++ = 4096;
  *at++ = 4096;
  *at++ = 0x00002011;
  *at++ = 0x02000000 | status;
  return at;
}

ULONG* pCmmqsWriteCacheFlushWords(const CmmqsChip* chip, ULONG* at, ULONG first) {
  // Only line C takes the fullFlush bit; lines A and B write `first` unchanged.
  if (lineC(chip)) {
    *at++ = 0xC0034300;
    *at++ = first | (chip->fullFlush ? 0x80000000 : 0);
    *at++ = 0xFFFFFFFF;
    *at++ = 0;
    *at++ = 16;
    return at;
  }
  *at++ = 0x0002217C;
  *at++ = first;
  *at++ = 0xFFFFFFFF;
  *at++ = 0;
  *at++ = 0xC0053C00;  // wait until bit 31 of register 0x85FC is clear
  *at++ = 3;
  *at++ = 0x217F;
  *at++ = 0;
  *at++ = 0;
  *at++ = 0x80000000;
  *at++ = 1;
  return at;
}

ULONG* pCmmqsWriteScratchTimestamp(ULONG* at, LONGLONG timestamp) {
  at = type0(at, 0x8040, 0x20000);
  *at++ = 0x00012140;
  *at++ = static_cast<ULONG>(timestamp);
  *at++ = static_cast<ULONG>(static_cast<ULONGLONG>(timestamp) >> 32);
  return at;
}

// Six dwords. The address is cut to 40 bits and dword alignment: 0x1234567890 becomes 0x34567890
// and 0x40000012.
ULONG* pCmmqsWriteEndOfPipe(ULONG* at, ULONGLONG writeBackGpuAddress, LONGLONG timestamp) {
  *at++ = 0xC0044700;
  *at++ = CMMQS_END_OF_PIPE_EVENT;
  *at++ = static_cast<ULONG>(writeBackGpuAddress) & ~3u;
  *at++ = (static_cast<ULONG>(writeBackGpuAddress >> 32) & 0xFF) | 0x40000000;
  *at++ = static_cast<ULONG>(timestamp);
  *at++ = static_cast<ULONG>(static_cast<ULONGLONG>(timestamp) >> 32);
  return at;
}

bool bCmmqsChipWriteMeInitialize(CmmqsChip* chip) {
  // The state bit covers the reserve and the submit, and is cleared even when the ring gave no
  // room.
  chip->state |= CMMQS_CHIP_ME_INIT;
  bool ok = ringPacket(chip, 7, true, [chip](ULONG* at) {
    *at++ = 0xC0054400;
    *at++ = 1;
    *at++ = chip->line == CmmqsChipLine::A ? 3 : 0;
    *at++ = chip->maxContextIndex & 7;
    *at++ = 1u << (16 + chip->deviceIdShift);
    *at++ = 0xFFFF0000;
    *at++ = 0x1000;
    return at;
  });
  chip->state &= ~CMMQS_CHIP_ME_INIT;
  return ok;
}

bool bCmmqsChipWriteContextControl(CmmqsChip* chip, ULONG context) {
  // The packet is committed but not submitted, and lastContext is only compared here, not updated.
  return ringPacket(chip, 3, false, [chip, context](ULONG* at) {
    *at++ = 0xC0012800;
    *at++ = context == chip->lastContext ? 0x80000000 : lineC(chip) ? 0x80003FFB : 0x800000FF;
    *at++ = 0x80000000;
    return at;
  });
}

bool bCmmqsChipWriteCacheFlush(CmmqsChip* chip) {
  // These sizes must match what pCmmqsWriteCacheFlushWords writes for each line.
  return ringPacket(chip, lineC(chip) ? 5 : 11, false, [chip](ULONG* at) {
    return pCmmqsWriteCacheFlushWords(chip, at, lineC(chip) ? kFlushWordC : kFlushWord);
  });
}

bool bCmmqsChipEmitTimestamp(CmmqsChip* chip, LONGLONG timestamp) {
  // 22 covers the longest case, an 11-dword flush plus a 5-dword scratch timestamp; the
  // end-of-pipe packet takes 6.
  return ringPacket(chip, 22, true, [chip, timestamp](ULONG* at) {
    if (!chip->scratchTimestamps) return pCmmqsWriteEndOfPipe(at, chip->writeBackGpuAddress, timestamp);
    at = pCmmqsWriteCacheFlushWords(chip, at, lineC(chip) ? kTimestampFlushWordC : kTimestampFlushWord);
    return pCmmqsWriteScratchTimestamp(at, timestamp);
  });
}
