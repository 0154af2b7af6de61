// Family-8 blit device: chip classification, the program set uploaded into one allocation, the
// work area, the recorded initial state, and the routing of a pass to one of three engines.
#pragma once
#include "../src/blt_device.h"
#include "../src/blt_programs.h"
#include "blt_layout8.h"
#include "blt_state8.h"

class BltFormatTable8 : public BltFormatTable {};

constexpr uint32_t BLT8_VERTEX_PROGRAMS = 4;
constexpr uint32_t BLT8_PIXEL_PROGRAMS = 58;
constexpr uint32_t BLT8_PROGRAMS = BLT8_VERTEX_PROGRAMS + BLT8_PIXEL_PROGRAMS;
constexpr uint32_t BLT8_PREAMBLE_BYTES = 0x8000;
constexpr uint32_t BLT8_PREAMBLE_DWORDS = 8192;
constexpr uint32_t BLT8_WORK_AREA_BYTES = 0x20000;

// Video allocation flags the device asks for.
constexpr uint32_t BLT8_ALLOC_DEVICE = 6;
constexpr uint32_t BLT8_ALLOC_META_SCRATCH = 9;
constexpr uint32_t BLT8_ALLOC_SCRATCH = 13;

class BltDevice8;

struct BltProgramSet8 {
    BltDevice8* Device;
    BltProgramEntry Entries[BLT8_PROGRAMS];  // vertex programs 0-3, then pixel programs 0-57
    uint32_t TotalSize;                      // each program rounded up to 256 bytes
};

class BltDevice8 : public BltDevice {
public:
    void Destroy(uint32_t deleteFlag) override { vBltLibDestroy(this, deleteFlag); }
    uint32_t Init() override;
    uint32_t ReleaseResources() override;
    BltContext* CreateContext() override;
    BltFormatTable* CreateFormatTable() override { return pBltLibNew<BltFormatTable8>(); }
    BltSurfaceLayout* CreateSurfaceLayout(BltContext* context) override;
    uint32_t Execute(BltOpState* op) override;
    const BltPoint* DefaultSampleTable(uint32_t sampleCount) override;
    uint32_t CanResolve(const BltSurfaceDesc* src, const BltSurfaceDesc* dst) override;
    uint32_t MaxRowWidth() override { return 16384; }

    // The chip-class bits of a chip code and revision; 0 for a chip the family does not know.
    static uint32_t ClassifyChip(uint32_t chipCode, uint32_t revision);
    void BuildPrograms();
    uint32_t UploadPrograms();
    uint32_t RecordPreamble();
    uint32_t WriteInitialStateTo(uint32_t* cpu);
    uint32_t MeasureInlineState();
    uint32_t CreateDitherTexture();
    uint32_t ResolveWithTwoTargets(BltOpState* op);
    uint32_t FastClearFill(BltOpState* op);
    // A target a metadata clear can take.
    bool CanClearByMetadata(const BltSurfaceDesc& t) const;

#ifdef BLTLIB_CLIENT_ORRINMGR
    // The command manager's build serves only chips without the revision quirk and always lays its
    // state out as for them.
    bool LayoutB() const { return false; }
#else
    bool LayoutB() const { return (ChipClass & 0x80) != 0; }
#endif
    bool RevisionQuirk() const { return (ChipClass & 0x80) != 0; }

    BltVidAllocation ProgramAllocation = {};
    uint32_t ChipClass = 0;
    BltProgramSet8 ProgramSet = {};
    BltVidAllocation WorkArea = {};
    BltSurfaceDesc DitherTexture = {};
    BltVidAllocation PreambleBuffer = {};
    uint32_t PreambleLength = 0;
    uint32_t InlineStateDwords = 0;  // the initial state's length when no preamble is recorded
};
