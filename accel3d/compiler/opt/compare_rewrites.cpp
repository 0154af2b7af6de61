// The compare rules of the target rewrite hooks: a float compare masked with 1 and converted to
// float becomes the set-relation of the same comparison, and compares trade places with their
// inverse.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"

namespace {

// Works in two phases for the set-relation rewrite: the first walks the use lists from compare to
// and to conversion and gives up on a pattern that does not fit, the second changes the opcode and
// points the conversions' readers at the compare. The opcode therefore changes only after the
// whole tree has passed. Inverting a compare is a separate table lookup.
uint32_t Byte(uint32_t w, uint32_t i) { return (w >> (8 * i)) & 0xFFu; }

IrInst* UserAt(const IrInst* d, uint32_t k) { return reinterpret_cast<IrInst*>(d->uses->data[k]); }
IrInst* UserAt(const GrowArray* list, uint32_t k) { return reinterpret_cast<IrInst*>(list->data[k]); }

// Every written component of the and reads the value 1 from its literal (source 2).
bool MasksWithOne(const IrInst* a) {
  // Source 2 must already be a literal; the caller ensures this by its literal tests and operand
  // exchange.
  const IrInst* l = a->SourceDef(2);
  const auto* w = reinterpret_cast<const LiteralWords*>(l->classData);
  const uint32_t sel = a->GetOperandSwizzle(2);
  for (uint32_t p = 0; p < 4; ++p) {
    if (!a->DestWritesComponent(p)) continue;
    const uint32_t c = Byte(sel, p);
    if (c > 3 || !l->HasLiteralComponent(c) || w->pairs[c].kind == kLitRef || w->pairs[c].value != 1) return false;
  }
  return true;
}

}  // namespace

void IrInst::InvertCompare(IrInst* compare, CompileContext& c) {
  // An opcode occurs in one pair only, so inverting twice restores it: 186 becomes 189, then 186
  // again. An opcode outside the table is left as it is.
  static const uint32_t kPairs[][2] = {{186, 189}, {187, 188}, {205, 210}, {206, 207}, {208, 209}};
  const uint32_t op = compare->Opcode();
  for (const auto& pair : kPairs) {
    if (op == pair[0]) return compare->SetOpcode(pair[1]);
    if (op == pair[1]) return compare->SetOpcode(pair[0]);
  }
  (void)c;
}

bool IrInst::CompareToSetRelation(IrInst* compare, ShaderGraph* g) {
  const uint32_t op = compare->Opcode();
  if (op < 186 || op > 189) return false;
  // Without a use list only a compare nobody reads is known to qualify.
  if (!compare->uses && compare->PendingUses()) return false;
  CompileContext& c = *g->context;
  GrowArray* conversions = GrowArray::Create(c.PassArena(), 4);
  GrowArray* ands = GrowArray::Create(c.PassArena(), 4);
  // A compare with no use list and no pending uses gets zero users here, so both loops are skipped
  // and only its opcode changes.
  const uint32_t users = compare->uses ? compare->uses->size : 0;
  for (uint32_t k = 0; k < users; ++k) {
    IrInst* u = UserAt(compare, k);
    if (u->Opcode() != 195 || u->TestFlag(kInstTrailingSource)) return false;
    IrInst* s1 = u->SourceDef(1);
    IrInst* s2 = u->SourceDef(2);
    const bool lit1 = s1 && s1->IsLiteralDef(), lit2 = s2 && s2->IsLiteralDef();
    if (!lit1 && !lit2) return false;
    // The exchange stands even when a later test fails.
    if (lit1 && !lit2) IrInst::SwapOperands(u, 1, 2);
    if (u->SourceDef(1) != compare || !MasksWithOne(u)) return false;
    // Without a use list the readers of the and cannot be checked, so the rewrite is refused.
    if (!u->uses) return false;
    for (uint32_t j = 0; j < u->uses->size; ++j) {
      IrInst* v = UserAt(u, j);
      if ((v->Opcode() != 245 && v->Opcode() != 246) || v->TestFlag(kInstTrailingSource)) return false;
      if (!v->uses) return false;
      conversions->Append(reinterpret_cast<uintptr_t>(v));
    }
    ands->Append(reinterpret_cast<uintptr_t>(u));
  }
  // Opcodes 186 to 189 map in order onto 38 to 41; 188 gives 38 + 2 = 40.
  compare->SetOpcode(38 + (op - 186));
  ++g->compareToSetCount;
  for (uint32_t k = conversions->size; k-- > 0;) {
    auto* v = reinterpret_cast<IrInst*>(conversions->data[k]);
    IrInst* u = v->SourceDef(1);
    const uint32_t vSel = v->GetOperandSwizzle(1);
    // Traces the conversion's input back through two selectors. If byte 3 of its selector is 2 and
    // byte 2 of the and's source 1 selector is 1, readers must take component 1 of the compare.
    // When byte 3 names no component, the first used one stands in, or 0 if there is none.
    uint32_t pos = Byte(vSel, 3);
    if (pos > 3) pos = uint32_t(Swizzle::FirstUsed(vSel) < 0 ? 0 : Swizzle::FirstUsed(vSel));
    const uint32_t comp = Byte(u->GetOperandSwizzle(1), pos);
    // Rebinding edits the list, so walk a copy of it.
    GrowArray* readers = GrowArray::Create(c.PassArena(), v->uses->size + 1);
    for (uint32_t j = 0; j < v->uses->size; ++j) readers->Append(v->uses->data[j]);
    for (uint32_t j = readers->size; j-- > 0;) {
      IrInst* w = UserAt(readers, j);
      uint32_t slot = 0;
      // Finds one slot per list entry, so a reader listed twice for two slots has the second one
      // rebound on its next turn.
      for (uint32_t s = 1; s <= w->SourceCount() && !slot; ++s)
        if (w->SourceDef(s) == v) slot = s;
      const bool trailing = !slot && w->TrailingSourceDef() == v;
      if (trailing) slot = w->sourceCount;
      if (!slot) continue;
      uint32_t sel = w->GetOperandSwizzle(slot);
      // Positions holding 4 read nothing and keep that value; the others all select the chosen
      // component. With component 1, 0x04040100 becomes 0x04040101.
      for (uint32_t p = 0; p < 4; ++p)
        if (Byte(sel, p) != 4) sel = (sel & ~(0xFFu << (8 * p))) | (comp & 0xFF) << (8 * p);
      if (trailing && !Swizzle::IsIdentity(sel)) {
        // A trailing source reads in place, so the chosen component comes through a move.
        IrInst* m = IrInst::Create(48, c);
        m->defFlag = 1;
        m->SetOperandNumberType(0, int32_t(m->id), 0);
        // The move writes the same components as the conversion it replaces, so the reader's
        // trailing value covers the same positions.
        m->SetOperandSwizzle(0, v->DestMask());
        m->sourceCount = 1;
        m->counter = g->passCounter;
        if (g->KeepsUseLists()) m->uses = GrowArray::Create(c.PassArena(), 2);
        m->SetSourceDef(1, compare, true);
        m->SetOperandNumberType(1, compare->OperandRegNumber(0), compare->OperandRegType(0));
        m->SetOperandSwizzle(1, sel);
        if (compare->TestFlag(kInstPinned)) m->SetFlag(kInstPinned);
        // Placing the move directly after the compare keeps it behind the definition it reads.
        compare->block->InsertInstrAfter(compare, m);
        m->SetFlag(kInstLinked);
        w->SetSourceDef(slot, m, true);
        w->SetOperandNumberType(slot, int32_t(m->id), 0);
        continue;
      }
      // Definition, register number and selector have to change together, or the operand would
      // name one value and read another.
      w->SetSourceDef(slot, compare, true);
      w->SetOperandNumberType(slot, compare->OperandRegNumber(0), compare->OperandRegType(0));
      w->SetOperandSwizzle(slot, sel);
    }
  }
  return true;
}
