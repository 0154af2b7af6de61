// Integer arithmetic and logic. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenIntNot)
SWV_NOT_BUILT(dSwvGenIntBitwise)
SWV_NOT_BUILT(dSwvGenIntAdd)
SWV_NOT_BUILT(dSwvGenIntMinMax)
SWV_NOT_BUILT(dSwvGenIntNegate)
