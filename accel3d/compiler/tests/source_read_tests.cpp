/*
 * Exercises how an instruction works out which components of each source it reads, and the mask,
 * swizzle and register bookkeeping that rests on that. The fixture owns one opcode row and one
 * descriptor, which tests rebuild through UseDesc for the class and opcode they need, and one
 * instruction with four identity-swizzled sources. Tests then set class words, set bytes or
 * resource tables on that shared state and compare the computed masks with literal ones. Since the
 * state carries over from one expectation to the next, the order of statements within a test
 * matters.
 */
#include <cstring>

#include "chip_info.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

// Read masks hold one byte per component, x in the lowest, and a byte of 1 means the component is
// read.
constexpr uint32_t X = 0x1, Y = 0x100, Z = 0x10000, W = 0x1000000, ALL = X | Y | Z | W;
// Write masks run the other way: a byte of 0 means written and 1 means left alone. In 0x01000101
// only byte 2 is zero, so only z is written, and a mask of 0 writes all four.
constexpr uint32_t kWriteAll = 0, kWriteZ = 0x01000101u, kWriteXY = 0x01010000u;

struct SourceReadTest : ContextFixture {
  ShaderGraph graph;
  OpcodeRow row{};
  OpcodeInfo desc{&row};
  // A descriptor of the class and opcode with four sources, which the read classes go by.
  void UseDesc(uint32_t cls, uint32_t opcode, int8_t sources) {
    // The row starts from a blank one so that nothing set for an earlier case leaks into this one.
    row = OpcodeRow{};
    row.built = true;
    row.index = row.reportedOpcode = int16_t(opcode);
    row.classNumber = int8_t(cls);
    row.count = kCountFixed;
    row.countValue = sources;
    // Rebuilding desc discards flags or a read mask set on it by hand, so a test must set those
    // after calling UseDesc.
    desc = OpcodeInfo(&row);
    // The instruction points at the fixture's own descriptor, so later edits to desc take effect
    // without another call.
    inst->desc = &desc;
  }
  IrInst* inst = nullptr;
  void SetUp() override {
    // The base SetUp has to run first, as the lines below already use context.
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
    inst = IrInst::Create(17, *context);
    // Operand 0 is the destination, so sources count from 1. With identity swizzles, a position
    // read and the component it selects are the same.
    for (uint32_t s = 1; s <= 4; ++s) {
      inst->EnsureOperand(s);
      inst->SetOperandNumberType(s, int32_t(s), 0);
      inst->SetOperandSwizzle(s, kSelIdentity);
    }
  }
  // The mask argument is separate from the instruction's own destination mask, which is set to z
  // here. Class 0 given kWriteXY must therefore answer X | Y, which shows that it goes by the
  // argument.
  uint32_t Reads(uint32_t cls, uint32_t opcode, uint32_t i, uint32_t mask) {
    UseDesc(cls, opcode, 4);
    inst->ops[0].SetSelector(kWriteZ);  // the instruction's own mask, which class 6 reads
    return inst->SourceReadMask(i, &graph, mask);
  }
};

TEST_F(SourceReadTest, ClassesReadTheirPositions) {
  struct Case {
    uint32_t cls, opcode, i, mask, want;
  };
  // Some classes follow the write mask and others read fixed positions whatever is written. Class
  // 23 widens to pairs: writing z reads z and w, and writing x reads x and y. Classes 5, 16, 24
  // and 26 also depend on the opcode, so they appear with several.
  const Case cases[] = {
      {0, 17, 1, kWriteXY, X | Y},          {18, 17, 2, kWriteZ, Z},
      {0, 17, 1, 0x01020300u, X},           // bytes 2 and 3 are not plain writes
      {1, 17, 1, kWriteAll, W},             {1, 17, 2, kWriteAll, X},
      {1, 17, 3, kWriteAll, Z},             {1, 17, 4, kWriteAll, 0},
      {2, 17, 1, kWriteZ, X | Y | W},       {3, 17, 3, kWriteAll, Z},
      {3, 17, 1, kWriteAll, X | Y},         {4, 17, 2, kWriteAll, X | Y | Z},
      {5, 268, 3, kWriteAll, Y},            {5, 269, 4, kWriteAll, Y},
      {5, 17, 3, kWriteAll, ALL},           {6, 17, 1, kWriteZ, Z},
      {6, 17, 2, kWriteZ, ALL},             {7, 17, 3, kWriteAll, W},
      {7, 17, 2, kWriteAll, X | Y | Z},     {8, 17, 1, kWriteZ, Z},  // the hardware has capability bit 12
      {9, 296, 4, kWriteAll, X},            {9, 153, 1, kWriteXY, X | Y},
      {9, 312, 1, kWriteAll, X | Y},        // class word 1 is 2 below: 2d
      {11, 17, 2, kWriteAll, X},            {25, 17, 1, kWriteAll, X},
      {13, 17, 2, kWriteAll, X},            {13, 17, 1, kWriteAll, ALL},
      {14, 17, 1, kWriteZ, Z},              {14, 17, 2, kWriteZ, X},
      {14, 17, 3, kWriteZ, ALL},            {14, 17, 4, kWriteZ, 0},
      {16, 338, 1, kWriteAll, X | Y},       {16, 338, 2, kWriteAll, X},
      {16, 337, 1, kWriteAll, X},           {16, 17, 1, kWriteAll, X | Y},
      {17, 17, 2, kWriteAll, X | Y},        {19, 17, 1, kWriteAll, ALL},
      {22, 17, 2, kWriteAll, X},            {23, 17, 1, kWriteZ, Z | W},
      {23, 17, 1, 0x01010100u, X | Y},      {24, 367, 1, kWriteAll, Y},
      {24, 370, 1, kWriteAll, X | Y},       {24, 440, 1, kWriteAll, X},
      {24, 469, 1, kWriteAll, X | Y | W},   {24, 17, 1, kWriteAll, X | Y},
      {26, 175, 2, kWriteAll, Z},           {26, 175, 5, kWriteAll, 0},
      {26, 17, 5, kWriteAll, ALL},          {10, 17, 1, kWriteXY, ALL},
  };
  // Set once before the loop, because Reads replaces the descriptor and the destination mask but
  // leaves the class words alone.
  inst->classData[1] = 2;
  for (const Case& c : cases)
    EXPECT_EQ(Reads(c.cls, c.opcode, c.i, c.mask), c.want) << "class " << c.cls << " opcode " << c.opcode << " source "
                                                           << c.i;
}

TEST_F(SourceReadTest, ArraysReadXAloneAndSamplingFollowsTheSlotDimension) {
  // The register type overrides the class rule: class 4 reads X | Y | Z from source 2 when the
  // type is plain.
  inst->SetOperandNumberType(2, 0, kRegTypeIndexed);
  EXPECT_EQ(Reads(4, 17, 2, kWriteAll), X);
  // Type 72 does the same for class 0, which would otherwise read z under kWriteZ.
  inst->SetOperandNumberType(2, 0, 72);
  EXPECT_EQ(Reads(0, 17, 2, kWriteZ), X);

  // The arrays store the addresses of these locals as integers, so the records must outlive the
  // reads below.
  ResourceRecord cube{0, 4}, buffer{1, 2};
  graph.slotRecords = GrowArray::Create(context->ShaderArena(), 2);
  graph.slotRecords->Append(reinterpret_cast<uintptr_t>(&cube));
  graph.resourceRecords = GrowArray::Create(context->ShaderArena(), 2);
  graph.resourceRecords->Append(reinterpret_cast<uintptr_t>(&cube));
  graph.resourceRecords->Append(reinterpret_cast<uintptr_t>(&buffer));
  inst->classData[0] = 0;
  EXPECT_EQ(Reads(9, 17, 1, kWriteAll), X | Y | Z);
  inst->classData[0] = 7;  // no record: dimension unknown
  EXPECT_EQ(Reads(9, 17, 1, kWriteAll), X | Y | Z);
  // Index 1 exists only in resourceRecords, so class 20 must take its record from there and not
  // from slotRecords.
  inst->classData[0] = 1;
  EXPECT_EQ(Reads(20, 17, 2, kWriteAll), X) << "a buffer reads x alone";
  EXPECT_EQ(Reads(20, 17, 1, kWriteAll), ALL);
}

TEST_F(SourceReadTest, DerivedReadsComposeWithTheSelector) {
  // Position x selects w, y selects z, z selects nothing (4) and w selects x. With only x and y
  // written, the components read are w and z.
  inst->SetOperandSwizzle(1, MakeSelector(3, 2, 4, 0));
  inst->ops[0].SetSelector(kWriteXY);
  UseDesc(0, 17, 4);
  // This mask is in read form, where a byte of 1 lets the position through, so 0x01010101
  // restricts nothing.
  EXPECT_EQ(inst->SourceReadComponents(1, 0x01010101u, &graph), W | Z);
  EXPECT_EQ(inst->SourceReadComponents(1, 0x00000001u, &graph), W) << "restricted to x";
  // Position w still selects x, but class 0 does not read it when w is unwritten, so it turns into
  // 4.
  inst->TrimSourceSwizzle(1, &graph);
  EXPECT_EQ(inst->GetOperandSwizzle(1), MakeSelector(3, 2, 4, 4));
  inst->ops[0].SetSelector(0x01000100u);  // y and w unwritten
  inst->SetOperandSwizzle(2, kSelIdentity);
  inst->ClearUnwrittenSourceSelects();
  EXPECT_EQ(inst->GetOperandSwizzle(2), MakeSelector(0, 4, 2, 4));
  EXPECT_EQ(inst->DestWriteCount(), 2u);
  EXPECT_TRUE(inst->DestWritesNothingSome());
  EXPECT_FALSE(inst->DestWritesW());
  EXPECT_FALSE(inst->DestMaskIsReplicate());
  // Now w is the one component written.
  inst->ops[0].SetSelector(0x00010101u);
  EXPECT_TRUE(inst->DestWritesW());
  EXPECT_TRUE(inst->DestMaskIsReplicate());
}

TEST_F(SourceReadTest, ReadsAgainstTheDefinitionsMask) {
  IrInst* def = IrInst::Create(17, *context);
  def->ops[0].SetSelector(kWriteXY);
  inst->SetSourceDefRaw(1, def);
  // The selector picks only x and y, both of which def writes. The next one picks only z and w,
  // which def leaves alone.
  inst->SetOperandSwizzle(1, MakeSelector(1, 0, 4, 1));
  EXPECT_TRUE(inst->SourceReadsWritten(1));
  EXPECT_FALSE(inst->SourceReadsOnlyUnwritten(1));
  inst->SetOperandSwizzle(1, MakeSelector(2, 3, 4, 4));
  EXPECT_FALSE(inst->SourceReadsWritten(1));
  EXPECT_TRUE(inst->SourceReadsOnlyUnwritten(1));
  UseDesc(0, 17, 4);
  inst->ops[0].SetSelector(kWriteAll);
  inst->SetOperandSwizzle(1, MakeSelector(0, 1, 0, 1));
  EXPECT_TRUE(inst->SourceReadsOnlyWrittenBy(1, def, &graph));
  // Position z now selects z, which def does not write, and that one component is enough to fail
  // the check.
  inst->SetOperandSwizzle(1, MakeSelector(0, 1, 2, 1));
  EXPECT_FALSE(inst->SourceReadsOnlyWrittenBy(1, def, &graph));
}

TEST_F(SourceReadTest, DuplicateComponentsAreDropped) {
  UseDesc(0, 17, 2);
  inst->ops[0].SetSelector(kWriteAll);
  // Positions z and w repeat the selections of x and y in both sources, so z and w are dropped
  // from the destination and their selects become 4.
  inst->SetOperandSwizzle(1, MakeSelector(0, 1, 0, 1));
  inst->SetOperandSwizzle(2, MakeSelector(2, 3, 2, 3));
  inst->DropDuplicateComponents();
  EXPECT_EQ(inst->DestMask(), 0x01010000u);
  EXPECT_EQ(inst->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4));
  EXPECT_EQ(inst->GetOperandSwizzle(2), MakeSelector(2, 3, 4, 4));

  // A literal source agrees where its two selected components hold the same known value.
  IrInst* lit = IrInst::Create(118, *context);
  lit->SetOperandNumberType(0, -1, kRegTypeLiteral);
  // Bits 0 to 2 mark x, y and z as known, and w stays unknown. Each component then has two words,
  // the second being its value: 9, 9 and 10.
  lit->classData[0] = 0x7;
  lit->classData[1] = lit->classData[3] = lit->classData[5] = 3;
  lit->classData[2] = 9;
  lit->classData[4] = 9;
  lit->classData[6] = 10;
  inst->ops[0].SetSelector(kWriteAll);
  // Source 1 selects x everywhere, so it agrees for all components and the literal in source 2
  // decides what is a duplicate.
  inst->SetOperandSwizzle(1, MakeSelector(0, 0, 0, 0));
  inst->SetSourceDefRaw(2, lit);
  inst->SetOperandSwizzle(2, MakeSelector(0, 1, 2, 3));
  inst->DropDuplicateComponents();
  EXPECT_EQ(inst->DestMask(), 0x00000100u) << "y holds x's value; z differs; w is unknown";
  EXPECT_EQ(inst->GetOperandSwizzle(2), MakeSelector(0, 4, 2, 3));
  inst->ops[0].SetSelector(0x01010101u);
  inst->DropDuplicateComponents();
  EXPECT_EQ(inst->DestMask(), 0x01010101u) << "unwritten components are left alone";
}

TEST_F(SourceReadTest, MaskAndSpecialInstructionTests) {
  IrInst* a = IrInst::Create(17, *context);
  IrInst* b = IrInst::Create(17, *context);
  a->ops[0].SetSelector(0x01010000u);  // x y
  b->ops[0].SetSelector(0x00000101u);  // z w
  // Without relative outputs the answer is true when the two masks share no written component, and
  // sharing x and y below makes it false.
  EXPECT_TRUE(IrInst::MasksOverlapAsDest(a, b));
  b->ops[0].SetSelector(0x01000000u);  // x y z
  EXPECT_FALSE(IrInst::MasksOverlapAsDest(a, b));
  // A source of type 47 on b turns the question round: a shared written component now gives true,
  // and disjoint masks give false.
  b->SetOperandNumberType(1, 0, 47);
  EXPECT_TRUE(IrInst::MasksOverlapAsDest(a, b)) << "relative outputs: both write x";
  b->ops[0].SetSelector(0x00000101u);
  EXPECT_FALSE(IrInst::MasksOverlapAsDest(a, b));
  // A component is written in the result if either input writes it, so x y and z w merge to 0, all
  // four.
  IrInst::MergeDestMask(inst, a, b);
  EXPECT_EQ(inst->DestMask(), 0u);

  IrInst* mov = IrInst::Create(47, *context);
  mov->SetOperandNumberType(0, 0, 10);
  EXPECT_TRUE(mov->IsMovToType10());
  mov->SetOperandNumberType(0, 0, 11);
  EXPECT_FALSE(mov->IsMovToType10());
  IrInst* decl = IrInst::Create(181, *context);
  decl->SetOperandNumberType(0, 0, kRegTypeIndexed);
  EXPECT_TRUE(decl->IsArrayDecl());
  EXPECT_FALSE(mov->IsArrayDecl());
  inst->SetOperandNumberType(3, 0, 2);
  inst->SetSourceDefRaw(3, nullptr);
  EXPECT_TRUE(inst->SourceRegTypeFlagBit7(3)) << "C is a constant of the draw";
  inst->SetOperandNumberType(3, 0, 0);
  EXPECT_FALSE(inst->SourceRegTypeFlagBit7(3));
}

// The low 16 bits carry the number and the type starts at bit 16. Type 0 sign-extends, so 0xFFFE
// gives -2, while type 4 without bit 27 keeps 0xFFFF as 65535.
TEST(IlOperandNumbers, TokensDecodeByRegisterType) {
  EXPECT_EQ(IlOperandRegisterNumber(0x0004FFFFu, nullptr), 65535);
  EXPECT_EQ(IlOperandRegisterNumber(0x0804FFFFu, nullptr), -1);
  EXPECT_EQ(IlOperandRegisterNumber(0x0000FFFEu, nullptr), -2);
  EXPECT_EQ(IlOperandRegisterNumber(0x00220005u, nullptr), 5);
  EXPECT_EQ(IlOperandRegisterNumber(0x01220005u, nullptr), -1) << "type 34 with relative bits 2";
  EXPECT_EQ(IlOperandRegisterNumber(0x00100003u, nullptr), 3) << "type 16 without a context";
}

// A register that answers as a value register.
struct ValueLike : VirtualReg {
  bool IsValue() const override { return true; }
};

TEST_F(SourceReadTest, FinishingADefinitionByRegisterKind) {
  IrInst* d = IrInst::Create(17, *context);
  VirtualReg fixed;
  fixed.Construct(5, 19, 0, *context);
  fixed.flags |= kRegFixed;
  // Differs from the register's own number 5, so the check shows that a fixed register hands over
  // its allocation.
  fixed.allocValue = 12;
  fixed.SetInstrAllocation(d);
  EXPECT_EQ(d->OperandRegNumber(0), 12);
  EXPECT_EQ(d->OperandRegType(0), 19);
  EXPECT_TRUE(d->TestFlag(kInstFixedB));

  IrInst* e = IrInst::Create(17, *context);
  ValueLike value;
  value.Construct(3, 0, 0, *context);
  value.SetInstrAllocation(e);
  // A value register's definition is numbered by the instruction's id, not by the register's
  // number 3.
  EXPECT_EQ(e->OperandRegNumber(0), int32_t(e->id));
  EXPECT_EQ(e->OperandRegType(0), 0);

  IrInst* f = IrInst::Create(17, *context);
  // The operand already names the same register as plain, and it must still do so afterwards,
  // without the fixed flag.
  f->SetOperandNumberType(0, 9, 2);
  VirtualReg plain;
  plain.Construct(9, 2, 0, *context);
  plain.SetInstrAllocation(f);
  EXPECT_EQ(f->OperandRegNumber(0), 9);
  EXPECT_FALSE(f->TestFlag(kInstFixedB));
}

TEST_F(SourceReadTest, ValueUnchangedSinceLooksAtTheLiteralsAboveTheValue) {
  IrBlock* blocks[3];
  VirtualReg r;
  r.Construct(1, 0, 0, *context);
  // Builds a stack entry whose x is literal v, or unknown when known is false. The result is an
  // integer because that is how the register stores its values.
  auto literalMove = [&](uint32_t v, bool known) {
    IrInst* lit = IrInst::Create(118, *context);
    lit->SetOperandNumberType(0, -1, kRegTypeLiteral);
    lit->classData[0] = known ? 1 : 0;
    lit->classData[1] = 3;
    lit->classData[2] = v;
    IrInst* mov = IrInst::Create(17, *context);
    mov->SetSourceDefRaw(1, lit);
    return reinterpret_cast<uintptr_t>(ValueContext::Create(mov, kSelIdentity, *context));
  };
  for (uint32_t b = 0; b < 3; ++b) {
    blocks[b] = IrBlock::New<IrBlock>(*context);
    blocks[b]->id = b;
  }
  uintptr_t base = literalMove(0, true);
  r.PushBlockValue(blocks[0], base, *context);
  r.PushBlockValue(blocks[1], literalMove(5, true), *context);
  r.PushBlockValue(blocks[2], literalMove(6, true), *context);
  // The entries above base hold 5 and 6, so neither can be mistaken for 7.
  EXPECT_TRUE(r.ValueUnchangedSince(base, 7));
  EXPECT_FALSE(r.ValueUnchangedSince(base, 5)) << "an entry above holds the value itself";
  EXPECT_TRUE(r.ValueUnchangedSince(r.NewestValue(), 6)) << "nothing above the newest";
  // Removes the 6, leaving base and 5 below the unknown entry pushed next.
  r.PopValue();
  r.PushBlockValue(blocks[2], literalMove(8, false), *context);
  EXPECT_FALSE(r.ValueUnchangedSince(base, 7)) << "an unknown component cannot be shown to differ";
}

}  // namespace

// The fixture sits in the unnamed namespace, but it stays visible to the rest of this source file.
TEST_F(SourceReadTest, TheFetchViewNamesTheResourceSlot) {
  struct Case {
    uint32_t byte;
    uint8_t mask;
    uint8_t set0, set1;
    int32_t slot;
  };
  // Class words 0 and 1 hold 6 and 9.
  const Case cases[] = {
      {0, 0x01, 1, 0, 6},  {0, 0x01, 0, 1, -1},  // flag 0.0 reads word 0 under its own byte
      {0, 0x08, 0, 1, 9},  {0, 0x08, 1, 0, -1},  // flag 0.3 reads word 1 under the second
      {4, 0x80, 0, 0, 6},  {5, 0x01, 0, 0, 6},  {5, 0x02, 0, 0, 6},  // set directly: always word 0
      {1, 0x01, 1, 1, -1},                       // no fetch view
  };
  for (const Case& k : cases) {
    UseDesc(9, 280, 4);
    // UseDesc has just rebuilt the descriptor, so this is the only flag byte the case sets.
    desc.flags[k.byte] = k.mask;
    inst->classData[0] = 6;
    inst->classData[1] = 9;
    inst->auxSetBytes[0] = k.set0;
    inst->auxSetBytes[1] = k.set1;
    EXPECT_EQ(inst->ResourceSlotIndex(), k.slot) << k.byte << "." << int(k.mask);
    // Only flag 0.0 consults the first set byte; the other cases answer with the second.
    EXPECT_EQ(inst->FetchFlagByte(), k.mask == 0x01 && k.byte == 0 ? k.set0 : k.set1) << k.byte << "." << int(k.mask);
  }
}

TEST_F(SourceReadTest, SamplingReadsTheDimensionOfTheRecordTheFetchViewNames) {
  // Slot record 0 is a 1D texture, resource-table entry 1 a cube.
  ResourceRecord line{0, 1}, cube{0, 4}, unknown{0, 0};
  graph.slotRecords = GrowArray::Create(context->ShaderArena(), 2);
  graph.slotRecords->Append(reinterpret_cast<uintptr_t>(&line));
  graph.slotRecords->Append(reinterpret_cast<uintptr_t>(&unknown));
  graph.resourceRecords = GrowArray::Create(context->ShaderArena(), 2);
  graph.resourceRecords->Append(reinterpret_cast<uintptr_t>(&unknown));
  graph.resourceRecords->Append(reinterpret_cast<uintptr_t>(&cube));
  // With flag 0.0, a set byte of 0 looks word0 up in slotRecords and 1 looks it up in
  // resourceRecords. Word 1 is 3 throughout, which matters only to opcodes that carry their own
  // code.
  auto reads = [&](uint32_t opcode, uint32_t word0, uint8_t set) {
    UseDesc(9, opcode, 4);
    desc.flags[0] = 0x01;
    inst->classData[0] = word0;
    inst->classData[1] = 3;
    inst->auxSetBytes[0] = set;
    return inst->SourceReadMask(1, &graph, kWriteAll);
  };
  EXPECT_EQ(reads(280, 0, 0), X) << "slot record 0";
  // ResourceId works on the state the last reads call left behind, so each of these checks must
  // directly follow its own call.
  EXPECT_EQ(inst->ResourceId(&graph), 1u);
  EXPECT_EQ(reads(280, 1, 1), X | Y | Z) << "resource-table entry 1";
  EXPECT_EQ(inst->ResourceId(&graph), 4u);
  EXPECT_EQ(reads(280, 0xFFFFFFFFu, 1), X | Y | Z) << "no entry: code 0";
  EXPECT_EQ(inst->ResourceId(&graph), 0u);
  EXPECT_EQ(reads(312, 0, 0), X | Y | Z) << "311-324 carry their own code in class word 1";
  EXPECT_EQ(inst->ResourceId(&graph), 3u);

  // Code 0 reads w where the target says so; the descriptor's own mask adds its components.
  struct WTarget : ChipInfo {
    bool Dim0HasW() const override { return true; }
  } wTarget;
  ChipInfo* saved = context->target;
  context->target = &wTarget;
  EXPECT_EQ(reads(280, 1, 0), X | Y | Z | W) << "slot record 1 has code 0";
  EXPECT_EQ(reads(280, 0, 0), X) << "only code 0 gains w";
  // wTarget is local to this test, so the context must not keep pointing at it.
  context->target = saved;
  UseDesc(9, 280, 4);
  desc.flags[0] = 0x01;
  // Bit 3 stands for w, which joins the x read for the 1D record. This case is set up by hand
  // because calling reads would rebuild desc and lose the mask.
  desc.readMask = 0x8;
  inst->classData[0] = 0;
  inst->auxSetBytes[0] = 0;
  EXPECT_EQ(inst->SourceReadMask(1, &graph, kWriteAll), X | W);
}
