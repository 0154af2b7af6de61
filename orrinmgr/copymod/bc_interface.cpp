// The copy module's creation and destruction, as far as the copy-engine set-up needs them: no chip is
// covered yet, so every well-formed creation answers 4 and the adapter keeps DMA and the processor;
// the three fast copies are plain forward copies until their own work.
#include "orrin/copymod.h"

ULONG ulBcCreate(const BcCreateInfo* info, BcInterface* record) {
  if (!info || !record || record->size < kBcInterfaceBytes || record->version != kBcInterfaceVersion) return 5;
  return 4;
}

void vBcDestroyByInterface(BcInterface*) {}

namespace {
void* ForwardCopy(void* destination, const void* source, ULONG count) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  for (ULONG i = 0; i < count; ++i) d[i] = s[i];
  return destination;
}
}  // namespace

void* pBcCopyStream(void* destination, const void* source, ULONG count) { return ForwardCopy(destination, source, count); }
void* pBcCopySse(void* destination, const void* source, ULONG count) { return ForwardCopy(destination, source, count); }
void* pBcCopySseAligned(void* destination, const void* source, ULONG count) {
  return ForwardCopy(destination, source, count);
}
