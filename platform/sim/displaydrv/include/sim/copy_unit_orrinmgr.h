// The board's DMA copy unit as the command and memory manager programs it through its registers: on
// the count write it copies between two GPU address ranges that the memory-manager model maps, then
// reports busy for a set number of status reads. It counts what it was asked to do.
#pragma once
#include <functional>
#include <vector>

#include "sim/gpu/gpu.h"
#include "win/types.h"

namespace sim {

class OrrinCopyUnit {
 public:
  // Host memory behind [gpu, gpu + bytes); null when nothing maps the whole range. A unit without
  // upper address registers names only the low 32 bits (low32).
  using Resolver = std::function<BYTE*(ULONGLONG gpu, ULONGLONG bytes, bool low32)>;

  ULONG family = 0;           // 0: no unit answers; 3..5, 6, 7 or 8 pick the register set
  ULONG busyReads = 2;        // status reads that report busy after each started chunk
  bool stuck = false;         // the unit never goes idle
  Resolver resolve;

  // What it did.
  ULONG sourceHighWrites = 0;
  ULONG destinationHighWrites = 0;
  ULONG statusReads = 0;
  ULONG unresolved = 0;       // chunks that moved no bytes: ranges nothing mapped, or a model fault
  ULONGLONG bytes = 0;
  std::vector<ULONG> counts;  // every count register value, with its flag bits

  // True when the register belongs to the unit (the value is answered or taken).
  bool Read(ULONG reg, ULONG* value);
  bool Write(ULONG reg, ULONG value);

  // The unit hands its address and count registers to the board's GPU model (family 6 for 6 and 7;
  // 3 to 5 and 8 as they are), which moves the bytes over what `resolve` maps and keeps its faults.
  const gpu::Gpu& Model() const { return model_; }

 private:
  struct Registers;
  const Registers* Set() const;
  bool Forward(ULONG reg, ULONG value);
  ULONGLONG source_ = 0, destination_ = 0;
  ULONG busyLeft_ = 0;
  gpu::Gpu model_;
  ULONG modelFamily_ = 0;
};

}  // namespace sim
