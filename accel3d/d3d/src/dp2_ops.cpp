// The context's op table: state commands applied at once (first half) or recorded into a state block
// (second half, same ops in the same order).
#include <array>

#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "d3d/d3d_frontend.h"

namespace {

// Upper bound for the write-back in dOpRenderState, so a state number taken from the stream can't
// index past entry 135 of the caller's array.
constexpr ULONG kRenderStatesWrittenBack = 135;
constexpr ULONG kLightRecordBytes = 8;
// Payload that follows the 8-byte header when the record's type word is 2, which makes such a
// light record 8 + 104 = 112 bytes long.
constexpr ULONG kLightDataBytes = 104;
constexpr ULONG kLightSetData = 2;
constexpr ULONG kConstHeaderBytes = 8;
constexpr ULONG kMatrixRecordBytes = 68;
// 17 words are 68 bytes, the same as kMatrixRecordBytes, which is why dOpMaterial can step through
// its records with the matrix size.
constexpr ULONG kMaterialWords = 17;

// Walks wCount fixed-size records without a bounds check of its own. It relies on the parser
// having measured the command against the buffer with the same record size, so `bytes` must match
// the wBytes entry of the op in DP2_OPS.
template <typename Fn>
void vEachRecord(const Dp2Command* cmd, ULONG bytes, Fn fn) {
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += bytes) fn(r);
}

// Every record is processed; a shader command fails when any record did.
template <typename Fn>
HRESULT dEachShaderRecord(const Dp2Command* cmd, ULONG bytes, Fn fn) {
  bool failed = false;
  // The non-short-circuiting |= matters: fn runs for each record even after one has failed, where
  // || would skip the rest.
  vEachRecord(cmd, bytes, [&](const BYTE* r) { failed |= fn(r) != S_OK; });
  return failed ? D3DERR_SHADER_CALL : S_OK;
}

HRESULT dOpRenderState(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data* data) {
  // The array stays null unless the call asks for write-back. The lambda tests that pointer, so a
  // null `data` is accepted as well.
  DWORD* array = data && (data->dwFlags & DP2_FLAG_WRITE_RENDER_STATES) ? data->lpdwRStates : nullptr;
  vEachRecord(cmd, 8, [&](const BYTE* r) {
    ULONG state = ulDp2Word(r), value = ulDp2Word(r, 4);
    vSetRenderState(ctx, state, value);
    // State 0 and states above 135 still reach vSetRenderState; they are just not mirrored into
    // the caller's array.
    if (array && state >= 1 && state <= kRenderStatesWrittenBack) array[state] = value;
  });
  return S_OK;
}

HRESULT dOpTextureStage(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vEachRecord(cmd, 8, [&](const BYTE* r) {
    // The first word is split into two 16-bit halves, stage then state, so a record is 2 + 2 + 4 =
    // 8 bytes. State 0 is not a stage state here: its value is a texture handle, which goes to
    // vTexSetByHandle.
    ULONG stage = ulDp2Half(r), state = ulDp2Half(r, 2), value = ulDp2Word(r, 4);
    if (state == 0) {
      vTexSetByHandle(stage, value, ctx);
    } else {
      vTssSet(ctx, stage, state, value);
    }
  });
  return S_OK;
}

HRESULT dOpViewport(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vFfSetViewport(ctx, pDp2Records(cmd));
  // Keeps a copy of the viewport as this op left it. dOpZRange later changes the depth range in
  // Viewport alone, so the two can differ.
  ctx->ViewportAsSet = ctx->Viewport;
  return S_OK;
}

HRESULT dOpWRange(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // The table lists this op as DP2_ONE_RECORD, so exactly one 8-byte record has been measured and
  // wCount is not consulted.
  const BYTE* r = pDp2Records(cmd);
  vCtxSetWRange(ctx, fDp2Float(r, 0), fDp2Float(r, 4));
  return S_OK;
}

HRESULT dOpTransform(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vEachRecord(cmd, kMatrixRecordBytes, [&](const BYTE* r) { vFfSetTransform(ctx, r); });
  return S_OK;
}

HRESULT dOpMultiplyTransform(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vEachRecord(cmd, kMatrixRecordBytes, [&](const BYTE* r) { vFfMultiplyTransform(ctx, r); });
  return S_OK;
}

// With several records the last one is the material that holds.
HRESULT dOpMaterial(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // With no records, wCount - 1 in the next step would lead to an address outside the command.
  if (cmd->wCount == 0) return S_OK;
  const BYTE* last = pDp2Records(cmd) + (cmd->wCount - 1) * kMatrixRecordBytes;
  std::memcpy(ctx->aulMaterial, last, kMaterialWords * 4);
  // The copy alone changes just the context; this bit marks the material as changed for the code
  // that consumes ulDirtyA.
  ctx->ulDirtyA |= DIRTY_A_MATERIAL;
  return S_OK;
}

// Record lengths vary with the type word, so the walk uses bDp2LightRecordBytes, the same function
// the parser measured the command with. That is what guarantees that the 104 data bytes behind a
// type 2 header lie inside the command.
HRESULT dOpLight(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dDp2ForEachSelf(ctx, cmd, bDp2LightRecordBytes, true, [&](const BYTE* r, ULONG) {
    ULONG index = ulDp2Word(r), type = ulDp2Word(r, 4);
    switch (type) {
      case 0: return dLightEnable(ctx, index);
      case 1: return dLightDisable(ctx, index);
      case kLightSetData: return dLightSetData(ctx, index, r + kLightRecordBytes);
      default: return E_INVALIDARG;
    }
  });
}

HRESULT dOpCreateLight(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  HRESULT hr = S_OK;
  vEachRecord(cmd, 4, [&](const BYTE* r) {
    // After the first failure the remaining records are still stepped over but create nothing, and
    // that first error is what the command returns.
    if (hr == S_OK) hr = dLightCreate(ctx, ulDp2Word(r));
  });
  return hr;
}

HRESULT dOpClipPlane(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vEachRecord(cmd, 20, [&](const BYTE* r) {
    ULONG index = ulDp2Word(r);
    // The index comes from the stream and selects a row of afClipPlanes, so a record outside the
    // array is dropped. The other records still apply and the command still succeeds.
    if (index >= D3D_CLIP_PLANES) return;
    std::memcpy(ctx->afClipPlanes[index], r + 4, 16);
    ctx->ulDirtyA |= DIRTY_A_CLIP_PLANES;
    // One bit per plane: index 2 sets mask 0x4. Bits accumulate across records, so several planes
    // can change in one command.
    ctx->ulClipPlaneDirtyMask |= 1u << index;
  });
  return S_OK;
}

HRESULT dOpZRange(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  vEachRecord(cmd, 8, [&](const BYTE* r) {
    // Each record overwrites the one before, so the last depth range holds. ViewportAsSet is left
    // as dOpViewport stored it.
    ctx->Viewport.fMinZ = fDp2Float(r, 0);
    ctx->Viewport.fMaxZ = fDp2Float(r, 4);
  });
  ctx->ulDirtyA |= DIRTY_A_VIEWPORT;
  return S_OK;
}

HRESULT dOpSetVertexShader(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachShaderRecord(cmd, 4, [&](const BYTE* r) {
    // The handle is stored before the shader is set and stays stored if dVsSetShader fails.
    // dOpSetVertexDecl follows the same order and differs in the last argument, 0 instead of 1.
    ctx->ulVsHandle = ulDp2Word(r);
    return dVsSetShader(ctx, ctx->ulVsHandle, 1);
  });
}

HRESULT dOpSetVertexDecl(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachShaderRecord(cmd, 4, [&](const BYTE* r) {
    ctx->ulVsHandle = ulDp2Word(r);
    return dVsSetShader(ctx, ctx->ulVsHandle, 0);
  });
}

HRESULT dOpSetVertexFunction(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachShaderRecord(cmd, 4, [&](const BYTE* r) {
    // The function handle has its own field, separate from ulVsHandle, so setting a function does
    // not disturb the stored declaration or shader handle.
    ctx->ulVsFunctionHandle = ulDp2Word(r);
    return dVsSetShaderHandle(ctx, ctx->ulVsFunctionHandle, 1);
  });
}

// One body serves six ops, differing in the setter and the size rule. Size must be the function
// listed in the op's table entry, so that this walk finds the same record boundaries the parser
// checked.
template <void (*Set)(D3dContext*, ULONG, ULONG, const BYTE*), PFN_DP2_SIZE Size>
HRESULT dOpConstants(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dDp2ForEachSelf(ctx, cmd, Size, false, [&](const BYTE* r, ULONG) {
    Set(ctx, ulDp2Word(r), ulDp2Word(r, 4), r + kConstHeaderBytes);
    return S_OK;
  });
}

HRESULT dOpStreamSource(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  HRESULT hr = S_OK;
  vEachRecord(cmd, 12, [&](const BYTE* r) {
    // This 12-byte form passes 0 where the 16-byte records of op 80 carry an offset word. After a
    // failure the later records are not applied.
    if (hr == S_OK) hr = dStreamsSetSource(ctx, ulDp2Word(r), ulDp2Word(r, 4), 0, ulDp2Word(r, 8));
  });
  return hr;
}

HRESULT dOpStreamSourceOffset(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  HRESULT hr = S_OK;
  vEachRecord(cmd, 16, [&](const BYTE* r) {
    if (hr == S_OK) hr = dStreamsSetSource(ctx, ulDp2Word(r), ulDp2Word(r, 4), ulDp2Word(r, 8), ulDp2Word(r, 12));
  });
  return hr;
}

// Only the last record binds: the ones before it would be replaced at once.
HRESULT dOpIndices(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  if (cmd->wCount == 0) return S_OK;
  // For three records this is 2 * 8 = 16 bytes past the first one. The wCount test above keeps the
  // subtraction from going below zero.
  const BYTE* last = pDp2Records(cmd) + (cmd->wCount - 1) * 8;
  return dStreamsSetIndices(ctx, ulDp2Word(last), ulDp2Word(last, 4));
}

HRESULT dOpSetPixelShader(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // As with indices, only the last handle takes effect, and an empty command leaves the current
  // pixel shader alone.
  if (cmd->wCount) vPsSetShader(ctx, ulDp2Word(pDp2Records(cmd) + (cmd->wCount - 1) * 4));
  return S_OK;
}

HRESULT dOpScissor(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  if (cmd->wCount == 0) return S_OK;
  const BYTE* r = pDp2Records(cmd);
  // The coordinates are reinterpreted as signed, so a word of 0xFFFFFFFF becomes -1. Only the
  // first record is used, however many the command holds.
  RECTL rect{static_cast<LONG>(ulDp2Word(r)), static_cast<LONG>(ulDp2Word(r, 4)), static_cast<LONG>(ulDp2Word(r, 8)),
             static_cast<LONG>(ulDp2Word(r, 12))};
  vCtxSetScissorRect(ctx, &rect);
  return S_OK;
}

HRESULT dOpStreamFrequency(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // The result of each call is dropped, so a refused frequency does not fail the command or stop
  // the later records.
  vEachRecord(cmd, 8, [&](const BYTE* r) { dStreamSetFrequency(ctx, ulDp2Word(r), ulDp2Word(r, 4)); });
  return S_OK;
}

// A state block records the command instead of applying it.
HRESULT dOpRecord(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) { return dSbRecordCommand(ctx, cmd); }

}  // namespace

// Size callbacks must check `available` before they read: the type word at offset 4 exists only
// when the 8-byte header fits. They report the full length, and the caller compares it with the
// end of the buffer.
BOOL bDp2LightRecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kLightRecordBytes) return FALSE;
  *bytes = kLightRecordBytes + (ulDp2Word(at, 4) == kLightSetData ? kLightDataBytes : 0);
  return TRUE;
}

// The second header word counts 16-byte registers. The total is 64 bits wide because that count
// comes unchecked from the stream.
BOOL bDp2Const16RecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kConstHeaderBytes) return FALSE;
  *bytes = kConstHeaderBytes + ullDp2RecordBytes(ulDp2Word(at, 4), 16);
  return TRUE;
}

// Same header as the 16-byte form, but each counted element takes 4 bytes; the boolean constant
// ops 83 and 94 use it.
BOOL bDp2Const4RecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kConstHeaderBytes) return FALSE;
  *bytes = kConstHeaderBytes + ullDp2RecordBytes(ulDp2Word(at, 4), 4);
  return TRUE;
}

// The list is expanded twice, so both halves share ops, layouts and size rules and differ only in
// the handler. The doubled parentheses around dOpConstants keep the comma between its template
// arguments from splitting the macro argument. A new op must go in here once, and DP2_OP_TABLE_OPS
// must match the number of rows.
#define DP2_OPS(FN)                                                                 \
  {8, DP2_RECORDS, 8, nullptr, FN(dOpRenderState)},                                 \
  {25, DP2_RECORDS, 8, nullptr, FN(dOpTextureStage)},                               \
  {28, DP2_ONE_RECORD, 16, nullptr, FN(dOpViewport)},                               \
  {29, DP2_ONE_RECORD, 8, nullptr, FN(dOpWRange)},                                  \
  {36, DP2_RECORDS, 68, nullptr, FN(dOpTransform)},                                 \
  {33, DP2_RECORDS, 68, nullptr, FN(dOpMaterial)},                                  \
  {34, DP2_SELF, 0, bDp2LightRecordBytes, FN(dOpLight)},                            \
  {35, DP2_RECORDS, 4, nullptr, FN(dOpCreateLight)},                                \
  {44, DP2_RECORDS, 20, nullptr, FN(dOpClipPlane)},                                 \
  {32, DP2_RECORDS, 8, nullptr, FN(dOpZRange)},                                     \
  {47, DP2_RECORDS, 4, nullptr, FN(dOpSetVertexShader)},                            \
  {48, DP2_SELF, 0, bDp2Const16RecordBytes, FN((dOpConstants<vVsSetFloatConstants, bDp2Const16RecordBytes>))}, \
  {49, DP2_RECORDS, 12, nullptr, FN(dOpStreamSource)},                              \
  {51, DP2_RECORDS, 8, nullptr, FN(dOpIndices)},                                    \
  {56, DP2_RECORDS, 4, nullptr, FN(dOpSetPixelShader)},                             \
  {57, DP2_SELF, 0, bDp2Const16RecordBytes, FN((dOpConstants<vPsSetFloatConstants, bDp2Const16RecordBytes>))}, \
  {65, DP2_RECORDS, 68, nullptr, FN(dOpMultiplyTransform)},                         \
  {73, DP2_RECORDS, 4, nullptr, FN(dOpSetVertexDecl)},                              \
  {76, DP2_RECORDS, 4, nullptr, FN(dOpSetVertexFunction)},                          \
  {77, DP2_SELF, 0, bDp2Const16RecordBytes, FN((dOpConstants<vVsSetIntConstants, bDp2Const16RecordBytes>))}, \
  {79, DP2_RECORDS, 16, nullptr, FN(dOpScissor)},                                   \
  {80, DP2_RECORDS, 16, nullptr, FN(dOpStreamSourceOffset)},                        \
  {83, DP2_SELF, 0, bDp2Const4RecordBytes, FN((dOpConstants<vVsSetBoolConstants, bDp2Const4RecordBytes>))}, \
  {93, DP2_SELF, 0, bDp2Const16RecordBytes, FN((dOpConstants<vPsSetIntConstants, bDp2Const16RecordBytes>))}, \
  {94, DP2_SELF, 0, bDp2Const4RecordBytes, FN((dOpConstants<vPsSetBoolConstants, bDp2Const4RecordBytes>))}, \
  {95, DP2_RECORDS, 8, nullptr, FN(dOpStreamFrequency)}

#define DP2_EXECUTE(fn) fn
// Ignores its argument: each op in the second half goes to dOpRecord.
#define DP2_RECORD(fn) dOpRecord

const Dp2OpEntry Dp2OpTable[2 * DP2_OP_TABLE_OPS] = {DP2_OPS(DP2_EXECUTE), DP2_OPS(DP2_RECORD)};

LONG lDp2OpTableIndex(BYTE op) {
  static const auto index = [] {
    std::array<signed char, 256> a;
    // -1 marks ops without a row, so the element type must be signed; it also limits the table to
    // 128 ops.
    a.fill(-1);
    // Scanning the first half is enough, because entry i and entry i + DP2_OP_TABLE_OPS hold the
    // same op. The result is therefore valid relative to the start of either half.
    for (ULONG i = 0; i < DP2_OP_TABLE_OPS; ++i) a[Dp2OpTable[i].bOp] = static_cast<signed char>(i);
    return a;
  }();
  return index[op];
}
