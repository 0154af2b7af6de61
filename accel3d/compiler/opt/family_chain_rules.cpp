// Chain combining for the associative opcodes and the dispatch of the descriptors' rule hooks to
// the family rules.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace family_rules {

bool IntegerUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool MinMaxUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool TruncationFold(IrInst* d, CompileContext& c);
bool AddMulLiteralFold(IrInst* d, CompileContext& c);
bool ArithUseLinkRule(IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool CompareUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool IndexOffsetRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool PowerUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool DotUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool MemoryUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool CompareExtraRule(IrInst* d, CompileContext& c, bool* applied);

namespace {

using namespace family_support;

constexpr uint32_t kOptionChains = 37;
constexpr uint32_t kOptionAddGuard = 97;
constexpr uint32_t kOpAdd = 17, kOpMul = 18, kOpIadd = 199, kOpIsub = 204;

IrInst* At(const GrowArray* a, uint32_t k) { return reinterpret_cast<IrInst*>(a->data[k]); }

void MoveUse(IrInst* def, IrInst* from, IrInst* to) {
  if (!def || !def->uses) return;
  def->uses->RemoveValue(reinterpret_cast<uintptr_t>(from));
  def->uses->Append(reinterpret_cast<uintptr_t>(to));
}

// The links from the top down, following each link's chain source.
GrowArray* ChainLinks(IrInst* top, int32_t length, CompileContext& c) {
  GrowArray* links = GrowArray::Create(c.PassArena(), uint32_t(length));
  IrInst* l = top;
  for (int32_t k = 0; k < length && l; ++k) {
    links->Append(reinterpret_cast<uintptr_t>(l));
    if (k + 1 < length) l = l->SourceDef(IrInst::DeeperSource(l));
  }
  return links;
}

// The leaf of a link is a literal in every component the link writes.
bool LiteralLeaf(const IrInst* l, uint32_t slot, uint32_t* values) {
  const IrInst* d = l->SourceDef(slot);
  uint32_t scratch[4];
  return d && d->IsLiteralDef() && l->SourceLiteralValues(slot, l->DestMask(), false, values ? values : scratch);
}

// The associative opcodes whose only use-link rule is chain combining. The high halves of the
// products (251, 253) are left out: they do not associate (umulhi(umulhi(x, ~0), ~0) is x - 2,
// umulhi(x, umulhi(~0, ~0)) is x - 1 for x above 1).
bool HasGenericChainRule(uint32_t op) {
  switch (op) {
    case 184: case 185: case 197: case 200: case 201: case 202: case 203:
    case 250: case 252:
      return true;
    default:
      return false;
  }
}

}  // namespace

void RebalanceChain(IrInst* top, IrInst* bottom, int32_t n, CompileContext& c) {
  (void)bottom;
  if (n <= 2) return;
  GrowArray* links = ChainLinks(top, n, c);
  if (int32_t(links->size) != n) return;
  // The block from the bottom link up to the top is numbered once, the ids kept aside: a walk
  // back through the block at every rotation would make a long chain's rotations quadratic.
  // Numbers start above every id and step by two, so that a link moved before another takes the
  // number below it; an instruction without such a number stands before the bottom.
  constexpr uint32_t kNumbered = 0x80000000u;
  GrowArray* saved = GrowArray::Create(c.PassArena(), uint32_t(2 * n));
  IrInst* last = At(links, uint32_t(n - 1));
  uint32_t number = kNumbered;
  for (IrListNode* m = last; m && m->next; m = m->next) {
    auto* i = static_cast<IrInst*>(m);
    saved->Append(reinterpret_cast<uintptr_t>(i));
    saved->Append(i->id);
    i->id = number += 2;
    if (i == top) break;
  }
  auto before = [&](const IrInst* a, const IrInst* b) { return !(a->id & kNumbered) || a->id < b->id; };
  const int32_t rotations = (n - 3) / 2 + 1;
  for (int32_t r = 0; r < rotations; ++r) {
    IrInst* l = At(links, uint32_t(2 * r));
    IrInst* next = At(links, uint32_t(2 * r + 1));
    IrInst* after = At(links, uint32_t(2 * r + 2));
    const uint32_t dl = IrInst::DeeperSource(l), sl = IrInst::ShallowerSource(l);
    const uint32_t dn = IrInst::DeeperSource(next);
    // l = next op a, next = after op b  becomes  l = after op next, next = a op b.
    const IrOperand leaf = *l->Operand(sl);
    const IrOperand toAfter = *next->Operand(dn);
    const IrOperand toNext = *l->Operand(dl);
    l->SetOperand(dl, toAfter);
    l->SetOperand(sl, toNext);
    next->SetOperand(dn, leaf);
    MoveUse(leaf.def, l, next);
    MoveUse(after, next, l);
    if (leaf.def && leaf.def->block == next->block && !before(leaf.def, next)) {
      next->Unlink();
      l->block->InsertInstrBefore(l, next);
      next->id = l->id - 1;
    }
  }
  for (uint32_t k = 0; k + 1 < saved->size; k += 2)
    reinterpret_cast<IrInst*>(saved->data[k])->id = uint32_t(saved->data[k + 1]);
}

namespace {

struct Term {
  IrInst* def;
  bool neg, abs;
  uint32_t sel;
};

Term TermOf(const IrInst* i, uint32_t slot) {
  return {i->SourceDef(slot), i->SourceNeg(slot), i->SourceAbs(slot), i->GetOperandSwizzle(slot)};
}

void Put(IrInst* i, uint32_t slot, const Term& t) {
  i->SetSourceDef(slot, t.def, true);
  if (t.def) i->SetOperandNumberType(slot, t.def->OperandRegNumber(0), t.def->OperandRegType(0));
  i->SetOperandSwizzle(slot, t.sel);
  i->SetSourceNeg(slot, t.neg);
  i->SetSourceAbs(slot, t.abs);
}

// The subtrahends of an integer chain gather into a chain of adds under the top's source 2: the
// top becomes the add chain's sum less the subtrahends' sum, and both chains hold adds alone.
bool GatherSubtrahends(IrInst* t, int32_t length, CompileContext& c, int32_t* addLength, int32_t* moved) {
  GrowArray* links = ChainLinks(t, length, c);
  if (int32_t(links->size) != length) return false;
  int32_t subtracts = 0;
  uint32_t first = 0;
  for (uint32_t k = 0; k < links->size; ++k)
    if (At(links, k)->Opcode() == kOpIsub && subtracts++ == 0) first = k;
  if (!subtracts) return false;
  IrInst* above = t;
  uint32_t start = 1;
  if (t->Opcode() != kOpIsub) {
    // T = S + a over L = X - b becomes T = S - b over L = X + a; a must already stand before L.
    IrInst* l = At(links, first);
    const uint32_t ts = IrInst::DeeperSource(t);
    const Term a = TermOf(t, 3 - ts), sChain = TermOf(t, ts), b = TermOf(l, 2);
    if (!a.def || !b.def) return false;
    if (!IrInst::Precedes(a.def, l)) {
      // a's definition moves directly before L; one that reads a value made after L cannot.
      if (a.def->block != l->block || a.def->IsPhi()) return false;
      for (uint32_t k = 1; k <= a.def->sourceCount; ++k)
        if (IrInst* s = a.def->SourceDef(k); s && !IrInst::Precedes(s, l)) return false;
      a.def->Unlink();
      l->block->InsertInstrBefore(l, a.def);
    }
    Put(l, 2, a);
    l->SetOpcode(kOpIadd);
    IrInst::MarkDeeperLeft(l);
    if (ts == 2) Put(t, 1, sChain);
    Put(t, 2, b);
    t->SetOpcode(kOpIsub);
    IrInst::MarkDeeperLeft(t);
    for (uint32_t k = 1; k <= first; ++k) above = At(links, k);
    start = first + 1;
  }
  IrInst* holder = t;
  uint32_t slot = 2;
  *moved = 0;
  for (uint32_t k = start; k < links->size; ++k) {
    IrInst* l = At(links, k);
    if (l->Opcode() != kOpIsub) {
      above = l;
      continue;
    }
    // L = Y - b read by P: P reads Y, the open slot reads L, and L = b + the slot's old operand.
    const uint32_t ps = IrInst::DeeperSource(above);
    const Term link = TermOf(above, ps), y = TermOf(l, 1), b = TermOf(l, 2), o = TermOf(holder, slot);
    Put(above, ps, y);
    Put(holder, slot, {l, link.neg, link.abs, link.sel});
    Put(l, 1, b);
    Put(l, 2, o);
    l->SetOpcode(kOpIadd);
    IrInst::MarkDeeperLeft(l);
    l->Unlink();
    holder->block->InsertInstrBefore(holder, l);
    holder = l;
    slot = 1;
    ++*moved;
  }
  *addLength = length - subtracts;
  return true;
}

}  // namespace

bool CombineChainConstants(OpcodeInfo*, IrInst* u, IrInst* d, CompileContext& c) {
  if (!c.OptionOn(kOptionChains) || !d || !c.graph) return false;
  ShaderGraph* g = c.graph;
  const uint32_t op = d->Opcode();
  if (c.OptionOn(kOptionAddGuard) && op == kOpAdd &&
      (IrInst::AddsShareMulForm(u, d) || IrInst::AddsShareMulForm(d, d->SourceDef(1)) ||
       IrInst::AddsShareMulForm(d, d->SourceDef(2))))
    return false;
  const int32_t threshold = c.chainLengthThreshold > 0 ? c.chainLengthThreshold : 4;
  IrInst* bottom = nullptr;
  int32_t best = 0;
  int32_t length = op == kOpIsub ? 0 : IrInst::ChainDepth(d, 0, g, &bottom, &best);
  bool integer = false;
  if ((length < threshold && op == kOpIadd) || op == kOpIsub) {
    IrInst* intBottom = nullptr;
    int32_t intBest = 0;
    const int32_t intLength = IrInst::IntAddChainDepth(d, 0, g, &intBottom, &intBest);
    if (intLength > length) {
      length = intLength;
      bottom = intBottom;
      integer = true;
    } else if (op != kOpIsub) {
      best = 0;
      length = IrInst::ChainDepth(d, 0, g, &bottom, &best);  // the integer walk re-marked the links
    }
  }
  // A scalar-only opcode computes one lane: its links are re-aimed at the top's component below,
  // as every chain's are.
  if (length <= 1 || (c.OpIsTransUnit(op) && d->DestWriteCount() != 1)) return false;
  GrowArray* links = ChainLinks(d, length, c);
  if (int32_t(links->size) != length) return false;
  bool subtracts = false;
  for (uint32_t k = 0; k < links->size; ++k) {
    const IrInst* l = At(links, k);
    // An integer chain runs through adds and through the minuend of subtracts.
    const bool link = integer ? l->Opcode() == kOpIadd || (l->Opcode() == kOpIsub &&
                                                          (k + 1 == links->size || IrInst::DeeperSource(l) == 1))
                              : l->Opcode() == op;
    if (!link) return false;
    subtracts = subtracts || l->Opcode() == kOpIsub;
  }
  bottom = At(links, links->size - 1);
  // The bottom's leaf is its first literal source; a subtract's subtrahend comes first.
  const bool subtractBottom = bottom->Opcode() == kOpIsub;
  if (subtractBottom && LiteralLeaf(bottom, 2, nullptr)) IrInst::MarkDeeperLeft(bottom);
  else if (LiteralLeaf(bottom, 1, nullptr)) IrInst::MarkDeeperRight(bottom);
  else if (LiteralLeaf(bottom, 2, nullptr)) IrInst::MarkDeeperLeft(bottom);
  uint32_t literals = 0;
  for (uint32_t k = 0; k < links->size; ++k)
    if (LiteralLeaf(At(links, k), IrInst::ShallowerSource(At(links, k)), nullptr)) ++literals;
  if (length < threshold && literals < 2) return false;

  // Every link writes the top's components and reads the next link in place.
  const uint32_t topMask = d->DestMask();
  const uint32_t inPlace = WrittenOnly(kSelIdentity, topMask);
  for (uint32_t k = 0; k + 1 < links->size; ++k) {
    IrInst* l = At(links, k);
    IrInst* next = At(links, k + 1);
    const uint32_t ds = IrInst::DeeperSource(l);
    const uint32_t through = l->GetOperandSwizzle(ds);
    for (uint32_t s = 1; s <= 2; ++s) next->SetOperandSwizzle(s, Swizzle::Compose(next->GetOperandSwizzle(s), through));
    l->SetOperandSwizzle(ds, inPlace);
    next->ops[0].SetSelector(topMask);
  }

  bool result = false;
  if (literals >= 2) {
    uint32_t run[4] = {0, 0, 0, 0};
    bool known[4] = {false, false, false, false};
    int32_t receiving = -1, first = -1, last = -1;
    for (uint32_t k = 0; k < links->size; ++k)
      if (LiteralLeaf(At(links, k), IrInst::ShallowerSource(At(links, k)), nullptr)) last = int32_t(k);
    // A subtract's subtrahend adds in negated; a minuend that is the last literal adds in as it is
    // and takes the combined literal.
    OpcodeInfo* sum = integer ? const_cast<OpcodeInfo*>(c.OpcodeInfoOf(kOpIadd)) : nullptr;
    for (uint32_t k = 0; k < links->size; ++k) {
      IrInst* l = At(links, k);
      uint32_t v[4];
      const uint32_t leaf = IrInst::ShallowerSource(l);
      if (!LiteralLeaf(l, leaf, v)) continue;
      const bool minuend = l->Opcode() == kOpIsub && leaf == 1;
      if (minuend && int32_t(k) != last) return false;
      if (l->Opcode() == kOpIsub && !minuend)
        for (uint32_t& x : v) x = 0u - x;
      for (uint32_t p = 0; p < 4; ++p) {
        if (!d->DestWritesComponent(p)) continue;
        if (first < 0) {
          run[p] = v[p];
          known[p] = true;
          continue;
        }
        const uint32_t src[5] = {0, run[p], v[p], 0, 0};
        uint32_t r = 0;
        if (known[p] && (sum ? sum : const_cast<OpcodeInfo*>(l->desc))->FoldComponent(&r, src, c)) run[p] = r;
        else known[p] = false;
      }
      if (first < 0) first = int32_t(k);
      receiving = minuend ? int32_t(k) : first;
    }
    // A subtract receiving the sum as its subtrahend takes it negated.
    IrInst* rl = At(links, uint32_t(receiving));
    if (rl->Opcode() == kOpIsub && IrInst::ShallowerSource(rl) == 2)
      for (uint32_t& x : run) x = 0u - x;
    ComponentValues values{};
    for (uint32_t p = 0; p < 4; ++p) {
      // A component whose fold failed keeps the chain as it is.
      if (d->DestWritesComponent(p) && !known[p]) return false;
      values.values[p] = run[p];
      values.flags[p] = known[p] ? 0 : 1;
    }
    uint32_t sel = Swizzle::DefaultForMask(topMask);
    IrInst* literal = c.target ? c.target->MaterializeConstant(g, &values, &sel) : nullptr;
    if (!literal) return false;
    ++g->chainFoldCount;
    bool topCopied = false;
    for (uint32_t k = links->size; k-- > 0;) {
      IrInst* l = At(links, k);
      const uint32_t leaf = IrInst::ShallowerSource(l);
      if (!LiteralLeaf(l, leaf, nullptr)) continue;
      if (k == uint32_t(receiving)) {
        BindLiteral(l, leaf, literal, sel);
        continue;
      }
      if (k == 0) {
        // The top's literal went into a lower link: the top copies its chain source.
        IrInst::TurnIntoMovOfSource(l, IrInst::DeeperSource(l), false, c);
        IrInst::MarkDeeperLeft(l);
        topCopied = true;
        continue;
      }
      // The link above reads past this one.
      IrInst* reader = At(links, k - 1);
      const uint32_t rs = IrInst::DeeperSource(reader);
      const uint32_t link = reader->GetOperandSwizzle(rs);
      ReadThrough(reader, rs, l, IrInst::DeeperSource(l), link);
      l->RemoveIfDead(c, false);
      links->data[k] = 0;
      --length;
    }
    result = topCopied;
    // The receiving link may now read literals alone: it folds, and its reader takes the literal.
    IrInst* r = At(links, uint32_t(receiving));
    IrInst* reader = nullptr;
    for (uint32_t k = uint32_t(receiving); k-- > 0 && !reader;) reader = At(links, k);
    if ((r == d || reader) && const_cast<OpcodeInfo*>(r->desc)->FoldIntoUser(r, c)) {
      if (r == d) return true;
      const uint32_t rs = IrInst::DeeperSource(reader);
      ReadThrough(reader, rs, r, 1, reader->GetOperandSwizzle(rs));
      r->RemoveIfDead(c, false);
      --length;
    }
  }
  // A top that became a copy hands the rest of the chain to its source, which is gathered and
  // rebalanced as a top would be.
  IrInst* top = d;
  if (result) {
    top = d->SourceDef(1);
    --length;
    if (!top || (top->Opcode() != op && !(integer && top->Opcode() == kOpIsub))) return result;
  }
  if (subtracts) {
    // Reassociating across subtracts would change the value: they are gathered first.
    int32_t addLength = 0, moved = 0;
    if (!integer || length < threshold || !GatherSubtrahends(top, length, c, &addLength, &moved)) return result;
    if (addLength >= 3) RebalanceChain(top->SourceDef(1), nullptr, addLength, c);
    if (addLength >= threshold) ++g->chainFoldCount;
    if (moved >= 3) RebalanceChain(top->SourceDef(2), nullptr, moved, c);
    if (moved >= threshold) ++g->chainFoldCount;
    return result;
  }
  if (length >= 3) RebalanceChain(top, nullptr, length, c);
  if (length >= threshold) ++g->chainFoldCount;
  return result;
}

namespace {

bool ImportLike(const IrInst* i) { return i && i->DescHas(kFb2, 0x10); }

// The inner operand that stays with c; 0 when the exchange has no choice it may make.
uint32_t StayingOperand(const IrInst* inner, const IrInst* cDef) {
  const bool r1 = Swizzle::IsReplicated(inner->GetOperandSwizzle(1));
  const bool r2 = Swizzle::IsReplicated(inner->GetOperandSwizzle(2));
  if (!r1 && !r2) return 0;
  if (r1 != r2) return r1 ? 1 : 2;
  const IrInst* d1 = inner->SourceDef(1);
  const IrInst* d2 = inner->SourceDef(2);
  const bool i1 = ImportLike(d1), i2 = ImportLike(d2);
  if (ImportLike(cDef)) {
    if (i1 && i2) {
      const bool u1 = d1->IsVisitedOrPinned(), u2 = d2->IsVisitedOrPinned();
      if (!cDef->IsVisitedOrPinned() || u1 == u2) return 0;
      return u1 ? 1 : 2;
    }
    if (i1 != i2) return i1 ? 1 : 2;
    const bool l1 = d1 && d1->IsLiteralDef(), l2 = d2 && d2->IsLiteralDef();
    if (l1 == l2) return 0;
    return l1 ? 1 : 2;
  }
  if (i1 == i2) return 0;
  return i1 ? 1 : 2;
}

void MoveUseBetween(IrInst* def, IrInst* from, IrInst* to) {
  if (!def || !def->uses || from == to) return;
  def->uses->RemoveValue(reinterpret_cast<uintptr_t>(from));
  def->uses->Append(reinterpret_cast<uintptr_t>(to));
}

}  // namespace

bool ExchangeNestedOperand(IrInst* outer, uint32_t a, bool allowAbs, bool allowNeg, CompileContext& c) {
  if (!outer || (a != 1 && a != 2) || outer->sourceCount < 2 || !c.graph) return false;
  const uint32_t cs = 3 - a;
  IrInst* inner = outer->SourceDef(a);
  IrInst* cDef = outer->SourceDef(cs);
  if (!inner || !cDef || inner == cDef || inner == outer || inner->sourceCount < 2 || !inner->SourceDef(1) ||
      !inner->SourceDef(2))
    return false;
  if (!inner->IsVisitedOrPinned() || inner->HasOutputModifier() || inner->TestFlag(kInstTrailingSource)) return false;
  if (!outer->IsPhi() && outer->SourceAbs(a) && !allowAbs) return false;
  if (!Swizzle::IsReplicated(outer->GetOperandSwizzle(cs)) || !outer->SourceReadsOnlyWrittenBy(a, inner, c.graph))
    return false;
  if (!cDef->IsLiteralDef() && !ImportLike(cDef)) return false;
  const uint32_t stay = StayingOperand(inner, cDef);
  if (!stay) return false;
  const uint32_t out = 3 - stay;
  const int32_t cFirst = Swizzle::FirstUsed(outer->GetOperandSwizzle(cs));
  const int32_t stayFirst = Swizzle::FirstUsed(inner->GetOperandSwizzle(stay));
  if (cFirst < 0 || cFirst > 3 || stayFirst < 0 || stayFirst > 3) return false;

  // Copies of every operand touched, for a refusal.
  IrOperand saved[2][3];
  for (uint32_t k = 0; k < 3; ++k) {
    saved[0][k] = *outer->Operand(k);
    saved[1][k] = *inner->Operand(k);
  }
  // The link's modifiers move into the inner instruction, where they give the same value.
  if (outer->SourceAbs(a)) {
    for (uint32_t k = 1; k <= 2; ++k) {
      inner->SetSourceAbs(k, true);
      inner->SetSourceNeg(k, false);
    }
    outer->SetSourceAbs(a, false);
  }
  if (allowNeg && outer->SourceNeg(a)) {
    for (uint32_t k = 1; k <= 2; ++k) inner->SetSourceNeg(k, !inner->SourceNeg(k));
    outer->SetSourceNeg(a, false);
  }
  const uint32_t link = outer->GetOperandSwizzle(a);
  const uint32_t movedSel = inner->GetOperandSwizzle(out);
  uint32_t sel = kSelNoneRead;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!outer->DestWritesComponent(k)) continue;
    const uint32_t j = (link >> (8 * k)) & 3u;
    sel = (sel & ~(0xFFu << (8 * k))) | (((movedSel >> (8 * j)) & 0xFFu) << (8 * k));
  }
  IrInst* moved = inner->SourceDef(out);
  const bool movedNeg = inner->SourceNeg(out), movedAbs = inner->SourceAbs(out);
  const bool cNeg = outer->SourceNeg(cs), cAbs = outer->SourceAbs(cs);
  auto place = [](IrInst* i, uint32_t slot, IrInst* def, bool neg, bool abs, uint32_t selector) {
    i->SetSourceDefRaw(slot, def);
    i->SetOperandNumberType(slot, def->OperandRegNumber(0), def->OperandRegType(0));
    i->SetSourceNeg(slot, neg);
    i->SetSourceAbs(slot, abs);
    i->SetOperandSwizzle(slot, selector);
  };
  place(outer, cs, moved, movedNeg, movedAbs, sel);
  outer->SetOperandSwizzle(a, WrittenOnly(kSelReplicateX, outer->DestMask()));
  inner->SetOperandSwizzle(0, MakeSelector(0, 1, 1, 1));
  place(inner, out, cDef, cNeg, cAbs, MakeSelector(uint8_t(cFirst), 4, 4, 4));
  inner->SetOperandSwizzle(stay, (inner->GetOperandSwizzle(stay) & ~0xFFu) | uint32_t(stayFirst));
  ChipInfo* t = c.target;
  if (t && (!t->AcceptsSource(outer, cs, moved, movedNeg, movedAbs, c) ||
            !t->AcceptsSource(inner, out, cDef, cNeg, cAbs, c))) {
    for (uint32_t k = 0; k < 3; ++k) {
      *outer->Operand(k) = saved[0][k];
      *inner->Operand(k) = saved[1][k];
    }
    return false;
  }
  MoveUseBetween(moved, inner, outer);
  MoveUseBetween(cDef, outer, inner);
  if (inner->NextInst() != outer && inner->block == outer->block) {
    inner->Unlink();
    outer->block->InsertInstrBefore(outer, inner);
  }
  ++c.graph->nestedExchangeCount;
  return true;
}

uint32_t ChainGate(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  if (d->sourceCount < i || (u && u->Opcode() == d->Opcode())) return 0;
  return CombineChainConstants(info, u, d, c) ? 1 : 0;
}

bool UseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  if (!d || !d->desc) return false;
  if (HasGenericChainRule(d->Opcode())) {
    *bits = ChainGate(info, u, i, d, c);
    return true;
  }
  return ArithUseLinkRule(u, i, d, c, bits) || IntegerUseLinkRule(info, u, i, d, c, bits) || MinMaxUseLinkRule(info, u, i, d, c, bits) ||
         CompareUseLinkRule(d, c, bits) || IndexOffsetRule(d, c, bits) || PowerUseLinkRule(d, c, bits) ||
         DotUseLinkRule(d, c, bits) || MemoryUseLinkRule(d, c, bits);
}

bool ExtraUseLinkRule(OpcodeInfo*, IrInst* d, CompileContext& c, bool* applied) {
  return d && d->desc && CompareExtraRule(d, c, applied);
}

bool FoldIntoUser(OpcodeInfo*, IrInst* d, CompileContext& c) {
  return d && d->desc && (TruncationFold(d, c) || AddMulLiteralFold(d, c));
}

}  // namespace family_rules
