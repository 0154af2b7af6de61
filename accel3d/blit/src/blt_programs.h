// The precompiled shader programs of a family layer: one record per program, uploaded into the
// device's program allocation.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

// A context register (absolute number, 0xA000 included) and the value a program needs in it.
struct BltRegPair {
    uint32_t Reg;
    uint32_t Value;
};

struct BltRegList {
    const BltRegPair* Pairs;
    uint32_t Count;
};

constexpr uint32_t BLT_PROGRAM_VERTEX = 0;
constexpr uint32_t BLT_PROGRAM_PIXEL = 1;

struct BltProgramEntry {
    void* Allocation;      // the device's program allocation once uploaded
    BltQword GpuAddress;   // of the code
    const void* Code;      // constant data of the library
    uint32_t CodeSize;     // bytes; 0 = absent
    uint32_t Kind;         // BLT_PROGRAM_VERTEX or BLT_PROGRAM_PIXEL
    BltRegList Lists[3];   // own registers, interpolation set-up, vertex output identifiers
};

// Programs are placed at 256-byte boundaries.
constexpr uint32_t BltProgramSlotBytes(uint32_t size) { return (size + 255) & ~255u; }

// Until the machine code is written each program's code is a placeholder word repeated to its
// stated size, so allocation, rounding and upload are real. Enough for the largest program.
constexpr uint32_t BLT_PLACEHOLDER_BYTES = 26512;
const void* pBltPlaceholderCode();

class BltDevice;
struct BltVidAllocation;
// Copies the programs into their allocation at 256-byte steps (an absent one takes no room) and
// records each one's GPU address; 1 when the lock gives no pointer.
uint32_t dBltUploadPrograms(BltDevice& device, const BltVidAllocation& allocation, BltProgramEntry* entries,
                            uint32_t count);
