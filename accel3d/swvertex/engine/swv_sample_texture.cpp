// The vertex texture sampler. Until texture binding and filtering arrive it answers as for no texture
// bound: (0, 0, 0, 1) in every lane of the destination.
#include <cstring>

#include "swvertex/swv_texture.h"

__attribute__((force_align_arg_pointer)) void FASTCALL dSwvSampleTexture(
    void*, const SwvIlInstr* pInstr, BYTE* pbDest, const BYTE*) {
  if (!pInstr || !pbDest) return;
  const float kNoTexture[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  for (DWORD c = 0; c < 4; ++c)
    for (DWORD l = 0; l < 4; ++l) memcpy(pbDest + 16 * c + 4 * l, &kNoTexture[c], 4);
}
