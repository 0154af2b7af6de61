#include "value_context.h"

#include <cstring>

#include "arena.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

ValueContext* ValueContext::Create(IrInst* instruction, uint32_t selector, CompileContext& c) {
  auto* v = static_cast<ValueContext*>(c.PassArena()->AllocZeroed(1, sizeof(ValueContext)));
  v->instruction = instruction;
  v->selector = selector;
  v->context = &c;
  v->constSlot = v->baseSlot = -1;
  return v;
}

namespace {

template <typename T>
bool Grow(BumpArena* arena, T**& data, uint32_t& capacity, uint32_t need) {
  if (need <= capacity) return true;
  uint32_t n = capacity ? capacity * 2 : 16;
  while (n < need) n *= 2;
  auto* fresh = static_cast<T**>(arena->AllocZeroed(n, sizeof(T*)));
  if (!fresh) return false;
  if (data) std::memcpy(fresh, data, capacity * sizeof(T*));
  data = fresh;
  capacity = n;
  return true;
}

// The literal definition behind source i (its bound definition or its register's only one).
const IrInst* LiteralBehind(const IrInst* inst, uint32_t i) {
  const IrInst* d = inst->SourceDef(i);
  if (!d) {
    const VirtualReg* r = inst->OperandReg(i);
    if (r && r->defs && r->defs->size == 1) d = reinterpret_cast<const IrInst*>(r->defs->data[0]);
  }
  // Only K literals keep their values as pairs; other literal-like definitions (constant
  // registers) hold values the compiler does not know.
  return d && d->IsLiteralDef() && d->OperandRegType(0) == kRegTypeLiteral ? d : nullptr;
}

}  // namespace

ValueTables* ValueTablesOf(CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return nullptr;
  if (!g->valueTables) {
    g->valueTables = static_cast<ValueTables*>(c.ShaderArena()->AllocZeroed(1, sizeof(ValueTables)));
  }
  return g->valueTables;
}

ConstValue* ConstValueRecord(CompileContext& c, uint32_t pattern) {
  ValueTables* t = ValueTablesOf(c);
  if (!t) return nullptr;
  for (uint32_t n = 0; n < t->constCount; ++n)
    if (t->consts[n]->pattern == pattern) return t->consts[n];
  if (!Grow(c.ShaderArena(), t->consts, t->constCapacity, t->constCount + 1)) return nullptr;
  auto* r = static_cast<ConstValue*>(c.ShaderArena()->AllocZeroed(1, sizeof(ConstValue)));
  r->pattern = pattern;
  r->number = kFirstConstValue - int32_t(t->constCount);
  r->component = 4;
  r->literalPattern = kNoPattern;
  t->consts[t->constCount++] = r;
  return r;
}

ConstValue* ConstByNumber(CompileContext& c, int32_t number) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || number > kFirstConstValue) return nullptr;
  uint32_t n = uint32_t(kFirstConstValue - number);
  return n < t->constCount ? t->consts[n] : nullptr;
}

ValueRecord* ValueByNumber(CompileContext& c, int32_t number) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || number < kFirstComputedValue) return nullptr;
  uint32_t n = uint32_t(number - kFirstComputedValue);
  if (!Grow(c.ShaderArena(), t->records, t->recordCapacity, n + 1)) return nullptr;
  if (!t->records[n]) {
    auto* r = static_cast<ValueRecord*>(c.ShaderArena()->AllocZeroed(1, sizeof(ValueRecord)));
    r->number = number;
    r->baseComponent = 4;
    t->records[n] = r;
  }
  return t->records[n];
}

namespace {

// A computed value's number: four numbers per definition (or register), one per component.
int32_t ComputedNumber(CompileContext& c, const void* key, uint32_t component) {
  ValueTables* t = ValueTablesOf(c);
  if (!t || !key || component > 3) return 0;
  uint32_t n = 0;
  while (n < t->keyCount && t->keys[n] != key) ++n;
  if (n == t->keyCount) {
    if (!Grow(c.ShaderArena(), t->keys, t->keyCapacity, n + 1)) return 0;
    t->keys[t->keyCount++] = key;
  }
  return kFirstComputedValue + int32_t(n * 4 + component);
}

}  // namespace

// Least form of the key: constants from literal definitions with the source's modifiers applied;
// any other source a number per (definition or register, component); the destination unknown.
void ValueContext::RebuildKey() {
  std::memset(values, 0, sizeof(values));
  std::memset(readMask, 0, sizeof(readMask));
  std::memset(sourceDefs, 0, sizeof(sourceDefs));
  IrInst* I = instruction;
  if (!I || !context) return;
  CompileContext& c = *context;
  uint32_t n = I->sourceCount < kValueSlots - 1 ? I->sourceCount : kValueSlots - 1;
  for (uint32_t j = 1; j <= n; ++j) {
    const IrOperand* op = I->Operand(j);
    if (!op) continue;
    sourceDefs[j] = op->def;
    const IrInst* lit = LiteralBehind(I, j);
    const bool dbl = c.OpIsDoubleFamily(I->Opcode());
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t sel = op->selector[k];
      readMask[j][k] = (Written(k) && sel < 7) ? 1 : 0;
      int32_t v = 0;
      bool constant = false;
      uint32_t p = 0;
      if (sel == 5) {
        constant = true;
      } else if (sel == 6) {
        constant = true;
        p = 0x3F800000u;
      } else if (sel < 4 && lit && ((reinterpret_cast<const LiteralWords*>(lit->classData)->mask >> sel) & 1u)) {
        constant = true;
        p = reinterpret_cast<const LiteralWords*>(lit->classData)->pairs[sel].value;
      } else if (sel < 4) {
        const void* key = op->def ? static_cast<const void*>(op->def) : static_cast<const void*>(op->reg);
        v = ComputedNumber(c, key, sel);
      }
      if (constant) {
        if (!dbl && !I->IsPhi()) {
          if (I->SourceAbs(j)) p &= 0x7FFFFFFFu;
          if (I->SourceNeg(j)) p ^= 0x80000000u;
        }
        ConstValue* r = ConstValueRecord(c, p);
        v = r ? r->number : 0;
      }
      values[j][k] = v;
    }
  }
}

bool ValueContext::Written(uint32_t c) const { return instruction && instruction->DestWritesComponent(c); }

uint32_t ValueContext::Pattern(int32_t v) const {
  ConstValue* r = context ? ConstByNumber(*context, v) : nullptr;
  return r ? r->pattern : kNoPattern;
}
