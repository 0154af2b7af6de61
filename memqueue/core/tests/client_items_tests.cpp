// Client items (procedures 103-106, 125, 95) and the link block (89, 108).
#include <cstring>
#include <vector>

#include "cmmqs_client_items.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Drives the client item and link block procedures on a device created by the shared fixture, with
// requests built as raw dword arrays. ClientItems opens a context and a client first; the tests
// then create items on that client and look at the item records and the client's list directly.
// LinkBlock needs only the device and reads the block in place after each call. This function is
// the context's escape callback and answers 0 to everything. Addresses travel through ULONG
// fields, so the code relies on pointers that fit in 32 bits.
ULONG STDCALL quietEscape(ULONG, ULONG, void*, ULONG, void*) { return 0; }

class ClientItems : public DeviceFixture {
 protected:
  // Each step uses the result of the one before: the device, then the context, then the client
  // opened on it. A fatal failure in Create ends the set-up here, before a missing device is used.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    context->displayIndex = 1;
    context->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&quietEscape));
    ulCmmqsMakeContextCurrent(device, context);
    CmmqsOpenClientRequest rq{32, 0x100 | 0x10, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    ASSERT_EQ(ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    client = rp.handle;
  }
  // Looks the client up by handle each time, so a test sees the device's current record and not a
  // kept pointer.
  CmmqsClient* Client() {
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, client));
  }
  ULONG Items() {
    ULONG n = 0;
    for (void* e = Client()->items.first; e; e = CmmqsItemLinks::next(e)) ++n;
    return n;
  }
  // Sends a request of eight dwords, its size of 32 bytes first and the source's address in the
  // seventh. Handle 0 stands for the fixture's own client. The new record's address comes back in
  // the second reply dword; any failure gives a null pointer.
  CmmqsItemRecord* CreateFromSource(const CmmqsItemSource& source, ULONG handle = 0) {
    ULONG rq[8] = {32, handle ? handle : client, 0, 0, 0, 0, static_cast<ULONG>(reinterpret_cast<uintptr_t>(&source))};
    ULONG rp[2] = {};
    if (ulCmmqsCreateClientItem(context, rq, rp) != CMMQS_OK) return nullptr;
    return reinterpret_cast<CmmqsItemRecord*>(static_cast<uintptr_t>(rp[1]));
  }
  CmmqsContext* context = nullptr;
  ULONG client = 0;
};

// The stand-in board offers no aperture pool before the surface manager starts: the allocation
// fails, and its status is the answer.
TEST_F(ClientItems, Procedure103LeavesFormatCode5As4AndAFailedAllocationTakesItsItemAway) {
  CmmqsItemRequest rq{24, client, 64, 32, 5, 1u << 8};
  // The second dword starts as 0x1234, so reading 0 afterwards proves that the failed call wrote
  // it.
  ULONG rp[2] = {0, 0x1234};
  ULONG status = ulCmmqsProc103(context, &rq, rp);
  EXPECT_NE(status, CMMQS_OK);
  EXPECT_EQ(rp[1], 0u);
  EXPECT_EQ(rq.formatCode, 4u);
  EXPECT_EQ(Items(), 0u);
  CmmqsItemRequest empty{24, 0x7777, 64, 32, 1, 0};
  EXPECT_EQ(ulCmmqsProc103(context, &empty, rp), CMMQS_NO_CLIENT);
  EXPECT_EQ(empty.formatCode, 1u);
}

TEST_F(ClientItems, TheActiveSearchSkipsExcludedItemsAndAnswers216WithoutOne) {
  CmmqsItemSource source{};
  CmmqsItemRecord* a = CreateFromSource(source);
  CmmqsItemRecord* b = CreateFromSource(source);
  ASSERT_TRUE(a && b);
  // Both items are active, but each carries one more bit, 0x800 or 0x80000, and either is enough
  // to hide it. Taking the bit off b alone makes b the answer while a stays hidden.
  a->flags = CMMQS_ITEM_ACTIVE | 0x800;
  b->flags = CMMQS_ITEM_ACTIVE | 0x80000;
  ULONG rq[2] = {8, client};
  ULONG rp[5] = {};
  EXPECT_EQ(ulCmmqsFindClientItem(context, rq, rp), CMMQS_ITEM_NOT_FOUND);
  EXPECT_EQ(rp[2], 0u);
  b->flags = CMMQS_ITEM_ACTIVE;
  EXPECT_EQ(ulCmmqsFindClientItem(context, rq, rp), CMMQS_OK);
  EXPECT_EQ(rp[2], static_cast<ULONG>(reinterpret_cast<uintptr_t>(b)));
}

// The low three mode bits plus one give the kind, and each also sets a flag: mode 3 gives kind 4
// and 0x2000000 | 0x40000000. Mode bit 8 takes the kind from the source instead. Bit 0x20 sets the
// refresh flag unless 0x40 is set too.
TEST_F(ClientItems, Procedure106TakesTheKindFromTheModeBits) {
  struct Case {
    ULONG mode, kind, flags;
  } cases[] = {{0, 1, 0}, {1, 2, 0x2000000}, {3, 4, 0x42000000}, {6, 7, 0xC0000000}, {7, 8, 0xC2000000},
               {8 | 2, 33, 0x40000000}, {0x20, 1, CMMQS_ITEM_REFRESHED_MODE3}, {0x60, 1, 0}};
  for (const Case& c : cases) {
    CmmqsItemSource source{};
    source.mode = c.mode;
    source.kind = 33;
    CmmqsItemRecord* r = CreateFromSource(source);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, c.kind) << c.mode;
    EXPECT_EQ(r->flags, CMMQS_ITEM_RELEASING | c.flags) << c.mode;
  }
}

TEST_F(ClientItems, AnEmptyClientSlotOrAStrangePointerChangesNothing) {
  CmmqsItemSource source{};
  source.surface = 9;
  CmmqsItemRecord* r = CreateFromSource(source);
  ASSERT_NE(r, nullptr);
  // Marked so that the refused call of procedure 95 can be shown to leave the item as it was.
  r->flags |= CMMQS_ITEM_PENDING;
  const ULONG empty = 0x7777;
  ULONG rq106[8] = {32, empty, 0, 0, 0, 0, static_cast<ULONG>(reinterpret_cast<uintptr_t>(&source))};
  ULONG rp[2] = {};
  EXPECT_EQ(ulCmmqsCreateClientItem(context, rq106, rp), CMMQS_NO_CLIENT);
  ULONG rq95[4] = {16, empty, 9, 0};
  EXPECT_EQ(ulCmmqsProc95(context, rq95), CMMQS_NO_CLIENT);
  EXPECT_TRUE(r->flags & CMMQS_ITEM_PENDING);
  // A record that is in no client's list. It is answered as a success with nothing done, while a
  // null pointer gets its own status.
  CmmqsItemRecord stranger{};
  ULONG rq125[3] = {12, client, static_cast<ULONG>(reinterpret_cast<uintptr_t>(&stranger))};
  EXPECT_EQ(ulCmmqsProc125(context, rq125), CMMQS_OK);
  ULONG rqNull[3] = {12, client, 0};
  EXPECT_EQ(ulCmmqsProc125(context, rqNull), CMMQS_NO_SURFACE);
  EXPECT_EQ(Items(), 1u);
  // Procedure 95 on the right client clears the pending mark and flushes on a matching pitch.
  rq95[1] = client;
  // The pitch is taken from the record itself, so it matches and the single flush follows.
  rq95[3] = r->chipPitch;
  EXPECT_EQ(ulCmmqsProc95(context, rq95), CMMQS_OK);
  EXPECT_FALSE(r->flags & CMMQS_ITEM_PENDING);
  EXPECT_EQ(device->queueServer->flushes, 1u);
}

class LinkBlock : public DeviceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Create()); }
  CmmqsLinkBlock& Link() { return *reinterpret_cast<CmmqsLinkBlock*>(device->linkBlock); }
};

TEST_F(LinkBlock, Procedure89FillsTheBlockAndACountOf0ClearsAll248Bytes) {
  std::vector<ULONG> record(1700, 0);
  record[1] = 2;  // entry 2
  // Entries are 82 dwords long and the answer is dword 71 of the chosen one: 82 * 2 + 71 = 235.
  record[82 * 2 + 71] = 0xD00D;
  for (ULONG i = 0; i < 9; ++i) {
    record[1571 + i] = 0x100 + i;
    record[1580 + i] = 0x200 + i;
    for (ULONG j = 0; j < 9; ++j) record[1589 + j + 9 * i] = 0x3000 + 16 * i + j;
  }
  record[1680] = 7;
  record[1681] = 8;
  EXPECT_EQ(ulCmmqsSetKessaLink(device, 3, 1, record.data()), 0xD00Du);
  EXPECT_EQ(Link().linked, 1);
  EXPECT_EQ(Link().count, 3u);
  EXPECT_EQ(Link().bases[0][4], 0x104u);
  EXPECT_EQ(Link().bases[1][8], 0x208u);
  // The third argument, 1, picks j in the nine by nine table, and the position in the block is i:
  // 0x3000 + 16 * 5 + 1 = 0x3051.
  EXPECT_EQ(Link().bases[2][5], 0x3000u + 16 * 5 + 1);  // row of index 1
  EXPECT_EQ(Link().values[1], 8u);

  EXPECT_EQ(ulCmmqsSetKessaLink(device, 0, 0, nullptr), 0u);
  const BYTE zero[CMMQS_LINK_BLOCK_SIZE] = {};
  EXPECT_EQ(std::memcmp(device->linkBlock, zero, sizeof zero), 0);
}

TEST_F(LinkBlock, TheSecondLayoutReadsItsOwnOffsetsAndBadIndicesChangeNothing) {
  // Just long enough: the last value read starts at byte 6996 and is 8 bytes long. That offset is
  // no multiple of 8, so the values are put in with memcpy.
  std::vector<BYTE> record(7004, 0);
  ULONG entry = 1, owner = 0xBEEF;
  std::memcpy(&record[4], &entry, 4);
  std::memcpy(&record[816 + 320], &owner, 4);
  ULONGLONG v = 0x1122334455667788ull;
  std::memcpy(&record[80 + 8 * 3], &v, 8);
  std::memcpy(&record[6996], &v, 8);
  EXPECT_EQ(ulCmmqsSetKessaLink_WA(device, 2, 0, record.data()), 0xBEEFu);
  EXPECT_EQ(Link().bases[1][3], v);
  EXPECT_EQ(Link().values[1], v);

  std::vector<ULONG> bad(1700, 0);
  // Entry 1000 would put the answer at dword 82071 of a record of 1700. The call has to answer 0
  // and leave the values of the previous call in the block.
  bad[1] = 1000;  // an entry far past the record
  EXPECT_EQ(ulCmmqsSetKessaLink(device, 2, 0, bad.data()), 0u);
  EXPECT_EQ(ulCmmqsSetKessaLink(device, 2, 9, bad.data()), 0u);
  EXPECT_EQ(Link().values[1], v);
}

}  // namespace
