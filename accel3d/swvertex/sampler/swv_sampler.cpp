// The vertex texture sampler: mip selection, the taps with their weights, addressing and the depth
// comparison, through the four texture services of the running register-file copy. Everything lives on the
// stack; nothing is allocated.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_texture.h"

namespace {

// Compares texels with a reference value on the CPU for up to four vertex lanes, or answers a size
// query about a resource. A sample fills one zeroed Work record that each stage extends: the LOD
// picks one or two mip levels, each level adds weighted taps, addressing turns the taps into
// texels or border taps, and the weights of the taps that pass the comparison are summed. The
// order is fixed, because taps refer to the chosen levels and texels can be read only while their
// level is mapped. A resource without a texture handle gets a constant result instead.
constexpr DWORD kResInfo = 135, kSampleGrad = 138, kSampleLod = 139;
constexpr DWORD kVolume = 3, kCube = 4;
constexpr DWORD kMaxTaps = 16;  // two levels of eight
// Texel coordinates stay far inside int, so offsets, -1 - c and the neighbour rules cannot overflow.
constexpr int kCoordLimit = 1 << 28;
// Finite on purpose: a zero direction vector then gives 0 * this = 0, the middle of the face,
// where 1 / 0 would give infinity and 0 * infinity a NaN.
constexpr float kInvZeroMajor = 2139095040.0f;

// Indexed by ulFormat, so Sample turns away formats above 3 before any level is set up.
const DWORD kTexelBytes[4] = {4, 16, 4, 1};

// Rows by face, nine entries for (x flag, y flag) with x varying fastest: new face in bits 0-3, the rule for
// the new x in bits 4-5 and for the new y in bits 6-7.
const BYTE kFaceNeighbour[6][9] = {
    {0x80, 0x94, 0x95, 0x72, 0xFF, 0xFF, 0x23, 0xFF, 0xFF}, {0x81, 0x95, 0x94, 0x22, 0xFF, 0xFF, 0x73, 0xFF, 0xFF},
    {0x82, 0x21, 0x70, 0x95, 0xFF, 0xFF, 0xC4, 0xFF, 0xFF}, {0x83, 0x71, 0x20, 0xC4, 0xFF, 0xFF, 0x95, 0xFF, 0xFF},
    {0x84, 0x91, 0x90, 0xC2, 0xFF, 0xFF, 0xC3, 0xFF, 0xFF}, {0x85, 0x90, 0x91, 0x92, 0xFF, 0xFF, 0x93, 0xFF, 0xFF},
};

// One chosen mip level. The pitches assume tightly packed rows and slices, and pbTexels is valid
// only between MapLevels and UnmapLevels.
struct Level {
  DWORD ulNumber;
  DWORD cjTexel;
  uint64_t cjPitch;
  uint64_t cjSlice;
  int aExtent[3];
  const BYTE* pbTexels;
  DWORD cjMapped;
};

// iLevel indexes Work::aLevel (0 or 1), not the mip number. For a cube map c[2] holds the face.
struct Tap {
  int c[3];
  float fWeight;
  int iLevel;  // -1: a border tap
};

// The state of one sample. It must start zeroed: sources the instruction lacks then read as 0, and
// without a sampler service ulCompare stays 0, which no texel passes.
struct Work {
  SwvTextureDesc desc;
  SwvSamplerState state;
  DWORD ulDim;
  DWORD ulAxes;
  bool bCube;
  float afCoord[4];
  float afGrad[2][4];
  float fReference;
  Level aLevel[2];
  float afLevelWeight[2];
  DWORD ulLevels;
  Tap aTap[kMaxTaps];
  DWORD ulTaps;
};

bool IsNan(float f) { return f != f; }
// Infinity minus itself is NaN, so both infinities and NaN fail the test.
bool Finite(float f) { return f - f == 0.0f; }

// floor as an integer; NaN gives 0 and the ends saturate.
int FloorInt(float f) {
  if (IsNan(f)) return 0;
  if (f >= static_cast<float>(kCoordLimit)) return kCoordLimit;
  if (f <= -static_cast<float>(kCoordLimit)) return -kCoordLimit;
  const int i = static_cast<int>(f);
  // The cast truncates toward zero, so negative fractions need one step down: -1.5 casts to -1,
  // which is above -1.5, and gives -2.
  return static_cast<float>(i) > f ? i - 1 : i;
}
// floor in float; values past 2^23, infinities and NaN are their own floor.
float FloorF(float f) {
  if (!(std::fabs(f) < 8388608.0f)) return f;
  return static_cast<float>(FloorInt(f));
}
// NaN fails both comparisons and comes back unchanged, so callers must cope with it. If lo exceeds
// hi, the result is hi.
float Clamp(float f, float lo, float hi) {
  if (f < lo) f = lo;
  if (f > hi) f = hi;
  return f;
}
int ClampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// 0 marks a dimension that cannot be sampled; Sample then returns the constant result.
DWORD CoordCount(DWORD ulDim) {
  switch (ulDim) {
    case 1: case 7: case 8: return 1;
    case 2: case 5: case 9: case 10: return 2;
    case 3: case 4: return 3;
    case 6: case 11: return 4;
    default: return 0;
  }
}
bool HasDepthOffset(DWORD ulDim) { return ulDim == 8 || ulDim == 9 || ulDim == 12; }

// Each axis has a signed four-bit field in word 3: 7 stays 7, 8 becomes -8 and 15 becomes -1.
int TexelOffset(const SwvIlInstr& in, DWORD a) {
  const int v = static_cast<int>((in.aulWord[3] >> (4 * a)) & 0xF);
  return v & 8 ? v - 16 : v;
}

// A shift by 32 or more is undefined in C++, hence the test. No level shrinks below one texel:
// size 5 gives 2 at level 1 and 1 at level 3. Callers can therefore divide by an extent.
DWORD Extent(DWORD ulSize, DWORD ulLevel) {
  const DWORD v = ulLevel < 32 ? ulSize >> ulLevel : 0;
  return v ? v : 1;
}

void SetupLevel(const Work& w, DWORD ulLevel, Level* pLevel) {
  *pLevel = {};
  pLevel->ulNumber = ulLevel;
  pLevel->cjTexel = kTexelBytes[w.desc.ulFormat];
  const DWORD aSize[3] = {Extent(w.desc.ulWidth, ulLevel), Extent(w.desc.ulHeight, ulLevel),
                          w.ulDim == kVolume ? Extent(w.desc.ulDepth, ulLevel) : 1};
  // Only the extents used for coordinates are capped; the pitches below come from the uncapped
  // sizes.
  for (DWORD a = 0; a < 3; ++a)
    pLevel->aExtent[a] = static_cast<int>(aSize[a] < DWORD{kCoordLimit} ? aSize[a] : kCoordLimit);
  pLevel->cjPitch = uint64_t{aSize[0]} * pLevel->cjTexel;
  if (w.ulDim == kVolume) pLevel->cjSlice = pLevel->cjPitch * aSize[1];
}

// ---- mip selection ----
void ChooseLevels(Work& w, float fLod, bool* pbMag) {
  const SwvSamplerState& s = w.state;
  // The bias goes in first, and magnification is decided before the rounding and the clamp, so
  // neither the half step nor fMinLod can change which filter is used.
  fLod += s.fLodBias;
  *pbMag = fLod < 0.0f;
  if (s.ulMipFilter == SWV_TEX_FILTER_POINT) fLod += 0.5f;
  fLod = Clamp(fLod, s.fMinLod, s.fMaxLod);
  const int last = static_cast<int>(w.desc.ulLevels - 1 < DWORD{kCoordLimit} ? w.desc.ulLevels - 1 : kCoordLimit);
  const int l0 = ClampInt(FloorInt(fLod), 0, last);
  float w1 = 0.0f;
  int l1 = l0;
  if (fLod >= 0.0f && s.ulMipFilter == SWV_TEX_FILTER_LINEAR) {
    l1 = ClampInt(l0 + 1, 0, last);
    w1 = fLod - FloorF(fLod);
    // An infinite LOD that survives the clamp makes infinity minus infinity here; the NaN must not
    // reach the level weights.
    if (!Finite(w1)) w1 = 0.0f;
  }
  SetupLevel(w, static_cast<DWORD>(l0), &w.aLevel[0]);
  w.ulLevels = 1;
  w.afLevelWeight[0] = 1.0f;
  w.afLevelWeight[1] = 0.0f;
  // At the last level l1 equals l0, so that level keeps its full weight and is not mapped twice.
  if (w1 != 0.0f && l1 != l0) {
    SetupLevel(w, static_cast<DWORD>(l1), &w.aLevel[1]);
    w.ulLevels = 2;
    w.afLevelWeight[0] = 1.0f - w1;
    w.afLevelWeight[1] = w1;
  }
}

// ---- cube faces ----
struct Face {
  DWORD ulFace;
  float fMajor;  // the major coordinate
  float sc, tc;
};
// Ties go to z first, then to y: (1, 1, 1) selects face 4 and (1, 1, 0) face 2. NaN components
// fail the comparisons and fall through toward the z faces. sc and tc are not yet divided by the
// major coordinate.
Face SelectFace(const float* v) {
  const float ax = std::fabs(v[0]), ay = std::fabs(v[1]), az = std::fabs(v[2]);
  if (ax > ay && ax > az) return v[0] >= 0.0f ? Face{0, v[0], -v[2], -v[1]} : Face{1, v[0], v[2], -v[1]};
  if (ay >= ax && ay > az) return v[1] >= 0.0f ? Face{2, v[1], v[0], v[2]} : Face{3, v[1], v[0], -v[2]};
  return v[2] >= 0.0f ? Face{4, v[2], v[0], -v[1]} : Face{5, v[2], -v[0], -v[1]};
}
// A vector in the face's (sc, tc) terms, for the gradients.
void FaceTerms(DWORD ulFace, const float* v, float* sc, float* tc) {
  // Each row is the component and sign for sc, then the component and sign for tc. The rows must
  // match the expressions in SelectFace, or gradients would be measured along other axes than the
  // coordinates.
  static const signed char kTerms[6][4] = {{2, -1, 1, -1}, {2, 1, 1, -1}, {0, 1, 2, 1},
                                           {0, 1, 2, -1}, {0, 1, 1, -1}, {0, -1, 1, -1}};
  const signed char* t = kTerms[ulFace];
  *sc = v[t[0]] * t[1];
  *tc = v[t[2]] * t[3];
}
float InvMajor(float fMajor) { return fMajor == 0.0f ? kInvZeroMajor : 1.0f / std::fabs(fMajor); }

// ---- LOD from gradients ----
float GradientLod(Work& w, const Face* pFace) {
  float afLen[2];
  for (DWORD g = 0; g < 2; ++g) {
    float sum = 0.0f;
    if (pFace) {
      float s, t;
      FaceTerms(pFace->ulFace, w.afGrad[g], &s, &t);
      // The same scale that CubeTaps applies to sc and tc. The major coordinate counts as
      // constant, so its own change adds nothing to the length.
      const float k = 0.5f * InvMajor(pFace->fMajor);
      const float ds = s * k * static_cast<float>(w.desc.ulWidth), dt = t * k * static_cast<float>(w.desc.ulHeight);
      sum = ds * ds + dt * dt;
    } else {
      // The depth word is a size only for volumes.
      const DWORD aSize[3] = {w.desc.ulWidth, w.desc.ulHeight, w.ulDim == kVolume ? w.desc.ulDepth : 1};
      for (DWORD a = 0; a < w.ulAxes; ++a) {
        const float d = w.afGrad[g][a] * static_cast<float>(aSize[a]);
        sum += d * d;
      }
    }
    afLen[g] = std::sqrt(sum);
  }
  return std::log2(afLen[0] > afLen[1] ? afLen[0] : afLen[1]);
}

// ---- taps ----
float PrepareCoord(float c, DWORD ulMode) {
  switch (ulMode) {
    // A tiny negative c can round up to exactly 1.0. That lands on texel size, which AddressAxis
    // wraps back to 0.
    case SWV_TEX_WRAP: return c - FloorF(c);
    case SWV_TEX_MIRROR: {
      // Mirroring repeats every 2 units, so c is reduced modulo 2, not modulo 1: 2.75 becomes
      // 0.75. Negative input keeps a negative result: -0.25 becomes -1.75, and both reflect to
      // 0.25.
      float f = c * 0.5f - FloorF(c * 0.5f);
      if (std::signbit(c) && c != 0.0f) f = -f;
      return 2.0f * f;
    }
    // Anything beyond 10 texture widths is still outside after the largest texel offset: with one
    // texel, 10 - 8 = 2 is off the edge. The clamp therefore does not change what the address mode
    // does.
    default: return Clamp(c, -10.0f, 10.0f);
  }
}

struct AxisTaps {
  int i[2];
  float w[2];
  DWORD n;
};
// Takes a position in texels. Texel centres lie at half steps, so linear filtering first moves
// back by 0.5: 2.25 becomes 1.75 and gives texels 1 and 2 with weights 0.25 and 0.75.
AxisTaps Axis(float p, bool bLinear) {
  if (!bLinear) return {{FloorInt(p), 0}, {1.0f, 0.0f}, 1};
  p -= 0.5f;
  const int i0 = FloorInt(p);
  float f = p - FloorF(p);
  // NaN, or a difference that rounds up to 1, would put a weight outside its range; with f at 0
  // the two weights still add up to 1.
  if (!Finite(f) || f < 0.0f || f >= 1.0f) f = 0.0f;
  return {{i0, i0 + 1}, {1.0f - f, f}, 2};
}

// Two levels of at most eight taps fill the array exactly, so the bound drops nothing in the
// present callers.
void AddTap(Work& w, int x, int y, int z, float fWeight, int iLevel) {
  if (w.ulTaps < kMaxTaps) w.aTap[w.ulTaps++] = Tap{{x, y, z}, fWeight, iLevel};
}

void PlainTaps(Work& w, const SwvIlInstr& in, bool bLinear, int iLevel, float fWeight) {
  const Level& lv = w.aLevel[iLevel];
  // Unused axes hold a single texel 0 with weight 1, so the triple loop below serves one, two and
  // three axes alike.
  AxisTaps ax[3] = {{{0, 0}, {1.0f, 0.0f}, 1}, {{0, 0}, {1.0f, 0.0f}, 1}, {{0, 0}, {1.0f, 0.0f}, 1}};
  for (DWORD a = 0; a < w.ulAxes; ++a) {
    const float c = PrepareCoord(w.afCoord[a], w.state.aulAddress[a]);
    // The offset is added in texels of this level and after the coordinate is reduced, so a tap
    // can leave the texture again; AddressTaps brings it back.
    ax[a] = Axis(static_cast<float>(lv.aExtent[a]) * c + static_cast<float>(TexelOffset(in, a)), bLinear);
  }
  for (DWORD i = 0; i < ax[0].n; ++i)
    for (DWORD j = 0; j < ax[1].n; ++j)
      for (DWORD k = 0; k < ax[2].n; ++k)
        AddTap(w, ax[0].i[i], ax[1].i[j], ax[2].i[k], ax[0].w[i] * ax[1].w[j] * ax[2].w[k] * fWeight, iLevel);
}

// 0 is inside, 1 before the first texel and 2 past the last; the values also index kFaceNeighbour.
DWORD RangeFlag(int v, int size) { return v < 0 ? 1 : v > size - 1 ? 2 : 0; }
// W1 and H1 are the last texel indices. Rules 0 and 1 start from x, rules 2 and 3 from y. Rules 0
// and 2 keep an inside coordinate and reflect an outside one to the near edge; rules 1 and 3
// reverse an inside one and carry an outside one over to the opposite edge. With W1 = 7, x = -1
// gives 0 by rule 0 and 7 by rule 1.
int NeighbourRule(DWORD r, int x, int y, DWORD fx, DWORD fy, int W1, int H1) {
  switch (r) {
    case 0: return fx == 0 ? x : fx == 1 ? -1 - x : 2 * W1 - x + 1;
    case 1: return fx == 0 ? W1 - x : fx == 1 ? W1 + 1 + x : x - W1 - 1;
    case 2: return fy == 0 ? y : fy == 1 ? -1 - y : 2 * H1 - y + 1;
    default: return fy == 0 ? H1 - y : fy == 1 ? H1 + 1 + y : y - H1 - 1;
  }
}

// The four linear taps of a face moved onto the faces they fall on; a corner tap gives its weight away.
void FitCubeTaps(Work& w, DWORD ulFirst, const Level& lv) {
  const int W = lv.aExtent[0], H = lv.aExtent[1];
  for (DWORD t = ulFirst; t < ulFirst + 4 && t < w.ulTaps; ++t) {
    Tap& p = w.aTap[t];
    // Only a tap outside on both axes is a corner, where three faces meet and no fourth texel
    // exists.
    if (RangeFlag(p.c[0], W) == 0 || RangeFlag(p.c[1], H) == 0) continue;
    const float share = p.fWeight / 3.0f;
    // At (0, 0) with no weight the tap passes through the second loop untouched. Its third of the
    // weight goes to each of the other three taps, so the total stays the same.
    p = Tap{{0, 0, p.c[2]}, 0.0f, p.iLevel};
    for (DWORD o = ulFirst; o < ulFirst + 4 && o < w.ulTaps; ++o)
      if (o != t) w.aTap[o].fWeight += share;
  }
  for (DWORD t = ulFirst; t < ulFirst + 4 && t < w.ulTaps; ++t) {
    Tap& p = w.aTap[t];
    const DWORD fx = RangeFlag(p.c[0], W), fy = RangeFlag(p.c[1], H);
    if (fx == 0 && fy == 0) continue;
    const DWORD face = static_cast<DWORD>(ClampInt(p.c[2], 0, 5));
    // On face 0 with 8 x 8 texels, the tap (-1, 3) has fx = 1 and fy = 0 and reads 0x94: face 4,
    // rule 1 for x and rule 2 for y, so it becomes (7, 3).
    const BYTE e = kFaceNeighbour[face][fx + 3 * fy];
    if (e == 0xFF) continue;
    // Both new coordinates need the old pair, so neither may be stored before the other is
    // computed.
    const int x = NeighbourRule((e >> 4) & 3, p.c[0], p.c[1], fx, fy, W - 1, H - 1);
    const int y = NeighbourRule((e >> 6) & 3, p.c[0], p.c[1], fx, fy, W - 1, H - 1);
    p.c[0] = x;
    p.c[1] = y;
    p.c[2] = e & 0xF;
  }
}

// Maps sc and tc from -1..1 to 0..1 and then to texels. The vector (2, 1, 0) selects face 0 with
// tc = -1, which gives s = 0.5 and t = 0.25. Address modes and texel offsets play no part for cube
// maps.
void CubeTaps(Work& w, const Face& f, bool bLinear, int iLevel, float fWeight) {
  const Level& lv = w.aLevel[iLevel];
  const float inv = InvMajor(f.fMajor);
  const float s = f.sc * inv * 0.5f + 0.5f, t = f.tc * inv * 0.5f + 0.5f;
  const AxisTaps ax = Axis(static_cast<float>(lv.aExtent[0]) * s, bLinear);
  const AxisTaps ay = Axis(static_cast<float>(lv.aExtent[1]) * t, bLinear);
  const int face = static_cast<int>(f.ulFace);
  // A point tap can sit just past the edge, since s = 1 gives texel W; the clamp in AddressTaps
  // moves it to the last one.
  if (!bLinear) return AddTap(w, ax.i[0], ay.i[0], face, fWeight, iLevel);
  const DWORD first = w.ulTaps;
  AddTap(w, ax.i[0], ay.i[0], face, ay.w[0] * ax.w[0] * fWeight, iLevel);
  AddTap(w, ax.i[1], ay.i[0], face, ay.w[0] * ax.w[1] * fWeight, iLevel);
  AddTap(w, ax.i[0], ay.i[1], face, ax.w[0] * ay.w[1] * fWeight, iLevel);
  AddTap(w, ax.i[1], ay.i[1], face, ax.w[1] * ay.w[1] * fWeight, iLevel);
  // The fitting works on four consecutive taps, so it must run right after they are added and
  // before another level adds its own.
  FitCubeTaps(w, first, lv);
}

// ---- addressing ----
// false when the tap becomes a border tap.
bool AddressAxis(int& c, int size, DWORD ulMode) {
  if (c >= 0 && c < size) return true;
  switch (ulMode) {
    case SWV_TEX_WRAP:
      c %= size;
      // The remainder takes the sign of c in C++: with size 8, -1 % 8 is -1 and becomes 7.
      if (c < 0) c += size;
      return true;
    case SWV_TEX_MIRROR: {
      // Folds the negative side onto the positive one, -1 to 0 and -2 to 1. Odd repeats then run
      // backwards: with size 4, texel 5 has remainder 1 in repeat 1 and becomes 2.
      if (c < 0) c = -1 - c;
      const int m = c % size;
      c = (c / size) & 1 ? size - 1 - m : m;
      return true;
    }
    case SWV_TEX_BORDER: return false;
    case SWV_TEX_MIRROR_ONCE:
      if (c < 0) c = -1 - c;
      c = ClampInt(c, 0, size - 1);
      return true;
    default: c = ClampInt(c, 0, size - 1); return true;
  }
}

void AddressTaps(Work& w) {
  for (DWORD t = 0; t < w.ulTaps; ++t) {
    Tap& p = w.aTap[t];
    const Level& lv = w.aLevel[p.iLevel];
    if (w.bCube) {
      // Every axis, not only the first outside: a tap moved to a neighbour face may still be off it.
      p.c[0] = ClampInt(p.c[0], 0, lv.aExtent[0] - 1);
      p.c[1] = ClampInt(p.c[1], 0, lv.aExtent[1] - 1);
      p.c[2] = ClampInt(p.c[2], 0, 5);
      continue;
    }
    for (DWORD a = 0; a < w.ulAxes; ++a)
      if (!AddressAxis(p.c[a], lv.aExtent[a], w.state.aulAddress[a])) {
        // One axis outside is enough. The remaining axes may stay unaddressed, because a border
        // tap never reaches TexelValue.
        p.iLevel = -1;
        break;
      }
  }
}

// ---- texels and the comparison ----
float TexelValue(const Work& w, const Tap& p) {
  const Level& lv = w.aLevel[p.iLevel];
  if (!lv.pbTexels) return 0.0f;
  uint64_t off = uint64_t{static_cast<DWORD>(p.c[0])} * lv.cjTexel;
  if (w.ulAxes >= 2) off += uint64_t{static_cast<DWORD>(p.c[1])} * lv.cjPitch;
  if (w.ulAxes == 3 && !w.bCube) off += uint64_t{static_cast<DWORD>(p.c[2])} * lv.cjSlice;
  // For a cube map the description's depth word is the byte distance between faces.
  if (w.bCube) off += uint64_t{static_cast<DWORD>(p.c[2])} * w.desc.ulDepth;
  // Here the depth word is a byte offset added once to every read.
  if (HasDepthOffset(w.ulDim)) off += w.desc.ulDepth;
  // The level's own bytes bound every read, whatever the description's depth word says.
  if (off + lv.cjTexel > lv.cjMapped) return 0.0f;
  const BYTE* b = lv.pbTexels + off;
  switch (w.desc.ulFormat) {
    case 0: case 1: {
      float f;
      memcpy(&f, b, 4);
      return f;
    }
    case 2: {
      DWORD u;
      memcpy(&u, b, 4);
      // The division is done in double, which holds all 32 bits exactly; a float would round the
      // integer before scaling it.
      return static_cast<float>(static_cast<double>(u) / 4294967295.0);
    }
    default: return static_cast<float>(b[0]) / 255.0f;
  }
}

// A NaN on either side passes only 5 and 7. Function 0 and unknown values pass nothing.
bool Passes(DWORD ulFunc, float ref, float t) {
  switch (ulFunc) {
    case 1: return ref < t;
    case 2: return ref == t;
    case 3: return ref <= t;
    case 4: return ref > t;
    case 5: return ref != t;
    case 6: return ref >= t;
    case 7: return true;
    default: return false;
  }
}

void ClampBorder(SwvSamplerState& s, DWORD ulResourceWord) {
  for (DWORD c = 0; c < 4; ++c) {
    // Each component has a three-bit type in the resource word, from bit 12 for the first to bit
    // 21 for the fourth. Types other than 1, 2 and 6 leave the border value unclamped.
    const DWORD fmt = (ulResourceWord >> (12 + 3 * c)) & 7;
    if (fmt == 1) s.afBorder[c] = Clamp(s.afBorder[c], -1.0f, 1.0f);
    else if (fmt == 2 || fmt == 6) s.afBorder[c] = Clamp(s.afBorder[c], 0.0f, 1.0f);
  }
}

void MapLevels(const SwvTextureServices& svc, Work& w) {
  for (DWORD i = 0; i < w.ulLevels; ++i) {
    SwvLevelMap m{w.desc.hTexture, w.aLevel[i].ulNumber, 0};
    const BYTE* pb = nullptr;
    if (svc.pfnMap) svc.pfnMap(&m, &pb);
    // A null pointer records a failed or absent mapping; UnmapLevels skips such levels, so only
    // successful mappings are released.
    w.aLevel[i].pbTexels = pb;
    w.aLevel[i].cjMapped = pb ? m.cjMapped : 0;
  }
}
void UnmapLevels(const SwvTextureServices& svc, Work& w) {
  for (DWORD i = 0; i < w.ulLevels; ++i)
    if (w.aLevel[i].pbTexels && svc.pfnUnmap) svc.pfnUnmap(w.aLevel[i].pbTexels);
}

void Fill(DWORD* pulResult, float x, float y, float z, float v) {
  const float f[4] = {x, y, z, v};
  memcpy(pulResult, f, 16);
}
DWORD NoTexture(DWORD* pulResult) {
  Fill(pulResult, 0.0f, 0.0f, 0.0f, 1.0f);
  return 0xF;
}

bool Describe(const SwvTextureServices& svc, DWORD ulResource, SwvTextureDesc* pDesc) {
  *pDesc = {};
  if (!svc.pfnDescribe) return false;
  svc.pfnDescribe(ulResource, pDesc);
  return pDesc->hTexture != 0;
}

DWORD ResourceInfo(const SwvTextureServices& svc, const SwvIlInstr& in, const float (*src)[4], DWORD n,
                   DWORD* pulResult) {
  // Zero in this field asks for floats; any other value returns the raw integers.
  const bool bFloats = ((in.aulWord[2] >> 8) & 0xF) == 0;
  Work w{};
  if (!Describe(svc, in.aulWord[4] & 0xFF, &w.desc)) {
    if (bFloats) return NoTexture(pulResult);
    const DWORD k[4] = {0, 0, 0, 1};
    memcpy(pulResult, k, 16);
    return 0xF;
  }
  w.ulDim = (in.aulWord[4] >> 8) & 0xF;
  // The query has one source, its level; a second one, when present, names it.
  const float fLevel = n >= 2 ? src[1][0] : n == 1 ? src[0][0] : 0.0f;
  // Truncated; NaN and levels past any count are levels that do not exist.
  const int iLevel =
      IsNan(fLevel) || fLevel >= 2147483520.0f ? -1 : static_cast<int>(Clamp(fLevel, -1.0f, 2147483520.0f));
  // A level that does not exist reports size 0 but still the real level count, with all four
  // components written.
  DWORD r[4] = {0, 0, 0, w.desc.ulLevels};
  DWORD mask = 0xF;
  if (iLevel >= 0 && static_cast<DWORD>(iLevel) < w.desc.ulLevels && w.desc.ulFormat < 4) {
    const DWORD L = static_cast<DWORD>(iLevel);
    const DWORD width = Extent(w.desc.ulWidth, L), height = Extent(w.desc.ulHeight, L);
    switch (w.ulDim) {
      case 1: r[0] = width; break;
      case 2: r[0] = width; r[1] = height; break;
      case 3: r[0] = width; r[1] = height; r[2] = Extent(w.desc.ulDepth, L); break;
      case 8: r[0] = width; r[1] = w.desc.ulDepth; break;
      // For other dimensions only the level count is written; the mask leaves the first three
      // components of the destination as they were.
      default: mask = 0x8; break;
    }
  }
  for (DWORD c = 0; c < 4; ++c) {
    if (!bFloats) continue;
    const float f = static_cast<float>(r[c]);
    memcpy(&r[c], &f, 4);
  }
  memcpy(pulResult, r, 16);
  return mask;
}

DWORD Sample(const SwvTextureServices& svc, const SwvIlInstr& in, const float (*src)[4], DWORD n,
             DWORD* pulResult) {
  Work w{};
  if (!Describe(svc, in.aulWord[4] & 0xFF, &w.desc)) return NoTexture(pulResult);
  w.ulDim = (in.aulWord[4] >> 8) & 0xF;
  const DWORD coords = CoordCount(w.ulDim);
  if (coords == 0 || w.desc.ulFormat > 3) return NoTexture(pulResult);
  // A texture without levels has nothing to read.
  if (w.desc.ulLevels == 0) {
    Fill(pulResult, 0.0f, 0.0f, 0.0f, 0.0f);
    return 0xF;
  }
  if (svc.pfnSamplerState) svc.pfnSamplerState((in.aulWord[2] >> 8) & 0xF, &w.state);
  // A fourth coordinate is never an axis of its own.
  w.ulAxes = coords < 3 ? coords : 3;
  w.bCube = w.ulDim == kCube;
  const DWORD op = ulSwvIlOpcode(in);
  if (n > 0) memcpy(w.afCoord, src[0], 16);
  if (op == kSampleGrad) {
    if (n > 1) memcpy(w.afGrad[0], src[1], 16);
    if (n > 2) memcpy(w.afGrad[1], src[2], 16);
  }
  w.fReference = n > 1 ? src[1][0] : 0.0f;

  Face face{};
  if (w.bCube) face = SelectFace(w.afCoord);
  // An explicit-LOD sample keeps its LOD on a cube map too: its gradients would all be zero.
  const float fLod = op == kSampleLod ? (n > 1 ? src[1][0] : 0.0f) : GradientLod(w, w.bCube ? &face : nullptr);
  bool bMag = false;
  ChooseLevels(w, fLod, &bMag);
  const bool bLinear = (bMag ? w.state.ulMagFilter : w.state.ulMinFilter) == SWV_TEX_FILTER_LINEAR;
  for (DWORD i = 0; i < w.ulLevels; ++i) {
    if (w.bCube) CubeTaps(w, face, bLinear, static_cast<int>(i), w.afLevelWeight[i]);
    else PlainTaps(w, in, bLinear, static_cast<int>(i), w.afLevelWeight[i]);
  }
  AddressTaps(w);
  bool bBorder = false;
  for (DWORD t = 0; t < w.ulTaps; ++t) bBorder |= w.aTap[t].iLevel < 0;
  // The same word that names the resource and its dimension carries the component types the border
  // is clamped to.
  if (bBorder) ClampBorder(w.state, in.aulWord[4]);

  MapLevels(svc, w);
  float sum = 0.0f;
  for (DWORD t = 0; t < w.ulTaps; ++t) {
    const Tap& p = w.aTap[t];
    const float texel = p.iLevel < 0 ? w.state.afBorder[0] : TexelValue(w, p);
    // The comparison comes before the filtering, so the result is the passing share of the
    // weights: four taps of 0.25 with three passing give 0.75.
    if (Passes(w.state.ulCompare, w.fReference, texel)) sum += p.fWeight;
  }
  UnmapLevels(svc, w);
  Fill(pulResult, sum, sum, sum, sum);
  return 0xF;
}

}  // namespace

void vSwvSetTextureServices(SwvExecContext* pContext, const SwvTextureServices* pServices) {
  if (!pContext) return;
  const SwvTextureServices none{};
  // The caller may pass the context's own table to refresh the copies, and then there is nothing
  // to assign. Null clears the services, after which samples return the constant result.
  if (pServices != &pContext->textureServices) pContext->textureServices = pServices ? *pServices : none;
  // Each register-file copy holds its own snapshot of the table, so changing the context's table
  // alone does not reach dSwvSampleTexture. Copies with a null pointer are skipped.
  for (DWORD copy = 0; copy < pContext->ulCopies && copy < SWV_MAX_COPIES; ++copy)
    if (BYTE* pb = pContext->apbCopy[copy])
      memcpy(pb + SWV_POOL_TEXTURE_SERVICES * 16, &pContext->textureServices, sizeof(SwvTextureServices));
}

DWORD ulSwvSampleVertex(const SwvTextureServices* pServices, const SwvIlInstr* pInstr, const float (*pafSources)[4],
                        DWORD ulSources, DWORD* pulResult) {
  // A mask of 0 tells the caller that nothing was written to pulResult.
  if (!pInstr || !pulResult) return 0;
  const SwvTextureServices svc = pServices ? *pServices : SwvTextureServices{};
  const DWORD n = pafSources ? (ulSources < SWV_TEX_MAX_SOURCES ? ulSources : SWV_TEX_MAX_SOURCES) : 0;
  switch (ulSwvIlOpcode(*pInstr)) {
    case kResInfo: return ResourceInfo(svc, *pInstr, pafSources, n, pulResult);
    case kSampleGrad:
    case kSampleLod: return Sample(svc, *pInstr, pafSources, n, pulResult);
    default: return NoTexture(pulResult);
  }
}

// Entry point for a batch of four lanes. The attribute realigns the stack, so the function does
// not depend on the caller's alignment.
__attribute__((force_align_arg_pointer)) void FASTCALL dSwvSampleTexture(
    void* pBatch, const SwvIlInstr* pInstr, BYTE* pbDest, const BYTE* pbSources) {
  // Code of the SSE level leaves the MMX state set; ordinary code needs the x87 stack empty.
  __asm__ volatile("emms");
  if (!pBatch || !pInstr || !pbDest || !pbSources) return;
  SwvTextureServices svc;
  // The table sits at the same offset at which vSwvSetTextureServices stored it, with pool slots
  // of 16 bytes.
  memcpy(&svc, pbSources + SWV_POOL_TEXTURE_SERVICES * 16, sizeof svc);
  const BYTE* pbBatch = static_cast<const BYTE*>(pBatch);
  DWORD aulLanes[4];
  memcpy(aulLanes, pbBatch + SWV_BR_TEX_LANES, sizeof aulLanes);
  DWORD n = ulSwvSourceCount(pInstr);
  if (n > SWV_TEX_MAX_SOURCES) n = SWV_TEX_MAX_SOURCES;
  for (DWORD l = 0; l < 4; ++l) {
    // An inactive lane is skipped entirely, so its destination values stay as they were.
    if (!aulLanes[l]) continue;
    float src[SWV_TEX_MAX_SOURCES][4] = {};
    // Sources are stored by component, then by lane: source 1, component 2, lane 3 lies 64 + 32 +
    // 12 = 108 bytes past the start. This gathers one lane into ordinary vectors.
    for (DWORD k = 0; k < n; ++k)
      for (DWORD c = 0; c < 4; ++c) memcpy(&src[k][c], pbBatch + SWV_BR_TEX_SOURCES + 64 * k + 16 * c + 4 * l, 4);
    DWORD r[4];
    const DWORD mask = ulSwvSampleVertex(&svc, pInstr, src, n, r);
    // A component is stored only if the sampler produced it and the instruction's write code for
    // it is 1. The destination uses the same component-then-lane layout.
    for (DWORD c = 0; c < 4; ++c)
      if ((mask >> c & 1) && ulSwvWriteCode(pInstr, c) == 1) memcpy(pbDest + 16 * c + 4 * l, &r[c], 4);
  }
}
