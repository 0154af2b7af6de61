// Family-8 surface notify: which SURFACE_SYNC packets a reader of a bound target gets, by kind and
// by whether the target moved, and the flag-4 branch.
#include <cstring>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8_surface_fixture.h"
#include "sim/packets.h"

namespace {
using namespace hwl8test;

class Hwl8Notify : public Hwl8Surfaces {
 protected:
  // The coherency words of the SURFACE_SYNC packets written since the last call.
  std::vector<ULONG> Syncs() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    // A buffer takes its storage at its first write.
    ULONG* begin = from ? from : cb->Desc.pulStorage;
    std::vector<ULONG> words(begin, begin ? cb->pulCur : begin);
    from = cb->pulCur;
    sim::DecodedStream d = sim::DecodePackets(words);
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    std::vector<ULONG> out;
    for (const sim::Packet3& p : d.packets)
      if (p.opcode == PKT3_SURFACE_SYNC) out.push_back(p.payload[0] & 0x0FFFFFFF);
    return out;
  }
  ULONG* from = nullptr;
};

TEST_F(Hwl8Notify, ReadersOfBoundTargetsFlushByKindAndByMove) {
  Surf colour(64, 64, DDSCAPS_3DDEVICE), depth(64, 64, DDSCAPS_ZBUFFER);
  colour.s()->ullSurfGpuAddr = 0x100000, colour.s()->ulSize = 0x4000;
  depth.s()->ullSurfGpuAddr = 0x200000, depth.s()->ulSize = 0x4000;
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  Syncs();

  // Never bound: nothing to flush.
  EXPECT_EQ(dHwl8SurfaceNotify(device.get(), colour.s(), 1), S_OK);
  EXPECT_TRUE(Syncs().empty());

  ctx->apTarget[0] = colour.s();
  vHwl8MarkColorTargets(ctx.get());
  EXPECT_EQ(colour.s()->ulSurfFlags3 & 1, 1u);
  colour.s()->ullSurfGpuAddr = 0x180000;  // moved since it was bound
  dHwl8SurfaceNotify(device.get(), colour.s(), 1);
  EXPECT_EQ(Syncs(), (std::vector<ULONG>{0x3C0, 0x2000000, 0x800000}));
  EXPECT_EQ(colour.w()->ulMarkState, 0u);
  EXPECT_EQ(colour.s()->ulSurfFlags3 & 1, 0u);
  dHwl8SurfaceNotify(device.get(), colour.s(), 1);
  EXPECT_TRUE(Syncs().empty()) << "a second reader finds nothing left";

  ctx->pDepth = depth.s();
  vHwl8MarkDepthTarget(ctx.get());
  dHwl8SurfaceNotify(device.get(), depth.s(), 5);  // flag 4 wins: the pending-flip wait only
  EXPECT_EQ(depth.w()->ulMarkState, 1u) << "the chain was not synchronised";
  from = device->CmdBufs.pCmdBufCur->pulCur;     // past the wait's register writes
  dHwl8SurfaceNotify(device.get(), depth.s(), 1);
  EXPECT_EQ(Syncs(), (std::vector<ULONG>{0x4004000, 0x800000}));
}

TEST_F(Hwl8Notify, BindingATargetTheUsingContextSamplesMarksItsTexturesDirty) {
  Surf colour(64, 64, DDSCAPS_3DDEVICE);
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  ctx->apTarget[0] = colour.s();
  const auto asWord = [](SurfRecord* s) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s)); };
  // Pixel samplers 0-15 and vertex samplers 17-20 count; the displacement sampler does not, nor a
  // context other than the surface's own.
  struct Case {
    ULONG slot;
    bool owned, dirty;
  } cases[] = {{0, true, true}, {15, true, true}, {16, true, false}, {17, true, true}, {20, true, true},
               {3, false, false}};
  for (const Case& c : cases) {
    std::memset(ctx->aulSampler, 0, sizeof(ctx->aulSampler));
    ctx->aulSampler[c.slot][SS_TEXTURE] = asWord(colour.s());
    ctx->ulStageDirtyMask = 0;
    colour.s()->pOwnerContext = c.owned ? ctx.get() : nullptr;
    vHwl8MarkColorTargets(ctx.get());
    EXPECT_EQ((ctx->ulStageDirtyMask & 0x80000000) != 0, c.dirty) << c.slot;
    EXPECT_EQ(ctx->ulStageDirtyMask & 0x7FFFFFFF, 0u) << c.slot;
  }
}

TEST_F(Hwl8Notify, TheHostWriteFlushWritesItsRegister) {
  regs[5408] = 0;
  vHwl8FlushHostWrites(device.get());
  EXPECT_EQ(regs[5408], 1u);
}

}  // namespace
