// Float and integer comparisons. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenIntEqual)
SWV_NOT_BUILT(dSwvGenIntGreaterEqual)
SWV_NOT_BUILT(dSwvGenIntLess)
SWV_NOT_BUILT(dSwvGenIntNotEqual)
SWV_NOT_BUILT(dSwvGenUIntLess)
SWV_NOT_BUILT(dSwvGenUIntGreaterEqual)
SWV_NOT_BUILT(dSwvGenFloatEqual)
SWV_NOT_BUILT(dSwvGenFloatGreaterEqual)
SWV_NOT_BUILT(dSwvGenFloatLess)
SWV_NOT_BUILT(dSwvGenFloatNotEqual)
