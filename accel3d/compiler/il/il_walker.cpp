// The walk over the decoded instructions: folded ifs, rewrites through the pushed-back stack,
// switch normalisation, dead code, sections and deferred returns.
#include <cmath>
#include <cstring>

#include "arena.h"
#include "compile_context.h"
#include "il_opcodes.h"
#include "il_reader.h"

using namespace ilop;

namespace {


// Feeds the translator one instruction per NextInstruction call, with folded ifs, dead code and
// switch fall-through already resolved. A decoded instruction first meets walkerState, which may
// be skipping to a label, past a folded arm or through part of a switch, then the dead-code
// filter, then Handle, which hands it on or drops it. Conditional breaks, calls and returns are
// pushed back as an if around the plain form and read again, so they share the bookkeeping of
// written ifs. Switch bodies are reread by moving the cursor back.
constexpr uint32_t kIfOpen = 0, kIfTaken = 1, kIfNotTaken = 2;
constexpr uint32_t kIlTypeConstFloat = 1;
constexpr uint32_t kIlTypeConstInt = 2;

bool IsLoopKind(uint32_t kind) { return kind == kOpLoop || kind == kOpWhileLoop; }
bool IsSwitchKind(uint32_t kind) { return kind == kOpSwitch; }

// Reinterprets the bits, where a cast would convert the number: 0x3F800000 gives 1.0f.
float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The replacement of opcode 210: a counted loop around opcode 211.
constexpr uint32_t kOp210Sequence[22] = {
    118, 0x041F0000, 1,
    71,  0x00040000, 0x041F0000, 0,
    113,
    152, 0x00440000, 0x40, 0x00440000, 0, 0x00440000, 0x1111,
    112, 0x00440000, 0x3333,
    6, 41, 211, 42,
};

}  // namespace

// ---- rewrites through the pushed-back stack ----

// Pushes slots [0, tokens) with the appended words, an end if and a resume marker after them, so
// that they are read back in order and reading then goes on after the rewritten instruction.
void IlReader::PushResumeMarker() {
  // The stack is read back last word first: -1, walker state, fetch mode, position. Callers set
  // fetchMode to 1 only after this, or the marker would save the pushed-back mode instead of the
  // one to return to.
  Push(uint32_t(Position(cursor)));
  Push(fetchMode);
  Push(walkerState);
  Push(uint32_t(-1));
}

// Pushed in reverse of reading order: the reader meets the slots, the appended words, the end if
// and then the marker. The slots must already hold the rewritten opcode.
void IlReader::PushRewrite(uint32_t tokens, const uint32_t* appended, uint32_t appendedCount) {
  PushResumeMarker();
  Push(kOpEndIf);
  for (uint32_t i = appendedCount; i-- > 0;) Push(appended[i]);
  for (uint32_t i = tokens; i-- > 0;) Push(slots[i]);
  fetchMode = 1;
}

// Only the low 16 bits change, so the comparison code in bits 16 to 18 survives: a conditional
// break on a, b reads back as ifc a, b; break; end if.
void IlReader::PushCallTokens(uint32_t opcode, uint32_t appended) {
  slots[0] = (slots[0] & ~0xFFFFu) | opcode;
  PushRewrite(tokenCount, &appended, 1);
}

// The label is the last token of the instruction, so it is left off the if and follows the
// appended opcode: if src; call label; end if.
void IlReader::PushCallTokens2(uint32_t opcode, uint32_t appended, uint32_t label) {
  slots[0] = (slots[0] & ~0xFFFFu) | opcode;
  const uint32_t words[2] = {appended, label};
  PushRewrite(tokenCount - 1, words, 2);
}

// A break after the current instruction, then reading goes on where it was.
void IlReader::PushTokensNoEndif() {
  PushResumeMarker();
  Push(kOpBreak);
  fetchMode = 1;
}

void IlReader::ExpandOp210() {
  tokenCount = 0;
  // The sequence closes its own loop, so it does not go through PushRewrite, which would add an
  // end if.
  PushResumeMarker();
  for (uint32_t i = 22; i-- > 0;) Push(kOp210Sequence[i]);
  fetchMode = 1;
}

// ---- folding ----

bool IlReader::EvalFloatConst(uint32_t k, float* out) const {
  const uint32_t* operand = srcPtrs[k];
  if (!operand || IlToken::RegType(*operand) != kIlTypeConstFloat) return false;
  int32_t reg = IlToken::RegisterNumber(*operand, nullptr);
  const IlVectorConst* node = floatHead.next;
  while (node && node->reg != reg) node = node->next;
  if (!node) return false;
  uint32_t mod = (*operand & (1u << 22)) ? operand[1] : 0;
  float v[4];
  for (uint32_t c = 0; c < 4; ++c) {
    uint32_t select = (mod >> (4 * c)) & 7;
    if (select >= 6) return false;
    float x = select < 4 ? AsFloat(node->v[select]) : (select == 4 ? 0.0f : 1.0f);
    // The order of the modifiers matters. With bits 16, 17 and 18 set, 0.75 becomes 0.25, then
    // -0.25, then -0.5.
    if (mod & (1u << 16)) x = 1.0f - x;
    if (mod & (1u << 17)) x = x - 0.5f;
    if (mod & (1u << 18)) x = 2.0f * x;
    if (mod & (1u << 19)) x = x < 0.0f ? -1.0f : (x > 0.0f ? 1.0f : 0.0f);
    v[c] = x;
  }
  uint32_t divide = (mod >> 21) & 7;
  if (divide == 4) return false;
  // The divisor is a component that already went through the modifiers above. With divide 3 and
  // v[0] = 6, v[3] = 2, the first result is 3.
  float divisor = divide >= 1 && divide <= 3 ? v[divide] : 1.0f;
  float reciprocal = 1.0f / divisor;
  for (uint32_t c = 0; c < 4; ++c) {
    float x = v[c] * reciprocal;
    // The absolute value comes before the negate, so both together give -|x|.
    if (mod & (1u << 20)) x = std::fabs(x);
    if (mod & (1u << (4 * c + 3))) x = -x;
    out[c] = x;
  }
  return true;
}

// Answers whether the comparison could be decided; *taken is written only then. Just the first
// component of each operand counts.
bool IlReader::FoldIfc(bool* taken) const {
  if (!context->OptionOn(1)) return false;
  float a[4], b[4];
  if (!EvalFloatConst(0, a) || !EvalFloatConst(1, b)) return false;
  float x = a[0], y = b[0];
  switch ((slots[0] >> 16) & 7) {
    // A NaN operand makes not-equal true, while the ordered comparisons and equality below come
    // out false.
    case 0: *taken = std::isnan(x) || std::isnan(y) || x != y; break;
    case 1: *taken = x == y; break;
    case 2: *taken = x >= y; break;
    case 3: *taken = x > y; break;
    case 4: *taken = x <= y; break;
    case 5: *taken = x < y; break;
    default: *taken = false; break;
  }
  return true;
}

// ---- the walk ----

// Skipping the dead arm of a folded if; true while the instruction is dropped.
bool IlReader::SkipFoldedArm(uint32_t op) {
  // Only instructions that are ifs as written count here. Conditional breaks and calls become ifs
  // in Handle, which skipped instructions do not reach.
  if (op == kOpIfc || op == kOpIf || op == kOpIfNz || op == kOpIfZ) {
    ++skipDepth;
  } else if (op == kOpEndIf) {
    if (skipDepth == 0) {
      walkerState = 0;
      // This end if does not get to Handle, so the entry of the folded if is popped here.
      PopIf();
    } else {
      --skipDepth;
    }
  } else if (op == kOpElse && skipDepth == 0 && walkerState == 2) {
    // The else arm is the live one. The entry stays on ifStack as not taken, so Handle later drops
    // the matching end if.
    walkerState = 0;
  }
  return true;
}

// Dropping what follows an unconditional break or return; false once the enclosing block ends and
// the instruction is handled.
bool IlReader::DropDeadCode(uint32_t op, int32_t* depth) {
  switch (op) {
    case kOpLabel: case kOpIfc: case kOpIf: case kOpLoop: case kOpIfNz: case kOpIfZ: case kOpWhileLoop:
      ++*depth;
      return true;
    // A nested else leaves the depth alone; one at depth 0 belongs to the enclosing if and ends
    // the dead code like a closer.
    case kOpElse:
      if (*depth > 0) return true;
      [[fallthrough]];
    case kOpEnd: case kOpEndIf: case kOpEndLoop: case kOpEndMain: case kOpRet:
      // After a break inside an if, a nested if and its end if take the depth from 0 to 1 and
      // back, still dropped. The outer end if takes it to -1 and is handled.
      if (--*depth >= 0) return true;
      deadCode = 0;
      return false;
    default:
      return true;
  }
}

bool IlReader::NextInstruction() {
  int32_t deadDepth = 0;
  for (;;) {
    uint32_t n = 0;
    tokenCount = 0;
    if (!DecodeInstruction(&n, *context)) return false;
    tokenCount = n;
    uint32_t op = CurrentOpcode();
    if (callDepth > 0 && walkerState != 1 && ++inlineReads > kIlInlineReadLimit) context->Fail(kIcEmitFailed);
    // Handle can push tokens back or move the cursor backwards, so the total number of reads is
    // bounded to keep the walk finite.
    if (++reads > readLimit) context->Fail(kIcEmitFailed);
    switch (walkerState) {
      case 1:
        SearchLabel(op);
        continue;
      case 2: case 3:
        SkipFoldedArm(op);
        continue;
      // Skips the body of a default met before its turn. The case or end switch that stops the
      // skip is handled normally.
      case 4:
        if (op != kOpCase && op != kOpEndSwitch) continue;
        PopWalkerState();
        break;
      case 5:
        if (op != kOpEndSwitch) continue;
        PopWalkerState();
        break;
      default:
        break;
    }
    if (deadCode && DropDeadCode(op, &deadDepth)) continue;
    if (Handle(op) == Step::kDrop) continue;
    ++returnedCount;
    return true;
  }
}

IlReader::Step IlReader::Handle(uint32_t op) {
  switch (op) {
    case kOpBreak: return HandleBreak();
    case kOpBreakc: PushCallTokens(kOpIfc, kOpBreak); return Step::kDrop;
    case kOpCall: return InlineCall();
    case kOpCallNz:
      if (callDepth >= kIlMaxCallDepth) return Step::kDrop;
      PushCallTokens2(kOpIf, kOpCall, slots[tokenCount - 1]);
      return Step::kDrop;
    case kOpSkipData: return Step::kDrop;
    case kOpDeadFrom: deadCode = 1; return Step::kHandOn;
    case kOpDef: case kOpDefb: return HandleConstDef(op);
    case kOpElse:
      if (!ifStack->size) context->Fail(kIcTranslate, int32_t(op));
      // The first arm was live, so this else arm is dead. An else reached from a dead first arm is
      // consumed by SkipFoldedArm instead.
      if (ifStack->data[ifStack->size - 1] != kIfTaken) return Step::kHandOn;
      walkerState = 3;
      skipDepth = 0;
      return Step::kDrop;
    case kOpEndIf:
      // A folded if was dropped, so its end if must go too. Only open ifs raised the open count,
      // and only they lower it.
      if (PopIf() != kIfOpen) return Step::kDrop;
      LowerOpenIfs();
      return Step::kHandOn;
    case kOpEndLoop:
      InnermostOfKind(IsLoopKind);
      PopConstruct();
      --openLoops;
      return Step::kHandOn;
    case kOpIfc: {
      bool taken = false;
      if (!FoldIfc(&taken)) {
        PushIf(kIfOpen);
        RaiseOpenIfs();
        return Step::kHandOn;
      }
      // A folded if still gets an entry, so that its else and end if can be matched to it.
      PushIf(taken ? kIfTaken : kIfNotTaken);
      if (!taken) {
        walkerState = 2;
        skipDepth = 0;
      }
      return Step::kDrop;
    }
    case kOpIf: {
      const IlBoolConst* b = srcPtrs[0] ? FindBoolConst(IlToken::RegisterNumber(*srcPtrs[0], nullptr)) : nullptr;
      if (!b) {
        PushIf(kIfOpen);
        RaiseOpenIfs();
        return Step::kHandOn;
      }
      PushIf(b->value ? kIfTaken : kIfNotTaken);
      if (!b->value) {
        walkerState = 2;
        skipDepth = 0;
      }
      return Step::kDrop;
    }
    case kOpLoop: case kOpWhileLoop:
      ++openLoops;
      PushConstruct(op);
      return Step::kHandOn;
    case kOpRet:
      if (EndFunction()) return Step::kDrop;
      returnSeen = 1;
      return Step::kHandOn;
    case kOpBreakNz: case kOpBreakZ:
      PushCallTokens(op == kOpBreakNz ? kOpIfNz : kOpIfZ, kOpBreak);
      return Step::kDrop;
    case kOpCallIfNz: case kOpCallIfZ:
      if (callDepth >= kIlMaxCallDepth) return Step::kDrop;
      PushCallTokens2(op == kOpCallIfNz ? kOpIfNz : kOpIfZ, kOpCall, slots[tokenCount - 1]);
      return Step::kDrop;
    case kOpCase: case kOpDefault: case kOpEndSwitch: return HandleSwitch(op);
    case kOpInlineEnd:
      // Replaces the whole word, so no control bits of the old opcode remain on the return.
      slots[0] = kOpRet;
      return EndFunction() ? Step::kDrop : Step::kHandOn;
    case kOpIfNz: case kOpIfZ:
      PushIf(kIfOpen);
      RaiseOpenIfs();
      return Step::kHandOn;
    case kOpSwitch: PushConstruct(op); return Step::kHandOn;
    case kOpEarlyRet: return HandleEarlyReturn();
    case kOpRetNz: case kOpRetZ:
      PushCallTokens(op == kOpRetNz ? kOpIfNz : kOpIfZ, kOpEarlyRet);
      return Step::kDrop;
    case kOpExpand210: ExpandOp210(); return Step::kDrop;
    case kOpContinuePastMain: continuePastMain = 1; return Step::kHandOn;
    case kOpSectionClose: return HandleSection(op);
    default:
      if (op >= kOpSectionFirst && op <= kOpSectionLast) return HandleSection(op);
      return Step::kHandOn;
  }
}

IlReader::Step IlReader::HandleBreak() {
  IlConstruct* r = Innermost();
  if (!r || !(IsLoopKind(r->kind) || IsSwitchKind(r->kind))) context->Fail(kIcTranslate, kOpBreak);
  if (IsLoopKind(r->kind)) {
    deadCode = 1;
    return Step::kHandOn;
  }
  // Inside an open if the break is conditional: the rest of the case is still reachable, so inCase
  // stays set.
  if (r->openIfs != 0) {
    slots[0] = kOpSwitchIfBreak;
    return Step::kHandOn;
  }
  // The default body is replayed last, so its break just skips ahead to the end switch, which
  // closes the construct.
  if (r->defaultReplay) {
    PushWalkerState();
    walkerState = 5;
    return Step::kDrop;
  }
  if (!r->inCase) return Step::kDrop;
  r->inCase = 0;
  return Step::kHandOn;
}

// Fall-through is removed by copying. For case 1: A; case 2: B; break, the label of case 2 is
// dropped while case 1 is open, giving case 1: A B break. The cursor then returns to case 2 for B
// break. The default is replayed after all cases, so the end switch may be read several times
// before it is handed on.
IlReader::Step IlReader::HandleSwitch(uint32_t op) {
  IlConstruct* r = InnermostOfKind(IsSwitchKind);
  if (op != kOpEndSwitch && !instrStart) context->Fail(kIcTranslate, int32_t(op));
  if (op == kOpCase) {
    if (r->defaultReplay) return Step::kDrop;
    if (r->inCase) {
      // Only the first label fallen into is kept; later ones are found again when reading restarts
      // there.
      if (!r->deferredCase) r->deferredCase = instrStart;
      return Step::kDrop;
    }
    if (r->deferredCase) {
      cursor = r->deferredCase;
      r->deferredCase = nullptr;
      walkerState = 0;
      return Step::kDrop;
    }
    r->inCase = 1;
    return Step::kHandOn;
  }
  if (op == kOpDefault) {
    r->defaultPos = instrStart;
    // Outside a case the body is postponed and only its position kept. Inside one, the case falls
    // into it, so the label goes and the body is read as part of that case.
    if (!r->inCase) {
      if (r->defaultReplay) return Step::kHandOn;
      PushWalkerState();
      walkerState = 4;
      return Step::kDrop;
    }
    return r->defaultReplay ? Step::kHandOn : Step::kDrop;
  }
  // End of the switch.
  if (r->inCase) {
    // The last case has no break. One is supplied, and reading resumes at the deferred case, or at
    // this same end switch, now with inCase clear.
    const uint32_t* resume = r->deferredCase ? r->deferredCase : instrStart;
    if (!resume) context->Fail(kIcTranslate, int32_t(op));
    Push(uint32_t(Position(resume)));
    Push(0);
    Push(0);
    Push(uint32_t(-1));
    Push(kOpBreak);
    r->deferredCase = nullptr;
    fetchMode = 1;
    return Step::kDrop;
  }
  if (r->deferredCase) {
    cursor = r->deferredCase;
    r->deferredCase = nullptr;
    fetchMode = 0;
    return Step::kDrop;
  }
  if (r->defaultReplay || !r->defaultPos) {
    PopConstruct();
    return Step::kHandOn;
  }
  // All cases are done, so the default body is read now, with defaultReplay making case labels
  // inside it disappear.
  cursor = r->defaultPos;
  r->defaultReplay = 1;
  fetchMode = 0;
  return Step::kDrop;
}

IlReader::Step IlReader::HandleEarlyReturn() {
  IlConstruct* r = Innermost();
  bool switchCaseLevel = r && IsSwitchKind(r->kind) && r->openIfs == 0;
  bool sectionLevel = sectionFlag && callDepth == 0;
  bool outsideControlFlow = openIfs == 0 && openLoops == 0 && !switchCaseLevel;
  if (!sectionLevel && !Inlining()) {
    if (outsideControlFlow) {
      slots[0] = kOpRet;
      openIfs = openLoops = 0;
      returnPending = 0;
    }
    returnSeen = 1;
    return Step::kHandOn;
  }
  if (outsideControlFlow) {
    if (EndFunction()) return Step::kDrop;
    returnSeen = 1;
    return Step::kHandOn;
  }
  if (tokenCount < 2) tokenCount = 2;
  // The deferred return carries the call depth it leaves as its one trailing word, hence the
  // minimum of two tokens.
  slots[1] = uint32_t(callDepth);
  trailingIndex = trailingCount = 1;
  returnPending = 1;
  // Dead code cannot be used at case level, because DropDeadCode stops at neither a case nor an
  // end switch. There the rest is skipped by state 5 in a replay, or a pushed break closes the
  // case.
  if (!switchCaseLevel) {
    deadCode = 1;
  } else if (r->defaultReplay) {
    PushWalkerState();
    walkerState = 5;
  } else {
    PushTokensNoEndif();
  }
  returnSeen = 1;
  return Step::kHandOn;
}

IlReader::Step IlReader::HandleConstDef(uint32_t op) {
  // Option 0 removes definitions altogether. Under option 1 their values are also recorded for
  // folding, but the definition is still handed on.
  if (context->OptionOn(0)) return Step::kDrop;
  if (!context->OptionOn(1) || !destPtrs[0]) return Step::kHandOn;
  uint32_t dest = *destPtrs[0];
  int32_t reg = IlToken::RegisterNumber(dest, nullptr);
  const uint32_t* v = slots + trailingIndex;
  if (op == kOpDefb) {
    AddBoolConst(reg, v[0] != 0 ? 1 : 0);
  } else if (IlToken::RegType(dest) == kIlTypeConstFloat) {
    AddIndexedConst(reg, v[0], v[1], v[2], v[3]);
  } else if (IlToken::RegType(dest) == kIlTypeConstInt) {
    AddVectorConst(reg, v[0], v[1], v[2], v[3]);
  }
  return Step::kHandOn;
}

IlReader::Step IlReader::HandleSection(uint32_t op) {
  if (op != kOpSectionClose) {
    sectionFlag = 1;
    sectionOpener = op;
    sectionControl = IlToken::Control(slots[0]);
    return Step::kHandOn;
  }
  // A close directly followed by an opener of the same section joins the two.
  bool joins = fetchMode == 0 && cursor < streamEnd && IlToken::Opcode(*cursor) == sectionOpener &&
               IlToken::Control(*cursor) == sectionControl;
  // The peek is valid only when reading straight from the stream; with pushed-back tokens the
  // cursor is not what comes next.
  if (!joins) {
    sectionFlag = 0;
    return Step::kHandOn;
  }
  uint32_t n = 0;
  tokenCount = 0;
  // Consumes the opener as well, so both instructions vanish and sectionFlag stays set across the
  // join.
  if (!DecodeInstruction(&n, *context)) return Step::kDrop;
  tokenCount = n;
  return Step::kDrop;
}
