// The leading fields of a Direct3D buffer record, as far as the parser and the context's scratch
// records use them. The record's full size is the hardware layer's (dispatch slot 30); the buffer
// Parts add their fields behind these.
#pragma once
#include "win/types.h"

struct D3dContext;

constexpr ULONG BUF_RECORD_KIND = 3;
constexpr ULONG BUF_PLACEMENT_USER = 5;      // user memory or the command stream
constexpr ULONG BUF_INLINE_HANDLE = 0x4D560000;  // | the low 16 bits of the data's address

struct BufRecord {
  ULONG ulKind;  // 3
  ULONG ulHandle;
  ULONG ulFlags;
  ULONG ulPlacement;
  PVOID pvCpu;   // the data's address while it lies in user memory or the command stream
  ULONG ulSize;
  ULONG ulGpuBase;  // GPU address, low word
  ULONG ulGpuHigh;
  ULONG ulFence;      // the fence of the last command buffer that read the buffer
  ULONG ulHighWater;  // highest GPU byte address a draw has read
  D3dContext* pOwner;
  ULONG aulReserved[5];
};
static_assert(sizeof(BufRecord) == 64);
constexpr ULONG BUF_FLAG_BUSY = 0x4000;
