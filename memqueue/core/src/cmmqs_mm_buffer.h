// A multimedia command buffer as the engine queues submit it: its CPU address, the heap block
// that holds it and the number of command dwords it carries.
#pragma once
#include "cmmqs_heap.h"

struct CmmqsMultimediaBuffer {
  ULONG* cpu;
  CmmqsMemHandle memory;
  ULONG dwordCount;
};
