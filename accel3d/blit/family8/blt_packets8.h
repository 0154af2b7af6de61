// Family-8 packet writers: the shared writers, the packets only this family writes, the initial
// GPU state and the two clear-state blocks.
#pragma once
#include <cstdint>
#include "../src/blt_packets.h"

// Chip-class bits of the family-8 device.
constexpr uint32_t BLT8_CLASS_LAYOUT_B = 0x80;    // second program and clear-state tables, other registers
constexpr uint32_t BLT8_CLASS_CHIP95 = 0x70;      // one extra packet of the initial state
constexpr uint32_t BLT8_CLASS_EIGHT_GPUS = 0x1;   // the GPU-mask register replicated for eight GPUs
constexpr uint32_t BLT8_CLASS_LARGE_PIPES = 0x203;
constexpr uint32_t BLT8_CLASS_MEDIUM_PIPES = 0x414;

class BltPacketWriter8 : public BltPacketWriter {
public:
    BltPacketWriter8(BltDevice* device, void* cmdBuf) : BltPacketWriter(device, cmdBuf) {}

    void WriteLoopConst(uint32_t index, uint32_t count, uint32_t start, uint32_t step);
    // An immediate draw of n rectangles as a list: 3n indices inside the packet, (x0, y0), (x1, y0),
    // (x1, y1) each, x in the high and y in the low half, clamped to 0..65535. The rectangles go
    // straight into the packet so a long list needs no staging buffer.
    void WriteDrawImmediate(const BltRect* rects, uint32_t n, bool predicated);
    void WritePreambleControl(uint32_t code);
    void WriteRaw(uint32_t first, uint32_t second);
    void WriteClearState(bool compute);
    // Surface sync over the whole address space.
    void WriteSurfaceSync(uint32_t coherenceBits);
    void WriteWorkAreaBase(void* allocation, uint64_t address);

    // One command-processor transfer of at most 0x1FFFFF bytes: a copy from `source`, or a fill
    // with `fillWord` when `source` is null.
    struct CpDmaSide {
        void* Allocation;
        uint64_t Address;
    };
    void WriteCpDma(const CpDmaSide& destination, const CpDmaSide* source, uint32_t fillWord, uint32_t bytes,
                    bool last, bool rawWait);
    // Copy-engine packets (auxiliary buffer).
    void WriteDmaCopy(const CpDmaSide& destination, const CpDmaSide& source, uint32_t dwords, bool convert);
    void WriteDmaTiledCopy(const BltSurfaceDesc& tiled, uint32_t startRow, const BltSurfaceDesc& linear,
                           uint64_t linearAddress, uint32_t dwords, bool toLinear, uint32_t elementCode);

    void WriteInitialState(uint32_t chipClass, uint32_t createFlags);
    // The register defaults of one layout variant (context slot 3's block).
    void WriteClearStateTable(bool layoutB);
};
