// The direct allocator's final colouring: one register per class, freed at the last read, fixed
// registers kept back for their definitions, and code 3 rather than two live classes in one register.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "arena.h"
#include "direct_colour.h"
#include "test_support.h"

namespace {

// Feeds hand-written colour events to the colourer and checks which register each class ends up
// with. Each helper builds one event and leaves the fields its kind does not use at -1; Block
// passes a list to ProcessBlock as one block. Registers assigned to classes carry over between
// blocks, but occupancy does not, so a later block names its live-in classes with Busy before
// defining anything.
ColourEvent New(int32_t cls) { return {ColourEventKind::kNewDef, cls, -1, -1}; }
ColourEvent Fixed(int32_t cls, int32_t reg) { return {ColourEventKind::kFixedDef, cls, reg, -1}; }
ColourEvent Operand(int32_t cls, int32_t of) { return {ColourEventKind::kOperandDef, cls, -1, of}; }
ColourEvent Busy(int32_t cls) { return {ColourEventKind::kBusy, cls, -1, -1}; }
ColourEvent Release(int32_t cls) { return {ColourEventKind::kRelease, cls, -1, -1}; }

struct DirectColour_ : ContextFixture {
  DirectColourer colourer;
  void Make(int32_t registers, int32_t classes) { colourer.Construct(*context, registers, classes); }
  void Block(std::vector<ColourEvent> events) { colourer.ProcessBlock(events.data(), int32_t(events.size())); }
  void TearDown() override {
    colourer.Destroy();
    ContextFixture::TearDown();
  }
};

TEST_F(DirectColour_, ALastReadFreesTheRegisterForTheNextDefinition) {
  Make(3, 4);
  Block({New(0), New(1), Release(0), New(2)});
  EXPECT_EQ(colourer.classReg[0], 0);
  EXPECT_EQ(colourer.classReg[1], 1);
  EXPECT_EQ(colourer.classReg[2], 0);
  // The next block: class 1 lives in, so a new class avoids its register.
  Block({Busy(1), New(3)});
  // Class 2 still held register 0 when the first block ended, but it is not listed as Busy here,
  // so 0 is free again.
  EXPECT_EQ(colourer.classReg[3], 0);
  Block({Busy(1), Busy(3), Release(1), Release(3), New(2)});
  EXPECT_EQ(colourer.classReg[2], 0);
  EXPECT_TRUE(colourer.used->Test(0) && colourer.used->Test(1));
  EXPECT_FALSE(colourer.used->Test(2));
}

TEST_F(DirectColour_, FixedRegistersWaitForTheirDefinitionAndPhisTakeTheirOperandsRegister) {
  Make(3, 4);
  colourer.AddFixed(0);
  Block({New(0)});
  EXPECT_EQ(colourer.classReg[0], 1);  // register 0 is kept for the precoloured definition
  // Class 0 lives in register 1, so class 1 can take its fixed register 0. Operand then gives
  // class 2 register 1 although class 0 has not been released.
  Block({Busy(0), Fixed(1, 0), Release(1), Operand(2, 0)});
  EXPECT_EQ(colourer.classReg[1], 0);
  EXPECT_EQ(colourer.classReg[2], 1);
  EXPECT_FALSE(colourer.fixed->Test(0));
  Block({New(3)});
  EXPECT_EQ(colourer.classReg[3], 0);  // taken once: free in later blocks
}

TEST_F(DirectColour_, AStaleReleaseLeavesAnotherClassesRegisterBusy) {
  Make(2, 3);
  // Class 0 still records register 0 at its second release, but class 1 holds that register by
  // then. Freeing it would hand class 2 register 0 instead of 1.
  Block({New(0), Release(0), New(1), Release(0), New(2)});
  EXPECT_EQ(colourer.classReg[1], 0);
  EXPECT_EQ(colourer.classReg[2], 1);
}

TEST_F(DirectColour_, WhatCannotBeColouredWithoutOverlapEndsWithCode3) {
  struct Case {
    const char* name;
    std::function<void(DirectColour_&)> run;
  } cases[] = {
      {"no register left", [](DirectColour_& t) { t.Block({New(0), New(1), New(2)}); }},
      {"operand class without a register", [](DirectColour_& t) { t.Block({Operand(0, 1)}); }},
      {"precoloured register held by a live class",
       [](DirectColour_& t) { t.Block({New(0), Fixed(1, 0)}); }},
      {"two live-in classes in one register",
       [](DirectColour_& t) {
         // Reusing register 0 is correct within this block; only the next one, declaring both
         // classes live at entry, makes them clash.
         t.Block({New(0), Release(0), New(1)});
         t.Block({Busy(0), Busy(1)});
       }},
      {"class out of range", [](DirectColour_& t) { t.Block({New(3)}); }},
      {"fixed register out of range", [](DirectColour_& t) { t.Block({Fixed(0, 2)}); }},
  };
  for (const Case& c : cases) {
    // With two registers and three classes, register 2 and class 3 are the first values out of
    // range.
    Make(2, 3);
    EXPECT_TRUE(Exits([&] { c.run(*this); })) << c.name;
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck)) << c.name;
    // The next case constructs the colourer anew. TearDown destroys it once more after the last
    // case, so Destroy has to tolerate a repeated call.
    colourer.Destroy();
  }
}

}  // namespace
