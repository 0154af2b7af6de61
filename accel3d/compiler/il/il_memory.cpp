// Memory operations on declared resources (IL rows of category 9): the element address from the
// resource's kind, then one access per component or per operation.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_op_shapes.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIrMemRead = 349, kIrWrite = 350;

uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1); }

bool Written(uint32_t mask, uint32_t c) { return ((mask >> (8 * c)) & 0xFF) == 0; }

struct Access {
  Translator& t;
  ShaderGraph* g;
  CompileContext& c;
  IlEmit e;
  uint32_t resource = 0;
  const IlResourceEntry* entry = nullptr;

  explicit Access(Translator& tr) : t(tr), g(tr.g), c(tr.c), e{tr.g, nullptr, tr.current} {}
  [[noreturn]] void Bad() { c.Fail(kIcTranslate, int32_t(t.Opcode())); }

  // Source k of the IL instruction in a fresh register.
  VirtualReg* Source(uint32_t k) {
    static const uint32_t kRows[4] = {5, 10, 14, 15};
    if (k > 3 || !t.r->srcPtrs[k]) Bad();
    VirtualReg* reg = g->TakeFresh();
    IrInst* mov = IrInst::Create(kIrMov, c);
    mov->BindOperandReg(0, reg);
    mov->ops[0].SetSelector(kMaskAll);
    IlExpansion::EmitTemplate(g, kRows[k], 1, mov, t.r, t.current, nullptr);
    g->AppendInstrToBlock(mov, t.current);
    return reg;
  }
  VirtualReg* Address();
  IrInst* Op(uint32_t irOpcode, VirtualReg* address, uint32_t lane) {
    IrInst* i = IrInst::Create(irOpcode, c);
    i->SetAuxWord(resource);
    i->BindOperandReg(1, address);
    i->SetOperandSwizzle(1, Splat(lane));
    i->sourceCount = 1;
    return i;
  }
  // Stores and atomics: the data in source 1, the element address in source 2, as the memory
  // passes and the emitters read them.
  IrInst* Write(uint32_t irOpcode, VirtualReg* address, VirtualReg* data, uint32_t selector) {
    IrInst* i = IrInst::Create(irOpcode, c);
    i->SetAuxWord(resource);
    i->BindOperandReg(1, data);
    i->SetOperandSwizzle(1, selector);
    i->BindOperandReg(2, address);
    i->SetOperandSwizzle(2, Splat(0));
    i->sourceCount = 2;
    return i;
  }
};

// The element address in x: raw entries by the byte address over 4, structured ones by the index
// times the stride plus the byte offset over 4.
VirtualReg* Access::Address() {
  VirtualReg* a = g->TakeFresh();
  const uint32_t op = t.Opcode();
  if (entry->kind == 1) {
    VirtualReg* bytes = Source(0);
    e.Op2Int(kIrIshr, a, kMaskX, bytes, kSelXXXX, 2);
    if (c.OptionOn(170)) e.MisalignedToInvalid(a, bytes, g->TakeFresh());
  } else if (entry->kind == 2) {
    e.Op2Int(kIrImul, a, kMaskX, Source(0), kSelXXXX, int32_t(entry->stride));
    VirtualReg* offset = g->TakeFresh();
    e.Op2Int(kIrIshr, offset, kMaskX, Source(1), kSelXXXX, 2);
    e.Op2(kIrIadd, a, kMaskX, a, kSelXXXX, offset, kSelXXXX);
  } else {
    e.Mov(a, kMaskX, Source(0), kSelXXXX);
  }
  if ((op == 231 || op == 232) && Bits(t.Token(), 26, 3) == 1) e.Op2Int(kIrIadd, a, kMaskX, a, kSelXXXX, 1);
  return a;
}

}  // namespace

void Translator::MemoryAccess(const IlOpRow& row) {
  const uint32_t op = Opcode();
  if (op < 224 || op > 255 || op == 230) c.Fail(kIcNoTableEntry, int32_t(op));
  Access a(*this);
  const uint32_t token = Token();
  if (op == 231 || op == 232) {
    const uint32_t form = Bits(token, 26, 3);
    a.resource = form == 1 ? 9 : form == 2 ? 10 : 8;
  } else {
    a.resource = Control();
  }
  // The number comes from the IL: it must name a declared entry of the resource table.
  if (!g->resourceTable || int64_t(a.resource) > int64_t(c.target->HighestResourceIndex()))
    c.Fail(kIcTranslate, int32_t(op));
  IlResourceEntry& entry = g->resourceTable[a.resource];
  if (!entry.kind) c.Fail(kIcTranslate, int32_t(op));
  a.entry = &entry;
  AppendBefore();
  VirtualReg* address = a.Address();
  IlEmit& e = a.e;

  if ((op >= 224 && op <= 226) || op == 231) {
    IrInst* shape = IrInst::Create(kIrMov, c);
    // Bound without the scratch copy: each read writes its own component of the destination.
    IrInst* extra = IlExpansion::EmitTemplate(g, 0, 0, shape, r, current, nullptr);
    VirtualReg* dest = shape->OperandReg(0);
    uint32_t mask = shape->DestMask();
    const uint32_t components = op == 231 ? Bits(token, 16, 4) : 4;
    for (uint32_t k = 0, n = 0; k < 4; ++k) {
      if (!Written(mask, k)) continue;
      if (((op == 224 || op == 231) && n) || n >= components) break;
      VirtualReg* at = address;
      if (n) {
        at = g->TakeFresh();
        e.Op2Int(kIrIadd, at, kMaskX, address, kSelXXXX, int32_t(n));
      }
      IrInst* read = a.Op(row.irOpcode ? row.irOpcode : kIrMemRead, at, 0);
      read->BindOperandReg(0, dest);
      read->ops[0].SetSelector(OnlyLane(k));
      g->AppendInstrToBlock(read, current);
      ++n;
    }
    if (extra) g->AppendInstrToBlock(extra, current);
    return;
  }
  if (op == 227 || op == 232) {
    IrInst* store = a.Write(kIrWrite, address, a.Source(op == 227 && entry.kind == 2 ? 2 : 1), kSelIdentity);
    g->AppendInstrToBlock(store, current);
    return;
  }
  if (op == 228 || op == 229) {
    VirtualReg* value = a.Source(entry.kind == 2 ? 2 : 1);
    const uint32_t* d = r->destPtrs[0];
    auto store = [&](uint32_t lane, uint32_t sel, bool direct) {
      VirtualReg* at = address;
      if (lane) {
        at = g->TakeFresh();
        e.Op2Int(kIrIadd, at, kMaskX, address, kSelXXXX, int32_t(lane));
      }
      IrInst* s = a.Write(kIrWrite, at, value, sel);
      if (direct) s->classData[5] = 4;  // bytes between consecutive components
      g->AppendInstrToBlock(s, current);
      return s;
    };
    if (!entry.directStores) entry.directStores = GrowArray::Create(c.PassArena(), 2);
    if (!entry.componentStores) entry.componentStores = GrowArray::Create(c.PassArena(), 4);
    // Until the flag rules the direct form out both forms are kept; the finishing steps delete one.
    if (!entry.directFormOff)
      entry.directStores->Append(reinterpret_cast<uintptr_t>(store(0, kSelIdentity, true)));
    for (uint32_t k = 0; k < 4; ++k) {
      const bool written = !d || IlToken::DestComponentMode(d, k) == 1;
      if (written) entry.componentStores->Append(reinterpret_cast<uintptr_t>(store(k, Splat(k), false)));
    }
    return;
  }
  // Atomics: 233-243 without a result, 244-255 with one; 243 and 255 take a third source.
  IrInst* atomic = a.Write(row.irOpcode, address, a.Source(entry.kind == 2 ? 2 : 1), kSelXXXX);
  if (op == 243 || op == 255) {
    atomic->BindOperandReg(3, a.Source(entry.kind == 2 ? 3 : 2));
    atomic->SetOperandSwizzle(3, kSelXXXX);
    atomic->sourceCount = 3;
  }
  if (op >= 244) {
    IrInst* extra = IlExpansion::EmitTemplate(g, 4, 0, atomic, r, current, nullptr);
    g->AppendInstrToBlock(atomic, current);
    if (extra) g->AppendInstrToBlock(extra, current);
    return;
  }
  g->AppendInstrToBlock(atomic, current);
}
