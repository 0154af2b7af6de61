// Exponent and logarithm. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenExp2)
SWV_NOT_BUILT(dSwvGenLog2)
