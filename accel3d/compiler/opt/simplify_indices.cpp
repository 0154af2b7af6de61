// Reads through an index register whose value is a known constant become direct register reads.
#include <cmath>
#include <cstring>

#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr int32_t kRegTypeConstTable = 29;
constexpr int32_t kRegTypeFile = 2;
constexpr int32_t kRegTypeAddressRegister = 42;

const ValueContext* EntryContext(const IrInst* d, const CompileContext& c) {
  const GrowArray* list = d ? d->valueContexts[c.UseAltValueLists() ? 1 : 0] : nullptr;
  return list && list->size && list->data[0] ? reinterpret_cast<const ValueContext*>(list->data[0]) : nullptr;
}

uint8_t ClassByte(const IrInst* x, uint32_t n) {
  uint8_t bytes[sizeof(x->classData)];
  std::memcpy(bytes, x->classData, sizeof(bytes));
  return bytes[n];
}

}  // namespace

// The index a constant pattern selects: the pattern itself as an integer, or the float rounded
// down (to nearest with the nearest flag). NaN, an infinity, or a value outside [0, limit) has no
// index: the read stays indexed, since the conversion is undefined there and the register would
// lie outside its file.
bool IndexFromPattern(uint32_t p, bool integer, bool nearest, int64_t limit, int32_t* index) {
  int64_t b;
  if (integer) {
    b = int32_t(p);
  } else {
    float f;
    std::memcpy(&f, &p, 4);
    if (!std::isfinite(f)) return false;
    const double d = std::floor(double(f) + (nearest ? 0.5 : 0.0));
    if (d < 0.0 || d >= double(limit)) return false;
    b = int64_t(d);
  }
  if (b < 0 || b >= limit) return false;
  *index = int32_t(b);
  return true;
}

bool ValueContext::FoldConstantIndices() {
  IrInst* I = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  if (!c.OptionOn(14) || !g || !g->regTable || !I->block || g->simplifyCount >= c.simplifyLimit) return false;
  bool changed = false;
  for (uint32_t i = 1; i <= I->sourceCount; ++i) {
    const IrInst* x = I->SourceDef(i);
    const ValueContext* xv = EntryContext(x, c);
    if (!x || !xv || (x->OperandRegTypeClass(0) & 0xFu) != 2) continue;
    // A mover of the TRI register takes its index from another context, and an instruction
    // reading through a type-62 second operand rebinds through it: both stay indexed.
    if ((x->IsMoveLike() && x->OperandRegType(0) == 77) || (I->sourceCount >= 2 && I->OperandRegType(2) == 62)) continue;
    if (xv->slotCount < 2) continue;
    const int32_t v = xv->values[1][0];
    if (!xv->IsConst(v)) continue;
    const uint32_t p = xv->Pattern(v);
    if (p == kNoPattern) continue;
    const bool direct = I->SourceRegTypeFlagBit7(i);
    const int32_t type = direct ? kRegTypeFile : kRegTypeConstTable;
    const int32_t base = direct ? x->OperandAllocValue(0) : 0;
    const ChipInfo* t = c.target;
    int64_t limit = direct ? (t ? t->RegisterIndexLimit(c) : 0) : (t ? t->floatConstLimit : 0);
    limit -= base;
    int32_t b = 0;
    // The address register holds what mova's conversion wrote, an integer, before the scheduler
    // marks the read as integer; taken as a float, a folded 1 named element 0.
    const bool integer = ClassByte(x, 1) != 0 || x->OperandRegType(1) == kRegTypeAddressRegister;
    if (limit <= 0 || base < 0 || !IndexFromPattern(p, integer, ClassByte(x, 0) != 0, limit, &b)) continue;
    VirtualReg* r = g->regTable->FindOrCreate(type, base + b, 0);
    if (!r) continue;
    I->BindOperandReg(i, r);
    r->AddUse(i, I, c);
    const ValueContext* reaching = r->ReachingValue(I->block, c);
    IrInst* d = reaching ? reaching->instruction : nullptr;
    I->SetSourceDefRaw(i, d);
    if (i < slotCapacity) sourceDefs[i] = d;
    changed = true;
  }
  return changed;
}
