/*
 * Consumes packets from a ring in memory whose base, size and pointers are held in the register
 * aperture. A write to the write pointer register leads to Run, which walks from the read pointer
 * to the write pointer: type 0 packets become register writes, and type 3 packets other than NOPs
 * run on the GPU model. Run then publishes the new read pointer in its register and, if enabled,
 * in memory. A malformed packet or pointer sets error_, which ends all further reading. Stalls
 * hold the ring back without losing what is queued.
 */
#include "sim/ring_processor.h"

#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr ULONG kResetBit = 0x80000000;
constexpr ULONG kNoReadPointerWriteBack = 1u << 27;
constexpr ULONG kFiller = 0x80000000;

std::string describe(const char* what, ULONG offset, ULONG header) {
  char text[96];
  std::snprintf(text, sizeof text, "%s at dword 0x%X (header 0x%08X)", what, offset, header);
  return text;
}

}  // namespace

RingProcessor::RingProcessor(RegisterAperture& registers, Translate translate)
    : registers_(registers), translate_(std::move(translate)) {
  model_.SetStopOnFault(false);
  if (translate_) model_.Memory().AddSource("ring memory", translate_);
}

// The aperture must hold the new value before this call, because Run and OpcodeAhead read the
// pointers from registers_ and not from the value passed.
void RingProcessor::Written(ULONG address, ULONG value) {
  // The chip programs the board's copy unit through the aperture as well.
  if (address % 4 == 0) model_.WriteCopyRegister(address / 4, value, "register aperture");
  switch (address) {
    case kRingReadPointerSetRegister:
      registers_.Set(kRingReadPointerRegister, value);
      break;
    case kRingWritePointerRegister:
      // While the ring is held in reset the write pointer only follows the read pointer.
      if (stalled_ && untilOpcode_ && OpcodeAhead()) {
        stalled_ = false;
        untilOpcode_ = 0;
      }
      if (!stalled_ && !(registers_.Get(kRingControlRegister) & kResetBit)) Run();
      break;
    default:
      break;
  }
}

// Clearing untilOpcode_ makes this a plain stall that no packet ends; releasing it consumes at
// once whatever was queued meanwhile.
void RingProcessor::Stall(bool on) {
  stalled_ = on;
  untilOpcode_ = 0;
  if (!on) Run();
}

void RingProcessor::StallUntilOpcode(ULONG opcode) {
  stalled_ = true;
  untilOpcode_ = opcode;
}

bool RingProcessor::OpcodeAhead() {
  ULONG field = registers_.Get(kRingControlRegister) & 0x3F;
  // The largest field, 26, gives 2^27 dwords or 2^29 bytes, so the byte count passed to translate_
  // still fits a ULONG.
  if (field > 26) return false;
  ULONG sizeDwords = 1u << (field + 1);
  auto* ring = static_cast<const volatile ULONG*>(
      translate_ ? translate_(ULONGLONG{registers_.Get(kRingBaseRegister)} << 8, sizeDwords * 4) : nullptr);
  if (!ring) return false;
  ULONG wp = registers_.Get(kRingWritePointerRegister) % sizeDwords;
  // Both pointers are reduced to the ring size first, so the index is sure to meet wp and end the
  // loop.
  for (ULONG i = registers_.Get(kRingReadPointerRegister) % sizeDwords; i != wp; i = (i + 1) % sizeDwords)
    if ((ring[i] >> 30) == 3 && ((ring[i] >> 8) & 0xFF) == untilOpcode_) return true;
  return false;
}

bool RingProcessor::Store(ULONGLONG gpuAddress, const ULONG* words, ULONG count) {
  void* at = translate_ ? translate_(gpuAddress, count * 4) : nullptr;
  if (!at) return false;
  std::memcpy(at, words, count * 4);
  return true;
}

void RingProcessor::WriteRegister(ULONG address, ULONG value) {
  registers_.Set(address, value);
  if (address % 4 == 0) model_.WriteCopyRegister(address / 4, value, "ring register write");
  if (address < kScratchRegister0 || address >= kScratchRegister0 + 32) return;
  ULONG index = (address - kScratchRegister0) / 4;
  ULONG base = registers_.Get(kScratchAddressRegister);
  // The base register holds the address shifted right by 8, so its low byte is free for the
  // offset: base 0x2000 and scratch 4 (offset 0x10) give 0x200010.
  if (base && (registers_.Get(kScratchMaskRegister) & 1u << index))
    Store(ULONGLONG{base} << 8 | (address - kScratchRegister0), &value, 1);
}

// Only records the buffer, since the model runs it afterwards. It needs three payload dwords,
// which Run checks, and pending scissor values go to the first buffer after they were written.
void RingProcessor::Execute(const std::vector<ULONG>& payload) {
  ExecutedBuffer b;
  b.gpuAddress = payload[0] | ULONGLONG{payload[1]} << 32;
  b.dwords = payload[2] & 0xFFFFF;
  b.scissored = scissorPending_;
  if (scissorPending_) {
    b.topLeft = scissor_[0];
    b.bottomRight = scissor_[1];
  }
  scissorPending_ = false;
  if (b.dwords) {
    if (auto* words = static_cast<const ULONG*>(translate_ ? translate_(b.gpuAddress, b.dwords * 4) : nullptr)) {
      b.readable = true;
      b.firstWord = words[0];
    }
  }
  executed_.push_back(b);
}

void RingProcessor::Run() {
  if (stalled_ || !error_.empty()) return;
  ULONG field = registers_.Get(kRingControlRegister) & 0x3F;
  if (field > 26) return;
  ULONG sizeDwords = 1u << (field + 1);
  ULONGLONG baseGpu = ULONGLONG{registers_.Get(kRingBaseRegister)} << 8;
  auto* ring = static_cast<const volatile ULONG*>(translate_ ? translate_(baseGpu, sizeDwords * 4) : nullptr);
  if (!ring) return;
  ULONG wp = registers_.Get(kRingWritePointerRegister);
  ULONG rp = registers_.Get(kRingReadPointerRegister);
  if (wp >= sizeDwords || rp >= sizeDwords) {
    error_ = describe("pointer outside the ring", rp, wp);
    return;
  }
  // Dwords from rp up to wp, going round the end.
  auto ahead = [&](ULONG from) { return (wp + sizeDwords - from) % sizeDwords; };
  while (rp != wp) {
    RingPacket p;
    p.offset = rp;
    p.header = ring[rp];
    p.type = p.header >> 30;
    ULONG count = 0;  // dwords after the header
    if (p.type == 0 || p.type == 3) count = ((p.header >> 16) & 0x3FFF) + 1;
    else if (p.type != 2 || p.header != kFiller) {
      error_ = describe("unknown packet", rp, p.header);
      break;
    }
    // ahead() counts the header too, so count must be smaller. With the header 0xC0031000 at dword
    // 1 and wp at 4, count is 4 but ahead is 3, and rp stays on that header.
    if (count >= ahead(rp)) {
      error_ = describe("packet runs past the write pointer", rp, p.header);
      break;
    }
    // A packet can wrap past the end of the ring, so its words are gathered into one contiguous
    // copy before use.
    std::vector<ULONG> words(count);
    for (ULONG i = 0; i < count; ++i) words[i] = ring[(rp + 1 + i) % sizeDwords];
    p.dwords = count + 1;
    if (p.type == 0) {
      p.registerAddress = (p.header & 0xFFFF) * 4;
      for (ULONG i = 0; i < count; ++i) {
        WriteRegister(p.registerAddress + 4 * i, words[i]);
        ULONG r = p.registerAddress + 4 * i;
        // The scissor registers lie beyond the aperture the CPU sees: the processor keeps them.
        if (r == kScissorTopLeftRegister) scissor_[0] = words[i];
        if (r == kScissorBottomRightRegister) scissor_[1] = words[i];
        if (r == kScissorTopLeftRegister || r == kScissorBottomRightRegister) scissorPending_ = true;
      }
      p.values = std::move(words);
    } else if (p.type == 3 && ((p.header >> 8) & 0xFF) != kOpcodeNop) {
      std::vector<ULONG> whole{p.header};
      whole.insert(whole.end(), words.begin(), words.end());
      DecodedStream decoded = DecodePackets(whole);
      if (decoded.status == DecodeStatus::ok && decoded.packets.size() == 1) p.command = decoded.packets[0];
      // The decoder was handed this packet alone, so its place in the ring has to be filled in
      // here.
      p.command.offset = rp;
      if (p.command.opcode == kOpcodeIndirectBuffer && p.command.payload.size() >= 3) Execute(p.command.payload);
      char name[40];
      std::snprintf(name, sizeof name, "ring dword 0x%X", rp);
      model_.Execute(whole.data(), whole.size(), name);
    }
    rp = (rp + p.dwords) % sizeDwords;
    consumedDwords_ += p.dwords;
    consumed_.push_back(std::move(p));
  }
  // Reached after a bad packet as well, so the register then shows where reading stopped.
  registers_.Set(kRingReadPointerRegister, rp);
  ULONG control = registers_.Get(kRingControlRegister);
  ULONG low = registers_.Get(kRingReadPointerAddressLow);
  if (!(control & kNoReadPointerWriteBack) && low)
    Store((low & ~3u) | ULONGLONG{registers_.Get(kRingReadPointerAddressHigh)} << 32, &rp, 1);
}

}  // namespace sim
