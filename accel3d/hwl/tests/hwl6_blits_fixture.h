// The family-6 blit fixture: the slots' fixture with the layer's blit-library entries replaced by a
// recorder, so a test sees each request as it reached the library and chooses the library's answer.
#pragma once
#include <vector>

#include "hwl6/blits.h"
#include "hwl6_slots_fixture.h"

namespace hwl6test {

struct BltRecord {
  std::vector<BltFillDesc> fills;
  std::vector<BltRect> fillRects;  // the first rectangle of each fill
  std::vector<BltCopyDesc> copies;
  std::vector<BltRect> copyDstRects;
  std::vector<BltBufferCopyRequest> bufferCopies;
  std::vector<BltTransferRequest> transfers;
  std::vector<ULONG> busyAtCall;  // the scratch busy word while the library held the request
  ULONG status = 0;               // the library's answer
  DeviceRecord* device = nullptr;
};
inline BltRecord& Recorded() {
  static BltRecord r;
  return r;
}

class Hwl6Blits : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    saved = g_Hwl6Blt;
    Recorded() = BltRecord{};
    Recorded().device = device.get();
    g_Hwl6Blt.pfnFill = [](BltLibHandle, BltFillDesc* r) -> ULONG {
      BltRecord& rec = Recorded();
      rec.fills.push_back(*r);
      rec.fillRects.push_back(r->Rects ? r->Rects[0] : BltRect{});
      rec.busyAtCall.push_back(rec.device->LibClient.bScratchInUse);
      return rec.status;
    };
    g_Hwl6Blt.pfnCopy = [](BltLibHandle, BltCopyDesc* r) -> ULONG {
      BltRecord& rec = Recorded();
      rec.copies.push_back(*r);
      rec.copyDstRects.push_back(r->DstRects ? r->DstRects[0] : BltRect{});
      rec.busyAtCall.push_back(rec.device->LibClient.bScratchInUse);
      return rec.status;
    };
    g_Hwl6Blt.pfnTransfer = [](BltLibHandle, const BltTransferRequest* r) -> ULONG {
      Recorded().transfers.push_back(*r);
      return Recorded().status;
    };
    g_Hwl6Blt.pfnDepthCopy = [](BltLibHandle, BltBufferCopyRequest* r) -> ULONG {
      Recorded().bufferCopies.push_back(*r);
      return Recorded().status;
    };
  }
  void TearDown() override {
    g_Hwl6Blt = saved;
    Hwl6Slots::TearDown();
  }
  BltRecord& rec() { return Recorded(); }
  Hwl6BltEntries saved{};
};

}  // namespace hwl6test
