// Family-6 performance counters: the three published tables, the select, index and value registers
// of each block, the software counters, and slots 86 and 89 to 95 on the shared machinery.
#include "hwl6/perf_counters.h"

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/library_client.h"
#include "d3d/d3d_context.h"
#include "hwl/dispatch.h"
#include "hwl/packets.h"
#include "hwl6/settings.h"
#include "hwl6/writers.h"
#include "hwl6/surface_slots.h"
#include "win/status.h"

namespace {

// ---- event names ----
constexpr const char* kSxFirst[] = {"SX_SMX_CACHE_IDLE_CYCLES"};
constexpr const char* kTdFirst[] = {"TD_TD_BUSY"};
constexpr const char* kCrFirst[] = {"CR_RECT_COUNT"};
// An event's position here is its number: 0 to 3 index aulFragments and 4 is the submit difference
// in ulHwl6SoftCounterValue. Reordering or extending the list means changing that function and the
// loops and tests against 5.
constexpr const char* kSoftNames[] = {"00_PIXEL_FRAGMENT_1_COUNT", "01_PIXEL_FRAGMENT_2_COUNT",
                                      "02_PIXEL_FRAGMENT_4_COUNT", "03_PIXEL_FRAGMENT_8_COUNT",
                                      "04_CMD_BUFFER_FRAME_LOAD"};
// Lists as long as the longest table's count; a shorter entry offers their first names.
constexpr PerfEventNames<201> kDbNames("DB", false);
constexpr PerfEventNames<47> kGrbmNames("GRBM", false);
constexpr PerfEventNames<27> kSrbmNames("SRBM", false);
constexpr PerfEventNames<62> kCpNames("CP", false);
// The length 80 comes from the early tables; the chip code 81 entry uses only the first 61. SMX is
// the same case, with 109 names here and 53 offered there.
constexpr PerfEventNames<80> kVcNames("VC", false);
constexpr PerfEventNames<95> kVgtNames("VGT", false);
constexpr PerfEventNames<112> kPaNames("PA", false);
constexpr PerfEventNames<242> kScNames("SC", false);
constexpr PerfEventNames<109> kSmxNames("SMX", false);
constexpr PerfEventNames<103> kSpiNames("SPI", false);
constexpr PerfEventNames<86> kSxNames("SX", false, nullptr, kSxFirst, 1);
constexpr PerfEventNames<247> kSqNames("SQ", false);
constexpr PerfEventNames<25> kTdNames("TD", false, nullptr, kTdFirst, 1);
constexpr PerfEventNames<68> kTaNames("TA", false);
constexpr PerfEventNames<92> kTcNames("TC", false);
constexpr PerfEventNames<11> kCrNames("CR", false, nullptr, kCrFirst, 1);
constexpr PerfEventNames<25> kIhNames("IH", false);
constexpr PerfEventNames<52> kPdmaNames("PDMA", false);
constexpr PerfEventNames<126> kTcpNames("TCP", false);
constexpr PerfEventNames<147> kTccNames("TCC", false);
constexpr PerfEventNames<113> kCbNames("CB", false);

// Packs the instance count into the low byte and, above it, the number of instances that earlier
// entries of the same kind already hold. The second TA entry for chip 81 is Inst(6, 4) = 0x406:
// six instances after the first four.
constexpr ULONG Inst(ULONG n, ULONG earlier = 0) { return n | earlier << 8; }
// chip code 81
const PerfBlockDesc kLate[] = {
    {"DB", Inst(4), 201, 4, kDbNames.names},     {"GRBM", Inst(1), 47, 2, kGrbmNames.names},
    {"SRBM", Inst(1), 27, 2, kSrbmNames.names},  {"CP", Inst(1), 62, 1, kCpNames.names},
    {"VC", Inst(1), 61, 4, kVcNames.names},      {"VGT", Inst(1), 95, 4, kVgtNames.names},
    {"PA", Inst(1), 112, 4, kPaNames.names},     {"SC", Inst(1), 242, 4, kScNames.names},
    {"SMX", Inst(1), 53, 4, kSmxNames.names},    {"SPI", Inst(1), 103, 4, kSpiNames.names},
    {"SX", Inst(1), 86, 4, kSxNames.names},      {"SQ", Inst(1), 247, 8, kSqNames.names},
    {"TD0", Inst(1), 25, 1, kTdNames.names},     {"TA", Inst(4), 68, 2, kTaNames.names},
    {"", Inst(1), 0, 4, nullptr},                {"CR", Inst(1), 11, 2, kCrNames.names},
    {"IH", Inst(1), 25, 2, kIhNames.names},      {"PDMA", Inst(1), 52, 2, kPdmaNames.names},
    {"MC", Inst(1), 6, 2, kPerfMcEventNames},    {"Soft", Inst(1), 5, 5, kSoftNames},
    {"TD", Inst(9, 1), 25, 1, kTdNames.names},   {"TA", Inst(6, 4), 68, 2, kTaNames.names},
    {"TCP", Inst(10), 126, 4, kTcpNames.names},  {"TCC", Inst(8), 147, 4, kTccNames.names},
    {"CB", Inst(4), 113, 4, kCbNames.names},
};
// chip code 70, and every other chip (SQ with 4 counters)
#define HWL6_EARLY_BLOCKS(SQ_COUNTERS)                                                                     \
  {"DB", Inst(4), 143, 4, kDbNames.names}, {"GRBM", Inst(1), 35, 2, kGrbmNames.names},                      \
      {"SRBM", Inst(1), 22, 2, kSrbmNames.names}, {"CP", Inst(1), 58, 1, kCpNames.names},                   \
      {"VC", Inst(1), 80, 4, kVcNames.names}, {"VGT", Inst(1), 64, 4, kVgtNames.names},                     \
      {"PA", Inst(1), 110, 4, kPaNames.names}, {"SC", Inst(1), 235, 4, kScNames.names},                     \
      {"SMX", Inst(1), 109, 4, kSmxNames.names}, {"SPI", Inst(1), 83, 4, kSpiNames.names},                  \
      {"SX", Inst(1), 76, 4, kSxNames.names}, {"SQ", Inst(1), 235, SQ_COUNTERS, kSqNames.names},             \
      {"TD", Inst(1), 18, 4, kTdNames.names}, {"TA", Inst(4), 64, 2, kTaNames.names},                       \
      {"TC", Inst(1), 92, 4, kTcNames.names}, {"CR", Inst(1), 11, 2, kCrNames.names},                       \
      {"IH", Inst(1), 24, 2, kIhNames.names}, {"PDMA", Inst(1), 49, 2, kPdmaNames.names},                   \
      {"MC", Inst(1), 6, 2, kPerfMcEventNames}, {"Soft", Inst(1), 5, 5, kSoftNames}
// Flat instance numbers follow from entry order and instance counts: DB takes 0 to 3, GRBM 4, and
// so on to SQ 14, TD 15, TA 16 to 19, TC 20, MC 24 and Soft 25. The register functions below
// hard-code these numbers, so moving an entry or changing its count shifts everything after it. In
// kLate the unnamed entry with no events occupies 20, which keeps CR to Soft at the same numbers.
const PerfBlockDesc kChip70[] = {HWL6_EARLY_BLOCKS(8)};
const PerfBlockDesc kOther[] = {HWL6_EARLY_BLOCKS(4)};
#undef HWL6_EARLY_BLOCKS

// Builds the pointer array a PerfBlockTable needs from a contiguous descriptor array. The
// constructor takes a bare pointer and cannot check the length, so N must equal the number of
// entries: 25 for kLate, 20 for each early table.
template <ULONG N>
struct Pointers {
  const PerfBlockDesc* p[N];
  constexpr explicit Pointers(const PerfBlockDesc* blocks) : p{} {
    for (ULONG i = 0; i < N; ++i) p[i] = &blocks[i];
  }
};
const Pointers<25> kLateP(kLate);
const Pointers<20> kChip70P(kChip70);
const Pointers<20> kOtherP(kOther);
// These tables have static storage, and the entry points compare their addresses, so a caller has
// to pass back the pointer it was given; an equal copy is rejected. Adding up the counts gives 63
// instances here (0 to 62) and 26 in the early tables (0 to 25).
const PerfBlockTable kLateTable = {HWL6_PERF_LATE_INSTANCES, kLateP.p};
const PerfBlockTable kChip70Table = {HWL6_PERF_INSTANCES, kChip70P.p};
const PerfBlockTable kOtherTable = {HWL6_PERF_INSTANCES, kOtherP.p};

// Selects the register layout from chip code and revision together, whereas pHwl6PerfTable selects
// the block table from the chip code alone.
bool bLate(const DeviceRecord* d) { return bHwl6LateChip(ulChipCode(d), d->ulChipRevision); }

// Where an instance's event goes: the bits of its select word (width 0: the whole word).
struct Select {
  ULONG reg;
  ULONG width, shift;
  BOOL shared;  // counters share one select register
};
// Maps a flat instance and counter to its select register and event field. For example, DB
// instance 2, counter 3 gives 9728 + 32 + 9 = 9769, and its value register is the next one, 9770.
// Software counters have no select register, so programming must return before calling this for
// them.
Select SelectOf(const DeviceRecord* d, ULONG i, ULONG c) {
  const bool late = bLate(d);
  if (i <= 3) return {9728 + 16 * i + 3 * c, 8, 0, FALSE};
  switch (i) {
    case 4: return {8220 + c, 0, 0, FALSE};
    case 5: return {940 + c, 0, 0, FALSE};
    case 6: return {8700, 0, 0, FALSE};
    case 7: return {9672 + 3 * c, 0, 0, FALSE};
    case 8: return {8776 + c, 0, 0, FALSE};
    case 9: return {8840 + c, 0, 0, FALSE};
    case 10: return {8876 + c, 0, 0, FALSE};
    // The event occupies bits 1 to 7, leaving bit 0 free for the control call to set. Event 0x25
    // is stored as 0x4A.
    case 11: return {10432 + c, 7, 1, FALSE};
    case 12: return {9283 + c, 8, 0, FALSE};
    case 13: return {9244 + c, 8, 0, FALSE};
    case 14: return {9008 + c, 8, 0, FALSE};
    case 15: return {late ? 9516 : 9525 + 3 * c, 0, 0, FALSE};
    case 20: return {9606 + 3 * c, 0, 0, FALSE};
    case 21: return {9997, 4, 8 * c, TRUE};
    // Counter 0 has bits 2 to 6 and counter 1 bits 10 to 14 of one register, so programming either
    // must preserve the other's field through the shared shadow.
    case 22: return {3977, 5, 2 + 8 * c, TRUE};
    case 23: return {4014, 6, 2 + 8 * c, TRUE};
    case 24: return {late ? 2680u : 2584u, 4, 4 * c, TRUE};
    default: break;
  }
  // On early chips each TA instance has its own registers: instance 17, counter 0 gives 9508 + 51
  // = 9559. On late chips all four share 9556 + 12 * c, and the index register decides which one
  // is addressed.
  if (i >= 16 && i <= 19) return {late ? 9556 + 12 * c : 9508 + 12 * c + 3 * i, 0, 0, FALSE};
  if (i >= 26 && i <= 34) return {9516, 0, 0, FALSE};
  if (i >= 35 && i <= 40) return {9556 + 12 * c, 0, 0, FALSE};
  if (i >= 41 && i <= 50) return {9609 + 3 * c, 0, 0, FALSE};
  if (i >= 51 && i <= 58) return {9640 + 3 * c, 0, 0, FALSE};
  return {9864 + c, 0, 0, FALSE};  // 59-62 CB
}

// The index write programming makes before the select, if any ({0, 0} none).
struct IndexWrite {
  ULONG reg, value;
};
IndexWrite ProgramIndex(const DeviceRecord* d, ULONG i) {
  const bool late = bLate(d);
  if (i == 15) return late ? IndexWrite{9508, 0} : IndexWrite{};
  if (i >= 16 && i <= 19) return late ? IndexWrite{9536, i - 16} : IndexWrite{};
  // Instances 26 to 62 exist only in the late table, so no chip test is needed from here on. TD0
  // already holds index 0, so these nine use 1 to 9; likewise the later TA instances 35 to 40
  // continue at index 4.
  if (i >= 26 && i <= 34) return {9508, i - 25};
  if (i >= 35 && i <= 40) return {9536, i - 31};
  if (i >= 41 && i <= 50) return {9601, i - 41};
  if (i >= 51 && i <= 58) return {9632, i - 51};
  if (i >= 59 && i <= 62) return {9863, (i - 59) | 0x10000};
  return {};
}
// Counterpart of ProgramIndex for reading values. TD and TA take the read index in the upper half
// of the same register, so instance 27 is programmed with 2 and read with 0x20000. TCP and TCC use
// a separate register one higher, and CB drops the 0x10000 bit.
IndexWrite ReadIndex(const DeviceRecord* d, ULONG i) {
  const bool late = bLate(d);
  if (i == 15) return late ? IndexWrite{9508, 0} : IndexWrite{};
  if (i >= 16 && i <= 19) return late ? IndexWrite{9536, (i - 16) << 16} : IndexWrite{};
  if (i >= 26 && i <= 34) return {9508, (i - 25) << 16};
  if (i >= 35 && i <= 40) return {9536, (i - 31) << 16};
  if (i >= 41 && i <= 50) return {9602, i - 41};
  if (i >= 51 && i <= 58) return {9633, i - 51};
  if (i >= 59 && i <= 62) return {9863, i - 59};
  return {};
}

// Register 0 means the instance needs no index. With noteChange set, the write is also recorded in
// ulIndexChanged, which makes the next sample kick the command buffer before its walk; reads pass
// FALSE because they should not cause that.
void WriteIndex(DeviceRecord* d, const IndexWrite& w, BOOL noteChange) {
  if (!w.reg) return;
  vHwl6PerfWriteReg(d, w.reg, w.value);
  if (HwlPerfState* s = noteChange ? pHwlPerfState(d) : nullptr) s->ulIndexChanged = 1;
}

BOOL bAnySoft(DeviceRecord* d) {
  const HwlPerfState* s = pHwlPerfState(d);
  if (!s) return FALSE;
  for (ULONG e = 0; e < 5; ++e)
    if (s->aulSoftEnable[e]) return TRUE;
  return FALSE;
}

BOOL bCheck(DeviceRecord* d, ULONG instance, ULONG counter, ULONG event, BOOL checkEvent) {
  return bHwlPerfInTable(pHwl6PerfTableOf(d), instance, counter, event, checkEvent);
}

// An MC counter is read as eight words, two registers on each of four channels; the other
// instances take one. Sampling and collecting both pass this function, so they agree on how many
// result words a counter has.
ULONG ValueWords(DeviceRecord*, ULONG instance) { return instance == HWL6_PERF_MC_INSTANCE ? 8 : 1; }

// ---- the sampling walk's family part ----
void BeforeCounter(DeviceRecord* d, const PerfLocation&, ULONG instance, ULONG, BOOL first) {
  const IndexWrite w = ReadIndex(d, instance);
  // Once per instance, always into the command buffer.
  if (first && w.reg) bCmdBufWritePacket(d->CmdBufs.pCmdBufCur, w.reg, &w.value, 1, 0, FALSE);
}
// For MC, w runs over the eight words: each pair selects one channel and the low bit of w picks
// the register. The OR absorbs that low bit, so on late chips w = 2 and w = 3 both give 31, and on
// early chips both give 63, matching the 16 * k + 15 and 32 * k + 31 of the direct read.
ULONG SourceReg(DeviceRecord* d, const PerfLocation&, ULONG instance, ULONG counter, ULONG w) {
  if (instance == HWL6_PERF_MC_INSTANCE) {
    // Register 2048 lies below config space, so SET_CONFIG_REG cannot reach it (its offset would
    // wrap to 0xFFFFE800): both chip groups select the channel with a type-0 packet, as the register
    // writer of slot 90 does.
    const ULONG value = bLate(d) ? (w << 3 | 0xF) : (w << 4 | 0x1F);
    bCmdBufWritePacket(d->CmdBufs.pCmdBufCur, HWL_PERF_MC_SELECT_REG, &value, 1, 0, FALSE);
  }
  return ulHwl6PerfValueReg(d, instance, counter, w & 1);
}
// Stores a software counter straight into the results memory, since no register holds it. It
// returns TRUE for the software instance even when the address is outside the results and nothing
// is stored. The value is fetched only after the range test, because fetching event 4 resets its
// baseline.
BOOL CpuValue(DeviceRecord* d, ULONG instance, ULONG counter, ULONGLONG address) {
  if (instance != HWL6_PERF_SOFT_INSTANCE) return FALSE;
  const PerfCounterRecord* r = pHwlPerfRecord(d, instance, counter);
  const PerfDeviceWords& p = d->Perf;
  // The value goes through the results' CPU view, inside what the statistics code registered.
  if (r && p.pbResultsCpu && address >= p.ullResultsGpu && address + 4 <= p.ullResultsGpu + p.ulResultsBytes) {
    const ULONG value = ulHwl6SoftCounterValue(d, r);
    ULONG* at = reinterpret_cast<ULONG*>(p.pbResultsCpu + (address - p.ullResultsGpu));
    *at = value;
  }
  return TRUE;
}

}  // namespace

const PerfBlockTable* pHwl6PerfTable(ULONG chip) {
  return chip == 81 ? &kLateTable : chip == 70 ? &kChip70Table : &kOtherTable;
}
const PerfBlockTable* pHwl6PerfTableOf(const DeviceRecord* device) { return pHwl6PerfTable(ulChipCode(device)); }

// Every register write of the program, read and control paths comes through here, so
// bDirectRegisters switches them together. Without direct access and without a current command
// buffer the write is silently dropped.
void vHwl6PerfWriteReg(DeviceRecord* device, ULONG reg, ULONG value) {
  if (device->Perf.bDirectRegisters) {
    vHwlPerfDirectWrite(device, reg, value);
    return;
  }
  // a one-register type-0 packet: the header is the register number
  if (CmdBuf* cb = device->CmdBufs.pCmdBufCur) bCmdBufWritePacket(cb, reg & 0xFFFF, &value, 1, 0, FALSE);
}

// Must stay in step with SelectOf: both encode the same instance numbering and chip split. Early
// TA instance 17, counter 1 gives 9558 + 3 + 12 = 9573, two above its select register 9571. Parity
// matters only for MC, whose counters each span two registers.
ULONG ulHwl6PerfValueReg(const DeviceRecord* d, ULONG i, ULONG c, ULONG parity) {
  const bool late = bLate(d);
  if (i <= 3) return 9729 + 16 * i + 3 * c;
  switch (i) {
    case 4: return 8222 + 2 * c;
    case 5: return 942 + c;
    case 6: return 8701;
    case 7: return 9674 + 3 * c;
    case 8: return 8780 + 2 * c;
    case 9: return 8844 + 2 * c;
    case 10: return 8880 + 2 * c;
    case 11: return 10437 + 2 * c;
    case 12: return 9288 + 2 * c;
    case 13: return 9249 + 2 * c;
    case 14: return 9028 + 2 * c;
    case 15: return late ? 9518 : 9527 + 3 * c;
    case 20: return 9608 + 3 * c;
    case 21: return 9995 + c;
    case 22: return 3978 + c;
    case 23: return 4015 + c;
    case 24: return (late ? 2681 : 2585) + 2 * c + (parity & 1);
    case HWL6_PERF_SOFT_INSTANCE: return 0;
    default: break;
  }
  if (i >= 16 && i <= 19) return (late ? 9558 : 9558 + 3 * (i - 16)) + 12 * c;
  if (i >= 26 && i <= 34) return 9518;
  if (i >= 35 && i <= 40) return 9558 + 12 * c;
  if (i >= 41 && i <= 50) return 9611 + 3 * c;
  if (i >= 51 && i <= 58) return 9641 + 3 * c;
  if (i >= 59 && i <= 62) return 9868 + 2 * c;
  return 0;
}

// Treats each word as eight 4-bit codes, lowest first, and adds to counts without clearing it, so
// totals build up over several surfaces. The word 0x00000765 adds one each to counts[1], counts[2]
// and counts[3], and five to counts[0] for its zero codes.
void vHwl6CountFragmentCodes(const ULONG* words, ULONG count, ULONG* counts) {
  for (ULONG k = 0; k < count; ++k) {
    for (ULONG n = 0; n < 8; ++n) {
      const ULONG code = words[k] >> (4 * n) & 0xF;
      // Codes 2 and 3 are not counted at all; without this test they would fall through to the
      // last branch and inflate counts[0].
      if (code == 2 || code == 3) continue;
      if (code == 5 || code == 9 || code == 13) ++counts[1];
      else if (code == 6 || code == 10 || code == 14) ++counts[2];
      else if (code == 7 || code == 11 || code == 15) ++counts[3];
      else ++counts[0];
    }
  }
}

void vHwl6SoftCountFragments(DeviceRecord* device) {
  HwlPerfState* s = pHwlPerfState(device);
  if (!s) return;
  // Cleared before the context check, so with no current context the counters report zero instead
  // of the previous totals.
  for (ULONG& n : s->aulFragments) n = 0;
  const D3dContext* ctx = device->D3d.pCurrentContext;
  if (!ctx) return;
  for (ULONG t = 0; t < 4 && t < D3D_COLOR_TARGETS; ++t) {
    SurfRecord* surf = ctx->apTarget[t];
    // Only targets with metadata and a hardware record contribute. The metadata is locked for CPU
    // reading and scanned in full, which is why callers first check that some software event is
    // enabled.
    if (!surf || !(surf->ulSurfFlags & HWL6_SURF_METADATA) || !surf->pHw) continue;
    AllocRecord* meta = &static_cast<hwl6::SurfHwRecord*>(surf->pHw)->Meta;
    AllocLockRequest lock{32, nullptr, {0, 0}};
    const ULONGLONG locked = llAllocLock(meta, device, &lock);
    // The lock returns a 64-bit result whose low 32 bits are used as the CPU address. A zero there
    // counts as a failed lock, so the surface is skipped with no unlock.
    const auto* words = reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(static_cast<ULONG>(locked)));
    if (!words) continue;
    vHwl6CountFragmentCodes(words, meta->ulSize / 4, s->aulFragments);
    bAllocUnlock(device, 0, meta);
  }
}

// Events 0 to 3 only return the totals of the last vHwl6SoftCountFragments call, so that has to
// run first. An unknown event, or a null record or state, gives 0.
ULONG ulHwl6SoftCounterValue(DeviceRecord* device, const PerfCounterRecord* record) {
  HwlPerfState* s = pHwlPerfState(device);
  if (!s || !record) return 0;
  if (record->ulEvent < 4) return s->aulFragments[record->ulEvent];
  if (record->ulEvent != 4) return 0;
  // Event 4 reports submits since it was last fetched, and fetching moves the baseline, so a
  // second fetch with no submit between gives 0. The baseline belongs to the device, not to the
  // counter record. Unsigned subtraction survives wraparound: from 0xFFFFFFFE to 3 gives 5.
  const ULONG now = device->CmdBufs.ulSubmitCount, since = now - s->ulLastSubmits;
  s->ulLastSubmits = now;
  return since;
}

extern "C" {

HRESULT APIENTRY dHwl6PerfStateAlloc(DeviceRecord* device) {
  return dHwlPerfStateAllocSized(device, HWL6_PERF_STATE_BYTES);
}

HRESULT APIENTRY dHwl6PerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counter, ULONG eventWord,
                                         const ULONG* options) {
  // Only the low byte is checked as an event number. Blocks with a whole-word select receive
  // eventWord unchanged, including its upper bits.
  if (!bCheck(device, instance, counter, eventWord & 0xFF, TRUE)) return E_INVALIDARG;
  vCmdBufKick(device);
  HwlPerfState* state = pHwlPerfState(device);
  if (instance == HWL6_PERF_SOFT_INSTANCE) {
    // The check above looked at the low byte only, so this test on the whole word keeps the index
    // in bounds: 0x104 passes as event 4 but enables nothing.
    if (state && eventWord < 5) state->aulSoftEnable[eventWord] = 1;
    return S_OK;
  }
  const Select sel = SelectOf(device, instance, counter);
  // The shadow holds the last word written to the select register, since the code never reads that
  // register back. For shared selects all counters of the instance must use one shadow, or
  // programming one would erase the others' events.
  ULONG* shadow = pHwlPerfShadow(device, pHwl6PerfTableOf(device), instance, counter, sel.shared);
  ULONG word = shadow ? *shadow : 0;
  if (!sel.width) {
    word = eventWord;
  } else {
    const ULONG field = ((1u << sel.width) - 1) << sel.shift;
    // Replaces only this counter's field. Instance 22, counter 1, event 9 has field 0x7C00 and
    // inserts 0x2400, leaving counter 0's bits 2 to 6 as they were.
    word = (word & ~field) | ((eventWord & 0xFF) << sel.shift & field);
  }
  if (instance == 14) {
    // The low bit of each of the four options goes to bits 8 to 11, just above the 8-bit event.
    // Options {1, 0, 1, 0} set 0x500; a null pointer clears all four bits.
    for (ULONG k = 0; k < 4; ++k) {
      const ULONG bit = options ? options[k] & 1 : 0;
      word = (word & ~(0x100u << k)) | bit << (8 + k);
    }
    vHwl6PerfWriteReg(device, 0, 0xA239);
    vHwl6PerfWriteReg(device, 1, 1);
  }
  if (shadow) *shadow = word;
  // The index goes first: instances of these blocks share one select register, and the write below
  // reaches whichever instance the index names.
  WriteIndex(device, ProgramIndex(device, instance), TRUE);
  vHwl6PerfWriteReg(device, sel.reg, word);
  // Writes the same register that held the TCC program index, so it has to follow the select
  // write; earlier, it would replace the index the select depends on.
  if (instance >= 51 && instance <= 58) vHwl6PerfWriteReg(device, 9632, 0x80000000);
  return S_OK;
}

// Reads the counter immediately and leaves the result in the record's ulLastValue; the return
// value reports only whether the arguments were valid.
HRESULT APIENTRY dHwl6PerfCounterRead(DeviceRecord* device, ULONG instance, ULONG counter) {
  if (!bCheck(device, instance, counter, 0, FALSE)) return E_INVALIDARG;
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vHwl6PerfWriteReg(device, HWL_PERF_CONTROL_REG, HWL_PERF_CONTROL_SAMPLE);
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_BEGIN_A);
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_BEGIN_B);
  PerfCounterRecord* record = pHwlPerfRecord(device, instance, counter);
  ULONG value = 0;
  if (instance == HWL6_PERF_SOFT_INSTANCE) {
    if (bAnySoft(device)) vHwl6SoftCountFragments(device);
    value = ulHwl6SoftCounterValue(device, record);
  } else if (instance == HWL6_PERF_MC_INSTANCE) {
    const bool late = bLate(device);
    // Sums both registers of all four channels into one 32-bit value, which wraps on overflow. The
    // channel select is 15, 31, 47, 63 on late chips and 31, 63, 95, 127 on early ones.
    for (ULONG k = 0; k < 4; ++k) {
      vHwl6PerfWriteReg(device, HWL_PERF_MC_SELECT_REG, late ? 16 * k + 15 : 32 * k + 31);
      value += ulHwlPerfDirectRead(device, ulHwl6PerfValueReg(device, instance, counter, 0));
      value += ulHwlPerfDirectRead(device, ulHwl6PerfValueReg(device, instance, counter, 1));
    }
  } else {
    WriteIndex(device, ReadIndex(device, instance), FALSE);
    value = ulHwlPerfDirectRead(device, ulHwl6PerfValueReg(device, instance, counter, 0));
  }
  if (record) record->ulLastValue = value;
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_END);
  return S_OK;
}

HRESULT APIENTRY dHwl6PerfCounterSample(DeviceRecord* device, const PerfBlockTable* table, ULONG addressLow,
                                        ULONG addressHigh) {
  if (table != pHwl6PerfTableOf(device)) return E_INVALIDARG;
  vHwl6PerfWriteReg(device, HWL_PERF_CONTROL_REG, HWL_PERF_CONTROL_SAMPLE);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_BEGIN_A);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_BEGIN_B);
  const HwlPerfState* s = pHwlPerfState(device);
  if (s && s->ulIndexChanged) vCmdBufKick(device);
  // Fetched again after the possible kick, so the reserve below applies to whatever buffer is
  // current by then.
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  if (!cb) return S_OK;
  const ULONG gpus = device->ulGpuCount ? device->ulGpuCount : 1;
  // Sizes the reservation from the counters in use plus one spare, per GPU, with a GPU count of
  // zero taken as one. Three counters on two GPUs give n = 8: 84 words and, in relocation mode 1,
  // 16 relocations, capped at the usable maximum.
  const ULONG n = (ulHwlPerfCountersInUse(device, table) + 1) * gpus;
  const ULONG relocs = cb->ulRelocMode == 1 ? 2 * n : 0;
  vCmdBufReserve(cb, 10 * n + 4, relocs < CMDBUF_USABLE_RELOCS ? relocs : CMDBUF_USABLE_RELOCS, FALSE);
  // The software counters are counted once, when the walk reaches them.
  for (ULONG c = 0; c < 5; ++c) {
    const PerfCounterRecord* r = pHwlPerfRecord(device, HWL6_PERF_SOFT_INSTANCE, c);
    // One active software counter is enough: a single pass fills the totals for all of them, and
    // CpuValue only reads those totals during the walk, so the pass must come first.
    if (r && r->ulMode != PERF_MODE_OFF) {
      if (bAnySoft(device)) vHwl6SoftCountFragments(device);
      break;
    }
  }
  HwlPerfSampleOps ops{ulHwl6HighPartRelocs(cb), ValueWords, BeforeCounter, nullptr, SourceReg, CpuValue};
  vHwlPerfSampleWalk(device, table, static_cast<ULONGLONG>(addressHigh) << 32 | addressLow, ops);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_END);
  return S_OK;
}

HRESULT APIENTRY dHwl6PerfCounterCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex,
                                         const ULONG* results) {
  if (table != pHwl6PerfTableOf(device)) return E_INVALIDARG;
  vHwlPerfCollect(device, table, arrayIndex, results, ValueWords);
  return S_OK;
}

HRESULT APIENTRY dHwl6PerfCounterGetTable(DeviceRecord* device, const PerfBlockTable** out) {
  return dHwlPerfGetTableFrom(device, pHwl6PerfTableOf(device), out);
}

// Restarts one counter, by a method that depends on its block. Some of these writes act on more
// than the counter passed in: the default case toggles the common control register.
HRESULT APIENTRY dHwl6PerfCounterControl(DeviceRecord* device, ULONG i, ULONG c) {
  if (!bCheck(device, i, c, 0, FALSE)) return E_INVALIDARG;
  const ULONG* shadow = pHwlPerfShadow(device, pHwl6PerfTableOf(device), i, c, TRUE);
  const ULONG word = shadow ? *shadow : 0;
  auto pulse = [&](ULONG reg, ULONG first, ULONG second) {
    vHwl6PerfWriteReg(device, reg, first);
    vHwl6PerfWriteReg(device, reg, second);
  };
  if (i >= 59 && i <= 62) {
    // 9868 to 9875 are the value registers of all four CB counters, two words each, so the whole
    // group is zeroed whichever counter was asked for.
    for (ULONG reg = 9868; reg <= 9875; ++reg) vHwl6PerfWriteReg(device, reg, 0);
    return S_OK;
  }
  switch (i) {
    case 5: pulse(946, 0, 1); break;
    case 11: {
      const ULONG* own = pHwlPerfShadow(device, pHwl6PerfTableOf(device), i, c, FALSE);
      // Sets bit 0 next to the programmed event. The shadow is left without it, so the next
      // programming call writes the select with that bit clear again.
      vHwl6PerfWriteReg(device, 10432 + c, (own ? *own : 0) | 1);
      break;
    }
    case 14: vHwl6PerfWriteReg(device, 9028 + 2 * c, 0); break;
    case 21: vHwl6PerfWriteReg(device, 9995 + c, 0); break;
    // 0x202 sets bits 1 and 9, which lie outside both event fields, and the second write restores
    // the plain select word. Writing without the shadow's contents would wipe the programmed
    // events.
    case 22: pulse(3977, word | 0x202, word); break;
    case 23: pulse(4014, word | 0x202, word); break;
    // The first word has only bit 31 clear, the second only bit 30 clear, so the two writes flip
    // those two bits between them.
    case HWL6_PERF_MC_INSTANCE: pulse(bLate(device) ? 2679 : 2591, 0x7FFFFFFF, 0xBFFFFFFF); break;
    case HWL6_PERF_SOFT_INSTANCE: break;
    default: pulse(HWL_PERF_CONTROL_REG, 0, 1); break;
  }
  return S_OK;
}

HRESULT APIENTRY dHwl6PerfCounterStop(DeviceRecord* device, const PerfBlockTable* table) {
  if (table != pHwl6PerfTableOf(device)) return E_INVALIDARG;
  // Stopping reuses the control function as a callback, so its signature has to match what the
  // shared code expects.
  vHwlPerfStopAll(device, table, dHwl6PerfCounterControl);
  return S_OK;
}

}  // extern "C"

// The casts to HwlOp discard each function's parameter list, so the compiler cannot check callers.
// A slot must be called through its exact type, and any signature change here has to be made at
// the call sites too.
void vHwl6FillPerfSlots(HwlDispatchTable* t) {
  t->pfnPerfStateAlloc = reinterpret_cast<HwlOp>(&dHwl6PerfStateAlloc);
  t->pfnPerfCounterProgram = reinterpret_cast<HwlOp>(&dHwl6PerfCounterProgram);
  t->pfnPerfCounterRead = reinterpret_cast<HwlOp>(&dHwl6PerfCounterRead);
  t->pfnPerfCounterSample = reinterpret_cast<HwlOp>(&dHwl6PerfCounterSample);
  t->pfnPerfCounterCollect = reinterpret_cast<HwlOp>(&dHwl6PerfCounterCollect);
  t->pfnPerfCounterGetTable = reinterpret_cast<HwlOp>(&dHwl6PerfCounterGetTable);
  t->pfnPerfCounterControl = reinterpret_cast<HwlOp>(&dHwl6PerfCounterControl);
  t->pfnPerfCounterStop = reinterpret_cast<HwlOp>(&dHwl6PerfCounterStop);
}
