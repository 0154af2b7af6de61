// Family-6 device: classification, initialisation and release, the context, the slot table and
// the routing of a pass.
#include "blt_device6.h"
#include <cstring>
#include <iterator>
#include "../src/blt_views.h"
#include "blt_draw6.h"
#include "blt_dma6.h"

namespace {

// Turns each GPU's chip code and revision into capability and work-around words, prepares the
// device's video allocations and sends each pass to the engine that can run it. Init classifies
// the GPUs first, because the fill table, the flags, the programs and the recorded preamble are
// set up after those words and may depend on them. Execute then picks the command processor's DMA,
// the DMA engine or the draw path from EnginePath, running preparatory work before some draws.
// ReleaseResources gives back what Init and the draws allocated.
constexpr uint32_t kAnyRevision = 0xFFFFFFFF;
constexpr uint32_t Bits() { return 0; }
// Builds a mask from bit numbers: Bits(9, 4, 1) is 512 + 16 + 2 = 530. The overload without
// arguments ends the recursion.
template <class... T>
constexpr uint32_t Bits(uint32_t n, T... rest) { return 1u << n | Bits(rest...); }

// One classification row: for chips a or b with a revision in [low, high], set the flags,
// clear C1 when asked, and take C0 when it is nonzero.
struct CapsRow {
    uint32_t ChipA, ChipB, Low, High, Caps;
    bool ClearC1;
    uint32_t C0;
};
// The revision ranges of a chip neither overlap nor leave gaps, so row order does not matter; keep
// that when splitting a range.
constexpr CapsRow kCapsRows[] = {
    {70, 70, 0, kAnyRevision, Bits(2), false, 16},
    {71, 72, 0, 20, Bits(9, 4, 1), false, 8},
    {71, 72, 21, 40, Bits(9, 3, 1), false, 16},
    {71, 72, 41, 60, Bits(9, 5), false, 16},
    {71, 72, 61, 80, Bits(9, 1, 7), false, 8},
    {71, 72, 81, kAnyRevision, Bits(9, 1, 6), false, 16},
    {75, 75, 0, kAnyRevision, Bits(9, 8, 1), false, 8},
    {81, 82, 0, 0, Bits(9, 15, 10), true, 0},
    {81, 82, 1, 20, Bits(9, 15, 10), true, 16},
    {81, 82, 21, 40, Bits(9, 15, 11), true, 16},
    {81, 82, 41, 60, Bits(9, 15, 12), true, 16},
    {81, 82, 61, kAnyRevision, Bits(9, 15, 13), true, 16},
    {85, 85, 0, 0, Bits(9, 15, 14), true, 0},
    {85, 85, 1, 254, Bits(9, 15, 14), true, 16},
    {85, 85, 255, kAnyRevision, Bits(9, 15, 14), true, 0},
};

struct WorkaroundRow {
    uint32_t ChipA, ChipB, Low, High, Words;
};
// Covers the same chips as kCapsRows, each over its whole revision range, so a chip that
// classifies also finds its row here.
constexpr WorkaroundRow kWorkaroundRows[] = {
    {70, 70, 1, 1, Bits(0, 2, 3, 4, 6, 11, 22, 1, 14, 16, 26, 10, 18, 27)},
    {70, 70, 0, 0, Bits(0, 2, 3, 4, 6, 11, 22, 13, 16, 26, 10, 18, 27)},
    {70, 70, 2, kAnyRevision, Bits(0, 2, 3, 4, 6, 11, 22, 13, 16, 26, 10, 18, 27)},
    {71, 72, 0, 20, Bits(13, 22, 2, 0, 12, 17, 10, 18, 27)},
    {71, 72, 21, 24, Bits(13, 22, 2, 0, 9, 5, 19, 8, 12, 17, 10, 18, 27)},
    {71, 72, 25, 25, Bits(13, 22, 2, 0, 9, 7, 12, 17, 10, 18, 27)},
    {71, 72, 26, 40, Bits(13, 22, 2, 0, 9, 7, 15, 12, 17, 10, 18, 27)},
    {71, 72, 41, 60, Bits(13, 22, 2, 0, 10, 9, 12, 18, 17)},
    {71, 72, 61, 80, Bits(13, 22, 2, 0, 10, 12, 17, 18)},
    {71, 72, 81, kAnyRevision, Bits(13, 22, 9, 2, 0, 10, 12, 17, 18)},
    {75, 75, 0, kAnyRevision, Bits(13, 2, 0, 10, 18, 22)},
    {81, 82, 0, kAnyRevision, Bits(13, 14, 23, 24)},
    {85, 85, 0, kAnyRevision, Bits(13, 14, 23, 24)},
};
// These words follow the last GPU only, since they are cleared before each GPU is added. The
// remaining words accumulate over all GPUs.
constexpr uint32_t kClearedPerGpu = Bits(1, 2, 3, 4, 5, 7, 8, 15, 20, 21);

// Returns the first row that names the chip and holds the revision, both bounds included, or null
// when there is none.
template <class Row>
const Row* FindRow(const Row* rows, size_t count, uint32_t chip, uint32_t revision) {
    for (size_t i = 0; i < count; ++i) {
        const Row& r = rows[i];
        if ((chip == r.ChipA || chip == r.ChipB) && revision >= r.Low && revision <= r.High) return &r;
    }
    return nullptr;
}

// Twelve rows shared by both tables, in the field order of BltFillRule6. Each table then adds its
// own tail, one row or two, which gives the array sizes 13 and 14.
#define BLT6_COMMON_FILL_ROWS                                                                                   \
    {35, 1, 0, 1, 35, 1, 0}, {25, 1, 0, 1, 35, 3, 0}, {83, 1, 0, 1, 35, 3, 0}, {81, 1, 0, 1, 35, 3, 0},         \
        {82, 1, 0, 1, 35, 3, 0}, {18, 1, 0, 1, 35, 3, 0}, {20, 1, 0, 1, 35, 3, 0}, {22, 1, 0, 1, 35, 3, 0},     \
        {23, 1, 0, 1, 35, 3, 0}, {24, 1, 0, 1, 35, 3, 0}, {120, 1, 1, 1, 35, 0, 0}, {29, 1, 0, 1, 35, 3, 0}
constexpr BltFillRule6 kFillRules13[13] = {BLT6_COMMON_FILL_ROWS, {29, 1, 0, 0, 81, 4, 0}};
constexpr BltFillRule6 kFillRules14[14] = {BLT6_COMMON_FILL_ROWS, {12, 1, 1, 0, 7, 2, 0}, {12, 1, 0, 0, 1, 2, 1}};
#undef BLT6_COMMON_FILL_ROWS

constexpr BltPoint kTwoSamples[2] = {{-4, 4}, {4, -4}};
constexpr BltPoint kFourSamples[4] = {{-6, -2}, {-2, 6}, {2, -6}, {6, 2}};
constexpr BltPoint kEightSamples[8] = {{-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6}};

}  // namespace

// ---- classification ----

uint32_t BltDevice6::ClassifyChip(uint32_t chipCode, uint32_t revision) {
    const CapsRow* r = FindRow(kCapsRows, std::size(kCapsRows), chipCode, revision);
    if (r == nullptr) return BLT_FAILED;
    // Starts at 1 because word 0 holds a number and not a flag. Flags are only set here, so those
    // of earlier GPUs survive.
    for (uint32_t n = 1; n < BLT6_CAPS; ++n)
        if (r->Caps & (1u << n)) ChipCaps[n] = 1;
    if (r->ClearC1) ChipCaps[1] = 0;
    // A zero in the row keeps the value of an earlier GPU. If no GPU supplies one, Init fails
    // unless the settings override it.
    if (r->C0) ChipCaps[0] = r->C0;
    return BLT_OK;
}

void BltDevice6::SetWorkarounds(uint32_t chipCode, uint32_t revision) {
    for (uint32_t n = 0; n < BLT6_WORKAROUNDS; ++n)
        if (kClearedPerGpu & (1u << n)) Workarounds[n] = 0;
    const WorkaroundRow* r = FindRow(kWorkaroundRows, std::size(kWorkaroundRows), chipCode, revision);
    if (r == nullptr) return;
    uint32_t words = r->Words;
    // For example, revision 33 gets neither bit (33 & 15 is 1, and 33 is below 36), 34 gets both
    // through its low four bits, and 48 gets both through the second test.
    if (chipCode == 75 && ((revision & 15) >= 2 || revision >= 36)) words |= Bits(20, 21);
    if (chipCode == 81 || chipCode == 82) {
        if (revision >= 1 && revision <= 20) words |= Bits(19);
        if (revision == 1) words |= Bits(25);
    }
    for (uint32_t n = 0; n < BLT6_WORKAROUNDS; ++n)
        if (words & (1u << n)) Workarounds[n] = 1;
}

void BltDevice6::AdjustFlags() {
    // Bit 0x2 permits the dword form of the command processor's DMA packet, which is written only
    // when DeviceIdOver2 is set.
    if (!DeviceIdOver2) Flags &= ~0x2u;
    if (W(23)) ExtendedFilterPath = 1;
    if (C(4) || C(7) || C(8) || C(12) || C(14)) Flags |= 0x10;
    if (C(2)) Flags |= BLT_CREATE_NO_PREAMBLE;
}

BltPartitionCaps6 BltDevice6::PartitionCaps() const {
    return {C(2), C(5), C(10), C(11), C(12), C(13), C(14), C(15), W(26), (Flags & 0x10) != 0};
}

// ---- initialisation and release ----

uint32_t BltDevice6::Init() {
    // Classification adds to these words, so a repeated Init has to start from zero.
    std::memset(ChipCaps, 0, sizeof(ChipCaps));
    std::memset(Workarounds, 0, sizeof(Workarounds));
    DeviceIdOver2 = DeviceIdOver4 = 0;
    for (uint32_t i = 0; i < GpuCount; ++i) {
        const uint32_t status = ClassifyChip(ChipCode[i], ChipRevision[i]);
        if (status != BLT_OK) return status;
        SetWorkarounds(ChipCode[i], ChipRevision[i]);
    }
    // A nonzero product of the two settings overrides the classified value, and the check that
    // follows then sees the override.
    if (Setting3 * Setting4 != 0) ChipCaps[0] = Setting3 * Setting4;
    if (ChipCaps[0] == 0) return BLT_INVALID;
    // The texture request size indexes a four-entry table.
    if (Setting5 > 3) return BLT_INVALID;
    // Both values must be set before AdjustFlags and RecordPreamble, which read them.
    DeviceIdOver2 = DeviceId > 2 ? 1 : 0;
    DeviceIdOver4 = C(15) && DeviceId > 4 ? 1 : 0;
    const bool longTable = C(10) || C(13);
    // Count and table must be chosen together, or a walk over the rows would stop early or run
    // past the end.
    FillRuleCount = longTable ? 14 : 13;
    FillRules = longTable ? kFillRules14 : kFillRules13;
    AdjustFlags();

    BuildPrograms();
    // TotalSize has to be known here, so BuildPrograms runs before the allocation and the upload
    // after it.
    uint32_t status = VidMemAlloc({BLT6_ALLOC_DEVICE, ProgramSet.TotalSize, 256}, &ProgramAllocation);
    if (status != BLT_OK) return status;
    status = UploadPrograms();
    if (status != BLT_OK) return status;
    if (W(26)) {
        status = VidMemAlloc({BLT6_ALLOC_SYNC, 8, 8}, &SyncWord);
        if (status != BLT_OK) return status;
    }
    return (Flags & BLT_CREATE_NO_PREAMBLE) ? BLT_OK : RecordPreamble();
}

uint32_t BltDevice6::UploadPrograms() {
    return dBltUploadPrograms(*this, ProgramAllocation, ProgramSet.Entries, BLT6_PROGRAMS);
}

uint32_t BltDevice6::RecordPreamble() {
    uint32_t status = VidMemAlloc({BLT6_ALLOC_DEVICE, BLT6_PREAMBLE_BYTES, 16}, &PreambleBuffer);
    if (status != BLT_OK) return status;
    auto* cpu = static_cast<uint32_t*>(LockStart(PreambleBuffer));
    if (cpu == nullptr) return BLT_FAILED;
    // While InlineCmdPtr is set, command writes go into the mapped preamble buffer, and
    // InlineCmdLeft counts down from 8192 dwords.
    InlineCmdPtr = cpu;
    InlineCmdLeft = BLT6_PREAMBLE_DWORDS;
    status = BLT_FAILED;
    // The context exists only to give the packet writer a command buffer, and it is torn down
    // whether or not its Init succeeded.
    BltContext* context = CreateContext();
    if (context) {
        if (context->Init(this, nullptr) == BLT_OK) {
            BltPacketWriter6 w(this, context->MainCmdBuf);
            w.WriteInitialState(C(15), DeviceIdOver4 != 0);
            status = w.Failed ? BLT_NO_CMD_SPACE : BLT_OK;
        }
        context->Teardown();
    }
    if (status == BLT_OK) {
        // The used length is rounded up to four dwords, so 101 becomes 104. The buffer holds 8192
        // dwords, itself a multiple of four, so the padding cannot run past its end.
        PreambleLength = BLT6_PREAMBLE_DWORDS - InlineCmdLeft;
        while (PreambleLength % 4) cpu[PreambleLength++] = 0x80000000;
    }
    // Never leave command writes pointed at the buffer, even when recording failed.
    InlineCmdPtr = nullptr;
    InlineCmdLeft = 0;
    Unlock(PreambleBuffer.Allocation);
    return status;
}

uint32_t BltDevice6::ReleaseResources() {
    const uint32_t status = FreeAllocation(ProgramAllocation);
    if (DitherTexture.Allocation) {
        VidMemFree(DitherTexture.Allocation);
        DitherTexture.Allocation = nullptr;
        // The address is cleared with the handle so that no later pass can pick up a stale one.
        DitherTexture.GpuAddress.Set(0);
    }
    FreeAllocation(SyncWord);
    FreeAllocation(PreambleBuffer);
    PreambleLength = 0;
    return status;
}

// ---- objects ----

BltContext* BltDevice6::CreateContext() { return pBltLibNewSized<BltContext6>(BLT6_CONTEXT_BYTES); }

BltSurfaceLayout* BltDevice6::CreateSurfaceLayout(BltContext*) {
    return pBltLibNewSurfaceLayout<BltSurfaceLayout6>(this);
}

// The tables are static, so the caller must not free the result. Counts other than 2, 4 and 8
// yield null.
const BltPoint* BltDevice6::DefaultSampleTable(uint32_t sampleCount) {
    switch (sampleCount) {
        case 2: return kTwoSamples;
        case 4: return kFourSamples;
        case 8: return kEightSamples;
        default: return nullptr;
    }
}

// Answers 1 only when both surfaces are given, the target is not linear and no work-around forbids
// the target's tile mode or the source's format.
uint32_t BltDevice6::CanResolve(const BltSurfaceDesc* src, const BltSurfaceDesc* dst) {
    if (src == nullptr || dst == nullptr) return 0;
    if (IsLinearCode(dst->TileMode)) return 0;
    if (W(0) && (dst->TileMode == 2 || dst->TileMode == 3)) return 0;
    if (W(10)) {
        for (uint32_t f : {1u, 8u, 10u, 12u, 30u, 32u, 35u, 46u, 48u})
            if (src->Format == f) return 0;
    }
    return 1;
}

// ---- routing ----

uint32_t BltDevice6::Execute(BltOpState* op) {
    if (op == nullptr) return BLT_INVALID;
    switch (op->EnginePath) {
        case 0: break;
        case 1: return RunCpDmaPath(*this, op);
        case 2:
            // A copy-engine pass names a source and a target; without them there is nothing to compare.
            if (op->SourceCount == 0 || op->TargetCount == 0 || !op->Sources || !op->Targets) return BLT_INVALID;
            // Two linear or two tiled surfaces are copied as plain memory. Only a mixed pair needs
            // the packet that converts between the layouts.
            if (IsLinearCode(op->Sources[0].TileMode) == IsLinearCode(op->Targets[0].TileMode))
                return RunDmaLinearPath(*this, op);
            return RunDmaTiledPath(*this, op);
        default: return BLT_FAILED;
    }
    uint32_t pending = BLT_OK;
    // This step and the next require different kinds of pass, so the second cannot overwrite a
    // failure stored by the first.
    if ((op->OpFlags & (1u << 16)) && op->Kind == BLT_KIND_COPY) pending = CreateDitherTexture(*this, op);
    if (op->SampleCount > 1 && op->Kind == BLT_KIND_DEPTH_STENCIL_EXPAND && !(op->OpFlags2 & 1) &&
        op->TargetCount > 0 && op->Targets && op->Targets[0].MetaAllocation) {
        pending = RefillSampleMask(*this, op, op->Targets[0]);
        // The second metadata is rewritten only after the sample mask was refilled successfully.
        if (pending == BLT_OK && op->Targets[0].Meta2Allocation) pending = RewriteMeta2(*this, op, op->Targets[0]);
    }
    if (pending != BLT_OK) return pending;
    if (op->Kind == BLT_KIND_RESOLVE && op->ResolveMode == 1) return ResolveWithTwoTargets(op);
    return RunDrawPath(*this, op);
}

// The colour unit resolves target 0 into target 1: the source becomes the first target.
uint32_t BltDevice6::ResolveWithTwoTargets(BltOpState* op) {
    if (op->SourceCount == 0 || op->TargetCount == 0 || !op->Sources || !op->Targets) return BLT_INVALID;
    BltOpState two;
    vBltInitOpState(&two, op->Context);
    two.Kind = BLT_KIND_RESOLVE;
    two.ResolveMode = 1;
    // Of the caller's flags only bit 0x40 is carried over; the others are fixed for this pass.
    two.OpFlags = 0x2000180 | (op->OpFlags & 0x40);
    two.SampleCount = op->SampleCount;
    two.DepthTarget = op->DepthTarget;
    two.SampleCode = op->SampleCode;
    two.PatternCount = op->PatternCount;
    two.SampleIndex = op->SampleIndex;
    two.DmaOption = op->DmaOption;
    two.PatternMode = op->PatternMode;
    two.PatternData = op->PatternData;
    two.PatternIndex = op->PatternIndex;
    two.PatternWidth = op->PatternWidth;
    two.PatternHeight = op->PatternHeight;
    two.PatternPositions = op->PatternPositions;
    two.WriteMask = 15;
    // The descriptors and the rectangle live on this stack frame, so the pass must not be kept
    // beyond the RunDrawPath call.
    const BltSurfaceDesc targets[2] = {op->Sources[0], op->Targets[0]};
    two.Targets = targets;
    two.TargetCount = 2;
    // The rectangle spans the source's full pitch and padded height; the caller's own rectangles
    // are not passed on.
    const BltRect rect = {0, 0, (int32_t)op->Sources[0].Pitch, (int32_t)op->Sources[0].PaddedHeight};
    two.DstRects = &rect;
    two.RectCount = 1;
    static constexpr uint32_t kZero = 0;
    two.FillColor = &kZero;
    const uint32_t status = RunDrawPath(*this, &two);
    // The inner pass has a single rectangle of its own, so progress is reported to the caller as
    // all rectangles or none.
    op->RectsDone = status == BLT_OK ? op->RectCount : 0;
    return status;
}
