// Memory-type exports of the later generations: the exit block's exports whose outputs go to the
// data share become address arithmetic and stores, one output record per export.
#include "chip_gen.h"
#include "compile_handle.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "program_words.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOpMove = 48, kOpImul = 250, kOpIadd = 199, kOpStoreOne = 374, kOpStorePair = 375,
                   kOpShareDone = 348;
constexpr int32_t kRegA = 34, kRegGds = 91, kRegLds = 90;
constexpr uint32_t kMaskX = 0x01010100u;
constexpr uint32_t kExportOutputIndex = 8;  // the export's output index, as the emitter reads it

bool IsMemoryExport(const IrInst* i) { return i && (i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x40)); }

uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }

// A new temporary holding the integer in every component, inserted before the position.
VirtualReg* IntConstant(ShaderGraph* g, uint32_t value, IrInst* before, CompileContext& c) {
  VirtualReg* t = g->TakeFresh();
  IrInst* mov = IrInst::CreateDestSrc(kOpMove, t, kMaskAll, nullptr, kSelIdentity, c);
  const uint32_t v[4] = {value, value, value, value};
  mov->SetSourceLiteralInt(g, 1, v);
  g->BindInstrRegisters(mov);
  before->block->InsertInstrBefore(before, mov);
  return t;
}

IrInst* Insert(ShaderGraph* g, IrInst* inst, IrInst* before) {
  g->BindInstrRegisters(inst);
  before->block->InsertInstrBefore(before, inst);
  return inst;
}

// One export's stores; pairs join two components into one store unless every component is alone.
void StoreExport(ChipInfoGen2& t, ShaderGraph* g, IrInst* exp, bool pairs, CompileContext& c) {
  const uint32_t o = exp->classData[kExportOutputIndex];
  const int32_t kind = ShaderGraph::ConstTableWord(exp->ChannelThirdByte(0));
  // The export number and its usage come from the shader's declarations; one output record each.
  if (o >= kOutputDeclCount || kind < 0) c.Fail(kIcNoTableEntry, int32_t(o));
  t.DeclareOutput(o, uint32_t(kind), o, 15, o, c);
  VirtualReg* value = exp->OperandReg(1);
  const uint32_t valueSel = exp->GetOperandSwizzle(1);
  const uint32_t stride = uint32_t(g->programWords.outputRegHigh + 1) * 16u;
  VirtualReg* s = IntConstant(g, stride, exp, c);
  VirtualReg* v = g->TakeFresh();
  Insert(g, IrInst::CreateDestSrc2(kOpImul, v, kMaskX, g->regTable->FindOrCreate(kRegA, 0, 0), kSelYYYY, s, kSelXXXX, c),
         exp);
  VirtualReg* gds = g->regTable->FindOrCreate(kRegGds, 0, 0);
  uint32_t written[4], n = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if (exp->DestWritesComponent(k)) written[n++] = k;
  for (uint32_t j = 0; j < n;) {
    const uint32_t i = written[j];
    VirtualReg* offset = IntConstant(g, 16u * o + 4u * i, exp, c);
    VirtualReg* address = g->TakeFresh();
    Insert(g, IrInst::CreateDestSrc2(kOpIadd, address, kMaskX, v, kSelXXXX, offset, kSelXXXX, c), exp);
    // The component the export read for its position i.
    auto source = [&](uint32_t pos) {
      const uint32_t comp = (valueSel >> (8 * pos)) & 0xFFu;
      return Replicate(comp < 4 ? comp : pos);
    };
    if (pairs && j + 1 < n) {
      const uint32_t k = written[j + 1];
      IrInst* store = IrInst::CreateDestSrc3(kOpStorePair, gds, kMaskAll, address, kSelXXXX, value, source(i), value,
                                             source(k), c);
      store->classData[0] = k - i;
      Insert(g, store, exp);
      j += 2;
    } else {
      Insert(g, IrInst::CreateDestSrc2(kOpStoreOne, gds, kMaskAll, address, kSelXXXX, value, source(i), c), exp);
      j += 1;
    }
  }
  exp->Remove(c);
}

void StoreMemoryExports(ChipInfoGen2& t, bool pairs, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->exitBlock || !g->exitBlock->startMarker) return;
  IrBlock* b = g->exitBlock;
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker;) {
    IrInst* next = i->NextInst();
    if (i->TestFlag(kInstLinked) && IsMemoryExport(i)) StoreExport(t, g, i, pairs, c);
    i = next;
  }
  if (GrowArray* list = g->exportList) {
    uint32_t kept = 0;
    // The stored exports are gone from their block; no entry may point at them.
    for (uint32_t k = 0; k < list->size; ++k) {
      auto* e = reinterpret_cast<IrInst*>(list->data[k]);
      if (e && e->TestFlag(kInstLinked) && !IsMemoryExport(e)) list->data[kept++] = list->data[k];
    }
    list->size = kept;
  }
  IrInst* done = IrInst::Create(kOpShareDone, c);
  done->BindOperandReg(0, g->regTable->FindOrCreate(kRegLds, 0, 0));
  done->AppendSourceReg(g->regTable->FindOrCreate(kRegGds, 0, 0));
  done->classData[1] = 1;
  g->BindInstrRegisters(done);
  b->AppendInstr(done);
}

}  // namespace

void ChipInfoGen2::DefineStreamSlots(CompileContext& c) { StoreMemoryExports(*this, true, c); }

void ChipInfoGen2::BuildGeometryEpilogue(CompileContext& c) { StoreMemoryExports(*this, false, c); }
