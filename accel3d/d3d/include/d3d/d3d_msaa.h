// Multisample companions: the record that pairs an application's single-sample target with the
// multisample surface drawn in its place, and the context's multisample words. The hardware layers
// read the companion's first four words (multisample surface, bound handle, key, single-sample surface).
#pragma once
#include <cstddef>

#include "win/types.h"

struct SurfRecord;

constexpr ULONG MSAA_COMPANION_AUX_WORDS = 5;
constexpr ULONG MSAA_COMPANION_RESOLVED = 0x1;      // the single-sample surface holds the current image
constexpr ULONG MSAA_COMPANION_LOAD_PENDING = 0x2;  // load the multisample surface before drawing to it

struct MsaaCompanion {
  SurfRecord* pMsaaSurface;  // made by slot 49; null once freed
  ULONG ulBoundHandle;
  ULONG ulBoundKey2;  // always 0
  SurfRecord* pSingle;  // the bound single-sample surface, the resolve target
  ULONG aulAux[MSAA_COMPANION_AUX_WORDS];  // from slot 49; the first is the allocation alignment
  ULONG ulRefCount;
  ULONG ulFlags;
  // With per-GPU masks, the two bits per GPU. They stand here rather than on the multisample surface:
  // family 8's surface record has no byte left.
  BYTE bResolvedGpus;
  BYTE bLoadPendingGpus;
  BYTE abReserved[2];
};
static_assert(sizeof(PVOID) != 4 || (sizeof(MsaaCompanion) == 48 && offsetof(MsaaCompanion, pSingle) == 12 &&
                                     offsetof(MsaaCompanion, ulRefCount) == 36 && offsetof(MsaaCompanion, ulFlags) == 40));

// The context's multisample words beside its flag word and sample count.
struct D3dMsaaState {
  ULONG ulDeferredFlags;  // clear flags of a deferred depth/stencil clear
  ULONG ulDeferredColour;
  FLOAT fDeferredDepth;
  ULONG ulDeferredStencil;
  ULONG ulAaRule;    // the application profile's antialiasing rule word
  ULONG ulAaFlags;   // the application profile's antialiasing flag word
  ULONG ulShareMask;  // surface classes that never share a companion: 1 primary/flip, 2 above 32 bpp, 4 others
  ULONG bAdaptive;
  ULONG ulAdaptiveDivisor;
  ULONG ulAdaptivePasses;
  HRESULT hrLastCreate;
  BYTE abReserved[20];
};
static_assert(sizeof(D3dMsaaState) == 64);
