// A context on a chosen target kind with a test graph, and instructions built by hand from chosen
// opcode property rows and descriptor flags, for the ALU-group models and the scheduler.
#pragma once

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "sched_types.h"
#include "test_support.h"

// Bits of a write mask as a destination selector: byte c is 0 when c is written, 1 when not.
inline uint32_t SchedWriteSel(uint32_t mask) {
  uint32_t s = 0;
  for (uint32_t k = 0; k < 4; ++k) s |= uint32_t((mask >> k & 1) ? 0 : 1) << (8 * k);
  return s;
}

struct SchedSource {
  IrInst* def;
  uint32_t selector;
};

struct SchedFixture : ContextFixture {
  ShaderGraph* g = nullptr;
  std::vector<uint32_t> freeOps;
  int32_t nextNumber = 1;

  void UseKind(uint32_t kind) {
    if (context->target->targetKind != kind) context->SelectTarget(kind);
    g = NewTestGraphWithEntry(*context);
    freeOps.clear();
    static const uint16_t kReserved[] = {26, 42, 48, 49, 131, 137, 159, 161, 176, 177, 179, 183, 18, 19, 193, 194,
                                         229, 230, 231, 232, 235, 236, 238, 239, 243, 244, 250, 251, 252, 253,
                                         259, 260, 262, 268, 269, 270, 274, 287, 289, 333, 335, 337, 338, 343,
                                         365, 366, 400, 401, 402, 405, 406, 471};
    for (uint32_t op = 60; op < 470 && freeOps.size() < 24; ++op) {
      bool reserved = false;
      for (uint16_t r : kReserved) reserved |= r == op;
      if (reserved || (op >= 411 && op <= 419) || !context->opcodeTable[op]) continue;
      IrInst* probe = IrInst::Create(op, *context);
      probe->sourceCount = 3;
      if (probe->SourceCount() == 3) freeOps.push_back(op);
    }
    ASSERT_GE(freeOps.size(), 16u);
  }
  ChipInfoGen1* Hw() { return static_cast<ChipInfoGen1*>(context->target); }
  AluGroupModelHw* Model() { return static_cast<AluGroupModelHw*>(context->AluGroupModelOf()); }

  // Gives opcode op the property row and the descriptor flags (byte 16 + i, mask).
  void Shape(uint32_t op, uint32_t rowFlags, uint32_t unitClass, std::initializer_list<std::pair<uint32_t, uint8_t>> desc = {}) {
    OpcodeHwRow& row = context->target->opcodeHwTable[op];
    row.flags = rowFlags;
    row.unitClass = unitClass;
    row.irOpcode = op;
    row.hwOpcode = 1;
    std::memset(context->opcodeTable[op]->flags, 0, 8);
    for (auto [byte, mask] : desc) context->opcodeTable[op]->SetFlag(byte, mask);
  }
  uint32_t NewOp(uint32_t rowFlags, uint32_t unitClass = 0, std::initializer_list<std::pair<uint32_t, uint8_t>> desc = {}) {
    uint32_t op = freeOps.back();
    freeOps.pop_back();
    Shape(op, rowFlags, unitClass, desc);
    return op;
  }
  IrInst* Inst(uint32_t op, uint32_t mask, std::vector<SchedSource> sources = {}, int32_t type = 0) {
    IrInst* i = IrInst::Create(op, *context);
    i->SetOperandNumberType(0, nextNumber++, type);
    i->ops[0].SetSelector(SchedWriteSel(mask));
    i->defFlag = 1;
    i->ClearFlags();
    i->sourceCount = 0;
    for (const SchedSource& s : sources) {
      uint32_t k = ++i->sourceCount;
      i->EnsureOperand(k);
      i->SetSourceDefRaw(k, s.def);
      i->SetOperandNumberType(k, s.def->ops[0].number, s.def->OperandRegType(0));
      i->SetOperandSwizzle(k, s.selector);
    }
    return i;
  }
  // A constant register (type 2) of number n; with values, component c holds a known literal.
  IrInst* Const(uint32_t op, int32_t n, const uint32_t* values = nullptr, uint32_t knownMask = 0) {
    IrInst* c = Inst(op, 0xF, {}, kRtConstB);
    c->SetOperandNumberType(0, n, kRtConstB);
    if (values) SetLiteralWords(c, values, knownMask);
    return c;
  }
  // A literal definition (type 13, descriptor byte 18 bit 0x08) of four values.
  IrInst* Literal(uint32_t op, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3, uint32_t kind = 0) {
    IrInst* l = Inst(op, 0xF, {}, kRtLiteralKi);
    const uint32_t values[4] = {v0, v1, v2, v3};
    SetLiteralWords(l, values, 0xF, kind);
    return l;
  }
  static void SetLiteralWords(IrInst* d, const uint32_t* values, uint32_t mask, uint32_t kind = 0) {
    auto* w = reinterpret_cast<LiteralWords*>(d->classData);
    w->mask = mask;
    for (uint32_t c = 0; c < 4; ++c) w->pairs[c] = {kind, values[c]};
  }
};
