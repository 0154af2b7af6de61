// The family-8 packet and register writers.
#include "hwl8/writers.h"

#include "core/library_client.h"
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "mgpu/mgpu.h"

namespace {

// Registers of one target are found by adding 15 per index: the base of target 2 is 792 + 30 =
// 822.
constexpr ULONG kColorBaseReg = 792, kColorCmaskReg = 799, kColorFmaskReg = 801, kTargetStride = 15;
constexpr ULONG kDepthReadReg = 18, kDepthWriteReg = 20, kStencilReadReg = 19, kStencilWriteReg = 21;
constexpr ULONG kHtileReg = 5, kFetchProgramReg = 553;
constexpr ULONG kBorderIndexReg[2] = {0x2900, 0x2905};
constexpr ULONG kAluConst904 = 904;

DeviceRecord* pDev(const CmdBuf* cmdbuf) { return cmdbuf->pDev; }

// One SET_CONTEXT_REG of a register whose value dword carries a relocation.
void vCtxRegWithReloc(CmdBuf* cmdbuf, ULONG reg, ULONG value, ULONG hAlloc, ULONG kind, ULONG slot) {
  // The answer is taken once, before the packet is reserved, and handed to each relocation. The 2
  // given to vHwlAddReloc is the index of the value dword within the packet, so it must move with
  // at[2] if the layout changes.
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 3, 1, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 2, hAlloc, value, kind, slot, high);
    at[0] = PKT3_ONE_CTX_REG;
    at[1] = reg;
    at[2] = value;
  });
}

// Two one-register packets under one reservation, each value relocated.
void vCtxRegPairWithReloc(CmdBuf* cmdbuf, ULONG regA, ULONG valueA, ULONG hA, ULONG kindA, ULONG regB, ULONG valueB,
                          ULONG hB, ULONG kindB, ULONG slot) {
  // The relocation indices 2 and 5 are the value dwords of the first and second three-dword
  // packet. A single six-dword reservation keeps the two registers together.
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 6, 2, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 2, hA, valueA, kindA, slot, high);
    vHwlAddReloc(cmdbuf, at, 5, hB, valueB, kindB, slot, high);
    at[0] = at[3] = PKT3_ONE_CTX_REG;
    at[1] = regA;
    at[2] = valueA;
    at[4] = regB;
    at[5] = valueB;
  });
}

void vCtxRegPair(CmdBuf* cmdbuf, ULONG regA, ULONG a, ULONG regB, ULONG b) {
  bCmdBufWritePacketWith(cmdbuf, 6, 0, TRUE, [&](ULONG* at) {
    at[0] = at[3] = PKT3_ONE_CTX_REG;
    at[1] = regA;
    at[2] = a;
    at[4] = regB;
    at[5] = b;
  });
}

}  // namespace

// The chip 100 variants get a surface sync over the whole range, which carries no relocation, in
// place of the config register write.
void vHwl8WaitIdle(CmdBuf* cmdbuf) {
  const DeviceRecord* d = pDev(cmdbuf);
  if (d && bHwl8IsChip100Variant(ulChipCode(d), ulChipRevision(d))) {
    vHwl8EmitSurfaceSync(HWL8_SURFACE_SYNC_ALL, cmdbuf, 0, 0, 0, 0);
    return;
  }
  vHwlEmitConfigReg(cmdbuf, HWL8_REG_WAIT_IDLE, HWL8_WAIT_IDLE_VALUE);
}

// Targets 0 to 7 lie 15 registers apart and 8 to 11 only 7 apart. Index 3 gives 0xA31C + 45 =
// 0xA349, index 9 gives 0xA394 + 7 = 0xA39B, and the second range starts exactly where a ninth
// target of the first would. A larger index writes nothing.
void vHwl8ClearColorTarget(ULONG index, CmdBuf* cmdbuf) {
  if (index >= 12) return;
  const ULONG reg = index < 8 ? 0xA31C + 15 * index : 0xA394 + 7 * (index - 8);
  vHwlEmitCtxReg(cmdbuf, reg - CTX_REG_BASE, 0);
}

// The index must belong to a target with the 15-register spacing. It also goes into the relocation
// as its slot.
void vHwl8EmitColorBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value) {
  vCtxRegWithReloc(cmdbuf, kColorBaseReg + kTargetStride * index, value, hAlloc, RELOC_COLOR_BASE, index);
}

void vHwl8EmitColorMetaBases(CmdBuf* cmdbuf, ULONG hCmask, ULONG hFmask, ULONG cmask, ULONG fmask, ULONG index) {
  vCtxRegPairWithReloc(cmdbuf, kColorCmaskReg + kTargetStride * index, cmask, hCmask, RELOC_COLOR_BASE,
                       kColorFmaskReg + kTargetStride * index, fmask, hFmask, RELOC_COLOR_FMASK, index);
}

// The read and the write base receive the same value and allocation, so depth is read from where
// it is written; the stencil pair below works the same way.
void vHwl8EmitDepthBases(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegPairWithReloc(cmdbuf, kDepthReadReg, value, hAlloc, RELOC_DEPTH_BASE, kDepthWriteReg, value, hAlloc,
                       RELOC_DEPTH_BASE, 0);
}

void vHwl8EmitStencilBases(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegPairWithReloc(cmdbuf, kStencilReadReg, value, hAlloc, RELOC_DEPTH_BASE, kStencilWriteReg, value, hAlloc,
                       RELOC_DEPTH_BASE, 0);
}

void vHwl8EmitHtileBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kHtileReg, value, hAlloc, RELOC_HTILE_BASE, 0);
}

void vHwl8EmitFetchProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc) {
  vCtxRegWithReloc(cmdbuf, kFetchProgramReg, value, hAlloc, RELOC_FETCH_PROGRAM, 0);
}

void vHwl8EmitCtxRegs180_181(CmdBuf* cmdbuf, ULONG a, ULONG b) { vCtxRegPair(cmdbuf, 180, a, 181, b); }

// With several GPUs, first and second must each hold one entry per GPU, up to HWL8_MAX_GPUS. In
// the single-GPU case, or without a device, only entry 0 is read and no predicate is written.
void vHwl8EmitCtxRegs144_145(ULONG multiGpu, const ULONG* first, const ULONG* second, CmdBuf* cmdbuf) {
  DeviceRecord* d = pDev(cmdbuf);
  const ULONG gpus = d ? (d->ulGpuCount > HWL8_MAX_GPUS ? HWL8_MAX_GPUS : d->ulGpuCount) : 1;
  if (!multiGpu || gpus < 2) {
    vCtxRegPair(cmdbuf, 144, first[0], 145, second[0]);
    return;
  }
  // One reservation for the whole group: a GPU's pair never lands in another buffer than its predicate.
  bCmdBufWritePacketWith(cmdbuf, 8 * gpus, 0, FALSE, [&](ULONG* at) {
    for (ULONG g = 0; g < gpus; ++g, at += 8) {
      at[0] = Type3Header(PKT3_PRED_EXEC, 1);
      // Each GPU takes eight dwords: a two-dword predicate, then the six it guards, which is the 6
      // in the next word. Two GPUs therefore need 16 dwords, matching the reservation.
      at[1] = ulMgpuGpuSelect(g) << 24 | 6;
      at[2] = at[5] = PKT3_ONE_CTX_REG;
      at[3] = 144;
      at[4] = first[g];
      at[6] = 145;
      at[7] = second[g];
    }
  });
}

void vHwl8EmitChipCtxReg(CmdBuf* cmdbuf, ULONG value) {
  DeviceRecord* d = pDev(cmdbuf);
  const Hwl8Private* priv = d ? pHwl8Private(d) : nullptr;
  // The test also keeps the subtraction below from wrapping while the number is still unset.
  if (!priv || priv->aulChipCtxReg[2] < CTX_REG_BASE) return;  // numbers are chosen at enable
  // The line-control register: two below the chip's base number, which the groups write apart.
  vHwlEmitCtxReg(cmdbuf, priv->aulChipCtxReg[2] - CTX_REG_BASE, value);
}

// Kind 0 uses register 0x2900 for the index and 0x2901 to 0x2904 for the colour; kind 1 uses
// 0x2905 and 0x2906 to 0x2909. The idle wait comes first, and index and colour share one
// reservation, so they cannot be parted.
void vHwl8EmitBorderColor(CmdBuf* cmdbuf, ULONG kind, const ULONG* colour, ULONG index) {
  if (kind > 1) return;
  vHwl8WaitIdle(cmdbuf);
  const ULONG reg = kBorderIndexReg[kind];
  bCmdBufWritePacketWith(cmdbuf, 9, 0, TRUE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_SET_CONFIG_REG, 2);
    at[1] = reg - CONFIG_REG_BASE;
    at[2] = index;
    at[3] = Type3Header(PKT3_SET_CONFIG_REG, 5);
    at[4] = reg + 1 - CONFIG_REG_BASE;
    for (ULONG k = 0; k < 4; ++k) at[5 + k] = colour[k];
  });
}

void vHwl8EmitBoolConsts(ULONG first, CmdBuf* cmdbuf, ULONG second) {
  const ULONG values[2] = {first, second};
  bHwlEmitRegs(cmdbuf, PKT3_SET_BOOL_CONST, 0, values, 2, TRUE);
}

void vHwl8EmitCtlConsts(CmdBuf* cmdbuf, const ULONG* words) {
  bHwlEmitRegs(cmdbuf, PKT3_SET_CTL_CONST, 0, words, 2, TRUE);
}

// Descriptor words 2 and 3 are the relocated ones. They sit at packet dwords 4 and 5 because the
// header and the slot offset come first. The offset counts dwords, hence the multiplication by
// RESOURCE_SLOT_DWORDS.
void vHwl8EmitResource(ULONG base, CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot) {
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 10, 2, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 4, hAlloc, descriptor[2], RELOC_RESOURCE_WORD2, slot, high);
    vHwlAddReloc(cmdbuf, at, 5, hAlloc, descriptor[3], RELOC_RESOURCE_WORD3, slot, high);
    at[0] = PKT3_RESOURCE;
    at[1] = (base + slot) * RESOURCE_SLOT_DWORDS;
    for (ULONG k = 0; k < 8; ++k) at[2 + k] = descriptor[k];
  });
}

// The device core's resource writer is this packet: slot 992 + slot, kinds 48 and 98.
void vHwl8EmitFetchResource(CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot) {
  vEmitSetResource(cmdbuf, hAlloc, descriptor, slot);
}

void vHwl8EmitScratchBase(CmdBuf* cmdbuf, ULONG hAlloc, ULONGLONG address) {
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  const ULONG low = static_cast<ULONG>(address);
  // Address bits 17 and up land at bit 9, so anything below 128 KB granularity is dropped:
  // 0x12345678 becomes 0x123400. The relocation instead takes the low half of the byte address
  // with its lowest nine bits cleared, here 0x12345600.
  const ULONG word = static_cast<ULONG>((address >> 17) << 9);
  bCmdBufWritePacketWith(cmdbuf, 2, 1, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 1, hAlloc, low & ~0x1FFu, RELOC_SCRATCH_BASE, 0, high);
    at[0] = Type3Header(PKT3_SET_SCRATCH_BASE, 1);
    at[1] = word;
  });
}

void vHwl8EmitSurfaceSync(ULONG size, CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc,
                          ULONG coherency) {
  const Hwl8Settings* tail = cmdbuf->pDev ? pHwl8Settings(cmdbuf->pDev) : nullptr;
  const ULONG engine = tail ? tail->ulSyncEngine : 1;
  const ULONG interval = (tail ? tail->ulSyncWaitInterval : 10) & 0xFFFF;
  // Only bit 0 of the engine setting survives the shift into bit 31. The mask clears bits 29 to 31
  // of the caller's coherency word, so it cannot disturb the engine choice.
  const ULONG coh = engine << 31 | (coherency & 0x1FFFFFFF);
  const bool all = size == HWL8_SURFACE_SYNC_ALL;
  const ULONGLONG address = ULONGLONG{addressHigh} << 32 | addressLow;
  const ULONG base = all ? 0 : static_cast<ULONG>(address >> 8);
  // The size is counted in 256-byte units, rounded up: 0x100 gives 1 and 0x101 gives 2. The sum is
  // done in 64 bits because a size above 0xFFFFFF00 would wrap to zero in 32.
  const ULONG sizeWord = all ? 0xFFFFFFFF : static_cast<ULONG>(((ULONGLONG{size} + 255) & ~0xFFull) >> 8);
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 5, all ? 0 : 1, TRUE, [&](ULONG* at) {
    // The all-memory form has base 0 and names no allocation, so it must not add a relocation.
    if (!all) vHwlAddReloc(cmdbuf, at, 3, hAlloc, base, RELOC_SURFACE_SYNC, 0, high);
    at[0] = Type3Header(PKT3_SURFACE_SYNC, 4);
    at[1] = coh;
    at[2] = sizeWord;
    at[3] = base;
    at[4] = interval;
  });
}

void vHwl8EmitAluConsts904(HwlContextState* state, D3dContext* context) {
  if (!state || !context || !state->pulAluConsts904) return;
  bHwlEmitRegs(context->pCmdBuf, PKT3_SET_ALU_CONST, kAluConst904, state->pulAluConsts904, 4, TRUE);
}

void vHwlEmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                       ULONG addressHigh, ULONG value) {
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  const ULONG n = predicated ? 8 : 6;
  bCmdBufWritePacketWith(cmdbuf, n, 2, FALSE, [&](ULONG* at) {
    if (predicated) {
      at[0] = Type3Header(PKT3_PRED_EXEC, 1);
      at[1] = ulMgpuGpuSelect(gpuIndex) << 24 | 6;
      // Moving past the predicate lets the dword indices below, including those given to the
      // relocations, count from the end-of-pipe header in both forms.
      at += 2;
    }
    vHwlAddReloc(cmdbuf, at, 2, hAlloc, addressLow & ~3u, RELOC_END_OF_PIPE, 0, high);
    // Two relocations are reserved in any case, but the one for the high address part is added
    // only when high-part relocations are on.
    if (high) pCmdBufAddReloc(0, 0, cmdbuf, at, hAlloc, addressHigh, RELOC_END_OF_PIPE_HIGH, 3);
    at[0] = Type3Header(PKT3_EVENT_WRITE_EOP, 5);
    at[1] = HWL8_EOP_EVENT;
    at[2] = addressLow & ~3u;
    at[3] = (addressHigh & 0xFF) | HWL8_EOP_DATA_32;
    at[4] = value;
    at[5] = 0;
  });
}

void vHwl8EmitEvent(ULONG type, BOOL bReemit, CmdBuf* cmdbuf, ULONG addressHigh, ULONG addressLow, ULONG hAlloc,
                    BOOL predicated, ULONG gpuSelect) {
  switch (type) {
    case HWL8_EVENT_CONFIG_LOAD:
    case HWL8_EVENT_CACHE_FLUSH:
    case 23:
    case 24:
    case 27:
    case HWL8_EVENT_DB_FLUSH:
    case 43: {
      // These events have no address, only a type in the low six bits. Config load also puts 4 in
      // the field at bit 8, which adds 0x400.
      const ULONG word = (type & 0x3F) | (type == HWL8_EVENT_CONFIG_LOAD ? 4u << 8 : 0);
      bCmdBufWritePacketWith(cmdbuf, 2, 0, bReemit, [&](ULONG* at) {
        at[0] = Type3Header(PKT3_EVENT_WRITE, 1);
        at[1] = word;
      });
      return;
    }
    case HWL8_EVENT_COUNT: {
      const ULONG high = ulHwlHighPartRelocs(cmdbuf);
      const ULONG n = predicated ? 6 : 4;
      bCmdBufWritePacketWith(cmdbuf, n, 2, bReemit, [&](ULONG* at) {
        if (predicated) {
          at[0] = Type3Header(PKT3_PRED_EXEC, 1);
          // The caller passes the finished select bits here, whereas vHwlEmitEndOfPipe takes a GPU
          // index and converts it. The 4 is the length of the guarded event packet, whose target
          // address is rounded down to eight bytes.
          at[1] = (gpuSelect << 24) + 4;
          at += 2;
        }
        vHwlAddReloc(cmdbuf, at, 2, hAlloc, addressLow & ~7u, RELOC_EVENT, 0, high);
        if (high) pCmdBufAddReloc(0, 0, cmdbuf, at, hAlloc, addressHigh, RELOC_EVENT_HIGH, 3);
        at[0] = Type3Header(PKT3_EVENT_WRITE, 3);
        at[1] = HWL8_EVENT_COUNT | 1u << 8;
        at[2] = addressLow & ~7u;
        at[3] = addressHigh & 0xFF;
      });
      return;
    }
    default:
      return;  // no other event is written
  }
}
