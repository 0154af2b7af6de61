// Sequentialised edge copies: run one by one they must leave the registers as the copies at once
// would, using the temporary only to break cycles.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "parallel_copy.h"

namespace {

// The count includes the temporary, which is the last register. Ordinary registers are therefore 0
// to 7, and kTemp also serves as their exclusive upper bound.
constexpr int32_t kRegs = 9;
constexpr int32_t kTemp = 8;

// Sources are packed: the first pair goes to the lowest set bit of mask, the next pair to the next
// set bit. Mask 4 with the pair {3, 2} fills only slot 2. There must be a pair for each set bit,
// and unwritten slots stay at -1.
RegCopy Copy(int32_t dst, int32_t mask, std::vector<std::pair<int32_t, int32_t>> sources) {
  RegCopy c{dst, mask, {-1, -1, -1, -1}, {-1, -1, -1, -1}, 0};
  size_t next = 0;
  for (int32_t k = 0; k < 4; ++k)
    if (mask >> k & 1) {
      c.srcReg[k] = sources[next].first;
      c.srcComp[k] = sources[next].second;
      ++next;
    }
  return c;
}

using File = std::vector<std::vector<int32_t>>;

// Each component starts with a value of its own, such as 9 for register 2, component 1, so a read
// from the wrong place shows up.
File Initial() {
  File f(kRegs, std::vector<int32_t>(4));
  for (int32_t r = 0; r < kRegs; ++r)
    for (int32_t c = 0; c < 4; ++c) f[r][c] = r * 4 + c;
  return f;
}

// Reads every source before writing, so one copy may permute its own register without help from
// the temporary.
void Apply(File& f, const RegCopy& c) {
  int32_t read[4] = {};
  for (int32_t k = 0; k < 4; ++k)
    if (c.mask >> k & 1) read[k] = f[c.srcReg[k]][c.srcComp[k]];
  for (int32_t k = 0; k < 4; ++k)
    if (c.mask >> k & 1) f[c.dstReg][k] = read[k];
}

// count is the number of copies written out, or a negative error code. sameAsParallel stays false
// whenever the check stops early.
struct Outcome {
  int32_t count;
  int32_t saves;
  bool sameAsParallel;
};

Outcome Sequenced(const std::vector<RegCopy>& copies) {
  // Leaves room for a save beside each copy, plus one entry so the buffer is not empty when there
  // are no copies.
  std::vector<RegCopy> out(copies.size() * 2 + 1);
  int32_t n = ParallelCopy::Sequence(copies.data(), int32_t(copies.size()), kTemp, kRegs, out.data(), int32_t(out.size()));
  Outcome o{n, 0, false};
  if (n < 0) return o;
  File expected = Initial(), seq = Initial();
  File before = Initial();
  // Every source is read from the untouched registers, so no copy sees another's result. That is
  // what copying at once means.
  for (const RegCopy& c : copies)
    for (int32_t k = 0; k < 4; ++k)
      if (c.mask >> k & 1) expected[c.dstReg][k] = before[c.srcReg[k]][c.srcComp[k]];
  for (int32_t i = 0; i < n; ++i) {
    o.saves += out[i].isSave;
    // Saves must be exactly the copies that write the temporary. A mismatch returns with
    // sameAsParallel still false.
    if (out[i].isSave != (out[i].dstReg == kTemp)) return o;
    Apply(seq, out[i]);
  }
  o.sameAsParallel = true;
  // The temporary is left out of the comparison, since a save may leave a value there.
  for (int32_t r = 0; r < kRegs; ++r)
    if (r != kTemp && seq[r] != expected[r]) o.sameAsParallel = false;
  return o;
}

TEST(ParallelCopy, OrdersChainsAndBreaksCyclesWithTheTemporary) {
  struct Case {
    const char* name;
    std::vector<RegCopy> copies;
    int32_t saves;
  };
  // The chain is listed in the wrong order, because r2 must take r1 before r1 is overwritten.
  // Swapping two components needs a save when it is split over two copies, but a single copy that
  // permutes its register needs none.
  std::vector<Case> cases = {
      {"chain r2<-r1<-r0", {Copy(1, 0xF, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}), Copy(2, 0xF, {{1, 0}, {1, 1}, {1, 2}, {1, 3}})}, 0},
      {"swap r0,r1", {Copy(0, 0x3, {{1, 0}, {1, 1}}), Copy(1, 0x3, {{0, 0}, {0, 1}})}, 1},
      {"three-cycle", {Copy(0, 1, {{1, 0}}), Copy(1, 1, {{2, 0}}), Copy(2, 1, {{0, 0}})}, 1},
      {"one copy swizzling its own register", {Copy(3, 0xF, {{3, 3}, {3, 2}, {3, 1}, {3, 0}})}, 0},
      {"component swap across two copies of one register", {Copy(0, 1, {{0, 1}}), Copy(0, 2, {{0, 0}})}, 1},
      {"two independent swaps", {Copy(0, 1, {{1, 0}}), Copy(1, 1, {{0, 0}}), Copy(2, 4, {{3, 2}}), Copy(3, 4, {{2, 2}})}, 2},
      {"nothing to copy", {}, 0},
  };
  for (const Case& c : cases) {
    Outcome o = Sequenced(c.copies);
    // Every copy must come out once with only the saves added, so a swap gives 2 + 1 = 3.
    EXPECT_EQ(o.count, int32_t(c.copies.size()) + c.saves) << c.name;
    EXPECT_EQ(o.saves, c.saves) << c.name;
    EXPECT_TRUE(o.sameAsParallel) << c.name;
  }
}

TEST(ParallelCopy, SeededCopiesLeaveTheRegistersAsCopiesAtOnce) {
  // The fixed seed makes each run test the same copies, so a failing round number can be
  // reproduced.
  std::mt19937 rng(107);
  int32_t savesSeen = 0;
  for (int32_t round = 0; round < 400; ++round) {
    std::vector<RegCopy> copies;
    bool written[kTemp][4] = {};
    int32_t tries = int32_t(rng() % 10);
    for (int32_t t = 0; t < tries; ++t) {
      int32_t dst = int32_t(rng() % kTemp);
      int32_t mask = int32_t(rng() % 15) + 1;
      RegCopy c{dst, 0, {-1, -1, -1, -1}, {-1, -1, -1, -1}, 0};
      for (int32_t k = 0; k < 4; ++k) {
        // Components already written this round are skipped, because Sequence rejects a second
        // write to the same one.
        if (!(mask >> k & 1) || written[dst][k]) continue;
        written[dst][k] = true;
        c.mask |= 1 << k;
        c.srcReg[k] = int32_t(rng() % kTemp);
        c.srcComp[k] = int32_t(rng() % 4);
      }
      // Skipping can leave an empty mask, which Sequence also rejects, so such a copy is dropped.
      if (c.mask) copies.push_back(c);
    }
    Outcome o = Sequenced(copies);
    ASSERT_GE(o.count, 0) << "round " << round;
    ASSERT_TRUE(o.sameAsParallel) << "round " << round;
    savesSeen += o.saves;
  }
  EXPECT_GT(savesSeen, 0);  // the seeds do reach cycles
}

TEST(ParallelCopy, RejectsCopiesItCannotOrder) {
  RegCopy out[8];
  struct Case {
    const char* name;
    std::vector<RegCopy> copies;
    int32_t capacity;
    int32_t code;
  };
  // Every case but the last breaks a rule for the copies themselves. The last is a valid swap that
  // needs three entries and is given room for two.
  std::vector<Case> cases = {
      {"component written twice", {Copy(0, 3, {{1, 0}, {1, 1}}), Copy(0, 2, {{2, 0}})}, 8, ParallelCopy::kBadCopy},
      {"source register out of range", {Copy(0, 1, {{kRegs, 0}})}, 8, ParallelCopy::kBadCopy},
      {"source component out of range", {Copy(0, 1, {{1, 4}})}, 8, ParallelCopy::kBadCopy},
      {"writes the temporary", {Copy(kTemp, 1, {{1, 0}})}, 8, ParallelCopy::kBadCopy},
      {"reads the temporary", {Copy(0, 1, {{kTemp, 0}})}, 8, ParallelCopy::kBadCopy},
      {"empty mask", {Copy(0, 0, {})}, 8, ParallelCopy::kBadCopy},
      {"output too small for the save", {Copy(0, 1, {{1, 0}}), Copy(1, 1, {{0, 0}})}, 2, ParallelCopy::kNoRoom},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParallelCopy::Sequence(c.copies.data(), int32_t(c.copies.size()), kTemp, kRegs, out, c.capacity), c.code)
        << c.name;
}

}  // namespace
