// Holders: a compiler handle's owner of its target object, one pointer per shader-type group. The
// hardware holders point all four at one target; the IL holder three (it has no type-3 target).
#pragma once

#include <cstdint>

#include "chip_info.h"

struct ChipHolder {
  ChipInfo* slots[4] = {};  // by ShaderGroupSlot: pixel, vertex-like (0, 4, 5), type 2, type 3

  virtual ~ChipHolder() = default;
  // Activation operations, in table order: each sets its target's register-type map.
  virtual void ActivatePixel(CompileContext& c);
  virtual void ActivateVertex(CompileContext& c);
  virtual void ActivateType2(CompileContext& c);
  virtual void ActivateType3(CompileContext& c);
  // The group's operation by its slot (ShaderGroupSlot); a slot above 2 takes the type-3 one.
  void ActivateGroup(uint32_t group, CompileContext& c);

  ChipInfo* PixelTarget() const { return slots[kSlotPixel]; }
  ChipInfo* VertexTarget() const { return slots[kSlotVertexLike]; }
  ChipInfo* Type2Target() const { return slots[kSlotType2]; }
  ChipInfo* Type3Target() const { return slots[kSlotType3]; }

  // Build the holder and its target in the context (the context owns both from the first
  // allocation on, so a failure part-way leaves nothing that destroy does not free).
  static void ConstructGen1(CompileContext& c);
  static void ConstructGen2(CompileContext& c);
  static void ConstructGen3(CompileContext& c);

  // Makes the shader type's target current and activates its map. A type without a target or
  // without an output view (3 on the IL holder, 6 and above) fails with internal code 13.
  void ActivateShaderType(uint32_t shaderType, CompileContext& c);
  // Frees the vertex target and a different pixel target: model, table copy, policy, target.
  void ReleaseTarget(CompileContext& c);
};

struct ChipHolderIl : ChipHolder {
  void ActivateVertex(CompileContext& c) override;
  void ActivateType2(CompileContext& c) override;
  void ActivateType3(CompileContext&) override {}
  static void Construct(CompileContext& c);
};

// The three fixed register-type maps of the hardware targets and the IL-output target's map.
const IlRegTypePair* PixelRegTypeMap();
const IlRegTypePair* VertexRegTypeMap();
const IlRegTypePair* Type2RegTypeMap();
const IlRegTypePair* IlOutputRegTypeMap();

// Frees a target and what it owns; null members are skipped.
void FreeTargetObject(ChipInfo* target, CompileContext& c);
