// Destination lowering: what an IR destination cannot carry becomes instructions after it. The
// IR instruction writes a result register R; when anything moved R off the real destination D, a
// final move writes the written components of D from R.
#include <cstring>

#include "il_emit.h"

namespace {

constexpr uint32_t kIrMax = 22, kIrMin = 24, kIrDoubleMul = 335, kIrIndexedWrite = 129, kIrIndexedStore = 177,
                   kIrExport = 272;
constexpr uint32_t kExportKind = 41;
constexpr uint32_t kIrRingSub = 204, kIrRingAddress = 375, kIrRingWrite = 374, kIrRingDone = 370;
constexpr uint32_t kOneBits = 0x3F800000u;
constexpr uint32_t kClampBit = 1u << 8;
constexpr uint32_t kShiftBits = 0xFu << 9;

uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

bool IsDoublePrecision(const ChipInfo* t, uint32_t opcode) {
  if (opcode == 336) return false;
  const OpcodeHwRow* row = t->HwRow(opcode);
  return row && (row->unitClass == 10 || row->unitClass == 11);
}

// The components whose mode is m, as a write selector.
uint32_t ModeMask(uint32_t mod, uint32_t m) {
  uint8_t b[4];
  for (uint32_t c = 0; c < 4; ++c) b[c] = ((mod >> (2 * c)) & 3) == m ? 0 : 1;
  return MakeSelector(b[0], b[1], b[2], b[3]);
}

}  // namespace

IrInst* ShaderGraph::EmitClamp01(VirtualReg* reg, InstrList* list, uint32_t mask) {
  IlEmit e{this, list, nullptr};
  IrInst* mx = IrInst::CreateDestSrc2(kIrMax, reg, mask, reg, kSelIdentity, nullptr, kSelIdentity, *context);
  e.SetFloat(mx, 2, 0);
  e.Put(mx);
  IrInst* mn = IrInst::CreateDestSrc2(kIrMin, reg, mask, reg, kSelIdentity, nullptr, kSelIdentity, *context);
  e.SetFloat(mn, 2, kOneBits);
  return e.Put(mn);
}

void ShaderGraph::LowerDestination(InstrList* list, const uint32_t* /*ilInstr*/, uint32_t* token, IrInst* instruction,
                                   const uint32_t* end) {
  CompileContext& c = *context;
  ChipInfo* t = c.target;
  IlEmit e{this, list, nullptr};
  uint32_t g = IlToken::RegType(*token);
  t->NoteIlRegisterType(g);
  uint32_t rel = IlToken::Relative(*token);
  int32_t r = g == 34 && rel == 2 ? -1 : IlToken::RegisterNumber(*token, &c);
  bool hasMod = (*token & IlToken::kModifier) != 0;
  uint32_t* mod = hasMod ? &token[1] : nullptr;
  uint32_t modes = hasMod ? *mod & 0xFF : 0x55;

  bool memory = g == 30 || g == 37 || g == 38;
  // An index operand is read before anything rewrites the token.
  IlIndexTerm index;
  if (rel == 2 && (memory || g == 34)) {
    if (!end) c.Fail(kIcTranslate, -1);
    IlOperandParts parts;
    ParseIlOperand(token, end, &parts, c);
    index = IlIndexPart(this, &parts, 0);
  }
  VirtualReg* dest = Reg(TargetTableEntry(g), r);
  if (rel == 1 && !memory) {
    rememberedOutputType = dest->type;
    dest = Reg(47, int32_t(++c.relOutputCounter));
    dest->recordedNumber = r;
    *token &= ~(3u << 23);
  }
  // Writes that become a store, an export or an indexed write need the value in a register first.
  bool exported = g == 34 && shaderType == 2 && rel != 1;
  bool ring = g == 34 && shaderType == 4 && rel != 1;
  bool indexedOut = g == 34 && (shaderType == 0 || shaderType == 5) && rel == 2;
  VirtualReg* result = memory || exported || indexedOut || ring ? TakeScratch() : dest;
  uint32_t opcode = instruction->Opcode();
  bool multiplied = false;
  uint32_t computed = hasMod ? ModeMask(modes, 1) : kMaskAll;  // what the instruction itself writes

  // Shift codes past 6 have no factor and stay no shift.
  uint32_t shift = hasMod ? (*mod >> 9) & 0xF : 0;
  if (shift >= 1 && shift <= 6) {
    uint32_t low = 0, high = 0;
    double factor = ShiftCodeToDouble(shift, &low, &high);
    int32_t encoding = 0;
    if (t->OutputScaleEncoding(opcode, float(factor), &encoding)) {
      instruction->outputScale = encoding;
    } else {
      result = TakeFresh();
      multiplied = true;
      bool wide = IsDoublePrecision(t, opcode);
      IrInst* mul = IrInst::CreateDestSrc2(wide ? kIrDoubleMul : kIrMul, result, computed, result, kSelIdentity,
                                           nullptr, kSelIdentity, c);
      if (wide) {
        const uint32_t words[4] = {low, high, low, high};
        mul->SetSourceLiteralBits(this, 2, words);
      } else {
        e.SetFloat(mul, 2, FloatBits(float(factor)));
      }
      list->Append(mul);
    }
  }
  if (hasMod) *mod &= ~kShiftBits;
  instruction->BindOperandReg(0, result);

  // The instruction writes the mode-1 components; the constant modes write theirs after it.
  bool zeros = false, ones = false;
  for (uint32_t k = 0; k < 4; ++k) {
    zeros |= ((modes >> (2 * k)) & 3) == 2;
    ones |= ((modes >> (2 * k)) & 3) == 3;
  }
  instruction->ops[0].SetSelector(computed);
  if (IlToken::DestForcesConstant(token)) {
    if (result == dest) {
      result = TakeScratch();
      instruction->BindOperandReg(0, result);
    }
    IrInst* after = instruction;
    if (zeros) after = e.Put(IrInst::CreateDestSrc(kIrMov, result, ModeMask(modes, 2), nullptr, kSelIdentity, c));
    if (zeros) e.SetFloat(after, 1, 0);
    if (ones) {
      IrInst* one = e.Put(IrInst::CreateDestSrc(kIrMov, result, ModeMask(modes, 3), nullptr, kSelIdentity, c));
      e.SetFloat(one, 1, kOneBits);
    }
  }
  // The written components of the final write: every component whose mode is not 0.
  uint8_t w[4];
  for (uint32_t k = 0; k < 4; ++k) w[k] = ((modes >> (2 * k)) & 3) == 0 ? 1 : 0;
  uint32_t written = hasMod ? MakeSelector(w[0], w[1], w[2], w[3]) : kMaskAll;

  if (hasMod && (*mod & kClampBit)) {
    if (t->RegTypeAcceptsClamp(dest->type)) {
      if (!t->SupportsInstrClamp()) {
        // Only what this instruction writes: the other components of a register written in
        // place keep their values, whatever their range.
        EmitClamp01(result, list, written);
      } else if (t->OpcodeAcceptsClamp(opcode) && !multiplied) {  // the constants 0.0 and 1.0 need no clamp
        instruction->clamp = 1;
      } else {
        VirtualReg* s = TakeScratch();
        IrInst* mov = e.Mov(s, written, result, kSelIdentity);
        mov->clamp = 1;
        result = s;
      }
    }
    *mod &= ~kClampBit;
  }
  // 6. Outputs by shader type, and the memory-backed register types.
  if (memory) {
    StoreIndexed(e, g, dest, written, result, rel, index, r);
  } else if (exported) {
    ExportOutput(e, written, result, rel == 2 ? &index : nullptr, r);
  } else if (ring) {
    WriteRingOutput(e, dest, written, result, rel == 2 ? &index : nullptr, r);
  } else if (indexedOut) {
    // An indexed output: the index goes with the write, which the build expands per register.
    VirtualReg* slot = Reg(63, int32_t(++c.indexedCounter));
    VirtualReg* at = TakeScratch();
    e.SetTerm(at, index);
    IrInst* w = e.Put(IrInst::CreateDestSrc2(kIrIndexedWrite, slot, written, result, kSelIdentity, at, kSelXXXX, c));
    w->word |= kIrWordByteFlag;
  } else if (result != dest) {
    e.Mov(dest, written, result, kSelIdentity);
  }
  if (g == 34 && (shaderType == 0 || shaderType == 5) && (flags[0] & 0x100000) && rel != 2) {
    // The second location of the output: the next register of its type. A relative output's
    // registers are numbered by the counter, so its second location takes the next one, recording
    // the next output.
    VirtualReg* second = Reg(dest->type, r + 1);
    if (rel == 1) {
      second = Reg(47, int32_t(++c.relOutputCounter));
      second->recordedNumber = r + 1;
    }
    e.Mov(second, written, result, kSelIdentity);
  }
  if (rel == 2) *token &= ~(3u << 23);
}

// The memory-backed types store through their index: a literal, the loop counter (through an
// address made by opcode 127) or a scaled index register.
void ShaderGraph::StoreIndexed(IlEmit& e, uint32_t g, VirtualReg* dest, uint32_t written, VirtualReg* result,
                               uint32_t rel, const IlIndexTerm& index, int32_t r) {
  CompileContext& c = *context;
  IrInst* store = IrInst::CreateDestSrc2(kIrIndexedStore, dest, written, result, kSelIdentity, nullptr, kSelXXXX, c);
  if (rel == 1) {
    VirtualReg* address = Reg(78, int32_t(++c.loopTempCounter));
    address->recordedNumber = r;
    e.Put(IrInst::CreateDestSrc(127, address, kMaskAll, Reg(44, 0), kSelXXXX, c));
    store->BindOperandReg(2, address);
  } else if (rel == 2) {
    VirtualReg* scaled = index.reg ? ScaleIndex(g, index.reg, index.sel, e.list, index.offset) : nullptr;
    if (scaled) {
      store->BindOperandReg(2, scaled);
      store->SetOperandSwizzle(2, scaled == index.reg ? index.sel : kSelXXXX);
    } else {
      e.SetInt(store, 2, (index.literal + index.offset) * (g == 38 ? 4 : 1));
    }
  } else {
    e.SetInt(store, 2, r * (g == 38 ? 4 : 1));
  }
  e.Put(store);
}

// Type-2 outputs leave through an export to register type 49, export kind 41; an index that the
// target refuses as a source is moved into a scratch register first.
void ShaderGraph::ExportOutput(IlEmit& e, uint32_t written, VirtualReg* result, const IlIndexTerm* index, int32_t r) {
  CompileContext& c = *context;
  IrInst* x = IrInst::CreateDestSrc(kIrExport, Reg(49, r < 0 ? 0 : r), written, result, kSelIdentity, c);
  x->classData[4] = kExportKind;
  if (index) {
    VirtualReg* scaled = index->reg ? ScaleIndex(34, index->reg, index->sel, e.list, index->offset) : nullptr;
    if (scaled) {
      x->AppendSourceReg(scaled);
      x->SetOperandSwizzle(2, scaled == index->reg ? index->sel : kSelXXXX);
    } else {
      x->sourceCount = 2;
      e.SetInt(x, 2, index->literal + index->offset);
    }
    if (!c.target->AcceptsIndexedSource(x, 2) && x->OperandRegType(2) != kRegTypeLiteral) {
      VirtualReg* s = TakeScratch();
      e.Mov(s, kMaskAll, x->OperandReg(2), x->GetOperandSwizzle(2));
      x->BindOperandReg(2, s);
      x->SetOperandSwizzle(2, kSelXXXX);
    }
  }
  e.Put(x);
}

// Type-4 outputs go to the output ring: the element's byte offset from ring base C, made relative
// to ring base A and counted in words, addresses the write.
void ShaderGraph::WriteRingOutput(IlEmit& e, VirtualReg* dest, uint32_t written, VirtualReg* result,
                                  const IlIndexTerm* index, int32_t r) {
  CompileContext& c = *context;
  if (!ringBase[0] || !ringBase[2]) SetupRingType4();
  VirtualReg* v = TakeFresh();
  if (index && index->reg) {
    IlIndexTerm element = *index;
    e.SetTerm(v, element);
    e.Op2Int(kIrImul, v, kMaskX, v, kSelXXXX, 16);
  } else {
    e.MovInt(v, kMaskX, (index ? index->literal + index->offset : r) * 16);
  }
  e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, ringBase[2], kSelXXXX);
  e.Op2(kIrRingSub, v, kMaskX, v, kSelXXXX, ringBase[0], kSelXXXX);
  e.Op2Int(kIrIshr, v, kMaskX, v, kSelXXXX, 2);
  VirtualReg* address = TakeFresh();
  e.Put(IrInst::CreateDestSrc(kIrRingAddress, address, kMaskX, v, kSelXXXX, c));
  e.Put(IrInst::CreateDestSrc3(kIrRingWrite, dest, written, ringBase[0], kSelXXXX, result, kSelIdentity, address,
                               kSelXXXX, c));
  // The set-up gives the ring's end its one source slot; the address goes there.
  IrInst* done = IrInst::Create(kIrRingDone, c);
  done->BindOperandReg(1, address);
  done->SetOperandSwizzle(1, kSelXXXX);
  done->sourceCount = 1;
  e.Put(done);
}

