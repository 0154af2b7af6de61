// 1000 packets of four payload dwords an iteration, each written under its own reservation into the
// current command buffer, beside BM_PlainCopy, which copies the same 5000 dwords into storage of
// the same size. The buffer is rewound instead of submitted, so only the writing is measured.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"

namespace {

constexpr ULONG kPackets = 1000;
constexpr ULONG kPayload = 4;
constexpr ULONG kDwords = kPackets * (kPayload + 1);

ULONG Header(ULONG opcode, ULONG n) { return (3u << 30) | ((n - 1) << 16) | (opcode << 8); }

std::vector<ULONG> Stream() {
  std::vector<ULONG> s;
  for (ULONG i = 0; i < kPackets; ++i) {
    s.push_back(Header(0x69, kPayload));
    for (ULONG k = 0; k < kPayload; ++k) s.push_back(i * kPayload + k);
  }
  return s;
}

ULONG APIENTRY Fetch(HANDLE, PVOID table, ULONG id) { return sim::ulAnswerAccel3dKernelServices(table, id); }

void BM_PacketWrite(benchmark::State& state) {
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnKernelServices = Fetch;
  std::vector<BYTE> bytes(sizeof(DeviceRecord));
  auto* device = reinterpret_cast<DeviceRecord*>(bytes.data());
  device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D);
  device->ulGpuCount = 1;
  if (!bKernelServicesQuery(device)) {
    state.SkipWithError("no kernel services");
    return;
  }
  vCmdBufInit(device);
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vCmdBufReserve(cb, 1, 0, FALSE);
  for (auto _ : state) {
    cb->pulCur = cb->Desc.pulStorage;
    cb->ulLeft = cb->Desc.ulSizeDwords;
    for (ULONG i = 0; i < kPackets; ++i) {
      bCmdBufWritePacketWith(cb, kPayload + 1, 0, TRUE, [i](ULONG* p) {
        p[0] = Header(0x69, kPayload);
        for (ULONG k = 0; k < kPayload; ++k) p[1 + k] = i * kPayload + k;
      });
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDwords);
  vCmdBufTeardown(device);
}
BENCHMARK(BM_PacketWrite);

void BM_PlainCopy(benchmark::State& state) {
  std::vector<ULONG> source = Stream();
  std::vector<ULONG> target(CMDBUF_CAPACITY_BYTES / 4);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kDwords * 4);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDwords);
}
BENCHMARK(BM_PlainCopy);

}  // namespace
