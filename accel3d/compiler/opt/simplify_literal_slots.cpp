// Phase 6: constants that the target wants read from literal slots are gathered into a row placed
// ahead of the instruction, one row per source, which the source then reads.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// Moves constants that the target wants in literal slots out of an instruction's sources into a
// row instruction inserted just before it. PlaceLiteralConstants scans the value numbers of each
// source and creates a row only at the first constant the target asks for. The row takes over the
// old source as its source 1 and collects patterns in slots 2 to 4, while the instruction reads
// the row instead. A finished row gets a value context and key of its own.
constexpr uint32_t kRowOpcode = 157;
constexpr int32_t kRegTypeRow = 59;
constexpr uint32_t kFirstSlot = 2, kLastSlot = 4;

// The pattern a row operand holds in x, when it is a literal.
bool SlotPattern(const IrInst* row, uint32_t j, uint32_t* pattern) {
  // With no bound definition, the register's sole definition serves; with several the value is not
  // fixed, so the lookup fails.
  const IrInst* d = row->SourceDef(j);
  if (!d) {
    const VirtualReg* r = row->OperandReg(j);
    d = r && r->defs && r->defs->size == 1 ? reinterpret_cast<const IrInst*>(r->defs->data[0]) : nullptr;
  }
  if (!d || !d->IsLiteralDef() || !d->HasLiteralComponent(0)) return false;
  *pattern = reinterpret_cast<const LiteralWords*>(d->classData)->pairs[0].value;
  return true;
}

}  // namespace

bool IrInst::LiteralSlotsAllowed() const {
  const uint32_t op = Opcode();
  if (op != 17 && op != 18 && op != 19 && op != 22 && op != 24 && op != 48) return false;
  // The trailing source counts too, so a modifier on it also rules out filling unwritten
  // components.
  for (uint32_t j = 1; j <= sourceCount; ++j)
    if (SourceNeg(j) || SourceAbs(j)) return false;
  return true;
}

uint32_t IrInst::PlaceConstInSlot(IrInst* row, uint32_t pattern, CompileContext& context) {
  // Equal patterns share a slot, so a repeated constant uses no further place.
  for (uint32_t j = kFirstSlot; j <= row->sourceCount && j <= kLastSlot; ++j) {
    uint32_t held = 0;
    if (SlotPattern(row, j, &held) && held == pattern) return j;
  }
  // A fresh row has one source, so next is 2; with four sources next is 5, past the last slot, and
  // 0 reports that nothing was placed.
  const uint32_t next = row->sourceCount + 1 < kFirstSlot ? kFirstSlot : row->sourceCount + 1;
  if (next > kLastSlot) return 0;
  IrInst::SetTrailingLiteralSource(row, next, pattern, context);
  // Read, so that the row's finish keeps it.
  row->SetOperandSwizzle(next, kSelReplicateX);
  return next;
}

IrInst* ValueContext::CreateLiteralSlotRow(uint32_t slot) {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  if (!g || !g->regTable || !I->block || slot < 1 || slot > I->sourceCount) return nullptr;
  IrInst* row = IrInst::Create(kRowOpcode, c);
  row->BindOperandReg(0, g->regTable->FindOrCreate(kRegTypeRow, c.literalRowCounter--, 0));
  row->ops[0].SetSelector(kSelAllWritten);
  // Source 1: what the source read before.
  row->EnsureOperand(1);
  // The old definition, number and type must be copied before the instruction's operand is rebound
  // to the row below.
  if (IrInst* d = I->SourceDef(slot)) row->SetSourceDef(1, d, true);
  row->SetOperandNumberType(1, I->OperandRegNumber(slot), I->OperandRegType(slot));
  row->SetOperandSwizzle(1, kSelIdentity);
  row->sourceCount = 1;
  I->block->InsertInstrBefore(I, row);
  g->BindInstrRegisters(row);
  I->BindOperandReg(slot, row->OperandReg(0));
  I->SetSourceDef(slot, row, true);
  // The context keeps its own array of definitions, which must name the row as well.
  if (sourceDefs && slot < slotCapacity) sourceDefs[slot] = row;
  ++g->literalSlotCount;
  return row;
}

bool ValueContext::PlaceLiteralConstants() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  if (!I || !g || !c.target || !I->DescHas(kFb0, 0x80) || !c.OptionOn(15) || !c.OptionOn(80)) return false;
  if (int64_t(g->literalSlotCount) >= int64_t(c.literalSlotLimit)) return false;
  const ChipInfo& t = *c.target;
  const bool trailing = I->TestFlag(kInstTrailingSource) && I->sourceCount > 0;
  const bool intoUnwritten = trailing && !I->HasOutputModifier() && I->LiteralSlotsAllowed();
  bool changed = false;
  for (uint32_t j = 1; j <= I->sourceCount && j < slotCapacity; ++j) {
    if (RegTypeFlagBit6(I->OperandRegType(j))) continue;
    IrInst* row = nullptr;
    uint32_t taken = 0;  // unwritten components the instruction now writes
    for (uint32_t k = 0; k < 4; ++k) {
      const bool read = readMask && readMask[j][k];
      const bool unwritten = intoUnwritten && j == I->sourceCount && !Written(k);
      if (!read && !unwritten) continue;
      const int32_t v = values[j][k];
      if (!IsConst(v) || !t.WantsLiteralSlot(Pattern(v))) continue;
      if (!row && !(row = CreateLiteralSlotRow(j))) return changed;
      // A full row leaves this component as it was, and its write mask too.
      if (!IrInst::PlaceConstInSlot(row, Pattern(v), c)) continue;
      if (unwritten) taken |= 1u << k;
      changed = true;
    }
    if (!row) continue;
    // Selector 0 marks a component as written: if only z was filled from the trailing source,
    // taken is 4 and selector[2] becomes 0.
    for (uint32_t k = 0; k < 4; ++k)
      if ((taken >> k) & 1u) I->ops[0].selector[k] = 0;
    // Sources are dropped before the key is built, so that the key describes the row's final
    // operands.
    IrInst::DropConstZeroSources(row, c);
    ValueContext* v = ValueContext::Create(row, kSelIdentity, c);
    v->Init(row, c);
    v->RebuildKey();
    GrowArray* list = row->EnsureValueContext(c);
    *list->At(0) = reinterpret_cast<uintptr_t>(v);
    changed = true;
  }
  return changed;
}
