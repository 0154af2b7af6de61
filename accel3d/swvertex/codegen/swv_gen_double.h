// The packed form of double-precision component pairs that the double generators share. Internal.
#pragma once
#include "swv_gen_skeleton.h"

namespace swvgen {

constexpr DWORD kSubpd = 172, kOrpd = 180;

// Source pair (x, y) of one source as two registers: lo holds the doubles of vertices 0-1, hi of 2-3.
struct Wide {
  SwvOpSlot lo{}, hi{};
  bool bLoaded = false;
};
bool LoadWide(Gen& g, DWORD k, Wide& w);
// Releases a loaded pair once.
void Release(Gen& g, Wide& w);

}  // namespace swvgen
