#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// The types that carry each flag bit, listed by name: an oracle kept apart from the rows.
const std::map<uint32_t, std::string> kTypesByFlag = {
    {0x001, "R Rt BARY_HOS PRIM QUAD P AP AV PARAM IN INTEX INC0 INC1 INFOG INS V FACE SPRITE SI WP PRIMC PRIMT PIVO "
            "SA I_TID I_TIDF A_TID A_TIDF T_BID T_BIDF BARY_COORD DOMAIN OCP_ID PHASE_IID GS_INSTANCE_ID "
            "Coverage_Mask"},
    {0x002, "SLOT EP ES EZ EZS EC EM AP PARAM IN INTEX INC0 INC1 INFOG INS PIVO OLI RTA CLD CUD VPA ORI OMSK EPSFOG "
            "EF EZLE EZGE"},
    {0x010, "C"},
    {0x040, "C B I F K KI KB CBI CLI U ENC FP Vx H_WID SE_ID AC_MASK THIS LOAD_STORE_OFFSET LDS_PARAM_BASE "
            "NEW_PRIM_MASK_PIXQUAD NEW_RPIM_MASK_PIXEL TIMER"},
    {0x080, "C K KI KB CBI LOOP CLI ENC FP icb kc kc_al"},
    {0x100, "BARY_HOS PRIM QUAD AP AV IN INTEX INC0 INC1 INFOG INS FACE SPRITE WP PRIMC PRIMT PIVO VLI Vx BARY_COORD "
            "DOMAIN OCP_ID Coverage_Mask"},
    {0x200, "R Rt C K KI P IN INTEX INC0 INC1 FACE SPRITE WP PRIMC PRIMT PIVO CBI CLI VLI FP Vx SR"},
    {0x400, "INC0 INC1"},
    {0x800, "SLOT IN INTEX INFOG PIVO"},
};

std::multiset<std::string> Names(const std::string& list) {
  std::multiset<std::string> out;
  std::istringstream in(list);
  for (std::string n; in >> n;) out.insert(n);
  return out;
}

TEST(RegTypes, FlagBitsMatchTheListsOfTypes) {
  for (const auto& [bit, list] : kTypesByFlag) {
    std::multiset<std::string> carriers;
    for (int32_t t = 0; t < kRegTypeCount; ++t)
      if (RegTypeFlags(t) & bit) carriers.insert(RegTypeName(t));
    EXPECT_EQ(carriers, Names(list)) << "flag 0x" << std::hex << bit;
  }
  uint32_t known = 0;
  for (const auto& entry : kTypesByFlag) known |= entry.first;
  for (int32_t t = 0; t < kRegTypeCount; ++t) EXPECT_EQ(RegTypeFlags(t) & ~known, 0u) << RegTypeName(t);
}

TEST(RegTypes, NamesClassWordsAndCanonicalTypes) {
  EXPECT_STREQ(RegTypeName(0), "R");
  EXPECT_STREQ(RegTypeName(19), "P");
  EXPECT_STREQ(RegTypeName(80), "P");
  EXPECT_STREQ(RegTypeName(116), "NEW_RPIM_MASK_PIXEL");
  EXPECT_STREQ(RegTypeName(118), "REGTYPE_UNSET");
  EXPECT_EQ(RegTypeName(119), nullptr);
  EXPECT_EQ(RegTypeName(-1), nullptr);
  const std::pair<int32_t, uint32_t> classes[] = {{47, 0x101}, {77, 0x102}, {46, 0x201}, {44, 0x301}, {78, 0x301},
                                                  {63, 0x302}, {45, 0x401}, {75, 0x401}, {43, 0x402}, {95, 0x502},
                                                  {94, 0x600}, {0, 0},      {13, 0}};
  for (const auto& [t, cw] : classes) EXPECT_EQ(RegTypeClassWord(t), cw) << t;
  EXPECT_EQ(RegTypeCanonical(26), 25);
  EXPECT_EQ(RegTypeCanonical(41), 24);
  EXPECT_EQ(RegTypeCanonical(5), 24);
  EXPECT_EQ(RegTypeCanonical(0), 0);
  EXPECT_TRUE(RegTypeHasFlag0x11(2));
  EXPECT_TRUE(RegTypeHasFlag0x11(0));
  EXPECT_FALSE(RegTypeHasFlag0x11(3));
}

using RegTypeInstTest = ContextFixture;

TEST_F(RegTypeInstTest, AllocatableDefinitionsAndClassWords) {
  BuildOpcodeTable(*context);
  IrInst* i = IrInst::Create(10, *context);
  i->ops[0].type = 0;  // R
  EXPECT_FALSE(i->IsAllocatableDef()) << "no definition flag";
  i->defFlag = 1;
  EXPECT_TRUE(i->IsAllocatableDef());
  i->SetFlag(kInstNotAllocatable);
  EXPECT_FALSE(i->IsAllocatableDef());
  i->ClearFlag(kInstNotAllocatable);
  i->ops[0].type = 2;  // C is not in the register file
  EXPECT_FALSE(i->IsAllocatableDef());
  i->ops[0].type = 0;
  i->ops[0].SetSelector(MakeSelector(0, 2, 1, 1));
  EXPECT_TRUE(i->DestHasSpecialSelect());
  IrInst* idx = IrInst::Create(10, *context);
  idx->ops[0].type = 47;
  i->SetSourceDefRaw(1, idx);
  EXPECT_EQ(i->OperandRegTypeClass(1), 0x101u) << "a source answers for its definition's type";
  EXPECT_EQ(i->OperandRegTypeClass(0), 0u);
}

}  // namespace
