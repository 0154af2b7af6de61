// The fetch expansions: the coordinate and extra sources copied into temporaries, the dimension
// corrections, the fetch-state record from the sampler-state and offset tokens, and the fetch
// instruction with its resource.
#include "il_fetch.h"

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "il_emit.h"
#include "il_translate.h"
#include "il_translator.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint16_t kStateDefaults[16] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr uint32_t kIrRound = 191, kIrFetch115 = 115, kIrFetch117 = 117, kIrFetch169 = 169;
constexpr uint32_t kFloatEight = 0x41000000u, kFloatHalf = 0x3F000000u;

uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) { return (word >> low) & ((1u << count) - 1); }

const IlTextureOp* FetchRow(uint32_t ilOpcode) {
  for (const IlTextureOp* row = kIlTextureOps; row->ilOpcode; ++row)
    if (row->ilOpcode == ilOpcode) return row;
  return nullptr;
}

// The resource kind a fetch records: 0, 1 or 2 for form 1, 2 or any other.
uint32_t KindOfForm(uint32_t form) { return form == 1 ? 0 : form == 2 ? 1 : 2; }

const IlTypedResource* Typed(ShaderGraph* g, uint32_t n) {
  return g->typedResources && n < g->context->target->TypedResourceCount() ? &g->typedResources[n] : nullptr;
}

void MarkResourceUsed(ShaderGraph* g, uint32_t n, bool second) {
  if (second) {
    if (g->secondResourcesUsed && n < 128) g->secondResourcesUsed->Set(n);
    return;
  }
  if (n >= 128) return;
  if (g->resourcesUsed) g->resourcesUsed->Set(n);
  if (int32_t(n) > g->highestResourceId) g->highestResourceId = int32_t(n);
}

void MarkSampler(ShaderGraph* g, uint32_t n) {
  if (n < 128) g->samplerUsage[n / 32] |= 1u << (n % 32);
}

struct Fetcher {
  Translator& t;
  ShaderGraph* g;
  CompileContext& c;
  IlEmit e;

  explicit Fetcher(Translator& tr) : t(tr), g(tr.g), c(tr.c), e{tr.g, nullptr, tr.current} {}

  // A move of the IL operand of a template row into a register; answers the register.
  VirtualReg* Copy(uint32_t row, VirtualReg* into, uint32_t mask = kMaskAll) {
    IrInst* mov = IrInst::Create(kIrMov, c);
    mov->BindOperandReg(0, into);
    mov->ops[0].SetSelector(mask);
    IlExpansion::EmitTemplate(g, row, 1, mov, t.r, t.current, nullptr);
    mov->sourceCount = 1;
    g->AppendInstrToBlock(mov, t.current);
    return into;
  }
  // The result bound to the IL destination through template 4; its copy goes after the instruction.
  void BindResult(IrInst* fetch) {
    IrInst* splat = nullptr;
    IrInst* extra = IlExpansion::EmitTemplate(g, 4, 0, fetch, t.r, t.current, &splat);
    g->AppendInstrToBlock(fetch, t.current);
    if (extra) t.after.Append(extra);
    if (splat) t.after.Append(splat);
  }
  void Bind(IrInst* i, uint32_t slot, VirtualReg* reg, uint32_t sel = kSelIdentity) {
    i->BindOperandReg(slot, reg);
    i->SetOperandSwizzle(slot, sel);
    if (slot > i->sourceCount) i->sourceCount = slot;
  }
};

}  // namespace

bool IlFetch::HasState(const IrInst* instruction) {
  const OpcodeRow* row = instruction->desc ? instruction->desc->row : nullptr;
  return row && (row->setUp == kSetUpFetch || row->setUp == kSetUpFetch3);
}

IlFetch::State* IlFetch::StateOf(Translator& t, IrInst* instruction) {
  if (!HasState(instruction)) t.c.Fail(kIcNoTableEntry, int32_t(t.Opcode()));
  auto* s = reinterpret_cast<State*>(uintptr_t(instruction->classData[3]));
  if (!s) {
    s = static_cast<State*>(t.c.ShaderArena()->AllocZeroed(1, sizeof(State)));
    for (uint32_t k = 0; k < 16; ++k) s->entries[k] = kStateDefaults[k];
    instruction->classData[3] = uint32_t(reinterpret_cast<uintptr_t>(s));
  }
  return s;
}

void IlFetch::SetSampler(State* s, uint32_t sampler) {
  s->entries[16] = uint16_t(sampler & 0xFFFF);
  s->entries[17] = uint16_t(sampler >> 16);
}

void IlFetch::RecordResource(Translator& t, IrInst* instruction, uint32_t id, bool markUsed) {
  ShaderGraph* g = t.g;
  instruction->SetResourceSlot(id);
  if (!markUsed) return;
  // The id comes from the IL: it must name an entry of the resource table.
  if (int32_t(id) > t.c.target->HighestResourceIndex() || !g->resourceTable) t.c.Fail(kIcTranslate, int32_t(id));
  if (int32_t(id) > g->highestResourceId) g->highestResourceId = int32_t(id);
  if (id < 128 && g->resourcesUsed) g->resourcesUsed->Set(id);
  const uint32_t kind = g->resourceTable[id].kind;
  instruction->classData[2] = kind == 1 ? 0 : kind == 2 ? 1 : 2;
}

void IlFetch::Fetch(Translator& t, IrInst*) {
  ShaderGraph* g = t.g;
  CompileContext& c = t.c;
  const uint32_t op = t.Opcode();
  const uint32_t token = t.Token();
  const IlTextureOp* row = FetchRow(op);
  // Row 0 belongs to another opcode: using it would fetch the wrong way.
  if (!row) c.Fail(kIcNoTableEntry, int32_t(op));
  const uint32_t flags = row->flags;
  const bool indexed = IlToken::HasExtraSourcePair(token);
  const uint32_t resource = c.target->FetchResourceNumber(token, flags & 0x20);
  const uint32_t sampler = c.target->FetchSamplerNumber(token);
  Fetcher f(t);

  if (!indexed) {
    if (ChipInfo::CompileInputBit(resource, c)) {
      // The caller has no resource there: the fetch reads as integer 0.
      IrInst* zero = IrInst::Create(kIrMov, c);
      IlExpansion::EmitTemplate(g, 0, 0, zero, t.r, t.current, nullptr);
      f.e.SetInt(zero, 1, 0);
      zero->sourceCount = 1;
      g->AppendInstrToBlock(zero, t.current);
      return;
    }
    MarkResourceUsed(g, resource, flags & 0x4000);
    if (!(flags & 0x2000)) MarkSampler(g, sampler);
  }
  const IlTypedResource* typed = indexed ? nullptr : Typed(g, resource);
  const uint32_t dimension = typed ? typed->dimension : 0;
  const bool feature30 = (c.target->featureWord >> 30) & 1;
  const bool addsTemp = (dimension == 4 && c.OptionOn(149) && op != 201) || (dimension == 12 && !feature30);

  // The instruction's opcode: with the added temporary, for an indexed resource, or the bias form.
  uint32_t irOpcode = row->irOpcode;
  if (addsTemp) irOpcode = row->irOpcode2;
  if (indexed) irOpcode = row->irOpcode3;
  if ((flags & 0x2) && ((token >> 25) & 1)) irOpcode = kIrFetch169;
  // Dimension 7 has no sampled form: the resource-information reads stand in.
  if (dimension == 7 && (irOpcode == 275 || irOpcode == 276)) irOpcode += 10;
  if (!irOpcode) c.Fail(kIcNoTableEntry, int32_t(op));

  // The fetch-state record.
  IrInst* fetch = IrInst::Create(irOpcode, c);
  // The resource-information reads carry no fetch state: theirs is filled and dropped.
  State unused{};
  State* state = HasState(fetch) ? StateOf(t, fetch) : &unused;
  SetSampler(state, sampler);
  uint32_t header = 1;
  const uint32_t samplerState = (token >> 31) ? t.r->slots[header++] : 0;
  const uint32_t offsets = ((token >> 30) & 1) ? t.r->slots[header++] : 0;
  uint32_t form = typed ? typed->form : 0;
  if (!(flags & 0x20)) {
    if (token >> 31) {
      state->entries[0] = uint16_t(g->MapSamplerCode(Bits(samplerState, 0, 3)));
      state->entries[1] = uint16_t(g->MapSamplerCode(Bits(samplerState, 3, 3)));
      state->entries[2] = uint16_t(g->MapSamplerCode(Bits(samplerState, 12, 3)));
      state->entries[5] = uint16_t(g->MapSamplerCode(Bits(samplerState, 6, 3)));
      state->entries[6] = uint16_t(g->MapSamplerCode(Bits(samplerState, 9, 3)));
      state->entries[3] = uint16_t(g->MapSamplerCode(Bits(samplerState, 15, 3)));
      state->entries[11] = uint16_t(Bits(samplerState, 18, 7));
      if (flags & 0x2) state->entries[8] = (samplerState >> 25) & 1 ? 2 : 1;
    }
    if ((token >> 30) & 1) {
      state->entries[12] = uint16_t(offsets & 0xFF);
      state->entries[13] = uint16_t((offsets >> 8) & 0xFF);
      state->entries[14] = (flags & 0x1) ? 0 : uint16_t((offsets >> 16) & 0xFF);
    }
  } else if (token >> 31) {
    if (Bits(samplerState, 2, 2)) form = Bits(samplerState, 2, 2);
    if (flags & 0x4000) fetch->classData[4] = Bits(samplerState, 0, 2);
  }
  state->entries[9] = uint16_t(((token >> 24) & 1) ^ 1);
  state->entries[7] = uint16_t(((token >> 25) & 1) ^ 1);
  if (flags & 0x2) state->entries[8] = 1;

  // The sources, each copied into a temporary.
  const IlOpRow* ilRow = c.target->IlRow(op);
  uint32_t count = (ilRow ? ilRow->operandWord & 0xFFFF : 1) + (indexed ? 2 : 0);
  static const uint32_t kRows[6] = {5, 10, 14, 15, 16, 17};
  if (count == 0 || count > 6) c.Fail(kIcTranslate, int32_t(op));
  VirtualReg* src[6] = {};
  for (uint32_t k = 0; k < count; ++k) src[k] = f.Copy(kRows[k], k == 0 ? g->TakeScratch() : g->TakeFresh());
  VirtualReg* coord = src[0];

  // The extra sources in their order; the row may not ask for more than the instruction has.
  uint32_t next = 1;
  const uint32_t plain = count - (indexed ? 2 : 0);
  auto take = [&]() -> VirtualReg* {
    if (next >= plain) c.Fail(kIcTranslate, int32_t(op));
    return src[next++];
  };
  VirtualReg* lod = (flags & 0x40) ? take() : nullptr;
  VirtualReg* second = (flags & 0x202) ? take() : nullptr;
  VirtualReg* gradA = (flags & 0x4) ? take() : nullptr;
  VirtualReg* gradB = (flags & 0x4) ? take() : nullptr;
  VirtualReg* last = (flags & 0x1000) ? take() : nullptr;

  // Corrections by the resource's dimension.
  VirtualReg* extraTemp = nullptr;
  auto roundComponent = [&](uint32_t comp) {
    f.e.Put(IrInst::CreateDestSrc(kIrRound, coord, OnlyLane(comp), coord, Splat(comp), c));
  };
  if (addsTemp && dimension == 4) {
    extraTemp = g->TakeFresh();
    f.e.MovInt(extraTemp, OnlyLane(2), 0);
  } else if (addsTemp) {
    extraTemp = g->TakeFresh();
    f.e.Mov(extraTemp, OnlyLane(2), coord, Splat(3));
  } else if (dimension == 12) {
    roundComponent(3);
    IrInst* mad = IrInst::CreateDestSrc3(kIrMad, coord, OnlyLane(2), coord, Splat(3), nullptr, kSelXXXX, coord,
                                         Splat(2), c);
    f.e.SetFloat(mad, 2, kFloatEight);
    f.e.Put(mad);
  } else if ((dimension == 8 || dimension == 9) && op != 134 && op != 351 && op != 96 && op != 201) {
    const uint32_t comp = dimension == 8 ? 1 : 2;
    roundComponent(comp);
    if (c.OptionOn(148)) {
      IrInst* add = IrInst::CreateDestSrc2(kIrAdd, coord, OnlyLane(comp), coord, Splat(comp), nullptr, kSelXXXX, c);
      f.e.SetFloat(add, 2, kFloatHalf);
      f.e.Put(add);
    }
  }

  // Extra sources copied into the coordinate.
  if ((flags & 0x80) && lod) f.e.Mov(coord, OnlyLane(2), lod, kSelXXXX);
  if ((flags & 0x100) && lod) f.e.Mov(coord, OnlyLane(3), lod, kSelXXXX);
  if ((flags & 0x800) && second) f.e.Mov(coord, OnlyLane(3), second, kSelReplicateW);
  if ((flags & 0x400) && second) f.e.Mov(coord, OnlyLane(3), second, kSelXXXX);

  // The fetch instruction's operands.
  f.Bind(fetch, 1, coord);
  uint32_t slot = 2;
  if (gradA) {
    f.Bind(fetch, slot++, gradA);
    f.Bind(fetch, slot++, gradB);
  }
  if (extraTemp) f.Bind(fetch, slot++, extraTemp);
  if (last) f.Bind(fetch, slot++, last);
  const uint32_t typedCount = c.target->TypedResourceCount();
  if (indexed) {
    // Indexed resources go under the slot after the typed ones; the bit vector has room for it.
    fetch->SetResourceSlot(typedCount);
    if (g->translationResources) g->translationResources->Set(typedCount);
    f.Bind(fetch, slot++, src[count - 2], kSelXXXX);
    f.Bind(fetch, slot++, src[count - 1], kSelXXXX);
  } else {
    fetch->SetResourceSlot(resource);
    if (resource < typedCount && g->translationResources) g->translationResources->Set(resource);
  }
  fetch->classData[2] = KindOfForm(form);
  if (op != 201) return f.BindResult(fetch);
  // IL 201 gives two values and zeros: the fetch writes a temporary that a move reads in order.
  VirtualReg* result = g->TakeFresh();
  fetch->BindOperandReg(0, result);
  fetch->ops[0].SetSelector(kMaskAll);
  g->AppendInstrToBlock(fetch, t.current);
  IrInst* move = IrInst::Create(kIrMov, c);
  f.Bind(move, 1, result, c.target->LodResultSwapped() ? MakeSelector(1, 0, 5, 5) : MakeSelector(0, 1, 5, 5));
  f.BindResult(move);
}

// Codes 50 and 51: the coordinate is source 0 in x, y and z and source 1 in w.
void IlFetch::FetchSimple(Translator& t, uint32_t code) {
  ShaderGraph* g = t.g;
  CompileContext& c = t.c;
  const uint32_t token = t.Token();
  const bool bit25 = (token >> 25) & 1;
  if (code == 50 && bit25) c.Fail(kIcNoTableEntry, int32_t(t.Opcode()));
  Fetcher f(t);
  VirtualReg* coord = g->TakeScratch();
  f.Copy(5, coord, MakeSelector(0, 0, 0, 1));
  f.Copy(10, coord, OnlyLane(3));
  IrInst* fetch = IrInst::Create(bit25 ? kIrFetch169 : kIrFetch115, c);
  State* state = StateOf(t, fetch);
  state->entries[9] = uint16_t((token >> 24) & 1);
  state->entries[7] = uint16_t(bit25);
  const uint32_t resource = Bits(token, 16, 8);
  MarkResourceUsed(g, resource, false);
  fetch->SetResourceSlot(resource);
  const IlTypedResource* typed = Typed(g, resource);
  fetch->classData[2] = KindOfForm(typed ? typed->form : 0);
  f.Bind(fetch, 1, coord);
  f.BindResult(fetch);
}

// Code 52: as code 50 with IR 117; IL 95 reads two more sources, and the result comes back into
// the IL destination through a final move.
void IlFetch::FetchGradient(Translator& t) {
  ShaderGraph* g = t.g;
  CompileContext& c = t.c;
  const uint32_t token = t.Token();
  Fetcher f(t);
  VirtualReg* coord = g->TakeScratch();
  f.Copy(5, coord, MakeSelector(0, 0, 0, 1));
  f.Copy(10, coord, OnlyLane(3));
  IrInst* fetch = IrInst::Create(kIrFetch117, c);
  State* state = StateOf(t, fetch);
  state->entries[9] = uint16_t((token >> 24) & 1);
  state->entries[7] = uint16_t((token >> 25) & 1);
  const uint32_t resource = Bits(token, 16, 8);
  MarkResourceUsed(g, resource, false);
  fetch->SetResourceSlot(resource);
  const IlTypedResource* typed = Typed(g, resource);
  fetch->classData[2] = KindOfForm(typed ? typed->form : 0);
  f.Bind(fetch, 1, coord);
  if (t.Opcode() == 95) {
    f.Bind(fetch, 2, f.Copy(10, g->TakeFresh()));
    f.Bind(fetch, 3, f.Copy(14, g->TakeFresh()));
  }
  VirtualReg* result = g->TakeFresh();
  fetch->BindOperandReg(0, result);
  fetch->ops[0].SetSelector(kMaskAll);
  g->AppendInstrToBlock(fetch, t.current);
  IrInst* back = IrInst::Create(kIrMov, c);
  IrInst* extra = IlExpansion::EmitTemplate(g, 0, 0, back, t.r, t.current, nullptr);
  f.Bind(back, 1, result);
  g->AppendInstrToBlock(back, t.current);
  if (extra) g->AppendInstrToBlock(extra, t.current);
}
