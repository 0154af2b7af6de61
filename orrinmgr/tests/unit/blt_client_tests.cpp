// The blit-library client: its command space, the library's creation record, set-up per family and
// teardown, over the real library build and over recording entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "eng/eng_test.h"
#include "move_fixture.h"
#include "orrin/blit.h"
#include "orrin/surface.h"

namespace {

// The library knows its client only by this value. The callbacks turn it back into a device scope,
// and a value that matches no device is answered with a status or a null pointer.
void* const kHandle = reinterpret_cast<void*>(kPrimary);

struct BltClientTest : MoveTest {
  OrrinBltClient* c = nullptr;
  OrrinCallScope device{};  // the default context's scope, as the callbacks look it up
  // The scope is looked up after bring-up because it has to carry the bindings that bring-up made.
  // A test that needs other arguments for Up sets c and device itself.
  void UpWith(ULONG familyType = 8, ULONG chip = 100) {
    Up(familyType, chip);
    c = fake.root->bltClient;
    ASSERT_NE(nullptr, c);
    device = Scope(kPrimary, 0);
  }
  // A held buffer of `capacity` dwords with `used` of them written (dword i holds i).
  void Hold(ULONG capacity, ULONG used) {
    // The buffer routine takes bytes while the client counts dwords, hence the factor of four:
    // 16384 dwords are asked for as 65536 bytes.
    ASSERT_TRUE(bOrrinBltNewCmdBuf(&device, capacity * 4));
    ASSERT_EQ(capacity, c->ulCmdCapacity);
    for (ULONG i = 0; i < used; ++i) c->pCmdBase[i] = i;
    // The write position is not stored on its own here: it is the base plus capacity less free.
    // With 16384 dwords and 16000 used, 384 are free and the next reservation starts at dword
    // 16000.
    c->ulCmdFree = capacity - used;
  }
  void TearDown() override {
    // The command buffer goes back while the adapter still exists, so this must come before the
    // base class's teardown. A test that has already disabled the adapter sets c to null to skip
    // it.
    if (c) bOrrinBltReleaseCmdBuf(&device);
    MoveTest::TearDown();
  }
};

TEST_F(BltClientTest, EnsureWithRoomDoesNotGrow) {
  UpWith();
  ULONG words[100] = {};
  // An array on the stack plays the buffer, with exactly as many dwords free as are asked for.
  // This is the edge case: a request equal to the free count fits and must not reach the buffer
  // service.
  c->pCmdBase = words;
  c->ulCmdCapacity = c->ulCmdFree = 100;
  const size_t gets = fake.services.Count(kSlotGetBuffer);
  const BltCmdSpaceRecord request{100, 0};
  EXPECT_EQ(0u, ulOrrinBltEnsureSpace(kHandle, &request));
  EXPECT_EQ(100u, c->ulCmdCapacity);
  EXPECT_EQ(words, c->pCmdBase);
  EXPECT_EQ(gets, fake.services.Count(kSlotGetBuffer));
  // The array is detached again before the test ends, because TearDown would otherwise hand the
  // release routine a base that never came from the buffer service.
  c->pCmdBase = nullptr;
  c->ulCmdCapacity = c->ulCmdFree = 0;
}

// Growth: at least the minimum, then whole 4096-dword steps; the written dwords move along.
TEST_F(BltClientTest, ReserveGrowsInWholeStepsAndKeepsWhatWasWritten) {
  UpWith();
  struct Case {
    ULONG capacity, used, asked, grown;
  };
  // The needed total is used plus asked. 16000 + 1000 = 17000 passes 16384, so one step of 4096
  // gives 20480; 20000 + 1000 = 21000 passes 20480 and gives 24576. 100 + 16284 = 16384 fits
  // exactly and nothing grows, while 16385 is one too many and costs a whole step.
  for (const Case k : {Case{16384, 16000, 1000, 20480}, Case{20480, 20000, 1000, 24576}, Case{16384, 100, 16284, 16384},
                       Case{16384, 0, 16385, 20480}}) {
    Hold(k.capacity, k.used);
    uint32_t* p = pOrrinBltReserve(kHandle, k.asked);
    ASSERT_NE(nullptr, p) << k.capacity << "/" << k.used;
    EXPECT_EQ(k.grown, c->ulCmdCapacity) << k.used << " + " << k.asked;
    EXPECT_EQ(c->pCmdBase + k.used, p);
    // A reservation also takes its dwords off the free count, unlike a mere check for room. In the
    // first case 20480 - 16000 - 1000 = 3480 remain.
    EXPECT_EQ(k.grown - k.used - k.asked, c->ulCmdFree);
    EXPECT_EQ(static_cast<ULONGLONG>(k.grown) * 4, c->cmdBuf.current.size);
    // With nothing written there is no last dword to look at, and used - 1 would wrap to the
    // largest index.
    if (k.used) {
      EXPECT_EQ(k.used - 1, c->pCmdBase[k.used - 1]) << "the written dwords were copied";
    }
    // The buffer is given back at the end of each pass, so the next case starts from an empty
    // client and its capacity is the one Hold asks for.
    ASSERT_TRUE(bOrrinBltReleaseCmdBuf(&device));
    EXPECT_EQ(nullptr, c->pCmdBase);
    EXPECT_EQ(0u, c->ulCmdCapacity);
  }
}

TEST(BltClientGrowth, ARequestPastTheLargestBufferGrowsToNothing) {
  // In 32 bits 16000 + 0xFFFFFFFF wraps to 15999, which would seem to fit the present 16384. The
  // sum has to be caught before it is compared.
  EXPECT_EQ(0u, ulOrrinBltGrownCapacity(16384, 16000, 0xFFFFFFFFu));
  // Here the dword count itself still fits: 0x3FFFF000 + 0x2000 = 0x40001000. Its size in bytes is
  // 0x100004000, which does not fit 32 bits, so the answer is zero again.
  EXPECT_EQ(0u, ulOrrinBltGrownCapacity(0x3FFFF000u, 0x3FFFF000u, 0x2000));
  EXPECT_EQ(16384u, ulOrrinBltGrownCapacity(0, 0, 1));
}

TEST_F(BltClientTest, ReserveOnNoBufferTakesTheMinimumAndAnswersItsBase) {
  UpWith();
  ASSERT_EQ(0u, c->ulCmdCapacity);
  uint32_t* p = pOrrinBltReserve(kHandle, 10);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(c->pCmdBase, p);
  EXPECT_EQ(16384u, c->ulCmdCapacity);
  // The minimum of 16384 dwords less the 10 just reserved.
  EXPECT_EQ(16374u, ulOrrinBltDwordsLeft(kHandle));
}

TEST_F(BltClientTest, AFailedGrowthKeepsBufferCapacityAndFreeCount) {
  UpWith();
  Hold(16384, 16000);
  ULONG* base = c->pCmdBase;
  const ULONG object = c->cmdBuf.current.mmObject;
  // From here the buffer service refuses. Growth must therefore get its new buffer before it
  // touches the old one, or the 16000 dwords already written would be lost with the failure.
  fake.services.slots[kSlotGetBuffer].fail = 4;
  const BltCmdSpaceRecord request{1000, 0};
  EXPECT_EQ(5u, ulOrrinBltEnsureSpace(kHandle, &request));
  EXPECT_EQ(nullptr, pOrrinBltReserve(kHandle, 1000));
  EXPECT_EQ(base, c->pCmdBase);
  EXPECT_EQ(object, c->cmdBuf.current.mmObject);
  EXPECT_EQ(16384u, c->ulCmdCapacity);
  // Neither failed call may take anything off the count: 16384 - 16000 = 384 dwords are still
  // free, and a smaller request could still be served from the old buffer.
  EXPECT_EQ(384u, c->ulCmdFree);
  EXPECT_EQ(15999u, base[15999]);
  fake.services.slots[kSlotGetBuffer].fail = 0;
}

// The statuses split by cause: 3 for a null argument, 1 for a device or an allocation that cannot
// be found. Callbacks that return a pointer have no status to give and answer null for both.
TEST_F(BltClientTest, CallbacksAnswerTheirStatusesForBadHandlesAndArguments) {
  UpWith();
  void* unknown = reinterpret_cast<void*>(0x77);
  const BltCmdSpaceRecord one{1, 0};
  EXPECT_EQ(1u, ulOrrinBltEnsureSpace(unknown, &one));
  EXPECT_EQ(3u, ulOrrinBltEnsureSpace(kHandle, nullptr));
  EXPECT_EQ(nullptr, pOrrinBltReserve(unknown, 1));
  // A device that cannot be looked up has no room, and says so.
  EXPECT_EQ(0u, ulOrrinBltDwordsLeft(unknown));
  EXPECT_EQ(0u, ulOrrinBltDwordsLeft(nullptr));
  BltVidAllocation out{};
  const BltVidAllocRequest vid{0, 4096, 256};
  EXPECT_EQ(3u, ulOrrinBltVidAlloc(nullptr, &vid, &out));
  EXPECT_EQ(3u, ulOrrinBltVidAlloc(kHandle, nullptr, &out));
  EXPECT_EQ(1u, ulOrrinBltVidAlloc(unknown, &vid, &out));
  EXPECT_EQ(3u, ulOrrinBltVidFree(kHandle, nullptr));
  EXPECT_EQ(1u, ulOrrinBltVidFree(unknown, reinterpret_cast<void*>(1)));
  // The device is valid this time and only the allocation handle is unknown, yet the status is the
  // same 1.
  EXPECT_EQ(1u, ulOrrinBltVidFree(kHandle, reinterpret_cast<void*>(0xFFFFF0)));
  EXPECT_EQ(3u, ulOrrinBltSysFree(nullptr));
  EXPECT_EQ(nullptr, pOrrinBltSysAlloc(nullptr));
}

TEST_F(BltClientTest, SystemMemoryIsZeroedPoolMemoryTaggedEvenForZeroBytes) {
  UpWith();
  const ULONG tag = MakePoolTag("UBMM");
  // The count is taken after bring-up, so blocks that set-up may already hold under this tag do
  // not disturb the comparisons.
  const size_t live = EngTestLiveAllocations(tag);
  const BltSysAllocRecord none{0, 0};
  EngTestFailAllocation(tag, 0);  // the next tagged allocation fails: the zero-byte request reached it
  EXPECT_EQ(nullptr, pOrrinBltSysAlloc(&none));
  EngTestClearAllocationFailure();
  const BltSysAllocRecord some{0, 64};
  auto* p = static_cast<BYTE*>(pOrrinBltSysAlloc(&some));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(live + 1, EngTestLiveAllocations(tag));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0, p[i]);
  EXPECT_EQ(0u, ulOrrinBltSysFree(p));
  EXPECT_EQ(live, EngTestLiveAllocations(tag));
}

TEST_F(BltClientTest, VideoMemoryIsPlacedLockedAtTheLibrarysOffsetAndFreed) {
  UpWith();
  const ULONG count = fake.root->allocationCount;
  const BltVidAllocRequest request{6, 8192, 256};
  BltVidAllocation out{};
  ASSERT_EQ(0u, ulOrrinBltVidAlloc(kHandle, &request, &out));
  // The library carries the allocation as a pointer-wide opaque value. It is really the
  // allocation's handle, so it is looked up by number and must not be dereferenced.
  OrrinAllocation* a = pOrrinAllocationByHandle(fake.root, reinterpret_cast<ULONG>(out.Allocation));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(count + 1, fake.root->allocationCount);
  EXPECT_EQ(8192u, a->size);
  EXPECT_EQ(0x80080000u, a->stateFlags & 0x80080000u);
  EXPECT_EQ(a->current.gpuAddress, (ULONGLONG)out.GpuAddress.High << 32 | out.GpuAddress.Low);
  const BltLockRecord lock{0, out.Allocation};
  auto* base = static_cast<BYTE*>(pOrrinBltLock(kHandle, &lock));
  ASSERT_NE(nullptr, base);
  // The lock answers the CPU address less the low GPU word, so the sum lands on the block. With a
  // CPU address of 0x90001000 and a low word of 0x1000 it returns 0x90000000, which is not itself
  // an address to read from.
  EXPECT_EQ(a->current.cpuAddress, base + out.GpuAddress.Low) << "the library adds the low GPU word";
  EXPECT_EQ(0u, ulOrrinBltVidFree(kHandle, out.Allocation));
  EXPECT_EQ(count, fake.root->allocationCount);
  // Once freed, the handle finds no allocation, so a late lock gets null and not a stale address.
  EXPECT_EQ(nullptr, pOrrinBltLock(kHandle, &lock));
}

// ---- set-up over recording entries ----

struct Recorded {
  // The library's entries are plain function pointers without an object, so the recorder keeps
  // everything in static members. They outlive a test, which is why Install clears them.
  static inline std::vector<BltLibCreateInfo> creates;
  static inline std::vector<BltClientCmdBufPair> contexts;
  static inline std::vector<BltLibHandle> destroyed;  // contexts then devices, in order
  static inline uint32_t createAnswer = 0, destroyDeviceAnswer = 0;
  // Only the addresses of these two matter. They serve as handles that can be told apart, and
  // nothing reads through them.
  static inline int device = 0, context = 0;
  static uint32_t STDCALL Create(const BltLibCreateInfo* ci, BltLibDeviceInfo* reply) {
    creates.push_back(*ci);
    reply->Device = createAnswer ? nullptr : &device;
    return createAnswer;
  }
  static uint32_t FASTCALL DestroyDevice(BltLibHandle h) {
    destroyed.push_back(h);
    return destroyDeviceAnswer;
  }
  static BltLibHandle FASTCALL CreateContext(BltLibHandle, const BltClientCmdBufPair* pair) {
    contexts.push_back(*pair);
    return &context;
  }
  static uint32_t FASTCALL DestroyContext(BltLibHandle h) {
    destroyed.push_back(h);
    return 0;
  }
  static void Install() {
    creates.clear();
    contexts.clear();
    destroyed.clear();
    createAnswer = destroyDeviceAnswer = 0;
    OrrinBltLibEntries e = StandInBltLib::Table();
    e.pfnCreateDevice = Create;
    e.pfnDestroyDevice = DestroyDevice;
    e.pfnCreateContext = CreateContext;
    e.pfnDestroyContext = DestroyContext;
    g_OrrinBltLib = e;
  }
};

// Under mirroring what the library wrote into a frame-buffer allocation reaches every other GPU's copy.
TEST_F(BltClientTest, UnlockCopiesToTheOtherGpusOnlyUnderMirroring) {
  Recorded::Install();
  // The third argument brings up a second GPU, which UpWith does not offer, so the client and the
  // scope are fetched by hand.
  Up(8, 100, 1);
  c = fake.root->bltClient;
  device = Scope(kPrimary, 0);
  ASSERT_EQ(2u, fake.root->gpuCount);
  fake.root->adapterFlags |= 0x10;
  fake.root->info->featureWord |= 0x40000;
  OrrinAllocation* a = New(kKind1, 1024);
  ASSERT_TRUE(a && a->current.cpuAddress);
  ASSERT_EQ(1u, a->pool);
  // The memory manager model keeps each further GPU's content under the object and the GPU's
  // index. Clearing GPU 1's copy makes a later 0x5A there proof of a copy, since the test itself
  // writes only through the CPU address.
  auto& gpu1 = fake.services.memoryManager.gpuMemory[{a->current.mmObject, 1}];
  gpu1.assign(1024, 0);
  std::memset(a->current.cpuAddress, 0x5A, 1024);
  void* handle = reinterpret_cast<void*>(a->handle);
  // The three unlocks differ in one condition each: mirroring off, mirroring on with per-GPU
  // content, then mirroring on with shared content. Only the last may copy.
  fake.root->info->featureWord &= ~0x40000u;
  ulOrrinBltUnlock(kHandle, handle);
  EXPECT_EQ(0, gpu1[0]) << "no copy without mirroring";
  fake.root->info->featureWord |= 0x40000;
  a->creationFlags |= 0x10000000u;  // per-GPU placement mode 2: each GPU has its own content
  ulOrrinBltUnlock(kHandle, handle);
  EXPECT_EQ(0, gpu1[0]);
  a->creationFlags &= ~0x10000000u;
  ulOrrinBltUnlock(kHandle, handle);
  EXPECT_EQ(0x5A, gpu1[0]);
  // The first and the last byte together show that the copy spans all 1024 bytes.
  EXPECT_EQ(0x5A, gpu1[1023]);
}

TEST_F(BltClientTest, TheCreationRecordAsTheManagerFillsIt) {
  Recorded::Install();
  UpWith(8, 100);
  ASSERT_EQ(1u, Recorded::creates.size());
  const BltLibCreateInfo& ci = Recorded::creates[0];
  const OrrinAdapterInfo* info = fake.root->info;
  EXPECT_EQ(0x00190001u, ci.Version);
  EXPECT_EQ(kHandle, ci.ClientHandle);
  const ULONG value2 = fake.services.registers.at(9790);  // register slot 2 of family 8
  EXPECT_EQ(value2, c->ulValue2);
  EXPECT_EQ(value2, ci.TilingConfig);
  EXPECT_EQ(0u, ci.Setting1 | ci.Setting2 | ci.Setting3 | ci.Setting4);
  EXPECT_EQ(1u, ci.GpuCount);
  EXPECT_EQ(info->familyType, ci.FamilyCode);
  EXPECT_EQ(info->chipCode, ci.ChipCode[0]);
  EXPECT_EQ(info->chipWords[0], ci.ChipRevision[0]);
  EXPECT_EQ(0u, ci.ChipCode[1]);
  // Bit 2 of the adapter flags is moved down to bit 0 and masked with bit 0 of the family flags.
  // Adapter flags of 4 with family flags of 1 give 1; if either bit is clear the result is 0.
  EXPECT_EQ(((fake.root->adapterFlags >> 2) & info->familyFlags & 1), ci.Flags);
  EXPECT_EQ(1u, ci.ChannelDefaultMode);
  EXPECT_EQ(1u, ci.Setting5);
  EXPECT_EQ(0u, ci.SysAllocGranule) << "the library's default";
  // The two sides have different function pointer types, so both are cast to plain pointers and
  // only the addresses are compared.
  EXPECT_EQ(reinterpret_cast<void*>(pOrrinBltSysAlloc), reinterpret_cast<void*>(ci.Callbacks.pfnSysMemAlloc));
  EXPECT_EQ(reinterpret_cast<void*>(pOrrinBltReserve), reinterpret_cast<void*>(ci.Callbacks.pfnReserveCmdSpace));
  EXPECT_EQ(reinterpret_cast<void*>(ulOrrinBltDwordsLeft), reinterpret_cast<void*>(ci.Callbacks.pfnCmdSpaceLeft));
  EXPECT_EQ(reinterpret_cast<uint32_t>(&vOrrinBltNoOp), ci.Reserved) << "the eleventh slot";
  const OrrinLayoutObject* layout = fake.root->layoutObject;
  // The layout engine is handed over only when the low two bits of the layout mode are 2. With
  // another mode, or without a layout object, the field must be null.
  EXPECT_EQ(layout && (layout->mode & 3) == 2 ? layout->engine : nullptr, ci.AddrLibHandle);
  ASSERT_EQ(1u, Recorded::contexts.size());
  // The main and the auxiliary command buffer are the same client handle, so whatever the library
  // reserves for either one lands in the client's single buffer.
  EXPECT_EQ(kHandle, Recorded::contexts[0].MainCmdBuf);
  EXPECT_EQ(kHandle, Recorded::contexts[0].AuxCmdBuf);
  EXPECT_EQ(&Recorded::device, fake.root->bltDevices[0]);
  EXPECT_EQ(&Recorded::context, fake.root->bltContexts[0]);
}

TEST_F(BltClientTest, TheFlagsBitNeedsBothTheAdapterAndTheFamilyBit) {
  Recorded::Install();
  UpWith(8, 100);
  BltLibCreateInfo ci;
  for (ULONG adapter : {0u, 4u}) {
    for (ULONG familyFlags : {0u, 1u}) {
      fake.root->adapterFlags = (fake.root->adapterFlags & ~4u) | adapter;
      fake.root->info->familyFlags = familyFlags;
      // The record is filled again directly from the changed flags, without another bring-up. All
      // four combinations are run, and only adapter 4 with family 1 may set the bit.
      vOrrinBltFillCreateInfo(&device, &ci);
      EXPECT_EQ(adapter && familyFlags ? 1u : 0u, ci.Flags) << adapter << "/" << familyFlags;
    }
  }
}

TEST_F(BltClientTest, FamilyFiveHasNoLibraryDeviceAndNoTransferRoutine) {
  Recorded::Install();
  UpWith(3, 62);
  ASSERT_EQ(5u, fake.root->info->family);
  EXPECT_TRUE(Recorded::creates.empty());
  EXPECT_EQ(nullptr, fake.root->bltDevices[0]);
  EXPECT_EQ(nullptr, pfnOrrinBltTransfer(&scope));
  EXPECT_EQ(76u, c->registerSlots[0]);
  // Set-up still succeeds without a library device. If it reported failure here, a family that has
  // no use for the library would look like a broken one.
  EXPECT_TRUE(bOrrinBltSetup(&device));
}

TEST_F(BltClientTest, ARefusedCreationFailsSetUpAndLeavesNoRoutines) {
  Recorded::Install();
  UpWith(8, 100);
  // Set-up works on a copy of the scope with the library bindings cleared, so it attempts a new
  // creation while the device made at bring-up stays bound in the original scope.
  OrrinCallScope fresh = device;
  fresh.binding[1] = fresh.binding[2] = nullptr;
  Recorded::createAnswer = 4;
  EXPECT_FALSE(bOrrinBltSetup(&fresh));
  EXPECT_EQ(nullptr, fresh.binding[1]);
  EXPECT_EQ(nullptr, fresh.binding[2]);
  // The routine pointers live in the client, not in the scope, so the failed set-up clears them
  // for every user of this adapter. Callers have to expect null here.
  EXPECT_EQ(nullptr, c->pfnBltTransfer);
  EXPECT_EQ(nullptr, c->pfnBltTileCopy);
  EXPECT_FALSE(bOrrinBltSetup(nullptr));
}

TEST_F(BltClientTest, TeardownDestroysTheContextThenTheDeviceAndKeepsARefusedDevice) {
  Recorded::Install();
  UpWith(8, 100);
  OrrinCallScope s = device;
  ASSERT_EQ(&Recorded::device, s.binding[1]);
  // The context goes first because it was created on the device. When the library then refuses to
  // destroy the device, the binding stays, so that a later call can try again with the same
  // handle.
  Recorded::destroyDeviceAnswer = 6;
  EXPECT_TRUE(bOrrinBltDestroyContext(&s));
  EXPECT_FALSE(bOrrinBltDestroyDevice(&s));
  EXPECT_EQ(&Recorded::device, s.binding[1]) << "a device the library refuses to destroy is kept";
  Recorded::destroyDeviceAnswer = 0;
  EXPECT_TRUE(bOrrinBltDestroyDevice(&s));
  EXPECT_EQ(nullptr, s.binding[1]);
  EXPECT_TRUE(bOrrinBltDestroyDevice(&s)) << "nothing left to destroy";
  // Four calls leave three records: the context, the refused device and the device once more. The
  // last call found no binding and returned true without entering the library.
  const std::vector<BltLibHandle> order = {&Recorded::context, &Recorded::device, &Recorded::device};
  EXPECT_EQ(order, Recorded::destroyed);
}

TEST_F(BltClientTest, SubmitHandsTheWrittenDwordsOverAndAnEmptyBufferIsNotSubmitted) {
  Recorded::Install();
  UpWith(8, 100);
  Hold(16384, 0);
  // Capacity alone is not work: with no dword written there is nothing to send, and the call
  // answers false.
  EXPECT_FALSE(bOrrinBltSubmitCmdBuf(&device, nullptr, nullptr));
  uint32_t* p = pOrrinBltReserve(kHandle, 3);
  ASSERT_NE(nullptr, p);
  p[0] = 0xA1;
  p[1] = 0xB2;
  p[2] = 0xC3;
  const size_t submits = fake.services.submitted.size();
  ULONGLONG fence = 0;
  ASSERT_TRUE(bOrrinBltSubmitCmdBuf(&device, nullptr, &fence));
  ASSERT_EQ(submits + 1, fake.services.submitted.size());
  // Only the three reserved dwords are submitted, not the 16384 of the buffer.
  EXPECT_EQ((std::vector<ULONG>{0xA1, 0xB2, 0xC3}), fake.services.submitted.back());
  EXPECT_EQ(fence, c->ullLastFence);
  // Submitting gives the buffer away, so pointers from earlier reservations are dead afterwards
  // and the next reservation must take a new buffer.
  EXPECT_EQ(nullptr, c->pCmdBase);
  EXPECT_EQ(0u, c->ulCmdCapacity);
}

// The forwarders hand every argument, the scope first, to the layout object's routines.
struct LayoutRecorder {
  static inline std::vector<ULONG> args;
  static inline const OrrinCallScope* scope = nullptr;
  static ULONG Alignment(OrrinCallScope* s, ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f, ULONG g, ULONG h) {
    // Each recorder returns a value of its own, 0x400 here and 1 below, so the tests can see that
    // the routine's result is passed back unchanged.
    scope = s;
    args = {a, b, c, d, e, f, g, h};
    return 0x400;
  }
  static ULONG Descriptor(OrrinCallScope* s, ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG f, ULONG g, ULONG h,
                          OrrinSurfaceDescriptor* out) {
    scope = s;
    args = {a, b, c, d, e, f, g, h};
    out->sizeLow = 0x1234;
    return 1;
  }
};

TEST_F(BltClientTest, QueriesForwardToTheLayoutObjectAndAnswerZeroWithoutIt) {
  Recorded::Install();
  UpWith(8, 100);
  OrrinLayoutObject* object = fake.root->layoutObject;
  ASSERT_NE(nullptr, object);
  // The real routines are saved because the layout object belongs to the adapter. They are put
  // back before the test ends, so that teardown finds the object as bring-up left it.
  const auto alignment = object->alignment;
  const auto descriptor = object->descriptor;
  object->alignment = LayoutRecorder::Alignment;
  object->descriptor = LayoutRecorder::Descriptor;
  EXPECT_EQ(0x400u, ulOrrinQueryAlignment(&device, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(&device, LayoutRecorder::scope);
  EXPECT_EQ((std::vector<ULONG>{1, 2, 3, 4, 5, 6, 7, 8}), LayoutRecorder::args);
  OrrinSurfaceDescriptor d{};
  // The arguments run downwards this time, so neither a swapped pair nor values left from the
  // previous query could match.
  EXPECT_EQ(1u, ulOrrinQueryDescriptor(&device, 9, 8, 7, 6, 5, 4, 3, 2, &d));
  EXPECT_EQ((std::vector<ULONG>{9, 8, 7, 6, 5, 4, 3, 2}), LayoutRecorder::args);
  EXPECT_EQ(0x1234u, d.sizeLow);
  // Three gaps are checked and each must answer zero: a layout object without the routine, a scope
  // with nothing bound, and no scope at all.
  object->alignment = nullptr;
  object->descriptor = nullptr;
  EXPECT_EQ(0u, ulOrrinQueryAlignment(&device, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(0u, ulOrrinQueryDescriptor(&device, 1, 2, 3, 4, 5, 6, 7, 8, &d));
  object->alignment = alignment;
  object->descriptor = descriptor;
  OrrinCallScope none{};
  EXPECT_EQ(0u, ulOrrinQueryAlignment(&none, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(0u, ulOrrinQueryDescriptor(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, &d));
}

// ---- the real library build ----

TEST_F(BltClientTest, TheLibraryBuildCreatesADeviceAndContextAndDisableGivesEverythingBack) {
  // The real entries have to be in the table before bring-up, since the device and context are
  // created there.
  g_OrrinBltLib = OrrinBltLibDefaults();
  const ULONG tag = MakePoolTag("UBMM");
  UpWith(8, 100);
  EXPECT_NE(nullptr, fake.root->bltDevices[0]);
  EXPECT_NE(nullptr, fake.root->bltContexts[0]);
  EXPECT_GT(EngTestLiveAllocations(tag), 0u);
  const ULONG before = fake.root->allocationCount;
  EXPECT_GT(before, 1u) << "the library's video memory came through the client";
  // The client goes away with the adapter, so the pointer is dropped first. Otherwise TearDown
  // would try to release a command buffer through a device that no longer exists.
  c = nullptr;
  ASSERT_TRUE(bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root));
  // The disable call receives the address of the root pointer and leaves it null, so nothing after
  // this line may go through fake.root.
  EXPECT_EQ(nullptr, fake.root);
  EXPECT_EQ(0u, EngTestLiveAllocations(tag)) << "the library gave all its system memory back";
}

}  // namespace
