// Demonstration step: a two-GPU board with the display link; a process with a profile creates a
// flipping 3D primary, and the device chooses its multi-GPU mode, reports it and draws the status text.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/surf_create.h"
#include "ddi/ddraw_surface.h"
#include "demo.h"
#include "demo_linear_surfaces.h"
#include "eng/eng_test.h"
#include "ddi/ddraw_blt.h"
#include "mgpu/mgpu.h"
#include "mgpu/mode.h"
#include "sim/app_profile_records.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/escapes_accel3d.h"
#include "win/status.h"

namespace {

// Lets boardEscape reach the simulated board, as its fixed driver-call signature has no parameter
// for one. It points at a local of runMgpu, and while it is null the escape is refused.
sim::Board* g_board = nullptr;


// The demonstration's own copy of the status-line writers asks the board for the process name.
ULONG APIENTRY boardEscape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  // The size test comes before the read of the second input word below, so a short request is
  // refused without being touched.
  if (code != ESCAPE_CODE || inSize < 16 || !g_board) return ERROR_INVALID_PARAMETER;
  return sim::AnswerAccel3dEscape(nullptr, *g_board, static_cast<const ULONG*>(in)[1], in, inSize, out, outSize);
}

// Alternate frame is tested first, so it wins whatever the split word holds. Split values other
// than 2, 3 and 4 count as one GPU.
const char* modeName(const DeviceRecord* d) {
  if (d->ulAfrMode == 1) return d->Mgpu.ulCompatAfr ? "alternate frame (compatible)" : "alternate frame";
  switch (d->ulMgpuMode) {
    case 2: return "split frame";
    case 3: return "tiled";
    case 4: return "super-sampling";
    default: return "one GPU";
  }
}

// Calls the three status-line writers with a temporary driver-call table whose only entry is the
// escape, then restores the real one. The writers must not need any other driver call, since the
// rest of the table is null.
void printLines(DeviceRecord* device) {
  using Writer = ULONG (*)(DeviceRecord*, ULONG, char*, ULONG);
  const Writer writers[3] = {&vStatusLineMgpu, &vStatusLineApp, &vStatusLineProfile};
  // A full copy of the table, not a reference, so the memset below cannot touch it.
  const DriverCallsTable saved = DriverCalls;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnEscape = boardEscape;
  for (ULONG k = 0; k < 3; ++k) {
    char text[STATUS_LINE_BYTES];
    writers[k](device, device->Mgpu.ulReason, text, sizeof(text));
    std::printf("     status line %lu: %s\n", static_cast<unsigned long>(k), text);
  }
  DriverCalls = saved;
}

// What the device's slots 77, 79, 80 and 20 were asked during one frame.
std::string g_packets;
// Appends one indented line to the shared text. Whoever prints the text clears it before the
// action of interest, so that it holds that action alone.
void note(const std::string& text) { g_packets += "       " + text + "\n"; }
// The depth is the index of the top entry, so a negative depth means an empty stack and gives mask
// 0.
ULONG topMask(DeviceRecord* d) { return d->MaskStack.lDepth >= 0 ? d->MaskStack.aulEntry[d->MaskStack.lDepth] : 0; }

// Stands in for the hardware signal and only records it. A set ulReset means that 0 is written,
// otherwise 1, which is the value a wait looks for.
extern "C" void APIENTRY demoSignal(DeviceRecord* d, MgpuSignalRequest* r) {
  char t[160];
  std::snprintf(t, sizeof(t), "signal on GPU %lu: write %d at 0x%08lx (mask %lu)", static_cast<unsigned long>(r->ulGpuIndex),
                r->ulReset ? 0 : 1, static_cast<unsigned long>(r->aulAddress[0]), static_cast<unsigned long>(topMask(d)));
  note(t);
}
extern "C" void APIENTRY demoWait(DeviceRecord* d, MgpuWaitRequest* r) {
  char t[160];
  std::snprintf(t, sizeof(t), "wait on GPU %lu: until 0x%08lx holds 1 (mask %lu)", static_cast<unsigned long>(r->ulGpuIndex),
                static_cast<unsigned long>(r->aulAddress[0]), static_cast<unsigned long>(topMask(d)));
  note(t);
}
// Records the copy and reports success. The source GPUs are taken from the top of the mask stack
// and the target from the low eight bits of the target word; a missing source surface prints width
// 0.
extern "C" HRESULT APIENTRY demoTransfer(DeviceRecord* d, MgpuTransferRequest* r) {
  char t[160];
  std::snprintf(t, sizeof(t), "transfer %lu x %lu from GPUs %lu to GPU mask %lu",
                static_cast<unsigned long>(r->pSource ? r->pSource->ulWidth : 0),
                static_cast<unsigned long>(r->ulRowCount), static_cast<unsigned long>(topMask(d)),
                static_cast<unsigned long>(r->ulTargetWord & 0xFF));
  note(t);
  return S_OK;
}
extern "C" HRESULT APIENTRY demoBlt(DeviceRecord* d, PVOID) {
  note("blit on GPU mask " + std::to_string(topMask(d)));
  return S_OK;
}
// The flip and the notification are accepted without a record, so the printed text holds just
// signals, waits, transfers and blits.
extern "C" HRESULT APIENTRY demoFlip(DeviceRecord*, SurfRecord*, ULONG, ULONG) { return S_OK; }
extern "C" HRESULT APIENTRY demoNotify(DeviceRecord*, SurfRecord*, ULONG) { return S_OK; }

// Replaces the six hardware slots with the recorders above. The casts are needed where a slot's
// type is more general than the recorder's, so the compiler does not check that the request types
// match.
void useMgpuSlots(DeviceRecord* device) {
  device->Hwl.pfnMgpuSignal = reinterpret_cast<HwlOp>(&demoSignal);
  device->Hwl.pfnMgpuWait = reinterpret_cast<HwlOp>(&demoWait);
  device->Hwl.pfnMgpuTransfer = reinterpret_cast<HwlOp>(&demoTransfer);
  device->Hwl.pfnBlt = reinterpret_cast<PFN_HWL_DEVICE_PTR>(&demoBlt);
  device->Hwl.pfnFlip = &demoFlip;
  device->Hwl.pfnSurfaceNotify = &demoNotify;
}

// Prints each entry as slot, frame slot, target and next. The caller has already checked that the
// ring exists.
void printRing(const DeviceRecord* device) {
  const AfrState& a = device->Afr;
  std::printf("     slot ring (%lu entries, %s):", static_cast<unsigned long>(a.ulSlotCount),
              a.ulRingMapped ? "mapped" : "not mapped");
  for (ULONG i = 0; i < a.ulSlotCount; ++i) {
    const AfrSlotEntry& e = a.aSlotRing[i];
    std::printf(" {%lu,%lu,%lu,%lu}", static_cast<unsigned long>(e.ulSlot), static_cast<unsigned long>(e.ulFrameSlot),
                static_cast<unsigned long>(e.ulTarget), static_cast<unsigned long>(e.ulNext));
  }
  std::printf("\n");
}

// Three flips through the chain: each frame's GPU, ring entry, and what the flip asked of the slots.
void renderFrames(DeviceRecord* device, DD_SURFACECALLBACKS& surf, DD_DIRECTDRAW_GLOBAL& global, DD_SURFACE_LOCAL* list,
                  int count) {
  // Only alternate-frame rendering uses the slot ring; in other modes nothing is printed.
  if (device->ulAfrMode != 1 || !device->Afr.aSlotRing) return;
  printRing(device);
  for (int frame = 0; frame < 3; ++frame) {
    // The entry is read and printed before the flip, so the line shows the frame about to be
    // flipped, not the state the flip leaves behind.
    const ULONG slot = device->Mgpu.ulAfrSlot;
    const AfrSlotEntry& e = device->Afr.aSlotRing[slot];
    std::printf("     frame %lu on GPU mask %lu, ring entry %lu {%lu,%lu,%lu,%lu}:\n",
                static_cast<unsigned long>(device->ulFrameIndex),
                static_cast<unsigned long>(device->aulFrameMask[device->ulFrameIndex % 2]),
                static_cast<unsigned long>(slot), static_cast<unsigned long>(e.ulSlot),
                static_cast<unsigned long>(e.ulFrameSlot), static_cast<unsigned long>(e.ulTarget),
                static_cast<unsigned long>(e.ulNext));
    g_packets.clear();
    // The chain is walked in a circle. With three surfaces the flips go 0 to 1, 1 to 2 and 2 to 0;
    // with two they go 0 to 1, 1 to 0 and 0 to 1.
    DD_SURFACE_LOCAL* target = &list[(frame + 1) % count];
    DD_SURFACE_LOCAL* current = &list[frame % count];
    DD_FLIPDATA f{&global, current, target, DDFLIP_NOVSYNC, S_OK, nullptr};
    surf.Flip(&f);
    std::printf("%s", g_packets.empty() ? "       no copies or sync packets\n" : g_packets.c_str());
  }
}

// Creates a flipping chain through the driver's own callbacks, prints the mode the device chose,
// flips it if the creation succeeded, and destroys it again. The result is true only for a created
// chain. The arrays hold three surfaces, so count must not exceed 3.
bool createPrimary(sim::Accel3dHost& host, DeviceRecord* device, HANDLE handle, const char* label, int count = 2) {
  using SetCallbacks = void(APIENTRY*)(PVOID, DD_CALLBACKS*, DD_SURFACECALLBACKS*);
  auto set = reinterpret_cast<SetCallbacks>(host.Export("vDD4DISPSetDDCallBacks"));
  if (!set) return false;
  DD_CALLBACKS dd{};
  DD_SURFACECALLBACKS surf{};
  set(nullptr, &dd, &surf);
  DD_DIRECTDRAW_GLOBAL global{handle, 0, 0};
  DDPIXELFORMAT rgb{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
  DD_SURFACE_GLOBAL g[3]{};
  DD_SURFACE_LOCAL l[3]{};
  // Chosen by position in the chain: the primary, the back buffer, then a further surface that
  // carries the flip flag but not the back-buffer flag.
  const DWORD caps[3] = {DDSCAPS_PRIMARYSURFACE | DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY,
                         DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER | DDSCAPS_VIDEOMEMORY,
                         DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_VIDEOMEMORY};
  DD_SURFACE_LOCAL* list[3];
  for (int i = 0; i < count; ++i) {
    g[i].wWidth = 1920, g[i].wHeight = 1080, g[i].ddpfSurface = rgb;
    l[i].lpGbl = &g[i], l[i].ddsCaps.dwCaps = caps[i];
    list[i] = &l[i];
  }
  // Emptied right before the creation, so the reports and packets printed below come from this
  // choice of mode and not from the device's start or an earlier chain.
  host.board().mgpuReports.clear();
  g_packets.clear();
  DD_CREATESURFACEDATA c{&global, nullptr, list, static_cast<DWORD>(count), S_OK, nullptr};
  // The outcome is read from ddRVal in the request record, not from the callback's return value.
  dd.CreateSurface(&c);
  std::printf("   %s: flipping 3D primary 1920 x 1080 with %d back buffer%s -> 0x%08lx\n", label, count - 1,
              count > 2 ? "s" : "", static_cast<unsigned long>(c.ddRVal));
  if (!g_packets.empty()) std::printf("     at the choice:\n%s", g_packets.c_str());
  std::printf("     mode: %s (split word %lu, alternate-frame word %lu, hardware pair %lu/%lu), GPUs in use %lu\n",
              modeName(device), static_cast<unsigned long>(device->ulMgpuMode),
              static_cast<unsigned long>(device->ulAfrMode), static_cast<unsigned long>(device->Mgpu.ulHwSplitMode),
              static_cast<unsigned long>(device->Mgpu.ulHwAfrMode), static_cast<unsigned long>(device->ulGpuCount));
  std::printf("     frame masks %lu and %lu, reason bits 0x%lx, link usable %lu\n",
              static_cast<unsigned long>(device->aulFrameMask[0]), static_cast<unsigned long>(device->aulFrameMask[1]),
              static_cast<unsigned long>(device->Mgpu.ulReason), static_cast<unsigned long>(device->ulLinkUsable));
  std::string reports;
  for (ULONG r : host.board().mgpuReports) reports += " " + std::to_string(r);
  std::printf("     reports sent through 0x400137:%s\n", reports.empty() ? " none" : reports.c_str());
  std::printf("     status surface %s\n", device->pSurfStatusText ? "4096 x 30 drawn" : "not made");
  printLines(device);
  const bool ok = c.ddRVal == S_OK;
  if (ok) renderFrames(device, surf, global, l, count);
  // The decrement in the condition makes i run from count - 1 down to 0, so the primary is
  // destroyed last.
  for (int i = count; i-- > 0;) {
    DD_DESTROYSURFACEDATA d{&global, &l[i], S_OK, nullptr};
    surf.DestroySurface(&d);
  }
  return ok;
}

// Returns 0 only if all three chains were created. The board is fully described before the host is
// built on it.
int runMgpu(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family;
  board.gpuCount = 2;
  board.gpuLink = true;
  board.registry = {{"DisplayEnable", "1"}, {"ESP", "7"}};
  g_board = &board;
  // The process id must equal the key under which the profile is stored below, as that is how the
  // profile belongs to this process.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{4242}));
  board.processImage = "C:\\Games\\SplinterCell2.exe";
  board.profiles[4242] = sim::BuildProfileData({{"Version", "2"}, {"CFAA", "On"}});
  sim::Accel3dHost host(board);
  if (!host.Load() || !host.HandOver()) {
    std::printf("   accel3d.so not loaded\n");
    return 1;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(0x2D00);
  PVOID cell = nullptr;
  // Stays 1 unless the device is initialised and all the chains succeed.
  int status = 1;
  if (host.InitDevice(handle, &cell)) {
    auto* device = static_cast<DeviceRecord*>(cell);
    std::printf("   board: %lu GPUs, display link %s; reports at creation:", static_cast<unsigned long>(device->Topology.ulAdapterGpuCount),
                device->Topology.ulLinkPresent ? "present" : "absent");
    for (ULONG r : board.mgpuReports) std::printf(" %lu", static_cast<unsigned long>(r));
    std::printf("\n");
    // Kept through the exit, which destroys the status surface made with them.
    demo::UseLinearSurfaceSlots(device);
    // Installed after the linear surface slots, so where both set the same slot the recorder is
    // the one that stays.
    useMgpuSlots(device);
    bool ok = createPrimary(host, device, handle, "SplinterCell2.exe (on the alternate-frame list), profile version 2");
    // The call stands before "&& ok", so this chain and the next are tried even when an earlier
    // one failed.
    ok = createPrimary(host, device, handle, "the same process with a three-surface chain", 3) && ok;
    // No profile is stored under 4243, so the choice for this process rests on its image name. The
    // id and the name change together, before the next primary is created.
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{4243}));
    board.processImage = "C:\\Games\\pop.exe";
    ok = createPrimary(host, device, handle, "pop.exe (on the one-GPU list), no profile") && ok;
    host.ExitDevice(handle, &cell);
    status = ok ? 0 : 1;
  }
  host.Unload();
  // Clears the process id set for this demonstration, so it does not carry over into whatever runs
  // next.
  EngTestSetCurrentProcessId(nullptr);
  g_board = nullptr;
  return status;
}

}  // namespace

DEMO_STEP(15, "mgpu", runMgpu);
