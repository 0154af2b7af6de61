// Expansions around sampling: cube-map coordinates, explicit gradients lowered to an explicit
// level, and the resource-size and offset operations of fetches.
#include "il_emit.h"

namespace {

constexpr uint32_t kIrCube = 26, kIrMax = 22, kIrMin = 24, kIrLog = 57, kIrRcpZeroInf = 62, kIrFmul = 183,
                   kIrAnd = 195, kIrIsub = 204, kIrIlt = 208, kIrUge = 209, kIrItof = 245, kIrCmov = 256,
                   kIrFeq = 35, kIrFlt = 38, kIrFcmov = 41, kIrSign = 262, kIrPack264 = 264,
                   kIrResourceConst = 285, kIrSizeQuery = 291, kIrSizeQueryHigh = 292;
constexpr uint32_t kOne = 0x3F800000u, kOneAndHalf = 0x3FC00000u, kThree = 0x40400000u, kFive = 0x40A00000u;
constexpr int32_t kScaleHalf = -1;  // output scale code of a halving
constexpr uint32_t kMaskY = MakeSelector(1, 0, 1, 1), kMaskZ = MakeSelector(1, 1, 0, 1),
                   kMaskW = MakeSelector(1, 1, 1, 0), kMaskXY = MakeSelector(0, 0, 1, 1),
                   kMaskXYZ = MakeSelector(0, 0, 0, 1);

// The class word that holds an instruction's resource slot: flag 0.0 chooses the first.
uint32_t SlotWord(const IrInst* i) { return i->DescHas(0, 0x01) ? 0 : 1; }

struct Builder {
  IlEmit e;
  ShaderGraph* G() const { return e.g; }
  CompileContext& C() const { return e.C(); }
  IrInst* Lit(uint32_t op, VirtualReg* d, uint32_t mask, VirtualReg* a, uint32_t sa, uint32_t bits) const {
    IrInst* i = IrInst::CreateDestSrc2(op, d, mask, a, sa, nullptr, kSelXXXX, C());
    e.SetFloat(i, 2, bits);
    return e.Put(i);
  }
  IrInst* MovFloat(VirtualReg* d, uint32_t mask, uint32_t bits) const {
    IrInst* i = IrInst::CreateDestSrc(kIrMov, d, mask, nullptr, kSelIdentity, C());
    e.SetFloat(i, 1, bits);
    return e.Put(i);
  }
  // The float select "c ? a : b", its sources in the order c, b, a like "cmov_logical".
  IrInst* Select(VirtualReg* d, uint32_t mask, VirtualReg* c, uint32_t sc, VirtualReg* b, uint32_t sb, VirtualReg* a,
                 uint32_t sa) const {
    return e.Put(IrInst::CreateDestSrc3(kIrFcmov, d, mask, c, sc, b, sb, a, sa, C()));
  }
  // The size query of a resource at level 0 (literal source 1).
  IrInst* SizeQuery(VirtualReg* d, uint32_t resource) const {
    bool high = resource > 127;
    IrInst* q = IrInst::CreateDestSrc(high ? kIrSizeQueryHigh : kIrSizeQuery, d, kMaskAll, nullptr, kSelXXXX, C());
    e.SetInt(q, 1, 0);
    if (high) {
      q->AppendSourceReg(G()->Reg(93, 0));
      q->SetOperandSwizzle(2, kSelIdentity);
    }
    q->SetResourceSlot(resource);
    return e.Put(q);
  }
};

}  // namespace

// ---- cube-map coordinates ----

void ShaderGraph::ExpandCubeCoords(uint32_t ilOpcode, VirtualReg* coord, VirtualReg* const* gradients, uint32_t gradA,
                                   uint32_t gradB, IrBlock* block) {
  CompileContext& c = *context;
  Builder b{IlEmit{this, nullptr, block}};
  bool array = (ilOpcode == 138 || ilOpcode == 293) && c.OptionOn(113) && gradients;
  VirtualReg* s = TakeScratch();
  // 1. Face coordinates and major axis.
  b.e.Op2(kIrCube, s, kMaskAll, coord, MakeSelector(2, 1, 0, 1), coord, MakeSelector(1, 1, 2, 2));
  VirtualReg* ga = array ? gradients[gradA] : nullptr;
  VirtualReg* gb = array ? gradients[gradB] : nullptr;
  // 2. The cube-array face coordinates, and half the major axis.
  if (array) {
    b.e.Mov(ga, kMaskXY, s, MakeSelector(1, 0, 2, 3));
    IrInst* half = b.e.Mov(gb, kMaskX, s, kSelZZZZ);
    half->outputScale = kScaleHalf;
  }
  // 3 to 5. Project onto the face and bias into [1, 2).
  IrInst* rcp = b.e.Put(IrInst::CreateDestSrc(kIrRcpZeroInf, s, kMaskZ, s, kSelZZZZ, c));
  rcp->SetSourceAbs(1, true);
  IrInst* mad = IrInst::CreateDestSrc3(kIrMad, s, kMaskXY, s, kSelIdentity, s, kSelZZZZ, nullptr, kSelXXXX, c);
  b.e.SetFloat(mad, 3, kOneAndHalf);
  b.e.Put(mad);
  b.e.Mov(coord, kMaskXYZ, s, MakeSelector(1, 0, 3, 3));
  if (!array) return;
  // 6. The face index in S.w (0-1 the x faces, 2-3 y, 4-5 z) picks each gradient's two
  // face-plane axes; they are scaled by the reciprocal major axis in S.z and the face's sign.
  VirtualReg* f = TakeScratch();
  b.Lit(kIrFlt, f, kMaskX, s, kSelWWWW, kOne);    // past the x faces
  b.Lit(kIrFlt, f, kMaskY, s, kSelWWWW, kThree);  // past the y faces
  b.Lit(kIrFeq, f, kMaskZ, s, kSelWWWW, kFive);   // the negative z face
  b.e.Op2(kIrFmul, f, kMaskW, s, kSelZZZZ, f, kSelXXXX);
  for (VirtualReg* g : {ga, gb}) {
    VirtualReg* t = TakeScratch();
    // x faces read (z, y), y faces (x, z), z faces (x, y).
    b.Select(t, kMaskXY, f, kSelXXXX, g, MakeSelector(2, 1, 2, 3), g, MakeSelector(0, 2, 2, 3));
    b.Select(t, kMaskXY, f, kSelYYYY, t, kSelIdentity, g, kSelIdentity);
    b.e.Op2(kIrFmul, g, kMaskXY, t, kSelIdentity, s, kSelZZZZ);
    b.e.Op2(kIrSign, g, kMaskXY, g, kSelIdentity, f, kSelZZZZ);
  }
}

// ---- gradients to an explicit level ----

void ShaderGraph::LowerGradientSample(IrInst* sample) {
  CompileContext& c = *context;
  IrBlock* block = sample->block;
  if (!block || sample->SourceCount() < 3) return;
  InstrList list;
  list.Init();
  Builder b{IlEmit{this, &list, nullptr}};
  // 1. Coordinate and gradients through fresh registers: the lowering writes them, and the
  // shader's own registers stay as they were.
  VirtualReg* src[4] = {};
  for (uint32_t k = 1; k <= 3; ++k) {
    src[k] = TakeFresh();
    IrInst* m = b.e.Mov(src[k], kMaskAll, sample->OperandReg(k), sample->GetOperandSwizzle(k));
    m->SetSourceNeg(1, sample->SourceNeg(k));
    m->SetSourceAbs(1, sample->SourceAbs(k));
  }
  // 2. The texture size as floats.
  uint32_t slot = sample->classData[SlotWord(sample)];
  VirtualReg* z = TakeFresh();
  b.SizeQuery(z, slot);
  for (uint32_t k = 0; k < 4; ++k) b.e.Put(IrInst::CreateDestSrc(kIrItof, z, OnlyLane(k), z, Splat(k), c));
  // 3. Dimensions past the texture's count nothing.
  const ResourceRecord* r = ResourceAt(int32_t(slot));
  uint32_t kind = r ? r->dimension : 0;
  uint32_t d = (kind == 2 || kind == 4 || kind == 5 || kind == 9 || kind == 12) ? 2 : kind == 3 ? 3 : 1;
  if (d == 2) b.MovFloat(z, kMaskZ, 0);
  if (d == 1) b.MovFloat(z, MakeSelector(1, 0, 0, 1), 0);
  // 4. Squared length of each gradient in texels.
  for (uint32_t k : {2u, 3u}) {
    VirtualReg* g = src[k];
    b.e.Op2(kIrFmul, g, kMaskAll, g, kSelIdentity, z, kSelIdentity);
    b.e.Op2(kIrFmul, g, kMaskAll, g, kSelIdentity, g, kSelIdentity);
    if (d >= 2) b.e.Op2(kIrAdd, g, kMaskX, g, kSelXXXX, g, kSelYYYY);
    if (d == 3) b.e.Op2(kIrAdd, g, kMaskX, g, kSelXXXX, g, kSelZZZZ);
  }
  // 5. Half the base-2 logarithm of the larger squared length.
  VirtualReg* l = TakeFresh();
  b.e.Op2(kIrMax, l, kMaskX, src[2], kSelXXXX, src[3], kSelXXXX);
  IrInst* lg = b.e.Put(IrInst::CreateDestSrc(kIrLog, l, kMaskX, l, kSelXXXX, c));
  lg->outputScale = kScaleHalf;
  // 6. The level goes into the coordinate's w (the copy of step 1 prepares it for every opcode).
  b.e.Mov(src[1], kMaskW, l, kSelXXXX);
  while (!list.IsEmpty()) {
    auto* i = static_cast<IrInst*>(list.head.next);
    i->Unlink();
    block->InsertInstrBefore(sample, i);
    BindInstrRegisters(i);
  }
  // 7. The explicit-level sample reads the coordinate, and keeps its last source where it has one.
  uint32_t op = sample->Opcode();
  bool keepsLast = (op >= 296 && op <= 305) || op == 307;
  uint32_t n = sample->SourceCount();
  VirtualReg* last = keepsLast && n > 3 ? sample->OperandReg(n) : nullptr;
  uint32_t lastSel = last ? sample->GetOperandSwizzle(n) : kSelIdentity;
  for (uint32_t k = 1; k <= n; ++k)
    if (VirtualReg* old = sample->OperandReg(k)) old->RemoveUse(sample);
  sample->SetOpcode(IrOpcodeExplicitLod(op));
  sample->sourceCount = 0;
  sample->AppendSourceReg(src[1]);
  sample->SetOperandSwizzle(1, kSelIdentity);
  for (uint32_t k = 1; k <= 2; ++k) {
    sample->SetSourceNeg(k, false);
    sample->SetSourceAbs(k, false);
  }
  src[1]->AddUse(1, sample, c);
  if (last) {
    sample->AppendSourceReg(last);
    sample->SetOperandSwizzle(2, lastSel);
    last->AddUse(2, sample, c);
  }
}

// ---- resource size and offsets ----

VirtualReg* ShaderGraph::ClampToResourceSize(VirtualReg* value, VirtualReg* index, uint32_t resource, IrBlock* block) {
  Builder b{IlEmit{this, nullptr, block}};
  VirtualReg* n = TakeFresh();
  b.SizeQuery(n, resource);
  const ResourceRecord* r = ResourceAt(int32_t(resource));
  uint32_t cc = r && r->kind == 8 ? 1 : 2;
  uint32_t lane = OnlyLane(cc), sel = Splat(cc);
  // A size of 0 counts as 1; then the index against the size.
  IrInst* one = IrInst::CreateDestSrc3(kIrCmov, n, lane, n, sel, nullptr, kSelXXXX, n, sel, *context);
  b.e.SetInt(one, 2, 1);
  b.e.Put(one);
  b.e.Op2(kIrUge, n, lane, index, kSelXXXX, n, sel);
  // The compare result stands in the size component, so that is the condition.
  VirtualReg* out = TakeFresh();
  IrInst* pick = IrInst::CreateDestSrc3(kIrCmov, out, kMaskAll, n, sel, value, kSelIdentity, nullptr, kSelXXXX, *context);
  b.e.SetInt(pick, 3, 0);
  b.e.Put(pick);
  return out;
}

VirtualReg* ShaderGraph::BufferOffsetAdjust(VirtualReg* reg, uint32_t selector, uint32_t resourceIndex, IrBlock* block) {
  CompileContext& c = *context;
  Builder b{IlEmit{this, nullptr, block}};
  const ResourceRecord* r = ResourceAt(int32_t(resourceIndex));
  if (c.OptionOn(167) && r && r->kind == 3 && (r->dimension == 1 || r->dimension == 2)) {
    VirtualReg* out = TakeFresh();
    b.e.Mov(out, kMaskAll, reg, selector);
    b.e.MovInt(out, kMaskZ, 0);
    return out;
  }
  if (c.OptionOn(172) && !(flags[0] & 0x80000000u)) {
    VirtualReg* q = b.e.LoadParam(c.target->BufferBoundSlot(), 0);
    VirtualReg* out = TakeFresh();
    b.e.Mov(out, kMaskAll, reg, selector);
    b.e.Op2(kIrUge, q, kMaskAll, out, kSelIdentity, q, kSelXXXX);
    IrInst* pick = IrInst::CreateDestSrc3(kIrCmov, out, kMaskAll, q, kSelIdentity, out, kSelIdentity, nullptr,
                                          kSelXXXX, c);
    b.e.SetInt(pick, 3, -16);
    b.e.Put(pick);
    return out;
  }
  return reg;
}

IrInst* ShaderGraph::EmitResourceConst(VirtualReg* dest, VirtualReg* source, uint32_t word, uint32_t selectorWord,
                                       IrBlock* block) {
  IrInst* i = IrInst::CreateDestSrc(kIrResourceConst, dest, kMaskAll, source, kSelXXXX, *context);
  i->SetResourceSlot(word);
  i->selectorWord = selectorWord;
  return IlEmit{this, nullptr, block}.Put(i);
}

VirtualReg* ShaderGraph::ClampLodToResource(VirtualReg* r, int32_t a, int32_t bLit, IrBlock* block) {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  Builder b{IlEmit{this, nullptr, block}};
  VirtualReg *p = TakeFresh(), *q = TakeFresh();
  b.e.MovInt(p, kMaskX, a);
  EmitResourceConst(p, p, t.DispatchWordC(), MakeSelector(0, 1, 2, 5), block);
  b.e.MovInt(q, kMaskX, bLit);
  EmitResourceConst(q, q, t.DispatchWordA(), MakeSelector(4, 1, 4, 4), block);
  b.e.Op2(kIrAdd, r, kMaskY, r, kSelYYYY, p, kSelXXXX);
  IrInst* sub = b.e.Op2(kIrAdd, r, kMaskY, r, kSelYYYY, q, kSelYYYY);
  sub->SetSourceNeg(2, true);
  b.SizeQuery(q, uint32_t(bLit));
  // The level count as a float, and the highest level one below it.
  b.e.Put(IrInst::CreateDestSrc(kIrItof, q, kMaskZ, q, kSelWWWW, c));
  IrInst* top = b.Lit(kIrAdd, q, kMaskW, q, kSelZZZZ, kOne);
  top->SetSourceNeg(2, true);
  b.e.Op2(kIrMax, r, kMaskY, r, kSelYYYY, p, kSelYYYY);
  b.e.Op2(kIrMin, r, kMaskX, r, kSelXXXX, p, kSelZZZZ);
  b.e.Op2(kIrMin, r, kMaskX, r, kSelXXXX, q, kSelWWWW);
  return r;
}

void ShaderGraph::SplitSampleOffsets(VirtualReg* dest, VirtualReg* source, uint32_t /*flag*/, VirtualReg* value,
                                     IrBlock* block, VirtualReg* base) {
  CompileContext& c = *context;
  ChipInfo& t = *c.target;
  Builder b{IlEmit{this, nullptr, block}};
  VirtualReg *p = TakeFresh(), *h = TakeFresh();
  if (base) b.e.Op2(kIrIadd, p, kMaskAll, base, kSelIdentity, value, kSelIdentity);
  else b.e.Mov(p, kMaskAll, value, kSelIdentity);
  EmitResourceConst(p, p, t.DispatchWordA(), MakeSelector(0, 5, 2, 5), block);
  b.e.Mov(h, kMaskAll, source, kSelIdentity);
  b.e.Op2(kIrIlt, p, kMaskAll, p, kSelIdentity, source, kSelIdentity);
  b.e.Op2(kIrIadd, h, kMaskAll, h, kSelZZZZ, p, kSelIdentity);
  IrInst* pack = IrInst::CreateDestSrc3(kIrPack264, h, kMaskAll, p, kSelIdentity, nullptr, kSelXXXX, h, kSelIdentity, c);
  b.e.SetInt(pack, 2, 0);
  b.e.Put(pack);
  EmitResourceConst(dest, h, t.DispatchWordB(), MakeSelector(0, 1, 5, 5), block);
}
