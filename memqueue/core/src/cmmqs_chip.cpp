/*
 * Turns a family code and revision into a chip class and a running chip object, and takes that
 * object apart again. Creation reads the settings, picks the class, attaches the register
 * aperture, fills the line-dependent fields, then places the write-back block and the ring and
 * sets up the engine queues; a failure in any of the start steps goes through the ordinary destroy
 * path. Register traffic here passes through one read and one write function, which ignore
 * addresses outside the aperture. The ring functions depend on the addresses and placement kinds
 * that the placing functions leave in the chip. Chips of one device form a group through their
 * linked arrays, which the layout-slot functions walk and the clean-up keeps free of holes.
 */
#include "cmmqs_chip.h"
#include "cmmqs_hpq.h"

#include <cstdint>
#include <cstring>

#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_microcode.h"
#include "cmmqs_resource_providers.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_manager.h"

namespace {

// Open upper end of a revision range.
constexpr ULONG kAny = 0xFFFFFFFFu;

// Both ends of both ranges are inclusive. Order matters where ranges overlap: family 70 revision 1
// fits both family-70 rows, and only its place ahead of the catch-all row yields the variant.
// Family 72 revision 45 falls in 41 to 60 and gives Family71C.
struct ClassRow {
  ULONG familyLow, familyHigh;
  ULONG revisionLow, revisionHigh;  // inclusive
  CmmqsChipClass chipClass;
};

// First matching row wins.
constexpr ClassRow kClassRows[] = {
    {70, 70, 1, 1, CmmqsChipClass::Family70Variant},
    {70, 70, 0, kAny, CmmqsChipClass::Family70Base},
    {71, 72, 0, 20, CmmqsChipClass::Family71A},
    {71, 72, 21, 40, CmmqsChipClass::Family71B},
    {71, 72, 41, 60, CmmqsChipClass::Family71C},
    {71, 72, 61, 80, CmmqsChipClass::Family71D},
    {71, 72, 81, kAny, CmmqsChipClass::Family71E},
    {75, 75, 0, kAny, CmmqsChipClass::Family75},
    {81, 82, 0, 20, CmmqsChipClass::Family81A},
    {81, 82, 21, 40, CmmqsChipClass::Family81B},
    {81, 82, 41, 60, CmmqsChipClass::Family81C},
    {81, 82, 61, kAny, CmmqsChipClass::Family81B},
    {85, 85, 0, kAny, CmmqsChipClass::Family85},
    {90, 91, 0, 19, CmmqsChipClass::Family90A},
    {90, 91, 20, 39, CmmqsChipClass::Family90B},
    {90, 91, 40, 59, CmmqsChipClass::Family90C},
    {90, 91, 60, kAny, CmmqsChipClass::Family90D},
    {95, 95, 0, kAny, CmmqsChipClass::Family95},
    {100, 100, 0, 19, CmmqsChipClass::Family100A},
    {100, 100, 20, 39, CmmqsChipClass::Family100B},
    {100, 100, 40, 59, CmmqsChipClass::Family100C},
    {100, 100, 60, 79, CmmqsChipClass::Family100D},
    {100, 100, 80, kAny, CmmqsChipClass::Family100E},
};

// Indexed by the numeric value of CmmqsChipClass, so the names must stay in the enum's order.
constexpr const char* kClassNames[] = {
    "none",       "family-70 variant", "family-70 base", "71/72 class A", "71/72 class B", "71/72 class C",
    "71/72 class D", "71/72 class E", "family-75",    "81/82 class A", "81/82 class B", "81/82 class C",
    "family-85",  "90/91 class A",     "90/91 class B",  "90/91 class C", "90/91 class D", "family-95",
    "100 class A", "100 class B",      "100 class C",    "100 class D",   "100 class E",
};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(sizeof kClassNames / sizeof kClassNames[0] == static_cast<size_t>(CmmqsChipClass::Family100E) + 1);

// n must be below 32; a larger shift of a 32-bit word is undefined.
bool bit(ULONG word, unsigned n) { return (word >> n) & 1u; }

// Host-path flush register (byte address): line A's, and the one of lines B and C.
constexpr ULONG kFlushRegisterA = 0x5480;
constexpr ULONG kFlushRegisterBC = 0x2F34;

// The line's base constructor, then the class's line code.
void construct(CmmqsChip* chip, const ULONG* adapterInfo) {
  // Copies eight words, so a caller that passes adapter information must supply at least that
  // many.
  if (adapterInfo) std::memcpy(chip->caps, adapterInfo, sizeof chip->caps);
  bool lineA = chip->line == CmmqsChipLine::A;
  // The operation table and its slot count both depend on the line and have to change together.
  chip->ops = pCmmqsChipOps(static_cast<ULONG>(chip->line));
  chip->opCount = lineA ? CMMQS_CHIP_SLOTS_LINE_A : CMMQS_CHIP_SLOTS;
  chip->registerIndices[0] = 0xA083;
  chip->registerIndices[1] = 0xA084;
  constexpr ULONG kWords[9] = {4, 16, 0x3FFF, 9, 9, 8, 6, 4, 0x1520};
  std::memcpy(chip->constructorWords, kWords, sizeof kWords);
  // Any value but 0 in bits 6 and 7 selects 64 KB, else 32 KB: a word of 0x40 gives 1 and so
  // 0x10000. Without a register aperture the read answers 0 and the result is 0x8000.
  chip->tileAlignment = (ulCmmqsChipReadRegister(chip, 0x98F0) >> 6) & 3 ? 0x10000 : 0x8000;
  chip->surfaceWord = 0x20002000;
  chip->eventCount = chip->config.settings.CacheFlushAndInvTS ? 20 : 4;
  chip->sizeField = chip->familyCode == 70 ? 512 : 256;
  chip->lastContext = ~0u;
  switch (chip->line) {
    case CmmqsChipLine::A: chip->lineCode = chip->chipClass == CmmqsChipClass::Family70Variant ? 0 : 9; break;
    case CmmqsChipLine::B: chip->lineCode = 14; break;
    case CmmqsChipLine::C:
      // Families 90, 91 and 95 get 15; family 100 gets 14 up to revision 79 and 10 from revision
      // 80.
      chip->lineCode = chip->familyCode != 100 ? 15 : chip->revision >= 80 ? 10 : 14;
      break;
  }
  // The word found here is what the write-pointer update later writes back to the same register to
  // flush. Line A needs no saved word because it writes 1.
  if (!lineA) chip->flushValue = ulCmmqsChipReadRegister(chip, kFlushRegisterBC);
  vCmmqsSetMicrocodeVersions(chip);
}

// The chip's start: the ring object, its memory and the write-back block, the address library.
bool bChipStart(CmmqsChip* chip) {
  // The order is fixed: placing the ring does nothing unless the ring object and the write-back
  // block both exist, since the ring is attached to that block. The address library's result is
  // not part of the answer.
  if (!ulCmmqsChipCall(chip, kChipCreateRing)) return false;
  if (!bCmmqsChipPlaceWriteBackBlock(chip) || !bCmmqsChipPlaceRing(chip)) return false;
  ulCmmqsChipCall(chip, kChipCreateAddressLibrary);
  ulCmmqsChipComputeMaxContextIndex(chip);
  return true;
}
bool bChipSetup1(CmmqsChip* chip) { return ulCmmqsChipCall(chip, kChipCreateEngineQueues) != 0; }
// Run only for a start value of 0, after the engine queues have been created.
bool bChipSetup2(CmmqsChip* chip) {
  ulCmmqsChipCall(chip, kChipSetQueueThresholds);
  return true;
}
void vChipRegisterNotifications(CmmqsChip* chip, CmmqsMiniportInterface*) {
  vCmmqsChipNotifyEngineState(chip->header.device, 0);
}

}  // namespace

// A linear search in table order. A family between the rows, such as 73, matches nothing and gives
// None, which makes chip creation fail.
CmmqsChipClass eCmmqsSelectChipClass(ULONG familyCode, ULONG revision) {
  for (const ClassRow& row : kClassRows)
    if (familyCode >= row.familyLow && familyCode <= row.familyHigh && revision >= row.revisionLow &&
        revision <= row.revisionHigh)
      return row.chipClass;
  return CmmqsChipClass::None;
}

const char* pszCmmqsChipClassName(CmmqsChipClass chipClass) {
  auto i = static_cast<size_t>(chipClass);
  // The bound check lets a value outside the enum be logged without reading past the table.
  return i < sizeof kClassNames / sizeof kClassNames[0] ? kClassNames[i] : "none";
}

// Reads words 1, 2, 4 and 6, so the array needs at least seven words. Null clears all seven bytes,
// which differs from an array of zeros: there byte 2 would be 1.
void vCmmqsChipConfigCaps(CmmqsChipConfig* config, const ULONG* a) {
  if (!a) {
    for (BYTE& c : config->caps) c = 0;
    return;
  }
  config->caps[0] = bit(a[2], 19);
  config->caps[1] = bit(a[4], 8);
  // The one inverted byte: it is 1 while bit 15 is clear.
  config->caps[2] = !bit(a[4], 15);
  config->caps[3] = bit(a[4], 27);
  config->caps[4] = bit(a[1], 23);
  config->caps[5] = bit(a[1], 22);
  config->caps[6] = bit(a[6], 14);
}

// Capability bytes are numbered from 0, as the capability blocks are.
bool bCmmqsChipConfigsCompatible(const CmmqsChipConfig& x, const CmmqsChipConfig& y) {
  // Without both sets of adapter words the raw bits below cannot be compared, so the answer is no.
  if (!x.adapterInfo || !y.adapterInfo) return false;
  const ULONG* a = x.adapterInfo;
  const ULONG* b = y.adapterInfo;
  // Bytes 2, 4 and 6 and bits 14 and 26 of word 1 must agree, and bit 28 of word 6 must be clear
  // on both sides. Bytes 0, 1, 3 and 5 may differ.
  return x.caps[2] == y.caps[2] && x.caps[4] == y.caps[4] && bit(a[1], 14) == bit(b[1], 14) &&
         x.caps[6] == y.caps[6] && bit(a[1], 26) == bit(b[1], 26) && !bit(a[6], 28) && !bit(b[6], 28);
}

// The comparisons rely on the declaration order of CmmqsChipClass: a new class has to be inserted
// inside its line's range. None would also come out as line A, so creation rejects it before
// asking.
CmmqsChipLine eCmmqsChipLine(CmmqsChipClass chipClass) {
  if (chipClass <= CmmqsChipClass::Family75) return CmmqsChipLine::A;
  if (chipClass <= CmmqsChipClass::Family85) return CmmqsChipLine::B;
  return CmmqsChipLine::C;
}

ULONG ulCmmqsChipLocationKind(ULONG adapterFlags) {
  // Bit 16 outranks bit 15: 0x18000 gives 8, 0x8000 gives 2 and 0 gives 4.
  if (bit(adapterFlags, 16)) return 8;
  return bit(adapterFlags, 15) ? 2 : 4;
}

namespace {
// The size limit is in bytes and applies only when the miniport gave a record; with registers but
// no record any address passes.
bool inAperture(const CmmqsChip* chip, ULONG address) {
  return chip->registers && (!chip->aperture || address < chip->aperture->sizeBytes);
}
}  // namespace

// An address outside the aperture reads as 0, which a caller cannot tell from a register that
// holds 0. The byte address is divided by 4 to index words, so 0x5480 is word 0x1520.
ULONG ulCmmqsChipReadRegister(const CmmqsChip* chip, ULONG address) {
  return inAperture(chip, address) ? chip->registers[address / 4] : 0;
}

void vCmmqsChipWriteRegister(CmmqsChip* chip, ULONG address, ULONG value) {
  if (!inAperture(chip, address)) return;
  chip->registers[address / 4] = value;
  // Called after the store, so the miniport's function finds the new word already in place. A
  // write dropped above is not reported.
  if (chip->aperture && chip->aperture->written) chip->aperture->written(chip->aperture->context, address, value);
}

bool bCmmqsChipPlaceWriteBackBlock(CmmqsChip* chip) {
  constexpr ULONG kBlockBytes = 1024;  // the 976 bytes the chip maps, in whole 256-byte units
  constexpr ULONG kAllWriteBacksOff = 0xFD;
  CmmqsDevice* device = chip->header.device;
  // A device without a memory manager still starts: the block stays unplaced, and the ring
  // placement then skips itself too.
  if (!device || !device->memoryManager) return true;
  CmmqsMemHandle handle{};
  // At device creation only the Frame Buffer has memory; its base is the primary's, which the
  // surface manager's start reserves there, so the block comes from the top.
  if (!bCmmqsAllocChipBlock(device->memoryManager, device->settings.QSWritebackBlockLocation, kBlockBytes, 256,
                            &handle, true))
    return false;
  // Unlike the ring, a write-back block the CPU cannot reach fails the chip's start; the block is
  // given back first because the chip does not own it yet.
  if (!handle.heap->cpuAddress) {  // the CPU could never read what the engine writes back
    vCmmqsHeapFreeBlock(&handle);
    return false;
  }
  BYTE* cpu = pCmmqsBlockCpuAddress(handle.heap, handle.block);
  // Cleared before the chip publishes the pointer, so no stale memory is taken for a pointer or
  // timestamp.
  std::memset(cpu, 0, kBlockBytes);
  chip->writeBackBlock = handle;
  chip->writeBack = reinterpret_cast<CmmqsWriteBackBlock*>(cpu);
  chip->writeBackGpuAddress = ullCmmqsBlockGpuAddress(handle.block, handle.heap);
  chip->writeBackPlacementKind = handle.heap->attribute;  // the placement kind is the pool's id
  // The off bits are set before the call, which therefore finds all four of its sources off and
  // returns without touching a register.
  if (chip->writeBackPlacementKind == 9) {
    chip->writeBackFlags |= kAllWriteBacksOff;
    vCmmqsChipEnableScratchWriteBack(chip);
  }
  return true;
}

bool bCmmqsChipPlaceRing(CmmqsChip* chip) {
  CmmqsDevice* device = chip->header.device;
  // A missing prerequisite counts as success with no ring attached, so callers cannot take true as
  // proof that a ring is in place.
  if (!chip->ring || !chip->writeBack || !device || !device->memoryManager) return true;
  if (!bCmmqsAllocEngineBuffer(chip)) return false;
  // The ring is filled by the CPU, so a block without a CPU address is freed and the chip goes on
  // without ring memory.
  if (!chip->ringBlock.heap->cpuAddress) {
    vCmmqsFreeEngineBuffer(chip);
    return true;
  }
  if (chip->ringBytes < 4096) {
    vCmmqsFreeEngineBuffer(chip);
    return false;
  }
  // The ring is a power of two of dwords: a larger block keeps its tail unused.
  ULONG dwords = 1;
  while (dwords * 2 <= chip->ringBytes / 4) dwords *= 2;
  chip->ringGpu40 = chip->ringGpuAddress;
  chip->ringPlacementKind = chip->ringBlock.heap->attribute;
  // With 24576 bytes, ringBytes / 4 is 6144 and the loop above stops at 4096 dwords, so 16384
  // bytes are used. The minimum of 4096 bytes gives 1024 dwords.
  vCmmqsRingAttach(chip->ring, reinterpret_cast<ULONG*>(static_cast<uintptr_t>(chip->ringCpuAddress)), dwords,
                   nullptr, chip->writeBack, 0);
  return true;
}

// A signature entry below 0x10000 is a plain register; above, the upper half is first written
// into the register in the low half so that the word read back is the one to keep.
void vCmmqsChipCheckSignatures(CmmqsChip* chip, ULONG mode) {
  // Any mode but 1 compares. Entries of 0 are skipped, and a mismatch is only ever added to the
  // state here, never cleared.
  for (ULONG i = 0; i < CMMQS_CHIP_SIGNATURES; ++i) {
    ULONG entry = chip->signatureRegisters[i];
    if (!entry) continue;
    ULONG address = entry & 0xFFFC;
    // Done when recording and when comparing, so that both read the same selected word. An entry
    // of 0x00031234 writes 3 to register 0x1234 and then reads 0x1234.
    if (entry >= 0x10000) vCmmqsChipWriteRegister(chip, address, entry >> 16);
    ULONG word = ulCmmqsChipReadRegister(chip, address);
    if (mode == 1) chip->signatures[i] = word;
    else if (word != chip->signatures[i]) chip->state |= CMMQS_CHIP_SIGNATURE_MISMATCH;
  }
}

// Must equal what pCmmqsChipWriteHostPathFlush emits: a header with three words on line A or two
// on the others, then a header with one word, making 6 or 5. Change both functions together.
ULONG ulCmmqsChipFlushPacketDwords(const CmmqsChip* chip) { return chip->line == CmmqsChipLine::A ? 6 : 5; }

// The caller must have room for ulCmmqsChipFlushPacketDwords dwords at the given position; nothing
// here checks it. Each header's count has to match the number of words that follow it.
ULONG* pCmmqsChipWriteHostPathFlush(CmmqsChip* chip, ULONG* at) {
  if (chip->line == CmmqsChipLine::A) {
    *at++ = ulCmmqsType0(0x8048, 3);
    *at++ = 1;
    *at++ = 1;
    *at++ = 0;
  } else {
    *at++ = ulCmmqsType0(0x8048, 2);
    *at++ = 1;
    *at++ = 1;
  }
  *at++ = ulCmmqsType0(0x8044);
  *at++ = 0x02001537;
  return at;
}

// The flush must precede the pointer write, because the new pointer tells the engine that more
// words may be read. The pending flag is left set, so the next call flushes again.
void vCmmqsChipWriteRingWritePointer(CmmqsChip* chip, ULONG writeIndex) {
  if (chip->state & CMMQS_CHIP_FLUSH_PENDING) {
    bool lineA = chip->line == CmmqsChipLine::A;
    vCmmqsChipWriteRegister(chip, lineA ? kFlushRegisterA : kFlushRegisterBC, lineA ? 1 : chip->flushValue);
  }
  vCmmqsChipWriteRegister(chip, CMMQS_REG_RING_WRITE_POINTER, writeIndex);
}

namespace {
// The ring size field of register 0xC104: log2 of the ring bytes, less 3.
ULONG ringSizeField(ULONG ringBytes) {
  // The loop finds the largest power of two not above the size: 4096 gives 12, so the field is 9,
  // and 24576 rounds down to 14 and gives 11. The limit of 31 stops the shift before it wraps to
  // 0, which would keep the loop running forever. Sizes below 8 bytes would make the subtraction
  // wrap.
  ULONG log2 = 0;
  while (log2 < 31 && (2u << log2) <= ringBytes) ++log2;
  return log2 - 3;
}
}  // namespace

// A setting counts only while it is below the ring's own size field. For a 4096-byte ring that
// field is 9, so 8 is kept, 9 becomes 0x3F and 0 becomes 0xF.
ULONG ulCmmqsChipBlockSizeField(ULONG setting, ULONG ringBytes) {
  ULONG sizeField = ringSizeField(ringBytes);
  if (!setting) return 0xF;
  return setting < sizeField ? setting : 0x3F;
}

// Expects bCmmqsChipPlaceRing to have stored the ring's GPU address. The sequence is size, base,
// then both pointers while bit 31 of the control register is set, and last that bit cleared again.
void vCmmqsChipProgramRing(CmmqsChip* chip, ULONG ringBytes) {
  constexpr ULONG kControl = 0xC104;
  vCmmqsChipWriteRegister(chip, 0x8704, chip->config.settings.WmWptrDelayClocks & 0x0FFFFFFF);
  // Clears bits 0 to 5 for the size and 8 to 13 for the block size; the other control bits keep
  // their values.
  ULONG control = ulCmmqsChipReadRegister(chip, kControl) & ~0x3F3Fu;
  control |= ringSizeField(ringBytes) & 0x3F;
  control |= (ulCmmqsChipBlockSizeField(chip->config.settings.CpRbBlksz, ringBytes) & 0x3F) << 8;
  vCmmqsChipWriteRegister(chip, kControl, control);
  // The register takes the base in 256-byte units, which makes a 40-bit address fit 32 bits. The
  // low eight bits are lost, so the ring must be aligned to at least 256 bytes.
  vCmmqsChipWriteRegister(chip, 0xC100, static_cast<ULONG>((chip->ringGpu40 & 0xFFFFFFFFFFull) >> 8));
  vCmmqsChipWriteRegister(chip, kControl, control | 0x80000000);
  // Both pointers get the engine's current read position, so the ring starts empty wherever the
  // engine last stopped.
  ULONG readPointer = ulCmmqsChipReadRegister(chip, CMMQS_REG_RING_READ_POINTER);
  vCmmqsChipWriteRegister(chip, 0xC108, readPointer);
  vCmmqsChipWriteRegister(chip, CMMQS_REG_RING_WRITE_POINTER, readPointer);
  // The bit is cleared explicitly because the control word read at the start may already have
  // carried it.
  vCmmqsChipWriteRegister(chip, kControl, control & ~0x80000000u);
}

void vCmmqsChipEnableReadPointerWriteBack(CmmqsChip* chip) {
  if (!chip->writeBack) return;
  // The address registers are written before bit 27 is cleared, so write-back cannot begin with an
  // old address. Bit 27 set means off.
  chip->writeBack->flags |= CMMQS_WB_READ_POINTER_WRITEBACK;
  ULONGLONG at = chip->writeBackGpuAddress + offsetof(CmmqsWriteBackBlock, readPointer);
  vCmmqsChipWriteRegister(chip, 0xC10C, static_cast<ULONG>(at) & ~3u);
  vCmmqsChipWriteRegister(chip, 0xC110, static_cast<ULONG>(at >> 32));
  vCmmqsChipWriteRegister(chip, 0xC104, ulCmmqsChipReadRegister(chip, 0xC104) & ~(1u << 27));
}

void vCmmqsChipDisableReadPointerWriteBack(CmmqsChip* chip) {
  // The reverse order of enabling: the engine stops writing first, then the block's flag goes. The
  // register is written even without a write-back block.
  vCmmqsChipWriteRegister(chip, 0xC104, ulCmmqsChipReadRegister(chip, 0xC104) | 1u << 27);
  if (chip->writeBack) chip->writeBack->flags &= ~CMMQS_WB_READ_POINTER_WRITEBACK;
}

// Each source contributes its mask bit unless its off bit is set: flags of 0x08 leave out 0x20 and
// give 0x10 + 0x40 + 0x80 = 0xD0.
void vCmmqsChipEnableScratchWriteBack(CmmqsChip* chip) {
  constexpr ULONG kAllOff = 0xFD;
  constexpr struct {
    ULONG off, mask;
  } kBits[] = {{0x80, 0x10}, {0x08, 0x20}, {0x20, 0x40}, {0x40, 0x80}};
  ULONG mask = 0;
  for (auto b : kBits)
    if (!(chip->writeBackFlags & b.off)) mask |= b.mask;
  if (!mask) return;
  // The base goes in as 256-byte units, which is why the block is allocated with an alignment of
  // 256.
  if (chip->writeBack) vCmmqsChipWriteRegister(chip, 0x8544, static_cast<ULONG>(chip->writeBackGpuAddress >> 8));
  if (chip->writeBackPlacementKind == 9) chip->writeBackFlags |= kAllOff;
  else vCmmqsChipWriteRegister(chip, 0x8540, mask);
}

CmmqsChip* pCmmqsCreateChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode, ULONG revision,
                            ULONG classArgument, void* chipArgument, ULONG startValue) {
  if (!chipArgument) return nullptr;
  CmmqsChipConfig config{};
  config.creationValue = device->creationValue;
  // Only the pointer is kept, and the compatibility check reads through it when a further chip is
  // added, so the caller's words must outlive the chip.
  config.adapterInfo = adapterInfo;
  config.miniportContext = device->miniport.table.context;
  // Needed before construct, which takes the event count from CacheFlushAndInvTS.
  vCmmqsReadChipSettings(&config.settings, CmmqsMiniportSettingsSource(&device->miniport, config.miniportContext));
  vCmmqsChipConfigCaps(&config, adapterInfo);

  CmmqsChipClass chipClass = eCmmqsSelectChipClass(familyCode, revision);
  if (g_pfnCmmqsLog)
    g_pfnCmmqsLog(1, "memqueue: chip family %u revision %u: %s\n", familyCode, revision,
                  pszCmmqsChipClassName(chipClass));
  if (chipClass == CmmqsChipClass::None) return nullptr;

  auto* chip = pCmmqsNewObject<CmmqsChip>(device, device->memoryManager, CMMQS_KIND_CHIP, nullptr);
  if (!chip) return nullptr;
  chip->chipClass = chipClass;
  chip->familyCode = familyCode;
  chip->revision = revision;
  chip->classArgument = classArgument;
  chip->chipArgument = chipArgument;
  chip->config = config;
  chip->ringAlignment = CMMQS_CHIP_RING_ALIGNMENT;
  chip->line = eCmmqsChipLine(chipClass);
  chip->ready = 1;
  chip->locationKind = ulCmmqsChipLocationKind(adapterInfo ? adapterInfo[2] : 0);
  chip->fixedValues[0] = 1024;
  chip->fixedValues[1] = 120;
  // A new chip heads a group of its own; joining another group replaces this entry.
  chip->linked[0] = chip;
  // The miniport's chip argument leads to the register aperture; a zero first word gives none.
  if (auto* record = reinterpret_cast<const CmmqsRegisterAperture*>(
          static_cast<uintptr_t>(*static_cast<const ULONG*>(chipArgument)))) {
    // Set before construct, whose register reads would otherwise all answer 0.
    chip->aperture = record;
    chip->registers = record->words;
  }
  construct(chip, adapterInfo);

  bool ok = bChipStart(chip);
  if (ok) {
    chip->startValue = startValue;
    ok = bChipSetup1(chip);
  }
  // A nonzero start value leaves the queue thresholds unset at creation.
  if (ok && chip->startValue == 0) ok = bChipSetup2(chip);
  if (!ok) {
    vCmmqsDestroyChip(chip);
    return nullptr;
  }
  vChipRegisterNotifications(chip, &device->miniport);
  return chip;
}

// Users of the memory go before the memory: queues and ring object first, then the operations
// still reached through the chip's table, then the two blocks. Each block is tested because a
// failed start may have placed neither.
void vCmmqsChipCleanup(CmmqsChip* chip) {
  DestroyEngineQueues(&chip->engineQueues);
  if (chip->ring) vCmmqsDestroyRing(chip->ring, CMMQS_DESTROY_FREE);
  chip->ring = nullptr;
  chip->writeBack = nullptr;
  ulCmmqsChipCall(chip, kChipReleaseCrossGpuStreams);
  vCmmqsChipDestroyAddressLibrary(chip);
  if (chip->writeBackBlock.block) vCmmqsHeapFreeBlock(&chip->writeBackBlock);
  chip->writeBackBlock = CmmqsMemHandle{};
  if (chip->ringBlock.block) vCmmqsFreeEngineBuffer(chip);
  // Leave the group: the first chip forgets this one, an additional chip forgets the first.
  if (CmmqsChip* first = chip->linked[0]; first && first != chip) {
    for (ULONG i = 1; i < CMMQS_CHIP_MAX_LINKED; ++i)
      if (first->linked[i] == chip) {
        // Closes the gap, since walks of the group stop at the first empty entry: with chips A, B
        // and C at 1 to 3, removing A leaves B, C and null.
        for (ULONG j = i; j + 1 < CMMQS_CHIP_MAX_LINKED; ++j) first->linked[j] = first->linked[j + 1];
        first->linked[CMMQS_CHIP_MAX_LINKED - 1] = nullptr;
      }
  } else {
    // Reached by the head of a group, whose members lose their way back to it, and by a chip that
    // never joined one.
    for (ULONG i = 1; i < CMMQS_CHIP_MAX_LINKED; ++i)
      if (chip->linked[i]) chip->linked[i]->linked[0] = nullptr;
  }
  std::memset(chip->linked, 0, sizeof chip->linked);
  // Later calls now find the base operations instead of those of the chip's line.
  chip->ops = pCmmqsChipBaseOps();
}

void vCmmqsDestroyChip(CmmqsChip* chip) {
  if (!chip) return;
  vCmmqsDestroyHpq(chip);
  vCmmqsDestroyProviders(chip);
  // Without an operation table there is no destroy operation to call, so clean-up and deletion are
  // done directly.
  if (!chip->ops) {
    vCmmqsChipCleanup(chip);
    vCmmqsDeleteObject(chip);
    return;
  }
  ulCmmqsChipCall(chip, kChipDestroy, CMMQS_DESTROY_FREE);
}

CmmqsChip* pCmmqsCreateAdditionalChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode,
                                      ULONG revision, ULONG classArgument, void* chipArgument,
                                      const ULONG keptValues[4]) {
  if (!device->chip || !device->activeCaps) return nullptr;
  CmmqsChip* chip = pCmmqsCreateChip(device, adapterInfo, familyCode, revision, classArgument, chipArgument, 0);
  if (!chip) return nullptr;
  for (int i = 0; i < 4; ++i) chip->keptValues[i] = keptValues ? keptValues[i] : 0;
  chip->partner = device->chip;
  chip->state |= CMMQS_CHIP_HAS_PARTNER;
  // Creation made the chip its own head. Clearing that leaves it in no group, so a refusal below
  // can destroy it without touching the primary's links.
  chip->linked[0] = nullptr;
  // Handing over the primary surface, the pool layout and the ring start are the chip layer's.
  BYTE blocks[3][CMMQS_CAPS_BYTES];
  std::memcpy(blocks, g_abCmmqsInitialCaps, sizeof blocks);
  const BYTE* caps = blocks[ulCmmqsActiveCapsBlock(adapterInfo)];
  // Linking comes last, so a chip refused by either comparison was never in the device's group.
  if (std::memcmp(caps, device->activeCaps, CMMQS_CAPS_BYTES) != 0 ||
      !bCmmqsChipConfigsCompatible(chip->config, device->chip->config) || !bCmmqsChipLink(device->chip, chip)) {
    vCmmqsDestroyChip(chip);
    return nullptr;
  }
  return chip;
}

bool bCmmqsChipDrivesTwoDisplaySurfaces(const CmmqsChip*) { return false; }
ULONG ulCmmqsChipDisplayLayoutSlot(const CmmqsChip*, ULONG which) { return which; }

ULONG ulCmmqsChipValidateSurface(CmmqsChip*, const void*) { return 0; }

// Linear layout: rows of 64-byte multiples; a buffer without elements is its width in bytes.
void vCmmqsChipDescribeSurface(CmmqsChip*, CmmqsCreationRecord* record, ULONG value32, ULONG) {
  record->tileMode = 1;
  record->secondSize = value32;
  // The height may stay 0, but the size counts at least one row.
  record->height = record->thirdSize;
  ULONG rows = record->thirdSize ? record->thirdSize : 1;
  if (record->bitsPerElement) {
    ULONGLONG pitch = 0;
    record->size = ullCmmqsSurfaceSize(record->bitsPerElement, 64, 1, record->width, rows, &pitch);
    record->pitch = pitch;
  } else {
    record->pitch = record->width;
    // Widened before the multiplication so that a large buffer does not overflow 32 bits. A width
    // of 4096 with no rows given yields a size of 4096.
    record->size = ULONGLONG(record->width) * rows;
  }
  if (!record->alignment.alignment) record->alignment.alignment = 4096;
}

ULONG ulCmmqsChipCheckLayout(CmmqsChip*, ULONG, ULONG) { return 0; }
bool bCmmqsChipOffersUpdate(const CmmqsChip* chip) { return chip != nullptr; }
// Every engine of the device carries the same layout slots, so each one is programmed (up to four,
// the first empty link ends the walk); the first engine's error is the answer.
ULONG ulCmmqsChipProgramLayoutSlot(CmmqsChip* chip, ULONG slot, ULONG tileMode, ULONGLONG gpuAddress, ULONG pitch) {
  if (!chip) return 0;
  const CmmqsChip::LayoutSlot layout{tileMode, gpuAddress, pitch};
  for (ULONG i = 0; i < CMMQS_CHIP_MAX_LINKED; ++i) {
    // The chip passed in stands for entry 0, whatever its own entry 0 holds. On an error the
    // engines already visited keep the new layout and the later ones are not reached.
    CmmqsChip* engine = i ? chip->linked[i] : chip;
    if (!engine) break;
    if (ULONG status = ulCmmqsChipSetLayoutSlot(engine, slot, &layout)) return status;
  }
  return 0;
}

void vCmmqsChipResetLayoutSlot(CmmqsChip* chip, ULONG slot) {
  if (!chip) return;
  for (ULONG i = 0; i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* engine = i ? chip->linked[i] : chip;
    if (!engine) break;
    // The status is ignored so that a refusal by one engine does not keep the rest from being
    // cleared.
    ulCmmqsChipSetLayoutSlot(engine, slot, nullptr);
  }
}
void vCmmqsChipResetCounters(CmmqsChip*) {}

namespace {
template <size_t N>
void keepRecord(ULONG (&copy)[N], const ULONG* record) {
  // The record's first word must be its size in bytes, 40 for the ten-word copy and 64 for the
  // sixteen-word ones. A null record, another size or a second word of 0 erases what was kept.
  if (record && record[0] == sizeof copy && record[1]) std::memcpy(copy, record, sizeof copy);
  else std::memset(copy, 0, sizeof copy);
}
}  // namespace

void vCmmqsChipSetClientRecord40(CmmqsChip* chip, const ULONG* record) {
  if (chip) keepRecord(chip->clientRecord40, record);
}
void vCmmqsChipSetClientRecord64(CmmqsChip* chip, const ULONG* record) {
  if (chip) keepRecord(chip->clientRecord64, record);
}
// Only line C keeps a client copy callback.
void vCmmqsChipSetClientCopyCallback(CmmqsChip* chip, const ULONG* record) {
  // On lines A and B the call changes nothing, not even for a null record.
  if (chip && chip->line == CmmqsChipLine::C) keepRecord(chip->clientCopyRecord, record);
}
