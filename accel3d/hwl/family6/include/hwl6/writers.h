// The family-6 register writers: one per register or register pair. Each reserves its packet (or a
// GPU's predicated group) once, relocation entries included, and writes nothing when no buffer can
// be had. Context registers are relative to 0xA000, config registers absolute.
#pragma once
#include "hwl/packets.h"
#include "win/types.h"

constexpr ULONG HWL6_REG_WAIT_IDLE = 0x2010;
constexpr ULONG HWL6_WAIT_IDLE_VALUE = 0x8000;
constexpr ULONG HWL6_NULL_RESOURCE_WORD4 = 0x0B240000;

// Relocation kinds the family-6 writers use beyond the shared ones.
enum Hwl6RelocKind : ULONG {
  RELOC6_VERTEX_PROGRAM = 35,
  RELOC6_FETCH_RESOURCE = 48,
  RELOC6_COLOR_TILE = 55,
  RELOC6_FETCH_RESOURCE_HIGH = 98,
};

// The family's high-part relocation word (the family settings' copy) of the buffer's device.
ULONG ulHwl6HighPartRelocs(const CmdBuf* cmdbuf);

void vHwl6EmitResource(ULONG kind, CmdBuf* cmdbuf, ULONG slot, ULONG hAlloc, const ULONG* descriptor);
void vHwl6EmitFetchResource(CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot);
void vHwl6EmitColorBase(CmdBuf* cmdbuf, ULONG index, ULONG hAlloc, ULONG value, ULONG relocFlags);
void vHwl6EmitColorTileBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value);
void vHwl6EmitColorFragBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value);
void vHwl6EmitColorMask(CmdBuf* cmdbuf, ULONG value, ULONG index);
void vHwl6EmitColorInfo(ULONG index, CmdBuf* cmdbuf, ULONG value);
// Bit 27 of a colour target's info word for the surface layer; no packet.
ULONG ulHwl6ColorExportBit(ULONG value, const DeviceRecord* device, ULONG format);
void vHwl6EmitColorSize(CmdBuf* cmdbuf, ULONG value, ULONG index);
void vHwl6EmitColorView(CmdBuf* cmdbuf, ULONG value, ULONG index);
void vHwl6EmitDepthBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl6EmitHtileBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl6EmitDbRenderOverride(ULONG value, CmdBuf* cmdbuf);
void vHwl6EmitVertexProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl6EmitFetchProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl6EmitCtxReg514(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitCtxReg516(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitCtxReg437(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitCtxReg768(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitCtxReg268(CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitCtxRegs640_641(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs842_843(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs680_681(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs775_776(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs899_897(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs898_896(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitCtxRegs148_149(CmdBuf* cmdbuf, ULONG index, ULONG a, ULONG b);
void vHwl6EmitCtxRegs180_181(CmdBuf* cmdbuf, ULONG index, ULONG a, ULONG b);
void vHwl6EmitCtxRegs567_550(CmdBuf* cmdbuf, ULONG value, const ULONG* words);
void vHwl6EmitCtxReg10(ULONG value, CmdBuf* cmdbuf);
void vHwl6EmitCtxRegs480_483(CmdBuf* cmdbuf, ULONG value);
// In a multi-GPU mode once per GPU under PRED_EXEC with that GPU's values, else once with GPU 0's.
void vHwl6EmitCtxRegs132_133(ULONG multiGpu, const ULONG* first, CmdBuf* cmdbuf, const ULONG* second, ULONG index);
void vHwl6EmitCtxRegs144_145(ULONG multiGpu, const ULONG* first, CmdBuf* cmdbuf, const ULONG* second);
void vHwl6EmitCtxReg659(CmdBuf* cmdbuf, ULONG value, const ULONG* gpuWords);
void vHwl6WaitIdle(CmdBuf* cmdbuf);
void vHwl6EmitConfigRegs769_770(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitConfigRegs772_773(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitConfigRegs1548_1550(CmdBuf* cmdbuf, ULONG a, ULONG b);
void vHwl6EmitBorderColor(ULONG kind, CmdBuf* cmdbuf, const ULONG* colour, ULONG index);
void vHwl6EmitGpuConfigReg712(const ULONG* values, CmdBuf* cmdbuf);
void vHwl6EmitCtlConst(ULONG kind, ULONG reg, ULONG slot, CmdBuf* cmdbuf, ULONG value);
void vHwl6EmitSamplePositions(CmdBuf* cmdbuf, ULONG samples, ULONG a, ULONG b, ULONG c, ULONG d);
// a to d hold GPU 0's and GPU 1's words; mode 1 writes GPU 0's once, unpredicated.
void vHwl6EmitSamplePositionsPerGpu(ULONG mode, const ULONG* a, CmdBuf* cmdbuf, const ULONG* b, const ULONG* c,
                                    const ULONG* d, ULONG samples);
