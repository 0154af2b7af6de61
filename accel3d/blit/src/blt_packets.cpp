// The shared type-3 packet writers.
#include "blt_packets.h"
#include <cstring>

// Writes command packets into space taken from the device, with one sticky failure flag instead of
// return codes. Every writer goes through Reserve, which stops handing out space once Failed is
// set, so callers can issue a whole sequence and test the flag at the end. Fixed packets use Emit,
// while register and constant runs use WriteRun, which works out the length field. Packets with
// addresses register their relocations first, because those refer to the packet written next.
uint32_t* BltPacketWriter::Reserve(uint32_t dwords) {
    if (Failed) return nullptr;
    uint32_t* p = Device->ReserveCmdSpace(CmdBuf, dwords);
    if (p == nullptr) Failed = true;
    return p;
}

void BltPacketWriter::Emit(const uint32_t* words, uint32_t count) {
    uint32_t* p = Reserve(count);
    if (p) std::memcpy(p, words, count * 4);
}

void BltPacketWriter::WriteRun(uint32_t header, uint32_t offset, const uint32_t* values, uint32_t count) {
    uint32_t* p = Reserve(count + 2);
    if (p == nullptr) return;
    // The header's count field is the payload length minus one. The payload is the offset word
    // plus the values, so the field equals count: three context registers take five words and
    // start with 0xC0036900.
    p[0] = header + (count << 16);
    p[1] = offset;
    // A null list means zeros; ZeroContextRegs relies on this.
    if (values) {
        std::memcpy(p + 2, values, count * 4);
    } else {
        std::memset(p + 2, 0, count * 4);
    }
}

void BltPacketWriter::WriteContextReg(uint32_t reg, uint32_t value, bool compute) {
    // Registers are sent relative to the base of their range, so 0xA200 goes out as 0x200. A
    // register below the base would wrap to a huge offset.
    Emit({0xC0016900 | (compute ? 2u : 0u), reg - BLT_CONTEXT_REG_BASE, value});
}

void BltPacketWriter::WriteContextRegs(uint32_t first, const uint32_t* values, uint32_t count) {
    WriteRun(0xC0006900, first - BLT_CONTEXT_REG_BASE, values, count);
}

void BltPacketWriter::ZeroContextRegs(uint32_t first, uint32_t count) {
    WriteRun(0xC0006900, first - BLT_CONTEXT_REG_BASE, nullptr, count);
}

void BltPacketWriter::WriteConfigReg(uint32_t reg, uint32_t value) {
    Emit({0xC0016800, reg - BLT_CONFIG_REG_BASE, value});
}

void BltPacketWriter::WriteCtlConst(uint32_t number, uint32_t value) {
    Emit({0xC0016F00, number - BLT_CTL_CONST_BASE, value});
}

void BltPacketWriter::WriteAluConsts(uint32_t offset, const uint32_t* values, uint32_t count, uint32_t gpuMask) {
    // The select must span the whole constant packet: header, offset word and values, hence count
    // + 2. A smaller number would leave the packet's tail outside the mask, a larger one would
    // also gate the following packet.
    if (gpuMask != 15) WriteGpuSelect(gpuMask, count + 2);
    WriteRun(0xC0006A00, offset, values, count);
}

void BltPacketWriter::WriteSamplerWords(uint32_t offset, const uint32_t* words, uint32_t count) {
    WriteRun(0xC0006E00, offset, words, count);
}

void BltPacketWriter::WriteResourceWords(uint32_t offset, const uint32_t* words, uint32_t count) {
    if (count) WriteRun(0xC0006D00, offset, words, count);
}

// The length has 14 bits, so one select covers at most 16383 words; a larger n is cut off
// silently.
void BltPacketWriter::WriteGpuSelect(uint32_t gpuMask, uint32_t n) { Emit({0xC0002300, gpuMask << 24 | (n & 0x3FFF)}); }

void BltPacketWriter::WriteEvent(uint32_t event) { Emit({0xC0004600, event}); }

// The event goes out before the register write, and callers get both as one unit.
void BltPacketWriter::WriteEndOfPipeFlush() {
    WriteEvent(22);
    WriteConfigReg(0x2010, 0x20000);
}

void BltPacketWriter::WriteContextControl(uint32_t loadFlag, uint32_t loadBits, uint32_t shadowFlag,
                                          uint32_t shadowBits) {
    Emit({0xC0012800, loadFlag << 31 | (loadBits & 0x7FFFFFFF), shadowFlag << 31 | (shadowBits & 0x7FFFFFFF)});
}

void BltPacketWriter::WriteInstanceCount(uint32_t n) { Emit({0xC0002F00, n}); }

void BltPacketWriter::WriteIndexType(uint32_t type) { Emit({0xC0002A00, type & 3}); }

void BltPacketWriter::WriteDrawAuto(uint32_t count, bool predicated) {
    Emit({0xC0012D00 | (predicated ? 1u : 0u), count, 2});
}

void BltPacketWriter::WriteIndirectCall(void* allocation, uint64_t address, uint32_t n) {
    const uint32_t low = (uint32_t)address, high = (uint32_t)(address >> 32);
    // The offsets 1 and 2 are the positions of the address words in the packet, counting the
    // header as 0. If the packet's layout changes, these must change with it.
    RelocPair(allocation, 0, {low, 17, 1}, {high, 99, 2});
    Emit({0xC0023F00, low, high, n});
}

void BltPacketWriter::WriteCondExec(void* allocation, uint64_t address, uint32_t flags, uint32_t n) {
    // Only 8 high bits are kept, so the packet carries a 40-bit address.
    const uint32_t low = (uint32_t)address, high = (uint32_t)(address >> 32) & 0xFF;
    RelocPair(allocation, 0, {low, 69, 1}, {high, 109, 2}, flags);
    Emit({0xC0022200, low, high, n & 0x3FFF});
}

uint32_t* BltPacketWriter::BeginSkip(void* allocation, uint32_t p, uint32_t q, uint32_t r) {
    // Each argument counts as a yes or no. With p and r set the bits are 5, passed as 0x280 after
    // the shift.
    const uint32_t bits = (p ? 1u : 0u) | (q ? 2u : 0u) | (r ? 4u : 0u);
    Reloc(allocation, 0, 21, 0, 0, bits << 7);
    uint32_t* words = Reserve(2);
    if (words == nullptr) return nullptr;
    // Both words start as harmless fillers, so the stream stays valid if EndSkip never turns the
    // second one into a header.
    words[0] = words[1] = BLT_FILLER;
    return words + 1;
}

void BltPacketWriter::EndSkip(uint32_t* remembered) {
    uint32_t* last = Reserve(1);
    if (last == nullptr) return;
    *last = BLT_FILLER;
    if (remembered == nullptr) return;
    // The distance is taken between two pointers into the command space, so everything from
    // BeginSkip to EndSkip must lie in one contiguous piece.
    const uint32_t d = (uint32_t)(last - remembered);
    // With nothing between, the remembered word stays a filler: a no-op header needs a payload.
    if (d >= 2) *remembered = 0xC0001000 + ((d - 2) << 16);
}

void BltPacketWriter::WriteDmaConvertSetup(const uint32_t* const blocks[3]) {
    // Fourteen words: a header with two 4-word blocks, then a header with one. A null block is
    // sent as zeros, so the packet's length never varies.
    uint32_t* p = Reserve(14);
    if (p == nullptr) return;
    static constexpr uint32_t kZero[4] = {};
    p[0] = 0x0C000000;
    std::memcpy(p + 1, blocks[0] ? blocks[0] : kZero, 16);
    std::memcpy(p + 5, blocks[1] ? blocks[1] : kZero, 16);
    p[9] = 0x18000000;
    std::memcpy(p + 10, blocks[2] ? blocks[2] : kZero, 16);
}

// The shift drops the top six bits, so value must stay below 2^26.
void BltPacketWriter::WriteDmaOffset(uint32_t value) { Emit({0x88000000, value << 6}); }

void BltPacketWriter::Reloc(void* allocation, uint32_t value, uint32_t kind, uint32_t slot, uint32_t dwordOffset,
                            uint32_t flags) {
    // After a failure the device is not called again, so no relocation is recorded for a packet
    // that will not be written.
    if (!Failed && Device->AddReloc(CmdBuf, allocation, value, kind, slot, dwordOffset, flags) != BLT_OK)
        Failed = true;
}

void BltPacketWriter::RelocPair(void* allocation, uint32_t slot, BltDevice::RelocTriple low,
                                BltDevice::RelocTriple high, uint32_t flags) {
    if (!Failed && Device->AddRelocPair(CmdBuf, allocation, slot, flags, low, high) != BLT_OK) Failed = true;
}
