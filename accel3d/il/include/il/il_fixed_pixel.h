// The fixed-function pixel IL generator's interface, as the hardware layers call it. The generator's
// own work defines it; until then a least form writes an empty program.
#pragma once
#include "il/il_buffer.h"
#include "win/types.h"

struct IlFfPsOptions {
  ULONG ulFogBits;       // the key's fog bits
  ULONG bFogOffOrTable;  // fog is off, or table fog is on
  ULONG ulFogParamReg;   // 224
  ULONG ulFogColorReg;   // 225
  ULONG ulMode;          // 2, or 3 when the w range is not affine
};

// Writes the IL of the fixed-function pixel program of up to `stages` texture stages.
void vIlBuildFixedPixelShader(const void* stageState, ULONG stages, const IlFfPsOptions* options,
                              IlTokenBuffer* buffer);
