// Sinking into conditional arms: a move computed in a block that always runs moves into the one if
// arm that holds all of its users, so the other arm does not pay for it. Fetches and memory
// instructions stay where they are: moving them needs the ANY and MIRROR wrapping.
#include "compile_context.h"
#include "component_passes.h"

using namespace component_passes;

namespace {

constexpr uint32_t kBlockNoSinking = 0x40;
constexpr uint32_t kBlockNoSinkInto = 0x800;
constexpr uint32_t kInstKeptInPlace = 16;  // 0x10000

// The region blocks around a block, innermost first: the block, then each enclosing header.
uint32_t RegionChain(IrBlock* b, IrBlock** out, uint32_t max) {
  uint32_t n = 0;
  while (b && n < max) {
    out[n++] = b;
    if (b->IsEntry() || b->IsSubrEntry()) break;
    b = ShaderGraph::OuterRegionHeader(b);
  }
  return n;
}

constexpr uint32_t kMaxDepth = 64;

IrBlock* CommonRegion(IrBlock* a, IrBlock* b) {
  if (a == b) return a;
  IrBlock* ca[kMaxDepth];
  IrBlock* cb[kMaxDepth];
  const uint32_t na = RegionChain(a, ca, kMaxDepth), nb = RegionChain(b, cb, kMaxDepth);
  for (uint32_t j = 0; j < nb; ++j)
    for (uint32_t i = 0; i < na; ++i)
      if (ca[i] == cb[j]) return ca[i];
  return nullptr;
}

bool InsideIfArm(IrBlock* b) { return b && IrBlock::FindEnclosingHeader(b, nullptr) != nullptr; }

// The block a user reads the value in: a phi reads it at the end of the matching predecessor.
IrBlock* UseBlock(const IrInst* user, const IrInst* def) {
  if (!user->IsPhi()) return user->block;
  for (uint32_t k = 1; k <= user->sourceCount; ++k)
    if (user->SourceDef(k) == def) return user->block->Predecessor(k - 1);
  return nullptr;
}

IrBlock* SinkTarget(IrInst* d) {
  const uint32_t pending = d->PendingUses();
  // Users that the list does not show exactly cannot be placed: leave the value where it is.
  if (!pending || !d->uses || d->uses->size != pending) return nullptr;
  IrBlock* result = nullptr;
  for (uint32_t u = 0; u < d->uses->size; ++u) {
    auto* user = reinterpret_cast<IrInst*>(d->uses->data[u]);
    IrBlock* b = Live(user) ? UseBlock(user, d) : nullptr;
    if (!b || b->IsSubrEntry() || (b->flags & kBlockNoSinking)) return nullptr;
    if (b->IsIfHeader()) b = b->Predecessor(0);
    if (!b) return nullptr;
    result = result ? CommonRegion(result, b) : b;
    if (!result) return nullptr;
  }
  if (result->SuccessorCount() > 1) result = result->Predecessor(0);
  if (!result || result == d->block) return nullptr;
  return InsideIfArm(result) ? result : nullptr;
}

bool SinkAllowedInto(IrBlock* t) {
  for (IrBlock* b = ShaderGraph::OuterRegionHeader(t); b; b = ShaderGraph::OuterRegionHeader(b)) {
    if (b->IsIfHeader() || (b->flags & kBlockNoSinking)) return !(b->flags & kBlockNoSinkInto);
    if (b->IsEntry() || b->IsSubrEntry()) break;
  }
  return false;
}

}  // namespace

void ShaderGraph::SinkIntoArmsPass() {
  const uint32_t n = context->nextInstrId + 1;
  auto* stamped = static_cast<uint8_t*>(context->PassArena()->AllocZeroed(n, 1));
  ForEachBlock(this, [&](IrBlock* b) {
    if (b == entryBlock || !InsideIfArm(b) || !b->startMarker) return;
    for (IrListNode* node = b->endMarker->prev; node && node != b->startMarker;) {
      auto* i = static_cast<IrInst*>(node);
      node = node->prev;
      if (!Live(i)) continue;
      for (uint32_t k = 1; k <= i->sourceCount; ++k) {
        IrInst* d = i->SourceDef(k);
        if (!Live(d) || d->id >= n || stamped[d->id] || !d->block || !(d->block->flags & kBlockNoSinking)) continue;
        if (d->TestFlag(kInstKeptInPlace) || d->TestFlag(kInstPinnedDef)) continue;
        if (!d->IsMoveLike()) continue;
        stamped[d->id] = 1;
        if (d->IsMemoryOrFlagged()) continue;
        IrBlock* t = SinkTarget(d);
        if (!t || t == d->block || !SinkAllowedInto(t)) continue;
        d->UnlinkFromBlock();
        t->PrependInstr(d);
        d->SetFlag(kInstLinked);
      }
    }
  });
}

// Reads hoisted above the arms come with the MIRROR wrapping; until then they stay in place.
void ShaderGraph::HoistMemoryReadsPass() {}
