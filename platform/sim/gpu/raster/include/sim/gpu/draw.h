// The GPU model's draw stage: carries out a recorded draw over the model's memory with the register
// file in force. Vertices come from the vertex program and its fetch program run through the shader
// core; primitives are assembled, transformed to the window, scissored and rasterised; the pixel
// program's colour goes through the output stage into the colour targets. What the model cannot
// execute (a mode or format with no meaning in its tables, a program or target outside memory, an
// index past the bound vertex buffer) is a fault naming it, never a black picture.
#pragma once
#include <string>
#include <vector>

#include "sim/gpu/gpu.h"
#include "win/types.h"

namespace sim::gpu {

// The compiler target the chip runs (5-13), from the family, chip code and revision the board
// reports; 0 for a chip the model does not know.
ULONG ShaderTargetKindOfChip(ULONG family, ULONG chipCode, ULONG revision);

// With per-sample shading the pixel counts count a pixel once for each sample it was shaded at.
struct DrawStats {
  ULONG vertices = 0;         // vertex-program lanes run
  ULONG primitives = 0;       // assembled, before culling
  ULONG culled = 0;           // back- or front-facing primitives dropped
  ULONG discarded = 0;        // primitives the guard band dropped whole
  ULONG pixelsShaded = 0;     // pixel-program lanes run
  ULONG pixelsKilled = 0;
  ULONG pixelsTested = 0;     // pixels that met the stencil and depth tests (a depth target bound)
  ULONG pixelsRejected = 0;   // pixels of which the stencil or depth test failed every sample
  ULONG pixelsWritten = 0;    // pixels whose colour reached colour target 0 (at one sample or more)
  ULONG samplesPassed = 0;    // samples that passed every test, the occlusion count
  ULONGLONG firstTarget = 0;  // colour target 0's address
};

class DrawExecutor {
 public:
  // `targetKind` is the compiler target of the board's chip (ShaderTargetKindOfChip).
  DrawExecutor(GpuMemory& memory, ULONG targetKind) : memory_(memory), targetKind_(targetKind) {}

  // Runs the draw; false with Fault() naming what could not be executed.
  bool Execute(const DrawRecord& draw, const RegisterFile& registers);
  // Installs the executor on the model: every draw the command processor meets then runs, and the
  // samples it let through go to the model's occlusion counts.
  void Attach(Gpu& gpu);

  // The board's tiling configuration the tiled targets are laid out with (Attach takes the model's).
  void SetTiling(const TilingConfig& tiling) { tiling_ = tiling; }

  // A probe reads what the draw reads (programs, indices, the first instance's vertices, the first
  // texels) and draws only the first instance and the first batch of pixels of each primitive, so
  // that a recorder learns the memory a draw reaches without paying for all its work.
  void SetProbe(bool on) { probe_ = on; }

  const std::string& Fault() const { return fault_; }
  const DrawStats& Last() const { return last_; }
  const std::vector<DrawStats>& History() const { return history_; }
  void ClearHistory() { history_.clear(); }

 private:
  GpuMemory& memory_;
  ULONG targetKind_;
  TilingConfig tiling_;
  bool probe_ = false;
  std::string fault_;
  DrawStats last_;
  std::vector<DrawStats> history_;
};

}  // namespace sim::gpu
