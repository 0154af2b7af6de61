// Demonstration step: the 2D display driver loads accel3d and hands over its driver calls.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "core/blt.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "core/surf_create.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "ddi/ddraw_surface.h"
#include "win/status.h"
#include "demo.h"
#include "demo_linear_surfaces.h"
#include "hwl/d3d_caps_request.h"
#include "hwl/dispatch.h"
#include "eng/eng_test.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/packets.h"
#include "sim/fetch_program.h"
#include "hwl6/shaders.h"
#include "hwl8/fetch_program.h"
#include "hwl8/hwl8.h"
#include "hwl6/hwl6.h"
#include "hwl8/settings.h"
#include "mgpu/mgpu.h"
#include "hwl8/queries.h"
#include "hwl/query_ring.h"
#include "d3d/d3d_surfaces.h"
#include "sim/command_processor.h"
#include "swvertex/swv_glue.h"

namespace {

// Looks each of the 11 names up in the loaded image. The result and *missing add up to 11, and the
// step as a whole fails unless *missing is 0.
int countExports(const sim::Accel3dHost& host, int* missing) {
  static const char* const kNames[] = {"GsDrvEnableDriver", "vD3dHslSetDriverCalls", "bD3dHslSetDriverCallsEx",
                                       "bDD4DISPInitDD",    "vDD4DISPSetDDCallBacks", "bDD4DISPEnableDD",
                                       "vDD4DISPDisableDD", "vDD4DISPExitDD",         "dDdHslEscape",
                                       "pDdHslQueryDeviceObject", "VPEAccessCallback"};
  int found = 0;
  *missing = 0;
  for (const char* name : kNames) {
    if (host.Export(name)) {
      ++found;
    } else {
      std::printf("   export missing: %s\n", name);
      ++*missing;
    }
  }
  return found;
}

// Answers that a setting was not found, whatever is asked. printSettingsThatDiffer uses it to
// compute the settings of a device without registry values.
BOOL readNothing(void*, PCSTR, char*, ULONG) { return FALSE; }


// Creates a primary, a back buffer and a texture through the driver's own DirectDraw callbacks,
// prints what each received and destroys them again. It returns before changing the device if the
// image lacks the export that fills the callback tables.
void showSurfaces(const sim::Accel3dHost& host, DeviceRecord* device, HANDLE handle) {
  using SetCallbacks = void(APIENTRY*)(PVOID, DD_CALLBACKS*, DD_SURFACECALLBACKS*);
  auto set = reinterpret_cast<SetCallbacks>(host.Export("vDD4DISPSetDDCallBacks"));
  if (!set) return;
  DD_CALLBACKS dd{};
  DD_SURFACECALLBACKS surf{};
  set(nullptr, &dd, &surf);
  // The whole dispatch table is copied before the linear surface slots are put in and is copied
  // back at the end, because the later steps call the family layer's own slots. A new return
  // between the two would leave the device with the wrong table.
  HwlDispatchTable saved = device->Hwl;
  demo::UseLinearSurfaceSlots(device);
  // The desktop is the display driver's: the memory manager describes where it lies, the main event
  // area its mode (the board's 1920 x 1080 at 32 bits).
  const BYTE* desktop = sim::ActiveAccel3dKernelServices().memory.Desktop();
  DD_DIRECTDRAW_GLOBAL global{handle, 0, 0};
  DDPIXELFORMAT rgb{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  struct Item {
    const char* name;
    ULONG w, h;
    DWORD caps;
  };
  const Item items[] = {{"primary", 1920, 1080, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY},
                        {"back buffer", 1920, 1080, DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER},
                        {"texture", 256, 256, DDSCAPS_TEXTURE}};
  // Zeroed, so that a creation that writes nothing shows as a null record and an address of "none"
  // below.
  DD_SURFACE_GLOBAL g[3]{};
  DD_SURFACE_LOCAL l[3]{};
  for (int i = 0; i < 3; ++i) {
    // The driver reads the size and pixel format from the global part and the capabilities from
    // the local part, so both are filled and linked before the call.
    g[i].wWidth = items[i].w, g[i].wHeight = items[i].h, g[i].ddpfSurface = rgb;
    l[i].lpGbl = &g[i], l[i].ddsCaps.dwCaps = items[i].caps;
    DD_SURFACE_LOCAL* list[1] = {&l[i]};
    DD_CREATESURFACEDATA c{&global, nullptr, list, 1, S_OK, nullptr};
    dd.CreateSurface(&c);
    // Creation leaves the surface's record in dwReserved1. It may be null after a failed creation,
    // which is why each use below tests it.
    const auto* r = reinterpret_cast<const SurfRecord*>(g[i].dwReserved1);
    const char* where = !g[i].fpVidMem                                           ? "none"
                        : g[i].fpVidMem == reinterpret_cast<ULONG_PTR>(desktop) ? "the desktop's memory"
                                                                                : "an allocation of its own";
    std::printf("   %-11s %4lu x %-4lu -> 0x%08lx: pitch %ld, %lu rows, %lu bytes, placement kind %lu, format index %lu%s, "
                "address: %s\n",
                items[i].name, static_cast<unsigned long>(items[i].w), static_cast<unsigned long>(items[i].h),
                static_cast<unsigned long>(c.ddRVal), static_cast<long>(g[i].lPitch),
                static_cast<unsigned long>(r ? r->ulRows : 0), static_cast<unsigned long>(r ? r->ulSize : 0),
                static_cast<unsigned long>(r ? r->ulKind : 0), static_cast<unsigned long>(r ? ulSurfFormatIndex(r) : 0),
                r && (r->ulSurfFlags & SURF_FLAG_BACK_BUFFER) ? ", back buffer of the primary's size" : "", where);
  }
  std::printf("   display format word 0x%lx (desktop 0x%lx); desktop record %s\n",
              static_cast<unsigned long>(device->ulDisplayFormatWord), static_cast<unsigned long>(device->ulDesktopFormatWord),
              device->pSurfDesktopPrimary ? "made" : "not needed on an unrotated display");
  // Goes from the last surface to the first, so the back buffer is destroyed before the primary it
  // belongs to.
  for (int i = 3; i-- > 0;) {
    DD_DESTROYSURFACEDATA d{&global, &l[i], S_OK, nullptr};
    surf.DestroySurface(&d);
  }
  std::printf("   surfaces destroyed; flip-chain back buffers left: %lu\n",
              static_cast<unsigned long>(device->ulFlipChainCount));
  device->Hwl = saved;
}

// The family layer's own layouts (dispatch slot 11): a render target, a depth buffer with stencil and
// a block-compressed texture, laid out through the address library with the board's tiling registers.
void showLayerLayouts(DeviceRecord* device) {
  // A layer without the surface slot has no layout to show.
  if (!device->Hwl.pfnSurfaceCreate) return;
  struct Item {
    const char* name;
    ULONG w, h, caps, format, bpp, pfFlags, fourcc;
  };
  const Item items[] = {
      {"render target", 1920, 1080, DDSCAPS_3DDEVICE, 21, 32, DDPF_RGB | DDPF_ALPHAPIXELS, 0},
      {"depth buffer", 1920, 1080, DDSCAPS_ZBUFFER, 74, 32, DDPF_ZBUFFER | 0x4000, 0},
      {"texture", 256, 256, DDSCAPS_TEXTURE, MakeFourcc('D', 'X', 'T', '5'), 8, DDPF_FOURCC, MakeFourcc('D', 'X', 'T', '5')}};
  for (const Item& it : items) {
    // The layer's surface record is larger than the common one, so storage is sized by cjSurface
    // and rounded up to whole dwords: 10 bytes would take 3. The vector starts at zero, so fields
    // not set below are 0.
    std::vector<ULONG> record(device->Hwl.cjSurface / 4 + 1);
    auto* r = reinterpret_cast<SurfRecord*>(record.data());
    r->cjRecord = device->Hwl.cjSurface;
    r->ulWidth = it.w, r->ulHeight = it.h, r->ulSlices = 1;
    r->ulCaps = it.caps, r->ulFormatCode = it.format, r->ulBpp = it.bpp;
    r->PixelFormat = {sizeof(DDPIXELFORMAT), it.pfFlags, it.fourcc, it.bpp, 0, 0, 0, 0};
    PlacementList list{1, {PLACEMENT_LOCAL}};
    SurfCreateRequest req{};
    req.ulTilingFlags = 0x1 | 0x4;  // 1D and 2D tiling allowed
    // The answer comes back in two places: tile words in the record, pitch, rows, size and
    // alignment in the request. Nothing is allocated for the surface here, so only the record has
    // to go, with its vector.
    const HRESULT hr = device->Hwl.pfnSurfaceCreate(device, r, &list, &req);
    std::printf("   family-%lu %-13s %4lu x %-4lu -> 0x%08lx: tile code %lu, tile word 0x%04lx, swizzle 0x%lx, pitch %lu "
                "(%lu elements), %lu rows, %lu bytes, alignment %lu\n",
                static_cast<unsigned long>(device->ulFamilyCode), it.name, static_cast<unsigned long>(it.w), static_cast<unsigned long>(it.h),
                static_cast<unsigned long>(hr), static_cast<unsigned long>(ulSurfFormatIndex(r)),
                static_cast<unsigned long>(r->ulTileParams), static_cast<unsigned long>(r->ulTileWord),
                static_cast<unsigned long>(req.ulPitch), static_cast<unsigned long>(req.ulPitchPixels),
                static_cast<unsigned long>(req.ulRows), static_cast<unsigned long>(req.ulSize),
                static_cast<unsigned long>(req.ulAlignment));
  }
}

// The packets written since `from`. The blit library pads its batches with type-2 fillers
// (0x80000000): the decode steps over them.
sim::DecodedStream decodeSince(const CmdBuf* cb, size_t& from, size_t* fillers) {
  // ulLeft counts the free dwords, so size less left is the number written: 1000 dwords with 940
  // left means 60 used. A buffer without storage counts as empty.
  const size_t used = cb->Desc.pulStorage ? cb->Desc.ulSizeDwords - cb->ulLeft : 0;
  // A submission in between restarts the buffer, which leaves fewer dwords than the mark. The mark
  // is then lowered in the caller too, so that a difference taken from it cannot wrap.
  if (used < from) from = used;
  sim::DecodedStream d;
  for (size_t at = from; at < used;) {
    // Each round decodes up to the first word that is no packet and keeps what came before it.
    // With the decode at dword 10 and an error offset of 4, the word looked at is 14; if it is a
    // filler, decoding goes on at 15.
    sim::DecodedStream part = sim::DecodePackets(cb->Desc.pulStorage + at, used - at);
    d.packets.insert(d.packets.end(), part.packets.begin(), part.packets.end());
    if (part.error.empty()) break;
    const size_t bad = at + part.errorOffset;
    // Any other undecodable word ends the decode with its error, since the packet boundaries after
    // it are unknown.
    if (cb->Desc.pulStorage[bad] != 0x80000000) {
      d.error = part.error;
      break;
    }
    if (fillers) ++*fillers;
    at = bad + 1;
  }
  return d;
}

// The packets of a command buffer from dword `from` on: a count per packet kind, then each packet when
// there are few.
void printPackets(const CmdBuf* cb, size_t from, const char* what) {
  const size_t used = cb->Desc.pulStorage ? cb->Desc.ulSizeDwords - cb->ulLeft : 0;
  size_t fillers = 0;
  // This has to come before the dword count is printed, because it may lower `from` when the
  // buffer has restarted.
  const sim::DecodedStream d = decodeSince(cb, from, &fillers);
  std::printf("   %s: %zu dwords, %zu packets", what, used - from, d.packets.size());
  if (fillers) std::printf(", %zu fillers", fillers);
  std::printf("%s%s\n", d.error.empty() ? "" : "; ", d.error.c_str());
  if (d.packets.size() <= 24) {
    for (const sim::Packet3& p : d.packets) std::printf("     %s\n", sim::DescribePacket(p).c_str());
    return;
  }
  // A vector rather than a map, so the kinds are listed in the order they first appear in the
  // stream.
  std::vector<std::pair<ULONG, size_t>> kinds;
  for (const sim::Packet3& p : d.packets) {
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == p.opcode; });
    if (it == kinds.end()) kinds.emplace_back(p.opcode, 1);
    else ++it->second;
  }
  for (const auto& k : kinds) std::printf("     opcode 0x%02lX x %zu\n", static_cast<unsigned long>(k.first), k.second);
}

// A vertex declaration of a position, a packed colour and a texture coordinate (slot 64) and the
// fetch program the layer wrote for it, read back word by word; slot 65 frees it.
void showFamily8FetchProgram(DeviceRecord* device, D3dContext* ctx) {
  using DeclOp = HRESULT(APIENTRY*)(D3dContext*, VsDeclObject*);
  // Both slots are required before anything is made, so that what is created can be destroyed.
  if (!device->Hwl.pfnVertexDeclCreate || !device->Hwl.pfnVertexDeclDestroy) return;
  // Sized in 8-byte units, so the declaration and the layer's words after it are aligned for
  // 64-bit fields. The division rounds down, and the extra unit covers the remainder.
  std::vector<ULONGLONG> bytes(device->Hwl.cjVertexDeclHw / 8 + 1);
  auto* decl = reinterpret_cast<VsDeclObject*>(bytes.data());
  // The offsets 0, 12 and 16 follow from the sizes: three floats take 12 bytes and the packed
  // colour 4, which puts the texture coordinate at byte 16.
  const VsElement elements[] = {{0, 0, 2, 0, 0, 0}, {0, 12, 4, 0, 10, 0}, {0, 16, 1, 0, 5, 0}};
  std::memcpy(decl->aElements, elements, sizeof(elements));
  decl->ulElementCount = 3;
  const HRESULT hr = reinterpret_cast<DeclOp>(device->Hwl.pfnVertexDeclCreate)(ctx, decl);
  std::printf("   vertex declaration create (slot 64): 3 elements -> 0x%08lx\n", static_cast<unsigned long>(hr));
  const AllocRecord& code = pHwl8Decl(decl)->Plain.Mem.Alloc;
  // The program is read through the driver's address of its memory, so it needs both a successful
  // creation and a mapped allocation.
  if (hr == S_OK && code.pvDriver) {
    const auto* w = static_cast<const uint32_t*>(code.pvDriver);
    const sim::FetchProgram p = sim::DecodeFetchProgram(std::vector<uint32_t>(w, w + code.ulSize / 4));
    std::printf("   fetch program: %lu bytes at 0x%08lx, %zu control-flow entries%s%s\n",
                static_cast<unsigned long>(code.ulSize), static_cast<unsigned long>(code.ullGpuAddr), p.cf.size(),
                p.error.empty() ? "" : ", ", p.error.c_str());
    for (const sim::CfEntry& e : p.cf) {
      if (e.kind == sim::CfKind::fetch)
        std::printf("     fetch clause at byte %u: %u fetches through the %s cache\n", e.firstByte, e.count,
                    e.cache == 1 ? "texture" : "vertex");
      else if (e.kind == sim::CfKind::ret)
        std::printf("     return\n");
    }
    for (const sim::FetchInstr& f : p.fetches) std::printf("     %s\n", sim::DescribeFetch(f).c_str());
  }
  reinterpret_cast<DeclOp>(device->Hwl.pfnVertexDeclDestroy)(ctx, decl);
}

// A buffer record over an allocation in local video memory, as the front end keeps a vertex or
// index buffer.
struct DemoBuffer {
  BufRecord rec{};
  // Allocates the memory and then fills in the record's sizes and addresses. On failure it returns
  // false with those fields still zero, and Free may still be called because it tests the driver
  // address itself.
  bool Make(DeviceRecord* device, ULONG bytes) {
    AllocRequest memory{};
    memory.ulKindCount = 1;
    memory.aulKind[0] = PLACEMENT_LOCAL;
    memory.ulAlignment = 0x1000;
    memory.ulSize = bytes;
    vAllocCreate(&rec.Alloc, device, &memory);
    if (!rec.Alloc.pvDriver) return false;
    rec.ulPlacement = 1;
    rec.ulSize = rec.ulAllocSize = rec.ulFreeBytes = bytes;
    rec.pvCpu = rec.Alloc.pvDriver;
    // The GPU address is kept in two halves: 0x123456000 would become base 0x23456000 and high
    // part 1.
    rec.ulGpuBase = static_cast<ULONG>(rec.Alloc.ullGpuAddr);
    rec.ulGpuHigh = static_cast<ULONG>(rec.Alloc.ullGpuAddr >> 32);
    rec.hMem = reinterpret_cast<HANDLE>(rec.Alloc.hKmm);
    return true;
  }
  void Free(DeviceRecord* device) {
    if (rec.Alloc.pvDriver) bAllocFree(&rec.Alloc, device, nullptr);
  }
};

// Family 6: an indexed triangle list drawn with compiled programs. A declaration (slot 64), a vs_2_0
// and a ps_2_0 shader (slots 62 and 46) that the layer translates and compiles, a vertex and an index
// buffer in video memory; validation (slot 39) installs the draw table, whose indexed-list entry
// writes the draw packets, read back from the command buffer. The objects stay bound for the query's
// triangle and go with the context.
struct Family6Draw {
  // The storage of the objects the context points to. It has to outlive the function that fills
  // it, because the occlusion query draws with the same bindings.
  std::vector<ULONGLONG> decl, vs, ps;
  // Results start as failures, so that vFreeFamily6Draw calls the destroy slots only for objects
  // whose creation succeeded.
  HRESULT hrDecl = E_FAIL, hrVs = E_FAIL, hrPs = E_FAIL;
  DemoBuffer vb, ib;
};
using DemoObjOp = HRESULT(APIENTRY*)(D3dContext*, PVOID);
using DemoValidate = HRESULT(APIENTRY*)(D3dContext*, ULONG);

// Creates the three objects, fills both buffers, binds everything by writing the context's fields
// and then lets validation choose a draw table. At each early return the caller's vFreeFamily6Draw
// releases what was made so far.
void showFamily6IndexedTriangles(DeviceRecord* device, D3dContext* ctx, Family6Draw* o) {
  const HwlDispatchTable& t = device->Hwl;
  if (device->ulFamilyCode != 6 || !t.pfnVertexDeclCreate || !t.pfnVertexShaderCreate || !t.pfnPixelShaderCreate)
    return;
  // Static, because the shader object keeps a pointer to these words and is still in use after
  // this function returns.
  static const ULONG kVs[] = {0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000, 0x0200001F, 0x8000000A, 0x900F0001,
                              0x02000001, 0xC00F0000, 0x90E40000, 0x02000001, 0xD00F0000, 0x90E40001, 0x0000FFFF};
  static const ULONG kPs[] = {0xFFFF0200, 0x0200001F, 0x80000000, 0x900F0000,
                              0x02000001, 0x800F0800, 0x90E40000, 0x0000FFFF};
  o->decl.assign(t.cjVertexDeclHw / 8 + 1, 0);
  o->vs.assign(t.cjVertexShaderHw / 8 + 1, 0);
  o->ps.assign(t.cjPixelShaderHw / 8 + 1, 0);
  auto* decl = reinterpret_cast<VsDeclObject*>(o->decl.data());
  auto* vs = reinterpret_cast<VsObject*>(o->vs.data());
  auto* ps = reinterpret_cast<PsObject*>(o->ps.data());
  // Two elements at offsets 0 and 12 make a vertex of 16 bytes: three floats and one packed
  // colour. The loop that fills the buffer and the stream's stride have to agree with this.
  const VsElement elements[] = {{0, 0, 2, 0, 0, 0}, {0, 12, 4, 0, 10, 0}};
  std::memcpy(decl->aElements, elements, sizeof(elements));
  decl->ulElementCount = 2;
  vs->pulTokens = const_cast<ULONG*>(kVs), vs->ulTokenBytes = sizeof(kVs), vs->ulVersion = 0x200;
  vs->ulFlags = VS_FLAG_FUNCTION;
  // The two shader records hold their version in different forms: 0x200 for the vertex shader, and
  // the whole first token, 0xFFFF0200, for the pixel shader.
  ps->pulTokens = const_cast<ULONG*>(kPs), ps->ulTokenBytes = sizeof(kPs), ps->ulVersion = kPs[0];
  o->hrDecl = reinterpret_cast<DemoObjOp>(t.pfnVertexDeclCreate)(ctx, decl);
  o->hrVs = reinterpret_cast<DemoObjOp>(t.pfnVertexShaderCreate)(ctx, vs);
  o->hrPs = reinterpret_cast<DemoObjOp>(t.pfnPixelShaderCreate)(ctx, ps);
  const Hwl6Program& vp = pHwl6Vs(vs)->Program;
  const Hwl6Program& pp = pHwl6Ps(ps)->Base.Program;
  std::printf("   family-6 declaration (slot 64) -> 0x%08lx; vs_2_0 (slot 62) -> 0x%08lx: %lu bytes of code at 0x%08lx; "
              "ps_2_0 (slot 46) -> 0x%08lx: %lu bytes of code at 0x%08lx\n",
              static_cast<unsigned long>(o->hrDecl), static_cast<unsigned long>(o->hrVs),
              static_cast<unsigned long>(vp.ulCodeBytes), static_cast<unsigned long>(vp.Mem.Alloc.ullGpuAddr),
              static_cast<unsigned long>(o->hrPs), static_cast<unsigned long>(pp.ulCodeBytes),
              static_cast<unsigned long>(pp.Mem.Alloc.ullGpuAddr));
  // The buffers are made only once all three objects exist, and the index buffer only after the
  // vertex buffer.
  if (o->hrDecl != S_OK || o->hrVs != S_OK || o->hrPs != S_OK || !o->vb.Make(device, 0x1000) ||
      !o->ib.Make(device, 0x1000))
    return;
  const float vertices[3][3] = {{-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}};
  const ULONG colour = 0xFF204060;
  for (int i = 0; i < 3; ++i) {
    // Vertex i starts at byte 16 * i, so the third one starts at 32 with its colour at 44.
    BYTE* at = static_cast<BYTE*>(o->vb.rec.pvCpu) + 16 * i;
    std::memcpy(at, vertices[i], 12);
    std::memcpy(at + 12, &colour, 4);
  }
  const USHORT indices[3] = {0, 1, 2};
  std::memcpy(o->ib.rec.pvCpu, indices, sizeof(indices));
  ctx->Vs.pCurrentDecl = decl;
  ctx->Vs.pCurrentProgram = vs;
  ctx->pCurrentPixelShader = ps;
  D3dStreamRecord& s0 = ctx->aStreams[0];
  s0.pBuffer = &o->vb.rec;
  // The vertices lie 16 bytes apart, which is 4 dwords.
  s0.ulStride = 4;
  s0.ulDivider = 1;
  s0.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
  ctx->ulStreamsUsed = 1, ctx->ulStreamMask = 1;
  ctx->Index.pBuffer = &o->ib.rec, ctx->Index.ulStride = 2, ctx->Index.ulOffset = 0;
  ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU;
  // Writing the fields directly records no change, so the dirty bits are set by hand; they tell
  // the validation below what has to be written.
  ctx->ulDirtyB |= 0x40000;           // the pixel shader
  ctx->ulDirtyA |= 0x20000 | 0x8000;  // streams and the vertex program
  const CmdBuf* cb = ctx->pCmdBuf;
  // The number of dwords in use before the call, so that only what validation adds is printed.
  size_t mark = cb->Desc.ulSizeDwords - cb->ulLeft;
  reinterpret_cast<DemoValidate>(t.pfnValidateState)(ctx, 0);
  printPackets(cb, mark, "validation with the shaders, declaration and buffers bound");
  const PFN_D3D_DRAW* table = ctx->pDrawTable;
  // The table counts as the null table when all 12 entries are the same function; one that differs
  // is enough to make it a drawing table.
  bool nullTable = table != nullptr;
  for (int i = 1; nullTable && i < 12; ++i) nullTable = table[i] == table[0];
  // Kinds 0 and 3 share the emitter that reads an index buffer; kind 2 generates its indices.
  const bool fromBuffer = table && table[0] == table[3] && table[0] != table[2];
  std::printf("   draw table chosen by the layer: %s\n",
              !table      ? "none"
              : nullTable ? "the null table (no draw packets)"
              : fromBuffer ? "a drawing table, indexed lists read from the index buffer"
                           : "a drawing table, indices copied into the command buffer");
  if (!table || nullTable) return;
  // A fresh mark keeps the validation packets out of the draw's listing.
  mark = cb->Desc.ulSizeDwords - cb->ulLeft;
  table[0](ctx, 0, 1, 0);
  std::printf("   indexed triangle list (draw kind 0): one triangle, index buffer at 0x%08lx, vertex buffer at 0x%08lx\n",
              static_cast<unsigned long>(o->ib.rec.ulGpuBase), static_cast<unsigned long>(o->vb.rec.ulGpuBase));
  printPackets(cb, mark, "the draw");
}

void vFreeFamily6Draw(DeviceRecord* device, D3dContext* ctx, Family6Draw* o) {
  // An empty declaration means that the family-6 step never started: nothing was bound, and there
  // is nothing to free.
  if (o->decl.empty()) return;
  const HwlDispatchTable& t = device->Hwl;
  // The context lets go of the objects first, so that it holds no pointer to one that is being
  // destroyed. The buffers go last, after the programs that were used with them.
  ctx->Vs.pCurrentDecl = nullptr;
  ctx->Vs.pCurrentProgram = nullptr;
  ctx->pCurrentPixelShader = nullptr;
  ctx->aStreams[0] = {};
  ctx->ulStreamsUsed = 0, ctx->ulStreamMask = 0;
  ctx->Index.pBuffer = nullptr;
  ctx->ulDrawSources = 0;
  if (o->hrPs == S_OK) reinterpret_cast<DemoObjOp>(t.pfnPixelShaderDestroy)(ctx, o->ps.data());
  if (o->hrVs == S_OK) reinterpret_cast<DemoObjOp>(t.pfnVertexShaderDestroy)(ctx, o->vs.data());
  if (o->hrDecl == S_OK) reinterpret_cast<DemoObjOp>(t.pfnVertexDeclDestroy)(ctx, o->decl.data());
  o->vb.Free(device);
  o->ib.Free(device);
}

// A texture bound to stage 0 for the query's triangle: a laid-out 64 x 64 surface whose resource
// words slot 35 builds, written by the next validation. Nothing when the family has no slot 35.
struct DemoTexture {
  std::vector<ULONG> record, texture;
  SurfRecord* s = nullptr;
};
// Lays the surface out, gives it memory, builds its resource words and binds it, in that order,
// since each part needs the one before. After a false result the caller still has to call
// vUnbindDemoTexture, because memory may already have been allocated.
bool bBindDemoTexture(DeviceRecord* device, D3dContext* ctx, DemoTexture* t) {
  using BuildOp = HRESULT(APIENTRY*)(PVOID, SurfRecord*);
  const HwlDispatchTable& table = device->Hwl;
  // The texture storage below is used as a TexRecord, so a layer that states a smaller size is
  // turned away.
  if (!table.pfnBuildTextureDesc || !table.pfnSurfaceCreate || table.cjTextureHw < sizeof(TexRecord)) return false;
  t->record.assign(table.cjSurface / 4 + 1, 0);
  t->texture.assign(table.cjTextureHw / 4 + 1, 0);
  SurfRecord* r = t->s = reinterpret_cast<SurfRecord*>(t->record.data());
  r->cjRecord = table.cjSurface;
  r->ulWidth = r->ulHeight = 64, r->ulSlices = 1;
  r->ulCaps = DDSCAPS_TEXTURE, r->ulFormatCode = 21, r->ulBpp = 32;
  r->PixelFormat = {sizeof(DDPIXELFORMAT), DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
  PlacementList list{1, {PLACEMENT_LOCAL}};
  SurfCreateRequest req{};
  req.ulTilingFlags = 0x1;
  if (table.pfnSurfaceCreate(device, r, &list, &req) != S_OK) return false;
  // The layout comes back in the request, while slot 35 is given only the record, so the values
  // are copied across before it is called.
  r->ulPitchPixels = req.ulPitchPixels, r->ulRows = req.ulRows, r->ulSize = req.ulSize, r->ulPitch = req.ulPitch;
  AllocRequest memory{};
  memory.ulKindCount = 1;
  memory.aulKind[0] = PLACEMENT_LOCAL;
  // A layout that names no alignment or size gets 4096-byte alignment and 64 * 64 * 4 = 16384
  // bytes, enough for the pixels at 32 bits each.
  memory.ulAlignment = req.ulAlignment ? req.ulAlignment : 0x1000;
  memory.ulSize = req.ulSize ? req.ulSize : 64 * 64 * 4;
  vAllocCreate(&r->Alloc, device, &memory);
  r->ullSurfGpuAddr = r->Alloc.ullGpuAddr;
  auto* tex = reinterpret_cast<TexRecord*>(t->texture.data());
  tex->ulLevelCount = 1;
  // The texture record hangs on the surface record, which is the only object handed to slot 35.
  r->pTexRecord = tex;
  const HRESULT built = reinterpret_cast<BuildOp>(table.pfnBuildTextureDesc)(nullptr, r);
  std::printf("   64 x 64 texture laid out, resource words by slot 35 -> 0x%08lx\n", static_cast<unsigned long>(built));
  if (built != S_OK) return false;
  // The stage's texture state is a plain number that holds the address of the surface record, so
  // the record must stay in place until vUnbindDemoTexture clears the word.
  ctx->aulSampler[0][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r));
  ctx->aulSamplerDirty[0] |= 0x1 | 0x4 | 0x8;  // texture, address modes, filters
  ctx->ulSamplerDirtyMask |= 1;
  const CmdBuf* cb = ctx->pCmdBuf;
  const size_t mark = cb->Desc.ulSizeDwords - cb->ulLeft;
  reinterpret_cast<HRESULT(APIENTRY*)(D3dContext*, ULONG)>(table.pfnValidateState)(ctx, 0);
  printPackets(cb, mark, "validation with the texture on stage 0");
  return true;
}
void vUnbindDemoTexture(DeviceRecord* device, D3dContext* ctx, DemoTexture* t) {
  // The pointer is set before the layout is asked for, so null means that the bind stopped at its
  // first check. Otherwise the stage is cleared before the memory behind it is freed.
  if (!t->s) return;
  ctx->aulSampler[0][SS_TEXTURE] = 0;
  if (t->s->Alloc.pvDriver) bAllocFree(&t->s->Alloc, device, nullptr);
  t->s->pTexRecord = nullptr;
}

// An occlusion query around a draw (slots 57 to 60): the command processor writes each render
// backend's count into the query's results when it consumes the count events, as the GPU would.
// Family 6 draws the triangle with a texture on stage 0.
void showOcclusionQuery(DeviceRecord* device, D3dContext* ctx) {
  using QueryOp = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*);
  using QueryIssue = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*, ULONG);
  const HwlDispatchTable& t = device->Hwl;
  // The query's storage is used through the layer's own query state, so a size below
  // HWL_QUERY_BYTES is refused along with missing slots.
  if (!t.pfnQueryCreate || !t.pfnQueryIssue || !t.pfnQueryGetData || !t.pfnQueryDestroy || t.cjQuery < HWL_QUERY_BYTES)
    return;
  if (device->ulFamilyCode == 8) {
    // The device core does not yet read the adapter's configuration override, which names the render
    // backends the occlusion counts come from: the board's two are given to the layer as slot 2 would.
    auto* priv = static_cast<Hwl8Private*>(device->pHwlPrivate);
    // Only a zero word is filled in, so a configuration the device already has is kept.
    if (priv && !priv->ulAdapterCfgA) {
      priv->ulAdapterCfgA = 2;
      std::printf("   adapter configuration override (as slot 2 copies it): 2 render backends\n");
    }
  }
  DemoTexture texture;
  // The && keeps the bind from being tried on other families; the texture then stays empty, and
  // unbinding it does nothing.
  const bool textured = device->ulFamilyCode == 6 && bBindDemoTexture(device, ctx, &texture);
  std::vector<ULONGLONG> bytes(t.cjQuery / 8 + 1);
  auto* q = reinterpret_cast<D3dQuery*>(bytes.data());
  q->cjRecord = t.cjQuery;
  q->ulType = 9;
  const HRESULT hr = reinterpret_cast<QueryOp>(t.pfnQueryCreate)(ctx, q);
  // The layer's state lies inside the query's own storage, so it is valid as long as the local
  // vector is.
  HwlQueryState* st = pHwlQueryState(q);
  std::printf("   occlusion query create (slot 57) -> 0x%08lx: %lu-byte slots, results of %lu bytes at 0x%08lx\n",
              static_cast<unsigned long>(hr), static_cast<unsigned long>(st->ulSlotBytes),
              static_cast<unsigned long>(st->Results.ulSize), static_cast<unsigned long>(st->Results.ullGpuAddr));
  if (hr != S_OK) {
    vUnbindDemoTexture(device, ctx, &texture);
    return;
  }
  sim::CommandProcessor& processor = sim::ActiveCommandProcessor();
  const AllocRecord* r = &st->Results;
  // Gives the simulated processor access to the results buffer alone: an address inside it becomes
  // the driver's address at the same offset, anything else becomes null. With results at 0x1000,
  // address 0x1010 maps to byte 0x10. The function holds a pointer into local storage, so it is
  // taken away again before returning.
  processor.SetMemory([r](ULONGLONG a, ULONG n) -> void* {
    if (!r->pvDriver || a < r->ullGpuAddr || a + n > r->ullGpuAddr + r->ulSize) return nullptr;
    return static_cast<BYTE*>(r->pvDriver) + (a - r->ullGpuAddr);
  });
  // Samples that pass the depth test, as each render backend counts them during the draw.
  std::vector<ULONGLONG> counts(st->ulSlotBytes / 16);
  // There is one count for every 16 bytes of a slot, so a 32-byte slot gives two render backends
  // with 100 and 110 samples. Unequal counts show in the total whether each backend was read.
  for (size_t b = 0; b < counts.size(); ++b) counts[b] = 100 + 10 * b;
  processor.SetOcclusionCounts(counts);
  // The processor's write counter is not reset here, so the number printed later is the difference
  // from this value.
  const size_t writes = processor.MemoryWrites();
  // Issue flag 2 begins the query and flag 1 ends it. The triangle has to be drawn between the two
  // for its samples to fall inside the query.
  reinterpret_cast<QueryIssue>(t.pfnQueryIssue)(ctx, q, 2);
  if (ctx->pDrawTable) ctx->pDrawTable[4](ctx, 4, 1, 3);  // one triangle
  reinterpret_cast<QueryIssue>(t.pfnQueryIssue)(ctx, q, 1);
  std::printf("   query begin (slot 59), one %striangle, query end (slot 59): issue fence %lu\n",
              textured ? "textured " : "", static_cast<unsigned long>(q->ulIssuedFence));
  HRESULT ready = 0;
  // A positive result means ready, so zero and failure codes both lead to another try. The limit
  // of four keeps a query that never completes from holding up the demonstration.
  for (int poll = 0; poll < 4 && ready <= 0; ++poll) ready = reinterpret_cast<QueryOp>(t.pfnQueryGetData)(ctx, q);
  ULONG passed = 0;
  std::memcpy(&passed, q->abResult, sizeof(passed));
  std::printf("   occlusion query get data (slot 60) -> %s: %lu samples passed (%zu render backends, %zu counts "
              "written by the command processor)\n",
              ready > 0 ? "ready" : "not ready", static_cast<unsigned long>(passed), counts.size(),
              processor.MemoryWrites() - writes);
  reinterpret_cast<QueryOp>(t.pfnQueryDestroy)(ctx, q);
  processor.SetMemory(nullptr);
  processor.SetOcclusionCounts({});
  vUnbindDemoTexture(device, ctx, &texture);
}

// A two-GPU alternate-frame present on the family-8 layer: GPU 1 signals its frame done, GPU 0 waits
// for it (slots 79 and 80), and the frame markers of the frames on GPU 1 and GPU 0 (slot 85). The
// device's multi-GPU words are set for the present and put back after it.
void showAlternateFramePresent(DeviceRecord* device) {
  // All checks are made before the first change, so an early return leaves the device as it was.
  if (device->ulFamilyCode != 8 || !pHwl8Settings(device)) return;
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  if (!cb) return;
  Hwl8Settings* tail = pHwl8Settings(device->pSettings);
  // Every device word set below is saved first and put back at the end; a word added to the setup
  // needs the same treatment.
  const ULONG gemel = tail->ulGemelEnable, gpus = device->ulGpuCount, afr = device->ulAfrMode;
  const ULONG slots = device->ulFrameSlots, frame = device->ulFrameIndex;
  const ULONG masks[2] = {device->aulFrameMask[0], device->aulFrameMask[1]};
  const MgpuSyncState sync = device->MgpuSync;
  tail->ulGemelEnable = 1;
  device->ulGpuCount = 2;
  device->ulAfrMode = 1;
  device->ulFrameSlots = 2;
  // One bit per GPU: frame slot 0 belongs to GPU 0 (mask 1) and slot 1 to GPU 1 (mask 2). The
  // marker mask 3 names both.
  device->aulFrameMask[0] = 1, device->aulFrameMask[1] = 2;
  device->MgpuSync.ulMarkerGpuMask = 3;
  // The marker address and the handle are fixed numbers; no memory is allocated for them here.
  device->MgpuSync.ullMarkerBase = 0x00A00000;
  device->MgpuSync.hMarkerAlloc = 0x77;
  using SignalSlot = HRESULT(APIENTRY*)(DeviceRecord*, const MgpuSignalRequest*);
  using WaitSlot = HRESULT(APIENTRY*)(DeviceRecord*, const MgpuWaitRequest*);
  using MarkSlot = HRESULT(APIENTRY*)(DeviceRecord*);
  // The signal and the wait name the same handle and the same address 0x00A00100, which is what
  // ties GPU 0's wait to GPU 1's signal.
  const MgpuSignalRequest signal{1, 1, 0x77, 0, {0x00A00100, 0}, 0};
  const MgpuWaitRequest wait{1, 0, 0x77, 0, {0x00A00100, 0}};
  // Sends off what earlier steps left, so that the buffer starts again at its first dword and the
  // listing from 0 shows only this sequence.
  vCmdBufSubmitCurrent(cb);
  reinterpret_cast<SignalSlot>(device->Hwl.pfnMgpuSignal)(device, &signal);
  reinterpret_cast<WaitSlot>(device->Hwl.pfnMgpuWait)(device, &wait);
  device->ulFrameIndex = 1;
  reinterpret_cast<MarkSlot>(device->Hwl.pfnMgpuFlipMark)(device);
  printPackets(cb, 0, "two-GPU alternate frame: GPU 1 signals, GPU 0 waits, frame on GPU 1 marks word 0");
  device->ulFrameIndex = 0;
  // The mark for GPU 0 submits the buffer, so its packets cannot be listed afterwards as the first
  // mark's were. The growth of the submission counter is shown instead.
  const ULONG submits = device->CmdBufs.ulSubmitCount;
  reinterpret_cast<MarkSlot>(device->Hwl.pfnMgpuFlipMark)(device);
  std::printf("   frame on GPU 0: word 0 released and the buffer submitted (%lu submission)\n",
              static_cast<unsigned long>(device->CmdBufs.ulSubmitCount - submits));
  tail->ulGemelEnable = gemel;
  device->ulGpuCount = gpus, device->ulAfrMode = afr;
  device->ulFrameSlots = slots, device->ulFrameIndex = frame;
  device->aulFrameMask[0] = masks[0], device->aulFrameMask[1] = masks[1];
  device->MgpuSync = sync;
}


// A Direct3D context's hardware state (slots 36, 39 and 38) on either family: the first buffer gets
// the preamble and the whole state at creation, the re-emit of a forced validation, then one
// validation of a depth and line change, and an occlusion query around a draw. Family 8 also shows a
// fetch program (slot 64).
void showContext(DeviceRecord* device) {
  // Needs a layer with context slots and a current command buffer, since everything below is read
  // back from that buffer.
  if (!device->Hwl.pfnContextCreate || !device->Hwl.pfnValidateState || !device->CmdBufs.pCmdBufCur) return;
  const unsigned long family = device->ulFamilyCode;
  using CtxOp = HRESULT(APIENTRY*)(D3dContext*);
  using Validate = HRESULT(APIENTRY*)(D3dContext*, ULONG);
  // The context starts as zeros, and only the device and the command buffer are set before
  // creation, as the layer reaches both through it.
  std::vector<ULONG> record(sizeof(D3dContext) / 4);
  auto* ctx = reinterpret_cast<D3dContext*>(record.data());
  ctx->pDevice = device;
  ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
  const CmdBuf* cb = ctx->pCmdBuf;
  // Taken before creation, because the create slot already writes the preamble and the initial
  // state.
  const size_t start = cb->Desc.ulSizeDwords - cb->ulLeft;
  // Declared outside the block, so that it can be released even when creation failed; it is then
  // empty and the release does nothing.
  Family6Draw draw6;
  const HRESULT hr = reinterpret_cast<CtxOp>(device->Hwl.pfnContextCreate)(ctx);
  std::printf("   family-%lu context create (slot 36) -> 0x%08lx, state block %s\n", family,
              static_cast<unsigned long>(hr), ctx->pHwlState ? "made" : "none");
  if (hr == S_OK) {
    printPackets(cb, start, "preamble and initial state");
    auto validate = reinterpret_cast<Validate>(device->Hwl.pfnValidateState);
    size_t mark = cb->Desc.ulSizeDwords - cb->ulLeft;
    validate(ctx, 1);
    printPackets(cb, mark, "forced validation (re-emit)");
    mark = cb->Desc.ulSizeDwords - cb->ulLeft;
    // Assigned rather than added, so that these two groups are the only ones marked in this dirty
    // word and the listing stays small.
    ctx->ulDirtyB = 0x4040;  // depth control and line control
    validate(ctx, 0);
    printPackets(cb, mark, "validation of a depth and line change");
    if (family == 8) showFamily8FetchProgram(device, ctx);
    // Comes before the occlusion query, which draws through the table chosen here and with the
    // objects bound here.
    if (family == 6) showFamily6IndexedTriangles(device, ctx, &draw6);
    showOcclusionQuery(device, ctx);
  }
  // The destroy slots take the context, so the draw's objects have to go before the context itself
  // does.
  vFreeFamily6Draw(device, ctx, &draw6);
  if (ctx->pHwlState) {
    const HRESULT d = reinterpret_cast<CtxOp>(device->Hwl.pfnContextDestroy)(ctx);
    std::printf("   context destroy (slot 38) -> 0x%08lx\n", static_cast<unsigned long>(d));
  }
  // The compile slots' IL buffers are the front end's to free.
  for (IlTokenBuffer& b : ctx->aIlBuffers)
    if (b.pBegin) EngFreeMem(b.pBegin);
}

// A Direct3D context made through the front end with "SoftVAPEnable" 2: its software vertex engine, the
// processor mask it was made for, its batch-processor table and the routines generated at creation.
void showSoftwareVertexEngine(DeviceRecord* device) {
  const D3dHalCallbacks& cb = device->D3d.Callbacks;
  if (!cb.ContextCreate || !cb.ContextDestroy || !device->pSettings) return;
  // A reference to the device's own setting: the value has to be 2 when the context is created,
  // and it is put back at the end for whatever runs next.
  ULONG& enable = device->pSettings->aulWord[SET_SoftVAPEnable];
  const ULONG saved = enable;
  enable = 2;
  // The layer keeps its own words after the common record (the colour target's register images
  // among them), so the target takes the layer's whole surface size, as the device core's do.
  alignas(8) BYTE targetBytes[HWL8_SURFACE_BYTES > HWL6_SURFACE_BYTES ? HWL8_SURFACE_BYTES : HWL6_SURFACE_BYTES] = {};
  SurfRecord& target = *new (targetBytes) SurfRecord{};
  target.ulHandle = 1;
  target.ulWidth = 640;
  target.ulHeight = 480;
  DD_SURFACE_GLOBAL targetGlobal{};
  // The front end finds a surface's record through dwReserved1 of its global part, so the
  // hand-made target is linked in the same way.
  targetGlobal.dwReserved1 = reinterpret_cast<ULONG_PTR>(&target);
  DD_SURFACE_LOCAL targetLocal{};
  targetLocal.lpGbl = &targetGlobal;
  DD_DIRECTDRAW_GLOBAL ddGlobal{reinterpret_cast<PVOID>(0x2D00), 0, 0};
  DD_DIRECTDRAW_LOCAL ddLocal{&ddGlobal, 0};
  // Counted before the context is made, so that the last line can show what creation and
  // destruction together left behind.
  const size_t live = EngTestLiveAllocations(MakePoolTag("DZYN"));
  // The result is preset to E_FAIL, so a callback that does not write one is printed as a failure.
  ContextCreateData create{&ddLocal, &targetLocal, nullptr, 1, 5, E_FAIL};
  cb.ContextCreate(&create);
  auto* ctx = reinterpret_cast<D3dContext*>(create.dwhContext);
  std::printf("   Direct3D context with SoftVAPEnable 2 -> result 0x%08lx, context %s\n",
              static_cast<unsigned long>(create.ddrval), ctx ? "made" : "none");
  // Guarded twice: there may be no context, and a context may have no vertex pipeline or engine.
  // Each case has its own outcome below.
  const auto* p = ctx ? static_cast<const SwvPipeline*>(ctx->pSwvPipeline) : nullptr;
  if (p && p->pEngine) {
    const SwvExecContext& e = p->pEngine->execContext;
    unsigned routines = 0;
    // A negative offset marks a routine that was not generated, so only offsets from 0 up are
    // counted.
    for (LONG l : e.alRoutineOffsets) routines += l >= 0;
    std::printf("     software vertex engine: CPU mask 0x%lx (type %lu), enable bits 0x%lx, batch table %s, "
                "%u pre-generated routines in %lu bytes, %lu worker copies\n",
                static_cast<unsigned long>(p->ulCpuCaps), static_cast<unsigned long>(p->ulCpuType),
                static_cast<unsigned long>(p->flFlags & 0xFF), e.pBatchTable ? e.pBatchTable->pszName : "none",
                routines, static_cast<unsigned long>(e.routineCode.cjUsed), static_cast<unsigned long>(e.ulCopies));
  } else if (ctx) {
    std::printf("     no software vertex engine (processor mask 0 or creation refused)\n");
  }
  if (ctx) {
    ContextDestroyData destroy{create.dwhContext, E_FAIL};
    cb.ContextDestroy(&destroy);
    // The surface handles the context's process was given go with its DirectDraw local.
    DD_DESTROYDDLOCALDATA local{0, &ddLocal, E_FAIL};
    // Runs after the context is destroyed and before the allocations are counted, so the handles
    // it releases do not show up as held.
    DdDestroyDDLocal(&local);
    std::printf("     context destroy -> 0x%08lx, DirectDraw local destroyed -> 0x%08lx, kernel allocations "
                "held since the context was made: %ld\n",
                static_cast<unsigned long>(destroy.ddrval), static_cast<unsigned long>(local.ddRVal),
                static_cast<long>(EngTestLiveAllocations(MakePoolTag("DZYN"))) - static_cast<long>(live));
  }
  enable = saved;
}

// The quad the family-6 blit library drew, read back from the vertex constants it wrote (four corners
// of x, y, colour word and w): its first and third corners.
void printLibraryQuad(const CmdBuf* cb, size_t from) {
  // Nothing is printed if no matching packet turns up, for instance when the buffer was submitted
  // in between.
  const sim::DecodedStream d = decodeSince(cb, from, nullptr);
  for (const sim::Packet3& p : d.packets) {
    // The corners follow the first payload dword, so three corners of four words need 1 + 12 = 13
    // dwords. Only the first such packet is shown.
    if (p.opcode != 0x6A || p.payload.size() < 13) continue;
    float corner[12];
    // The words are copied as floats, so index 8 is the x of the third corner, opposite the first.
    // The colour is taken from the payload instead, because it is a bit pattern and not a number.
    std::memcpy(corner, &p.payload[1], sizeof(corner));
    std::printf("     the library's quad: (%g, %g)-(%g, %g), colour word 0x%08lx\n", corner[0], corner[1], corner[8],
                corner[9], static_cast<unsigned long>(p.payload[3]));
    return;
  }
}

// Family-6 fill, blit, Clear and flip (slots 16, 20, 44 and 22) on a laid-out render target: each
// request as the slot got it, what the blit library drew for it and what each wrote into the command
// buffer.
void showFamily6Operations(DeviceRecord* device) {
  // The steps share two surfaces: the fill colours the first, the blit copies from it to the
  // second, and the second is then cleared and flipped to. Changing their order changes what the
  // later ones work on.
  if (device->ulFamilyCode != 6 || !device->Hwl.pfnColorFill || !device->CmdBufs.pCmdBufCur) return;
  using CtxOp = HRESULT(APIENTRY*)(D3dContext*);
  using ClearOp = HRESULT(APIENTRY*)(D3dContext*, ULONG, ULONG, FLOAT, ULONG, const RECTL*, ULONG);
  std::vector<ULONG> a(device->Hwl.cjSurface / 4 + 1), b(device->Hwl.cjSurface / 4 + 1);
  SurfRecord* surfs[2] = {reinterpret_cast<SurfRecord*>(a.data()), reinterpret_cast<SurfRecord*>(b.data())};
  for (SurfRecord* r : surfs) {
    r->cjRecord = device->Hwl.cjSurface;
    r->ulWidth = 640, r->ulHeight = 480, r->ulSlices = 1;
    r->ulCaps = DDSCAPS_3DDEVICE, r->ulFormatCode = 21, r->ulBpp = 32;
    r->PixelFormat = {sizeof(DDPIXELFORMAT), DDPF_RGB | DDPF_ALPHAPIXELS, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    PlacementList list{1, {PLACEMENT_LOCAL}};
    SurfCreateRequest req{};
    req.ulTilingFlags = 0x1 | 0x4;
    device->Hwl.pfnSurfaceCreate(device, r, &list, &req);
    // As with the texture, the layout is returned in the request and has to be copied, because the
    // operations below are given only the surface record.
    r->ulPitchPixels = req.ulPitchPixels, r->ulRows = req.ulRows, r->ulSize = req.ulSize, r->ulPitch = req.ulPitch;
    AllocRequest memory{};
    memory.ulKindCount = 1;
    memory.aulKind[0] = PLACEMENT_LOCAL;
    memory.ulAlignment = req.ulAlignment ? req.ulAlignment : 0x1000;
    memory.ulSize = req.ulSize;
    vAllocCreate(&r->Alloc, device, &memory);
    // The surface carries its own copy of the GPU address, which has to be set once the memory
    // exists.
    r->ullSurfGpuAddr = r->Alloc.ullGpuAddr;
  }
  const CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  // A submitted buffer starts again from its first dword when the next operation writes.
  auto mark = [&] { return cb->pulCur ? static_cast<size_t>(cb->Desc.ulSizeDwords - cb->ulLeft) : size_t{0}; };
  size_t at = mark();
  DdFillRequest fill{};
  fill.ulFlags = 1;  // the colour as it stands
  fill.rect = {0, 0, 640, 480};
  fill.pDst = surfs[0];
  fill.ulColour = 0xFF204060;
  HRESULT hr = device->Hwl.pfnColorFill(device, &fill);
  std::printf("   family-6 colour fill (slot 16) of (0, 0)-(640, 480) with 0x%08lx -> 0x%08lx\n",
              static_cast<unsigned long>(fill.ulColour), static_cast<unsigned long>(hr));
  printLibraryQuad(cb, at);
  printPackets(cb, at, "fill");
  at = mark();
  DdRectRequest blt{};
  // Equal rectangles make this a plain copy without stretching, and they cover one quarter of each
  // 640 x 480 surface.
  blt.rSrc = blt.rDst = {0, 0, 320, 240};
  blt.ulSrcWidth = blt.ulDstWidth = 640, blt.ulSrcHeight = blt.ulDstHeight = 480;
  // 0xCC0020 is the Windows code SRCCOPY, which writes the source pixels unchanged.
  blt.ulRop = 0xCC0020;
  blt.pSrc = surfs[0], blt.pDst = surfs[1];
  hr = device->Hwl.pfnBlt(device, &blt);
  std::printf("   family-6 blit (slot 20) of (0, 0)-(320, 240), raster operation 0x%06lx -> 0x%08lx\n",
              static_cast<unsigned long>(blt.ulRop), static_cast<unsigned long>(hr));
  printLibraryQuad(cb, at);
  printPackets(cb, at, "blit");
  // Fill and blit take the device, but Clear takes a context, so one is made here just for it.
  std::vector<ULONG> record(sizeof(D3dContext) / 4);
  auto* ctx = reinterpret_cast<D3dContext*>(record.data());
  ctx->pDevice = device;
  ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
  hr = reinterpret_cast<CtxOp>(device->Hwl.pfnContextCreate)(ctx);
  std::printf("   family-6 context create (slot 36) -> 0x%08lx\n", static_cast<unsigned long>(hr));
  // Set by hand, since no front end binds a render target for this context.
  ctx->apTarget[0] = surfs[1];
  at = mark();
  const RECTL whole{0, 0, 640, 480};
  hr = reinterpret_cast<ClearOp>(device->Hwl.pfnClear)(ctx, 1, 0xFF000000, 1.0f, 0, &whole, 1);
  std::printf("   family-6 Clear (slot 44) of (0, 0)-(640, 480) with 0xff000000 (allocation %lu x %lu) -> 0x%08lx\n",
              static_cast<unsigned long>(surfs[1]->ulPitchPixels), static_cast<unsigned long>(surfs[1]->ulRows),
              static_cast<unsigned long>(hr));
  printLibraryQuad(cb, at);  // a whole clear reaches the library over the allocated size
  printPackets(cb, at, "Clear");
  // The flip both ways: with register access as register writes in the stream, without it posted
  // through the mapped register window. The first flip of a head kicks the buffers before its mode
  // switch: the second one is shown.
  const ULONG byEscape = device->ulForceReadRegByEscape;
  device->ulForceReadRegByEscape = 0;
  device->Hwl.pfnFlip(device, surfs[1], 1, 0);
  at = mark();
  hr = device->Hwl.pfnFlip(device, surfs[1], 1, 0);
  // Can be lower than the mark if the flip submitted the buffer. The count is then printed as 0,
  // and both loops below do nothing.
  const size_t used = mark();
  std::printf("   family-6 second flip of head 0 (slot 22) -> 0x%08lx, %zu dwords:", static_cast<unsigned long>(hr),
              used > at ? used - at : 0);
  // At most 40 dwords are dumped, however long the flip's stream is.
  for (size_t i = at; i < used && i < at + 40; ++i)
    std::printf(" %08lx", static_cast<unsigned long>(cb->Desc.pulStorage[i]));
  std::printf("\n");
  // The surface syncs are type-3 packets; the display registers are type-0 (register, value) pairs.
  std::printf("   flip register writes:");
  for (size_t i = at; i + 1 < used;) {
    const ULONG w = cb->Desc.pulStorage[i];
    if ((w >> 30) == 3) {
      // The count field of a type-3 header is one less than the payload length, so the packet
      // takes count + 2 dwords with its header. For 0xC0012800 the count is 1 and the step is 3.
      i += ((w >> 16) & 0x3FFF) + 2;
      continue;
    }
    // Each remaining header stands for a single register with its value in the next dword, which
    // is why the loop also stops when only one dword is left.
    std::printf(" 0x%04lx = 0x%08lx", static_cast<unsigned long>(w), static_cast<unsigned long>(cb->Desc.pulStorage[i + 1]));
    i += 2;
  }
  std::printf("\n");
  device->ulForceReadRegByEscape = 1;
  hr = device->Hwl.pfnFlip(device, surfs[1], 1, 1);
  const volatile ULONG* window = device->Regs.pulWindow;
  // The last word read is index 0x228 / 4 = 138, so the window must have at least 139 words. A
  // missing window is reported instead of read.
  if (window && device->Regs.ulWindowWords > 0x228 / 4) {
    std::printf("   family-6 immediate flip without register access -> 0x%08lx: window offset 0x%08lx, control 0x%08lx\n",
                static_cast<unsigned long>(hr), static_cast<unsigned long>(window[0x224 / 4]),
                static_cast<unsigned long>(window[0x228 / 4]));
  } else {
    std::printf("   family-6 immediate flip without register access -> 0x%08lx (no register window mapped)\n",
                static_cast<unsigned long>(hr));
  }
  device->ulForceReadRegByEscape = byEscape;
  // The context still points at the second surface as its target, so it goes before the surfaces
  // do.
  reinterpret_cast<CtxOp>(device->Hwl.pfnContextDestroy)(ctx);
  for (SurfRecord* r : surfs) {
    // The layer's destroy slot gets the record while its memory is still there; the allocation is
    // freed after that.
    device->Hwl.pfnSurfaceDestroy(device, r);
    if (r->Alloc.pvDriver) bAllocFree(&r->Alloc, device, nullptr);
  }
}

// The words an empty registry gives for this device, to compare the device's record with.
// The family layer's Direct3D caps and format list (dispatch slot 34), as the front end asks for them.
void printCapsAndFormats(DeviceRecord* device) {
  using GetCaps = HRESULT(APIENTRY*)(DeviceRecord*, HwlD3dCapsRequest*);
  auto getCaps = reinterpret_cast<GetCaps>(device->Hwl.slot(34));
  if (!getCaps) return;
  HwlD3dCapsRequest request{};
  // The caller states the sizes it was built with: the request's own, and the marker and entry
  // size of the format list. They have to be in place before the call.
  request.cjSize = HWL_D3D_CAPS_REQUEST_BYTES;
  request.Formats.ulMarker = HWL_D3D_FORMAT_LIST_MARKER;
  request.Formats.ulStride = HWL_D3D_FORMAT_ENTRY_BYTES;
  HRESULT hr = getCaps(device, &request);
  std::printf("   Direct3D caps (slot 34) -> 0x%lx: textures up to %lu x %lu, vertex shader 0x%lx, pixel shader 0x%lx, "
              "%lu extended modes, %lu query types\n",
              static_cast<unsigned long>(hr), static_cast<unsigned long>(request.Caps.MaxTextureWidth),
              static_cast<unsigned long>(request.Caps.MaxTextureHeight),
              static_cast<unsigned long>(request.Caps.VertexShaderVersion),
              static_cast<unsigned long>(request.Caps.PixelShaderVersion),
              static_cast<unsigned long>(request.ulModeCount), static_cast<unsigned long>(request.ulQueryCount));
  std::printf("   format list: %lu entries:", static_cast<unsigned long>(request.Formats.ulEntryCount));
  for (ULONG i = 0; i < request.Formats.ulEntryCount; ++i) {
    const ULONG f = request.Formats.pEntries[i].dwFormat;
    // Values above 0xFFFF are four-character codes with the first character in the low byte:
    // 0x35545844 prints as DXT5. Smaller ones are plain format numbers such as 21.
    if (f > 0xFFFF)
      std::printf(" %c%c%c%c", char(f), char(f >> 8), char(f >> 16), char(f >> 24));
    else
      std::printf(" %lu", static_cast<unsigned long>(f));
  }
  std::printf("\n");
  // The layer allocates the entries and the caller has to free them, which is also why they are
  // printed first.
  if (request.Formats.pEntries) EngFreeMem(request.Formats.pEntries);
}

// Computes the settings a second time with a registry that answers nothing and prints the rows
// whose word differs from the device's, so the registry's effect shows by name.
void printSettingsThatDiffer(const DeviceRecord* device) {
  const auto* words = reinterpret_cast<const ULONG*>(device->pSettings);
  if (!words) return;
  static ULONG base[SET_CommonWords];
  SettingsInputs in{};
  in.pfnRead = &readNothing;
  // The inputs are copied from the device, so values that depend on the chip or its memory come
  // out the same on both sides and are not listed.
  in.ulCapsWord2 = device->ChipInfo.aulCaps[2];
  in.ullLocalMemSize = device->ullLocalMemSize;
  in.ulChipRefClock = device->ChipInfo.aulChipInfo[8] & 0xFFFF;
  in.ulGpuCount = device->ulSavedGpuCount;
  // The baseline has to go through the same passes in this order: the defaults fill the array, and
  // the two readers then work on what is there.
  vSettingsDefaults(base, &in);
  vSettingsReadEarly(base, &in);
  vSettingsReadCommon(base, &in);
  ULONG count = 0;
  const SettingRow* rows = pSettingRows(&count);
  int shown = 0;
  for (ULONG i = 0; i < count; ++i) {
    const SettingRow& row = rows[i];
    // Rows without a key have no name to print, and alias rows are left out.
    if (!row.pszKey || row.kind == ROW_ALIAS || words[row.ulWord] == base[row.ulWord]) continue;
    if (row.kind == ROW_INT64) {
      std::printf("   setting %s: %llu (default %llu)\n", row.pszKey,
                  static_cast<unsigned long long>(ullSettingMaxLocalVb(words)),
                  static_cast<unsigned long long>(ullSettingMaxLocalVb(base)));
    } else {
      std::printf("   setting %s: 0x%lx (default 0x%lx)\n", row.pszKey, static_cast<unsigned long>(words[row.ulWord]),
                  static_cast<unsigned long>(base[row.ulWord]));
    }
    ++shown;
  }
  if (!shown) std::printf("   settings: all at their defaults\n");
}

// Fits the simulated services to the driver call's signature; the device handle is not needed for
// the answer.
ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG id) { return sim::ulAnswerAccel3dKernelServices(table, id); }

// A block of local video memory allocated and freed through the memory manager behind kernel-services
// slot 16, by the device core's allocator (its static libraries, on a device record of their own).
bool allocateVideoMemoryBlock() {
  // The table of driver calls is a global shared by everything linked in here, so it is saved,
  // cleared to just the one call this needs, and restored on success and failure alike.
  DriverCallsTable saved = DriverCalls;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnKernelServices = FetchServices;
  // A zeroed record stands in for a whole device; only the few fields set below have values, the
  // memory size being 256 * 1048576 bytes.
  std::vector<BYTE> bytes(sizeof(DeviceRecord));
  auto* device = reinterpret_cast<DeviceRecord*>(bytes.data());
  device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D01);
  device->ulGpuCount = 1;
  device->ullLocalMemSize = 256u << 20;
  sim::MemoryManagerAccel3d& manager = sim::ActiveAccel3dKernelServices().memory;
  // The services are fetched first, and the memory manager is opened only if that worked. If
  // either fails, no block is allocated.
  bool ok = bKernelServicesQuery(device) && bMemMgrOpen(device);
  if (ok) {
    AllocRequest request{};
    request.ulKindCount = 2;
    request.aulKind[0] = 1;  // local video memory, else non-local
    request.aulKind[1] = 2;
    request.ulAlignment = 0x1000;
    request.ulSize = 0x10000;
    AllocRecord block;
    vAllocCreate(&block, device, &request);
    ok = block.pvDriver != nullptr;
    std::printf("   video memory: %lu bytes in placement kind %lu: handle 0x%lx, driver address %p, process address %p, "
                "GPU address 0x%llx (memory manager holds %zu)\n",
                static_cast<unsigned long>(block.ulSize), static_cast<unsigned long>(block.ulPlacement),
                static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(block.hMem)), block.pvDriver, block.pvProcess,
                static_cast<unsigned long long>(block.ullGpuAddr), manager.allocations.size());
    // Freed in the reverse of the order of setup: the block, then the allocator's state, then the
    // connection to the memory manager.
    bAllocFree(&block, device, nullptr);
    std::printf("   video memory freed: memory manager holds %zu\n", manager.allocations.size());
    vAllocStateDestroy(device);
    vMemMgrClose(device);
  }
  DriverCalls = saved;
  return ok;
}

// Plays the life of the driver image: load, enable, hand over the driver calls, create a device,
// show its parts, tear it down and unload. Each stage is tried only where the one before leaves
// something to work with, and the results are printed as they come.
int runAccel3d(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family;
  // A few values in the device's registry, as an installation would leave them.
  board.registry = {{"FlipQueueSize", "4"}, {"MaxLocalVb", "128"}, {"TextureLOD", "1"}, {"SleepInUS", "0x80"}};
  sim::Accel3dHost host(board);
  if (!host.Load()) {
    std::printf("   accel3d.so not found in %s\n", EngTestImageFolder());
    return 1;
  }
  std::printf("   accel3d.so loaded\n");
  int missing = 0;
  int found = countExports(host, &missing);
  std::printf("   exports found: %d of the hand-over and DirectDraw entries\n", found);
  using Enable = BOOL(APIENTRY*)(ULONG, ULONG, PVOID);
  auto enable = reinterpret_cast<Enable>(host.Export("GsDrvEnableDriver"));
  // A missing export prints FALSE without being called. This result is only printed and has no
  // part in the step's outcome.
  std::printf("   GsDrvEnableDriver -> %s\n", enable && enable(0x30000, 0, nullptr) ? "TRUE" : "FALSE");

  // The image makes a lock of its own (two events) only when it refuses the one offered in slot 35.
  size_t events = EngTestLiveEvents();
  bool handed = host.HandOver();
  std::printf("   bD3dHslSetDriverCallsEx(4, 43 slots) -> %s\n", handed ? "TRUE" : "FALSE");
  std::printf("   device lock chosen: %s\n", EngTestLiveEvents() == events
                                                  ? "the display driver's lock object (slot 35, kind 3)"
                                                  : "accel3d's own local lock");

  // A device of the board's family, created and torn down again.
  HANDLE handle = reinterpret_cast<HANDLE>(0x2D00);
  // InitDevice stores the device record here, and the same cell goes back to ExitDevice.
  PVOID cell = nullptr;
  // Without the hand-over no device is attempted, so a failed hand-over also shows as a failed
  // creation.
  bool created = handed && host.InitDevice(handle, &cell);
  std::printf("   bDD4DISPInitDD (board family %u) -> %s\n", options.family, created ? "TRUE" : "FALSE");
  if (created) {
    const auto* device = static_cast<const DeviceRecord*>(cell);
    std::printf("   chip family id %lu, family code %lu, dispatch slots filled by the layer: %lu of %u\n",
                static_cast<unsigned long>(device->ulChipFamily), static_cast<unsigned long>(device->ulFamilyCode),
                static_cast<unsigned long>(ulHwlFilledSlots(device->Hwl)), static_cast<unsigned>(HWL_SLOT_COUNT));
    std::printf("   processor: kind %lu, feature bits 0x%lx, %lu MHz, %lu of %lu processors\n",
                static_cast<unsigned long>(device->ulCpuKind), static_cast<unsigned long>(device->ulCpuFeatures),
                static_cast<unsigned long>(device->ulCpuClockMhz),
                static_cast<unsigned long>(device->aulProcessorCounts[2]),
                static_cast<unsigned long>(device->aulProcessorCounts[1]));
    printSettingsThatDiffer(device);
    printCapsAndFormats(static_cast<DeviceRecord*>(cell));
    if (device->Hal.bFpSaveArea) {
      std::printf("   floating-point save area: %lu bytes at %p (a system block of the memory manager)\n",
                  static_cast<unsigned long>(device->cjFpSave), device->FpSaveAlloc.pvDriver);
    }
    std::printf("   escapes sent during creation: %zu; kernel allocations live: %zu\n", host.EscapesSent().size(),
                EngTestLiveAllocations(MakePoolTag("DZYN")));
    // These all work on the one device, one after the other, so a change that a function does not
    // undo is seen by those below it.
    showSurfaces(host, static_cast<DeviceRecord*>(cell), handle);
    showLayerLayouts(static_cast<DeviceRecord*>(cell));
    showContext(static_cast<DeviceRecord*>(cell));
    showAlternateFramePresent(static_cast<DeviceRecord*>(cell));
    showSoftwareVertexEngine(static_cast<DeviceRecord*>(cell));
    showFamily6Operations(static_cast<DeviceRecord*>(cell));
    // The device is destroyed while the image is still loaded, because its code is what destroys
    // it.
    host.ExitDevice(handle, &cell);
    std::printf("   vDD4DISPExitDD: kernel allocations live: %zu\n", EngTestLiveAllocations(MakePoolTag("DZYN")));
  }
  host.Unload();
  // The cast makes the difference signed, so an image that closed more events than it opened shows
  // a negative number.
  std::printf("   image unloaded; events left by it: %d\n", static_cast<int>(EngTestLiveEvents() - events));
  // Runs after the image is unloaded: it uses the device core linked into this program, not the
  // one in the image.
  bool allocated = allocateVideoMemoryBlock();
  // Success needs the hand-over, every export, the device and the memory block. What the show
  // functions print does not affect it.
  return handed && missing == 0 && created && allocated ? 0 : 1;
}

}  // namespace

// Registers the step from a static initialiser, so it is in the list before main sorts it by its
// order of 10.
DEMO_STEP(10, "accel3d", runAccel3d);
