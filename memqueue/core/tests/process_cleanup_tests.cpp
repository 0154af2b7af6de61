// Process bindings: release by kind, the clean-up when a process ends (kind-7 routines of
// kernel-path clients only), and procedures 42 and 43.
#include <vector>

#include "cmmqs_binding.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_process_cleanup.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Drives a device's client table through opens, binding releases and simulated process ends, then
// checks the lists, counts, handles and live driver objects that remain. The fixture opens one
// context, makes it current and poses as process 0x100, so the clients a test opens belong to the
// process that EngTestEndProcess later ends. A kind-7 routine gets only a key and a client handle,
// so it reaches the context through g_context and reports to the test through g_calls.
struct Call {
  ULONG key, client;
};
std::vector<Call> g_calls;
CmmqsContext* g_context;

// The kernel client's routine: it records the call and closes its client, as its owner would.
void STDCALL kind7Routine(ULONG key, ULONG client) {
  g_calls.push_back({key, client});
  CmmqsCloseClientRequest close{32, 0, client, {}};
  ulCmmqsCloseClientOn(g_context, &close, CmmqsCallPath::kernel);
}

ULONG STDCALL quietEscape(ULONG, ULONG, void*, ULONG, void*) { return 0; }

class ProcessBindings : public DeviceFixture {
 protected:
  void SetUp() override {
    frameBufferCpu = miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = g_context = request.context;
    context->displayIndex = 1;
    // This word comes back as the key passed to the kind-7 routine, so a distinct value shows that
    // it was taken from the context.
    context->values[0] = 0xC0FFEE;
    context->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&quietEscape));
    ulCmmqsMakeContextCurrent(device, context);
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    g_calls.clear();
    table = device->clientTable;
  }
  void TearDown() override {
    EngTestSetCurrentProcessId(nullptr);
    DeviceFixture::TearDown();
  }
  // Returns the new client's handle, or 0 for any status but CMMQS_OK; a test that needs the
  // reason passes status. The path defaults to kernel because kind 7 is refused on the escape
  // path.
  ULONG Open(ULONG flags, ULONG kind, ULONG kind7 = 0, CmmqsCallPath path = CmmqsCallPath::kernel,
             ULONG* status = nullptr) {
    CmmqsOpenClientRequest rq{32, flags, 0xFFFFFFFF, kind, kind7, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    ULONG s = ulCmmqsOpenClientOn(context, &rq, &rp, path);
    if (status) *status = s;
    return s == CMMQS_OK ? rp.handle : 0;
  }
  CmmqsClient* Client(ULONG handle) {
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&table->clients, handle));
  }
  // Compares addresses and never reads through b, so it can be asked about a binding that a
  // release has just destroyed.
  bool Listed(const CmmqsProcessBinding* b) {
    for (void* e = table->bindings.first; e; e = CmmqsBindingLinks::next(e))
      if (e == b) return true;
    return false;
  }
  ULONG frameBufferCpu = 0;
  CmmqsContext* context = nullptr;
  CmmqsClientTable* table = nullptr;
};

// The kind selects the count to lower: here 3 takes one from firstRefs, 7 takes one from
// secondRefs, and 8 takes from neither. A binding goes away when the release leaves both counts at
// 0, so kind 8 removes idle, whose counts were 0 from the start.
TEST_F(ProcessBindings, Kind8KeepsBothCountsAndStillDestroysABindingNothingHolds) {
  CmmqsProcessBinding* held = pCmmqsAddBinding(table, 0x55, 1);
  ASSERT_NE(held, nullptr);
  held->firstRefs = 1;
  vCmmqsReleaseBinding(table, held, 8);
  EXPECT_EQ(held->firstRefs, 1u);
  EXPECT_TRUE(Listed(held));
  vCmmqsReleaseBinding(table, held, 3);  // the first count goes to 0: destroyed
  EXPECT_FALSE(Listed(held));

  CmmqsProcessBinding* idle = pCmmqsAddBinding(table, 0x56, 1);
  vCmmqsReleaseBinding(table, idle, 8);
  EXPECT_FALSE(Listed(idle));
  CmmqsProcessBinding* second = pCmmqsAddBinding(table, 0x57, 1);
  second->secondRefs = 2;
  vCmmqsReleaseBinding(table, second, 7);
  EXPECT_EQ(second->secondRefs, 1u);
  EXPECT_TRUE(Listed(second));
}

TEST_F(ProcessBindings, ANewBindingWhoseDriverObjectFailsIsNotKeptAndTheOpenFails) {
  ULONG bindings = table->bindings.count, clients = table->list.count;
  size_t objects = EngTestLiveDriverObjects();
  EngTestFailDriverObjects(1);
  EXPECT_EQ(Open(2u << 8, 0), 0u);
  EngTestFailDriverObjects(0);
  EXPECT_EQ(table->bindings.count, bindings);
  EXPECT_EQ(table->list.count, clients);
  // The next open makes the binding with its driver object.
  ULONG handle = Open(2u << 8, 0);
  ASSERT_NE(handle, 0u);
  EXPECT_NE(Client(handle)->binding->driverObject, nullptr);
  // Just one more than before the failed open, so that attempt left no driver object behind.
  EXPECT_EQ(EngTestLiveDriverObjects(), objects + 1);
}

TEST_F(ProcessBindings, AProcessEndCallsAKernelKind7RoutineWithTheKeyAndHandleAndQuiescesNothing) {
  ULONG routine = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&kind7Routine));
  // Counted before the first open, so the equality at the end covers the client's own driver
  // object as well as one made during the close.
  const size_t objects = EngTestLiveDriverObjects();
  ULONG status = 0;
  EXPECT_EQ(Open(2u << 8, 7, routine, CmmqsCallPath::escape, &status), 0u);
  EXPECT_EQ(status, CMMQS_BAD_FLAGS);  // the escape path makes no kind-7 client
  ULONG handle = Open(2u << 8, 7, routine);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(Client(handle)->kind, 7u);
  CmmqsWaitState& waits = device->queueServer->waitState;
  ULONG quiesces = waits.quiesces;
  EngTestEndProcess(reinterpret_cast<HANDLE>(0x100));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].key, 0xC0FFEEu);
  EXPECT_EQ(g_calls[0].client, handle);
  EXPECT_EQ(Client(handle), nullptr);
  EXPECT_EQ(waits.quiesces, quiesces);
  // The routine's close bound a fresh driver object to the ending binding: it must not outlive it.
  EXPECT_EQ(EngTestLiveDriverObjects(), objects);
}

TEST_F(ProcessBindings, AProcessEndDestroysAnOrdinaryClientAfterOneQuiesce) {
  // Two clients in one process tell a quiesce per process end from a quiesce per client: the count
  // must rise by 1, not 2.
  ULONG a = Open(2u << 8, 0), b = Open(2u << 8, 0);
  ASSERT_TRUE(a && b);
  ULONG quiesces = device->queueServer->waitState.quiesces;
  EngTestEndProcess(reinterpret_cast<HANDLE>(0x100));
  EXPECT_EQ(Client(a), nullptr);
  EXPECT_EQ(Client(b), nullptr);
  EXPECT_EQ(device->queueServer->waitState.quiesces, quiesces + 1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ProcessBindings, Procedure42MovesAnInnerAddressByTheCallersMappingDifference) {
  ULONG client = Open(0xA211, 6);
  ASSERT_NE(client, 0u);
  CmmqsAllocSurfaceRequest rq{};
  rq.size = sizeof rq;
  rq.flags = 0x100 | 1;
  rq.client = client;
  rq.format = 6;
  rq.width = 64;
  rq.height = 16;
  CmmqsSurfaceDescription d{};
  d.size = sizeof d;
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &d, CmmqsCallPath::kernel), CMMQS_OK);
  // The caller's view of the surface in its own process.
  CmmqsSurfaceRequest query{};
  query.size = sizeof query;
  query.client = client;
  query.surface = d.handle;
  CmmqsSurfaceDescription view{};
  view.size = sizeof view;
  ASSERT_EQ(ulCmmqsQuerySurfaceOn(context, &query, &view, CmmqsCallPath::kernel), CMMQS_OK);
  ASSERT_NE(view.cpuAddress, 0u);
  // With equal addresses the difference would be 0, and a procedure that returned its argument
  // unchanged would pass.
  ASSERT_NE(view.cpuAddress, view.secondAddress);
  ULONG inner = view.secondAddress + 0x40;
  // The result is inner + (cpuAddress - secondAddress): if those views began at 0x5000 and 0x1000,
  // 0x1040 would become 0x5040. An address of 0 is not shifted but answers the start of the
  // caller's view.
  EXPECT_EQ(ulCmmqsProc42(context, 0, inner, d.handle, 0xFFFFFFFF), view.cpuAddress + 0x40);
  EXPECT_EQ(ulCmmqsProc42(context, 0, 0, d.handle, 0xFFFFFFFF), view.cpuAddress);
  EXPECT_EQ(ulCmmqsProc42(context, 0, 0, 0x7777, 0xFFFFFFFF), 0u);  // no such surface
  EXPECT_EQ(ulCmmqsProc42(nullptr, 0, inner, d.handle, 0xFFFFFFFF), 0u);
}

TEST_F(ProcessBindings, Procedure43ClosesTheProcesssClientOfThatKind) {
  ULONG handle = Open(2u << 8, 3);
  ASSERT_NE(handle, 0u);
  // No handle is passed: the client is found by process and kind, so the same call again finds
  // none left and answers 0.
  EXPECT_EQ(ulCmmqsProc43(context, device, 3, 0xFFFFFFFF), 1u);
  EXPECT_EQ(Client(handle), nullptr);
  EXPECT_EQ(ulCmmqsProc43(context, device, 3, 0xFFFFFFFF), 0u);
  EXPECT_EQ(ulCmmqsProc43(nullptr, device, 3, 0xFFFFFFFF), 0u);
}

}  // namespace
