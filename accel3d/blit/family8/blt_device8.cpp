// Family-8 device: classification, initialisation and release, the context, the slot table and
// the routing of a pass.
#include "blt_device8.h"
#include <cstddef>
#include <cstring>
#include <iterator>
#include "../src/blt_alloc.h"
#include "../src/blt_ops.h"
#include "../src/blt_views.h"
#include "blt_dma8.h"
#include "blt_draw8.h"
#include "blt_packets8.h"
#include "blt_targets8.h"

namespace {

constexpr uint32_t kAnyRevision = 0xFFFFFFFF;

// One classification row: chips a or b with a revision in [low, high] get the bits.
struct ClassRow {
    uint32_t ChipA, ChipB, Low, High, Bits;
};
constexpr ClassRow kClassRows[] = {
    {90, 91, 0, 19, 0x1},         {90, 91, 20, 39, 0x2},   {90, 91, 40, 59, 0x4},   {90, 91, 60, kAnyRevision, 0x8},
    {95, 95, 1, 16, 0x10},        {95, 95, 17, 32, 0x20},  {95, 95, 33, 254, 0x40}, {100, 100, 0, 19, 0x180},
    {100, 100, 20, 39, 0x200},    {100, 100, 40, 59, 0x400}, {100, 100, 60, 79, 0x800},
    {100, 100, 80, kAnyRevision, 0x1080},
};

constexpr BltPoint kTwoSamples[2] = {{-4, 4}, {4, -4}};
constexpr BltPoint kFourSamples[4] = {{-2, -6}, {6, -2}, {-6, 2}, {2, 6}};
constexpr BltPoint kEightSamples[8] = {{1, -3}, {-1, 3}, {5, 1}, {-3, -5}, {-5, 5}, {-7, -1}, {3, 7}, {7, -7}};

constexpr uint32_t kLargeDeviceInfo[6] = {176, 160, 160, 176, 160, 160};

}  // namespace

// ---- classification ----

uint32_t BltDevice8::ClassifyChip(uint32_t chipCode, uint32_t revision) {
    for (const ClassRow& r : kClassRows)
        if ((chipCode == r.ChipA || chipCode == r.ChipB) && revision >= r.Low && revision <= r.High) return r.Bits;
    return 0;
}

// ---- initialisation and release ----

uint32_t BltDevice8::Init() {
    ChipClass = ClassifyChip(ChipCode[0], ChipRevision[0]);
    if (ChipClass == 0) return BLT_FAILED;
    ExtendedFilterPath = 1;
    if (LayoutB()) Flags |= 0x10;

    BuildPrograms();
    uint32_t status = VidMemAlloc({BLT8_ALLOC_DEVICE, ProgramSet.TotalSize, 256}, &ProgramAllocation);
    if (status != BLT_OK) return status;
    status = UploadPrograms();
    if (status != BLT_OK) return status;

    if (Flags & BLT_CREATE_CLIENT_WORK_AREA) {
        // The work area is addressed by its base >> 17: a client area off that grain would be
        // written past its end.
        const uint64_t address = (uint64_t)Setting8 << 32 | Setting7;
        if (address % BLT8_WORK_AREA_BYTES) return BLT_INVALID;
        WorkArea.Allocation = reinterpret_cast<void*>((uintptr_t)Setting6);
        WorkArea.GpuAddress.Set(address);
    } else {
        status = VidMemAlloc({BLT8_ALLOC_SCRATCH, BLT8_WORK_AREA_BYTES, BLT8_WORK_AREA_BYTES}, &WorkArea);
        if (status != BLT_OK) return status;
    }
    if (Flags & BLT_CREATE_LARGE_DEVICE_INFO) std::memcpy(DeviceInfo, kLargeDeviceInfo, sizeof(DeviceInfo));
    // Without a recorded preamble every batch writes the initial state inline.
    if (!(Flags & BLT_CREATE_NO_PREAMBLE)) RecordPreamble();
    if (PreambleBuffer.Allocation == nullptr) return MeasureInlineState();
    return BLT_OK;
}

uint32_t BltDevice8::UploadPrograms() {
    return dBltUploadPrograms(*this, ProgramAllocation, ProgramSet.Entries, BLT8_PROGRAMS);
}

// The initial state written into a CPU buffer of BLT8_PREAMBLE_DWORDS through a temporary
// context; its length in dwords, or 0 when it could not be written.
uint32_t BltDevice8::WriteInitialStateTo(uint32_t* cpu) {
    uint32_t length = 0;
    InlineCmdPtr = cpu;
    InlineCmdLeft = BLT8_PREAMBLE_DWORDS;
    BltContext* context = CreateContext();
    if (context) {
        if (context->Init(this, nullptr) == BLT_OK) {
            BltPacketWriter8 w(this, context->MainCmdBuf);
            w.WriteInitialState(ChipClass, Flags);
            if (!w.Failed) length = BLT8_PREAMBLE_DWORDS - InlineCmdLeft;
        }
        context->Teardown();
    }
    // Never leave command writes pointed at the buffer, even when writing failed.
    InlineCmdPtr = nullptr;
    InlineCmdLeft = 0;
    return length;
}

uint32_t BltDevice8::RecordPreamble() {
    uint32_t status = VidMemAlloc({BLT8_ALLOC_DEVICE, BLT8_PREAMBLE_BYTES, 16}, &PreambleBuffer);
    if (status != BLT_OK) return status;
    auto* cpu = static_cast<uint32_t*>(LockStart(PreambleBuffer));
    status = BLT_FAILED;
    if (cpu) {
        PreambleLength = WriteInitialStateTo(cpu);
        if (PreambleLength) status = BLT_OK;
        Unlock(PreambleBuffer.Allocation);
    }
    if (status != BLT_OK) {
        FreeAllocation(PreambleBuffer);
        PreambleLength = 0;
    }
    return status;
}

// Batches that write the initial state inline reserve room for it as well.
uint32_t BltDevice8::MeasureInlineState() {
    auto* scratch = static_cast<uint32_t*>(pBltLibAlloc(BLT8_PREAMBLE_DWORDS * 4));
    if (scratch == nullptr) return BLT_FAILED;
    InlineStateDwords = WriteInitialStateTo(scratch);
    vBltLibFree(scratch);
    return InlineStateDwords ? BLT_OK : BLT_FAILED;
}

// The first failing free is answered: a later good one must not hide it.
uint32_t BltDevice8::ReleaseResources() {
    uint32_t status = FreeAllocation(ProgramAllocation);
    if (Flags & BLT_CREATE_CLIENT_WORK_AREA) {
        WorkArea = {};  // the client's own
    } else {
        const uint32_t workStatus = FreeAllocation(WorkArea);
        if (status == BLT_OK) status = workStatus;
    }
    if (DitherTexture.Allocation) VidMemFree(DitherTexture.Allocation);
    DitherTexture.Allocation = nullptr;
    DitherTexture.GpuAddress.Set(0);
    FreeAllocation(PreambleBuffer);
    PreambleLength = 0;
    return status;
}

// ---- objects ----

BltContext* BltDevice8::CreateContext() { return pBltLibNew<BltContext8>(); }

BltSurfaceLayout* BltDevice8::CreateSurfaceLayout(BltContext*) {
    return pBltLibNewSurfaceLayout<BltSurfaceLayout8>(this);
}

const BltPoint* BltDevice8::DefaultSampleTable(uint32_t sampleCount) {
    switch (sampleCount) {
        case 2: return kTwoSamples;
        case 4: return kFourSamples;
        case 8: return kEightSamples;
        default: return nullptr;
    }
}

uint32_t BltDevice8::CanResolve(const BltSurfaceDesc* src, const BltSurfaceDesc* dst) {
    if (src == nullptr || dst == nullptr) return 0;
    if (src->Format != dst->Format || src->EndianSwap != dst->EndianSwap) return 0;
    if (src->TileMode <= 3 || dst->TileMode <= 3) return 0;
    if (dst->Flags & 0x20) return 0;
    return DepthFormat8(src->Format) == 0 ? 1 : 0;
}

// ---- routing ----

uint32_t BltDevice8::Execute(BltOpState* op) {
    if (op == nullptr) return BLT_INVALID;
#ifdef BLTLIB_CLIENT_ORRINMGR
    if (RevisionQuirk()) return BLT_UNSUPPORTED;
#endif
    switch (op->EnginePath) {
        case 0: break;
        case 1: return RunCpDmaPath(*this, op);
        case 2:
            // A copy-engine pass names a source and a target; without them there is nothing to compare.
            if (op->SourceCount == 0 || op->TargetCount == 0 || !op->Sources || !op->Targets) return BLT_INVALID;
            if (IsLinearCode(op->Sources[0].TileMode) == IsLinearCode(op->Targets[0].TileMode)) return RunDmaLinearPath(*this, op);
            return RunDmaTiledPath(*this, op);
        default: return BLT_FAILED;
    }
    if ((op->OpFlags & (1u << 16)) && op->Kind == BLT_KIND_COPY) {
        const uint32_t status = CreateDitherTexture();
        if (status != BLT_OK) return status;
    }
    if (op->Kind == BLT_KIND_RESOLVE && op->ResolveMode == 1) return ResolveWithTwoTargets(op);
    if (op->Kind == BLT_KIND_FILL && (op->OpFlags & 0x9) == 0x9) return FastClearFill(op);
    // Kind 20 has no family-8 programs.
    if (op->Kind == 20) return BLT_UNSUPPORTED;
    return RunDrawPath(*this, op);
}

// The colour unit resolves target 0 into target 1: the source becomes the first target.
uint32_t BltDevice8::ResolveWithTwoTargets(BltOpState* op) {
    if (op->SourceCount == 0 || op->TargetCount == 0 || !op->Sources || !op->Targets) return BLT_INVALID;
    BltOpState two;
    vBltInitOpState(&two, op->Context);
    two.Kind = BLT_KIND_RESOLVE;
    two.ResolveMode = 1;
    two.OpFlags = op->OpFlags & (1u << 7 | 1u << 8 | 1u << 25);
    two.SampleCount = op->SampleCount;
    two.SampleCode = op->SampleCode;
    constexpr size_t kPatternWords = offsetof(BltOpState, StencilState) - offsetof(BltOpState, PatternCount);
    static_assert(kPatternWords == 9 * 4);
    std::memcpy(&two.PatternCount, &op->PatternCount, kPatternWords);
    const BltSurfaceDesc targets[2] = {op->Sources[0], op->Targets[0]};
    two.Targets = targets;
    two.TargetCount = 2;
    const BltRect rect = {0, 0, (int32_t)op->Sources[0].Pitch, (int32_t)op->Sources[0].PaddedHeight};
    two.DstRects = &rect;
    two.RectCount = 1;
    two.WriteMask = 15;
    const uint32_t status = RunDrawPath(*this, &two);
    op->RectsDone = status == BLT_OK ? op->RectCount : 0;
    return status;
}

// A whole-surface clear of a target with colour metadata clears the metadata instead.
bool BltDevice8::CanClearByMetadata(const BltSurfaceDesc& t) const {
    return t.MetaAllocation && t.TileMode >= 2 && (t.SampleCount == 1 || (t.Flags & 4)) &&
           FormatTable->ElementBytes(t.Format, 0) <= 15;
}

uint32_t BltDevice8::FastClearFill(BltOpState* op) {
    if (op->RectCount != 1 || op->ClipCount != 0 || op->DstRects == nullptr) return BLT_UNSUPPORTED;
    if (op->TargetCount == 0 || op->Targets == nullptr) return BLT_UNSUPPORTED;
    const BltSurfaceDesc& t = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    if (r.left != 0 || r.top != 0 || r.right < (int32_t)t.Width || r.bottom < (int32_t)t.Height)
        return BLT_UNSUPPORTED;
    if (op->OpFlags & (1u << 4 | 1u << 5)) return BLT_UNSUPPORTED;
    if (op->WriteMask != 15 || op->Option != 0) return BLT_UNSUPPORTED;
    if (!CanClearByMetadata(t)) return BLT_UNSUPPORTED;

    const uint32_t bytes = (t.MetaPitch + 1) * 128;
    BltMetadataFillRequest fill = {};
    fill.Flags = op->Context->Predicated ? 1 : 0;
    fill.Allocation = t.MetaAllocation;
    fill.GpuAddress.Set(t.MetaAddress.Value() + (uint64_t)t.SliceIndex * bytes);
    fill.Count = bytes;
    fill.Value = 0;
    const uint32_t status = dBltOpFillMetadata(op->Context, &fill);
    if (status != BLT_OK) return status;
    if (fill.CountNotDone) return BLT_FAILED;
    op->RectsDone = op->RectCount;
    return BLT_OK;
}
