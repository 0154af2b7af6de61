// Command buffers, fences, kernel services, the command-manager client and the GPU-mask stack,
// against the display driver's kernel services and the miniport's command processor.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "sim/command_processor.h"
#include "sim/displaydrv_orrinmgr.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/packets.h"
#include "win/status.h"

namespace {

// ---- packets, through the shared decoder ----
struct Packet {
  ULONG opcode;
  bool predicate;
  ULONG at;  // dword offset of the header
  std::vector<ULONG> body;
};
ULONG Type3(ULONG opcode, ULONG n) { return sim::Type3Header(opcode, n); }
// The status check does not end the test, so a stream the decoder rejects is reported as a failure
// and the packets it did return still come back to the caller.
std::vector<Packet> Decode(const std::vector<ULONG>& dwords) {
  sim::DecodedStream d = sim::DecodePackets(dwords);
  EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
  std::vector<Packet> out;
  for (const sim::Packet3& p : d.packets) {
    out.push_back({p.opcode, p.predicate, static_cast<ULONG>(p.offset), p.payload});
  }
  return out;
}

// Writes one packet of n body dwords through the reservation; returns its start or null.
ULONG* WritePacket(CmdBuf* cb, ULONG opcode, ULONG n, ULONG first) {
  // The whole packet, header included, is reserved before a dword is taken. If the rest of the
  // buffer is too short, this call submits it and begins a fresh one, so the packet is not split
  // between two buffers.
  if (!vCmdBufReserve(cb, n + 1, 0, TRUE)) return nullptr;
  ULONG* p = pCmdBufReserveDwords(cb, n + 1);
  if (!p) return nullptr;
  p[0] = Type3(opcode, n);
  // Body dwords count up from first, so a reader can tell where a packet came from: n = 3 and
  // first = 100 give 100, 101, 102.
  for (ULONG i = 0; i < n; ++i) p[1 + i] = first + i;
  return p;
}

sim::KernelServicesAccel3d* g_ks = nullptr;
ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG requestId) { return g_ks->FillTable(table, requestId); }

// ---- a fake command manager entry table ----
struct FakeManager {
  // Bit i stands for entry i of the table, as the test with absent entries uses it; the default
  // offers all 32 bits.
  ULONG available = ~0u;
  ULONG caps = 0;
  ULONG openAnswer = 1;
  bool refuseLookup = false;
  ULONG lastSubmitFlags = 0;
  ULONG destroyed = 0, contextsDestroyed = 0;
  ULONGLONG stamp = 0;
  struct Buffer {
    std::vector<ULONG> storage;
    std::vector<CmdBufReloc> relocs;
  };
  // A map keeps its nodes in place, so the storage and relocation addresses handed out for one
  // buffer stay valid while others are created or erased.
  std::map<ULONG, Buffer> buffers;
  ULONG nextHandle = 0x40;
  struct Submitted {
    std::vector<ULONG> dwords;
    std::vector<CmdBufReloc> relocs;  // up to and including the terminator
  };
  std::vector<Submitted> submitted;
};
FakeManager* g_mgr = nullptr;

// Success in these entries is the answer 1, not 0. The reply carries the context handle in word 1
// and the capability bits in word 2.
ULONG APIENTRY MgrCreateContext(HANDLE, HANDLE, PVOID, PVOID reply) {
  auto* r = static_cast<ULONG*>(reply);
  r[1] = 0x77;
  r[2] = g_mgr->caps;
  return 1;
}
ULONG APIENTRY MgrDestroyContext(HANDLE, HANDLE, PVOID, PVOID) { return ++g_mgr->contextsDestroyed, 1; }
// Word 2 of the request is the buffer handle. Erasing it frees the storage and the relocation
// list, so addresses handed out for that buffer are dead afterwards.
ULONG APIENTRY MgrDestroyAllocation(HANDLE, HANDLE, PVOID req, PVOID) {
  g_mgr->buffers.erase(static_cast<ULONG*>(req)[2]);
  return ++g_mgr->destroyed, 1;
}
ULONG APIENTRY MgrCreateSystem(HANDLE, HANDLE, PVOID req, PVOID reply) {
  auto* q = static_cast<ULONG*>(req);
  auto* r = static_cast<ULONG*>(reply);
  ULONG h = g_mgr->nextHandle++;
  FakeManager::Buffer& b = g_mgr->buffers[h];
  // Word 4 of the request is a size in bytes, hence the division. The fill pattern makes dwords
  // that were counted but not written stand out in a submitted copy.
  b.storage.assign(q[4] / 4, 0xDEAD);
  // The filler cannot pass for a terminator, which has control 0 and allocation 1. One found at
  // submission was therefore written by the code under test.
  b.relocs.assign(CMDBUF_MAX_RELOCS, CmdBufReloc{0xEEEEEEEE, 0, 0, 0});
  r[1] = h;
  r[2] = reinterpret_cast<ULONG>(b.storage.data());
  r[6] = reinterpret_cast<ULONG>(b.relocs.data());
  return 1;
}
ULONG APIENTRY MgrSubmit(HANDLE, HANDLE, PVOID req, PVOID reply) {
  auto* q = static_cast<ULONG*>(req);
  auto* r = static_cast<ULONG*>(reply);
  auto it = g_mgr->buffers.find(q[2]);
  // A handle that was not created here, or was already destroyed, is answered with 27 instead of
  // 1, and nothing is recorded.
  if (it == g_mgr->buffers.end()) return 27;
  FakeManager::Submitted s;
  // Commands are copied before the storage is handed back for reuse, so later writes by the client
  // do not alter what a test inspects.
  s.dwords.assign(it->second.storage.begin(), it->second.storage.begin() + q[3] / 4);
  // The copy stops after the terminator. Without one the whole list is taken, filler included,
  // which makes the relocation count in a test come out wrong.
  for (const CmdBufReloc& e : it->second.relocs) {
    s.relocs.push_back(e);
    if (e.ulControl == 0 && e.hAlloc == 1) break;
  }
  g_mgr->submitted.push_back(std::move(s));
  g_mgr->lastSubmitFlags = q[4];
  // The list is refilled because the same buffer is used again; otherwise a terminator left from
  // this submission could hide a missing one in the next.
  it->second.relocs.assign(CMDBUF_MAX_RELOCS, CmdBufReloc{0xEEEEEEEE, 0, 0, 0});
  ++g_mgr->stamp;
  // The 64-bit stamp is reported as a low and a high word. The first submission gets 1, so 0 is
  // not a stamp of submitted work.
  r[2] = static_cast<ULONG>(g_mgr->stamp);
  r[3] = 0;
  r[6] = reinterpret_cast<ULONG>(it->second.storage.data());  // the same storage comes back
  return 1;
}
ULONG APIENTRY MgrLookup(HANDLE, HANDLE, PVOID, PVOID reply) {
  if (g_mgr->refuseLookup) return 0;
  static_cast<ULONG*>(reply)[1] = 2;
  return 1;
}
ULONG APIENTRY OpenManager(HANDLE, ULONG zero, PVOID request, PVOID table) {
  auto* q = static_cast<ULONG*>(request);
  // The open request is checked word by word before the table is touched, so a client that sends
  // another size, version word or third word is refused with 0.
  if (zero != 0 || q[0] != 64 || q[1] != 0x10002 || q[2] != 1) return 0;
  auto* t = static_cast<OrrinEntryPoints*>(table);
  // A refusing answer leaves the table unfilled, as a client would see it from a manager that does
  // not open.
  if (t->cjSize != ORRIN_ENTRY_BYTES || g_mgr->openAnswer != 1) return g_mgr->openAnswer;
  t->ulAvailable = g_mgr->available;
  t->aEntry[0].pfn = MgrCreateContext;
  t->aEntry[1].pfn = MgrDestroyContext;
  t->aEntry[4].pfn = MgrDestroyAllocation;
  t->aEntry[9].pfn = MgrSubmit;
  t->aEntry[12].pfn = MgrCreateSystem;
  t->aEntry[13].pfn = MgrLookup;
  return 1;
}

// The record is raw zeroed memory from operator new, with no constructor run, so it has to be
// released the same way, without a destructor call.
struct Freer {
  void operator()(DeviceRecord* d) const { ::operator delete(d); }
};

class CmdBufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver table is a global shared by the tests. Clearing it first, and again in TearDown,
    // keeps one test's entries from reaching the next.
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnKernelServices = FetchServices;
    g_ks = &ks;
    g_mgr = &mgr;
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->hDev2D = device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D);
    device->ulGpuCount = 1;
    settings().ulUseQSWait = 1;
    settings().ulOrrinTrackMem = 1;
    settings().ulSleepInUS = 100;
  }
  void TearDown() override {
    if (device->CmdBufs.pCmdBufCur) vCmdBufTeardown(device.get());
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  }
  CmdBufSettings& settings() { return device->Ks.Settings; }
  void Start() {
    ASSERT_TRUE(bKernelServicesQuery(device.get()));
    vCmdBufInit(device.get());
  }
  CmdBuf* cur() { return device->CmdBufs.pCmdBufCur; }

  // The processor is declared before ks, which is built on it. Members are destroyed in reverse
  // order, so the device goes first and the processor outlives its users.
  sim::CommandProcessor processor;
  sim::KernelServicesAccel3d ks{processor};
  FakeManager mgr;
  std::unique_ptr<DeviceRecord, Freer> device;
};

// ---- kernel services ----

TEST_F(CmdBufTest, QueryTakesTheTableAndTheNewerContext) {
  // The long request needs both the information flag and the context's permission. With both
  // given, the first write acquires its buffer with a 104-byte request instead of the 64-byte one.
  ks.infoFlags = KS_INFO_LONG_REQUEST;
  ks.contextAllowsLong = true;
  ASSERT_TRUE(bKernelServicesQuery(device.get()));
  EXPECT_EQ(device->KernelServices.cjSize, KS_TABLE_BYTES);
  EXPECT_NE(device->KernelServices.slot(8), 0u);
  EXPECT_EQ(device->Ks.hKsContext, ks.contextHandle);
  vCmdBufInit(device.get());
  ASSERT_NE(WritePacket(cur(), 0x10, 2, 1), nullptr);
  EXPECT_EQ(ks.lastRequestSize, 104u);
  EXPECT_EQ(ks.properties, std::vector<ULONG>{2});  // "IFH" off
}

// The flag and the permission are set just as for the long form, so the 64-byte request below is
// decided by the older, 48-byte information record alone.
TEST_F(CmdBufTest, OlderInformationRecordNeverUsesTheLongRequest) {
  ks.olderInfo = true;
  ks.infoFlags = KS_INFO_LONG_REQUEST;
  ks.contextAllowsLong = true;
  Start();
  EXPECT_EQ(device->Ks.Info.cjSize, 48u);
  EXPECT_EQ(device->Ks.hKsContext, ks.contextHandle);
  ASSERT_NE(WritePacket(cur(), 0x10, 2, 1), nullptr);
  EXPECT_EQ(ks.lastRequestSize, 64u);
}

TEST_F(CmdBufTest, QueryFailsWithoutServicesOrWithAWrongAnswer) {
  DriverCalls.pfnKernelServices = nullptr;
  EXPECT_FALSE(bKernelServicesQuery(device.get()));
  // This entry answers 1 but leaves the table untouched, so the query must not accept an answer
  // without a filled table.
  DriverCalls.pfnKernelServices = [](HANDLE, PVOID, ULONG) -> ULONG APIENTRY { return 1; };
  EXPECT_FALSE(bKernelServicesQuery(device.get()));
}

TEST_F(CmdBufTest, EmulatedFamilyNeedsTheFeatureBit) {
  device->bEmuChipFamilySet = 1;
  device->ulEmuChipFamily = 71;
  ASSERT_TRUE(bKernelServicesQuery(device.get()));
  EXPECT_EQ(device->bEmuChipFamilySet, 0u);
  EXPECT_TRUE(ks.properties.empty());
  // The refused query above cleared the request, so it has to be set again before the second
  // attempt with the feature bit.
  device->bEmuChipFamilySet = 1;
  ks.features = KS_FEATURE_EMU_FAMILY;
  ASSERT_TRUE(bKernelServicesQuery(device.get()));
  EXPECT_EQ(device->Ks.bEmuActive, 1u);
  EXPECT_EQ(ks.properties, std::vector<ULONG>{64});
}

TEST_F(CmdBufTest, IfhRefusedIsSwitchedOff) {
  settings().ulIFH = 1;
  ks.failProperty = true;
  Start();
  // The property is sent once and refused. Clearing the setting keeps the driver's own state in
  // step with what the services accepted.
  EXPECT_EQ(ks.properties, std::vector<ULONG>{1});
  EXPECT_EQ(settings().ulIFH, 0u);
}

// ---- writing and submitting ----

TEST_F(CmdBufTest, PacketsReachTheCommandProcessorAndTheFenceRetires) {
  Start();
  ASSERT_NE(WritePacket(cur(), 0x2D, 3, 100), nullptr);
  ASSERT_NE(WritePacket(cur(), 0x69, 1, 7), nullptr);
  ULONG fence = cur()->ulFence;
  // Fence numbering starts at 1; 0 stands for no fence and counts as complete when waited for.
  EXPECT_EQ(fence, 1u);
  vCmdBufKick(device.get());
  ASSERT_EQ(processor.Consumed().size(), 1u);
  auto packets = Decode(processor.Consumed()[0].dwords);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].opcode, 0x2Du);
  EXPECT_EQ(packets[0].body, (std::vector<ULONG>{100, 101, 102}));
  EXPECT_EQ(packets[1].opcode, 0x69u);
  EXPECT_EQ(ks.starts, 1u);
  // The fence record keeps one stamp per GPU; entry 0 belongs to the first GPU, the only one here.
  EXPECT_EQ(device->aFences[1].aullStamp[0], processor.LastStamp());
  EXPECT_EQ(ulFenceWait(fence, device.get(), FALSE, 2), 1u);
  EXPECT_EQ(device->aFences[1].bRetired, 1u);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 1u);
  EXPECT_EQ(device->D3d.ulCallbacksSinceFrame, 1u) << "the frame's submission count";
  // No storage is held after the kick: the next buffer is acquired when something reserves, not at
  // submission.
  EXPECT_EQ(ks.Outstanding(), 0u);
}

TEST_F(CmdBufTest, ReservationOfExactlyTheRestDoesNotSubmitOneMoreDoes) {
  Start();
  ASSERT_TRUE(vCmdBufReserve(cur(), 10, 0, TRUE));
  ASSERT_NE(pCmdBufReserveDwords(cur(), 10), nullptr);
  // A reservation does not consume room; only handing out dwords lowers the count. After 10 dwords
  // are taken, left is the capacity less 10. Reserving exactly that much keeps the buffer, while
  // one more submits it and starts one with the full capacity.
  ULONG left = cur()->ulLeft;
  ASSERT_TRUE(vCmdBufReserve(cur(), left, 0, TRUE));
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 0u);
  ASSERT_TRUE(vCmdBufReserve(cur(), left + 1, 0, TRUE));
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 1u);
  EXPECT_EQ(cur()->ulLeft, cur()->Desc.ulSizeDwords);
}

TEST_F(CmdBufTest, ReservationThatCanNeverFitHandsOutNothing) {
  Start();
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  ULONG* before = cur()->pulCur;
  ULONG capacity = cur()->Desc.ulSizeDwords;
  // A request larger than an empty buffer is refused before anything is submitted, because a fresh
  // buffer would not help. Both the write pointer and the packet already written stay as they
  // were.
  EXPECT_FALSE(vCmdBufReserve(cur(), capacity + 1, 0, TRUE));
  EXPECT_EQ(pCmdBufReserveDwords(cur(), capacity + 1), nullptr);
  EXPECT_EQ(cur()->pulCur, before);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 0u);
}

TEST_F(CmdBufTest, PacketThatDoesNotFitGoesWholeIntoAFreshBuffer) {
  Start();
  ULONG capacity = cur()->Desc.ulSizeDwords;
  // The header and capacity - 6 body dwords take capacity - 5. The next packet needs 1 + 8 = 9
  // dwords, more than the 5 left, so it opens the second buffer.
  ASSERT_NE(WritePacket(cur(), 0x11, capacity - 6, 0), nullptr);  // 5 dwords left
  ASSERT_NE(WritePacket(cur(), 0x22, 8, 500), nullptr);
  vCmdBufFlushPending(device.get());
  ASSERT_EQ(processor.Consumed().size(), 2u);
  auto first = Decode(processor.Consumed()[0].dwords);
  auto second = Decode(processor.Consumed()[1].dwords);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].opcode, 0x22u);
  EXPECT_EQ(second[0].body.front(), 500u);
  EXPECT_EQ(second[0].body.back(), 507u);
}

TEST_F(CmdBufTest, WholePacketWriterFillsAsTheReservationDoesAndRefusesWhatNeverFits) {
  Start();
  ULONG capacity = cur()->Desc.ulSizeDwords;
  std::vector<ULONG> body(capacity, 0);
  for (ULONG k = 0; k < capacity; ++k) body[k] = 1000 + k;
  ASSERT_TRUE(bCmdBufWritePacket(cur(), Type3(0x11, capacity - 6), body.data(), capacity - 6, 0, TRUE));
  EXPECT_EQ(cur()->ulLeft, 5u);
  ULONG* before = cur()->pulCur;
  // Never fits, and a count that would wrap: nothing written, nothing submitted.
  EXPECT_FALSE(bCmdBufWritePacket(cur(), Type3(0x33, 1), body.data(), capacity, 0, TRUE));
  // A body count of all ones plus the header wraps to 0 in 32 bits, which would look like a packet
  // that fits.
  EXPECT_FALSE(bCmdBufWritePacket(cur(), Type3(0x33, 1), body.data(), ~0u, 0, TRUE));
  EXPECT_EQ(cur()->pulCur, before);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 0u);
  ASSERT_TRUE(bCmdBufWritePacket(cur(), Type3(0x22, 4), body.data(), 4, 0, TRUE));  // exactly the rest
  EXPECT_EQ(cur()->ulLeft, 0u);
  ASSERT_TRUE(bCmdBufWritePacket(cur(), Type3(0x44, 8), body.data() + 500, 8, 0, TRUE));
  // The full buffer was submitted first; the new one then holds the header and 8 body dwords, 9 in
  // all.
  EXPECT_EQ(cur()->ulLeft, capacity - 9);
  vCmdBufFlushPending(device.get());
  ASSERT_EQ(processor.Consumed().size(), 2u);
  auto first = Decode(processor.Consumed()[0].dwords);
  auto second = Decode(processor.Consumed()[1].dwords);
  ASSERT_EQ(first.size(), 2u);
  // The last body index of the first packet is capacity - 7, and the value there is 1000 plus that
  // index.
  EXPECT_EQ(first[0].body.back(), 1000 + capacity - 7);
  EXPECT_EQ(first[1].opcode, 0x22u);
  EXPECT_EQ(first[1].body, (std::vector<ULONG>{1000, 1001, 1002, 1003}));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].opcode, 0x44u);
  EXPECT_EQ(second[0].body.front(), 1500u);
  EXPECT_EQ(second[0].body.back(), 1507u);
}

TEST_F(CmdBufTest, EmptyBufferWithAWritePointerStillRecordsAFence) {
  Start();
  // A reservation without a write is enough to begin a buffer and give it a fence number.
  ASSERT_TRUE(vCmdBufReserve(cur(), 1, 0, FALSE));
  ULONG fence = cur()->ulFence;
  vCmdBufSubmit(cur());
  EXPECT_EQ(device->aFences[fence].ulGeneration, 0u);
  // The mask shows that the record was written: a slot that no submission recorded still has mask
  // 0, as the test of the second buffer sees.
  EXPECT_EQ(device->aFences[fence].ulGpuMask, 1u);
  EXPECT_EQ(device->aFences[fence].bRetired, 0u);
}

TEST_F(CmdBufTest, SecondBufferOnlyWithADmaSetting) {
  Start();
  EXPECT_EQ(device->CmdBufs.pCmdBufSecond, nullptr);
  // The second buffer is decided on during initialisation, so the setting takes effect only after
  // a teardown and a new start.
  vCmdBufTeardown(device.get());
  settings().ulUseDrmDmaVSBlt = 1;
  vCmdBufInit(device.get());
  CmdBuf* second = device->CmdBufs.pCmdBufSecond;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->ulWhich, 1u);
  ASSERT_NE(WritePacket(second, 0x33, 1, 9), nullptr);
  EXPECT_EQ(second->ulFence, 1u);
  vCmdBufKick(device.get());
  // The kick submits the second buffer too, but its stamp goes to a field of its own instead of a
  // fence record.
  EXPECT_EQ(device->CmdBufs.ullSecondStamp, processor.LastStamp());
  EXPECT_EQ(device->aFences[1].ulGpuMask, 0u);  // only the current buffer records fences
}

TEST_F(CmdBufTest, MaskChangeSubmitsWrittenCommandsOnceAndTheSameMaskNothing) {
  Start();
  device->ulGpuCount = 2;
  device->ulMgpuMode = 2;
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufSetGpuMask(device.get(), 1);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 0u);
  // Commands belong to the mask they were written under. The packet above goes out with mask 1
  // before 3 takes effect; nothing is written under 3, so the next change to 2 submits nothing.
  // The processor therefore sees masks 1 and 2 only.
  vCmdBufSetGpuMask(device.get(), 3);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 1u);
  vCmdBufSetGpuMask(device.get(), 2);  // nothing written since: no submission
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 1u);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufFlushPending(device.get());
  ASSERT_EQ(processor.Consumed().size(), 2u);
  EXPECT_EQ(processor.Consumed()[0].gpuMask, 1u);
  EXPECT_EQ(processor.Consumed()[1].gpuMask, 2u);
}

// The callback can reach only the device, so an unrelated counter in its record is borrowed to
// count the calls.
HRESULT APIENTRY CountReemit(DeviceRecord* device) {
  device->ulGdiAccessMark++;
  return S_OK;
}

TEST_F(CmdBufTest, StateIsReemittedOnlyForWritersThatAskForIt) {
  Start();
  device->Hwl.pfnReemitState = CountReemit;
  // Taking dwords directly begins the buffer without asking for state; the buffer remembers that,
  // and the callback is not run. The later reservation asks for it with its last argument.
  ASSERT_NE(pCmdBufReserveDwords(cur(), 1), nullptr);  // begun without state
  EXPECT_EQ(cur()->bStateNotEmitted, 1u);
  EXPECT_EQ(device->ulGdiAccessMark, 0u);
  vCmdBufSubmit(cur());
  ASSERT_TRUE(vCmdBufReserve(cur(), 1, 0, TRUE));
  EXPECT_EQ(cur()->bStateNotEmitted, 0u);
  EXPECT_EQ(device->ulGdiAccessMark, 1u);
}

TEST_F(CmdBufTest, StandInRefusesMalformedBufferRequests) {
  Start();
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  // Slot 8 is called directly, past the driver's own checks. Here 0 means success, unlike the
  // command manager's entries.
  auto submit = reinterpret_cast<PFN_KS_BUFFER>(device->KernelServices.slot(8));
  KsBufferRequest64 r{};
  r.cjSize = 60;
  EXPECT_NE(submit(nullptr, &r), 0u);
  r.cjSize = 64;
  r.hBufferIn = cur()->Desc.hBuffer + 99;
  EXPECT_NE(submit(nullptr, &r), 0u);
  r.hBufferIn = cur()->Desc.hBuffer;
  r.pulStorage = cur()->Desc.pulStorage;
  // Handle and storage are right by now, so this request is refused for its length, one dword over
  // the capacity.
  r.cjBytes = CMDBUF_CAPACITY_BYTES + 4;
  EXPECT_NE(submit(nullptr, &r), 0u);
  EXPECT_TRUE(processor.Consumed().empty());
  // The refused calls did not take the buffer back; it is still held by its writer.
  EXPECT_EQ(ks.Outstanding(), 1u);
}

// ---- faults mended ----

TEST_F(CmdBufTest, RefusedSubmissionIsCountedAndItsFenceMarkedLost) {
  Start();
  ks.failSubmit = true;
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  ULONG fence = cur()->ulFence;
  vCmdBufFlushPending(device.get());
  EXPECT_EQ(device->Ks.ulSubmitFailures, 1u);
  EXPECT_TRUE(bFenceLost(fence, device.get()));
  EXPECT_EQ(ks.releases, 1u);  // the storage went back
  EXPECT_EQ(ks.Outstanding(), 0u);
  // A lost fence answers a blocking wait with 1, so callers do not hang on work that was not
  // accepted. They must ask bFenceLost to tell it from finished work.
  EXPECT_EQ(ulFenceWait(fence, device.get(), TRUE, 2), 1u);
}

TEST_F(CmdBufTest, RetryAnswersAreBoundedThenTheScratchAreaIsUsedAndItsDropReported) {
  Start();
  // More retries than the limit allows force the driver to give up. Writers then get the device's
  // scratch area, so they still have a place to write, but its contents are counted as dropped at
  // submission and the fence is marked lost.
  ks.retryAnswers = CMDBUF_RETRY_LIMIT + 5;
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  EXPECT_EQ(cur()->Desc.pulStorage, device->aScratchCmd);
  EXPECT_EQ(device->Ks.ulAcquireGiveUps, 1u);
  ULONG fence = cur()->ulFence;
  vCmdBufFlushPending(device.get());
  EXPECT_EQ(device->Ks.ulDroppedBuffers, 1u);
  EXPECT_TRUE(bFenceLost(fence, device.get()));
  EXPECT_TRUE(processor.Consumed().empty());
  ks.retryAnswers = 3;  // a few retries are waited out
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  EXPECT_NE(cur()->Desc.pulStorage, device->aScratchCmd);
}

TEST_F(CmdBufTest, UnansweredFenceQueryIsPendingAndAWaitEnds) {
  Start();
  processor.SetAutoRun(false);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  ULONG fence = cur()->ulFence;
  vCmdBufFlushPending(device.get());
  ks.failFenceQuery = true;
  // With no answer the fence counts as pending, so a mere test reports 0. The blocking wait gives
  // up after its limit and reports 1, so that answer alone does not prove completion.
  EXPECT_EQ(ulFenceWait(fence, device.get(), FALSE, 2), 0u);
  EXPECT_EQ(ulFenceWait(fence, device.get(), TRUE, 2), 1u);
  EXPECT_EQ(device->Ks.ulFenceGiveUps, 1u);
}

// ---- fences ----

TEST_F(CmdBufTest, PendingFenceWithoutWaitAndWithWait) {
  Start();
  processor.SetAutoRun(false);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  ULONG fence = cur()->ulFence;
  // Waiting for the buffer still being written submits it first.
  EXPECT_EQ(ulFenceWait(fence, device.get(), FALSE, 2), 0u);
  // The processor does not run by itself here, so the submission stays queued until the blocking
  // wait below lets it drain.
  EXPECT_EQ(processor.Queued(), 1u);
  EXPECT_EQ(ulFenceWait(fence, device.get(), FALSE, 0), 1u);  // not to be tested
  EXPECT_EQ(ulFenceWait(0, device.get(), FALSE, 2), 1u);
  EXPECT_EQ(ulFenceWait(fence, device.get(), TRUE, 2), 1u);
  EXPECT_EQ(processor.Queued(), 0u);
}

TEST_F(CmdBufTest, CounterWrapsFromSlot199ToSlot1OfTheNextGeneration) {
  Start();
  for (int i = 0; i < 199; ++i) {
    // Reserving the full capacity submits whatever the previous turn wrote and begins a new
    // buffer. The first turn finds nothing to submit and gets fence 1; turn i gets i + 1, so the
    // loop ends at 199.
    ASSERT_TRUE(vCmdBufReserve(cur(), cur()->Desc.ulSizeDwords, 0, FALSE));
    ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  }
  EXPECT_EQ(cur()->ulFence, 199u);
  ASSERT_TRUE(vCmdBufReserve(cur(), cur()->Desc.ulSizeDwords, 0, FALSE));
  // The low half is the slot and the high half the generation. After 199 comes generation 1 with
  // slot 1, 1 << 16 | 1 = 0x10001, because slot 0 is skipped.
  EXPECT_EQ(cur()->ulFence, 0x10001u);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufFlushPending(device.get());
  EXPECT_EQ(device->aFences[1].ulGeneration, 1u);
  // The first cycle's index for slot 1 is long retired: no question to the services.
  ULONG queries = ks.fenceQueries;
  EXPECT_EQ(ulFenceWait(1, device.get(), FALSE, 2), 1u);
  EXPECT_EQ(ks.fenceQueries, queries);
  // The slot now belongs to generation 1, so the old index no longer has a stamp and gets 0, while
  // the new index gets the last one.
  EXPECT_EQ(llFenceGpu(1, device.get()), 0);
  EXPECT_EQ(static_cast<ULONGLONG>(llFenceGpu(0x10001, device.get())), processor.LastStamp());
}

TEST_F(CmdBufTest, EveryGpuOfTheMaskIsAsked) {
  Start();
  device->ulGpuCount = 2;
  device->ulMgpuMode = 2;
  ULONGLONG stamps[2] = {0, 0};
  EXPECT_TRUE(bFenceStampDone(0, 0, stamps, device.get(), cur()));  // mask 0 is complete
  processor.SetAutoRun(false);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufSubmit(cur());
  processor.Run();
  ULONGLONG done = processor.LastStamp();
  vCmdBufSetGpuMask(device.get(), 2);
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufSubmit(cur());
  ULONGLONG pending = processor.LastStamp();
  stamps[0] = done;
  stamps[1] = pending;
  // Bit i of the mask selects stamps[i]. Mask 3 includes the second GPU, whose work is still
  // queued, so it is not complete; mask 1 asks only about the finished first one.
  EXPECT_FALSE(bFenceStampDone(0, 3, stamps, device.get(), cur()));
  EXPECT_TRUE(bFenceStampDone(0, 1, stamps, device.get(), cur()));
}

// ---- command manager ----

class ManagerTest : public CmdBufTest {
 protected:
  void SetUp() override {
    // The base set-up clears the driver table, so it has to run before the open entry is
    // installed.
    CmdBufTest::SetUp();
    DriverCalls.pfnOpenCommandManager = OpenManager;
    settings().ulOrrin = 1;
  }
};

// The real command manager, loaded through the display driver stand-in, which hands its entry table over.
class RealManagerTest : public CmdBufTest {
 protected:
  void SetUp() override {
    CmdBufTest::SetUp();
    board.familyCode = 8;
    DriverCalls.pfnOpenCommandManager = sim::OrrinmgrDriver::HandEntryPoints;
    settings().ulOrrin = 1;
  }
  sim::Board board;
};

TEST_F(RealManagerTest, OpensTheManagersTableAndCreatesAContext) {
  sim::OrrinmgrDriver manager(board);
  ASSERT_TRUE(manager.BringUp());
  // The services handle from the base fixture means nothing to this manager; it serves its own
  // device handles, so one of those replaces it before the open.
  device->hDev2DServices = reinterpret_cast<HANDLE>(manager.DeviceHandle(sim::kOrrinmgrPrimary));
  ASSERT_TRUE(bKmmOpen(device.get()));
  EXPECT_EQ(device->OrrinEntries.cjSize, ORRIN_ENTRY_BYTES);
  // The low 21 bits are set, one for each entry the manager offers.
  EXPECT_EQ(device->OrrinEntries.ulAvailable, 0x1FFFFFu);
  EXPECT_EQ(device->Ks.bKmmInUse, 1u);
  EXPECT_NE(device->Ks.hKmmContext, 0u);
  EXPECT_EQ(device->Ks.aulKmmCaps[1], 1u);  // reply flag bit 1: no extended placement
  vKmmDestroyContext(device.get());
  EXPECT_EQ(device->Ks.hKmmContext, 0u);
  // A handle the manager does not serve gets no table.
  device->hDev2DServices = reinterpret_cast<HANDLE>(0x7777);
  // The setting is raised again so that the 0 checked below can come only from this refused open.
  settings().ulOrrin = 1;
  EXPECT_FALSE(bKmmOpen(device.get()));
  EXPECT_EQ(settings().ulOrrin, 0u);
}

TEST_F(ManagerTest, RelocationsPointAtTheirDwordsAndEndWithTheTerminator) {
  Start();
  ASSERT_EQ(device->Ks.bKmmInUse, 1u);
  ASSERT_EQ(cur()->ulRelocMode, 1u);
  ASSERT_TRUE(vCmdBufReserve(cur(), 5, 2, TRUE));
  ULONG* p = pCmdBufReserveDwords(cur(), 2);
  p[0] = Type3(0x10, 1);
  p[1] = 0;
  ULONG* q = pCmdBufReserveDwords(cur(), 3);
  q[0] = Type3(0x2D, 2);
  q[1] = 0x1000;
  q[2] = 0x2000;
  // The first packet fills dwords 0 and 1, so q starts at dword 2. Its two address words are
  // dwords 3 and 4, and the relocations must carry byte offsets 12 and 16.
  pCmdBufAddRelocPair(0x10, 5, cur(), q, 0xA1, 0x1000, 1, 1, 0x2000, 3, 2, 1);
  cur()->bPresentMark = 1;
  vCmdBufKick(device.get());
  ASSERT_EQ(mgr.submitted.size(), 1u);
  const auto& s = mgr.submitted[0];
  auto packets = Decode(s.dwords);
  ASSERT_EQ(packets.size(), 2u);
  // Two relocations were added; the third entry is the terminator that submission appends.
  ASSERT_EQ(s.relocs.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    ULONG dword = s.relocs[i].ulByteOffset / 4;
    ASSERT_LT(dword, s.dwords.size());
    EXPECT_EQ(dword, packets[1].at + 1 + i) << "relocation " << i;
    EXPECT_EQ(s.dwords[dword], s.relocs[i].ulValue);
    EXPECT_EQ(s.relocs[i].hAlloc, 0xA1u);
  }
  // With these arguments the two control words come to 0x16015000 and 0x18014000. Only the first
  // has 0x1000 added, so the low bits differ between the two entries of a pair.
  EXPECT_EQ(s.relocs[0].ulControl, (5u << 14) | (22u << 24) | 0x1000);
  EXPECT_EQ(s.relocs[1].ulControl, (5u << 14) | (24u << 24));
  EXPECT_EQ(s.relocs[2].ulControl, 0u);
  EXPECT_EQ(s.relocs[2].hAlloc, 1u);
  EXPECT_EQ(mgr.lastSubmitFlags, 1u | (1u << 3));
  // The mark describes one submission, so it is cleared and does not carry over to the next
  // buffer.
  EXPECT_EQ(cur()->bPresentMark, 0u);
  EXPECT_EQ(ulFenceWait(1, device.get(), FALSE, 2), 1u);
}

TEST_F(ManagerTest, RelocationLimitLeavesRoomForTheTerminator) {
  Start();
  ASSERT_TRUE(vCmdBufReserve(cur(), 2, 0, TRUE));
  ULONG* p = pCmdBufReserveDwords(cur(), 2);
  p[0] = Type3(0x10, 1);
  p[1] = 0;
  for (ULONG i = 0; i < CMDBUF_USABLE_RELOCS - 1; ++i) pCmdBufAddReloc(0, 0, cur(), p, 0xB0, i, 1, 0);
  // One relocation slot is left and one is asked for, so this still fits and nothing is submitted.
  ASSERT_TRUE(vCmdBufReserve(cur(), 1, 1, TRUE));
  EXPECT_EQ(mgr.submitted.size(), 0u);
  pCmdBufAddReloc(0, 0, cur(), p, 0xB0, 0, 1, 0);
  EXPECT_EQ(cur()->ulRelocCount, CMDBUF_USABLE_RELOCS);
  // An appender that did not reserve is refused, not written past the list.
  pCmdBufAddReloc(0, 0, cur(), p, 0xB0, 0, 1, 0);
  EXPECT_EQ(cur()->ulRelocCount, CMDBUF_USABLE_RELOCS);
  EXPECT_EQ(device->Ks.ulRelocOverflows, 1u);
  // A single dword would fit; the full relocation list is what forces the submission. The
  // submitted list is the usable count plus the terminator, which is exactly the maximum.
  ASSERT_TRUE(vCmdBufReserve(cur(), 1, 1, TRUE));
  ASSERT_EQ(mgr.submitted.size(), 1u);
  EXPECT_EQ(mgr.submitted[0].relocs.size(), CMDBUF_MAX_RELOCS);
  EXPECT_EQ(mgr.submitted[0].relocs.back().hAlloc, 1u);
  // Asking for the full list can never succeed, even in an empty buffer, since one entry is kept
  // for the terminator. It is refused instead of submitting in vain.
  EXPECT_FALSE(vCmdBufReserve(cur(), 1, CMDBUF_MAX_RELOCS, TRUE));
  ULONG word = 0;
  EXPECT_FALSE(bCmdBufWritePacket(cur(), Type3(0x10, 1), &word, 1, CMDBUF_MAX_RELOCS, TRUE));
}

TEST_F(ManagerTest, RefusedOpenSwitchesTheManagerOff) {
  mgr.openAnswer = 0;
  Start();
  EXPECT_EQ(device->Ks.bKmmInUse, 0u);
  EXPECT_EQ(settings().ulOrrin, 0u);
  EXPECT_EQ(settings().ulOrrinTrackMem, 0u);
  // After a refused open the same writer goes through the kernel services, so the packet reaches
  // the command processor and not the fake manager.
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vCmdBufKick(device.get());
  EXPECT_EQ(processor.Consumed().size(), 1u);
}

TEST_F(ManagerTest, CapabilityBitsChooseRelocationsTiledModeAndCF) {
  mgr.caps = 0x1 | 0x8;
  Start();
  EXPECT_EQ(cur()->ulRelocMode, 0u);
  EXPECT_EQ(device->ulTiledLayoutMode, 1u);
  vCmdBufTeardown(device.get());
  mgr.caps = 0;
  settings().ulGemelEnableOrrinCF = 1;
  // The open itself answers TRUE although the manager ends up unused: the context is created, its
  // capabilities are found not to suit the setting, and it is destroyed again. Callers must look
  // at bKmmInUse, not at the answer.
  EXPECT_TRUE(bKmmOpen(device.get()));
  EXPECT_EQ(device->Ks.bKmmInUse, 0u);
  EXPECT_EQ(settings().ulOrrin, 0u);
  EXPECT_EQ(mgr.contextsDestroyed, 2u);
}

TEST_F(ManagerTest, AbsentEntriesAnswerEight) {
  mgr.available = 0x1 | 0x2 | (1u << 9) | (1u << 12);  // no free, unlock, lookup
  Start();
  EXPECT_EQ(ulKmmUnlock(device.get(), 5, 1), ORRIN_ABSENT);
  EXPECT_EQ(ulKmmLookupMapping(device.get()), 0u);
  ULONGLONG stamps[2] = {5, 0};
  // Without the lookup entry there is no mapping to compare a stamp with. Stamp 5 then counts as
  // done, so a wait cannot hang on it.
  EXPECT_TRUE(bFenceStampDone(0, 1, stamps, device.get(), cur()));
}

// ---- GPU-mask stack ----

class MaskStack : public CmdBufTest {
 protected:
  void SetUp() override {
    CmdBufTest::SetUp();
    Start();
    device->ulGpuCount = 2;
    device->ulAfrMode = 1;
    // The frame masks depend on the GPU count and mode, so they are built after both are set. The
    // reset then leaves a single base entry of 1 at depth 0.
    vMgpuBuildFrameMasks(device.get(), 2);
    vMgpuStackReset(device.get(), 1);
  }
  GpuMaskStack& s() { return device->MaskStack; }
};

TEST_F(MaskStack, PushAppliesAndPopReturnsTheEntryBelow) {
  vMgpuPushMask(device.get(), 2);
  EXPECT_EQ(cur()->ulGpuMask, 2u);
  EXPECT_EQ(ulMgpuMask(device.get(), 8), 2u);
  vMgpuResetMask(device.get(), 6);
  EXPECT_EQ(cur()->ulGpuMask, 1u);
  EXPECT_EQ(s().lDepth, 0);
  // Popping at depth 0 returns the base entry and removes nothing, so an extra pop does no harm.
  // Pushing an empty mask is ignored as well.
  EXPECT_EQ(ulMgpuPopMask(device.get()), 1u);  // the base stays
  EXPECT_EQ(s().lDepth, 0);
  vMgpuPushMask(device.get(), 0);
  EXPECT_EQ(s().lDepth, 0);
}

TEST_F(MaskStack, PopsMatchPushesAfterAnOverflow) {
  // Even turns push 3 and odd ones 2, so push 15 (i = 14) stores 3 above the 2 of push 14. These
  // fill the stack.
  for (ULONG i = 0; i < 15; ++i) vMgpuPushMask(device.get(), i % 2 ? 2 : 3);  // last stored: 3
  EXPECT_EQ(s().lDepth, 15);
  vMgpuPushMask(device.get(), 2);  // not stored, still applied
  EXPECT_EQ(s().lDepth, 15);
  EXPECT_EQ(cur()->ulGpuMask, 2u);
  // The push that was not stored is still counted, so its pop removes no entry and only puts the
  // top mask back. The next pop then drops a real entry and reveals 2.
  EXPECT_EQ(ulMgpuPopMask(device.get()), 3u);  // back to the fifteenth push's mask
  EXPECT_EQ(s().lDepth, 15);
  EXPECT_EQ(ulMgpuPopMask(device.get()), 2u);
  EXPECT_EQ(s().lDepth, 14);
}

TEST_F(MaskStack, KindsAndFrameMasks) {
  EXPECT_EQ(device->aulFrameMask[0], 1u);
  EXPECT_EQ(device->aulFrameMask[1], 2u);
  device->ulFrameIndex = 1;
  EXPECT_EQ(ulMgpuMask(device.get(), 1), 3u);
  // With frame index 1, kind 2 answers that frame's mask, 2, and kind 3 the other frame's, 1. Kind
  // 1 covers both GPUs, and a kind outside the known ones, 9, gets 0.
  EXPECT_EQ(ulMgpuMask(device.get(), 2), 2u);
  EXPECT_EQ(ulMgpuMask(device.get(), 3), 1u);
  EXPECT_EQ(ulMgpuMask(device.get(), 5), 2u);
  EXPECT_EQ(ulMgpuMask(device.get(), 9), 0u);
  EXPECT_TRUE(bMgpuMaskIsCurrent(device.get(), 5));
  EXPECT_FALSE(bMgpuMaskSharesCurrent(device.get(), 4));
  vMgpuResetMask(device.get(), 3);
  EXPECT_EQ(s().lDepth, 0);
  // Resetting replaces the base entry itself, not just the depth; the later reset with kind 7
  // drops both pushes and leaves 3 there.
  EXPECT_EQ(s().aulEntry[0], 1u);
  vMgpuPushMask(device.get(), 2);
  vMgpuPushMask(device.get(), 3);
  vMgpuResetMask(device.get(), 7);
  EXPECT_EQ(s().lDepth, 0);
  EXPECT_EQ(s().aulEntry[0], 3u);
  device->ulAfrMode = 0;
  device->ulMgpuMode = 3;
  vMgpuBuildFrameMasks(device.get(), 2);
  EXPECT_EQ(device->aulFrameMask[0], 3u);
  EXPECT_EQ(device->aulFrameMask[1], 1u);
}

TEST_F(MaskStack, OneGpuAnswersOneAndNeverSubmits) {
  // The GPU count is still 2. Turning the mode off is enough to count as one GPU, and then even
  // kind 9, which gets 0 in the test above, answers 1.
  device->ulAfrMode = 0;
  for (ULONG kind : {0u, 1u, 2u, 5u, 8u, 9u}) {
    EXPECT_EQ(ulMgpuMask(device.get(), kind), 1u) << "kind " << kind;
    EXPECT_TRUE(bMgpuMaskIsCurrent(device.get(), kind)) << "kind " << kind;
  }
  ASSERT_NE(WritePacket(cur(), 0x10, 1, 1), nullptr);
  vMgpuPushMask(device.get(), 2);
  // The pushed mask is not applied, so the written packet stays in its buffer and no submission is
  // made.
  EXPECT_EQ(cur()->ulGpuMask, 1u);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, 0u);
  // An empty mask answers 0, just as a mask with bit 0 set would, so callers that can have an
  // empty mask must test for it themselves.
  EXPECT_EQ(ulLowestSetBit(0), 0u);
  EXPECT_EQ(ulLowestSetBit(2), 1u);
}

}  // namespace
