// Family-6 surface views: the metadata surfaces, the metadata decode table and the scratch
// targets that multi-pass operations draw through.
#pragma once
#include <cstdint>
#include "../src/blt_views.h"

// Plugs family 6 into the numbered view slots of BltSurfaceLayout: a create call gets the view
// entry and the surface it derives from, and the release call of the same number gets the entry
// back. OnInit has nothing to prepare, and slot 2 is refused. ReleaseView3 is the one release with
// a body outside the class; the others do nothing, so a view in another slot must not depend on
// its release call to undo anything.
class BltSurfaceLayout6 : public BltSurfaceLayout {
public:
    uint32_t OnInit() override { return BLT_OK; }
    uint32_t CreateView1(BltView* entry, const BltSurfaceDesc* surface) override;  // metadata as a surface
    void ReleaseView1(BltView*) override {}
    // Refuses without touching the entry, so the status has to be checked before view 2 is used.
    uint32_t CreateView2(BltView*, const BltSurfaceDesc*) override { return BLT_UNSUPPORTED; }
    void ReleaseView2(BltView*) override {}
    uint32_t CreateView3(BltView* entry, const BltSurfaceDesc* surface) override;  // decode table
    void ReleaseView3(BltView* entry) override;
    uint32_t CreateView4(BltView* entry, const BltSurfaceDesc* surface) override;  // decoded metadata
    void ReleaseView4(BltView*) override {}
    uint32_t CreateView5(BltView* entry, const BltSurfaceDesc* surface) override;  // depth with scratch metadata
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
    uint32_t CreateScratchView(BltView* entry, const BltSurfaceDesc* surface, uint32_t kind);
};
