// Family-6 context: constant staging, the per-batch state set-up and the register shadow block.
#include "blt_state6.h"
#include <algorithm>
#include <cstring>
#include "blt_device6.h"
#include "blt_packets6.h"

// Prepares the register state of a batch in memory and then writes it out in one go. BeginState
// resets the shadow block and puts the GPU into its starting state, the binding functions and the
// pass adjust shadow fields, and EmitShadow writes the result. Bindings must therefore come
// between the two: several of them, the depth clear and the scissor among them, change the shadow
// without writing the register. The assertion keeps the context within its fixed size.
static_assert(sizeof(BltContext6) <= BLT6_CONTEXT_BYTES);

// The cast is unchecked, so a BltContext6 may be attached to a BltDevice6 and to no other device
// class.
BltDevice6& BltContext6::Device6() const { return *static_cast<BltDevice6*>(Device); }

// ---- constant staging ----

void BltContext6::FlushConstants(BltPacketWriter6& w) const {
    FlushAluConsts(w);
    // Three values share one word: 12 bits, 12 bits and 8 bits. Staged values 3, 0 and 1 give
    // 0x01000003.
    if (LoopConstCount)
        w.WriteLoopConst(0, (LoopConst[0] & 0xFFF) | ((LoopConst[1] << 12) & 0xFFF000) | LoopConst[2] << 24);
}

// ---- batch state ----

void BltContext6::BeginState(BltPacketWriter6& w) {
    BltDevice6& d = Device6();
    BltRegShadow6& s = RegShadow;
    // Also clears the target mask, into which WriteColorTargets ORs its bits, and the chroma keys
    // of the samplers.
    s = {};
    s.Context = this;
    const uint32_t debug = (d.W(3) ? 0x2000000u : 0) | (d.W(4) ? 0x200000u : 0) | (d.W(8) ? 0xCu : 0) |
                           (d.W(2) ? 0x80000000u : 0) | (d.W(1) ? 0x1u : 0) | (d.W(15) ? 0x10000000u : 0) |
                           (d.W(21) ? 0x8000000u : 0);
    // The words for 8 samples start from the common ones. Bit 27 can come from W(21) or W(7), so
    // it may already be set here.
    const uint32_t debug8 = debug | (d.W(5) ? 0x400000u : 0) | (d.W(7) ? 0x8000000u : 0);
    for (uint32_t i = 0; i < 4; ++i) {
        s.DepthDebug[i] = debug;
        s.DepthDebug[4 + i] = debug8;
    }
    s.SampleMask = 0xFFFFFFFF;
    s.ClipRule = 0xFFFF;
    s.ScissorBottomRight = 0x20002000;
    s.PixelExports = 2;
    s.DepthControl = 1u << 7;
    s.RenderControl = 1u << 11;
    s.ShaderControl = 1u << 9;
    s.BlendControl = 1;
    s.ColorControl = 0xCCu << 16;
    s.ColorKeyControl = 0x2000000;
    s.OutputEnable = 1;
    for (BltSampler6& k : s.Samplers) k.ClampX = k.ClampY = k.ClampZ = 2;

    if (d.Flags & BLT_CREATE_NO_PREAMBLE) {
        w.WriteInitialState(d.C(15), d.DeviceIdOver4 != 0);
    } else {
        w.WriteIndirectCall(d.PreambleBuffer.Allocation, d.PreambleBuffer.GpuAddress.Value(), d.PreambleLength);
    }
    w.WriteShaderPartition(d.PartitionCaps(), &d.SyncWord);
    // Drops whatever is staged, so the constants of a batch have to be staged after this call.
    ClearStaging();
}

void BltContext6::EmitShadow(BltPacketWriter6& w, const BltOpState& op) const {
    const BltDevice6& d = Device6();
    const BltRegShadow6& s = RegShadow;
    for (uint32_t i = 0; i < d.GpuCount && i < 4; ++i) {
        // The count of 3 covers the register write that follows: header, register and value. A
        // longer write needs a larger count, or its tail runs on every GPU.
        w.WritePredExec(1u << i, 3);
        w.WriteConfigReg(0x260C, s.DepthDebug[op.SampleCount == 8 ? 4 + i : i]);
    }
    if (op.PatternMode == 2) {
        for (uint32_t i = 0; i < 4; ++i) {
            w.WritePredExec(1u << i, 3);
            w.WriteConfigReg(0x22C8, s.GpuWord[i]);
        }
    }
    const uint32_t scissor[2] = {s.ScissorTopLeft, s.ScissorBottomRight};
    w.WriteContextRegs(0xA00C, scissor, 2);
    // Bits 14, 16 and 18 are rebuilt here, so values a pass left in them are lost. A GpuWord of
    // 0x800 puts 0x40000 into that GPU's mode word.
    const uint32_t mode = (s.ModeWord & ~(1u << 14 | 1u << 16 | 1u << 18)) | (d.W(13) ? 1u << 14 : 0) |
                          (d.W(14) ? 1u << 16 : 0);
    for (uint32_t i = 0; i < 4; ++i) {
        w.WritePredExec(1u << i, 3);
        w.WriteContextReg(0xA293, mode | ((s.GpuWord[i] >> 11) & 1) << 18);
    }
    w.WriteContextReg(0xA301, s.MultisampleConfig);
    w.WriteContextReg(0xA312, s.SampleMask);
    w.WriteContextReg(0xA083, s.ClipRule);
    w.WriteContextReg(0xA215, s.PixelExports);
    w.WriteContextReg(0xA200, s.DepthControl);
    w.WriteContextReg(0xA344, s.RenderOverride);
    w.WriteContextReg(0xA203, s.ShaderControl);
    w.WriteContextReg(0xA10C, s.StencilRefMask);
    w.WriteContextReg(0xA00B, s.DepthClear);
    uint32_t stencilClear = s.StencilClear;
    if (d.W(6)) {
        // Subtracts 103 modulo 256 from bytes 0 and 2: 128 becomes 25, and 0 wraps to 153. The
        // shadow keeps the unshifted value.
        const uint32_t b0 = ((stencilClear & 0xFF) - 103) & 0xFF, b2 = (((stencilClear >> 16) & 0xFF) - 103) & 0xFF;
        stencilClear = (stencilClear & 0xFF00FF00) | b2 << 16 | b0;
    }
    w.WriteContextReg(0xA00A, stencilClear);
    w.WriteContextReg(0xA343, s.RenderControl);
    w.WriteContextRegs(0xA34A, s.CompareState, 2);
    const uint32_t masks[2] = {s.TargetMask, s.TargetMask};
    w.WriteContextRegs(0xA08E, masks, 2);
    w.WriteContextReg(0xA30C, s.ColorKeyControl);
    w.WriteContextReg(0xA30E, s.ColorKeyRef);
    w.WriteContextRegs(0xA105, s.BlendColor, 4);
    if (d.C(2)) {
        w.WriteContextReg(0xA201, s.BlendControl);
    } else {
        for (uint32_t r = 0xA1E0; r <= 0xA1E7; ++r) w.WriteContextReg(r, s.BlendControl);
    }
    uint32_t colorControl = s.ColorControl;
    // Without a colour target, bits 4 to 6 become 1 on C15 chips.
    if (d.C(15) && op.TargetCount == 0) colorControl = (colorControl & ~0x60u) | 0x10;
    w.WriteContextReg(0xA202, colorControl);
    if (d.C(15)) w.WriteContextReg(0xA1E8, s.OutputEnable);
}

void BltContext6::SetDepthStencilOverride(uint32_t a, uint32_t b, uint32_t flag, uint32_t flag2) {
    BltRegShadow6& s = RegShadow;
    // Starts from 42, binary 101010. With a = 1 it is 40, with b = 1 it is 2, and with both it is
    // 0, so each argument clears its own bits.
    const uint32_t low = 42 - (a == 1 ? 2 : 0) - (b == 1 ? 40 : 0);
    s.RenderOverride = (s.RenderOverride & ~0x3Fu) | (low & 0x3F);
    // The sense is inverted: a zero flag sets bit 6, and a zero flag2 sets bit 5.
    s.RenderControl = (s.RenderControl & ~(1u << 6 | 1u << 5)) | (flag ? 0 : 1u << 6) | (flag2 ? 0 : 1u << 5);
}
