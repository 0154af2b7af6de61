// The front end's fixed-function vertex programs, chosen through its cache as before a draw, compiled
// as the layers compile them for every target kind, run on the GPU model with the constants the
// front end uploaded, and compared with the fixed-function vertex rules worked out here: the
// transforms (with vertex blending), lighting by directional, point and spot lights, vertex fog,
// and the texture coordinates with their generation and transforms.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d3d_fixture.h"
#include "differential_inputs.h"
#include "ff_vertex_model_run.h"

namespace d3dtest {
namespace {

using ffrun::kLanes;

// Vertex element types: float1-float4 and a packed colour.
constexpr BYTE kFloat1 = 0, kFloat2 = 1, kFloat3 = 2, kColour = 4;
constexpr ULONG kDirectional = 3, kPoint = 1, kSpot = 2;
constexpr ULONG kFogExp = 1, kFogExp2 = 2, kFogLinear = 3;
// The generation mode sits in the upper 16 bits of a stage's coordinate index, leaving the low
// bits for the set number; Evaluate splits the two with masks.
constexpr ULONG kGenNormal = 0x10000, kGenPosition = 0x20000, kGenReflection = 0x30000, kGenSphere = 0x40000;

// Kept in double for the reference and narrowed to FLOAT only when written to the context. The
// constants below fill it by position, so the field order matters. Attenuation is the constant,
// linear and quadratic factor, and theta and phi are full cone angles in radians that are halved
// where they are used.
struct Light {
  ULONG type;
  double diffuse[4], specular[4], ambient[4], position[3], direction[3];
  double range, falloff, attenuation[3], theta, phi;
};

// A light of each kind, in world space.
constexpr Light kSun{kDirectional, {0.8, 0.7, 0.6, 1}, {0.5, 0.6, 0.7, 1}, {0.1, 0.2, 0.3, 1}, {}, {0.3, -0.5, 0.8},
                     0, 0, {}, 0, 0};
// At distance 4 the divisor is 0.5 + 0.125 * 4 + 0.0625 * 16 = 2, so the lamp gives half its light
// there. The long range keeps the cut-off from interfering with the attenuation.
constexpr Light kLamp{kPoint, {0.9, 0.5, 0.4, 1}, {0.6, 0.6, 0.3, 1}, {0.2, 0.1, 0.1, 1}, {1.5, 2.0, -3.0}, {},
                      100, 0, {0.5, 0.125, 0.0625}, 0, 0};
constexpr Light kNearLamp{kPoint, {0.9, 0.5, 0.4, 1}, {0.6, 0.6, 0.3, 1}, {0.2, 0.1, 0.1, 1}, {1.0, 0.5, 1.0}, {},
                          1.5, 0, {1, 0, 0}, 0, 0};  // its range leaves some vertices out
constexpr Light kSpotLight{kSpot, {0.7, 0.8, 0.9, 1}, {0.4, 0.5, 0.6, 1}, {0.1, 0.1, 0.2, 1}, {0.5, 0.5, -4.0},
                           {0.0, 0.1, 1.0}, 100, 2.0, {0.75, 0.0625, 0}, 0.15, 0.5};
constexpr Light kSoftSpot{kSpot, {0.7, 0.8, 0.9, 1}, {0.4, 0.5, 0.6, 1}, {0.1, 0.1, 0.2, 1}, {0.5, 0.5, -4.0},
                          {0.0, 0.1, 1.0}, 100, 1.0, {1, 0, 0}, 0.1, 0.35};

// Material: diffuse, ambient, specular, emissive, power.
constexpr double kMaterial[17] = {0.6, 0.5, 0.4, 0.75, 0.3, 0.35, 0.4, 0.5, 0.7, 0.8, 0.9, 0.25, 0.05, 0.1, 0.15, 0.2, 8};
constexpr ULONG kGlobalAmbient = 0x00203040;  // render state 139, a packed colour

struct Stage {
  ULONG coordIndex;  // the coordinate set, with its generation in bits 16 and above
  ULONG transformCount = 0;
};

// One test case: the vertex layout together with the fixed-function state. The defaults describe a
// bare transform, so an entry in Rows names only what differs; designated initialisers must follow
// the order of the fields here.
struct Row {
  const char* what;
  bool normal = false, diffuse = false, specular = false;
  ULONG texSets = 0;     // float2 sets, then the blend weight if any
  BYTE texType = kFloat2;
  ULONG blendWeights = 0;  // float components of the blend weight element
  // The number of weights used, not of matrices: 1 blends two matrices, the last weight being one
  // minus the rest.
  ULONG vertexBlend = 0;
  bool lighting = false, specularOn = false, localViewer = false, normalize = false, colourVertex = false;
  std::vector<Light> lights = {};
  ULONG fogMode = 0;
  bool rangeFog = false;
  std::vector<Stage> stages = {};
};

// Matrices in Direct3D order: row vectors, the translation in the last row.
using M4 = double[16];
// The rows are neither unit length nor at right angles, so a normal transformed like a position
// would come out wrong and the inverse transpose is really tested.
constexpr M4 kWorld0 = {0.9, 0.2, -0.1, 0, -0.2, 0.8, 0.3, 0, 0.15, -0.25, 1.1, 0, 0.5, -0.25, 0.75, 1};
constexpr M4 kWorld1 = {1.2, 0, 0.1, 0, 0.1, 0.7, 0, 0, -0.2, 0.1, 0.9, 0, -0.5, 0.5, 0.25, 1};
// A pure rotation with a translation: 0.96 and 0.28 give rows of unit length (0.9216 + 0.0784 =
// 1). Lengths survive it, so light ranges given in world space also hold in camera space.
constexpr M4 kView = {1, 0, 0, 0, 0, 0.96, -0.28, 0, 0, 0.28, 0.96, 0, 0.25, -0.5, 4, 1};
constexpr M4 kProjection = {1.5, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1.01, 1, 0, 0, -0.101, 0};
constexpr M4 kTexMatrix = {0.5, 0.25, 0.125, 0.5, -0.25, 0.75, 0.25, 0.25, 0.125, 0.5, 1, 0.75, 0.25, -0.5, 0.5, 1};

// With row vectors the product a * b applies a first. The sum is built in a local array, so the
// output may be one of the inputs.
void Mul(const double* a, const double* b, double* out) {
  double r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      r[4 * i + j] = 0;
      for (int k = 0; k < 4; ++k) r[4 * i + j] += a[4 * i + k] * b[4 * k + j];
    }
  std::memcpy(out, r, sizeof r);
}
// Multiplies a row vector by a matrix. The local result allows v and out to be the same array,
// which the light transforms rely on.
void Apply(const double* v, const double* m, double* out) {
  double r[4];
  for (int j = 0; j < 4; ++j) r[j] = v[0] * m[j] + v[1] * m[4 + j] + v[2] * m[8 + j] + v[3] * m[12 + j];
  std::memcpy(out, r, sizeof r);
}
double Dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// A zero vector stays zero instead of turning into NaNs.
void Normalize3(double* v) {
  const double n = std::sqrt(Dot3(v, v));
  if (n > 0)
    for (int k = 0; k < 3; ++k) v[k] /= n;
}
// The normal of a row vector through the upper 3x3 of m: the inverse transpose by cofactors.
void ApplyNormal(const double* n, const double* m, double* out) {
  auto e = [&](int i, int j) { return m[4 * i + j]; };
  double c[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Wrapping the indices round gives each cofactor its sign without a separate factor: for i =
      // 0, j = 1 it is e(1,2) * e(2,0) - e(1,0) * e(2,2), already negated.
      const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      c[i][j] = e(i1, j1) * e(i2, j2) - e(i1, j2) * e(i2, j1);
    }
  // Expanded along the first row from the cofactors just made. The matrix must be invertible, and
  // the resulting normal is not normalised.
  const double det = e(0, 0) * c[0][0] + e(0, 1) * c[0][1] + e(0, 2) * c[0][2];
  // (M^-1)^T = C / det, and a row vector times it.
  for (int j = 0; j < 3; ++j) out[j] = (n[0] * c[0][j] + n[1] * c[1][j] + n[2] * c[2][j]) / det;
}

struct Vertex {
  double pos[4], normal[4], diffuse[4], specular[4], weight[4], tex[8][4];
};

// The rules' answer for one vertex. The masks say which components have a defined value and are
// compared; a mask of zero skips the output altogether.
struct Expected {
  double pos[4], d0[4], d1[4], fog;
  unsigned d1Mask;
  double tex[8][4];
  unsigned texMask[8];
};

// Lights one vertex from its camera-space position and normal. Light from all sources is summed
// per channel first, then multiplied by the material and clamped once. The alpha of d1 is not
// written, so the caller masks it out.
void LightVertex(const Row& row, const double* P, const double* N, const Vertex& v, double* d0, double* d1) {
  const double* mat = kMaterial;
  // Source 0 is the material, 1 the first vertex colour and 2 the second, the same numbering
  // Program sets in states 145 to 148. A missing colour or a switched-off colour vertex falls back
  // to the material.
  auto source = [&](ULONG defaultSource, const double* material, double* out) {
    // Colour vertex takes the diffuse from the first colour and the specular from the second, when the
    // declaration has them; ambient and emissive stay the material's.
    const double* vertexColour = nullptr;
    if (row.colourVertex && defaultSource == 1 && row.diffuse) vertexColour = v.diffuse;
    if (row.colourVertex && defaultSource == 2 && row.specular) vertexColour = v.specular;
    std::memcpy(out, vertexColour ? vertexColour : material, 4 * sizeof(double));
  };
  double md[4], ma[4], ms[4], me[4];
  source(1, mat, md);
  source(0, mat + 4, ma);
  source(2, mat + 8, ms);
  source(0, mat + 12, me);
  const double power = mat[16];
  const double global[3] = {double((kGlobalAmbient >> 16) & 0xFF) / 255, double((kGlobalAmbient >> 8) & 0xFF) / 255,
                            double(kGlobalAmbient & 0xFF) / 255};
  double ambient[3], diffuse[3] = {}, specular[3] = {};
  for (int k = 0; k < 3; ++k) ambient[k] = global[k];
  for (const Light& light : row.lights) {
    double L[3], atten = 1, spot = 1;
    if (light.type == kDirectional) {
      // The fourth component 0 keeps the view's translation out of a direction; the light position
      // below uses 1 to take it in.
      double d[4] = {light.direction[0], light.direction[1], light.direction[2], 0};
      Apply(d, kView, d);
      // L points from the vertex towards the light, so the direction the light travels in is
      // reversed.
      for (int k = 0; k < 3; ++k) L[k] = -d[k];
      Normalize3(L);
    } else {
      double lp[4] = {light.position[0], light.position[1], light.position[2], 1};
      Apply(lp, kView, lp);
      for (int k = 0; k < 3; ++k) L[k] = lp[k] - P[k];
      // The distance must be taken before L is normalised, since range and attenuation both need
      // it.
      const double dist = std::sqrt(Dot3(L, L));
      Normalize3(L);
      // The range is a hard edge: a vertex exactly at it is still lit, one beyond gets nothing,
      // not even the light's ambient part.
      atten = dist > light.range ? 0.0
                                 : 1.0 / (light.attenuation[0] + light.attenuation[1] * dist +
                                          light.attenuation[2] * dist * dist);
      if (light.type == kSpot) {
        double d[4] = {light.direction[0], light.direction[1], light.direction[2], 0};
        Apply(d, kView, d);
        Normalize3(d);
        // rho is the cosine between the spot's axis and the ray to the vertex. Inside the inner
        // cone the factor is 1 and from the outer edge on 0; between them the base of the power is
        // above zero. Halfway between the two cosines a falloff of 1 gives 0.5 and a falloff of 2
        // gives 0.25.
        const double rho = -Dot3(d, L), inner = std::cos(light.theta / 2), outer = std::cos(light.phi / 2);
        spot = rho > inner ? 1.0 : rho <= outer ? 0.0 : std::pow((rho - outer) / (inner - outer), light.falloff);
      }
    }
    // Without a normal the light can add only its ambient part.
    const double nl = row.normal ? Dot3(N, L) : 0.0;
    for (int k = 0; k < 3; ++k) ambient[k] += atten * spot * light.ambient[k];
    // This comes after the ambient sum because a surface facing away still receives ambient light,
    // but neither diffuse nor specular.
    if (nl <= 0) continue;
    for (int k = 0; k < 3; ++k) diffuse[k] += atten * spot * nl * light.diffuse[k];
    if (!row.specularOn) continue;
    double H[3];
    // The camera looks down +z, so the direction to a distant viewer is (0, 0, -1); a local viewer
    // uses the direction from the vertex back to the origin.
    double V[3] = {0, 0, -1};
    if (row.localViewer) {
      for (int k = 0; k < 3; ++k) V[k] = -P[k];
      Normalize3(V);
    }
    for (int k = 0; k < 3; ++k) H[k] = L[k] + V[k];
    Normalize3(H);
    const double nh = Dot3(N, H);
    if (nh > 0)
      for (int k = 0; k < 3; ++k) specular[k] += atten * spot * std::pow(nh, power) * light.specular[k];
  }
  for (int k = 0; k < 3; ++k) {
    d0[k] = std::clamp(me[k] + ma[k] * ambient[k] + md[k] * diffuse[k], 0.0, 1.0);
    d1[k] = std::clamp(ms[k] * specular[k], 0.0, 1.0);
  }
  // Alpha is the diffuse source's own and takes no part in the lighting sums.
  d0[3] = std::clamp(md[3], 0.0, 1.0);
}

// Works out one vertex by the rules. The steps build on each other: position and normal are
// blended in camera space first, and projection, lighting, fog and generated coordinates all read
// that result.
Expected Evaluate(const Row& row, const Vertex& v) {
  Expected x{};
  // Camera-space position and normal, blended over the world matrices by the weights.
  double P[4] = {}, N[3] = {};
  const M4* worlds[2] = {&kWorld0, &kWorld1};
  // Only two world matrices exist here, so vertexBlend must be 0 or 1.
  const ULONG matrices = row.vertexBlend ? row.vertexBlend + 1 : 1;
  double last = 1;
  for (ULONG i = 0; i < matrices; ++i) {
    // The final matrix takes what the earlier weights leave over. With a weight of 0.3, the first
    // pass uses 0.3 and lowers the remainder to 0.7, which the second pass uses.
    const double w = matrices == 1 ? 1.0 : i + 1 < matrices ? v.weight[i] : last;
    last -= i + 1 < matrices ? v.weight[i] : 0;
    double wv[16], p[4], n[3];
    // World and view are joined before the normal is transformed, so one inverse transpose covers
    // both.
    Mul(*worlds[i], kView, wv);
    Apply(v.pos, wv, p);
    ApplyNormal(v.normal, wv, n);
    for (int k = 0; k < 4; ++k) P[k] += w * p[k];
    for (int k = 0; k < 3; ++k) N[k] += w * n[k];
  }
  if (row.normalize) Normalize3(N);
  Apply(P, kProjection, x.pos);
  if (row.lighting) {
    LightVertex(row, P, N, v, x.d0, x.d1);
    x.d1Mask = 7;
  } else {
    const double white[4] = {1, 1, 1, 1}, black[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
      x.d0[k] = std::clamp((row.diffuse ? v.diffuse : white)[k], 0.0, 1.0);
      x.d1[k] = std::clamp((row.specular ? v.specular : black)[k], 0.0, 1.0);
    }
    // With fog on, the alpha of the specular colour is not compared; the fog factor is checked
    // through its own output.
    x.d1Mask = row.fogMode ? 7 : 15;
  }
  if (row.fogMode) {
    // These must equal the values Program puts in states 36, 37 and 38.
    const double start = 1.5, end = 9.0, density = 0.125;
    // Range fog uses the true distance from the eye, the other form only the depth. At a depth of
    // 4 the linear factor is (9 - 4) / 7.5 = 0.667, the exponential exp(-0.5) = 0.607 and the
    // squared one exp(-0.25) = 0.779.
    const double d = row.rangeFog ? std::sqrt(Dot3(P, P)) : std::fabs(P[2]);
    double f = 1;
    if (row.fogMode == kFogLinear) f = (end - d) / (end - start);
    if (row.fogMode == kFogExp) f = std::exp(-density * d);
    if (row.fogMode == kFogExp2) f = std::exp(-(density * d) * (density * d));
    x.fog = std::clamp(f, 0.0, 1.0);
  }
  for (size_t n = 0; n < row.stages.size(); ++n) {
    const Stage& s = row.stages[n];
    const ULONG gen = s.coordIndex & 0xFFFF0000u, set = s.coordIndex & 0xF;
    double in[4];
    unsigned dimension = row.texType == kFloat2 ? 2 : 3;
    if (gen == 0) {
      std::memcpy(in, v.tex[set], sizeof in);
      // Transforms pad a 2D coordinate as (u, v, 1, 0), so the third row translates it.
      if (s.transformCount && dimension == 2) in[2] = 1, in[3] = 0;
    } else {
      double n3[3] = {N[0], N[1], N[2]};
      double E[3] = {0, 0, 1};  // eye to vertex
      if (row.localViewer) {
        for (int k = 0; k < 3; ++k) E[k] = P[k];
        Normalize3(E);
      }
      const double en = Dot3(E, n3);
      double R[3];
      // Mirrors the eye ray about the normal: E = (0, 0, 1) and a normal of (0, 0, -1) give a dot
      // product of -1 and a reflection of (0, 0, -1). The formula assumes a unit normal, so the
      // reflection and sphere rows switch normalising on.
      for (int k = 0; k < 3; ++k) R[k] = E[k] - 2 * en * n3[k];
      const double* g = gen == kGenNormal ? n3 : gen == kGenPosition ? P : R;
      in[0] = g[0], in[1] = g[1], in[2] = g[2], in[3] = 1;
      dimension = 3;
      if (gen == kGenSphere) {
        // The eye looks down +z here, so a face towards it reflects to (0, 0, -1): the map's centre.
        const double m = 2 * std::sqrt(R[0] * R[0] + R[1] * R[1] + (R[2] - 1) * (R[2] - 1));
        in[0] = R[0] / m + 0.5, in[1] = R[1] / m + 0.5, in[2] = 1, in[3] = 0;
        dimension = 2;
      }
    }
    double out[4];
    std::memcpy(out, in, sizeof out);
    if (s.transformCount) Apply(in, kTexMatrix, out);
    // A transform sets how many components count, otherwise the coordinate's own size does. Two
    // components give the mask 3, so only x and y are compared.
    const unsigned count = s.transformCount ? s.transformCount : dimension;
    std::memcpy(x.tex[n], out, sizeof out);
    x.texMask[n] = (1u << count) - 1;
  }
  return x;
}

// No context is made in SetUp, because RunRow creates and destroys one for each row so that no
// state carries over. TearDown destroys a context that is still held.
class D3dFfVertexRunTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    Setting(SET_F2E) = 0;
    ASSERT_EQ(HalInit(), S_OK);
  }
  void TearDown() override {
    if (ctx) Destroy(ctx);
    D3dFixture::TearDown();
  }

  // The record is the transform's number followed by 16 floats, 68 bytes in all, in Direct3D's row
  // order.
  void Transform(ULONG type, const double* m) {
    BYTE record[68];
    std::memcpy(record, &type, 4);
    for (int i = 0; i < 16; ++i) {
      const FLOAT f = FLOAT(m[i]);
      std::memcpy(record + 4 + 4 * i, &f, 4);
    }
    vFfSetTransform(ctx, record);
  }
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx, state, value); }
  void RsFloat(ULONG state, double value) {
    const FLOAT f = FLOAT(value);
    ULONG u;
    std::memcpy(&u, &f, 4);
    vSetRenderState(ctx, state, u);
  }

  // The elements in declaration order; each element's input number is its place.
  std::vector<VsElement> Elements(const Row& row) {
    // Program declares these elements, and RunRow uses the same list to name the inputs and order
    // their values. One builder keeps all three in step.
    std::vector<VsElement> e;
    USHORT offset = 0;
    auto add = [&](BYTE type, BYTE usage, BYTE index) {
      e.push_back({0, offset, type, 0, usage, index});
      // A fixed step of 16 bytes has room for the widest element, so no two overlap whatever their
      // types.
      offset = USHORT(offset + 16);
    };
    add(kFloat3, VS_USAGE_POSITION, 0);
    // The float types are numbered from 0 for one component, so a single weight becomes type 0.
    if (row.blendWeights) add(BYTE(row.blendWeights - 1), VS_USAGE_BLENDWEIGHT, 0);
    if (row.normal) add(kFloat3, VS_USAGE_NORMAL, 0);
    if (row.diffuse) add(kColour, VS_USAGE_COLOR, 0);
    if (row.specular) add(kColour, VS_USAGE_COLOR, 1);
    for (ULONG t = 0; t < row.texSets; ++t) add(row.texType, VS_USAGE_TEXCOORD, BYTE(t));
    return e;
  }

  // Sets the row's state on a fresh context and returns its program, as chosen before a draw.
  const FfProgram* Program(const Row& row) {
    const std::vector<VsElement> elements = Elements(row);
    std::vector<BYTE> r(8 + elements.size() * 8);
    const ULONG head[2] = {1, ULONG(elements.size())};
    std::memcpy(r.data(), head, 8);
    std::memcpy(r.data() + 8, elements.data(), elements.size() * 8);
    // Handle 1 can be used for every row because each row has a context of its own.
    if (dVsDeclCreate(ctx, r.data(), ULONG(r.size())) != S_OK || dVsSetShader(ctx, 1, 0) != S_OK) return nullptr;
    Transform(256, kWorld0);
    Transform(257, kWorld1);
    Transform(2, kView);
    Transform(3, kProjection);
    for (ULONG n = 0; n < 8; ++n) Transform(16 + n, kTexMatrix);
    for (ULONG k = 0; k < 17; ++k) {
      const FLOAT f = FLOAT(kMaterial[k]);
      std::memcpy(&ctx->aulMaterial[k], &f, 4);
    }
    // The material was written straight into the context, so its dirty bit has to be raised by
    // hand.
    ctx->ulDirtyA |= DIRTY_A_MATERIAL;
    Rs(137, row.lighting);
    Rs(29, row.specularOn);
    Rs(142, row.localViewer);
    Rs(143, row.normalize);
    Rs(141, row.colourVertex);
    Rs(145, 1), Rs(146, 2), Rs(147, 0), Rs(148, 0);  // diffuse, specular, ambient, emissive sources
    Rs(139, kGlobalAmbient);
    Rs(28, row.fogMode != 0);
    // Table fog is turned off, which leaves the fog to the vertex mode set next.
    Rs(35, 0);
    Rs(140, row.fogMode);
    Rs(48, row.rangeFog);
    RsFloat(36, 1.5), RsFloat(37, 9.0), RsFloat(38, 0.125);
    Rs(151, row.vertexBlend);
    for (size_t k = 0; k < row.lights.size(); ++k) {
      const Light& l = row.lights[k];
      ULONG data[LIGHT_DATA_WORDS] = {};
      data[0] = l.type;
      auto put = [&](ULONG at, const double* v, int n) {
        for (int i = 0; i < n; ++i) {
          const FLOAT f = FLOAT(v[i]);
          std::memcpy(&data[at + i], &f, 4);
        }
      };
      put(1, l.diffuse, 4), put(5, l.specular, 4), put(9, l.ambient, 4), put(13, l.position, 3);
      put(16, l.direction, 3), put(19, &l.range, 1), put(20, &l.falloff, 1), put(21, l.attenuation, 3);
      put(24, &l.theta, 1), put(25, &l.phi, 1);
      // The indices run 1, 4, 7, so a program that took a light's index for its position among the
      // enabled lights would show up.
      const ULONG index = ULONG(k) * 3 + 1;
      if (dLightCreate(ctx, index) != S_OK || dLightSetData(ctx, index, reinterpret_cast<const BYTE*>(data)) != S_OK ||
          dLightEnable(ctx, index) != S_OK)
        return nullptr;
    }
    for (ULONG n = 0; n < D3D_STAGES; ++n) {
      const bool on = n < row.stages.size();
      ctx->aulStage[n][TSS_COLOR_OP] = on ? 2 : 1;  // the first argument, the diffuse colour: no texture read
      ctx->aulStage[n][TSS_COLOR_ARG1] = 0;
      ctx->aulStage[n][TSS_TEXCOORD_INDEX] = on ? row.stages[n].coordIndex : n;
      // Both copies of the flags are written because the stage array is filled directly, without
      // the state call that would normally set them.
      ctx->aulStage[n][TSS_FLAGS] = ctx->aulStage[n][TSS_FLAGS_AS_SET] = on ? row.stages[n].transformCount : 0;
    }
    // Marks everything as changed, so the selection picks up the values written directly and
    // uploads all constants for this row.
    ctx->ulDirtyA = ~0u;
    vFfSelectVertexProgram(ctx);
    return static_cast<const FfProgram*>(ctx->Vs.pCurrentProgram);
  }

  void RunRow(const Row& row, unsigned optionSet);

  D3dContext* ctx = nullptr;
  // Gathers the refused combinations over all rows and option sets of a test, for one printed list
  // at the end.
  std::string refusals;
};

// The seeded value of an element, widened as the vertex fetch widens its type.
void ElementValue(uint32_t seed, ULONG lane, const VsElement& e, double out[4]) {
  float f[4];
  // The value depends only on the seed, the lane and the element's usage, so a failing lane can be
  // reproduced exactly.
  difftest::InputVector(seed, lane, difftest::VertexElementKey(e.bUsage, e.bUsageIndex), f);
  const unsigned components = e.bType == kColour ? 4 : e.bType + 1u;
  const double fill[4] = {0, 0, 0, 1};
  // Absent components are filled with (0, 0, 0, 1), as a vertex fetch does, so a three-float
  // position gets w = 1.
  for (unsigned k = 0; k < 4; ++k) out[k] = k < components ? f[k] : fill[k];
  // Normals and blend weights in a small range; positions as they are.
  if (e.bUsage == VS_USAGE_NORMAL)
    for (unsigned k = 0; k < 3; ++k) out[k] = out[k] * 2 - 1.125;
  // Only the first component is scaled, since the rows use a single blend weight.
  if (e.bUsage == VS_USAGE_BLENDWEIGHT) out[0] = out[0] * 0.75;
}

// Runs one row on each target kind: the program is chosen once, then compiled per kind, run on the
// model and compared lane by lane with Evaluate. Both sides get the same seeded inputs, so a
// difference comes from the program, its compilation or the uploaded constants.
void D3dFfVertexRunTest::RunRow(const Row& row, unsigned optionSet) {
  ctx = Create();
  ASSERT_NE(ctx, nullptr);
  const FfProgram* program = Program(row);
  ASSERT_NE(program, nullptr);
  const std::vector<uint32_t> il(program->Base.pulTokens, program->Base.pulTokens + program->Base.ulTokenBytes / 4);
  const std::vector<VsElement> elements = Elements(row);
  std::vector<ffrun::Element> named;
  for (const VsElement& e : elements) named.push_back({e.bUsage, e.bUsageIndex});
  // Lighting, fog, normalising and texture stages can bring in roots, powers or reciprocals, which
  // hardware approximates, so those rows get the wider tolerance. Plain transforms and colours are
  // held to the arithmetic one.
  const double tolerance = row.lighting || row.fogMode || row.normalize || !row.stages.empty()
                               ? shadertest::RefTolerance::kTranscendental
                               : shadertest::RefTolerance::kArithmetic;
  for (ULONG kind = 5; kind <= 13; ++kind) {
    SCOPED_TRACE(std::string(row.what) + ", " + ffrun::OptionSetName(optionSet) + ", kind " + std::to_string(kind));
    // The seed changes with the kind, so each kind sees different vertices.
    const uint32_t seed = 0x5EEDFF00u + kind;
    // The vertices start out as zeros, which matters because Evaluate transforms the normal even
    // for rows that declare none.
    std::vector<Vertex> vertices(kLanes);
    std::vector<std::vector<std::array<double, 4>>> values(kLanes);
    for (ULONG l = 0; l < kLanes; ++l) {
      Vertex& v = vertices[l];
      for (const VsElement& el : elements) {
        double value[4];
        ElementValue(seed, l, el, value);
        values[l].push_back({value[0], value[1], value[2], value[3]});
        switch (el.bUsage) {
          case VS_USAGE_POSITION: std::memcpy(v.pos, value, sizeof value); break;
          case VS_USAGE_NORMAL: std::memcpy(v.normal, value, sizeof value); break;
          case VS_USAGE_BLENDWEIGHT: std::memcpy(v.weight, value, sizeof value); break;
          case VS_USAGE_COLOR: std::memcpy(el.bUsageIndex ? v.specular : v.diffuse, value, sizeof value); break;
          case VS_USAGE_TEXCOORD: std::memcpy(v.tex[el.bUsageIndex], value, sizeof value); break;
          default: break;
        }
      }
    }
    // The constants are read from the context's own upload, so the context has to stay alive until
    // the last kind has run.
    const ffrun::Result r =
        ffrun::RunOnModel(il, ctx->Ff.pState->pafConstants, FF_CONST_REGISTERS, named, values, kind, optionSet);
    // A refusal is no difference where the option set starves the allocator; it is listed.
    if (!r.compiled && ffrun::OptionSetLimitsRegisters(optionSet)) {
      refusals += std::string(row.what) + " (" + ffrun::OptionSetName(optionSet) + ", kind " + std::to_string(kind) +
                  "): code " + std::to_string(r.code) + "\n";
      continue;
    }
    // With any other option set a refusal is a failure.
    ASSERT_TRUE(r.compiled) << "refused, code " << r.code;
    ASSERT_TRUE(r.fault.empty()) << r.fault;
    for (ULONG l = 0; l < kLanes; ++l) {
      const Expected x = Evaluate(row, vertices[l]);
      auto check = [&](const ffrun::Output& o, const double* want, unsigned mask, const std::string& what) {
        // Skipped before the presence test, so an output with nothing to compare may be missing.
        if (!mask) return;
        ASSERT_TRUE(o.present) << "no export for " << what << "; outputs" << r.outputs;
        for (unsigned k = 0; k < 4; ++k) {
          if (!((mask >> k) & 1)) continue;
          const float got = o.values[l][k];
          EXPECT_TRUE(difftest::Close(got, want[k], tolerance))
              << what << " lane " << l << " component " << k << ": model " << got << ", rules " << want[k];
        }
      };
      // All four components are compared, as the position is still in clip space, before the
      // division by w.
      check(r.position, x.pos, 15, "position");
      // Without lighting or a vertex colour the program may leave the diffuse out: the parameter's
      // default, white, is the layers' to set.
      if (row.lighting || row.diffuse || r.diffuse.present) check(r.diffuse, x.d0, 15, "diffuse");
      // Lit, the specular colour is there only while specular is on.
      if (row.lighting ? row.specularOn : row.specular) check(r.specular, x.d1, x.d1Mask, "specular");
      for (size_t n = 0; n < row.stages.size(); ++n)
        check(r.tex[n], x.tex[n], x.texMask[n], "texture coordinate " + std::to_string(n));
      if (row.fogMode) {
        const double fog[4] = {x.fog, 0, 0, 0};
        check(r.fog, fog, 1, "fog");
      }
    }
  }
  Destroy(ctx);
  // Cleared so that TearDown does not destroy the same context twice.
  ctx = nullptr;
}

// The table goes from single features to combinations, so the first failing row points at the rule
// at fault. Both tests run the whole of it.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](Row r) { rows.push_back(std::move(r)); };
  add({.what = "transform only"});
  add({.what = "transform with the vertex colours", .diffuse = true, .specular = true});
  add({.what = "two matrices blended by one weight", .diffuse = true, .blendWeights = 1, .vertexBlend = 1});
  add({.what = "a directional light, diffuse only", .normal = true, .lighting = true, .lights = {kSun}});
  add({.what = "a directional light with specular", .normal = true, .lighting = true, .specularOn = true,
       .normalize = true, .lights = {kSun}});
  add({.what = "a directional light with specular, local viewer", .normal = true, .lighting = true,
       .specularOn = true, .localViewer = true, .normalize = true, .lights = {kSun}});
  add({.what = "a point light", .normal = true, .lighting = true, .specularOn = true, .normalize = true,
       .lights = {kLamp}});
  // With the range at 1.5 some lanes fall beyond the light and some within it, so both sides of
  // the cut-off are tested in one run.
  add({.what = "a point light whose range ends among the vertices", .normal = true, .lighting = true,
       .normalize = true, .lights = {kNearLamp}});
  add({.what = "a spot light", .normal = true, .lighting = true, .specularOn = true, .normalize = true,
       .lights = {kSpotLight}});
  add({.what = "a spot light with falloff one, local viewer", .normal = true, .lighting = true, .specularOn = true,
       .localViewer = true, .normalize = true, .lights = {kSoftSpot}});
  add({.what = "three lights with the vertex colours as material", .normal = true, .diffuse = true,
       .specular = true, .lighting = true, .specularOn = true, .normalize = true, .colourVertex = true,
       .lights = {kSun, kLamp, kSpotLight}});
  // The normal is blended over two matrices and then normalised, which fails if the program
  // normalises before blending.
  add({.what = "blended normals lit", .normal = true, .blendWeights = 1, .vertexBlend = 1, .lighting = true,
       .normalize = true, .lights = {kSun}});
  add({.what = "linear fog", .diffuse = true, .fogMode = kFogLinear});
  add({.what = "exponential fog", .diffuse = true, .fogMode = kFogExp});
  add({.what = "squared exponential fog", .diffuse = true, .fogMode = kFogExp2});
  add({.what = "linear range fog", .diffuse = true, .fogMode = kFogLinear, .rangeFog = true});
  add({.what = "exponential range fog, lit", .normal = true, .lighting = true, .lights = {kSun},
       .fogMode = kFogExp, .rangeFog = true});
  add({.what = "two coordinate sets passed through", .texSets = 2, .stages = {{0}, {1}}});
  // Crossing the sets tells a program that reads the coordinate index from one that uses the stage
  // number.
  add({.what = "the second set on the first stage", .texSets = 2, .stages = {{1}, {0}}});
  add({.what = "a set transformed to two components", .texSets = 1, .stages = {{0, 2}}});
  add({.what = "a 3D set transformed to three components", .texSets = 1, .texType = kFloat3, .stages = {{0, 3}}});
  add({.what = "camera-space normal", .normal = true, .stages = {{kGenNormal}}});
  add({.what = "camera-space position", .stages = {{kGenPosition}}});
  add({.what = "camera-space reflection", .normal = true, .normalize = true, .stages = {{kGenReflection}}});
  add({.what = "camera-space reflection, local viewer", .normal = true, .localViewer = true, .normalize = true,
       .stages = {{kGenReflection}}});
  add({.what = "sphere map", .normal = true, .normalize = true, .stages = {{kGenSphere}}});
  add({.what = "camera-space position transformed", .stages = {{kGenPosition, 3}}});
  return rows;
}

TEST_F(D3dFfVertexRunTest, ProgramsMatchTheFixedFunctionRulesOnEveryKind) {
  for (const Row& row : Rows()) RunRow(row, 0);
}

TEST_F(D3dFfVertexRunTest, ProgramsMatchUnderEveryOptionSet) {
  // Starts at 1 because the test above has already covered set 0.
  for (unsigned set = 1; set < ffrun::OptionSetCount(); ++set)
    for (const Row& row : Rows()) RunRow(row, set);
  if (!refusals.empty()) std::printf("refused under a small register budget:\n%s", refusals.c_str());
}

}  // namespace
}  // namespace d3dtest
