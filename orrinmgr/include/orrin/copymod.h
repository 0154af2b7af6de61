// The copy module's records as the copy-engine set-up hands them over (families 3 to 5).
#pragma once
#include <cstddef>

#include "win/types.h"

struct BcCreateInfo {
  ULONG chipCode;
  ULONG chipRevision;
  ULONG unread;
  void* registerBlock;
  ULONG adapterWord;  // the adapter's allocation alignment
};
static_assert(sizeof(BcCreateInfo) == 20);

constexpr ULONG kBcInterfaceBytes = 88;
constexpr ULONG kBcInterfaceVersion = 11;

struct BcInterface {
  ULONG size;
  ULONG version;
  void* context;
  void* pfnBcTileCopy;
  void* pfnBcSurfaceSize;
  void* pfnBcFill3D;
  void* pfnBcBlit3D;
  void* pfnBcPackedYuvBlit;
  void* pfnBcPlanarYuvBlit;
  void* unsupported[2];
  void* empty11;
  void* pfnBcFill2D;
  void* pfnBcCopy2D;
  void* empty14[4];
  void* pfnBcHostData;
  void* pfnBcCloneContext;
  void* pfnBcDestroyContext;
  void* empty21;
};
static_assert(sizeof(BcInterface) == kBcInterfaceBytes && offsetof(BcInterface, pfnBcCopy2D) == 52);
static_assert(offsetof(BcInterface, pfnBcHostData) == 72);

// 0 with the record filled; 4 for a chip the module does not cover; 5 for a bad record.
ULONG ulBcCreate(const BcCreateInfo* info, BcInterface* record);
void vBcDestroyByInterface(BcInterface* record);

// The fast processor copies (destination, source, bytes) -> destination.
void* pBcCopyStream(void* destination, const void* source, ULONG count);
void* pBcCopySse(void* destination, const void* source, ULONG count);
void* pBcCopySseAligned(void* destination, const void* source, ULONG count);
