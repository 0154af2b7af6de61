// Texture-stage and sampler state: stored by state number in each stage's and sampler's block, with
// the block's dirty bit. Legacy translation, filters and texture records join here.
#include "d3d_parts.h"
#include "d3d_private.h"

void vSetTextureStageState(D3dContext* ctx, ULONG stage, ULONG state, ULONG value) {
  if (stage >= D3D_STAGES || state >= D3D_STAGE_WORDS) return;
  ctx->aulStage[stage][state] = value;
  ctx->ulStageDirtyMask |= 1u << stage;
}

void vSetSamplerState(D3dContext* ctx, ULONG sampler, ULONG state, ULONG value) {
  if (sampler >= D3D_SAMPLERS || state >= D3D_SAMPLER_WORDS) return;
  ctx->aulSampler[sampler][state] = value;
  if (sampler < 16) ctx->ulSamplerDirtyMask |= 1u << sampler;
}

// Without texture records a handle is only remembered in the sampler's block.
HRESULT dTexBindStage(D3dContext* ctx, ULONG stage, ULONG handle) {
  if (stage >= D3D_SAMPLERS) return E_INVALIDARG;
  vSetSamplerState(ctx, stage, 0, handle);
  return S_OK;
}

// Bound textures are handles only: nothing to make ready or promote until texture records exist.
void vTexFlushForDraw(D3dContext*) {}
void vTexAnisoPromote(D3dContext*) {}
