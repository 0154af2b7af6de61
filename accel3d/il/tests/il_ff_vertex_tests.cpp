// Fixed-function vertex programs: the usage map, the key, and the generated IL read back instruction
// by instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "il/il_fixed_vertex.h"
#include "shader_asm.h"

namespace {

using Lines = std::vector<std::string>;

// Turns a brace list into a declaration object. An element's place in the list becomes its input
// number, so the second element is v1 in the listings below whatever its offset. The count doubles
// as the write index, so a list must fit in aElements.
struct Decl {
  VsDeclObject d{};
  Decl(std::initializer_list<VsElement> elements, ULONG flags = 0) {
    for (const VsElement& e : elements) d.aElements[d.ulElementCount++] = e;
    d.ulFlags = flags;
  }
};
// The first and fourth fields stay 0, so the tests vary only offset, type, usage and usage index.
// Offsets follow the element sizes: in these lists type 2 takes 12 bytes, type 4 takes 4 and type
// 3 takes 16.
constexpr VsElement El(USHORT offset, BYTE type, BYTE usage, BYTE index = 0) { return {0, offset, type, 0, usage, index}; }

// Runs the whole chain from declaration and state to IL in the constructor, and keeps each
// intermediate result so that a test can check the key and the listing of the same run.
struct Program {
  FfVertexGen gen{};
  asmt::Buffer buf;
  // One word per texture coordinate set. Mapping the declaration fills it and building the key
  // reads it, so it has to live across both calls.
  DWORD perSet[8] = {};
  BOOL result = FALSE;
  Program(const VsDeclObject& d, const FfKeyState& state) {
    vIlInitFixedVertexState(&gen);
    vIlMapDeclUsages(perSet, gen.aulUsageMap, &d);
    // Must follow the mapping: both the usage flags and the per-set words it reads are results of
    // that call.
    vIlFfBuildKey(gen.aulUsageMap[UM_FLAGS], gen.aulKey, &state, perSet);
    // Set after the key is built, so these options reach the generator alone and leave the checked
    // key values unaffected.
    gen.ulFogToFogX = gen.ulProjected = gen.ulWriteAllTex = 1;
    result = vIlBuildFixedVertexShader(&gen, &d, &buf.b);
  }
  // One line per instruction: opcode, control after a slash, destination, sources. Swizzle digits
  // read from right to left for x, y, z, w: 0 to 3 pick a component, 4 is 0.0, 5 is 1.0, and
  // adding 8 negates. So c0(5DDD) is (-1, -1, -1, 1) whatever c0 holds.
  Lines Body() const { return buf.Lines(); }
  // Matches a complete line at any position. It proves neither order nor a single occurrence, so
  // tests that depend on order compare whole listings or use std::search.
  bool Has(const std::string& line) const {
    Lines l = Body();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

TEST(FfVertexUsageMap, ElementsBecomeReferencesAndFlags) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_BLENDWEIGHT), El(24, 2, VS_USAGE_NORMAL),
          El(36, 4, VS_USAGE_COLOR, 1), El(40, 1, VS_USAGE_TEXCOORD, 2)});
  // Only perSet starts out zeroed. The check on UM_COLOR0 below relies on the mapping call to fill
  // the entries of absent inputs itself.
  DWORD map[IL_USAGE_MAP_WORDS], perSet[8] = {};
  vIlMapDeclUsages(perSet, map, &d.d);
  EXPECT_EQ(map[UM_FLAGS], UMF_UNTRANSFORMED | UMF_NORMAL0 | UMF_COLOR1 | (2u << 8));
  // The reference carries the element's place in the declaration: the normal is the third element,
  // hence VERTEX 2.
  EXPECT_EQ(map[UM_NORMAL0], IlRef(il::kRegVertex, 2));
  EXPECT_EQ(map[UM_COLOR1], IlRef(il::kRegVertex, 3));
  EXPECT_EQ(map[UM_COLOR0], IlRef(il::kRegVertex, 0)) << "absent inputs keep VERTEX 0";
  EXPECT_EQ(perSet[2], 0x800u | (2u << 8));
  EXPECT_EQ(perSet[0], 0u);
  // A null per-set array is accepted, and using the same map again shows that the flags of the
  // previous declaration are cleared, not added to.
  Decl t({El(0, 3, VS_USAGE_POSITIONT)}, VSD_FLAG_PRETRANSFORMED);
  vIlMapDeclUsages(nullptr, map, &t.d);
  EXPECT_EQ(map[UM_FLAGS], 0u);
}

TEST(FfVertexProgram, PositionAndColourWithoutLighting) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 4, VS_USAGE_COLOR)});
  // An all-zero state means no lighting, fog, blending or active texture stages, so just the
  // position transform and the colour copy remain.
  Program p(d.d, FfKeyState{});
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES], 0x40100000u);
  EXPECT_EQ(p.gen.aulKey[FFK_STAGES], 0u);
  // The two words before the first instruction do not appear in the listing, so they are checked
  // directly.
  EXPECT_EQ(p.buf.b.pBegin[0], 3u);
  EXPECT_EQ(p.buf.b.pBegin[1], 0x200u);
  // Nothing here needs an eye-space position, so v0 goes through the matrix at c8 straight into
  // pos0. The 1 in front of 55 in pri0(155) clamps the colour to 0..1.
  EXPECT_EQ(p.Body(), (Lines{"26+55 v0", "26/1+55 v1", "69 pos0 v0 c8", "71 pri0(155) v1", "40"}));
  EXPECT_FALSE(p.gen.bPointSizeWritten);
}

// An element without data declares no input, and the inputs after it keep their element numbers.
TEST(FfVertexProgram, InputsAfterAnUnusedElementKeepTheirElementNumbers) {
  Decl d({El(0, VS_TYPE_UNUSED, 8), El(0, 2, VS_USAGE_POSITION), El(12, 4, VS_USAGE_COLOR)});
  Program p(d.d, FfKeyState{});
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.Body(), (Lines{"26/1+55 v1", "26/2+55 v2", "69 pos0 v1 c8", "71 pri0(155) v2", "40"}));
}

TEST(FfVertexProgram, ThreeWeightsBlendFourMatricesWithTheLastWeightDerived) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_BLENDWEIGHT)});
  FfKeyState s{};
  // Three weights stand for four matrices. The key stores the matrix count, so 3 becomes 4.
  s.ulVertexBlend = 3;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_BLEND_COUNT], 4u);
  EXPECT_TRUE(p.gen.aulKey[FFK_FEATURES] & FFK_BLEND);
  // Each matrix takes four registers, so the position goes through c16, c20, c24 and c28 into r0,
  // r2, r4 and r6. The fourth weight is a dot product with (-1, -1, -1, 1), which counts on r8.w
  // being 1 for a three-component input: weights 0.2, 0.3 and 0.1 give 0.4. The blended sum
  // collects in r0 and then goes through c12 instead of c8.
  const Lines expected = {"26+55 v0", "26/1+55 v1",
                          "69 r0 v0 c16", "69 r2 v0 c20", "69 r4 v0 c24", "69 r6 v0 c28",
                          "71 r8 v1",
                          "35 r8(40) r8 c0(5DDD)",  // w = 1 - x - y - z
                          "73 r0 r0 r8(0)", "64 r0 r2 r8(1111) r0", "64 r0 r4 r8(2222) r0", "64 r0 r6 r8(3333) r0",
                          "69 pos0 r0 c12", "40"};
  EXPECT_EQ(p.Body(), expected);
}

TEST(FfVertexProgram, SpotLightFalloffOfOneNeedsNoPower) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_NORMAL)});
  FfKeyState s{};
  s.ulLighting = 1;
  s.aulLightKind[0] = LIGHT_TYPE_SPOT;
  s.abFalloffOne[0] = 1;
  Program one(d.d, s);
  ASSERT_TRUE(one.result);
  // The two light keys differ by 32 (47 against 15), the bit for a falloff of one. The two cases
  // therefore have different keys and can have different programs.
  EXPECT_EQ(one.gen.aulKey[FFK_LIGHT0], 47u);
  EXPECT_EQ(one.gen.aulKey[FFK_FEATURES] & 0x24, 0x24u);
  s.abFalloffOne[0] = 0;
  Program other(d.d, s);
  EXPECT_EQ(other.gen.aulKey[FFK_LIGHT0], 15u);
  // Counts lines that begin with opcode 78. The space in the prefix keeps a longer opcode number
  // from matching.
  auto powers = [](const Program& p) {
    Lines l = p.Body();
    return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("78 ", 0) == 0; });
  };
  EXPECT_EQ(powers(one), 0);
  EXPECT_EQ(powers(other), 1);
  EXPECT_TRUE(other.Has("78 r7(40) r7(3333) c203(3333)")) << "power of the spot factor by the falloff in c203.w";
  // Both end with the lit diffuse output.
  EXPECT_TRUE(one.Has("71 pri0(155) r2"));
}

TEST(FfVertexProgram, ADirectionalLightWithoutNormalAddsOnlyItsAmbient) {
  Decl d({El(0, 2, VS_USAGE_POSITION)});
  FfKeyState s{};
  s.ulLighting = 1;
  s.aulLightKind[2] = LIGHT_TYPE_DIRECTIONAL;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_LIGHT0 + 2], 1u);
  // Each light has seven constants starting at c200, so light 2 begins at c200 + 2 * 7 = c214,
  // where its ambient colour is. It is added to the diffuse accumulator r2.
  EXPECT_TRUE(p.Has("3 r2(15) c214 r2"));
  Lines l = p.Body();
  // Opcode 57 turns the N.L and N.H terms into lighting factors. Without a normal there are no
  // such terms, so it must not appear at all.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.rfind("57 ", 0) == 0; }), 0);
}

TEST(FfVertexProgram, APointLightIsAttenuatedAndLitWithItsHalfVector) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_NORMAL)});
  FfKeyState s{};
  s.ulLighting = 1;
  s.ulSpecular = 1;
  s.aulLightKind[1] = LIGHT_TYPE_POINT;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_LIGHT0 + 1], 0xBu);
  const Lines l = p.Body();
  // Light 1 starts at c207, so c212 is its position and c213 its attenuation and range. The range
  // test uses the squared distance in r7.w, so c213.w has to be comparable with a square. At
  // distance 2 the vector in r5 is (1, 2, 4, 0.5). Its dot product with the attenuation factors is
  // inverted and then multiplied by the in-range result in r7.z, which removes the light beyond
  // its range.
  const Lines lightSteps = {
      "3 r7(95) c212 r0(BA98)",            // T = c(l+5) + (-P), w 0
      "35 r7(40) r7 r7",                   // squared distance
      "85/1 r8(40) r7(103333)",            // 1 / distance
      "73 r4 r7 r8(3333)",                 // L
      "86/5 r7(10) r7(3333) c213(3333)",   // inside the range
      "36 r5 r7(3333) r8(3333)",           // (1, d, d*d, 1/d)
      "35 r5(40) r5(4210) c213(4210)",     // att0 + att1 d + att2 d*d
      "81/1 r5(40) r5(3333)",
      "73 r5(40) r5(3333) r7(2222)",
      "35 r7(1) r1(4210) r4(4210)",        // N . L
      "3 r8(15) r4 c0(4D44)",              // half vector with the viewer at (0, 0, -1)
  };
  // std::search needs the lines to be adjacent, so an instruction slipped in between them fails
  // the test as well.
  auto at = std::search(l.begin(), l.end(), lightSteps.begin(), lightSteps.end());
  EXPECT_NE(at, l.end()) << "the point light's steps in order";
  EXPECT_TRUE(p.Has("57 r7 r12"));
  EXPECT_TRUE(p.Has("73 r7 r7 r5(3333)")) << "the lit terms are attenuated";
  EXPECT_TRUE(p.Has("64 r3(15) r7(2222) c209 r3")) << "specular into the specular accumulator";
  EXPECT_TRUE(p.Has("71 sec0(155) r3"));
}

TEST(FfVertexProgram, PreTransformedVerticesPassThrough) {
  Decl d({El(0, 3, VS_USAGE_POSITIONT), El(16, 4, VS_USAGE_COLOR)}, VSD_FLAG_PRETRANSFORMED);
  // Built by hand instead of through Program, because the pass-through bit has to be added between
  // building the key and generating the code.
  FfVertexGen gen{};
  vIlInitFixedVertexState(&gen);
  vIlMapDeclUsages(nullptr, gen.aulUsageMap, &d.d);
  const FfKeyState none{};
  // The per-set array may be null here too: this declaration has no texture coordinates.
  vIlFfBuildKey(gen.aulUsageMap[UM_FLAGS], gen.aulKey, &none, nullptr);
  gen.aulKey[FFK_FEATURES] |= FFK_PASS_THROUGH;
  asmt::Buffer buf;
  ASSERT_TRUE(vIlBuildFixedVertexShader(&gen, &d.d, &buf.b));
  // Pass-through outputs are the generic registers o0 and o1, so their meaning is carried by a
  // semantic word in each declaration. The expected words are computed the way a consumer would
  // build them.
  const DWORD colourKind = il::SemanticControl(il::kSemanticColor, VS_USAGE_COLOR, 0);
  const DWORD positionKind = il::SemanticControl(il::kSemanticPosition, VS_USAGE_POSITIONT, 0);
  // Both values are plain moves: no matrix is applied, and the colour is not clamped as it is on
  // the pri0 path.
  EXPECT_EQ(buf.Lines(), (Lines{"26+55 v0", "26/1+55 v1", "27/" + asmt::Hex(positionKind) + "+55 o0",
                                "27/" + asmt::Hex(colourKind) + "+55 o1", "71 o0 v0", "71 o1 v1", "40"}));
}

TEST(FfVertexProgram, LinearVertexFogReadsTheEyeDepth) {
  Decl d({El(0, 2, VS_USAGE_POSITION)});
  FfKeyState s{};
  s.ulFogEnable = 1;
  s.ulVertexFogMode = 3;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FOG], 3u);
  EXPECT_TRUE(p.gen.aulKey[FFK_FEATURES] & FFK_VERTEX_FOG);
  // The eye depth r0.z goes into r7.y, the component that the next dot product multiplies by c6.y.
  EXPECT_TRUE(p.Has("1 r7(4) r0(2222)"));
  // The result is c6.x + d * c6.y: with c6 = (1.5, -0.5) and a depth of 2 the fog factor is 0.5.
  // It is clamped only when written to fog0.
  EXPECT_TRUE(p.Has("35 r7(10) r7(4415) c6(4410)"));  // (1, d, 0, 0) . (c6.x, c6.y, 0, 0)
  EXPECT_TRUE(p.Has("71 fog0(101) r7(2222)"));
}

TEST(FfVertexProgram, RangeFogReadsTheDistanceVector) {
  Decl d({El(0, 2, VS_USAGE_POSITION)});
  FfKeyState s{};
  s.ulFogEnable = 1;
  s.ulVertexFogMode = 3;
  s.ulRangeFog = 1;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES] & 0x3814, 0x3814u);
  // The eye-space position dotted with itself gives the squared distance. Together with its
  // inverse root it forms the vector in r4 that the fog step reads.
  EXPECT_TRUE(p.Has("35 r7(40) r0(4210) r0(4210)"));
  EXPECT_TRUE(p.Has("36 r4 r7(3333) r8(3333)")) << "the distance vector (1, d, d*d, 1/d)";
  // The same linear formula as with depth fog, but its second component comes from r4.y, the true
  // distance, instead of the eye depth.
  EXPECT_TRUE(p.Has("35 r7(10) r4(4415) c6(4410)"));
  EXPECT_FALSE(p.Has("1 r7(4) r0(2222)")) << "no eye depth with range fog";
}

TEST(FfVertexProgram, ScaledPointsWithoutASizeElementDivideTheScaleByTheDistanceTerm) {
  Decl d({El(0, 2, VS_USAGE_POSITION)});
  FfKeyState s{};
  s.ulPrimitiveKind = 11;
  s.ulPointScale = 1;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_TRUE(p.gen.bPointSizeWritten);
  const Lines l = p.Body();
  // The three lines must follow one another: the polynomial, its inverse square root, and the
  // multiplication by the scale in c7.w. With A = B = 0, C = 1 and a distance of 4 the polynomial
  // is 16, so the size is c7.w / 4.
  const auto at = std::find(l.begin(), l.end(), "35 r7(1) r4(4210) c7(4210)");  // A + B d + C d*d
  ASSERT_NE(at, l.end());
  // Makes sure two more lines exist before the checks below dereference at + 1 and at + 2.
  ASSERT_LT(at + 2, l.end());
  EXPECT_EQ(*(at + 1), "85/1 r7(1) r7(100000)");
  EXPECT_EQ(*(at + 2), "73 sprite0(1) r7(0) c7(3333)");
  // Without point scale a list of points without a size element writes no size.
  s.ulPointScale = 0;
  Program plain(d.d, s);
  EXPECT_FALSE(plain.gen.bPointSizeWritten);
}

TEST(FfVertexProgram, TextureCoordinatesPlainAndTransformed) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 1, VS_USAGE_TEXCOORD)});
  FfKeyState s{};
  s.ulActiveStages = 1;
  Program plain(d.d, s);
  ASSERT_TRUE(plain.result);
  EXPECT_EQ(plain.gen.aulKey[FFK_TEXCOORD0], 0x80u | 0x800u | (2u << 8) | (2u << 4));
  EXPECT_EQ(plain.gen.aulKey[FFK_STAGES], 1u);
  EXPECT_TRUE(plain.Has("71 tc0 v1(5410)")) << "(x, y, 0, 1)";
  // A count of 2 asks for two transformed components, so two dot products follow, one for each
  // written component.
  s.aulTransformCount[0] = 2;
  Program moved(d.d, s);
  ASSERT_TRUE(moved.result);
  EXPECT_TRUE(moved.gen.aulKey[FFK_FEATURES] & FFK_TEX_TRANSFORM);
  // v1(4510) is (x, y, 1, 0), so the third component of c168 and c169 acts as the translation.
  EXPECT_TRUE(moved.Has("35 tc0(1) v1(4510) c168"));
  EXPECT_TRUE(moved.Has("35 tc0(4) v1(4510) c169"));
  // The plain copy has to disappear, because it writes the same tc0 and would compete with the
  // transformed result.
  EXPECT_FALSE(moved.Has("71 tc0 v1(5410)"));
}

TEST(FfVertexProgram, IndexedBlendingAddressesTheMatricesThroughA0) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 0, VS_USAGE_BLENDWEIGHT), El(16, 5, VS_USAGE_BLENDINDICES)});
  FfKeyState s{};
  s.ulVertexBlend = 1;
  s.ulIndexedBlend = 1;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES], FFK_TRANSFORM | FFK_BLEND | FFK_INDEXED | FFK_EYE_POSITION);
  EXPECT_EQ(p.gen.aulKey[FFK_BLEND_COUNT], 2u);
  // An index of 2 becomes 8 in a0 and selects c16 + 8 = c24, the third matrix. With a single
  // weight the second one is 1 - x, taken from r8.w = 1 through c0(544D).
  const Lines expected = {"26+55 v0", "26/1+55 v1", "26/2+55 v2",
                          "73 r11 v2 c0(3333)",  // indices x 4: four registers per matrix
                          "72/1 a0 r11",
                          "69 r0 v0 c16[0]", "69 r2 v0 c16[20000]",  // c16[a0.x], c16[a0.y]
                          "71 r8 v1",
                          "35 r8(4) r8 c0(544D)",  // y = 1 - x
                          "73 r0 r0 r8(0)", "64 r0 r2 r8(1111) r0",
                          "69 pos0 r0 c12", "40"};
  EXPECT_EQ(p.Body(), expected);
}

TEST(FfVertexProgram, TweeningBlendsBothPositionsByC167) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_POSITION, 1), El(24, 4, VS_USAGE_COLOR)});
  FfKeyState s{};
  // 255 is Direct3D's tweening value for the blend state and not a number of weights, which is why
  // the key counts one matrix.
  s.ulVertexBlend = 255;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES], FFK_TRANSFORM | FFK_COLOR0 | FFK_TWEEN | FFK_EYE_POSITION);
  EXPECT_EQ(p.gen.aulKey[FFK_BLEND_COUNT], 1u);
  // Both positions go through the same matrix at c16 and are blended afterwards. c167 holds the
  // pair (1 - t, t), so t = 0.25 is stored as 0.75 in x and 0.25 in y.
  const Lines expected = {"26+55 v0", "26/1+55 v1", "26/2+55 v2",
                          "69 r0 v0 c16", "69 r2 v1 c16",
                          "73 r0 r0 c167(0)", "64 r0 r2 c167(1111) r0",  // (1 - t) p0 + t p1
                          "69 pos0 r0 c12", "71 pri0(155) v2", "40"};
  EXPECT_EQ(p.Body(), expected);
}

TEST(FfVertexProgram, TweenedNormalsBlendBothNormalsByC167) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_POSITION, 1), El(24, 2, VS_USAGE_NORMAL),
          El(36, 2, VS_USAGE_NORMAL, 1)});
  FfKeyState s{};
  s.ulVertexBlend = 255;
  s.ulLighting = 1;
  s.aulLightKind[0] = LIGHT_TYPE_DIRECTIONAL;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  const Lines l = p.Body();
  // Normals need just the 3x3 part, at c92. The blend ends in r1, the register the lighting code
  // reads, so lighting needs no special case for tweening.
  const Lines normalSteps = {"69/3 r1(15) v2 c92", "69/3 r3(15) v3 c92", "73 r1 r1 c167(0)", "64 r1 r3 c167(1111) r1"};
  EXPECT_NE(std::search(l.begin(), l.end(), normalSteps.begin(), normalSteps.end()), l.end());
  EXPECT_TRUE(p.Has("35 r7(1) r1(4210) c203(4210)")) << "the light reads the tweened normal";
}

// Each generation mode as the whole program: stage 0 takes its coordinates from the mode, the
// declaration has a position and a normal, lighting is off.
struct GenCase {
  const char* name;
  DWORD coordIndex;
  DWORD localViewer;
  DWORD features;
  Lines body;
};
class FfTexGen : public ::testing::TestWithParam<GenCase> {};

TEST_P(FfTexGen, WholeProgram) {
  const GenCase& c = GetParam();
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_NORMAL)});
  FfKeyState s{};
  s.ulActiveStages = 1;
  s.aulCoordIndex[0] = c.coordIndex;
  s.ulLocalViewer = c.localViewer;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES], c.features);
  // The mode is in the upper half of the coordinate index and moves to bits 12 to 14 of the key
  // word: 0x30000 must give 3.
  EXPECT_EQ((p.gen.aulKey[FFK_TEXCOORD0] >> 12) & 7, c.coordIndex >> 16);
  Lines expected = {"26+55 v0", "26/1+55 v1", "69 pos0 v0 c8"};
  expected.insert(expected.end(), c.body.begin(), c.body.end());
  expected.push_back("40");
  EXPECT_EQ(p.Body(), expected);
}

constexpr DWORD kGenBase = FFK_TRANSFORM | FFK_NORMAL | FFK_TEX_GEN;
const Lines kEye = {"69/1 r0(15) v0 c16", "69/3 r1(15) v1 c92"};
// Normalizes the eye-space position into r6: squared length, inverse square root, multiplication.
const Lines kEyeVector = {"35 r7(40) r0(4210) r0(4210)", "85/1 r8(40) r7(103333)", "73 r6(15) r0 r8(3333)"};
Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Treats the view direction as (0, 0, 1) for a viewer at infinity. r7 first holds 2N and is then
// multiplied by -N.z: for N = (0, 0, -1) that gives (0, 0, -2), and adding (0, 0, 1) gives (0, 0,
// -1), straight back.
const Lines kReflectInfinite = {"3 r7 r1 r1", "64 r7 r7(BA98) r1(2222) c0(4544)"};  // (0, 0, 1) - 2 N.z N

// The local viewer row reflects the real eye vector, E - 2(E.N)N, in place of the fixed one. The
// sphere map divides R.xy by the length of 2R - (0, 0, 2) and adds 0.5: R = (0, 0, -1) gives (0,
// 0, -4), length 4, and so the map's centre (0.5, 0.5).
INSTANTIATE_TEST_SUITE_P(
    Modes, FfTexGen,
    ::testing::Values(
        // Only the eye-space normal: the position step keeps the eye depth alone.
        GenCase{"normal", 0x10000, 0, kGenBase | FFK_EYE_NORMAL,
                {"35 r0(10) v0 c18", "69/3 r1(15) v1 c92", "71 tc0 r1(5210)"}},
        GenCase{"position", 0x20000, 0, kGenBase | FFK_EYE_POSITION, {"69/1 r0(15) v0 c16", "71 tc0 r0(5210)"}},
        GenCase{"reflection", 0x30000, 0, kGenBase | 0x34,
                Join({kEye, kEyeVector, kReflectInfinite, {"71 tc0 r7(5210)"}})},
        GenCase{"reflection_local_viewer", 0x30000, 1, kGenBase | 0xB4,
                Join({kEye, kEyeVector,
                      {"35 r7(40) r6(CA98) r1(4210)",  // -E . N
                       "3 r7(40) r7(3333) r7(3333)", "64 r7 r7(3333) r1(4210) r6(4210)"},
                      {"71 tc0 r7(5210)"}})},
        GenCase{"sphere_map", 0x40000, 0, kGenBase | 0x34,
                Join({kEye, kEyeVector, kReflectInfinite,
                      {"64 r8 r7(4210) c0(2222) c0(4A44)",  // 2 R - (0, 0, 2)
                       "35 r8(40) r8(4210) r8(4210)", "85/1 r8(40) r8(103333)",
                       "64 r8 r8(3333) r7(4410) c0(4400)",  // R.xy / m + 0.5
                       "71 tc0 r8(4510)"}})}),
    asmt::CaseName<GenCase>);

TEST(FfVertexProgram, VertexColoursReplaceTheMaterialSources) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_NORMAL), El(24, 4, VS_USAGE_COLOR),
          El(28, 4, VS_USAGE_COLOR, 1)});
  FfKeyState s{};
  s.ulLighting = 1;
  s.ulColorVertex = 1;
  s.aulMaterialSource[0] = 2;  // ambient from colour 1
  s.aulMaterialSource[1] = 1;  // diffuse from colour 0
  s.aulLightKind[0] = LIGHT_TYPE_DIRECTIONAL;
  Program p(d.d, s);
  ASSERT_TRUE(p.result);
  // Two bits per source: ambient 2 in the low pair and diffuse 1 in the next one, so 2 + (1 << 2)
  // = 6.
  EXPECT_EQ(p.gen.aulKey[FFK_MATERIAL], 0x6u);
  EXPECT_EQ(p.gen.aulKey[FFK_FEATURES], FFK_TRANSFORM | FFK_COLOR0 | FFK_COLOR1 | FFK_NORMAL | FFK_LIGHTING |
                                            FFK_DIFFUSE_OUT | FFK_COLOR_VERTEX | FFK_EYE_POSITION | FFK_EYE_NORMAL);
  // The base colour is summed in r2 before the light, and its alpha is taken from colour 0 by
  // adding 0. The products of light and vertex colours go to r9 and r10 first, and the two
  // lighting factors in r7 then weight them into r2.
  const Lines expected = {"26+55 v0", "26/1+55 v1", "26/2+55 v2", "26/3+55 v3",
                          "69 pos0 v0 c8", "69/1 r0(15) v0 c16", "69/3 r1(15) v1 c92",
                          "73 r2 v3 c1", "3 r2 r2 c5",     // colour 1 x global ambient + emissive
                          "3 r2(40) c0(4444) v2(3333)",    // alpha from colour 0
                          "71 r3 c4(3444)",
                          "73 r9 c200 v3", "73 r10 c201 v2",  // the light's ambient and diffuse by the colours
                          "35 r7(1) r1(4210) c203(4210)", "35 r7(4) r1(4210) c204(4210)",
                          "57 r7(5) r7(4410)",
                          "64 r2(15) r7(0) r9 r2", "64 r2(15) r7(1111) r10 r2",
                          "71 pri0(155) r2", "71 sec0(155) c4", "40"};
  EXPECT_EQ(p.Body(), expected);
  // Colours asked for but absent leave the material in place.
  Decl bare({El(0, 2, VS_USAGE_POSITION), El(12, 2, VS_USAGE_NORMAL)});
  // The same state with a declaration that has no colours: the source selection falls back to 0
  // and c1 is copied without being multiplied by a vertex colour.
  Program q(bare.d, s);
  EXPECT_EQ(q.gen.aulKey[FFK_MATERIAL], 0u);
  EXPECT_EQ(q.gen.aulKey[FFK_FEATURES] & (FFK_MATERIAL_AMBIENT | FFK_MATERIAL_DIFFUSE),
            FFK_MATERIAL_AMBIENT | FFK_MATERIAL_DIFFUSE);
  EXPECT_TRUE(q.Has("71 r2 c1"));
}

TEST(FfVertexProgram, ABufferThatCannotGrowGivesNoProgram) {
  Decl d({El(0, 2, VS_USAGE_POSITION), El(12, 4, VS_USAGE_COLOR)});
  FfVertexGen gen{};
  vIlInitFixedVertexState(&gen);
  vIlMapDeclUsages(nullptr, gen.aulUsageMap, &d.d);
  const FfKeyState none{};
  vIlFfBuildKey(gen.aulUsageMap[UM_FLAGS], gen.aulKey, &none, nullptr);
  IlTokenBuffer empty{};
  // Armed just before the call, since an empty buffer has to allocate before it can hold its first
  // token. The failure is cleared again straight after, so that it cannot reach later tests.
  EngTestFailAllocation(MakePoolTag("DZYN"), 0);
  EXPECT_FALSE(vIlBuildFixedVertexShader(&gen, &d.d, &empty));
  EngTestClearAllocationFailure();
  // The failed call leaves the caller's buffer as it was, with nothing to free and no partial
  // program to mistake for a result.
  EXPECT_EQ(empty.pBegin, nullptr);
  EXPECT_EQ(empty.cUsed, 0u);
}

}  // namespace
