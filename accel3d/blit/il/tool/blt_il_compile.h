// The blit programs' IL through the shader compiler: what the build-time step writes into each
// family's program table, and what the tests compile again to check the tables against.
#pragma once
#include <cstdint>
#include <vector>

// The compiler's target per family: family 6's chips 71 and 72 outside revisions 41-60 (the
// first-generation kind its layer picks most), family 8's early chips below revision 20.
constexpr uint32_t BLT_IL_TARGET_KIND6 = 6;
constexpr uint32_t BLT_IL_TARGET_KIND8 = 11;

// Stop code of an image the compiler called whole that lost part of the program: it exports
// nothing, has no end, reads none of the constants the IL reads, samples nothing where the IL
// samples, or never reads the sample component where the IL reads the pixel's samples.
constexpr uint32_t BLT_IL_WRONG_IMAGE = 0x100;
// Stop code of a program whose two compiles gave different images.
constexpr uint32_t BLT_IL_UNSTABLE = 0x101;
// Stop code of a compile that could not start (no compiler, no program memory).
constexpr uint32_t BLT_IL_NO_COMPILE = 0xFFFFFFFF;

struct BltIlCompiled {
    bool Written = false;        // the program has IL
    uint32_t Stop = 0;           // the compiler's internal code when there is no image
    std::vector<uint8_t> Image;  // the program's code, empty when it stopped
    uint32_t CfBytes = 0;        // the control-flow section's size
};

struct BltIlRole;
// Whether an image the compiler called whole does what the role needs (see BLT_IL_WRONG_IMAGE).
bool bBltIlImageDoesTheRole(uint32_t kind, const BltIlCompiled& compiled, const BltIlRole& role);

// Entry i of family 6 or 8 (vertex programs first), compiled on the family's target kind.
BltIlCompiled BltIlCompileEntry(uint32_t family, uint32_t i);
uint32_t BltIlEntries(uint32_t family);
// "VS0", "PS12", ...
const char* pBltIlEntryLabel(uint32_t family, uint32_t i, char (&buffer)[16]);
