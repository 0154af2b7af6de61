// The family-6 DMA paths' command words carried out by the board's GPU model: every form the
// device writes must move the bytes it describes, byte for byte, with no model fault.
#include "blt_test_support.h"
#include "family6/blt_device6.h"
#include "family6_fixture.h"
#include "sim/gpu/gpu.h"
#include "sim/gpu/surface_layout.h"
#include <string>
#include <vector>

namespace {

constexpr uint64_t kHighBase = 0x1'0010'0000ull;  // above 4 GB: the high address words matter
constexpr uint64_t kLowBase = 0x0010'0000ull;     // for transfers that have no high registers
constexpr uint32_t kBytes = 0x80000;

class Family6DmaOnTheModel : public Family6Fixture {
protected:
    Family6DmaOnTheModel() : memory(kBytes, 0) {
        for (uint32_t i = 0; i < kBytes / 2; ++i) memory[i] = (uint8_t)(i * 11 + 1);
        Rebase(kHighBase);
    }
    void Rebase(uint64_t base) {
        gpu.Memory().Remove(source_);
        source_ = base, target_ = base + kBytes / 2;
        gpu.Memory().Place(base, memory.size(), memory.data(), "board memory");
    }
    uint8_t* At(uint64_t address) { return memory.data() + (address - source_); }
    uint32_t Dword(uint64_t address) {
        uint32_t v;
        std::memcpy(&v, At(address), 4);
        return v;
    }
    std::string Faults() const {
        std::string s;
        for (const sim::gpu::Fault& f : gpu.Faults()) s += f.text + "\n";
        return s;
    }
    bool RunMain() {
        const std::vector<uint32_t> w = Words(client.main);
        std::vector<ULONG> words(w.begin(), w.end());
        return gpu.Execute(words.data(), words.size(), "main buffer");
    }
    bool RunAux() {
        const std::vector<uint32_t> w = Words(client.aux);
        std::vector<ULONG> words(w.begin(), w.end());
        return gpu.ExecuteDma(words.data(), words.size(), "auxiliary buffer");
    }

    // Rows 8-39 of a 64 x 64 copy on the DMA engine between a linear side and a micro-tiled one;
    // answers the tiled side's layout for the model.
    sim::gpu::SurfaceDesc RunMicroTiledCopy(bool tiledTarget) {
        Make(71, 10, 3);
        BltSurfaceDesc src = tiledTarget ? Linear(25, 64, 64, source_, &srcAlloc) : Surface(25, 64, 64, source_);
        BltSurfaceDesc dst = tiledTarget ? Surface(25, 64, 64, target_) : Linear(25, 64, 64, target_, &dstAlloc);
        (tiledTarget ? dst : src).Allocation = tiledTarget ? &dstAlloc : &srcAlloc;
        const BltRect d = {0, 8, 64, 40};
        op.EnginePath = 2;
        op.Kind = BLT_KIND_COPY;
        SetOneRect(op, &dst, &d, &src);
        EXPECT_EQ(device->Execute(&op), BLT_OK);
        EXPECT_TRUE(RunAux()) << Faults();
        sim::gpu::SurfaceDesc s;
        s.family = 6, s.tileMode = 2, s.bitsPerElement = 32, s.pitch = 64, s.height = 64;
        return s;
    }

    sim::gpu::Gpu gpu{6};
    std::vector<uint8_t> memory;
    uint64_t source_ = 0, target_ = 0;
};

TEST_F(Family6DmaOnTheModel, EveryCommandProcessorFormMovesItsBytes) {
    struct Case {
        const char* name;
        uint32_t chip, revision, deviceId, flags;
        uint32_t kind;
        uint32_t bytes;
        uint64_t base;  // without the high registers (no C15) a register-form transfer reaches 4 GB only
    } cases[] = {
        {"dword-form packet", 71, 10, 3, 0x2, BLT_KIND_COPY, 0x10000, kHighBase},
        {"byte-form packet and the handshake", 71, 10, 3, 0, BLT_KIND_COPY, 0x1234, kHighBase},
        {"packet with the wait in it", 81, 5, 3, 0, BLT_KIND_COPY, 0x400, kHighBase},
        {"register form and the handshake", 71, 10, 1, 0, BLT_KIND_COPY, 0x800, kLowBase},
        {"register form with the high registers", 81, 5, 1, 0, BLT_KIND_COPY, 0x800, kHighBase},
        {"fill through the fill register, packet form", 71, 10, 3, 0, BLT_KIND_FILL, 0x1000, kHighBase},
        {"fill through the fill register, register form", 71, 10, 1, 0, BLT_KIND_FILL, 0x1000, kLowBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.chip, c.revision, c.deviceId, c.flags);
        Rebase(c.base);
        std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
        gpu.SetFamily(6);  // a board of its own: no transfer registers left from the last case
        gpu.ClearFaults();
        const uint32_t elements = c.bytes / 4;
        const BltSurfaceDesc dst = Linear(25, elements, 1, target_, &dstAlloc);
        const BltSurfaceDesc src = Linear(25, elements, 1, source_, &srcAlloc);
        const BltRect rect = {0, 0, (int32_t)elements, 1};
        const uint32_t fill[4] = {0xA5C3E1F0, 0, 0, 0};
        op.Kind = c.kind;
        op.EnginePath = 1;
        if (c.kind == BLT_KIND_COPY) SetOneRect(op, &dst, &rect, &src, &rect);
        else SetOneRect(op, &dst, &rect);
        op.FillColor = fill;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        EXPECT_TRUE(RunMain()) << Faults();
        for (uint32_t i = 0; i < c.bytes; i += 4) {
            const uint32_t expected = c.kind == BLT_KIND_FILL ? fill[0] : Dword(source_ + i);
            ASSERT_EQ(Dword(target_ + i), expected) << "dword " << i / 4;
        }
        EXPECT_EQ(Dword(target_ + c.bytes), 0u) << "the transfer ran past its bytes";
    }
}

// A rectangle past the row's end moves the elements up to it and nothing beyond, in both
// transfer forms.
TEST_F(Family6DmaOnTheModel, CommandProcessorTransfersStopAtTheRowsEnd) {
    for (uint32_t deviceId : {3u, 1u}) {
        for (const RowEndCase& c : kRowEndCases) {
            SCOPED_TRACE(testing::Message() << c.name << (deviceId == 3 ? ", packet form" : ", register form"));
            Make(71, 10, deviceId);
            Rebase(kLowBase);
            std::fill(memory.begin() + kBytes / 2, memory.end(), 0);
            gpu.SetFamily(6);
            gpu.ClearFaults();
            const BltSurfaceDesc dst = Linear(25, kRowEndElements, 1, target_, &dstAlloc);
            const BltSurfaceDesc src = Linear(25, kRowEndElements, 1, source_, &srcAlloc);
            const uint32_t fill[4] = {0xA5C3E1F0, 0, 0, 0};
            op.Kind = c.copy ? BLT_KIND_COPY : BLT_KIND_FILL;
            op.EnginePath = 1;
            if (c.copy) SetOneRect(op, &dst, &c.dst, &src, &c.src);
            else SetOneRect(op, &dst, &c.dst);
            op.FillColor = fill;
            ASSERT_EQ(device->Execute(&op), BLT_OK);
            EXPECT_TRUE(RunMain()) << Faults();
            for (int32_t x = 0; x < (int32_t)kRowEndElements + 256; ++x) {
                const int32_t sx = RowEndSourceOf(c, x);
                const uint32_t expected = sx < 0 ? 0 : c.copy ? Dword(source_ + 4 * sx) : fill[0];
                ASSERT_EQ(Dword(target_ + 4 * x), expected) << "element " << x;
            }
        }
    }
}

TEST_F(Family6DmaOnTheModel, TheDmaEngineCopiesRowsBetweenPitches) {
    Make(71, 10, 3);
    BltSurfaceDesc src = Linear(25, 100, 4, source_, &srcAlloc);
    BltSurfaceDesc dst = Linear(25, 100, 4, target_, &dstAlloc);
    src.Pitch = 128;
    dst.Pitch = 256;
    const BltRect d = {0, 0, 100, 4};
    op.EnginePath = 2;
    op.Kind = BLT_KIND_COPY;
    SetOneRect(op, &dst, &d, &src);
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_TRUE(RunAux()) << Faults();
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            const uint32_t expected = x < 100 ? Dword(source_ + 4 * (y * 128 + x)) : 0;
            ASSERT_EQ(Dword(target_ + 4 * (y * 256 + x)), expected) << x << ", " << y;
        }
}

// Rows of a linear source into a micro-tiled target: each element where the surface layout puts it.
TEST_F(Family6DmaOnTheModel, TheDmaEngineTilesRowsIntoTheirLayout) {
    const sim::gpu::SurfaceDesc s = RunMicroTiledCopy(true);
    for (uint32_t y = 8; y < 40; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            ULONGLONG offset = 0;
            ASSERT_TRUE(sim::gpu::ElementOffset(s, x, y, 0, 0, &offset, nullptr));
            // The source is read from its start into the target's rows from the first.
            ASSERT_EQ(Dword(target_ + offset), Dword(source_ + 4 * ((y - 8) * 64 + x))) << x << ", " << y;
        }
}

// The way back: a micro-tiled source read from its first row into the linear target's rows.
TEST_F(Family6DmaOnTheModel, TheDmaEngineReadsTiledRowsBackIntoALinearTarget) {
    const sim::gpu::SurfaceDesc s = RunMicroTiledCopy(false);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint32_t expected = 0;
            if (y >= 8 && y < 40) {
                ULONGLONG offset = 0;
                ASSERT_TRUE(sim::gpu::ElementOffset(s, x, y - 8, 0, 0, &offset, nullptr));
                expected = Dword(source_ + offset);
            }
            ASSERT_EQ(Dword(target_ + 4 * (y * 64 + x)), expected) << x << ", " << y;
        }
}

}  // namespace
