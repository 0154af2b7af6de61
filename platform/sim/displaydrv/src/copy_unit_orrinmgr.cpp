// The DMA copy unit of the simulated board, per family group's register set.
#include "sim/copy_unit_orrinmgr.h"

namespace sim {

struct OrrinCopyUnit::Registers {
  ULONG status, busyBit;
  ULONG sourceLow, sourceHigh;  // high 0: no upper address bits
  ULONG destinationLow, destinationHigh;
  ULONG count;
  ULONG countMask;  // the count's bits below the flag bits
};

const OrrinCopyUnit::Registers* OrrinCopyUnit::Set() const {
  static const Registers k35{484, 0x200000, 456, 0, 457, 0, 458, 0x1FFFFF};
  static const Registers k6{8584, 0x200000, 8576, 0, 8577, 0, 8578, 0x1FFFFF};
  static const Registers k7{8584, 0x200000, 8576, 8589, 8577, 8588, 8578, 0x1FFFFF};
  static const Registers k8{8608, 0x80000000u, 8576, 8577, 8578, 8579, 8580, 0xFFFFFFFF};
  if (family >= 3 && family <= 5) return &k35;
  if (family == 6) return &k6;
  if (family == 7) return &k7;
  if (family == 8) return &k8;
  return nullptr;
}

bool OrrinCopyUnit::Read(ULONG reg, ULONG* value) {
  const Registers* r = Set();
  if (!r || reg != r->status) return false;
  ++statusReads;
  const bool busy = stuck || busyLeft_ > 0;
  if (busyLeft_) --busyLeft_;
  *value = busy ? r->busyBit : 0;
  return true;
}

bool OrrinCopyUnit::Write(ULONG reg, ULONG value) {
  const Registers* r = Set();
  if (!r) return false;
  if (reg == r->sourceLow) {
    source_ = (source_ & ~0xFFFFFFFFull) | value;
  } else if (r->sourceHigh && reg == r->sourceHigh) {
    source_ = (source_ & 0xFFFFFFFFull) | static_cast<ULONGLONG>(value & 0xFF) << 32;
    ++sourceHighWrites;
  } else if (reg == r->destinationLow) {
    destination_ = (destination_ & ~0xFFFFFFFFull) | value;
  } else if (r->destinationHigh && reg == r->destinationHigh) {
    destination_ = (destination_ & 0xFFFFFFFFull) | static_cast<ULONGLONG>(value & 0xFF) << 32;
    ++destinationHighWrites;
  } else if (reg == r->count) {
    counts.push_back(value);
    const ULONG count = value & r->countMask;
    bytes += count;
    if (!Forward(reg, value)) ++unresolved;
    busyLeft_ = busyReads;
    return true;
  } else {
    return false;
  }
  Forward(reg, value);
  return true;
}

// The board's GPU model takes the register. False: no bytes moved (a chunk nothing maps, a fault).
bool OrrinCopyUnit::Forward(ULONG reg, ULONG value) {
  const bool low32 = Set()->sourceHigh == 0;
  // A new register set is a new board: no address left in the model's registers from the last one.
  if (modelFamily_ != family) model_.SetFamily(family == 7 ? 6 : family), modelFamily_ = family;
  // Asked afresh for every write: the resolver is the unit's as it is now, copies of the unit included.
  model_.Memory().ClearSources();
  model_.Memory().AddSource("memory-manager model", [this, low32](ULONGLONG gpu, ULONG n) -> void* {
    return resolve ? resolve(gpu, n, low32) : nullptr;
  });
  return model_.WriteCopyRegister(reg, value, "copy unit");
}

}  // namespace sim
