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

constexpr uint32_t kIrOpScratchRead = 176;
constexpr uint32_t kIrOpScratchStore = 177;
constexpr int32_t kRegTypeSmi = 64;

void EnsureSpillTables(ShaderGraph* g, CompileContext& c) {
  if (g->flags[0] & kGraphSpillTables) return;
  g->spareSlots = BitVector::Create(kSpillSlotCount, c.ShaderArena());
  std::memset(g->spareSlots->words, 0xFF, g->spareSlots->wordCount * sizeof(uint32_t));
  g->spillReloads = static_cast<IrInst**>(c.ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
  g->flags[0] |= kGraphSpillTables;
}

void ReadInst(IrInst* into, uint32_t k, IrInst* from, uint32_t selector) {
  into->EnsureOperand(k);
  into->SetSourceDefRaw(k, from);
  into->SetOperandNumberType(k, from->OperandRegNumber(0), from->OperandRegType(0));
  into->SetOperandSwizzle(k, selector);
}

uint32_t OnlyComponentSelector(uint32_t c) {
  uint32_t s = 0;
  for (uint32_t k = 0; k < 4; ++k) s |= uint32_t(k == c ? 0 : 1) << (8 * k);
  return s;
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
  if (SpillRecord* known = RecordOf(value)) return known;
  if (!definition) c.Fail(kIcInternalCheck);
  EnsureSpillTables(graph, c);
  IrInst* spare = graph->EnsureSpareRegister();
  // The slot table answers code 3 itself when every slot is taken; a null answer is no slot either.
  IrInst* slot = graph->CreateSpillLoad(definition, spare);
  if (!slot) c.Fail(kIcInternalCheck);
  IrInst* store = IrInst::Create(kIrOpScratchStore, c);
  store->ClearFlags();
  store->SetOperandNumberType(0, spare->OperandRegNumber(0), kRegTypeSmi);
  store->ops[0].SetSelector(definition->ops[0].Selector());
  store->defFlag = 1;
  store->sourceCount = 3;
  ReadInst(store, 1, definition, kSelIdentity);
  ReadInst(store, 2, slot, kSelReplicateX);
  ReadInst(store, 3, spare, kSelIdentity);
  store->SetFlag(kInstLinked);
  store->SetFlag(kInstGroupHead);
  store->SetFlag(kInstSpillCode);
  auto* r = static_cast<SpillRecord*>(c.PassArena()->AllocZeroed(1, sizeof(SpillRecord)));
  *r = SpillRecord{value, definition, slot, store, IrInst::GroupTail(definition), 0};
  records->Append(reinterpret_cast<uintptr_t>(r));
  return r;
}

IrInst* DirectSpiller::ReloadElement(IrInst* position, int32_t element, IrInst* definition) {
  CompileContext& c = *context;
  if (!position || !position->block || element < 0) c.Fail(kIcInternalCheck);
  SpillRecord* r = SpillValue(element / 4, definition);
  r->reloadNeeded = 1;
  IrInst* spare = graph->EnsureSpareRegister();
  IrInst* reload = IrInst::Create(kIrOpScratchRead, c);
  reload->ClearFlags();
  reload->SetOperandNumberType(0, graph->NewValueSlot(), 0);
  reload->ops[0].SetSelector(OnlyComponentSelector(uint32_t(element % 4)));
  reload->defFlag = 1;
  reload->sourceCount = 2;
  ReadInst(reload, 1, spare, kSelIdentity);
  ReadInst(reload, 2, r->slotLoad, kSelReplicateX);
  reload->SetFlag(kInstLinked);
  reload->SetFlag(kInstGroupHead);
  reload->SetFlag(kInstMarkedB40);
  c.target->MarkPreviousGroupReads(position, c);
  position->block->InsertInstrBefore(position, reload);
  return reload;
}

void DirectSpiller::PlaceSpillStores() {
  CompileContext& c = *context;
  for (uint32_t k = 0; records && k < records->size; ++k) {
    auto* r = reinterpret_cast<SpillRecord*>(records->data[k]);
    if (!r->store || r->store->block || !r->storeAfter || !r->storeAfter->block) continue;
    IrInst* next = r->storeAfter->NextInst();
    if (next && next != r->storeAfter->block->endMarker) c.target->MarkPreviousGroupReads(next, c);
    r->storeAfter->block->InsertInstrAfter(r->storeAfter, r->store);
  }
}
