// The copy module's inline-data upload: its register header, the rows behind it and the room checks.
#include <cstring>

#include "copymod_fixture.h"

namespace {

// Bytes passed through CountingCopy. It is a global because the copy routine receives no context
// pointer, and a test must clear it before uploading.
ULONG g_copied = 0;
void* CountingCopy(void* d, const void* s, ULONG n) {
  g_copied += n;
  return std::memcpy(d, s, n);
}

struct HostDataTest : CopyModuleTest {
  BcHostDataRequest q{};
  std::vector<ULONG> rows;
  // Also called directly by a test to put the request back, so it must assign every field that a
  // case changes.
  void SetUp() override {
    CopyModuleTest::SetUp();
    ASSERT_EQ(kBcOk, Create(57));
    q.destination = 0x123400;
    q.position[0] = 0x14001;  // above 14 bits: masked
    q.position[1] = 7;
    q.size[0] = 3;
    // Cut to 14 bits like the position: 0x8005 is sent as 5.
    q.size[1] = 0x8005;
    q.rotation = 2;
    q.destinationPitch = 0x40;
    q.clip[0] = 1, q.clip[1] = 2, q.clip[2] = 3, q.clip[3] = 4;
    q.format = 201;  // block parameter 3
    q.rows = 3;
    q.rowDwords = 2;
    // Must equal rows times rowDwords, here 3 * 2.
    q.packetDwords = 6;
    q.sourcePitch = 16;  // 4 dwords apart: every other pair is skipped
    for (ULONG i = 0; i < 12; ++i) rows.push_back(0x1000 + i);
  }
  // Room puts the pointer back to the start of the space and sets the byte count again, so each
  // call stands alone. The contents of the space are not reset.
  ULONG Upload(ULONG room) {
    Room(room);
    return record.pfnBcHostData(&q, nullptr, rows.data(), &cmd, &bytes);
  }
};

TEST_F(HostDataTest, TheHeaderIsEightWritesAndAPortHeaderThenTheRows) {
  ASSERT_EQ(kBcOk, Upload(200));
  EXPECT_EQ(68u + 24u, Written()) << "the pointer moves past the rows";
  EXPECT_EQ(200u - 92u, bytes);
  // Eight pairs of register and value, then the port header: 17 dwords, 68 bytes. The port header
  // holds the data count less one, 6 - 1 = 5, above register 0x05F9 with bit 15 set, which keeps
  // all six data writes on that one register.
  const ULONG expected[17] = {0x051B, 3u << 8 | 0x53CC30FA, 0x0501, 0x123400, 0x0502, 0x40, 0x05C0, 1,
                              0x05BB, 1u << 16 | 7,        0x05BC, 3u << 16 | 5, 0x050E, 1u << 16 | 2,
                              0x050F, 4u << 16 | 3,        5u << 16 | 0x85F9};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(expected[i], space[i]) << i;
  const ULONG data[6] = {0x1000, 0x1001, 0x1004, 0x1005, 0x1008, 0x1009};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(data[i], space[17 + i]) << i;
  const auto d = Decoded();
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(8u + 6u, d.writes.size());
  EXPECT_EQ(0x05F9u, d.writes.back().reg);
}

TEST_F(HostDataTest, TheRequestsCopyRoutineCopiesTheRows) {
  q.copy = CountingCopy;
  g_copied = 0;
  ASSERT_EQ(kBcOk, Upload(200));
  EXPECT_EQ(24u, g_copied);
}

TEST_F(HostDataTest, TooLittleRoomAnswersTwoAndKeepsNothing) {
  // 71 bytes would hold the 68-byte header but not one data dword after it, which needs 72.
  EXPECT_EQ(kBcNoCommandSpace, Upload(71));
  EXPECT_EQ(0u, Written());
  EXPECT_EQ(71u, bytes);
  EXPECT_EQ(0xDEADBEEFu, space[0]);
  // Room for the header but not for the last row.
  EXPECT_EQ(kBcNoCommandSpace, Upload(68 + 20));
  EXPECT_EQ(0u, Written());
  EXPECT_EQ(88u, bytes);
  EXPECT_EQ(kBcOk, Upload(68 + 24));
  EXPECT_EQ(0u, bytes);
}

TEST_F(HostDataTest, BadRequestsAreRefused) {
  const struct {
    const char* name;
    void (*change)(BcHostDataRequest&);
    ULONG status;
  } cases[] = {
      {"rotation 0", [](BcHostDataRequest& r) { r.rotation = 0; }, kBcBadTiling},
      {"rotation 5", [](BcHostDataRequest& r) { r.rotation = 5; }, kBcBadTiling},
      {"unknown format", [](BcHostDataRequest& r) { r.format = 21; }, kBcUnknownFormat},
      {"count off the rows", [](BcHostDataRequest& r) { r.packetDwords = 7; }, kBcBadArgument},
      {"no dwords", [](BcHostDataRequest& r) { r.packetDwords = r.rows = 0; }, kBcBadArgument},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change(q);
    EXPECT_EQ(c.status, Upload(200)) << c.name;
    EXPECT_EQ(0u, Written()) << c.name;
    vBcDestroyByInterface(&record);
    record = BcInterface{};
  }
  // The loop leaves the record cleared, so a new context is needed before its function pointer can
  // be called. The calls bypass Upload because that always passes valid pointers.
  SetUp();
  Room(200);
  EXPECT_EQ(kBcBadArgument, record.pfnBcHostData(&q, nullptr, rows.data(), nullptr, &bytes));
  EXPECT_EQ(kBcBadArgument, record.pfnBcHostData(&q, nullptr, rows.data(), &cmd, nullptr));
  EXPECT_EQ(kBcBadArgument, record.pfnBcHostData(nullptr, nullptr, rows.data(), &cmd, &bytes));
  EXPECT_EQ(kBcBadArgument, record.pfnBcHostData(&q, nullptr, nullptr, &cmd, &bytes));
}

}  // namespace
