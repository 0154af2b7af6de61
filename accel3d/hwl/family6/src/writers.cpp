// The family-6 register writers.
#include "hwl6/writers.h"

#include "core/library_client.h"
#include "hwl6/hwl6.h"
#include "mgpu/mgpu.h"

namespace {

// Builds the command packets that set family-6 hardware registers and appends them to a command
// buffer. Most writers check their indexes and pointers, pick a register number, adjust the value
// for the chip or for the device's work-around settings, and then fill a reservation through a
// callback. Registers that hold memory addresses also record a relocation inside that same
// reservation, so the address can be patched later. Where GPUs need different values, each GPU's
// packets follow a predicate that names the GPU and the number of dwords it covers. Nothing is
// kept between calls; chip, GPU count and settings are read from the buffer's device each time.
constexpr ULONG kColorBaseReg = 16, kColorSizeReg = 24, kColorViewReg = 32, kColorInfoReg = 40;
constexpr ULONG kColorTileReg = 48, kColorFragReg = 56, kColorMaskReg = 64;
constexpr ULONG kDepthBaseReg = 3, kHtileReg = 5, kDbRenderOverrideReg = 836;
constexpr ULONG kVertexProgramReg = 534, kFetchProgramReg = 549;
// Clears bits 15, 21, 23 and 26 and keeps the rest.
constexpr ULONG kLateInfoMask = 0xFB5F7FFF;
constexpr ULONG kMiscSurfaceBaseUpdate = 1u << 6;
constexpr ULONG kDbReg10Fixup = 1u << 14;
constexpr ULONG kMaxGpus = 2;

DeviceRecord* pDev(const CmdBuf* cmdbuf) { return cmdbuf ? cmdbuf->pDev : nullptr; }
const Hwl6Settings* pTail(const CmdBuf* cmdbuf) { return pHwl6Settings(pDev(cmdbuf)); }
bool bLate(const DeviceRecord* d) { return d && bHwl6LateChip(ulChipCode(d), ulChipRevision(d)); }
bool bChip70(const DeviceRecord* d) { return d && ulChipCode(d) == 70; }
// The result is 1 or 2, whatever the device reports: a null device or a count of 0 gives 1, a
// count of 4 gives 2. Callers use it to bound their reads of per-GPU arrays, so those arrays need
// at most two entries.
ULONG ulGpus(const DeviceRecord* d) {
  if (!d || d->ulGpuCount < 2) return 1;
  return d->ulGpuCount > kMaxGpus ? kMaxGpus : d->ulGpuCount;
}
ULONG ulFlagsFor(const CmdBuf* cmdbuf) { return ulHwl6HighPartRelocs(cmdbuf) ? HWL_RELOC_FIRST_OF_PAIR : 0; }

void vOneReg(ULONG* at, ULONG reg, ULONG value) {
  at[0] = PKT3_ONE_CTX_REG;
  at[1] = reg;
  at[2] = value;
}

// The relocation's last argument, 2, is the dword position of the value within the packet,
// matching at[2] in vOneReg. If the packet layout changes, that position has to change with it.
void vCtxRegWithReloc(CmdBuf* cmdbuf, ULONG reg, ULONG value, ULONG hAlloc, ULONG kind, ULONG slot, ULONG flags) {
  bCmdBufWritePacketWith(cmdbuf, 3, 1, TRUE, [&](ULONG* at) {
    pCmdBufAddReloc(flags, slot, cmdbuf, at, hAlloc, value, kind, 2);
    vOneReg(at, reg, value);
  });
}

// Two separate one-register packets in a single reservation, so the registers need not be adjacent
// and a goes out before b.
void vCtxRegPair(CmdBuf* cmdbuf, ULONG regA, ULONG a, ULONG regB, ULONG b) {
  bCmdBufWritePacketWith(cmdbuf, 6, 0, TRUE, [&](ULONG* at) {
    vOneReg(at, regA, a);
    vOneReg(at + 3, regB, b);
  });
}

// Takes the absolute register number and subtracts the base itself, whereas vOneReg puts its
// register number into the packet as given.
void vConfigReg(ULONG* at, ULONG reg, ULONG value) {
  at[0] = Type3Header(PKT3_SET_CONFIG_REG, 2);
  at[1] = reg - CONFIG_REG_BASE;
  at[2] = value;
}

// `dwords` counts what follows these two words. It must equal the length of the guarded packets
// exactly, or the predicate would cover too little or run into the next packet.
void vPredicate(ULONG* at, ULONG gpu, ULONG dwords) {
  at[0] = Type3Header(PKT3_PRED_EXEC, 1);
  at[1] = ulMgpuGpuSelect(gpu) << 24 | dwords;
}

// The memory-base update the work-around wants after a target base, in the device's current buffer.
void vSurfaceBaseUpdate(CmdBuf* cmdbuf, ULONG mask) {
  const Hwl6Settings* t = pTail(cmdbuf);
  DeviceRecord* d = pDev(cmdbuf);
  // Does nothing unless the settings ask for this work-around and the device has a current buffer.
  if (!t || !(t->ulMiscWorkArounds & kMiscSurfaceBaseUpdate) || !d->CmdBufs.pCmdBufCur) return;
  bCmdBufWritePacketWith(d->CmdBufs.pCmdBufCur, 2, 0, TRUE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_SURFACE_BASE_UPDATE, 1);
    at[1] = mask;
  });
}

// Nine dwords: header, offset and seven descriptor words, so descriptor word k lands at dword 2 +
// k. The relocation positions passed by callers rely on this. Two relocations are reserved as the
// upper limit; a caller may add just one.
void vResource(CmdBuf* cmdbuf, ULONG offset, const ULONG* descriptor, const auto& relocs) {
  bCmdBufWritePacketWith(cmdbuf, 9, 2, TRUE, [&](ULONG* at) {
    relocs(at);
    at[0] = Type3Header(PKT3_SET_RESOURCE, 8);
    at[1] = offset;
    for (ULONG k = 0; k < 7; ++k) at[2 + k] = descriptor[k];
  });
}

// Per GPU of the device: a predicated two-register group.
void vPerGpuPair(const ULONG* first, const ULONG* second, CmdBuf* cmdbuf, ULONG regA, ULONG regB) {
  for (ULONG g = 0; g < ulGpus(pDev(cmdbuf)); ++g) {
    bCmdBufWritePacketWith(cmdbuf, 8, 0, FALSE, [&](ULONG* at) {
      // Covers the two three-dword packets behind it; with the predicate's own two dwords that
      // makes the eight reserved.
      vPredicate(at, g, 6);
      vOneReg(at + 2, regA, first[g]);
      vOneReg(at + 5, regB, second[g]);
    });
  }
}

// The sample-position packets of one GPU into `at`; their dword count.
// The words of registers 775-776 for a sample count.
void vSamplePair(const DeviceRecord* d, ULONG samples, ULONG a, ULONG b, ULONG c, ULONG e, ULONG* x, ULONG* y) {
  switch (samples) {
    // Late chips take the low half of a, repeated in both halves: 0xABCD1234 becomes 0x12341234.
    case 2: *x = *y = bLate(d) ? (a & 0xFFFF) * 0x10001 : a; break;
    case 4: *x = *y = b; break;
    case 8: *x = c, *y = e; break;
    default: *x = *y = 0; break;
  }
}

// Writes 15 dwords on chip 70 (an idle wait, then four registers of three dwords each) and 6
// elsewhere, so `at` needs room for 15. Chip 70 takes all four position words whatever the sample
// count is.
ULONG ulSamplePositionWords(const DeviceRecord* d, ULONG* at, ULONG samples, ULONG a, ULONG b, ULONG c, ULONG e) {
  if (bChip70(d)) {
    vConfigReg(at, HWL6_REG_WAIT_IDLE, HWL6_WAIT_IDLE_VALUE);
    const ULONG values[4] = {a, b, c, e};
    for (ULONG i = 0; i < 4; ++i) vConfigReg(at + 3 + 3 * i, 0x22D0 + i, values[i]);
    return 15;
  }
  ULONG x = 0, y = 0;
  vSamplePair(d, samples, a, b, c, e, &x, &y);
  vOneReg(at, 775, x);
  vOneReg(at + 3, 776, y);
  return 6;
}

}  // namespace

// Returns 0 when the buffer has no settings to read, which leaves the relocations unpaired.
ULONG ulHwl6HighPartRelocs(const CmdBuf* cmdbuf) {
  const Hwl6Settings* t = pTail(cmdbuf);
  return t ? t->ulHighPartRelocs : 0;
}

// The bounds match the offset table's two kinds of 16 slots. Descriptor words 2 and 3 each get a
// relocation, at dwords 4 and 5 of the packet.
void vHwl6EmitResource(ULONG kind, CmdBuf* cmdbuf, ULONG slot, ULONG hAlloc, const ULONG* descriptor) {
  if (kind > 1 || slot > 15 || !descriptor) return;
  const ULONG flags = ulFlagsFor(cmdbuf);
  vResource(cmdbuf, Hwl6TexResourceOffset[kind][slot], descriptor, [&](ULONG* at) {
    pCmdBufAddReloc(flags, slot, cmdbuf, at, hAlloc, descriptor[2], RELOC_RESOURCE_WORD2, 4);
    pCmdBufAddReloc(flags, slot, cmdbuf, at, hAlloc, descriptor[3], RELOC_RESOURCE_WORD3, 5);
  });
}

// Descriptor word 0 always gets a relocation. When high-part relocations are on, it is flagged as
// the first of a pair and word 2 follows as the second, so the two must be added in this order.
void vHwl6EmitFetchResource(CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot) {
  if (slot > 15 || !descriptor) return;
  const ULONG high = ulHwl6HighPartRelocs(cmdbuf);
  vResource(cmdbuf, Hwl6FetchResourceOffset[slot], descriptor, [&](ULONG* at) {
    pCmdBufAddReloc(high ? HWL_RELOC_FIRST_OF_PAIR : 0, slot, cmdbuf, at, hAlloc, descriptor[0], RELOC6_FETCH_RESOURCE, 2);
    if (high) pCmdBufAddReloc(0, slot, cmdbuf, at, hAlloc, descriptor[2], RELOC6_FETCH_RESOURCE_HIGH, 4);
  });
}

// The colour register banks lie eight apart, so an index of 8 would hit the next bank: 16 + 8 is
// the first size register. Here the caller supplies the relocation flags, while the tile and
// fragment writers derive them from the settings.
void vHwl6EmitColorBase(CmdBuf* cmdbuf, ULONG index, ULONG hAlloc, ULONG value, ULONG relocFlags) {
  if (index > 7) return;
  vCtxRegWithReloc(cmdbuf, kColorBaseReg + index, value, hAlloc, RELOC_COLOR_BASE, index, relocFlags);
  // Bit 0 of the mask belongs to the depth base, so colour target i uses bit i + 1; target 3 gives
  // 0x10.
  vSurfaceBaseUpdate(cmdbuf, 2u << index);
}

void vHwl6EmitColorTileBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value) {
  if (index > 7) return;
  vCtxRegWithReloc(cmdbuf, kColorTileReg + index, value, hAlloc, RELOC6_COLOR_TILE, index, ulFlagsFor(cmdbuf));
}

void vHwl6EmitColorFragBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value) {
  if (index > 7) return;
  vCtxRegWithReloc(cmdbuf, kColorFragReg + index, value, hAlloc, RELOC_COLOR_FMASK, index, ulFlagsFor(cmdbuf));
}

void vHwl6EmitColorMask(CmdBuf* cmdbuf, ULONG value, ULONG index) {
  if (index <= 7) vHwlEmitCtxReg(cmdbuf, kColorMaskReg + index, value);
}

void vHwl6EmitColorInfo(ULONG index, CmdBuf* cmdbuf, ULONG value) {
  if (index > 7) return;
  vHwlEmitCtxReg(cmdbuf, kColorInfoReg + index, bLate(pDev(cmdbuf)) ? value & kLateInfoMask : value);
}

// The listed four-character formats give 0 on any chip. The second group gives 1 on late chips and
// otherwise passes the caller's value through, as do all remaining formats.
ULONG ulHwl6ColorExportBit(ULONG value, const DeviceRecord* device, ULONG format) {
  switch (format) {
    case MakeFourcc('Z', 'Y', 'N', '1'): case MakeFourcc('Z', 'Y', 'N', '2'):
    case MakeFourcc('D', 'X', 'T', '1'): case MakeFourcc('D', 'X', 'T', '2'): case MakeFourcc('D', 'X', 'T', '3'):
    case MakeFourcc('D', 'X', 'T', '4'): case MakeFourcc('D', 'X', 'T', '5'):
      return 0;
    case 26: case 30: case 111: case 112: case 113: case MakeFourcc('F', 'P', '1', '1'):
      return bLate(device) ? 1 : value;
    default:
      return value;
  }
}

void vHwl6EmitColorSize(CmdBuf* cmdbuf, ULONG value, ULONG index) {
  if (index <= 7) vHwlEmitCtxReg(cmdbuf, kColorSizeReg + index, value);
}

void vHwl6EmitColorView(CmdBuf* cmdbuf, ULONG value, ULONG index) {
  if (index <= 7) vHwlEmitCtxReg(cmdbuf, kColorViewReg + index, value);
}

void vHwl6EmitDepthBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kDepthBaseReg, value, hAlloc, RELOC_DEPTH_BASE, 0, ulFlagsFor(cmdbuf));
  vSurfaceBaseUpdate(cmdbuf, 1);
}

void vHwl6EmitHtileBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kHtileReg, value, hAlloc, RELOC_HTILE_BASE, 0, ulFlagsFor(cmdbuf));
}

void vHwl6EmitDbRenderOverride(ULONG value, CmdBuf* cmdbuf) {
  const Hwl6Settings* t = pTail(cmdbuf);
  // A non-zero setting replaces the caller's value entirely. Zero means no override, so the
  // setting cannot be used to force the register to 0.
  vHwlEmitCtxReg(cmdbuf, kDbRenderOverrideReg, t && t->ulDbRenderOverride ? t->ulDbRenderOverride : value);
}

void vHwl6EmitVertexProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kVertexProgramReg, value, hAlloc, RELOC6_VERTEX_PROGRAM, 0, ulFlagsFor(cmdbuf));
}

void vHwl6EmitFetchProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kFetchProgramReg, value, hAlloc, RELOC_FETCH_PROGRAM, 0, ulFlagsFor(cmdbuf));
}

void vHwl6EmitCtxReg514(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 514, value); }
void vHwl6EmitCtxReg516(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 516, value); }
void vHwl6EmitCtxReg437(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 437, value); }
void vHwl6EmitCtxReg768(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 768, value); }
void vHwl6EmitCtxReg268(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 268, value); }
void vHwl6EmitCtxRegs640_641(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 640, a, 641, b); }
void vHwl6EmitCtxRegs842_843(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 842, a, 843, b); }
void vHwl6EmitCtxRegs680_681(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 680, a, 681, b); }
void vHwl6EmitCtxRegs775_776(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 775, a, 776, b); }
// The higher register is written first here and in the next writer: a goes to 899, then b to 897.
void vHwl6EmitCtxRegs899_897(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 899, a, 897, b); }
void vHwl6EmitCtxRegs898_896(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 898, a, 896, b); }

// Sixteen pairs fill registers 148 to 179; index 16 would run into the bank that starts at 180.
void vHwl6EmitCtxRegs148_149(CmdBuf* cmdbuf, ULONG index, ULONG a, ULONG b) {
  if (index < 16) vCtxRegPair(cmdbuf, 148 + 2 * index, a, 149 + 2 * index, b);
}

void vHwl6EmitCtxRegs180_181(CmdBuf* cmdbuf, ULONG index, ULONG a, ULONG b) {
  if (index < 16) vCtxRegPair(cmdbuf, 180 + 2 * index, a, 181 + 2 * index, b);
}

void vHwl6EmitCtxRegs567_550(CmdBuf* cmdbuf, ULONG value, const ULONG* words) {
  if (!words) return;
  bCmdBufWritePacketWith(cmdbuf, 9, 0, TRUE, [&](ULONG* at) {
    vOneReg(at, 567, value);
    // One packet sets four consecutive registers, 550 to 553; its count of 5 is the start register
    // plus four values.
    at[3] = Type3Header(PKT3_SET_CONTEXT_REG, 5);
    at[4] = 550;
    for (ULONG k = 0; k < 4; ++k) at[5 + k] = words[k];
  });
}

void vHwl6EmitCtxReg10(ULONG value, CmdBuf* cmdbuf) {
  const Hwl6Settings* t = pTail(cmdbuf);
  // Subtracts 103 from the low byte, wrapping at 256, and puts the result in bytes 0 and 2 while
  // bytes 1 and 3 stay. For example 0x12345678 has low byte 120, which gives 17, so the register
  // gets 0x12115611.
  if (t && (t->ulDbWorkArounds & kDbReg10Fixup)) value = (value & 0xFF00FF00) + ((value - 103) & 0xFF) * 0x10001;
  vHwlEmitCtxReg(cmdbuf, 10, value);
}

// Chip 70 takes the value in the single register 513, unmasked. Other chips get the same value in
// all four registers, with bit 13 cleared on late chips.
void vHwl6EmitCtxRegs480_483(CmdBuf* cmdbuf, ULONG value) {
  const DeviceRecord* d = pDev(cmdbuf);
  if (bChip70(d)) {
    vHwlEmitCtxReg(cmdbuf, 513, value);
    return;
  }
  if (bLate(d)) value &= ~(1u << 13);
  bCmdBufWritePacketWith(cmdbuf, 12, 0, TRUE, [&](ULONG* at) {
    for (ULONG i = 0; i < 4; ++i) vOneReg(at + 3 * i, 480 + i, value);
  });
}

// The arrays are read per GPU only if the caller asks for it and the device has more than one;
// otherwise entry 0 goes out without a predicate. Index 3 ends the bank at registers 138 and 139.
void vHwl6EmitCtxRegs132_133(ULONG multiGpu, const ULONG* first, CmdBuf* cmdbuf, const ULONG* second, ULONG index) {
  if (!first || !second || index > 3) return;
  if (multiGpu && ulGpus(pDev(cmdbuf)) > 1) {
    vPerGpuPair(first, second, cmdbuf, 132 + 2 * index, 133 + 2 * index);
    return;
  }
  vCtxRegPair(cmdbuf, 132 + 2 * index, first[0], 133 + 2 * index, second[0]);
}

void vHwl6EmitCtxRegs144_145(ULONG multiGpu, const ULONG* first, CmdBuf* cmdbuf, const ULONG* second) {
  if (!first || !second) return;
  if (multiGpu && ulGpus(pDev(cmdbuf)) > 1) {
    vPerGpuPair(first, second, cmdbuf, 144, 145);
    return;
  }
  vCtxRegPair(cmdbuf, 144, first[0], 145, second[0]);
}

// Bit 12 of the value selects the per-GPU form; without it, or without per-GPU words, the value
// goes out unchanged.
void vHwl6EmitCtxReg659(CmdBuf* cmdbuf, ULONG value, const ULONG* gpuWords) {
  if (!(value & (1u << 12)) || !gpuWords) {
    vHwlEmitCtxReg(cmdbuf, 659, value);
    return;
  }
  for (ULONG g = 0; g < ulGpus(pDev(cmdbuf)); ++g) {
    // Moves bit 11 of the GPU's word into bit 18 of the value, replacing what was there: a word of
    // 0x800 sets 0x40000, a word of 0 clears it.
    const ULONG v = (value & ~(1u << 18)) | ((gpuWords[g] >> 11) & 1) << 18;
    bCmdBufWritePacketWith(cmdbuf, 5, 0, FALSE, [&](ULONG* at) {
      vPredicate(at, g, 3);
      vOneReg(at + 2, 659, v);
    });
  }
}

void vHwl6WaitIdle(CmdBuf* cmdbuf) { vHwlEmitConfigReg(cmdbuf, HWL6_REG_WAIT_IDLE, HWL6_WAIT_IDLE_VALUE); }

// The names of the config writers carry register numbers relative to 0x2000, while the code passes
// absolute ones: 0x2301 is 769.
void vHwl6EmitConfigRegs769_770(CmdBuf* cmdbuf, ULONG a, ULONG b) {
  bCmdBufWritePacketWith(cmdbuf, 6, 0, TRUE, [&](ULONG* at) {
    vConfigReg(at, 0x2301, a);
    vConfigReg(at + 3, 0x2302, b);
  });
}

void vHwl6EmitConfigRegs772_773(CmdBuf* cmdbuf, ULONG a, ULONG b) {
  bCmdBufWritePacketWith(cmdbuf, 6, 0, TRUE, [&](ULONG* at) {
    vConfigReg(at, 0x2304, a);
    vConfigReg(at + 3, 0x2305, b);
  });
}

void vHwl6EmitConfigRegs1548_1550(CmdBuf* cmdbuf, ULONG a, ULONG b) {
  const DeviceRecord* d = pDev(cmdbuf);
  const ULONG chip = d ? ulChipCode(d) : 0;
  // Other chips, and a buffer without a device, get neither the idle wait nor the registers.
  if (!(chip == 70 || chip == 71 || chip == 72 || chip == 75)) return;
  vHwl6WaitIdle(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 6, 0, TRUE, [&](ULONG* at) {
    vConfigReg(at, 0x260C, a);
    vConfigReg(at + 3, 0x260E, b);
  });
}

void vHwl6EmitBorderColor(ULONG kind, CmdBuf* cmdbuf, const ULONG* colour, ULONG index) {
  if (kind > 1 || !colour || index > 31) return;
  vHwl6WaitIdle(cmdbuf);
  // Four registers per colour and 32 colours fill 0x80 registers, so kind 0 ends at 0x297F, just
  // below kind 1.
  const ULONG reg = (kind == 0 ? 0x2900 : 0x2980) + 4 * index;
  const ULONG words[4] = {colour[0], colour[1], colour[2], colour[3]};
  bHwlEmitRegs(cmdbuf, PKT3_SET_CONFIG_REG, reg - CONFIG_REG_BASE, words, 4, TRUE);
}

void vHwl6EmitGpuConfigReg712(const ULONG* values, CmdBuf* cmdbuf) {
  if (!values) return;
  // One unpredicated wait precedes all the per-GPU writes, so it is not repeated in the loop.
  vHwl6WaitIdle(cmdbuf);
  for (ULONG g = 0; g < ulGpus(pDev(cmdbuf)); ++g) {
    bCmdBufWritePacketWith(cmdbuf, 5, 0, FALSE, [&](ULONG* at) {
      vPredicate(at, g, 3);
      vConfigReg(at + 2, 0x22C8, values[g]);
    });
  }
}

void vHwl6EmitCtlConst(ULONG kind, ULONG reg, ULONG slot, CmdBuf* cmdbuf, ULONG value) {
  // The last test keeps the unsigned subtraction below from wrapping to a huge offset.
  if (kind > 1 || slot > 15 || reg + Hwl6SamplerOffset[kind][slot] < CTL_CONST_BASE) return;
  bHwlEmitReg(cmdbuf, PKT3_SET_CTL_CONST, reg + Hwl6SamplerOffset[kind][slot] - CTL_CONST_BASE, value, TRUE);
}

// Chips other than 70 reduce the four words to the pair for registers 775 and 776, chosen by
// sample count; a count other than 2, 4 or 8 writes zeros.
void vHwl6EmitSamplePositions(CmdBuf* cmdbuf, ULONG samples, ULONG a, ULONG b, ULONG c, ULONG d) {
  const DeviceRecord* dev = pDev(cmdbuf);
  if (!bChip70(dev)) {
    ULONG x = 0, y = 0;
    vSamplePair(dev, samples, a, b, c, d, &x, &y);
    vHwl6EmitCtxRegs775_776(cmdbuf, x, y);
    return;
  }
  // Sized for the longer chip-70 sequence. The words are built here first because the reservation
  // needs their count.
  ULONG words[15];
  const ULONG n = ulSamplePositionWords(dev, words, samples, a, b, c, d);
  bCmdBufWritePacketWith(cmdbuf, n, 0, TRUE, [&](ULONG* at) {
    for (ULONG k = 0; k < n; ++k) at[k] = words[k];
  });
}

void vHwl6EmitSamplePositionsPerGpu(ULONG mode, const ULONG* a, CmdBuf* cmdbuf, const ULONG* b, const ULONG* c,
                                    const ULONG* d, ULONG samples) {
  if (!a || !b || !c || !d) return;
  // Mode 1 sends entry 0 of each array to all GPUs without a predicate.
  if (mode == 1) {
    vHwl6EmitSamplePositions(cmdbuf, samples, a[0], b[0], c[0], d[0]);
    return;
  }
  const DeviceRecord* dev = pDev(cmdbuf);
  // Runs to kMaxGpus, not to the device's own count, so each array must hold two entries even on a
  // single-GPU device.
  for (ULONG g = 0; g < kMaxGpus; ++g) {
    ULONG words[15];
    const ULONG n = ulSamplePositionWords(dev, words, samples, a[g], b[g], c[g], d[g]);
    // One reservation a GPU: its predicate and the positions never land in different buffers.
    bCmdBufWritePacketWith(cmdbuf, n + 2, 0, FALSE, [&](ULONG* at) {
      // The predicate covers n dwords, which on chip 70 includes the idle wait at the front of the
      // words.
      vPredicate(at, g, n);
      for (ULONG k = 0; k < n; ++k) at[2 + k] = words[k];
    });
  }
}
