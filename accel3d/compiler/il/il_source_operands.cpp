// Source operand translation: everything an IR operand cannot carry (relative addressing, special
// register files, constant selects and the value modifiers) becomes IR that computes the value into
// a scratch register, and the IL token is rewritten to name it.
#include "il_emit.h"

namespace {

// SetFloat takes raw IEEE single bits, so these are the patterns of 1.0, 0.5 and 2.0.
constexpr uint32_t kOne = 0x3F800000u, kHalf = 0x3F000000u, kTwo = 0x40000000u;
// Flags in the modifier word that follows an operand token. The divide entry is a shift, not a
// flag: it locates a three-bit field in bits 21 to 23. Once a step has become IR its bit must be
// cleared, or whoever reads the token next would apply it a second time.
constexpr uint32_t kComplement = 1u << 16, kBias = 1u << 17, kTimesTwo = 1u << 18, kSign = 1u << 19,
                   kAbs = 1u << 20, kDivideShift = 21, kClamp = 1u << 24;

// Gives null for a missing or empty loop stack. LowerRelative then falls back to the plain
// instruction list, while EmitIndexedLoad treats it as a failure.
IlLoopRecord* Innermost(GrowArray* loops) {
  return loops && loops->size ? reinterpret_cast<IlLoopRecord*>(loops->data[loops->size - 1]) : nullptr;
}

// The loop's counter indexes registers: its header keeps the last counter value in range.
void MarkIndexed(IlLoopRecord* loop) {
  loop->indexed = true;
  // The downcast is valid only once IsLoopHeader has confirmed the block's kind, and the loop
  // record may have no block at all.
  if (loop->block && loop->block->IsLoopHeader()) static_cast<LoopHeaderBlock*>(loop->block)->counterIndexing = 1;
}

// The value that the steps from the constant selects on read and write.
struct SourceValue {
  ShaderGraph* g;
  IlEmit e;
  uint32_t* token;
  VirtualReg* operand;   // what the token names now
  uint32_t operandSel;   // the operand's selects as an IR swizzle
  // Null until a step first writes a result. That one state decides where Read takes its source
  // from, and at the end whether the token has to be rewritten to name this register.
  VirtualReg* s = nullptr;

  uint32_t* Mod() const { return (*token & IlToken::kModifier) ? token + 1 : nullptr; }
  VirtualReg* Scratch() {
    if (!s) s = g->TakeScratch();
    return s;
  }
  // Binds source slot of i to the value: the operand with its selects the first time, S after.
  void Read(IrInst* i, uint32_t slot) {
    // Once S exists the selects have already been applied by the instruction that filled it, so
    // its lanes are read straight. Applying operandSel again would swizzle twice.
    if (s) {
      i->BindOperandReg(slot, s);
      i->SetOperandSwizzle(slot, kSelIdentity);
      return;
    }
    i->BindOperandReg(slot, operand);
    i->SetOperandSwizzle(slot, operandSel);
  }
  IrInst* Unary(uint32_t op, uint32_t mask) {
    IrInst* i = IrInst::CreateDestSrc(op, nullptr, mask, nullptr, kSelIdentity, e.C());
    // The source must be bound before Scratch() is called. Scratch() sets s, and Read would then
    // bind the still unwritten scratch register instead of the operand.
    Read(i, 1);
    i->BindOperandReg(0, Scratch());
    i->ops[0].SetSelector(mask);
    return e.Put(i);
  }
  // The value is source 1 and the literal source 2. The instruction is returned after it is placed
  // so that the caller can still adjust it, as the complement does by negating source 1.
  IrInst* Binary(uint32_t op, uint32_t mask, uint32_t literal, bool negateLiteral) {
    IrInst* i = IrInst::CreateDestSrc2(op, nullptr, mask, nullptr, kSelIdentity, nullptr, kSelIdentity, e.C());
    Read(i, 1);
    e.SetFloat(i, 2, literal);
    i->SetSourceNeg(2, negateLiteral);
    i->BindOperandReg(0, Scratch());
    i->ops[0].SetSelector(mask);
    return e.Put(i);
  }
};

// Turns one bit per component into a write mask with one byte per lane, where 0 writes the lane
// and 1 leaves it alone. Bits 0101 (x and z) give 0x01000100, and bits 1111 give 0.
uint32_t ComponentsMask(uint32_t bits) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c) m |= ((bits >> c) & 1 ? 0u : 1u) << (8 * c);
  return m;
}

// Steps 2 and 3: relative addressing by the loop counter or the address register.
VirtualReg* LowerRelative(ShaderGraph* g, InstrList* list, uint32_t* token, const IlOperandParts& parts,
                          GrowArray* loops) {
  CompileContext& c = *g->context;
  uint32_t ilType = IlToken::RegType(*token);
  int32_t n = IlToken::RegisterNumber(*token, &c);
  uint32_t rel = *parts.part[0].relative[0];
  // Bit 16 of the relative word chooses the loop counter. Without it, the word names an address
  // register in its low 16 bits and a component in bits 17 to 19.
  if (rel & (1u << 16)) {
    int32_t addrType, valueType;
    uint32_t* counter;
    switch (ilType) {
      case 1: addrType = 45; valueType = 62; counter = &c.loopConstCounter; break;
      case 5: addrType = 46; valueType = 63; counter = &c.loopInputCounter; g->readsLoopIndexedInput = true; break;
      case 12: case 15: case 17:
        addrType = 46; valueType = 63; counter = &c.loopInputCounter;
        g->flags[0] |= 0x10;
        g->rememberedInputType = g->TargetTableEntry(ilType);
        break;
      case 30: addrType = 78; valueType = 30; counter = &c.loopTempCounter; g->readsLoopIndexedTemp = true; break;
      // The switch relies on Fail not returning, since the address type, value type and counter
      // have no value on this path.
      default: c.Fail(kIcNoTableEntry, -1);
    }
    // One number is shared by the address register written here and the value register returned
    // below, which is what pairs them. Advancing the counter for each read keeps two reads from
    // sharing a pair.
    int32_t k = int32_t(++*counter);
    VirtualReg* address = g->Reg(addrType, k);
    address->recordedNumber = (*token & IlToken::kImmediate) ? parts.part[0].immediate : n;
    IrInst* i = IrInst::CreateDestSrc(127, address, kMaskAll, g->Reg(44, 0), kSelXXXX, c);
    // Inside a loop the address instruction goes into the block recorded for the innermost loop,
    // not at the point of the read. Outside a loop it joins the current list and a graph flag
    // records the case.
    if (IlLoopRecord* loop = Innermost(loops)) {
      MarkIndexed(loop);
      g->AppendInstrToBlock(i, loop->block);
    } else {
      list->Append(i);
      g->flags[0] |= 0x8000000;
    }
    return g->Reg(valueType, k);
  }
  // Addressing through the address register is accepted for IL type 1 alone. Targets that do not
  // read literal references get an ordinary load into a register instead of the indexed read built
  // below.
  if (ilType != 1) c.Fail(15, -1);
  if (!c.target->ReadsLiteralRefs()) return g->LoadConstRegister(list, token, parts.part[0].relative[0]);
  int32_t k = int32_t(++c.addrIndexedCounter);
  VirtualReg* address = g->Reg(43, k);
  address->recordedNumber = n;
  // The read carries its base constant in its allocation value: the emitter's select is that
  // constant, offset by the address register.
  address->allocValue = n;
  // For example, the relative word 0x00040003 reads register 3 of type 42, with component 2
  // splatted to all lanes. The base constant is a source as well, so the instruction refers to it
  // directly.
  IrInst* i = IrInst::CreateDestSrc2(129, address, kMaskAll, g->Reg(42, int32_t(rel & 0xFFFF)),
                                     Splat((rel >> 17) & 7), g->Reg(2, n), kSelIdentity, c);
  if (rel >> 24) i->word |= kIrWordByteFlag;
  list->Append(i);
  // The operand reads what the read writes: IL type 61 names it (the register maps take 61 to 43).
  return address;
}

// Step 6: register types read through memory or an index.
VirtualReg* ReadSpecial(ShaderGraph* g, InstrList* list, uint32_t* token, const uint32_t* end,
                        const IlOperandParts& parts, GrowArray* loops) {
  uint32_t ilType = IlToken::RegType(*token);
  uint32_t rel = IlToken::Relative(*token);
  // A null result means the token can be read directly. The type is taken from the token again, so
  // a type 31 operand that the caller has just turned into type 1 falls through to the default.
  switch (ilType) {
    case 48: return g->ReadRingInput(list, &parts, false);
    case 51: return g->ReadRingInput(list, &parts, true);
    case 49: return g->ReadRingInputIndexed(list, &parts);
    case 33:
      // This test has to come before the two-part one, because for this stage and shader type the
      // ring read applies whether or not the operand has two parts.
      if (g->stageWord == 1 && g->shaderType == 4) return g->ReadRingInput(list, &parts, false);
      if (*token & IlToken::kTwoPart)
        return g->inputKind < 5 || g->inputKind > 36 ? g->ReadStageInput(list, &parts) : g->ReadBufferInput(list, &parts);
      if (rel == 2) return g->ReadIndexedTemp(list, &parts);
      return nullptr;
    case 30: case 31: case 37: case 38: case 54:
      return g->TranslateIndexedOperand(list, token, end, loops);
    case 35:
      return rel == 2 ? g->TranslateIndexedOperand(list, token, end, loops) : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

// Returns the register that holds the value, or null when no code was needed and the token itself
// names the operand. The token is edited in place, so callers must use it as it stands afterwards.
// Addressing is resolved first; then the modifiers run in a fixed order, each step reading the
// result of the one before through SourceValue.
VirtualReg* ShaderGraph::TranslateSourceOperand(InstrList* list, uint32_t* token, const uint32_t* end,
                                                GrowArray* loops, uint32_t ilInstr, uint32_t position) {
  CompileContext& c = *context;
  ChipInfo* t = c.target;
  IlOperandParts parts;
  ParseIlOperand(token, end, &parts, c);
  uint32_t ilType = IlToken::RegType(*token);
  t->NoteIlRegisterType(ilType);
  // With feature bit 7 every read of register type 16 names its register 15, as the operand
  // templates read it.
  if (ilType == 16 && (t->featureWord & 0x80)) IlToken::SetRegisterNumber(token, 15);
  if (ilType == 1 && !t->ReadsLiteralRefs()) t->OnLiteralRefHelper(c);
  // Held in a local because the token's relative bits are cleared once the operand is reached, and
  // the test for an indexed read further down still needs the original mode.
  uint32_t rel = IlToken::Relative(*token);
  VirtualReg* reached = nullptr;
  if (rel == 1) {
    reached = LowerRelative(this, list, token, parts, loops);
  } else if (rel == 0 && ilType == 1 && !t->ReadsLiteralRefs()) {
    reached = LoadConstRegister(list, token, nullptr);
  }
  if (!reached && ilType == 31 && !(t->featureWord & 0x8)) {
    // The buffer number is the word after the operand token (and its modifier); it must belong to
    // this instruction.
    const uint32_t* word = token + ((*token & IlToken::kModifier) ? 2 : 1);
    if (word >= end) c.Fail(kIcTranslate, -1);
    int32_t number = int32_t(*word & 0xFFFF);
    *token = (*token & ~(0x3Fu << 16)) | (1u << 16);
    IlToken::SetRegisterNumber(token, number);
    ilType = 1;
  }
  if (!reached) reached = ReadSpecial(this, list, token, end, parts, loops);
  // The register now holds the addressed value, so the relative field and the two-part flag must
  // go. A later reader would otherwise try to address the operand again.
  if (reached) *token &= ~(3u << 23) & ~IlToken::kTwoPart;
  if (reached && reached->type == 0) {
    *token = (*token & ~(0x3Fu << 16)) | (4u << 16);
    IlToken::SetRegisterNumber(token, reached->number);
  } else if (reached && rel == 1 && reached->type == 43) {
    // An expansion program binds its operands from the tokens: they must name the indexed read.
    *token = (*token & ~(0x3Fu << 16)) | (61u << 16);
    IlToken::SetRegisterNumber(token, reached->number);
  }

  // Modifiers start from the register just reached or, failing that, from the one the possibly
  // rewritten token maps to. This must therefore follow all the token edits above.
  SourceValue v{this, IlEmit{this, list, nullptr}, token,
                reached ? reached : Reg(TargetTableEntry(IlToken::RegType(*token)), IlToken::RegisterNumber(*token, &c)),
                kSelIdentity};
  uint32_t* mod = v.Mod();
  // Without a modifier word there are no selects, negations or other steps to apply, so the result
  // of the addressing is final, null included.
  if (!mod) return reached;
  // Readers of the operand apply its selects; the token keeps them until code is emitted.
  v.operandSel = IlSelectSwizzle(*mod);
  bool splatLiteral = false;

  // Constant selects.
  uint32_t literalBits = 0, values[4] = {};
  bool allSame = true;
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t sel = IlToken::SourceSelect(*mod, k);
    if (sel == 4 || sel == 5) {
      // Select 4 stands for the constant 0.0 and select 5 for 1.0. Selects (x, y, 0, 1) give
      // literalBits 1100 and the values {0, 0, 0, 1.0}.
      literalBits |= 1u << k;
      values[k] = sel == 5 ? kOne : 0;
    }
    allSame &= sel == IlToken::SourceSelect(*mod, 0);
  }
  uint32_t negates = IlToken::SourceNegateBits(token);
  // Each component's negate flag is the top bit of its own nibble, so 0x8888 means all four.
  // Anything else that is not zero negates some lanes only and needs code of its own.
  bool partialNegate = negates != 0 && negates != 0x8888u;
  if (literalBits) {
    // The copy writes all four lanes, so it must come before the literals. With selects (x, y, 0,
    // 1), S first receives the operand and then z and w are overwritten. When all four selects are
    // the same constant and negation is not partial, the literal move fills S alone and no copy is
    // needed.
    if (!(allSame && !partialNegate)) v.Unary(kIrMov, kMaskAll);
    IrInst* lit = IrInst::CreateDestSrc(kIrMov, v.Scratch(), ComponentsMask(literalBits), nullptr, kSelIdentity, c);
    // Each literal lane reads its own entry of values; the lanes this move does not write are
    // marked as reading nothing.
    uint32_t sel = kSelNoneRead;
    for (uint32_t k = 0; k < 4; ++k)
      if (literalBits & (1u << k)) sel = (sel & ~(0xFFu << (8 * k))) | (k << (8 * k));
    lit->SetOperandSwizzle(1, sel);
    lit->SetSourceLiteralBits(this, 1, values);
    v.e.Put(lit);
    // Every lane then holds the same constant, so the rewritten token may select x four times. In
    // other cases the lanes already stand in their selected order and the token gets identity
    // selects.
    splatLiteral = allSame && !partialNegate;
  }

  // Complement, bias, times two.
  if (*mod & kComplement) v.Binary(kIrAdd, kMaskAll, kOne, false)->SetSourceNeg(1, true);
  bool bias = *mod & kBias, two = *mod & kTimesTwo;
  if (bias && !two) v.Binary(kIrAdd, kMaskAll, kHalf, true);
  if (two && !bias) v.Binary(kIrMul, kMaskAll, kTwo, false);
  // Bias followed by doubling, (v - 0.5) * 2, equals 2v - 1 and so fits one multiply-add. A value
  // of 0.75 gives 0.5 and 0.25 gives -0.5.
  if (bias && two) {
    IrInst* mad = IrInst::CreateDestSrc3(kIrMad, nullptr, kMaskAll, nullptr, kSelIdentity, nullptr, kSelIdentity,
                                         nullptr, kSelIdentity, c);
    v.Read(mad, 1);
    v.e.SetFloat(mad, 2, kTwo);
    v.e.SetFloat(mad, 3, kOne);
    mad->SetSourceNeg(3, true);
    mad->BindOperandReg(0, v.Scratch());
    v.e.Put(mad);
  }

  // Sign: 1 where v > 0, then -1 where the result is not >= 0.
  if (*mod & kSign) {
    IrInst* gt = IrInst::CreateDestSrc3(37, nullptr, kMaskAll, nullptr, kSelIdentity, nullptr, kSelIdentity, nullptr,
                                        kSelIdentity, c);
    v.Read(gt, 1);
    // The value is also the third source, so a lane that fails the test passes through unchanged
    // for the second step. For -3 the first step leaves -3 and the second gives -1; 0 stays 0 in
    // both; 3 becomes 1 and stays 1. Both reads come before Scratch() for the same reason as in
    // Unary.
    v.Read(gt, 3);
    v.e.SetFloat(gt, 2, kOne);
    gt->BindOperandReg(0, v.Scratch());
    v.e.Put(gt);
    IrInst* ge = IrInst::CreateDestSrc3(36, v.s, kMaskAll, v.s, kSelIdentity, v.s, kSelIdentity, nullptr, kSelIdentity, c);
    v.e.SetFloat(ge, 3, kOne);
    ge->SetSourceNeg(3, true);
    v.e.Put(ge);
  }

  // Divide by a component.
  uint32_t k = (*mod >> kDivideShift) & 7;
  // The field holds the index of the dividing component, and the components below it are divided.
  // Zero means no division.
  if (k >= 1 && k <= 3) {
    // For this opcode on such targets no reciprocal is emitted: the projection member records the
    // request and the divisor is expected in w. A divisor in z is copied there by replacing the
    // top byte of the swizzle, so 0x03020100 becomes 0x02020100.
    if (t->Dim0HasW() && IlToken::Opcode(ilInstr) == 93) {
      projection = true;
      if (k == 2) {
        IrInst* mov = v.Unary(kIrMov, kMaskAll);
        uint32_t sel = mov->GetOperandSwizzle(1);
        mov->SetOperandSwizzle(1, (sel & 0x00FFFFFFu) | ((sel >> 16) & 0xFF) << 24);
      }
    } else {
      // w of the reciprocal's register takes 1 / v.k; a value already in S keeps its lanes there.
      bool inScratch = v.s != nullptr;
      // The source is captured before Scratch() can set v.s, since the lines below still need to
      // know where the undivided value lives.
      VirtualReg* value = inScratch ? v.s : v.operand;
      uint32_t valueSel = inScratch ? kSelIdentity : v.operandSel;
      // A value already in S needs a second scratch, or the reciprocal would destroy its w.
      // Otherwise S.w holds the reciprocal for a moment: the multiply reads it, and the final move
      // then overwrites it with the operand's own w. Those instructions must keep that order.
      VirtualReg* rcpReg = inScratch ? TakeScratch() : v.Scratch();
      IrInst* rcp = IrInst::CreateDestSrc(62, rcpReg, OnlyLane(3), value, Splat((valueSel >> (8 * k)) & 3), c);
      v.e.Put(rcp);
      // Splits the lanes at the divisor. For k = 2, below becomes 0x01010000, so x and y are
      // multiplied, and rest becomes 0x00000101, so z and w are carried over undivided.
      uint32_t below = 0x01010101u, rest = 0x01010101u;
      for (uint32_t c2 = 0; c2 < 4; ++c2) {
        if (c2 < k) below &= ~(0xFFu << (8 * c2));
        else rest &= ~(0xFFu << (8 * c2));
      }
      v.e.Op2(kIrMul, v.s, below, value, valueSel, rcpReg, kSelWWWW);
      if (!inScratch) v.e.Mov(v.s, rest, value, valueSel);
    }
  }

  // Partial negation, and integer negation.
  negates = IlToken::SourceNegateBits(token);
  if (IlOpUsesDoubleSources(ilInstr, position) && negates && negates != 0x8888u)
    negates = IlToken::Negated(*mod, 1) ? 0x8888u : 0;
  bool intSources = IlOpUsesIntSources(ilInstr, position);
  // A full negation of a float source stays in the token as a source modifier. An integer source
  // always needs code, because flipping the sign bit does not negate a two's complement number.
  if ((negates && negates != 0x8888u) || (intSources && negates)) {
    uint32_t bits = 0;
    // Gathers bits 3, 7, 11 and 15 into one bit per component. 0x8080 gives 1010, and the mask
    // 0x00010001 then writes y and w only.
    for (uint32_t c2 = 0; c2 < 4; ++c2) bits |= ((negates >> (4 * c2 + 3)) & 1) << c2;
    uint32_t mask = ComponentsMask(bits);
    // The lanes that keep their sign must hold the value too.
    if (!v.s && bits != 0xF) v.Unary(kIrMov, kMaskAll);
    if (intSources) {
      if (IlToken::AbsBit(*token, mod)) {
        IrInst* abs = v.Unary(kIrMov, kMaskAll);
        abs->SetSourceAbs(1, true);
        IlToken::ClearAbs(mod);
      }
      // Computes 0 - v in the masked lanes; the other lanes of S keep the value they already hold.
      IrInst* sub = IrInst::CreateDestSrc2(204, nullptr, mask, nullptr, kSelXXXX, nullptr, kSelIdentity, c);
      v.e.SetInt(sub, 1, 0);
      v.Read(sub, 2);
      sub->BindOperandReg(0, v.Scratch());
      sub->ops[0].SetSelector(mask);
      v.e.Put(sub);
    } else {
      IrInst* neg = v.Unary(kIrMov, mask);
      neg->SetSourceNeg(1, true);
    }
    // The sign is now part of the value in S, so leaving the flags set would negate it again.
    IlToken::ClearNegates(mod);
  }

  // Source clamp: a full negation and the absolute value ride on the move.
  if (*mod & kClamp) {
    // The clamp must see the final value, so the sign and absolute value still in the modifier are
    // applied by this same move and then cleared. Left in the token, they would act on the clamped
    // result instead.
    IrInst* mov = v.Unary(kIrMov, kMaskAll);
    mov->clamp = 1;
    if (IlToken::SourceNegateBits(token) == 0x8888u) mov->SetSourceNeg(1, true);
    if (*mod & kAbs) mov->SetSourceAbs(1, true);
    IlToken::ClearNegates(mod);
    IlToken::ClearAbs(mod);
  }

  *mod &= ~(kComplement | kBias | kTimesTwo | kSign | (7u << kDivideShift) | kClamp);
  // With no scratch register written, the token keeps its own selects, and any full negation or
  // absolute value is still there for its reader to apply.
  if (!v.s) return reached;
  if (splatLiteral) IlToken::SetSelects(mod, 0, 0, 0, 0);
  else IlToken::SetSelects(mod, 0, 1, 2, 3);
  *token = (*token & ~(0x3Fu << 16) & ~(3u << 23) & ~IlToken::kTwoPart) | (4u << 16);
  IlToken::SetRegisterNumber(token, v.s->number);
  return v.s;
}

// ---- indexed loads ----

VirtualReg* ShaderGraph::MoveIndexToSpecialRegister(InstrList* list, VirtualReg* index, uint32_t selector) {
  // The move may take two instructions. The optional first one must be appended ahead of the
  // second, whose destination is the register returned.
  IrInst* first = nullptr;
  IrInst* second = MoveToSpecialRegister(index, selector, 1, &first);
  if (first) list->Append(first);
  list->Append(second);
  return second->OperandReg(0);
}

VirtualReg* ShaderGraph::TranslateIndexedOperand(InstrList* list, uint32_t* token, const uint32_t* end,
                                                 GrowArray* loops) {
  IlOperandParts parts;
  ParseIlOperand(token, end, &parts, *context);
  uint32_t type = IlToken::RegType(*token);
  int32_t number = IlToken::RegisterNumber(*token, context);
  // In a two-part operand part 0 names the buffer and part 1 the index within it. A buffer chosen
  // at run time is moved to the special register; its constant offset then serves as the buffer
  // number, and type 62 makes the load read through that register.
  if (*token & IlToken::kTwoPart) {
    if (IlToken::Relative(*token) == 2) {
      IlIndexTerm buffer = IlIndexPart(this, &parts, 0);
      MoveIndexToSpecialRegister(list, buffer.reg, buffer.sel);
      number = buffer.offset;
      type = 62;
    }
    return EmitIndexedLoad(list, &parts, 1, number, type, loops);
  }
  // Type 54 is read as type 31 with a buffer number supplied by the target, so it skips the
  // adjustment and usage marking that a number from the token goes through.
  if (type == 54) {
    number = int32_t(context->target->PsbBufferNumber());
    type = 31;
  } else if (type == 31) {
    number = AdjustSlotNumber196(number);
    context->target->MarkShaderUsageMask(uint32_t(number), *context);
  }
  return EmitIndexedLoad(list, &parts, 0, number, type, loops);
}

VirtualReg* ShaderGraph::EmitIndexedLoad(InstrList* list, const IlOperandParts* parts, uint32_t indexPart,
                                         int32_t buffer, uint32_t b, GrowArray* loops) {
  CompileContext& c = *context;
  int32_t irType = b == 62 ? 93 : TargetTableEntry(b);
  uint32_t op = b == 62 || b == 31 || b == 54 || irType == 93 ? kIrConstLoad : b == 35 ? 294 : 176;
  // An operand with fewer parts than asked for falls back to its first part as the index.
  const IlOperandPart& part = parts->part[indexPart < parts->count ? indexPart : 0];
  uint32_t rel = IlToken::Relative(*part.token);
  VirtualReg* r = TakeFresh();
  IrInst* load = IrInst::CreateDestSrc2(op, r, kMaskAll, nullptr, kSelIdentity, nullptr, kSelXXXX, c);
  auto bindBuffer = [&](int32_t n) {
    load->BindOperandReg(1, Reg(irType, n));
    // The range check keeps the shift within the 32-bit mask; buffers outside 0 to 31 are not
    // recorded here.
    if (irType == kRegTypeIndexed && n >= 0 && n < 32) usedBuffers |= 1u << n;
    if (irType == 93) resourceWord |= 1;
  };
  if (rel == 2) {
    IlIndexTerm index = IlIndexPart(this, parts, indexPart);
    if (op == 294) {
      load->BindOperandReg(1, Reg(irType, -1));
      load->BindOperandReg(2, index.reg);
      load->SetOperandSwizzle(2, index.sel);
    } else {
      bindBuffer(buffer);
      VirtualReg* scaled = ScaleIndex(b, index.reg, index.sel, list, index.offset);
      load->BindOperandReg(2, scaled);
      // When ScaleIndex had nothing to do it returns the index register itself, and the original
      // select still applies. A scratch result is read from x.
      load->SetOperandSwizzle(2, scaled == index.reg ? index.sel : kSelXXXX);
    }
  } else if (rel == 1) {
    IlLoopRecord* loop = Innermost(loops);
    // Relative mode 1 takes its index from the innermost loop's counter, so it is an error outside
    // a loop or where the loop has no counter register.
    if (!loop || !loop->counterIndex) c.Fail(kIcTranslate, -1);
    MarkIndexed(loop);
    bindBuffer(buffer);
    load->BindOperandReg(2, loop->counterIndex);
  } else {
    bindBuffer(buffer);
    // A constant index on type 38 is multiplied by 4 here, just as ScaleIndex does for a computed
    // one: element 3 becomes 12.
    int32_t n = IlToken::RegisterNumber(*part.token, &c) * (b == 38 ? 4 : 1);
    IlEmit{this, list, nullptr}.SetInt(load, 2, n);
  }
  load->words2[0] = uint32_t(buffer);
  // Some targets cannot take every register as the index. Such an index is copied to a scratch
  // register first, while literals are left as they are.
  if (!c.target->AcceptsIndexedSource(load, 2) && load->OperandReg(2) &&
      load->OperandRegType(2) != kRegTypeLiteral) {
    VirtualReg* s = TakeScratch();
    list->Append(IrInst::CreateDestSrc(kIrMov, s, kMaskAll, load->OperandReg(2), load->GetOperandSwizzle(2), c));
    load->BindOperandReg(2, s);
    load->SetOperandSwizzle(2, kSelXXXX);
  }
  // The load is appended last so that the scaling and copying already in the list define its index
  // first.
  list->Append(load);
  return r;
}

VirtualReg* ShaderGraph::ScaleIndex(uint32_t ilType, VirtualReg* index, uint32_t selector, InstrList* list,
                                    int32_t offset) {
  IlEmit e{this, list, nullptr};
  VirtualReg* s = nullptr;
  // For type 38 the index and the offset are both scaled by 4. Index 5 with offset 3 gives 20 + 12
  // = 32, the same as (5 + 3) * 4. Other types add the offset unscaled, and with no offset the
  // index register is returned with no code emitted.
  if (ilType == 38) {
    s = TakeScratch();
    e.Op2Int(kIrIshl, s, kMaskAll, index, selector, 2);
  }
  if (offset != 0) {
    VirtualReg* from = s ? s : index;
    uint32_t sel = s ? kSelXXXX : selector;
    if (!s) s = TakeScratch();
    e.Op2Int(kIrIadd, s, kMaskAll, from, sel, ilType == 38 ? offset * 4 : offset);
  }
  return s ? s : index;
}

VirtualReg* ShaderGraph::ReadIndexedTemp(InstrList* list, const IlOperandParts* parts) {
  IlEmit e{this, list, nullptr};
  IlIndexTerm index = IlIndexPart(this, parts, 0);
  if (!index.reg) context->Fail(kIcTranslate, -1);
  VirtualReg* s = TakeScratch();
  if (index.offset) e.Op2Int(kIrIadd, s, kMaskAll, index.reg, index.sel, index.offset);
  else e.Mov(s, kMaskAll, index.reg, index.sel);
  // A fresh number for each read keeps the slots of separate indexed reads apart. The move puts
  // the index into the slot, and the copy that follows reads the slot into an ordinary register
  // for the caller.
  VirtualReg* slot = Reg(63, int32_t(++context->indexedCounter));
  IrInst* move = IrInst::CreateDestSrc(129, slot, kMaskAll, s, kSelXXXX, *context);
  move->word |= kIrWordByteFlag;
  e.Put(move);
  VirtualReg* r = TakeFresh();
  e.Mov(r, kMaskAll, slot, kSelIdentity);
  flags[0] |= shaderType != 0 ? 0x20 : 0x8;
  return r;
}
