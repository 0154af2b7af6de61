// Dead-store removal over the address-order chains of memory instructions: reads skip earlier
// stores that cannot affect them, and stores that a later store to the same place overwrites
// completely are removed.
#include "compile_context.h"
#include "component_passes.h"
#include "reg_table.h"
#include "virtual_reg.h"

using namespace component_passes;

namespace {

constexpr int32_t kRegTypeCb = 65;
constexpr int32_t kRegTypeSkipped = 81;
constexpr uint32_t kGraphFlagBit31 = 31;
constexpr uint32_t kChainSteps = 4096;  // a malformed cyclic chain ends the walk

bool IsRead(const IrInst* i) { return i->DescHas(kFb3, 0x02); }
bool IsStore(const IrInst* i) { return i->DescHas(kFb3, 0x08); }
bool IsStoreLike(const IrInst* i) { return IsStore(i) || i->Opcode() == 374; }

// The constant element the access names, when its index (or address) is a known literal.
bool KnownIndex(const IrInst* i, int32_t* out) {
  const uint32_t op = i->Opcode();
  if (op == 349 || op == 350 || op == 374) return i->ConstAddressValue(out);
  const uint32_t k = i->FetchResourceIndex();
  const IrInst* d = i->SourceDef(k);
  if (!d || !d->IsLiteralDef() || d->OperandRegType(0) == kRegTypeCb) return false;
  const uint32_t c = i->Operand(k)->selector[0];
  if (c > 3 || !d->HasLiteralComponent(c)) return false;
  *out = int32_t(reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value);
  return true;
}

// Components a source reads of its definition.
uint32_t ReadBits(const IrInst* i, uint32_t k) {
  uint32_t bits = 0;
  const uint32_t sel = i->GetOperandSwizzle(k);
  for (uint32_t l = 0; l < 4; ++l) {
    const uint32_t b = (sel >> (8 * l)) & 0xFF;
    if (b < 4) bits |= 1u << b;
  }
  return bits;
}

uint32_t StoredBits(const IrInst* s) { return WrittenBits(s->DestMask()); }

struct DeadStores {
  ShaderGraph* g;
  CompileContext& c;
  bool leaveType81;

  bool LeftAlone(const IrInst* i) const {
    if (!leaveType81) return false;
    return (IsRead(i) && i->OperandRegType(1) == kRegTypeSkipped) ||
           (IsStore(i) && i->OperandRegType(0) == kRegTypeSkipped);
  }

  // Removal itself gives back the counts when the graph keeps use lists.
  void DropSourceCounts(IrInst* i) {
    if (g->KeepsUseLists()) return;
    for (uint32_t k = 1; k <= i->sourceCount; ++k)
      if (IrInst* d = i->SourceDef(k)) d->DropUse();
  }

  void Forward(IrInst* user, uint32_t k) {
    IrInst* l = user->SourceDef(k);
    if (!Live(l) || (!IsRead(l) && !l->DescHas(kFb5, 0x40)) || !l->IsVisitedInPass() || LeftAlone(l)) return;
    const uint32_t wanted = ReadBits(user, k);
    int32_t index = 0;
    const bool known = KnownIndex(l, &index);
    GrowArray* noted = GrowArray::Create(c.PassArena(), 2);
    IrInst* p = l->MemAddressDef();
    IrInst* found = nullptr;
    for (uint32_t steps = 0; p && steps < kChainSteps; ++steps) {
      if (!Live(p) || (!IsStoreLike(p) && !p->IsPhi()) || LeftAlone(p)) return;
      if (p->IsPhi()) {
        found = p;
        break;
      }
      int32_t other = 0;
      const bool otherKnown = KnownIndex(p, &other);
      if (!(StoredBits(p) & wanted) || (known && otherKnown && other != index)) {
        noted->Append(reinterpret_cast<uintptr_t>(p));
        p = p->FetchAddressDef();
        continue;
      }
      found = p;
      break;
    }
    if (!found || found == l->MemAddressDef()) return;
    l->SetSourceDef(l->FetchAddressIndex(), found, true);
    l->SetOperandNumberType(l->FetchAddressIndex(), found->OperandRegNumber(0), found->OperandRegType(0));
    // Stores of temporaries that nothing reads any more go, nearest first; the first that is still
    // read (or is no such store) ends the removals, so the counts stay exact.
    for (uint32_t n = 0; n < noted->size; ++n) {
      IrInst* s = reinterpret_cast<IrInst*>(noted->data[n]);
      if (!IsStore(s) || s->PendingUses() || s->OperandRegType(0) != kRegTypeIndexed ||
          s->TestFlag(kInstInFixedList))
        break;
      DropSourceCounts(s);
      s->Remove(c);
      ++g->memoryRewrites;
    }
  }

  void Overwritten(IrInst* s) {
    if (!Live(s) || !IsStoreLike(s) || s->IsNotVisited() || LeftAlone(s)) return;
    uint32_t w = StoredBits(s);
    IrInst* k = s;
    IrInst* after = s;
    IrInst* p = s->FetchAddressDef();
    for (uint32_t steps = 0; p && steps < kChainSteps; ++steps) {
      if (!Live(p) || !IsStoreLike(p) || !p->IsVisitedInPass() || p->block != s->block || LeftAlone(p)) return;
      IrInst* next = p->FetchAddressDef();
      int32_t pi = 0, ki = 0;
      const bool sameIndex = KnownIndex(p, &pi) && KnownIndex(k, &ki) && pi == ki;
      if (p->FetchResourceReg() != k->FetchResourceReg() || !sameIndex) {
        // Another place: it neither covers nor is covered by K.
        after = p;
      } else if (StoredBits(p) & ~w) {
        w |= StoredBits(p);
        k = p;
        after = p;
      } else if (!p->TestFlag(kInstInFixedList)) {
        after->SetSourceDef(after->FetchAddressIndex(), next, true);
        if (next)
          after->SetOperandNumberType(after->FetchAddressIndex(), next->OperandRegNumber(0), next->OperandRegType(0));
        DropSourceCounts(p);
        p->Remove(c);
        ++g->memoryRewrites;
      } else {
        after = p;
      }
      p = next;
    }
  }
};

}  // namespace

void ShaderGraph::RemoveDeadStoresPass() {
  DeadStores d{this, *context, context->OptionOn(172) && !TestFlag(kGraphFlagBit31)};
  ForEachBlock(this, [&](IrBlock* b) {
    ForEachInst(b, [&](IrInst* i) {
      if (!Live(i) || i->IsNotVisited()) return;
      for (uint32_t k = 1; k <= i->sourceCount; ++k) d.Forward(i, k);
    });
    ForEachInst(b, [&](IrInst* i) { d.Overwritten(i); });
  });
}
