// The display procedures of contexts: the device attribute (26), display objects' rectangles
// (41, 35), their per-display surfaces (32), the per-display values (39, 40) and the chip's
// surface reports (49, 128).
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kRectModeKeep = 4;
constexpr ULONG kReportASize = 40;
constexpr ULONG kReportBSize = 284;

struct RectRecord {
  ULONG notRead;
  ULONG value;
  LONG left, top, right, bottom;
  ULONG mode;
};

void setRect(CmmqsDevice* device, CmmqsSurface* o, const RectRecord* r) {
  CmmqsDisplayRect& d = o->displayRect;
  d.left = r->left;
  d.top = r->top;
  d.right = r->right;
  d.bottom = r->bottom;
  if (r->value) {
    vCmmqsDisplaySurfaceNewValue(device->displaySurface, o, r->value);
    d.value = r->value;
  }
  if (r->mode != kRectModeKeep) d.mode = r->mode;
  d.farX = d.originX + (r->right - r->left);
  d.farY = d.originY + (r->bottom - r->top);
  vCmmqsDisplaySurfaceChanged(device->displaySurface, o);
}

}  // namespace

BOOL CMMQS_PROC bCmmqsQueryDeviceAttribute(ULONG, CmmqsContext* context, ULONG graphicsDevice) {
  if (!context) return FALSE;
  context->values[CMMQS_CTX_GRAPHICS_DEVICE] = graphicsDevice;
  ULONG level = 0;
  BOOL ok = EngQueryDeviceAttribute(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(graphicsDevice)),
                                    QDA_ACCELERATION_LEVEL, nullptr, 0, &level, sizeof level);
  if (ok) context->values[CMMQS_CTX_ACCEL_LEVEL] = level;
  return ok;
}

ULONG CMMQS_PROC ulCmmqsSetObjectRect(CmmqsDevice* device, void* object, const void* record) {
  CmmqsSurface* o = pCmmqsKnownSurface(device, object);
  if (!o || !record) return 0;
  setRect(device, o, static_cast<const RectRecord*>(record));
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc35(const void* record) {
  struct Record {
    CmmqsDevice* device;
    void* object;
    const RectRecord* rect;
  };
  const auto* r = static_cast<const Record*>(record);
  if (!r || !r->device || !r->rect) return 0;
  CmmqsDevice* device = r->device;
  CmmqsSurface* o = pCmmqsKnownSurface(device, r->object);
  if (!o) return 0;
  setRect(device, o, r->rect);
  vCmmqsDeviceRereadDisableSmartSave(device);
  vCmmqsQueueServerDisplayUpdate(device->queueServer, o->cpuAddress);
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc32(CmmqsDevice* device, void* object) {
  CmmqsSurface* s = pCmmqsKnownSurface(device, object);
  if (!s || !(s->poolByte & CMMQS_POOLBYTE_PER_CONTEXT) || (s->stateByte & CMMQS_STATE_ALIAS)) return 0;
  g_CmmqsSurfaceManagerOps.releaseSurface(device->surfaceManager, nullptr, s);
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc39(CmmqsDevice* device, CmmqsContext* context, ULONG index, ULONG value) {
  if (!device || !context || context->device != device || !device->surfaceManager) return 0;
  ULONG d = context->displayIndex;
  if (index == 0) {
    vCmmqsReleaseContextSurfaces(device->surfaceManager, context);
    return 1;
  }
  if (d == 0 || d > 2) return 0;
  CmmqsDisplayRecord& r = device->surfaceManager->displays[d - 1];
  r.word8 = index;
  r.unused12 = value;
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc40(CmmqsDevice* device, CmmqsContext* context, ULONG value, ULONG) {
  if (!device || !context || context->device != device) return 0;
  ULONG d = context->displayIndex;
  if (d == 0) return 0;
  context->values[3] = value;
  if (value == 0 && d <= 2 && device->surfaceManager) device->surfaceManager->displays[d - 1].word4 = 0;
  return 1;
}

ULONG CMMQS_PROC ulCmmqsProc49(const ULONG* request) {
  if (!request || request[0] != kReportASize) return 0;
  return ulCmmqsChipReportSurfaceA(reinterpret_cast<CmmqsDevice*>(static_cast<uintptr_t>(request[1])), request);
}

ULONG CMMQS_PROC ulCmmqsProc128(const ULONG* request) {
  if (!request || request[0] != kReportBSize) return 0;
  return ulCmmqsChipReportSurfaceB(reinterpret_cast<CmmqsDevice*>(static_cast<uintptr_t>(request[1])), request);
}
