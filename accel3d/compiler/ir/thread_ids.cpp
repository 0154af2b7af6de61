#include "reg_classes.h"
#include "compile_context.h"

void BuildThreadId(ValueReg*, CompileContext&) {}
