// Family-8 fetch programs: the plain and instanced programs of a vertex declaration, the grouping of
// elements into wide fetches, the instancing words and the ALU divide of an instance index.
#include <cstring>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl8/fetch_program.h"
#include "hwl8/hwl8.h"
#include "hwl8/program.h"
#include "hwl8/settings.h"
#include "win/status.h"

namespace {

constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
constexpr ULONG kLiteral = 253;

// Rows by declaration type: bytes, data format, number format, signed, destination x y z w.
constexpr Hwl8FetchType kTypes[D3D_DECL_TYPES] = {
    {4, 14, 0, 1, {0, 4, 4, 5}},   // FLOAT1
    {8, 30, 0, 1, {0, 1, 4, 5}},   // FLOAT2
    {12, 48, 0, 1, {0, 1, 2, 5}},  // FLOAT3
    {16, 35, 0, 1, {0, 1, 2, 3}},  // FLOAT4
    {4, 26, 0, 0, {2, 1, 0, 3}},   // D3DCOLOR
    {4, 26, 2, 0, {0, 1, 2, 3}},   // UBYTE4
    {4, 15, 2, 1, {0, 1, 4, 5}},   // SHORT2
    {8, 31, 2, 1, {0, 1, 2, 3}},   // SHORT4
    {4, 26, 0, 0, {0, 1, 2, 3}},   // UBYTE4N
    {4, 15, 0, 1, {0, 1, 4, 5}},   // SHORT2N
    {8, 31, 0, 1, {0, 1, 2, 3}},   // SHORT4N
    {4, 15, 0, 0, {0, 1, 4, 5}},   // USHORT2N
    {8, 31, 0, 0, {0, 1, 2, 3}},   // USHORT4N
    {4, 25, 2, 0, {0, 1, 2, 5}},   // UDEC3
    {4, 25, 0, 1, {0, 1, 2, 5}},   // DEC3N
    {4, 16, 0, 1, {0, 1, 4, 5}},   // FLOAT16_2
    {8, 32, 0, 1, {0, 1, 2, 3}},   // FLOAT16_4
};

ULONG ulTailOr(const DeviceRecord* d, ULONG Hwl8Settings::*field, ULONG fallback) {
  const Hwl8Settings* t = pHwl8Settings(d);
  return t ? t->*field : fallback;
}

// Elements the program cannot hold: too many, an unknown type, a stream past the sixteen, or a
// semantic that does not fit its byte.
bool bDeclUsable(const VsDeclObject* decl) {
  if (decl->ulElementCount > D3D_DECL_MAX_ELEMENTS) return false;
  for (ULONG i = 0; i < decl->ulElementCount; ++i) {
    const VsDeclElement& e = decl->aElements[i];
    if (e.bType >= D3D_DECL_TYPES || e.usStream >= HWL8_FETCH_STREAMS || e.bUsage > 15 || e.bUsageIndex > 15)
      return false;
  }
  return true;
}

void vCfWord(ULONG* cf, ULONG& n, ULONG word0, ULONG word1) {
  cf[2 * n] = word0;
  cf[2 * n + 1] = word1;
  ++n;
}

}  // namespace

const Hwl8FetchType* pHwl8FetchType(ULONG type) { return type < D3D_DECL_TYPES ? &kTypes[type] : nullptr; }

BOOL bHwl8FetchChipBand(const DeviceRecord* device) {
  return bHwl8IsChip100Variant(ulChipCode(device), ulChipRevision(device)) ? TRUE : FALSE;
}

void vHwl8WriteFetchInstruction(ULONG* slot, ULONG stream, ULONG type, ULONG selectMask, ULONG offset,
                                BOOL bySemantic, ULONG destination, ULONG count, BOOL start, BOOL instanceData,
                                ULONG sourceRegister, ULONG sourceComponent, BOOL noWideFetch) {
  const Hwl8FetchType& t = kTypes[type < D3D_DECL_TYPES ? type : 0];
  ULONG selects = 0;
  for (ULONG c = 0; c < 4; ++c) selects |= ((selectMask >> c & 1) ? t.abDest[c] : 7u) << (3 * c);
  slot[0] = (bySemantic ? 1u : 0u) | (instanceData ? 1u << 5 : 0u) | (stream & 0xFF) << 8 |
            (sourceRegister & 0x7F) << 16 | (sourceComponent & 3) << 24 |
            (noWideFetch ? 0u : (count & 0x3F) << 26);
  slot[1] = (destination & 0xFF) | selects << 9 | ULONG{t.bDataFormat} << 22 | ULONG{t.bNumberFormat} << 28 |
            ULONG{t.bSigned} << 30;
  slot[2] = (offset & 0xFFFF) | ((start && !noWideFetch) ? 1u << 19 : 0u);
  slot[3] = 0;
}

void vHwl8GroupFetches(const VsDeclObject* decl, ULONG* words, BOOL separate) {
  const ULONG n = decl->ulElementCount;
  if (n == 0) return;
  const Hwl8DeclHw* hw = pD3dHwPart<const Hwl8DeclHw>(decl);
  std::memset(words, 0, n * sizeof(ULONG));
  ULONG run = 0;
  ULONG nextStream = decl->aElements[n - 1].usStream;
  for (ULONG i = n; i-- > 0;) {
    const VsDeclElement& e = decl->aElements[i];
    const bool hasNext = i + 1 < n;
    auto vNewRun = [&](ULONG ext) {
      if (hasNext) words[i + 1] |= HWL8_GROUP_START;
      run = ext;
    };
    LONG ext = kTypes[e.bType].bBytes;
    const bool sameStream = hasNext && decl->aElements[i + 1].usStream == e.usStream;
    const LONG gap = sameStream ? LONG{decl->aElements[i + 1].usOffset} - LONG{e.usOffset} : ext;
    if (ext < gap) {
      if (gap < 33) {
        ext = gap;  // the wide fetch reads the hole too
      } else {
        if (hasNext) words[i + 1] |= HWL8_GROUP_START;
        run = 0;
      }
    }
    if (e.usStream != nextStream) {
      vNewRun(static_cast<ULONG>(ext));
    } else {
      run += static_cast<ULONG>(ext);
      // A next element that overlaps this one or lies before it cannot be read from the bytes that
      // follow this one: it begins its own wide fetch.
      if (run > 32 || (i + 1) % 8 == 0 || separate || (sameStream && gap < ext)) vNewRun(static_cast<ULONG>(ext));
    }
    words[i] |= run << HWL8_GROUP_RUN_SHIFT;
    if (hw->ulInstancing == 1) {
      const ULONG m = e.usStream < HWL8_FETCH_STREAMS ? hw->aulStreamWord[e.usStream] : 0;
      if (m >= 4) {
        words[i] |= HWL8_GROUP_INSTANCE;
        switch (m & 3) {
          case 0: words[i] |= 1u << HWL8_GROUP_COMPONENT_SHIFT; break;
          case 1: words[i] |= 2u << HWL8_GROUP_COMPONENT_SHIFT; break;
          case 2: words[i] |= 3u << HWL8_GROUP_COMPONENT_SHIFT; break;
          default: words[i] |= (hw->aulRegisterWord[e.usStream] & 0xF) << HWL8_GROUP_REGISTER_SHIFT; break;
        }
      }
    }
    nextStream = e.usStream;
  }
  words[0] |= HWL8_GROUP_START;
}

ULONG ulHwl8WriteInstanceDivide(ULONG* s, ULONG g, ULONG r) {
  const ULONG G7 = (g & 0x7F) << 21, G9 = g & 0x1FF, G13 = G9 << 13;
  const ULONG rows[HWL8_DIVIDE_SLOTS][2] = {
      {0x800000FD, G7 + 0x4A10},
      {r, r},
      {G9 + 0x801FA000, G7 + 0x20004890},
      {r, r},
      {G13 + 0x808004F8, G7 + 0x20001A90},
      {G13 + G9 + 0x80000400, G7 + 0x20004910},
      {G13 + G9 + 0x80800000, G7 + 0x1A10},
      {G13 + 0x80000C00, G7 + 0x60004910},
      {G9 + 0x801FAC00, G7 + 0x20004890},
      {r, r},
      {G13 + 0x80800C00, G7 + 0x20001A90},
      {G9 + 0x801F4C00, G7 + 0x40001A10},
      {G9 + 0x801FA400, G7 + 0x20001A90},
      {r, r},
      {G13 + G9 + 0x81000400, G7 + G9 + 0x3CC00},
  };
  std::memcpy(s, rows, sizeof(rows));
  static_assert(kLiteral == 0xFD);
  return HWL8_DIVIDE_SLOTS;
}

LONG lHwl8UpdateInstancingWords(D3dContext* context, VsDeclObject* decl) {
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  ULONG words[HWL8_FETCH_STREAMS] = {}, regs[HWL8_FETCH_STREAMS] = {};
  LONG rates[2] = {-1, -1};
  ULONG count = 0, taken = 0;
  const bool forceAlu = ulTailOr(context->pDevice, &Hwl8Settings::ulForceAluInstancing, 0) == 1;
  const ULONG used = context->ulStreamsUsed < HWL8_FETCH_STREAMS ? context->ulStreamsUsed : HWL8_FETCH_STREAMS;
  for (ULONG s = 0; s < used; ++s) {
    const D3dStreamRecord& st = context->aStreams[s];
    if (!(st.ulFlags & STREAM_FLAG_USED) || !(st.ulFlags & STREAM_FLAG_INSTANCED)) continue;
    const ULONG r = st.ulDivider;
    ULONG mode;
    if (forceAlu) {
      mode = 3, regs[s] = ++count;
    } else if (r == 1) {
      mode = 2;
    } else if (taken > 0 && rates[0] == static_cast<LONG>(r)) {
      mode = 0;
    } else if (taken > 1 && rates[1] == static_cast<LONG>(r)) {
      mode = 1;
    } else if (taken < 2) {
      rates[taken] = static_cast<LONG>(r);
      mode = taken++;
    } else {
      mode = 3, regs[s] = ++count;
    }
    words[s] = (r << 2) | mode;
  }
  if (std::memcmp(words, hw->aulStreamWord, sizeof(words)) == 0) return 0;
  std::memcpy(hw->aulStreamWord, words, sizeof(words));
  std::memcpy(hw->aulRegisterWord, regs, sizeof(regs));
  hw->alStepRate[0] = rates[0], hw->alStepRate[1] = rates[1];
  hw->ulAluStreams = count;
  return 1;
}

HRESULT dHwl8BuildFetchProgram(Hwl8FetchProgram* record, D3dContext* context, VsDeclObject* decl) {
  if (!bDeclUsable(decl)) return kInvalidCall;
  DeviceRecord* device = context->pDevice;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  const ULONG n = decl->ulElementCount;
  const ULONG k = hw->ulAluStreams;
  ULONG cfCount = (n + 15) / 16 + 1;
  if (k > 0) cfCount += (15 * k + 127) / 128;
  const ULONG a = (8 * cfCount + 511) & ~511u;
  const ULONG f = (120 * k + a + 63) & ~63u;
  const ULONG size = 16 * n + f;

  vHwl8ProgramMemRequest(nullptr, pHwl8Settings(device), &record->Mem, device, 0);
  auto* code = static_cast<ULONG*>(pHwAllocMemBlock(device, size, &record->Mem));
  if (!code) return kOutOfVideoMemory;
  std::memset(code, 0, size);

  const BOOL separate = ulTailOr(device, &Hwl8Settings::ulForceVFetchFrmTCache, 1) != 0 || bHwl8FetchChipBand(device);
  const BOOL band = bHwl8FetchChipBand(device);
  record->ulAluStreams = (record->ulAluStreams & ~0xFFu) | (k & 0xFF);
  record->alStepRate[0] = hw->alStepRate[0];
  record->alStepRate[1] = hw->alStepRate[1];

  ULONG group[D3D_DECL_MAX_ELEMENTS] = {};
  vHwl8GroupFetches(decl, group, separate);

  ULONG cf = 0;
  // ALU clauses: one divide per mode-3 stream, a clause closed before it would pass 128 slots.
  ULONG slot = 0, clauseFirst = 0;
  for (ULONG s = 0; s < HWL8_FETCH_STREAMS && k > 0; ++s) {
    if ((hw->aulStreamWord[s] & 3) != 3 || hw->aulStreamWord[s] < 4) continue;
    if (slot - clauseFirst + HWL8_DIVIDE_SLOTS > HWL8_ALU_CLAUSE_SLOTS) {
      vCfWord(code, cf, (a + 8 * clauseFirst) / 8, HWL8_CF_ALU | (slot - clauseFirst - 1) << 18);
      clauseFirst = slot;
    }
    slot += ulHwl8WriteInstanceDivide(code + (a + 8 * slot) / 4, hw->aulRegisterWord[s], hw->aulStreamWord[s] >> 2);
  }
  if (slot > clauseFirst) vCfWord(code, cf, (a + 8 * clauseFirst) / 8, HWL8_CF_ALU | (slot - clauseFirst - 1) << 18);

  const ULONG cache = separate ? HWL8_FETCH_TEXTURE_CACHE : HWL8_FETCH_VERTEX_CACHE;
  for (ULONG i = 0; i < n; ++i) {
    const VsDeclElement& e = decl->aElements[i];
    const ULONG w = group[i];
    const ULONG run = (w >> HWL8_GROUP_RUN_SHIFT) & 0x3F;
    vHwl8WriteFetchInstruction(code + (f + 16 * i) / 4, e.usStream, e.bType, 0xF, e.usOffset, TRUE,
                               ULONG{e.bUsage} | ULONG{e.bUsageIndex} << 4, run ? run - 1 : 0,
                               (w & HWL8_GROUP_START) != 0, (w & HWL8_GROUP_INSTANCE) != 0,
                               (w >> HWL8_GROUP_REGISTER_SHIFT) & 0xF, (w >> HWL8_GROUP_COMPONENT_SHIFT) & 7, band);
    if ((i + 1) % HWL8_FETCHES_PER_CLAUSE == 0 || i + 1 == n) {
      const ULONG first = i / HWL8_FETCHES_PER_CLAUSE * HWL8_FETCHES_PER_CLAUSE;
      vCfWord(code, cf, (f + 16 * first) / 8, HWL8_CF_FETCH | (i - first) << 10 | cache << 22);
    }
  }
  vCfWord(code, cf, 0, HWL8_CF_RETURN);
  bAllocUnlock(device, 0, &record->Mem.Alloc);
  return S_OK;
}

HRESULT APIENTRY dHwl8VertexDeclCreate(D3dContext* context, VsDeclObject* decl) {
  if (!context || !decl) return kInvalidCall;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  hw->alStepRate[0] = hw->alStepRate[1] = -1;
  const HRESULT hr = dHwl8BuildFetchProgram(&hw->Plain, context, decl);
  if (hr != S_OK) return hr;
  if (!(decl->ulFlags & DECL_FLAG_KEEP)) decl->ulFlags ^= DECL_FLAG_TOGGLE;
  vPoolInit(FALSE, 88, &decl->NodePool, ulSettingOf(context->pDevice, SET_HeavyValidation));
  vIlMapDeclUsages(decl->aulUsagePerSet, decl->aulUsageMap, decl);
  return S_OK;
}

HRESULT APIENTRY dHwl8VertexDeclDestroy(D3dContext* owner, VsDeclObject* decl) {
  if (!owner || !decl) return kInvalidCall;
  DeviceRecord* device = owner->pDevice;
  Hwl8DeclHw* hw = pHwl8Decl(decl);
  // The GPU may still fetch with these programs: they go when the current buffer's fence passes.
  const CmdBuf* cur = pCmdBufCurrent(device);
  const ULONG fence = cur ? cur->ulFence : 0;
  vHwFreeMemBlock(&hw->Plain.Mem, device, fence);
  vHwFreeMemBlock(&hw->Instanced.Mem, device, fence);
  vHwFreeMemBlock(&hw->Tess.Mem, device, fence);
  vFfClearShaderCache(decl);
  return S_OK;
}
