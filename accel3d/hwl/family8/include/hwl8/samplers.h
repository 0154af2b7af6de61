// Family-8 sampler words: the translation tables and the builders of the three-dword sampler
// descriptor, the compare-format set and the fold of texture-stage changes into the validation word.
// The sampler and texture-resource emitters of the state check build on these.
#pragma once
#include <cstddef>

#include "d3d/d3d_surfaces.h"
#include "win/types.h"

struct D3dContext;

constexpr ULONG HWL8_SAMPLER_VERTEX_KIND = 1;
constexpr ULONG HWL8_MIN_ANISOTROPIC = 3;  // Direct3D filter type
constexpr ULONG HWL8_MIP_LINEAR = 2;

// What the builders read of one sampler; the emitters take it from the front end's sampler record.
struct Hwl8SamplerState {
  ULONG aulAddress[3];  // U, V, W
  ULONG ulMagFilter, ulMinFilter, ulMipFilter;
  FLOAT fLodBias;
  ULONG ulMaxMipLevel;
  ULONG ulMaxAnisotropy;
  ULONG ulBorderColor;  // A8R8G8B8
  ULONG bSrgb;
};

ULONG ulHwl8AddressCode(ULONG mode);
ULONG ulHwl8FilterCode(ULONG filter);
ULONG ulHwl8MipCode(ULONG filter);
ULONG ulHwl8AnisotropyCode(ULONG maxAnisotropy);

// Word 0 bits 0-8, the cube-map bit (29) and the kind bit (31) of word 2; TRUE when a mode is the
// border mode (code 6), for the kind's border mask.
BOOL bHwl8SetAddressModes(ULONG* words, const Hwl8SamplerState& s, ULONG kind, BOOL cubeMap);
// Border kind in word 0 bits 20-21: 0, 1, 2 for transparent black, opaque black, opaque white;
// otherwise 3 and the four floats the border-colour registers take (red, green, blue linear when
// sRGB). Answers the kind.
ULONG ulHwl8SetBorderColor(ULONG* words, const Hwl8SamplerState& s, FLOAT* rgba);
void vHwl8SetAnisotropy(ULONG* words, const Hwl8SamplerState& s);
// The LOD bias with the supersampling adjustment: b − 0.4 log2(s) when "ASE" is on, s > 1, the
// context flag 0x200 is set and the supersampling word is 1.
FLOAT eHwl8LodBias(FLOAT bias, BOOL ase, ULONG samples, BOOL flag200, ULONG superSampleWord);
// Word 0 filters, word 1 maximum level, word 2 LOD bias and point bit; then the anisotropy fields.
void vHwl8SetFiltersAndLod(ULONG* words, const Hwl8SamplerState& s, FLOAT lodBias, ULONG appId);
BOOL bHwl8IsCompareFormat(ULONG d3dFormat);
// Folds the changed texture stages into the validation word and clears their change flags.
LONG lHwl8NoteStageChanges(D3dContext* context, ULONG* validationWord);

// ---- texture resources and the sampler emitters (textures.cpp) ----

struct DeviceRecord;
struct SurfRecord;
struct CmdBuf;
struct HwlContextState;

constexpr ULONG HWL8_RESOURCE_WORDS = 8;
constexpr ULONG HWL8_PIXEL_SAMPLERS = 16;
constexpr ULONG HWL8_VERTEX_SAMPLERS = 4;
constexpr ULONG HWL8_PIXEL_RESOURCE_BASE = 0;
constexpr ULONG HWL8_VERTEX_RESOURCE_BASE = 176;  // dword offset 1408

// The family's texture record: the front end's words, then the descriptor slot 35 builds once.
struct Hwl8TexRecord {
  TexRecord Base;
  ULONG aulResource[HWL8_RESOURCE_WORDS];
};
static_assert(offsetof(Hwl8TexRecord, aulResource) == sizeof(TexRecord));
constexpr ULONG HWL8_TEXTURE_BYTES = sizeof(Hwl8TexRecord);
inline ULONG* pHwl8TexResource(TexRecord* t) { return reinterpret_cast<Hwl8TexRecord*>(t)->aulResource; }
inline const ULONG* pHwl8TexResource(const TexRecord* t) {
  return reinterpret_cast<const Hwl8TexRecord*>(t)->aulResource;
}

extern "C" HRESULT APIENTRY dHwl8BuildTextureDesc(DeviceRecord* device, SurfRecord* surface);
// kind 0: the 16 pixel samplers; HWL8_SAMPLER_VERTEX_KIND: the 4 vertex samplers.
void vHwl8EmitSamplers(D3dContext* context, HwlContextState* state, ULONG kind);
void vHwl8EmitTextureResource(HwlContextState* state, D3dContext* context, const ULONG* samplerRecord,
                              ULONG* descriptor, ULONG* samplerWords, ULONG index, ULONG resourceBase);
void vHwl8EmitResourceWithRelocs(ULONG resourceBase, CmdBuf* cmdbuf, ULONG hAlloc, const ULONG* descriptor,
                                 ULONG index);
