// Constants in translation: the driver's constants for the reader and as literal values, and the
// load of a float constant register read as a source.
#include "chip_info.h"
#include "compile_context.h"
#include "compile_handle.h"
#include "il_reader.h"
#include "il_translate.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// The driver constant set of the graph's shader type: the first (selector true) for types 0, 2, 4
// and 5, the second for types 1 and 3.
bool FirstConstantSet(const ShaderGraph* g) { return !(g->shaderType == 1 || g->shaderType == 3); }

// Views the instruction's classData as literal words. The mask bit marks the component as defined,
// so storing component 2 sets 0x4 and leaves the other pairs alone; storing a component again
// replaces its pair.
void StoreLiteral(IrInst* def, uint32_t component, uint32_t kind, uint32_t value) {
  auto* w = reinterpret_cast<LiteralWords*>(def->classData);
  w->mask |= 1u << component;
  w->pairs[component] = {kind, value};
}

// Translates the IL type to the register table's type before the lookup. The result can be null,
// so each caller tests it before asking for a definition.
VirtualReg* FindConstReg(ShaderGraph* g, uint32_t ilType, int32_t number) {
  return g->regTable->Find(g->TargetTableEntry(ilType), number, 0);
}

// Takes the first entry of the register's definition list. Only a register with no list or an
// empty one goes to the table, keyed by its type and number.
IrInst* DefinitionOf(ShaderGraph* g, VirtualReg* r) {
  if (r->defs && r->defs->size) return reinterpret_cast<IrInst*>(r->defs->data[0]);
  return g->regTable->LiteralDefFor(r->type, r->number);
}

}  // namespace

// Hands the driver's constants to the reader; without a compiler handle there are none and the
// reader is left as it was. Bool and vector constants are numbered by their position in the set,
// while an indexed constant is registered under the number the driver returns in b.
void ShaderGraph::LoadDriverConstants(IlReader* reader) {
  const ScCompiler* h = context->handle;
  if (!h) return;
  const bool set = FirstConstantSet(this);
  for (uint32_t i = 0, n = ScInputBoolConstCount(h, set); i < n; ++i) {
    uint32_t v;
    ScInputGetBoolConst(h, set, i, &v);
    reader->AddBoolConst(int32_t(i), v != 0);
  }
  for (uint32_t i = 0, n = ScInputVectorConstCount(h, set); i < n; ++i) {
    uint32_t v[4];
    ScInputGetVectorConst(h, set, i, v);
    reader->AddVectorConst(int32_t(i), v[0], v[1], v[2], v[3]);
  }
  for (uint32_t i = 0, n = ScInputIndexedConstCount(h, set); i < n; ++i) {
    uint32_t v[4], b, a;
    ScInputGetIndexedConst(h, set, i, v, &b, &a);
    reader->AddIndexedConst(int32_t(b), v[0], v[1], v[2], v[3]);
  }
}

// Returns 0 only when create is false and the register does not exist. An IL type outside the
// switch stores no pairs here but still returns 1.
int32_t ShaderGraph::SetLiteralDef(uint32_t ilType, int32_t number, uint32_t count, const uint32_t* values,
                                   bool create) {
  // A definition holds four components, so values past the fourth are dropped.
  if (count > 4) count = 4;
  IrInst* def;
  if (create) {
    def = regTable->LiteralDefFor(TargetTableEntry(ilType), number);
    regTable->RecordLiteral(def, count, values);
  } else {
    // Without create, a literal that the table records itself ends the work here; the pairs are
    // written only when RecordLiteral returns false. The create path ignores that result and goes
    // on to the switch.
    VirtualReg* r = FindConstReg(this, ilType, number);
    if (!r) return 0;
    def = DefinitionOf(this, r);
    if (bool recorded = regTable->RecordLiteral(def, count, values)) return recorded;
  }
  switch (ilType) {
    case 0:
      // A bool has one value, repeated in all four components whatever count says.
      for (uint32_t c = 0; c < 4; ++c) StoreLiteral(def, c, kLitBool, values[0]);
      break;
    case 1:
      // Only the given components become defined: a count of 2 adds mask bits 0x3.
      for (uint32_t c = 0; c < count; ++c) StoreLiteral(def, c, kLitFloat, values[c]);
      break;
    case 2:
    case 32:
      for (uint32_t c = 0; c < count; ++c) StoreLiteral(def, c, kLitInt, values[c]);
      break;
    default:
      break;
  }
  return 1;
}

// Walks the same three sets as LoadDriverConstants, but writes into definitions of registers the
// graph already has; a constant without a register is skipped.
void ShaderGraph::ApplyDriverConstantLiterals() {
  const ScCompiler* h = context->handle;
  if (!h) return;
  const bool set = FirstConstantSet(this);
  for (uint32_t i = 0, n = ScInputBoolConstCount(h, set); i < n; ++i) {
    VirtualReg* r = FindConstReg(this, 0, int32_t(i));
    if (!r) continue;
    IrInst* def = DefinitionOf(this, r);
    uint32_t v;
    ScInputGetBoolConst(h, set, i, &v);
    if (regTable->RecordLiteral(def, 1, &v)) continue;
    for (uint32_t c = 0; c < 4; ++c) StoreLiteral(def, c, kLitBool, v);
  }
  for (uint32_t i = 0, n = ScInputVectorConstCount(h, set); i < n; ++i) {
    VirtualReg* r = FindConstReg(this, 2, int32_t(i));
    if (!r) continue;
    IrInst* def = DefinitionOf(this, r);
    uint32_t v[4];
    ScInputGetVectorConst(h, set, i, v);
    // Vector constants belong to IL type 2 and are stored as integers, whereas the indexed ones
    // below belong to type 1 and are stored as floats.
    for (uint32_t c = 0; c < 4; ++c) StoreLiteral(def, c, kLitInt, v[c]);
  }
  for (uint32_t i = 0, n = ScInputIndexedConstCount(h, set); i < n; ++i) {
    uint32_t v[4], b, a;
    ScInputGetIndexedConst(h, set, i, v, &b, &a);
    // The lookup uses b, the constant's register number, not its position i in the set.
    VirtualReg* r = FindConstReg(this, 1, int32_t(b));
    if (!r) continue;
    IrInst* def = DefinitionOf(this, r);
    for (uint32_t c = 0; c < 4; ++c) StoreLiteral(def, c, kLitFloat, v[c]);
  }
}

// Emits code that brings a float constant into a fresh register, then rewrites the token to name
// that register. A direct read of a register with a definition becomes four literal moves; any
// other read becomes a constant buffer load. A relative read always loads, since its register
// number depends on a run-time index.
VirtualReg* ShaderGraph::LoadConstRegister(InstrList* list, uint32_t* token, const uint32_t* relative) {
  CompileContext& c = *context;
  int32_t n = IlToken::RegisterNumber(*token, nullptr);
  VirtualReg* r = TakeFresh();
  VirtualReg* index = nullptr;
  bool loaded = false;
  if (relative) {
    VirtualReg* a = Reg(42, int32_t(*relative & 0xFFFF));
    index = TakeScratch();
    // Bits 17 to 19 of the relative word select the address component, and the multiplication
    // copies it to every select byte: component 2 gives 0x02020202.
    uint32_t comp = (*relative >> 17) & 7;
    list->Append(IrInst::CreateDestSrc(48, index, kMaskAll, a, 0x01010101u * (comp & 3), c));
    // No address register carries the conversion byte yet: every index takes the second conversion.
    list->Append(IrInst::CreateDestSrc(244, index, kMaskAll, index, kSelIdentity, c));
    if (n != 0) {
      // The base number is added into the index here because the load below takes the index
      // register alone as its offset operand.
      IrInst* add = IrInst::CreateDestSrc2(199, index, kMaskAll, index, kSelIdentity, nullptr, kSelIdentity, c);
      const uint32_t lit[4] = {uint32_t(n), uint32_t(n), uint32_t(n), uint32_t(n)};
      add->SetSourceLiteralInt(this, 2, lit);
      list->Append(add);
    }
  } else if (VirtualReg* known = regTable->Find(kRegTypeConst, n, 0); known && known->defs && known->defs->size) {
    const auto* w = reinterpret_cast<const LiteralWords*>(reinterpret_cast<IrInst*>(known->defs->data[0])->classData);
    for (uint32_t comp = 0; comp < 4; ++comp) {
      // Clears only this component's byte of the destination mask: for component 1 the mask is
      // 0x01010001. Each move thus handles one component, with its own literal kind.
      IrInst* mov = IrInst::CreateDestSrc(48, r, 0x01010101u & ~(0xFFu << (8 * comp)), nullptr, kSelIdentity, c);
      LiteralPair p = w->pairs[comp];
      if (p.kind < kLitRef || p.kind > kLitBool) p = {kLitInt, 0};  // a component never defined
      const uint32_t kinds[4] = {p.kind, p.kind, p.kind, p.kind};
      const uint32_t values[4] = {p.value, p.value, p.value, p.value};
      // Only this component's select byte is filled in, with its own number; the others stay
      // marked as not read.
      mov->SetOperandSwizzle(1, (kSelNoneRead & ~(0xFFu << (8 * comp))) | (comp << (8 * comp)));
      mov->SetSourceLiteral(this, 1, kinds, values);
      list->Append(mov);
    }
    loaded = true;
  }
  if (!loaded) {
    uint32_t slot = c.target->NextConstBufferSlot(c);
    if (slot >= c.target->ConstBufferSlotLimit()) c.Fail(kIcLimitReached, -1);
    IrInst* load = IrInst::CreateDestSrc2(274, r, kMaskAll, Reg(66, int32_t(slot)), kSelIdentity, index,
                                          index ? kSelXXXX : kSelIdentity, c);
    // With no index register, the constant's number itself becomes operand 2 of the load.
    if (!index) {
      const uint32_t lit[4] = {uint32_t(n), uint32_t(n), uint32_t(n), uint32_t(n)};
      load->SetSourceLiteralInt(this, 2, lit);
    }
    load->words2[0] = slot;
    list->Append(load);
    // Applies to loaded, directly addressed constants below 8 only: literal moves never get here.
    // Both instructions rewrite r in place, the first against 1.0 and the second against -1.0, so
    // they must follow the load.
    if (!relative && c.OptionOn(161) && !c.OptionOn(93) && n < 8) {
      const uint32_t one = 0x3F800000u, minusOne = 0xBF800000u;
      const uint32_t ones[4] = {one, one, one, one}, minusOnes[4] = {minusOne, minusOne, minusOne, minusOne};
      IrInst* lo = IrInst::CreateDestSrc2(24, r, kMaskAll, r, kSelIdentity, nullptr, kSelIdentity, c);
      lo->SetSourceLiteralBits(this, 2, ones);
      list->Append(lo);
      IrInst* hi = IrInst::CreateDestSrc2(22, r, kMaskAll, r, kSelIdentity, nullptr, kSelIdentity, c);
      hi->SetSourceLiteralBits(this, 2, minusOnes);
      list->Append(hi);
    }
  }
  *token = (*token & ~(0x3Fu << 16)) | (4u << 16);
  // The token now has register type 4 and the fresh register's number, so later readers of it see
  // the loaded copy. The constant's own number had to be read before this.
  IlToken::SetRegisterNumber(token, r->number);
  return r;
}
