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
#include "il/il_fixed_vertex.h"

#define LATER_UNIT __attribute__((weak))

// Both heads are present until the device core keeps the word.
LATER_UNIT ULONG ulHwl6ActiveHeads(const DeviceRecord*) { return 3; }

// The context unit's fence-deferred free: the memory manager keeps the block until the stamp passes.
LATER_UNIT void vHwl6FreeAfterFence(D3dContext* context, AllocRecord* record, ULONGLONG stamp) {
  if (!context || !record->pvDriver) return;
  bAllocFree(record, context->pDevice, stamp ? &stamp : nullptr);
}



// Until the texture unit: no stage records to mark.
LATER_UNIT void vHwl6MarkDepthTexturesDirty(D3dContext*, SurfRecord*) {}

// The settings keep no interface-mode word yet: the flip writes the low address words only.
LATER_UNIT ULONG ulHwl6InterfaceMode(const DeviceRecord*) { return 0; }


// The device core keeps no auxiliary offset word or flag byte on a surface yet: no second swizzle.
LATER_UNIT ULONG ulSurfAuxOffset(const SurfRecord*) { return 0; }
LATER_UNIT ULONG ulSurfAuxOffsetFlags(const SurfRecord*) { return 0; }

// Until the front end keeps a generated-program cache per declaration: only the usage map is made.
struct VsDeclObject;
LATER_UNIT void vDeclSetupGenerated(D3dContext*, VsDeclObject* decl) {
  vIlMapDeclUsages(decl->aulPerSet, decl->aulUsageMap, decl);
}

// ---- the state check's emitters and selections of the units built later ----
// Until the pipeline-state, texture and program units: each writes nothing and leaves its images
// and bits as they are, so the check runs its frame and the group pass with what it has.
#include "hwl6/validate.h"

#define LATER_EMITTER(name) \
  LATER_UNIT void name(D3dContext*, Hwl6ContextState*) {}
LATER_EMITTER(vHwl6EmitTextureStages)
LATER_EMITTER(vHwl6App88ShaderFlags)
LATER_EMITTER(vHwl6ApplyWrapBits)
#undef LATER_EMITTER
// No program is selected yet: the bound vertex program stays, and any pixel variant matches.
LATER_UNIT BOOL bHwl6PsWritesDepth(const D3dContext*) { return FALSE; }

// ---- the multi-GPU and companion units ----
#include "hwl6/blits.h"

// One GPU: a request carries no multi-GPU block.
LATER_UNIT void vHwl6FillMgpuBlitInfo(PVOID, DeviceRecord*, SurfRecord*, ULONG) {}
// The front end makes no companion records yet.
LATER_UNIT SurfRecord* pHwl6CompanionMsSurface(SurfRecord*) { return nullptr; }
LATER_UNIT ULONG ulHwl6CompanionMsSurfaces(D3dContext*, SurfRecord**, ULONG) { return 0; }
