// Draw-test support for both layers: buffer records over host memory, and the draw packets read back
// in order from every buffer a draw submitted and the one it is writing.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmdbuf.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/draw_common.h"
#include "hwl/packets.h"
#include "hwl_model_buffers.h"
#include "sim/command_processor.h"
#include "sim/packets.h"

// The front end's release of the context's own buffers (the line ring of edge-flag draws among them).
void vCtxFreeScratch(D3dContext* context);

namespace hwltest {

// One draw packet with the preamble values in force when it was written.
struct DrawSeen {
  ULONG type = 0, indexType = 0, instances = 0;
  ULONG opcode = 0;
  std::vector<ULONG> payload;
};

// A buffer record over host memory (caller memory: locks hand back the pointer).
struct HostBuf {
  explicit HostBuf(ULONG bytes, ULONG gpuBase) : bytes(bytes / 4 + 1) {
    rec.ulPlacement = BUF_PLACEMENT_USER;
    rec.pvCpu = this->bytes.data();
    rec.ulSize = rec.ulAllocSize = rec.ulFreeBytes = bytes;
    rec.ulGpuBase = gpuBase;
    rec.Alloc.hKmm = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x4400 + (gpuBase >> 20)));
    PlaceHostMemory(gpuBase, data(), bytes);
  }
  ~HostBuf() { RemoveHostMemory(rec.ulGpuBase, data()); }
  HostBuf(const HostBuf&) = delete;
  HostBuf& operator=(const HostBuf&) = delete;
  BYTE* data() { return reinterpret_cast<BYTE*>(bytes.data()); }
  std::vector<ULONG> bytes;
  BufRecord rec{};
};

// Stream 0 for the edge-flag draws: vertices of two dwords (i, 100 + i) from dword offset 4, the
// upper half of the buffer free.
// Binds `record` as the only stream in use, stream 0 (stride and offset in dwords).
inline void BindStream0(D3dContext* ctx, BufRecord* record, ULONG stride, ULONG offset = 0) {
  D3dStreamRecord& s = ctx->aStreams[0];
  s.pBuffer = record;
  s.ulStride = stride;
  s.ulOffset = offset;
  s.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
  ctx->ulStreamsUsed = 1;
  ctx->ulStreamMask = 1;
}

inline void BindEdgeFlagStream0(D3dContext* ctx, HostBuf& vb) {
  for (ULONG i = 0; i < 64; ++i) vb.bytes[4 + 2 * i] = i, vb.bytes[4 + 2 * i + 1] = 100 + i;
  vb.rec.ulFreeBytes = 0x800;
  vb.rec.Alloc.pvDriver = vb.data();
  BindStream0(ctx, &vb.rec, 2, 4);
}

// Makes the record one of the driver's own rings in video memory, whose free tail it may hand out.
inline void MakeDriverRing(HostBuf& b) {
  b.rec.ulFlags = BUF_FLAG_INTERNAL;
  b.rec.ulPlacement = PLACEMENT_LOCAL;
  b.rec.Alloc.pvDriver = b.data();
}

// The bytes an emitted stream descriptor names (address word, size - 1 word), read through the
// record whose GPU range holds them; empty when the address lies outside it.
inline std::vector<ULONG> NamedBytes(const BufRecord* holder, ULONG address, ULONG sizeMinusOne) {
  if (!holder || address < holder->ulGpuBase || address - holder->ulGpuBase + sizeMinusOne + 1 > holder->ulAllocSize)
    return {};
  const auto* at = static_cast<const BYTE*>(holder->pvCpu) + (address - holder->ulGpuBase);
  std::vector<ULONG> out((sizeMinusOne + 1) / 4);
  std::memcpy(out.data(), at, out.size() * 4);
  return out;
}

  // Binds an index buffer of `s`-byte indices holding `values`, from byte offset `offset`.
inline void BindIndices(D3dContext* ctx, HostBuf& b, ULONG s, const std::vector<ULONG>& values, ULONG offset = 0) {
  for (size_t i = 0; i < values.size(); ++i) {
    BYTE* at = b.data() + offset + i * s;
    if (s == 2) {
      const USHORT v = static_cast<USHORT>(values[i]);
      std::memcpy(at, &v, 2);
    } else {
      std::memcpy(at, &values[i], 4);
    }
  }
  ctx->Index.pBuffer = &b.rec;
  ctx->Index.ulStride = s;
  ctx->Index.ulOffset = offset;
}

class DrawReader {
 protected:
  static constexpr ULONG kPrimTypeReg = 0x256;
  void StartReading(sim::CommandProcessor* processor, CmdBuf* cb) {
    processor_ = processor;
    cb_ = cb;
    submitted = processor->Consumed().size();
    from = cb->pulCur;
    startOffset = from ? static_cast<size_t>(from - cb->Desc.pulStorage) : 0;
  }
  // Every packet written since SetUp (or the last call), across submissions.
  std::vector<sim::Packet3> Packets() {
    std::vector<ULONG> words;
    const auto& consumed = processor_->Consumed();
    CmdBuf* cb = cb_;
    if (consumed.size() > submitted) {
      for (size_t k = submitted; k < consumed.size(); ++k) {
        const std::vector<ULONG>& w = consumed[k].dwords;
        // The first buffer is read from where the test began.
        size_t skip = k == submitted ? startOffset : 0;
        words.insert(words.end(), w.begin() + std::min(skip, w.size()), w.end());
      }
      if (cb->pulCur) words.insert(words.end(), cb->Desc.pulStorage, cb->pulCur);
    } else if (cb->pulCur) {
      words.insert(words.end(), from, static_cast<const ULONG*>(cb->pulCur));
    }
    submitted = consumed.size();
    from = cb->pulCur;
    startOffset = cb->pulCur ? static_cast<size_t>(cb->pulCur - cb->Desc.pulStorage) : 0;
    sim::DecodedStream d = sim::DecodePackets(words.data(), words.size());
    EXPECT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    return d.packets;
  }
  // The draw packets, each with the primitive type, index type and instance count written before it.
  std::vector<DrawSeen> Draws() { return DrawsOf(Packets()); }
  static std::vector<DrawSeen> DrawsOf(const std::vector<sim::Packet3>& all) {
    std::vector<DrawSeen> out;
    DrawSeen cur;
    for (const sim::Packet3& p : all) {
      if (p.opcode == PKT3_SET_CONFIG_REG && p.payload.size() == 2 && p.payload[0] == kPrimTypeReg)
        cur.type = p.payload[1];
      else if (p.opcode == 0x2A) cur.indexType = p.payload[0];
      else if (p.opcode == 0x2F) cur.instances = p.payload[0];
      else if (p.opcode == 0x2B || p.opcode == 0x2D || p.opcode == 0x2E) {
        cur.opcode = p.opcode;
        cur.payload = p.payload;
        out.push_back(cur);
      }
    }
    return out;
  }
  sim::CommandProcessor* processor_ = nullptr;
  CmdBuf* cb_ = nullptr;
  size_t submitted = 0;
  size_t startOffset = 0;
  const ULONG* from = nullptr;
};

// The splitting property of a buffer-index draw: the pieces start where the previous piece's
// primitives ended, each within the limit, and together draw every primitive once.
inline void ExpectPiecesCover(const std::vector<DrawSeen>& d, ULONG kind, ULONG prims, ULONG limit, ULONG base,
                              ULONG indexSize) {
  ULONG drawn = 0;
  for (const DrawSeen& p : d) {
    const ULONG startIndex = (p.payload[0] - base) / indexSize;
    EXPECT_EQ(startIndex, drawn * kHwlPrimIndexStep[kind]) << "kind " << kind << " limit " << limit;
    const ULONG n = (p.payload[2] - kHwlPrimFirstIndexCount[kind]) / kHwlPrimIndexStep[kind] + 1;
    EXPECT_EQ(ulHwlIndexCount(kind, n), p.payload[2]);
    EXPECT_LE(n, limit);
    EXPECT_GT(n, 0u);
    drawn += n;
  }
  EXPECT_EQ(drawn, prims) << "kind " << kind << " limit " << limit;
}

}  // namespace hwltest
