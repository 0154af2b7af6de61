/*
 * Runs the command rings of four auxiliary engines whenever one of their write-pointer registers
 * is stored. Written is the entry point: it takes the new pointer, works out the ring's size and
 * start from the engine's registers, and passes the span to RunPairs for idct, avp and vidblk or
 * to RunDrmdma for drmdma. Pair and RunDrmdma count fences and place their values in memory
 * through Store. Hold postpones an engine's work and replays the last pointer on release. Once
 * error_ is set, Written ignores further writes.
 */
#include "sim/engine_queue_processor.h"

#include <cstring>

namespace sim {

namespace {

int index(AuxEngine e) { return static_cast<int>(e); }

// Register addresses of the engines (byte addresses in the aperture).
constexpr ULONG kIdctRing = 0xF204, kIdctControl = 0xF208, kIdctRead = 0xF210, kIdctWrite = 0xF214;
constexpr ULONG kIdctFenceAddress = 0xF2CC, kIdctFenceValue = 0xF2D0, kIdctIdle = 0xE020;
constexpr ULONG kAvpRead = 0xF080, kAvpWrite = 0xF084, kAvpRing = 0xF088, kAvpControl = 0xF090;
constexpr ULONG kAvpReadBack = 0xF094, kAvpFenceAddress = 0xF0B8, kAvpFenceValue = 0xF0BC;
constexpr ULONG kVidblkRing = 0xF68C, kVidblkRead = 0xF690, kVidblkWrite = 0xF694, kVidblkControl = 0xF6A4;
constexpr ULONG kVidblkReadBack = 0xF6A8, kVidblkFenceTrigger = 0xEF0C, kVidblkFenceValue = 0xEF14;
constexpr ULONG kVidblkRetired = 0xF600;
constexpr ULONG kDrmdmaControl = 0xD000, kDrmdmaRing = 0xD004, kDrmdmaRead = 0xD008, kDrmdmaWrite = 0xD00C;
constexpr ULONG kDrmdmaReadBackHigh = 0xD01C, kDrmdmaReadBackLow = 0xD020, kDrmdmaIdle = 0xD034;

}  // namespace

EngineQueueProcessor::EngineQueueProcessor(RegisterAperture& registers, Translate translate)
    : registers_(registers), translate_(std::move(translate)) {
  Reset();
}

// The idle bits are ORed in, so other bits already in these two registers survive.
void EngineQueueProcessor::Reset() {
  registers_.Set(kIdctIdle, registers_.Get(kIdctIdle) | 0x80000000);
  registers_.Set(kDrmdmaIdle, registers_.Get(kDrmdmaIdle) | 1);
}

// Returns false when there is no translator or it maps nothing at the address. Pair and RunDrmdma
// ignore the result, so a fence aimed at unmapped memory still counts as passed.
bool EngineQueueProcessor::Store(ULONGLONG gpuAddress, ULONG value) {
  void* at = translate_ ? translate_(gpuAddress, 4) : nullptr;
  if (!at) return false;
  std::memcpy(at, &value, 4);
  return true;
}

void EngineQueueProcessor::Pair(AuxEngine engine, ULONG address, ULONG value) {
  registers_.Set(address, value);
  if (engine == AuxEngine::idct && address == kIdctFenceValue) {
    ++fences_[index(engine)];
    // The address comes from the register file, so the pair that sets the fence address must
    // precede the value pair in the ring.
    Store(registers_.Get(kIdctFenceAddress), value);
  } else if (engine == AuxEngine::idct && address == 0xE010) {
    ++fences_[index(engine)];
  } else if (engine == AuxEngine::avp && address == kAvpFenceValue) {
    ++fences_[index(engine)];
    Store(registers_.Get(kAvpFenceAddress), value);
  } else if (engine == AuxEngine::avp && address == 0xE640) {
    ++fences_[index(engine)];
  } else if (engine == AuxEngine::vidblk && address == kVidblkFenceTrigger && value == 0x80000000) {
    ++fences_[index(engine)];
    // This fence goes to a register instead of memory: the value must already be in
    // kVidblkFenceValue when the trigger pair arrives.
    registers_.Set(kVidblkRetired, registers_.Get(kVidblkFenceValue));
  }
}

void EngineQueueProcessor::RunPairs(AuxEngine engine, ULONGLONG base, ULONG sizeDwords, ULONG from, ULONG to,
                                    bool byteRegisters) {
  // Both positions are dword indexes below the ring size. A size of 0, which Written passes for
  // size codes 0 and 1, ends here with nothing run.
  if (!sizeDwords || from >= sizeDwords || to >= sizeDwords) return;
  auto* ring = static_cast<const ULONG*>(translate_ ? translate_(base, sizeDwords * 4) : nullptr);
  if (!ring) return;
  for (ULONG at = from; at != to; at = (at + 2) % sizeDwords) {
    ULONG word = ring[at], value = ring[(at + 1) % sizeDwords];
    // With byteRegisters the low 16 bits are already a byte address; otherwise they are a dword
    // index, so 0x3BC3 becomes 0xEF0C, the vidblk fence trigger.
    ULONG address = byteRegisters ? word & 0xFFFF : (word & 0xFFFF) * 4;
    if (byteRegisters && !(word & 0x80000000)) {
      error_ = "register pair without its marker";
      return;
    }
    Pair(engine, address, value);
    consumed_[index(engine)] += 2;
  }
}

void EngineQueueProcessor::RunDrmdma(ULONG writeBytes) {
  const ULONG control = registers_.Get(kDrmdmaControl);
  if (!(control & 1)) return;
  // Bits 1 to 5 hold the base-2 logarithm of the ring size in dwords: a control value of 0x15 is
  // enabled with code 10, giving 1024 dwords.
  const ULONG sizeDwords = 1u << ((control >> 1) & 0x1F);
  auto* ring = static_cast<const ULONG*>(
      translate_ ? translate_(ULONGLONG{registers_.Get(kDrmdmaRing)} << 8, sizeDwords * 4) : nullptr);
  ULONG rp = registers_.Get(kDrmdmaRead) / 4, wp = writeBytes / 4;
  if (!ring || rp >= sizeDwords || wp >= sizeDwords) return;
  // Captures rp by reference, so at(1) is the word after the current packet's header, wrapped at
  // the ring's end.
  auto at = [&](ULONG i) { return ring[(rp + i) % sizeDwords]; };
  while (rp != wp) {
    ULONG header = ring[rp], length = 0;
    switch (header >> 28) {
      case 0xF: case 0x7: length = 1; break;
      case 0x4: length = 3; break;
      case 0x6:
        length = 4;
        ++fences_[index(AuxEngine::drmdma)];
        Store((at(1) & ~3u) | ULONGLONG{at(2) & 0xFF} << 32, at(3));
        break;
      default:
        error_ = "unknown DRMDMA packet";
        // Leaves before the read register is updated, so it still shows where this run began,
        // although fences already met have been stored.
        return;
    }
    rp = (rp + length) % sizeDwords;
    consumed_[index(AuxEngine::drmdma)] += length;
  }
  registers_.Set(kDrmdmaRead, rp * 4);
  if (control & 0x1000)
    Store(ULONGLONG{registers_.Get(kDrmdmaReadBackHigh)} << 32 | registers_.Get(kDrmdmaReadBackLow), rp * 4);
}

namespace {

// Indexed by AuxEngine value, so the order must match the enumerators; Hold and Written both rely
// on it.
constexpr ULONG kWriteRegisters[4] = {kIdctWrite, kAvpWrite, kVidblkWrite, kDrmdmaWrite};

}  // namespace

void EngineQueueProcessor::Hold(AuxEngine engine, bool hold) {
  const int e = index(engine);
  held_[e] = hold;
  // Only the latest pointer is kept: writes of 4, 8 and 12 during a hold become a single run up to
  // 12 on release. held_ is cleared first, or Written would capture the replay again.
  if (hold || !handedWhileHeld_[e]) return;
  handedWhileHeld_[e] = false;
  Written(kWriteRegisters[e], heldWrite_[e]);
}

void EngineQueueProcessor::Written(ULONG address, ULONG value) {
  if (!error_.empty()) return;
  for (int e = 0; e < 4; ++e)
    if (address == kWriteRegisters[e] && held_[e]) {
      heldWrite_[e] = value;
      handedWhileHeld_[e] = true;
      return;
    }
  switch (address) {
    case kIdctWrite: {
      ULONG size = 1u << ((registers_.Get(kIdctControl) & 0x3F) + 1);
      RunPairs(AuxEngine::idct, registers_.Get(kIdctRing), size, registers_.Get(kIdctRead), value, true);
      registers_.Set(kIdctRead, value);
      break;
    }
    case kAvpWrite: {
      ULONG code = registers_.Get(kAvpControl) & 0x1F;
      // The code is a logarithm in bytes here, so 12 means 4096 bytes or 1024 dwords. The avp
      // pointers are bytes too and are divided by 4, while the vidblk pointers below are used as
      // dword indexes.
      ULONG size = code >= 2 ? (1u << code) / 4 : 0;
      RunPairs(AuxEngine::avp, registers_.Get(kAvpRing), size, registers_.Get(kAvpRead) / 4, value / 4, true);
      registers_.Set(kAvpRead, value);
      // The new read pointer is copied to memory unless bit 0x1000000 of the control register is
      // set.
      if (!(registers_.Get(kAvpControl) & 0x1000000)) Store(registers_.Get(kAvpReadBack), value);
      break;
    }
    case kVidblkWrite: {
      ULONG code = registers_.Get(kVidblkControl) & 0x1F;
      ULONG size = code >= 2 ? (1u << code) / 4 : 0;
      RunPairs(AuxEngine::vidblk, registers_.Get(kVidblkRing), size, registers_.Get(kVidblkRead), value, false);
      registers_.Set(kVidblkRead, value);
      if (!(registers_.Get(kVidblkControl) & 0x1000000)) Store(registers_.Get(kVidblkReadBack), value);
      break;
    }
    case kDrmdmaWrite:
      RunDrmdma(value);
      break;
  }
}

}  // namespace sim
