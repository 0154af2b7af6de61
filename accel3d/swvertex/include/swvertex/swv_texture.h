// The texture sampler that generated code calls for a vertex texture instruction, and the four texture
// services it reads textures through.
#pragma once
#include "swvertex/swv_il.h"
#include "win/types.h"

// What the texture description service fills; a handle of 0 means no texture.
struct SwvTextureDesc {
  DWORD hTexture;
  DWORD ulWidth;
  DWORD ulHeight;
  DWORD ulDepth;  // volume depth; cube maps: bytes between faces; dimensions 8, 9, 12: a byte offset
  DWORD ulLevels;
  DWORD ulFormat;  // 0-3: texels of 4, 16, 4 and 1 bytes
};
static_assert(sizeof(SwvTextureDesc) == 24);

enum : DWORD { SWV_TEX_WRAP, SWV_TEX_MIRROR, SWV_TEX_CLAMP, SWV_TEX_BORDER, SWV_TEX_MIRROR_ONCE };
enum : DWORD { SWV_TEX_FILTER_NONE, SWV_TEX_FILTER_POINT, SWV_TEX_FILTER_LINEAR };

struct SwvSamplerState {
  DWORD ulMinFilter;
  DWORD ulMagFilter;
  DWORD ulMipFilter;
  DWORD aulAddress[3];  // u, v, w
  float fMinLod;
  float fMaxLod;
  float fLodBias;
  DWORD ulUnused;
  DWORD ulCompare;  // 0 never .. 7 always; the reference is compared with the texel
  float afBorder[4];
};
static_assert(sizeof(SwvSamplerState) == 60);

// A level mapping: the service fills the pointer and the bytes it maps, so that no tap reads past them.
struct SwvLevelMap {
  DWORD hTexture;
  DWORD ulLevel;
  DWORD cjMapped;
};

using PFN_SwvTextureDesc = void (*)(DWORD ulResource, SwvTextureDesc* pDesc);
using PFN_SwvSamplerState = void (*)(DWORD ulSampler, SwvSamplerState* pState);
using PFN_SwvMapLevel = void (*)(SwvLevelMap* pMap, const BYTE** ppbTexels);
using PFN_SwvUnmapLevel = void (*)(const BYTE* pbTexels);

struct SwvTextureServices {
  PFN_SwvTextureDesc pfnDescribe;
  PFN_SwvSamplerState pfnSamplerState;
  PFN_SwvMapLevel pfnMap;
  PFN_SwvUnmapLevel pfnUnmap;
};
static_assert(sizeof(SwvTextureServices) == 16);

// The services live in one pool entry of every register-file copy, which the pool fill leaves alone.
constexpr DWORD SWV_POOL_TEXTURE_SERVICES = 175;
// Batch-record words of a texture instruction: the lanes it may write (all ones outside conditional
// regions), then each source's four components in four lanes, 64 bytes a source.
constexpr LONG SWV_BR_TEX_LANES = 0x870, SWV_BR_TEX_SOURCES = 0x880;
constexpr DWORD SWV_TEX_MAX_SOURCES = 3;

struct SwvExecContext;
// Writes the services into every worker copy's pool; null services sample as no texture.
void vSwvSetTextureServices(SwvExecContext* pContext, const SwvTextureServices* pServices);

// One vertex: sources[k] is source k's x, y, z, w. Fills result words (floats, or integers for a resource
// query that asks them) and answers the components it wrote.
DWORD ulSwvSampleVertex(const SwvTextureServices* pServices, const SwvIlInstr* pInstr, const float (*pafSources)[4],
                        DWORD ulSources, DWORD* pulResult);

// ecx = the batch record, edx = the decoded instruction; on the stack the destination register (its x
// component) and scratch slot 0 of the constant pool in the running register file, removed by the sampler.
// Generated code does not keep the stack aligned, so the sampler realigns its own.
using PFN_SwvSampleTexture = void(FASTCALL*)(void* pBatch, const SwvIlInstr* pInstr, BYTE* pbDest,
                                             const BYTE* pbSources);

__attribute__((force_align_arg_pointer)) void FASTCALL dSwvSampleTexture(
    void* pBatch, const SwvIlInstr* pInstr, BYTE* pbDest, const BYTE* pbSources);
