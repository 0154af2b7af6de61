// Memory-type exports of the later generations: each becomes address arithmetic and stores into
// the data share, with its output record declared and the share closed at the exit.
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "program_info.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// Builds a real compiler instance, puts memory-writing exports into the exit block of a small
// graph and checks what the target's epilogue code turns them into. SlotFixture owns the compiler
// handle, and Export must be called before Run, since it fills both the exit block and the export
// list that Run's passes work on. Run picks the plain or the geometry path and turns a thrown
// CompileExit into a result code. The tests then read the exit block's instructions, the export
// list and the target's output declarations.
struct SlotFixture {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ShaderGraph* g = nullptr;
  uint32_t exportOp = 0;

  SlotFixture() {
    ScCreateInfo info = MakeCreateInfo(alloc, 11);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr);
    C().SetOptionDefaults();
    g = NewTestGraphWithEntry(C());
    g->exitBlock = IrBlock::New<ExitBlock>(C());
    g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
    g->shaderType = 0;
    g->programWords.outputRegHigh = 3;
    // An export that writes memory (descriptor byte 17 bit 5 or 6).
    for (uint32_t op = 1; op < 473 && !exportOp; ++op) {
      try {
        IrInst* probe = IrInst::Create(op, C());
        if (probe->DescHas(kFb1, 0x40) || probe->DescHas(kFb1, 0x20)) exportOp = op;
      } catch (CompileExit&) {
        // not in the table
      }
    }
    EXPECT_NE(exportOp, 0u);
  }
  ~SlotFixture() {
    C().graph = nullptr;
    ScCompilerDestroy(h);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfoGen2* T() { return dynamic_cast<ChipInfoGen2*>(h->context->target); }
  // Export o of value through selector, writing mask, component 0 carrying the usage.
  IrInst* Export(int32_t o, uint32_t mask, uint32_t selector, uint8_t usage) {
    VirtualReg* value = g->TakeFresh();
    IrInst* e = IrInst::CreateDestSrc(exportOp, g->TakeFresh(), mask, value, selector, C());
    e->SetChannelWordFull(0, 1, usage, 0);
    e->classData[8] = uint32_t(o);  // the output index
    g->BindInstrRegisters(e);
    g->exitBlock->AppendInstr(e);
    if (!g->exportList) g->exportList = GrowArray::Create(C().ShaderArena(), 2);
    g->exportList->Append(reinterpret_cast<uintptr_t>(e));
    return e;
  }
  std::vector<IrInst*> ExitInstrs() {
    std::vector<IrInst*> v;
    IrBlock* b = g->exitBlock;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      if (!i->IsLiteralDef()) v.push_back(i);
    return v;
  }
  uint32_t Run(bool geometry) {
    try {
      if (geometry)
        T()->BuildGeometryEpilogue(C());
      else
        T()->DefineStreamSlots(C());
    } catch (CompileExit&) {
      return C().resultCode;
    }
    return 0;
  }
};

// A source that is not a uniform literal records a test failure and yields 0, so the caller's own
// comparison still runs.
uint32_t IntOf(const IrInst* mov) {
  uint32_t kind = 0, value = 0;
  EXPECT_TRUE(mov->SourceUniformLiteral(1, &kind, &value, 0)) << mov->Opcode();
  return value;
}

// One byte per component with x lowest; the 1 in the top byte leaves w unwritten, so an export
// with this mask yields three component stores.
constexpr uint32_t kMaskXYZ = 0x01000000u;

TEST(StreamSlots, PairedStoresAtTheExportsAddressesAndTheShareClosed) {
  SlotFixture f;
  // Read from the lowest byte, the selector holds 2, 1, 0, 3: x takes z, y takes y and z takes x.
  // The swap shows that stores follow the export's selector and not the component order.
  const uint32_t swapped = 0x03000102u;  // .zxyw: position i reads component sel[i]
  IrInst* e = f.Export(2, kMaskXYZ, swapped, 5);
  VirtualReg* value = e->OperandReg(1);
  ASSERT_EQ(f.Run(false), 0u);
  std::vector<IrInst*> all = f.ExitInstrs();
  std::vector<uint32_t> ops;
  for (IrInst* i : all) ops.push_back(i->Opcode());
  // 48 and 250 form the base from the literal 64. Each store then gets a 48 for its offset and a
  // 199 for its address: 375 stores x and y together, 374 stores z, and 348 closes the share.
  EXPECT_EQ(ops, (std::vector<uint32_t>{48, 250, 48, 199, 375, 48, 199, 374, 348}));
  ASSERT_EQ(all.size(), 9u);
  EXPECT_FALSE(e->TestFlag(kInstLinked)) << "the export is gone";
  EXPECT_EQ(IntOf(all[0]), 64u) << "(outputRegHigh + 1) x 16";
  EXPECT_EQ(all[1]->OperandRegType(1), 34);
  EXPECT_EQ(all[1]->GetOperandSwizzle(1), kSelYYYY);
  EXPECT_EQ(all[1]->OperandReg(2), all[0]->OperandReg(0));
  // With o = 2, x lies at 16 * 2 + 4 * 0 = 32 and z at 32 + 4 * 2 = 40. No literal 36 appears for
  // y, because the paired store reaches it from x's address.
  EXPECT_EQ(IntOf(all[2]), 32u) << "16 o + 4 i for x";
  EXPECT_EQ(IntOf(all[5]), 40u) << "for z";
  IrInst* pair = all[4];
  EXPECT_EQ(pair->classData[0], 1u) << "y follows x";
  EXPECT_EQ(pair->OperandRegType(0), 91);
  EXPECT_EQ(pair->OperandReg(1), all[3]->OperandReg(0)) << "at the address";
  EXPECT_EQ(pair->OperandReg(2), value);
  EXPECT_EQ(pair->GetOperandSwizzle(2), kSelZZZZ) << "what the export read for x";
  EXPECT_EQ(pair->GetOperandSwizzle(3), kSelYYYY);
  EXPECT_EQ(all[7]->GetOperandSwizzle(2), kSelXXXX);
  IrInst* done = all[8];
  EXPECT_EQ(done->OperandRegType(0), 90);
  EXPECT_EQ(done->OperandRegType(1), 91);
  EXPECT_EQ(done->classData[1], 1u);
  for (uint32_t k = 0; k < f.g->exportList->size; ++k)
    EXPECT_NE(f.g->exportList->data[k], reinterpret_cast<uintptr_t>(e)) << "the stored export left the list";
  ChipInfoGen2* t = f.T();
  ASSERT_EQ(t->outputDeclCount, 1u);
  EXPECT_EQ(t->outputDecls[0][kDeclReg], 2u);
  EXPECT_EQ(t->outputDecls[0][kDeclKind], uint32_t(ShaderGraph::ConstTableWord(5)));
  // The declaration covers all four components although the export writes only three.
  EXPECT_EQ(t->outputDecls[0][kDeclComponentMask], 15u);
}

TEST(StreamSlots, TheGeometryFormStoresEveryComponentAlone) {
  SlotFixture f;
  f.Export(1, kMaskXYZ, kSelIdentity, 5);
  ASSERT_EQ(f.Run(true), 0u);
  std::vector<uint32_t> offsets;
  uint32_t stores = 0;
  for (IrInst* i : f.ExitInstrs()) {
    if (i->Opcode() == 375) ADD_FAILURE() << "no pairs";
    if (i->Opcode() == 374) ++stores;
    if (i->Opcode() == 48) offsets.push_back(IntOf(i));
  }
  EXPECT_EQ(stores, 3u);
  // The first literal is the 64 used for the base; the others are 16 * 1 + 4 * i for i = 0, 1, 2.
  // Here y needs its own offset, 20, as nothing is paired.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{64, 16, 20, 24}));
}

TEST(StreamSlots, AUsageOrOutputIndexOutsideTheTablesFailsTheCompile) {
  struct Row {
    int32_t o;
    uint8_t usage;
  };
  // Each row breaks one limit only: usage 40 with a valid index, then the first index past the
  // declarations with the usage the other tests accept. A fresh fixture per row keeps one failed
  // compile from affecting the next.
  for (const Row& r : {Row{0, 40}, Row{int32_t(kOutputDeclCount), 5}}) {
    SlotFixture f;
    f.Export(r.o, kMaskXYZ, kSelIdentity, r.usage);
    EXPECT_EQ(f.Run(false), uint32_t(kIcNoTableEntry)) << r.o << " " << int(r.usage);
    EXPECT_EQ(f.T()->outputDeclCount, 0u);
  }
}

}  // namespace
