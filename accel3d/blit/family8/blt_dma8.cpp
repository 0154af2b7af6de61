// Family-8 DMA paths.
#include "blt_dma8.h"
#include <algorithm>
#include "blt_device8.h"
#include "blt_opstate8.h"
#include "blt_packets8.h"
#include "blt_targets8.h"

namespace {

uint32_t Bytes(const BltDevice8& d, uint32_t format) { return d.FormatTable->ElementBytes(format, 0); }

}  // namespace

// Copies or fills one rectangle of a buffer pass through the main command buffer, cut into pieces
// of at most BLT8_CP_DMA_PIECE bytes. Room for all pieces is reserved before the first is written,
// so a shortage returns with nothing emitted, unlike the two paths below, which reserve packet by
// packet.
uint32_t RunCpDmaPath(BltDevice8& device, BltOpState* op) {
    if (op->Kind != BLT_KIND_COPY && op->Kind != BLT_KIND_FILL) return BLT_UNSUPPORTED;
    if (!IsBufferPass(*op) || op->RectCount != 1 || op->DstRects == nullptr) return BLT_UNSUPPORTED;
    const bool copy = op->Kind == BLT_KIND_COPY;
    if (copy && (op->SourceCount == 0 || op->Sources == nullptr)) return BLT_INVALID;
    if (!copy && op->FillColor == nullptr) return BLT_INVALID;
    const BltSurfaceDesc& target = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    // A negative left would wrap to a huge offset when cast to 64 bits for the target address.
    if (r.right < r.left || r.left < 0) return BLT_INVALID;
    const uint32_t b = Bytes(device, target.Format);
    // A negative source left is clamped to 0. A fill has no source, so its own left edge stands
    // in.
    const int32_t x0 = copy && op->SrcRects ? std::max(0, op->SrcRects[0].left) : r.left;
    // A rectangle past either row's end moves only the elements both rows hold.
    const uint64_t total = (uint64_t)BufferPassElements(*op, r, x0) * b;
    if (total > 0xFFFFFFFFu) return BLT_INVALID;
    // A fill repeats the one dword FillColor[0], so its length must be whole dwords.
    if (!copy && total % 4) return BLT_UNSUPPORTED;
    // Rounds up: one byte more than a full piece makes two pieces, and a total of 0 makes none, so
    // the loop is skipped and the pass succeeds.
    const uint32_t pieces = (uint32_t)((total + BLT8_CP_DMA_PIECE - 1) / BLT8_CP_DMA_PIECE);

    BltPacketWriter8::CpDmaSide dst = {target.Allocation, target.GpuAddress.Value() + (uint64_t)r.left * b};
    BltPacketWriter8::CpDmaSide src = {};
    if (copy) src = {op->Sources[0].Allocation, op->Sources[0].GpuAddress.Value() + (uint64_t)x0 * b};
    void* cmdBuf = op->Context->MainCmdBuf;
    const uint32_t status = device.EnsureCmdSpace(cmdBuf, 6 * pieces, (copy ? 4 : 2) * pieces);
    if (status != BLT_OK) return status;
    BltPacketWriter8 w(&device, cmdBuf);
    uint64_t left = total;
    for (uint32_t i = 0; i < pieces && !w.Failed; ++i) {
        const uint32_t piece = (uint32_t)std::min<uint64_t>(left, BLT8_CP_DMA_PIECE);
        // The flag goes out with the final piece alone, and not even then when BLT_OP_BUFFER_BIT1
        // is set.
        const bool last = i + 1 == pieces;
        w.WriteCpDma(dst, copy ? &src : nullptr, copy ? 0 : op->FillColor[0], piece,
                     last && !(op->OpFlags & BLT_OP_BUFFER_BIT1), (op->OpFlags2 & BLT_OP2_DMA_OPTION) != 0);
        dst.Address += piece;
        src.Address += piece;
        left -= piece;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    op->Remaining = 0;
    op->RectsDone = op->RectCount;
    return BLT_OK;
}

// Copies between two surfaces of the same tiling kind through the auxiliary command buffer.
// Buffers go as one run of dwords, surfaces as whole rows. When space runs out partway, Remaining
// holds the bytes still to copy.
uint32_t RunDmaLinearPath(BltDevice8& device, BltOpState* op) {
    uint32_t status = CheckDmaCopy(device, *op);
    if (status != BLT_OK) return status;
    const BltSurfaceDesc& source = op->Sources[0];
    const BltSurfaceDesc& target = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    if (r.bottom < r.top || r.top < 0) return BLT_INVALID;
    const uint64_t b = Bytes(device, source.Format);
    const bool buffer = IsBufferPass(*op) != 0;
    const bool samePitch = source.Pitch == target.Pitch;
    // With equal pitches the rows are contiguous on both sides, so full pitches are sent, padding
    // included, and one packet can span many rows. Otherwise just Width elements go per row: 100
    // elements of 4 bytes make 100 dwords.
    const uint64_t rowDwords = buffer ? 0 : b * (samePitch ? source.Pitch : source.Width) / 4;
    // Also keeps the division by rowDwords below from dividing by zero.
    if (!buffer && rowDwords == 0) return BLT_INVALID;
    // A row that does not fit one packet cannot be sent.
    if (rowDwords > BLT8_DMA_PACKET_DWORDS) return BLT_UNSUPPORTED;
    const uint64_t rowsPerPacket = buffer ? 0 : samePitch ? BLT8_DMA_PACKET_DWORDS / rowDwords : 1;
    const uint64_t packetDwords = buffer ? BLT8_DMA_PACKET_DWORDS : rowDwords * rowsPerPacket;
    uint64_t left = buffer ? b * target.Width / 4 : rowDwords * (uint32_t)(r.bottom - r.top);

    const bool convert = (op->OpFlags2 & BLT_OP2_COPY_ENGINE_OPTION) != 0;
    BltPacketWriter8::CpDmaSide dst = {target.Allocation,
                                       target.GpuAddress.Value() + (uint64_t)r.top * target.Pitch * b};
    BltPacketWriter8::CpDmaSide src = {source.Allocation, source.GpuAddress.Value()};
    const uint64_t firstDst = dst.Address;
    void* cmdBuf = op->Context->AuxCmdBuf;
    BltPacketWriter8 w(&device, cmdBuf);
    status = BLT_OK;
    for (bool first = true; left > 0 && !w.Failed; first = false) {
        const uint32_t ensured = device.EnsureCmdSpace(cmdBuf, convert ? 21 : 5, 4);
        if (ensured != BLT_OK) {
            // Failing on the first packet is an error. Later, the packets already written stand,
            // so the answer is BLT_OK with Remaining nonzero and RectsDone left alone; a caller
            // must look at Remaining too.
            status = first ? ensured : BLT_OK;
            break;
        }
        if (convert) {
            w.WriteDmaConvertSetup(op->Blocks);
            // The offset follows the bytes the target has advanced, so each packet carries on
            // where the last one stopped.
            w.WriteDmaOffset(op->BufferOption + (uint32_t)(dst.Address - firstDst));
        }
        const uint64_t n = std::min(left, packetDwords);
        w.WriteDmaCopy(dst, src, (uint32_t)n, convert);
        if (buffer) {
            src.Address += 4 * n;
            dst.Address += 4 * n;
        } else {
            // Exact, since both left and packetDwords are multiples of rowDwords. Addresses then
            // step by pitch, not by the dwords sent: at 4 bytes an element, a 100-wide row with
            // pitches 128 and 256 moves the source 512 bytes and the target 1024.
            const uint64_t rows = n / rowDwords;
            src.Address += rows * source.Pitch * b;
            dst.Address += rows * target.Pitch * b;
        }
        left -= n;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    op->Remaining = (uint32_t)(left * 4);
    if (status == BLT_OK && left == 0) op->RectsDone = op->RectCount;
    return status;
}

// Copies whole rows between a tiled and a linear surface, in either direction. The tiled side is
// addressed by row number from its base, the linear side by a running byte address, and both must
// advance by the same rows after each packet.
uint32_t RunDmaTiledPath(BltDevice8& device, BltOpState* op) {
    uint32_t status = CheckDmaCopy(device, *op);
    if (status != BLT_OK) return status;
    const bool tiledTarget = op->Targets[0].TileMode >= 2;
    const BltSurfaceDesc& tiled = tiledTarget ? op->Targets[0] : op->Sources[0];
    const BltSurfaceDesc& linear = tiledTarget ? op->Sources[0] : op->Targets[0];
    const BltRect& r = op->DstRects[0];
    if (r.bottom < r.top || r.top < 0) return BLT_INVALID;
    const uint64_t b = Bytes(device, linear.Format);
    const bool samePitch = tiled.Pitch == linear.Pitch;
    const uint64_t rowDwords = b * (samePitch ? linear.Pitch : linear.Width) / 4;
    if (rowDwords == 0) return BLT_INVALID;
    if (rowDwords > BLT8_DMA_PACKET_DWORDS) return BLT_UNSUPPORTED;
    const uint64_t rowsPerPacket = samePitch ? BLT8_DMA_PACKET_DWORDS / rowDwords : 1;
    uint64_t rowsLeft = (uint32_t)(r.bottom - r.top);

    uint64_t linearAddress = linear.GpuAddress.Value();
    uint32_t tiledRow = 0;
    // The rectangle's top applies to the target, whichever side that is; the source starts at its
    // first row.
    if (tiledTarget) {
        tiledRow = (uint32_t)r.top;
    } else {
        linearAddress += (uint64_t)r.top * linear.Pitch * b;
    }
    const uint32_t elementCode = ElementSizeCode8(Bytes(device, tiled.Format));
    void* cmdBuf = op->Context->AuxCmdBuf;
    BltPacketWriter8 w(&device, cmdBuf);
    while (rowsLeft > 0 && !w.Failed) {
        status = device.EnsureCmdSpace(cmdBuf, 9, 3);
        // Unlike the linear path, a shortage is returned as an error even after some packets were
        // written; Remaining still reports what is left.
        if (status != BLT_OK) break;
        const uint64_t rows = std::min(rowsLeft, rowsPerPacket);
        w.WriteDmaTiledCopy(tiled, tiledRow, linear, linearAddress, (uint32_t)(rows * rowDwords), !tiledTarget,
                            elementCode);
        linearAddress += rows * linear.Pitch * b;
        tiledRow += (uint32_t)rows;
        rowsLeft -= rows;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    // In bytes: 10 rows of 64 dwords left give 2560.
    op->Remaining = (uint32_t)(rowsLeft * rowDwords * 4);
    if (status == BLT_OK) op->RectsDone = op->RectCount;
    return status;
}
