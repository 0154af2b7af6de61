// The family-6 hardware program record as the register groups read it: the code's allocation and
// the program words. The shader-object unit fills it; the groups only read it.
#pragma once
#include "core/library_client.h"
#include "core/surf_record.h"
#include "win/types.h"

constexpr ULONG HWL6_VS_SEMANTICS = 20;  // output semantics 1 to 20
constexpr ULONG HWL6_PS_INPUT_CONTROLS = 32;
constexpr ULONG HWL6_LITERALS = 16;
constexpr ULONG HWL6_VS_EXPORT_A = 0x4000, HWL6_VS_EXPORT_B = 0x8000;  // export modes of register 519

struct Hwl6AluLiteral {
  ULONG ulIndex;
  ULONG aulValue[4];
};
struct Hwl6LoopLiteral {
  ULONG ulIndex;
  ULONG aulEntry[4];  // count, start, step, unused
};

struct Hwl6ProgramInfo {
  ULONG ulFlags;  // vertex: HWL6_VS_EXPORT_*; pixel: non-zero asks for ALU constant 252
  // pixel program
  ULONG aulResources[2];  // registers 532-533
  ULONG ulAltResources;   // replaces the first resources word in the special pass
  ULONG ulReg143, ulReg488, ulReg435, ulReg435Alt, ulReg436;
  ULONG ulFogKind;         // 2 or 3: the program reads the fog constants
  ULONG aulTargetMask[2];  // targets that take their alternate info word
  ULONG ulInputWord;       // bits 0-5: input-control count
  ULONG aulInputControl[HWL6_PS_INPUT_CONTROLS];
  ULONG ulAluLiteralCount;
  Hwl6AluLiteral aAluLiteral[HWL6_LITERALS];
  ULONG ulLoopLiteralCount;
  Hwl6LoopLiteral aLoopLiteral[HWL6_LITERALS];
  // vertex program
  ULONG ulSemanticCount;
  BYTE abSemantic[32];  // declared output semantics
  ULONG aulProgram[10];  // registers 389-398
  ULONG ulReg433, ulReg790, ulReg791;
  // pixel program: its register-515 word (bits 4-5 the depth order)
  ULONG ulDepthShaderWord;
  ULONG ulTextureUse;
  ULONG ulShaderKey;       // 0 none; compared before and after a pass
  ULONG ulInterpolation;   // bits 28-29: perspective or linear texture coordinates
  ULONG ulVersion;         // pixel shader version token
  ULONG ulWrapWord;        // the wrap mask last applied
  // pixel program: what "HwProfiling" bits 16-27 select the built-in program by
  ULONG ulShaderKind;        // 0-3
  ULONG ulInstructionCount;
};

constexpr BYTE HWL6_PROGRAM_UPLOAD_PENDING = 0x2;

struct Hwl6Program {
  MemBlock Mem;        // the memory request the compiler reads and the code's allocation; resident
                       // when Mem.Alloc has memory behind it
  PVOID pvCpuCode;     // the code of a worker compile until it is uploaded
  ULONG ulCodeBytes;
  BYTE bFlags;         // HWL6_PROGRAM_UPLOAD_PENDING
  BYTE abPad[3];
  volatile LONG lPendingCompile;  // 1 while a worker compiles it
  ULONG ulCompileSlot;
  Hwl6ProgramInfo Info;
};
