// The draw stage against a plain CPU reference: hand-built vertex, fetch and pixel programs draw
// into a linear target through the registers the layers write, and every pixel of the target is
// compared with the picture the reference works out from the same vertices; a few pixel programs
// come from the compiler, compiled as the layers ask for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "differential.h"
#include "draw_state.h"
#include "image_builder.h"
#include "sim/gpu/draw.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

constexpr ULONGLONG kMemory = 0x100000;
constexpr ULONG kMemoryBytes = 0x40000;
constexpr ULONG kVertexProgram = 0x0000, kFetchProgram = 0x1000, kPixelProgram = 0x2000, kVertices = 0x3000,
                kIndices = 0x4000, kTarget = 0x10000;
constexpr ULONG kW = 32, kH = 24;  // the target, 32-element pitch
constexpr ULONG kBackground = 0x11223344;
constexpr ULONG kRound8 = 1u << 24;  // family 8's round-mode bit of the colour information word
constexpr ULONG kKind = 12;  // encoding C, as family 8's chips
constexpr ULONG kStride = 32;  // bytes a vertex: position (x, y, z, w), colour (r, g, b, a)

struct V {
  float x, y, z, w, r, g, b, a;
};

// The programs: the vertex program calls the fetch program (position to R1, colour to R2), exports
// R1 as the position and R2 as parameter 0; the pixel program exports its input R0 as colour 0.
struct Programs {
  Image vertex, fetch, pixel;
  explicit Programs(ShaderEncoding enc = ShaderEncoding::C) : vertex(enc, 8), fetch(enc, 16), pixel(enc, 4) {
    vertex.Cf(0, 19);
    vertex.Export(1, OpsOf(vertex.enc).exportOp, 1, 60, 1);
    vertex.FinalExport(2, 2, 0, 2);
    fetch.Cf(0, OpsOf(fetch.enc).vtxClause, 4, 0, 0, 0, 1);
    fetch.Cf(1, 20);
    fetch.VtxFetch(4, 0, 0, 1, 35, 0);
    fetch.VtxFetch(6, 0, 0, 2, 35, 16);
    pixel.FinalExport(0, 0, 0, 0);
  }
};

class DrawTest : public ::testing::Test {
 public:
  DrawTest() : bytes(kMemoryBytes, 0), regs(8), executor(gpuMemory, kKind) {
    gpuMemory.Place(kMemory, bytes.size(), bytes.data(), "test memory");
    Programs p;
    Put(kVertexProgram, p.vertex.d), Put(kFetchProgram, p.fetch.d), Put(kPixelProgram, p.pixel.d);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Ctx(0x217, ULONG((kMemory + kVertexProgram) >> 8));
    Ctx(0x229, ULONG((kMemory + kFetchProgram) >> 8));
    Ctx(0x210, ULONG((kMemory + kPixelProgram) >> 8));
    // The resource words: registers, and one stack unit for the vertex program's fetch call.
    Ctx(0x218, 3 | 1 << 8);
    Ctx(0x211, 1);
    Ctx(0x213, 2);  // the pixel export word: one colour target
    // Colour target 0: linear aligned 8_8_8_8, unsigned normalised, red in byte 0, rounded to
    // nearest (the round-mode bit, 24).
    Ctx(0x318, ULONG((kMemory + kTarget) >> 8));
    Ctx(0x319, kW / 8 - 1);
    Ctx(0x31A, kW * kH / 64 - 1);
    Ctx(0x31C, 26 << 2 | 1 << 8 | kRound8);
    Ctx(0x8E, 0xF);
    Ctx(0x202, 0x10);
    for (ULONG s : {0x0Cu, 0x81u, 0x90u, 0x94u}) Ctx(s, 0), Ctx(s + 1, 0x3FFF3FFF);
    Ctx(0x83, 0xFFFF);  // the clip rectangles' rule: every code draws
    // Vertices already in window coordinates, so no clipping, unless a test sets the viewport.
    Ctx(0x206, 0x300);
    Ctx(0x204, 0x10000);
    Ctx(0x30F, 0xFFFFFFFF);  // one sample, not masked
    // The vertex stage's buffer 0 (resource 992 on family 8): the vertex buffer.
    regs.Set(Bank::resource, 992 * 8, ULONG(kMemory + kVertices));
    regs.Set(Bank::resource, 992 * 8 + 1, 0x1000 - 1);
    regs.Set(Bank::resource, 992 * 8 + 2, kStride << 8);
    draw.opcode = 0x2D, draw.primitiveType = 4;
  }

  // Family 6's forms: programs at 0x216 and 0x225, colour target 0 at 0x010 (size word 0x018,
  // information 0x028, swap from bit 16), vertex buffers from resource 160.
  void UseFamily6() {
    regs = RegisterFile(6);
    Ctx(0x216, ULONG((kMemory + kVertexProgram) >> 8));
    Ctx(0x225, ULONG((kMemory + kFetchProgram) >> 8));
    Ctx(0x210, ULONG((kMemory + kPixelProgram) >> 8));
    Ctx(0x21A, 3 | 1 << 8);
    Ctx(0x214, 1);
    Ctx(0x215, 2);
    Ctx(0x010, ULONG((kMemory + kTarget) >> 8));
    Ctx(0x018, (kW / 8 - 1) | (kW * kH / 64 - 1) << 10);
    Ctx(0x028, 26 << 2 | 1 << 8);
    Ctx(0x8E, 0xF);
    for (ULONG r : {0x0Cu, 0x81u, 0x90u, 0x94u}) Ctx(r, 0), Ctx(r + 1, 0x3FFF3FFF);
    Ctx(0x83, 0xFFFF);
    Ctx(0x206, 0x300);
    Ctx(0x204, 0x10000);
    Ctx(0x312, 0xFFFFFFFF);
    regs.Set(Bank::resource, 160 * 8, ULONG(kMemory + kVertices));
    regs.Set(Bank::resource, 160 * 8 + 1, 0x1000 - 1);
    regs.Set(Bank::resource, 160 * 8 + 2, kStride << 8);
  }

  void Ctx(ULONG reg, ULONG value) { regs.Set(Bank::context, reg, value); }
  ULONG& Word(ULONG offset) { return *reinterpret_cast<ULONG*>(&bytes[offset]); }
  void Put(ULONG offset, const std::vector<ULONG>& w) { std::memcpy(&bytes[offset], w.data(), w.size() * 4); }
  void Vertices(const std::vector<V>& v) {
    std::memcpy(&bytes[kVertices], v.data(), v.size() * sizeof(V));
    vertices = v;
  }
  ULONG Pixel(ULONG x, ULONG y) { return Word(kTarget + 4 * (y * kW + x)); }
  bool Run() { return executor.Execute(draw, regs); }

  std::vector<BYTE> bytes;
  GpuMemory gpuMemory;
  RegisterFile regs;
  DrawExecutor executor;
  DrawRecord draw;
  std::vector<V> vertices;
};

// The reference: window positions from the viewport words the test set, every pixel centre
// (x + 0.5, y + 0.5) tested against each triangle's edges (top-left rule), colour interpolated with
// perspective-correct weights and rounded to 8 bits.
struct Reference {
  ULONG image[kW * kH];
  bool ambiguous[kW * kH] = {};  // a centre within rounding of an edge: either outcome is right
  Reference() {
    for (ULONG& p : image) p = kBackground;
  }
  struct Win {
    double x, y, invW;
    double c[4];
  };
  static Win ToWindow(const V& v, bool viewport, const float scale[3], const float offset[3]) {
    Win w{v.x, v.y, 1.0, {v.r, v.g, v.b, v.a}};
    if (viewport) {
      w.x = v.x / v.w * scale[0] + offset[0];
      w.y = v.y / v.w * scale[1] + offset[1];
      w.invW = 1.0 / v.w;
    }
    return w;
  }
  static ULONG Pack(const double c[4]) {
    ULONG v = 0;
    for (int k = 0; k < 4; ++k) v |= ULONG(std::lround(std::clamp(c[k], 0.0, 1.0) * 255.0)) << (8 * k);
    return v;
  }
  // cull: 0 none, 1 clockwise triangles, 2 counter-clockwise ones.
  void Triangle(const Win& a, const Win& b, const Win& c, int cull = 0, LONG sx0 = 0, LONG sy0 = 0, LONG sx1 = kW,
                LONG sy1 = kH) {
    const Win* v[3] = {&a, &b, &c};
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (area == 0 || (cull == 1 && area > 0) || (cull == 2 && area < 0)) return;
    for (LONG y = sy0; y < sy1; ++y)
      for (LONG x = sx0; x < sx1; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        double e[3];
        bool in = true, near = false;
        for (int k = 0; k < 3; ++k) {
          const Win &p = *v[(k + 1) % 3], &q = *v[(k + 2) % 3];
          e[k] = ((q.x - p.x) * (py - p.y) - (q.y - p.y) * (px - p.x)) / area;
          const double dx = (q.x - p.x) * (area > 0 ? 1 : -1), dy = (q.y - p.y) * (area > 0 ? 1 : -1);
          const bool topLeft = (dy == 0 && dx > 0) || dy < 0;
          if (std::fabs(e[k]) < 1e-6) near = true;
          if (e[k] < 0 || (e[k] == 0 && !topLeft)) in = false;
        }
        if (near) ambiguous[y * kW + x] = true;
        if (!in) continue;
        double w[3], sum = 0;
        for (int k = 0; k < 3; ++k) sum += w[k] = e[k] * v[k]->invW;
        double col[4] = {};
        for (int k = 0; k < 3; ++k)
          for (int ch = 0; ch < 4; ++ch) col[ch] += w[k] / sum * v[k]->c[ch];
        image[y * kW + x] = Pack(col);
      }
  }
};

// Channels within one step of each other.
bool Close(ULONG a, ULONG b) {
  for (int k = 0; k < 4; ++k)
    if (std::abs(int((a >> (8 * k)) & 0xFF) - int((b >> (8 * k)) & 0xFF)) > 1) return false;
  return true;
}

// Any reference with an image and its ambiguous pixels (edges a rounding may give either way).
template <class Ref>
::testing::AssertionResult Matches(DrawTest& t, const Ref& ref) {
  int bad = 0;
  std::string first;
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x) {
      const ULONG got = t.Pixel(x, y), want = ref.image[y * kW + x];
      if (Close(got, want) || ref.ambiguous[y * kW + x]) continue;
      if (!bad++) {
        char s[96];
        std::snprintf(s, sizeof s, "pixel (%lu, %lu): got 0x%08lX, expected 0x%08lX", (unsigned long)x,
                      (unsigned long)y, (unsigned long)got, (unsigned long)want);
        first = s;
      }
    }
  if (!bad) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " pixels differ; first " << first;
}

const float kNoScale[3] = {1, 1, 1}, kNoOffset[3] = {0, 0, 0};

// One vertex list drawn as each primitive type the layers and the blit libraries set.
TEST_F(DrawTest, PrimitiveTypesCoverWhatTheReferenceCovers) {
  const std::vector<V> v = {{2, 2, 0, 1, 1, 0, 0, 1},    {20, 3, 0, 1, 0, 1, 0, 1},  {4, 18, 0, 1, 0, 0, 1, 1},
                            {22, 20, 0, 1, 1, 1, 0, 1},  {30, 6, 0, 1, 0, 1, 1, 1},  {29, 23, 0, 1, 1, 0, 1, 1}};
  struct Case {
    const char* what;
    ULONG type, count;
    std::vector<std::array<int, 3>> triangles;  // vertex numbers, as the reference draws them
  };
  const Case cases[] = {
      {"triangle list", 4, 6, {{0, 1, 2}, {3, 4, 5}}},
      {"triangle strip", 6, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
      {"triangle fan", 5, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      // Three corners a rectangle; the fourth (6, 7 below) is the first plus the third less the second.
      {"rectangle list", 17, 6, {{0, 1, 2}, {0, 2, 6}, {3, 4, 5}, {3, 5, 7}}},
  };
  std::vector<V> all = v;
  for (size_t i : {0u, 3u}) {
    const float* a = &v[i].x;
    const float* b = &v[i + 1].x;
    const float* c = &v[i + 2].x;
    V d;
    float* o = &d.x;
    for (int k = 0; k < 8; ++k) o[k] = a[k] + c[k] - b[k];
    all.push_back(d);
  }
  for (const Case& c : cases) {
    Vertices(v);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    draw.primitiveType = c.type, draw.count = c.count;
    ASSERT_TRUE(Run()) << c.what << ": " << executor.Fault();
    Reference ref;
    for (const auto& t : c.triangles)
      ref.Triangle(Reference::ToWindow(all[t[0]], false, kNoScale, kNoOffset),
                   Reference::ToWindow(all[t[1]], false, kNoScale, kNoOffset),
                   Reference::ToWindow(all[t[2]], false, kNoScale, kNoOffset));
    EXPECT_TRUE(Matches(*this, ref)) << c.what;
    EXPECT_GT(executor.Last().pixelsWritten, 0u) << c.what;
  }
}

// A quad list (type 19, the layers' line lists in quad-patch mode) fills each four corners, given
// in order round the quad; corners short of a whole quad draw nothing. The reference cuts the quad on
// the other diagonal, which covers the same pixels.
TEST_F(DrawTest, AQuadListFillsEachFourCorners) {
  Vertices({{2, 2, 0, 1, 1, 0.5f, 0, 1}, {28, 4, 0, 1, 1, 0.5f, 0, 1}, {26, 20, 0, 1, 1, 0.5f, 0, 1},
            {4, 22, 0, 1, 1, 0.5f, 0, 1}, {30, 0, 0, 1, 0, 0, 1, 1}, {30, 23, 0, 1, 0, 0, 1, 1}});
  draw.primitiveType = 19, draw.count = 6;
  ASSERT_TRUE(Run()) << executor.Fault();
  Reference ref;
  Reference::Win w[4];
  for (int k = 0; k < 4; ++k) w[k] = Reference::ToWindow(vertices[k], false, kNoScale, kNoOffset);
  ref.Triangle(w[0], w[1], w[3]);
  ref.Triangle(w[1], w[2], w[3]);
  EXPECT_TRUE(Matches(*this, ref));
  EXPECT_EQ(executor.Last().vertices, 6u);
  EXPECT_GT(executor.Last().pixelsWritten, 300u);
}

// A probe (what the layers' test recorder runs to learn a draw's memory) runs the first instance
// and shades the first 64 pixels of each triangle; the draw itself runs them all.
TEST_F(DrawTest, AProbeDrawsTheFirstInstanceAndTheFirstPixelsOfEachPrimitive) {
  Vertices({{0, 0, 0, 1, 1, 0, 0, 1}, {kW, 0, 0, 1, 1, 0, 0, 1}, {kW, kH, 0, 1, 1, 0, 0, 1}});
  draw.primitiveType = 17, draw.count = 3, draw.instances = 3;
  for (bool probe : {true, false}) {
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    executor.SetProbe(probe);
    ASSERT_TRUE(Run()) << executor.Fault();
    ULONG written = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) written += Pixel(x, y) != kBackground;
    EXPECT_EQ(executor.Last().vertices, probe ? 3u : 9u);
    if (probe) {
      // One batch of 16 quads each half, some lanes outside it.
      EXPECT_LE(executor.Last().pixelsShaded, 2 * 64u);
      EXPECT_GT(written, 64u);
      EXPECT_LT(written, kW * kH / 2);
    } else {
      EXPECT_EQ(executor.Last().pixelsShaded, 3 * kW * kH);
      EXPECT_EQ(written, kW * kH);
    }
  }
}

// A rectangle at whole pixels covers exactly its pixels: the left and top edges are in, the right
// and bottom ones out.
TEST_F(DrawTest, RectangleEdgesFollowTheTopLeftRule) {
  Vertices({{4, 3, 0, 1, 1, 1, 1, 1}, {12, 3, 0, 1, 1, 1, 1, 1}, {12, 9, 0, 1, 1, 1, 1, 1}, {4, 9, 0, 1, 1, 1, 1, 1}});
  draw.primitiveType = 17, draw.count = 4;
  ASSERT_TRUE(Run()) << executor.Fault();
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x)
      EXPECT_EQ(Pixel(x, y), x >= 4 && x < 12 && y >= 3 && y < 9 ? 0xFFFFFFFFu : kBackground) << x << ", " << y;
  EXPECT_EQ(executor.Last().pixelsWritten, 48u);
}

// Indices: immediate 16- and 32-bit, from memory, with the index offset added to each; a flagged
// triangle list (type 16, the layers' edge-flag triangles from an index buffer) counts three indices
// a triangle and steps over the fourth, its edge-flag word.
TEST_F(DrawTest, IndexedDrawsFetchTheVerticesTheirIndicesName) {
  std::vector<V> v(8, V{0, 0, 0, 1, 0, 0, 0, 1});
  v[5] = {1, 1, 0, 1, 1, 0, 0, 1}, v[6] = {30, 2, 0, 1, 0, 1, 0, 1}, v[7] = {8, 22, 0, 1, 0, 0, 1, 1};
  Reference ref;
  ref.Triangle(Reference::ToWindow(v[5], false, kNoScale, kNoOffset), Reference::ToWindow(v[6], false, kNoScale, kNoOffset),
               Reference::ToWindow(v[7], false, kNoScale, kNoOffset));
  struct Case {
    const char* what;
    ULONG opcode, indexType, base;
    std::vector<ULONG> words;
    ULONG type = 4, count = 3, vertices = 3;
  };
  const Case cases[] = {
      {"immediate 16-bit", 0x2E, 0, 0, {5 | 6u << 16, 7}},
      {"immediate 32-bit with an index offset", 0x2E, 1, 4, {1, 2, 3}},
      {"from memory, 16-bit", 0x2B, 0, 0, {5 | 6u << 16, 7}},
      {"from memory, 32-bit with an index offset", 0x2B, 1, 5, {0, 1, 2}},
      // The second triangle is vertex 0 three times and draws nothing; read as a plain list, the
      // flag word 0x700 would be an index past the eight vertices.
      {"flagged list from memory, 16-bit", 0x2B, 0, 0, {5 | 6u << 16, 7 | 0x700u << 16, 0, 0x700u << 16}, 16, 6, 4},
      {"flagged list from memory, 32-bit with an index offset", 0x2B, 1, 4, {1, 2, 3, 0x300, 4, 4, 4, 0x100}, 16, 6, 4},
      {"flagged list, immediate 32-bit", 0x2E, 1, 0, {5, 6, 7, 0x700, 0, 0, 0, 0x700}, 16, 6, 4},
  };
  for (const Case& c : cases) {
    Vertices(v);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    draw = DrawRecord{};
    draw.opcode = c.opcode, draw.primitiveType = c.type, draw.count = c.count, draw.indexType = c.indexType,
    draw.baseVertex = c.base;
    if (c.opcode == 0x2E) {
      draw.immediate = c.words;
    } else {
      Put(kIndices, c.words);
      draw.indexAddress = kMemory + kIndices;
    }
    ASSERT_TRUE(Run()) << c.what << ": " << executor.Fault();
    EXPECT_TRUE(Matches(*this, ref)) << c.what;
    EXPECT_EQ(executor.Last().vertices, c.vertices) << c.what;
  }
}

// Clip-space vertices through the divide and the viewport; the colour is interpolated with the
// perspective-correct weights, which differ visibly from the screen-space ones at these w.
TEST_F(DrawTest, ViewportTransformAndPerspectiveCorrectInterpolation) {
  const float scale[3] = {16, -12, 1}, offset[3] = {16, 12, 0};
  Ctx(0x206, 0x43F);
  Ctx(0x204, 0);
  for (ULONG r = 0x303; r < 0x307; ++r) Ctx(r, Fl(8.0f));
  for (int k = 0; k < 3; ++k) {
    regs.Set(Bank::context, 0x10F + 2 * k, Fl(scale[k]));
    regs.Set(Bank::context, 0x110 + 2 * k, Fl(offset[k]));
  }
  const std::vector<V> v = {{-0.9f, -0.9f, 0.5f, 1, 1, 0, 0, 1}, {3.6f, -3.6f, 0.5f, 4, 0, 1, 0, 1},
                            {-0.45f, 0.9f, 0.5f, 1, 0, 0, 1, 1}};
  Vertices(v);
  draw.count = 3;
  ASSERT_TRUE(Run()) << executor.Fault();
  Reference ref;
  ref.Triangle(Reference::ToWindow(v[0], true, scale, offset), Reference::ToWindow(v[1], true, scale, offset),
               Reference::ToWindow(v[2], true, scale, offset));
  EXPECT_TRUE(Matches(*this, ref));
}

// The reference of a clipped triangle, worked out without clipping: each pixel centre's ray meets
// the triangle's plane in clip space at one point (weights b solving sum b (x - nx w) = 0,
// sum b (y - ny w) = 0, sum b = 1); the pixel is drawn when that point lies in the triangle, in
// front of the eye, inside the clip band, inside the depth range and on the kept side of each user
// plane given (a x + b y + c z + d w >= 0 at that point), in the colour of the point.
struct ClipReference {
  ULONG image[kW * kH];
  bool ambiguous[kW * kH] = {};
  ClipReference() {
    for (ULONG& p : image) p = kBackground;
  }
  void Triangle(const V* t[3], const float scale[3], const float offset[3], double h, double v,
                const std::vector<std::array<float, 4>>& planes = {}) {
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const double nx = (x + 0.5 - offset[0]) / scale[0], ny = (y + 0.5 - offset[1]) / scale[1];
        double m[3][4];
        for (int k = 0; k < 3; ++k) {
          m[0][k] = t[k]->x - nx * t[k]->w, m[1][k] = t[k]->y - ny * t[k]->w, m[2][k] = 1;
        }
        m[0][3] = 0, m[1][3] = 0, m[2][3] = 1;
        double b[3];
        if (!Solve(m, b)) continue;
        double p[4] = {};
        for (int k = 0; k < 3; ++k) {
          const float* c = &t[k]->x;
          for (int j = 0; j < 4; ++j) p[j] += b[k] * c[j];
        }
        const double w = p[3];
        // Distances to every edge the drawn region has, in clip-space units.
        std::vector<double> d = {b[0], b[1], b[2], w, h * w - p[0], h * w + p[0], v * w - p[1], v * w + p[1], p[2], w - p[2]};
        for (const auto& u : planes) d.push_back(u[0] * p[0] + u[1] * p[1] + u[2] * p[2] + u[3] * p[3]);
        bool in = true, near = false;
        for (double e : d) in &= e >= 0, near |= std::fabs(e) < 1e-3 * std::max(1.0, std::fabs(w));
        if (near) ambiguous[y * kW + x] = true;
        if (!in) continue;
        double col[4] = {};
        for (int k = 0; k < 3; ++k)
          for (int j = 0; j < 4; ++j) col[j] += b[k] * (&t[k]->r)[j];
        image[y * kW + x] = Reference::Pack(col);
      }
  }
  // Gaussian elimination with partial pivoting of the 3 x 4 system.
  static bool Solve(double m[3][4], double out[3]) {
    for (int c = 0; c < 3; ++c) {
      int best = c;
      for (int r = c + 1; r < 3; ++r)
        if (std::fabs(m[r][c]) > std::fabs(m[best][c])) best = r;
      if (std::fabs(m[best][c]) < 1e-12) return false;
      for (int k = 0; k < 4; ++k) std::swap(m[c][k], m[best][k]);
      for (int r = 0; r < 3; ++r) {
        if (r == c) continue;
        const double f = m[r][c] / m[c][c];
        for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
      }
    }
    for (int c = 0; c < 3; ++c) out[c] = m[c][3] / m[c][c];
    return true;
  }
};

// Clipping against the guard band the layers program: the viewport covers x 8-24 and y 4-20 of
// the 32 x 24 target and the scissors cover all of it, so what the band cuts away shows. Each
// triangle is checked against the clip-free reference above; the discard band drops a triangle
// whole when all its corners lie beyond one of its sides.
TEST_F(DrawTest, TrianglesAreClippedToTheGuardBand) {
  const float scale[3] = {8, -8, 1}, offset[3] = {16, 12, 0};
  struct Case {
    const char* what;
    ULONG family;
    float clipX, clipY, discardX, discardY;  // the adjusts, as multiples of the viewport's half size
    std::vector<V> v;
    bool drawn;  // false: the discard band drops it
    ULONG kind = kKind;  // 13: family 8's chips with the band at 0x2FA
  };
  const Case cases[] = {
      {"one corner behind the eye", 8, 4, 4, 4, 4,
       {{-0.5f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {0.5f, -0.4f, 0.5f, 1, 0, 1, 0, 1}, {0.2f, 2.0f, -0.5f, -1, 0, 0, 1, 1}}, true},
      {"a band as wide as the viewport cuts at its sides", 8, 1, 1, 1, 1,
       {{-1.8f, -0.9f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.2f, 0.5f, 1, 0, 1, 0, 1}, {0.1f, 1.7f, 0.5f, 1, 0, 0, 1, 1}}, true},
      {"a band half again as wide, and tall", 8, 1.5f, 2, 1.5f, 2,
       {{-1.8f, -0.9f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.2f, 0.5f, 1, 0, 1, 0, 1}, {0.1f, 1.7f, 0.5f, 1, 0, 0, 1, 1}}, true},
      {"the far plane cuts where depth passes 1", 8, 4, 4, 4, 4,
       {{-0.9f, -0.9f, 0.2f, 1, 1, 0, 0, 1}, {0.9f, -0.8f, 1.8f, 1, 0, 1, 0, 1}, {0, 0.9f, 1.2f, 1, 0, 0, 1, 1}}, true},
      {"the near plane cuts where depth falls below 0", 8, 4, 4, 4, 4,
       {{-0.9f, -0.9f, -0.6f, 1, 1, 0, 0, 1}, {0.9f, -0.8f, 0.4f, 1, 0, 1, 0, 1}, {0, 0.9f, 0.9f, 1, 0, 0, 1, 1}}, true},
      {"right of the discard band: dropped", 8, 4, 4, 1, 1,
       {{1.1f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.5f, 0.5f, 1, 0, 1, 0, 1}, {1.5f, 0.5f, 0.5f, 1, 0, 0, 1, 1}}, false},
      {"the same inside a wider discard band: drawn", 8, 4, 4, 2, 2,
       {{1.1f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.5f, 0.5f, 1, 0, 1, 0, 1}, {1.5f, 0.5f, 0.5f, 1, 0, 0, 1, 1}}, true},
      {"chip registers moved: the band at 0x2FA", 8, 1, 1, 1, 1,
       {{-1.8f, -0.9f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.2f, 0.5f, 1, 0, 1, 0, 1}, {0.1f, 1.7f, 0.5f, 1, 0, 0, 1, 1}}, true, 13},
      {"family 6: the viewport's sides", 6, 1, 1, 1, 1,
       {{-1.8f, -0.9f, 0.5f, 1, 1, 0, 0, 1}, {1.9f, -0.2f, 0.5f, 1, 0, 1, 0, 1}, {0.1f, 1.7f, 0.5f, 1, 0, 0, 1, 1}}, true},
      {"family 6: behind the eye", 6, 4, 4, 4, 4,
       {{-0.5f, -0.5f, 0.5f, 1, 1, 0, 0, 1}, {0.5f, -0.4f, 0.5f, 1, 0, 1, 0, 1}, {0.2f, 2.0f, -0.5f, -1, 0, 0, 1, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    Ctx(0x206, 0x43F);
    Ctx(0x204, 0);
    for (int k = 0; k < 3; ++k) Ctx(0x10F + 2 * k, Fl(scale[k])), Ctx(0x110 + 2 * k, Fl(offset[k]));
    const float band[4] = {c.clipY, c.discardY, c.clipX, c.discardX};
    // The other place holds a band that would cut nothing.
    for (ULONG i = 0; i < 4; ++i) Ctx(0x303 + i, Fl(c.kind == 13 ? 4 : band[i])), Ctx(0x2FA + i, Fl(band[i]));
    Ctx(0x30E, c.kind == 13 ? 0xFFFFFFFF : 0);  // those chips' sample mask
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(c.v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    DrawExecutor chip(gpuMemory, c.kind);
    const Programs programs(c.kind == 13 ? ShaderEncoding::D : ShaderEncoding::C);
    Put(kVertexProgram, programs.vertex.d), Put(kFetchProgram, programs.fetch.d), Put(kPixelProgram, programs.pixel.d);
    ASSERT_TRUE(chip.Execute(draw, regs)) << chip.Fault();
    ClipReference ref;
    const V* t[3] = {&c.v[0], &c.v[1], &c.v[2]};
    if (c.drawn) ref.Triangle(t, scale, offset, c.clipX, c.clipY);
    EXPECT_TRUE(Matches(*this, ref));
    EXPECT_EQ(chip.Last().discarded, c.drawn ? 0u : 1u);
    if (c.drawn) {
      EXPECT_GT(chip.Last().pixelsWritten, 0u);
    }
  }
}

// User clip planes (enables in bits 0-5 of the clip control, plane i's a, b, c, d from 0x16F + 4i on
// family 8 and 0x388 + 4i on family 6) cut in clip space as the guard band does: each pixel's point
// on the triangle must have a x + b y + c z + d w >= 0 for every enabled plane, and a plane not
// enabled cuts nothing, whatever its registers hold. With clipping off the planes are not applied.
TEST_F(DrawTest, UserClipPlanesCutWhereThePlaneDistanceTurnsNegative) {
  const float scale[3] = {14, -11, 1}, offset[3] = {16, 12, 0};
  using Plane = std::array<float, 4>;
  const Plane keepLeft = {-1, 0, 0, 0.25f}, keepLow = {0, -1, 0, 0}, keepNear = {0, 0, -1, 0.6f},
              none = {0, 0, 0, -1}, slanted = {0.7f, 0.5f, 0, 0.1f};
  struct Case {
    const char* what;
    ULONG family;
    ULONG enables;
    std::array<Plane, 6> planes;
    bool clipOff = false;
  };
  const Case cases[] = {
      {"plane 0 keeps x <= w / 4", 8, 0x1, {keepLeft, none, none, none, none, none}},
      {"plane 5 keeps y <= 0, the others not enabled", 8, 0x20, {none, none, none, none, none, keepLow}},
      {"two planes, one through depth", 8, 0x12, {none, keepNear, none, none, slanted, none}},
      {"three planes at once", 8, 0x7, {keepLeft, keepNear, slanted, none, none, none}},
      {"a plane nothing lies inside", 8, 0x8, {none, none, none, none, none, none}},
      {"family 6: plane 2 slanted", 6, 0x4, {none, none, slanted, none, none, none}},
      {"family 6: planes 0 and 3", 6, 0x9, {keepLeft, none, none, keepNear, none, none}},
      {"clipping off: enables without effect", 8, 0x3F, {none, none, none, none, none, none}, true},
  };
  // Corners with w apart, so the cut falls on the perspective-correct point, not the screen one.
  const std::vector<V> v = {{-0.9f, -0.8f, 0.2f, 1, 1, 0, 0, 1}, {1.8f, -0.3f, 1.4f, 2, 0, 1, 0, 1},
                            {0.1f, 0.9f, 0.8f, 1, 0, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    const ULONG at = c.family == 8 ? 0x16F : 0x388;
    for (ULONG i = 0; i < 6; ++i)
      for (ULONG k = 0; k < 4; ++k) Ctx(at + 4 * i + k, Fl(c.planes[i][k]));
    for (int k = 0; k < 3; ++k) Ctx(0x10F + 2 * k, Fl(scale[k])), Ctx(0x110 + 2 * k, Fl(offset[k]));
    for (ULONG i = 0; i < 4; ++i) Ctx(0x303 + i, Fl(4.0f));
    std::vector<V> drawn = v;
    if (c.clipOff) {
      // Screen-space positions: the same triangle's window corners, no divide, no viewport.
      Ctx(0x206, 0x300), Ctx(0x204, 0x10000 | c.enables);
      for (V& p : drawn) p.x = p.x / p.w * scale[0] + offset[0], p.y = p.y / p.w * scale[1] + offset[1], p.w = 1;
    } else {
      Ctx(0x206, 0x43F), Ctx(0x204, c.enables);
    }
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(drawn);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    ASSERT_TRUE(Run()) << executor.Fault();
    if (c.clipOff) {
      // Drawn whole, the colour interpolated in screen space as the positions came.
      Reference ref;
      ref.Triangle(Reference::ToWindow(drawn[0], false, scale, offset), Reference::ToWindow(drawn[1], false, scale, offset),
                   Reference::ToWindow(drawn[2], false, scale, offset));
      EXPECT_TRUE(Matches(*this, ref));
      continue;
    }
    ClipReference ref;
    std::vector<Plane> enabled;
    for (ULONG i = 0; i < 6; ++i)
      if ((c.enables >> i) & 1) enabled.push_back(c.planes[i]);
    const V* t[3] = {&v[0], &v[1], &v[2]};
    ref.Triangle(t, scale, offset, 4, 4, enabled);
    EXPECT_TRUE(Matches(*this, ref));
    ULONG inside = 0;
    for (ULONG p : ref.image) inside += p != kBackground;
    // Each case keeps part of the triangle, but for the plane nothing lies inside.
    if (c.enables == 0x8) EXPECT_EQ(inside, 0u);
    else EXPECT_GT(inside, 8u);
  }
}

// User clip planes on points and lines: a point is kept or dropped by its centre, a line is cut
// where its distance to the plane turns negative, its colour running on as it did.
TEST_F(DrawTest, UserClipPlanesKeepPointsByTheirCentresAndCutLines) {
  const float scale[3] = {8, -8, 1}, offset[3] = {16, 12, 0};
  Ctx(0x206, 0x43F);
  Ctx(0x204, 0x2);
  for (int k = 0; k < 3; ++k) Ctx(0x10F + 2 * k, Fl(scale[k])), Ctx(0x110 + 2 * k, Fl(offset[k]));
  for (ULONG i = 0; i < 4; ++i) Ctx(0x303 + i, Fl(4.0f));
  // Plane 1 keeps window x <= 20: clip x <= w / 2.
  const float plane[4] = {-1, 0, 0, 0.5f};
  for (ULONG k = 0; k < 4; ++k) Ctx(0x16F + 4 + k, Fl(plane[k]));
  Ctx(0x280, 32 | 32 << 16);  // half size 2
  struct Case {
    const char* what;
    ULONG type;
    float x;      // the point's window x, or the line's end (it starts at 6)
    LONG x0, x1;  // the pixels drawn in rows y0-y1 (right and bottom exclusive)
    LONG y0, y1;
  };
  const Case cases[] = {
      {"point whose centre is kept, its square reaching past the plane", 1, 19.5f, 17, 21, 8, 12},
      {"point whose centre is cut", 1, 20.5f, 0, 0, 0, 0},
      {"line cut at the plane", 2, 30, 6, 20, 10, 11},
      {"line wholly inside", 2, 18, 6, 18, 10, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    const float y = (10.5f - 12) / -8;
    if (c.type == 1) Vertices({{(c.x - 16) / 8, y, 0.5f, 1, 1, 0, 0, 1}});
    else Vertices({{(6.0f - 16) / 8, y, 0.5f, 1, 0, 0, 0, 1}, {(c.x - 16) / 8, y, 0.5f, 1, 1, 0, 0, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = c.type, draw.count = c.type == 1 ? 1 : 2;
    ASSERT_TRUE(Run()) << executor.Fault();
    int bad = 0;
    for (LONG py = 0; py < LONG(kH); ++py)
      for (LONG px = 0; px < LONG(kW); ++px) {
        const bool in = px >= c.x0 && px < c.x1 && py >= c.y0 && py < c.y1;
        const ULONG red = c.type == 1 ? 255 : ULONG(std::lround((px + 0.5 - 6) / (c.x - 6) * 255));
        const ULONG want = in ? (c.type == 1 ? 0xFF0000FFu : 0xFF000000u | red) : kBackground;
        if (!Close(Pixel(px, py), want) && bad++ < 3)
          ADD_FAILURE() << "pixel (" << px << ", " << py << "): 0x" << std::hex << Pixel(px, py) << " against 0x" << want;
      }
  }
  Ctx(0x280, 0);
}

// Points are kept or dropped by their centres, so a square reaching into the viewport from a
// centre beyond the band is not drawn until the band widens (the layers widen it by 128 pixels for
// point lists); a line is cut where it leaves the band, its colour running on as it did.
TEST_F(DrawTest, PointsAndLinesAtTheGuardBand) {
  const float scale[3] = {8, -8, 1}, offset[3] = {16, 12, 0};
  struct Case {
    const char* what;
    ULONG type;
    float band;  // every adjust
    LONG x0, x1;  // the pixels drawn in rows y0-y1 (right and bottom exclusive)
    LONG y0, y1;
  };
  const Case cases[] = {
      {"point centre beyond the band", 1, 1, 0, 0, 0, 0},
      {"point inside the widened band", 1, (8 + 128) / 8.0f, 22, 26, 8, 12},
      {"line cut at the band's right side", 2, 1, 10, 24, 10, 11},
      {"line inside a wider band", 2, 4, 10, 30, 10, 11},
  };
  Ctx(0x280, 32 | 32 << 16);  // half size 2
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ctx(0x206, 0x43F);
    Ctx(0x204, 0);
    for (int k = 0; k < 3; ++k) Ctx(0x10F + 2 * k, Fl(scale[k])), Ctx(0x110 + 2 * k, Fl(offset[k]));
    for (ULONG i = 0; i < 4; ++i) Ctx(0x303 + i, Fl(c.band));
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    // In clip space: the point at window (24.5, 10.5); the line from (10, 10.5) to (30, 10.5).
    const float y = (10.5f - 12) / -8;
    if (c.type == 1) Vertices({{(24.5f - 16) / 8, y, 0.5f, 1, 1, 0, 0, 1}});
    else Vertices({{(10.0f - 16) / 8, y, 0.5f, 1, 0, 0, 0, 1}, {(30.0f - 16) / 8, y, 0.5f, 1, 1, 0, 0, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = c.type, draw.count = c.type == 1 ? 1 : 2;
    ASSERT_TRUE(Run()) << executor.Fault();
    int bad = 0;
    for (LONG py = 0; py < LONG(kH); ++py)
      for (LONG px = 0; px < LONG(kW); ++px) {
        const bool in = px >= c.x0 && px < c.x1 && py >= c.y0 && py < c.y1;
        const ULONG red = c.type == 1 ? 255 : ULONG(std::lround((px + 0.5 - 10) / 20 * 255));
        const ULONG want = in ? (c.type == 1 ? 0xFF0000FFu : 0xFF000000u | red) : kBackground;
        if (!Close(Pixel(px, py), want) && bad++ < 3)
          ADD_FAILURE() << "pixel (" << px << ", " << py << "): 0x" << std::hex << Pixel(px, py) << " against 0x" << want;
      }
  }
  Ctx(0x280, 0);
}

// Back-face culling as the setup-mode word says, and the scissors cutting the triangle.
TEST_F(DrawTest, CullingAndScissors) {
  const std::vector<V> clockwise = {{2, 2, 0, 1, 1, 0, 0, 1}, {28, 4, 0, 1, 0, 1, 0, 1}, {6, 20, 0, 1, 0, 0, 1, 1}};
  const std::vector<V> anticlockwise = {clockwise[0], clockwise[2], clockwise[1]};
  struct Case {
    const char* what;
    const std::vector<V>* v;
    ULONG setup;
    ULONG scissorReg;  // 0: none
    LONG x0, y0, x1, y1;
    int cull;
  };
  const Case cases[] = {
      {"clockwise, front culled", &clockwise, 1, 0, 0, 0, kW, kH, 1},
      {"clockwise, back culled", &clockwise, 2, 0, 0, 0, kW, kH, 2},
      {"anticlockwise, back culled", &anticlockwise, 2, 0, 0, 0, kW, kH, 2},
      {"screen scissor", &clockwise, 0, 0x0C, 5, 3, 17, 11, 0},
      {"window scissor", &clockwise, 0, 0x81, 0, 6, 9, 24, 0},
      {"generic scissor", &clockwise, 0, 0x90, 10, 0, 32, 8, 0},
      {"viewport scissor", &clockwise, 0, 0x94, 3, 4, 7, 19, 0},
  };
  for (const Case& c : cases) {
    Vertices(*c.v);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    for (ULONG s : {0x0Cu, 0x81u, 0x90u, 0x94u}) Ctx(s, 0), Ctx(s + 1, 0x3FFF3FFF);
    Ctx(0x205, c.setup);
    if (c.scissorReg) Ctx(c.scissorReg, ULONG(c.x0 | c.y0 << 16)), Ctx(c.scissorReg + 1, ULONG(c.x1 | c.y1 << 16));
    draw.count = 3;
    ASSERT_TRUE(Run()) << c.what << ": " << executor.Fault();
    Reference ref;
    const auto& v = *c.v;
    ref.Triangle(Reference::ToWindow(v[0], false, kNoScale, kNoOffset), Reference::ToWindow(v[1], false, kNoScale, kNoOffset),
                 Reference::ToWindow(v[2], false, kNoScale, kNoOffset), c.cull, c.x0, c.y0, c.x1, c.y1);
    EXPECT_TRUE(Matches(*this, ref)) << c.what;
  }
}

// The clip rectangles through the rule: each pixel's code has bit k set when it lies inside
// rectangle k, and the rule's bit for the code decides; a rectangle over the whole target shows
// which pixels each rule keeps.
TEST_F(DrawTest, ClipRectanglesDrawWhereTheRuleSays) {
  const draw::Rect a{4, 3, 12, 9}, b{8, 6, 20, 16}, none{};
  struct Case {
    const char* what;
    ULONG rule;
    draw::Rect rects[4];
  };
  const Case cases[] = {
      {"inside the one (the blit libraries' rule for one rectangle)", 0xAAAA, {a, none, none, none}},
      {"outside the first (the pattern rule)", 0x5555, {a, none, none, none}},
      {"inside both", 1u << 3, {a, b, none, none}},
      {"inside either (the rule for two)", 0xEEEE, {a, b, none, none}},
      {"inside one of four (the rule for four)", 0xFFFE, {a, b, {24, 0, 28, 4}, {0, 20, 2, 24}}},
      {"every code", 0xFFFF, {a, b, none, none}},
      {"no code", 0, {a, b, none, none}},
  };
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {kW, 0, 0, 1, 1, 1, 1, 1}, {kW, kH, 0, 1, 1, 1, 1, 1},
            {0, kH, 0, 1, 1, 1, 1, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Ctx(0x83, c.rule);
    for (ULONG k = 0; k < 4; ++k) {
      const draw::Rect& r = c.rects[k];
      Ctx(0x84 + 2 * k, ULONG(r.left | r.top << 16)), Ctx(0x85 + 2 * k, ULONG(r.right | r.bottom << 16));
    }
    draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    int bad = 0;
    for (LONG y = 0; y < LONG(kH); ++y)
      for (LONG x = 0; x < LONG(kW); ++x) {
        ULONG code = 0;
        for (ULONG k = 0; k < 4; ++k) {
          const draw::Rect& r = c.rects[k];
          code |= (x >= r.left && x < r.right && y >= r.top && y < r.bottom) ? 1u << k : 0;
        }
        const ULONG want = (c.rule >> code) & 1 ? 0xFFFFFFFFu : kBackground;
        if (Pixel(x, y) != want && bad++ < 3) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
      }
  }
  Ctx(0x83, 0xFFFF);
}

// Points are squares of the point size around them (half sizes in 12.4 in 0x280, across in the low
// half), in their vertex's colour; lines are one pixel wide, their colour running from end to end.
// A pixel centre on a left or top edge is in, on a right or bottom one out.
TEST_F(DrawTest, PointsAndLinesCoverTheirPixels) {
  struct Point {
    float x, y, half;
    LONG x0, y0, x1, y1;  // the pixels the square covers, right and bottom exclusive
  };
  const Point points[] = {
      {5.5f, 4.5f, 1.5f, 4, 3, 7, 6}, {20.2f, 8.7f, 2.0f, 18, 7, 22, 11}, {12, 18, 0.5f, 11, 17, 12, 18}};
  for (const Point& p : points) {
    SCOPED_TRACE(p.half);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    const ULONG half = ULONG(p.half * 16);
    Ctx(0x280, half | half << 16);
    Vertices({{p.x, p.y, 0, 1, 1, 0, 0, 1}});
    draw.primitiveType = 1, draw.count = 1;
    ASSERT_TRUE(Run()) << executor.Fault();
    for (LONG y = 0; y < LONG(kH); ++y)
      for (LONG x = 0; x < LONG(kW); ++x)
        EXPECT_EQ(Pixel(x, y), x >= p.x0 && x < p.x1 && y >= p.y0 && y < p.y1 ? 0xFF0000FFu : kBackground)
            << x << ", " << y;
  }
  // Lines through pixel centres: a horizontal, a vertical and a diagonal one, red rising from
  // 0 to 1 along each; the end pixel is the next line's business (its centre is on the end edge).
  struct Segment {
    float x0, y0, x1, y1;
  };
  const Segment segments[] = {{2, 5.5f, 12, 5.5f}, {27.5f, 3, 27.5f, 15}, {2.5f, 8.5f, 12.5f, 18.5f}};
  auto expected = [&](const std::vector<Segment>& drawn) {
    std::vector<ULONG> want(kW * kH, kBackground);
    std::vector<char> skip(kW * kH, 0);
    for (const Segment& g : drawn) {
      const double dx = g.x1 - g.x0, dy = g.y1 - g.y0, steps = std::max(std::fabs(dx), std::fabs(dy));
      for (int k = 0; k <= int(steps); ++k) {
        const double cx = g.x0 + dx * k / steps, cy = g.y0 + dy * k / steps;
        const ULONG x = ULONG(std::floor(cx)), y = ULONG(std::floor(cy)), i = y * kW + x;
        if (k == int(steps) || k == 0) {
          skip[i] = 1;  // a centre on an end edge, or the first pixel of an axis line at a whole coordinate
          continue;
        }
        const double t = ((x + 0.5 - g.x0) * dx + (y + 0.5 - g.y0) * dy) / (dx * dx + dy * dy);
        want[i] = 0xFF000000u | ULONG(std::lround(t * 255.0));
      }
    }
    return std::make_pair(want, skip);
  };
  auto check = [&](const std::vector<Segment>& drawn) {
    const auto [want, skip] = expected(drawn);
    int bad = 0;
    for (ULONG i = 0; i < kW * kH; ++i)
      if (!skip[i] && !Close(Pixel(i % kW, i / kW), want[i]) && bad++ < 3)
        ADD_FAILURE() << "pixel (" << i % kW << ", " << i / kW << "): 0x" << std::hex << Pixel(i % kW, i / kW)
                      << " against 0x" << want[i];
    return bad;
  };
  std::vector<V> list;
  for (const Segment& g : segments)
    list.push_back({g.x0, g.y0, 0, 1, 0, 0, 0, 1}), list.push_back({g.x1, g.y1, 0, 1, 1, 0, 0, 1});
  for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
  Vertices(list);
  draw.primitiveType = 2, draw.count = 6;
  ASSERT_TRUE(Run()) << executor.Fault();
  EXPECT_EQ(check({std::begin(segments), std::end(segments)}), 0) << "line list";
  // A strip: each vertex ends one segment and starts the next (the second segment's red runs from
  // the third vertex's 0 back to the second's 1).
  for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
  Vertices({{3, 20.5f, 0, 1, 0, 0, 0, 1}, {15.5f, 20.5f, 0, 1, 1, 0, 0, 1}, {15.5f, 10.5f, 0, 1, 0, 0, 0, 1}});
  draw.primitiveType = 3, draw.count = 3;
  ASSERT_TRUE(Run()) << executor.Fault();
  EXPECT_EQ(check({{3, 20.5f, 15.5f, 20.5f}, {15.5f, 10.5f, 15.5f, 20.5f}}), 0) << "line strip";
  Ctx(0x280, 0);
}

// Multisampling: a linear target keeps each sample in a plane of its own after the last. A sample
// is covered when its place (the centre plus the offset the location registers hold, in 1/16
// pixel) lies in the triangle, or, with per-sample coverage off, when the centre does; the sample
// mask then keeps the samples it names. The reference tests every sample's place itself.
TEST_F(DrawTest, MultisamplingCoversEachSampleThroughTheSampleMask) {
  using Places = std::vector<std::array<int, 2>>;
  const Places two = {{-4, 4}, {4, -4}}, four = {{-6, -2}, {-2, 6}, {2, -6}, {6, 2}},
               eight = {{-2, -8}, {-6, -6}, {6, -4}, {0, -2}, {4, 0}, {-8, 2}, {-4, 4}, {2, 6}};
  // The per-pixel form's four-sample places, pixel by pixel of the quad.
  const Places quad[4] = {{{-6, 6}, {6, -6}, {-2, -2}, {2, 2}}, {{-6, -6}, {6, 6}, {2, -2}, {-2, 2}},
                          {{6, 6}, {-6, -6}, {-2, 2}, {2, -2}}, {{6, -6}, {-6, 6}, {2, 2}, {-2, -2}}};
  struct Case {
    const char* what;
    ULONG family, kind;
    const Places* places;  // one set for every pixel, or (kind 13) four; the family-6 cases come last
    bool perSample;        // the scan converter's multisample enable
    ULONG mask;            // the sample mask's low byte
  };
  const Case cases[] = {
      {"one sample", 8, 12, nullptr, false, 0xFF},
      {"one sample, masked off", 8, 12, nullptr, false, 0xFE},
      {"two samples", 8, 12, &two, true, 0xFF},
      {"four samples", 8, 12, &four, true, 0xFF},
      {"four samples, mask 0x5", 8, 12, &four, true, 0x5},
      {"four samples, coverage at the centre", 8, 12, &four, false, 0xFF},
      {"eight samples", 8, 12, &eight, true, 0xFF},
      {"per-pixel places, four samples, mask 0xE", 8, 13, quad, true, 0xE},
      {"family 6, four samples, mask 0x9", 6, 12, &four, true, 0x9},
      {"family 6, eight samples", 6, 12, &eight, true, 0xFF},
      {"family 6's chip 70, places in configuration registers", 6, 5, &four, true, 0xB},
  };
  const std::vector<V> v = {{1.3f, 1.1f, 0, 1, 1, 0.5f, 0, 1}, {30.2f, 5.7f, 0, 1, 1, 0.5f, 0, 1}, {6.6f, 22.4f, 0, 1, 1, 0.5f, 0, 1}};
  const ULONG colour = 0xFF0080FF;
  auto word = [](const Places& p, ULONG first) {
    ULONG w = 0;
    for (ULONG k = 0; k < 4; ++k) {
      const auto& q = p[(first + k) % p.size()];
      w |= ULONG((q[1] & 0xF) << 4 | (q[0] & 0xF)) << (8 * k);
    }
    return w;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    const ULONG n = c.places ? ULONG(c.places[0].size()) : 1, log2 = std::countr_zero(n);
    const ULONG byteMask = c.mask & ((1u << n) - 1);
    if (c.kind == 13) {
      Ctx(0x2F8, log2 | log2 << 20);
      Ctx(0x30E, byteMask | byteMask << 16);
      for (ULONG p = 0; p < 4; ++p)
        for (ULONG r = 0; r < 4; ++r) Ctx(0x2FE + 4 * p + r, word(c.places[p], 4 * r));
    } else {
      Ctx(0x301, log2);
      Ctx(c.family == 8 ? 0x30F : 0x312, c.mask * 0x01010101u);
      // Family 6 keeps its places in two words; its colour-key registers follow them.
      for (ULONG r = 0; r < (c.family == 8 ? 8u : 2u); ++r)
        Ctx(0x307 + r, c.places && c.kind != 5 ? word(*c.places, 4 * r) : 0);
      // Chip 70's words by sample count: two, four, then eight in two words.
      for (ULONG r = 0; r < 4 && c.kind == 5; ++r) regs.Set(Bank::config, 0x2D0 + r, r == 1 ? word(*c.places, 0) : 0);
    }
    Ctx(c.family == 8 ? 0x292 : 0x293, c.perSample);
    for (ULONG i = 0; i < kW * kH * n; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    DrawExecutor chip(gpuMemory, c.kind);
    if (c.kind == 13 || c.kind == 5) {
      const Programs d(c.kind == 13 ? ShaderEncoding::D : ShaderEncoding::A);
      Put(kVertexProgram, d.vertex.d), Put(kFetchProgram, d.fetch.d), Put(kPixelProgram, d.pixel.d);
      // The first generation's resources are seven words each.
      for (ULONG k = 0; k < 3 && c.kind == 5; ++k) regs.Set(Bank::resource, 160 * 7 + k, regs.Get(Bank::resource, 160 * 8 + k));
    }
    ASSERT_TRUE(chip.Execute(draw, regs)) << chip.Fault();
    ULONG covered = 0, ambiguous = 0;
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x)
        for (ULONG k = 0; k < n; ++k) {
          const Places& places = c.kind == 13 ? c.places[(y & 1) * 2 + (x & 1)] : *c.places;
          const double px = x + 0.5 + (c.places && c.perSample ? places[k][0] / 16.0 : 0);
          const double py = y + 0.5 + (c.places && c.perSample ? places[k][1] / 16.0 : 0);
          bool in = true, near = false;
          for (int e = 0; e < 3; ++e) {
            const V &a = v[(e + 1) % 3], &b = v[(e + 2) % 3];
            const double d = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
            in &= d > 0, near |= std::fabs(d) < 1e-3;
          }
          in &= ((byteMask >> k) & 1) != 0;
          covered += in, ambiguous += near;
          const ULONG got = Word(kTarget + 4 * ((k * kH + y) * kW + x));
          if (near || got == (in ? colour : kBackground)) continue;
          if (bad++ < 3)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << k << ": 0x" << std::hex << got
                          << (in ? ", expected covered" : ", expected untouched");
        }
    EXPECT_LE(std::abs(LONG(chip.Last().samplesPassed) - LONG(covered)), LONG(ambiguous));
    if (c.kind == 13 || c.kind == 5) {
      const Programs back;
      Put(kVertexProgram, back.vertex.d), Put(kFetchProgram, back.fetch.d), Put(kPixelProgram, back.pixel.d);
    }
  }
  // The per-pixel form storing fewer samples than it covers needs the fragment words, which the
  // model does not keep.
  RegisterFile compressed(8);
  compressed.Set(Bank::context, 0x2F8, 2 | 1u << 20);
  DrawExecutor chip(gpuMemory, 13);
  EXPECT_FALSE(chip.Execute(draw, compressed));
  EXPECT_NE(chip.Fault().find("2 stored samples of 4 covered"), std::string::npos) << chip.Fault();
}

// Where the inputs are interpolated under multisampling: at the pixel centre; for an input whose
// control has bit 10 (centroid), in a pixel the triangle covers in part, at its first covered sample
// in the centroid order (nearest the centre first, or target 13's priority words at 0x2F5); with
// per-sample shading (0x293 bit 16) once for each sample, at its place. The colour runs steeply across
// the triangle, so a sample a fraction of a pixel off shows; the reference interpolates each written
// sample's colour at the place the rule gives, and a centre outside the triangle extrapolates.
TEST_F(DrawTest, CentroidAndPerSampleInputsAreInterpolatedWhereTheirSamplesLie) {
  using Places = std::vector<std::array<int, 2>>;
  // Distances from the centre: samples 1, 3, 0, 2 nearest first.
  const Places four = {{-6, -2}, {-2, 3}, {2, -6}, {5, 2}};
  const Places quad[4] = {{{-6, 6}, {6, -6}, {-2, -2}, {2, 2}}, {{-6, -6}, {6, 6}, {2, -2}, {-2, 2}},
                          {{6, 6}, {-6, -6}, {-2, 2}, {2, -2}}, {{6, -6}, {-6, 6}, {2, 2}, {-2, -2}}};
  enum Where { kCentre, kCentroid, kSample };
  struct Case {
    const char* what;
    ULONG kind;
    const Places* places;
    ULONG control;  // input 0's control: semantic 5, bit 10 centroid
    bool perSample;
    Where where;
    std::vector<ULONG> order = {};  // the centroid order the reference follows
    ULONG mask = 0xF;
  };
  const Case cases[] = {
      {"centre", 12, &four, 5, false, kCentre},
      {"centroid", 12, &four, 5 | 1u << 10, false, kCentroid, {1, 3, 0, 2}},
      {"centroid, the sample mask leaves the order alone", 12, &four, 5 | 1u << 10, false, kCentroid, {1, 3, 0, 2}, 0x6},
      {"per-sample shading", 12, &four, 5, true, kSample},
      {"per-sample shading outranks the centroid", 12, &four, 5 | 1u << 10, true, kSample},
      {"target 13: the centroid priority words", 13, quad, 5 | 1u << 10, false, kCentroid, {3, 0, 2, 1}},
  };
  const std::vector<V> v = {{1.3f, 1.1f, 0, 1, 0, 0, 0, 1}, {30.2f, 5.7f, 0, 1, 1, 0.2f, 0, 1}, {6.6f, 22.4f, 0, 1, 0.3f, 1, 0, 1}};
  auto word = [](const Places& p, ULONG first) {
    ULONG w = 0;
    for (ULONG k = 0; k < 4; ++k) w |= ULONG((p[(first + k) % 4][1] & 0xF) << 4 | (p[(first + k) % 4][0] & 0xF)) << (8 * k);
    return w;
  };
  // The colour is steep in x and y: scale the channels so a sixteenth of a pixel is about one step.
  std::vector<V> steep = v;
  for (V& p : steep) p.r *= 8, p.g *= 8;
  Ctx(0x187, 0x05050505);  // parameter export 0 carries semantic 5
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG n = 4;
    if (c.kind == 13) {
      Ctx(0x2F8, 2 | 2 << 20);
      Ctx(0x30E, c.mask | c.mask << 16);
      for (ULONG p = 0; p < 4; ++p)
        for (ULONG r = 0; r < 4; ++r) Ctx(0x2FE + 4 * p + r, word(c.places[p], 4 * r));
      Ctx(0x2F5, 0x12031203), Ctx(0x2F6, 0x12031203);  // the order 3, 0, 2, 1
    } else {
      Ctx(0x301, 2);
      Ctx(0x30F, c.mask * 0x01010101u);
      for (ULONG r = 0; r < 8; ++r) Ctx(0x307 + r, word(*c.places, 4 * r));
    }
    Ctx(0x292, 1), Ctx(0x293, c.perSample ? 1u << 16 : 0);
    const Programs programs(c.kind == 13 ? ShaderEncoding::D : ShaderEncoding::C);
    Put(kVertexProgram, programs.vertex.d), Put(kFetchProgram, programs.fetch.d), Put(kPixelProgram, programs.pixel.d);
    Ctx(0x210, ULONG((kMemory + kPixelProgram) >> 8));
    Ctx(0x191, c.control);  // written after the program's start, so it holds for it
    for (ULONG i = 0; i < kW * kH * n; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(steep);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    DrawExecutor chip(gpuMemory, c.kind);
    ASSERT_TRUE(chip.Execute(draw, regs)) << chip.Fault();
    const double area = (v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y);
    // Weights at (px, py), and whether the place lies inside (near: within rounding of an edge).
    auto at = [&](double px, double py, double b[3], bool* near) {
      bool in = true;
      for (int e = 0; e < 3; ++e) {
        const V &a = v[(e + 1) % 3], &q = v[(e + 2) % 3];
        b[e] = ((q.x - a.x) * (py - a.y) - (q.y - a.y) * (px - a.x)) / area;
        in &= b[e] > 0, *near |= std::fabs(b[e] * area) < 1e-3;
      }
      return in;
    };
    ULONG partial = 0;
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const Places& places = c.kind == 13 ? c.places[(y & 1) * 2 + (x & 1)] : *c.places;
        bool near = false, in[4];
        ULONG covered = 0;
        double b[3];
        for (ULONG k = 0; k < n; ++k) {
          in[k] = at(x + 0.5 + places[k][0] / 16.0, y + 0.5 + places[k][1] / 16.0, b, &near);
          covered |= ULONG(in[k]) << k;
        }
        if (near) continue;
        partial += covered && covered != 0xF;
        for (ULONG k = 0; k < n; ++k) {
          const bool written = in[k] && ((c.mask >> k) & 1);
          double px = x + 0.5, py = y + 0.5;
          if (c.where == kSample) px += places[k][0] / 16.0, py += places[k][1] / 16.0;
          if (c.where == kCentroid && covered != 0xF)
            for (ULONG j : c.order)
              if (in[j]) {
                px += places[j][0] / 16.0, py += places[j][1] / 16.0;
                break;
              }
          bool unused = false;
          at(px, py, b, &unused);
          double col[4] = {};
          for (int e = 0; e < 3; ++e)
            for (int ch = 0; ch < 4; ++ch) col[ch] += b[e] * (&steep[e].r)[ch];
          const ULONG want = written ? Reference::Pack(col) : kBackground;
          const ULONG got = Word(kTarget + 4 * ((k * kH + y) * kW + x));
          if (!Close(got, want) && bad++ < 3)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << k << ": 0x" << std::hex << got << " against 0x"
                          << want;
        }
      }
    EXPECT_GT(partial, 20u) << "the edges' pixels are what the cases tell apart";
  }
  Ctx(0x187, 0), Ctx(0x191, 0), Ctx(0x292, 0), Ctx(0x293, 0), Ctx(0x301, 0), Ctx(0x2F8, 0), Ctx(0x30E, 0);
  const Programs back;
  Put(kVertexProgram, back.vertex.d), Put(kFetchProgram, back.fetch.d), Put(kPixelProgram, back.pixel.d);
}

// Per-sample depth: the depth is carried from the centre to each sample's place along the
// triangle's slopes, so where a steep rectangle crosses a flat one the samples of one pixel go
// either way. The rectangle's depth runs from 0 at x 0 to 1 at x 32 against a start of 0.5.
TEST_F(DrawTest, EachSampleTestsItsOwnDepth) {
  constexpr ULONG kDepth = 0x20000;
  const std::array<std::array<int, 2>, 4> places = {{{-6, -2}, {-2, 6}, {2, -6}, {6, 2}}};
  ULONG w = 0;
  for (ULONG k = 0; k < 4; ++k) w |= ULONG((places[k][1] & 0xF) << 4 | (places[k][0] & 0xF)) << (8 * k);
  Ctx(0x301, 2), Ctx(0x292, 1), Ctx(0x30F, 0xFFFFFFFF), Ctx(0x307, w);
  // A linear 32-bit float depth target of four sample planes, every sample at 0.5; less passes.
  Ctx(0x200, 2 | 4 | 1 << 4), Ctx(0x010, 3 | 1u << 4), Ctx(0x014, ULONG((kMemory + kDepth) >> 8));
  Ctx(0x016, (kW / 8 - 1) | (kH / 8 - 1) << 11);
  for (ULONG i = 0; i < kW * kH * 4; ++i) Word(kDepth + 4 * i) = Fl(0.5f), Word(kTarget + 4 * i) = kBackground;
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {kW, 0, 1, 1, 1, 1, 1, 1}, {kW, kH, 1, 1, 1, 1, 1, 1}, {0, kH, 0, 1, 1, 1, 1, 1}});
  draw.primitiveType = 17, draw.count = 4;
  ASSERT_TRUE(Run()) << executor.Fault();
  ULONG passed = 0;
  int bad = 0;
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x)
      for (ULONG k = 0; k < 4; ++k) {
        const double z = (x + 0.5 + places[k][0] / 16.0) / kW;
        const bool through = z < 0.5;
        passed += through;
        const ULONG i = (k * kH + y) * kW + x;
        const ULONG got = Word(kTarget + 4 * i);
        float depth;
        std::memcpy(&depth, &bytes[kDepth + 4 * i], 4);
        if (got == (through ? 0xFFFFFFFFu : kBackground) && std::fabs(depth - (through ? z : 0.5)) < 1e-5) continue;
        if (bad++ < 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << k << ": colour 0x" << std::hex << got
                        << std::dec << ", depth " << depth << (through ? ", expected through" : ", expected held");
      }
  EXPECT_EQ(executor.Last().samplesPassed, passed);
  EXPECT_EQ(passed % 4, 0u) << "the pixels at x 15 split their samples";
  for (ULONG r : {0x200u, 0x010u, 0x014u, 0x016u, 0x301u, 0x292u}) Ctx(r, 0);
}

// Point sprites: with the interpolation control's bit 1, a pixel input whose control word (0x191 +
// i) has bit 17 takes the sprite coordinate, (0, 0) at the square's top-left corner to (1, 1) at its
// bottom-right, in x and y (z 0, w 1); any other point keeps its vertex's colour, which the input's
// control names. The pixel program shows input 0 as the colour.
TEST_F(DrawTest, PointSpritesRunTheirCoordinateAcrossTheSquare) {
  struct Case {
    const char* what;
    ULONG family;
    bool sprites;   // interpolation control bit 1
    ULONG control;  // input 0's control word
    bool flat = false;
  };
  const Case cases[] = {
      {"sprite coordinate", 8, true, 1u << 17 | 5},
      {"sprite coordinate under flat shading", 8, true, 1u << 17 | 5, true},
      {"sprites off", 8, false, 1u << 17 | 5},
      {"an input that asks for no coordinate", 8, true, 5},
      {"family 6, sprite coordinate", 6, true, 1u << 17 | 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    Ctx(0x1B5, (c.sprites ? 2 : 0) | c.flat);
    Ctx(0x191, c.control);
    Ctx(c.family == 6 ? 0x185 : 0x187, 0x05050505);  // the colour's export carries the input's id
    Ctx(0x280, 64 | 64 << 16);  // half size 4: the square from (8, 6) to (16, 14)
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices({{12, 10, 0, 1, 0.2f, 0.4f, 0.6f, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 1, draw.count = 1;
    ASSERT_TRUE(Run()) << executor.Fault();
    const bool sprite = c.sprites && (c.control >> 17 & 1);
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const bool in = x >= 8 && x < 16 && y >= 6 && y < 14;
        const double st[4] = {(x + 0.5 - 8) / 8, (y + 0.5 - 6) / 8, 0, 1}, flat[4] = {0.2, 0.4, 0.6, 1};
        const ULONG want = !in ? kBackground : Reference::Pack(sprite ? st : flat);
        if (!Close(Pixel(x, y), want) && bad++ < 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): 0x" << std::hex << Pixel(x, y) << " against 0x" << want;
      }
  }
  Ctx(0x1B5, 0), Ctx(0x191, 0), Ctx(0x280, 0);
}

// The point size from the vertex: with bit 16 of the vertex output control (0x207) each point is the
// square of the size its vertex exported (the x of the position export at array base 61; here the
// vertex's alpha), its half kept within the point limits (0x281: half minimum in the low half, half
// maximum in the high one, 12.4); without it every point takes the point size register's halves.
// The reference draws each point's square from the sizes it was given.
TEST_F(DrawTest, PointsTakeTheSizeTheirVertexExports) {
  Image vertex(ShaderEncoding::C, 8);
  vertex.Cf(0, 19);
  vertex.Export(1, OpsOf(vertex.enc).exportOp, 1, 60, 1);
  vertex.Export(2, OpsOf(vertex.enc).exportOp, 1, 61, 2, {3, 3, 3, 3});
  vertex.FinalExport(3, 2, 0, 2);
  Put(kVertexProgram, vertex.d);
  struct Case {
    const char* what;
    ULONG family;
    ULONG output;           // the vertex output control
    float minHalf, maxHalf;  // the point limits
    float half[3];           // each point's half size as the reference draws it
  };
  // The vertices' sizes: 6, 3 and 10 pixels; the register's half size is 2.
  const Case cases[] = {
      {"the register's size, the vertices' ignored", 8, 0, 0, 256, {2, 2, 2}},
      {"each vertex's own size", 8, 0x210000, 0, 256, {3, 1.5f, 5}},
      {"the limits raise and lower the halves", 8, 0x210000, 2, 3.5f, {3, 2, 3.5f}},
      {"family 6: each vertex's own size", 6, 0x1210000, 0, 256, {3, 1.5f, 5}},
  };
  const std::vector<V> v = {{5.3f, 5.2f, 0, 1, 1, 0, 0, 6}, {14.6f, 4.7f, 0, 1, 0, 1, 0, 3},
                            {24.2f, 14.4f, 0, 1, 0, 0, 1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    Ctx(0x207, c.output);
    Ctx(0x280, 32 | 32 << 16);
    Ctx(0x281, ULONG(c.minHalf * 16) | ULONG(c.maxHalf * 16) << 16);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 1, draw.count = 3;
    ASSERT_TRUE(Run()) << executor.Fault();
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        ULONG want = kBackground;
        for (int k = 0; k < 3; ++k) {
          const double h = c.half[k], cx = x + 0.5, cy = y + 0.5;
          if (cx >= v[k].x - h && cx < v[k].x + h && cy >= v[k].y - h && cy < v[k].y + h) {
            const double col[4] = {v[k].r, v[k].g, v[k].b, v[k].a};
            want = Reference::Pack(col);
          }
        }
        if (!Close(Pixel(x, y), want) && bad++ < 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): 0x" << std::hex << Pixel(x, y) << " against 0x" << want;
      }
  }
  Ctx(0x207, 0), Ctx(0x280, 0), Ctx(0x281, 0);
  Put(kVertexProgram, Programs().vertex.d);
}

// Pixel inputs follow their controls: the vertex program exports the colour as parameter 0 and its
// blue-green-red-alpha turn as parameter 1; the pixel program takes red and green from input 0 and
// blue and alpha from input 1. Each control's semantic byte names the export whose output id holds
// it; one that no export carries gives the input the control's default value, whatever export k
// the input's number names. The reference shades each triangle with the colour the routing makes of
// its vertices' colours.
TEST_F(DrawTest, PixelInputsTakeTheExportTheirControlNames) {
  Image vertex(ShaderEncoding::C, 8), pixel(ShaderEncoding::C, 40);
  vertex.Cf(0, 19);
  vertex.Export(1, OpsOf(vertex.enc).exportOp, 1, 60, 1);
  vertex.Export(2, OpsOf(vertex.enc).exportOp, 2, 0, 2);
  vertex.Export(3, OpsOf(vertex.enc).exportDone, 2, 1, 2, {2, 1, 0, 3}, 0, true);
  Put(kVertexProgram, vertex.d);
  pixel.CfAlu(0, 32, 4);
  pixel.FinalExport(1, 0, 0, 2);
  for (ULONG c = 0; c < 4; ++c) pixel.Alu2(32 + c, 25, 2, c, R(c < 2 ? 0 : 1, c));  // mov
  Put(kPixelProgram, pixel.d);
  const std::vector<V> v = {{2, 2, 0, 1, 0.9f, 0.2f, 0.1f, 1}, {30, 4, 0, 1, 0.1f, 0.8f, 0.7f, 0.6f},
                            {6, 22, 0, 1, 0.3f, 0.5f, 0.95f, 0.2f}};
  constexpr ULONG kColour = 0x0A0A0A0A, kTexCoord = 0x05050505;
  struct Case {
    const char* what;
    ULONG family;
    ULONG control0, control1;    // the controls of inputs 0 and 1
    const char* from0;           // each input's channels, by the vertex colour's: r g b a, 0 or 1
    const char* from1;
  };
  // The output ids: the colour on export 0, a texture coordinate on export 1.
  const Case cases[] = {
      {"inputs in the other order", 8, 0x05, 0x0A, "bgra", "rgba"},
      {"inputs in the exports' order", 8, 0x0A, 0x05, "rgba", "bgra"},
      {"an input no export carries takes its default", 8, 0x05, 0x3F | 2u << 8, "bgra", "1110"},
      {"an unused input takes its default", 8, 0x0A, 254 | 1u << 8, "rgba", "0001"},
      {"family 6, inputs in the other order", 6, 0x05, 0x0A, "bgra", "rgba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family == 6 && regs.Family() != 6) UseFamily6();
    const ULONG ids = c.family == 6 ? 0x185 : 0x187;
    Ctx(ids, kColour), Ctx(ids + 1, kTexCoord);
    Ctx(0x191, c.control0), Ctx(0x192, c.control1);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    ASSERT_TRUE(Run()) << executor.Fault();
    auto channel = [](const V& x, char k) {
      return k == 'r' ? x.r : k == 'g' ? x.g : k == 'b' ? x.b : k == 'a' ? x.a : k == '1' ? 1.0f : 0.0f;
    };
    Reference ref;
    Reference::Win w[3];
    for (int k = 0; k < 3; ++k) {
      const V routed{v[k].x, v[k].y, v[k].z, v[k].w, channel(v[k], c.from0[0]), channel(v[k], c.from0[1]),
                     channel(v[k], c.from1[2]), channel(v[k], c.from1[3])};
      w[k] = Reference::ToWindow(routed, false, kNoScale, kNoOffset);
    }
    ref.Triangle(w[0], w[1], w[2]);
    EXPECT_TRUE(Matches(*this, ref));
  }
  // An export whose components carry different ids would feed an input from part of it.
  Ctx(0x185, 0x0A0A0505);
  Ctx(0x191, 0x05);
  EXPECT_FALSE(Run());
  EXPECT_NE(executor.Fault().find("part of an export"), std::string::npos) << executor.Fault();
  Ctx(0x191, 0), Ctx(0x192, 0);
}

// The line control's last-pixel bit (10; register 0x300 on both families) draws the pixel whose
// centre a line ends on, its colour run on to the end's own; without it that pixel is the next
// line's. Lines through pixel centres, red rising from 0 to 1 along each.
TEST_F(DrawTest, TheLastPixelBitDrawsTheEndPixel) {
  struct Segment {
    float x0, y0, x1, y1;
  };
  const Segment segments[] = {{2.5f, 5.5f, 12.5f, 5.5f}, {27.5f, 3.5f, 27.5f, 15.5f}, {2.5f, 8.5f, 12.5f, 18.5f},
                              {20.5f, 20.5f, 14.5f, 20.5f}};
  for (ULONG family : {8u, 6u}) {
    if (family == 6) UseFamily6();
    for (bool last : {false, true}) {
      SCOPED_TRACE(std::string(family == 6 ? "family 6, " : "") + (last ? "last pixel" : "no last pixel"));
      Ctx(0x300, last ? 1u << 10 : 0);
      std::vector<V> list;
      for (const Segment& g : segments)
        list.push_back({g.x0, g.y0, 0, 1, 0, 0, 0, 1}), list.push_back({g.x1, g.y1, 0, 1, 1, 0, 0, 1});
      for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
      Vertices(list);
      draw = DrawRecord{};
      draw.opcode = 0x2D, draw.primitiveType = 2, draw.count = ULONG(list.size());
      ASSERT_TRUE(Run()) << executor.Fault();
      for (const Segment& g : segments) {
        const double dx = g.x1 - g.x0, dy = g.y1 - g.y0, steps = std::max(std::fabs(dx), std::fabs(dy));
        // Every pixel centre along the line but the first, which its start edge decides.
        for (int k = 1; k <= int(steps); ++k) {
          const ULONG x = ULONG(g.x0 + dx * k / steps), y = ULONG(g.y0 + dy * k / steps);
          const bool end = k == int(steps);
          const ULONG want = end && !last ? kBackground : 0xFF000000u | ULONG(std::lround(k / steps * 255));
          EXPECT_TRUE(Close(Pixel(x, y), want)) << "pixel (" << x << ", " << y << "): 0x" << std::hex << Pixel(x, y)
                                                << " against 0x" << want;
        }
        // Past the end nothing is drawn.
        const LONG px = LONG(std::floor(g.x1 + dx / steps)), py = LONG(std::floor(g.y1 + dy / steps));
        if (px >= 0 && py >= 0 && px < LONG(kW) && py < LONG(kH)) {
          EXPECT_EQ(Pixel(px, py), kBackground) << px << ", " << py;
        }
      }
      // A strip turning upwards draws the pixel at the turn: the second segment's start, red 1 at
      // the vertex they share.
      for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
      Vertices({{3.5f, 12.5f, 0, 1, 0, 0, 0, 1}, {10.5f, 12.5f, 0, 1, 1, 0, 0, 1}, {10.5f, 2.5f, 0, 1, 0, 0, 0, 1}});
      draw.primitiveType = 3, draw.count = 3;
      ASSERT_TRUE(Run()) << executor.Fault();
      EXPECT_TRUE(Close(Pixel(10, 12), 0xFF0000FFu)) << std::hex << Pixel(10, 12);
      EXPECT_TRUE(Close(Pixel(9, 12), 0xFF000000u | ULONG(std::lround(6.0 / 7 * 255)))) << std::hex << Pixel(9, 12);
    }
  }
}

// Expanded (anti-aliased) lines, line-control bit 9, which the layers force on while multisampling:
// the line's rectangle one pixel wide, each sample covered where its place falls inside it (from
// the start edge on, short of the end one), its colour interpolated at the centre along the line.
// At one sample that is the ordinary line.
TEST_F(DrawTest, ExpandedLinesCoverTheSamplesInsideTheirRectangle) {
  using Places = std::vector<std::array<int, 2>>;
  const Places one = {{0, 0}}, four = {{-6, -2}, {-2, 6}, {2, -6}, {6, 2}};
  struct Case {
    const char* what;
    ULONG line;  // the line control
    const Places* places;
  };
  const Case cases[] = {
      {"ordinary line", 0, &one},
      {"expanded line, one sample", 1u << 9, &one},
      {"expanded line, four samples", 1u << 9, &four},
  };
  const V a = {3.2f, 4.7f, 0, 1, 0, 0, 0, 1}, b = {28.9f, 17.3f, 0, 1, 1, 0, 0, 1};
  const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy), ux = dx / length, uy = dy / length;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG n = ULONG(c.places->size());
    ULONG w = 0;
    for (ULONG k = 0; k < 4; ++k)
      w |= ULONG(((*c.places)[k % n][1] & 0xF) << 4 | ((*c.places)[k % n][0] & 0xF)) << (8 * k);
    Ctx(0x300, c.line), Ctx(0x301, std::countr_zero(n)), Ctx(0x292, n > 1), Ctx(0x307, w);
    for (ULONG i = 0; i < kW * kH * n; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices({a, b});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 2, draw.count = 2;
    ASSERT_TRUE(Run()) << executor.Fault();
    ULONG covered = 0;
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const double red = ((x + 0.5 - a.x) * ux + (y + 0.5 - a.y) * uy) / length;
        for (ULONG k = 0; k < n; ++k) {
          const double px = x + 0.5 + (*c.places)[k][0] / 16.0 - a.x, py = y + 0.5 + (*c.places)[k][1] / 16.0 - a.y;
          const double along = px * ux + py * uy, across = -px * uy + py * ux;
          const double edges[] = {along, along - length, across - 0.5, across + 0.5};
          if (std::any_of(std::begin(edges), std::end(edges), [](double e) { return std::fabs(e) < 1e-2; })) continue;
          const bool in = along > 0 && along < length && std::fabs(across) < 0.5;
          covered += in;
          const double col[4] = {red, 0, 0, 1};
          const ULONG want = in ? Reference::Pack(col) : kBackground;
          const ULONG got = Word(kTarget + 4 * ((k * kH + y) * kW + x));
          if (!Close(got, want) && bad++ < 3)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") sample " << k << ": 0x" << std::hex << got << " against 0x"
                          << want;
        }
      }
    EXPECT_GT(covered, 20u * n);
  }
  for (ULONG r : {0x300u, 0x301u, 0x292u, 0x307u}) Ctx(r, 0);
}

// The component swap and the write mask decide which bytes a colour reaches.
TEST_F(DrawTest, SwapAndWriteMaskPlaceTheChannels) {
  Vertices({{0, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {8, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {8, 8, 0, 1, 1, 0.2f, 0.4f, 0.6f},
            {0, 8, 0, 1, 1, 0.2f, 0.4f, 0.6f}});
  struct Case {
    ULONG swap, mask, expected;
  };
  // red 0xFF, green 0x33, blue 0x66, alpha 0x99 over 0x11223344.
  const Case cases[] = {{0, 0xF, 0x996633FF}, {1, 0xF, 0x99FF3366}, {0, 0x5, 0x116633FF}, {1, 0x8, 0x99223344}};
  for (const Case& c : cases) {
    Word(kTarget) = kBackground;
    Ctx(0x31C, 26 << 2 | 1 << 8 | c.swap << 15 | kRound8);
    Ctx(0x8E, c.mask);
    draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    EXPECT_EQ(Pixel(0, 0), c.expected) << "swap " << c.swap << " mask " << c.mask;
  }
}

// The 16-bit normalised targets: fields 5-6-5 (format 8), 5-5-5-1 (10), 4-4-4-4 (11) and 1-5-5-5
// (12) from the lowest bit, each channel rounded to its width; the swap exchanges which fields the
// channels take, by the format's field count (three fields, code 2: red and blue; four, code 1:
// red and blue, code 3: alpha into the lowest field and the colour above it). The expected
// elements are worked out here from the colour (1, 0.2, 0.4, 0.6) over 0x1234; on both families.
TEST_F(DrawTest, NormalisedTargetsPlaceEachChannelInItsField) {
  struct Case {
    const char* what;
    ULONG format, swap, mask;
    bool blend;  // source alpha over the element
    ULONG expected;
  };
  const Case cases[] = {
      // red 31, green 13, blue 12
      {"5-6-5", 8, 0, 0xF, false, 31 | 13 << 5 | 12 << 11},
      {"5-6-5, red and blue exchanged", 8, 2, 0xF, false, 12 | 13 << 5 | 31 << 11},
      // green kept from 0x1234: field 1 holds 17
      {"5-6-5, red and blue written", 8, 2, 0x5, false, 12 | 17 << 5 | 31 << 11},
      // red 0.6 + 0.4 x 2/31, green 0.12 + 0.4 x 17/63, blue 0.24 + 0.4 x 20/31
      {"5-6-5, blended", 8, 2, 0xF, true, 15 | 14 << 5 | 19 << 11},
      // red 31, green 6, blue 12, alpha 1
      {"5-5-5-1, red and blue exchanged", 10, 1, 0xF, false, 12 | 6 << 5 | 31 << 10 | 1u << 15},
      // red 15, green 3, blue 6, alpha 9
      {"4-4-4-4, red and blue exchanged", 11, 1, 0xF, false, 6 | 3 << 4 | 15 << 8 | 9 << 12},
      {"4-4-4-4, alpha alone", 11, 1, 0x8, false, (0x1234 & 0x0FFF) | 9 << 12},
      {"1-5-5-5, alpha lowest", 12, 3, 0xF, false, 1 | 31 << 1 | 6 << 6 | 12 << 11},
      // A depth buffer as colour: one 16-bit field (red 1), and 24_8 (red 1, green 0.2 x 255 = 51).
      {"16", 5, 0, 0xF, false, 0xFFFF},
      {"24-8", 17, 0, 0xF, false, 0xFFFFFF | 51u << 24},
      {"24-8, the 8-bit field alone", 17, 0, 0x2, false, 0x341234 | 51u << 24},
  };
  for (ULONG family : {8u, 6u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    if (family == 6) UseFamily6();
    Vertices({{0, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {8, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {8, 2, 0, 1, 1, 0.2f, 0.4f, 0.6f},
              {0, 2, 0, 1, 1, 0.2f, 0.4f, 0.6f}});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      for (ULONG i = 0; i < kW * kH / 2; ++i) Word(kTarget + 4 * i) = 0x12341234;
      if (family == 8) Ctx(0x31C, c.format << 2 | 1 << 8 | c.swap << 15 | kRound8);
      else Ctx(0x028, c.format << 2 | 1 << 8 | c.swap << 16);
      Ctx(0x8E, c.mask);
      // Family 8 enables blending in the target's blend word, family 6 in the colour control.
      Ctx(0x1E0, c.blend ? (family == 8 ? 1u << 30 : 0) | 5 << 8 | 4 : 0);
      if (family == 6) Ctx(0x202, c.blend ? 0xFF00 : 0);
      draw.primitiveType = 17, draw.count = 4;
      ASSERT_TRUE(Run()) << executor.Fault();
      // Elements of 2 bytes (24_8: 4), rows of kW elements; the rectangle covers 8 x 2 of them.
      const ULONG n = c.format == 17 ? 4 : 2;
      for (ULONG y = 0; y < 3; ++y)
        for (ULONG x = 0; x < 10; ++x) {
          ULONG e = 0;
          std::memcpy(&e, &bytes[kTarget + n * (y * kW + x)], n);
          EXPECT_EQ(e, x < 8 && y < 2 ? c.expected : n == 4 ? 0x12341234u : 0x1234u)
              << "element (" << x << ", " << y << ")";
        }
    }
    Ctx(0x1E0, 0);
  }
}

// Family 8's round-mode bit: set, each normalised field is rounded to nearest; clear, truncated.
// Green and blue 0.5004 lie past the middle of a step of every width (127.6 of 8 bits, 31.5 of 6,
// 15.5 of 5), so the two ways differ by one in each; red and alpha 1 are the top either way.
TEST_F(DrawTest, TheRoundModeBitRoundsOrTruncatesEachField) {
  struct Case {
    const char* what;
    ULONG format, round, bytes, expected;
  };
  const Case cases[] = {
      {"5-6-5, rounded", 8, kRound8, 2, 31 | 32 << 5 | 16 << 11},
      {"5-6-5, truncated", 8, 0, 2, 31 | 31 << 5 | 15 << 11},
      {"8_8_8_8, rounded", 26, kRound8, 4, 0xFFu | 128 << 8 | 128 << 16 | 0xFFu << 24},
      {"8_8_8_8, truncated", 26, 0, 4, 0xFFu | 127 << 8 | 127 << 16 | 0xFFu << 24},
  };
  const float g = 0.5004f;
  Vertices({{0, 0, 0, 1, 1, g, g, 1}, {8, 0, 0, 1, 1, g, g, 1}, {8, 2, 0, 1, 1, g, g, 1}, {0, 2, 0, 1, 1, g, g, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    Ctx(0x31C, c.format << 2 | 1 << 8 | c.round);
    draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    ULONG e = 0;
    std::memcpy(&e, &bytes[kTarget + c.bytes * 3], c.bytes);
    EXPECT_EQ(e, c.expected) << std::hex << e;
  }
}

// A linear-general target (array mode 0) starts the view word's low byte past its base word's
// 256-byte unit, as a buffer pass places a row that begins at an element offset.
TEST_F(DrawTest, ALinearGeneralTargetStartsAtItsViewWordsByteOffset) {
  for (ULONG family : {8u, 6u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    if (family == 6) UseFamily6();
    for (ULONG i = 0; i < 16; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices({{0, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {4, 0, 0, 1, 1, 0.2f, 0.4f, 0.6f}, {4, 1, 0, 1, 1, 0.2f, 0.4f, 0.6f},
              {0, 1, 0, 1, 1, 0.2f, 0.4f, 0.6f}});
    Ctx(family == 8 ? 0x31C : 0x028, 26 << 2);  // array mode 0
    Ctx(family == 8 ? 0x31B : 0x020, 0xFFE000 | 10 * 4);
    draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    for (ULONG i = 0; i < 16; ++i)
      EXPECT_EQ(Word(kTarget + 4 * i), i >= 10 && i < 14 ? 0x996633FFu : kBackground) << "element " << i;
  }
}

// Tiled colour targets: every pixel the draw writes lies where the surface layout places it for
// the array mode, the attribute word's tile parameters, the base word's swizzle and the board's
// tiling; the reference's picture is read back through the layout, the rows below it stay clear.
TEST_F(DrawTest, TiledTargetsPlaceEachPixelThroughTheSurfaceLayout) {
  constexpr ULONG kSide = 32;  // whole macro tiles of every case
  TilingConfig twoPipes;
  twoPipes.pipes = 2;
  struct Case {
    const char* what;
    ULONG mode;
    TilingConfig tiling;
    ULONG attribute;  // split code 5-8, banks 10-11, bank width 13-14, non-displayable order bit 4
    ULONG pipeSwizzle, bankSwizzle;
  };
  const ULONG split2k = 5u << 5, banks4 = 1u << 10, bankWidth2 = 1u << 13;
  const Case cases[] = {
      {"1D thin, displayable order", 2, {}, 0, 0, 0},
      {"1D thin, non-displayable order", 2, {}, 1u << 4, 0, 0},
      {"2D thin, one pipe, four banks", 4, {}, split2k | banks4, 0, 0},
      {"2D thin, two pipes, bank width 2", 4, twoPipes, split2k | banks4 | bankWidth2, 0, 0},
      {"2D thin, two pipes, swizzled", 4, twoPipes, split2k | banks4 | 1u << 4, 1, 2},
  };
  const std::vector<V> v = {{1, 1, 0, 1, 1, 0, 0, 1}, {31, 4, 0, 1, 0, 1, 0, 1}, {6, 23, 0, 1, 0, 0, 1, 1}};
  Reference ref;
  ref.Triangle(Reference::ToWindow(v[0], false, kNoScale, kNoOffset), Reference::ToWindow(v[1], false, kNoScale, kNoOffset),
               Reference::ToWindow(v[2], false, kNoScale, kNoOffset));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SurfaceDesc desc;
    desc.family = 8, desc.tileMode = c.mode, desc.bitsPerElement = 32, desc.pitch = desc.height = kSide;
    desc.microTileType = (c.attribute >> 4) & 1, desc.tileBanks = 4, desc.bankWidth = (c.attribute & bankWidth2) ? 2 : 1;
    desc.pipeSwizzle = c.pipeSwizzle, desc.bankSwizzle = c.bankSwizzle, desc.tiling = c.tiling;
    // The swizzle in the base word's low bits: pipe first, then bank (256-byte interleave).
    const ULONG swizzle = c.mode >= 4 ? c.pipeSwizzle + c.tiling.pipes * c.bankSwizzle : 0;
    Ctx(0x318, ULONG((kMemory + kTarget) >> 8) | swizzle);
    Ctx(0x319, kSide / 8 - 1), Ctx(0x31A, kSide * kSide / 64 - 1);
    Ctx(0x31C, 26 << 2 | c.mode << 8 | kRound8), Ctx(0x31D, c.attribute);
    executor.SetTiling(c.tiling);
    for (ULONG i = 0; i < kSide * kSide; ++i) Word(kTarget + 4 * i) = kBackground;
    Vertices(v);
    draw.primitiveType = 4, draw.count = 3;
    ASSERT_TRUE(Run()) << executor.Fault();
    int bad = 0;
    for (ULONG y = 0; y < kSide; ++y)
      for (ULONG x = 0; x < kSide; ++x) {
        ULONGLONG at = 0;
        std::string fault;
        ASSERT_TRUE(ElementOffset(desc, x, y, 0, 0, &at, &fault)) << fault;
        ASSERT_LT(at, ULONGLONG{kSide} * kSide * 4);
        const ULONG got = Word(kTarget + ULONG(at));
        const bool inPicture = y < kH && x < kW;
        const ULONG want = inPicture ? ref.image[y * kW + x] : kBackground;
        if (Close(got, want) || (inPicture && ref.ambiguous[y * kW + x])) continue;
        if (!bad++) ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got << ", expected 0x" << want;
      }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(executor.Last().pixelsWritten, 0u);
  }
}

// Blending: a flat rectangle over the background through each factor, function and the separate
// alpha, against the blend worked out here from the two colours (the constant from 0x105-0x108).
TEST_F(DrawTest, BlendingMixesTheSourceWithTheTarget) {
  const float src[4] = {0.8f, 0.4f, 0.2f, 0.6f}, k[4] = {0.25f, 0.5f, 0.75f, 0.4f};
  float dst[4];
  for (int c = 0; c < 4; ++c) dst[c] = float((kBackground >> (8 * c)) & 0xFF) / 255.0f;
  // Factor codes: 0 zero, 1 one, 2 source colour, 4 source alpha, 5 one minus source alpha, 6
  // destination alpha, 8 destination colour, 10 saturated source alpha, 13 the constant, 14 one
  // minus it, 19 the constant's alpha, 20 one minus that. Functions: 0 add, 1 subtract, 2 min, 3 max, 4 reverse subtract.
  auto factor = [&](ULONG code, int c) -> double {
    switch (code) {
      case 0: return 0;
      case 1: return 1;
      case 2: return src[c];
      case 4: return src[3];
      case 5: return 1 - src[3];
      case 6: return dst[3];
      case 8: return dst[c];
      case 10: return c == 3 ? 1 : std::min(src[3], 1 - dst[3]);
      case 13: return k[c];
      case 19: return k[3];
      case 20: return 1 - k[3];
      default: return 1 - k[c];
    }
  };
  auto combine = [&](ULONG func, int c, ULONG fs, ULONG fd) -> double {
    const double a = src[c] * factor(fs, c), b = dst[c] * factor(fd, c);
    switch (func) {
      case 0: return a + b;
      case 1: return a - b;
      case 2: return std::min<double>(src[c], dst[c]);
      case 3: return std::max<double>(src[c], dst[c]);
      default: return b - a;
    }
  };
  struct Case {
    const char* what;
    ULONG src, func, dst;
    bool separate;
    ULONG alphaSrc, alphaFunc, alphaDst;
  };
  const Case cases[] = {
      {"source alpha over", 4, 0, 5, false, 0, 0, 0},
      {"additive, saturating", 1, 0, 1, false, 0, 0, 0},
      {"subtract", 1, 1, 1, false, 0, 0, 0},
      {"reverse subtract", 2, 4, 8, false, 0, 0, 0},
      {"minimum", 1, 2, 1, false, 0, 0, 0},
      {"maximum", 0, 3, 0, false, 0, 0, 0},
      {"constant and its inverse", 13, 0, 14, false, 0, 0, 0},
      {"the constant's alpha and its inverse", 19, 0, 20, false, 0, 0, 0},
      {"saturated source alpha, destination alpha", 10, 0, 6, false, 0, 0, 0},
      {"separate alpha", 1, 0, 0, true, 0, 0, 1},
  };
  // Family 8 enables blending with bit 30 of each target's blend word, family 6 with bit 8 + i of the
  // colour-control word (its layer writes 0xFF there, and no bit 30).
  for (ULONG family : {8u, 6u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    if (family == 6) UseFamily6(), Ctx(0x202, 0xFF00);
    const ULONG enable = family == 8 ? 1u << 30 : 0;
    for (int c = 0; c < 4; ++c) Ctx(0x105 + c, Fl(k[c]));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<V> v(4, V{0, 0, 0, 1, src[0], src[1], src[2], src[3]});
      v[0].x = 2, v[0].y = 2, v[1].x = 10, v[1].y = 2, v[2].x = 10, v[2].y = 6, v[3].x = 2, v[3].y = 6;
      Vertices(v);
      for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
      Ctx(0x1E0, enable | (c.separate ? 1u << 29 : 0) | c.alphaDst << 24 | c.alphaFunc << 21 | c.alphaSrc << 16 |
                     c.dst << 8 | c.func << 5 | c.src);
      draw.primitiveType = 17, draw.count = 4;
      ASSERT_TRUE(Run()) << executor.Fault();
      ULONG want = 0;
      for (int ch = 0; ch < 4; ++ch) {
        const bool alpha = ch == 3 && c.separate;
        const double r = alpha ? combine(c.alphaFunc, ch, c.alphaSrc, c.alphaDst) : combine(c.func, ch, c.src, c.dst);
        want |= ULONG(std::lround(std::clamp(r, 0.0, 1.0) * 255.0)) << (8 * ch);
      }
      EXPECT_TRUE(Close(Pixel(5, 4), want)) << std::hex << Pixel(5, 4) << " against " << want;
      EXPECT_EQ(Pixel(1, 1), kBackground);
    }
    Ctx(0x1E0, enable | 15);  // the second colour output
    EXPECT_FALSE(Run());
    EXPECT_NE(executor.Fault().find("blend factor 15"), std::string::npos) << executor.Fault();
    // Without its enable the target takes the source as it is.
    Ctx(0x1E0, 4 | 5 << 8);
    if (family == 6) Ctx(0x202, 0);
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    ASSERT_TRUE(Run()) << executor.Fault();
    EXPECT_TRUE(Close(Pixel(5, 4), 0x993366CCu)) << std::hex << Pixel(5, 4);
    Ctx(0x1E0, 0);
  }
}

// The depth and stencil tests against a reference worked out here: two overlapping triangles, the
// first clockwise (front), the second anticlockwise (back), with depths that cross inside the
// overlap, then the first again; over a depth target holding 0.6 and a stencil pattern with both
// ends of its range, every pixel of the colour, depth and stencil is compared. The stencil lies in
// its own plane on family 8 and in the top byte of the depth's word on family 6 (a 24-bit depth in
// the low bits); both families' registers are written as their layers write them.
struct DepthCase {
  const char* what;
  ULONG family, format;  // the family's depth-format code
  ULONG depthFunc;
  bool depthWrite, stencil, twoSided;
  ULONG func, fail, pass, zfail, ref, mask, writeMask;  // the front face
  ULONG backFunc, backFail, backPass, backZfail;
  bool clearBit = false;  // family 8's depth clear bit, the clear value 0.25
};

class DepthTest : public DrawTest {
 public:
  static constexpr ULONG kDepth = 0x20000, kStencil = 0x21000;
  static constexpr float kStart = 0.6f;
  static constexpr ULONG kPattern[4] = {0, 1, 2, 0xFF};  // the stencil's start, in 4 x 4 squares

  // Depth as the format stores it: 16 or 24 bits, or the float's bits.
  static ULONG Quantise(ULONG bits, double z) {
    z = std::clamp(z, 0.0, 1.0);
    if (bits == 32) return Fl(float(z));
    return ULONG(std::lround(z * double((1u << bits) - 1)));
  }
  static ULONG Bits(const DepthCase& c) {
    if (c.family == 8) return c.format == 1 ? 16 : c.format == 2 ? 24 : 32;
    return c.format == 1 ? 16 : c.format == 6 || c.format == 7 ? 32 : 24;
  }
  // Family 6's 24-bit float depth (formats 4 and 5), worked out from the value's binary exponent:
  // exponent + 15 in bits 20-23 over the fraction's next 20 bits, cut short; below 2^-14 the
  // exponent field is 0 and the 24 bits count 2^-34s. 1.0 is the largest value it holds.
  static bool FloatDepth24(const DepthCase& c) { return c.family == 6 && (c.format == 4 || c.format == 5); }
  static ULONG ToFloat24(double z) {
    z = std::clamp(z, 0.0, 1.0);
    if (z >= 1.0) return 15u << 20;
    if (z < std::ldexp(1.0, -14)) return ULONG(std::floor(std::ldexp(z, 34)));
    int e = 0;
    const double f = std::frexp(z, &e);  // z = f x 2^e, f in [0.5, 1)
    return ULONG(e - 1 + 15) << 20 | ULONG(std::floor(std::ldexp(2 * f - 1, 20)));
  }
  static double FromFloat24(ULONG v) {
    const int e = int((v >> 20) & 15);
    const double m = double(v & 0xFFFFF);
    return e ? (1 + std::ldexp(m, -20)) * std::ldexp(1.0, e - 15) : std::ldexp(m, -34);
  }
  // The depth as the case's format stores it, and the value of what it stores.
  static ULONG Store(const DepthCase& c, double z) {
    return FloatDepth24(c) ? ToFloat24(z) : Quantise(Bits(c), z);
  }
  static double Value(const DepthCase& c, ULONG stored) {
    if (FloatDepth24(c)) return FromFloat24(stored);
    const ULONG bits = Bits(c);
    return bits == 32 ? double(Fv(stored)) : stored / double((1u << bits) - 1);
  }

  void SetUp(const DepthCase& c) {
    const ULONG bits = Bits(c), size = bits == 16 ? 2 : 4;
    const bool packed = c.family == 6 && (c.format == 3 || c.format == 5);
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const ULONG i = y * kW + x, stencil = kPattern[(x / 4 + y / 4) & 3];
        ULONG d = Store(c, kStart);
        if (bits == 24) d |= (packed ? stencil : 0) << 24;
        std::memcpy(&bytes[kDepth + i * size], &d, size);
        bytes[kStencil + i] = BYTE(stencil);
      }
    for (ULONG i = 0; i < kW * kH; ++i) Word(kTarget + 4 * i) = kBackground;
    const ULONG control = (c.depthFunc < 8 ? 2u : 0u) | (c.depthWrite ? 4u : 0u) | (c.depthFunc & 7) << 4 |
                          (c.stencil ? 1u : 0u) | (c.twoSided ? 1u << 7 : 0u) | c.func << 8 | c.fail << 11 |
                          c.pass << 14 | c.zfail << 17 | c.backFunc << 20 | c.backFail << 23 | c.backPass << 26 |
                          c.backZfail << 29;
    const ULONG refWord = c.ref | c.mask << 8 | c.writeMask << 16;
    if (c.family == 6) {
      // Family 6's depth target: base 0x003, information 0x004 (format in bits 0-2, array mode
      // from bit 15), size word 0x000.
      UseFamily6();
      Ctx(0x003, ULONG((kMemory + kDepth) >> 8));
      Ctx(0x004, c.format | 1u << 15 | 1u << 31);
      Ctx(0x000, (kW / 8 - 1) | (kW * kH / 64 - 1) << 10);
    } else {
      // Family 8's: information 0x010 (format in bits 0-1, array mode 4-7), stencil information
      // 0x011 (bit 0: the stencil part), the read and write bases 0x012-0x015, size 0x016, slice 0x017.
      Ctx(0x010, c.format | 1u << 4 | 1u << 31);
      Ctx(0x011, 1);
      Ctx(0x012, ULONG((kMemory + kDepth) >> 8)), Ctx(0x014, ULONG((kMemory + kDepth) >> 8));
      Ctx(0x013, ULONG((kMemory + kStencil) >> 8)), Ctx(0x015, ULONG((kMemory + kStencil) >> 8));
      Ctx(0x016, (kW / 8 - 1) | (kH / 8 - 1) << 11);
      Ctx(0x017, kW * kH / 64 - 1);
      Ctx(0x000, c.clearBit ? 1 : 0);
    }
    Ctx(0x200, control);
    Ctx(0x10C, refWord), Ctx(0x10D, refWord);
    Ctx(0x00B, Fl(0.25f)), Ctx(0x00A, 0);
  }

  ULONG Depth(const DepthCase& c, ULONG i) {
    const ULONG bits = Bits(c);
    if (bits == 16) return bytes[kDepth + 2 * i] | bytes[kDepth + 2 * i + 1] << 8;
    const ULONG w = Word(kDepth + 4 * i);
    return bits == 24 ? w & 0xFFFFFF : w;
  }
  ULONG Stencil(const DepthCase& c, ULONG i) {
    return c.family == 6 ? Word(kDepth + 4 * i) >> 24 : bytes[kStencil + i];
  }
  // A rectangle over the whole target at depth z, its red running from 0 to 1 across, to be drawn
  // with `program` as the pixel program.
  void Ramp(const Image& program, float z) {
    Put(kPixelProgram, program.d);
    Vertices({{0, 0, z, 1, 0, 0, 0, 1}, {32, 0, z, 1, 1, 0, 0, 1}, {32, 24, z, 1, 1, 0, 0, 1}, {0, 24, z, 1, 0, 0, 0, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 4;
  }
};

// The reference's tests, written from the compare and operation codes' meanings.
bool RefCompare(ULONG func, double a, double b) {
  switch (func) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b;
    case 6: return a >= b;
    default: return true;
  }
}
ULONG RefOp(ULONG op, ULONG s, ULONG ref, ULONG wm) {
  const ULONG results[8] = {s, 0, ref, s == 255 ? 255 : s + 1, s == 0 ? 0 : s - 1,  // keep .. decrement clamped
                            ~s & 0xFF, (s + 1) & 0xFF, (s - 1) & 0xFF};                // invert, wrapping ones
  return (s & ~wm) | (results[op] & wm);
}

TEST_F(DepthTest, DepthFunctionsAndStencilOperationsMatchTheReference) {
  const ULONG never = 0, less = 1, equal = 2, lessEqual = 3, greater = 4, notEqual = 5, greaterEqual = 6, always = 7;
  const ULONG keep = 0, zero = 1, replace = 2, incrSat = 3, decrSat = 4, invert = 5, incr = 6, decr = 7;
  const DepthCase cases[] = {
      {"never", 8, 2, never, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"less", 8, 2, less, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"equal: no depth meets the start value or the first triangle's", 8, 2, equal, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"less or equal", 8, 2, lessEqual, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"greater", 8, 2, greater, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"not equal", 8, 2, notEqual, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"greater or equal", 8, 2, greaterEqual, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"always", 8, 2, always, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"less, no depth write", 8, 2, less, false, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"less, 16-bit", 8, 1, less, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"greater, 32-bit float", 8, 3, greater, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"depth off (function 8 here)", 8, 2, 8, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"stencil equal 2, replace with 3 on pass", 8, 2, less, true, true, false, equal, keep, replace, zero, 2, 0xFF, 0xFF, 7, 0, 0, 0},
      {"stencil greater than 0x80, clamped at both ends", 8, 2, less, true, true, false, greater, incrSat, decrSat, invert, 0x80, 0xFF, 0xFF, 7, 0, 0, 0},
      {"stencil less through mask 1", 8, 2, less, true, true, false, less, invert, replace, incr, 2, 1, 0xFF, 7, 0, 0, 0},
      {"stencil not equal, wrapping, write mask 0x81", 8, 2, greater, true, true, false, notEqual, incr, decr, zero, 0, 0xFF, 0x81, 7, 0, 0, 0},
      {"stencil greater or equal, zero, replace, invert", 8, 2, lessEqual, true, true, false, greaterEqual, zero, invert, replace, 1, 3, 0xFF, 7, 0, 0, 0},
      {"two-sided: the back face's own functions", 8, 2, less, true, true, true, always, keep, incrSat, keep, 5, 0xFF, 0xFF, never, decr, keep, keep},
      {"the depth clear bit writes the clear value", 8, 2, always, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0, true},
      {"family 6, 24-bit with stencil: stencil equal 1, pass incr", 6, 3, less, true, true, false, equal, decr, incr, replace, 1, 0xFF, 0xFF, 7, 0, 0, 0},
      {"family 6, two-sided, greater", 6, 3, greater, true, true, true, lessEqual, incr, replace, keep, 2, 0xFF, 0x0F, notEqual, zero, invert, incrSat},
      {"family 6, 16-bit, less or equal", 6, 1, lessEqual, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"family 6, 32-bit float, not equal", 6, 6, notEqual, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"family 6, 32-bit float with stencil, stencil off, less", 6, 7, less, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
      {"family 6, 24-bit float with stencil: less, stencil equal 2, pass replace", 6, 5, less, true, true, false, equal, incr, replace, decrSat, 2, 0xFF, 0xFF, 7, 0, 0, 0},
      {"family 6, 24-bit float with stencil, two-sided, greater or equal", 6, 5, greaterEqual, true, true, true, notEqual, invert, incrSat, zero, 1, 0x03, 0xFF, always, decr, invert, keep},
      {"family 6, 24-bit float, greater", 6, 4, greater, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0},
  };
  // The first triangle's depth crosses 0.6 and the second's 0.5 inside the overlap; the third is
  // the first again in blue, whose depths meet the first's exactly (equal and less-or-equal pass).
  const std::vector<V> v = {{1, 1, 0.2f, 1, 1, 0, 0, 1},   {30, 3, 0.9f, 1, 1, 0, 0, 1},  {4, 22, 0.5f, 1, 1, 0, 0, 1},
                            {3, 12, 0.45f, 1, 0, 1, 0, 1}, {30, 22, 0.7f, 1, 0, 1, 0, 1}, {26, 2, 0.35f, 1, 0, 1, 0, 1},
                            {1, 1, 0.2f, 1, 0, 0, 1, 1},   {30, 3, 0.9f, 1, 0, 0, 1, 1},  {4, 22, 0.5f, 1, 0, 0, 1, 1}};
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp(c);
    Vertices(v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 9;
    ASSERT_TRUE(Run()) << executor.Fault();
    // The reference, triangle by triangle.
    const ULONG bits = Bits(c);
    const bool hasStencil = c.family == 8 || c.format == 3 || c.format == 5;
    // The float formats' step below 1.0 at its largest.
    const double unit = bits == 32 ? 1e-6 : FloatDepth24(c) ? std::ldexp(1.0, -21) : 1.0 / double((1u << bits) - 1);
    std::vector<ULONG> colour(kW * kH, kBackground), stencil(kW * kH);
    std::vector<double> depth(kW * kH, std::clamp(kStart, 0.0f, 1.0f));
    if (bits != 32) std::fill(depth.begin(), depth.end(), Value(c, Store(c, kStart)));
    std::vector<char> ambiguous(kW * kH, 0);
    std::vector<int> owner(kW * kH, -1);  // the geometry whose depth the pixel holds
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) stencil[y * kW + x] = kPattern[(x / 4 + y / 4) & 3];
    ULONG passed = 0;  // the samples an occlusion query counts
    for (int t = 0; t < 3; ++t) {
      const V* p[3] = {&v[3 * t], &v[3 * t + 1], &v[3 * t + 2]};
      const double area = (p[1]->x - p[0]->x) * (p[2]->y - p[0]->y) - (p[2]->x - p[0]->x) * (p[1]->y - p[0]->y);
      const bool back = area < 0 && c.twoSided;
      const ULONG func = back ? c.backFunc : c.func, fail = back ? c.backFail : c.fail;
      const ULONG pass = back ? c.backPass : c.pass, zfail = back ? c.backZfail : c.zfail;
      for (ULONG y = 0; y < kH; ++y)
        for (ULONG x = 0; x < kW; ++x) {
          const ULONG i = y * kW + x;
          const double px = x + 0.5, py = y + 0.5;
          double e[3];
          bool in = true;
          for (int k = 0; k < 3; ++k) {
            const V &a = *p[(k + 1) % 3], &b = *p[(k + 2) % 3];
            e[k] = ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) / area;
            if (std::fabs(e[k]) < 1e-6) ambiguous[i] = 1;
            if (e[k] < 0) in = false;
          }
          if (!in) continue;
          double z = c.clearBit ? 0.25 : e[0] * p[0]->z + e[1] * p[1]->z + e[2] * p[2]->z;
          z = std::clamp(z, 0.0, 1.0);
          if (bits != 32) z = Value(c, Store(c, z));
          else z = double(float(z));
          // Depths of different triangles within rounding of each other: either outcome is right.
          if (c.depthFunc >= 1 && c.depthFunc <= 6 && owner[i] != t % 2 && std::fabs(z - depth[i]) < 4 * unit)
            ambiguous[i] = 1;
          const ULONG s = stencil[i];
          if (c.stencil && hasStencil && !RefCompare(func, c.ref & c.mask, s & c.mask)) {
            stencil[i] = RefOp(fail, s, c.ref, c.writeMask);
            continue;
          }
          const bool depthOn = c.depthFunc < 8;
          const bool zpass = !depthOn || RefCompare(c.depthFunc, z, depth[i]);
          if (c.stencil && hasStencil) stencil[i] = RefOp(zpass ? pass : zfail, s, c.ref, c.writeMask);
          if (!zpass) continue;
          ++passed;
          if (depthOn && c.depthWrite) depth[i] = z, owner[i] = t % 2;
          colour[i] = t == 0 ? 0xFF0000FFu : t == 1 ? 0xFF00FF00u : 0xFFFF0000u;
        }
    }
    // Each triangle may go either way at an ambiguous pixel.
    const auto slack = 3 * std::count(ambiguous.begin(), ambiguous.end(), 1);
    EXPECT_LE(std::abs(LONG(executor.Last().samplesPassed) - LONG(passed)), slack)
        << executor.Last().samplesPassed << " samples passed, the reference " << passed;
    int bad = 0;
    for (ULONG i = 0; i < kW * kH && bad < 3; ++i) {
      if (ambiguous[i]) continue;
      const double got = Value(c, Depth(c, i));
      const bool same = Pixel(i % kW, i / kW) == colour[i] && std::fabs(got - depth[i]) < 2 * unit &&
                        (!hasStencil || Stencil(c, i) == stencil[i]);
      if (same) continue;
      ++bad;
      ADD_FAILURE() << "pixel (" << i % kW << ", " << i / kW << "): colour 0x" << std::hex << Pixel(i % kW, i / kW)
                    << " against 0x" << colour[i] << std::dec << ", depth " << got << " against " << depth[i]
                    << ", stencil " << Stencil(c, i) << " against " << stencil[i];
    }
  }
}

// Family 6's 24-bit float depth holds a drawn depth as these elements, worked out by hand: 0.5 is
// 2^-1 (exponent field 14, no fraction), 0.75 is 1.5 x 2^-1, 0.3 is 1.2 x 2^-2 with the float's
// fraction 0x19999A cut to 0x33333, 0.1 is 1.6 x 2^-4 with 0x4CCCCD cut (not rounded) to 0x99999,
// 2^-20 lies among the denormals (2^14 steps of 2^-34), and 1.0 and 0 are the ends. The stencil
// above it stays as it was.
TEST_F(DepthTest, FamilySixFloatDepthStoresAFourBitExponentOverTwentyBits) {
  const ULONG always = 7;
  const DepthCase c{"24-bit float", 6, 5, always, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0};
  const struct {
    float z;
    ULONG element;
  } cases[] = {{0.5f, 0xE00000}, {0.75f, 0xE80000}, {0.3f, 0xD33333}, {0.1f, 0xB99999}, {0x1p-20f, 0x004000}, {1.0f, 0xF00000}, {0.0f, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.z);
    SetUp(c);
    const float z = k.z;
    Vertices({{0, 0, z, 1, 1, 0, 0, 1}, {32, 0, z, 1, 1, 0, 0, 1}, {32, 24, z, 1, 1, 0, 0, 1}, {0, 24, z, 1, 1, 0, 0, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    EXPECT_EQ(executor.Last().samplesPassed, kW * kH);
    EXPECT_EQ(ToFloat24(z), k.element) << "the reference's own encoding";
    int bad = 0;
    for (ULONG y = 0; y < kH; ++y)
      for (ULONG x = 0; x < kW; ++x) {
        const ULONG w = Word(kDepth + 4 * (y * kW + x)), stencil = kPattern[(x / 4 + y / 4) & 3];
        if (w == (stencil << 24 | k.element)) continue;
        if (bad++ < 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): element 0x" << std::hex << w << " against 0x"
                        << (stencil << 24 | k.element);
      }
  }
}

// Family 6's depth format 7 (the depth of a depth-stencil surface read as a texture of 32- and
// 8-bit channels) holds a drawn depth as the float's own 32 bits, worked out by hand: 0.5 is
// 0x3F000000, 0.75 0x3F400000, 0.3 and 0.1 the floats nearest them, 1.0 0x3F800000. The whole
// element is the depth: no stencil byte above 24 bits is kept. Its 8-bit stencil has no room in
// the element, and no layout of the model places it, so a stencil test on it is a fault that names
// the format.
TEST_F(DepthTest, FamilySixDepthFormatSevenStoresA32BitFloat) {
  const ULONG always = 7, replace = 2;
  const DepthCase c{"32-bit float with stencil", 6, 7, always, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0};
  const struct {
    float z;
    ULONG element;
  } cases[] = {{0.5f, 0x3F000000}, {0.75f, 0x3F400000}, {0.3f, 0x3E99999A}, {0.1f, 0x3DCCCCCD}, {1.0f, 0x3F800000}, {0.0f, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.z);
    SetUp(c);
    const float z = k.z;
    Vertices({{0, 0, z, 1, 1, 0, 0, 1}, {32, 0, z, 1, 1, 0, 0, 1}, {32, 24, z, 1, 1, 0, 0, 1}, {0, 24, z, 1, 1, 0, 0, 1}});
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 4;
    ASSERT_TRUE(Run()) << executor.Fault();
    EXPECT_EQ(executor.Last().samplesPassed, kW * kH);
    int bad = 0;
    for (ULONG i = 0; i < kW * kH; ++i) {
      const ULONG w = Word(kDepth + 4 * i);
      if (w != k.element && bad++ < 3)
        ADD_FAILURE() << "pixel (" << i % kW << ", " << i / kW << "): element 0x" << std::hex << w << " against 0x" << k.element;
    }
  }
  SetUp(DepthCase{"stencil on", 6, 7, always, true, true, false, always, replace, replace, replace, 9, 0xFF, 0xFF, 7, 0, 0, 0});
  Vertices({{0, 0, 0.5f, 1, 1, 0, 0, 1}, {32, 0, 0.5f, 1, 1, 0, 0, 1}, {32, 24, 0.5f, 1, 1, 0, 0, 1}, {0, 24, 0.5f, 1, 1, 0, 0, 1}});
  draw = DrawRecord{};
  draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 4;
  EXPECT_FALSE(Run());
  EXPECT_NE(executor.Fault().find("depth format 7 keeps its stencil outside"), std::string::npos) << executor.Fault();
  EXPECT_EQ(Word(kDepth), Fl(kStart)) << "a faulting draw writes no depth";
}

// The tests come after the pixel program: a pixel it kills leaves the depth and the stencil as they
// were, where testing first would have written both. The program kills where the interpolated red
// passes 0.5, the right half of a rectangle whose red runs from 0 to 1 across the target.
TEST_F(DepthTest, AKilledPixelLeavesDepthAndStencilAsTheyWere) {
  const ULONG always = 7, replace = 2;
  SetUp(DepthCase{"kill", 8, 2, always, true, true, false, always, replace, replace, replace, 9, 0xFF, 0xFF, 7, 0, 0, 0});
  Image kill(ShaderEncoding::C, 40);
  kill.CfAlu(0, 32, 1);
  kill.FinalExport(1, 0, 0, 0);
  AluOpts noWrite;
  noWrite.writeMask = false;
  Src half;
  half.sel = 252;  // 0.5
  kill.Alu2(32, 45, 1, 0, R(0, 0), half, noWrite);  // kill where red > 0.5
  Ramp(kill, 0.3f);
  ASSERT_TRUE(Run()) << executor.Fault();
  const DepthCase c{"", 8, 2, always, true, true, false, always, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ULONG start = Quantise(24, kStart), drawn = Quantise(24, 0.3);
  int bad = 0;
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x) {
      const ULONG i = y * kW + x;
      const bool killed = x >= kW / 2;
      const ULONG wantDepth = killed ? start : drawn, wantStencil = killed ? kPattern[(x / 4 + y / 4) & 3] : 9;
      if (Depth(c, i) == wantDepth && Stencil(c, i) == wantStencil && (Pixel(x, y) == kBackground) == killed) continue;
      if (bad++ < 3)
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): depth 0x" << std::hex << Depth(c, i) << ", stencil 0x"
                      << Stencil(c, i) << ", colour 0x" << Pixel(x, y) << (killed ? " (killed)" : "");
    }
  EXPECT_EQ(executor.Last().pixelsKilled, kW * kH / 2);
  EXPECT_EQ(executor.Last().samplesPassed, kW * kH / 2) << "a killed pixel is no sample that passed";
}

// Hierarchical depth and the depth metadata as the layers and the blit library program them on
// family 8 (information bit 29 and the metadata base 0x005, the metadata surface word 0x2AF and
// preload word 0x2B2, compression on through render-control bits 5 and 6 clear, hierarchical
// stencil 0x2B0-0x2B1) change no pixel: the model keeps depth and stencil expanded, so a draw with
// them gives the colour, depth and stencil of the same draw without, and leaves the metadata as it
// was. The blit library's in-place depth expand (render control |= 0x60, the tests off, the
// override word |= 0x4000200, no colour target) then finds nothing to change.
TEST_F(DepthTest, DepthMetadataChangesNoPixelAndItsExpandLeavesDepthAsItIs) {
  constexpr ULONG kMeta = 0x22000, kMetaBytes = 0x100;
  const ULONG less = 1, replace = 2, always = 7;
  const DepthCase c{"metadata", 8, 2, less, true, true, false, always, 0, replace, 0, 9, 0xFF, 0xFF, 7, 0, 0, 0};
  const std::vector<V> v = {{1.5f, 2.5f, 0.2f, 1, 1, 0, 0, 1}, {30.5f, 6.5f, 0.9f, 1, 0, 1, 0, 1},
                            {8.5f, 22.5f, 0.7f, 1, 0, 0, 1, 1}};
  auto snapshot = [&]() {
    std::vector<BYTE> all(bytes.begin() + kTarget, bytes.begin() + kTarget + 4 * kW * kH);
    all.insert(all.end(), bytes.begin() + kDepth, bytes.begin() + kMeta + kMetaBytes);
    return all;
  };
  auto drawTriangle = [&]() {
    Put(kPixelProgram, Programs().pixel.d);
    Vertices(v);
    draw = DrawRecord{};
    draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
    return Run();
  };
  for (ULONG i = 0; i < kMetaBytes; ++i) bytes[kMeta + i] = BYTE(0x5A ^ i);
  SetUp(c);
  ASSERT_TRUE(drawTriangle()) << executor.Fault();
  const std::vector<BYTE> plain = snapshot();
  const ULONG passed = executor.Last().samplesPassed;
  ASSERT_GT(passed, 50u);
  ASSERT_LT(passed, executor.Last().pixelsTested) << "the depth test splits the triangle";

  SetUp(c);
  Ctx(0x010, regs.Get(Bank::context, 0x010) | 1u << 29);
  Ctx(0x005, ULONG((kMemory + kMeta) >> 8));
  Ctx(0x2AF, 0xB), Ctx(0x2B2, 0);
  Ctx(0x2B0, 0x10FF002 | 9 << 4), Ctx(0x2B1, 7);
  ASSERT_TRUE(drawTriangle()) << executor.Fault();
  EXPECT_TRUE(snapshot() == plain) << "the draw with metadata differs from the one without";
  EXPECT_EQ(executor.Last().samplesPassed, passed);

  // The expand: a rectangle over the surface with the expand's state.
  Ctx(0x000, regs.Get(Bank::context, 0x000) | 0x60);
  Ctx(0x200, regs.Get(Bank::context, 0x200) & ~3u);
  Ctx(0x003, regs.Get(Bank::context, 0x003) | 0x4000200);
  Ctx(0x202, 0);
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {32, 0, 0, 1, 1, 1, 1, 1}, {32, 24, 0, 1, 1, 1, 1, 1}});
  draw = DrawRecord{};
  draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 3;
  ASSERT_TRUE(Run()) << executor.Fault();
  EXPECT_TRUE(snapshot() == plain) << "the expand changed colour, depth, stencil or metadata";
  EXPECT_EQ(executor.Last().pixelsWritten, 0u);
  for (ULONG r : {0x000u, 0x003u, 0x005u, 0x2AFu, 0x2B0u, 0x2B1u, 0x2B2u}) Ctx(r, 0);
  Ctx(0x202, 0x10);
}

// A pixel program that exports depth tests and writes that depth, not the interpolated one: the
// program exports its red, which runs from 0 to 1 across the target, as the depth of a rectangle
// lying at 0.9, behind the start depth; less-than then passes where red is below the start.
TEST_F(DepthTest, AnExportedDepthIsTheOneTestedAndWritten) {
  const ULONG less = 1;
  const DepthCase c{"export", 8, 2, less, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF, 7, 0, 0, 0};
  SetUp(c);
  Image program(ShaderEncoding::C, 8);
  program.Export(0, OpsOf(program.enc).exportOp, 0, 61, 0);
  program.FinalExport(1, 0, 0, 0);
  Ramp(program, 0.9f);
  ASSERT_TRUE(Run()) << executor.Fault();
  ULONG passed = 0;
  int bad = 0;
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x) {
      const ULONG i = y * kW + x;
      const double red = (x + 0.5) / kW;
      const bool through = Quantise(24, red) < Quantise(24, kStart);
      passed += through;
      const ULONG wantDepth = Quantise(24, through ? red : kStart);
      const bool drawn = Pixel(x, y) != kBackground;
      // The exported red is interpolated in single precision: within two steps of 24 bits.
      if (drawn == through && std::abs(LONG(Depth(c, i)) - LONG(wantDepth)) <= 2) continue;
      if (bad++ < 3)
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): depth 0x" << std::hex << Depth(c, i) << " against 0x"
                      << wantDepth << (drawn ? ", drawn" : ", not drawn");
    }
  EXPECT_EQ(executor.Last().samplesPassed, passed);
}

// State the model cannot execute ends the draw with a fault naming it; nothing is written.
TEST_F(DrawTest, UnexecutableStateIsAFaultThatNamesIt) {
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {8, 0, 0, 1, 1, 1, 1, 1}, {0, 8, 0, 1, 1, 1, 1, 1}});
  struct Case {
    const char* what;
    void (*set)(DrawTest&);
    const char* says;
  };
  const Case cases[] = {
      {"tiled target whose tile parameters have no layout",
       [](DrawTest& t) { t.Ctx(0x31C, 26 << 2 | 4 << 8), t.Ctx(0x31D, 3u << 19); }, "array mode 4: tile parameters"},
      {"unknown format", [](DrawTest& t) { t.Ctx(0x31C, 9 << 2 | 1 << 8); }, "colour format 9"},
      {"target outside memory", [](DrawTest& t) { t.Ctx(0x318, 0x7000000); }, "outside GPU memory"},
      {"pixel program outside memory", [](DrawTest& t) { t.Ctx(0x210, 0x9000000); }, "pixel program at 0x900000000"},
      {"no vertex program", [](DrawTest& t) { t.Ctx(0x217, 0); }, "no vertex program"},
      {"unknown primitive type", [](DrawTest& t) { t.draw.primitiveType = 9; }, "primitive type 9"},
      {"indices outside memory",
       [](DrawTest& t) { t.draw.opcode = 0x2B, t.draw.indexAddress = 0x5000000; }, "indices at 0x5000000"},
      {"index past the bound vertex buffer",
       [](DrawTest& t) { t.draw.opcode = 0x2E, t.draw.indexType = 1, t.draw.immediate = {0, 1, 200}; },
       "past the end of its buffer"},
      {"vertex behind the eye with clipping off",
       [](DrawTest& t) { t.Ctx(0x206, 0x43F); t.Word(kVertices + 12) = Fl(-1.0f); }, "while clipping is off"},
      {"clipping on, the guard band never written", [](DrawTest& t) { t.Ctx(0x204, 0); }, "vertical clip adjust 0"},
      {"an anti-aliasing configuration past eight samples", [](DrawTest& t) { t.Ctx(0x301, 4); },
       "16 samples has no meaning"},
      {"an enabled user clip plane that is not a number",
       [](DrawTest& t) {
         t.Ctx(0x204, 0x4), t.Ctx(0x16F + 8 + 1, 0x7FC00000);
         for (ULONG r = 0x303; r < 0x307; ++r) t.Ctx(r, Fl(1.0f));
       },
       "user clip plane 2 component 1"},
      {"points sized by their vertices, whose program exports no size",
       [](DrawTest& t) { t.Ctx(0x207, 0x210000), t.draw.primitiveType = 1; }, "exported no point size"},
      {"points sized in the second output form",
       [](DrawTest& t) { t.Ctx(0x207, 0x220000), t.draw.primitiveType = 1; }, "vertex output control bit 17"},
      {"depth test on a depth format with no meaning",
       [](DrawTest& t) { t.Ctx(0x200, 2), t.Ctx(0x010, 1u << 31), t.Ctx(0x016, 0x803); }, "depth format 0"},
      {"depth target outside memory",
       [](DrawTest& t) { t.Ctx(0x200, 6 | 7 << 4), t.Ctx(0x010, 2 | 1u << 31), t.Ctx(0x014, 0x7000000), t.Ctx(0x016, 0x803); },
       "depth target at 0x700000000"},
  };
  for (const Case& c : cases) {
    DrawTest& t = *this;
    t.draw = DrawRecord{};
    t.draw.opcode = 0x2D, t.draw.primitiveType = 4, t.draw.count = 3;
    Ctx(0x210, ULONG((kMemory + kPixelProgram) >> 8));
    Ctx(0x217, ULONG((kMemory + kVertexProgram) >> 8));
    Ctx(0x318, ULONG((kMemory + kTarget) >> 8));
    Ctx(0x31C, 26 << 2 | 1 << 8);
    Ctx(0x31D, 0);
    Ctx(0x206, 0x300);
    Ctx(0x204, 0x10000);
    for (ULONG r = 0x303; r < 0x307; ++r) Ctx(r, 0);
    for (ULONG r : {0x200u, 0x010u, 0x014u, 0x016u, 0x301u, 0x300u, 0x207u}) Ctx(r, 0);
    regs.Set(Bank::resource, 992 * 8 + 1, 0x1000 - 1);
    Word(kVertices + 12) = Fl(1.0f);
    Word(kTarget) = kBackground;
    c.set(t);
    EXPECT_FALSE(Run()) << c.what;
    EXPECT_NE(executor.Fault().find(c.says), std::string::npos) << c.what << ": " << executor.Fault();
    EXPECT_EQ(Pixel(0, 0), kBackground) << c.what;
  }
}

// Each program runs with the branch stack its resource word declares in bits 8-15 (family 8: 0x218
// vertex, 0x211 pixel; family 6: 0x21A, 0x214): the vertex program's fetch call takes an entry, so
// it needs one unit, as does a pixel program that pushes. A word never written declares no stack, so
// the first entry is a fault there too.
TEST_F(DrawTest, ProgramsRunWithTheStackTheirResourceWordsDeclare) {
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {8, 0, 0, 1, 1, 1, 1, 1}, {0, 8, 0, 1, 1, 1, 1, 1}});
  const struct {
    const char* what;
    ULONG vertexWord, pixelWord;
    const char* says;  // null: the draw runs
  } cases[] = {
      {"both declared", 3 | 1 << 8, 1 | 1 << 8, nullptr},
      {"the fetch call one entry past the vertex program's stack", 3, 1 | 1 << 8, "vertex program at"},
      {"the push one entry past the pixel program's stack", 3 | 1 << 8, 1, "pixel program at"},
      {"the vertex word never written", 0, 1 | 1 << 8, "vertex program at"},
      {"the pixel word never written", 3 | 1 << 8, 0, "pixel program at"},
  };
  Image pushing(ShaderEncoding::C, 4);
  pushing.Cf(0, 11);
  pushing.FinalExport(1, 0, 0, 0);
  Put(kPixelProgram, pushing.d);
  for (ULONG family : {8u, 6u}) {
    if (family == 6) UseFamily6();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", family " + std::to_string(family));
      Ctx(family == 8 ? 0x218 : 0x21A, c.vertexWord);
      Ctx(family == 8 ? 0x211 : 0x214, c.pixelWord);
      draw = DrawRecord{};
      draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
      const bool ran = Run();
      if (!c.says) {
        ASSERT_TRUE(ran) << executor.Fault();
        EXPECT_GT(executor.Last().pixelsWritten, 0u);
      } else {
        EXPECT_FALSE(ran);
        EXPECT_NE(executor.Fault().find(c.says), std::string::npos) << executor.Fault();
        EXPECT_NE(executor.Fault().find("branch stack"), std::string::npos) << executor.Fault();
      }
    }
  }
}

// The pixel export word (family 8: 0x213, family 6: 0x215) declares the colour targets the pixel
// program exports in bits 1-5: an export past them is refused before any pixel is written, and a
// word never written declares none.
TEST_F(DrawTest, PixelColourExportsPastTheExportWordAreRefused) {
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {8, 0, 0, 1, 1, 1, 1, 1}, {0, 8, 0, 1, 1, 1, 1, 1}});
  const struct {
    ULONG word;
    bool runs;
  } cases[] = {{2, true}, {3, true}, {4, true}, {0, false}, {1, false}, {0x40, false}};
  for (ULONG family : {8u, 6u}) {
    if (family == 6) UseFamily6();
    for (const auto& c : cases) {
      SCOPED_TRACE("export word " + std::to_string(c.word) + ", family " + std::to_string(family));
      Ctx(family == 8 ? 0x213 : 0x215, c.word);
      Word(kTarget) = kBackground;
      draw = DrawRecord{};
      draw.opcode = 0x2D, draw.primitiveType = 4, draw.count = 3;
      const bool ran = Run();
      EXPECT_EQ(ran, c.runs) << executor.Fault();
      if (c.runs) {
        EXPECT_NE(Pixel(0, 0), kBackground);
      } else {
        EXPECT_NE(executor.Fault().find("past the 0 its export word declares"), std::string::npos) << executor.Fault();
        EXPECT_EQ(Pixel(0, 0), kBackground);
      }
    }
  }
}

// The export word the layers write from the compile record's targets (family 6's 533 from its export
// bits, family 8's 531 from its export nibbles): colour export k goes to target k, so bits 1-5 declare
// the targets up to the highest named, colour 0 at least.
ULONG LayersPixelExportWord(ULONG namedTargets) {
  const ULONG targets = ULONG(std::bit_width(namedTargets & 0xFFu));
  return (targets ? targets : 1) << 1;
}

// A compiled pixel program bound for a draw on `kind` as the layers bind it: the kind's own vertex and
// fetch programs, the program's constants, its resource word and the export word from its record.
void BindCompiledPixelProgram(DrawTest& t, ULONG kind, const std::vector<DWORD>& tokens,
                              const difftest::Compiled& compiled) {
  const ULONG family = kind <= 10 ? 6 : 8;
  ASSERT_EQ(t.regs.Family(), family);
  ShaderEncoding enc;
  ASSERT_TRUE(ShaderEncodingOfKind(kind, &enc));
  ASSERT_LE(compiled.image.size(), size_t{kVertices - kPixelProgram});
  const Programs programs(enc);
  t.Put(kVertexProgram, programs.vertex.d), t.Put(kFetchProgram, programs.fetch.d);
  std::memcpy(&t.bytes[kPixelProgram], compiled.image.data(), compiled.image.size());
  // The first generation's resources are seven words each.
  if (G1(enc))
    for (ULONG k = 0; k < 3; ++k) t.regs.Set(Bank::resource, 160 * 7 + k, t.regs.Get(Bank::resource, 160 * 8 + k));
  if (kind == 13) t.Ctx(0x30E, 0xFFFFFFFF);  // that chip's sample mask
  // The program's constants as the layers upload them before the draw.
  difftest::Inputs inputs(1);
  inputs.Upload(tokens, compiled);
  for (ULONG n = 0; n < 256 * 4; ++n) t.regs.Set(Bank::alu, n, inputs.alu[n]);
  t.Ctx(family == 8 ? 0x211 : 0x214, compiled.regCount | compiled.stackUnits << 8);
  t.Ctx(family == 8 ? 0x213 : 0x215, LayersPixelExportWord(compiled.colourTargets));
}

// A pixel program that writes a colour of its own to each colour register of `writes` (bit k: oCk),
// compiled by the compiler for each kind as the layers ask it (version 2.0 and 3.0), drawn with
// `bound` colour targets bound and the export word the layers write from the compile record. The
// draw refuses an export past the targets the word declares, so every written target holding its own
// colour shows that the record names it and that each export reaches its own target; a target the
// program does not write keeps what it held.
void DrawCompiledColourWrites(DrawTest& t, ULONG writes, ULONG bound) {
  constexpr ULONG kTargetBytes = 0x1000;
  static_assert(kW * kH * 4 <= kTargetBytes && kTarget + 4 * kTargetBytes <= kMemoryBytes);
  ASSERT_TRUE(writes & 1) << "the draw is found through target 0";
  ASSERT_LE(bound, 4u);
  ULONG want[4];
  auto shader = [&](DWORD version) {
    asmt::Asm a(version);
    for (DWORD k = 0; k < 4; ++k) {
      const ULONG b[4] = {0x10 * (k + 1), 0xF0 - 0x20 * k, 0x40 + k, 0xFF - 0x30 * k};
      want[k] = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
      if ((writes >> k) & 1)
        a(d3ds::kOpDef,
          {asmt::D(asmt::c(k)), Fl(b[0] / 255.0f), Fl(b[1] / 255.0f), Fl(b[2] / 255.0f), Fl(b[3] / 255.0f)});
    }
    // Written last target first: the targets follow the registers, not the order of the writes.
    for (DWORD k = 4; k-- > 0;)
      if ((writes >> k) & 1) a(d3ds::kOpMov, {asmt::D(asmt::oC(k)), asmt::S(asmt::c(k))});
    return a.End();
  };
  t.Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {kW, 0, 0, 1, 1, 1, 1, 1}, {0, kH, 0, 1, 1, 1, 1, 1}});
  auto target = [&](ULONG i, ULONG x, ULONG y) -> ULONG& {
    return t.Word(kTarget + i * kTargetBytes + 4 * (y * kW + x));
  };
  // Family 8's kinds first: the fixture starts with its registers.
  for (ULONG kind : {11u, 12u, 13u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    for (DWORD version : {d3ds::PsVersion(2, 0), d3ds::PsVersion(3, 0)}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", version " + std::to_string(version >> 8 & 0xFF));
      const std::vector<DWORD> tokens = shader(version);
      const difftest::Compiled compiled = difftest::Compile(tokens, true, kind, difftest::kDefault);
      ASSERT_EQ(compiled.result, kScOk) << "code " << compiled.internalCode;
      // Kinds 5, 6, 7 and 9 name every target up to the highest written; the others those written.
      const bool upToHighest = kind == 5 || kind == 6 || kind == 7 || kind == 9;
      const ULONG named = upToHighest ? (1u << std::bit_width(writes)) - 1 : writes;
      EXPECT_EQ(compiled.colourTargets, named) << "the targets the record names, a bit each";
      const ULONG family = kind <= 10 ? 6 : 8;
      if (family == 6 && t.regs.Family() != 6) t.UseFamily6();
      BindCompiledPixelProgram(t, kind, tokens, compiled);
      for (ULONG i = 0; i < 4; ++i) {
        // As the layers leave a slot with no target: base and information words 0.
        const ULONG base = i < bound ? ULONG((kMemory + kTarget + i * kTargetBytes) >> 8) : 0;
        const ULONG info = i < bound ? 26 << 2 | 1 << 8 : 0;
        if (family == 8) {
          t.Ctx(0x318 + 15 * i, base), t.Ctx(0x319 + 15 * i, kW / 8 - 1), t.Ctx(0x31A + 15 * i, kW * kH / 64 - 1);
          t.Ctx(0x31C + 15 * i, info ? info | kRound8 : 0);
        } else {
          t.Ctx(0x010 + i, base), t.Ctx(0x018 + i, (kW / 8 - 1) | (kW * kH / 64 - 1) << 10), t.Ctx(0x028 + i, info);
        }
        for (ULONG p = 0; p < kW * kH; ++p) target(i, p % kW, p / kW) = kBackground;
      }
      t.Ctx(0x8E, 0xFFFF >> (4 * (4 - bound)));
      t.draw = DrawRecord{};
      t.draw.opcode = 0x2D, t.draw.primitiveType = 4, t.draw.count = 3;
      DrawExecutor chip(t.gpuMemory, kind);
      ASSERT_TRUE(chip.Execute(t.draw, t.regs)) << chip.Fault();
      ULONG written = 0, wrong = 0;
      for (ULONG y = 0; y < kH; ++y)
        for (ULONG x = 0; x < kW; ++x) {
          const bool drawn = target(0, x, y) != kBackground;
          written += drawn;
          for (ULONG i = 0; i < 4; ++i) {
            const ULONG expected = drawn && ((writes >> i) & 1) ? want[i] : kBackground;
            if (target(i, x, y) != expected && !wrong++)
              ADD_FAILURE() << "target " << i << " at " << x << ", " << y << " holds 0x" << std::hex
                            << target(i, x, y) << ", not 0x" << expected;
          }
        }
      EXPECT_GT(written, 0u);
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST_F(DrawTest, ACompiledProgramWritesEachOfFourColourTargetsItsOwnColour) {
  DrawCompiledColourWrites(*this, 0xF, 4);
}

// oC0 and oC2 without oC1, three targets bound: oC2 reaches target 2, and target 1 keeps what it held.
TEST_F(DrawTest, ACompiledProgramWritingOC0AndOC2LeavesTarget1AsItWas) {
  DrawCompiledColourWrites(*this, 0x5, 3);
}

// A compiled program that writes only oDepth: its record names no colour target and the compiler
// adds no colour of its own, so the bound colour target keeps what it held while every pixel of the
// rectangle takes the exported depth (behind the start depth, drawn with "always").
TEST_F(DepthTest, ACompiledDepthOnlyProgramWritesDepthAndNoColour) {
  constexpr float kExported = 0.875f;
  for (ULONG kind : {11u, 12u, 13u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    for (DWORD version : {d3ds::PsVersion(2, 0), d3ds::PsVersion(3, 0)}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", version " + std::to_string(version >> 8 & 0xFF));
      asmt::Asm a(version);
      a(d3ds::kOpDef, {asmt::D(asmt::c(0)), Fl(kExported), Fl(0.0f), Fl(0.0f), Fl(0.0f)});
      a(d3ds::kOpMov, {asmt::D(asmt::oDepth, "x"), asmt::S(asmt::c(0), "x")});
      const std::vector<DWORD> tokens = a.End();
      const difftest::Compiled compiled = difftest::Compile(tokens, true, kind, difftest::kDefault);
      ASSERT_EQ(compiled.result, kScOk) << "code " << compiled.internalCode;
      EXPECT_EQ(compiled.colourTargets, 0u) << "the targets the record names, a bit each";
      const ULONG family = kind <= 10 ? 6 : 8;
      const DepthCase c{"depth only", family, family == 8 ? 2u : 3u, 7, true, false, false, 7, 0, 0, 0, 0, 0xFF, 0xFF,
                        7, 0, 0, 0};
      SetUp(c);
      BindCompiledPixelProgram(*this, kind, tokens, compiled);
      Vertices({{0, 0, 0.5f, 1, 0, 0, 0, 1}, {kW, 0, 0.5f, 1, 1, 0, 0, 1}, {kW, kH, 0.5f, 1, 1, 0, 0, 1},
                {0, kH, 0.5f, 1, 0, 0, 0, 1}});
      draw = DrawRecord{};
      draw.opcode = 0x2D, draw.primitiveType = 17, draw.count = 4;
      DrawExecutor chip(gpuMemory, kind);
      ASSERT_TRUE(chip.Execute(draw, regs)) << chip.Fault();
      int bad = 0;
      for (ULONG i = 0; i < kW * kH; ++i)
        if ((Depth(c, i) != Quantise(24, kExported) || Word(kTarget + 4 * i) != kBackground) && bad++ < 3)
          ADD_FAILURE() << "pixel " << i << ": depth 0x" << std::hex << Depth(c, i) << ", colour 0x"
                        << Word(kTarget + 4 * i);
      EXPECT_EQ(chip.Last().samplesPassed, kW * kH);
    }
  }
}

// Through the command processor: a draw packet runs the draw, count events around it read the
// samples it let through, and a draw that faults is the model's fault of kind draw, with the
// executor's words.
TEST_F(DrawTest, TheCommandProcessorRunsDrawsThroughTheHandler) {
  Gpu gpu(8);
  gpu.Memory().Place(kMemory, bytes.size(), bytes.data(), "test memory");
  gpu.SetOcclusionCounts({0, 0});  // two backends, nothing counted but the draws
  DrawExecutor attached(gpu.Memory(), kKind);
  attached.Attach(gpu);
  constexpr ULONG kQuery = 0x20000;
  auto count = [&](ULONG offset) {
    const ULONG event[4] = {3u << 30 | 2u << 16 | 0x46u << 8, 21 | 1u << 8, ULONG(kMemory + kQuery + offset), 0};
    return gpu.Execute(event, 4, "query buffer");
  };
  ASSERT_TRUE(count(0));
  Vertices({{0, 0, 0, 1, 1, 1, 1, 1}, {8, 0, 0, 1, 1, 1, 1, 1}, {8, 8, 0, 1, 1, 1, 1, 1}, {0, 8, 0, 1, 1, 1, 1, 1}});
  std::vector<ULONG> words;
  auto set = [&](ULONG opcode, ULONG reg, ULONG v) {
    words.insert(words.end(), {3u << 30 | 1u << 16 | opcode << 8, reg, v});
  };
  for (ULONG reg = 0; reg < 0x400; ++reg)
    if (ULONG v = regs.Get(Bank::context, reg)) set(0x69, reg, v);
  for (ULONG k = 0; k < 3; ++k) set(0x6D, 992 * 8 + k, regs.Get(Bank::resource, 992 * 8 + k));
  set(0x68, 0x256, 17);
  words.insert(words.end(), {3u << 30 | 1u << 16 | 0x2Du << 8, 4, 2});
  ASSERT_TRUE(gpu.Execute(words.data(), words.size(), "draw buffer")) << (gpu.Faults().empty() ? "" : gpu.Faults()[0].text);
  EXPECT_EQ(Pixel(7, 7), 0xFFFFFFFFu);
  EXPECT_EQ(attached.Last().pixelsWritten, 64u);
  ASSERT_TRUE(count(8));
  auto q = [&](ULONG offset) {
    ULONGLONG v;
    std::memcpy(&v, &bytes[kQuery + offset], 8);
    return v;
  };
  const ULONGLONG written = 1ull << 63;
  EXPECT_EQ(q(8) - q(0), 64u) << "the 8 x 8 square's samples, all through";
  EXPECT_EQ(q(0) & written, written);
  EXPECT_EQ(q(16 + 8), q(16)) << "the second backend counted nothing";
  words.insert(words.end() - 3, {3u << 30 | 1u << 16 | 0x69u << 8, 0x31C, 9 << 2});
  EXPECT_FALSE(gpu.Execute(words.data(), words.size(), "draw buffer"));
  ASSERT_FALSE(gpu.Faults().empty());
  EXPECT_EQ(gpu.Faults().back().kind, FaultKind::draw);
  EXPECT_NE(gpu.Faults().back().text.find("colour format 9"), std::string::npos) << gpu.Faults().back().text;
}

}  // namespace
