// A created family-6 context on the slots fixture, with a reader of the packets written since a mark:
// register writes, constant uploads and every packet with its opcode.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "hwl/dispatch.h"
#include "hwl/packets.h"
#include "hwl6/context_state.h"
#include "hwl6/hwl6.h"
#include "hwl6_slots_fixture.h"

namespace hwl6test {

using Write = std::pair<ULONG, ULONG>;  // (context register, value)
struct Packet {
  ULONG op;
  std::vector<ULONG> body;
};
struct Upload {
  ULONG offset;
  std::vector<ULONG> words;
};

class Hwl6State : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ASSERT_EQ(dHwl6ContextCreate(ctx.get()), S_OK);
    s = pHwl6Block(ctx.get());
    ASSERT_NE(s, nullptr);
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    s->ulGroupDirty = 0;
    vHwlEmitCtxReg(ctx->pCmdBuf, 1023, 0);  // begins the buffer, so later writes follow the mark
    Mark();
  }
  void TearDown() override {
    dHwl6ContextDestroy(ctx.get());
    Hwl6Slots::TearDown();
  }
  void Mark() {
    CmdBuf* cb = ctx->pCmdBuf;
    from = cb->pulCur ? cb->pulCur : cb->Desc.pulStorage;
    submits = device->CmdBufs.ulSubmitCount;
    writes.clear();
    uploads.clear();
  }
  // Reads the packets written since the mark into `writes` and `uploads`.
  void Read() {
    CmdBuf* cb = ctx->pCmdBuf;
    writes.clear();
    uploads.clear();
    packets.clear();
    // A fresh buffer was begun: what went before is gone, read the new one from its start.
    if (!from || from > cb->pulCur || submits != device->CmdBufs.ulSubmitCount) from = cb->Desc.pulStorage;
    submits = device->CmdBufs.ulSubmitCount;
    for (const ULONG* p = from; p && p < cb->pulCur;) {
      ASSERT_EQ(p[0] >> 30, 3u) << "only type-3 packets expected";
      const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1, op = (p[0] >> 8) & 0xFF;
      if (op == PKT3_SET_CONTEXT_REG)
        for (ULONG k = 1; k < n; ++k) writes.push_back({p[1] + k - 1, p[1 + k]});
      if (op == PKT3_SET_ALU_CONST) uploads.push_back({p[1], std::vector<ULONG>(p + 2, p + 1 + n)});
      packets.push_back({op, std::vector<ULONG>(p + 1, p + 1 + n)});
      p += n + 1;
    }
    from = cb->pulCur;
  }
  std::vector<ULONG> Regs() const {
    std::vector<ULONG> r;
    for (const Write& w : writes) r.push_back(w.first);
    return r;
  }
  std::map<ULONG, ULONG> Last() const {
    std::map<ULONG, ULONG> m;
    for (const Write& w : writes) m[w.first] = w.second;
    return m;
  }
  bool Wrote(ULONG reg) const { return Last().count(reg) != 0; }
  void Pass(ULONG dirty) {
    s->ulGroupDirty = dirty;
    vHwl6EmitTargetGroups(s, ctx.get());
    Read();
  }
  // A surface with a GPU address and an allocation handle.
  std::unique_ptr<Surf> Target(ULONGLONG address, ULONG handle, ULONG caps = DDSCAPS_3DDEVICE) {
    auto t = std::make_unique<Surf>(64, 64, caps);
    t->s()->ullSurfGpuAddr = address;
    t->s()->Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
    t->w()->ulColorInfo = 0x1111;
    t->w()->ulColorInfo2 = 0x2222;
    return t;
  }
  std::unique_ptr<D3dContext> ctx;
  Hwl6ContextState* s = nullptr;
  ULONG* from = nullptr;
  ULONG submits = 0;
  std::vector<Write> writes;
  std::vector<Upload> uploads;
  std::vector<Packet> packets;  // every packet read: opcode and body
};

}  // namespace hwl6test
