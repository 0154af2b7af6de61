// The literal fold of float add and multiply: an instruction whose sources are all literals
// becomes a move of the computed literal.
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

namespace {

using namespace family_support;

constexpr uint32_t kOpAdd = 17, kOpAdd50 = 50, kOpMul = 18, kOpMov = 48;

}  // namespace

namespace family_rules {

bool AddMulLiteralFold(IrInst* d, CompileContext& c) {
  const uint32_t op = d->Opcode();
  if (op != kOpAdd && op != kOpAdd50 && op != kOpMul) return false;
  // The move would lose what a trailing source supplies for the unwritten components.
  if (d->TestFlag(kInstTrailingSource) || d->sourceCount < 2) return false;
  uint32_t v[2][4];
  for (uint32_t s = 0; s < 2; ++s) {
    const IrInst* l = d->SourceDef(s + 1);
    // Absolute, then negate, as the source reads the literal.
    if (!l || !l->IsLiteralDef() || !d->SourceLiteralValues(s + 1, d->DestMask(), false, v[s])) return false;
  }
  uint32_t result[4] = {0, 0, 0, 0};
  int32_t first = -1;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!d->DestWritesComponent(p)) continue;
    const uint32_t src[5] = {0, v[0][p], v[1][p], 0, 0};
    if (!const_cast<OpcodeInfo*>(d->desc)->FoldComponent(&result[p], src, c)) return false;
    if (first < 0) first = int32_t(p);
  }
  if (first < 0) return false;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) result[p] = result[first];
  uint32_t sel = 0;
  IrInst* lit = MakeLiteral(result, kLitFloat, d->DestMask(), c, &sel);
  if (!lit) return false;
  IrInst* old[2] = {d->SourceDef(1), d->SourceDef(2)};
  d->SetSourceDef(2, nullptr, true);
  d->SetOpcodeAndTrim(kOpMov);
  BindLiteral(d, 1, lit, sel);
  for (IrInst* o : old)
    if (o && o != lit) o->RemoveIfDead(c, false);
  return true;
}

}  // namespace family_rules
