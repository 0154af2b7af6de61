// A copy-module context over a small register block, command space to write into and the decoded
// writes of what was written.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "copymod/bc_private.h"
#include "eng/eng_test.h"
#include "sim/register_writes.h"

constexpr ULONG kBcTag = MakePoolTag("BCBC");

struct CopyModuleTest : ::testing::Test {
  std::vector<ULONG> registers = std::vector<ULONG>(0x2000, 0);
  BcInterface record{};
  std::vector<ULONG> space = std::vector<ULONG>(1024, 0xDEADBEEF);
  BYTE* cmd = nullptr;
  ULONG bytes = 0;
  BcSubmission submission{};
  size_t liveBefore = 0;

  void SetUp() override { liveBefore = EngTestLiveAllocations(kBcTag); }
  void TearDown() override {
    vBcDestroyByInterface(&record);
    EXPECT_EQ(liveBefore, EngTestLiveAllocations(kBcTag)) << "copy-module memory left behind";
  }

  ULONG Create(ULONG chip, ULONG revision = 0, ULONG adapterWord = 0x1000) {
    record = BcInterface{};
    record.size = kBcInterfaceBytes;
    record.version = kBcInterfaceVersion;
    const BcCreateInfo info{chip, revision, 0, registers.data(), adapterWord};
    return ulBcCreate(&info, &record);
  }
  BcContext* Context() const { return static_cast<BcContext*>(record.context); }

  // Command space of `room` bytes at the start of `space`; the submission names the context.
  void Room(ULONG room) {
    cmd = reinterpret_cast<BYTE*>(space.data());
    bytes = room;
    submission.context = record.context;
    submission.bufferStart = static_cast<ULONG>(reinterpret_cast<uintptr_t>(space.data()));
  }
  ULONG Written() const { return static_cast<ULONG>(cmd - reinterpret_cast<const BYTE*>(space.data())); }
  sim::DecodedWrites Decoded() const { return sim::DecodeRegisterWrites(space.data(), Written() / 4); }
};
