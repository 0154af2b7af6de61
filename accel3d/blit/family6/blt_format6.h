// Family-6 format questions: what the surface and resource register words need of a format,
// answered from the shared format table. C15 is the device's capability bit of the same name.
#pragma once
#include <cstdint>
#include "../src/blt_format.h"

uint32_t IsRenderable6(uint32_t code);
uint32_t HwTexFormat6(uint32_t code, uint32_t slot);  // slot: the plane of a planar format
uint32_t HwFormat6(uint32_t code, uint32_t slot);
uint32_t DepthFormat6(uint32_t code);
uint32_t IsSigned6(const BltFormatTable& table, uint32_t code, uint32_t channel);
uint32_t NumberType6(const BltFormatTable& table, uint32_t code);
uint32_t NumberFormat6(const BltFormatTable& table, uint32_t code);
uint32_t NotNormalised6(const BltFormatTable& table, uint32_t code);
uint32_t BlendBypass6(const BltFormatTable& table, uint32_t code);
uint32_t BlendClamp6(const BltFormatTable& table, uint32_t code);
uint32_t BlendFloat32_6(const BltFormatTable& table, uint32_t code, bool c15);
uint32_t SourceFormat6(const BltFormatTable& table, uint32_t code, bool c15);
uint32_t ComponentSwap6(const BltFormatTable& table, uint32_t code);
uint32_t ChannelSelect6(const BltFormatTable& table, uint32_t code, uint32_t channel, uint32_t slot);
uint32_t EndianCode6(uint32_t word);
uint32_t CanReadSrgb6(const BltFormatTable& table, uint32_t code);
