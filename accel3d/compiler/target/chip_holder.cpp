// Target selection, the holders, activation by shader type and release.
#include "chip_holder.h"

#include <array>
#include <new>

#include "alu_group_model.h"
#include "chip_gen.h"

namespace {

struct MapRow {
  int32_t il, pixel, vertex, type2, ilOutput;
};
constexpr MapRow kMapRows[] = {
#define REG_TYPE_MAP_ROW(il, pixel, vertex, type2, ilOutput) {il, pixel, vertex, type2, ilOutput},
#include "reg_type_maps.inc"
#undef REG_TYPE_MAP_ROW
};
static_assert(std::size(kMapRows) == kIlRegTypeRows);

using Map = std::array<IlRegTypePair, kIlRegTypeRows>;
// The member pointer picks which column is paired with the il key, so all four maps come from one
// row list and keep the same row order. Everything is evaluated at compile time; the assertion
// above keeps the list and the array the same length.
constexpr Map MakeMap(int32_t MapRow::*column) {
  Map m{};
  for (uint32_t i = 0; i < kIlRegTypeRows; ++i) m[i] = {kMapRows[i].il, kMapRows[i].*column};
  return m;
}
constexpr Map kPixelMap = MakeMap(&MapRow::pixel);
constexpr Map kVertexMap = MakeMap(&MapRow::vertex);
constexpr Map kType2Map = MakeMap(&MapRow::type2);
constexpr Map kIlOutputMap = MakeMap(&MapRow::ilOutput);

constexpr uint32_t kCapKind6And9 = 0x02000000u;
constexpr uint32_t kCapLaterKinds = 0x01000000u | 0x08000000u;
constexpr uint32_t kMaxShaderType = 5;

// The hardware slots share one target, so activating another shader type replaces the map in that
// same object. The map in force is that of the latest activation.
void Activate(ChipInfo* target, const IlRegTypePair* map, CompileContext& c) {
  if (!target) c.Fail(kIcNoTableEntry);
  target->ilRegTypeMap = map;
  target->boolConstLimit = 256;
}

// The holder is the context's before the target is allocated, and the target is in the holder
// before its tables are: every block made so far is reachable by the release.
template <class Holder, class Target>
void Build(CompileContext& c, uint32_t slotCount) {
  Holder* holder = new (c.AllocOrFail(sizeof(Holder))) Holder();
  c.holder = holder;
  Target* target = new (c.AllocOrFail(sizeof(Target))) Target(&c);
  // All filled slots point to the same object, and ReleaseTarget compares pointers for that
  // reason. The IL holder passes 3, which leaves its type-3 slot null.
  for (uint32_t i = 0; i < slotCount; ++i) holder->slots[i] = target;
  c.target = target;
  if constexpr (requires { target->LoadTables(c); }) target->LoadTables(c);
}

}  // namespace

const IlRegTypePair* PixelRegTypeMap() { return kPixelMap.data(); }
const IlRegTypePair* VertexRegTypeMap() { return kVertexMap.data(); }
const IlRegTypePair* Type2RegTypeMap() { return kType2Map.data(); }
const IlRegTypePair* IlOutputRegTypeMap() { return kIlOutputMap.data(); }

void ChipHolder::ActivatePixel(CompileContext& c) { Activate(PixelTarget(), PixelRegTypeMap(), c); }
void ChipHolder::ActivateVertex(CompileContext& c) { Activate(VertexTarget(), VertexRegTypeMap(), c); }
void ChipHolder::ActivateType2(CompileContext& c) { Activate(Type2Target(), Type2RegTypeMap(), c); }
// Type 3 has no map of its own and borrows the vertex one.
void ChipHolder::ActivateType3(CompileContext& c) { Activate(Type3Target(), VertexRegTypeMap(), c); }
void ChipHolderIl::ActivateVertex(CompileContext& c) { Activate(VertexTarget(), IlOutputRegTypeMap(), c); }
void ChipHolderIl::ActivateType2(CompileContext& c) { Activate(Type2Target(), IlOutputRegTypeMap(), c); }

void ChipHolder::ConstructGen1(CompileContext& c) { Build<ChipHolder, ChipInfoGen1>(c, 4); }
void ChipHolder::ConstructGen2(CompileContext& c) { Build<ChipHolder, ChipInfoGen2>(c, 4); }
void ChipHolder::ConstructGen3(CompileContext& c) { Build<ChipHolder, ChipInfoGen3>(c, 4); }
void ChipHolderIl::Construct(CompileContext& c) { Build<ChipHolderIl, ChipInfoIl>(c, 3); }

void ChipHolder::ActivateGroup(uint32_t group, CompileContext& c) {
  switch (group) {
    case kSlotPixel: ActivatePixel(c); break;
    case kSlotVertexLike: ActivateVertex(c); break;
    case kSlotType2: ActivateType2(c); break;
    default: ActivateType3(c); break;
  }
}

void ChipHolder::ActivateShaderType(uint32_t shaderType, CompileContext& c) {
  // The type is checked before it is turned into a group, because the group indexes slots
  // directly.
  if (shaderType > kMaxShaderType) c.Fail(kIcNoTableEntry);
  uint32_t group = ShaderGroupOfType(shaderType);
  ChipInfo* target = slots[group];
  if (!target) c.Fail(kIcNoTableEntry);
  c.target = target;
  ActivateGroup(group, c);
  // The IL holder's fourth operation sets no map.
  if (!target->ilRegTypeMap) c.Fail(kIcNoTableEntry);
}

// The model and policy were built by placement, so each needs its destructor call before its block
// is freed. The three pointers are nulled before the target's own destructor runs, so it cannot
// see freed blocks.
void FreeTargetObject(ChipInfo* target, CompileContext& c) {
  if (!target) return;
  if (AluGroupModel* model = target->AluGroupModel()) {
    model->~AluGroupModel();
    c.FreeBlock(model);
  }
  c.FreeBlock(target->opcodeHwTable);
  if (SchedPolicy* policy = target->schedPolicy) {
    policy->~SchedPolicy();
    c.FreeBlock(policy);
  }
  target->aluGroupModel = nullptr;
  target->opcodeHwTable = nullptr;
  target->schedPolicy = nullptr;
  target->~ChipInfo();
  c.FreeBlock(target);
}

void ChipHolder::ReleaseTarget(CompileContext& c) {
  ChipInfo* vertex = VertexTarget();
  ChipInfo* pixel = PixelTarget();
  FreeTargetObject(vertex, c);
  // On targets made by Build, pixel and vertex are the same pointer, and freeing both would
  // release one object twice. The other slots hold that pointer too or are null, so they are only
  // cleared.
  if (pixel != vertex) FreeTargetObject(pixel, c);
  for (ChipInfo*& slot : slots) slot = nullptr;
}

// ---- The context's side ----

void CompileContext::MakeProvisionalTarget() {
  // LoadTables is not called for this target, so it has its limits and features but no tables from
  // that step. It keeps the constructor's kind, 5.
  provisional = new (AllocOrFail(sizeof(ChipInfoGen1))) ChipInfoGen1(this);
  target = provisional;
}

void CompileContext::ReleaseTargets() {
  // Every pointer is nulled after its release, so a second call finds nothing to free.
  // SelectTarget depends on this when it replaces an earlier selection.
  if (holder) {
    holder->ReleaseTarget(*this);
    holder->~ChipHolder();
    FreeBlock(holder);
    holder = nullptr;
  }
  // A handle whose target was never selected still holds the provisional one.
  FreeTargetObject(provisional, *this);
  provisional = nullptr;
  target = nullptr;
}

ChipInfo* CompileContext::TargetOfShaderType(uint32_t shaderType) const {
  uint32_t group = ShaderGroupOfType(shaderType);
  return holder && group < 4 ? holder->slots[group] : nullptr;
}

void CompileContext::ActivateShaderGroup(uint32_t shaderType) {
  if (holder) holder->ActivateShaderType(shaderType, *this);
  else if (ChipInfo* t = TargetOfShaderType(shaderType)) target = t;
}

void CompileContext::SelectTarget(uint32_t kind) {
  // The old targets go before the kind is checked, so a kind outside 5 to 14 leaves the context
  // with no target at all.
  ReleaseTargets();
  if (kind < 5 || kind > 14) return;
  if (kind == 14) {
    ChipHolderIl::Construct(*this);
  } else {
    if (kind <= 10) ChipHolder::ConstructGen1(*this);
    else if (kind <= 12) ChipHolder::ConstructGen2(*this);
    else ChipHolder::ConstructGen3(*this);
    target->targetKind = kind;
    // Kind 5 gets no extra bits, kinds 6 and 9 get bit 25, and kinds 7, 8 and 10 to 13 get bits 24
    // and 27. IndexedTempOpcode chooses its opcode from bits 24 and 25.
    if (kind == 6 || kind == 9) target->capabilityFlags |= kCapKind6And9;
    else if (kind != 5) target->capabilityFlags |= kCapLaterKinds;
  }
  target = holder->slots[0];
}
