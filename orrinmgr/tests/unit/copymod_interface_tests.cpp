// The copy module's interface: creation checks, the slots, capabilities per chip, clones and
// destruction, the size query and the three fast copies.
#include <cstring>

#include "copymod_fixture.h"

namespace {

// Each refusal is reached with the other arguments good, so its status belongs to one check: a bad
// record or missing registers answer kBcBadArgument, a chip outside the list kBcUnsupported, a
// zero adapter word kBcNoMemory. The last two lines check that the refusals together leave no
// context in the record and no allocation behind.
TEST_F(CopyModuleTest, CreationChecksTheRecordThenTheChipThenTheAdapterWord) {
  EXPECT_EQ(kBcUnsupported, Create(30));
  EXPECT_EQ(nullptr, record.context);
  record.version = 10;
  const BcCreateInfo info{57, 0, 0, registers.data(), 0x1000};
  EXPECT_EQ(kBcBadArgument, ulBcCreate(&info, &record));
  // The version is put right before the size is broken, so the next refusal can only come from the
  // size.
  record.version = kBcInterfaceVersion;
  record.size = 84;
  EXPECT_EQ(kBcBadArgument, ulBcCreate(&info, &record));
  record.size = kBcInterfaceBytes;
  const BcCreateInfo noRegisters{57, 0, 0, nullptr, 0x1000};
  EXPECT_EQ(kBcBadArgument, ulBcCreate(&noRegisters, &record));
  EXPECT_EQ(kBcNoMemory, Create(57, 0, 0));
  EXPECT_EQ(nullptr, record.context);
  EXPECT_EQ(liveBefore, EngTestLiveAllocations(kBcTag));
}

TEST_F(CopyModuleTest, EverySupportedChipGetsATaggedContextAndTheSlotList) {
  // The range runs past 65, the last supported chip, and crosses the gaps at 30 to 43, 47 to 51
  // and 64, so a run that starts or ends one chip off is caught.
  for (ULONG chip = 0; chip < 80; ++chip) {
    const bool supported = (chip >= 26 && chip <= 29) || (chip >= 44 && chip <= 46) || (chip >= 52 && chip <= 63) ||
                           chip == 65;
    EXPECT_EQ(supported, bBcChipSupported(chip) != FALSE) << chip;
    ASSERT_EQ(supported ? kBcOk : kBcUnsupported, Create(chip)) << chip;
    if (supported) {
      // A context costs exactly one tagged allocation, because its caps, writer and program cache
      // are embedded in the same block. A separate allocation for one of them would break this
      // count and the clone test's.
      EXPECT_EQ(liveBefore + 1, EngTestLiveAllocations(kBcTag));
      vBcDestroyByInterface(&record);
      EXPECT_EQ(liveBefore, EngTestLiveAllocations(kBcTag)) << chip;
    }
  }
  ASSERT_EQ(kBcOk, Create(57, 3));
  const BcContext* c = Context();
  EXPECT_EQ(kBcContextTag, c->tag);
  EXPECT_EQ(57u, c->chipCode);
  EXPECT_EQ(3u, c->chipRevision);
  // The three pointers lead back into the context's own block, so they hold only for this context.
  // A bytewise copy of it would still point at the original.
  EXPECT_EQ(&c->embeddedCaps, c->caps);
  EXPECT_EQ(&c->embeddedWriter, c->writer);
  EXPECT_EQ(&c->embeddedCache, c->programCache);
  EXPECT_EQ(nullptr, c->parent);
  EXPECT_NE(nullptr, record.pfnBcTileCopy);
  EXPECT_NE(nullptr, record.pfnBcSurfaceSize);
  EXPECT_EQ(ulBcCopy2D, record.pfnBcCopy2D);
  EXPECT_EQ(ulBcFill2D, record.pfnBcFill2D);
  EXPECT_EQ(ulBcCloneContext, record.pfnBcCloneContext);
  EXPECT_EQ(vBcDestroyContext, record.pfnBcDestroyContext);
  EXPECT_EQ(nullptr, record.empty11);
  EXPECT_EQ(nullptr, record.empty21);
  for (void* p : record.empty14) EXPECT_EQ(nullptr, p);
  for (BcOperationSlot slot : record.unsupported) {
    // An unsupported operation has a callable stub rather than a null slot, so a caller can call
    // it without a test. The stub must answer even when the request is null.
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(kBcUnsupported, slot(nullptr, &submission, &cmd, &bytes));
  }
}

TEST_F(CopyModuleTest, CapabilitiesFollowChipRevisionAndTheVertexControlRegister) {
  // The register is read when the context is created, so it is set before the loop. 0x2B is 10
  // 1011 in binary; without bit 5 it is 0x0B, and with bit 4 it becomes the 0x1B expected below.
  registers[kBcVapControlRegister] = 0x2B;  // bit 5 cleared, bit 4 set
  struct Row {
    ULONG chip, revision;
    ULONG nibbleA, alphaTail, repeatDepth, colorPitch, scissorTail, secondGen, slots, fpGen, noVp, nibbleB;
  };
  // Some chips appear with several revisions because the revision alone changes a capability. Chip
  // 62 has an alpha tail of 2 and the repeated depth write at revision 5 but not at 40 or 71, and
  // chip 44 needs the colour pitch workaround at revision 1 but not at 2.
  const Row rows[] = {
      {62, 5, 5, 2, 1, 0, 1, 1, 1024, 3, 0, 12},  {62, 40, 2, 0, 0, 0, 1, 1, 1024, 3, 0, 12},
      {62, 71, 5, 0, 0, 0, 1, 1, 1024, 3, 0, 12}, {44, 1, 4, 0, 0, 1, 0, 0, 256, 1, 0, 12},
      {44, 2, 4, 0, 0, 0, 0, 0, 256, 1, 0, 12},   {26, 0, 4, 0, 0, 0, 1, 0, 256, 1, 1, 5},
      {29, 0, 4, 0, 0, 0, 1, 0, 256, 2, 1, 12},   {57, 0, 6, 0, 0, 0, 1, 0, 256, 2, 0, 12},
      {60, 0, 8, 0, 0, 0, 1, 1, 1024, 3, 0, 12},  {52, 9, 4, 0, 0, 0, 1, 0, 256, 1, 0, 12},
      {55, 0, 4, 0, 0, 0, 0, 0, 256, 1, 0, 12},   {65, 0, 4, 0, 0, 0, 1, 0, 256, 2, 1, 12},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(kBcOk, Create(r.chip, r.revision)) << r.chip;
    const BcChipCaps& k = *Context()->caps;
    const auto at = [&] { return ::testing::Message() << "chip " << r.chip << " revision " << r.revision; };
    EXPECT_EQ(0x1Bu, k.vapControlBase) << at();
    EXPECT_EQ(r.nibbleA, k.vapCntlNibbleA) << at();
    EXPECT_EQ(r.nibbleB, k.vapCntlNibbleB) << at();
    EXPECT_EQ(r.alphaTail, k.alphaTail) << at();
    EXPECT_EQ(r.repeatDepth, k.repeatDepthWrite) << at();
    EXPECT_EQ(r.colorPitch, k.colorPitchWorkaround) << at();
    EXPECT_EQ(r.scissorTail, k.scissorTail) << at();
    EXPECT_EQ(r.secondGen, k.secondShaderGen) << at();
    // The texture size extension has no column of its own: in each row it must equal the second
    // shader generation flag.
    EXPECT_EQ(r.secondGen, k.texSizeExtension) << at();
    EXPECT_EQ(r.slots, k.vertexProgramSlots) << at();
    EXPECT_EQ(r.fpGen, k.fpGeneration) << at();
    EXPECT_EQ(r.noVp, k.noVertexProgram) << at();
    EXPECT_EQ(0u, k.studioRangeYuv) << at();
    EXPECT_EQ(1u, k.vapModeBase) << at();
    vBcDestroyByInterface(&record);
  }
}

TEST_F(CopyModuleTest, AClonedContextCopiesCapsAndRecordsItsParent) {
  ASSERT_EQ(kBcOk, Create(62, 5));
  void* clone = nullptr;
  ASSERT_EQ(kBcOk, record.pfnBcCloneContext(record.context, &clone));
  auto* c = static_cast<BcContext*>(clone);
  EXPECT_EQ(Context(), c->parent);
  // The caps are equal by value but live in the clone's own block, as the next two checks show.
  // Pointers shared with the parent would dangle once the parent is destroyed.
  EXPECT_EQ(0, std::memcmp(Context()->caps, c->caps, sizeof(BcChipCaps)));
  EXPECT_EQ(&c->embeddedCaps, c->caps);
  EXPECT_EQ(&c->embeddedWriter, c->writer);
  EXPECT_EQ(62u, c->chipCode);
  EXPECT_EQ(liveBefore + 2, EngTestLiveAllocations(kBcTag));
  // Destroying the clone frees only the clone. The parent still counts as one allocation and stays
  // in the record.
  record.pfnBcDestroyContext(clone);
  EXPECT_EQ(liveBefore + 1, EngTestLiveAllocations(kBcTag));
}

TEST_F(CopyModuleTest, AContextWithoutItsTagIsIgnoredByDestroyAndRefusedByClone) {
  ASSERT_EQ(kBcOk, Create(57));
  BcContext* c = Context();
  c->tag = 0;
  vBcDestroyByInterface(&record);
  EXPECT_EQ(liveBefore + 1, EngTestLiveAllocations(kBcTag)) << "an untagged context is not freed";
  // The non-null start value shows that a refused clone clears the caller's pointer instead of
  // leaving it as it was.
  void* clone = reinterpret_cast<void*>(1);
  EXPECT_EQ(kBcBadArgument, ulBcCloneContext(c, &clone));
  EXPECT_EQ(nullptr, clone);
  c->tag = kBcContextTag;  // the fixture frees it
}

TEST_F(CopyModuleTest, ASecondDestroyThroughTheRecordDoesNotReachTheFreedContext) {
  ASSERT_EQ(kBcOk, Create(57));
  vBcDestroyByInterface(&record);
  EXPECT_EQ(nullptr, record.context);
  EXPECT_EQ(liveBefore, EngTestLiveAllocations(kBcTag));
  vBcDestroyByInterface(&record);  // the fixture's own destroy does this too
}

TEST_F(CopyModuleTest, ACloneThatCannotBeAllocatedAnswersOutOfMemory) {
  ASSERT_EQ(kBcOk, Create(57));
  // The failure is armed only after Create, so it meets the clone's allocation and not the first
  // context's.
  EngTestFailAllocation(kBcTag, 0);
  void* clone = reinterpret_cast<void*>(1);
  EXPECT_EQ(kBcNoMemory, ulBcCloneContext(record.context, &clone));
  EngTestClearAllocationFailure();
  EXPECT_EQ(nullptr, clone);
}

TEST_F(CopyModuleTest, TheSizeQueryChecksVersionsAndSizesByElementBits) {
  ASSERT_EQ(kBcOk, Create(57));
  BcSizeQuery q{1, 0x1, 21, 100, 30, 0, 4};  // 4-byte elements, macro and micro tiles
  BcSizeReply r{1, {}};
  // 100 elements of 4 bytes are 400, rounded up to a pitch of 512; 30 rows round up to 32; 512
  // times 32 is 16384, already a multiple of the 4096 alignment.
  ASSERT_TRUE(record.pfnBcSurfaceSize(record.context, &q, &r));
  EXPECT_EQ(512u, r.surface.pitch);  // 400 bytes rounded up to 256
  EXPECT_EQ(32u, r.surface.rows);    // 16-row tiles
  EXPECT_EQ(4096u, r.surface.alignment);
  EXPECT_EQ(16384u, r.surface.size);
  // One field at a time is made wrong and then put right again, so each refusal has a single
  // cause. The reply's version is checked as well as the query's.
  q.version = 2;
  EXPECT_FALSE(bBcSurfaceSize(record.context, &q, &r));
  q.version = 1;
  r.version = 0;
  EXPECT_FALSE(bBcSurfaceSize(record.context, &q, &r));
  r.version = 1;
  q.format = 66;  // no element size
  EXPECT_FALSE(bBcSurfaceSize(record.context, &q, &r));
  q.format = 21;
  q.placementFlags = 0x8;  // no placement that sizes
  EXPECT_FALSE(bBcSurfaceSize(record.context, &q, &r));
}

// ---- fast copies ----

TEST(BcFastCopies, SseAlignedCopyCutsHeadBlocksAndTail) {
  // The head is 16 minus the address's low four bits, so an aligned destination still gives a full
  // 16 bytes. Of 513 bytes, 497 remain: three blocks of 128 are 384, and the tail is 113.
  const BcCopyPlan p = BcSseAlignedPlan(0x1000, 513);
  EXPECT_EQ(16u, p.head);
  EXPECT_EQ(3u, p.blocks);
  EXPECT_EQ(128u, p.block);
  EXPECT_EQ(113u, p.tail);
  // Blocks start above 512 bytes; at 512 the whole copy is tail.
  const BcCopyPlan small = BcSseAlignedPlan(0x1000, 512);
  EXPECT_EQ(0u, small.blocks);
  EXPECT_EQ(512u, small.tail);
  EXPECT_EQ(9u, BcSseAlignedPlan(0x1007, 1000).head);
}

TEST(BcFastCopies, SseAndStreamPlansAlignTheDestinationWhereThePartsSay) {
  // This plan aligns to 32: 0x1005 is 5 past a boundary, so the head is 27. The remaining 973
  // bytes make seven blocks and a tail of 77.
  const BcCopyPlan sse = BcSsePlan(0x1005, 1000);
  EXPECT_EQ(27u, sse.head);
  EXPECT_EQ((1000u - 27) / 128, sse.blocks);
  EXPECT_EQ((1000u - 27) % 128, sse.tail);
  EXPECT_EQ(511u, BcSsePlan(0x1005, 511).tail);
  EXPECT_EQ(0u, BcSsePlan(0x1005, 511).blocks);
  EXPECT_EQ(63u, BcStreamPlan(0x1003, 63).tail);
  // The stream plan aligns to 8, so 0x1003 needs 5 bytes, and it starts to align at 64 bytes.
  EXPECT_EQ(5u, BcStreamPlan(0x1003, 64).head);
  EXPECT_EQ(0u, BcStreamPlan(0x1003, 40000).head) << "32769 to 65536 bytes skip the alignment";
  EXPECT_EQ(5u, BcStreamPlan(0x1003, 65537).head);
}

TEST(BcFastCopies, EveryCopyMovesExactlyItsBytesAtEveryAlignment) {
  using Copy = void* (*)(void*, const void*, ULONG);
  const Copy copies[] = {pBcCopyStream, pBcCopySse, pBcCopySseAligned};
  // Counts across every threshold: small, SSE, stream blocks, non-temporal and grouped stream copies.
  const ULONG counts[] = {0, 3, 63, 64, 511, 512, 513, 4096, 40000, 70000, 1024 * 64 + 9, 3152 * 64 + 77};
  std::vector<BYTE> source(3152 * 64 + 200), destination(source.size() + 64);
  // The factor 13 gives a pattern that repeats every 256 bytes; adding i >> 9 changes it every
  // 512, so a block fetched from the wrong place does not match by chance.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i * 13 + (i >> 9));
  for (Copy copy : copies) {
    for (ULONG count : counts) {
      // The source is shifted by only the low two bits, so shift 5 pairs a destination offset of 5
      // with a source offset of 1, and 16 pairs with 0. The two sides are thus also tried at
      // unlike alignments.
      for (ULONG shift : {0u, 1u, 5u, 16u}) {
        std::fill(destination.begin(), destination.end(), 0xA5);
        BYTE* d = destination.data() + shift;
        ASSERT_EQ(d, copy(d, source.data() + (shift & 3), count));
        ASSERT_EQ(0, std::memcmp(d, source.data() + (shift & 3), count)) << count << " shift " << shift;
        // Bytes before the destination must keep their filler, which catches a head that is
        // aligned downwards.
        for (ULONG i = 0; i < shift; ++i) ASSERT_EQ(0xA5, destination[i]);
        ASSERT_EQ(0xA5, d[count]) << "one byte past " << count;
      }
    }
  }
}

}  // namespace
