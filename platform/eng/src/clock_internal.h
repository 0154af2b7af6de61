/*
 * Gives engine sources the real or virtual clock in 100 ns ticks.
 */
#pragma once
#include "win/types.h"

namespace engclock {
bool isVirtual();
void advance(LONGLONG ticks);
LONGLONG now();
}  // namespace engclock
