// The settings reader against a miniport read entry that serves a table of stored values.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmmqs_settings.h"

namespace {

// The type defaults to a number, so a test that writes {5} stores a numeric value of 5. A test
// that needs a mismatch has to name the second member itself.
struct Stored {
  ULONG value;
  ULONG type = CMMQS_SETTING_NUMBER;
};

struct FakeRegistry {
  std::map<std::u16string, Stored> values;
  // Counts lookups whether or not they find anything, so a test can compare it with the number of
  // rows in a table or prove that no lookup took place.
  unsigned reads = 0;
};

// Whether a value was found is told only through result->status, as the return value is 0 either
// way. On a miss the result is left exactly as the reader prepared it, which the chip table test
// depends on when it expects 0 for a missing row.
ULONG STDCALL readEntry(void* context, const CmmqsSettingsRow* row, CmmqsReadResult* result) {
  auto* reg = static_cast<FakeRegistry*>(context);
  reg->reads++;
  auto it = reg->values.find(row->name);
  if (it == reg->values.end()) return 0;
  result->status = CMMQS_READ_FOUND;
  result->value = it->second.value;
  result->type = it->second.type;
  return 0;
}

class Settings : public ::testing::Test {
 protected:
  // Starts from a zeroed structure on each call, because a structure that has been read once is
  // not read again. The default inputs are both memory kinds present, no pool cap and bit 28 of
  // the capability word set.
  CmmqsSettings read(CmmqsSettingsInputs in = {true, true, false, 1u << 28}) {
    CmmqsSettings s{};
    vCmmqsReadSettings(&s, source(), in);
    return s;
  }
  CmmqsSettingsSource source() { return CmmqsSettingsSource{readEntry, &reg}; }
  FakeRegistry reg;
};

TEST_F(Settings, TablesHaveTheirRowsAndEndRows) {
  ULONG n = 0;
  const CmmqsSettingsRow* main = pCmmqsMainSettingsTable(&n);
  EXPECT_EQ(n, 93u);
  EXPECT_EQ(main[n].index, CMMQS_SETTINGS_END);
  EXPECT_EQ(main[n].name[0], u'\0');
  // The bound is inclusive on purpose: the end row must carry the number type as well.
  for (ULONG i = 0; i <= n; ++i) EXPECT_EQ(main[i].type, CMMQS_SETTING_NUMBER);
  EXPECT_EQ(std::u16string(main[0].name), u"QSringBufferSizeBytes");
  EXPECT_EQ(std::u16string(main[n - 1].name), u"EnableWaitTSonSignal");
  const CmmqsSettingsRow* chip = pCmmqsChipSettingsTable(&n);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(chip[n].index, CMMQS_SETTINGS_END);
}

TEST_F(Settings, NothingStoredGivesTheDefaults) {
  CmmqsSettings s = read();
  // One lookup per row, although none of them finds a value.
  EXPECT_EQ(reg.reads, 93u);
  EXPECT_EQ(s.QSringBufferSizeBytes, 0x100000u);
  EXPECT_EQ(s.QSindirectBufferSizeBytes, 0x700000u);
  EXPECT_EQ(s.InitialAgpPoolSize, 0x2000000u);
  EXPECT_EQ(s.DeltaSharedPageablePoolSize, 0x4000000u);
  EXPECT_EQ(s.QSPM4TSTimeout, 0x42C1D80u);
  EXPECT_EQ(s.QSTS_WaitSleepDelay, 0x1F4u);
  EXPECT_EQ(s.QSringBufferLocation, 3u);
  EXPECT_EQ(s.QSWritebackBlockLocation, 6u);
  EXPECT_EQ(s.MultipleSizeGARTCacheable, 0x40000u);
  EXPECT_EQ(s.MultiMediaAPISupport, 2u);
  EXPECT_EQ(s.MaxSurfSizeMB, 0x5000000u);
  EXPECT_EQ(s.MaxUnlockSurfSizeKB, 0xFFFFFC00u);
  EXPECT_EQ(s.DisablePoolUnmapping, 1u);
  EXPECT_EQ(s.DisableIndexedSemaphores, 1);
  EXPECT_EQ(s.EnableWaitTSonSignal, 1);
  EXPECT_EQ(s.BIOSSharedAsReserved, 0);
  EXPECT_EQ(s.testControl, 0u);
  // The flag settings whose default is 1, and nothing else (bit 28 of the capability word is set).
  EXPECT_EQ(s.flags, (1u << 22) | (1u << 24) | (1u << 26) | (1u << 29) | (1u << 30));
  EXPECT_EQ(s.settingsRead, 1);
}

// Each case stores 5 rather than 1, so a value other than 1 must also end up as the single flag
// bit. The table is cleared between cases, so a bit cannot come from the row tested before.
TEST_F(Settings, FlagRowsSetTheirBits) {
  struct Case {
    const char16_t* name;
    unsigned bit;
  };
  for (Case c : {Case{u"DisableQSMCRedefine", 13}, Case{u"DisableQSMultiClip", 18}, Case{u"DisableRptrWriteBack", 4},
                 Case{u"DisablePixelCachePurgeWriteBack", 3}, Case{u"DisableAGPPM4", 15},
                 Case{u"DisableIDCTTimeStampWriteBack", 1}, Case{u"DisableVidblkRptrWriteBack", 8},
                 Case{u"DisableDRMDMARptrWriteBack", 12}, Case{u"DisableMapFBToDummyPage", 28}}) {
    reg.values.clear();
    reg.values[c.name] = {5};
    CmmqsSettings s = read();
    EXPECT_TRUE(s.flags & (1u << c.bit)) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  reg.values.clear();
  // This flag is on by default, so it is tested the other way round: a stored 0 has to take it
  // away.
  reg.values[u"DisableSmartSave"] = {0};
  EXPECT_FALSE(read().flags & CMMQS_SF_DISABLE_SMART_SAVE);
}

// Out-of-range values are replaced rather than cut: 11 as the ring buffer location becomes 0 and 7
// for the multimedia support becomes 2, while 10 is accepted for the indirect buffer location.
// Switch-like settings such as TPControl and SurfSyncEng are reduced to 1 whatever non-zero number
// was stored here.
TEST_F(Settings, StoredValuesFollowTheirRules) {
  reg.values[u"QSringBufferLocation"] = {11};
  reg.values[u"QSindirectBufferLocation"] = {10};
  reg.values[u"MultiMediaAPISupport"] = {7};
  reg.values[u"MultipleSizeAGP"] = {0};
  reg.values[u"MaxSurfSizeMB"] = {0x1001};  // shifted in 32 bits
  reg.values[u"TPControl"] = {3};
  reg.values[u"DisableNewAddressLib"] = {3};
  reg.values[u"SurfSyncEng"] = {9};
  reg.values[u"BIOSSharedFor2DOnly"] = {0};
  CmmqsSettings s = read();
  EXPECT_EQ(s.QSringBufferLocation, 0u);
  EXPECT_EQ(s.QSindirectBufferLocation, 10u);
  EXPECT_EQ(s.MultiMediaAPISupport, 2u);
  EXPECT_EQ(s.MultipleSizeAGP, 0x40000u);
  // 0x1001 shifted left by 20 is 0x100100000; the bit above 32 is lost and 0x00100000 remains.
  EXPECT_EQ(s.MaxSurfSizeMB, 0x00100000u);
  EXPECT_EQ(s.testControl, 1u);
  EXPECT_TRUE(s.flags & CMMQS_SF_NEW_ADDRESS_LIB_OFF);
  EXPECT_EQ(s.SurfSyncEng, 1);
}

// 7 is replaced by 2, yet 0xFFFFFFFF passes unchanged. A plain unsigned upper limit would not give
// that result; read as a signed number the value is -1 and lies below the limit.
TEST_F(Settings, NegativeMultimediaSupportIsKept) {
  reg.values[u"MultiMediaAPISupport"] = {0xFFFFFFFFu};
  EXPECT_EQ(read().MultiMediaAPISupport, 0xFFFFFFFFu);
}

// The lookup succeeds here and delivers 0x42, so the default can only come from the comparison of
// the stored type with the type of the row.
TEST_F(Settings, ValueOfAnotherTypeGivesTheDefault) {
  reg.values[u"QSringBufferSizeBytes"] = {0x42, CMMQS_SETTING_STRING};
  EXPECT_EQ(read().QSringBufferSizeBytes, 0x100000u);
}

// With the third input set, 0x4000000 is brought down to 0xC00000, while the 0x800000 of the other
// pool stays. Without it the same stored value is kept in full.
TEST_F(Settings, PoolCap) {
  reg.values[u"InitialAgpPoolSize"] = {0x4000000};
  reg.values[u"InitialGARTUSWCPoolSize"] = {0x800000};
  CmmqsSettings capped = read({true, true, true, 1u << 28});
  EXPECT_EQ(capped.InitialAgpPoolSize, 0xC00000u);
  EXPECT_EQ(capped.InitialGARTUSWCPoolSize, 0x800000u);
  EXPECT_EQ(read().InitialAgpPoolSize, 0x4000000u);

  struct Case {
    ULONG config, creation, flags;
    bool applies;
  };
  // A config of 2 is enough alone. Otherwise the creation value must lie in 1 to 255 and flag bit
  // 19 must be set: 0 and 256 fail just outside that range, and 5 fails without the bit.
  for (Case c : {Case{2, 0, 0, true}, Case{0, 1, 1u << 19, true}, Case{0, 255, 1u << 19, true},
                 Case{0, 256, 1u << 19, false}, Case{0, 0, 1u << 19, false}, Case{0, 5, 0, false},
                 Case{1, 5, 0, false}})
    EXPECT_EQ(bCmmqsPoolCapApplies(c.config, c.creation, c.flags), c.applies) << c.config << "/" << c.creation;
}

TEST_F(Settings, WritebackLocationFollowsTheMemoryKinds) {
  struct Case {
    ULONG stored;
    bool a, b;
    ULONG expected;
  };
  // The stored location is corrected to one that the present memory kinds allow. A stored 6 stays
  // 6 with both kinds but becomes 5 with A alone, and a stored 3 needs A, so with B alone it falls
  // to 0.
  for (Case c : {Case{6, true, false, 5}, Case{6, true, true, 6}, Case{3, false, true, 0}, Case{3, true, true, 3},
                 Case{0, true, true, 3}, Case{0, false, false, 0}, Case{4, true, true, 6}, Case{4, true, false, 5},
                 Case{5, false, true, 6}}) {
    reg.values[u"QSWritebackBlockLocation"] = {c.stored};
    EXPECT_EQ(read({c.a, c.b, false, 1u << 28}).QSWritebackBlockLocation, c.expected)
        << c.stored << " A=" << c.a << " B=" << c.b;
  }
}

// Two sources can set the bit: a capability word without bit 28, or the stored setting even when
// that capability is there.
TEST_F(Settings, TimestampWritebackUseBit) {
  EXPECT_TRUE(read({true, true, false, 0}).flags & CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE);
  EXPECT_FALSE(read({true, true, false, 1u << 28}).flags & CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE);
  reg.values[u"DisableTimeStampWriteBack"] = {1};
  EXPECT_TRUE(read({true, true, false, 1u << 28}).flags & CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE);
}

TEST_F(Settings, SecondReadChangesNothing) {
  CmmqsSettings s{};
  vCmmqsReadSettings(&s, source(), {true, true, false, 1u << 28});
  reg.values[u"QSringBufferSizeBytes"] = {0x1234};
  // Taken after the first read, so an unchanged count proves that the second call returns before
  // it looks up anything.
  unsigned reads = reg.reads;
  vCmmqsReadSettings(&s, source(), {true, true, false, 1u << 28});
  EXPECT_EQ(s.QSringBufferSizeBytes, 0x100000u);
  EXPECT_EQ(reg.reads, reads);
}

TEST_F(Settings, ChipTableStoresWhateverTheStatus) {
  reg.values[u"MaximumContexts"] = {3};
  reg.values[u"CacheFlushAndInvTS"] = {4};
  reg.values[u"WmWptrDelayClocks"] = {9};
  CmmqsChipSettings chip{};
  // A value that is neither 0 nor likely as a default, so the test can tell an overwritten field
  // from one that was skipped.
  chip.CpRbBlksz = 77;
  vCmmqsReadChipSettings(&chip, source());
  EXPECT_EQ(chip.MaximumContexts, 3u);
  EXPECT_EQ(chip.CacheFlushAndInvTS, 1);
  EXPECT_EQ(chip.WmWptrDelayClocks, 9u);
  EXPECT_EQ(chip.CpRbBlksz, 0u);  // missing: the (zeroed) answer's value, not the default
  EXPECT_EQ(reg.reads, 7u);
}

TEST_F(Settings, RereadDisableSmartSave) {
  CmmqsSettings s = read();
  reg.values[u"DisableSmartSave"] = {0};
  // Bit 1 of the last argument forces the flag although 0 is stored. The result is the flag bit
  // itself, not 1.
  EXPECT_EQ(ulCmmqsRereadDisableSmartSave(&s, source(), 1u << 1), CMMQS_SF_DISABLE_SMART_SAVE);  // disabled
  EXPECT_EQ(ulCmmqsRereadDisableSmartSave(&s, source(), 0), 0u);
  // The call also updates the flags in the structure; the returned value is not the only effect.
  EXPECT_FALSE(s.flags & CMMQS_SF_DISABLE_SMART_SAVE);
  reg.values.erase(u"DisableSmartSave");
  EXPECT_EQ(ulCmmqsRereadDisableSmartSave(&s, source(), 0), CMMQS_SF_DISABLE_SMART_SAVE);  // not found: set
}

}  // namespace
