// Family-8 queries through slots 57 to 60, with the command processor writing the counts and
// timestamps into each query's results when it consumes the packets.
#include <cstring>
#include <list>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/queries.h"
#include "hwl8_draw_fixture.h"

namespace {
using namespace hwl8test;

constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);

// A query record of the slot-33 size, as the front end makes it.
struct Query {
  explicit Query(ULONG type) {
    q()->cjRecord = HWL8_QUERY_BYTES;
    q()->ulType = type;
  }
  D3dQuery* q() { return reinterpret_cast<D3dQuery*>(words); }
  HwlQueryState* st() { return pHwl8QueryState(q()); }
  ULONG Low() const {
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const D3dQuery*>(words)->abResult, 4);
    return v;
  }
  ULONGLONG Value() const {
    ULONGLONG v;
    std::memcpy(&v, reinterpret_cast<const D3dQuery*>(words)->abResult, 8);
    return v;
  }
  alignas(8) ULONG words[HWL8_QUERY_BYTES / 4] = {};
};

class Hwl8Queries : public Hwl8Draws {
 protected:
  void SetUp() override {
    Hwl8Draws::SetUp();
    priv()->ulAdapterCfgA = 2;
  }
  void TearDown() override {
    HarvestBuffers();  // before the results go
    for (Query& q : made) dHwl8QueryDestroy(ctx.get(), q.q());
    Hwl8Draws::TearDown();
  }
  // A created query whose results the processor writes into.
  Query& Make(ULONG type) {
    Query& query = made.emplace_back(type);
    EXPECT_EQ(dHwl8QueryCreate(ctx.get(), query.q()), S_OK);
    const AllocRecord& r = query.st()->Results;
    recorder.Live(r.ullGpuAddr, r.pvDriver, r.ulSize);
    return query;
  }
  // Begin, end and polls until ready (bounded); the last answer of slot 60.
  HRESULT Around(Query& q) {
    dHwl8QueryIssue(ctx.get(), q.q(), 2);
    dHwl8QueryIssue(ctx.get(), q.q(), 1);
    return Poll(q);
  }
  HRESULT Poll(Query& q) {
    HRESULT hr = 0;
    for (int i = 0; i < 4 && !hr; ++i) hr = dHwl8QueryGetData(ctx.get(), q.q());
    return hr;
  }
  std::list<Query> made;
};

TEST_F(Hwl8Queries, OcclusionSumsTheBackendsBetweenBeginAndEnd) {
  processor.SetOcclusionCounts({5, 7});
  Query& q = Make(9);
  EXPECT_EQ(q.st()->ulSlotBytes, 32u);
  EXPECT_EQ(q.st()->ulRegionBytes, 128u);
  Packets();
  dHwl8QueryIssue(ctx.get(), q.q(), 2);
  EXPECT_TRUE(state()->ulValidation & HWL8_VALIDATE_OCCLUSION_EXACT);
  dHwl8QueryIssue(ctx.get(), q.q(), 1);
  EXPECT_FALSE(state()->ulValidation & HWL8_VALIDATE_OCCLUSION_EXACT);
  EXPECT_TRUE(state()->ulValidation & HWL8_VALIDATE_OCCLUSION_CONTROL);
  std::vector<ULONG> events;
  for (const sim::Packet3& p : Packets())
    if (p.opcode == PKT3_EVENT_WRITE && p.payload.size() == 3) events.push_back(p.payload[1]);
  const ULONG base = static_cast<ULONG>(q.st()->Results.ullGpuAddr);
  EXPECT_EQ(events, (std::vector<ULONG>{base, base + 8})) << "begin at the slot, end 8 bytes on";
  EXPECT_EQ(Poll(q), 1);
  EXPECT_EQ(q.Low(), 12u);
}

// The samples the model's draw stage lets through between the begin and the end land in the first
// written backend's count; the query reads exactly them on top of the backends' own counts, whichever
// backend takes them, and nothing of what passed before the begin ran.
TEST_F(Hwl8Queries, OcclusionReadsTheSamplesTheModelPassedBetweenBeginAndEnd) {
  const struct {
    const char* what;
    ULONG disabled;  // backends the board disables and the model never writes
    ULONGLONG own;   // what the enabled backends count by themselves between the events
  } cases[] = {{"both backends", 0, 5 + 7}, {"backend 0 disabled", 0x1, 7}};
  for (const auto& c : cases) {
    priv()->aulTilingConfig[1] = c.disabled;
    processor.SetOcclusionCounts({5, 7}, c.disabled);
    Query& q = Make(9);
    processor.Model().CountPassedSamples(1000);  // before the begin: not the query's
    dHwl8QueryIssue(ctx.get(), q.q(), 2);
    vCmdBufSubmit(ctx->pCmdBuf);  // the begin runs
    processor.Model().CountPassedSamples(40);  // what a draw let through
    dHwl8QueryIssue(ctx.get(), q.q(), 1);
    EXPECT_EQ(Poll(q), 1) << c.what;
    EXPECT_EQ(q.Low(), c.own + 40) << c.what;
  }
  priv()->aulTilingConfig[1] = 0;
}

TEST_F(Hwl8Queries, SumsPastThirtyTwoBitsSaturate) {
  processor.SetOcclusionCounts({0xFFFFFFF0ull, 0x10});
  Query& q = Make(9);
  EXPECT_EQ(Around(q), 1);
  EXPECT_EQ(q.Low(), 0xFFFFFFFFu);
}

TEST_F(Hwl8Queries, ADisabledBackendContributesNothingAndIsNotTested) {
  priv()->aulTilingConfig[1] = 0x2;
  processor.SetOcclusionCounts({5, 7}, 0x2);  // backend 1 is never written: no bit 63
  Query& q = Make(9);
  EXPECT_EQ(Around(q), 1);
  EXPECT_EQ(q.Low(), 5u);
  priv()->aulTilingConfig[1] = 0;
  EXPECT_EQ(Around(q), 0) << "enabled, its unwritten counts are not ready";
}

TEST_F(Hwl8Queries, UnwrittenCountsAreNotReadyAfterTheFenceRetired) {
  processor.SetOcclusionCounts({3, 4});
  processor.SetDelayWrites(true);
  Query& q = Make(9);
  EXPECT_EQ(Around(q), 0);
  processor.FlushWrites();
  EXPECT_EQ(Poll(q), 1);
  EXPECT_EQ(q.Low(), 7u);
}

TEST_F(Hwl8Queries, RefusedTypesAndNoBackendsMakeNothing) {
  for (ULONG type : {8u, 13u}) {
    Query q(type);
    EXPECT_EQ(dHwl8QueryCreate(ctx.get(), q.q()), E_NOTIMPL) << type;
    EXPECT_EQ(dHwl8QueryIssue(ctx.get(), q.q(), 2), E_NOTIMPL) << type;
    EXPECT_EQ(q.st()->Results.pvDriver, nullptr);
  }
  priv()->ulAdapterCfgA = 0;
  Query q(9);
  EXPECT_EQ(dHwl8QueryCreate(ctx.get(), q.q()), kInvalidCall);
  EXPECT_EQ(q.st()->Results.pvDriver, nullptr);
}

TEST_F(Hwl8Queries, DestroyBetweenBeginAndEndAsksForTheControlRegister) {
  Query q(9);
  ASSERT_EQ(dHwl8QueryCreate(ctx.get(), q.q()), S_OK);
  dHwl8QueryIssue(ctx.get(), q.q(), 2);
  q.q()->ulFlags |= QUERY_FLAG_BEGUN;
  state()->ulValidation &= ~HWL8_VALIDATE_OCCLUSION_CONTROL;
  EXPECT_EQ(dHwl8QueryDestroy(ctx.get(), q.q()), S_OK);
  EXPECT_FALSE(state()->ulValidation & HWL8_VALIDATE_OCCLUSION_EXACT);
  EXPECT_TRUE(state()->ulValidation & HWL8_VALIDATE_OCCLUSION_CONTROL);
  EXPECT_EQ(q.st()->Results.pvDriver, nullptr);
}

TEST_F(Hwl8Queries, TimestampsDisjointAndFrequency) {
  processor.SetTimestamps(0x123456789ull, 0);
  Query& ts = Make(10);
  dHwl8QueryIssue(ctx.get(), ts.q(), 1);
  EXPECT_EQ(Poll(ts), 1);
  EXPECT_EQ(ts.Value(), 0x123456789ull);
  Query disjoint(11), freq(12);
  EXPECT_EQ(dHwl8QueryCreate(ctx.get(), disjoint.q()), S_OK);
  EXPECT_EQ(dHwl8QueryCreate(ctx.get(), freq.q()), S_OK);
  priv()->aulGpuTimestampFreq[0] = 27000000;
  EXPECT_EQ(dHwl8QueryGetData(ctx.get(), disjoint.q()), 1);
  EXPECT_EQ(disjoint.Low(), 0u);
  EXPECT_EQ(dHwl8QueryGetData(ctx.get(), freq.q()), 1);
  EXPECT_EQ(freq.Value(), 27000000ull);
}

TEST_F(Hwl8Queries, AnAllOnesTimestampIsNotReady) {
  processor.SetTimestamps(HWL8_TIMESTAMP_MARKER, 0);
  Query& ts = Make(10);
  dHwl8QueryIssue(ctx.get(), ts.q(), 1);
  EXPECT_EQ(Poll(ts), 0);
  EXPECT_GT(processor.MemoryWrites(), 0u) << "written, and still the marker";
}

TEST_F(Hwl8Queries, TheFifthUnreadIssueWaitsForTheFirstSlot) {
  Query& ts = Make(10);
  device->Ks.Settings.ulUseQSWait = 1;  // a waiting fence query lets the processor catch up
  processor.SetAutoRun(false);
  std::vector<ULONG> slots;
  for (int i = 0; i < 5; ++i) {
    if (i == 4) {
      EXPECT_EQ(processor.MemoryWrites(), 0u) << "nothing was readable before the fifth";
    }
    dHwl8QueryIssue(ctx.get(), ts.q(), 1);
    slots.push_back(ts.st()->ulCurrentSlot);
  }
  EXPECT_EQ(slots, (std::vector<ULONG>{0, 1, 2, 3, 0}));
  EXPECT_GE(processor.MemoryWrites(), 4u) << "the wait let the GPU write the ring";
  processor.SetAutoRun(true);
  processor.Run();
}

TEST_F(Hwl8Queries, WithIfhEveryIssueUsesSlotZero) {
  SetSetting(SET_IFH, 1);
  Query& ts = Make(10);
  processor.SetAutoRun(false);
  for (int i = 0; i < 6; ++i) {
    dHwl8QueryIssue(ctx.get(), ts.q(), 1);
    EXPECT_EQ(ts.st()->ulCurrentSlot, 0u);
  }
  EXPECT_EQ(processor.MemoryWrites(), 0u) << "never waited";
  processor.SetAutoRun(true);
  processor.Run();
}

}  // namespace
