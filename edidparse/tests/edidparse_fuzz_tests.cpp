// Mutated EDID blocks through every accessor of the image, and mutated EDIDs through both fetch paths.
#include <gtest/gtest.h>

#include <cstring>

#include "edid_builder.h"
#include "edidparse/edidparse.h"
#include "fuzz/fuzz.h"
#include "sim/medpanel.h"
#include "user/user_test.h"

namespace {
using Plain = DWORD(WINAPI*)(const BYTE*, BYTE*);
using Indexed = DWORD(WINAPI*)(const BYTE*, DWORD, BYTE*);
using BlockType = DWORD(WINAPI*)(const BYTE*, DWORD*);
using ProductName = DWORD(WINAPI*)(const BYTE*, char*, DWORD);
using FetchByName = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, DWORD, BYTE*);
using FetchBlock0ByName = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, BYTE*);

// Registered as a display device in SetUp, so the fetch target can find the display by this name.
const char16_t kDisplay[] = u"\\\\.\\DISPLAY1";

// Every accessor with the bytes it may write; indexed ones are tried past their last index too.
struct Accessor {
  const char* name;
  DWORD outSize;
  DWORD indexes;  // 0: not indexed
};
// The index limits reach past what fits: six detailed timings end at 5 + 6 * 18 = 113, so trying 0
// to 6 includes one that cannot exist, and the monitor descriptors are tried one past their four
// slots. GetBlockType and GetDisplayProductName take other arguments and are called separately.
constexpr Accessor kAccessors[] = {
    {"GetEDIDHeader", 8, 0},
    {"GetManufacturerID", 2, 0},
    {"GetProductID", 2, 0},
    {"GetSerialNum", 15, 0},
    {"GetWeekOfManufacture", 1, 0},
    {"GetYearOfManufacture", 1, 0},
    {"GetEDIDVersionAndRevisionNumber", 2, 0},
    {"GetVideoInputDefinition", 1, 0},
    {"GetMaxHorizontalImageSizeInCM", 1, 0},
    {"GetMaxVerticalImageSizeInCM", 1, 0},
    {"GetDTCGamma", 1, 0},
    {"GetFeatureSupportByte", 1, 0},
    {"GetColorCharacteristics", 10, 0},
    {"GetEstablishedTimings", 3, 0},
    {"GetStandardTimingsBlock", 16, 0},
    {"GetStandardTiming", 2, 62},
    {"GetDetailedTiming", 18, 7},
    {"GetNumberOfExtensionBlocks", 1, 0},
    {"GetBlockChecksum", 1, 0},
    {"GetVendorProductIdentification", 10, 0},
    {"GetBasicDisplayParameters", 5, 0},
    {"GetCVTTiming", 3, 41},
    {"GetMonitorDescriptor", 18, 5},
    {"GetBlockVersionNumber", 1, 0},
};
constexpr DWORD kWrongBlock = 9;
// What an accessor may return for any input, however damaged. The fetch target has a list of its
// own, because transfers can fail in other ways.
const std::initializer_list<uint64_t> kFieldStatuses = {ERROR_SUCCESS, kWrongBlock, ERROR_INVALID_DATA,
                                                        ERROR_GEN_FAILURE, ERROR_INSUFFICIENT_BUFFER};
constexpr BYTE kCanary = 0xCD;

// Well-formed blocks to mutate, chosen so that different branches are reached from the start: no
// descriptors, all kinds of descriptors, a timing extension and a version 2 block.
fuzz::Corpus BlockCorpus() {
  using namespace edidtest;
  BaseBlock named;
  named.descriptors[0] = Timing({14850, 1920, 280, 1080, 45});
  named.descriptors[1] = Monitor(0xFC, "RAD-5MP");
  named.descriptors[2] = Monitor(0xFF, "SN000123");
  named.descriptors[3] = Monitor(0xFD, "range");
  BaseBlock longName;
  // Thirteen characters leave no room for a line feed, so the end of the name has to come from the
  // field's length. With its terminator it needs 14 bytes.
  longName.descriptors[1] = Monitor(0xFC, "THIRTEENCHARS");
  TimingExtension ext;
  ext.detailed = {{10800, 1280, 408, 1024, 42}, {2517, 640, 160, 480, 45}};
  ext.cvt = {0x123456, 0x654321};
  ext.standard = {0x3140, 0x4540};
  std::vector<uint8_t> v2(128, 0);
  v2[0] = 0x20;
  // Offsets 2, 3 and 4 of an extension count its detailed, CVT and standard timings.
  const std::vector<fuzz::Field> extFields = {{2, 1, fuzz::FieldKind::count},
                                              {3, 1, fuzz::FieldKind::count},
                                              {4, 1, fuzz::FieldKind::count}};
  // FetchPathsOnMutatedDisplays takes the extension as blocks[3], so the order of this list
  // matters. Byte 126 of the base block is its extension count.
  return {{"base", Build(BaseBlock{}), {{126, 1, fuzz::FieldKind::count}}},
          {"named", Build(named), {}},
          {"long-name", Build(longName), {}},
          {"extension", Build(ext), extFields},
          {"version2", v2, {}}};
}

class EdidFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestAddDisplayDevice({kDisplay, u"Board", 1, u"PCI\\VEN_7A02", u"\\Registry\\Machine\\System\\Video\\{A}\\0000"});
    module_ = LoadLibraryW(u"EDIDPARSE.DLL");
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    FreeLibrary(module_);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    UserTestSetVirtualTime(false);
  }
  // The cast is unchecked, so Fn must match the signature of the export. A missing name is
  // reported and null is returned, which callers have to rule out before they call it.
  template <typename Fn>
  Fn entry(const char* name) {
    auto fn = reinterpret_cast<Fn>(GetProcAddress(module_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
  // Every accessor on one block; bytes past each field's size must be left alone.
  void ReadAllFields(const BYTE* block, fuzz::Verdict& v) {
    // Larger than the largest record of 18 bytes. The rest holds the canary and shows writes past
    // a field's size.
    BYTE out[64];
    // Reports the first changed byte only, so one long overrun gives one failure.
    auto untouchedPast = [&](const char* name, DWORD size) {
      for (DWORD i = size; i < sizeof out; ++i)
        if (out[i] != kCanary) {
          v.Fail(std::string(name) + " wrote byte " + std::to_string(i));
          return;
        }
    };
    for (const auto& a : kAccessors) {
      // Accessors without an index get exactly one pass.
      for (DWORD index = 0; index < (a.indexes ? a.indexes : 1); ++index) {
        std::memset(out, kCanary, sizeof out);
        DWORD rc = a.indexes ? entry<Indexed>(a.name)(block, index, out) : entry<Plain>(a.name)(block, out);
        v.Status(rc, kFieldStatuses, a.name);
        untouchedPast(a.name, a.outSize);
      }
      // An index just below a wrap.
      if (a.indexes) {
        // Computed in 32 bits, 54 + 18 * 0xFFFFFFFF wraps to 54 - 18 = 36, an offset inside the
        // block. An accessor that checked only the final offset would accept this index, so it is
        // tried on its own.
        std::memset(out, kCanary, sizeof out);
        v.Status(entry<Indexed>(a.name)(block, 0xFFFFFFFFu, out), kFieldStatuses, a.name);
        untouchedPast(a.name, a.outSize);
      }
    }
    DWORD code = 0;
    v.Status(entry<BlockType>("GetBlockType")(block, &code), kFieldStatuses, "GetBlockType");
    // Sizes around the limits: 0 for no buffer, 1 for a terminator alone, 13 for one byte too few
    // for the longest name, and 14 for just enough.
    for (DWORD size : {0u, 1u, 5u, 13u, 14u, 64u}) {
      std::memset(out, kCanary, sizeof out);
      v.Status(entry<ProductName>("GetDisplayProductName")(block, reinterpret_cast<char*>(out), size), kFieldStatuses,
               "GetDisplayProductName");
      untouchedPast("GetDisplayProductName", size);
      // If the first byte has changed, something was written, and then a terminator must lie
      // within the stated size. With size 0 there is nothing to search.
      if (size && out[0] != kCanary && !std::memchr(out, 0, size)) v.Fail("product name without its terminator");
    }
  }
  HMODULE module_ = nullptr;
};

TEST_F(EdidFuzz, AccessorsOnMutatedBlocks) {
  fuzz::Target t;
  t.name = "edid-fields";
  t.corpus = BlockCorpus();
  // The accessors take no length and rely on a full block, so the inputs must keep that size. The
  // size argument of the callback is ignored for the same reason.
  t.fixedSize = EDID_BLOCK_SIZE;
  t.cases = 4000;
  t.read = [this](uint8_t* block, size_t, fuzz::Verdict& v) { ReadAllFields(block, v); };
  t.live = {{"local allocations", UserTestLiveLocalAllocations}, {"loaded libraries", UserTestLoadedLibraries}};
  fuzz::Report r = fuzz::Run(t);
  // Without this, a run that executed no case would pass with an empty failure list.
  EXPECT_GT(r.casesRun, 0u);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

TEST_F(EdidFuzz, FetchPathsOnMutatedDisplays) {
  auto getRaw = entry<FetchByName>("GetRawBuffer");
  auto getEdid = entry<FetchBlock0ByName>("GetEDIDBuffer");
  ASSERT_TRUE(getRaw && getEdid);
  fuzz::Corpus corpus;
  const fuzz::Corpus blocks = BlockCorpus();
  for (const auto& s : blocks) {
    // Each seed goes in alone and with the extension behind it, giving displays of one and of two
    // blocks. The copied field offsets stay right because the extra bytes are appended.
    fuzz::Seed two = s;
    two.name += "+ext";
    two.bytes.insert(two.bytes.end(), blocks[3].bytes.begin(), blocks[3].bytes.end());
    corpus.push_back(s);
    corpus.push_back(two);
  }
  fuzz::Target t;
  t.name = "edid-fetch";
  t.corpus = corpus;
  t.cases = 500;
  // The fetch has no buffer size to complain about, so error 122 is absent here, while a bad
  // handle and failed transfers are allowed.
  const std::initializer_list<uint64_t> fetchStatuses = {ERROR_SUCCESS,     ERROR_INVALID_DATA, ERROR_INVALID_HANDLE,
                                                         ERROR_GEN_FAILURE, ERROR_WRITE_FAULT,  ERROR_READ_FAULT};
  t.read = [&, this](uint8_t* data, size_t size, fuzz::Verdict& v) {
    // Clears what the previous input left in the simulated display, so that a case does not depend
    // on the ones before it.
    MedpanelTestReset();
    MedpanelTestSetEdid(std::vector<BYTE>(data, data + size));
    // The board type and cache follow the input, so both paths see every kind of display.
    MedpanelTestSetBoardType(size % 2 ? 8 : 6);
    // Lengths of 128 and 256 are even and not multiples of 3, so unchanged seeds get board type 6
    // with the cache on. Other settings come from mutations that change the length.
    MedpanelTestSetCache(size % 3 != 0);
    // The fourth number comes from the input itself, or is 255 when the input is empty. 256 is the
    // first number out of range.
    const DWORD blocks[] = {0, 1, 2, size ? data[size - 1] : 255u, 256};
    for (DWORD source : {EDID_SOURCE_CACHE_THEN_I2C, EDID_SOURCE_I2C}) {
      for (DWORD block : blocks) {
        // The caller's buffer is exactly the documented 256 bytes.
        fuzz::GuardedInput buffer(std::vector<uint8_t>(EDID_BUFFER_SIZE, 0));
        // The source value also serves as the bus number, so the two change together over the
        // loop.
        DWORD rc = getRaw(source, kDisplay, source, block, buffer.data());
        v.Status(rc, fetchStatuses, "GetRawBuffer");
        // Looks at the second half, which stays zero unless two blocks were delivered. A block
        // there ends where the buffer ends, so an accessor that reads too far leaves the buffer at
        // once.
        if (rc == ERROR_SUCCESS) ReadAllFields(buffer.data() + EDID_BUFFER_SIZE - EDID_BLOCK_SIZE, v);
      }
      fuzz::GuardedInput buffer(std::vector<uint8_t>(EDID_BUFFER_SIZE, 0));
      DWORD rc = getEdid(source, kDisplay, 0, buffer.data());
      v.Status(rc, fetchStatuses, "GetEDIDBuffer");
      // Reads the first half this time, so the block that was asked for goes through the accessors
      // as well.
      if (rc == ERROR_SUCCESS) ReadAllFields(buffer.data(), v);
    }
  };
  t.live = {{"local allocations", UserTestLiveLocalAllocations},
            {"loaded libraries", UserTestLoadedLibraries},
            {"device contexts", UserTestLiveDcs}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
