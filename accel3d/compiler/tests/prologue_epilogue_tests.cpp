// The hardware targets' work after the IL translation: the side-effect scan that the program
// information reports, the resource buffers bound to the memory exports, and the per-type dispatch.
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

constexpr int32_t kG = 80, kEpsFog = 81, kMfn = 36, kRbuf = 96;

struct ScanFixture {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ShaderGraph* g = nullptr;

  explicit ScanFixture(uint32_t kind = 11) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr);
    C().SetOptionDefaults();
    g = NewTestGraphWithEntry(C());
    g->exitBlock = IrBlock::New<ExitBlock>(C());
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
  }
  ~ScanFixture() {
    C().graph = nullptr;
    ScCompilerDestroy(h);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  VirtualReg* Reg(int32_t type, int32_t number = 0) { return g->regTable->FindOrCreate(type, number, 0); }

  // The first opcode whose descriptor has every wanted bit and none of the unwanted ones, per
  // flag byte (16 + index).
  uint32_t Find(std::vector<std::pair<uint32_t, uint8_t>> want, std::vector<std::pair<uint32_t, uint8_t>> not_) {
    for (uint32_t op = 1; op < 473; ++op) {
      if (op == 363) continue;
      IrInst* probe = nullptr;
      try {
        probe = IrInst::Create(op, C());
      } catch (CompileExit&) {
        continue;
      }
      bool ok = true;
      for (auto& [b, m] : want) ok = ok && probe->DescHas(b, m);
      for (auto& [b, m] : not_) ok = ok && !probe->DescHas(b, m);
      if (ok) return op;
    }
    ADD_FAILURE() << "no opcode with the wanted descriptor";
    return 0;
  }
  IrInst* Add(uint32_t op, VirtualReg* dest, VirtualReg* src, IrBlock* b = nullptr) {
    IrInst* i = IrInst::CreateDestSrc(op, dest, kMaskAll, src, kSelIdentity, C());
    g->BindInstrRegisters(i);
    (b ? b : g->entryBlock)->AppendInstr(i);
    return i;
  }
  void Scan() { T()->ScanSideEffects(C()); }
  bool Fetch() const { return g->programWords.hasFetchSideEffects; }
  bool Alu() const { return g->programWords.hasAluSideEffects; }
};

// Descriptor bytes, as the scan reads them.
const std::vector<std::pair<uint32_t, uint8_t>> kNoSideEffectBits = {
    {kFb3, 0x08}, {kFb3, 0x04}, {kFb4, 0x80}, {kFb5, 0x01}, {kFb5, 0x02}, {kFb2, 0x01}};

TEST(PrologueEpilogueScan, FetchAndAluSideEffectsFollowTheirRegisters) {
  struct Case {
    const char* name;
    bool fetchKind;  // else an ALU instruction
    int32_t reg;     // fetch: destination type; ALU: source-1 type
    bool fetch, alu;
  };
  const Case cases[] = {
      {"fetch into G", true, kG, true, false},
      {"fetch into EPSFOG", true, kEpsFog, true, false},
      {"fetch into a temporary", true, 0, false, false},
      {"ALU reading G", false, kG, false, true},
      {"ALU reading EPSFOG", false, kEpsFog, false, true},
      {"ALU reading a temporary", false, 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScanFixture f;
    // Flags left from an earlier scan are cleared first.
    f.g->programWords.hasFetchSideEffects = f.g->programWords.hasAluSideEffects = true;
    const uint32_t fetchOp = f.Find({{kFb3, 0x08}}, {{kFb5, 0x01}, {kFb5, 0x02}, {kFb4, 0x80}, {kFb3, 0x04}});
    const uint32_t aluOp = f.Find({{kFb3, 0x04}}, {{kFb3, 0x08}, {kFb5, 0x01}, {kFb5, 0x02}, {kFb4, 0x80}});
    VirtualReg* special = k.reg ? f.Reg(k.reg) : f.g->TakeFresh();
    if (k.fetchKind)
      f.Add(fetchOp, special, f.g->TakeFresh());
    else
      f.Add(aluOp, f.g->TakeFresh(), special);
    f.Scan();
    EXPECT_EQ(f.Fetch(), k.fetch);
    EXPECT_EQ(f.Alu(), k.alu);
  }
}

TEST(PrologueEpilogueScan, ResourceAndFlaggedInstructionsInAnyBlock) {
  ScanFixture f;
  // A resource instruction in the exit block is a fetch side effect; a byte-20 bit-7 one an ALU one.
  f.Add(f.Find({{kFb5, 0x01}}, {}), f.g->TakeFresh(), f.g->TakeFresh(), f.g->exitBlock);
  f.Scan();
  EXPECT_TRUE(f.Fetch());
  EXPECT_FALSE(f.Alu());

  ScanFixture h;
  h.Add(h.Find({{kFb4, 0x80}}, {{kFb3, 0x08}, {kFb5, 0x01}}), h.g->TakeFresh(), h.g->TakeFresh());
  h.Scan();
  EXPECT_FALSE(h.Fetch());
  EXPECT_TRUE(h.Alu());

  // Removed instructions do not count.
  ScanFixture d;
  IrInst* dead = d.Add(d.Find({{kFb5, 0x01}}, {}), d.g->TakeFresh(), d.g->TakeFresh());
  dead->Remove(d.C());
  d.Scan();
  EXPECT_FALSE(d.Fetch());
}

// The memory export of the later generations reads one buffer per declared resource, each through
// a new IR 129 placed right after it; option 154 adds the EPSFOG buffer.
TEST(PrologueEpilogueScan, MemoryExportReadsTheDeclaredResourceBuffers) {
  for (bool option154 : {false, true}) {
    SCOPED_TRACE(option154 ? "option 154" : "no option");
    ScanFixture f;
    if (option154) f.C().SetOption(154);
    f.g->programWords.resources[0].kind = 1;
    f.g->programWords.resources[2].kind = 3;
    f.g->programWords.resources[11].kind = 1;
    const uint32_t exportOp = f.Find({{kFb2, 0x01}}, {{kFb3, 0x08}, {kFb3, 0x04}, {kFb4, 0x80}, {kFb5, 0x03}});
    VirtualReg* out = f.Reg(kMfn);
    IrInst* e = f.Add(exportOp, out, f.g->TakeFresh(), f.g->exitBlock);
    const uint32_t sources = e->sourceCount;
    f.Scan();
    std::vector<int32_t> expect = {0, 2, 11};
    if (option154) expect.push_back(-1);
    ASSERT_EQ(e->sourceCount, sources + expect.size());
    IrInst* read = e->NextInst();
    for (size_t k = 0; k < expect.size(); ++k, read = read->NextInst()) {
      const int32_t type = expect[k] < 0 ? kEpsFog : kRbuf, number = expect[k] < 0 ? 0 : expect[k];
      ASSERT_EQ(read->Opcode(), 129u);
      EXPECT_EQ(read->OperandRegType(0), type);
      EXPECT_EQ(read->OperandRegNumber(0), number);
      EXPECT_EQ(read->OperandReg(1), out);
      VirtualReg* buffer = e->OperandReg(sources + 1 + uint32_t(k));
      EXPECT_EQ(buffer, read->OperandReg(0));
      bool used = false;
      for (uint32_t u = 0; buffer->uses && u < buffer->uses->size; ++u)
        used = used || reinterpret_cast<IrInst*>(buffer->uses->data[u]) == e;
      EXPECT_TRUE(used) << "the export is in the buffer's use list";
    }
  }
}

TEST(PrologueEpilogueScan, MemoryExportOnTheFirstGenerationOnlyWithOption154) {
  for (bool option154 : {false, true}) {
    ScanFixture f(5);
    if (option154) f.C().SetOption(154);
    f.g->programWords.resources[0].kind = 1;
    const uint32_t exportOp = f.Find({{kFb2, 0x01}}, {{kFb3, 0x08}, {kFb3, 0x04}, {kFb4, 0x80}, {kFb5, 0x03}});
    IrInst* e = f.Add(exportOp, f.Reg(kMfn), f.g->TakeFresh(), f.g->exitBlock);
    const uint32_t sources = e->sourceCount;
    f.Scan();
    // No resource table on the first generation: only the EPSFOG buffer, and only with the option.
    EXPECT_EQ(e->sourceCount, sources + (option154 ? 1u : 0u));
    if (option154) {
      EXPECT_EQ(e->OperandRegType(e->sourceCount), kEpsFog);
    }
  }
}

// IR 363 goes away with its uses when its resource is declared but not read through memory.
TEST(PrologueEpilogueScan, ResourceCheckWithoutMemoryPathIsDeleted) {
  struct Case {
    uint32_t kind, memoryPath;
    int32_t slot;
    bool kept;
  };
  const Case cases[] = {{1, 0, 3, false}, {1, 1, 3, true}, {0, 0, 3, true}, {1, 0, 12, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << k.kind << " memory " << k.memoryPath << " slot " << k.slot);
    ScanFixture f;
    if (k.slot < 12) {
      f.g->programWords.resources[k.slot].kind = k.kind;
      f.g->programWords.resources[k.slot].usesMemoryPath = k.memoryPath;
    }
    VirtualReg* src = f.g->TakeFresh();
    IrInst* check = f.Add(363, f.g->TakeFresh(), src);
    check->classData[0] = uint32_t(k.slot);
    ASSERT_EQ(check->ResourceSlotIndex(), k.slot);
    f.Scan();
    EXPECT_EQ(check->TestFlag(kInstLinked) && check->block != nullptr, k.kept);
    bool inUses = false;
    for (uint32_t u = 0; src->uses && u < src->uses->size; ++u)
      inUses = inUses || reinterpret_cast<IrInst*>(src->uses->data[u]) == check;
    EXPECT_EQ(inUses, k.kept);
    EXPECT_FALSE(f.Fetch()) << "IR 363 is no fetch side effect";
  }
}

}  // namespace

namespace {

constexpr int32_t kPrimt = 39;

// A PRIMT declaration in the entry block, as the pixel-input fix-up finds it.
IrInst* DeclarePrimt(ScanFixture& f) {
  uint32_t op = 0;
  for (uint32_t probe : {159u, 118u, 123u})
    if (!op && IrInst::Create(probe, f.C())->DescHas(kFb2, 0x10)) op = probe;
  EXPECT_NE(op, 0u);
  IrInst* d = IrInst::CreateDestSrc(op, f.Reg(kPrimt), kMaskAll, nullptr, 0, f.C());
  for (uint32_t k = 0; k < 4; ++k) d->SetChannelWordFull(k, 1, 7, 0);
  f.g->BindInstrRegisters(d);
  f.g->entryBlock->AppendInstr(d);
  return d;
}

// The build's hook after the translation is where the per-type work runs: a pixel shader's
// special inputs are fixed up there, other types' are not, and every type gets the scan.
TEST(PrologueEpilogueDispatch, TranslationHookRunsTheWorkOfTheShaderType) {
  for (uint32_t type : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << "shader type " << type);
    ScanFixture f(5);
    f.g->shaderType = type;
    IrInst* d = DeclarePrimt(f);
    f.Add(f.Find({{kFb5, 0x01}}, {}), f.g->TakeFresh(), f.g->TakeFresh(), f.g->exitBlock);
    f.T()->AfterTranslate(type, f.C());
    EXPECT_EQ(d->ChannelThirdByte(0), type == 1 ? 19u : 7u);
    EXPECT_TRUE(f.Fetch());
  }
}

// The stream preparation of a geometry-type shader: the first generation starts from stream 0,
// the later ones keep the stream their reset took from the state record.
TEST(PrologueEpilogueDispatch, GeometryShaderActiveStream) {
  for (uint32_t kind : {5u, 11u, 13u}) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    ScanFixture f(kind);
    f.g->shaderType = 2;
    f.T()->stats.activeStream = -1;
    f.T()->BuildPrologueEpilogue(2, f.C());
    EXPECT_EQ(f.T()->stats.activeStream, kind == 5 ? 0 : -1);
  }
}

}  // namespace

namespace {

// The first declaration with a usage-18 component gives it up: a new input read of a temporary,
// before the declaration, carries the usage in w, and a move writes the component from it.
TEST(PrologueEpilogueUsage18, FirstDeclarationWithTheUsageIsSplit) {
  for (bool qualifier3 : {false, true}) {
    SCOPED_TRACE(qualifier3 ? "qualifier bit 3" : "no qualifier bit 3");
    ScanFixture f(5);
    f.g->shaderType = 1;
    IrInst* plain = DeclarePrimt(f);  // usage 7 everywhere: untouched
    IrInst* d = DeclarePrimt(f);
    d->BindOperandReg(0, f.Reg(kPrimt, 1));
    d->SetChannelWordFull(1, 2, 18, 5);
    if (qualifier3) d->spareBytes[0] = 1u << 3;
    IrInst* second = DeclarePrimt(f);
    second->BindOperandReg(0, f.Reg(kPrimt, 2));
    second->SetChannelWordFull(0, 2, 18, 6);
    f.T()->SplitUsage18Export(f.C());

    IrInst* read = d->PrevInst();
    ASSERT_EQ(read->Opcode(), 123u);
    EXPECT_EQ(read->DestMask(), kMaskOnlyW);
    EXPECT_EQ(read->ChannelThirdByte(3), 18u);
    EXPECT_EQ(read->ChannelTopByte(3), 2u);
    EXPECT_EQ(read->ChannelValue(3), 5u);
    EXPECT_EQ(read->QualifierBits(), qualifier3 ? 0x0Au : 0x02u);
    EXPECT_FALSE(d->DestWritesComponent(1));
    EXPECT_TRUE(d->DestWritesComponent(0) && d->DestWritesComponent(2) && d->DestWritesComponent(3));
    EXPECT_EQ(d->classData[1], 0u) << "the component lost its usage";
    IrInst* mov = d->NextInst();
    ASSERT_EQ(mov->Opcode(), 48u);
    EXPECT_EQ(mov->OperandReg(0), d->OperandReg(0));
    EXPECT_EQ(mov->DestMask(), kMaskOnlyY);
    EXPECT_EQ(mov->OperandReg(1), read->OperandReg(0));
    EXPECT_EQ(mov->GetOperandSwizzle(1), kSelReplicateW);
    // Only the first such declaration is split.
    EXPECT_EQ(second->ChannelThirdByte(0), 18u);
    EXPECT_EQ(second->PrevInst(), mov);
    EXPECT_EQ(plain->NextInst(), read);
  }
}

}  // namespace
