// Chip selection: the chip-creation record and the per-chip class chosen by family code and
// revision. The chip object behind a class is the command-processor layer's.
#pragma once
#include "cmmqs_objects.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_settings.h"
#include "cmmqs_engine_queue.h"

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
constexpr ULONG CMMQS_CHIP_DEFERRED = 1u << 12;
constexpr ULONG CMMQS_CHIP_DEFERRED_DONE = 1u << 13;
constexpr ULONG CMMQS_CHIP_RUNNING = 1u << 22;

constexpr ULONG CMMQS_CHIP_REGISTER_SETS = 32;
constexpr ULONG CMMQS_CHIP_LAYOUT_SLOTS = 8;
constexpr ULONG CMMQS_CHIP_MAX_LINKED = 4;

constexpr ULONG CMMQS_CHIP_SIGNATURES = 4;

struct CmmqsRing;
struct CmmqsWriteBackBlock;

// What the chip argument's first word points at: the miniport's view of the GPU's registers, and
// the function the miniport wants called after each register write (none: plain memory).
struct CmmqsRegisterAperture {
  volatile ULONG* words;
  ULONG sizeBytes;
  void (*written)(void* context, ULONG address, ULONG value);
  void* context;
};
static_assert(sizeof(void*) != 4 || sizeof(CmmqsRegisterAperture) == 16);

struct CmmqsChip {
  CmmqsObjectHeader header;
  CmmqsChipClass chipClass;
  CmmqsChipLine line;
  ULONG state;
  volatile ULONG* registers;  // the GPU's register aperture, byte-addressed
  const CmmqsRegisterAperture* aperture;  // the miniport's record, when it gave one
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
  // The operation table and what its operations keep.
  const CmmqsChipOp* ops;
  ULONG opCount;
  ULONG lineCode;
  ULONG meVersion, pfpVersion;
  ULONG caps[8];  // capability words: the adapter information words
  ULONG ringPins;
  void* addressLibrary;
  void (*deferred)(CmmqsChip*);
  BYTE directFlush;  // created for direct host-path flushing
  BYTE flushArmed;   // the ring or its write-back block lies outside placement kind 1
  BYTE reducedMode;
  ULONG ringPlacementKind;
  ULONG hangReports;
  ULONG tileAlignment;
  ULONG registerIndices[2];    // 0xA083, 0xA084
  ULONG constructorWords[9];   // 4, 16, 0x3FFF, 9, 9, 8, 6, 4, 0x1520: read by later operations
  ULONG surfaceWord;           // 0x20002000
  ULONG eventCount;            // 20 with CacheFlushAndInvTS, else 4
  ULONG sizeField;             // 512 on family 70, else 256
  ULONG register8554;
  ULONG apertureWindows[2][3];  // kinds 1 and 3: {kind, two request words}
  ULONG registerSets[CMMQS_CHIP_REGISTER_SETS][7];
  ULONG extraRecord[7];
  ULONG scratchWord;
  ULONG clientCopyRecord[16];
  BYTE entryLocationCodes[16];
  void* crossGpuBlock;
  ULONG crossGpuStreams[5][2];  // count and dword size per stream kind 1..5
  // Layout slots: the layout each was programmed with (tile mode, GPU address, pitch).
  struct LayoutSlot {
    ULONG tileMode;
    ULONGLONG gpuAddress;
    ULONG pitch;
  } layouts[CMMQS_CHIP_LAYOUT_SLOTS];
  ULONG committedSlotCount;
  // The linked chips of the device, in index order; entry 0 is the first chip.
  CmmqsChip* linked[CMMQS_CHIP_MAX_LINKED];
  ULONG engineValue;  // the device's stored engine value handed to the miniport after a mismatch
  CmmqsEngineQueueList engineQueues;
  struct CmmqsHpqHolder* hpq;  // the high-priority queue, primary engine only
  // A high-priority implementation of this engine's own (no chip class has one yet).
  class CmmqsHpqAlternate* hpqAlternate;
  const void* lastQueueList;   // the queue list whose buffer the ring executed last
  BYTE busy;                   // a queue buffer ran since the engine was last idle or reset
  BYTE paused;                 // set while its memory moves (procedure 16)
  // The display surface a recovery bound to the engine, and the display index it came for.
  const struct CmmqsSurface* reboundSurface;
  ULONG reboundIndex;
  struct CmmqsResourceProvider* providers;  // the resource ids this engine offers, by kind
  // The engine's wait for condition 16, 32, 64 or 128 of procedure 74; none of the chip classes
  // here offers one, so their server marks those conditions unsupported.
  bool (*conditionWait)(CmmqsChip* engine, ULONG condition);
  // The two ranges the engine may fix for pool-class-1 surfaces, [start, end); an empty one is
  // none. None of the chip classes here gives any.
  struct {
    ULONGLONG start, end;
  } fixedRanges[2];
};

constexpr ULONG CMMQS_CHIP_RING_ALIGNMENT = 4096;

struct CmmqsMiniportInterface;

// Selects and creates the chip; null for an unknown family code, a null chip argument or a
// failed start.
CmmqsChip* pCmmqsCreateChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode, ULONG revision,
                            ULONG classArgument, void* chipArgument, ULONG startValue);
void vCmmqsDestroyChip(CmmqsChip* chip);
// The common clean-up: ring, write-back block, address library, links; the base table back.
void vCmmqsChipCleanup(CmmqsChip* chip);

// The chip of a second, linked adapter: created as above, then accepted only when its adapter's
// active capability block equals the device's byte for byte and the two creation records are
// compatible; null otherwise.
CmmqsChip* pCmmqsCreateAdditionalChip(CmmqsDevice* device, const ULONG* adapterInfo, ULONG familyCode,
                                      ULONG revision, ULONG classArgument, void* chipArgument,
                                      const ULONG keptValues[4]);

// Register access through the aperture (byte addresses).
ULONG ulCmmqsChipReadRegister(const CmmqsChip* chip, ULONG address);
// Chip start: the write-back block and the ring memory, each in its setting's pool. A pool the
// CPU cannot reach leaves the part unplaced; a reachable pool without room fails the start.
bool bCmmqsChipPlaceWriteBackBlock(CmmqsChip* chip);
bool bCmmqsChipPlaceRing(CmmqsChip* chip);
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

// Surface operations of the primary engine. Validation, the tile-mode check and the counter reset
// name no chip operation of their own: every request is accepted and described linearly (tile
// mode 1). A layout slot is programmed, and reset, on every engine of the device.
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

// --- Base operations of the common part ----------------------------------------------------

// Quiesce: GUI idle unless the micro engine is being initialised; then, when still not quiesced,
// a forced idle wait with the host-path flush armed, and the ring marked empty.
void vCmmqsChipEnsureQuiesced(CmmqsChip* chip);
// The submission body: after a signature mismatch, quiesce, hand the engine value over and
// record the signatures again; with flags 0x1800 the words go through the ring.
bool bCmmqsChipSubmitBody(CmmqsChip* chip, ULONG flags, const ULONG* words, ULONG dwords);
constexpr ULONG CMMQS_SUBMIT_THROUGH_RING = 0x1800;
// Runs a deferred operation once (state bit 12 -> bit 13).
void vCmmqsChipCompleteDeferred(CmmqsChip* chip);
// The engine-state notice to the miniport when the queue server asks for notices.
void vCmmqsChipNotifyEngineState(CmmqsDevice* device, ULONG state);

// Layout slots: `layout` null clears the slot. 0, or 17 for a slot beyond the chip's count.
ULONG ulCmmqsChipSetLayoutSlot(CmmqsChip* chip, ULONG slot, const CmmqsChip::LayoutSlot* layout);
// After a reset: every slot but the display's reserved two, again from its layout when marked in
// either mask, else cleared.
void vCmmqsChipReprogramLayoutSlots(CmmqsChip* chip, const ULONG masks[2], ULONG externalFlags);

struct CmmqsRect {
  LONG left, top, right, bottom;
};
// Clip rectangles into a packet buffer (kind 1, 2: the chip's lists; 3: one full-screen
// rectangle). Returns the next rectangle not sent, or null when all went.
const CmmqsRect* pCmmqsChipWriteClipRects(CmmqsChip* chip, ULONG kind, ULONG** target, const CmmqsRect* rects,
                                          ULONG count, const CmmqsRect& bounds);
ULONG ulCmmqsChipClipListMaximum(const CmmqsChip* chip, ULONG kind);
// The image-wide pending rectangle.
extern bool g_bCmmqsClipPending;
extern CmmqsRect g_CmmqsClipSaved;

// Linked chips: a second to fourth chip joins the first chip's group in index order.
bool bCmmqsChipLink(CmmqsChip* first, CmmqsChip* chip);
// Runs a slot on every linked chip in index order, up to the first empty entry; the first
// nonzero answer, else 0.
ULONG_PTR ulCmmqsChipCallAll(CmmqsChip* first, ULONG slot, ULONG_PTR a = 0, ULONG_PTR b = 0);

// --- Surface, fill and copy operations ----------------------------------------------------

struct CmmqsSurfaceRegisterRequest {
  ULONGLONG address;
  ULONG locationCode;
  ULONGLONG windowStart, windowSize;  // the location's aperture window
  ULONG pitch, height;
  ULONG formatIndex;
  ULONG slices, slice, sliceStride;
  ULONG swizzle;
  ULONG tiling[4];  // line C: two-bit fields
  ULONG tilingField;  // line C: three bits
};
constexpr ULONG CMMQS_REGISTERS_OUTSIDE_WINDOW = 107;
constexpr ULONG CMMQS_REGISTERS_SIZE_REFUSED = 1;
constexpr ULONG CMMQS_REGISTERS_FORMAT_REFUSED = 203;
ULONG ulCmmqsChipComputeSurfaceRegisters(CmmqsChip* chip, const CmmqsSurfaceRegisterRequest* in, ULONG image[7]);
ULONG ulCmmqsRegisterFormatBits(ULONG formatIndex);
void vCmmqsChipProgramSurfaceRegisterSet(CmmqsChip* chip, ULONG n, const ULONG* image);

struct CmmqsChipFill {
  ULONGLONG destination, source;  // GPU addresses
  ULONGLONG bytes;                // lines B and C: the whole surface
  ULONG* destinationCpu;          // a fill's pattern dword
  ULONG bitsPerPixel;
  ULONG value;
  // Line A's rectangle path.
  ULONG pitch, height, locationCode, sourcePitch, sourceLocation, colourFormat;
  BYTE placed;
  ULONG placementKind;
  ULONG words[3];  // colour (or source position), position, size
};
// 0 on success; a refused bits-per-pixel value on line A answers that value minus 2.
ULONG ulCmmqsChipFillSurface(CmmqsChip* chip, const CmmqsChipFill* fill);
ULONG ulCmmqsChipCopySurface(CmmqsChip* chip, const CmmqsChipFill* copy);
constexpr ULONGLONG CMMQS_COPY_STEP_BYTES = 0x100000;
constexpr ULONG CMMQS_COPY_BUSY_READS = 10000;
bool bCmmqsChipCopyMemoryByRegisters(CmmqsChip* chip, ULONGLONG source, ULONGLONG destination, ULONGLONG bytes,
                                     ULONG repeat);

// The layout of a surface description, through the client callback or the address library.
struct CmmqsSurfaceLayoutRequest {
  ULONG formatWord;  // class in bits 8-14, sub-format in bits 4-7
  ULONG locationEntry;
  ULONG width, height;
  ULONG bitsPerElement;
  ULONG tileMode;
  ULONG alignment, pitch, layoutHeight;  // given values (0: missing)
  ULONGLONG size;
  ULONG tileWord;  // line C: packed tile fields
};
void vCmmqsChipComputeSurfaceLayout(CmmqsChip* chip, CmmqsSurfaceLayoutRequest* rq, ULONG pitch, ULONG height);
bool bCmmqsChipCreateAddressLibrary(CmmqsChip* chip);
void vCmmqsChipDestroyAddressLibrary(CmmqsChip* chip);

ULONG ulCmmqsChipComputeMaxContextIndex(CmmqsChip* chip);
bool bCmmqsChipWaitIdle(CmmqsChip* chip, bool force);
