// The DrawPrimitives2 parser: finds each command's size and checks it against the end of the buffer
// before any record is read, handles the primitive, resource and skipped commands itself and sends
// state commands through the context's op table.
#include <algorithm>
#include <array>
#include <memory>

#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "mgpu/app.h"

namespace {

// Primitive kinds handed to dDrawDispatch. Indexed and non-indexed forms have separate numbers, so
// the kind must agree with the index set-up done before the draw.
constexpr ULONG kKindTriangleIndexed = 0, kKindTriangleIndexedEdge = 1, kKindTriangleList = 2;
constexpr ULONG kKindTriangleStripIndexed = 3, kKindTriangleStrip = 4, kKindFanIndexed = 5, kKindFan = 6;
constexpr ULONG kKindLineListIndexed = 7, kKindLineList = 8, kKindLineStripIndexed = 9, kKindLineStrip = 10;
constexpr ULONG kKindPoints = 11;
constexpr ULONG kRsFillMode = 8;
constexpr ULONG kFillWireframe = 2;
constexpr ULONG kIndexBytes = 2;
constexpr ULONG kFanIndexRecordBytes = 8;  // three indices and the edge flags (op 3, wireframe fans)
constexpr ULONG kFanEdgeTrianglesMax = 0xFFFE;  // the last one's indices are 0xFFFE and 0xFFFF
constexpr ULONG kShaderHeaderBytes = 8;   // {handle, size}
constexpr ULONG kVsCreateHeaderBytes = 12;  // {handle, declaration size, code size}
constexpr ULONG kOp31HeaderBytes = 12;
constexpr ULONG kOpIdentifierFirstRecord = 41;

// Rounds up to a multiple of 4: 85 becomes 88, and 88 stays 88. The 64-bit type keeps the added 3
// from wrapping.
ULONGLONG ullAlign4(ULONGLONG n) { return (n + 3) & ~3ull; }

// ---- primitive set-up ----

// Draws that read the streams: no index data.
void vUseStreamIndices(D3dContext* ctx) {
  ctx->Index.pBuffer = nullptr;
  ctx->Index.ulHandle = 0;
  ctx->Index.ulStride = kIndexBytes;
  ctx->Index.ulOffset = 0;
  ctx->ulVertexInputDirty |= VI_DIRTY_RANGE;
  ctx->ulStreamMemory &= ~STREAM_MEM_INDEX_VIDMEM;
}

// The indices lie in the command stream where the runtime put them. The record's size is the bytes
// the command holds (the parser checked them against the buffer): the layers' emitters check the
// draw's indices against it.
void vUseInlineIndices(D3dContext* ctx, const BYTE* indices, ULONG bytes) {
  BufRecord* scratch = ctx->pScratchIndices;
  // Without a scratch record the index binding is left empty, with a null buffer and handle 0,
  // instead of pointing at the command's indices.
  if (scratch) {
    // The handle combines the inline marker with the low 16 bits of the address; the full address
    // is kept in pvCpu. The bytes are borrowed from the caller, so they have to outlive the draw.
    scratch->ulHandle = BUF_INLINE_HANDLE | (reinterpret_cast<ULONG_PTR>(indices) & 0xFFFF);
    scratch->ulPlacement = BUF_PLACEMENT_USER;
    scratch->pvCpu = const_cast<BYTE*>(indices);
    scratch->ulSize = bytes;
  }
  ctx->Index.pBuffer = scratch;
  ctx->Index.ulHandle = scratch ? scratch->ulHandle : 0;
  ctx->Index.ulStride = kIndexBytes;
  ctx->Index.ulOffset = 0;
  ctx->ulVertexInputDirty |= VI_DIRTY_INLINE_INDICES | VI_DIRTY_INDEX_BOUND | VI_DIRTY_RANGE;
  ctx->ulStreamMemory &= ~STREAM_MEM_INDEX_VIDMEM;
}

// `last` is one past the final vertex. With a range of 100, a triangle starting at 97 gives 97 + 3
// = 100 and fits, while one starting at 98 does not. The 64-bit parameter lets callers add start
// and count without wrapping.
bool bRangeFits(const D3dContext* ctx, ULONGLONG last) { return last <= ctx->ulRangeCount; }

// Reorders the arguments for dDrawDispatch and defaults the byte offset to 0, which only the
// clipped fans of op 58 replace.
HRESULT dDrawFrom(D3dContext* ctx, ULONG start, ULONG kind, ULONG primitives, ULONG count, ULONG byteOffset = 0) {
  return dDrawDispatch(ctx, kind, primitives, count, start, byteOffset);
}

HRESULT dOpPoints(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* records = pDp2Records(cmd);
  // All records are checked before the first is drawn, so a bad range in a later record rejects
  // the command without leaving part of it on screen. Empty records are exempt here and skipped in
  // the second loop.
  for (ULONG i = 0; i < cmd->wCount; ++i) {
    ULONG count = ulDp2Half(records, i * 4), start = ulDp2Half(records, i * 4 + 2);
    if (count && !bRangeFits(ctx, ULONGLONG{start} + count)) return D3DERR_COMMAND_UNPARSED;
  }
  vUseStreamIndices(ctx);
  for (ULONG i = 0; i < cmd->wCount; ++i) {
    ULONG count = ulDp2Half(records, i * 4), start = ulDp2Half(records, i * 4 + 2);
    if (!count) continue;
    HRESULT hr = dDrawFrom(ctx, start, kKindPoints, count, count);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Non-indexed primitives from one 16-bit start: vertices used = start + perPrim * count + extra.
template <ULONG Kind, ULONG PerPrim, ULONG Extra>
HRESULT dOpStreamPrimitive(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const ULONG start = ulDp2Half(pDp2Records(cmd));
  const ULONG count = cmd->wCount;
  // A strip (PerPrim 1, Extra 2) of 5 triangles reads 1 * 5 + 2 = 7 vertices; a list (3, 0) of 5
  // reads 15.
  const ULONGLONG vertices = ULONGLONG{PerPrim} * count + Extra;
  // An empty list reads no vertices, so its start is not held against the range. An empty strip or
  // fan still counts its Extra vertices and is checked.
  const bool passes = Extra == 0 && count == 0;
  if (!passes && !bRangeFits(ctx, start + vertices)) return D3DERR_COMMAND_UNPARSED;
  vUseStreamIndices(ctx);
  return dDrawFrom(ctx, start, Kind, count, static_cast<ULONG>(vertices));
}

// Indexed primitives whose indices follow in the command; `Based` ones start with a base vertex.
// Records of `RecordBytes` carry more than their indices (op 3's edge flags): the index record
// holds the whole records, as the layers read them.
template <ULONG Kind, ULONG PerPrim, ULONG Extra, bool Based, ULONG RecordBytes = 0>
HRESULT dOpInlineIndexed(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* records = pDp2Records(cmd);
  ULONG base = 0;
  if (Based) {
    // The base vertex is a 16-bit word in front of the indices, so the index data starts 2 bytes
    // further on. It is passed on as the draw's start.
    base = ulDp2Half(records);
    records += 2;
  }
  // Ten strip triangles need 10 + 2 = 12 indices, or 24 bytes. For op 3, ten records give 30
  // indices, but the size passed on is 10 * 8 = 80 bytes, since each record also holds its edge
  // flags.
  const ULONG indices = cmd->wCount * PerPrim + Extra;
  vUseInlineIndices(ctx, records, RecordBytes ? cmd->wCount * RecordBytes : indices * kIndexBytes);
  return dDrawFrom(ctx, base, Kind, cmd->wCount, indices);
}

// Size of a command with a 16-bit base followed by indices, not rounded up. Op 26 with 10
// triangles takes the header plus 2 + 30 * 2 = 62 bytes. PerPrim and Extra must match those of the
// handler in the same kParserOps row.
template <ULONG PerPrim, ULONG Extra>
BOOL bInlineIndexBytes(const D3dContext*, const BYTE* at, ULONG, ULONGLONG* bytes) {
  const ULONG count = reinterpret_cast<const Dp2Command*>(at)->wCount;
  *bytes = DP2_HEADER_BYTES + 2 + (ULONGLONG{count} * PerPrim + Extra) * kIndexBytes;
  return TRUE;
}

// Vertices in the command stream, after `skip` bytes, as stream 0 with its current stride.
template <ULONG PerPrim, ULONG Extra, ULONG Skip>
BOOL bInlineVertexBytes(const D3dContext* ctx, const BYTE* at, ULONG, ULONGLONG* bytes) {
  // The stride is held in 4-byte words. A fan of 2 triangles with a stride of 5 words has 4
  // vertices, so 4 + 4 * 5 * 4 = 84 bytes follow the header. As the size depends on the current
  // stride of stream 0, the commands before this one must have taken effect before it is measured.
  const ULONG count = reinterpret_cast<const Dp2Command*>(at)->wCount;
  *bytes = ullAlign4(DP2_HEADER_BYTES + Skip + (ULONGLONG{count} * PerPrim + Extra) * ctx->aStreams[0].ulStride * 4);
  return TRUE;
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so edges beyond bit 31 read as 0 and
// are not drawn as outlines.
ULONG ulBit(ULONG word, ULONG n) { return n < 32 ? (word >> n) & 1 : 0; }

// Wireframe fans draw as triangles whose edge flags say which edges are outlines. Their indices are
// 16 bits: a fan of more triangles than they reach (op 58 counts in 32 bits) is refused, before its
// scratch size wraps or its loop runs for billions of triangles.
HRESULT dDrawFanEdges(D3dContext* ctx, ULONG count, ULONG edgeFlags, ULONG byteOffset) {
  if (count == 0) return S_OK;
  if (count > kFanEdgeTrianglesMax) return D3DERR_COMMAND_UNPARSED;
  std::unique_ptr<BYTE[]> storage(new (std::nothrow) BYTE[count * kFanIndexRecordBytes]);
  if (!storage) return E_OUTOFMEMORY;
  BYTE* records = storage.get();
  for (ULONG i = 0; i < count; ++i) {
    // Triangle i uses fan vertices i + 1, i + 2 and 0. With the shared vertex last, edge 0 is the
    // outer one, edge 1 runs back to vertex 0 and edge 2 runs from vertex 0 to i + 1.
    WORD r[4] = {static_cast<WORD>(i + 1), static_cast<WORD>(i + 2), 0, 0};
    // In the source word, bit 0 is the fan's first spoke, bit i + 1 is the outer edge of triangle
    // i, and the bit after the last outer edge is the closing spoke. Inner spokes get no flag. For
    // two triangles and edgeFlags 0xF, the first gets 1 | 4 = 5 and the second 1 | 2 = 3.
    ULONG flags = ulBit(edgeFlags, i + 1);
    if (i + 1 == count) flags |= ulBit(edgeFlags, i + 2) << 1;
    if (i == 0) flags |= ulBit(edgeFlags, 0) << 2;
    // The flags sit in the high byte of the fourth word, so a value of 5 is stored as 0x0500.
    r[3] = static_cast<WORD>(flags << 8);
    std::memcpy(records + i * kFanIndexRecordBytes, r, sizeof(r));
  }
  // The binding made next points into `storage`, which is freed when this function returns, so the
  // previous index record is put back after the draw whether or not it succeeded.
  const D3dStreamRecord saved = ctx->Index;
  vUseInlineIndices(ctx, records, count * kFanIndexRecordBytes);
  // Three indices per triangle are counted, although each record takes 8 bytes; the edge-flag kind
  // tells the draw about the fourth word.
  HRESULT hr = dDrawFrom(ctx, 0, kKindTriangleIndexedEdge, count, count * 3, byteOffset);
  ctx->Index = saved;
  return hr;
}

HRESULT dOpInlineFan(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* records = pDp2Records(cmd);
  const ULONG count = cmd->wCount;
  // The payload begins with the 4-byte edge word, so the vertices start at offset 4.
  // bInlineVertexBytes<1, 2, 4> accounts for the same skip and the same count + 2 vertices.
  vStreamsBeginImmediate(count + 2, const_cast<BYTE*>(records + 4), ctx);
  vUseStreamIndices(ctx);
  // Edge flags matter only when outlines are drawn. In other fill modes the fan goes out directly,
  // without building an index list.
  HRESULT hr = ulGetRenderState(ctx, kRsFillMode) == kFillWireframe
                   ? dDrawFanEdges(ctx, count, ulDp2Word(records), 0)
                   : dDrawFrom(ctx, 0, kKindFan, count, count + 2);
  // Reached on failure too: the immediate vertices must be unbound before the parser moves on, and
  // the draw's result is returned afterwards.
  vStreamsEndImmediate(ctx);
  return hr;
}

HRESULT dOpInlineLines(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // Each line has two vertices of its own, directly behind the header. The begin and end calls
  // bracket the draw as in dOpInlineFan.
  vStreamsBeginImmediate(cmd->wCount * 2, const_cast<BYTE*>(pDp2Records(cmd)), ctx);
  vUseStreamIndices(ctx);
  HRESULT hr = dDrawFrom(ctx, 0, kKindLineList, cmd->wCount, cmd->wCount * 2);
  vStreamsEndImmediate(ctx);
  return hr;
}

// Op 58 {first vertex byte offset, edge flags, primitive count}: clipped fans from the streams.
HRESULT dOpClippedFans(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 12) {
    const ULONG offset = ulDp2Word(r), edges = ulDp2Word(r, 4), count = ulDp2Word(r, 8);
    if (count > ~0u - 2) return D3DERR_COMMAND_UNPARSED;  // its vertex count would wrap
    // Each fan sets its own range of count + 2 vertices starting at 0; its position in the stream
    // is given by the byte offset passed to the draw.
    vCtxSetIndexRange(ctx, 0, count + 2);
    HRESULT hr = ulGetRenderState(ctx, kRsFillMode) == kFillWireframe
                     ? dDrawFanEdges(ctx, count, edges, offset)
                     : dDrawFrom(ctx, 0, kKindFan, count, count + 2, offset);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// ---- draws with records, resources, surfaces and queries ----

HRESULT dOpDrawRecords(D3dContext* ctx, const Dp2Command* cmd, ULONG bytes) {
  // The opcode travels with each record, so dDp2DrawRecord can tell apart ops that share a record
  // size, such as 52 and 59. The first failing draw ends the command, and the draws before it
  // stand.
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += bytes) {
    HRESULT hr = dDp2DrawRecord(ctx, cmd->bCommand, r);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}
HRESULT dOpDraw12(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) { return dOpDrawRecords(ctx, cmd, 12); }
HRESULT dOpDraw24(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) { return dOpDrawRecords(ctx, cmd, 24); }

// For commands that are recognised but have no effect here. They still need a row in kParserOps,
// because their size is what lets the parser step over them.
HRESULT dOpSkip(D3dContext*, const Dp2Command*, DrawPrimitives2Data*) { return S_OK; }

HRESULT dOpSurface(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // One handler covers several record sizes, so the opcode is passed along with the record count;
  // the table row has already fixed the stride used for the bounds check.
  return dDp2SurfaceOp(ctx, cmd->bCommand, pDp2Records(cmd), cmd->wCount);
}

HRESULT dOpStateBlock(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dSbStateSet(ctx, pDp2Records(cmd));
}

HRESULT dOpTargets(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* r = pDp2Records(cmd);
  // The colour target is set first, and a failure there leaves the depth buffer unchanged.
  HRESULT hr = dCtxSetRenderTargetHandle(ctx, 0, ulDp2Word(r), 0);
  return hr == S_OK ? dCtxSetDepthHandle(ctx, ulDp2Word(r, 4)) : hr;
}

HRESULT dOpFirstTarget(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* r = pDp2Records(cmd);
  // Here the record names the target index itself, followed by the handle, whereas dOpTargets sets
  // index 0. Records after the first are ignored.
  return cmd->wCount ? dCtxSetRenderTargetHandle(ctx, ulDp2Word(r), ulDp2Word(r, 4), 0) : S_OK;
}

HRESULT dOpFirstDepth(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return cmd->wCount ? dCtxSetDepthHandle(ctx, ulDp2Word(pDp2Records(cmd))) : S_OK;
}

// The call's vertices for stream 0; records for other streams are ignored.
HRESULT dOpUserStream(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data* data) {
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 8) {
    // The binding needs the caller's own vertex memory, so without DP2_FLAG_USER_VERTICES even a
    // stream 0 record does nothing.
    if (ulDp2Word(r) != 0 || !data || !(data->dwFlags & DP2_FLAG_USER_VERTICES)) continue;
    vStreamBindUserMemory(ulDp2Word(r, 4), static_cast<BYTE*>(data->lpVertices) + data->dwVertexOffset, ctx,
                          data->dwVertexLength);
  }
  return S_OK;
}

// The two modes also differ in what they return. With stopOnFailure the first error comes back
// unchanged; without it every handle is tried and any failure is reported as D3DERR_SHADER_CALL.
template <typename Fn>
HRESULT dEachHandle(const Dp2Command* cmd, bool stopOnFailure, Fn fn) {
  const BYTE* r = pDp2Records(cmd);
  bool failed = false;
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 4) {
    HRESULT hr = fn(ulDp2Word(r));
    if (hr != S_OK && stopOnFailure) return hr;
    failed |= hr != S_OK;
  }
  return failed ? D3DERR_SHADER_CALL : S_OK;
}

// The second header word is the code size in bytes. Widening it before the addition keeps a huge
// size from wrapping to a small record that would pass the bounds check.
BOOL bShaderRecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kShaderHeaderBytes) return FALSE;
  *bytes = kShaderHeaderBytes + ULONGLONG{ulDp2Word(at, 4)};
  return TRUE;
}

// Op 71's second word counts 8-byte elements.
BOOL bVsDeclRecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kShaderHeaderBytes) return FALSE;
  *bytes = kShaderHeaderBytes + ULONGLONG{ulDp2Word(at, 4)} * 8;
  return TRUE;
}

// Declaration and code follow the 12-byte header back to back. For sizes 32 and 100 the record is
// 12 + 32 + 100 = 144 bytes.
BOOL bVsCreateRecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kVsCreateHeaderBytes) return FALSE;
  *bytes = kVsCreateHeaderBytes + ULONGLONG{ulDp2Word(at, 4)} + ulDp2Word(at, 8);
  return TRUE;
}

template <HRESULT (*Create)(D3dContext*, const BYTE*, ULONG), PFN_DP2_SIZE Size>
HRESULT dOpShaderCreate(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // Every record is created; a failed one fails the command even when a later one succeeds, so the
  // runtime never takes a refused handle for a live object.
  HRESULT failed = S_OK;
  dDp2ForEachSelf(ctx, cmd, Size, false, [&](const BYTE* r, ULONG n) {
    const HRESULT hr = Create(ctx, r, n);
    if (hr != S_OK) failed = hr;
    return hr;
  });
  return failed == S_OK ? S_OK : D3DERR_SHADER_CALL;
}

// Unlike the vertex shader creations, this returns the result of the walk itself and does not turn
// it into D3DERR_SHADER_CALL.
HRESULT dOpPsCreate(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dDp2ForEachSelf(ctx, cmd, bShaderRecordBytes, true, [&](const BYTE* r, ULONG n) { return dPsCreate(ctx, r, n); });
}

HRESULT dOpPsDelete(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachHandle(cmd, true, [&](ULONG h) { return dPsDelete(ctx, h); });
}

// Handle 0 or an odd handle names a declaration, and may name a shader object too.
HRESULT dOpVsDelete(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachHandle(cmd, false, [&](ULONG h) {
    // An even, non-zero handle is passed over and counts as success.
    if (h != 0 && !(h & 1)) return S_OK;
    HRESULT hr = dVsDeclDelete(ctx, h);
    // The shader object is deleted only after its declaration was deleted successfully. The
    // context's handle is cleared afterwards in either case, so it does not keep naming the handle
    // just deleted.
    if (hr == S_OK && bVsHandleIsShader(ctx, h) && dVsDeleteFunction(ctx, h) != S_OK) hr = D3DERR_SHADER_CALL;
    if (ctx->ulVsHandle == h) ctx->ulVsHandle = 0;
    return hr;
  });
}

HRESULT dOpVsDeclDelete(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachHandle(cmd, false, [&](ULONG h) {
    // Cleared before the deletion and regardless of its outcome, so even a refused delete leaves
    // the context with no stored handle. dOpVsFunctionDelete does the same with the function
    // handle.
    if (ctx->ulVsHandle == h) ctx->ulVsHandle = 0;
    return dVsDeclDelete(ctx, h);
  });
}

HRESULT dOpVsFunctionDelete(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  return dEachHandle(cmd, false, [&](ULONG h) {
    if (ctx->ulVsFunctionHandle == h) ctx->ulVsFunctionHandle = 0;
    return dVsDeleteFunction(ctx, h);
  });
}

// Records of two words {id, argument}; the first failure stops the command.
template <HRESULT (*Op)(D3dContext*, ULONG, ULONG)>
HRESULT dOpQueryPairs(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  const BYTE* r = pDp2Records(cmd);
  for (ULONG i = 0; i < cmd->wCount; ++i, r += 8) {
    HRESULT hr = Op(ctx, ulDp2Word(r), ulDp2Word(r, 4));
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

HRESULT dOpQueryDelete(D3dContext* ctx, const Dp2Command* cmd, DrawPrimitives2Data*) {
  // The lambda reports success for each id, so an unknown query can't fail the command.
  dEachHandle(cmd, false, [&](ULONG id) {
    vQueryDelete(id, ctx);
    return S_OK;
  });
  return S_OK;
}


// The 12 bytes include the command header, as `at` is the start of the command. The 16-bit word at
// offset 10 counts 4-byte items: a value of 5 gives 12 + 20 = 32 bytes.
BOOL bOp31Bytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < kOp31HeaderBytes) return FALSE;
  *bytes = kOp31HeaderBytes + 4 * ULONGLONG{ulDp2Half(at, 10)};
  return TRUE;
}

// A fixed 16-byte block comes before the counted 16-byte records, so a command with wCount 0 still
// occupies the header plus 16 bytes.
BOOL bClearBytes(const D3dContext*, const BYTE* at, ULONG, ULONGLONG* bytes) {
  *bytes = DP2_HEADER_BYTES + 16 + ullDp2RecordBytes(reinterpret_cast<const Dp2Command*>(at)->wCount, 16);
  return TRUE;
}

// The commands the parser handles itself.
const Dp2OpEntry kParserOps[] = {
    {1, DP2_RECORDS, 4, nullptr, dOpPoints},
    {2, DP2_RECORDS, 4, nullptr, dOpInlineIndexed<kKindLineListIndexed, 2, 0, false>},
    {3, DP2_RECORDS, 8, nullptr, dOpInlineIndexed<kKindTriangleIndexedEdge, 3, 0, false, kFanIndexRecordBytes>},
    {15, DP2_ONE_RECORD, 2, nullptr, dOpStreamPrimitive<kKindLineList, 2, 0>},
    {16, DP2_ONE_RECORD, 2, nullptr, dOpStreamPrimitive<kKindLineStrip, 1, 1>},
    {17, DP2_COMPUTED, 0, bInlineIndexBytes<1, 1>, dOpInlineIndexed<kKindLineStripIndexed, 1, 1, true>},
    {18, DP2_ONE_RECORD, 2, nullptr, dOpStreamPrimitive<kKindTriangleList, 3, 0>},
    {19, DP2_ONE_RECORD, 2, nullptr, dOpStreamPrimitive<kKindTriangleStrip, 1, 2>},
    {20, DP2_COMPUTED, 0, bInlineIndexBytes<1, 2>, dOpInlineIndexed<kKindTriangleStripIndexed, 1, 2, true>},
    {21, DP2_ONE_RECORD, 2, nullptr, dOpStreamPrimitive<kKindFan, 1, 2>},
    {22, DP2_COMPUTED, 0, bInlineIndexBytes<1, 2>, dOpInlineIndexed<kKindFanIndexed, 1, 2, true>},
    {23, DP2_COMPUTED, 0, bInlineVertexBytes<1, 2, 4>, dOpInlineFan},
    {24, DP2_COMPUTED, 0, bInlineVertexBytes<2, 0, 0>, dOpInlineLines},
    {26, DP2_COMPUTED, 0, bInlineIndexBytes<3, 0>, dOpInlineIndexed<kKindTriangleIndexed, 3, 0, true>},
    {27, DP2_COMPUTED, 0, bInlineIndexBytes<2, 0>, dOpInlineIndexed<kKindLineListIndexed, 2, 0, true>},
    {30, DP2_RECORDS, 12, nullptr, dOpSkip},
    {31, DP2_COMPUTED, 0, bOp31Bytes, dOpSkip},
    {38, DP2_RECORDS, 36, nullptr, dOpSurface},
    {39, DP2_ONE_RECORD, 12, nullptr, dOpStateBlock},
    {40, DP2_RECORDS, 8, nullptr, dOpSkip},
    {41, DP2_ONE_RECORD, 8, nullptr, dOpTargets},
    {42, DP2_COMPUTED, 0, bClearBytes, dOpSurface},
    {43, DP2_RECORDS, 8, nullptr, dOpSkip},
    {45, DP2_SELF, 0, bVsCreateRecordBytes, dOpShaderCreate<dVsCreate, bVsCreateRecordBytes>},
    {46, DP2_RECORDS, 4, nullptr, dOpVsDelete},
    {50, DP2_RECORDS, 8, nullptr, dOpUserStream},
    {52, DP2_RECORDS, 12, nullptr, dOpDraw12},
    {53, DP2_RECORDS, 24, nullptr, dOpDraw24},
    {54, DP2_SELF, 0, bShaderRecordBytes, dOpPsCreate},
    {55, DP2_RECORDS, 4, nullptr, dOpPsDelete},
    {58, DP2_RECORDS, 12, nullptr, dOpClippedFans},
    {59, DP2_RECORDS, 12, nullptr, dOpDraw12},
    {60, DP2_RECORDS, 24, nullptr, dOpDraw24},
    {61, DP2_RECORDS, 8, nullptr, dOpSkip},
    {62, DP2_RECORDS, 8, nullptr, dOpSkip},
    {63, DP2_RECORDS, 48, nullptr, dOpSurface},
    {64, DP2_RECORDS, 24, nullptr, dOpSurface},
    {66, DP2_RECORDS, 20, nullptr, dOpSkip},
    {67, DP2_RECORDS, 28, nullptr, dOpSkip},
    {71, DP2_SELF, 0, bVsDeclRecordBytes, dOpShaderCreate<dVsDeclCreate, bVsDeclRecordBytes>},
    {72, DP2_RECORDS, 4, nullptr, dOpVsDeclDelete},
    {74, DP2_SELF, 0, bShaderRecordBytes, dOpShaderCreate<dVsCreateFunction, bShaderRecordBytes>},
    {75, DP2_RECORDS, 4, nullptr, dOpVsFunctionDelete},
    {81, DP2_RECORDS, 52, nullptr, dOpSurface},
    {82, DP2_RECORDS, 24, nullptr, dOpSurface},
    {84, DP2_RECORDS, 8, nullptr, dOpQueryPairs<dQueryCreate>},
    {85, DP2_RECORDS, 8, nullptr, dOpFirstTarget},
    {86, DP2_RECORDS, 4, nullptr, dOpFirstDepth},
    {89, DP2_RECORDS, 8, nullptr, dOpSurface},
    {90, DP2_RECORDS, 4, nullptr, dOpQueryDelete},
    {91, DP2_RECORDS, 8, nullptr, dOpQueryPairs<dQueryIssue>},
    {96, DP2_RECORDS, 52, nullptr, dOpSurface},
};

// Where each op is handled: the parser's own entry, or the op-table index (-1: neither).
struct OpRoute {
  const Dp2OpEntry* own;
  LONG tableIndex;
};
// Built once, on the first call, and then read by opcode. Parser entries are written last, so an
// op listed in both places would be handled by kParserOps.
const OpRoute& routeOf(BYTE op) {
  static const auto routes = [] {
    std::array<OpRoute, 256> a{};
    for (ULONG op = 0; op < 256; ++op) a[op] = {nullptr, lDp2OpTableIndex(static_cast<BYTE>(op))};
    for (const Dp2OpEntry& e : kParserOps) a[e.bOp] = {&e, -1};
    return a;
  }();
  return routes[op];
}

const Dp2OpEntry* pEntryFor(const D3dContext* ctx, BYTE op) {
  const OpRoute& route = routeOf(op);
  if (route.own) return route.own;
  // pOpTable may point at another table, such as the recording half, and Dp2OpTable is the
  // default. The stored index works in either half because their order is the same. Ops in
  // kParserOps return earlier, so switching tables does not affect them.
  const Dp2OpEntry* table = ctx->StateBlocks.pOpTable ? ctx->StateBlocks.pOpTable : Dp2OpTable;
  return route.tableIndex >= 0 ? &table[route.tableIndex] : nullptr;
}

// The command's bytes, header included; FALSE when a header or record set passes `available`.
bool bCommandBytes(const D3dContext* ctx, const Dp2OpEntry& e, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  // Both callers check that the header fits before they get here, so reading the count is within
  // the buffer.
  const ULONG count = reinterpret_cast<const Dp2Command*>(at)->wCount;
  switch (e.bLayout) {
    // The count is ignored for the size: in a primitive command such as op 15 it is the number of
    // primitives, not of records.
    case DP2_ONE_RECORD:
      *bytes = DP2_HEADER_BYTES + e.wBytes;
      break;
    case DP2_RECORDS:
      *bytes = DP2_HEADER_BYTES + ullDp2RecordBytes(count, e.wBytes);
      break;
    case DP2_SELF: {
      ULONGLONG offset = DP2_HEADER_BYTES;
      for (ULONG i = 0; i < count; ++i) {
        ULONGLONG record = 0;
        // The offset is tested first, since a previous record may claim to reach past the end;
        // only then is it valid to form the pointer and the remaining length. Offsets are 64-bit,
        // so large claimed sizes add up without wrapping.
        if (offset > available || !e.pfnSize(ctx, at + offset, static_cast<ULONG>(available - offset), &record)) {
          return false;
        }
        offset += record;
      }
      *bytes = offset;
      break;
    }
    case DP2_COMPUTED:
      if (!e.pfnSize(ctx, at, available, bytes)) return false;
      break;
  }
  // The last self-sized record is added without a test in the loop, so this comparison is what
  // catches one that runs past the end.
  return *bytes <= available;
}

// The runtime's callback decides; a next command that does not move forward inside the buffer is refused.
HRESULT dParseUnknown(D3dContext* ctx, BYTE** current, const BYTE* end) {
  PFN_D3D_PARSE_UNKNOWN callback = ctx->pDevice->D3d.pfnParseUnknown;
  if (!callback) return D3DERR_COMMAND_UNPARSED;
  PVOID next = nullptr;
  HRESULT hr = callback(*current, &next);
  if (hr != S_OK) return hr;
  auto* n = static_cast<BYTE*>(next);
  // A pointer at or before the current command would make the parse loop repeat forever; one past
  // `end` would continue outside the buffer. Exactly `end` is allowed and finishes the parse.
  if (n <= *current || n > end) return D3DERR_COMMAND_UNPARSED;
  *current = n;
  return S_OK;
}

HRESULT dParseCommand(D3dContext* ctx, BYTE** current, const BYTE* end, DrawPrimitives2Data* data) {
  const ULONG available = static_cast<ULONG>(end - *current);
  if (available < DP2_HEADER_BYTES) return D3DERR_COMMAND_UNPARSED;
  const auto* cmd = reinterpret_cast<const Dp2Command*>(*current);
  const Dp2OpEntry* e = pEntryFor(ctx, cmd->bCommand);
  if (!e) return dParseUnknown(ctx, current, end);
  ULONGLONG bytes = 0;
  if (!bCommandBytes(ctx, *e, *current, available, &bytes)) return D3DERR_COMMAND_UNPARSED;
  // From here on the handler may read its records without checking lengths, since the whole
  // command is known to fit.
  HRESULT hr = e->pfn(ctx, cmd, data);
  // On failure the pointer stays at the failing command. The entry point subtracts the surface
  // base from it to report the error offset.
  if (hr == S_OK) *current += bytes;
  return hr;
}

void vSendIfhRequest(DeviceRecord* device) {
  auto property = reinterpret_cast<PFN_KS_PROPERTY>(device->KernelServices.slot(15));
  // The request is optional: when slot 15 is empty, nothing is sent and parsing goes on.
  if (!property) return;
  KsProperty request{};
  request.cjSize = sizeof(request);
  request.ulProperty = 1;
  request.hContext = device->Ks.hKsContext;
  property(device->hDev2DServices, &request);
}

}  // namespace

// Measures one command without executing it. The result is 1 with *bytes set, 0 when the header or
// the body does not fit, and -1 for an op that only the runtime's callback could handle. For ops
// 23 and 24 the size is valid only for the stream 0 stride the context has at that moment.
LONG lDp2CommandBytes(const D3dContext* ctx, const BYTE* at, ULONG available, ULONGLONG* bytes) {
  if (available < DP2_HEADER_BYTES) return 0;
  const Dp2OpEntry* e = pEntryFor(ctx, reinterpret_cast<const Dp2Command*>(at)->bCommand);
  if (!e) return -1;
  return bCommandBytes(ctx, *e, at, available, bytes) ? 1 : 0;
}

HRESULT dDp2Parse(D3dContext* ctx, BYTE** current, BYTE* end, DrawPrimitives2Data* data) {
  DeviceRecord* device = ctx->pDevice;
  // Looks at the first opcode of the range before anything is parsed; the emptiness test comes
  // first so that an empty range is not read.
  if (*current < end && end - *current >= 1 && **current == kOpIdentifierFirstRecord) {
    vAppDetectOnDrawBatch(ctx);
  } else {
    vAppDetectClearBatchWord(device);
  }
  if (ctx->ulAppId == 246 && ulD3dSetting(device, SET_IFH) == 1) vSendIfhRequest(device);
  HRESULT hr = S_OK;
  while (*current < end) {
    // Only op 59 may add to an open batch. Any other command could change state the batched draws
    // depend on, so they are flushed before it runs.
    if (ctx->Batch.bEnabled && **current != 59) vDrawBatchFlush(ctx);
    hr = dParseCommand(ctx, current, end, data);
    if (hr != S_OK) break;
  }
  // Runs after a failure as well, so draws collected before the bad command are still issued and
  // none stay pending beyond this call. Its outcome does not alter the returned result.
  vDrawBatchFlush(ctx);
  return hr;
}
