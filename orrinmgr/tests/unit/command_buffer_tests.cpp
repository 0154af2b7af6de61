// Command buffers through the kernel services (104- and 64-byte records) and the engine interface, for
// the device's own buffer and for allocations, with the placeholder and the bounded busy retry.
#include <gtest/gtest.h>

#include "eng/eng_test.h"
#include "orrin_fixture.h"
#include "sim/command_processor.h"

namespace {

// Buffers are obtained, submitted and released through one call scope, and the results are read in
// two places: the binding b for the device's own buffer, and the record the fake service last
// received. As b points at the live binding, its fields change with each call.
struct OrrinBufferTest : CoreTest {
  OrrinCallScope s;
  OrrinKernelBinding* b = nullptr;
  // Virtual time has to be on before a busy service is retried, so that the waits between attempts
  // cost no real time. TearDown turns it off again before the base fixture goes.
  void SetUp() override {
    CoreTest::SetUp();
    EngTestSetVirtualTime(true);
    BringUp(false);
    s = Scope();
    b = fake.root->bindings[0];
  }
  void TearDown() override {
    EngTestSetVirtualTime(false);
    CoreTest::TearDown();
  }
  // This refers to the latest record for the slot. A test that needs the words after further calls
  // takes a copy.
  const std::vector<ULONG>& Record(ULONG slot) { return fake.services.Last(slot)->words; }
  // A client context of the kind, with its own queue.
  OrrinCallScope ClientScope(ULONG kind, ULONG contextFlags) {
    const OrrinContextRequest request{12, kind, 0};
    OrrinContext* c = pOrrinNewContext(&s, &request);
    c->contextFlags = contextFlags | (kind ? kContextNotKind0 : 0);
    c->queueIdentity = 0x4444;
    // The memory operations are chosen from contextFlags, so they have to be installed after the
    // flags are set. The queue value 0x4444 lets a test tell this context's queue from the
    // device's.
    vOrrinInstallMemOps(c);
    OrrinCallScope client = s;
    client.context = c;
    return client;
  }
  // The request is 128 bytes, with its own size in the first word and the buffer's size as a
  // 64-bit value at offset 96. Copying the bytes in avoids placing a wider type over a byte array.
  OrrinAllocation* CommandBuffer(ULONG size) {
    BYTE request[128] = {};
    const ULONG words[2] = {128, 0};
    std::memcpy(request, words, sizeof words);
    const ULONGLONG wide = size;
    std::memcpy(request + 96, &wide, sizeof wide);
    return pOrrinNewAllocation(s.pair, request, 8);
  }
};

TEST_F(OrrinBufferTest, TheDeviceBufferThroughTheSecondRevisionRecords) {
  void* address = nullptr;
  // The device's context is refused without the kernel-address argument, and the zero call count
  // shows that the service was not asked.
  EXPECT_EQ(kOrrinWrongKind, ulOrrinGetCommandBuffer(&s, 0x2000, 0, 0, &address, nullptr));
  EXPECT_EQ(0u, fake.services.Count(kSlotGetBuffer));
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x2000, 1, 0, &address, nullptr));
  const std::vector<ULONG> get = Record(kSlotGetBuffer);
  EXPECT_EQ(104u, get[0]);
  EXPECT_EQ(b->deviceQueue, get[2]);
  EXPECT_EQ(0x2000u, get[5]);
  EXPECT_EQ(0u, get[13] & 0x800);
  ASSERT_NE(nullptr, address);
  EXPECT_EQ(address, b->bufferAddress);
  EXPECT_EQ(0x2000u, b->bufferCapacity);
  EXPECT_EQ(0u, b->bufferKind);
  EXPECT_EQ(1u, fake.services.buffers.count(b->bufferHandle));

  // The GPU mask goes out only with the adapter's feature bit 0x40000.
  fake.root->gpuMask = 0x3;
  // Bits 3 to 10 ask for GPU mask 0xFF while the adapter has 0x3. Once the feature bit is set, the
  // record carries 0x3.
  const ULONG flags = 0x6 | (0xFF << 3);
  ULONGLONG stamp = 0;
  // The count given here, 0x100, goes into word 5. ulOrrinSubmitCommandBuffer takes no count and
  // sends the whole capacity, 0x2000.
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitBytes(&s, &flags, 0, nullptr, 0x100, &stamp));
  std::vector<ULONG> submit = Record(kSlotSubmitBuffer);
  EXPECT_EQ(0x4001800u, submit[1]);
  EXPECT_EQ(0x100u, submit[5]);
  EXPECT_EQ(reinterpret_cast<ULONG>(address), submit[8]);
  EXPECT_EQ(0x2000u, submit[13]);
  EXPECT_EQ(0u, submit[14]);
  EXPECT_EQ(fake.services.lastFence, stamp);
  EXPECT_EQ(stamp, b->lastFence);
  EXPECT_EQ(0x2000u, b->bufferCapacity);  // given back after the call

  fake.root->info->featureWord |= 0x40000;
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitCommandBuffer(&s, &flags, 0, nullptr, &stamp));
  submit = Record(kSlotSubmitBuffer);
  EXPECT_EQ(0x3u, submit[14]);
  EXPECT_EQ(0x2000u, submit[5]);
  // Null flags are accepted and leave the base value 0x1800 in word 1, with word 13 zero.
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitCommandBuffer(&s, nullptr, 0, nullptr, &stamp));
  EXPECT_EQ(0x1800u, Record(kSlotSubmitBuffer)[1]);
  EXPECT_EQ(0u, Record(kSlotSubmitBuffer)[13]);
}

TEST_F(OrrinBufferTest, FirstRevisionRecordsAre64BytesWithoutTheGpuMask) {
  // Clearing the flag has no effect on records until the memory operations are installed again.
  // The feature bit is set too, so the zero in word 14 comes from the older record and not from a
  // missing feature.
  s.context->contextFlags &= ~kContextSecondBufferRevision;
  vOrrinInstallMemOps(s.context);
  fake.root->info->featureWord |= 0x40000;
  void* address = nullptr;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x400, 1, 0, &address, nullptr));
  EXPECT_EQ(64u, Record(kSlotGetBuffer)[0]);
  const ULONG flags = 0x4 | (1 << 3);
  ULONGLONG stamp = 0;
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitCommandBuffer(&s, &flags, 0, nullptr, &stamp));
  const std::vector<ULONG> submit = Record(kSlotSubmitBuffer);
  ASSERT_EQ(16u, submit.size());
  // This buffer holds only 0x400 bytes, so the 0x2000 follows from the submit flags and not from
  // the capacity.
  EXPECT_EQ(0x2000u, submit[11]);
  EXPECT_EQ(0u, submit[14]);
}

TEST_F(OrrinBufferTest, ReleaseHandsTheBufferBackAndAnEmptyOneIsANoOp) {
  // Nothing has been obtained yet, so the release succeeds without asking the service.
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 0, nullptr));
  EXPECT_EQ(0u, fake.services.Count(kSlotReleaseBuffer));
  void* address = nullptr;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x100, 1, 0, &address, nullptr));
  // Saved first because the release sets the binding's handle to zero.
  const ULONG handle = b->bufferHandle;
  ASSERT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 0, nullptr));
  EXPECT_EQ(handle, Record(kSlotReleaseBuffer)[3]);
  EXPECT_EQ(reinterpret_cast<ULONG>(address), Record(kSlotReleaseBuffer)[8]);
  EXPECT_TRUE(fake.services.buffers.empty());
  EXPECT_EQ(nullptr, b->bufferAddress);
  EXPECT_EQ(0u, b->bufferHandle);
}

TEST_F(OrrinBufferTest, ABusyGetIsAskedAgainButNotForEver) {
  // Three busy answers and then a success make four calls, and the caller sees only the success.
  fake.services.slots[kSlotGetBuffer].busy = 3;
  void* address = nullptr;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x100, 1, 0, &address, nullptr));
  EXPECT_EQ(4u, fake.services.Count(kSlotGetBuffer));
  EXPECT_NE(pOrrinPlaceholderBuffer(), address);

  // More busy answers than the retry will sit through. The bounds 1 and 1000 prove that it repeats
  // and that it stops, without fixing the exact number of attempts.
  fake.services.slots[kSlotGetBuffer].busy = 100000;
  const size_t before = fake.services.Count(kSlotGetBuffer);
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x100, 1, 0, &address, nullptr));
  const size_t asked = fake.services.Count(kSlotGetBuffer) - before;
  EXPECT_GT(asked, 1u);
  EXPECT_LT(asked, 1000u);
  // The owner writes into the placeholder; its submission reports the loss instead of a fence.
  EXPECT_EQ(pOrrinPlaceholderBuffer(), address);
  EXPECT_EQ(address, b->bufferAddress);
  EXPECT_EQ(0u, b->bufferHandle);
  const size_t submits = fake.services.Count(kSlotSubmitBuffer);
  // Preset to 7 so that the zero afterwards shows it was written. A count equal to the
  // placeholder's size passes the size check and reports the lost buffer; one byte more fails that
  // check instead.
  ULONGLONG stamp = 7;
  EXPECT_EQ(kOrrinCreateFailed, ulOrrinSubmitBytes(&s, nullptr, 0, nullptr, kOrrinPlaceholderBytes, &stamp));
  EXPECT_EQ(0u, stamp);
  EXPECT_EQ(kOrrinFailure, ulOrrinSubmitBytes(&s, nullptr, 0, nullptr, kOrrinPlaceholderBytes + 1, &stamp));
  EXPECT_EQ(submits, fake.services.Count(kSlotSubmitBuffer));
  // Nothing of the driver's is held: the release sends nothing.
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 0, nullptr));
  EXPECT_EQ(0u, fake.services.Count(kSlotReleaseBuffer));
}

TEST_F(OrrinBufferTest, ClientContextsByKindAndKernelAddressFlag) {
  OrrinCallScope kind1 = ClientScope(1, kContextSecondBufferRevision);
  OrrinAllocation* a = CommandBuffer(0x1000);
  void* address = nullptr;
  // A kind-1 context needs the kernel-address argument just as the device does, while the kind-0
  // context below may go without it.
  EXPECT_EQ(kOrrinWrongKind, ulOrrinGetCommandBuffer(&kind1, 0x1000, 0, 0, &address, a));

  OrrinCallScope kind0 = ClientScope(0, kContextSecondBufferRevision);
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&kind0, 0x1000, 0, 0, &address, a));
  EXPECT_EQ(0x4444u, Record(kSlotGetBuffer)[2]);
  EXPECT_EQ(0u, Record(kSlotGetBuffer)[13] & 0x800);
  // Without that argument the address is a user address. It is stored in mappedAddress and flagged
  // as such, while cpuAddress stays null.
  EXPECT_EQ(address, a->current.mappedAddress);
  EXPECT_EQ(nullptr, a->current.cpuAddress);
  EXPECT_EQ(kBlockUserAddress, a->current.flags & kBlockUserAddress);
  EXPECT_EQ(0x1000u, a->current.size);
  EXPECT_NE(0u, a->current.mmObject);
  ASSERT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&kind0, 0, a));
  // The release has to find the address in mappedAddress here, because cpuAddress is null for this
  // buffer.
  EXPECT_EQ(reinterpret_cast<ULONG>(address), Record(kSlotReleaseBuffer)[8]);

  // With the kernel-address flag a kind-0 context asks for the mapping too.
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&kind0, 0x1000, 1, 0, &address, a));
  EXPECT_EQ(0x800u, Record(kSlotGetBuffer)[13] & 0x800);
  EXPECT_EQ(address, a->current.cpuAddress);
  // The submission checks the count against the allocation's capacity.
  ULONGLONG stamp = 0;
  EXPECT_EQ(kOrrinFailure, ulOrrinSubmitBytes(&kind0, nullptr, 0, a, 0x1001, &stamp));
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitBytes(&kind0, nullptr, 0, a, 0x800, &stamp));
  EXPECT_EQ(0x800u, Record(kSlotSubmitBuffer)[5]);
  EXPECT_NE(0u, stamp);
  // A system allocation of a kind-1 context goes through the device's queue.
  a->stateFlags |= kAllocSystemKind1;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&kind1, 0x1000, 1, 0, &address, a));
  EXPECT_EQ(b->deviceQueue, Record(kSlotGetBuffer)[2]);
  const OrrinReleaseRequest release{12, 0, a->handle};
  ulOrrinReleaseAllocation(&s, &release);
}

TEST_F(OrrinBufferTest, EngineBuffersOfKindOneAndTwo) {
  void* address = nullptr;
  fake.services.engineGet.busy = 2;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x800, 1, 1, &address, nullptr));
  // The engine interface counts in dwords: 0x800 bytes are sent as 0x200. The 4 in word 3 goes
  // with kind 1, and kind 2 sends 0 there.
  EXPECT_EQ((std::vector<ULONG>{32, b->deviceQueue, 0x200, 4, 0, 0, 0, 0}), fake.services.engineRequest);
  EXPECT_EQ(address, b->bufferAddress);
  EXPECT_EQ(1u, b->bufferKind);

  fake.root->info->featureWord |= 0x40000;
  fake.root->gpuMask = 0x1;
  const ULONG flags = (1u << 3) | 0x1800;
  ULONGLONG stamp = 0;
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitBytes(&s, &flags, 1, nullptr, 0x40, &stamp));
  // This is a reference to the fake's one engine request, so the next engine call overwrites what
  // it shows.
  const std::vector<ULONG>& r = fake.services.engineRequest;
  EXPECT_EQ(176u, r[0]);
  EXPECT_EQ(b->deviceQueue, r[4]);
  EXPECT_EQ(1u, r[5]);
  EXPECT_EQ(4u, r[8]);
  EXPECT_EQ(0xCu, r[12]);
  EXPECT_EQ(reinterpret_cast<ULONG>(address), r[14]);  // flag bit 12: the address, not the handle
  // 0x40 bytes submitted are 0x10 dwords, the same unit as in the get.
  EXPECT_EQ(0x10u, r[16]);
  EXPECT_EQ(fake.services.lastFence, stamp);
  EXPECT_EQ(stamp, b->lastFence);

  // A refused release answers 1 and keeps the buffer for a later try.
  fake.services.engineRelease.fail = 5;
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 1, nullptr));
  EXPECT_EQ(address, b->bufferAddress);
  fake.services.engineRelease.fail = 0;
  // The kind comes from the argument and not from the binding, so the buffer obtained as kind 1
  // can be given back as kind 2. This time the engine agrees and the binding is cleared.
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 2, nullptr));
  EXPECT_EQ(0u, fake.services.engineRequest[3]);  // kind 2: no 4
  EXPECT_EQ(nullptr, b->bufferAddress);

  // A failed engine get says so, and leaves the placeholder to write into.
  fake.services.engineGet.fail = 1;
  EXPECT_EQ(kOrrinCreateFailed, ulOrrinGetCommandBuffer(&s, 0x800, 1, 1, &address, nullptr));
  EXPECT_EQ(pOrrinPlaceholderBuffer(), address);
}

// A kind-1 buffer (accel3d's second command buffer) is the DMA engine's: submitted through the
// engine interface it runs on the processor's DMA engine, and its fence is the processor's stamp.
TEST_F(OrrinBufferTest, AKindOneBufferRunsOnTheDmaEngine) {
  std::vector<ULONG> memory(4, 0);
  sim::CommandProcessor processor;
  // The processor sees a window of 16 bytes at 0x40000000, mapped onto the four words above. An
  // access that runs past the window gets null.
  processor.SetMemory([&](ULONGLONG gpu, ULONG bytes) -> void* {
    return gpu >= 0x40000000 && gpu + bytes <= 0x40000010 ? &memory[(gpu - 0x40000000) / 4] : nullptr;
  });
  fake.services.processor = &processor;
  void* address = nullptr;
  ASSERT_EQ(kOrrinOk, ulOrrinGetCommandBuffer(&s, 0x800, 1, 1, &address, nullptr));
  // The second word is the target address: 0x40000008 is 8 bytes into the window, so the signal
  // appears in memory[2].
  const ULONG signal[3] = {0x50600000, 0x40000008, 0};
  std::memcpy(address, signal, sizeof signal);
  const ULONG flags = 0x1800;
  ULONGLONG stamp = 0;
  ASSERT_EQ(kOrrinOk, ulOrrinSubmitBytes(&s, &flags, 1, nullptr, sizeof signal, &stamp));
  ASSERT_EQ(1u, processor.Consumed().size());
  EXPECT_EQ(sim::CommandProcessor::dma, processor.Consumed()[0].engine);
  EXPECT_EQ(processor.LastStamp(), stamp);
  EXPECT_EQ(1u, memory[2]) << "the DMA engine signalled";
  // The message is evaluated only when the check fails, so the first fault is never read from an
  // empty list.
  EXPECT_TRUE(processor.Model().Faults().empty()) << processor.Model().Faults()[0].text;
  EXPECT_TRUE(bOrrinBufferFenceReached(&s, 1, stamp));
  EXPECT_FALSE(bOrrinBufferFenceReached(&s, 1, stamp + 1));
  // The processor is a local while the fake lives on into TearDown, so the pointer must be dropped
  // before this scope ends.
  fake.services.processor = nullptr;
}

TEST_F(OrrinBufferTest, NextBufferAddressAfterASubmission) {
  OrrinAllocation* a = CommandBuffer(0x1000);
  // An allocation with this flag already has its address, so that address is returned without a
  // get. 0x5000 is only compared and never read from.
  a->current.flags = kBlockClientCommands;
  a->current.cpuAddress = reinterpret_cast<void*>(0x5000);
  const size_t gets = fake.services.Count(kSlotGetBuffer);
  EXPECT_EQ(0x5000u, ullOrrinNextBufferAddress(a, &s));
  EXPECT_EQ(gets, fake.services.Count(kSlotGetBuffer));

  // An empty placement has no address to hand on, so the call obtains a new buffer with exactly
  // one get.
  a->current = OrrinPlacement{};
  const ULONGLONG next = ullOrrinNextBufferAddress(a, &s);
  EXPECT_EQ(gets + 1, fake.services.Count(kSlotGetBuffer));
  EXPECT_EQ(reinterpret_cast<ULONG>(a->current.cpuAddress), next);
  EXPECT_NE(0u, next);
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseCommandBuffer(&s, 0, a));
  // The client is never handed the placeholder.
  fake.services.slots[kSlotGetBuffer].fail = 4;
  EXPECT_EQ(0u, ullOrrinNextBufferAddress(a, &s));
  const OrrinReleaseRequest release{12, 0, a->handle};
  ulOrrinReleaseAllocation(&s, &release);
}

}  // namespace
