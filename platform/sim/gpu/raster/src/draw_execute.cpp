#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "draw_state.h"
#include "sim/gpu/draw.h"
#include "sim/gpu/shader_core.h"
#include "target_format.h"

namespace sim::gpu {
namespace {

using draw::ColourTarget;
using draw::DrawState;
using draw::TargetFormat;

// Primitive types of the primitive-type register.
constexpr ULONG kPointList = 1, kLineList = 2, kLineStrip = 3, kTriangleList = 4, kTriangleFan = 5,
                kTriangleStrip = 6, kFlaggedTriangleList = 16, kRectList = 17, kQuadList = 19;
constexpr ULONG kDrawIndex = 0x2B, kDrawImmediate = 0x2E;
constexpr ULONG kMaxProgramBytes = 64 * 1024;
constexpr ULONG kMaxVertices = 1u << 20;
constexpr ULONG kParameters = 32;
constexpr ULONG kDefaultInput = kParameters;  // paramMap_ entries from here name a default value
constexpr ULONG kUnusedSemantic = 254, kNoSemantic = 0xFF;

float F(ULONG u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
ULONG U(float f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
std::string Hex(ULONGLONG v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
  return t;
}

struct ModelMemory : ShaderMemory {
  explicit ModelMemory(GpuMemory& m) : memory(m) {}
  bool Read(ULONGLONG address, void* out, ULONG bytes) override { return memory.Read(address, out, bytes); }
  GpuMemory& memory;
};

// A program image in memory: the largest run of whole words from its start that the range holding
// its first word holds, up to the model's program limit (the image's own words bound what runs).
// A larger view from another holder (one range laid over others) is not the program's memory.
bool ReadProgram(GpuMemory& m, ULONGLONG address, const char* what, std::vector<ULONG>* words, std::string* why) {
  const void* first = m.View(address, 8);
  if (!first) {
    *why = std::string(what) + " at " + Hex(address) + " lies outside GPU memory";
    return false;
  }
  ULONG lo = 1, hi = kMaxProgramBytes / 8;  // in 8-byte units
  while (lo < hi) {
    const ULONG mid = (lo + hi + 1) / 2;
    if (m.View(address, mid * 8) == first) lo = mid;
    else hi = mid - 1;
  }
  words->resize(lo * 2);
  std::memcpy(words->data(), m.View(address, lo * 8), lo * 8);
  return true;
}

// The first generation describes a sampler in two places: the layer's sixteen-word block in
// control-constant space (kind 0 pixel, kind 1 vertex, at 288 x kind + 16 x slot + 4) and the blit
// library's three packed words in the sampler bank (3 x id; pixel ids 0-15, vertex ids 18-21). The
// place written last holds; packed words are unpacked into the block's layout, which the shader
// core reads. Packed word 0: clamp x, y, z in bits 0-2, 3-5, 6-8, magnification 9-11,
// minification 12-14, mip filter 17-18, chroma key 19 with its key in word 1; the packed form has
// no level range, bias or border.
constexpr ULONG kFirstSamplers = 22, kBlockWords = 16;
void FirstGenerationSamplers(const RegisterFile& r, std::vector<ULONG>* out) {
  out->assign(kFirstSamplers * kBlockWords, 0);
  for (ULONG id = 0; id < kFirstSamplers; ++id) {
    ULONG* rec = out->data() + id * kBlockWords;
    const bool hasBlock = id < 16 || id >= 18;
    const ULONG block = id < 16 ? 16 * id + 4 : 288 + 16 * (id - 18) + 4;
    ULONGLONG packedAt = 0, blockAt = 0;
    for (ULONG k = 0; k < 3; ++k) packedAt = std::max(packedAt, r.Stamp(Bank::sampler, 3 * id + k));
    for (ULONG k = 0; hasBlock && k < kBlockWords; ++k) blockAt = std::max(blockAt, r.Stamp(Bank::control, block + k));
    if (hasBlock && blockAt >= packedAt) {
      for (ULONG k = 0; k < kBlockWords; ++k) rec[k] = r.Get(Bank::control, block + k);
      continue;
    }
    const ULONG w = r.Get(Bank::sampler, 3 * id);
    rec[0] = w & 7, rec[1] = (w >> 3) & 7, rec[2] = (w >> 6) & 7;
    rec[4] = (w >> 9) & 7;   // magnification
    rec[3] = (w >> 12) & 7;  // minification
    rec[5] = (w >> 17) & 3;  // mip filter
    // Bit 19 turns the chroma key on, the key in word 1: words 12 and 13 of the block, which the
    // layer leaves unused.
    rec[12] = (w >> 19) & 1;
    rec[13] = rec[12] ? r.Get(Bank::sampler, 3 * id + 1) : 0;
  }
}

struct Vertex {
  float clip[4] = {0, 0, 0, 1};         // the position as the vertex program exported it
  float x = 0, y = 0, z = 0, invW = 1;  // window position and 1/w
  float pointSize = 0;                  // the point size it exported (the x at array base 61)
  bool sizeExported = false;
  ULONG param[kParameters][4] = {};
};

// A primitive as assembled, before clipping: one, two or three vertices (a rectangle's three
// corners).
enum class Shape { point, line, triangle, rectangle };
struct Primitive {
  Shape shape;
  const Vertex* v[3];
};

struct Triangle {
  const Vertex* v[3];
  bool rect = false;  // a rectangle's half: never culled
  double area = 0;    // positive: clockwise on the screen, the front face
  double dzdx = 0, dzdy = 0;  // the window depth's slopes, which carry it to each sample's place
  bool sprite = false;        // a point sprite's half: its sprite coordinate varies under flat shading too
};

// A lane's screen weights: at the pixel centre (its depth), where its inputs are interpolated, and
// where its centroid inputs are.
struct Weights {
  float centre[3], at[3], centroid[3];
};

// The draw being carried out: one per Execute.
class Run {
 public:
  Run(GpuMemory& memory, ULONG kind, const TilingConfig& tiling, const DrawRecord& d, const RegisterFile& r,
      DrawStats& stats, std::string& why)
      : memory_(memory), shaderMemory_(memory), kind_(kind), tiling_(tiling), d_(d), r_(r), stats_(stats), why_(why) {}
  bool Go();
  bool probe = false;  // the first instance only, each primitive shading its first batch of pixels

 private:
  bool Fail(std::string text) {
    why_ = std::move(text);
    return false;
  }
  bool Indices(std::vector<ULONG>* out);
  bool Shade(const std::vector<ULONG>& indices, ULONG instance, std::vector<Vertex>* out);
  bool Assemble(const std::vector<Vertex>& vertices, std::vector<Primitive>* out);
  bool ToWindow(Vertex& v);
  bool Draw(const Primitive& p);
  bool ClipAndDraw(const Primitive& p, ULONG corners);
  bool MapPixelInputs();
  bool DrawPoint(const Vertex& p);
  bool DrawLine(const Vertex& a, const Vertex& b);
  bool DrawRectangle(const Vertex& a, const Vertex& b, const Vertex& c);
  bool DrawQuad(const Vertex* from[4], const float x[4], const float y[4], bool sprite = false);
  double PlaneDistance(ULONG plane, const float clip[4], bool discard = false) const;
  Vertex Between(const Vertex& a, const Vertex& b, double t, const Vertex& provoking) const;
  bool Rasterise(const Triangle& t);
  bool ShadeQuads(const Triangle& t, const std::vector<std::pair<LONG, LONG>>& quads, const Weights* bary,
                  const ULONG* covered);
  void CentroidOrder(ULONG pixel, ULONG order[8]) const;
  bool Write(ULONG target, LONG x, LONG y, ULONG sample, const ULONG rgba[4], bool countPixel);
  bool WriteWords(ULONG target, ULONGLONG at, const ULONG rgba[4], ULONG old[4], bool countPixel);
  bool Expand(ULONG target, ULONG x, ULONG y, ULONGLONG at);
  bool MarkCleared(ULONG target, ULONG x, ULONG y);
  bool ReadMetaCode(ULONG target, ULONG x, ULONG y, ULONGLONG* offset, ULONG* bit, BYTE* code);
  bool MarkExpanded();
  bool PrepareTarget(ULONG target);
  bool PrepareDepth();
  bool ClipRuleDraws(LONG x, LONG y) const;
  bool DepthStencil(bool back, LONG x, LONG y, ULONG sample, float z, bool* pass);
  void BaseRun(ShaderRun& run, ShaderStage stage);

  GpuMemory& memory_;
  ModelMemory shaderMemory_;
  ULONG kind_;
  const TilingConfig& tiling_;
  const DrawRecord& d_;
  const RegisterFile& r_;
  DrawStats& stats_;
  std::string& why_;
  DrawState s_;
  std::vector<ULONG> vertexImage_, fetchImage_, pixelImage_;
  std::vector<ULONG> samplers_;  // the first generation's sampler records, as the draw found them
  // Pixel input i <- parameter paramMap_[i]; from kParameters on, the default value of that
  // pattern (kDefaultInput + 0-3) in place of an export.
  std::vector<ULONG> paramMap_;
  ULONG centroidInputs_ = 0;    // bit i: pixel input i is interpolated at the centroid
  ULONG parameters_ = 0;        // parameters the vertex program exported
  const TargetFormat* formats_[draw::kTargets] = {};
  draw::TargetPlace places_[draw::kTargets];
  // The depth target, when the depth or stencil test is on and one is bound.
  bool depthOn_ = false;
  const draw::DepthFormat* depthFormat_ = nullptr;
  draw::ColourTarget depthSurface_, stencilSurface_;  // their layouts, in a colour target's terms
  TargetFormat depthElement_{}, stencilElement_{};
  draw::TargetPlace depthPlace_, stencilPlace_;
  std::deque<Vertex> corners_;  // the rectangles points and lines are drawn as, and clipped corners
  std::vector<ULONG> planes_;   // the clip planes in force (PlaneDistance's numbers), with clipping on
  bool stencilOn_ = false;  // the target holds a stencil (packed or in its plane)
  // The metadata expand's tiles (the code's byte address, its bit) whose codes become 0xF once
  // the draw has written their pixels.
  std::set<std::pair<ULONGLONG, ULONG>> expanded_;
};

void Run::BaseRun(ShaderRun& run, ShaderStage stage) {
  const std::vector<ULONG>& alu = r_.Words(Bank::alu);
  const ULONG offset = stage == ShaderStage::kVertex ? s_.vertexConstOffset : s_.pixelConstOffset;
  run.targetKind = kind_;
  run.stage = stage;
  if (offset < alu.size()) {
    run.aluConstants = alu.data() + offset;
    run.aluConstantCount = static_cast<ULONG>(std::min<size_t>(256, (alu.size() - offset) / 4));
  }
  const std::vector<ULONG>& bools = r_.Words(Bank::boolean);
  const ULONG boolWord = stage == ShaderStage::kVertex && bools.size() > 1 ? 1 : 0;
  if (!bools.empty()) run.boolConstants = bools.data() + boolWord, run.boolConstantCount = 32;
  const std::vector<ULONG>& loops = r_.Words(Bank::loop);
  const ULONG loopFirst = stage == ShaderStage::kVertex && loops.size() >= 64 ? 32 : 0;
  if (loops.size() > loopFirst) {
    run.loopConstants = loops.data() + loopFirst;
    run.loopConstantCount = static_cast<ULONG>(std::min<size_t>(32, loops.size() - loopFirst));
  }
  const std::vector<ULONG>& res = r_.Words(Bank::resource);
  ShaderEncoding enc;
  const bool first = ShaderEncodingOfKind(kind_, &enc) && (enc == ShaderEncoding::A || enc == ShaderEncoding::B);
  run.resourceStride = first ? 7 : 8;
  const ULONG firstResource = stage == ShaderStage::kVertex ? s_.fetchResourceBase : 0;
  const ULONG resources = static_cast<ULONG>(res.size() / run.resourceStride);
  run.resourceWords = res.data() + size_t{std::min(firstResource, resources)} * run.resourceStride;
  run.resourceCount = resources - std::min(firstResource, resources);
  if (first) {
    FirstGenerationSamplers(r_, &samplers_);
    run.samplerStride = kBlockWords;
    run.samplerWords = samplers_.data();
    run.samplerCount = kFirstSamplers;
  } else {
    const std::vector<ULONG>& smp = r_.Words(Bank::sampler);
    run.samplerStride = 3;
    run.samplerWords = smp.data();
    run.samplerCount = static_cast<ULONG>(smp.size() / run.samplerStride);
  }
  run.memory = &shaderMemory_;
  run.tiling = &tiling_;
  run.faultPastBuffer = true;
}

bool Run::Indices(std::vector<ULONG>* out) {
  // A flagged triangle list counts three indices a triangle but reads a fourth, the triangle's edge
  // flags, after them; solid triangles have no use for the flags, so they are read and dropped.
  const bool flagged = d_.primitiveType == kFlaggedTriangleList && d_.opcode != 0x2D;
  if (flagged && d_.count % 3)
    return Fail("a flagged triangle list of " + std::to_string(d_.count) + " indices, not three a triangle");
  const ULONG n = flagged ? d_.count / 3 * 4 : d_.count;
  if (n > kMaxVertices) return Fail(std::to_string(n) + " vertices, more than the model draws at once");
  out->resize(n);
  const ULONG size = d_.indexType ? 4 : 2;
  if (d_.opcode == kDrawImmediate) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(d_.immediate.data());
    if (ULONGLONG{n} * size > d_.immediate.size() * 4ull)
      return Fail(std::to_string(n) + " immediate indices in " + std::to_string(d_.immediate.size()) + " dwords");
    for (ULONG i = 0; i < n; ++i) {
      ULONG v = 0;
      std::memcpy(&v, bytes + i * size, size);
      (*out)[i] = v;
    }
  } else if (d_.opcode == kDrawIndex) {
    std::vector<BYTE> bytes(size_t{n} * size);
    if (n && !memory_.Read(d_.indexAddress, bytes.data(), n * size))
      return Fail(std::to_string(n) + " indices at " + Hex(d_.indexAddress) + " lie outside GPU memory");
    for (ULONG i = 0; i < n; ++i) {
      ULONG v = 0;
      std::memcpy(&v, bytes.data() + i * size, size);
      (*out)[i] = v;
    }
  } else {
    for (ULONG i = 0; i < n; ++i) (*out)[i] = i;
  }
  if (flagged) {
    for (ULONG t = 0; t < n / 4; ++t)
      for (ULONG k = 0; k < 3; ++k) (*out)[3 * t + k] = (*out)[4 * t + k];
    out->resize(d_.count);
  }
  for (ULONG& i : *out) i += d_.baseVertex;
  return true;
}

// The vertex program over the draw's distinct indices, 64 lanes a run; each vertex keeps its
// window position and its parameters.
bool Run::Shade(const std::vector<ULONG>& indices, ULONG instance, std::vector<Vertex>* out) {
  std::map<ULONG, ULONG> slot;  // index -> distinct vertex
  std::vector<ULONG> distinct;
  for (ULONG i : indices)
    if (slot.emplace(i, static_cast<ULONG>(distinct.size())).second) distinct.push_back(i);
  std::vector<Vertex> shaded(distinct.size());
  ShaderRun run;
  BaseRun(run, ShaderStage::kVertex);
  run.image = vertexImage_.data();
  run.imageBytes = static_cast<ULONG>(vertexImage_.size() * 4);
  run.stackUnits = s_.vertexStackUnits;
  if (!fetchImage_.empty()) {
    run.fetchImage = fetchImage_.data();
    run.fetchImageBytes = static_cast<ULONG>(fetchImage_.size() * 4);
  }
  // The semantic table: input register r (1-32) holds the semantic id its register names.
  BYTE semantics[256];
  std::memset(semantics, 0xFF, sizeof semantics);
  for (ULONG r = 32; r >= 1; --r)
    if (const ULONG id = s_.inputSemantic[r - 1]; id != 0xFF) semantics[id] = static_cast<BYTE>(r);
  run.semanticRegisters = semantics;
  std::vector<ULONG> inputs;
  ShaderResult res;
  for (size_t first = 0; first < distinct.size(); first += kShaderMaxLanes) {
    const ULONG lanes = static_cast<ULONG>(std::min<size_t>(kShaderMaxLanes, distinct.size() - first));
    // R0 holds the vertex index in x (an unsigned integer, as the fetches read it) and the
    // instance in w, for every vertex program; its inputs start at R1.
    inputs.assign(size_t{lanes} * 4, 0);
    for (ULONG l = 0; l < lanes; ++l) inputs[l * 4] = distinct[first + l], inputs[l * 4 + 3] = instance;
    run.laneCount = lanes;
    run.inputs = inputs.data();
    run.inputRegisters = 1;
    if (!RunShader(run, &res)) return Fail("vertex program at " + Hex(s_.vertexProgram) + ": " + res.fault.text);
    stats_.vertices += lanes;
    bool position = false;
    for (const ShaderExport& e : res.exports) {
      for (ULONG l = 0; l < lanes; ++l) {
        Vertex& v = shaded[first + l];
        const ULONG* w = &e.values[l * 4];
        if (e.kind == ExportKind::kPosition && e.index == 0) {
          position = true;
          for (int k = 0; k < 4; ++k) v.clip[k] = F(w[k]);
        } else if (e.kind == ExportKind::kPosition && e.index == 1) {
          v.pointSize = F(w[0]), v.sizeExported = true;
        } else if (e.kind == ExportKind::kParameter && e.index < kParameters) {
          std::memcpy(v.param[e.index], w, 16);
          parameters_ = std::max(parameters_, e.index + 1);
        }
      }
    }
    if (!position) return Fail("vertex program at " + Hex(s_.vertexProgram) + " exported no position");
  }
  if (d_.primitiveType == kPointList && s_.vertexPointSize)
    for (const Vertex& v : shaded)
      if (!v.sizeExported || !std::isfinite(v.pointSize))
        return Fail("points sized by their vertices, but the vertex program at " + Hex(s_.vertexProgram) +
                    (v.sizeExported ? " exported the point size " + std::to_string(v.pointSize) : " exported no point size"));
  // Each vertex goes to the window at once where it can; with clipping on, a vertex at or behind
  // the eye is left to the clipper, which never hands it on.
  for (Vertex& v : shaded)
    if ((!s_.clipOn || v.clip[3] > 0.0f) && !ToWindow(v)) return false;
  out->resize(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) (*out)[i] = shaded[slot[indices[i]]];
  return true;
}

// Clip space to the window: the divide unless the control word says the positions are already
// divided (bit 8 for x and y, bit 9 for z), then each scale and offset its bit enables.
bool Run::ToWindow(Vertex& v) {
  const ULONG c = s_.vteControl;
  const float w = v.clip[3];
  if ((!(c & 0x100) || !(c & 0x200)) && !(w > 0.0f))
    return Fail("a vertex with w " + std::to_string(w) + " while clipping is off: the divide has no meaning");
  float p[3] = {v.clip[0], v.clip[1], v.clip[2]};
  for (int k = 0; k < 3; ++k) {
    if (!(c & (k < 2 ? 0x100 : 0x200))) p[k] /= w;
    if (c & (1u << (2 * k))) p[k] *= s_.scale[k];
    if (c & (2u << (2 * k))) p[k] += s_.offset[k];
  }
  v.x = p[0], v.y = p[1], v.z = p[2];
  v.invW = (c & 0x100) ? 1.0f : 1.0f / w;
  return true;
}

bool Run::Assemble(const std::vector<Vertex>& v, std::vector<Primitive>* out) {
  const size_t n = v.size();
  switch (d_.primitiveType) {
    case kPointList:
      for (const Vertex& p : v) out->push_back({Shape::point, {&p, &p, &p}});
      return true;
    case kLineList:
      for (size_t i = 0; i + 1 < n; i += 2) out->push_back({Shape::line, {&v[i], &v[i + 1], &v[i + 1]}});
      return true;
    case kLineStrip:
      for (size_t i = 0; i + 1 < n; ++i) out->push_back({Shape::line, {&v[i], &v[i + 1], &v[i + 1]}});
      return true;
    case kTriangleList:
    case kFlaggedTriangleList:  // the flag words were left out with the indices
      for (size_t i = 0; i + 2 < n; i += 3) out->push_back({Shape::triangle, {&v[i], &v[i + 1], &v[i + 2]}});
      return true;
    case kTriangleStrip:
      for (size_t i = 0; i + 2 < n; ++i)
        out->push_back(i % 2 ? Primitive{Shape::triangle, {&v[i + 1], &v[i], &v[i + 2]}}
                             : Primitive{Shape::triangle, {&v[i], &v[i + 1], &v[i + 2]}});
      return true;
    case kTriangleFan:
      for (size_t i = 1; i + 1 < n; ++i) out->push_back({Shape::triangle, {&v[0], &v[i], &v[i + 1]}});
      return true;
    case kQuadList:
      // Four corners a quad, in order round it, drawn as two triangles on the diagonal from the first.
      for (size_t i = 0; i + 3 < n; i += 4) {
        out->push_back({Shape::triangle, {&v[i], &v[i + 1], &v[i + 2]}});
        out->push_back({Shape::triangle, {&v[i], &v[i + 2], &v[i + 3]}});
      }
      return true;
    case kRectList:
      // Three corners a rectangle (the list draws send three indices each). A draw of four corners
      // sends the fourth as its fourth vertex, which is not read.
      for (size_t i = 0; i + 2 < n; i += 3) out->push_back({Shape::rectangle, {&v[i], &v[i + 1], &v[i + 2]}});
      return true;
    default:
      return Fail("primitive type " + std::to_string(d_.primitiveType) + " is not modelled");
  }
}

// Plane k of the view volume in clip space, positive inside: the guard band's four sides
// (|x| <= horizontal adjust x w, |y| <= vertical adjust x w), then the depth range's near and far
// planes (0 <= z <= w), then the six user clip planes (a x + b y + c z + d w >= 0); with `discard`,
// the discard band's sides in place of the clip band's.
constexpr ULONG kClipPlanes = 6, kBandPlanes = 4, kUserPlanes = 6;
double Run::PlaneDistance(ULONG plane, const float c[4], bool discard) const {
  const double x = c[0], y = c[1], z = c[2], w = c[3];
  const double h = s_.guardBand[discard ? 3 : 2], v = s_.guardBand[discard ? 1 : 0];
  switch (plane) {
    case 0: return h * w - x;
    case 1: return h * w + x;
    case 2: return v * w - y;
    case 3: return v * w + y;
    case 4: return z;
    case 5: return w - z;
    default: {
      const float* u = s_.userPlane[plane - kClipPlanes];
      return u[0] * x + u[1] * y + u[2] * z + u[3] * w;
    }
  }
}

// A vertex on the edge from a to b, at t from a: position and parameters linear in clip space,
// which the perspective-correct interpolation then continues; flat shading keeps the provoking
// vertex's parameters.
Vertex Run::Between(const Vertex& a, const Vertex& b, double t, const Vertex& provoking) const {
  Vertex m = s_.flatShading ? provoking : a;
  for (int k = 0; k < 4; ++k) m.clip[k] = float(a.clip[k] + (double(b.clip[k]) - a.clip[k]) * t);
  if (s_.flatShading) return m;
  for (ULONG p = 0; p < parameters_; ++p)
    for (int k = 0; k < 4; ++k)
      m.param[p][k] = U(float(F(a.param[p][k]) + (double(F(b.param[p][k])) - F(a.param[p][k])) * t));
  return m;
}

// Clipping against the guard band and the enabled user planes: a primitive whose corners all lie
// beyond one side of the discard band is dropped; one wholly inside the clip band, the depth range
// and the user planes is drawn as it is; any other is cut to them (to nothing when it lies wholly
// outside one of them). Points are kept or dropped whole (their squares reach past their centres,
// which is why the layers widen the bands for point lists).
bool Run::Draw(const Primitive& p) {
  const ULONG corners = p.shape == Shape::point ? 1 : p.shape == Shape::line ? 2 : 3;
  if (s_.clipOn) {
    for (ULONG plane = 0; plane < kBandPlanes; ++plane) {
      bool beyond = true;
      for (ULONG k = 0; k < corners && beyond; ++k) beyond = PlaneDistance(plane, p.v[k]->clip, true) < 0;
      if (beyond) {
        ++stats_.discarded;
        return true;
      }
    }
    bool inside = true;
    for (ULONG k = 0; k < corners && inside; ++k) {
      inside = p.v[k]->clip[3] > 0.0f;
      for (ULONG i = 0; i < planes_.size() && inside; ++i) inside = PlaneDistance(planes_[i], p.v[k]->clip) >= 0;
    }
    if (!inside) return ClipAndDraw(p, corners);
  }
  switch (p.shape) {
    case Shape::point: return DrawPoint(*p.v[0]);
    case Shape::line: return DrawLine(*p.v[0], *p.v[1]);
    case Shape::triangle: return Rasterise({{p.v[0], p.v[1], p.v[2]}});
    default: return DrawRectangle(*p.v[0], *p.v[1], *p.v[2]);
  }
}

bool Run::ClipAndDraw(const Primitive& p, ULONG corners) {
  if (p.shape == Shape::point) {
    ++stats_.discarded;
    return true;
  }
  if (p.shape == Shape::rectangle)
    return Fail("a rectangle list reaching past the guard band or a user clip plane: clipping a rectangle is not "
                "modelled");
  const Vertex& provoking = *p.v[0];
  std::vector<Vertex> poly, next;
  for (ULONG k = 0; k < corners; ++k) poly.push_back(*p.v[k]);
  // A line is the polygon of its two ends, kept open: only its one edge is cut.
  const bool open = p.shape == Shape::line;
  for (ULONG i = 0; i < planes_.size() && !poly.empty(); ++i) {
    const ULONG plane = planes_[i];
    next.clear();
    const size_t n = poly.size(), edges = open ? n - 1 : n;
    for (size_t i = 0; i < n; ++i) {
      const Vertex& a = poly[i];
      const double da = PlaneDistance(plane, a.clip);
      if (da >= 0) next.push_back(a);
      if (i >= edges) continue;
      const Vertex& b = poly[(i + 1) % n];
      const double db = PlaneDistance(plane, b.clip);
      if ((da >= 0) != (db >= 0)) next.push_back(Between(a, b, da / (da - db), provoking));
    }
    poly.swap(next);
  }
  if (poly.size() < (open ? 2u : 3u)) {
    ++stats_.discarded;
    return true;
  }
  const size_t first = corners_.size();
  for (const Vertex& v : poly) {
    // A corner cut back to the eye itself has no place on the screen.
    if (!(v.clip[3] > 0.0f)) {
      ++stats_.discarded;
      return true;
    }
    corners_.push_back(v);
    if (!ToWindow(corners_.back())) return false;
  }
  if (open) return DrawLine(corners_[first], corners_[first + 1]);
  for (size_t k = first + 1; k + 1 < first + poly.size(); ++k)
    if (!Rasterise({{&corners_[first], &corners_[k], &corners_[k + 1]}})) return false;
  return true;
}

// A rectangle from four corners, each a copy of a vertex at its own place: as two halves.
bool Run::DrawQuad(const Vertex* from[4], const float x[4], const float y[4], bool sprite) {
  const Vertex* c[4];
  for (int k = 0; k < 4; ++k) {
    corners_.push_back(*from[k]);
    corners_.back().x = x[k], corners_.back().y = y[k];
    c[k] = &corners_.back();
  }
  return Rasterise({{c[0], c[1], c[2]}, true, 0, 0, 0, sprite}) && Rasterise({{c[0], c[2], c[3]}, true, 0, 0, 0, sprite});
}

// Which export each pixel input takes: the first export whose output id holds its control's semantic
// byte, else its control's default value; a sprite input that none carries gets a parameter slot of
// its own, past the exports, for the sprite coordinate to land in.
bool Run::MapPixelInputs() {
  paramMap_.clear();
  centroidInputs_ = 0;
  const bool sprites = d_.primitiveType == kPointList && s_.pointSprites && s_.spriteInputs;
  ULONG inputs = parameters_;
  // A sprite's coordinate reaches inputs the vertex program need not export.
  if (sprites) inputs = std::max<ULONG>(inputs, 32 - std::countl_zero(s_.spriteInputs));
  ULONG spare = parameters_;
  for (ULONG i = 0; i < inputs; ++i) {
    const ULONG control = s_.inputControl[i], semantic = control & 0xFF;
    centroidInputs_ |= ((control >> 10) & 1) << i;
    ULONG from = kDefaultInput + ((control >> 8) & 3);
    const bool named = semantic != kUnusedSemantic && semantic != kNoSemantic;
    for (ULONG k = 0; named && k < std::min(parameters_, draw::kOutputIds); ++k) {
      bool some = false, other = false;
      for (ULONG c = 0; c < 4; ++c) {
        const ULONG b = (s_.outputId[k] >> (8 * c)) & 0xFF;
        if (b == semantic) some = true;
        else if (b != kNoSemantic) other = true;
      }
      if (some && other)
        return Fail("parameter export " + std::to_string(k) + " carries output ids " + Hex(s_.outputId[k]) +
                    ": an input from part of an export is not modelled");
      if (some) {
        from = k;
        break;
      }
    }
    if (from >= kDefaultInput && sprites && ((s_.spriteInputs >> i) & 1)) {
      if (spare >= kParameters) return Fail("no parameter slot left for pixel input " + std::to_string(i));
      from = spare++;
    }
    paramMap_.push_back(from);
  }
  return true;
}

// A point is the rectangle of the point size around it (the registers' or, with the vertex output
// control asking for it, its vertex's), in the vertex's colour throughout; as a
// sprite, the inputs that ask for it run from (0, 0) at the top-left corner to (1, 1) at the
// bottom-right one.
bool Run::DrawPoint(const Vertex& p) {
  float hx = s_.pointHalf[0], hy = s_.pointHalf[1];
  if (s_.vertexPointSize) hx = hy = std::clamp(p.pointSize / 2, s_.pointLimit[0], std::max(s_.pointLimit[0], s_.pointLimit[1]));
  const float x[4] = {p.x - hx, p.x + hx, p.x + hx, p.x - hx}, y[4] = {p.y - hy, p.y - hy, p.y + hy, p.y + hy};
  if (!s_.pointSprites || !s_.spriteInputs) {
    const Vertex* from[4] = {&p, &p, &p, &p};
    return DrawQuad(from, x, y);
  }
  static constexpr float kS[4] = {0, 1, 1, 0}, kT[4] = {0, 0, 1, 1};
  const Vertex* from[4];
  for (int k = 0; k < 4; ++k) {
    corners_.push_back(p);
    for (ULONG i = 0; i < paramMap_.size(); ++i)
      if ((s_.spriteInputs >> i) & 1) {
        ULONG* c = corners_.back().param[paramMap_[i]];
        c[0] = U(kS[k]), c[1] = U(kT[k]), c[2] = U(0.0f), c[3] = U(1.0f);
      }
    from[k] = &corners_.back();
  }
  return DrawQuad(from, x, y, true);
}

// A line is the rectangle one pixel wide along it, its colour running from end to end. Whatever its
// direction, a pixel centre on its start edge is drawn and one on its end edge is left to the next
// line (so a strip turning back neither skips nor doubles the pixel at the turn): the rectangle
// sits a 1/512 pixel back along the line. With the last pixel asked for, it reaches half a pixel
// past the end, the colour running on. An expanded (anti-aliased) line is the same rectangle: its
// samples are covered where their places fall inside it, and no rule turns coverage into alpha.
bool Run::DrawLine(const Vertex& a, const Vertex& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, length = std::sqrt(dx * dx + dy * dy);
  if (length == 0) return true;
  const double ux = dx / length, uy = dy / length, back = 1.0 / 512, reach = s_.lastPixel ? 0.5 : 0.0;
  const float nx = float(-uy * 0.5), ny = float(ux * 0.5);
  const Vertex* from[4] = {&a, &b, &b, &a};
  if (reach > 0) {
    Vertex& e = corners_.emplace_back(b);
    const double t = reach / length;
    e.z = float(b.z + (double(b.z) - a.z) * t), e.invW = float(b.invW + (double(b.invW) - a.invW) * t);
    if (!s_.flatShading)
      for (ULONG p = 0; p < parameters_; ++p)
        for (int k = 0; k < 4; ++k)
          e.param[p][k] = U(float(F(b.param[p][k]) + (double(F(b.param[p][k])) - F(a.param[p][k])) * t));
    from[1] = from[2] = &e;
  }
  const float sx = float(a.x - ux * back), sy = float(a.y - uy * back);
  const float ex = float(b.x + ux * (reach - back)), ey = float(b.y + uy * (reach - back));
  const float x[4] = {sx + nx, ex + nx, ex - nx, sx - nx}, y[4] = {sy + ny, ey + ny, ey - ny, sy - ny};
  return DrawQuad(from, x, y);
}

// The fourth corner is the first plus the third less the second, its parameters likewise.
bool Run::DrawRectangle(const Vertex& a, const Vertex& b, const Vertex& c) {
  corners_.push_back(c);
  Vertex& d = corners_.back();
  d.x = a.x + c.x - b.x, d.y = a.y + c.y - b.y, d.z = a.z + c.z - b.z, d.invW = a.invW + c.invW - b.invW;
  for (ULONG p = 0; p < kParameters; ++p)
    for (int k = 0; k < 4; ++k)
      if (a.param[p][k] != b.param[p][k] || c.param[p][k] != b.param[p][k])
        d.param[p][k] = std::bit_cast<ULONG>(std::bit_cast<float>(a.param[p][k]) + std::bit_cast<float>(c.param[p][k]) -
                                             std::bit_cast<float>(b.param[p][k]));
  return Rasterise({{&a, &b, &c}, true}) && Rasterise({{&a, &c, &d}, true});
}

// The clip rectangles: bit k of a pixel's code is set when the pixel lies inside rectangle k, and
// the rule's bit for that code says whether it draws (the blit libraries' rules for n rectangles,
// 0xAAAA, 0xEEEE, 0xFEFE and 0xFFFE, draw inside any of them).
bool Run::ClipRuleDraws(LONG x, LONG y) const {
  if (s_.clipRule == 0xFFFF) return true;
  ULONG code = 0;
  for (ULONG k = 0; k < 4; ++k) {
    const draw::Rect& r = s_.clipRects[k];
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) code |= 1u << k;
  }
  return (s_.clipRule >> code) & 1;
}

// Edge functions over the triangle's box, pixel centres at half pixels, a top-left fill rule;
// pixels go to the pixel program in 2 x 2 quads, sixteen quads a run.
bool Run::Rasterise(const Triangle& drawn) {
  ++stats_.primitives;
  Triangle t = drawn;
  const Vertex &a = *t.v[0], &b = *t.v[1], &c = *t.v[2];
  const double area = double(b.x - a.x) * double(c.y - a.y) - double(c.x - a.x) * double(b.y - a.y);
  t.area = t.rect ? 1.0 : area;
  if (area == 0.0) return true;
  t.dzdx = ((double(b.z) - a.z) * (double(c.y) - a.y) - (double(c.z) - a.z) * (double(b.y) - a.y)) / area;
  t.dzdy = ((double(c.z) - a.z) * (double(b.x) - a.x) - (double(b.z) - a.z) * (double(c.x) - a.x)) / area;
  // y grows downwards: a positive area turns clockwise on the screen.
  if (!t.rect && ((area > 0 && s_.cullFront) || (area < 0 && s_.cullBack))) {
    ++stats_.culled;
    return true;
  }
  const ColourTarget& t0 = s_.target[0];
  draw::Rect box = s_.scissor;
  if (t0.bound) box.right = std::min<LONG>(box.right, LONG(t0.pitch)), box.bottom = std::min<LONG>(box.bottom, LONG(t0.height));
  const float minX = std::min({a.x, b.x, c.x}), maxX = std::max({a.x, b.x, c.x});
  const float minY = std::min({a.y, b.y, c.y}), maxY = std::max({a.y, b.y, c.y});
  box.left = std::max<LONG>(box.left, LONG(std::floor(minX)));
  box.top = std::max<LONG>(box.top, LONG(std::floor(minY)));
  box.right = std::min<LONG>(box.right, LONG(std::ceil(maxX)) + 1);
  box.bottom = std::min<LONG>(box.bottom, LONG(std::ceil(maxY)) + 1);
  if (box.left >= box.right || box.top >= box.bottom) return true;
  const Vertex* v[3] = {&a, &b, &c};
  // Edge k runs from vertex k+1 to k+2; a pixel on an edge is in when the edge is a top or left one.
  // Each edge is worked out from its lower end whichever triangle it belongs to, so an edge two
  // triangles share gives both the same value with opposite signs and a pixel centre on it goes to
  // exactly one of them, however the rounding falls.
  auto edge = [&](int k, double px, double py) {
    const Vertex *p = v[(k + 1) % 3], *q = v[(k + 2) % 3];
    const bool swapped = q->x < p->x || (q->x == p->x && q->y < p->y);
    if (swapped) std::swap(p, q);
    const double e = (double(q->x) - p->x) * (py - p->y) - (double(q->y) - p->y) * (px - p->x);
    return (swapped ? -e : e) / area;
  };
  bool topLeft[3];
  for (int k = 0; k < 3; ++k) {
    const Vertex &p = *v[(k + 1) % 3], &q = *v[(k + 2) % 3];
    const double dx = double(q.x - p.x) * (area > 0 ? 1 : -1), dy = double(q.y - p.y) * (area > 0 ? 1 : -1);
    topLeft[k] = (dy == 0 && dx > 0) || dy < 0;
  }
  std::vector<std::pair<LONG, LONG>> quads;
  std::vector<Weights> bary;
  std::vector<ULONG> covered;  // each lane's covered samples, through the sample mask
  auto flush = [&]() -> bool {
    if (quads.empty()) return true;
    const bool ok = ShadeQuads(t, quads, bary.data(), covered.data());
    quads.clear(), bary.clear(), covered.clear();
    return ok;
  };
  auto inside = [&](double px, double py) {
    for (int k = 0; k < 3; ++k) {
      const double e = edge(k, px, py);
      if (e < 0 || (e == 0 && !topLeft[k])) return false;
    }
    return true;
  };
  auto weigh = [&](float out[3], double px, double py) {
    for (int k = 0; k < 3; ++k) out[k] = float(edge(k, px, py));
  };
  const ULONG all = (1u << s_.samples) - 1;
  // Shading once a sample, a quad goes to the program once for each sample, its lanes at that sample.
  const ULONG passes = s_.perSampleShading && s_.samples > 1 ? s_.samples : 1;
  ULONG order[4][8];
  for (ULONG p = 0; p < 4; ++p) CentroidOrder(p, order[p]);
  for (LONG qy = box.top & ~1; qy < box.bottom; qy += 2) {
    for (LONG qx = box.left & ~1; qx < box.right; qx += 2) {
      bool any = false;
      Weights b4[4];
      ULONG in4[4];
      for (int p = 0; p < 4; ++p) {
        const LONG x = qx + (p & 1), y = qy + (p >> 1);
        const double px = x + 0.5, py = y + 0.5;
        weigh(b4[p].centre, px, py);
        ULONG in = 0;
        if (x >= box.left && x < box.right && y >= box.top && y < box.bottom && ClipRuleDraws(x, y)) {
          if (!s_.sampleCoverage || s_.samples == 1) {
            in = inside(px, py) ? all : 0;
          } else {
            for (ULONG k = 0; k < s_.samples; ++k) {
              const LONG* o = s_.sampleOffset[p][k];
              if (inside(px + o[0] / 16.0, py + o[1] / 16.0)) in |= 1u << k;
            }
          }
        }
        // The inputs are interpolated at the centre, wherever the covered samples lie; centroid
        // inputs of a pixel the primitive covers in part at its first covered sample in the order.
        std::copy_n(b4[p].centre, 3, b4[p].at);
        std::copy_n(b4[p].centre, 3, b4[p].centroid);
        if (in && in != all)
          for (ULONG j = 0; j < s_.samples; ++j)
            if ((in >> order[p][j]) & 1) {
              const LONG* o = s_.sampleOffset[p][order[p][j]];
              weigh(b4[p].centroid, px + o[0] / 16.0, py + o[1] / 16.0);
              break;
            }
        in4[p] = in & s_.sampleMask;
        any |= in4[p] != 0;
      }
      if (!any) continue;
      for (ULONG k = 0; k < passes; ++k) {
        const ULONG only = passes > 1 ? 1u << k : all;
        bool some = false;
        for (int p = 0; p < 4; ++p) some |= (in4[p] & only) != 0;
        if (!some) continue;
        quads.push_back({qx, qy});
        for (int p = 0; p < 4; ++p) {
          Weights w = b4[p];
          if (passes > 1) {
            const LONG* o = s_.sampleOffset[p][k];
            weigh(w.at, qx + (p & 1) + 0.5 + o[0] / 16.0, qy + (p >> 1) + 0.5 + o[1] / 16.0);
            std::copy_n(w.at, 3, w.centroid);
          }
          bary.push_back(w);
          covered.push_back(in4[p] & only);
        }
        if (quads.size() * 4 == kShaderMaxLanes) {
          if (!flush()) return false;
          if (probe) return true;
        }
      }
    }
  }
  return flush();
}

// The order in which a pixel of the quad looks for the covered sample its centroid inputs take:
// the chip's priority words where it has them, else nearest the centre first (lower index first
// at equal distance).
void Run::CentroidOrder(ULONG pixel, ULONG order[8]) const {
  if (s_.centroidPriority) {
    // Entries naming no sample of the pixel are passed over; the rest follow in index order.
    ULONG n = 0, seen = 0;
    for (ULONG j = 0; j < 16 && n < s_.samples; ++j) {
      const ULONG k = s_.centroidOrder[j];
      if (k < s_.samples && !((seen >> k) & 1)) order[n++] = k, seen |= 1u << k;
    }
    for (ULONG k = 0; k < s_.samples && n < s_.samples; ++k)
      if (!((seen >> k) & 1)) order[n++] = k;
    return;
  }
  for (ULONG k = 0; k < s_.samples; ++k) order[k] = k;
  const LONG(*o)[2] = s_.sampleOffset[pixel];
  std::stable_sort(order, order + s_.samples, [&](ULONG a, ULONG b) {
    return o[a][0] * o[a][0] + o[a][1] * o[a][1] < o[b][0] * o[b][0] + o[b][1] * o[b][1];
  });
}

bool Run::ShadeQuads(const Triangle& t, const std::vector<std::pair<LONG, LONG>>& quads, const Weights* bary,
                     const ULONG* covered) {
  const ULONG lanes = static_cast<ULONG>(quads.size() * 4);
  const ULONG inputs = static_cast<ULONG>(paramMap_.size());
  std::vector<ULONG> regs(size_t{lanes} * std::max<ULONG>(inputs, 1) * 4, 0);
  // Perspective-correct weights: each screen weight over its vertex's w, renormalised.
  auto correct = [&](const float screen[3], double w[3]) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += w[k] = double(screen[k]) * t.v[k]->invW;
    for (int k = 0; k < 3; ++k) w[k] = sum != 0 ? w[k] / sum : (k == 0);
  };
  for (ULONG l = 0; l < lanes; ++l) {
    double at[3], centroid[3];
    correct(bary[l].at, at);
    correct(bary[l].centroid, centroid);
    for (ULONG i = 0; i < inputs; ++i) {
      const double* w = (centroidInputs_ >> i) & 1 ? centroid : at;
      const ULONG p = paramMap_[i];
      for (ULONG c = 0; c < 4; ++c) {
        ULONG& out = regs[(size_t{l} * inputs + i) * 4 + c];
        if (p >= kDefaultInput) {
          // Patterns 0-3: (0, 0, 0, 0), (0, 0, 0, 1), (1, 1, 1, 0), (1, 1, 1, 1).
          const ULONG pattern = p - kDefaultInput;
          out = U((c == 3 ? pattern & 1 : pattern >> 1) ? 1.0f : 0.0f);
          continue;
        }
        if (s_.flatShading && !(t.sprite && ((s_.spriteInputs >> i) & 1))) {
          out = t.v[0]->param[p][c];
          continue;
        }
        double v = 0;
        for (int k = 0; k < 3; ++k) v += w[k] * F(t.v[k]->param[p][c]);
        out = U(float(v));
      }
    }
  }
  ShaderRun run;
  BaseRun(run, ShaderStage::kPixel);
  run.image = pixelImage_.data();
  run.imageBytes = static_cast<ULONG>(pixelImage_.size() * 4);
  run.stackUnits = s_.pixelStackUnits;
  run.laneCount = lanes;
  run.inputs = regs.data();
  run.inputRegisters = inputs;
  ShaderResult res;
  if (!RunShader(run, &res)) return Fail("pixel program at " + Hex(s_.pixelProgram) + ": " + res.fault.text);
  for (ULONG l = 0; l < lanes; ++l) stats_.pixelsShaded += covered[l] != 0;
  for (ULONG l = 0; l < lanes; ++l) stats_.pixelsKilled += covered[l] && ((res.killedLanes >> l) & 1);
  // The depth and stencil tests come after the pixel program, so a killed pixel leaves both
  // untouched; without kills the order gives the same picture as testing first. The depth is
  // interpolated in screen space (z is already divided by w).
  std::vector<ULONG> pass(lanes, 0);  // the samples that passed, each lane
  const bool back = t.area < 0;
  // A program that exports depth gives its pixels their depth (the export's x) in place of the
  // interpolated one, at every sample.
  const ShaderExport* depthOut = nullptr;
  for (const ShaderExport& e : res.exports)
    if (e.kind == ExportKind::kDepth) depthOut = &e;
  for (ULONG l = 0; l < lanes; ++l) {
    if (!covered[l] || ((res.killedLanes >> l) & 1)) continue;
    if (!depthOn_) {
      pass[l] = covered[l];
      stats_.samplesPassed += std::popcount(covered[l]);
      continue;
    }
    const auto& q = quads[l / 4];
    const LONG x = q.first + (l % 4 & 1), y = q.second + (l % 4 >> 1);
    const float* b = bary[l].centre;
    const double centre = double(b[0]) * t.v[0]->z + double(b[1]) * t.v[1]->z + double(b[2]) * t.v[2]->z;
    const bool exported = depthOut && ((depthOut->laneMask >> l) & 1);
    for (ULONG k = 0; k < s_.samples; ++k) {
      if (!((covered[l] >> k) & 1)) continue;
      double z = centre;
      if (exported) z = F(depthOut->values[l * 4]);
      else if (s_.samples > 1 && s_.sampleCoverage)
        z += (t.dzdx * s_.sampleOffset[l % 4][k][0] + t.dzdy * s_.sampleOffset[l % 4][k][1]) / 16.0;
      bool ok = true;
      if (!DepthStencil(back, x, y, k, float(z), &ok)) return false;
      pass[l] |= ULONG(ok) << k;
    }
    ++stats_.pixelsTested;
    stats_.pixelsRejected += !pass[l];
    stats_.samplesPassed += std::popcount(pass[l]);
  }
  for (const ShaderExport& e : res.exports) {
    if (e.kind != ExportKind::kPixel) continue;
    if (e.index >= draw::kTargets) return Fail("pixel program exports colour " + std::to_string(e.index));
    if (e.index >= s_.pixelColourExports)
      return Fail("pixel program exports colour " + std::to_string(e.index) + " past the " +
                  std::to_string(s_.pixelColourExports) + " its export word declares");
    for (ULONG l = 0; l < lanes; ++l) {
      if (!pass[l] || !((e.laneMask >> l) & 1)) continue;
      const auto& q = quads[l / 4];
      const ULONG first = std::countr_zero(pass[l]);
      for (ULONG k = first; k < s_.samples; ++k)
        if (((pass[l] >> k) & 1) &&
            !Write(e.index, q.first + (l % 4 & 1), q.second + (l % 4 >> 1), k, &e.values[l * 4], k == first))
          return false;
    }
  }
  return true;
}

// The target's format and place, once a draw.
bool Run::PrepareTarget(ULONG target) {
  if (formats_[target]) return true;
  const ColourTarget& t = s_.target[target];
  std::string why;
  const TargetFormat* f = draw::FindTargetFormat(t, &why);
  if (!f || !draw::PlaceTarget(t, *f, s_.family, tiling_, &places_[target], &why))
    return Fail("colour target " + std::to_string(target) + ": " + why);
  formats_[target] = f;
  return true;
}

// The depth target's format and places, once a draw, when a test is on: without a bound target
// both tests pass and nothing is written.
bool Run::PrepareDepth() {
  const draw::DepthStencil& ds = s_.ds;
  const draw::DepthTarget& z = s_.depth;
  if (!(ds.depthEnable || ds.stencilEnable) || !z.bound) return true;
  std::string why;
  depthFormat_ = draw::FindDepthFormat(s_.family, z, &why);
  if (!depthFormat_) return Fail("depth target: " + why);
  if (ds.stencilEnable && depthFormat_->stencilApart && !z.stencilPlane)
    return Fail("depth target: depth format " + std::to_string(z.format) +
                " keeps its stencil outside the depth element, where no layout of the model places it");
  draw::ColourTarget& d = depthSurface_;
  d.bound = true, d.pitch = z.pitch, d.height = z.height, d.arrayMode = z.arrayMode, d.baseWord = z.baseWord;
  d.samples = z.samples;
  d.tileSplit = z.tileSplit, d.tileBanks = z.tileBanks, d.bankWidth = z.bankWidth, d.bankHeight = z.bankHeight;
  d.macroAspect = z.macroAspect;
  depthElement_ = TargetFormat{0, 0, depthFormat_->bytes, 1, false};
  if (!draw::PlaceTarget(d, depthElement_, s_.family, tiling_, &depthPlace_, &why, true))
    return Fail("depth target: " + why);
  stencilOn_ = depthFormat_->packedStencil;
  if (z.stencilPlane) {
    stencilSurface_ = d;
    stencilSurface_.baseWord = z.stencilBaseWord;
    stencilElement_ = TargetFormat{0, 0, 1, 1, false};
    if (!draw::PlaceTarget(stencilSurface_, stencilElement_, s_.family, tiling_, &stencilPlace_, &why, true))
      return Fail("stencil part of the depth target: " + why);
    stencilOn_ = true;
  }
  depthOn_ = true;
  return true;
}

namespace {

// Compare codes: never, less, equal, less or equal, greater, not equal, greater or equal, always;
// the incoming value on the left.
template <typename T>
bool Compare(ULONG func, T incoming, T stored) {
  switch (func & 7) {
    case 0: return false;
    case 1: return incoming < stored;
    case 2: return incoming == stored;
    case 3: return incoming <= stored;
    case 4: return incoming > stored;
    case 5: return incoming != stored;
    case 6: return incoming >= stored;
    default: return true;
  }
}

// Stencil operations: keep, zero, replace, increment and decrement clamped, invert, increment
// and decrement wrapping; the result goes through the write mask.
ULONG StencilOp(ULONG op, ULONG value, ULONG ref, ULONG writeMask) {
  ULONG v = value;
  switch (op & 7) {
    case 0: return value;
    case 1: v = 0; break;
    case 2: v = ref; break;
    case 3: v = std::min<ULONG>(value + 1, 255); break;
    case 4: v = value ? value - 1 : 0; break;
    case 5: v = ~value & 0xFF; break;
    case 6: v = (value + 1) & 0xFF; break;
    default: v = (value - 1) & 0xFF; break;
  }
  return (value & ~writeMask) | (v & writeMask);
}

}  // namespace

bool Run::DepthStencil(bool back, LONG x, LONG y, ULONG sample, float z, bool* pass) {
  const draw::DepthStencil& ds = s_.ds;
  *pass = true;
  if (ULONG(x) >= depthSurface_.pitch || ULONG(y) >= depthSurface_.height) return true;
  std::string why;
  ULONGLONG offset = 0, stencilAt = 0;
  if (!draw::TargetAddress(depthSurface_, depthElement_, depthPlace_, ULONG(x), ULONG(y), sample, &offset, &why))
    return Fail("depth target: " + why);
  const ULONGLONG at = depthPlace_.base + offset;
  ULONG element = 0, stencil = 0;
  auto outside = [&](ULONGLONG where) {
    return Fail("depth target at " + Hex(depthPlace_.base) + ": pixel (" + std::to_string(x) + ", " +
                std::to_string(y) + ") at " + Hex(where) + " lies outside GPU memory");
  };
  if (!memory_.Read(at, &element, depthElement_.bytes)) return outside(at);
  const bool plane = s_.depth.stencilPlane;
  if (plane) {
    if (!draw::TargetAddress(stencilSurface_, stencilElement_, stencilPlace_, ULONG(x), ULONG(y), sample, &offset, &why))
      return Fail("stencil part of the depth target: " + why);
    stencilAt = stencilPlace_.base + offset;
    if (!memory_.Read(stencilAt, &stencil, 1)) return outside(stencilAt);
  } else {
    stencil = element >> 24;
  }
  const draw::StencilFace& f = back && ds.twoSided ? ds.back : ds.front;
  const bool stencilTest = ds.stencilEnable && stencilOn_;
  const ULONG ref = ds.stencilClear ? ds.clearStencil : f.ref;
  ULONG newStencil = stencil;
  if (stencilTest && !Compare<ULONG>(f.func, ref & f.mask, stencil & f.mask)) {
    *pass = false;
    newStencil = StencilOp(f.fail, stencil, ref, f.writeMask);
  } else {
    // The incoming depth as the target would store it, so equal depths compare equal.
    const draw::DepthFormat& df = *depthFormat_;
    const float incoming = draw::UnpackDepth(df, draw::PackDepth(df, ds.depthClear ? ds.clearDepth : z, 0));
    const bool depthPass = !ds.depthEnable || Compare<float>(ds.depthFunc, incoming, draw::UnpackDepth(df, element));
    *pass = depthPass;
    if (stencilTest) newStencil = StencilOp(depthPass ? f.depthPass : f.depthFail, stencil, ref, f.writeMask);
    if (depthPass && ds.depthEnable && ds.depthWrite) element = draw::PackDepth(*depthFormat_, incoming, element);
  }
  if (stencilTest && !plane) element = (element & 0xFFFFFF) | newStencil << 24;
  memory_.Write(at, &element, depthElement_.bytes);
  if (stencilTest && plane) memory_.Write(stencilAt, &newStencil, 1);
  return true;
}

bool Run::Write(ULONG target, LONG x, LONG y, ULONG sample, const ULONG rgba[4], bool countPixel) {
  const ColourTarget& t = s_.target[target];
  if (!s_.colourMode || !t.bound || !t.writeMask) return true;
  if (!PrepareTarget(target)) return false;
  const TargetFormat& f = *formats_[target];
  if (ULONG(x) >= t.pitch || ULONG(y) >= t.height) return true;
  ULONGLONG offset = 0;
  std::string why;
  if (!draw::TargetAddress(t, f, places_[target], ULONG(x), ULONG(y), sample, &offset, &why))
    return Fail("colour target " + std::to_string(target) + ": " + why);
  const ULONGLONG at = places_[target].base + offset;
  ULONG old[4] = {};
  if (!memory_.Read(at, old, f.bytes))
    return Fail("colour target " + std::to_string(target) + " at " + Hex(t.base) + ": pixel (" + std::to_string(x) +
                ", " + std::to_string(y) + ") at " + Hex(at) + " lies outside GPU memory");
  if (s_.metadataExpand) return Expand(target, ULONG(x), ULONG(y), at);
  if (s_.fastClear) return MarkCleared(target, ULONG(x), ULONG(y));
  if (s_.destinationKey) {
    if (f.bytes > 4) return Fail("colour target " + std::to_string(target) + ": a destination key on " +
                                 std::to_string(f.bytes) + "-byte elements has no meaning");
    const ULONG mask = f.bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * f.bytes)) - 1u;
    if ((old[0] & mask) != (s_.keyReference & mask)) return true;
  }
  if (f.channels == 4 && !f.unorm) return WriteWords(target, at, rgba, old, countPixel);
  ULONG blended[4];
  if (s_.blend[target].enable) {
    float there[4];
    draw::UnpackColour(t, f, old[0], there);
    if (!draw::BlendColour(s_.blend[target], f, s_.blendConstant, rgba, there, blended, &why))
      return Fail("colour target " + std::to_string(target) + ": " + why);
    rgba = blended;
  }
  const ULONG v = draw::PackColour(t, f, rgba, old[0]);
  memory_.Write(at, &v, f.bytes);
  if (target == 0 && countPixel) ++stats_.pixelsWritten;
  return true;
}

// A raw word per channel (the 128-bit integer targets): each channel the mask lets through.
bool Run::WriteWords(ULONG target, ULONGLONG at, const ULONG rgba[4], ULONG old[4], bool countPixel) {
  const ColourTarget& t = s_.target[target];
  if (s_.blend[target].enable)
    return Fail("colour target " + std::to_string(target) + ": blending into colour format " +
                std::to_string(t.format) + " is not modelled");
  for (ULONG c = 0; c < 4; ++c)
    if ((t.writeMask >> c) & 1) old[c] = rgba[c];
  memory_.Write(at, old, 16);
  if (target == 0 && countPixel) ++stats_.pixelsWritten;
  return true;
}

// A pixel of the metadata expand: the pixel program's colour is not written; a pixel in a tile
// whose code is not 0xF (fast-cleared) takes the target's clear colour, the element's words as
// the clear registers hold them. Compressed samples (a second metadata) are not modelled.
bool Run::Expand(ULONG target, ULONG x, ULONG y, ULONGLONG at) {
  const ColourTarget& t = s_.target[target];
  const TargetFormat& f = *formats_[target];
  const std::string name = "colour target " + std::to_string(target);
  if (!t.metaBase) return true;  // no metadata: nothing stands for the pixels but their bytes
  if (t.samples > 1) return Fail(name + ": the metadata expand of a multisampled target is not modelled");
  ULONGLONG offset = 0;
  ULONG bit = 0;
  BYTE code = 0;
  if (!ReadMetaCode(target, x, y, &offset, &bit, &code)) return false;
  if (((code >> bit) & 0xF) == 0xF) return true;
  memory_.Write(at, t.clearWords, f.bytes);
  expanded_.insert({t.metaBase + offset, bit});
  if (target == 0) ++stats_.pixelsWritten;
  return true;
}

// The metadata code of the tile holding pixel (x, y) of a tiled target, and where it lies.
bool Run::ReadMetaCode(ULONG target, ULONG x, ULONG y, ULONGLONG* offset, ULONG* bit, BYTE* code) {
  const ColourTarget& t = s_.target[target];
  const std::string name = "colour target " + std::to_string(target);
  if (!places_[target].tiled) return Fail(name + ": colour metadata of a linear target has no meaning");
  std::string why;
  if (!ColourMetaOffset(places_[target].layout, x, y, offset, bit, &why)) return Fail(name + " metadata: " + why);
  if (!memory_.Read(t.metaBase + *offset, code, 1))
    return Fail(name + ": metadata code of pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") at " +
                Hex(t.metaBase + *offset) + " lies outside GPU memory");
  return true;
}

// A pixel of family 6's fast clear: its tile's code becomes 0 (cleared) and no colour is written.
bool Run::MarkCleared(ULONG target, ULONG x, ULONG y) {
  const ColourTarget& t = s_.target[target];
  const std::string name = "colour target " + std::to_string(target);
  if (!t.metaBase) return Fail(name + ": a fast clear without colour metadata has no meaning");
  if (t.samples > 1) return Fail(name + ": the fast clear of a multisampled target is not modelled");
  ULONGLONG offset = 0;
  ULONG bit = 0;
  BYTE code = 0;
  if (!ReadMetaCode(target, x, y, &offset, &bit, &code)) return false;
  code &= BYTE(~(0xF << bit));
  memory_.Write(t.metaBase + offset, &code, 1);
  return true;
}

bool Run::MarkExpanded() {
  for (const auto& [address, bit] : expanded_) {
    BYTE code = 0;
    memory_.Read(address, &code, 1);
    code |= BYTE(0xF << bit);
    memory_.Write(address, &code, 1);
  }
  return true;
}

bool Run::Go() {
  if (!draw::ReadDrawState(r_, &s_, &why_, kind_)) return false;
  if (s_.clipOn) {
    for (ULONG plane = 0; plane < kClipPlanes; ++plane) planes_.push_back(plane);
    for (ULONG k = 0; k < kUserPlanes; ++k) {
      if (!((s_.userClipPlanes >> k) & 1)) continue;
      const float* u = s_.userPlane[k];
      for (ULONG c = 0; c < 4; ++c)
        if (!std::isfinite(u[c]))
          return Fail("user clip plane " + std::to_string(k) + " component " + std::to_string(c) + " is " +
                      std::to_string(u[c]) + ": the plane has no meaning");
      planes_.push_back(kClipPlanes + k);
    }
    static const char* const kAdjusts[4] = {"vertical clip", "vertical discard", "horizontal clip", "horizontal discard"};
    for (ULONG i = 0; i < 4; ++i)
      if (!(s_.guardBand[i] > 0.0f) || std::isinf(s_.guardBand[i]))
        return Fail("guard band " + std::string(kAdjusts[i]) + " adjust " + std::to_string(s_.guardBand[i]) +
                    " has no meaning");
  }
  stats_.firstTarget = s_.target[0].base;
  // A bound target that colour can reach must have a format the model knows, drawn or not: a
  // target the draw misses for want of a size is no less broken.
  for (ULONG i = 0; i < draw::kTargets; ++i) {
    const ColourTarget& t = s_.target[i];
    if (s_.colourMode && t.bound && t.writeMask && !PrepareTarget(i)) return false;
  }
  if (!PrepareDepth()) return false;
  if (s_.otherPointSize && d_.primitiveType == kPointList)
    return Fail("points sized by their vertices in the second output form (vertex output control bit 17) are not "
                "modelled");
  if (!s_.vertexProgram) return Fail("no vertex program bound");
  if (!s_.pixelProgram) return Fail("no pixel program bound");
  if (!ReadProgram(memory_, s_.vertexProgram, "vertex program", &vertexImage_, &why_) ||
      !ReadProgram(memory_, s_.pixelProgram, "pixel program", &pixelImage_, &why_))
    return false;
  if (s_.fetchProgram && !ReadProgram(memory_, s_.fetchProgram, "fetch program", &fetchImage_, &why_)) return false;
  std::vector<ULONG> indices;
  if (!Indices(&indices)) return false;
  const ULONG instances = probe ? 1 : std::max<ULONG>(1, d_.instances);
  for (ULONG instance = 0; instance < instances; ++instance) {
    std::vector<Vertex> vertices;
    if (!Shade(indices, instance, &vertices)) return false;
    if (!MapPixelInputs()) return false;
    std::vector<Primitive> primitives;
    if (!Assemble(vertices, &primitives)) return false;
    for (const Primitive& p : primitives)
      if (!Draw(p)) return false;
  }
  return MarkExpanded();
}

}  // namespace

ULONG ShaderTargetKindOfChip(ULONG family, ULONG chipCode, ULONG revision) {
  struct Row {
    ULONG family, chip, firstRevision, lastRevision, kind;
  };
  // The compiler targets the layers compile for on each chip.
  static constexpr Row kRows[] = {
      {6, 70, 0, 255, 5},  {6, 71, 41, 60, 7}, {6, 71, 0, 255, 6},  {6, 72, 41, 60, 7}, {6, 72, 0, 255, 6},
      {6, 75, 0, 255, 9},  {6, 81, 1, 20, 8},  {6, 81, 0, 255, 10}, {6, 82, 1, 20, 8},  {6, 82, 0, 255, 10},
      {6, 85, 0, 255, 10}, {8, 90, 0, 19, 11},  {8, 90, 20, 255, 12}, {8, 91, 0, 19, 11},
      {8, 91, 20, 255, 12}, {8, 95, 0, 255, 12}, {8, 100, 20, 79, 12}, {8, 100, 0, 255, 13},
  };
  for (const Row& r : kRows)
    if (r.family == family && r.chip == chipCode && revision >= r.firstRevision && revision <= r.lastRevision) return r.kind;
  return 0;
}

bool DrawExecutor::Execute(const DrawRecord& draw, const RegisterFile& registers) {
  fault_.clear();
  last_ = DrawStats{};
  Run run(memory_, targetKind_, tiling_, draw, registers, last_, fault_);
  run.probe = probe_;
  const bool ok = run.Go();
  history_.push_back(last_);
  return ok;
}

void DrawExecutor::Attach(Gpu& gpu) {
  // The board's tiling as the model holds it when the draw runs.
  gpu.SetDrawHandler([this, &gpu](const DrawRecord& d, const RegisterFile& r, std::string& why) {
    tiling_ = gpu.Tiling();
    const bool ok = Execute(d, r);
    // What a faulting draw let through before its fault was drawn all the same.
    gpu.CountPassedSamples(last_.samplesPassed);
    if (ok) return true;
    why = fault_;
    return false;
  });
}

}  // namespace sim::gpu
