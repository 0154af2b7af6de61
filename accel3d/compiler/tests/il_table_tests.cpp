/*
 * Builds both lookup tables, then checks the IL number given for sample IR opcodes and register
 * types, where -1 means refused; Build comes before any lookup.
 */
#include <gtest/gtest.h>

#include "il_tables.h"

TEST(IrToIlTable, LooksUpRowsAndRefusesAnythingElse) {
  IrToIlTable ops;
  ops.Build();
  // 23 gives -1 although 17 and 47 map, so gaps between valid rows are refused as well as negative
  // input.
  struct Case {
    int32_t ir, il;
  } cases[] = {{0, 0}, {17, 3}, {47, 71}, {135, 52}, {437, 350}, {23, -1}, {472, -1}, {473, -1}, {-1, -1}, {1000, -1}};
  for (const Case& k : cases) EXPECT_EQ(ops.IlOpcode(k.ir), k.il) << "IR " << k.ir;
  // The dot products share one IL opcode: the emitter tells them apart itself.
  for (int32_t ir : {27, 28, 29, 158, 240, 241}) EXPECT_EQ(ops.IlOpcode(ir), 35) << "IR " << ir;
  EXPECT_STREQ(ops.rows[0].label, "unknown");
  EXPECT_STREQ(ops.rows[29].label, "dp4");
  EXPECT_EQ(ops.rows[29].sourceCount, 3);
  EXPECT_STREQ(ops.rows[1].label, "Not defined");
}

TEST(RegTypeIlTable, LooksUpRowsAndRefusesAnythingElse) {
  RegTypeIlTable types;
  types.Build();
  struct Case {
    int32_t ir, il;
  } cases[] = {{0, 4}, {1, -1}, {13, 32}, {41, 11}, {69, 28}, {118, -1}, {119, -1}, {-5, -1}};
  for (const Case& k : cases) EXPECT_EQ(types.IlType(k.ir), k.il) << "type " << k.ir;
  EXPECT_STREQ(types.rows[2].label, "CONST_FLAOT");
  EXPECT_STREQ(types.rows[43].label, "CONST_FLOAT");
  // Row 1 holds a label even though IlType(1) gives -1.
  EXPECT_STREQ(types.rows[1].label, "?Reg?");
}
