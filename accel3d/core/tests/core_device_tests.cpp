/*
 * Checks the class that ulChipFamilyClass gives for a table of family ids, including ids that fall
 * in no class and give 0.
 */
#include <gtest/gtest.h>

#include "core/device_core.h"

namespace {

TEST(ChipFamilyClass, TableOfFamilyIds) {
  struct Row {
    ULONG id, familyClass;
  } rows[] = {{4, 0},  {5, 1},  {7, 1},  {8, 2},  {9, 0},  {21, 0}, {22, 1}, {24, 1}, {25, 2}, {26, 0},
              {41, 0}, {42, 1}, {43, 1}, {44, 3}, {46, 3}, {47, 2}, {49, 2}, {50, 0}, {51, 2}, {52, 3},
              {56, 3}, {57, 0}, {60, 3}, {61, 0}, {62, 3}, {69, 0}, {70, 6}, {72, 6}, {73, 0}, {75, 6},
              {80, 0}, {81, 6}, {82, 6}, {83, 0}, {85, 6}, {86, 0}, {100, 0}, {0, 0}};
  // Neighbours matter: 8 gives 2 while 9 gives 0.
  for (const Row& row : rows) EXPECT_EQ(ulChipFamilyClass(row.id), row.familyClass) << "family id " << row.id;
}

}  // namespace
