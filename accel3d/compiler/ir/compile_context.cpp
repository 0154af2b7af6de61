/*
 * Sets up, resets and tears down the state of one compiler handle, and decides whether a failed
 * attempt runs again. Construct stores the callbacks, makes a provisional target and runs the
 * resets; Release gives back the arenas and, on request, the targets. Errors leave through Fail or
 * AllocOrFail, which store code and value in the context before throwing CompileExit. Fail first
 * consults RetryState::OnError, which may alter the saved settings and ask for another attempt.
 * The Mark methods record used slots in the output of the graph's shader type and do nothing
 * without one.
 */
#include "compile_context.h"
#include "value_context.h"

#include <cstring>

#include "chip_info.h"
#include "compile_handle.h"
#include "ir_inst.h"
#include "shader_graph.h"

void CompileContext::Construct(void* data, ScAllocateFn alloc, ScFreeFn freeFn, uint32_t w0, uint32_t w1,
                               ScServiceFn s1, ScServiceFn s2, ScServiceFn s3, ScServiceFn s4, ScServiceFn s5,
                               ScReadSettingFn s0) {
  // Zeroing must come first: CreateArena takes a null slot to mean that the arena still has to be
  // made.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  userData = data;
  allocate = alloc;
  free = freeFn;
  word0 = 0;
  word1 = 1;
  (void)w0;
  (void)w1;
  service0 = s0;
  service1 = s1;
  service2 = s2;
  service3 = s3;
  service4 = s4;
  service5 = s5;
  resultValue = -1;
  markA = markB = -1;
  markC = -32768;
  runPipeline = &CompileContext::RunPipeline;
  translateIl = [](ShaderGraph& graph, IlReader* reader) { graph.TranslateIl(reader); };
  noteStep = nullptr;
  retry.context = this;
  try {
    MakeProvisionalTarget();
    Reset();
    ResetShaderCounters();
  } catch (CompileExit&) {
    // Any exit during set-up ends here and is reported as out of memory, whatever code was stored
    // before the throw.
    Release(true);
    resultCode = kIcOutOfMemory;
  }
}

void CompileContext::ClearPerCall() {
  resultCode = kIcOk;
  resultValue = -1;
  scratchCounter = 0;
  std::memset(emitResult, 0, sizeof(emitResult));
  std::memset(programInfoWord, 0, sizeof(programInfoWord));
  std::memset(subShaderWord3, 0, sizeof(subShaderWord3));
}

void CompileContext::Reset() {
  ClearPerCall();
  for (uint32_t i = 0; i < kArenaCount; ++i) CreateArena(i);
  SetOptionDefaults();
}

void CompileContext::CreateArena(uint32_t i) {
  // An existing arena is kept, so Reset can run repeatedly. If the allocation throws, the slot
  // stays null.
  if (arenas[i]) return;
  auto* arena = static_cast<BumpArena*>(AllocOrFail(sizeof(BumpArena)));
  std::memset(arena, 0, sizeof(*arena));
  arena->context = this;
  arena->rewind = true;
  arenas[i] = arena;
}

void CompileContext::FreeArenas() {
  // Iterates by reference so that the null written below lands in the array and a later Reset can
  // create the arena again.
  for (BumpArena*& arena : arenas) {
    if (!arena) continue;
    arena->Reset();
    FreeBlock(arena);
    arena = nullptr;
  }
}

void CompileContext::Release(bool freeTargets) {
  if (freeTargets) ReleaseTargets();
  FreeArenas();
  graph = nullptr;
  opcodeTable = nullptr;
}

void CompileContext::ResetValueNumbering() {
  // Both counters hold the last number given, so they start one step before the first: 4 makes
  // NextValueNumber return 5. Constants count downwards, hence the plus one.
  valueNumberCounter = kFirstComputedValue - 1;
  constNumberCounter = kFirstConstValue + 1;
}

void CompileContext::ResetShaderCounters() {
  nextInstrId = 0;
  blockCounter = 0;
  shaderCounter1 = 1;
  constCounter = 0;
  std::memset(shaderCounters, 0, sizeof(shaderCounters));
  scratchCounter = 0;
  freshCounter = 0x10000;  // above every IL register number, so fresh registers never meet them
  loopConstCounter = loopInputCounter = loopTempCounter = addrIndexedCounter = 0;
  relOutputCounter = indexedCounter = 0;
  threadGroupLocation = -2;
  loopIntConst = -1;
  markA = -1;
  markB = -1;
  markC = -32768;
  ResetValueNumbering();
}

void* CompileContext::AllocOrFail(uint32_t n) {
  void* block = allocate(userData, n);
  if (block) return block;
  // Bypasses OnError, so the retry request is cleared here; running out of memory does not lead to
  // another attempt.
  retry.retry = false;
  resultCode = kIcOutOfMemory;
  resultValue = -1;
  throw CompileExit{};
}

void CompileContext::Fail(uint32_t code, int32_t value) {
  // A requested retry skips OnError, which would otherwise clear the retry flag on entry.
  if (code != kIcRetryRequested) retry.OnError(code);
  resultCode = code;
  resultValue = value;
  throw CompileExit{};
}

ScCompileOutput* CompileContext::OutputForShaderType() const {
  if (!handle || !graph) return nullptr;
  uint32_t group = ShaderGroupOfType(graph->shaderType);
  return group < 4 ? handle->outputs[group] : nullptr;
}

bool CompileContext::InputTableHasKey(uint32_t key) const {
  const ScShaderState& s = ChipInfo::StateRecord(*this);
  for (uint32_t i = 0; s.soDecls && i < s.soDeclCount; ++i)
    if (s.soDecls[i].reg == key) return true;
  return false;
}

static void SetMaskBit(uint32_t* mask, uint32_t n) {
  // Masks need eight words. Slot 37 sets bit 5 of word 1; numbers from 256 up, including negatives
  // cast to unsigned, are dropped.
  if (n < 256) mask[n / 32] |= 1u << (n % 32);
}

void CompileContext::MarkOutputMask1(uint32_t n) {
  if (ScCompileOutput* out = OutputForShaderType()) SetMaskBit(out->usedMask1, n);
}
void CompileContext::MarkOutputSlotUsed(uint32_t n) {
  ScCompileOutput* out = OutputForShaderType();
  if (!out) return;
  ++out->usedSlotCount;
  SetMaskBit(out->usedMask5, n);
}
void CompileContext::MarkOutputMask2(uint32_t n) {
  if (ScCompileOutput* out = OutputForShaderType()) SetMaskBit(out->usedMask2, n);
}
void CompileContext::MarkOutputMask3(uint32_t n) {
  if (ScCompileOutput* out = OutputForShaderType()) SetMaskBit(out->usedMask3, n);
}
void CompileContext::MarkOutputMask4(uint32_t n) {
  if (ScCompileOutput* out = OutputForShaderType()) SetMaskBit(out->usedMask4, n);
}

void CompileContext::MarkSourceSlotUsed(const IrInst* instruction, uint32_t i, uint32_t classWord) {
  ScCompileOutput* out = OutputForShaderType();
  if (!out || !instruction) return;
  const IrInst* def = instruction->SourceDef(i);
  // Looks through a component select to the definition of its operand 1; only class 1026 uses the
  // result.
  if (def && def->IsComponentSelect()) def = def->SourceDef(1);
  if (classWord == 1026) {
    const IrInst* second = def ? def->SourceDef(2) : nullptr;
    if (second) SetMaskBit(out->usedMask4, uint32_t(second->OperandRegNumber(0)));
  } else if (classWord == 1025) {
    SetMaskBit(out->usedMask4, uint32_t(instruction->OperandAllocValue(i)));
  }
}

// ---- Retry policy ----

void RetryState::Init() {
  CompileContext& c = *context;
  // OptionOn also asks the target, so the target must be selected before these settings are
  // copied. Later retries change the copies, not the option bits.
  s51 = c.OptionOn(51);
  s52 = c.OptionOn(52);
  s5 = c.OptionOn(5);
  sWorklist = true;
  s120 = c.OptionOn(120);
  sNot53 = !c.OptionOn(53);
  s121 = c.OptionOn(121);
  s47 = c.OptionOn(47);
  s20 = c.OptionOn(20);
  countdown = 0;
  perAttemptCounter = 0;
  budget = c.target ? int32_t(c.target->retryBudget) : 512;
}

void RetryState::OnError(uint32_t code) {
  retry = false;
  // With the default limit of 32, the attempt that would be retry 33 is refused.
  if (!context || int32_t(attemptCount) >= context->limits[kLimitRetry]) return;
  bool targetBit8000 = context->target && (context->target->capabilityFlags & 0x8000u);
  switch (code) {
    case kIcOk:
      // Even a successful compile may be repeated, with s51 forced on and the budget at 0.
      if (perAttemptCounter > 0 && (!s51 || s121 || s5 || countdown > 0)) {
        s51 = true;
        s52 = s121 = s5 = false;
        budget = 0;
        retry = true;
      }
      break;
    case kIcInternalCheck:
      // Only the first applicable change is made per failure. With s47 and s20 both on, the first
      // failure clears s47 and the next clears s20.
      if (s47) { s47 = false; retry = true; }
      else if (s20) { s20 = false; retry = true; }
      else if (!s51) { s51 = true; s52 = false; retry = true; }
      else if (countdown > 0) { budget = countdown - 1; retry = true; }
      else if (s5) { s5 = false; retry = true; }
      else if (!s120 && targetBit8000) { s120 = true; retry = true; }
      else if (!sNot53 && targetBit8000) { sNot53 = true; retry = true; }
      break;
    case kIcEmitFailed:
      // The new budget is one below the count reached: a countdown of 7 gives a budget of 6.
      if (countdown > 0) { budget = countdown - 1; retry = true; }
      else if (s5) { s5 = false; retry = true; }
      break;
    case kIcNoResourceSlot:
      if (sWorklist) { sWorklist = false; retry = true; }
      break;
    default:
      break;
  }
  if (retry) {
    ++attemptCount;
    perAttemptCounter = 0;
    countdown = 0;
  }
}
