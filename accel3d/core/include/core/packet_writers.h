// Type-3 packet writers shared by both hardware layers and the DirectDraw paths, and the two routines
// that read and write one device register outside the command stream.
#pragma once
#include "core/cmdbuf.h"
#include "win/types.h"

struct DeviceRecord;

constexpr ULONG PKT3_SET_CONTEXT_REG = 0x69;
constexpr ULONG PKT3_SET_RESOURCE = 0x6D;
constexpr ULONG CTX_REG_BASE = 0xA000;       // context registers are written as dword offsets from here
constexpr ULONG RESOURCE_OFFSET_BASE = 0x1F00;
constexpr ULONG RESOURCE_SLOT_DWORDS = 8;
constexpr ULONG RELOC_KIND_RESOURCE_BASE = 48;
constexpr ULONG RELOC_KIND_RESOURCE_HIGH = 98;

// (3 << 30) | ((n - 1) << 16) | (opcode << 8), n the dwords that follow the header.
constexpr ULONG Type3Header(ULONG opcode, ULONG n) { return 3u << 30 | (n - 1) << 16 | opcode << 8; }
constexpr ULONG PKT3_ONE_CTX_REG = Type3Header(PKT3_SET_CONTEXT_REG, 2);   // 0xC0016900
constexpr ULONG PKT3_TWO_CTX_REGS = Type3Header(PKT3_SET_CONTEXT_REG, 3);  // 0xC0026900
constexpr ULONG PKT3_RESOURCE = Type3Header(PKT3_SET_RESOURCE, 9);         // 0xC0086D00
static_assert(PKT3_ONE_CTX_REG == 0xC0016900 && PKT3_TWO_CTX_REGS == 0xC0026900 && PKT3_RESOURCE == 0xC0086D00);

// Writers return null (and write nothing) when the buffer cannot take the packet.
ULONG* pEmitPacket3(CmdBuf* cmdbuf, ULONG header, ULONG first, const ULONG* data, ULONG n);
ULONG* pEmitCtxReg(CmdBuf* cmdbuf, ULONG reg, ULONG value);
void vEmitCtxReg517(CmdBuf* cmdbuf, ULONG value);
void vEmitCtxRegs129_130(CmdBuf* cmdbuf, ULONG v129, ULONG v130);
void vEmitCtxRegs12_13(CmdBuf* cmdbuf, ULONG v12, ULONG v13);
void vEmitCtxRegs737_739(CmdBuf* cmdbuf, ULONG v739, ULONG v737);
void vEmitCtxRegs736_738(CmdBuf* cmdbuf, ULONG v738, ULONG v736);
void vEmitCtxRegs256_258(CmdBuf* cmdbuf, ULONG v256, ULONG v257, ULONG v258, ULONG** third, ULONG** past);
void vEmitCtxRegs260_270(CmdBuf* cmdbuf, ULONG v260, ULONG v270);
void vEmitCtxReg783(CmdBuf* cmdbuf, const ULONG* values);
void vEmitSetResource(CmdBuf* cmdbuf, ULONG handle, const ULONG* descriptor, ULONG slot);

// Register access: by escape 0x400100/0x400101 or through the mapped register window.
constexpr ULONG ESC_REG_READ = 0x400100;
constexpr ULONG ESC_REG_WRITE = 0x400101;
// TRUE when a value was read; FALSE (value 0) when neither the escape nor the window gave one.
BOOL bHwReadReg(DeviceRecord* device, ULONG* pValue, ULONG index);
ULONG ulHwReadRegValue(ULONG index, DeviceRecord* device);
void vHwWriteReg(ULONG index, ULONG value, DeviceRecord* device);
