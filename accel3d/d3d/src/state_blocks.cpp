// State blocks: recorded runs of state commands, replayed through the parser. While a block records,
// the context's op table is the recording half, so the state commands land in the block instead.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "d3d/d3d_dp2.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"

namespace {

constexpr ULONG kSbOpBegin = 0, kSbOpEnd = 1, kSbOpDelete = 2, kSbOpExecute = 3, kSbOpCapture = 4, kSbOpPredefined = 5;
// Growth unit of a block's buffer. dSbBegin also reserves this much at once, which gives a new
// block its non-null buffer.
constexpr ULONG kSbStep = 4096;

// The ops of which only the last entry is worth keeping: each replaces what the one before set.
bool bSingleValueOp(BYTE op) { return op == 28 || op == 29 || op == 32 || op == 33; }

// Dp2OpTable holds two halves of DP2_OP_TABLE_OPS entries each: the applying half comes first, the
// recording half right after it.
const Dp2OpEntry* pRecordingTable() { return Dp2OpTable + DP2_OP_TABLE_OPS; }

// The slot of an existing block, or null (id past the table, or no block there).
StateBlock* pSbFind(D3dContext* ctx, ULONG id) {
  GrowArray& t = ctx->StateBlocks.Handles;
  if (!t.pData || id >= t.ulCapacity) return nullptr;
  auto* slot = static_cast<StateBlock*>(t.pData) + id;
  // The buffer pointer is what marks a block as existing. A block that was begun but holds no
  // commands is still found, while a deleted one stays in the table with a null buffer and is not.
  return slot->pbBuffer ? slot : nullptr;
}

// Both fields go together: with no block to record into, the parser must be back on the applying
// half. The block itself is left as it is, and the call does no harm when nothing records.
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
  auto* slot = static_cast<StateBlock*>(pD3dHandleSlot(id, &ctx->StateBlocks.Handles));
  if (!slot) return E_OUTOFMEMORY;
  // The id is re-used: its old commands go, or they would leak under the new block.
  vSbFreeBuffer(slot);
  slot->ulId = id;
  // Reserved before the block is published as pRecording, so a failed allocation leaves the
  // context applying commands and the slot without a buffer, which pSbFind reads as no block.
  HRESULT hr = dSbBufferReserve(kSbStep, slot);
  if (hr != S_OK) return hr;
  ctx->StateBlocks.pRecording = slot;
  ctx->StateBlocks.pOpTable = pRecordingTable();
  return S_OK;
}

HRESULT dSbDelete(D3dContext* ctx, ULONG id) {
  StateBlock* slot = pSbFind(ctx, id);
  if (!slot) return E_INVALIDARG;
  // If recording went on, the next command would give the freed slot a new buffer and so bring the
  // deleted block back.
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
  // The parser gets a local cursor to advance, so the slot keeps pointing at the start of its
  // buffer for the next replay and for the free.
  BYTE* current = slot->pbBuffer;
  HRESULT hr = dDp2Parse(ctx, &current, slot->pbBuffer + slot->ulUsed, nullptr);
  ctx->StateBlocks.pOpTable = saved;
  // A command the parser leaves unparsed makes the block invalid; other results pass through
  // unchanged.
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
    // The records vary in length, so the total is found by sizing them one after another from the
    // start.
    case DP2_SELF: {
      const BYTE* base = pDp2Records(cmd);
      ULONGLONG offset = 0;
      for (ULONG i = 0; i < cmd->wCount; ++i) {
        ULONGLONG record = 0;
        // No end is known here, so the sizing function is offered all that 32 bits can still
        // count; the test on offset runs first to keep that subtraction from wrapping.
        if (offset > 0xFFFFFFFFull || !e.pfnSize(nullptr, base + offset, static_cast<ULONG>(~0u - offset), &record)) {
          return false;
        }
        offset += record;
      }
      *bytes = offset;
      return true;
    }
    // This layout has no size that can be worked out here, so dSbRecordCommand refuses such a
    // command with E_INVALIDARG.
    case DP2_COMPUTED:
      break;
  }
  return false;
}


// ---- capture: each recorded payload takes the context's current state ----

struct StateRange {
  // Both ends are included: {2, 2} is the single state 2, and {7, 10} covers the four states 7 to
  // 10.
  USHORT usFirst, usLast;
};
// The render states a capture refreshes; the others keep what was recorded.
constexpr StateRange kCapturedRenderStates[] = {
    {2, 2},     {4, 4},     {7, 10},    {12, 16},   {19, 29},   {34, 39},   {41, 41},   {47, 48},
    {52, 60},   {64, 95},   {128, 137}, {139, 148}, {151, 164}, {166, 168}, {170, 176}, {178, 195},
    {206, 209},
};

bool bInRanges(ULONG v, const StateRange* ranges, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    if (v >= ranges[i].usFirst && v <= ranges[i].usLast) return true;
  }
  return false;
}

// Texture-stage state number to the stage block's word (stages 0-7), or ~0u.
ULONG ulStageWord(ULONG state) {
  switch (state) {
    case 1: return TSS_COLOR_OP;
    case 2: return TSS_COLOR_ARG1;
    case 3: return TSS_COLOR_ARG2;
    case 4: return TSS_ALPHA_OP;
    case 5: return TSS_ALPHA_ARG1;
    case 6: return TSS_ALPHA_ARG2;
    // Relies on the four words from TSS_BUMP00 being consecutive: state 9 gives TSS_BUMP00 + 2.
    // The pair at TSS_LUMINANCE_SCALE works the same way.
    case 7: case 8: case 9: case 10: return TSS_BUMP00 + state - 7;
    case 11: return TSS_TEXCOORD_INDEX;
    case 22: case 23: return TSS_LUMINANCE_SCALE + state - 22;
    case 24: return TSS_FLAGS_AS_SET;
    case 26: return TSS_COLOR_ARG0;
    case 27: return TSS_ALPHA_ARG0;
    case 28: return TSS_RESULT_ARG;
    case 32: return TSS_CONSTANT;
    default: return ~0u;
  }
}

// Sampler state number to the sampler block's word as set, or ~0u.
ULONG ulSamplerWord(ULONG state) {
  switch (state) {
    case 0: return SS_HANDLE;
    case 12: return SS_LEGACY_ADDRESS;
    case 13: return SS_ADDRESS_U_SET;
    case 14: return SS_ADDRESS_V_SET;
    case 25: return SS_ADDRESS_W_SET;
    case 15: return SS_BORDER_COLOR;
    case 16: return SS_MAG_FILTER_SET;
    case 17: return SS_MIN_FILTER_SET;
    case 18: return SS_MIP_FILTER_SET;
    case 19: return SS_LOD_BIAS_SET;
    case 20: return SS_MAX_MIP_LEVEL_SET;
    case 21: return SS_MAX_ANISOTROPY_SET;
    case 29: return SS_STATE29;
    case 31: return SS_STATE31;
    default: return ~0u;
  }
}

// Looks for a stage word first and for a sampler word if there is none. A stage state with a stage
// past D3D_STAGES fails without trying the samplers. On false, *value is not written, and the
// capture keeps the recorded value.
bool bCurrentStageState(const D3dContext* ctx, ULONG stage, ULONG state, ULONG* value) {
  const ULONG word = ulStageWord(state);
  if (word != ~0u) {
    if (stage >= D3D_STAGES) return false;
    *value = ctx->aulStage[stage][word];
    return true;
  }
  const ULONG sword = ulSamplerWord(state), block = ulSamplerBlock(stage);
  if (sword == ~0u || block == D3D_SAMPLER_NONE) return false;
  *value = ctx->aulSampler[block][sword];
  return true;
}

// Copied as bytes, so the target needs no particular alignment inside the block.
void vPutWord(BYTE* at, ULONG v) { std::memcpy(at, &v, 4); }

// The shadow of a constant class: vertex (float, integer, boolean) or pixel, with its register count.
struct ConstShadow {
  // Null when the context has no shadow of the class; ulRegisters is then 0 as well, while ulBytes
  // still holds the size of one register, so records can be stepped over.
  const BYTE* pbBase;
  ULONG ulRegisters;
  ULONG ulBytes;
};
ConstShadow ConstShadowFor(const D3dContext* ctx, BYTE op) {
  switch (op) {
    case 48: case 77: case 83: {
      // Op 77 gives class 1 with 16 bytes a register, op 83 gives class 2 with 4 bytes a register.
      const ULONG cls = op == 48 ? 0 : op == 77 ? 1 : 2;
      const ULONG regs = ctx->Vs.pConsts && ctx->apVsConstShadow[cls] ? ctx->Vs.pConsts[cls].ulRegisters : 0;
      return {static_cast<const BYTE*>(ctx->apVsConstShadow[cls]), regs, cls == 2 ? 4u : 16u};
    }
    // Every op not listed above lands here, and one that is neither 57 nor 93 counts as class 2,
    // so callers must pass constant ops only.
    default: {
      const ULONG cls = op == 57 ? 0 : op == 93 ? 1 : 2;
      const BYTE* shadows[3] = {ctx->Ps.pShadows, ctx->Ps.pIntShadow, ctx->Ps.pBoolShadow};
      return {shadows[cls], shadows[cls] ? ctx->Ps.aulRegisters[cls] : 0, cls == 2 ? 4u : 16u};
    }
  }
}

// Matrix of a transform type in Direct3D order; false for types the context keeps no matrix for.
bool bCurrentMatrix(const D3dContext* ctx, ULONG type, FLOAT* out) {
  const Matrix4* stored = nullptr;
  // Types 1, 4, 5 and 6 are other names for the first four world matrices: 1 becomes 256, 4
  // becomes 257, 5 becomes 258 and 6 becomes 259.
  if (type == 1 || (type >= 4 && type <= 6)) type = 256 + (type == 1 ? 0 : type - 3);
  if (type == 2) stored = &ctx->Transform.View;
  else if (type == 3) stored = &ctx->Transform.Projection;
  else if (type >= 16 && type < 16 + D3D_STAGES) {
    // The texture matrices are copied as they are stored; the view, projection and world matrices
    // below are kept transposed.
    std::memcpy(out, ctx->Transform.afTexture[type - 16], 64);
    return true;
  } else if (type >= 256 && type < 256 + D3D_WORLD_MATRICES) stored = &ctx->Transform.aWorld[type - 256];
  if (!stored) return false;
  for (ULONG r = 0; r < 4; ++r) {
    // Swaps rows and columns: out[1], row 0 column 1, comes from e[4].
    for (ULONG c = 0; c < 4; ++c) out[r * 4 + c] = stored->e[c * 4 + r];
  }
  return true;
}

// Bytes of a recorded command, bounded by what is left of the block; false when it passes the end.
bool bSbCommandBytes(const D3dContext* ctx, const BYTE* at, ULONG available, ULONG* bytes) {
  if (available < DP2_HEADER_BYTES) return false;
  const auto* cmd = reinterpret_cast<const Dp2Command*>(at);
  const LONG index = lDp2OpTableIndex(cmd->bCommand);
  if (index < 0) return false;
  const Dp2OpEntry& e = Dp2OpTable[index];
  ULONGLONG payload = 0;
  ULONG left = available - DP2_HEADER_BYTES;
  switch (e.bLayout) {
    case DP2_ONE_RECORD: payload = e.wBytes; break;
    case DP2_RECORDS: payload = ullDp2RecordBytes(cmd->wCount, e.wBytes); break;
    case DP2_SELF:
      for (ULONG i = 0; i < cmd->wCount; ++i) {
        ULONGLONG record = 0;
        // The comparison must come before the subtraction, or a record that ran past the end would
        // make the remaining size wrap to a huge one.
        if (payload > left || !e.pfnSize(ctx, at + DP2_HEADER_BYTES + payload, left - static_cast<ULONG>(payload),
                                         &record)) {
          return false;
        }
        payload += record;
      }
      break;
    default: return false;
  }
  if (payload > left) return false;
  *bytes = DP2_HEADER_BYTES + static_cast<ULONG>(payload);
  return true;
}

// Each record is {first register, count} followed by the values. Only the values are refreshed.
void vCaptureConstants(const D3dContext* ctx, BYTE op, BYTE* r, ULONG count, ULONG recordHeader) {
  const ConstShadow sh = ConstShadowFor(ctx, op);
  for (ULONG i = 0; i < count; ++i) {
    const ULONG first = ulDp2Word(r), n = ulDp2Word(r, 4);
    BYTE* values = r + recordHeader;
    if (sh.pbBase && first < sh.ulRegisters) {
      // Clips the copy to the registers the shadow has. With 256 registers, a record of 10 from
      // register 250 gets 6 fresh values and keeps the last 4 as recorded.
      const ULONG copied = std::min(n, sh.ulRegisters - first);
      std::memcpy(values, sh.pbBase + static_cast<size_t>(first) * sh.ulBytes, static_cast<size_t>(copied) * sh.ulBytes);
    }
    // Steps by the recorded count, not the copied one, since the clipped values still take up room
    // in the record.
    r = values + static_cast<size_t>(n) * sh.ulBytes;
  }
}

// Overwrites in place and never changes a command's length, so the block can be walked while it is
// captured. Where the context has no matching value, the recorded one stays. The record sizes used
// here must agree with those of the op table.
void vCaptureCommand(D3dContext* ctx, Dp2Command* cmd) {
  BYTE* r = reinterpret_cast<BYTE*>(cmd + 1);
  const ULONG count = cmd->wCount;
  switch (cmd->bCommand) {
    case 8:
      for (ULONG i = 0; i < count; ++i, r += 8) {
        const ULONG state = ulDp2Word(r);
        if (bInRanges(state, kCapturedRenderStates, std::size(kCapturedRenderStates))) {
          vPutWord(r + 4, ulGetRenderState(ctx, state));
        }
      }
      break;
    case 25:
      for (ULONG i = 0; i < count; ++i, r += 8) {
        ULONG value;
        if (bCurrentStageState(ctx, ulDp2Half(r), ulDp2Half(r, 2), &value)) vPutWord(r + 4, value);
      }
      break;
    // No loop is needed: dSbRecordCommand and dSbAddOtherState both store this op with a count of
    // 1.
    case 28:
      vPutWord(r, ctx->ViewportAsSet.ulX);
      vPutWord(r + 4, ctx->ViewportAsSet.ulY);
      vPutWord(r + 8, ctx->ViewportAsSet.ulWidth);
      vPutWord(r + 12, ctx->ViewportAsSet.ulHeight);
      break;
    case 29:
      std::memcpy(r, &ctx->fNearW, 4);
      std::memcpy(r + 4, &ctx->fFarW, 4);
      break;
    case 32:
      for (ULONG i = 0; i < count; ++i, r += 8) {
        std::memcpy(r, &ctx->Viewport.fMinZ, 4);
        std::memcpy(r + 4, &ctx->Viewport.fMaxZ, 4);
      }
      break;
    case 33:
      for (ULONG i = 0; i < count; ++i, r += 68) std::memcpy(r, ctx->aulMaterial, 68);
      break;
    case 79:
      for (ULONG i = 0; i < count; ++i, r += 16) std::memcpy(r, &ctx->Scissor, 16);
      break;
    case 34:
      for (ULONG i = 0; i < count; ++i) {
        const ULONG type = ulDp2Word(r, 4);
        const LightRecord* light = pLightByIndex(ctx, ulDp2Word(r));
        // Types 0 and 1 carry no data, so one can turn into the other without moving the records
        // behind: an enabled light gives 0, a disabled one gives 1.
        if (light && type <= 1) vPutWord(r + 4, (light->ulState & LIGHT_ENABLED) ? 0 : 1);
        if (light && type == 2) std::memcpy(r + 8, &light->ulType, LIGHT_DATA_WORDS * 4);
        // Records are of two lengths: 8 bytes, and for type 2 the light's data after them.
        r += 8 + (type == 2 ? LIGHT_DATA_WORDS * 4 : 0);
      }
      break;
    case 65:
      // Replaying a multiply with the captured matrix would apply it on top of itself: the captured
      // command sets the matrix instead.
      cmd->bCommand = 36;
      [[fallthrough]];
    case 36:
      for (ULONG i = 0; i < count; ++i, r += 68) {
        FLOAT m[16];
        // The top bit is masked off for the lookup only; the type word in the block keeps it.
        if (bCurrentMatrix(ctx, ulDp2Word(r) & 0x7FFFFFFF, m)) std::memcpy(r + 4, m, 64);
      }
      break;
    case 44:
      for (ULONG i = 0; i < count; ++i, r += 20) {
        const ULONG index = ulDp2Word(r);
        if (index < D3D_CLIP_PLANES) std::memcpy(r + 4, ctx->afClipPlanes[index], 16);
      }
      break;
    case 47: case 73:
      for (ULONG i = 0; i < count; ++i, r += 4) vPutWord(r, ctx->ulVsHandle);
      break;
    case 76:
      for (ULONG i = 0; i < count; ++i, r += 4) vPutWord(r, ctx->ulVsFunctionHandle);
      break;
    case 56:
      for (ULONG i = 0; i < count; ++i, r += 4) vPutWord(r, ctx->Ps.ulCurrentHandle);
      break;
    case 48: case 77: case 57: case 93: case 83: case 94:
      vCaptureConstants(ctx, cmd->bCommand, r, count, 8);
      break;
    case 49: case 80: {
      // The longer record has an offset word before the stride; in both, the stride is the last
      // word, which is why it is addressed from the record's end.
      const ULONG bytes = cmd->bCommand == 49 ? 12 : 16;
      for (ULONG i = 0; i < count; ++i, r += bytes) {
        const ULONG stream = ulDp2Word(r);
        if (stream >= D3D_STREAMS) continue;
        const D3dStreamRecord& s = ctx->aStreams[stream];
        vPutWord(r + 4, s.pBuffer ? s.ulHandle : 0);
        if (bytes == 16) vPutWord(r + 8, s.ulOffset * 4);
        // The context counts strides and offsets in dwords, the command in bytes: a stride of 6 is
        // written as 24.
        vPutWord(r + bytes - 4, s.ulStride * 4);
      }
      break;
    }
    case 51:
      for (ULONG i = 0; i < count; ++i, r += 8) {
        vPutWord(r, ctx->Index.pBuffer ? ctx->Index.ulHandle : 0);
        vPutWord(r + 4, ctx->Index.ulStride);
      }
      break;
    case 95:
      for (ULONG i = 0; i < count && i < D3D_STREAMS; ++i, r += 8) {
        vPutWord(r, i);
        vPutWord(r + 4, ctx->aStreams[i].ulFrequency);
      }
      break;
    default: break;  // light creation keeps what was recorded
  }
}

HRESULT dSbCaptureBlock(D3dContext* ctx, StateBlock* slot) {
  ULONG at = 0;
  while (at < slot->ulUsed) {
    ULONG bytes = 0;
    // The size is taken before the capture, which may change the op byte. An error part way
    // through leaves the commands before it already refreshed.
    if (!bSbCommandBytes(ctx, slot->pbBuffer + at, slot->ulUsed - at, &bytes)) return E_INVALIDARG;
    vCaptureCommand(ctx, reinterpret_cast<Dp2Command*>(slot->pbBuffer + at));
    at += bytes;
  }
  return S_OK;
}

HRESULT dSbCapture(D3dContext* ctx, ULONG id) {
  StateBlock* slot = pSbFind(ctx, id);
  if (!slot) return E_INVALIDARG;
  return dSbCaptureBlock(ctx, slot);
}

// ---- predefined blocks: the commands are laid out with their keys, then captured ----

constexpr BYTE kVertexRenderStates[] = {9,   29,  22,  28,  34,  35,  36,  37,  38,  48,  139, 141, 140,
                                        136, 137, 143, 142, 148, 147, 145, 146, 151, 152, 153, 154, 155,
                                        156, 157, 158, 159, 160, 161, 162, 163, 164, 166, 167, 170};
static_assert(std::size(kVertexRenderStates) == 38);
// Every key of both render state lists must also lie in kCapturedRenderStates. The values are laid
// out as zero, so a key the capture skips would be replayed as 0.
constexpr BYTE kPixelRenderStates[] = {7,   8,   9,   10,  14,  15,  16,  19,  20,  23,  24,  25,  26,  36,
                                       37,  38,  27,  47,  52,  53,  54,  55,  56,  57,  58,  59,  60,  128,
                                       129, 130, 131, 132, 133, 134, 135, 168, 171, 174, 175, 195, 176, 185,
                                       186, 187, 188, 189, 190, 191, 192, 206, 207, 208, 209, 193, 194};
static_assert(std::size(kPixelRenderStates) == 55);
// Both numbers are in kPixelStageStates too, so a block of type kSbTypeAll holds them twice, with
// the same captured values.
constexpr BYTE kVertexStageStates[] = {11, 24};
// Each number needs a word in ulStageWord or ulSamplerWord, or its zero value would stay in the
// block.
constexpr BYTE kPixelStageStates[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31};
static_assert(std::size(kPixelStageStates) == 29);

constexpr ULONG kSbTypeAll = 1, kSbTypePixel = 2, kSbTypeVertex = 3;

// A zeroed command of `payload` bytes at the end of the recording block; null when it cannot grow.
BYTE* pSbAddCommand(D3dContext* ctx, BYTE op, ULONG count, ULONG payload) {
  StateBlock* block = ctx->StateBlocks.pRecording;
  if (!block || count > 0xFFFF || dSbBufferReserve(DP2_HEADER_BYTES + payload, block) != S_OK) return nullptr;
  // Taken after the reserve, which may move the buffer. For the same reason the returned pointer
  // holds only until the next command is added, so callers write their keys before that.
  BYTE* at = block->pbBuffer + block->ulUsed;
  Dp2Command header{};
  header.bCommand = op;
  header.wCount = static_cast<WORD>(count);
  std::memcpy(at, &header, DP2_HEADER_BYTES);
  // Grown memory is not cleared by the allocation, and callers fill in just the keys that are not
  // zero.
  std::memset(at + DP2_HEADER_BYTES, 0, payload);
  block->ulUsed += DP2_HEADER_BYTES + payload;
  return at + DP2_HEADER_BYTES;
}

HRESULT dSbAddRenderStates(D3dContext* ctx, const BYTE* states, ULONG count) {
  BYTE* r = pSbAddCommand(ctx, 8, count, count * 8);
  if (!r) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < count; ++i) vPutWord(r + i * 8, states[i]);
  return S_OK;
}

HRESULT dSbAddStageStates(D3dContext* ctx, const BYTE* states, ULONG perStage) {
  const ULONG count = perStage * D3D_STAGES;
  BYTE* r = pSbAddCommand(ctx, 25, count, count * 8);
  if (!r) return E_OUTOFMEMORY;
  for (ULONG stage = 0; stage < D3D_STAGES; ++stage) {
    // The stage goes in the low half and the state in the high half: stage 2, state 11 gives
    // 0x000B0002. The capture reads the two halves back apart.
    for (ULONG i = 0; i < perStage; ++i, r += 8) vPutWord(r, stage | ULONG{states[i]} << 16);
  }
  return S_OK;
}

// One entry {0, all registers}; nothing for a class of no registers.
HRESULT dSbAddConstants(D3dContext* ctx, BYTE op) {
  const ConstShadow sh = ConstShadowFor(ctx, op);
  if (sh.ulRegisters == 0) return S_OK;
  // A class of 256 registers of 16 bytes makes a payload of 8 + 4096 = 4104 bytes. The
  // first-register word stays 0.
  BYTE* r = pSbAddCommand(ctx, op, 1, 8 + sh.ulRegisters * sh.ulBytes);
  if (!r) return E_OUTOFMEMORY;
  vPutWord(r + 4, sh.ulRegisters);
  return S_OK;
}

HRESULT dSbAddHandle(D3dContext* ctx, BYTE op) { return pSbAddCommand(ctx, op, 1, 4) ? S_OK : E_OUTOFMEMORY; }

HRESULT dSbAddPixelState(D3dContext* ctx) {
  HRESULT hr = dSbAddRenderStates(ctx, kPixelRenderStates, std::size(kPixelRenderStates));
  if (hr == S_OK) hr = dSbAddStageStates(ctx, kPixelStageStates, std::size(kPixelStageStates));
  if (hr == S_OK) hr = dSbAddHandle(ctx, 56);
  for (BYTE op : {57, 93, 94}) {
    // Once a step fails the rest are skipped, so the first error is the one returned.
    if (hr == S_OK) hr = dSbAddConstants(ctx, op);
  }
  return hr;
}

HRESULT dSbAddVertexState(D3dContext* ctx) {
  HRESULT hr = dSbAddRenderStates(ctx, kVertexRenderStates, std::size(kVertexRenderStates));
  if (hr == S_OK) hr = dSbAddStageStates(ctx, kVertexStageStates, std::size(kVertexStageStates));
  for (const LightRecord* l = pLightListNext(ctx, nullptr); l && hr == S_OK; l = pLightListNext(ctx, l)) {
    if (!(l->ulState & LIGHT_EXISTS)) continue;
    // Two records for each light: {index, 0}, whose type the capture turns into the enable state,
    // and {index, 2} with room for the light's data.
    BYTE* r = pSbAddCommand(ctx, 34, 2, 8 + 8 + LIGHT_DATA_WORDS * 4);
    if (!r) return E_OUTOFMEMORY;
    vPutWord(r, l->ulIndex);
    vPutWord(r + 8, l->ulIndex);
    vPutWord(r + 12, 2);
  }
  if (hr == S_OK) hr = dSbAddHandle(ctx, 47);
  if (hr == S_OK) hr = dSbAddConstants(ctx, 48);
  if (hr == S_OK) hr = dSbAddConstants(ctx, 77);
  if (hr == S_OK) {
    // The keys can stay zero: the capture of op 95 writes the stream numbers itself, counting from
    // 0.
    if (BYTE* r = pSbAddCommand(ctx, 95, D3D_STREAMS, D3D_STREAMS * 8); !r) hr = E_OUTOFMEMORY;
  }
  if (hr == S_OK) hr = dSbAddConstants(ctx, 83);
  return hr;
}

HRESULT dSbAddOtherState(D3dContext* ctx) {
  if (!pSbAddCommand(ctx, 28, 1, 16) || !pSbAddCommand(ctx, 32, 1, 8)) return E_OUTOFMEMORY;
  // One command carries all the matrices: the world matrices from type 256, then types 2 and 3,
  // then one for each stage from type 16.
  constexpr ULONG kTransforms = D3D_WORLD_MATRICES + 2 + D3D_STAGES;
  BYTE* r = pSbAddCommand(ctx, 36, kTransforms, kTransforms * 68);
  if (!r) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < D3D_WORLD_MATRICES; ++i, r += 68) vPutWord(r, 256 + i);
  vPutWord(r, 2), r += 68;
  vPutWord(r, 3), r += 68;
  for (ULONG i = 0; i < D3D_STAGES; ++i, r += 68) vPutWord(r, 16 + i);
  r = pSbAddCommand(ctx, 44, D3D_CLIP_PLANES, D3D_CLIP_PLANES * 20);
  if (!r) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < D3D_CLIP_PLANES; ++i) vPutWord(r + i * 20, i);
  if (!pSbAddCommand(ctx, 33, 1, 68) || !pSbAddCommand(ctx, 79, 1, 16)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT dSbCreatePredefined(D3dContext* ctx, ULONG id, ULONG type) {
  // Checked before dSbBegin, so a bad type destroys neither the id's old block nor a recording in
  // progress.
  if (type < kSbTypeAll || type > kSbTypeVertex) return E_INVALIDARG;
  HRESULT hr = dSbBegin(ctx, id);
  if (hr != S_OK) return hr;
  // Kept because ending the recording clears pRecording. The slot cannot move meanwhile, as
  // nothing below grows the handle table.
  StateBlock* block = ctx->StateBlocks.pRecording;
  if (type != kSbTypeVertex) hr = dSbAddPixelState(ctx);
  if (hr == S_OK && type != kSbTypePixel) hr = dSbAddVertexState(ctx);
  if (hr == S_OK && type == kSbTypeAll) hr = dSbAddOtherState(ctx);
  // Runs after a failure too, so the context is not left recording a half-built block.
  vSbEndRecording(ctx);
  if (hr == S_OK) hr = dSbCaptureBlock(ctx, block);
  return hr;
}

}  // namespace

HRESULT dSbBufferReserve(ULONG bytes, StateBlock* block) {
  // Added in 64 bits, so a large request cannot wrap and seem to fit.
  const ULONGLONG need = ULONGLONG{block->ulUsed} + bytes;
  if (need <= block->ulCapacity) return S_OK;
  const ULONGLONG shortfall = need - block->ulCapacity;
  // Grows by whole steps: with a capacity of 4096, 4000 bytes used and 200 more asked for, the
  // shortfall is 104 and the new capacity 8192.
  const ULONGLONG capacity = block->ulCapacity + (shortfall + kSbStep - 1) / kSbStep * kSbStep;
  if (capacity > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  // The old buffer is freed only once the new one holds its bytes, so a failed allocation leaves
  // the block intact.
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

// The data must not lie in the block's own buffer, which the reserve may free before the copy.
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
  // Sizes come from the applying half, whichever half is in use while recording.
  const Dp2OpEntry& e = Dp2OpTable[index];
  if (bSingleValueOp(cmd->bCommand)) {
    // The header with count 1 and the last entry go in together, so a failure leaves nothing behind.
    ULONG entries = e.bLayout == DP2_ONE_RECORD ? 1 : cmd->wCount;
    // With no entries there is no last one to keep, and nothing is recorded.
    if (entries == 0) return S_OK;
    const ULONG bytes = DP2_HEADER_BYTES + e.wBytes;
    HRESULT hr = dSbBufferReserve(bytes, block);
    if (hr != S_OK) return hr;
    // The count is changed in a copy; the caller's command stays as it was.
    Dp2Command header = *cmd;
    header.wCount = 1;
    BYTE* at = block->pbBuffer + block->ulUsed;
    std::memcpy(at, &header, DP2_HEADER_BYTES);
    // With three entries of 8 bytes the last one starts at (3 - 1) * 8 = 16.
    std::memcpy(at + DP2_HEADER_BYTES, pDp2Records(cmd) + (entries - 1) * e.wBytes, e.wBytes);
    block->ulUsed += bytes;
    return S_OK;
  }
  ULONGLONG payload = 0;
  // The limit leaves room for the header, so the sum below still fits in 32 bits.
  if (!bPayloadBytes(e, cmd, &payload) || payload > 0xFFFFFFFFull - DP2_HEADER_BYTES) return E_INVALIDARG;
  return dSbAppend(ctx, static_cast<ULONG>(DP2_HEADER_BYTES + payload), cmd);
}

// The record is {operation, id}, with the block type as a third word that only kSbOpPredefined
// reads. Ending ignores the id and succeeds even when nothing records.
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
      return dSbCapture(ctx, id);
    case kSbOpPredefined:
      return dSbCreatePredefined(ctx, id, ulDp2Word(record, 8));
    default:
      return E_INVALIDARG;
  }
}

const StateBlock* pSbLookup(D3dContext* ctx, ULONG id) { return pSbFind(ctx, id); }

void vSbTableDestroy(D3dContext* ctx) {
  // Comes first so that pRecording does not outlive the slots. The blocks' buffers are then freed
  // before the table, which holds the only pointers to them.
  vSbEndRecording(ctx);
  GrowArray& t = ctx->StateBlocks.Handles;
  auto* slots = static_cast<StateBlock*>(t.pData);
  for (ULONG i = 0; slots && i < t.ulCapacity; ++i) vSbFreeBuffer(&slots[i]);
  if (t.pData) EngFreeMem(t.pData);
  // The element size is kept, leaving an empty table on which pSbFind finds nothing.
  t = {nullptr, sizeof(StateBlock), 0};
}
