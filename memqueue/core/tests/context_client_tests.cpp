// Contexts on a device, the queue-server procedures of contexts, and clients with their checks.
#include <vector>

#include "cmmqs_binding.h"
#include "cmmqs_events.h"
#include "cmmqs_parts.h"
#include "cmmqs_resource_providers.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_start.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Checks how contexts, clients, process bindings and resource ids behave on one device built by
// the shared fixture. A test usually opens a context, makes it current on its display when driver
// objects matter, opens clients through it, and then reads the device's own lists and records to
// see what changed. Handles come back through the open reply and are resolved in the client table.
// The escape log, the interface revision and the current process id are process-wide state, so
// tests set or clear them before relying on them.
std::vector<std::vector<ULONG>> g_escapes;
// Stands in for a display driver's escape entry. The size is in bytes while the log holds words,
// so 32 bytes become 8 entries, and the input is copied because the caller's buffer need not
// outlive the call.
ULONG STDCALL recordEscape(ULONG, ULONG inputSize, void* input, ULONG, void*) {
  auto* w = static_cast<const ULONG*>(input);
  g_escapes.emplace_back(w, w + inputSize / 4);
  return 0;
}

// Adds context and client helpers to the device fixture. The device exists before a test body
// starts, so opening a context joins that device instead of creating one.
class Contexts : public DeviceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Create()); }
  // The revision and the process id are globals that outlive the device. Without this reset, a
  // test that lowers the revision to 1280 would change what later tests start from. The base
  // teardown comes last because it destroys the device.
  void TearDown() override {
    g_ulCmmqsInterfaceRevision = CMMQS_REVISION_FULL;
    EngTestSetCurrentProcessId(nullptr);
    DeviceFixture::TearDown();
  }
  // The one request record is reused for each open and its context field is overwritten, so the
  // pointer is taken out at once. A failed open is reported and null may be returned, hence the
  // check before the fields are filled in.
  CmmqsContext* Open(ULONG display) {
    EXPECT_TRUE(ulCmmqsOpenContext(&request));
    CmmqsContext* c = request.context;
    if (c) {
      c->displayIndex = display;
      // Routes this context's escape calls into the log, which lets a test count them and read
      // their words.
      c->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&recordEscape));
    }
    return c;
  }
  // Builds well-formed 32-byte records, so a failure comes from the flags, kind, process or path
  // under test and not from the sizes. The handle is copied out on failure too, and the whole
  // reply stays in the fixture for checks on its flags.
  ULONG OpenClient(CmmqsContext* c, ULONG flags, CmmqsCallPath path, ULONG* handle, ULONG requestedKind = 0,
                   ULONG process = 0) {
    // The 0x77 is a recognisable value: it must turn up in a kind-7 client and in no other kind.
    CmmqsOpenClientRequest rq{32, flags, process, requestedKind, 0x77, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    ULONG status = ulCmmqsOpenClientOn(c, &rq, &rp, path);
    if (handle) *handle = rp.handle;
    reply = rp;
    return status;
  }
  // Reads the handle table directly, without a call path or context, so a test can look at another
  // process's client. Null means that the handle names no live client.
  CmmqsClient* Client(ULONG handle) {
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, handle));
  }
  CmmqsOpenClientReply reply{};
};

// Closing a context answers 1 only when it was the last one and took the device with it. The
// fixture's device pointer is the slot the device was created through, so it turns null and
// teardown has nothing left to destroy.
TEST_F(Contexts, TwoContextsShareADeviceAndTheLastCloseEndsIt) {
  CmmqsContext* a = Open(1);
  CmmqsContext* b = Open(2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->device, b->device);
  EXPECT_EQ(device->contextList->contexts.count, 2u);
  EXPECT_EQ(ulCmmqsCloseContext(device, a), 0u);
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(ulCmmqsCloseContext(device, b), 1u);
  EXPECT_EQ(device, nullptr);
}

// Making a second context current on display 1 moves the first from slot 1 to slot 4. Destroying
// the newer one empties slot 1 without promoting the shadow, and the older context stays on the
// context list.
TEST_F(Contexts, AContextDisplacedOnItsDisplayGoesToTheShadowSlot) {
  CmmqsContext* a = Open(1);
  CmmqsContext* b = Open(1);
  ulCmmqsMakeContextCurrent(device, a);
  ulCmmqsMakeContextCurrent(device, b);
  EXPECT_EQ(device->contextList->slots[1], b);
  EXPECT_EQ(device->contextList->slots[4], a);
  EXPECT_EQ(pCmmqsPickContext(device->contextList, 1), b);
  ulCmmqsDestroyContext(device, b);
  EXPECT_EQ(device->contextList->slots[1], nullptr);
  EXPECT_EQ(device->contextList->contexts.first, a);
}

// The counter follows the number of displays with a current context. One display leaves it alone,
// the second raises it, making the same context current again changes nothing, and closing one of
// the two takes off exactly one.
TEST_F(Contexts, TwoCurrentDisplaysRaiseTheWindowOnceAndClosingOneLowersIt) {
  CmmqsContext* a = Open(1);
  CmmqsContext* b = Open(2);
  // Set by hand because this test does not run the start procedure.
  device->started = 1;
  CmmqsRecursiveLock* lock = device->deviceLock;
  ULONG before = lock->windowCounter;
  ulCmmqsMakeContextCurrent(device, a);
  EXPECT_EQ(lock->windowCounter, before);
  ulCmmqsMakeContextCurrent(device, b);
  ULONG raised = lock->windowCounter;
  EXPECT_GT(raised, before);
  ulCmmqsMakeContextCurrent(device, b);
  EXPECT_EQ(lock->windowCounter, raised);
  EXPECT_EQ(ulCmmqsCloseContext(device, b), 0u);
  EXPECT_EQ(lock->windowCounter, raised - 1);
  EXPECT_EQ(device->contextList->slots[2], nullptr);
}

// The record names this device but was never opened, so it is not on the context list. A matching
// device pointer alone must not be enough: both calls answer 0, as does a null device.
TEST_F(Contexts, AContextOfAnotherDeviceIsNotTouched) {
  CmmqsContext stranger{};
  stranger.device = device;
  EXPECT_EQ(ulCmmqsMakeContextCurrent(device, &stranger), 0u);
  EXPECT_EQ(ulCmmqsDestroyContext(device, &stranger), 0u);
  EXPECT_EQ(ulCmmqsMakeContextCurrent(nullptr, &stranger), 0u);
}

// The request and reply are laid out as words at byte offsets: byte 320 is word 80, which carries
// the caller's revision, and byte 324 is word 81, which ends up as the manager's availability.
TEST_F(Contexts, StartLowersTheRevisionOnceAndChecksItsSizes) {
  std::vector<ULONG> rq(340 / 4), rp(1112 / 4);
  rq[7] = 340;
  rp[0] = 1112;
  rq[320 / 4] = 1280;
  rq[324 / 4] = 0x5A5;
  rq[316 / 4] = 1;
  rq[32 / 4] = 0x100000;  // the primary
  rq[2] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(Open(1)));
  EXPECT_EQ(ulCmmqsSettleRevision(device, rq.data(), rp.data()), 1u);
  EXPECT_EQ(g_ulCmmqsInterfaceRevision, 1280u);
  EXPECT_EQ(manager->availability, 0x5A5u);
  EXPECT_EQ(device->started, 1);
  // A later start that offers a higher revision succeeds but cannot raise the value again: after
  // 1280, an offer of 1296 still leaves 1280.
  rq[320 / 4] = 1296;
  EXPECT_EQ(ulCmmqsSettleRevision(device, rq.data(), rp.data()), 1u);
  EXPECT_EQ(g_ulCmmqsInterfaceRevision, 1280u);

  // Word 0 gets the right size while word 7 is one byte short. The refusal shows that the
  // request's size is read from word 7; the reply keeps its size in word 0.
  rq[0] = 340;
  rq[7] = 339;
  EXPECT_EQ(ulCmmqsSettleRevision(device, rq.data(), rp.data()), 0u);
  rq[7] = 340;
  rp[0] = 1111;
  EXPECT_EQ(ulCmmqsSettleRevision(device, rq.data(), rp.data()), 0u);
  EXPECT_EQ(ulCmmqsSettleRevision(nullptr, rq.data(), rp.data()), 0u);
}

TEST_F(Contexts, SurfaceSizesCount15BitsAs16AndReservedSizesRoundToPages) {
  ULONGLONG room = ullCmmqsRoomForType(device->surfaceManager, 0);
  // At 15 bits a pixel takes two bytes, so a row of 640 is 1280 bytes and a surface 1280 * 480 =
  // 614400 bytes. The division gives the largest count that still fits.
  ULONG fit = static_cast<ULONG>(room / (1280 * 480));
  ASSERT_GT(fit, 0u);
  std::vector<ULONG> entries;
  // The bound is inclusive, so the list holds fit + 1 surfaces: the first fit of them pass and one
  // more is refused. A null list or a zero count asks for nothing and passes.
  for (ULONG i = 0; i <= fit; ++i) entries.insert(entries.end(), {640, 480, 15, 0});
  EXPECT_EQ(ulCmmqsSumSurfaceSizes(device, 0, entries.data(), fit), 1u);
  EXPECT_EQ(ulCmmqsSumSurfaceSizes(device, 0, entries.data(), fit + 1), 0u);
  EXPECT_EQ(ulCmmqsSumSurfaceSizes(device, 0, nullptr, 3), 1u);
  EXPECT_EQ(ulCmmqsSumSurfaceSizes(device, 0, entries.data(), 0), 1u);

  // Read as 100 by 10 pixels of 32 bits, the bare data is 4000 bytes and would fit one 4096-byte
  // page. The answer is two pages, so more than the bare pixels is counted before rounding.
  EXPECT_EQ(ulCmmqsSetReservedSize(device, 100, 10, 32, 1), 8192u);
  EXPECT_EQ(device->surfaceManager->reservedSizes[0], 8192u);
  // Setting the same size again must keep the known visible range. Only the change from 10 to 20
  // further down clears the flag.
  device->surfaceManager->visibleRangeKnown = 1;
  EXPECT_EQ(ulCmmqsSetReservedSize(device, 100, 10, 32, 1), 8192u);
  EXPECT_EQ(device->surfaceManager->visibleRangeKnown, 1);
  ulCmmqsSetReservedSize(device, 100, 20, 32, 1);
  EXPECT_EQ(device->surfaceManager->visibleRangeKnown, 0);
}

TEST_F(Contexts, WaitsAnswerOneForANullContextOrAnUnknownCondition) {
  // With virtual time a wait that runs into its time-out does not hold up the test run. The
  // fixture's teardown switches it off again.
  EngTestSetVirtualTime(true);
  CmmqsContext* c = Open(1);
  ULONG word = 0x6;
  EXPECT_EQ(ulCmmqsWaitEngine(c, 8, 0), 1u);
  EXPECT_EQ(ulCmmqsWaitEngine(c, 16, 0), 0u);
  EXPECT_EQ(ulCmmqsWaitEngine(nullptr, 16, 0), 1u);
  // The word is 0x6 and the mask 6, so both bits are already set and the wait answers 0 at once.
  // In this family of calls 0 means the condition was met.
  EXPECT_EQ(ulCmmqsWaitBitsSet(c, &word, 6), 0u);
  EXPECT_EQ(ulCmmqsWaitBitsClear(nullptr, &word, 1), 1u);
  EXPECT_EQ(ulCmmqsProc66(nullptr, 1), 1u);
}

// One block is allocated with a device and one without, yet both are freed with neither a device
// nor a size passed in. The free has to learn the block's origin from the block itself.
TEST_F(Contexts, FreeMemGoesByTheMarker) {
  void* heapBlock = pCmmqsAllocMem(nullptr, device, 0, 0, 64, 3);
  void* plain = pCmmqsAllocMem(nullptr, nullptr, 0, 0, 64, 3);
  ASSERT_NE(heapBlock, nullptr);
  ASSERT_NE(plain, nullptr);
  // The pointer passed later is other + 4, so 0x12345678 sits in the word just before it. That is
  // no marker the allocator writes, so the free answers 0 and leaves the memory alone. A null
  // pointer answers 1.
  ULONG other[8] = {0, 0, 0, 0x12345678, 0};
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, heapBlock, 0), 1u);
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, plain, 0), 1u);
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, nullptr, 0), 1u);
  EXPECT_EQ(bCmmqsFreeMem(nullptr, 0, other + 4, 0), 0u);
}

// One row of the open table: what goes into the flags and the request, then the type and kind the
// client must end up with.
struct TypeCase {
  ULONG subkind, type, requestedKind, expectType, expectKind;
};

// A type of 0 becomes 2, and subkind 3 with type 1 is also moved to type 2, while subkind 1 keeps
// type 1. The last row shows that a nonzero requested kind is taken over the one the subkind would
// give.
TEST_F(Contexts, OpenNormalisesTypeAndKind) {
  const TypeCase cases[] = {
      {0, 0, 0, 2, 8}, {3, 1, 0, 2, 1}, {2, 4, 0, 4, 5}, {1, 1, 0, 1, 6},
      {10, 3, 0, 3, 7}, {4, 3, 0, 3, 4}, {2, 3, 6, 3, 6},
  };
  CmmqsContext* c = Open(1);
  for (const TypeCase& t : cases) {
    ULONG handle = 0;
    // The subkind starts at bit 4 and the type at bit 8, so subkind 10 with type 3 gives 0xA0 |
    // 0x300 = 0x3A0.
    ULONG flags = (t.subkind << 4) | (t.type << 8);
    ASSERT_EQ(OpenClient(c, flags, CmmqsCallPath::kernel, &handle, t.requestedKind), CMMQS_OK) << t.subkind;
    CmmqsClient* client = Client(handle);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->type, t.expectType) << t.subkind << "/" << t.type;
    EXPECT_EQ(client->kind, t.expectKind) << t.subkind << "/" << t.type;
    // Bits 22 and 23 are both set in the reply. Bit 23 belongs to the answer only: a request that
    // carries it is refused with the bad-flags status.
    EXPECT_EQ(reply.flags & 0xC00000u, 0xC00000u);
    EXPECT_EQ(reply.one, 1u);
    EXPECT_EQ(client->kind7Value, t.expectKind == 7 ? 0x77u : 0u);
  }
}

// Replacement needs bit 14 of the second adapter word and bit 5 of the server's options, with flag
// bit 20 absent. The rows drop one condition at a time, and the subkind-7 client must then
// survive.
TEST_F(Contexts, ASubkindTwoClientReplacesItsProcesssSubkindSevenClientsOnlyWhenAllAskForIt) {
  struct Case {
    bool adapterBit, optionBit, keep, replaced;
  } const cases[] = {
      {true, true, false, true},
      {false, true, false, false},
      {true, false, false, false},
      {true, true, true, false},  // flag bit 20 keeps them
  };
  CmmqsContext* c = Open(1);
  ulCmmqsMakeContextCurrent(device, c);
  const ULONG type2 = 2u << 8;
  for (const Case& k : cases) {
    // The device keeps a pointer to this array and not a copy, so changing it after creation takes
    // effect at the next open.
    adapter[1] = k.adapterBit ? 1u << 14 : 0;
    device->queueServer->options = k.optionBit ? 1u << 5 : 0;
    ULONG mine = 0, other = 0, replacing = 0;
    // The same kind of client is first opened for process 0x200, then for 0x100, which also opens
    // the replacing one. This separates a per-process replacement from one that would sweep the
    // whole device.
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
    ASSERT_EQ(OpenClient(c, type2 | 7u << 4, CmmqsCallPath::kernel, &other), CMMQS_OK);
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    ASSERT_EQ(OpenClient(c, type2 | 7u << 4, CmmqsCallPath::kernel, &mine), CMMQS_OK);
    ASSERT_EQ(OpenClient(c, type2 | 2u << 4 | (k.keep ? 1u << 20 : 0), CmmqsCallPath::kernel, &replacing), CMMQS_OK);
    EXPECT_EQ(Client(mine) == nullptr, k.replaced) << k.adapterBit << k.optionBit << k.keep;
    EXPECT_NE(Client(other), nullptr) << "another process's client stays";
    ASSERT_NE(Client(replacing), nullptr);
    EXPECT_NE(Client(replacing)->binding, nullptr);
    // Clears the table between rows, so that a subkind-7 client left from one row cannot be
    // replaced in the next. A replaced handle no longer resolves and is skipped.
    for (ULONG h : {mine, other, replacing})
      if (Client(h)) vCmmqsDestroyClient(Client(h), c);
  }
}

TEST_F(Contexts, BadOpensAndClosesAnswerTheirStatus) {
  CmmqsContext* c = Open(1);
  EXPECT_EQ(OpenClient(c, 1u << 23, CmmqsCallPath::kernel, nullptr), CMMQS_BAD_FLAGS);
  // Starts one byte short of the required 32. The size is then corrected and the reply's made
  // wrong, so each status has a single cause.
  CmmqsOpenClientRequest rq{31, 0, 0, 0, 0, {}};
  CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
  EXPECT_EQ(ulCmmqsOpenClient(c, &rq, &rp), CMMQS_BAD_REQUEST);
  rq.size = 32;
  rp.size = 8;
  EXPECT_EQ(ulCmmqsOpenClient(c, &rq, &rp), CMMQS_BAD_REPLY);
  rp.size = 32;
  EXPECT_EQ(ulCmmqsOpenClient(nullptr, &rq, &rp), CMMQS_NO_CONTEXT);
  // No client is open here, and three bad handles must give the same answer: 0, an unused slot,
  // and 500, which lies beyond the table's 128 slots.
  CmmqsCloseClientRequest close{32, 0, 0, {}};
  EXPECT_EQ(ulCmmqsCloseClient(c, &close), CMMQS_NO_CLIENT);
  close.handle = 5;
  EXPECT_EQ(ulCmmqsCloseClient(c, &close), CMMQS_NO_CLIENT);
  close.handle = 500;
  EXPECT_EQ(ulCmmqsCloseClient(c, &close), CMMQS_NO_CLIENT);
}

TEST_F(Contexts, KindOneClientsTellTheDisplayDriverOnOpenAndClose) {
  CmmqsContext* c = Open(1);
  // The log is global and may hold calls from earlier tests, so it is emptied after the context
  // opens. The count of two below then belongs to this one open and close.
  g_escapes.clear();
  ULONG handle = 0;
  ASSERT_EQ(OpenClient(c, 3u << 4 | 3u << 8, CmmqsCallPath::kernel, &handle), CMMQS_OK);
  CmmqsCloseClientRequest close{32, 0, handle, {}};
  EXPECT_EQ(ulCmmqsCloseClient(c, &close), CMMQS_OK);
  EXPECT_EQ(Client(handle), nullptr);
  ASSERT_EQ(g_escapes.size(), 2u);
  EXPECT_EQ(g_escapes[0][1], 0x40011Eu);
  EXPECT_EQ(g_escapes[1][1], 0x40011Fu);
  // The range is half open and takes words 4, 5 and 6 of the close call.
  EXPECT_EQ(std::vector<ULONG>(g_escapes[1].begin() + 4, g_escapes[1].begin() + 7), (std::vector<ULONG>{32, 1, 4}));
}

// The escape path may not skip the process check, make kind-7 clients, or name another
// process's client; the kernel paths may.
TEST_F(Contexts, SafeFormsAsATableOverThePath) {
  CmmqsContext* c = Open(1);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  for (CmmqsCallPath path : {CmmqsCallPath::escape, CmmqsCallPath::kernel}) {
    bool escape = path == CmmqsCallPath::escape;
    ULONG handle = 0;
    // Another process named with the skip bit (type 2 names its process).
    EXPECT_EQ(OpenClient(c, (1u << 16) | (1u << 14) | (2u << 8), path, &handle, 0, 0x200),
              escape ? CMMQS_NO_CLIENT : CMMQS_OK);
    // A kind-7 client, asked for directly or through subkind 10.
    EXPECT_EQ(OpenClient(c, 3u << 8, path, nullptr, 7), escape ? CMMQS_BAD_FLAGS : CMMQS_OK);
    // Subkind 10 yields kind 7 without asking for it by number, so the refusal has to look at the
    // resulting kind and not just the requested one.
    EXPECT_EQ(OpenClient(c, 10u << 4 | 3u << 8, path, nullptr), escape ? CMMQS_BAD_FLAGS : CMMQS_OK);
    // A client of process A closed by process B.
    ASSERT_EQ(OpenClient(c, 2u << 8, path, &handle), CMMQS_OK);
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x300));
    CmmqsCloseClientRequest close{32, 0, handle, {}};
    EXPECT_EQ(ulCmmqsCloseClientOn(c, &close, path), escape ? CMMQS_NO_CLIENT : CMMQS_OK);
    // A refused close must leave the client alive, and an accepted one must remove it, so the
    // handle resolves exactly when the path is the escape path.
    EXPECT_EQ(Client(handle) != nullptr, escape);
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  }
}

TEST_F(Contexts, ADriverObjectIsMadeForTheCurrentContextsProcessAndItsEndCleansUp) {
  CmmqsContext* c = Open(1);
  // The context has to be current before the open, otherwise the binding would only be marked as
  // needing a driver object.
  ulCmmqsMakeContextCurrent(device, c);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  size_t before = EngTestLiveDriverObjects();
  ULONG handle = 0;
  ASSERT_EQ(OpenClient(c, 2u << 8, CmmqsCallPath::kernel, &handle), CMMQS_OK);
  CmmqsProcessBinding* binding = Client(handle)->binding;
  ASSERT_NE(binding, nullptr);
  EXPECT_NE(binding->driverObject, nullptr);
  EXPECT_EQ(binding->needsDriverObject, 0);
  EXPECT_EQ(EngTestLiveDriverObjects(), before + 1);
  // The process ends: its client goes, and the binding with it.
  EngTestEndProcess(reinterpret_cast<HANDLE>(0x100));
  EXPECT_EQ(Client(handle), nullptr);
  // The binding may already be freed here, so its address is only compared and never followed.
  for (void* e = device->clientTable->bindings.first; e; e = CmmqsBindingLinks::next(e)) EXPECT_NE(e, binding);
  EXPECT_EQ(EngTestLiveDriverObjects(), before);
}

TEST_F(Contexts, ResourceIdsCheckClientCountAndSupply) {
  CmmqsContext* c = Open(1);
  CmmqsQueueServer* server = device->queueServer;
  server->knownIdKinds = 1u << 4;  // known, but offered by no engine
  // Offers four ids of kind 3 starting at 100, that is 100 to 103, and adds bit 3 to the known
  // kinds: 0x10 becomes 0x18.
  ASSERT_NE(pCmmqsAddIdProvider(device->chip, 3, 100, 4), nullptr);
  EXPECT_EQ(server->knownIdKinds, (1u << 3) | (1u << 4));
  ULONG client = 0, noKind = 0;
  ASSERT_EQ(OpenClient(c, 3u << 4 | 3u << 8, CmmqsCallPath::kernel, &client), CMMQS_OK);
  ASSERT_EQ(OpenClient(c, 3u << 8, CmmqsCallPath::kernel, &noKind), CMMQS_OK);
  LONG ids[65] = {};
  // A count of 65 is over the limit. The array still has 65 entries, so the request describes real
  // memory even in this case.
  CmmqsResourceIdRequest rq{32, client, 3, 65, ids, {}};
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_BAD_REPLY);
  EXPECT_EQ(ulCmmqsFreeResourceIds(c, &rq), CMMQS_BAD_REQUEST);
  // A count of zero still hands out one id, here 100, which leaves three for the next step.
  rq.count = 0;
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_OK);
  EXPECT_EQ(ids[0], 100);
  // Four are wanted and three are left. Nothing is handed out in part: all four entries become -1,
  // and the free count at the end of the test shows that the three stayed with the provider.
  rq.count = 4;
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_TOO_FEW_IDS);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(ids[i], -1);
  // Kind 4 is known but has no provider, while kind 5 is not known at all, so they give different
  // statuses.
  rq.kind = 4;
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_NO_ID_ENGINE);
  rq.kind = 5;
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_NO_ID_KIND);
  rq.kind = 3;
  rq.client = noKind;
  EXPECT_EQ(ulCmmqsAllocResourceIds(c, &rq), CMMQS_NO_CLIENT);
  // Ids go back only from the client that holds them.
  rq.count = 1;
  // The failed request overwrote this entry with -1, so the id is put back before it is returned.
  ids[0] = 100;
  EXPECT_EQ(ulCmmqsFreeResourceIds(c, &rq), CMMQS_NO_CLIENT);
  rq.client = client;
  EXPECT_EQ(ulCmmqsFreeResourceIds(c, &rq), CMMQS_OK);
  EXPECT_EQ(ulCmmqsFreeProviderIds(server, 3), 4u);
}

// Widens a small number to a handle. It serves for process ids and for graphics device values, so
// it must give the same handle the context's 32-bit value gives.
HANDLE Hdev(ULONG v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

// Procedure 36: the driver objects of A's process bindings are made again under B; bindings of
// another display and device-owned ones keep theirs.
TEST_F(Contexts, DriverObjectsOfADisplayAreMadeAgainUnderTheNextContext) {
  CmmqsContext* a = Open(1);
  CmmqsContext* other = Open(2);
  // Different values per context let the test ask a driver object which context it was made under.
  a->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xA1;
  other->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xC1;
  ulCmmqsMakeContextCurrent(device, a);
  ulCmmqsMakeContextCurrent(device, other);
  EngTestSetCurrentProcessId(Hdev(0x100));
  ULONG mine = 0, theirs = 0, kept = 0;
  ASSERT_EQ(OpenClient(a, 2u << 8, CmmqsCallPath::kernel, &mine), CMMQS_OK);
  ASSERT_EQ(OpenClient(other, 2u << 8, CmmqsCallPath::kernel, &theirs), CMMQS_OK);
  EngTestSetCurrentProcessId(Hdev(0x200));
  ASSERT_EQ(OpenClient(a, 2u << 8, CmmqsCallPath::kernel, &kept), CMMQS_OK);
  CmmqsProcessBinding* binding = Client(mine)->binding;
  // Marks this binding by hand so that the release must pass it over, although it is on the same
  // display.
  Client(kept)->binding->deviceOwned = 1;
  HANDLE old = binding->driverObject, theirsObject = Client(theirs)->binding->driverObject,
         keptObject = Client(kept)->binding->driverObject;
  ASSERT_EQ(EngTestDriverObjectDevice(old), Hdev(0xA1));

  CmmqsContext* b = Open(1);
  b->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xB1;
  ulCmmqsMakeContextCurrent(device, b);
  EngTestSetCurrentProcessId(Hdev(0x100));
  size_t live = EngTestLiveDriverObjects();
  // With the same context as old and next there is nothing to hand on, so the call answers 0 and
  // the object stays.
  EXPECT_EQ(ulCmmqsReleaseClientDriverObjects(device, a, a), 0u);
  EXPECT_EQ(binding->driverObject, old);
  device->queueServer->flags = 0x40;
  ulCmmqsReleaseClientDriverObjects(device, a, b);
  EXPECT_EQ(device->queueServer->flags, 0x40u);  // its own bits come back as they were
  EXPECT_EQ(Client(mine)->binding, binding);
  EXPECT_NE(binding->driverObject, old);
  // A null device means the old object no longer exists. One was deleted and one made, so the live
  // count at the end equals the one taken before.
  EXPECT_EQ(EngTestDriverObjectDevice(old), nullptr);
  EXPECT_EQ(EngTestDriverObjectDevice(binding->driverObject), Hdev(0xB1));
  EXPECT_EQ(binding->needsDriverObject, 0);
  EXPECT_EQ(Client(theirs)->binding->driverObject, theirsObject);
  EXPECT_EQ(Client(kept)->binding->driverObject, keptObject);
  EXPECT_EQ(EngTestLiveDriverObjects(), live);
}

// The next context is open but not current, so the old object is deleted at once while the new one
// is only marked as needed. The binding has no driver object until a look-up goes through the
// context after it became current.
TEST_F(Contexts, DriverObjectsWaitForTheirProcessWhenTheNextContextIsNotCurrent) {
  CmmqsContext* a = Open(1);
  a->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xA1;
  ulCmmqsMakeContextCurrent(device, a);
  EngTestSetCurrentProcessId(Hdev(0x100));
  ULONG handle = 0;
  ASSERT_EQ(OpenClient(a, 2u << 8, CmmqsCallPath::kernel, &handle), CMMQS_OK);
  CmmqsProcessBinding* binding = Client(handle)->binding;
  CmmqsContext* b = Open(1);
  b->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xB1;
  ulCmmqsReleaseClientDriverObjects(device, a, b);
  EXPECT_EQ(binding->driverObject, nullptr);
  EXPECT_EQ(binding->needsDriverObject, 1);
  // The next look-up through the current context makes it.
  ulCmmqsMakeContextCurrent(device, b);
  EXPECT_NE(pCmmqsLookupClient(device->clientTable, handle, b, CmmqsCallPath::kernel), nullptr);
  EXPECT_EQ(EngTestDriverObjectDevice(binding->driverObject), Hdev(0xB1));
}

// Handing over display 1 moves its kind-7 clients of one process binding to a device-owned
// replacement with the binding's heap view; clients of display 2 stay.
class HandOver : public Contexts {
 protected:
  // A member and not a local, because closing the device still writes to this heap and the test
  // reads it afterwards.
  CmmqsHeap heap{};
};

TEST_F(HandOver, Kind7ClientsOfTheDisplayMoveToADeviceOwnedBinding) {
  // The second round opens one of the two kind-7 clients without a driver object. That single
  // client is enough for the replacement binding to have none.
  for (bool noDriverObject : {false, true}) {
    CmmqsContext* a = Open(1);
    CmmqsContext* other = Open(2);
    a->values[CMMQS_CTX_GRAPHICS_DEVICE] = 0xA1;
    ulCmmqsMakeContextCurrent(device, a);
    ulCmmqsMakeContextCurrent(device, other);
    EngTestSetCurrentProcessId(Hdev(0x100));
    ULONG extra = noDriverObject ? CMMQS_OPEN_NO_DRIVER_OBJECT : 0;
    ULONG first = 0, second = 0, plain = 0, elsewhere = 0;
    ASSERT_EQ(OpenClient(a, 10u << 4 | 2u << 8, CmmqsCallPath::kernel, &first), CMMQS_OK);
    ASSERT_EQ(OpenClient(a, 10u << 4 | 2u << 8 | extra, CmmqsCallPath::kernel, &second), CMMQS_OK);
    ASSERT_EQ(OpenClient(a, 2u << 8, CmmqsCallPath::kernel, &plain), CMMQS_OK);
    ASSERT_EQ(OpenClient(other, 10u << 4 | 2u << 8, CmmqsCallPath::kernel, &elsewhere), CMMQS_OK);
    CmmqsProcessBinding* b = Client(first)->binding;
    ASSERT_EQ(Client(second)->binding, b);
    // Starts each round from a clean heap, so the order key of 1 seen after the handover was set
    // by the handover.
    heap = CmmqsHeap{};
    heap.attribute = CMMQS_POOL_FRAME_BUFFER;
    heap.gpuAddress = 0x100000;
    heap.size = 0x100000;
    CmmqsHeapView* view = pCmmqsMakeHeapView(&heap, b, b->process, nullptr);
    ASSERT_NE(view, nullptr);
    vCmmqsSetHeapViewRecord(b, view);
    b->secondRefs = 2;

    // The handover moves the view record and the second count over whole and leaves the old
    // binding with null and 0. The moved clients drop to kind 0, and the plain client keeps the
    // old binding.
    EXPECT_EQ(ulCmmqsHandOverContext(device, a), 1u);
    CmmqsProcessBinding* moved = Client(first)->binding;
    ASSERT_NE(moved, b);
    EXPECT_EQ(Client(second)->binding, moved);
    EXPECT_EQ(Client(plain)->binding, b);
    EXPECT_EQ(Client(elsewhere)->kind, 7u);
    EXPECT_EQ(Client(first)->kind, 0u);
    EXPECT_EQ(Client(second)->kind, 0u);
    EXPECT_EQ(moved->deviceOwned, 1);
    EXPECT_EQ(moved->process, b->process);
    EXPECT_EQ(moved->heapViewRecord, view);
    EXPECT_EQ(view->binding, moved);
    EXPECT_EQ(moved->secondRefs, 2u);
    EXPECT_EQ(b->heapViewRecord, nullptr);
    EXPECT_EQ(b->secondRefs, 0u);
    EXPECT_EQ(heap.orderKey, 1u);
    EXPECT_EQ(moved->driverObject != nullptr, !noDriverObject) << noDriverObject;
    if (moved->driverObject) {
      EXPECT_EQ(EngTestDriverObjectDevice(moved->driverObject), Hdev(0xA1));
    }
    // Display 2 closes first and answers 0 because one context remains; the second close ends the
    // device. That resets the heap's order key, and a new device is then made for the next round
    // and for teardown.
    EXPECT_EQ(ulCmmqsCloseContext(device, other), 0u);
    EXPECT_EQ(ulCmmqsCloseContext(device, a), 1u);
    device = nullptr;
    EXPECT_EQ(heap.orderKey, 0u);
    ASSERT_NO_FATAL_FAILURE(Create());
  }
}

// A client is accepted by its binding at open: subkind 2 gets the Frame Buffer view, subkind 7 the
// heap-view record; each counts itself, and its close gives back that count alone.
TEST_F(Contexts, AcceptedClientsCountInTheirBindingUntilTheyClose) {
  CmmqsContext* c = Open(1);
  EngTestSetCurrentProcessId(Hdev(0x100));
  ULONG a = 0, b = 0, seven = 0;
  ASSERT_EQ(OpenClient(c, 2u << 4 | 2u << 8, CmmqsCallPath::kernel, &a), CMMQS_OK);
  ASSERT_EQ(OpenClient(c, 2u << 4 | 2u << 8, CmmqsCallPath::kernel, &b), CMMQS_OK);
  ASSERT_EQ(OpenClient(c, 7u << 4 | 2u << 8, CmmqsCallPath::kernel, &seven), CMMQS_OK);
  CmmqsProcessBinding* binding = Client(a)->binding;
  ASSERT_EQ(Client(b)->binding, binding);
  ASSERT_EQ(Client(seven)->binding, binding);
  // Subkind 2 clients are counted in the first field and the subkind 7 client in the second. Two
  // clients share a single Frame Buffer view.
  EXPECT_EQ(binding->firstRefs, 2u);
  EXPECT_EQ(binding->secondRefs, 1u);
  EXPECT_EQ(binding->views[CMMQS_POOL_FRAME_BUFFER].count, 1u);
  EXPECT_NE(binding->heapViewRecord, nullptr);
  CmmqsCloseClientRequest close{32, 0, seven, {}};
  ASSERT_EQ(ulCmmqsCloseClientOn(c, &close, CmmqsCallPath::kernel), CMMQS_OK);
  EXPECT_EQ(binding->secondRefs, 0u);
  // The only subkind 7 client is gone, so the record goes with it, while the other count is
  // untouched.
  EXPECT_EQ(binding->heapViewRecord, nullptr);
  EXPECT_EQ(binding->firstRefs, 2u);
  close.handle = a;
  ASSERT_EQ(ulCmmqsCloseClientOn(c, &close, CmmqsCallPath::kernel), CMMQS_OK);
  EXPECT_EQ(binding->firstRefs, 1u);
  EXPECT_EQ(binding->views[CMMQS_POOL_FRAME_BUFFER].count, 1u);
  close.handle = b;
  ASSERT_EQ(ulCmmqsCloseClientOn(c, &close, CmmqsCallPath::kernel), CMMQS_OK);
  // The binding itself lasts until its last client closes.
  EXPECT_EQ(device->clientTable->bindings.count, 0u);
}

TEST_F(Contexts, AClientItsBindingRefusesLeavesNoTrace) {
  CmmqsContext* c = Open(1);
  EngTestSetCurrentProcessId(Hdev(0x100));
  miniport.FailCall(sim::EntryCode(172), 0, 10);  // the view does not map
  ULONG handle = 0;
  EXPECT_EQ(OpenClient(c, 2u << 4 | 2u << 8, CmmqsCallPath::kernel, &handle), CMMQS_NO_CLIENT);
  miniport.ClearFailures();
  // The refusal comes after some of the open has been done, so the client list, the bindings and
  // the handle table are checked separately for leftovers.
  EXPECT_EQ(device->clientTable->list.count, 0u);
  EXPECT_EQ(device->clientTable->bindings.count, 0u);
  for (ULONG h = 1; h < 128; ++h) EXPECT_EQ(Client(h), nullptr) << h;
}

}  // namespace
