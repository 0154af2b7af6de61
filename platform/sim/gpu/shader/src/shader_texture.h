// Texture resources, samplers and filtering for the shader core's texture fetches.
#pragma once

#include <string>

#include "sim/gpu/shader_core.h"
#include "sim/gpu/surface_layout.h"

namespace sim::gpu::detail {

struct TextureDesc {
  ULONG dimension = 1;  // 0 1D, 1 2D, 2 volume, 3 cube
  ULONG family = 8;     // 6: the first generation's seven words
  ULONG tiling = 0;     // tile or array mode
  ULONG width = 1, height = 1, depth = 1, pitch = 8;  // pitch in texels, or in blocks for block formats
  ULONG format = 0;
  ULONG lastLevel = 0;
  bool buffer = false;  // the words hold a buffer resource, which a texture fetch cannot read
  ULONGLONG base = 0, mipBase = 0;
  ULONG signs = 0, numberFormat = 0, selects = 0;  // the component word
  // The base words as written: a tiled level's pipe and bank swizzles sit in their low bits.
  ULONG baseWord = 0, mipWord = 0;
  bool depthOrder = false, nonDisplayOrder = false;
  // Family 8's macro-tile parameters.
  ULONG tileSplit = 2048, tileBanks = 4, bankWidth = 1, bankHeight = 1, macroAspect = 1;
  // A tiled texture's level-0 layout on the board (set by PlaceTexture).
  bool tiled = false;
  SurfaceDesc layout;
};

struct SamplerDesc {
  ULONG clamp[3] = {};
  ULONG magFilter = 0, minFilter = 0, mipFilter = 0;
  ULONG border = 0;  // 0 transparent black, 1 opaque black, 2 opaque white, 3 register colour
  float maxLod = 15.0f, lodBias = 0.0f;
  // The first generation's chroma key: a texel whose element equals `key`, alpha and all, in the
  // texture's own format, discards the pixel that samples it.
  bool chromaKey = false;
  ULONG key = 0;
};

// The first generation's seven resource words and sixteen sampler words, or the later eight and three.
void DecodeTextureResource(bool firstLayout, const ULONG* w, TextureDesc* out);
void DecodeSampler(bool firstLayout, const ULONG* w, SamplerDesc* out);

// Why a texture cannot be sampled (null when it can): a buffer resource or an unknown format.
const char* TextureUnsupported(const TextureDesc& t);

// Lays a tiled texture out on the board's `tiling` (null: none handed over) through the surface
// layouts, as the colour targets are; false with `why` for a layout they give no meaning for.
bool PlaceTexture(TextureDesc* t, const TilingConfig* tiling, std::string* why);

// The cube-map face of a direction: the x face when |x| is the largest, else y when |y| is at
// least |x| and above |z|, else z; faces 0-1 x, 2-3 y, 4-5 z, the negative one odd. sc and tc
// are the face's coordinates before the division by the major axis ma.
struct CubeFace {
  ULONG face;
  float sc, tc, ma;
};
CubeFace CubeFaceOf(float x, float y, float z);
// A vector's (sc, tc) on a given face: how a gradient moves across the face its coordinate picked.
void CubeFaceAxes(ULONG face, float x, float y, float z, float* sc, float* tc);

struct SampleFault {
  bool memory = false;
  ULONGLONG address = 0;
  std::string layout;  // not empty: a texel the layouts cannot place
  std::string notModelled;  // not empty: a sample the model gives no meaning for
  bool keyed = false;       // the sample read a texel at the sampler's chroma key
};

// One filtered sample at normalised (u, v) and level of detail `lod`; `w` is a volume's normalised
// depth or a cube's face number. The four components after the resource's selects. False when a
// memory read fails or a texel cannot be placed.
bool SampleTexture(const TextureDesc& t, const SamplerDesc& s, ShaderMemory* mem, float u, float v, float w, float lod,
                   float out[4], SampleFault* fault);

}  // namespace sim::gpu::detail
