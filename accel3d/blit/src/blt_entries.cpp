// The C entries: handle and request checks, the CPU-path choice, then the operation bodies.
#include "blit/bltlib.h"
#include "blt_cpu.h"
#include "blt_ops.h"

namespace {

bool AllCallbacksPresent(const BltLibClientCallbacks& c) {
    return c.pfnSysMemAlloc && c.pfnSysMemFree && c.pfnVidMemAlloc && c.pfnVidMemFree && c.pfnLock && c.pfnUnlock &&
           c.pfnEnsureCmdSpace && c.pfnAddReloc && c.pfnReserveCmdSpace && c.pfnCmdSpaceLeft;
}

BltContext* AsContext(BltLibHandle handle) { return static_cast<BltContext*>(handle); }

#ifndef BLTLIB_CLIENT_ORRINMGR
// Requests without a predicate bit draw unpredicated, whatever the previous operation asked for.
BltContext* Unpredicated(BltLibHandle handle) {
    AsContext(handle)->Predicated = 0;
    return AsContext(handle);
}
#endif

}  // namespace

extern "C" {

uint32_t STDCALL dBltLibCreateDevice(const BltLibCreateInfo* createInfo, BltLibDeviceInfo* deviceInfo) {
    if (createInfo == nullptr || deviceInfo == nullptr) return BLT_FAILED;
    *deviceInfo = {};
    if (!AllCallbacksPresent(createInfo->Callbacks)) return BLT_FAILED;
    if (createInfo->GpuCount > BLT_MAX_GPUS) return BLT_FAILED;  // more GPUs than the record describes
    vBltLibSetAllocator(createInfo->Callbacks.pfnSysMemAlloc, createInfo->Callbacks.pfnSysMemFree);
    BltDevice* device = pBltLibCreateFamilyDevice(createInfo);
    if (device == nullptr) return BLT_FAILED;
    deviceInfo->Device = device;
    for (uint32_t i = 0; i < 6; ++i) deviceInfo->Caps[i] = device->DeviceInfo[i];
    return BLT_OK;
}

uint32_t FASTCALL dBltLibDestroyDevice(BltLibHandle device) {
    if (device == nullptr) return BLT_INVALID;
    return static_cast<BltDevice*>(device)->Teardown();
}

BltLibHandle FASTCALL pBltLibCreateContext(BltLibHandle device, const BltClientCmdBufPair* cmdBufs) {
    if (device == nullptr || cmdBufs == nullptr) return nullptr;
    BltDevice* d = static_cast<BltDevice*>(device);
    BltContext* context = d->CreateContext();
    if (context == nullptr) return nullptr;
    context->Init(d, cmdBufs);  // its OnInit status does not decide
    return context;
}

uint32_t FASTCALL dBltLibDestroyContext(BltLibHandle context) {
    if (context == nullptr) return BLT_INVALID;
    AsContext(context)->Teardown();
    return BLT_OK;
}

uint32_t FASTCALL dBltLibCopy(BltLibHandle context, BltCopyDesc* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    if (request->Flags & BLT_COPY_CPU) return dBltCpuCopy(AsContext(context), request);
    return dBltOpCopy(AsContext(context), request);
}

#ifndef BLTLIB_CLIENT_ORRINMGR
uint32_t FASTCALL dBltLibBufferCopy(BltLibHandle context, BltBufferCopyRequest* request) {
#else
// The command manager's build names the buffer copy after its use for depth memory.
uint32_t FASTCALL dBltLibDepthCopy(BltLibHandle context, BltBufferCopyRequest* request) {
#endif
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    if (request->Flags & (1u << 2)) return dBltCpuBufferCopy(AsContext(context), request);
    return dBltOpBufferCopy(AsContext(context), request);
}

#ifndef BLTLIB_CLIENT_ORRINMGR

uint32_t FASTCALL dBltLibFill(BltLibHandle context, BltFillDesc* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    if (request->Flags & BLT_FILL_CPU) return dBltCpuFill(AsContext(context), request);
    return dBltOpFill(AsContext(context), request);
}

uint32_t FASTCALL dBltLibResolve(BltLibHandle context, const BltResolveRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpResolve(AsContext(context), request);
}

uint32_t FASTCALL dBltLibDecompress(BltLibHandle context, const BltDecompressRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpDecompress(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibSelfCopy(BltLibHandle context, const BltSelfCopyRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpSelfCopy(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibGradientFill(BltLibHandle context, BltGradientRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpGradientFill(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibAATextOut(BltLibHandle context, BltAATextRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpAATextOut(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibFillMetadata(BltLibHandle context, BltMetadataFillRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    if (request->Flags & (1u << 3)) return dBltCpuFillMetadata(AsContext(context), request);
    return dBltOpFillMetadata(AsContext(context), request);
}

uint32_t FASTCALL dBltLibDesktopComposition(BltLibHandle context, const BltCompositionRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpDesktopComposition(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibTalenEncode(BltLibHandle context, const BltEncodeRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpEncode(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibTalenTranslatePalette(BltLibHandle context, const BltPaletteRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    return dBltOpTranslatePalette(Unpredicated(context), request);
}

uint32_t FASTCALL dBltLibTransfer(BltLibHandle context, const BltTransferRequest* request) {
    if (context == nullptr || request == nullptr) return BLT_INVALID;
    if (request->Flags & 1) return dBltCpuTransfer(AsContext(context), request);
    return dBltOpTransfer(Unpredicated(context), request);
}

#else

uint32_t FASTCALL dBltLibEmitContextState(BltLibHandle context) {
    return context ? AsContext(context)->FamilySlot3() : BLT_INVALID;
}

uint32_t FASTCALL dBltLibEmitShortState(BltLibHandle context) {
    return context ? AsContext(context)->FamilySlot4() : BLT_INVALID;
}

#endif
}
