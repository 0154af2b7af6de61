// Fixed-function vertex programs: the per-context cache keyed on the program key, the programs built
// on a miss, the keys each declaration generated, the constants the programs read, and the small
// float routines the constant upload and the software vertex engine share.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cmdbuf.h"
#include "core/hash_cache.h"
#include "core/numeric.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "d3d_shader_scan.h"

namespace {

// Finds or builds the vertex program that stands in for the fixed-function state, and keeps the
// constant registers it reads up to date. pFfVertexProgramGet condenses the context's state into
// the key in Gen.aulKey, looks it up, and on a miss has pFfVertexProgramBuild generate, copy and
// register a program. vFfConstantsUpdate reads that same key to decide which registers matter, so
// it has to run after the key for the draw is in place. It works from dirty bits, writes through
// vPut, and leaves the touched ranges in aRanges. Cache, pool, constants and key all live in the
// context's FfCacheState.
constexpr ULONG kCacheLimit = 4096;
constexpr ULONG kDirtyAGet = 0x161180BB;
constexpr ULONG kDirtyBPixelShader = 0x40000;
constexpr ULONG kRangeFull = FF_CONST_REGISTERS;

// One entry of a declaration's pFfKeys list. It holds a full copy of the key, not a program
// pointer, so the program is always looked up again in the cache.
struct KeyNode {
  KeyNode* pNext;
  ULONG aulKey[IL_FF_KEY_WORDS];
};

FfCacheState* pFf(D3dContext* ctx) { return ctx->Ff.pState; }

// Copies the bits instead of casting the pointer, which would break the aliasing rules. Float
// render states are stored as raw bits and read this way through flRs.
FLOAT flBits(ULONG bits) {
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}
ULONG ulBits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
FLOAT flRs(const D3dContext* ctx, ULONG state) { return flBits(ulGetRenderState(ctx, state)); }

using PFN_PROGRAM_OP = HRESULT(APIENTRY*)(D3dContext* context, VsObject* program);

// Releases a program from any state after its token copy was made, including a failed creation.
// The fence wait comes first so that nothing is freed while the program is still in use; the
// tokens go after the layer's destroy call, which still receives the object.
void vFfProgramDestroy(FfProgram* program, D3dContext* ctx) {
  if ((program->Base.ulFlags & VS_FLAG_BUSY) && program->Base.ulFence) {
    ulFenceWait(program->Base.ulFence, ctx->pDevice, 1, 2);
  }
  if (ctx->Vs.pCurrentProgram == program) ctx->Vs.pCurrentProgram = nullptr;
  if (auto destroy = pfnHwlSlot<PFN_PROGRAM_OP>(ctx->pDevice, HWL_SLOT_VERTEX_SHADER_DESTROY)) destroy(ctx, &program->Base);
  if (program->Base.pulTokens) EngFreeMem(program->Base.pulTokens);
  pPoolFree(&pFf(ctx)->Programs, program);
}

// Cache callback: user is the context given to the cache at creation, value the program. It
// reaches the pool through ctx->Ff.pState, which must therefore still be set.
void vFfProgramCacheEvict(PVOID, PVOID user, PVOID value) {
  vFfProgramDestroy(static_cast<FfProgram*>(value), static_cast<D3dContext*>(user));
}

// Writes registers [start, start + count) of the constant array and records the range.
void vPut(D3dContext* ctx, ULONG reg, const FLOAT* values, ULONG registers = 1) {
  FfCacheState* f = pFf(ctx);
  // A write that does not fit entirely is dropped without a report, leaving both the array and the
  // range list alone.
  if (reg >= FF_CONST_REGISTERS || reg + registers > FF_CONST_REGISTERS) return;
  std::memcpy(f->pafConstants[reg], values, registers * 16);
  vFfConstRangeAdd(ctx, reg, registers, kRangeFull);
}
void vPut4(D3dContext* ctx, ULONG reg, FLOAT x, FLOAT y, FLOAT z, FLOAT w) {
  const FLOAT v[4] = {x, y, z, w};
  vPut(ctx, reg, v);
}

// Uses only the 3 x 3 part, so the translation in the fourth element of each row has no effect.
// out is written while v is still being read, so the two must not overlap, and out[3] is left
// untouched.
void vTransformDirection(const Matrix4* m, FLOAT* out, const FLOAT* v) {
  for (ULONG i = 0; i < 3; ++i) out[i] = m->e[4 * i] * v[0] + m->e[4 * i + 1] * v[1] + m->e[4 * i + 2] * v[2];
}

// Computes scale and offset so that cos(angle) * scale + offset is 0 at the outer cone phi and 1
// at the inner cone theta. With theta = 0 and cos(phi / 2) = 0.5 the result is scale 2 and offset
// -1.
void vSpotConstants(LightRecord* light) {
  constexpr FLOAT kEpsilon = 1.7453294e-5f;
  const FLOAT theta = light->fTheta;
  FLOAT phi = std::max(light->fPhi, theta);
  FLOAT scale = 0.0f, offset = 0.0f;
  bool general = true;
  // Nearly equal cones would divide by almost nothing. A vanishing cone gets the constant 0, a
  // cone open to about pi the constant 1, and in between phi is widened by kEpsilon to hold the
  // two angles apart.
  if (phi - theta < kEpsilon) {
    if (phi <= kEpsilon) {
      scale = offset = 0.0f;
      general = false;
    } else if (phi >= 3.1415753f) {
      scale = 0.0f;
      offset = 1.0f;
      general = false;
    } else {
      phi += kEpsilon;
    }
  }
  if (general) {
    const FLOAT c = std::cos(phi / 2);
    scale = 1.0f / (std::cos(theta / 2) - c);
    offset = -scale * c;
  }
  light->afSpot[0] = scale;
  light->afSpot[1] = offset;
  light->afSpot[2] = 0.0f;
  light->afSpot[3] = light->fFalloff;
}

// Fills registers 1 to 5 with global and material colours and seven registers from 200 + 7 * k for
// each enabled light. Offsets 0 to 2 are ambient, diffuse and specular; the meaning of 3 to 6
// depends on the light type. Light 7 ends at register 255.
void vFfConstLights(D3dContext* ctx, const ULONG* key) {
  const FLOAT* mat = reinterpret_cast<const FLOAT*>(ctx->aulMaterial);  // diffuse, ambient, specular, emissive, power
  const FLOAT* diffuse = mat, *ambient = mat + 4, *specular = mat + 8, *emissive = mat + 12;
  FLOAT global[4];
  vColorToFloat4(ulGetRenderState(ctx, 139), global);
  // With this key bit the ambient and emissive terms are folded into register 1 here; otherwise it
  // receives the global colour unmultiplied.
  if (key[0] & FFK_MATERIAL_AMBIENT) {
    vPut4(ctx, 1, global[0] * ambient[0] + emissive[0], global[1] * ambient[1] + emissive[1],
          global[2] * ambient[2] + emissive[2], (key[0] & FFK_MATERIAL_DIFFUSE) ? diffuse[3] : 0.0f);
  } else {
    vPut(ctx, 1, global);
  }
  if (ctx->ulDirtyA & DIRTY_A_MATERIAL) {
    vPut(ctx, 2, ambient);
    vPut(ctx, 3, diffuse);
    vPut(ctx, 4, specular);
    vPut(ctx, 5, emissive);
  }
  const ULONG sources = key[FFK_MATERIAL];
  const bool vertexAmbient = sources & 0x3, vertexDiffuse = sources & 0xC, vertexSpecular = sources & 0x30;
  const Matrix4* view = &ctx->Transform.View;
  for (ULONG k = 0; k < 8; ++k) {
    if (!(key[FFK_LIGHT0 + k] & 1)) continue;
    // The cast is needed because the spot constants are cached in the light record and its dirty
    // bit is cleared below.
    auto* light = const_cast<LightRecord*>(pLightForSlot(ctx, k));
    if (!light) continue;
    const ULONG l = 200 + 7 * k;
    FLOAT dir[4] = {}, eyeDir[4] = {};
    vTransformDirection(view, eyeDir, light->afDirection);
    vVec3Normalize(eyeDir);
    // Lighting works in view space with the vector pointing towards the light, hence the view
    // transform and the negation.
    for (ULONG i = 0; i < 3; ++i) dir[i] = -eyeDir[i];
    if (light->ulType != LIGHT_TYPE_DIRECTIONAL) {
      if (light->ulType == LIGHT_TYPE_SPOT) {
        if (light->ulState & LIGHT_SPOT_DIRTY) {
          vSpotConstants(light);
          light->ulState &= ~LIGHT_SPOT_DIRTY;
        }
        vPut(ctx, l + 3, light->afSpot);
        vPut(ctx, l + 4, dir);
      }
      FLOAT position[4];
      vMatTransformPoint(view, position, light->afPosition);
      vPut(ctx, l + 5, position);
      vPut4(ctx, l + 6, light->afAttenuation[0], light->afAttenuation[1], light->afAttenuation[2],
            light->fRange * light->fRange);
    } else {
      vPut(ctx, l + 3, dir);
      // Without a local viewer the eye direction is the constant (0, 0, -1), so a directional
      // light has one half vector for all vertices and it can be computed once here.
      if (!(key[0] & FFK_LOCAL_VIEWER)) {
        FLOAT half[4] = {dir[0], dir[1], dir[2] - 1.0f, 0.0f};
        vVec3Normalize(half);
        half[3] = 0.0f;
        vPut(ctx, l + 4, half);
      }
    }
    // Light colours are multiplied by the material in advance, except where the colour comes from
    // the vertex and is not known yet.
    FLOAT d[4], s[4], a[4];
    for (ULONG i = 0; i < 4; ++i) {
      d[i] = vertexDiffuse ? light->afDiffuse[i] : light->afDiffuse[i] * diffuse[i];
      s[i] = vertexSpecular ? light->afSpecular[i] : light->afSpecular[i] * specular[i];
      a[i] = vertexAmbient ? light->afAmbient[i] : light->afAmbient[i] * ambient[i];
    }
    // The fourth specular component carries the material's power in place of an alpha.
    s[3] = mat[16];
    vPut(ctx, l + 0, a);
    vPut(ctx, l + 1, d);
    vPut(ctx, l + 2, s);
  }
  // Bit 0x200 also triggers this function but stays set, because vFfConstMatrices still has to see
  // it and clears it with 0x3600.
  ctx->ulDirtyA &= ~0x4029u;
}

void vFfConstMatrices(D3dContext* ctx, const ULONG* key) {
  D3dTransformState& t = ctx->Transform;
  // These programs take one combined world-view-projection matrix in registers 8 to 11, built from
  // world matrix 0 alone.
  if (!(key[0] & 0x20038000)) {
    Matrix4 wv, wvp;
    dMatrixMultiply(&t.aWorld[0], &wv, &t.View);
    dMatrixMultiply(&wv, &wvp, &t.Projection);
    vPut(ctx, 8, wvp.e, 4);
  }
  if (key[0] & 0x2000002C) {
    if (ctx->ulDirtyA & DIRTY_A_PROJECTION) vPut(ctx, 12, t.Projection.e, 4);
    const bool indexed = key[0] & FFK_INDEXED;
    // The limits follow from the register layout: 38 world-view matrices from 16 end at 167, just
    // below the texture matrices at 168. With normals, 19 matrices end at 91 and their 19 inverses
    // fill 92 to 167.
    const ULONG n = indexed ? ((key[0] & FFK_NORMAL) ? 19 : 38) : key[FFK_BLEND_COUNT];
    const bool viewChanged = ctx->ulDirtyA & DIRTY_A_VIEW;
    for (ULONG i = 0; i < n && i < D3D_WORLD_MATRICES; ++i) {
      ULONG& mask = t.aulWorldDirtyMask[i / 32];
      // A world-view product is stale if either factor changed, so a new view recomputes all n
      // matrices and otherwise only those marked in the mask are redone.
      if (!viewChanged && !(mask >> (i % 32) & 1)) continue;
      Matrix4 wv;
      dMatrixMultiply(&t.aWorld[i], &wv, &t.View);
      vPut(ctx, 16 + 4 * i, wv.e, 4);
      if (key[0] & FFK_NORMAL) {
        Matrix4 inverse;
        dMatrixInverse(&inverse, &wv);
        vPut(ctx, 92 + 4 * i, inverse.e, 4);
      }
      mask &= ~(1u << (i % 32));
    }
  }
  ctx->ulDirtyA &= ~0x3600u;
}

}  // namespace

// ---- float routines ----

FLOAT flFastSqrt(FLOAT x) {
  // The integer subtraction gives a first guess y for 1 / sqrt(x), and the last line folds two
  // Newton steps into one expression. With an exact guess e = 1 and d = 2, so the correction is 2
  // * (12 - 4) / 16 = 1. Multiplying by x turns the inverse root into the root. Zero and negative
  // input give 0.
  if (x <= 0.0f) return 0.0f;
  if (x == 1.0f) return 1.0f;
  const FLOAT y = flBits(0x5F375A00 - ulBits(x) / 2);
  const FLOAT e = x * y * y, d = 3.0f - e;
  return x * y * d * (12.0f - e * d * d) * 0.0625f;
}

// Refines 1 / sqrt(x) as flFastSqrt does and squares it to get 1 / x. It serves positive input
// only: zero and negative values return 0, not infinity.
FLOAT flFastRecip(FLOAT x) {
  if (x <= 0.0f) return 0.0f;
  if (x == 1.0f) return 1.0f;
  const FLOAT y = flBits(0x5F375A00 - ulBits(x) / 2);
  const FLOAT e = x * y * y, d = 3.0f - e;
  const FLOAT r = y * d * (12.0f - e * d * d) * 0.0625f;
  return r * r;
}

void vVec3Normalize(FLOAT* v) {
  const FLOAT length = flFastSqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero vector stays zero, since zero times the largest float is still zero.
  const FLOAT scale = length > 0.0f ? flFastRecip(length) : 3.4028235e38f;
  for (ULONG i = 0; i < 3; ++i) v[i] *= scale;
}

// Treats v as a point with w = 1, so the fourth element of each row is added as translation. The
// temporary allows out and v to be the same array.
void vMatTransformPoint(const Matrix4* m, FLOAT* out, const FLOAT* v) {
  FLOAT r[4];
  for (ULONG i = 0; i < 4; ++i) r[i] = m->e[4 * i] * v[0] + m->e[4 * i + 1] * v[1] + m->e[4 * i + 2] * v[2] + m->e[4 * i + 3];
  std::memcpy(out, r, sizeof(r));
}

// ---- the key from the context ----

void vIlBuildFixedVertexKey(DWORD flags, DWORD* key, const void* context, const DWORD* perSet) {
  auto* ctx = const_cast<D3dContext*>(static_cast<const D3dContext*>(context));
  vTssCountStages(ctx);
  FfKeyState s{};
  s.ulFogEnable = ulGetRenderState(ctx, 28);
  s.ulSpecular = ulGetRenderState(ctx, 29);
  s.ulTableFog = ulGetRenderState(ctx, 35);
  s.ulRangeFog = ulGetRenderState(ctx, 48);
  s.ulLighting = ulGetRenderState(ctx, 137);
  s.ulVertexFogMode = ulGetRenderState(ctx, 140);
  s.ulColorVertex = ulGetRenderState(ctx, 141);
  s.ulLocalViewer = ulGetRenderState(ctx, 142);
  s.ulNormalize = ulGetRenderState(ctx, 143);
  // The slots do not follow the state numbers: 147 comes first, ahead of 145 and 146, so this
  // cannot become a loop over ascending states.
  s.aulMaterialSource[0] = ulGetRenderState(ctx, 147);
  s.aulMaterialSource[1] = ulGetRenderState(ctx, 145);
  s.aulMaterialSource[2] = ulGetRenderState(ctx, 146);
  s.aulMaterialSource[3] = ulGetRenderState(ctx, 148);
  s.ulVertexBlend = ulGetRenderState(ctx, 151);
  s.ulPointScale = ulGetRenderState(ctx, 157);
  s.ulIndexedBlend = ulGetRenderState(ctx, 167);
  s.ulPrimitiveKind = ctx->ulPrimitiveKind;
  s.ulActiveStages = std::min<ULONG>(ctx->ulActiveStages, D3D_STAGES);
  for (ULONG n = 0; n < D3D_STAGES; ++n) {
    s.aulCoordIndex[n] = ctx->aulStage[n][TSS_TEXCOORD_INDEX];
    const ULONG flags = ctx->aulStage[n][TSS_FLAGS];
    // The low byte is the coordinate count, capped at 4, and bit 8 the projected flag: 0x103 gives
    // count 3 and projected 1.
    s.aulTransformCount[n] = std::min<ULONG>(flags & 0xFF, 4);
    s.aulProjected[n] = (flags & 0x100) != 0;
  }
  for (ULONG k = 0; k < LIGHT_SLOTS; ++k) {
    if (const LightRecord* light = pLightForSlot(ctx, k)) {
      s.aulLightKind[k] = light->ulType;
      // Only whether the falloff is exactly 1 goes into the key state; its value reaches the
      // program as a constant. Empty light slots keep the zeros from the initialisation of s.
      s.abFalloffOne[k] = light->fFalloff == 1.0f;
    }
  }
  vIlFfBuildKey(flags, key, &s, perSet);
}

// ---- the cache ----

HRESULT dFfCacheCreate(D3dContext* ctx) {
  auto* f = static_cast<FfCacheState*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(FfCacheState), D3D_TAG));
  if (!f) return E_OUTOFMEMORY;
  // Stored before the remaining steps, which return on failure without cleaning up;
  // vFfCacheDestroy can then release whatever exists, as it tests the parts for null.
  ctx->Ff.pState = f;
  vIlInitFixedVertexState(&f->Gen);
  const DeviceRecord* device = ctx->pDevice;
  // The layer's part keeps slot 31's size; the cache's words come after it.
  f->ulTailOffset = (std::max<ULONG>(device->Hwl.cjVertexShaderHw, sizeof(FfProgram)) + 7) & ~7u;
  const ULONG element = (f->ulTailOffset + sizeof(FfProgramTail) + 3) & ~3u;
  vPoolInit(FALSE, element, &f->Programs, 0);
  HashCacheCreate create{HASH_CACHE_LIMITED, ulD3dSetting(device, SET_FFVSCache), IL_FF_KEY_WORDS, kCacheLimit, 0,
                         ulD3dSetting(device, SET_FFVSCacheSizeLog2), vFfProgramCacheEvict, ctx};
  f->pCache = pHashCacheCreate(&create, ctx->pDevice);
  f->pafConstants = static_cast<FLOAT(*)[4]>(pPvsBufferAlloc(FF_CONST_REGISTERS, ctx, nullptr, 0));
  if (f->pafConstants) {
    f->pafConstants[0][0] = 0.5f;
    f->pafConstants[0][2] = 2.0f;
    f->pafConstants[0][3] = 4.0f;
  }
  if (!f->pCache) return E_OUTOFMEMORY;
  return f->pafConstants ? S_OK : E_FAIL;
}

void vFfCacheDestroy(D3dContext* ctx) {
  FfCacheState* f = pFf(ctx);
  if (!f) return;
  // The cache goes first: its callback returns programs to the pool and finds the pool through
  // ctx->Ff.pState, so both must outlive it.
  if (f->pCache) vHashCacheDestroy(f->pCache, ctx->pDevice);
  vPoolDestroy(&f->Programs);
  if (f->pafConstants) EngFreeMem(f->pafConstants);
  EngFreeMem(f);
  ctx->Ff.pState = nullptr;
}

// Builds from the key, declaration and usage map that pFfVertexProgramGet left in Gen, and returns
// null on failure. Up to the token copy a failure only hands the pool element back; after the
// creation call it has to go through vFfProgramDestroy.
PVOID pFfVertexProgramBuild(D3dContext* ctx) {
  FfCacheState* f = pFf(ctx);
  const auto* d = static_cast<const VsDeclObject*>(f->Gen.pDeclaration);
  auto* p = static_cast<FfProgram*>(pPoolAlloc(&f->Programs));
  if (!p) return nullptr;
  const ULONG* key = f->Gen.aulKey;
  FfProgramTail* tail = pFfProgramTail(f, p);
  p->Base.ulFlags = FF_PROGRAM_FIXED | (ulD3dSetting(ctx->pDevice, SET_PvsBypass) == 1 ? FF_PROGRAM_BYPASS : 0);
  tail->pSelf = p;
  for (ULONG e = 0; d && e < d->ulElementCount && e < VS_MAX_IO; ++e) {
    const VsElement& el = d->aElements[e];
    // Packs usage, usage index, element number and the fixed byte 0x8F from low to high. Usage 3
    // with index 0 in element 1 gives 0x8F010003.
    p->Base.aInputs[e].ulWord = el.bUsage | (ULONG{el.bUsageIndex} << 8) | (e << 16) | (0x8Fu << 24);
    p->Base.ulInputCount = e + 1;
  }
  p->Base.ulVersion = 0x200 | ((key[0] & FFK_PASS_THROUGH) >> 19);
  f->Gen.ulFogToFogX = f->Gen.ulProjected = f->Gen.ulWriteAllTex = 1;
  // The context's main IL buffer: the layer's program creation compiles from it.
  IlTokenBuffer* il = &ctx->aIlBuffers[0];
  if (!il->pBegin && !bIlBufferInit(il)) {
    pPoolFree(&f->Programs, p);
    return nullptr;
  }
  f->ulGenerations++;
  // A buffer that could not hold the program leaves no program, never a cut one.
  if (!vIlBuildFixedVertexShader(&f->Gen, d, il)) {
    pPoolFree(&f->Programs, p);
    return nullptr;
  }
  if (f->Gen.bPointSizeWritten) p->Base.ulFlags |= FF_PROGRAM_POINT_SIZE;
  const ULONG words = il->cUsed;
  p->Base.pulTokens = static_cast<ULONG*>(EngAllocMem(0, words * 4, D3D_TAG));
  if (!p->Base.pulTokens) {
    pPoolFree(&f->Programs, p);
    return nullptr;
  }
  // The IL buffer belongs to the context and is filled again by the next build, so the program
  // keeps its own copy.
  std::memcpy(p->Base.pulTokens, il->pBegin, words * 4);
  p->Base.ulTokenBytes = words * 4;
  tail->ulIlWords = words;
  std::memcpy(tail->aulKey, key, sizeof(tail->aulKey));
  if (auto create = pfnHwlSlot<PFN_PROGRAM_OP>(ctx->pDevice, HWL_SLOT_VERTEX_SHADER_CREATE)) {
    if (create(ctx, &p->Base) != S_OK) {
      vFfProgramDestroy(p, ctx);
      return nullptr;
    }
  }
  if (d) {
    auto* node = static_cast<KeyNode*>(EngAllocMem(0, sizeof(KeyNode), D3D_TAG));
    auto* decl = const_cast<VsDeclObject*>(d);
    if (!node) {
      vFfProgramDestroy(p, ctx);
      return nullptr;
    }
    std::memcpy(node->aulKey, key, sizeof(node->aulKey));
    // Pushed at the head, which lets pFfVertexProgramGet take exactly this node off again if the
    // cache insertion fails. Only the declaration whose miss built the program lists the key; a
    // later hit adds nothing.
    node->pNext = static_cast<KeyNode*>(decl->pFfKeys);
    decl->pFfKeys = node;
  }
  return p;
}

PVOID pFfVertexProgramGet(D3dContext* ctx) {
  FfCacheState* f = pFf(ctx);
  VsDeclObject* d = ctx->Vs.pCurrentDecl;
  if (!f || !f->pCache) return nullptr;
  // Keeps the current program while no state that feeds the key is dirty. Without a declaration
  // there is nothing to build from, so the current program is returned even if it is null.
  if (!d || (!(ctx->ulDirtyA & kDirtyAGet) && ctx->Vs.pCurrentProgram && !(ctx->ulDirtyB & kDirtyBPixelShader))) {
    return ctx->Vs.pCurrentProgram;
  }
  ULONG* key = f->Gen.aulKey;
  vIlBuildFixedVertexKey(d->aulUsageMap[UM_FLAGS], key, ctx, d->aulPerSet);
  const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader);
  // The major version sits in bits 8-15, so 0x0300 gives 3. This flag and the next one must be set
  // before the lookup, because they select different programs.
  if ((d->ulFlags & (VSD_FLAG_PRETRANSFORMED | VSD_FLAG_AS_PRETRANSFORMED)) && ps && ((ps->ulVersion >> 8) & 0xFF) > 2) {
    key[0] |= FFK_PASS_THROUGH;
  }
  if (ulD3dSetting(ctx->pDevice, SET_F2E) == 1) key[0] |= FFK_TWO_STEP;
  f->Gen.pDeclaration = d;
  std::memcpy(f->Gen.aulUsageMap, d->aulUsageMap, sizeof(f->Gen.aulUsageMap));
  if (PVOID hit = pHashCacheFind(key, f->pCache, ctx->pDevice)) return hit;
  PVOID program = pFfVertexProgramBuild(ctx);
  if (!program) return nullptr;
  if (dHashCacheInsert(ctx->pDevice, f->pCache, program, key) != S_OK) {
    // Not cached: the key the build recorded goes with the program.
    if (auto* node = static_cast<KeyNode*>(d->pFfKeys)) {
      // The head is the node the build has just pushed, since Gen.pDeclaration was set to d above.
      d->pFfKeys = node->pNext;
      EngFreeMem(node);
    }
    vFfProgramDestroy(static_cast<FfProgram*>(program), ctx);
    return nullptr;
  }
  return program;
}

// The declaration's generated programs are found through its key list, which starts empty with the
// zeroed declaration and needs no pool of its own; what is left to set up is the usage map.
void vDeclSetupGenerated(D3dContext*, VsDeclObject* d) {
  if (d) vIlMapDeclUsages(d->aulPerSet, d->aulUsageMap, d);
}

void vFfClearShaderCache(D3dContext* ctx, VsDeclObject* d) {
  FfCacheState* f = pFf(ctx);
  auto* node = static_cast<KeyNode*>(d->pFfKeys);
  // The list is detached first, then each node is freed only after its key has served for the
  // lookup and the removal. Without a cache only the nodes are released.
  d->pFfKeys = nullptr;
  while (node) {
    KeyNode* next = node->pNext;
    if (f && f->pCache) {
      if (pHashCacheFind(node->aulKey, f->pCache, ctx->pDevice) == ctx->Vs.pCurrentProgram) ctx->Vs.pCurrentProgram = nullptr;
      vHashCacheRemove(node->aulKey, f->pCache, ctx->pDevice);  // the callback destroys the program
    }
    EngFreeMem(node);
    node = next;
  }
}

void vFfConstRangeAdd(D3dContext* ctx, ULONG start, ULONG count, ULONG overflow) {
  FfCacheState* f = pFf(ctx);
  if (!f || start >= FF_CONST_REGISTERS || count == 0 || start + count > FF_CONST_REGISTERS) return;
  // When the list is full, entry 0 is widened to start at register 0 and span overflow registers.
  // vPut passes the whole register file, so no write is lost, only the precision of the ranges.
  if (f->ulRangeCount >= FF_CONST_RANGES) {
    f->aRanges[0].usFirst = 0;
    f->aRanges[0].usCount = static_cast<USHORT>(overflow);
    f->ulRangeCount = FF_CONST_RANGES;
    return;
  }
  ConstRange& r = f->aRanges[f->ulRangeCount++];
  r.usFirst = static_cast<USHORT>(start);
  r.usCount = static_cast<USHORT>(count);
}

void vFfConstantsUpdate(D3dContext* ctx) {
  FfCacheState* f = pFf(ctx);
  if (!f || !f->pafConstants) return;
  const ULONG* key = f->Gen.aulKey;
  // The dirty bit is cleared only when the constant is written, so a change made while the key
  // lacks this feature stays pending. Fog and point scale below work the same way.
  if ((key[0] & FFK_TWEEN) && (ctx->ulDirtyA & 0x10)) {
    const FLOAT t = flRs(ctx, 170);
    vPut4(ctx, 167, 1.0f - t, t, 0.0f, 0.0f);
    ctx->ulDirtyA &= ~0x10u;
  }
  // Has to come before the matrix step, which clears bit 0x200; in the other order the lights
  // would miss that change.
  if ((key[0] & FFK_LIGHTING) && (ctx->ulDirtyA & 0x4229)) vFfConstLights(ctx, key);
  if ((key[0] & FFK_VERTEX_FOG) && (ctx->ulDirtyA & 0x2)) {
    const FLOAT start = flRs(ctx, 36), end = flRs(ctx, 37), density = flRs(ctx, 38);
    const FLOAT span = end - start;
    // The first two values give the linear factor x + distance * y. Start 10 and end 50 yield 1.25
    // and -0.025, so distance 30 gives 0.5. An empty span would divide by zero and uses 0 for
    // both.
    if (span == 0.0f) {
      vPut4(ctx, 6, 0.0f, 0.0f, -density, -density * density);
    } else {
      vPut4(ctx, 6, end / span, -1.0f / span, -density, -density * density);
    }
    ctx->ulDirtyA &= ~0x2u;
  }
  if ((key[0] & FFK_POINT_SCALE) && (ctx->ulDirtyA & 0x100000)) {
    FLOAT size = static_cast<FLOAT>(ctx->Viewport.ulHeight);
    const VsDeclObject* d = ctx->Vs.pCurrentDecl;
    // The size from the render state is multiplied in only if the vertices bring none; with
    // UMF_PSIZE the last component is just the viewport height.
    if (!d || !(d->aulUsageMap[UM_FLAGS] & UMF_PSIZE)) size *= flRs(ctx, 154);
    vPut4(ctx, 7, flRs(ctx, 158), flRs(ctx, 159), flRs(ctx, 160), size);
    ctx->ulDirtyA &= ~0x100000u;
  }
  if (ctx->ulDirtyA & 0x3600) vFfConstMatrices(ctx, key);
  if (key[0] & FFK_TEX_TRANSFORM) {
    for (ULONG n = 0; n < ctx->ulActiveStages && n < D3D_STAGES; ++n) {
      // The per-stage mask decides, not DIRTY_A_TEXTURE_MATRIX, so a stage beyond the active ones
      // keeps its bit and is uploaded once it becomes active.
      if (!(ctx->Transform.ulTextureDirtyMask >> n & 1)) continue;
      FLOAT t[16];
      const FLOAT* m = ctx->Transform.afTexture[n];
      for (ULONG i = 0; i < 4; ++i) {
        // Transposed on the way, so each register holds one column of the stored matrix.
        for (ULONG j = 0; j < 4; ++j) t[4 * i + j] = m[4 * j + i];
      }
      vPut(ctx, 168 + 4 * n, t, 4);
      ctx->Transform.ulTextureDirtyMask &= ~(1u << n);
    }
    ctx->ulDirtyA &= ~DIRTY_A_TEXTURE_MATRIX;
  }
}
