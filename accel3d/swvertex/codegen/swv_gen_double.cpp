// Double-precision arithmetic and comparisons. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenDoubleAdd)
SWV_NOT_BUILT(dSwvGenDoubleMul)
SWV_NOT_BUILT(dSwvGenDoubleMad)
SWV_NOT_BUILT(dSwvGenDoubleNotEqual)
SWV_NOT_BUILT(dSwvGenDoubleEqual)
SWV_NOT_BUILT(dSwvGenDoubleGreaterEqual)
SWV_NOT_BUILT(dSwvGenDoubleLess)
SWV_NOT_BUILT(dSwvGenDoubleDiv)
