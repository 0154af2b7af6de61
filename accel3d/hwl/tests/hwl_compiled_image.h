// What the shader fixtures' compilers leave in a compile's memory request: the real compiler's image,
// or filler words for tokens it refuses.
#pragma once

#include <vector>

#include "compiler/sc_interface.h"
#include "core/library_client.h"

namespace hwltest {

// The image a compile left in its memory request, as the program-information prefix names them.
inline std::vector<BYTE> CompiledImage(const ScCompileOutput* out) {
  const auto* info = reinterpret_cast<const ScProgramInfoPrefix*>(out);
  if (out->recordSize < sizeof(ScProgramInfoPrefix) || !info->programBufferTag) return {};
  const auto* block = static_cast<const MemBlock*>(info->programBufferTag);
  const auto* code = static_cast<const BYTE*>(block->Alloc.pvDriver);
  return code ? std::vector<BYTE>(code, code + info->programSize) : std::vector<BYTE>{};
}
// Shaders whose tokens are chosen for what the layer hands over (a checksum, a token count), not
// for the compiler, and chips it has no target for: their programs are filler words of this size.
constexpr ULONG kFillerBytes = 64;
inline bool FillerProgram(DeviceRecord* device, ScCompileOutput* out) {
  auto* info = reinterpret_cast<ScProgramInfoPrefix*>(out);
  auto* code = static_cast<ULONG*>(pHwAllocMemBlock(device, kFillerBytes, static_cast<MemBlock*>(info->programBufferTag)));
  if (!code) return false;
  for (ULONG i = 0; i < kFillerBytes / 4; ++i) code[i] = 0xC0DE0000 + i;
  info->programSize = kFillerBytes;
  return true;
}

}  // namespace hwltest
