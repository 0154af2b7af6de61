// Linked adapters: a link of two members, this adapter being member 1 and a stand-in root member 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin_fixture.h"

namespace {

constexpr ULONG kH = 0x10000000, kR = 0x80000000, kL = 0x100000;

struct LinkTest : CoreTest {
  OrrinAdapterRoot other{};
  OrrinKessaBlock block{};
  OrrinCallScope scope{};
  ULONG family = 0;
  void Link() {
    BringUp(false);
    ASSERT_NE(nullptr, fake.root);
    family = fake.root->info->family;
    other.slotFlags = 2;
    other.pairs[1][0] = 0x77;
    other.bltDevices[1] = &other;
    block.valid = 1;
    block.memberCount = 2;
    block.memberRoots[0] = &other;
    block.memberRoots[1] = fake.root;
    block.identifierCount = 2;
    block.identifiers[0] = 10;
    block.identifiers[1] = 20;
    block.matrix[0 * 9 + 0] = kH;
    block.matrix[1 * 9 + 0] = kR;
    block.entries[3].value68 = reinterpret_cast<uintptr_t>(fake.root);
    block.entries[3].value1 = kL;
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
  ASSERT_TRUE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFF0, 0x1234, &low, 0xFF, 0x5520, &high));
  EXPECT_EQ(0x1230u | 4u, low);
  EXPECT_EQ(0x5530u, high);
  EXPECT_FALSE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFFF, kL, &low, 0xFF, 0x20, &high))
      << "H + L is outside";
  fake.root->info->family = 6;
  EXPECT_FALSE(bOrrinTranslatePeerAddress64(&scope, 1, 10, 5, 7, 0xFFFFFFFF, 0, &low, 0xFF, 0x20, &high));
}

TEST_F(LinkTest, ASecondSwitchFailsAndTheSwitchBackRestoresTheScope) {
  Link();
  const OrrinCallScope before = scope;
  EXPECT_FALSE(bOrrinSwitchToPeer(&scope, 1, 20, 5)) << "member 1 is this adapter";
  ASSERT_TRUE(bOrrinSwitchToPeer(&scope, 0, 0, 0x80000001));
  EXPECT_EQ(&other, scope.root);
  EXPECT_EQ(0x77u, scope.pair[0]);
  EXPECT_EQ(&other, scope.binding[1]);
  EXPECT_EQ(nullptr, scope.context);
  const OrrinCallScope switched = scope;
  EXPECT_FALSE(bOrrinSwitchToPeer(&scope, 0, 0, 0x80000001));
  EXPECT_EQ(0, std::memcmp(&switched, &scope, sizeof scope));
  ASSERT_TRUE(bOrrinSwitchBack(&scope));
  EXPECT_EQ(before.root, scope.root);
  EXPECT_EQ(before.pair[0], scope.pair[0]);
  EXPECT_EQ(before.context, scope.context);
  EXPECT_FALSE(bOrrinSwitchBack(&scope));
  EXPECT_TRUE(bOrrinPeerIsRemote(&scope, 0x80000001, 20));
  EXPECT_FALSE(bOrrinPeerIsRemote(&scope, 1, 20));
}

TEST_F(LinkTest, AMembersSelectedSlotGivesItsHandlePairAndBindings) {
  Link();
  other.pairs[1][1] = 0x5;
  other.copyEngineStates[1] = &block;
  other.bltContexts[1] = &scope;
  EXPECT_EQ(0x500000077ull, ullOrrinPeerDeviceHandle(scope.pair, 10)) << "the secondary: bit 1 only";
  EXPECT_EQ(&block, pOrrinPeerBinding1(scope.pair, 10));
  EXPECT_EQ(&other, pOrrinPeerBinding2(scope.pair, 10));
  EXPECT_EQ(&scope, pOrrinPeerBinding3(scope.pair, 10));
  other.slotFlags = 3;
  other.pairs[0][0] = 0x66;
  EXPECT_EQ(0x66ull, ullOrrinPeerDeviceHandle(scope.pair, 10)) << "the primary when both are bound";
  EXPECT_EQ(nullptr, pOrrinPeerBinding2(scope.pair, 10));
  other.slotFlags = 0;
  EXPECT_EQ(0ull, ullOrrinPeerDeviceHandle(scope.pair, 10));
  EXPECT_EQ(nullptr, pOrrinPeerBinding1(scope.pair, 10));
  EXPECT_EQ(0ull, ullOrrinPeerDeviceHandle(scope.pair, 30)) << "not in the link";
  EXPECT_EQ(nullptr, pOrrinPeerBinding3(scope.pair, 30));
}

}  // namespace
