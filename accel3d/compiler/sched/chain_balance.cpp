// Chain measurement against the ALU-group model's throughput estimate, and the rebalancing of
// long addition or multiplication chains in throughput-bound, vector-heavy blocks.
#include "pre_analyses.h"

#include <algorithm>

#include "alu_group_model.h"
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "sched_internal.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kOpAdd = 17;
constexpr uint32_t kOpMul = 18;
constexpr uint32_t kOpMad = 19;
// Rewrites per block; each one makes a chain strictly shallower, the bound only guards the loop.
constexpr uint32_t kMaxRewritesPerBlock = 64;

// A mad is grouped with multiplications here, but Absorbable and the root search also compare this
// kind with the real opcode, so a mad neither joins a chain nor gets rebuilt.
uint32_t ChainKind(const IrInst* i) {
  uint32_t op = i->Opcode();
  return op == kOpMad ? kOpMul : op;
}

}  // namespace

// Working state for the pass. The first three pointers serve all blocks; records, insts and
// scratch are reallocated and freed in each round of BalanceBlockChains, so nothing may keep them
// past a round.
struct ChainPass {
  CompileContext* context;
  ShaderGraph* graph;
  AluGroupModel* model;
  IrBlock* block = nullptr;
  ChainRecord* records = nullptr;
  IrInst** insts = nullptr;
  uint32_t count = 0;
  int32_t* scratch = nullptr;

  ChainRecord& Of(const IrInst* i) { return records[i->spare[0]]; }
  // The spare[0] index is trusted only if insts holds this very instruction at that place, so a
  // leftover number cannot select another instruction's record. Of makes no such check.
  bool InBlock(const IrInst* d) const { return d && d->block == block && d->spare[0] < count && insts[d->spare[0]] == d; }
};

namespace {

struct Leaf {
  IrOperand operand;
};

// A value may join its user's chain only when that user is its one reader anywhere, which the use
// lists alone can tell; the user must read it unchanged so that components line up.
bool ChainTests(ChainPass& s, const IrInst* i, const ChainRecord& r) {
  // Without use lists no value can be proved to have a single reader, so no chain forms at all.
  if (!s.graph->KeepsUseLists() || !i->uses || i->uses->size != 1) return false;
  const IrInst* u = r.user;
  // r.user comes from this block alone; a sole reader in another block leaves it null or
  // different, and the value stays a root.
  if (!u || reinterpret_cast<const IrInst*>(i->uses->data[0]) != u) return false;
  if (u->DestMask() != i->DestMask() || (i->flags[0] & (kIfFixedA | kIfFixedB | kIfBeyondBlock))) return false;
  uint32_t k = uint32_t(r.userOperand);
  // Negation is not tested here because Absorbable refuses it for sums and CollectLeaves carries
  // it for products.
  return u->GetOperandSwizzle(k) == kSelIdentity && !u->SourceAbs(k);
}

bool Absorbable(ChainPass& s, IrInst* i) {
  const ChainRecord& r = s.Of(i);
  uint32_t kind = ChainKind(i);
  if ((kind != kOpAdd && kind != kOpMul) || kind != i->Opcode()) return false;
  // A scaled inner sum cannot be flattened: (a+b)*2+c differs from (a+b+c)*2. For products the
  // scale can move, since (a*b)*2*c equals (a*b*c)*2.
  if (i->clamp || (i->flags[0] & 0x100) || (kind == kOpAdd && i->outputScale)) return false;
  if (!ChainTests(s, i, r)) return false;
  const IrInst* u = r.user;
  if (u->Opcode() != kind || u->clamp || (u->flags[0] & 0x100) || (r.userOperand != 1 && r.userOperand != 2)) return false;
  // Negating an inner sum would mean flipping each of its leaves, while a product needs just one
  // sign change.
  return kind != kOpAdd || !u->SourceNeg(uint32_t(r.userOperand));
}

// The member whose value source k of i reads, or null when that source is a leaf.
IrInst* MemberAt(ChainPass& s, IrInst* i, uint32_t k) {
  IrInst* d = i->SourceDef(k);
  if (!s.InBlock(d)) return nullptr;
  const ChainRecord& r = s.Of(d);
  return !r.chainRoot && r.user == i && r.userOperand == int32_t(k) ? d : nullptr;
}

// Walks the chain depth first, source 1 before source 2, so leaves keep their left-to-right order
// and members[0] is the root. The caller must start negate at false and scale and depth at 0, as
// they accumulate across the recursion.
void CollectLeaves(ChainPass& s, IrInst* i, GrowArray* leaves, GrowArray* members, bool* negate, int32_t* scale,
                   int32_t* depth, int32_t level) {
  members->Append(uintptr_t(i));
  *scale += i->outputScale;
  *depth = std::max(*depth, level);
  for (uint32_t k = 1; k <= 2; ++k) {
    if (IrInst* m = MemberAt(s, i, k)) {
      // A negated factor moves its sign to the product's first leaf.
      if (i->SourceNeg(k)) *negate = !*negate;
      CollectLeaves(s, m, leaves, members, negate, scale, depth, level + 1);
    } else {
      auto* leaf = static_cast<Leaf*>(s.context->PassArena()->AllocZeroed(1, sizeof(Leaf)));
      // The operand is copied with its own modifiers, so a later sign flip changes the copy and
      // not the instruction it came from.
      leaf->operand = *i->Operand(k);
      leaves->Append(uintptr_t(leaf));
    }
  }
}

// Least depth of a two-source tree over n leaves: 4 gives 2 and 5 gives 3.
int32_t CeilLog2(uint32_t n) {
  int32_t d = 0;
  while ((1u << d) < n) ++d;
  return d;
}

void ReadOperand(IrInst* into, uint32_t k, const IrOperand& from) {
  into->EnsureOperand(k);
  into->SetOperand(k, from);
}

// Makes source k a plain read of a rebuilt value. Modifiers are cleared because any sign has
// already moved to the first leaf.
void ReadValue(IrInst* into, uint32_t k, IrInst* value) {
  into->EnsureOperand(k);
  into->SetSourceDefRaw(k, value);
  into->SetOperandNumberType(k, value->ops[0].number, value->OperandRegType(0));
  into->SetOperandSwizzle(k, kSelIdentity);
  into->SetSourceNeg(k, false);
  into->SetSourceAbs(k, false);
}

}  // namespace

// Heights are found walking forward and depths walking backward, so each record is final before
// its neighbours use it. For a feeding b feeding c, the heights are 1, 2, 3 and the depths 3, 2,
// 1.
void ShaderGraph::MeasureChains(ChainPass& s, int32_t* maxDepth, int32_t* estimate) {
  for (uint32_t n = 0; n < s.count; ++n) s.records[n] = ChainRecord{1, 1, 0, nullptr, 0, true};
  for (uint32_t n = 0; n < s.count; ++n) {
    IrInst* i = s.insts[n];
    // A phi's sources arrive from predecessor blocks, so they are no dependency within this
    // block's order.
    if (i->IsPhi()) continue;
    uint32_t k = PreSourceDefs(i, s.block, s.insts, s.count, s.scratch);
    for (uint32_t j = 0; j < k; ++j) s.records[n].height = std::max(s.records[n].height, s.records[s.scratch[j]].height + 1);
  }
  s.model->ClearReadyCounters();
  *maxDepth = 0;
  for (uint32_t n = s.count; n-- > 0;) {
    IrInst* i = s.insts[n];
    if (i->IsPhi()) continue;
    s.model->CountInstruction(i);
    *maxDepth = std::max(*maxDepth, s.records[n].depth);
    for (uint32_t k = 1; k <= i->sourceCount; ++k) {
      int32_t d = PreSourceIndex(i, k, s.block, s.insts, s.count);
      if (d < 0) continue;
      ChainRecord& r = s.records[d];
      r.depth = std::max(r.depth, s.records[n].depth + 1);
      // With several readers the one visited last, the earliest in the block, stays recorded;
      // ChainTests later rejects such values through the use list.
      r.user = i;
      r.userOperand = int32_t(k);
      *maxDepth = std::max(*maxDepth, r.depth);
    }
  }
  *estimate = s.model->GroupEstimate();
}

// Returns true if the chain was rebuilt, and false with the instructions untouched. For
// ((a+b)+c)+d, depth 3 exceeds CeilLog2(4) = 2, so two temporaries a+b and c+d are made and the
// root adds them.
bool ShaderGraph::RebalanceChain(ChainPass& s, IrInst* root) {
  CompileContext& c = *context;
  BumpArena* arena = c.PassArena();
  GrowArray* leaves = GrowArray::Create(arena, 8);
  GrowArray* members = GrowArray::Create(arena, 8);
  bool negate = false;
  int32_t scale = 0, depth = 0;
  CollectLeaves(s, root, leaves, members, &negate, &scale, &depth, 1);
  const uint32_t kind = root->Opcode();
  const uint32_t made = leaves->size - 2;  // new two-source instructions; the root takes the last pair
  bool ok = leaves->size > 3 && depth > CeilLog2(leaves->size);
  // The members' scales are spread over the rebuilt instructions, within what the target encodes.
  int32_t low = 0, high = 0;
  for (int32_t code = -3; code <= 3; ++code)
    if (c.target->AcceptsOutputScale(code, kind, c)) low = std::min(low, code), high = std::max(high, code);
  // With low -3, high 3 and four leaves, three instructions can hold a total scale from -9 to 9.
  // Sums skip this test because their only scale is the root's own, which it keeps.
  if (ok && kind == kOpMul) ok = scale >= low * int32_t(made + 1) && scale <= high * int32_t(made + 1);
  if (ok) {
    if (negate) {
      IrOperand& first = reinterpret_cast<Leaf*>(leaves->data[0])->operand;
      first.SetFlags(kModNegate, !(first.modifiers & kModNegate));
    }
    // Level by level: each pair of the current level becomes one new instruction.
    GrowArray* level = GrowArray::Create(arena, leaves->size);
    GrowArray* next = GrowArray::Create(arena, leaves->size);
    // The low bit separates leaves from instructions, as an odd leftover leaf can share a level
    // with new temporaries. It relies on both pointers being at least 2-aligned; leaves itself
    // keeps the untagged pointers for freeing.
    for (uint32_t j = 0; j < leaves->size; ++j) level->Append(leaves->data[j] | 1u);  // tagged: a leaf
    int32_t left = scale;
    auto operandOf = [](IrInst* into, uint32_t k, uintptr_t item) {
      if (item & 1u) ReadOperand(into, k, reinterpret_cast<Leaf*>(item & ~uintptr_t(1))->operand);
      else ReadValue(into, k, reinterpret_cast<IrInst*>(item));
    };
    // The root must leave its old sources' use lists before its operands are overwritten; it is
    // added to the new ones once both are set.
    root->RemoveFromSourceUseLists();
    root->DropSourceCounters();
    // Five leaves shrink to three items and then two, which makes three temporaries; the root
    // combines the last pair.
    while (level->size > 2) {
      next->size = 0;
      for (uint32_t j = 0; j + 1 < level->size; j += 2) {
        IrInst* t = IrInst::Create(kind, c);
        // A plain temporary whatever the root writes: only the root's value leaves the chain.
        t->SetOperandNumberType(0, c.freshCounter++, 0);
        t->ops[0].SetSelector(root->ops[0].Selector());
        t->defFlag = 1;
        t->sourceCount = 2;
        operandOf(t, 1, level->data[j]);
        operandOf(t, 2, level->data[j + 1]);
        // A sum's scale stays on the root; a product's may sit on any factor.
        t->outputScale = kind == kOpMul ? std::clamp(left, low, high) : 0;
        left -= t->outputScale;
        if (KeepsUseLists()) t->uses = GrowArray::Create(arena, 2);
        // Inserting right before the root keeps creation order, so every temporary follows the
        // leaves and temporaries it reads.
        s.block->InsertInstrBefore(root, t);
        t->SetFlag(kInstLinked);
        t->AddToSourceUseLists();
        next->Append(uintptr_t(t));
      }
      // An unpaired last item moves up unchanged, which preserves leaf order.
      if (level->size & 1u) next->Append(level->data[level->size - 1]);
      std::swap(level, next);
    }
    operandOf(root, 1, level->data[0]);
    operandOf(root, 2, level->data[1]);
    root->sourceCount = 2;
    root->outputScale = left;
    root->AddToSourceUseLists();
    // Starts at 1 to spare the root. Members were collected users first, so each is removed after
    // its sole reader has let go of it.
    for (uint32_t j = 1; j < members->size; ++j) reinterpret_cast<IrInst*>(members->data[j])->Remove(c);
    for (GrowArray* a : {level, next}) {
      arena->Free(a->data);
      arena->Free(a);
    }
  }
  // Leaves are freed on the refused path too.
  for (uint32_t j = 0; j < leaves->size; ++j) arena->Free(reinterpret_cast<void*>(leaves->data[j]));
  for (GrowArray* a : {leaves, members}) {
    arena->Free(a->data);
    arena->Free(a);
  }
  return ok;
}

void ShaderGraph::BalanceBlockChains(ChainPass& s, IrBlock* block) {
  BumpArena* arena = context->PassArena();
  s.block = block;
  // Each rewrite adds and removes instructions, so numbering, records and measurements are rebuilt
  // from scratch every round.
  for (uint32_t rewrites = 0;; ++rewrites) {
    s.count = PreNumberBlock(block);
    // The extra element keeps the request nonzero for an empty block.
    s.records = static_cast<ChainRecord*>(arena->AllocZeroed(s.count + 1, sizeof(ChainRecord)));
    s.insts = static_cast<IrInst**>(arena->AllocZeroed(s.count + 1, sizeof(IrInst*)));
    uint32_t maxSources = 1, n = 0;
    for (IrListNode* p = SchedFirstInstr(block); !SchedAtEnd(block, p); p = p->next) {
      // This walk must visit instructions in the order PreNumberBlock numbered them, or InBlock
      // would reject them.
      s.insts[n++] = static_cast<IrInst*>(p);
      maxSources = std::max(maxSources, static_cast<IrInst*>(p)->sourceCount + 1);
    }
    s.scratch = static_cast<int32_t*>(arena->AllocZeroed(maxSources, sizeof(int32_t)));
    int32_t maxDepth = 0, estimate = 0;
    MeasureChains(s, &maxDepth, &estimate);
    bool rewritten = false;
    if (estimate > maxDepth && s.model->ReadyOverflow() && rewrites < kMaxRewritesPerBlock) {
      // Members come before their users, so a chain's size is complete when its user is reached.
      for (n = 0; n < s.count; ++n) {
        IrInst* i = s.insts[n];
        ChainRecord& r = s.records[n];
        uint32_t kind = ChainKind(i);
        if (kind != kOpAdd && kind != kOpMul) continue;
        r.chainSize = 1;
        for (uint32_t k = 1; k <= 2 && k <= i->sourceCount; ++k)
          if (IrInst* m = MemberAt(s, i, k)) r.chainSize += s.Of(m).chainSize;
        // Clearing the flag here lets MemberAt accept this value when its user is reached later in
        // the same loop. In ((a+b)+c)+d the sizes become 1, 2 and 3, and only the last stays a
        // root.
        if (Absorbable(s, i)) r.chainRoot = false;
      }
      // Tries roots in block order until one is rebuilt; a refused chain just passes the turn on.
      // It must stop after a success because insts no longer matches the block.
      for (n = 0; n < s.count && !rewritten; ++n)
        if (s.records[n].chainRoot && s.records[n].chainSize > 1 && s.insts[n]->Opcode() == ChainKind(s.insts[n]) &&
            s.insts[n]->sourceCount == 2 && !(s.insts[n]->flags[0] & 0x100))
          rewritten = RebalanceChain(s, s.insts[n]);
    }
    arena->Free(s.scratch);
    arena->Free(s.insts);
    arena->Free(s.records);
    if (!rewritten) return;
  }
}

// Does nothing without an ALU-group model, since the decision to rewrite rests on its estimate.
void ShaderGraph::BalanceChains() {
  ChainPass s{context, this, context->AluGroupModelOf()};
  if (!s.model) return;
  // The test on n->next stops at the list's tail node, which is not a block.
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (PreBlockIsLarge(b)) BalanceBlockChains(s, b);
  }
}
