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
    uint32_t CodeBytes;    // bytes Code holds; the rest of CodeSize is uploaded as zeros
    uint32_t Kind;         // BLT_PROGRAM_VERTEX or BLT_PROGRAM_PIXEL
    BltRegList Lists[3];   // own registers, interpolation set-up, vertex output identifiers
};

// Programs are placed at 256-byte boundaries.
constexpr uint32_t BltProgramSlotBytes(uint32_t size) { return (size + 255) & ~255u; }

// Until the machine code is written each program's code is a placeholder word repeated to its
// stated size, so allocation, rounding and upload are real. Enough for the largest program.
constexpr uint32_t BLT_PLACEHOLDER_BYTES = 26512;
const void* pBltPlaceholderCode();
// An entry whose program did not compile: running its words would run no program at all, so the
// operation is refused and the caller falls back.
inline bool IsPlaceholderProgram(const BltProgramEntry& e) { return e.Code == pBltPlaceholderCode(); }

// One program as the build compiled it from its IL (blt_il_compile writes each family's table):
// its words, or none with the compiler's internal code when the compile stopped (0x100 when the
// image lost part of the program, 0 when the program has no IL). Such an entry keeps the placeholder.
struct BltCompiledProgram {
    const uint32_t* Words;
    uint32_t Bytes;
    uint32_t Stop;
};
constexpr uint32_t BLT_COMPILE_WRONG_IMAGE = 0x100;

// A compiled program must fit the size its table gives: one that does not fails the build here, with
// the family, entry and both sizes in the instantiation the compiler reports. A program the table
// file lists as known to be too large keeps its placeholder, and the list must stay true.
template <uint32_t Family, uint32_t Entry, uint32_t CompiledBytes, uint32_t TableBytes, bool ListedTooLarge>
struct BltCompiledFits {
    static_assert(ListedTooLarge || CompiledBytes <= TableBytes,
                  "a compiled blit program is larger than its table size (family, entry, compiled bytes, table bytes)");
    static_assert(!ListedTooLarge || CompiledBytes > TableBytes,
                  "a blit program listed as too large now fits its table size: take it off the list");
    static constexpr bool value = true;
};

// The code an entry uploads: the compiled words when they fit the table's size, else the placeholder.
void vBltSetProgramCode(BltProgramEntry& entry, const BltCompiledProgram& compiled, uint32_t tableSize);

class BltDevice;
struct BltVidAllocation;
// Copies the programs into their allocation at 256-byte steps (an absent one takes no room), zeros
// after a compiled program's words, and records each one's GPU address; 1 when the lock gives no
// pointer.
uint32_t dBltUploadPrograms(BltDevice& device, const BltVidAllocation& allocation, BltProgramEntry* entries,
                            uint32_t count);
