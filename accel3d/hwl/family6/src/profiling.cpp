// The family-6 table of the profiling overrides (which writers and state images each step uses) and
// the built-in pixel program that bits 16-19 substitute.
#include "core/alloc.h"
#include "core/library_client.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/packets.h"
#include "hwl/profiling.h"
#include "hwl6/compiler.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6/textures.h"
#include "hwl6/vertex_input.h"
#include "hwl6/workarounds.h"
#include "hwl6/writers.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

constexpr ULONG kDescriptorWords = 7;
constexpr ULONG kSamplerWords = 16;
constexpr ULONG RS_ALPHATESTENABLE = 15, RS_COLORWRITEENABLE = 168;
constexpr ULONG kRelocPixelProgram = 36;
constexpr ULONG kTag = MakePoolTag("DZYN");

// The built-in program: four groups of eight dwords that differ only in their fourth.
constexpr ULONG kNullProgramBytes = 128;
constexpr ULONG kNullProgramGroup[8] = {2, 0xA0040000, 0, 0, 0x1F00F8, 0x1910, 0x801F00F9, 0x40001910};
constexpr ULONG kNullProgramWord3[4] = {0x94200002, 0x94200010, 0x94200080, 0x94200012};

// The sampler state holds the surface record's address as a number, and the record is read without
// a test, so a texture must be bound in this slot.
ULONG ulTextureAlloc(const D3dContext* c, ULONG slot) {
  const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(c->aulSampler[slot][SS_TEXTURE]));
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
}

// Reads the context's stored register image, not the hardware. Without a context block or for a
// register outside the images it gives 0, so callers then build on a zero word.
ULONG ulImage(D3dContext* c, ULONG reg) {
  const Hwl6ContextState* s = pHwl6Block(c);
  return s && reg < HWL6_CTX_REG_IMAGES ? s->aulCtxReg[reg] : 0;
}

// The streams in use are counted as the stream pass counts them, so a gap in the bindings does not
// end the walk early.
void vStreamsWithoutStride(D3dContext* c) {
  ULONG inUse = c->ulStreamsUsed;
  for (ULONG i = 0; i < D3D_STREAMS && inUse; ++i) {
    // With streams 0 and 3 in use the count starts at 2, the walk passes over 1 and 2, and it ends
    // after 3. The count drops before the fetch image is asked for, so a stream without one still
    // counts as seen.
    if (!(c->aStreams[i].ulFlags & STREAM_FLAG_USED)) continue;
    --inUse;
    ULONG d[kDescriptorWords] = {}, hAlloc = 0;
    if (!bHwl6StreamFetchImage(c, i, d, &hAlloc)) continue;
    d[2] &= ~0x7FF00u;  // the copy only: the state keeps its stride
    vHwl6EmitFetchResource(c->pCmdBuf, hAlloc, d, i);
  }
}

void vMode7(D3dContext* c) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  static const ULONG zeros[HWL6_TILE_GPUS] = {};
  for (ULONG i = 0; i < 4; ++i) vHwl6EmitCtxRegs132_133(0, zeros, c->pCmdBuf, zeros, i);
  vHwlEmitCtxReg(c->pCmdBuf, 131, 0);
  // Bit 1 is added only to the emitted value. The stored image of register 659 stays as it was, so
  // a later write from it does not carry the override.
  vHwl6EmitCtxReg659(c->pCmdBuf, s->aulCtxReg[659] | 2, s->aulTile22C8);
}

void vBlendOff(D3dContext* c) { vHwl6EmitCtxReg514(c->pCmdBuf, ulImage(c, 514) & ~0xFF00u); }

void vColorExport(D3dContext* c, ULONG) {
  vHwlEmitCtxReg(c->pCmdBuf, 142, 0);
  if (Hwl6ContextState* s = pHwl6Block(c)) vHwl6ProfileDepthShaderExport(c, s);
}

void vNullTexture(D3dContext* c, ULONG slot) {
  ULONG d[kDescriptorWords] = {};
  // All words but the fourth are zero, yet the bound texture's allocation handle still goes with
  // the packet.
  d[4] = HWL6_NULL_RESOURCE_WORD4;
  vHwl6EmitResource(0, c->pCmdBuf, slot, ulTextureAlloc(c, slot), d);
}

void vSampler(D3dContext* c, ULONG slot, ULONG tFlags) {
  const Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return;
  ULONG w[kSamplerWords];
  // The overrides work on a copy, so the context's sampler words keep the application's settings.
  // The two flags are independent and may both apply; words 3 and 4 are only ever lowered, so a 0
  // stays 0.
  for (ULONG k = 0; k < kSamplerWords; ++k) w[k] = s->aulSampler[0][slot][k];
  if (tFlags & 0x200000) {
    if (w[3] > 1) w[3] = 1;
    if (w[4] > 1) w[4] = 1;
    w[6] = 0;
  }
  if (tFlags & 0x100000) w[5] = 1;
  bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CTL_CONST, Hwl6SamplerOffset[0][slot] + 4, w, kSamplerWords, TRUE);
}

// Lowers one bit field to the limit and leaves the other bits alone. Word 0x07F80005 with shift
// 19, 13 bits and limit 3 holds 255 in the field and becomes 0x00180005. The limit is not masked,
// so it must fit the field.
ULONG ulClampField(ULONG word, ULONG shift, ULONG bits, ULONG limit) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  const ULONG v = (word & mask) >> shift;
  return v > limit ? (word & ~mask) | (limit << shift) : word;
}

void vClampTexture(D3dContext* c, ULONG slot, ULONG t) {
  ULONG d[kDescriptorWords] = {};
  if (!bHwl6StageResourceImage(c, 0, slot, d, nullptr)) return;
  // For t = 4 the three 13-bit fields are capped at 15 and the low field of word 5 at 4. Larger t
  // loosens the cap, and t must not exceed 13 for the size to fit its field.
  const ULONG size = (1u << t) - 1;
  d[0] = ulClampField(d[0], 19, 13, size);
  d[1] = ulClampField(ulClampField(d[1], 0, 13, size), 13, 13, size);
  d[5] = ulClampField(d[5], 0, 4, t);
  vHwl6EmitResource(0, c->pCmdBuf, slot, ulTextureAlloc(c, slot), d);
}

void vNullProgram(D3dContext* c, ULONG flags) {
  if (Hwl6ContextState* s = pHwl6Block(c)) vHwl6ProfileNullPixelProgram(c, s, flags);
}

// The entries are matched by position, so their order has to follow the fields of
// HwlProfilingTable.
const HwlProfilingTable kFamily6 = {13,           ulImage,      vStreamsWithoutStride, vMode7,       vBlendOff,
                                    vColorExport, vNullTexture, vSampler,              vClampTexture, vNullProgram};

}  // namespace

void vHwl6ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling) {
  vHwlApplyProfilingOverrides(&kFamily6, context, profiling, tProfiling);
}

BOOL bHwl6BuildNullPixelProgram(D3dContext* c, Hwl6ContextState* s) {
  if (s->pBuiltInPixelProgram) return TRUE;
  DeviceRecord* d = c->pDevice;
  auto* p = static_cast<Hwl6BuiltInPixelProgram*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6BuiltInPixelProgram), kTag));
  if (!p) return FALSE;
  p->Mem.ulKindCount = 1;
  p->Mem.aulKind[0] = ulHwl6ProgramPlacement(d);
  // The 512-byte alignment matters when the program is emitted: the address is sent shifted right
  // by 8, which then drops only zero bits.
  p->Mem.ulAlignment = 512;
  p->Mem.ulSizeGranule = 4096;
  auto* code = static_cast<ULONG*>(pHwAllocMemBlock(d, kNullProgramBytes, &p->Mem));
  // Both the block and the record are released and the context's pointer stays null, so the next
  // call tries again.
  if (!code) {
    vHwFreeMemBlock(&p->Mem, d, 0);
    EngFreeMem(p);
    return FALSE;
  }
  for (ULONG g = 0; g < 4; ++g) {
    for (ULONG k = 0; k < 8; ++k) code[8 * g + k] = kNullProgramGroup[k];
    // The shared group leaves its fourth word 0, and this fills it in: group 1 puts 0x94200010 at
    // word 11.
    code[8 * g + 3] = kNullProgramWord3[g];
  }
  bAllocUnlock(d, 0, &p->Mem.Alloc);
  p->ulReg143 = 15;
  p->ulReg488 = 0;
  p->ulReg515 = 528;
  p->ulReg435 = 0x4000001;
  p->ulReg436 = 0;
  s->pBuiltInPixelProgram = p;
  return TRUE;
}

void vHwl6EmitNullPixelProgram(D3dContext* c, Hwl6ContextState* s, ULONG flags) {
  // Without its record or memory the bound program stays.
  if (!bHwl6BuildNullPixelProgram(c, s)) return;
  auto* p = static_cast<Hwl6BuiltInPixelProgram*>(s->pBuiltInPixelProgram);
  CmdBuf* cb = c->pCmdBuf;
  const ULONG start = static_cast<ULONG>(p->Mem.Alloc.ullGpuAddr >> 8);
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p->Mem.Alloc.hMem));
  const ULONG high = ulHwlHighPartRelocs(cb);
  // The packet is a header, the register number 528 and the address, so the relocation names dword
  // 2, where the address sits. The 528 that starts ulReg515 is a register value and has nothing to
  // do with this number.
  bCmdBufWritePacketWith(cb, 3, 1, TRUE, [&](ULONG* at) {
    vHwlAddReloc(cb, at, 2, handle, start, kRelocPixelProgram, 0, high);
    at[0] = Type3Header(PKT3_SET_CONTEXT_REG, 2);
    at[1] = 528;
    at[2] = start;
  });
  const ULONG resources[2] = {0x10000001, 2};
  bHwlEmitRegs(cb, PKT3_SET_CONTEXT_REG, 532, resources, 2, TRUE);
  vHwlEmitCtxReg(cb, 143, p->ulReg143);
  vHwlEmitCtxReg(cb, 488, p->ulReg488);
  const bool exports = (flags & 0x20) && ulGetRenderState(c, RS_COLORWRITEENABLE) != 0;
  // The record is reused between calls, so bit 11 is set or cleared each time. From its starting
  // value of 528, the word becomes 2576 when flag 0x20 is on and colour writes are enabled.
  p->ulReg515 = exports ? p->ulReg515 | 1u << 11 : p->ulReg515 & ~(1u << 11);
  vHwl6EmitCtxReg515(cb, p->ulReg515);
  vHwlEmitCtxReg(cb, 435, p->ulReg435);
  vHwlEmitCtxReg(cb, 436, p->ulReg436);
}

void vHwl6ProfileNullPixelProgram(D3dContext* c, Hwl6ContextState* s, ULONG flags) {
  const Hwl6Program* bound = s->pBoundPixelProgram;
  if (!bound) return;
  const ULONG kind = bound->Info.ulShaderKind;
  // Kinds 0 to 3 map to bits 16 to 19. A larger kind is turned away first, since its shift would
  // land in the instruction-count field above them.
  if (kind > 3 || !(flags & (1u << (16 + kind)))) return;
  const bool alphaKill = (bound->Info.ulDepthShaderWord & 0x40) || ulGetRenderState(c, RS_ALPHATESTENABLE);
  // Bit 14 keeps programs that may discard pixels, judged by their depth-shader word or by alpha
  // testing being on.
  if ((flags & (1u << 14)) && alphaKill) return;
  // Bits 20 to 27 give the smallest instruction count to replace, with 0 meaning no minimum. Flags
  // 0x00A10000 replace kind 0 programs of 10 or more instructions and leave one with 9 in place.
  const ULONG least = (flags >> 20) & 0xFF;
  if (least && bound->Info.ulInstructionCount < least) return;
  vHwl6EmitNullPixelProgram(c, s, flags);
}
