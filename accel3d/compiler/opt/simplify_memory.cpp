// Phase 3: a load whose components an earlier store on its memory chain wrote takes them through
// moves instead of reading memory again, and its memory operand skips stores to other elements.
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "swizzle.h"
#include "value_context.h"
#include "virtual_reg.h"
#include "worklist.h"

namespace {

constexpr uint32_t kLoad = 176, kLoadPair = 371, kStore = 181, kElementStore = 177, kMov = 48;
constexpr int32_t kRegTypeCb = 65;
constexpr uint32_t kChainSteps = 4096;  // a malformed cyclic chain ends the walk
constexpr uint32_t kSecondWordBit7 = 32 + 7;

bool IsLoad(const IrInst* i) { return i->Opcode() == kLoad || i->Opcode() == kLoadPair; }

uint32_t MemoryOperand(const IrInst* load) { return load->DescHas(kFb5, 0x40) ? 2 : 1; }

// The element an access names when its index is a known literal, else -1 (no fixed place).
int32_t Location(const IrInst* i) {
  if (i->Opcode() != kLoad && i->Opcode() != kElementStore) return -1;
  if (i->sourceCount < 2) return -1;
  const IrInst* d = i->SourceDef(2);
  if (!d) {
    const VirtualReg* r = i->OperandReg(2);
    d = r && r->defs && r->defs->size == 1 ? reinterpret_cast<const IrInst*>(r->defs->data[0]) : nullptr;
  }
  if (!d || !d->IsLiteralDef() || d->OperandRegType(0) == kRegTypeCb) return -1;
  const uint32_t c = i->Operand(2)->selector[0];
  if (c > 3 || !d->HasLiteralComponent(c)) return -1;
  const int32_t v = int32_t(reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value);
  return v < 0 ? -1 : v;
}

// Written components as bits 0-3.
uint32_t WrittenBits(const IrInst* i) {
  const uint32_t f = WriteMask::ToUsedFlags(i->DestMask());
  uint32_t bits = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if ((f >> (8 * c)) & 0xFFu) bits |= 1u << c;
  return bits;
}

// A write mask writing exactly the components in bits.
uint32_t MaskOf(uint32_t bits) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c)
    if (!((bits >> c) & 1u)) m |= 1u << (8 * c);
  return m;
}

bool IsSpecial(const IrInst* s) {
  return s->DescHas(kFb2, 0x08 | 0x10 | 0x40) || s->DescHas(kFb1, 0x80) || s->DescHas(kFb4, 0x04);
}

}  // namespace

IrInst* IrInst::FindForwardingStore(IrInst* L, IrInst** cursor, uint32_t wanted, CompileContext&) {
  if (!IsLoad(L) || !cursor) return nullptr;
  IrInst* const start = *cursor;
  const int32_t here = Location(L);
  IrInst* p = start;
  IrInst* supplier = nullptr;
  for (uint32_t steps = 0; p && steps < kChainSteps; ++steps) {
    if (p->Opcode() == kStore) {
      supplier = p;
      break;
    }
    if (p->IsPhi()) break;
    const int32_t there = Location(p);
    if (there >= 0 && there == here) {
      if (WrittenBits(p) & wanted) {
        supplier = p;
        break;
      }
    } else if (there < 0 || here < 0) {
      // An unknown element may be the loaded one: passing over it could forward a stale value.
      break;
    }
    // The same element without a wanted component, or another known element.
    IrInst* next = p->FetchAddressDef();
    if (!next) break;
    p = next;
  }
  if (p && p != start && !L->TestFlag(kSecondWordBit7) && L->IsVisitedInPass()) *cursor = p;
  return supplier;
}

bool ValueContext::ForwardStoredValues() {
  IrInst* L = instruction;
  CompileContext& c = *context;
  ShaderGraph* g = c.graph;
  if (!L || !IsLoad(L) || !g || !L->block) return false;
  uint32_t wanted = WrittenBits(L);
  const uint32_t slot = MemoryOperand(L);
  if (!wanted || slot > L->sourceCount) return false;
  HashedValueState* worklist = g->hashedValueState;
  bool changed = false;
  IrInst* lastMove = nullptr;
  for (uint32_t rounds = 0; wanted && rounds < 4; ++rounds) {
    IrInst* start = L->SourceDef(slot);
    if (!start) break;
    IrInst* cursor = start;
    IrInst* S = IrInst::FindForwardingStore(L, &cursor, wanted, c);
    if (cursor != start) {
      L->SetSourceDef(slot, cursor, true);
      L->SetOperandNumberType(slot, cursor->OperandRegNumber(0), cursor->OperandRegType(0));
      if (sourceDefs && slot < slotCapacity) sourceDefs[slot] = cursor;
      changed = true;
    }
    if (!S) break;
    IrInst* from = nullptr;
    uint32_t sel = 0;
    bool neg = false, abs = false;
    uint32_t supplied = 0;
    if (IsSpecial(S)) {
      const int32_t t = S->OperandRegType(0);
      if (t == 80 || t == 81 || t == 91 || worklist) break;
      // The array declaration stands for content that stores off this chain may have written.
      if (S->Opcode() == kStore) break;
      ValueContext* def = g->EnsureDefaultValue(L->block, L->OperandReg(0));
      from = def ? def->instruction : nullptr;
      if (!from) break;
      supplied = wanted;
      sel = Swizzle::DefaultForMask(MaskOf(supplied));
    } else {
      supplied = wanted & WrittenBits(S);
      const uint32_t k = S->DescHas(kFb5, 0x10) ? 2 : 1;
      if (!supplied || k > S->sourceCount) break;
      from = S->SourceDef(k);
      if (!from) break;
      sel = S->GetOperandSwizzle(k);
      neg = S->SourceNeg(k);
      abs = S->SourceAbs(k);
    }
    if (L->DescHas(kFb5, 0x40)) {
      const int32_t first = Swizzle::FirstUsed(sel);
      const uint32_t b = first < 0 ? 0 : (sel >> (8 * uint32_t(first))) & 0xFFu;
      sel = b * 0x01010101u;
    }
    // Outside worklist mode the move writes the load's register after it: in SSA form its readers
    // already name the load, so the move would not reach them.
    if (!worklist && g->InSsa()) break;
    IrInst* M = IrInst::Create(kMov, c);
    M->EnsureOperand(1);
    M->SetSourceDef(1, from, true);
    M->SetOperandNumberType(1, from->OperandRegNumber(0), from->OperandRegType(0));
    M->SetOperandSwizzle(1, sel);
    M->SetSourceNeg(1, neg);
    M->SetSourceAbs(1, abs);
    M->sourceCount = 1;
    const uint32_t remaining = wanted & ~supplied;
    if (!worklist) {
      M->BindOperandReg(0, L->OperandReg(0));
      M->ops[0].SetSelector(MaskOf(supplied));
      if (L->TestFlag(kInstPinned)) M->SetFlag(kInstPinned);
      if (remaining || L->TestFlag(kInstTrailingSource)) M->SetTrailingSource(L, g->KeepsUseLists());
      L->block->InsertInstrAfter(L, M);
      g->BindInstrRegisters(M);
    } else {
      if (!g->regTable) break;
      M->BindOperandReg(0, g->regTable->Create(0, int32_t(M->id), 0));
      M->ops[0].SetSelector(MaskOf(supplied));
      if (lastMove) M->SetTrailingSource(lastMove, g->KeepsUseLists());
      L->block->InsertInstrBefore(L, M);
      g->BindInstrRegisters(M);
      worklist->NumberInstr(M);
      lastMove = M;
    }
    changed = true;
    wanted = remaining;
  }
  if (!changed) return false;
  if (worklist && lastMove) {
    if (!wanted) {
      // Nothing is left to load: the load becomes a move of what the moves gathered.
      uint32_t all = WrittenBits(L);
      L->SetOpcode(kMov);
      L->SetSourceDef(1, lastMove, true);
      L->SetOperandNumberType(1, lastMove->OperandRegNumber(0), lastMove->OperandRegType(0));
      L->SetOperandSwizzle(1, kSelIdentity);
      L->SetSourceNeg(1, false);
      L->SetSourceAbs(1, false);
      L->sourceCount = 1;
      L->ClearFlag(kInstTrailingSource);
      L->ops[0].SetSelector(MaskOf(all));
      return true;
    }
    L->SetTrailingSource(lastMove, g->KeepsUseLists());
  }
  L->ops[0].SetSelector(MaskOf(wanted));
  return true;
}
