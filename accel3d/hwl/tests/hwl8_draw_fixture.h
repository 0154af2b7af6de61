// The family-8 draw fixture: a context with its state block on the simulated board, an index buffer
// and vertex streams in host memory the tests fill, and the draw packets read back in order from
// every buffer the draw submitted and the one it is writing.
#pragma once
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_buffer.h"
#include "hwl8/draw.h"
#include "hwl8_shader_fixture.h"
#include "hwl_draw_support.h"
#include "sim/packets.h"

namespace hwl8test {

using hwltest::DrawSeen;
using hwltest::HostBuf;

class Hwl8Draws : public Hwl8Shaders, protected hwltest::DrawReader {
 protected:
  void SetUp() override {
    Hwl8Shaders::SetUp();
    MakeContext();
    CmdBuf* cb = ctx->pCmdBuf;
    if (!cb->pulCur) vCmdBufBegin(cb, FALSE);
    StartReading(&processor, cb);
  }
  void SetSetting(ULONG word, ULONG value) { device->pSettings->aulWord[word] = value; }
  void BindIndices(HostBuf& b, ULONG s, const std::vector<ULONG>& values, ULONG offset = 0) {
    hwltest::BindIndices(ctx.get(), b, s, values, offset);
  }
};

}  // namespace hwl8test
