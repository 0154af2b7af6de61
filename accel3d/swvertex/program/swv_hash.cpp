// The engine's program hash is the one behind the device hash cache's lookup2 kind, so that both agree.
#include "core/hash_cache.h"
#include "swvertex/swv_program.h"

DWORD ulSwvHashLookup2(const void* pv, DWORD cj) { return ulHashJenkins(pv, cj); }
