// Checked pools: each block on its own pages against an inaccessible page, freed blocks kept
// inaccessible for a while, every free matched against what was handed out. Shared by the engine
// and the user-mode stand-in; each shared library holds its own instance (hidden symbols).
#pragma once
#include <cstddef>
#include <cstdint>

namespace checkedpool __attribute__((visibility("hidden"))) {

enum class Mode { off, end, start };

// The kind of service a block came from: a block freed through another kind's free is reported.
enum Kind : uint32_t {
  kKernel = 1,
  kEngineUser = 2,
  kModel = 3,
  kLocal = 4,
  kHeap = 5,
};

// The mode chosen by CHECKED_POOLS ("end", "start"; anything else, or unset, is off) unless a test set one.
Mode mode();
void setMode(Mode m);

// Where a fault is reported before the process aborts (the library's own channel); stderr always.
void setReporter(void (*report)(const char* line));
// The name of the library in reports ("engine", "user").
void setOwnerName(const char* name);

// The one allocation routine of every service (engine memory, local and heap memory, the models'
// memory): a checked block while the mode is on, a plain heap block otherwise. Plain blocks are
// recorded as well, so that a block's free finds it whatever the mode has become since. Null only
// when no memory is left. Unzeroed blocks are filled with 0xCD.
void* obtain(size_t size, uint32_t tag, Kind kind, bool zero, bool executable, const void* caller);

// Frees a block from obtain, checked or plain. A free of an address never handed out, of a freed
// block, through another kind's free or (tag non-zero) with another tag is reported and aborts. The
// block's own tag goes to *freedTag.
void giveBack(void* p, Kind kind, uint32_t tag, const void* caller, uint32_t* freedTag = nullptr);

// Whether p is a live block of this kind from obtain; size and tag of it when so.
bool live(const void* p, Kind kind, size_t* size, uint32_t* tag);

// Bytes and counts for tests: freed blocks still held inaccessible, blocks that fell back to the heap.
size_t quarantined();
size_t heapFallbacks();

}  // namespace checkedpool
