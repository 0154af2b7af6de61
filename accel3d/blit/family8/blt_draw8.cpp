// Family-8 3D-engine path.
#include "blt_draw8.h"
#include <algorithm>
#include <cstring>
#include "../src/blt_layout_common.h"
#include "blt_device8.h"
#include "blt_opstate8.h"
#include "blt_packets8.h"
#include "blt_targets8.h"

namespace {

// Runs an operation through the 3D engine in batches. RunDrawPath has PrepareDraw reshape the
// operation once, then for each batch repeats the checks, reserves space and writes the preamble
// through BeginBatch, stages state, and draws either one rectangle list or rectangle after
// rectangle. Progress lives in the operation itself: the draw helpers advance RectsDone and
// ClipRectsDone, and the loop compares both with their values before the batch. State is staged
// after BeginBatch and flushed by FinishState before a draw. CreateDitherTexture stands apart and
// fills the texture dithered draws sample.
constexpr uint32_t kGpuMaskReg = 0x263F;
constexpr uint32_t kReadChannels = 0x15, kWriteChannels = 0x2A;  // bits of Param
// An immediate draw's header counts 3n + 1 words in 14 bits: more rectangles would overflow it
// into the packet type.
constexpr uint32_t kMaxListRects = (0x3FFF - 1) / 3;

// The device's GPU mask goes to the target's GPUs after a pass that has one.
bool WritesGpuMask(const BltDevice8& d, const BltOpState& op) {
    if (op.TargetCount == 0 || op.Targets == nullptr || d.Setting1 == 0) return false;
    // With the device's bit 8 clear, the first target gets the mask whatever its flags; with it
    // set, the target must carry bit 8 too.
    return !(d.Flags & (1u << 8)) || (op.Targets[0].Flags & (1u << 8));
}

// A configuration write of the GPU mask inside a skip block the client may open for the
// target's GPUs; a target with descriptor flag bit 8 gets no block.
void WriteGpuMaskInSkip(BltPacketWriter8& w, const BltSurfaceDesc& target, uint32_t value) {
    uint32_t* skip = (target.Flags & (1u << 8)) ? nullptr : w.BeginSkip(target.Allocation, 0, 1, 1);
    w.WriteConfigReg(kGpuMaskReg, value);
    w.EndSkip(skip);
}

// Sets how many rectangles BeginBatch reserves for. A buffer or forced pass of 150 rectangles goes
// in batches of 64, 64 and 22; the inner min keeps the subtraction from wrapping if RectsDone has
// passed RectCount.
uint32_t BatchRects(const BltOpState& op) {
    if (IsBufferOrForced(op)) return std::min<uint32_t>(64, op.RectCount - std::min(op.RectCount, op.RectsDone));
    if (op.OpFlags2 & BLT_OP2_ROW_SPLIT) return op.RectCount;
    return 1;
}

void DrawRectList(BltContext8& c, BltPacketWriter8& w, BltOpState* op, uint32_t perRect) {
    const uint32_t left = c.Device->CmdSpaceLeft(c.MainCmdBuf);
    // Each listed rectangle takes three dwords, and perRect stands for the rest of the packets, so
    // it is held back first. With 948 dwords left and perRect 348, 600 / 3 + 1 = 201 rectangles
    // fit; what is left over goes to the next batch.
    const uint32_t fits = left > perRect ? (left - perRect) / 3 + 1 : 1;
    const uint32_t n = std::min({op->RectCount - op->RectsDone, fits, kMaxListRects});
    c.FlushConsts(w);
    uint32_t group = 0;
    // IsRectList admits at most four clip rectangles, which is one SetClipRects group, so a single
    // draw of the list covers them.
    if (op->ClipCount) group = SetClipRects(c, w, *op, op->ClipRectsDone % op->ClipCount);
    w.WriteIndexType(1);
    w.WriteConfigReg(0x2256, 17);
    w.WriteDrawImmediate(op->DstRects + op->RectsDone, n, c.Predicated != 0);
    op->RectsDone += n;
    op->ClipRectsDone += group;
}

void DrawRects(BltContext8& c, BltPacketWriter8& w, BltOpState* op, uint32_t batch, uint32_t perRect) {
    // A buffer pass has its row arrays rebuilt for each batch by BufferPassRows, so its index
    // starts again at 0; an ordinary pass indexes the caller's arrays by RectsDone.
    uint32_t rect = IsBufferOrForced(*op) ? 0 : op->RectsDone;
    auto roomFor = [&] { return c.Device->CmdSpaceLeft(c.MainCmdBuf) >= perRect; };
    for (uint32_t drawn = 0; drawn < batch && op->RectsDone < op->RectCount && roomFor() && !w.Failed; ++drawn) {
        UpdateLinearRect(c, w, op, rect);
        RectVertices(c, *op, rect);
        RectTexCoords(c, *op, rect);
        // The body runs once without clip rectangles. With ten of them the same rectangle is drawn
        // three times, under groups of 4, 4 and 2, until ClipRectsDone is a multiple of ClipCount
        // again.
        do {
            if (op->ClipCount) op->ClipRectsDone += SetClipRects(c, w, *op, op->ClipRectsDone % op->ClipCount);
            DrawOne(c, w, *op);
        } while (op->ClipCount && op->ClipRectsDone % op->ClipCount && roomFor() && !w.Failed);
        if (IsBufferPass(*op) && op->DstRects) {
            const BltRect& r = op->DstRects[std::min(rect, op->RectCount - 1)];
            const uint32_t length = (uint32_t)std::max(0, r.right - r.left);
            // BufferPassRows sizes the next batch's rows from Remaining, so it must fall by the
            // elements each row has drawn; the min stops it at zero.
            op->Remaining -= std::min(op->Remaining, length);
        }
        if (TargetIsLinearGeneral(*op)) w.WriteEndOfPipeFlush();
        // RectsDone stays put here, so the next batch takes up the same rectangle at the clip
        // group ClipRectsDone points to.
        if (op->ClipCount && op->ClipRectsDone % op->ClipCount) break;  // out of room inside the clip groups
        ++op->RectsDone;
        ++rect;
    }
}

}  // namespace

bool IsRectList(const BltOpState& op) {
    if (op.Kind != BLT_KIND_FILL || !(op.OpFlags & (1u << 3)) || (op.OpFlags & (1u << 0 | 1u << 4 | 1u << 5)))
        return false;
    if (op.TargetCount && op.Targets && (op.Targets[0].Width >= 65535 || op.Targets[0].Height >= 65535)) return false;
    // Fewer than eight rectangles are drawn one by one. More than four clip rectangles would need
    // the list repeated per group, which DrawRectList does not do.
    return op.RectCount >= 8 && !IsBufferOrForced(op) && !(op.Param & (kReadChannels | kWriteChannels)) &&
           op.ClipCount <= 4 && op.DstRects != nullptr;
}

void PerRectSize(const BltDevice8& device, const BltOpState& op, uint32_t* dwords, uint32_t* relocs) {
    // 50 and 272 are the largest vertex- and pixel-constant uploads.
    const uint32_t g = WritesGpuMask(device, op) ? 6 : 0;
    if (IsRectList(op)) {
        *dwords = 26 + 50 + 272 + g - (op.ClipCount == 0 ? 10 : 0);
        *relocs = 0;
        return;
    }
    const bool reads = (op.Param & kReadChannels) != 0, writes = (op.Param & kWriteChannels) != 0;
    const bool bands = (op.OpFlags2 & BLT_OP2_TRANSFER_BIT1) != 0;
    uint32_t x = 0, y = 0;
    // Every row of a buffer pass rebinds its target (6 dwords, 1 relocation) and each source (10
    // and 2), so one source gives 16 dwords and 3 relocations.
    if (IsBufferPass(op)) {
        x = 10 * op.SourceCount + 6;
        y = 2 * op.SourceCount + 1;
    } else if (op.OpFlags2 & BLT_OP2_ROW_SPLIT) {
        x = 6 + 10, y = 1 + 2;  // the target rebound, the source's texture rebound
    } else if (op.OpFlags & (1u << 17)) {
        if (TargetIsLinearGeneral(op)) x += 6, y += 1;
        if (SourceIsLinearGeneral(op)) x += 10, y += 2;
    }
    *dwords = 13 + 50 + 272 + g + (bands ? 4 : 0) + (reads ? 3 : 0) + (writes ? 3 : 0) + (op.ClipCount ? 10 : 0) + x;
    *relocs = y + (reads ? 1 : 0) + (writes ? 1 : 0) + (bands ? 2 : 0);
}

uint32_t BeginBatch(BltContext8& c, BltPacketWriter8& w, BltOpState* op, uint32_t* batchRects,
                    uint32_t* rectDwords) {
    BltDevice8& d = c.Device8();
    const uint32_t n = BatchRects(*op);
    uint32_t perRect = 0, relocs = 0;
    PerRectSize(d, *op, &perRect, &relocs);
    const uint32_t inlineState = d.PreambleBuffer.Allocation ? 0 : d.InlineStateDwords;
    // One reservation covers the preamble, state and draws. A plain single rectangle needs 13 + 50
    // + 272 = 335 dwords, so 87 + 351 + 256 = 694 are asked for, plus the inline state when there
    // is no preamble buffer.
    const uint32_t status = d.EnsureCmdSpace(c.MainCmdBuf, 87 + n * (perRect + 16) + 256 + inlineState, n * relocs + 22);
    if (status != BLT_OK) return status;
    *batchRects = n;
    *rectDwords = perRect;

    w.WriteContextControl(1, 0, 1, 0);
    w.WriteEndOfPipeFlush();
    if (WritesGpuMask(d, *op)) {
        // Repeats the low four bits of Setting1 in each nibble: 3 becomes 0x3333, or 0x33333333
        // for the eight-GPU class. RunDrawPath writes the plain Setting1 back after the last
        // batch.
        const uint32_t copies = (d.ChipClass & BLT8_CLASS_EIGHT_GPUS) ? 0x11111111 : 0x1111;
        WriteGpuMaskInSkip(w, op->Targets[0], (d.Setting1 & 0xF) * copies);
    }
    w.WriteSurfaceSync(d.LayoutB() ? 0x18800000 : 0x19800000);
    w.WriteEvent(26);
    w.WriteEvent(24);
    c.BeginState(w);
    // RectVertices leaves z alone for ordinary rectangles, so it is zeroed here; KindState runs
    // later and may put a depth in its place.
    uint32_t* corners = c.StageVertexConsts(0, 4);
    for (uint32_t i = 0; i < 4; ++i) corners[4 * i + 2] = 0;
    return BLT_OK;
}

uint32_t RunDrawPath(BltDevice8& device, BltOpState* op) {
    if (op->Context == nullptr) return BLT_INVALID;
    if (op->RectCount == 0) return BLT_OK;
    BltContext8& c = *static_cast<BltContext8*>(op->Context);
    uint32_t status = PrepareDraw(c, op);
    if (status != BLT_OK) return status;
    BltPacketWriter8 w(&device, c.MainCmdBuf);
    bool wrote = false;
    while (op->RectsDone < op->RectCount || op->ClipRectsDone < op->ClipCount) {
        const uint32_t rectsBefore = op->RectsDone, clipsBefore = op->ClipRectsDone;
        // The checks come before BeginBatch so that a refusal leaves no packets of this batch
        // behind.
        status = CheckSupport(c, *op);
        if (status != BLT_OK) return status;
        status = CheckPrograms(c, *op);
        if (status != BLT_OK) return status;
        status = CheckKindInput8(*op);
        if (status != BLT_OK) return status;
        uint32_t batch = 0, perRect = 0;
        status = BeginBatch(c, w, op, &batch, &perRect);
        if (status != BLT_OK) return status;
        wrote = true;
        SetColorTargets(c, w, *op);
        SetDepthTarget(c, w, *op);
        SetResources(c, w, *op);
        status = KindState(c, w, op);
        if (status != BLT_OK) return status;
        FinishState(c, w, op);
        if (IsRectList(*op)) {
            DrawRectList(c, w, op, perRect);
        } else {
            DrawRects(c, w, op, batch, perRect);
        }
        if (w.Failed) return BLT_NO_CMD_SPACE;
        // A batch that drew nothing would repeat for ever.
        if (op->RectsDone == rectsBefore && op->ClipRectsDone == clipsBefore) {
            if (op->RectsDone >= op->RectCount) break;  // clip rectangles with nothing left to draw
            return BLT_NO_CMD_SPACE;
        }
    }
    // PrepareDraw can reduce the work to no rectangles; then no preamble was written and there is
    // nothing to flush or restore.
    if (!wrote) return BLT_OK;
    w.WriteEndOfPipeFlush();
    if (WritesGpuMask(device, *op)) WriteGpuMaskInSkip(w, op->Targets[0], device.Setting1);
    return w.Failed ? BLT_NO_CMD_SPACE : BLT_OK;
}

// ---- the dither texture ----

// The 16 x 16 ordered-dither matrix: each level of two bits adds the 2 x 2 pattern 0 2 / 3 1,
// the finest level the most significant.
uint32_t DitherValue(uint32_t i, uint32_t j) {
    static constexpr uint32_t kPattern[2][2] = {{0, 2}, {3, 1}};
    uint32_t v = 0;
    // Each step appends one base-4 digit, the lowest bits of i and j giving the highest digit. Row
    // 1, column 0 yields digits 3, 0, 0, 0, or 192; row 0, column 1 yields 128.
    for (uint32_t k = 0; k < 4; ++k) v = v * 4 + kPattern[(i >> k) & 1][(j >> k) & 1];
    return v;
}

uint32_t BltDevice8::CreateDitherTexture() {
    if (DitherTexture.Allocation) return BLT_OK;
    BltSurfaceDesc& t = DitherTexture;
    t = {};
    t.Width = t.Height = 16;
    t.SampleCount = 1;
    t.Format = BLT_FMT_R32_FLOAT;
    t.TileMode = 1;
    BltLayout l = {};
    const uint32_t bytes = FormatTable->ElementBytes(BLT_FMT_R32_FLOAT, 0);
    uint32_t status = dBltLayOut(AddrLibHandle, BLT_FMT_R32_FLOAT, 8 * bytes, 1, 16, 16, BLT_LAYOUT_ASPECT, nullptr, &l);
    if (status != BLT_OK) return status;
    t.Pitch = l.Pitch;
    t.PaddedHeight = l.Height;
    BltVidAllocation a = {};
    status = VidMemAlloc({BLT8_ALLOC_DEVICE, l.Size, l.BaseAlign}, &a);
    if (status != BLT_OK) return status;
    t.Allocation = a.Allocation;
    t.GpuAddress = a.GpuAddress;

    auto* texels = static_cast<float*>(LockStart(a));
    if (texels == nullptr) return BLT_OK;  // left unfilled
    auto bitsToFloat = [](uint32_t bits) {
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    };
    const float scale = bitsToFloat(0x3B7F8040), bias = bitsToFloat(0x3EFD70A4), step = bitsToFloat(0x3D000000);
    // Rows step by the laid-out pitch, which may exceed 16 texels.
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t j = 0; j < 16; ++j) texels[j + i * l.Pitch] = ((float)DitherValue(i, j) * scale - bias) * step;
    Unlock(a.Allocation);
    return BLT_OK;
}
