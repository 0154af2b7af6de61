// The expansion interpreter: runs the word program of a category-6 IL row. Each word is a code
// 1 to 152 followed by its operand words; the program builds the current instruction operand by
// operand, calls sub-programs through a frame stack and keeps compile-time conditions on a stack.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_expansion.h"
#include "il_fetch.h"
#include "il_op_shapes.h"
#include "il_opcodes.h"
#include "il_reader.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kLastCode = 152;
// Reads through the loop counter: of a constant and of an input.
constexpr int32_t kRegTypeLoopConstRead = 62, kRegTypeLoopInputRead = 63, kRegTypeLoopTempRead = 30;
constexpr uint32_t kFloatOne = 0x3F800000u, kFloatHalf = 0x3F000000u, kSignBit = 0x80000000u;
// The destination modifier's clamp and shift fields, and the template row of source 1.
constexpr uint32_t kIlDestClamp = 1u << 8, kIlDestShift = 0xFu << 9, kIlSourceOneRow = 10;

uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1); }

bool IsStopCode(uint32_t code) {
  switch (code) {
    case 18: case 19: case 27: case 29: case 30: case 31: case 32: case 33: case 34: case 42: case 48: case 68:
    case 69: case 71: case 103: case 105: case 106: case 107: case 108: case 109: case 110: case 111: case 112:
    case 113: case 117: case 120: case 121: case 125: case 137: case 144: case 145: case 146: case 147:
      return true;
    default:
      return false;
  }
}

// Operand words that follow a code; code 54 takes a second word for condition kind 69.
uint32_t OperandWords(uint32_t code, uint32_t firstOperand) {
  switch (code) {
    case 35: case 36: case 55: case 60: case 72: case 85: case 86: case 116: case 119: return 1;
    case 53: return 4;
    case 54: return firstOperand == 69 ? 2 : 1;
    default: return 0;
  }
}

uint32_t ComposeSelector(uint32_t bound, uint32_t preset) {
  uint32_t out = 0;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t pick = (preset >> (8 * lane)) & 0xFF;
    uint32_t b = pick < 4 ? (bound >> (8 * pick)) & 0xFF : 4;
    out |= b << (8 * lane);
  }
  return out;
}

// Kind 125 of the conditions and code 130 round the group size up to the target's granule.
uint64_t RoundUp(uint64_t n, uint64_t unit) { return unit ? (n + unit - 1) / unit * unit : n; }

}  // namespace

struct IlInterpreter {
  Translator& t;
  ShaderGraph* g;
  CompileContext& c;
  IlReader* r;
  const IlSubprogramTables* tables;
  const IlExpansionProgram* program;
  int32_t pos = 0;
  IrInst* cur = nullptr;
  uint32_t slot = 0;
  uint32_t srcPreset = kSelIdentity;
  uint32_t dstPreset = kMaskAll;
  GrowArray* frames = nullptr;
  GrowArray* conditions = nullptr;
  bool stop = false;
  bool destFlag = false;
  VirtualReg* scratch[9] = {};
  VirtualReg* biasTemp = nullptr;
  IrInst* replicate = nullptr;  // the move that copies a narrowed scalar-lane result
  IrInst* copyOut = nullptr;    // with a scratch destination, the move out of the scratch

  IlInterpreter(Translator& tr, const IlExpansionProgram* program)
      : t(tr), g(tr.g), c(tr.c), r(tr.r),
        tables(c.target->subprograms ? c.target->subprograms : IlStandardSubprograms()), program(program) {
    frames = GrowArray::Create(c.PassArena(), 4);
    conditions = GrowArray::Create(c.PassArena(), 4);
  }

  [[noreturn]] void Bad() { c.Fail(kIcNoTableEntry, int32_t(t.Opcode())); }
  uint32_t Word(int32_t p) const { return p >= 0 && uint32_t(p) < program->wordCount ? program->words[p] : 0; }
  uint32_t NextOperand() { return Word(++pos); }
  IrInst* Current() {
    if (!cur) Bad();
    return cur;
  }

  void Run();
  void Execute(uint32_t code);
  void Complete();
  void SettleScalarLane();
  void Call(const IlExpansionProgram* program);
  void CallInline(const uint32_t* body, uint32_t count);
  void CallEntry(const IlExpansionProgram* program);
  void Return();
  void Leave();
  void EndSwitch();
  void Skip(uint32_t target);
  bool Condition(uint32_t kind, uint32_t second);
  void Template(uint32_t row);
  void IntLiteral(uint32_t value);
  void FloatLiteral(const uint32_t* values);
  void BindRegister(int32_t type, uint32_t selector = kSelIdentity);
  VirtualReg* Scratch(uint32_t k);
  void Create(uint32_t opcode);
  void Bias();
  void LocalAddress(uint32_t table);
  void SourceSelectFix();
  void OutputLoopSetUp();
  void OutputLoopEnd();
  uint32_t Granule() const { return c.target->ThreadGroupGranule(c); }
};

// Inline sub-programs live in the pass arena: the frame keeps only a program pointer.
void IlInterpreter::CallInline(const uint32_t* body, uint32_t count) {
  auto* p = static_cast<IlExpansionProgram*>(c.PassArena()->AllocZeroed(1, sizeof(IlExpansionProgram)));
  auto* w = static_cast<uint32_t*>(c.PassArena()->AllocZeroed(count, sizeof(uint32_t)));
  std::memcpy(w, body, count * sizeof(uint32_t));
  *p = {"inline", t.Opcode(), w, count};
  Call(p);
}

void IlInterpreter::Call(const IlExpansionProgram* sub) {
  program = IlExpansion::PushFrame(c, program, &pos, nullptr, sub, frames);
}

// A table entry that names no program, or an empty one, would translate to nothing in silence.
void IlInterpreter::CallEntry(const IlExpansionProgram* entry) {
  if (!entry || !entry->words || !entry->wordCount) Bad();
  Call(entry);
}

void IlInterpreter::Return() {
  if (!frames->size) {
    stop = true;
    return;
  }
  auto* f = reinterpret_cast<ExpansionFrame*>(frames->data[--frames->size]);
  if (f->block) t.current = f->block;
  program = f->program;
  pos = f->position;
}

// Code 28: a break out of the innermost loop, or the exit of the current case of a switch, whose
// else part the following cases nest in.
void IlInterpreter::Leave() {
  static const uint32_t kBreak[3] = {22, 26, 47};
  static const uint32_t kElse[3] = {22, 44, 47};
  const uint32_t enclosing = r->InnermostConstructKind();
  if (enclosing == 62 || enclosing == 113) return CallInline(kBreak, 3);
  IlSwitchRecord* sw = t.InnermostSwitch();
  if (enclosing != 114 || !sw) c.Fail(kIcTranslate, int32_t(t.Opcode()));
  ++sw->exits;
  CallInline(kElse, 3);
}

// Code 118: one region closes per exit; the code runs again after each closing sub-program.
void IlInterpreter::EndSwitch() {
  static const uint32_t kClose[3] = {22, 46, 47};
  IlSwitchRecord* sw = t.InnermostSwitch();
  if (!sw) c.Fail(kIcTranslate, int32_t(t.Opcode()));
  if (sw->exits) {
    --sw->exits;
    --pos;
    return CallInline(kClose, 3);
  }
  --g->openSwitches->size;
}

// Scans forward to the target code at nesting level 0, stepping over every code's operand words;
// a scan that runs off the program stops it there.
void IlInterpreter::Skip(uint32_t target) {
  uint32_t level = 0;
  const uint32_t wordCount = program->wordCount;
  for (int32_t p = pos + 1; uint32_t(p) < wordCount; ++p) {
    uint32_t code = program->words[p];
    if (code == target && level == 0) {
      pos = p;
      return;
    }
    if (code == 54) ++level;
    if (code == 45 && level) --level;
    p += int32_t(OperandWords(code, Word(p + 1)));
  }
  pos = int32_t(wordCount);
  stop = true;
}

bool IlInterpreter::Condition(uint32_t kind, uint32_t second) {
  const uint32_t token = t.Token();
  switch (kind) {
    case 68: return (token >> 18) & 1;
    case 69: return c.OptionOn(second);
    case 103: return (token >> 24) & 1;
    case 111: return true;
    case 121: return Bits(token, 16, 2) == 1 || g->singleStreamWord == 1;
    case 125: {
      if (t.Opcode() == 216 && Bits(token, 16, 2) == 1) return false;
      if (g->singleStreamWord == 1) return false;
      uint64_t size = RoundUp(g->threadsPerGroup, Granule()) * uint64_t(g->localDwords);
      return size < 2049 && g->threadsPerGroup < 513;
    }
    case 137: return g->shaderType == 1;
    case 144: case 145: case 146: case 147: {
      const uint32_t* d = r->destPtrs[0];
      return d && IlToken::DestComponentMode(d, kind - 144) == 1;
    }
    default: return false;
  }
}

void IlInterpreter::Template(uint32_t row) {
  IrInst* i = Current();
  IrInst* splat = nullptr;
  uint8_t overrides[4];
  for (uint32_t k = 0; k < 4; ++k) overrides[k] = uint8_t(dstPreset >> (8 * k));
  IrInst* extra = IlExpansion::EmitTemplate(g, row, slot, i, r, t.current, &splat, srcPreset, overrides, destFlag);
  // Without the scratch copy the returned move is the narrowing's, reading the destination itself.
  if (slot == 0 && splat) {
    replicate = splat;
    copyOut = extra;
  } else if (slot == 0 && extra && extra->OperandReg(1) == extra->OperandReg(0)) {
    replicate = extra;
  }
  // The scalar-lane and scratch case gives both moves: the copy first, then the replication.
  if (extra) t.after.Append(extra);
  if (splat) t.after.Append(splat);
  srcPreset = kSelIdentity;
  ++slot;
}

void IlInterpreter::IntLiteral(uint32_t value) {
  IrInst* i = Current();
  if (slot == 0) Bad();
  IlEmit{g, nullptr, nullptr}.SetInt(i, slot, int32_t(value));
  if (slot > i->sourceCount) i->sourceCount = slot;
  ++slot;
}

void IlInterpreter::FloatLiteral(const uint32_t* values) {
  IrInst* i = Current();
  if (slot == 0) Bad();
  i->SetSourceLiteralBits(g, slot, values);
  i->SetOperandSwizzle(slot, ComposeSelector(i->GetOperandSwizzle(slot), srcPreset));
  srcPreset = kSelIdentity;
  if (slot > i->sourceCount) i->sourceCount = slot;
  ++slot;
}

void IlInterpreter::BindRegister(int32_t type, uint32_t selector) {
  IrInst* i = Current();
  i->BindOperandReg(slot, g->Reg(type, 0));
  if (slot) {
    i->SetOperandSwizzle(slot, selector);
    if (slot > i->sourceCount) i->sourceCount = slot;
  } else {
    i->ops[0].SetSelector(dstPreset);
  }
  ++slot;
}

VirtualReg* IlInterpreter::Scratch(uint32_t k) {
  if (!scratch[k]) scratch[k] = g->TakeScratch();
  return scratch[k];
}

void IlInterpreter::Create(uint32_t n) {
  const uint32_t token = t.Token();
  const uint32_t op = t.Opcode();
  if (g->divideFlag) n = 114;
  if (Bits(token, 16, 2) == 0) {
    if (n == 425) n = 426;
    else if (n == 423) n = 424;
  }
  if (t.Control() && c.CanUseFeature106()) {
    static const uint32_t kFrom[6] = {18, 19, 22, 24, 27, 28};
    static const uint32_t kTo[6] = {183, 262, 184, 185, 241, 240};
    for (uint32_t k = 0; k < 6; ++k)
      if (n == kFrom[k] && !(n == 18 && op == 76)) {
        n = kTo[k];
        break;
      }
  }
  if (!c.OpcodeInfoOf(n)) Bad();
  // An instruction still waiting for operands would be lost without a trace.
  if (cur) Bad();
  cur = IrInst::Create(n, c);
  slot = 0;
  if ((op == 37 || op == 38) && ((token >> 23) & 1) && cur->desc && cur->desc->IsMaskCompare()) cur->classData[0] = 1;
}

// Code 38: control bits 22-24 choose a bias of source 0 before the next word's binding.
void IlInterpreter::Bias() {
  const uint32_t k = Bits(t.Token(), 22, 3);
  if (k == 0) return;
  // Biases 5 to 7 would build an addition with no second source.
  if (k > 4) Bad();
  static const uint32_t kValue[4] = {kFloatHalf | kSignBit, kFloatOne | kSignBit, kFloatHalf, kFloatOne};
  IrInst* i = Current();
  if (!biasTemp) biasTemp = g->TakeScratch();
  IrInst* add = IrInst::Create(kIrAdd, c);
  add->BindOperandReg(0, biasTemp);
  add->ops[0].SetSelector(kMaskAll);
  IlExpansion::EmitTemplate(g, 5, 1, add, r, t.current, nullptr, srcPreset, nullptr);
  srcPreset = kSelIdentity;
  IlEmit{g, nullptr, nullptr}.SetFloat(add, 2, kValue[k - 1]);
  add->sourceCount = 2;
  g->AppendInstrToBlock(add, t.current);
  i->BindOperandReg(slot, biasTemp);
  i->SetOperandSwizzle(slot, kSelIdentity);
  if (slot > i->sourceCount) i->sourceCount = slot;
  ++slot;
  ++pos;  // the next word is the plain binding this replaces
}

// Codes 139 and 152: source 0 times the label's unit size plus the byte offset of the label.
void IlInterpreter::LocalAddress(uint32_t table) {
  IrInst* i = Current();
  GrowArray* labels = g->labelTables[table];
  const uint32_t id = t.Control();
  uint32_t offset = 0;
  const IlLabelEntry* entry = nullptr;
  for (uint32_t k = 0; labels && k < labels->size; ++k) {
    auto* e = reinterpret_cast<const IlLabelEntry*>(labels->data[k]);
    if (e->id == id) {
      entry = e;
      break;
    }
    offset += e->byteSize;
  }
  if (!entry) c.Fail(kIcUndefinedLabel, int32_t(id));
  VirtualReg* s = g->TakeScratch();
  IrInst* scale = IrInst::Create(entry->unitSize == 1 ? kIrMov : kIrImul, c);
  scale->BindOperandReg(0, s);
  scale->ops[0].SetSelector(kMaskAll);
  IlExpansion::EmitTemplate(g, 5, 1, scale, r, t.current, nullptr, kSelIdentity, nullptr);
  if (entry->unitSize != 1) {
    IlEmit{g, nullptr, nullptr}.SetInt(scale, 2, int32_t(entry->unitSize));
    scale->sourceCount = 2;
  }
  g->AppendInstrToBlock(scale, t.current);
  IrInst* add = IrInst::CreateDestSrc2(kIrIadd, s, kMaskAll, s, kSelIdentity, nullptr, kSelXXXX, c);
  IlEmit{g, nullptr, nullptr}.SetInt(add, 2, int32_t(offset));
  g->AppendInstrToBlock(add, t.current);
  if (table == 1 && (t.Opcode() == 219 || t.Opcode() == 220)) {
    IrInst* plus = IrInst::Create(kIrIadd, c);
    plus->BindOperandReg(0, s);
    plus->ops[0].SetSelector(kMaskAll);
    plus->BindOperandReg(1, s);
    plus->SetOperandSwizzle(1, kSelIdentity);
    IlExpansion::EmitTemplate(g, 10, 2, plus, r, t.current, nullptr, kSelIdentity, nullptr);
    g->AppendInstrToBlock(plus, t.current);
  }
  i->BindOperandReg(slot, s);
  i->SetOperandSwizzle(slot, ComposeSelector(kSelIdentity, srcPreset));
  srcPreset = kSelIdentity;
  if (slot > i->sourceCount) i->sourceCount = slot;
  ++slot;
}

// Code 115: an instruction that reads source 1 through a selector writes the named components
// of a scratch register; a move puts them where the selector asked.
void IlInterpreter::SourceSelectFix() {
  IrInst* i = Current();
  const uint32_t sel = i->GetOperandSwizzle(1);
  if (sel == kSelIdentity) return;
  VirtualReg* s = g->TakeScratch();
  VirtualReg* dest = i->OperandReg(0);
  const uint32_t mask = i->DestMask();
  uint32_t written = 0x01010101u;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t b = (sel >> (8 * lane)) & 0xFF;
    if (b < 4) written &= ~(0xFFu << (8 * b));
  }
  i->SetOperandSwizzle(1, kSelIdentity);
  i->BindOperandReg(0, s);
  i->ops[0].SetSelector(written);
  t.after.Append(IrInst::CreateDestSrc(kIrMov, dest, mask, s, sel, c));
}

// Code 141: the output loop of IL 306 (kind 2) and the other output kinds (3).
void IlInterpreter::OutputLoopSetUp() {
  const uint32_t kind = t.Opcode() == 306 ? 2 : 3;
  if (g->outputKindWord && g->outputKindWord != kind && g->chunkWord >= 2) {
    IrInst* barrier = IrInst::Create(348, c);
    barrier->BindOperandReg(0, g->Reg(90, 0));
    auto* b = BarrierBlock::ConstructWithInstr(nullptr, c);
    b->SetBarrierInstr(barrier);
    t.Continue(b);
    g->AppendInstrToBlock(barrier, b);
    t.Continue(IrBlock::New<IrBlock>(c));
  }
  g->outputKindWord = kind;
  g->outputCountWord = t.Control() ? t.Control() : 1;
  g->AppendInstrToBlock(IrInst::CreateDestSrc(kIrMov, g->Reg(106, 0), kMaskAll, g->Reg(105, 0), kSelIdentity, c),
                        t.current);
  const uint32_t chunk = g->chunkWord ? g->chunkWord : 1;
  const uint32_t trips = g->outputCountWord / chunk + (g->outputCountWord % chunk ? 1 : 0);
  if (trips >= 2) t.OpenCountedLoop(trips);
  if (g->outputCountWord % chunk) t.OpenIfOfKind(5, nullptr);
}

void IlInterpreter::OutputLoopEnd() {
  if (g->outputKindWord == 1 && g->outputCountWord) {
    g->chunkWord = g->outputCountWord;
    return;
  }
  if (g->outputKindWord != 2 && g->outputKindWord != 3) return;
  const uint32_t chunk = g->chunkWord ? g->chunkWord : 1;
  const uint32_t trips = g->outputCountWord / chunk + (g->outputCountWord % chunk ? 1 : 0);
  // The sub-programs run after this code returns, so the IF closes first, then the loop.
  static const uint32_t kCloseLoop[3] = {22, 58, 47};
  static const uint32_t kCloseIf[3] = {22, 46, 47};
  if (trips >= 2) {
    IrInst* step = IrInst::CreateDestSrc2(kIrIadd, g->Reg(106, 0), kMaskAll, g->Reg(106, 0), kSelIdentity, nullptr,
                                          kSelXXXX, c);
    IlEmit{g, nullptr, nullptr}.SetInt(step, 2, int32_t(chunk));
    g->AppendInstrToBlock(step, t.current);
    CallInline(kCloseLoop, 3);
  }
  if (g->outputCountWord % chunk) CallInline(kCloseIf, 3);
}

// The instruction is finished once every source the descriptor counts is bound.
void IlInterpreter::Complete() {
  if (!cur || slot <= cur->SourceCount()) return;
  if (!t.current->IsBreak() && !t.current->IsContinue()) {
    if (replicate) SettleScalarLane();
    g->SplitWriteByComponents(cur, t.componentMask, t.current);
    g->AppendInstrToBlock(cur, t.current);
  }
  cur = nullptr;
  replicate = copyOut = nullptr;
  slot = 0;
  srcPreset = kSelIdentity;
  dstPreset = kMaskAll;
}

// A scalar-lane result narrowed to its first written component stands for every written component
// only where each source selects the same component in all of them; otherwise each component is
// computed on its own into a temporary (the scratch one when there is one), copied out in one move.
void IlInterpreter::SettleScalarLane() {
  const uint32_t mask = replicate->DestMask();
  const uint32_t sources = cur->SourceCount();
  uint32_t first = 0;
  while (first < 4 && ((mask >> (8 * first)) & 0xFF)) ++first;
  if (first == 4) return;
  bool same = true;
  for (uint32_t s = 1; same && s <= sources && s <= 3; ++s) {
    const uint32_t sel = cur->GetOperandSwizzle(s);
    for (uint32_t k = first + 1; k < 4; ++k)
      if (!((mask >> (8 * k)) & 0xFF) && ((sel >> (8 * k)) & 0xFF) != ((sel >> (8 * first)) & 0xFF)) same = false;
  }
  if (same) {
    IlExpansion::NarrowToComponent(cur, first, true, sources);
    return;
  }
  VirtualReg* temp = copyOut ? cur->OperandReg(0) : g->TakeFresh();
  for (uint32_t k = first + 1; k < 4; ++k) {
    if ((mask >> (8 * k)) & 0xFF) continue;
    IrInst* lane = IrInst::Clone(cur, c, false);
    lane->clamp = cur->clamp;
    lane->BindOperandReg(0, temp);
    IlExpansion::NarrowToComponent(lane, k, true, sources);
    g->SplitWriteByComponents(lane, t.componentMask, t.current);
    g->AppendInstrToBlock(lane, t.current);
  }
  cur->BindOperandReg(0, temp);
  IlExpansion::NarrowToComponent(cur, first, true, sources);
  if (copyOut) {
    copyOut->ops[0].SetSelector(mask);
    replicate->Unlink();
  } else {
    replicate->BindOperandReg(1, temp);
    replicate->SetOperandSwizzle(1, kSelIdentity);
  }
}

void IlInterpreter::Execute(uint32_t code) {
  const uint32_t token = t.Token();
  const uint32_t control = t.Control();
  auto table4 = [&](const IlExpansionProgram* const* row) {
    if (control >= 4) Bad();  // a 14-bit field indexes four entries
    CallEntry(row[control]);
  };
  auto table6 = [&](const IlExpansionProgram* const* row) {
    uint32_t k = Bits(token, 16, 3);
    if (k >= 6) Bad();
    CallEntry(row[k]);
  };
  switch (code) {
    case 1: case 22: case 56: case 62: case 64: case 65: case 67: case 70: case 82: case 102:
    case 148: case 149: case 150: case 151:
      return;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14:
    case 15: case 16: case 17: case 20:
      return Template(code - 2);
    case 21: Current()->EnsureOperand(slot)->modifiers |= kModAbsolute; return;
    case 23: case 24: case 25: return table4(tables->first[code - 23]);
    case 26: return t.Break();
    case 28: return Leave();
    case 35: srcPreset = NextOperand(); return;
    case 36: dstPreset = NextOperand(); return;
    case 37: return table6(tables->six[0]);
    case 39: return table6(tables->six[1]);
    case 40: return table6(tables->six[2]);
    case 38: return Bias();
    case 41: return t.ContinueLoop();
    case 43:
      if (conditions->size && conditions->data[conditions->size - 1]) Skip(45);
      return;
    case 104:
      if (conditions->size && !conditions->data[conditions->size - 1]) Skip(43);
      return;
    case 44: return t.Else();
    case 45:
      if (conditions->size) --conditions->size;
      return;
    case 46: return t.EndIf();
    case 47: return Return();
    case 49: return IlFetch::Fetch(t, cur);
    case 50: case 51: return IlFetch::FetchSimple(t, code);
    case 52: return IlFetch::FetchGradient(t);
    case 53: {
      uint32_t v[4];
      for (uint32_t& w : v) w = NextOperand();
      return FloatLiteral(v);
    }
    case 54: {
      uint32_t kind = NextOperand();
      uint32_t second = kind == 69 ? NextOperand() : 0;
      conditions->Append(Condition(kind, second) ? 1 : 0);
      return;
    }
    case 55: return t.OpenIfOfKind(NextOperand(), cur);
    case 57: return BindRegister(36);
    case 58: return t.CloseLoop();
    case 59: return t.OpenLoop();
    case 60: return Create(NextOperand());
    case 61: destFlag = true; return;
    case 63: Current()->clamp = 1; return;
    case 66: Current()->EnsureOperand(slot)->modifiers ^= kModNegate; return;
    case 72: {
      uint32_t w = NextOperand();
      const uint32_t v[4] = {w, w, w, w};
      return FloatLiteral(v);
    }
    case 73: case 74: case 75: case 76: case 77: case 78: case 79: return table4(tables->own[code - 73]);
    case 80: return CallEntry(tables->code80[Bits(token, 16, 2)]);
    case 81: return CallEntry(tables->code81[Bits(token, 16, 1)]);
    case 83: IlFetch::StateOf(t, Current())->entries[9] = uint16_t((token >> 24) & 1); return;
    case 84: case 89: case 90: {
      const IlExpansionProgram* const* row = tables->variant[Bits(token, 16, 3)];
      const uint32_t own = code == 84 ? 3 : code == 89 ? 0 : 2;
      const IlExpansionProgram* p = row[c.target->HasExpansionVariant(own, c) ? own : 1];
      if (p && p->words && p->wordCount) Call(p);
      return;
    }
    case 85: case 86: {
      uint32_t w = NextOperand();
      IlFetch::State* s = IlFetch::StateOf(t, Current());
      s->entries[code == 85 ? 10 : 15] = uint16_t(g->MapSamplerCode(w & 7));
      return;
    }
    case 87: return IlFetch::RecordResource(t, Current(), Bits(token, 16, 8), true);
    case 88: return IlFetch::RecordResource(t, Current(), Bits(token, 16, 8), false);
    case 91:
      if (control) {
        IrInst* i = Current();
        if (VirtualReg* d = i->OperandReg(0)) g->MarkRegisterKind(d->number, 1);
      }
      return;
    case 92: {
      IrInst* i = Current();
      g->AppendPendingItem(reinterpret_cast<uintptr_t>(i));
      i->SetFlag(13);
      return;
    }
    case 93: case 94: case 95: case 96: case 97: case 98: case 99: case 100: case 101: {
      IrInst* i = Current();
      VirtualReg* s = Scratch(code - 93);
      i->BindOperandReg(slot, s);
      if (slot == 0) {
        i->ops[0].SetSelector(dstPreset);
      } else {
        i->SetOperandSwizzle(slot, srcPreset);
        srcPreset = kSelIdentity;
        if (slot > i->sourceCount) i->sourceCount = slot;
      }
      ++slot;
      return;
    }
    case 114: Bad();
    case 115: return SourceSelectFix();
    case 116: return IntLiteral(NextOperand());
    case 118: return EndSwitch();
    case 119: Current()->selectorWord = NextOperand(); return;
    case 122: return IntLiteral(Granule() - 1);
    case 123:
      g->localDwords = (g->localDwords + 3) & ~3u;
      return IntLiteral(g->localDwords);
    case 124: {
      uint32_t sum = 0;
      GrowArray* labels = g->labelTables[0];
      for (uint32_t k = 0; labels && k < labels->size; ++k) {
        auto* e = reinterpret_cast<const IlLabelEntry*>(labels->data[k]);
        if (e->id == control) break;
        sum += e->unitSize;
      }
      return IntLiteral(sum);
    }
    case 126: return BindRegister(89, kSelXXXX);
    case 127: return BindRegister(85, kSelXXXX);
    case 128: return IntLiteral(Bits(token, 18, 6));
    case 129: {
      IrInst* i = Current();
      if (!g->sharedSpecialConst) g->sharedSpecialConst = g->Reg(13, -1);
      i->BindOperandReg(slot, g->sharedSpecialConst);
      i->SetOperandSwizzle(slot, kSelIdentity);
      if (slot > i->sourceCount) i->sourceCount = slot;
      ++slot;
      return;
    }
    case 130: {
      uint64_t v = RoundUp(g->threadsPerGroup, Granule()) / 4 * ((uint64_t(g->localDwords) + 3) & ~uint64_t(3));
      if (v > 0xFFFFFFFFu) c.Fail(kIcScratchOverflow, int32_t(t.Opcode()));
      return IntLiteral(uint32_t(v));
    }
    case 131: {
      IrInst* i = Current();
      if (Bits(token, 16, 2) == 1) {
        i->classData[0] = 1;
        g->singleStreamWord = 1;
      }
      i->spareBytes[0] = uint8_t((token >> 18) & 1);
      return;
    }
    case 132: {
      IrInst* i = Current();
      const uint32_t* s = r->srcPtrs[1];
      uint32_t first = s && (*s & IlToken::kModifier) ? IlToken::SourceSelect(s[1], 0) : 0;
      bool constant = s && g->Reg(g->TargetTableEntry(IlToken::RegType(*s)), IlToken::RegisterNumber(*s, &c))->IsConst();
      i->spareBytes[0] = (first == 5 || first == 6 || constant) ? 1 : 0;
      return;
    }
    case 133:
      g->localStoreRead = true;
      return BindRegister(91);
    case 134: return BindRegister(100);
    case 135: Current()->classData[0] = control; return;
    case 136: return BindRegister(92);
    case 138: Current()->SetFlag(3); return;
    case 139: return LocalAddress(0);
    case 152: return LocalAddress(1);
    case 140: {
      static const uint32_t kOpcode[3] = {232, 231, 230};
      if (control > 2) Bad();
      const uint32_t body[6] = {22, 60, kOpcode[control], 2, 7, 47};
      return CallInline(body, 6);
    }
    case 141: return OutputLoopSetUp();
    case 142:
      if (g->shaderType == 2) g->outputCountWord = control;
      return;
    case 143: return OutputLoopEnd();
    default:
      stop = true;  // the stop group, and words outside the codes
      return;
  }
}

void IlInterpreter::Run() {
  for (;;) {
    const uint32_t code = Word(pos);
    if (code == 0 || code > kLastCode || IsStopCode(code)) break;
    Execute(code);
    Complete();
    if (stop) break;
    ++pos;
  }
  // A program that ends before its instruction has every source would drop it in silence.
  if (cur) Bad();
}

// Start of a category-6 instruction: outputs recorded, operands prepared, then the program.
void Translator::Expand(const IlOpRow& row) {
  const IlExpansionProgram* program = row.expansion;
  // A row whose program is still empty would translate to nothing.
  if (!program || !program->words || !program->wordCount) c.Fail(kIcNoTableEntry, int32_t(Opcode()));
  const uint32_t op = Opcode();
  const uint32_t dests = (row.operandWord >> 16) & 0xF;
  const uint32_t sources = row.operandWord & 0xFFFF;
  if (dests > 1 || sources > 6) c.Fail(kIcTranslate, int32_t(op));
  const uint32_t* end = r->slots + r->tokenCount;
  if (dests) {
    uint32_t* d = r->destPtrs[0];
    if (!d || IlToken::IsConstantRegType(IlToken::RegType(*d))) c.Fail(kIcTranslate, int32_t(op));
    if (IlToken::RegType(*d) == 4) {
      int32_t n = IlToken::RegisterNumber(*d, &c);
      if (n >= 0 && n < 0x10000) r->outputSet->Set(uint32_t(n));
    }
  }
  for (uint32_t j = 0; j < sources; ++j) {
    const uint32_t steps = IlOpTable::DefaultSelect(op, dests + j) + 1;
    for (uint32_t k = 0; k < steps && k < 4; ++k) {
      uint32_t* s = r->srcPtrs[j + 6 * k];
      if (!s) {
        if (k == 0) c.Fail(kIcTranslate, int32_t(op));
        break;
      }
      // A range's later registers are the reader's copies, five words each outside the slots.
      const uint32_t* limit = s >= r->slots && s < end ? end : s + 5;
      VirtualReg* read = g->TranslateSourceOperand(&before, s, limit, g->openLoops, Token(), j + 1);
      // The program binds its operands from the tokens, and a token cannot name every read: no
      // IL type names a read through the loop counter (register types 62, 63 and, for an indexed
      // temporary, 30), and a fresh temporary (numbered from 0x10000) does not fit the token's
      // 16-bit number. The token names a scratch temporary holding the read instead; else the
      // program would read the base register whatever the counter, or temporary 0.
      const bool unnamed = read && (read->type == kRegTypeLoopConstRead || read->type == kRegTypeLoopInputRead ||
                                    read->type == kRegTypeLoopTempRead ||
                                    (read->type == 0 && (read->number < -0x8000 || read->number > 0xFFFF)));
      if (unnamed) {
        VirtualReg* temp = g->TakeScratch();
        before.Append(IrInst::CreateDestSrc(kIrMov, temp, kMaskAll, read, kSelIdentity, c));
        *s = (*s & ~(0x3Fu << 16) & ~(3u << 23) & ~IlToken::kTwoPart & ~IlToken::kImmediate) | (4u << 16);
        IlToken::SetRegisterNumber(s, temp->number);
      }
    }
  }
  if (op == ilop::kOpPredicatedCopy) MoveModifiersToCopiedValue();
  AppendBefore();
  IlInterpreter interpreter(*this, program);
  interpreter.Run();
  if (!current->IsBreak() && !current->IsContinue()) AppendAfter();
  else after.Init();
}

// A predicated copy keeps the components its predicate leaves off, whatever their range: the
// destination's clamp and scale belong to the value copied, not to the select that also passes
// the old value on. The value goes through a modified move and the copy reads it plainly.
void Translator::MoveModifiersToCopiedValue() {
  uint32_t* d = r->destPtrs[0];
  uint32_t* s = r->srcPtrs[1];
  if (!d || !s || !(*d & IlToken::kModifier)) return;
  const bool clamp = (d[1] & kIlDestClamp) && c.target->RegTypeAcceptsClamp(g->TargetTableEntry(IlToken::RegType(*d)));
  const int32_t scale = ShiftCodeToScaleCode((d[1] & kIlDestShift) >> 9);
  // Only the components the copy writes from its value: the others may never have been written.
  uint8_t skip[4];
  for (uint32_t k = 0; k < 4; ++k) skip[k] = ((d[1] >> (2 * k)) & 3) == 1 ? 0 : 1;
  const uint32_t mask = MakeSelector(skip[0], skip[1], skip[2], skip[3]);
  if ((!clamp && !scale) || mask == MakeSelector(1, 1, 1, 1)) return;
  VirtualReg* value = g->TakeScratch();
  IrInst* mov = IrInst::Create(kIrMov, c);
  mov->BindOperandReg(0, value);
  mov->ops[0].SetSelector(mask);
  IlExpansion::EmitTemplate(g, kIlSourceOneRow, 1, mov, r, current, nullptr);
  mov->clamp = clamp ? 1 : 0;
  mov->outputScale = scale;
  before.Append(mov);
  *s = (*s & ~(0x3Fu << 16) & ~(3u << 23) & ~IlToken::kModifier & ~IlToken::kTwoPart & ~IlToken::kImmediate) | (4u << 16);
  IlToken::SetRegisterNumber(s, value->number);
  d[1] &= ~(kIlDestClamp | kIlDestShift);
}
