// Prologue and epilogue work of the hardware targets, run once per shader after the IL has been
// translated: the per-type input and output rework, the special pixel inputs combined into one
// register, and the scan that tells the driver whether the program has side effects.
#include "chip_gen.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOpMove = 48, kOpInputRead = 123, kOpBufferRead = 129, kOpResourceCheck = 363;
constexpr uint32_t kUsageSplit = 18;
constexpr uint8_t kQualifierBit1 = 1u << 1, kQualifierBit3 = 1u << 3;
constexpr int32_t kRegG = 80, kRegEpsFog = 81, kRegMfn = 36, kRegRbuf = 96;
constexpr uint32_t kGraphFlagStreams = 1u << 28;

// A null pointer, a cleared kInstLinked flag or a missing block all count as not live, so callers
// can pass an instruction without checking it first.
bool IsLive(const IrInst* i) { return i && i->TestFlag(kInstLinked) && i->block; }

bool IsSideEffectReg(int32_t type) { return type == kRegEpsFog || type == kRegG; }

// The component the input's value is read from: the first lane its selector names.
uint32_t ReadComponent(const IrInst* inst) {
  // Lanes are the selector's bytes, lowest first, and a byte of 4 or more names no component. For
  // 0x04040204, lane 0 holds 4 and is skipped, lane 1 holds 2, so the answer is 2. A selector
  // naming none falls back to component 0.
  const uint32_t sel = inst->GetOperandSwizzle(1);
  for (uint32_t lane = 0; lane < 4; ++lane) {
    const uint32_t comp = (sel >> (8 * lane)) & 0xFFu;
    if (comp < 4) return comp;
  }
  return 0;
}

// In a destination selector a 0 byte means written and a 1 byte means left alone. For k = 2 this
// gives 0x01000101.
uint32_t OnlyComponent(uint32_t k) { return 0x01010101u & ~(0xFFu << (8 * k)); }

// A read of the export's register by a new IR 129 into the buffer register, placed after `after`
// (the export or the previous such read); the export then also reads the buffer.
IrInst* AttachBuffer(ShaderGraph* g, IrInst* exp, IrInst* after, int32_t type, int32_t number, CompileContext& c) {
  VirtualReg* buffer = g->regTable->FindOrCreate(type, number, 0);
  IrInst* read = IrInst::CreateDestSrc(kOpBufferRead, buffer, kMaskAll, exp->OperandReg(0), kSelIdentity, c);
  g->BindInstrRegisters(read);
  exp->block->InsertInstrAfter(after, read);
  // The added source makes the export depend on the read. The swizzle and the use both take their
  // index from sourceCount after the append, so these three steps must stay in this order.
  exp->AppendSourceReg(buffer);
  exp->SetOperandSwizzle(exp->sourceCount, kSelIdentity);
  buffer->AddUse(exp->sourceCount, exp, c);
  return read;
}

}  // namespace

// Needs a graph with both an entry and an exit block, otherwise nothing happens. The steps chosen
// by kind come first, then the resource and stream work shared by all kinds. The side-effect scan
// runs last because the earlier steps may change the instructions it examines.
void ChipInfoGen1::BuildPrologueEpilogue(uint32_t kind, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->entryBlock || !g->exitBlock) return;
  switch (kind) {
    case 0:
      if (c.OptionOn(68)) g->ShareIndexLoads();
      BuildPrologueHook(g);
      break;
    case 1:
      FixUpPixelInputs(g);
      BuildPrologueHook(g);
      AdjustPixelInputA(g);
      BuildEpilogueHook(g);
      SplitUsage18Export(c);
      break;
    case 2:
      PrepareStreams(c);
      if (g->flags[0] & kGraphFlagStreams) ReplayStreamOutputs(g);
      break;
    default:
      break;
  }
  PatchResourceEntries(c);
  if (ExportModeIsThree(c)) DefineStreamSlots(c);
  ScanSideEffects(c);
}

void ChipInfoGen1::ScanSideEffects(CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return;
  GraphProgramWords& w = g->programWords;
  w.hasFetchSideEffects = false;
  w.hasAluSideEffects = false;
  const bool table = HasResourceTable(), option154 = c.OptionOn(154);
  // The resource table the program information reads: one entry per resource slot.
  constexpr uint32_t kEntries = sizeof(w.resources) / sizeof(w.resources[0]);
  // Taking the smaller count keeps every index that passes `declared` inside the resources array,
  // and the lower bound there rejects negative slot indices.
  const int32_t resources = int32_t(resourceSlotCount < kEntries ? resourceSlotCount : kEntries);
  auto declared = [&](int32_t i) { return i >= 0 && i < resources && w.resources[i].kind != 0; };
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || !b->endMarker) continue;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
      // The successor is taken before any change, since the current instruction may be deleted
      // below. Reads inserted after it are also skipped by this walk.
      IrInst* next = i->NextInst();
      if (!IsLive(i)) {
        i = next;
        continue;
      }
      const uint32_t op = i->Opcode();
      if ((i->DescHas(kFb3, 0x08) && IsSideEffectReg(i->OperandRegType(0))) ||
          (i->DescHas(kFb5, 0x01) && op != kOpResourceCheck)) {
        w.hasFetchSideEffects = true;
      } else if ((i->DescHas(kFb3, 0x04) && i->SourceCount() >= 1 && IsSideEffectReg(i->OperandRegType(1))) ||
                 i->DescHas(kFb4, 0x80) || i->DescHas(kFb5, 0x02)) {
        w.hasAluSideEffects = true;
      } else if (i->DescHas(kFb2, 0x01) && i->OperandRegType(0) == kRegMfn && (table || option154) &&
                 i->OperandReg(0)) {
        // Advancing `after` keeps the reads in slot order: with slots 0 and 2 declared, the export
        // is followed by the read for 0, then 2, then the option 154 read.
        IrInst* after = i;
        if (table)
          for (int32_t r = 0; r < resources; ++r)
            if (declared(r)) after = AttachBuffer(g, i, after, kRegRbuf, r, c);
        if (option154) AttachBuffer(g, i, after, kRegEpsFog, 0, c);
      } else if (op == kOpResourceCheck) {
        const int32_t r = i->ResourceSlotIndex();
        // The check is dropped only for a declared slot whose usesMemoryPath is 0; a check on an
        // undeclared slot stays.
        if (declared(r) && w.resources[r].usesMemoryPath < 1) b->DeleteInstrAndUses(i);
      }
      i = next;
    }
  }
}

// Moves one component with usage 18 out of its declaration into a separate input read, then copies
// it back into the same register. Only the first match in block order is handled, and its lowest
// matching component.
void ChipInfoGen1::SplitUsage18Export(CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker || !b->endMarker) continue;
    for (IrInst* e = b->startMarker->NextInst(); e && e != b->endMarker; e = e->NextInst()) {
      if (!IsLive(e) || !e->DescHas(kFb2, 0x10) || !e->OperandReg(0)) continue;
      uint32_t k = 0;
      while (k < 4 && !(e->DestWritesComponent(k) && e->ChannelThirdByte(k) == kUsageSplit)) ++k;
      if (k == 4) continue;
      VirtualReg* t = g->TakeFresh();
      IrInst* read = IrInst::CreateDestSrc(kOpInputRead, t, kMaskOnlyW, nullptr, kSelIdentity, c);
      read->spareBytes[0] = uint8_t(kQualifierBit1 | (e->HasQualifierBit(3) ? kQualifierBit3 : 0));
      // The read delivers its value in W, so the component's channel data goes to channel 3
      // whichever k it came from.
      read->SetChannelWordFull(3, uint8_t(e->ChannelTopByte(k)), kUsageSplit, uint16_t(e->ChannelValue(k)));
      g->BindInstrRegisters(read);
      b->InsertInstrBefore(e, read);
      // Selector byte 1 stops the declaration writing component k, leaving the move below as its
      // source.
      e->classData[k] = 0;
      e->ops[0].selector[k] = 1;
      // The component now comes from the new read, after the declaration that no longer writes it.
      IrInst* mov = IrInst::CreateDestSrc(kOpMove, e->OperandReg(0), OnlyComponent(k), t, kSelReplicateW, c);
      g->BindInstrRegisters(mov);
      b->InsertInstrAfter(e, mov);
      return;
    }
  }
}

void ChipInfoGen1::BuildEpilogueHook(ShaderGraph* g) { CombinePixelInputs(g); }

// Merges up to three separate inputs into one instruction reading a fresh register, where slot k
// supplies component k. The lowest filled slot survives as the combined input; the others are
// removed and their slots nulled.
void ChipInfoGen1::CombinePixelInputs(ShaderGraph* g) {
  if (!g || !context) return;
  CompileContext& c = *context;
  IrInst** inputs = g->programWords.pixelInputs;
  IrInst* first = nullptr;
  uint32_t present = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    // Stale slots are cleared even when fewer than two inputs remain and no merge follows.
    if (!inputs[k] || !inputs[k]->TestFlag(kInstLinked) || !inputs[k]->block) {
      inputs[k] = nullptr;
      continue;
    }
    if (!first) first = inputs[k];
    ++present;
  }
  if (present < 2) return;
  VirtualReg* t = g->TakeFresh();
  uint32_t written = 0x01010101u;
  for (uint32_t k = 0; k < 3; ++k) {
    IrInst* in = inputs[k];
    if (!in) continue;
    const uint32_t comp = ReadComponent(in);
    // Replicating the component lets the move read it from whichever lane it writes: component 2
    // becomes 0x02020202. All moves go before `first`, so each source register must hold its value
    // by that point.
    IrInst* mov = IrInst::CreateDestSrc(kOpMove, t, OnlyComponent(k), in->OperandReg(1), comp * 0x01010101u, c);
    g->BindInstrRegisters(mov);
    first->block->InsertInstrBefore(first, mov);
    // Each input clears its own byte: with slots 0 and 2 filled, the mask ends as 0x01000100,
    // writing components 0 and 2.
    written &= OnlyComponent(k);
    if (in == first) continue;
    in->Remove(c);
    inputs[k] = nullptr;
  }
  // The old register's use is dropped before rebinding, while operand 1 still names it. This waits
  // until after the loop because the move for `first` reads that same operand.
  if (VirtualReg* old = first->OperandReg(1)) old->RemoveUse(first);
  first->BindOperandReg(1, t);
  first->EnsureOperand(1)->SetSelector(kSelIdentity);
  t->AddUse(1, first, c);
  first->EnsureOperand(0)->SetSelector(written);
}
