// The display driver's registry-read escape sub-function (0x40010D), answered from a board's per-device
// registry. Every image's escape handler in the stand-in forwards this sub-function here.
#pragma once
#include <cstddef>

#include "sim/board.h"
#include "win/types.h"

namespace sim {

constexpr ULONG kEscapeCode = 0x7306;  // the escape call code of the display driver's private escapes
constexpr ULONG kSubRegistryRead = 0x40010D;
constexpr ULONG kRegistryLocalMachine = 0x80000002;
constexpr ULONG kRegistryKindString = 1;  // value as wide text into a caller's buffer
constexpr ULONG kRegistryKindRaw = 4;     // value's bytes (a DWORD or a 16-byte value) into a destination

// Escape request header that every sub-function starts with.
struct EscapeHeader {
  ULONG size;  // 16
  ULONG subFunction;
  ULONG parameter;
  ULONG target;
};
static_assert(sizeof(EscapeHeader) == 16);

// Body of 0x40010D, right behind the header. Kind 1: +12 is the byte size of the wide-text buffer at +16
// and +20 an optional key path (empty: the device's own key). Kind 4: +12 is the value's size (4 or 16)
// and +16 its destination.
struct RegistryReadBody {
  ULONG size;  // 64
  ULONG kind;
  const char* valueName;  // 8-bit characters
  ULONG valueSize;
  void* destination;
  const char* keyPath;
  ULONG hive;  // 0x80000002
  ULONG reserved[9];
};
static_assert(sizeof(RegistryReadBody) == 64);
static_assert(offsetof(RegistryReadBody, valueName) == 8 && offsetof(RegistryReadBody, valueSize) == 12);
static_assert(offsetof(RegistryReadBody, destination) == 16 && offsetof(RegistryReadBody, keyPath) == 20);
static_assert(offsetof(RegistryReadBody, hive) == 24);

struct RegistryReadRequest {
  EscapeHeader header;
  RegistryReadBody body;
};
static_assert(sizeof(RegistryReadRequest) == 80);

// Longest value name the stand-in reads through a caller's pointer.
constexpr size_t kMaxValueName = 255;

// Answers one registry-read request (header included) from the board's registry: 0 when the value was
// written to the caller's destination, non-zero when the request is malformed or the value is missing
// or of another size. Nothing is written on failure.
ULONG ulAnswerRegistryRead(const Board& board, const void* input, ULONG inputSize);

}  // namespace sim
