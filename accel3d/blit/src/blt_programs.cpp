#include "blt_programs.h"
#include <array>

namespace {
constexpr uint32_t kPlaceholderWord = 0x6B1C0DE6;
constexpr std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> MakePlaceholder() {
    std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> code{};
    for (uint32_t& w : code) w = kPlaceholderWord;
    return code;
}
constexpr std::array<uint32_t, BLT_PLACEHOLDER_BYTES / 4> kPlaceholderCode = MakePlaceholder();
}  // namespace

const void* pBltPlaceholderCode() { return kPlaceholderCode.data(); }
