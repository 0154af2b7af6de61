// The device and context base classes, the factory and the wrappers through which all library
// code reaches the client.
#pragma once
#include <cstdint>
#include <cstring>
#include <new>
#include "blit/bltlib.h"
#include "blt_alloc.h"
#include "blt_format.h"
#include "blt_opstate.h"
#include "blt_views.h"

class BltContext;

constexpr uint32_t BLT_DEFAULT_ALLOC_GRANULE = 0x40000;

class BltDevice {
public:
    // Slots in this order; the family classes override 1 to 9.
    virtual void Destroy(uint32_t deleteFlag);                                    // 0
    virtual uint32_t Init() { return BLT_OK; }                                    // 1
    virtual uint32_t ReleaseResources() { return BLT_OK; }                        // 2
    virtual BltContext* CreateContext() = 0;                                      // 3
    virtual BltFormatTable* CreateFormatTable() = 0;                              // 4
    virtual BltSurfaceLayout* CreateSurfaceLayout(BltContext* context) = 0;       // 5
    virtual uint32_t Execute(BltOpState* op) = 0;                                 // 6
    virtual const BltPoint* DefaultSampleTable(uint32_t sampleCount) = 0;         // 7
    virtual uint32_t CanResolve(const BltSurfaceDesc* src, const BltSurfaceDesc* dst) = 0;  // 8
    virtual uint32_t MaxRowWidth() = 0;                                           // 9

    // Creation after construction: copies the record, fills the tables and runs Init().
    uint32_t Setup(const BltLibCreateInfo& info);
    // The destruction sequence; the object is gone afterwards.
    uint32_t Teardown();

    // Client services.
    uint32_t VidMemAlloc(const BltVidAllocRequest& request, BltVidAllocation* out);
    uint32_t VidMemFree(void* allocation);
    void* Lock(void* allocation);
    void Unlock(void* allocation);
    // The CPU address of an allocation's first byte (locked), or null.
    void* LockStart(const BltVidAllocation& a);
    // Frees a held allocation and clears the record; 0 when none was held.
    uint32_t FreeAllocation(BltVidAllocation& a);
    uint32_t EnsureCmdSpace(void* cmdBuf, uint32_t dwords, uint32_t relocs);
    uint32_t* ReserveCmdSpace(void* cmdBuf, uint32_t dwords);
    uint32_t CmdSpaceLeft(void* cmdBuf);
    struct RelocTriple {
        uint32_t Value, Kind, DwordOffset;
    };
    // 5 while the command space is inline (a recorded preamble holds no addresses), else 0.
    uint32_t AddReloc(void* cmdBuf, void* allocation, uint32_t value, uint32_t kind, uint32_t slot,
                      uint32_t dwordOffset, uint32_t flags);
    uint32_t AddRelocPair(void* cmdBuf, void* allocation, uint32_t slot, uint32_t flags, RelocTriple first,
                      RelocTriple second);

    // The sample positions of an operation for set 0 or 1, or null.
    const BltPoint* SamplePositions(const BltOpState& op, uint32_t set) const;

    void* ClientHandle = nullptr;
    BltLibClientCallbacks Callbacks = {};
    uint32_t CallbacksReserved = 0;
    uint32_t FamilyCode = 0;
    uint32_t ChipCode[BLT_MAX_GPUS] = {};
    uint32_t ChipRevision[BLT_MAX_GPUS] = {};
    uint32_t TilingConfig = 0;
    uint32_t Setting1 = 0, Setting2 = 0, Setting3 = 0, Setting4 = 0;
    uint32_t Setting5 = 0, Setting6 = 0, Setting7 = 0, Setting8 = 0;
    uint32_t Flags = 0;
    uint32_t ChannelDefaultMode = 0;
    uint32_t DeviceId = 0;
    uint32_t GpuCount = 0;
    uint32_t SysAllocGranule = 0;
    float YuvMatrix[16] = {};
    uint32_t SampleTableMask = 0;
    BltPoint* SampleTables[BLT_SAMPLE_TABLES] = {};
    BltFormatTable* FormatTable = nullptr;
    void* AddrLibHandle = nullptr;
    uint32_t* InlineCmdPtr = nullptr;  // set: command space is served from this CPU memory
    uint32_t InlineCmdLeft = 0;
    uint32_t DeviceInfo[6] = {};
    uint32_t ClientVideoMemoryAllowed = 0;
    uint32_t ExtendedFilterPath = 0;

protected:
    ~BltDevice() = default;

private:
    void CopySampleTables(const BltLibCreateInfo& info);
    void FreeSampleTables();
};

class BltContext {
public:
    virtual void Destroy(uint32_t deleteFlag);        // 0
    virtual uint32_t OnInit() { return BLT_OK; }      // 1
    virtual uint32_t OnTeardown() { return BLT_OK; }  // 2
    virtual uint32_t FamilySlot3() { return BLT_UNSUPPORTED; }  // 3
    virtual uint32_t FamilySlot4() { return BLT_UNSUPPORTED; }  // 4

    uint32_t Init(BltDevice* device, const BltClientCmdBufPair* cmdBufs);
    void Teardown();

    BltSurfaceLayout* SurfaceLayout = nullptr;
    BltDevice* Device = nullptr;
    void* MainCmdBuf = nullptr;
    void* AuxCmdBuf = nullptr;
    uint32_t Predicated = 0;
};

// Places a T in library memory, or answers null.
template <class T>
T* pBltLibNew() {
    void* p = pBltLibAlloc(sizeof(T));
    return p ? new (p) T() : nullptr;
}

// Places a T at the start of a library block of `bytes` (at least sizeof(T)), the rest zero.
template <class T>
T* pBltLibNewSized(uint32_t bytes) {
    static_assert(sizeof(T) <= 0x10000);
    if (bytes < sizeof(T)) return nullptr;
    void* p = pBltLibAlloc(bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, bytes);
    return new (p) T();
}

// Runs the destructor of the most derived class, then frees through the library allocator.
template <class T>
void vBltLibDestroy(T* object, uint32_t deleteFlag) {
    object->~T();
    if (deleteFlag) vBltLibFree(object);
}

// The factory behind device creation: a family device, initialised, or null.
BltDevice* pBltLibCreateFamilyDevice(const BltLibCreateInfo* createInfo);

// A family layout object bound to its device and initialised, or null.
template <class L>
BltSurfaceLayout* pBltLibNewSurfaceLayout(BltDevice* device) {
    L* layout = pBltLibNew<L>();
    if (layout == nullptr) return nullptr;
    layout->Device = device;
    if (layout->OnInit() != BLT_OK) {
        layout->Destroy(1);
        return nullptr;
    }
    return layout;
}
