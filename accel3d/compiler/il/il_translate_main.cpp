// The translator's main routine. Until its opcode dispatch exists, translating ends the attempt
// with internal code 14 rather than handing on an IR that lacks the program.
#include "compile_context.h"
#include "shader_graph.h"

void ShaderGraph::TranslateIl(IlReader*) { context->Fail(kIcNotImplemented); }
