// State blocks: recorded runs of state commands, replayed through the parser. While a block records,
// the context's op table is the recording half, so the state commands land in the block instead.
#include <cstring>

#include "d3d/d3d_dp2.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"

namespace {

constexpr ULONG kSbOpBegin = 0, kSbOpEnd = 1, kSbOpDelete = 2, kSbOpExecute = 3, kSbOpCapture = 4, kSbOpPredefined = 5;
constexpr ULONG kSbStep = 4096;

// The ops of which only the last entry is worth keeping: each replaces what the one before set.
bool bSingleValueOp(BYTE op) { return op == 28 || op == 29 || op == 32 || op == 33; }

const Dp2OpEntry* pRecordingTable() { return Dp2OpTable + DP2_OP_TABLE_OPS; }

// The slot of an existing block, or null (id past the table, or no block there).
StateBlock* pSbFind(D3dContext* ctx, ULONG id) {
  GrowArray& t = ctx->StateBlocks.Handles;
  if (!t.pData || id >= t.ulCapacity) return nullptr;
  auto* slot = static_cast<StateBlock*>(t.pData) + id;
  return slot->pbBuffer ? slot : nullptr;
}

void vSbEndRecording(D3dContext* ctx) {
  ctx->StateBlocks.pRecording = nullptr;
  ctx->StateBlocks.pOpTable = Dp2OpTable;
}

void vSbFreeBuffer(StateBlock* slot) {
  if (slot->pbBuffer) EngFreeMem(slot->pbBuffer);
  slot->pbBuffer = nullptr;
  slot->ulCapacity = slot->ulUsed = 0;
}

HRESULT dSbBegin(D3dContext* ctx, ULONG id) {
  // The block being recorded is replaced; ended first, since growing the table moves the slots.
  vSbEndRecording(ctx);
  auto* slot = static_cast<StateBlock*>(pArrayElement(id, &ctx->StateBlocks.Handles));
  if (!slot) return E_OUTOFMEMORY;
  // The id is re-used: its old commands go, or they would leak under the new block.
  vSbFreeBuffer(slot);
  slot->ulId = id;
  HRESULT hr = dSbBufferReserve(kSbStep, slot);
  if (hr != S_OK) return hr;
  ctx->StateBlocks.pRecording = slot;
  ctx->StateBlocks.pOpTable = pRecordingTable();
  return S_OK;
}

HRESULT dSbDelete(D3dContext* ctx, ULONG id) {
  StateBlock* slot = pSbFind(ctx, id);
  if (!slot) return E_INVALIDARG;
  if (slot == ctx->StateBlocks.pRecording) vSbEndRecording(ctx);
  vSbFreeBuffer(slot);
  return S_OK;
}

// The replay applies the commands: a block run while another records is not copied into it, and
// the block being recorded cannot grow under its own parse.
HRESULT dSbExecute(D3dContext* ctx, ULONG id) {
  StateBlock* slot = pSbFind(ctx, id);
  if (!slot) return E_INVALIDARG;
  if (slot->ulUsed == 0) return S_OK;
  const Dp2OpEntry* saved = ctx->StateBlocks.pOpTable;
  ctx->StateBlocks.pOpTable = Dp2OpTable;
  BYTE* current = slot->pbBuffer;
  HRESULT hr = dDp2Parse(ctx, &current, slot->pbBuffer + slot->ulUsed, nullptr);
  ctx->StateBlocks.pOpTable = saved;
  return hr == D3DERR_COMMAND_UNPARSED ? E_INVALIDARG : hr;
}

// Payload bytes after the header; the parser has already checked that they lie inside the command.
bool bPayloadBytes(const Dp2OpEntry& e, const Dp2Command* cmd, ULONGLONG* bytes) {
  switch (e.bLayout) {
    case DP2_ONE_RECORD:
      *bytes = e.wBytes;
      return true;
    case DP2_RECORDS:
      *bytes = ullDp2RecordBytes(cmd->wCount, e.wBytes);
      return true;
    case DP2_SELF: {
      const BYTE* base = pDp2Records(cmd);
      ULONGLONG offset = 0;
      for (ULONG i = 0; i < cmd->wCount; ++i) {
        ULONGLONG record = 0;
        if (offset > 0xFFFFFFFFull || !e.pfnSize(nullptr, base + offset, static_cast<ULONG>(~0u - offset), &record)) {
          return false;
        }
        offset += record;
      }
      *bytes = offset;
      return true;
    }
    case DP2_COMPUTED:
      break;
  }
  return false;
}

}  // namespace

HRESULT dSbBufferReserve(ULONG bytes, StateBlock* block) {
  const ULONGLONG need = ULONGLONG{block->ulUsed} + bytes;
  if (need <= block->ulCapacity) return S_OK;
  const ULONGLONG shortfall = need - block->ulCapacity;
  const ULONGLONG capacity = block->ulCapacity + (shortfall + kSbStep - 1) / kSbStep * kSbStep;
  if (capacity > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  auto* buffer = static_cast<BYTE*>(EngAllocMem(0, static_cast<ULONG>(capacity), D3D_TAG));
  if (!buffer) return E_OUTOFMEMORY;
  if (block->pbBuffer) {
    std::memcpy(buffer, block->pbBuffer, block->ulUsed);
    EngFreeMem(block->pbBuffer);
  }
  block->pbBuffer = buffer;
  block->ulCapacity = static_cast<ULONG>(capacity);
  return S_OK;
}

HRESULT dSbAppend(D3dContext* ctx, ULONG bytes, const void* data) {
  StateBlock* block = ctx->StateBlocks.pRecording;
  if (!block) return E_INVALIDARG;
  HRESULT hr = dSbBufferReserve(bytes, block);
  if (hr != S_OK) return hr;
  std::memcpy(block->pbBuffer + block->ulUsed, data, bytes);
  block->ulUsed += bytes;
  return S_OK;
}

HRESULT dSbRecordCommand(D3dContext* ctx, const Dp2Command* cmd) {
  StateBlock* block = ctx->StateBlocks.pRecording;
  const LONG index = lDp2OpTableIndex(cmd->bCommand);
  if (!block || index < 0) return E_INVALIDARG;
  const Dp2OpEntry& e = Dp2OpTable[index];
  if (bSingleValueOp(cmd->bCommand)) {
    // The header with count 1 and the last entry go in together, so a failure leaves nothing behind.
    ULONG entries = e.bLayout == DP2_ONE_RECORD ? 1 : cmd->wCount;
    if (entries == 0) return S_OK;
    const ULONG bytes = DP2_HEADER_BYTES + e.wBytes;
    HRESULT hr = dSbBufferReserve(bytes, block);
    if (hr != S_OK) return hr;
    Dp2Command header = *cmd;
    header.wCount = 1;
    BYTE* at = block->pbBuffer + block->ulUsed;
    std::memcpy(at, &header, DP2_HEADER_BYTES);
    std::memcpy(at + DP2_HEADER_BYTES, pDp2Records(cmd) + (entries - 1) * e.wBytes, e.wBytes);
    block->ulUsed += bytes;
    return S_OK;
  }
  ULONGLONG payload = 0;
  if (!bPayloadBytes(e, cmd, &payload) || payload > 0xFFFFFFFFull - DP2_HEADER_BYTES) return E_INVALIDARG;
  return dSbAppend(ctx, static_cast<ULONG>(DP2_HEADER_BYTES + payload), cmd);
}

HRESULT dSbStateSet(D3dContext* ctx, const BYTE* record) {
  const ULONG operation = ulDp2Word(record), id = ulDp2Word(record, 4);
  switch (operation) {
    case kSbOpBegin:
      return dSbBegin(ctx, id);
    case kSbOpEnd:
      vSbEndRecording(ctx);
      return S_OK;
    case kSbOpDelete:
      return dSbDelete(ctx, id);
    case kSbOpExecute:
      return dSbExecute(ctx, id);
    case kSbOpCapture:
    case kSbOpPredefined:
      return E_NOTIMPL;  // capture and the predefined blocks come with their own unit
    default:
      return E_INVALIDARG;
  }
}

void vSbTableDestroy(D3dContext* ctx) {
  vSbEndRecording(ctx);
  GrowArray& t = ctx->StateBlocks.Handles;
  auto* slots = static_cast<StateBlock*>(t.pData);
  for (ULONG i = 0; slots && i < t.ulCapacity; ++i) vSbFreeBuffer(&slots[i]);
  if (t.pData) EngFreeMem(t.pData);
  t = {nullptr, sizeof(StateBlock), 0};
}
