// Type-3 packets of both hardware layers: opcodes, relocation kinds and the writers both layers call.
// Every writer reserves its whole packet (or group) once, dwords and relocation entries together,
// and writes straight into the reserved dwords; a packet is never split across buffers. When no
// fresh buffer can be had the writer writes nothing.
#pragma once
#include "core/cmdbuf.h"
#include "core/packet_writers.h"
#include "win/types.h"

// Opcodes.
constexpr ULONG PKT3_PRED_EXEC = 0x23;
constexpr ULONG PKT3_STREAM_MARK = 0x24;
constexpr ULONG PKT3_CONTEXT_CONTROL = 0x28;
constexpr ULONG PKT3_WAIT_REG_MEM = 0x3C;
constexpr ULONG PKT3_SURFACE_SYNC = 0x43;
constexpr ULONG PKT3_EVENT_WRITE = 0x46;
constexpr ULONG PKT3_EVENT_WRITE_EOP = 0x47;
constexpr ULONG PKT3_LOAD_CONFIG_REG = 0x60;
constexpr ULONG PKT3_SET_SCRATCH_BASE = 0x62;
constexpr ULONG PKT3_SET_CONFIG_REG = 0x68;
constexpr ULONG PKT3_SET_ALU_CONST = 0x6A;
constexpr ULONG PKT3_SET_BOOL_CONST = 0x6B;
constexpr ULONG PKT3_SET_LOOP_CONST = 0x6C;
constexpr ULONG PKT3_SET_SAMPLER = 0x6E;
constexpr ULONG PKT3_SET_CTL_CONST = 0x6F;
constexpr ULONG PKT3_SURFACE_BASE_UPDATE = 0x73;

constexpr ULONG CONFIG_REG_BASE = 0x2000;  // SET_CONFIG_REG carries the number less this
constexpr ULONG CTL_CONST_BASE = 0xF3FC;

// Relocation kinds, by the dword they relocate.
enum HwlRelocKind : ULONG {
  RELOC_COLOR_BASE = 1,
  RELOC_DEPTH_BASE = 3,
  RELOC_RESOURCE_WORD2 = 5,
  RELOC_RESOURCE_WORD3 = 32,
  RELOC_FETCH_PROGRAM = 37,
  RELOC_HTILE_BASE = 51,
  RELOC_SURFACE_SYNC = 52,
  RELOC_COLOR_FMASK = 54,
  RELOC_EVENT = 62,
  RELOC_EVENT_HIGH = 102,
  RELOC_END_OF_PIPE = 63,
  RELOC_END_OF_PIPE_HIGH = 103,
  RELOC_SCRATCH_BASE = 122,
};

constexpr ULONG HWL_RELOC_FIRST_OF_PAIR = 0x20;  // pCmdBufAddReloc: the entry carries 0x1000

// Records one relocation for dword `dword` of a packet written at `at`. With high-part relocations
// the entry carries the pair flag.
void vHwlAddReloc(CmdBuf* cmdbuf, ULONG* at, ULONG dword, ULONG hAlloc, ULONG value, ULONG kind, ULONG slot,
                  ULONG highPart);
// The family's high-part relocation word of the buffer's device.
ULONG ulHwlHighPartRelocs(const CmdBuf* cmdbuf);

// One packet of the register-writing kind: header, offset, n values. FALSE with nothing written when
// no buffer could take it.
BOOL bHwlEmitRegs(CmdBuf* cmdbuf, ULONG opcode, ULONG offset, const ULONG* values, ULONG n, BOOL bReemit);
inline BOOL bHwlEmitReg(CmdBuf* cmdbuf, ULONG opcode, ULONG offset, ULONG value, BOOL bReemit) {
  return bHwlEmitRegs(cmdbuf, opcode, offset, &value, 1, bReemit);
}
// SET_CONTEXT_REG of a register relative to 0xA000; SET_CONFIG_REG of an absolute config register.
inline void vHwlEmitCtxReg(CmdBuf* cmdbuf, ULONG reg, ULONG value) {
  bHwlEmitReg(cmdbuf, PKT3_SET_CONTEXT_REG, reg, value, TRUE);
}
inline void vHwlEmitConfigReg(CmdBuf* cmdbuf, ULONG reg, ULONG value) {
  bHwlEmitReg(cmdbuf, PKT3_SET_CONFIG_REG, reg - CONFIG_REG_BASE, value, TRUE);
}

// ---- the writers both layers share ----
void vHwlEmitContextControl(CmdBuf* cmdbuf, ULONG loadWord, ULONG shadowWord);
constexpr ULONG RELOC_SHADOW_LOAD = 60, RELOC_SHADOW_LOAD_HIGH = 100;
// One LOAD of a shadow area: header, address bits 0-31, the second word as the family forms it, then
// the (offset, count) pairs from the two lists. The address dword is relocated, and with high-part
// relocations the next dword too (value `relocHigh`). Returns the dwords written, 0 when none.
ULONG ulHwlEmitLoadPairs(CmdBuf* cmdbuf, ULONG hAlloc, ULONG opcode, ULONG addressLow, ULONG second, ULONG relocHigh,
                         ULONG highPart, const ULONG* offsets, const ULONG* counts, ULONG n);
// One SET_LOOP_CONST per 16-byte entry (count, initial value, step, unused).
void vHwlEmitLoopConsts(CmdBuf* cmdbuf, ULONG firstIndex, const ULONG (*entries)[4], ULONG count);
ULONG ulHwlPackLoopConst(const ULONG* entry);
void vHwlEmitCtxReg200(CmdBuf* cmdbuf, ULONG value);
void vHwlPackStencilCompare(ULONG mask, ULONG value, ULONG function, ULONG* word);
// A DMA-engine semaphore of a family's header word at an engine-sync word (address low & ~7, high
// byte), relocated as kind 71 with its high part as kind 118.
void vHwlEmitDmaSemaphoreWord(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, ULONG header);
// PRED_EXEC over `count` prepared two-dword packets, for the GPUs of `gpuSelect`.
void vHwlEmitPredicatedBlock(ULONG gpuSelect, CmdBuf* cmdbuf, ULONG count, const ULONG (*items)[2]);
