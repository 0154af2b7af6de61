/*
 * Backs the library tests with counted system memory, a client that logs its callbacks, and a
 * device that records passes instead of drawing. MakeCreateInfo hands out the callbacks with a
 * ClientFake as the client handle, and each callback casts that pointer back to reach its log.
 * Command space follows an order: an ensure opens a window, then relocations and reserved words
 * are checked against it under enforcement. Both allocator pairs keep their own counts but share
 * one set of live blocks, which is what the leak check reads.
 */
#include "blt_test_support.h"
#include <cstdlib>
#include <cstring>
#include <set>

SysPairLog g_pairA, g_pairB;

namespace {

// ResetSysMemory leaves this set alone, so a block leaked by one test still counts in the next
// one.
std::set<void*> g_live;

void* Alloc(SysPairLog& log, const BltSysAllocRecord* record) {
    const int index = log.allocs++;
    log.sizes.push_back(record->Bytes);
    // The index is taken before this check, so a refused allocation is still counted and its size
    // logged; failAt 0 refuses the pair's first request.
    if (index == log.failAt) return nullptr;
    void* p = std::calloc(1, record->Bytes ? record->Bytes : 1);
    g_live.insert(p);
    return p;
}

void Free(SysPairLog& log, void* p) {
    ++log.frees;
    // A null or already freed pointer raises the count but never reaches std::free, because erase
    // finds nothing.
    if (g_live.erase(p)) std::free(p);
}

ClientFake* Fake(void* client) { return static_cast<ClientFake*>(client); }
FakeCmdBuf* Buf(void* cmdBuf) { return static_cast<FakeCmdBuf*>(cmdBuf); }

uint32_t STDCALL VidAlloc(void* client, const BltVidAllocRequest* request, BltVidAllocation* out) {
    ClientFake* c = Fake(client);
    c->vidRequests.push_back(*request);
    // The request is logged first, so vidFailAt 0 refuses the first one. A refusal leaves
    // vidAllocs alone and keeps the live count balanced.
    if ((int)c->vidRequests.size() - 1 == c->vidFailAt) return BLT_OUT_OF_MEMORY;
    ++c->vidAllocs;
    // The handle is a made-up number, 0x1001 for the first allocation, and serves as a map key; it
    // must not be dereferenced.
    out->Allocation = reinterpret_cast<void*>(0x1000 + c->vidAllocs);
    out->GpuAddress.Set(c->nextAddress + c->misalignBy);
    c->backing[out->Allocation].assign(request->Size, 0);
    c->lowWord[out->Allocation] = out->GpuAddress.Low;
    c->nextAddress += 0x100000;
    return BLT_OK;
}

uint32_t STDCALL VidFree(void* client, void* allocation) {
    ClientFake* c = Fake(client);
    ++c->vidFrees;
    c->freedAllocations.push_back(allocation);
    // A free that answers failure has already been counted, so LiveVidAllocations drops either
    // way.
    return (int)c->freedAllocations.size() - 1 == c->vidFreeFailAt ? BLT_FAILED : BLT_OK;
}

void* STDCALL Lock(void* client, const BltLockRecord* record) {
    ClientFake* c = Fake(client);
    c->locks.push_back(record->Allocation);
    if ((int)c->locks.size() - 1 == c->lockFailAt) return nullptr;
    if (c->lockAnswersAllocation) return record->Allocation;
    // As the interface asks: the answer plus the low word of the GPU address is the first byte.
    auto it = c->backing.find(record->Allocation);
    if (it == c->backing.end()) return c->lockMemory;
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(it->second.data()) - c->lowWord[record->Allocation]);
}

void STDCALL Unlock(void* client, void* allocation) { Fake(client)->unlocks.push_back(allocation); }

uint32_t STDCALL EnsureCmdSpace(void* cmdBuf, const BltCmdSpaceRecord* record) {
    FakeCmdBuf* b = Buf(cmdBuf);
    b->ensures.push_back(*record);
    if ((int)b->ensures.size() - 1 == b->ensureFailAt) return b->ensureFailStatus;
    if (b->enforce && b->used + record->Dwords > b->capacity) return BLT_NO_CMD_SPACE;
    // The window is replaced, not extended: with 10 words used, ensuring 20 ends it at 30, and
    // ensuring 5 next pulls it back to 15.
    b->ensuredEnd = b->used + record->Dwords;
    b->relocsEnsuredEnd = (uint32_t)b->relocs.size() + record->Relocs;
    return BLT_OK;
}

void STDCALL AddReloc(void* cmdBuf, const BltRelocRequest* request) {
    FakeCmdBuf* b = Buf(cmdBuf);
    if (b->enforce && b->relocs.size() >= b->relocsEnsuredEnd) ADD_FAILURE() << "relocation past the ensured count";
    b->relocs.push_back(*request);
    // This is the stream position before the words that follow the relocation are reserved.
    b->relocAt.push_back(b->used);
}

uint32_t* STDCALL ReserveCmdSpace(void* cmdBuf, uint32_t dwords) {
    FakeCmdBuf* b = Buf(cmdBuf);
    if (b->enforce && b->used + dwords > b->ensuredEnd)
        ADD_FAILURE() << "wrote " << b->used + dwords - b->ensuredEnd << " dwords past the ensured space";
    // Growing to full capacity at once keeps pointers from earlier reservations valid while the
    // capacity is unchanged.
    if (b->words.size() < b->capacity) b->words.resize(b->capacity);
    if (b->used + dwords > b->capacity) return nullptr;
    uint32_t* p = b->words.data() + b->used;
    b->used += dwords;
    return p;
}

uint32_t STDCALL CmdSpaceLeft(void* cmdBuf) {
    const FakeCmdBuf* b = Buf(cmdBuf);
    if (b->enforce) return b->ensuredEnd > b->used ? b->ensuredEnd - b->used : 0;
    return b->capacity - b->used;
}

template <class T>
std::vector<T> Copy(const T* p, uint32_t n) {
    // A null list gives an empty vector whatever its count says.
    return p ? std::vector<T>(p, p + n) : std::vector<T>();
}

const BltPoint kTwoSamples[2] = {{-4, 4}, {4, -4}};

}  // namespace

int LiveSysBlocks() { return (int)g_live.size(); }

void ResetSysMemory() {
    g_pairA = {};
    g_pairB = {};
}

void* STDCALL SysAllocA(const BltSysAllocRecord* record) { return Alloc(g_pairA, record); }
void STDCALL SysFreeA(void* p) { Free(g_pairA, p); }
void* STDCALL SysAllocB(const BltSysAllocRecord* record) { return Alloc(g_pairB, record); }
void STDCALL SysFreeB(void* p) { Free(g_pairB, p); }

BltLibCreateInfo MakeCreateInfo(ClientFake* client, uint32_t family) {
    BltLibCreateInfo info = {};
    info.Version = BLT_LIB_VERSION;
    info.ClientHandle = client;
    info.FamilyCode = family;
    info.Flags = BLT_CREATE_VIDMEM_ALLOWED;
    info.ChannelDefaultMode = 1;
    info.ChipCode[0] = family == 8 ? 90 : 71;
    info.ChipRevision[0] = 10;
    info.Callbacks = {SysAllocA, SysFreeA, VidAlloc, VidFree, Lock, Unlock, EnsureCmdSpace, AddReloc, ReserveCmdSpace,
                      CmdSpaceLeft};
    return info;
}

BltClientCmdBufPair CmdBufPair(ClientFake* client) { return {&client->main, &client->aux}; }

// Lists are copied because the operation points at storage that may be gone once the call returns;
// tests should read the copies, not the pointers kept in r.op.
uint32_t RecordingDevice::Execute(BltOpState* op) {
    ExecRecord r;
    r.op = *op;
    r.sources = Copy(op->Sources, op->SourceCount);
    r.targets = Copy(op->Targets, op->TargetCount);
    if (op->DepthTarget) r.hasDepth = true, r.depth = *op->DepthTarget;
    if (op->DepthTarget2) r.hasDepth2 = true, r.depth2 = *op->DepthTarget2;
    r.srcRects = Copy(op->SrcRects, op->RectCount);
    if (op->IsTriangle) {
        // For a triangle DstRects points at twelve floats, not at rectangles.
        std::memcpy(r.positions, op->DstRects, sizeof(r.positions));
    } else {
        r.dstRects = Copy(op->DstRects, op->RectCount);
    }
    r.clipRects = Copy(op->ClipRects, op->ClipCount);
    if (op->FillColor) r.hasFill = true, std::memcpy(r.fill, op->FillColor, sizeof(r.fill));
    calls.push_back(r);

    ExecScript s;
    if (!script.empty()) {
        s = script.front();
        script.pop_front();
    }
    // A negative script value means everything was done, so an empty script reports full success.
    op->RectsDone = s.rectsDone < 0 ? op->RectCount : (uint32_t)s.rectsDone;
    op->ClipRectsDone = s.clipsDone < 0 ? op->ClipCount : (uint32_t)s.clipsDone;
    op->Remaining = s.remaining;
    return s.status;
}

const BltPoint* RecordingDevice::DefaultSampleTable(uint32_t sampleCount) {
    return sampleCount == 2 ? kTwoSamples : nullptr;
}

RecordingDevice* CreateRecordingDevice(const BltLibCreateInfo& info) {
    // The allocator must be set before pBltLibNew so that the device itself comes from the pair in
    // info.
    vBltLibSetAllocator(info.Callbacks.pfnSysMemAlloc, info.Callbacks.pfnSysMemFree);
    RecordingDevice* device = pBltLibNew<RecordingDevice>();
    if (device && device->Setup(info) != BLT_OK) {
        device->Teardown();
        return nullptr;
    }
    return device;
}

BltSurfaceDesc Surface(uint32_t format, uint32_t width, uint32_t height, uint64_t address) {
    BltSurfaceDesc d = {};
    d.Format = format;
    d.Width = d.Pitch = width;
    d.Height = d.PaddedHeight = height;
    d.SampleCount = 1;
    d.TileMode = 2;
    d.GpuAddress.Set(address);
    return d;
}

uint32_t FloatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}
