// edidparse.so loaded by name: ordinals, and the fetch through medpanel's cache and I2C.
#include <gtest/gtest.h>

#include <cstring>

#include "edid_builder.h"
#include "edidparse/edidparse.h"
#include "sim/medpanel.h"
#include "user/user_test.h"

namespace {
using FetchByName = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, DWORD, BYTE*);
using FetchByDc = DWORD(WINAPI*)(DWORD, HDC, DWORD, DWORD, BYTE*);
using FetchBlock0ByName = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, BYTE*);
using FetchBlock0ByDc = DWORD(WINAPI*)(DWORD, HDC, DWORD, BYTE*);
using ProductName = DWORD(WINAPI*)(const BYTE*, char*, DWORD);

// The same name is registered as a display device in SetUp and passed to the fetch calls. A name
// that was not registered, such as DISPLAY7, must give 31.
const char16_t kDisplay[] = u"\\\\.\\DISPLAY1";

// Makes a block that can be recognised by its tag and fill byte. The checksum is generally wrong,
// and the fetch tests still expect such blocks to be delivered.
std::vector<BYTE> block(BYTE tag, BYTE fill) {
  std::vector<BYTE> b(128, fill);
  b[0] = tag;
  return b;
}
std::vector<BYTE> concat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Loads the library anew for each test and calls it through looked-up exports, as a client would.
// TearDown then demands that no library and no device context is left over, so every test also
// checks the cleanup of the fetch path.
class EdidFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestSetVirtualTime(true);
    UserTestAddDisplayDevice({kDisplay, u"Board", 1, u"PCI\\VEN_7A02", u"\\Registry\\Machine\\System\\Video\\{A}\\0000"});
    module_ = LoadLibraryW(u"EDIDPARSE.DLL");
    ASSERT_NE(module_, nullptr);
    getRaw_ = reinterpret_cast<FetchByName>(GetProcAddress(module_, "GetRawBuffer"));
    getRawHdc_ = reinterpret_cast<FetchByDc>(GetProcAddress(module_, "GetRawBufferHdc"));
    getEdid_ = reinterpret_cast<FetchBlock0ByName>(GetProcAddress(module_, "GetEDIDBuffer"));
    getEdidHdc_ = reinterpret_cast<FetchBlock0ByDc>(GetProcAddress(module_, "GetEDIDBufferHdc"));
    // A failed ASSERT in SetUp skips the test body, so no test calls a null pointer.
    ASSERT_TRUE(getRaw_ && getRawHdc_ && getEdid_ && getEdidHdc_);
    base_ = edidtest::Build(edidtest::BaseBlock{});
    // 0xEE marks bytes that no fetch has written. Tests look at buffer_[128] to see whether a
    // second block arrived.
    std::memset(buffer_, 0xEE, sizeof(buffer_));
  }
  void TearDown() override {
    FreeLibrary(module_);
    // Undoes the folder set by MissingMedpanelGives31, so later tests can find the libraries
    // again.
    UserTestSetLibraryFolder("");
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    UserTestSetVirtualTime(false);
  }
  HMODULE module_ = nullptr;
  FetchByName getRaw_ = nullptr;
  FetchByDc getRawHdc_ = nullptr;
  FetchBlock0ByName getEdid_ = nullptr;
  FetchBlock0ByDc getEdidHdc_ = nullptr;
  std::vector<BYTE> base_;
  // Room for two blocks, because a cache read and a version 2 structure both deliver 256 bytes.
  BYTE buffer_[256];
};

TEST_F(EdidFetch, OrdinalsNameTheirExports) {
  const std::pair<int, const char*> rows[] = {
      {1, "GetRawBuffer"},   {2, "GetBlockType"},   {6, "GetSerialNum"},   {10, "GetVendorProductIdentification"},
      {11, "GetVideoInputDefinition"}, {18, "GetBasicDisplayParameters"}, {19, "GetStandardTimingsBlock"},
      {24, "GetCVTTiming"}, {25, "GetEDIDBuffer"}, {28, "GetDisplayProductName"}, {29, "GetRawBufferHdc"},
      {30, "GetEDIDBufferHdc"}};
  for (auto [ordinal, name] : rows) {
    // GetProcAddress takes a pointer value that fits in 16 bits as an ordinal, not as the address
    // of a name.
    void* byOrdinal = GetProcAddress(module_, reinterpret_cast<PCSTR>(static_cast<uintptr_t>(ordinal)));
    EXPECT_NE(byOrdinal, nullptr) << ordinal;
    EXPECT_EQ(byOrdinal, GetProcAddress(module_, name)) << ordinal;
  }
  // One past the highest ordinal in the table must not resolve.
  EXPECT_EQ(GetProcAddress(module_, reinterpret_cast<PCSTR>(static_cast<uintptr_t>(31))), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "ParseEdidField"), nullptr);  // internal
}

TEST_F(EdidFetch, CacheOfBoardSixServesBlockZero) {
  auto edid = concat({base_, block(0x02, 0x55)});
  MedpanelTestSetEdid(edid);
  // A cache hit delivers both blocks with one read and leaves the I2C bus alone. Compare the next
  // test, where I2C brings 128 bytes only.
  EXPECT_EQ(getEdid_(EDID_SOURCE_CACHE_THEN_I2C, kDisplay, 0, buffer_), 0u);
  EXPECT_EQ(std::vector<BYTE>(buffer_, buffer_ + 256), edid);
  auto c = MedpanelTestGetCounts();
  EXPECT_EQ(c.cacheReads, 1u);
  EXPECT_EQ(c.i2cReads, 0u);
  auto name = reinterpret_cast<ProductName>(GetProcAddress(module_, "GetDisplayProductName"));
  char text[16];
  EXPECT_EQ(name(buffer_, text, sizeof(text)), 31u);  // the default block has no name descriptor
}

TEST_F(EdidFetch, I2cWhenCacheIsNotUsed) {
  MedpanelTestSetEdid(concat({base_, block(0x02, 0x55)}));
  // Three ways to end up on I2C: the source asks for it, the board type is not 6, or the cache is
  // off.
  struct Row {
    DWORD source;
    DWORD boardType;
    bool cache;
  } rows[] = {{1, 6, true}, {0, 8, true}, {0, 6, false}};
  for (const auto& r : rows) {
    // Starts every row with fresh counts. Otherwise the single I2C read expected below would add
    // up over the rows.
    MedpanelTestReset();
    MedpanelTestSetEdid(concat({base_, block(0x02, 0x55)}));
    MedpanelTestSetBoardType(r.boardType);
    MedpanelTestSetCache(r.cache);
    std::memset(buffer_, 0xEE, sizeof(buffer_));
    EXPECT_EQ(getEdid_(r.source, kDisplay, 1, buffer_), 0u);
    EXPECT_EQ(std::vector<BYTE>(buffer_, buffer_ + 128), base_);
    EXPECT_EQ(buffer_[128], 0xEE) << "one base block only";
    auto c = MedpanelTestGetCounts();
    // The cache is tried in the last row only. That attempt fails, is counted once, and the fetch
    // goes on to I2C.
    EXPECT_EQ(c.cacheReads, r.source == 1 || r.boardType != 6 ? 0u : 1u);
    EXPECT_EQ(c.i2cReads, 1u);
    EXPECT_EQ(c.lastBus, 1u);
    EXPECT_EQ(c.lastReadAddress, 0xA0u);
  }
}

TEST_F(EdidFetch, BlockNumberPicksAddressAndOffset) {
  // Each block has a fill of its own, so the comparison shows which one was delivered. Block 3
  // starts at byte 3 * 128 = 384 = 256 + 128, which is expected as the next device address, 0xA2,
  // with offset 128.
  MedpanelTestSetEdid(concat({base_, block(0x02, 1), block(0x02, 2), block(0x10, 3)}));
  EXPECT_EQ(getRaw_(EDID_SOURCE_CACHE_THEN_I2C, kDisplay, 0, 3, buffer_), 0u);
  auto c = MedpanelTestGetCounts();
  EXPECT_EQ(c.cacheReads, 0u) << "only block 0 comes from the cache";
  EXPECT_EQ(c.lastReadAddress, 0xA2u);
  EXPECT_EQ(c.lastReadOffset, 128);
  EXPECT_EQ(std::vector<BYTE>(buffer_, buffer_ + 128), block(0x10, 3));
  // A block the display does not have fails the read.
  EXPECT_EQ(getRaw_(EDID_SOURCE_I2C, kDisplay, 0, 4, buffer_), 30u);
}

// One request for a block with tag 0x20 brings the following block too, placed at byte 128 of the
// buffer. The caller must therefore offer 256 bytes even when asking for one block.
TEST_F(EdidFetch, VersionTwoStructureFetchesTheNextBlock) {
  MedpanelTestSetEdid(concat({block(0x20, 7), block(0x21, 8)}));
  EXPECT_EQ(getRaw_(EDID_SOURCE_I2C, kDisplay, 0, 0, buffer_), 0u);
  EXPECT_EQ(std::vector<BYTE>(buffer_, buffer_ + 256), concat({block(0x20, 7), block(0x21, 8)}));
  EXPECT_EQ(MedpanelTestGetCounts().i2cReads, 2u);
}

// Block 255 is the last valid number. Its tag 0x20 makes the fetch go on to 256, which is refused
// with 13. The first half of the buffer has been filled by then, so an error does not mean an
// untouched buffer.
TEST_F(EdidFetch, VersionTwoAtTheLastBlockAsksForBlock256) {
  std::vector<BYTE> edid(256 * 128, 0);
  edid[255 * 128] = 0x20;
  MedpanelTestSetEdid(edid);
  EXPECT_EQ(getRaw_(EDID_SOURCE_I2C, kDisplay, 0, 255, buffer_), 13u);
  EXPECT_EQ(buffer_[0], 0x20);
  EXPECT_EQ(buffer_[128], 0xEE);
}

TEST_F(EdidFetch, WriteOfTheOffsetRetriesFor100ms) {
  MedpanelTestSetEdid(base_);
  // Five failures and one success make the six writes counted below.
  MedpanelTestFailWrites(5);
  EXPECT_EQ(getRaw_(EDID_SOURCE_I2C, kDisplay, 0, 0, buffer_), 0u);
  EXPECT_EQ(MedpanelTestGetCounts().i2cWrites, 6u);
  // More failures than can be used up within the time limit, so the fetch has to give up by the
  // clock and return 29.
  MedpanelTestFailWrites(~0u);
  DWORD before = GetTickCount();
  EXPECT_EQ(getRaw_(EDID_SOURCE_I2C, kDisplay, 0, 0, buffer_), 29u);
  EXPECT_GE(GetTickCount() - before, 100u);
  // The one read belongs to the successful fetch above, as the counts are not reset in between.
  EXPECT_EQ(MedpanelTestGetCounts().i2cReads, 1u) << "no read after a failed write";
}

TEST_F(EdidFetch, ReadFailureGives30) {
  MedpanelTestSetEdid(base_);
  // With the cache off, this source falls through to I2C, where the read fails after its offset
  // was written.
  MedpanelTestSetCache(false);
  MedpanelTestFailReads(true);
  EXPECT_EQ(getEdid_(EDID_SOURCE_CACHE_THEN_I2C, kDisplay, 0, buffer_), 30u);
}

// The expected order of checks: a null buffer or a number out of range gives 13, then a missing
// display gives 6, and only then a bad source gives 13.
TEST_F(EdidFetch, ArgumentErrors) {
  MedpanelTestSetEdid(base_);
  HDC dc = CreateDCW(kDisplay, kDisplay, nullptr, nullptr);
  // The calls run while the table is being filled, so the device context must exist until the
  // table is complete and may be deleted right after it. The last row is the only success.
  const struct {
    DWORD rc;
    DWORD got;
  } rows[] = {
      {6, getEdid_(0, nullptr, 0, buffer_)},
      {13, getEdid_(0, nullptr, 2, buffer_)},  // 13 wins over 6
      {13, getEdid_(0, kDisplay, 2, buffer_)},
      {13, getEdid_(0, kDisplay, 0, nullptr)},
      {13, getEdid_(2, kDisplay, 0, buffer_)},
      {6, getEdid_(2, nullptr, 0, buffer_)},  // the missing display is found before the source is looked at
      {6, getRawHdc_(5, nullptr, 0, 0, buffer_)},
      {13, getRaw_(0, kDisplay, 0, 256, buffer_)},
      {31, getRaw_(0, u"\\\\.\\DISPLAY7", 0, 0, buffer_)},
      {6, getRawHdc_(0, nullptr, 0, 0, buffer_)},
      {13, getRawHdc_(0, nullptr, 0, 300, buffer_)},
      {6, getEdidHdc_(1, nullptr, 1, buffer_)},
      {0, getEdidHdc_(1, dc, 1, buffer_)},
  };
  DeleteDC(dc);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].got, rows[i].rc) << "row " << i;
}

TEST_F(EdidFetch, MissingMedpanelGives31) {
  // Set after SetUp has loaded edidparse, so only what the fetch itself loads is missing.
  UserTestSetLibraryFolder("/nonexistent");
  EXPECT_EQ(getEdid_(EDID_SOURCE_CACHE_THEN_I2C, kDisplay, 0, buffer_), 31u);
}
}  // namespace
