// Family-6 DMA paths and the command words of one piece.
#include "blt_dma6.h"
#include <algorithm>
#include "../src/blt_views.h"
#include "blt_device6.h"

namespace {

// Moves and fills memory without drawing, through the command processor's DMA or through the
// separate DMA engine. RunCpDmaPath cuts a buffer copy or fill into pieces and writes them to the
// context's MainCmdBuf, while the linear and tiled paths write engine packets to AuxCmdBuf. Each
// path first runs its check, CheckCpDma or CheckDmaCopy, then reserves command space before
// BltDmaWriter6 writes anything, because the writer relies on both. A path stops once the writer's
// Failed flag is set, and otherwise reports progress through Remaining and RectsDone.
uint32_t Bytes(const BltDevice6& d, uint32_t format) {
    return d.FormatTable ? d.FormatTable->ElementBytes(format, 0) : 0;
}

bool Tiled(const BltSurfaceDesc& s) { return s.TileMode >= 2; }

// Byte addresses of the handshake's scratch words and of the fill word.
constexpr uint32_t kSyncZeroAddress = BLT6_REG_SYNC_ZERO * 4;
constexpr uint32_t kSyncFlagAddress = BLT6_REG_SYNC_FLAG * 4;
// Register numbers count dwords while the transfers take byte addresses, hence the factor of 4.
constexpr uint32_t kFillWordAddress = BLT6_REG_FILL_WORD * 4;

// Byte form, 4 bytes, register to register.
constexpr uint32_t kSyncTransfer = 0xCC200004;
constexpr uint32_t kCpDmaPacketHeader = 0xC0044100;  // opcode 0x41, five data words
constexpr uint32_t kDmaCopyHeader = 0x30000000;
constexpr uint32_t kDmaConvertingCopyHeader = 0x38000000;
constexpr uint32_t kDmaTiledCopyHeader = 0x30800000;

}  // namespace

BltDmaWriter6::BltDmaWriter6(BltDevice6& device, void* cmdBuf) : BltPacketWriter6(&device, cmdBuf), Device6(device) {}

// ---- command-processor transfers ----

void BltDmaWriter6::WriteCpDma(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes, bool wait,
                               bool forceBytes, uint32_t gpuMask) {
    // The packet form reports whether a wait is still owed, so the handshake is written only when
    // the packet could not carry the wait itself.
    if (Device6.DeviceIdOver2) {
        if (WriteCpDmaPacket(dst, src, bytes, wait, forceBytes, gpuMask)) WriteCpDmaSync(gpuMask);
        return;
    }
    // The register form cannot carry the wait: every piece pays for the handshake.
    WriteCpDmaRegisters(dst, src, bytes, gpuMask);
    WriteCpDmaSync(gpuMask);
}

bool BltDmaWriter6::WriteCpDmaPacket(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes, bool wait,
                                     bool forceBytes, uint32_t gpuMask) {
    // The count covers the six dwords emitted below, the header and five data words. It must
    // change with the packet, or a GPU outside the mask would skip the wrong amount.
    if (gpuMask) WritePredExec(gpuMask, 6);
    const uint32_t srcLow = (uint32_t)src.Address, srcHigh = (uint32_t)(src.Address >> 32);
    const uint32_t dstLow = (uint32_t)dst.Address, dstHigh = (uint32_t)(dst.Address >> 32);
    // The dword form needs size and addresses in multiples of 16, at most 64 KB, and memory on
    // both sides. A register on either side or forceBytes selects the byte form.
    const bool dwordForm = (Device6.Flags & 0x2) && !forceBytes && bytes <= 0x10000 && bytes % 16 == 0 &&
                           srcLow % 16 == 0 && dstLow % 16 == 0 && src.Allocation && dst.Allocation &&
                           !src.IsRegister && !dst.IsRegister;
    uint32_t command, word2 = srcHigh & 0xFF;
    if (dwordForm) {
        // This form counts dwords, so 4096 bytes are written as 1024, and bit 24 of the third word
        // marks it. The byte form holds the byte count itself.
        command = (bytes / 4) & 0x1FFFFF;
        word2 |= 1u << 24;
    } else {
        command = (bytes & 0x1FFFFF) | BLT6_DMA_BYTE_FORM;
    }
    bool syncOwed = false;
    // With C15 or the dword form, bit 31 makes the packet wait by itself. Otherwise the wait is
    // handed back to the caller as owed.
    if (Device6.C(15) || dwordForm) {
        if (wait) word2 |= 1u << 31;
    } else {
        syncOwed = wait;
    }
    if (src.IsRegister) {
        command |= BLT6_DMA_SRC_REGISTER;
    } else if (src.Allocation) {
        // The last number in each group is the word's position in the packet that follows. The
        // relocation also carries the word's value, so word2 must have its flag bits before this
        // point.
        RelocPair(src.Allocation, 0, {srcLow, 19, 1}, {word2, 110, 2});
    }
    if (dst.IsRegister) {
        command |= BLT6_DMA_DST_REGISTER;
    } else if (dst.Allocation) {
        RelocPair(dst.Allocation, 0, {dstLow, 20, 3}, {dstHigh, 111, 4});
    }
    Emit({kCpDmaPacketHeader, srcLow, word2, dstLow, dstHigh, command});
    return syncOwed;
}

void BltDmaWriter6::WriteCpDmaRegisters(const BltCpDmaSide6& dst, const BltCpDmaSide6& src, uint32_t bytes,
                                        uint32_t gpuMask) {
    const bool high = Device6.C(15);
    uint32_t command = (bytes & 0x1FFFFF) | BLT6_DMA_BYTE_FORM;
    const uint32_t srcLow = (uint32_t)src.Address, srcHigh = (uint32_t)(src.Address >> 32);
    const uint32_t dstLow = (uint32_t)dst.Address, dstHigh = (uint32_t)(dst.Address >> 32);
    // The high-word relocation names the high register's value, which only exists with C15;
    // without it the pair's offset would land on the next register write.
    if (src.IsRegister) {
        command |= BLT6_DMA_SRC_REGISTER;
    } else if (src.Allocation) {
        if (high) {
            // Each register write takes two dwords, a header and a value, so the low value sits at
            // position 1 and the high value at position 3.
            RelocPair(src.Allocation, 0, {srcLow, 19, 1}, {srcHigh, 110, 3});
        } else {
            Reloc(src.Allocation, srcLow, 19, 0, 1, 0);
        }
    }
    WriteReg0(BLT6_REG_DMA_SRC_LOW, srcLow);
    if (high) WriteReg0(BLT6_REG_DMA_SRC_HIGH, srcHigh);
    if (dst.IsRegister) {
        command |= BLT6_DMA_DST_REGISTER;
    } else if (dst.Allocation) {
        if (high) {
            RelocPair(dst.Allocation, 0, {dstLow, 20, 1}, {dstHigh, 111, 3});
        } else {
            Reloc(dst.Allocation, dstLow, 20, 0, 1, 0);
        }
    }
    WriteReg0(BLT6_REG_DMA_DST_LOW, dstLow);
    if (high) WriteReg0(BLT6_REG_DMA_DST_HIGH, dstHigh);
    // Only the write of the command register, two dwords, is limited to the masked GPUs. That
    // write starts the transfer; the address registers are set on every GPU.
    if (gpuMask) WritePredExec(gpuMask, 2);
    WriteReg0(BLT6_REG_DMA_COMMAND, command);
}

// A 4-byte register-to-register transfer clears the flag word once every transfer before it has
// finished; the command processor waits for that.
void BltDmaWriter6::WriteCpDmaSync(uint32_t gpuMask) {
    WriteReg0(BLT6_REG_SYNC_ZERO, 0);
    // The flag must be raised before the transfer is started: raised afterwards, it could
    // overwrite the clearing zero and the wait would never end.
    WriteReg0(BLT6_REG_SYNC_FLAG, 1);
    WriteReg0(BLT6_REG_DMA_SRC_LOW, kSyncZeroAddress);
    WriteReg0(BLT6_REG_DMA_DST_LOW, kSyncFlagAddress);
    WriteReg0(BLT6_REG_DMA_SYNC_CLEAR, 0);
    WriteReg0(BLT6_REG_DMA_COMMAND, kSyncTransfer);
    // The wait packet is 7 dwords long. With six register writes (12) and this prefix (2), the
    // handshake takes 21 dwords, the number RunCpDmaPath reserves.
    if (gpuMask) WritePredExec(gpuMask, 7);
    WriteWaitRegMem(3, 0, BLT6_REG_SYNC_FLAG, 0, 1);
}

void BltDmaWriter6::WriteCpDmaFill(void* dstAllocation, uint64_t dstAddress, uint32_t fillWord, uint32_t bytes,
                                   bool wait, bool forceBytes, uint32_t gpuMask) {
    // The fill value is placed in a register that then serves as the source. A register source has
    // no allocation, so only the target needs a relocation.
    WriteReg0(BLT6_REG_FILL_WORD, fillWord);
    WriteCpDma({dstAllocation, dstAddress, false}, {nullptr, kFillWordAddress, true}, bytes, wait, forceBytes,
               gpuMask);
}

// ---- DMA-engine packets ----

void BltDmaWriter6::WriteDmaCopy(void* dstAllocation, uint64_t dstAddress, void* srcAllocation, uint64_t srcAddress,
                                 uint32_t dwords, bool convert) {
    // Addresses are cut to 40 bits with the low two bits dropped, so both must be dword aligned,
    // which CheckDmaCopy makes sure of.
    const uint32_t w1 = (uint32_t)dstAddress & ~3u, w2 = (uint32_t)srcAddress & ~3u;
    const uint32_t w3 = (uint32_t)(dstAddress >> 32) & 0xFF, w4 = (uint32_t)(srcAddress >> 32) & 0xFF;
    if (srcAllocation) RelocPair(srcAllocation, 0, {w2, 84, 2}, {w4, 115, 4});
    if (dstAllocation) RelocPair(dstAllocation, 0, {w1, 85, 1}, {w3, 116, 3});
    // The count field has 16 bits and a larger count would wrap, so callers limit each packet to
    // BLT6_DMA_PACKET_DWORDS. A plain copy of 1024 dwords gets the header 0x30000400.
    Emit({(dwords & 0xFFFF) | (convert ? kDmaConvertingCopyHeader : kDmaCopyHeader), w1, w2, w3, w4});
}

void BltDmaWriter6::WriteDmaTiledCopy(const BltSurfaceDesc& tiled, uint32_t tiledRow, const BltSurfaceDesc& linear,
                                      uint64_t linearAddress, uint32_t dwords, uint32_t direction) {
    const uint32_t w5 = (uint32_t)linearAddress & ~3u, w6 = (uint32_t)(linearAddress >> 32) & 0xFF;
    // The address is stored in units of 256 bytes and the swizzle is merged into it, which is why
    // a tiled surface has to be 256-byte aligned.
    const uint32_t w1 = (uint32_t)(tiled.GpuAddress.Value() >> 8) | tiled.BaseTileSwizzle;
    const uint32_t e = Log2OfPowerOfTwo(Bytes(Device6, tiled.Format));
    // The sizes are stored minus one. Tile mode 4 with 4-byte elements, pitch 256, padded height
    // 256 and direction 0 gives 0x20000000 + 0x02000000 + 0x3FC00 + 0x1F = 0x2203FC1F.
    const uint32_t w2 = direction << 31 | (tiled.TileMode & 0xF) << 27 | (e & 7) << 24 |
                        ((tiled.PaddedHeight - 1) & 0x1FFF) << 10 | ((tiled.Pitch / 8 - 1) & 0x3FF);
    // The slice size is counted in 8x8 tiles, minus one: 256 x 256 elements are 1024 tiles, stored
    // as 1023.
    const uint32_t w3 = (tiled.Pitch * tiled.PaddedHeight / 64 - 1) << 12 | (tiled.SliceIndex & 0x7FF);
    RelocPair(linear.Allocation, 0, {w5, 87, 5}, {w6, 117, 6});
    Reloc(tiled.Allocation, w1, 86, 0, 1, 0);
    // Direction 1 reads the tiled surface and writes the linear one; 0 goes the other way. The
    // tiled side is addressed by row, the linear side by byte address.
    Emit({(dwords & 0xFFFF) | kDmaTiledCopyHeader, w1, w2, w3, (tiledRow & 0x1FFF) << 17, w5, w6});
}

// ---- checks ----

uint32_t CheckCpDma(BltDevice6& device, const BltOpState& op) {
    if (op.DstRects == nullptr || op.RectCount != 1) return BLT_FAILED;
    if (!IsBufferPass(op)) return BLT_FAILED;
    const BltRect& d = op.DstRects[0];
    const uint32_t b = Bytes(device, op.Targets[0].Format);
    if (op.Kind == BLT_KIND_COPY) {
        if (op.SourceCount == 0 || op.SrcRects == nullptr) return BLT_FAILED;
        const BltRect& s = op.SrcRects[0];
        if (s.right - s.left != d.right - d.left) return BLT_FAILED;
        // The transfer moves raw bytes, so the formats may differ as long as their element sizes
        // agree.
        if (Bytes(device, op.Sources[0].Format) != b) return BLT_FAILED;
        return BLT_OK;
    }
    if (op.Kind == BLT_KIND_FILL) {
        if (op.FillColor == nullptr) return BLT_INVALID;
        // The source is one 4-byte register, so the fill must cover whole dwords: three 2-byte
        // elements make 6 bytes and are refused, four make 8 and pass.
        return (uint64_t)BufferPassElements(op, d, d.left) * b % 4 ? BLT_UNSUPPORTED : BLT_OK;
    }
    return BLT_FAILED;
}

uint32_t CheckDmaCopy(BltDevice6& device, const BltOpState& op) {
    if (op.DstRects == nullptr || op.RectCount == 0) return BLT_INVALID;
    const BltSurfaceDesc& src = op.Sources[0];
    const BltSurfaceDesc& dst = op.Targets[0];
    const BltRect& d = op.DstRects[0];
    if (d.left < 0 || d.top < 0 || d.right < d.left || d.bottom < d.top) return BLT_INVALID;
    if (op.RectCount == 1 && op.SrcRects) {
        const BltRect& s = op.SrcRects[0];
        if (s.right - s.left != d.right - d.left || s.bottom - s.top != d.bottom - d.top) return BLT_UNSUPPORTED;
    }
    if (dst.Format == 67 && device.W(27)) return BLT_UNSUPPORTED;
    const bool buffer = IsBufferPass(op) != 0;
    const uint64_t b = Bytes(device, src.Format);
    if (b == 0) return BLT_UNSUPPORTED;
    // The row measured depends on the layout: the target's width for a buffer, the rectangle's
    // width when the pitches agree, otherwise the source's width.
    const uint64_t rowBytes = buffer ? b * dst.Width
                              : src.Pitch == dst.Pitch ? b * (uint32_t)(d.right - d.left) : b * src.Width;
    const bool convert = (op.OpFlags2 & BLT_OP2_COPY_ENGINE_OPTION) != 0;
    // Packets count dwords, so a row of six 1-byte elements is refused and one of eight passes.
    // The converting copy needs multiples of 8 bytes.
    if (rowBytes % (convert ? 8 : 4)) return BLT_UNSUPPORTED;
    // Rows of whole pitches are sent when the pitches agree: the pitch must be whole dwords too.
    if (!buffer && src.Pitch == dst.Pitch && b * src.Pitch % 4) return BLT_UNSUPPORTED;
    const uint64_t sa = src.GpuAddress.Value(), da = dst.GpuAddress.Value();
    if ((Tiled(dst) && (da & 0xFF)) || (Tiled(src) && (sa & 0xFF))) return BLT_UNSUPPORTED;
    // The packets drop the low two address bits.
    if ((sa & 3) || (da & 3)) return BLT_UNSUPPORTED;
    if (b == 16 && ((sa & 15) || (da & 15))) return BLT_UNSUPPORTED;
    if (b == 12 && !buffer) return BLT_UNSUPPORTED;
    if (convert && ((sa & 63) || (da & 63))) return BLT_UNSUPPORTED;
    return BLT_OK;
}

// ---- paths ----

uint32_t RunCpDmaPath(BltDevice6& device, BltOpState* op) {
    uint32_t status = CheckCpDma(device, *op);
    if (status != BLT_OK) return status;
    const bool copy = op->Kind == BLT_KIND_COPY;
    const BltSurfaceDesc& target = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    // The edges are multiplied as unsigned 64-bit values below, where a negative left would turn
    // into a huge address.
    if (r.left < 0 || r.right < r.left) return BLT_INVALID;
    if (copy && op->SrcRects[0].left < 0) return BLT_INVALID;
    const uint64_t b = Bytes(device, target.Format);
    // A rectangle past either row's end moves only the elements both rows hold.
    const uint64_t total = (uint64_t)BufferPassElements(*op, r, copy ? op->SrcRects[0].left : r.left) * b;
    // Rounds up, so a short tail gets its own piece. An empty rectangle gives no pieces, and the
    // pass then succeeds without a transfer.
    const uint32_t pieces = (uint32_t)((total + BLT6_CP_DMA_PIECE - 1) / BLT6_CP_DMA_PIECE);

    // One handshake at most in the packet form; the register form pays for one after every piece.
    const bool registerForm = device.DeviceIdOver2 == 0;
    // In the register form, five register writes and a predication prefix take 12 dwords and the
    // handshake 21. A fill adds 2 for its register write.
    const uint32_t perPiece = (copy ? 0 : 2) + (registerForm ? 12 + 21 : 12);
    // Three pieces copied in the register form need max(36 + 21, 3 * 33) = 99 dwords; in the
    // packet form both terms give 57.
    const uint32_t dwords = std::max(12 * pieces + (copy ? 21 : 23), pieces * perPiece + (registerForm ? 0 : 21));
    // A copy patches two addresses per piece and a fill one. The number doubles when low and high
    // words are relocated separately.
    uint32_t relocs = (copy ? 2 : 1) * pieces;
    if (device.Flags & BLT_CREATE_RELOC_PAIRS) relocs *= 2;
    void* cmdBuf = op->Context->MainCmdBuf;
    // Space for all pieces is reserved at once, so a shortage found here returns before anything
    // has been written.
    status = device.EnsureCmdSpace(cmdBuf, dwords, relocs);
    if (status != BLT_OK) return status;

    BltCpDmaSide6 dst = {target.Allocation, target.GpuAddress.Value() + r.left * b, false};
    BltCpDmaSide6 src = {};
    if (copy) src = {op->Sources[0].Allocation, op->Sources[0].GpuAddress.Value() + op->SrcRects[0].left * b, false};
    BltDmaWriter6 w(device, cmdBuf);
    uint64_t left = total;
    for (uint32_t i = 0; i < pieces && !w.Failed; ++i) {
        const uint32_t piece = (uint32_t)std::min<uint64_t>(left, BLT6_CP_DMA_PIECE);
        // Only the last piece asks for a wait, and none does when the pass sets
        // BLT_OP_BUFFER_BIT1. The register form ignores the request and waits after every piece.
        const bool wait = i + 1 == pieces && !(op->OpFlags & BLT_OP_BUFFER_BIT1);
        if (copy) {
            w.WriteCpDma(dst, src, piece, wait, pieces > 1, op->DmaOption);
        } else {
            w.WriteCpDmaFill(dst.Allocation, dst.Address, op->FillColor[0], piece, wait, pieces > 1, op->DmaOption);
        }
        if (w.Failed) break;
        // Both sides advance by the same byte count. A fill ignores src, because its source stays
        // the fill register.
        dst.Address += piece;
        src.Address += piece;
        left -= piece;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    op->Remaining = 0;
    op->RectsDone = op->RectCount;
    return BLT_OK;
}

uint32_t RunDmaLinearPath(BltDevice6& device, BltOpState* op) {
    uint32_t status = CheckDmaCopy(device, *op);
    if (status != BLT_OK) return status;
    const BltSurfaceDesc& source = op->Sources[0];
    const BltSurfaceDesc& target = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    const uint64_t b = Bytes(device, source.Format);
    const bool buffer = IsBufferPass(*op) != 0;
    const bool samePitch = source.Pitch == target.Pitch;
    const uint64_t rows = (uint32_t)(r.bottom - r.top);

    // Packets never cross a row of their own surfaces unless the rows are contiguous on both sides
    // (a buffer, or equal pitches); a row above one packet's count is cut into packets.
    uint64_t rowDwords, packetDwords, left;
    bool contiguous;
    if (buffer) {
        rowDwords = left = b * target.Width / 4;
        packetDwords = BLT6_DMA_PACKET_DWORDS;
        contiguous = true;
    } else if (samePitch) {
        rowDwords = b * source.Pitch / 4;
        // As many whole rows as fit go into one packet. A row longer than the limit gives c = 0,
        // and packets then use the full limit and may end inside a row.
        const uint64_t c = rowDwords ? BLT6_DMA_PACKET_DWORDS / rowDwords : 0;
        packetDwords = c ? rowDwords * c : BLT6_DMA_PACKET_DWORDS;
        left = rowDwords * rows;
        contiguous = true;
    } else {
        rowDwords = b * source.Width / 4;
        packetDwords = std::min<uint64_t>(rowDwords, BLT6_DMA_PACKET_DWORDS);
        left = rowDwords * rows;
        contiguous = false;
    }

    const bool convert = (op->OpFlags2 & BLT_OP2_COPY_ENGINE_OPTION) != 0;
    const uint64_t dstStart = target.GpuAddress.Value() + r.top * (uint64_t)target.Pitch * b;
    const uint64_t srcStart = source.GpuAddress.Value();
    uint64_t sent = 0;  // dwords written so far
    void* cmdBuf = op->Context->AuxCmdBuf;
    BltDmaWriter6 w(device, cmdBuf);
    status = BLT_OK;
    for (bool first = true; left > 0; first = false) {
        // A plain packet takes 5 dwords, a converting one 21 with its setup. Four relocations
        // cover the low and high words of both addresses.
        const uint32_t ensured = device.EnsureCmdSpace(cmdBuf, convert ? 21 : 5, 4);
        if (ensured != BLT_OK) {
            // Running out of space after the first packet is not an error: the call returns
            // success with Remaining above zero and RectsDone untouched, so the caller must look
            // at Remaining.
            status = first ? ensured : BLT_OK;
            break;
        }
        uint64_t srcAddress, dstAddress, n;
        if (contiguous) {
            srcAddress = srcStart + 4 * sent;
            dstAddress = dstStart + 4 * sent;
            n = std::min(left, packetDwords);
        } else {
            // With rows of 100 dwords, sent = 250 means row 2, dword 50. The division cannot meet
            // a zero, because left starts at zero when rowDwords is zero and the loop is not
            // entered.
            const uint64_t row = sent / rowDwords, inRow = sent % rowDwords;
            srcAddress = srcStart + row * source.Pitch * b + 4 * inRow;
            dstAddress = dstStart + row * target.Pitch * b + 4 * inRow;
            // Never reaches past the current row, since the next one starts a full pitch later on
            // each side.
            n = std::min(rowDwords - inRow, packetDwords);
        }
        if (convert) {
            // The setup is repeated for every packet, because the offset moves with the target
            // position.
            w.WriteDmaConvertSetup(op->Blocks);
            w.WriteDmaOffset(op->BufferOption + (uint32_t)(dstAddress - dstStart));
        }
        w.WriteDmaCopy(target.Allocation, dstAddress, source.Allocation, srcAddress, (uint32_t)n, convert);
        if (w.Failed) break;
        sent += n;
        left -= n;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    op->Remaining = (uint32_t)(left * 4);
    if (status == BLT_OK && left == 0) op->RectsDone = op->RectCount;
    return status;
}

uint32_t RunDmaTiledPath(BltDevice6& device, BltOpState* op) {
    uint32_t status = CheckDmaCopy(device, *op);
    if (status != BLT_OK) return status;
    const bool linearTarget = !Tiled(op->Targets[0]);
    const BltSurfaceDesc& linear = linearTarget ? op->Targets[0] : op->Sources[0];
    const BltSurfaceDesc& tiled = linearTarget ? op->Sources[0] : op->Targets[0];
    const BltRect& r = op->DstRects[0];
    const uint64_t b = Bytes(device, linear.Format);
    const bool samePitch = tiled.Pitch == linear.Pitch;
    // With equal pitches the padding between rows is copied too, which lets one packet hold
    // several rows. Otherwise each row is sent alone at the linear surface's width.
    const uint64_t rowDwords = b * (samePitch ? linear.Pitch : linear.Width) / 4;
    // The tiled packet starts at a row: a row it cannot hold in one count cannot be cut.
    if (rowDwords == 0 || rowDwords > BLT6_DMA_PACKET_DWORDS) return BLT_UNSUPPORTED;
    // The packet stores pitch / 8, the height and the tile count each minus one, so smaller
    // surfaces would wrap those fields below zero.
    if (tiled.Pitch < 8 || tiled.PaddedHeight == 0 || (uint64_t)tiled.Pitch * tiled.PaddedHeight < 64)
        return BLT_UNSUPPORTED;
    const uint64_t rowsPerPacket = samePitch ? BLT6_DMA_PACKET_DWORDS / rowDwords : 1;
    uint64_t rowsLeft = (uint32_t)(r.bottom - r.top);

    uint64_t linearAddress = linear.GpuAddress.Value();
    uint32_t tiledRow = 0;
    // The rectangle's top applies to the target only: it moves the address of a linear target or
    // the first row of a tiled one, while the source is read from its start.
    if (linearTarget) {
        linearAddress += r.top * (uint64_t)linear.Pitch * b;
    } else {
        tiledRow = (uint32_t)r.top;
    }
    void* cmdBuf = op->Context->AuxCmdBuf;
    BltDmaWriter6 w(device, cmdBuf);
    status = BLT_OK;
    while (rowsLeft > 0) {
        // One packet is 7 dwords with three relocations, a pair for the linear address and one for
        // the tiled base.
        status = device.EnsureCmdSpace(cmdBuf, 7, 3);
        if (status != BLT_OK) break;
        const uint64_t n = std::min(rowsLeft, rowsPerPacket);
        w.WriteDmaTiledCopy(tiled, tiledRow, linear, linearAddress, (uint32_t)(n * rowDwords), linearTarget ? 1 : 0);
        if (w.Failed) break;
        linearAddress += n * linear.Pitch * b;
        tiledRow += (uint32_t)n;
        rowsLeft -= n;
    }
    if (w.Failed) return BLT_NO_CMD_SPACE;
    // Rows not sent are reported in bytes. When space runs out the failing status is returned
    // together with this count, even after some packets were written.
    op->Remaining = (uint32_t)(rowsLeft * rowDwords * 4);
    if (status == BLT_OK) op->RectsDone = op->RectCount;
    return status;
}
