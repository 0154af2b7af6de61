// Clause policies: fetch and ALU clause starts, the fetch-clause capacity, own-clause
// instructions and the end-of-block answer.
#include <gtest/gtest.h>

#include "sched_fixture.h"
#include "sched_node.h"

namespace {

// Feeds a clause policy one scheduled node at a time and checks where it opens clauses. Use resets
// the policy for a target kind, and Issue builds a node with its cycle and incoming edges and
// passes it to NoteScheduled. The answer is read back from the clause-start flag on the
// instruction and from the policy's own state, where clauseKind is 2 after an ALU instruction, 1
// after a fetch and 0 after one that stands alone. The state carries over from call to call, so
// the order of the Issue calls matters.
struct SchedPolicyTest : SchedFixture {
  uint32_t fetchOp = 0, aluOp = 0;
  SchedPolicy* policy = nullptr;
  std::vector<SchedNode> nodes;
  void Use(uint32_t kind) {
    UseKind(kind);
    policy = context->SchedPolicyOf();
    policy->Reset();
    fetchOp = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
    aluOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    nodes.clear();
    // Issue returns pointers into this vector and edges keep them, so it must not reallocate. The
    // longest run issues 33 nodes.
    nodes.reserve(64);
  }
  SchedNode* Issue(uint32_t op, int32_t cycle, SchedEdge** in = nullptr, uint32_t inCount = 0) {
    nodes.emplace_back();
    SchedNode* n = &nodes.back();
    n->inst = Inst(op, 0x1);
    n->cycle = cycle;
    n->in.data = in;
    n->in.count = inCount;
    policy->NoteScheduled(n);
    return n;
  }
  // The caller must keep the returned edge alive, since nodes receive an array of pointers to
  // edges.
  static SchedEdge FetchEdge(SchedNode* from, bool fetch) {
    SchedEdge e;
    e.from = from;
    e.fromFetch = fetch;
    return e;
  }
  static bool Starts(const SchedNode* n) { return n->inst->flags[0] & kIfClauseStart; }
};

TEST_F(SchedPolicyTest, FirstFetchAfterAluStartsAClause) {
  Use(7);
  SchedNode* alu = Issue(aluOp, 1);
  EXPECT_FALSE(Starts(alu)) << "the model marks ALU clause starts";
  EXPECT_EQ(policy->clauseKind, 2);
  SchedNode* fetch = Issue(fetchOp, 2);
  EXPECT_TRUE(Starts(fetch));
  EXPECT_EQ(policy->clauseKind, 1);
  EXPECT_EQ(policy->ClauseStart(), 2);
  EXPECT_TRUE(policy->AtLimit());
  Issue(aluOp, 3);
  EXPECT_FALSE(policy->AtLimit()) << "the block ends in an ALU clause";
}

TEST_F(SchedPolicyTest, FetchReadingAFetchOfTheClauseOrAnUnissuedOneStartsAnother) {
  Use(7);
  SchedNode* first = Issue(fetchOp, 1);
  SchedEdge inside = FetchEdge(first, true);
  SchedEdge* edges[] = {&inside};
  SchedNode* dependent = Issue(fetchOp, 2, edges, 1);
  EXPECT_TRUE(Starts(dependent));
  SchedNode unissued;
  SchedEdge pending = FetchEdge(&unissued, true);
  SchedEdge* edges2[] = {&pending};
  EXPECT_TRUE(Starts(Issue(fetchOp, 3, edges2, 1)));
  // A predecessor before the clause, or an edge without the fetch mark, joins it.
  SchedNode early;
  // The open clause began at cycle 3, so a fetch from cycle 1 lies before it.
  early.cycle = 1;
  SchedEdge before = FetchEdge(&early, true);
  SchedEdge plain = FetchEdge(first, false);
  SchedEdge* edges3[] = {&before, &plain};
  EXPECT_FALSE(Starts(Issue(fetchOp, 4, edges3, 2)));
}

TEST_F(SchedPolicyTest, LongFetchRunsAreCutAtTheCapacity) {
  for (uint32_t kind : {7u, 11u}) {
    Use(kind);
    // Capacity 8 gives starts at 1, 9 and 17; capacity 16 at 1, 17 and 33.
    int32_t capacity = kind == 7 ? 8 : 16;
    std::vector<int32_t> starts;
    for (int32_t t = 1; t <= 2 * capacity + 1; ++t)
      if (Starts(Issue(fetchOp, t))) starts.push_back(t);
    EXPECT_EQ(starts, (std::vector<int32_t>{1, 1 + capacity, 1 + 2 * capacity})) << kind;
  }
}

TEST_F(SchedPolicyTest, EmitAndCutStandAlone) {
  Use(7);
  for (uint32_t op : {270u, 287u, 289u}) {
    Shape(op, 0, 0);
    Issue(fetchOp, 1);
    SchedNode* e = Issue(op, 2);
    EXPECT_TRUE(Starts(e)) << op;
    EXPECT_EQ(policy->clauseKind, 0) << op;
    EXPECT_TRUE(Starts(Issue(fetchOp, 3))) << "the next fetch opens a new clause";
  }
  EXPECT_TRUE(policy->IsFetch(Inst(fetchOp, 0x1)));
  EXPECT_FALSE(policy->IsFetch(Inst(aluOp, 0x1)));
}

}  // namespace
