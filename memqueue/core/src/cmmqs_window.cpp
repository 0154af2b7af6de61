// Window tracking: set-up (procedure 27), the change callback, the rebuild of a window's client
// list, the visible lists of the pending-change processing, and the end of tracking.
#include "cmmqs_window.h"

#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_display_surface.h"
#include "cmmqs_heap.h"
#include "cmmqs_lock.h"
#include "core/device_lock.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_surface_manager.h"

namespace {

constexpr ULONG kPrimaryElement = 2;
constexpr ULONG kDesktopX = 9, kDesktopY = 10;

CmmqsSurfaceManager* managerOf(const CmmqsTrackedWindow* w) { return w->device ? w->device->surfaceManager : nullptr; }

CmmqsContext* currentContext(CmmqsDevice* device, ULONG display) {
  CmmqsContextList* list = device ? device->contextList : nullptr;
  return list && display < 3 ? list->slots[display] : nullptr;
}

CmmqsSurface* primaryOf(CmmqsDevice* device, const CmmqsContext* context) {
  CmmqsSurfaceManager* m = device->surfaceManager;
  if (!context || !m || !m->surfaces.slots) return nullptr;
  return static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, context->values[kPrimaryElement]));
}

bool allocList(CmmqsMemoryManager* heap, CmmqsRectBuffer* b, ULONG capacity) {
  *b = CmmqsRectBuffer{};
  b->rects = static_cast<CmmqsRect4*>(pvCmmqsHeapAlloc(heap, capacity * sizeof(CmmqsRect4), 0x90, &b->memory));
  if (!b->rects) return false;
  b->capacity = capacity;
  return true;
}

void freeLists(CmmqsTrackedWindow* w) {
  vCmmqsFreeRectBuffer(&w->visible);
  vCmmqsFreeRectBuffer(&w->client);
  vCmmqsFreeRectBuffer(&w->alternative);
  vCmmqsFreeRectBuffer(&w->enumeration);
}

// The engine may call the change callback on another thread while a window object is deleted,
// and that callback may take the owner lock: it is let go meanwhile.
void deleteWindowObject(CmmqsTrackedWindow* w) {
  if (!w->window) return;
  WNDOBJ* object = w->window;
  w->window = nullptr;
  CmmqsRecursiveLock* lock = w->device ? w->device->deviceLock : nullptr;
  const ULONG depth = ulCmmqsLockLetGo(lock);
  EngDeleteWnd(object);
  vCmmqsLockTakeBack(lock, depth);
}

// The owner lock's rules around a change callback: the lock is taken only while its window is
// open, and the in-callback word carries the callback so that exclusive sections wait for it.
class CallbackScope {
 public:
  explicit CallbackScope(CmmqsDevice* device)
      : state_(vDxCallbackEnter(usable(device), CMMQS_WINDOW_CALLBACK_KIND_BIT)) {}
  ~CallbackScope() { vDxCallbackLeave(state_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  static DeviceLock* usable(CmmqsDevice* device) {
    CmmqsRecursiveLock* lock = device ? device->deviceLock : nullptr;
    return lock && lock->kind == CMMQS_LOCK_KIND_READY ? reinterpret_cast<DeviceLock*>(lock) : nullptr;
  }
  DxCallbackState state_;
};

void destroyRecord(CmmqsSurfaceManager* m, CmmqsTrackedWindow* w, bool linked) {
  if (linked) CmmqsTrackedWindowLinks::Unlink(&m->trackedWindows, w);
  if (CmmqsQueueServer* server = w->device ? w->device->queueServer : nullptr)
    for (CmmqsQueueList* list = server->firstList; list; list = list->next)
      if (list->window == w) {
        // The list keeps the window's handle: its next submission looks the window up again.
        list->window = nullptr;
        list->stateFlags |= CMMQS_QL_REBIND_WINDOW;
      }
  freeLists(w);
  deleteWindowObject(w);
  CmmqsMemHandle memory = w->memory;
  vCmmqsHeapFree(&memory);
}

void computeOffset(CmmqsTrackedWindow* w) {
  if (!(w->state & CMMQS_TW_OFFSET_STALE)) return;
  CmmqsContext* context = currentContext(w->device, w->displayIndex);
  CmmqsSurface* primary = primaryOf(w->device, context);
  if (!context || !primary) return;
  w->state &= ~(CMMQS_TW_OFFSET_STALE | CMMQS_TW_OFFSET);
  w->offset = {};
  w->originX = w->originY = 0;
  // A display surface shared over both displays is itself the offset.
  const CmmqsSharedWindow& shared = w->device->surfaceManager->sharedWindow;
  if (shared.valid) {
    if (shared.left == 0 && shared.top == 0) return;
    w->offset = {shared.left, shared.top, shared.right, shared.bottom};
    w->originX = shared.left;
    w->originY = shared.top;
    w->state |= CMMQS_TW_OFFSET;
    return;
  }
  // The surface record's flag word holds the mapping class in bits 4-7: no half-width primary is
  // told apart, so the extent is the primary's own.
  const LONG width = static_cast<LONG>(primary->width), height = static_cast<LONG>(primary->height);
  LONG x = static_cast<LONG>(context->values[kDesktopX]), y = static_cast<LONG>(context->values[kDesktopY]);
  // Display 2 left of or above display 1 comes first in the surface that holds both.
  if (w->displayIndex == 1) {
    const CmmqsContext* second = currentContext(w->device, 2);
    if (const CmmqsSurface* other = primaryOf(w->device, second)) {
      if (static_cast<LONG>(second->values[kDesktopX]) < 0) x = -static_cast<LONG>(other->width);
      if (static_cast<LONG>(second->values[kDesktopY]) < 0) y = -static_cast<LONG>(other->height);
    }
  }
  if (x == 0 && y == 0) return;
  w->offset = {x, y, x + width, y + height};
  w->originX = x;
  w->originY = y;
  w->state |= CMMQS_TW_OFFSET;
}

// The window's regions, enumerated in batches of 50 and clipped to its client rectangle.
void rebuildClientList(CmmqsTrackedWindow* w) {
  CmmqsMemoryManager* heap = w->device->memoryManager;
  w->clientRect = {w->window->rclClient.left, w->window->rclClient.top, w->window->rclClient.right,
                   w->window->rclClient.bottom};
  w->client.count = 0;
  WNDOBJ_cEnumStart(w->window, CT_RECTANGLES, CD_ANY, 0);
  BOOL more = TRUE;
  while (more) {
    more = WNDOBJ_bEnum(w->window, sizeof w->enumBuffer, &w->enumBuffer.count);
    ULONG n = w->enumBuffer.count > CMMQS_ENUM_RECTS ? CMMQS_ENUM_RECTS : w->enumBuffer.count;
    n = ulCmmqsClipRectList(w->clientRect, n, w->enumBuffer.rects);
    if (w->client.count + n > w->client.capacity) {
      // A further chunk: the list grows by whole chunks.
      CmmqsRectBuffer bigger{};
      if (!allocList(heap, &bigger, w->client.capacity + w->chunkCapacity + n)) {
        w->client.count = 0;  // empty rather than wrong
        break;
      }
      std::memcpy(bigger.rects, w->client.rects, w->client.count * sizeof(CmmqsRect4));
      bigger.count = w->client.count;
      vCmmqsFreeRectBuffer(&w->client);
      w->client = bigger;
    }
    std::memcpy(w->client.rects + w->client.count, w->enumBuffer.rects, n * sizeof(CmmqsRect4));
    w->client.count += n;
  }
  w->enumBuffer.count = 0;
  w->visibleBounds = w->clientRect;
  if (w->state & CMMQS_TW_OFFSET) bCmmqsIntersectRects(w->clientRect, w->offset, &w->visibleBounds);
  w->clientChosen = w->client.count < w->visible.count;
}

CmmqsRect4 shifted(const CmmqsRect4& r, const CmmqsTrackedWindow* w) {
  if (!(w->state & CMMQS_TW_OFFSET)) return r;
  return {r.left - w->originX, r.top - w->originY, r.right - w->originX, r.bottom - w->originY};
}

// Devices whose window changes wait for the engine's completed-change notification. Each device
// keeps its own word; this list only finds them when the notification names no window.
constexpr ULONG kWaitingDevices = 8;
CmmqsSurfaceManager* g_waiting[kWaitingDevices];

void noteWaiting(CmmqsSurfaceManager* m) {
  m->windowChangesPending = 1;
  for (CmmqsSurfaceManager*& slot : g_waiting)
    if (slot == m) return;
  for (CmmqsSurfaceManager*& slot : g_waiting)
    if (!slot) {
      slot = m;
      return;
    }
}

void forgetWaiting(CmmqsSurfaceManager* m) {
  m->windowChangesPending = 0;
  for (CmmqsSurfaceManager*& slot : g_waiting)
    if (slot == m) slot = nullptr;
}

}  // namespace

CmmqsTrackedWindow* pCmmqsFindTrackedWindow(CmmqsSurfaceManager* m, ULONG key) {
  if (!m) return nullptr;
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next)
    if (w->key == key && bCmmqsWindowLive(w)) return w;
  return nullptr;
}

BOOL CMMQS_PROC bCmmqsSetWindowConsumer(ULONG, CmmqsContext* c, HANDLE hwnd) {
  CmmqsDevice* device = c ? c->device : nullptr;
  CmmqsSurfaceManager* m = device ? device->surfaceManager : nullptr;
  if (!m || !hwnd) return FALSE;
  const ULONG key = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(hwnd));
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next)
    if (w->key == key && !bCmmqsWindowLive(w)) deleteWindowObject(w);

  CmmqsTrackedWindow* record = pCmmqsFindTrackedWindow(m, key);
  BYTE state = 0;
  CmmqsRect4 savedClient{}, savedBounds{};
  if (record) {
    if (record->state & CMMQS_TW_RECREATE) {
      record->state &= ~CMMQS_TW_RECREATE;
      state |= CMMQS_TW_REUSED | CMMQS_TW_TRACKED_BEFORE;
    } else if (record->displayIndex == c->displayIndex) {
      return TRUE;  // already tracked for this display
    } else {
      record->handOver = 1;
      state |= CMMQS_TW_TRACKED_BEFORE;
    }
    savedClient = record->clientRect;
    savedBounds = record->visibleBounds;
    state |= record->state & CMMQS_TW_TRACKED_BEFORE;
    deleteWindowObject(record);
    freeLists(record);
  }
  CmmqsContext* current = currentContext(device, c->displayIndex);
  CmmqsSurface* primary = primaryOf(device, current);
  if (!current || !primary) {
    if (record) destroyRecord(m, record, true);
    return FALSE;
  }
  const bool fresh = record == nullptr;
  if (fresh) {
    CmmqsMemHandle memory{};
    record = static_cast<CmmqsTrackedWindow*>(
        pvCmmqsHeapAlloc(device->memoryManager, sizeof(CmmqsTrackedWindow), CMMQS_KIND_TRACKED_WINDOW, &memory));
    if (!record) return FALSE;
    std::memset(record, 0, sizeof *record);
    record->memory = memory;
    record->device = device;
  }
  record->key = key;
  record->displayIndex = c->displayIndex;
  record->clientRect = savedClient;
  record->paintedRect = savedClient;
  record->visibleBounds = savedBounds;
  record->state = state | CMMQS_TW_LIVE | CMMQS_TW_OFFSET_STALE;
  record->offset = {};
  record->chunkCapacity = CMMQS_ENUM_RECTS;

  WNDOBJ* object = EngCreateWnd(primary, hwnd, vCmmqsWindowChanged, CMMQS_WINDOW_OBJECT_FLAGS, 0);
  if (!object || object == reinterpret_cast<WNDOBJ*>(-1)) {
    record->window = nullptr;
    destroyRecord(m, record, !fresh);
    return FALSE;
  }
  record->window = object;
  CmmqsMemoryManager* heap = device->memoryManager;
  if (!allocList(heap, &record->visible, CMMQS_ENUM_RECTS) || !allocList(heap, &record->client, CMMQS_ENUM_RECTS) ||
      !allocList(heap, &record->alternative, CMMQS_ENUM_RECTS) ||
      !allocList(heap, &record->enumeration, CMMQS_ENUM_RECTS)) {
    destroyRecord(m, record, !fresh);
    return FALSE;
  }
  WNDOBJ_vSetConsumer(object, record);
  if (fresh) CmmqsTrackedWindowLinks::Append(&m->trackedWindows, record);
  computeOffset(record);
  return TRUE;
}

void vCmmqsStopTracking(CmmqsSurfaceManager* m, CmmqsTrackedWindow* w) {
  if (!m || !w) return;
  destroyRecord(m, w, true);
}

void vCmmqsStopTrackingAll(CmmqsSurfaceManager* m) {
  if (!m) return;
  while (m->trackedWindows.first) vCmmqsStopTracking(m, static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first));
  forgetWaiting(m);
}

void APIENTRY vCmmqsWindowChanged(WNDOBJ* object, ULONG flags) {
  auto* w = object ? static_cast<CmmqsTrackedWindow*>(object->pvConsumer) : nullptr;
  if (flags & WOC_CHANGED) {
    // A completed change: the waiting device of this window, or every waiting one when the
    // notification names none. Another device's wait is never consumed.
    if (w) {
      CallbackScope scope(w->device);
      CmmqsSurfaceManager* m = managerOf(w);
      if (m && m->windowChangesPending) {
        forgetWaiting(m);
        vCmmqsProcessWindowChanges(m);
      }
    } else {
      for (CmmqsSurfaceManager*& slot : g_waiting) {
        CmmqsSurfaceManager* m = slot;
        if (!m) continue;
        CallbackScope scope(m->header.device);
        forgetWaiting(m);
        vCmmqsProcessWindowChanges(m);
      }
    }
    return;
  }
  if (!w) return;
  CallbackScope scope(w->device);
  CmmqsSurfaceManager* m = managerOf(w);
  w->state |= CMMQS_TW_CHANGED;
  if (flags & WOC_DELETE) {
    w->window = nullptr;  // the engine is deleting it
    vCmmqsStopTracking(m, w);
    return;
  }
  if (flags & WOC_RGN_CLIENT) {
    computeOffset(w);
    rebuildClientList(w);
    if (m) noteWaiting(m);
  }
  if (flags & WOC_RGN_CLIENT_DELTA) {
    WNDOBJ_cEnumStart(object, CT_RECTANGLES, CD_ANY, CMMQS_ENUM_RECTS);
    WNDOBJ_bEnum(object, sizeof w->enumBuffer, &w->enumBuffer.count);
  }
  if (flags & WOC_SPRITE_OVERLAP) w->state |= CMMQS_TW_SPRITE | CMMQS_TW_CHANGED;
  if (flags & WOC_SPRITE_NO_OVERLAP) w->state = (w->state & ~CMMQS_TW_SPRITE) | CMMQS_TW_CHANGED;
}

namespace {

// The manager's per-window surfaces are the ones `pCmmqsMakeWindowSurface` made for its own
// client: their creation record carries the window-surface placement flags.
bool isWindowSurface(const CmmqsSurface* s) { return s->record.placementFlags == CMMQS_WINDOW_SURFACE_PLACEMENT; }

// Releases every per-window surface; the chip is made idle with a host-path flush once before
// the first goes, so the engine no longer reads it.
void releaseWindowSurfaces(CmmqsSurfaceManager* m) {
  CmmqsClient* own = m ? m->ownClient : nullptr;
  if (!own) return;
  CmmqsChip* chip = m->header.device ? m->header.device->chip : nullptr;
  bool flushed = false;
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &own->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor)) {
    auto* s = static_cast<CmmqsSurface*>(e);
    if (!isWindowSurface(s)) continue;
    if (!flushed && chip) {
      chip->state |= CMMQS_CHIP_FLUSH_PENDING;
      bCmmqsChipWaitIdle(chip, true);
    }
    flushed = true;
    // The window placement marks the surface a view (pool-byte bit 0), whose release would only
    // forget the backing: its blocks go back to their heaps here.
    if (s->main.block) vCmmqsHeapFreeBlock(&s->main);
    for (CmmqsMemHandle& copy : s->copies)
      if (copy.block) vCmmqsHeapFreeBlock(&copy);
    s->main = CmmqsMemHandle{};
    static_cast<const CmmqsSurfaceManagerOps*>(m->header.ops)->releaseSurface(m, nullptr, s);
  }
  CmmqsSurfaceLinks::End(&cursor);
}

}  // namespace

void vCmmqsReleaseWindowSurfaces(CmmqsSurfaceManager* m) { releaseWindowSurfaces(m); }
// Whether the engine could still lock a window surface would be told by an engine surface kept
// with it; none is kept, so none is judged unlockable.
bool bCmmqsReleaseUnlockableWindowSurfaces(CmmqsSurfaceManager*) { return false; }

namespace {

bool sameRect(const CmmqsRect4& a, const CmmqsRect4& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// A window tracked before whose client rectangle moved since the last pass: the display's image
// and the own repaint surfaces take what lay at its old place for each enumerated rectangle of
// its visible area.
void repaintMovedWindows(CmmqsSurfaceManager* m) {
  CmmqsDevice* device = m->header.device;
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next) {
    if (!bCmmqsWindowLive(w) || !(w->state & CMMQS_TW_TRACKED_BEFORE) || sameRect(w->clientRect, w->paintedRect))
      continue;
    CmmqsContext* context = device ? currentContext(device, w->displayIndex) : nullptr;
    if (context && device->displaySurface) {
      const LONG dx = w->clientRect.left - w->paintedRect.left;
      const LONG dy = w->clientRect.top - w->paintedRect.top;
      const ULONG n = w->enumBuffer.count > CMMQS_ENUM_RECTS ? CMMQS_ENUM_RECTS : w->enumBuffer.count;
      for (ULONG i = 0; i < n; ++i) {
        CmmqsRect4 part;
        if (!bCmmqsIntersectRects(w->enumBuffer.rects[i], w->visibleBounds, &part)) continue;
        const LONG to[2] = {part.left, part.top};
        const LONG from[4] = {part.left - dx, part.top - dy, part.right - dx, part.bottom - dy};
        vCmmqsCopyDisplay(to, context, device->displaySurface, from);
      }
    }
    w->paintedRect = w->clientRect;
    w->enumBuffer.count = 0;
  }
}

}  // namespace

void vCmmqsProcessWindowChanges(CmmqsSurfaceManager* m) {
  if (!m) return;
  CmmqsMemoryManager* heap = m->header.device ? m->header.device->memoryManager : nullptr;
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next) {
    if (!(w->state & CMMQS_TW_LIVE)) continue;
    // Start from the window's own client list, then take out the other tracked windows.
    CmmqsRectBuffer work{};
    ULONG others = 0;
    for (auto* o = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); o; o = o->next)
      if (o != w && (o->state & CMMQS_TW_LIVE)) others += o->client.count;
    CmmqsRectBuffer otherRects{};
    bool ok = true;
    if (others) {
      ok = allocList(heap, &otherRects, others);
      for (auto* o = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); ok && o; o = o->next)
        if (o != w && (o->state & CMMQS_TW_LIVE))
          for (ULONG i = 0; i < o->client.count; ++i) otherRects.rects[otherRects.count++] = shifted(o->client.rects[i], o);
    }
    w->visible.count = 0;
    for (ULONG i = 0; ok && i < w->client.count; ++i) {
      ok = bCmmqsVisibleRects(heap, shifted(w->client.rects[i], w), otherRects.rects, otherRects.count, &work);
      if (!ok) break;
      if (w->visible.count + work.count > w->visible.capacity) {
        CmmqsRectBuffer bigger{};
        ok = allocList(heap, &bigger, w->visible.count + work.count + CMMQS_RECT_GROWTH);
        if (!ok) break;
        std::memcpy(bigger.rects, w->visible.rects, w->visible.count * sizeof(CmmqsRect4));
        bigger.count = w->visible.count;
        vCmmqsFreeRectBuffer(&w->visible);
        w->visible = bigger;
      }
      std::memcpy(w->visible.rects + w->visible.count, work.rects, work.count * sizeof(CmmqsRect4));
      w->visible.count += work.count;
    }
    if (!ok) w->visible.count = 0;  // no memory: empty, never wrong
    vCmmqsFreeRectBuffer(&work);
    vCmmqsFreeRectBuffer(&otherRects);
    w->clientChosen = w->client.count < w->visible.count;
    w->state &= ~CMMQS_TW_CHANGED;
  }
  repaintMovedWindows(m);
}

namespace {

bool anyTrackedBefore(CmmqsSurfaceManager* m) {
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next)
    if (bCmmqsWindowLive(w) && (w->state & CMMQS_TW_TRACKED_BEFORE)) return true;
  return false;
}

void copyPart(CmmqsContext* context, const CmmqsRect4& to, LONG fromX, LONG fromY) {
  const LONG destination[2] = {to.left, to.top};
  const LONG source[4] = {fromX, fromY, fromX + (to.right - to.left), fromY + (to.bottom - to.top)};
  vCmmqsCopyDisplay(destination, context, context->device->displaySurface, source);
}

}  // namespace

ULONG CMMQS_PROC pCmmqsEnumClipRects(CmmqsContext* context, void* destination, void* source, CLIPOBJ* clip, ULONG,
                                      const RECTL* rect, const POINTL* point, ULONG, ULONG lastHandle) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsSurfaceManager* m = device ? device->surfaceManager : nullptr;
  if (!m || !rect || !point || !destination || destination != source) return 0;
  const ULONG d = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(destination));
  if (lastHandle != 0 && lastHandle == d) return 0;
  if (!anyTrackedBefore(m)) return 0;
  const CmmqsRect4 r{rect->left, rect->top, rect->right, rect->bottom};
  if (!clip) {
    copyPart(context, r, point->x, point->y);
    return 1;
  }
  // Overlapping copies stay correct when the walk moves away from the source.
  const bool leftward = point->x < r.left;
  const bool upward = point->y < r.top;
  const ULONG direction = upward ? (leftward ? CD_LEFTUP : CD_RIGHTUP) : (leftward ? CD_LEFTDOWN : CD_RIGHTDOWN);
  CLIPOBJ_cEnumStart(clip, FALSE, CT_RECTANGLES, direction, 0);
  struct {
    ULONG count;
    RECTL rects[1];
  } one{};
  ULONG copied = 0;
  BOOL more = TRUE;
  while (more) {
    more = CLIPOBJ_bEnum(clip, sizeof one, &one.count);
    if (one.count == 0) continue;
    const CmmqsRect4 c{one.rects[0].left, one.rects[0].top, one.rects[0].right, one.rects[0].bottom};
    CmmqsRect4 part;
    if (!bCmmqsIntersectRects(c, r, &part)) continue;
    copyPart(context, part, point->x + (part.left - r.left), point->y + (part.top - r.top));
    ++copied;
  }
  return copied;
}
