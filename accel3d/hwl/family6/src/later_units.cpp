// The least behaviour of services the surface units call whose own units are built later. Weak, so
// the real definitions replace them.
#include "blit/bltlib.h"
#include "core/alloc.h"
#include "core/library_client.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/surface.h"
#include "hwl6/surface_slots.h"

#define LATER_UNIT __attribute__((weak))

// Both heads are present until the device core keeps the word.
LATER_UNIT ULONG ulHwl6ActiveHeads(const DeviceRecord*) { return 3; }

// Until the texture unit: no stage records to mark.
LATER_UNIT void vHwl6MarkDepthTexturesDirty(D3dContext*, SurfRecord*) {}

// The settings keep no interface-mode word yet: the flip writes the low address words only.
LATER_UNIT ULONG ulHwl6InterfaceMode(const DeviceRecord*) { return 0; }


// Until adaptive tessellation is built: those draws are dropped, writing nothing, as a draw the
// layer cannot make is.
extern "C" {
LATER_UNIT HRESULT APIENTRY dHwl6DrawTessAdaptive(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }
}

// The device core keeps no auxiliary offset word or flag byte on a surface yet: no second swizzle.
LATER_UNIT ULONG ulSurfAuxOffset(const SurfRecord*) { return 0; }
LATER_UNIT ULONG ulSurfAuxOffsetFlags(const SurfRecord*) { return 0; }

// ---- the state check's selections of the units built later ----
#include "hwl6/validate.h"

// No program is selected yet: the bound vertex program stays, and any pixel variant matches.
LATER_UNIT BOOL bHwl6PsWritesDepth(const D3dContext*) { return FALSE; }

// ---- the program units: caches, compile overrides and draw entries ----
// A cache block the context owns, so that creation goes on; no program is kept in it.
LATER_UNIT PVOID pHwl6FfCacheCreate(DeviceRecord*) { return EngAllocMem(FL_ZERO_MEMORY, 64, MakePoolTag("DZYN")); }
LATER_UNIT void vHwl6FfCacheDestroy(DeviceRecord*, PVOID cache) {
  if (cache) EngFreeMem(cache);
}
// No variants are made yet, so no variant cache either.
LATER_UNIT PVOID pHwl6PsVariantCacheCreate(D3dContext*) { return nullptr; }
LATER_UNIT void vHwl6FindAppCompileOverrides(D3dContext*) {}
extern "C" {
LATER_UNIT HRESULT APIENTRY dHwl6DrawImmediate(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }
LATER_UNIT HRESULT APIENTRY dHwl6DrawEdgeFlagLines(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }
}
