// Family-6 blit device. Until the family layer is built its initialisation succeeds without
// resources and every pass answers "not supported", so callers fall back.
#pragma once
#include "../src/blt_device.h"

class BltFormatTable6 : public BltFormatTable {};

class BltSurfaceLayout6 : public BltSurfaceLayoutNoViews {};

class BltDevice6 : public BltDevice {
public:
    BltContext* CreateContext() override;
    BltFormatTable* CreateFormatTable() override { return pBltLibNew<BltFormatTable6>(); }
    BltSurfaceLayout* CreateSurfaceLayout(BltContext* context) override;
    uint32_t Execute(BltOpState*) override { return BLT_UNSUPPORTED; }
    const BltPoint* DefaultSampleTable(uint32_t) override { return nullptr; }
    uint32_t CanResolve(const BltSurfaceDesc*, const BltSurfaceDesc*) override { return 0; }
    uint32_t MaxRowWidth() override { return 8192; }
};
