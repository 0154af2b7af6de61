// Family-8 vertex input and fog: the streams' fetch descriptors, hardware instancing, and the fog
// control, parameters and colour of the pixel program.
#include <cmath>
#include <cstring>

#include "core/packet_writers.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/vertex_common.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8/fetch_program.h"
#include "hwl8/program.h"
#include "hwl8/settings.h"
#include "hwl8/vertex_input.h"
#include "hwl8/writers.h"
#include "surface_internal.h"
#include "validate_parts.h"

BOOL bMgpuTexNeedsUpdate(DeviceRecord* device, const SurfRecord* texture);
void vMgpuTexClearStale(DeviceRecord* device, SurfRecord* texture);

ULONG ulGetRenderState(const D3dContext* context, ULONG state);
ULONG ulHwl8VertexProgramFlags(const HwlContextState* state, BOOL* bound);
ULONG ulHwl8PixelProgramWord(const HwlContextState* state, ULONG which);

namespace {

constexpr ULONG RS_FOGENABLE = 28, RS_FOGCOLOR = 34, RS_FOGTABLEMODE = 35, RS_FOGSTART = 36, RS_FOGEND = 37,
                RS_FOGDENSITY = 38, RS_SRGBWRITEENABLE = 194;
constexpr ULONG REG_FOG_INPUT = 0x1B6, REG_FOG_CONTROL = 0x1B7, kFogConstOffset = 0x380;
// Float bits of about 1.4427, the base-2 logarithm of e: multiplying an exponent by it lets a
// power of two stand for a power of e. Kept as bits because it is copied into the constants
// unchanged.
constexpr ULONG kLog2E = 0x3FB8AA3B;
constexpr ULONG HWL8_INDEX_RANGE_REG = 0x100;  // maximum, minimum, offset
constexpr ULONG FOG_LINEAR = 3;
// Buffer flag: the buffer was written by the GPU (or another GPU) since the fetch path last read it.
constexpr ULONG kBufNeedsFetchSync = 1u << 22;

// Render states are stored as 32-bit words, so a float state is copied bit for bit: 0x3F800000
// gives 1.0.
FLOAT fRs(const D3dContext* c, ULONG s) {
  const ULONG bits = ulGetRenderState(c, s);
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

void vHwl8FillStreamDescriptor(ULONG* w, const D3dStreamRecord& r, bool variantChip) {
  // The helper returns the stream's address and fills word 1 itself. The address is split, with
  // the low 32 bits in word 0 and the next 8 at the bottom of word 2.
  const ULONGLONG a = ullHwlStreamAddress(r, &w[1]);
  w[0] = static_cast<ULONG>(a);
  const ULONG field = r.ulStride << 10;
  w[2] = (w[2] & ~0xFFu) | static_cast<ULONG>(a >> 32 & 0xFF);
  // Both branches clear bits 8 to 19, then place the stride from bit 10: a stride of 32 becomes
  // 0x8000. The variant chip keeps ten stride bits and the others nine, so larger strides lose
  // their top bits.
  w[2] = variantChip ? (w[2] & ~0xFFF00u) | (field & 0xFFF00) : (w[2] & 0xFFF000FFu) | (field & 0x7FF00);
  // Words 4 to 6 are not written here and keep what the state already holds.
  w[3] = 0x3440;
  w[7] = 0xC0000000;
}

namespace {
// Data the GPU or another GPU wrote into a vertex buffer must reach the fetch path before the draw.
void vSyncStream(D3dContext* c, const D3dStreamRecord& r, ULONG handle) {
  BufRecord* b = r.pBuffer;
  bool sync = false;
  if (b->ulFlags & kBufNeedsFetchSync) {
    // The mark is cleared as it is consumed, so later draws don't sync again until it is set anew.
    b->ulFlags &= ~kBufNeedsFetchSync;
    sync = true;
  }
  // Tested separately from the buffer flag, so when both marks are set they are cleared together
  // and one sync serves both.
  if ((r.ulFlags & STREAM_FLAG_VERTEX_TEXTURE) && bMgpuTexNeedsUpdate(c->pDevice, r.pVertexTexture)) {
    vMgpuTexClearStale(c->pDevice, r.pVertexTexture);
    sync = true;
  }
  if (!sync) return;
  const ULONG coherency = hwl8::ulTail(c->pDevice, &Hwl8Settings::ulForceVFetchFrmTCache) ? 0x2800040 : 0x3000040;
  // Covers the whole buffer from its base, not just the range the stream reads.
  vHwl8EmitSurfaceSync(b->ulSize, c->pCmdBuf, b->ulGpuBase, b->ulGpuHigh, handle, coherency);
}
}  // namespace

ULONG ulHwl8EmitStreams(D3dContext* c, HwlContextState* s) {
  const bool variant = hwl8::bVariant(c->pDevice);
  ULONG n = c->ulStreamsUsed, written = 0;
  for (ULONG i = 0; i < HWL8_STREAM_SLOTS && n > 0; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    // Counted down before the buffer test, because the total includes used slots that have no
    // buffer. The loop then stops after the last used stream.
    --n;
    if (!r.pBuffer) continue;
    vHwl8FillStreamDescriptor(s->aulStreamFetch[i], r, variant);
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.pBuffer->Alloc.hKmm));
    // The descriptor is stored in the state as well as sent, which lets vHwl8EmitAllResources
    // repeat it later without building it again.
    vEmitSetResource(c->pCmdBuf, handle, s->aulStreamFetch[i], i);
    vSyncStream(c, c->aStreams[i], handle);
    ++written;
  }
  return written;
}

void vHwl8ValidateInstancing(D3dContext* c, HwlContextState* s) {
  VsDeclObject* decl = c->Vs.pCurrentDecl;
  if (!decl) return;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  BOOL bound = FALSE;
  const ULONG flags = ulHwl8VertexProgramFlags(s, &bound);
  // The opposite sense of the fixed-class test in vHwl8ValidateVertexGroups: flag bit 30 of the
  // bound program, or a non-zero shader handle when none is bound.
  const bool shaderClass = bound ? (flags & (1u << 30)) != 0 : c->ulVsHandle != 0;
  if (c->ulInstanceCount && shaderClass) {
    // Instancing needs both a non-zero count and a shader-class program; in the other cases the
    // draw falls back to one instance and the declaration's instancing is switched off.
    s->ulDrawInstances = c->ulInstanceCount;
    hw->ulInstancing = 1;
    // A program that could not be built earlier is tried again even when the words stand.
    if (lHwl8UpdateInstancingWords(c, decl) || !bHwl8FetchProgramBuilt(hw->Instanced))
      dHwl8BuildFetchProgram(&hw->Instanced, c, decl);
  } else {
    s->ulDrawInstances = 1;
    hw->ulInstancing = 0;
  }
}

void vHwl8FillFogParams(D3dContext* c, HwlContextState* s) {
  const ULONG mode = ulGetRenderState(c, RS_FOGTABLEMODE);
  // Without a table mode the four parameters stay as they were, though vHwl8EmitFog still sends
  // them.
  if (mode == 0) return;
  FLOAT* f = s->afFogConsts;
  // The first two constants are written in linear mode alone; the density and the logarithm are
  // filled for every non-zero mode.
  if (mode == FOG_LINEAR) {
    const FLOAT end = fRs(c, RS_FOGEND);
    f[0] = end;
    f[1] = eHwlFogLinearRecip(fRs(c, RS_FOGSTART), end);
  }
  f[2] = fRs(c, RS_FOGDENSITY);
  std::memcpy(&f[3], &kLog2E, 4);
}

void vHwl8FillFogColor(D3dContext* c, HwlContextState* s) {
  // The colour fills constants 4 to 7, behind the parameters. Linearising is asked for only when
  // the state allows it and sRGB writes are on.
  vHwlFogColor(ulGetRenderState(c, RS_FOGCOLOR), s->bFogLinearize && ulGetRenderState(c, RS_SRGBWRITEENABLE),
               &s->afFogConsts[4]);
}

void vHwl8EmitFogControl(D3dContext* c, HwlContextState* s) {
  // Versions from 0xFFFF0300 up are 3.0 pixel shaders, which compute fog themselves, so the
  // driver's fog is limited to earlier ones.
  const bool programFog = ulGetRenderState(c, RS_FOGENABLE) && s->pCurrentPs &&
                          ulHwl8PixelProgramWord(s, 0) < 0xFFFF0300;
  ULONG* r = s->aulCtxReg;
  r[REG_FOG_CONTROL] = (r[REG_FOG_CONTROL] & ~1u) | (programFog ? 1 : 0);
  // The fog input bit additionally needs the unit depth range; without it the bit is cleared even
  // while fog is on.
  r[REG_FOG_INPUT] = (r[REG_FOG_INPUT] & ~1u) | (programFog && c->bUnitDepthRange ? 1 : 0);
  if (programFog) vHwl8FillFogParams(c, s);
  // Both registers are sent even with fog off, since that is how a previously set enable bit gets
  // cleared.
  vHwlEmitCtxReg(c->pCmdBuf, REG_FOG_CONTROL, r[REG_FOG_CONTROL]);
  vHwlEmitCtxReg(c->pCmdBuf, REG_FOG_INPUT, r[REG_FOG_INPUT]);
}

void vHwl8EmitFog(D3dContext* c, HwlContextState* s) {
  // Control and colour fill the state's constants first, so the copy below holds this draw's
  // values. All eight words go out whether or not fog is enabled.
  vHwl8EmitFogControl(c, s);
  vHwl8FillFogColor(c, s);
  ULONG words[8];
  std::memcpy(words, s->afFogConsts, sizeof(words));
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_ALU_CONST, kFogConstOffset, words, 8, TRUE);
}

void vHwl8EmitStreams(D3dContext* c, HwlContextState* s) { ulHwl8EmitStreams(c, s); }

// After a change of program class every constant goes out again, from the list the flush reads.
void vHwl8EmitVertexFloatConsts(D3dContext* c, HwlContextState* s) {
  if (s->bConstantsRestart) {
    Hwl8Program* p = s->pBoundVertexProgram;
    // Without a program, or with its flag set, the range goes in the context's list, otherwise in
    // the program's own. One range of 256 from 0 replaces the pending ones, which it covers.
    if (!p || (p->Info.ulFlags & HWL8_PROGRAM_CONSTS_HERE)) {
      c->Consts.aulVertexRange[0][0] = 0, c->Consts.aulVertexRange[0][1] = 256;
      c->Consts.ulVertexRangeCount = 1;
    } else {
      p->aulRange[0][0] = 0, p->aulRange[0][1] = 256;
      p->ulRangeCount = 1;
    }
    // Cleared once the full range is queued, so later calls send just what changed.
    s->bConstantsRestart = 0;
  }
  vHwl8FlushVertexConstRanges(c, s);
}

void vHwl8EmitIndexRange(D3dContext* c, HwlContextState* s) {
  // The signed base is added as unsigned, and wrap-around gives the right sum for a negative one:
  // base -4 turns a maximum of 10 into 6 and a minimum of 4 into 0.
  const ULONG base = static_cast<ULONG>(c->lBaseVertex);
  ULONG* r = &s->aulCtxReg[HWL8_INDEX_RANGE_REG];
  r[0] = c->ulMaxVertexIndex + base;
  r[1] = c->ulMinVertexIndex + base;
  r[2] = base;
  vEmitCtxRegs256_258(c->pCmdBuf, r[0], r[1], r[2], nullptr, nullptr);
}

void vHwl8EmitVertexBoolConsts(D3dContext* c, HwlContextState* s) {
  const ULONG n = c->ulVertexBoolCount < 16 ? c->ulVertexBoolCount : 16;
  // Built from zero each time, so constants beyond the count read as false. At most sixteen fit
  // the word.
  ULONG word = 0;
  for (ULONG i = 0; i < n; ++i)
    if (c->aulVertexBool[i]) word |= 1u << i;
  s->aulBoolConst[1] = word;
  // One write carries both words, so the stored pixel word goes along unchanged.
  vHwl8EmitBoolConsts(s->aulBoolConst[0], c->pCmdBuf, s->aulBoolConst[1]);
}

void vHwl8EmitPixelBoolConsts(D3dContext* c, HwlContextState* s) {
  const ULONG ranges = c->ulPixelBoolRangeCount < 16 ? c->ulPixelBoolRangeCount : 16;
  if (!ranges) return;
  // Edited in place, unlike the vertex word: constants outside the changed ranges keep their bits.
  ULONG& word = s->aulBoolConst[0];
  for (ULONG k = 0; k < ranges; ++k) {
    // Ranges are cut to the sixteen constants.
    const ULONG first = c->ausPixelBoolRange[k][0], count = c->ausPixelBoolRange[k][1];
    // A range starting at 14 with a count of 4 touches only 14 and 15.
    for (ULONG j = first; j < first + count && j < 16; ++j) {
      if (c->aulPixelBool[j]) word |= 1u << j;
      else word &= ~(1u << j);
    }
  }
  // The ranges are used up here, so the next call returns early until new ones are recorded.
  c->ulPixelBoolRangeCount = 0;
  vHwl8EmitBoolConsts(s->aulBoolConst[0], c->pCmdBuf, s->aulBoolConst[1]);
}

// Texture coordinates wrap by their own render state; the input words already carry each input's
// usage (bits 0-3) and index (bits 4-7), whatever the shader version. A program that never wrapped
// and still need not keeps its input controls as they are.
void vHwl8ApplyWrapToInterp(D3dContext* c, HwlContextState* s) {
  Hwl8Program* p = s->pBoundPixelProgram;
  // A program that wrapped before still goes on when the mask is now zero, because its old wrap
  // bits have to be removed.
  if (!p || (!p->ulWrapWord && !s->ulWrapMask)) return;
  vHwlApplyWrapToInputs(p->Info.aulInputControl, HWL8_PS_INPUT_CONTROLS, c->aulWrap, s->ulWrapMask);
  // The mask is remembered per program, since each one carries its own input controls.
  p->ulWrapWord = s->ulWrapMask;
  // Marks group 6, so the changed controls are sent with the dirty groups at the end of
  // validation.
  s->ulGroupDirty |= 0x40;
}
