// Family-6 blit device: chip classification and work-arounds, the program set uploaded into one
// allocation, the recorded initial state, and the routing of a pass to one of three engines.
#pragma once
#include "../src/blt_device.h"
#include "../src/blt_programs.h"
#include "blt_layout6.h"
#include "blt_packets6.h"
#include "blt_state6.h"

class BltFormatTable6 : public BltFormatTable {};


constexpr uint32_t BLT6_CAPS = 16;
constexpr uint32_t BLT6_WORKAROUNDS = 28;
constexpr uint32_t BLT6_VERTEX_PROGRAMS = 3;
constexpr uint32_t BLT6_PIXEL_PROGRAMS = 57;
constexpr uint32_t BLT6_PROGRAMS = BLT6_VERTEX_PROGRAMS + BLT6_PIXEL_PROGRAMS;
constexpr uint32_t BLT6_PREAMBLE_BYTES = 0x8000;
constexpr uint32_t BLT6_PREAMBLE_DWORDS = BLT6_PREAMBLE_BYTES / 4;

class BltDevice6;

struct BltProgramSet6 {
    BltDevice6* Device;
    BltProgramEntry Entries[BLT6_PROGRAMS];  // vertex programs 0-2, then pixel programs 0-56
    uint32_t TotalSize;                      // each program rounded up to 256 bytes
};

// A fill-substitution row.
struct BltFillRule6 {
    uint32_t Format, Samples, ZeroOnly, ViaDepth, NewFormat, ColorMode, HalveWidth;
};

// Video allocation flags the device asks for.
constexpr uint32_t BLT6_ALLOC_DEVICE = 6;
constexpr uint32_t BLT6_ALLOC_SYNC = 9;

class BltDevice6 : public BltDevice {
public:
    void Destroy(uint32_t deleteFlag) override { vBltLibDestroy(this, deleteFlag); }
    uint32_t Init() override;
    uint32_t ReleaseResources() override;
    BltContext* CreateContext() override;
    BltFormatTable* CreateFormatTable() override { return pBltLibNew<BltFormatTable6>(); }
    BltSurfaceLayout* CreateSurfaceLayout(BltContext* context) override;
    uint32_t Execute(BltOpState* op) override;
    const BltPoint* DefaultSampleTable(uint32_t sampleCount) override;
    uint32_t CanResolve(const BltSurfaceDesc* src, const BltSurfaceDesc* dst) override;
    uint32_t MaxRowWidth() override { return 8192; }

    // One GPU's classification (added to the earlier GPUs' words): 0, or 1 for an unknown chip.
    uint32_t ClassifyChip(uint32_t chipCode, uint32_t revision);
    void SetWorkarounds(uint32_t chipCode, uint32_t revision);
    void AdjustFlags();
    void BuildPrograms();
    uint32_t UploadPrograms();
    uint32_t RecordPreamble();
    uint32_t ResolveWithTwoTargets(BltOpState* op);

    bool C(uint32_t n) const { return ChipCaps[n] != 0; }
    bool W(uint32_t n) const { return Workarounds[n] != 0; }
    BltPartitionCaps6 PartitionCaps() const;

    uint32_t ChipCaps[BLT6_CAPS] = {};  // C0 is the vertex-reuse depth, the others flags
    uint32_t DeviceIdOver2 = 0;
    uint32_t DeviceIdOver4 = 0;
    uint32_t Workarounds[BLT6_WORKAROUNDS] = {};
    BltProgramSet6 ProgramSet = {};
    BltSurfaceDesc DitherTexture = {};
    uint32_t FillRuleCount = 0;
    const BltFillRule6* FillRules = nullptr;
    BltVidAllocation ProgramAllocation = {};
    BltVidAllocation PreambleBuffer = {};
    uint32_t PreambleLength = 0;
    BltVidAllocation SyncWord = {};
};
