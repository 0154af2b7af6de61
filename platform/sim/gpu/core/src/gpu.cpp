/*
 * Interprets GPU command buffers in software: it splits a stream of dwords into packets and
 * applies each one to a model register file and model memory. Execute and ExecuteAt start a run.
 * Run walks the packets and hands type-0 ones to WriteRegister and type-3 ones to Packet3, which
 * may re-enter Run through Nested. Register contents, index type, instance count and shadow areas
 * persist from one buffer to the next, so a packet's effect depends on those before it. Failures
 * go through Fail, which records a fault and returns false, and the false travels back up to Run,
 * which decides whether to go on.
 */
#include "sim/gpu/gpu.h"

#include <cstdio>
#include <cstring>

#include "gpu_buffer.h"
#include "packet_table.h"

namespace sim::gpu {
namespace {

constexpr ULONG kFiller = 0x80000000;
constexpr ULONG kPrimitiveTypeRegister = 0x2256;
constexpr ULONG kIndexOffsetRegister = 0xA102;
constexpr ULONG kCountEvent = 21;
// Bit 63 marks a count as written, which leaves the lower 63 bits for the count itself.
constexpr ULONGLONG kCountWritten = 1ull << 63;
// Levels allowed below the outermost buffer, which itself runs at depth 0.
constexpr int kMaxNesting = 4;
// Bounds the stored fault records only; the fault counter goes on past it.
constexpr size_t kFaultsKept = 256;

// Events the layers and the blit library write without an address: flushes, cache actions (38 the
// blend flush, 44 family 6's depth-cache flush before its idle wait), and the pipeline-stat,
// counter-sample and engine-sync kinds of the query, statistics and multi-GPU writers.
constexpr ULONG kAddresslessEvents[] = {16, 20, 22, 23, 24, 26, 27, 38, 42, 43, 44};
constexpr ULONG kCopyRegisterToMemory = 2;
constexpr ULONG kCpDmaOpcode = 0x41;
constexpr ULONG kDmaCommandRegister6 = 0x2182;

// Registers outside the config and context banks that command buffers write or wait on: the display
// heads' flip registers (scan-out address, flip control, master-update mode, line window), their
// status registers (update status, vertical blank, line counter, window status), and the perf
// counters' select words of blocks outside the banks.
struct ApertureRow {
  ULONG family;
  ULONG reg;
  bool scanning;  // a status: reads alternate between all bits clear and all bits set, as a scanning head's do
  bool counter = false;  // a perf counter's select or value word: reads answer 0, as a counter that has not counted
};
// A row with neither flag set accepts writes, but reading it is a fault unless the read hook
// answers. Rows match on family and register together, so a register known to one family stays
// unknown to the other.
constexpr ApertureRow kAperture[] = {
    {8, 0x1A04, false}, {8, 0x1D04, false}, {8, 0x1A07, false}, {8, 0x1D07, false}, {8, 0x1A12, false},
    {8, 0x1D12, false}, {8, 0x1BBE, false}, {8, 0x1EBE, false}, {8, 0x1AC2, false}, {8, 0x1A11, true},
    {8, 0x1D11, true},  {8, 0x1BA3, true},  {8, 0x1EA3, true},  {8, 0x1BA4, true},  {8, 0x1EA4, true},
    {8, 0x1AEE, true},
    // The perf counters' words outside the register banks that the layers' statistics write or
    // copy: the memory-channel select and values, the DMA engine's and the other blocks' selects.
    {8, 0x800, false, true},  {8, 0x340E, false, true}, {8, 0x156A, false, true}, {8, 0xA77, false, true},
    {8, 0x3B0, false, true},
    {6, 0x1844, false}, {6, 0x1A44, false}, {6, 0x1A45, false}, {6, 0x1845, false}, {6, 0x1852, false},
    {6, 0x1A52, false}, {6, 0x1839, false}, {6, 0x1A39, false}, {6, 0x194E, false}, {6, 0x1851, true},
    {6, 0x1A51, true},  {6, 0x1827, true},  {6, 0x1A27, true},  {6, 0x1828, true},  {6, 0x1A28, true},
    {6, 0x194F, true},
    {6, 0x0, false, true},    {6, 0x1, false, true},    {6, 0x800, false, true},  {6, 0x3B2, false, true},
    {6, 0xA1F, false, true},  {6, 0xA77, false, true},  {6, 0xF89, false, true},  {6, 0xA19, false, true},
    {6, 0xA1A, false, true},  {6, 0xA79, false, true},  {6, 0xA7A, false, true},
};

// Returns a pointer into the static table, or null when the family has no such row.
const ApertureRow* FindAperture(ULONG family, ULONG reg) {
  for (const ApertureRow& r : kAperture)
    if (r.family == family && r.reg == reg) return &r;
  return nullptr;
}

// Builds a 40-bit address from two packet words. The mask drops low bits that are not part of the
// address, and bits 8 and up of the high word are ignored, since packets keep other fields there.
// Low 0x12345677 with high 0x1FF gives 0xFF12345674.
ULONGLONG Address40(ULONG low, ULONG high, ULONG lowMask = ~3u) {
  return (low & lowMask) | ULONGLONG{high & 0xFF} << 32;
}

std::string Hex(ULONGLONG v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llX", static_cast<unsigned long long>(v));
  return t;
}

}  // namespace

// The names go into the fault text that Fail builds; a value outside the enumerators falls through
// to "?".
const char* FaultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::unknownPacket: return "unknown packet";
    case FaultKind::unknownOpcode: return "unknown opcode";
    case FaultKind::unknownRegister: return "unknown register";
    case FaultKind::badPacket: return "malformed packet";
    case FaultKind::truncated: return "truncated packet";
    case FaultKind::outOfRange: return "access outside GPU memory";
    case FaultKind::endlessWait: return "endless wait";
    case FaultKind::stepBudget: return "step budget spent";
    case FaultKind::nesting: return "indirect buffers nested too deep";
    case FaultKind::draw: return "draw the model cannot execute";
  }
  return "?";
}

Gpu::Gpu(ULONG family) : registers_(family) {}

// Replaces the register file with a fresh one for the family. The cached snapshot must go too, or
// the next recorded draw would carry the old family's registers. Index type, instance count and
// shadow areas are left as they are.
void Gpu::SetFamily(ULONG family) {
  registers_ = RegisterFile(family);
  earlyUnit_[0] = earlyUnit_[1] = 0;
  snapshot_.reset();
}

// Sets how much each backend's total grows per count event and restarts the totals at zero. Bit k
// of unwritten marks backend k as one whose results are not written to memory; backends from 32 on
// cannot be marked.
void Gpu::SetOcclusionCounts(std::vector<ULONGLONG> perBackend, ULONG unwritten) {
  occlusion_ = std::move(perBackend);
  occlusionTotals_.assign(occlusion_.size(), 0);
  unwritten_ = unwritten;
}

// Credits all the samples to the first backend whose result is written, so that they show up once
// in the sum over the backends. With unwritten_ = 1 they go to backend 1. If there is no such
// backend, they are dropped.
void Gpu::CountPassedSamples(ULONGLONG samples) {
  for (size_t k = 0; k < occlusionTotals_.size(); ++k)
    if (!(k < 32 && (unwritten_ & (1u << k)))) {
      occlusionTotals_[k] += samples;
      return;
    }
}

// Returns false in all cases, so callers can write "return Fail(...)". The fault is counted before
// the storage limit is checked, which keeps the count exact once records are no longer kept.
bool Gpu::Fail(Buffer& b, FaultKind kind, std::string what, ULONG reg, ULONGLONG address) {
  ++counts_.faults;
  if (faults_.size() >= kFaultsKept) return false;
  Fault f;
  f.kind = kind;
  f.buffer = b.name;
  f.offset = static_cast<ULONG>(b.at);
  // An empty buffer, as FlushResults and ExecuteAt pass, has no word at b.at, so the header reads
  // as 0.
  f.header = b.at < b.n ? b.w[b.at] : 0;
  f.opcode = (f.header >> 30) == 3 ? (f.header >> 8) & 0xFF : 0;
  f.reg = reg;
  f.address = address;
  char head[160];
  // A long name, as nested buffers can build up, is cut to fit head; f.buffer holds the name
  // separately and the message is appended after the cut.
  std::snprintf(head, sizeof head, "%s, dword 0x%X (header 0x%08lX): %s: ", b.name.c_str(), f.offset,
                static_cast<unsigned long>(f.header), FaultKindName(kind));
  f.text = head + what;
  faults_.push_back(std::move(f));
  return false;
}

// Runs words straight from the caller's array, which must stay valid during the call. A null
// pointer counts as an empty buffer and succeeds. The step budget starts afresh here.
bool Gpu::Execute(const ULONG* words, size_t count, const std::string& name) {
  ++counts_.buffers;
  steps_ = 0;
  blockedAt_ = kNotBlocked;
  Buffer b{words, words ? count : 0, name};
  return Run(b);
}

// Copies the buffer out of GPU memory before running it, so packets that write over its memory do
// not change the words being executed.
bool Gpu::ExecuteAt(ULONGLONG address, ULONG dwords, const std::string& name) {
  ++counts_.buffers;
  steps_ = 0;
  std::vector<ULONG> words(dwords);
  Buffer outer{nullptr, 0, name};
  if (dwords && !memory_.Read(address, words.data(), dwords * 4))
    return Fail(outer, FaultKind::outOfRange, "buffer of " + std::to_string(dwords) + " dwords at " + Hex(address) +
                                                  " lies outside GPU memory", 0, address);
  Buffer b{words.data(), words.size(), name};
  return Run(b);
}

// Walks one buffer and returns true only if no packet in it failed. A failed packet ends the walk
// when stopOnFault_ is set; otherwise the next packet still runs. Faults that leave no next packet
// to trust, such as a truncated payload or a skip past the end, end the walk either way.
bool Gpu::Run(Buffer& b) {
  bool clean = true;
  for (size_t at = 0; at < b.n;) {
    b.at = at;
    b.skip = 0;
    // Nested buffers share steps_, so the budget covers the whole tree of buffers and also ends
    // chains that would otherwise run very long.
    if (++steps_ > budget_) return Fail(b, FaultKind::stepBudget, std::to_string(budget_) + " packets run");
    ++counts_.packets;
    const ULONG h = b.w[at];
    const ULONG type = h >> 30;
    // The filler has no payload, so the walk moves on by a single dword.
    if (type == 2) {
      if (h != kFiller) {
        clean = Fail(b, FaultKind::unknownPacket, "type-2 word other than the filler");
        if (stopOnFault_) return false;
      }
      ++at;
      continue;
    }
    if (type == 1) return Fail(b, FaultKind::unknownPacket, "type-1 packet");
    // The 14-bit count field holds the payload length less one. Header 0xC0026900 is type 3,
    // opcode 0x69, with count field 2: three payload dwords, four in all.
    const ULONG n = ((h >> 16) & 0x3FFF) + 1;
    // Comparing with what is left, rather than adding n to at, cannot wrap, because at < b.n holds
    // here.
    if (n > b.n - at - 1)
      return Fail(b, FaultKind::truncated, std::to_string(n) + " payload dwords, " + std::to_string(b.n - at - 1) + " left");
    const ULONG* p = b.w + at + 1;
    bool ok = true;
    if (type == 0) {
      // A type-0 packet writes consecutive registers from the one in the header's low 16 bits and
      // stops at the first that fails.
      for (ULONG i = 0; i < n && ok; ++i) ok = WriteRegister(b, (h & 0xFFFF) + i, p[i]);
    } else {
      ok = Packet3(b, h, p, n);
    }
    if (!ok) {
      // A blocked wait is not a fault, but later packets must not run before it is met, so the
      // walk ends whatever stopOnFault_ says.
      if (blockedAt_ != kNotBlocked) return false;
      clean = false;
      if (stopOnFault_) return false;
    }
    at += 1 + n;
    // The skip counts dwords after the predicating packet and may reach exactly to the end of the
    // buffer, but not beyond.
    if (b.skip) {
      if (b.skip > b.n - at) return Fail(b, FaultKind::truncated, "predication covers " + std::to_string(b.skip) +
                                                                        " dwords past the end of the buffer");
      counts_.skippedDwords += b.skip;
      at += b.skip;
    }
  }
  return clean;
}

// Tries the register banks first, then the write hook, then the aperture table. A table register
// that the hook does not take is accepted and its value dropped.
bool Gpu::WriteRegister(Buffer& b, ULONG absolute, ULONG value) {
  Bank bank;
  ULONG index;
  if (registers_.Locate(absolute, bank, index)) return WriteBank(b, bank, index, value);
  ++counts_.registerWrites;
  if (apertureWrite_ && apertureWrite_(absolute, value)) return true;
  if (FindAperture(registers_.Family(), absolute)) return true;
  return Fail(b, FaultKind::unknownRegister, "type-0 write of register " + Hex(absolute), absolute);
}

bool Gpu::WriteBank(Buffer& b, Bank bank, ULONG index, ULONG value) {
  // A config-register packet also reaches the aperture words that lie past the config bank.
  const BankLayout& l = registers_.Layout(bank);
  if (bank == Bank::config && index >= l.entries && FindAperture(registers_.Family(), l.first + index)) {
    ++counts_.registerWrites;
    if (apertureWrite_) apertureWrite_(l.first + index, value);
    return true;
  }
  // The value is stored before RegisterDma is called, so the register file already holds the new
  // command by then. While moving_ is set, the write only stores.
  if (!StoreBank(b, bank, index, value)) return false;
  // The family-6 copy registers: writing the command starts the transfer the registers describe.
  const bool command = bank == Bank::config && registers_.Family() == 6 &&
                       registers_.Layout(bank).first + index == kDmaCommandRegister6;
  return !command || moving_ || RegisterDma(b);
}

// Sets a register and, when shadowing is on for its bank, mirrors the value to memory. On a failed
// mirror write the register keeps its new value.
bool Gpu::StoreBank(Buffer& b, Bank bank, ULONG index, ULONG value) {
  const BankLayout& l = registers_.Layout(bank);
  if (!registers_.Set(bank, index, value))
    return Fail(b, FaultKind::unknownRegister,
                std::string(l.name) + " " + Hex(l.first + index) + " outside the register file", l.first + index);
  ++counts_.registerWrites;
  // Recorded draws share one snapshot of the registers; any change drops it so that the next draw
  // takes a new copy. Earlier records hold their own reference to the old one.
  snapshot_.reset();
  const int kind = l.shadowKind;
  // Mirroring needs a bank with a shadow kind, that kind's bit in the context-control word, and an
  // area named by an earlier LOAD. With the area at 0x10000, index 5 goes to 0x10014.
  if (kind < 0 || !(shadowWord_ & (1u << kind)) || !shadowNamed_[kind]) return true;
  const ULONGLONG at = shadowArea_[kind] + 4ull * index;
  if (!memory_.Write(at, &value, 4))
    return Fail(b, FaultKind::outOfRange, std::string("shadow copy of ") + l.name + " " + Hex(l.first + index) +
                                              " at " + Hex(at), l.first + index, at);
  ++counts_.shadowWrites;
  counts_.bytesWritten += 4;
  return true;
}

bool Gpu::ReadRegister(Buffer& b, ULONG reg, ULONG& value) {
  Bank bank;
  ULONG index;
  if (registers_.Locate(reg, bank, index)) {
    value = registers_.Get(bank, index);
    return true;
  }
  if (apertureRead_ && apertureRead_(reg, value)) return true;
  // One counter serves the scanning registers together, so two successive reads give opposite
  // values. A wait for a status bit to be set or to be clear is thus met within two polls.
  if (const ApertureRow* r = FindAperture(registers_.Family(), reg); r && r->scanning) {
    value = (++scanReads_ & 1) ? ~0u : 0;
    return true;
  } else if (r && r->counter) {
    value = 0;
    return true;
  }
  return Fail(b, FaultKind::unknownRegister, "read of register " + Hex(reg), reg);
}

// The payload is an area address followed by pairs of register offset and count. The area is
// remembered even if no pair follows, because StoreBank mirrors later writes to it.
bool Gpu::Load(Buffer& b, Bank bank, const ULONG* p, ULONG n) {
  if (n % 2) return Fail(b, FaultKind::badPacket, "LOAD payload of odd length");
  const BankLayout& l = registers_.Layout(bank);
  const ULONGLONG area = Address40(p[0], p[1]);
  if (l.shadowKind >= 0) {
    shadowArea_[l.shadowKind] = area;
    shadowNamed_[l.shadowKind] = true;
  }
  for (ULONG i = 2; i < n; i += 2) {
    const ULONG offset = p[i], count = p[i + 1];
    if (!count) continue;
    // Subtracting keeps the check from overflowing. With 0x400 entries, offset 0x3FF and count 2
    // fail because 2 > 1.
    if (offset >= l.entries || count > l.entries - offset)
      return Fail(b, FaultKind::unknownRegister, std::string("load of ") + l.name + "s " + Hex(l.first + offset) +
                                                     " to " + Hex(l.first + offset + count - 1) + " outside the register file",
                  l.first + offset);
    std::vector<ULONG> words(count);
    const ULONGLONG from = area + 4ull * offset;
    if (!memory_.Read(from, words.data(), count * 4))
      return Fail(b, FaultKind::outOfRange, "load of " + std::to_string(count) + " dwords at " + Hex(from), 0, from);
    counts_.bytesRead += count * 4ull;
    // Sets the registers directly, not through StoreBank, since the values have just come from the
    // area that StoreBank would mirror them to. Pairs loaded before a failing one stay loaded.
    for (ULONG k = 0; k < count; ++k) registers_.Set(bank, offset + k, words[k]);
    counts_.registerLoads += count;
    snapshot_.reset();
  }
  return true;
}

// Polls memory or a register up to waitPolls_ times. The mask applies to the value read and not to
// the reference, so a reference with bits outside the mask is never met.
bool Gpu::Wait(Buffer& b, const ULONG* p) {
  ++counts_.waits;
  const ULONG function = p[0] & 7;
  const bool memory = p[0] & 0x10;
  // Both compare codes the writers name "equal"; the model knows no other.
  if (function != 3 && function != 5)
    return Fail(b, FaultKind::badPacket, "wait with compare function " + std::to_string(function));
  const ULONGLONG address = memory ? Address40(p[1], p[2]) : p[1];
  const ULONG reference = p[3], mask = p[4];
  for (ULONG poll = 0; poll < waitPolls_; ++poll) {
    ULONG value = 0;
    if (memory) {
      if (!memory_.Read32(address, value))
        return Fail(b, FaultKind::outOfRange, "wait on memory at " + Hex(address), 0, address);
      counts_.bytesRead += 4;
    } else if (!ReadRegister(b, static_cast<ULONG>(address), value)) {
      return false;
    }
    if ((value & mask) == reference) return true;
  }
  // Blocking reports the wait's offset in blockedAt_ without recording a fault. That one offset
  // can only name a place in the outermost buffer, so the same wait in a nested buffer becomes an
  // endless-wait fault.
  if (blockOnWait_ && memory && depth_ == 0) {
    blockedAt_ = b.at;
    return false;
  }
  return Fail(b, FaultKind::endlessWait,
              std::string(memory ? "memory at " : "register ") + Hex(address) + " never held " + Hex(reference) +
                  " under mask " + Hex(mask),
              memory ? 0 : static_cast<ULONG>(address), memory ? address : 0);
}

// Writes an event's result, or queues it while delay_ is set. The bytes are copied into the queue
// because callers pass the address of locals. A queued write reports success now; its address is
// checked only in FlushResults.
bool Gpu::Result(Buffer& b, ULONGLONG address, const void* data, ULONG bytes) {
  if (delay_) {
    const BYTE* d = static_cast<const BYTE*>(data);
    pending_.push_back({address, std::vector<BYTE>(d, d + bytes)});
    return true;
  }
  if (!memory_.Write(address, data, bytes))
    return Fail(b, FaultKind::outOfRange, "result write of " + std::to_string(bytes) + " bytes at " + Hex(address), 0,
                address);
  counts_.bytesWritten += bytes;
  ++counts_.resultWrites;
  return true;
}

void Gpu::FlushResults() {
  const bool delayed = delay_;
  // Result must write rather than queue here: appending to pending_ while the loop walks it would
  // invalidate the iteration. The earlier setting is restored at the end.
  delay_ = false;
  Buffer b{nullptr, 0, "delayed result writes"};
  for (const Pending& w : pending_) Result(b, w.address, w.bytes.data(), static_cast<ULONG>(w.bytes.size()));
  pending_.clear();
  delay_ = delayed;
}

// Runs a copy of the indirect buffer one level deeper. The inner run's faults are recorded there,
// and its false result makes the calling packet fail as well.
bool Gpu::Nested(Buffer& b, ULONGLONG address, ULONG dwords) {
  if (depth_ >= kMaxNesting) return Fail(b, FaultKind::nesting, "indirect buffer at " + Hex(address));
  std::vector<ULONG> words(dwords);
  if (dwords && !memory_.Read(address, words.data(), dwords * 4))
    return Fail(b, FaultKind::outOfRange,
                "indirect buffer of " + std::to_string(dwords) + " dwords at " + Hex(address), 0, address);
  ++counts_.indirectBuffers;
  Buffer inner{words.data(), words.size(), "indirect " + Hex(address) + " of " + b.name};
  ++depth_;
  const bool ok = Run(inner);
  --depth_;
  return ok;
}

// Gathers the draw's state from the registers and earlier packets, runs the handler and records
// the draw. The handler runs even when the record limit is reached, and a draw it rejects is still
// recorded. Without a handler the draw counts as run.
bool Gpu::Draw(Buffer& b, ULONG header, const ULONG* p, ULONG n) {
  DrawRecord d;
  d.opcode = (header >> 8) & 0xFF;
  d.primitiveType = registers_.Reg(kPrimitiveTypeRegister);
  d.indexType = indexType_;
  d.instances = instances_;
  d.baseVertex = registers_.Reg(kIndexOffsetRegister);
  d.predicated = header & 1;
  d.buffer = b.name;
  d.offset = static_cast<ULONG>(b.at);
  // Opcode 0x2B carries an index address ahead of count and initiator; the other draws start with
  // the count, and 0x2E keeps its indices in the rest of the payload.
  if (d.opcode == 0x2B) {
    d.indexAddress = p[0] | ULONGLONG{p[1]} << 32;
    d.count = p[2], d.initiator = p[3];
  } else {
    d.count = p[0], d.initiator = p[1];
    if (d.opcode == 0x2E) d.immediate.assign(p + 2, p + n);
  }
  ++counts_.draws;
  std::string why;
  const bool ran = !drawHandler_ || drawHandler_(d, registers_, why);
  if (draws_.size() < recordLimit_) {
    // Copying the register file only when no snapshot is cached lets successive draws with no
    // register change between them share one copy.
    if (!snapshot_) snapshot_ = std::make_shared<const RegisterFile>(registers_);
    d.state = snapshot_;
    draws_.push_back(std::move(d));
  }
  return ran || Fail(b, FaultKind::draw, why);
}

bool Gpu::Packet3(Buffer& b, ULONG h, const ULONG* p, ULONG n) {
  const ULONG opcode = (h >> 8) & 0xFF;
  const PacketRow* row = FindPacket(registers_.Family(), opcode);
  if (!row)
    return Fail(b, FaultKind::unknownOpcode,
                "opcode " + Hex(opcode) + " is not a family-" + std::to_string(registers_.Family()) + " packet");
  ++opcodes_[opcode];
  // The cases below index p without checks of their own, so a row's minPayload must cover the
  // highest word its case reads.
  if (n < row->minPayload || n > row->maxPayload)
    return Fail(b, FaultKind::badPacket, std::string(row->name) + " with " + std::to_string(n) + " payload dwords");
  switch (row->op) {
    case Op::nop:
      return true;
    case Op::condExec: {
      const ULONGLONG at = Address40(p[0], p[1]);
      ULONG value = 0;
      if (!memory_.Read32(at, value)) return Fail(b, FaultKind::outOfRange, "condition at " + Hex(at), 0, at);
      counts_.bytesRead += 4;
      // A zero condition skips the number of dwords in the low 14 bits of p[2]; any other value
      // lets them run.
      if (!value) b.skip = p[2] & 0x3FFF;
      return true;
    }
    case Op::predExec:
      // The top byte is a mask of GPUs that run the following dwords, and the low 24 bits count
      // them. With 0x02000010, GPU 1 runs the next 16 dwords and GPU 0 skips them.
      if (!((p[0] >> 24) & (1u << gpuIndex_))) b.skip = p[0] & 0xFFFFFF;
      return true;
    case Op::contextControl:
      loadWord_ = p[0], shadowWord_ = p[1];
      return true;
    case Op::indexType:
      indexType_ = p[0] & 3;
      return true;
    case Op::numInstances:
      instances_ = p[0];
      return true;
    case Op::drawImmediate: {
      // Indices take two bytes when the index type is 0 and four otherwise, so the index-type
      // packet has to come first. Five 16-bit indices need 10 bytes and fit in three dwords; the
      // 64-bit product keeps a huge count from wrapping.
      const ULONGLONG bytes = ULONGLONG{p[0]} * (indexType_ ? 4 : 2);
      if (bytes > 4ull * (n - 2))
        return Fail(b, FaultKind::badPacket, std::to_string(p[0]) + " immediate indices in " +
                                                 std::to_string(n - 2) + " dwords");
      return Draw(b, h, p, n);
    }
    case Op::drawIndex:
    case Op::drawAuto:
      return Draw(b, h, p, n);
    case Op::indirectBuffer:
      return Nested(b, p[0] | ULONGLONG{p[1]} << 32, p[2] & 0xFFFFF);
    case Op::indirectCall:
      return Nested(b, Address40(p[0], p[1]), p[2]);
    case Op::waitRegMem:
      return Wait(b, p);
    case Op::copyDword: {
      // The statistics sample: control 2 copies a register's value to a 64-bit memory address.
      if (p[0] != kCopyRegisterToMemory) return Fail(b, FaultKind::badPacket, "COPY_DW control " + std::to_string(p[0]));
      ULONG value = 0;
      if (!ReadRegister(b, p[1], value)) return false;
      // Takes all 32 bits of the high word, unlike Address40, which keeps eight.
      const ULONGLONG at = (p[3] & ~3u) | ULONGLONG{p[4]} << 32;
      if (!memory_.Write(at, &value, 4))
        return Fail(b, FaultKind::outOfRange, "copy of register " + Hex(p[1]) + " to " + Hex(at), p[1], at);
      counts_.bytesWritten += 4;
      return true;
    }
    case Op::memWrite: {
      const ULONGLONG at = Address40(p[0], p[1]);
      if (!memory_.Write(at, p + 2, (n - 2) * 4))
        return Fail(b, FaultKind::outOfRange, "memory write of " + std::to_string(n - 2) + " dwords at " + Hex(at), 0, at);
      counts_.bytesWritten += (n - 2) * 4ull;
      return true;
    }
    case Op::cpDma:
      // The copy is recorded before it runs, so one that fails is on record too. The limit stops
      // the recording, not the copying.
      if (copies_.size() < recordLimit_) copies_.push_back({std::vector<ULONG>(p, p + n), b.name, static_cast<ULONG>(b.at)});
      ++counts_.copies;
      return opcode == kCpDmaOpcode ? CpDma(b, p) : RectPacket(b, opcode, p);
    case Op::surfaceSync:
      ++counts_.syncs;
      return true;
    case Op::eventWrite: {
      ++counts_.events;
      const ULONG type = p[0] & 0x3F;
      if (type == kCountEvent) {
        if (n != 3) return Fail(b, FaultKind::badPacket, "count event without its address");
        const ULONGLONG base = Address40(p[1], p[2], ~7u);
        // Each backend owns a 16-byte slot and gets 8 bytes in it; an event aimed 8 bytes higher
        // fills the other half. The total is written before it grows: with a count of 5 and no
        // other samples, two events write 0 and then 5, a difference of 5. An unwritten backend's
        // slot stays untouched while its total still advances.
        for (size_t k = 0; k < occlusion_.size(); ++k) {
          const ULONGLONG v = occlusionTotals_[k] | kCountWritten;
          if (!(k < 32 && (unwritten_ & (1u << k))) && !Result(b, base + 16 * k, &v, 8)) return false;
          occlusionTotals_[k] += occlusion_[k];
        }
        return true;
      }
      for (ULONG known : kAddresslessEvents)
        if (type == known) return n == 1 || Fail(b, FaultKind::badPacket, "address with event " + std::to_string(type));
      return Fail(b, FaultKind::badPacket, "event type " + std::to_string(type));
    }
    case Op::eventWriteEop: {
      ++counts_.events;
      const ULONGLONG at = Address40(p[1], p[2]);
      // The top three bits of p[2] select the data, and Address40 keeps them out of the address:
      // 0x40000012 means select 2 and high address byte 0x12.
      switch (p[2] >> 29) {
        case 0: return true;
        case 1: return Result(b, at, &p[3], 4);
        case 2: return Result(b, at, &p[3], 8);
        case 3: {
          // The stamp is taken and advanced when the packet runs, so a delayed write still carries
          // its value from this point.
          const ULONGLONG stamp = stamp_;
          stamp_ += stampStep_;
          return Result(b, at, &stamp, 8);
        }
        default: return Fail(b, FaultKind::badPacket, "end-of-pipe data select " + std::to_string(p[2] >> 29));
      }
    }
    case Op::load:
      return Load(b, row->bank, p, n);
    case Op::set:
      // p[0] is the first index in the bank and the values follow. Those written before a failing
      // one stay in place.
      for (ULONG i = 1; i < n; ++i)
        if (!WriteBank(b, row->bank, p[0] + i - 1, p[i])) return false;
      return true;
    case Op::scratchBase:
      // Equals the word with its low nine bits cleared, times 256, so the base is a multiple of
      // 128 KB: 0x12345 gives 0x1220000.
      scratchBase_ = ULONGLONG{p[0] >> 9} << 17;
      return true;
    case Op::contextRegAlt:
      return WriteBank(b, Bank::context, p[0], p[1]);
  }
  return Fail(b, FaultKind::unknownOpcode, "opcode " + Hex(opcode));
}

}  // namespace sim::gpu
