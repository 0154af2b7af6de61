/*
 * Checks how registry read requests are answered from values stored on the simulated board. The
 * fixture fills the board's raw and text stores before each test, RawRequest builds a well-formed
 * request, and the tests adjust it and pass it on with its byte count. Zero means the value was
 * delivered; the malformed cases require a nonzero answer and an untouched destination.
 */
#include "sim/registry_escape.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The 16-byte header and 64-byte body make up the 80 bytes that the malformed cases pass as the
// full input size.
sim::RegistryReadRequest RawRequest(const char* name, ULONG size, void* destination) {
  sim::RegistryReadRequest r{};
  r.header = {16, sim::kSubRegistryRead, 0, 0};
  r.body.size = 64;
  r.body.kind = sim::kRegistryKindRaw;
  r.body.valueName = name;
  r.body.valueSize = size;
  r.body.destination = destination;
  r.body.hive = sim::kRegistryLocalMachine;
  return r;
}

struct RegistryEscapeTest : ::testing::Test {
  sim::Board board;
  void SetUp() override {
    board.registryRaw["OrrinFlags"] = {0x11, 0x22, 0x33, 0x44};
    board.registryRaw["OrrinSizesFB"] = std::vector<BYTE>(16, 0xAB);
    board.registryRaw["Short"] = {1, 2};
    board.registry["TextureOPT"] = "0x2";
  }
};

TEST_F(RegistryEscapeTest, RawValuesOfTheirSizeAreCopied) {
  ULONG word = 0;
  auto r = RawRequest("orrinflags", 4, &word);  // names are case-insensitive
  ASSERT_EQ(0u, sim::ulAnswerRegistryRead(board, &r, sizeof r));
  // The stored bytes 11 22 33 44 keep their order, so a little-endian read gives 0x44332211.
  EXPECT_EQ(0x44332211u, word);

  BYTE sizes[16] = {};
  r = RawRequest("OrrinSizesFB", 16, sizes);
  ASSERT_EQ(0u, sim::ulAnswerRegistryRead(board, &r, sizeof r));
  EXPECT_EQ(0xAB, sizes[15]);
}

TEST_F(RegistryEscapeTest, MalformedRequestsAndValuesWriteNothing) {
  struct Case {
    const char* what;
    const char* name;
    ULONG size;
    // Null leaves the request well formed, so the fault lies in the name, value size or input
    // size.
    void (*spoil)(sim::RegistryReadRequest&);
    ULONG inputSize;
  };
  // Raw sizes must match exactly: 2 stored bytes and 16 stored bytes both fail a request for 4.
  const Case cases[] = {
      {"missing value", "Absent", 4, nullptr, 80},
      {"stored value shorter than asked", "Short", 4, nullptr, 80},
      {"stored value longer than asked", "OrrinSizesFB", 4, nullptr, 80},
      {"short input", "OrrinFlags", 4, nullptr, 79},
      {"bad header size", "OrrinFlags", 4, [](sim::RegistryReadRequest& r) { r.header.size = 20; }, 80},
      {"bad body size", "OrrinFlags", 4, [](sim::RegistryReadRequest& r) { r.body.size = 32; }, 80},
      {"other hive", "OrrinFlags", 4, [](sim::RegistryReadRequest& r) { r.body.hive = 0x80000001; }, 80},
      {"unknown kind", "OrrinFlags", 4, [](sim::RegistryReadRequest& r) { r.body.kind = 2; }, 80},
      {"null name", nullptr, 4, nullptr, 80},
      {"other key", "OrrinFlags", 4, [](sim::RegistryReadRequest& r) { r.body.keyPath = "Other"; }, 80},
  };
  for (const auto& c : cases) {
    // A fresh pattern and request each round keep one case's damage out of the next.
    ULONG word = 0x5A5A5A5A;
    auto r = RawRequest(c.name, c.size, &word);
    if (c.spoil) c.spoil(r);
    EXPECT_NE(0u, sim::ulAnswerRegistryRead(board, &r, c.inputSize)) << c.what;
    EXPECT_EQ(0x5A5A5A5Au, word) << c.what;
  }
  EXPECT_NE(0u, sim::ulAnswerRegistryRead(board, nullptr, 80));
}

TEST_F(RegistryEscapeTest, StringValuesArriveAsWideText) {
  WCHAR text[256];
  // Filling with 0xFF first means the zero at text[3] must have been written as the terminator.
  std::memset(text, 0xFF, sizeof text);
  auto r = RawRequest("TextureOPT", 512, text);
  r.body.kind = sim::kRegistryKindString;
  r.body.keyPath = "";
  ASSERT_EQ(0u, sim::ulAnswerRegistryRead(board, &r, sizeof r));
  EXPECT_EQ(u'0', text[0]);
  EXPECT_EQ(u'2', text[2]);
  EXPECT_EQ(0, text[3]);

  // Text and terminator must fit.
  r.body.valueSize = 6;
  // "0x2" and its terminator take four 2-byte characters, 8 bytes; 6 would hold only the text.
  EXPECT_NE(0u, sim::ulAnswerRegistryRead(board, &r, sizeof r));
}

}  // namespace
