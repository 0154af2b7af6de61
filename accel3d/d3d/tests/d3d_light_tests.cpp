// Fixed-function lights: creation on first enable, the eight active slots and their reuse, the
// positional count, and refused indices.
#include <cstring>

#include "d3d_fixture.h"

namespace d3dtest {
namespace {

class D3dLightTest : public D3dContextFixture {
 protected:
  const LightRecord* Slot(ULONG slot) { return pLightForSlot(ctx, slot); }
  // The 26 words of the light structure with the given type.
  HRESULT SetType(ULONG index, ULONG type) {
    ULONG data[LIGHT_DATA_WORDS] = {};
    data[0] = type;
    const FLOAT range = 10.0f;
    std::memcpy(&data[19], &range, 4);
    return dLightSetData(ctx, index, reinterpret_cast<const BYTE*>(data));
  }
};

TEST_F(D3dLightTest, EnablingAnUnknownLightMakesADefaultDirectionalLight) {
  EXPECT_EQ(dLightEnable(ctx, 5), S_OK);
  const LightRecord* light = Slot(0);
  ASSERT_NE(light, nullptr);
  EXPECT_EQ(light->ulIndex, 5u);
  EXPECT_EQ(light->ulType, LIGHT_TYPE_DIRECTIONAL);
  EXPECT_EQ(light->afDiffuse[0], 1.0f);
  EXPECT_EQ(light->afDiffuse[3], 0.0f);
  EXPECT_EQ(light->afDirection[2], 1.0f);
  EXPECT_EQ(light->ulState, LIGHT_EXISTS | LIGHT_ENABLED | LIGHT_CHANGED);
  EXPECT_EQ(ctx->Lights.ulSlotMask, 1u);
  EXPECT_EQ(ctx->Lights.ulEnabled, 1u);
  EXPECT_EQ(ctx->Lights.ulPositional, 0u);
  EXPECT_TRUE(ctx->ulDirtyA & 0x8);
  // Enabling it again changes nothing.
  EXPECT_EQ(dLightEnable(ctx, 5), S_OK);
  EXPECT_EQ(ctx->Lights.ulEnabled, 1u);
}

TEST_F(D3dLightTest, ANinthLightStaysDisabled) {
  for (ULONG i = 0; i < 8; ++i) ASSERT_EQ(dLightEnable(ctx, 100 + i), S_OK);
  EXPECT_EQ(ctx->Lights.ulSlotMask, 0xFFu);
  EXPECT_EQ(dLightEnable(ctx, 200), S_OK);
  EXPECT_EQ(ctx->Lights.ulEnabled, 8u);
  for (ULONG s = 0; s < 8; ++s) EXPECT_EQ(Slot(s)->ulIndex, 100 + s);
  // It was created all the same, without a slot.
  EXPECT_EQ(dLightDisable(ctx, 200), S_OK);
}

TEST_F(D3dLightTest, ADisabledSlotIsReusedAndItsOldLightLosesIt) {
  for (ULONG i = 0; i < 4; ++i) ASSERT_EQ(dLightEnable(ctx, 10 + i), S_OK);
  ASSERT_EQ(dLightDisable(ctx, 12), S_OK);
  EXPECT_EQ(ctx->Lights.ulSlotMask, 0xBu);
  EXPECT_EQ(Slot(2), nullptr);
  EXPECT_EQ(dLightDisable(ctx, 12), S_OK);  // already off
  EXPECT_EQ(ctx->Lights.ulEnabled, 3u);
  ASSERT_EQ(dLightEnable(ctx, 50), S_OK);
  ASSERT_NE(Slot(2), nullptr);
  EXPECT_EQ(Slot(2)->ulIndex, 50u);
  // Light 12 no longer holds a slot: enabling it takes the next free one.
  ASSERT_EQ(dLightEnable(ctx, 12), S_OK);
  EXPECT_EQ(Slot(4)->ulIndex, 12u);
  EXPECT_EQ(Slot(2)->ulIndex, 50u);
}

TEST_F(D3dLightTest, TheEmptyMarkerIsAnOrdinaryLightIndex) {
  ASSERT_EQ(dLightEnable(ctx, LIGHT_SLOT_EMPTY), S_OK);  // light 0xFFFFFF in slot 0
  ASSERT_EQ(dLightEnable(ctx, 7), S_OK);                 // slot 1 held the marker only
  EXPECT_EQ(Slot(0)->ulIndex, LIGHT_SLOT_EMPTY);
  EXPECT_EQ(Slot(1)->ulIndex, 7u);
}

TEST_F(D3dLightTest, SettingDataFollowsThePositionalCount) {
  ASSERT_EQ(dLightCreate(ctx, 3), S_OK);
  ASSERT_EQ(SetType(3, LIGHT_TYPE_POINT), S_OK);
  EXPECT_EQ(ctx->Lights.ulPositional, 0u) << "a disabled light is not counted";
  ASSERT_EQ(dLightEnable(ctx, 3), S_OK);
  EXPECT_EQ(ctx->Lights.ulPositional, 1u);
  ASSERT_EQ(SetType(3, LIGHT_TYPE_DIRECTIONAL), S_OK);
  EXPECT_EQ(ctx->Lights.ulPositional, 0u);
  ASSERT_EQ(SetType(3, LIGHT_TYPE_SPOT), S_OK);
  EXPECT_EQ(ctx->Lights.ulPositional, 1u);
  EXPECT_EQ(Slot(0)->fRange, 10.0f);
  EXPECT_TRUE(Slot(0)->ulState & LIGHT_SPOT_DIRTY);
  ASSERT_EQ(dLightDisable(ctx, 3), S_OK);
  EXPECT_EQ(ctx->Lights.ulPositional, 0u);
}

TEST_F(D3dLightTest, UnknownAndOutOfRangeLightsAreRefused) {
  EXPECT_EQ(dLightCreate(ctx, 0x1000000), E_INVALIDARG);
  EXPECT_EQ(dLightEnable(ctx, 0x1000000), E_INVALIDARG);
  EXPECT_EQ(dLightDisable(ctx, 9), D3DERR_NOTFOUND);
  EXPECT_EQ(SetType(9, LIGHT_TYPE_POINT), E_INVALIDARG);
  EXPECT_EQ(dLightCreate(ctx, LIGHT_MAX_INDEX), S_OK);
  EXPECT_EQ(dLightCreate(ctx, LIGHT_MAX_INDEX), S_OK);  // again: no second record
  EXPECT_EQ(ctx->Lights.Pool.ulCount, 1u);
}

}  // namespace
}  // namespace d3dtest
