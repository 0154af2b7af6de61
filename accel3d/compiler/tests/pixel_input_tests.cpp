// Special pixel inputs of the first generation: the declarations relabelled, the uses moved to a
// temporary and the instructions appended to the entry block.
#include <algorithm>
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// Register types, not register numbers: Reg passes them on as the type, with number 0.
constexpr int32_t kPrimc = 38, kPrimt = 39, kPivo = 40, kSprite = 30, kAv = 20;

// Builds a compiler handle and an entry-block graph by hand, without running a compile. The
// default target kind 5 is of the first generation; tests pass 11 or 13 for the later ones. Tests
// that go through a table build one fixture per row, so no register or use carries over.
struct PixelFixture {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ShaderGraph* g = nullptr;
  uint32_t declOpcode = 0;

  explicit PixelFixture(uint32_t kind = 5) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr);
    C().SetOptionDefaults();
    g = NewTestGraphWithEntry(C());
    g->shaderType = 1;
    // A declaration is an instruction whose descriptor marks it so (flag 0x10 of byte 18).
    for (uint32_t op : {159u, 118u, 123u}) {
      IrInst* probe = IrInst::Create(op, C());
      if (probe->DescHas(kFb2, 0x10)) {
        declOpcode = op;
        break;
      }
    }
    EXPECT_NE(declOpcode, 0u);
  }
  // Clears the context's graph pointer, destroys the handle and then asks the allocator for blocks
  // still live, so each test that uses the fixture also checks for leaks.
  ~PixelFixture() {
    C().graph = nullptr;
    ScCompilerDestroy(h);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  // The table gives back the same object for the same type and number, so tests compare registers
  // by pointer.
  VirtualReg* Reg(int32_t type, int32_t number = 0) { return g->regTable->FindOrCreate(type, number, 0); }
  // A declaration of the register writing the components of mask, each with (kind 1, usage).
  IrInst* Declare(int32_t type, uint32_t mask, uint8_t usage = 7) {
    IrInst* d = IrInst::CreateDestSrc(declOpcode, Reg(type), mask, nullptr, 0, C());
    // The words are set on all four components, written or not, so an untouched component reads
    // back as (1, usage), which is 0x107 with the default usage.
    for (uint32_t c = 0; c < 4; ++c) d->SetChannelWordFull(c, 1, usage, 0);
    g->BindInstrRegisters(d);
    g->entryBlock->AppendInstr(d);
    return d;
  }
  // A move that reads the register, as a later use in the entry block.
  IrInst* Use(VirtualReg* r, uint32_t selector = kSelIdentity) {
    IrInst* u = IrInst::CreateDestSrc(48, g->TakeFresh(), kMaskAll, r, selector, C());
    g->BindInstrRegisters(u);
    g->entryBlock->AppendInstr(u);
    return u;
  }
  // The entry block's instructions in order, without the literal definitions the literals bring.
  std::vector<IrInst*> EntryInstrs() {
    std::vector<IrInst*> v;
    IrBlock* b = g->entryBlock;
    // Literal definitions are left out because a fix-up that needs constants brings them along; if
    // counted, they would shift the positions at which the tests look for the new instructions.
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      if (!i->IsLiteralDef()) v.push_back(i);
    return v;
  }
  // Returns 0 for a normal run, or the result code that the compile exit left in the context.
  uint32_t Fix() {
    try {
      T()->FixUpPixelInputs(g);
    } catch (CompileExit&) {
      return C().resultCode;
    }
    return 0;
  }
};

// Packs the kind and usage of one component: kind 3 with usage 19 gives 0x313. The 16-bit value is
// left out.
uint32_t ChannelWord(const IrInst* d, uint32_t c) { return d->ChannelTopByte(c) << 8 | d->ChannelThirdByte(c); }

TEST(PixelInputs, AShaderWithoutSpecialInputsPassesThrough) {
  PixelFixture f;
  f.Declare(13, kMaskAll);  // an ordinary input
  IrInst* use = f.Use(f.Reg(13));
  size_t before = f.EntryInstrs().size();
  ASSERT_EQ(f.Fix(), 0u);
  EXPECT_EQ(f.EntryInstrs().size(), before);
  EXPECT_EQ(use->OperandReg(1), f.Reg(13));
}

// Selector bytes run from x in the lowest to w in the highest: in 0x03030302 x reads z and y reads
// w. The move thus puts |z| and |w| of the raw register into x and y of a temporary. In a
// destination mask a byte of 0 is a written component and 1 an unwritten one, so 0x01010000 means
// x and y.
TEST(PixelInputs, FaceSignBitsComeFromThePositionAndFaceRegister) {
  PixelFixture f;
  IrInst* primt = f.Declare(kPrimt, kMaskAll);
  IrInst* pivo = f.Declare(kPivo, kMaskAll);
  IrInst* usePrimt = f.Use(f.Reg(kPrimt));
  IrInst* usePivo = f.Use(f.Reg(kPivo));
  // Counted after the declarations and uses, so the number is also the index of the first
  // instruction that the fix-up appends.
  size_t before = f.EntryInstrs().size();
  ASSERT_EQ(f.Fix(), 0u);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(ChannelWord(primt, c), 3u << 8 | 19u) << c;
    EXPECT_EQ(ChannelWord(pivo, c), 3u << 8 | 20u) << c;
  }
  std::vector<IrInst*> all = f.EntryInstrs();
  ASSERT_EQ(all.size(), before + 2);
  IrInst* abs = all[before];
  IrInst* sign = all[before + 1];
  EXPECT_EQ(abs->Opcode(), 48u);
  EXPECT_EQ(abs->OperandReg(1), f.Reg(kPrimt));
  EXPECT_EQ(abs->GetOperandSwizzle(1), 0x03030302u) << ".zwww";
  EXPECT_TRUE(abs->Operand(1)->modifiers & kModAbsolute);
  EXPECT_EQ(abs->DestMask(), 0x01010000u) << "x and y written";
  EXPECT_EQ(usePrimt->OperandReg(1), abs->OperandReg(0)) << "the use reads the temporary";
  EXPECT_EQ(sign->Opcode(), 195u);
  EXPECT_EQ(sign->OperandReg(1), f.Reg(kPrimt)) << "not the face register itself";
  EXPECT_EQ(sign->GetOperandSwizzle(1), 0x02020201u) << ".yzzz";
  EXPECT_EQ(usePivo->OperandReg(1), sign->OperandReg(0));
  EXPECT_TRUE(f.Reg(kPrimt)->uses == nullptr || f.Reg(kPrimt)->uses->size == 2u)
      << "only the two new instructions read the raw input";
}

// The two flag bits lead to two instructions of opcode 17, after a move that copies the raw input.
// Bit 0x20, with which the later-generation test gets its negated y, is absent here, and the first
// of the two has no negated source.
TEST(PixelInputs, PositionOffsetAndHalfPixelWithoutNegatedY) {
  PixelFixture f;
  IrInst* d = f.Declare(kPrimc, kMaskAll);
  IrInst* use = f.Use(f.Reg(kPrimc));
  d->spareBytes[0] = 0x10 | 0x40;  // as the translator leaves a declaration's position fix-ups
  size_t before = f.EntryInstrs().size();
  ASSERT_EQ(f.Fix(), 0u);
  std::vector<IrInst*> all = f.EntryInstrs();
  ASSERT_EQ(all.size(), before + 3);
  EXPECT_EQ(all[before]->Opcode(), 48u);
  EXPECT_EQ(all[before]->OperandReg(1), f.Reg(kPrimc));
  EXPECT_EQ(all[before + 1]->Opcode(), 17u);
  EXPECT_EQ(all[before + 2]->Opcode(), 17u);
  EXPECT_FALSE(all[before + 1]->Operand(2)->modifiers & kModNegate);
  EXPECT_TRUE(all[before + 2]->Operand(2)->modifiers & kModNegate) << "minus a half pixel";
  // The fix-up works in place on one temporary: the move and the last instruction both write it,
  // and the use reads it, so the use sees the corrected position.
  VirtualReg* t = all[before]->OperandReg(0);
  EXPECT_EQ(use->OperandReg(1), t);
  EXPECT_EQ(all[before + 2]->OperandReg(0), t);
}

TEST(PixelInputs, PositionWithoutFixUpFlagsIsLeftAlone) {
  PixelFixture f;
  f.Declare(kPrimc, kMaskAll);
  IrInst* use = f.Use(f.Reg(kPrimc));
  size_t before = f.EntryInstrs().size();
  ASSERT_EQ(f.Fix(), 0u);
  EXPECT_EQ(f.EntryInstrs().size(), before);
  EXPECT_EQ(use->OperandReg(1), f.Reg(kPrimc));
}

// The use starts with the identity selector and ends with .wwww. On the sprite register only
// component 3 gets a new word, (3, 9), whereas the other input is relabelled on all four
// components as (3, 21).
TEST(PixelInputs, SpriteUsesReadWAndItsLastComponentIsRelabelled) {
  PixelFixture f;
  IrInst* sprite = f.Declare(kSprite, kMaskAll);
  IrInst* av = f.Declare(kAv, kMaskAll);
  IrInst* use = f.Use(f.Reg(kSprite));
  ASSERT_EQ(f.Fix(), 0u);
  EXPECT_EQ(use->GetOperandSwizzle(1), kSelWWWW);
  EXPECT_EQ(ChannelWord(sprite, 3), 3u << 8 | 9u);
  EXPECT_EQ(ChannelWord(sprite, 0), 1u << 8 | 7u) << "the other components keep their words";
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(ChannelWord(av, c), 3u << 8 | 21u);
}

// A flag of 0 means match and 1 means no match. The mask 0x01000100 writes x and z; z then loses
// its kind, so x alone matches, and one matching component is enough for the declaration to be
// returned.
TEST(PixelInputs, FindUsageDeclarationFlagsOnlyTheMatchingWrittenComponents) {
  PixelFixture f;
  IrInst* d = f.Declare(13, 0x01000100u, 0);  // writes x and z, usage 0 on all
  d->SetChannelWordFull(2, 0, 0, 0);          // z has kind 0: no match
  uint8_t flags[4] = {};
  EXPECT_EQ(ChipInfoGen1::FindUsageDeclaration(0, f.g, flags), d);
  EXPECT_EQ(flags[0], 0u);
  EXPECT_EQ(flags[1], 1u) << "not written";
  EXPECT_EQ(flags[2], 1u) << "kind 0";
  EXPECT_EQ(flags[3], 1u);
  EXPECT_EQ(ChipInfoGen1::FindUsageDeclaration(5, f.g, flags), nullptr);
}

// The parameter loads of the entry block, in order.
std::vector<IrInst*> Loads(PixelFixture& f) {
  std::vector<IrInst*> v;
  for (IrInst* i : f.EntryInstrs())
    if (i->Opcode() >= 400 && i->Opcode() <= 402) v.push_back(i);
  return v;
}

// The later generations read the position-and-face input through the parameter-load pair.
TEST(PixelInputs, LaterGenerationsLoadPositionAndFaceThroughTheInterpolationSource) {
  struct Row {
    uint32_t interpSelect;
    int32_t source;  // the DOMAIN register the loads read
  };
  // The register read does not follow from the select value by adding a constant: 0 gives 1, 1
  // gives 2, 2 gives 4 and 3 gives 5. Each pair is tried on two target kinds.
  for (const Row& r : {Row{0, 1}, Row{2, 4}, Row{3, 5}, Row{1, 2}}) {
    for (uint32_t kind : {11u, 13u}) {
      PixelFixture f(kind);
      ScShaderState state{};
      state.interpSelect = r.interpSelect;
      ScCompileInput input{};
      input.shaderState = &state;
      // Points each input view at the same input, so the result does not depend on which view the
      // target reads. Together with the handle set in the context, this is how interpSelect
      // reaches the fix-up, so it has to be in place before Fix.
      for (auto& view : f.h->inputs) view = &input;
      f.C().handle = f.h;
      IrInst* primt = f.Declare(kPrimt, kMaskAll);
      IrInst* use = f.Use(f.Reg(kPrimt), 0x02020201u);
      ASSERT_EQ(f.Fix(), 0u);
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(ChannelWord(primt, c), 3u << 8 | 19u) << c;
      std::vector<IrInst*> all = Loads(f);
      ASSERT_EQ(all.size(), 2u) << "kind " << kind;
      EXPECT_EQ(f.EntryInstrs().back(), all[1]) << "at the end of the entry block";
      IrInst* xy = all[0];
      IrInst* zw = all[1];
      EXPECT_EQ(xy->Opcode(), 400u);
      EXPECT_EQ(zw->Opcode(), 401u);
      EXPECT_EQ(xy->DestMask(), 0x01010000u);
      EXPECT_EQ(zw->DestMask(), 0x00000101u);
      for (IrInst* load : {xy, zw}) {
        EXPECT_EQ(load->OperandReg(1), f.Reg(kPrimt));
        EXPECT_EQ(load->GetOperandSwizzle(1), kSelIdentity) << "the declaration writes every component";
        EXPECT_EQ(load->OperandRegType(2), 103);
        EXPECT_EQ(load->OperandRegNumber(2), r.source) << "interpSelect " << r.interpSelect;
        EXPECT_EQ(load->GetOperandSwizzle(2), 0x01010100u) << ".xyyy";
      }
      // The three sources are the raw input, the domain register and the first load's temporary.
      // The last one makes the second load depend on the first, which keeps the pair in order.
      ASSERT_EQ(zw->sourceCount, 3u) << "the second half also reads the first";
      EXPECT_TRUE(zw->TestFlag(kInstTrailingSource));
      EXPECT_EQ(zw->OperandReg(3), xy->OperandReg(0));
      EXPECT_EQ(use->OperandReg(1), xy->OperandReg(0)) << "the use reads the loaded temporary";
      ASSERT_NE(f.Reg(kPrimt)->uses, nullptr);
      EXPECT_EQ(f.Reg(kPrimt)->uses->size, 2u) << "only the loads read the raw input: no first-generation move";
      EXPECT_EQ(use->GetOperandSwizzle(1), 0x02020201u) << "with its own selector";
    }
  }
}

TEST(PixelInputs, LaterGenerationsRunTheWindowPositionFixUp) {
  PixelFixture f(11);
  IrInst* d = f.Declare(kPrimc, kMaskAll);
  IrInst* use = f.Use(f.Reg(kPrimc));
  // Bit 0x20 alone brings a move into the temporary and one more instruction whose first source is
  // negated. The offset and half-pixel steps stay out, hence two new instructions.
  d->spareBytes[0] = 0x20;
  size_t before = f.EntryInstrs().size();
  ASSERT_EQ(f.Fix(), 0u);
  std::vector<IrInst*> all = f.EntryInstrs();
  ASSERT_EQ(all.size(), before + 2) << "the move and the negated y";
  EXPECT_TRUE(all[before + 1]->Operand(1)->modifiers & kModNegate);
  EXPECT_EQ(use->OperandReg(1), all[before]->OperandReg(0));
}

// The exit has to come before the relabelling: component 0 still reads (1, 7), the word that
// Declare gave it.
TEST(PixelInputs, LaterGenerationsStopOnInputsWhoseRebuildIsNotKnown) {
  for (int32_t type : {kSprite, kAv, kPivo, 113}) {
    PixelFixture f(11);
    IrInst* d = f.Declare(type, kMaskAll);
    EXPECT_EQ(f.Fix(), uint32_t(kIcNotImplemented)) << type;
    EXPECT_EQ(ChannelWord(d, 0), 1u << 8 | 7u) << "left as declared";
  }
}

// Input loads of the later generations, as the lowering of special inputs asks for them.
TEST(InputLoads, ComponentsChooseTheLoadsAndAFlatInputTakesOneLoad) {
  // The two masks work in opposite ways: in components a byte of 1 asks for a component, in
  // lastMask a byte of 0 is a written one. Opcode 400 covers x and y and 401 covers z and w, so
  // asking for x alone still writes both x and y. The flat 402 writes exactly what was asked for.
  struct Row {
    uint32_t components;  // one flag byte per component
    bool flat;
    std::vector<uint32_t> opcodes;
    uint32_t lastMask;
  };
  const Row rows[] = {
      {0x00000001u, false, {400}, 0x01010000u},       // x only
      {0x01000000u, false, {401}, 0x00000101u},       // w only
      {0x01000001u, false, {400, 401}, 0x00000101u},  // x and w
      {0x00010100u, true, {402}, 0x01000001u},        // y and z, flat: exactly those
  };
  for (const Row& r : rows) {
    PixelFixture f(13);
    IrInst* d = f.Declare(13, 0x01000000u);  // writes x, y, z
    CompileInputFlags::Set4(d, r.flat);
    // This qualifier is set in each row, so the switch to opcode 402 has to come from the flat
    // one.
    CompileInputFlags::Set1(d, 1);
    EXPECT_EQ(d->HasQualifierBit(2), r.flat);
    IrInst* anchor = f.Use(f.Reg(13));
    VirtualReg* dest = f.g->TakeFresh();
    VirtualReg* source = f.Reg(103, 3);
    auto* t = dynamic_cast<ChipInfoGen2*>(f.C().target);
    ASSERT_NE(t, nullptr);
    // The true asks for fixed loads, which enter fixedRegList. The return value is the last load
    // made, so lastMask describes 401 where there are two.
    IrInst* last = t->BuildInputLoad(dest, f.Reg(13), source, r.components, true, anchor, f.C());
    std::vector<IrInst*> all = Loads(f);
    ASSERT_EQ(all.size(), r.opcodes.size());
    for (size_t k = 0; k < r.opcodes.size(); ++k) {
      IrInst* load = all[k];
      EXPECT_EQ(load->Opcode(), r.opcodes[k]);
      EXPECT_EQ(load->OperandReg(0), dest);
      EXPECT_EQ(load->GetOperandSwizzle(1), 0x04020100u) << ".xyz, w unused";
      EXPECT_TRUE(load->TestFlag(kInstInFixedList)) << "fixed loads enter the list";
      if (r.flat)
        EXPECT_EQ(load->SourceCount(), 1u) << "a flat input has no interpolation source";
      else
        EXPECT_EQ(load->OperandReg(2), source);
    }
    EXPECT_EQ(all.back()->NextInst(), anchor) << "placed before the instruction";
    EXPECT_EQ(last, all.back());
    EXPECT_EQ(last->DestMask(), r.lastMask);
    ASSERT_NE(f.g->fixedRegList, nullptr);
    EXPECT_EQ(f.g->fixedRegList->size, r.opcodes.size());
  }
}

// A special pixel input: an instruction that takes its value from one component of a register.
IrInst* SpecialInput(PixelFixture& f, int32_t type, VirtualReg* value, uint32_t selector) {
  IrInst* i = IrInst::CreateDestSrc(48, f.Reg(type), kMaskOnlyX, value, selector, f.C());
  f.g->BindInstrRegisters(i);
  f.g->entryBlock->AppendInstr(i);
  return i;
}

TEST(PixelInputs, OneSpecialInputStaysAsItIs) {
  PixelFixture f;
  VirtualReg* v = f.g->TakeFresh();
  IrInst* a = SpecialInput(f, 81, v, kSelYYYY);
  f.g->programWords.pixelInputs[0] = a;
  size_t before = f.EntryInstrs().size();
  f.T()->BuildEpilogueHook(f.g);
  EXPECT_EQ(f.EntryInstrs().size(), before);
  EXPECT_EQ(a->OperandReg(1), v);
  EXPECT_EQ(a->GetOperandSwizzle(1), kSelYYYY);
}

// The slot number picks the component of the shared temporary: slot 0 goes to x and slot 2 to z,
// each copied with the input's own selector. The input in slot 0 survives, reads the temporary
// with the identity selector and has its mask widened to x and z; the other input's slot is
// cleared.
TEST(PixelInputs, TwoSpecialInputsShareOneTemporary) {
  PixelFixture f;
  VirtualReg* va = f.g->TakeFresh();
  VirtualReg* vc = f.g->TakeFresh();
  IrInst* a = SpecialInput(f, 81, va, kSelYYYY);
  IrInst* cIn = SpecialInput(f, 82, vc, kSelWWWW);
  f.g->programWords.pixelInputs[0] = a;
  f.g->programWords.pixelInputs[2] = cIn;
  f.T()->BuildEpilogueHook(f.g);
  std::vector<IrInst*> all = f.EntryInstrs();
  ASSERT_EQ(all.size(), 3u) << "two moves, then the first input";
  EXPECT_EQ(all[2], a);
  EXPECT_FALSE(cIn->TestFlag(kInstLinked)) << "the second input is removed";
  VirtualReg* t = all[0]->OperandReg(0);
  EXPECT_EQ(all[0]->OperandReg(1), va);
  EXPECT_EQ(all[0]->GetOperandSwizzle(1), kSelYYYY);
  EXPECT_EQ(all[0]->DestMask(), kMaskOnlyX);
  EXPECT_EQ(all[1]->OperandReg(0), t);
  EXPECT_EQ(all[1]->OperandReg(1), vc);
  EXPECT_EQ(all[1]->GetOperandSwizzle(1), kSelWWWW);
  EXPECT_EQ(all[1]->DestMask(), kMaskOnlyZ);
  EXPECT_EQ(a->OperandReg(1), t);
  EXPECT_EQ(a->GetOperandSwizzle(1), kSelIdentity);
  EXPECT_EQ(a->DestMask(), 0x01000100u) << "x and z";
  EXPECT_EQ(f.g->programWords.pixelInputs[2], nullptr);
}


// The later generations: a pinned input whose export kind needs the special path is loaded into
// a temporary pinned where the input landed, interpolated against the domain register that its
// qualifiers pick (flat: one load, no domain register).
TEST(PixelInputs, PinnedSpecialInputsAreLoadedAtTheEntryEnd) {
  // The values are those in the setter names: kQ0 goes to Set1, kQ1 to Set2, kFlat to Set4 and kQ3
  // to Set8.
  constexpr uint32_t kFlat = 4, kQ3 = 8, kQ1 = 2, kQ0 = 1;
  struct Case {
    uint32_t qualifiers, exportKind;
    std::vector<uint32_t> loads;
    int32_t domain;  // -1: none read
  };
  // Flat wins over the other qualifier: 4 | 8 gives the single load 402 and no domain register,
  // although 8 alone picks domain register 5. Kind 22 is not special, so no load is made for it.
  const Case cases[] = {
      {0, 23, {400, 401}, 2},         {kQ3 | kQ1, 24, {400, 401}, 3}, {kQ3 | kQ0, 25, {400, 401}, 4},
      {kQ3, 26, {400, 401}, 5},       {kQ0, 23, {400, 401}, 1},        {kQ1 | kQ0, 23, {400, 401}, 0},
      {kFlat | kQ3, 23, {402}, -1},   {0, 22, {}, -1},  // an ordinary kind: nothing
  };
  for (const Case& k : cases) {
    PixelFixture f(11);
    IrInst* d = f.Declare(13, kMaskAll);
    d->classData[5] = k.exportKind;
    CompileInputFlags::Set1(d, k.qualifiers & kQ0);
    CompileInputFlags::Set2(d, k.qualifiers & kQ1);
    CompileInputFlags::Set4(d, k.qualifiers & kFlat);
    CompileInputFlags::Set8(d, k.qualifiers & kQ3);
    const size_t before = f.EntryInstrs().size();
    f.T()->LoadSpecialInput(d, 5, f.C());
    // The domain register's own declaration may come first; the loads are what counts.
    std::vector<IrInst*> loads;
    std::vector<uint32_t> ops;
    for (IrInst* i : f.EntryInstrs())
      if (i->Opcode() >= 400 && i->Opcode() <= 402) {
        loads.push_back(i);
        ops.push_back(i->Opcode());
      }
    EXPECT_EQ(ops, k.loads) << "qualifiers " << k.qualifiers << " kind " << k.exportKind;
    // Compares the sizes too, so a stray instruction would show. Besides the loads one more
    // appears when a domain register is read, its declaration; with 400 and 401 that makes three.
    EXPECT_EQ(f.EntryInstrs().size() - before, ops.size() + (k.domain >= 0 ? 1u : 0u)) << k.qualifiers;
    if (loads.empty()) continue;
    VirtualReg* t = loads[0]->OperandReg(0);
    EXPECT_TRUE(t->flags & kRegFixed) << k.qualifiers;
    EXPECT_EQ(t->allocValue, 5) << "pinned where the input landed";
    for (IrInst* l : loads) {
      EXPECT_EQ(l->OperandReg(0), t);
      EXPECT_EQ(l->OperandReg(1), f.Reg(13));
      EXPECT_TRUE(l->TestFlag(kInstInFixedList)) << "kept though nothing reads it yet";
      if (k.domain >= 0) {
        EXPECT_EQ(l->OperandRegType(2), 103);
        EXPECT_EQ(l->OperandRegNumber(2), k.domain) << "qualifiers " << k.qualifiers;
      }
    }
  }
}

}  // namespace

// Components z and w of a declaration move to a new register that holds them in x and y.
TEST(PixelInputs, SplitDeclaredComponentsMovesKeepsOrMergesEachUse) {
  PixelFixture f;
  IrInst* d = f.Declare(41, kMaskAll);  // an interpolated input
  VirtualReg* declared = f.Reg(41);
  // Uses fall into three cases by their selector: moved components only, kept components only, or
  // both. The first kind is switched to the new register, the second is left alone, and the third
  // reads a temporary put together from both registers.
  IrInst* movedUse = f.Use(declared, 0x02030302u);  // .zwwz: only moved components
  IrInst* keptUse = f.Use(declared, 0x01000100u);   // .xyxy: only kept components
  IrInst* bothA = f.Use(declared, 0x03020100u);     // .xyzw: both
  IrInst* bothB = f.Use(declared, 0x02020000u);     // .xxzz: both
  VirtualReg* split = f.Reg(30);
  // The selector matters at the positions the mask writes: its byte 2 is 0 and byte 3 is 1, so the
  // old z is the new x and the old w is the new y.
  const uint32_t zw = 0x00000101u, fromXY = 0x01000100u;  // mask z, w; z reads x, w reads y
  const size_t before = f.EntryInstrs().size();
  ChipInfoGen1::SplitDeclaredComponents(d, split, zw, fromXY, f.g, f.C());
  // On the moved components the word becomes kind 0 with usage 6, while x and y keep (1, 7), that
  // is 0x107.
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(ChannelWord(d, c), c < 2 ? (1u << 8 | 7u) : 6u) << c;
  EXPECT_EQ(movedUse->OperandReg(1), split);
  EXPECT_EQ(movedUse->GetOperandSwizzle(1), 0x00010100u) << "z, w, w, z of the old register are x, y, y, x here";
  EXPECT_EQ(keptUse->OperandReg(1), declared);
  VirtualReg* merged = bothA->OperandReg(1);
  EXPECT_NE(merged, declared);
  EXPECT_NE(merged, split);
  EXPECT_EQ(bothB->OperandReg(1), merged) << "one merged temporary for every mixed use";
  EXPECT_EQ(bothA->GetOperandSwizzle(1), 0x03020100u) << "the temporary keeps the components in place";
  const std::vector<IrInst*> all = f.EntryInstrs();
  // There are two mixed uses, yet two moves and not four: the temporary is built once and shared.
  ASSERT_EQ(all.size(), before + 2) << "the two merging moves, once";
  std::vector<IrInst*> moves;
  for (IrInst* i : all)
    if (i->OperandReg(0) == merged) moves.push_back(i);
  ASSERT_EQ(moves.size(), 2u);
  // The test does not depend on the order of the two moves; it tells them apart by the register
  // they read.
  IrInst* fromNew = moves[0]->OperandReg(1) == split ? moves[0] : moves[1];
  IrInst* fromOld = moves[0]->OperandReg(1) == split ? moves[1] : moves[0];
  EXPECT_EQ(fromNew->DestMask(), zw);
  EXPECT_EQ(fromNew->GetOperandSwizzle(1), fromXY);
  EXPECT_EQ(fromOld->OperandReg(1), declared);
  EXPECT_EQ(fromOld->DestMask(), 0x01010000u) << "the kept x and y";
  EXPECT_EQ(fromOld->GetOperandSwizzle(1), kSelIdentity);
  // The merging moves sit before the uses they feed.
  auto at = [&](IrInst* i) { return std::find(all.begin(), all.end(), i) - all.begin(); };
  EXPECT_LT(at(fromNew), at(bothA));
  EXPECT_LT(at(fromOld), at(bothA));
  // The old register's use list names only what still reads it.
  ASSERT_NE(declared->uses, nullptr);
  std::vector<IrInst*> users;
  for (uint32_t u = 0; u < declared->uses->size; ++u) users.push_back(reinterpret_cast<IrInst*>(declared->uses->data[u]));
  EXPECT_EQ(std::count(users.begin(), users.end(), keptUse), 1);
  EXPECT_EQ(std::count(users.begin(), users.end(), fromOld), 1);
  EXPECT_EQ(std::count(users.begin(), users.end(), movedUse), 0);
  EXPECT_EQ(std::count(users.begin(), users.end(), bothA), 0);
}
