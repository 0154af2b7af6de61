// The command processor of memqueue's ring: it reads the ring between the read pointer and the
// write pointer the chip hands over, executes register writes, skips padding, decodes command
// packets and hands them to the GPU model (indirect buffers, memory writes, end-of-pipe
// timestamps), and writes the read pointer and scratch words back to memory.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "sim/gpu/gpu.h"
#include "sim/packets.h"
#include "sim/register_aperture.h"
#include "win/types.h"

namespace sim {

// Registers the ring is programmed through (byte addresses).
constexpr ULONG kRingBaseRegister = 0xC100;       // GPU address >> 8
constexpr ULONG kRingControlRegister = 0xC104;    // bits 0-5 log2(bytes) - 3, bit 27 no read-pointer write-back, bit 31 reset
constexpr ULONG kRingReadPointerSetRegister = 0xC108;
constexpr ULONG kRingReadPointerAddressLow = 0xC10C;
constexpr ULONG kRingReadPointerAddressHigh = 0xC110;
constexpr ULONG kRingWritePointerRegister = 0xC114;
constexpr ULONG kRingReadPointerRegister = 0x8700;
constexpr ULONG kScratchRegister0 = 0x8500;       // scratch i at 0x8500 + 4i, written back to block + 4i
constexpr ULONG kScratchMaskRegister = 0x8540;    // bit i: scratch i is written back
constexpr ULONG kScratchAddressRegister = 0x8544; // GPU address >> 8
constexpr ULONG kOpcodeNop = 0x10;
constexpr ULONG kOpcodeEndOfPipe = 0x47;
constexpr ULONG kOpcodeIndirectBuffer = 0x32;
constexpr ULONG kOpcodeMemoryWrite = 0x3D;  // {address low, address high, values...}
constexpr ULONG kScissorTopLeftRegister = 0x28030;      // (y << 16) | x
constexpr ULONG kScissorBottomRightRegister = 0x28034;

// An indirect buffer the processor executed: its GPU address and size, the scissor in force
// (the last one written since the previous buffer; none when nothing was written), and its
// first command word when the buffer lies in backed memory.
struct ExecutedBuffer {
  ULONGLONG gpuAddress = 0;
  ULONG dwords = 0;
  bool scissored = false;
  ULONG topLeft = 0, bottomRight = 0;
  bool readable = false;
  ULONG firstWord = 0;
};

// One packet the processor consumed, in ring order.
struct RingPacket {
  ULONG offset = 0;  // dword index of the header in the ring
  ULONG type = 0;    // 0 register write, 2 filler, 3 command
  ULONG header = 0;
  ULONG dwords = 0;  // dwords covered, header included
  ULONG registerAddress = 0;   // type 0: byte address of the first register
  std::vector<ULONG> values;   // type 0: the values written
  Packet3 command;             // type 3 but NOP: the decoded packet
};

class RingProcessor {
 public:
  // The CPU view of `bytes` bytes at a GPU address, or null when no backed memory holds them.
  using Translate = std::function<void*(ULONGLONG gpuAddress, ULONG bytes)>;

  RingProcessor(RegisterAperture& registers, Translate translate);

  // Reacts to the chip's register writes: a new write pointer is consumed at once unless stalled.
  void Written(ULONG address, ULONG value);
  // Stalled, the processor reads nothing (the chip's waits time out); unstalling catches up.
  void Stall(bool on);
  // Stalled until the ring holds a type-3 packet of the opcode ahead of the read pointer; then
  // everything up to the write pointer runs.
  void StallUntilOpcode(ULONG opcode);
  bool Stalled() const { return stalled_; }
  // Consumes everything between the read pointer and the write pointer.
  void Run();

  const std::vector<RingPacket>& Consumed() const { return consumed_; }
  void ClearConsumed() {
    consumed_.clear();
    executed_.clear();
  }
  const std::vector<ExecutedBuffer>& Executed() const { return executed_; }
  // Dwords consumed so far, padding included.
  ULONGLONG ConsumedDwords() const { return consumedDwords_; }
  // The first malformed packet met (consumption stops there); empty when none.
  const std::string& Error() const { return error_; }
  // The GPU model that runs the ring's command packets; its faults are what it did not understand.
  gpu::Gpu& Model() { return model_; }

 private:
  void WriteRegister(ULONG address, ULONG value);
  bool Store(ULONGLONG gpuAddress, const ULONG* words, ULONG count);
  void Execute(const std::vector<ULONG>& payload);

  RegisterAperture& registers_;
  Translate translate_;
  bool stalled_ = false;
  ULONG untilOpcode_ = 0;
  bool OpcodeAhead();
  std::vector<RingPacket> consumed_;
  std::vector<ExecutedBuffer> executed_;
  bool scissorPending_ = false;
  ULONG scissor_[2] = {};
  ULONGLONG consumedDwords_ = 0;
  std::string error_;
  gpu::Gpu model_;
};

}  // namespace sim
