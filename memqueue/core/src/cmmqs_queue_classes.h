// The per-chip engine queue classes and the chip operation that creates each chip's queues.
// The classes carry their chips' constructor values; their hardware-facing operations are still
// the least ones below (no engine registers are programmed: the engine is taken to keep up, and a
// fence's value counts as retired once it is written).
#pragma once
#include "cmmqs_engine_queue.h"

// Written into the auxiliary engines' register pairs and DRMDMA packets.
constexpr ULONG CMMQS_IDCT_FILLER = 0x8000E000;
constexpr ULONG CMMQS_AVP_FILLER = 0x8000E638;
constexpr ULONG CMMQS_VIDBLK_FILLER = 0x3BFF;
constexpr ULONG CMMQS_DRMDMA_FILLER = 0xF0000000;

// Device and chip-state bit of a chip with a Vidblk or AVP engine.
constexpr ULONG CMMQS_AUX_ENGINES = 0x100;

// The hardware side every final class shares for now.
template <typename Base>
class CmmqsLeastEngine : public Base {
 public:
  using Base::Base;
  void Kick() override {}
  void Stop() override { this->active = 0; }
  ULONG GetReadIndex() override { return this->ring.writeIndex; }
  void SetWriteIndex(ULONG index) override { writeIndex = index; }
  const LONGLONG* GetRetiredTimestamp() override { return &fence; }
  void FillRing(ULONG* from, ULONG dwords) override {
    for (ULONG i = 0; i < dwords; ++i) from[i] = FillerWord(i);
  }
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override {
    for (ULONG i = 0; i < this->fenceSize; ++i) at[i] = FillerWord(i);
    fence = timestamp;
    return at + this->fenceSize;
  }
  void SetSubmitTimestamp(LONGLONG timestamp) override { submitted = timestamp; }
  void SetEnabled(ULONG on) override { enabled = on; }

  ULONG writeIndex = 0;   // the last write index handed to the engine
  LONGLONG fence = 0;     // the fence record
  LONGLONG submitted = 0;
  ULONG enabled = 0;

 protected:
  // Register pairs {filler register, 0}; DRMDMA writes filler words alone.
  virtual ULONG FillerRegister() const = 0;
  ULONG FillerWord(ULONG i) const { return this->fillerSize == 1 || i % 2 == 0 ? FillerRegister() : 0; }
};

class CmmqsIdctQueue : public CmmqsLeastEngine<CmmqsQueue> {
 public:
  CmmqsIdctQueue(CmmqsDevice* device, bool secondClass);
  BYTE secondClass;  // 71/72 revision 21-40: its own idle register

 protected:
  ULONG FillerRegister() const override { return CMMQS_IDCT_FILLER; }
};

class CmmqsAvpQueue : public CmmqsLeastEngine<CmmqsQueue> {
 public:
  explicit CmmqsAvpQueue(CmmqsDevice* device);

 protected:
  ULONG FillerRegister() const override { return CMMQS_AVP_FILLER; }
};

class CmmqsVidblkChipQueue : public CmmqsLeastEngine<CmmqsVidblkQueue> {
 public:
  CmmqsVidblkChipQueue(CmmqsDevice* device, bool secondLine);
  void Stop() override { active = 0; }
  void SetSubmitTimestamp(LONGLONG timestamp) override { submitTimestamp = timestamp; }
  void GetIbLocations(ULONG* codes) override;
  void GetRingLocations(ULONG* codes) override;
  BYTE secondLine;

 protected:
  ULONG FillerRegister() const override { return CMMQS_VIDBLK_FILLER; }
};

class CmmqsDrmdmaChipQueue : public CmmqsLeastEngine<CmmqsDrmdmaQueue> {
 public:
  // Line 1 is line A's class; 2 and 3 lines B and C.
  CmmqsDrmdmaChipQueue(CmmqsDevice* device, ULONG line);
  void DrmdmaOperation() override {}
  bool KeepsRingHead() override { return true; }
  ULONG line;
  ULONG packetModulus;
  ULONG packetEndOffset;
  ULONG headSize;  // dwords kept at the ring head
  ULONG sizeFields[2];

 protected:
  ULONG FillerRegister() const override { return CMMQS_DRMDMA_FILLER; }
};

struct CmmqsChip;
// Chip operation 77: the chip's queues from the device heap, linked into its engine queue list
// in the chip's order; true when the last of them was made.
bool bCmmqsCreateEngineQueues(CmmqsChip* chip);
