// A seeded generator of valid Direct3D shader token programs for the differential runs: vertex and
// pixel shaders 2.0 and 3.0 with nested flow control, loops with aL, subroutines, predication,
// relative constant addressing, texture reads and many live temporaries. The same seed and index
// give the same program on every host.
//
// Validity: each program keeps to the rules of its version (no flow control in ps 2.0, only static
// flow control in vs 2.0, loop and call nesting within the version's limits, texld with implicit
// gradients outside flow control), declares what it reads, bounds its loops through defi, and keeps
// every relative address inside the constant file. So that model and reference agree without a
// tolerance wider than RefTolerance, the generator tracks a range and an exactness per temporary:
// every value stays within [-16, 16]; transcendentals only read values they are defined on; what
// jumps at a point (comparisons, frc, texkill, mova, texture coordinates) reads only values that
// are exact in float, so a rounding difference cannot flip it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ddi/d3d_shader_tokens.h"

namespace shadergen {

// What a program may contain; a feature left out is never generated.
struct Features {
  bool flow = true;             // if/else, ifc
  bool loops = true;            // loop (with aL), rep, break, breakc, breakp
  bool calls = true;            // call, callnz, label, ret
  bool predication = true;      // setp, predicated instructions, if p0
  bool relative = true;         // c[a0.x + n], c[aL + n]
  bool textures = true;         // texld, texldp, texldb, texldl, texkill
  bool transcendentals = true;  // rcp, rsq, exp, log, pow, nrm, sincos
  bool colourTargets = true;    // oC1 beside oC0
  bool absolute = true;         // abs and the _abs source modifier
  int statements = 48;          // most statements of a program, nested ones included
};

struct Program {
  std::vector<DWORD> tokens;
  bool pixel = false;
  DWORD version = 0;     // 0x200 or 0x300
  uint32_t temps = 0;    // temporaries live from the start to the outputs
  std::string Describe() const;
};

// Program `index` of the run seeded `seed`.
Program Generate(uint32_t seed, uint32_t index, const Features& features);

}  // namespace shadergen
