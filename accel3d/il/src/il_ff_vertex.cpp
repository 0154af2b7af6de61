// Fixed-function vertex state to IL: the usage map of a declaration, the program key, and the program
// generator, which writes transforms, blending, lighting, fog, point size and texture coordinates.
#include <cstring>
#include <initializer_list>

#include "d3d/d3d_shaders.h"
#include "il/il_fixed_vertex.h"
#include "il_writer.h"

namespace {

using namespace il;

// A reference with either top bit set stands for the constant one or zero, not for a register;
// PutSrc turns it into a component selection.
constexpr DWORD kMarkerMask = 3u << 30;
constexpr DWORD C(DWORD n) { return IlRef(kRegConstFloat, n); }
constexpr DWORD R(DWORD n) { return IlRef(kRegTemp, n); }
constexpr DWORD V(DWORD n) { return IlRef(kRegVertex, n); }
constexpr DWORD kPos = IlRef(kRegPos, 0);

constexpr BYTE kComponents[18] = {1, 2, 3, 4, 4, 4, 2, 4, 4, 2, 4, 2, 4, 3, 3, 2, 4, 0};

constexpr DWORD kModeX = Modes(1, 0, 0, 0), kModeY = Modes(0, 1, 0, 0), kModeZ = Modes(0, 0, 1, 0);
constexpr DWORD kModeW = Modes(0, 0, 0, 1), kModeXYZ = Modes(1, 1, 1, 0), kModeXY = Modes(1, 1, 0, 0);
// Gives mode 1, write, to component c alone: c = 2 yields 0x10, which is z only.
constexpr DWORD ModeOfComponent(DWORD c) { return 1u << (2 * c); }

// A source operand. The low 16 bits of sel choose the components; modifier bits such as kSrcAbs
// may be added above them, as PutSrc hands the whole word on as the operand's modifier.
struct S {
  DWORD ref;
  DWORD sel = kSelIdentity;
  bool relative = false;
  DWORD relToken = 0;
};
struct D {
  DWORD ref;
  DWORD modes = kModesAll;
  bool clamp = false;
};

// Writes one program in a single call of Run. The steps pass values to each other through
// temporaries named in g_, several of which are reused, so the order of the steps is part of their
// contract. Write errors collect in w_ and are looked at only once, at the end of Run.
class Gen {
 public:
  Gen(FfVertexGen* g, const VsDeclObject* decl, IlTokenBuffer* buffer) : g_(g), d_(decl), w_(buffer) {}
  BOOL Run();

 private:
  DWORD Key(DWORD word = FFK_FEATURES) const { return g_->aulKey[word]; }
  bool Has(DWORD bits) const { return (Key() & bits) != 0; }
  DWORD Map(DWORD word) const { return g_->aulUsageMap[word]; }
  bool Present(DWORD flag) const { return (Map(UM_FLAGS) & flag) != 0; }

  void PutSrc(const S& s) {
    ilw::Operand o;
    DWORD sel = s.sel;
    if (s.ref & kMarkerMask) {
      // The register is only a carrier here: the selections 0x5555 and 0x4444 take no component
      // from it.
      o.type = kRegConstFloat;
      o.number = 0;
      sel = (s.ref & IL_REF_ONE) ? 0x5555 : 0x4444;
    } else {
      o.type = (s.ref >> 16) & 0xFF;
      o.number = static_cast<LONG>(s.ref & 0xFFFF);
    }
    o.modifier = sel;
    o.relative = s.relative;
    o.relToken = s.relToken;
    w_.PutSrc(o);
  }
  void PutDst(const D& d) {
    ilw::Operand o;
    o.type = (d.ref >> 16) & 0xFF;
    o.number = static_cast<LONG>(d.ref & 0xFFFF);
    o.modifier = d.modes | (d.clamp ? kDstClamp : 0);
    w_.PutDst(o);
  }
  // Writes the destination before the sources, in the order given; the number of sources must
  // match the opcode's row in kOpTable.
  void Op(DWORD opcode, DWORD control, const D& d, std::initializer_list<S> sources) {
    w_.Instr(opcode, control);
    PutDst(d);
    for (const S& s : sources) PutSrc(s);
  }

  void Frame();
  bool PassThrough();
  void Position();
  void PointSize();
  void VertexFog();
  void Lighting();
  void Light(DWORD k, DWORD kind, DWORD& nextTemp);
  void ColourOutputs();
  void FogInput();
  void TexCoords();
  DWORD Generate(DWORD n, DWORD mode);

  FfVertexGen* g_;
  const VsDeclObject* d_;
  ilw::Writer w_;
  DWORD fogOut_ = 0;
  DWORD fogModes_ = 0;
  DWORD blend_ = 1;
};

// Skipped elements leave gaps in the numbering: with element 1 unused, elements 0 and 2 remain
// inputs 0 and 2, which matches the V(e) references in the usage map.
void Gen::Frame() {
  w_.Put(kLanguageFixedVs);
  w_.Put(kVersionVertex);
  // Inputs are numbered by element, as the linkage without a shader feeds element i to input i.
  for (DWORD e = 0; d_ && e < d_->ulElementCount; ++e) {
    if (d_->aElements[e].bType == VS_TYPE_UNUSED) continue;
    w_.Put(Instr(kOpDclv, e) | kInstrModeToken);
    w_.Put(kModesAll);
    w_.PutBare(kRegVertex, static_cast<LONG>(e));
  }
}

// Copies the elements straight to generic outputs of the same number. A true result means the
// program body is complete and Run leaves out the other steps; without a declaration there is
// nothing to copy, so the normal path runs.
bool Gen::PassThrough() {
  if (!Has(FFK_PASS_THROUGH) || !d_) return false;
  for (DWORD e = 0; e < d_->ulElementCount; ++e) {
    const VsElement& el = d_->aElements[e];
    DWORD kind = kSemanticOther;
    if (el.bUsage == VS_USAGE_POSITION || el.bUsage == VS_USAGE_POSITIONT) kind = kSemanticPosition;
    else if (el.bUsage == VS_USAGE_PSIZE) kind = kSemanticPointSize;
    else if (el.bUsage == VS_USAGE_COLOR) kind = kSemanticColor;
    else if (el.bUsage == VS_USAGE_FOG) kind = kSemanticFog;
    w_.Put(Instr(kOpDclVOutput, SemanticControl(kind, el.bUsage, el.bUsageIndex)) | kInstrModeToken);
    w_.Put(kModesAll);
    w_.PutBare(kRegVOutput, static_cast<LONG>(e));
  }
  for (DWORD e = 0; e < d_->ulElementCount; ++e) Op(kOpMov, 0, {IlRef(kRegVOutput, e)}, {{V(e)}});
  return true;
}

// Leaves the transformed position in R(0) and the normal in R(1) where the key asks for them,
// besides writing the output position. Blending puts matrix i's position in R(2i) and its normal
// in R(2i + 1), with the weights in R(8).
void Gen::Position() {
  if (!Has(FFK_TRANSFORM)) {
    Op(kOpMov, 0, {kPos}, {{Map(UM_POSITION0)}});
    return;
  }
  // Bits 8-9 hold the weight component count less one, so a missing weight element counts as one
  // weight.
  const DWORD weights = ((Map(UM_FLAGS) >> 8) & 3) + 1;
  blend_ = Key(FFK_BLEND_COUNT) ? Key(FFK_BLEND_COUNT) : 1;
  // The last weight is derived from the others, so w weights serve at most w + 1 matrices: two
  // weights limit a key count of 4 to 3.
  if (weights + 1 < blend_) blend_ = weights + 1;
  const DWORD nb = blend_;
  const bool tween = Has(FFK_TWEEN), indexed = Has(FFK_INDEXED);
  const DWORD pos = Map(UM_POSITION0);
  // The short path: the matrix at C(8) takes the input position to the output at once. The other
  // paths go through the matrices at C(16) to R(0) and from there through C(12).
  if (nb == 1 && !Has(FFK_TWEEN | FFK_ZERO_BLEND | FFK_TWO_STEP)) Op(kOpMmul, kMatrix4x4, {kPos}, {{pos}, {C(8)}});
  // Selects matrix i of a group four constants apart. Unindexed, i = 2 with base 16 is C(24);
  // indexed, it is C(16) offset by address component z, so the vertex chooses the matrix.
  auto rel = [&](DWORD i, DWORD base) {
    S s{C(base + 4 * i)};
    if (indexed) {
      s.ref = C(base);
      s.relative = true;
      s.relToken = RelAddrComponent(i);
    }
    return s;
  };
  if (Has(0x2000002C)) {
    if (indexed) {
      // The product is used as a constant offset, so C(0).w must carry the scale from input index
      // to constants. The one address register serves both the position matrices at C(16) and the
      // normal matrices at C(92).
      Op(kOpMul, 0, {R(11)}, {{Map(UM_BLENDINDICES)}, {C(0), SelReplicate(kSelW)}});
      Op(kOpMova, 1, {IlRef(kRegAddr, 0)}, {{R(11)}});
    }
    for (DWORD i = 0; i < nb; ++i) {
      const DWORD src = (i == 1 && tween && Present(UMF_POSITION1)) ? Map(UM_POSITION1) : pos;
      if (nb > 1 || Has(0x22010000)) {
        Op(kOpMmul, kMatrix4x4, {R(2 * i)}, {{src}, rel(i, 16)});
      } else if (!Has(FFK_EYE_POSITION | FFK_TWO_STEP)) {
        S row = rel(i, 16);
        // Only the depth is wanted on this path, so one dot product with the third matrix constant
        // replaces the full multiply: C(18) for i = 0, result in R(0).z.
        if (!indexed) row.ref = C(16 + 4 * i + 2);
        Op(kOpDp4, 0, {R(2 * i), kModeZ}, {{src}, row});
      } else {
        Op(kOpMmul, kMatrix4x3, {R(2 * i), kModeXYZ}, {{src}, rel(i, 16)});
      }
    }
  }
  if (nb == 1 && (Has(FFK_ZERO_BLEND) || (Has(FFK_TWO_STEP) && !tween))) Op(kOpMmul, kMatrix4x4, {kPos}, {{R(0)}, {C(12)}});
  if (nb >= 2) {
    Op(kOpMov, 0, {R(8)}, {{Map(UM_BLENDWEIGHT)}});
    DWORD sel = 0;
    // Builds a row of -1 for the given weights, 0 for the rest and +1 in w. For nb = 3 the
    // selection is 0x54DD, so the next instruction stores w - x - y in R(8).z. With weights 0.5
    // and 0.3 and w read as 1, the third weight is 0.2.
    for (DWORD c = 0; c < 3; ++c) sel |= (c < nb - 1 ? (kSelOne | kSelNegate) : kSelZero) << (4 * c);
    sel |= kSelOne << 12;
    Op(kOpDp4, 0, {R(8), ModeOfComponent(nb - 1)}, {{R(8)}, {C(0), sel}});
    // R(0) is both the first matrix's result and the accumulator, so it must be scaled by its own
    // weight before the others are added.
    Op(kOpMul, 0, {R(0)}, {{R(0)}, {R(8), SelReplicate(kSelX)}});
    for (DWORD i = 1; i < nb; ++i) Op(kOpMad, 0, {R(0)}, {{R(2 * i)}, {R(8), SelReplicate(i)}, {R(0)}});
    Op(kOpMmul, kMatrix4x4, {kPos}, {{R(0)}, {C(12)}});
  }
  // The single-matrix multiply above is skipped when tweening, so each of the three branches
  // writes the output position itself.
  if (tween) {
    if (Present(UMF_POSITION1)) {
      Op(kOpMmul, kMatrix4x4, {R(2)}, {{Map(UM_POSITION1)}, rel(0, 16)});
      // C(167).x weights the first position and C(167).y the second. The program does not derive
      // one from the other, so the constants must supply both.
      Op(kOpMul, 0, {R(0)}, {{R(0)}, {C(167), SelReplicate(kSelX)}});
      Op(kOpMad, 0, {R(0)}, {{R(2)}, {C(167), SelReplicate(kSelY)}, {R(0)}});
      Op(kOpMmul, kMatrix4x4, {kPos}, {{R(0)}, {C(12)}});
    } else if (Has(FFK_TWO_STEP)) {
      Op(kOpMmul, kMatrix4x4, {kPos}, {{R(0)}, {C(12)}});
    } else {
      Op(kOpMmul, kMatrix4x4, {kPos}, {{pos}, {C(8)}});
    }
  }
  if (Has(FFK_NORMAL) && Has(FFK_EYE_NORMAL)) {
    for (DWORD i = 0; i < nb; ++i) {
      const DWORD src = (i == 1 && tween && Present(UMF_NORMAL1)) ? Map(UM_NORMAL1) : Map(UM_NORMAL0);
      // The normal matrices start at C(92) with the same spacing of four constants, though a 3x3
      // form is used. Results go to the odd temporaries, next to the positions.
      Op(kOpMmul, kMatrix3x3, {R(2 * i + 1), kModeXYZ}, {{src}, rel(i, 92)});
    }
    if (nb > 1) {
      Op(kOpMul, 0, {R(1)}, {{R(1)}, {R(8), SelReplicate(kSelX)}});
      for (DWORD i = 1; i < nb; ++i) Op(kOpMad, 0, {R(1)}, {{R(2 * i + 1)}, {R(8), SelReplicate(i)}, {R(1)}});
    }
    if (tween && Present(UMF_NORMAL1)) {
      Op(kOpMmul, kMatrix3x3, {R(3), kModeXYZ}, {{Map(UM_NORMAL1)}, {C(92)}});
      Op(kOpMul, 0, {R(1)}, {{R(1)}, {C(167), SelReplicate(kSelX)}});
      Op(kOpMad, 0, {R(1)}, {{R(3)}, {C(167), SelReplicate(kSelY)}, {R(1)}});
    }
    if (Has(FFK_NORMALIZE)) {
      Op(kOpDp4, 0, {R(1), kModeW}, {{R(1), Sel(kSelX, kSelY, kSelZ, kSelZero)}, {R(1), Sel(kSelX, kSelY, kSelZ, kSelZero)}});
      // The zero-operand mode gives 0 for a zero length, so a null normal stays null instead of
      // being multiplied by a huge number.
      Op(kOpRsq, kZeroOpZero, {R(1), kModeW}, {{R(1), SelReplicate(kSelW) | kSrcAbs}});
      Op(kOpMul, 0, {R(1), kModeXYZ}, {{R(1)}, {R(1), SelReplicate(kSelW)}});
    }
  }
  // Must follow the blending of positions and normals: in the standard assignment ulE, ulT and ulW
  // are R(6), R(7) and R(8), which hold the fourth matrix's results and the weights until then.
  // ulE becomes the unit vector from the eye to the vertex.
  if (Has(FFK_EYE_VECTOR) && Has(0x86100)) {
    // P's w is not written when only its x, y and z are transformed, and is no part of the length.
    const DWORD xyz0 = Sel(kSelX, kSelY, kSelZ, kSelZero);
    Op(kOpDp4, 0, {g_->ulT, kModeW}, {{g_->ulP, xyz0}, {g_->ulP, xyz0}});
    Op(kOpRsq, kZeroOpZero, {g_->ulW, kModeW}, {{g_->ulT, SelReplicate(kSelW) | kSrcAbs}});
    Op(kOpMul, 0, {g_->ulE, kModeXYZ}, {{g_->ulP}, {g_->ulW, SelReplicate(kSelW)}});
    if (Has(FFK_RANGE_FOG | FFK_POINT_SCALE)) {
      // From the squared distance and its inverse root this makes (1, d, d², 1/d); a vertex at
      // distance 5 gives (1, 5, 25, 0.2). Point size and range fog read their distance terms from
      // here.
      Op(kOpDst, 0, {g_->ulL}, {{g_->ulT, SelReplicate(kSelW)}, {g_->ulW, SelReplicate(kSelW)}});
    }
  }
}

void Gen::PointSize() {
  if (!Has(FFK_POINT_LIST) || !(Present(UMF_PSIZE) || Has(FFK_POINT_SCALE))) return;
  const DWORD sprite = IlRef(kRegSprite, 0);
  g_->bPointSizeWritten = 1;
  if (Has(FFK_POINT_SCALE)) {
    // Evaluates C(7).x + C(7).y·d + C(7).z·d². The inverse root then shrinks the point: with
    // factors (0, 0, 1) and distance 5 the sum is 25 and the scale 0.2.
    Op(kOpDp4, 0, {g_->ulT, kModeX}, {{g_->ulL, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {C(7), Sel(kSelX, kSelY, kSelZ, kSelZero)}});
    Op(kOpRsq, kZeroOpZero, {g_->ulT, kModeX}, {{g_->ulT, SelReplicate(kSelX) | kSrcAbs}});
    // Without a size element C(7).w alone supplies the size; with one, it acts as a further
    // factor.
    if (Present(UMF_PSIZE)) Op(kOpMul, 0, {g_->ulT, kModeX}, {{g_->ulT}, {Map(UM_PSIZE), SelReplicate(kSelX)}});
    Op(kOpMul, 0, {sprite, kModeX}, {{g_->ulT, SelReplicate(kSelX)}, {C(7), SelReplicate(kSelW)}});
  } else {
    Op(kOpMul, 0, {sprite, kModeX}, {{Map(UM_PSIZE), SelReplicate(kSelX)}, {IL_REF_ONE}});
  }
}

// Writes the clamped fog factor straight to the output chosen in Run. Depth fog uses the absolute
// eye-space z, range fog the distances that Position left in ulL, so this has to run before a
// light overwrites that register.
void Gen::VertexFog() {
  if (!Has(FFK_VERTEX_FOG)) return;
  const D out{fogOut_, fogModes_, true};
  Op(kOpMov, 0, {R(3), kModeXYZ}, {{g_->aulMaterial[2]}});
  const bool range = Has(FFK_RANGE_FOG);
  const DWORD dist = range ? g_->ulL : g_->ulT, T = g_->ulT, P = g_->ulP;
  switch (Key(FFK_FOG) & 0xF) {
    case 3:
      if (!range) Op(kOpAbs, 0, {T, kModeY}, {{P, SelReplicate(kSelZ)}});
      // Linear fog as C(6).x + C(6).y·distance. With C(6).xy = (1.25, -0.0125) a distance of 60
      // gives 0.5; results outside 0 to 1 are cut by the clamp on the output.
      Op(kOpDp4, 0, {T, kModeZ}, {{dist, Sel(kSelOne, kSelY, kSelZero, kSelZero)}, {C(6), Sel(kSelX, kSelY, kSelZero, kSelZero)}});
      Op(kOpMov, 0, out, {{T, SelReplicate(kSelZ)}});
      break;
    case 1:
      if (!range) Op(kOpAbs, 0, {T, kModeZ}, {{P, SelReplicate(kSelZ)}});
      // The exponent is used with its sign as it stands, so C(6).z must be negative for the factor
      // to fall with distance.
      Op(kOpMul, 0, {T, kModeZ}, {range ? S{dist, SelReplicate(kSelY)} : S{T, SelReplicate(kSelZ)}, {C(6), SelReplicate(kSelZ)}});
      Op(kOpExpE, 0, out, {{T, SelReplicate(kSelZ)}});
      break;
    case 2:
      // Squaring the depth makes the absolute value needless. The range form already has d² in
      // ulL.z, and C(6).w has to bring the negative sign.
      if (!range) Op(kOpMul, 0, {T, kModeZ}, {{P, SelReplicate(kSelZ)}, {P, SelReplicate(kSelZ)}});
      Op(kOpMul, 0, {T, kModeZ}, {range ? S{dist, SelReplicate(kSelZ)} : S{T, SelReplicate(kSelZ)}, {C(6), SelReplicate(kSelW)}});
      Op(kOpExpE, 0, out, {{T, SelReplicate(kSelZ)}});
      break;
    default: break;
  }
}

// One light slot's terms and its contribution to the accumulators.
void Gen::Light(DWORD k, DWORD kind, DWORD& nextTemp) {
  // Seven constants per light slot: light 3 occupies C(221) to C(227).
  const DWORD l = 200 + 7 * k;
  const bool positional = kind & 0x2, spot = kind & 0x4, attenuated = kind & 0x8, noPower = kind & 0x20;
  const bool colourVertex = Has(FFK_COLOR_VERTEX);
  const DWORD src = Key(FFK_MATERIAL);
  // Yields the register holding light colour times material colour. Only a material colour taken
  // from the vertex needs a multiply in the program; otherwise the constant is read alone and must
  // already contain the product. A light asks for at most three terms, one for each temporary.
  auto term = [&](DWORD constant, DWORD field, DWORD material) {
    if (colourVertex && ((src >> (2 * field)) & 3)) {
      const DWORD t = g_->aulLightTemp[nextTemp < 3 ? nextTemp : 2];
      ++nextTemp;
      Op(kOpMul, 0, {t}, {{C(constant)}, {material}});
      return t;
    }
    return C(constant);
  };
  const DWORD ambient = term(l, 0, g_->aulMaterial[0]);
  const bool normal = Has(FFK_NORMAL);
  DWORD diffuse = 0, specular = 0;
  if (normal) {
    diffuse = term(l + 1, 1, g_->aulMaterial[1]);
    specular = term(l + 2, 2, g_->aulMaterial[2]);
  }
  const DWORD T = g_->ulT, W = g_->ulW, L = g_->ulL, A = g_->ulA, N = g_->ulN, P = g_->ulP;
  if (positional) {
    // Destination mode 2 forces w to zero, so the four-component dot product that follows is the
    // plain squared distance to the light.
    Op(kOpAdd, 0, {T, Modes(1, 1, 1, 2)}, {{C(l + 5)}, {P, kSelIdentity | kSelNegateAll}});
    Op(kOpDp4, 0, {T, kModeW}, {{T}, {T}});
    Op(kOpRsq, kZeroOpZero, {W, kModeW}, {{T, SelReplicate(kSelW) | kSrcAbs}});
    // The multiply covers w too, where d² times 1/d leaves the distance d in ulL.w. Users of the
    // direction must mask w or pair it with a zero.
    Op(kOpMul, 0, {L}, {{T}, {W, SelReplicate(kSelW)}});
  }
  if (attenuated) {
    // Sets T.z to 1 while the squared distance is below C(l + 6).w, else 0, so that constant must
    // be a squared range. It overwrites part of the light vector, which is no longer needed once
    // ulL is built.
    w_.Instr(kOpSet, kRelLt);
    PutDst({T, kModeZ});
    PutSrc({T, SelReplicate(kSelW)});
    PutSrc({C(l + 6), SelReplicate(kSelW)});
    Op(kOpDst, 0, {A}, {{T, SelReplicate(kSelW)}, {W, SelReplicate(kSelW)}});
    // Takes the reciprocal of a + b·d + c·d². Factors (1, 0, 0.25) at distance 2 sum to 2 and give
    // 0.5; a zero sum gives 0 by the zero-operand mode.
    Op(kOpDp4, 0, {A, kModeW}, {{A, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {C(l + 6), Sel(kSelX, kSelY, kSelZ, kSelZero)}});
    Op(kOpRcp, kZeroOpZero, {A, kModeW}, {{A, SelReplicate(kSelW)}});
    if (spot) {
      // ulL.w holds the distance, so C(l + 4).w must be zero for this to be the cosine between
      // light direction and spot axis. T.w is free by now, as the range test and attenuation have
      // read it.
      Op(kOpDp4, 0, {T, kModeW}, {{L}, {C(l + 4)}});
      // For a spot light C(l + 3) is a ramp, not a direction. With x = 5 and y = -4 a cosine of
      // 0.9 gives 0.5; the two steps below limit the result to 0 to 1.
      Op(kOpDp4, 0, {T, kModeW}, {{T, Sel(kSelW, kSelOne, kSelZero, kSelZero)}, {C(l + 3), Sel(kSelX, kSelY, kSelZero, kSelZero)}});
      Op(kOpMin, 0, {T, kModeW}, {{T, SelReplicate(kSelW)}, {IL_REF_ONE}});
      Op(kOpMax, 0, {T, kModeW}, {{T, SelReplicate(kSelW)}, {IL_REF_ZERO}});
      if (!noPower) Op(kOpPow, 0, {T, kModeW}, {{T, SelReplicate(kSelW)}, {C(l + 3), SelReplicate(kSelW)}});
      Op(kOpMul, 0, {A, kModeW}, {{A, SelReplicate(kSelW)}, {T, SelReplicate(kSelW)}});
    }
    // Brings in the range flag, so a vertex outside the range gets no light from this slot.
    Op(kOpMul, 0, {A, kModeW}, {{A, SelReplicate(kSelW)}, {T, SelReplicate(kSelZ)}});
  }
  // With no normal there is no angle to the light, so only the ambient term is added.
  if (!normal) {
    if (attenuated) {
      Op(kOpMad, 0, {R(2), kModeXYZ}, {{A, SelReplicate(kSelW)}, {ambient}, {R(2)}});
    } else {
      Op(kOpAdd, 0, {R(2), kModeXYZ}, {{ambient}, {R(2)}});
    }
    return;
  }
  const DWORD toLight = positional ? L : C(l + 3);
  Op(kOpDp4, 0, {T, kModeX}, {{N, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {toLight, Sel(kSelX, kSelY, kSelZ, kSelZero)}});
  const bool specularOn = Has(FFK_SPECULAR);
  // The half vector depends on the vertex when the viewer is local or the light has a position, so
  // it is built and normalised here. A directional light with a distant viewer can use a ready one
  // from C(l + 4).
  if (specularOn && (Has(FFK_LOCAL_VIEWER) || positional)) {
    const S eye = Has(FFK_LOCAL_VIEWER) ? S{g_->ulE, kSelIdentity | kSelNegateAll} : S{C(0), Sel(kSelZero, kSelZero, kSelOne | kSelNegate, kSelZero)};
    Op(kOpAdd, 0, {W, kModeXYZ}, {{toLight}, eye});
    Op(kOpDp4, 0, {W, kModeW}, {{W, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {W, Sel(kSelX, kSelY, kSelZ, kSelZero)}});
    Op(kOpRsq, kZeroOpZero, {W, kModeW}, {{W, SelReplicate(kSelW) | kSrcAbs}});
    Op(kOpDp4, 0, {T, kModeY}, {{N, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {W, Sel(kSelX, kSelY, kSelZ, kSelZero)}});
    Op(kOpMul, 0, {T, kModeY}, {{T, SelReplicate(kSelY)}, {W, SelReplicate(kSelW)}});
  } else {
    Op(kOpDp4, 0, {T, kModeY}, {{N, Sel(kSelX, kSelY, kSelZ, kSelZero)}, {C(l + 4), Sel(kSelX, kSelY, kSelZ, kSelZero)}});
  }
  if (specularOn) {
    Op(kOpMov, 0, {g_->ulLit, kModeXYZ}, {{T, Sel(kSelX, kSelY, kSelZero, kSelZero)}});
    Op(kOpMov, 0, {g_->ulLit, kModeW}, {{C(l + 2), SelReplicate(kSelW)}});
    Op(kOpLit, 0, {T}, {{g_->ulLit}});
  } else {
    // Only the diffuse result is kept, so whatever N·H left in T.y has no effect without specular.
    Op(kOpLit, 0, {T, kModeXY}, {{T, Sel(kSelX, kSelY, kSelZero, kSelZero)}});
  }
  // T.x is 1 after the lit instruction, so scaling the whole register turns it into the
  // attenuation and the ambient term below fades as well.
  if (attenuated) Op(kOpMul, 0, {T}, {{T}, {A, SelReplicate(kSelW)}});
  Op(kOpMad, 0, {R(2), kModeXYZ}, {{T, SelReplicate(kSelX)}, {ambient}, {R(2)}});
  Op(kOpMad, 0, {R(2), kModeXYZ}, {{T, SelReplicate(kSelY)}, {diffuse}, {R(2)}});
  if (specularOn) Op(kOpMad, 0, {R(3), kModeXYZ}, {{T, SelReplicate(kSelZ)}, {specular}, {R(3)}});
}

// Sums the lights in R(2) and R(3), starting from the ambient part. At the end the material
// references are pointed at the sums, so that ColourOutputs and FogInput pick up the lit colours
// without knowing about lighting.
void Gen::Lighting() {
  if (!Has(FFK_LIGHTING)) return;
  // With this flag C(1) is the complete starting colour. Otherwise the program computes material
  // ambient times C(1) plus the emissive source.
  if (Has(FFK_MATERIAL_AMBIENT)) {
    Op(kOpMov, 0, {R(2)}, {{C(1)}});
  } else {
    Op(kOpMul, 0, {R(2)}, {{g_->aulMaterial[0]}, {C(1)}});
    Op(kOpAdd, 0, {R(2)}, {{R(2)}, {g_->aulMaterial[3]}});
  }
  // The alpha comes from the diffuse source, not from the lights. When the flag is set, R(2).w
  // keeps what the starting colour put there.
  if (!Has(FFK_MATERIAL_DIFFUSE)) Op(kOpAdd, 0, {R(2), kModeW}, {{IL_REF_ZERO}, {g_->aulMaterial[1], SelReplicate(kSelW)}});
  const DWORD specSource = Has(FFK_VERTEX_FOG) ? R(3) : g_->aulMaterial[2];
  // Clears only the colour part of the specular sum and carries the source's w along.
  Op(kOpMov, 0, {R(3)}, {{specSource, Sel(kSelZero, kSelZero, kSelZero, kSelW)}});
  DWORD nextTemp = 0;
  for (DWORD k = 0; k < 8; ++k) {
    const DWORD kind = Key(FFK_LIGHT0 + k);
    if (kind & 1) {
      // Each light folds its terms into the sums before it ends, so the next one may reuse the
      // same temporaries.
      nextTemp = 0;
      Light(k, kind, nextTemp);
    }
  }
  if (Has(FFK_DIFFUSE_OUT)) g_->aulMaterial[1] = R(2);
  if (Has(FFK_SPECULAR_OUT)) g_->aulMaterial[2] = R(3);
}

void Gen::ColourOutputs() {
  if (Present(UMF_COLOR0) || Has(FFK_DIFFUSE_OUT)) Op(kOpMov, 0, {IlRef(kRegPriColor, 0), kModesAll, true}, {{g_->aulMaterial[1]}});
  if (Present(UMF_COLOR1) || Has(FFK_SPECULAR_OUT)) {
    // Vertex fog may already have been written to the w of the secondary colour, so w is left out
    // here or the factor would be lost.
    const DWORD modes = Has(FFK_VERTEX_FOG) ? kModeXYZ : kModesAll;
    Op(kOpMov, 0, {IlRef(kRegSecColor, 0), modes, true}, {{g_->aulMaterial[2]}});
  }
}

// Runs after VertexFog, so a fog value in the vertex replaces a computed factor. The fallback is
// the w of the specular colour.
void Gen::FogInput() {
  if (Present(UMF_FOG)) {
    Op(kOpMov, 0, {fogOut_, fogModes_, true}, {{g_->ulFogInput, SelReplicate(kSelX)}});
  } else if (Has(FFK_SPECULAR_FOG)) {
    Op(kOpMov, 0, {fogOut_, fogModes_, true}, {{g_->aulMaterial[2], SelReplicate(kSelW)}});
  }
}

// Generated coordinates of stage n: the reference the coordinate step reads.
DWORD Gen::Generate(DWORD, DWORD mode) {
  const DWORD T = g_->ulT, W = g_->ulW, N = g_->ulN, E = g_->ulE;
  const DWORD xyz0 = Sel(kSelX, kSelY, kSelZ, kSelZero);
  switch (mode) {
    case 2: return g_->ulP;
    case 1:
      // Without a normal element nothing meaningful was put in the normal register, so it is
      // zeroed before use.
      if (!Present(UMF_NORMAL0)) Op(kOpMov, 0, {N}, {{IL_REF_ZERO}});
      return N;
    case 3:
    case 4:
      if (!Present(UMF_NORMAL0)) Op(kOpMov, 0, {N}, {{IL_REF_ZERO}});
      if (Has(FFK_LOCAL_VIEWER)) {
        // Computes E - 2(E·N)N. For E = (0, 0, 1) and N = (0, 0, -1) the doubled product is 2 and
        // the result (0, 0, -1), straight back to the eye.
        Op(kOpDp4, 0, {T, kModeW}, {{E, xyz0 | kSelNegateAll}, {N, xyz0}});
        Op(kOpAdd, 0, {T, kModeW}, {{T, SelReplicate(kSelW)}, {T, SelReplicate(kSelW)}});
        Op(kOpMad, 0, {T}, {{T, SelReplicate(kSelW)}, {N, xyz0}, {E, xyz0}});
      } else {
        // The same reflection with the view direction fixed at (0, 0, 1), where E·N is simply N.z.
        Op(kOpAdd, 0, {T}, {{N}, {N}});
        Op(kOpMad, 0, {T}, {{T, kSelIdentity | kSelNegateAll}, {N, SelReplicate(kSelZ)}, {C(0), Sel(kSelZero, kSelZero, kSelOne, kSelZero)}});
      }
      if (mode == 3) return T;
      // Sphere mapping: the reflection less (0, 0, 1), scaled by C(0).z, gives the divisor for x
      // and y, and C(0).x is the centre added afterwards. A reflection of (0, 0, -1) therefore
      // lands on C(0).x in both coordinates.
      Op(kOpMad, 0, {W}, {{T, xyz0}, {C(0), SelReplicate(kSelZ)}, {C(0), Sel(kSelZero, kSelZero, kSelZ | kSelNegate, kSelZero)}});
      Op(kOpDp4, 0, {W, kModeW}, {{W, xyz0}, {W, xyz0}});
      Op(kOpRsq, kZeroOpZero, {W, kModeW}, {{W, SelReplicate(kSelW) | kSrcAbs}});
      Op(kOpMad, 0, {W}, {{W, SelReplicate(kSelW)}, {T, Sel(kSelX, kSelY, kSelZero, kSelZero)}, {C(0), Sel(kSelX, kSelX, kSelZero, kSelZero)}});
      return W;
    default: return g_->ulP;
  }
}

// Stage n writes coordinate output n. In the key, bits 8-11 of word n describe coordinate set n,
// while its other bits describe stage n, so a stage reading another set has to look in two words.
void Gen::TexCoords() {
  const bool perStage = Has(0x800C0000);
  const DWORD stages = Key(FFK_STAGES);
  DWORD highest = 0;
  for (DWORD n = 0; n < 8; ++n) {
    const DWORD word = Key(FFK_TEXCOORD0 + n);
    DWORD source, dimension, count;
    DWORD mode = 0;
    if (perStage) {
      // Active stages are marked from 0 upward without gaps, so the first unmarked one ends the
      // loop.
      if (!(word & 0x80)) break;
      mode = (word >> 12) & 7;
      const DWORD set = word & 0xF;
      if (mode && Has(FFK_TEX_GEN)) {
        source = Generate(n, mode);
        dimension = mode == 4 ? 2 : 3;
      } else {
        mode = 0;
        const DWORD setWord = set < 8 ? Key(FFK_TEXCOORD0 + set) : 0;
        if (set >= 8 || !(setWord & 0x800)) continue;
        source = Map(UM_TEXCOORD0 + set);
        dimension = (setWord >> 8) & 7;
      }
    } else {
      // Goes on past the active stages up to the highest set one of them has read. With one stage
      // reading set 2, coordinates 1 and 2 are still passed on if the declaration has them.
      if (n >= stages && n > highest) break;
      // An active stage reads the set its coordinate index names, as the pixel side samples stage n
      // with coordinate n; the key holds the index only with the transform.
      const DWORD set = (Has(FFK_TRANSFORM) && n < stages) ? word & 0xF : n;
      const DWORD setWord = set < 8 ? Key(FFK_TEXCOORD0 + set) : 0;
      if (!(setWord & 0x800)) {
        if (n >= stages) break;
        continue;
      }
      if (set > highest) highest = set;
      source = Map(UM_TEXCOORD0 + set);
      dimension = (setWord >> 8) & 7;
    }
    count = (word >> 4) & 7;
    if (mode && !(word & 0x8000)) count = 4;
    DWORD sel = kSelIdentity;
    if (mode == 4) sel = Sel(kSelX, kSelY, kSelOne, kSelZero);
    else if (mode) sel = Sel(kSelX, kSelY, kSelZ, kSelOne);
    const DWORD out = IlRef(kRegTexCoord, n);
    const bool projected = (word & 0x80000) && g_->ulProjected;
    // Indexed by component count, these selections move the divisor into w: two components become
    // (x, y, 1, y), three become (x, y, z, z), and four stay as they are.
    static constexpr DWORD kProjected[5] = {0x5444, 0x5450, 0x1510, 0x2210, 0x3210};
    if (Has(FFK_TEX_TRANSFORM) && (word & 0x8000)) {
      if (!mode) {
        // A one follows the last component present, so the matrix row at that place acts as the
        // translation.
        if (dimension == 1) sel = Sel(kSelX, kSelOne, kSelZero, kSelZero);
        else if (dimension == 2) sel = Sel(kSelX, kSelY, kSelOne, kSelZero);
        else if (dimension == 3) sel = Sel(kSelX, kSelY, kSelZ, kSelOne);
      }
      for (DWORD c = 0; c < count && c < 4; ++c) {
        // Each stage has four matrix constants: component 1 of stage 2 uses C(177). A projected
        // result goes to a temporary first because its components must be rearranged before
        // output.
        Op(kOpDp4, 0, {projected ? g_->ulProj : out, ModeOfComponent(c)}, {{source, sel}, {C(168 + 4 * n + c)}});
      }
      if (projected) Op(kOpMov, 0, {out}, {{g_->ulProj, kProjected[count < 5 ? count : 4]}});
    } else {
      if (!mode) {
        if (count == 1) sel = Sel(kSelX, kSelZero, kSelZero, kSelOne);
        else if (count == 2) sel = Sel(kSelX, kSelY, kSelZero, kSelOne);
        else if (count == 3) sel = Sel(kSelX, kSelY, kSelZ, kSelOne);
      }
      if (projected) {
        sel = kProjected[count < 5 ? count : 4];
        // The divisor now sits in w, so w has to be written whatever the original count was.
        count = 4;
      }
      DWORD modes = 0;
      for (DWORD c = 0; c < 4; ++c) {
        if (g_->ulWriteAllTex || c < count) modes |= ModeOfComponent(c);
      }
      Op(kOpMov, 0, {out, modes}, {{source, sel}});
    }
  }
}

// Settles the colour sources and the fog destination, then runs the steps. Point size and fog come
// before lighting because they read distances from registers a light overwrites; colour and fog
// outputs come after it because lighting redirects their sources; coordinates come last and reuse
// the scratch registers.
BOOL Gen::Run() {
  g_->bPointSizeWritten = 0;
  fogOut_ = g_->ulFogToFogX ? IlRef(kRegFog, 0) : IlRef(kRegSecColor, 0);
  fogModes_ = g_->ulFogToFogX ? kModeX : kModeW;
  const DWORD src = Key(FFK_MATERIAL);
  // Missing vertex colours fall back to one for the first and zero for the second; which = 0 has
  // to be handled by the caller.
  auto colour = [&](DWORD which) {
    if (which == 1) return Present(UMF_COLOR0) ? Map(UM_COLOR0) : IL_REF_ONE;
    if (which == 2) return Present(UMF_COLOR1) ? Map(UM_COLOR1) : IL_REF_ZERO;
    return 0u;
  };
  if (Has(FFK_COLOR_VERTEX)) {
    for (DWORD m = 0; m < 4; ++m) {
      const DWORD field = (src >> (2 * m)) & 3;
      g_->aulMaterial[m] = field ? colour(field) : C(2 + m);
    }
  } else if (!Has(FFK_LIGHTING)) {
    g_->aulMaterial[1] = colour(1);
    g_->aulMaterial[2] = colour(2);
  } else {
    for (DWORD m = 0; m < 4; ++m) g_->aulMaterial[m] = C(2 + m);
  }
  // Without lighting the diffuse and specular sources are the colours, with their defaults.
  if (!Has(FFK_LIGHTING)) {
    g_->aulMaterial[0] = C(2);
    g_->aulMaterial[3] = C(5);
  }
  g_->ulFogInput = Present(UMF_FOG) ? Map(UM_FOG) : IL_REF_ZERO;
  Frame();
  if (!PassThrough()) {
    Position();
    PointSize();
    VertexFog();
    Lighting();
    ColourOutputs();
    FogInput();
    TexCoords();
  }
  w_.Instr(kOpEnd);
  w_.Finish();
  return w_.Failed() ? FALSE : TRUE;
}

DWORD ulTypeComponents(BYTE type) { return type < 18 ? kComponents[type] : 0; }

// Every input reads VERTEX 0 until an element names it.
void vIlInitUsageMap(DWORD* map) {
  // Gives unnamed usages a valid register to read; whether an optional usage is really present is
  // told by the flags word.
  for (DWORD i = 1; i < IL_USAGE_MAP_WORDS; ++i) map[i] = V(0);
  map[UM_FLAGS] = 0;
}

}  // namespace

void vIlMapDeclUsages(DWORD* perSet, DWORD* map, const void* declaration) {
  // A null declaration leaves the default map with no flags set. Sets that the declaration lacks
  // keep whatever perSet held before the call, so the caller must clear stale words.
  vIlInitUsageMap(map);
  const auto* d = static_cast<const VsDeclObject*>(declaration);
  if (!d) return;
  DWORD& flags = map[UM_FLAGS];
  for (DWORD e = 0; e < d->ulElementCount && e < VS_MAX_ELEMENTS; ++e) {
    const VsElement& el = d->aElements[e];
    const DWORD ref = V(e), index = el.bUsageIndex;
    switch (el.bUsage) {
      case VS_USAGE_POSITION:
      case VS_USAGE_POSITIONT:
        if (index == 0) map[UM_POSITION0] = ref;
        if (index == 1) {
          map[UM_POSITION1] = ref;
          flags |= UMF_POSITION1;
        }
        break;
      case VS_USAGE_BLENDWEIGHT: {
        map[UM_BLENDWEIGHT] = ref;
        const DWORD n = ulTypeComponents(el.bType);
        // Stores the component count less one in bits 8-9, the form Position reads back: three
        // weights are stored as 2.
        flags = (flags & ~0x300u) | (((n ? n - 1 : 0) & 3) << 8);
        break;
      }
      case VS_USAGE_BLENDINDICES:
        map[UM_BLENDINDICES] = ref;
        flags |= UMF_BLENDINDICES;
        break;
      case VS_USAGE_NORMAL:
        if (index == 0) {
          map[UM_NORMAL0] = ref;
          flags |= UMF_NORMAL0;
        } else if (index == 1) {
          map[UM_NORMAL1] = ref;
          flags |= UMF_NORMAL1;
        }
        break;
      case VS_USAGE_PSIZE:
        if (index == 0) {
          map[UM_PSIZE] = ref;
          flags |= UMF_PSIZE;
        }
        break;
      case VS_USAGE_TEXCOORD:
        if (index < 8) {
          map[UM_TEXCOORD0 + index] = ref;
          // Bit 11 marks the set as present and bits 8-10 give its component count, so a
          // two-component set contributes 0xA00.
          if (perSet) perSet[index] = (perSet[index] & ~0xF00u) | 0x800 | ((ulTypeComponents(el.bType) & 7) << 8);
        }
        break;
      case VS_USAGE_COLOR:
        if (index == 0) {
          map[UM_COLOR0] = ref;
          flags |= UMF_COLOR0;
        } else if (index == 1) {
          map[UM_COLOR1] = ref;
          flags |= UMF_COLOR1;
        }
        break;
      case VS_USAGE_FOG:
        if (index == 0) {
          map[UM_FOG] = ref;
          flags |= UMF_FOG;
        }
        break;
      default: break;
    }
  }
  if (!(d->ulFlags & (VSD_FLAG_PRETRANSFORMED | VSD_FLAG_AS_PRETRANSFORMED))) flags |= UMF_UNTRANSFORMED;
  if (d->ulFlags & VSD_FLAG_METHOD6) flags |= UMF_PER_STAGE;
}

namespace {

// The caller's declaration flags and the coordinate sets the declaration holds; every active stage marked.
void vIlFfKeyFromFlags(DWORD flags, DWORD* key, const DWORD* perSet) {
  if (flags & UMF_UNTRANSFORMED) key[0] |= FFK_TRANSFORM;
  if (flags & UMF_COLOR0) key[0] |= FFK_COLOR0;
  if (flags & UMF_COLOR1) key[0] |= FFK_COLOR1;
  if (flags & UMF_NORMAL0) key[0] |= FFK_NORMAL;
  if (flags & UMF_PER_STAGE) key[0] |= FFK_PER_STAGE;
  for (DWORD n = 0; n < 8; ++n) {
    key[FFK_TEXCOORD0 + n] = perSet ? perSet[n] & 0xF00 : 0;
    // Compares with the stage count in the key, which must therefore be stored before this
    // function runs.
    if (n < key[FFK_STAGES]) key[FFK_TEXCOORD0 + n] |= 0x80;
  }
}

void vIlFfKeyLighting(DWORD* key, const FfKeyState& s, DWORD flags) {
  // Stands before the lighting test because generated coordinates use the normal in unlit programs
  // too.
  if (s.ulNormalize == 1) key[0] |= FFK_NORMALIZE;
  if (s.ulLighting != 1) return;
  key[0] |= 0x402;
  key[FFK_FOG] &= ~0xF0u;
  if (s.ulSpecular) key[0] |= 0xD02;
  DWORD sources = 0;
  if (s.ulColorVertex) {
    key[0] |= FFK_COLOR_VERTEX;
    for (DWORD m = 0; m < 4; ++m) {
      const DWORD v = s.aulMaterialSource[m];
      // A vertex colour counts as source only if the declaration supplies it; otherwise field 0
      // falls back to the material constant. Diffuse from colour 0 and specular from colour 1 give
      // 0x24.
      const DWORD field = (v == 1 && (flags & UMF_COLOR0)) ? 1 : (v == 2 && (flags & UMF_COLOR1)) ? 2 : 0;
      sources |= field << (2 * m);
    }
  }
  key[FFK_MATERIAL] = sources;
  // Bits 0-1 are the ambient source and 6-7 the emissive one. Only when both are constants can the
  // starting colour be a single constant; the diffuse flag is nested because its alpha then
  // travels in that same constant.
  if (!(sources & 0x3) && !(sources & 0xC0)) {
    key[0] |= FFK_MATERIAL_AMBIENT;
    if (!(sources & 0xC)) key[0] |= FFK_MATERIAL_DIFFUSE;
  }
  bool any = false;
  for (DWORD k = 0; k < 8; ++k) {
    DWORD kind = 0;
    switch (s.aulLightKind[k]) {
      // Bits as Light reads them: 1 enabled, 2 positional, 4 spot, 8 attenuated, 32 no power step.
      // A point light is thus 11, a spot 15, or 47 when its falloff needs no power, and a
      // directional light 1.
      case 1: kind = 0xB; break;
      case 2: kind = s.abFalloffOne[k] ? 47 : 15; break;
      case 3: kind = 1; break;
      default: break;
    }
    key[FFK_LIGHT0 + k] = kind;
    any |= kind != 0;
  }
  if (any) {
    key[0] |= 0x24;
    if (s.ulLocalViewer == 1) key[0] |= 0xB4;
  }
}

void vIlFfKeyTexcoords(DWORD* key, const FfKeyState& s) {
  const bool transforms = key[0] & FFK_TRANSFORM;
  for (DWORD n = 0; n < s.ulActiveStages && n < 8; ++n) {
    DWORD& w = key[FFK_TEXCOORD0 + n];
    const DWORD index = s.aulCoordIndex[n];
    // Changes only stage bits, so bits 8-11 of this word still describe set n when a later stage
    // looks them up.
    w = (w & ~0xFu) | (index & 0xF);
    DWORD mode = 0;
    switch (index & 0xFFFF0000) {
      case 0x10000: mode = 1, key[0] |= 0x20; break;
      case 0x20000: mode = 2, key[0] |= 0x4; break;
      case 0x30000: mode = 3, key[0] |= 0x34; break;
      case 0x40000: mode = 4, key[0] |= 0x34; break;
      default: break;
    }
    if (mode) {
      w = (w & ~0x7000u) | (mode << 12);
      key[0] |= (s.ulLocalViewer == 1) ? 0x80080 : 0x80000;
    }
    const DWORD c = s.aulTransformCount[n];
    if (c) {
      key[0] |= FFK_TEX_TRANSFORM;
      w = (w & ~0x70u) | ((c & 7) << 4) | 0x8000;
    } else {
      const DWORD set = index & 0xF;
      const DWORD setWord = set < 8 ? key[FFK_TEXCOORD0 + set] : 0;
      // Without a transform the count is that of the set the stage reads, or 4 if the declaration
      // lacks it. A stage reading a two-component set gets 0x20.
      const DWORD dimension = (setWord & 0x800) ? (setWord >> 8) & 7 : 4;
      w = (w & ~0x8070u) | ((dimension & 7) << 4);
    }
    if ((transforms || s.ulSoftwareWord != 1) && s.aulProjected[n]) w |= 0x80000;
  }
}

// For vertices that arrive transformed: only projected stages are changed, and the coordinate
// index is not recorded. A missing transform count is taken as 3, which makes z the divisor.
void vIlFfKeyTexcoordsSimple(DWORD* key, const FfKeyState& s) {
  const bool transforms = key[0] & FFK_TRANSFORM;
  for (DWORD n = 0; n < s.ulActiveStages && n < 8; ++n) {
    DWORD& w = key[FFK_TEXCOORD0 + n];
    if ((transforms || s.ulSoftwareWord != 1) && s.aulProjected[n]) {
      w |= 0x80000;
      const DWORD c = s.aulTransformCount[n] ? s.aulTransformCount[n] : 3;
      w = (w & ~0x70u) | ((c & 7) << 4);
    }
  }
}

void vIlFfKeyFog(DWORD* key, const FfKeyState& s, DWORD flags) {
  // Table fog is computed elsewhere, so it rules out a fog factor from this program.
  if (!s.ulFogEnable || s.ulTableFog != 0) return;
  if (s.ulVertexFogMode) {
    key[0] |= 0x1804;
    if (s.ulRangeFog == 1) key[0] |= 0x3814;
    key[FFK_FOG] = (key[FFK_FOG] & ~0xFu) | (s.ulVertexFogMode & 0xF);
  } else if (flags & UMF_COLOR1) {
    key[0] |= FFK_SPECULAR_FOG;
  }
}

void vIlFfKeyBlend(DWORD* key, const FfKeyState& s) {
  // Drops the normal when neither lighting nor coordinate generation reads it, which spares its
  // transform. The test relies on flags set by the lighting and coordinate steps, so those must
  // have run.
  const bool keepNormal = ((key[0] & FFK_LIGHTING) && (key[0] & FFK_NORMAL)) || (key[0] & FFK_TEX_GEN);
  if (!keepNormal) key[0] &= ~FFK_NORMAL;
  DWORD count = 1;
  switch (s.ulVertexBlend) {
    case 255: key[0] |= 0x10004; break;
    case 256: key[0] |= s.ulIndexedBlend == 1 ? 0x2008000 : 0x2000000; break;
    case 1:
    case 2:
    case 3:
      key[0] |= 0x8004;
      // Since the last weight is implied, n weights blend n + 1 matrices. Position lowers this
      // again if the declaration holds too few weights.
      count = s.ulVertexBlend + 1;
      break;
    default: break;
  }
  if (s.ulIndexedBlend == 1 && (key[0] & (FFK_BLEND | FFK_ZERO_BLEND))) key[0] |= 0x20004;
  key[FFK_BLEND_COUNT] = count > 4 ? 4 : count;
}

}  // namespace

// Condenses state and declaration flags into the key that steers Gen. The key is cleared first,
// then the stage count is stored before the steps that depend on it. Vertices that arrive
// transformed skip lighting, vertex fog and blending.
void vIlFfBuildKey(DWORD flags, DWORD* key, const FfKeyState* state, const DWORD* perSet) {
  const FfKeyState& s = *state;
  std::memset(key, 0, IL_FF_KEY_WORDS * 4);
  key[FFK_STAGES] = s.ulActiveStages > 8 ? 8 : s.ulActiveStages;
  vIlFfKeyFromFlags(flags, key, perSet);
  if (s.ulPrimitiveKind == 11) key[0] |= FFK_POINT_LIST;
  if (s.ulPointScale == 1) key[0] |= 0x4014;
  if (flags & UMF_PSIZE) key[0] |= 0x1;
  if (key[0] & FFK_TRANSFORM) {
    vIlFfKeyLighting(key, s, flags);
    vIlFfKeyTexcoords(key, s);
    vIlFfKeyFog(key, s, flags);
    vIlFfKeyBlend(key, s);
  } else {
    if (s.ulFogEnable && (flags & UMF_COLOR1)) key[0] |= FFK_SPECULAR_FOG;
    if (key[0] & FFK_PER_STAGE) {
      vIlFfKeyTexcoords(key, s);
    } else {
      vIlFfKeyTexcoordsSimple(key, s);
    }
  }
}

// Must run before the generator. The first registers cannot be reassigned here alone: Position
// writes R(0) and R(1) by number and Lighting does the same with R(2) and R(3), while later steps
// reach some of them through these fields.
void vIlInitFixedVertexState(FfVertexGen* g) {
  g->ulOutput = kPos;
  g->ulP = R(0);
  g->ulN = R(1);
  g->ulDiffuse = R(2);
  g->ulSpecularAcc = R(3);
  g->ulL = R(4);
  g->ulA = R(5);
  g->ulE = R(6);
  g->ulT = R(7);
  g->ulW = R(8);
  g->aulLightTemp[0] = R(9);
  g->aulLightTemp[1] = R(10);
  g->aulLightTemp[2] = R(11);
  g->ulLit = R(12);
  g->ulProj = R(13);
  for (DWORD m = 0; m < 4; ++m) g->aulMaterial[m] = C(2 + m);
  g->ulFogInput = IL_REF_ZERO;
  g->ulCoordSource = 0;
}

// Expects the key and usage map to be filled in g, and changes g's material references as it runs.
// The declaration may be null, which leaves out the input declarations. FALSE means the writer
// failed and the tokens are not to be used.
BOOL vIlBuildFixedVertexShader(FfVertexGen* g, const void* declaration, IlTokenBuffer* buffer) {
  Gen gen(g, static_cast<const VsDeclObject*>(declaration), buffer);
  return gen.Run();
}
