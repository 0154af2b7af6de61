// Family-8 surface and program bindings of a batch: colour and depth targets, source resources,
// programs, sample locations and the support check, with the format questions they need.
// Not built yet beyond the format questions the device uses: the support check passes every
// batch and the binding steps write nothing.
#pragma once
#include <cstdint>

class BltContext8;
class BltPacketWriter8;
struct BltOpState;

// 3 for depth codes with a 32-bit float depth, 2 for 38, 1 for 45 and 46, else 0.
uint32_t DepthFormat8(uint32_t format);
// log2 of the bytes per element, 0 when that is not a power of two.
uint32_t ElementSizeCode8(uint32_t bytesPerElement);

uint32_t CheckSupport(BltContext8& context, const BltOpState& op);
void SetColorTargets(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetLinearTarget(BltContext8& context, BltPacketWriter8& w, const BltOpState& op, uint32_t target,
                     uint64_t byteOffset);
void SetDepthTarget(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetResources(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SelectPrograms(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
void SetSampleLocations(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
