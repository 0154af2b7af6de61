// The on-screen status text: three lines (the multi-GPU mode, the detected application, the external
// profile's values) drawn into a driver-owned surface with colour fills, one per run of glyph pixels.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/surf_internal.h"
#include "ddi/ddraw_surface.h"
#include "mgpu/app.h"
#include "mgpu/mode.h"

namespace {
// Builds three text lines and paints them into a surface cached on the device. vStatusTextDraw
// clears the surface, calls one writer per line and draws the characters. Each glyph row is split
// into runs of set pixels, and each run becomes a one-pixel-high colour fill. The writers share
// one signature and return the text length, so they can be called from a table and reuse one
// buffer.
constexpr ULONG kLineHeight = 10;
constexpr ULONG kGlyphWidth = 8;

// Appends formatted text, cut at the buffer's end.
struct Line {
  char* p;
  ULONG capacity;
  ULONG length = 0;
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // One byte stays reserved for the terminator, so a full or missing buffer ignores further
    // text.
    if (!p || length + 1 >= capacity) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(p + length, capacity - length, format, args);
    va_end(args);
    if (n < 0) return;
    length += static_cast<ULONG>(n);
    // vsnprintf returns the length it wanted, not what it stored. With capacity 16 and 10
    // characters present, adding 9 gives 19, cut back to 15.
    if (length >= capacity) length = capacity - 1;
  }
};

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
const char* pBool(ULONG v) { return v ? "TRUE" : "FALSE"; }

const char* pReasonText(ULONG reasons) {
  static constexpr struct {
    ULONG bit;
    const char* text;
  } kReasons[] = {{MGPU_REASON_SW_AFR_EXCLUDED, "SW AFR Off"}, {MGPU_REASON_SORREL_OFF, "SorAI Off"},
                  {MGPU_REASON_ROTATION, "Rotation On"},       {MGPU_REASON_ONE_GPU, "Gemel Off"},
                  {MGPU_REASON_NO_FLIP_CHAIN, "Window Mode"},  {MGPU_REASON_NO_PRIMARY, "2-10-10-10 Mode"}};
  // The first match wins, so table order sets the priority when several reasons are present.
  for (const auto& r : kReasons) {
    if (reasons & r.bit) return r.text;
  }
  return "";
}

SurfRecord* pStatusSurface(DeviceRecord* device) {
  // Created on first use and kept on the device. A failed creation leaves null there, so the next
  // draw tries again.
  if (device->pSurfStatusText) return device->pSurfStatusText;
  DDPIXELFORMAT format{};
  format.dwSize = sizeof(format);
  format.dwFlags = DDPF_RGB | DDPF_ALPHAPIXELS;
  format.dwRGBBitCount = 32;
  format.dwRBitMask = 0xFF0000;
  format.dwGBitMask = 0xFF00;
  format.dwBBitMask = 0xFF;
  format.dwRGBAlphaBitMask = 0xFF000000;
  device->pSurfStatusText = pSurfCreateInternalRect(&format, device, STATUS_SURFACE_WIDTH, STATUS_SURFACE_HEIGHT);
  return device->pSurfStatusText;
}

void vFillRun(DeviceRecord* device, SurfRecord* surface, LONG left, LONG right, LONG y, ULONG colour) {
  const LONG width = static_cast<LONG>(surface->ulWidth), height = static_cast<LONG>(surface->ulHeight);
  if (y < 0 || y >= height || left >= width) return;
  // A run crossing the right edge is shortened; rows outside the surface and runs starting past
  // the edge are dropped.
  if (right > width) right = width;
  const RECTL rect{left, y, right, y + 1};
  DdFillRequest fill = FillRequestOf(surface, colour, &rect);
  lBltColorFill(device, &fill);
}
}  // namespace

// Turns a row into half-open column ranges, with bit 7 as column 0. For 0x66, bits 6-5 give 1 to 3
// and bits 2-1 give 5 to 7, so the count is 2. Seven usable bits hold at most four runs, which is
// the room the caller must provide.
ULONG ulStatusRowRuns(ULONG bits, ULONG (*runs)[2]) {
  ULONG count = 0;
  // Bit 0 is the gap between characters and is never drawn.
  for (LONG bit = 7; bit >= 1;) {
    if (!(bits & (1u << bit))) {
      --bit;
      continue;
    }
    const LONG first = bit;
    while (bit >= 1 && (bits & (1u << bit))) --bit;
    const LONG last = bit + 1;
    runs[count][0] = ULONG(7 - first);
    runs[count][1] = ULONG(8 - last);
    ++count;
  }
  return count;
}

void vStatusGlyphDraw(ULONG character, ULONG y, SurfRecord* surface, DeviceRecord* device, ULONG x, ULONG colour) {
  if (!surface || !device) return;
  // The remainder keeps the index within 128 glyphs, so character 200 shows glyph 72.
  const BYTE* glyph = StatusFont[character % 128];
  for (ULONG row = 0; row < 8; ++row) {
    ULONG runs[4][2];
    const ULONG count = ulStatusRowRuns(glyph[row], runs);
    for (ULONG r = 0; r < count; ++r) {
      vFillRun(device, surface, LONG(x + runs[r][0]), LONG(x + runs[r][1]), LONG(y + row), colour);
    }
  }
}

ULONG vStatusLineMgpu(DeviceRecord* device, ULONG reasons, char* buffer, ULONG capacity) {
  Line line{buffer, capacity};
  if (buffer && capacity) buffer[0] = '\0';
  // An adapter count of 0 is treated as 1.
  const ULONG n = device->ulGpuCount, m = device->Topology.ulAdapterGpuCount ? device->Topology.ulAdapterGpuCount : 1;
  if (!bMgpuModeOn(device)) {
    if (m == 1) {
      line.Add("DX9 Solo Mode");
    } else {
      line.Add("DX9 Gemel Mode: Solo;%u/%u;", n, m);
      // The reason is shown just when the adapter has several GPUs and the mode is off.
      line.Add("%s", pReasonText(reasons));
    }
    return line.length;
  }
  line.Add("DX9 Gemel Mode: Gemel;%u/%u;%s", n, m, device->ulLinkUsable ? "HW " : "SW ");
  const ULONG gemelMode = ulSet(device, SET_GemelMode);
  const char* prefix = "";
  const char* mode = "";
  // AFR is tested before the other modes, so it decides the text whatever ulMgpuMode holds.
  // "FORCED;" appears when the setting asks for the very mode in use; compatible AFR also has a
  // setting of its own.
  if (device->ulAfrMode == 1) {
    const bool appRows = reasons & MGPU_REASON_APP_SETTINGS;
    if (device->Mgpu.ulCompatAfr) {
      mode = appRows ? "CC-AFR" : "DC-AFR";
      if (gemelMode == 1 || ulSet(device, SET_GemelCompatibleAFR)) prefix = "FORCED;";
    } else {
      mode = appRows ? "CP-AFR" : "DP-AFR";
      if (gemelMode == 1) prefix = "FORCED;";
    }
  } else if (device->ulMgpuMode == 2) {
    mode = "Split";
    if (gemelMode == 2) prefix = "FORCED;";
  } else if (device->ulMgpuMode == 3) {
    mode = "Supertile";
    if (gemelMode == 3) prefix = "FORCED;";
  } else if (device->ulMgpuMode == 4) {
    mode = ulSet(device, SET_GemelSuperAAHw) ? "SuperAA\\HW blending" : "SuperAA\\SW blending";
  }
  line.Add("%s%s", prefix, mode);
  return line.length;
}

ULONG vStatusLineApp(DeviceRecord* device, ULONG, char* buffer, ULONG capacity) {
  Line line{buffer, capacity};
  if (buffer && capacity) buffer[0] = '\0';
  line.Add("APP: ");
  char full[256] = {}, name[256] = {};
  // An empty name counts as a failure, just like a failed lookup.
  if (!pGetProcessImageName(sizeof(full), full, device, name, sizeof(name)) || !name[0]) {
    line.Add("Failed");
    return line.length;
  }
  line.Add("%s;", name);
  // An id from the profile takes precedence over the detected one.
  const ULONG id = device->Alloc.ulProfileAppId ? device->Alloc.ulProfileAppId : device->Alloc.ulDetectedAppId;
  if (id) {
    line.Add("Detected;ver=%u", ulAppTableVersion(id));
  } else {
    line.Add("Unknown");
  }
  return line.length;
}

ULONG vStatusLineProfile(DeviceRecord* device, ULONG, char* buffer, ULONG capacity) {
  Line line{buffer, capacity};
  if (buffer && capacity) buffer[0] = '\0';
  line.Add("Ext Profile: ");
  const AppProfile* p = pAppProfileCurrent(nullptr, device);
  if (!p) return line.length;
  const ULONG f = p->ulPresent;
  if (f & APP_PROFILE_VERSION) line.Add("Ver=%u;", p->ulVersion);
  if (f & APP_PROFILE_ALIAS) line.Add("Alias=%s;", p->szAlias);
  if (f & APP_PROFILE_MGPU_ENABLE) line.Add("GemelEnable=%s;", pBool(p->bMgpuEnable));
  if (f & APP_PROFILE_SLS_MGPU) line.Add("slsGemel=%s;", pBool(p->bSlsMgpu));
  if (f & APP_PROFILE_CFAA) line.Add("CFAA=%s;", pBool(p->bCfaa));
  if (f & APP_PROFILE_CFAA_CAPS) line.Add("CFAACaps=%X;", p->ulCfaaCaps);
  if (f & APP_PROFILE_FORCED_AA) line.Add("ForcedAA=%s;", pBool(p->bForcedAa));
  if (f & APP_PROFILE_SUPER_AA) line.Add("SuperAA=%s;", pBool(p->bSuperAa));
  // This value has no presence bit, so it is shown just when it departs from TRUE.
  if (!p->bDmaBlt) line.Add("DRMDMABlt=FALSE;");
  const ULONG adapter = device->Topology.ulAdapterGpuCount ? device->Topology.ulAdapterGpuCount : 1;
  // Likewise shown just when it differs from the adapter's GPU count, with 0 again read as 1.
  if (p->ulMaxGpus != adapter) line.Add("MaxGPUs=%u;", p->ulMaxGpus);
  return line.length;
}

void vStatusTextDraw(DeviceRecord* device, ULONG reasons) {
  if (!device || !ulSet(device, SET_DisplayEnable)) return;
  SurfRecord* surface = pStatusSurface(device);
  if (!surface) return;
  // The early returns come before this call, so the mask change is matched by the pop at the end.
  vMgpuResetMask(device, 1);
  DdFillRequest clear = FillRequestOf(surface, 0, nullptr);
  // Glyphs paint just their set pixels, so the previous text has to be wiped first.
  lBltColorFill(device, &clear);
  using Writer = ULONG (*)(DeviceRecord*, ULONG, char*, ULONG);
  const Writer writers[3] = {&vStatusLineMgpu, &vStatusLineApp, &vStatusLineProfile};
  const ULONG colour = ulSet(device, SET_DisplayColor);
  char text[STATUS_LINE_BYTES];
  for (ULONG k = 0; k < 3; ++k) {
    const ULONG length = writers[k](device, reasons, text, sizeof(text));
    // Stops before a glyph that would not fit whole: a width of 100 shows 12 characters, 96
    // pixels.
    for (ULONG i = 0; i < length && (i + 1) * kGlyphWidth <= surface->ulWidth; ++i) {
      // Lines start at rows 0, 10 and 20; glyphs are 8 rows high, which leaves two blank rows
      // between lines.
      vStatusGlyphDraw(static_cast<BYTE>(text[i]), k * kLineHeight, surface, device, i * kGlyphWidth, colour);
    }
  }
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
}
