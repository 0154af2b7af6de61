// Pixel shader objects: creation with the per-application replacement of known token streams, the
// bounded token scan, deletion, selection and the float, integer and boolean pixel constants.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/cmdbuf.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "d3d_shader_scan.h"
#include "dp2_private.h"
#include "mgpu/app.h"

namespace {

// Turns pixel shader token streams into objects kept in a per-context handle table, and keeps a
// shadow copy of the pixel constants. Context set-up fixes the register counts, and a float count
// of zero switches the shader paths off. Creation may swap the stream for one from a constant
// pool, then stores, scans and publishes the object before the hardware layer sees it. Selection
// loads the constants the shader defines through the same setters that outside callers use, so
// both end in the shadows, range lists and dirty bits. Teardown must delete the shaders before it
// clears the register counts.
constexpr ULONG kDirtyAProgramId = 0x4000000;
constexpr ULONG kDirtyBPixelShader = 0x40000;
// Indexed by constant class: 0 float, 1 integer, 2 boolean. The arrays in vPsSetConstants and the
// register counts use the same order.
constexpr ULONG kDirtyBClass[3] = {0x80000, 0x100000, 0x200000};
constexpr ULONG kStageCountMayChange = 0x80000000;
constexpr ULONG kCtxFlagCentroid = 0x20;
constexpr ULONG kVersion14 = 0xFFFF0104;
using PFN_PS_OP = HRESULT(APIENTRY*)(D3dContext* context, PsObject* shader);

// ---- the replacement table ----
// Each candidate's reference stream holds exactly the dwords compared and its replacement the bytes
// listed; both are well-formed 2.0 pixel shaders whose content follows from a seed, so that streams
// the table shares have equal seeds and lengths.
struct CandidateRow {
  // The two lengths have different units: the compared length is in dwords, the replacement's in
  // bytes. The row {1, 342, 1, 1304} compares 342 dwords and supplies 1304 / 4 = 326.
  USHORT usRefSeed;
  USHORT usCompared;
  USHORT usReplSeed;
  USHORT usReplBytes;  // 0: the stream stays and the shader is flagged as known
};
// The lists below address these rows by position, so inserting or removing a row means adjusting
// every later ulFirst and the count of its own list. Within a list the first matching row wins.
constexpr CandidateRow kCandidates[] = {
    // application 101
    {1, 342, 1, 1304}, {2, 334, 2, 1272}, {3, 378, 3, 1448}, {4, 446, 4, 1720}, {5, 371, 5, 1420}, {6, 534, 6, 2072},
    {7, 342, 7, 1304}, {8, 334, 8, 1272}, {9, 378, 9, 1448}, {10, 446, 10, 1720}, {11, 371, 11, 1420},
    {12, 534, 12, 2072},
    // the fourteen applications of one title family
    {20, 179, 0, 0}, {21, 59, 21, 212},
    // 163 and 164
    {30, 11, 30, 68}, {31, 8, 31, 60}, {32, 31, 32, 164}, {40, 309, 40, 1324}, {41, 196, 41, 824}, {42, 58, 42, 296},
    {43, 51, 43, 244}, {44, 48, 44, 232}, {45, 44, 45, 216}, {46, 86, 99, 384},
    // 335: the first three as above, the 86-dword candidate with the shared replacement
    {30, 11, 30, 68}, {31, 8, 31, 60}, {32, 31, 32, 164}, {50, 58, 50, 272}, {51, 44, 51, 216}, {52, 81, 52, 364},
    {53, 48, 53, 232}, {54, 86, 99, 384}, {55, 52, 55, 248}, {56, 309, 56, 1516}, {57, 205, 57, 860},
    {58, 107, 58, 468}, {59, 51, 59, 244}, {60, 73, 60, 332},
};
constexpr ULONG kCandidateCount = sizeof(kCandidates) / sizeof(kCandidates[0]);
struct CandidateList {
  ULONG ulFirst, ulCount;
};
// Each pair is first row and row count: 12 + 2 + 10 + 14 = 38 rows, with each list starting where
// the previous one ends.
constexpr CandidateList kList101{0, 12}, kListFamily{12, 2}, kList163{14, 10}, kList335{24, 14};

// Must add up exactly what MakePool lays down. The first row takes 342 + 326 = 668 dwords; a row
// without a replacement, such as {20, 179, 0, 0}, takes only its 179.
constexpr ULONG ulPoolDwords() {
  ULONG n = 0;
  for (const CandidateRow& c : kCandidates) n += c.usCompared + c.usReplBytes / 4;
  return n;
}
constexpr ULONG kPoolDwords = ulPoolDwords();

// A 2.0 shader of n dwords: def c0 and mov oC0, c0 when there is room, a comment, the end token.
constexpr void vMakeShader(ULONG* out, ULONG n, ULONG seed) {
  // Needs n of at least 3, for the version, comment and end tokens; below that the unsigned
  // comment length would wrap. The shortest stream in the table has 8 dwords.
  ULONG i = 0;
  out[i++] = 0xFFFF0200;
  // Version, definition and move take 10 dwords, and the comment and end tokens 2 more, hence the
  // limit of 12.
  if (n >= 12) {
    out[i++] = 0x05000051;
    out[i++] = 0xA00F0000;
    for (ULONG k = 0; k < 4; ++k) out[i++] = 0x3C000000 + seed * 16 + k;
    out[i++] = 0x02000001;
    out[i++] = 0x800F0800;
    out[i++] = 0xA0E40000;
  }
  // The comment pads the stream to exactly n dwords. For n = 342, i is 10 and the comment holds
  // 330 dwords; for n = 8, i is 1 and it holds 5.
  const ULONG comment = n - i - 2;
  out[i++] = 0xFFFE | (comment << 16);
  // Mixing the seed into each dword keeps streams of equal length but different seeds apart.
  for (ULONG k = 0; k < comment; ++k) out[i++] = (seed << 16) | k;
  out[i++] = 0x0000FFFF;
}

struct ReplacementPool {
  std::array<ULONG, kPoolDwords> aulWords{};
  std::array<ULONG, kCandidateCount> aulRef{}, aulRepl{};
};
// Runs at compile time, placing each row's reference directly before its replacement and recording
// both offsets.
constexpr ReplacementPool MakePool() {
  ReplacementPool p;
  ULONG at = 0;
  for (ULONG c = 0; c < kCandidateCount; ++c) {
    const CandidateRow& s = kCandidates[c];
    p.aulRef[c] = at;
    vMakeShader(&p.aulWords[at], s.usCompared, s.usRefSeed);
    at += s.usCompared;
    // For a row without a replacement this offset is where the next row begins, so readers must
    // test usReplBytes before they use it.
    p.aulRepl[c] = at;
    if (s.usReplBytes) vMakeShader(&p.aulWords[at], s.usReplBytes / 4, s.usReplSeed);
    at += s.usReplBytes / 4;
  }
  return p;
}
constexpr ReplacementPool kPool = MakePool();

// Picks the rows for an application and leaves `*list` untouched when it returns false. Only the
// lists for 163, 164 and 335 depend on the setting.
bool bListFor(ULONG app, const DeviceRecord* device, CandidateList* list) {
  static constexpr ULONG kFamily[] = {199, 198, 201, 206, 200, 204, 205, 365, 202, 209, 203, 208, 207, 257};
  if (app == 101) return *list = kList101, true;
  if (std::find(std::begin(kFamily), std::end(kFamily), app) != std::end(kFamily)) return *list = kListFamily, true;
  const bool listsOn = ulD3dSetting(device, SET_EnableCoDOpt) != 0;
  if (listsOn && (app == 163 || app == 164)) return *list = kList163, true;
  if (listsOn && app == 335) return *list = kList335, true;
  return false;
}

D3dPsState& Ps(D3dContext* ctx) { return ctx->Ps; }

// Handle 0 is never valid, and a handle inside the table may still have an empty slot, so callers
// must expect null in both cases.
PsObject* pPsEntry(D3dContext* ctx, ULONG handle) {
  const GrowArray& t = Ps(ctx).Shaders;
  if (handle == 0 || handle >= t.ulCapacity) return nullptr;
  return static_cast<PsObject**>(t.pData)[handle];
}

// vCtxPsInit stores the register counts only after its allocations succeed, so a nonzero float
// count also means that the shadow and the lists exist.
bool bHasPixelShaders(const D3dContext* ctx) { return ctx->Ps.aulRegisters[0] != 0; }

// Also takes a partly built object: the object is allocated zeroed, so parts not yet made are null
// and are skipped.
void vFreePs(PsObject* ps) {
  if (ps->pulTokens) EngFreeMem(ps->pulTokens);
  if (ps->pRanges) EngFreeMem(ps->pRanges);
  EngFreeMem(ps);
}

// Common path of the three setters: describes the class's shadow and range list to
// dConstStoreUpdate and marks the class dirty if the update succeeds.
void vPsSetConstants(D3dContext* ctx, ULONG cls, ULONG first, ULONG count, const BYTE* values) {
  vStatsMarkChange(ctx, STATS_MARK_PS_CONSTANTS);
  D3dPsState& p = Ps(ctx);
  BYTE* shadows[3] = {p.pShadows, p.pIntShadow, p.pBoolShadow};
  // The register count has to be tested as well as the pointer: with no integer registers,
  // pIntShadow still points just past the float registers.
  if (!p.pLists || !shadows[cls] || !p.aulRegisters[cls]) return;
  // A clear dirty bit means no ranges are waiting, so the list starts afresh; while the bit is
  // set, new ranges join those already recorded.
  if (!(ctx->ulDirtyB & kDirtyBClass[cls])) p.pLists->aulRangeCount[cls] = 0;
  static constexpr USHORT kKind[3] = {CONST_KIND_FLOAT, CONST_KIND_INT, CONST_KIND_BOOL};
  static constexpr ULONG kLimit[3] = {CONST_MAX_FLOAT_RANGES, CONST_MAX_OTHER_RANGES, CONST_MAX_OTHER_RANGES};
  static constexpr ULONG kBytes[3] = {16, 16, 4};
  ConstRange* lists[3] = {p.pLists->aFloat, p.pLists->aInt, p.pLists->aBool};
  ConstStoreDesc desc{lists[cls], &p.pLists->aulRangeCount[cls], kLimit[cls], shadows[cls], nullptr,
                      p.aulRegisters[cls], kBytes[cls]};
  // Only floats carry a second list of upload ranges; for the other classes those fields stay
  // null.
  if (cls == 0) {
    desc.paulUploadRanges = ctx->Consts.aulPixelRange;
    desc.pulUploadRangeCount = &ctx->Consts.ulPixelRangeCount;
  }
  if (dConstStoreUpdate(&desc, first, ctx, kKind[cls], count, values) == S_OK) ctx->ulDirtyB |= kDirtyBClass[cls];
}

}  // namespace

// ---- context set-up ----

void vCtxPsInit(D3dContext* ctx) {
  D3dPsState& p = Ps(ctx);
  p.Shaders.ulElemSize = sizeof(PVOID);
  const DeviceRecord* device = ctx->pDevice;
  // The second byte of the version word is the major version, so 0xFFFF0200 gives level 2. The
  // runtime's interface version then caps it.
  ULONG level = (device->D3d.Caps.PixelShaderVersion >> 8) & 0xFF;
  if (ctx->ulInterfaceVersion == 4) {
    level = std::min<ULONG>(level, 1);
  } else if (ctx->ulInterfaceVersion == 5) {
    level = std::min<ULONG>(level, 3);
  } else {
    level = 0;
  }
  // Without a size for the layer's shader object there is no layer support, whatever the caps say.
  if (device->Hwl.cjPixelShaderHw == 0) level = 0;
  ULONG counts[3] = {};
  if (level == 1) {
    counts[0] = 8;
  } else if (level == 2) {
    counts[0] = 32;
    // The extended level-2 caps: any word of the level-2 pixel caps.
    const D3dPixelShader20Caps& caps = device->D3d.Caps.PS20Caps;
    if (std::any_of(std::begin(caps.aulWord), std::end(caps.aulWord), [](DWORD w) { return w != 0; })) {
      counts[1] = 32;
      counts[2] = 16;
    }
  } else if (level >= 3) {
    counts[0] = PS_MAX_FLOAT_REGS;
    counts[1] = 32;
    counts[2] = 16;
  }
  if (counts[0] == 0) return;
  // One block holds the three shadows in a row. Level 2 with extended caps needs 32 * 16 + 32 * 16
  // + 16 * 4 = 1088 bytes, with integers at offset 512 and booleans at 1024.
  const ULONG bytes = counts[0] * 16 + counts[1] * 16 + counts[2] * 4;
  p.pShadows = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG));
  p.pLists = static_cast<PsConstLists*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(PsConstLists), D3D_TAG));
  if (!p.pShadows || !p.pLists) {
    if (p.pShadows) EngFreeMem(p.pShadows);
    if (p.pLists) EngFreeMem(p.pLists);
    p.pShadows = nullptr;
    p.pLists = nullptr;
    return;
  }
  std::copy(std::begin(counts), std::end(counts), p.aulRegisters);
  p.pIntShadow = p.pShadows + counts[0] * 16;
  p.pBoolShadow = p.pIntShadow + counts[1] * 16;
  // This is the shadow itself and not a copy, so vCtxPsDestroy must clear the pointer when it
  // frees the block.
  ctx->Consts.paulPixelFloat = reinterpret_cast<const ULONG(*)[4]>(p.pShadows);
  ctx->Consts.ulPixelFloatCount = counts[0];
}

void vCtxPsDestroy(D3dContext* ctx) {
  D3dPsState& p = Ps(ctx);
  // Must come before the register counts are zeroed: dPsDelete finds no shader once the float
  // count is 0, and the objects would stay allocated.
  for (ULONG h = 1; h < p.Shaders.ulCapacity; ++h) {
    if (pPsEntry(ctx, h)) dPsDelete(ctx, h);
  }
  if (p.Shaders.pData) EngFreeMem(p.Shaders.pData);
  p.Shaders = {};
  if (p.pShadows) EngFreeMem(p.pShadows);
  if (p.pLists) EngFreeMem(p.pLists);
  p.pShadows = p.pIntShadow = p.pBoolShadow = nullptr;
  p.pLists = nullptr;
  p.aulRegisters[0] = p.aulRegisters[1] = p.aulRegisters[2] = 0;
  ctx->Consts.paulPixelFloat = nullptr;
  ctx->Consts.ulPixelFloatCount = 0;
}

// Lists the rows of the context's application by an index relative to its own list. The pointers
// lead into the constant pool, so the caller must not free them; a row that only flags gives a
// null replacement of 0 bytes.
BOOL bPsCandidate(D3dContext* ctx, ULONG index, PsCandidate* out) {
  CandidateList list;
  if (!bListFor(ctx->ulAppId, ctx->pDevice, &list) || index >= list.ulCount) return FALSE;
  const ULONG c = list.ulFirst + index;
  *out = {&kPool.aulWords[kPool.aulRef[c]], kCandidates[c].usCompared,
          kCandidates[c].usReplBytes ? &kPool.aulWords[kPool.aulRepl[c]] : nullptr, kCandidates[c].usReplBytes};
  return TRUE;
}

// ---- creation and deletion ----

namespace {
// A known stream of the context's application: its replacement (or the stream itself, flagged).
BOOL bPsReplacement(D3dContext* ctx, const ULONG* tokens, ULONG dwords, const ULONG** out, ULONG* outBytes,
                    BOOL* known) {
  CandidateList list;
  *known = FALSE;
  if (!bListFor(ctx->ulAppId, ctx->pDevice, &list)) return FALSE;
  // The comparison covers only the leading dwords, so a longer stream with the same beginning
  // matches too.
  for (ULONG c = list.ulFirst; c < list.ulFirst + list.ulCount; ++c) {
    const CandidateRow& s = kCandidates[c];
    // A stream shorter than the dwords compared cannot match.
    if (dwords < s.usCompared || std::memcmp(tokens, &kPool.aulWords[kPool.aulRef[c]], s.usCompared * 4u) != 0) continue;
    if (s.usReplBytes == 0) {
      *known = TRUE;
      // FALSE together with `*known` set means that the caller keeps its own tokens but flags the
      // shader.
      return FALSE;
    }
    *out = &kPool.aulWords[kPool.aulRepl[c]];
    *outBytes = s.usReplBytes;
    return TRUE;
  }
  return FALSE;
}
}  // namespace

// {handle, byte count, tokens}.
HRESULT dPsCreate(D3dContext* ctx, const BYTE* record, ULONG bytes) {
  // Guarantees the two header words and keeps the later `bytes - 8` from wrapping.
  if (bytes < 8) return E_INVALIDARG;
  // The tokens are read as dwords: a record after odd-length data in the stream is read from an
  // aligned copy.
  if (reinterpret_cast<uintptr_t>(record) & 3) {
    auto* copy = static_cast<BYTE*>(EngAllocMem(0, bytes, D3D_TAG));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, record, bytes);
    // The copy is aligned, so this recurses only once. Freeing it afterwards is fine because the
    // object keeps its own copy of the tokens.
    const HRESULT hr = dPsCreate(ctx, copy, bytes);
    EngFreeMem(copy);
    return hr;
  }
  ULONG handle, tokenBytes;
  std::memcpy(&handle, record, 4);
  std::memcpy(&tokenBytes, record + 4, 4);
  // Comparing with `bytes - 8` avoids adding to a length taken from the stream, which could
  // overflow. A 20-byte record allows at most 12 token bytes, and at least one dword is needed for
  // the version.
  if (tokenBytes > bytes - 8 || tokenBytes < 4 || (tokenBytes & 3)) return E_INVALIDARG;
  const auto* tokens = reinterpret_cast<const ULONG*>(record + 8);
  BOOL known = FALSE;
  const ULONG* replacement = nullptr;
  ULONG replacementBytes = 0;
  if (bPsReplacement(ctx, tokens, tokenBytes / 4, &replacement, &replacementBytes, &known)) {
    tokens = replacement;
    tokenBytes = replacementBytes;
  }
  // Read after any replacement, so the version checked is that of the stream that will be stored.
  ULONG version = tokens[0];
  // Versions 2.1 and up within major version 2 are treated as 2.0, both in the caps check and in
  // the stored token.
  if (version >= 0xFFFF0201 && version < 0xFFFF0300) version = 0xFFFF0200;
  if (!bHasPixelShaders(ctx) || ctx->pDevice->D3d.Caps.PixelShaderVersion < version) return D3DERR_NOTAVAILABLE;

  D3dPsState& p = Ps(ctx);
  if (handle == 0) return E_INVALIDARG;
  // Growing the table may move it, so the code below reads pData again and keeps no pointer to the
  // slot.
  if (!pD3dHandleSlot(handle, &p.Shaders)) return E_OUTOFMEMORY;
  if (pPsEntry(ctx, handle)) dPsDelete(ctx, handle);  // a create under a live handle frees the old shader
  // The layer may ask for a larger record than the front end's part, but never gets a smaller one.
  const ULONG objectBytes = std::max<ULONG>(ctx->pDevice->Hwl.cjPixelShaderHw, sizeof(PsObject));
  auto* ps = static_cast<PsObject*>(EngAllocMem(FL_ZERO_MEMORY, objectBytes, D3D_TAG));
  if (!ps) return E_OUTOFMEMORY;
  ps->pulTokens = static_cast<ULONG*>(EngAllocMem(0, tokenBytes, D3D_TAG));
  ShaderDefScratch* scratch = pShaderScratchAlloc();
  if (!ps->pulTokens || !scratch) {
    if (scratch) EngFreeMem(scratch);
    vFreePs(ps);
    return E_OUTOFMEMORY;
  }
  std::memcpy(ps->pulTokens, tokens, tokenBytes);
  ps->pulTokens[0] = version;
  ps->ulHandle = handle;
  ps->ulVersion = version;
  ps->ulTokenBytes = tokenBytes;
  if (known) ps->ulFlags |= PS_FLAG_KNOWN;

  const AppShaderDesc desc{version, ps->pulTokens, tokenBytes / 4};
  // The detector is given the stored tokens, after replacement and with the version adjusted.
  vAppDetectOnPixelShader(ctx, &desc);

  HRESULT hr = dPsTokenScan(ps, scratch, p.aulRegisters, (ctx->ulFlags & kCtxFlagCentroid) != 0);
  ConstDefs defs{};
  if (hr == S_OK) hr = dShaderBuildConstDefs(scratch, p.aulRegisters, &defs);
  // The scratch is finished with on success and failure alike, so it is freed before the result is
  // tested.
  EngFreeMem(scratch);
  if (hr != S_OK) {
    vFreePs(ps);
    return hr;
  }
  ps->pDefValues = defs.pValues;
  ps->ulFloatDefs = defs.ulFloat;
  ps->ulIntDefs = defs.ulInt;
  ps->ulBoolDefs = defs.ulBool;
  ps->ulRangeCount = defs.ulRangeCount;
  ps->pRanges = defs.pRanges;
  // Published before the layer's create call, because dPsDelete finds the shader through this slot
  // if the layer refuses it.
  static_cast<PsObject**>(p.Shaders.pData)[handle] = ps;
  // The layer translates the stored tokens and compiles them; a refusal deletes the shader again.
  if (auto create = pfnHwlSlot<PFN_PS_OP>(ctx->pDevice, HWL_SLOT_PIXEL_SHADER_CREATE)) {
    if ((hr = create(ctx, ps)) != S_OK) {
      dPsDelete(ctx, handle);
      return hr;
    }
  }
  vStatsCountPsCreate(ctx, tokenBytes);
  return S_OK;
}

HRESULT dPsDelete(D3dContext* ctx, ULONG handle) {
  PsObject* ps = bHasPixelShaders(ctx) ? pPsEntry(ctx, handle) : nullptr;
  if (!ps) return D3DERR_INVALIDCALL;
  // A submitted buffer may still run the shader's program.
  if (ps->ulFence) ulFenceWait(ps->ulFence, ctx->pDevice, TRUE, 2);
  auto destroy = pfnHwlSlot<PFN_PS_OP>(ctx->pDevice, HWL_SLOT_PIXEL_SHADER_DESTROY);
  // The layer's result is only passed on: the object is freed and the slot emptied even when the
  // layer reports a failure.
  const HRESULT hr = destroy ? destroy(ctx, ps) : S_OK;
  // Without this the context would keep a pointer to freed memory, which the next vPsSetShader
  // reads as the old shader.
  if (ctx->pCurrentPixelShader == ps) {
    ctx->pCurrentPixelShader = nullptr;
    Ps(ctx).ulCurrentHandle = 0;
  }
  vFreePs(ps);
  static_cast<PsObject**>(Ps(ctx).Shaders.pData)[handle] = nullptr;
  vStatsCountPsDelete(ctx);
  return hr;
}

// ---- selection and constants ----

void vPsSetShader(D3dContext* ctx, ULONG handle) {
  vStatsMarkChange(ctx, STATS_MARK_PS);
  D3dPsState& p = Ps(ctx);
  const auto* old = static_cast<const PsObject*>(ctx->pCurrentPixelShader);
  // An unknown or zero handle gives null, which selects fixed-function processing and is not an
  // error.
  PsObject* ps = bHasPixelShaders(ctx) ? pPsEntry(ctx, handle) : nullptr;
  p.ulCurrentHandle = ps ? handle : 0;
  ctx->pCurrentPixelShader = ps;
  // What the layers test to choose a shader's program over the fixed-function one.
  ctx->bPixelShaderInUse = ps ? TRUE : FALSE;
  if (ps) {
    // Constants defined inside the shader overwrite the shadow on every selection, so values an
    // application set earlier in those registers do not survive.
    for (ULONG i = 0; i < ps->ulRangeCount; ++i) {
      const ConstRange& r = ps->pRanges[i];
      const BYTE* v = r.pValues;
      switch (r.usKind) {
        case CONST_KIND_FLOAT: vPsSetFloatConstants(ctx, r.usFirst, r.usCount, v); break;
        case CONST_KIND_INT: vPsSetIntConstants(ctx, r.usFirst, r.usCount, v); break;
        default: vPsSetBoolConstants(ctx, r.usFirst, r.usCount, v); break;
      }
    }
  }
  const bool wasLate = old && old->ulVersion >= kVersion14, isLate = ps && ps->ulVersion >= kVersion14;
  // The stages are derived again only when the switch crosses version 1.4; no shader counts as
  // below it. Going from 1.1 to 2.0 triggers it, 2.0 to 3.0 does not.
  if (wasLate != isLate) vTssRederiveStages(ctx);
  vHwlReleaseShaderResources(ctx, ps);
  // Two shaders that share a program id need no new program, so this bit is spared for them.
  if (!old || !ps || old->ulProgramId != ps->ulProgramId) ctx->ulDirtyA |= kDirtyAProgramId;
  ctx->ulDirtyB |= kDirtyBPixelShader;
  // vTssCountStages takes the count from the shader's sampler mask when one is selected and from
  // the stage states otherwise, so a switch can change it.
  ctx->ulStageDirtyMask |= kStageCountMayChange;
}

void vPsSetFloatConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  vPsSetConstants(ctx, 0, first, count, values);
}
void vPsSetIntConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  vPsSetConstants(ctx, 1, first, count, values);
}
void vPsSetBoolConstants(D3dContext* ctx, ULONG first, ULONG count, const BYTE* values) {
  vPsSetConstants(ctx, 2, first, count, values);
}
