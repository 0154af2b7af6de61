// Family-6 packet writers: type-3 packets into a context's main command buffer. The space was
// reserved by the batch; a reservation that still answers null (or a refused relocation) writes
// nothing and marks the writer failed, so the pass ends with status 5 instead of writing a torn packet.
#pragma once
#include <cstdint>
#include <initializer_list>
#include "../src/blt_device.h"

struct BltPartitionCaps6 {
    bool C2, C5, C10, C11, C12, C13, C14, C15, W26;
    bool NoPixelExport;  // creation Flags bit 4
};

class BltPacketWriter6 {
public:
    BltPacketWriter6(BltDevice* device, void* cmdBuf) : Device(device), CmdBuf(cmdBuf) {}

    void WriteContextReg(uint32_t reg, uint32_t value);
    void WriteContextRegs(uint32_t first, const uint32_t* values, uint32_t count);
    void WriteConfigReg(uint32_t reg, uint32_t value);
    void WriteCtlConst(uint32_t number, uint32_t value);
    void WriteAluConsts(uint32_t offset, const uint32_t* values, uint32_t count, uint32_t gpuMask);
    void WriteSamplerWords(uint32_t offset, const uint32_t* words, uint32_t count);
    void WriteResourceWords(uint32_t offset, const uint32_t* words, uint32_t count);
    void WriteLoopConst(uint32_t index, uint32_t value);
    void WritePredExec(uint32_t gpuMask, uint32_t n);
    void WriteEvent(uint32_t event);
    void WriteEndOfPipeFlush();
    void WriteWaitIdle3d();
    void WriteWaitRegMem(uint32_t function, uint32_t engine, uint32_t address, uint32_t reference, uint32_t mask);
    void WriteCoherenceSync(uint32_t bits);
    void WriteContextControl(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    void WriteStart3d();
    void WriteInstanceCount(uint32_t n);
    void WriteIndexType(uint32_t type);
    void WriteDrawAuto(uint32_t count, bool predicated);
    void WriteSurfaceBaseUpdate(uint32_t deviceId, uint32_t mask);
    uint32_t WriteRegViaOp74(bool deviceIdOver4, uint32_t reg, uint32_t value);
    void WriteIndirectCall(void* allocation, uint64_t address, uint32_t n);
    void WriteInitialState(bool c15, bool deviceIdOver4);
    // With W26 the partition ends in the memory wait on the device's sync word.
    void WriteShaderPartition(const BltPartitionCaps6& caps, const BltVidAllocation* syncWord = nullptr);
    void WriteCondExec(void* allocation, uint64_t address, uint32_t flags, uint32_t n);
    void WriteMemoryWait(const BltVidAllocation& syncWord);
    // A skip block: BeginSkip answers the word EndSkip turns into the no-op header (null when
    // nothing could be written); EndSkip with null writes only the closing filler.
    uint32_t* BeginSkip(void* allocation, uint32_t p, uint32_t q, uint32_t r);
    void EndSkip(uint32_t* remembered);

    // A relocation for the address word of the packet written next, at that packet's dword offset.
    // A refused relocation fails the writer like a null reservation: no address goes out unpatched.
    void Reloc(void* allocation, uint32_t value, uint32_t kind, uint32_t slot, uint32_t dwordOffset, uint32_t flags);
    void RelocPair(void* allocation, uint32_t slot, BltDevice::RelocTriple low, BltDevice::RelocTriple high,
                   uint32_t flags = 0);

    // Once set nothing more is written; the pass ends with status 5.
    bool Failed = false;

private:
    uint32_t* Reserve(uint32_t dwords);
    void Emit(const uint32_t* words, uint32_t count);
    void Emit(std::initializer_list<uint32_t> words) { Emit(words.begin(), (uint32_t)words.size()); }
    void WriteRun(uint32_t header, uint32_t offset, const uint32_t* values, uint32_t count);

    BltDevice* Device;
    void* CmdBuf;
};
