#include "sim/main_road.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "core/device_record.h"
#include "core/cmdbuf.h"
#include "core/surf_record.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "hwl6/context_state.h"
#include "hwl6/shaders.h"
#include "hwl8/context_state.h"
#include "hwl8/surface.h"
#include "hwl8/fetch_program.h"
#include "hwl8/program.h"
#include "hwl8/shaders.h"
#include "ddi/d3dhal.h"
#include "hwl/dispatch.h"
#include "ddi/ddraw.h"
#include "ddi/ddraw_blt.h"
#include "ddi/ddraw_driverinfo.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "sim/board.h"
#include "sim/command_processor.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/displaydrv_memqueue.h"
#include "sim/displaydrv_orrinmgr.h"
#include "sim/gpu/draw.h"
#include "sim/gpu/surface_layout.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/miniport.h"
#include "sim/packets.h"
#include "sim/register_writes.h"
#include "sim/registers.h"
#include "swvertex/swv_glue.h"
#include "win/status.h"

namespace sim {

const char* RoadStepName(RoadStep step) {
  switch (step) {
    case RoadStep::load: return "images loaded and handed their calls";
    case RoadStep::device: return "device, primary and back buffer";
    case RoadStep::twoD: return "colour fill, upload blit and flip";
    case RoadStep::draw: return "Direct3D context, shaders and an indexed draw";
    case RoadStep::submit: return "submissions consumed, fences retired";
    case RoadStep::teardown: return "teardown";
  }
  return "?";
}

const RoadStepResult* MainRoadResult::Find(RoadStep step) const {
  for (const RoadStepResult& r : steps)
    if (r.step == step) return &r;
  return nullptr;
}

bool MainRoadResult::Reached(RoadStep step) const {
  const RoadStepResult* r = Find(step);
  return r && r->ok;
}

namespace {

HANDLE const kMiniportDevice = reinterpret_cast<HANDLE>(0x4D52);
constexpr ULONG kFailed = static_cast<ULONG>(E_FAIL);  // a stand-in call that answers only yes or no
constexpr ULONG kNotCompiled = static_cast<ULONG>(E_NOTIMPL);
constexpr ULONG kWidth = 320, kHeight = 240;  // the desktop's mode, small enough to write out as a picture

DDPIXELFORMAT Rgb32() {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_RGB, f.dwRGBBitCount = 32;
  f.dwRBitMask = 0xFF0000, f.dwGBitMask = 0xFF00, f.dwBBitMask = 0xFF;
  return f;
}

// A DirectDraw surface as the runtime hands it to the driver.
struct DdSurface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  bool made = false;
  void Describe(ULONG w, ULONG h, DWORD caps) {
    g.wWidth = w, g.wHeight = h, g.ddpfSurface = Rgb32();
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
  }
  const SurfRecord* Record() const { return reinterpret_cast<const SurfRecord*>(g.dwReserved1); }
};

class Road {
 public:
  explicit Road(const MainRoadOptions& o) : o_(o) {
    board_.familyCode = o.family;
    board_.headCount = 2;
    board_.displayWidth = kWidth, board_.displayHeight = kHeight;
    if (o.commandManager) board_.registry["Orrin"] = "1";
    if (o.softwareVertices) board_.registry["SoftVAPEnable"] = "2";
  }
  MainRoadResult Run();

 private:
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Step(RoadStep step, bool ok, ULONG status, std::string what);
  bool Load();
  bool Device();
  bool TwoD();
  bool Submit();
  bool Draw();
  RoadShader ShaderOutcome(D3dContext* ctx, const HwlContextState* layer, int i, const char* name, ULONG tokenBytes);
  RoadShader Family6ShaderOutcome(D3dContext* ctx, int i, const char* name, ULONG tokenBytes);
  void RetireReport(bool show = true);
  void* ProcessView(ULONG_PTR address, ULONG bytes);
  void EndDraw();
  void NoteModel();
  void ShowModelDraws();
  void ShowPicture();
  void EndLocal();
  HRESULT BltStatus(DdSurface& s);
  void Teardown();
  // Prints the buffers the command processor consumed since the last call; their opcode counts.
  std::map<ULONG, size_t> ShowSubmissions(const char* what);
  HRESULT Flip(DdSurface& from, DdSurface& to);
  void NoteDraws(const std::vector<Packet3>& packets);
  void NoteSoftwareVertices(const D3dContext* ctx);
  bool CreateSurface(DdSurface& s, const char* what);
  void DestroySurface(DdSurface& s);
  ULONG Pixel(DdSurface& s, ULONG x, ULONG y, bool writePpm);
  bool TiledLayout(const SurfRecord* rec, gpu::SurfaceDesc* layout) const;

  const MainRoadOptions& o_;
  MainRoadResult r_;
  Board board_;
  size_t allocationsBefore_ = 0, eventsBefore_ = 0, imagesBefore_ = 0;
  CommandProcessor processor_;
  std::unique_ptr<gpu::DrawExecutor> draws_;
  std::unique_ptr<KernelServicesAccel3d> services_;
  std::unique_ptr<Accel3dHost> accel3d_;
  std::unique_ptr<OrrinmgrDriver> orrinmgr_;
  std::unique_ptr<Miniport> miniport_;
  std::unique_ptr<MemqueueDriver> memqueue_;
  void* memqueueContext_ = nullptr;
  HANDLE handle_ = nullptr;
  PVOID cell_ = nullptr;
  DD_DIRECTDRAW_GLOBAL dd_{};
  DD_CALLBACKS ddCalls_{};
  DD_SURFACECALLBACKS surfCalls_{};
  DdSurface primary_, back_, depth_;
  DD_HALINFO hal_{};
  DD_DIRECTDRAW_LOCAL ddLocal_{};
  DD_MISCELLANEOUS2CALLBACKS misc2_{};
  bool localUsed_ = false;
  ULONG_PTR context_ = 0;
  struct Buffer {
    DD_SURFACE_GLOBAL g{};
    DD_SURFACE_LOCAL l{};
    DD_SURFACE_MORE more{};
    DDSURFACEDESC desc{};
    bool made = false;
  } vb_;
  std::vector<ULONG> sysmem_;
  size_t shown_ = 0;  // consumed submissions already printed
  size_t modelDrawsShown_ = 0;
  ULONGLONG stampBeforeDraw_ = 0;
  bool drawn_ = false;
  bool backInFront_ = false;  // presented: the desktop's surface is flipped back before the chain goes
};

void Road::Say(const char* format, ...) {
  if (!o_.out) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(o_.out, format, args);
  va_end(args);
}

bool Road::Step(RoadStep step, bool ok, ULONG status, std::string what) {
  r_.steps.push_back({step, ok, ok ? 0 : status, what});
  Say("-- step %d, %s: %s (status 0x%08lx)%s%s\n", static_cast<int>(step), RoadStepName(step), ok ? "done" : "FAILED",
      static_cast<unsigned long>(ok ? 0 : status), what.empty() ? "" : ": ", what.c_str());
  return ok;
}

// The 2D display driver loads the three kernel images and hands each its driver calls; orrinmgr
// brings up both heads, memqueue makes its device on the board's miniport.
bool Road::Load() {
  allocationsBefore_ = EngTestLiveAllocations(0);
  eventsBefore_ = EngTestLiveEvents();
  imagesBefore_ = EngTestLoadedImages();
  services_ = std::make_unique<KernelServicesAccel3d>(processor_);
  // The GPU model reads and writes what the memory managers placed, at the addresses they gave.
  processor_.SetFamily(o_.family);
  // The model draws what the buffers draw, with the programs compiled for the board's chip.
  const ULONG chip = board_.chipFamilyId ? board_.chipFamilyId : o_.family == 8 ? 100 : 71;
  draws_ = std::make_unique<gpu::DrawExecutor>(processor_.Model().Memory(),
                                               gpu::ShaderTargetKindOfChip(o_.family, chip, board_.chipRevision));
  if (o_.executeDraws) draws_->Attach(processor_.Model());
  processor_.SetMemory([this](ULONGLONG gpu, ULONG bytes) -> void* {
    if (BYTE* p = services_ ? services_->memory.GpuView(gpu, bytes) : nullptr) return p;
    return o_.commandManager && orrinmgr_ ? orrinmgr_->services().memoryManager.Resolve(gpu, bytes) : nullptr;
  });
  accel3d_ = std::make_unique<Accel3dHost>(board_);
  if (!accel3d_->Load()) return Step(RoadStep::load, false, kFailed, "accel3d.so not found");
  if (!accel3d_->HandOver()) return Step(RoadStep::load, false, kFailed, "bD3dHslSetDriverCallsEx refused");
  Say("   accel3d.so loaded, 43 driver-call slots handed over\n");
  orrinmgr_ = std::make_unique<OrrinmgrDriver>(board_);
  if (o_.commandManager) {
    // The manager's surfaces get memory behind them, the desktop's too, and its buffers reach the
    // command processor.
    OrrinMemoryManagerModel& mm = orrinmgr_->services().memoryManager;
    mm.backSurfaces = true;
    // The board reports no high-part relocations: the driver's relocations carry the low address
    // words only, so the manager's placements must lie below 4 GB.
    mm.highAddresses = false;
    auto& desktop = mm.memory[0];
    desktop.assign(static_cast<size_t>(mm.surfaces[0].size), 0);
    mm.surfaces[0].cpuAddress = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(desktop.data()));
    orrinmgr_->services().processor = &processor_;
  }
  if (!orrinmgr_->BringUp()) return Step(RoadStep::load, false, kFailed, "orrinmgr bring-up failed");
  Say("   orrinmgr.so loaded, driver calls handed over, heads 1 and 2 initialised (device handles 0x%lx, 0x%lx)\n",
      static_cast<unsigned long>(orrinmgr_->DeviceHandle(kOrrinmgrPrimary)),
      static_cast<unsigned long>(orrinmgr_->DeviceHandle(kOrrinmgrSecondary)));
  miniport_ = std::make_unique<Miniport>(board_, kMiniportDevice);
  memqueue_ = std::make_unique<MemqueueDriver>();
  if (!memqueue_->Load()) return Step(RoadStep::load, false, kFailed, "memqueue.so did not load");
  memqueue_->SetChipArgument(miniport_->Registers().ChipArgument());
  memqueueContext_ = memqueue_->OpenContext(board_, kMiniportDevice);
  if (!memqueueContext_) return Step(RoadStep::load, false, kFailed, "memqueue device creation failed");
  Say("   memqueue.so loaded, device made for chip family code %lu revision %lu\n",
      static_cast<unsigned long>(ChipFamilyCodeOf(board_)), static_cast<unsigned long>(ChipRevisionOf(board_)));
  return Step(RoadStep::load, true, 0, "three images");
}

bool Road::CreateSurface(DdSurface& s, const char* what) {
  DD_SURFACE_LOCAL* list[1] = {&s.l};
  DD_CREATESURFACEDATA c{&dd_, nullptr, list, 1, E_FAIL, nullptr};
  ddCalls_.CreateSurface(&c);
  const SurfRecord* rec = s.Record();
  if (c.ddRVal != S_OK || !rec) {
    Step(RoadStep::device, false, static_cast<ULONG>(c.ddRVal), std::string(what) + " not created");
    return false;
  }
  s.made = true;
  r_.allocations.push_back({what, rec->ulKind, rec->ulSize, rec->Alloc.ullGpuAddr ? rec->Alloc.ullGpuAddr : rec->ullSurfGpuAddr});
  Say("   %-11s %lu x %lu, pitch %ld: placement kind %lu, %lu bytes at GPU 0x%08llx\n", what,
      static_cast<unsigned long>(s.g.wWidth), static_cast<unsigned long>(s.g.wHeight), static_cast<long>(s.g.lPitch),
      static_cast<unsigned long>(rec->ulKind), static_cast<unsigned long>(rec->ulSize),
      static_cast<unsigned long long>(r_.allocations.back().gpu));
  return true;
}

void Road::DestroySurface(DdSurface& s) {
  if (!s.made) return;
  DD_DESTROYSURFACEDATA d{&dd_, &s.l, E_FAIL, nullptr};
  surfCalls_.DestroySurface(&d);
  s.made = false;
}

// Device creation on the primary head's handle, then the primary and one back buffer through
// DirectDraw surface creation, placed by the memory manager.
bool Road::Device() {
  handle_ = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(orrinmgr_->DeviceHandle(kOrrinmgrPrimary)));
  if (!accel3d_->InitDevice(handle_, &cell_, nullptr, reinterpret_cast<BYTE*>(&hal_)))
    return Step(RoadStep::device, false, kFailed, "bDD4DISPInitDD refused");
  const auto* device = static_cast<const DeviceRecord*>(cell_);
  Say("   bDD4DISPInitDD: family code %lu, chip family id %lu, %lu of %u dispatch slots filled\n",
      static_cast<unsigned long>(device->ulFamilyCode), static_cast<unsigned long>(device->ulChipFamily),
      static_cast<unsigned long>(ulHwlFilledSlots(device->Hwl)), static_cast<unsigned>(HWL_SLOT_COUNT));
  using SetCallbacks = void(APIENTRY*)(PVOID, DD_CALLBACKS*, DD_SURFACECALLBACKS*);
  auto set = reinterpret_cast<SetCallbacks>(accel3d_->Export("vDD4DISPSetDDCallBacks"));
  if (!set) return Step(RoadStep::device, false, kFailed, "no DirectDraw callbacks");
  set(nullptr, &ddCalls_, &surfCalls_);
  if (!ddCalls_.CreateSurface || !surfCalls_.DestroySurface || !surfCalls_.Blt || !surfCalls_.Flip ||
      !surfCalls_.GetBltStatus || !surfCalls_.Lock || !surfCalls_.Unlock)
    return Step(RoadStep::device, false, kFailed, "DirectDraw callbacks missing");
  dd_.dhpdev = handle_;
  primary_.Describe(kWidth, kHeight, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY | DDSCAPS_FLIP | DDSCAPS_3DDEVICE);
  back_.Describe(kWidth, kHeight, DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER | DDSCAPS_VIDEOMEMORY);
  if (!CreateSurface(primary_, "primary") || !CreateSurface(back_, "back buffer")) return false;
  if (o_.depth) {
    // 32 bits an element, the depth in the low 24, no stencil.
    depth_.Describe(kWidth, kHeight, DDSCAPS_ZBUFFER | DDSCAPS_VIDEOMEMORY);
    depth_.g.ddpfSurface = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_ZBUFFER, 0, 32, 0, 0x00FFFFFF, 0, 0};
    if (!CreateSurface(depth_, "depth buffer")) return false;
  }
  return Step(RoadStep::device, true, 0, "");
}

// A tiled family-8 surface's layout from its record's layout words, on the model's board; false for
// a linear surface (or when the draws are not executed: nothing then lays pixels out tiled).
bool Road::TiledLayout(const SurfRecord* rec, gpu::SurfaceDesc* layout) const {
  if (!rec || o_.family != 8 || !o_.executeDraws) return false;
  const Hwl8SurfWords* w = pHwl8Words(rec);
  const ULONG pitch = ((w->ulColorPitch & 0x7FF) + 1) * 8;
  if (w->ulAddrMode < 2 || !pitch) return false;
  *layout = gpu::SurfaceDesc{};
  layout->family = 8;
  layout->tiling = processor_.Model().Tiling();
  layout->tileMode = w->ulAddrMode;
  layout->bitsPerElement = rec->ulBpp;
  layout->pitch = pitch;
  layout->height = static_cast<ULONG>((ULONGLONG{w->ulColorSlice & 0x3FFFFF} + 1) * 64 / pitch);
  layout->microTileType = (w->ulColorAttrib >> 4) & 1;
  layout->tileBanks = w->TileInfo.banks, layout->bankWidth = w->TileInfo.bankWidth;
  layout->bankHeight = w->TileInfo.bankHeight, layout->macroAspect = w->TileInfo.macroAspect;
  layout->tileSplit = w->TileInfo.tileSplit;
  gpu::SplitSwizzledBase(static_cast<ULONG>(rec->ullSurfGpuAddr >> 8) | (rec->ulTileWord & 0xFFFFFF), layout);
  return true;
}

// One pixel of a surface through a DirectDraw lock; with `writePpm` the whole surface goes to the
// picture file.
ULONG Road::Pixel(DdSurface& s, ULONG x, ULONG y, bool writePpm) {
  DD_LOCKDATA lock{&dd_, &s.l, FALSE, {}, nullptr, E_FAIL, nullptr, 0, 0};
  surfCalls_.Lock(&lock);
  if (lock.ddRVal != S_OK || !lock.lpSurfData) {
    Say("   lock of the surface -> 0x%08lx\n", static_cast<unsigned long>(lock.ddRVal));
    return 0;
  }
  const LONG pitch = s.g.lPitch;
  // The display driver's desktop memory is read where the lock points; the command manager's
  // surfaces through the memory behind the address it hands out.
  // A tiled surface's bytes lie as its layout puts them: the picture is read through the same layout
  // the model draws with, as the display reads it.
  gpu::SurfaceDesc layout;
  const bool tiled = TiledLayout(s.Record(), &layout);
  const ULONG bytes = tiled ? static_cast<ULONG>(gpu::SurfaceBytes(layout)) : static_cast<ULONG>(pitch) * s.g.wHeight;
  const auto* base = static_cast<const BYTE*>(
      o_.commandManager ? ProcessView(reinterpret_cast<ULONG_PTR>(lock.lpSurfData), bytes) : lock.lpSurfData);
  if (!base) {
    Say("   lock of the surface: no memory behind 0x%08lx\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(lock.lpSurfData)));
    DD_UNLOCKDATA unlock{&dd_, &s.l, E_FAIL, nullptr};
    surfCalls_.Unlock(&unlock);
    return 0;
  }
  auto at = [&](ULONG i, ULONG j) {
    ULONG v = 0;
    ULONGLONG offset = ULONGLONG{j} * static_cast<ULONG>(pitch) + i * 4;
    if (tiled && !gpu::ElementOffset(layout, i, j, 0, 0, &offset, nullptr)) return v;
    if (offset + 4 <= bytes) std::memcpy(&v, base + offset, 4);
    return v;
  };
  const ULONG v = at(x, y);
  if (writePpm) {
    r_.pictureTiled = tiled;
    r_.pictureWidth = s.g.wWidth, r_.pictureHeight = s.g.wHeight;
    r_.picture.resize(size_t{s.g.wWidth} * s.g.wHeight);
    for (ULONG j = 0; j < s.g.wHeight; ++j)
      for (ULONG i = 0; i < s.g.wWidth; ++i) r_.picture[j * s.g.wWidth + i] = at(i, j);
  }
  if (writePpm && !o_.ppmPath.empty()) {
    if (FILE* f = std::fopen(o_.ppmPath.c_str(), "wb")) {
      std::fprintf(f, "P6\n%lu %lu\n255\n", static_cast<unsigned long>(s.g.wWidth), static_cast<unsigned long>(s.g.wHeight));
      std::vector<BYTE> row(s.g.wWidth * 3);
      for (ULONG j = 0; j < s.g.wHeight; ++j) {
        for (ULONG i = 0; i < s.g.wWidth; ++i) {
          const ULONG p = r_.picture[j * s.g.wWidth + i];
          row[i * 3] = BYTE(p >> 16), row[i * 3 + 1] = BYTE(p >> 8), row[i * 3 + 2] = BYTE(p);
        }
        std::fwrite(row.data(), 1, row.size(), f);
      }
      std::fclose(f);
      Say("   the picture on the screen written: %s\n", o_.ppmPath.c_str());
    }
  }
  DD_UNLOCKDATA unlock{&dd_, &s.l, E_FAIL, nullptr};
  surfCalls_.Unlock(&unlock);
  return v;
}

// A colour fill of the primary, a blit from a system-memory surface into its middle, then a flip to
// the back buffer and back.
bool Road::TwoD() {
  // From here on the buffers wait for the command processor until the submission step runs them.
  processor_.SetAutoRun(false);
  DD_BLTDATA fill{};
  fill.lpDD = &dd_, fill.lpDDDestSurface = &primary_.l;
  fill.rDest = RECTL{0, 0, LONG(kWidth), LONG(kHeight)};
  fill.dwFlags = DDBLT_COLORFILL, fill.bltFX.dwSize = sizeof(DDBLTFX), fill.bltFX.dwFillColor = 0xFF203060;
  fill.ddRVal = E_FAIL;
  surfCalls_.Blt(&fill);
  Say("   colour fill of the primary with 0x%08lx -> 0x%08lx\n", static_cast<unsigned long>(fill.bltFX.dwFillColor),
      static_cast<unsigned long>(fill.ddRVal));
  if (fill.ddRVal != S_OK) return Step(RoadStep::twoD, false, static_cast<ULONG>(fill.ddRVal), "colour fill");

  // The system-memory source: a 64 x 64 picture of four coloured quarters.
  constexpr ULONG kSide = 64;
  sysmem_.assign(kSide * kSide, 0);
  for (ULONG y = 0; y < kSide; ++y)
    for (ULONG x = 0; x < kSide; ++x)
      sysmem_[y * kSide + x] = (y < kSide / 2) ? (x < kSide / 2 ? 0xFFE04040 : 0xFF40E040)
                                               : (x < kSide / 2 ? 0xFF4040E0 : 0xFFF0F0F0);
  DdSurface src;
  src.Describe(kSide, kSide, DDSCAPS_SYSTEMMEMORY | DDSCAPS_OFFSCREENPLAIN);
  src.g.fpVidMem = reinterpret_cast<ULONG_PTR>(sysmem_.data());
  src.g.lPitch = kSide * 4;
  DD_BLTDATA blit{};
  blit.lpDD = &dd_, blit.lpDDDestSurface = &primary_.l, blit.lpDDSrcSurface = &src.l;
  const LONG x0 = (kWidth - kSide) / 2, y0 = (kHeight - kSide) / 2;
  blit.rDest = RECTL{x0, y0, x0 + LONG(kSide), y0 + LONG(kSide)};
  blit.rSrc = RECTL{0, 0, LONG(kSide), LONG(kSide)};
  blit.dwFlags = DDBLT_ROP, blit.bltFX.dwSize = sizeof(DDBLTFX), blit.bltFX.dwROP = 0xCC0020;
  blit.ddRVal = E_FAIL;
  surfCalls_.Blt(&blit);
  Say("   blit of a 64 x 64 system-memory surface to (%ld, %ld) -> 0x%08lx\n", static_cast<long>(x0),
      static_cast<long>(y0), static_cast<unsigned long>(blit.ddRVal));
  if (blit.ddRVal != S_OK) return Step(RoadStep::twoD, false, static_cast<ULONG>(blit.ddRVal), "upload blit");
  // A lock of the primary waits for the fill and the blit: the command processor runs them.
  const ULONG blitPixel = Pixel(primary_, x0 + 1, y0 + 1, false);
  Say("   primary pixel (%ld, %ld) after the fill and the blit: 0x%08lx\n", static_cast<long>(x0 + 1),
      static_cast<long>(y0 + 1), static_cast<unsigned long>(blitPixel));

  // Two flips: to the back buffer and back, so the desktop is in front again when the chain goes.
  HRESULT hr = Flip(primary_, back_);
  if (hr == S_OK) hr = Flip(back_, primary_);
  if (hr != S_OK) return Step(RoadStep::twoD, false, static_cast<ULONG>(hr), "flip");
  for (const auto& [op, n] : ShowSubmissions("2D work")) r_.twoDPackets += n;
  return Step(RoadStep::twoD, true, 0, "");
}

HRESULT Road::Flip(DdSurface& from, DdSurface& to) {
  DD_FLIPDATA flip{&dd_, &from.l, &to.l, 0, E_FAIL, nullptr};
  surfCalls_.Flip(&flip);
  Say("   flip %s -> %s -> 0x%08lx\n", &from == &primary_ ? "primary" : "back buffer",
      &to == &primary_ ? "primary" : "back buffer", static_cast<unsigned long>(flip.ddRVal));
  return flip.ddRVal;
}

// The packets of one buffer; type-2 fillers between batches are stepped over.
DecodedStream Decode(const std::vector<ULONG>& dwords, size_t* fillers) {
  DecodedStream d;
  for (size_t at = 0; at < dwords.size();) {
    DecodedStream part = DecodePackets(dwords.data() + at, dwords.size() - at);
    for (Packet3& p : part.packets) p.offset += at;
    d.packets.insert(d.packets.end(), part.packets.begin(), part.packets.end());
    if (part.error.empty()) break;
    const size_t bad = at + part.errorOffset;
    if (dwords[bad] != 0x80000000) {
      d.status = part.status, d.error = part.error, d.errorOffset = bad;
      break;
    }
    ++*fillers;
    at = bad + 1;
  }
  return d;
}

constexpr ULONG kOpIndexType = 0x2A, kOpNumInstances = 0x2F, kOpDrawIndex = 0x2B, kOpDrawAuto = 0x2D,
                kOpDrawImmediate = 0x2E;
constexpr ULONG kRegPrimitiveType = 0x2256;

// Each draw packet with the primitive type, index type and instance count last set before it.
void Road::NoteDraws(const std::vector<Packet3>& packets) {
  ULONG type = 0, indexType = 0, instances = 0;
  for (const Packet3& p : packets) {
    for (const RegisterWrite& w : PacketRegisterWrites(p))
      if (w.reg == kRegPrimitiveType) type = w.value;
    if (p.opcode == kOpIndexType && !p.payload.empty()) indexType = p.payload[0];
    if (p.opcode == kOpNumInstances && !p.payload.empty()) instances = p.payload[0];
    if (p.opcode != kOpDrawIndex && p.opcode != kOpDrawAuto && p.opcode != kOpDrawImmediate) continue;
    r_.draws.push_back({p.opcode, type, indexType, instances, p.payload});
    std::string words;
    for (size_t i = 0; i < p.payload.size() && i < 8; ++i) {
      char item[16];
      std::snprintf(item, sizeof item, " 0x%08lX", static_cast<unsigned long>(p.payload[i]));
      words += item;
    }
    const std::string count = !instances ? "no instance count" : std::to_string(instances) + (instances == 1 ? " instance" : " instances");
    Say("     draw: %s, primitive type %lu, %s indices, %s; payload%s%s\n", PacketName(p.opcode),
        static_cast<unsigned long>(type), indexType ? "32-bit" : "16-bit", count.c_str(), words.c_str(),
        p.payload.size() > 8 ? " ..." : "");
  }
}

std::map<ULONG, size_t> Road::ShowSubmissions(const char* what) {
  std::map<ULONG, size_t> kinds;
  const auto& consumed = processor_.Consumed();
  for (; shown_ < consumed.size(); ++shown_) {
    const CommandProcessor::Submission& sub = consumed[shown_];
    size_t fillers = 0;
    DecodedStream d = Decode(sub.dwords, &fillers);
    std::vector<RegisterWrite> writes;
    if (!d.error.empty()) {
      // Register writes between the packets (the display's flip, the draw's state): the register
      // decoder reads both forms.
      const DecodedWrites w = DecodeRegisterWrites(sub.dwords.data(), sub.dwords.size());
      writes = w.writes;
      d.packets.clear();
      for (const ModulePacket& m : w.packets) {
        Packet3 p;
        p.opcode = m.opcode, p.count = static_cast<ULONG>(m.payload.size()), p.payload = m.payload;
        d.packets.push_back(p);
      }
      d.error = w.ok ? "" : w.error;
      fillers = w.fillers;
    }
    std::map<ULONG, size_t> mine;
    for (const Packet3& p : d.packets) ++mine[p.opcode];
    for (const auto& [op, n] : mine) kinds[op] += n;
    if (sub.stamp > stampBeforeDraw_ && drawn_) {
      for (const auto& [op, n] : mine) r_.drawPacketKinds[op] += n;
      r_.drawRegisterWrites += writes.size();
      r_.drawPacketsDecoded = d.error.empty();
    }
    Say("   %s: buffer %zu (stamp %llu, GPU mask 0x%lx): %zu dwords, %zu packets, %zu register writes%s%s%s\n", what,
        shown_ + 1, static_cast<unsigned long long>(sub.stamp), static_cast<unsigned long>(sub.gpuMask),
        sub.dwords.size(), d.packets.size(), writes.size(), fillers ? ", fillers stepped over" : "",
        d.error.empty() ? "" : "; ", d.error.c_str());
    if (writes.size() <= 8) {
      for (const RegisterWrite& rw : writes) Say("     %s\n", DescribeWrite(rw).c_str());
    }
    if (d.packets.size() <= 8) {
      for (const Packet3& p : d.packets) {
        const char* name = PacketName(p.opcode);
        Say("     %s%s%s\n", name ? name : "", name ? " " : "", DescribePacket(p).c_str());
      }
    } else {
      std::string line;
      for (const auto& [op, n] : mine) {
        const char* name = PacketName(op);
        char item[48];
        std::snprintf(item, sizeof item, " %s%s0x%02lX x %zu", name ? name : "", name ? " " : "", static_cast<unsigned long>(op), n);
        line += item;
      }
      Say("     packets:%s\n", line.c_str());
      // The registers the decoder knows by name, each with the last value the buffer gave it.
      std::map<ULONG, ULONG> named;
      for (const Packet3& p : d.packets)
        for (const RegisterWrite& w : PacketRegisterWrites(p))
          if (RegisterName(w.reg)) named[w.reg] = w.value;
      std::string row;
      for (const auto& [reg, value] : named) {
        const std::string item = DescribeNamedWrite({reg, value});
        if (!row.empty() && row.size() + item.size() > 110) Say("       %s\n", row.c_str()), row.clear();
        row += (row.empty() ? "" : "; ") + item;
      }
      if (!row.empty()) Say("       %s\n", row.c_str());
    }
    if (sub.stamp > stampBeforeDraw_ && drawn_) NoteDraws(d.packets);
  }
  return kinds;
}

// Direct3D tokens of the two shaders: the vertex shader passes its position and colour on, the
// pixel shader writes the interpolated colour.
constexpr ULONG kVsTokens[] = {0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000, 0x0200001F, 0x8000000A, 0x900F0001,
                               0x02000001, 0xC00F0000, 0x90E40000, 0x02000001, 0xD00F0000, 0x90E40001, 0x0000FFFF};
constexpr ULONG kPsTokens[] = {0xFFFF0200, 0x0200001F, 0x80000000, 0x900F0000,
                               0x02000001, 0x800F0800, 0x90E40000, 0x0000FFFF};
// dcl_position v0; mov oPos, v0
constexpr ULONG kPositionOnlyVsTokens[] = {0xFFFE0200, 0x0200001F, 0x80000000, 0x900F0000,
                                           0x02000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};
constexpr ULONG kVb = 2, kVsDecl = 3, kVsFunction = 4, kPs = 5, kPositionOnlyVs = 6;

// A DrawPrimitives2 stream, command by command.
struct Dp2Stream {
  std::vector<BYTE> bytes;
  void Command(BYTE op, WORD count) {
    const Dp2Command c{op, 0, count};
    Put(&c, sizeof c);
  }
  void Put(const void* p, size_t n) {
    const auto* b = static_cast<const BYTE*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
  void Word(ULONG w) { Put(&w, 4); }
  void Half(WORD h) { Put(&h, 2); }
};

// A Direct3D context on the back buffer, a vertex buffer of three coloured vertices, and one
// DrawPrimitives2 stream: render state, the declaration, both shaders from their tokens, and an
// indexed triangle list.
bool Road::Draw() {
  auto* device = static_cast<DeviceRecord*>(cell_);
  auto* hal3d = static_cast<const D3dHalCallbacks*>(hal_.lpD3DHALCallbacks);
  auto getInfo = reinterpret_cast<PDD_CALLBACK>(hal_.GetDriverInfo);
  if (!hal3d || !hal3d->ContextCreate || !hal3d->ContextDestroy || !getInfo || !hal_.lpD3DBufCallbacks)
    return Step(RoadStep::draw, false, kFailed, "no Direct3D HAL");
  D3dHalCallbacks3 cb3{};
  DD_GETDRIVERINFODATA info{handle_, sizeof(info), 0, GUID_D3DCallbacks3, sizeof(cb3), &cb3, 0, E_FAIL};
  getInfo(&info);
  if (info.ddRVal != S_OK || !cb3.DrawPrimitives2)
    return Step(RoadStep::draw, false, static_cast<ULONG>(info.ddRVal), "no DrawPrimitives2 entry");

  ddLocal_.lpGbl = &dd_;
  info.guidInfo = GUID_Miscellaneous2Callbacks, info.dwExpectedSize = sizeof(misc2_), info.lpvData = &misc2_;
  info.ddRVal = E_FAIL;
  getInfo(&info);
  if (info.ddRVal != S_OK || !misc2_.CreateSurfaceEx || !misc2_.DestroyDDLocal)
    return Step(RoadStep::draw, false, static_cast<ULONG>(info.ddRVal), "no surface-handle callbacks");
  // The back buffer gets its Direct3D handle, as the runtime gives it before it names it a target.
  back_.more.dwSurfaceHandle = 1;
  DD_CREATESURFACEEXDATA ex{0, &ddLocal_, &back_.l, E_FAIL};
  misc2_.CreateSurfaceEx(&ex);
  localUsed_ = true;
  if (ex.ddRVal != S_OK) return Step(RoadStep::draw, false, static_cast<ULONG>(ex.ddRVal), "back buffer's handle");
  // The frame starts from the desktop's picture: a video-memory blit of the primary into the back buffer.
  DD_BLTDATA copy{};
  copy.lpDD = &dd_, copy.lpDDDestSurface = &back_.l, copy.lpDDSrcSurface = &primary_.l;
  copy.rDest = copy.rSrc = RECTL{0, 0, LONG(kWidth), LONG(kHeight)};
  copy.dwFlags = DDBLT_ROP, copy.bltFX.dwSize = sizeof(DDBLTFX), copy.bltFX.dwROP = 0xCC0020;
  copy.ddRVal = E_FAIL;
  surfCalls_.Blt(&copy);
  Say("   blit of the primary into the back buffer -> 0x%08lx\n", static_cast<unsigned long>(copy.ddRVal));
  if (copy.ddRVal != S_OK) return Step(RoadStep::draw, false, static_cast<ULONG>(copy.ddRVal), "copy of the primary");
  if (o_.depth) {
    depth_.more.dwSurfaceHandle = 2;
    DD_CREATESURFACEEXDATA zex{0, &ddLocal_, &depth_.l, E_FAIL};
    misc2_.CreateSurfaceEx(&zex);
    if (zex.ddRVal != S_OK) return Step(RoadStep::draw, false, static_cast<ULONG>(zex.ddRVal), "depth buffer's handle");
  }
  ContextCreateData create{&ddLocal_, &back_.l, o_.depth ? &depth_.l : nullptr, 1, 5, E_FAIL};  // interface version 5
  hal3d->ContextCreate(&create);
  Say("   Direct3D context on the back buffer -> 0x%08lx (shader versions in the caps: vertex 0x%08lx, pixel 0x%08lx)\n",
      static_cast<unsigned long>(create.ddrval), static_cast<unsigned long>(device->D3d.Caps.VertexShaderVersion),
      static_cast<unsigned long>(device->D3d.Caps.PixelShaderVersion));
  if (create.ddrval != S_OK || !create.dwhContext)
    return Step(RoadStep::draw, false, static_cast<ULONG>(create.ddrval), "context creation");
  context_ = create.dwhContext;

  // The vertex buffer: three vertices of a position and a packed colour.
  const auto* buffers = static_cast<const DD_D3DBUFCALLBACKS*>(hal_.lpD3DBufCallbacks);
  struct Vertex {
    FLOAT x, y, z;
    ULONG colour;
  };
  const Vertex vertices[] = {{-0.5f, -0.5f, 0.5f, 0xFFFF0000}, {0.0f, 0.5f, 0.5f, 0xFF00FF00}, {0.5f, -0.5f, 0.5f, 0xFF0000FF}};
  vb_.g.lPitch = sizeof(vertices);
  vb_.l.lpGbl = &vb_.g, vb_.l.lpSurfMore = &vb_.more;
  vb_.l.ddsCaps.dwCaps = DDSCAPS_EXECUTEBUFFER | 0x10000;  // write-only
  vb_.more.ddsCapsEx.dwCaps2 = vb_.desc.ddsCapsEx.dwCaps2 = DDSCAPS2_VERTEXBUFFER;
  vb_.desc.ddsCaps.dwCaps = 0x10000;
  DD_SURFACE_LOCAL* list[1] = {&vb_.l};
  DD_CREATESURFACEDATA make{&dd_, &vb_.desc, list, 1, E_FAIL, nullptr};
  buffers->CreateD3DBuffer(&make);
  if (make.ddRVal != S_OK) return Step(RoadStep::draw, false, static_cast<ULONG>(make.ddRVal), "vertex buffer");
  vb_.made = true;
  DD_LOCKDATA lock{&dd_, &vb_.l, FALSE, {}, nullptr, E_FAIL, nullptr, 0, 0};
  buffers->LockD3DBuffer(&lock);
  if (lock.ddRVal != S_OK || !lock.lpSurfData)
    return Step(RoadStep::draw, false, static_cast<ULONG>(lock.ddRVal), "vertex buffer lock");
  // The lock answers the buffer's address in the application's process; the memory manager holds
  // the bytes behind it.
  void* view = ProcessView(reinterpret_cast<ULONG_PTR>(lock.lpSurfData), sizeof(vertices));
  if (!view) {
    Say("   vertex buffer lock: no memory behind 0x%08lx\n", static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(lock.lpSurfData)));
    return Step(RoadStep::draw, false, kFailed, "vertex buffer lock: no memory behind the address");
  }
  std::memcpy(view, vertices, sizeof(vertices));
  DD_UNLOCKDATA unlock{&dd_, &vb_.l, E_FAIL, nullptr};
  buffers->UnlockD3DBuffer(&unlock);
  if (const auto* rec = reinterpret_cast<const BufRecord*>(vb_.g.dwReserved1)) {
    const ULONGLONG gpu = ULONGLONG{rec->ulGpuHigh} << 32 | rec->ulGpuBase;
    r_.allocations.push_back({"vertex buffer", rec->ulPlacement, rec->ulAllocSize, gpu});
    Say("   vertex buffer   %u bytes: placement kind %lu, %lu bytes at GPU 0x%08llx\n", unsigned(sizeof(vertices)),
        static_cast<unsigned long>(rec->ulPlacement), static_cast<unsigned long>(rec->ulAllocSize),
        static_cast<unsigned long long>(gpu));
  }

  // The buffer gets its handle, as the runtime gives it before a stream names it.
  vb_.more.dwSurfaceHandle = kVb;
  DD_CREATESURFACEEXDATA vbHandle{0, &ddLocal_, &vb_.l, E_FAIL};
  misc2_.CreateSurfaceEx(&vbHandle);
  if (vbHandle.ddRVal != S_OK)
    return Step(RoadStep::draw, false, static_cast<ULONG>(vbHandle.ddRVal), "vertex buffer's handle");

  auto* ctx = reinterpret_cast<D3dContext*>(context_);
  // One DrawPrimitives2 call on the context; with `refuse` the runtime's command surface is gone.
  auto send = [&](Dp2Stream& st, const char* what, bool refuse) {
    while (st.bytes.size() % 4) st.bytes.push_back(0);
    DD_SURFACE_GLOBAL cg{};
    cg.fpVidMem = reinterpret_cast<ULONG_PTR>(st.bytes.data());
    cg.lPitch = static_cast<LONG>(st.bytes.size());
    DD_SURFACE_LOCAL cl{};
    cl.lpGbl = &cg;
    DrawPrimitives2Data dp2{};
    dp2.dwhContext = context_;
    dp2.dwVertexType = 0x42;  // position and diffuse colour, as the declaration says
    dp2.lpDDCommands = refuse ? nullptr : &cl;
    dp2.dwCommandLength = static_cast<DWORD>(st.bytes.size());
    dp2.lpDDVertex = &vb_.l;
    dp2.dwVertexLength = 3;
    dp2.ddrval = E_FAIL;
    cb3.DrawPrimitives2(&dp2);
    Say("   DrawPrimitives2 (%s): %zu bytes of commands -> 0x%08lx%s\n", what, st.bytes.size(),
        static_cast<unsigned long>(dp2.ddrval), dp2.ddrval == S_OK ? "" : (", error offset " + std::to_string(dp2.dwErrorOffset)).c_str());
    return static_cast<ULONG>(dp2.ddrval);
  };

  // The declaration and the two shaders, each from its own stream as the runtime sends them, so a
  // shader the layer refuses stops only its own stream.
  Dp2Stream decl;
  const BYTE elements[2][8] = {{0, 0, 0, 0, 2, 0, 0, 0}, {0, 0, 12, 0, 4, 0, 10, 0}};
  decl.Command(71, 1);
  decl.Word(kVsDecl), decl.Word(2), decl.Put(elements, sizeof elements);
  if (const ULONG hr = send(decl, "vertex declaration", o_.failDraw))
    return Step(RoadStep::draw, false, hr, "DrawPrimitives2");
  const char* names[2] = {"vertex shader", "pixel shader"};
  const bool ownPs = !o_.pixelShaderTokens.empty();
  const bool ownVs = !o_.vertexShaderTokens.empty();
  const ULONG* tokens[2] = {ownVs ? o_.vertexShaderTokens.data() : kVsTokens,
                            ownPs ? o_.pixelShaderTokens.data() : kPsTokens};
  const ULONG tokenBytes[2] = {ownVs ? ULONG(o_.vertexShaderTokens.size() * sizeof(ULONG)) : ULONG(sizeof kVsTokens),
                               ownPs ? ULONG(o_.pixelShaderTokens.size() * sizeof(ULONG)) : ULONG(sizeof kPsTokens)};
  const BYTE ops[2] = {74, 54};
  const ULONG handles[2] = {kVsFunction, kPs};
  const auto* layer = static_cast<const HwlContextState*>(ctx->pHwlState);
  ULONG firstRefusal = 0;
  std::string refused;
  for (int i = 0; i < 2; ++i) {
    Dp2Stream st;
    st.Command(ops[i], 1);
    st.Word(handles[i]), st.Word(tokenBytes[i]), st.Put(tokens[i], tokenBytes[i]);
    const ULONG hr = send(st, names[i], false);
    const RoadShader sh = ShaderOutcome(ctx, layer, i, names[i], tokenBytes[i]);
    r_.shaders.push_back(sh);
    if (hr != S_OK && !firstRefusal) {
      firstRefusal = hr;
      refused = std::string(names[i]) + " not compiled" +
                (sh.status != kNotCompiled ? " (compiler result " + std::to_string(sh.status) + ")" : "");
    }
  }
  if (firstRefusal) return Step(RoadStep::draw, false, firstRefusal, refused);
  if (o_.softwareVertices) {
    r_.softwareVertices.engine = ctx->pSwvPipeline != nullptr;
    Say("   software vertex engine on the context: %s\n", r_.softwareVertices.engine ? "yes" : "no");
    Dp2Stream st;
    st.Command(74, 1);
    st.Word(kPositionOnlyVs), st.Word(sizeof kPositionOnlyVsTokens), st.Put(kPositionOnlyVsTokens, sizeof kPositionOnlyVsTokens);
    r_.softwareVertices.positionOnlyShader = send(st, "vertex shader writing only oPos", false);
  }

  // The draw: render state, the declaration and both shaders set, an indexed triangle list.
  Dp2Stream st;
  // No culling, no lighting; the depth test only with the depth buffer (less or equal, writes on).
  const ULONG states[][2] = {{7, o_.depth ? 1u : 0u}, {22, 1}, {137, 0}, {14, 1}, {23, 4}};
  st.Command(8, o_.depth ? 5 : 3);
  for (size_t i = 0; i < (o_.depth ? 5u : 3u); ++i) st.Word(states[i][0]), st.Word(states[i][1]);
  if (o_.depth) {
    // The depth buffer cleared to 1 over the whole target: flags (depth), colour, depth, stencil,
    // then the rectangle.
    st.Command(42, 1);
    const FLOAT one = 1.0f;
    st.Word(2), st.Word(0), st.Put(&one, 4), st.Word(0);
    st.Word(0), st.Word(0), st.Word(kWidth), st.Word(kHeight);
  }
  // The viewport over the whole back buffer and the depth range, as the runtime sets them.
  st.Command(28, 1);
  st.Word(0), st.Word(0), st.Word(kWidth), st.Word(kHeight);
  st.Command(29, 1);
  const FLOAT zRange[2] = {0.0f, 1.0f};
  st.Put(zRange, sizeof zRange);
  st.Command(73, 1);
  st.Word(kVsDecl);
  st.Command(76, 1);
  st.Word(kVsFunction);
  st.Command(56, 1);
  st.Word(kPs);
  st.Command(49, 1);  // stream 0: the vertex buffer by its handle, 16 bytes a vertex
  st.Word(0), st.Word(kVb), st.Word(sizeof(Vertex));
  st.Command(26, 1);  // one indexed triangle, vertices from 0
  st.Half(0), st.Half(0), st.Half(1), st.Half(2);
  stampBeforeDraw_ = processor_.LastStamp();
  const ULONG hr = send(st, "render state, shaders set, indexed triangle list", false);
  if (hr != S_OK) return Step(RoadStep::draw, false, hr, "DrawPrimitives2");
  drawn_ = true;
  if (o_.softwareVertices) NoteSoftwareVertices(ctx);
  // A table whose entries are all one routine draws nothing: the layer found no programs to run.
  bool nullTable = ctx->pDrawTable != nullptr;
  for (int i = 1; nullTable && i < 12; ++i) nullTable = ctx->pDrawTable[i] == ctx->pDrawTable[0];
  r_.nullDrawTable = nullTable;
  r_.drawSources = ctx->ulDrawSources & (DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU);
  Say("   draw sources: vertex streams %s the GPU, indices %s\n",
      (r_.drawSources & DRAW_SOURCE_STREAMS_GPU) ? "usable by" : "not usable by",
      (r_.drawSources & DRAW_SOURCE_INDEX_GPU) ? "in a GPU-usable buffer" : "copied into the command buffer");
  if (o_.family == 8 && ctx->Vs.pCurrentDecl) {
    const Hwl8FetchProgram& fetch = pHwl8Decl(ctx->Vs.pCurrentDecl)->Plain;
    if (fetch.Mem.ulState & MEMBLOCK_ALLOCATED) r_.fetchProgramBytes = fetch.Mem.Alloc.ulSize;
    Say("   the declaration's fetch program: %s, a %lu-byte block at GPU 0x%08llx\n",
        r_.fetchProgramBytes ? "built" : "not built", static_cast<unsigned long>(r_.fetchProgramBytes),
        static_cast<unsigned long long>(fetch.Mem.Alloc.ullGpuAddr));
  }
  Say("   draw table chosen by the layer: %s\n", !ctx->pDrawTable ? "none"
                                                   : nullTable   ? "the null table (no programs: no draw packets)"
                                                                 : "a drawing table");
  if (nullTable) return Step(RoadStep::draw, false, kNotCompiled, "the layer installed the null draw table");
  // The frame is presented: a flip brings the back buffer it was drawn into to the front.
  if (const HRESULT hr = Flip(primary_, back_)) return Step(RoadStep::draw, false, static_cast<ULONG>(hr), "present");
  r_.presented = backInFront_ = true;
  return Step(RoadStep::draw, true, 0, "");
}

// The engine's part of the draw: what it wrote into its output vertex buffer for the chip layer.
void Road::NoteSoftwareVertices(const D3dContext* ctx) {
  RoadSoftwareVertices& v = r_.softwareVertices;
  const auto* p = static_cast<const SwvPipeline*>(ctx->pSwvPipeline);
  if (!p) return;
  v.primitivesWritten = p->ulPrimitivesWritten;
  v.outputStride = p->output.cjStride;
  const auto* shaders = static_cast<VsObject* const*>(ctx->Vs.Shaders.pData);
  const VsObject* vs = shaders && kVsFunction < ctx->Vs.Shaders.ulCapacity ? shaders[kVsFunction] : nullptr;
  const auto* link = vs ? static_cast<const SwvProgramLink*>(vs->pvProgramLink) : nullptr;
  const auto* out = link ? static_cast<const VsDeclObject*>(link->pOutputDecl) : nullptr;
  v.outputElements = out ? out->ulElementCount : 0;
  // The road's one engine draw took its range from the start of the buffer.
  if (const BufRecord* vb = p->output.pOutputVB; vb && vb->pvCpu && vb->ulAllocSize >= vb->ulFreeBytes) {
    v.outputBytes = vb->ulAllocSize - vb->ulFreeBytes;
    const ULONG stride = v.outputStride;
    for (ULONG i = 0; stride >= 20 && i < 3 && (i + 1) * stride <= v.outputBytes; ++i, ++v.outputVertexCount)
      std::memcpy(v.outputVertices[i], static_cast<const BYTE*>(vb->pvCpu) + i * stride, 20);
  }
  Say("   software vertex engine: %lu primitives written, output declaration of %lu elements, %lu bytes a vertex, "
      "%lu bytes of its output vertex buffer taken\n",
      static_cast<unsigned long>(v.primitivesWritten), static_cast<unsigned long>(v.outputElements),
      static_cast<unsigned long>(v.outputStride), static_cast<unsigned long>(v.outputBytes));
}

// What became of shader i after its stream: the code the layer compiled for it, or, for a shader the
// layer refused (it is not in its table), how far it got: the IL the translation wrote into the
// compile slot's buffer and the compiler's answer.
RoadShader Road::ShaderOutcome(D3dContext* ctx, const HwlContextState* layer, int i, const char* name, ULONG tokenBytes) {
  auto entry = [](const GrowArray& table, ULONG handle) -> PVOID {
    return table.pData && handle < table.ulCapacity ? static_cast<PVOID*>(table.pData)[handle] : nullptr;
  };
  const Hwl8Program* program = nullptr;
  if (o_.family == 8 && i == 0) {
    if (auto* vs = static_cast<VsObject*>(entry(ctx->Vs.Shaders, kVsFunction))) program = &pHwl8Vs(vs)->Program;
  } else if (o_.family == 8) {
    if (auto* ps = static_cast<PsObject*>(entry(ctx->Ps.Shaders, kPs))) program = &pHwl8Ps(ps)->Default.Program;
  }
  RoadShader sh{name, kNotCompiled, 0, {}};
  if (o_.family == 6) return Family6ShaderOutcome(ctx, i, name, tokenBytes);
  if (o_.family != 8) {
    Say("   %s: %lu bytes of tokens handed to the family-%lu layer (the road reads only family 8's shader objects)\n",
        name, static_cast<unsigned long>(tokenBytes), static_cast<unsigned long>(o_.family));
    return sh;
  }
  const auto* binding = layer ? static_cast<const Hwl8CompilerBinding*>(layer->apWorkerBinding[0]) : nullptr;
  if (program) {
    sh.bytes = program->ulCodeBytes;
    sh.status = sh.bytes ? 0 : kNotCompiled;
    // The compile's program information is the binding's output record until the next compile.
    if (binding) {
      const auto* info = reinterpret_cast<const ScProgramInfoPrefix*>(binding->abOutput);
      sh.cfBytes = info->cfSize * 8, sh.targetKind = info->head.targetKind;
    }
    const auto cpu = reinterpret_cast<ULONG_PTR>(program->pvSystemCopy ? program->pvSystemCopy : program->Mem.Alloc.pvDriver);
    if (const void* code = sh.bytes ? ProcessView(cpu, sh.bytes) : nullptr) {
      sh.words.resize(sh.bytes / 4);
      std::memcpy(sh.words.data(), code, sh.words.size() * 4);
    }
    Say("   %s: %lu bytes of tokens, translated to IL and compiled: %lu bytes of instruction words (control flow "
        "%lu bytes, target kind %lu)%s\n", name, static_cast<unsigned long>(tokenBytes), static_cast<unsigned long>(sh.bytes),
        static_cast<unsigned long>(sh.cfBytes), static_cast<unsigned long>(sh.targetKind),
        sh.words.empty() && sh.bytes ? "; its memory is not readable here" : "");
    return sh;
  }
  const ULONG answer = binding ? binding->ulLastResult : 0;
  if (!answer) {
    Say("   %s: %lu bytes of tokens, refused by the layer before the compile\n", name, static_cast<unsigned long>(tokenBytes));
    return sh;
  }
  sh.status = answer;
  Say("   %s: %lu bytes of tokens, translated to %lu IL words; the compile refused it: the compiler answered %lu, "
      "no instruction words\n", name, static_cast<unsigned long>(tokenBytes),
      static_cast<unsigned long>(ctx->aIlBuffers[1].cUsed), static_cast<unsigned long>(answer));
  return sh;
}

// Family 6 keeps the program beside the shader object; its compile's output head names the target.
RoadShader Road::Family6ShaderOutcome(D3dContext* ctx, int i, const char* name, ULONG tokenBytes) {
  auto entry = [](const GrowArray& table, ULONG handle) -> PVOID {
    return table.pData && handle < table.ulCapacity ? static_cast<PVOID*>(table.pData)[handle] : nullptr;
  };
  RoadShader sh{name, kNotCompiled, 0, {}};
  const Hwl6Program* program = nullptr;
  if (i == 0) {
    if (auto* vs = static_cast<VsObject*>(entry(ctx->Vs.Shaders, kVsFunction))) program = &pHwl6Vs(vs)->Program;
  } else if (auto* ps = static_cast<PsObject*>(entry(ctx->Ps.Shaders, kPs))) {
    program = &pHwl6Ps(ps)->Base.Program;
  }
  const auto* state = static_cast<const Hwl6ContextState*>(ctx->pHwlState);
  const auto* binding = state ? static_cast<const Hwl6CompilerBinding*>(state->apWorkerBinding[0]) : nullptr;
  if (!program || !program->ulCodeBytes) {
    Say("   %s: %lu bytes of tokens, no family-6 program\n", name, static_cast<unsigned long>(tokenBytes));
    return sh;
  }
  sh.bytes = program->ulCodeBytes;
  sh.status = 0;
  // Every record the compiler writes begins with the common program-information fields.
  if (binding) {
    const auto* info = reinterpret_cast<const ScProgramInfoPrefix*>(i == 0 ? binding->abVsOutput : binding->abPsOutput);
    sh.targetKind = info->head.targetKind;
    sh.cfBytes = info->cfSize * 8;
  }
  const auto cpu = reinterpret_cast<ULONG_PTR>(program->pvCpuCode ? program->pvCpuCode : program->Mem.Alloc.pvDriver);
  if (const void* code = ProcessView(cpu, sh.bytes)) {
    sh.words.resize(sh.bytes / 4);
    std::memcpy(sh.words.data(), code, sh.words.size() * 4);
  }
  Say("   %s: %lu bytes of tokens, translated to IL and compiled by the family-6 layer: %lu bytes of instruction "
      "words (control flow %lu bytes, target kind %lu)%s\n", name, static_cast<unsigned long>(tokenBytes),
      static_cast<unsigned long>(sh.bytes), static_cast<unsigned long>(sh.cfBytes), static_cast<unsigned long>(sh.targetKind),
      sh.words.empty() ? "; its memory is not readable here" : "");
  return sh;
}

// The context and the vertex buffer go before the surfaces; the DirectDraw local after them (EndLocal).
void Road::EndDraw() {
  if (vb_.made) {
    const auto* buffers = static_cast<const DD_D3DBUFCALLBACKS*>(hal_.lpD3DBufCallbacks);
    DD_DESTROYSURFACEDATA d{&dd_, &vb_.l, E_FAIL, nullptr};
    buffers->DestroyD3DBuffer(&d);
    vb_.made = false;
  }
  if (context_) {
    auto* hal3d = static_cast<const D3dHalCallbacks*>(hal_.lpD3DHALCallbacks);
    ContextDestroyData destroy{context_, E_FAIL};
    hal3d->ContextDestroy(&destroy);
    Say("   Direct3D context destroyed -> 0x%08lx\n", static_cast<unsigned long>(destroy.ddrval));
    context_ = 0;
  }
}

// As the runtime does, a local's surfaces are destroyed before the local itself: its surface node
// is freed with it, and the surfaces' records still name the node.
void Road::EndLocal() {
  if (localUsed_) {
    DD_DESTROYDDLOCALDATA d{0, &ddLocal_, E_FAIL};
    misc2_.DestroyDDLocal(&d);
    localUsed_ = false;
  }
}

void* Road::ProcessView(ULONG_PTR address, ULONG bytes) {
  for (auto& [handle, a] : services_->memory.allocations) {
    for (ULONG base : {a.process, a.driver}) {
      if (base && address >= base && address - base + bytes <= a.storage.size()) return a.storage.data() + (address - base);
    }
  }
  // The command manager's surfaces: their memory is at the address the manager hands out.
  if (!orrinmgr_) return nullptr;
  for (auto& [handle, m] : orrinmgr_->services().memoryManager.memory) {
    const auto base = reinterpret_cast<ULONG_PTR>(m.data());
    if (address >= base && address - base + bytes <= m.size()) return m.data() + (address - base);
  }
  return nullptr;
}

// Counts the buffers consumed and the device's fences, retired or not.
void Road::RetireReport(bool show) {
  r_.submissions = processor_.Consumed().size();
  const auto* device = static_cast<const DeviceRecord*>(cell_);
  if (!device) return;
  ULONGLONG issued = 0, retired = 0;
  for (ULONG i = 1; i < FENCE_TABLE_ENTRIES; ++i) {
    const FenceEntry& f = device->aFences[i];
    if (!f.aullStamp[0] && !f.aullStamp[1]) continue;
    ++issued;
    const bool done = processor_.Done(f.aullStamp[0]);
    retired += done;
    if (!show) continue;
    Say("   fence %lu: stamp %llu, GPU mask 0x%lx: %s\n", static_cast<unsigned long>(i),
        static_cast<unsigned long long>(f.aullStamp[0]), static_cast<unsigned long>(f.ulGpuMask),
        done ? "retired" : "pending");
  }
  r_.fencesIssued = issued, r_.fencesRetired = retired;
}

HRESULT Road::BltStatus(DdSurface& s) {
  DD_GETBLTSTATUSDATA d{&dd_, &s.l, DDGBS_ISBLTDONE, E_FAIL, nullptr};
  surfCalls_.GetBltStatus(&d);
  return d.ddRVal;
}

// The buffers queued since the 2D work are consumed by the command processor; the device then finds
// the primary idle and every fence it recorded retired.
bool Road::Submit() {
  const auto* dev = static_cast<const DeviceRecord*>(cell_);
  r_.commandManagerInUse = dev->Ks.bKmmInUse != 0;
  Say("   buffers go through %s\n", dev->Ks.bKmmInUse ? "the command manager (orrinmgr)"
                                                      : "the display driver's kernel services to the miniport");
  // Asking whether the render target is done hands the buffer holding the draw to the services.
  const HRESULT before = BltStatus(back_);
  const size_t queued = processor_.Queued();
  Say("   %zu buffers queued for the command processor; the back buffer's blit status before they run 0x%08lx\n", queued,
      static_cast<unsigned long>(before));
  processor_.Run();
  ShowModelDraws();
  const HRESULT afterTarget = BltStatus(back_);
  processor_.SetAutoRun(true);
  ShowSubmissions("consumed");
  const HRESULT after = BltStatus(primary_);
  RetireReport();
  Say("   command processor completed stamp %llu of %llu; primary's blit status now 0x%08lx\n",
      static_cast<unsigned long long>(processor_.Completed()), static_cast<unsigned long long>(processor_.LastStamp()),
      static_cast<unsigned long>(after));
  if (after != S_OK || afterTarget != S_OK)
    return Step(RoadStep::submit, false, static_cast<ULONG>(after != S_OK ? after : afterTarget), "surfaces still busy");
  if (r_.fencesRetired != r_.fencesIssued || processor_.Completed() != processor_.LastStamp())
    return Step(RoadStep::submit, false, kFailed, "fences pending");
  ShowPicture();
  return Step(RoadStep::submit, true, 0, std::to_string(queued) + " buffers");
}

// What the GPU model drew of each draw it has carried out since the last call.
void Road::ShowModelDraws() {
  const std::vector<gpu::DrawStats>& h = draws_->History();
  const std::vector<gpu::DrawRecord>& recorded = processor_.Model().Draws();
  for (; modelDrawsShown_ < h.size(); ++modelDrawsShown_) {
    const gpu::DrawStats& d = h[modelDrawsShown_];
    const gpu::DrawRecord* rec = modelDrawsShown_ < recorded.size() ? &recorded[modelDrawsShown_] : nullptr;
    r_.modelDraws.push_back({rec ? rec->opcode : 0, rec ? rec->primitiveType : 0, d.vertices, d.primitives,
                             d.pixelsWritten, d.firstTarget, d.pixelsTested, d.pixelsRejected});
    Say("   model draw %zu: primitive type %lu, %lu vertices, %lu primitives, %lu pixels written to the target at "
        "GPU 0x%08llx; %lu met the depth test, %lu failed it\n", modelDrawsShown_ + 1,
        static_cast<unsigned long>(rec ? rec->primitiveType : 0), static_cast<unsigned long>(d.vertices),
        static_cast<unsigned long>(d.primitives), static_cast<unsigned long>(d.pixelsWritten),
        static_cast<unsigned long long>(d.firstTarget), static_cast<unsigned long>(d.pixelsTested),
        static_cast<unsigned long>(d.pixelsRejected));
  }
}

// The surface in front (the back buffer once the frame is presented) read back through a lock: the
// picture, and a pixel of the fill, of the blit and of the triangle.
void Road::ShowPicture() {
  DdSurface& front = backInFront_ ? back_ : primary_;
  const LONG x0 = (kWidth - 64) / 2, y0 = (kHeight - 64) / 2;
  r_.primaryFirstPixel = Pixel(front, 0, 0, true);
  r_.primaryBlitPixel = r_.picture.empty() ? 0 : r_.picture[(y0 + 1) * kWidth + x0 + 1];
  const ULONG centre = r_.picture.empty() ? 0 : r_.picture[140 * kWidth + 160];
  Say("   read back from the screen: (0, 0) 0x%08lx (the fill), (%ld, %ld) 0x%08lx (the blit), (160, 140) 0x%08lx "
      "(the triangle)\n", static_cast<unsigned long>(r_.primaryFirstPixel), static_cast<long>(x0 + 1),
      static_cast<long>(y0 + 1), static_cast<unsigned long>(r_.primaryBlitPixel), static_cast<unsigned long>(centre));
}

// Everything made is ended in the reverse order of its making, then the images are unloaded.
void Road::Teardown() {
  // The command processor goes on consuming what is queued while the driver ends its objects; the
  // draw's buffer is handed over first, as the submission step would.
  if (cell_ && back_.made && drawn_ && !r_.Find(RoadStep::submit)) BltStatus(back_);
  if (processor_.Queued()) {
    processor_.Run();
    ShowSubmissions("consumed at teardown");
    RetireReport();
  }
  processor_.SetAutoRun(true);
  // As the runtime does before it destroys a flipping chain, the desktop's surface comes to the front.
  if (backInFront_ && Flip(back_, primary_) == S_OK) {
    backInFront_ = false;
    ShowSubmissions("consumed at teardown");
    RetireReport(false);
    Say("   %llu of %llu fences retired\n", static_cast<unsigned long long>(r_.fencesRetired),
        static_cast<unsigned long long>(r_.fencesIssued));
  }
  EndDraw();
  DestroySurface(depth_);
  DestroySurface(back_);
  DestroySurface(primary_);
  EndLocal();
  if (cell_) accel3d_->ExitDevice(handle_, &cell_);
  if (accel3d_) accel3d_->Unload();
  if (memqueue_) {
    if (memqueueContext_) memqueue_->CloseContext(memqueueContext_);
    memqueueContext_ = nullptr;
    memqueue_->Unload();
  }
  if (orrinmgr_) {
    orrinmgr_->Destroy(kOrrinmgrSecondary);
    orrinmgr_->Destroy(kOrrinmgrPrimary);
  }
  // The stand-ins go too: orrinmgr's driver unloads its image, the miniport leaves the engine.
  orrinmgr_.reset();
  memqueue_.reset();
  miniport_.reset();
  accel3d_.reset();
  if (services_) services_->memory.Reclaim();  // frees whose fences the last buffers passed
  r_.managerAllocationsLeft = services_ ? services_->memory.allocations.size() : 0;
  if (services_)
    for (const auto& [h, a] : services_->memory.allocations)
      Say("   memory manager still holds 0x%lx: flags 0x%lx, %lu bytes\n", static_cast<unsigned long>(h),
          static_cast<unsigned long>(a.flags), static_cast<unsigned long>(a.size));
  services_.reset();
  r_.allocationsLeft = EngTestLiveAllocations(0) - allocationsBefore_;
  r_.eventsLeft = EngTestLiveEvents() - eventsBefore_;
  r_.imagesLeft = EngTestLoadedImages() - imagesBefore_;
  Say("   left: %zu kernel allocations, %zu memory-manager allocations, %zu events, %zu images\n", r_.allocationsLeft,
      r_.managerAllocationsLeft, r_.eventsLeft, r_.imagesLeft);
  Step(RoadStep::teardown, !r_.allocationsLeft && !r_.managerAllocationsLeft && !r_.eventsLeft && !r_.imagesLeft,
       kFailed, "");
}

// What the GPU model ran of the road's buffers, and every packet it could not carry out.
void Road::NoteModel() {
  const gpu::Gpu& model = processor_.Model();
  const gpu::GpuCounts& c = model.Counts();
  r_.model.buffers = c.buffers, r_.model.packets = c.packets, r_.model.registerWrites = c.registerWrites;
  r_.model.draws = c.draws, r_.model.bytesWritten = c.bytesWritten, r_.model.resultWrites = c.resultWrites;
  r_.model.faultCount = c.faults;
  for (const gpu::Fault& f : model.Faults()) r_.model.faults.push_back(f.text);
  for (const gpu::DrawRecord& d : model.Draws()) {
    std::vector<ULONG> payload;
    if (d.opcode == 0x2B) payload = {static_cast<ULONG>(d.indexAddress), static_cast<ULONG>(d.indexAddress >> 32)};
    payload.insert(payload.end(), {d.count, d.initiator});
    payload.insert(payload.end(), d.immediate.begin(), d.immediate.end());
    r_.model.recordedDraws.push_back({d.opcode, d.primitiveType, d.indexType, d.instances, std::move(payload)});
  }
  Say("GPU model: %llu buffers, %llu packets, %llu register writes, %llu draws recorded, %llu bytes written, "
      "%llu faults\n",
      static_cast<unsigned long long>(c.buffers), static_cast<unsigned long long>(c.packets),
      static_cast<unsigned long long>(c.registerWrites), static_cast<unsigned long long>(c.draws),
      static_cast<unsigned long long>(c.bytesWritten), static_cast<unsigned long long>(c.faults));
  for (const std::string& f : r_.model.faults) Say("   model fault: %s\n", f.c_str());
}

MainRoadResult Road::Run() {
  Say("main road on a simulated family-%lu board with two heads\n", static_cast<unsigned long>(o_.family));
  const bool virtualTime = EngTestVirtualTime();
  EngTestSetVirtualTime(true);  // a wait for the command processor ends even when nothing runs it
  if (Load() && Device() && TwoD() && Draw()) Submit();
  Teardown();
  NoteModel();
  EngTestSetVirtualTime(virtualTime);
  return r_;
}

}  // namespace

MainRoadResult RunMainRoad(const MainRoadOptions& options) {
  Road road(options);
  return road.Run();
}

}  // namespace sim
