// Registry reads of the display driver stand-in: the device's values live in the simulated board.
#include "sim/registry_escape.h"

#include <cstring>
#include <string>

namespace sim {
namespace {

constexpr ULONG kFailed = 1;

bool SameName(const std::string& a, const char* b, size_t n) {
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Registry value names are case-insensitive.
template <typename Map>
const typename Map::mapped_type* FindValue(const Map& values, const char* name, size_t n) {
  for (const auto& [key, value] : values) {
    if (SameName(key, name, n)) return &value;
  }
  return nullptr;
}

ULONG ReadString(const Board& board, const RegistryReadBody& body, size_t nameLength) {
  const std::string* text = FindValue(board.registry, body.valueName, nameLength);
  if (!text) return kFailed;
  // Wide text with its terminator must fit the caller's buffer.
  const size_t bytes = (text->size() + 1) * sizeof(WCHAR);
  if (body.valueSize < bytes) return kFailed;
  auto* out = static_cast<WCHAR*>(body.destination);
  for (size_t i = 0; i < text->size(); ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>((*text)[i]));
  out[text->size()] = 0;
  return 0;
}

ULONG ReadRaw(const Board& board, const RegistryReadBody& body, size_t nameLength) {
  const auto* bytes = FindValue(board.registryRaw, body.valueName, nameLength);
  // A value of another size than asked for is malformed for this reader: nothing is copied.
  if (!bytes || bytes->size() != body.valueSize) return kFailed;
  std::memcpy(body.destination, bytes->data(), bytes->size());
  return 0;
}

}  // namespace

ULONG ulAnswerRegistryRead(const Board& board, const void* input, ULONG inputSize) {
  if (!input || inputSize < sizeof(RegistryReadRequest)) return kFailed;
  RegistryReadRequest request;
  std::memcpy(&request, input, sizeof request);
  const RegistryReadBody& body = request.body;
  if (request.header.size != sizeof(EscapeHeader) || request.header.subFunction != kSubRegistryRead) return kFailed;
  if (body.size != sizeof(RegistryReadBody) || body.hive != kRegistryLocalMachine) return kFailed;
  if (!body.valueName || !body.destination || body.valueSize == 0) return kFailed;
  // Only the device's own key is modelled.
  if (body.keyPath && body.keyPath[0] != '\0') return kFailed;
  const size_t nameLength = strnlen(body.valueName, kMaxValueName + 1);
  if (nameLength == 0 || nameLength > kMaxValueName) return kFailed;
  switch (body.kind) {
    case kRegistryKindString:
      return ReadString(board, body, nameLength);
    case kRegistryKindRaw:
      return ReadRaw(board, body, nameLength);
    default:
      return kFailed;
  }
}

}  // namespace sim
