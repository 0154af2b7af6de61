// Family-8 performance counters: the two published tables, the select and value registers of each
// block, and slots 86 and 89 to 95 on the shared counter machinery.
#include "hwl8/perf_counters.h"

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/library_client.h"
#include "hwl/dispatch.h"
#include "hwl/packets.h"
#include "win/status.h"

namespace {

// ---- event names ----
constexpr const char* kGrbmFirst[] = {"GRBM_COUNT", "GRBM_GUI_ACTIVE"};
constexpr const char* kGrbmSeFirst[] = {"GRBM_SE_COUNT"};
constexpr const char* kScFirst[] = {"SC_SRPS_WINDOW_VALID"};
constexpr const char* kSqFirst[] = {"SQ_CYCLES", "SQ_BUSY_CYCLES"};
constexpr const char* kTccFirst[] = {"TCC_NONE"};
constexpr PerfEventNames<64> kDrmNames("DRM", true);
constexpr PerfEventNames<52> kDrmDmaNames("DRMDMA", false);
constexpr PerfEventNames<32> kIhNames("IH", false);
constexpr PerfEventNames<52> kPdmaNames("PDMA", false);
constexpr PerfEventNames<14> kSrbmNames("SRBM", false);
// The final argument is the length of the name array passed before it, so it has to change
// whenever that array gains or loses a name.
constexpr PerfEventNames<23> kGrbmNames("GRBM", false, nullptr, kGrbmFirst, 2);
constexpr PerfEventNames<12> kGrbmSeNames("GRBM_SE", false, nullptr, kGrbmSeFirst, 1);
constexpr PerfEventNames<23> kRlcNames("RLC", false);
constexpr PerfEventNames<57> kGdsNames("GDS", false);
constexpr PerfEventNames<62> kCpNames("CP", false);
constexpr PerfEventNames<134> kPaNames("PA", false);
constexpr PerfEventNames<236> kScNames("SC", false, nullptr, kScFirst, 1);
constexpr PerfEventNames<149> kSpiNames("SPI", false);
constexpr PerfEventNames<211> kSqNames("SQ", false, nullptr, kSqFirst, 2);
constexpr PerfEventNames<60> kXbrNames("XBR", false);
constexpr PerfEventNames<42> kSxmNames("SXM", false);
constexpr PerfEventNames<48> kSxsNames("SXS", false);
// The first-engine CB entry offers the first 122 of these, the second-engine entry all 123.
constexpr PerfEventNames<123> kCbNames("CB", false, "CB_WC_STALL_MA_BACKPRESSURE");
constexpr PerfEventNames<230> kDbNames("DB", false);
constexpr PerfEventNames<68> kTaNames("TA", false);
constexpr PerfEventNames<25> kTdNames("TD", false);
constexpr PerfEventNames<150> kTcpNames("TCP", false);
constexpr PerfEventNames<168> kTccNames("TCC", false, nullptr, kTccFirst, 1);
constexpr PerfEventNames<61> kVcNames("VC", false);
constexpr PerfEventNames<139> kVgtNames("VGT", false);

// ---- blocks ----
constexpr ULONG Inst(ULONG n, ULONG earlier = 0) { return n | earlier << 8; }
// The position in this table is the entry number that kRegs, kSecondTwin and the switch in Control
// are keyed on, so an insertion or reorder must be carried into those as well. Inst packs the
// instance count in the low byte and the number of same-named instances on the first engine in the
// next, so the second CB entry holds 4 | 4 << 8 = 0x0404.
const PerfBlockDesc kBlocks[] = {
    {"DRM", Inst(1), 64, 2, kDrmNames.names},          {"DRMDMA", Inst(1), 52, 2, kDrmDmaNames.names},
    {"IH", Inst(1), 32, 2, kIhNames.names},            {"PDMA", Inst(1), 52, 2, kPdmaNames.names},
    {"SRBM", Inst(1), 14, 2, kSrbmNames.names},        {"GRBM", Inst(1), 23, 2, kGrbmNames.names},
    {"GRBMSE0", Inst(1), 12, 1, kGrbmSeNames.names},   {"RLC", Inst(1), 23, 2, kRlcNames.names},
    {"GDS", Inst(1), 57, 4, kGdsNames.names},          {"CP", Inst(1), 62, 1, kCpNames.names},
    {"PA", Inst(1), 134, 4, kPaNames.names},           {"SC0", Inst(1), 236, 4, kScNames.names},
    {"SPI0", Inst(1), 149, 4, kSpiNames.names},        {"SQ0", Inst(1), 211, 8, kSqNames.names},
    {"XBR", Inst(1), 60, 4, kXbrNames.names},          {"SXM0", Inst(1), 42, 4, kSxmNames.names},
    {"SXS", Inst(4), 48, 4, kSxsNames.names},          {"CB", Inst(4), 122, 4, kCbNames.names},
    {"DB", Inst(4), 230, 4, kDbNames.names},           {"TA", Inst(10), 68, 2, kTaNames.names},
    {"TD", Inst(10), 25, 1, kTdNames.names},           {"TCP", Inst(10), 150, 4, kTcpNames.names},
    {"TCC", Inst(8), 168, 4, kTccNames.names},         {"VC", Inst(1), 61, 4, kVcNames.names},
    {"VGT", Inst(1), 139, 4, kVgtNames.names},         {"MC", Inst(1), 6, 2, kPerfMcEventNames},
    // the second engine's blocks share their twins' lists
    {"GRBMSE1", Inst(1, 1), 12, 1, kGrbmSeNames.names}, {"SC1", Inst(1, 1), 236, 4, kScNames.names},
    {"SPI1", Inst(1, 1), 149, 4, kSpiNames.names},     {"SQ1", Inst(1, 1), 211, 8, kSqNames.names},
    {"SXM1", Inst(1, 1), 42, 4, kSxmNames.names},      {"SXS", Inst(4, 4), 48, 4, kSxsNames.names},
    {"CB", Inst(4, 4), 123, 4, kCbNames.names},        {"DB", Inst(4, 4), 230, 4, kDbNames.names},
    {"TA", Inst(10, 10), 68, 2, kTaNames.names},       {"TD", Inst(10, 10), 25, 1, kTdNames.names},
    {"TCP", Inst(10, 10), 150, 4, kTcpNames.names},
};
constexpr ULONG kBlockCount = sizeof(kBlocks) / sizeof(kBlocks[0]);
// Also the index of GRBMSE1, the first second-engine entry. The instance counts of the entries
// before it add up to 69, and those of the whole table to 116.
constexpr ULONG kOneEngineBlocks = 26;
static_assert(kBlockCount == 37);

// Builds the pointer list at compile time, so it needs no initialisation order with kBlocks.
struct BlockPointers {
  const PerfBlockDesc* p[kBlockCount];
  constexpr BlockPointers() : p{} {
    for (ULONG i = 0; i < kBlockCount; ++i) p[i] = &kBlocks[i];
  }
};
constexpr BlockPointers kPointers;
// Both tables share one pointer list and differ only in the instance count. First-engine instances
// therefore have the same numbers in either table.
const PerfBlockTable kTwoEngine = {HWL8_PERF_TWO_ENGINE_INSTANCES, kPointers.p};
const PerfBlockTable kOneEngine = {HWL8_PERF_ONE_ENGINE_INSTANCES, kPointers.p};

// ---- registers, one row per entry of the tables ----
enum BlockKind : BYTE { kPlain, kIndexed, kShared, kMc };
// Counter c is selected through register selBase + selStep * c, in a field of width bits at shift0
// + shiftStep * c, and read from valBase + valStep * c. A selStep of 0 means that the counters of
// the block, if it has several, share one select register.
struct Regs {
  USHORT selBase, selStep;
  BYTE width, shift0, shiftStep;
  USHORT valBase, valStep;
  BlockKind kind;
};
// Rows follow the order of kBlocks. GRBMSE1 has a row of its own because its select and value
// registers differ from those of GRBMSE0, while the later second-engine blocks are reached through
// the index register at their twins' addresses.
constexpr Regs kRegs[kOneEngineBlocks + 1] = {
    {5483, 1, 6, 0, 0, 5485, 2, kPlain},    // DRM
    {13326, 0, 6, 2, 8, 13327, 1, kShared}, // DRMDMA
    {3977, 0, 5, 2, 8, 3978, 1, kShared},   // IH
    {4014, 0, 6, 2, 8, 4015, 1, kShared},   // PDMA
    {940, 1, 6, 0, 0, 942, 2, kPlain},      // SRBM
    {8220, 1, 6, 0, 0, 8222, 2, kPlain},    // GRBM
    {8230, 0, 6, 0, 0, 8234, 0, kPlain},    // GRBMSE0
    {4058, 3, 8, 0, 0, 4060, 3, kPlain},    // RLC
    {9704, 3, 8, 0, 0, 9706, 3, kPlain},    // GDS
    {8700, 0, 6, 0, 0, 8701, 0, kPlain},    // CP
    {8840, 1, 8, 0, 0, 8844, 2, kPlain},    // PA
    {8876, 1, 9, 0, 0, 8880, 2, kIndexed},  // SC
    {9283, 1, 8, 0, 0, 9288, 2, kIndexed},  // SPI
    {9008, 1, 8, 0, 0, 8992, 2, kIndexed},  // SQ
    {10432, 1, 8, 0, 0, 10437, 2, kPlain},  // XBR
    {9244, 1, 8, 0, 0, 9249, 2, kIndexed},  // SXM
    {10444, 1, 8, 0, 0, 10449, 2, kIndexed},  // SXS
    {9864, 2, 7, 0, 0, 9872, 2, kIndexed},  // CB
    {9728, 3, 8, 0, 0, 9729, 3, kIndexed},  // DB
    {9556, 12, 8, 0, 0, 9558, 12, kIndexed},  // TA
    {9516, 0, 8, 0, 0, 9518, 0, kIndexed},  // TD
    {9609, 3, 8, 0, 0, 9611, 3, kIndexed},  // TCP
    {9640, 3, 8, 0, 0, 9641, 3, kIndexed},  // TCC
    {9672, 3, 8, 0, 0, 9674, 3, kPlain},    // VC
    {8776, 1, 8, 0, 0, 8780, 2, kPlain},    // VGT
    {2680, 0, 4, 0, 4, 2681, 2, kMc},       // MC
    {8231, 0, 6, 0, 0, 8236, 0, kPlain},    // GRBMSE1
};
// The second engine's entries after GRBMSE1 use their twins' rows: SC, SPI, SQ, SXM, SXS, CB, DB, TA, TD, TCP.
constexpr BYTE kSecondTwin[] = {11, 12, 13, 15, 16, 17, 18, 19, 20, 21};
// These are positions in kBlocks. Code compares them with Where::entry, which is already mapped to
// the first engine, so one test covers the CB or SQ blocks of both engines.
constexpr ULONG kCbEntry = 17, kSqEntry = 13;

struct Where {
  PerfLocation at;
  const Regs* regs;
  ULONG engine;
  ULONG entry;  // the first-engine entry whose rules apply
};
// Turns an instance number into its block, engine and register row; on FALSE, the engine, entry
// and regs of w are left unset. Entry 32, the second engine's CB, gives kSecondTwin[32 - 26 - 1] =
// 17, the CB row, with engine 1.
BOOL bFind(DeviceRecord* device, ULONG instance, Where* w) {
  if (!bHwlPerfLocate(pHwl8PerfTableOf(device), instance, &w->at)) return FALSE;
  const ULONG e = w->at.ulEntry;
  // GRBMSE1 itself counts as engine 0 here. That has no effect on its accesses, since its row is
  // kPlain and the engine number is used only for the index value of kIndexed blocks.
  w->engine = e > kOneEngineBlocks ? 1 : 0;
  w->entry = e <= kOneEngineBlocks ? e : kSecondTwin[e - kOneEngineBlocks - 1];
  w->regs = &kRegs[w->entry];
  return TRUE;
}
ULONG ulSelectReg(const Regs& r, ULONG c) { return r.selBase + r.selStep * c; }
// The engine goes in bit 16 and the instance within the block in the low bits: engine 1 with
// ulWithin 3 gives 0x10003.
ULONG ulIndexValue(const Where& w) { return w.engine << 16 | w.at.ulWithin; }
constexpr ULONG kBroadcast = 0xC0000000;
// Drops the instance and engine bytes, keeps the two bytes that can carry event bits, and sets the
// top two bits. For example, 0x05010203 becomes 0xC5000200.
ULONG ulRestore(ULONG value) { return (value & 0xFF00FF00) | kBroadcast; }

HRESULT APIENTRY Control(DeviceRecord* device, ULONG instance, ULONG counter);

// The memory controller yields two value registers for each of four channels, hence 8 words.
// SourceReg must number its words the same way, and sampling and collecting both take their word
// count from here.
ULONG ValueWords(DeviceRecord*, ULONG instance) { return instance == HWL8_PERF_MC_INSTANCE ? 8 : 1; }
// Points the index register at one instance before its value is copied; AfterCounter undoes this.
// The two must stay paired, or later register accesses would still be aimed at that instance.
void BeforeCounter(DeviceRecord* device, const PerfLocation&, ULONG instance, ULONG, BOOL) {
  Where w;
  if (bFind(device, instance, &w) && w.regs->kind == kIndexed)
    vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, ulIndexValue(w));
}
void AfterCounter(DeviceRecord* device, const PerfLocation&, ULONG instance, ULONG) {
  Where w;
  if (bFind(device, instance, &w) && w.regs->kind == kIndexed)
    vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, ulRestore(ulIndexValue(w)));
}
// Not a pure lookup: for the memory controller it also emits the channel select, so it has to be
// called in stream order, right before the copy of word w.
ULONG SourceReg(DeviceRecord* device, const PerfLocation&, ULONG instance, ULONG counter, ULONG w) {
  if (instance == HWL8_PERF_MC_INSTANCE) {
    // a type-0 write of the memory-channel select (channel w / 2)
    const ULONG select[2] = {HWL_PERF_MC_SELECT_REG, w << 3 | 0xF};
    // Two consecutive words share a channel, and OR-ing 0xF absorbs the odd word's extra bit.
    // Words 4 and 5 both give 47, the value 16 * 2 + 15 that dHwl8PerfCounterRead writes for
    // channel 2.
    bCmdBufWritePacket(device->CmdBufs.pCmdBufCur, select[0], &select[1], 1, 0, TRUE);
  }
  return ulHwl8PerfValueReg(instance, counter, w);
}

}  // namespace

// Returns one of two static tables and never null, so the entry points can check a caller's table
// by comparing addresses.
const PerfBlockTable* pHwl8PerfTable(ULONG chip, ULONG revision) {
  return (chip == 90 || chip == 91) && revision < 20 ? &kTwoEngine : &kOneEngine;
}
const PerfBlockTable* pHwl8PerfTableOf(const DeviceRecord* device) {
  return pHwl8PerfTable(ulChipCode(device), device->ulChipRevision);
}

// Takes one of two routes, straight to the register or through the current command buffer. On the
// second route the write is silently dropped when there is no current buffer.
void vHwl8PerfWriteReg(DeviceRecord* device, ULONG reg, ULONG value) {
  if (device->Perf.bDirectRegisters) {
    vHwlPerfDirectWrite(device, reg, value);
    return;
  }
  if (CmdBuf* cb = device->CmdBufs.pCmdBufCur) vHwlEmitConfigReg(cb, reg, value);
}

// Searches the two-engine table whatever the chip, which works because first-engine instances come
// first in both tables. An unknown instance or counter gives 0. The word index w matters only for
// the memory controller, where counter 1 has registers 2683 and 2684.
ULONG ulHwl8PerfValueReg(ULONG instance, ULONG counter, ULONG w) {
  PerfLocation at;
  if (!bHwlPerfLocate(&kTwoEngine, instance, &at) || counter >= at.pBlock->ulCounters) return 0;
  const ULONG e = at.ulEntry;
  const Regs& r = kRegs[e <= kOneEngineBlocks ? e : kSecondTwin[e - kOneEngineBlocks - 1]];
  if (r.kind == kMc) return (w & 1 ? 2682 : 2681) + 2 * counter;
  return r.valBase + r.valStep * counter;
}

extern "C" {

HRESULT APIENTRY dHwl8PerfStateAlloc(DeviceRecord* device) {
  return dHwlPerfStateAllocSized(device, HWL8_PERF_STATE_BYTES);
}

// The low byte of eventWord is the event number; for indexed blocks, further bits of it travel in
// the index register. The options array is read only for SQ and may be null.
HRESULT APIENTRY dHwl8PerfCounterProgram(DeviceRecord* device, ULONG instance, ULONG counter, ULONG eventWord,
                                         const ULONG* options) {
  const PerfBlockTable* table = pHwl8PerfTableOf(device);
  Where w;
  if (!bHwlPerfInTable(table, instance, counter, eventWord & 0xFF, TRUE) || !bFind(device, instance, &w))
    return E_INVALIDARG;
  // Comes after validation, so a rejected call leaves the command buffer, the shadow and the
  // registers untouched.
  vCmdBufKick(device);
  const Regs& r = *w.regs;
  const BOOL shared = r.kind == kShared || r.kind == kMc;
  // A shared select register holds the fields of several counters, so the last word written is
  // kept in a shadow and just one field of it is replaced. Without a shadow the other fields are
  // written as 0.
  ULONG* shadow = pHwlPerfShadow(device, table, instance, counter, shared);
  ULONG word = shadow ? *shadow : 0;
  // For IH counter 1 the shift is 2 + 8 * 1 = 10 and the field is 0x1F << 10 = 0x7C00. Masking the
  // shifted event with the field keeps a wide event number from spilling into a neighbour.
  const ULONG shift = r.shift0 + r.shiftStep * counter, field = ((1u << r.width) - 1) << shift;
  word = (word & ~field) | ((eventWord & 0xFF) << shift & field);
  if (w.entry == kSqEntry) {
    // SQ takes a 7-bit option in bits 8 to 14, above the 8-bit event field; null options select 0.
    const ULONG option = options ? options[0] : 0;
    word = (word & ~0x7F00u) | (option & 0x7F) << 8;
  }
  if (shadow) *shadow = word;
  const ULONG select = shared ? r.selBase : ulSelectReg(r, counter);
  if (r.kind == kIndexed) {
    // The mask leaves out the bytes that hold the instance and the engine, and the top two bits,
    // so event bits cannot redirect the write. The index must be in place before the select write
    // and is restored only after it.
    const ULONG index = (eventWord & 0x3F00FF00) | ulIndexValue(w);
    vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, index);
    // Tells dHwl8PerfCounterSample to kick the command buffer before it samples.
    if (HwlPerfState* s = pHwlPerfState(device)) s->ulIndexChanged = 1;
    vHwl8PerfWriteReg(device, select, word);
    // CB selects are two registers apart, and the second of each pair is cleared: counter 1 writes
    // 9866 and zeroes 9867.
    if (w.entry == kCbEntry) vHwl8PerfWriteReg(device, select + 1, 0);
    vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, ulRestore(index));
  } else {
    vHwl8PerfWriteReg(device, select, word);
  }
  return S_OK;
}

// Reads the value on the CPU and stores it in the counter's record; without a record the value is
// discarded and the call still succeeds.
HRESULT APIENTRY dHwl8PerfCounterRead(DeviceRecord* device, ULONG instance, ULONG counter) {
  Where w;
  PerfCounterRecord* record = pHwl8PerfTableOf(device) ? pHwlPerfRecord(device, instance, counter) : nullptr;
  if (!bHwlPerfInTable(pHwl8PerfTableOf(device), instance, counter, 0, FALSE) || !bFind(device, instance, &w))
    return E_INVALIDARG;
  vCmdBufKick(device);
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vHwl8PerfWriteReg(device, HWL_PERF_CONTROL_REG, HWL_PERF_CONTROL_SAMPLE);
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_BEGIN_A);
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_BEGIN_B);
  if (w.regs->kind == kIndexed) vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, ulIndexValue(w));
  ULONG value = 0;
  if (w.regs->kind == kMc) {
    // Sums two registers over four channels, selected by 15, 31, 47 and 63. The sum is 32-bit and
    // wraps on overflow.
    for (ULONG channel = 0; channel < 4; ++channel) {
      vHwl8PerfWriteReg(device, HWL_PERF_MC_SELECT_REG, 16 * channel + 15);
      value += ulHwlPerfDirectRead(device, 2681 + 2 * counter);
      value += ulHwlPerfDirectRead(device, 2682 + 2 * counter);
    }
  } else {
    value = ulHwlPerfDirectRead(device, ulHwl8PerfValueReg(instance, counter));
  }
  // Written for plain blocks too, so the index register ends in the same state whichever block was
  // read.
  vHwl8PerfWriteReg(device, HWL8_GRAPHICS_INDEX_REG, kBroadcast);
  if (record) record->ulLastValue = value;
  vHwlPerfEmitEvent(cb, HWL_PERF_EVENT_END);
  return S_OK;
}

HRESULT APIENTRY dHwl8PerfCounterSample(DeviceRecord* device, const PerfBlockTable* table, ULONG addressLow,
                                        ULONG addressHigh) {
  // The table must be the very one this device uses; a copy with equal contents is rejected.
  if (table != pHwl8PerfTableOf(device)) return E_INVALIDARG;
  vHwl8PerfWriteReg(device, HWL_PERF_CONTROL_REG, HWL_PERF_CONTROL_SAMPLE);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_BEGIN_A);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_BEGIN_B);
  const HwlPerfState* s = pHwlPerfState(device);
  if (s && s->ulIndexChanged) vCmdBufKick(device);
  // Fetched after the possible kick, so that the reservation is made in whichever buffer is
  // current by then. With no buffer nothing is sampled, yet the call reports success.
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  if (!cb) return S_OK;
  const ULONG gpus = device->ulGpuCount ? device->ulGpuCount : 1;
  // Reserves for one counter more than are in use, once per GPU. Five counters on two GPUs give n
  // = 12, so 17 * 12 = 204 of space and, in relocation mode 1, 24 relocations, capped at
  // CMDBUF_USABLE_RELOCS.
  const ULONG n = (ulHwlPerfCountersInUse(device, table) + 1) * gpus;
  const ULONG relocs = cb->ulRelocMode == 1 ? 2 * n : 0;
  vCmdBufReserve(cb, 17 * n, relocs < CMDBUF_USABLE_RELOCS ? relocs : CMDBUF_USABLE_RELOCS, FALSE);
  HwlPerfSampleOps ops{device->Regs.ulHighPartRelocs, ValueWords, BeforeCounter, AfterCounter, SourceReg, nullptr};
  vHwlPerfSampleWalk(device, table, static_cast<ULONGLONG>(addressHigh) << 32 | addressLow, ops);
  vHwlPerfEmitEvent(device->CmdBufs.pCmdBufCur, HWL_PERF_EVENT_END);
  return S_OK;
}

HRESULT APIENTRY dHwl8PerfCounterCollect(DeviceRecord* device, const PerfBlockTable* table, ULONG arrayIndex,
                                         const ULONG* results) {
  if (table != pHwl8PerfTableOf(device)) return E_INVALIDARG;
  // Passes the same ValueWords as the sampling walk, so results are split into counters just as
  // they were written.
  vHwlPerfCollect(device, table, arrayIndex, results, ValueWords);
  return S_OK;
}

HRESULT APIENTRY dHwl8PerfCounterGetTable(DeviceRecord* device, const PerfBlockTable** out) {
  return dHwlPerfGetTableFrom(device, pHwl8PerfTableOf(device), out);
}

HRESULT APIENTRY dHwl8PerfCounterControl(DeviceRecord* device, ULONG instance, ULONG counter) {
  return Control(device, instance, counter);
}

HRESULT APIENTRY dHwl8PerfCounterStop(DeviceRecord* device, const PerfBlockTable* table) {
  if (table != pHwl8PerfTableOf(device)) return E_INVALIDARG;
  vHwlPerfStopAll(device, table, dHwl8PerfCounterControl);
  return S_OK;
}

}  // extern "C"

namespace {
// Works by register writes alone and leaves the select shadow unchanged. For SQ and CB it zeroes
// the counter's value registers without setting the index, so the write goes wherever the index
// register currently points.
HRESULT APIENTRY Control(DeviceRecord* device, ULONG instance, ULONG counter) {
  const PerfBlockTable* table = pHwl8PerfTableOf(device);
  Where w;
  if (!bHwlPerfInTable(table, instance, counter, 0, FALSE) || !bFind(device, instance, &w)) return E_INVALIDARG;
  auto pulse = [&](ULONG reg, ULONG first, ULONG second) {
    vHwl8PerfWriteReg(device, reg, first);
    vHwl8PerfWriteReg(device, reg, second);
  };
  // Needed by the shared-select cases, whose control bits sit in the same register as the event
  // fields; a missing shadow counts as 0.
  const ULONG* shadow = pHwlPerfShadow(device, table, instance, counter, TRUE);
  const ULONG word = shadow ? *shadow : 0;
  switch (w.entry) {
    case 0: pulse(5482, 0, 1); break;
    // Event fields start at bits 2 and 10, leaving the low two bits of both bytes for control, so
    // OR-ing keeps the programmed events. A shadow of 0x14 writes 0x216 and then 0x115, which acts
    // on both counters of the block at once.
    case 1: pulse(13326, word | 0x202, word | 0x101); break;
    case 2: pulse(3977, word | 0x202, word | 0x101); break;
    case 3: pulse(4014, word | 0x202, word | 0x101); break;
    case 4: pulse(946, 0, 1); break;
    case 7: pulse(4057, 0, 1); break;
    case kSqEntry: vHwl8PerfWriteReg(device, 8992 + 2 * counter, 0); break;
    case 25: pulse(2679, 0x7FFFFFFF, 0xBFFFFFFF); break;
    case kCbEntry:
      vHwl8PerfWriteReg(device, 9872 + 2 * counter, 0);
      vHwl8PerfWriteReg(device, 9873 + 2 * counter, 0);
      break;
    // Blocks without a control of their own pulse the common control register, so the effect is
    // not limited to the given counter.
    default: pulse(HWL_PERF_CONTROL_REG, 0, 1); break;
  }
  return S_OK;
}
}  // namespace

// The casts erase the signatures, so a caller has to convert each slot back to its exact function
// type before calling it.
void vHwl8FillPerfSlots(HwlDispatchTable* t) {
  t->pfnPerfStateAlloc = reinterpret_cast<HwlOp>(&dHwl8PerfStateAlloc);
  t->pfnPerfCounterProgram = reinterpret_cast<HwlOp>(&dHwl8PerfCounterProgram);
  t->pfnPerfCounterRead = reinterpret_cast<HwlOp>(&dHwl8PerfCounterRead);
  t->pfnPerfCounterSample = reinterpret_cast<HwlOp>(&dHwl8PerfCounterSample);
  t->pfnPerfCounterCollect = reinterpret_cast<HwlOp>(&dHwl8PerfCounterCollect);
  t->pfnPerfCounterGetTable = reinterpret_cast<HwlOp>(&dHwl8PerfCounterGetTable);
  t->pfnPerfCounterControl = reinterpret_cast<HwlOp>(&dHwl8PerfCounterControl);
  t->pfnPerfCounterStop = reinterpret_cast<HwlOp>(&dHwl8PerfCounterStop);
}
