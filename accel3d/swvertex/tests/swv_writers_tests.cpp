// The output writers and the gather routine, encoded and run at both levels: the values and clip codes
// they leave say whether the generated code is right; the SSE level's code is checked free of SSE2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "swv_frame_rig.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_passes.h"

using namespace swvtest;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// A word that still holds this pattern after a run was not written by the generated code.
constexpr DWORD kSentinel = 0x7F7F7F7F;
constexpr DWORD kStrideWords = 8;  // output vertices of 32 bytes, so untouched words show

// Comparing bit patterns lets a NaN equal itself and keeps -0 apart from 0, which a float
// comparison would not do.
DWORD Bits(float f) {
  DWORD u;
  memcpy(&u, &f, 4);
  return u;
}

class SwvWriters : public FrameRig {
 protected:
  static DWORD V0() { return ulSwvIlReg(SWV_RT_INPUT, 0); }
  // The source register is v0 in each entry built here, so Fetch has to come before the writer
  // whenever the code is to be run.
  static SwvOutputWrite Entry(DWORD kind, DWORD mask, DWORD order = 0, DWORD slot = 0) {
    return SwvOutputWrite{static_cast<WORD>(slot), 0, static_cast<BYTE>(mask), order, kind, V0()};
  }
  // The output kind is added to SWV_CG_OUTPUT to find the writer in the slot table, and the entry
  // is cast back to the writer's signature before the call.
  void Write(const SwvOutputWrite& w) {
    reinterpret_cast<PFN_SwvWriter>(rec->ops.apSlot[SWV_CG_OUTPUT + w.ulKind])(&rec->ops, &w);
  }
  // Entry, v0's fetch, the writer, the loop end moving output 0 on.
  Routine Writer(const SwvOutputWrite& w, DWORD passFlags = SWV_MODE_NO_PASSES) {
    Begin();
    Prologue();
    Fetch();
    // The two counts bracket the rows the writer emits, without those of the prologue, fetch or
    // loop end. They are taken before the passes run, so Rows and the shape checks rely on the
    // default SWV_MODE_NO_PASSES keeping rows in place.
    writerFirst = ulSwvIrCount(&ir);
    Write(w);
    writerEnd = ulSwvIrCount(&ir);
    LoopEnd({0});
    vSwvRunIrPasses(&e.passWork, passFlags);
    Routine fn = Build();
    if (GetParam().caps == kSse) {
      for (const std::string& line : Disassembly()) EXPECT_FALSE(NeedsSse2(line)) << "SSE2 at the SSE level: " << line;
    }
    return fn;
  }
  DWORD Rows(DWORD opcode) {
    DWORD n = 0;
    for (DWORD i = writerFirst; i < writerEnd; ++i) n += pSwvIrAt(&ir, i)->usOpcode == opcode;
    return n;
  }
  // Spreads one value over the four lanes of a 16-byte row, the form in which the batch record
  // holds constants for packed code.
  void Row(LONG off, float v) {
    for (DWORD l = 0; l < 4; ++l) Set<float>(off + 4 * static_cast<LONG>(l), v);
  }
  void RowBits(LONG off, DWORD v) {
    for (DWORD l = 0; l < 4; ++l) Set<DWORD>(off + 4 * static_cast<LONG>(l), v);
  }
  // Runs one group of v0 (vertex l's components in soa[c][l]) into out, clip codes into clip.
  void RunOne(Routine fn, const float (&soa)[4][4], DWORD runFlags = 0) {
    // Refilled before each run, so that a result left by an earlier case cannot pass for a new
    // one.
    for (DWORD& w : outWords) w = kSentinel;
    for (DWORD& c : clip) c = kSentinel;
    Set<const void*>(0x000, soa);
    Set<void*>(SWV_BR_OUT_POINTERS, outWords);
    Set<DWORD>(SWV_BR_OUT_STRIDES, 4 * kStrideWords);
    Set<void*>(SWV_BR_CLIP_CODES, clip);
    Set<void*>(SWV_BR_AUX, aux);
    Set<DWORD>(SWV_BR_AUX_STRIDE, 64);
    Set<DWORD>(SWV_BR_RUN_FLAGS, runFlags);
    // All ones and zero are the neutral starting values for AND and OR. After a single group, each
    // lane of both accumulators therefore equals that vertex's own clip code, and the tests
    // compare them that way.
    RowBits(SWV_BR_CLIP_AND, 0xFFFFFFFF);
    RowBits(SWV_BR_CLIP_OR, 0);
    Run(fn, 4);
  }
  DWORD OutWord(DWORD v, DWORD k) const { return outWords[v * kStrideWords + k]; }
  float OutFloat(DWORD v, DWORD k) const {
    float f;
    memcpy(&f, &outWords[v * kStrideWords + k], 4);
    return f;
  }

  alignas(16) DWORD outWords[4 * kStrideWords];
  // Twice what one group writes, so clip[4] shows a write past the fourth vertex.
  alignas(16) DWORD clip[8];
  alignas(16) float aux[16];
  DWORD writerFirst = 0, writerEnd = 0;
};

// Rows are components and columns are vertices: vertex 1 is (2, 6, 10, 14). All sixteen values
// differ, so a swapped lane or component shows up.
const float kSoa[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};

struct PlainCase {
  DWORD mask, order, tuning;
};

// Vertex v gets lane v of each written component at order + 4c; the other words stay untouched.
TEST_P(SwvWriters, PlainOutputPlacesEachWrittenComponent) {
  // Order is a byte offset. With mask 0xA and order 12, y lands in word 4 and w in word 6, while
  // words 3 and 5 in between must keep the sentinel. The sparse masks run with and without the
  // vector tuning because the two may store differently.
  const PlainCase cases[] = {{0xF, 0, 0}, {0xF, 8, 0}, {0x5, 0, 0}, {0x5, 0, SWV_TUNE_VECTOR_COPY},
                             {0xA, 12, 0}, {0xA, 12, SWV_TUNE_VECTOR_COPY}, {0x1, 4, SWV_TUNE_VECTOR_COPY}};
  for (const PlainCase& pc : cases) {
    e.ulTuning = pc.tuning;
    Routine fn = Writer(Entry(SWV_OW_FLOATS, pc.mask, pc.order));
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    RunOne(fn, kSoa);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < kStrideWords; ++k) {
        // Wraps to a huge value for words before the entry's offset: with order 8, word 0 gives 0
        // - 2. The tests in the next statement run left to right and rule this out before c is
        // used as a shift count or an index.
        const DWORD c = k - pc.order / 4;
        const bool bWritten = k >= pc.order / 4 && c < 4 && (pc.mask & (1u << c));
        EXPECT_EQ(OutWord(v, k), bWritten ? Bits(kSoa[c][v]) : kSentinel)
            << "mask " << pc.mask << " order " << pc.order << " tuning " << pc.tuning << " vertex " << v << " word " << k;
      }
    // The loop end has moved the output pointer on by four strides of 32 bytes, which is the whole
    // of outWords.
    EXPECT_EQ(Get<const BYTE*>(SWV_BR_OUT_POINTERS), reinterpret_cast<BYTE*>(outWords) + sizeof outWords);
  }
}

TEST_P(SwvWriters, PlainOutputShapes) {
  Writer(Entry(SWV_OW_FLOATS, 0));
  EXPECT_EQ(writerEnd - writerFirst, 1u);  // the stride load alone
  e.ulTuning = SWV_TUNE_VECTOR_COPY;
  Writer(Entry(SWV_OW_FLOATS, 0xF));
  EXPECT_EQ(Rows(86), 0u);  // no per-component movss under the vector tuning
  e.ulTuning = 0;
  Writer(Entry(SWV_OW_FLOATS, 0x1));
  EXPECT_EQ(Rows(SWV_X86_ADD_IMM), 0u);  // x at order 0 needs no pointer add
  // With this flag the float writer must emit no rows at all, not even the stride load that an
  // empty mask still produces.
  ctx->ulContextFlags = SWV_CTX_NO_POSITION_STORE;
  Writer(Entry(SWV_OW_FLOATS, 0xF));
  EXPECT_EQ(writerEnd, writerFirst);
}

// Bytes blue, green, red, alpha = 255 x clamp(z, y, x, w); NaN is 0 and 0.5 rounds to 128.
TEST_P(SwvWriters, ColourBytesClampAndRound) {
  Routine fn = Writer(Entry(SWV_OW_COLOUR, 0x1));  // the mask is not consulted
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  // Vertex 0 reads down the first column as (-1, 0.5, 2, 1). Its bytes are blue 255, green 128,
  // red 0 and alpha 255, so the expected word is 0xFF0080FF.
  const float soa[4][4] = {{-1, kNaN, 0.5f, 2}, {0.5f, 2, -1, kNaN}, {2, -1, kNaN, 0.5f}, {1, 0, 0.25f, 0.75f}};
  RunOne(fn, soa);
  // Written as !(f > 0) so that NaN takes the zero branch as well; converting a NaN to an integer
  // would be undefined. nearbyint rounds ties to even in the default mode, so 127.5 becomes 128,
  // and 0.25 gives 63.75 and then 64.
  auto byte = [](float f) -> DWORD { return !(f > 0) ? 0 : f >= 1 ? 255 : static_cast<DWORD>(std::nearbyint(f * 255)); };
  for (DWORD v = 0; v < 4; ++v) {
    const DWORD expected = byte(soa[2][v]) | byte(soa[1][v]) << 8 | byte(soa[0][v]) << 16 | byte(soa[3][v]) << 24;
    EXPECT_EQ(OutWord(v, 0), expected) << "vertex " << v;
    EXPECT_EQ(OutWord(v, 1), kSentinel);
  }
  EXPECT_EQ(OutWord(0, 0) >> 16 & 0xFF, 0u);     // red from x = -1
  EXPECT_EQ(OutWord(1, 0) >> 16 & 0xFF, 0u);     // NaN
  EXPECT_EQ(OutWord(2, 0) >> 16 & 0xFF, 128u);   // 127.5 to even
  EXPECT_EQ(OutWord(3, 0) >> 16 & 0xFF, 255u);
}

// Clip-space reference of the writer's clip code, comparing the way cmpnleps and cmpltps do.
DWORD ClipReference(const float p[4], const float g[4], const std::vector<std::vector<float>>& planes) {
  const float x = p[0], y = p[1], z = p[2], w = p[3];
  // True when either side is NaN, as cmpnleps is, whereas a plain < is false on NaN. A vertex with
  // NaN in x and w = 1 thus gets 0x4 and 0x100 but neither 0x2 nor 0x80. A NaN in w sets the five
  // upper-bound bits, 0x554.
  auto gt = [](float a, float b) { return !(a <= b); };
  DWORD code = 0;
  if (x < -w) code |= 0x2;
  if (gt(x, w)) code |= 0x4;
  if (y < -w) code |= 0x8;
  if (gt(y, w)) code |= 0x10;
  // The near bound is z = 0 and not -w, unlike the lower bounds of x and y.
  if (z < 0) code |= 0x20;
  if (gt(z, w)) code |= 0x40;
  // The guard band is tested by scaling the coordinate with a reciprocal extent, which needs no
  // division. With x = 3, w = 2 and a factor of 0.5, the vertex is outside the view (0x4), but 1.5
  // is not above 2, so 0x100 stays clear.
  if (x * g[1] < -w) code |= 0x80;
  if (gt(x * g[0], w)) code |= 0x100;
  if (y * g[3] < -w) code |= 0x200;
  if (gt(y * g[2], w)) code |= 0x400;
  for (size_t k = 0; k < planes.size(); ++k) {
    const std::vector<float>& pl = planes[k];
    // Float addition is not associative, so the pairing of w with z and x with y is part of the
    // reference. Another order could round a distance near zero to the other sign.
    const float d = (pl[3] * w + pl[2] * z) + (pl[0] * x + pl[1] * y);
    // User planes take the bits from 0x800 upwards, 0x1000 for the second one. A distance of
    // exactly zero counts as inside, and so does NaN.
    if (d < 0) code |= 0x800u << k;
  }
  return code;
}

struct PositionCase {
  const char* what;
  float soa[4][4];
  DWORD runFlags;
  std::vector<std::vector<float>> planes;
};

TEST_P(SwvWriters, PositionAndClipCodes) {
  const float g[4] = {0.5f, 0.5f, 0.25f, 0.25f};  // 1/gR, 1/gL, 1/gT, 1/gB
  const float vp[6] = {100, -50, 0.5f, 160, 120, 0.5f};
  const PositionCase cases[] = {
      {"on the planes", {{1, -1, 2.5f, 0}, {1, -1, 0, 3}, {1, 0, 2.5f, -0.5f}, {1, 1, 2.5f, 2}}, 0, {}},
      {"outside", {{3, -3, 0, 0}, {0, 0, 3, -3}, {0.5f, 0.5f, 4, -1}, {2, 2, 2, 2}}, 0, {}},
      {"NaN", {{kNaN, 0, 0, 0}, {0, kNaN, 0, 0}, {0, 0, kNaN, 0}, {1, 1, 1, kNaN}}, 0, {}},
      {"viewport, w = 0 in lane 3", {{1, -2, 0.5f, 1}, {2, 1, -0.25f, 1}, {0.5f, 3, 1, 1}, {2, 4, 1, 0}},
       SWV_RUN_VIEWPORT, {}},
      {"one plane", {{1, -1, 0, 0.5f}, {0, 0, 1, 0}, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 1}}, 0, {{1, 0, 0, 0}}},
      {"two planes, last first", {{1, -1, 0, 0.5f}, {0, 0, 1, -0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 1, 1, 1}},
       SWV_RUN_VIEWPORT, {{1, 0, 0, 0}, {0, 1, 0, 0.25f}}},
  };
  // Built once for all cases: guard band, viewport, plane count and run flags are read from the
  // batch record at run time, so the same code has to take each path.
  Routine fn = Writer(Entry(SWV_OW_POSITION, 0xF));
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  for (const PositionCase& pc : cases) {
    for (DWORD k = 0; k < 4; ++k) Row(SWV_BR_GUARD_BAND + 16 * static_cast<LONG>(k), g[k]);
    for (DWORD k = 0; k < 6; ++k) Row(SWV_BR_VIEWPORT + 16 * static_cast<LONG>(k), vp[k]);
    Set<DWORD>(SWV_BR_PLANE_COUNT, static_cast<DWORD>(pc.planes.size()));
    // Each plane occupies 64 bytes, one 16-byte row per coefficient. The w coefficient of the
    // second plane is at 64 + 48 = 112 bytes from the start.
    for (size_t p = 0; p < pc.planes.size(); ++p)
      for (DWORD r = 0; r < 4; ++r) Row(SWV_BR_USER_PLANES + 64 * static_cast<LONG>(p) + 16 * static_cast<LONG>(r), pc.planes[p][r]);
    RunOne(fn, pc.soa, pc.runFlags);
    DWORD andCode = 0xFFFFFFFF, orCode = 0;
    for (DWORD v = 0; v < 4; ++v) {
      const float p[4] = {pc.soa[0][v], pc.soa[1][v], pc.soa[2][v], pc.soa[3][v]};
      const DWORD code = ClipReference(p, g, pc.planes);
      EXPECT_EQ(clip[v], code) << pc.what << " vertex " << v;
      EXPECT_EQ(Get<DWORD>(SWV_BR_CLIP_AND + 4 * static_cast<LONG>(v)), code) << pc.what;
      EXPECT_EQ(Get<DWORD>(SWV_BR_CLIP_OR + 4 * static_cast<LONG>(v)), code) << pc.what;
      andCode &= code;
      orCode |= code;
      float expected[4] = {p[0], p[1], p[2], p[3]};
      if (pc.runFlags & SWV_RUN_VIEWPORT) {
        // The reference expects positive infinity for w = 0, which the scaling then carries into
        // x, y and z.
        const float r = p[3] == 0 ? std::numeric_limits<float>::infinity() : 1.0f / p[3];
        // For lane 1 of the viewport case x is -2 and w is 4, so r is 0.25 and the result is -0.5
        // * 100 + 160 = 110.
        for (DWORD c = 0; c < 3; ++c) expected[c] = p[c] * r * vp[c] + vp[3 + c];
        expected[3] = r;
      }
      for (DWORD c = 0; c < 4; ++c) {
        // EXPECT_NEAR cannot accept these: a difference with NaN, or between equal infinities, is
        // NaN. Their bit patterns are compared instead, which also fixes the sign of an infinity
        // and the payload of a NaN.
        if (std::isnan(expected[c]) || std::isinf(expected[c])) {
          EXPECT_EQ(Bits(OutFloat(v, c)), Bits(expected[c])) << pc.what << " vertex " << v << " component " << c;
          continue;
        }
        // The refined reciprocal is within an ulp or two of 1/w.
        const float tol = (pc.runFlags & SWV_RUN_VIEWPORT) ? std::fabs(expected[c]) * 1e-6f : 0.0f;
        // Without the viewport the tolerance is 0, so the position has to arrive unchanged.
        EXPECT_NEAR(OutFloat(v, c), expected[c], tol) << pc.what << " vertex " << v << " component " << c;
      }
      // The first word behind the four position components shows whether a store ran over.
      EXPECT_EQ(OutWord(v, 4), kSentinel);
    }
    EXPECT_EQ(clip[4], kSentinel);
    EXPECT_EQ(Get<const DWORD*>(SWV_BR_CLIP_CODES), clip + 4) << pc.what;
  }
}

// The viewport branch keeps the product order x * (1/w) * sx + ox, with 1/w the reciprocal it stores as the
// fourth component (the refined estimate natively, exact under the emulator).
TEST_P(SwvWriters, ViewportMappingKeepsTheProductOrder) {
  Routine fn = Writer(Entry(SWV_OW_POSITION, 0xF));
  const float vp[6] = {320, -240, 0.5f, 320, 240, 0.5f};
  for (DWORD k = 0; k < 6; ++k) Row(SWV_BR_VIEWPORT + 16 * static_cast<LONG>(k), vp[k]);
  const float soa[4][4] = {{0.3f, -0.7f, 1.1f, 0.9f}, {0.2f, 0.4f, -0.6f, 0.8f}, {0.1f, 0.5f, 0.9f, 0.3f}, {1, 3, 7, 0.5f}};
  RunOne(fn, soa, SWV_RUN_VIEWPORT);
  for (DWORD v = 0; v < 4; ++v) {
    const float r = OutFloat(v, 3);
    EXPECT_NEAR(r, 1.0f / soa[3][v], 1e-6f / soa[3][v]) << "vertex " << v;
    for (DWORD c = 0; c < 3; ++c) {
      // volatile makes each product round to a stored float, without excess precision or fusing
      // into a multiply-add. Only then can the sum be compared bit for bit, and x * (r * sx) could
      // differ from it in the last bit.
      volatile float t = soa[c][v] * r;
      t = t * vp[c];
      EXPECT_EQ(Bits(OutFloat(v, c)), Bits(t + vp[3 + c])) << "vertex " << v << " component " << c;
    }
  }
  // Staged for the later variants as well, since the writer stores through the position form.
  EXPECT_EQ(aux[1], OutFloat(0, 1));
}

TEST_P(SwvWriters, NoPositionStoreStillAccumulatesClipCodes) {
  ctx->ulContextFlags = SWV_CTX_NO_POSITION_STORE;
  Routine fn = Writer(Entry(SWV_OW_POSITION, 0xF));
  const float soa[4][4] = {{3, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, -1}, {1, 1, 1, 1}};
  // At a factor of 0.25 the first vertex, x = 3 and w = 1, stays within the guard band because
  // 0.75 is not above 1. Its code is therefore 0x4 alone.
  for (DWORD k = 0; k < 4; ++k) Row(SWV_BR_GUARD_BAND + 16 * static_cast<LONG>(k), 0.25f);
  RunOne(fn, soa);
  const DWORD codes[4] = {0x4, 0, 0, 0x20};
  for (DWORD v = 0; v < 4; ++v) {
    // The per-vertex codes are not stored under this flag, yet the accumulators below are updated
    // and the clip pointer still moves on by four entries.
    EXPECT_EQ(clip[v], kSentinel);
    EXPECT_EQ(OutWord(v, 0), kSentinel);
    EXPECT_EQ(Get<DWORD>(SWV_BR_CLIP_AND + 4 * static_cast<LONG>(v)), codes[v]);
    EXPECT_EQ(Get<DWORD>(SWV_BR_CLIP_OR + 4 * static_cast<LONG>(v)), codes[v]);
  }
  EXPECT_EQ(Get<const DWORD*>(SWV_BR_CLIP_CODES), clip + 4);
  // Replaces the previous flag. Where that one dropped the stores, this one must leave the
  // position writer without a single row.
  ctx->ulContextFlags = SWV_CTX_NO_OUTPUT;
  Writer(Entry(SWV_OW_POSITION, 0xF));
  EXPECT_EQ(writerEnd, writerFirst);
}

TEST_P(SwvWriters, BadEntriesFailTheCompile) {
  // The slot equals the binding limit, and the second entry names input register 0xFFFF. Both are
  // refused while rows are being emitted, so the status is checked without building or running
  // anything.
  SwvOutputWrite w = Entry(SWV_OW_FLOATS, 0xF, 0, SWV_MAX_BINDINGS);
  Begin();
  Write(w);
  EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID);
  w = Entry(SWV_OW_COLOUR, 0xF);
  w.ulReg = ulSwvIlReg(SWV_RT_INPUT, 0xFFFF);
  Begin();
  Write(w);
  EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID);
}

TEST_P(SwvWriters, ElementCopyMovesWordsPerVertex) {
  for (DWORD size : {1u, 3u}) {
    Begin();
    Prologue();
    // The last field holds the number of words less one. A size of 1 copies input words 1 and 2 to
    // output words 2 and 3, and a size of 3 copies four words. The 4 is the byte offset in the
    // input vertex, and the entry's order of 8 gives output word 2.
    const SwvCopyElement el{0, {0, 0, 0}, 4, size};
    const SwvOutputWrite w = Entry(SWV_OW_FLOATS, 0xF, 8);
    reinterpret_cast<void (*)(SwvCodegenOps*, const SwvCopyElement*, const SwvOutputWrite*)>(
        rec->ops.apSlot[SWV_CG_COPY_ELEMENT])(&rec->ops, &el, &w);
    LoopEnd({0});
    Routine fn = Build();
    // Unlike the soa arrays, this input is laid out vertex by vertex, 24 bytes apart, as the input
    // stride below says. A value of 203 identifies word 3 of vertex 2.
    DWORD in[4][6];
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 6; ++k) in[v][k] = 100 * v + k;
    for (DWORD& x : outWords) x = kSentinel;
    Set<const void*>(0x000, in);
    Set<DWORD>(SWV_BR_IN_STRIDES, sizeof in[0]);
    Set<void*>(SWV_BR_OUT_POINTERS, outWords);
    Set<DWORD>(SWV_BR_OUT_STRIDES, 4 * kStrideWords);
    Run(fn, 4);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < kStrideWords; ++k)
        EXPECT_EQ(OutWord(v, k), k >= 2 && k <= 2 + size ? in[v][k - 1] : kSentinel) << size << " " << v << " " << k;
  }
}

// The gather routine is entered with ebx = worker copy and esi = the batch record, as the group loop calls it.
void CallRoutine(const BYTE* fn, BYTE* copy, BYTE* batch) {
  // The routine may change any register, so the four that the compiler expects to survive are
  // saved by hand. The operands sit in eax, ecx and edx because the pushes would shift
  // stack-relative ones, and they are marked read-write because the call may alter them.
  asm volatile(
      "push %%ebx\n push %%esi\n push %%edi\n push %%ebp\n"
      "mov %0, %%ebx\n mov %1, %%esi\n call *%2\n"
      "pop %%ebp\n pop %%edi\n pop %%esi\n pop %%ebx\n"
      : "+a"(copy), "+c"(batch), "+d"(fn)
      :
      : "memory", "cc");
}

struct GatherCase {
  DWORD code, form;
  std::vector<DWORD> indices;
  DWORD lanes[4][3];  // vertex read per lane and primitive vertex
};

TEST_P(SwvWriters, GatherRoutineReadsThroughClampedIndices) {
  // The vertex read is the index plus the base, limited to the span: 0 becomes 1, while 7 becomes
  // 8 and is cut to 5. Bit 0 of form selects 4-byte indices. In the strip form, lane l starts at
  // index l, so neighbouring lanes share two indices.
  const GatherCase cases[] = {
      {0, 0, {0, 7, 2, 1}, {{1, 0, 0}, {5, 0, 0}, {3, 0, 0}, {2, 0, 0}}},                  // base 1, span 5
      {2, 1, {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4}, {{1, 2, 3}, {4, 5, 5}, {5, 1, 2}, {3, 4, 5}}},
      {2, 2, {0, 1, 2, 3, 4, 5}, {{1, 2, 3}, {2, 3, 4}, {3, 4, 5}, {4, 5, 5}}},            // strip, 2-byte
  };
  const DWORD mask[2] = {0x1 | 0x2 | 0x20, 0};  // v0.x, v0.y, v1.y
  for (const GatherCase& gc : cases) {
    // Both scratch buffers are released before the routine runs, since the finished code lives in
    // the context's routineCode. The returned value is an offset into that buffer, and a negative
    // one means failure.
    SwvBuffer scratchIr{}, scratchCode{};
    ASSERT_EQ(dSwvBufInit(&scratchIr, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&scratchCode, &cb, 0), SWV_OK);
    const LONG off = lSwvGenGatherRoutine(gc.code, gc.form, &rec->ops, mask, &scratchIr, &scratchCode);
    vSwvBufFree(&scratchIr);
    vSwvBufFree(&scratchCode);
    ASSERT_GE(off, 0);
    if (GetParam().caps == kSse) {
      const std::vector<BYTE> bytes(ctx->routineCode.pbData + off, ctx->routineCode.pbData + ctx->routineCode.cjUsed);
      for (const std::string& line : Disassemble(bytes, false)) EXPECT_FALSE(NeedsSse2(line)) << line;
    }
    // Each word names its origin: 3005 is word 5 of vertex 3, that is v1.y. Six vertices match the
    // span of 5, the highest vertex that may be read.
    DWORD vertices[6][8];
    for (DWORD v = 0; v < 6; ++v)
      for (DWORD k = 0; k < 8; ++k) vertices[v][k] = 1000 * v + k;
    std::vector<WORD> idx16(gc.indices.begin(), gc.indices.end());
    // idx16 is filled for each form, but its narrowed copy is used only when bit 0 of form is
    // clear.
    const void* pIndices = (gc.form & 1) ? static_cast<const void*>(gc.indices.data()) : idx16.data();
    Set<const void*>(0x000, vertices);
    Set<DWORD>(SWV_BR_IN_STRIDES, sizeof vertices[0]);
    Set<const void*>(SWV_BR_INDEX_PTR, pIndices);
    Set<DWORD>(SWV_BR_INDEX_SPAN, 5);
    Set<DWORD>(SWV_BR_BASE_VERTEX, 1);
    CallRoutine(ctx->routineCode.pbData + off, Copy(), Batch());
    const DWORD n = gc.code == 0 ? 1 : 3;
    // Vertex slots share one register unless the context lays inputs out per slot: then the last one shows.
    const bool bSlots = Key(ulSwvIlReg(SWV_RT_INPUT, 0) | 1u << 24) != Key(ulSwvIlReg(SWV_RT_INPUT, 0));
    for (DWORD l = 0; l < 4; ++l)
      for (DWORD j = bSlots ? 0 : n - 1; j < n; ++j)
        for (DWORD k : {0u, 1u, 5u}) {
          DWORD got;
          // The vertex number goes in from bit 24 of the register key. Key then gives the byte
          // offset of that component's row in the worker copy, and lane l is 4 * l bytes further
          // on.
          memcpy(&got, Copy() + Key(ulSwvIlReg(SWV_RT_INPUT, k / 4, k % 4) | j << 24) + 4 * l, 4);
          EXPECT_EQ(got, 1000 * gc.lanes[l][j] + k) << "form " << gc.form << " lane " << l << " vertex " << j;
        }
    // A list consumes n indices per lane and a strip just one, each of 4 or 2 bytes; the check
    // multiplies by the four lanes. The 4-byte triangle list moves on by 48 bytes, the 2-byte
    // strip by 8.
    const DWORD advance = (gc.form < 2 ? n : 1) * ((gc.form & 1) ? 4 : 2);
    EXPECT_EQ(Get<const BYTE*>(SWV_BR_INDEX_PTR), static_cast<const BYTE*>(pIndices) + 4 * advance);
  }
}

// Every pass, sorting and hoisting included, leaves the writers' results bit for bit.
TEST_P(SwvWriters, PassesKeepTheResults) {
  const SwvOutputWrite entries[] = {Entry(SWV_OW_FLOATS, 0xF), Entry(SWV_OW_FLOATS, 0x6, 4),
                                    Entry(SWV_OW_COLOUR, 0xF), Entry(SWV_OW_POSITION, 0xF)};
  const float soa[4][4] = {{0.5f, -2, kNaN, 1}, {0.25f, 3, 0, -1}, {0.75f, 0, 1, 0.5f}, {1, 2, 0, 4}};
  for (DWORD k = 0; k < 4; ++k) Row(SWV_BR_GUARD_BAND + 16 * static_cast<LONG>(k), 0.5f);
  for (DWORD k = 0; k < 6; ++k) Row(SWV_BR_VIEWPORT + 16 * static_cast<LONG>(k), 2.0f + k);
  // The single plane is (1, 0, 0, 0), so its distance is x and the vertex with x = -2 falls
  // outside it.
  Set<DWORD>(SWV_BR_PLANE_COUNT, 1);
  for (DWORD r = 0; r < 4; ++r) Row(SWV_BR_USER_PLANES + 16 * static_cast<LONG>(r), r == 0 ? 1.0f : 0.0f);
  for (const SwvOutputWrite& w : entries)
    for (DWORD run : {0u, SWV_RUN_VIEWPORT}) {
      std::vector<DWORD> results[2];
      // The first run, without passes, is the baseline for the second, which sorts stores and
      // hoists.
      const DWORD flags[2] = {SWV_MODE_NO_PASSES, SWV_MODE_SORT_STORES | SWV_MODE_HOIST};
      for (DWORD k = 0; k < 2; ++k) {
        Routine fn = Writer(w, flags[k]);
        ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
        RunOne(fn, soa, run);
        // Results are collected as integers, so NaNs compare by their bits. Untouched sentinel
        // words are included, which exposes a stray store that only one of the two variants makes.
        results[k].assign(outWords, outWords + 4 * kStrideWords);
        results[k].insert(results[k].end(), clip, clip + 4);
        for (LONG off : {SWV_BR_CLIP_AND, SWV_BR_CLIP_OR})
          for (LONG l = 0; l < 4; ++l) results[k].push_back(Get<DWORD>(off + 4 * l));
      }
      EXPECT_EQ(results[0], results[1]) << "kind " << w.ulKind << " run flags " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvWriters, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
