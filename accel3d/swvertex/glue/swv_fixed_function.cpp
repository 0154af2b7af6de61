// Fixed-function vertex programs: selection by the 22-word state key through the program cache, and the
// constant steps that write transforms, material, lights, fog, point size, tweening and texture
// transforms into the engine's float constants, each under its own dirty bits.
#include "swvertex/swv_fixed_function.h"

#include <cmath>
#include <cstring>

#include "core/device_core.h"
#include "core/hash_cache.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "swvertex/swv_glue.h"

// The front end's render-state block (one word per kept state).
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {

// Bits of the SET_SoftVAPDbgDis setting: the first leaves the program cache uncreated, the second
// forces FFK_TWO_STEP into every key built here.
constexpr DWORD DBG_NO_FF_CACHE = 0x2, DBG_TWO_STEP = 0x40;
constexpr DWORD RS_FOGSTART = 36, RS_FOGEND = 37, RS_FOGDENSITY = 38, RS_AMBIENT = 139, RS_POINTSIZE = 154,
                RS_POINTSCALE_A = 158, RS_TWEENFACTOR = 170;
constexpr DWORD KEY_TEXGEN_FORMS = FFK_TEX_TRANSFORM | FFK_TEX_GEN;

SwvPipeline* Pipeline(const D3dContext* ctx) { return ctx ? static_cast<SwvPipeline*>(ctx->pSwvPipeline) : nullptr; }
// The context's transform-and-lighting bits as make-current gathers them into the pipeline.
DWORD& Dirty(SwvPipeline* p) { return p->aulDirty[0]; }

// Render states are kept as raw words, so a float state is read by copying its bits: 0x3F800000
// comes back as 1.0f, where a numeric cast would give 1065353216.
float RsFloat(const D3dContext* ctx, DWORD state) {
  const ULONG v = ulGetRenderState(ctx, state);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// One write of whole registers; a write past the constant file is refused there and ignored here.
void Write(SwvPipeline* p, DWORD ulFirst, DWORD ulCount, const float* pf) {
  // The request block lives in the engine and is reused by each write, so all four fields are set
  // again each time.
  SwvConstantWrite& w = p->pEngine->requests.constants;
  w.ulBank = 0;
  w.ulFirst = ulFirst;
  w.ulCount = ulCount;
  w.pvData = pf;
  dSwvWriteConstants(&w, &p->pEngine->execContext);
}
void Write4(SwvPipeline* p, DWORD ulReg, float x, float y, float z, float w) {
  const float v[4] = {x, y, z, w};
  Write(p, ulReg, 1, v);
}

// Products and inverses of the stored (transposed) 4x4 forms.
void Multiply(const float* a, const float* b, float* out) {
  // The product is gathered in a local array, so out may be the same matrix as a or b. In the
  // stored form row i holds the coefficients of output component i, so the right-hand factor acts
  // on a vector first: Multiply(Projection, View) views, then projects.
  float r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[4 * i + k] * b[4 * k + j];
      r[4 * i + j] = s;
    }
  std::memcpy(out, r, sizeof r);
}

// A singular matrix has no inverse; it gives zeros.
void Invert(const float* m, float* out) {
  // Builds the full table of cofactors, already transposed, and divides it by the determinant at
  // the end. Nothing is written to out before m has been read completely, so both may be the same
  // array.
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // The first row of m times the first column of the table gives the determinant. The test below
  // is for exact zero or NaN, so a nearly singular matrix is still divided and may give very large
  // values.
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0f || std::isnan(det)) {
    std::memset(out, 0, 16 * sizeof(float));
    return;
  }
  for (int i = 0; i < 16; ++i) out[i] = inv[i] / det;
}

// Direction and point through the view transform's stored form.
void ViewDirection(const float* v, const float* d, float* out) {
  // The fourth coefficient of each row, the translation, is left out, since moving the eye does
  // not turn a direction.
  for (int i = 0; i < 3; ++i) out[i] = v[4 * i] * d[0] + v[4 * i + 1] * d[1] + v[4 * i + 2] * d[2];
}
void ViewPoint(const float* v, const float* p, float* out) {
  // The point's w is taken as 1, so the translation is added whole. With an identity view whose
  // v[3] is 5, the point (1, 0, 0) gives x = 6, while the same values as a direction give x = 1.
  for (int i = 0; i < 4; ++i) out[i] = v[4 * i] * p[0] + v[4 * i + 1] * p[1] + v[4 * i + 2] * p[2] + v[4 * i + 3];
}
void Normalise3(float* v) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero vector is left as it is instead of being divided by zero; the half vector in vLighting
  // can come to exactly that.
  if (l > 0) v[0] /= l, v[1] /= l, v[2] /= l;
}

// A NaN attenuation keeps only its sign and top exponent bits: +-1.5845633e29.
float Attenuation(float f) {
  if (!std::isnan(f)) return f;
  DWORD b;
  std::memcpy(&b, &f, 4);
  // The usual quiet NaN 0x7FC00000 becomes 0x70000000: exponent field 224, less the bias of 127,
  // is 2^97, about 1.58e29.
  b &= 0xF0000000u;
  std::memcpy(&f, &b, 4);
  return f;
}

// Gives null for an empty slot, a missing table or an index the table does not hold; vLighting
// skips such a light and leaves its registers untouched.
const LightRecord* Light(const D3dContext* ctx, DWORD ulSlot) {
  const ULONG ulIndex = ctx->Lights.aulSlot[ulSlot];
  if (ulIndex == LIGHT_SLOT_EMPTY || !ctx->Lights.pTable) return nullptr;
  return static_cast<const LightRecord*>(pHashCacheFind(&ulIndex, ctx->Lights.pTable, ctx->pDevice));
}

// Relies on the key built by dSwvSelectProgram to know which lights run and where each colour
// comes from. Light vectors are taken to view space here, so they must be written again when the
// view changes, even if no light did.
void vLighting(D3dContext* ctx, SwvPipeline* p) {
  const DWORD* key = p->ff.gen.aulKey;
  const float* mat = reinterpret_cast<const float*>(ctx->aulMaterial);  // diffuse, ambient, specular, emissive, power
  const float *diffuse = mat, *ambient = mat + 4, *specular = mat + 8, *emissive = mat + 12, power = mat[16];
  // The ambient state is a packed ARGB colour. 0xFF804020 gives red 128/255, green 64/255, blue
  // 32/255 and alpha 1.
  const ULONG rsAmbient = ulGetRenderState(ctx, RS_AMBIENT);
  const float amb[4] = {((rsAmbient >> 16) & 0xFF) / 255.0f, ((rsAmbient >> 8) & 0xFF) / 255.0f,
                        (rsAmbient & 0xFF) / 255.0f, (rsAmbient >> 24) / 255.0f};
  // When the ambient material is constant, the global ambient term and the emissive colour are
  // folded into one register, with the diffuse alpha in w if diffuse is constant too. Otherwise
  // the bare ambient colour is written.
  if (key[FFK_FEATURES] & FFK_MATERIAL_AMBIENT)
    Write4(p, SWV_FFC_AMBIENT, amb[0] * ambient[0] + emissive[0], amb[1] * ambient[1] + emissive[1],
           amb[2] * ambient[2] + emissive[2], (key[FFK_FEATURES] & FFK_MATERIAL_DIFFUSE) ? diffuse[3] : 0.0f);
  else
    Write(p, SWV_FFC_AMBIENT, 1, amb);
  // The register order is ambient, diffuse, specular, emissive, while the material block starts
  // with diffuse.
  if (Dirty(p) & SWV_FFD_MATERIAL) {
    Write(p, SWV_FFC_MATERIAL, 1, ambient);
    Write(p, SWV_FFC_MATERIAL + 1, 1, diffuse);
    Write(p, SWV_FFC_MATERIAL + 2, 1, specular);
    Write(p, SWV_FFC_MATERIAL + 3, 1, emissive);
  }
  const float* view = ctx->Transform.View.e;
  const DWORD src = key[FFK_MATERIAL];
  for (DWORD j = 0; j < LIGHT_SLOTS; ++j) {
    const DWORD lk = key[FFK_LIGHT0 + j];
    if (!(lk & 1)) continue;
    // The record is changed despite the const lookup: it caches the computed spot values and
    // carries their dirty bit.
    auto* l = const_cast<LightRecord*>(Light(ctx, j));
    if (!l) continue;
    // Registers go by slot number, not by a running count of live lights, so a disabled light
    // leaves a gap and the later ones keep their places.
    const DWORD L = SWV_FFC_LIGHTS + SWV_FFC_LIGHT_REGS * j;
    float dir[3];
    ViewDirection(view, l->afDirection, dir);
    Normalise3(dir);
    // Bits 1 and 2 together mean a spot light, bit 1 without bit 2 a positional light, and bit 1
    // clear a directional one. Registers L + 3 and L + 4 change meaning with this: cone values and
    // axis for a spot, direction and half vector for a directional light.
    if ((lk & 6) == 6) {
      // The cosines are worked out again only after the light changed. The writes below are made
      // on every pass, because the axis also depends on the view.
      if (l->ulState & LIGHT_SPOT_DIRTY) {
        vSwvSpotValues(l->fTheta, l->fPhi, &l->afSpot[0], &l->afSpot[1]);
        l->afSpot[2] = 0;
        l->afSpot[3] = l->fFalloff;
      }
      Write4(p, L + 3, l->afSpot[0], l->afSpot[1], 0.0f, l->fFalloff);
      Write4(p, L + 4, -dir[0], -dir[1], -dir[2], 0.0f);
    }
    if (lk & 2) {
      float pos[4];
      ViewPoint(view, l->afPosition, pos);
      Write(p, L + 5, 1, pos);
      // The range goes out squared: a range of 10 is written as 100.
      Write4(p, L + 6, Attenuation(l->afAttenuation[0]), Attenuation(l->afAttenuation[1]),
             Attenuation(l->afAttenuation[2]), l->fRange * l->fRange);
    } else {
      Write4(p, L + 3, -dir[0], -dir[1], -dir[2], 0.0f);
      // Without a local viewer the eye direction is the constant (0, 0, -1), so the half vector is
      // the same for every vertex and can be computed once here. A direction of (0, 0, 1) gives
      // (0, 0, -2), normalised to (0, 0, -1).
      if (!(key[FFK_FEATURES] & FFK_LOCAL_VIEWER)) {
        float h[3] = {-dir[0], -dir[1], -dir[2] - 1.0f};
        Normalise3(h);
        Write4(p, L + 4, h[0], h[1], h[2], 0.0f);
      }
    }
    // Each two-bit field of src gives a colour's source: 0x3 ambient, 0xC diffuse, 0x30 specular.
    // A zero field means the material constant, so light and material are multiplied here;
    // otherwise the light's own colour goes out unmultiplied. The specular register carries the
    // power in w either way.
    if (src & 0xC) Write(p, L + 1, 1, l->afDiffuse);
    else Write4(p, L + 1, l->afDiffuse[0] * diffuse[0], l->afDiffuse[1] * diffuse[1], l->afDiffuse[2] * diffuse[2], diffuse[3]);
    if (src & 0x30) Write4(p, L + 2, l->afSpecular[0], l->afSpecular[1], l->afSpecular[2], power);
    else
      Write4(p, L + 2, l->afSpecular[0] * specular[0], l->afSpecular[1] * specular[1], l->afSpecular[2] * specular[2],
             power);
    if (src & 0x3) Write(p, L, 1, l->afAmbient);
    else Write4(p, L, l->afAmbient[0] * ambient[0], l->afAmbient[1] * ambient[1], l->afAmbient[2] * ambient[2], power);
    l->ulState &= ~LIGHT_SPOT_DIRTY;
  }
}

// Works in two stages. The context's matrix bits are first turned into second-level bits and
// cleared; registers are then written as the current program needs them. A second-level bit stays
// set until its write happens, so a program selected later still gets the change.
void vMatrices(D3dContext* ctx, SwvPipeline* p) {
  SwvFfState& ff = p->ff;
  const DWORD* key = ff.gen.aulKey;
  const D3dTransformState& t = ctx->Transform;
  if (Dirty(p) & SWV_FFD_MATRICES) {
    if (Dirty(p) & SWV_FFD_PROJECTION) ff.ulSecondDirty |= SWV_FF2_PROJECTION;
    // Every world-view product contains the view, so a new view makes all of them stale.
    if (Dirty(p) & SWV_FFD_VIEW) ff.aulBlendDirty[0] = ff.aulBlendDirty[1] = ~0u;
    if (Dirty(p) & (SWV_FFD_PROJECTION | SWV_FFD_VIEW)) {
      Multiply(t.Projection.e, t.View.e, ff.viewProjection.e);
      Invert(ff.viewProjection.e, ff.inverseViewProjection.e);
    }
    ff.ulSecondDirty |= SWV_FF2_WVP | SWV_FF2_BLEND;
    Dirty(p) &= ~SWV_FFD_MATRICES;
  }
  // Blended, tweened and indexed programs do not get the combined matrix. Their SWV_FF2_WVP bit is
  // kept for the next plain program.
  if (!(key[FFK_FEATURES] & (FFK_BLEND | FFK_TWEEN | FFK_INDEXED)) && (ff.ulSecondDirty & SWV_FF2_WVP)) {
    float m[16];
    Multiply(ff.viewProjection.e, t.aWorld[0].e, m);
    Write(p, SWV_FFC_WVP, 4, m);
    ff.ulSecondDirty &= ~SWV_FF2_WVP;
  }
  // A set SWV_FF2_BLEND is enough to enter, so any matrix change refreshes these registers even
  // when the key asks for none of the listed features.
  if ((key[FFK_FEATURES] & (FFK_EYE_POSITION | 0x8 | FFK_EYE_NORMAL | FFK_TWO_STEP)) || (ff.ulSecondDirty & SWV_FF2_BLEND)) {
    if (ff.ulSecondDirty & SWV_FF2_PROJECTION) {
      Write(p, SWV_FFC_PROJECTION, 4, t.Projection.e);
      ff.ulSecondDirty &= ~SWV_FF2_PROJECTION;
    }
    const bool bNormals = (key[FFK_FEATURES] & FFK_NORMAL) != 0;
    // Indexed blending may reach any matrix, so as many as fit are loaded; otherwise the key's
    // blend count decides. Normals need a second four-register matrix for each one, which halves
    // the limit: 19 * 8 and 38 * 4 are both 152 registers.
    DWORD n = (key[FFK_FEATURES] & FFK_INDEXED) ? (bNormals ? 19 : 38) : key[FFK_BLEND_COUNT];
    if (n > (bNormals ? 19u : 38u)) n = bNormals ? 19 : 38;  // the registers up to c167 hold no more
    for (DWORD i = 0; i < n && i < D3D_WORLD_MATRICES; ++i) {
      // One dirty bit per world matrix, 32 to a word: matrix 37 is bit 5 of word 1. With normals
      // the bit is not consulted, and all n pairs are written.
      DWORD& mask = ff.aulBlendDirty[i / 32];
      if (!bNormals && !(mask & (1u << (i % 32)))) continue;
      float m[16];
      Multiply(t.View.e, t.aWorld[i].e, m);
      Write(p, SWV_FFC_BLEND + 4 * i, 4, m);
      if (bNormals) {
        float inv[16];
        // Normals need the inverse of the world-view matrix. It is written as Invert leaves it,
        // without a transpose, and a singular matrix yields zeros.
        Invert(m, inv);
        Write(p, SWV_FFC_NORMAL + 4 * i, 4, inv);
      }
      mask &= ~(1u << (i % 32));
    }
    ff.ulSecondDirty &= ~SWV_FF2_BLEND;
  }
}

void vTextures(D3dContext* ctx, SwvPipeline* p) {
  SwvFfState& ff = p->ff;
  // The stage count is held to 8 and then masks the dirty bits: 2 stages give the mask 0x3. Stages
  // beyond the count keep their bits in ulTextureDirty until a program uses them.
  const DWORD n = ff.gen.aulKey[FFK_STAGES] < 8 ? ff.gen.aulKey[FFK_STAGES] : 8;
  const DWORD wanted = n ? ff.ulTextureDirty & ((1u << n) - 1) : 0;
  if (!(ff.gen.aulKey[FFK_FEATURES] & FFK_TEX_TRANSFORM) || !wanted) return;
  for (DWORD i = 0; i < n; ++i) {
    if (!(wanted & (1u << i))) continue;
    const float* s = ctx->Transform.afTexture[i];
    float m[16];
    // Texture matrices are kept untransposed, unlike the view, world and projection forms, so rows
    // and columns are swapped before the write.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[4 * r + c] = s[4 * c + r];
    Write(p, SWV_FFC_TEXTURE + 4 * i, 4, m);
    ff.ulTextureDirty &= ~(1u << i);
  }
  Dirty(p) &= ~SWV_FFD_TEXTURE;
}

void vReleaseFf(D3dContext* ctx, SwvProgramLink* link) { lSwvFfProgramEvict(link, ctx); }

// The cache's destroy callback: the context is its user data.
void vProgramEvict(PVOID, PVOID pvContext, PVOID pvValue) {
  lSwvFfProgramEvict(static_cast<SwvProgramLink*>(pvValue), static_cast<D3dContext*>(pvContext));
}

}  // namespace

// Used both by the cache when it drops an entry and directly for programs outside it. The output
// declaration is freed first, because the link may be gone once its reference is released.
LONG lSwvFfProgramEvict(SwvProgramLink* link, D3dContext* ctx) {
  if (!link) return 0;
  vSwvFreeOutputDecl(static_cast<VsDeclObject*>(link->pOutputDecl), ctx);
  link->pOutputDecl = nullptr;
  return static_cast<LONG>(dSwvReleaseProgramLink(link));
}

// Finds the line that maps the cosine of the angle from the axis to a cone factor: 1 at theta / 2
// and 0 at phi / 2. For cones of 60 and 120 degrees, passed in radians, the cosines are 0.866 and
// 0.5, giving a scale of about 2.732 and a bias of about -1.366.
void vSwvSpotValues(float theta, float phi, float* pfScale, float* pfBias) {
  const float eps = 1.7453294e-5f, piMinusEps = 3.1415753f;
  if (phi < theta) phi = theta;
  // Nearly equal cones would divide by almost nothing. A closed cone gives a factor of 0
  // everywhere, a fully open one gives 1 everywhere, and anything between has phi widened by eps
  // to leave a steep edge.
  if (phi - theta < eps) {
    if (phi <= eps) {
      *pfScale = *pfBias = 0.0f;
      return;
    }
    if (phi >= piMinusEps) {
      *pfScale = 0.0f;
      *pfBias = 1.0f;
      return;
    }
    phi += eps;
  }
  const float scale = 1.0f / (std::cos(theta / 2) - std::cos(phi / 2));
  *pfScale = scale;
  *pfBias = -std::cos(phi / 2) * scale;
}

DWORD dSwvInitFixedFunctionCache(D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p || !p->pEngine) return SWV_ERR_MISSING;
  // With the debug bit set pvCache stays null, and dSwvSelectProgram then holds a single program
  // in pCurrent.
  if (!(ulSettingOf(ctx->pDevice, SET_SoftVAPDbgDis) & DBG_NO_FF_CACHE)) {
    // The context is handed over as user data because vProgramEvict needs it to free a program's
    // output declaration.
    HashCacheCreate c{HASH_CACHE_LIMITED, HASH_KIND_JENKINS, IL_FF_KEY_WORDS, 2048, 0, 11, vProgramEvict, ctx};
    p->ff.pvCache = pHashCacheCreate(&c, ctx->pDevice);
    if (!p->ff.pvCache) return SWV_ERR_NOMEMORY;
  }
  vIlInitFixedVertexState(&p->ff.gen);
  Write4(p, SWV_FFC_CONSTANTS, 0.5f, 0.0f, 2.0f, 4.0f);
  return SWV_OK;
}

void vSwvReleaseFixedFunction(D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p) return;
  // Programs belong either to the cache, whose destroy callback releases them, or to pCurrent when
  // there is no cache. Releasing pCurrent beside a cache would drop a reference twice.
  if (p->ff.pvCache) {
    vHashCacheDestroy(static_cast<HashCache*>(p->ff.pvCache), ctx->pDevice);
    p->ff.pvCache = nullptr;
  } else if (p->ff.pCurrent) {
    vReleaseFf(ctx, p->ff.pCurrent);
  }
  p->ff.pCurrent = nullptr;
}

// Hands out a program that stays owned by the cache or by pCurrent; the caller gets no reference
// of its own. It also leaves the key and usage map in ff.gen, which dSwvUpdateConstants reads, so
// selection comes first.
DWORD dSwvSelectProgram(D3dContext* ctx, SwvProgramLink** ppProgram) {
  SwvPipeline* p = Pipeline(ctx);
  if (!ppProgram) return SWV_ERR_MISSING;
  if (!p || !p->pEngine) return SWV_ERR_MISSING;
  SwvFfState& ff = p->ff;
  // pCurrent is set below only when there is no cache, so with a cache the key is rebuilt and
  // looked up on each call.
  if (!(Dirty(p) & SWV_FFD_SELECT) && ff.pCurrent) {
    *ppProgram = ff.pCurrent;
    return SWV_OK;
  }
  if (!ff.pDeclaration || !ff.pDeclLink) return SWV_ERR_INVALID;
  DWORD* key = ff.gen.aulKey;
  vIlBuildFixedVertexKey(ff.pDeclLink->aulUsageMap[UM_FLAGS], key, ctx, ff.pDeclaration->aulPerSet);
  // The two-step flag and the declaration's serial are put in after the key is built and before
  // the lookup, so programs that differ in either get separate cache entries.
  if (ulSettingOf(ctx->pDevice, SET_SoftVAPDbgDis) & DBG_TWO_STEP) key[FFK_FEATURES] |= FFK_TWO_STEP;
  key[1] = ff.pDeclLink->ulSerial;
  std::memcpy(ff.gen.aulUsageMap, ff.pDeclLink->aulUsageMap, sizeof ff.gen.aulUsageMap);
  ff.gen.pDeclaration = ff.pDeclaration;

  auto* cache = static_cast<HashCache*>(ff.pvCache);
  if (!cache) {
    // The old program is released before its successor is built, and pCurrent is cleared at once
    // so that a failed build cannot leave it pointing at a released link.
    vReleaseFf(ctx, ff.pCurrent);
    ff.pCurrent = nullptr;
  } else if (auto* hit = static_cast<SwvProgramLink*>(pHashCacheFind(key, cache, ctx->pDevice))) {
    *ppProgram = hit;
    return SWV_OK;
  }
  p->ilBuffer.cUsed = 0;
  if (!vIlBuildFixedVertexShader(&ff.gen, ff.pDeclaration, &p->ilBuffer)) return SWV_ERR_NOMEMORY;
  SwvProgramLink* link = nullptr;
  // The buffer counts 32-bit words while the builder takes bytes, hence the factor of 4.
  if (DWORD s = dSwvBuildProgram(p->ilBuffer.pBegin, p->ilBuffer.cUsed * 4, p->pEngine, p, &link, 1)) return s;
  link->ulStreamMask = ~0u;  // every stream input counts as used
  link->ulUsedPairs = 0;
  if (DWORD s = dSwvBuildVertexFetch(ctx, link, 0, (key[FFK_FEATURES] & KEY_TEXGEN_FORMS) ? 0x1800000 : 0x1000000)) {
    vReleaseFf(ctx, link);
    return s;
  }
  // Until the insert succeeds the link belongs to this function, so each failure after the build
  // must release it.
  if (cache && dHashCacheInsert(ctx->pDevice, cache, link, key) != 0) {
    vReleaseFf(ctx, link);
    return SWV_ERR_NOMEMORY;
  }
  if (!cache) ff.pCurrent = link;
  *ppProgram = link;
  return SWV_OK;
}

// Each group is written only if its dirty bit is set and the current program uses it. A bit whose
// group is unused stays set, so a later program that needs those constants still gets them.
DWORD dSwvUpdateConstants(D3dContext* ctx) {
  SwvPipeline* p = Pipeline(ctx);
  if (!p || !p->pEngine) return SWV_ERR_MISSING;
  SwvFfState& ff = p->ff;
  const DWORD* key = ff.gen.aulKey;
  const DWORD fl = key[FFK_FEATURES];
  if ((fl & FFK_TWEEN) && (Dirty(p) & SWV_FFD_TWEEN)) {
    const float t = RsFloat(ctx, RS_TWEENFACTOR);
    // The two weights add up to 1: a factor of 0.25 gives 0.75 and 0.25.
    Write4(p, SWV_FFC_TWEEN, 1.0f - t, t, 0.0f, 0.0f);
    Dirty(p) &= ~SWV_FFD_TWEEN;
  }
  if ((fl & FFK_LIGHTING) && (Dirty(p) & SWV_FFD_LIGHTING_ANY)) {
    vLighting(ctx, p);
    Dirty(p) &= ~SWV_FFD_LIGHTING_CLEAR;
  }
  if ((fl & FFK_VERTEX_FOG) && (Dirty(p) & SWV_FFD_FOG)) {
    const float s = RsFloat(ctx, RS_FOGSTART), e = RsFloat(ctx, RS_FOGEND), d = RsFloat(ctx, RS_FOGDENSITY);
    // The first two values give linear fog as x + y * distance. Start 10 and end 50 give 1.25 and
    // -0.025, so the factor at distance 30 is 0.5. Equal start and end would divide by zero and
    // get zeros instead. The last two values serve the exponential forms.
    if (e == s) Write4(p, SWV_FFC_FOG, 0.0f, 0.0f, -d, -d * d);
    else Write4(p, SWV_FFC_FOG, e / (e - s), -1.0f / (e - s), -d, -d * d);
    Dirty(p) &= ~SWV_FFD_FOG;
  }
  if ((Dirty(p) & SWV_FFD_POINT_SIZE) && (fl & FFK_POINT_SCALE)) {
    const float h = static_cast<float>(ctx->Viewport.ulHeight);
    // A size that comes with each vertex cannot be folded in, so w holds just the viewport height.
    // Otherwise it holds height times the size state: 600 and 2 give 1200.
    const bool bPerVertex = (ff.gen.aulUsageMap[UM_FLAGS] & UMF_PSIZE) != 0;
    Write4(p, SWV_FFC_POINT, RsFloat(ctx, RS_POINTSCALE_A), RsFloat(ctx, RS_POINTSCALE_A + 1),
           RsFloat(ctx, RS_POINTSCALE_A + 2), bPerVertex ? h : h * RsFloat(ctx, RS_POINTSIZE));
    Dirty(p) &= ~SWV_FFD_POINT_SIZE;
  }
  // These two are called on every update because they test their own dirty bits, including those
  // left over from earlier programs.
  vMatrices(ctx, p);
  vTextures(ctx, p);
  return SWV_OK;
}
