// Hand-built SSA graphs for the rewrite rules: the component-pass fixture with literals, options
// switched on for the test's target and a check that the roots' meaning survived a rule.
#pragma once

#include "component_pass_fixture.h"
#include "reg_table.h"
#include "virtual_reg.h"

constexpr uint32_t kOpAdd = 17;
constexpr uint32_t kOpMul = 18;
constexpr uint32_t kOpMad = 19;
constexpr uint32_t kOpMov = 48;

struct RewriteTest : ComponentPassTest {
  // A float literal definition holding the four values.
  IrInst* Lit(float x, float y, float z, float w) {
    IrInst* l = Op(118, kWriteAll, {}, kRegTypeLiteral);
    auto* words = reinterpret_cast<LiteralWords*>(l->classData);
    words->mask = 0xF;
    const float v[4] = {x, y, z, w};
    for (uint32_t c = 0; c < 4; ++c) words->pairs[c] = {kLitFloat, ir_eval::B(v[c])};
    return l;
  }
  IrInst* IntLit(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    IrInst* l = Op(118, kWriteAll, {}, kRegTypeLiteral);
    auto* words = reinterpret_cast<LiteralWords*>(l->classData);
    words->mask = 0xF;
    const uint32_t v[4] = {x, y, z, w};
    for (uint32_t c = 0; c < 4; ++c) words->pairs[c] = {kLitInt, v[c]};
    return l;
  }
  IrInst* Lit(float v) { return Lit(v, v, v, v); }
  // Writes mask of the sources over the trailing definition below.
  IrInst* Partial(uint32_t opcode, uint32_t mask, std::initializer_list<Src> sources, IrInst* below) {
    IrInst* i = Op(opcode, mask, sources);
    ++i->sourceCount;
    uint32_t k = i->sourceCount;
    i->SetSourceDefRaw(k, below);
    i->SetOperandNumberType(k, int32_t(below->id), below->OperandRegType(0));
    i->SetOperandSwizzle(k, kSelNoneRead);
    below->AddUse();
    i->SetFlag(kInstTrailingSource);
    return i;
  }
  void On(uint32_t option) {
    context->SetOption(option);
    context->target->SetFeature(option);
  }
  void Off(uint32_t option) {
    context->ClearOption(option);
    context->target->ClearFeature(option);
  }
  static bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }
};
