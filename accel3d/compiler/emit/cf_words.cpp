// Single control-flow words (jumps, pushes, pops, else, loop starts and loop control, the jump
// table, waits), the control-flow stack accounting behind the program's stack size, and the
// number of waves the local data share lets stay resident.
#include <cstdint>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "virtual_reg.h"

// The compile output's integer-literal writer (defined with the compiler interface).
bool ScOutputAddIntLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* output, bool flat);

namespace {
constexpr int32_t kIntConstSlots = 15;  // the free-slot set of integer constants
}  // namespace

// ---- Stack accounting ----

void HwAssembler::AddStackDepth(int32_t n) {
  stackDepth += n;
  if (stackDepth + stackReserve > stackMax) stackMax = stackDepth + stackReserve;
  if (stackDepth > pushDepthMax) pushDepthMax = stackDepth;
}

int32_t HwAssembler::PushStackEntries(int32_t n, bool nested) {
  AddStackDepth(n);
  pushDepth += n;
  const int32_t cost = int32_t(nested ? target->emitParamD : target->emitParamE);
  if (cost > loopCostMax) loopCostMax = cost;
  return cost;
}

bool HwAssembler::StackNearLimit() const {
  return context->OptionOn(171) && pushDepth + stackReserve >= int32_t(target->threadsPerGroupUnit) - 1;
}

void HwAssembler::LowerStack(int32_t n) {
  stackDepth -= n;
  pushDepth -= n;
}

int32_t HwAssembler::LoopConstant(const LoopHeaderBlock* header) {
  if (context->loopIntConst >= 0) return context->loopIntConst;
  // A constant-form loop counts through the literal its header reads when the IR gave it a
  // register; otherwise (and for a barrier) an integer constant is taken now, holding a count of
  // -1: such loops are left only by a break.
  int32_t n = -1;
  if (const IrInst* control = header ? header->control : nullptr) {
    if (const IrInst* d = control->SourceDef(1)) n = d->OperandRegNumber(0);
    if (n < 0 && control->OperandReg(1)) n = control->OperandReg(1)->number;
  }
  if (n < 0) {
    n = target->AllocFreeSlot(kIntConstSlots, 0, -1, false, *context);
    // The driver loads the count from the program's literals; a list it gave without room for
    // it would leave the loop counting through whatever the constant holds.
    ScCompileOutput* out = context->OutputForShaderType();
    if (n >= 0 && out && out->literalEntries[kScIntList] && !ScOutputAddIntLiteral(uint32_t(n), 0xFFFFFFFFu, 0, out, true))
      context->Fail(kIcNoResourceSlot, n);
  }
  if (n < 0 || n >= int32_t(target->intConstLimit)) context->Fail(kIcNoResourceSlot, n);
  context->loopIntConst = n;
  return n;
}

// ---- Word builders ----

uint32_t* HwAssembler::LastCfWord() {
  if (!cfWords.count) context->Fail(kIcInternalCheck);
  return cfWords.Item(cfWords.count - 1);
}

int32_t HwAssembler::AppendCf(const uint32_t* w) {
  AppendCfWord(w[0], w[1]);
  return int32_t(cfWords.count) - 1;
}

int32_t HwAssembler::EmitCondJump(bool invert, int32_t condReg, bool always) {
  const InstWordCodec& cd = Codec();
  if (condReg < 0) context->Fail(kIcInternalCheck, condReg);
  FlushPending();
  // Earlier words that point at the next word land on this NOP, not on the jump itself.
  if (target->KindIsBaseFirstGen() && jumpsToHere->size) {
    uint32_t nop[2] = {};
    cd.SetCfInst(nop, cd.GetCfNopOpcode());
    AppendCf(nop);
  }
  uint32_t w[2] = {};
  cd.SetCfConst(w, uint32_t(condReg));
  cd.SetCfInst(w, CheckedHwOpcode(15));
  cd.SetCfCond2(w, always ? 0 : invert ? 3 : 2);
  cd.SetCfBarrier(w, 1);
  return AppendCf(w);
}

int32_t HwAssembler::EmitJumpWord() {
  FlushPending();
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfConst(w, 0);
  cd.SetCfInst(w, CheckedHwOpcode(15));
  cd.SetCfCond2(w, 1);
  cd.SetCfBarrier(w, 1);
  return AppendCf(w);
}

void HwAssembler::EmitLoopStart(int32_t condReg, bool flagA, bool flagB, bool validPixel) {
  const InstWordCodec& cd = Codec();
  if (condReg < 0) context->Fail(kIcInternalCheck, condReg);
  FlushPending();
  uint32_t w[2] = {};
  cd.SetCfConst(w, uint32_t(condReg));
  cd.SetCfInst(w, flagB ? cd.GetCfLoopStartOpcode2() : flagA ? cd.GetCfLoopStartOpcode3() : cd.GetCfLoopStartOpcode());
  if (validPixel) cd.SetCfValidPixelMode(w, 1);
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  AppendCf(w);
  // The body's first clause must not merge back across the loop start.
  if (!codeGen || !codeGen->loopBodyStarts) context->Fail(kIcInternalCheck);
  codeGen->loopBodyStarts->Append(cfWords.count);
}

int32_t HwAssembler::EmitPushWord(bool nested) {
  PushStackEntries(int32_t(target->emitParamA), nested);
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfPushOpcode());
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  return AppendCf(w);
}

int32_t HwAssembler::EndPredicatedClause(int32_t n) {
  LowerStack(n * int32_t(target->emitParamA));
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfPopOpcode());
  cd.SetCfPopCount(w, uint32_t(n));
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfAddr(w, cfWords.count + 1);
  return AppendCf(w);
}

int32_t HwAssembler::EmitElseWord() {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfElseOpcode());
  cd.SetCfPopCount(w, 0);
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  return AppendCf(w);
}

void HwAssembler::EmitWaitWord() {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfWaitOpcode());
  cd.SetCfAddr(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfCount(w, 0);
  AppendCf(w);
}

uint32_t HwAssembler::MaxPopCount(const uint32_t* word) const {
  const InstWordCodec& cd = Codec();
  if (cd.GetCfKindBits(word) != 0) return 0;
  const uint32_t op = cd.GetCfInst(word);
  if (op == cd.GetCfElseOpcode()) return 1;
  if (op == cd.GetCfPushOpcode() || op == cd.GetCfPopOpcode() || int32_t(op) == HwOpcode(15))
    return target->MaxPopCount();
  return 0;
}

void HwAssembler::EmitLoopControlWord(uint32_t popCount, bool isContinue) {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, isContinue ? cd.GetCfLoopContinueOpcode() : cd.GetCfLoopBreakOpcode());
  cd.SetCfCond2(w, 0);
  cd.SetCfBarrier(w, 1);
  cd.SetCfPopCount(w, popCount);
  const int32_t index = AppendCf(w);
  if (!loopStack->size) context->Fail(kIcInternalCheck);
  reinterpret_cast<GrowArray*>(loopStack->data[loopStack->size - 1])->Append(uint32_t(index));
}

void HwAssembler::EmitJumpTable(IrInst* inst, uint32_t, CompileContext&) {
  FlushPending();
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetCfInst(w, cd.GetCfJumpTableOpcode());
  cd.SetCfCond2(w, 0);
  IrInst* def = inst->SourceDef(1);
  const IrOperand* src = inst->Operand(1);
  if (!def || !src) context->Fail(kIcInternalCheck);
  if (def->DescHas(kFb2, 0x80)) {
    // An address-register index: only its components 0-3 have a select.
    const uint32_t sel = src->selector[0];
    if (sel <= 3) cd.SetCfJumpTableSel(w, sel);
    cd.SetCfConst(w, 0);
  } else {
    ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
    const int32_t reg = g ? g->AssignedRegister(def) : def->ops[0].number;
    if (reg == 0) cd.SetCfJumpTableSel(w, 4);
    else if (reg == 1) cd.SetCfJumpTableSel(w, 5);
  }
  int32_t largest = -1;
  if (IrBlock* b = inst->block)
    for (uint32_t i = 0; i < b->SuccessorCount(); ++i) {
      const int32_t v = CaseValue(b, i);
      if (v > largest) largest = v;
    }
  if (largest > int32_t(kMaxCaseValue)) context->Fail(kIcNoTableEntry, largest);
  cd.SetCfJumpTableAddr(w, cfWords.count + uint32_t(largest + 2));
  cd.SetCfBarrier(w, 1);
  AppendCf(w);
}

int32_t HwAssembler::CaseValue(const IrBlock* table, uint32_t i) const {
  GrowArray* cases = table->SecondKindList();
  uintptr_t* slot = cases ? cases->AtOrNull(i) : nullptr;
  if (!slot) context->Fail(kIcNoTableEntry, int32_t(i));
  return int32_t(uint32_t(*slot));
}

// ---- Resident waves ----

int32_t HwAssembler::ResidentWaveCount() {
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  if (!g) context->Fail(kIcInternalCheck);
  const uint64_t w = target->WavefrontSize(&ChipInfo::StateRecord(*context), *context);
  const uint64_t threads = g->threadsPerGroup;
  if (!threads) return 1;
  if (!w) context->Fail(kIcInternalCheck);
  const uint64_t units = (threads + w - 1) / w;
  const uint64_t stride = g->dataShareStride;
  if (!stride) return int32_t(units);
  const uint64_t pool = target->GprPoolSize();
  const uint64_t need4 = stride * ((threads + 3) / 4 * 4);
  uint64_t c = 1;
  if (g->dataShareMode == 1) {
    if (need4 > pool) context->Fail(kIcScratchOverflow);
  } else {
    c = (target->targetKind == 8 ? 1024 : 768) / w / units;
    // More waves per group than the target keeps resident: no group fits at all.
    if (!c || need4 > pool) context->Fail(kIcScratchOverflow);
    const uint64_t t = stride * ((threads + w - 1) / w * w);
    if (t > pool) c = 1;
    else if (pool / t < c) c = pool / t;
  }
  const ScShaderState& state = ChipInfo::StateRecord(*context);
  int64_t avail = int64_t(state.gprBudget) - int64_t(g->programWords.reservedTemps);
  if ((g->programWords.ringFlags[0] || g->programWords.ringFlags[1]) && units >= 2) avail -= int64_t(c);
  const int64_t used = int64_t(g->HighestUsedPhysRegAll()) + 1;
  if (used > 0) {
    const int64_t q = avail / used;
    if (q < int64_t(units)) context->Fail(kIcInternalCheck);
    if (uint64_t(q) / units < c) c = uint64_t(q) / units;
  }
  if (c > 16) c = 16;
  uint64_t p = 0;
  for (uint64_t b = 16; b; b >>= 1)
    if (c & b) {
      p = b;
      break;
    }
  return int32_t(p * units);
}
