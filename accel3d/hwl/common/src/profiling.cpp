// The profiling-override walk shared by both layers; the family table writes the packets.
#include "hwl/profiling.h"

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"

namespace {

// Applies profiling overrides as extra register writes and family hooks. The low four flag bits
// pick a mode, then the texture overrides go over the pixel slots, then the higher flag bits
// change depth control, blending, colour export, the program and the set-up register. Modes 8 and
// 9 write nothing themselves but add flag bits, so the mode step must come before those bits are
// tested.
constexpr ULONG kDepthControlReg = 512, kVertexReuseReg = 516, kSetUpModeReg = 517;

void vMode5(CmdBuf* cb) {
  vHwlEmitCtxReg(cb, kSetUpModeReg, 3);
  vHwlEmitCtxReg(cb, 640, 0);
  vHwlEmitCtxReg(cb, 641, 0);
  vHwlEmitCtxReg(cb, 642, 0);
}

void vMode3(CmdBuf* cb) {
  vHwlEmitCtxReg(cb, kVertexReuseReg, 0x10000);
  vMode5(cb);
}

void vModes(const HwlProfilingTable* t, D3dContext* c, ULONG* flags) {
  CmdBuf* cb = c->pCmdBuf;
  switch (*flags & 0xF) {
    case 1:
      vEmitCtxRegs256_258(cb, 0, 0, 0, nullptr, nullptr);
      vMode3(cb);
      break;
    case 2:
    case 4:
      if (t->pfnStreamsWithoutStride) t->pfnStreamsWithoutStride(c);
      vMode3(cb);
      break;
    case 3: vMode3(cb); break;
    case 5: vMode5(cb); break;
    case 6:
      vEmitCtxRegs12_13(cb, 0, 0);
      vEmitCtxRegs129_130(cb, 0x80000000, 0);
      break;
    case 7:
      if (t->pfnMode7) t->pfnMode7(c);
      break;
    // Adds 0x10, 0x20 and 0xF0000, so the caller goes on to the blend, colour export and null
    // program hooks; this is why the flags come in by pointer.
    case 8: *flags |= 0xF0030; break;
    case 9: *flags |= 0x30; break;
    default: break;
  }
}

void vTextures(const HwlProfilingTable* t, D3dContext* c, ULONG tFlags) {
  const ULONG n = tFlags & 0xFF;
  // The count is one-based: 3 keeps slots 0 and 1 and replaces textures from slot 2 on, 1 replaces
  // from slot 0, and 0 turns this off.
  if (n >= 1 && n <= HWL_PROFILE_PIXEL_SLOTS && t->pfnNullTexture)
    for (ULONG i = n - 1; i < HWL_PROFILE_PIXEL_SLOTS; ++i)
      if (bHwlProfileSlotHasTexture(c, i)) t->pfnNullTexture(c, i);
  const ULONG m = (tFlags >> 8) & 0xFF;
  const bool sampler = (tFlags & 0x300000) != 0;
  if (!m && !sampler) return;
  // m = 0 wraps to the largest level, as the clamp takes it.
  const ULONG levels = (m == 0 || m - 1 > t->ulMaxLevel) ? t->ulMaxLevel : m - 1;
  for (ULONG i = 0; i < HWL_PROFILE_PIXEL_SLOTS; ++i) {
    if (!bHwlProfileSlotHasTexture(c, i)) continue;
    if (sampler && t->pfnSampler) t->pfnSampler(c, i, tFlags);
    if (m && t->pfnClampTexture) t->pfnClampTexture(c, i, levels);
  }
}

}  // namespace

BOOL bHwlProfileSlotHasTexture(const D3dContext* context, ULONG slot) {
  return slot < HWL_PROFILE_PIXEL_SLOTS && context->aulSampler[slot][SS_TEXTURE] != 0;
}

void vHwlApplyProfilingOverrides(const HwlProfilingTable* t, D3dContext* c, ULONG flags, ULONG tFlags) {
  if (!t || !c || !c->pCmdBuf || !t->pfnImage) return;
  CmdBuf* cb = c->pCmdBuf;
  vModes(t, c, &flags);
  vTextures(t, c, tFlags);
  if (flags & 0x380) {
    // Starting from the register image keeps the bits that no flag asks to clear.
    ULONG v = t->pfnImage(c, kDepthControlReg);
    if (flags & 0x100) v &= ~0x1u;
    if (flags & 0x80) v &= ~0x2u;
    if (flags & 0x200) v &= ~0x4u;
    vHwlEmitCtxReg(cb, kDepthControlReg, v);
  }
  if ((flags & 0x10) && t->pfnBlendOff) t->pfnBlendOff(c);
  if ((flags & 0x20) && t->pfnColorExport) t->pfnColorExport(c, flags);
  if ((flags & 0xF0000) && t->pfnNullProgram) t->pfnNullProgram(c, flags);
  // Modes 1 to 5 have already written 3 to this register, so this later write replaces theirs.
  if (flags & 0x2000) vHwlEmitCtxReg(cb, kSetUpModeReg, (t->pfnImage(c, kSetUpModeReg) & ~0x6D0u) | 0x128);
}
