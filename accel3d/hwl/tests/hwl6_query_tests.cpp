// Family-6 queries through slots 57 to 60 on the shared machinery, with the command processor
// writing counts and timestamps, and the host read-path flush seen through the register escapes.
#include <cstring>
#include <list>
#include <vector>

#include "core/cmdbuf.h"
#include "core/packet_writers.h"
#include "hwl6/queries.h"
#include "hwl6_state_fixture.h"

namespace {
using namespace hwl6test;

// One block of HWL_QUERY_BYTES zeroed bytes, viewed as a D3dQuery. The create call gets cjRecord
// and ulType from the constructor, so both must be set before it.
struct Query {
  explicit Query(ULONG type) {
    q()->cjRecord = HWL_QUERY_BYTES;
    q()->ulType = type;
  }
  D3dQuery* q() { return reinterpret_cast<D3dQuery*>(words); }
  HwlQueryState* st() { return pHwlQueryState(q()); }
  // The result is a byte array, so its first four bytes are copied out. A wider count is compared
  // by its low 32 bits alone.
  ULONG Low() const {
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const D3dQuery*>(words)->abResult, 4);
    return v;
  }
  alignas(8) ULONG words[HWL_QUERY_BYTES / 4] = {};
};

std::vector<ULONG> g_regWrites;  // register indexes written through the escape
// The size test comes first because 28 bytes are exactly what w[0] to w[6] need. Other escapes are
// swallowed and also answer 0.
ULONG APIENTRY RecordEscape(HANDLE, ULONG, ULONG inSize, PVOID in, ULONG, PVOID) {
  const auto* w = static_cast<const ULONG*>(in);
  if (inSize >= 28 && w[1] == ESC_REG_WRITE && w[6] == 1) g_regWrites.push_back(w[5]);
  return 0;
}

class Hwl6Queries : public Hwl6State {
 protected:
  // The escape pointer is put back only if RecordRegisterWrites replaced it, since savedEscape is
  // null otherwise. The base teardown comes last because the steps before it use ctx and device.
  void TearDown() override {
    HarvestBuffers();  // before the results go
    for (Query& q : made) dHwl6QueryDestroy(ctx.get(), q.q());
    if (recording) {
      DriverCalls.pfnEscape = savedEscape;
      device->Ks.Info.ulFeatures &= ~KS_FEATURE_EMU_FAMILY;
    }
    Hwl6State::TearDown();
  }
  // The record is placed in the list before creation, so the driver sees its final address. The
  // results are then registered with the recorder under their GPU address.
  Query& Make(ULONG type) {
    Query& query = made.emplace_back(type);
    EXPECT_EQ(dHwl6QueryCreate(ctx.get(), query.q()), S_OK);
    const AllocRecord& r = query.st()->Results;
    recorder.Live(r.ullGpuAddr, r.pvDriver, r.ulSize);
    return query;
  }
  HRESULT Poll(Query& q) {
    HRESULT hr = 0;
    // Any nonzero return ends the loop, an error as well as 1. A 0 means the result was still not
    // ready after four tries.
    for (int i = 0; i < 4 && !hr; ++i) hr = dHwl6QueryGetData(ctx.get(), q.q());
    return hr;
  }
  // Register writes go through the escapes, which this fixture records.
  void RecordRegisterWrites() {
    recording = true;
    // Call this once per test: a second call would save RecordEscape as the pointer to restore.
    savedEscape = DriverCalls.pfnEscape;
    DriverCalls.pfnEscape = RecordEscape;
    device->Ks.Info.ulFeatures |= KS_FEATURE_EMU_FAMILY;
    g_regWrites.clear();
  }
  // A list keeps the references that Make hands out valid as more queries are added; a vector
  // would move the records when it grows.
  std::list<Query> made;
  bool recording = false;
  decltype(DriverCalls.pfnEscape) savedEscape = nullptr;
};

// Mask 0b0101 enables back ends 0 and 2, so the sum is 5 + 7 = 12, without the 100 and 1000 of the
// others. Four back ends share a 64-byte slot, and the 256-byte region holds four slots.
TEST_F(Hwl6Queries, OnlyTheEnabledBackendsAreReadAndSummed) {
  tail()->ulRenderBackendCount = 4;
  tail()->ulBackendMask = 0b0101;
  processor.SetOcclusionCounts({5, 100, 7, 1000}, 0b1010);  // the skipped backends are never written
  Query& q = Make(9);
  EXPECT_EQ(q.st()->ulSlotBytes, 64u);
  EXPECT_EQ(q.st()->ulRegionBytes, 256u);
  // Issue with 2 begins the query and raises the exact-count bit; issue with 1 ends it and drops
  // that bit again.
  dHwl6QueryIssue(ctx.get(), q.q(), 2);
  EXPECT_TRUE(s->ulValidation & HWL6_VALIDATE_OCCLUSION_EXACT);
  dHwl6QueryIssue(ctx.get(), q.q(), 1);
  EXPECT_FALSE(s->ulValidation & HWL6_VALIDATE_OCCLUSION_EXACT);
  EXPECT_TRUE(s->ulValidation & HWL6_VALIDATE_OCCLUSION_CONTROL);
  EXPECT_EQ(Poll(q), 1);
  EXPECT_EQ(q.Low(), 12u);
  // The mask is changed after the result was read, so the next poll has to consult the current
  // mask and finds back end 1 empty.
  tail()->ulBackendMask = 0b0111;
  EXPECT_EQ(Poll(q), 0) << "enabled, backend 1's unwritten counts are not ready";
}

TEST_F(Hwl6Queries, ChipSeventyTwoFlushesTwiceBeforeEachRead) {
  processor.SetOcclusionCounts({3});
  Query& q = Make(9);
  dHwl6QueryIssue(ctx.get(), q.q(), 2);
  dHwl6QueryIssue(ctx.get(), q.q(), 1);
  // Recording starts after both issues, so the list holds just the writes made while polling.
  RecordRegisterWrites();
  EXPECT_EQ(Poll(q), 1);
  EXPECT_EQ(q.Low(), 3u);
  EXPECT_EQ(g_regWrites, (std::vector<ULONG>{HWL6_REG_HOST_READ_FLUSH, HWL6_REG_HOST_READ_FLUSH}));
}

TEST_F(Hwl6Queries, TheFlushRegisterFollowsTheChip) {
  struct Case {
    ULONG chip, revision;
    std::vector<ULONG> writes;
  };
  // The revisions that fall back to two writes of 5408 on chips 82 and 85 (0 and 255) are ones for
  // which ulHwl6ChipBand reports no band.
  const Case cases[] = {
      {72, 30, {5408, 5408}}, {82, 5, {3021}}, {82, 0, {5408, 5408}}, {85, 254, {3021}}, {85, 255, {5408, 5408}},
  };
  RecordRegisterWrites();
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip;
    device->ulChipRevision = c.revision;
    g_regWrites.clear();
    vHwl6FlushHostRead(device.get());
    EXPECT_EQ(g_regWrites, c.writes) << c.chip << " rev " << c.revision;
  }
}

TEST_F(Hwl6Queries, WithoutEscapesTheMappedBlockIsWritten) {
  // 6000 words cover both register indexes. A repeated write of 1 looks the same here as a single
  // one.
  std::vector<ULONG> window(6000, 0);
  device->Regs.pulWindow = window.data();
  device->Regs.ulWindowWords = static_cast<ULONG>(window.size());
  vHwl6FlushHostRead(device.get());
  EXPECT_EQ(window[5408], 1u);
  EXPECT_EQ(window[3021], 0u);
  // The window is a local vector, so the device must drop its pointer before the vector is
  // destroyed.
  device->Regs.pulWindow = nullptr;
  device->Regs.ulWindowWords = 0;
}

TEST_F(Hwl6Queries, TheFifthUnreadTimestampWaitsOnTheFirstSlot) {
  Query& ts = Make(10);
  device->Ks.Settings.ulUseQSWait = 1;
  // With automatic running off, the processor executes nothing by itself. Slots 0 to 3 fill
  // unread, and the fifth issue comes back to slot 0 and must wait.
  processor.SetAutoRun(false);
  std::vector<ULONG> slots;
  for (int i = 0; i < 5; ++i) {
    if (i == 4) {
      EXPECT_EQ(processor.MemoryWrites(), 0u) << "nothing was readable before the fifth";
    }
    dHwl6QueryIssue(ctx.get(), ts.q(), 1);
    slots.push_back(ts.st()->ulCurrentSlot);
  }
  EXPECT_EQ(slots, (std::vector<ULONG>{0, 1, 2, 3, 0}));
  EXPECT_GE(processor.MemoryWrites(), 4u) << "the wait let the GPU write the ring";
  // The fifth timestamp is still queued, so it is run before the teardown harvests the buffers.
  processor.SetAutoRun(true);
  processor.Run();
}

TEST_F(Hwl6Queries, RefusedTypesAndTheCheapOnes) {
  for (ULONG type : {8u, 13u}) {
    // Local records are used because Make expects creation to succeed and to leave a result
    // allocation.
    Query q(type);
    EXPECT_EQ(dHwl6QueryCreate(ctx.get(), q.q()), E_NOTIMPL) << type;
    EXPECT_EQ(dHwl6QueryIssue(ctx.get(), q.q(), 2), E_NOTIMPL) << type;
  }
  pHwl6Private(device.get())->aulGpuTimestampFreq[0] = 27000000;
  Query freq(12), disjoint(11);
  EXPECT_EQ(dHwl6QueryCreate(ctx.get(), freq.q()), S_OK);
  EXPECT_EQ(dHwl6QueryCreate(ctx.get(), disjoint.q()), S_OK);
  EXPECT_EQ(freq.st()->Results.pvDriver, nullptr);
  EXPECT_EQ(dHwl6QueryGetData(ctx.get(), freq.q()), 1);
  EXPECT_EQ(freq.Low(), 27000000u);
  EXPECT_EQ(dHwl6QueryGetData(ctx.get(), disjoint.q()), 1);
}

TEST_F(Hwl6Queries, DestroyBetweenBeginAndEndFreesAndAsksForTheControlRegister) {
  Query q(9);
  // This query stays out of the made list, as the teardown would otherwise destroy it a second
  // time.
  ASSERT_EQ(dHwl6QueryCreate(ctx.get(), q.q()), S_OK);
  dHwl6QueryIssue(ctx.get(), q.q(), 2);
  q.q()->ulFlags |= QUERY_FLAG_BEGUN;
  // Cleared so that the bit seen after the destroy was set by the destroy itself.
  s->ulValidation &= ~HWL6_VALIDATE_OCCLUSION_CONTROL;
  EXPECT_EQ(dHwl6QueryDestroy(ctx.get(), q.q()), S_OK);
  EXPECT_FALSE(s->ulValidation & HWL6_VALIDATE_OCCLUSION_EXACT);
  EXPECT_TRUE(s->ulValidation & HWL6_VALIDATE_OCCLUSION_CONTROL);
  EXPECT_EQ(q.st()->Results.pvDriver, nullptr);
}

TEST_F(Hwl6Queries, TheFillInstallsTheQuerySlots) {
  EXPECT_EQ(device->Hwl.pfnQueryCreate, reinterpret_cast<HwlOp>(&dHwl6QueryCreate));
  EXPECT_EQ(device->Hwl.pfnQueryGetData, reinterpret_cast<HwlOp>(&dHwl6QueryGetData));
  // The advertised size has to match the block that Query reserves.
  EXPECT_EQ(device->Hwl.cjQuery, HWL_QUERY_BYTES);
}

}  // namespace
