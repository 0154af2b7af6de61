// Structured control flow of the expansion codes: IF regions, loops with their footers, break and
// continue blocks, and switches as chains of IF regions. Every new block takes the loop depth and
// goes after the chain block (the last block in layout order).
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kFloatOne = 0x3F800000u;
constexpr uint32_t kIrCompare = 134, kIrTest = 135, kIrTestS = 136;
constexpr uint32_t kRelIntEq = 6, kRelIntNe = 7, kRelLt = 4;
// The IL's relations (0 ne, 1 eq, 2 ge, 3 gt, 4 le, 5 lt) as the IR's compare codes (0 eq, 1 ne,
// 2 gt, 3 ge, 4 lt, 5 le), which the simplifier, the interpreter and the emitter read.
constexpr uint32_t kIlRelationToIr[6] = {1, 0, 3, 2, 5, 4};

constexpr uint32_t kIlRelEq = 1, kIlTypeTemp = 4;

// A register operand without index, immediate word or two-part number.
bool PlainRegisterToken(const uint32_t* token) {
  return token && IlToken::Relative(*token) == 0 && !(*token & (IlToken::kTwoPart | IlToken::kImmediate)) &&
         !IlToken::IsSpecialSourceType(*token);
}

}  // namespace

// An operand of a compare-and-branch as a register: the token's own, or a scratch temporary that
// a move (not yet placed) fills with the operand's value, its selects and modifiers applied.
struct Translator::CompareOperand {
  int32_t number = 0;
  uint32_t ilType = 0;
  const uint32_t* token = nullptr;
  IrInst* copy = nullptr;
};

bool Translator::CompareBranchOperand(const uint32_t* token, CompareOperand* out) {
  if (!token) return false;
  if (PlainRegisterToken(token)) {
    *out = {IlToken::RegisterNumber(*token, &c), IlToken::RegType(*token), token, nullptr};
    return true;
  }
  if (IlToken::Relative(*token) != 0 || IlToken::IsSpecialSourceType(*token)) return false;
  // Without relative addressing the operand's immediate word, when it has one, is the register
  // number; a second part the source translation did not consume names nothing more.
  IlOperandParts parts;
  const uint32_t* end = r->slots + r->tokenCount;
  g->ParseIlOperand(const_cast<uint32_t*>(token), token >= r->slots && token < end ? end : token + 5, &parts, c);
  const uint32_t ilType = IlToken::RegType(*token);
  const int32_t number = parts.part[0].hasImmediate ? parts.part[0].immediate : IlToken::RegisterNumber(*token, &c);
  VirtualReg* s = g->TakeScratch();
  IrInst* move =
      IrInst::CreateDestSrc(kIrMov, s, kMaskAll, g->Reg(g->TargetTableEntry(ilType), number), kSelIdentity, c);
  uint32_t sel = kSelIdentity;
  IlReader::ApplySourceModifiers(&sel, token, 1, move);
  *out = {s->number, kIlTypeTemp, nullptr, move};
  return true;
}

namespace {

template <class T>
T* Top(GrowArray* stack) {
  return stack && stack->size ? reinterpret_cast<T*>(stack->data[stack->size - 1]) : nullptr;
}

}  // namespace

void Translator::Place(IrBlock* block) {
  block->loopDepth = depth;
  g->InsertBlockAfter(chain, block);
  chain = block;
}

void Translator::Continue(IrBlock* block) {
  IrBlock* from = chain;
  Place(block);
  IrBlock::AddSuccessor(from, block);
  current = block;
}

IfHeaderBlock* Translator::InnermostIf() const { return Top<IfHeaderBlock>(g->openIfs); }

LoopHeaderBlock* Translator::InnermostLoop() const {
  IlLoopRecord* loop = Top<IlLoopRecord>(g->openLoops);
  return loop ? static_cast<LoopHeaderBlock*>(loop->block) : nullptr;
}

IlSwitchRecord* Translator::InnermostSwitch() const { return Top<IlSwitchRecord>(g->openSwitches); }

IrBlock* Translator::ArmEnd(IrBlock* first) {
  IrBlock* b = first;
  // Each step moves forward in a well-formed graph; a malformed one must not loop for ever.
  for (uint32_t steps = 0; b; ++steps) {
    if (steps > (1u << 20)) b->context->Fail(kIcInternalCheck);
    if (b->IsBreak() || b->IsContinue()) return b;
    if (b->IsIfHeader()) b = static_cast<IfHeaderBlock*>(b)->footer;
    else if (b->IsLoopHeader()) b = static_cast<LoopHeaderBlock*>(b)->postFooter;
    if (!b || !b->SuccessorCount() || !b->Successor(0)) return b;
    b = b->Successor(0);
  }
  return b;
}

void Translator::OpenIf(IfHeaderBlock* header) {
  header->loopDepth = depth;
  if (header->condition) g->BindInstrRegisters(header->condition);
  if (g->openIfs->size) header->byteA = 0;
  g->openIfs->Append(reinterpret_cast<uintptr_t>(header));
  if (IlLoopRecord* loop = Top<IlLoopRecord>(g->openLoops)) ++loop->ifCount;
  Continue(header);
  IrBlock* then = header->thenArm;
  Place(then);
  current = then;
}

void Translator::OpenIfOfKind(uint32_t kind, IrInst*) {
  const uint32_t relation = (Token() >> 16) & 7;
  IlEmit e{g, nullptr, nullptr};
  auto source = [&](IrInst* i, uint32_t row, uint32_t slot) {
    IlExpansion::EmitTemplate(g, row, slot, i, r, current, nullptr);
  };
  IrInst* cond = nullptr;
  IfHeaderBlock* header = nullptr;
  IfHeaderBlock* enclosing = InnermostIf();
  switch (kind) {
    case 106: {
      cond = IrInst::Create(kIrCompare, c);
      e.SetFloat(cond, 1, kFloatOne);
      e.SetFloat(cond, 2, kFloatOne);
      cond->sourceCount = 2;
      cond->classData[0] = 0;
      header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
      header->alwaysTrue = 1;
      break;
    }
    case 107:
      // The boolean if tests its constant against zero: the plain IL form (relation 0, ne) enters
      // when it is true, which the IR reads as code 1; a boolean has no order to compare by.
      if (relation > kIlRelEq) c.Fail(kIcTranslate, int32_t(Opcode()));
      cond = IrInst::Create(kIrTestS, c);
      source(cond, 5, 1);
      cond->classData[0] = kIlRelationToIr[relation];
      header = IfHeaderSBlock::ConstructWithCondition(c, cond, enclosing);
      break;
    case 108: {
      // A target that takes IL compares as compare-and-branch builds the compare into the current
      // block from registers: an operand whose token still carries an immediate or a second part is
      // read into a scratch temporary first. An index the source translation left in the token
      // names no register a move could read, so that operand keeps the plain test.
      const uint32_t* a = r->srcPtrs[kIlOperandTemplates[5].ilOperand];
      const uint32_t* b = r->srcPtrs[kIlOperandTemplates[10].ilOperand];
      CompareOperand x, y;
      if (c.target->TranslatesComparesToBranches() && CompareBranchOperand(a, &x) && CompareBranchOperand(b, &y)) {
        IrInst* last = static_cast<IrInst*>(current->endMarker->prev);
        cond = c.target->BuildFloatCompareBranch(relation, x.number, x.ilType, x.token, y.number, y.ilType, y.token,
                                                 current, c);
        if (cond) {
          // The copies go before the compare the target appended; a target without its own
          // builder never sees them.
          auto* compare = static_cast<IrInst*>(last->next);
          if ((x.copy || y.copy) && compare != current->endMarker) {
            compare->Unlink();
            if (x.copy) g->AppendInstrToBlock(x.copy, current);
            if (y.copy) g->AppendInstrToBlock(y.copy, current);
            current->AppendInstr(compare);
          }
          header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
          break;
        }
      }
      if (relation > 5) c.Fail(kIcTranslate, int32_t(Opcode()));
      cond = IrInst::Create(c.target->IfCompareOpcode(relation), c);
      source(cond, 5, 1);
      source(cond, 10, 2);
      cond->classData[0] = kIlRelationToIr[relation];
      header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
      break;
    }
    case 109:
    case 110:
      cond = IrInst::Create(kIrTest, c);
      source(cond, 5, 1);
      cond->classData[0] = kind == 109 ? 6 : 7;
      header = g->BuildRegionFromCondition(cond, enclosing);
      break;
    case 117: {
      IlSwitchRecord* sw = InnermostSwitch();
      if (!sw) c.Fail(kIcTranslate, int32_t(Opcode()));
      // A target that takes IL compares as compare-and-branch compares the switch's temporary (IL
      // type 4, the same register) with the case value.
      if (c.target->TranslatesComparesToBranches() && r->trailingCount && sw->value &&
          (cond = c.target->BuildIntCompareBranch(kIlRelEq, sw->value->number, kIlTypeTemp,
                                                  r->slots[r->trailingIndex], current, c))) {
        header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
        header->LinkCaseChain(uint32_t(g->openSwitches->size));
        break;
      }
      cond = IrInst::Create(c.target->IfCompareOpcode(kRelIntEq), c);
      cond->BindOperandReg(1, sw->value);
      cond->SetOperandSwizzle(1, kSelXXXX);
      // The case value is the instruction's extra word; a case form with a source reads that.
      if (r->trailingCount) {
        e.SetInt(cond, 2, int32_t(r->slots[r->trailingIndex]));
        cond->sourceCount = 2;
      } else {
        source(cond, 5, 2);
      }
      cond->classData[0] = kRelIntEq;
      header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
      header->LinkCaseChain(uint32_t(g->openSwitches->size));
      break;
    }
    case 120:
      cond = IrInst::Create(kIrTest, c);
      source(cond, 5, 1);
      // ifz, breakz and continuez enter on a zero source.
      cond->classData[0] = Opcode() == 112 || Opcode() == 102 || Opcode() == 107 ? kRelIntEq : kRelIntNe;
      header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
      break;
    case 5: {
      // The remainder of an output loop: the loop register against the output count.
      cond = IrInst::Create(c.target->IfCompareOpcode(kRelLt), c);
      cond->BindOperandReg(1, g->Reg(106, 0));
      cond->SetOperandSwizzle(1, kSelXXXX);
      e.SetInt(cond, 2, int32_t(g->outputCountWord));
      cond->sourceCount = 2;
      cond->classData[0] = kRelLt;
      header = IfHeaderBlock::ConstructWithCondition(c, cond, enclosing, nullptr);
      break;
    }
    default:
      c.Fail(kIcNoTableEntry, int32_t(Opcode()));
  }
  OpenIf(header);
}

void Translator::Else() {
  IfHeaderBlock* header = InnermostIf();
  if (!header || header->elseArm) c.Fail(kIcTranslate, int32_t(Opcode()));
  IrBlock* arm = IrBlock::New<IrBlock>(c);
  header->elseArm = arm;
  IrBlock::AddSuccessor(header, arm);
  Place(arm);
  current = arm;
}

void Translator::EndIf() {
  IfHeaderBlock* header = InnermostIf();
  if (!header) c.Fail(kIcTranslate, int32_t(Opcode()));
  IrBlock* footer = header->footer;
  footer->loopDepth = depth;
  g->InsertBlockAfter(chain, footer);
  auto leadsOut = [](const IrBlock* b) { return b && !b->IsBreak() && !b->IsContinue(); };
  // The then arm first: predecessor 0 of the footer is the end of the then arm.
  IrBlock* thenEnd = ArmEnd(header->thenArm);
  if (leadsOut(thenEnd)) IrBlock::AddSuccessor(thenEnd, footer);
  if (!header->elseArm) {
    // An empty else arm, so that both arms reach the footer.
    IrBlock* arm = IrBlock::New<IrBlock>(c);
    arm->loopDepth = depth;
    header->elseArm = arm;
    IrBlock::AddSuccessor(header, arm);
    g->InsertBlockAfter(chain, arm);
  }
  IrBlock* elseEnd = ArmEnd(header->elseArm);
  if (leadsOut(elseEnd)) IrBlock::AddSuccessor(elseEnd, footer);
  chain = footer;
  IrBlock* next = IrBlock::New<IrBlock>(c);
  Place(next);
  if (footer->HasPredecessors()) IrBlock::AddSuccessor(footer, next);
  current = next;
  --g->openIfs->size;
  if (IlLoopRecord* loop = Top<IlLoopRecord>(g->openLoops)) {
    if (loop->ifCount) --loop->ifCount;
  }
}

namespace {

void PushLoop(Translator& t, LoopHeaderBlock* header) {
  header->enclosingLoop = t.InnermostLoop();
  header->openedAtId = t.c.nextInstrId;
  if (header->control) t.g->BindInstrRegisters(header->control);
  auto* record = ArenaNew<IlLoopRecord>(t.c.PassArena());
  record->block = header;
  t.g->openLoops->Append(reinterpret_cast<uintptr_t>(record));
  t.Continue(header);
  ++t.depth;
  IrBlock* body = IrBlock::New<IrBlock>(t.c);
  t.Continue(body);
}

}  // namespace

void Translator::OpenLoop() {
  const bool whileLoop = Opcode() == 113;
  int32_t counter = 0;
  if (!whileLoop) {
    const uint32_t* s = r->srcPtrs[0];
    if (!s) c.Fail(kIcTranslate, int32_t(Opcode()));
    counter = int32_t(*s & 0xFFFF);
  }
  LoopHeaderBlock* header = LoopHeaderBlock::ConstructWithCounter(c, counter, 0, whileLoop ? 1 : 0);
  header->counterNumber = counter;
  header->whileForm = whileLoop ? 1 : 0;
  if ((Token() >> 16) & 1) header->repByte = header->repeatB = header->noPartialUnroll = 1;
  PushLoop(*this, header);
}

LoopHeaderBlock* Translator::OpenCountedLoop(uint32_t trips) {
  LoopHeaderBlock* header = LoopHeaderBlock::ConstructCounted(c, trips);
  PushLoop(*this, header);
  return header;
}

void Translator::CloseLoop() {
  LoopHeaderBlock* loop = InnermostLoop();
  if (!loop) c.Fail(kIcTranslate, int32_t(Opcode()));
  IrBlock* footer = loop->footer;
  IrBlock* last = chain;
  Place(footer);
  if (!last->IsBreak() && !last->IsContinue() && last->HasPredecessors()) IrBlock::AddSuccessor(last, footer);
  if (footer->HasPredecessors()) IrBlock::AddSuccessor(footer, loop);
  --g->openLoops->size;
  --depth;
  IrBlock* exit = IrBlock::New<IrBlock>(c);
  Place(exit);
  IrBlock::AddSuccessor(loop, exit);
  Place(loop->postFooter);
  IrBlock::AddSuccessor(exit, loop->postFooter);
  Continue(IrBlock::New<IrBlock>(c));
}

void Translator::Break() {
  IlLoopRecord* record = Top<IlLoopRecord>(g->openLoops);
  if (!record) c.Fail(kIcTranslate, int32_t(Opcode()));
  auto* loop = static_cast<LoopHeaderBlock*>(record->block);
  auto* block = BreakBlock::Construct(loop, 0u, c);
  Continue(block);
  IrBlock::AddSuccessor(block, loop->postFooter);
  ++loop->breakCount;
  if (c.OptionOn(57)) {
    if (!record->ifCount) loop->unconditionalBreak = 1;
    else if (loop->pending) loop->pending->Append(reinterpret_cast<uintptr_t>(block));
  }
}

void Translator::ContinueLoop() {
  IlLoopRecord* record = Top<IlLoopRecord>(g->openLoops);
  if (!record) c.Fail(kIcTranslate, int32_t(Opcode()));
  // Outside every IF of its loop a continue only repeats what the loop's end does.
  if (!record->ifCount) return;
  auto* loop = static_cast<LoopHeaderBlock*>(record->block);
  auto* block = ContinueBlock::ConstructWithTarget(loop, 0u, c);
  Continue(block);
  IrBlock::AddSuccessor(block, loop->footer);
  ++loop->continueCount;
  if (c.OptionOn(57)) {
    if (!g->continueBlocks) g->continueBlocks = GrowArray::Create(c.ShaderArena(), 2);
    g->continueBlocks->Append(reinterpret_cast<uintptr_t>(block));
  }
}

// The header and arms of IF kinds 109 and 110 around their test.
IfHeaderBlock* ShaderGraph::BuildRegionFromCondition(IrInst* condition, IrBlock* enclosing) {
  return IfHeaderBlock::ConstructWithCondition(*context, condition, enclosing, nullptr);
}

// The record keeps the codes as the token gives them until a target maps them otherwise.
uint32_t ShaderGraph::MapSamplerCode(uint32_t code) { return code & 7; }
