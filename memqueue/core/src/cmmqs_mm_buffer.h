// A multimedia command buffer as the engine queues submit it: its CPU address, the heap block
// that holds it, the number of command dwords it carries and the queue list it belongs to.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsMultimediaBuffer {
  ULONG* cpu;
  CmmqsMemHandle memory;
  ULONG dwordCount;
  ULONG listHandle;
};
