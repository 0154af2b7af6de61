// The compute thread ids, built in the entry block from the hardware's thread-id registers and the
// declared thread-group size and group counts.
#include <initializer_list>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_classes.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

enum : uint32_t { kOpMov = 48, kOpAddInt = 199, kOpMulInt = 252, kOpDispatchLoad = 285, kOpUdiv = 434, kOpUmod = 435 };
enum : int32_t { kItid = 84, kItidf = 85, kAtid = 86, kAtidf = 87, kTbid = 88, kTbidf = 89 };
// Nonzero and above 1, so a count set to this still takes the dividing paths of Unflatten, while
// Declared rejects it as a literal.
constexpr uint32_t kUndeclared = 0x10000;
constexpr uint32_t kAll = 0;
// Position w repeats z, because the product that BuildThreadId reads through this has only x, y
// and z written.
constexpr uint32_t kSelXyzz = 0x02020100;
constexpr uint32_t kInstrsForStrategy1 = 600;

// Clears the one byte to be written: Only(1) is 0x01010001.
uint32_t Only(uint32_t c) { return 0x01010101u & ~(1u << (8 * c)); }
constexpr uint32_t kZw = 0x00000101;

struct Src {
  VirtualReg* reg;
  uint32_t sel;
  bool literal;
  uint32_t value;
};
Src Comp(VirtualReg* r, uint32_t c) { return {r, c * 0x01010101u, false, 0}; }
Src Sel(VirtualReg* r, uint32_t sel) { return {r, sel, false, 0}; }
Src Lit(uint32_t v) { return {nullptr, 0, true, v}; }

struct Builder {
  ShaderGraph* g;
  CompileContext& c;

  VirtualReg* Temp() { return g->regTable->Create(0, c.markC++, 0); }
  VirtualReg* Id(int32_t type) { return g->regTable->FindOrCreate(type, 0, 0); }

  // Sources fill the slots from 1 on in list order, after the destination in slot 0. A literal is
  // repeated in all four components, so each position reads the same value.
  IrInst* Emit(uint32_t op, VirtualReg* dest, uint32_t mask, std::initializer_list<Src> sources) {
    IrInst* i = IrInst::Create(op, c);
    i->BindOperandReg(0, dest);
    i->ops[0].SetSelector(mask);
    uint32_t slot = 1;
    for (const Src& s : sources) {
      if (s.literal) {
        const uint32_t v[4] = {s.value, s.value, s.value, s.value};
        i->SetOperandSwizzle(slot, kSelIdentity);
        i->SetSourceLiteralInt(g, slot, v);
      } else {
        i->BindOperandReg(slot, s.reg);
        i->SetOperandSwizzle(slot, s.sel);
        s.reg->AddUse(slot, i, c);
      }
      ++slot;
    }
    i->sourceCount = slot - 1;
    if (g->entryBlock) g->entryBlock->AppendInstr(i);
    dest->AddDef(i, c);
    return i;
  }

  // The hardware register of a thread-id type, read through its import.
  Src Hardware(int32_t type) {
    uint32_t selector = kSelIdentity;
    int32_t k = c.target->ThreadIdRegister(&selector, type, c);
    if (k < 0) c.Fail(kIcNoSystemValueSlot);
    if (uint32_t(k) >= c.target->PhysRegisterCount()) c.Fail(kIcRegisterRange, k);
    return Sel(HardwareRegister(g, k, c), selector);
  }

  // Dispatch information, loaded once per graph: group counts (0) or group sizes with their
  // products (1: x = size x * size y, y = threads per group).
  VirtualReg* Dispatch(uint32_t which) {
    // A reference, so the new register is stored in the graph and later callers share one load.
    VirtualReg*& aux = g->dispatchAux[which];
    if (aux) return aux;
    aux = Temp();
    IrInst* load = Emit(kOpDispatchLoad, aux, kAll, {Lit(which)});
    load->classData[0] = c.target->DispatchInfoSlot();
    if (which == 1) {
      VirtualReg* products = Temp();
      Emit(kOpMulInt, products, Only(0), {Comp(aux, 0), Comp(aux, 1)});
      Emit(kOpMulInt, products, Only(1), {Comp(products, 0), Comp(aux, 2)});
    }
    return aux;
  }

  static bool Declared(uint32_t v) { return v != 0 && v != kUndeclared; }
  // A size that is not declared makes this emit the dispatch load on first use.
  Src Size(uint32_t i) { return Declared(g->groupSize[i]) ? Lit(g->groupSize[i]) : Comp(Dispatch(1), i); }
  Src Count(uint32_t i) { return Declared(g->groupCount[i]) ? Lit(g->groupCount[i]) : Comp(Dispatch(0), i); }
  // Two literals fold to one, so 8 by 4 costs no instruction; otherwise a multiply is emitted into
  // x of a new register.
  Src Product(Src a, Src b) {
    if (a.literal && b.literal) return Lit(a.value * b.value);
    VirtualReg* t = Temp();
    Emit(kOpMulInt, t, Only(0), {a, b});
    return Comp(t, 0);
  }
  void Divide(VirtualReg* dest, uint32_t mask, Src value, Src divisor, bool remainder, ValueReg* flat) {
    // Divisions of the same flattened id share one extra register, created by the first of them.
    if (!flat->auxTemp) flat->auxTemp = Temp();
    Emit(remainder ? kOpUmod : kOpUdiv, dest, mask, {value, divisor, Comp(flat->auxTemp, 0)});
  }
};

uint32_t ChooseStrategy(const CompileContext& c) {
  // Later lines override earlier ones: vector thread ids win over option 151, that over option
  // 152, and that over the instruction count.
  uint32_t s = c.nextInstrId < kInstrsForStrategy1 ? 1 : 2;
  if (c.OptionOn(152)) s = 2;
  if (c.OptionOn(151)) s = 1;
  if (c.target->HasVectorThreadIds()) s = 3;
  return s;
}

// x + y * dim x + z * (dim x * dim y) of a three-component id.
void Flatten(Builder& b, ValueReg* r, VirtualReg* vec, Src dx, Src dy) {
  // With dimensions 8 and 4 the id (1, 2, 3) gives 16 and 96, then 1 + 16 + 96 = 113.
  VirtualReg* t = b.Temp();
  b.Emit(kOpMulInt, t, Only(0), {Comp(vec, 1), dx});
  b.Emit(kOpMulInt, t, Only(1), {Comp(vec, 2), b.Product(dx, dy)});
  VirtualReg* u = b.Temp();
  b.Emit(kOpAddInt, u, Only(0), {Comp(vec, 0), Comp(t, 0)});
  b.Emit(kOpAddInt, r, kAll, {Comp(u, 0), Comp(t, 1)});
}

// The three-component id from the flattened one, dividing only where a dimension is above 1.
void Unflatten(Builder& b, ValueReg* r, ValueReg* flat, Src dx, Src dy, uint32_t ry, uint32_t rz) {
  Src f = Comp(flat, 0);
  // Undoes Flatten: 113 with dimensions 8 and 4 has plane 32, so z = 3 and rest = 17, then y = 2
  // and x = 1. With rz of 1 or less, rest stays the whole id.
  Src rest = f;
  if (rz > 1) {
    Src plane = b.Product(dx, dy);
    b.Divide(r, kZw, f, plane, false, flat);
    VirtualReg* cr = b.Temp();
    b.Divide(cr, Only(0), f, plane, true, flat);
    rest = Comp(cr, 0);
  } else {
    b.Emit(kOpMov, r, kZw, {Lit(0)});
  }
  if (ry > 1) {
    b.Divide(r, Only(1), rest, dx, false, flat);
    b.Divide(r, Only(0), rest, dx, true, flat);
  } else {
    b.Emit(kOpMov, r, Only(1), {Lit(0)});
    b.Emit(kOpMov, r, Only(0), {rest});
  }
}

// Group ids when the counts are not declared: the divisors come from the dispatch information. The
// unsigned-divide expansion of the translation will take these divisions over.
void UnflattenByDispatch(Builder& b, ValueReg* r, ValueReg* flat) {
  // A 0 count brings BuildThreadId here; after this change a later request takes the Unflatten
  // path, with Count reading the same dispatch register.
  for (uint32_t& n : b.g->groupCount) n = kUndeclared;
  VirtualReg* d = b.Dispatch(0);
  Src f = Comp(flat, 0);
  if (b.c.OptionOn(160)) {
    Src plane = b.Product(Comp(d, 0), Comp(d, 1));
    b.Divide(r, kZw, f, plane, false, flat);
    VirtualReg* cr = b.Temp();
    b.Divide(cr, Only(0), f, plane, true, flat);
    b.Divide(r, Only(1), Comp(cr, 0), Comp(d, 0), false, flat);
    b.Divide(r, Only(0), Comp(cr, 0), Comp(d, 0), true, flat);
  } else {
    b.Emit(kOpMov, r, kZw, {Lit(0)});
    b.Divide(r, Only(1), f, Comp(d, 0), false, flat);
    b.Divide(r, Only(0), f, Comp(d, 0), true, flat);
  }
}

}  // namespace

void BuildThreadId(ValueReg* r, CompileContext& c) {
  ShaderGraph* g = c.graph;
  // Chosen once per graph, as the flattened and vector ids are built from each other and must
  // agree. 0 means not chosen yet.
  if (!g->threadIdStrategy) g->threadIdStrategy = ChooseStrategy(c);
  Builder b{g, c};
  uint32_t strategy = g->threadIdStrategy;
  auto flat = [&](int32_t type) { return static_cast<ValueReg*>(b.Id(type)); };
  switch (r->type) {
    case kItid: case kTbid:
      if (strategy == 3) {
        b.Emit(kOpMov, r, kAll, {b.Hardware(r->type)});
      } else if (r->type == kItid) {
        Unflatten(b, r, flat(kItidf), b.Size(0), b.Size(1), g->groupSize[1], g->groupSize[2]);
      } else if (g->groupCount[0] == 0) {
        UnflattenByDispatch(b, r, flat(kTbidf));
      } else {
        Unflatten(b, r, flat(kTbidf), b.Count(0), b.Count(1), g->groupCount[1], g->groupCount[2]);
      }
      break;
    case kAtid: {
      VirtualReg* t = b.Temp();
      VirtualReg* group = b.Id(kTbid);
      // One multiply per component, since each size may be a different literal: group 2, size 8
      // and in-group id 3 give 2 * 8 + 3 = 19.
      for (uint32_t i = 0; i < 3; ++i) b.Emit(kOpMulInt, t, 0x01010101u & ~(1u << (8 * i)), {Comp(group, i), b.Size(i)});
      b.Emit(kOpAddInt, r, kAll, {Sel(t, kSelXyzz), Sel(b.Id(kItid), kSelXyzz)});
      break;
    }
    case kItidf: case kTbidf: case kAtidf:
      if (strategy == 2) {
        b.Emit(kOpMov, r, kAll, {b.Hardware(r->type)});
      } else if (strategy == 3) {
        if (r->type == kItidf) Flatten(b, r, b.Id(kItid), b.Size(0), b.Size(1));
        else if (r->type == kTbidf) Flatten(b, r, b.Id(kTbid), b.Count(0), b.Count(1));
      }
      // Strategy 3 builds kAtidf from the two other flattened ids, so it goes on to the sum at the
      // end.
      if (strategy == 2 || (strategy == 3 && r->type != kAtidf)) break;
      if (strategy == 1) {
        uint32_t w = c.target->ThreadGroupGranule(c);
        // Rounds the group up to a multiple of w, which must be a power of two for the mask: 60
        // threads with w = 16 give (60 + 15) & ~15 = 64.
        uint32_t m = (g->threadsPerGroup + w - 1) & (0u - w);
        Src index = b.Hardware(kAtidf);
        // The index counts padded groups: with m = 64, index 130 is thread 2 of group 2.
        if (r->type == kItidf) { b.Emit(kOpUmod, r, kAll, {index, Lit(m), Comp(b.Temp(), 0)}); break; }
        if (r->type == kTbidf) { b.Emit(kOpUdiv, r, kAll, {index, Lit(m), Comp(b.Temp(), 0)}); break; }
        // Without padding the index is already the flattened id. With it the code below removes
        // the gaps: 2 * 60 + 2 = 122 for index 130.
        if (m == g->threadsPerGroup) { b.Emit(kOpMov, r, kAll, {index}); break; }
      }
      {
        VirtualReg* t = b.Temp();
        b.Emit(kOpMulInt, t, Only(0), {Comp(b.Id(kTbidf), 0), Lit(g->threadsPerGroup)});
        b.Emit(kOpAddInt, r, kAll, {Comp(t, 0), Comp(b.Id(kItidf), 0)});
      }
      break;
    default:
      break;
  }
}
