// The user-mode stand-in's checked pools, for tests: LocalAlloc and HeapAlloc blocks each against an
// inaccessible page (CHECKED_POOLS=end after the block, start before it), freed blocks kept
// inaccessible for a while, frees of anything else reported.
#pragma once

// 0 unchecked, 1 block at the end of its pages, 2 at their start; holds for later allocations.
int UserTestCheckedPoolMode();
void UserTestSetCheckedPoolMode(int mode);
