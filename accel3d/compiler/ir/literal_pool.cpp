// The literal pool: opcode-118 definitions found by any subset of their values, in any order.
#include <cmath>
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

// Lets operands share opcode-118 instructions, each holding up to four constants as kind and value
// pairs in its class data. A setter reduces an operand to its distinct values, and RegTable copies
// them into the shared probeLiteral, looks them up in the hash table for that count and, on a
// miss, makes and indexes a literal. Outside SSA it may first pack the values into a literal with
// room. The selector handed back tells which component holds each requested value. Requests with
// four float kinds try a separate list first. The Source methods go the other way and read an
// operand's constants back through its swizzle.
static_assert(sizeof(LiteralWords) == 9 * 4);

namespace {

constexpr uint32_t kIrOpLiteral = 118;

LiteralWords& WordsOf(IrInst* l) { return *reinterpret_cast<LiteralWords*>(l->classData); }

// Finds the number of trailing zero bits t by halving steps, then mixes it with the bits above
// them. Float patterns often end in long runs of zeros, which this removes: 1.0 is 0x3F800000, so
// t is 23, the rest is 127, and the result is 127 ^ 23 = 104. Zero has no set bit to stop at and
// returns early.
uint32_t Spread(uint32_t a) {
  if (!a) return 0;
  uint32_t t = 0, v = a;
  for (uint32_t step = 16; step; step /= 2)
    if (!(v & ((1u << step) - 1))) {
      v >>= step;
      t += step;
    }
  return t ^ (a >> t);
}

// Table entries carry the hash of the subset they were entered under, so growing a table keeps them.
struct LiteralEntry {
  IrInst* literal;
  uint32_t hash;
};
// The entry must stay the first member: a key's address is also read as a LiteralEntry by
// EntryHash, which then finds the probe's hash in the same place as a stored entry's.
struct ProbeKey {
  LiteralEntry entry;
  const LiteralWords* probe;
};

uint32_t EntryHash(uintptr_t e) { return reinterpret_cast<const LiteralEntry*>(e)->hash; }

// A reference matches just another reference with the same value. For other kinds the mask bit
// must be set, so a zero left in an unfilled component is not taken for a stored constant.
bool ComponentMatches(const LiteralPair& p, const LiteralWords& stored, uint32_t c) {
  const LiteralPair& s = stored.pairs[c];
  if (p.kind == kLitRef) return s.kind == kLitRef && s.value == p.value;
  if (s.kind == kLitRef || !((stored.mask >> c) & 1u)) return false;
  return s.value == p.value;  // bit patterns, whatever the kinds
}

// Returns 0 for a match and 1 otherwise. A match has a side effect that LookUpProbe depends on:
// the component picks are written to the literal's ops[1] selector. Probe {2.0, 1.0} against
// stored {1.0, 2.0} succeeds at n = 4, whose base-four digits are 1 and 0, giving selector 1, 0,
// 4, 4.
template <uint32_t K>
int32_t LiteralEqual(uintptr_t element, uintptr_t key) {
  IrInst* l = reinterpret_cast<const LiteralEntry*>(element)->literal;
  const LiteralWords& probe = *reinterpret_cast<const ProbeKey*>(key)->probe;
  // An entry can outlast its instruction's place in a block, so unlinked literals are refused
  // here.
  if (!l->TestFlag(kInstLinked)) return 1;
  const LiteralWords& stored = WordsOf(l);
  uint32_t tries = K == 1 ? 1 : 1u << (2 * K);
  for (uint32_t n = 0; n < tries; ++n) {
    // Probe component 0 is the outermost loop: its digit is the most significant.
    uint32_t pick[4] = {4, 4, 4, 4};
    bool all = true;
    for (uint32_t j = 0; j < K && all; ++j) {
      pick[j] = (n >> (2 * (K - 1 - j))) & 3u;
      all = ComponentMatches(probe.pairs[j], stored, pick[j]);
    }
    if (!all) continue;
    l->ops[1].SetSelector(MakeSelector(pick[0], pick[1], pick[2], pick[3]));
    return 0;
  }
  return 1;
}

constexpr EqualFn kLiteralEqual[4] = {LiteralEqual<1>, LiteralEqual<2>, LiteralEqual<3>, LiteralEqual<4>};

// Subsets of a literal's components: {k, components}; rows from 0, 8, 12 or 14 by count.
struct SubsetRow {
  uint8_t k;
  uint8_t comps[4];
};
constexpr SubsetRow kSubsets[15] = {
    {4, {0, 1, 2, 3}}, {3, {0, 1, 3}}, {3, {0, 2, 3}}, {3, {1, 2, 3}}, {2, {0, 3}}, {2, {1, 3}},
    {2, {2, 3}},       {1, {3}},       {3, {0, 1, 2}}, {2, {0, 2}},    {2, {1, 2}}, {1, {2}},
    {2, {0, 1}},       {1, {1}},       {1, {0}},
};
// Indexed by the count of filled components: three start at row 8 and take seven rows, two start
// at row 12 and take three. Count 0 starts past the end.
constexpr uint32_t kSubsetStart[5] = {15, 14, 12, 8, 0};

// A table of two-bit answers packed in one word. Masks 1, 3 and 7 give 3, 2 and 1 free components;
// every other mask gives 0, including the empty mask and masks with gaps, so a nonzero answer
// means the filled components are contiguous from 0.
uint32_t FreeTrailing(uint32_t mask) { return (0x408Cu >> (2 * (mask & 0xF))) & 3u; }

// Mask bits are only added, so the class data must have been zeroed first. References leave their
// bit clear, which is how later code tells them from constants.
void StorePairs(IrInst* l, uint32_t n, const LiteralPair* pairs) {
  LiteralWords& w = WordsOf(l);
  for (uint32_t c = 0; c < n; ++c) {
    w.pairs[c] = pairs[c];
    if (pairs[c].kind != kLitRef) w.mask |= 1u << c;
  }
}

// Sets the operand's type and number but binds no register; callers outside SSA do that
// themselves. The zeroed class data gives StorePairs an empty mask to start from.
IrInst* NewLiteralInstr(CompileContext& c, int32_t type, int32_t number) {
  IrInst* l = IrInst::Create(kIrOpLiteral, c);
  l->ops[0].type = type;
  l->ops[0].number = number;
  l->ops[1].SetSelector(kSelIdentity);
  std::memset(l->classData, 0, sizeof(LiteralWords));
  return l;
}

void GiveToEntry(ShaderGraph* g, IrInst* l) {
  if (g && g->entryBlock) g->entryBlock->InsertSpecialInstr(l);
}

// The constant definition the register's class made in the entry block, given the literal form.
IrInst* ClassDefinition(VirtualReg* r, ShaderGraph* g, CompileContext& c) {
  if (!r->defs || !r->defs->size) {
    IrInst* def = NewLiteralInstr(c, r->type, r->number);
    def->ops[0].reg = r;
    r->AddDef(def, c);
    GiveToEntry(g, def);
    return def;
  }
  auto* def = reinterpret_cast<IrInst*>(r->defs->data[0]);
  def->ops[1].SetSelector(kSelIdentity);
  std::memset(def->classData, 0, sizeof(LiteralWords));
  return def;
}

}  // namespace

// Table k holds the subsets of k + 1 values, so its comparison function is the one for that count.
void RegTable::InitLiteralTables() {
  for (uint32_t k = 0; k < 4; ++k) literals[k].Construct(context->ShaderArena(), kLiteralEqual[k], EntryHash, 16);
  probeLiteral = LiteralWords{};
}

// Enters the literal once for each non-empty subset of its first n components, so a later request
// for fewer values can share it. Values must be stored before this call, because the hashes are
// computed from them.
void RegTable::IndexLiteral(uint32_t n, IrInst* literal) {
  if (n < 1 || n > 4) context->Fail(kIcInternalCheck, int32_t(n));
  const LiteralWords& w = WordsOf(literal);
  for (uint32_t row = kSubsetStart[n]; row < 15; ++row) {
    const SubsetRow& r = kSubsets[row];
    // Addition makes the hash independent of order: 1.0 and 2.0 sum to 0x7F800000 either way
    // round. Kinds stay out of it because ComponentMatches lets constants of different kinds match
    // on equal bits.
    uint32_t sum = 0;
    for (uint32_t j = 0; j < r.k; ++j) sum += w.pairs[r.comps[j]].value;
    auto* e = static_cast<LiteralEntry*>(context->ShaderArena()->AllocZeroed(1, sizeof(LiteralEntry)));
    e->literal = literal;
    e->hash = Spread(sum);
    literals[r.k - 1].Insert(reinterpret_cast<uintptr_t>(e));
  }
}

// Every entry goes, not only the one of its leading components: nothing is left pointing at it.
void RegTable::UnindexLiteral(IrInst* literal) {
  for (HashTable& t : literals) {
    if (!t.buckets) continue;
    for (uint32_t b = 0; b < t.bucketCount; ++b) {
      GrowArray* bucket = t.buckets[b];
      if (!bucket) continue;
      // Walks backwards so that removing an element does not shift an unvisited one past the
      // index.
      for (uint32_t e = bucket->size; e-- > 0;)
        if (reinterpret_cast<const LiteralEntry*>(bucket->data[e])->literal == literal) {
          bucket->RemoveAt(e);
          --t.count;
        }
    }
  }
}

// Overwrites the probe shared by LookUpProbe and PackIntoLiteral, so it must run before them for
// each request. Returns whether a reference is among the values, which rules out packing.
bool RegTable::FillProbe(uint32_t n, const LiteralPair* pairs) {
  if (n < 1 || n > 4 || !pairs) context->Fail(kIcInternalCheck, int32_t(n));
  probeLiteral = LiteralWords{};
  bool hasRef = false;
  for (uint32_t c = 0; c < n; ++c) {
    if (pairs[c].kind < kLitRef || pairs[c].kind > kLitBool) context->Fail(kIcInternalCheck, int32_t(pairs[c].kind));
    probeLiteral.pairs[c] = pairs[c];
    if (pairs[c].kind == kLitRef) hasRef = true;
    else probeLiteral.mask |= 1u << c;
  }
  return hasRef;
}

// The hash must be built exactly as in IndexLiteral, by sum and then Spread, or equal values would
// not meet. On a miss the selector is left unchanged.
IrInst* RegTable::LookUpProbe(uint32_t n, uint32_t* selector) {
  HashTable& t = literals[n - 1];
  if (!t.buckets) return nullptr;
  uint32_t sum = 0;
  for (uint32_t c = 0; c < n; ++c) sum += probeLiteral.pairs[c].value;
  ProbeKey key{{nullptr, Spread(sum)}, &probeLiteral};
  // Find runs LiteralEqual, which leaves the matching picks in the literal's ops[1]. They are read
  // straight afterwards, since the next match on the same literal overwrites them.
  auto* e = reinterpret_cast<const LiteralEntry*>(t.Find(reinterpret_cast<uintptr_t>(&key)));
  if (!e) return nullptr;
  *selector = e->literal->ops[1].Selector();
  return e->literal;
}

// Adds n values to the free tail of the first suitable literal in the leading import run. With
// mask 3 and n = 2, the values go to components 2 and 3, the mask becomes 15 and the selector is
// 2, 3, 4, 4. Existing components do not move, so present users keep their swizzles. The caller
// must index the result again.
IrInst* ShaderGraph::PackIntoLiteral(IrInst* first, uint32_t n, const LiteralWords& probe) {
  if (!first || !first->block) return nullptr;
  for (IrInst* i = first; i && i != first->block->endMarker; i = i->NextInst()) {
    if (i->DescHas(kFb1, 0x08)) break;  // end of the import run
    if (!i->TestFlag(kInstLinked) || i->Opcode() != kIrOpLiteral || !i->IsLiteralDef() ||
        i->OperandRegType(0) != kRegTypeLiteral)
      continue;
    LiteralWords& w = WordsOf(i);
    uint32_t f = FreeTrailing(w.mask);
    // At most three components count as free, so a request for four values never packs.
    if (f < n) continue;
    for (uint32_t c = 0; c < 4 - f; ++c)
      if (w.pairs[c].kind == kLitRef) return nullptr;
    uint8_t sel[4] = {4, 4, 4, 4};
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t c = 4 - f + j;
      w.pairs[c] = probe.pairs[j];
      // The bit is set without looking at the kind, so the probe must hold no references.
      w.mask |= 1u << c;
      sel[j] = uint8_t(c);
    }
    i->ops[1].SetSelector(MakeSelector(sel[0], sel[1], sel[2], sel[3]));
    return i;
  }
  return nullptr;
}

// Tries the cheapest result first: an existing literal, then room in one already in the entry
// block, then a new register. Packing needs the target's capability bit 0x1 and values free of
// references.
VirtualReg* RegTable::FindOrCreateLiteralReg(uint32_t n, uint32_t* selector, const LiteralPair* pairs) {
  bool hasRef = FillProbe(n, pairs);
  if (IrInst* found = LookUpProbe(n, selector)) return found->OperandReg(0);
  if (context->target && (context->target->capabilityFlags & 0x1) && !hasRef && graph && graph->entryBlock) {
    IrInst* packed = graph->PackIntoLiteral(graph->entryBlock->startMarker->NextInst(), n, probeLiteral);
    if (packed) {
      // The packed literal now answers for combinations of old and new values, so its subsets are
      // entered for the enlarged count.
      IndexLiteral(4 - FreeTrailing(WordsOf(packed).mask), packed);
      *selector = packed->ops[1].Selector();
      return packed->OperandReg(0);
    }
  }
  *selector = kSelIdentity;
  // A new literal stores its values in request order from component 0, which is why the identity
  // selector set above is right for it.
  VirtualReg* r = Create(kRegTypeLiteral, NextLiteralNumber(), 0);
  IrInst* def = ClassDefinition(r, graph, *context);
  StorePairs(def, n, pairs);
  IndexLiteral(n, def);
  return r;
}

// The SSA counterpart returns the instruction itself, with no register bound, and does not pack.
// FillProbe's result is therefore ignored. The number comes from the target's slot allocator when
// graph flag 0x4000 is set and there is a target, otherwise from the running counter.
IrInst* RegTable::FindOrCreateLiteralSsa(uint32_t n, uint32_t* selector, const LiteralPair* pairs) {
  FillProbe(n, pairs);
  if (IrInst* found = LookUpProbe(n, selector)) return found;
  int32_t number = graph && (graph->flags[0] & 0x4000) && context->target
                       ? context->target->AllocFreeSlot(kRegTypeLiteral, pairs[0].kind, -1, 0, *context)
                       : NextLiteralNumber();
  IrInst* l = NewLiteralInstr(*context, kRegTypeLiteral, number);
  GiveToEntry(graph, l);
  StorePairs(l, n, pairs);
  IndexLiteral(4 - FreeTrailing(WordsOf(l).mask), l);
  *selector = l->ops[1].Selector();
  return l;
}

// Returns the register's first definition, or makes one with zeroed words. The new one is not
// entered in the literal tables, so value lookups cannot find it.
IrInst* RegTable::LiteralDefFor(int32_t type, int32_t number) {
  VirtualReg* r = FindOrCreate(type, number, 0);
  if (r->defs && r->defs->size) return reinterpret_cast<IrInst*>(r->defs->data[0]);
  IrInst* def = NewLiteralInstr(*context, r->type, r->number);
  def->ops[0].reg = r;
  r->AddDef(def, *context);
  GiveToEntry(graph, def);
  r->SetInstrAllocation(def);
  return def;
}

namespace {
// One entry of the separate float list. The group is part of the match: equal values under
// different groups get different literals.
struct FloatLiteral {
  IrInst* literal;
  const void* group;
};
}  // namespace

IrInst* ShaderGraph::FindOrCreateLiteral(const uint32_t* values, uint32_t selector) {
  return regTable ? regTable->FindOrCreateFloatLiteral(values, selector) : nullptr;
}

// Returns null when there is no target or SplitLiteral declines, and SetSourceLiteral then falls
// back to the shared tables. Values are matched position by position, without the reordering that
// the tables allow.
IrInst* RegTable::FindOrCreateFloatLiteral(const uint32_t* values, uint32_t selector) {
  const void* group = graph;
  if (!context->target || !context->target->SplitLiteral(values, &group, selector, *context)) return nullptr;
  for (uint32_t n = 0; n < floatLiterals->size; ++n) {
    auto* f = reinterpret_cast<const FloatLiteral*>(floatLiterals->data[n]);
    if (!f->literal->TestFlag(kInstLinked) || f->group != group) continue;
    const LiteralWords& w = WordsOf(f->literal);
    bool same = true;
    for (uint32_t c = 0; c < 4 && same; ++c)
      if (((selector >> (8 * c)) & 0xFF) != 4) same = w.pairs[c].kind == kLitFloat && w.pairs[c].value == values[c];
    if (!same) continue;
    // Sharing may bring in components no earlier user needed, so they are added to the write mask.
    f->literal->ops[0].SetSelector(
        WriteMask::SetWrittenFrom(f->literal->ops[0].Selector(), WriteMask::FromSelectors(selector)));
    return f->literal;
  }
  IrInst* l;
  int32_t number = NextLiteralNumber();
  if (graph && graph->InSsa()) {
    l = NewLiteralInstr(*context, kRegTypeEnc, number);
    GiveToEntry(graph, l);
  } else {
    l = ClassDefinition(Create(kRegTypeEnc, number, 0), graph, *context);
  }
  auto* f = static_cast<FloatLiteral*>(context->ShaderArena()->AllocZeroed(1, sizeof(FloatLiteral)));
  f->literal = l;
  f->group = group;
  floatLiterals->Append(reinterpret_cast<uintptr_t>(f));
  l->ops[0].SetSelector(0x01010101u);  // its users mark what they read
  LiteralPair pairs[4];
  // All four values are stored, even those the selector leaves out, so a later request that uses
  // more components can still match.
  for (uint32_t c = 0; c < 4; ++c) pairs[c] = {kLitFloat, values[c]};
  StorePairs(l, 4, pairs);
  return l;
}

// Returns true just when the literal was recorded before and a component it holds differs from the
// given values. A first recording compares nothing and returns false.
bool RegTable::RecordLiteral(IrInst* literal, uint32_t count, const uint32_t* values) {
  for (uint32_t n = 0; n < recordedLiterals->size; ++n) {
    if (reinterpret_cast<IrInst*>(recordedLiterals->data[n]) != literal) continue;
    const LiteralWords& w = WordsOf(literal);
    for (uint32_t c = 0; c < count && c < 4; ++c)
      if (((w.mask >> c) & 1u) && w.pairs[c].value != values[c]) return true;
    return false;
  }
  recordedLiterals->Append(reinterpret_cast<uintptr_t>(literal));
  return false;
}

namespace {
// Equal bits, or two zeros of either sign: OR-ing them leaves nothing below the sign bit.
bool SameFloat(uint32_t a, uint32_t b) { return a == b || ((a | b) & 0x7FFFFFFFu) == 0; }
}  // namespace

// Looks for a recorded literal that can supply the wanted floats, changing the swizzle where
// needed. For values 2.0, 1.0 with selector 0, 1, 4, 4, a literal {1.0, 2.0} gives 1, 0, 4, 4. The
// caller's selector changes only on success.
IrInst* RegTable::FindLiteralWithValues(const uint32_t* values, uint32_t* selector) {
  for (uint32_t n = 0; n < recordedLiterals->size; ++n) {
    IrInst* l = reinterpret_cast<IrInst*>(recordedLiterals->data[n]);
    if (!l->TestFlag(kInstLinked)) continue;
    const LiteralWords& w = WordsOf(l);
    auto holds = [&](uint32_t c, uint32_t v) {
      return ((w.mask >> c) & 1u) && w.pairs[c].kind == kLitFloat && SameFloat(w.pairs[c].value, v);
    };
    uint32_t sel = *selector;
    bool all = true;
    for (uint32_t p = 0; p < 4 && all; ++p) {
      uint32_t c = (sel >> (8 * p)) & 0xFF;
      if (c == 4) continue;
      // A component that already holds the right value is kept, so the swizzle changes no more
      // than it must.
      if (c < 4 && holds(c, values[p])) continue;
      uint32_t first = 0;
      while (first < 4 && !holds(first, values[p])) ++first;
      if (first == 4) all = false;
      else sel = (sel & ~(0xFFu << (8 * p))) | (first << (8 * p));
    }
    // A rearranged swizzle may be one the target cannot encode for a literal; the search then goes
    // on to the next.
    if (!all || !(context->target ? context->target->AcceptsLiteralOperand(sel) : true)) continue;
    *selector = sel;
    l->ops[0].SetSelector(0);
    return l;
  }
  return nullptr;
}

namespace {

bool IsNan(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu); }
float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// True when a sorts after b: kinds descending, then values descending; NaN never moves.
bool Smaller(const LiteralPair& a, const LiteralPair& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == kLitFloat) {
    if (IsNan(a.value) || IsNan(b.value)) return false;
    return AsFloat(a.value) < AsFloat(b.value);
  }
  return a.value < b.value;
}

}  // namespace

// Binds source i to a literal holding the four values. Operand 0 is the destination and is
// refused. The operand's swizzle must be set beforehand, because its unused positions are carried
// over to the new one.
void IrInst::SetSourceLiteral(ShaderGraph* g, uint32_t i, const uint32_t* kinds, const uint32_t* values) {
  CompileContext& c = *context;
  if (!g || !g->regTable || i == 0) c.Fail(kIcInternalCheck, int32_t(i));
  if (kinds[0] == kLitFloat && kinds[1] == kLitFloat && kinds[2] == kLitFloat && kinds[3] == kLitFloat) {
    if (IrInst* l = g->FindOrCreateLiteral(values, kSelIdentity)) {
      if (g->InSsa()) {
        bool keep = g->KeepsUseLists();
        // Without use lists, the literal's use mark is advanced by hand to show that this pass has
        // a user for it.
        SetSourceDef(i, l, keep);
        if (!keep) l->BumpUseMark(g->passCounter);
        SetOperandNumberType(i, l->ops[0].number, l->ops[0].type);
      } else {
        BindOperandReg(i, l->OperandReg(0));
      }
      uint32_t sel = Swizzle::MaskUnused(kSelIdentity, Swizzle::UsedFlags(GetOperandSwizzle(i)));
      SetOperandSwizzle(i, sel);
      // A new float literal starts with nothing marked as written, so the components this operand
      // reads are added here.
      if (l->DestMask() != 0)
        l->ops[0].SetSelector(WriteMask::SetWrittenFrom(l->DestMask(), WriteMask::FromSelectors(sel)));
      if (!g->InSsa() && OperandReg(i)) OperandReg(i)->AddUse(i, this, c);
      return;
    }
  }
  // Repeated values share one component. Floats 0, 1, 1, 0 give distinct {0, 1} with slots 0, 1,
  // 1, 0; sorting makes that {1, 0} with slots 1, 0, 0, 1. Comparison is by kind and bits, so
  // zeros of opposite sign stay separate.
  LiteralPair distinct[4];
  uint32_t count = 0;
  uint8_t slot[4];
  for (uint32_t p = 0; p < 4; ++p) {
    if (kinds[p] < kLitRef || kinds[p] > kLitBool) c.Fail(kIcInternalCheck, int32_t(kinds[p]));
    uint32_t d = 0;
    while (d < count && !(distinct[d].kind == kinds[p] && distinct[d].value == values[p])) ++d;
    if (d == count) distinct[count++] = {kinds[p], values[p]};
    slot[p] = uint8_t(d);
  }
  // Bubble sort, carrying the positions' entry numbers along.
  for (uint32_t pass = 0; pass + 1 < count; ++pass)
    for (uint32_t d = 0; d + 1 < count; ++d) {
      if (!Smaller(distinct[d], distinct[d + 1])) continue;
      LiteralPair t = distinct[d];
      distinct[d] = distinct[d + 1];
      distinct[d + 1] = t;
      // Positions naming either swapped entry must follow it, or they would read the other value.
      for (uint8_t& s : slot) s = s == d ? uint8_t(d + 1) : s == d + 1 ? uint8_t(d) : s;
    }
  uint32_t found = kSelIdentity;
  if (g->InSsa()) {
    IrInst* l = g->regTable->FindOrCreateLiteralSsa(count, &found, distinct);
    bool keep = g->KeepsUseLists();
    SetSourceDef(i, l, keep);
    if (!keep) l->BumpUseMark(g->passCounter);
    SetOperandNumberType(i, l->ops[0].number, l->ops[0].type);
  } else {
    VirtualReg* r = g->regTable->FindOrCreateLiteralReg(count, &found, distinct);
    BindOperandReg(i, r);
  }
  // Two mappings are chained: slot leads from operand position to distinct value, and found from
  // distinct value to literal component.
  uint32_t composed = Swizzle::Compose(found, MakeSelector(slot[0], slot[1], slot[2], slot[3]));
  SetOperandSwizzle(i, Swizzle::MaskUnused(composed, Swizzle::UsedFlags(GetOperandSwizzle(i))));
  if (!g->InSsa() && OperandReg(i)) OperandReg(i)->AddUse(i, this, c);
}

void IrInst::SetSourceLiteralBits(ShaderGraph* g, uint32_t i, const uint32_t* bits) {
  const uint32_t kinds[4] = {kLitFloat, kLitFloat, kLitFloat, kLitFloat};
  SetSourceLiteral(g, i, kinds, bits);
}

// Integer kinds skip the float list, yet these values can still share a literal with floats of the
// same bit pattern through the tables.
void IrInst::SetSourceLiteralInt(ShaderGraph* g, uint32_t i, const uint32_t* values) {
  const uint32_t kinds[4] = {kLitInt, kLitInt, kLitInt, kLitInt};
  SetSourceLiteral(g, i, kinds, values);
}

void IrInst::SetSourceLiteralRef(ShaderGraph* g, uint32_t i, const uint32_t* refs) {
  const uint32_t kinds[4] = {kLitRef, kLitRef, kLitRef, kLitRef};
  SetSourceLiteral(g, i, kinds, refs);
}

namespace {

// The literal that defines source i: its bound definition, or the register's only definition.
const IrInst* LiteralDefOf(const IrInst* inst, uint32_t i) {
  const IrInst* d = inst->SourceDef(i);
  if (!d) {
    const VirtualReg* r = inst->OperandReg(i);
    if (r && r->defs && r->defs->size == 1) d = reinterpret_cast<const IrInst*>(r->defs->data[0]);
  }
  return d && d->IsLiteralDef() ? d : nullptr;
}

// Absolute value comes before negation, so both together give -|v|: 0xBF800000 becomes 0x3F800000
// and then 0xBF800000 again.
uint32_t WithModifiers(const IrInst* inst, uint32_t i, uint32_t v) {
  if (inst->SourceAbs(i) && (v & 0x80000000u)) v &= 0x7FFFFFFFu;
  if (inst->SourceNeg(i)) v ^= 0x80000000u;
  return v;
}

uint32_t SelByte(uint32_t w, uint32_t p) { return (w >> (8 * p)) & 0xFFu; }

}  // namespace

// Reads the constants as the instruction sees them, modifiers included. Positions with a nonzero
// skip byte are left untouched in values. With firstUsed, the first used component supplies every
// position that is not skipped. On failure, earlier positions may already have been written.
bool IrInst::SourceLiteralValues(uint32_t i, uint32_t skip, bool firstUsed, uint32_t* values) const {
  const IrInst* l = LiteralDefOf(this, i);
  if (!l) return false;
  uint32_t sel = GetOperandSwizzle(i);
  int32_t first = Swizzle::FirstUsed(sel);
  for (uint32_t p = 0; p < 4; ++p) {
    if (SelByte(skip, p)) continue;
    uint32_t c = firstUsed ? uint32_t(first) : SelByte(sel, p);
    if (c > 3 || !l->HasLiteralComponent(c)) return false;
    values[p] = WithModifiers(this, i, WordsOf(const_cast<IrInst*>(l)).pairs[c].value);
  }
  return true;
}

// True when the positions that are read and not skipped share one value, with zeros of either sign
// counted as equal. The first such position supplies kind and value. With no position to read it
// returns false; kind may be set even when the result is false.
bool IrInst::SourceUniformLiteral(uint32_t i, uint32_t* kind, uint32_t* value, uint32_t skip) const {
  const IrInst* l = LiteralDefOf(this, i);
  if (!l) return false;
  const LiteralWords& w = WordsOf(const_cast<IrInst*>(l));
  uint32_t sel = GetOperandSwizzle(i);
  bool any = false;
  uint32_t firstValue = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t c = SelByte(sel, p);
    if (SelByte(skip, p) || c > 3) continue;
    if (!l->HasLiteralComponent(c)) return false;
    uint32_t v = w.pairs[c].value;
    if (!any) {
      any = true;
      firstValue = v;
      *kind = w.pairs[c].kind;
    } else if (v != firstValue && ((v | firstValue) & 0x7FFFFFFFu) != 0) {
      return false;
    }
  }
  if (any) *value = WithModifiers(this, i, firstValue);
  return any;
}

// Compares stored bits, so modifiers play no part and zeros of opposite sign differ. The wanted
// values are indexed by operand position but componentFlags by literal component. With no position
// left to check, the answer is true.
bool IrInst::SourceIsLiteralMatch(uint32_t i, uint32_t skip, const uint32_t* wanted, uint32_t componentFlags) const {
  const IrInst* l = LiteralDefOf(this, i);
  if (!l) return false;
  uint32_t sel = GetOperandSwizzle(i);
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t c = SelByte(sel, p);
    if (SelByte(skip, p) || c > 3) continue;
    if (!l->HasLiteralComponent(c) || (SelByte(componentFlags, c) & 1u)) return false;
    if (WordsOf(const_cast<IrInst*>(l)).pairs[c].value != wanted[p]) return false;
  }
  return true;
}

bool IrInst::SourceIsNonNegativeLiteral(uint32_t i) const {
  const IrInst* l = LiteralDefOf(this, i);
  if (!l) return false;
  const LiteralWords& w = WordsOf(const_cast<IrInst*>(l));
  uint32_t sel = GetOperandSwizzle(i);
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t c = SelByte(sel, p);
    if (c > 3) continue;
    if (!l->HasLiteralComponent(c) || w.pairs[c].kind != kLitFloat) return false;
    uint32_t v = w.pairs[c].value;
    // The test is on the sign bit, so a NaN with that bit set fails too.
    if ((v & 0x80000000u) && v != 0x80000000u) return false;  // negative zero passes
  }
  return true;
}

// Requires an operation with property 0x02 and without 0x80, and a literal of one of three
// register types. Then each component that feeds a written destination position must fit the
// target's inline form.
bool IrInst::SourceLiteralFitsTarget(uint32_t i, const IrInst* user, const ShaderGraph* graph) {
  CompileContext* c = graph ? graph->context : user ? user->context : nullptr;
  if (!user || !c || !c->target) return false;
  const uint32_t op = user->Opcode();
  if (!c->OpPropHasAny(op, 0x02) || c->OpPropHasAny(op, 0x80)) return false;
  const IrInst* l = LiteralDefOf(user, i);
  if (!l) return false;
  const int32_t type = l->OperandRegType(0);
  if (type != kRegTypeConst && type != kRegTypeLiteral && type != kRegTypeEnc) return false;
  const bool negate = user->SourceNeg(i);
  if (type == kRegTypeEnc && negate) return false;
  const LiteralWords& w = WordsOf(const_cast<IrInst*>(l));
  const uint32_t sel = user->GetOperandSwizzle(i);
  for (uint32_t p = 0; p < 4; ++p) {
    if (!user->DestWritesComponent(p)) continue;
    const uint32_t comp = SelByte(sel, p);
    if (comp > 3) continue;
    if (type != kRegTypeEnc && !l->HasLiteralComponent(comp)) return false;
    // The negation is folded into the bits before asking, because the target judges the final
    // value: 1.0 negated is tested as 0xBF800000.
    const uint32_t v = w.pairs[comp].value ^ (negate && type != kRegTypeEnc ? 0x80000000u : 0u);
    if (!c->target->LiteralFitsInline(v)) return false;
  }
  return true;
}

// Serves callers that have no operand to bind. The selector is both input and output: it picks
// patterns on entry and literal components on return. With selector 1, 1, 4, 0 the distinct values
// are patterns 1 and 0; if found at components 2 and 3, the result is 2, 2, 4, 3.
IrInst* ShaderGraph::FindOrCreateLiteralDef(const uint32_t* patterns, uint32_t kind, uint32_t* selector) {
  if (!regTable || !patterns || !selector) return nullptr;
  LiteralPair distinct[4];
  uint32_t count = 0;
  uint8_t slot[4] = {4, 4, 4, 4};
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t s = (*selector >> (8 * p)) & 0xFFu;
    if (s > 3) continue;
    // One kind applies to the whole request, so comparing values is enough to find repeats.
    uint32_t d = 0;
    while (d < count && distinct[d].value != patterns[s]) ++d;
    if (d == count) distinct[count++] = {kind, patterns[s]};
    slot[p] = uint8_t(d);
  }
  if (count == 0) return nullptr;
  uint32_t found = kSelIdentity;
  IrInst* l = nullptr;
  if (InSsa()) {
    l = regTable->FindOrCreateLiteralSsa(count, &found, distinct);
  } else {
    VirtualReg* r = regTable->FindOrCreateLiteralReg(count, &found, distinct);
    l = r && r->defs && r->defs->size ? reinterpret_cast<IrInst*>(r->defs->data[0]) : nullptr;
  }
  if (!l) return nullptr;
  uint32_t out = 0;
  for (uint32_t p = 0; p < 4; ++p)
    out |= uint32_t(slot[p] > 3 ? 4 : (found >> (8 * slot[p])) & 0xFFu) << (8 * p);
  *selector = out;
  return l;
}
