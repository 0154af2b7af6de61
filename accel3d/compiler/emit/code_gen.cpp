// Code emission driver: the target's emitter receives the program events and the blocks in layout
// order; the blocks and descriptors pick the event themselves. Also the pieces both emitters share.
#include <cstring>

#include "arena.h"
#include "asm_emitter.h"
#include "chip_info.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

// The compile output's literal writers (defined with the compiler interface).
bool ScOutputAddFloatLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddIntLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddBoolLiteral(uint32_t key, uint8_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddLiteralRef(uint32_t key, uint32_t kind, uint32_t refWord, uint32_t component, ScCompileOutput* output);
bool ScOutputAddIntLiteralSource(const IrInst* instruction, uint32_t value, ScCompileOutput* output);

void ShaderGraph::RunTargetLatePass2() { context->target->LatePassB(this); }

// Graph and context are set first because both lists come from the context's pass arena, and both
// lists exist before Begin hands this object to the emitter.
void CodeGenContext::Construct(ShaderGraph* g, uint32_t subShaderIndex) {
  graph = g;
  context = g->context;
  scratchRegister = -1;
  ifJumpStack = GrowArray::Create(context->PassArena(), 2);
  loopBodyStarts = GrowArray::Create(context->PassArena(), 2);
  emitter = context->target->CreateEmitter(*context);
  // The next statement uses the emitter untested, so this relies on Fail not returning.
  if (!emitter) context->Fail(kIcOutOfMemory);
  emitter->Begin(this, subShaderIndex, context);
}

// The emitter goes first, while the lists are still there. Pointers are cleared on the way, so a
// second call finds nothing to release.
void CodeGenContext::Destroy() {
  if (emitter) emitter->Destroy(1);
  emitter = nullptr;
  for (GrowArray** list : {&ifJumpStack, &loopBodyStarts}) {
    // The data goes back before the array object, which holds the pointer to it. A list without an
    // arena is just forgotten.
    if (*list && (*list)->arena) {
      (*list)->arena->Free((*list)->data);
      (*list)->arena->Free(*list);
    }
    *list = nullptr;
  }
}

void AsmEmitter::Destroy(uint32_t flags) {
  // Read before the destructor ends the object, because the free below still needs the arena.
  BumpArena* arena = ArenaOf(this);
  this->~AsmEmitter();
  // The arena block starts four bytes ahead of the object, so the object's own address would be
  // the wrong pointer to free. With bit 0 clear only the destructor runs.
  if (flags & 1) arena->Free(reinterpret_cast<uint8_t*>(this) - 4);
}

namespace {

// The list ends in a node whose own next is null. Such a node is the end marker and must not be
// cast to a block, hence the test on n->next.
IrBlock* NextInLayout(IrBlock* b) {
  IrListNode* n = b->next;
  return n && n->next ? static_cast<IrBlock*>(n) : nullptr;
}

// In an empty list the head leads straight to the end marker, which gives null here.
IrBlock* FirstInLayout(ShaderGraph* g) {
  IrListNode* n = g->blocks.head.next;
  return n && n->next ? static_cast<IrBlock*>(n) : nullptr;
}

}  // namespace

// Walks the layout once, then checks for failures, and writes the output only after all checks
// have passed. The emitter lives inside codeGen, so WriteOutput has to come before Destroy.
void ShaderGraph::EmitCode(uint32_t* outputSlot, uint32_t subShaderIndex) {
  CompileContext& c = *context;
  CodeGenContext codeGen;
  codeGen.Construct(this, subShaderIndex);
  AsmEmitter* e = codeGen.emitter;
  e->StartProgram();
  for (IrBlock* b = FirstInLayout(this); b;) {
    if (b->IsIfHeader()) {
      auto* h = static_cast<IfHeaderBlock*>(b);
      uint32_t isContinue = 0;
      // EmitShortIf is tried only when the header qualifies. If either call returns false, the
      // header is emitted below like an ordinary block. A header without a footer resumes at the
      // block right after it.
      if (h->IsShortBreakOrContinueIf(&isContinue) && e->EmitShortIf(b, &b->instrs, &isContinue, &codeGen, &c)) {
        // The emitter took the whole region: resume after its footer.
        b = h->footer ? NextInLayout(h->footer) : NextInLayout(b);
        continue;
      }
    }
    if (b->HasPredecessors()) {
      // The else arm is recognised through its first predecessor, and BeginElse must run before
      // the arm's own instructions are emitted.
      IrBlock* p = b->Predecessor(0);
      if (p && p->IsIfHeader() && static_cast<IfHeaderBlock*>(p)->elseArm == b) e->BeginElse(p, &p->instrs, &c);
    }
    e->EmitBlock(b);
    b = NextInLayout(b);
  }
  e->Finish();
  e->AfterFinish();
  // Checked after Finish so the emitter has completed its program when the compile fails.
  for (IrBlock* b = FirstInLayout(this); b; b = NextInLayout(b))
    if (b->loopDepth > c.target->emitBlockLimit) c.Fail(kIcTargetLimit);
  if (e->NeedsRetry()) c.Fail(kIcEmitFailed);
  // The retry flag is read only after this call, so a retry wanted by an otherwise successful
  // compile still stops before any output is written.
  c.retry.OnError(kIcOk);
  if (c.retry.retry) c.Fail(kIcRetryRequested);
  e->WriteOutput(outputSlot, subShaderIndex);
  codeGen.Destroy();
}

// Emits the header's instructions, then a conditional jump on the register that holds the
// condition's first source, and remembers the jump for the code that closes the if.
void AsmEmitter::BeginIfS(IrBlock* block, InstrList* list, CompileContext* context) {
  auto* h = static_cast<IfHeaderBlock*>(block);
  IrInst* cond = h->condition;
  if (!cond || !context || !context->graph) context->Fail(kIcInternalCheck);
  // Compare code 1 gives the plain jump, any other code the inverted one.
  const bool invert = IrInst::CompareCode(cond) != 1;
  IrInst* def = cond->SourceDef(1);
  // Stays -1 when the source has no defining instruction.
  const int32_t reg = def ? context->graph->AssignedRegister(def) : -1;
  // The instructions go before the jump because they may compute the value it tests.
  EmitInstrList(list, (block->flags & kBlockEmitFlag) != 0);
  const int32_t index = EmitCondJump(invert, reg, false);
  if (!codeGen || !codeGen->ifJumpStack) context->Fail(kIcInternalCheck);
  // Nested ifs push in the order they open, so the innermost open jump is on top.
  codeGen->ifJumpStack->Append(uintptr_t(index));
}

namespace {

// Valid only for instructions whose class data holds literal words, as nothing is checked before
// the cast.
const LiteralWords& LiteralsOf(const IrInst* inst) { return *reinterpret_cast<const LiteralWords*>(inst->classData); }

// Destination selector 1 means the component is not written: selectors 0, 1, 0, 1 write components
// 0 and 2. Without a destination nothing is written.
bool ComponentWritten(const IrInst* inst, uint32_t i) {
  const IrOperand* d = inst->Operand(0);
  return d && d->selector[i] != 1;
}

}  // namespace

void AsmEmitter::MarkConstantUse(IrInst* inst) {
  CompileContext& c = *inst->context;
  const IrOperand* d = inst->Operand(0);
  if (!d) return;
  const int32_t type = d->type;
  const int32_t reg = c.graph ? c.graph->AssignedRegister(inst) : -1;
  // The component number is not passed on: a written component marks the register itself, and a
  // negative register marks nothing.
  auto each = [&](void (CompileContext::*mark)(uint32_t)) {
    for (uint32_t i = 0; i < 4; ++i)
      if (ComponentWritten(inst, i) && reg >= 0) (c.*mark)(uint32_t(reg));
  };
  switch (type) {
    case 2:
    case 13:
      // With the integer constant buffer in use, the declared number is marked whatever the
      // components written. Otherwise the assigned register is marked.
      if (c.target->IntConstBufferUsed()) {
        if (d->number >= 0) c.MarkOutputMask1(uint32_t(d->number));
      } else {
        each(&CompileContext::MarkOutputMask1);
      }
      break;
    case 4:
    case 14: each(&CompileContext::MarkOutputMask3); break;
    case 3: each(&CompileContext::MarkOutputMask2); break;
    default: break;
  }
}

// Float literals pass through here before they are stored, and this form returns the word
// unchanged.
uint32_t AsmEmitter::LiteralValue(const LiteralPair& pair) { return pair.value; }

void RecordLiteralDefinition(IrInst* inst, AsmEmitter* emitter, CompileContext& context) {
  ScCompileOutput* out = context.OutputForShaderType();
  const IrOperand* d = inst->Operand(0);
  if (!out || !d || d->number < 0) return;
  const uint32_t reg = uint32_t(d->number);
  const int32_t type = d->type;
  const LiteralWords& w = LiteralsOf(inst);
  // Plain values need this descriptor flag and a type other than 65. References of types 2 and 13
  // are recorded without it.
  const bool takesPart = inst->DescHas(kFb2, 0x08) && type != 65;
  for (uint32_t i = 0; i < 4; ++i) {
    const LiteralPair& p = w.pairs[i];
    // Mask 0x5, for example, lets components 0 and 2 take part.
    const bool part = takesPart && ((w.mask >> i) & 1u);
    switch (type) {
      case 2:
      case 13:
        // A reference packs its kind in the low half and its reference word in the high half:
        // 0x00030002 is kind 2, word 3. The mask is not consulted.
        if (p.kind == kLitRef) ScOutputAddLiteralRef(reg, p.value & 0xFFFF, p.value >> 16, i, out);
        else if (part) ScOutputAddFloatLiteral(reg, emitter->LiteralValue(p), i, out, type == 13);
        break;
      case 3:
        if (part) ScOutputAddBoolLiteral(reg, p.kind == kLitRef, i, out, false);
        break;
      case 4:
      case 14:
        if (!part) break;
        // Only kLitInt pairs hand over a value. For other kinds the instruction and the component
        // index are passed on instead.
        if (p.kind == kLitInt) ScOutputAddIntLiteral(reg, p.value, i, out, type == 14);
        else ScOutputAddIntLiteralSource(inst, i, out);
        break;
      default: break;
    }
  }
}

// A type-13 definition of plain values only fills literal slots: nothing to mark.
void HwAssembler::MarkConstantUse(IrInst* inst) {
  const IrOperand* d = inst->Operand(0);
  if (!d) return;
  // One reference among the pairs is enough to need the base marking, and types other than 13 go
  // there in any case.
  bool refers = false;
  for (const LiteralPair& p : LiteralsOf(inst).pairs) refers = refers || p.kind == kLitRef;
  if (d->type != 13 || refers) AsmEmitter::MarkConstantUse(inst);
}
