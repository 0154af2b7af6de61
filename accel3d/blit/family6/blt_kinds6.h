// Family-6 per-kind draw state: which programs each operation kind binds and how, the register
// shadow setters, the state and constants of each kind, the state common to every batch, and the
// draw of one rectangle (positions, texture coordinates, clip groups, draw packets).
#pragma once
#include <cstdint>
#include "blit/bltlib.h"
#include "blt_state6.h"

class BltPacketWriter6;
struct BltOpState;
struct BltProgramEntry;

constexpr uint32_t BLT6_NO_PROGRAM = 0xFFFFFFFF;

// The programs of a pass: vertex 0-2 and pixel 0-56, or BLT6_NO_PROGRAM for kinds without.
struct BltProgramChoice6 {
    uint32_t Vertex, Pixel;
    bool PixelFirst;  // kinds 7 and 14 bind the pixel program first
};
uint32_t ResolveProgram6(const BltOpState& op, uint32_t samples);
uint32_t CopyProgram6(const BltContext6& ctx, const BltOpState& op);
BltProgramChoice6 ProgramsOf6(const BltContext6& ctx, const BltOpState& op);

void BindProgram(BltContext6& ctx, BltPacketWriter6& w, const BltProgramEntry& entry);
// Refuses a pass whose program did not compile, before anything is written.
uint32_t CheckPrograms6(const BltContext6& ctx, const BltOpState& op);
void ChoosePrograms(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);

// Shadow-word setters.
void SetDepthTest(BltRegShadow6& s, uint32_t write, uint32_t function, uint32_t clear, uint32_t fill32);
void SetExportMode(BltRegShadow6& s, uint32_t a, uint32_t b);
void SetShaderZOrder(BltRegShadow6& s, uint32_t a);
void SetShaderZExport(BltRegShadow6& s, uint32_t a);
void SetShaderBit6(BltRegShadow6& s, uint32_t a);
void SetSpecialOp(BltRegShadow6& s, uint32_t f);
void SetSamplerClamp(BltRegShadow6& s, uint32_t k, uint32_t c);
void SetSamplerBorder(BltRegShadow6& s, uint32_t k, uint32_t v);
void SetSamplerKey(BltRegShadow6& s, uint32_t k);
void SetRop(BltRegShadow6& s, uint32_t option);
void SetDstKey(BltRegShadow6& s, uint32_t key);
void SetStencilMark(BltRegShadow6& s, const BltOpState& op);
void SetStencilClear(const BltContext6& ctx, BltRegShadow6& s, const BltOpState& op);

// (r, g, b, key word) and (tolerance, 0, 0, 0) of a source colour key in its format.
void UnpackColorKey(uint32_t format, uint32_t key, uint32_t out[8]);

// The kinds family 6 draws nothing for, and the inputs a kind's tables have no entry for: 4
// (nothing written), checked before a batch starts.
uint32_t CheckKindInput6(const BltContext6& ctx, const BltOpState& op);

void SetKindState(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void SetCommonState(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void SetSampleLocations(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void SetPatternScissors(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
uint32_t SetMultisampleState(BltContext6& ctx, const BltOpState& op);

void ResolveExtras(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
void WritePositions(BltContext6& ctx, const BltOpState& op, uint32_t k);
void WriteTexCoords(BltContext6& ctx, const BltOpState& op, uint32_t k);
void WriteClipGroup(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op, uint32_t first, uint32_t count);
void DrawOne(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op);
