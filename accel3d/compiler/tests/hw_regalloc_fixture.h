// A hardware-generation target for the allocation tests (the second generation with a register
// count of the test's choice) and a builder of grouped programs: members chained by flag 0x4,
// clause heads by flag 0x400, as the scheduler leaves them.
#pragma once

#include <cstring>
#include <vector>

#include "chip_gen.h"
#include "graph_fixture.h"
#include "hw_regalloc.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "regalloc_fixture.h"
#include "shader_graph.h"
#include "test_support.h"

constexpr uint32_t kHwOpFetch = 121;    // a fetch-like definition (descriptor byte 16 bit 0x20)
constexpr uint32_t kHwOpLiteral = 122;  // a literal definition (descriptor byte 18 bit 0x08)
constexpr uint32_t kHwOpIndexLoad = 125;  // loads one index component (descriptor byte 21 bits 0x40, 0x80)

struct HwAllocTarget : ChipInfoGen2 {
  int32_t temps = 16;
  int32_t reserved = 0;
  bool fourLanes = true;
  int32_t TempRegisterLimit(CompileContext&) const override { return temps; }
  int32_t DriverReservedRegisters(CompileContext&) const override { return reserved; }
  bool UsesFourLaneRanges() const override { return fourLanes; }
};

struct HwAllocFixture : TargetFixture<HwAllocTarget> {
  ShaderGraph* g = nullptr;
  int32_t nextValue = 0;
  std::vector<OpcodeHwRow> rows;  // the target's own copy: tests set properties on it

  void SetUp() override {
    TargetFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    BumpArena* arena = context->ShaderArena();
    g->unusedRegs = BitVector::Create(128, arena);
    g->allocatableRegs = BitVector::Create(128, arena);
    std::memset(g->unusedRegs->words, 0xFF, 16);
    std::memset(g->allocatableRegs->words, 0xFF, 16);
    rows.assign(target.opcodeHwTable, target.opcodeHwTable + kOpcodeHwRows);
    target.opcodeHwTable = rows.data();
    for (uint32_t op : {kTestOpAlu, kTestOpMove, kTestOpRead, kHwOpFetch, kHwOpLiteral, kHwOpIndexLoad}) {
      std::memset(context->opcodeTable[op]->flags, 0, 8);
      rows[op].flags = 0;
      rows[op].unitClass = 0;
    }
    context->opcodeTable[kTestOpMove]->SetFlag(kFb3, 0x40);
    for (uint32_t op : {kTestOpAlu, kTestOpMove}) context->opcodeTable[op]->SetFlag(kFb0, 0x80);
    context->opcodeTable[kHwOpFetch]->SetFlag(kFb0, 0x20);
    context->opcodeTable[kHwOpLiteral]->SetFlag(kFb2, 0x08);
    context->opcodeTable[kHwOpIndexLoad]->SetFlag(kFb0, 0x80);
    context->opcodeTable[kHwOpIndexLoad]->SetFlag(kFb5, 0x40 | 0x80);
  }
  IrBlock* Block() {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    IrBlock* last = g->entryBlock;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
    g->InsertBlockAfter(last, b);
    return b;
  }
  IrInst* Make(IrBlock* b, uint32_t opcode, int32_t type, int32_t number, uint32_t mask) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, number, type);
    i->ops[0].SetSelector(WriteSel(mask));
    i->defFlag = 1;
    i->sourceCount = 0;
    i->ClearFlags();
    i->SetFlag(kInstLinked);
    b->AppendInstr(i);
    return i;
  }
  void Read(IrInst* user, IrInst* def, uint32_t selector) {
    uint32_t k = ++user->sourceCount;
    user->EnsureOperand(k);
    user->SetSourceDefRaw(k, def);
    user->SetOperandNumberType(k, def->ops[0].number, def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
  }
  IrInst* Def(IrBlock* b, uint32_t mask, std::vector<std::pair<IrInst*, uint32_t>> sources = {},
              uint32_t opcode = kTestOpAlu) {
    IrInst* i = Make(b, opcode, 0, nextValue++, mask);
    for (auto& [d, sel] : sources) Read(i, d, sel);
    return i;
  }
  IrInst* Move(IrBlock* b, IrInst* source, uint32_t selector = kSelIdentity) {
    IrInst* i = Make(b, kTestOpMove, 0, nextValue++, 0xF);
    Read(i, source, selector);
    return i;
  }
  IrInst* Use(IrBlock* b, std::vector<std::pair<IrInst*, uint32_t>> sources) {
    IrInst* i = Make(b, kTestOpRead, kTestOutputType, 0, 0xF);
    for (auto& [d, sel] : sources) Read(i, d, sel);
    return i;
  }
  // Chains the instructions into one ALU group.
  static void Group(std::vector<IrInst*> members) {
    for (size_t k = 0; k + 1 < members.size(); ++k) members[k]->SetFlag(kInstGroupNext);
  }
  // Numbers the values and builds liveness and interference as the driver does before coalescing.
  RegAssigner* Analyse() {
    context->highestVirtualValue = g->FindHighestVirtualValue();
    g->ResetRegisterTables();
    auto* a = ArenaNew<RegAssigner>(context->PassArena());
    a->Construct(g, *context);
    g->assigner = a;
    g->NumberValuesByClass(false, *context);
    target.ComputeLiveness(a, g, 0, *context);
    target.BuildInterference(a, g, false, *context);
    return a;
  }
  bool LiveIn(IrBlock* b, const IrInst* d, uint32_t c) const {
    return static_cast<BitVector*>(b->liveIn)->Test(uint32_t(ValueOf(d)) * 4 + c);
  }
  void Allocate() { target.AllocateRegisters(g); }
};
