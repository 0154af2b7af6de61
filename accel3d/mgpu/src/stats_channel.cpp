// The private command channel: stereo control and the statistics command list a tool writes into a
// locked "ZYNC"/"TES1" surface, and the statistics reply written into the tool's buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_device.h"
#include "eng/eng.h"
#include "mgpu/stats.h"
#include "win/status.h"

namespace {

// Takes a block from a tool, copies it, and runs it either as one stereo command or as a counted
// list of statistics commands. lSurfCmdChannel picks the path by the block's first bytes. Stereo
// commands change the device's channel state and report through a status word the tool names.
// Statistics commands start or stop captures, program counters, or append a reply to the tool's
// output buffer. A reply is sized first, checked against the remaining room, then written section
// by section, so the sizing and writing code must agree byte for byte.
constexpr BYTE kStatsMagic[8] = {'C', 'N', 'Y', 'Z', 'S', 'M', 'M', 'O'};
// Covers the last fixed word a stereo command reads, at offset 28.
constexpr ULONG kStereoHeaderBytes = 32;
// Covers the last header word of a command list, at offset 20; the first command starts right
// after it.
constexpr ULONG kStatsHeaderBytes = 24;

// Every address a block names is the tool's: it must lie whole inside the tool's memory.
bool bUserRange(ULONG_PTR address, ULONG bytes) {
  // A zero-byte range has nothing to probe, so it fails just for a null address.
  if (!address || bytes == 0) return address != 0;
  auto* p = reinterpret_cast<PVOID>(address);
  // Both probes must pass, so input that is merely read also has to lie in writable memory.
  return EngProbeUserRead(p, bytes) && EngProbeUserWrite(p, bytes);
}

// A bad address drops the write silently; the caller gets no sign of it.
void vUserWriteWord(ULONG_PTR address, ULONG value) {
  if (bUserRange(address, 4)) std::memcpy(reinterpret_cast<void*>(address), &value, 4);
}

// Does no bounds check, so callers must first know that offset + 4 lies inside the copy. The
// memcpy allows offsets that are not aligned.
ULONG ulWordAt(const std::vector<BYTE>& b, size_t offset) {
  ULONG v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// ---- stereo ----
LONG lStereoCommand(DeviceRecord* device, const std::vector<BYTE>& h) {
  const ULONG command = ulWordAt(h, 8);
  const ULONG_PTR statusAddr = ulWordAt(h, 12);
  const ULONG outSize = ulWordAt(h, 16);
  const ULONG_PTR outAddr = ulWordAt(h, 20);
  const ULONG inSize = ulWordAt(h, 24);
  const ULONG_PTR inAddr = ulWordAt(h, 28);
  PrivChannelState& c = device->Channel;
  ULONG* active = device->pSettings ? &device->pSettings->aulWord[SET_StereoWord] : nullptr;
  auto setMode = [&](ULONG mode) {
    // Without a settings block the mode is still recorded; just the setting word is skipped. Mode
    // 0 sets that word to 1 as well.
    if (active) *active = 1;
    c.ulStereoMode = mode;
  };
  // The input is copied once before it is looked at.
  BYTE input[4] = {};
  const bool haveInput = inSize == 4 && bUserRange(inAddr, 4);
  if (haveInput) std::memcpy(input, reinterpret_cast<const void*>(inAddr), 4);
  // Command 0 answers with 64 bytes and command 5 with 4. The value has no effect on commands that
  // return no data.
  const ULONG need = command == 0 ? 64 : 4;
  const bool outputFits = outSize >= need && bUserRange(outAddr, need);

  HRESULT status = S_OK;
  switch (command) {
    case 0:
      // The mode is reset before the output is considered, so it changes even when the answer does
      // not fit.
      setMode(0);
      if (outputFits) {
        // The tool's output need not be aligned.
        const ULONG answer[16] = {64, 0, 3, 11};
        std::memcpy(reinterpret_cast<void*>(outAddr), answer, sizeof(answer));
      } else {
        status = E_INVALIDARG;
      }
      break;
    case 1: setMode(0); break;
    // Command numbers and stored modes differ: command 2 stores mode 2, command 3 stores mode 1
    // and command 4 stores mode 3.
    case 2: setMode(2); break;
    case 3: setMode(1); break;
    case 4: setMode(3); break;
    case 5:
      // The size must be exactly 4 here, while outputFits alone would also accept a larger buffer.
      if (outSize == 4 && outputFits)
        std::memcpy(reinterpret_cast<void*>(outAddr), &c.ulStereoStateWord, 4);
      else
        status = D3DERR_INVALIDCALL;
      break;
    case 6: status = D3DERR_NOTAVAILABLE; break;
    case 7:
    case 8: {
      const ULONG bit = command == 7 ? 1u : 2u;
      // Just the first input byte is judged, and it must be 0 or 1. With flags 3, command 8 and
      // input 0 clear bit 2 and leave 1.
      if (!haveInput || input[0] > 1) {
        status = E_INVALIDARG;
      } else if (input[0]) {
        c.ulStereoFlags |= bit;
      } else {
        c.ulStereoFlags &= ~bit;
      }
      break;
    }
    case 9:
      if (!device->D3d.pCurrentContext) {
        status = D3DERR_DRIVERINTERNALERROR;
      } else {
        c.pStereoContext = device->D3d.pCurrentContext;
        c.ulStereoContextFlags |= 4;
      }
      break;
    case 10: c.ulStereoRequest = 1; break;
    default: status = D3DERR_INVALIDCALL; break;
  }
  vUserWriteWord(statusAddr, static_cast<ULONG>(status));
  return 0;
}

// ---- statistics reply ----
const char* const kHistoryNames[STATS_HISTORIES] = {
    "Frame Rate",          "Textures Created",    "Local Texture Memory used", "AGP Texture Memory Used",
    "Local EB Memory Used", "AGP EB Memory Used", "Textures uploaded",         "VB/IB uploaded",
    "Prims per RS change", "Prims per TS change", "Prims per VS change",       "Prims per PS change",
    "Prims per VSC change", "Prims per PSC change", "Stalls on Flip",          "Stalls on VB"};

// Gives the number of samples per history, which both the sizing and the writing of section 1024
// rely on. Zero makes that section vanish from the reply.
ULONG ulHistorySamples(const DeviceRecord* device) {
  const StatsState& s = device->Capture;
  if (!s.bOn || !s.bHistories) return 0;
  ULONG n;
  if (s.bContinuous) {
    n = std::min(s.ulSampleIndex, STATS_MAX_SAMPLES);
  } else {
    const ULONG last = std::min(s.ulFrame, s.ulEndFrame);
    // Counts whole steps since the start frame, stopping at the end frame. Start 10, end 100, step
    // 5 and current frame 50 give (50 - 10) / 5 = 8; a frame before the start gives 0.
    n = last < s.ulStartFrame ? 0 : (last - s.ulStartFrame) / s.ulStep;
  }
  return std::min(n, s.ulHistoryEntries);
}

// Refuses bits 512 and 2048 and everything from 8192 up. Bit 4096 passes but adds no section.
bool bRefusedBits(ULONG bits) { return bits >= 8192 || (bits & (512 | 2048)); }

// The summed slot records of the contexts: the device's totals and those of live contexts.
D3dStatsGroup SummedGroup(const DeviceRecord* device, ULONG group) {
  // Counts and totals add up while the maximum keeps the larger value: 3 calls with maximum 40 and
  // 2 calls with maximum 55 give 5 and 55.
  D3dStatsGroup sum = device->D3d.StatsTotals.aGroup[group];
  for (const D3dContext* c = device->D3d.pContextList; c; c = c->pNext) {
    if (!c->pStats) continue;
    const D3dStatsGroup& g = c->pStats->aGroup[group];
    sum.ulCount += g.ulCount;
    sum.ullTotal += g.ullTotal;
    sum.ulMax = std::max(sum.ulMax, g.ulMax);
  }
  return sum;
}

// Writes fields relative to a section's start through memcpy, because 8-byte values land on
// offsets such as 12. It checks no bounds; the reply's size has to be settled beforehand.
struct ReplyOut {
  BYTE* p;
  void Word(ULONG offset, ULONG v) const { std::memcpy(p + offset, &v, 4); }
  void Quad(ULONG offset, ULONGLONG v) const { std::memcpy(p + offset, &v, 8); }
  void Float(ULONG offset, float v) const { std::memcpy(p + offset, &v, 4); }
  void Double(ULONG offset, double v) const { std::memcpy(p + offset, &v, 8); }
};

// An entry fills 24 bytes, the stride the callers use between entries.
void vTimingEntry(const ReplyOut& o, ULONG at, ULONG calls, ULONGLONG total, ULONG longest) {
  o.Word(at, 0);
  o.Word(at + 4, calls);
  o.Word(at + 8, 0);
  o.Quad(at + 12, total);
  o.Word(at + 20, longest);
}

void vFrameBlock(const DeviceRecord* device, const ReplyOut& o) {
  const StatsState& s = device->Capture;
  o.Quad(12, s.ullTotalTicks);
  o.Word(20, device->ulCpuClockMhz);
  // Subtracting the smaller of the two keeps the result from wrapping: frame 25 with start 10
  // gives 15, frame 5 with start 10 gives 0.
  o.Word(28, s.ulFrame - std::min(s.ulFrame, s.ulStartFrame));
  o.Double(36, s.dAverageRate);
  o.Float(44, s.fMinRate);
  o.Word(48, s.ulMinRateFrame);
  o.Float(52, s.fMaxRate);
  o.Word(56, s.ulMaxRateFrame);
  o.Word(68, s.ulTexCreatedTotal);
  o.Word(72, s.ulTexDestroyedTotal);
  o.Word(76, s.ulMostCreated);
  o.Word(80, s.ulMostCreatedFrame);
  o.Word(84, s.ulMostDestroyed);
  o.Word(88, s.ulMostDestroyedFrame);
  o.Word(92, s.ulLargestTexBytes);
  o.Word(96, s.ulLargestTexBytesFrame);
  o.Word(108, s.ulFrontEndFrameMax);
  o.Word(112, s.ulFrontEndFrameMaxFrame);
  for (ULONG k = 0; k < 2; ++k) {
    const StatsBufferSet& b = s.aBuffers[k];
    // The two sets start at 116 and 148, and the second ends at 180, where the next field begins.
    const ULONG at = 116 + k * 32;
    o.Word(at, b.ulLargestBytes);
    o.Word(at + 4, b.ulLargestBytesFrame);
    o.Word(at + 8, b.ulMostAlive);
    o.Word(at + 16, b.ulCreated);
    o.Word(at + 20, b.ulDestroyed);
    o.Word(at + 24, b.ulLargest);
    o.Word(at + 28, b.ulSmallest);
  }
  o.Word(180, s.ulLargestMarkedBytes);
  o.Word(184, s.ulLargestLocalBytes);
  o.Word(188, s.ulLargestNonLocalBytes);
  // The reply has its own counter order: VSC comes before PS here, whereas kHistoryNames lists PS
  // first.
  const ULONG order[STATS_DRAW_COUNTERS] = {STATS_PRIMS_PER_RS,  STATS_PRIMS_PER_TS, STATS_PRIMS_PER_VS,
                                           STATS_PRIMS_PER_VSC, STATS_PRIMS_PER_PS, STATS_PRIMS_PER_PSC,
                                           STATS_STALLS_FLIP,   STATS_STALLS_VB};
  for (ULONG i = 0; i < STATS_DRAW_COUNTERS; ++i) o.Word(192 + i * 4, s.aulDraw[order[i]]);
}

// The layer's part of section 256: its size (dispatch slot 96) is asked once per reply, so the size
// checked against the tool's room is the size written.
constexpr ULONG kMaxLayerBytes = 0x10000;
using PFN_EXTRA_SIZE = ULONG(APIENTRY*)(DeviceRecord*);
using PFN_LAYER_FILL = HRESULT(APIENTRY*)(DeviceRecord*, BYTE*);

LONG lLayerBytes(DeviceRecord* device, ULONG bits, ULONG* bytes) {
  *bytes = 0;
  if (!(bits & 256)) return S_OK;
  if (auto extra = reinterpret_cast<PFN_EXTRA_SIZE>(device->Hwl.slot(96))) *bytes = extra(device);
  // The cap bounds what the layer can add to the reply size. A layer without slot 96 leaves the
  // count at 0, and its section is then just the 12-byte head.
  return *bytes <= kMaxLayerBytes ? S_OK : E_INVALIDARG;
}

// Must mirror lReplyWrite: a section changed in one has to change in the other. Bits 3 give the
// header plus 36 + 260 + 4 bytes. *size is set on success alone.
LONG lReplySize(DeviceRecord* device, ULONG bits, ULONG layerBytes, ULONG* size) {
  if (bRefusedBits(bits)) return E_INVALIDARG;
  ULONG n = STATS_REPLY_HEADER_BYTES;
  if (bits & 1) n += 36;
  if (bits & 2) n += 260;
  if (bits & 4) n += 228;
  if (bits & 8) n += 228;
  if (bits & 16) n += 12 * 36;
  if (bits & 32) n += ulPerfDescribeBytes(device);
  if (bits & 64) n += ulPerfDescribeBytes(device);
  if (bits & 128) n += ulPerfValuesBytes(device);
  if (bits & 256) n += 12 + layerBytes;
  if (bits & 1024) {
    const ULONG samples = ulHistorySamples(device);
    // With 100 samples each history takes 84 + 400 = 484 bytes.
    if (samples) n += STATS_HISTORIES * (84 + 4 * samples);
  }
  n += 4;  // the end marker
  *size = n;
  return S_OK;
}

// Expects the bits and the room to be checked already. The header is filled last, since the total
// length and section count are known just then, and *address moves past the reply so another can
// follow.
LONG lReplyWrite(DeviceRecord* device, ULONG bits, ULONG layerBytes, ULONG_PTR* address) {
  BYTE* base = reinterpret_cast<BYTE*>(*address);
  ULONG at = STATS_REPLY_HEADER_BYTES;
  ULONG sections = 0;
  // Writes a section's head and moves the cursor past the whole section before the caller fills it
  // through the returned writer. The stored length leaves out the id word: a 260-byte section
  // records 256.
  auto section = [&](ULONG id, ULONG bytes) {
    const ReplyOut o{base + at};
    o.Word(0, id);
    o.Word(4, bytes - 4);
    at += bytes;
    ++sections;
    return o;
  };
  if (bits & 1) section(1, 36);  // its 28 bytes are the tool's
  if (bits & 2) vFrameBlock(device, section(2, 260));
  if (bits & 4) {
    const ReplyOut o = section(4, 228);
    for (ULONG i = 0; i < STATS_DEVICE_TIMINGS; ++i) {
      const StatsTiming& t = device->Capture.aTiming[i];
      vTimingEntry(o, 8 + i * 24, t.ulCalls, t.ullTotal, t.ulLongest);
    }
  }
  if (bits & 8) {
    const ReplyOut o = section(8, 228);
    const ULONG entryOfGroup[STATS_CTX_SLOTS] = {0, 1, 2, 7, 8};
    // Entries without a context group must read as zero, so all are cleared before the five groups
    // go to entries 0, 1, 2, 7 and 8. Group 3 lands in entry 7, at offset 8 + 168 = 176.
    for (ULONG i = 0; i < STATS_DEVICE_TIMINGS; ++i) vTimingEntry(o, 8 + i * 24, 0, 0, 0);
    for (ULONG g = 0; g < STATS_CTX_SLOTS; ++g) {
      const D3dStatsGroup sum = SummedGroup(device, STATS_CTX_GROUP_SLOTS + g);
      vTimingEntry(o, 8 + entryOfGroup[g] * 24, sum.ulCount, sum.ullTotal, sum.ulMax);
    }
  }
  if (bits & 16) {
    for (ULONG i = 0; i < 12; ++i) {
      // Each of the twelve groups is a section of its own, so this bit raises the section count by
      // 12.
      const ReplyOut o = section(16, 36);
      const D3dStatsGroup sum = SummedGroup(device, STATS_CTX_GROUP_DRAW + i);
      o.Word(8, i);
      vTimingEntry(o, 12, sum.ulCount, sum.ullTotal, sum.ulMax);
    }
  }
  for (ULONG bit : {32u, 64u, 128u}) {
    if (!(bits & bit)) continue;
    ULONG bytes = 0;
    // These writers return how many sections they wrote and give the byte count separately; it has
    // to match what lReplySize reserved.
    sections += bit == 128 ? ulPerfValuesWrite(device, base + at, &bytes) : ulPerfDescribeWrite(device, base + at, &bytes);
    at += bytes;
  }
  if (bits & 256) {
    const ReplyOut o = section(256, 12 + layerBytes);
    o.Word(8, layerBytes);
    // Cleared first so the payload reads as zero when the layer has no slot 98. The fill routine
    // receives the section's start, not the payload's.
    std::memset(o.p + 12, 0, layerBytes);
    if (auto fill = reinterpret_cast<PFN_LAYER_FILL>(device->Hwl.slot(98))) fill(device, o.p);
  }
  if (bits & 1024) {
    // Counted again rather than passed in, so the capture state must not change between sizing and
    // writing.
    const ULONG samples = ulHistorySamples(device);
    const StatsState& s = device->Capture;
    for (ULONG h = 0; samples && h < STATS_HISTORIES; ++h) {
      // The head is written by hand because its length word covers just the fixed part, 80 bytes
      // after the id; the samples follow at offset 84.
      const ReplyOut o{base + at};
      o.Word(0, 1024);
      o.Word(4, 80);
      o.Word(8, h);
      // The name field is 64 bytes, zero-padded, and ends where the word at 76 begins.
      std::memset(o.p + 12, 0, 64);
      std::memcpy(o.p + 12, kHistoryNames[h], std::strlen(kHistoryNames[h]));
      o.Word(76, 2);
      o.Word(80, 4 * samples);
      std::memcpy(o.p + 84, s.apulHistory[h], 4 * samples);
      at += 84 + 4 * samples;
      ++sections;
    }
  }
  // The end marker counts as a section and is part of the total: bit 1 alone reports 2 sections
  // and the header plus 40 bytes.
  ReplyOut{base + at}.Word(0, STATS_CMD_END);
  at += 4;
  ++sections;
  const ReplyOut head{base};
  std::memcpy(base, kStatsMagic, 8);
  head.Word(8, at);
  head.Word(12, sections);
  head.Quad(16, 0);
  *address += at;
  return S_OK;
}

// Writes the reply when it fits in `room` bytes of the tool's memory at *address.
LONG lReplyWriteWithin(DeviceRecord* device, ULONG bits, ULONG room, ULONG_PTR* address) {
  ULONG layerBytes = 0;
  ULONG size = 0;
  if (const LONG st = lLayerBytes(device, bits, &layerBytes); st != S_OK) return st;
  if (const LONG st = lReplySize(device, bits, layerBytes, &size); st != S_OK) return st;
  // The whole reply is checked before its first byte is written, so a refused one leaves the
  // buffer and *address alone.
  if (room < size || !bUserRange(*address, size)) return E_INVALIDARG;
  return lReplyWrite(device, bits, layerBytes, address);
}

}  // namespace

LONG lStatsReplySize(DeviceRecord* device, ULONG bits, ULONG* size) {
  ULONG layerBytes = 0;
  if (const LONG st = lLayerBytes(device, bits, &layerBytes); st != S_OK) return st;
  return lReplySize(device, bits, layerBytes, size);
}

// Makes no check of the destination: the caller must provide memory for the full reply at
// *address.
LONG lStatsReplyWrite(DeviceRecord* device, ULONG bits, ULONG_PTR* address) {
  ULONG layerBytes = 0;
  ULONG size = 0;
  if (const LONG st = lLayerBytes(device, bits, &layerBytes); st != S_OK) return st;
  if (const LONG st = lReplySize(device, bits, layerBytes, &size); st != S_OK) return st;
  return lReplyWrite(device, bits, layerBytes, address);
}

namespace {

// Runs the commands in order and stops at the first failure; the effects of earlier commands stay.
LONG lStatsCommands(DeviceRecord* device, const std::vector<BYTE>& b) {
  const ULONG count = ulWordAt(b, 12);
  const ULONG capacity = ulWordAt(b, 16);
  const ULONG_PTR outStart = ulWordAt(b, 20);
  ULONG_PTR out = outStart;
  size_t at = kStatsHeaderBytes;
  for (ULONG i = 0; i < count; ++i) {
    if (at + 4 > b.size()) return E_INVALIDARG;
    const ULONG id = ulWordAt(b, at);
    // The fixed part of each command, then its length once the fixed part is known to be there.
    const size_t fixed = id == 1 ? 36 : id == 128 ? 32 : id == 256 ? 12 : id == 512 ? 16 : id == 2048 ? 12 : 4;
    if (at + fixed > b.size()) return E_INVALIDARG;
    size_t length = fixed;
    if (id == 128) length += ulWordAt(b, at + 28);
    if (id == 256) length += ulWordAt(b, at + 8);
    if (id == 512) length += ulWordAt(b, at + 12);
    if (length > b.size() - at) return E_INVALIDARG;
    switch (id) {
      case 0:
        break;
      case 1: {
        if (ulWordAt(b, at + 4) != 32) return E_INVALIDARG;
        const auto w = [&](ULONG k) { return ulWordAt(b, at + 4 * k); };
        // A zero in the third word stops the capture and anything else starts one. The remaining
        // words are passed in lStatsStart's own order.
        const LONG st = w(2) ? lStatsStart(w(4), device, w(3), w(5), w(6), w(7), w(8)) : lStatsStop(device);
        if (st != S_OK) return st;
        break;
      }
      case 128: {
        if (ulWordAt(b, at + 4) != 28) return E_INVALIDARG;
        // At most 16 bytes of counter data mean anything; the rest is passed over.
        BYTE data[16] = {};
        std::memcpy(data, b.data() + at + 32, std::min<size_t>(16, length - 32));
        const LONG st = lPerfCounterProgram(device, ulWordAt(b, at + 12), ulWordAt(b, at + 20),
                                            ulWordAt(b, at + 16), ulWordAt(b, at + 8), data);
        if (st != S_OK) return st;
        break;
      }
      case 256:
      // These are accepted but have no effect; their data is stepped over by length.
      case 512:
        break;
      case 2048: {
        // Bit 128 asks for counter values, which are prepared before the reply is sized.
        if (ulWordAt(b, at + 8) & 128) vPerfReplyPrepare(device);
        const ULONG used = static_cast<ULONG>(out - outStart);
        // Replies are laid end to end, so each gets what its predecessors left: with capacity
        // 4096, a first reply of 300 bytes leaves 3796.
        if (const LONG st = lReplyWriteWithin(device, ulWordAt(b, at + 8), capacity - used, &out); st != S_OK) {
          return st;
        }
        // Cleared once the reply is out, because a continuous capture uses this index as its
        // sample count.
        device->Capture.ulSampleIndex = 0;
        if (ulWordAt(b, at + 8) & 128) vPerfReplyDone(device);
        break;
      }
      case STATS_CMD_END:
        // The end marker is optional, but nothing may follow it within the count.
        if (i + 1 != count) return E_INVALIDARG;
        break;
      default:
        return E_INVALIDARG;
    }
    at += length;
  }
  return 0;
}

}  // namespace

LONG lSurfCmdChannel(DeviceRecord* device, const void* block, ULONG blockBytes) {
  if (!device || !block || blockBytes < 8) return E_INVALIDARG;
  const auto addr = reinterpret_cast<ULONG_PTR>(block);
  if (!bUserRange(addr, blockBytes)) return E_INVALIDARG;
  // The block is the tool's memory: one copy, then only the copy is read.
  std::vector<BYTE> copy(static_cast<const BYTE*>(block), static_cast<const BYTE*>(block) + blockBytes);
  // With stereo support off, the block is judged as a statistics block instead.
  if (ulWordAt(copy, 0) == STEREO_MAGIC && ulSettingOf(device, SET_StereoSupport)) {
    if (copy.size() < kStereoHeaderBytes) return E_INVALIDARG;
    return lStereoCommand(device, copy);
  }
  if (copy.size() < kStatsHeaderBytes || std::memcmp(copy.data(), kStatsMagic, 8) != 0) return E_INVALIDARG;
  return lStatsCommands(device, copy);
}
