// A register-allocation target of the tests' own and a builder of IR programs on plain blocks:
// straight-line code, if/else diamonds and loops, with values, moves, precoloured values and
// reads that keep values live to the end.
#pragma once

#include <cstring>
#include <vector>

#include "chip_info.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

constexpr uint32_t kTestOpAlu = 119;   // a plain definition
constexpr uint32_t kTestOpMove = 48;   // a move
constexpr uint32_t kTestOpRead = 120;  // writes a non-allocatable register: keeps its sources live
constexpr int32_t kTestOutputType = 3;

// Bits of a write mask as a destination selector: byte c is 0 when c is written, 1 when not.
inline uint32_t WriteSel(uint32_t mask) {
  uint32_t s = 0;
  for (uint32_t k = 0; k < 4; ++k) s |= uint32_t((mask >> k & 1) ? 0 : 1) << (8 * k);
  return s;
}

struct AllocTarget : ChipInfo {
  int32_t temps = 16;
  int32_t scratch = 0;
  // Spill code of the test: each spilled definition gets its reload and is kept out of
  // allocation from then on (its value lives in its slot).
  bool insertsSpillCode = true;
  uint32_t perCall = 1000;  // spilled values handled per call; the rest spill again next time
  uint32_t spillCalls = 0;
  std::vector<const void*> reloadTables;  // the graph's reload table at each call
  // Coalesced moves leave the program at once instead of through the driver's lists: a spill
  // iteration then finds them gone.
  bool removeMovesAtOnce = false;
  int32_t TempRegisterLimit(CompileContext&) const override { return temps; }
  int32_t ScratchRegisters() const override { return scratch; }
  void CoalesceRegisters(RegAssigner* a, ShaderGraph* g, bool retry, GrowArray* removedA, GrowArray* removedB,
                         IrBlock** order, CompileContext& c) override {
    if (removeMovesAtOnce) removedA = removedB = nullptr;
    ChipInfo::CoalesceRegisters(a, g, retry, removedA, removedB, order, c);
  }
  void ReservedRegisterRange(int32_t* range, uint32_t, CompileContext& c) override {
    range[0] = 0;
    range[1] = -1;
    range[2] = temps + scratch;
    range[3] = range[2] + DriverReservedRegisters(c);
  }
  bool InsertSpillCode(ShaderGraph* g, RegAssigner* a) override {
    ++spillCalls;
    reloadTables.push_back(g->spillReloads);
    if (!insertsSpillCode) return false;
    IrInst* spare = g->EnsureSpareRegister();
    bool any = false;
    uint32_t handled = 0;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
        if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef() || !a->IsSpilled(ValueOf(i))) continue;
        if (handled++ == perCall) return any;
        if (g->CreateSpillLoad(i, spare)) any = true;
        i->SetFlag(kInstNotAllocatable);
      }
    }
    return any;
  }
};

struct AllocFixture : TargetFixture<AllocTarget> {
  ShaderGraph* g = nullptr;
  int32_t nextValue = 0;

  void SetUp() override {
    TargetFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    BumpArena* arena = context->ShaderArena();
    g->unusedRegs = BitVector::Create(128, arena);
    g->allocatableRegs = BitVector::Create(128, arena);
    std::memset(g->unusedRegs->words, 0xFF, 16);
    std::memset(g->allocatableRegs->words, 0xFF, 16);
    // The descriptors the allocator reads: a plain ALU definition, a move and a reader.
    for (uint32_t op : {kTestOpAlu, kTestOpMove, kTestOpRead}) std::memset(context->opcodeTable[op]->flags, 0, 8);
    context->opcodeTable[kTestOpMove]->SetFlag(kFb3, 0x40);
  }
  IrBlock* Block(IrBlock* after = nullptr) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    IrBlock* last = g->entryBlock;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
    g->InsertBlockAfter(after ? after : last, b);
    return b;
  }
  static void Edge(IrBlock* a, IrBlock* b) { IrBlock::AddSuccessor(a, b); }
  IrInst* Make(IrBlock* b, uint32_t opcode, int32_t type, int32_t number, uint32_t mask) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, number, type);
    i->ops[0].SetSelector(WriteSel(mask));
    i->defFlag = 1;
    i->sourceCount = 0;  // the sources come from Read
    i->ClearFlags();     // the opcode's set-up marks of its own do not apply here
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
  // A value writing the mask's components, reading each source with its selector.
  IrInst* Def(IrBlock* b, uint32_t mask, std::vector<std::pair<IrInst*, uint32_t>> sources = {}) {
    IrInst* i = Make(b, kTestOpAlu, 0, nextValue++, mask);
    for (auto& [d, sel] : sources) Read(i, d, sel);
    return i;
  }
  IrInst* Move(IrBlock* b, IrInst* source) {
    IrInst* i = Make(b, kTestOpMove, 0, nextValue++, 0xF);
    Read(i, source, kSelIdentity);
    return i;
  }
  IrInst* Fixed(IrBlock* b, int32_t reg, uint32_t mask) {
    IrInst* i = Make(b, kTestOpAlu, 0, reg, mask);
    i->SetFlag(kInstPrecoloured);
    g->MarkPhysRegUsed(uint32_t(reg));
    return i;
  }
  IrInst* Use(IrBlock* b, std::vector<std::pair<IrInst*, uint32_t>> sources) {
    IrInst* i = Make(b, kTestOpRead, kTestOutputType, 0, 0xF);
    for (auto& [d, sel] : sources) Read(i, d, sel);
    return i;
  }
  void Allocate() { context->target->AllocateRegisters(g); }
  int32_t Reg(const IrInst* i) const { return g->AssignedRegister(i); }
};
