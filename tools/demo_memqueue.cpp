// memqueue on the simulated board: load the image (next to accel3d when it is built), open a
// context, which creates the device, and show the chip the device selected.
#include <cstdio>

#include "demo.h"
#include "eng/eng.h"
#include "sim/displaydrv_memqueue.h"
#include "sim/miniport.h"

namespace {

HANDLE const kMiniportDevice = reinterpret_cast<HANDLE>(0x4D51);

int RunMemqueue(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family;
  sim::Miniport miniport(board, kMiniportDevice);

  HANDLE accel3d = EngLoadImage(u"accel3d");
  std::printf("   accel3d %s\n", accel3d ? "loaded beside memqueue" : "not built yet: memqueue alone");

  sim::MemqueueDriver driver;
  if (!driver.Load()) {
    std::printf("   memqueue.so did not load\n");
    if (accel3d) EngUnloadImage(accel3d);
    return 1;
  }
  unsigned procedures = 0;
  for (ULONG id = 1; id <= 131; ++id) procedures += driver.Proc(id) != nullptr;
  std::printf("   memqueue loaded: %u procedure ids answer\n", procedures);

  void* context = driver.OpenContext(board, kMiniportDevice);
  int rc = 0;
  if (context) {
    std::printf("   device created for chip family code %u revision %u\n", sim::ChipFamilyCodeOf(board),
                sim::ChipRevisionOf(board));
    for (const auto& line : miniport.LogLines()) std::printf("   miniport log: %s", line.c_str());
    std::printf("   settings read through the miniport: %u\n", miniport.SettingReads());
    std::printf("   last context closed, device destroyed: %s\n", driver.CloseContext(context) ? "yes" : "no");
  } else {
    std::printf("   device creation failed\n");
    rc = 1;
  }
  driver.Unload();
  if (accel3d) EngUnloadImage(accel3d);
  return rc;
}

}  // namespace

DEMO_STEP(30, "memqueue", RunMemqueue);
