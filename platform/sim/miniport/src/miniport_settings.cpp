// The read-setting entry: a settings row's value from the board's registry values.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "miniport_internal.h"

namespace sim {
namespace {

struct Row {
  const char16_t* name;
  ULONG defaultValue;
  ULONG index;
  ULONG type;
};
struct Result {
  BYTE text[80];
  ULONG status;
  ULONG value;
  ULONG type;
};
static_assert(sizeof(Row) == 16 && sizeof(Result) == 92);

constexpr ULONG kFound = 1;
constexpr ULONG kNumber = 1;
constexpr ULONG kString = 2;
constexpr size_t kMaxName = 128;

std::string narrow(const char16_t* w) {
  std::string s;
  for (size_t i = 0; w && w[i] && i < kMaxName; ++i) s.push_back(w[i] < 0x80 ? static_cast<char>(w[i]) : '?');
  return s;
}

// Registry value names are matched without regard to case, as the registry does.
const std::string* lookup(const Board& board, const std::string& name) {
  for (const auto& [key, value] : board.registry)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  return nullptr;
}

}  // namespace

void Miniport::ReadSetting(const void* rowPtr, void* resultPtr) {
  if (!rowPtr || !resultPtr) return;
  const auto* row = static_cast<const Row*>(rowPtr);
  auto* result = static_cast<Result*>(resultPtr);
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++settingReads_;
  }
  // A missing value answers "not found" with the row's default in the value field: the chip's
  // table uses the field whatever the status.
  result->value = row->defaultValue;
  std::string name = narrow(row->name);
  for (const auto& [key, bytes] : board_.registryRaw) {
    if (strcasecmp(key.c_str(), name.c_str()) != 0) continue;
    // A DWORD value is its four bytes; other binary values are not numbers.
    if (bytes.size() != 4) return;
    result->status = kFound;
    result->type = kNumber;
    std::memcpy(&result->value, bytes.data(), 4);
    return;
  }
  const std::string* stored = lookup(board_, name);
  if (!stored) return;
  char* end = nullptr;
  unsigned long v = std::strtoul(stored->c_str(), &end, 0);
  result->status = kFound;
  if (!stored->empty() && end && *end == '\0') {
    result->type = kNumber;
    result->value = static_cast<ULONG>(v);
    return;
  }
  // A stored string comes back as UTF-16, as the registry keeps it.
  result->type = kString;
  size_t n = std::min(stored->size(), sizeof result->text / 2 - 1);
  for (size_t i = 0; i < n; ++i) result->text[2 * i] = static_cast<BYTE>((*stored)[i]);
}

}  // namespace sim
