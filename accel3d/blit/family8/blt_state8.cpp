// Family-8 context: the per-batch state set-up, the register shadow block, the constants and the
// two clear-state blocks.
#include "blt_state8.h"
#include "blt_device8.h"
#include "blt_packets8.h"

// Collects a batch's context registers in RegShadow, sends them in runs, and writes the constants
// and the clear-state blocks. BeginState comes first, since it resets the shadow and emits the
// initial state; binding code then edits the shadow, and an edit made after FlushShadow misses
// that draw. Samplers and constants have flushes of their own. The cast in Device8 requires a
// context that belongs to a family-8 device.
BltDevice8& BltContext8::Device8() const { return *static_cast<BltDevice8*>(Device); }

uint32_t BltContext8::SampleConfigReg() const { return Device8().LayoutB() ? 0xA2F8 : 0xA301; }

// ---- batch state ----

void BltContext8::BeginState(BltPacketWriter8& w) {
    ResetShadow();
    const BltDevice8& d = Device8();
    if (d.PreambleBuffer.Allocation) {
        w.WriteIndirectCall(d.PreambleBuffer.Allocation, d.PreambleBuffer.GpuAddress.Value(), d.PreambleLength);
    } else {
        w.WriteInitialState(d.ChipClass, d.Flags);
    }
    ClearStaging();
    w.WriteWorkAreaBase(d.WorkArea.Allocation, d.WorkArea.GpuAddress.Value());
}

void BltContext8::ResetShadow() {
    BltRegShadow8& s = RegShadow;
    s = {};
    s.Context = this;
    // Starts at 16384 by 16384. ShrinkScissor can only narrow this, so without the reset an
    // earlier batch's smaller target would still clip.
    s.ScissorBottomRight = 0x4000 | 0x4000u << 16;
    s.ClipRule |= 0xFFFF;
    // Yields 0xCC0010, the value FamilySlot4 writes to the same register, 0xA202.
    s.ColorControl = (s.ColorControl & ~0x60u & ~0xFF0000u) | 0x10 | 0xCCu << 16;
    // Sets three two-bit fields to 2; SetDepthTarget zeroes them for a surface with metadata.
    s.DepthControl2 = (s.DepthControl2 & ~0x15u) | 0x2A;
    for (uint32_t (&k)[3] : s.Samplers) k[0] = (k[0] & ~0x16Du) | 0x92;
}

void BltContext8::FlushShadow(BltPacketWriter8& w) const {
    const BltRegShadow8& s = RegShadow;
    w.WriteContextReg(0xA000, s.DepthRender);
    w.WriteContextReg(0xA003, s.DepthControl2);
    // The run of four continues through DepthClear and both scissor words, so these fields must
    // stay adjacent.
    w.WriteContextRegs(0xA00A, &s.StencilClear, 4);
    w.WriteContextReg(0xA083, s.ClipRule);
    w.WriteContextRegs(0xA08E, s.TargetMask, 2);
    w.WriteContextRegs(0xA105, s.BlendColor, 4);
    w.WriteContextReg(0xA10C, s.StencilRefMask);
    w.WriteContextRegs(0xA1E0, s.BlendControl, 8);
    w.WriteContextReg(0xA200, s.DepthControl);
    w.WriteContextReg(0xA202, s.ColorControl);
    w.WriteContextRegs(0xA292, s.ModeWords, 2);
    w.WriteContextRegs(0xA2B0, s.DepthInfo, 2);
    w.WriteContextReg(SampleConfigReg(), s.SampleConfig);
}

void BltContext8::FlushSamplers(BltPacketWriter8& w, uint32_t count, bool filtering) {
    if (count > BLT8_SAMPLERS) count = BLT8_SAMPLERS;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* k = RegShadow.Samplers[i];
        // Filtering stores 1 in the two-bit fields at bits 9 and 11, otherwise both become 0.
        k[0] = filtering ? (k[0] & ~0x1400u) | 0xA00 : k[0] & ~0x1E00u;
        w.WriteSamplerWords(3 * i, k, 3);
    }
}

void BltContext8::FlushConsts(BltPacketWriter8& w) const {
    FlushAluConsts(w);
    for (uint32_t i = 0; i < LoopConstCount; ++i) w.WriteLoopConst(i, LoopConst[0], LoopConst[1], LoopConst[2]);
}

// ---- clear-state blocks ----

uint32_t BltContext8::FamilySlot3() {
    BltPacketWriter8 w(Device, MainCmdBuf);
    w.WritePreambleControl(2);
    w.WriteContextControl(1, 0, 1, 0);
    w.WriteClearStateTable(Device8().LayoutB());
    for (uint32_t reg : {0x0000FFC0u, 0x0000FFC1u, 0x0000FFC2u}) w.WriteRaw(reg, 0xFFFFFFFF);
    w.WriteCtlConst(0xF3FC, 0);
    w.WriteCtlConst(0xF3FD, 0);
    w.WritePreambleControl(3);
    // Failed is read once, after the last packet, and covers the whole block.
    return w.Failed ? BLT_NO_CMD_SPACE : BLT_OK;
}

uint32_t BltContext8::FamilySlot4() {
    BltPacketWriter8 w(Device, MainCmdBuf);
    w.WriteClearState(false);
    w.WriteClearState(true);
    w.WriteContextReg(0xA2D5, 2, true);
    w.WriteContextReg(0xA1BA, 7, true);
    w.WriteContextReg(0xA290, 0, true);
    w.WriteContextReg(0xA202, 0xCC0010, true);
    return w.Failed ? BLT_NO_CMD_SPACE : BLT_OK;
}
