// The hardware state block of a Direct3D context, as far as the packet writers and the work-arounds
// read it; context creation and the state emitters fill the rest when they are built.
#pragma once
#include "win/types.h"

constexpr ULONG HWL8_CTX_REG_IMAGES = 1024;  // context registers 0xA000 to 0xA3FF

struct HwlContextState {
  ULONG aulCtxReg[HWL8_CTX_REG_IMAGES];  // one image of each context register, by relative number
  ULONG ulValidation;                    // requests between the two dispatchers of the state check
  ULONG ulGroupDirty;                    // register groups written at the end of validation
  ULONG aulDbKept[3];                    // the DB work-around's copies of registers 512, 268 and 269
  ULONG* pulPixelProgramReg203;          // the bound pixel program's image of register 0x203, or null
  const ULONG* pulAluConsts904;          // the current program's four words for offset 904, or null
  ULONG ulTargetDirty;                   // bit i + 1: colour target i was changed outside validation
  LONG alClearRect[4];                   // the clear rectangle the scissor uses while a clear overrides it
};
