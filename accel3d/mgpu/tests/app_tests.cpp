// The application table's matching, the profile parse and cache, and the fingerprint detectors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "d3d/d3d_context.h"
#include "mgpu_fixture.h"

namespace {
using mgpu_test::MgpuDevice;
using sim::BuildProfileData;
using sim::ProfileRecord;

// A pattern has to cover the whole name and letter case is ignored. A star takes any run of
// characters, even an empty one, so "Big Kahuna Reef.*" accepts "Big Kahuna Reef." with nothing
// after the dot. A question mark takes exactly one: in "tribesv_pdemo_en.exe" it uses up the p,
// the pattern's own p then meets d, and the match fails. A null pattern matches nothing, which
// matters because some table rows have none.
TEST(AppTable, PatternsMatchNames) {
  struct Case {
    const char* pattern;
    const char* name;
    BOOL match;
  } cases[] = {
      {"BF2142*.exe", "bf2142.exe", TRUE},
      {"BF2142*.exe", "BF2142_r.exe", TRUE},
      {"BF2142*.exe", "BF214.exe", FALSE},
      {"tribesv_?pdemo_en.exe", "tribesv_spdemo_en.exe", TRUE},
      {"tribesv_?pdemo_en.exe", "tribesv_mpdemo_en.exe", TRUE},
      {"tribesv_?pdemo_en.exe", "tribesv_pdemo_en.exe", FALSE},
      {"*.scr", "Ribbons.scr", TRUE},
      {"*.scr", "ribbons.exe", FALSE},
      {"*Stranglehold.exe", "Stranglehold.exe", TRUE},
      {"*Stranglehold.exe", "hold.exe", FALSE},
      {"Big Kahuna Reef.*", "big kahuna reef.exe", TRUE},
      {"Big Kahuna Reef.*", "Big Kahuna Reef.", TRUE},
      {"hl2.exe", "hl2.exe2", FALSE},
      {"hl2.exe", "", FALSE},
      {nullptr, "hl2.exe", FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bAppNameMatch(c.pattern, c.name), c.match) << (c.pattern ? c.pattern : "null") << " / " << c.name;
  }
}

// The path is able to decide where the name alone cannot: hl2.exe is 208 below a Portal folder and
// 365 elsewhere. The path also wins over an unrelated name, as "x.exe" with "\portal\hl2.exe"
// still gives 208. The two short paths guard the comparison from the end of the string, where a
// path shorter than the pattern must give 0 and not be read before its start. With a null path the
// name is used by itself.
TEST(AppTable, IdsFromNamesAndPaths) {
  struct Case {
    const char* path;
    const char* name;
    ULONG id;
  } cases[] = {
      {"D:\\Steam\\steamapps\\common\\Portal\\hl2.exe", "hl2.exe", 208},
      {"D:\\Other\\hl2.exe", "hl2.exe", 365},
      {"C:\\Games\\BF2142_r.exe", "BF2142_r.exe", 132},
      {"C:\\Windows\\System32\\Ribbons.scr", "Ribbons.scr", 271},
      {"C:\\Games\\Tip\\GameClient.exe", "", 304},  // an empty name still reaches the backslash rows
      {"C:\\Games\\viewer.exe", "", 0},
      {"\\portal\\hl2.exe", "x.exe", 208},          // a path exactly as long as the pattern
      {"ortal\\hl2.exe", "x.exe", 0},               // shorter than the pattern
      {nullptr, "Dwm.exe", 122},
  };
  for (const Case& c : cases) EXPECT_EQ(ulAppIdFromName(c.path, c.name), c.id) << (c.path ? c.path : "null");
}

// These numbers pin the table's contents, so adding, moving or removing a row or a list entry
// means updating them here. Ids are row indexes, and an inserted row would shift the ids that
// other tests spell out.
TEST(AppTable, RowsAndLists) {
  // Rows 1 to 14 have no name pattern, so no image name leads to them. The fingerprint tests
  // further down reach ids in this range, such as 2, 6 and 9, through detection instead.
  for (ULONG id = 1; id <= 14; ++id) EXPECT_EQ(AppTable[id].pszPattern, nullptr) << id;
  for (ULONG id = 15; id < APP_TABLE_ROWS; ++id) EXPECT_NE(AppTable[id].pszPattern, nullptr) << id;
  EXPECT_EQ(ulAppTableVersion(275), 2u);
  EXPECT_EQ(ulAppTableVersion(274), 1u);
  // APP_TABLE_ROWS is one past the last row, so this checks that an id out of range gives version
  // 0 and not a read beyond the table.
  EXPECT_EQ(ulAppTableVersion(APP_TABLE_ROWS), 0u);
  struct Count {
    AppList list;
    ULONG ids;
  } counts[] = {{APP_AfrList, 104}, {APP_OneGpuList, 83}, {APP_AaOffList, 53}, {APP_CfaaList, 39},
                {APP_EngineFamilyList, 14}};
  for (const Count& c : counts) {
    ULONG n = 0;
    // The results are added up, so the count comes out right only while bAppIdOnList answers
    // exactly 1 for a listed id, not just any nonzero value.
    for (ULONG id = 0; id < APP_TABLE_ROWS; ++id) n += bAppIdOnList(id, c.list);
    EXPECT_EQ(n, c.ids) << c.list;
  }
  // No id is both an alternate-frame and a one-GPU application.
  for (ULONG id = 0; id < APP_TABLE_ROWS; ++id) {
    EXPECT_FALSE(bAppIdOnList(id, APP_AfrList) && bAppIdOnList(id, APP_OneGpuList)) << id;
  }
}

// ---- profile parsing ----

struct Parsed {
  AppProfile p;
  Parsed() {
    // The profile is a plain structure on the stack, so without the zero fill vAppProfileReset
    // would be handed indeterminate bytes.
    std::memset(&p, 0, sizeof(p));
    vAppProfileReset(&p, nullptr);
  }
  // Running this in the destructor covers the early return of a failed ASSERT as well as the
  // normal end of a test.
  ~Parsed() { vAppProfileFree(&p); }
};

// A value that cannot be read leaves both the field and its present flag alone, as "yes" and "ten"
// show. Numbers follow the C prefixes, so "010" is octal and gives 8. DRMDMABlt and MaxGPUs have a
// flag of 0 in the table because they fill their field without setting a present bit.
TEST(AppProfileParse, Values) {
  struct Case {
    ProfileRecord record;
    ULONG flag;
    // A pointer to member lets each row name the field it checks, so one loop serves fields of
    // different meaning.
    ULONG AppProfile::*field;
    ULONG value;
  } cases[] = {
      {{"MgpuEnable", "eNaBlEd"}, APP_PROFILE_MGPU_ENABLE, &AppProfile::bMgpuEnable, 1},
      {{"MgpuEnable", "Off"}, APP_PROFILE_MGPU_ENABLE, &AppProfile::bMgpuEnable, 0},
      {{"MgpuEnable", "yes"}, 0, &AppProfile::bMgpuEnable, 0},
      {{"ForcedAA", "TRUE"}, APP_PROFILE_FORCED_AA, &AppProfile::bForcedAa, 1},
      {{"Version", "0x2"}, APP_PROFILE_VERSION, &AppProfile::ulVersion, 2},
      {{"CFAACaps", "010"}, APP_PROFILE_CFAA_CAPS, &AppProfile::ulCfaaCaps, 8},
      {{"CFAACaps", "ten"}, 0, &AppProfile::ulCfaaCaps, 0},
      {{"DRMDMABlt", "Disabled"}, 0, &AppProfile::bDmaBlt, 0},
      {{"MaxGPUs", "4"}, 0, &AppProfile::ulMaxGpus, 4},
      {{"mgpuenable", "1"}, 0, &AppProfile::bMgpuEnable, 0},  // names compare exactly
  };
  for (const Case& c : cases) {
    Parsed parsed;
    const auto data = BuildProfileData({c.record});
    vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
    // The whole mask is compared, not just the expected bit, so a record that also marked some
    // other setting would fail here.
    EXPECT_EQ(parsed.p.ulPresent, c.flag) << c.record.name << "=" << c.record.value;
    EXPECT_EQ(parsed.p.*c.field, c.value) << c.record.name << "=" << c.record.value;
  }
}

TEST(AppProfileParse, AliasIsTrimmed) {
  Parsed parsed;
  const auto data = BuildProfileData({{"Alias", "   hl2.exe \t"}});
  vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
  EXPECT_STREQ(parsed.p.szAlias, "hl2.exe");
  EXPECT_EQ(parsed.p.ulPresent, APP_PROFILE_ALIAS);
}

TEST(AppProfileParse, WalkStopsAtTheDataEnd) {
  const auto data = BuildProfileData({{"CFAA", "On"}, {"SuperAA", "On"}});
  struct Case {
    ULONG cut;  // bytes taken off the end
    ULONG present;
  } cases[] = {{0, APP_PROFILE_CFAA | APP_PROFILE_SUPER_AA}, {1, APP_PROFILE_CFAA | APP_PROFILE_SUPER_AA},
               {10, APP_PROFILE_CFAA}, {ULONG(data.size()) - 8, 0}};
  for (const Case& c : cases) {
    Parsed parsed;
    // Only the size passed in shrinks; the cut bytes are still in the buffer. A walk that ignored
    // the size would therefore find the second record and set its flag. Taking off size minus 8
    // leaves just the 8 bytes before the first record, and nothing is present.
    vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()) - c.cut);
    EXPECT_EQ(parsed.p.ulPresent, c.present) << "cut " << c.cut;
  }
}

TEST(AppProfileParse, MalformedRecordsAreBounded) {
  // A record count past the records, a value length past the data, an unterminated name.
  auto data = BuildProfileData({{"CFAA", "On"}, {"ForcedAA", "On"}});
  // The word at offset 4 is the record count. It now claims 1000 records where two exist, so the
  // end of the data has to stop the walk, and the two real records still count.
  sim::PutWord(data, 4, 1000);
  {
    Parsed parsed;
    vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
    EXPECT_EQ(parsed.p.ulPresent, APP_PROFILE_CFAA | APP_PROFILE_FORCED_AA);
  }
  // The true count goes back in, so that the bad length below is the only thing wrong with the
  // data.
  sim::PutWord(data, 4, 2);
  // The length is close to the 32-bit limit, so adding it to an offset wraps: 28 + 0xFFFFFFF0
  // comes to 12, which would look well inside the data. The walk ends at this record, and the
  // intact ForcedAA record behind it is not reached either.
  sim::PutWord(data, 8 + 16, 0xFFFFFFF0);  // the first value's length
  {
    Parsed parsed;
    vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
    EXPECT_EQ(parsed.p.ulPresent, 0u);
  }
  auto unterminated = BuildProfileData({{"CFAA", "On"}});
  // The overwritten name still begins with CFAA, so comparing only a prefix would wrongly set the
  // CFAA flag.
  std::memcpy(unterminated.data() + 8, "CFAAxxxxxxxx", 12);
  Parsed parsed;
  vAppProfileParse(&parsed.p, unterminated.data(), static_cast<ULONG>(unterminated.size()));
  EXPECT_EQ(parsed.p.ulPresent, 0u);
}

TEST(AppProfileParse, SurfaceEntries) {
  Parsed parsed;
  // The text is a format version, an entry count and then the entries. An entry has six match
  // rules, a pair count and that many pairs of kind and value. The first entry has one pair,
  // 268443649 (0x10002001) with 7; the second has two, giving 3 for 0x10002002 and 4 for
  // 0x10002001. Each number ends with a comma, the last one included.
  const char* text = "1,2,0x1,0xFFFFFFFF,5,0x8000002,0xFFFFFFFF,0xFFFFFFFF,1,268443649,7,"
                     "0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0x40000100,0xFFFFFFFF,0xFFFFFFFF,2,268443650,3,268443649,4,";
  const auto data = BuildProfileData({{"SurfProfile", text}, {"CFAA", "On"}});
  vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
  ASSERT_EQ(parsed.p.ulSurfEntryCount, 2u);
  ASSERT_NE(parsed.p.pKindVectors, nullptr);
  EXPECT_EQ(parsed.p.pKindVectors[1].ulFilled, 2u);  // kind 0x10002001: both entries
  EXPECT_EQ(parsed.p.pKindVectors[2].ulFilled, 1u);  // kind 0x10002002
  const ULONG ref[3] = {1920, SURF_PROFILE_NO_REFERENCE, SURF_PROFILE_NO_REFERENCE};
  ULONG value = 0;
  // The width of 960 meets the first entry's rule 0x8000002 because the reference is 1920 and 1920
  // / 2 = 960. The second entry is out, since its rule 0x40000100 stops at 256, so the value has
  // to be 7.
  SurfProfileDesc first{0x3, 0, 5, 960, 1, 1};
  EXPECT_TRUE(bAppSurfProfileMatch(&parsed.p, &first, 0x10002001, ref, &value));
  EXPECT_EQ(value, 7u);
  SurfProfileDesc second{0x0, 0, 9, 200, 1, 1};  // only the second entry: width up to 256
  EXPECT_TRUE(bAppSurfProfileMatch(&parsed.p, &second, 0x10002001, ref, &value));
  EXPECT_EQ(value, 4u);
  EXPECT_TRUE(bAppSurfProfileMatch(&parsed.p, &second, 0x10002002, ref, &value));
  EXPECT_EQ(value, 3u);
  // No entry has a pair for kind 0x10002003, so the lookup fails even though the description fits
  // the second entry's rules.
  EXPECT_FALSE(bAppSurfProfileMatch(&parsed.p, &second, 0x10002003, ref, &value));
  // The surface entries set no present bit of their own. The CFAA flag shows that the walk went on
  // correctly after the long text value.
  EXPECT_EQ(parsed.p.ulPresent, APP_PROFILE_CFAA);
}

// One error discards the whole list, so no half-filled entries or vectors remain. The last text
// announces 9999999 pairs and supplies one, which means a count from the text cannot be taken at
// its word.
TEST(AppProfileParse, MalformedSurfaceEntriesKeepNone) {
  for (const char* text : {"1,1,1,2,3,4,5,6,0",   // the last number without its comma
                           "2,1,1,2,3,4,5,6,0,",  // format version 2
                           "1,0,",                // no entries
                           "1,1,1,2,3,4,5,6,9999999,1,2,"}) {
    Parsed parsed;
    const auto data = BuildProfileData({{"SurfProfile", text}, {"SuperAA", "Off"}});
    vAppProfileParse(&parsed.p, data.data(), static_cast<ULONG>(data.size()));
    EXPECT_EQ(parsed.p.ulSurfEntryCount, 0u) << text;
    EXPECT_EQ(parsed.p.pKindVectors, nullptr) << text;
    // A present bit says that the setting was given, not that it is on: "Off" sets it too. It also
    // shows that a bad SurfProfile does not stop the records after it.
    EXPECT_EQ(parsed.p.ulPresent, APP_PROFILE_SUPER_AA) << text;
  }
}

// The high bits of a rule choose the comparison and the low bits carry its number. With 0x08000002
// the number divides the reference, so 960 passes against 1920 and 961 does not. 0x40000100
// accepts 256 but not 257, 0x80000100 accepts 256 but not 255, and 0x20000100 refuses 256 itself.
// The value 0xFFFFFFFF is a wildcard.
TEST(AppProfileParse, SizeSpecs) {
  struct Case {
    ULONG rule, value, reference;
    BOOL match;
  } cases[] = {
      {0x08000002, 960, 1920, TRUE},  {0x08000002, 961, 1920, FALSE}, {0x08000002, 2, SURF_PROFILE_NO_REFERENCE, TRUE},
      {0x08000000, 1920, 1920, TRUE},  // a divisor of 0 counts as 1
      {0x40000100, 256, 0, TRUE},     {0x40000100, 257, 0, FALSE},   {0x80000100, 256, 0, TRUE},
      {0x80000100, 255, 0, FALSE},    {0x20000100, 256, 0, FALSE},   {0xFFFFFFFF, 12345, 0, TRUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bSurfProfileSpecMatch(c.rule, c.value, c.reference), c.match) << std::hex << c.rule << " " << c.value;
  }
}

// ---- fetching, caching and sharing ----

class AppProfiles : public MgpuDevice {};

TEST_F(AppProfiles, FetchedOncePerProcess) {
  display.profiles[100] = BuildProfileData({{"ForcedAA", "Off"}});
  Process(100, "C:\\Games\\FEAR.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 88u);
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 88u);
  // Two calls cost one size query, so the second was answered from the profile kept on the device.
  EXPECT_EQ(display.sizeQueries, 1u);
  auto* p = pAppProfileCurrent(nullptr, device);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ulProcessId, 100u);
  EXPECT_TRUE(bAppAaForcingOff(device, nullptr, 0));  // the profile's ForcedAA Off wins over the list
  // A process without a profile is asked once, and gets the defaults.
  Process(101, "C:\\Games\\SplinterCell.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 15u);
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 15u);
  // Two more calls added a single query. Finding no profile is remembered as well, otherwise a
  // process without one would be asked about again on each call.
  EXPECT_EQ(display.sizeQueries, 2u);
  p = pAppProfileCurrent(nullptr, device);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ulPresent, 0u);
  // DMA blits are on by default, unlike most flags here, so a reset that merely cleared the
  // structure would fail this check.
  EXPECT_EQ(p->bDmaBlt, 1u);
  EXPECT_TRUE(bAppAaForcingOff(device, nullptr, 15));  // on the list
}

TEST_F(AppProfiles, WithoutCacheEveryAskFetches) {
  word(SET_QuixExtAPMode) = 0;
  Process(100, "C:\\Games\\FEAR.exe");
  ulAppProfileGet(device, nullptr);
  ulAppProfileGet(device, nullptr);
  EXPECT_EQ(display.sizeQueries, 2u);
}

TEST_F(AppProfiles, BadSizesLeaveDefaults) {
  display.profiles[100] = BuildProfileData({{"CFAA", "On"}});
  struct Case {
    LONG size, delivered;
  } cases[] = {{0, -1}, {-1, 3}, {0x7FFFFFFF, -1}};
  for (const Case& c : cases) {
    display.sizeOverride = c.size;
    display.deliveredOverride = c.delivered;
    // The process id is 100 in each case, so a profile kept from the previous round would be
    // reused and the new sizes would not be tried. The pointer is cleared because the device's
    // reference has just been given up.
    vAppProfileRelease(device->pAppProfile);
    device->pAppProfile = nullptr;
    Process(100, "C:\\Games\\viewer.exe");
    ulAppProfileGet(device, nullptr);
    const AppProfile* p = pAppProfileCurrent(nullptr, device);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ulPresent, 0u) << c.size;
    // Even a failed fetch leaves a profile marked with its process, holding defaults.
    EXPECT_EQ(p->ulProcessId, 100u) << c.size;
  }
}

TEST_F(AppProfiles, VersionAliasAndSorrel) {
  // A profile of version 1 for a version-2 row is discarded; one of version 3 stays.
  display.profiles[100] = BuildProfileData({{"Version", "1"}, {"CFAA", "On"}});
  Process(100, "C:\\Games\\DOW2.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 275u);
  EXPECT_EQ(pAppProfileCurrent(nullptr, device)->ulPresent, 0u);
  display.profiles[101] = BuildProfileData({{"Version", "3"}, {"CFAA", "On"}});
  Process(101, "C:\\Games\\DOW2.exe");
  ulAppProfileGet(device, nullptr);
  EXPECT_EQ(pAppProfileCurrent(nullptr, device)->ulPresent, APP_PROFILE_VERSION | APP_PROFILE_CFAA);
  // The alias renames the image for the lookup.
  display.profiles[102] = BuildProfileData({{"Alias", " FEAR.exe "}});
  // The image name launcher.exe is not what gives the id; 88 is the row of FEAR.exe, found through
  // the alias after its spaces are trimmed.
  Process(102, "C:\\Games\\launcher.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 88u);
  // With SorrelAI off only the desktop compositor is known.
  word(SET_SorrelAI) = 0;
  // Each step uses a new process id, so the changed setting is not hidden by a profile kept for an
  // earlier process.
  Process(103, "C:\\Games\\FEAR.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 0u);
  Process(104, "C:\\Windows\\dwm.exe");
  EXPECT_EQ(ulAppProfileGet(device, nullptr), 122u);
}

TEST_F(AppProfiles, ContextIdAndDetectionMark) {
  auto context = std::make_unique<D3dContext>();
  context->pDevice = device;
  Process(100, "C:\\Games\\FEAR.exe");
  EXPECT_EQ(ulAppProfileGet(device, context.get()), 88u);
  EXPECT_EQ(context->ulAppId, 88u);
  EXPECT_EQ(device->AppDetect.aEntry[88].ulFlags, 3u);
  EXPECT_EQ(device->AppDetect.aEntry[88].ulCount, 1u);
  // A return of 0 therefore does not mean an unknown application. When a context is passed, its
  // ulAppId holds the answer, and the detection count is not raised a second time.
  EXPECT_EQ(ulAppProfileGet(device, context.get()), 0u);  // the context already has its id
  EXPECT_EQ(device->AppDetect.aEntry[88].ulCount, 1u);
  word(SET_ESP) = 1;  // application detection without the profiles
  // The id is cleared so that the 0 expected next comes from the setting and not from the context
  // already having an id.
  context->ulAppId = 0;
  EXPECT_EQ(ulAppProfileGet(device, context.get()), 0u);
}

TEST_F(AppProfiles, ContextKeepsItsProfileWhenANewProcessFetches) {
  display.profiles[100] = BuildProfileData({{"CFAA", "On"}, {"SurfProfile", "1,1,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF,1,268435457,5,"}});
  auto context = std::make_unique<D3dContext>();
  context->pDevice = device;
  Process(100, "C:\\Games\\viewer.exe");
  ulAppProfileGet(device, context.get());
  context->pAppProfile = device->pAppProfile;
  // The copied pointer needs a reference of its own, because the device drops its reference when
  // the next process fetches.
  vAppProfileAddRef(context->pAppProfile);
  // Another process fetches: the device lets go of the old profile, the context still holds it.
  Process(200, "C:\\Games\\other.exe");
  ulAppProfileGet(device, nullptr);
  ASSERT_NE(device->pAppProfile, context->pAppProfile);
  auto* old = static_cast<AppProfile*>(context->pAppProfile);
  EXPECT_EQ(old->ulProcessId, 100u);
  // No device is passed, so the profile held by the context is the only one within reach.
  EXPECT_TRUE(bAppCfaaOn(nullptr, context.get(), 0));
  SurfProfileDesc desc{0, 0, 1, 64, 64, 1};
  ULONG value = 0;
  // A null reference array will do here because the entry's six rules are wildcards. 0x10000001 is
  // the 268435457 of the text, paired with 5.
  EXPECT_TRUE(bAppSurfProfileMatch(old, &desc, 0x10000001, nullptr, &value));
  EXPECT_EQ(value, 5u);
  // This balances the reference taken above; old must not be used after it.
  vAppProfileRelease(context->pAppProfile);
  context->pAppProfile = nullptr;
}

// ---- fingerprints ----

class AppDetection : public MgpuDevice {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the context is given the device it prepares.
    MgpuDevice::SetUp();
    context = std::make_unique<D3dContext>();
    context->pDevice = device;
    for (ULONG i = 0; i < 32; ++i) {
      // Each table gets its own range of values, so contents copied from one cannot match another.
      // The tables are global, and filling them here gives each test of this fixture the same
      // start.
      AppFingerprintData.aulContent5[i] = 0x5000 + i;
      AppFingerprintData.aulContent6[i] = 0x6000 + i;
      AppFingerprintData.aulContent16[i] = 0x1600 + i;
      AppFingerprintData.aulContent32[i] = 0x3200 + i;
    }
    for (ULONG i = 0; i < 45; ++i) AppFingerprintData.aulShader[i] = 0xFFFF0000 | i;
  }
  std::unique_ptr<D3dContext> context;
};

TEST_F(AppDetection, TextureContents) {
  ULONG texels[32];
  std::memcpy(texels, AppFingerprintData.aulContent6, sizeof(texels));
  AppTextureDesc t{256, 256, 1, 0, 0, 32, 0, texels};
  vAppDetectOnTextureUpload(context.get(), &t);
  // The contents already match, but the position in the upload sequence counts too, and this table
  // is tried only at the second upload.
  EXPECT_EQ(context->ulAppId, 0u);
  vAppDetectOnTextureUpload(context.get(), &t);  // the second upload
  EXPECT_EQ(context->ulAppId, 6u);
  EXPECT_EQ(device->AppDetect.aEntry[6].ulFlags, 3u);
  // The 16-bit table at the sixth upload.
  context->ulAppId = 0;
  // Setting the counter to 5 makes the next upload the sixth without five filler uploads.
  device->AppDetect.ulTextureUploads = 5;
  std::memcpy(texels, AppFingerprintData.aulContent16, sizeof(texels));
  t.ulBitsPerPixel = 16;
  vAppDetectOnTextureUpload(context.get(), &t);
  EXPECT_EQ(context->ulAppId, 4u);
  // Without "ESP" bit 0 nothing is examined.
  context->ulAppId = 0;
  // 6 is binary 110, so bit 0 is clear while other bits stay set. The counter is then set to 1 to
  // make the next upload the second one.
  word(SET_ESP) = 6;
  device->AppDetect.ulTextureUploads = 1;
  std::memcpy(texels, AppFingerprintData.aulContent5, sizeof(texels));
  t.ulBitsPerPixel = 32;
  vAppDetectOnTextureUpload(context.get(), &t);
  EXPECT_EQ(context->ulAppId, 0u);
}

// Tables left all zero hold no fingerprint: blank textures and shaders name no application.
TEST_F(AppDetection, ZeroTablesMatchNothing) {
  const AppFingerprints kept = AppFingerprintData;
  AppFingerprintData = {};
  ULONG texels[32] = {};
  AppTextureDesc t{256, 256, 1, 0, 0, 32, 0, texels};
  // Six uploads step the counter through the positions at which the contents are compared, each
  // time with zeros against zeros.
  for (int i = 0; i < 6; ++i) vAppDetectOnTextureUpload(context.get(), &t);
  t.ulBitsPerPixel = 16;
  device->AppDetect.ulTextureUploads = 5;
  vAppDetectOnTextureUpload(context.get(), &t);
  EXPECT_EQ(context->ulAppId, 0u);
  ULONG tokens[45] = {};
  // Version 1 is within the accepted range, so the version check cannot be what keeps this shader
  // from matching.
  const AppShaderDesc shader{1, tokens, 45};
  vAppDetectOnPixelShader(context.get(), &shader);
  EXPECT_EQ(context->ulAppId, 0u);
  // The tables are global and must be put back. The checks above are EXPECTs, which do not return
  // on failure, so this line is still reached.
  AppFingerprintData = kept;
}

TEST_F(AppDetection, TextureSequences) {
  const ULONG dxt1 = 0x31545844;
  AppTextureDesc a{2048, 1024, 12, dxt1, 0, 4, 0, nullptr};
  AppTextureDesc b{512, 512, 1, dxt1, 63, 4, 0, nullptr};
  AppTextureDesc c{256, 256, 1, dxt1, 0, 4, 0, nullptr};
  vAppDetectOnTextureCreate(device, context.get(), &a);
  // After a the sequence expects b, so c throws the progress away. The b that follows cannot begin
  // a sequence, and only the full run a, b, c below gives id 2.
  vAppDetectOnTextureCreate(device, context.get(), &c);  // out of order: starts again
  vAppDetectOnTextureCreate(device, context.get(), &b);
  EXPECT_EQ(context->ulAppId, 0u);
  for (const AppTextureDesc* t : {&a, &b, &c}) vAppDetectOnTextureCreate(device, context.get(), t);
  EXPECT_EQ(context->ulAppId, 2u);
}

TEST_F(AppDetection, BuffersResourcesShadersAndDraws) {
  AppBufferDesc d3{0x0A000000, 0, 0};
  // This size is enough by itself and the call returns the id at once. The three sizes below must
  // come in order, and the calls return 0 until the last one completes the sequence.
  EXPECT_EQ(lAppDetectOnBufferCreate(device, &d3, context.get()), 3);
  EXPECT_EQ(device->AppDetect.aEntry[3].ulFlags, 1u);
  context->ulAppId = 0;
  AppBufferDesc seq[3] = {{0x47B8, 0, 0}, {0x36D00 + 0x100, 0, 0}, {0x1A88, 0, 0}};
  EXPECT_EQ(lAppDetectOnBufferCreate(device, &seq[0], context.get()), 0);
  EXPECT_EQ(lAppDetectOnBufferCreate(device, &seq[1], context.get()), 0);
  EXPECT_EQ(lAppDetectOnBufferCreate(device, &seq[2], context.get()), 9);

  context->ulAppId = 0;
  const ULONG attrs[6] = {0x131C, 0xE8, 0x100AB, 0x12, 0x7F, 0xE01};
  for (ULONG a : attrs) {
    AppResourceDesc r{5, a};
    vAppDetectOnSurfaceCreate(device, context.get(), &r);
  }
  EXPECT_EQ(context->ulAppId, 8u);

  // The surface sequence and the shader lead to the same id 8, so without this reset the last
  // shader check would pass on the id left from above.
  context->ulAppId = 0;
  ULONG tokens[45];
  std::memcpy(tokens, AppFingerprintData.aulShader, sizeof(tokens));
  AppShaderDesc shader{10, tokens, 45};
  vAppDetectOnPixelShader(context.get(), &shader);
  EXPECT_EQ(context->ulAppId, 0u);  // version word above 9
  shader.ulVersion = 9;
  vAppDetectOnPixelShader(context.get(), &shader);
  EXPECT_EQ(context->ulAppId, 8u);

  context->ulAppId = 0;
  device->AppDetect.aulDrawCounters[0] = 104;
  device->AppDetect.aulDrawCounters[1] = 100;
  // The two counters are preset to 104 and 100, which add up to 204. After 203 batches nothing is
  // named, and batch 204 gives id 1.
  for (int i = 0; i < 203; ++i) vAppDetectOnDrawBatch(context.get());
  EXPECT_EQ(context->ulAppId, 0u);
  vAppDetectOnDrawBatch(context.get());
  EXPECT_EQ(context->ulAppId, 1u);
}

}  // namespace
