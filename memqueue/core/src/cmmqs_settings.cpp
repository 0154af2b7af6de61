// The settings tables and their reader: one row per setting, read through the miniport and
// stored by the row's rule.
#include "cmmqs_settings.h"

#include <cstring>

namespace {

// Tells apply how to turn a main table value into a member or bit. The chip reader tells only
// Boolean from the rest and stores all others unchanged.
enum class Rule : BYTE {
  Value,
  Flag,         // sets `bit` of the flags word when nonzero
  Location,     // stored only when at most 10
  WritebackLocation,
  PoolCapped,   // capped at 12 MB when the pool cap applies
  NonZero,      // 0 becomes the row default
  AtMost2,      // signed comparison
  TestControl,  // bit 0 into the test-control word
  NewAddressLib,
  Boolean,
  Megabytes,
  Kilobytes,
  Ignored,
};

// One row of the source tables. The index is the setting's number for the miniport, not its
// position in the table.
struct Setting {
  const char16_t* name;
  ULONG defaultValue;
  ULONG index;
  Rule rule;
  USHORT where;  // member offset, or the flag bit
};

// Fills the where field of rows whose rule does not use it: TestControl, NewAddressLib and
// Ignored.
constexpr USHORT kNone = 0;
// The macros build the setting's UTF-16 name and, for stored values, the member offset from the
// same token, so renaming a member also renames the setting that is read.
#define V(n, d, i) {u## #n, d, i, Rule::Value, offsetof(CmmqsSettings, n)}
#define F(n, d, i, b) {u## #n, d, i, Rule::Flag, b}
#define L(n, d, i) {u## #n, d, i, Rule::Location, offsetof(CmmqsSettings, n)}
#define B(n, d, i) {u## #n, d, i, Rule::Boolean, offsetof(CmmqsSettings, n)}
#define R(n, d, i, r) {u## #n, d, i, Rule::r, offsetof(CmmqsSettings, n)}
#define X(n, d, i, r) {u## #n, d, i, Rule::r, kNone}

// Rows may stand in any order, as 60 before 59 shows, but an index must stay with its setting.
// Some numbers absent here, such as 32 and 45, are used by the chip table. The last number of an F
// row is the bit it sets in the flags word.
constexpr Setting kMainTable[] = {
    V(QSringBufferSizeBytes, 0x100000, 0),
    V(QSindirectBufferSizeBytes, 0x700000, 1),
    R(InitialAgpPoolSize, 0x2000000, 3, PoolCapped),
    V(InitialPageablePoolSize, 0x400000, 4),
    V(InitialPCIGartPoolSize, 0x200000, 5),
    V(InitialGartCacheablePoolSize, 0x200000, 6),
    R(InitialGARTUSWCPoolSize, 0x2000000, 7, PoolCapped),
    V(InitialSharedPageablePoolSize, 0, 8),
    V(InitialNonPageablePoolSize, 0, 9),
    V(DeltaAgpPoolSize, 0x800000, 11),
    V(DeltaPageablePoolSize, 0x100000, 12),
    V(DeltaPCIGartPoolSize, 0x100000, 13),
    V(DeltaGARTCacheablePoolSize, 0x100000, 14),
    V(DeltaGARTUSWCPoolSize, 0x800000, 15),
    V(DeltaSharedPageablePoolSize, 0x4000000, 16),
    V(DeltaNonPageablePoolSize, 0x2000, 17),
    F(DisableQSMCRedefine, 0, 18, 13),
    F(DisableQSMultiClip, 0, 19, 18),
    F(DisableQSSubtractiveClipping, 0, 20, 19),
    F(DisableQSLockMemory, 0, 21, 20),
    F(DisableRptrWriteBack, 0, 22, 4),
    F(DisableTimeStampWriteBack, 0, 23, 2),
    F(DisableBitBltThrottleWriteBack, 0, 24, 7),
    F(DisablePixelCachePurgeWriteBack, 0, 25, 3),
    F(Disable3DScratch0WriteBack, 0, 26, 5),
    F(Disable3DScratch1WriteBack, 0, 27, 6),
    V(AsicResponseTimeOutLimit, 2, 28),
    L(QSringBufferLocation, 3, 29),
    L(QSindirectBufferLocation, 3, 30),
    F(DisableAGPPM4, 0, 31, 15),
    V(CPMaxFetchReadRequest, 2, 33),
    F(DisableNoWaitSubmit, 0, 34, 14),
    F(DisableCpResync, 0, 35, 16),
    F(DisablePM4TSInterrupt, 0, 36, 21),
    V(QSPM4TSTimeout, 0x42C1D80, 37),
    V(QSPM4TSPollingCount, 0, 38),
    V(QSPM4TSWaitRetryCount, 3, 39),
    V(QSPM4TSPollAheadCount, 2, 40),
    V(QSPM4TSPriorityBoost, 1, 41),
    F(DisableQSPM4TSInLineDMA, 1, 42, 22),
    F(DisableForceWaitOnSubmit, 1, 43, 24),
    V(SmartSaveTimeout, 8, 48),
    F(DisableSmartSave, 1, 49, 26),
    V(QSTS_WaitLogic, 0, 50),
    V(QSTS_WaitSleepDelay, 0x1F4, 51),
    R(QSWritebackBlockLocation, 6, 52, WritebackLocation),
    F(IdleOnPCIGARTTlbFlush, 0, 53, 27),
    F(DisableMapFBToDummyPage, 0, 54, 28),
    V(QSidctBufferSizeBytes, 0, 55),
    L(QSidctBufferLocation, 3, 56),
    R(MultipleSizeAGP, 0x40000, 57, NonZero),
    R(MultipleSizePCIGART, 0x40000, 58, NonZero),
    R(MultipleSizeGARTUSWC, 0x40000, 60, NonZero),
    R(MultipleSizeGARTCacheable, 0x40000, 59, NonZero),
    F(DisableHighPriorityQueue, 1, 61, 29),
    F(DisableHpqHwContextSwitching, 1, 62, 30),
    B(DisableIndexedSemaphores, 1, 2),
    V(HpqBlocksAheadToPreempt, 0, 10),
    X(TPControl, 0, 63, TestControl),
    F(DisableIDCTTimeStampWriteBack, 0, 64, 1),
    V(DCTBug, 1, 65),
    R(MultiMediaAPISupport, 2, 66, AtMost2),
    V(QSidctIBBufferSizeBytes, 0, 67),
    L(QSidctIndirectBufferLocation, 3, 68),
    V(QSVidblkRingBufferSizeBytes, 0, 69),
    V(QSVidblkIBBufferSizeBytes, 0, 70),
    L(QSVidblkRingBufferLocation, 3, 71),
    L(QSVidblkIndirectBufferLocation, 3, 72),
    V(QSAVPRingBufferSizeBytes, 0, 73),
    V(QSAVPIBBufferSizeBytes, 0, 74),
    L(QSAVPRingBufferLocation, 3, 75),
    L(QSAVPIndirectBufferLocation, 3, 76),
    V(QSDRMDMARingBufferSizeBytes, 0, 77),
    V(QSDRMDMAIBBufferSizeBytes, 0, 78),
    L(QSDRMDMARingBufferLocation, 3, 79),
    L(QSDRMDMAIndirectBufferLocation, 3, 80),
    F(DisableVidblkTimeStampWriteBack, 0, 83, 9),
    F(DisableVidblkRptrWriteBack, 0, 84, 8),
    F(DisableAVPTimeStampWriteBack, 0, 85, 11),
    F(DisableAVPRptrWriteBack, 0, 86, 10),
    F(DisableMMNoWaitSubmit, 0, 87, 17),
    F(DisableDRMDMARptrWriteBack, 0, 88, 12),
    B(BIOSSharedAsReserved, 0, 90),
    X(BIOSSharedFor2DOnly, 1, 91, Ignored),
    X(DebugTraceOutput, 1, 92, Ignored),
    R(MaxSurfSizeMB, 0x50, 93, Megabytes),
    R(MaxUnlockSurfSizeKB, 0xFFFFFFFF, 94, Kilobytes),
    X(DisableNewAddressLib, 0, 95, NewAddressLib),
    B(SurfSyncEng, 0, 96),
    V(DisablePoolUnmapping, 1, 97),
    V(DisableDualPool, 0, 98),
    X(InstantGarbageCollection, 1, 99, Ignored),
    B(EnableWaitTSonSignal, 1, 100),
};
constexpr ULONG kMainRows = sizeof kMainTable / sizeof kMainTable[0];
// Adding or removing a row means changing this count too, so that a row lost by accident stops the
// build.
static_assert(kMainRows == 93);

#define C(n, d, i, r) {u## #n, d, i, Rule::r, offsetof(CmmqsChipSettings, n)}
// These defaults are only passed to the miniport in the row; vCmmqsReadChipSettings does not fall
// back to them itself.
constexpr Setting kChipTable[] = {
    C(CpRbBlksz, 0, 45, Value),
    C(CsqFifoSizes, 0, 46, Value),
    C(Meqthreshold, 0, 47, Value),
    C(MaximumContexts, 7, 81, Value),
    C(EnableLoadMicrocode, 0, 82, Value),
    C(CacheFlushAndInvTS, 1, 89, Boolean),
    C(WmWptrDelayClocks, 0, 32, Value),
};
constexpr ULONG kChipRows = sizeof kChipTable / sizeof kChipTable[0];
static_assert(kChipRows == 7);
#undef V
#undef F
#undef L
#undef B
#undef R
#undef X
#undef C

// Rows as the miniport reads them, each table closed by its end row.
struct RowTables {
  // One more than the settings, for the end row that stops the reading loops.
  CmmqsSettingsRow main[kMainRows + 1];
  CmmqsSettingsRow chip[kChipRows + 1];
};

constexpr char16_t kEmptyName[] = u"";

// Built once, on the first call. Row i here comes from row i of the source table, and the readers
// rely on that when they pair a value with its rule.
const RowTables& rowTables() {
  static const RowTables tables = [] {
    RowTables t{};
    for (ULONG i = 0; i < kMainRows; ++i)
      t.main[i] = {kMainTable[i].name, kMainTable[i].defaultValue, kMainTable[i].index, CMMQS_SETTING_NUMBER};
    t.main[kMainRows] = {kEmptyName, 0, CMMQS_SETTINGS_END, CMMQS_SETTING_NUMBER};
    for (ULONG i = 0; i < kChipRows; ++i)
      t.chip[i] = {kChipTable[i].name, kChipTable[i].defaultValue, kChipTable[i].index, CMMQS_SETTING_NUMBER};
    t.chip[kChipRows] = {kEmptyName, 0, CMMQS_SETTINGS_END, CMMQS_SETTING_NUMBER};
    return t;
  }();
  return tables;
}

// Narrows a UTF-16 answer in place: every second byte from the first, up to a zero byte.
void narrowText(BYTE (&text)[80]) {
  size_t out = 0;
  // The write position never passes the read position, so narrowing in place loses nothing. The
  // bytes 'A', 0, 'B', 0, 0 become "AB", and the rest of the buffer is cleared.
  for (size_t in = 0; in < sizeof text && text[in] != 0; in += 2) text[out++] = text[in];
  std::memset(text + out, 0, sizeof text - out);
}

bool readRow(const CmmqsSettingsSource& source, const CmmqsSettingsRow& row, CmmqsReadResult* result) {
  // Cleared first, so that without a read function or an answer the value is 0. The chip reader
  // uses the value even when this function returns false.
  std::memset(result, 0, sizeof *result);
  if (source.read) source.read(source.context, &row, result);
  // An answer of another type counts as not found.
  if (result->status != CMMQS_READ_FOUND || result->type != row.type) return false;
  if (row.type == CMMQS_SETTING_STRING) narrowText(result->text);
  return true;
}

// Falls back to the row default when the value is missing or has the wrong type.
ULONG valueOf(const CmmqsSettingsSource& source, const CmmqsSettingsRow& row) {
  CmmqsReadResult result;
  return readRow(source, row, &result) ? result.value : row.defaultValue;
}

// Values other than 0, 3, 5 and 6 become 5. Then kindB chooses between 5 and 6, and kindA between
// 0 and 3; the pairs do not overlap, so one step cannot undo the other. The default 6 becomes 5
// without kindB, and 0 becomes 3 with kindA.
ULONG adjustWritebackLocation(ULONG v, bool kindA, bool kindB) {
  if (v != 0 && v != 3 && v != 5 && v != 6) v = 5;
  if (kindB) {
    if (v == 5) v = 6;
  } else if (v == 6) {
    v = 5;
  }
  if (kindA) {
    if (v == 0) v = 3;
  } else if (v == 3) {
    v = 0;
  }
  return v;
}

// The offset must be that of a ULONG member; the one-byte Boolean members go through byteMember,
// so that their neighbours are not overwritten.
ULONG& member(CmmqsSettings* s, USHORT offset) {
  return *reinterpret_cast<ULONG*>(reinterpret_cast<BYTE*>(s) + offset);
}
BYTE& byteMember(void* s, USHORT offset) { return *(static_cast<BYTE*>(s) + offset); }

// Relies on the caller having zeroed the settings, because some rules leave their target alone for
// certain values.
void apply(CmmqsSettings* s, const Setting& row, ULONG v, const CmmqsSettingsInputs& in) {
  switch (row.rule) {
    case Rule::Value: member(s, row.where) = v; break;
    case Rule::Flag:
      // Zero does not clear the bit; it stays as it was.
      if (v) s->flags |= 1u << row.where;
      break;
    case Rule::Location:
      // A value above 10 leaves the member at the 0 from the initial clearing, not at the row
      // default.
      if (v <= 10) member(s, row.where) = v;
      break;
    case Rule::WritebackLocation: member(s, row.where) = adjustWritebackLocation(v, in.memoryKindA, in.memoryKindB); break;
    // With the cap in force, the default of 0x2000000 (32 MB) is stored as 0xC00000, while smaller
    // values pass unchanged.
    case Rule::PoolCapped: member(s, row.where) = in.poolCapApplies && v > 0xC00000u ? 0xC00000u : v; break;
    case Rule::NonZero: member(s, row.where) = v ? v : row.defaultValue; break;
    // 5 becomes 2, but 0xFFFFFFFF is -1 when signed and is stored as it is.
    case Rule::AtMost2: member(s, row.where) = static_cast<LONG>(v) > 2 ? 2 : v; break;
    case Rule::TestControl: s->testControl |= v & 1u; break;
    case Rule::NewAddressLib:
      // Bit 23 takes bit 0 of the value, set or clear, so 2 acts like 0 and 3 like 1.
      s->flags = (s->flags & ~CMMQS_SF_NEW_ADDRESS_LIB_OFF) | ((v & 1u) << 23);
      break;
    case Rule::Boolean: byteMember(s, row.where) = v ? 1 : 0; break;
    // The default 0x50 becomes 0x5000000 bytes, which is 80 MB. Values from 4096 up lose their
    // high bits in the shift.
    case Rule::Megabytes: member(s, row.where) = v << 20; break;
    // The default 0xFFFFFFFF becomes 0xFFFFFC00, which still acts as a very high limit.
    case Rule::Kilobytes: member(s, row.where) = v << 10; break;
    // The row is still read from the miniport, but its value goes nowhere.
    case Rule::Ignored: break;
  }
}

}  // namespace

// Bit 1 of the first word is enough by itself. Otherwise the creation value must lie in 1 to 255
// and bit 19 of the adapter flags must be set.
bool bCmmqsPoolCapApplies(ULONG memMgrConfigWord, ULONG creationValue, ULONG adapterFlagsWord) {
  if (memMgrConfigWord & (1u << 1)) return true;
  return creationValue >= 1 && creationValue <= 255 && (adapterFlagsWord & (1u << 19)) != 0;
}

void vCmmqsReadSettings(CmmqsSettings* settings, const CmmqsSettingsSource& source, const CmmqsSettingsInputs& in) {
  // The settings are read once; later calls change nothing. The caller must therefore have zeroed
  // settingsRead before the first call.
  if (settings->settingsRead) return;
  std::memset(settings, 0, sizeof *settings);
  const RowTables& rows = rowTables();
  for (ULONG i = 0; rows.main[i].index != CMMQS_SETTINGS_END; ++i)
    apply(settings, kMainTable[i], valueOf(source, rows.main[i]), in);
  // This has to follow the loop, since it depends on a flag read there. Timestamp write-back
  // counts as unused when the adapter lacks capability bit 28 or the setting disables it.
  if (!(in.adapterCapabilityWord & (1u << 28)) || (settings->flags & CMMQS_SF_DISABLE_TIMESTAMP_WRITEBACK))
    settings->flags |= CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE;
  // Set after the reading, as the memset above would have cleared it.
  settings->settingsRead = 1;
}

// The value is stored whatever the read status: what a missing value reads as is the miniport's.
void vCmmqsReadChipSettings(CmmqsChipSettings* out, const CmmqsSettingsSource& source) {
  const RowTables& rows = rowTables();
  for (ULONG i = 0; rows.chip[i].index != CMMQS_SETTINGS_END; ++i) {
    CmmqsReadResult result;
    readRow(source, rows.chip[i], &result);
    // Boolean members are one byte and become 0 or 1; the others take the full 32-bit value.
    if (kChipTable[i].rule == Rule::Boolean)
      byteMember(out, kChipTable[i].where) = result.value ? 1 : 0;
    else
      *reinterpret_cast<ULONG*>(reinterpret_cast<BYTE*>(out) + kChipTable[i].where) = result.value;
  }
}

// Refreshes one flag after the main reading. The result is the masked flag itself, so callers
// should compare it with zero.
ULONG ulCmmqsRereadDisableSmartSave(CmmqsSettings* settings, const CmmqsSettingsSource& source, ULONG externalFlags) {
  // With external bit 1 set, the flag keeps its present value and the miniport is not asked.
  if (externalFlags & (1u << 1)) return settings->flags & CMMQS_SF_DISABLE_SMART_SAVE;
  // Set before reading, so a missing or mistyped value leaves it on, matching the row default of
  // 1.
  settings->flags |= CMMQS_SF_DISABLE_SMART_SAVE;
  // Repeats the main table's row; name, default and index must stay equal to it.
  static const CmmqsSettingsRow row = {u"DisableSmartSave", 1, 49, CMMQS_SETTING_NUMBER};
  CmmqsReadResult result;
  if (readRow(source, row, &result)) {
    if (result.value)
      settings->flags |= CMMQS_SF_DISABLE_SMART_SAVE;
    else
      settings->flags &= ~CMMQS_SF_DISABLE_SMART_SAVE;
  }
  return settings->flags & CMMQS_SF_DISABLE_SMART_SAVE;
}

// The count leaves out the end row, which still follows in the returned array. The rows are static
// and stay valid for the life of the program; rowCount may be null.
const CmmqsSettingsRow* pCmmqsMainSettingsTable(ULONG* rowCount) {
  if (rowCount) *rowCount = kMainRows;
  return rowTables().main;
}

const CmmqsSettingsRow* pCmmqsChipSettingsTable(ULONG* rowCount) {
  if (rowCount) *rowCount = kChipRows;
  return rowTables().chip;
}
