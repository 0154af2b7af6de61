// Trigonometric functions. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenCosScalar)
SWV_NOT_BUILT(dSwvGenSinScalar)
SWV_NOT_BUILT(dSwvGenTanScalar)
SWV_NOT_BUILT(dSwvGenSin)
SWV_NOT_BUILT(dSwvGenCos)
