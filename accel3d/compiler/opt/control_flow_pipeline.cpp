// The control-flow sub-pipeline of option 35: value numbering over the whole graph, the walk that
// runs the per-instruction rewrite hook, memory passes, sinking, the loop and if restructuring and
// the walk over use links, in one fixed order. Both walks keep their own stacks so that a deep
// expression does not use the native one.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "worklist.h"

// Visit stamps by instruction id; the instruction layout is pinned and has no word for them. The
// map grows when a rewrite makes instructions with higher ids.
struct InstrStampMap {
  BumpArena* arena;
  int32_t* words = nullptr;
  uint32_t count = 0;

  void Reserve(uint32_t id) {
    if (id < count) return;
    uint32_t n = count ? count : 64;
    while (n <= id) n *= 2;
    auto* w = static_cast<int32_t*>(arena->AllocZeroed(n, sizeof(int32_t)));
    if (words) std::memcpy(w, words, count * sizeof(int32_t));
    words = w;
    count = n;
  }
  int32_t Get(const IrInst* i) const { return i->id < count ? words[i->id] : 0; }
  void Set(const IrInst* i, int32_t stamp) {
    Reserve(i->id);
    words[i->id] = stamp;
  }
};

namespace {

constexpr uint32_t kBlockPlainRegion = 0x400;
constexpr uint32_t kBlockFetchCondition = 0x800;
constexpr uint32_t kFeatureNoMemoryHoist = 0x20000;  // feature word bit 17
constexpr uint32_t kCapabilityNoAbsEqualFold = 0x40000;
constexpr uint32_t kFloatZero = 0, kFloatOne = 0x3F800000u;
constexpr uint32_t kOpMove = 48;

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <class T>
T* At(const GrowArray* a, uint32_t k) { return reinterpret_cast<T*>(a->data[k]); }

// The map lives while the outermost walk (or the whole sub-pipeline) runs: stamps compare with
// the current traversal stamp, so the walks inside can share it.
struct StampScope {
  ShaderGraph& g;
  bool owned;
  explicit StampScope(ShaderGraph& graph) : g(graph), owned(!graph.walkStamps) {
    if (!owned) return;
    auto* m = static_cast<InstrStampMap*>(g.context->PassArena()->AllocZeroed(1, sizeof(InstrStampMap)));
    m->arena = g.context->PassArena();
    g.walkStamps = m;
  }
  ~StampScope() {
    if (owned) g.walkStamps = nullptr;
  }
  InstrStampMap& Map() { return *g.walkStamps; }
};

// The live fixed definitions, taken before a walk so that rewrites of the list do not move it.
GrowArray* RootsOf(ShaderGraph& g) {
  GrowArray* roots = GrowArray::Create(g.context->PassArena(), 8);
  if (!g.fixedRegList) return roots;
  for (uint32_t k = 0; k < g.fixedRegList->size; ++k)
    if (IrInst* r = At<IrInst>(g.fixedRegList, k); Live(r)) roots->Append(W(r));
  return roots;
}

template <class F>
void ForEachBlock(ShaderGraph& g, F f) {
  for (IrListNode* n = g.blocks.head.next; n && n->next;) {
    IrListNode* next = n->next;
    f(static_cast<IrBlock*>(n));
    n = next;
  }
}

template <class F>
void ForEachInstr(IrBlock* b, F f) {
  if (!b->startMarker) return;
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker;) {
    IrListNode* next = n->next;
    f(static_cast<IrInst*>(n));
    n = next;
  }
}

void RunHashedValuePass(ShaderGraph& g, bool firstRun) {
  HashedValuePass pass(&g);
  if (firstRun) pass.state->mode = 1;
  pass.RunAll();
  pass.state->mode = 0;
  g.hashedValueState = nullptr;
}

}  // namespace

// ---- source visit orders ----

uint32_t SourceVisitOrder::Build(const IrInst* i) {
  const uint32_t n = i ? i->sourceCount : 0;
  if (n < 2 || n > 4) return 1;
  uint8_t order[4] = {1, 2, 3, 4};
  auto pending = [&](uint8_t s) {
    const IrInst* d = i->SourceDef(s);
    return d ? d->PendingUses() : 0u;
  };
  // Stable: among equal counts the lower source goes first.
  for (uint32_t a = 1; a < n; ++a)
    for (uint32_t b = a; b > 0 && pending(order[b]) > pending(order[b - 1]); --b) std::swap(order[b], order[b - 1]);
  uint32_t word = 0xFFFFFFFFu;
  for (uint32_t k = 0; k < n; ++k) word = (word & ~(0xFFu << (8 * k))) | uint32_t(order[k]) << (8 * k);
  return word;
}

bool SourceVisitOrder::IsDone(uint32_t word, const IrInst* i) {
  if (!i) return true;
  if (!(word >> 24)) return word > i->sourceCount;
  return word == 0xFFFFFFFFu;
}

uint32_t SourceVisitOrder::Next(uint32_t* word) {
  if (!(*word >> 24)) return (*word)++;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t s = (*word >> (8 * k)) & 0xFFu;
    if (s == 0xFFu) continue;
    *word |= 0xFFu << (8 * k);
    return s;
  }
  return 0;
}

// ---- the pipeline ----

namespace {

// The steps are named to the context's step observer, as the pass pipeline names its own.
void NoteStep(CompileContext& c, const char* step) {
  if (c.noteStep) c.noteStep(c, step);
}

}  // namespace

void ShaderGraph::ControlFlowPipeline() {
  CompileContext& c = *context;
  StampScope scope(*this);
  ChipInfo& t = *c.target;
  if (c.OptionOn(25)) {
    NoteStep(c, "cf:HashedValues");
    RunHashedValuePass(*this, true);
    if (c.OptionOn(116)) {
      NoteStep(c, "cf:HashedValuesAlt");
      c.SetUseAltValueLists(true);
      RunHashedValuePass(*this, false);
      c.SetUseAltValueLists(false);
    }
    if (c.OptionOn(30)) {
      NoteStep(c, "cf:RemoveRedundantPhis");
      RemoveRedundantPhis();
    }
    NoteStep(c, "cf:CombineStores");
    CombineStoresPass();
    if (c.OptionOn(117)) {
      NoteStep(c, "cf:RemoveDeadStores");
      RemoveDeadStoresPass();
    }
    NoteStep(c, "cf:InstructionWalk");
    InstructionWalk();
    ForEachBlock(*this, [&](IrBlock* b) {
      if (!b->IsIfHeader()) return;
      IfHeaderBlock::Classify(static_cast<IfHeaderBlock*>(b), nullptr, ++traversalStamp);
    });
    if (c.OptionOn(31) && !c.IsModeSelected(0, 3) && !(t.featureWord & kFeatureNoMemoryHoist) && shaderType == 1) {
      NoteStep(c, "cf:SinkIntoArms");
      if (!c.OptionOn(32)) HoistMemoryReadsPass();
      SinkIntoArmsPass();
    }
    if (shaderType == 3) t.ControlFlowHookType3(this);
  }
  NoteStep(c, "cf:ControlFlowHook");
  t.ControlFlowHook(c);
  flags[0] &= ~kGraphUseLists;
  if (c.OptionOn(40)) {
    NoteStep(c, "cf:PhiLoopRewrite");
    const bool counted = RunPhiLoopRewrite();
    bool unrolled = false;
    if (counted || c.OptionOn(60)) {
      NoteStep(c, "cf:UnrollLoops");
      unrolled = UnrollLoops();
    }
    if (unrolled) {
      NoteStep(c, "cf:AfterUnroll");
      if (c.OptionOn(34)) {
        RunHashedValuePass(*this, false);
        DropUnusedSmiWrite();
      }
      RemoveDeadCode(false);
    }
    if (counted || unrolled) {
      InvalidateOrders();
      InsertRegionPadBlocks(entryBlock, exitBlock);
    }
  }
  DropWhileLoopExitEdges();
  if (shaderType == 1) t.ControlFlowHookPixel(this);
  if (c.OptionOn(33)) {
    NoteStep(c, "cf:ConvertToSelects");
    ForEachBlock(*this, [&](IrBlock* b) {
      if (b->IsIfHeader()) IfHeaderBlock::ConvertToSelects(static_cast<IfHeaderBlock*>(b), this, c);
    });
  }
  if (c.OptionOn(77)) {
    NoteStep(c, "cf:PackPartialDeclarations");
    PackPartialDeclarations();
  }
  NoteStep(c, "cf:UseLinkWalk");
  UseLinkWalk();
  NoteStep(c, "cf:RemoveDeadCode");
  RemoveDeadCode(false);
  if (c.OptionOn(29) && c.retry.attemptCount < 1) {
    NoteStep(c, "cf:HashedValuesLast");
    HashedValuePass pass(this);
    pass.RunAll();
    pass.state->EliminateRedundant();
    hashedValueState = nullptr;
  }
}

// ---- the instruction walk ----

void ShaderGraph::InstructionWalk() {
  CompileContext& c = *context;
  const int32_t stamp = ++traversalStamp;
  StampScope scope(*this);
  InstrStampMap& stamps = scope.Map();
  GrowArray* roots = RootsOf(*this);
  GrowArray* stack = GrowArray::Create(c.PassArena(), 2);
  GrowArray* next = GrowArray::Create(c.PassArena(), 2);
  const bool scale = c.OptionOn(26);
  auto enter = [&](IrInst* i) {
    stamps.Set(i, stamp);
    if (scale) {
      IrInst* r = IrInst::FoldScaleIntoOutput(i, c);
      if (r && r != i) {
        stamps.Set(r, stamp);
        i = r;
      }
    }
    stack->Append(W(i));
    next->Append(1);
  };
  for (uint32_t k = 0; k < roots->size; ++k) {
    IrInst* root = At<IrInst>(roots, k);
    if (!Live(root) || stamps.Get(root) == stamp) continue;
    enter(root);
    while (stack->size) {
      IrInst* top = At<IrInst>(stack, stack->size - 1);
      uint32_t& s = reinterpret_cast<uint32_t&>(next->data[next->size - 1]);
      if (Live(top) && s <= top->sourceCount) {
        IrInst* d = top->SourceDef(s++);
        if (Live(d) && stamps.Get(d) != stamp) enter(d);
        continue;
      }
      --stack->size;
      --next->size;
      if (!Live(top)) continue;
      c.target->RewriteInstruction(top, this);
      if (Live(top)) IrInst::MergeFixedWriteAmongUsers(top, this);
    }
  }
  MergeEqualConditionIfs();
}

// ---- the use-link walk ----

void ShaderGraph::UseLinkWalk() {
  CompileContext& c = *context;
  const int32_t stamp = ++traversalStamp;
  StampScope scope(*this);
  InstrStampMap& stamps = scope.Map();
  GrowArray* roots = RootsOf(*this);
  GrowArray* stack = GrowArray::Create(c.PassArena(), 2);
  GrowArray* orders = GrowArray::Create(c.PassArena(), 2);
  GrowArray* from = GrowArray::Create(c.PassArena(), 2);  // the source index each entry was reached by
  // Answers whether the walk descends into d (pushed), else the link is visited at once.
  auto enter = [&](IrInst* d, uint32_t viaSource) {
    const bool move = d->IsMoveLike();
    const bool seen = stamps.Get(d) == stamp;
    if (seen && !move) return false;
    stamps.Set(d, stamp);
    if (d->sourceCount < 1 || (move && seen)) return false;
    stack->Append(W(d));
    orders->Append(SourceVisitOrder::Build(d));
    from->Append(viaSource);
    return true;
  };
  // Each link is visited once per entry; rules that re-open a definition are bounded by this.
  uint64_t budget = 64ull * (c.nextInstrId + 16);
  for (uint32_t k = 0; k < roots->size && budget; ++k) {
    IrInst* root = At<IrInst>(roots, k);
    if (!Live(root)) continue;
    if (!enter(root, 0)) {
      if (stamps.Get(root) == stamp) VisitUseLink(root, nullptr, 0);
      continue;
    }
    for (; stack->size && budget; --budget) {
      IrInst* top = At<IrInst>(stack, stack->size - 1);
      uint32_t& word = reinterpret_cast<uint32_t&>(orders->data[orders->size - 1]);
      if (Live(top) && !SourceVisitOrder::IsDone(word, top)) {
        const uint32_t s = SourceVisitOrder::Next(&word);
        IrInst* d = s ? top->SourceDef(s) : nullptr;
        if (!Live(d)) continue;
        if (!enter(d, s)) VisitUseLink(d, top, s);
        continue;
      }
      const uint32_t via = uint32_t(from->data[from->size - 1]);
      --stack->size;
      --orders->size;
      --from->size;
      IrInst* user = stack->size ? At<IrInst>(stack, stack->size - 1) : nullptr;
      VisitUseLink(top, user, via);
    }
  }
}

void ShaderGraph::VisitUseLink(IrInst* d, IrInst* u, uint32_t i) {
  if (!Live(d) || (u && !Live(u))) return;
  CompileContext& c = *context;
  if (u) {
    uint32_t s = i ? i : 1;
    while (s <= u->sourceCount && u->SourceDef(s) != d) ++s;
    if (s > u->sourceCount) return;  // a rewrite on the way took the link away
    i = s;
  }
  bool changed = IrInst::FoldCompareOfSelect(d, u, i, this);
  if (u && Live(d) && Live(u) && u->SourceDef(i) == d) changed |= c.target->RewriteUseLink(u, i, d, this);
  if (changed && Live(d) && !d->IsMoveLike()) if (walkStamps) walkStamps->Set(d, traversalStamp - 1);
  if (Live(d)) IrInst::MergeFixedWriteAmongRoots(d, this);
}

// ---- compare folding ----

namespace {

// Every component that x reads of source s is the float literal v.
bool SourceIs(const IrInst* x, uint32_t s, uint32_t v) {
  if (s > x->sourceCount || !x->SourceDef(s)) return false;
  uint32_t kind = 0, value = 0;
  if (!x->SourceUniformLiteral(s, &kind, &value, x->DestMask())) return false;
  return kind == kLitFloat && (value == v || (v == kFloatZero && (value & 0x7FFFFFFFu) == 0));
}

struct CompareFoldRow {
  uint32_t x;       // 40: source 1 is 0.0 and Y defines source 2; 41: source 2 is 0.0 and Y defines source 1
  uint32_t y;
  int32_t zeroAt;   // Y's source that must be 0.0 (0: none)
  int32_t oneAt;    // Y's source that must be 1.0 (0: none)
  uint32_t operand; // Y's source X compares
  uint32_t plainAt; // Y's source that must carry no modifier (0: none)
  uint32_t result;
  bool swapped;
};

constexpr CompareFoldRow kCompareFoldRows[] = {
    {40, 35, 2, 3, 1, 1, 38, false},
    {40, 35, 3, 2, 1, 1, 41, false},
    {40, 39, 2, 0, 1, 0, 38, false},  // with |a| on Y's source 1, see below
    {40, 39, 1, 0, 2, 2, 40, false},
    {40, 36, 2, 3, 1, 1, 40, false},
    {40, 39, 2, 0, 1, 2, 40, true},
    {40, 37, 3, 2, 1, 1, 40, true},
    {41, 36, 2, 3, 1, 1, 39, true},
};

bool RowMatches(const CompareFoldRow& r, const IrInst* y, uint32_t capability, bool firstRow39) {
  if (y->Opcode() != r.y) return false;
  if (r.zeroAt && !SourceIs(y, uint32_t(r.zeroAt), kFloatZero)) return false;
  if (r.oneAt && !SourceIs(y, uint32_t(r.oneAt), kFloatOne)) return false;
  if (r.plainAt && y->SourceHasModifier(r.plainAt)) return false;
  if (firstRow39) {
    if (capability & kCapabilityNoAbsEqualFold) return false;
    if (!y->SourceAbs(1) || y->SourceNeg(1)) return false;
  }
  return true;
}

// Copies source s of from into slot k of x with a use, under the selector that x reads from
// through its own selector for from.
void TakeOperand(IrInst* x, uint32_t k, const IrInst* from, uint32_t s, uint32_t throughSelector) {
  IrOperand op = *from->Operand(s);
  op.SetSelector(Swizzle::Compose(from->GetOperandSwizzle(s), throughSelector));
  IrInst* d = from->SourceDef(s);
  IrInst* old = x->SourceDef(k);
  x->SetOperand(k, op);
  x->SetSourceDefRaw(k, nullptr);
  if (old) x->SetSourceDefRaw(k, old);
  x->SetSourceDef(k, d, true);
}

void ReadLiteral(IrInst* x, uint32_t k, IrInst* z) {
  IrOperand op{};
  op.reg = z->OperandReg(0);
  op.number = z->OperandRegNumber(0);
  op.type = z->OperandRegType(0);
  op.SetSelector(kSelIdentity);
  IrInst* old = x->SourceDef(k);
  x->SetOperand(k, op);
  x->SetSourceDefRaw(k, old);
  x->SetSourceDef(k, z, true);
}

}  // namespace

bool IrInst::FoldCompareOfSelect(IrInst* x, IrInst* /*user*/, uint32_t /*slot*/, ShaderGraph* g) {
  if (!Live(x) || x->TestFlag(kInstTrailingSource) || x->sourceCount < 2) return false;
  const uint32_t op = x->Opcode();
  uint32_t ySlot;
  if (op == 40 && SourceIs(x, 1, kFloatZero)) ySlot = 2;
  else if (op == 41 && SourceIs(x, 2, kFloatZero)) ySlot = 1;
  else return false;
  IrInst* y = x->SourceDef(ySlot);
  if (!Live(y) || y->TestFlag(kInstTrailingSource)) return false;
  const uint32_t capability = g->context->target->capabilityFlags;
  const uint32_t through = x->GetOperandSwizzle(ySlot);
  const IrInst* from = nullptr;
  uint32_t fromThrough = through;  // the selector through which x reads from
  uint32_t fromA = 0, fromB = 0;   // x compares from's sources fromA and fromB (0: the zero literal)
  uint32_t result = 0;
  bool swapped = false;
  for (const CompareFoldRow& r : kCompareFoldRows) {
    if (r.x != op || !RowMatches(r, y, capability, &r == &kCompareFoldRows[2])) continue;
    from = y;
    fromA = r.operand;
    result = r.result;
    swapped = r.swapped;
    break;
  }
  if (!from && op == 40 && y->Opcode() == 17 && y->outputScale == 0 && y->sourceCount == 2) {
    // 0 >= 1 - (p > q) holds exactly when p > q; read without the negate the sum is never
    // below 1 and the compare is constant, so that form is left alone.
    for (uint32_t one = 1; one <= 2 && !from; ++one) {
      const uint32_t other = 3 - one;
      if (!SourceIs(y, one, kFloatOne) || y->SourceNeg(one)) continue;
      const IrInst* inner = y->SourceDef(other);
      if (!Live(inner) || inner->Opcode() != 39 || inner->TestFlag(kInstTrailingSource) || !y->SourceNeg(other) ||
          y->SourceAbs(other) || inner->SourceHasModifier(1) || inner->SourceHasModifier(2))
        continue;
      bool same = true;
      for (uint32_t p = 0; p < 4; ++p)
        if (inner->DestWritesComponent(p) && inner->Operand(1)->selector[p] != inner->Operand(2)->selector[p])
          same = false;
      if (!same) continue;
      from = inner;
      fromThrough = Swizzle::Compose(y->GetOperandSwizzle(other), through);
      fromA = 1;
      fromB = 2;
      result = 39;
    }
  }
  if (!from) return false;
  const IrInst* add = from->SourceDef(fromA);
  uint32_t addLiteral = 0, addKind = 0;
  // A modifier on the operand applies to the whole sum: -(v + k) or |v + k| against zero is
  // v against -k only when the result tests for equality.
  const bool equality = result == 38 || result == 41;
  const bool throughAdd = !fromB && (equality || !from->SourceHasModifier(fromA)) && Live(add) && add->Opcode() == 17 && !add->TestFlag(kInstTrailingSource) &&
                          !add->SourceHasModifier(1) && add->sourceCount == 2 && add->outputScale == 0 &&
                          add->SourceUniformLiteral(2, &addKind, &addLiteral, add->DestMask()) &&
                          addKind == kLitFloat;
  IrInst* zero = nullptr;
  if (!fromB) {
    // (v + k) against 0 is v against -k.
    const uint32_t bits = throughAdd ? addLiteral ^ 0x80000000u : kFloatZero;
    const uint32_t values[4] = {bits, bits, bits, bits};
    zero = g->FindOrCreateLiteral(values, kSelIdentity);
    if (!zero) return false;
  }
  y->AddUse();  // held while x's sources are rewritten
  const uint32_t k1 = swapped ? 2 : 1, k2 = swapped ? 1 : 2;
  if (throughAdd) TakeOperand(x, k1, add, 1, Swizzle::Compose(from->GetOperandSwizzle(fromA), fromThrough));
  else TakeOperand(x, k1, from, fromA, fromThrough);
  if (fromB) TakeOperand(x, k2, from, fromB, fromThrough);
  else ReadLiteral(x, k2, zero);
  x->SetOpcode(result);
  y->ReleaseUseAndRemoveIfDead(*g->context);
  return true;
}

// ---- if classification ----

void IfHeaderBlock::Classify(IfHeaderBlock* h, GrowArray* scratch, int32_t stamp) {
  if (!h || h->IsSVariant() || !Live(h->condition)) return;
  ShaderGraph& g = *h->condition->context->graph;
  StampScope scope(g);
  InstrStampMap& stamps = scope.Map();
  GrowArray* work = scratch ? scratch : GrowArray::Create(g.context->PassArena(), 8);
  work->size = 0;
  work->Append(W(h->condition));
  stamps.Set(h->condition, stamp);
  bool fetch = false, declared = false;
  while (work->size && !(fetch && declared)) {
    IrInst* i = At<IrInst>(work, --work->size);
    fetch |= i->DescHas(kFb0, 0x01);
    declared |= i->DescHas(kFb2, 0x10);
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      IrInst* d = i->SourceDef(s);
      if (!d || stamps.Get(d) == stamp) continue;
      stamps.Set(d, stamp);
      work->Append(W(d));
    }
  }
  if (!(fetch && declared)) {
    h->flags |= kBlockPlainRegion;
    return;
  }
  bool armFetches = false;
  if (h->HasSingleEdgeFooter())
    for (IrBlock* arm : {h->thenArm, h->elseArm})
      ForEachInstr(arm, [&](IrInst* i) { armFetches |= Live(i) && i->DescHas(kFb0, 0x01); });
  h->flags |= armFetches ? kBlockPlainRegion : kBlockFetchCondition;
}

// ---- the two small steps ----

void ShaderGraph::DropUnusedSmiWrite() {
  IrInst* last = nullptr;
  bool flagged = false;
  ForEachBlock(*this, [&](IrBlock* b) {
    ForEachInstr(b, [&](IrInst* i) {
      if (flagged || !Live(i)) return;
      if (i->IsFlaggedNot274()) flagged = true;
      else if (i->TestFlag(kInstFixedA) && i->OperandRegType(0) == 64) last = i;
    });
  });
  if (flagged) {
    smiWriteKept = 1;
    return;
  }
  if (!last) return;
  last->ClearFlag(kInstInFixedList);
  if (shaderType != 2 && fixedRegList) RemoveFixedDef(last);
  last->Remove(*context);
}

namespace {

constexpr uint32_t kIrPackedDeclaration = 123;
constexpr int32_t kRegTypeSa = 41, kRegTypeInc0 = 24;
constexpr uint32_t kOutputFlagsRange1 = 0x30;

uint32_t Written(const IrInst* i) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < 4; ++c) n += i->DestWritesComponent(c) ? 1 : 0;
  return n;
}

// The packing's sort order.
bool WritesFewerComponents(const IrInst* a, const IrInst* b) { return Written(a) < Written(b); }

}  // namespace

void ShaderGraph::PackPartialDeclarations() {
  CompileContext& c = *context;
  IrBlock* first = entryBlock && entryBlock->SuccessorCount() ? entryBlock->Successor(0) : entryBlock;
  if (!first || !first->startMarker) return;
  GrowArray* list = GrowArray::Create(c.PassArena(), 8);
  ForEachInstr(first, [&](IrInst* i) {
    const int32_t t = i->OperandRegType(0);
    if (!Live(i) || !i->DescHas(kFb2, 0x10) || (t != kRegTypeSa && t != kRegTypeInc0)) return;
    const int32_t number = i->OperandRegNumber(0);
    if ((outputFlags & kOutputFlagsRange1) && (number < ranges[0].first || number > ranges[0].last)) return;
    const uint32_t n = Written(i);
    if (n >= 1 && n <= 3) list->Append(W(i));
  });
  // Fewest written components first; equal counts keep their block order.
  for (uint32_t a = 1; a < list->size; ++a)
    for (uint32_t b = a; b > 0 && WritesFewerComponents(At<IrInst>(list, b), At<IrInst>(list, b - 1)); --b)
      std::swap(list->data[b], list->data[b - 1]);
  // A group takes the following instructions of its type and word that are not in a group yet;
  // the others stay for a later group.
  auto* taken = static_cast<uint8_t*>(c.PassArena()->AllocZeroed(list->size ? list->size : 1, 1));
  GrowArray* group = GrowArray::Create(c.PassArena(), 4);
  for (uint32_t k = 0; k < list->size; ++k) {
    if (taken[k]) continue;
    IrInst* lead = At<IrInst>(list, k);
    group->size = 0;
    group->Append(W(lead));
    taken[k] = 1;
    uint32_t total = Written(lead);
    for (uint32_t j = k + 1; j < list->size; ++j) {
      IrInst* next = At<IrInst>(list, j);
      if (taken[j] || next->OperandRegType(0) != lead->OperandRegType(0) || next->word != lead->word) continue;
      // Sorted by count: a later one of the group's kind does not fit either.
      if (total + Written(next) > 4) break;
      total += Written(next);
      taken[j] = 1;
      group->Append(W(next));
    }
    if (group->size < 2) continue;
    IrInst* packed = IrInst::Create(kIrPackedDeclaration, c);
    packed->defFlag = 1;
    packed->ops[0] = lead->ops[0];
    packed->SetOperandNumberType(0, int32_t(packed->id), lead->OperandRegType(0));
    packed->word = lead->word;
    uint32_t mask = MakeSelector(1, 1, 1, 1), lane = 0;
    for (uint32_t m = 0; m < group->size; ++m) {
      IrInst* member = At<IrInst>(group, m);
      for (uint32_t comp = 0; comp < 4; ++comp) {
        if (!member->DestWritesComponent(comp)) continue;
        packed->classData[lane] = member->classData[comp];
        mask &= ~(0xFFu << (8 * lane));
        ++lane;
      }
    }
    packed->SetOperandSwizzle(0, mask);
    packed->counter = passCounter + group->size;
    first->InsertInstrBefore(first->endMarker, packed);
    packed->SetFlag(kInstLinked);
    if (KeepsUseLists()) packed->uses = GrowArray::Create(c.PassArena(), 2);
    lane = 0;
    for (uint32_t m = 0; m < group->size; ++m) {
      IrInst* member = At<IrInst>(group, m);
      uint32_t sel = kSelNoneRead;
      for (uint32_t comp = 0; comp < 4; ++comp)
        if (member->DestWritesComponent(comp)) sel = (sel & ~(0xFFu << (8 * comp))) | lane++ << (8 * comp);
      const IrOperand dest = member->ops[0];
      const uint32_t counter = member->counter;
      GrowArray* uses = member->uses;
      const uint32_t id = member->id, flags0 = member->flags[0], flags1 = member->flags[1];
      IrListNode::Unlink(member);
      member->Construct(kOpMove, c);
      --c.nextInstrId;  // the rebuild keeps its own id
      member->id = id;
      member->flags[0] = flags0;
      member->flags[1] = flags1;
      member->counter = counter;
      member->uses = uses;
      member->defFlag = 1;
      member->ops[0] = dest;
      IrOperand src{};
      src.reg = packed->OperandReg(0);
      src.number = packed->OperandRegNumber(0);
      src.type = packed->OperandRegType(0);
      src.def = packed;
      src.SetSelector(sel);
      member->SetOperand(1, src);
      member->sourceCount = 1;
      if (packed->uses) packed->uses->Append(W(member));
      first->InsertInstrBefore(first->endMarker, member);
      member->block = first;
      member->SetFlag(kInstLinked);
    }
  }
}

// ---- if-conversion of option 33 ----

namespace {

constexpr uint32_t kIrCompareBranch = 134, kIrConditionValue = 135;

bool IgnoredInFooter(const IrInst* i) { return i->DescHas(kFb1, 0x08) || i->DescHas(kFb1, 0x10); }

uint32_t ArmNodes(const IrBlock* b) { return b->instrs.Count(); }

// Source k of the phi may become a select operand: a single-use simple move in the arm, or a value
// from outside the region.
bool ArmValueFits(const IrInst* phi, uint32_t k, const IrBlock* arm, const IfHeaderBlock* h, uint32_t* counted) {
  const IrInst* d = phi->SourceDef(k);
  if (!d) return false;
  if (IrInst::DefinedOutsideIf(d, h, h->thenArm, h->elseArm)) return true;
  if (d->block != arm || !d->IsSimpleMoveForAlloc() || d->PendingUses() != 1) return false;
  ++*counted;
  return true;
}

void AppendTo(IrBlock* c, IrInst* i) {
  IrListNode::Unlink(i);
  c->InsertInstrBefore(c->endMarker, i);
  i->block = c;
}

}  // namespace

bool IrInst::DefinedOutsideIf(const IrInst* d, const IrBlock* h, const IrBlock* a, const IrBlock* b) {
  return d && d->block != h && d->block != a && d->block != b;
}

void IfHeaderBlock::ConvertToSelects(IfHeaderBlock* h, ShaderGraph* g, CompileContext& c) {
  if (!h || !h->HasSingleEdgeFooter() || h->IsSVariant() || (h->flags & kBlockPlainRegion)) return;
  IrInst* cond = h->condition;
  if (!Live(cond) || (cond->Opcode() != kIrCompareBranch && cond->Opcode() != kIrConditionValue)) return;
  if (cond->Opcode() == kIrCompareBranch && IrInst::CompareCode(cond) > 7) return;
  IrBlock *a = h->thenArm, *b = h->elseArm, *f = h->footer, *into = h->PredecessorCount() ? h->Predecessor(0) : nullptr;
  if (!a || !b || !f || !into || !into->endMarker || !f->SuccessorCount()) return;
  uint32_t phis = 0, countedA = 0, countedB = 0;
  for (IrListNode* n = f->startMarker->next; n && n != f->endMarker; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (!Live(i) || IgnoredInFooter(i) || !i->IsPhi()) continue;
    // A phi that stays a phi would sit in straight-line code: every one must become a select.
    if (i->sourceCount != 2 || !i->IsAllocatableDef()) return;
    if (!ArmValueFits(i, 1, a, h, &countedA) || !ArmValueFits(i, 2, b, h, &countedB)) return;
    ++phis;
  }
  if (!phis || ArmNodes(a) != countedA + 2 || ArmNodes(b) != countedB + 2) return;
  IrInst* condition;
  uint32_t component;
  bool swap;
  if (cond->Opcode() == kIrConditionValue) {
    condition = cond->SourceDef(1);
    if (!condition) return;
    const int32_t first = Swizzle::FirstUsed(cond->GetOperandSwizzle(1));
    component = first < 0 ? 0 : uint32_t(first);
    const uint32_t code = IrInst::CompareCode(cond);
    swap = code != 7 && code != 1;
    if (cond->TestFlag(kInstInFixedList) && g->fixedRegList) g->RemoveFixedDef(cond);
    cond->ClearFlag(kInstInFixedList);
  } else {
    IrInst::RewriteAsOpcodePair(cond, c);
    into->InsertInstrBefore(into->endMarker, cond);
    cond->block = into;
    cond->SetFlag(kInstLinked);
    condition = cond;
    component = 0;
    swap = false;
  }
  for (IrListNode* n = f->startMarker->next; n && n != f->endMarker;) {
    auto* i = static_cast<IrInst*>(n);
    n = n->next;
    if (Live(i) && i->IsPhi() && i->IsAllocatableDef() && !IgnoredInFooter(i)) {
      for (uint32_t k = 1; k <= 2; ++k) {
        IrInst* d = i->SourceDef(k);
        if (!IrInst::DefinedOutsideIf(d, h, a, b)) AppendTo(into, d);
      }
      if (swap) IrInst::SwapOperands(i, 1, 2);
      IrInst::RewriteWithSourceFold(i, condition, component, c);
    }
    AppendTo(into, i);
  }
  // The region is empty now; it goes, with the one-source condition that nothing reads.
  g->StripRegion(h, f);
  g->DeleteRegion(h, f);
  g->InvalidateOrders();
}
