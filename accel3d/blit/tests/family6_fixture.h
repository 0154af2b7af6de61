// A real family-6 device and context on the client fake, whose command buffers enforce every
// reservation once the device is made: a write or relocation past the ensured window fails the test.
#pragma once
#include "blt_test_support.h"
#include "family6/blt_device6.h"

// One command of a stream: a type-0 register write or a type-3 packet (type-2 fillers skipped).
struct Cmd {
    bool reg;
    uint32_t number;  // register, or opcode
    std::vector<uint32_t> payload;
    uint32_t size;    // dwords including the header
};

inline std::vector<Cmd> DecodeMixed(const std::vector<uint32_t>& w) {
    std::vector<Cmd> out;
    for (size_t i = 0; i < w.size();) {
        const uint32_t h = w[i], type = h >> 30, n = ((h >> 16) & 0x3FFF) + 1;
        if (type == 2) {
            ++i;
            continue;
        }
        EXPECT_TRUE(type == 0 || type == 3) << "header type " << type << " at " << i;
        // A skip block's no-op holds commands of its own: read on inside it.
        if (type == 3 && ((h >> 8) & 0xFF) == 0x10) {
            ++i;
            continue;
        }
        EXPECT_LE(i + 1 + n, w.size()) << "a command runs past the stream";
        if (i + 1 + n > w.size()) break;
        out.push_back({type == 0, type == 0 ? h & 0xFFFF : (h >> 8) & 0xFF,
                       std::vector<uint32_t>(w.begin() + i + 1, w.begin() + i + 1 + n), n + 1});
        i += n + 1;
    }
    return out;
}


class Family6Fixture : public ::testing::Test {
protected:
    void TearDown() override { Drop(); }
    void Make(uint32_t chip, uint32_t revision, uint32_t deviceId, uint32_t extraFlags = 0) {
        Drop();
        ResetSysMemory();
        client = ClientFake();
        client.main.capacity = client.aux.capacity = 8192;
        info = MakeCreateInfo(&client, 6);
        info.ChipCode[0] = chip;
        info.ChipRevision[0] = revision;
        info.Flags |= extraFlags;
        info.DeviceId = deviceId;
        info.AddrLibHandle = addrLib;
        BltLibDeviceInfo out = {};
        ASSERT_EQ(dBltLibCreateDevice(&info, &out), BLT_OK);
        device = static_cast<BltDevice6*>(out.Device);
        pair = CmdBufPair(&client);
        ctx = static_cast<BltContext*>(pBltLibCreateContext(device, &pair));
        ASSERT_NE(ctx, nullptr);
        // Only what the paths write from here on counts.
        client.main = client.aux = FakeCmdBuf();
        client.main.capacity = client.aux.capacity = 8192;
        client.main.enforce = client.aux.enforce = true;
        vBltInitOpState(&op, ctx);
        op.WriteMask = 15;
    }
    void Drop() {
        if (ctx) {
            EXPECT_EQ(dBltLibDestroyContext(ctx), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        ctx = nullptr;
        device = nullptr;
        EXPECT_EQ(LiveSysBlocks(), 0);
        EXPECT_EQ(client.LiveVidAllocations(), 0);
    }
    static std::vector<uint32_t> Words(const FakeCmdBuf& b) {
        return std::vector<uint32_t>(b.words.begin(), b.words.begin() + b.used);
    }
    // Every relocation names the word it patches.
    static void ExpectRelocationsHitTheirWords(const FakeCmdBuf& b) {
        const std::vector<uint32_t> w = Words(b);
        for (size_t i = 0; i < b.relocs.size(); ++i) {
            const BltRelocRequest& r = b.relocs[i];
            if (r.Kind == 21) continue;  // a skip block's relocation names the block, not an address
            SCOPED_TRACE(testing::Message() << "relocation " << i << " kind " << r.Kind);
            ASSERT_LT(b.relocAt[i] + r.DwordOffset, w.size());
            EXPECT_EQ(w[b.relocAt[i] + r.DwordOffset], r.Value);
        }
    }
    static BltSurfaceDesc Linear(uint32_t format, uint32_t width, uint32_t height, uint64_t address, void* alloc) {
        BltSurfaceDesc s = Surface(format, width, height, address);
        s.TileMode = 0;
        s.Allocation = alloc;
        return s;
    }

    void* addrLib = nullptr;  // set before Make to give the device an address library
    ClientFake client;
    BltLibCreateInfo info = {};
    BltDevice6* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltContext* ctx = nullptr;
    BltOpState op = {};
    int srcAlloc = 0, dstAlloc = 0;
};
