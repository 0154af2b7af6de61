// Packet writers, checked through the packet decoder, and the register access.
#include "core/packet_writers.h"
#include "memory_fixture.h"
#include "sim/packets.h"

namespace memtest {
namespace {

// A buffer over local storage with its own relocation list.
struct LocalBuffer {
  explicit LocalBuffer(DeviceRecord* device, bool relocs) {
    cb.pDev = device;
    cb.Desc.pulStorage = storage;
    cb.Desc.ulSizeDwords = 64;
    cb.pulCur = storage;
    cb.ulLeft = 64;
    cb.ulRelocMode = relocs ? 1 : 0;
    cb.pRelocCur = list;
  }
  std::vector<sim::Packet3> Packets() {
    sim::DecodedStream d = sim::DecodePackets(std::vector<ULONG>(storage, cb.pulCur));
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    return d.packets;
  }
  ULONG storage[64] = {};
  CmdBufReloc list[8] = {};
  CmdBuf cb{};
};

TEST_F(MemoryTest, ResourcePacketRelocationsFollowTheHighPartWord) {
  const ULONG descriptor[8] = {0x1000, 1, 0x22, 3, 4, 5, 6, 7};
  struct Case {
    bool relocs;
    ULONG highPart;
    std::vector<ULONG> kinds;  // kind byte of each entry
    std::vector<ULONG> pairs;  // pair flag of each entry
  } cases[] = {{false, 1, {}, {}}, {true, 0, {48}, {0}}, {true, 1, {48, 98}, {0x1000, 0}}};
  for (const Case& c : cases) {
    device->Regs.ulHighPartRelocs = c.highPart;
    LocalBuffer b(device.get(), c.relocs);
    vEmitSetResource(&b.cb, 0x55, descriptor, 3);
    auto packets = b.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].opcode, PKT3_SET_RESOURCE);
    EXPECT_EQ(packets[0].payload[0], 0x1F00u + 24);
    EXPECT_EQ(packets[0].payload[1], 0x1000u);
    ASSERT_EQ(b.cb.ulRelocCount, c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ(b.list[i].ulControl >> 24, c.kinds[i]);
      EXPECT_EQ(b.list[i].ulControl & 0x1000, c.pairs[i]);
      EXPECT_EQ((b.list[i].ulControl >> 14) & 0x1FF, 3u);
      EXPECT_EQ(b.list[i].hAlloc, 0x55u);
    }
    if (c.kinds.size() == 2) {
      EXPECT_EQ(b.list[0].ulByteOffset, 8u);   // descriptor dword 0 is packet dword 2
      EXPECT_EQ(b.list[1].ulValue, 0x22u);
      EXPECT_EQ(b.list[1].ulByteOffset, 16u);  // descriptor dword 2 is packet dword 4
    }
  }
}

// The layers' writers name an allocation by its record's allocation handle. Under the command
// manager that must be the manager's handle, made or wrapped, or the manager has no relocation to
// patch and the GPU reads the address the driver was never given.
TEST_F(MemoryTest, ManagerAllocationsAreNamedByTheManagersHandleInRelocations) {
  UseManager();
  const ULONG descriptor[8] = {0, 1, 0, 3, 4, 5, 6, 7};
  AllocRequest r{};
  r.ulKindCount = 1, r.aulKind[0] = PLACEMENT_LOCAL, r.ulSize = 0x1000, r.ulAlignment = 0x100;
  AllocRecord made, wrapped;
  vAllocCreate(&made, device.get(), &r);
  vAllocCreateUserMem(&wrapped, device.get(), reinterpret_cast<PVOID>(0x10000F00), 0x200);
  // Making it resident refreshes the address but keeps the handle, which the manager's reply omits.
  vAllocMakeResident(device.get(), &made);
  EXPECT_EQ(made.ullGpuAddr, 0x00400000u + static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(made.hKmm)));
  for (const AllocRecord* rec : {&made, &wrapped}) {
    const ULONG manager = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rec->hKmm));
    ASSERT_NE(manager, 0u);
    LocalBuffer b(device.get(), true);
    vEmitSetResource(&b.cb, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(rec->hMem)), descriptor, 0);
    ASSERT_EQ(b.cb.ulRelocCount, 1u);
    EXPECT_EQ(b.list[0].hAlloc, manager);
  }
  vAllocFreeMemBlock(device.get(), &wrapped);
  bAllocFree(&made, device.get(), nullptr);
}

TEST_F(MemoryTest, RegisterWritersKeepTheirOrder) {
  LocalBuffer b(device.get(), false);
  ULONG* third = nullptr;
  ULONG* past = nullptr;
  vEmitCtxReg517(&b.cb, 1);
  vEmitCtxRegs737_739(&b.cb, 2, 3);
  vEmitCtxRegs256_258(&b.cb, 4, 5, 6, &third, &past);
  ULONG* reg = pEmitCtxReg(&b.cb, 0xA123, 7);
  EXPECT_EQ(reg, b.cb.pulCur - 3);
  ULONG* body = pEmitPacket3(&b.cb, Type3Header(0x10, 1), 9, nullptr, 0);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body, b.cb.pulCur);  // n = 0: only the header and the first dword
  auto packets = b.Packets();
  const std::vector<std::vector<ULONG>> expected = {{517, 1}, {739, 2}, {737, 3}, {256, 4}, {257, 5}, {258, 6}, {0x123, 7}, {9}};
  ASSERT_EQ(packets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(packets[i].payload, expected[i]) << i;
  EXPECT_EQ(third, b.storage + 15);
  EXPECT_EQ(past, b.storage + 18);
}

TEST_F(MemoryTest, Register783PairsOnlyOnTheNamedRevisions) {
  const ULONG values[2] = {0xA, 0xB};
  struct Case {
    ULONG family, revision;
    std::vector<ULONG> payload;
  } cases[] = {{100, 10, {782, 0xA, 0xB}}, {100, 80, {782, 0xA, 0xB}}, {100, 30, {783, 0xA}}, {71, 10, {783, 0xA}}};
  for (const Case& c : cases) {
    device->ulChipFamily = c.family;
    device->ulChipRevision = c.revision;
    LocalBuffer b(device.get(), false);
    vEmitCtxReg783(&b.cb, values);
    auto packets = b.Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, c.payload) << c.family << "/" << c.revision;
  }
}

ULONG g_escapeAnswer = 0;
std::vector<std::vector<ULONG>> g_escapes;
ULONG APIENTRY RegisterEscape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  auto* w = static_cast<ULONG*>(in);
  g_escapes.emplace_back(w, w + inSize / 4);
  if (code != 0x7306 || g_escapeAnswer) return g_escapeAnswer;
  if (out && outSize >= 12) static_cast<ULONG*>(out)[2] = 0xC0DE0000 | w[5];
  return 0;
}

TEST_F(MemoryTest, RegisterReadsByEscapeOrWindowAndReportsWhenNothingWasRead) {
  volatile ULONG window[16] = {};
  window[5] = 0x5555;
  ULONG value = 1;
  device->ulForceReadRegByEscape = 1;
  // Neither an escape nor a window: nothing read.
  EXPECT_FALSE(bHwReadReg(device.get(), &value, 5));
  EXPECT_EQ(value, 0u);
  device->Regs.pulWindow = window;
  device->Regs.ulWindowWords = 16;
  DriverCalls.pfnEscape = RegisterEscape;
  g_escapes.clear();
  g_escapeAnswer = 0;
  EXPECT_TRUE(bHwReadReg(device.get(), &value, 5));
  EXPECT_EQ(value, 0xC0DE0005u);
  ASSERT_EQ(g_escapes.size(), 1u);
  EXPECT_EQ(g_escapes[0], (std::vector<ULONG>{28, 0x400100, 0, 0, 1, 5, 0}));
  // A failed escape reads the window.
  g_escapeAnswer = 31;
  EXPECT_EQ(ulHwReadRegValue(5, device.get()), 0x5555u);
  EXPECT_FALSE(bHwReadReg(device.get(), &value, 16));  // past the window
  device->ulForceReadRegByEscape = 0;
  EXPECT_EQ(ulHwReadRegValue(5, device.get()), 0x5555u);
  g_escapes.clear();
  vHwWriteReg(7, 0x99, device.get());
  ASSERT_EQ(g_escapes.size(), 1u);
  EXPECT_EQ(g_escapes[0], (std::vector<ULONG>{28, 0x400101, 0, 0, 1, 7, 0x99}));
}

}  // namespace
}  // namespace memtest
