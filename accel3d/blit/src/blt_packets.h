// The type-3 packet writers both family layers share. The space was reserved by the batch; a
// reservation that still answers null (or a refused relocation) writes nothing and marks the
// writer failed, so the pass ends with status 5 instead of writing a torn packet.
#pragma once
#include <cstdint>
#include <initializer_list>
#include "blt_device.h"

class BltPacketWriter {
public:
    BltPacketWriter(BltDevice* device, void* cmdBuf) : Device(device), CmdBuf(cmdBuf) {}

    // The compute bit (header bit 1) sends the write to the compute pipe.
    void WriteContextReg(uint32_t reg, uint32_t value, bool compute = false);
    void WriteContextRegs(uint32_t first, const uint32_t* values, uint32_t count);
    void ZeroContextRegs(uint32_t first, uint32_t count);
    void WriteConfigReg(uint32_t reg, uint32_t value);
    void WriteCtlConst(uint32_t number, uint32_t value);
    // For a mask other than 15 a GPU-select covering the constant packet goes first.
    void WriteAluConsts(uint32_t offset, const uint32_t* values, uint32_t count, uint32_t gpuMask);
    void WriteSamplerWords(uint32_t offset, const uint32_t* words, uint32_t count);
    // Nothing at all for a count of 0: a packet needs a payload.
    void WriteResourceWords(uint32_t offset, const uint32_t* words, uint32_t count);
    // The next n words run only on the GPUs of the mask.
    void WriteGpuSelect(uint32_t gpuMask, uint32_t n);
    void WriteEvent(uint32_t event);
    void WriteEndOfPipeFlush();
    void WriteContextControl(uint32_t loadFlag, uint32_t loadBits, uint32_t shadowFlag, uint32_t shadowBits);
    void WriteInstanceCount(uint32_t n);
    void WriteIndexType(uint32_t type);
    void WriteDrawAuto(uint32_t count, bool predicated);
    void WriteIndirectCall(void* allocation, uint64_t address, uint32_t n);
    void WriteCondExec(void* allocation, uint64_t address, uint32_t flags, uint32_t n);
    // A skip block: BeginSkip answers the word EndSkip turns into the no-op header (null when
    // nothing could be written); EndSkip with null writes only the closing filler.
    uint32_t* BeginSkip(void* allocation, uint32_t p, uint32_t q, uint32_t r);
    void EndSkip(uint32_t* remembered);

    // The copy engine's conversion set-up (three 4-word blocks) and its destination offset.
    void WriteDmaConvertSetup(const uint32_t* const blocks[3]);
    void WriteDmaOffset(uint32_t value);

    // A relocation for the address word of the packet written next, at that packet's dword offset.
    // A refused relocation fails the writer like a null reservation: no address goes out unpatched.
    void Reloc(void* allocation, uint32_t value, uint32_t kind, uint32_t slot, uint32_t dwordOffset, uint32_t flags);
    void RelocPair(void* allocation, uint32_t slot, BltDevice::RelocTriple low, BltDevice::RelocTriple high,
                   uint32_t flags = 0);

    // Once set nothing more is written; the pass ends with status 5.
    bool Failed = false;

protected:
    uint32_t* Reserve(uint32_t dwords);
    void Emit(const uint32_t* words, uint32_t count);
    void Emit(std::initializer_list<uint32_t> words) { Emit(words.begin(), (uint32_t)words.size()); }
    void WriteRun(uint32_t header, uint32_t offset, const uint32_t* values, uint32_t count);

    BltDevice* Device;
    void* CmdBuf;
};

constexpr uint32_t BLT_CONTEXT_REG_BASE = 0xA000;
constexpr uint32_t BLT_CONFIG_REG_BASE = 0x2000;
constexpr uint32_t BLT_CTL_CONST_BASE = 0xF3FC;
constexpr uint32_t BLT_FILLER = 0x80000000;  // type-2 filler
