// The two-dimensional engine of orrinmgr's older adapter families (3 to 5), as its copy module
// programs it: one-register writes per rectangle, the size register last, which carries out the
// copy or fill the control register names over GPU memory. It is no family of the board's GPU, so
// it keeps its own few registers; what it cannot carry out is a model fault.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "sim/gpu/fault.h"
#include "sim/gpu/gpu_memory.h"
#include "win/types.h"

namespace sim::gpu {

class TwoDEngine {
 public:
  explicit TwoDEngine(GpuMemory& memory) : memory_(memory) {}

  // Runs a stream of one-register writes and register blocks; false at the first fault, which
  // ends the stream.
  bool Execute(const ULONG* words, size_t count, const std::string& name);

  const std::vector<Fault>& Faults() const { return faults_; }
  ULONGLONG CopiedBytes() const { return copiedBytes_; }
  ULONG Rectangles() const { return rectangles_; }

 private:
  struct Walk;
  bool Write(ULONG reg, ULONG value);
  bool Rectangle();
  bool Fail(FaultKind kind, std::string what, ULONG reg = 0, ULONGLONG address = 0);
  ULONG Reg(ULONG reg) const;

  GpuMemory& memory_;
  std::map<ULONG, ULONG> registers_;
  std::vector<Fault> faults_;
  std::string name_;
  ULONG at_ = 0, header_ = 0;
  ULONGLONG copiedBytes_ = 0;
  ULONG rectangles_ = 0;
};

}  // namespace sim::gpu
