// Query objects: types and result sizes, the pending list, event queries answered from fences, the
// occlusion shortcuts and settings, replacing live ids and the pool's page release.
#include <map>

#include "d3d_fixture.h"

namespace d3dtest {
namespace {

// Counts what the layer's query slots were asked and holds the answers they give, so that a test
// can tell front-end work from layer work and inject failures.
struct SlotLog {
  ULONG creates = 0, destroys = 0, issues = 0;
  ULONG lastIssueFlags = 0;
  HRESULT createAnswer = S_OK, issueAnswer = S_OK;
};
// The slots are plain functions without a pointer to the test, so they reach the running test's
// log through this global. It must be set before a slot can be called.
SlotLog* g_slots = nullptr;

extern "C" {
HRESULT APIENTRY SlotCreate(D3dContext*, D3dQuery*) {
  g_slots->creates++;
  return g_slots->createAnswer;
}
HRESULT APIENTRY SlotDestroy(D3dContext*, D3dQuery*) {
  g_slots->destroys++;
  return S_OK;
}
HRESULT APIENTRY SlotIssue(D3dContext*, D3dQuery*, ULONG flags) {
  g_slots->issues++;
  g_slots->lastIssueFlags = flags;
  return g_slots->issueAnswer;
}
}

// Issue flags as the runtime passes them: 1 ends a query and 2 begins it.
constexpr ULONG kEnd = 0x1, kBegin = 0x2;

// Runs queries through create, issue and write-back with the layer replaced by counting slots.
// Issuing puts a query on the pending list, and Answers collects those that are ready and thereby
// takes them off, so calling it changes state. Scripted layer results are ten times the id, which
// makes a mixed-up answer visible.
class D3dQueryTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    g_slots = &slots;
    device->Hwl.pfnQueryCreate = reinterpret_cast<HwlOp>(&SlotCreate);
    device->Hwl.pfnQueryDestroy = reinterpret_cast<HwlOp>(&SlotDestroy);
    device->Hwl.pfnQueryIssue = reinterpret_cast<HwlOp>(&SlotIssue);
    script.queryReadyAnswer = 1;  // slot 60 answers id x 10
  }
  void TearDown() override {
    // The base tears down first, so the log is still reachable if that teardown ends a query
    // through the destroy slot.
    D3dContextFixture::TearDown();
    g_slots = nullptr;
  }
  // Reads the handle table directly and gives null for a table not yet allocated, an id past its
  // end, or an empty entry.
  D3dQuery* Query(ULONG id) {
    GrowArray& a = ctx->Queries.Handles;
    return a.pData && id < a.ulCapacity ? static_cast<D3dQuery**>(a.pData)[id] : nullptr;
  }
  // A fence the command processor has not answered yet, made the current command buffer's.
  ULONG PendingFence(ULONG slot) {
    // A fence index carries the slot in its low 16 bits and a value in the high half that matches
    // the first word of the slot's entry. Slot 5 gives 0x00030005, and Retire masks the slot back
    // out.
    const ULONG index = 3u << 16 | slot;
    device->aFences[slot] = {3, 0, {1, 0}, 1, 0};
    device->CmdBufs.Cur.ulFence = index;
    return index;
  }
  void Retire(ULONG fence) { device->aFences[fence & 0xFFFF].bRetired = 1; }
  // The answers written back after a call: query id -> first result word.
  std::map<ULONG, ULONG> Answers() {
    std::vector<BYTE> area(256, 0xCD);
    std::map<ULONG, ULONG> out;
    // A return of 0 means nothing was ready, and the area then holds no header to parse.
    const ULONG written = dQueryWriteResponses(static_cast<ULONG>(area.size()), ctx, area.data());
    if (written == 0) return out;
    ULONG header[2];
    std::memcpy(header, area.data(), 8);
    EXPECT_EQ(header[0] & 0xFFFF, 88u);
    const ULONG* at = reinterpret_cast<const ULONG*>(area.data() + 8);
    // The header's high half is the record count. A record is the id, the byte length and the
    // data, so a 4-byte result advances the cursor by three dwords and a 16-byte one by six.
    for (ULONG i = 0; i < header[0] >> 16; ++i) {
      out[at[0]] = at[2];
      at += 2 + at[1] / 4;
    }
    return out;
  }
  SlotLog slots;
};

TEST_F(D3dQueryTest, TypesGetTheirResultSizesAndOthersLeaveThePoolAlone) {
  const std::pair<ULONG, ULONG> supported[] = {{4, 16}, {6, 8}, {10, 8}, {12, 8}, {8, 4}, {9, 4}, {11, 4}};
  ULONG id = 1;
  for (auto [type, bytes] : supported) {
    SCOPED_TRACE(type);
    ASSERT_EQ(dQueryCreate(ctx, id, type), S_OK);
    ASSERT_NE(Query(id), nullptr);
    EXPECT_EQ(Query(id)->ulResultBytes, bytes);
    EXPECT_EQ(Query(id)->ulType, type);
    ++id;
  }
  // Seven types were created, but type 8 is answered from fences and does not involve the layer.
  EXPECT_EQ(slots.creates, 6u);  // the event query is the front end's own
  const ObjPool before = ctx->Queries.Pool;
  for (ULONG type : {0u, 1u, 5u, 7u, 13u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    // The code is E_NOTIMPL. Neither the pool counters nor the create count moves, so the type is
    // rejected before a record is taken or the layer is asked.
    EXPECT_EQ(dQueryCreate(ctx, 40, type), static_cast<HRESULT>(0x80004001));
    EXPECT_EQ(Query(40), nullptr);
    EXPECT_EQ(ctx->Queries.Pool.ulFree, before.ulFree);
    EXPECT_EQ(ctx->Queries.Pool.ulTotal, before.ulTotal);
    EXPECT_EQ(ctx->Queries.Pool.ulPages, before.ulPages);
  }
  EXPECT_EQ(slots.creates, 6u);
}

TEST_F(D3dQueryTest, AnIdPastWhatTheTableCanHoldIsRefusedWithNothingKept) {
  ASSERT_EQ(dQueryCreate(ctx, 1, 9), S_OK);
  const ObjPool before = ctx->Queries.Pool;
  const ULONG capacity = ctx->Queries.Handles.ulCapacity;
  // The table holds pointers: at four bytes apiece, 0x40000000 entries already come to 2 to the
  // power 32 bytes, one more than a ULONG can express. The growth has to be refused instead of
  // wrapping to a small size.
  for (ULONG id : {0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    const ULONG destroys = slots.destroys;
    EXPECT_EQ(dQueryCreate(ctx, id, 9), E_OUTOFMEMORY);
    // The layer's part exists by the time the table fails to grow, so backing out needs one
    // destroy call besides returning the record to the pool.
    EXPECT_EQ(slots.destroys, destroys + 1) << "the layer's part is ended too";
    EXPECT_EQ(ctx->Queries.Pool.ulFree, before.ulFree);
    EXPECT_EQ(ctx->Queries.Handles.ulCapacity, capacity);
    EXPECT_EQ(dQueryIssue(ctx, id, kEnd), E_INVALIDARG);
  }
  EXPECT_NE(Query(1), nullptr);
}

TEST_F(D3dQueryTest, EventQueryAnswersOneWhenItsCommandBufferFenceRetires) {
  const ULONG fence = PendingFence(5);
  ASSERT_EQ(dQueryCreate(ctx, 3, 8), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 3, kEnd), S_OK);
  // The query remembers the fence of the command buffer that was current at the issue, so
  // PendingFence has to run before dQueryIssue.
  EXPECT_EQ(Query(3)->ulIssuedFence, fence);
  EXPECT_EQ(slots.issues, 0u);
  EXPECT_TRUE(Answers().empty());
  // Polling twice shows that an unfinished query stays pending and is not used up by being asked.
  EXPECT_TRUE(Answers().empty());
  Retire(fence);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{3, 1}}));
  EXPECT_TRUE(Answers().empty());  // answered once, then off the pending list
  EXPECT_EQ(ctx->Queries.Pool.ulCount, 0u);
}

TEST_F(D3dQueryTest, ForcedEventDoneAnswersWithoutTheFence) {
  // This fence is not retired anywhere in the test, so the answer can come from the setting alone.
  PendingFence(6);
  Setting(SET_GemelForceEventQueryDone) = 1;
  ASSERT_EQ(dQueryCreate(ctx, 2, 8), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 2, kEnd), S_OK);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{2, 1}}));
}

// Application 88 under alternate-frame rendering: event query 0 reports the fence of its previous issue.
TEST_F(D3dQueryTest, AlternateFrameLagReportsThePreviousIssue) {
  device->ulAfrMode = 1;
  device->Mgpu.ulAfrAppId = 88;
  const ULONG first = PendingFence(7);
  ASSERT_EQ(dQueryCreate(ctx, 0, 8), S_OK);
  ASSERT_EQ(dQueryCreate(ctx, 1, 8), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 0, kEnd), S_OK);
  const ULONG second = PendingFence(8);
  ASSERT_EQ(dQueryIssue(ctx, 0, kEnd), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 1, kEnd), S_OK);
  // Retiring the later fence first separates the two queries. Query 1 was issued once and follows
  // the second fence; query 0 was issued twice and reports the first, which is still open.
  Retire(second);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{1, 1}}));  // query 0 still waits for the first fence
  Retire(first);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{0, 1}}));
}

TEST_F(D3dQueryTest, OcclusionEndedWithoutBeginAnswersZeroAtOnce) {
  ASSERT_EQ(dQueryCreate(ctx, 4, 9), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 4, kEnd), S_OK);
  // With no begin there is nothing to count, so the front end answers 0 itself and the layer sees
  // no issue.
  EXPECT_EQ(slots.issues, 0u);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{4, 0}}));
  // Begun first, both issues go to the layer and its answer is written.
  ASSERT_EQ(dQueryIssue(ctx, 4, kBegin), S_OK);
  EXPECT_EQ(Query(4)->ulFlags & QUERY_FLAG_BEGUN, QUERY_FLAG_BEGUN);
  ASSERT_EQ(dQueryIssue(ctx, 4, kEnd), S_OK);
  EXPECT_EQ(slots.issues, 2u);
  EXPECT_EQ(slots.lastIssueFlags, kEnd);
  EXPECT_EQ(Query(4)->ulFlags & QUERY_FLAG_BEGUN, 0u);
  // The layer's scripted answer for id 4 is 40, which tells it apart from the immediate 0 above.
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{4, 40}}));
}

TEST_F(D3dQueryTest, ForcedOcclusionSettingsAnswerTheForcedValue) {
  const SettingWord forcing[] = {SET_IFH, SET_NullDriver, SET_ForceOQD};
  Setting(SET_ForceOQV) = 77;
  for (SettingWord w : forcing) {
    SCOPED_TRACE(w);
    Setting(w) = 1;
    // Creating id 5 again on each round replaces the previous record, so the rounds do not
    // influence one another.
    ASSERT_EQ(dQueryCreate(ctx, 5, 9), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, 5, kBegin), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, 5, kEnd), S_OK);
    EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{5, 77}}));
    Setting(w) = 0;
  }
  // The forced value of 77 is still set here but has no effect without one of the three switches,
  // so the layer's 50 comes back.
  ASSERT_EQ(dQueryIssue(ctx, 5, kBegin), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 5, kEnd), S_OK);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{5, 50}}));
}

TEST_F(D3dQueryTest, WithoutTheLayersSlotsOtherTypesAnswerReadyZero) {
  device->Hwl.pfnQueryCreate = device->Hwl.pfnQueryIssue = device->Hwl.pfnQueryGetData = nullptr;
  ASSERT_EQ(dQueryCreate(ctx, 6, 4), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 6, kEnd), S_OK);
  std::vector<BYTE> area(64, 0xCD);
  // The total is an 8-byte header, 8 bytes of id and length, and the 16-byte result of type 4. The
  // result starts at byte 16, and the 0xCD fill proves that its zeros were really written.
  ASSERT_EQ(dQueryWriteResponses(64, ctx, area.data()), 8u + 8 + 16);
  for (ULONG i = 16; i < 32; ++i) EXPECT_EQ(area[i], 0u) << i;
}

TEST_F(D3dQueryTest, IssueFailuresAreReturnedAndLeaveNothingPending) {
  EXPECT_EQ(dQueryIssue(ctx, 9, kEnd), E_INVALIDARG);
  ASSERT_EQ(dQueryCreate(ctx, 9, 11), S_OK);
  slots.issueAnswer = E_FAIL;
  EXPECT_EQ(dQueryIssue(ctx, 9, kEnd), E_FAIL);
  // A query whose issue failed must not join the pending list, or later polls would wait for a
  // result that was never started.
  EXPECT_EQ(ctx->Queries.Pool.ulCount, 0u);
  EXPECT_TRUE(Answers().empty());
  slots.createAnswer = E_OUTOFMEMORY;
  const ULONG freeBefore = ctx->Queries.Pool.ulFree;
  EXPECT_EQ(dQueryCreate(ctx, 10, 11), E_OUTOFMEMORY);
  EXPECT_EQ(Query(10), nullptr);
  // The record taken for the failed creation has to go back to the pool, and the id must stay
  // unused.
  EXPECT_EQ(ctx->Queries.Pool.ulFree, freeBefore);
}

TEST_F(D3dQueryTest, DeletingAPendingQueryTakesItOffTheList) {
  vQueryDelete(12, ctx);  // unknown: nothing
  ASSERT_EQ(dQueryCreate(ctx, 12, 11), S_OK);
  ASSERT_EQ(dQueryCreate(ctx, 13, 11), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 12, kEnd), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 13, kEnd), S_OK);
  // Taken after both issues, so the one extra free record is the deleted query's. Its removal from
  // the middle of a poll sequence must leave query 13 reachable on the list.
  const ULONG freeBefore = ctx->Queries.Pool.ulFree;
  vQueryDelete(12, ctx);
  EXPECT_EQ(slots.destroys, 1u);
  EXPECT_EQ(Query(12), nullptr);
  EXPECT_EQ(ctx->Queries.Pool.ulFree, freeBefore + 1);
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{13, 130}}));
}

// A second creation under a live id replaces the record instead of leaking it on the pending list.
TEST_F(D3dQueryTest, CreatingUnderALiveIdReplacesTheOldRecord) {
  ASSERT_EQ(dQueryCreate(ctx, 14, 11), S_OK);
  ASSERT_EQ(dQueryIssue(ctx, 14, kEnd), S_OK);
  const ULONG freeBefore = ctx->Queries.Pool.ulFree;
  ASSERT_EQ(dQueryCreate(ctx, 14, 6), S_OK);
  EXPECT_EQ(slots.destroys, 1u);
  // The old record returns to the pool as the new one leaves it, so the free count is level. The
  // old query's pending answer is dropped with it.
  EXPECT_EQ(ctx->Queries.Pool.ulFree, freeBefore);
  EXPECT_EQ(ctx->Queries.Pool.ulCount, 0u);
  EXPECT_EQ(Query(14)->ulType, 6u);
  EXPECT_TRUE(Answers().empty());
}

TEST_F(D3dQueryTest, ResultsThatDoNotFitStayForTheNextCall) {
  for (ULONG id : {20, 21}) {
    ASSERT_EQ(dQueryCreate(ctx, id, 11), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, id, kEnd), S_OK);
  }
  std::vector<BYTE> area(64, 0xCD);
  // The 28 bytes hold the 8-byte header, 12 bytes for query 20 and 8 bytes of continuation. Query
  // 21 would need another 12 and has to wait.
  ASSERT_EQ(dQueryWriteResponses(16 + 12, ctx, area.data()), 8u + 12 + 8);  // one record and a continuation
  script.queryReadyAnswer = 0;  // the layer answers no more: the kept result must still come back
  EXPECT_EQ(Answers(), (std::map<ULONG, ULONG>{{21, 210}}));
}

TEST_F(D3dQueryTest, RecordsTakeTheLayersSizeWhenLarger) {
  for (auto [layer, want] : {std::pair<ULONG, ULONG>{0, 56}, {20, 56}, {96, 96}, {97, 100}}) {
    SCOPED_TRACE(layer);
    // The record size is fixed when the table is set up, so the table must be rebuilt for a new
    // layer size to count. A record takes at least 56 bytes and is rounded up to a multiple of
    // four: 97 becomes 100.
    vCtxQueryTableDestroy(ctx);
    device->Hwl.cjQuery = layer;
    vCtxQueryTableInit(ctx);
    ASSERT_EQ(dQueryCreate(ctx, 1, 8), S_OK);
    EXPECT_EQ(Query(1)->cjRecord, want);
  }
}

TEST_F(D3dQueryTest, EmptyPagesAreReleasedAboveTenPages) {
  // The first creation comes ahead of the loop because the number of records per page is read from
  // the pool right after it. Id 0 counts towards the twelve full pages.
  ASSERT_EQ(dQueryCreate(ctx, 0, 8), S_OK);
  const ULONG count = ctx->Queries.Pool.ulPerPage * 12;
  for (ULONG id = 1; id < count; ++id) ASSERT_EQ(dQueryCreate(ctx, id, 8), S_OK) << id;
  EXPECT_EQ(ctx->Queries.Pool.ulPages, 12u);
  for (ULONG id = 0; id < count; ++id) vQueryDelete(id, ctx);
  // Twelve empty pages shrink to ten, which stay as a reserve for later queries.
  EXPECT_EQ(ctx->Queries.Pool.ulPages, 10u);
}

// The worker pre-scan's step: a pending occlusion query begun again leaves the pending list.
TEST_F(D3dQueryTest, RebeginTakesOnlyPendingOcclusionQueriesBegunAgainOffTheList) {
  for (auto [id, type] : {std::pair<ULONG, ULONG>{1, 9}, {2, 9}, {3, 11}}) {
    ASSERT_EQ(dQueryCreate(ctx, id, type), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, id, kBegin), S_OK);
    ASSERT_EQ(dQueryIssue(ctx, id, kEnd), S_OK);
  }
  ASSERT_EQ(ctx->Queries.Pool.ulCount, 3u);
  // The step reads pairs of id and issue flags, four of them here. Id 77 has no query and must be
  // skipped without harm.
  const ULONG records[] = {1, kBegin, 2, kEnd, 3, kBegin, 77, kBegin};
  vJobQueryRebegin(ctx, reinterpret_cast<const BYTE*>(records), 4);
  EXPECT_EQ(Query(1)->ulFlags & QUERY_FLAG_PENDING, 0u);
  EXPECT_EQ(Query(2)->ulFlags & QUERY_FLAG_PENDING, QUERY_FLAG_PENDING) << "ended, not begun";
  EXPECT_EQ(Query(3)->ulFlags & QUERY_FLAG_PENDING, QUERY_FLAG_PENDING) << "not an occlusion query";
  EXPECT_EQ(ctx->Queries.Pool.ulCount, 2u);
  // Query 1 headed the list, so unlinking it has to move the head on to query 2.
  EXPECT_EQ(pQueryPendingFirst(ctx), Query(2));
}

}  // namespace
}  // namespace d3dtest
