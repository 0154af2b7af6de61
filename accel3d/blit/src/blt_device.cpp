// Devices and contexts: the factory, creation and teardown in their fixed order, the sample-table
// copies, the YUV matrices and the client-service wrappers.
#include "blt_device.h"
#include <cstring>
#include "../family6/blt_device6.h"
#include "../family8/blt_device8.h"

namespace {

// YUV-to-RGB matrices as bits: offsets on (Y, U, V), then the red, green and blue rows.
constexpr uint32_t kYuvVideoRange[16] = {
    0xBD808081, 0xBF008080, 0xBF008080, 0,  //
    0x3F950A85, 0,          0x3FCC4A9E, 0,  //
    0x3F950A85, 0xBEC894FA, 0xBF501EAD, 0,  //
    0x3F950A85, 0x40011A50, 0,          0,
};
// Unlike the video-range set, luma gets no offset and a scale of 1.0 (0x3F800000).
constexpr uint32_t kYuvFullRange[16] = {
    0,          0xBF008080, 0xBF008080, 0,  //
    0x3F800000, 0,          0x3FAF7CEE, 0,  //
    0x3F800000, 0xBEAC0831, 0xBF32B021, 0,  //
    0x3F800000, 0x3FDDB22D, 0,          0,
};

const uint32_t* YuvMatrixBits(const BltLibCreateInfo& info) {
#ifdef BLTLIB_CLIENT_ORRINMGR
    (void)info;
    return kYuvVideoRange;  // the command manager's record has no range selector
#else
    return info.VideoRangeYuv ? kYuvVideoRange : kYuvFullRange;
#endif
}

}  // namespace

// ---- devices ----

void BltDevice::Destroy(uint32_t deleteFlag) {
    // The destructor is called by hand because the storage belongs to the library allocator, not
    // to operator delete. With a zero flag the storage stays with the caller.
    this->~BltDevice();
    if (deleteFlag) vBltLibFree(this);
}

// Fills the device in dependency order: callbacks and chip data first, since the format table is
// filled from this device, then the sample tables, and the family's Init last. On failure the
// device is left partly built, and the caller must run Teardown.
uint32_t BltDevice::Setup(const BltLibCreateInfo& info) {
    // Video memory is allowed for the length of Setup, so Init can allocate even when the client
    // forbids it later; the creation flag takes effect at the end.
    ClientVideoMemoryAllowed = 1;
    ClientHandle = info.ClientHandle;
    Callbacks = info.Callbacks;
    CallbacksReserved = info.Reserved;
    FamilyCode = info.FamilyCode;
    GpuCount = info.GpuCount ? info.GpuCount : 1;
    if (GpuCount > BLT_MAX_GPUS) GpuCount = BLT_MAX_GPUS;  // the entry refuses such records
    for (uint32_t i = 0; i < GpuCount; ++i) {
        ChipCode[i] = info.ChipCode[i];
        ChipRevision[i] = info.ChipRevision[i];
    }
    TilingConfig = info.TilingConfig;
    Setting1 = info.Setting1;
    Setting2 = info.Setting2;
    Setting3 = info.Setting3;
    Setting4 = info.Setting4;
    Setting5 = info.Setting5;
    Setting6 = info.Setting6;
    Setting7 = info.Setting7;
    Setting8 = info.Setting8;
    Flags = info.Flags;
    ChannelDefaultMode = info.ChannelDefaultMode;
    DeviceId = info.DeviceId;
    SysAllocGranule = info.SysAllocGranule ? info.SysAllocGranule : BLT_DEFAULT_ALLOC_GRANULE;
    std::memcpy(YuvMatrix, YuvMatrixBits(info), sizeof(YuvMatrix));

    FormatTable = CreateFormatTable();
    if (FormatTable && !FormatTable->Fill(*this)) {
        FormatTable->Destroy(1);
        FormatTable = nullptr;
    }
    static constexpr uint32_t kDefaultInfo[6] = {0, 0, 0, 5, 0, 0};
    std::memcpy(DeviceInfo, kDefaultInfo, sizeof(DeviceInfo));
    AddrLibHandle = info.AddrLibHandle;

    // Stays in force when the format table could not be created or filled, in which case Init is
    // not run.
    uint32_t status = BLT_OUT_OF_MEMORY;
    if (FormatTable) {
        CopySampleTables(info);
        status = Init();
    }
    ClientVideoMemoryAllowed = (info.Flags & BLT_CREATE_VIDMEM_ALLOWED) ? 1 : 0;
    return status;
}

// Sample tables are the device's own copies, taken through the client's pair directly.
void BltDevice::CopySampleTables(const BltLibCreateInfo& info) {
    SampleTableMask = info.SampleTableMask;
    // Table k serves k samples and holds k points of 8 bytes: k = 4 uses mask bit 4, array entry 3
    // and 32 bytes.
    for (uint32_t k = 1; k <= BLT_SAMPLE_TABLES; ++k) {
        const uint32_t bit = 1u << (k % 32);
        const BltPoint* table = (SampleTableMask & bit) ? info.SampleTables[k - 1] : nullptr;
        if (table == nullptr) {
            // The mask is corrected as the loop goes, so that a set bit ends up meaning that a
            // copy is really held. A client bit without a table falls back to the default, and a
            // failed allocation loses just that sample count.
            SampleTableMask &= ~bit;
            table = DefaultSampleTable(k);
            if (table == nullptr) continue;
            SampleTableMask |= bit;
        }
        BltSysAllocRecord record = {0, 8 * k};
        BltPoint* copy = static_cast<BltPoint*>(Callbacks.pfnSysMemAlloc(&record));
        if (copy == nullptr) {
            SampleTableMask &= ~bit;
            continue;
        }
        std::memcpy(copy, table, 8 * k);
        SampleTables[k - 1] = copy;
    }
}

void BltDevice::FreeSampleTables() {
    for (BltPoint*& table : SampleTables) {
        // Uses this device's own callbacks, because the library-wide pair may have been replaced
        // by a later device creation. Clearing the entry makes a second call harmless.
        if (table && Callbacks.pfnSysMemFree) Callbacks.pfnSysMemFree(table);
        table = nullptr;
    }
}

uint32_t BltDevice::Teardown() {
    // VidMemFree refuses while this is 0, so it is raised before the resources are released.
    ClientVideoMemoryAllowed = 1;
    const uint32_t status = ReleaseResources();
    FreeSampleTables();
    if (FormatTable) FormatTable->Destroy(1);
    FormatTable = nullptr;
    // Frees the device itself, so it must come last, and the status has to be held in a local. The
    // pointer is dead once Teardown returns.
    Destroy(1);
    return status;
}

// A table carried by the operation wins over the device's copy for the same sample count. Null
// means single-sampled, an unknown set, or a count with no table.
const BltPoint* BltDevice::SamplePositions(const BltOpState& op, uint32_t set) const {
    const uint32_t n = op.SampleCount;
    if (n < 2 || set > 1) return nullptr;
    const BltPoint* own = reinterpret_cast<const BltPoint*>(op.SampleWords[set]);
    if (own) return own;
    return n <= BLT_SAMPLE_TABLES && (SampleTableMask & (1u << (n % 32))) ? SampleTables[n - 1] : nullptr;
}

BltDevice* pBltLibCreateFamilyDevice(const BltLibCreateInfo* createInfo) {
    BltDevice* device = nullptr;
    if (createInfo->FamilyCode == 6) {
        device = pBltLibNew<BltDevice6>();
    } else if (createInfo->FamilyCode == 8) {
        device = pBltLibNew<BltDevice8>();
    }
    if (device == nullptr) return nullptr;
    if (device->Setup(*createInfo) != BLT_OK) {
        // Teardown also copes with a half-built device: missing tables are skipped, and the
        // object's storage is released.
        device->Teardown();
        return nullptr;
    }
    return device;
}

// ---- client services ----

uint32_t BltDevice::VidMemAlloc(const BltVidAllocRequest& request, BltVidAllocation* out) {
    if (Callbacks.pfnVidMemAlloc == nullptr) return BLT_FAILED;
    if (!ClientVideoMemoryAllowed) return BLT_VIDMEM_DISABLED;
    const uint32_t status = Callbacks.pfnVidMemAlloc(ClientHandle, &request, out);
    if (status != BLT_OK) return status;
    // The client's answer is checked rather than assumed: address 0x1100 for alignment 0x1000
    // leaves 0x100, so the block is returned and the caller sees an empty record.
    if (request.Alignment && out->GpuAddress.Value() % request.Alignment) {
        Callbacks.pfnVidMemFree(ClientHandle, out->Allocation);
        *out = {};
        return BLT_FAILED;
    }
    return BLT_OK;
}

uint32_t BltDevice::VidMemFree(void* allocation) {
    if (Callbacks.pfnVidMemFree == nullptr) return BLT_FAILED;
    if (!ClientVideoMemoryAllowed) return BLT_VIDMEM_DISABLED;
    return Callbacks.pfnVidMemFree(ClientHandle, allocation);
}

void* BltDevice::Lock(void* allocation) {
    if (Callbacks.pfnLock == nullptr) return nullptr;
    // The answer is passed on unadjusted, so callers must add the low word of the GPU address
    // before they touch memory.
    BltLockRecord record = {0, allocation};
    return Callbacks.pfnLock(ClientHandle, &record);
}

void BltDevice::Unlock(void* allocation) {
    if (Callbacks.pfnUnlock) Callbacks.pfnUnlock(ClientHandle, allocation);
}

// The client's lock answer reaches a byte at itself plus the low word of the GPU address, so the
// allocation's first byte is there, not at the answer itself.
void* BltDevice::LockStart(const BltVidAllocation& a) {
    auto* p = static_cast<uint8_t*>(Lock(a.Allocation));
    if (p == nullptr) return nullptr;
    // Added as integers because the lock answer by itself need not point into the allocation.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) + a.GpuAddress.Low);
}

uint32_t BltDevice::FreeAllocation(BltVidAllocation& a) {
    if (a.Allocation == nullptr) return BLT_OK;
    const uint32_t status = VidMemFree(a.Allocation);
    // Cleared even when the free fails, so a repeated call cannot release the same allocation
    // twice.
    a = {};
    return status;
}

uint32_t BltDevice::EnsureCmdSpace(void* cmdBuf, uint32_t dwords, uint32_t relocs) {
    // Inline space is a plain dword buffer that cannot record relocations, so asking for even one
    // fails. This checks the room and takes none; ReserveCmdSpace does the taking.
    if (InlineCmdPtr) return dwords > InlineCmdLeft || relocs ? BLT_NO_CMD_SPACE : BLT_OK;
    if (Callbacks.pfnEnsureCmdSpace == nullptr) return BLT_FAILED;
    BltCmdSpaceRecord record = {dwords, relocs};
    return Callbacks.pfnEnsureCmdSpace(cmdBuf, &record);
}

uint32_t* BltDevice::ReserveCmdSpace(void* cmdBuf, uint32_t dwords) {
    if (InlineCmdPtr) {
        if (dwords > InlineCmdLeft) return nullptr;
        uint32_t* p = InlineCmdPtr;
        // Pointer and remainder move together: taking 4 of 10 dwords leaves 6 and the next call
        // starts right behind them.
        InlineCmdPtr += dwords;
        InlineCmdLeft -= dwords;
        return p;
    }
    return Callbacks.pfnReserveCmdSpace ? Callbacks.pfnReserveCmdSpace(cmdBuf, dwords) : nullptr;
}

uint32_t BltDevice::CmdSpaceLeft(void* cmdBuf) {
    if (InlineCmdPtr) return InlineCmdLeft;
    return Callbacks.pfnCmdSpaceLeft ? Callbacks.pfnCmdSpaceLeft(cmdBuf) : 0;
}

uint32_t BltDevice::AddReloc(void* cmdBuf, void* allocation, uint32_t value, uint32_t kind, uint32_t slot,
                             uint32_t dwordOffset, uint32_t flags) {
    if (InlineCmdPtr) return BLT_NO_CMD_SPACE;
    // A client without this callback is taken to need no relocations, so the call still succeeds.
    if (Callbacks.pfnAddReloc == nullptr) return BLT_OK;
    BltRelocRequest request = {allocation, value, kind, slot, dwordOffset, flags};
    Callbacks.pfnAddReloc(cmdBuf, &request);
    return BLT_OK;
}

// With creation flag bit 0 the high word of a two-word address gets a relocation of its own.
uint32_t BltDevice::AddRelocPair(void* cmdBuf, void* allocation, uint32_t slot, uint32_t flags, RelocTriple first,
                                 RelocTriple second) {
    const bool pairs = (Flags & BLT_CREATE_RELOC_PAIRS) != 0;
    // The pair bit is decided by the device, not by the caller. It marks the first relocation just
    // when a second one follows, and the second never carries it.
    flags = pairs ? flags | BLT_RELOC_PAIR : flags & ~BLT_RELOC_PAIR;
    const uint32_t status = AddReloc(cmdBuf, allocation, first.Value, first.Kind, slot, first.DwordOffset, flags);
    if (status != BLT_OK || !pairs) return status;
    return AddReloc(cmdBuf, allocation, second.Value, second.Kind, slot, second.DwordOffset, flags & ~BLT_RELOC_PAIR);
}

// ---- contexts ----

void BltContext::Destroy(uint32_t deleteFlag) {
    this->~BltContext();
    if (deleteFlag) vBltLibFree(this);
}

uint32_t BltContext::Init(BltDevice* device, const BltClientCmdBufPair* cmdBufs) {
    // The device and command buffers are stored first because the layout receives this context,
    // and the layout must exist before OnInit runs. A null pair leaves both buffers null.
    Device = device;
    MainCmdBuf = cmdBufs ? cmdBufs->MainCmdBuf : nullptr;
    AuxCmdBuf = cmdBufs ? cmdBufs->AuxCmdBuf : nullptr;
    SurfaceLayout = device->CreateSurfaceLayout(this);
    return OnInit();
}

void BltContext::Teardown() {
    // The derived part goes first, while the layout still exists; the views are then released
    // before the layout that holds them, and the context's own storage goes last.
    OnTeardown();
    if (SurfaceLayout) {
        SurfaceLayout->ReleaseAllViews();
        SurfaceLayout->Release();
        SurfaceLayout = nullptr;
    }
    Destroy(1);
}
