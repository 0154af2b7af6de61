// The hardware dispatch table: 118 slots of byte sizes, flags and operations, one fill per GPU family.
// The device core calls a layer only through its copy of this table. Required slots are called
// without a test; every other operation slot is tested first (see kHwlSlotInfo).
#pragma once
#include <cstddef>

#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;

// An operation slot whose argument shape its own unit fixes; callers cast it to that shape.
using HwlOp = void*;

extern "C" {
using PFN_HWL_DEVICE = HRESULT(APIENTRY*)(DeviceRecord*);
using PFN_HWL_DEVICE_SETTINGS = HRESULT(APIENTRY*)(DeviceRecord*, PVOID settings);
using PFN_HWL_DEVICE_PTR = HRESULT(APIENTRY*)(DeviceRecord*, PVOID);
using PFN_HWL_SURFACE = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);
using PFN_HWL_SURFACE_CREATE = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, PVOID placementList, PVOID request);
using PFN_HWL_SURFACE_FINISH = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, LONG level);
using PFN_HWL_CAN_CREATE = HRESULT(APIENTRY*)(DeviceRecord*, PVOID surfaceDesc, ULONG flags);
using PFN_HWL_FLIP = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG flipFlags, ULONG extra);
using PFN_HWL_HEAD_QUERY = ULONG(APIENTRY*)(DeviceRecord*, ULONG headIndex);
using PFN_HWL_SURFACE_NOTIFY = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG flags);
}

// Indices for the slots that code names by number. Two names may share a value: the first
// statistics range starts at 4, which is also the surface size. Both ranges include their last
// slot, so 4-26 is 23 slots and 27-74 is 48, with no gap between them.
enum HwlSlot : ULONG {
  HWL_SLOT_CJ_SETTINGS = 0,
  HWL_SLOT_ENABLE = 1,
  HWL_SLOT_READ_SETTINGS = 2,
  HWL_SLOT_DISABLE = 3,
  HWL_SLOT_CJ_SURFACE = 4,
  HWL_SLOT_STATS_FIRST_COPY = 4,  // the statistics area keeps copies of slots 4-26 and 27-74
  HWL_SLOT_STATS_FIRST_COPY_LAST = 26,
  HWL_SLOT_STATS_SECOND_COPY = 27,
  HWL_SLOT_STATS_SECOND_COPY_LAST = 74,
  HWL_SLOT_QUERY_MSAA_LEVELS = 52,
  HWL_SLOT_RECREATE_LIBRARY_OBJECTS = 117,
  HWL_SLOT_COUNT = 118,
};

// The field order is the contract. Each field is one 4-byte word, so slot n sits at byte n * 4 and
// `slot` can read it by index. A field added, dropped or moved renumbers the slots after it, so
// the enum above, the statistics ranges and the rows of kHwlSlotInfo have to change with it.
struct HwlDispatchTable {
  ULONG cjSettings;                                // 0
  PFN_HWL_DEVICE pfnEnable;                        // 1
  PFN_HWL_DEVICE_SETTINGS pfnReadSettings;         // 2
  PFN_HWL_DEVICE pfnDisable;                       // 3
  ULONG cjSurface;                                 // 4
  ULONG cjSurfaceHw;                               // 5
  ULONG bPackMipChain;                             // 6
  ULONG bPackCubeMap;                              // 7
  ULONG bPackMipCube;                              // 8
  PFN_HWL_DEVICE_PTR pfnGetHalInfo;                // 9
  PFN_HWL_CAN_CREATE pfnCanCreateSurface;          // 10
  PFN_HWL_SURFACE_CREATE pfnSurfaceCreate;         // 11
  PFN_HWL_SURFACE_FINISH pfnSurfaceFinish;         // 12
  PFN_HWL_SURFACE pfnSurfaceDestroy;               // 13
  PFN_HWL_SURFACE pfnSurfaceBeginCpuAccess;        // 14
  PFN_HWL_SURFACE pfnSurfaceEndCpuAccess;          // 15
  PFN_HWL_DEVICE_PTR pfnColorFill;                 // 16
  PFN_HWL_DEVICE_PTR pfnUploadFromSysMem;          // 17
  PFN_HWL_DEVICE_PTR pfnCopyToSurface;             // 18
  PFN_HWL_DEVICE_PTR pfnReadbackToSysMem;          // 19
  PFN_HWL_DEVICE_PTR pfnBlt;                       // 20
  PFN_HWL_DEVICE_PTR pfnTiledLinearCopy;           // 21
  PFN_HWL_FLIP pfnFlip;                            // 22
  // Slots 23 and 24 return a plain ULONG for one head, not an HRESULT, so their results must not
  // go through a success test.
  PFN_HWL_HEAD_QUERY pfnGetVBlankStatus;           // 23
  PFN_HWL_HEAD_QUERY pfnGetScanLine;               // 24
  PFN_HWL_DEVICE_PTR pfnBufferCopy;                // 25
  PFN_HWL_SURFACE_NOTIFY pfnSurfaceNotify;         // 26
  // A second run of sizes, 27-33, follows the typed operations; the second statistics range starts
  // here.
  ULONG cjTextureHw;                               // 27
  ULONG cjPixelShaderHw;                           // 28
  ULONG cjSurfaceBacking;                          // 29
  ULONG cjResourceHw;                              // 30
  ULONG cjVertexShaderHw;                          // 31
  ULONG cjVertexDeclHw;                            // 32
  ULONG cjQuery;                                   // 33
  // Untyped here, so it is cast to PFN_HWL_GET_D3D_CAPS for the call. The request has to arrive
  // zeroed, with its size and format list header already set.
  HwlOp pfnGetD3dCaps;                             // 34
  HwlOp pfnBuildTextureDesc;                       // 35
  HwlOp pfnContextCreate;                          // 36
  HwlOp pfnContextCreateExtra;                     // 37
  HwlOp pfnContextDestroy;                         // 38
  HwlOp pfnValidateState;                          // 39
  HwlOp pfnSetRenderTarget;                        // 40
  HwlOp pfnSetDepthStencil;                        // 41
  // Slots 42 and 43 can hold dHwlZeroStub, which takes one pointer-sized argument, so the shape
  // callers cast to must pass exactly one.
  HwlOp pfnBeginScene;                             // 42
  HwlOp pfnEndScene;                               // 43
  HwlOp pfnClear;                                  // 44
  HwlOp pfnValidateTextureStageState;              // 45
  HwlOp pfnPixelShaderCreate;                      // 46
  HwlOp pfnPixelShaderDestroy;                     // 47
  HwlOp pfnFinishShaderPrograms;                   // 48
  HwlOp pfnMsaaSurfaceCreate;                      // 49
  HwlOp pfnMsaaResolve;                            // 50
  HwlOp pfnTargetCopy;                             // 51
  HwlOp pfnQueryMsaaLevels;                        // 52
  PFN_HWL_SURFACE pfnSurfaceExpand;                // 53
  // Holds its place so that the slots after it keep their numbers.
  HwlOp pfnSpare54;                                // 54
  HwlOp pfnSurfaceBackingCheck;                    // 55
  HwlOp pfnSurfaceBackingSwap;                     // 56
  HwlOp pfnQueryCreate;                            // 57
  HwlOp pfnQueryDestroy;                           // 58
  HwlOp pfnQueryIssue;                             // 59
  HwlOp pfnQueryGetData;                           // 60
  HwlOp pfnSurfaceCopy;                            // 61
  HwlOp pfnVertexShaderCreate;                     // 62
  HwlOp pfnVertexShaderDestroy;                    // 63
  HwlOp pfnVertexDeclCreate;                       // 64
  HwlOp pfnVertexDeclDestroy;                      // 65
  HwlOp pfnContextUnbind;                          // 66
  HwlOp pfnFlushState;                             // 67
  HwlOp pfnBufferCreateCheck;                      // 68
  HwlOp pfnSurfaceAllocated;                       // 69
  HwlOp pfnSurfaceFreed;                           // 70
  HwlOp pfnBufferLock;                             // 71
  HwlOp pfnBufferUnlock;                           // 72
  HwlOp pfnSetSpecialRenderState;                  // 73
  HwlOp pfnNoteScratchUse;                         // 74
  // Slot 75 is the first past both statistics ranges.
  HwlOp pfnMgpuStart;                              // 75
  HwlOp pfnMgpuStop;                               // 76
  HwlOp pfnMgpuTransfer;                           // 77
  HwlOp pfnMgpuPresentCopy;                        // 78
  HwlOp pfnMgpuSignal;                             // 79
  HwlOp pfnMgpuWait;                               // 80
  // The shared filler for this slot, vHwlEmptyStub, returns nothing, so a caller has no result to
  // read.
  HwlOp pfnMgpuSyncHook;                           // 81
  HwlOp pfnMgpuSyncSurface;                        // 82
  HwlOp pfnMgpuFillPrimary;                        // 83
  HwlOp pfnMgpuVisualConfirm;                      // 84
  HwlOp pfnMgpuFlipMark;                           // 85
  HwlOp pfnPerfStateAlloc;                         // 86
  HwlOp pfnPerfStateFree;                          // 87
  HwlOp pfnPerfFrameHook;                          // 88
  HwlOp pfnPerfCounterProgram;                     // 89
  HwlOp pfnPerfCounterRead;                        // 90
  HwlOp pfnPerfCounterSample;                      // 91
  HwlOp pfnPerfCounterCollect;                     // 92
  HwlOp pfnPerfCounterGetTable;                    // 93
  HwlOp pfnPerfCounterControl;                     // 94
  HwlOp pfnPerfCounterStop;                        // 95
  HwlOp pfnPerfExtraSize;                          // 96
  HwlOp pfnSpare97;                                // 97
  HwlOp pfnPerfCounterValidate;                    // 98
  HwlOp pfnSpare99;                                // 99
  PFN_HWL_SURFACE pfnSurfaceAllocMetadata;         // 100
  PFN_HWL_SURFACE pfnSurfaceFreeMetadata;          // 101
  HwlOp pfnSpare102;                               // 102
  PFN_HWL_DEVICE pfnReemitState;                   // 103
  HwlOp pfnGdiStretchBlt;                          // 104
  HwlOp pfnGdiAlphaBlt;                            // 105
  HwlOp pfnGdiGradientFill;                        // 106
  HwlOp pfnGdiAATextOut;                           // 107
  HwlOp pfnGdiSolidFill;                           // 108
  // Slots 109-113 repeat the operations of 104-108 in the same order, so the WA slot is the plain
  // one plus 5: pfnGdiAATextOut is 107 and pfnGdiAATextOutWA is 112. Slots 114-116 have no such
  // partner.
  HwlOp pfnGdiStretchBltWA;                        // 109
  HwlOp pfnGdiAlphaBltWA;                          // 110
  HwlOp pfnGdiGradientFillWA;                      // 111
  HwlOp pfnGdiAATextOutWA;                         // 112
  HwlOp pfnGdiSolidFillWA;                         // 113
  HwlOp pfnGdiDesktopCompositionWA;                // 114
  HwlOp pfnGdiTalenEncodeWA;                       // 115
  HwlOp pfnGdiTalenTranslatePaletteWA;             // 116
  PFN_HWL_DEVICE pfnRecreateLibraryObjects;        // 117

  // Reads a slot as a raw word whatever its type: slot(4) gives the surface size, slot(22) the
  // address of the flip operation. There is no range check, so `index` must stay below
  // HWL_SLOT_COUNT.
  ULONG_PTR slot(ULONG index) const { return reinterpret_cast<const ULONG_PTR*>(this)[index]; }
};
// 118 words of 4 bytes make 472. This holds only with 4-byte pointers, so a 64-bit build stops
// here.
static_assert(sizeof(HwlDispatchTable) == HWL_SLOT_COUNT * 4);
// These pin fields along the table, because the size alone misses a shift that evens out. Dropping
// slot 60 and adding one after 100 still gives 472 bytes, but pfnNoteScratchUse would move from
// byte 296 to 292 and fail its check.
static_assert(offsetof(HwlDispatchTable, pfnSurfaceBeginCpuAccess) == 14 * 4);
static_assert(offsetof(HwlDispatchTable, pfnSurfaceNotify) == 26 * 4);
static_assert(offsetof(HwlDispatchTable, cjQuery) == 33 * 4);
static_assert(offsetof(HwlDispatchTable, pfnValidateState) == 39 * 4);
static_assert(offsetof(HwlDispatchTable, pfnQueryMsaaLevels) == 52 * 4);
static_assert(offsetof(HwlDispatchTable, pfnNoteScratchUse) == 74 * 4);
static_assert(offsetof(HwlDispatchTable, pfnPerfCounterRead) == 90 * 4);
static_assert(offsetof(HwlDispatchTable, pfnReemitState) == 103 * 4);
static_assert(offsetof(HwlDispatchTable, pfnGdiStretchBlt) == 104 * 4);
static_assert(offsetof(HwlDispatchTable, pfnRecreateLibraryObjects) == 117 * 4);

// The contract, one row per slot: what it holds, whether callers call it untested, and what each
// family puts there.
enum class HwlSlotKind : BYTE { Size, Flag, Op, Spare };
// A stub still makes the slot non-zero, so it passes a caller's test and gets called; a slot left
// at zero is skipped.
enum class HwlFill : BYTE { None, Own, ZeroStub, EmptyStub, Shared, Value, ChipDependent };
struct HwlSlotInfo {
  const char* name;
  HwlSlotKind kind;
  // Callers do not test a required slot, so a family that left it null would crash them.
  bool required;
  HwlFill family8;
  HwlFill family6;
  // With the 32-bit stdcall convention the callee pops its arguments, so a filler with a different
  // count would unbalance the caller's stack.
  BYTE args;  // argument count of an operation's shape
};
// Indexed by slot number: row i describes what `slot(i)` returns.
extern const HwlSlotInfo kHwlSlotInfo[HWL_SLOT_COUNT];

// Counts the non-zero slots of a filled table.
inline ULONG ulHwlFilledSlots(const HwlDispatchTable& table) {
  ULONG n = 0;
  // Each comparison adds 0 or 1. Sizes and flags count as well as operations, so a flag that is 0
  // lowers the total just as a null operation does.
  for (ULONG i = 0; i < HWL_SLOT_COUNT; ++i) n += table.slot(i) != 0;
  return n;
}

// ---- shared fillers of both families ----
extern "C" {
// One body can serve several slots only because they share the one-argument shape.
HRESULT APIENTRY dHwlZeroStub(PVOID);                          // 42, 43, 88, 96, 97
void APIENTRY vHwlEmptyStub(PVOID);                            // 81 (and family 6's 102)
// Has the shape of PFN_HWL_CAN_CREATE, so it goes into slot 10 without a cast.
HRESULT APIENTRY dHwlCanCreateSurfaceStub(DeviceRecord*, PVOID, ULONG);  // 10
// Slot 45 is untyped, so the compiler does not check this shape; the caller's cast has to match
// it.
HRESULT APIENTRY dHwlValidateTextureStageState(ULONG ignored, ULONG* passes);  // 45
HRESULT APIENTRY dHwlPerfStateFree(DeviceRecord*);             // 87
HRESULT APIENTRY dHwlPerfCounterValidate(ULONG ignored, ULONG flag);  // 98
}

