// Stand-ins for the library's tests: a client fake behind the ten callbacks and a recording
// family whose Execute keeps every operation state it is handed.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include "blit/bltlib.h"
#include "src/blt_device.h"

// ---- system memory: two allocator pairs over one set of live blocks ----

struct SysPairLog {
    int allocs = 0;
    int frees = 0;
    int failAt = -1;  // the allocation of this index (counted per pair) answers null
    std::vector<uint32_t> sizes;
};
extern SysPairLog g_pairA, g_pairB;
int LiveSysBlocks();
void ResetSysMemory();

void* STDCALL SysAllocA(const BltSysAllocRecord* record);
void STDCALL SysFreeA(void* p);
void* STDCALL SysAllocB(const BltSysAllocRecord* record);
void STDCALL SysFreeB(void* p);

// ---- the client: video memory, locks, command buffers and relocations ----

struct FakeCmdBuf {
    std::vector<uint32_t> words;
    uint32_t capacity = 1024;
    uint32_t used = 0;
    std::vector<BltCmdSpaceRecord> ensures;
    std::vector<BltRelocRequest> relocs;
    std::vector<uint32_t> relocAt;  // where the stream stood when each relocation came
    // With enforcement every word and relocation must lie inside the last ensured window (a
    // write past it fails the test) and the space left is what that window has left.
    bool enforce = false;
    uint32_t ensuredEnd = 0, relocsEnsuredEnd = 0;
    int ensureFailAt = -1;  // this ensure answers ensureFailStatus
    uint32_t ensureFailStatus = BLT_NO_CMD_SPACE;
};

struct ClientFake {
    int vidAllocs = 0;
    int vidFrees = 0;
    int vidFailAt = -1;          // this allocation answers 2
    uint64_t misalignBy = 0;     // added to every returned address
    uint64_t nextAddress = 0x100000;
    std::vector<BltVidAllocRequest> vidRequests;
    std::vector<void*> freedAllocations;
    std::vector<void*> locks, unlocks;
    uint8_t lockMemory[256] = {};        // what a lock of an unknown allocation answers
    bool lockAnswersAllocation = false;  // the allocation handle is the host memory itself
    int lockFailAt = -1;                 // this lock answers null
    int vidFreeFailAt = -1;              // this free answers 1
    std::map<void*, std::vector<uint8_t>> backing;  // host memory of each allocation made, by handle
    std::map<void*, uint32_t> lowWord;              // low word of each allocation's GPU address
    FakeCmdBuf main, aux;
    int LiveVidAllocations() const { return vidAllocs - vidFrees; }
};

// A complete creation record on the fake with allocator pair A, video memory allowed, one GPU
// of a chip the family accepts.
BltLibCreateInfo MakeCreateInfo(ClientFake* client, uint32_t family);
BltClientCmdBufPair CmdBufPair(ClientFake* client);

// ---- the recording family ----

struct ExecRecord {
    BltOpState op;
    std::vector<BltSurfaceDesc> sources, targets;
    bool hasDepth = false, hasDepth2 = false;
    BltSurfaceDesc depth = {}, depth2 = {};
    std::vector<BltRect> srcRects, dstRects, clipRects;
    float positions[12] = {};
    uint32_t fill[4] = {};
    bool hasFill = false;
};

struct ExecScript {
    uint32_t status = BLT_OK;
    int rectsDone = -1;  // -1: all of the pass's rectangles
    int clipsDone = -1;
    uint32_t remaining = 0;
};

class RecordingFormatTable : public BltFormatTable {};
// A layout whose view builds are counted per kind and answer `createStatus` (not supported
// unless a test asks for views); a built view copies the surface it was made for.
class RecordingLayout : public BltSurfaceLayoutNoViews {
public:
    static inline uint32_t createStatus = BLT_UNSUPPORTED;
    static inline uint32_t creates[11] = {};
    static inline uint32_t releases[11] = {};
    static void Reset() {
        createStatus = BLT_UNSUPPORTED;
        for (uint32_t& c : creates) c = 0;
        for (uint32_t& r : releases) r = 0;
    }
#define BLT_RECORDING_VIEW(k)                                                      \
    uint32_t CreateView##k(BltView* e, const BltSurfaceDesc* s) override {         \
        ++creates[k];                                                              \
        if (createStatus == BLT_OK) e->Desc = *s;                                  \
        return createStatus;                                                       \
    }                                                                              \
    void ReleaseView##k(BltView*) override { ++releases[k]; }
    BLT_RECORDING_VIEW(1) BLT_RECORDING_VIEW(2) BLT_RECORDING_VIEW(3) BLT_RECORDING_VIEW(4)
    BLT_RECORDING_VIEW(5) BLT_RECORDING_VIEW(6) BLT_RECORDING_VIEW(7) BLT_RECORDING_VIEW(8)
    BLT_RECORDING_VIEW(9) BLT_RECORDING_VIEW(10)
#undef BLT_RECORDING_VIEW
};

class RecordingDevice : public BltDevice {
public:
    void Destroy(uint32_t deleteFlag) override { vBltLibDestroy(this, deleteFlag); }
    uint32_t Init() override {
        initSawVideoAllowed = ClientVideoMemoryAllowed;
        return nextInitStatus;
    }
    uint32_t ReleaseResources() override {
        lastReleaseSawVideoAllowed = ClientVideoMemoryAllowed;
        return releaseStatus;
    }
    BltContext* CreateContext() override { return pBltLibNew<BltContext>(); }
    BltFormatTable* CreateFormatTable() override { return pBltLibNew<RecordingFormatTable>(); }
    BltSurfaceLayout* CreateSurfaceLayout(BltContext*) override { return pBltLibNewSurfaceLayout<RecordingLayout>(this); }
    uint32_t Execute(BltOpState* op) override;
    const BltPoint* DefaultSampleTable(uint32_t sampleCount) override;
    uint32_t CanResolve(const BltSurfaceDesc*, const BltSurfaceDesc*) override { return canResolve; }
    uint32_t MaxRowWidth() override { return maxRowWidth; }

    static inline uint32_t nextInitStatus = BLT_OK;  // what the next Init answers
    static inline uint32_t lastReleaseSawVideoAllowed = 0;
    uint32_t initSawVideoAllowed = 0;
    uint32_t releaseStatus = BLT_OK;
    uint32_t canResolve = 1;
    uint32_t maxRowWidth = 16;
    std::deque<ExecScript> script;  // one entry per Execute; afterwards everything succeeds
    std::vector<ExecRecord> calls;
};

// A recording device made as the factory makes a family device (allocator pair A).
RecordingDevice* CreateRecordingDevice(const BltLibCreateInfo& info);

// A tiled single-sampled descriptor of Pitch = Width and PaddedHeight = Height.
BltSurfaceDesc Surface(uint32_t format, uint32_t width, uint32_t height, uint64_t address = 0x10000);
uint32_t FloatBits(float f);

#include <gtest/gtest.h>
#include <cstring>

// A recording device and a context on the fake; at the end nothing may stay allocated.
class BltOps : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSysMemory();
        RecordingLayout::Reset();
        info = MakeCreateInfo(&client, 8);
        device = CreateRecordingDevice(info);
        ASSERT_NE(device, nullptr);
        pair = CmdBufPair(&client);
        context = pBltLibCreateContext(device, &pair);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override {
        if (context) {
            EXPECT_EQ(dBltLibDestroyContext(context), BLT_OK);
        }
        if (device) {
            EXPECT_EQ(dBltLibDestroyDevice(device), BLT_OK);
        }
        EXPECT_EQ(LiveSysBlocks(), 0) << "library memory left allocated";
        EXPECT_EQ(client.LiveVidAllocations(), 0) << "video memory left allocated";
    }
    const ExecRecord& Call(size_t i) const { return device->calls.at(i); }
    size_t Calls() const { return device->calls.size(); }

    ClientFake client;
    BltLibCreateInfo info = {};
    RecordingDevice* device = nullptr;
    BltClientCmdBufPair pair = {};
    BltLibHandle context = nullptr;
};

// Every byte of a caller's record but its one output word is as it was.
template <class R>
void ExpectOnlyOutputWritten(const R& before, const R& after, size_t outputOffset) {
    const auto* a = reinterpret_cast<const uint8_t*>(&before);
    const auto* b = reinterpret_cast<const uint8_t*>(&after);
    for (size_t i = 0; i < sizeof(R); ++i) {
        if (i >= outputOffset && i < outputOffset + 4) continue;
        ASSERT_EQ(a[i], b[i]) << "request byte " << i << " written";
    }
}

// One target and one rectangle; a source when given, and its rectangle when given (none: the
// operation's own default is left as it is).
inline void SetOneRect(BltOpState& op, const BltSurfaceDesc* target, const BltRect* rect,
                       const BltSurfaceDesc* source = nullptr, const BltRect* sourceRect = nullptr) {
    op.Targets = target;
    op.TargetCount = 1;
    op.DstRects = rect;
    op.RectCount = 1;
    if (source) {
        op.Sources = source;
        op.SourceCount = 1;
    }
    if (sourceRect) op.SrcRects = sourceRect;
}

inline bool SameRect(const BltRect& a, const BltRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Command-processor transfers of one linear row whose rectangle runs past the row's end (the
// target's or, for a copy, the source's): elements stop at the row's end on both sides.
struct RowEndCase {
    const char* name;
    bool copy;
    BltRect dst, src;  // src for copies only
};
constexpr uint32_t kRowEndElements = 1000;  // 4-byte elements in each row
inline constexpr RowEndCase kRowEndCases[] = {
    {"fill past the end of the row", false, {900, 0, 1100, 1}, {}},
    {"fill wholly past the end of the row", false, {1000, 0, 1100, 1}, {}},
    {"copy past the end of the target", true, {900, 0, 1100, 1}, {0, 0, 200, 1}},
    {"copy past the end of the source", true, {0, 0, 200, 1}, {900, 0, 1100, 1}},
};
// The source element that target element x takes under the case, or -1 when x keeps its bytes.
inline int32_t RowEndSourceOf(const RowEndCase& c, int32_t x) {
    const int32_t n = (int32_t)kRowEndElements;
    if (x < c.dst.left || x >= c.dst.right || x >= n) return -1;
    if (!c.copy) return 0;
    const int32_t sx = c.src.left + (x - c.dst.left);
    return sx < n ? sx : -1;
}
