/*
 * Feeds hand-built command buffers to the GPU model and checks what they leave in registers,
 * memory, draw records, counters and faults. A test joins packets into one word list, runs it
 * through the fixture, and reads the results back from the model or from the placed block. Within
 * a test, registers, counters, faults and memory carry over from one run to the next, so later
 * expectations depend on earlier runs and some steps clear the faults first. GoogleTest builds a
 * new fixture for each test, so nothing carries over between tests.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "gpu_test_support.h"

namespace sim::gpu {
namespace {

using test::Cat;
using test::GpuFixture;
using test::Type0;
using test::Type3;

class GpuPackets : public GpuFixture {};
// The family is fixed when the model is constructed, so family 6 needs its own fixture class.
class Family6Packets : public GpuFixture {
 protected:
  Family6Packets() : GpuFixture(6) {}
};

// Each register-setting packet as the writers form it, and the bank entry it lands in.
TEST_F(GpuPackets, EachSetPacketWritesItsBankAtTheOffsetItCarries) {
  // The first payload word is an offset within the bank, not a register number; the values after
  // it fill consecutive entries. ALU constant 226 starts at entry 904 because each constant takes
  // four words.
  struct Row {
    const char* what;
    std::vector<ULONG> packet;
    Bank bank;
    ULONG index;
    std::vector<ULONG> values;
  } rows[] = {
      {"engine-idle wait register", Type3(0x68, {0x10, 0x8000}), Bank::config, 0x10, {0x8000}},
      {"border colours after their index", Type3(0x68, {0x901, 1, 2, 3, 4}), Bank::config, 0x901, {1, 2, 3, 4}},
      {"colour target 0 info", Type3(0x69, {0x31C, 0}), Bank::context, 0x31C, {0}},
      {"depth control", Type3(0x69, {0x200, 0x77}), Bank::context, 0x200, {0x77}},
      {"ALU constant 226", Type3(0x6A, {904, 0x3F800000, 0, 0, 0x40000000}), Bank::alu, 904,
       {0x3F800000, 0, 0, 0x40000000}},
      {"both boolean words", Type3(0x6B, {0, 0xF0, 0x0F}), Bank::boolean, 0, {0xF0, 0x0F}},
      {"loop constant 32: count 5, start 7, step 1", Type3(0x6C, {32, 0x01007005}), Bank::loop, 32, {0x01007005}},
      {"fetch resource slot 0", Type3(0x6D, {7936, 1, 2, 3, 4, 5, 6, 7, 8}), Bank::resource, 7936,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"vertex sampler 0", Type3(0x6E, {54, 9, 8, 7}), Bank::sampler, 54, {9, 8, 7}},
      {"both control constants", Type3(0x6F, {0, 0x11, 0x22}), Bank::control, 0, {0x11, 0x22}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(Run(r.packet)) << FaultTexts();
    for (size_t i = 0; i < r.values.size(); ++i) EXPECT_EQ(gpu.Registers().Get(r.bank, r.index + i), r.values[i]);
  }
  // The same entries are read by register number: config offset 0x10 is 0x2010, and context offset
  // 0x200 is 0xA200.
  EXPECT_EQ(gpu.Registers().Reg(0x2010), 0x8000u);
  EXPECT_EQ(gpu.Registers().Reg(0xA31C), 0u);
  EXPECT_EQ(gpu.Registers().Reg(0xA200), 0x77u);
}

TEST_F(GpuPackets, TypeZeroWritesReachConfigRegistersByTheirDwordNumber) {
  // 0x1AC2 lies below the config bank's start at 0x2000, yet a type-0 write to it must also be
  // accepted.
  ASSERT_TRUE(Run(Cat({Type0(0x2010, {0x8000, 0x1234}), Type0(0x1AC2, {0x00EC0008})}))) << FaultTexts();
  EXPECT_EQ(gpu.Registers().Reg(0x2010), 0x8000u);
  EXPECT_EQ(gpu.Registers().Reg(0x2011), 0x1234u) << "a type-0 packet writes consecutive registers";
}

// The perf counters' select words outside the banks: the memory-channel select by a type-0 write,
// the DMA engine's by a config-register packet past the config bank; the word beside it is no register.
TEST_F(GpuPackets, PerfSelectWordsOutsideTheBanksAreWritable) {
  // Offset 0x140E is past the config bank's 0xB00 entries. The unsigned 0x156A - 0x2000 wraps to
  // 0xFFFFF56A, and adding 0x2000 wraps it back to register 0x156A.
  ASSERT_TRUE(Run(Cat({Type0(0x800, {0x1F}), Type3(0x68, {0x340E - 0x2000, 0x202}),
                       Type3(0x68, {0x156Au - 0x2000u, 3})})))
      << FaultTexts();
  EXPECT_FALSE(Run(Type3(0x68, {0x340F - 0x2000, 1})));
  ASSERT_FALSE(gpu.Faults().empty());
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::unknownRegister);
}

// The preamble names each kind's shadow area with an empty load; writes then reach it, and a
// later load restores what was written: the GPU's own copy is the oracle.
TEST_F(GpuPackets, ShadowedWritesReachTheAreaAndALoadRestoresThem) {
  const ULONG ctxArea = kLow + 0x1000, loopArea = kLow + 0x3000;
  // The low bits 0x12 are bits 1 and 4, which turn on the context and loop kinds. The loads carry
  // a count of 0, so they only name the areas, and they must come before the writes that are to be
  // shadowed. Two context words and one loop word make the three shadow writes counted below.
  ASSERT_TRUE(Run(Cat({Type3(0x28, {0x80000012, 0x80000012}), Type3(0x61, {ctxArea, kHigh, 0, 0}),
                       Type3(0x64, {loopArea, kHigh, 0, 0}), Type3(0x69, {0x1C, 0xCAFE, 0xBEEF}),
                       Type3(0x6C, {33, 0x01002003}), Type3(0x68, {0x10, 0x8000})})))
      << FaultTexts();
  EXPECT_EQ(Word(0x1000 + 4 * 0x1C), 0xCAFEu);
  EXPECT_EQ(Word(0x1000 + 4 * 0x1D), 0xBEEFu);
  EXPECT_EQ(Word(0x3000 + 4 * 33), 0x01002003u);
  EXPECT_EQ(gpu.Counts().shadowWrites, 3u) << "config registers are not shadowed without bit 0";

  // Another context overwrites the registers; the re-emit's loads bring the shadowed values back.
  ASSERT_TRUE(Run(Cat({Type3(0x28, {0x80000000, 0}), Type3(0x69, {0x1C, 1, 2}), Type3(0x6C, {33, 3}),
                       Type3(0x28, {0x80000012, 0x80000012}), Type3(0x61, {ctxArea, kHigh, 0x1C, 2}),
                       Type3(0x64, {loopArea, kHigh, 32, 32})})))
      << FaultTexts();
  EXPECT_EQ(gpu.Registers().Reg(0xA01C), 0xCAFEu);
  EXPECT_EQ(gpu.Registers().Reg(0xA01D), 0xBEEFu);
  EXPECT_EQ(gpu.Registers().Get(Bank::loop, 33), 0x01002003u);
  EXPECT_EQ(gpu.Registers().Get(Bank::loop, 32), 0u) << "loaded from the untouched area";
  EXPECT_EQ(gpu.ShadowArea(1), kBase + 0x1000);
}

// The config load of the first chip table: 8 ranges, 2 + 16 payload dwords.
TEST_F(GpuPackets, AConfigLoadReadsExactlyItsRanges) {
  // Each word holds its own bank offset, so a register loaded from the wrong place shows up:
  // 0x2154 must read 0x5A000154.
  for (ULONG r = 0; r < 0xB00; ++r) PutWord(0x4000 + 4 * r, 0x5A000000 | r);
  const ULONG ranges[][2] = {{0x2154, 0x2155}, {0x200B, 0x200B}, {0x2542, 0x2542}, {0x25C5, 0x25C5},
                             {0x2300, 0x230A}, {0x2363, 0x2365}, {0x2388, 0x238B}, {0x2367, 0x2367}};
  // The header's count field 0x11 means 18 payload words: two for the address and a pair of offset
  // and length for each of the eight ranges. The header itself makes 19.
  std::vector<ULONG> packet{0xC0116000, kLow + 0x4000, kHigh | 0x80000000};
  for (const auto& r : ranges) packet.insert(packet.end(), {r[0] - 0x2000, r[1] - r[0] + 1});
  ASSERT_EQ(packet.size(), 19u);
  ASSERT_TRUE(Run(packet)) << FaultTexts();
  ULONG loaded = 0;
  for (const auto& r : ranges)
    for (ULONG reg = r[0]; reg <= r[1]; ++reg, ++loaded) EXPECT_EQ(gpu.Registers().Reg(reg), 0x5A000000 | (reg - 0x2000));
  EXPECT_EQ(gpu.Counts().registerLoads, loaded);
  // These registers border the loaded ranges, so a range that starts early or runs one too long
  // would leave a non-zero value here.
  for (ULONG reg : {0x2153u, 0x2156u, 0x230Bu, 0x2366u, 0x2368u}) EXPECT_EQ(gpu.Registers().Reg(reg), 0u) << reg;
}

TEST_F(GpuPackets, EndOfPipeWritesByItsDataSelect) {
  // The first timestamp written is the start value, and the next one is 0x10 higher.
  gpu.SetTimestamps(0x123456789ull, 0x10);
  ASSERT_TRUE(Run(Cat({
      Type3(0x47, {0x504, kLow + 0x10, kHigh | 0x20000000, 0xAABBCCDD, 0}),          // 32-bit value
      Type3(0x47, {0x514, kLow + 0x20, kHigh | 0x40000000, 0x11111111, 0x22222222}),  // 64-bit value
      Type3(0x47, {0x504, kLow + 0x30, kHigh | 0x60000000, 0, 0}),                    // timestamp
      Type3(0x47, {0x504, kLow + 0x40, kHigh | 0x60000000, 0, 0}),
      Type3(0x47, {0x504, kLow + 0x50, kHigh, 0x99, 0x99}),  // data select 0 writes nothing
  }))) << FaultTexts();
  EXPECT_EQ(Word(0x10), 0xAABBCCDDu);
  EXPECT_EQ(Word(0x14), 0u) << "a 32-bit write leaves the next dword";
  EXPECT_EQ(Qword(0x20), 0x2222222211111111ull);
  EXPECT_EQ(Qword(0x30), 0x123456789ull);
  EXPECT_EQ(Qword(0x40), 0x123456799ull);
  EXPECT_EQ(Word(0x50), 0u);
  EXPECT_EQ(gpu.Counts().resultWrites, 4u);
}

TEST_F(GpuPackets, CountEventsWriteEachBackendsRunningTotal) {
  // Bit 2 of the mask takes backend 2 out. The others write 16 bytes apart, from 0x100 once the
  // low three bits of 0x107 are dropped.
  gpu.SetOcclusionCounts({5, 7, 9}, 0b100);
  const std::vector<ULONG> event = Type3(0x46, {0x115, kLow + 0x107, kHigh});  // address bits 0-2 ignored
  ASSERT_TRUE(Run(Cat({event, event}))) << FaultTexts();
  // Bit 63 is set with each total to mark it as written. Both events write to the same place, so
  // the first one's total is overwritten by the second's 5.
  EXPECT_EQ(Qword(0x100), 5ull | 1ull << 63) << "the second event writes what the first counted";
  EXPECT_EQ(Qword(0x110), 7ull | 1ull << 63);
  EXPECT_EQ(Qword(0x120), 0u) << "backend 2 is never written";
}

TEST_F(GpuPackets, DelayedResultsLandOnlyWhenFlushed) {
  gpu.SetDelayResults(true);
  // The run succeeds although its result is still pending, so a caller can't take success to mean
  // that memory is up to date.
  ASSERT_TRUE(Run(Type3(0x47, {0x504, kLow, kHigh | 0x20000000, 42, 0})));
  EXPECT_EQ(Word(0), 0u);
  gpu.FlushResults();
  EXPECT_EQ(Word(0), 42u);
}

TEST_F(GpuPackets, MemoryWritesAndWaitsOnMemory) {
  // The blit library's wait: zero the word, an end-of-pipe write of 0x12345678, wait for it.
  ASSERT_TRUE(Run(Cat({Type3(0x3D, {kLow + 0x200, kHigh | 0x60000, 0xFFFF, 0xFFFF}),
                       Type3(0x47, {0x514, kLow + 0x200, kHigh | 0x20000000, 0x12345678, 0}),
                       Type3(0x3C, {0x13, kLow + 0x200, kHigh, 0x12345678, 0xFFFFFFFF, 10})})))
      << FaultTexts();
  // The memory write set both words to 0xFFFF; the 32-bit end-of-pipe write replaced only the
  // first.
  EXPECT_EQ(Word(0x204), 0xFFFFu);
  EXPECT_EQ(gpu.Counts().waits, 1u);

  // The multi-GPU wait for a word that nobody sets never ends.
  gpu.SetWaitPolls(8);
  EXPECT_FALSE(Run(Type3(0x3C, {0x115, kLow + 0x300, kHigh, 1, 0xFFFFFFFF, 10})));
  ASSERT_EQ(gpu.Faults().size(), 1u);
  EXPECT_EQ(gpu.Faults()[0].kind, FaultKind::endlessWait);
  EXPECT_EQ(gpu.Faults()[0].address, kBase + 0x300);
}

TEST_F(GpuPackets, RegisterWaitsReadTheRegisterFile) {
  // The coherence sync: its status register's bit 31 clear lets the wait through.
  ASSERT_TRUE(Run(Cat({Type3(0x68, {0x17C, 0x3C0, 0xFFFFFFFF, 0}), Type3(0x3C, {3, 0x217F, 0, 0, 0x80000000, 10})})))
      << FaultTexts();
  // Here the status register is written with bit 31 set. The wait masks that bit and expects 0,
  // and no later packet can clear it.
  EXPECT_FALSE(Run(Cat({Type3(0x68, {0x17F, 0x80000000}), Type3(0x3C, {3, 0x217F, 0, 0, 0x80000000, 10})})));
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::endlessWait);
  // Scan-position waits of the alternate-frame line wait see the bit go 0, 1, 0, 1.
  gpu.ClearFaults();
  std::vector<ULONG> waits;
  // The reference value alternates through i & 1 under a mask of 1. No packet writes 0x1BA4, so
  // the model itself has to change the value between polls.
  for (ULONG i = 0; i < 4; ++i) waits = Cat({waits, Type3(0x3C, {3, 0x1BA4, 0, i & 1, 1, 10})});
  EXPECT_TRUE(Run(waits)) << FaultTexts();
}

TEST_F(GpuPackets, PredicationSkipsWhatItCovers) {
  // The top byte is a mask of GPUs and the low bits give the number of dwords covered: 3 is one
  // header and two payload words. A wrong number would resume in the middle of a packet.
  const std::vector<ULONG> perGpu = Cat({Type3(0x23, {(1u << 24) | 3}), Type3(0x69, {0x90, 0xA}),
                                         Type3(0x23, {(2u << 24) | 3}), Type3(0x69, {0x90, 0xB})});
  ASSERT_TRUE(Run(perGpu)) << FaultTexts();
  EXPECT_EQ(gpu.Registers().Reg(0xA090), 0xAu) << "GPU 0 runs only its own write";
  gpu.SetGpuIndex(1);
  ASSERT_TRUE(Run(perGpu));
  EXPECT_EQ(gpu.Registers().Reg(0xA090), 0xBu);
  // Each of the two runs skipped one three-dword write.
  EXPECT_EQ(gpu.Counts().skippedDwords, 6u);

  // A conditional block runs only while its memory word is non-zero.
  const std::vector<ULONG> cond = Cat({Type3(0x22, {kLow + 0x400, kHigh, 3}), Type3(0x69, {0x91, 0x77})});
  ASSERT_TRUE(Run(cond));
  EXPECT_EQ(gpu.Registers().Reg(0xA091), 0u);
  PutWord(0x400, 1);
  ASSERT_TRUE(Run(cond));
  EXPECT_EQ(gpu.Registers().Reg(0xA091), 0x77u);
}

TEST_F(GpuPackets, IndirectBuffersRunFromMemory) {
  // The size passed on is in dwords, here 3 + 6 = 9, while memcpy needs bytes.
  const std::vector<ULONG> inner = Cat({Type3(0x69, {0x10, 0x4242}), Type3(0x47, {0x504, kLow + 0x800, kHigh | 0x20000000, 9, 0})});
  std::memcpy(bytes.data() + 0x600, inner.data(), inner.size() * 4);
  ASSERT_TRUE(Run(Type3(0x3F, {kLow + 0x600, kHigh, static_cast<ULONG>(inner.size())}))) << FaultTexts();
  EXPECT_EQ(gpu.Registers().Reg(0xA010), 0x4242u);
  EXPECT_EQ(Word(0x800), 9u);
  // The ring form carries a full high word and the size in bits 0-19.
  ASSERT_TRUE(Run(Type3(0x32, {kLow + 0x600, kHigh, 0xAB00000u | static_cast<ULONG>(inner.size())}))) << FaultTexts();
  EXPECT_EQ(gpu.Counts().indirectBuffers, 2u);
}

TEST_F(GpuPackets, DrawsAreRecordedWithTheStateInForce) {
  // The packets before a draw set its state: primitive type, index type, instance count and the
  // vertex range. The instance count changes to 1 after the first draw, which must still report 3.
  // The flag 1 on the second draw's header marks it as predicated.
  ASSERT_TRUE(Run(Cat({Type3(0x68, {0x256, 4}), Type3(0x2A, {1}), Type3(0x2F, {3}), Type3(0x69, {256, 41, 10, 10}),
                       Type3(0x2B, {kLow + 0x1000, kHigh, 30, 0}), Type3(0x69, {0x10, 5}), Type3(0x2F, {1}),
                       Type3(0x2D, {6, 2}, 1), Type3(0x2E, {3, 1, 0, 0, 0})})))
      << FaultTexts();
  const auto& d = gpu.Draws();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].opcode, 0x2Bu);
  EXPECT_EQ(d[0].primitiveType, 4u);
  EXPECT_EQ(d[0].indexType, 1u);
  EXPECT_EQ(d[0].instances, 3u);
  EXPECT_EQ(d[0].count, 30u);
  EXPECT_EQ(d[0].indexAddress, kBase + 0x1000);
  EXPECT_EQ(d[0].baseVertex, 10u) << "registers 256-258: maximum, minimum, offset";
  EXPECT_EQ(d[0].state->Reg(0xA010), 0u) << "a later write does not reach an earlier draw's state";
  EXPECT_EQ(d[1].state->Reg(0xA010), 5u);
  EXPECT_EQ(d[1].count, 6u);
  EXPECT_EQ(d[1].initiator, 2u);
  EXPECT_TRUE(d[1].predicated);
  EXPECT_EQ(d[1].instances, 1u);
  // The first two payload words are the count and the initiator; the three indices follow as one
  // dword each.
  EXPECT_EQ(d[2].immediate, (std::vector<ULONG>{0, 0, 0}));
  EXPECT_EQ(d[1].state, d[2].state) << "no write between them: one snapshot";

  // The limit includes the three draws already kept, so just one of the next two is stored.
  gpu.SetRecordLimit(4);
  ASSERT_TRUE(Run(Cat({Type3(0x2D, {3, 2}), Type3(0x2D, {3, 2})})));
  EXPECT_EQ(gpu.Draws().size(), 4u) << "past the limit draws are counted, not kept";
  EXPECT_EQ(gpu.Counts().draws, 5u);
}

TEST_F(GpuPackets, CopiesAndMarkersAreUnderstood) {
  // The value for 0x62 is the address in units of 0x20000, placed from bit 9 up: 0x2000000 gives
  // 0x100. On family 6 the same opcode loads ALU constants. The last word, 0x80000000, is a bare
  // type-2 filler.
  ASSERT_TRUE(Run(Cat({Type3(0x41, {kLow, 0x80000000 | kHigh, kLow + 0x100, kHigh, 0x40}), Type3(0x43, {0x3C0, ~0u, 0, 10}),
                       Type3(0x12, {0}), Type3(0x4A, {2u << 28}), Type3(0x10, {0, 0, 0}), Type3(0x62, {(0x2000000u >> 17) << 9}),
                       Type3(0x46, {0x410}), Type3(0x46, {0x26}), Type3(0x46, {0x2C}), {0x80000000}})))
      << FaultTexts();
  ASSERT_EQ(gpu.Copies().size(), 1u);
  // The recorded words leave out the header, so index 4 is the fifth payload word.
  EXPECT_EQ(gpu.Copies()[0].words[4], 0x40u);
  EXPECT_EQ(gpu.ScratchBase(), 0x2000000u);
  EXPECT_EQ(gpu.Counts().syncs, 1u);
}

// The statistics sample copies a counter register to memory, one dword per value word.
TEST_F(GpuPackets, CopyDwordStoresARegistersValue) {
  ASSERT_TRUE(Run(Cat({Type3(0x68, {0x1FF, 0x402}), Type3(0x3B, {2, 0x21FF, 0, (kLow + 0x44) | 3, kHigh})}))) << FaultTexts();
  EXPECT_EQ(Word(0x44), 0x402u) << "the two low address bits are cleared";
  EXPECT_FALSE(Run(Type3(0x3B, {2, 0x0A79, 0, kLow, kHigh})));
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::unknownRegister) << "a counter register the model does not keep";
  EXPECT_EQ(gpu.Faults().back().reg, 0xA79u);
}

TEST_F(Family6Packets, FamilySixHasItsOwnOpcodesAndBanks) {
  // Control entry 292 would be past the end on family 8, which has four. Bit 2 turns on the ALU
  // kind, and the empty 0x62 load must name its area before the constants are written.
  ASSERT_TRUE(Run(Cat({Type3(0x24, {0}), Type3(0x73, {2}), Type3(0x74, {0x2A, 0x99}),
                       Type3(0x6D, {2240, 1, 2, 3, 4, 5, 6, 7}), Type3(0x6F, {4 + 288, 0x55}),
                       Type3(0x28, {0x80000004, 0x80000004}), Type3(0x62, {kLow + 0x2000, kHigh, 0, 0}),
                       Type3(0x6A, {1024, 1, 2, 3, 4})})))
      << FaultTexts();
  EXPECT_EQ(gpu.Registers().Reg(0xA02A), 0x99u);
  // Seven values starting at 2240 end at 2246, so the last one shows that the whole run arrived.
  EXPECT_EQ(gpu.Registers().Get(Bank::resource, 2246), 7u);
  EXPECT_EQ(gpu.Registers().Get(Bank::control, 292), 0x55u);
  EXPECT_EQ(Word(0x2000 + 4 * 1027), 4u) << "family 6 shadows its ALU constants";
}

// Every fault the model can raise, from a small broken buffer, with what it must name.
TEST_F(GpuPackets, BrokenBuffersEndWithAFaultThatNamesThem) {
  // The offset is the dword index of the failing packet's header, so an error after a two-dword
  // packet is at 2. The opcode is 0 when the packet is not type 3. Some rows fail only at their
  // end: two values from context entry 0x3FF need entry 0x400 as well.
  struct Row {
    const char* what;
    std::vector<ULONG> words;
    FaultKind kind;
    ULONG offset;
    ULONG opcode;
  } rows[] = {
      {"unknown opcode", Cat({Type3(0x10, {0}), Type3(0x99, {0})}), FaultKind::unknownOpcode, 2, 0x99},
      {"a family-6 opcode on family 8", Type3(0x73, {1}), FaultKind::unknownOpcode, 0, 0x73},
      {"context register past the file", Type3(0x69, {0x3FF, 1, 2}), FaultKind::unknownRegister, 0, 0x69},
      {"control constant 4, past family 8's four", Type3(0x6F, {4, 1}), FaultKind::unknownRegister, 0, 0x6F},
      {"load past the file", Type3(0x61, {kLow, kHigh, 0x3F0, 0x20}), FaultKind::unknownRegister, 0, 0x61},
      {"type-0 write of an unknown register", Type0(0x1234, {1}), FaultKind::unknownRegister, 0, 0},
      {"type-1 packet", {0x40000000}, FaultKind::unknownPacket, 0, 0},
      {"type-2 word that is no filler", {0x80000001}, FaultKind::unknownPacket, 0, 0},
      {"truncated", {Type3(0x69, {0x10, 1})[0], 0x10}, FaultKind::truncated, 0, 0x69},
      {"short payload", Type3(0x28, {0}), FaultKind::badPacket, 0, 0x28},
      {"unknown event", Type3(0x46, {0x3F}), FaultKind::badPacket, 0, 0x46},
      {"unknown data select", Type3(0x47, {0x504, kLow, kHigh | 0xA0000000, 0, 0}), FaultKind::badPacket, 0, 0x47},
      {"memory write outside memory", Type3(0x3D, {0x10, 0, 1}), FaultKind::outOfRange, 0, 0x3D},
      {"load from outside memory", Type3(0x61, {0x10, 0, 0, 1}), FaultKind::outOfRange, 0, 0x61},
      {"indirect buffer outside memory", Type3(0x3F, {0x10, 0, 4}), FaultKind::outOfRange, 0, 0x3F},
      {"predication past the end", Type3(0x23, {(2u << 24) | 5}), FaultKind::truncated, 0, 0x23},
      {"immediate indices missing", Type3(0x2E, {5, 1, 0}), FaultKind::badPacket, 0, 0x2E},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The faults of earlier rows would otherwise add to the count of one expected below.
    gpu.ClearFaults();
    EXPECT_FALSE(Run(r.words));
    ASSERT_EQ(gpu.Faults().size(), 1u);
    const Fault& f = gpu.Faults()[0];
    EXPECT_EQ(f.kind, r.kind) << f.text;
    EXPECT_EQ(f.offset, r.offset) << f.text;
    EXPECT_EQ(f.opcode, r.opcode) << f.text;
    EXPECT_EQ(f.buffer, "test buffer");
    EXPECT_NE(f.text.find("test buffer"), std::string::npos) << f.text;
  }
}

TEST_F(GpuPackets, AFaultEndsTheBufferUnlessTheModelIsToldToGoOn) {
  // The unknown packet still has a valid length in its header, which lets the model step over it
  // to the register write.
  const std::vector<ULONG> words = Cat({Type3(0x99, {0}), Type3(0x69, {0x10, 3})});
  EXPECT_FALSE(Run(words));
  EXPECT_EQ(gpu.Registers().Reg(0xA010), 0u);
  gpu.SetStopOnFault(false);
  EXPECT_FALSE(Run(words)) << "the buffer still reports its fault";
  EXPECT_EQ(gpu.Registers().Reg(0xA010), 3u) << "the packet after the fault ran";
  // One fault comes from each run, as they are not cleared in between.
  EXPECT_EQ(gpu.Faults().size(), 2u);
}

TEST_F(GpuPackets, BudgetsBoundEveryRun) {
  // A buffer that calls itself: the nesting bound ends it.
  const std::vector<ULONG> self = Type3(0x3F, {kLow + 0x900, kHigh, 4});
  std::memcpy(bytes.data() + 0x900, self.data(), 16);
  EXPECT_FALSE(Run(self));
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::nesting);
  // A long buffer under a small step budget.
  gpu.SetStepBudget(3);
  // Each filler is one dword and one step: offsets 0 to 2 use up the budget, and the fault names
  // offset 3.
  EXPECT_FALSE(Run(std::vector<ULONG>(10, 0x80000000)));
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::stepBudget);
  EXPECT_EQ(gpu.Faults().back().offset, 3u);
}

}  // namespace
}  // namespace sim::gpu
