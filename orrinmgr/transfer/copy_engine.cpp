// The copy-engine record of an adapter: its per-family routines, limits and register numbers, the
// "BcFlags" word that switches copy paths off, and the choice of the processor copy routine.
#include <cstring>

#include "orrin/copymod.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// These limits are inclusive: bOrrinModuleFits refuses only values above them, so 0x1FFF still
// allows a width of 8191.
constexpr ULONG kDefaultMaxWidth = 0x1FFF, kDefaultMaxPitch = 0x3FFF;
constexpr ULONG kWideMaxWidth = 0x3FFF, kWideMaxPitch = 0xFFFF;
constexpr ULONG kBcUnsupportedChip = 4;

// Register numbers of the flush and refresh paths, per family (slots 1 to 6).
struct FamilyRegisters {
  // Both ends of the family range are inclusive.
  ULONG first, last;
  ULONG slots[6];
};
// The ranges do not overlap and together cover families 1 to 8. A slot of 0 means the family has
// no such register.
constexpr FamilyRegisters kFamilyRegisters[] = {
    {1, 5, {76, 4102, 0, 0, 0, 0}},
    {6, 6, {5408, 9788, 5408, 9789, 0, 0}},
    {7, 7, {3021, 9788, 5408, 9789, 0, 0}},
    {8, 8, {3021, 9790, 5408, 9789, 9791, 2520}},
};

struct FamilySetup {
  ULONG engineKind;
  ULONG linearFormat;
  ULONG linearBytes;
};
// For families 6 to 8 the linear element size is 0, which makes vOrrinLinearShapeBlit describe a
// range as one row of bytes.
FamilySetup SetupOf(ULONG family) {
  if (family == 1) return {1, 16, 2};
  if (family == 2) return {2, 8, 1};
  if (family >= 3 && family <= 5) return {3, 32, 4};
  if (family >= 6 && family <= 8) return {5, 0, 0};
  return {0, 0, 0};
}

// The scope and its root must not be null here. Only the adapter info may be absent, and that
// gives family 0, which no branch serves.
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }

OrrinDmaRoutine DmaRoutineOf(ULONG family) {
  if (family >= 3 && family <= 5) return bOrrinDmaCopy35;
  if (family == 6) return bOrrinDmaCopy6;
  if (family == 7) return bOrrinDmaCopy7;
  if (family == 8) return bOrrinDmaCopy8;
  return nullptr;
}

// Leaves the DMA, notify and processor copy slots alone, so callers have to set those themselves.
void ClearModuleSlots(OrrinCopyEngine* e) {
  e->pfnEngineCopy = nullptr;
  e->pfnModuleBlit = nullptr;
  e->pfnModuleCopy = nullptr;
  e->pfnModuleHostData = nullptr;
  e->pfnTileCopy = nullptr;
}

// Families 3 to 5: the copy module's context and four of its slots. False when creation failed.
bool SetupCopyModule(OrrinCallScope* scope, OrrinCopyEngine* e) {
  e->pfnDmaCopy = bOrrinDmaCopy35;
  // A bound context means the module was set up before. Its slots are still filled, and creating
  // it again would lose the first context.
  if (scope->binding[0]) return true;
  const OrrinAdapterInfo* info = scope->root->info;
  const BcCreateInfo create{info->chipCode, info->chipWords[0], 0, info->registerBlock, info->allocationAlignment};
  BcInterface record{};
  record.size = kBcInterfaceBytes;
  record.version = kBcInterfaceVersion;
  const ULONG status = ulBcCreate(&create, &record);
  e->pfnNotify = nullptr;
  // A chip the module does not cover leaves the adapter with the DMA and processor paths.
  if (status == kBcUnsupportedChip) return true;
  // A success status without a context also counts as failure. The DMA routine set at the top is
  // withdrawn, so a failed setup leaves no engine path behind.
  if (status != 0 || !record.context) {
    e->pfnDmaCopy = nullptr;
    return false;
  }
  e->pfnModuleBlit = record.pfnBcBlit3D;
  e->pfnModuleCopy = record.pfnBcCopy2D;
  e->pfnModuleHostData = record.pfnBcHostData;
  e->pfnEngineCopy = ulOrrinModuleEngineRoutine;
  // The module's tile copy takes its own request, not the manager's descriptor: the slot is kept
  // in its own form, and the processor paths of families 3 to 5 call it so.
  e->pfnTileCopy = reinterpret_cast<OrrinTileCopyRoutine>(record.pfnBcTileCopy);
  // The binding holds the module context from here on, and bOrrinCopyEngineRelease destroys it.
  scope->binding[0] = record.context;
  return true;
}

}  // namespace

BOOL bOrrinCopyEngineCreate(ULONG hDevice, OrrinAdapterRoot* root) {
  if (!root) return FALSE;
  if (root->copyEngine) return TRUE;
  auto* e = static_cast<OrrinCopyEngine*>(OrrinAllocate(hDevice, 0, sizeof(OrrinCopyEngine)));
  if (!e) return FALSE;
  // Zeroing makes every routine slot null and every limit 0 until bOrrinCopyEngineSetup fills them
  // in.
  std::memset(e, 0, sizeof *e);
  root->copyEngine = e;
  return TRUE;
}

BOOL bOrrinCopyEngineFree(ULONG hDevice, OrrinAdapterRoot* root) {
  if (!root) return FALSE;
  if (root->copyEngine && !OrrinFree(hDevice, 0, root->copyEngine)) return TRUE;  // kept for a later free
  root->copyEngine = nullptr;
  return TRUE;
}

OrrinCopyEngine* pOrrinCopyEngine(const OrrinCallScope* scope) {
  return scope && scope->root ? scope->root->copyEngine : nullptr;
}

// Clears all six slots first, so a family outside the table gets zeros and not old values.
void vOrrinFamilyRegisterSlots(ULONG family, ULONG slots[6]) {
  std::memset(slots, 0, 6 * sizeof(ULONG));
  for (const FamilyRegisters& r : kFamilyRegisters) {
    if (family >= r.first && family <= r.last) std::memcpy(slots, r.slots, sizeof r.slots);
  }
}

BOOL bOrrinCopyEngineFillRegs(OrrinCopyEngine* e, ULONG family) {
  if (!e) return FALSE;
  vOrrinFamilyRegisterSlots(family, e->registerSlots);
  return TRUE;
}

// Needs bOrrinCopyEngineCreate to have run and the adapter info to be present. It may be called
// again: limits, flags and registers are set anew, while an existing module binding is kept.
BOOL bOrrinCopyEngineSetup(OrrinCallScope* scope) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!scope || !scope->context || !e || !scope->root->info) return FALSE;
  const OrrinAdapterInfo* info = scope->root->info;
  const ULONG family = Family(scope);
  bOrrinReadSettingDefault(scope, "BcFlags", kBcDefault, &e->BcFlags);
  e->pRoot = scope->root;
  e->ulChipId = info->chipCode;
  e->ulMaxWidth = e->ulMaxSurfaceWidth = kDefaultMaxWidth;
  e->ulMaxPitch = kDefaultMaxPitch;
  // The register numbers must be in place before the next line, which reads the flush register
  // through slot 0.
  bOrrinCopyEngineFillRegs(e, family);
  e->ulSavedFlush = e->registerSlots[0] ? ulOrrinEngineRead(scope, e->registerSlots[0]) : 0;
  const FamilySetup setup = SetupOf(family);
  e->ulLinearFormat = setup.linearFormat;
  e->ulLinearElementBytes = setup.linearBytes;
  BOOL result = TRUE;
  if (family == 1 || family == 2) {
    ClearModuleSlots(e);
    e->pfnDmaCopy = nullptr;
  } else if (family >= 3 && family <= 5) {
    // These two chips get the wide limits. The rest of families 3 to 5 keep the defaults set
    // above.
    if (e->ulChipId == 0x38 || e->ulChipId == 0x3A) {
      e->ulMaxWidth = e->ulMaxSurfaceWidth = kWideMaxWidth;
      e->ulMaxPitch = kWideMaxPitch;
    }
    vOrrinRefreshFlushValue2(scope, TRUE);
    // Cleared only while nothing is bound. With a binding, SetupCopyModule returns early without
    // refilling the slots, so clearing them would lose the module routines for good.
    if (!scope->binding[0]) ClearModuleSlots(e);
    result = SetupCopyModule(scope, e) ? TRUE : FALSE;
  } else if (family >= 6 && family <= 8) {
    vOrrinRefreshFlushValue2(scope, TRUE);
    if (!scope->binding[0]) {
      e->pfnNotify = nullptr;
      ClearModuleSlots(e);
      e->pfnTileCopy = ulOrrinSoftwareTiledCopy;
      e->pfnDmaCopy = DmaRoutineOf(family);
      // These families have no module context. The marker only makes the binding non-null, so a
      // second setup skips this block.
      scope->binding[0] = reinterpret_cast<void*>(kCopyModuleMarker);
    }
  }
  // Runs even when the module setup failed, so the engine kind and the processor copy are set in
  // that case too.
  scope->root->info->engineKind = setup.engineKind;
  vOrrinSelectCpuCopy(scope);
  return result;
}

BOOL bOrrinCopyEngineRelease(OrrinCallScope* scope) {
  if (!scope || !scope->context || !pOrrinCopyEngine(scope)) return FALSE;
  // The marker is not a context and must never reach the module's destroy call. For families 6 to
  // 8 the binding therefore stays as it is.
  if (scope->binding[0] && scope->binding[0] != reinterpret_cast<void*>(kCopyModuleMarker)) {
    BcInterface record{};
    record.size = kBcInterfaceBytes;
    record.version = kBcInterfaceVersion;
    record.context = scope->binding[0];
    vBcDestroyByInterface(&record);
    scope->binding[0] = nullptr;
  }
  return TRUE;
}

ULONG ulOrrinGetBcFlags(const OrrinCallScope* scope) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  return e ? e->BcFlags & 0x3F : 0;
}

// Replaces the low six bits only. With flags 0x1C5 and value 0x07 the result is 0x1C7.
BOOL bOrrinSetBcFlags(const OrrinCallScope* scope, ULONG value) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e) return FALSE;
  e->BcFlags = (e->BcFlags & ~0x3Fu) | (value & 0x3F);
  return TRUE;
}

// Sets the four low switches and then clears the one that would switch DMA off. The old word is
// returned for vOrrinRestoreBcFlags. Below family 6 it returns 0 and changes nothing, and the
// restore ignores those families as well.
ULONG ulOrrinForceDmaOnly(const OrrinCallScope* scope) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e || Family(scope) < 6) return 0;
  const ULONG old = e->BcFlags;
  e->BcFlags = (old | 0xF) & ~kBcNoDma;
  return old;
}

void vOrrinRestoreBcFlags(const OrrinCallScope* scope, ULONG value) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (e && Family(scope) >= 6) e->BcFlags = value;
}

BOOL bOrrinCopyEngineNotify(const OrrinCallScope* scope) {
  if (Family(scope) < 6) return TRUE;
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e) return FALSE;
  if (e->pfnNotify && scope->binding[0]) e->pfnNotify(scope->binding[0], 1);
  return TRUE;
}

void vOrrinSelectCpuCopy(const OrrinCallScope* scope) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e || !scope->root->info) return;
  const OrrinAdapterInfo* info = scope->root->info;
  // The order decides: the bus kind wins over the processor features, and bit 0x8 wins over 0x4. A
  // feature word of 0xC therefore selects the aligned routine.
  if (info->busVendor == kOrrinBusVendorKind10000) {
    e->pfnCpuCopy = pBcCopyStream;
  } else if (info->featureWord & 0x8) {
    e->pfnCpuCopy = pBcCopySseAligned;
  } else if (info->featureWord & 0x4) {
    e->pfnCpuCopy = pBcCopySse;
  } else {
    e->pfnCpuCopy = ulOrrinPlainCopy;
  }
}

// bOrrinLayoutValues reports this alignment for the sides of a copy that are not views. Without a
// copy-engine record the call does nothing.
void vOrrinSetLinearAlignment(OrrinAdapterRoot* root, ULONG alignment) {
  if (root && root->copyEngine) root->copyEngine->ulLinearAlignment = alignment;
}

