// Lane-serial integer shifts, division and remainder. Their sequences are still to come: each leaves emitter status 4, so a program using one
// fails to compile instead of compiling to nothing.
#include "swv_gen_skeleton.h"

SWV_NOT_BUILT(dSwvGenIntShift)
SWV_NOT_BUILT(dSwvGenUIntDiv)
SWV_NOT_BUILT(dSwvGenUIntMod)
