// The display-surface entries: set-mode records by display kind and format, head switching with
// one entry already on, a refused set-mode, and the callback registrations of operation 0x24 on
// the kernel and escape paths.
#include <string>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_display_surface.h"
#include "cmmqs_escape.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_window.h"
#include "device_fixture.h"
#include "eng/eng_window.h"
#include "memqueue/cmmqs_status.h"
#include "sim/display_registrations.h"

namespace {

// The fixture opens two contexts and ties one to each head, then lets the tests watch two logs:
// the direct requests that reach the miniport and the calls made to registered callbacks. Show
// gives a context a surface, binding ties it to a display entry, and activating the entry sends
// set-mode requests and runs the callbacks stored on it. Mark sets where the request log is read
// from, so a test that never calls it sees the requests since creation. Surfaces are members of
// the fixture and must leave the device's tables before the device goes.
class DisplaySurfaces : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    // The same request is used for both opens, so the first context is saved before the second
    // open overwrites the field.
    context = request.context;
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    other = request.context;
    object = device->displaySurface;
    ASSERT_NE(object, nullptr);
    // Registrations live on callback entries, the form of chips that drive two display surfaces.
    object->callbackEntries = true;
    for (CmmqsDisplayEntry& e : object->entries) e.callbackForm = true;
    Track(context, 1, 1, 0x11);
    Track(other, 2, 2, 0x22);
    // The call log is static and outlives a test, so it is emptied after the set-up steps and each
    // test starts with no calls.
    sim::DisplayRegistrations::Reset();
  }
  void TearDown() override {
    // The shown surfaces are test members, not allocations of the manager. Their slots are emptied
    // before the device is torn down, so the teardown does not find them in the table.
    for (ULONG h : handles) device->surfaceManager->surfaces.slots[h] = nullptr;
    for (CmmqsDisplayEntry& e : object->entries) vCmmqsUnbindEntry(&e);
    DeviceFixture::TearDown();
  }
  // The kind works as a mask of heads: 1 is the first, 2 the second, 3 both and 0 none. The key in
  // values[0] is what a registration is later found by, as with 0x11 for the first context.
  void Track(CmmqsContext* c, ULONG slot, ULONG kind, ULONG key) {
    c->displayIndex = slot;
    vCmmqsSetDisplayKind(c, kind);
    c->values[0] = key;
    ulCmmqsMakeContextCurrent(device, c);
  }
  // A display surface for a tracked context, in the device's CMM_HSURF table.
  CmmqsSurface* Show(CmmqsContext* c, CmmqsSurface* s, ULONG format) {
    *s = CmmqsSurface{};
    s->pitch = 4096;
    s->height = 768;
    s->width = 1024;
    s->formatIndex = format;
    // Each call inserts a new handle, even for a surface shown before, and values[2] names the
    // newest. All of them are kept for TearDown.
    ULONG h = ulCmmqsHandleInsert(&device->surfaceManager->surfaces, s);
    handles.push_back(h);
    c->values[2] = h;
    return s;
  }
  // Direct requests from here on.
  void Mark() { mark = miniport.DirectRequests().size(); }
  // The log is copied and cut at the mark, so the result stays valid while further requests are
  // made.
  std::vector<sim::DirectRequest> Since() const {
    auto all = miniport.DirectRequests();
    return std::vector<sim::DirectRequest>(all.begin() + mark, all.end());
  }
  // Words 5 to 9 of a set-mode request are the head, the pitch, the height and two words that
  // follow the surface format. Requests the miniport refused are in the log too. Heads count from
  // 0 here.
  std::vector<std::vector<ULONG>> SetModes() const {
    std::vector<std::vector<ULONG>> modes;
    for (const auto& r : Since())
      if (r.words[1] == CMMQS_DIRECT_SET_MODE) modes.emplace_back(r.words.begin() + 5, r.words.begin() + 10);
    return modes;
  }
  // A reset names its head in word 2 by display kind, so the first head is 1, where a set-mode
  // record calls it 0.
  std::vector<ULONG> Resets() const {
    std::vector<ULONG> resets;
    for (const auto& r : Since())
      if (r.words[1] == CMMQS_DIRECT_RESET) resets.push_back(r.words[2]);
    return resets;
  }
  void Registration(ULONG* record, ULONG value) { sim::DisplayRegistrations::FillRecord(record, value); }
  static std::vector<std::string>& Calls() { return sim::DisplayRegistrations::Calls(); }
  // Register word 1 registers the record and 0 unregisters. The record's address travels in one
  // 32-bit word, so it has to fit there. Both paths take the same four words: call 36 is operation
  // 0x24 on the kernel side, and the escape code reaches it from the other. An answer of 0 means
  // done and 1 means refused.
  ULONG Op24(CmmqsContext* c, ULONG registerWord, const ULONG* record, bool kernel) {
    ULONG in[4] = {16, registerWord, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record)), 0};
    return kernel ? ulCmmqsMemoryManagerCall(c, 36, 16, in, 0, nullptr) : ulCmmqsEscape(c, 0x600423, 16, in, 0, nullptr);
  }
  // The linked list itself is walked, so the count shows what is really stored on the entry and
  // not what some counter claims.
  ULONG Registrations(const CmmqsDisplayEntry& e) const {
    ULONG n = 0;
    for (void* p = e.registrations.first; p; p = CmmqsRegistrationLinks::next(p)) ++n;
    return n;
  }

  CmmqsContext* context = nullptr;
  CmmqsContext* other = nullptr;
  CmmqsDisplaySurfaceObject* object = nullptr;
  std::vector<ULONG> handles;
  size_t mark = 0;
  CmmqsSurface first{}, second{};
};

// The kind decides how many records go out and for which heads, and the format decides their last
// two words. Kind 3 with format 4 gives one record for head 0 and one for head 1, both ending in 6
// and 3; kind 2 with format 5 gives a single record for head 1 ending in zeros.
TEST_F(DisplaySurfaces, SetModeRecordsFollowTheDisplayKindAndTheFormat) {
  struct Case {
    ULONG kind, format;
    std::vector<std::vector<ULONG>> records;
  } const cases[] = {
      {3, 4, {{0, 4096, 768, 6, 3}, {1, 4096, 768, 6, 3}}},
      {2, 5, {{1, 4096, 768, 0, 0}}},
      {1, 7, {{0, 4096, 768, 10, 1}}},
  };
  for (const Case& c : cases) {
    // Without a new mark the requests of the previous case would be counted again.
    Mark();
    CmmqsDisplayEntry& e = object->entries[0];
    vCmmqsSetDisplayKind(context, c.kind);
    vCmmqsBindEntry(&e, context, Show(context, &first, c.format), 5);
    EXPECT_TRUE(bCmmqsSetEntryMode(&e, device)) << c.kind;
    EXPECT_EQ(SetModes(), c.records) << c.kind;
    EXPECT_TRUE(e.active);
    // The reset also puts the entry back to inactive, so the next case binds and switches on from
    // the same state.
    vCmmqsResetEntryHeads(object, &e);
    const std::vector<ULONG> resets = c.kind == 3 ? std::vector<ULONG>{1, 2} : std::vector<ULONG>{c.kind};
    EXPECT_EQ(Resets(), resets);
    EXPECT_FALSE(e.active);
  }
}

TEST_F(DisplaySurfaces, ARefusedSecondHeadResetsTheFirstAndAnswersFalse) {
  CmmqsDisplayEntry& e = object->entries[0];
  vCmmqsSetDisplayKind(context, 3);
  vCmmqsBindEntry(&e, context, Show(context, &first, 4), 5);
  // The first set-mode passes and the second is refused, which leaves head 1 switched on alone
  // until the entry undoes it.
  miniport.FailCall(CMMQS_DIRECT_SET_MODE, 1, 1);
  EXPECT_FALSE(bCmmqsSetEntryMode(&e, device));
  EXPECT_EQ(SetModes().size(), 2u);
  // The refused head was never on, so just the first is reset.
  EXPECT_EQ(Resets(), std::vector<ULONG>{1});
  EXPECT_FALSE(e.active);
}

TEST_F(DisplaySurfaces, WithOneEntryOnOnlyTheOtherHeadIsSwitched) {
  Show(context, &first, 4);
  Show(other, &second, 4);
  // The two surfaces would otherwise give equal records; the pitch of 2048 tells which one was
  // sent.
  second.pitch = 2048;
  CmmqsDisplayEntry& on = object->entries[0];
  vCmmqsBindEntry(&on, context, &first, 1);
  // The entry is marked active by hand, so no set-mode for head 0 is in the log.
  on.active = 1;
  Mark();
  EXPECT_TRUE(bCmmqsShowContextHeads(context, object));
  // The call is made with the first context, yet the record carries head 1 and pitch 2048: the
  // surface comes from the context current on the other head.
  EXPECT_EQ(SetModes(), (std::vector<std::vector<ULONG>>{{1, 2048, 768, 6, 3}}));
  EXPECT_EQ(Resets(), std::vector<ULONG>{2});

  // Both on: nothing is sent. A refusal ends the switching with false.
  object->entries[1].active = 1;
  Mark();
  EXPECT_TRUE(bCmmqsShowContextHeads(context, object));
  EXPECT_TRUE(Since().empty());
  object->entries[1].active = 0;
  miniport.FailCall(CMMQS_DIRECT_SET_MODE);
  EXPECT_FALSE(bCmmqsShowContextHeads(context, object));
  // The refused set-mode is not followed by a reset, whereas the accepted one above was.
  EXPECT_TRUE(Resets().empty());
}

// A registration is stored under the context's key, so a second one with key 0x11 takes the place
// of the first and the count stays at one. A record whose value is 0 and a missing record are both
// refused with 1.
TEST_F(DisplaySurfaces, OnlyTheKernelPathRegistersAndTwiceForOneKeyReplaces) {
  ULONG record[CMMQS_REGISTRATION_WORDS], again[CMMQS_REGISTRATION_WORDS];
  Registration(record, 7);
  Registration(again, 8);
  CmmqsDisplayEntry& e = object->entries[0];
  EXPECT_EQ(Op24(context, 1, record, false), 1u);  // the escape path stores nothing
  EXPECT_EQ(Registrations(e), 0u);
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(Op24(context, 1, record, true), 0u);
  EXPECT_EQ(Op24(context, 1, again, true), 0u);
  ASSERT_EQ(Registrations(e), 1u);
  // Value 8 comes from the second record, which shows the stored one was replaced and not kept
  // beside a new one.
  EXPECT_EQ(pCmmqsFindRegistration(&e, 0x11)[CMMQS_REG_VALUE], 8u);
  EXPECT_TRUE(Calls().empty());  // the entry is not active: no callback yet

  ULONG zero[CMMQS_REGISTRATION_WORDS];
  Registration(zero, 0);
  EXPECT_EQ(Op24(context, 1, zero, true), 1u);
  ULONG in[4] = {16, 1, 0, 0};
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 36, 16, in, 0, nullptr), 1u);  // third word 0
}

// On an active entry, registering runs the callbacks at once, and removing the last registration
// switches them off again. Ownership goes by key, so neither a wrong head nor the right head with
// a foreign key removes anything.
TEST_F(DisplaySurfaces, UnregisteringTouchesOnlyTheCallersOwnAndSwitchesTheLastOff) {
  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 7);
  CmmqsDisplayEntry& e = object->entries[0];
  vCmmqsBindEntry(&e, context, Show(context, &first, 4), 3);
  e.active = 1;
  ASSERT_EQ(Op24(context, 1, record, true), 0u);
  // The second number of the bind call is the value given when the entry was bound, here 3.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 7", "bind 7 3 1", "surface 7 60 1024", "enable 7 1"}));
  EXPECT_TRUE(e.registrationActive);

  // Another context (head 2) has nothing on this entry; with head 1 it still owns none of it.
  Calls().clear();
  EXPECT_EQ(Op24(other, 0, record, false), 0u);  // unregistering always answers done
  // Kind 1 leads the other context to this very entry, but its key 0x22 matches nothing stored
  // there.
  vCmmqsSetDisplayKind(other, 1);
  EXPECT_EQ(Op24(other, 0, record, false), 0u);
  EXPECT_EQ(Registrations(e), 1u);
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(Op24(context, 0, record, false), 0u);  // open to both paths for one's own
  // The callback is disabled before it is closed, the reverse of how it was brought up.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"enable 7 0", "close 7"}));
  EXPECT_EQ(Registrations(e), 0u);
  EXPECT_FALSE(e.registrationActive);
}

// A failure part way undoes just what was done. The surface step fails after open and bind, so the
// log ends with a close and has no disable, because enable was not reached. The answer is 1, but
// the registration stays on the list.
TEST_F(DisplaySurfaces, AFailedCallbackLeavesTheRegistrationInactive) {
  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 9);
  CmmqsDisplayEntry& e = object->entries[0];
  vCmmqsBindEntry(&e, context, Show(context, &first, 4), 3);
  e.active = 1;
  sim::DisplayRegistrations::FailCallsStartingWith("surface");
  EXPECT_EQ(Op24(context, 1, record, true), 1u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 9", "bind 9 3 1", "surface 9 60 1024", "close 9"}));
  EXPECT_EQ(Registrations(e), 1u);
  EXPECT_FALSE(e.registrationActive);
  // The failed registration is still on the entry, and the fixture's TearDown unbinds entries
  // without destroying registrations itself, so the test does it.
  vCmmqsDestroyRegistrations(&e);
}

// The kind picks the entry a registration lives on, so changing it from 1 to 2 has to move the
// record from entry 0 to entry 1. Kind 3 is refused because one registration cannot be on both
// entries.
TEST_F(DisplaySurfaces, AKindChangeMovesTheRegistrationToTheOtherHead) {
  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 4);
  ASSERT_EQ(Op24(context, 1, record, true), 0u);
  ASSERT_EQ(Registrations(object->entries[0]), 1u);
  EXPECT_TRUE(bCmmqsChangeDisplayKind(context, 2));
  EXPECT_EQ(ulCmmqsDisplayKind(context), 2u);
  EXPECT_EQ(Registrations(object->entries[0]), 0u);
  EXPECT_EQ(Registrations(object->entries[1]), 1u);
  EXPECT_FALSE(bCmmqsChangeDisplayKind(context, 3));  // never to both heads
  vCmmqsDestroyRegistrations(&object->entries[1]);
}

}  // namespace

namespace {

// An entry of the chip form that drives both heads is switched in two steps, one head at a time,
// by changing its kind for each step. The kind must be 3 again afterwards or later calls would
// reach a single head.
TEST_F(DisplaySurfaces, ChipEntriesSwitchEachHeadOfABothHeadsEntry) {
  CmmqsDisplayEntry& e = object->entries[0];
  // SetUp gave the entries the callback form; this one is turned back so that the calls go to the
  // chip.
  e.callbackForm = false;
  vCmmqsSetDisplayKind(context, 3);
  vCmmqsBindEntry(&e, context, Show(context, &first, 4), 1);
  e.flags = 0x7;
  vCmmqsSwitchEntryOff(&e, device, context);
  EXPECT_EQ(e.flags, 0x7u);
  EXPECT_EQ(e.displayKind, 3u);  // back to both heads after the two calls
  EXPECT_TRUE(bCmmqsSwitchEntryOn(&e, device, context));
  // Switching on takes bits 1 and 2 out of 0x7 and leaves 0x1; the update that follows clears the
  // last bit.
  EXPECT_EQ(e.flags, 0x1u);  // bits 1 and 2 cleared
  vCmmqsUpdateEntry(&e, device);
  EXPECT_EQ(e.flags, 0x0u);
  EXPECT_FALSE(bCmmqsEntryOptionsTest(&e));
  e.flags = CMMQS_CHIP_ENTRY_OPTIONS;
  EXPECT_TRUE(bCmmqsEntryOptionsTest(&e));
  vCmmqsRefreshEntry(context);  // the entry's current context is this one: switched on again
  EXPECT_EQ(e.flags, 0x0u);
}

// A refresh needs two things: the entry must pass its options test, which for a callback entry
// means registrationActive, and the caller must be the entry's current context. The steps below
// add one condition at a time.
TEST_F(DisplaySurfaces, RefreshActivatesTheCallbackEntryOfItsCurrentContextOnly) {
  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 6);
  CmmqsDisplayEntry& e = object->entries[0];
  vCmmqsBindEntry(&e, context, Show(context, &first, 4), 2);
  // The entry is bound but not active, so the record is stored and no callback runs.
  ASSERT_EQ(Op24(context, 1, record, true), 0u);
  vCmmqsRefreshEntry(context);  // not active yet: the options test fails
  EXPECT_TRUE(Calls().empty());
  // Set by hand, so that the options test passes though no callback has been opened yet.
  e.registrationActive = 1;
  vCmmqsRefreshEntry(other);  // head 2's context has another entry
  EXPECT_TRUE(Calls().empty());
  vCmmqsRefreshEntry(context);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 6", "bind 6 2 1", "surface 6 60 1024", "enable 6 1"}));
  vCmmqsDestroyRegistrations(&e);
}

}  // namespace

// Showing a surface sends the set-mode, binds the entry and then runs the callbacks of a
// registration made earlier, while the head was still off. Stopping reverses this: callbacks
// disabled and closed, the head reset, the entry unbound.
TEST_F(DisplaySurfaces, ShowingPutsTheSurfaceOnItsHeadAndStoppingTakesItOff) {
  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 7);
  ASSERT_EQ(Op24(context, 1, record, true), 0u);
  CmmqsDisplayEntry& e = object->entries[0];
  Show(context, &first, 4);
  Mark();
  EXPECT_TRUE(bCmmqsShowSurface(object, context, &first, 9));
  EXPECT_EQ(SetModes(), (std::vector<std::vector<ULONG>>{{0, 4096, 768, 6, 3}}));
  // The 9 passed to the show call is the bind value and reaches the callback unchanged.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"open 7", "bind 7 9 1", "surface 7 60 1024", "enable 7 1"}));
  EXPECT_TRUE(e.active);
  EXPECT_EQ(e.surface, &first);

  // Another surface's release leaves the head alone.
  Calls().clear();
  Mark();
  // The second surface is on no entry, so the release matches nothing and sends no request.
  vCmmqsStopShowingSurface(device->surfaceManager, object, &second);
  EXPECT_TRUE(Since().empty());
  EXPECT_EQ(e.surface, &first);

  vCmmqsStopShowingSurface(device->surfaceManager, object, &first);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"enable 7 0", "close 7"}));
  EXPECT_EQ(Resets(), std::vector<ULONG>{1});
  EXPECT_EQ(e.surface, nullptr);
  EXPECT_FALSE(e.active);
  // The entry's kind word is cleared as well, so it no longer names a head.
  EXPECT_EQ(*e.KindWord(), 0u);
}

// Three ways to fail: no surface, kind 0, which has no entry, and a refused set-mode. In the last
// case the binding is taken back and the stored registration is not called.
TEST_F(DisplaySurfaces, ShowingFailsWithoutEntrySurfaceOrMode) {
  Show(context, &first, 4);
  EXPECT_FALSE(bCmmqsShowSurface(object, context, nullptr, 9));
  vCmmqsSetDisplayKind(other, 0);
  EXPECT_FALSE(bCmmqsShowSurface(object, other, &first, 9));

  ULONG record[CMMQS_REGISTRATION_WORDS];
  Registration(record, 7);
  ASSERT_EQ(Op24(context, 1, record, true), 0u);
  miniport.FailCall(CMMQS_DIRECT_SET_MODE);
  EXPECT_FALSE(bCmmqsShowSurface(object, context, &first, 9));
  EXPECT_EQ(object->entries[0].surface, nullptr);  // a refused mode leaves the entry unbound
  EXPECT_TRUE(Calls().empty());
}

// The entry is bound but was never active, so there is no head to reset and no callback to close.
TEST_F(DisplaySurfaces, StoppingAnEntryThatIsNotOnOnlyUnbindsIt) {
  CmmqsDisplayEntry& e = object->entries[1];
  vCmmqsBindEntry(&e, other, Show(other, &second, 4), 2);
  Mark();
  vCmmqsStopShowingSurface(device->surfaceManager, object, &second);
  EXPECT_TRUE(Since().empty());
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(e.surface, nullptr);  // no dangling surface once its backing is gone
}

namespace {

// The window repaint's operations, with the chip's fill and copy recorded.
std::vector<CmmqsChipFill> g_fills, g_copies;
// The chip operation receives the address of its descriptor as an integer. The descriptor is
// copied by value, so it can be read after the caller has returned.
ULONG_PTR recordFill(CmmqsChip*, ULONG_PTR f, ULONG_PTR) {
  g_fills.push_back(*reinterpret_cast<const CmmqsChipFill*>(f));
  return 0;
}
ULONG_PTR recordCopy(CmmqsChip*, ULONG_PTR f, ULONG_PTR) {
  g_copies.push_back(*reinterpret_cast<const CmmqsChipFill*>(f));
  return 0;
}

// The fixture puts its own fill and copy into the chip's operation table and links five surfaces
// to the manager's own client. Their sizes run from 0x1000 to 0x5000 and the display surface has
// 0x100, so a size in the log identifies the surface that was painted.
class WindowRepaint : public DisplaySurfaces {
 protected:
  void SetUp() override {
    DisplaySurfaces::SetUp();
    CmmqsChip* chip = device->chip;
    savedOps = chip->ops;
    // The whole table is copied and then two slots are replaced, because other chip operations
    // still run through it during the test.
    for (ULONG i = 0; i < CMMQS_CHIP_SLOTS; ++i) ops[i] = savedOps[i];
    ops[kChipFillSurface] = recordFill;
    ops[kChipCopySurface] = recordCopy;
    chip->ops = ops;
    g_fills.clear();
    g_copies.clear();
    m = device->surfaceManager;
    // The own client is made here if the manager does not have one yet; the test surfaces need its
    // list.
    if (!m->ownClient) m->ownClient = pCmmqsCreateOwnClient(device, 1);
    ASSERT_NE(m->ownClient, nullptr);
    // Own surfaces: a live 0xE00, a released one, one tagged for a display, two live 0xF00.
    const ULONG types[5] = {0xE00, 0xE00, 0xE00, 0xF00, 0xF00};
    for (int i = 0; i < 5; ++i) {
      own[i] = CmmqsSurface{};
      own[i].flags = types[i];
      own[i].size = 0x1000 * (i + 1);
      CmmqsSurfaceLinks::Append(&m->ownClient->surfaces, &own[i]);
    }
    // The surfaces of 0x2000 and 0x3000 are ruled out here, one as released and the other by its
    // display tag, so neither size may show up in a log.
    own[1].flags |= CMMQS_SURF_RELEASED;
    own[2].perDisplayTag = 1;
    vCmmqsBindEntry(&object->entries[0], context, Show(context, &first, 4), 9);
    first.size = 0x100;
  }
  void TearDown() override {
    // The surfaces are test members, so they leave the client's list before the manager is torn
    // down.
    for (CmmqsSurface& s : own) CmmqsSurfaceLinks::Unlink(&m->ownClient->surfaces, &s);
    // The replacement table is a member of this fixture; the chip gets its own table back before
    // the base teardown uses it.
    device->chip->ops = savedOps;
    DisplaySurfaces::TearDown();
  }
  static std::vector<ULONGLONG> Sizes(const std::vector<CmmqsChipFill>& calls) {
    std::vector<ULONGLONG> sizes;
    for (const CmmqsChipFill& c : calls) sizes.push_back(c.bytes);
    return sizes;
  }
  const CmmqsChipOp* savedOps = nullptr;
  CmmqsChipOp ops[CMMQS_CHIP_SLOTS] = {};
  CmmqsSurfaceManager* m = nullptr;
  CmmqsSurface own[5];
};

// The corners arrive swapped: left 30, top 40, right 10, bottom 20. They are put in order first,
// giving the point 10, 20 and a size of 20 by 20, each pair packed with x or width in the high
// half.
TEST_F(WindowRepaint, AFillCoversTheDisplaySurfaceThenTheOwnRepaintSurfaces) {
  const LONG inverted[4] = {30, 40, 10, 20};
  vCmmqsFillDisplay(object, context, inverted);
  // The display surface, the live 0xE00 and the first 0xF00 only.
  ASSERT_EQ(Sizes(g_fills), (std::vector<ULONGLONG>{0x100, 0x1000, 0x4000}));
  EXPECT_EQ(g_fills[0].colourFormat, 4u);  // the entry's kind code
  // The display surface is filled with the entry's bind value 9, and the own surfaces with 0.
  EXPECT_EQ(g_fills[0].value, 9u);
  EXPECT_EQ(g_fills[0].words[1], 10u << 16 | 20u);
  EXPECT_EQ(g_fills[0].words[2], 20u << 16 | 20u);
  EXPECT_EQ(g_fills[1].value, 0u);

  g_fills.clear();
  vCmmqsSetDisplayKind(other, 0);  // no entry: nothing
  vCmmqsFillDisplay(object, other, inverted);
  EXPECT_TRUE(g_fills.empty());
}

// The source corners are swapped too: 50, 60 to 0, 0 becomes origin 0, 0 and size 50 by 60. Words
// 0, 1 and 2 hold the source point, the destination point and the size.
TEST_F(WindowRepaint, ACopyMovesTheSourceRectangleToTheDestinationPoint) {
  const LONG from[4] = {50, 60, 0, 0};
  const LONG to[2] = {100, 200};
  vCmmqsCopyDisplay(to, context, object, from);
  ASSERT_EQ(Sizes(g_copies), (std::vector<ULONGLONG>{0x100, 0x1000, 0x4000}));
  EXPECT_EQ(g_copies[0].words[0], 0u);
  EXPECT_EQ(g_copies[0].words[1], 100u << 16 | 200u);
  EXPECT_EQ(g_copies[0].words[2], 50u << 16 | 60u);
  EXPECT_TRUE(g_fills.empty());
}

TEST_F(WindowRepaint, AWindowSurfaceTakesTheSourcesFormatIn256BytePitches) {
  CmmqsSurface source{};
  source.bitsPerElement = 32;
  source.tileMode = 1;
  source.formatIndex = 6;
  source.record.alignment = {4096, 0};
  // The window spans 10 to 110 and 10 to 60, hence 100 by 50. At 32 bits an element a row takes
  // 400 bytes and the pitch becomes 512.
  const LONG window[4] = {10, 10, 110, 60};
  CmmqsSurface* s = pCmmqsMakeWindowSurface(window, &source, context);
  ASSERT_NE(s, nullptr);
  // The surface belongs to the manager's own client and not to the client of the context that
  // asked for it.
  EXPECT_EQ(s->client, m->ownClient);
  EXPECT_EQ(s->record.placementFlags, CMMQS_WINDOW_SURFACE_PLACEMENT);
  EXPECT_EQ(s->record.width, 100u);
  EXPECT_EQ(s->record.height, 50u);
  EXPECT_EQ(s->record.pitch, 512u);  // 400 bytes a row, in 256-byte steps
  EXPECT_EQ(s->record.size, 512u * 50);
  EXPECT_EQ(s->record.formatIndex, 6u);
  EXPECT_NE(s->main.block, nullptr);
  // The surface is the manager's, so it goes back through the manager's release operation instead
  // of being deleted.
  static_cast<const CmmqsSurfaceManagerOps*>(m->header.ops)->releaseSurface(m, context, s);

  EXPECT_EQ(pCmmqsMakeWindowSurface(nullptr, &source, context), nullptr);
  EXPECT_EQ(pCmmqsMakeWindowSurface(window, nullptr, context), nullptr);
  EXPECT_EQ(pCmmqsMakeWindowSurface(window, &source, nullptr), nullptr);
  // Left equals right, so the window has no width and no surface is made.
  const LONG empty[4] = {10, 10, 10, 60};
  EXPECT_EQ(pCmmqsMakeWindowSurface(empty, &source, context), nullptr);
}

// The window surfaces made for the manager's own client all go when a display stops showing its
// surface; the manager's other own surfaces stay.
// A window set up again at a new place gets what lay at its old place, once: the display's image
// and the own repaint surfaces, for each enumerated rectangle of its visible area.
TEST_F(WindowRepaint, AWindowTrackedBeforeIsRepaintedFromItsOldPlaceOnce) {
  const HANDLE hwnd = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x81));
  const RECTL before{100, 50, 400, 150};
  // The first placing gives one visible rectangle that covers the whole window.
  EngTestSetWindow(hwnd, &before, &before, 1);
  ASSERT_TRUE(bCmmqsSetWindowConsumer(0, context, hwnd));
  EngTestFireWindowChange(hwnd, WOC_RGN_CLIENT);
  EngTestFireWindowChange(hwnd, WOC_CHANGED);
  EXPECT_TRUE(g_copies.empty());  // a new window has nothing to bring along
  CmmqsTrackedWindow* w = pCmmqsFindTrackedWindow(m, 0x81);
  ASSERT_NE(w, nullptr);

  // Setting this state by hand makes the next consumer call set the window up again, which is what
  // brings the old place into play.
  w->state |= CMMQS_TW_RECREATE;
  const RECTL after{120, 70, 420, 170};
  const RECTL region[2] = {{120, 70, 200, 170}, {500, 500, 510, 510}};  // the second lies outside
  EngTestSetWindow(hwnd, &after, region, 2);
  ASSERT_TRUE(bCmmqsSetWindowConsumer(0, context, hwnd));
  EngTestFireWindowChange(hwnd, WOC_RGN_CLIENT);
  EngTestFireWindowChange(hwnd, WOC_RGN_CLIENT_DELTA);
  EngTestFireWindowChange(hwnd, WOC_CHANGED);
  // Three copies mean one rectangle on three surfaces; the second rectangle added none.
  ASSERT_EQ(Sizes(g_copies), (std::vector<ULONGLONG>{0x100, 0x1000, 0x4000}));
  EXPECT_EQ(g_copies[0].words[0], 100u << 16 | 50u);  // from the old place
  EXPECT_EQ(g_copies[0].words[1], 120u << 16 | 70u);  // to the new one
  // The visible rectangle is 200 - 120 = 80 wide and 170 - 70 = 100 high.
  EXPECT_EQ(g_copies[0].words[2], 80u << 16 | 100u);
  EXPECT_EQ(w->enumBuffer.count, 0u);

  g_copies.clear();
  EngTestFireWindowChange(hwnd, WOC_RGN_CLIENT);
  EngTestFireWindowChange(hwnd, WOC_CHANGED);
  EXPECT_TRUE(g_copies.empty());  // it has not moved since
  // Tracking ends while the manager and the device still exist.
  vCmmqsStopTrackingAll(m);
}

TEST_F(WindowRepaint, WindowSurfacesGoWhenTheDisplayStopsShowing) {
  CmmqsSurface source{};
  source.bitsPerElement = 32;
  source.tileMode = 1;
  source.formatIndex = 6;
  source.record.alignment = {4096, 0};
  const LONG window[4] = {0, 0, 64, 16};
  // A released surface must not be read through its pointer, so life is judged by whether the old
  // handle still leads to it.
  auto alive = [&](const CmmqsSurface* s, ULONG handle) { return pvCmmqsHandleLookup(&m->surfaces, handle) == s; };
  CmmqsSurface* one = pCmmqsMakeWindowSurface(window, &source, context);
  CmmqsSurface* two = pCmmqsMakeWindowSurface(window, &source, context);
  ASSERT_TRUE(one && two);
  const ULONG oneHandle = one->handle, twoHandle = two->handle;
  const ULONG others = m->ownClient->surfaces.count - 2;
  // Both lie in the same pool, so one free-size comparison covers the two blocks.
  ASSERT_EQ(one->poolId, two->poolId);
  CmmqsPool* pool = pCmmqsPoolFromId(device->memoryManager, one->poolId);
  const ULONGLONG freeBefore = pool->FreeSize();
  // The block sizes are read now, because the blocks are gone after the call.
  const ULONGLONG held = one->main.block->size + two->main.block->size;
  // No display surface is named here, and the window surfaces are released all the same.
  vCmmqsStopShowingSurface(m, object, nullptr);
  EXPECT_FALSE(alive(one, oneHandle));
  EXPECT_FALSE(alive(two, twoHandle));
  EXPECT_EQ(m->ownClient->surfaces.count, others);
  EXPECT_EQ(pool->FreeSize(), freeBefore + held);  // their memory is back
}

}  // namespace
