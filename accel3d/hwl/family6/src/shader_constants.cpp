// Family-6 vertex booleans and fixed-function pixel constant groups.
#include "hwl6/shader_constants.h"

#include "hwl/packets.h"
#include "hwl6/textures.h"

// Takes bits 25 to 27 of the fifth resource word, so 0x0A000000 gives 5. A null surface, or one
// without a texture record, gives 0. The colour-key fill below gets this function as its callback.
ULONG ulHwl6TextureWSelect(const SurfRecord* s) {
  auto* t = s ? static_cast<TexRecord*>(s->pTexRecord) : nullptr;
  return t ? pHwl6TexHw(t)->aulResource[4] >> 25 & 7 : 0;
}

void vHwl6EmitFfPixelConsts(D3dContext* c, Hwl6ContextState* s) {
  HwlFfConstGroups& g = s->FfConsts;
  const ULONG* p = g.aulPlacement;
  const ULONG v = s->ulValidation;
  CmdBuf* cb = c->pCmdBuf;
  if (v & HWL6_VALIDATE_FF_BUMP) {
    vHwlFfFillBumpLuminance(c, &g);
    vHwlFfWriteGroup(cb, p[FFG_BUMP], &g.afBump[0][0], ulHwlFfGroupCount(p[FFG_BUMP]));
    vHwlFfWriteGroup(cb, p[FFG_LUMINANCE], &g.afLuminance[0][0], ulHwlFfGroupCount(p[FFG_LUMINANCE]));
  }
  if (v & HWL6_VALIDATE_FF_STAGE) {
    vHwlFfFillStageColors(c, &g);
    vHwlFfWriteGroup(cb, p[FFG_STAGE], &g.afStage[0][0], ulHwlFfGroupCount(p[FFG_STAGE]));
  }
  if (v & HWL6_VALIDATE_FF_TEXFACTOR) {
    vHwlFfFillTexFactor(c, &g);
    // The group count just decides whether the single factor row goes out; the key group does the
    // same with HWL_FF_STAGES rows.
    vHwlFfWriteGroup(cb, p[FFG_TEXFACTOR], g.afTexFactor, ulHwlFfGroupCount(p[FFG_TEXFACTOR]) ? 1 : 0);
  }
  if (v & HWL6_VALIDATE_FF_KEY) {
    vHwlFfFillColorKeys(c, &g, ulHwl6TextureWSelect);
    vHwlFfWriteGroup(cb, p[FFG_KEY], &g.afKey[0][0], ulHwlFfGroupCount(p[FFG_KEY]) ? HWL_FF_STAGES : 0);
  }
  // 0x1E0 is bits 5 to 8; the other validation bits stay as they are.
  s->ulValidation &= ~0x1E0u;
}

// Sends the groups as they were last filled, without filling them again; vHwl6UploadAluConsts uses
// it when it rewrites the ALU constants.
void vHwl6ReemitFfPixelConsts(D3dContext* c, Hwl6ContextState* s) {
  if (c && s) vHwlFfWriteAll(c->pCmdBuf, s->FfConsts);
}

void vHwl6EmitVertexBools(Hwl6ContextState* s, D3dContext* c) {
  ULONG& word = s->aulBoolConst[1];
  // At most 16 booleans are taken, and bits from n upward keep their old value: booleans 1, 0, 1
  // over 0xFF give 0xFD.
  const ULONG n = c->ulVertexBoolCount < 16 ? c->ulVertexBoolCount : 16;
  for (ULONG i = 0; i < n; ++i) {
    if (c->aulVertexBool[i]) word |= 1u << i;
    else word &= ~(1u << i);
  }
  bHwlEmitReg(c->pCmdBuf, PKT3_SET_BOOL_CONST, 1, word, TRUE);
}

// After a change of vertex path every constant goes out again, from the list the flush reads.
void vHwl6ReloadVertexConsts(Hwl6ContextState* s, BOOL reload, D3dContext* c) {
  if (reload) {
    // One range from 0 to 256 replaces whatever ranges were pending.
    c->Consts.aulVertexRange[0][0] = 0, c->Consts.aulVertexRange[0][1] = 256;
    c->Consts.ulVertexRangeCount = 1;
  }
  vHwl6FlushVertexConstRanges(s, c);
}

void vHwl6EmitVertexFloatConsts(D3dContext* c, Hwl6ContextState* s) {
  vHwl6ReloadVertexConsts(s, s->bConstantsRestart ? TRUE : FALSE, c);
  // Dropped once the reload is out, so the next call does not force the full range again.
  s->bConstantsRestart = 0;
}
