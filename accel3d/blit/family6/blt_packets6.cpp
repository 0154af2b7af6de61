// Family-6 packet writers and the initial GPU state.
#include "blt_packets6.h"
#include <cstring>
#include <initializer_list>

namespace {

// Turns state requests into command packets for the GPU and holds the register values a batch
// starts from. The small writers emit one packet or register write, and the larger sequences are
// built from them; where a batch runs both, the initial state comes before the shader partition. A
// packet header written here carries its payload length minus one from bit 16 up: 0xC0053C00 is
// followed by six dwords, so a changed payload needs a changed header.
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

}  // namespace

void BltPacketWriter6::WriteLoopConst(uint32_t index, uint32_t value) { Emit({0xC0016C00, index, value}); }

void BltPacketWriter6::WriteWaitIdle3d() { WriteConfigReg(0x2010, 0x8000); }

void BltPacketWriter6::WriteWaitRegMem(uint32_t function, uint32_t engine, uint32_t address, uint32_t reference,
                                       uint32_t mask) {
    // Bit 4 of the second dword stays clear, which makes the address a register; WriteMemoryWait
    // sets that bit (0x13) to poll memory instead.
    Emit({0xC0053C00, (engine & 1) << 8 | (function & 7), address, 0, reference, mask, 10});
}

void BltPacketWriter6::WriteCoherenceSync(uint32_t bits) {
    WriteConfigReg(0x217C, bits);
    WriteConfigReg(0x217D, 0xFFFFFFFF);
    WriteConfigReg(0x217E, 0);
    // Function 3 compares for equality, so the GPU stalls here until bit 31 of 0x217F reads zero.
    WriteWaitRegMem(3, 0, 0x217F, 0, 0x80000000);
}

void BltPacketWriter6::WriteStart3d() { Emit({0xC0002400, 0}); }

void BltPacketWriter6::WriteSurfaceBaseUpdate(uint32_t deviceId, uint32_t mask) {
    // The binding code passes bit 0 for the depth surface and bit 1 + i for colour target i. A
    // zero device id writes nothing.
    if (deviceId != 0) Emit({0xC0007300, mask});
}

// Returns 1 when nothing was written and 0 after the packet. WriteInitialState ignores the result
// and goes on without the register.
uint32_t BltPacketWriter6::WriteRegViaOp74(bool deviceIdOver4, uint32_t reg, uint32_t value) {
    if (!deviceIdOver4) return 1;
    Emit({0xC0017400, reg - BLT_CONTEXT_REG_BASE, value});
    return 0;
}

// Zero the sync word, let an end-of-pipe event write the marker once everything before it has
// finished, then wait in memory space for the marker.
void BltPacketWriter6::WriteMemoryWait(const BltVidAllocation& syncWord) {
    const uint64_t address = syncWord.GpuAddress.Value();
    const uint32_t a = (uint32_t)address, high = (uint32_t)(address >> 32) & 0xFF;
    constexpr uint32_t kMarker = 0x12345678;
    // The last number of a relocation is the dword it refers to in the packet that comes next, so
    // a RelocPair has to stay directly ahead of its Emit.
    RelocPair(syncWord.Allocation, 0, {a & ~7u, 65, 1}, {high | 0x60000, 105, 2});
    // Without this clear, a marker left by an earlier run would end the wait at once.
    Emit({0xC0033D00, a & ~7u, high | 0x60000, 0, 0});
    RelocPair(syncWord.Allocation, 0, {a, 63, 2}, {high | 0x20000000, 103, 3});
    Emit({0xC0044700, 0x514, a, high | 0x20000000, kMarker, 0});
    RelocPair(syncWord.Allocation, 0, {a, 66, 2}, {high, 106, 3});
    Emit({0xC0053C00, 0x13, a, high, kMarker, 0xFFFFFFFF, 10});
}

void BltPacketWriter6::WriteInitialState(bool c15, bool deviceIdOver4) {
    WriteWaitIdle3d();
    WriteInstanceCount(1);
    for (uint32_t r : {0xA284u, 0xA2A1u, 0xA2A5u, 0xA2ACu, 0xA2ADu, 0xA2AEu, 0xA2C8u, 0xA290u, 0xA101u, 0xA102u,
                       0xA2A8u, 0xA2A9u, 0xA103u})
        WriteContextReg(r, 0);
    WriteContextReg(0xA100, 4);
    for (uint32_t r : {0xA080u, 0xA0B4u, 0xA280u, 0xA281u, 0xA283u, 0xA292u, 0xA37Fu, 0xA207u}) WriteContextReg(r, 0);
    // Scissors over the whole 8192 x 8192 space with the window offset disabled.
    WriteContextReg(0xA081, 0x80000000);
    WriteContextReg(0xA082, 0x20002000);
    WriteContextReg(0xA094, 0x80000000);
    WriteContextReg(0xA095, 0x20002000);
    WriteContextReg(0xA0B5, kOne);
    WriteContextReg(0xA204, 0x90000);
    WriteContextReg(0xA205, 4);
    WriteContextReg(0xA206, 0x300);
    for (uint32_t r = 0xA303; r <= 0xA306; ++r) WriteContextReg(r, kOne);
    WriteContextReg(0xA282, 8);
    WriteContextReg(0xA302, 5);
    for (uint32_t r : {0xA22Eu, 0xA22Fu, 0xA230u, 0xA225u, 0xA237u, 0xA229u, 0xA234u, 0xA233u}) WriteContextReg(r, 0);
    WriteCtlConst(0xF3FC, 0);
    WriteCtlConst(0xF3FD, 0);
    for (uint32_t r = 0xA1B5; r <= 0xA1B9; ++r) WriteContextReg(r, 0);
    for (uint32_t r : {0xA104u, 0xA10Eu, 0xA351u, 0xA10Du, 0xA004u}) WriteContextReg(r, 0);
    WriteContextReg(0xA30F, 0xFFFFFFFF);
    // These are the info registers of the eight colour targets. WriteColorTargets sets those it
    // binds, and the rest stay zero.
    for (uint32_t r = 0xA028; r <= 0xA02F; ++r) WriteContextReg(r, 0);
    if (c15) {
        WriteContextReg(0xA08C, 0xAAAAAAAA);
        WriteRegViaOp74(deviceIdOver4, 0xA1B2, 1);
    }
}

void BltPacketWriter6::WriteShaderPartition(const BltPartitionCaps6& caps, const BltVidAllocation* syncWord) {
    struct Row {
        uint32_t Threads[2], Stack[2], Regs[2];
    };
    static const Row kRows[] = {
        {{180, 4}, {128, 128}, {192, 56}},  {{180, 4}, {128, 128}, {144, 40}}, {{180, 60}, {384, 128}, {192, 56}},
        {{180, 60}, {128, 128}, {84, 36}}, {{138, 46}, {128, 128}, {192, 56}}, {{88, 32}, {64, 64}, {84, 36}},
        {{180, 4}, {64, 64}, {84, 36}},
    };
    // The first match wins, so the order is a priority: C5 together with C11 takes row 1. The
    // closing true ends the search when no other condition holds.
    const bool conditions[] = {caps.C2, caps.C5, caps.C10 || caps.C13, caps.C11, caps.C12, caps.C14, true};
    uint32_t i = 0;
    while (!conditions[i]) ++i;
    const Row& r = kRows[i];
    // Row 0 gives 180 | 4 << 8 | 4 << 16 | 4 << 24 = 0x040404B4.
    WriteConfigReg(0x2303, r.Threads[0] | r.Threads[1] << 8 | 4u << 16 | 4u << 24);
    WriteConfigReg(0x2304, r.Stack[0] | r.Stack[1] << 16);
    WriteConfigReg(0x2305, 0);
    WriteConfigReg(0x2301, r.Regs[0] | r.Regs[1] << 16 | 4u << 28);
    WriteConfigReg(0x2302, 0);
    if (caps.C15) WriteConfigReg(0x2363, 0x4000);
    if (caps.W26 && syncWord) WriteMemoryWait(*syncWord);
    WriteConfigReg(0x2300, 0xE400000C | (caps.NoPixelExport ? 0u : 1u));
}
