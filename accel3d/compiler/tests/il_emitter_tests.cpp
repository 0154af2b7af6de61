// The IL emitter's records: vector merging, per-component records, literal declarations, the
// constant sources and the handed-over program.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arena.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "il_dump.h"
#include "il_emitter.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "sched_fixture.h"
#include "shader_graph.h"

namespace {

// Copies the bit pattern without converting the value: 1.0f gives 0x3F800000.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// A target whose program buffer is the test's own.
struct BufferTarget : ChipInfoIl {
  std::vector<uint32_t> program;
  bool refuse = false;
  void* AllocProgramBuffer(uint32_t size, uint32_t, bool, CompileContext&) override {
    if (refuse) return nullptr;
    // The size is in bytes. One word more than asked for is allocated, and the fill pattern in
    // that last word shows whether the emitter wrote past the end.
    program.assign(size / 4 + 1, 0xEEEEEEEEu);
    return program.data();
  }
};

// Tests build small instructions by hand, pass them to the real emitter and read its records back
// as raw words. In a record, word 0 is the destination, word 1 holds the opcode and write mask,
// and each source takes four words from word 7: register, selects, addressing mode and index.
struct IlEmit : SchedFixture {
  IlEmitter* em = nullptr;
  BufferTarget buffer;
  void SetUp() override {
    SchedFixture::SetUp();
    UseKind(14);
    context->graph = g;
    // The context's target must create the emitter, as that decides its kind. Only then is the
    // emitter's target swapped for the buffer, which takes over the hardware opcode table so that
    // the rows stay the same.
    em = static_cast<IlEmitter*>(context->target->CreateEmitter(*context));
    buffer.opcodeHwTable = context->target->opcodeHwTable;
    em->target = &buffer;
  }
  void TearDown() override {
    // The emitter goes first, while the context it was created from still exists.
    em->Destroy(1);
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  // Gives a value with a fixed register and no sources, enough to be read by another instruction.
  // It is not emitted itself unless a test passes it on.
  IrInst* Def(uint32_t op, int32_t reg, uint32_t mask = 0xF, int32_t type = 0) {
    IrInst* d = IrInst::Create(op, *context);
    d->SetOperandNumberType(0, reg, type);
    d->ops[0].SetSelector(SchedWriteSel(mask));
    d->SetFlag(kInstPrecoloured);
    d->sourceCount = 0;
    return d;
  }
  IrInst* Op(uint32_t op, int32_t reg, uint32_t mask, std::vector<SchedSource> sources) {
    IrInst* i = Def(op, reg, mask);
    for (const SchedSource& s : sources) {
      // Operand 0 is the destination, so the count is raised first and the sources start at
      // operand 1.
      uint32_t k = ++i->sourceCount;
      i->EnsureOperand(k);
      i->SetSourceDefRaw(k, s.def);
      // Number and type are copied from the definition at this moment. A test that wants another
      // register type on a definition must set it before using the definition as a source.
      i->SetOperandNumberType(k, s.def->ops[0].number, s.def->OperandRegType(0));
      i->SetOperandSwizzle(k, s.selector);
    }
    return i;
  }
  IrInst* FloatLiteral(uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3) {
    IrInst* l = Def(118, 900, 0xF, 13);
    const uint32_t values[4] = {v0, v1, v2, v3};
    SchedFixture::SetLiteralWords(l, values, 0xF, kLitFloat);
    return l;
  }
  std::vector<const uint32_t*> Records() const {
    std::vector<const uint32_t*> v;
    // The returned pointers lead into the emitter's own records, in the order of the list that
    // WriteOutput later follows.
    for (const IlEmitter::Record* r = em->firstRecord; r; r = r->next) v.push_back(r->words);
    return v;
  }
  static uint32_t IlOp(const uint32_t* r) { return (r[1] >> 10) & 0x3FFF; }
  // Two bits per component, so a full xyzw write is 0x55 and component c alone is 1 << (2 * c).
  static uint32_t Mask(const uint32_t* r) { return r[1] & 0xFF; }
  // Keeps the three-bit selects at bits 2, 6, 10 and 14 and drops the negate bits above them (5,
  // 9, 13 and 17). Selects 0 to 3 name a component, 4 is the constant 0.0 and 5 the constant 1.0.
  static uint32_t Selects(const uint32_t* r, uint32_t slot) { return r[7 + 4 * (slot - 1) + 1] & 0x1DDDC; }
};

constexpr uint32_t kSelectsXyzw = (0u << 2) | (1u << 6) | (2u << 10) | (3u << 14);

TEST_F(IlEmit, AVectorAddIsOneRecord) {
  IrInst* add = Op(17, 3, 0xF, {{Def(48, 1), kSelIdentity}, {Def(48, 2), kSelIdentity}});
  em->EmitComponents(add);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(IlOp(recs[0]), 3u);
  EXPECT_EQ(Mask(recs[0]), 0x55u);
  EXPECT_EQ(recs[0][0], 3u | (4u << 16));
  EXPECT_EQ(recs[0][7], 1u | (4u << 16));
  EXPECT_EQ(recs[0][11], 2u | (4u << 16));
  EXPECT_EQ(Selects(recs[0], 1), kSelectsXyzw);
  EXPECT_EQ(Selects(recs[0], 2), kSelectsXyzw);
}

TEST_F(IlEmit, AnAddReadingItsDestinationIsOneRecordPerComponent) {
  // Source 1 is the destination register itself, read without a swizzle. Component c reads only
  // component c, so splitting the add is enough: no record reads something an earlier one wrote.
  IrInst* add = Op(17, 3, 0xF, {{Def(48, 3), kSelIdentity}, {Def(48, 2), kSelIdentity}});
  em->EmitComponents(add);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(Mask(recs[c]), 1u << (2 * c)) << c;
    EXPECT_EQ(recs[c][0], 3u | (4u << 16));
    EXPECT_EQ((recs[c][8] >> 2) & 7, c) << "all four selects name the component read";
  }
}

// x = y + .., y = x + ..: one component at a time the second would read the first's result, so
// the sum goes through a scratch register and moves to the destination in one record.
TEST_F(IlEmit, AnAddReadingAnotherComponentOfItsDestinationGoesThroughAScratchRegister) {
  g->ResetRegisterTables();
  IrInst* add = Op(17, 3, 0xF, {{Def(48, 3), MakeSelector(1, 0, 3, 2)}, {Def(48, 2), kSelIdentity}});
  em->EmitComponents(add);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  // The destination word is number and type together, and a source's register word has the same
  // form, so it can be compared directly with the move's source below.
  const uint32_t scratch = recs[0][0];
  EXPECT_NE(scratch, 3u | (4u << 16));
  EXPECT_EQ(IlOp(recs[0]), 3u);
  EXPECT_EQ(Mask(recs[0]), 0x55u);
  EXPECT_EQ(recs[0][7], 3u | (4u << 16));
  // The swizzle yxwz is kept on the add, which still reads the old register 3. The move then
  // copies the scratch register straight, as xyzw.
  EXPECT_EQ(Selects(recs[0], 1), (1u << 2) | (0u << 6) | (3u << 10) | (2u << 14));
  EXPECT_EQ(IlOp(recs[1]), uint32_t(em->irToIl.IlOpcode(48)));
  EXPECT_EQ(recs[1][0], 3u | (4u << 16));
  EXPECT_EQ(Mask(recs[1]), 0x55u);
  EXPECT_EQ(recs[1][7], scratch);
  EXPECT_EQ(Selects(recs[1], 1), kSelectsXyzw);
}

TEST_F(IlEmit, FiveLiteralsTakeTwoDeclarationsAndRepeatsReusePositions) {
  // 9 is no valid position, so a call that failed to set it would show.
  uint32_t pos = 9;
  const uint32_t values[5] = {FloatBits(2), FloatBits(3), FloatBits(4), FloatBits(5), FloatBits(6)};
  for (uint32_t k = 0; k < 5; ++k) {
    // A declaration holds four values: the first four fill literal 64 at positions 0 to 3, and the
    // fifth opens literal 65 at position 0.
    EXPECT_EQ(em->PoolLiteral(values[k], &pos), k < 4 ? 64 : 65);
    EXPECT_EQ(pos, k % 4);
  }
  // The value 4 was the third one pooled, so it is found again at position 2 of literal 64 and
  // adds nothing.
  EXPECT_EQ(em->PoolLiteral(FloatBits(4), &pos), 64);
  EXPECT_EQ(pos, 2u);
  em->NewRecord(42);
  uint32_t words = 0;
  em->WriteOutput(&words, 0);
  // Two literal declarations and the one record made by NewRecord. The declarations are put in
  // front although that record is in the list, and each of the three takes 19 words.
  ASSERT_EQ(words, 3 * kIlRecordWords);
  const uint32_t* out = buffer.program.data();
  EXPECT_EQ(out[0], 64u | (32u << 16));
  EXPECT_EQ(IlOp(out), 121u);
  EXPECT_EQ(out[7], values[0]);
  EXPECT_EQ(out[10], values[3]);
  EXPECT_EQ(out[19], 65u | (32u << 16));
  EXPECT_EQ(out[19 + 7], values[4]);
  EXPECT_EQ(out[19 + 8], 0u) << "the second declaration holds one value";
  EXPECT_EQ(IlOp(out + 38), 42u);
  EXPECT_EQ(buffer.program.back(), 0xEEEEEEEEu) << "nothing written past the program";
}

TEST_F(IlEmit, LiteralSourcesUseTheConstantsOrThePool) {
  IrInst* lit = FloatLiteral(FloatBits(1.0f), FloatBits(0.0f), FloatBits(1.0f), FloatBits(0.25f));
  IrInst* mov = Op(48, 5, 0x1, {{lit, kSelReplicateX}});
  em->EmitComponents(mov);
  // The same instruction is emitted a second time, now negated, so its literal 1.0 becomes -1.0.
  mov->SetSourceNeg(1, true);
  em->EmitComponents(mov);
  IrInst* zero = Op(48, 6, 0x1, {{lit, MakeSelector(1, 1, 1, 1)}});
  em->EmitComponents(zero);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0][7] >> 16, 4u);
  EXPECT_EQ(Selects(recs[0], 1), (5u << 2) | (5u << 6) | (5u << 10) | (5u << 14))
      << "1.0 is the constant source";
  EXPECT_EQ(recs[1][7], 64u | (32u << 16)) << "-1.0 goes through the pool, not a negated constant";
  // The sign is already in the pooled value. A negate bit here as well would turn it back into
  // 1.0.
  EXPECT_EQ(recs[1][8] & (1u << 5), 0u);
  EXPECT_EQ(em->literalFirst->values[0], FloatBits(-1.0f));
  EXPECT_EQ(Selects(recs[2], 1), (4u << 2) | (4u << 6) | (4u << 10) | (4u << 14)) << "0.0 is the constant source";
}

TEST_F(IlEmit, AnInvertedConditionalJumpAddsAnElse) {
  // The inverted form gives two records, the test and an else (IL 39), so that the code following
  // it lands on the other side. The plain form below gives the test alone, which makes three.
  EXPECT_EQ(em->EmitCondJump(true, 5, false), 0);
  em->EmitCondJump(false, 6, false);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(IlOp(recs[0]), 53u);
  EXPECT_EQ(recs[0][7], 5u);
  EXPECT_EQ(IlOp(recs[1]), 39u);
  EXPECT_EQ(IlOp(recs[2]), 53u);
}

// Sources read relative to an address register or the loop counter carry the base constant and the
// index component; a face value is one of the constant sources.
TEST_F(IlEmit, RelativeAndFaceSources) {
  IrInst* addr = Def(48, 9);
  IrInst* viaAddr = Op(129, 20, 0xF, {{addr, kSelYYYY}});
  // Types 43 and 45 mark the value as read through the address register and through the loop
  // counter. allocValue is the base constant, which replaces the register number 20 or 21 in the
  // record.
  viaAddr->SetOperandNumberType(0, 20, 43);
  viaAddr->allocValue = 10;
  IrInst* viaLoop = Op(129, 21, 0xF, {{addr, kSelReplicateX}});
  viaLoop->SetOperandNumberType(0, 21, 45);
  viaLoop->allocValue = 12;
  IrInst* face = Def(118, 30, 0xF, 56);
  const uint32_t faceValues[4] = {1, 0, 1, 1};
  SetLiteralWords(face, faceValues, 0xF, kLitInt);
  em->EmitComponents(Op(48, 3, 0x1, {{viaAddr, kSelReplicateX}}));
  em->EmitComponents(Op(48, 4, 0x1, {{viaLoop, kSelReplicateX}}));
  IrInst* negated = Op(48, 5, 0x1, {{face, kSelReplicateX}});
  negated->SetSourceNeg(1, true);
  em->EmitComponents(negated);
  em->EmitComponents(Op(48, 6, 0x1, {{face, MakeSelector(1, 1, 1, 1)}}));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 4u);
  struct Row {
    uint32_t reg, mode, index;
  } rows[] = {{10u | (1u << 16), 1, 1u << 7}, {12u | (1u << 16), 1, 1u << 10}};
  for (uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(recs[k][7], rows[k].reg) << "the base constant, IL constant type";
    EXPECT_EQ(recs[k][9] & 3u, rows[k].mode);
    EXPECT_EQ(recs[k][10], rows[k].index);
  }
  EXPECT_EQ(recs[2][7] >> 16, 4u);
  EXPECT_EQ(Selects(recs[2], 1), (5u << 2) | (5u << 6) | (5u << 10) | (5u << 14));
  // Unlike a negated float literal, which is pooled as -1.0, a face value keeps the constant 1.0
  // and sets the negate bit of all four selects.
  EXPECT_EQ(recs[2][8] & 0x22220u, 0x22220u) << "a negated face reads -1.0";
  EXPECT_EQ(Selects(recs[3], 1), (4u << 2) | (4u << 6) | (4u << 10) | (4u << 14));
  // 2 is neither of the values the constant sources can stand for, and a face value has no other
  // way out, so the compile ends.
  const uint32_t odd[4] = {2, 2, 2, 2};
  SetLiteralWords(face, odd, 0xF, kLitInt);
  EXPECT_TRUE(Exits([&] { em->EmitComponents(Op(48, 7, 0x1, {{face, kSelReplicateX}})); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
}

// A constant-buffer load at a literal position is read from the buffer by its users; with a computed
// position the load itself is a record indexed by the index register.
TEST_F(IlEmit, ConstantBufferLoads) {
  IrInst* buffer = Def(118, 3, 0xF, 66);
  IrInst* position = Def(118, 901, 0xF, 13);
  const uint32_t seven[4] = {7, 7, 7, 7};
  SetLiteralWords(position, seven, 0xF, kLitInt);
  IrInst* known = Op(274, 40, 0xF, {{buffer, kSelIdentity}, {position, kSelXXXX}});
  EXPECT_FALSE(Exits([&] { em->EmitBufferAccess(known, 0, *context); }));
  EXPECT_EQ(Records().size(), 0u) << "nothing of its own";
  // The user of the load reads the buffer directly: its source becomes buffer 3 at position 7, and
  // register 40 of the load does not appear.
  em->EmitComponents(Op(48, 5, 0xF, {{known, kSelIdentity}}));
  IrInst* index = Def(48, 8);
  IrInst* computed = Op(274, 41, 0xF, {{buffer, kSelIdentity}, {index, kSelZZZZ}});
  em->EmitComponents(computed);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][7], 3u | (31u << 16)) << "the buffer, IL type CONST_BUFF";
  EXPECT_EQ(recs[0][9], 7u << 2) << "the position inside it";
  EXPECT_EQ(recs[1][7], 3u | (31u << 16));
  EXPECT_EQ(recs[1][9] & 3u, 2u) << "indexed by a register";
  // Register 8 in the low half and the component read, z as 2, from bit 16.
  EXPECT_EQ(recs[1][10], 8u | (2u << 16));
  // This path takes literal positions only. A load with a computed position has to go through
  // EmitComponents, as above.
  EXPECT_TRUE(Exits([&] { em->EmitBufferAccess(computed, 0, *context); }));
  const uint32_t far[4] = {0x1000, 0x1000, 0x1000, 0x1000};
  // The literal is changed after the load was built. The user looks the position up when it is
  // emitted, so the new value takes effect, and 0x1000 needs thirteen bits, more than the field
  // takes.
  SetLiteralWords(position, far, 0xF, kLitInt);
  EXPECT_TRUE(Exits([&] { em->EmitComponents(Op(48, 6, 0xF, {{known, kSelIdentity}})); }))
      << "a position past the field";
}

// The handed-over program read as IL: the literal declarations first, then the records in order.
TEST_F(IlEmit, TheProgramReadsAsIl) {
  em->EmitComponents(Op(17, 3, 0xF, {{Def(48, 1), kSelIdentity}, {Def(48, 2), kSelIdentity}}));
  em->EmitComponents(Op(17, 4, 0xF, {{Def(48, 4), kSelIdentity}, {Def(48, 2), MakeSelector(3, 3, 3, 3)}}));
  IrInst* lit = FloatLiteral(FloatBits(2.5f), FloatBits(1.0f), FloatBits(0.0f), FloatBits(3.0f));
  // Only x and y are written, so only the selected 2.5 and 3.0 enter the pool, at positions 0 and
  // 1. The literal's own 1.0 and 0.0 are not pooled here.
  em->EmitComponents(Op(18, 5, 0x3, {{Def(48, 1), kSelIdentity}, {lit, MakeSelector(0, 3, 0, 0)}}));
  // Component 1 is 1.0, which negated is no constant source. It takes the next pool position, 2,
  // and is read as LITERAL64.zzzz; the fourth position stays 0.
  IrInst* minusOne = Op(48, 6, 0x1, {{lit, MakeSelector(1, 1, 1, 1)}});
  minusOne->SetSourceNeg(1, true);
  em->EmitComponents(minusOne);
  em->EmitComponents(Op(48, 7, 0x8, {{lit, MakeSelector(2, 2, 2, 2)}}));
  em->EmitCondJump(true, 9, false);
  uint32_t words = 0;
  em->WriteOutput(&words, 0);
  const IlRecordNames names;
  const std::vector<std::string> want = {
      "il121 LITERAL64 = 2.5 3 -1 0",
      "add TEMP3.xyzw, TEMP1.xyzw, TEMP2.xyzw",
      "add TEMP4.x___, TEMP4.xxxx, TEMP2.wwww",
      "add TEMP4._y__, TEMP4.yyyy, TEMP2.wwww",
      "add TEMP4.__z_, TEMP4.zzzz, TEMP2.wwww",
      "add TEMP4.___w, TEMP4.wwww, TEMP2.wwww",
      "mul TEMP5.xy__, TEMP1.xyxx, LITERAL64.xyxx",
      "mov TEMP6.x___, LITERAL64.zzzz",
      "mov TEMP7.___w, 0.0",
      "il53 CONST_BOOL9.xxxx",
      "il39",
  };
  EXPECT_EQ(IlProgramText(buffer.program.data(), words, names), want);
}

TEST_F(IlEmit, CodeItCannotExpressEndsTheCompile) {
  IrInst* noRow = Op(23, 3, 0x1, {{Def(48, 1), kSelIdentity}});
  EXPECT_TRUE(Exits([&] { em->EmitComponents(noRow); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  EXPECT_TRUE(Exits([&] { em->EmitSample(noRow, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  IrInst* badType = Op(17, 3, 0x1, {{Def(48, 1, 0xF, 1), kSelIdentity}, {Def(48, 2), kSelIdentity}});
  EXPECT_TRUE(Exits([&] { em->EmitComponents(badType); })) << "register type 1 has no IL type";
  // None of the three failed emits left a record behind, so a failure is found before anything is
  // added.
  EXPECT_EQ(Records().size(), 0u);
}

// What the emit guard leaves: the emits go out as IL, the output write it addresses has no IL
// form and ends the compile instead of vanishing.
TEST_F(IlEmit, GuardedEmitsAndTheirOutputWrite) {
  for (uint32_t op : {270u, 289u, 287u}) {
    IrInst* e = IrInst::Create(op, *context);
    // Dispatch goes through the opcode's table entry, which picks the emitter routine, so this
    // also covers the link between opcode and routine.
    context->opcodeTable[op]->Accept(e, em, 0, *context);
  }
  std::vector<uint32_t> ops;
  for (const uint32_t* r : Records()) ops.push_back(IlOp(r));
  EXPECT_EQ(ops, (std::vector<uint32_t>{132, 133, 129}));
  IrInst* write = Op(272, 3, 0xF, {{Def(48, 1), kSelIdentity}, {Def(48, 2), kSelXXXX}, {Def(48, 4), kSelXXXX}});
  EXPECT_TRUE(Exits([&] { context->opcodeTable[272]->Accept(write, em, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  // The result value names the IR opcode that could not be expressed.
  EXPECT_EQ(context->resultValue, 272);
}

TEST_F(IlEmit, ARefusedProgramBufferFailsTheCompile) {
  em->NewRecord(42);
  buffer.refuse = true;
  uint32_t words = 7;
  EXPECT_TRUE(Exits([&] { em->WriteOutput(&words, 0); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
  // The size is stored only after the buffer has been obtained, so the caller's value is unchanged
  // on failure.
  EXPECT_EQ(words, 7u);
}

}  // namespace
