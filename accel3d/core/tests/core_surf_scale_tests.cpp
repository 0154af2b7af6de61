// Surface scale factors: the size a scaled surface reports, scaled blit and fill coordinates, and the
// factors told to the video image at a flip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/blt.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/surf_record.h"

namespace {

// One record per call that reaches slot 49 or 50 of the entry table. The fakes below append the
// arguments in their own fixed order, so the tests check both what was told, through the words,
// and how often, through the size of the list.
struct Told {
  ULONG entry;
  std::vector<ULONG> words;
};
std::vector<Told> g_told;
// What Entry50 answers. Any value but 0 acts as a refusal, which the flip test uses to force a
// second telling.
LONG g_tellAnswer = 0;
// The source object arrives by address and is dereferenced once, while the destination object
// arrives directly. Both are cut to 32 bits for recording.
LONG CDECLCALL Entry49(PVOID, PVOID* srcObject, ULONG one, PVOID dstObject) {
  g_told.push_back({49, {static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(*srcObject)), one,
                         static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(dstObject))}});
  return 0;
}
// Stores the flag first and then the six request words, so request word k sits at index k + 1. A
// null request leaves the flag as the only word.
LONG CDECLCALL Entry50(PVOID, const ULONG* request, ULONG one) {
  Told t{50, {one}};
  if (request) t.words.insert(t.words.end(), request, request + 6);
  g_told.push_back(t);
  return g_tellAnswer;
}

class SurfScale : public ::testing::Test {
 protected:
  // The entry table is shared by the whole process, so it is cleared before the two fakes go in.
  // The object B pointer only has to be non-null here, as the fakes never look through it.
  void SetUp() override {
    device = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    device->Video.ulPlaybackMark = 1;
    device->pVideoObjB = reinterpret_cast<PVOID>(0xB0B);
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    VideoDllEntries.entry(49) = reinterpret_cast<ULONG_PTR>(Entry49);
    VideoDllEntries.entry(50) = reinterpret_cast<ULONG_PTR>(Entry50);
    g_told.clear();
    g_tellAnswer = 0;
  }
  // Clears the table again so that no later test can call into these fakes.
  void TearDown() override {
    for (SurfRecord* s : surfaces) std::free(s);
    std::free(device);
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  }
  // Returns a zeroed surface, which therefore starts unscaled. The fixture owns it and frees it in
  // TearDown.
  SurfRecord* Surface(ULONG w, ULONG h) {
    auto* s = static_cast<SurfRecord*>(std::calloc(1, sizeof(SurfRecord)));
    s->ulWidth = w, s->ulHeight = h;
    surfaces.push_back(s);
    return s;
  }
  DeviceRecord* device = nullptr;
  std::vector<SurfRecord*> surfaces;
};

TEST_F(SurfScale, FactorsScaleFromTheSavedSizeAndRestoreOutsideTheOpenInterval) {
  SurfRecord* s = Surface(640, 480);
  struct Step {
    FLOAT h, v;
    ULONG playback;
    ULONG width, height;
    bool scaled;
  };
  // The steps run in order on one surface, so each starts from the state the last one left. A
  // factor of 0 or 1 on either axis turns scaling off for both: 0.5 by 1.0 after 480 x 360 gives
  // back 640 x 480.
  const Step steps[] = {
      {0.5f, 0.25f, 1, 320, 120, true},
      {0.75f, 0.75f, 1, 480, 360, true},  // from 640 x 480, not from 320 x 120
      {0.5f, 1.0f, 1, 640, 480, false},
      {1.0f, 0.5f, 1, 640, 480, false},   // an unscaled surface is left alone
      {0.5f, 0.5f, 1, 320, 240, true},
      {0.0f, 0.5f, 1, 640, 480, false},
      {0.5f, 0.5f, 1, 320, 240, true},
      {0.5f, 0.5f, 0, 640, 480, false},   // scaling off restores
      {0.5f, 0.5f, 0, 640, 480, false},
  };
  for (const Step& st : steps) {
    device->Video.ulPlaybackMark = st.playback;
    EXPECT_EQ(lSurfSetScale(device, s, st.h, st.v), 0);
    EXPECT_EQ(s->ulWidth, st.width) << st.h << " " << st.v;
    EXPECT_EQ(s->ulHeight, st.height) << st.h << " " << st.v;
    EXPECT_EQ((s->ulSurfFlags2 & SURF_FLAG2_SCALED) != 0, st.scaled) << st.h << " " << st.v;
    // Restoring must also clear the saved width and the factor, not just the flag.
    if (!st.scaled) {
      EXPECT_EQ(s->usScaleSavedWidth, 0u);
      EXPECT_EQ(s->fScaleX, 0.0f);
    }
  }
  EXPECT_NE(lSurfSetScale(device, nullptr, 0.5f, 0.5f), 0);
  // A size the saved words cannot hold is never scaled.
  SurfRecord* wide = Surface(70000, 16);
  // 70000 is above 65535, the most a 16-bit word can hold. The call still answers 0, so the answer
  // alone does not tell a caller that the surface was scaled.
  EXPECT_EQ(lSurfSetScale(device, wide, 0.5f, 0.5f), 0);
  EXPECT_EQ(wide->ulWidth, 70000u);
  EXPECT_EQ(wide->ulSurfFlags2 & SURF_FLAG2_SCALED, 0u);
}

TEST_F(SurfScale, BlitsAndFillsAddressingScaledSurfacesAreScaled) {
  SurfRecord* src = Surface(640, 480);
  SurfRecord* dst = Surface(800, 600);
  src->pVideoObject = reinterpret_cast<PVOID>(0x51);
  dst->pVideoObject = reinterpret_cast<PVOID>(0xD1);
  ASSERT_EQ(lSurfSetScale(device, src, 0.5f, 0.25f), 0);
  DdRectRequest r{};
  r.pSrc = src, r.pDst = dst;
  r.rSrc = {100, 40, 300, 440};
  r.rDst = {10, 20, 30, 40};
  r.ulSrcWidth = 200, r.ulSrcHeight = 400, r.ulDstWidth = 20, r.ulDstHeight = 20;
  vBltScaleRects(device, &r);
  EXPECT_EQ(r.ulFilter, 2u);
  // With factors 0.5 and 0.25, left 100 becomes 50, top 40 becomes 10, right 300 becomes 150 and
  // bottom 440 becomes 110. The 200 x 400 size becomes 100 x 100.
  EXPECT_FLOAT_EQ(r.rSrcFloat.left, 50.0f);
  EXPECT_FLOAT_EQ(r.rSrcFloat.top, 10.0f);
  EXPECT_FLOAT_EQ(r.rSrcFloat.right, 150.0f);
  EXPECT_FLOAT_EQ(r.rSrcFloat.bottom, 110.0f);
  EXPECT_EQ(r.ulSrcWidth, 100u);
  EXPECT_EQ(r.ulSrcHeight, 100u);
  EXPECT_EQ(r.rDst.right, 30);  // the destination is not scaled
  ASSERT_EQ(g_told.size(), 1u);
  EXPECT_EQ(g_told[0].words, (std::vector<ULONG>{0x51, 1, 0xD1}));

  // A scaled destination: its rectangle and size; the plain primary or a scaled target is not told.
  ASSERT_EQ(lSurfSetScale(device, dst, 0.5f, 0.5f), 0);
  DdRectRequest q{};
  q.pSrc = src, q.pDst = dst;
  q.rDst = {-2, 20, 30, 40};
  q.ulDstWidth = 32, q.ulDstHeight = 20;
  vBltScaleRects(device, &q);
  // Half of 4294967294 is 2147483647, the largest LONG; a signed reading would have given -1.
  EXPECT_EQ(q.rDst.left, 0x7FFFFFFF);  // -2 read as 2^32 - 2
  EXPECT_EQ(q.rDst.top, 10);
  EXPECT_EQ(q.ulDstWidth, 16u);
  EXPECT_EQ(g_told.size(), 1u);

  DdFillRequest f{};
  f.pDst = dst;
  f.rect = {8, 8, 16, 24};
  f.ulWidth = 8, f.ulHeight = 16;
  vFillScaleRect(&f);
  // Both factors of the target are 0.5 by now: 8 becomes 4, 24 becomes 12 and the height 16
  // becomes 8.
  EXPECT_EQ(f.rect.left, 4);
  EXPECT_EQ(f.rect.bottom, 12);
  EXPECT_EQ(f.ulHeight, 8u);

  // Scaling off: nothing changes.
  device->Video.ulPlaybackMark = 0;
  // Both surfaces still carry their scaled state here, so the cleared playback mark alone has to
  // stop the scaling.
  DdRectRequest off{};
  off.pSrc = src, off.pDst = dst, off.ulSrcWidth = 200;
  vBltScaleRects(device, &off);
  EXPECT_EQ(off.ulSrcWidth, 200u);
  EXPECT_EQ(off.ulFilter, 0u);
}

TEST_F(SurfScale, FlipsTellNewFactorsOnce) {
  SurfRecord* s = Surface(640, 480);
  ASSERT_EQ(lSurfSetScale(device, s, 0.5f, 0.25f), 0);
  vFlipTellScale(s, device, 1);
  ASSERT_EQ(g_told.size(), 1u);
  FLOAT h;
  // The factor travels as raw float bits in a ULONG, so it is copied byte for byte; a cast would
  // convert the number instead.
  std::memcpy(&h, &g_told[0].words[1], 4);
  EXPECT_EQ(h, 0.5f);
  // The request ends with the scaled size: 640 * 0.5 = 320 and 480 * 0.25 = 120.
  EXPECT_EQ(g_told[0].words[5], 320u);
  EXPECT_EQ(g_told[0].words[6], 120u);
  vFlipTellScale(s, device, 1);  // already told: no entry
  EXPECT_EQ(g_told.size(), 1u);

  // A refusal keeps the told factors, so the next flip tells again.
  ASSERT_EQ(lSurfSetScale(device, s, 0.75f, 0.75f), 0);
  g_tellAnswer = 1;
  vFlipTellScale(s, device, 1);
  EXPECT_EQ(device->Video.fToldScaleX, 0.5f);
  g_tellAnswer = 0;
  vFlipTellScale(s, device, 1);
  EXPECT_EQ(device->Video.fToldScaleX, 0.75f);
  // The first flip, the refused one and the retry make three; the repeated flip in between added
  // none.
  EXPECT_EQ(g_told.size(), 3u);
  // Without a surface the flip switches scaling off and zeroes the told factors, so a later scaled
  // flip differs from them again.
  vFlipTellScale(nullptr, device, 0);
  EXPECT_EQ(g_told.back().words, std::vector<ULONG>{0});  // no request, the on flag 0
  EXPECT_EQ(device->Video.fToldScaleX, 0.0f);
}

}  // namespace
