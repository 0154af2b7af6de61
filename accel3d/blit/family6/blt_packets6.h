// Family-6 packet writers: the shared writers and the packets only this family writes.
#pragma once
#include <cstdint>
#include "../src/blt_packets.h"

struct BltPartitionCaps6 {
    bool C2, C5, C10, C11, C12, C13, C14, C15, W26;
    bool NoPixelExport;  // creation Flags bit 4
};

class BltPacketWriter6 : public BltPacketWriter {
public:
    BltPacketWriter6(BltDevice* device, void* cmdBuf) : BltPacketWriter(device, cmdBuf) {}

    void WriteLoopConst(uint32_t index, uint32_t value);
    void WritePredExec(uint32_t gpuMask, uint32_t n) { WriteGpuSelect(gpuMask, n); }
    void WriteWaitIdle3d();
    void WriteWaitRegMem(uint32_t function, uint32_t engine, uint32_t address, uint32_t reference, uint32_t mask);
    void WriteCoherenceSync(uint32_t bits);
    void WriteStart3d();
    void WriteSurfaceBaseUpdate(uint32_t deviceId, uint32_t mask);
    uint32_t WriteRegViaOp74(bool deviceIdOver4, uint32_t reg, uint32_t value);
    void WriteInitialState(bool c15, bool deviceIdOver4);
    // With W26 the partition ends in the memory wait on the device's sync word.
    void WriteShaderPartition(const BltPartitionCaps6& caps, const BltVidAllocation* syncWord = nullptr);
    void WriteMemoryWait(const BltVidAllocation& syncWord);
};
