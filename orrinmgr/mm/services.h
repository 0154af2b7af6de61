// The kernel-services slots as the memory-manager client calls them. Slot k sits at byte 4 x k of the
// table (its size and version are slots 0 and 1); a null slot is never called.
#pragma once
#include <cstring>

#include "orrin/parts.h"

using OrrinRecordSlot = ULONG(APIENTRY*)(ULONG hDevice, void* record);  // slots 2, 3, 8, 15, 17
using OrrinOpenQueueOldSlot = ULONG(APIENTRY*)(ULONG hDevice, ULONG* queue);
using OrrinKickSlot = ULONG(APIENTRY*)(ULONG hDevice);
using OrrinCloseQueueSlot = ULONG(APIENTRY*)(ULONG hDevice, ULONG queue);
using OrrinFenceService = ULONG(APIENTRY*)(ULONG hDevice, ULONG queue, ULONG mode, ULONG stampLow, ULONG stampHigh);
using OrrinMmSlot = ULONG(APIENTRY*)(ULONG hDevice, ULONG operation, ULONG requestSize, void* request,
                                     ULONG replySize, void* reply);
using OrrinRequestReplySlot = ULONG(APIENTRY*)(ULONG hDevice, void* request, void* reply);  // slots 21, 23
using OrrinEngineInterfaceSlot = ULONG(APIENTRY*)(ULONG hDevice, ULONG zero, void* record);

template <typename Slot>
Slot OrrinServiceSlot(const OrrinKernelBinding* binding, ULONG slot) {
  if (!binding || slot < 2 || slot >= 2 + 27) return nullptr;
  return reinterpret_cast<Slot>(binding->services.slots[slot - 2]);
}
using OrrinOpenQueueSlot = OrrinRequestReplySlot;

// Words of the memory manager's replies, read at byte offsets.
inline ULONG OrrinReplyWord(const BYTE* reply, ULONG offset) {
  ULONG v;
  std::memcpy(&v, reply + offset, sizeof v);
  return v;
}

inline ULONGLONG OrrinReplyWide(const BYTE* reply, ULONG offset) {
  ULONGLONG v;
  std::memcpy(&v, reply + offset, sizeof v);
  return v;
}
