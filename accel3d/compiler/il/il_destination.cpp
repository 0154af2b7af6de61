// Destination lowering: what an IR destination cannot carry becomes instructions after it. The
// IR instruction writes a result register R; when anything moved R off the real destination D, a
// final move writes the written components of D from R.
#include <cstring>

#include "il_emit.h"

namespace {

constexpr uint32_t kIrMax = 22, kIrMin = 24, kIrDoubleMul = 335;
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

IrInst* ShaderGraph::EmitClamp01(VirtualReg* reg, InstrList* list) {
  IlEmit e{this, list, nullptr};
  IrInst* mx = IrInst::CreateDestSrc2(kIrMax, reg, kMaskAll, reg, kSelIdentity, nullptr, kSelIdentity, *context);
  e.SetFloat(mx, 2, 0);
  e.Put(mx);
  IrInst* mn = IrInst::CreateDestSrc2(kIrMin, reg, kMaskAll, reg, kSelIdentity, nullptr, kSelIdentity, *context);
  e.SetFloat(mn, 2, kOneBits);
  return e.Put(mn);
}

void ShaderGraph::LowerDestination(InstrList* list, const uint32_t* /*ilInstr*/, uint32_t* token, IrInst* instruction) {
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

  VirtualReg* dest = Reg(TargetTableEntry(g), r);
  if (rel == 1) {
    rememberedOutputType = dest->type;
    dest = Reg(47, int32_t(++c.relOutputCounter));
    dest->recordedNumber = r;
    *token &= ~(3u << 23);
  }
  VirtualReg* result = dest;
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
  if (zeros || ones) {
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
        EmitClamp01(result, list);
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
  if (result != dest) e.Mov(dest, written, result, kSelIdentity);
}
