// The geometry copy program's builder. Until its own work lands, the copy program is the empty
// program: its end, so the second image is well formed and its sizes are real.
#include "compile_context.h"
#include "hw_assembler.h"

void HwAssembler::BuildCopyProgram() {
  // The streams exist when the graph was a geometry shader at Begin; make them otherwise.
  BumpArena* a = context->PassArena();
  if (!copyCfWords.arena) copyCfWords.Init(a, 16, 8);
  if (!copyAluWords.arena) copyAluWords.Init(a, 16, 8);
  if (!copyFetchWords.arena) copyFetchWords.Init(a, 16, 16);
  cfMarkA = cfMarkB = cfMarkC = -1;
  EmitProgramEnd(true);
}
