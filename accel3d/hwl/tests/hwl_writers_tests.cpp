// The packet writers of both layers, checked through the packet decoder: formats, relocations, the
// making-room rule against the kernel services' buffers, and an empty fresh buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl8/context_state.h"
#include "hwl8/blits.h"
#include "hwl8/hwl8.h"
#include "hwl8/writers.h"
#include "hwl_model_buffers.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/packets.h"
#include "win/status.h"

namespace {

// Pairs with the raw ::operator new in NewDevice: the record is plain zeroed memory, so releasing
// it runs no destructor.
struct Freer {
  void operator()(DeviceRecord* d) const { ::operator delete(d); }
};
// Every field starts at zero, so a test sets only what its writer reads. A null settings pointer
// and a zero ulHighPartRelocs are therefore the starting state; the GPU count alone is preset, to
// one.
std::unique_ptr<DeviceRecord, Freer> NewDevice() {
  std::unique_ptr<DeviceRecord, Freer> d(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
  std::memset(d.get(), 0, sizeof(DeviceRecord));
  d->ulGpuCount = 1;
  return d;
}

// A buffer over local storage with its own relocation list.
struct LocalBuffer {
  // The command buffer points into this object's own storage and list, so a LocalBuffer must not
  // be copied or moved once built. It starts with all 256 dwords free, and the list has room for
  // 16 relocations.
  explicit LocalBuffer(DeviceRecord* device, bool relocs = true) {
    cb.pDev = device;
    cb.Desc.pulStorage = storage;
    cb.Desc.ulSizeDwords = 256;
    cb.pulCur = storage;
    cb.ulLeft = 256;
    cb.ulRelocMode = relocs ? 1 : 0;
    cb.pRelocCur = list;
  }
  // Decodes from the start of storage up to the write pointer, so each call sees everything
  // written so far. A decode error fails the test without stopping it, and the packets decoded up
  // to then are still returned.
  std::vector<sim::Packet3> Packets() {
    sim::DecodedStream d = sim::DecodePackets(std::vector<ULONG>(storage, cb.pulCur));
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    return d.packets;
  }
  // The relocation kind is the top byte of the control word. The index is not checked against
  // ulRelocCount: an entry nobody wrote reads as kind 0, so tests assert the count first.
  ULONG Kind(ULONG i) const { return list[i].ulControl >> 24; }
  ULONG storage[256] = {};
  CmdBufReloc list[16] = {};
  CmdBuf cb{};
};

// googletest builds a new fixture object for each test, so changes to the device's mode or
// relocation setting do not carry over to the next one.
class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<DeviceRecord, Freer> device = NewDevice();
};

// Each entry packs into one word: the first value in bits 0-11, the second from bit 12, the third
// from bit 24, with the fourth ignored. {5, 7, 1} gives 0x01007005. In the second entry 0x1FFF is
// cut to 0xFFF and 0x1234 to 0x234, which gives 0x80234FFF. A count of 0 writes nothing.
TEST_F(WriterTest, LoopConstantsOnePacketEach) {
  const ULONG entries[2][4] = {{5, 7, 1, 99}, {0x1FFF, 0x1234, 0x80, 0}};
  LocalBuffer b(device.get());
  vHwlEmitLoopConsts(&b.cb, 3, entries, 0);
  EXPECT_TRUE(b.Packets().empty());
  vHwlEmitLoopConsts(&b.cb, 3, entries, 2);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(b.storage[0], 0xC0016C00u);
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{3, 0x01007005}));
  EXPECT_EQ(p[1].payload, (std::vector<ULONG>{4, 0x80234FFF}));
}

// The function goes to bits 0-2, the value to bits 4-11 and the mask to bits 12-19, and bit 24 is
// set in every case. For the first row, 2 + 0x30 + 0xFF000 + 0x01000000 is 0x010FF032. Bit 3 and
// the bits above 19 other than 24 keep what the word held, as the last two rows show.
TEST_F(WriterTest, StencilCompareKeepsTheOtherBits) {
  struct Case {
    ULONG mask, value, function, before, after;
  } cases[] = {
      {0xFF, 3, 2, 0, 0x010FF032},
      {0x1FF, 0x1FF, 9, 0xFFFFFFFF, 0xFFFFFFF9},  // out-of-field bits of the arguments do not leak
      {0, 0, 0, 0xFEF00008, 0xFFF00008},
  };
  for (const Case& c : cases) {
    ULONG word = c.before;
    vHwlPackStencilCompare(c.mask, c.value, c.function, &word);
    EXPECT_EQ(word, c.after) << std::hex << c.before;
  }
}

// The first array holds register 144's value for each GPU and the second array register 145's.
// With one GPU only element 0 of each is used, and the leading argument of 1 adds no predicate.
TEST_F(WriterTest, RegistersWithoutMultiGpuAreTwoPacketsAndNoPredicate) {
  const ULONG first[2] = {0x11, 0x21}, second[2] = {0x12, 0x22};
  LocalBuffer b(device.get());
  vHwl8EmitCtxRegs144_145(1, first, second, &b.cb);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{144, 0x11}));
  EXPECT_EQ(p[1].payload, (std::vector<ULONG>{145, 0x12}));

  // Two GPUs in split-frame mode: one predicated pair per GPU with that GPU's values.
  device->ulGpuCount = 2;
  device->ulMgpuMode = 2;
  LocalBuffer m(device.get());
  vHwl8EmitCtxRegs144_145(1, first, second, &m.cb);
  p = m.Packets();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].opcode, PKT3_PRED_EXEC);
  // The predicate word has the GPU mask from bit 24 up and the number of dwords it covers in the
  // low bits. Two register packets of three dwords each make 6; mask 1 selects the first GPU and
  // mask 2 the second.
  EXPECT_EQ(p[0].payload[0], 0x01000006u);
  EXPECT_EQ(p[3].payload[0], 0x02000006u);
  EXPECT_EQ(p[5].payload, (std::vector<ULONG>{145, 0x22}));
}

// With high-part relocations on, the address needs two entries, kind 63 for the low word and 103
// for the high one, and the first entry carries flag 0x1000. With them off there is one entry and
// no flag. The packet itself is the same in both cases.
TEST_F(WriterTest, RelocationsCarryKindsAndThePairFlag) {
  struct Case {
    ULONG highPart;
    std::vector<ULONG> kinds;
    ULONG pairFlag;
  } cases[] = {{0, {63}, 0}, {1, {63, 103}, 0x1000}};
  for (const Case& c : cases) {
    device->Regs.ulHighPartRelocs = c.highPart;
    LocalBuffer b(device.get());
    vHwlEmitEndOfPipe(1, &b.cb, 1, 0x44, 0x1003, 0x1FF, 7);
    auto p = b.Packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].payload[0], 0x02000006u);
    // The address 0x1003 is aligned down to 0x1000, and only the low byte of the high part 0x1FF
    // is kept, below the control bits of the same word.
    EXPECT_EQ(p[1].payload, (std::vector<ULONG>{0x504, 0x1000, 0x200000FF, 7, 0}));
    ASSERT_EQ(b.cb.ulRelocCount, c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(b.Kind(i), c.kinds[i]);
    EXPECT_EQ(b.list[0].ulControl & 0x1000, c.pairFlag);
    EXPECT_EQ(b.list[0].ulValue, 0x1000u);
    EXPECT_EQ(b.list[0].ulByteOffset, 4 * 4u);  // after PRED_EXEC and the EOP header and event word
  }
}

// Checks masking as well as layout: the semaphore address loses bits 0-2 (0x1234567F becomes
// 0x12345678), the wait address loses bits 0-3 (0x101F becomes 0x1010), and high parts are cut to
// one byte.
TEST_F(WriterTest, EngineSyncPacketsAndTheirRelocations) {
  device->Regs.ulHighPartRelocs = 1;
  // The DMA engine's semaphores are its own words, not type-3 packets.
  LocalBuffer dma(device.get());
  vHwl8EmitDmaSemaphore(&dma.cb, 0x44, 0x1234567F, 0x1FF, TRUE);
  vHwl8EmitDmaSemaphore(&dma.cb, 0x44, 0x10, 0x1, FALSE);
  // The BOOL argument changes only bit 22 of the command word: 0x50600000 for TRUE, 0x50200000 for
  // FALSE. Each semaphore is three dwords, with its address words at byte offsets 4 and 8 for the
  // first one.
  EXPECT_EQ(std::vector<ULONG>(dma.storage, dma.cb.pulCur),
            (std::vector<ULONG>{0x50600000, 0x12345678, 0xFF, 0x50200000, 0x10, 0x1}));
  ASSERT_EQ(dma.cb.ulRelocCount, 4u);
  EXPECT_EQ(dma.Kind(0), 71u);
  EXPECT_EQ(dma.Kind(1), 118u);
  EXPECT_EQ(dma.list[0].ulByteOffset, 4u);
  EXPECT_EQ(dma.list[1].ulByteOffset, 8u);

  LocalBuffer b(device.get());
  vHwl8EmitWaitMemory(1, &b.cb, 1, 0x44, 0x101F, 0x2);
  vHwl8EmitTimestamp(&b.cb, 0x2000, 0x1AB, 0x45);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 3u);
  // The covered count 7 is the wait packet's header plus its six payload dwords; the timestamp
  // after it lies outside the predicate.
  EXPECT_EQ(p[0].payload[0], 0x02000007u);
  EXPECT_EQ(p[1].opcode, PKT3_WAIT_REG_MEM);
  // The poll interval is the setting's; without a settings record it is 0.
  EXPECT_EQ(p[1].payload, (std::vector<ULONG>{0x115, 0x1010, 0x2, 1, 0xFFFFFFFF, 0}));
  EXPECT_EQ(p[2].opcode, PKT3_EVENT_WRITE_EOP);
  EXPECT_EQ(p[2].payload, (std::vector<ULONG>{0x528, 0x2000, 0x600000AB, 0, 0}));
  const std::vector<ULONG> kinds = {64, 104, 62, 102};
  ASSERT_EQ(b.cb.ulRelocCount, kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(b.Kind(i), kinds[i]) << i;
  EXPECT_EQ(b.list[0].ulByteOffset, 4 * 4u);  // PRED_EXEC, header, the control word
}

// Size and base are in units of 256 bytes. 0x101 bytes round up to 2 units, and base 0x12345600
// with high part 1 becomes 0x01123456. Bits 29 and 30 of the caller's flags are dropped, so
// 0xF9900000 ends as 0x99900000.
TEST_F(WriterTest, SurfaceSyncRoundsTheSizeAndSkipsTheRelocationForAllMemory) {
  LocalBuffer b(device.get());
  vHwl8EmitSurfaceSync(0x101, &b.cb, 0x12345600, 0x1, 0x77, 0xF9900000);
  vHwl8EmitSurfaceSync(HWL8_SURFACE_SYNC_ALL, &b.cb, 0, 0, 0, 0x40);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 2u);
  // Engine 1 in bit 31 and the poll interval 10 are the settings' defaults without a record.
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{0x99900000, 2, 0x01123456, 10}));
  EXPECT_EQ(p[1].payload, (std::vector<ULONG>{0x80000040, 0xFFFFFFFF, 0, 10}));
  ASSERT_EQ(b.cb.ulRelocCount, 1u);
  EXPECT_EQ(b.Kind(0), 52u);
}

TEST_F(WriterTest, EventsByTypeAndTheCountEventsAddressAndPredicate) {
  // The address-free events carry their type, type 16 with index 4; any other type writes nothing.
  struct Case {
    ULONG type;
    std::vector<ULONG> words;
  } cases[] = {{16, {0x410}}, {22, {22}}, {23, {23}}, {24, {24}}, {27, {27}}, {42, {42}}, {43, {43}},
               {0, {}},       {4, {}},    {20, {}},   {26, {}},   {44, {}},   {0x410, {}}};
  for (const Case& c : cases) {
    LocalBuffer b(device.get());
    // An address and a predicate request are passed on purpose: the address-free events must
    // ignore both, so at most one packet and no relocation appear. The type is compared whole,
    // which is why 0x410 writes nothing although it equals the word written for type 16.
    vHwl8EmitEvent(c.type, TRUE, &b.cb, 0x1FF, 0x1234, 0x44, TRUE, 2);
    auto p = b.Packets();
    ASSERT_EQ(p.size(), c.words.empty() ? 0u : 1u) << c.type;
    if (p.empty()) continue;
    EXPECT_EQ(p[0].opcode, PKT3_EVENT_WRITE) << c.type;
    EXPECT_EQ(p[0].payload, c.words) << c.type;
    EXPECT_EQ(b.cb.ulRelocCount, 0u) << c.type;
  }
  // Type 21 writes a count: the address with bits 0-2 clear, the high byte, relocations 62 (and 102).
  for (ULONG highPart : {0u, 1u}) {
    for (BOOL predicated : {FALSE, TRUE}) {
      device->Regs.ulHighPartRelocs = highPart;
      LocalBuffer b(device.get());
      vHwl8EmitEvent(21, TRUE, &b.cb, 0x1FF, 0x1237, 0x44, predicated, 2);
      auto p = b.Packets();
      ASSERT_EQ(p.size(), predicated ? 2u : 1u);
      if (predicated) {
        EXPECT_EQ(p[0].payload, (std::vector<ULONG>{0x02000004}));
      }
      EXPECT_EQ(p.back().opcode, PKT3_EVENT_WRITE);
      // 0x115 is type 21 (0x15) with index 1 in bits 8 and up.
      EXPECT_EQ(p.back().payload, (std::vector<ULONG>{0x115, 0x1230, 0xFF}));
      ASSERT_EQ(b.cb.ulRelocCount, highPart ? 2u : 1u);
      EXPECT_EQ(b.Kind(0), 62u);
      EXPECT_EQ(b.list[0].ulValue, 0x1230u);
      // The address is the third dword of the event packet, at byte 8. A predicate packet of two
      // dwords in front moves it to byte 16.
      EXPECT_EQ(b.list[0].ulByteOffset, (predicated ? 4u : 2u) * 4);
      if (highPart) {
        EXPECT_EQ(b.Kind(1), 102u);
      }
    }
  }
}

// Calls the writers back to back into one buffer, so the packet and relocation lists below depend
// on the order of these calls. A call added or moved here shifts every later index.
TEST_F(WriterTest, RegisterWritersOfTheTable) {
  const ULONG descriptor[8] = {0x100, 1, 0x200, 0x300, 4, 5, 6, 7};
  const ULONG colour[4] = {1, 2, 3, 4};
  const ULONG ctl[2] = {8, 9};
  LocalBuffer b(device.get());
  vHwl8ClearColorTarget(9, &b.cb);
  vHwl8EmitColorBase(2, &b.cb, 0x51, 0xABC);
  vHwl8EmitColorMetaBases(&b.cb, 0x52, 0x53, 0xC, 0xF, 1);
  vHwl8EmitDepthBases(&b.cb, 0xD0, 0x54);
  vHwl8EmitResource(160, &b.cb, 0x55, descriptor, 2);
  vHwl8EmitScratchBase(&b.cb, 0x56, 0x123456789ull);
  vHwl8EmitBorderColor(&b.cb, 1, colour, 6);
  vHwl8EmitBoolConsts(0xA, &b.cb, 0xB);
  vHwl8EmitCtlConsts(&b.cb, ctl);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 13u);
  // Target 9 lands on the register of target 7, so an index above the last target is held at 7 and
  // does not wrap.
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{0x394 + 7, 0}));
  // The registers of neighbouring colour targets are 15 apart, so target 2 adds 30 here and target
  // 1 adds 15 in the two meta packets below.
  EXPECT_EQ(p[1].payload, (std::vector<ULONG>{792 + 30, 0xABC}));
  EXPECT_EQ(p[2].payload[0], 799u + 15);
  EXPECT_EQ(p[3].payload[0], 801u + 15);
  EXPECT_EQ(p[4].payload[0], 18u);
  EXPECT_EQ(p[5].payload[0], 20u);
  // A resource descriptor takes eight dwords, so slot 2 after base 160 starts at (160 + 2) * 8 =
  // 1296.
  EXPECT_EQ(p[6].payload[0], (160u + 2) * 8);
  // The register takes the address in 256-byte units with its low nine bits cleared: 0x123456789
  // becomes 0x1234400. The relocation instead carries the low 32 bits of the byte address with
  // bits 0-8 cleared, 0x23456600.
  EXPECT_EQ(p[7].payload, (std::vector<ULONG>{(0x123456789ull >> 17) << 9 & 0xFFFFFFFF}));
  EXPECT_EQ(p[8].payload, (std::vector<ULONG>{0x10, 0x8000}));  // the idle wait first
  EXPECT_EQ(p[9].payload, (std::vector<ULONG>{0x905, 6}));
  EXPECT_EQ(p[10].payload, (std::vector<ULONG>{0x906, 1, 2, 3, 4}));
  EXPECT_EQ(p[11].payload, (std::vector<ULONG>{0, 0xA, 0xB}));
  EXPECT_EQ(p[12].opcode, PKT3_SET_CTL_CONST);
  const std::vector<ULONG> kinds = {1, 1, 54, 3, 3, 5, 32, 122};
  ASSERT_EQ(b.cb.ulRelocCount, kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(b.Kind(i), kinds[i]) << i;
  EXPECT_EQ(b.list[7].ulValue, 0x23456789u & ~0x1FFu);
}

// ---- making room, against the kernel services' buffers ----

sim::KernelServicesAccel3d* g_ks = nullptr;
// The driver-call table takes a plain function pointer, so the fake services are reached through
// g_ks, which must be set before the first query. The handle is ignored.
ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG requestId) { return g_ks->FillTable(table, requestId); }
ULONG g_reemits = 0;
constexpr ULONG kStateMark = 0xC0001000;  // what the fake re-emit writes: a NOP of one dword
// Stands in for the layer's state re-emit. It writes a recognisable two-dword packet into the
// current buffer, so a test can see both that state was written and where it landed.
HRESULT APIENTRY CountReemit(DeviceRecord* device) {
  g_reemits++;
  CmdBuf* cb = pCmdBufCurrent(device);
  ULONG* at = pCmdBufReserveDwords(cb, 2);
  at[0] = kStateMark;
  at[1] = 0;
  return S_OK;
}

class MakingRoomTest : public WriterTest {
 protected:
  // The order matters: the table entry, g_ks and the device handles must be in place before the
  // query, and the query must succeed before the command buffer is initialised. If the ASSERT
  // fails, googletest skips the test body but still runs TearDown.
  void SetUp() override {
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnKernelServices = FetchServices;
    g_ks = &ks;
    g_reemits = 0;
    device->hDev2D = device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D);
    ASSERT_TRUE(bKernelServicesQuery(device.get()));
    vCmdBufInit(device.get());
    device->Hwl.pfnReemitState = CountReemit;
    recorder.Attach(&processor, [this](ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size) {
      return hwltest::BoardExtent(ks.memory, gpu, bytes, base, size);
    });
  }
  // Submitted work is run and harvested while the buffers still exist. The driver-call table is
  // cleared last, so it is still filled during vCmdBufTeardown.
  void TearDown() override {
    processor.Run();
    recorder.KeepPending(device.get());
    recorder.Harvest();
    vCmdBufTeardown(device.get());
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  }
  CmdBuf* cur() { return pCmdBufCurrent(device.get()); }
  // Fills the current buffer with type-2 fillers until `left` dwords remain.
  void FillTo(ULONG left) {
    // Reserving one dword first makes sure a buffer with room is current, so that ulLeft below
    // describes the buffer that is really being filled.
    pCmdBufReserveDwords(cur(), 1)[0] = 0x80000000;
    // The subtraction is unsigned, so `left` must not exceed what remains in the buffer or the
    // count wraps to a huge value.
    ULONG n = cur()->ulLeft - left;
    ULONG* at = pCmdBufReserveDwords(cur(), n);
    for (ULONG i = 0; i < n; ++i) at[i] = 0x80000000;
  }
  // Covers only the current buffer. After a switch the fillers of the old one are gone from view,
  // and the first word tells whether state came first.
  std::vector<ULONG> Written() { return {cur()->Desc.pulStorage, cur()->pulCur}; }
  sim::CommandProcessor processor;
  // Built from a reference to the processor, so it must stay declared after it; members are
  // constructed in declaration order and destroyed in reverse.
  sim::KernelServicesAccel3d ks{processor};
  hwltest::ModelRecorder recorder;
};

TEST_F(MakingRoomTest, APacketThatDoesNotFitGoesWholeIntoAFreshBufferWithState) {
  FillTo(2);
  // Taken after FillTo, whose own reservations may open a buffer and re-emit state; the test
  // counts only what the writer under test causes.
  const ULONG before = g_reemits;
  vHwl8EmitDepthBases(cur(), 0xD0, 0);  // six dwords
  EXPECT_EQ(g_reemits, before + 1);
  std::vector<ULONG> w = Written();
  // Two dwords of state plus two register packets of three dwords each. None of the six went into
  // the two dwords left in the old buffer.
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], kStateMark);
  EXPECT_EQ(w[2], 0xC0016900u);
  EXPECT_EQ(w[3], 18u);
  EXPECT_EQ(w[6], 20u);
}

TEST_F(MakingRoomTest, EndOfPipeAndPredicatedGroupsBeginWithoutState) {
  // One dword short of the six that the end-of-pipe packet needs, so the writer has to switch
  // buffers.
  FillTo(5);
  const ULONG before = g_reemits;
  recorder.StandIn(0x100, 8);  // the end-of-pipe write's made-up target
  vHwlEmitEndOfPipe(0, cur(), 0, 0, 0x100, 0, 1);
  EXPECT_EQ(g_reemits, before);
  EXPECT_EQ(cur()->bStateNotEmitted, 1u);
  std::vector<ULONG> w = Written();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], 0xC0044700u);
  // An event follows its caller's choice.
  FillTo(1);
  // The event needs two dwords and one is left, so it opens another buffer. Its TRUE argument asks
  // for state there, unlike the end-of-pipe write above.
  vHwl8EmitEvent(HWL8_EVENT_DB_FLUSH, TRUE, cur());
  EXPECT_EQ(g_reemits, before + 1);
  EXPECT_EQ(Written().front(), kStateMark);
}

// The core found no storage for the fresh buffer: no write pointer, no dwords, no size.
TEST_F(WriterTest, ABufferWithoutStorageGetsNothing) {
  LocalBuffer b(device.get());
  b.cb.pulCur = nullptr;
  b.cb.ulLeft = 0;
  b.cb.Desc.ulSizeDwords = 0;
  const ULONG first[1] = {1}, second[1] = {2};
  vHwl8EmitSurfaceSync(HWL8_SURFACE_SYNC_ALL, &b.cb, 0, 0, 0, 0);
  vHwlEmitContextControl(&b.cb, 1, 2);
  vHwl8EmitCtxRegs144_145(0, first, second, &b.cb);
  vHwlEmitEndOfPipe(1, &b.cb, 0, 1, 0x100, 0, 1);
  EXPECT_EQ(b.cb.pulCur, nullptr);
  EXPECT_EQ(b.cb.ulLeft, 0u);
  EXPECT_EQ(b.cb.ulRelocCount, 0u);
  EXPECT_EQ(b.storage[0], 0u);
}

// ---- the work-arounds that write packets ----

TEST_F(WriterTest, DbWorkaroundRemapsTheProgramAndFlushesOnChange) {
  auto settings = std::make_unique<ULONG[]>(HWL8_SETTINGS_BYTES / 4);
  // The first word of a settings record is its size in bytes. The rest of the array is zeroed, so
  // only the work-around switched on below is active.
  settings[0] = HWL8_SETTINGS_BYTES;
  device->pSettings = reinterpret_cast<HwlSettings*>(settings.get());
  pHwl8Settings(device->pSettings)->ulDBworkarounds = 1;
  auto ctx = std::make_unique<D3dContext>();
  LocalBuffer b(device.get());
  ctx->pDevice = device.get();
  ctx->pCmdBuf = &b.cb;
  auto state = std::make_unique<HwlContextState>();
  ULONG program = 0x30;
  state->pulPixelProgramReg203 = &program;
  state->aulCtxReg[268] = 0x0100;
  state->aulCtxReg[269] = 0x010000;
  vHwl8ApplyDbWorkaround(ctx.get(), state.get());
  // Bits 4-5 of the program word go from 3 to 1. The change is made through the caller's pointer
  // and also sent to register 0x203, so the kept value and the hardware agree.
  EXPECT_EQ(program, 0x10u);
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{0x203, 0x10}));

  // Mode 2 with no overlap: the kept copies change once, and only then is the event written.
  LocalBuffer c(device.get());
  ctx->pCmdBuf = &c.cb;
  program = 0x20;
  state->aulCtxReg[269] = 0;
  state->aulCtxReg[512] = 0x80;  // outside the watched bits
  vHwl8ApplyDbWorkaround(ctx.get(), state.get());
  vHwl8ApplyDbWorkaround(ctx.get(), state.get());
  p = c.Packets();
  // Two calls yield one packet: the second finds the kept copies already equal. The program word
  // 0x20 is not written again either.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(c.storage[0], 0xC0004600u);
  EXPECT_EQ(p[0].payload[0], 42u);
  // The settings array belongs to this test while the device lives on in the fixture, so the
  // borrowed pointer is dropped before the array is freed.
  device->pSettings = nullptr;
}

TEST_F(WriterTest, LoopConstantFlushWritesTheDirtyRangesWithinTheArray) {
  auto ctx = std::make_unique<D3dContext>();
  LocalBuffer b(device.get());
  ctx->pCmdBuf = &b.cb;
  D3dLoopConstState& s = ctx->LoopConsts;
  s.aulPixelInt[2][0] = 5, s.aulPixelInt[2][1] = 7, s.aulPixelInt[2][2] = 1;
  // Each pair is a first entry and a count. {15, 4} is cut to entry 15, the last one, and {40, 1}
  // gives no packet, which leaves two packets in all.
  const ULONG ranges[][2] = {{2, 1}, {15, 4}, {40, 1}};  // the second runs past the end, the third outside
  std::memcpy(s.aulDirtyRange, ranges, sizeof(ranges));
  s.ulDirtyRangeCount = 3;
  vHwl6FlushLoopConsts(ctx.get());
  auto p = b.Packets();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].payload, (std::vector<ULONG>{2, 0x01007005}));
  EXPECT_EQ(p[1].payload[0], 15u);
  // The flush consumes the ranges; a count left in place would send the same constants again at
  // the next flush.
  EXPECT_EQ(s.ulDirtyRangeCount, 0u);
}

TEST_F(WriterTest, CpWorkaroundClearsTwoConfigRegisters) {
  auto settings = std::make_unique<ULONG[]>(HWL8_SETTINGS_BYTES / 4);
  settings[0] = HWL8_SETTINGS_BYTES;
  device->pSettings = reinterpret_cast<HwlSettings*>(settings.get());
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  // Only value 2 triggers the writes. Value 1 proves that the bit is tested, not merely whether
  // the word is non-zero.
  for (ULONG bits : {1u, 2u}) {
    pHwl8Settings(device->pSettings)->ulCPworkarounds = bits;
    LocalBuffer b(device.get());
    ctx->pCmdBuf = &b.cb;
    vHwl8ApplyCpWorkaround(ctx.get());
    auto p = b.Packets();
    if (bits == 1) {
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(b.storage[0], 0xC0016800u);
    EXPECT_EQ(p[0].payload, (std::vector<ULONG>{0x154, 0}));
    EXPECT_EQ(p[1].payload, (std::vector<ULONG>{0x155, 0}));
  }
  device->pSettings = nullptr;
}

}  // namespace
