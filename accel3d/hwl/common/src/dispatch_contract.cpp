// The dispatch-table contract as a table and the shared fillers of both families.
#include "hwl/dispatch.h"

#include "core/device_record.h"
#include "eng/eng.h"
#include "win/status.h"

namespace {
using K = HwlSlotKind;
using F = HwlFill;
// A call through an R slot has no null test, so no R row has F::None in either fill column.
// Changing such a fill to None would let the caller jump through a null pointer.
constexpr bool R = true;   // required: called without a test
// Only a T row may stay empty, and it may do so in one family alone: pfnTiledLinearCopy is None in
// the first fill column and Own in the second.
constexpr bool T = false;  // tested before each call
}  // namespace

// Row i describes slot i, so the rows must keep the order of the slots. The marks at every tenth
// row and the numbers in the spare names help to check this: pfnSpare54 is row 54. The columns are
// the name, the kind, whether the slot is required, the fill in each of the two families, and the
// argument count, which is 0 for sizes and flags. A dropped row is no compile error: the rows
// behind it move up by one and the last element is zeroed.
const HwlSlotInfo kHwlSlotInfo[HWL_SLOT_COUNT] = {
    {"cjSettings", K::Size, R, F::Value, F::Value, 0},
    {"pfnEnable", K::Op, T, F::Own, F::Own, 1},
    {"pfnReadSettings", K::Op, R, F::Own, F::Own, 2},
    {"pfnDisable", K::Op, T, F::Own, F::Own, 1},
    {"cjSurface", K::Size, R, F::Value, F::Value, 0},
    {"cjSurfaceHw", K::Size, T, F::Value, F::Value, 0},
    {"bPackMipChain", K::Flag, T, F::Value, F::Value, 0},
    {"bPackCubeMap", K::Flag, T, F::Value, F::Value, 0},
    {"bPackMipCube", K::Flag, T, F::Value, F::Value, 0},
    {"pfnGetHalInfo", K::Op, R, F::Own, F::Own, 2},
    {"pfnCanCreateSurface", K::Op, R, F::Shared, F::Shared, 3},  // 10
    {"pfnSurfaceCreate", K::Op, R, F::Own, F::Own, 4},
    {"pfnSurfaceFinish", K::Op, R, F::Own, F::Own, 3},
    {"pfnSurfaceDestroy", K::Op, R, F::Own, F::Own, 2},
    {"pfnSurfaceBeginCpuAccess", K::Op, R, F::Own, F::Own, 2},
    {"pfnSurfaceEndCpuAccess", K::Op, R, F::Own, F::Own, 2},
    {"pfnColorFill", K::Op, T, F::Own, F::Own, 2},
    {"pfnUploadFromSysMem", K::Op, T, F::Own, F::Own, 2},
    {"pfnCopyToSurface", K::Op, T, F::Own, F::Own, 2},
    {"pfnReadbackToSysMem", K::Op, R, F::Own, F::Own, 2},
    {"pfnBlt", K::Op, T, F::Own, F::Own, 2},  // 20
    {"pfnTiledLinearCopy", K::Op, T, F::None, F::Own, 2},
    {"pfnFlip", K::Op, R, F::Own, F::Own, 4},
    {"pfnGetVBlankStatus", K::Op, R, F::Own, F::Own, 2},
    {"pfnGetScanLine", K::Op, R, F::Own, F::Own, 2},
    {"pfnBufferCopy", K::Op, T, F::None, F::None, 2},
    {"pfnSurfaceNotify", K::Op, R, F::Own, F::Own, 3},
    {"cjTextureHw", K::Size, T, F::Value, F::Value, 0},
    {"cjPixelShaderHw", K::Size, T, F::Value, F::Value, 0},
    {"cjSurfaceBacking", K::Size, T, F::None, F::Value, 0},
    {"cjResourceHw", K::Size, R, F::Value, F::Value, 0},  // 30
    {"cjVertexShaderHw", K::Size, R, F::Value, F::Value, 0},
    {"cjVertexDeclHw", K::Size, R, F::Value, F::Value, 0},
    {"cjQuery", K::Size, T, F::Value, F::Value, 0},
    {"pfnGetD3dCaps", K::Op, R, F::Own, F::Own, 2},
    {"pfnBuildTextureDesc", K::Op, R, F::Own, F::Own, 2},
    {"pfnContextCreate", K::Op, R, F::Own, F::Own, 1},
    {"pfnContextCreateExtra", K::Op, T, F::None, F::None, 1},
    {"pfnContextDestroy", K::Op, R, F::Own, F::Own, 1},
    {"pfnValidateState", K::Op, R, F::Own, F::Own, 2},
    {"pfnSetRenderTarget", K::Op, R, F::Own, F::Own, 3},  // 40
    {"pfnSetDepthStencil", K::Op, R, F::Own, F::Own, 1},
    {"pfnBeginScene", K::Op, R, F::ZeroStub, F::ZeroStub, 1},
    {"pfnEndScene", K::Op, R, F::ZeroStub, F::ZeroStub, 1},
    {"pfnClear", K::Op, R, F::Own, F::Own, 7},
    {"pfnValidateTextureStageState", K::Op, R, F::Shared, F::Shared, 2},
    {"pfnPixelShaderCreate", K::Op, R, F::Own, F::Own, 2},
    {"pfnPixelShaderDestroy", K::Op, R, F::Own, F::Own, 2},
    {"pfnFinishShaderPrograms", K::Op, T, F::Own, F::Own, 3},
    {"pfnMsaaSurfaceCreate", K::Op, T, F::Own, F::Own, 5},
    {"pfnMsaaResolve", K::Op, R, F::Own, F::Own, 3},  // 50
    {"pfnTargetCopy", K::Op, R, F::Own, F::Own, 3},
    {"pfnQueryMsaaLevels", K::Op, T, F::ChipDependent, F::None, 2},
    {"pfnSurfaceExpand", K::Op, T, F::Own, F::None, 2},
    {"pfnSpare54", K::Spare, T, F::None, F::None, 0},
    {"pfnSurfaceBackingCheck", K::Op, T, F::None, F::None, 2},
    {"pfnSurfaceBackingSwap", K::Op, T, F::None, F::None, 2},
    {"pfnQueryCreate", K::Op, R, F::Own, F::Own, 2},
    {"pfnQueryDestroy", K::Op, R, F::Own, F::Own, 2},
    {"pfnQueryIssue", K::Op, R, F::Own, F::Own, 3},
    {"pfnQueryGetData", K::Op, R, F::Own, F::Own, 2},  // 60
    {"pfnSurfaceCopy", K::Op, R, F::Own, F::Own, 2},
    {"pfnVertexShaderCreate", K::Op, T, F::Own, F::Own, 2},
    {"pfnVertexShaderDestroy", K::Op, T, F::Own, F::Own, 2},
    {"pfnVertexDeclCreate", K::Op, T, F::Own, F::Own, 2},
    {"pfnVertexDeclDestroy", K::Op, T, F::Own, F::Own, 2},
    {"pfnContextUnbind", K::Op, T, F::None, F::None, 1},
    {"pfnFlushState", K::Op, T, F::Own, F::Own, 1},
    {"pfnBufferCreateCheck", K::Op, T, F::None, F::None, 2},
    {"pfnSurfaceAllocated", K::Op, T, F::None, F::None, 2},
    {"pfnSurfaceFreed", K::Op, T, F::None, F::None, 2},  // 70
    {"pfnBufferLock", K::Op, T, F::None, F::None, 2},
    {"pfnBufferUnlock", K::Op, T, F::None, F::None, 2},
    {"pfnSetSpecialRenderState", K::Op, T, F::Own, F::Own, 3},
    {"pfnNoteScratchUse", K::Op, T, F::Own, F::None, 1},
    {"pfnMgpuStart", K::Op, R, F::Own, F::Own, 1},
    {"pfnMgpuStop", K::Op, R, F::Own, F::Own, 1},
    {"pfnMgpuTransfer", K::Op, R, F::Own, F::Own, 2},
    {"pfnMgpuPresentCopy", K::Op, R, F::Own, F::Own, 2},
    {"pfnMgpuSignal", K::Op, R, F::Own, F::Own, 2},
    {"pfnMgpuWait", K::Op, R, F::Own, F::Own, 2},  // 80
    {"pfnMgpuSyncHook", K::Op, R, F::EmptyStub, F::EmptyStub, 1},
    {"pfnMgpuSyncSurface", K::Op, R, F::Own, F::Own, 2},
    {"pfnMgpuFillPrimary", K::Op, R, F::Own, F::Own, 2},
    {"pfnMgpuVisualConfirm", K::Op, T, F::Own, F::Own, 2},
    {"pfnMgpuFlipMark", K::Op, T, F::Own, F::None, 1},
    {"pfnPerfStateAlloc", K::Op, R, F::Own, F::Own, 1},
    {"pfnPerfStateFree", K::Op, R, F::Shared, F::Shared, 1},
    {"pfnPerfFrameHook", K::Op, R, F::ZeroStub, F::ZeroStub, 1},
    {"pfnPerfCounterProgram", K::Op, R, F::Own, F::Own, 5},
    {"pfnPerfCounterRead", K::Op, R, F::Own, F::Own, 3},  // 90
    {"pfnPerfCounterSample", K::Op, T, F::Own, F::Own, 4},
    {"pfnPerfCounterCollect", K::Op, T, F::Own, F::Own, 4},
    {"pfnPerfCounterGetTable", K::Op, R, F::Own, F::Own, 2},
    {"pfnPerfCounterControl", K::Op, R, F::Own, F::Own, 3},
    {"pfnPerfCounterStop", K::Op, T, F::Own, F::Own, 2},
    {"pfnPerfExtraSize", K::Op, R, F::ZeroStub, F::ZeroStub, 1},
    {"pfnSpare97", K::Spare, T, F::ZeroStub, F::ZeroStub, 1},
    {"pfnPerfCounterValidate", K::Op, R, F::Shared, F::Shared, 2},
    {"pfnSpare99", K::Spare, T, F::None, F::None, 0},
    {"pfnSurfaceAllocMetadata", K::Op, T, F::Own, F::Own, 2},  // 100
    {"pfnSurfaceFreeMetadata", K::Op, T, F::Own, F::Own, 2},
    {"pfnSpare102", K::Spare, T, F::None, F::EmptyStub, 1},
    {"pfnReemitState", K::Op, T, F::Own, F::Own, 1},
    {"pfnGdiStretchBlt", K::Op, T, F::None, F::Own, 2},
    {"pfnGdiAlphaBlt", K::Op, T, F::None, F::Own, 2},
    {"pfnGdiGradientFill", K::Op, T, F::None, F::Own, 2},
    {"pfnGdiAATextOut", K::Op, T, F::None, F::Own, 2},
    {"pfnGdiSolidFill", K::Op, T, F::None, F::Own, 2},
    {"pfnGdiStretchBltWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnGdiAlphaBltWA", K::Op, T, F::Own, F::Own, 2},  // 110
    {"pfnGdiGradientFillWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnGdiAATextOutWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnGdiSolidFillWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnGdiDesktopCompositionWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnGdiTalenEncodeWA", K::Op, T, F::Own, F::None, 2},
    {"pfnGdiTalenTranslatePaletteWA", K::Op, T, F::Own, F::Own, 2},
    {"pfnRecreateLibraryObjects", K::Op, T, F::Own, F::None, 1},
};

extern "C" {

// Every ZeroStub row has an argument count of 1, matching the single parameter here. APIENTRY is
// stdcall on 32-bit Windows, where the called function removes its own arguments from the stack,
// so a slot with another count needs a stub of its own shape. The result 0 is S_OK.
HRESULT APIENTRY dHwlZeroStub(PVOID) { return 0; }
// The same one-argument rule holds for the EmptyStub rows, 81 and 102. There is no result, so it
// fits only a slot whose caller reads none; in a slot that answers a status the caller would act
// on whatever the return register held.
void APIENTRY vHwlEmptyStub(PVOID) {}
// Row 10 lists three arguments, which is why dHwlZeroStub cannot serve there. Nothing is read and
// every surface is accepted, so a family that has to refuse some needs a function of its own and
// F::Own in its column.
HRESULT APIENTRY dHwlCanCreateSurfaceStub(DeviceRecord*, PVOID, ULONG) { return 0; }

// One pass for any stage state the layers accept.
HRESULT APIENTRY dHwlValidateTextureStageState(ULONG, ULONG* passes) {
  // The pointer is optional, and the call succeeds without it. The first argument is not read, so
  // the answer is one pass whatever is asked.
  if (passes) *passes = 1;
  return 0;
}

// Frees the counter state slot 86 made.
HRESULT APIENTRY dHwlPerfStateFree(DeviceRecord* device) {
  // A null device, or one whose state was never made or is already freed, is accepted and still
  // answers 0.
  if (device && device->Perf.pState) EngFreeMem(device->Perf.pState);
  // Pointer and size are cleared together: a second call then frees nothing, and no size is left
  // describing a block that is gone.
  if (device) device->Perf.pState = nullptr, device->Perf.cjState = 0;
  return 0;
}

// Only the second argument decides: a non-zero flag gives 0, zero gives E_INVALIDARG. Of the
// shared functions here this is the one that can fail, so its caller has to look at the result.
HRESULT APIENTRY dHwlPerfCounterValidate(ULONG, ULONG flag) { return flag ? 0 : E_INVALIDARG; }

}  // extern "C"
