// Fingerprint detection of the applications that cannot be told by name (ids 1 to 10): what they
// create, upload and draw, matched step by step; a failed step starts the sequence again.
#include <cstring>

#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "mgpu/app.h"

// Guesses which known application is running from the surfaces, textures, buffers, shaders and
// draw batches it produces. The hooks first ask bActive whether detection still applies, then
// either compare content directly or feed bStep, which keeps one progress counter per id in the
// device's AppDetect state. A completed match goes through vRecognise, which publishes the id on
// the device and, when there is one, on the context; a context with an id is no longer examined.
// vAppDetectContextStart clears the progress, and vAppDetectContextEnd gives back the count that
// recognition took.
AppFingerprints AppFingerprintData = {};

namespace {
constexpr ULONG kFourccDxt1 = 0x31545844;  // "DXT1"
constexpr ULONG kMaxResources = 32;
constexpr ULONG kMaxUploads = 29;
constexpr ULONG kMaxBuffers = 31;

constexpr ULONG Fourcc(char a, char b, char c, char d) {
  return ULONG(BYTE(a)) | ULONG(BYTE(b)) << 8 | ULONG(BYTE(c)) << 16 | ULONG(BYTE(d)) << 24;
}

DeviceRecord* pDeviceOf(const D3dContext* context) { return context ? context->pDevice : nullptr; }

// A null context passes, so creation hooks may run before a context exists; a context that already
// has an id does not, which keeps the first recognition.
bool bActive(const DeviceRecord* device, const D3dContext* context) {
  return device && (ulSettingOf(device, SET_ESP) & 0x1) && (!context || context->ulAppId == 0);
}

AppDetectEntry& Entry(DeviceRecord* device, ULONG id) { return device->AppDetect.aEntry[id]; }

void vRecognise(DeviceRecord* device, D3dContext* context, ULONG id, ULONG flags = 0x3) {
  AppDetectEntry& e = Entry(device, id);
  // Flags accumulate over recognitions, while ulCount goes up by one for vAppDetectContextEnd to
  // take back. Clearing ulStep makes the sequence ready for the next context.
  e.ulFlags |= flags;
  e.ulCount++;
  e.ulStep = 0;
  device->Alloc.ulDetectedAppId = id;
  device->Alloc.ulDetectedAppFlags = e.ulFlags;
  if (context) context->ulAppId = id;
}

// Advances the sequence of `id` when `ok`, else starts it again; true when it reached `steps`.
bool bStep(DeviceRecord* device, ULONG id, bool ok, ULONG steps) {
  AppDetectEntry& e = Entry(device, id);
  if (!ok) {
    e.ulStep = 0;
    return false;
  }
  // With steps = 3, the calls that pass leave ulStep at 1, 2 and 3, and the third returns true.
  return ++e.ulStep >= steps;
}

bool bSize(const AppTextureDesc* t, ULONG w, ULONG h) { return t->ulWidth == w && t->ulHeight == h; }

// A table left all zero holds no fingerprint: it would otherwise take every blank texture for
// the application.
template <size_t N>
bool bTableSet(const ULONG (&table)[N]) {
  for (ULONG w : table) {
    if (w) return true;
  }
  return false;
}

// Compares just the first 32 words, 128 bytes, of the texels.
bool bTexelsEqual(const AppTextureDesc* t, const ULONG (&table)[32]) {
  return t->pulTexels && bTableSet(table) && std::memcmp(t->pulTexels, table, sizeof(table)) == 0;
}

struct SequenceRow {
  ULONG w, h, levels, flag, fourcc;
};
constexpr SequenceRow kSequence7[10] = {
    {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '1')}, {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '1')},
    {4, 4, 1, 0x4, Fourcc('D', 'X', 'T', '2')}, {4, 4, 1, 0x4, Fourcc('D', 'X', 'T', '2')},
    {4, 4, 1, 0x4, Fourcc('D', 'X', 'T', '3')}, {4, 4, 1, 0x4, Fourcc('D', 'X', 'T', '3')},
    {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '4')}, {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '4')},
    {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '5')}, {8, 8, 1, 0x4, Fourcc('D', 'X', 'T', '5')},
};

// The first two steps compare the whole attribute word; the zero low byte in the later masks lets
// it vary, so step 2 accepts 0x10000 up to 0x100FF.
constexpr ULONG kResourceMask8[6] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFF00, 0xFFFFFF00, 0xFFFFFF00, 0xFFFFFF00};
constexpr ULONG kResourceWant8[6] = {0x131C, 0xE8, 0x10000, 0, 0, 0xE00};
constexpr ULONG kBufferDecl9[3] = {0x47B8, 0x36D38, 0x1A88};
}  // namespace

void vAppDetectOnSurfaceCreate(DeviceRecord* device, D3dContext* context, const AppResourceDesc* resource) {
  if (!resource || !bActive(device, context)) return;
  // Counts resources of other types too, since the type is tested afterwards: the sequence must
  // finish within the first 32 creations.
  if (device->AppDetect.ulResourceCreations++ >= kMaxResources) return;
  if (resource->ulType != 5) return;
  const ULONG step = Entry(device, 8).ulStep;
  const bool ok = step < 6 && (resource->ulAttributes & kResourceMask8[step]) == kResourceWant8[step];
  if (bStep(device, 8, ok, 6)) vRecognise(device, context, 8);
}

void vAppDetectOnTextureCreate(DeviceRecord* device, D3dContext* context, const AppTextureDesc* t) {
  if (!t || !bActive(device, context)) return;
  bool ok = false;
  // Sequence 2 wants three matching textures in a row; an unrelated texture in between sends it
  // back to step 0. Twelve levels are the full mip chain of a 2048 wide texture, 2048 down to 1.
  switch (Entry(device, 2).ulStep) {
    case 0:
      ok = bSize(t, 2048, 1024) &&
           ((t->ulFourCc == kFourccDxt1 && t->ulLevels == 12) || (t->ulBitsPerPixel == 32 && t->ulLevels == 1));
      break;
    case 1:
      ok = bSize(t, 512, 512) && t->ulFourCc && t->ulFormatCode == 63;
      break;
    default:
      ok = bSize(t, 256, 256) && t->ulFourCc && t->ulLevels == 1;
      break;
  }
  if (bStep(device, 2, ok, 3)) {
    vRecognise(device, context, 2);
    return;
  }
  // Sequence 7 sees the same texture, with its own step counter, unless sequence 2 has just
  // completed. Its ten rows must also arrive without a gap.
  const ULONG step = Entry(device, 7).ulStep;
  const SequenceRow& row = kSequence7[step < 10 ? step : 0];
  ok = bSize(t, row.w, row.h) && t->ulLevels == row.levels && (t->ulFlags & row.flag) && t->ulFourCc == row.fourcc;
  if (bStep(device, 7, ok, 10)) vRecognise(device, context, 7);
}

void vAppDetectOnTextureUpload(D3dContext* context, const AppTextureDesc* t) {
  DeviceRecord* device = pDeviceOf(context);
  if (!t || !bActive(device, context)) return;
  // Counted before the size test, so the positions 2 and 6 below are places among all uploads seen
  // here, not among the 256x256 ones.
  const ULONG upload = ++device->AppDetect.ulTextureUploads;
  if (upload > kMaxUploads || !bSize(t, 256, 256)) return;
  const AppFingerprints& f = AppFingerprintData;
  if (upload == 2 && t->ulBitsPerPixel == 32) {
    if (bTexelsEqual(t, f.aulContent5)) return vRecognise(device, context, 5);
    if (bTexelsEqual(t, f.aulContent6)) return vRecognise(device, context, 6);
  }
  if (upload == 6) {
    const bool match = t->ulBitsPerPixel == 16 ? bTexelsEqual(t, f.aulContent16) : bTexelsEqual(t, f.aulContent32);
    if (match) vRecognise(device, context, 4);
  }
}

void vAppDetectOnDrawBatch(D3dContext* context) {
  DeviceRecord* device = pDeviceOf(context);
  if (!bActive(device, context)) return;
  AppDetectState& s = device->AppDetect;
  // The equality gives one chance per count: at batch 204 the two counters must stand at 104 and
  // 100, and later batches fail until ulCmdBufs is cleared.
  if (++s.ulCmdBufs == 204 && s.aulDrawCounters[0] == 104 && s.aulDrawCounters[1] == 100) {
    vRecognise(device, context, 1);
  }
}

// Returns the id recognised by this very buffer, or 0. The order matters: a match for 3 or 9
// returns before the later sequences see the buffer.
LONG lAppDetectOnBufferCreate(DeviceRecord* device, const AppBufferDesc* b, D3dContext* context) {
  if (!b || !bActive(device, context)) return 0;
  if (device->AppDetect.ulBufferCreations++ >= kMaxBuffers) return 0;
  if (b->ulDeclaration == 0x0A000000) {
    vRecognise(device, context, 3, 0x1);
    return 3;
  }
  const ULONG step9 = Entry(device, 9).ulStep;
  const ULONG want = kBufferDecl9[step9 < 3 ? step9 : 0];
  // Accepts the exact value or its round-up to the next 256: 0x47B8 also matches as 0x4800, and
  // 0x36D38 as 0x36E00.
  const bool ok9 = b->ulDeclaration == want || b->ulDeclaration == (want & ~0xFFu) + 0x100;
  if (bStep(device, 9, ok9, 3)) {
    vRecognise(device, context, 9);
    return 9;
  }
  bool ok10 = true;
  switch (Entry(device, 10).ulStep) {
    case 0:
      break;  // any buffer starts the sequence
    case 1:
      // The mask drops the low 12 bits, so 0x60000 to 0x60FFF pass. A miss returns to step 0, and
      // the buffer after it starts the sequence anew.
      ok10 = (b->ulDeclaration & 0xFFFFF000) == 0x60000 && (b->ulFlags & (1u << 21)) && b->ulFvf == 322;
      break;
    default:
      ok10 = (b->ulDeclaration & 0xFFFFF000) == 0x90000 && (b->ulFlags & (1u << 21)) && b->ulFvf == 338;
      break;
  }
  if (bStep(device, 10, ok10, 3)) {
    vRecognise(device, context, 10);
    return 10;
  }
  return 0;
}

void vAppDetectOnPixelShader(D3dContext* context, const AppShaderDesc* shader) {
  DeviceRecord* device = pDeviceOf(context);
  if (!shader || !bActive(device, context)) return;
  constexpr ULONG kTokens = sizeof(AppFingerprintData.aulShader) / sizeof(ULONG);
  // The token count is checked first so that the compare stays inside the shader; a longer shader
  // is judged by its leading tokens alone.
  if (shader->ulVersion > 9 || !shader->pulTokens || shader->ulTokenCount < kTokens) return;
  if (!bTableSet(AppFingerprintData.aulShader)) return;
  if (std::memcmp(shader->pulTokens, AppFingerprintData.aulShader, sizeof(AppFingerprintData.aulShader)) == 0) {
    vRecognise(device, context, 8);
  }
}

// Leaves the creation counters, flags and recognition counts alone, because other contexts of the
// device may still rely on them.
void vAppDetectContextStart(DeviceRecord* device) {
  if (!device) return;
  AppDetectState& s = device->AppDetect;
  s.ulCmdBufs = 0;
  s.aulDrawCounters[0] = s.aulDrawCounters[1] = 0;
  for (AppDetectEntry& e : s.aEntry) e.ulStep = 0;
}

void vAppDetectContextEnd(DeviceRecord* device, ULONG appId) {
  if (!device) return;
  vAppDetectContextStart(device);
  AppDetectState& s = device->AppDetect;
  s.ulBufferCreations = s.ulResourceCreations = 0;
  if (appId == 0 || appId >= APP_DETECT_ENTRIES) return;
  AppDetectEntry& e = s.aEntry[appId];
  // The zero test keeps the count from wrapping. With two contexts recognised, the first end takes
  // 2 to 1 and returns; the second reaches 0 and clears the flags.
  if (e.ulCount == 0 || --e.ulCount != 0) return;
  // The last context of the application is gone: it is no longer taken as detected.
  e.ulFlags = 0;
  if (device->Alloc.ulDetectedAppId == appId) device->Alloc.ulDetectedAppFlags = 0;
}

void vAppDetectClearBatchWord(DeviceRecord* device) {
  if (device) device->AppDetect.ulCmdBufs = 0;
}
