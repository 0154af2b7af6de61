// The family-8 packet writers. Each reserves its packet (or group) once with its relocation entries
// and writes nothing when no buffer can be had.
#pragma once
#include "hwl/packets.h"
#include "win/types.h"

struct D3dContext;
struct HwlContextState;

constexpr ULONG HWL8_REG_WAIT_IDLE = 0x2010;
constexpr ULONG HWL8_WAIT_IDLE_VALUE = 0x8000;
constexpr ULONG HWL8_EOP_EVENT = 0x504;  // event type 4, index 5
constexpr ULONG HWL8_EOP_DATA_32 = 0x20000000;
constexpr ULONG HWL8_SURFACE_SYNC_ALL = ~0u;
constexpr ULONG HWL8_FETCH_RESOURCE_SLOT = 992;

void vHwl8WaitIdle(CmdBuf* cmdbuf);
void vHwl8ClearColorTarget(ULONG index, CmdBuf* cmdbuf);
void vHwl8EmitColorBase(ULONG index, CmdBuf* cmdbuf, ULONG hAlloc, ULONG value);
void vHwl8EmitColorMetaBases(CmdBuf* cmdbuf, ULONG hCmask, ULONG hFmask, ULONG cmask, ULONG fmask, ULONG index);
void vHwl8EmitDepthBases(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl8EmitStencilBases(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl8EmitHtileBase(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl8EmitFetchProgramStart(CmdBuf* cmdbuf, ULONG value, ULONG hAlloc);
void vHwl8EmitCtxRegs180_181(CmdBuf* cmdbuf, ULONG a, ULONG b);
// Registers 144 and 145; in a multi-GPU mode once per GPU under PRED_EXEC with that GPU's values.
void vHwl8EmitCtxRegs144_145(ULONG multiGpu, const ULONG* first, const ULONG* second, CmdBuf* cmdbuf);
void vHwl8EmitChipCtxReg(CmdBuf* cmdbuf, ULONG value);
void vHwl8EmitBorderColor(CmdBuf* cmdbuf, ULONG kind, const ULONG* colour, ULONG index);
void vHwl8EmitBoolConsts(ULONG first, CmdBuf* cmdbuf, ULONG second);
void vHwl8EmitCtlConsts(CmdBuf* cmdbuf, const ULONG* words);
void vHwl8EmitResource(ULONG base, CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot);
void vHwl8EmitFetchResource(CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor, ULONG slot);
void vHwl8EmitScratchBase(CmdBuf* cmdbuf, ULONG hAlloc, ULONGLONG address);
// size HWL8_SURFACE_SYNC_ALL: all memory, no relocation.
void vHwl8EmitSurfaceSync(ULONG size, CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc,
                          ULONG coherency);
void vHwl8EmitAluConsts904(HwlContextState* state, D3dContext* context);
// EVENT_WRITE_EOP writing `value` once the pipeline has drained; begins a fresh buffer without re-emit.
void vHwlEmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                       ULONG addressHigh, ULONG value);
constexpr ULONG HWL8_EVENT_CONFIG_LOAD = 16;  // written with event index 4
constexpr ULONG HWL8_EVENT_COUNT = 21;        // writes a count to memory
constexpr ULONG HWL8_EVENT_CACHE_FLUSH = 22;
constexpr ULONG HWL8_EVENT_DB_FLUSH = 42;
// EVENT_WRITE of event `type`; the caller says whether a fresh buffer gets state. Only type 21 takes
// the address (and the predicate on one GPU); types other than 16, 21-24, 27, 42 and 43 write nothing.
void vHwl8EmitEvent(ULONG type, BOOL bReemit, CmdBuf* cmdbuf, ULONG addressHigh = 0, ULONG addressLow = 0,
                    ULONG hAlloc = 0, BOOL predicated = FALSE, ULONG gpuSelect = 0);
