// Spill stores and reloads of the direct allocator, through the spare register's slots.
#include "direct_alloc.h"

#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"

namespace {

// Moves values out to spill slots and back. SpillValue makes one record per value, holding its
// slot and a store that is not yet in any block; the reload methods create that record on demand
// and insert a read before the given position. PlaceSpillStores later puts the pending stores into
// their blocks. SaveThroughSlot works without records: it appends its store at once and hands back
// a reload for the caller to place. Construct must run first, because the records live in the pass
// arena it takes from the graph's context.
constexpr int32_t kRegTypeSmi = 64;

void EnsureSpillTables(ShaderGraph* g, CompileContext& c) {
  // The flag lets each entry point call this freely; a second run would replace the slot bits and
  // reload pointers already in use.
  if (g->flags[0] & kGraphSpillTables) return;
  g->spareSlots = BitVector::Create(kSpillSlotCount, c.ShaderArena());
  std::memset(g->spareSlots->words, 0xFF, g->spareSlots->wordCount * sizeof(uint32_t));
  g->spillReloads = static_cast<IrInst**>(c.ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
  g->flags[0] |= kGraphSpillTables;
}

// The number and type are copied from the destination of from at this moment, so that destination
// must be set first; later changes to it do not reach this operand.
void ReadInst(IrInst* into, uint32_t k, IrInst* from, uint32_t selector) {
  into->EnsureOperand(k);
  into->SetSourceDefRaw(k, from);
  into->SetOperandNumberType(k, from->OperandRegNumber(0), from->OperandRegType(0));
  into->SetOperandSwizzle(k, selector);
}

// A spill-code store of the `read` components of `source` into `slot`, writing `written`.
IrInst* MakeSlotStore(IrInst* source, uint32_t read, uint32_t written, IrInst* slot, IrInst* spare,
                      CompileContext& c) {
  IrInst* store = IrInst::Create(kIrOpScratchStore, c);
  store->ClearFlags();
  store->SetOperandNumberType(0, spare->OperandRegNumber(0), kRegTypeSmi);
  store->ops[0].SetSelector(written);
  store->defFlag = 1;
  store->sourceCount = 3;
  ReadInst(store, 1, source, read);
  ReadInst(store, 2, slot, kSelReplicateX);
  ReadInst(store, 3, spare, kSelIdentity);
  store->SetFlag(kInstLinked);
  store->SetFlag(kInstGroupHead);
  store->SetFlag(kInstSpillCode);
  return store;
}

}  // namespace

void DirectSpiller::Construct(ShaderGraph* g) {
  graph = g;
  context = g->context;
  records = GrowArray::Create(context->PassArena(), 4);
}

void DirectSpiller::Destroy() {
  if (!records) return;
  BumpArena* a = context->PassArena();
  for (uint32_t k = 0; k < records->size; ++k) a->Free(reinterpret_cast<void*>(records->data[k]));
  a->Free(records->data);
  a->Free(records);
  records = nullptr;
}

SpillRecord* DirectSpiller::RecordOf(int32_t value) const {
  for (uint32_t k = 0; records && k < records->size; ++k) {
    auto* r = reinterpret_cast<SpillRecord*>(records->data[k]);
    if (r->value == value) return r;
  }
  return nullptr;
}

SpillRecord* DirectSpiller::SpillValue(int32_t value, IrInst* definition) {
  CompileContext& c = *context;
  // A repeated spill shares the first slot and store, and definition is then ignored, so it may be
  // null only for a value already recorded.
  if (SpillRecord* known = RecordOf(value)) return known;
  if (!definition) c.Fail(kIcInternalCheck);
  EnsureSpillTables(graph, c);
  IrInst* spare = graph->EnsureSpareRegister();
  // The slot table answers code 3 itself when every slot is taken; a null answer is no slot either.
  IrInst* slot = graph->CreateSpillLoad(definition, spare);
  if (!slot) c.Fail(kIcInternalCheck);
  // Only the written components are read: the others may be another value's by now.
  uint32_t read = 0;
  // Selector 4 marks a lane that is not read: a definition writing components 0 and 2 gives
  // 0x04020400.
  for (uint32_t k = 0; k < 4; ++k) read |= uint32_t(definition->DestWritesComponent(k) ? k : 4) << (8 * k);
  IrInst* store = MakeSlotStore(definition, read, definition->ops[0].Selector(), slot, spare, c);
  auto* r = static_cast<SpillRecord*>(c.PassArena()->AllocZeroed(1, sizeof(SpillRecord)));
  *r = SpillRecord{value, definition, slot, store, IrInst::GroupTail(definition), 0};
  records->Append(reinterpret_cast<uintptr_t>(r));
  return r;
}

IrInst* DirectSpiller::ReloadElement(IrInst* position, int32_t element, IrInst* definition, int32_t number) {
  if (element < 0) context->Fail(kIcInternalCheck);
  // Element 22 is component 2 of value 5, so the mask is 4. A negative number asks the graph for a
  // new value slot.
  return ReloadComponents(position, element / 4, definition, 1u << (element % 4), number >= 0 ? number : graph->NewValueSlot());
}

IrInst* DirectSpiller::ReloadComponents(IrInst* position, int32_t value, IrInst* definition, uint32_t mask, int32_t number) {
  CompileContext& c = *context;
  if (!position || !position->block || value < 0 || !mask || mask > 0xF) c.Fail(kIcInternalCheck);
  SpillRecord* r = SpillValue(value, definition);
  r->reloadNeeded = 1;
  IrInst* spare = graph->EnsureSpareRegister();
  IrInst* reload = IrInst::Create(kIrOpScratchRead, c);
  reload->ClearFlags();
  reload->SetOperandNumberType(0, number, 0);
  uint32_t selector = 0;
  // In a destination selector, byte 0 means written and 1 means left alone, the reverse of the
  // mask bits: mask 5 gives 0x01000100.
  for (uint32_t k = 0; k < 4; ++k) selector |= uint32_t(mask >> k & 1 ? 0 : 1) << (8 * k);
  reload->ops[0].SetSelector(selector);
  reload->defFlag = 1;
  reload->sourceCount = 2;
  ReadInst(reload, 1, spare, kSelIdentity);
  ReadInst(reload, 2, r->slotLoad, kSelReplicateX);
  reload->words2[1] = 0x03020100u;  // destination selects: each component its own
  reload->SetFlag(kInstLinked);
  reload->SetFlag(kInstGroupHead);
  reload->SetFlag(kInstMarkedB40);
  // At a block's end nothing follows that could read the group before.
  if (position != position->block->endMarker) c.target->MarkPreviousGroupReads(position, c);
  position->block->InsertInstrBefore(position, reload);
  return reload;
}

void DirectSpiller::PlaceSpillStores() {
  CompileContext& c = *context;
  for (uint32_t k = 0; records && k < records->size; ++k) {
    auto* r = reinterpret_cast<SpillRecord*>(records->data[k]);
    // A store that already has a block was placed by an earlier call, so calling again inserts
    // nothing twice.
    if (!r->store || r->store->block || !r->storeAfter || !r->storeAfter->block) continue;
    IrInst* next = r->storeAfter->NextInst();
    if (next && next != r->storeAfter->block->endMarker) c.target->MarkPreviousGroupReads(next, c);
    // storeAfter is the tail of the definition's group as it stood when the value was spilled, so
    // the store follows the whole group instead of splitting it.
    r->storeAfter->block->InsertInstrAfter(r->storeAfter, r->store);
  }
}

IrInst* DirectSpiller::SaveThroughSlot(IrBlock* at, IrInst* source, uint32_t selector, uint32_t mask, int32_t reg, int32_t key) {
  CompileContext& c = *context;
  if (!at || !source || !mask || mask > 0xF || reg < 0 || key < 0) c.Fail(kIcInternalCheck);
  EnsureSpillTables(graph, c);
  IrInst* spare = graph->EnsureSpareRegister();
  uint32_t written = 0;
  for (uint32_t k = 0; k < 4; ++k) written |= uint32_t(mask >> k & 1 ? 0 : 1) << (8 * k);
  IrInst* reload = IrInst::Create(kIrOpScratchRead, c);
  reload->ClearFlags();
  // The reload carries key as its destination number only while the slot is created from it; reg
  // replaces it afterwards. Setting reg earlier would show CreateSpillLoad the wrong number.
  reload->SetOperandNumberType(0, key, 0);
  reload->ops[0].SetSelector(written);
  reload->defFlag = 1;
  reload->sourceCount = 2;
  ReadInst(reload, 1, spare, kSelIdentity);
  IrInst* slot = graph->CreateSpillLoad(reload, spare);
  if (!slot) c.Fail(kIcInternalCheck);
  ReadInst(reload, 2, slot, kSelReplicateX);
  reload->SetOperandNumberType(0, reg, 0);
  reload->SetFlag(kInstLinked);
  reload->SetFlag(kInstGroupHead);
  reload->SetFlag(kInstMarkedB40);
  uint32_t read = 0;
  // The source lanes come from selector, with 4 where mask has no bit: mask 3 with selector
  // 0x00000302 gives 0x04040302.
  for (uint32_t k = 0; k < 4; ++k) read |= (mask >> k & 1 ? selector >> (8 * k) & 0xFF : 4u) << (8 * k);
  // The store goes to the end of the block, while the returned reload is in no block yet and has
  // no record, so PlaceSpillStores will not handle either.
  at->AppendInstr(MakeSlotStore(source, read, written, slot, spare, c));
  return reload;
}
