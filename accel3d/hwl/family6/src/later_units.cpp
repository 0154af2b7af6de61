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


// The device core keeps no auxiliary offset word or flag byte on a surface yet: no second swizzle.
LATER_UNIT ULONG ulSurfAuxOffset(const SurfRecord*) { return 0; }
LATER_UNIT ULONG ulSurfAuxOffsetFlags(const SurfRecord*) { return 0; }

// ---- the state check's selections of the units built later ----
#include "hwl6/validate.h"

// No program is selected yet: the bound vertex program stays, and any pixel variant matches.
LATER_UNIT BOOL bHwl6PsWritesDepth(const D3dContext*) { return FALSE; }

