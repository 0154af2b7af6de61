// Output finishing by shader type, and the physical export registers of pixel-shader exports.
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

// Chooses the finishing steps for a shader's outputs by shader type and, for type 1, gives the
// exports their numbers. AssignPixelExports gathers the linked export instructions of the leading
// block, or of the entry block when there is none, and puts the held kinds behind the rest. It
// then walks that list once, giving each export an index or a physical register and recording the
// number in the graph's highest register and mask. Exports that need a special declaration go on
// to DeclareSpecials, which groups their components by semantic.
void ShaderGraph::FinishOutputs() {
  ChipInfo& t = *context->target;
  switch (shaderType) {
    case 0:
      t.FinishVertexExports(this);
      t.FinishExports(this);
      break;
    case 1:
      t.AssignPixelExports(this);
      break;
    case 5:
      t.FinishExports(this);
      break;
    default:
      break;
  }
}

namespace {

constexpr uint32_t kKindWord = 5, kExportWord = 6, kFlagWord = 10;
constexpr uint32_t kKindLast = 20, kKindHeldA = 27, kKindHeldB = 39, kKindHeldC = 40, kKindPrepared = 103;
constexpr uint32_t kKindExportWordTakesIndex = 41, kKindPairA = 25, kKindPairB = 26;
constexpr int32_t kRegTypePhysical = 0, kRegTypeExportIndex = 102;
constexpr uint32_t kCapabilityRegistersAboveUsable = 0x8000;

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The semantic value of component l: its channel value, or for third bytes 7 and 8 the export word
// with the two paired kinds' adjustments.
uint32_t SemanticValue(const IrInst* x, uint32_t l) {
  const uint32_t third = x->ChannelThirdByte(l);
  if (third != 7 && third != 8) return x->ChannelValue(l);
  uint32_t v = x->classData[kExportWord];
  const uint32_t kind = x->classData[kKindWord];
  // The export word is spread so that both kinds stay apart: words 0 and 1 become 0 and 2 for the
  // first kind, 1 and 3 for the second. Other words pass unchanged.
  if (kind == kKindPairA && v == 1) v = 2;
  else if (kind == kKindPairB && v == 0) v = 1;
  else if (kind == kKindPairB && v == 1) v = 3;
  return v;
}

void DeclareSpecials(ChipInfo& t, ShaderGraph* g, IrInst* x, uint32_t index) {
  const uint32_t f = x->classData[kFlagWord];
  // Bits 0 and 2 keep their place while bits 1 and 3 trade places, so 0b0010 becomes 0b1000.
  const uint32_t flagBits = (f & 1u) | ((f >> 3) & 1u) << 1 | ((f >> 2) & 1u) << 2 | ((f >> 1) & 1u) << 3;
  uint32_t covered = 0;
  for (uint32_t l = 0; l < 4; ++l) {
    if (!x->ChannelTopByte(l) || !x->DestWritesComponent(l) || (covered >> l & 1u)) continue;
    // Later components with the same third byte and value join this one's mask: if 0 and 1 match
    // and 2 differs, the calls get masks 3 and 4.
    uint32_t mask = 1u << l;
    for (uint32_t j = l + 1; j < 4; ++j)
      if (x->DestWritesComponent(j) && x->ChannelTopByte(j) && x->ChannelThirdByte(j) == x->ChannelThirdByte(l) &&
          x->ChannelValue(j) == x->ChannelValue(l))
        mask |= 1u << j;
    covered |= mask;
    if (x->classData[kKindWord] == kKindLast) continue;
    t.DeclareExport(index, ShaderGraph::ConstTableWord(x->ChannelThirdByte(l)), SemanticValue(x, l),
                    x->GetOperandSwizzle(1), flagBits, mask, x->classData[kExportWord], x->ChannelSwizzle(), g);
  }
}

}  // namespace

uint32_t ChipInfo::AssignPixelExports(ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrBlock* block = g->leadingBlock ? g->leadingBlock : g->entryBlock;
  if (!block || !block->startMarker) return 0;
  GrowArray* ordered = GrowArray::Create(c.PassArena(), 8);
  GrowArray* prepared = GrowArray::Create(c.PassArena(), 2);
  IrInst *last = nullptr, *heldA = nullptr, *heldB = nullptr;
  for (IrListNode* n = block->startMarker->next; n && n != block->endMarker; n = n->next) {
    auto* x = static_cast<IrInst*>(n);
    if (!Live(x) || !x->DescHas(kFb2, 0x10)) continue;
    const uint32_t kind = x->classData[kKindWord];
    if (kind == kKindLast) last = x;
    else if (kind == kKindHeldA) heldA = x;
    else if (kind == kKindHeldB || kind == kKindHeldC) heldB = x;
    else if (kind == kKindPrepared) prepared->Append(W(x));
    else ordered->Append(W(x));
  }
  // These are not added to the ordered list, so the loop below gives them no number and the
  // returned count leaves them out.
  PrepareSpecialExports(prepared, c);
  // Numbers are handed out in list order, so this append order is what puts the held kinds after
  // the others.
  for (IrInst* x : {heldA, heldB, last})
    if (x) ordered->Append(W(x));
  const uint32_t usable = UsableRegisterCount(c);
  uint32_t search = 0, special = 0;
  for (uint32_t k = 0; k < ordered->size; ++k) {
    auto* x = reinterpret_cast<IrInst*>(ordered->data[k]);
    const bool needsSpecial = x->NeedsSpecialExport();
    uint32_t number;
    if (HasIndexedExports() && needsSpecial) {
      if (FixedExportIndexCount() < 1) {
        number = special++;
      } else {
        number = 0;
        for (uint32_t l = 0; l < 4; ++l)
          if (x->ChannelTopByte(l)) {
            number = x->ChannelValue(l);
            break;
          }
      }
      if (number >= SpecialExportLimit(c)) c.Fail(kIcLimitReached);
      x->SetOperandNumberType(0, int32_t(number), kRegTypeExportIndex);
    } else if (x->TestFlag(kInstFixedB) && x->OperandRegType(0) == kRegTypePhysical) {
      // A negative fixed number is no register at all: it fails like one past the file.
      const int32_t fixed = x->OperandRegNumber(0);
      if (fixed < 0) c.Fail(kIcRegisterRange);
      number = uint32_t(fixed);
    } else {
      // The search starts after the last register it gave out and does not return to a lower one:
      // with 0 and 1 used it takes 2 and next starts at 3.
      uint32_t r = search;
      while (r < usable && !(g->IsPhysRegAllocatable(r) && g->IsPhysRegUnused(r))) ++r;
      if (r >= usable) c.Fail(kIcRegisterRange);
      search = r + 1;
      g->MarkPhysRegUsed(r);
      x->SetFlag(kInstFixedB);
      x->SetOperandNumberType(0, int32_t(r), kRegTypePhysical);
      number = r;
    }
    if (x->OperandRegType(0) == kRegTypePhysical && number >= usable && !(capabilityFlags & kCapabilityRegistersAboveUsable))
      c.Fail(kIcRegisterRange);
    if (int32_t(number) > g->highestExportRegister) g->highestExportRegister = int32_t(number);
    // Numbers wrap at 32, so 33 sets the same bit as 1.
    g->exportRegisterMask |= 1u << (number % 32);
    if (!needsSpecial) continue;
    // DeclareSpecials reads the export word, so the number has to be stored first.
    if (x->classData[kKindWord] == kKindExportWordTakesIndex) x->classData[kExportWord] = number;
    DeclareSpecials(*this, g, x, number);
  }
  return ordered->size;
}
