// Checked pools and the processes' user memory, for tests.
// CHECKED_POOLS=end puts every block of the engine's memory services at the end of its own pages
// against an inaccessible page, CHECKED_POOLS=start at their start after one; a freed block stays
// inaccessible for a while. The test runs set it; the demonstration runs unchecked unless asked.
#pragma once
#include <cstddef>
#include "eng/eng.h"

extern "C" {
// 0 unchecked, 1 block at the end of its pages, 2 at their start. A mode set by a test holds for
// blocks allocated after it; blocks allocated before are freed as they were allocated.
int EngTestCheckedPoolMode();
void EngTestSetCheckedPoolMode(int mode);
// Freed checked blocks still held inaccessible.
size_t EngTestQuarantinedBlocks();

// The calling thread's process owns [p, p + bytes) as user memory: the engine's read probe accepts
// ranges inside it, the write probe when writable. Tests register the buffers they hand to escapes
// as the application's.
void EngTestAddUserMemory(const void* p, size_t bytes, bool writable);
void EngTestRemoveUserMemory(const void* p);

// Memory the stand-ins' models hand to components (backing pages, surfaces): zero-filled and, in
// checked mode, checked as pool blocks are. The free names the tag the block was allocated with.
void* EngTestModelAlloc(size_t bytes, ULONG tag);
void EngTestModelFree(void* p, ULONG tag);
// EngFreeMem that also checks the block's tag, for stand-ins that know the tag they allocated with.
void EngTestFreeMemWithTag(PVOID pv, ULONG tag);
}

// A test's buffer registered as the process's user memory for the life of the object.
class EngTestUserMemory {
 public:
  EngTestUserMemory(const void* p, size_t bytes, bool writable = true) : p_(p) {
    EngTestAddUserMemory(p, bytes, writable);
  }
  ~EngTestUserMemory() { EngTestRemoveUserMemory(p_); }
  EngTestUserMemory(const EngTestUserMemory&) = delete;
  EngTestUserMemory& operator=(const EngTestUserMemory&) = delete;

 private:
  const void* p_;
};
