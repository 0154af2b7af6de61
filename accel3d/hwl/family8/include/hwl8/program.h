// The family-8 hardware program record: the compiled code's allocation and the program information
// the register groups write from. The program-building unit fills it; the groups only read it.
#pragma once
#include "core/library_client.h"
#include "core/surf_record.h"
#include "win/types.h"

constexpr ULONG HWL8_VS_SEMANTICS = 32;  // output semantics 1 to 32
constexpr ULONG HWL8_PS_INPUT_CONTROLS = 32;
constexpr ULONG HWL8_LITERALS = 16;
constexpr ULONG HWL8_PROGRAM_RANGES = 16;
constexpr ULONG HWL8_PROGRAM_CONSTS_HERE = 0x40000000;  // vertex flags: the constants come from the context

struct Hwl8AluLiteral {
  ULONG ulIndex;
  ULONG aulValue[4];
};
struct Hwl8LoopLiteral {
  ULONG ulIndex;
  ULONG aulEntry[4];  // count, start, step, unused
};

struct Hwl8ProgramInfo {
  ULONG ulFlags;  // vertex: 0x4000, 0x8000 export modes of register 519
  // vertex program
  ULONG aulStartWords[2];  // registers 536-537
  ULONG aulProgram[10];    // registers 391-400
  ULONG aulExport[2];      // registers 790-791
  ULONG ul433;
  ULONG ulReuseDepth;  // the vertex-reuse depth the compile reports (N-patch tessellation)
  ULONG ulSemanticCount;
  BYTE abSemantic[HWL8_VS_SEMANTICS];  // declared output semantics
  // pixel program
  ULONG ulReg08F, ulReg203;  // absolute 0xA08F and 0xA203
  ULONG aulResources[3];     // registers 529-531
  ULONG aulReg435[2];
  ULONG aulReg440[2];
  ULONG ulInputWord;  // bits 0-5: input-control count
  ULONG aulInputControl[HWL8_PS_INPUT_CONTROLS];
  ULONG ulAluLiteralCount;
  Hwl8AluLiteral aAluLiteral[HWL8_LITERALS];
  ULONG ulLoopLiteralCount;
  Hwl8LoopLiteral aLoopLiteral[HWL8_LITERALS];
};

constexpr BYTE HWL8_PROGRAM_UPLOAD_PENDING = 0x2;

struct Hwl8Program {
  MemBlock Mem;            // the code's memory request and allocation; resident when Mem.Alloc exists
  ULONG ulCodeBytes;
  PVOID pvSystemCopy;      // the code while its upload is pending
  BYTE bFlags;             // HWL8_PROGRAM_UPLOAD_PENDING
  BYTE abPad[3];
  volatile LONG lPendingCompile;  // 1 while a worker compiles the program
  ULONG ulCompileSlot;
  ULONG ulWrapWord;  // pixel programs: the wrap mask last applied to the input controls
  Hwl8ProgramInfo Info;
  // the program's own dirty constant ranges and constants (vertex programs)
  ULONG aulRange[HWL8_PROGRAM_RANGES][2];
  ULONG ulRangeCount;
  const ULONG (*paulConsts)[4];
  ULONG ulConstCount;
};

struct Hwl8Settings;
struct DeviceRecord;
// A program's memory request: 16 dwords from `rows` when given, else the placement candidates of the
// settings, alignment 512, granule 4096 and, for a compile on a worker, system memory.
void vHwl8ProgramMemRequest(const ULONG* rows, const Hwl8Settings* settings, MemBlock* request,
                            const DeviceRecord* device, ULONG onWorker);
