// The entry-point table and the escape interface. Until their entries exist both check what they can
// and answer as unavailable.
#include <cstring>

#include "orrin/core.h"

namespace {
constexpr ULONG kEntryPointsSize = 248;
constexpr ULONG kEscapeRefused = 0x900002;
}  // namespace

extern "C" EXPORT_API ULONG APIENTRY OrrinInitEntryPoints(ULONG, ULONG, const void* request, void* table) {
  if (!request) return kOrrinNullRequest;
  ULONG size;
  std::memcpy(&size, request, sizeof size);
  if (size < 64) return kOrrinShortRequest;
  WORD version;
  std::memcpy(&version, static_cast<const BYTE*>(request) + 6, sizeof version);
  if (version != 1) return kOrrinBadVersion;
  if (!table) return kOrrinNullReply;
  ULONG tableSize;
  std::memcpy(&tableSize, table, sizeof tableSize);
  if (tableSize < kEntryPointsSize) return kOrrinShortReply;
  return kOrrinFailure;
}

extern "C" EXPORT_API ULONG APIENTRY ulOrrinEscape(ULONG, ULONG, ULONG, void*, ULONG, void*) {
  return kEscapeRefused;
}
