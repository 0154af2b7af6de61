/*
 * Picks the bytes each program entry will upload, compiled words or a repeated placeholder, and
 * copies them into one device allocation. vBltSetProgramCode has to fill an entry's sizes before
 * dBltUploadPrograms walks the array, because the slot offsets and GPU addresses are summed from
 * CodeSize. Both sources of code take the same copy path.
 */
#include "blt_programs.h"
#include <array>
#include <cstring>
#include "blt_device.h"

namespace {
constexpr uint32_t kPlaceholderWord = 0x6B1C0DE6;
constexpr std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> MakePlaceholder() {
    std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> code{};
    for (uint32_t& w : code) w = kPlaceholderWord;
    return code;
}
constexpr std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> kPlaceholderCode = MakePlaceholder();
}  // namespace

// IsPlaceholderProgram compares against this address, so it also serves as the mark of an entry
// without compiled words.
const void* pBltPlaceholderCode() { return kPlaceholderCode.data(); }

void vBltSetProgramCode(BltProgramEntry& e, const BltCompiledProgram& compiled, uint32_t tableSize) {
    e.CodeSize = tableSize;
    if (compiled.Words != nullptr && compiled.Bytes != 0 && compiled.Bytes <= tableSize) {
        e.Code = compiled.Words;
        e.CodeBytes = compiled.Bytes;
        return;
    }
    e.Code = pBltPlaceholderCode();
    // The upload reads this many bytes from the placeholder array, so tableSize must not exceed
    // BLT_PLACEHOLDER_BYTES.
    e.CodeBytes = tableSize;
}

uint32_t dBltUploadPrograms(BltDevice& device, const BltVidAllocation& allocation, BltProgramEntry* entries,
                            uint32_t count) {
    auto* cpu = static_cast<uint8_t*>(device.LockStart(allocation));
    if (cpu == nullptr) return BLT_FAILED;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        BltProgramEntry& e = entries[i];
        e.Allocation = allocation.Allocation;
        e.GpuAddress.Set(allocation.GpuAddress.Value() + offset);
        const uint32_t bytes = e.CodeBytes < e.CodeSize ? e.CodeBytes : e.CodeSize;
        if (bytes) std::memcpy(cpu + offset, e.Code, bytes);  // an entry may carry no code yet
        std::memset(cpu + offset + bytes, 0, e.CodeSize - bytes);
        // A CodeSize of 300 advances the offset by 512; bytes 300 to 511 of the slot are not
        // written.
        offset += BltProgramSlotBytes(e.CodeSize);
    }
    device.Unlock(allocation.Allocation);
    return BLT_OK;
}
