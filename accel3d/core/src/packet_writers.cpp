// Packet and register writers. Every writer reserves once, with state re-emission, then writes
// straight through the reserved dwords.
#include "core/packet_writers.h"

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "core/library_client.h"
#include "win/status.h"

namespace {

// Builds command-buffer packets for context registers and resource slots, and reads or writes
// hardware registers outside the command buffer. Register packets go through pEmitPacket3, while
// vEmitSetResource reserves for itself because it also needs relocation entries. The functions
// that set several registers emit one packet per register, so an early packet can be in the buffer
// when a later one fails. Register access goes by driver escape or, for reads, through the mapped
// window.
constexpr ULONG kRelocPair = 0x20;  // pCmdBufAddReloc: mark the entry as the first of a pair
constexpr ULONG kRegRequestBytes = 28;
constexpr ULONG kRegReplyBytes = 12;

void vCtxReg(CmdBuf* cmdbuf, ULONG offset, ULONG value) { pEmitPacket3(cmdbuf, PKT3_ONE_CTX_REG, offset, &value, 1); }

// Revisions 0 to 19 and 80 upward qualify; 20 to 79 do not, nor does a null device.
bool bFamily100Pair(const DeviceRecord* device) {
  return device && device->ulChipFamily == 100 && (device->ulChipRevision < 20 || device->ulChipRevision >= 80);
}

struct RegRequest {
  EscapeHeader header;
  ULONG aul[3];  // 1, index, value
};
static_assert(sizeof(RegRequest) == kRegRequestBytes);

// A result of 0 means success to bHwReadReg, so a missing escape entry has to answer nonzero.
LONG lRegEscape(DeviceRecord* device, ULONG sub, ULONG index, ULONG value, ULONG* reply, ULONG replyBytes) {
  if (!DriverCalls.pfnEscape) return static_cast<LONG>(ERROR_NOT_SUPPORTED);
  RegRequest req{{kRegRequestBytes, sub, 0, 0}, {1, index, value}};
  return lEscWithReply(reply, replyBytes, device->hDev2D, ESCAPE_CODE, sizeof(req), &req);
}

}  // namespace

ULONG* pEmitPacket3(CmdBuf* cmdbuf, ULONG header, ULONG first, const ULONG* data, ULONG n) {
  // The first test catches wraparound: n = 0xFFFFFFFF would make n + 2 equal 1 and reserve far too
  // little.
  if (n + 2 < n || !vCmdBufReserve(cmdbuf, n + 2, 0, TRUE)) return nullptr;
  ULONG* p = pCmdBufReserveDwords(cmdbuf, n + 2);
  if (!p) return nullptr;
  p[0] = header;
  p[1] = first;
  for (ULONG k = 0; k < n; ++k) p[2 + k] = data[k];
  // The result points at the payload, so a caller that needs the packet's start subtracts 2.
  return p + 2;
}

ULONG* pEmitCtxReg(CmdBuf* cmdbuf, ULONG reg, ULONG value) {
  // Takes an absolute register number, unlike vCtxReg, whose offset is already relative to the
  // context base.
  ULONG* body = pEmitPacket3(cmdbuf, PKT3_ONE_CTX_REG, reg - CTX_REG_BASE, &value, 1);
  return body ? body - 2 : nullptr;
}

void vEmitCtxReg517(CmdBuf* cmdbuf, ULONG value) { vCtxReg(cmdbuf, 517, value); }

void vEmitCtxRegs129_130(CmdBuf* cmdbuf, ULONG v129, ULONG v130) {
  vCtxReg(cmdbuf, 129, v129);
  vCtxReg(cmdbuf, 130, v130);
}

void vEmitCtxRegs12_13(CmdBuf* cmdbuf, ULONG v12, ULONG v13) {
  vCtxReg(cmdbuf, 12, v12);
  vCtxReg(cmdbuf, 13, v13);
}

void vEmitCtxRegs737_739(CmdBuf* cmdbuf, ULONG v739, ULONG v737) {
  vCtxReg(cmdbuf, 739, v739);
  vCtxReg(cmdbuf, 737, v737);
}

void vEmitCtxRegs736_738(CmdBuf* cmdbuf, ULONG v738, ULONG v736) {
  vCtxReg(cmdbuf, 738, v738);
  vCtxReg(cmdbuf, 736, v736);
}

void vEmitCtxRegs256_258(CmdBuf* cmdbuf, ULONG v256, ULONG v257, ULONG v258, ULONG** third, ULONG** past) {
  vCtxReg(cmdbuf, 256, v256);
  vCtxReg(cmdbuf, 257, v257);
  ULONG* body = pEmitPacket3(cmdbuf, PKT3_ONE_CTX_REG, 258, &v258, 1);
  // The packet is three dwords long: body - 2 is its header and body + 1 the dword after it. Both
  // outputs become null when the packet was not written.
  if (third) *third = body ? body - 2 : nullptr;
  if (past) *past = body ? body + 1 : nullptr;
}

void vEmitCtxRegs260_270(CmdBuf* cmdbuf, ULONG v260, ULONG v270) {
  vCtxReg(cmdbuf, 260, v260);
  vCtxReg(cmdbuf, 270, v270);
}

void vEmitCtxReg783(CmdBuf* cmdbuf, const ULONG* values) {
  if (bFamily100Pair(cmdbuf->pDev)) {
    // Here values must hold two words, for 782 and 783; in the other branch just the first is read
    // and goes to 783.
    pEmitPacket3(cmdbuf, PKT3_TWO_CTX_REGS, 782, values, 2);
  } else {
    vCtxReg(cmdbuf, 783, values[0]);
  }
}

void vEmitSetResource(CmdBuf* cmdbuf, ULONG handle, const ULONG* descriptor, ULONG slot) {
  // Ten dwords are header, offset and eight descriptor words; the two relocation entries cover the
  // low and high address parts.
  if (!vCmdBufReserve(cmdbuf, 10, 2, TRUE)) return;
  ULONG* p = pCmdBufReserveDwords(cmdbuf, 10);
  if (!p) return;
  const ULONG highPart = cmdbuf->pDev ? ulHwCommandManagerRelocMode(cmdbuf->pDev) : 0;
  if (cmdbuf->ulRelocMode == 1 && handle) {
    // The last argument is the dword to patch, counted from p: 2 is where descriptor[0] lands and
    // 4 is where descriptor[2] lands. The pair mark requires the high entry to follow directly.
    pCmdBufAddReloc(highPart ? kRelocPair : 0, slot, cmdbuf, p, handle, descriptor[0], RELOC_KIND_RESOURCE_BASE, 2);
    if (highPart) pCmdBufAddReloc(0, slot, cmdbuf, p, handle, descriptor[2], RELOC_KIND_RESOURCE_HIGH, 4);
  }
  p[0] = PKT3_RESOURCE;
  p[1] = RESOURCE_OFFSET_BASE + RESOURCE_SLOT_DWORDS * slot;
  for (ULONG k = 0; k < 8; ++k) p[2 + k] = descriptor[k];
}

BOOL bHwReadReg(DeviceRecord* device, ULONG* pValue, ULONG index) {
  *pValue = 0;
  if (device->ulForceReadRegByEscape || (device->Ks.Info.ulFeatures & KS_FEATURE_EMU_FAMILY)) {
    if (!DriverCalls.pfnEscape) return FALSE;
    ULONG reply[kRegReplyBytes / 4] = {kRegReplyBytes};
    // A failed escape falls through to the mapped window, whereas a missing escape entry ends the
    // read above.
    if (lRegEscape(device, ESC_REG_READ, index, 0, reply, sizeof(reply)) == 0) {
      *pValue = reply[2];
      return TRUE;
    }
  }
  const RegisterAccess& regs = device->Regs;
  if (!regs.pulWindow || index >= regs.ulWindowWords) return FALSE;
  *pValue = regs.pulWindow[index];
  return TRUE;
}

ULONG ulHwReadRegValue(ULONG index, DeviceRecord* device) {
  ULONG value;
  bHwReadReg(device, &value, index);
  // A failed read gives 0, because bHwReadReg clears the value first, so it looks the same as a
  // register holding 0.
  return value;
}

void vHwWriteReg(ULONG index, ULONG value, DeviceRecord* device) {
  // Writes go by escape even when a register window is mapped, and the result is dropped.
  lRegEscape(device, ESC_REG_WRITE, index, value, nullptr, 0);
}
