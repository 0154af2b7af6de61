// The fetch-program pieces both layers share: the type table, element grouping and fetch words.
#include "hwl/fetch_common.h"

#include <cstring>

#include "d3d/d3d_context.h"

namespace {

// Rows by declaration type: bytes, data format, number format, signed, destination x y z w.
constexpr HwlFetchType kTypes[VS_TYPE_UNUSED] = {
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

}  // namespace

// A type at or past VS_TYPE_UNUSED yields null here, whereas vHwlWriteFetchInstruction falls back
// to row 0.
const HwlFetchType* pHwlFetchType(ULONG type) { return type < VS_TYPE_UNUSED ? &kTypes[type] : nullptr; }

void vHwlWriteFetchInstruction(ULONG* slot, ULONG buffer, ULONG type, ULONG selectMask, ULONG offset, BOOL bySemantic,
                               ULONG destination, ULONG count, BOOL start, BOOL instanceData, ULONG sourceRegister,
                               ULONG sourceComponent, BOOL noWideFetch) {
  // An out-of-range type is encoded with the FLOAT1 row rather than read past the end of the
  // table.
  const HwlFetchType& t = kTypes[type < VS_TYPE_UNUSED ? type : 0];
  ULONG selects = 0;
  // Each destination component takes three bits, and a component whose mask bit is clear gets
  // select 7 in place of the table's. FLOAT2 with mask 3 packs 0, 1, 7, 7 into 0xFC8.
  for (ULONG c = 0; c < 4; ++c) selects |= ((selectMask >> c & 1) ? t.abDest[c] : 7u) << (3 * c);
  // With noWideFetch set, both the count here and the start bit in slot[2] stay zero.
  slot[0] = (bySemantic ? 1u : 0u) | (instanceData ? 1u << 5 : 0u) | (buffer & 0xFF) << 8 |
            (sourceRegister & 0x7F) << 16 | (sourceComponent & 3) << 24 |
            (noWideFetch ? 0u : (count & 0x3F) << 26);
  slot[1] = (destination & 0xFF) | selects << 9 | ULONG{t.bDataFormat} << 22 | ULONG{t.bNumberFormat} << 28 |
            ULONG{t.bSigned} << 30;
  slot[2] = (offset & 0xFFFF) | ((start && !noWideFetch) ? 1u << 19 : 0u);
  slot[3] = 0;
}

// Walks the elements from last to first, adding up bytes, so the word of a group's first element
// ends up with the span of the whole group. Three FLOAT3 elements at offsets 0, 12 and 24 of one
// stream give runs 12, 24 and 12: the third addition would reach 36, over the 32-byte limit, so
// the second element starts a new group.
void vHwlGroupFetches(const VsElement* el, ULONG n, const HwlFetchInstancing& inst, BOOL separate, ULONG* words) {
  if (n == 0) return;
  std::memset(words, 0, n * sizeof(ULONG));
  ULONG run = 0;
  // Seeding with the last element's own stream sends the first pass down the same-stream branch,
  // where it adds to an empty run.
  ULONG nextStream = el[n - 1].usStream;
  for (ULONG i = n; i-- > 0;) {
    const VsElement& e = el[i];
    const bool hasNext = i + 1 < n;
    // Because the walk goes backwards, ending a run means flagging the element after this one as a
    // start; this element becomes the last of an earlier group.
    auto vNewRun = [&](ULONG ext) {
      if (hasNext) words[i + 1] |= HWL_GROUP_START;
      run = ext;
    };
    LONG ext = e.bType < VS_TYPE_UNUSED ? kTypes[e.bType].bBytes : 0;
    const bool sameStream = hasNext && el[i + 1].usStream == e.usStream;
    // The difference is signed so that a next element at a lower offset gives a negative gap.
    // Without a next element in the same stream the gap equals the size, which skips the hole
    // test.
    const LONG gap = sameStream ? LONG{el[i + 1].usOffset} - LONG{e.usOffset} : ext;
    if (ext < gap) {
      if (gap < 33) {
        ext = gap;  // the wide fetch reads the hole too
      } else {
        // No single wide fetch can span this distance, so the next element starts its own and the
        // count begins again from this element.
        if (hasNext) words[i + 1] |= HWL_GROUP_START;
        run = 0;
      }
    }
    if (e.usStream != nextStream) {
      vNewRun(static_cast<ULONG>(ext));
    } else {
      // The modulo test cuts between elements 7 and 8, 15 and 16 and so on, so a group does not
      // cross a multiple of eight in the element list.
      run += static_cast<ULONG>(ext);
      // A next element that overlaps this one or lies before it cannot be read from the bytes that
      // follow this one: it begins its own wide fetch.
      if (run > 32 || (i + 1) % 8 == 0 || separate || (sameStream && gap < ext)) vNewRun(static_cast<ULONG>(ext));
    }
    words[i] |= run << HWL_GROUP_RUN_SHIFT;
    if (inst.bInstanced && e.usStream < HWL_FETCH_STREAMS) {
      // The word has the layout HwlInstancingModesOf builds: divider from bit 2 up, mode in the
      // low two bits. A value below 4 means divider 0, and the element is left as per-vertex data.
      const ULONG m = inst.pulStreamWord[e.usStream];
      if (m >= 4) {
        words[i] |= HWL_GROUP_INSTANCE;
        switch (m & 3) {
          case 0: words[i] |= 1u << HWL_GROUP_COMPONENT_SHIFT; break;
          case 1: words[i] |= 2u << HWL_GROUP_COMPONENT_SHIFT; break;
          case 2: words[i] |= 3u << HWL_GROUP_COMPONENT_SHIFT; break;
          default: words[i] |= (inst.pulRegisterWord[e.usStream] & 0xF) << HWL_GROUP_REGISTER_SHIFT; break;
        }
      }
    }
    nextStream = e.usStream;
  }
  // The loop flags just the element after the current one, so the first element needs its start
  // bit set here.
  words[0] |= HWL_GROUP_START;
}

// Two step-rate slots are shared by streams with equal dividers; a divider of 1 needs no slot, and
// whatever finds both slots taken gets mode 3 with a register number. Dividers 1, 3, 5, 3, 7 give
// modes 2, 0, 1, 0, 3 and step rates 3 and 5.
HwlInstancingModes HwlInstancingModesOf(const D3dContext* context, BOOL forceAlu, BOOL usedOnly) {
  HwlInstancingModes m{};
  m.alStepRate[0] = m.alStepRate[1] = -1;
  ULONG taken = 0;
  const ULONG streams = context->ulStreamsUsed < HWL_FETCH_STREAMS ? context->ulStreamsUsed : HWL_FETCH_STREAMS;
  for (ULONG s = 0; s < streams; ++s) {
    const D3dStreamRecord& st = context->aStreams[s];
    if (!(st.ulFlags & STREAM_FLAG_INSTANCED) || (usedOnly && !(st.ulFlags & STREAM_FLAG_USED))) continue;
    const ULONG r = st.ulDivider;
    ULONG mode;
    if (forceAlu) {
      // The counter is raised before it is stored, so register words start at 1 and 0 remains for
      // streams without one.
      mode = 3, m.aulRegisterWord[s] = ++m.ulAluStreams;
    } else if (r == 1) {
      mode = 2;
    } else if (taken > 0 && m.alStepRate[0] == static_cast<LONG>(r)) {
      mode = 0;
    } else if (taken > 1 && m.alStepRate[1] == static_cast<LONG>(r)) {
      mode = 1;
    } else if (taken < 2) {
      m.alStepRate[taken] = static_cast<LONG>(r);
      mode = taken++;
    } else {
      mode = 3, m.aulRegisterWord[s] = ++m.ulAluStreams;
    }
    m.aulStreamWord[s] = (r << 2) | mode;
  }
  return m;
}
