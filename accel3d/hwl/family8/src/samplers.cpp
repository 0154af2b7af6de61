// Family-8 sampler words, from the Direct3D sampler states by small tables.
#include "hwl8/samplers.h"

#include <cmath>

#include "core/numeric.h"
#include "d3d/d3d_context.h"
#include "hwl/helpers.h"
#include "hwl/sampler_tables.h"

namespace {

// Indexed by the Direct3D filter: none and point give 0, linear 1, anisotropic 3, and the later
// filters are treated as linear.
constexpr BYTE kFilter[] = {0, 0, 1, 3, 1, 1, 1, 1, 1};
// The two constants live in different number spaces: 6 is compared with translated hardware codes,
// 1 with the untranslated Direct3D mode.
constexpr ULONG kBorderCode = 6, kWrapMode = 1;
constexpr ULONG kPointSamplingExemptApps[] = {289, 278};

// An index past the end takes the last entry, so an unknown filter becomes 1 and nothing is read
// outside the table.
template <size_t N>
ULONG ulLookup(const BYTE (&table)[N], ULONG index) {
  return index < N ? table[index] : table[N - 1];
}
// Value bits beyond the field are cut off, so writing 5 into a 2-bit field stores 1 and leaves the
// neighbours alone. The width must stay below 32 for the shift to be defined.
void vField(ULONG* word, ULONG shift, ULONG bits, ULONG value) {
  const ULONG mask = ((1u << bits) - 1) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
// The Direct3D wrap mode on all three axes.
bool bAllWrap(const Hwl8SamplerState& s) {
  return s.aulAddress[0] == kWrapMode && s.aulAddress[1] == kWrapMode && s.aulAddress[2] == kWrapMode;
}

}  // namespace

// The address, mip and anisotropy codes are the tables both families share.
ULONG ulHwl8AddressCode(ULONG mode) { return ulHwlAddressCode(mode); }
ULONG ulHwl8FilterCode(ULONG filter) { return ulLookup(kFilter, filter); }
ULONG ulHwl8MipCode(ULONG filter) { return ulHwlMipCode(filter); }
ULONG ulHwl8AnisotropyCode(ULONG maxAnisotropy) { return ulHwlAnisotropyCode(maxAnisotropy); }

// Returns TRUE if at least one axis came out as the border code, which tells the caller that the
// border colour matters.
BOOL bHwl8SetAddressModes(ULONG* w, const Hwl8SamplerState& s, ULONG kind, BOOL cubeMap) {
  bool border = false;
  for (ULONG k = 0; k < 3; ++k) {
    const ULONG code = ulHwl8AddressCode(s.aulAddress[k]);
    vField(&w[0], 3 * k, 3, code);
    border = border || code == kBorderCode;
  }
  vField(&w[2], 29, 1, cubeMap && !bAllWrap(s) ? 1 : 0);
  vField(&w[2], 31, 1, kind == HWL8_SAMPLER_VERTEX_KIND ? 1 : 0);
  return border ? TRUE : FALSE;
}

// Three common colours have fixed kinds and leave rgba untouched; the caller may use rgba only
// when 3 is returned.
ULONG ulHwl8SetBorderColor(ULONG* w, const Hwl8SamplerState& s, FLOAT* rgba) {
  ULONG kind = 3;
  switch (s.ulBorderColor) {
    case 0: kind = 0; break;
    case 0xFF000000: kind = 1; break;
    case 0xFFFFFFFF: kind = 2; break;
    default: {
      FLOAT argb[4];
      vColorToFloat4(s.ulBorderColor, argb);
      for (ULONG k = 0; k < 4; ++k) rgba[k] = argb[k];
      // Scaling by 31 turns the 0 to 1 range into the 5-bit range the conversion takes. The fourth
      // component is not converted.
      if (s.bSrgb)
        for (ULONG k = 0; k < 3; ++k) rgba[k] = eHwlSrgb5ToLinear(31.0f * rgba[k]);
      break;
    }
  }
  vField(&w[0], 20, 2, kind);
  return kind;
}

void vHwl8SetAnisotropy(ULONG* w, const Hwl8SamplerState& s) {
  const bool aniso = s.ulMinFilter == HWL8_MIN_ANISOTROPIC;
  const ULONG a = aniso ? ulHwl8AnisotropyCode(s.ulMaxAnisotropy) : 0;
  vField(&w[0], 27, 1, aniso ? 1 : 0);
  // The field is one above the anisotropy code under linear mip filtering: code 2 stores 3 here
  // and 4 in the doubled field below. Without anisotropy the code is 0, so linear mips still store
  // 1.
  vField(&w[1], 24, 4, s.ulMipFilter == HWL8_MIP_LINEAR ? a + 1 : 0);
  vField(&w[2], 22, 6, 2 * a);
  vField(&w[2], 14, 6, 0);
}

// Lowers the bias by 0.4 for each doubling of the sample count, and only when all four conditions
// hold: a bias of 0 becomes -0.8 at 4 samples and -1.2 at 8.
FLOAT eHwl8LodBias(FLOAT bias, BOOL ase, ULONG samples, BOOL flag200, ULONG superSampleWord) {
  if (!ase || samples <= 1 || !flag200 || superSampleWord != 1) return bias;
  return bias - 0.4f * static_cast<FLOAT>(std::log(static_cast<double>(samples)) / std::log(2.0));
}

void vHwl8SetFiltersAndLod(ULONG* w, const Hwl8SamplerState& s, FLOAT lodBias, ULONG appId) {
  const ULONG mag = ulHwl8FilterCode(s.ulMagFilter), min = ulHwl8FilterCode(s.ulMinFilter);
  vField(&w[0], 9, 2, mag);
  vField(&w[0], 11, 2, min);
  vField(&w[0], 15, 2, ulHwl8MipCode(s.ulMipFilter));
  vField(&w[0], 17, 3, s.ulMinFilter == HWL8_MIN_ANISOTROPIC ? ulHwl8AnisotropyCode(s.ulMaxAnisotropy) : 0);
  vField(&w[1], 0, 12, static_cast<ULONG>(lFloatToFixed(5, 8, static_cast<FLOAT>(s.ulMaxMipLevel))));
  // vField trims the converted bias to 14 bits, so the high bits of a negative value cannot spill
  // into the fields above.
  vField(&w[2], 0, 14, static_cast<ULONG>(lFloatToFixed(6, 8, lodBias)));
  vHwl8SetAnisotropy(w, s);
  bool exempt = false;
  for (ULONG id : kPointSamplingExemptApps) exempt = exempt || appId == id;
  // Set only when both filters translate to 0, which covers "none" as well as point; the listed
  // applications keep it clear.
  vField(&w[2], 28, 1, mag == 0 && min == 0 && !exempt ? 1 : 0);
}

BOOL bHwl8IsCompareFormat(ULONG f) {
  switch (f) {
    case 28: case 50: case 70: case 74: case 76: case 80: case 81: case 82: case 111: case 114: return TRUE;
    default: return FALSE;
  }
}

// Moves per-stage dirty bits into *v, which is only added to. Bits outside 0x3B stay in
// aulStageDirty, and bit 31 of the stage mask is ignored and kept.
LONG lHwl8NoteStageChanges(D3dContext* c, ULONG* v) {
  ULONG dirty = c->ulStageDirtyMask & 0x7FFFFFFF;
  for (ULONG i = 0; i < D3D_STAGES && i < 8 && dirty; ++i) {
    if (!(dirty & (1u << i))) continue;
    const ULONG f = c->aulStageDirty[i] & 0x3B;
    c->aulStageDirty[i] &= ~0x3Bu;
    c->ulStageDirtyMask &= ~(1u << i);
    dirty &= ~(1u << i);
    // One change can raise several bits: f = 0x18 sets bits 1, 0 and 3, adding 0xB to *v.
    if (f & (0x01 | 0x02 | 0x08)) *v |= 1u << 1;
    if (f & 0x08) *v |= 1u << 0;
    if (f & 0x20) *v |= 1u << 4;
    if (f & 0x10) *v |= 1u << 3;
  }
  return 0;
}
