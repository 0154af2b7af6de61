// Family-6 surface register words: what the colour, depth, texture and buffer bindings write,
// as plain functions of a surface descriptor so the pass writers only place them.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"
#include "blt_format6.h"

constexpr uint32_t BLT6_LINEAR_BUFFER_SIZE_WORD = 0x1FFFF;
constexpr uint32_t BLT6_TEXTURE_WORDS = 7;
constexpr uint32_t BLT6_SAMPLER_WORDS = 3;

// Slice and pitch fields; a surface that is not a whole number of 64-element tiles gets
// the slice field all ones.
uint32_t ColorSizeWord6(uint32_t pitch, uint32_t paddedHeight);
uint32_t SurfaceBaseWord6(const BltSurfaceDesc& s, uint64_t offset);  // (address + offset) >> 8 | swizzle
uint32_t ColorViewWord6(const BltSurfaceDesc& s, uint64_t offset);
uint32_t SliceWord6(uint32_t sliceIndex);  // slice start and slice maximum

struct BltColorInfo6 {
    uint32_t Slot;
    bool C15;
    bool FirstSourceLinear;
};
uint32_t ColorInfoWord6(const BltFormatTable& table, const BltSurfaceDesc& t, const BltColorInfo6& how);

uint32_t DepthInfoWord6(const BltSurfaceDesc& d);
uint32_t DepthPreloadWindow6(const BltSurfaceDesc& d, uint32_t setting2);
// The HTILE surface word and its preload window; both 0 without metadata.
void DepthMetaWords6(const BltSurfaceDesc& d, uint32_t setting2, bool w19, uint32_t* surface, uint32_t* preload);

struct BltTextureHow6 {
    uint32_t Resource;  // resource index, also the format plane
    uint32_t Setting5;  // request-size choice 0..3
    bool Srgb;
    // The dither texture's one channel read as red, green and blue, alpha as 0: the format's own
    // selects read green and blue as 1, which would saturate them.
    bool Dither = false;
};
void TextureResourceWords6(const BltFormatTable& table, const BltSurfaceDesc& s, const BltTextureHow6& how,
                           uint32_t words[BLT6_TEXTURE_WORDS]);
void BufferResourceWords6(const BltFormatTable& table, const BltSurfaceDesc& s, uint64_t offset,
                          uint32_t words[BLT6_TEXTURE_WORDS]);
// Sampler word 0: clamp on three axes, point or bilinear filtering, no volume or mip filter.
uint32_t SamplerWord6(uint32_t clampX, uint32_t clampY, uint32_t clampZ, bool bilinear);

class BltPacketWriter6;

// Target flags of a colour or depth base relocation.
uint32_t TargetRelocFlags6(uint32_t sampleIndex, const BltSurfaceDesc& t);

// The binding writers: each address word is preceded by its relocation.
struct BltColorBaseHow6 {
    uint32_t Target;
    uint32_t TargetFlags;
    bool W12;
    uint32_t DeviceId;
};
void WriteColorBase(BltPacketWriter6& w, const BltSurfaceDesc& t, uint64_t offset, const BltColorBaseHow6& how);
void WriteTextureResource(BltPacketWriter6& w, const BltFormatTable& table, const BltSurfaceDesc& s,
                          const BltTextureHow6& how);
void WriteBufferResource(BltPacketWriter6& w, const BltFormatTable& table, const BltSurfaceDesc& s,
                         uint32_t resource, uint64_t offset);

// The pass bindings of a 3D-engine batch, on the pass's family-6 context.
class BltContext6;
struct BltOpState;
void WriteColorTargets(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void WriteDepthTarget(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void WriteSources(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
// Per rectangle of a row-split pass: the addresses move on to the rectangle about to be drawn.
void UpdateRowAddresses(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void WriteSamplers(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
