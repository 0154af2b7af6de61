// The later kinds' fetch-run marks: the last access of a run asks for an acknowledgement, the
// instruction that must see memory settled waits for it and opens a clause. Expected marks are
// worked out by hand from the run rules, block by block.
#include <string>
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "emit_words.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "test_support.h"

namespace {

// Builds small shader graphs by hand, runs the target's LatePassB over them and compares the marks
// left on the instructions with expected strings. RunFixture holds the compiler and the graph: a
// test adds blocks and edges, fills the blocks from opcode lists, calls Run and then reads the
// marks through Marks or MarksOf. With option 150 on, the pass judges a block by itself; without
// it, an open run flows along the graph's edges, which is why those tests build branches, a loop
// and a subroutine call.
constexpr uint32_t kFetch = 177;         // a memory write the fetch test takes by its descriptor
constexpr uint32_t kResource = 350;      // a resource instruction
constexpr uint32_t kBarrier = 348;       // breaks with a non-zero first kind word
constexpr uint32_t kPathBreak = 349;     // breaks by its resource's memory path
constexpr uint32_t kResourceBreak = 364; // breaks the runs of the memory-path resources
constexpr uint32_t kClauseStart = 10;

// One instruction of a case: opcode and its resource number (a barrier's kind word).
struct Op {
  uint32_t opcode;
  uint32_t word0;
};

struct RunFixture {
  // Declared before the handle and still alive in the destructor body, so the compiler can hand
  // its memory back to this allocator when it is destroyed.
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ShaderGraph* g = nullptr;

  // The defaults go in before the graph is built, and option 150 is not touched here, so a test
  // that wants the per-block form must call Option(150) before Run.
  explicit RunFixture(uint32_t kind = 11) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr);
    C().SetOptionDefaults();
    g = NewTestGraphWithEntry(C());
  }
  ~RunFixture() {
    // Detaches the hand-built graph from the context first, so the compiler is torn down without a
    // current graph.
    C().graph = nullptr;
    ScCompilerDestroy(h);
  }
  CompileContext& C() { return *h->context; }
  // The cast gives null for a target that is not derived from ChipInfoGen1, so the fixture can
  // only be used with kinds whose target is.
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  // Sets the number on both sides, as an option of the context and as a feature of the target, so
  // that neither side alone can hold the behaviour back.
  void Option(uint32_t n) {
    C().SetOption(n);
    T()->SetFeature(n);
  }
  // Fixes the place in list order only. Control flow comes from separate AddSuccessor calls, and a
  // block without them stays unconnected.
  template <class B = IrBlock, class... A>
  B* Block(IrBlock* after, A... args) {
    B* b = IrBlock::New<B>(C(), args...);
    g->InsertBlockAfter(after, b);
    return b;
  }
  // Appends in the order given and returns the instructions in that same order, so index k of the
  // result matches index k of the expected marks.
  std::vector<IrInst*> Fill(IrBlock* b, const std::vector<Op>& ops) {
    std::vector<IrInst*> v;
    for (const Op& o : ops) {
      IrInst* i = IrInst::Create(o.opcode, C());
      i->classData[0] = o.word0;
      b->AppendInstr(i);
      v.push_back(i);
    }
    return v;
  }
  // Turns the exception of a failed compile into its result code; 0 means the pass ran to its end
  // and the marks can be read.
  uint32_t Run() {
    try {
      T()->LatePassB(g);
    } catch (CompileExit&) {
      return C().resultCode;
    }
    return 0;
  }
};

// The marks of one instruction: a acknowledged, w waits, c opens a clause; "-" none.
std::string Marks(const IrInst* i) {
  // The letters have a fixed order, so an instruction that both waits and opens a clause reads
  // "wc" and one that is acknowledged and waits reads "aw".
  std::string s;
  if (i->classData[exportw::kAck]) s += 'a';
  if (i->classData[fetchw::kWait]) s += 'w';
  if (i->TestFlag(kClauseStart)) s += 'c';
  return s.empty() ? "-" : s;
}

std::vector<std::string> MarksOf(const std::vector<IrInst*>& v) {
  std::vector<std::string> out;
  for (const IrInst* i : v) out.push_back(Marks(i));
  return out;
}

struct BlockCase {
  const char* name;
  std::vector<Op> ops;
  uint32_t memoryPathResource;  // 0: none takes the memory path
  std::vector<std::string> perBlock;
};

TEST(FetchRuns, OneBlockPerBlockForm) {
  const BlockCase cases[] = {
      {"a read before a path break", {{kResource, 1}, {kPathBreak, 1}}, 0, {"a", "wc"}},
      {"the block's first break breaks without a fetch", {{kPathBreak, 1}}, 0, {"wc"}},
      {"the last pending access is closed at the end", {{kResource, 1}, {kResource, 2}}, 0, {"-", "a"}},
      {"resources 8-10 split the run, each waits", {{kResource, 8}, {kResource, 9}, {kPathBreak, 1}}, 0,
       {"aw", "aw", "wc"}},
      {"a closed run does not break again", {{kResource, 1}, {kPathBreak, 1}, {kPathBreak, 1}}, 0, {"a", "wc", "-"}},
      {"a barrier without kind word is no break", {{kResource, 1}, {kBarrier, 0}, {kPathBreak, 1}}, 0,
       {"a", "-", "wc"}},
      {"a barrier with kind word breaks a write run", {{kFetch, 0}, {kBarrier, 1}}, 0, {"a", "wc"}},
      {"a memory-path run closes at its own break", {{kResource, 2}, {kResourceBreak, 2}}, 2, {"a", "wc"}},
      {"a memory-path read is no plain fetch", {{kResource, 1}, {kResource, 2}, {kPathBreak, 1}}, 2,
       {"a", "a", "wc"}},
      {"a path break needs its resource's path", {{kResource, 2}, {kPathBreak, 2}}, 2, {"a", "wc"}},
  };
  for (const BlockCase& k : cases) {
    // A new compiler and graph per case, so neither marks nor resource settings carry over from
    // the case before.
    RunFixture f;
    f.Option(150);
    // Must be set before Run, as the same opcodes are judged differently by it: reads of resources
    // 1 and 2 before a path break give "-", "a" in one shared run, but "a", "a" once resource 2
    // takes the memory path.
    if (k.memoryPathResource) f.g->programWords.resources[k.memoryPathResource].usesMemoryPath = 1;
    std::vector<IrInst*> v = f.Fill(f.g->entryBlock, k.ops);
    ASSERT_EQ(f.Run(), 0u) << k.name;
    EXPECT_EQ(MarksOf(v), k.perBlock) << k.name;
  }
}

// Runs without option 150, and the same input gives other marks: a lone read at a block's end
// stays "-" instead of "a", and a break with no run before it stays "-" instead of "wc".
TEST(FetchRuns, IterativeFormCarriesRunsAcrossBlocks) {
  struct Case {
    const char* name;
    std::vector<Op> first, second;
    std::vector<std::string> firstMarks, secondMarks;
  };
  const Case cases[] = {
      {"a run continues into the successor", {{kResource, 1}}, {{kPathBreak, 1}}, {"a"}, {"wc"}},
      {"nothing closes a run at a block end", {{kResource, 1}}, {{kBarrier, 0}}, {"-"}, {"-"}},
      {"a first block's break has no run to break", {{kPathBreak, 1}}, {{kPathBreak, 1}}, {"-"}, {"-"}},
      {"resources 8-10 split only within a block", {{kResource, 8}}, {{kResource, 9}, {kPathBreak, 1}}, {"-"},
       {"a", "wc"}},
  };
  for (const Case& k : cases) {
    RunFixture f;
    IrBlock* b = f.Block(f.g->entryBlock);
    IrBlock::AddSuccessor(f.g->entryBlock, b);
    std::vector<IrInst*> first = f.Fill(f.g->entryBlock, k.first);
    std::vector<IrInst*> second = f.Fill(b, k.second);
    ASSERT_EQ(f.Run(), 0u) << k.name;
    EXPECT_EQ(MarksOf(first), k.firstMarks) << k.name;
    EXPECT_EQ(MarksOf(second), k.secondMarks) << k.name;
  }
}

// The right arm is empty, so the read in the top block is still the last access on the path a,
// right, join, while on the left path that is the read of resource 2. Both must be acknowledged
// before the single break in the join.
TEST(FetchRuns, JoinClosesTheRunsOfBothArms) {
  RunFixture f;
  IrBlock* a = f.g->entryBlock;
  IrBlock* left = f.Block(a);
  IrBlock* right = f.Block(left);
  IrBlock* join = f.Block(right);
  IrBlock::AddSuccessor(a, left);
  IrBlock::AddSuccessor(a, right);
  IrBlock::AddSuccessor(left, join);
  IrBlock::AddSuccessor(right, join);
  std::vector<IrInst*> ra = f.Fill(a, {{kResource, 1}});
  std::vector<IrInst*> rl = f.Fill(left, {{kResource, 2}});
  std::vector<IrInst*> br = f.Fill(join, {{kPathBreak, 1}});
  ASSERT_EQ(f.Run(), 0u);
  EXPECT_EQ(Marks(ra[0]), "a") << "pending through the empty arm";
  EXPECT_EQ(Marks(rl[0]), "a");
  EXPECT_EQ(Marks(br[0]), "wc");
}

TEST(FetchRuns, LoopBackEdgeReachesTheBreakOnALaterPass) {
  RunFixture f;
  IrBlock* body = f.Block(f.g->entryBlock);
  IrBlock::AddSuccessor(f.g->entryBlock, body);
  // The body is its own successor. In list order the break comes before the read, so the run it
  // closes can only arrive over this edge, after the body's end state is known.
  IrBlock::AddSuccessor(body, body);
  std::vector<IrInst*> v = f.Fill(body, {{kPathBreak, 1}, {kResource, 1}});
  ASSERT_EQ(f.Run(), 0u);
  EXPECT_EQ(MarksOf(v), (std::vector<std::string>{"wc", "a"})) << "the read of one trip is closed by the next";
}

TEST(FetchRuns, CallBlockSuccessorSeesTheSubroutinesRun) {
  RunFixture f;
  IrBlock* before = f.g->entryBlock;
  auto* call = f.Block<CallBlock>(before, 1u);
  IrBlock* after = f.Block(call);
  auto* entry = f.Block<SubrEntryBlock>(after, 1u);
  IrBlock* body = f.Block(entry);
  auto* exit = f.Block<SubrExitBlock>(body);
  IrBlock::AddSuccessor(before, call);
  IrBlock::AddSuccessor(call, after);
  IrBlock::AddSuccessor(entry, body);
  IrBlock::AddSuccessor(body, exit);
  // No successor edge joins the call to the subroutine or the subroutine's exit to the block after
  // the call. The pass has to find its way through callee, partner and callers, so all three are
  // filled in by hand.
  call->callee = entry;
  entry->partner = exit;
  // The array holds block pointers as plain integers, hence the cast on the way in.
  entry->callers = GrowArray::Create(f.C().ShaderArena(), 2);
  entry->callers->Append(reinterpret_cast<uintptr_t>(call));
  std::vector<IrInst*> outer = f.Fill(before, {{kResource, 1}});
  std::vector<IrInst*> inner = f.Fill(body, {{kResource, 2}});
  std::vector<IrInst*> br = f.Fill(after, {{kPathBreak, 1}});
  ASSERT_EQ(f.Run(), 0u);
  EXPECT_EQ(Marks(outer[0]), "a");
  EXPECT_EQ(Marks(inner[0]), "a") << "the subroutine's read reaches the block after the call";
  EXPECT_EQ(Marks(br[0]), "wc");
}

TEST(FetchRuns, OnlyTheLaterKindsMark) {
  // Kind 7 runs the same pass with option 150 set and still must leave both instructions unmarked,
  // while kind 8 marks the read and the barrier.
  for (uint32_t kind : {7u, 8u}) {
    RunFixture f(kind);
    std::vector<IrInst*> v = f.Fill(f.g->entryBlock, {{kResource, 1}, {kBarrier, 1}});
    f.Option(150);
    ASSERT_EQ(f.Run(), 0u);
    EXPECT_EQ(MarksOf(v), kind == 8 ? (std::vector<std::string>{"a", "wc"}) : (std::vector<std::string>{"-", "-"}))
        << "kind " << kind;
  }
}

}  // namespace
