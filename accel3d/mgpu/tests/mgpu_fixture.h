// A device record with default settings, and a display driver whose escapes answer the process
// image, the profile size and data per process, and record the multi-GPU mode reports.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "mgpu/app.h"
#include "mgpu/mode.h"
#include "sim/app_profile_records.h"
#include "win/status.h"

namespace mgpu_test {

// Answers the display driver's escapes from test data and builds the zeroed device record that the
// mode tests run on. The escape hook is a plain function pointer with no context argument, so
// Escape finds the running test's data through the static current pointer, which SetUp sets and
// TearDown clears. The process id picks the profile record and path answers the image query;
// Process changes the two together. Board sets the GPU count and the link, then resets the
// multi-GPU state, so it belongs before the mode choice.
struct FakeDisplay {
  std::string path = "C:\\Games\\Viewer\\viewer.exe";
  std::map<ULONG, std::vector<BYTE>> profiles;  // by process id
  std::vector<ULONG> reports;                   // 0x400137 types
  ULONG sizeQueries = 0;
  LONG sizeOverride = -1;  // >= 0: the size the size reply announces
  // At 0 or above this replaces only the byte count that the data reply reports; the bytes copied
  // stay the same.
  LONG deliveredOverride = -1;
  static FakeDisplay* current;

  static ULONG Pid() { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId())); }

  static ULONG APIENTRY Escape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
    // The first 16 bytes are four header words, so a request's own words start at w[4].
    if (code != ESCAPE_CODE || inSize < 16 || !current) return ERROR_INVALID_PARAMETER;
    const auto* w = static_cast<const ULONG*>(in);
    auto* o = static_cast<ULONG*>(out);
    FakeDisplay& d = *current;
    switch (w[1]) {
      case 0x400136: {
        if (!out || outSize < 320) return ERROR_INSUFFICIENT_BUFFER;
        std::memset(out, 0, 320);
        o[0] = 320;
        std::string text = d.path;
        // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so a bare file name is
        // kept whole.
        if (w[4 + 2] == 1) text = text.substr(text.rfind('\\') + 1);
        // An empty path still returns success, but the flag word o[1] stays 0.
        if (text.empty()) return 0;
        o[1] = 0x8;
        // The text starts at byte 64 of 320, which leaves 256 bytes; copying at most 255 into the
        // zeroed reply keeps a terminator.
        std::memcpy(static_cast<BYTE*>(out) + 64, text.data(), text.size() < 255 ? text.size() : 255);
        return 0;
      }
      case ESC_PROFILE_SIZE: {
        d.sizeQueries++;
        auto it = d.profiles.find(Pid());
        o[1] = it == d.profiles.end() ? 0 : static_cast<ULONG>(it->second.size());
        if (d.sizeOverride >= 0) o[1] = static_cast<ULONG>(d.sizeOverride);
        // The data request has to hand back this 7 and 9, or it is refused below.
        o[2] = 7;
        o[3] = 9;
        return 0;
      }
      case ESC_PROFILE_DATA: {
        auto it = d.profiles.find(Pid());
        if (it == d.profiles.end() || w[4 + 2] != 7 || w[4 + 3] != 9) return ERROR_INVALID_PARAMETER;
        auto* buffer = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(w[4 + 4]));
        const size_t n = std::min<size_t>(it->second.size(), w[4 + 1]);
        std::memcpy(buffer, it->second.data(), n);
        o[1] = d.deliveredOverride >= 0 ? static_cast<ULONG>(d.deliveredOverride) : static_cast<ULONG>(n);
        return 0;
      }
      case 0x400137:
        if (!out || outSize < 328) return ERROR_INSUFFICIENT_BUFFER;
        o[0] = 328;
        o[2] = o[3] = o[37] = o[38] = 1;
        // A request without bit 0 in w[5] gets the same reply but leaves no entry in reports.
        if (w[4 + 1] & 0x1) d.reports.push_back(w[4 + 2]);
        return 0;
      default:
        return ERROR_NOT_SUPPORTED;
    }
  }
};
inline FakeDisplay* FakeDisplay::current = nullptr;

class MgpuDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    DriverCalls.pfnEscape = &FakeDisplay::Escape;
    FakeDisplay::current = &display;
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{100}));
    device = static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord)));
    std::memset(device, 0, sizeof(DeviceRecord));
    device->hDev2D = reinterpret_cast<HANDLE>(0x77);
    settings = static_cast<HwlSettings*>(::operator new(sizeof(HwlSettings)));
    std::memset(settings, 0, sizeof(HwlSettings));
    SettingsInputs in{};
    vSettingsDefaults(settings->aulWord, &in);
    device->pSettings = settings;
    // No allocator behind this device: the choice runs without semaphores (sync_tests.cpp has them).
    word(SET_GemelWaitSemaphoreEnable) = 0;
    Board(1, false);
    // Counted after the defaults and the first reset, so TearDown compares only what the test
    // itself left allocated.
    liveBefore = EngTestLiveAllocations(MakePoolTag("DZYN"));
  }
  void TearDown() override {
    vAppProfileRelease(device->pAppProfile);
    device->pAppProfile = nullptr;
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), liveBefore);
    ::operator delete(settings);
    ::operator delete(device);
    FakeDisplay::current = nullptr;
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    EngTestSetCurrentProcessId(nullptr);
  }
  // An adapter of `gpus` GPUs, with or without the display link, as device creation leaves it.
  void Board(ULONG gpus, bool link) {
    device->Topology.ulAdapterGpuCount = device->Topology.ulActiveGpuCount = gpus;
    device->Topology.ulLinkPresent = link;
    word(SET_GemelLinkUsable) = link ? 1 : 0;
    vMgpuResetState(device);
  }
  void Process(ULONG pid, const std::string& path) {
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{pid}));
    display.path = path;
  }
  ULONG& word(ULONG w) { return settings->aulWord[w]; }

  FakeDisplay display;
  DeviceRecord* device = nullptr;
  HwlSettings* settings = nullptr;
  size_t liveBefore = 0;
};

}  // namespace mgpu_test
