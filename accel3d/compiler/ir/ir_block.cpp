/*
 * Builds the control-flow graph of a shader program from typed blocks and keeps its edges,
 * instruction lists and dominator queries consistent. A block brackets its instructions between a
 * start and an end marker, and most insertions are placed relative to those two nodes. An edge is
 * stored twice, in the successor list of its source and the predecessor list of its target, so
 * edge changes must update both sides. The region queries and dominator walks read
 * immediateDominator and the header and footer pointers, which must be current before they are
 * called. Loop headers also carry a control instruction whose literal yields count, start and
 * step, and SSA renaming keeps its per-block register values in two lists that run in parallel.
 */
#include "ir_block.h"

#include <cstdint>
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "reg_table.h"
#include "value_context.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"
#include "walk_bound.h"


namespace {
// T must be the block's own kind: the (model, int) constructor of T decides what is copied, and
// the result lives in the model's shader arena.
template <class T>
T* CloneOf(const T& model) {
  return ArenaNew<T>(model.context->ShaderArena(), model, 0);
}
GrowArray* NewList(CompileContext& c) { return GrowArray::Create(c.ShaderArena(), 2); }
IrBlock* BlockAt(const GrowArray* list, uint32_t i) { return reinterpret_cast<IrBlock*>(list->data[i]); }
uintptr_t Word(const IrBlock* b) { return reinterpret_cast<uintptr_t>(b); }
}  // namespace

// ---- construction ----

IrBlock::IrBlock(CompileContext& c) : context(&c) {
  // The counter belongs to the context, so ids follow construction order across all kinds, and a
  // clone gets a fresh id too.
  id = c.blockCounter++;
  InitLists();
  InitInstrList();
}

// Copies the descriptive fields and nothing structural. Instructions, edges, dominator links and
// tracked values start empty, and the list node is default constructed, so the clone is not linked
// where the model is. The caller has to fill and connect it. The unused int sets this apart from
// an ordinary copy constructor.
IrBlock::IrBlock(const IrBlock& model, int)
    : IrListNode(),
      flags(model.flags),
      context(model.context),
      graph(model.graph),
      loopDepth(model.loopDepth),
      functionEntry(model.functionEntry),
      callerIndex(model.callerIndex),
      nestLevel(model.nestLevel) {
  id = context->blockCounter++;
  InitLists();
  InitInstrList();
}

// Needs context, which both constructors set in their initializer lists before calling this.
// Creating the lists up front lets the edge and tracking code append without null tests.
void IrBlock::InitLists() {
  trackedRegs = NewList(*context);
  trackedValues = NewList(*context);
  renameStack = NewList(*context);
  successors = NewList(*context);
  predecessors = NewList(*context);
  childList = NewList(*context);
  secondList = NewList(*context);
  dominatorChildren = NewList(*context);
  dominanceFrontier = NewList(*context);
}

IrBlock::~IrBlock() {
  instrs.DeleteAll();
  for (GrowArray* list : {predecessors, successors, dominatorChildren, dominanceFrontier, trackedValues, trackedRegs}) {
    if (!list) continue;
    // The arena and data pointers are read from the list object, so the data has to be freed
    // before the list itself.
    list->arena->Free(list->data);
    list->arena->Free(list);
  }
}

// There is no predicate of its own for a simple block: it is one whose kind leaves KindName at the
// base class value.
bool IrBlock::IsSimple() const { return std::memcmp(KindName(), "SIMPLE", 7) == 0; }

// Kinds that do not override Clone, such as ENTRY, EXIT and ANY, come through here and yield a
// plain SIMPLE block.
IrBlock* IrBlock::Clone() const { return ArenaNew<IrBlock>(context->ShaderArena(), *this, 0); }

EntryBlock::EntryBlock(CompileContext& c) : IrBlock(c) { insertionPoint = startMarker; }

// Places the instruction right behind the insertion point. Instructions that move the point keep
// their call order; others pile up behind it in reverse. Example: inserting A (moves), B (does
// not), C (moves) gives start marker, A, C, B, with the point at C.
void EntryBlock::InsertSpecialInstr(IrInst* instruction) {
  IrListNode::LinkAfter(instruction, insertionPoint);
  instruction->block = this;
  bool movesPoint = instruction->DescHas(kFb2, 0x58) || instruction->DescHas(kFb1, 0x80) ||
                    instruction->DescHas(kFb4, 0x04);
  // An instruction that reads sources leaves the point alone even when one of the descriptor bits
  // is set.
  if (instruction->SourceCount() == 0 && movesPoint) insertionPoint = instruction;
}

AnyBlock::AnyBlock(CompileContext& c) : IrBlock(c), listA(NewList(c)), listB(NewList(c)) {}

// Builds the three blocks of a loop, with both footers pointing back to the header. No edges are
// made and partner stays null; the caller sets these. repByte also selects the kind name, and
// pending stays null for a REP loop or without option 57.
LoopHeaderBlock* LoopHeaderBlock::Make(CompileContext& c, bool rep) {
  auto* h = New<LoopHeaderBlock>(c);
  h->repByte = rep ? 1 : 0;
  h->footer = New<LoopFooterBlock>(c, h);
  h->postFooter = New<PostLoopFooterBlock>(c, h);
  if (!rep && c.OptionOn(57)) h->pending = NewList(c);
  return h;
}

// The clone keeps the model's partner until the caller replaces it, while control, footer and
// postFooter start null. With trip kind 0, start and step are not read by StoredOrLiteral, so the
// clone does not report the model's trip values.
LoopHeaderBlock::LoopHeaderBlock(const LoopHeaderBlock& m, int)
    : IrBlock(m, 0),
      partner(m.partner),
      flagByte(m.flagByte),
      repByte(m.repByte),
      secondByte(m.secondByte),
      breakCount(m.breakCount),
      continueCount(m.continueCount),
      flagByte2(m.flagByte2),
      start(0x7FFFFFFE),
      step(0x7FFFFFFE),
      tripKind(0) {
  flags |= kBlockIsLoopClone;
}

IrBlock* LoopHeaderBlock::Clone() const { return CloneOf(*this); }
// The copied footers start with a null header. Until one is set, DominatingIfOrLoop treats such a
// post footer like an ordinary block and does not skip its region.
IrBlock* LoopFooterBlock::Clone() const { return CloneOf(*this); }
IrBlock* PostLoopFooterBlock::Clone() const { return CloneOf(*this); }

// Step comes before start in the parameters. Both are dropped unless the trip kind is 1 or 2,
// whereas the extra word is stored for every kind.
void LoopHeaderBlock::SetTripInfo(uint32_t newStep, uint32_t newStart, uint32_t extra) {
  if (tripKind == 1 || tripKind == 2) {
    step = newStep;
    start = newStart;
  }
  extraWord = extra;
}

void LoopHeaderBlock::MarkLoopBlocks() {
  // Climbs from the partner to the header, so only blocks on that dominator chain get the flag.
  // The arms of an if inside the loop are passed over when its footer's immediate dominator is the
  // if header. A null partner marks the header alone.
  for (IrBlock* b = partner; b && b != this; b = b->immediateDominator) b->flags |= kBlockInLoop;
  flags |= kBlockInLoop;
}

IfHeaderBlock* IfHeaderBlock::Construct(CompileContext& c) {
  auto* h = New<IfHeaderBlock>(c);
  h->thenArm = New<IrBlock>(c);
  AddSuccessor(h, h->thenArm);
  return h;
}

IfHeaderBlock* IfHeaderBlock::ConstructWithCondition(CompileContext& c, IrInst* condition, IrBlock* enclosing,
                                                IrBlock* thenArm) {
  auto* h = New<IfHeaderBlock>(c);
  h->condition = condition;
  // The condition goes last in the block, directly before the end marker, so it follows whatever
  // is already there.
  if (condition) h->InsertInstrBefore(h->endMarker, condition);
  h->enclosing = enclosing;
  h->thenArm = thenArm ? thenArm : New<IrBlock>(c);
  // This is the one edge made here. The edges into the footer and any else arm are left to the
  // caller.
  AddSuccessor(h, h->thenArm);
  h->footer = New<IfFooterBlock>(c, h);
  return h;
}

// Condition, arms, footer and enclosing header are not copied and start null, and the chain
// fields, decidedArm and alwaysTrue fall back to their defaults.
IfHeaderBlock::IfHeaderBlock(const IfHeaderBlock& m, int)
    : IrBlock(m, 0), byteA(m.byteA), byteB(m.byteB), translatorWord(m.translatorWord) {}

IrBlock* IfHeaderBlock::Clone() const { return CloneOf(*this); }

IfHeaderSBlock* IfHeaderSBlock::ConstructWithCondition(CompileContext& c, IrInst* condition, IrBlock* enclosing) {
  auto* h = New<IfHeaderSBlock>(c);
  h->thenArm = New<IrBlock>(c);
  AddSuccessor(h, h->thenArm);
  h->condition = condition;
  if (condition) h->InsertInstrBefore(h->endMarker, condition);
  h->enclosing = enclosing;
  // The footer has to be the S kind as well, so that IsSVariant gives the same answer at both ends
  // of the region.
  h->footer = New<IfFooterSBlock>(c, h);
  return h;
}

IrBlock* IfHeaderSBlock::Clone() const { return CloneOf(*this); }
IrBlock* IfFooterBlock::Clone() const { return CloneOf(*this); }
IrBlock* IfFooterSBlock::Clone() const { return CloneOf(*this); }

JumpTableBlock::JumpTableBlock(CompileContext& c, IrInst* ctl) : IrBlock(c), control(ctl), cases(NewList(c)) {
  if (ctl) InsertInstrBefore(endMarker, ctl);
}

// The copied entries still name the model's case blocks, so the caller must map them to the
// copies. Control and footer start null.
JumpTableBlock::JumpTableBlock(const JumpTableBlock& m, int) : IrBlock(m, 0), cases(NewList(*m.context)) {
  // The count comes from the model, since the new block has no edges yet. With 3 successors and 5
  // case entries, the first 3 entries are copied.
  uint32_t n = m.SuccessorCount();
  for (uint32_t i = 0; i < n && i < m.cases->size; ++i) cases->Append(m.cases->data[i]);
}

IrBlock* JumpTableBlock::Clone() const { return CloneOf(*this); }
IrBlock* JumpTableFooterBlock::Clone() const { return CloneOf(*this); }
IrBlock* InlineFuncEndBlock::Clone() const { return CloneOf(*this); }
IrBlock* BreakBlock::Clone() const { return CloneOf(*this); }
IrBlock* ContinueBlock::Clone() const { return CloneOf(*this); }
IrBlock* CallBlock::Clone() const { return CloneOf(*this); }
// The copy's barrier pointer still names the model's instruction, and its own list holds just the
// markers. SetBarrierInstr changes the pointer but not the list.
IrBlock* BarrierBlock::Clone() const { return CloneOf(*this); }

BarrierBlock::BarrierBlock(CompileContext& c, IrInst* instruction) : IrBlock(c), barrier(instruction) {
  if (instruction) AppendInstr(instruction);
}

// ---- instruction list ----

void IrBlock::InitInstrList() {
  instrs.Init();
  // The markers go in first because every later insertion needs one of them, or a node between
  // them, as its position. An empty block therefore already holds two nodes.
  startMarker = IrInst::Create(kIrOpStartMarker, *context);
  endMarker = IrInst::Create(kIrOpEndMarker, *context);
  IrListNode::LinkAfter(startMarker, &instrs.head);
  instrs.Append(endMarker);
  startMarker->block = this;
  endMarker->block = this;
}

void IrBlock::AppendInstr(IrInst* instruction) {
  // Linking before the end marker, not at the list's tail, keeps that marker last.
  IrListNode::LinkBefore(instruction, endMarker);
  instruction->block = this;
}

void IrBlock::PrependInstr(IrInst* instruction) {
  IrListNode::LinkAfter(instruction, startMarker);
  instruction->block = this;
}

// The position must already be linked in this block: the instruction is assigned to this block
// without looking at where the position belongs.
void IrBlock::InsertInstrAfter(IrInst* position, IrInst* instruction) {
  IrListNode::LinkAfter(instruction, position);
  instruction->block = this;
}

void IrBlock::InsertInstrBefore(IrInst* position, IrInst* instruction) {
  IrListNode::LinkBefore(instruction, position);
  instruction->block = this;
}

// Leaves the def and use lists of the registers untouched; DeleteInstrAndUses clears those first.
void IrBlock::DeleteInstr(IrInst* instruction) { IrListNode::UnlinkAndDelete(instruction); }

// Starts at the first node, so the start marker is visited too, and stops before the node that has
// no next. The step reads the current node after the body has run, so the body must not delete it.
#define FOR_EACH_INSTR(var, block)                                                    \
  for (const IrListNode* node_ = (block).instrs.head.next; node_ && node_->next; node_ = node_->next) \
    if (const IrInst* var = static_cast<const IrInst*>(node_); true)

// Counts nodes whether or not they carry kInstLinked, so an instruction without that flag still
// makes the block count as filled. A block with only its two markers gives false.
bool IrBlock::HasMoreThanTwoInstrs() const {
  uint32_t n = 0;
  FOR_EACH_INSTR(i, *this) {
    (void)i;
    if (++n > 2) return true;
  }
  return false;
}

uint32_t IrBlock::CountExportLike() const {
  uint32_t n = 0;
  FOR_EACH_INSTR(i, *this) {
    if (i->TestFlag(kInstLinked) && (i->DescHas(kFb0, 0x20) || i->DescHas(kFb0, 0x80))) ++n;
  }
  return n;
}

bool IrBlock::HasOpcode116() const {
  // The flag answers without a scan and is not checked against the list. A match found by the scan
  // is not written back to the flag.
  if (flags & kBlockHasOpcode116) return true;
  FOR_EACH_INSTR(i, *this) {
    if (i->TestFlag(kInstLinked) && i->Opcode() == kIrOp116) return true;
  }
  return false;
}

IrInst* IrBlock::FirstNonPhi() const {
  for (IrInst* i = startMarker->NextInst(); i && i != endMarker; i = i->NextInst())
    if (!i->IsPhi()) return i;
  // Returns the end marker, not null, for a block that is empty or holds just phis, so the result
  // can serve directly as the position for InsertInstrBefore.
  return endMarker;
}

void IrBlock::InsertAfterPhis(IrInst* instruction) {
  IrInst* first = startMarker->NextInst();
  // Without a leading phi the instruction goes to the very front, even ahead of instructions with
  // the kFb1 0x08 bit, which the loop below steps over.
  if (!first->IsPhi()) {
    InsertInstrAfter(startMarker, instruction);
    return;
  }
  for (IrInst* i = first; i && i != endMarker; i = i->NextInst()) {
    if (i->TestFlag(kInstLinked) && !i->IsPhi() && !i->DescHas(kFb1, 0x08)) {
      InsertInstrBefore(i, instruction);
      return;
    }
  }
}

uint32_t IrBlock::CountPlainInstrs() const {
  uint32_t n = 0;
  for (IrInst* i = startMarker->NextInst(); i && i != endMarker; i = i->NextInst())
    if (i->TestFlag(kInstLinked) && !i->IsPhi() && !i->DescHas(kFb1, 0x08) && !i->DescHas(kFb1, 0x10)) ++n;
  return n;
}

// ---- edge queries ----

IrBlock* IrBlock::Successor(uint32_t i) { return reinterpret_cast<IrBlock*>(*successors->At(i)); }
IrBlock* IrBlock::Predecessor(uint32_t i) { return reinterpret_cast<IrBlock*>(*predecessors->At(i)); }
uint32_t IrBlock::SuccessorCount() const { return successors->size; }
uint32_t IrBlock::PredecessorCount() const { return predecessors->size; }

// Counts filled slots only, whereas IndexIn returns the raw slot. For the list {A, null, B}, B is
// at position 1 here but at index 2 there. Code that writes to data needs IndexIn.
static int32_t PositionIn(const GrowArray* list, const IrBlock* b) {
  int32_t pos = 0;
  for (uint32_t i = 0; i < list->size; ++i) {
    if (!list->data[i]) continue;
    if (BlockAt(list, i) == b) return pos;
    ++pos;
  }
  return -1;
}

static int32_t IndexIn(const GrowArray* list, const IrBlock* b) {
  for (uint32_t i = 0; i < list->size; ++i)
    if (BlockAt(list, i) == b) return int32_t(i);
  return -1;
}

int32_t IrBlock::SuccessorIndex(const IrBlock* b) const { return PositionIn(successors, b); }
int32_t IrBlock::PredecessorIndex(const IrBlock* b) const { return PositionIn(predecessors, b); }
// One-based: the first predecessor is number 1, a missing one gives -1, and 0 is not returned.
int32_t IrBlock::PredecessorNumber(const IrBlock* b) const {
  int32_t p = PredecessorIndex(b);
  return p < 0 ? -1 : p + 1;
}
// Looks at b's predecessor list alone, so an edge recorded just on a's side counts as absent.
bool IrBlock::HasEdge(const IrBlock* a, const IrBlock* b) { return b->PredecessorIndex(a) >= 0; }

IrBlock* IrBlock::FirstPlainPredecessor() const {
  for (uint32_t i = 0; i < predecessors->size; ++i) {
    IrBlock* p = BlockAt(predecessors, i);
    if (p && (p->IsSimple() || p->IsEntry())) return p;
  }
  return nullptr;
}

IrBlock* IrBlock::FirstPlainSuccessor() const {
  for (uint32_t i = 0; i < successors->size; ++i) {
    IrBlock* s = BlockAt(successors, i);
    if (s && (s->IsSimple() || s->IsExit())) return s;
  }
  return nullptr;
}

int32_t IrBlock::FirstNonBreakPredecessor() const {
  // A sole predecessor gives -1 whatever its kind. Otherwise the result is a raw slot index, null
  // slots included in the count.
  if (predecessors->size == 1) return -1;
  for (uint32_t i = 0; i < predecessors->size; ++i) {
    IrBlock* p = BlockAt(predecessors, i);
    if (p && !p->IsBreak()) return int32_t(i);
  }
  return -1;
}

// Compares visitStamp, not a nesting level: it finds the first successor that the walk using this
// stamp has not marked yet.
IrBlock* IrBlock::SuccessorWithOtherLevel(int32_t stamp) const {
  for (uint32_t i = 0; i < successors->size; ++i) {
    IrBlock* s = BlockAt(successors, i);
    if (s && s->visitStamp != stamp) return s;
  }
  return nullptr;
}

// ---- edge changes ----

// An edge operation on an edge that is not there would leave the two sides out of step.
[[noreturn]] static void BrokenEdge(const IrBlock* block) { block->context->Fail(kIcInternalCheck); }

void IrBlock::AddSuccessor(IrBlock* a, IrBlock* b) {
  // Keeps an edge from being entered twice, so callers may ask for one that already exists.
  if (HasEdge(a, b)) return;
  a->successors->Append(Word(b));
  b->predecessors->Append(Word(a));
}

void IrBlock::RemoveSuccessor(IrBlock* a, IrBlock* b) {
  int32_t s = IndexIn(a->successors, b);
  int32_t p = IndexIn(b->predecessors, a);
  // Both slots are looked up before either list changes, so a broken edge is reported with the
  // lists still as they were.
  if (s < 0 || p < 0) BrokenEdge(a);
  a->successors->RemoveAt(uint32_t(s));
  b->predecessors->RemoveAt(uint32_t(p));
}

// This and the next four functions change one side of an edge. The caller must make the matching
// change in the other block, or RemoveSuccessor and SplitEdge will later fail on that edge.
void IrBlock::RemoveSuccessorAt(uint32_t i) { successors->RemoveAt(i); }
void IrBlock::RemovePredecessorAt(uint32_t i) { predecessors->RemoveAt(i); }
void IrBlock::RemoveSuccessorBlock(IrBlock* b) { successors->RemoveValue(Word(b)); }

void IrBlock::ReplacePredecessor(IrBlock* a, IrBlock* b) {
  int32_t i = IndexIn(predecessors, a);
  // Writing into the same slot leaves the order of the other predecessors unchanged.
  if (i >= 0) predecessors->data[i] = Word(b);
}

void IrBlock::ReplaceSuccessor(IrBlock* a, IrBlock* b) {
  int32_t i = IndexIn(successors, a);
  if (i >= 0) successors->data[i] = Word(b);
}

// Turns a -> b into a -> c -> b. Block c takes over the old slots, so edge order in a and b is
// kept. Its own two entries are appended without a duplicate test, so c should not be joined to a
// or b yet.
void IrBlock::SplitEdge(IrBlock* a, IrBlock* b, IrBlock* c) {
  int32_t s = IndexIn(a->successors, b);
  int32_t p = IndexIn(b->predecessors, a);
  if (s < 0 || p < 0) BrokenEdge(a);
  a->successors->data[s] = Word(c);
  b->predecessors->data[p] = Word(c);
  c->predecessors->Append(Word(a));
  c->successors->Append(Word(b));
}

// Turns the edge b -> a into c -> a: a is the target, b the old source and c the new one. The slot
// in a's predecessor list is reused, so its order holds.
void IrBlock::MovePredecessorEdge(IrBlock* a, IrBlock* b, IrBlock* c) {
  int32_t p = IndexIn(a->predecessors, b);
  int32_t s = IndexIn(b->successors, a);
  if (p < 0 || s < 0) BrokenEdge(a);
  a->predecessors->data[p] = Word(c);
  b->successors->RemoveAt(uint32_t(s));
  if (IndexIn(c->successors, a) < 0) c->successors->Append(Word(a));
}

// The counterpart at the other end: a -> b becomes a -> c. The slot in a's successor list is
// reused and b loses its entry for a.
void IrBlock::MoveSuccessorEdge(IrBlock* a, IrBlock* b, IrBlock* c) {
  int32_t s = IndexIn(a->successors, b);
  int32_t p = IndexIn(b->predecessors, a);
  if (s < 0 || p < 0) BrokenEdge(a);
  a->successors->data[s] = Word(c);
  b->predecessors->RemoveAt(uint32_t(p));
  if (IndexIn(c->predecessors, a) < 0) c->predecessors->Append(Word(a));
}

// Places a chain that begins at c and ends at d between a and b. Unlike SplitEdge, b's new
// predecessor is appended at the end and does not take a's old slot.
void IrBlock::MoveSuccessorEdgeAndLink(IrBlock* a, IrBlock* b, IrBlock* c, IrBlock* d) {
  MoveSuccessorEdge(a, b, c);
  AddSuccessor(d, b);
}

// Takes a out of the path b -> a -> c. Just these two edges are handled, so a should have no
// others.
bool IrBlock::ReplaceInPredecessor(IrBlock* a, IrBlock* b, IrBlock* c) {
  int32_t s = IndexIn(b->successors, a);
  if (s < 0) BrokenEdge(a);
  bool keepExitEdges = b->graph && (b->graph->flags[0] & 0x1);
  // When c is an exit and bit 0 of the graph's first flag word is clear, or b has no graph, b gets
  // no successor entry for the exit. The exit still lists b as a predecessor.
  if (c->IsExit() && !keepExitEdges) b->successors->RemoveAt(uint32_t(s));
  else b->successors->data[s] = Word(c);
  a->predecessors->RemoveValue(Word(b));
  c->ReplacePredecessor(a, b);
  a->successors->RemoveValue(Word(c));
  return true;
}

bool IrBlock::Unsplice(IrBlock* a, IrBlock* b, IrBlock* c) {
  // Must run before a is deleted, as it reads a's dominator. Just c is given a new parent, so no
  // other block may still name a as its immediate dominator.
  if (c->immediateDominator == a) c->immediateDominator = a->immediateDominator;
  ReplaceInPredecessor(a, b, c);
  Delete(a);
  return true;
}

void IrBlock::Delete(IrBlock* block) {
  // The graph's barrier count and the callee's caller list outlive the block, so they are
  // corrected before it goes. Edges are not removed here; the caller has to detach them first.
  if (block->IsBarrier() && block->graph && block->graph->barrierCount) --block->graph->barrierCount;
  if (block->IsCallBlock()) {
    SubrEntryBlock* callee = static_cast<CallBlock*>(block)->callee;
    if (callee && callee->callers) callee->callers->RemoveValue(Word(block));
  }
  IrListNode::UnlinkAndDelete(block);
}

// ---- if regions ----

static bool OnlyMarkers(const IrBlock* b) { return b && !b->HasMoreThanTwoInstrs(); }

// True for an if whose else arm is empty and leads to the footer, and whose then arm is empty and
// leads to an empty BREAK or CONTINUE. A missing else arm or an S variant gives false. isContinue
// may be null, and is cleared before any test.
bool IfHeaderBlock::IsShortBreakOrContinueIf(uint32_t* isContinue) const {
  if (isContinue) *isContinue = 0;
  if (!OnlyMarkers(elseArm) || !OnlyMarkers(thenArm)) return false;
  if (elseArm->SuccessorCount() != 1 || BlockAt(elseArm->successors, 0) != footer) return false;
  if (thenArm->SuccessorCount() != 1 || IsSVariant()) return false;
  IrBlock* target = BlockAt(thenArm->successors, 0);
  if (!OnlyMarkers(target)) return false;
  if (target->IsBreak()) return true;
  if (target->IsContinue()) {
    if (isContinue) *isContinue = 1;
    return true;
  }
  return false;
}

// Checks kinds, not identity: each arm must be one block between some if header and some if
// footer, without comparing them to this header and its footer.
bool IfHeaderBlock::HasSingleEdgeFooter() const {
  for (IrBlock* arm : {thenArm, elseArm}) {
    if (!arm || arm->SuccessorCount() != 1 || arm->PredecessorCount() != 1) return false;
    IrBlock* s = BlockAt(arm->successors, 0);
    IrBlock* p = BlockAt(arm->predecessors, 0);
    if (!s || !s->IsIfFooter() || !p || !p->IsIfHeader()) return false;
  }
  return true;
}

// Walks an arm to the block that ends it; nullSeen tells whether a missing link stopped it.
static IrBlock* WalkArm(IrBlock* b, bool* nullSeen) {
  *nullSeen = false;
  IrBlock* last = b;
  if (!b) {
    *nullSeen = true;
    return last;
  }
  WalkBound bound = WalkBound::Blocks(*b->context);
  // Nested regions are crossed in one jump from header to closing block. Only a missing successor,
  // a BREAK or a CONTINUE ends the walk. An if footer does not, so an arm already joined to its
  // footer is followed past it.
  while (b && b->HasSuccessors() && !b->IsBreak() && !b->IsContinue()) {
    bound.Step();
    last = b;
    if (b->IsLoopHeader()) b = static_cast<LoopHeaderBlock*>(b)->postFooter;
    else if (b->IsIfHeader()) b = static_cast<IfHeaderBlock*>(b)->footer;
    else b = BlockAt(b->successors, 0);
  }
  if (!b) {
    *nullSeen = true;
    return last;
  }
  return b;
}

IrBlock* IfHeaderBlock::ThenArmEnd() const {
  if (!thenArm) return nullptr;
  bool nullSeen;
  IrBlock* end = WalkArm(thenArm, &nullSeen);
  // A missing link gives null here, while ElseArmEnd returns the last block it reached.
  return nullSeen ? nullptr : end;
}

IrBlock* IfHeaderBlock::ElseArmEnd() const {
  // Without an else arm the false path leaves from the header itself, so the header is the end.
  if (!elseArm) return const_cast<IfHeaderBlock*>(this);
  bool nullSeen;
  return WalkArm(elseArm, &nullSeen);
}

// ---- dominator chain ----

bool IrBlock::Dominates(const IrBlock* other) const {
  // Starts at the block itself, so a block dominates itself. The cost grows with the depth of the
  // dominator tree.
  for (const IrBlock* b = other; b; b = b->immediateDominator)
    if (b == this) return true;
  return false;
}

// Climbs both chains together and tests dominance at each step, so unequal depths do no harm.
// Example: with a at depth 2, b at depth 5 and their common dominator at depth 1, one step brings
// a to that block, which then dominates b. Null when the chains do not meet.
IrBlock* IrBlock::NearestCommonDominator(IrBlock* a, IrBlock* b) {
  while (a && b && a != b) {
    if (a->Dominates(b)) return a;
    if (b->Dominates(a)) return b;
    a = a->immediateDominator;
    b = b->immediateDominator;
  }
  return a == b ? a : nullptr;
}


// ---- further lists ----

IrBlock* IrBlock::AuxListAt(uint32_t i) const {
  GrowArray* list = SecondKindList();
  if (!list) return nullptr;
  uintptr_t* slot = list->AtOrNull(i);
  return slot ? reinterpret_cast<IrBlock*>(*slot) : nullptr;
}

void IrBlock::SetAuxListAt(uint32_t i, IrBlock* b) {
  if (GrowArray* list = SecondKindList()) *list->At(i) = Word(b);
}

int32_t IrBlock::IndexInList(const void* p) const {
  GrowArray* list = SecondKindList();
  if (!list) return -1;
  for (uint32_t i = 0; i < list->size; ++i)
    if (list->data[i] == reinterpret_cast<uintptr_t>(p)) return int32_t(i);
  return -1;
}

// Repeats until RemoveValue finds nothing more, which also clears duplicates; a null list is
// accepted.
static void RemoveAll(GrowArray* list, uintptr_t item) {
  while (list && list->RemoveValue(item)) {
  }
}

// Only ANY blocks carry the item lists; other kinds ignore these calls.
void IrBlock::AppendUniqueToListA(uintptr_t item) {
  if (!IsAny()) return;
  GrowArray* list = static_cast<AnyBlock*>(this)->listA;
  // An item already present is taken out and added again, so it moves to the end and the list runs
  // in order of latest append.
  RemoveAll(list, item);
  list->Append(item);
}

void IrBlock::AppendUniqueToListB(uintptr_t item) {
  if (!IsAny()) return;
  GrowArray* list = static_cast<AnyBlock*>(this)->listB;
  RemoveAll(list, item);
  list->Append(item);
}

void IrBlock::RemoveFromListA(uintptr_t item) {
  if (IsAny()) RemoveAll(static_cast<AnyBlock*>(this)->listA, item);
}

// ---- instruction services ----

bool IrBlock::HasBarrierOrSpecialDest() const {
  for (IrInst* i = startMarker->NextInst(); i && i != endMarker; i = i->NextInst()) {
    if (!i->TestFlag(kInstLinked)) continue;
    if (i->DescHas(kFb0, 0x20)) return true;
    // Phis and opcode 214 do not count through their destination type, though the descriptor test
    // above still applies to them.
    if (!i->IsPhi() && i->Opcode() != kIrOpBarrierSpecial && i->OperandRegType(0) == 49) return true;
  }
  return false;
}

bool IrBlock::HasThreadIdDest() const {
  for (IrInst* i = startMarker->NextInst(); i && i != endMarker; i = i->NextInst()) {
    if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
    int32_t t = i->OperandRegType(0);
    // An SBI destination counts just for move-like instructions, an SR destination for any
    // non-phi.
    if (t == kRegTypeSr || (t == kRegTypeSbi && i->IsMoveLike())) return true;
  }
  return false;
}

// The cast is unchecked, so the block must be an if header. In the footer just phis count; in the
// arms any linked instruction does. Each arm is scanned in its first block alone, so blocks nested
// deeper are not seen.
bool IrBlock::RegionHasPhiUse(const IrBlock* block) {
  auto* h = static_cast<const IfHeaderBlock*>(block);
  auto writesGroup49 = [](const IrInst* i) { return i->TestFlag(kInstLinked) && i->IsDestTypeGroup49(); };
  if (h->footer) {
    for (IrInst* i = h->footer->startMarker->NextInst(); i && i != h->footer->endMarker; i = i->NextInst())
      if (i->IsPhi() && writesGroup49(i)) return true;
  }
  for (const IrBlock* arm : {h->thenArm, h->elseArm}) {
    if (!arm) continue;
    for (IrInst* i = arm->startMarker->NextInst(); i && i != arm->endMarker; i = i->NextInst())
      if (writesGroup49(i)) return true;
  }
  return false;
}

// ---- regions along the dominator chain ----

IrBlock* IrBlock::DominatingIfOrLoop() const {
  // A closed region met on the way up does not enclose this block. Example: if the chain reaches
  // the footer of an earlier sibling if, the walk resumes above that if's header and can go on to
  // the header around both. It stops at functionEntry, so headers outside the subroutine are not
  // reported.
  const IrBlock* b = immediateDominator;
  while (b && b != functionEntry) {
    if (b->IsIfHeader() || b->IsLoopHeader()) return const_cast<IrBlock*>(b);
    const IrBlock* header = nullptr;
    if (b->IsIfFooter()) header = static_cast<const IfFooterBlock*>(b)->header;
    else if (b->IsPostLoopFooter()) header = static_cast<const PostLoopFooterBlock*>(b)->header;
    // Skip the whole region the footer closes.
    b = header ? header->immediateDominator : b->immediateDominator;
  }
  return nullptr;
}

// Sets the header, the first block of each arm and the footer. Blocks deeper inside the arms keep
// their old depth.
void IfHeaderBlock::SetLoopDepth(uint32_t depth) {
  loopDepth = depth;
  for (IrBlock* b : {thenArm, elseArm, footer})
    if (b) b->loopDepth = depth;
}

// ---- loop control ----

namespace {

constexpr uint32_t kIrOpLiteral = 118;
constexpr uint32_t kIrOpLoopLiteralControl = 273;
constexpr int32_t kRegTypeLoop = 44;
constexpr int32_t kRegTypeIntConst = 4;
constexpr int32_t kRegTypeIntLiteral = 14;
constexpr uint32_t kKindInt = 3;

// The literal view of the opcode-class data: mask, then {kind, value} per component.
bool LiteralKnown(const IrInst* l, uint32_t c) { return (l->classData[0] >> c) & 1u; }
// Kind and value alternate after the mask: component 1 has its known bit at bit 1 of word 0, its
// kind in word 3 and its value in word 4.
uint32_t LiteralKindOf(const IrInst* l, uint32_t c) { return l->classData[1 + 2 * c]; }
uint32_t LiteralValueOf(const IrInst* l, uint32_t c) { return l->classData[2 + 2 * c]; }

// A literal register of type KI whose definition holds value in component x.
VirtualReg* MakeIntLiteral(CompileContext& c, int32_t number, uint32_t value) {
  VirtualReg* r = ArenaNew<VirtualReg>(c.ShaderArena());
  r->Construct(number, kRegTypeIntLiteral, 0, c);
  IrInst* def = IrInst::Create(kIrOpLiteral, c);
  def->ops[0].type = kRegTypeIntLiteral;
  def->ops[0].number = number;
  def->ops[0].reg = r;
  // Marks just x as known, so start and step, read from components 1 and 2, come from the header's
  // stored fields.
  def->classData[0] = 1;
  def->classData[1] = kKindInt;
  def->classData[2] = value;
  // Registering the definition is what lets ControlLiteral find the literal before the graph is in
  // SSA form.
  r->AddDef(def, c);
  return r;
}

int32_t LoopLiteralLocation(CompileContext& c) {
  return c.target ? c.target->AllocFreeSlot(kRegTypeIntLiteral, kKindInt, -1, 0, c) : -1;
}

IrInst* MakeControl(CompileContext& c, uint32_t opcode, VirtualReg* source, bool replicateX) {
  IrInst* ctl = IrInst::Create(opcode, c);
  ctl->ops[0].type = kRegTypeLoop;
  ctl->ops[0].number = 0;
  ctl->BindOperandReg(1, source);
  ctl->sourceCount = 1;
  // The literal defines x alone, so every component the control reads has to be taken from x.
  if (replicateX) ctl->SetOperandSwizzle(1, kSelReplicateX);
  return ctl;
}

}  // namespace

LoopHeaderBlock* LoopHeaderBlock::ConstructWithCounter(CompileContext& c, int32_t counterNumber, uint32_t countWord,
                                                       uint8_t intLiteral) {
  LoopHeaderBlock* h = Make(c, false);
  h->countWord = countWord;
  h->intLiteralControl = intLiteral;
  IrInst* ctl;
  if (intLiteral) {
    // The number is allocated once per context and reused by later loops of this form, though each
    // gets its own register and definition. A separate flag is needed because the allocation
    // itself can yield -1.
    if (!c.hasLoopLiteralNumber) {
      c.loopLiteralNumber = LoopLiteralLocation(c);
      c.hasLoopLiteralNumber = true;
    }
    ctl = MakeControl(c, kIrOpLoopLiteralControl, MakeIntLiteral(c, c.loopLiteralNumber, 0xFFFFFFFFu), true);
  } else {
    RegTable* table = c.graph ? c.graph->regTable : nullptr;
    // Fail does not return, as BrokenEdge also relies on, so the table is valid below.
    if (!table) c.Fail(kIcInternalCheck);
    ctl = MakeControl(c, kIrOpLoopControl, table->FindOrCreate(kRegTypeIntConst, counterNumber, 0), false);
  }
  h->control = ctl;
  h->InsertInstrBefore(h->endMarker, ctl);
  return h;
}

LoopHeaderBlock* LoopHeaderBlock::ConstructCounted(CompileContext& c, uint32_t count) {
  LoopHeaderBlock* h = Make(c, true);
  // Counts from 0 in steps of 1, so FinalCounterValue equals the count: 0 + 1 * 5 gives 5 for a
  // count of 5.
  h->start = 0;
  h->step = 1;
  h->tripKind = 1;
  h->countWord = 0;
  IrInst* ctl = MakeControl(c, kIrOpLoopControl, MakeIntLiteral(c, LoopLiteralLocation(c), count), true);
  h->control = ctl;
  h->InsertInstrBefore(h->endMarker, ctl);
  return h;
}

IrInst* LoopHeaderBlock::ControlLiteral() const {
  if (!control) return nullptr;
  // In SSA form the definition comes from the source operand, before that from the register's
  // first definition. The result can be any defining instruction, so a caller that needs a literal
  // must test IsLiteralDef.
  if (graph && graph->InSsa()) return control->SourceDef(1);
  VirtualReg* r = control->OperandReg(1);
  return r && r->defs && r->defs->size ? reinterpret_cast<IrInst*>(r->defs->data[0]) : nullptr;
}

uint32_t LoopHeaderBlock::CountValue() const {
  IrInst* l = ControlLiteral();
  return l ? LiteralValueOf(l, 0) : 0;
}

void LoopHeaderBlock::SetCountLiteral(uint32_t count) {
  IrInst* l = ControlLiteral();
  if (!l) return;
  // Edits the definition in place, so anything else reading this literal sees the new count too.
  l->classData[0] |= 1;
  l->classData[1] = kKindInt;
  l->classData[2] = count;
}

static int32_t StoredOrLiteral(const LoopHeaderBlock& h, uint32_t component, uint32_t stored) {
  IrInst* l = h.ControlLiteral();
  // A component known in the literal wins over the stored field. With neither available the result
  // is -1, which a real value of -1 also gives.
  if (l && l->IsLiteralDef() && LiteralKnown(l, component)) return int32_t(LiteralValueOf(l, component));
  // Trip kind 2 keeps the float bit pattern.
  if (h.tripKind == 1 || h.tripKind == 2) return int32_t(stored);
  return -1;
}

// The control literal holds the count in component 0, the start in 1 and the step in 2.
int32_t LoopHeaderBlock::StartConstant() const { return StoredOrLiteral(*this, 1, start); }
int32_t LoopHeaderBlock::StepConstant() const { return StoredOrLiteral(*this, 2, step); }

// Integer loops only; saturated, so a count past the 32-bit range still compares as too large.
int32_t LoopHeaderBlock::FinalCounterValue() const {
  if (tripKind != 1) return -1;
  // Gives the counter after the last iteration, one step past the last value the body sees: start
  // 2, step 3, count 4 gives 14. The 64-bit sum cannot wrap; step 2 with count 1073741824 makes
  // 2147483648 and is cut to INT32_MAX.
  const int64_t last = int64_t(StartConstant()) + int64_t(StepConstant()) * int64_t(int32_t(CountValue()));
  if (last > INT32_MAX) return INT32_MAX;
  if (last < INT32_MIN) return INT32_MIN;
  return int32_t(last);
}

bool LoopHeaderBlock::HasIntegerControl() const {
  // These loops are refused before the literal is read, although their -1 literal is an integer.
  if (intLiteralControl) return false;
  IrInst* l = ControlLiteral();
  if (!l) return false;
  // This loop form takes count, start and step from the literal, so all three must be known
  // integers. Other forms need just the count.
  if (repByte == 0 && secondByte) {
    for (uint32_t comp = 0; comp < 3; ++comp)
      if (!LiteralKnown(l, comp) || LiteralKindOf(l, comp) != kKindInt) return false;
    return true;
  }
  return l->IsLiteralDef() && LiteralKnown(l, 0) && LiteralKindOf(l, 0) == kKindInt;
}

int32_t IrBlock::LoopCounterSource() const {
  for (IrInst* i = startMarker->NextInst(); i && i != endMarker; i = i->NextInst()) {
    if (!i->TestFlag(kInstLinked) || i->Opcode() != kIrOpLoopControl) continue;
    // The destination number of the defining instruction is preferred; the operand's own number
    // serves when there is no definition.
    if (IrInst* d = i->SourceDef(1)) return d->OperandRegNumber(0);
    return i->OperandRegNumber(1);
  }
  return -1;
}

void IrBlock::DeleteInstrAndUses(IrInst* instruction) {
  uint32_t n = instruction->SourceCount();
  // Sources are numbered from 1 and operand 0 is the destination. The registers must drop the
  // instruction before it is deleted, or their lists would keep a dangling pointer.
  for (uint32_t s = 1; s <= n; ++s)
    if (VirtualReg* r = instruction->OperandReg(s)) r->RemoveUse(instruction);
  if (VirtualReg* d = instruction->OperandReg(0)) d->RemoveDef(instruction);
  DeleteInstr(instruction);
}

// ---- tracked registers ----

void IrBlock::AddLiveReg(VirtualReg* reg, ValueContext* value) {
  // Pushes a value even for a register already tracked and adds nothing to trackedValues, so that
  // list can be shorter than trackedRegs afterwards. AddRegisterWithValue returns early for a
  // known register and keeps its old value.
  bool tracked = false;
  for (uint32_t i = 0; i < trackedRegs->size && !tracked; ++i)
    tracked = trackedRegs->data[i] == reinterpret_cast<uintptr_t>(reg);
  if (!tracked) trackedRegs->Append(reinterpret_cast<uintptr_t>(reg));
  reg->PushBlockValue(this, reinterpret_cast<uintptr_t>(value), *context);
}

int32_t IrBlock::AddRegisterWithValue(VirtualReg* reg, ValueContext* value) {
  for (uint32_t i = 0; i < trackedRegs->size; ++i)
    if (trackedRegs->data[i] == reinterpret_cast<uintptr_t>(reg)) return int32_t(i);
  trackedRegs->Append(reinterpret_cast<uintptr_t>(reg));
  // Stores the defining instruction, not the ValueContext; PushRegisterValues obtains a context
  // from it again.
  trackedValues->Append(reinterpret_cast<uintptr_t>(value ? value->instruction : nullptr));
  reg->PushBlockValue(this, reinterpret_cast<uintptr_t>(value), *context);
  return int32_t(trackedRegs->size - 1);
}

void IrBlock::PushRegisterValues() {
  for (uint32_t i = 0; i < trackedRegs->size; ++i) {
    auto* reg = reinterpret_cast<VirtualReg*>(trackedRegs->data[i]);
    auto* inst = i < trackedValues->size ? reinterpret_cast<IrInst*>(trackedValues->data[i]) : nullptr;
    // A null value is still pushed, so each tracked register gets exactly one entry and
    // PopRegisterValues stays balanced. A phi reuses the first context of its destination if there
    // is one; other instructions get a new context with the identity selection.
    ValueContext* value = nullptr;
    if (inst && inst->IsPhi() && inst->valueContexts[0] && inst->valueContexts[0]->size)
      value = reinterpret_cast<ValueContext*>(inst->valueContexts[0]->data[0]);
    else if (inst)
      value = ValueContext::Create(inst, kSelIdentity, *context);
    reg->PushBlockValue(this, reinterpret_cast<uintptr_t>(value), *context);
  }
}

void IrBlock::PopRegisterValues() {
  // Takes one value off each tracked register, last register first, so it must be paired with one
  // PushRegisterValues over the same list.
  for (uint32_t i = trackedRegs->size; i-- > 0;) reinterpret_cast<VirtualReg*>(trackedRegs->data[i])->PopValue();
}

void IrBlock::CollectRegisterValues() {
  while (trackedValues->size) trackedValues->RemoveAt(trackedValues->size - 1);
  // Refills the emptied list with one entry per tracked register, which puts both lists back in
  // step by index. It reads the newest value of each register, so it has to run before
  // PopRegisterValues takes those values away.
  for (uint32_t i = 0; i < trackedRegs->size; ++i) {
    auto* reg = reinterpret_cast<VirtualReg*>(trackedRegs->data[i]);
    auto* value = reinterpret_cast<ValueContext*>(reg->NewestValue());
    trackedValues->Append(reinterpret_cast<uintptr_t>(value ? value->instruction : nullptr));
  }
}
