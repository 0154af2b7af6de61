/*
 * Turns a stream of 32-bit IL tokens into one decoded instruction at a time. DecodeInstruction
 * pulls words through FetchInto and NextToken into slots, then leaves destPtrs and srcPtrs
 * pointing at the operands there and at copies made for register ranges. The words come from the
 * stream or from the pushedBack stack, as fetchMode says, and a resume record on that stack leads
 * back to the earlier source. The construct and if stacks and the constant lists hold state that
 * outlives a single instruction. Malformed input ends in CompileContext::Fail.
 */
#include "il_reader.h"

#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_op_shapes.h"
#include "il_opcodes.h"
#include "shader_graph.h"

using namespace ilop;

namespace {


constexpr uint32_t kBitModifier = IlToken::kModifier;
constexpr uint32_t kBitTwoPart = IlToken::kTwoPart;
constexpr uint32_t kBitImmediate = IlToken::kImmediate;
constexpr uint32_t kBitSigned = IlToken::kSigned;
// Tops a resume record on the pushed-back stack. NextToken looks for it only where an instruction
// would begin.
constexpr int32_t kMarker = -1;

using IlToken::Relative;

// Opcodes whose bit 28 adds a header token (and two sources), and whose bit 29 adds another.
bool HasExtraFlag(uint32_t op, uint32_t token) {
  bool bit28 = (op >= 134 && op <= 141) || op == 199 || op == 201 || (op >= 292 && op <= 294) ||
               (op >= 319 && op <= 321) || op == 351;
  if (bit28) return (token >> 28) & 1;
  // These two opcodes carry the flag in bit 26 rather than bit 28.
  if (op == 200 || op == 207) return (token >> 26) & 1;
  return false;
}

// The list is not the one in HasExtraFlag: 135 is absent here and 318 is added, so the two must be
// edited separately.
bool HasExtraHeader(uint32_t op, uint32_t token) {
  bool listed = op == 134 || (op >= 136 && op <= 141) || op == 199 || op == 201 || (op >= 292 && op <= 294) ||
                (op >= 318 && op <= 321) || op == 351;
  return listed && ((token >> 29) & 1);
}

IlVectorConst* NewVectorNode(CompileContext& c, int32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  auto* n = static_cast<IlVectorConst*>(c.PassArena()->AllocZeroed(1, sizeof(IlVectorConst)));
  n->reg = reg;
  n->v[0] = x;
  n->v[1] = y;
  n->v[2] = z;
  n->v[3] = w;
  return n;
}

}  // namespace

// ---- tokens ----

int32_t IlToken::RegisterNumber(uint32_t token, const CompileContext* context) {
  uint32_t type = RegType(token);
  // On such a target, type 16 reads as register 15 whatever its low bits hold. A null context
  // skips this rule.
  if (type == 16 && context && context->target && (context->target->capabilityFlags & 0x80)) return 15;
  // Type 4 without the signed bit uses the full unsigned range, so 0xFFFF is 65535; in the other
  // cases it is -1.
  if (type == 4 && !(token & kBitSigned)) return int32_t(token & 0xFFFF);
  return int32_t(int16_t(token & 0xFFFF));
}

// Keeps the signed bit of type 4 in step with the number so that RegisterNumber reads the same
// value back: 40000 clears the bit and -1 sets it. Other types have no such bit, and 40000 would
// read back as -25536.
void IlToken::SetRegisterNumber(uint32_t* token, int32_t n) {
  *token = (*token & ~0xFFFFu) | (uint32_t(n) & 0xFFFF);
  if (RegType(*token) != 4) return;
  if (n < 0) *token |= kBitSigned;
  else *token &= ~kBitSigned;
}

// For these types ReadOperand supplies a modifier word when the token carries none.
bool IlToken::IsScalarRegType(uint32_t t) {
  switch (t) {
    case 7: case 13: case 16: case 21: case 26: case 27: case 36: case 39: case 42: case 44: case 46:
    case 52: case 53: case 55: case 56: case 57: case 58:
      return true;
    default:
      return false;
  }
}

// ---- life ----

IlReader* IlReader::Create(const uint32_t* stream, uint32_t count, CompileContext& c) {
  auto* mem = static_cast<uint8_t*>(c.PassArena()->AllocZeroed(1, sizeof(IlReader) + 4));
  *reinterpret_cast<BumpArena**>(mem) = c.PassArena();
  auto* r = reinterpret_cast<IlReader*>(mem + 4);
  r->Construct(stream, count, c);
  return r;
}

void IlReader::Construct(const uint32_t* stream, uint32_t count, CompileContext& c) {
  // Must come before the assignments below. It also sets fetchMode and walkerState to 0, which
  // means reading from the stream in the normal state.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  context = &c;
  BumpArena* arena = c.PassArena();
  // The heads are sentinels inside the reader. With each tail starting at its head, appending
  // needs no case for an empty list, and searches begin at head.next.
  boolHead.reg = -1;
  boolTail = &boolHead;
  intHead.reg = floatHead.reg = -1;
  intTail = &intHead;
  floatTail = &floatHead;
  ifStack = GrowArray::Create(arena, 2);
  callSave = GrowArray::Create(arena, 2);
  constructs = GrowArray::Create(arena, 2);
  pushedBack = GrowArray::Create(arena, 2);
  // The bottom resume marker: position 0, fetch mode 2 (ended), walker state 0.
  for (int32_t w : {0, 2, 0, kMarker}) pushedBack->Append(uint32_t(w));
  // Room for six operands in four rows: row 0 points at the originals and rows 1 to 3 at copies,
  // giving 24 pointers. Each copy has five words, hence 120.
  destPtrs = static_cast<uint32_t**>(arena->AllocZeroed(24, sizeof(uint32_t*)));
  destCopies = static_cast<uint32_t*>(arena->AllocZeroed(120, sizeof(uint32_t)));
  srcPtrs = static_cast<uint32_t**>(arena->AllocZeroed(24, sizeof(uint32_t*)));
  srcCopies = static_cast<uint32_t*>(arena->AllocZeroed(120, sizeof(uint32_t)));
  streamStart = stream;
  streamEnd = stream + count;
  // The product is formed in 64 bits and then clamped, so a large count cannot wrap to a small
  // limit.
  const uint64_t limit = uint64_t(kIlInlineReadLimit) + uint64_t(count) * kIlReadsPerToken;
  readLimit = limit > UINT32_MAX ? UINT32_MAX : uint32_t(limit);
  // Two words precede the first instruction, and the second is read below, so the stream must hold
  // at least two.
  language = stream;
  version = stream + 1;
  first = stream + 2;
  cursor = first;
  SetShaderType(*version, c);
}

void IlReader::Destroy() {
  BumpArena* arena = context->PassArena();
  for (GrowArray* a : {ifStack, constructs, pushedBack, callSave}) {
    if (!a) continue;
    // The data goes first because its address is held in the array header freed next.
    arena->Free(a->data);
    arena->Free(a);
  }
  arena->Free(destPtrs);
  arena->Free(destCopies);
  arena->Free(srcPtrs);
  arena->Free(srcCopies);
}

// Until the opcode descriptors arrive the activation stores the type and makes the target of the
// type's group current.
void IlReader::SetShaderType(uint32_t versionToken, CompileContext& c) {
  shaderType = (versionToken >> 16) & 0xFF;
  if (c.graph) c.graph->shaderType = shaderType;
  // No group takes a type above 5: the target stays, and the compile cannot go on without one
  // (the output view of such a type is null, so its usage marks would be lost).
  if (shaderType > 5) c.Fail(kIcNoTableEntry, int32_t(shaderType));
  c.ActivateShaderGroup(shaderType);
}

// ---- constant lists ----

IlBoolConst* IlReader::AddBoolConst(int32_t reg, uint32_t value) {
  auto* n = static_cast<IlBoolConst*>(context->PassArena()->AllocZeroed(1, sizeof(IlBoolConst)));
  n->reg = reg;
  n->value = value;
  boolTail->next = n;
  boolTail = n;
  return n;
}

// Appends to the float list, whereas AddVectorConst appends to the int list.
IlVectorConst* IlReader::AddIndexedConst(int32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  IlVectorConst* n = NewVectorNode(*context, reg, x, y, z, w);
  floatTail->next = n;
  floatTail = n;
  return n;
}

IlVectorConst* IlReader::AddVectorConst(int32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  IlVectorConst* n = NewVectorNode(*context, reg, x, y, z, w);
  intTail->next = n;
  intTail = n;
  return n;
}

// The first match wins, so of two entries for one register the earlier is returned. Null means the
// register has none.
const IlBoolConst* IlReader::FindBoolConst(int32_t reg) const {
  for (const IlBoolConst* n = boolHead.next; n; n = n->next)
    if (n->reg == reg) return n;
  return nullptr;
}

// ---- stacks ----

bool IlReader::Inlining() const { return context->retry.s5 && !continuePastMain; }

// Positions count from first, not from streamStart, so 0 is the first word after the two leading
// ones.
void IlReader::MoveTo(int32_t position) {
  // A position outside the stream reads as its end.
  if (position < 0 || position > int32_t(streamEnd - first)) cursor = streamEnd;
  else cursor = first + position;
}

// The stack is last in, first out: an instruction has to be pushed with its last word first for
// its opcode token to come out into slot 0.
void IlReader::Push(uint32_t word) { pushedBack->Append(word); }

uint32_t IlReader::Pop() {
  if (!pushedBack->size) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  uint32_t w = uint32_t(pushedBack->data[pushedBack->size - 1]);
  --pushedBack->size;
  return w;
}

// States 4 and 5 keep the state they left on the pushed-back stack, which is only sound while the
// tokens come from the stream.
void IlReader::PushWalkerState() {
  if (fetchMode != 0) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  Push(walkerState);
}

// Takes whatever word is on top, so everything pushed since the matching PushWalkerState must have
// been popped.
void IlReader::PopWalkerState() { walkerState = Pop(); }

IlConstruct* IlReader::Innermost() const {
  if (!constructs->size) return nullptr;
  return reinterpret_cast<IlConstruct*>(constructs->data[constructs->size - 1]);
}

uint32_t IlReader::InnermostConstructKind() const {
  const IlConstruct* r = Innermost();
  return r ? r->kind : kIlNoConstruct;
}

// The innermost construct, which the instruction must close or stand in; anything else is not valid IL.
IlConstruct* IlReader::InnermostOfKind(bool (*accepts)(uint32_t kind)) const {
  IlConstruct* r = Innermost();
  if (!r || !accepts(r->kind)) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  return r;
}

void IlReader::PushConstruct(uint32_t kind) {
  auto* r = static_cast<IlConstruct*>(context->PassArena()->AllocZeroed(1, sizeof(IlConstruct)));
  r->kind = kind;
  // The array stores the pointer as an integer, and Innermost casts it back.
  constructs->Append(reinterpret_cast<uintptr_t>(r));
}

void IlReader::PopConstruct() {
  IlConstruct* r = Innermost();
  if (!r) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  --constructs->size;
  // The record is freed here, so a pointer obtained earlier from Innermost must not be used after
  // this call.
  context->PassArena()->Free(r);
}

void IlReader::PushIf(uint32_t entry) { ifStack->Append(entry); }

uint32_t IlReader::PopIf() {
  if (!ifStack->size) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  return uint32_t(ifStack->data[--ifStack->size]);
}

// The count is kept for the whole reader and for the innermost construct. LowerOpenIfs must run
// with the same construct innermost, or the two counts drift apart.
void IlReader::RaiseOpenIfs() {
  ++openIfs;
  if (IlConstruct* r = Innermost()) ++r->openIfs;
}

void IlReader::LowerOpenIfs() {
  --openIfs;
  if (IlConstruct* r = Innermost()) --r->openIfs;
}

// ---- fetching and decoding ----

bool IlReader::NextToken(uint32_t slot) {
  // Loops again only after a resume record, since the restored source may itself be the stack or
  // already ended. A false return means no further word, with an end opcode left in the slot.
  for (;;) {
    uint32_t word;
    if (fetchMode == 0) {
      if (cursor >= streamEnd) {
        // Only an end token ends the input: IL that stops short of one was cut off. A label search
        // may run past the end token, and takes the end of the IL as the end of the program.
        if (slot == 0 && walkerState == 1) {
          slots[0] = kOpEnd;
          instrStart = nullptr;
          return true;
        }
        if (slot == 0) context->Fail(kIcTranslate, -1);
        // Inside an instruction the caller names the instruction that the IL ends in.
        fetchMode = 2;
        slots[slot] = kOpEndMain;
        return false;
      }
      if (slot == 0) instrStart = cursor;
      word = *cursor++;
    } else if (fetchMode == 1) {
      word = Pop();
      if (slot == 0) instrStart = nullptr;
      // Tested for slot 0 only, so an operand or literal word equal to -1 passes through as data.
      // The record unwinds in reverse of its pushing: state, mode, position. The bottom one
      // restores mode 2, and the next pass returns false.
      if (slot == 0 && int32_t(word) == kMarker) {
        walkerState = Pop();
        fetchMode = Pop();
        MoveTo(int32_t(Pop()));
        continue;
      }
    } else {
      slots[slot] = kOpEndMain;
      return false;
    }
    slots[slot] = word;
    if (walkerState == 0 && slot == 0) {
      uint32_t op = IlToken::Opcode(word);
      // Affects this test only; the word in the slot stays as read, and DecodeInstruction checks
      // its opcode against the limit.
      if (op >= kIlNoConstruct) op = 0;
      bool ends = op == kOpEnd;
      // continuePastMain keeps reading in both cases. callsSeen does so only when retry.s5 is not
      // set.
      if (op == kOpEndMain) ends = context->retry.s5 ? !continuePastMain : !(callsSeen || continuePastMain);
      if (ends) {
        fetchMode = 2;
        return false;
      }
    }
    return true;
  }
}

// Reads the next word of the current instruction into slot *n; an instruction that runs past the
// slots or the IL is not valid input.
void IlReader::FetchInto(uint32_t* n) {
  // The bound is tested before NextToken runs, because NextToken writes to the slot without a
  // check of its own.
  if (*n >= kIlSlotCount || !NextToken(*n)) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
  ++*n;
}

void IlReader::SkipStreamWords(uint32_t count) {
  if (fetchMode == 0) {
    // Compares with the words left instead of advancing first, so a huge count cannot carry the
    // cursor past the end.
    if (count > uint32_t(streamEnd - cursor)) context->Fail(kIcTranslate, int32_t(CurrentOpcode()));
    cursor += count;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) Pop();
}

void IlReader::ReadOperand(uint32_t* n, bool destination, uint32_t opcode) {
  uint32_t at = *n;
  FetchInto(n);
  uint32_t token = slots[at];
  uint32_t type = IlToken::RegType(token);
  if (token & kBitModifier) {
    FetchInto(n);
  } else if (IlToken::IsScalarRegType(type) && !(destination && opcode == 22)) {
    if (*n >= kIlSlotCount) context->Fail(kIcTranslate, int32_t(opcode));
    // Makes the operand look as if it came with a modifier: the bit is set and a default word
    // stored, 1 for a destination and 0 for a source. Nothing is consumed from the input.
    slots[at] |= kBitModifier;
    slots[(*n)++] = destination ? 1 : 0;
  }
  if (destination) {
    if ((type == 33 || type == 48 || type == 51) && (token & kBitTwoPart)) FetchInto(n);
    if (Relative(token) == 1) {
      FetchInto(n);
    } else if (Relative(token) == 2) {
      // The index is a token with optional words of its own. A destination with a modifier,
      // indexed by a token that has only an immediate, takes four slots: token, modifier, index,
      // immediate.
      uint32_t index = *n;
      FetchInto(n);
      uint32_t it = slots[index];
      if (it & kBitModifier) FetchInto(n);
      if (Relative(it) == 0 && (it & kBitTwoPart)) FetchInto(n);
      if (it & kBitImmediate) FetchInto(n);
    }
  } else {
    // One word per relative level, and never more than two. The second part of a source is read by
    // DecodeInstruction.
    for (uint32_t i = 0; i < Relative(token) && i < 2; ++i) FetchInto(n);
  }
  if (token & kBitImmediate) FetchInto(n);
}

// Copies of operands that name a range of consecutive registers.
void IlReader::ExpandRanges(uint32_t opcode, bool hasDest, uint32_t sourceCount) {
  auto expand = [&](uint32_t* operand, uint32_t span, uint32_t** ptrs, uint32_t* copies, uint32_t k,
                    uint32_t position, bool isDest) {
    uint32_t r = IlOpTable::DefaultSelect(opcode, position);
    // A copy has five words; a longer operand would run into the next one.
    if (span > 5) span = 5;
    int32_t number = IlToken::RegisterNumber(*operand, nullptr);
    // In this case the first copy repeats the operand's own number. With register 4 and three
    // copies the numbers are 4, 5, 6 instead of 5, 6, 7.
    bool fromZero = isDest && IlToken::RegType(*operand) == 34 && Relative(*operand) == 2;
    for (uint32_t l = 1; l <= r && l <= 3; ++l) {
      uint32_t* copy = copies + 5 * k + 30 * l;
      std::memcpy(copy, operand, span * sizeof(uint32_t));
      IlToken::SetRegisterNumber(copy, number + int32_t(fromZero ? l - 1 : l));
      ptrs[k + 6 * l] = copy;
    }
  };
  uint32_t* end = slots + tokenCount;
  // An operand extends to the start of the next, and the last one to tokenCount, which must
  // therefore be set before this runs and before trailing words are fetched.
  auto spanOf = [&](uint32_t* operand, uint32_t* next) { return uint32_t((next ? next : end) - operand); };
  uint32_t* firstSource = sourceCount ? srcPtrs[0] : nullptr;
  if (hasDest && destPtrs[0]) expand(destPtrs[0], spanOf(destPtrs[0], firstSource), destPtrs, destCopies, 0, 0, true);
  for (uint32_t k = 0; k < sourceCount && k < 6; ++k) {
    uint32_t* next = k + 1 < sourceCount && k + 1 < 6 ? srcPtrs[k + 1] : nullptr;
    expand(srcPtrs[k], spanOf(srcPtrs[k], next), srcPtrs, srcCopies, k, k + (hasDest ? 1 : 0), false);
  }
}

namespace {
// The operand word of the target's row: sources in bits 0-15, destinations in 16-19, trailing
// words from bit 20.
IlOpShape ShapeOf(uint32_t op, const CompileContext& c) {
  IlOpShape shape{};
  // The shape table takes precedence over the target's row; IlOpShapeOf serves only when neither
  // has the opcode.
  if (IlOpShapeFind(op, &shape)) return shape;
  const IlOpRow* row = c.target ? c.target->IlRow(op) : nullptr;
  if (!row) return IlOpShapeOf(op);
  shape.sources = uint8_t(IlOpTable::OperandCount(*row));
  shape.dests = uint8_t(IlOpTable::DestCount(*row));
  shape.trailing = uint8_t(IlOpTable::FlagsHigh(*row));
  shape.category = uint8_t(IlOpTable::Category(*row));
  return shape;
}
}  // namespace

bool IlReader::DecodeInstruction(uint32_t* count, CompileContext& c) {
  // The opcode is read from slots[0] below, so *count must come in as 0. It is left unchanged when
  // false is returned.
  uint32_t n = *count;
  extraHeader = 0;
  if (!NextToken(n)) {
    ++returnedCount;
    return false;
  }
  ++n;
  for (uint32_t i = 0; i < 24; ++i) destPtrs[i] = srcPtrs[i] = nullptr;
  trailingIndex = trailingCount = 0;
  uint32_t op = IlToken::Opcode(slots[0]);
  if (op >= kIlOpcodeLimit) c.Fail(kIcNoTableEntry, int32_t(op));
  IlOpShape shape = ShapeOf(op, c);
  // The control field selects the real opcode. It is written back to slot 0 and its shape looked
  // up again, so everything after this sees the specific instruction.
  if (shape.category == 7) {
    op = kOpMatrixBase + IlToken::Control(slots[0]);
    if (op >= kIlOpcodeLimit) c.Fail(kIcNoTableEntry, int32_t(op));
    slots[0] = (slots[0] & ~0xFFFFu) | op;
    shape = ShapeOf(op, c);
  }
  uint32_t token = slots[0];
  if (op == kOpRefused) c.Fail(kIcUnsupportedIlOpcode, int32_t(IlToken::Control(token)));
  uint32_t headers = 1;
  uint32_t minTrailing = 0;
  bool extraFlag = false;
  if (op == 212 || op == 213) {
    // For these two the control field gives a minimum number of trailing words, and the header
    // bits are not examined.
    minTrailing = IlToken::Control(token);
  } else if (op != 125 && op != 128) {
    // Bits 31 and 30 add a header word each. Opcode 136 with bits 31, 29 and 28 set has four
    // headers counting the opcode token, and two additional sources.
    headers += (token >> 31) & 1;
    headers += (token >> 30) & 1;
    extraFlag = HasExtraFlag(op, token) && op != 318;
    headers += extraFlag ? 1 : 0;
    if (HasExtraHeader(op, token)) {
      extraHeader = 1;
      ++headers;
    }
  }
  uint32_t sources = shape.sources + (extraFlag ? 2 : 0);
  if ((op == 260 || op == 261) && ((token >> 28) & 1)) ++sources;

  if (op == kOpDataBlock && (token >> 31)) {
    FetchInto(&n);
    // Slot 1 holds the payload length. The payload is not copied; the slot after it records the
    // position of the length word, or 0 if the instruction did not come from the stream.
    SkipStreamWords(slots[1]);
    if (n >= kIlSlotCount) c.Fail(kIcTranslate, int32_t(op));
    slots[n++] = instrStart ? uint32_t(Position(instrStart + 1)) : 0;
    *count = n;
    return true;
  }
  for (uint32_t h = 1; h < headers; ++h) FetchInto(&n);
  if (shape.dests) {
    destPtrs[0] = slots + n;
    ReadOperand(&n, true, op);
  }
  for (uint32_t k = 0; k < sources; ++k) {
    // Sources past the sixth get no pointer but are still read, which keeps the input aligned on
    // the next instruction.
    if (k < 6) srcPtrs[k] = slots + n;
    uint32_t at = n;
    ReadOperand(&n, false, op);
    if (slots[at] & kBitTwoPart) ReadOperand(&n, false, op);
  }
  tokenCount = n;
  ExpandRanges(op, shape.dests != 0, sources);
  trailingCount = shape.trailing > minTrailing ? shape.trailing : minTrailing;
  trailingIndex = n;
  for (uint32_t t = 0; t < trailingCount; ++t) FetchInto(&n);
  if (op == kOpSkipData && trailingCount) {
    uint32_t& last = slots[n - 1];
    // The low half of the last trailing word counts the payload to skip. It is rewritten to 1 and
    // a single zero word stored, so the count matches what the slots hold: 0x00020010 skips 16
    // words and becomes 0x00020001.
    SkipStreamWords(last & 0xFFFF);
    last = (last & ~0xFFFFu) | 1;
    if (n >= kIlSlotCount) c.Fail(kIcTranslate, int32_t(op));
    slots[n++] = 0;
  }
  *count = n;
  return true;
}
