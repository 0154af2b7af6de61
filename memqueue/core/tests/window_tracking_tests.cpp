// Window tracking: set-up by procedure 27, the change callback's notifications, visible lists of
// overlapping windows, and the per-device wait for a completed change.
#include "device_fixture.h"
#include "eng/eng_test.h"
#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_lock.h"
#include "cmmqs_relocation.h"
#include "window_fixture.h"

namespace {

class WindowTracking : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    desk.Make(device, context);
    windowsBefore = EngTestLiveWindowObjects();
  }
  void TearDown() override {
    EngTestFailWindowObjects(FALSE);
    vCmmqsStopTrackingAll(device->surfaceManager);
    EXPECT_EQ(EngTestLiveWindowObjects(), windowsBefore);
    desk.Clear();
    DeviceFixture::TearDown();
  }
  std::vector<CmmqsRect4> Visible(ULONG key) {
    CmmqsTrackedWindow* w = desk.Window(key);
    if (!w) return {};
    return std::vector<CmmqsRect4>(w->visible.rects, w->visible.rects + w->visible.count);
  }
  CmmqsContext* context = nullptr;
  WindowDesk desk;
  size_t windowsBefore = 0;
};

TEST_F(WindowTracking, TheSameWindowAndDisplayTwiceAnswersTheExistingRecord) {
  ASSERT_TRUE(desk.Track(context, 0x41, {0, 0, 100, 100}, {{0, 0, 100, 100}}));
  CmmqsTrackedWindow* first = desk.Window(0x41);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(EngTestLiveWindowObjects(), windowsBefore + 1);
  EXPECT_EQ(first->window->pvConsumer, first);
  EXPECT_EQ(first->state & (CMMQS_TW_LIVE | CMMQS_TW_OFFSET_STALE), CMMQS_TW_LIVE);
  EXPECT_TRUE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x41)));
  EXPECT_EQ(desk.Window(0x41), first);
  EXPECT_EQ(EngTestLiveWindowObjects(), windowsBefore + 1);
  EXPECT_EQ(device->surfaceManager->trackedWindows.count, 1u);

  // The engine deletes the window: the record goes with it.
  EngTestFireWindowChange(WindowDesk::Hwnd(0x41), WOC_DELETE);
  EXPECT_EQ(desk.Window(0x41), nullptr);
  EXPECT_EQ(device->surfaceManager->trackedWindows.count, 0u);
}

TEST_F(WindowTracking, WithoutAPrimaryOrAWindowObjectTheWindowStaysUntracked) {
  EngTestSetWindow(WindowDesk::Hwnd(0x42), nullptr, nullptr, 0);
  EngTestFailWindowObjects(TRUE);
  EXPECT_FALSE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x42)));
  EngTestFailWindowObjects(FALSE);
  EngTestRemoveWindow(WindowDesk::Hwnd(0x42));  // the window is gone: the engine answers -1
  EXPECT_FALSE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x42)));
  context->values[2] = 0;  // no primary surface
  EngTestSetWindow(WindowDesk::Hwnd(0x42), nullptr, nullptr, 0);
  EXPECT_FALSE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x42)));
  EXPECT_EQ(device->surfaceManager->trackedWindows.count, 0u);
  EXPECT_EQ(EngTestLiveWindowObjects(), windowsBefore);
}

TEST_F(WindowTracking, ASpriteOverTheWindowSetsItsBitAndAwayClearsIt) {
  ASSERT_TRUE(desk.Track(context, 0x43, {0, 0, 50, 50}, {{0, 0, 50, 50}}));
  CmmqsTrackedWindow* w = desk.Window(0x43);
  EngTestFireWindowChange(WindowDesk::Hwnd(0x43), WOC_SPRITE_OVERLAP);
  EXPECT_EQ(w->state & (CMMQS_TW_SPRITE | CMMQS_TW_CHANGED), CMMQS_TW_SPRITE | CMMQS_TW_CHANGED);
  EngTestFireWindowChange(WindowDesk::Hwnd(0x43), WOC_SPRITE_NO_OVERLAP);
  EXPECT_EQ(w->state & CMMQS_TW_SPRITE, 0);
}

TEST_F(WindowTracking, OtherTrackedWindowsAreTakenOutOfTheVisibleList) {
  ASSERT_TRUE(desk.Track(context, 0x51, {0, 0, 100, 100}, {{0, 0, 100, 100}}));
  ASSERT_TRUE(desk.Track(context, 0x52, {0, 0, 100, 100}, {{0, 0, 100, 100}}));
  EXPECT_TRUE(Visible(0x51).empty());  // covered exactly by the other
  EXPECT_TRUE(Visible(0x52).empty());

  const RECTL moved{50, 0, 150, 100};
  EngTestSetWindow(WindowDesk::Hwnd(0x52), &moved, &moved, 1);
  desk.Changed(0x52);
  std::vector<CmmqsRect4> v = Visible(0x51);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].right, 50);
  // The engine's region of a window with two visible parts gives two rectangles.
  const RECTL client{200, 0, 400, 100};
  const RECTL parts[2] = {{200, 0, 260, 100}, {300, 0, 400, 100}};
  EngTestSetWindow(WindowDesk::Hwnd(0x52), &client, parts, 2);
  desk.Changed(0x52);
  EXPECT_EQ(Visible(0x52).size(), 2u);
  EXPECT_EQ(Visible(0x51).size(), 1u);
  EXPECT_EQ(Visible(0x51)[0].right, 100);
}

TEST_F(WindowTracking, OneDevicesCompletedChangeNeverConsumesAnothersWait) {
  sim::Board board2;
  HANDLE handle2 = reinterpret_cast<HANDLE>(0x5500);
  sim::Miniport miniport2{board2, handle2};
  CmmqsDevice* device2 = nullptr;
  CmmqsOpenRequest r2 = request;
  r2.miniportDevice = &handle2;
  r2.deviceSlot = &device2;
  r2.chipArgument = chipArgument;
  r2.context = nullptr;
  ASSERT_TRUE(ulCmmqsOpenContext(&r2));
  WindowDesk desk2;
  desk2.Make(device2, r2.context);

  const RECTL whole{0, 0, 64, 64};
  EngTestSetWindow(WindowDesk::Hwnd(0x61), &whole, &whole, 1);
  EngTestSetWindow(WindowDesk::Hwnd(0x62), &whole, &whole, 1);
  ASSERT_TRUE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x61)));
  ASSERT_TRUE(bCmmqsSetWindowConsumer(0, r2.context, WindowDesk::Hwnd(0x62)));
  EngTestFireWindowChange(WindowDesk::Hwnd(0x61), WOC_RGN_CLIENT);
  EngTestFireWindowChange(WindowDesk::Hwnd(0x62), WOC_RGN_CLIENT);
  EXPECT_EQ(device->surfaceManager->windowChangesPending, 1);
  EXPECT_EQ(device2->surfaceManager->windowChangesPending, 1);

  EngTestFireWindowChange(WindowDesk::Hwnd(0x61), WOC_CHANGED);
  EXPECT_EQ(device->surfaceManager->windowChangesPending, 0);
  EXPECT_EQ(Visible(0x61).size(), 1u);
  EXPECT_EQ(device2->surfaceManager->windowChangesPending, 1);
  EXPECT_EQ(desk2.Window(0x62)->visible.count, 0u);
  EngTestFireWindowChange(WindowDesk::Hwnd(0x62), WOC_CHANGED);
  EXPECT_EQ(desk2.Window(0x62)->visible.count, 1u);

  desk2.Clear();
  vCmmqsTeardownDevice(device2, nullptr);
  device2->ops->destroy(device2, CMMQS_DESTROY_FREE);
  EXPECT_EQ(miniport2.LiveBlocks(), 0u);
}

}  // namespace

namespace {

// The owner lock around the engine's window objects.
TEST_F(WindowTracking, ChangeCallbacksCountAnOpenLockWindowDownAndCloseIt) {
  ASSERT_TRUE(desk.Track(context, 0x45, {0, 0, 100, 100}, {{0, 0, 100, 100}}));
  CmmqsRecursiveLock* lock = device->deviceLock;
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(lock->kind, CMMQS_LOCK_KIND_READY);
  lock->windowCounter = 1;
  lock->budget = 2;
  EngTestFireWindowChange(WindowDesk::Hwnd(0x45), WOC_SPRITE_OVERLAP);
  EXPECT_EQ(lock->budget, 1u);
  EXPECT_EQ(lock->windowCounter, 1u);
  EngTestFireWindowChange(WindowDesk::Hwnd(0x45), WOC_SPRITE_NO_OVERLAP);
  EXPECT_EQ(lock->windowCounter, 0u);  // the budget ran out
  // A closed window: the callback takes no lock and counts nothing.
  EngTestFireWindowChange(WindowDesk::Hwnd(0x45), WOC_SPRITE_OVERLAP);
  EXPECT_EQ(lock->budget, 0u);
  EXPECT_EQ(lock->owner, reinterpret_cast<PVOID>(-1));
  EXPECT_EQ(lock->holderCount, 0);
  EXPECT_EQ(lock->inCallback, 0u);
  EXPECT_EQ(desk.Window(0x45)->state & CMMQS_TW_SPRITE, CMMQS_TW_SPRITE);
}

struct DeletionSeen {
  CmmqsRecursiveLock* lock;
  PVOID owner;
  ULONG budget;
  int calls;
};

TEST_F(WindowTracking, AWindowObjectIsDeletedWithTheOwnerLockLetGo) {
  ASSERT_TRUE(desk.Track(context, 0x46, {0, 0, 100, 100}, {{0, 0, 100, 100}}));
  CmmqsRecursiveLock* lock = device->deviceLock;
  ASSERT_NE(lock, nullptr);
  DeletionSeen seen{lock, nullptr, 0, 0};
  EngTestOnDeleteWnd(
      [](void* c) {
        auto* s = static_cast<DeletionSeen*>(c);
        s->owner = s->lock->owner;
        s->budget = s->lock->budget;
        ++s->calls;
      },
      &seen);
  vCmmqsLockAcquire(lock);
  vCmmqsLockAcquire(lock);
  lock->windowCounter = 1;
  lock->budget = 100;
  vCmmqsStopTracking(device->surfaceManager, desk.Window(0x46));
  EngTestOnDeleteWnd(nullptr, nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.owner, reinterpret_cast<PVOID>(-1));
  EXPECT_EQ(seen.budget, 0x7FFFFFFFu);  // callbacks meanwhile keep the window open
  // Taken back as it was held.
  EXPECT_EQ(lock->owner, EngGetCurrentThread());
  EXPECT_EQ(lock->depth, 2u);
  EXPECT_EQ(lock->budget, 100u);
  lock->windowCounter = 0;
  vCmmqsLockRelease(lock);
  vCmmqsLockRelease(lock);
  EXPECT_EQ(lock->holderCount, 0);
}

class ClippedCopy : public WindowTracking {
 protected:
  void SetUp() override {
    WindowTracking::SetUp();
    ASSERT_TRUE(desk.Track(context, 0x71, {0, 0, 200, 200}, {{0, 0, 200, 200}}));
  }
  ULONG Copy(CLIPOBJ* clip, const RECTL& r, const POINTL& p, void* d = nullptr, void* s = nullptr) {
    return pCmmqsEnumClipRects(context, d ? d : &screen, s ? s : &screen, clip, 0, &r, &p, 0, 0);
  }
  int screen = 0, other = 0;
};

TEST_F(ClippedCopy, TheClipIsWalkedAwayFromTheSource) {
  // Only a window tracked before it was set up again asks for the copy.
  EXPECT_EQ(Copy(nullptr, {10, 10, 50, 50}, {0, 0}), 0u);
  desk.Window(0x71)->state |= CMMQS_TW_TRACKED_BEFORE;
  EXPECT_EQ(Copy(nullptr, {10, 10, 50, 50}, {0, 0}), 1u);
  EXPECT_EQ(Copy(nullptr, {10, 10, 50, 50}, {0, 0}, &screen, &other), 0u);  // two surfaces

  const RECTL parts[3] = {{0, 0, 30, 30}, {30, 30, 60, 60}, {100, 100, 120, 120}};
  CLIPOBJ* clip = EngTestCreateClip(parts, 3);
  struct Case {
    POINTL source;
    ULONG direction;
  } cases[] = {{{0, 0}, CD_LEFTUP}, {{20, 0}, CD_RIGHTUP}, {{0, 20}, CD_LEFTDOWN}, {{20, 20}, CD_RIGHTDOWN}};
  for (const Case& c : cases) {
    EXPECT_EQ(Copy(clip, {10, 10, 70, 70}, c.source), 2u);  // the third rectangle lies outside
    EXPECT_EQ(EngTestClipDirection(clip), c.direction) << c.source.x << "," << c.source.y;
  }
  EngTestDeleteClip(clip);
}

}  // namespace

namespace {

std::vector<CmmqsChipFill> g_copies;
ULONG_PTR recordCopy(CmmqsChip*, ULONG_PTR f, ULONG_PTR) {
  g_copies.push_back(*reinterpret_cast<const CmmqsChipFill*>(f));
  return 0;
}

// Attached surfaces are copied into the visible parts of their tracked windows (operation 0x15).
TEST_F(WindowTracking, AttachedSurfacesAreCopiedIntoTheirWindowsVisibleRectangles) {
  const CmmqsChipOp* saved = device->chip->ops;
  CmmqsChipOp ops[CMMQS_CHIP_SLOTS];
  for (ULONG i = 0; i < CMMQS_CHIP_SLOTS; ++i) ops[i] = saved[i];
  ops[kChipCopySurface] = recordCopy;
  device->chip->ops = ops;
  g_copies.clear();
  // The display shows the desktop from (0, 0) to (300, 200); the window has two visible parts,
  // one of them half outside the display.
  desk.primary.displayRect = {0, 0, 300, 200, 0, 0, 0, 0, 0, 0};
  const RECTL client{100, 50, 400, 150};
  const RECTL parts[2] = {{100, 50, 150, 150}, {250, 50, 400, 150}};
  EngTestSetWindow(WindowDesk::Hwnd(0x81), &client, parts, 2);
  ASSERT_TRUE(bCmmqsSetWindowConsumer(0, context, WindowDesk::Hwnd(0x81)));
  desk.Changed(0x81);
  CmmqsSurface source{};
  CmmqsSurface* sources[2] = {&source, &source};
  const ULONG values[2] = {0x81, 0x99};  // the second names no tracked window
  EXPECT_EQ(ulCmmqsPresentToWindows(context, device->surfaceManager, sources, 2, values), 2u);
  ASSERT_EQ(g_copies.size(), 2u);
  EXPECT_EQ(g_copies[0].words[0], 0u);                      // the window's own corner
  EXPECT_EQ(g_copies[0].words[1], 100u << 16 | 50);         // x << 16 | y on the display
  EXPECT_EQ(g_copies[0].words[2], 50u << 16 | 100);         // width << 16 | height
  EXPECT_EQ(g_copies[1].words[0], 150u << 16 | 0);
  EXPECT_EQ(g_copies[1].words[2], 50u << 16 | 100);         // cut at the display's edge

  // A view source is read from its own corner: the window's position does not move the source.
  g_copies.clear();
  source.poolByte |= CMMQS_POOLBYTE_VIEW;
  EXPECT_EQ(ulCmmqsPresentToWindows(context, device->surfaceManager, sources, 1, values), 1u);
  device->chip->ops = saved;
  ASSERT_EQ(g_copies.size(), 2u);
  EXPECT_EQ(g_copies[0].words[0], 100u << 16 | 50);         // the display position itself
  EXPECT_EQ(g_copies[0].words[1], 100u << 16 | 50);
  EXPECT_EQ(g_copies[1].words[0], 250u << 16 | 50);
}

}  // namespace

// A window's visible list sits in the display surface's coordinates: its client rectangle moves by
// the display offset, taken from a surface shared over both displays, else from the desktop
// origins, where a second display left of or above the first comes first in the surface.
TEST_F(WindowTracking, TheDisplayOffsetMovesTheVisibleListIntoTheSurfacesCoordinates) {
  ASSERT_TRUE(ulCmmqsOpenContext(&request));
  CmmqsContext* second = request.context;
  WindowDesk other;
  other.Make(device, second, 2, 800, 600);
  CmmqsSharedWindow& shared = device->surfaceManager->sharedWindow;
  struct Case {
    LONG firstX, firstY, secondX, secondY;
    CmmqsSharedWindow shared;
    LONG originX, originY;
    bool offset;
  } cases[] = {
      {0, 0, 1024, 0, {}, 0, 0, false},            // display 2 to the right: nothing moves
      {0, 0, -800, 0, {}, -800, 0, true},          // display 2 to the left comes first
      {0, 0, 0, -600, {}, 0, -600, true},          // and above
      {100, 50, 1124, 0, {}, 100, 50, true},       // display 1's own origin
      {0, 0, -800, 0, {1, -30, 20, 994, 788}, -30, 20, true},  // the shared surface wins
      {100, 50, 0, 0, {1, 0, 0, 1824, 768}, 0, 0, false},       // one at the corner means none
  };
  ULONG key = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << key - 0x60);
    context->values[9] = static_cast<ULONG>(c.firstX);
    context->values[10] = static_cast<ULONG>(c.firstY);
    second->values[9] = static_cast<ULONG>(c.secondX);
    second->values[10] = static_cast<ULONG>(c.secondY);
    shared = c.shared;
    ASSERT_TRUE(desk.Track(context, key, {10, 20, 110, 120}, {{10, 20, 110, 120}}));
    CmmqsTrackedWindow* w = desk.Window(key);
    EXPECT_EQ((w->state & CMMQS_TW_OFFSET) != 0, c.offset);
    EXPECT_EQ(w->state & CMMQS_TW_OFFSET_STALE, 0);
    std::vector<CmmqsRect4> v = Visible(key);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].left, 10 - c.originX);
    EXPECT_EQ(v[0].top, 20 - c.originY);
    EXPECT_EQ(v[0].right, 110 - c.originX);
    EXPECT_EQ(v[0].bottom, 120 - c.originY);
    EngTestFireWindowChange(WindowDesk::Hwnd(key++), WOC_DELETE);
  }
  shared = {};
  other.Clear();
}
