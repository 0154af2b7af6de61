// Chain combining for the associative opcodes and the dispatch of the descriptors' rule hooks to
// the family rules.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "family_rules.h"
#include "family_support.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace family_rules {

bool IntegerUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool MinMaxUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool TruncationFold(IrInst* d, CompileContext& c);
bool AddMulLiteralFold(IrInst* d, CompileContext& c);
bool ArithUseLinkRule(IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool CompareUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool IndexOffsetRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool PowerUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool DotUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool MemoryUseLinkRule(IrInst* d, CompileContext& c, uint32_t* bits);
bool CompareExtraRule(IrInst* d, CompileContext& c, bool* applied);

namespace {

using namespace family_support;

constexpr uint32_t kOptionChains = 37;
constexpr uint32_t kOptionAddGuard = 97;
constexpr uint32_t kOpAdd = 17, kOpMul = 18, kOpIadd = 199, kOpIsub = 204;

IrInst* At(const GrowArray* a, uint32_t k) { return reinterpret_cast<IrInst*>(a->data[k]); }

void MoveUse(IrInst* def, IrInst* from, IrInst* to) {
  if (!def || !def->uses) return;
  def->uses->RemoveValue(reinterpret_cast<uintptr_t>(from));
  def->uses->Append(reinterpret_cast<uintptr_t>(to));
}

// The links from the top down, following each link's chain source.
GrowArray* ChainLinks(IrInst* top, int32_t length, CompileContext& c) {
  GrowArray* links = GrowArray::Create(c.PassArena(), uint32_t(length));
  IrInst* l = top;
  for (int32_t k = 0; k < length && l; ++k) {
    links->Append(reinterpret_cast<uintptr_t>(l));
    if (k + 1 < length) l = l->SourceDef(IrInst::DeeperSource(l));
  }
  return links;
}

// The leaf of a link is a literal in every component the link writes.
bool LiteralLeaf(const IrInst* l, uint32_t slot, uint32_t* values) {
  const IrInst* d = l->SourceDef(slot);
  uint32_t scratch[4];
  return d && d->IsLiteralDef() && l->SourceLiteralValues(slot, l->DestMask(), false, values ? values : scratch);
}

// The associative opcodes whose only use-link rule is chain combining.
bool HasGenericChainRule(uint32_t op) {
  switch (op) {
    case 184: case 185: case 197: case 200: case 201: case 202: case 203:
    case 250: case 251: case 252: case 253:
      return true;
    default:
      return false;
  }
}

}  // namespace

void RebalanceChain(IrInst* top, IrInst* bottom, int32_t n, CompileContext& c) {
  (void)bottom;
  if (n <= 2) return;
  GrowArray* links = ChainLinks(top, n, c);
  if (int32_t(links->size) != n) return;
  const int32_t rotations = (n - 3) / 2 + 1;
  for (int32_t r = 0; r < rotations; ++r) {
    IrInst* l = At(links, uint32_t(2 * r));
    IrInst* next = At(links, uint32_t(2 * r + 1));
    IrInst* after = At(links, uint32_t(2 * r + 2));
    const uint32_t dl = IrInst::DeeperSource(l), sl = IrInst::ShallowerSource(l);
    const uint32_t dn = IrInst::DeeperSource(next);
    // l = next op a, next = after op b  becomes  l = after op next, next = a op b.
    const IrOperand leaf = *l->Operand(sl);
    const IrOperand toAfter = *next->Operand(dn);
    const IrOperand toNext = *l->Operand(dl);
    l->SetOperand(dl, toAfter);
    l->SetOperand(sl, toNext);
    next->SetOperand(dn, leaf);
    MoveUse(leaf.def, l, next);
    MoveUse(after, next, l);
    if (leaf.def && leaf.def->block == next->block && !IrInst::Precedes(leaf.def, next)) {
      next->Unlink();
      l->block->InsertInstrBefore(l, next);
    }
  }
}

bool CombineChainConstants(OpcodeInfo*, IrInst* u, IrInst* d, CompileContext& c) {
  if (!c.OptionOn(kOptionChains) || !d || !c.graph) return false;
  ShaderGraph* g = c.graph;
  const uint32_t op = d->Opcode();
  if (c.OptionOn(kOptionAddGuard) && op == kOpAdd &&
      (IrInst::AddsShareMulForm(u, d) || IrInst::AddsShareMulForm(d, d->SourceDef(1)) ||
       IrInst::AddsShareMulForm(d, d->SourceDef(2))))
    return false;
  const int32_t threshold = c.chainLengthThreshold > 0 ? c.chainLengthThreshold : 4;
  IrInst* bottom = nullptr;
  int32_t best = 0;
  int32_t length = op == kOpIsub ? 0 : IrInst::ChainDepth(d, 0, g, &bottom, &best);
  if ((length < threshold && op == kOpIadd) || op == kOpIsub) {
    IrInst* intBottom = nullptr;
    int32_t intBest = 0;
    const int32_t intLength = IrInst::IntAddChainDepth(d, 0, g, &intBottom, &intBest);
    if (intLength > length) {
      length = intLength;
      bottom = intBottom;
    } else if (op != kOpIsub) {
      best = 0;
      length = IrInst::ChainDepth(d, 0, g, &bottom, &best);  // the integer walk re-marked the links
    }
  }
  // Lanes of a scalar-only opcode and chains through subtracts keep their shape: their selector
  // and subtrahend handling is not done here.
  if (length <= 1 || c.OpIsTransUnit(op)) return false;
  GrowArray* links = ChainLinks(d, length, c);
  if (int32_t(links->size) != length) return false;
  for (uint32_t k = 0; k < links->size; ++k)
    if (At(links, k)->Opcode() != op) return false;
  bottom = At(links, links->size - 1);
  // The bottom's leaf is its first literal source.
  if (LiteralLeaf(bottom, 1, nullptr)) IrInst::MarkDeeperRight(bottom);
  else if (LiteralLeaf(bottom, 2, nullptr)) IrInst::MarkDeeperLeft(bottom);
  uint32_t literals = 0;
  for (uint32_t k = 0; k < links->size; ++k)
    if (LiteralLeaf(At(links, k), IrInst::ShallowerSource(At(links, k)), nullptr)) ++literals;
  if (length < threshold && literals < 2) return false;

  // Every link writes the top's components and reads the next link in place.
  const uint32_t topMask = d->DestMask();
  const uint32_t inPlace = WrittenOnly(kSelIdentity, topMask);
  for (uint32_t k = 0; k + 1 < links->size; ++k) {
    IrInst* l = At(links, k);
    IrInst* next = At(links, k + 1);
    const uint32_t ds = IrInst::DeeperSource(l);
    const uint32_t through = l->GetOperandSwizzle(ds);
    for (uint32_t s = 1; s <= 2; ++s) next->SetOperandSwizzle(s, Swizzle::Compose(next->GetOperandSwizzle(s), through));
    l->SetOperandSwizzle(ds, inPlace);
    next->ops[0].SetSelector(topMask);
  }

  if (literals >= 2) {
    uint32_t run[4] = {0, 0, 0, 0};
    bool known[4] = {false, false, false, false};
    int32_t receiving = -1;
    for (uint32_t k = 0; k < links->size; ++k) {
      IrInst* l = At(links, k);
      uint32_t v[4];
      if (!LiteralLeaf(l, IrInst::ShallowerSource(l), v)) continue;
      for (uint32_t p = 0; p < 4; ++p) {
        if (!d->DestWritesComponent(p)) continue;
        if (receiving < 0) {
          run[p] = v[p];
          known[p] = true;
          continue;
        }
        const uint32_t src[5] = {0, run[p], v[p], 0, 0};
        uint32_t r = 0;
        if (known[p] && const_cast<OpcodeInfo*>(l->desc)->FoldComponent(&r, src, c)) run[p] = r;
        else known[p] = false;
      }
      if (receiving < 0) receiving = int32_t(k);
    }
    ComponentValues values{};
    for (uint32_t p = 0; p < 4; ++p) {
      // A component whose fold failed keeps the chain as it is.
      if (d->DestWritesComponent(p) && !known[p]) return false;
      values.values[p] = run[p];
      values.flags[p] = known[p] ? 0 : 1;
    }
    uint32_t sel = Swizzle::DefaultForMask(topMask);
    IrInst* literal = c.target ? c.target->MaterializeConstant(g, &values, &sel) : nullptr;
    if (!literal) return false;
    ++g->chainFoldCount;
    for (uint32_t k = links->size; k-- > uint32_t(receiving);) {
      IrInst* l = At(links, k);
      const uint32_t leaf = IrInst::ShallowerSource(l);
      if (!LiteralLeaf(l, leaf, nullptr)) continue;
      if (k == uint32_t(receiving)) {
        BindLiteral(l, leaf, literal, sel);
        continue;
      }
      // The link above reads past this one.
      IrInst* reader = At(links, k - 1);
      const uint32_t rs = IrInst::DeeperSource(reader);
      const uint32_t link = reader->GetOperandSwizzle(rs);
      ReadThrough(reader, rs, l, IrInst::DeeperSource(l), link);
      l->RemoveIfDead(c, false);
      links->data[k] = 0;
      --length;
    }
  }
  if (length >= 3) RebalanceChain(d, nullptr, length, c);
  if (length >= threshold) ++g->chainFoldCount;
  return false;
}

uint32_t ChainGate(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  if (d->sourceCount < i || (u && u->Opcode() == d->Opcode())) return 0;
  return CombineChainConstants(info, u, d, c) ? 1 : 0;
}

bool UseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  if (!d || !d->desc) return false;
  if (HasGenericChainRule(d->Opcode())) {
    *bits = ChainGate(info, u, i, d, c);
    return true;
  }
  return ArithUseLinkRule(u, i, d, c, bits) || IntegerUseLinkRule(info, u, i, d, c, bits) || MinMaxUseLinkRule(info, u, i, d, c, bits) ||
         CompareUseLinkRule(d, c, bits) || IndexOffsetRule(d, c, bits) || PowerUseLinkRule(d, c, bits) ||
         DotUseLinkRule(d, c, bits) || MemoryUseLinkRule(d, c, bits);
}

bool ExtraUseLinkRule(OpcodeInfo*, IrInst* d, CompileContext& c, bool* applied) {
  return d && d->desc && CompareExtraRule(d, c, applied);
}

bool FoldIntoUser(OpcodeInfo*, IrInst* d, CompileContext& c) {
  return d && d->desc && (TruncationFold(d, c) || AddMulLiteralFold(d, c));
}

}  // namespace family_rules
