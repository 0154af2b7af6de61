/*
 * Drives the ring queues of a chip's IDCT, AVP, Vidblk and DRMDMA engines and builds the set that
 * suits each chip line. Initialize sets up the base queue and then a small fence block; SetEnabled
 * programs the ring registers from memory that must already be allocated. Submissions reach the
 * ring as indirect-buffer and fence packets, and progress comes back through the fence block, or
 * through registers where write-back is off or the block is out of the engine's reach. Disabling a
 * queue first waits for its issued fences and its idle bit, then stops the engine.
 */
#include "cmmqs_queue_classes.h"

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_mm_buffer.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"

namespace {

// Null without a device; the IDCT and AVP constructors then leave their size and location fields
// as the base set them.
const CmmqsSettings* settingsOf(CmmqsDevice* device) { return device ? &device->settings : nullptr; }

// Serves both as the terminator of a location list and as the "nothing allocated" result of
// AllocFenceBlock.
constexpr ULONG kEnd = CMMQS_POOL_NONE;

ULONG low(ULONGLONG v) { return static_cast<ULONG>(v); }
ULONG high(ULONGLONG v) { return static_cast<ULONG>(v >> 32); }

// Gives 0 when the buffer, its block or its heap is missing, so a packet can still be written for
// a null buffer.
ULONGLONG bufferGpu(const CmmqsMultimediaBuffer* b) {
  return b && b->memory.block && b->memory.heap ? ullCmmqsBlockGpuAddress(b->memory.block, b->memory.heap) : 0;
}

// Rounds down: 1024 gives 10, 1500 also gives 10, and both 0 and 1 give 0.
ULONG log2Of(ULONG v) {
  ULONG n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

// --- Shared engine side -----------------------------------------------------------------

template <typename Base>
CmmqsChip* CmmqsEngineSide<Base>::Chip() const {
  // The engine of the list the queue belongs to wins; the device's chip serves a queue that is not
  // in a list yet.
  if (this->list && this->list->engine) return this->list->engine;
  return this->device ? this->device->chip : nullptr;
}

template <typename Base>
ULONG CmmqsEngineSide<Base>::Read(ULONG address) const {
  // Without a chip, reads yield 0 and writes are dropped, so an idle test that waits for a set bit
  // cannot pass on such a read.
  CmmqsChip* chip = Chip();
  return chip ? ulCmmqsChipReadRegister(chip, address) : 0;
}

template <typename Base>
void CmmqsEngineSide<Base>::Write(ULONG address, ULONG value) {
  if (CmmqsChip* chip = Chip()) vCmmqsChipWriteRegister(chip, address, value);
}

template <typename Base>
bool CmmqsEngineSide<Base>::SettingFlag(ULONG bit) const {
  // A queue without a device reports every flag as clear, which for the CMMQS_WB_..._OFF flags
  // means write-back counts as on.
  return this->device && (this->device->settings.flags & bit);
}

template <typename Base>
bool CmmqsEngineSide<Base>::Lost() const {
  CmmqsChip* chip = Chip();
  return chip && chip->ring && (chip->ring->deviceState & CMMQS_RING_LOST);
}

// Tries the codes in order up to kEnd and returns the one that worked, or kEnd if none did.
// Callers compare the result with CMMQS_POOL_PAGEABLE to learn whether the engine can write the
// block itself.
template <typename Base>
ULONG CmmqsEngineSide<Base>::AllocFenceBlock(const ULONG* codes, ULONG bytes) {
  // Any earlier block goes first, so a repeated call does not leak it; after a failure the queue
  // is left with no block at all.
  ReleaseFenceBlock();
  fenceBytes = bytes;
  CmmqsMemoryManager* manager = this->device ? this->device->memoryManager : nullptr;
  if (!manager) return kEnd;
  auto place = [&](ULONG code) {
    // Only these four codes are checked for availability; any other code goes straight to the
    // allocation.
    bool checked = code == 0 || code == 3 || code == 5 || code == 6;
    if (checked && !bCmmqsPoolAvailable(manager, code)) return false;
    // The mask has one location bit plus a direction: code 3 gives 1 << 3 = 8 with the bottom-up
    // flag, while the frame buffer is filled from the top down.
    ULONG mask = (1u << code) | (code == CMMQS_POOL_FRAME_BUFFER ? CMMQS_PLACE_TOP_DOWN : CMMQS_PLACE_BOTTOM_UP);
    CmmqsMemHandle h{};
    pCmmqsPoolAllocByMask(manager, mask, bytes, CmmqsAlignment{64, 0}, nullptr, &h, false);
    if (!h.block) return false;
    if (!h.heap->cpuAddress) {  // the fences could not be read
      vCmmqsHeapFreeBlock(&h);
      return false;
    }
    // Ownership of the block passes to the queue here, and ReleaseFenceBlock gives it back. The
    // CPU and GPU addresses are two views of the same memory and must change together.
    fenceBlock = h;
    fenceCpu = reinterpret_cast<ULONG*>(pCmmqsBlockCpuAddress(h.heap, h.block));
    fenceGpu = ullCmmqsBlockGpuAddress(h.block, h.heap);
    return true;
  };
  for (ULONG i = 0; codes[i] != kEnd; ++i)
    if (place(codes[i])) return codes[i];
  // No listed location the CPU can read: the frame buffer keeps the fences instead.
  return place(CMMQS_POOL_FRAME_BUFFER) ? CMMQS_POOL_FRAME_BUFFER : kEnd;
}

template <typename Base>
void CmmqsEngineSide<Base>::ReleaseFenceBlock() {
  // Handle and both addresses are reset along with the free, so a second call does nothing.
  if (fenceBlock.block) vCmmqsHeapFreeBlock(&fenceBlock);
  fenceBlock = CmmqsMemHandle{};
  fenceCpu = nullptr;
  fenceGpu = 0;
}

// Waits in two stages: until the retired timestamp reaches the last issued one, then until the
// engine's own test in done passes. The result is true only if both waits succeed.
template <typename Base>
bool CmmqsEngineSide<Base>::WaitIdle(bool (*done)(CmmqsEngineSide* queue)) {
  struct Context {
    CmmqsEngineSide* queue;
    bool (*done)(CmmqsEngineSide*);
  } context{this, done};
  auto fenced = [](void* c) {
    auto* q = static_cast<Context*>(c)->queue;
    // GetRetiredTimestamp is called again on each poll because in register mode that call is what
    // copies the register into the fence word.
    return *q->GetRetiredTimestamp() >= q->GetTimestampRecord()->issued;
  };
  auto idle = [](void* c) {
    auto* x = static_cast<Context*>(c);
    return x->done(x->queue);
  };
  ULONG hangs = 0;
  bool ok = bCmmqsWaitUntil(Chip(), fenced, &context, &hangs);
  // The idle wait stands left of && so that it runs even when the fence wait failed; swapping the
  // operands would skip it. Both waits share one hang counter.
  return bCmmqsWaitUntil(Chip(), idle, &context, &hangs) && ok;
}

// The member templates are defined in this source file, so other sources can link only against the
// bases instantiated here. A new base class needs its own line.
template class CmmqsEngineSide<CmmqsQueue>;
template class CmmqsEngineSide<CmmqsVidblkQueue>;
template class CmmqsEngineSide<CmmqsDrmdmaQueue>;

// --- IDCT ----------------------------------------------------------------------------------

CmmqsIdctQueue::CmmqsIdctQueue(CmmqsDevice* owner, bool second) : CmmqsEngineSide(CMMQS_QUEUE_IDCT) {
  device = owner;
  secondClass = second;
  if (const CmmqsSettings* s = settingsOf(owner)) {
    ringSize = s->QSidctBufferSizeBytes;
    ringLocation = s->QSidctBufferLocation;
    ibSize = s->QSidctIBBufferSizeBytes;
    ibLocation = s->QSidctIndirectBufferLocation;
  }
  lengthAlignment = 32;
  ringAlignment = 64;
  ibMode = 1;
  // Must equal the dwords WriteFence emits: one register and value pair here, two pairs for AVP,
  // seven for the second-line Vidblk class.
  fenceSize = 2;
}

bool CmmqsIdctQueue::Initialize(CmmqsEngineQueueList* owner) {
  if (!CmmqsQueue::Initialize(owner)) return false;
  static const ULONG kOff[] = {CMMQS_POOL_PAGEABLE, kEnd};
  // Tried from left to right, with pageable memory last because landing there forces fences
  // through the register.
  static const ULONG kOn[] = {6, 3, 0, 5, CMMQS_POOL_PAGEABLE, kEnd};
  ULONG where = AllocFenceBlock(SettingFlag(CMMQS_WB_IDCT_FENCE_OFF) ? kOff : kOn, 8);
  if (where == kEnd) return false;
  if (where == CMMQS_POOL_PAGEABLE) idctFlags |= 2;
  return true;
}

// The two classes report idle with opposite polarity: the second class is idle when bit 30 of
// 0x0E50 is clear, the other when bit 31 of 0xE020 is set.
void CmmqsIdctQueue::Kick() {
  if (secondClass)
    WaitIdle([](CmmqsEngineSide* q) { return !(static_cast<CmmqsIdctQueue*>(q)->Read(0x0E50) & (1u << 30)); });
  else
    WaitIdle([](CmmqsEngineSide* q) { return (static_cast<CmmqsIdctQueue*>(q)->Read(0xE020) & 0x80000000u) != 0; });
}

void CmmqsIdctQueue::Stop() {
  Write(0xF260, 1);
  active = 0;
}

ULONG CmmqsIdctQueue::GetReadIndex() { return Read(0xF210); }
void CmmqsIdctQueue::SetWriteIndex(ULONG index) { Write(0xF214, index); }

// A fence block in driver memory (flag 2) is out of the engine's reach: its fences go through
// the register as with the write-back off.
bool CmmqsIdctQueue::FenceThroughRegister() const { return SettingFlag(CMMQS_WB_IDCT_FENCE_OFF) || (idctFlags & 2); }

const LONGLONG* CmmqsIdctQueue::GetRetiredTimestamp() {
  // Refreshes the fence word from the register so that callers read one place in either mode. Once
  // the device is lost the register is left alone and the last stored value stands.
  if (FenceThroughRegister() && !Lost()) FenceWords64() = Read(0xE010);
  return &FenceWords64();
}

void CmmqsIdctQueue::FillRing(ULONG* from, ULONG dwords) {
  // Fillers are pairs of a header and a zero, counted from the start pointer, so the range should
  // begin on a pair boundary and have an even length.
  for (ULONG i = 0; i < dwords; ++i) from[i] = i % 2 ? 0 : CMMQS_IDCT_FILLER;
}

void CmmqsIdctQueue::WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) {
  at = Pair(at, 0x8000F24C, low(bufferGpu(buffer)));
  // The length is in dwords here, whereas the AVP packet takes bytes; a null buffer gives address
  // 0 and length 0.
  Pair(at, 0x8000F250, buffer ? buffer->dwordCount : 0);
}

ULONG* CmmqsIdctQueue::WriteFence(ULONG* at, LONGLONG timestamp) {
  // Bit 31 marks the register in the packet header: 0x8000E010 targets 0xE010, the register
  // GetRetiredTimestamp reads in that mode.
  return Pair(at, FenceThroughRegister() ? 0x8000E010 : 0x8000F2D0, low(timestamp));
}

void CmmqsIdctQueue::SetEnabled(ULONG on) {
  if (!on) {
    // The wait has to come before Stop, since work still in the ring could not finish once the
    // engine is stopped.
    Kick();
    Stop();
    return;
  }
  const ULONG ringAddress = low(ullCmmqsBlockGpuAddress(ring.memory.block, ring.memory.heap));
  Write(0xF260, 1);
  Write(0xF204, ringAddress);
  ClearFence();
  // The field holds log2 of the ring size in dwords, less one: 1024 dwords gives 10 - 1 = 9. The
  // ring size should be a power of two, because log2Of rounds down.
  const ULONG sizeCode = (log2Of(RingDwords()) - 1) & 0x3F;
  // Bit 28 is carried over from the register's present value; the other bits are set anew.
  const ULONG control = (Read(0xF208) & 0x10000000) | 0x08000000 | sizeCode;
  // The read index is zeroed between a control write with bit 31 set and one without it, so these
  // three writes belong together in this order.
  Write(0xF208, control | 0x80000000);
  Write(0xF210, 0);
  Write(0xF208, control);
  // The software indices restart at zero together with the hardware ones; if they differed, free
  // space would be counted wrongly.
  ring.writeIndex = 0;
  ring.freeDwords = RingDwords();
  Write(0xF214, 0);
  Write(0xF200, 0x80000000);
  Write(0xF2B8, 32);
  Write(0xF2B4, 32);
  Write(0xF2B0, 0);
  Write(0xF2C0, 0);
  Write(0xF2D8, 0);
  // Must agree with WriteFence and GetRetiredTimestamp, which choose the same path through
  // FenceThroughRegister.
  if (FenceThroughRegister()) {
    Write(0xE010, 0);
    ClearFence();
  } else {
    Write(0xF2CC, low(fenceGpu));
    Write(0xF2D0, 0);
  }
  Write(0xF2A8, 0);
  Write(0xF218, 0);
  Write(0xF21C, 0);
  Write(0xF244, 0);
}

// --- AVP -----------------------------------------------------------------------------------

CmmqsAvpQueue::CmmqsAvpQueue(CmmqsDevice* owner) : CmmqsEngineSide(CMMQS_QUEUE_AVP) {
  device = owner;
  if (const CmmqsSettings* s = settingsOf(owner)) {
    ringSize = s->QSAVPRingBufferSizeBytes;
    ringLocation = s->QSAVPRingBufferLocation;
    ibSize = s->QSAVPIBBufferSizeBytes;
    ibLocation = s->QSAVPIndirectBufferLocation;
  }
  ringAlignment = 64;
  ibMode = 1;
  fenceSize = 4;
}

bool CmmqsAvpQueue::Initialize(CmmqsEngineQueueList* owner) {
  if (!CmmqsQueue::Initialize(owner)) return false;
  static const ULONG kOff[] = {CMMQS_POOL_PAGEABLE, kEnd};
  static const ULONG kOn[] = {6, 3, 0, 5, CMMQS_POOL_PAGEABLE, kEnd};
  // One block holds both the fence at offset 0 and the read pointer at offset 64, so memory the
  // engine can write is needed unless both write-backs are off.
  const bool bothOff = SettingFlag(CMMQS_WB_AVP_RPTR_OFF) && SettingFlag(CMMQS_WB_AVP_FENCE_OFF);
  ULONG where = AllocFenceBlock(bothOff ? kOff : kOn, 128);
  if (where == kEnd) return false;
  // In pageable memory neither value can be written back, so 0x400 sends the read pointer and
  // 0x800 the fence through registers.
  if (where == CMMQS_POOL_PAGEABLE) avpFlags |= 0x400 | 0x800;
  return true;
}

// A host-path flush and a read of the ring's first word push the engine's view up to date.
void CmmqsAvpQueue::NoOp() {
  if (!active) return;
  if (CmmqsChip* chip = Chip()) ulCmmqsChipCall(chip, kChipFlushHostPath);
  if (ring.cpu) readBack = ring.cpu[0];
}

void CmmqsAvpQueue::Kick() {
  WaitIdle([](CmmqsEngineSide* q) { return !(static_cast<CmmqsAvpQueue*>(q)->Read(0xE634) & 0x80000000u); });
}

void CmmqsAvpQueue::Stop() {
  Write(0xE630, 0x10000);
  active = 0;
}

ULONG CmmqsAvpQueue::GetReadIndex() {
  // The engine counts bytes and the queue counts dwords: 0x400 becomes index 256. Word 16 is byte
  // offset 64, the address SetEnabled programs into 0xF094.
  return ReadPointerThroughRegister() ? Read(0xF080) / 4 : FenceWords()[16] / 4;
}

void CmmqsAvpQueue::SetWriteIndex(ULONG index) { Write(0xF084, index * 4); }

const LONGLONG* CmmqsAvpQueue::GetRetiredTimestamp() {
  if (avpFlags & 0x800) FenceWords64() = Read(0xE640);
  return &FenceWords64();
}

void CmmqsAvpQueue::FillRing(ULONG* from, ULONG dwords) {
  for (ULONG i = 0; i < dwords; ++i) from[i] = i % 2 ? 0 : CMMQS_AVP_FILLER;
}

// Flag 0x400 (a fence block in driver memory) reads the read pointer from its register.
bool CmmqsAvpQueue::ReadPointerThroughRegister() const { return SettingFlag(CMMQS_WB_AVP_RPTR_OFF) || (avpFlags & 0x400); }

bool CmmqsAvpQueue::BeginSubmit() { return !absent && active; }

void CmmqsAvpQueue::WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) {
  at = Pair(at, 0x8000F098, low(bufferGpu(buffer)));
  // This engine takes the length in bytes, so 256 dwords are written as 1024.
  Pair(at, 0x8000F09C, buffer ? buffer->dwordCount * 4 : 0);
}

ULONG* CmmqsAvpQueue::WriteFence(ULONG* at, LONGLONG timestamp) {
  // Both branches write two pairs, which keeps the packet at the four dwords reserved by
  // fenceSize. The first branch targets 0xE640, the register GetRetiredTimestamp reads under the
  // same flag.
  if (avpFlags & 0x800) {
    at = Pair(at, 0x8000E640, low(timestamp));
    return Pair(at, 0x8000E638, 0xAAAAAAAA);
  }
  at = Pair(at, 0x8000F0B8, low(fenceGpu));
  return Pair(at, 0x8000F0BC, low(timestamp));
}

void CmmqsAvpQueue::SetEnabled(ULONG on) {
  if (!on) {
    Kick();
    Stop();
    return;
  }
  Write(0xF088, low(ullCmmqsBlockGpuAddress(ring.memory.block, ring.memory.heap)));
  ULONG code = 0;
  ulCmmqsNormalizeRingSize(RingDwords() * 4, &code);
  ring.writeIndex = 0;
  ring.freeDwords = RingDwords();
  // Either the register mode bit is set or the write-back address is programmed, and GetReadIndex
  // makes the same choice.
  if (ReadPointerThroughRegister()) code |= 0x1000000;
  else Write(0xF094, low(fenceGpu) + 64);
  ClearFence();
  if (avpFlags & 0x800) Write(0xE640, 0);
  else Write(0xF0BC, 0);
  const ULONG zeros[] = {0xF0A0, 0xF0AC, 0xF0EC, 0xF0F0, 0xF104, 0xF0F4};
  Write(0xF0C4, 0);
  Write(0xF0A8, 32);
  Write(0xF0A4, 32);
  for (ULONG r : zeros) Write(r, 0);
  // Bits 16 and 28 stay set while both ring pointers are zeroed and are cleared by the last write,
  // so the pointers must be reset between the two.
  Write(0xF090, code | 0x10010000);
  Write(0xF084, 0);
  Write(0xF080, 0);
  Write(0xF090, code & ~((1u << 16) | (1u << 28)));
}

// --- Vidblk --------------------------------------------------------------------------------

CmmqsVidblkChipQueue::CmmqsVidblkChipQueue(CmmqsDevice* owner, bool second) : CmmqsEngineSide(owner) {
  secondLine = second;
  ibMode = 1;
  if (second) fenceSize = 14;
}

// The second-line class tries its configured location alone.
void CmmqsVidblkChipQueue::GetIbLocations(ULONG* codes) {
  CmmqsQueue::GetIbLocations(codes);
  // Writing the terminator into the second entry cuts the list down to its first code.
  if (secondLine) codes[1] = CMMQS_POOL_NONE;
}

void CmmqsVidblkChipQueue::GetRingLocations(ULONG* codes) {
  CmmqsQueue::GetRingLocations(codes);
  if (secondLine) codes[1] = CMMQS_POOL_NONE;
}

bool CmmqsVidblkChipQueue::Initialize(CmmqsEngineQueueList* owner) {
  if (!CmmqsQueue::Initialize(owner)) return false;
  static const ULONG kLocal[] = {CMMQS_POOL_FRAME_BUFFER, kEnd};
  // A missing fence block is not fatal for this queue: flag 0x100 makes the read index come from
  // its register instead.
  if (AllocFenceBlock(kLocal, 128) == kEnd) vidblkFlags |= 0x100 | 0x200;
  return true;
}

void CmmqsVidblkChipQueue::Kick() {
  WaitIdle([](CmmqsEngineSide* q) { return !(static_cast<CmmqsVidblkChipQueue*>(q)->Read(0xF6BC) & 1u); });
}

ULONG CmmqsVidblkChipQueue::GetReadIndex() {
  // Unlike AVP, the index is already in dwords and needs no scaling. The register value is stored
  // in word 16, the same word the engine writes back to at offset 64.
  if ((vidblkFlags & 0x100) || SettingFlag(CMMQS_WB_VIDBLK_RPTR_OFF)) FenceWords()[16] = Read(0xF690);
  return FenceWords()[16];
}

void CmmqsVidblkChipQueue::SetWriteIndex(ULONG index) { Write(0xF694, index); }

const LONGLONG* CmmqsVidblkChipQueue::GetRetiredTimestamp() {
  // With the engine absent, inactive or lost the register is not read, and the caller gets the
  // last stored timestamp.
  if (IsEnginePresent() && active && !Lost()) FenceWords64() = Read(secondLine ? 0xF6F4 : 0xF600);
  return &FenceWords64();
}

void CmmqsVidblkChipQueue::FillRing(ULONG* from, ULONG dwords) {
  for (ULONG i = 0; i < dwords; ++i) from[i] = i % 2 ? 0 : EncodeRegister(CMMQS_VIDBLK_FILLER);
}

bool CmmqsVidblkChipQueue::BeginSubmit() { return IsEnginePresent() && active; }

void CmmqsVidblkChipQueue::WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) {
  at = Pair(at, EncodeRegister(0x3DA1), low(bufferGpu(buffer)));
  Pair(at, EncodeRegister(0x3DA2), buffer ? buffer->dwordCount : 0);
}

ULONG* CmmqsVidblkChipQueue::WriteFence(ULONG* at, LONGLONG timestamp) {
  // Seven pairs make the 14 dwords of fenceSize. Packet registers are dword indices: 0x3DBD * 4 =
  // 0xF6F4, the register this class reads its retired timestamp from.
  if (secondLine) {
    at = Pair(at, 0x3BC4, low(fenceGpu));
    at = Pair(at, 0x3BC5, high(fenceGpu));
    at = Pair(at, 0x3DBD, low(timestamp));
    at = Pair(at, 0x3BC3, 0x80000000);
    at = Pair(at, 0x3BC4, 0);
    at = Pair(at, 0x3BC5, 0);
    return Pair(at, 0x3BC3, 0x80000002);
  }
  at = Pair(at, 0x3BC4, low(fenceGpu));
  at = Pair(at, 0x3BC5, low(timestamp));
  at = Pair(at, 0x3BC3, 0x80000000);
  at = Pair(at, 0x3BC4, low(timestamp));
  at = Pair(at, 0x3BC5, high(timestamp));
  return Pair(at, 0x3BC3, 0x80000002);
}

void CmmqsVidblkChipQueue::WriteRingAddress() {
  ULONGLONG address = ullCmmqsBlockGpuAddress(ring.memory.block, ring.memory.heap);
  Write(0xF68C, low(address));
  // Adds bits 32 to 39 of the address: for 0x123456000 the low register gets 0x23456000 and this
  // one 0x80070001.
  if (secondLine) Write(0xF498, 0x80070000 | (high(address) & 0xFF));
}

void CmmqsVidblkChipQueue::SetEnabled(ULONG on) {
  if (!on) {
    Kick();
    Stop();
    return;
  }
  Write(0xF6A4, 0x10010000);
  Write(0xF700, 0);
  Write(0xF6AC, 1);
  WriteRingAddress();
  ULONG code = 0;
  ulCmmqsNormalizeRingSize(RingDwords() * 4, &code);
  // Register, submit timestamp and fence word go back to zero together, so that an old retired
  // value is not compared with newly issued ones.
  Write(0xF600, 0);
  submitTimestamp = 0;
  ClearFence();
  if ((vidblkFlags & 0x100) || SettingFlag(CMMQS_WB_VIDBLK_RPTR_OFF)) {
    code |= 0x11010000;
  } else {
    Write(0xF6A8, low(fenceGpu) + 64);
    code |= 0x10010000;
  }
  Write(0xF690, 0);
  // The write index starts from the read index as the hardware reports it, which makes the ring
  // empty; free space is reduced by the same amount.
  ring.writeIndex = Read(0xF690);
  ring.freeDwords = RingDwords() - ring.writeIndex;
  Write(0xF694, ring.writeIndex);
  Write(0xF6A4, code & ~((1u << 16) | (1u << 28)));
}

// --- DRMDMA --------------------------------------------------------------------------------

CmmqsDrmdmaChipQueue::CmmqsDrmdmaChipQueue(CmmqsDevice* owner, ULONG chipLine) : CmmqsEngineSide(owner) {
  line = chipLine;
  ibMode = 1;
  fenceSize = 4;
  packetSize = 8;
  fillerSize = 1;
  syncExtra = 1;
  if (chipLine == 1) {
    packetModulus = 8;
    packetEndOffset = 0;
    headSize = 0;
    sizeFields[0] = sizeFields[1] = 0;
  } else {
    // Modulus and end offset are in bytes, while packetSize is in dwords: a four-dword packet
    // starting at offset 16 ends exactly on a 32-byte boundary.
    packetModulus = 32;
    packetEndOffset = 16;
    ringAlignment = 32;
    headSize = 256;
    sizeFields[0] = 16;
    sizeFields[1] = 8;
  }
}

bool CmmqsDrmdmaChipQueue::Initialize(CmmqsEngineQueueList* owner) {
  if (!CmmqsQueue::Initialize(owner)) return false;
  static const ULONG kFence[] = {6, 3, kEnd};
  if (AllocFenceBlock(kFence, 16) == kEnd) return false;
  // SetEnabled does not clear the fence for this queue, unlike the other three, so it is done once
  // here.
  ClearFence();
  return true;
}

void CmmqsDrmdmaChipQueue::Kick() {
  WaitIdle([](CmmqsEngineSide* q) { return (static_cast<CmmqsDrmdmaChipQueue*>(q)->Read(0xD034) & 1u) != 0; });
}

void CmmqsDrmdmaChipQueue::Stop() {
  // Marked inactive before the registers change, so BeginSubmit already refuses work; the enable
  // bits are then cleared in the reverse of the order SetEnabled sets them.
  active = 0;
  Write(0xD024, Read(0xD024) & ~1u);
  Write(0xD000, Read(0xD000) & ~1u);
}

ULONG CmmqsDrmdmaChipQueue::GetReadIndex() {
  // Word 2 is byte offset 8 of the fence block, just after the 64-bit fence, and holds a byte
  // position that is turned into dwords.
  return SettingFlag(CMMQS_WB_DRMDMA_RPTR_OFF) ? Read(0xD008) / 4 : FenceWords()[2] / 4;
}

void CmmqsDrmdmaChipQueue::SetWriteIndex(ULONG index) { Write(0xD00C, index * 4); }

void CmmqsDrmdmaChipQueue::FillRing(ULONG* from, ULONG dwords) {
  for (ULONG i = 0; i < dwords; ++i) from[i] = CMMQS_DRMDMA_FILLER;
}

bool CmmqsDrmdmaChipQueue::CanStart() {
  // Counts starts that ApplyState later takes back one at a time, stopping at zero.
  ++startCount;
  return true;
}

void CmmqsDrmdmaChipQueue::ApplyState() {
  if (startCount) --startCount;
}

bool CmmqsDrmdmaChipQueue::BeginSubmit() { return active != 0; }

// Fillers first, so that the four-dword packet ends on the packet modulus; the rest of the
// reservation is filled after it.
void CmmqsDrmdmaChipQueue::WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) {
  // The reservation is eight dwords and the packet needs four, so at most four fillers may come
  // first. From a 32-byte boundary with modulus 32, four fillers reach offset 16 and the packet
  // fills the rest.
  ULONG* const end = at + packetSize;
  // Uses the CPU address, so the alignment holds for the engine only if the ring's mapping is
  // aligned to packetModulus as well.
  auto offset = [&](const ULONG* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)) % packetModulus; };
  while (offset(at) != packetEndOffset && at + 4 < end) *at++ = CMMQS_DRMDMA_FILLER;
  const ULONGLONG gpu = bufferGpu(buffer);
  const ULONG dwords = buffer ? buffer->dwordCount : 0;
  *at++ = CMMQS_DRMDMA_FILLER;
  *at++ = CMMQS_DRMDMA_INDIRECT;
  *at++ = low(gpu) & ~0x1Fu;
  *at++ = (high(gpu) & 0xFF) | dwords << (line == 3 ? 12 : 16);
  while (at < end) *at++ = CMMQS_DRMDMA_FILLER;
}

ULONG* CmmqsDrmdmaChipQueue::WriteFence(ULONG* at, LONGLONG timestamp) {
  *at++ = CMMQS_DRMDMA_FENCE;
  *at++ = low(fenceGpu);
  *at++ = high(fenceGpu);
  *at++ = low(timestamp);
  return at;
}

void CmmqsDrmdmaChipQueue::SetEnabled(ULONG on) {
  if (!on) {
    Kick();
    Stop();
    active = 0;
    return;
  }
  const ULONGLONG ringAddress = ullCmmqsBlockGpuAddress(ring.memory.block, ring.memory.heap);
  // The register takes the address in 256-byte units, so the ring must be aligned to 256 bytes.
  Write(0xD004, static_cast<ULONG>(ringAddress >> 8));
  const bool writeBack = !SettingFlag(CMMQS_WB_DRMDMA_RPTR_OFF);
  const ULONGLONG readBack = fenceGpu + 8;
  Write(0xD01C, writeBack ? high(readBack) : 0);
  Write(0xD020, writeBack ? low(readBack) : 0);
  Write(0xD014, 0);
  Write(0xD018, 0);
  // A kept head is skipped by both pointers: with headSize 256, a ring of 4096 dwords starts at
  // index 256 with 3840 free, and a ring no larger than the head has none free.
  const ULONG start = KeepsRingHead() ? headSize : 0;
  ring.writeIndex = start;
  ring.freeDwords = RingDwords() > start ? RingDwords() - start : 0;
  // Primes the write-back word so that GetReadIndex returns the start index before the engine has
  // written anything there.
  FenceWords()[2] = start * 4;
  Write(0xD008, start * 4);
  Write(0xD00C, start * 4);
  Write(0xD010, 0x401000);
  Write(0xD030, 0);
  Write(0xD038, 0x202);
  Write(0xD038, 0);
  Write(0xD044, 0);
  Write(0xD048, 0);
  Write(0xD02C, (Read(0xD02C) & 0xF84210FF) | 0x08421000);
  // Written after the addresses and pointers because bit 0 turns the ring on. With 4096 dwords and
  // write-back the value is 12 << 1 | 0x1000 | 1 = 0x1019.
  Write(0xD000, log2Of(RingDwords()) << 1 | (writeBack ? 0x1000 : 0) | 1);
  Write(0xD024, 1);
}

namespace {

// The extra arguments are passed on with their deduced types, which is why callers write 1u for a
// ULONG. The list order is the order of these calls.
template <typename T, typename... Args>
bool add(CmmqsChip* chip, Args... args) {
  CmmqsDevice* device = chip->header.device;
  T* queue = pCmmqsNewQueue<T>(device ? device->memoryManager : nullptr, device, args...);
  if (!queue) return false;  // skipped; the chip goes on with the next one
  vCmmqsAppendQueue(&chip->engineQueues, queue);
  return true;
}

void markAuxiliaryEngines(CmmqsChip* chip) {
  chip->writeBackFlags |= CMMQS_AUX_ENGINES;
  chip->state |= CMMQS_AUX_ENGINES;
}

}  // namespace

// Returns whether the DRMDMA queue was created; failures of the other queues are ignored. Call it
// once per chip, since nothing here checks for queues already in the list.
bool bCmmqsCreateEngineQueues(CmmqsChip* chip) {
  if (!chip || !chip->header.device) return false;
  switch (chip->line) {
    case CmmqsChipLine::A:
      if (chip->chipClass == CmmqsChipClass::Family71B) {
        markAuxiliaryEngines(chip);
        add<CmmqsIdctQueue>(chip, true);
        add<CmmqsVidblkChipQueue>(chip, false);
        add<CmmqsAvpQueue>(chip);
      } else if (chip->chipClass == CmmqsChipClass::Family75) {
        markAuxiliaryEngines(chip);
        add<CmmqsVidblkChipQueue>(chip, false);
      } else {
        add<CmmqsIdctQueue>(chip, false);
      }
      return add<CmmqsDrmdmaChipQueue>(chip, 1u);
    case CmmqsChipLine::B:
    case CmmqsChipLine::C:
      markAuxiliaryEngines(chip);
      add<CmmqsVidblkChipQueue>(chip, true);
      // Line B passes 2 and line C passes 3; the two differ here only in how far the DRMDMA packet
      // shifts its length.
      return add<CmmqsDrmdmaChipQueue>(chip, chip->line == CmmqsChipLine::B ? 2u : 3u);
  }
  return false;
}
