// The geometry copy program's builder. Until its own work lands, the copy program is the empty
// program: its end, so the second image is well formed and its sizes are real.
#include "hw_assembler.h"

void HwAssembler::BuildCopyProgram() {
  cfMarkA = cfMarkB = cfMarkC = -1;
  EmitProgramEnd(true);
}
