// Linked adapters: a link of two members, this adapter being member 1 and a stand-in root member 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "move_fixture.h"
#include "orrin_fixture.h"

namespace {

// An address a in the window from kH up to, but not including, kH + kL translates to a - kH + kR.
constexpr ULONG kH = 0x10000000, kR = 0x80000000, kL = 0x100000;

// Builds the link by writing its block straight into the adapter's root, with no notification.
// Each test calls Link first and may then change the family, which the translations read at call
// time.
struct LinkTest : CoreTest {
  OrrinAdapterRoot other{};
  OrrinKessaBlock block{};
  OrrinCallScope scope{};
  ULONG family = 0;
  // BringUp has to come first because the block refers to fake.root and is copied into the link
  // that the root owns. The scope is taken last, from the linked adapter.
  void Link() {
    BringUp(false);
    ASSERT_NE(nullptr, fake.root);
    family = fake.root->info->family;
    // Bit 1 alone selects slot 1, so the peer's values below are put at index 1.
    other.slotFlags = 2;
    other.pairs[1][0] = 0x77;
    other.bltDevices[1] = &other;
    block.valid = 1;
    block.memberCount = 2;
    block.memberRoots[0] = &other;
    block.memberRoots[1] = fake.root;
    block.identifierCount = 2;
    // Identifier 10 is member 0 and 20 is member 1, this adapter; 30 serves as one that isn't in
    // the link.
    block.identifiers[0] = 10;
    block.identifiers[1] = 20;
    // Row 0 holds member 0's memory as member 0 addresses it, row 1 the same memory as this
    // adapter sees it.
    block.matrix[0 * 9 + 0] = kH;
    block.matrix[1 * 9 + 0] = kR;
    // The entry index differs from the member index on purpose: value68 ties entry 3 to this
    // adapter, and taking entry 1 would give a window length of 0.
    block.entries[3].value68 = reinterpret_cast<uintptr_t>(fake.root);
    block.entries[3].value1 = kL;
    // The 64-bit windows have their own bases and their own length, valueC, apart from the matrix.
    block.rowA[0] = 0x2000000000ull;
    block.rowA[1] = 0x3000000000ull;
    block.valueC = kL;
    ASSERT_NE(nullptr, fake.root->link);
    *fake.root->link = block;
    scope = Scope(kPrimary, 0);
  }
  void TearDown() override {
    if (fake.root && fake.root->link) *fake.root->link = OrrinKessaBlock{};
    if (fake.root && fake.root->info) fake.root->info->family = family;  // teardown goes by family
    CoreTest::TearDown();
  }
};

TEST_F(LinkTest, TranslationUsesTheWindowOfTheSourceMember) {
  Link();
  fake.root->info->family = 6;
  // Rows with a handle whose top bit is set reach member 0 even though identifier 20 names this
  // adapter. The window is half open: 0x100FFFFF maps to 0x800FFFFF, while 0x10100000 fails.
  struct Case {
    ULONG flag, identifier, handle, address;
    BOOL translated;
    ULONG out;
  } cases[] = {
      {0, 20, 0x80000005, kH, TRUE, kR},                  // negative handle: member 0 whatever the identifier
      {0, 20, 0x80000005, kH + kL - 1, TRUE, kR + kL - 1},
      {0, 20, 0x80000005, kH + kL, FALSE, 0},             // H + L is outside
      {0, 20, 0x80000005, kH - 1, FALSE, 0},
      {1, 10, 0x5, kH + 0x40, TRUE, kR + 0x40},
      {0, 10, 0x5, kH, FALSE, 0},                         // an identifier needs the member flag
      {1, 30, 0x5, kH, FALSE, 0},                         // not in the link
  };
  for (const Case& c : cases) {
    ULONG out = 0;
    EXPECT_EQ(c.translated, bOrrinTranslatePeerAddress(&scope, c.flag, c.identifier, c.handle, 1, 1, c.address, &out))
        << std::hex << c.address;
    if (c.translated) {
      EXPECT_EQ(c.out, out);
    }
  }
  ULONG out = 0;
  EXPECT_FALSE(bOrrinTranslatePeerAddress(&scope, 1, 10, 5, 3, 1, kH, &out)) << "kind 3 has no window";
}

TEST_F(LinkTest, Kind14IsIn256ByteUnitsFromFamily6) {
  Link();
  ULONG out = 0;
  fake.root->info->family = 6;
  // In 256-byte units the input is 0x100001 and the result 0x800001. Below family 6 the same
  // number counts as bytes, far under kH, and is refused.
  ASSERT_TRUE(bOrrinTranslatePeerAddress(&scope, 1, 10, 5, 1, 14, (kH >> 8) + 1, &out));
  EXPECT_EQ((kR >> 8) + 1, out);
  fake.root->info->family = 4;
  EXPECT_FALSE(bOrrinTranslatePeerAddress(&scope, 1, 10, 5, 1, 14, (kH >> 8) + 1, &out)) << "bytes below family 6";
  ASSERT_TRUE(bOrrinTranslatePeerAddress(&scope, 1, 10, 5, 1, 14, kH + 1, &out));
  EXPECT_EQ(kR + 1, out);
}

TEST_F(LinkTest, SixtyFourBitWindowsKeepTheBitsOutsideTheMasks) {
  Link();
  fake.root->info->family = 8;
  ULONG low = 0, high = 0;
  // The masks pick address 0x2000001230 out of the two words. Its offset 0x1230 moves to base
  // 0x3000000000, then the unmasked bits return: the 4 in the low word and 0x5500 in the high one.
  ASSERT_TRUE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFF0, 0x1234, &low, 0xFF, 0x5520, &high));
  EXPECT_EQ(0x1230u | 4u, low);
  EXPECT_EQ(0x5530u, high);
  EXPECT_FALSE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFFF, kL, &low, 0xFF, 0x20, &high))
      << "H + L is outside";
  // Offset 0 lies inside the window, so this refusal comes from the family alone.
  fake.root->info->family = 6;
  EXPECT_FALSE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFFF, 0, &low, 0xFF, 0x20, &high));
}

TEST_F(LinkTest, ASecondSwitchFailsAndTheSwitchBackRestoresTheScope) {
  Link();
  const OrrinCallScope before = scope;
  EXPECT_FALSE(bOrrinSwitchToPeer(&scope, 1, 20, 5)) << "member 1 is this adapter";
  // The handle's top bit selects member 0, so the flag and identifier can be 0.
  ASSERT_TRUE(bOrrinSwitchToPeer(&scope, 0, 0, 0x80000001));
  EXPECT_EQ(&other, scope.root);
  // The pair and binding come from the peer's selected slot, 1. The context is cleared, since the
  // caller's context belongs to the adapter being left.
  EXPECT_EQ(0x77u, scope.pair[0]);
  EXPECT_EQ(&other, scope.binding[1]);
  EXPECT_EQ(nullptr, scope.context);
  const OrrinCallScope switched = scope;
  EXPECT_FALSE(bOrrinSwitchToPeer(&scope, 0, 0, 0x80000001));
  // A switch can't be nested. The refused call has to leave the scope untouched, so that one
  // switch back still returns to the original adapter.
  EXPECT_EQ(0, std::memcmp(&switched, &scope, sizeof scope));
  ASSERT_TRUE(bOrrinSwitchBack(&scope));
  EXPECT_EQ(before.root, scope.root);
  EXPECT_EQ(before.pair[0], scope.pair[0]);
  EXPECT_EQ(before.context, scope.context);
  // After the restore there is nothing left to go back to.
  EXPECT_FALSE(bOrrinSwitchBack(&scope));
  EXPECT_TRUE(bOrrinPeerIsRemote(&scope, 0x80000001, 20));
  EXPECT_FALSE(bOrrinPeerIsRemote(&scope, 1, 20));
}

TEST_F(LinkTest, AMembersSelectedSlotGivesItsHandlePairAndBindings) {
  Link();
  other.pairs[1][1] = 0x5;
  // These addresses are only distinct markers, compared and not used as the objects they point to.
  other.copyEngineStates[1] = &block;
  other.bltContexts[1] = &scope;
  // The pair's second word is the upper half: 0x5 and 0x77 make 0x500000077.
  EXPECT_EQ(0x500000077ull, ullOrrinPeerDeviceHandle(scope.pair, 10)) << "the secondary: bit 1 only";
  EXPECT_EQ(&block, pOrrinPeerBinding1(scope.pair, 10));
  EXPECT_EQ(&other, pOrrinPeerBinding2(scope.pair, 10));
  EXPECT_EQ(&scope, pOrrinPeerBinding3(scope.pair, 10));
  other.slotFlags = 3;
  other.pairs[0][0] = 0x66;
  EXPECT_EQ(0x66ull, ullOrrinPeerDeviceHandle(scope.pair, 10)) << "the primary when both are bound";
  // Slot 0 now wins, and its binding was never set. The result is null although slot 1 still holds
  // one, so there's no fallback between slots.
  EXPECT_EQ(nullptr, pOrrinPeerBinding2(scope.pair, 10));
  other.slotFlags = 0;
  EXPECT_EQ(0ull, ullOrrinPeerDeviceHandle(scope.pair, 10));
  EXPECT_EQ(nullptr, pOrrinPeerBinding1(scope.pair, 10));
  EXPECT_EQ(0ull, ullOrrinPeerDeviceHandle(scope.pair, 30)) << "not in the link";
  EXPECT_EQ(nullptr, pOrrinPeerBinding3(scope.pair, 30));
}

}  // namespace

namespace {

// Two adapters linked through their notifications: member 0 the peer (kPeer), member 1 the primary.
// A buffer submitted on member 1 names an allocation of member 0; its word is written in member 1's
// view of member 0's memory.
struct LinkedBoardsTest : MoveTest {
  // The configuration points into area and identifiers, so all three live in the fixture until
  // TearDown has undone the link.
  KessaLinkConfig config{};
  std::vector<BYTE> area = std::vector<BYTE>(8192, 0);
  ULONG identifiers[9] = {3, 5};
  std::vector<std::vector<ULONG>> sent;
  // Record is installed as a plain function pointer and reaches the running fixture through this
  // pointer, which Link sets.
  static LinkedBoardsTest* self;
  // Stands in for the submit operation: it copies the buffer's words as they are at submission,
  // after patching, and returns the running count as the stamp, 1 for the first buffer.
  static ULONG Record(OrrinCallScope*, const ULONG*, OrrinAllocation* a, ULONGLONG* stamp) {
    const auto* w = static_cast<const ULONG*>(a->current.cpuAddress);
    self->sent.emplace_back(w, w + a->current.size / 4);
    *stamp = self->sent.size();
    return kOrrinOk;
  }
  void Link(ULONGLONG base, ULONGLONG view, ULONG size) {
    self = this;
    config.areaBlock = area.data();
    config.identifiers = identifiers;
    config.identifierCount = 2;
    config.matrix[0 * 9 + 0] = static_cast<ULONG>(base);  // member 0's memory as member 0 sees it
    config.matrix[1 * 9 + 0] = static_cast<ULONG>(view);  // and as member 1 sees it
    config.entries[1].words[1] = size;                     // member 1's window
    config.entries[1].words[68] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(fake.root));
    // The peer root is passed separately as the first member, so this array holds only the one
    // that follows it.
    void* members[1] = {fake.root};
    ASSERT_EQ(kOrrinOk, vNotifyOrrinKessaLink(fake.root, fake.peerRoot, 1, members, &config));
    // Both adapters are notified with the same members and configuration, so each holds its own
    // side of the link.
    ASSERT_EQ(kOrrinOk, vNotifyOrrinKessaLink(fake.peerRoot, fake.peerRoot, 1, members, &config));
  }
  void TearDown() override {
    // Unlinks both adapters before they are shut down; null members and a null configuration
    // dissolve the link.
    if (fake.root) vNotifyOrrinKessaLink(fake.root, nullptr, 0, nullptr, nullptr);
    if (fake.peerRoot) vNotifyOrrinKessaLink(fake.peerRoot, nullptr, 0, nullptr, nullptr);
    MoveTest::TearDown();
  }
};
LinkedBoardsTest* LinkedBoardsTest::self = nullptr;

TEST_F(LinkedBoardsTest, ASubmissionWritesAPeersAllocationInItsWindow) {
  Up(6, 71);
  fake.services.Serve(kPeer);
  ASSERT_TRUE(bOrrinInitialize(kPeer, 9, 1, &fake.peerRoot));
  // The peer's own context and a placed allocation of its frame buffer.
  std::vector<ULONG> request(16, 0), reply(16, 0);
  request[0] = reply[0] = 64;
  request[2] = 0x4;
  ASSERT_EQ(kOrrinOk, ulOrrinCreateContext(kPeer, 0, request.data(), reply.data()));
  const ULONG peerContext = reply[1];
  std::vector<ULONG> create(32, 0), created(16, 0);
  create[0] = 128;
  created[0] = 64;
  create[1] = peerContext;
  create[2] = kKind1;
  create[3] = create[24] = 0x1000;
  ASSERT_EQ(kOrrinOk, ulOrrinCreateAllocation(kPeer, 0, create.data(), created.data()));
  OrrinAllocation* remote = pOrrinAllocationByHandle(fake.peerRoot, created[1]);
  ASSERT_NE(nullptr, remote);
  OrrinCallScope peerScope{};
  ASSERT_EQ(kOrrinOk, bOrrinLookupDevice(kPeer, 0, peerContext, &peerScope));
  // Placement gives the allocation its GPU address, from which the window is built below, so it
  // has to precede Link.
  ASSERT_EQ(kOrrinOk, ulOrrinPlaceAllocation(&peerScope, remote));
  const ULONG g = static_cast<ULONG>(remote->current.gpuAddress);
  // Rounding down to 1 MiB puts the allocation less than 1 MiB into the 16 MiB window, at an
  // offset that is normally not 0, so base and offset both count in the result.
  const ULONG h = g & ~0xFFFFFu, r = 0x40000000;
  Link(h, r, 0x1000000);

  // Replaced after bring-up and linking, so the submission below ends in Record and its patched
  // words can be read.
  scope.context->operations.pfnSubmitCommandBuffer = Record;
  OrrinAllocation* buffer = New(kKind1, 4096);
  ASSERT_NE(nullptr, buffer);
  buffer->current.flags |= 0x8;
  std::vector<OrrinPatchEntry> list(4);
  // The patch list is read from the buffer's gpu0 memory, at 16 bytes per entry.
  buffer->gpu0.cpuAddress = list.data();
  buffer->gpu0.size = list.size() * 16;
  auto* words = static_cast<ULONG*>(buffer->current.cpuAddress);
  words[0] = 0x00000100;
  // This is the word to be patched: the entry below has byte offset 4 and adds 0x10. Its code
  // carries identifier 3, which is member 0.
  words[1] = 0x10;
  // Family 6, row 4 (type 1, mask 0xFFFFFF00); code bit 1 names a member, bits 2-5 its identifier.
  list[0] = {0x04000000 | 0x2 | 3u << 2, remote->handle, 0x10, 4};
  ULONG submit[16] = {64, 0, buffer->handle, 8, 0};
  ULONG answer[18] = {72};
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitBody(&scope, reinterpret_cast<const BYTE*>(submit),
                                        reinterpret_cast<BYTE*>(answer), 72, buffer));
  ASSERT_EQ(1u, sent.size());
  // If g were 0x12345600, h would be 0x12300000 and the offset 0x45610, so the word would become
  // 0x40045610.
  EXPECT_EQ(r + ((g & 0xFFFFFF00u) + 0x10 - h), sent[0][1]) << "member 1's view of member 0's memory";
  EXPECT_NE(0u, remote->stateFlags & kAllocBusy) << "the peer's allocation went out with the buffer";
}

}  // namespace
