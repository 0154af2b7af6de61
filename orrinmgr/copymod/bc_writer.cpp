// The command writer every emitter of the copy module writes through: room is handed out dword by
// dword from the caller's space, a reservation that does not fit turns the writer to its sink (so
// nothing lands past the caller's space) and the caller's pointer and count move only on commit.
#include <cstring>

#include "bc_private.h"

namespace {

constexpr ULONG kPortBit = 0x8000;
constexpr ULONG kPacketForm = 0xC0000000;
constexpr ULONG kFiller = 0x80000000;
constexpr ULONG kSelectOpcode = 0x20, k21Opcode = 0x21, kIndirectOpcode = 0x33;

constexpr ULONG kProgramAddressReg = 0x0880, kProgramDataReg = 0x0881;
constexpr ULONG kFpIndexReg = 0x1094, kFpDataReg = 0x1095;

// payload counts the dwords after the header and is stored less one, so it must be at least 1:
// opcode 0x33 with three dwords gives 0xC0023300.
ULONG PacketHeader(ULONG opcode, ULONG payload) { return kPacketForm | (payload - 1) << 16 | opcode << 8; }
// n is stored less one as well; with n 0 the subtraction would wrap into the upper half, which is
// why the writers of variable length return early on an empty list.
ULONG BlockHeader(ULONG index, ULONG n) { return index | (n - 1) << 16; }

const BcChipCaps& Caps(const BcCommandWriter* w) {
  static const BcChipCaps kNone{};
  return w->context && w->context->caps ? *w->context->caps : kNone;
}

// A reservation whose writes must not run past the sink: the variable-length writers test it.
bool Landed(const BcCommandWriter* w) { return w->status == 0; }

void UploadPiece(BcCommandWriter* w, ULONG start, ULONG count, const ULONG* instructions, ULONG gpuAddress) {
  if (count == 0) return;
  if (instructions) {
    ULONG* p = pBcReserve(w, 4 * count + 3);
    if (!Landed(w)) return;
    p[0] = kProgramAddressReg;
    p[1] = start & 0x7FF;
    pBcPortHeader(p + 2, kProgramDataReg, instructions, 4 * count);
    return;
  }
  ULONG* p = pBcReserve(w, 6);
  // The address is rounded down to a 32-byte boundary and d says how many dwords that added in
  // front: 0x1008 gives base 0x1000 and d 2, and the length grows by the same 2, so one
  // instruction asks for 6 dwords.
  const ULONG d = (gpuAddress >> 2) & 7;
  const ULONG words[6] = {kProgramAddressReg, start & 0x7FF, PacketHeader(kIndirectOpcode, 3),
                          0x80000881 + (d << 16), gpuAddress & ~0x1Cu, 4 * count + d};
  std::memcpy(p, words, sizeof words);
}

}  // namespace

void vBcWriterInit(BcCommandWriter* w, BYTE** cmdPtrRef, ULONG* cmdBytesRef, BcContext* context,
                   BcSubmission* submission) {
  // Clearing the whole writer also clears a failure left by an earlier operation. relocCountRef is
  // pointed into the submission below, which must therefore outlive the use of this writer.
  std::memset(w, 0, sizeof *w);
  w->cmdPtrRef = cmdPtrRef;
  w->cmdBytesRef = cmdBytesRef;
  w->context = context;
  if (submission) {
    w->submitFlags = submission->submitFlags;
    w->relocCapacity = submission->relocCapacity;
    w->relocArray = submission->relocArray;
    w->relocCountRef = &submission->relocCount;
    w->bufferStart = submission->bufferStart;
  }
  w->cur = w->start = reinterpret_cast<ULONG*>(*cmdPtrRef);
  w->dwordsLeft = w->dwordsTotal = *cmdBytesRef / 4;
}

ULONG* pBcReserve(BcCommandWriter* w, ULONG n) {
  // After the first failure each later reservation goes to the sink, even one that would fit, so
  // the stream never gets a hole. The sink is fixed in size: short writers fill it untested, the
  // longest here being vBcWriteTextureSize with eight dwords, and writers of variable length must
  // test Landed before they write.
  if (w->status != 0 || w->dwordsLeft < n) {
    if (w->status == 0) w->status = kBcWriterOverflow;  // a failure already recorded keeps its number
    return w->sink;
  }
  ULONG* p = w->cur;
  w->cur += n;
  w->dwordsLeft -= n;
  return p;
}

void vBcCommit(BcCommandWriter* w) {
  // A failed writer moves nothing, so the whole operation is dropped at once. The length is
  // measured from the caller's current pointer, which nothing else may move between vBcWriterInit
  // and here.
  if (w->status != 0) return;
  const ULONG written = static_cast<ULONG>(reinterpret_cast<BYTE*>(w->cur) - *w->cmdPtrRef);
  *w->cmdBytesRef -= written;
  *w->cmdPtrRef = reinterpret_cast<BYTE*>(w->cur);
}

void vBcWriteReg(BcCommandWriter* w, ULONG index, ULONG value) {
  ULONG* p = pBcReserve(w, 2);
  p[0] = index;
  p[1] = value;
}

void vBcWriteRegPair(BcCommandWriter* w, ULONG indexA, ULONG valueA, ULONG indexB, ULONG valueB) {
  ULONG* p = pBcReserve(w, 4);
  p[0] = indexA;
  p[1] = valueA;
  p[2] = indexB;
  p[3] = valueB;
}

void vBcWriteBlock(BcCommandWriter* w, ULONG index, const ULONG* values, ULONG n) {
  if (n == 0) return;
  ULONG* p = pBcReserve(w, n + 1);
  if (!Landed(w)) return;
  p[0] = BlockHeader(index, n);
  std::memcpy(p + 1, values, n * sizeof(ULONG));
}

ULONG* pBcPortHeader(ULONG* at, ULONG index, const ULONG* values, ULONG n) {
  at[0] = BlockHeader(index, n) | kPortBit;
  std::memcpy(at + 1, values, n * sizeof(ULONG));
  return at + 1 + n;
}

void vBcSelectWrite(BcCommandWriter* w, ULONG gpu, ULONG index, ULONG value) {
  ULONG* p = pBcReserve(w, 4);
  p[0] = PacketHeader(kSelectOpcode, 1);
  p[1] = (1u << (24 + gpu)) | 2;
  p[2] = index;
  p[3] = value;
}

void vBcPacket21(BcCommandWriter* w, ULONG value, ULONG count) {
  ULONG* p = pBcReserve(w, 4);
  p[0] = PacketHeader(k21Opcode, 3);
  p[1] = value;
  p[2] = 2;
  p[3] = count;
}

ULONG* pBcFill80(ULONG* at, ULONG n) {
  for (ULONG i = 0; i < n; ++i) at[i] = kFiller;
  return at + n;
}

void vBcUploadVertexProgram(BcCommandWriter* w, ULONG start, ULONG count, const ULONG* instructions,
                            ULONG gpuAddress) {
  const ULONG slots = Caps(w).vertexProgramSlots;
  if (start >= slots || count > slots) {
    w->status = kBcWriterOverflow;  // no slot can take it: the operation drops its writes
    return;
  }
  // A program running past the last slot wraps to slot 0: with 256 slots, start 250 and count 10,
  // six instructions go to 250 and four to 0, read 24 dwords or 96 bytes further on. When it fits,
  // the second piece has count 0 and writes nothing.
  const ULONG first = start + count > slots ? slots - start : count;
  UploadPiece(w, start, first, instructions, gpuAddress);
  UploadPiece(w, 0, count - first, instructions ? instructions + 4 * first : nullptr, gpuAddress + 16 * first);
}

// ---- register routines that choose their register by the chip ----

void vBcWriteTextureFilter(BcCommandWriter* w, ULONG unit, ULONG filter0, ULONG filter1) {
  vBcWriteRegPair(w, 0x1100 + unit, filter0, 0x1110 + unit, filter1);
}

ULONG ulBcExtendedTextureSize(ULONG s, ULONG f) {
  ULONG W = s & 0x7FF, H = (s >> 11) & 0x7FF, D = (s >> 22) & 0xF;
  // W can only be 0 to 2047, so the halved sum stays within its 11 bits: 1 becomes 1024 and 2047
  // stays 2047. Both flags together leave D at 0xF.
  if (f & (1u << 15)) {
    W = (W + 2047) >> 1;
    D |= 0xD;
  }
  if (f & (1u << 16)) {
    H = (H + 2047) >> 1;
    D |= 0xE;
  }
  return W | H << 11 | D << 22 | (f & 0xFC000000);
}

void vBcWriteTextureSize(BcCommandWriter* w, ULONG unit, ULONG size, ULONG format, ULONG pitch) {
  const bool extended = Caps(w).texSizeExtension != 0;
  ULONG* p = pBcReserve(w, extended ? 8 : 6);
  ULONG i = 0;
  p[i++] = 0x1120 + unit;
  p[i++] = size;
  if (extended) {
    p[i++] = 0x1190 + unit;
    p[i++] = ulBcExtendedTextureSize(size, pitch);
  }
  p[i++] = 0x1130 + unit;
  p[i++] = format;
  p[i++] = 0x1140 + unit;
  p[i++] = pitch;
}

void vBcWriteBorderColor(BcCommandWriter* w, ULONG unit, ULONG color) { vBcWriteReg(w, 0x1160 + unit, color); }

void vBcWriteInterpolators(BcCommandWriter* w, ULONG k, const ULONG* values, ULONG n) {
  vBcWriteBlock(w, (Caps(w).secondShaderGen ? 0x101D : 0x10C4) + k, values, n);
}

void vBcWriteRasterInstructions(BcCommandWriter* w, ULONG k, const ULONG* values, ULONG n) {
  vBcWriteBlock(w, (Caps(w).secondShaderGen ? 0x10C8 : 0x10CC) + k, values, n);
}

void vBcWriteProgramEnd(BcCommandWriter* w, ULONG value) {
  vBcWriteReg(w, Caps(w).secondShaderGen ? 0x118E : 0x1182, value);
}

void vBcWriteProgramConstants(BcCommandWriter* w, ULONG bank, ULONG first, const ULONG* values, ULONG n) {
  if (n == 0) return;
  // Without the second shader generation each constant takes four consecutive registers and bank
  // is ignored: constant 2 starts at 0x1308. With it the values go through an index and a data
  // register, and bank sits in bit 17: bank 1 and constant 5 give 0x30005.
  if (!Caps(w).secondShaderGen) {
    vBcWriteBlock(w, 0x1300 + 4 * first, values, 4 * n);
    return;
  }
  ULONG* p = pBcReserve(w, 2 + 1 + 4 * n);
  if (!Landed(w)) return;
  p[0] = kFpIndexReg;
  p[1] = 0x10000 | ((bank << 17) & 0x20000) | (first & 0x1FF);
  pBcPortHeader(p + 2, kFpDataReg, values, 4 * n);
}

void vBcWriteProgramInstructions(BcCommandWriter* w, ULONG start, const ULONG* values, ULONG n) {
  if (n == 0) return;
  // Six dwords per instruction, against four per constant, after the index pair and the port
  // header. The index word lacks the 0x10000 that vBcWriteProgramConstants sets.
  ULONG* p = pBcReserve(w, 2 + 1 + 6 * n);
  if (!Landed(w)) return;
  p[0] = kFpIndexReg;
  p[1] = start & 0x1FF;
  pBcPortHeader(p + 2, kFpDataReg, values, 6 * n);
}

void vBcWriteAlphaTest(BcCommandWriter* w, ULONG a, ULONG b) {
  if (Caps(w).secondShaderGen) {
    vBcWriteRegPair(w, 0x12F5, a, 0x12F8, b);
  } else {
    vBcWriteReg(w, 0x12F5, a);
  }
}

void vBcWriteDepthControl(BcCommandWriter* w, ULONG a) {
  // Chips with repeatDepthWrite get the same pair twice in one reservation, so both land or
  // neither does.
  if (Caps(w).repeatDepthWrite) {
    vBcWriteRegPair(w, 0x13C5, a, 0x13C5, a);
  } else {
    vBcWriteReg(w, 0x13C5, a);
  }
}

void vBcWriteClipRect(BcCommandWriter* w, ULONG r, ULONG topLeft, ULONG bottomRight) {
  vBcWriteRegPair(w, 0x10EC + 2 * r, topLeft, 0x10ED + 2 * r, bottomRight);
}

void vBcWriteColorBuffer(BcCommandWriter* w, ULONG r, ULONG value) { vBcWriteReg(w, 0x138E + r, value); }
