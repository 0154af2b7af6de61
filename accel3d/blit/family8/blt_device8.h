// Family-8 blit device and context. Until the family layer is built its initialisation succeeds
// without resources and every pass answers "not supported", so callers fall back.
#pragma once
#include "../src/blt_device.h"

class BltFormatTable8 : public BltFormatTable {};

class BltSurfaceLayout8 : public BltSurfaceLayoutNoViews {};

// Slots 3 and 4 (the clear-state blocks) keep the base's "not supported" until they are built.
class BltContext8 : public BltContext {};

class BltDevice8 : public BltDevice {
public:
    BltContext* CreateContext() override { return pBltLibNew<BltContext8>(); }
    BltFormatTable* CreateFormatTable() override { return pBltLibNew<BltFormatTable8>(); }
    BltSurfaceLayout* CreateSurfaceLayout(BltContext* context) override;
    uint32_t Execute(BltOpState*) override { return BLT_UNSUPPORTED; }
    const BltPoint* DefaultSampleTable(uint32_t) override { return nullptr; }
    uint32_t CanResolve(const BltSurfaceDesc*, const BltSurfaceDesc*) override { return 0; }
    uint32_t MaxRowWidth() override { return 16384; }
};
