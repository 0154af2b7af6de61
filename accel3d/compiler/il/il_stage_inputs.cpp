// Stage inputs read from memory: ring and buffer addressing from driver parameters, primitive
// vertices, per-thread bases and thread indices.
#include "il_emit.h"

// Emits the IR that fetches stage inputs from memory and derives the per-thread values their
// addresses need. A reader typically turns the operand's index parts into terms, sums them with a
// base in the x lane of one register, reads through that address and returns the register holding
// the value. Reads go to the caller's instruction list, while ring bases and primitive vertices go
// to the setup block so that they are ready before them. Those shared values are built at first
// use and kept in ShaderGraph fields, so later reads reuse them.
IlIndexTerm IlIndexPart(ShaderGraph* g, const IlOperandParts* parts, uint32_t k) {
  const IlOperandPart& p = parts->part[k];
  IlIndexTerm t;
  if (IlToken::Relative(*p.token) != 2) {
    // An explicit immediate wins; without one the number field of the operand token itself is the
    // index.
    t.literal = p.hasImmediate ? p.immediate : IlToken::RegisterNumber(*p.token, nullptr);
    return t;
  }
  if (!p.relative[0]) g->context->Fail(kIcTranslate, -1);
  uint32_t index = *p.relative[0];
  t.reg = g->Reg(g->TargetTableEntry(IlToken::RegType(index)), IlToken::RegisterNumber(index, nullptr));
  // The optional second token picks the component that holds the index; without it the index is in
  // x.
  t.sel = Splat(p.relative[1] ? IlToken::SourceSelect(*p.relative[1], 0) : 0);
  t.offset = p.hasImmediate ? p.immediate : 0;
  return t;
}

// Picks where once-only set-up code goes: the entry block's first successor, or the entry block
// itself while it has none. A graph without an entry block fails.
IrBlock* IlSetupBlock(ShaderGraph* g) {
  IrBlock* e = g->entryBlock;
  if (!e) g->context->Fail(kIcInternalCheck, -1);
  return e->successors && e->SuccessorCount() ? e->Successor(0) : e;
}

namespace {

VirtualReg* ThreadIndex(ShaderGraph* g) { return g->Reg(34, 0); }

// The four words at v + 0, 4, 8, 12 into the lanes of a fresh register.
VirtualReg* ReadFourWords(const IlEmit& e, VirtualReg* v) {
  VirtualReg* x = e.g->TakeFresh();
  for (uint32_t c = 0; c < 4; ++c) {
    VirtualReg* t = e.g->TakeFresh();
    // Ring addresses count bytes, so lane c lies 4 * c further on; each lane gets its own address
    // register and v stays unchanged.
    e.Op2Int(kIrIadd, t, kMaskX, v, kSelXXXX, int32_t(4 * c));
    e.Put(IrInst::CreateDestSrc(kIrReadWord, x, OnlyLane(c), t, kSelXXXX, e.C()));
  }
  return x;
}

// Only shader types 4 and 5 have rings: a ring read in any other stage is not valid IL, and the
// type-4 set-up run for a pixel shader gave a graph that a later pass faulted on.
void EnsureRingBases(ShaderGraph* g) {
  if (g->shaderType != 4 && g->shaderType != 5) g->context->Fail(kIcTranslate, -1);
  // ringBase[1] is not tested, because it may rightly stay null after set-up.
  if (g->ringBase[2] && g->ringBase[0]) return;
  if (g->shaderType == 5) g->SetupRingType5();
  else g->SetupRingType4();
}

}  // namespace

// Computes vertex index * vertex stride + scaled element index + base, in bytes. With flag set the
// stride is known at compile time and the base is ringBase[1]; otherwise the stride comes from a
// driver parameter, chosen by shader type, and the base is ringBase[0].
VirtualReg* ShaderGraph::ReadRingInput(InstrList* list, const IlOperandParts* parts, bool flag) {
  IlEmit e{this, list, nullptr};
  ChipInfo* t = context->target;
  if (parts->count < 2) context->Fail(kIcTranslate, -1);
  VirtualReg* v = TakeFresh();
  e.SetTerm(v, IlIndexPart(this, parts, 0));
  if (flag) {
    // A ringVertexSize of 3 gives a stride of 48, so vertex 2 starts at byte 96.
    e.Op2Int(kIrImul, v, kMaskX, v, kSelXXXX, int32_t(ringVertexSize * 16));
  } else {
    bool five = shaderType == 5;
    VirtualReg* s = e.LoadParam(t->DriverParamSlot(), five ? t->ParamCElement() : t->ParamAElement());
    e.Op2(kIrImul, v, kMaskX, v, kSelXXXX, s, Splat(five ? t->ParamCComponent() : t->ParamAComponent()));
  }
  e.AddTerm(v, kMaskX, e.Scaled(IlIndexPart(this, parts, 1), 4));
  // The bases must exist before ringBase is read below; the set-up lands in the setup block, not
  // in this list.
  EnsureRingBases(this);
  VirtualReg* base = flag ? ringBase[1] : ringBase[0];
  if (!base) context->Fail(kIcTranslate, -1);  // a ring of vertex size 0 has no base B
  e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, base, kSelXXXX);
  return ReadFourWords(e, v);
}

// Takes a single index part, with no vertex stride, and addresses from the per-thread base
// ringBase[2].
VirtualReg* ShaderGraph::ReadRingInputIndexed(InstrList* list, const IlOperandParts* parts) {
  IlEmit e{this, list, nullptr};
  VirtualReg* v = TakeFresh();
  e.SetTerm(v, e.Scaled(IlIndexPart(this, parts, 0), 4));
  EnsureRingBases(this);
  e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, ringBase[2], kSelXXXX);
  return ReadFourWords(e, v);
}

// Same address scheme as the ring read, but in words and on top of a base register supplied by the
// target. One read instruction then fills all four lanes.
VirtualReg* ShaderGraph::ReadBufferInput(InstrList* list, const IlOperandParts* parts) {
  IlEmit e{this, list, nullptr};
  ChipInfo* t = context->target;
  if (parts->count < 2) context->Fail(kIcTranslate, -1);
  VirtualReg* v = TakeFresh();
  e.SetTerm(v, IlIndexPart(this, parts, 0));
  VirtualReg* q = e.LoadParam(t->DriverParamSlot(), t->ParamAElement());
  uint32_t c = t->ParamAComponent() & 3;
  // Shifted in place, in the one lane that holds the parameter: a stride of 64 bytes becomes 16
  // words, so vertex 3 starts at word 48.
  e.Op2Int(kIrIshr, q, OnlyLane(c), q, Splat(c), 2);  // bytes to words
  e.Op2(kIrImul, v, kMaskX, v, kSelXXXX, q, Splat(c));
  e.AddTerm(v, kMaskX, e.Scaled(IlIndexPart(this, parts, 1), 2));
  e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, Reg(34, t->BaseRegisterNumber(0)), t->BaseRegisterSelector(0));
  VirtualReg* x = TakeFresh();
  e.Put(IrInst::CreateDestSrc(kIrRead, x, kMaskAll, v, kSelXXXX, *context));
  return x;
}

// Chooses the access by which index parts are relative. A relative vertex goes through the
// primitive inputs, a relative element is added to the address at run time, and two literals need
// only a fixed base register with the element number stored in the instruction.
VirtualReg* ShaderGraph::ReadStageInput(InstrList* list, const IlOperandParts* parts) {
  IlEmit e{this, list, nullptr};
  ChipInfo* t = context->target;
  if (parts->count < 2) context->Fail(kIcTranslate, -1);
  bool vertexIndexed = IlToken::Relative(*parts->part[0].token) == 2;
  bool elementIndexed = IlToken::Relative(*parts->part[1].token) == 2;
  IlIndexTerm element = IlIndexPart(this, parts, 1);
  VirtualReg* v = TakeScratch();
  auto read = [&](uint32_t elementNumber) {
    // The address in v.x is consumed by the read that overwrites v, so the address must be
    // complete before this is called.
    IrInst* r = e.Put(IrInst::CreateDestSrc(kIrRead, v, kMaskAll, v, kSelXXXX, *context));
    r->classData[0] = elementNumber;
    return v;
  };
  if (vertexIndexed) {
    SetupPrimitiveInputs(list, parts, primitiveKind, v);
    // A literal element needs no address arithmetic: it travels in the instruction's classData.
    if (!elementIndexed) return read(uint32_t(element.literal));
    e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, e.Scaled(element, 2).reg, kSelXXXX);
    return read(0);
  }
  IlIndexTerm vertex = IlIndexPart(this, parts, 0);
  if (elementIndexed) {
    t->NoteIndexedInputRead(1);
    // These input kinds index a register array instead of memory, so the element index is used
    // unscaled.
    if (inputKind == 17 || inputKind == 20 || inputKind == 21) {
      e.SetTerm(v, element);
      VirtualReg* r = TakeFresh();
      e.Op2(176, r, kMaskAll, inputArray ? inputArray : Reg(64, 0), kSelIdentity, v, kSelXXXX);
      return r;
    }
    e.SetTerm(v, e.Scaled(element, 2));
    int32_t base = t->BaseRegisterNumber(vertex.literal);
    e.Op2(kIrIadd, v, kMaskX, v, kSelXXXX, Reg(34, base), t->BaseRegisterSelector(vertex.literal));
    return read(0);
  }
  if (flags[0] & kGraphShiftedInputModes) {
    // Slot 0 serves targets that use stream 0; otherwise literal vertex 2 selects slot 3. The
    // unsigned limit keeps the slot within 0 to 32 and also rejects negative values that wrap.
    uint32_t stream = t->InputsUseStream0() ? 0 : uint32_t(vertex.literal + 1);
    if (stream >= 33) context->Fail(kIcTranslate, -1);
    if (!inputFetches[stream]) {
      IrInst* d = IrInst::Create(159, *context);
      d->BindOperandReg(0, TakeFresh());
      d->classData[0] = uint32_t(element.literal);
      d->classData[1] = uint32_t(vertex.literal);
      d->classData[2] = 1;
      d->ClearFlag(15);
      // The fetch is placed in the setup block because its result register is handed to later
      // reads as well, wherever they occur.
      AppendInstrToBlock(d, IlSetupBlock(this));
      inputFetches[stream] = d;
    }
    return inputFetches[stream]->OperandReg(0);
  }
  IrInst* r = e.Put(IrInst::CreateDestSrc(kIrRead, v, kMaskAll, Reg(34, t->BaseRegisterNumber(vertex.literal)),
                                          t->BaseRegisterSelector(vertex.literal), *context));
  r->classData[0] = uint32_t(element.literal);
  // The position element takes its value from the target's instance register. The move must follow
  // the read, since both write all lanes of v and the last one counts.
  if (element.literal == positionElement) {
    uint32_t sel = kSelIdentity;
    int32_t n = t->GsInstanceRegister(&sel, *context);
    e.Mov(v, kMaskAll, Reg(34, n), sel);
  }
  return v;
}

// Lays out three consecutive regions from driver parameters A and B and the thread index T. With E
// = A * ringElementSize, ringBase[0] is T * E and the next region starts at O = B * E. ringBase[1]
// and ringBase[2] address the regions after it; the ringBase[1] region exists only when
// ringVertexSize is above zero.
void ShaderGraph::SetupRingType4() {
  IlEmit e{this, nullptr, IlSetupBlock(this)};
  ChipInfo* t = context->target;
  VirtualReg* T = ThreadIndex(this);
  VirtualReg* p = e.LoadParam(t->DriverParamSlot(), t->ParamAElement());
  paramReg = p;
  VirtualReg* E = TakeFresh();
  e.Op2Int(kIrImul, E, kMaskX, p, Splat(t->ParamAComponent()), int32_t(ringElementSize));
  ringBase[0] = TakeFresh();
  e.Op2(kIrImul, ringBase[0], kMaskX, T, kSelXXXX, E, kSelXXXX);
  VirtualReg* p2 = e.LoadParam(t->DriverParamSlot(), t->ParamBElement());
  VirtualReg* O = TakeFresh();
  e.Op2(kIrImul, O, kMaskX, p2, Splat(t->ParamBComponent()), E, kSelXXXX);
  VirtualReg* N = TakeFresh();
  vertexCountMove = e.MovInt(N, kMaskX, 0);  // patched with the vertex count later
  VirtualReg* K = TakeFresh();
  e.Op2(kIrImul, K, kMaskX, T, kSelXXXX, N, kSelXXXX);
  ringBase[2] = TakeFresh();
  if (ringVertexSize > 0) {
    // Bytes per thread in the middle region: 4 vertices of size 2 give 128. With B = 10 and E =
    // 64, O is 640, so thread 3 gets ringBase[1] = 640 + 384 = 1024.
    int32_t f = int32_t(ringVertexCount * ringVertexSize * 16);
    VirtualReg* L = TakeFresh();
    e.Op2Int(kIrImul, L, kMaskX, T, kSelXXXX, f);
    ringBase[1] = TakeFresh();
    e.Op2(kIrIadd, ringBase[1], kMaskX, O, kSelXXXX, L, kSelXXXX);
    // Skips the whole middle region: in the same example ringBase[2] is 640 + 1280 + 3 * N, where
    // N is the patched vertex count.
    e.Op2Int(kIrImul, ringBase[2], kMaskX, p2, Splat(t->ParamBComponent()), f);
    e.Op2(kIrIadd, K, kMaskX, K, kSelXXXX, O, kSelXXXX);
    e.Op2(kIrIadd, ringBase[2], kMaskX, ringBase[2], kSelXXXX, K, kSelXXXX);
  } else {
    e.Op2(kIrIadd, ringBase[2], kMaskX, O, kSelXXXX, K, kSelXXXX);
  }
}

// Here the driver supplies the region starts directly. ringBase[0] is parameter E plus D *
// ringElementSize, and ringBase[2] is parameter G plus F * thread index. ringBase[1] is not set
// here.
void ShaderGraph::SetupRingType5() {
  IlEmit e{this, nullptr, IlSetupBlock(this)};
  ChipInfo* t = context->target;
  uint32_t slot = t->DriverParamSlot();
  VirtualReg* p = e.LoadParam(slot, t->ParamDElement());
  paramReg = p;
  VirtualReg* E = TakeFresh();
  e.Op2Int(kIrImul, E, kMaskX, p, Splat(t->ParamDComponent()), int32_t(ringElementSize));
  ringBase[0] = e.LoadParam(slot, t->ParamEElement());
  e.Op2(kIrIadd, ringBase[0], kMaskX, ringBase[0], Splat(t->ParamEComponent()), E, kSelXXXX);
  VirtualReg* I = e.LoadParam(slot, t->ParamFElement());
  e.Op2(kIrImul, I, kMaskX, I, Splat(t->ParamFComponent()), ThreadIndex(this), kSelXXXX);
  ringBase[2] = e.LoadParam(slot, t->ParamGElement());
  e.Op2(kIrIadd, ringBase[2], kMaskX, ringBase[2], Splat(t->ParamGComponent()), I, kSelXXXX);
}

// Leaves T.w + T.y * factor in threadBase.x. The factor is 4 for layouts 0 to 3; above that it
// depends on threadBaseKind, whose range check protects the table lookup.
void ShaderGraph::SetupThreadBase(IrBlock* block) {
  static const uint32_t kFactor[3][2] = {{1, 1}, {3, 1}, {4, 2}};
  if (threadBaseKind > 2) context->Fail(kIcRegisterRange, -1);
  IlEmit e{this, nullptr, block};
  VirtualReg* T = ThreadIndex(this);
  threadBase = TakeFresh();
  if (threadLayout > 3) {
    // Kinds 0, 1 and 2 give factors of 8, 16 and 24; for kind 2 that is (4 + 2) * 4.
    int32_t factor = int32_t((kFactor[threadBaseKind][0] + kFactor[threadBaseKind][1]) * 4);
    e.Op2Int(kIrImul, threadBase, kMaskX, T, kSelYYYY, factor);
  } else {
    e.Op2Int(kIrIshl, threadBase, kMaskX, T, kSelYYYY, 2);
  }
  e.Op2(kIrIadd, threadBase, kMaskX, T, kSelWWWW, threadBase, kSelXXXX);
}

// On the first call, gathers the primitive's vertex registers into one or two IR 128 instructions
// in the setup block; kind matters only then. Every call then emits an indexed move that leaves
// the address of the selected vertex in destination.x. The vertex part must be relative, since
// only then does its term carry a register.
VirtualReg* ShaderGraph::SetupPrimitiveInputs(InstrList* list, const IlOperandParts* parts, uint32_t kind,
                                              VirtualReg* destination) {
  static const uint32_t kVertices[5] = {1, 2, 3, 4, 6};
  CompileContext& c = *context;
  ChipInfo* t = c.target;
  if (!primitiveInputs) {
    if (kind > 4) c.Fail(kIcRegisterRange, -1);
    uint32_t n = kVertices[kind];
    IrBlock* block = IlSetupBlock(this);
    IrInst* first = IrInst::Create(128, c);
    first->BindOperandReg(0, Reg(62, 0));
    first->sourceCount = n < 3 ? n : 3;
    IrInst* second = nullptr;
    if (n > 3) {
      second = IrInst::Create(128, c);
      second->BindOperandReg(0, Reg(62, 1));
      // Four vertices leave one for the second instruction and six leave three; the extra source
      // is the link to the first instruction's result.
      second->sourceCount = n == 4 ? 2 : 4;
    }
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t i = k + 2;
      // Vertices occupy registers 2 to 7 at most, and the numbers are fixed, so one already in use
      // is an error rather than a reason to pick another.
      if (!IsPhysRegUnused(i)) c.Fail(kIcRegisterRange, -1);
      VirtualReg* r = Reg(19, int32_t(i));
      IrInst* mov = IrInst::CreateDestSrc(kIrMov, r, kMaskX, Reg(34, t->BaseRegisterNumber(int32_t(k))),
                                          t->BaseRegisterSelector(int32_t(k)), c);
      AppendInstrToBlock(mov, block);
      IrInst* into = k < 3 ? first : second;
      // Source slots start at 1 in both instructions, so vertex 3 goes to slot 1 of the second and
      // vertex 5 to slot 3.
      uint32_t slot = k < 3 ? k + 1 : k - 2;
      into->BindOperandReg(slot, r);
      into->SetOperandSwizzle(slot, kSelXXXX);
      IrInst* mark = IrInst::CreateDestSrc(119, r, kMaskX, nullptr, kSelNoneRead, c);
      mark->sourceCount = 0;
      AppendInstrToBlock(mark, block);
      r->flags |= 0x10;
      r->readMask = 15;
    }
    AppendInstrToBlock(first, block);
    primitiveInputs = first;
    if (second) {
      // The first result becomes the last source of the second, so whoever depends on the second
      // depends on all the vertices.
      second->BindOperandReg(second->sourceCount, first->OperandReg(0));
      AppendInstrToBlock(second, block);
      primitiveInputs = second;
    }
  }
  IlEmit e{this, list, nullptr};
  // A new number per call gives each indexed read its own index register.
  uint32_t cnt = ++c.indexedCounter;
  VirtualReg* idx = Reg(63, int32_t(cnt));
  idx->recordedNumber = destination->number + 2;
  IlIndexTerm vertex = IlIndexPart(this, parts, 0);
  IrInst* move = IrInst::CreateDestSrc(129, idx, kMaskAll, vertex.reg, vertex.sel, c);
  move->word |= kIrWordByteFlag;
  e.Put(move);
  IrInst* read = e.Mov(destination, kMaskX, idx, kSelXXXX);
  // The extra source ties the move to the gathered vertices, which its ordinary operands do not
  // mention.
  read->AppendSourceReg(primitiveInputs->OperandReg(0));
  return destination;
}

// ---- thread indices ----

int32_t ShaderGraph::LaneIndexRegister() {
  IlEmit e{this, nullptr, IlSetupBlock(this)};
  VirtualReg* r = TakeFresh();
  e.MovInt(r, kMaskX, -1);
  IrInst* y = e.Put(IrInst::CreateDestSrc2(195, r, OnlyLane(1), Reg(89, 0), kSelXXXX, nullptr, kSelXXXX, *context));
  BindZeroLiteralOperand(y, 2);
  // IR 195 is a bitwise AND, so a granule of 64 masks with 63 and turns 70 into 6. This equals a
  // remainder only for powers of two.
  e.Op2Int(195, r, OnlyLane(2), Reg(85, 0), kSelXXXX, int32_t(context->target->ThreadGroupGranule(*context)) - 1);
  return r->number;
}

// Builds the instruction without inserting it; that is left to the caller. Some targets need no
// sources and get it with the output alone, in which case reg goes unused.
IrInst* ShaderGraph::ThreadGroupInstr(VirtualReg* reg) {
  CompileContext& c = *context;
  ChipInfo* t = c.target;
  IrInst* i = IrInst::Create(348, c);
  i->classData[0] = 1;  // count
  i->BindOperandReg(0, Reg(90, 0));
  if (t->ThreadGroupInstrSourceless()) return i;
  uint32_t granule = t->ThreadGroupGranule(c);
  // Rounds the size up to a whole number of granules: 100 with a granule of 64 becomes 128. A zero
  // granule skips the division, and 64-bit arithmetic keeps the product below from wrapping.
  uint64_t rounded = granule ? (uint64_t(threadGroupSize) + granule - 1) / granule * granule : threadGroupSize;
  // With a rounded size of 128, a multiplier of 16 gives exactly 2048 and keeps y, while 17 gives
  // 2176 and makes the y lane read x.
  bool yReadsX = threadGroupMode == 1 || rounded * threadGroupMultiplier > 2048 || threadGroupSize > 512;
  i->BindOperandReg(1, reg);
  i->SetOperandSwizzle(1, MakeSelector(0, yReadsX ? 0 : 1, 2, 0));
  // The output's location: a free SLOT register from the driver's set (the target locates outputs
  // through its slot allocation).
  if (c.threadGroupLocation == -2) c.threadGroupLocation = t->AllocFreeSlot(14, 3, -1, false, c);
  // The register's own constructor already makes its literal definition: a new register is known
  // by its absence from the table, not by a missing definition.
  const bool fresh = !regTable->Find(14, c.threadGroupLocation, 0);
  // This creates the entry if it is absent, so the lookup has to come first.
  VirtualReg* b = Reg(14, c.threadGroupLocation);
  if (fresh) {
    IrInst* def = regTable->LiteralDefFor(14, c.threadGroupLocation);
    auto* w = reinterpret_cast<LiteralWords*>(def->classData);
    w->mask |= 1;
    w->pairs[0] = {kLitInt, 0xFFFFFFFFu};
  }
  i->BindOperandReg(2, b);
  i->sourceCount = 2;
  return i;
}

namespace {

VirtualReg* ThreadIndexSequence(ShaderGraph* g, const IlEmit& e, VirtualReg* b) {
  CompileContext& c = *g->context;
  e.MovInt(b, 0x01010000u, -1);
  IrInst* w = e.Put(IrInst::CreateDestSrc3(406, b, kMaskAll, g->Reg(99, 0), kSelIdentity, nullptr, kSelXXXX,
                                           g->Reg(98, 0), kSelIdentity, c));
  // Fills source 2, which was created null; each null source in this sequence is bound right after
  // its instruction is emitted.
  e.SetInt(w, 2, 256);
  w = e.Put(IrInst::CreateDestSrc3(406, b, kMaskAll, b, kSelIdentity, nullptr, kSelXXXX, b, kSelIdentity, c));
  e.SetInt(w, 2, int32_t(c.target->ThreadGroupGranule(c)));
  w = e.Put(IrInst::CreateDestSrc3(405, b, kMaskAll, b, kSelIdentity, b, kSelIdentity, nullptr, kSelXXXX, c));
  g->BindZeroLiteralOperand(w, 3);
  return b;
}

}  // namespace

VirtualReg* ShaderGraph::SetupResourceThreadIndex(uint32_t) {
  IlEmit e{this, nullptr, IlSetupBlock(this)};
  ZeroLiteral();
  return ThreadIndexSequence(this, e, TakeFresh());
}

// Runs the shared sequence in the caller's block on a scratch register, adds a constant offset to
// all lanes and returns the register number.
int32_t ShaderGraph::ThreadIndexScratch(uint32_t word, IrBlock* block) {
  IlEmit e{this, nullptr, block};
  ChipInfo* t = context->target;
  VirtualReg* s = ThreadIndexSequence(this, e, TakeScratch());
  // Only the low 24 bits of word count. Multiplier 1, granule 64 and a low part of 3 give 49152;
  // larger products keep their low 32 bits.
  uint64_t add = uint64_t(t->ThreadIndexMultiplier(word)) * t->ThreadGroupGranule(*context) * (word & 0xFFFFFF) * 256;
  e.Op2Int(kIrIadd, s, kMaskAll, s, kSelIdentity, int32_t(uint32_t(add)));
  return s->number;
}
