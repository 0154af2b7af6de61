// Chip selection: the chip-creation record and the per-chip class chosen by family code and
// revision. The chip object behind a class is the command-processor layer's.
#pragma once
#include "cmmqs_objects.h"
#include "cmmqs_settings.h"

enum class CmmqsChipClass : BYTE {
  None,
  Family70Variant,
  Family70Base,
  Family71A, Family71B, Family71C, Family71D, Family71E,
  Family75,
  Family81A, Family81B, Family81C,
  Family85,
  Family90A, Family90B, Family90C, Family90D,
  Family95,
  Family100A, Family100B, Family100C, Family100D, Family100E,
};

CmmqsChipClass eCmmqsSelectChipClass(ULONG familyCode, ULONG revision);
const char* pszCmmqsChipClassName(CmmqsChipClass chipClass);

struct CmmqsChipConfig {
  ULONG creationValue;
  const ULONG* adapterInfo;
  CmmqsChipSettings settings;
  void* miniportContext;
  BYTE caps[7];
};

// The seven capability bytes from the adapter information words (first word at index 0).
void vCmmqsChipConfigCaps(CmmqsChipConfig* config, const ULONG* adapterInfo);
bool bCmmqsChipConfigsCompatible(const CmmqsChipConfig& a, const CmmqsChipConfig& b);

// The three lines of chip classes.
enum class CmmqsChipLine : BYTE { A, B, C };
CmmqsChipLine eCmmqsChipLine(CmmqsChipClass chipClass);

// Chip state flags.
constexpr ULONG CMMQS_CHIP_ME_INIT = 1u << 0;
constexpr ULONG CMMQS_CHIP_HAS_PARTNER = 1u << 1;
constexpr ULONG CMMQS_CHIP_QUIESCED = 1u << 2;
constexpr ULONG CMMQS_CHIP_FLUSH_PENDING = 1u << 6;
constexpr ULONG CMMQS_CHIP_READ_BACK = 1u << 9;
constexpr ULONG CMMQS_CHIP_SIGNATURE_MISMATCH = 1u << 11;

constexpr ULONG CMMQS_CHIP_SIGNATURES = 4;

struct CmmqsRing;
struct CmmqsWriteBackBlock;

struct CmmqsChip {
  CmmqsObjectHeader header;
  CmmqsChipClass chipClass;
  CmmqsChipLine line;
  ULONG state;
  volatile ULONG* registers;  // the GPU's register aperture, byte-addressed
  CmmqsChip* partner;
  BYTE ready;
  ULONG locationKind;
  ULONG fixedValues[2];
  ULONG flushValue;  // lines B and C: the host-path flush register's word when built
  ULONG deviceIdShift;     // the GPU's index within the device
  ULONG maxContextIndex;
  ULONG lastContext;       // the context loaded last; ~0 when none
  BYTE fullFlush;          // line C: the device's full-flush option
  BYTE scratchTimestamps;  // scratch write-back usable: timestamps go to scratch registers
  ULONG writeBackFlags;    // the device's write-back-off bits (0x04 .. 0x80)
  ULONG writeBackPlacementKind;
  ULONGLONG ringGpu40;     // the ring's GPU address as programmed
  CmmqsRing* ring;
  CmmqsWriteBackBlock* writeBack;  // CPU view
  ULONGLONG writeBackGpuAddress;
  CmmqsMemHandle writeBackBlock;
  // Registers whose words must survive a chip reset: byte address and the word recorded.
  ULONG signatureRegisters[CMMQS_CHIP_SIGNATURES];
  ULONG signatures[CMMQS_CHIP_SIGNATURES];
  ULONG familyCode;
  ULONG revision;
  ULONG classArgument;
  void* chipArgument;
  ULONG startValue;
  ULONG keptValues[4];
  CmmqsChipConfig config;
  // What the memory manager reads of the command-processor layer: the ring's block alignment,
  // whether aperture mappings must be announced, the completed timestamps (3D engine, other),
  // and the ring buffer it placed.
  ULONG ringAlignment;
  BYTE announcesApertureMappings;
  LONGLONG completedTimestamps[2];
  CmmqsMemHandle ringBlock;
  ULONGLONG ringGpuAddress;
  ULONG ringCpuAddress;
  ULONG ringBytes;
  // The client records of operations 0x18 and 0x26, kept while their second word is not 0.
  ULONG clientRecord40[10];
  ULONG clientRecord64[16];
};

constexpr ULONG CMMQS_CHIP_RING_ALIGNMENT = 4096;

struct CmmqsMiniportInterface;

// Selects and creates the chip; null for an unknown family code, a null chip argument or a
// failed start.
CmmqsChip* pCmmqsCreateChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode, ULONG revision,
                            ULONG classArgument, void* chipArgument, ULONG startValue);
void vCmmqsDestroyChip(CmmqsChip* chip);

// The chip of a second, linked adapter: created as above, then accepted only when its adapter's
// active capability block equals the device's byte for byte and the two creation records are
// compatible; null otherwise.
CmmqsChip* pCmmqsCreateAdditionalChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode,
                                      ULONG revision, ULONG classArgument, void* chipArgument,
                                      const ULONG keptValues[4]);

// Register access through the aperture (byte addresses).
ULONG ulCmmqsChipReadRegister(const CmmqsChip* chip, ULONG address);
void vCmmqsChipWriteRegister(CmmqsChip* chip, ULONG address, ULONG value);
// Records (mode 1) or compares (mode 0) the signature registers; a mismatch marks the chip.
void vCmmqsChipCheckSignatures(CmmqsChip* chip, ULONG mode);
// Host-path flush then the ring's write index to register 0xC114.
void vCmmqsChipWriteRingWritePointer(CmmqsChip* chip, ULONG writeIndex);
ULONG ulCmmqsChipFlushPacketDwords(const CmmqsChip* chip);
// Writes the host-path flush packet at `at`; returns the position after it.
ULONG* pCmmqsChipWriteHostPathFlush(CmmqsChip* chip, ULONG* at);
// Ring registers of the ring start: write-pointer delay, size and block size, base, pointers.
void vCmmqsChipProgramRing(CmmqsChip* chip, ULONG ringBytes);
void vCmmqsChipEnableReadPointerWriteBack(CmmqsChip* chip);
void vCmmqsChipDisableReadPointerWriteBack(CmmqsChip* chip);
// Scratch write-back mask (register 0x8540); in placement kind 9 every write-back goes off instead.
void vCmmqsChipEnableScratchWriteBack(CmmqsChip* chip);
ULONG ulCmmqsChipBlockSizeField(ULONG setting, ULONG ringBytes);
// Memory location kind by the adapter flags word.
ULONG ulCmmqsChipLocationKind(ULONG adapterFlags);

// Chip operations the device uses.
bool bCmmqsChipDrivesTwoDisplaySurfaces(const CmmqsChip* chip);
ULONG ulCmmqsChipDisplayLayoutSlot(const CmmqsChip* chip, ULONG which);  // which: 0 first, 1 second

// Surface operations of the primary engine, in their least form until the command-processor
// layer brings its own: every request is accepted, described linearly (tile mode 1) and has its
// layout accepted; no layout slot is programmed on hardware.
struct CmmqsCreationRecord;
ULONG ulCmmqsChipValidateSurface(CmmqsChip* chip, const void* request80);
void vCmmqsChipDescribeSurface(CmmqsChip* chip, CmmqsCreationRecord* record, ULONG value32, ULONG value36);
ULONG ulCmmqsChipCheckLayout(CmmqsChip* chip, ULONG tileMode, ULONG formatIndex);
bool bCmmqsChipOffersUpdate(const CmmqsChip* chip);
ULONG ulCmmqsChipProgramLayoutSlot(CmmqsChip* chip, ULONG slot, ULONG tileMode, ULONGLONG gpuAddress, ULONG pitch);
void vCmmqsChipResetLayoutSlot(CmmqsChip* chip, ULONG slot);
void vCmmqsChipResetCounters(CmmqsChip* chip);
void vCmmqsChipSetClientRecord40(CmmqsChip* chip, const ULONG* record);
void vCmmqsChipSetClientRecord64(CmmqsChip* chip, const ULONG* record);
void vCmmqsChipSetClientCopyCallback(CmmqsChip* chip, const ULONG* record);
