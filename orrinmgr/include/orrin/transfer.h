// Memory moves: the copy-engine record with its per-family set-up, the copy shapes and format codes,
// the register-programmed DMA copies, the processor copies and the transfer engine that picks them.
#pragma once
#include "orrin/copymod.h"
#include "orrin/records.h"
#include "orrin/surface.h"

// The memory block record: placements, per-GPU system copies and backing stores share it.
using OrrinMemoryBlock = OrrinPlacement;
constexpr ULONG kBlockTracked = 0x1;  // came from the recorded-memory path
constexpr ULONG kBlockScanned = 0x2;  // came from the pool-kind scan (has a GPU address)
constexpr ULONG kBlockBackingReserved = 0x20;

// ---- the copy-engine record ----

struct OrrinTransferRequest;
using OrrinEngineCopyRoutine = ULONG (*)(const OrrinTransferRequest* request);
// (descriptor, direction, linear, tiled): 1 when copied; direction 1 writes the tiled side.
using OrrinTileCopyRoutine = ULONG (*)(const OrrinTileCopyDescriptor* descriptor, ULONG direction, BYTE* linear,
                                       BYTE* tiled);
using OrrinDmaRoutine = BOOL (*)(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination);
using OrrinCpuCopyRoutine = void* (*)(void* destination, const void* source, ULONG length);
using OrrinNotifyRoutine = void (*)(void* context, ULONG value);

struct OrrinCopyEngine {
  OrrinAdapterRoot* pRoot;
  ULONG registerSlots[6];
  ULONG ulChipId;
  ULONG ulMaxWidth;
  ULONG ulMaxSurfaceWidth;
  ULONG ulMaxPitch;
  OrrinEngineCopyRoutine pfnEngineCopy;
  BcOperationSlot pfnModuleBlit;
  BcOperationSlot pfnModuleCopy;
  BcHostDataSlot pfnModuleHostData;
  OrrinTileCopyRoutine pfnTileCopy;
  OrrinDmaRoutine pfnDmaCopy;
  OrrinCpuCopyRoutine pfnCpuCopy;
  ULONG ulLinearFormat;
  ULONG ulLinearElementBytes;
  ULONG ulSavedFlush;
  ULONG ulFlushValue2;
  ULONG BcFlags;
  OrrinNotifyRoutine pfnNotify;
  ULONG ulLinearAlignment;
};
static_assert(sizeof(OrrinCopyEngine) == 100 && offsetof(OrrinCopyEngine, BcFlags) == 88);

// "BcFlags" bits.
constexpr ULONG kBcNoModuleBlit = 0x1;
constexpr ULONG kBcNoSecondEngine = 0x2;
constexpr ULONG kBcNoPackets = 0x4;
constexpr ULONG kBcNoProcessor = 0x8;
constexpr ULONG kBcNoDma = 0x10;
constexpr ULONG kBcNoTiledChance = 0x20;
constexpr ULONG kBcFlushByValue = 0x40;
constexpr ULONG kBcSystemToProcessor = 0x80;
constexpr ULONG kBcBlitLibrary = 0x200;
constexpr ULONG kBcDefault = 0x290;
constexpr ULONG kCopyModuleMarker = 0x7FFFFFFF;

BOOL bOrrinCopyEngineCreate(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinCopyEngineFree(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinCopyEngineSetup(OrrinCallScope* scope);
BOOL bOrrinCopyEngineRelease(OrrinCallScope* scope);
OrrinCopyEngine* pOrrinCopyEngine(const OrrinCallScope* scope);
ULONG ulOrrinGetBcFlags(const OrrinCallScope* scope);
BOOL bOrrinSetBcFlags(const OrrinCallScope* scope, ULONG value);
ULONG ulOrrinForceDmaOnly(const OrrinCallScope* scope);
void vOrrinRestoreBcFlags(const OrrinCallScope* scope, ULONG value);
BOOL bOrrinCopyEngineNotify(const OrrinCallScope* scope);
void vOrrinSelectCpuCopy(const OrrinCallScope* scope);
// The register numbers of the flush and refresh paths (slots 1 to 6) for an adapter family; 0 for none.
void vOrrinFamilyRegisterSlots(ULONG family, ULONG slots[6]);
BOOL bOrrinCopyEngineFillRegs(OrrinCopyEngine* engine, ULONG family);

// ---- register DMA and the host-path flush ----
constexpr ULONG kFlushAfterCpuWrite = 1;
constexpr ULONG kFlushBeforeCpuRead = 2;
ULONG ulOrrinEngineRead(OrrinCallScope* scope, ULONG reg);
void vOrrinEngineWrite(OrrinCallScope* scope, ULONG reg, ULONG value);
BOOL bOrrinDmaCopy35(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination);
BOOL bOrrinDmaCopy6(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination);
BOOL bOrrinDmaCopy7(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination);
BOOL bOrrinDmaCopy8(OrrinCallScope* scope, ULONGLONG count, ULONGLONG source, ULONGLONG destination);
void vOrrinHostPathFlush(OrrinCallScope* scope, ULONG direction);
ULONG ulOrrinReadBackFlush(OrrinCallScope* scope);
void vOrrinWriteFlushReg1(OrrinCallScope* scope, ULONG value);
void vOrrinWriteFlushReg3(OrrinCallScope* scope, ULONG value);
void vOrrinRefreshFlushValue2(OrrinCallScope* scope, BOOL kickFirst);
BOOL bOrrinDmaTransfer(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* source, OrrinView* sourceView,
                       OrrinAllocation* destination, OrrinView* destinationView);

// ---- copy shapes and format codes ----
BOOL bOrrinModuleFormat6(ULONG format, ULONG* code);
// Families 6..8: the kind has a hardware tile mode in the family's table.
BOOL bOrrinTileModeSupported(ULONG family, ULONG kind);
BOOL bOrrinModuleTiling(ULONG family, ULONG tiling, ULONG* out);
BOOL bOrrinBlockAdjust(const OrrinCallScope* scope, ULONG* format, ULONG* width);
struct OrrinCopyShape {
  ULONG format;
  ULONG pitch;
  ULONG width;
  ULONG rows;
  ULONG remainder;
};
void vOrrinLinearShapeBlit(const OrrinCallScope* scope, ULONG count, OrrinCopyShape* shape);
void vOrrinLinearShapeEngine(ULONG count, BOOL wide, OrrinCopyShape* shape);
BOOL bOrrinModuleFits(ULONGLONG address, ULONG pitch, ULONG rows, ULONG width, ULONG tiling,
                      const OrrinCopyEngine* engine);
void vOrrinSurfaceSlices(const OrrinView* view, ULONG* count, ULONG* slicePitch, ULONG* rows);
BOOL bOrrinLayoutValues(ULONG type, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                        OrrinAllocation* second, OrrinView* secondView, ULONG* sourceAlignment,
                        ULONG* destinationAlignment);
ULONG ulOrrinMappableRows(OrrinCallScope* scope, ULONG systemAddress, ULONG pitch, ULONG alignment, ULONG rows);

// ---- the transfer engine ----
enum OrrinTransferType : ULONG {
  ORRIN_XFER_ALLOC_TO_ALLOC = 1,
  ORRIN_XFER_ALLOC_TO_COPY = 2,
  ORRIN_XFER_VIEW_TO_VIEW = 3,
  ORRIN_XFER_VIEW_TO_BLOCK = 4,
  ORRIN_XFER_COPY_TO_ALLOC = 5,
  ORRIN_XFER_COPY_VIEW_TO_BLOCK = 6,
  ORRIN_XFER_BLOCK_TO_VIEW = 7,
};
constexpr ULONG kXferWait = 0x1;
constexpr ULONG kXferNoModuleBlit = 0x20;
constexpr ULONG kXferNoSecondEngine = 0x40;
constexpr ULONG kXferNoPackets = 0x80;
constexpr ULONG kXferNoProcessor = 0x100;
constexpr ULONG kXferNoDma = 0x200;
constexpr ULONG kXferNoTiledChance = 0x400;
constexpr ULONG kXferMaskShift = 19;
constexpr ULONG kXferIndexShift = 27;
constexpr ULONG kXferTilingShift = 30;
constexpr ULONG kXferDeclined = 7;

struct OrrinTransferRequest {
  OrrinCallScope* scope = nullptr;
  ULONG type = 0;
  ULONG flags = 0;
  OrrinAllocation* first = nullptr;
  OrrinView* firstView = nullptr;
  OrrinAllocation* second = nullptr;
  OrrinView* secondView = nullptr;
  const ULONG* rectangle = nullptr;
  ULONG x = 0;
  ULONG y = 0;
};

// The five-dword position block of a processor copy.
struct OrrinCopyPosition {
  const ULONG* rectangle;
  ULONG x, y, x2, y2;
};

ULONG ulOrrinTransferRoute(const OrrinTransferRequest* request);
// The position block a GPU copy path takes from a request.
OrrinCopyPosition OrrinPositionOf(const OrrinTransferRequest* request);
ULONG ulOrrinTransferDispatch(const OrrinTransferRequest* request);
ULONG ulOrrinTransferStaged(OrrinCallScope* scope, ULONG type, ULONG flags, OrrinAllocation* allocation);
ULONG ulOrrinRouteEntry(ULONG type, ULONG poolClass, ULONG mode, ULONG mixed);
ULONG ulOrrinPoolClass(ULONG kind);
// ---- GPU copy paths: non-zero when the copy was queued (and, when asked, done), 0 to decline ----
ULONG ulOrrinPacketPath(const OrrinTransferRequest* request);
ULONG ulOrrinModuleBlitPath(const OrrinTransferRequest* request);
ULONG ulOrrinSecondEnginePath(const OrrinTransferRequest* request);
// The engine routine as the copy-engine record holds it (`pfnEngineCopy`).
ULONG ulOrrinModuleEngineRoutine(const OrrinTransferRequest* request);
BOOL bOrrinPacketCopy(ULONG type, ULONG flags, ULONG count, OrrinCallScope* scope, OrrinAllocation* first,
                      OrrinView* firstView, OrrinAllocation* second, OrrinView* secondView);
BOOL bOrrinModuleBlitCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                          OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position);
BOOL bOrrinModuleEngineCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first,
                            OrrinView* firstView, OrrinAllocation* second, OrrinView* secondView,
                            const OrrinCopyPosition* position);
BOOL bOrrinSecondEngineCopy(const OrrinTransferRequest* request);
// One side of a GPU copy: its address, tiling, where its last-use stamp lives, and the system block
// that must be mapped for the GPU (null when it has a GPU address of its own).
struct OrrinCopySide {
  ULONGLONG address;
  ULONG tiling;
  OrrinMemoryBlock* stamp;
  OrrinMemoryBlock* system;
};
BOOL bOrrinCopyAddresses(ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* firstView,
                         OrrinAllocation* second, OrrinView* secondView, OrrinCopySide* source,
                         OrrinCopySide* destination);
// Mapped system blocks of one copy (at most both sides), released with the copy's fence whatever
// happened. Map adds the block's GPU address to the side's offset.
struct OrrinCopyMappings {
  OrrinCallScope* scope;
  struct Made {
    OrrinMemoryBlock* block;
    ULONG handle;
  } made[2] = {};
  ULONG count = 0;
  bool Map(OrrinCopySide* side, ULONG alignment);
  void Release(ULONGLONG stamp);
};
// The blit library's transfer routine (families 6 to 8); null until that client serves transfers.
using OrrinBltTransferRoutine = ULONG (*)(const OrrinTransferRequest* request, ULONG, ULONG);
OrrinBltTransferRoutine pfnOrrinBltTransfer(const OrrinCallScope* scope);
// Moves an allocation out of pool type `pool` through set-info (1 when moved, or nothing to do).
ULONG ulOrrinReplaceOutOfPool(OrrinCallScope* scope, ULONG pool, OrrinAllocation* allocation);

// ---- processor copies ----
OrrinMemoryBlock* pOrrinGpuCopy(OrrinAllocation* allocation, ULONG gpu);
BOOL bOrrinCpuCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                   OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position);
BOOL bOrrinCpuCopyOneGpu(OrrinAllocation* first, OrrinView* firstView, ULONG type, ULONG flags, OrrinCallScope* scope,
                         OrrinAllocation* second, OrrinView* secondView);
BOOL bOrrinTiledCpuCopy(OrrinView* view, ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first,
                        OrrinAllocation* second, OrrinView* secondView, BYTE* source, BYTE* destination);
BOOL bOrrinCpuFenceAndFlush(ULONGLONG sourceFence, ULONG sourceKind, OrrinCallScope* scope, ULONG flags,
                            ULONGLONG destinationFence, ULONG destinationKind, ULONG poolKind, ULONG direction);
void vOrrinCopyRows(ULONG rows, const BYTE* source, ULONG destinationPitch, BYTE* destination, ULONG sourcePitch);
void vOrrinCpuMove(OrrinCallScope* scope, void* destination, const void* source, ULONG length);
// The byte copy, front to back; answers the destination as the fast copies do.
void* ulOrrinPlainCopy(void* destination, const void* source, ULONG length);

// The tiling descriptor of a tiled view; false when its format or tiling is refused. *tiledBytes is
// what the tiled side's layout spans, so the caller can keep the copy inside its allocation.
BOOL bOrrinTileDescriptor(OrrinCallScope* scope, OrrinTileCopyDescriptor* out, const OrrinView* view,
                          ULONGLONG* tiledBytes);

// ---- backing stores ----
ULONG ulOrrinAllocBackingBlock(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinMemoryBlock* block,
                               ULONG user);
ULONG ulOrrinFreeBackingBlock(OrrinCallScope* scope, OrrinMemoryBlock* block, ULONG user);
ULONG ulOrrinAllocGpuCopies(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinAllocation* allocation,
                            ULONG user);
ULONG ulOrrinFreeGpuCopies(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG user);
void vOrrinClearGpuCopies(OrrinCallScope* scope, OrrinAllocation* allocation);
void vOrrinCopyGpuCopies(OrrinCallScope* scope, OrrinAllocation* destination, const OrrinAllocation* source,
                         ULONG bytes);
ULONG ulOrrinReleaseAllocationMemory(const ULONG pair[2], const BYTE* request, OrrinCallScope* scopeOut);
// The same release for an allocation already found (context releases, the adapter's own allocation).
ULONG ulOrrinReleaseAllocationMemoryOf(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG releaseFlags,
                                       ULONG fenceSlot);
ULONG ulOrrinReleaseViewOnDestroy(OrrinCallScope* scope, OrrinView* view, void* allocation, ULONG user);
ULONG ulOrrinViewAlignment(OrrinAllocation* allocation, OrrinCallScope* scope, const OrrinView* view);
OrrinAllocation* pOrrinPlaceStaging(OrrinCallScope* scope, OrrinAllocation* allocation, BOOL excludeKind2);
ULONG ulOrrinDropStaging(OrrinCallScope* scope, OrrinAllocation* staging);
ULONG ulOrrinReleaseMemory(OrrinCallScope* scope, OrrinAllocation* allocation);
