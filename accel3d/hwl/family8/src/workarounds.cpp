// The three work-around actions of the DB, Misc and CP words.
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "hwl8/writers.h"

namespace {
constexpr ULONG kReg268 = 268, kReg269 = 269, kDepthControl = 512, kPixelProgramReg = 0x203;
constexpr ULONG kEventDbFlush = 42;
constexpr ULONG kDepthControlWatched = 0x2 | 0x4 | 0x70;
constexpr ULONG kCpRegs[2] = {0x2154, 0x2155};
constexpr ULONG kSurfDepth = 0x20000;  // fourth flag word

ULONG ulByte(ULONG v, ULONG n) { return v >> (8 * n) & 0xFF; }

const Hwl8Settings* pTailOf(const D3dContext* context) {
  return context && context->pDevice ? pHwl8Settings(context->pDevice) : nullptr;
}

// The surface layout that tells a tiled depth surface and its CPU path is not built yet: until it
// is, every surface counts as linear and the work-around has nothing to do.
ULONG ulHwl8SurfTileMode(const SurfRecord*) { return 0; }
}  // namespace

void vHwl8ApplyDbWorkaround(D3dContext* context, HwlContextState* state) {
  const Hwl8Settings* tail = pTailOf(context);
  if (!tail || !(tail->ulDBworkarounds & HWL8_DB_WORKAROUND) || !state || !state->pulPixelProgramReg203) return;
  const ULONG* img = state->aulCtxReg;
  const ULONG a = ulByte(img[kReg268], 1) | ulByte(img[kReg269], 1);
  const ULONG b = ulByte(img[kReg268], 2) | ulByte(img[kReg269], 2);
  ULONG& prog = *state->pulPixelProgramReg203;
  ULONG mode = prog >> 4 & 3;
  if (a & b) {
    if (mode == 3 || mode == 2) {
      prog = (prog & ~0x30u) | (mode == 3 ? 0x10u : 0);
      vHwlEmitCtxReg(context->pCmdBuf, kPixelProgramReg, prog);
      mode = prog >> 4 & 3;
    }
  }
  if (mode < 2) return;
  bool changed = false;
  if ((img[kDepthControl] ^ state->aulDbKept[0]) & kDepthControlWatched) {
    state->aulDbKept[0] = img[kDepthControl];
    changed = true;
  }
  for (ULONG i = 0; i < 2; ++i) {
    const ULONG reg = i == 0 ? kReg268 : kReg269;
    if (img[reg] != state->aulDbKept[1 + i]) {
      state->aulDbKept[1 + i] = img[reg];
      changed = true;
    }
  }
  if (changed) vHwl8EmitEvent(context->pCmdBuf, kEventDbFlush, TRUE);
}

void vHwl8ApplyMiscWorkaround(SurfRecord* surface, DeviceRecord* device, ULONG) {
  const Hwl8Settings* tail = device ? pHwl8Settings(device) : nullptr;
  if (!tail || !(tail->ulMiscworkarounds & HWL8_MISC_WORKAROUND) || !surface) return;
  if (!(surface->ulCaps & kSurfDepth) || surface->ulBpp == 8) return;
  if (ulHwl8SurfTileMode(surface) <= 1) return;
}

void vHwl8ApplyCpWorkaround(D3dContext* context) {
  const Hwl8Settings* tail = pTailOf(context);
  if (!tail || !(tail->ulCPworkarounds & HWL8_CP_WORKAROUND)) return;
  for (ULONG reg : kCpRegs) vHwlEmitConfigReg(context->pCmdBuf, reg, 0);
}
