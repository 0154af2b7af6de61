// Family-6 DMA paths: the command processor's own DMA for single linear runs (main buffer) and the
// separate DMA engine for linear and tiled copies (auxiliary buffer), cut into pieces each engine
// can take.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"
#include "blt_packets6.h"

class BltDevice6;
struct BltOpState;

constexpr uint32_t BLT6_CP_DMA_PIECE = 0x1FFFFC;   // bytes of one command-processor transfer
constexpr uint32_t BLT6_DMA_PACKET_DWORDS = 65280;  // dwords of one DMA-engine packet (16-bit count)

// Scratch registers of the command-processor DMA (dword numbers; the byte address is four times).
constexpr uint32_t BLT6_REG_SYNC_ZERO = 0x2145;
constexpr uint32_t BLT6_REG_SYNC_FLAG = 0x2146;
constexpr uint32_t BLT6_REG_FILL_WORD = 0x2147;
constexpr uint32_t BLT6_REG_DMA_SRC_LOW = 0x2180;
constexpr uint32_t BLT6_REG_DMA_DST_LOW = 0x2181;
constexpr uint32_t BLT6_REG_DMA_COMMAND = 0x2182;
constexpr uint32_t BLT6_REG_DMA_SYNC_CLEAR = 0x218B;
constexpr uint32_t BLT6_REG_DMA_SRC_HIGH = 0x218C;
constexpr uint32_t BLT6_REG_DMA_DST_HIGH = 0x218D;

constexpr uint32_t BLT6_DMA_BYTE_FORM = 0xC0200000;
constexpr uint32_t BLT6_DMA_SRC_REGISTER = 0x14000000;
constexpr uint32_t BLT6_DMA_DST_REGISTER = 0x28000000;

// One side of a command-processor transfer.
struct BltCpDmaSide6 {
    void* Allocation;  // null: no relocation
    uint64_t Address;
    bool IsRegister;   // the address is a register's byte address
};

// The writers of one piece. Relocation pairs follow the creation flag through the base wrappers.
class BltDmaWriter6 : public BltPacketWriter6 {
public:
    BltDmaWriter6(BltDevice6& device, void* cmdBuf);

    void WriteCpDma(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes, bool wait, bool forceBytes,
                    uint32_t gpuMask);
    void WriteCpDmaFill(void* dstAllocation, uint64_t dstAddress, uint32_t fillWord, uint32_t bytes, bool wait,
                        bool forceBytes, uint32_t gpuMask);
    // Answers whether the completion handshake must still follow.
    bool WriteCpDmaPacket(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes, bool wait,
                          bool forceBytes, uint32_t gpuMask);
    void WriteCpDmaRegisters(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes, uint32_t gpuMask);
    void WriteCpDmaSync(uint32_t gpuMask);

    void WriteDmaCopy(void* dstAllocation, uint64_t dstAddress, void* srcAllocation, uint64_t srcAddress,
                      uint32_t dwords, bool convert);
    void WriteDmaTiledCopy(const BltSurfaceDesc& tiled, uint32_t tiledRow, const BltSurfaceDesc& linear,
                           uint64_t linearAddress, uint32_t dwords, uint32_t direction);

private:
    void WriteReg0(uint32_t reg, uint32_t value) { Emit({reg & 0xFFFF, value}); }
    BltDevice6& Device6;
};

uint32_t CheckCpDma(BltDevice6& device, const BltOpState& op);
uint32_t CheckDmaCopy(BltDevice6& device, const BltOpState& op);

uint32_t RunCpDmaPath(BltDevice6& device, BltOpState* op);
uint32_t RunDmaLinearPath(BltDevice6& device, BltOpState* op);
uint32_t RunDmaTiledPath(BltDevice6& device, BltOpState* op);
