// The manager's client of its blit-library build (families 6 to 8): the per-adapter client record,
// the library's callbacks, the growable command buffer behind them, and per-device set-up.
#pragma once

#include "orrin/records.h"
#include "orrin/surface.h"
#include "orrin/transfer.h"

#include "blit/bltlib.h"

// One side of a library copy as the manager describes it.
struct OrrinBltSurface {
  ULONG allocation;  // the tiling routine's temporary record
  void* cpuAddress;  // what the library's processor path reaches through the lock callback
  ALIGNED_ULONGLONG gpuAddress;
  ULONG tileSplit;
  ULONG width;  // elements
  ULONG rows;
  ULONG pitch;      // bytes
  ULONG blockRows;  // rows of the block formats 171 and 172
  ULONG slices;
  ULONG size;
  ULONG tiling;      // manager tiling
  ULONG format;      // manager format
  ULONG tileParams;  // family 8: bits 0-2, 3-5, 6-8, 9-11, 12-15
};

// (scope, source, destination) -> 1 done, 0 failed.
using OrrinBltTileRoutine = ULONG (*)(OrrinCallScope* scope, const OrrinBltSurface* source,
                                      const OrrinBltSurface* destination);

struct OrrinBltClient {
  OrrinAllocation cmdBuf;  // the memory-manager client's buffer description; all zero when none is held
  ULONG* pCmdBase;
  ULONG ulCmdCapacity;  // dwords
  ULONG ulCmdFree;      // dwords; written = capacity - free
  ALIGNED_ULONGLONG ullLastFence;
  ULONG ulValue2;
  ULONG registerSlots[6];
  ULONG ulValue1;
  OrrinBltTransferRoutine pfnBltTransfer;
  OrrinBltTileRoutine pfnBltTileCopy;
  ULONG reserved[3];
};

// The library entries the client calls; the real ones by default, so tests can record requests.
struct OrrinBltLibEntries {
  uint32_t(STDCALL* pfnCreateDevice)(const BltLibCreateInfo*, BltLibDeviceInfo*);
  uint32_t(FASTCALL* pfnDestroyDevice)(BltLibHandle);
  BltLibHandle(FASTCALL* pfnCreateContext)(BltLibHandle, const BltClientCmdBufPair*);
  uint32_t(FASTCALL* pfnDestroyContext)(BltLibHandle);
  uint32_t(FASTCALL* pfnCopy)(BltLibHandle, BltCopyDesc*);
  uint32_t(FASTCALL* pfnDepthCopy)(BltLibHandle, BltBufferCopyRequest*);
  uint32_t(FASTCALL* pfnEmitContextState)(BltLibHandle);
  uint32_t(FASTCALL* pfnEmitShortState)(BltLibHandle);
};
extern OrrinBltLibEntries g_OrrinBltLib;
OrrinBltLibEntries OrrinBltLibDefaults();

constexpr ULONG kOrrinBltVersion = 0x00190001;
constexpr ULONG kOrrinBltMinDwords = 16384;
constexpr ULONG kOrrinBltStepDwords = 4096;

// Callback statuses.
constexpr ULONG kBltClientOk = 0, kBltClientLookup = 1, kBltClientNull = 3, kBltClientNoMemory = 5;

BOOL bOrrinBltClientCreate(OrrinCallScope* scope);
BOOL bOrrinBltClientFree(OrrinCallScope* scope);
OrrinBltClient* pOrrinBltClient(const OrrinCallScope* scope);
BOOL bOrrinBltFillRegs(OrrinBltClient* client, ULONG family);
void vOrrinBltRefreshValue2(OrrinCallScope* scope, BOOL stallFirst);
BltLibHandle pOrrinBltCreateDevice(OrrinCallScope* scope);
void vOrrinBltFillCreateInfo(const OrrinCallScope* scope, BltLibCreateInfo* info);
BOOL bOrrinBltDestroyContext(OrrinCallScope* scope);
BOOL bOrrinBltDestroyDevice(OrrinCallScope* scope);

// The capacity in dwords that holds n more: at least the minimum, then whole 4096-dword steps past
// it; 0 when that passes the largest buffer.
ULONG ulOrrinBltGrownCapacity(ULONG capacity, ULONG used, ULONG n);
BOOL bOrrinBltNewCmdBuf(OrrinCallScope* scope, ULONG bytes);
BOOL bOrrinBltGrowCmdBuf(OrrinCallScope* scope, ULONG dwords);
BOOL bOrrinBltReleaseCmdBuf(OrrinCallScope* scope);
BOOL bOrrinBltSubmitCmdBuf(OrrinCallScope* scope, const ULONG* header, ULONGLONG* fence);

// The callbacks, in the library's order, with the library build's types (the free and unlock
// slots return nothing to the library).
void* STDCALL pOrrinBltSysAlloc(const BltSysAllocRecord* request);
void STDCALL vOrrinBltSysFree(void* p);
ULONG ulOrrinBltSysFree(void* p);  // 0 after freeing, 3 for null
uint32_t STDCALL ulOrrinBltVidAlloc(void* handle, const BltVidAllocRequest* request, BltVidAllocation* reply);
uint32_t STDCALL ulOrrinBltVidFree(void* handle, void* allocation);
void* STDCALL pOrrinBltLock(void* handle, const BltLockRecord* request);
void STDCALL ulOrrinBltUnlock(void* handle, void* allocation);
uint32_t STDCALL ulOrrinBltEnsureSpace(void* handle, const BltCmdSpaceRecord* request);
void STDCALL vOrrinBltNoOp(void*, const BltRelocRequest*);
uint32_t* STDCALL pOrrinBltReserve(void* handle, uint32_t dwords);
uint32_t STDCALL ulOrrinBltDwordsLeft(void* handle);

// The transfer and tiling routines the set-up installs once the context exists (blt_transfer.cpp).
OrrinBltTransferRoutine pfnOrrinBltTransferRoutine();
OrrinBltTileRoutine pfnOrrinBltTileRoutine();
// The installed tiling routine (layout mode 2 with a blit context), else null.
OrrinBltTileRoutine pfnOrrinBltTileCopy(const OrrinCallScope* scope);

// ---- transfers through the library ----
// Manager format -> library code and element bytes; 0 bytes (nothing written) for other formats.
ULONG ulOrrinBltFormatCode(ULONG format, ULONG* code);
// Manager tiling -> library tiling code; FALSE (nothing written) for other tilings.
ULONG ulOrrinBltTilingCode(ULONG tiling, ULONG flags, ULONG* code);
// A byte count as rows of 32768 bytes (format 32, 8192 elements wide) and a remainder.
ULONG ulOrrinBltCopySizeLinear(ULONGLONG count, OrrinBltSurface* shape, ULONG* remainder);  // the rows
// Fills a copy record of one rectangle pair (kept in rects, which the record points at).
void vOrrinBltBuildCopy(const OrrinBltSurface* destination, BltCopyDesc* record, BltRect rects[2],
                        const OrrinCallScope* scope, ULONG flags, const OrrinBltSurface* source,
                        const OrrinCopyPosition* position, BOOL whole);
BOOL bOrrinBltAddresses(ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* firstView,
                        OrrinAllocation* second, OrrinView* secondView, OrrinCopySide* source,
                        OrrinCopySide* destination);
// 1 copied or queued, 0 declined or failed (the transfer engine then tries the next path).
BOOL bOrrinBltTransfer(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                       OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position,
                       BltRect* sourceRect, BltRect* destinationRect);
ULONG ulOrrinBltTransferEntry(const OrrinTransferRequest* request, ULONG, ULONG);
ULONG ulOrrinBltTileCopy(OrrinCallScope* scope, const OrrinBltSurface* source, const OrrinBltSurface* destination);
ULONG ulOrrinBltFormatByBits(ULONG bits);                 // 0xFFFFFFFF for other counts
ULONG ulOrrinBltTilingByIndex(ULONG family, ULONG index);  // 0 where unsupported
// The central memory manager's callbacks, with the layout object as their context.
ULONG STDCALL ulOrrinBltMmTileCopy(void* layoutObject, const void* request);
void STDCALL vOrrinBltRestoreState(void* layoutObject, ULONG gpuMask);

// The layout object's alignment and descriptor routines with the call scope; 0 when the object or the
// routine is missing.
ULONG ulOrrinQueryAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                            ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored);
ULONG ulOrrinQueryDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                             ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored,
                             OrrinSurfaceDescriptor* out);
