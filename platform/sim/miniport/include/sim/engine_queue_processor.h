// The auxiliary engines of the board (IDCT, AVP, Vidblk, DRMDMA): each reads its ring from the
// read index to the write index the chip hands over, executes the register pairs or DRMDMA
// packets it finds, writes its fences and read index back, and reports idle in its status
// register. A malformed ring stops that engine for good.
#pragma once
#include <functional>
#include <string>

#include "sim/register_aperture.h"
#include "win/types.h"

namespace sim {

enum class AuxEngine { idct, avp, vidblk, drmdma };

class EngineQueueProcessor {
 public:
  using Translate = std::function<void*(ULONGLONG gpuAddress, ULONG bytes)>;
  EngineQueueProcessor(RegisterAperture& registers, Translate translate);

  // Reacts to the chip's register writes: a new write index is consumed at once.
  void Written(ULONG address, ULONG value);
  // Words each engine consumed so far (DRMDMA fillers and register pairs included).
  ULONGLONG Consumed(AuxEngine engine) const { return consumed_[static_cast<int>(engine)]; }
  ULONG Fences(AuxEngine engine) const { return fences_[static_cast<int>(engine)]; }
  const std::string& Error() const { return error_; }
  // Sets the idle bits of the status registers (also done at construction).
  void Reset();
  // A held engine keeps the write index it is handed without reading its ring, as a busy engine
  // would; letting it go consumes up to the last index handed over.
  void Hold(AuxEngine engine, bool hold);

 private:
  void RunPairs(AuxEngine engine, ULONGLONG base, ULONG sizeDwords, ULONG from, ULONG to, bool byteRegisters);
  void RunDrmdma(ULONG writeBytes);
  void Pair(AuxEngine engine, ULONG address, ULONG value);
  bool Store(ULONGLONG gpuAddress, ULONG value);

  RegisterAperture& registers_;
  Translate translate_;
  ULONGLONG consumed_[4] = {};
  ULONG fences_[4] = {};
  bool held_[4] = {};
  bool handedWhileHeld_[4] = {};
  ULONG heldWrite_[4] = {};
  std::string error_;
};

}  // namespace sim
