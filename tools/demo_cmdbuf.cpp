// Demonstration step: packets written into a device's command buffer, submitted through the kernel
// services to the simulated board's command processor, decoded back, and the fence they reached.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "demo.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/packets.h"

namespace {

// Ignores the handle and passes the table and id straight to the simulated services.
ULONG APIENTRY FetchServices(HANDLE, PVOID table, ULONG id) { return sim::ulAnswerAccel3dKernelServices(table, id); }

int runCmdBuf(const demo::Options&) {
  DriverCallsTable saved = DriverCalls;
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnKernelServices = FetchServices;
  sim::CommandProcessor processor;
  sim::KernelServicesAccel3d services(processor);
  processor.SetAutoRun(false);  // the fence stays pending until the GPU is started

  // Zero-filled storage for the device record, so fields not set below start as 0 or null.
  std::vector<BYTE> bytes(sizeof(DeviceRecord));
  auto* device = reinterpret_cast<DeviceRecord*>(bytes.data());
  device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D00);
  device->ulGpuCount = 1;
  device->Ks.Settings.ulUseQSWait = 1;
  if (!bKernelServicesQuery(device)) {
    std::printf("   kernel services refused\n");
    DriverCalls = saved;
    return 1;
  }
  vCmdBufInit(device);
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  // Each entry is an opcode and its payload without the header. With one header dword each, the
  // three packets take 3, 4 and 2 dwords, 9 in all; 0x0000A000 >> 2 turns a byte offset into dword
  // index 0x2800.
  struct {
    ULONG opcode;
    std::vector<ULONG> payload;
  } const kPackets[] = {{0x69, {0x0000A000 >> 2, 0x3}}, {0x2D, {0x100, 0x200, 0x300}}, {0x10, {0}}};
  for (const auto& p : kPackets) {
    ULONG n = static_cast<ULONG>(p.payload.size());
    // Room is checked before the dwords are claimed, and n + 1 counts the header. If either call
    // fails the loop stops, leaving the earlier packets in the buffer.
    ULONG* at = vCmdBufReserve(cb, n + 1, 0, TRUE) ? pCmdBufReserveDwords(cb, n + 1) : nullptr;
    if (!at) break;
    at[0] = sim::Type3Header(p.opcode, n);
    std::memcpy(at + 1, p.payload.data(), n * 4);
  }
  // Taken before the flush, so both waits below name the buffer just written. The print splits it
  // into halves: 0x10002 would be slot 2, generation 1.
  ULONG fence = cb->ulFence;
  std::printf("   wrote %lu dwords into buffer of fence 0x%05lX (slot %lu, generation %lu)\n",
              static_cast<unsigned long>(cb->Desc.ulSizeDwords - cb->ulLeft), static_cast<unsigned long>(fence),
              static_cast<unsigned long>(fence & 0xFFFF), static_cast<unsigned long>(fence >> 16));
  // Submission alone does not run the packets, as automatic running is off; the first wait is
  // therefore expected to print "no".
  vCmdBufFlushPending(device);
  std::printf("   submitted; fence retired before the GPU starts: %s\n",
              ulFenceWait(fence, device, FALSE, 2) ? "yes" : "no");
  vCmdBufKick(device);
  // Stays a failure unless a submission was consumed and its packets decode without error.
  int status = 1;
  if (!processor.Consumed().empty()) {
    const auto& s = processor.Consumed().back();
    sim::DecodedStream decoded = sim::DecodePackets(s.dwords);
    std::printf("   command processor consumed stamp %llu (GPU mask %lu): %zu packets\n",
                static_cast<unsigned long long>(s.stamp), static_cast<unsigned long>(s.gpuMask),
                decoded.packets.size());
    for (const sim::Packet3& p : decoded.packets) std::printf("     %s\n", sim::DescribePacket(p).c_str());
    status = decoded.status == sim::DecodeStatus::ok ? 0 : 1;
  }
  ULONG retired = ulFenceWait(fence, device, FALSE, 2);
  std::printf("   after the start: fence 0x%05lX retired: %s, stamp reached %llu\n", static_cast<unsigned long>(fence),
              retired ? "yes" : "no", static_cast<unsigned long long>(processor.Completed()));
  // Teardown comes before the storage count, so any buffer still outstanding is a leak and fails
  // the step. The saved table returns only after the last device core call.
  vCmdBufTeardown(device);
  std::printf("   storage left with the kernel services: %zu buffers\n", services.Outstanding());
  DriverCalls = saved;
  return status == 0 && retired && services.Outstanding() == 0 ? 0 : 1;
}

}  // namespace

DEMO_STEP(110, "cmdbuf", runCmdBuf);
