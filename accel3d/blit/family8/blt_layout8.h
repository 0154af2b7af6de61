// Family-8 surface views: the metadata and multisample-mask buffers seen as surfaces, the
// depth-to-colour metadata lookup table and the scratch surfaces of fixed formats.
#pragma once
#include <cstdint>
#include "../src/blt_views.h"

// Derives up to ten views from a surface for passes that read or write its metadata, its
// multisample mask or a temporary copy. Each create method fills the given entry and returns a
// status; on failure the entry is not ready for use. Views 4 to 10 draw on the base class's shared
// scratch allocations, which is why their release methods are empty, while view 3 must be
// released.
class BltSurfaceLayout8 : public BltSurfaceLayout {
public:
    uint32_t OnInit() override { return BLT_OK; }
    uint32_t CreateView1(BltView* entry, const BltSurfaceDesc* surface) override;  // colour metadata
    void ReleaseView1(BltView*) override {}
    uint32_t CreateView2(BltView* entry, const BltSurfaceDesc* surface) override;  // multisample mask
    void ReleaseView2(BltView*) override {}
    uint32_t CreateView3(BltView* entry, const BltSurfaceDesc* surface) override;  // lookup table
    void ReleaseView3(BltView* entry) override;
    uint32_t CreateView4(BltView* entry, const BltSurfaceDesc* surface) override;  // decoded metadata
    void ReleaseView4(BltView*) override {}
    uint32_t CreateView5(BltView* entry, const BltSurfaceDesc* surface) override;  // scratch metadata
    void ReleaseView5(BltView*) override {}
    uint32_t CreateView6(BltView* entry, const BltSurfaceDesc* surface) override;
    void ReleaseView6(BltView*) override {}
    uint32_t CreateView7(BltView* entry, const BltSurfaceDesc* surface) override;
    void ReleaseView7(BltView*) override {}
    uint32_t CreateView8(BltView* entry, const BltSurfaceDesc* surface) override;
    void ReleaseView8(BltView*) override {}
    uint32_t CreateView9(BltView* entry, const BltSurfaceDesc* surface) override;
    void ReleaseView9(BltView*) override {}
    uint32_t CreateView10(BltView* entry, const BltSurfaceDesc* surface) override;
    void ReleaseView10(BltView*) override {}

private:
    // Common body of views 6 to 10, which differ just in a table row picked by kind.
    uint32_t CreateScratchView(BltView* entry, const BltSurfaceDesc* surface, uint32_t kind);
    // Sizes the metadata and grows its scratch; views 4 and 5 call it first.
    uint32_t GrowMetaScratch(const BltSurfaceDesc& surface, struct BltHtileLayout* h);
};
