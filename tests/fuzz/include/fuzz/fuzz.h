// Seeded mutation harness for the readers of outside input: valid records from the components' own
// tests are mutated case by case, each case placed so that it ends right before an inaccessible page.
// Every case prints its reader, seed and case number before it runs, so a failure replays with
//   FUZZ_SEED=<seed> FUZZ_CASE=<case> <test binary> --gtest_filter=<test>
// Other controls: FUZZ_CASES (cases per reader), FUZZ_SECONDS (run each reader that long instead),
// FUZZ_QUIET=1 (print only failures; the fault handler still names the case), FUZZ_DUMP=<file> (a
// single replayed case writes its input there before it runs).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// A word of a record that says how much follows or where: rewritten to values just past what fits.
enum class FieldKind : uint8_t { size, count, offset };
struct Field {
  size_t offset;  // bytes from the start of the record
  uint8_t width;  // 1, 2 or 4, little-endian
  FieldKind kind;
};

struct Seed {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<Field> fields;
};
using Corpus = std::vector<Seed>;

// Words of any integer type as the bytes of a seed.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& words) {
  const auto* p = reinterpret_cast<const uint8_t*>(words.data());
  return std::vector<uint8_t>(p, p + words.size() * sizeof(T));
}

// Deterministic generator (splitmix64): the same seed gives the same cases on every build.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // A value in [0, bound); bound 0 gives 0.
  uint64_t Below(uint64_t bound) { return bound ? Next() % bound : 0; }

 private:
  uint64_t state_;
};

// The input of one case and how it was made (one line, for the case's log).
struct Mutation {
  std::vector<uint8_t> bytes;
  std::string how;
};
Mutation Mutate(const Corpus& corpus, uint64_t seed, uint64_t caseNumber);

// The bytes of an input in fresh pages, ending at a page boundary that an inaccessible page follows,
// so that reading one byte past the end faults at once. An empty input points at the guard page.
// An input whose interface promises an alignment (a dword array) starts at the page end less its
// size rounded down to it; the fewer than `alignment` bytes left before the guard page hold 0xFD.
class GuardedInput {
 public:
  explicit GuardedInput(const std::vector<uint8_t>& bytes, size_t alignment = 1);
  ~GuardedInput();
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// What a reader's driver found in one case: the status it answered and anything else amiss.
class Verdict {
 public:
  // The status must be one of the reader's documented answers.
  void Status(uint64_t got, std::initializer_list<uint64_t> allowed, const char* what = "status");
  void Fail(const std::string& why);
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

// Counts that must be back to their value before the case when it ends (pool tags, local allocations).
struct LiveCount {
  const char* name;
  std::function<size_t()> read;
};

struct Target {
  const char* name;
  Corpus corpus;
  // Drives the reader through its real entry with the case's input.
  std::function<void(uint8_t* data, size_t size, Verdict& verdict)> read;
  std::vector<LiveCount> live;
  uint64_t cases = 200;       // cases in CI; FUZZ_CASES or FUZZ_SECONDS override
  size_t fixedSize = 0;       // readers whose entry takes no size: the input is cut or zero-padded to it
  size_t alignment = 1;       // the alignment the reader's interface promises its input (a power of two)
  unsigned watchdogSeconds = 20;  // a case still running then counts as a hang
};

struct Report {
  uint64_t seed = 0;
  uint64_t casesRun = 0;
  std::vector<std::string> failures;  // "seed=... case=...: why"
};

// Runs the target's cases; faults and hangs end the process after naming the case.
Report Run(const Target& target);

// The seed a reader uses unless FUZZ_SEED names one: fixed per reader name, so CI is repeatable.
uint64_t DefaultSeed(const char* name);

}  // namespace fuzz
