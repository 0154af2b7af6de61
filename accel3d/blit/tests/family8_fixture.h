// A family-8 device and context on the client fake, with the stream read back through the shared
// packet decoder.
#pragma once
#include <map>
#include <vector>
#include "blt_test_support.h"
#include "family8/blt_device8.h"
#include "family8/blt_packets8.h"
#include "family8/blt_state8.h"
#include "sim/packets.h"

// Builds a device and context over a fake client's command buffers before each test, then destroys
// them and checks that no system block or video allocation is left. A test fills an operation from
// Op, executes it on the device and reads the result through Words, Decoded or ContextRegs. Those
// readers look at the main buffer alone, so a test of the auxiliary buffer takes its words from
// client.aux. Make can be called again within a test for a fresh start.
class Family8Fixture : public ::testing::Test {
protected:
    void SetUp() override { Make(); }
    void TearDown() override { Drop(); }
    void Make(uint32_t chip = 90, uint32_t revision = 10, uint32_t setting2 = 0) {
        // Drop comes first because its leak checks read the counters and the client that the next
        // two lines reset.
        Drop();
        ResetSysMemory();
        client = ClientFake();
        client.main.capacity = client.aux.capacity = 16384;
        client.main.enforce = client.aux.enforce = true;
        info = MakeCreateInfo(&client, 8);
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        info.Setting2 = setting2;
        // SetUp has already run Make once, so a test body that sets addrLib must call Make again
        // for it to count.
        info.AddrLibHandle = addrLib;
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice8*>(out.Device);
        pair = CmdBufPair(&client);
        context = static_cast<BltContext8*>(pBltLibCreateContext(device, &pair));
        ASSERT_NE(context, nullptr);
    }
    // The context goes before the device it was created on. Clearing both pointers lets Make and
    // TearDown call this repeatedly without destroying anything twice.
    void Drop() {
        if (context) {
            EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        context = nullptr, device = nullptr;
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    BltOpState Op(uint32_t kind) {
        BltOpState op;
        vBltInitOpState(&op, context);
        op.Kind = kind;
        op.WriteMask = 15;
        return op;
    }
    // A writer on the main buffer with room ensured for a test's own writes.
    BltPacketWriter8 Writer(uint32_t dwords = 4096, uint32_t relocs = 64) {
        EXPECT_EQ(device->EnsureCmdSpace(&client.main, dwords, relocs), BLT_OK);
        return BltPacketWriter8(device, &client.main);
    }
    std::vector<uint32_t> Words() const {
        return std::vector<uint32_t>(client.main.words.begin(), client.main.words.begin() + client.main.used);
    }
    sim::DecodedStream Decoded() const {
        const std::vector<uint32_t> w = Words();
        return sim::DecodePackets(reinterpret_cast<const ULONG*>(w.data()), w.size());
    }
    // Context-register writes, register -> last value.
    std::map<uint32_t, uint32_t> ContextRegs() const {
        std::map<uint32_t, uint32_t> regs;
        const sim::DecodedStream d = Decoded();
        EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        // The first payload word is an offset from 0xA000 and the rest go to consecutive
        // registers: payload {0x10, 7, 8} gives 0xA010 = 7 and 0xA011 = 8.
        for (const sim::Packet3& p : d.packets)
            if (p.opcode == 0x69)
                for (size_t k = 1; k < p.payload.size(); ++k) regs[0xA000 + p.payload[0] + (uint32_t)k - 1] = p.payload[k];
        return regs;
    }
    // Every relocation names the word it patches.
    void ExpectRelocationsOnTheirWords() const {
        const std::vector<uint32_t> w = Words();
        const FakeCmdBuf& m = client.main;
        for (size_t i = 0; i < m.relocs.size(); ++i) {
            const size_t at = m.relocAt[i] + m.relocs[i].DwordOffset;
            // Stops before the read below could index past the words written.
            ASSERT_LT(at, w.size());
            EXPECT_EQ(w[at], m.relocs[i].Value) << "relocation " << i << " kind " << m.relocs[i].Kind;
        }
    }
    // The first format code whose table entry satisfies the test, or 0.
    template <class Test>
    uint32_t FindFormat(Test test) const {
        // Codes are tried upward from 1, so the lowest match wins, and a code without an entry
        // never reaches the test.
        for (uint32_t f = 1; f <= 144; ++f)
            if (device->FormatTable->FormatEntry(f, 0) && test(f)) return f;
        return 0;
    }
    static void* Alloc(uintptr_t v) { return reinterpret_cast<void*>(v); }

    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice8* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltContext8* context = nullptr;
    void* addrLib = nullptr;  // set before Make to give the device an address library
};
