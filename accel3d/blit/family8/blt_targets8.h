// Family-8 surface and program bindings of a batch: colour and depth targets, source resources,
// programs, sample locations and the support check, with the format questions they need.
#pragma once
#include <cstdint>

class BltContext8;
class BltFormatTable;
class BltPacketWriter8;
struct BltOpState;
struct BltProgramEntry;
struct BltSurfaceDesc;

// ---- format questions (codes 1 to 153; slot is the plane of a planar format) ----
uint32_t IsRenderable8(uint32_t format);
uint32_t HwFormat8(uint32_t format, uint32_t slot);
uint32_t HwTexFormat8(uint32_t format, uint32_t slot);
// 3 for depth codes with a 32-bit float depth, 2 for 38, 1 for 45 and 46, else 0.
uint32_t DepthFormat8(uint32_t format);
uint32_t HasStencil8(uint32_t format);
uint32_t BlendBypass8(const BltFormatTable& table, uint32_t format);
uint32_t BlendClamp8(const BltFormatTable& table, uint32_t format);
uint32_t RoundMode8(const BltFormatTable& table, uint32_t format);
uint32_t ChannelSelect8(const BltFormatTable& table, uint32_t format, uint32_t channel, uint32_t slot);
uint32_t IsSrgbCapable8(const BltFormatTable& table, uint32_t format);
// log2 of the bytes per element, 0 when that is not a power of two.
uint32_t ElementSizeCode8(uint32_t bytesPerElement);
// The planar source formats: 145 to 153 but 147.
bool IsPlanar8(uint32_t format);

// ---- programs ----
constexpr uint32_t BLT8_NO_PROGRAM = 0xFFFFFFFF;
struct BltProgramChoice8 {
    uint32_t Vertex, Pixel;  // vertex 0-3, pixel 0-57, or BLT8_NO_PROGRAM
};
uint32_t ResolveProgram8(const BltOpState& op, uint32_t samples);
uint32_t FilterProgram8(const BltOpState& op, uint32_t samples);
uint32_t CopyProgram8(const BltFormatTable& table, const BltOpState& op);
BltProgramChoice8 ProgramsOf8(const BltFormatTable& table, const BltOpState& op);
void BindProgram(BltPacketWriter8& w, const BltProgramEntry& entry);

// ---- register words ----
constexpr uint32_t BLT8_TARGET_WORDS = 15;
constexpr uint32_t BLT8_RESOURCE_WORDS = 8;
void ColorTargetWords8(const BltContext8& context, const BltSurfaceDesc& d, uint32_t i, uint32_t words[15]);
void TextureResourceWords8(const BltContext8& context, const BltOpState& op, const BltSurfaceDesc& q, uint32_t i,
                           uint32_t words[8]);
void BufferResourceWords8(const BltContext8& context, const BltSurfaceDesc& q, uint64_t offset, uint32_t words[8]);
// The HTILE surface word and the preload word of a depth target with metadata.
void HtileWords8(uint32_t preloadBudget, const BltSurfaceDesc& p, uint32_t* surfaceWord, uint32_t* preloadWord);
// Whether the source in slot i is read with degamma.
bool SampledWithDegamma8(const BltOpState& op, uint32_t i);

uint32_t CheckTarget(const BltContext8& context, const BltSurfaceDesc& d);
uint32_t CheckSupport(BltContext8& context, const BltOpState& op);
void SetColorTargets(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetLinearTarget(BltContext8& context, BltPacketWriter8& w, const BltOpState& op, uint32_t target,
                     uint64_t byteOffset);
void SetDepthTarget(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetResources(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
// Texture resource of one slot, and buffer resource of one slot at a byte offset.
void SetTextureResource(BltContext8& context, BltPacketWriter8& w, const BltOpState& op, const BltSurfaceDesc& q,
                        uint32_t i);
void SetBufferResource(BltContext8& context, BltPacketWriter8& w, const BltSurfaceDesc& q, uint32_t i,
                       uint64_t offset);
// 4 when the chip's table lacks a program the operation selects (nothing is written then).
uint32_t CheckPrograms(const BltContext8& context, const BltOpState& op);
void SelectPrograms(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetSampleLocations(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
// Shadow sample configuration of a multisample pass.
void SetMultisampleConfig(BltContext8& context, const BltOpState& op);
