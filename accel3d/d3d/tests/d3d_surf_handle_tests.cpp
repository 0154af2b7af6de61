// Surface handle tables: entering surfaces and chains, texture records and their levels, freeing and
// unbinding, and the table's growth.
#include "d3d_fixture.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/afr.h"

namespace d3dtest {
namespace {

// A DirectDraw surface as the runtime hands it to the surface-creation-with-handle callback.
struct DdSurface {
  SurfRecord record{};
  DD_SURFACE_GLOBAL global{};
  DD_SURFACE_LOCAL local{};
  DD_SURFACE_MORE more{};
  // Link nodes live inside the surface, so an attach list stays valid as long as the surfaces in
  // it do.
  DD_ATTACHLIST links[3]{};
  BYTE memory[64]{};
  DdSurface(ULONG handle, ULONG caps, ULONG caps2 = 0, ULONG caps3 = 0, bool withRecord = true) {
    more.dwSurfaceHandle = handle;
    more.ddsCapsEx = {caps2, caps3, 0};
    // The surface points into its own members. It must stay where it was built, since a copy or a
    // move would still point at the old object.
    local.lpGbl = &global;
    local.lpSurfMore = &more;
    local.ddsCaps.dwCaps = caps;
    global.fpVidMem = reinterpret_cast<ULONG_PTR>(memory);
    global.wWidth = 64;
    global.wHeight = 16;
    // 64 pixels of 4 bytes give the pitch of 256.
    global.lPitch = 256;
    global.ddpfSurface = {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    record.ulCaps = caps;
    record.ulCaps2 = caps2;
    record.ulCaps3 = caps3;
    record.ulWidth = 64;
    record.ulHeight = 16;
    // Without a record here the entry code makes one itself and stores it in this same field,
    // which the tests of driver-made surfaces read back.
    if (withRecord) global.dwReserved1 = reinterpret_cast<ULONG_PTR>(&record);
  }
  void Attach(ULONG slot, DdSurface& other) {
    links[slot].lpAttached = &other.local;
    // Slots have to be filled in order from 0: each new link is chained from the slot before it,
    // and the list's head is slot 0 in every case.
    if (slot > 0) links[slot - 1].lpLink = &links[slot];
    local.lpAttachList = &links[0];
  }
};

constexpr ULONG kVidTexture = DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY;
constexpr ULONG kSysTexture = DDSCAPS_TEXTURE | DDSCAPS_SYSTEMMEMORY;

class D3dHandleTest : public D3dContextFixture {
 protected:
  HRESULT Enter(DdSurface& s) {
    // The answer starts as E_FAIL, so a callback that never wrote its result would read as a
    // failure.
    DD_CREATESURFACEEXDATA req{0, &ddLocal, &s.local, E_FAIL};
    vSurfCreateAttach(device, &req);
    return req.ddRVal;
  }
  // The context's table node, through which the tests look up handles and release texture records.
  SurfHandleNode* node() { return static_cast<SurfHandleNode*>(ctx->pSurfNode); }
};

TEST_F(D3dHandleTest, ReenteringAHandleRebindsTheNewRecord) {
  DdSurface first(7, kVidTexture), second(7, kVidTexture);
  ASSERT_EQ(Enter(first), S_OK);
  ASSERT_EQ(pHandleToVidTexture(7, node()), &first.record);
  // Entry leaves the table node in the local, which is how a later release given just the local
  // can find its table.
  EXPECT_EQ(first.local.dwReserved1, reinterpret_cast<ULONG_PTR>(node()));
  vTexSetByHandle(2, 7, ctx);
  // The texture is bound twice, on pixel sampler 2 and on a vertex sampler whose state block has
  // another index. Re-entry has to refresh both.
  vTexSetByHandle(258, 7, ctx);
  EXPECT_EQ(ctx->aulSampler[2][SS_TEXTURE], reinterpret_cast<ULONG_PTR>(&first.record));
  ASSERT_EQ(Enter(second), S_OK);
  EXPECT_EQ(ctx->aulSampler[2][SS_TEXTURE], reinterpret_cast<ULONG_PTR>(&second.record));
  EXPECT_EQ(ctx->aulSampler[ulSamplerBlock(258)][SS_TEXTURE], reinterpret_cast<ULONG_PTR>(&second.record));
  EXPECT_EQ(first.record.pHandleNode, nullptr);  // the old record left the table
  EXPECT_NE(second.record.pTexRecord, nullptr);
  // The first record has left the table, but its texture record still exists and has to be
  // released separately from the second one's.
  vTexRecordRelease(node(), &first.record);
  vTexRecordRelease(node(), &second.record);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, CubeFacesHangUnderPositiveX) {
  DdSurface lone(9, kVidTexture, DDSCAPS2_CUBEMAP | 0x800);  // -X alone
  // Entry succeeds for a face without its +X surface, yet no texture record is made and the
  // texture lookup finds nothing.
  ASSERT_EQ(Enter(lone), S_OK);
  EXPECT_EQ(lone.record.pTexRecord, nullptr);
  EXPECT_EQ(pHandleToVidTexture(9, node()), nullptr);

  DdSurface posX(10, kVidTexture, DDSCAPS2_CUBEMAP | 0x400), negY(11, kVidTexture, DDSCAPS2_CUBEMAP | 0x2000);
  // The face is entered before +X and waits without a texture record. Entering +X then walks the
  // attach list and takes it in.
  ASSERT_EQ(Enter(negY), S_OK);
  posX.Attach(0, negY);
  ASSERT_EQ(Enter(posX), S_OK);
  auto* t = static_cast<TexRecord*>(posX.record.pTexRecord);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ulFlags & TEX_FLAG_CUBE, TEX_FLAG_CUBE);
  // Levels are stored face by face in the order +X, -X, +Y, -Y, +Z, -Z, so level 0 of -Y, which is
  // face 3, lies at 3 * TEX_LEVELS.
  EXPECT_EQ(t->apLevel[3 * TEX_LEVELS], &negY.record);
  EXPECT_EQ(negY.record.pTexRecord, t);
  // Releasing through +X frees the record shared by all faces, so the other face's pointer must be
  // cleared too.
  vTexRecordRelease(node(), &posX.record);
  EXPECT_EQ(negY.record.pTexRecord, nullptr);
  DestroyLocal();  // before the surfaces go
}

// Id 7: ten single-level block-compressed cube maps in the fixed order of sizes and formats.
TEST_F(D3dHandleTest, TenSmallBlockCubeMapsInOrderGiveTheirIdToTheContext) {
  Setting(SET_ESP) = 1;
  ASSERT_EQ(ctx->ulAppId, 0u);
  const struct {
    ULONG size, fourcc;
  } rows[] = {{8, FOURCC_DXT1}, {8, FOURCC_DXT1}, {4, FOURCC_DXT2}, {4, FOURCC_DXT2}, {4, FOURCC_DXT3},
              {4, FOURCC_DXT3}, {8, FOURCC_DXT4}, {8, FOURCC_DXT4}, {8, FOURCC_DXT5}, {8, FOURCC_DXT5}};
  // A deque keeps its elements in place as it grows. The surfaces hold pointers to themselves and
  // the handle table keeps their records, so a vector that reallocates would not do.
  std::deque<DdSurface> textures;
  auto enter = [&](ULONG caps2, ULONG size, ULONG fourcc) {
    DdSurface& t = textures.emplace_back(0x50 + static_cast<ULONG>(textures.size()), kVidTexture, caps2);
    t.record.ulWidth = t.record.ulHeight = size;
    t.record.PixelFormat.dwFlags = DDPF_FOURCC;
    t.record.PixelFormat.dwFourCC = fourcc;
    return Enter(t);
  };
  // This cube map matches the first row and begins the sequence, which gives the plain texture
  // after it some progress to undo.
  ASSERT_EQ(enter(DDSCAPS2_CUBEMAP | 0x400, 8, FOURCC_DXT1), S_OK);
  ASSERT_EQ(enter(0, 8, FOURCC_DXT1), S_OK);  // not a cube map: the sequence starts again
  EXPECT_EQ(device->AppDetect.aEntry[7].ulStep, 0u);
  for (const auto& r : rows) {
    // The id has to stay 0 through the first nine entries; the tenth completes the sequence.
    EXPECT_EQ(ctx->ulAppId, 0u);
    ASSERT_EQ(enter(DDSCAPS2_CUBEMAP | 0x400, r.size, r.fourcc), S_OK);
  }
  EXPECT_EQ(ctx->ulAppId, 7u);
  for (DdSurface& t : textures) vTexRecordRelease(node(), &t.record);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, LightWeightMipChainIsDriverMade) {
  // A system-memory texture entered without a record: the driver has to make the surface records
  // for the whole chain from the top level's description.
  DdSurface top(12, kSysTexture, 0, DDSCAPS3_LIGHTWEIGHTMIPMAP, false);
  ASSERT_EQ(Enter(top), S_OK);
  auto* s = reinterpret_cast<SurfRecord*>(top.global.dwReserved1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ulSurfFlags3 & SURF_FLAG3_FRONT_END_OWNED, SURF_FLAG3_FRONT_END_OWNED);
  EXPECT_EQ(s->ulKind, BUF_PLACEMENT_USER);
  // The handle of such memory is made up from a fixed upper half and the low 16 bits of the pixel
  // address.
  EXPECT_EQ(reinterpret_cast<ULONG>(s->Alloc.hMem), 0x4D560000u | (reinterpret_cast<ULONG>(top.memory) & 0xFFFF));
  auto* t = static_cast<TexRecord*>(s->pTexRecord);
  ASSERT_NE(t, nullptr);
  // 64 x 16 halves to 32, 16, 8, 4, 2 and 1 pixels wide, seven levels with the top. The height
  // reaches 1 earlier and stays there.
  EXPECT_EQ(t->ulLevelCount, 7u);
  const SurfRecord* last = t->apLevel[6];
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->ulWidth, 1u);
  EXPECT_EQ(last->ulHeight, 1u);
  EXPECT_EQ(t->apLevel[2]->ulPitch, 64u);  // 16 pixels of 32 bits
  EXPECT_EQ(pHandleToTextureLevel(12, node(), 6), last);
  EXPECT_EQ(t->ulFlags & TEX_FLAG_ALPHA, TEX_FLAG_ALPHA);
  // Counted once the chain exists, so a lower count after the free shows that the driver-made
  // records were given back.
  const size_t live = LiveAllocations();
  vSurfFree(device, node(), 12);  // the records and the texture record go with the handle
  EXPECT_EQ(pHandleToSurface(12, node()), nullptr);
  EXPECT_LT(LiveAllocations(), live);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, DriverMadeChainStopsAtFifteenLevels) {
  // 32768 x 1 halves 15 times before 1 x 1: sixteen levels, one more than the table holds.
  DdSurface top(13, kSysTexture, 0, DDSCAPS3_LIGHTWEIGHTMIPMAP, false);
  top.global.wWidth = 32768;
  top.global.wHeight = 1;
  // Four bytes per pixel, in line with the 32-bit format the surface was built with.
  top.global.lPitch = 32768 * 4;
  ASSERT_EQ(Enter(top), S_OK);
  auto* s = reinterpret_cast<SurfRecord*>(top.global.dwReserved1);
  ASSERT_NE(s, nullptr);
  auto* t = static_cast<TexRecord*>(s->pTexRecord);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ulLevelCount, TEX_LEVELS);
  ASSERT_NE(t->apLevel[TEX_LEVELS - 1], nullptr);
  EXPECT_EQ(t->apLevel[TEX_LEVELS - 1]->ulWidth, 2u);  // level 14; level 15 (1 x 1) has no place
  EXPECT_EQ(t->apLevel[TEX_LEVELS], nullptr);           // face 1 untouched
  // The level index is checked against TEX_LEVELS. Without that check, index 15 would run on into
  // the first slot of face 1.
  EXPECT_EQ(pHandleToTextureLevel(13, node(), TEX_LEVELS), nullptr);
  const size_t live = LiveAllocations();
  vSurfFree(device, node(), 13);
  EXPECT_LT(LiveAllocations(), live);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, SampleCountsOfEnteredSurfaces) {
  device->D3d.ulMsaaCount = 2;
  device->D3d.aulMsaaSamples[0] = 2;
  device->D3d.aulMsaaSamples[1] = 4;
  // Bit 0 of caps3 marks a non-maskable surface, whose quality, kept from bit 5 up, indexes the
  // device's list {2, 4}: quality 1 gives 4 samples and quality 0 gives 2. Quality 3 lies past the
  // two entries and falls to 1. A maskable surface has its count, 4, directly in caps3.
  struct Case {
    const char* name;
    ULONG caps3, samples;
  } cases[] = {
      {"single sample", 0, 0},
      {"maskable, four samples", 4, 4},
      {"non-maskable, quality 1", 1 | 1 << 5, 4},
      {"non-maskable, quality 0", 1, 2},
      {"non-maskable, quality past the list", 1 | 3 << 5, 1},
  };
  ULONG handle = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdSurface rt(handle++, DDSCAPS_VIDEOMEMORY | DDSCAPS_3DDEVICE, 0, c.caps3);
    ASSERT_EQ(Enter(rt), S_OK);
    EXPECT_EQ(rt.record.ulSampleCount, c.samples);
    // The surface ends with this pass of the loop, so its handle must leave the table first.
    vSurfFree(device, node(), rt.more.dwSurfaceHandle);
  }
}

TEST_F(D3dHandleTest, FreeingATargetClearsItAndTheCurrentContext) {
  DdSurface rt(0x30, DDSCAPS_VIDEOMEMORY | DDSCAPS_3DDEVICE);
  ASSERT_EQ(Enter(rt), S_OK);
  // Target index 1 can be bound once the device allows two targets at a time.
  device->D3d.Caps.NumSimultaneousRTs = 2;
  ASSERT_EQ(dCtxSetRenderTargetHandle(ctx, 1, 0x30, 0), S_OK);
  EXPECT_EQ(ctx->apTarget[1], &rt.record);
  device->D3d.pCurrentContext = ctx;
  const ULONG targets = ctx->ulColorTargets;
  // Release starts from the surface's local, not from a handle. It has to empty the target slot,
  // lower the target count and forget the current context, so that the targets are set up again
  // before the next use.
  vSurfReleaseMem(&rt.local, device);
  EXPECT_EQ(ctx->aulTargetHandle[1], 0u);
  EXPECT_EQ(ctx->apTarget[1], nullptr);
  EXPECT_EQ(ctx->ulColorTargets, targets - 1);
  EXPECT_EQ(device->D3d.pCurrentContext, nullptr);
  EXPECT_EQ(rt.local.dwReserved1, 0u);
  DestroyLocal();  // before the surfaces go
}

// A freed depth target leaves this context current (only its depth state changes); another
// context that was current must make this one current again.
TEST_F(D3dHandleTest, FreeingADepthTargetKeepsThisContextCurrent) {
  // This context is never run. It just gives the device a current context that is not the one
  // under test.
  D3dContext other{};
  for (const bool thisOne : {true, false}) {
    SCOPED_TRACE(thisOne ? "this context current" : "another context current");
    DdSurface depth(0x31, DDSCAPS_VIDEOMEMORY | DDSCAPS_ZBUFFER);
    ASSERT_EQ(Enter(depth), S_OK);
    ASSERT_EQ(dCtxSetDepthHandle(ctx, 0x31), S_OK);
    ASSERT_EQ(ctx->pDepth, &depth.record);
    device->D3d.pCurrentContext = thisOne ? ctx : &other;
    vSurfFree(device, node(), 0x31);
    EXPECT_EQ(ctx->pDepth, nullptr);
    // When this context was current it stays so, and the other one is replaced by null.
    EXPECT_EQ(device->D3d.pCurrentContext, thisOne ? ctx : nullptr);
  }
  device->D3d.pCurrentContext = nullptr;
}

TEST_F(D3dHandleTest, FreeingAChainSurfaceUnderAlternateFramesFreesTheOneEnteredUnderItsHandle) {
  constexpr ULONG kFlip = DDSCAPS_VIDEOMEMORY | DDSCAPS_3DDEVICE | DDSCAPS_FLIP;
  // Two GPUs take turns, one per frame: frame slot 0 runs on mask 1 and slot 1 on mask 2.
  device->ulAfrMode = 1;
  device->ulGpuCount = 2;
  device->ulGpusPerFrame = 1;
  device->ulFrameSlots = 2;
  device->aulFrameMask[0] = 1;
  device->aulFrameMask[1] = 2;
  DdSurface front(0x51, kFlip), back(0x52, kFlip);
  // The order matters: the chain is allocated, then filled with both surfaces, and the slots and
  // the ring are set up from it.
  ASSERT_TRUE(bAfrAllocChain(device, 2));
  ASSERT_TRUE(bAfrChainStore(device, 0, &front.record));
  ASSERT_TRUE(bAfrChainStore(device, 1, &back.record));
  ASSERT_TRUE(bAfrSetupSlots(device));
  lAfrInitRing(device);
  ASSERT_EQ(Enter(front), S_OK);
  ASSERT_EQ(Enter(back), S_OK);
  device->D3d.pCurrentContext = ctx;
  // In slot 1 the chain check swaps what the handles stand for, so 0x52 finds the front surface
  // although the back one was entered under it. A free that trusted the lookup would release the
  // wrong surface.
  device->Mgpu.ulAfrSlot = 1;  // this frame the two handles name each other's surface
  ASSERT_EQ(lAfrCheckChain(device), 2);
  ASSERT_EQ(pHandleToSurface(0x52, node()), &front.record);

  vSurfReleaseMem(&back.local, device);
  EXPECT_EQ(pHandleToSurface(0x52, node()), nullptr);
  EXPECT_EQ(pHandleToSurface(0x51, node()), &front.record) << "the other handle names its own surface again";
  EXPECT_EQ(back.record.pHandleNode, nullptr) << "the surface entered under the handle is the one freed";
  EXPECT_EQ(front.record.pHandleNode, node());
  // The chain must forget the freed surface too, or the next swap would put it back under a
  // handle.
  EXPECT_EQ(device->Afr.aChain[1].pSurface, nullptr);

  vAfrFreeTables(device);
  device->ulAfrMode = device->ulGpuCount = 0;
  device->D3d.pCurrentContext = nullptr;
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, NullAddressReleasesASystemMemorySurface) {
  DdSurface sys(0x40, DDSCAPS_SYSTEMMEMORY, 0, 0, false);
  ASSERT_EQ(Enter(sys), S_OK);
  ASSERT_NE(pHandleToSurface(0x40, node()), nullptr);
  // Entering a system-memory surface again with a null pixel address means that it is going away.
  // The call answers S_OK and empties the handle's slot.
  sys.global.fpVidMem = 0;
  ASSERT_EQ(Enter(sys), S_OK);
  EXPECT_EQ(pHandleToSurface(0x40, node()), nullptr);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, HugeHandleFailsAndLeavesTheTable) {
  DdSurface ok(5, DDSCAPS_VIDEOMEMORY);
  ASSERT_EQ(Enter(ok), S_OK);
  // A copy of the array's header, so the checks can tell that neither the storage nor the capacity
  // changed.
  const GrowArray before = node()->Table;
  // Past the handle limit the table is never grown, even where the memory could be had.
  for (ULONG handle : {D3D_HANDLE_LIMIT, 0x10000002u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(handle);
    DdSurface huge(handle, DDSCAPS_VIDEOMEMORY);
    EXPECT_EQ(Enter(huge), E_OUTOFMEMORY);
    EXPECT_EQ(node()->Table.pData, before.pData);
    EXPECT_EQ(node()->Table.ulCapacity, before.ulCapacity);
    EXPECT_EQ(pHandleToSurface(handle, node()), nullptr);
  }
  // The entry made before the failures is still found, and handle 0 finds nothing.
  EXPECT_EQ(pHandleToSurface(5, node()), &ok.record);
  EXPECT_EQ(pHandleToSurface(0, node()), nullptr);
  DestroyLocal();  // before the surfaces go
}

// Slot 35 takes the device and the surface, whose texture record is already made.
struct DescCall {
  DeviceRecord* device;
  SurfRecord* surface;
  PVOID texRecord;
  HRESULT answer;
} g_descCall;
HRESULT APIENTRY RecordBuildTextureDesc(DeviceRecord* device, SurfRecord* surface) {
  // The whole structure is overwritten at each call, so the answer set by the test is carried
  // over. The texture record is noted now because a failed entry takes it away afterwards.
  g_descCall = {device, surface, surface->pTexRecord, g_descCall.answer};
  return g_descCall.answer;
}

TEST_F(D3dHandleTest, AVideoMemoryTextureHasItsDescriptorBuiltAndAFailureFailsIt) {
  device->Hwl.pfnBuildTextureDesc = reinterpret_cast<HwlOp>(&RecordBuildTextureDesc);
  // Zeroing also sets the answer to 0, which is S_OK.
  g_descCall = {};
  DdSurface tex(12, kVidTexture);
  ASSERT_EQ(Enter(tex), S_OK);
  EXPECT_EQ(g_descCall.device, device);
  EXPECT_EQ(g_descCall.surface, &tex.record);
  EXPECT_NE(g_descCall.texRecord, nullptr);
  EXPECT_EQ(g_descCall.texRecord, tex.record.pTexRecord);

  // The builder fails this time. Its own code has to come back from the entry, and the texture
  // record made before the call has to be undone.
  g_descCall = {nullptr, nullptr, nullptr, MakeDdHresult(0x827)};
  DdSurface failing(13, kVidTexture);
  EXPECT_EQ(Enter(failing), MakeDdHresult(0x827));
  EXPECT_EQ(failing.record.pTexRecord, nullptr);
  EXPECT_EQ(pHandleToVidTexture(13, node()), nullptr);
  device->Hwl.pfnBuildTextureDesc = nullptr;
  vTexRecordRelease(node(), &tex.record);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, AttachListThatLoopsEndsTheWalk) {
  DdSurface a(0x50, DDSCAPS_VIDEOMEMORY), b(0x51, DDSCAPS_VIDEOMEMORY), c(0x52, DDSCAPS_VIDEOMEMORY);
  a.Attach(0, b);
  b.Attach(0, c);
  // The loop leaves out the starting surface, so a walk that stopped only on coming back to a
  // would go round b and c for ever.
  c.Attach(0, b);  // back to b, not to the start
  EXPECT_EQ(Enter(a), S_OK);
  for (ULONG h : {0x50u, 0x51u, 0x52u}) EXPECT_NE(pHandleToSurface(h, node()), nullptr) << h;
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, ContextsOfANodeInCreationOrder) {
  // A second context made through the same local shares the table node, which keeps its contexts
  // as a list in creation order.
  D3dContext* second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->pSurfNode, ctx->pSurfNode);
  EXPECT_EQ(pCtxNodeNext(ctx, node()), second);
  EXPECT_EQ(pCtxNodeNext(second, node()), nullptr);
  Destroy(second);
  // With the second context destroyed, the first is the last of the list again and the count drops
  // to 1.
  EXPECT_EQ(pCtxNodeNext(ctx, node()), nullptr);
  EXPECT_EQ(node()->ulContextCount, 1u);
}

// Entering and freeing a handle reach every context of the node, past the array's first growth and
// after a context between others has gone.
TEST_F(D3dHandleTest, AHandleIsReboundAndUnboundInEveryContextOfTheNode) {
  std::vector<D3dContext*> contexts{ctx};
  for (int i = 0; i < 5; ++i) {
    contexts.push_back(Create());
    ASSERT_NE(contexts.back(), nullptr);
  }
  auto walk = [&] {
    std::vector<D3dContext*> seen;
    // Starts at the fixture's context and follows the node's own order, so the result can be
    // compared with the order of creation.
    for (D3dContext* c = ctx; c; c = pCtxNodeNext(c, node())) seen.push_back(c);
    return seen;
  };
  ASSERT_EQ(walk(), contexts);
  DdSurface first(7, kVidTexture), second(7, kVidTexture);
  ASSERT_EQ(Enter(first), S_OK);
  for (D3dContext* c : contexts) vTexSetByHandle(2, 7, c);
  // Index 2 has neighbours on both sides. The contexts after it must still be reached when the
  // handle is entered again and when it is freed.
  Destroy(contexts[2]);
  contexts.erase(contexts.begin() + 2);
  EXPECT_EQ(walk(), contexts);
  ASSERT_EQ(Enter(second), S_OK);
  for (size_t i = 0; i < contexts.size(); ++i) {
    EXPECT_EQ(contexts[i]->aulSampler[2][SS_TEXTURE], reinterpret_cast<ULONG_PTR>(&second.record)) << i;
  }
  vSurfFree(device, node(), 7);
  for (size_t i = 0; i < contexts.size(); ++i) EXPECT_EQ(contexts[i]->aulSampler[2][SS_TEXTURE], 0u) << i;
  // Starts at 1 because index 0 is the fixture's context, which goes with DestroyLocal below.
  for (size_t i = 1; i < contexts.size(); ++i) Destroy(contexts[i]);
  vTexRecordRelease(node(), &first.record);
  vTexRecordRelease(node(), &second.record);
  DestroyLocal();  // before the surfaces go
}

TEST_F(D3dHandleTest, CommandBufferMarksGoToTheChainTop) {
  SurfRecord top{}, level{};
  level.pChainTop = &top;
  ULONG written[4] = {};
  CmdBuf cb{};
  cb.pDev = device;
  cb.ulFence = 0x10005;
  // The list holds a null entry within its count of two, and marking has to step over it.
  SurfRecord* list[] = {&level, nullptr};
  vCmdBufMarkSurfacesUsed(&cb, 2, list);  // an empty buffer marks only the use bit
  EXPECT_EQ(top.ulFence, 0u);
  // The use bit goes to the listed surface itself, while the fence below goes to the top of its
  // chain.
  EXPECT_EQ(level.ulSurfFlags3 & 0x4, 0x4u);
  // One dword written and three of four left: the buffer is no longer empty, so its fence now
  // counts.
  cb.pulCur = written + 1;
  cb.ulLeft = 3;
  cb.Desc.ulSizeDwords = 4;
  vCmdBufMarkSurfacesUsed(&cb, 2, list);
  EXPECT_EQ(top.ulFence, 0x10005u);
  EXPECT_EQ(top.ulSurfFlags & 0x8000, 0x8000u);
  EXPECT_EQ(level.ulFence, 0u);
}

}  // namespace
}  // namespace d3dtest
