// The three work-around actions of the DB, Misc and CP words.
#include "blit/bltlib.h"
#include "core/device_record.h"
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"

namespace {
constexpr ULONG kReg268 = 268, kReg269 = 269, kDepthControl = 512, kPixelProgramReg = 0x203;
// The mask is 0x76, so a change confined to the other bits of register 512 does not ask for a
// flush.
constexpr ULONG kDepthControlWatched = 0x2 | 0x4 | 0x70;
constexpr ULONG kCpRegs[2] = {0x2154, 0x2155};
constexpr ULONG kFlags2SuperSample = 0x10;   // second flag word
constexpr ULONG kDescCrossGpu = 0x80;        // BltSurfaceDesc::Flags
constexpr ULONG kDecompressInPlace = 1, kDecompressDepthStencil = 2;

ULONG ulByte(ULONG v, ULONG n) { return v >> (8 * n) & 0xFF; }

const Hwl8Settings* pTailOf(const D3dContext* context) {
  return context && context->pDevice ? pHwl8Settings(context->pDevice) : nullptr;
}

// Tiled depth-ordered surfaces the CPU reads in place: linear layouts, 8-bit surfaces and those
// whose CPU access goes through a linear copy never see the depth order.
bool bMiscApplies(SurfRecord* s, DeviceRecord* device) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  return bHwl8DepthOrNonDisplay(s, device) && w->ulAddrMode > 1 && s->ulBpp != 8 &&
         !(w->ulFormatMarks & HWL8_MARK_LINEAR_COPY);
}

BltLibHandle hBlt(DeviceRecord* device) {
  const Hwl8Private* p = pHwl8Private(device);
  return p ? static_cast<BltLibHandle>(p->hBltContext) : nullptr;
}
}  // namespace

// Bytes 1 and 2 of registers 268 and 269 are each OR-ed across the two registers, then
// intersected. With 268 = 0x00010100 and 269 = 0, a and b are both 1, so a mode of 3 in bits 4-5
// of the program word drops to 1, and a mode of 2 drops to 0.
void vHwl8ApplyDbWorkaround(D3dContext* context, HwlContextState* state) {
  const Hwl8Settings* tail = pTailOf(context);
  if (!tail || !(tail->ulDBworkarounds & HWL8_DB_WORKAROUND) || !state || !state->pulPixelProgramReg203) return;
  const ULONG* img = state->aulCtxReg;
  const ULONG a = ulByte(img[kReg268], 1) | ulByte(img[kReg269], 1);
  const ULONG b = ulByte(img[kReg268], 2) | ulByte(img[kReg269], 2);
  // The reference writes through to the word the state points at, so a lowered mode outlives this
  // call as well as going to the command buffer.
  ULONG& prog = *state->pulPixelProgramReg203;
  ULONG mode = prog >> 4 & 3;
  if (a & b) {
    if (mode == 3 || mode == 2) {
      prog = (prog & ~0x30u) | (mode == 3 ? 0x10u : 0);
      vHwlEmitCtxReg(context->pCmdBuf, kPixelProgramReg, prog);
      mode = prog >> 4 & 3;
    }
  }
  // A mode lowered above is now 0 or 1 and ends here too. The kept words stay as they were, so a
  // later call with mode 2 or 3 still notices what changed in between.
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
  if (changed) vHwl8EmitEvent(HWL8_EVENT_DB_FLUSH, TRUE, context->pCmdBuf);
}

void vHwl8ApplyMiscWorkaround(SurfRecord* surface, DeviceRecord* device, ULONG beginning) {
  const Hwl8Settings* tail = device ? pHwl8Settings(device) : nullptr;
  if (!tail || !(tail->ulMiscworkarounds & HWL8_MISC_WORKAROUND) || !surface || !bMiscApplies(surface, device)) return;
  BltLibHandle h = hBlt(device);
  // A nonzero value decompresses the surface in place; zero copies the surface onto itself, with
  // source and depth target describing the same memory.
  if (beginning) {
    BltDecompressRequest r{};
    r.Flags = kDecompressInPlace;
    r.Kind = kDecompressDepthStencil;
    vHwl8FillBltSurfaceDesc(&r.Surface, device, surface, 0, 0);
    if (surface->ulSurfFlags2 & kFlags2SuperSample) r.Surface.Flags |= kDescCrossGpu;
    if (h) dBltLibDecompress(h, &r);
  } else {
    BltSelfCopyRequest r{};
    vHwl8FillBltSurfaceDesc(&r.Src, device, surface, 0, 0);
    vHwl8FillBltSurfaceDesc(&r.DepthTarget, device, surface, 0, 0);
    if (h) dBltLibSelfCopy(h, &r);
  }
  // This runs after either branch, even when there was no library handle and therefore no blit.
  if (D3dContext* c = device->D3d.pCurrentContext) vHwl8SetFullEmit(c);
}

void vHwl8ApplyCpWorkaround(D3dContext* context) {
  const Hwl8Settings* tail = pTailOf(context);
  if (!tail || !(tail->ulCPworkarounds & HWL8_CP_WORKAROUND)) return;
  for (ULONG reg : kCpRegs) vHwlEmitConfigReg(context->pCmdBuf, reg, 0);
}
