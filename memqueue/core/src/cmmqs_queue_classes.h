// The per-chip engine queue classes and the chip operation that creates each chip's queues: the
// registers that start, stop, kick and advance each engine's ring, and the exact fence,
// indirect-buffer and filler words each engine reads.
#pragma once
#include "cmmqs_engine_queue.h"

// Register words of the engines' register pairs and DRMDMA packets.
constexpr ULONG CMMQS_IDCT_FILLER = 0x8000E000;
constexpr ULONG CMMQS_AVP_FILLER = 0x8000E638;
constexpr ULONG CMMQS_VIDBLK_FILLER = 0x3BFF;
constexpr ULONG CMMQS_DRMDMA_FILLER = 0xF0000000;
constexpr ULONG CMMQS_DRMDMA_INDIRECT = 0x40000000;
constexpr ULONG CMMQS_DRMDMA_FENCE = 0x60000000;
constexpr ULONG CMMQS_DRMDMA_TRAP = 0x70000000;

// Device and chip-state bit of a chip with a Vidblk or AVP engine.
constexpr ULONG CMMQS_AUX_ENGINES = 0x100;

// Settings flags of the engines' write-backs (set: off).
constexpr ULONG CMMQS_WB_IDCT_FENCE_OFF = 1u << 1;
constexpr ULONG CMMQS_WB_VIDBLK_RPTR_OFF = 1u << 8;
constexpr ULONG CMMQS_WB_VIDBLK_FENCE_OFF = 1u << 9;
constexpr ULONG CMMQS_WB_AVP_RPTR_OFF = 1u << 10;
constexpr ULONG CMMQS_WB_AVP_FENCE_OFF = 1u << 11;
constexpr ULONG CMMQS_WB_DRMDMA_RPTR_OFF = 1u << 12;

// What every final class shares: the fence block the engine writes its fences (and read index)
// into, and register access on the engine's chip.
template <typename Base>
class CmmqsEngineSide : public Base {
 public:
  using Base::Base;
  ~CmmqsEngineSide() override { ReleaseFenceBlock(); }
  const LONGLONG* GetRetiredTimestamp() override { return &FenceWords64(); }
  void SetSubmitTimestamp(LONGLONG timestamp) override { submitted = timestamp; }

  LONGLONG submitted = 0;
  CmmqsMemHandle fenceBlock{};
  ULONGLONG fenceGpu = 0;

 protected:
  CmmqsChip* Chip() const;
  ULONG Read(ULONG address) const;
  void Write(ULONG address, ULONG value);
  bool SettingFlag(ULONG bit) const;
  bool Lost() const;
  // A fence block of `bytes` from the first location of `codes` (ended by 11) that gives one the
  // CPU can read; the frame buffer when none does. Its location, or 11 when none was had.
  ULONG AllocFenceBlock(const ULONG* codes, ULONG bytes);
  void ReleaseFenceBlock();
  ULONG* FenceWords() { return fenceCpu ? fenceCpu : localFence; }
  LONGLONG& FenceWords64() { return *reinterpret_cast<LONGLONG*>(FenceWords()); }
  void ClearFence() {
    for (ULONG i = 0; i < fenceBytes / 4 && i < 32; ++i) FenceWords()[i] = 0;
  }
  // Waits until the engine has passed the queue's last fence, then until `done` holds.
  bool WaitIdle(bool (*done)(CmmqsEngineSide* queue));
  static ULONG* Pair(ULONG* at, ULONG reg, ULONG value) {
    at[0] = reg;
    at[1] = value;
    return at + 2;
  }

  ULONG* fenceCpu = nullptr;
  ULONG fenceBytes = 0;
  alignas(8) ULONG localFence[32] = {};
};

class CmmqsIdctQueue : public CmmqsEngineSide<CmmqsQueue> {
 public:
  CmmqsIdctQueue(CmmqsDevice* device, bool secondClass);
  bool Initialize(CmmqsEngineQueueList* list) override;
  void Kick() override;
  void Stop() override;
  ULONG GetReadIndex() override;
  void SetWriteIndex(ULONG index) override;
  const LONGLONG* GetRetiredTimestamp() override;
  void FillRing(ULONG* from, ULONG dwords) override;
  void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) override;
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override;
  void SetEnabled(ULONG on) override;
  BYTE secondClass;  // 71/72 revision 21-40: its own idle register
  ULONG idctFlags = 0;  // 2: the fence block lies in driver memory

 private:
  bool FenceThroughRegister() const;
};

class CmmqsAvpQueue : public CmmqsEngineSide<CmmqsQueue> {
 public:
  explicit CmmqsAvpQueue(CmmqsDevice* device);
  bool Initialize(CmmqsEngineQueueList* list) override;
  void NoOp() override;
  void Kick() override;
  void Stop() override;
  ULONG GetReadIndex() override;
  void SetWriteIndex(ULONG index) override;
  const LONGLONG* GetRetiredTimestamp() override;
  void FillRing(ULONG* from, ULONG dwords) override;
  bool BeginSubmit() override;
  void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) override;
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override;
  void SetEnabled(ULONG on) override;
  ULONG avpFlags = 0;  // 0x400, 0x800: fences go through registers
  BYTE absent = 0;
  ULONG readBack = 0;

 private:
  bool ReadPointerThroughRegister() const;
};

class CmmqsVidblkChipQueue : public CmmqsEngineSide<CmmqsVidblkQueue> {
 public:
  CmmqsVidblkChipQueue(CmmqsDevice* device, bool secondLine);
  bool Initialize(CmmqsEngineQueueList* list) override;
  void Kick() override;
  void Stop() override { active = 0; }
  ULONG GetReadIndex() override;
  void SetWriteIndex(ULONG index) override;
  const LONGLONG* GetRetiredTimestamp() override;
  void FillRing(ULONG* from, ULONG dwords) override;
  bool BeginSubmit() override;
  void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) override;
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override;
  void SetEnabled(ULONG on) override;
  void SetSubmitTimestamp(LONGLONG timestamp) override { submitTimestamp = timestamp; }
  void GetIbLocations(ULONG* codes) override;
  void GetRingLocations(ULONG* codes) override;
  static ULONG EncodeRegister(ULONG value) { return value & 0xFFFF; }
  bool IsEnginePresent() const { return !absent; }
  void WriteRingAddress();
  BYTE secondLine;
  ULONG vidblkFlags = 0;  // 0x100 read-pointer and 0x200 fence write-back off
  BYTE absent = 0;
};

class CmmqsDrmdmaChipQueue : public CmmqsEngineSide<CmmqsDrmdmaQueue> {
 public:
  // Line 1 is line A's class; 2 and 3 lines B and C.
  CmmqsDrmdmaChipQueue(CmmqsDevice* device, ULONG line);
  bool Initialize(CmmqsEngineQueueList* list) override;
  void DrmdmaOperation() override {}
  bool KeepsRingHead() override { return true; }
  void Kick() override;
  void Stop() override;
  ULONG GetReadIndex() override;
  void SetWriteIndex(ULONG index) override;
  void FillRing(ULONG* from, ULONG dwords) override;
  bool CanStart() override;
  void ApplyState() override;
  bool BeginSubmit() override;
  void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) override;
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override;
  void SetEnabled(ULONG on) override;
  ULONG* GetFenceRecord() { return FenceWords(); }
  ULONG line;
  ULONG packetModulus;    // bytes
  ULONG packetEndOffset;  // bytes
  ULONG headSize;         // dwords kept at the ring head
  ULONG sizeFields[2];
  ULONG startCount = 0;
};

struct CmmqsChip;
// Chip operation 77: the chip's queues from the device heap, linked into its engine queue list
// in the chip's order; true when the last of them was made.
bool bCmmqsCreateEngineQueues(CmmqsChip* chip);
