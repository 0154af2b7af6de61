/*
 * Turns an IL register type into a register object and builds the instructions that bring its
 * value in, carry it out or define it. RegClassFactory picks a creation function by type. That
 * function makes the object in the shader arena and, where the graph and target are there, adds
 * imports to the entry block or exports to the exit block. Export masks start empty for most
 * outputs, and the AccessFor methods open channels as accesses are seen, usually handing back a
 * temporary in place of the register. CreateEntryDef supplies a first definition when a register
 * has none. The shared state is the context's counters, the graph's special words and its hardware
 * import list.
 */
#include "reg_classes.h"

#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "value_context.h"

namespace {

// Opcodes of the instructions this code builds; the export opcode is not among them because the
// target chooses it through InterfaceOpcode.
enum : uint32_t {
  kOpAdd = 17, kOpMov = 48, kOpConstDef = 118, kOpHwImport = 119, kOpPixelImport = 123, kOpUndefined = 130,
  kOpVxDef = 159, kOpSrDef = 181, kOpInputAccess = 272, kOpMove2 = 274,
};
// These numbers index kClassOfType, so a type's value and its place in that table must change
// together.
enum : int32_t {
  kTypeR = 0, kTypeC = 2, kTypeB = 3, kTypeI = 4, kTypeEp = 6, kTypeEs = 7, kTypeEz = 8, kTypeEzs = 9,
  kTypeEc = 10, kTypeK = 13, kTypeKi = 14, kTypePrim = 17, kTypeP = 19, kTypeInfog = 27, kTypeV = 29,
  kTypeMem = 49, kTypeSmb = 64, kTypeCb = 66, kTypeRta = 68, kTypeVpa = 71, kTypeOmsk = 79, kTypeEpsfog = 82,
  kTypeDomain = 104, kTypeOcpId = 105, kTypeGsInstance = 107, kTypeEf = 110, kTypeEzle = 111, kTypeEzge = 112,
};
constexpr uint32_t kMaskNone = 0x01010101;  // write-mask form: 1 not written, 0 written
// Bit pattern of the float 1.0, for literals that are written as raw words.
constexpr uint32_t kOneBits = 0x3F800000;
// The allocation number shared by all address registers, whatever their IL number.
constexpr int32_t kAddrRegister = 32;

using C = RegClass;
// The class of each register type, by type number.
constexpr RegClass kClassOfType[kRegTypeCount] = {
    C::kValue, C::kValue, C::kConst, C::kConst, C::kConst, C::kSpecial, C::kOutput, C::kOutput,      // 0-7
    C::kOutput, C::kOutput, C::kOutput, C::kOutput, C::kConst, C::kConst, C::kConst, C::kConst,      // 8-15
    C::kCopy, C::kCopy, C::kCopy, C::kFixedP, C::kInput, C::kInput, C::kInput, C::kInput,            // 16-23
    C::kInput, C::kInput, C::kInput, C::kInput, C::kInput, C::kValue, C::kInput, C::kInput,          // 24-31
    C::kSpecial, C::kSpecial, C::kCopy, C::kSpecial, C::kSpecial, C::kSpecial, C::kInput, C::kInput,  // 32-39
    C::kInput, C::kInput, C::kValue, C::kIndexBase, C::kLoop, C::kIndex, C::kIndex, C::kIndex,       // 40-47
    C::kAddr, C::kResource, C::kSpecial, C::kSpecial, C::kSpecial, C::kSpecial, C::kNone, C::kConst,  // 48-55
    C::kConst, C::kConst, C::kSpecial, C::kSpecial, C::kVx, C::kSpecial, C::kSpecial, C::kIndexBase,  // 56-63
    C::kResource, C::kResource, C::kResource, C::kSpecial, C::kResource, C::kResource, C::kResource,  // 64-70
    C::kResource, C::kSpecial, C::kIcb, C::kSpecial, C::kSpecial, C::kSpecial, C::kIndex, C::kIndex,  // 71-78
    C::kOutput, C::kResource, C::kResource, C::kOutput, C::kSr, C::kThreadId, C::kThreadId,          // 79-85
    C::kThreadId, C::kThreadId, C::kThreadId, C::kThreadId, C::kSpecial, C::kResource, C::kResource,  // 86-92
    C::kSpecial, C::kSpecial, C::kIndexBase, C::kResource, C::kResource, C::kConst, C::kConst,       // 93-99
    C::kConst, C::kResource, C::kInput, C::kInput, C::kCopy, C::kCopy, C::kValue, C::kCopy,          // 100-107
    C::kConst, C::kConst, C::kOutput, C::kOutput, C::kOutput, C::kInput, C::kConst, C::kConst,       // 108-115
    C::kConst, C::kConst, C::kNone,                                                                  // 116-118
};

// The object comes from the shader arena and is not usable until Construct has run, so creation
// functions go through here rather than calling ArenaNew alone.
template <class T>
T* Make(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  T* r = ArenaNew<T>(c.ShaderArena());
  r->Construct(n, t, key, c);
  return r;
}

// Null when either the graph or its register table is absent. Creation functions take that as a
// sign to return the bare register without building instructions.
ShaderGraph* GraphWithTable(CompileContext& c) { return c.graph && c.graph->regTable ? c.graph : nullptr; }

// The number comes from a running counter, so each call gives a new temporary, never one handed
// out before.
VirtualReg* NewTemp(ShaderGraph* g, CompileContext& c) { return g->regTable->Create(kTypeR, c.markC++, 0); }

// Without an entry block the instruction stays outside every block, though the caller may still
// record it as a definition.
void ToEntry(ShaderGraph* g, IrInst* instruction) {
  if (g && g->entryBlock) g->entryBlock->InsertSpecialInstr(instruction);
}

// The result is in no block and is not yet a definition of dest: the caller must insert it and
// call AddDef. The destination's selector field carries the write mask.
IrInst* NewInstr(uint32_t opcode, VirtualReg* dest, uint32_t mask, CompileContext& c) {
  IrInst* i = IrInst::Create(opcode, c);
  i->BindOperandReg(0, dest);
  i->ops[0].SetSelector(mask);
  return i;
}

// Binds the source and records the use on the register. The source count is only ever raised, so
// filling slot 1 after slot 2 does not lose slot 2.
void AddSource(IrInst* i, uint32_t slot, VirtualReg* r, uint32_t selector, CompileContext& c) {
  i->BindOperandReg(slot, r);
  i->SetOperandSwizzle(slot, selector);
  if (i->sourceCount < slot) i->sourceCount = slot;
  if (r) r->AddUse(slot, i, c);
}

// Interface fields of import and export instructions: register type and number, and the four
// channel words (semantic code << 16 | number).
void SetInterface(IrInst* i, int32_t type, int32_t number) {
  // The full type and number stay in these two words, which InputForKey compares later; the
  // channel words keep only the low 16 bits of the number.
  i->classData[4] = uint32_t(type);
  i->classData[5] = uint32_t(number);
  int32_t semantic = ShaderGraph::UsageCodeCOfA(uint32_t(type));
  for (uint32_t ch = 0; ch < 4; ++ch) i->SetChannelWord(ch, uint8_t(semantic), uint16_t(number));
}

int32_t IrType(const IrInst* i) { return int32_t(i->classData[4]); }
int32_t IrNumber(const IrInst* i) { return int32_t(i->classData[5]); }

// ---- constructors ----

VirtualReg* CreateValue(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = ArenaNew<ValueReg>(c.ShaderArena());
  r->ConstructValue(n, t, key, c);
  return r;
}

// Returns the hardware register holding a system value and sets the selector for the channels it
// occupies. CreateCopy treats a negative result as no register.
int32_t SystemValueRegister(int32_t t, int32_t n, uint32_t* selector, CompileContext& c) {
  ChipInfo* target = c.target;
  switch (t) {
    case kTypePrim: return target->PrimRegister(selector, c);
    case kTypeGsInstance: return target->GsInstanceRegister(selector, c);
    case kTypeDomain: return target->DomainRegister(selector, c);
    case kTypeOcpId: return target->OcpIdRegister(selector, c);
    default: *selector = kSelIdentity; return n;  // BARY_HOS, QUAD, SI: the IL number names the register
  }
}

// A system value is read through a move from its hardware register, placed in the entry block, so
// the rest of the shader sees an ordinary value register.
VirtualReg* CreateCopy(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = static_cast<ValueReg*>(CreateValue(n, t, key, c));
  ShaderGraph* g = GraphWithTable(c);
  if (!g || !c.target) return r;
  uint32_t selector = kSelIdentity;
  int32_t k = SystemValueRegister(t, n, &selector, c);
  // Types 16, 18 and 34 return the IL number unchanged, so a negative result there is a bad number
  // and is left to the range check below. For the other types it means that the target has no
  // slot.
  if (k < 0 && t != 16 && t != 18 && t != 34) c.Fail(kIcNoSystemValueSlot);
  // The IL number reaches the per-index imports and the physical register sets.
  if (k < 0 || uint32_t(k) >= c.target->PhysRegisterCount()) c.Fail(kIcRegisterRange, k);
  // Must precede the append below: the import is put at the front of the entry block, ahead of the
  // move that reads it. Two system values packed in one register share the import and differ in
  // selector.
  VirtualReg* p = HardwareRegister(g, k, c);
  IrInst* mov = NewInstr(kOpMov, r, kMaskAll, c);
  AddSource(mov, 1, p, selector, c);
  if (g->entryBlock) g->entryBlock->AppendInstr(mov);
  r->AddDef(mov, c);
  r->SetInstrAllocation(mov);
  if (t != kTypeDomain) return r;
  // z = 1 - x - y
  IrInst* sum = NewInstr(kOpAdd, r, kMaskOnlyZ, c);
  // Leaves x + y in z. Only z is written, so the x and y that came from the hardware register
  // survive.
  AddSource(sum, 1, r, kSelXXXX, c);
  AddSource(sum, 2, r, kSelYYYY, c);
  // Negates the sum and adds 1.0. For x = 0.25 and y = 0.5 the first add leaves 0.75 in z, and
  // this one gives -0.75 + 1.0 = 0.25.
  IrInst* rest = NewInstr(kOpAdd, r, kMaskOnlyZ, c);
  AddSource(rest, 1, r, kSelZZZZ, c);
  rest->SetSourceNeg(1, true);
  const uint32_t one[4] = {kOneBits, kOneBits, kOneBits, kOneBits};
  rest->SetSourceLiteralBits(g, 2, one);
  // The literal is not attached through AddSource, so the count is raised here to cover source 2.
  if (rest->sourceCount < 2) rest->sourceCount = 2;
  // The order matters: the second add reads the z that the first one writes.
  for (IrInst* i : {sum, rest}) {
    if (g->entryBlock) g->entryBlock->AppendInstr(i);
    r->AddDef(i, c);
  }
  return r;
}

VirtualReg* CreateThreadId(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = static_cast<ValueReg*>(CreateValue(n, t, key, c));
  if (GraphWithTable(c) && c.target) BuildThreadId(r, c);
  return r;
}

// Checks the number against the target's limit for its kind, then places a constant definition at
// the entry. Without a target there is no limit to check.
VirtualReg* CreateConst(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<ConstReg>(n, t, key, c);
  r->location = n;
  ++c.constCounter;
  const ChipInfo* target = c.target;
  switch (t) {
    case kTypeB:
      if (target && n >= int32_t(target->boolConstLimit)) c.Fail(kIcConstLimitA);
      break;
    case kTypeC:
      if (target && n >= target->floatConstLimit) c.Fail(kIcConstLimitB);
      break;
    case kTypeI:
      // Under this option the integer constant moves to a slot the target allocates among the KI
      // constants, so location may differ from the IL number and the limit test on n does not
      // apply.
      if (c.OptionOn(4) && c.target) {
        r->location = c.target->AllocFreeSlot(kTypeKi, 3, n, false, c);
        r->placed = 1;
      } else if (target && n >= int32_t(target->intConstLimit)) {
        c.Fail(kIcConstLimitC);
      }
      break;
    case kTypeKi:
      if (target && n >= int32_t(target->intConstLimit)) c.Fail(kIcConstLimitC);
      break;
    case kTypeK:
      // Returning here skips both the definition and the slot clearing below; a negative number
      // still gets both.
      if (n >= 0) return r;  // made on demand by the literal table
      break;
    default:
      break;
  }
  IrInst* def = NewInstr(kOpConstDef, r, kMaskAll, c);
  def->ops[1].SetSelector(kSelIdentity);
  ToEntry(c.graph, def);
  r->AddDef(def, c);
  // A constant the shader reads is no free slot for the literals placed later.
  if (c.target) c.target->ClearRegKindBit(uint32_t(t), uint32_t(n), c);
  return r;
}

// The shader writes a temporary, and one export in the exit block copies it out. The export starts
// with no channel written and AccessFor opens channels as they are used, except for the types
// whose mask is set here.
VirtualReg* CreateOutput(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<OutputReg>(n, t, key, c);
  ShaderGraph* g = GraphWithTable(c);
  if (!g || !g->exitBlock || !c.target) return r;
  ChipInfo* target = c.target;
  IrInst* e = NewInstr(target->InterfaceOpcode(c), r, kMaskNone, c);
  g->exitBlock->PrependInstr(e);
  r->AddDef(e, c);
  r->exportInstr = e;
  SetInterface(e, t, n);
  r->temp = NewTemp(g, c);
  AddSource(e, 1, r->temp, kSelIdentity, c);
  // For exports of a single value: x of the temporary feeds every written channel, and the mask
  // comes from the target when it gives one. AccessFor leaves these masks alone.
  auto fixedMask = [&](const uint32_t* mask, uint32_t word) {
    e->SetOperandSwizzle(1, kSelXXXX);
    if (mask) e->ops[0].SetSelector(*mask);
    g->SpecialWord(word) = e;
  };
  switch (t) {
    case kTypeEp: g->SpecialWord(13) = e; break;
    case kTypeEs: g->SpecialWord(14) = e; g->exportFlags[2] = 1; break;
    // The three depth types share word 6, so the one created last is the one the graph remembers.
    case kTypeEz: case kTypeEzle: case kTypeEzge: fixedMask(target->DepthExportMask(t), 6); break;
    case kTypeEzs: fixedMask(target->EzsExportMask(t), 8); break;
    case kTypeOmsk: fixedMask(target->OmskExportMask(t), 7); break;
    case kTypeEc:
      target->OnColorExport(e);
      // Only color output 0 is remembered in the graph; the target is told of each one.
      if (n == 0) g->SpecialWord(5) = e;
      break;
    case kTypeEpsfog:
      target->OnEpsfogExport(e);
      e->SetOperandSwizzle(1, kSelXXXX);
      e->ops[0].SetSelector(kMaskAll);
      break;
    case kTypeEf: g->SpecialWord(15) = e; g->exportFlags[0] = 1; break;
    default: break;
  }
  return r;
}

// The same IL types mean different things by shader type: an exported parameter for types 0, 4 and
// 5, an import for type 1. For type 2 nothing is built until AccessFor is called.
VirtualReg* CreateInput(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<InputReg>(n, t, key, c);
  ShaderGraph* g = GraphWithTable(c);
  if (!g || !c.target) return r;
  uint32_t st = g->shaderType;
  if (st == 0 || st == 4 || st == 5) {
    // A parameter the shader writes: an export of the temporary in the exit block.
    if (!g->exitBlock) return r;
    r->temp = NewTemp(g, c);
    IrInst* i = NewInstr(c.target->InterfaceOpcode(c), r, kMaskNone, c);
    AddSource(i, 1, r->temp, t == kTypeInfog ? kSelXXXX : kSelIdentity, c);
    // This type exports x of the temporary under a mask fixed by the target, which is why
    // AccessFor does not widen it.
    if (t == kTypeInfog) i->ops[0].SetSelector(*c.target->InfogMask(t));
    SetInterface(i, t, n);
    g->exitBlock->AppendInstr(i);
    r->AddDef(i, c);
    r->interface = i;
  } else if (st == 1) {
    // Allocatable inputs draw valueBase from the counter that ConstructValue also uses, so the two
    // kinds never receive the same base from it, while allocValue stays the IL number.
    if (RegTypeIsAllocatable(t)) {
      r->valueBase = int32_t(c.shaderCounter1++);
      r->allocValue = n;
    }
    IrInst* import = NewInstr(kOpPixelImport, r, kMaskAll, c);
    SetInterface(import, t, n);
    ToEntry(g, import);
    // The import is kept here and is not recorded as a definition at this point. With no temporary
    // or interface set, AccessFor returns the register itself.
    r->pixelImport = import;
  }
  return r;
}

// The register is fixed to its own number. In a type-2 shader, every kind but SMB also gets an
// exit-block instruction that reads and writes x of the register and is listed among the graph's
// fixed definitions.
VirtualReg* CreateResource(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<ResourceReg>(n, t, key, c);
  r->flags |= kRegFixed;
  r->allocValue = n;
  ShaderGraph* g = GraphWithTable(c);
  if (!g || g->shaderType != 2 || t == kTypeSmb || !g->exitBlock || !c.target) return r;
  IrInst* i = NewInstr(c.target->InterfaceOpcode(c), r, kMaskOnlyX, c);
  AddSource(i, 1, r, kSelXXXX, c);
  g->exitBlock->AppendInstr(i);
  r->AddDef(i, c);
  g->AddFixedDef(i);
  return r;
}

VirtualReg* CreateSpecial(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<SpecialReg>(n, t, key, c);
  // The type goes in the upper half so that equal numbers of different types stay apart: type 5,
  // number 3 gives 5 * 65536 + 3 = 327683.
  r->allocValue = n + (t << 16);
  return r;
}

// For classes whose allocation number is simply the IL number.
template <class T>
VirtualReg* CreateNumbered(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<T>(n, t, key, c);
  r->allocValue = n;
  return r;
}

// Only the object is made here; the constant values are looked up when CreateEntryDef runs.
VirtualReg* CreateIcb(int32_t n, int32_t t, uint32_t key, CompileContext& c) { return Make<IcbReg>(n, t, key, c); }

// Allocation numbers of index registers count per family: CLI, VLI, OLI with ORI, TRI.
VirtualReg* CreateIndex(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<IndexReg>(n, t, key, c);
  // The family sits above the low eight bits of the class word. Numbers follow the order of
  // creation within a family, not the IL number, so creating these registers in another order
  // changes their allocation.
  uint32_t family = RegTypeClassWord(t) >> 8;
  uint32_t counter = family == 4 ? 0 : family == 2 ? 1 : family == 1 ? 2 : 3;
  r->allocValue = int32_t(c.shaderCounters[counter]++);
  return r;
}

VirtualReg* CreateFixedP(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  // The number is used directly as a hardware register, so it is checked before anything is marked
  // used. A negative one fails even when there is no target to give the upper limit.
  if (n < 0 || (c.target && uint32_t(n) >= c.target->PhysRegisterCount())) c.Fail(kIcRegisterRange, n);
  auto* r = Make<VirtualReg>(n, t, key, c);
  r->flags |= kRegFixed;
  r->allocValue = n;
  if (c.graph) c.graph->MarkPhysRegUsed(uint32_t(n));
  return r;
}

VirtualReg* CreateAddr(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  auto* r = Make<VirtualReg>(n, t, key, c);
  r->flags |= kRegFixed;
  r->allocValue = kAddrRegister;
  return r;
}

// ---- entry definitions ----

ValueContext* FinishEntryDef(VirtualReg* r, IrInst* i, IrBlock* block, CompileContext& c) {
  // A vertex fetch comes from the target and not from NewInstr, so the destination is bound here
  // for all callers alike.
  i->BindOperandReg(0, r);
  if (block) block->InsertSpecialInstr(i);
  ValueContext* v = ValueContext::Create(i, kSelIdentity, c);
  r->AddDef(i, c);
  r->SetInstrAllocation(i);
  return v;
}

}  // namespace

// The import of hardware register k, made once per graph: P k written first in the entry block.
VirtualReg* HardwareRegister(ShaderGraph* g, int32_t k, CompileContext& c) {
  VirtualReg* p = g->regTable->FindOrCreate(kTypeP, k, 0);
  // The list is made on first use and indexed by hardware register number.
  if (!g->hardwareImports) g->hardwareImports = GrowArray::Create(c.ShaderArena(), 2);
  uintptr_t* slot = g->hardwareImports->At(uint32_t(k));
  // A filled slot means the entry block already imports this register, so a second import is not
  // added.
  if (*slot) return p;
  IrInst* import = NewInstr(kOpHwImport, p, kMaskAll, c);
  if (g->entryBlock) g->entryBlock->PrependInstr(import);
  p->AddDef(import, c);
  p->SetInstrAllocation(import);
  *slot = reinterpret_cast<uintptr_t>(import);
  return p;
}

// A type outside the table gives kNone, for which RegClassFactory returns null.
RegClass RegClassOfType(int32_t type) {
  return type >= 0 && type < kRegTypeCount ? kClassOfType[type] : RegClass::kNone;
}

// The result may be null, so it has to be tested before it is called.
RegFactory RegClassFactory(int32_t type) {
  switch (RegClassOfType(type)) {
    case C::kValue: return &CreateValue;
    case C::kCopy: return &CreateCopy;
    case C::kThreadId: return &CreateThreadId;
    case C::kConst: return &CreateConst;
    case C::kInput: return &CreateInput;
    case C::kOutput: return &CreateOutput;
    case C::kSpecial: return &CreateSpecial;
    case C::kResource: return &CreateResource;
    case C::kVx: return &CreateNumbered<VxReg>;
    case C::kSr: return &CreateNumbered<SrReg>;
    case C::kIcb: return &CreateIcb;
    case C::kIndexBase: return &CreateNumbered<IndexBaseReg>;
    case C::kIndex: return &CreateIndex;
    case C::kLoop: return &CreateNumbered<VirtualReg>;
    case C::kFixedP: return &CreateFixedP;
    case C::kAddr: return &CreateAddr;
    case C::kNone: break;
  }
  return nullptr;
}

// Both numbers start as the same fresh counter value; a creation function may replace allocValue
// later but valueBase keeps its identity.
void ValueReg::ConstructValue(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  Construct(n, t, key, c);
  allocValue = valueBase = int32_t(c.shaderCounter1++);
  flagByte = 0;
}

// A vertex input gets its own fetch of all four channels. Other value registers read before any
// write share the graph's one default value, so the value returned need not be defined by an
// instruction that writes this register.
ValueContext* ValueReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  if (type == kTypeV && c.target) {
    IrInst* fetch = c.target->CreateVertexFetch(number, number, c);
    fetch->ops[0].SetSelector(kMaskAll);
    return FinishEntryDef(this, fetch, block, c);
  }
  return c.graph ? c.graph->EnsureDefaultValue(block, this) : nullptr;
}

ValueContext* ConstReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  return FinishEntryDef(this, NewInstr(kOpConstDef, this, kMaskAll, c), block, c);
}

ValueContext* VxReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  IrInst* i = NewInstr(kOpVxDef, this, kMaskAll, c);
  // The definition carries the register number itself, in addition to its destination.
  i->classData[0] = uint32_t(number);
  return FinishEntryDef(this, i, block, c);
}

ValueContext* SrReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  return FinishEntryDef(this, NewInstr(kOpSrDef, this, kMaskAll, c), block, c);
}

ValueContext* ResourceReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  IrInst* i = NewInstr(kOpSrDef, this, kMaskAll, c);
  // Shares its opcode with the SR definition and differs from it in having flag 15 cleared.
  i->ClearFlag(15);
  return FinishEntryDef(this, i, block, c);
}

ValueContext* SpecialReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  return FinishEntryDef(this, NewInstr(kOpHwImport, this, kMaskAll, c), block, c);
}

// Component i of register n is value 4n + i of the immediate-constant block, 0 past its count.
ValueContext* IcbReg::CreateEntryDef(IrBlock* block, CompileContext& c) {
  // Cast to unsigned, a negative number would index far past the block and quietly read as 0, so
  // it is stopped here.
  if (number < 0) c.Fail(kIcRegisterRange, number);
  IrInst* i = NewInstr(kOpConstDef, this, kMaskAll, c);
  // Without a holder in word 12, or with a null block, all four components become 0.
  const IrInst* holder = c.graph ? c.graph->SpecialWord(12) : nullptr;
  const uint32_t* data = holder ? IcbBlockOf(holder) : nullptr;
  auto& words = *reinterpret_cast<LiteralWords*>(i->classData);
  words.mask = 0xF;
  for (uint32_t ch = 0; ch < 4; ++ch) {
    // Computed in 64 bits: register 0x40000000 would wrap to index 0 in 32 bits and read the first
    // value instead of 0.
    uint64_t index = 4ull * uint32_t(number) + ch;
    // Word 0 of the block is the count and the values follow it. Register 2, component 1 is index
    // 9, read from data[10] when the count is at least 10.
    uint32_t value = data && index < data[0] ? data[1 + index] : 0;
    words.pairs[ch] = {kLitInt, value};
  }
  return FinishEntryDef(this, i, block, c);
}

// Stores the pointer itself in the instruction's words, starting at word 8, so the block must
// outlive the holder. Copying bytes avoids any demand on the alignment of those words.
void SetIcbBlock(IrInst* holder, const uint32_t* block) { std::memcpy(&holder->classData[8], &block, sizeof block); }

// Valid only once SetIcbBlock has filled these words, and it must read them at the same position.
const uint32_t* IcbBlockOf(const IrInst* holder) {
  const uint32_t* block;
  std::memcpy(&block, &holder->classData[8], sizeof block);
  return block;
}

// ---- access widening ----

VirtualReg* OutputReg::AccessFor(uint32_t mask, ShaderGraph*) {
  // These types received their mask from the target at creation; widening it by what the shader
  // writes would change the export's layout.
  bool fixed = type == kTypeEz || type == kTypeEzle || type == kTypeEzge || type == kTypeEzs || type == kTypeOmsk;
  if (exportInstr && !fixed)
    exportInstr->ops[0].SetSelector(WriteMask::SetWrittenFrom(exportInstr->ops[0].Selector(), mask));
  return temp;
}

// In a type-2 shader each call builds a new access with a new temporary, so the register's temp
// and interface describe only the latest one. In other shaders the single export is widened by the
// channels in mask and its temporary is returned.
VirtualReg* InputReg::AccessFor(uint32_t mask, ShaderGraph* g) {
  if (g && g->shaderType == 2 && g->regTable) {
    CompileContext& c = *g->context;
    IrInst* i = NewInstr(kOpInputAccess, g->regTable->FindOrCreate(kTypeMem, 0, 0), mask, c);
    i->classData[4] = uint32_t(type);
    i->classData[5] = uint32_t(number);
    temp = NewTemp(g, c);
    AddSource(i, 1, temp, kSelIdentity, c);
    // The destination memory register is also read as source 2, which makes the access depend on
    // the memory state before it.
    AddSource(i, 2, i->OperandReg(0), kSelXXXX, c);
    // The access is not inserted in a block here; this field is how it is reached afterwards.
    interface = i;
    return temp;
  }
  // Without an export to widen, as for pixel inputs, the register is read directly unless it has a
  // temporary.
  if (!interface) return temp ? temp : this;
  if (type != kTypeInfog)
    interface->ops[0].SetSelector(WriteMask::SetWrittenFrom(interface->ops[0].Selector(), mask));
  return temp;
}

// A literal that names another register's component is read through a constant-buffer copy on
// targets that cannot read such references directly.
VirtualReg* ConstReg::AccessFor(uint32_t, ShaderGraph* g) {
  if (type != kTypeK || !g || !g->regTable || !defs || !defs->size) return this;
  CompileContext& c = *g->context;
  if (!c.target || c.target->ReadsLiteralRefs()) return this;
  const auto* def = reinterpret_cast<const IrInst*>(defs->data[0]);
  const auto& words = *reinterpret_cast<const LiteralWords*>(def->classData);
  bool hasRef = false;
  // One referring channel is enough to need the copy, since the literal is read as a whole.
  for (const LiteralPair& p : words.pairs) hasRef |= p.kind == kLitRef;
  if (!hasRef) return this;
  // The copy is made once per literal; later reads reuse it and take no further constant-buffer
  // slot.
  if (aux) return aux;
  c.target->OnLiteralRefHelper(c);
  uint32_t slot = c.target->NextConstBufferSlot(c);
  if (slot >= c.target->ConstBufferSlotLimit()) c.Fail(kIcLimitReached, -1);
  aux = NewTemp(g, c);
  IrInst* mov = NewInstr(kOpMove2, aux, kMaskAll, c);
  AddSource(mov, 1, g->regTable->FindOrCreate(kTypeCb, int32_t(slot), 0), kSelIdentity, c);
  AddSource(mov, 2, this, kSelIdentity, c);
  // Placed in the entry block so that one copy can serve reads throughout the shader.
  if (g->entryBlock) g->entryBlock->AppendInstr(mov);
  aux->AddDef(mov, c);
  return aux;
}

// ---- keyed parameter outputs ----

IrInst* InputReg::InputForKey(int32_t t, uint32_t key, CompileContext& c) {
  // Finds or makes an additional export of this parameter's temporary under another type and
  // number. Null means that there is no graph, table or target, that the target declines keyed
  // outputs, or that the type is not one of them.
  ShaderGraph* g = GraphWithTable(c);
  if (!g || !c.target || !c.target->AcceptsKeyedOutputs(g, c) || !RegTable::IsKeyedOutputType(t)) return nullptr;
  if (!keyed) keyed = GrowArray::Create(c.ShaderArena(), 2);
  for (uint32_t n = 0; n < keyed->size; ++n) {
    auto* i = reinterpret_cast<IrInst*>(keyed->data[n]);
    // The type and key together identify an export, so the same key under another type gets its
    // own.
    if (IrType(i) == t && IrNumber(i) == int32_t(key)) return i;
  }
  VirtualReg* r = g->regTable->Create(t, int32_t(key), 0);
  IrInst* i = NewInstr(c.target->InterfaceOpcode(c), r, kMaskNone, c);
  if (g->exitBlock) g->exitBlock->AppendInstr(i);
  AddSource(i, 1, temp, kSelIdentity, c);
  // The parameter's own export may have been reading only x; it is set to read the channels in
  // order, like the new one.
  if (interface) interface->SetOperandSwizzle(1, kSelIdentity);
  SetInterface(i, t, int32_t(key));
  r->AddDef(i, c);
  if (t == kTypeRta) g->SpecialWord(9) = i;
  if (t == kTypeVpa) g->SpecialWord(10) = i;
  keyed->Append(reinterpret_cast<uintptr_t>(i));
  return i;
}

// ---- the graph's default value ----

ValueContext* ShaderGraph::EnsureDefaultValue(IrBlock* block, VirtualReg*) {
  CompileContext& c = *context;
  // There is one default value per graph: after the first call, both the block and the register
  // passed in are ignored.
  if (defaultValue) return reinterpret_cast<ValueContext*>(defaultValue->OperandReg(0)->NewestValue());
  IrInst* mov = IrInst::Create(kOpMov, c);
  uint32_t bits[4];
  uint32_t mask = kMaskAll;
  bool undefined = false;
  // Kind 2 gives 1.0, kind 0 leaves the channel undefined and other kinds give 0. Kinds 1, 1, 0, 2
  // produce the literal 0, 0, 0, 1.0 and set bit 16 of the mask, so z is not written.
  for (uint32_t ch = 0; ch < 4; ++ch) {
    bits[ch] = defaultKinds[ch] == 2 ? kOneBits : 0;
    if (defaultKinds[ch] == 0) {
      undefined = true;
      mask |= 1u << (8 * ch);
    }
  }
  mov->SetSourceLiteralBits(this, 1, bits);
  if (mov->sourceCount < 1) mov->sourceCount = 1;
  // The channels the move does not write still need a source, so an undefined value is defined at
  // the entry and attached behind the literal.
  if (undefined) {
    IrInst* u = NewInstr(kOpUndefined, NewTemp(this, c), kMaskAll, c);
    ToEntry(this, u);
    u->OperandReg(0)->AddDef(u, c);
    mov->SetTrailingSource(u, KeepsUseLists());
  }
  VirtualReg* temp = NewTemp(this, c);
  mov->BindOperandReg(0, temp);
  mov->ops[0].SetSelector(mask);
  mov->ops[0].number = int32_t(mov->id);
  if (block) block->InsertSpecialInstr(mov);
  temp->AddDef(mov, c);
  ValueContext* v = ValueContext::Create(mov, kSelIdentity, c);
  defaultValue = mov;
  // Numbered now, as the walk numbers every instruction it reaches: a later copy of it, or an
  // earlier move with the same values, then stands for one value.
  if (block) {
    VirtualReg* literal = mov->OperandReg(1);
    // Value numbering works from source definitions, so the literal's is linked first, and only
    // when it has exactly one and the choice is therefore clear.
    if (!mov->SourceDef(1) && literal && literal->defs && literal->defs->size == 1)
      mov->SetSourceDef(1, reinterpret_cast<IrInst*>(literal->defs->data[0]), KeepsUseLists());
    // The value is passed by address, so the push and the return come afterwards and use whatever
    // the numbering leaves in it.
    ValueNumberInstr(0, 0, &v);
    temp->PushBlockValue(block, reinterpret_cast<uintptr_t>(v), c);
  }
  return v;
}

// The flag is set even when there is no set of unused registers or the number lies beyond it; only
// the bit itself needs the range test.
void ShaderGraph::MarkPhysRegUsed(uint32_t n) {
  if (unusedRegs && n < unusedRegs->bitCount) unusedRegs->Clear(n);
  flags[0] |= 0x2000;
}
