// Window and clip objects of the engine stand-in.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "eng/eng_window.h"

namespace {

// Entries stay in g_regions after a window is removed; the flag gone then makes EngCreateWnd
// refuse the handle.
struct Region {
  RECTL client{};
  std::vector<RECTL> rects;
  bool gone = false;
};

struct Wnd {
  WNDOBJ object{};  // first: the driver sees only this
  HANDLE hwnd = nullptr;
  WNDOBJCHANGEPROC callback = nullptr;
  ULONG flags = 0;
  // A copy taken when an enumeration starts, so a later EngTestSetWindow does not disturb the
  // rectangles still to be handed out.
  std::vector<RECTL> cursor;
  size_t next = 0;
};

struct Clip {
  CLIPOBJ object{};
  std::vector<RECTL> rects;
  std::vector<RECTL> cursor;
  size_t next = 0;
  ULONG direction = CD_ANY;
};

// Not recursive: code that runs callbacks or the delete hook must not hold it, since they may call
// back into functions that lock it.
std::mutex g_lock;
std::map<HANDLE, Region> g_regions;
std::vector<Wnd*> g_windows;
bool g_failWindows = false;
void (*g_deleteHook)(void*) = nullptr;
void* g_deleteHookContext = nullptr;
std::vector<ULONG> g_spriteCalls;

// The cast works because object is the first member of Wnd; moving it would break every call that
// takes a WNDOBJ. Clip depends on the same layout.
Wnd* wndOf(WNDOBJ* pwo) { return reinterpret_cast<Wnd*>(pwo); }
Clip* clipOf(CLIPOBJ* pco) { return reinterpret_cast<Clip*>(pco); }

RECTL bounds(const std::vector<RECTL>& rects) {
  if (rects.empty()) return RECTL{};
  RECTL b = rects[0];
  for (const RECTL& r : rects) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

// Copies the region into the object the driver sees. Callers hold g_lock, as g_regions is read
// here.
void refresh(Wnd* w) {
  const Region& r = g_regions[w->hwnd];
  w->object.rclClient = r.client;
  w->object.coClient.rclBounds = bounds(r.rects);
  // No rectangle or one gives 1, two or more give 3; EngTestCreateClip uses the same rule.
  w->object.coClient.iDComplexity = r.rects.size() > 1 ? 3 : 1;
}

// Orders a copy of the rectangles for the direction asked.
std::vector<RECTL> ordered(const std::vector<RECTL>& rects, ULONG direction) {
  std::vector<RECTL> out = rects;
  if (direction == CD_ANY) return out;
  const bool up = direction == CD_RIGHTUP || direction == CD_LEFTUP;
  const bool left = direction == CD_LEFTDOWN || direction == CD_LEFTUP;
  // Rows are ordered by top edge first, then by left edge within a row. With CD_LEFTUP, tops 0 and
  // 10 come out as 10, 0. Rectangles with equal keys keep their given order.
  std::stable_sort(out.begin(), out.end(), [&](const RECTL& a, const RECTL& b) {
    if (a.top != b.top) return up ? a.top > b.top : a.top < b.top;
    return left ? a.left > b.left : a.left < b.left;
  });
  return out;
}

// Hands out the next batch and returns TRUE while more remain. With cj 36 there is room for (36 -
// 4) / 16 = 2 rectangles, so five of them come as 2, 2, 1 with TRUE, TRUE, FALSE. The FALSE call
// can still carry rectangles, so callers must use the batch before they stop. A buffer without
// room for one rectangle makes no progress.
BOOL enumerate(std::vector<RECTL>& cursor, size_t& next, ULONG cj, ULONG* pul) {
  auto* out = reinterpret_cast<ENUMRECTS*>(pul);
  if (!out || cj < sizeof(ULONG)) return FALSE;
  const size_t room = (cj - sizeof(ULONG)) / sizeof(RECTL);
  size_t n = 0;
  while (n < room && next < cursor.size()) out->arcl[n++] = cursor[next++];
  out->c = static_cast<ULONG>(n);
  return next < cursor.size() ? TRUE : FALSE;
}

}  // namespace

extern "C" {

WNDOBJ* APIENTRY EngCreateWnd(PVOID pso, HANDLE hwnd, WNDOBJCHANGEPROC pfn, ULONG fl, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_regions.find(hwnd);
  // Two different failures: an unknown or removed window gives -1, an injected failure gives null.
  // The window is checked first, so -1 wins when both apply.
  if (it == g_regions.end() || it->second.gone) return reinterpret_cast<WNDOBJ*>(-1);
  if (g_failWindows) return nullptr;
  Wnd* w = new Wnd;
  w->hwnd = hwnd;
  w->callback = pfn;
  w->flags = fl;
  w->object.psoOwner = pso;
  refresh(w);
  g_windows.push_back(w);
  return &w->object;
}

void APIENTRY EngDeleteWnd(WNDOBJ* pwo) {
  if (!pwo) return;
  // Runs before the lock is taken and before the object is looked up, so the hook may use
  // functions that lock, and it also fires for an object already deleted.
  if (g_deleteHook) g_deleteHook(g_deleteHookContext);
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = std::find(g_windows.begin(), g_windows.end(), wndOf(pwo));
  // The pointer is compared by address and not read, so an object no longer in the list ends the
  // call here with nothing freed.
  if (it == g_windows.end()) return;
  delete *it;
  g_windows.erase(it);
}

void APIENTRY WNDOBJ_vSetConsumer(WNDOBJ* pwo, PVOID pvConsumer) {
  if (pwo) pwo->pvConsumer = pvConsumer;
}

// Starts over from the first rectangle and returns the total count, not the size of a batch.
// WNDOBJ_bEnum needs this call first, or its cursor is empty.
ULONG APIENTRY WNDOBJ_cEnumStart(WNDOBJ* pwo, ULONG, ULONG iDirection, ULONG) {
  if (!pwo) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  Wnd* w = wndOf(pwo);
  w->cursor = ordered(g_regions[w->hwnd].rects, iDirection);
  w->next = 0;
  return static_cast<ULONG>(w->cursor.size());
}

BOOL APIENTRY WNDOBJ_bEnum(WNDOBJ* pwo, ULONG cj, ULONG* pul) {
  if (!pwo) return FALSE;
  Wnd* w = wndOf(pwo);
  return enumerate(w->cursor, w->next, cj, pul);
}

ULONG APIENTRY CLIPOBJ_cEnumStart(CLIPOBJ* pco, BOOL, ULONG, ULONG iDirection, ULONG) {
  if (!pco) return 0;
  Clip* c = clipOf(pco);
  c->direction = iDirection;
  c->cursor = ordered(c->rects, iDirection);
  c->next = 0;
  return static_cast<ULONG>(c->cursor.size());
}

BOOL APIENTRY CLIPOBJ_bEnum(CLIPOBJ* pco, ULONG cj, ULONG* pul) {
  if (!pco) return FALSE;
  Clip* c = clipOf(pco);
  return enumerate(c->cursor, c->next, cj, pul);
}

// Also brings a removed window back. Live objects get the new rectangles here, but no callback
// runs until EngTestFireWindowChange.
void EngTestSetWindow(HANDLE hwnd, const RECTL* client, const RECTL* rects, ULONG count) {
  std::lock_guard<std::mutex> hold(g_lock);
  Region& r = g_regions[hwnd];
  r.gone = false;
  r.client = client ? *client : RECTL{};
  r.rects.assign(rects, rects + count);
  for (Wnd* w : g_windows)
    if (w->hwnd == hwnd) refresh(w);
}

void EngTestRemoveWindow(HANDLE hwnd) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Objects already created for the window stay live with their last rectangles; they still have
  // to be deleted.
  g_regions[hwnd].gone = true;
}

ULONG EngTestFireWindowChange(HANDLE hwnd, ULONG flags) {
  std::vector<std::pair<WNDOBJCHANGEPROC, WNDOBJ*>> calls;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (Wnd* w : g_windows)
      if (w->hwnd == hwnd && w->callback) calls.emplace_back(w->callback, &w->object);
  }
  // The callback may delete the window object: it runs without the stand-in's lock. After a
  // deletion notice the engine frees the object itself.
  for (auto& [callback, object] : calls) {
    callback(object, flags);
    // If the callback already deleted its object, EngDeleteWnd finds nothing in the list and frees
    // nothing. Objects without a callback are not in calls and stay live.
    if (flags & WOC_DELETE) EngDeleteWnd(object);
  }
  return static_cast<ULONG>(calls.size());
}

void EngTestOnDeleteWnd(void (*hook)(void* context), void* context) {
  g_deleteHook = hook;
  g_deleteHookContext = context;
}

size_t EngTestLiveWindowObjects() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_windows.size();
}

void EngTestFailWindowObjects(BOOL fail) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_failWindows = fail != FALSE;
}

// The caller owns the clip and frees it with EngTestDeleteClip; no list here keeps track of it.
CLIPOBJ* EngTestCreateClip(const RECTL* rects, ULONG count) {
  Clip* c = new Clip;
  c->rects.assign(rects, rects + count);
  c->object.rclBounds = bounds(c->rects);
  c->object.iDComplexity = count > 1 ? 3 : 1;
  return &c->object;
}

void EngTestDeleteClip(CLIPOBJ* pco) { delete clipOf(pco); }

// Reports the direction of the last CLIPOBJ_cEnumStart, so a test can see which order the driver
// asked for.
ULONG EngTestClipDirection(const CLIPOBJ* pco) {
  return pco ? reinterpret_cast<const Clip*>(pco)->direction : CD_ANY;
}

BOOL APIENTRY EngControlSprites(WNDOBJ* pwo, ULONG fl) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!pwo) return FALSE;
  g_spriteCalls.push_back(fl);
  return TRUE;
}

size_t EngTestSpriteCallCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_spriteCalls.size();
}

ULONG EngTestSpriteCall(size_t index) {
  std::lock_guard<std::mutex> hold(g_lock);
  // An index past the end gives 0, which a recorded call may also hold; compare with
  // EngTestSpriteCallCount to tell them apart.
  return index < g_spriteCalls.size() ? g_spriteCalls[index] : 0;
}

void EngTestClearSpriteCalls() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_spriteCalls.clear();
}
}
