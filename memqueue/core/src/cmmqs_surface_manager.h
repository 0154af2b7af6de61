// The surface manager: surface objects by handle, their free list, the aperture page ranges, the
// deferred releases, the reserved regions and the placement of surfaces in the pools.
#pragma once
#include "cmmqs_handle_table.h"
#include "cmmqs_list.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_objects.h"

struct CmmqsClient;
struct CmmqsContext;
struct CmmqsSurfaceManager;

// The 80-byte creation record that the engine's describe operation fills.
struct alignas(4) CmmqsCreationRecord {
  ULONG handleHint;
  ULONG placementFlags;  // pool, state and extra byte in the low three bytes; bit 20 the engine flag
  ULONG flags;           // bits 0-3 pool class, 4-7 mapping class, 8-14 type
  ULONG reserved12;
  ULONGLONG size;
  ULONG width, secondSize, thirdSize;
  ULONG bitsPerElement;
  ULONGLONG pitch;
  ULONG height;
  CmmqsAlignment alignment;  // 52, 56
  ULONG tileMode;
  ULONG formatIndex;
  ULONG reported[2];  // the description's words at 168
  ULONG reserved76;
};
static_assert(offsetof(CmmqsCreationRecord, size) == 16);
static_assert(offsetof(CmmqsCreationRecord, bitsPerElement) == 36);
static_assert(offsetof(CmmqsCreationRecord, pitch) == 40);
static_assert(offsetof(CmmqsCreationRecord, alignment) == 52);
static_assert(offsetof(CmmqsCreationRecord, tileMode) == 60);
static_assert(sizeof(CmmqsCreationRecord) == 80);

// Flags-word fields of a surface and its creation record.
constexpr ULONG CMMQS_SURF_POOL_CLASS_MASK = 0xF;
constexpr ULONG CMMQS_SURF_MAPPING_SHIFT = 4;
constexpr ULONG CMMQS_SURF_MAPPING_MASK = 0xF0;
constexpr ULONG CMMQS_SURF_TYPE_MASK = 0x7F00;
constexpr ULONG CMMQS_SURF_TYPE_PRIMARY = 0x500;
constexpr ULONG CMMQS_SURF_TYPE_LINEAR = 0x3200;
constexpr ULONG CMMQS_SURF_MOVED = 0x10000;
constexpr ULONG CMMQS_SURF_RELEASED = 0x20000;
constexpr ULONG CMMQS_SURF_PRIMARY = 0x200000;
constexpr ULONG CMMQS_SURF_PRIMARY16 = 0x400000;
// Pool byte and state byte bits.
constexpr BYTE CMMQS_POOLBYTE_VIEW = 1u << 0;
constexpr BYTE CMMQS_POOLBYTE_HELD = 1u << 1;
constexpr BYTE CMMQS_POOLBYTE_PINNED = 1u << 2;
constexpr BYTE CMMQS_POOLBYTE_PER_CONTEXT = 1u << 6;
constexpr BYTE CMMQS_STATE_SAVE = 1u << 0;
constexpr BYTE CMMQS_STATE_ALIAS = 1u << 6;
constexpr BYTE CMMQS_STATE_RELEASE_OUTRIGHT = 1u << 7;  // the fenced mark of a relocation
// Extra-byte marks of the manager's own reservations: temporary ones go in the release pass,
// engine-mode ones when procedure 57 leaves mode 1.
constexpr BYTE CMMQS_EXTRA_TEMPORARY = 1u << 1;
constexpr BYTE CMMQS_EXTRA_MODE_RESERVED = 1u << 5;

constexpr ULONG CMMQS_ENGINE_COPIES = 3;

struct CmmqsSurfaceMetadata {
  CmmqsMemHandle block;
  ULONG offset, units, bytes;
};

// A display object's rectangle as procedures 41 and 35 keep it.
struct CmmqsDisplayRect {
  LONG left, top, right, bottom;
  ULONG value;
  ULONG mode;
  LONG originX, originY;
  LONG farX, farY;
};

struct CmmqsSurface {
  CmmqsObjectHeader header;
  void* next;  // links in the client's surface list
  void* previous;
  CmmqsClient* client;
  ULONG handle;
  ULONG flags;
  BYTE poolByte, stateByte, extraByte, counted;
  CmmqsMemHandle main;
  CmmqsMemHandle copies[CMMQS_ENGINE_COPIES];
  ULONGLONG size;
  CmmqsAlignment alignment;
  ULONG bitsPerElement;
  ULONGLONG pitch;
  ULONG pitchElements;
  ULONG width, height, tileMode, formatIndex;
  ULONG cpuAddress;         // first address value
  ULONGLONG secondAddress;  // the processor's address of the backing
  ULONGLONG releaseFence;
  ULONG releaseEngines;
  ULONG perDisplayTag;
  ULONG poolId;
  // What the surface operations keep: the creation record, the other object of an alias pair,
  // the metadata buffers (kinds 1, 2 and 4), the layout's use count and slots, the address
  // remembered for the calling process.
  CmmqsCreationRecord record;
  ULONG partnerHandle;
  CmmqsSurfaceMetadata metadata[3];
  ULONG layoutUses;
  ULONG layoutSlots;
  ULONG processMapping;
  CmmqsDisplayRect displayRect;
  ULONG viewUses;  // views bound to this shared surface
  // A surface shared with another process: the backings it has stood for (attach nodes). The
  // fence of a surface is `releaseFence` with `releaseEngines` as its flag word (2048 or 4096).
  CmmqsList attached;
};
using CmmqsSurfaceLinks = CmmqsListLinks<offsetof(CmmqsSurface, next)>;

// A run of 4096-byte aperture pages.
struct CmmqsPageSpan {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  ULONGLONG start;
  ULONG page;
  ULONG pages;
};
using CmmqsPageSpanLinks = CmmqsListLinks<offsetof(CmmqsPageSpan, next)>;
constexpr ULONG CMMQS_PAGE_BYTES = 4096;

// A surface backing or memory block parked until its fence passes.
constexpr ULONG CMMQS_DEFER_FIRST = 0x100;
constexpr ULONG CMMQS_DEFER_SECOND = 0x200;
struct CmmqsDeferredEntry {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  LONGLONG fence;
  ULONG releaseFlags;
  CmmqsMemHandle block;
  struct CmmqsMemoryBlock* memoryBlock;  // a memory block released after its fence
};
using CmmqsDeferredLinks = CmmqsListLinks<offsetof(CmmqsDeferredEntry, next)>;

// A region shared with the firmware, reserved again once the pools are set up.
struct CmmqsNotedRegion {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  ULONG poolId;  // 1 Frame Buffer, 2 Invisible Frame Buffer
  ULONGLONG offset;
  ULONGLONG length;
};
using CmmqsNotedRegionLinks = CmmqsListLinks<offsetof(CmmqsNotedRegion, next)>;

// The miniport's 24-byte reserved-region entry.
struct alignas(4) CmmqsReservedRegion {
  ULONGLONG size;
  ULONGLONG address;
  ULONG flags;  // bit 5 shared mapping class, bit 6 shared with the firmware
  ULONG reserved;
};
static_assert(sizeof(CmmqsReservedRegion) == 24);

struct CmmqsSurfaceManagerOps {
  void(CDECLCALL* destroy)(CmmqsSurfaceManager* manager, ULONG flags);
  CmmqsSurface*(CDECLCALL* createSurface)(CmmqsSurfaceManager* manager, CmmqsClient* client, ULONG handleHint,
                                          ULONG cpuAddress, const CmmqsMemHandle* backing,
                                          const CmmqsCreationRecord* record);
  void(CDECLCALL* releaseSurface)(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsSurface* surface);
  BYTE(CDECLCALL* evictSurface)(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsClient* client,
                                CmmqsSurface* surface, ULONG target);
  LONGLONG(CDECLCALL* fence)(CmmqsSurfaceManager* manager);
};

extern const CmmqsSurfaceManagerOps g_CmmqsSurfaceManagerOps;

// The surface manager's 32-byte per-display records: display 1's, display 2's, then the one that
// serves display 0 and below. With flag bit 0 the display's primary sits at the low address
// (`first`) and further surfaces stack above the high one (`second`); without it the primary ends
// at the high address and further surfaces stack below the low one. The word at 8 is the size.
constexpr ULONG CMMQS_DISPLAY_RECORD_LOW_FIRST = 1;
constexpr ULONG CMMQS_DISPLAY_RECORDS = 3;
struct alignas(4) CmmqsDisplayRecord {
  ULONG flags;
  ULONG word4;
  ULONG word8;
  ULONG unused12;
  ULONGLONG first;
  ULONGLONG second;
};
static_assert(sizeof(CmmqsDisplayRecord) == 32);

// The window over both displays that surfaces sharing a display cover.
struct CmmqsSharedWindow {
  BYTE valid;  // the manager holds an explicit display rectangle
  LONG left, top, right, bottom;
};

struct CmmqsSurfaceManager {
  CmmqsObjectHeader header;
  CmmqsHandleTable surfaces;  // CMM_HSURF
  CmmqsList freeObjects;      // pooled surface objects
  CmmqsList freePages;        // address order
  CmmqsList usedPages;
  CmmqsList deferred;         // fence order
  CmmqsList notes;            // newest first
  CmmqsClient* ownClient;
  ULONG surfaceAlignment;
  ULONGLONG reservedSizes[2];
  BYTE visibleRangeKnown;  // the visible range is computed on first use; procedure 92 forgets it
  BYTE regionsReserved;
  BYTE started;
  ULONG letGoCount;
  ULONG countedSurfaces;
  ULONG counters[2];
  ULONG placementWords[6];
  ULONGLONG fixedStart;
  CmmqsHandleTable blocks;  // CMM_HLOCK
  CmmqsDisplayRecord displays[CMMQS_DISPLAY_RECORDS];
  // What the first start reserved and measured.
  CmmqsSurface* primary;
  CmmqsSurface* reservedBlocks[15];
  ULONG tileAlignment;
  ULONGLONG startupUsage[6];  // Frame Buffer, Invisible, AGP, PCI GART, GART USWC, GART Cacheable
  ULONG startupWord;
  // Unit counts of a first start, reported by the information queries.
  ULONGLONG unitSize;
  ULONG visibleUnits;
  ULONG otherUnits;
  ULONG apertureAnswer[8];  // the miniport's answer to request 19
  CmmqsAddressRange visibleRange;  // empty: start == end
  // Window tracking: the tracked windows, and whether a change waits for processing on this
  // device (each device keeps its own word).
  CmmqsList trackedWindows;
  BYTE windowChangesPending;
  CmmqsSharedWindow sharedWindow;
};

CmmqsSurfaceManager* pCmmqsCreateSurfaceManager(CmmqsDevice* device);

// The record of display n (1 or 2), or the one serving display 0 and below; none past display 2.
CmmqsDisplayRecord* pCmmqsDisplayRecordOf(CmmqsSurfaceManager* manager, LONG display);

// The range of local memory the CPU sees beside the displays' reserved sizes, computed when not
// known; false when it is empty.
bool bCmmqsRefreshVisibleRange(CmmqsSurfaceManager* manager);
// The placement range's last step for flag bit 7 (mapping classes 8 and above): the range cut to
// the visible range, or the visible range itself without one; 10 when nothing of size bytes is left.
ULONG ulCmmqsClipToVisibleRange(CmmqsSurfaceManager* manager, ULONG flags, ULONGLONG size,
                                CmmqsAddressRange* range, bool* hasRange);
void vCmmqsDestroySurfaceManager(CmmqsSurfaceManager* manager);

// Surface objects: a pooled one with a CMM_HSURF handle, or none.
CmmqsSurface* pCmmqsTakeSurfaceObject(CmmqsSurfaceManager* manager);
void vCmmqsReturnSurfaceObject(CmmqsSurfaceManager* manager, CmmqsSurface* surface);

// Surface size: e bits per element (15 counts as 16), pitch alignment a, height alignment h; an
// alignment of 0 aligns nothing.
ULONGLONG ullCmmqsSurfaceSize(ULONG e, ULONG a, ULONG h, ULONGLONG w, ULONG n, ULONGLONG* pitch);
ULONG ulCmmqsRoundUpPow2(ULONG x);
ULONGLONG ullCmmqsAlign64(ULONGLONG value, ULONGLONG powerOfTwo);

// Aperture pages: first fit with `alignment` in bytes (a power of two, 0 for none).
CmmqsPageSpan* pCmmqsFindFreePages(CmmqsSurfaceManager* manager, ULONGLONG size, ULONGLONG alignment);
void vCmmqsReturnPages(CmmqsPageSpan* span, CmmqsSurfaceManager* manager);
// A range of free pages for the manager (start-up and tests).
bool bCmmqsAddFreePages(CmmqsSurfaceManager* manager, ULONGLONG start, ULONG pages);

// Deferred releases.
bool bCmmqsDeferBlock(CmmqsSurfaceManager* manager, const CmmqsMemHandle& block, LONGLONG fence, ULONG flags);
struct CmmqsMemoryBlock;
bool bCmmqsDeferMemoryBlock(CmmqsSurfaceManager* manager, CmmqsMemoryBlock* block, LONGLONG fence, ULONG flags);
void vCmmqsDestroyMemoryBlock(CmmqsSurfaceManager* manager, CmmqsMemoryBlock* block);
bool bCmmqsRetireDeferred(CmmqsSurfaceManager* manager, ULONG poolClassMask);
LONGLONG llCmmqsEngineTimestamp(const CmmqsDevice* device, ULONG engine);

ULONG ulCmmqsPoolGroup(ULONG poolId);
ULONG ulCmmqsPoolOfHeap(const CmmqsHeap* heap);
// Fills a rectangle {left, top, right, bottom} of a surface through the chip's fill operation with
// a kind and a value. Least form: the surface's values are its address, size, pitch and height.
ULONG ulCmmqsHandSurfaceToEngine(const LONG rectangle[4], CmmqsSurface* surface, ULONG kind, ULONG value,
                                 CmmqsSurfaceManager* manager);

// Copies a rectangle of one surface to a rectangle of another (or the same) through the chip's
// copy operation: both GPU addresses and tile modes, the positions packed as for a fill.
ULONG ulCmmqsHandSurfacePairToEngine(const LONG sourceRectangle[4], CmmqsSurface* source,
                                     const LONG targetRectangle[4], CmmqsSurface* target,
                                     CmmqsSurfaceManager* manager);

// Placement and the surface operations.
CmmqsSurface* pCmmqsPlaceSurface(CmmqsSurfaceManager* manager, CmmqsClient* client,
                                 const CmmqsCreationRecord* record, const CmmqsAddressRange* window, ULONG poolMask,
                                 ULONG* status, bool allowEviction);
ULONG ulCmmqsNoMemoryStatus(ULONG poolMask);
ULONG ulCmmqsPoolClassFor(ULONG poolId, ULONG requestedClass);
// A view of a shared surface for the client: it stands on the shared surface's backing and is
// counted in its use count. None with status 103 (no usable shared surface) or 16 (no object).
CmmqsSurface* pCmmqsBindSharedSurface(const CmmqsCreationRecord* request, CmmqsSurface* shared, CmmqsClient* client,
                                      bool allowEviction, CmmqsContext* context, ULONG* status);
bool bCmmqsAllocWithEngineCopies(CmmqsAlignment alignment, CmmqsMemoryManager* manager, ULONG poolMask,
                                 ULONGLONG size, const CmmqsAddressRange* window, CmmqsMemHandle handles[4]);
void vCmmqsReleaseSurfaceBacking(CmmqsSurfaceManager* manager, CmmqsSurface* surface, CmmqsClient* client,
                                 CmmqsContext* context);
bool bCmmqsReleaseLetGoSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG creationFlags);
bool bCmmqsEvictRange(const CmmqsCreationRecord* record, CmmqsSurfaceManager* manager,
                      const CmmqsAddressRange* window, ULONG flag);
ULONG ulCmmqsFindSurfaceByAddress(CmmqsSurfaceManager* manager, ULONG address);
// Moves a surface to new backing from the mask (contents copied); the new CPU address, or 0
// (also when the move found no backing and left the surface where it was).
ULONGLONG ullCmmqsMoveSurface(CmmqsSurface* surface, ULONG poolMask, CmmqsSurfaceManager* manager,
                              CmmqsContext* context, const CmmqsAddressRange* window, ULONG flag);
// The same with one pool's own allocation.
ULONGLONG ullCmmqsMoveSurfaceToPool(CmmqsSurface* surface, ULONG poolId, CmmqsSurfaceManager* manager);
// A new pool class (0 stands for 1): the surface moves when the class's pools differ from its
// old class's; false when it had to move and could not.
bool bCmmqsChangeSurfaceClass(CmmqsSurfaceManager* manager, CmmqsSurface* surface, CmmqsClient* client,
                              CmmqsContext* context, ULONG newClass);
// Unlinks every alias that stands for the surface under `handle`; true when all went.
bool bCmmqsEvictAliases(CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG handle);
// The surface with the lowest GPU address whose block overlaps [start, end), or none.
CmmqsSurface* pCmmqsNextSurfaceInRange(CmmqsSurfaceManager* manager, ULONGLONG start, ULONGLONG end);
bool bCmmqsAskClientsToGiveUp(CmmqsSurfaceManager* manager, const CmmqsClient* requester, ULONG kind, ULONG poolMask);
// The surfaces of a context's client, released as the context goes.
void vCmmqsReleaseContextSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context);
// Every surface of the context's client that may move out is evicted; the pinned and busy ones stay.
void vCmmqsEvictContextSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context);
// The surface object the device's CMM_HSURF table holds at this address, or null: procedures
// that are handed an object pointer act only on the device's own surfaces.
CmmqsSurface* pCmmqsKnownSurface(const CmmqsDevice* device, const void* object);

// Compression-tag ranges: tiles across × tiles down of the chip's tag table.
struct CmmqsTagTable {
  CmmqsHeap* heaps[3];
  ULONG alignment[3];
  ULONG unit[3];
  BYTE tail[3];
  ULONG tileWidth, tileHeight;
  BYTE tagLimit;
  ULONG chipLine;
};
struct CmmqsTagRange {
  CmmqsMemHandle memory;
  CmmqsMemHandle range;
};
constexpr uintptr_t CMMQS_NO_TAG_RANGE = 0xFFFFFFFFu;
ULONG ulCmmqsTagTiles(const CmmqsTagTable* table, ULONG width, ULONG height);
CmmqsTagRange* pCmmqsAllocTagRange(CmmqsMemoryManager* manager, const CmmqsTagTable* table, ULONG kind,
                                   ULONG width, ULONG height, bool allowTail);
ULONG ulCmmqsFreeTagRange(CmmqsTagRange* range);

// Fixed reservations for the manager's own client: one block at exactly [start, start + size)
// as a surface of the given type flags (0x601 Frame Buffer, 0x606 Invisible Frame Buffer).
CmmqsSurface* pCmmqsReserveFixedRange(CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG flags,
                                      ULONGLONG start, ULONGLONG size);
// The same with an alignment and an optional window.
CmmqsSurface* pCmmqsReserveRange(CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG flags, ULONGLONG size,
                                 ULONG alignment, const CmmqsAddressRange* window);
// The miniport's reserved regions at start-up: reserved at once, or noted when shared with the
// firmware; false when a reservation failed.
bool bCmmqsReserveRegions(CmmqsSurfaceManager* manager, CmmqsContext* context);
bool bCmmqsRecordNote(CmmqsSurfaceManager* manager, ULONG poolId, ULONGLONG offset, ULONGLONG length);
// An empty note (pool id 11), on no list.
CmmqsNotedRegion* pCmmqsCreateNote(CmmqsSurfaceManager* manager);
void vCmmqsDestroyNotes(CmmqsSurfaceManager* manager);
// Reserves each noted region again, halving what does not fit while it stays a page or more;
// the surfaces get `mark` in their extra byte. Answers how many were reserved.
ULONG ulCmmqsReserveNotedRegions(CmmqsSurfaceManager* manager, CmmqsContext* context, BYTE mark);
void vCmmqsReleaseTemporaryReservations(CmmqsSurfaceManager* manager, CmmqsContext* context);
bool bCmmqsRangeOverlapsNote(ULONG poolId, ULONGLONG start, ULONGLONG length, const CmmqsNotedRegion* note);
void vCmmqsEvictNotedOverlaps(CmmqsSurfaceManager* manager, CmmqsContext* context);

// The save list of procedures 38 and 37: a 32-byte header and 64-byte entries, one per saved
// surface in the two frame-buffer pools.
struct alignas(4) CmmqsSaveEntry {
  ULONG size;  // 64
  ULONG reserved4;
  ULONGLONG offset;  // from the lower frame-buffer base
  ULONGLONG bytes;
  ULONG reserved24[3];
  ULONG flags;  // bit 0: pool class 6
  ULONG reserved40[6];
};
static_assert(offsetof(CmmqsSaveEntry, bytes) == 16 && offsetof(CmmqsSaveEntry, flags) == 36);
static_assert(sizeof(CmmqsSaveEntry) == 64);
struct alignas(4) CmmqsSaveList {
  ULONG size;  // 32
  ULONG count;
  ULONGLONG firstTotal;
  ULONGLONG secondTotal;
  CmmqsSaveEntry* entries;
  ULONG reserved28;
};
static_assert(offsetof(CmmqsSaveList, entries) == 24 && sizeof(CmmqsSaveList) == 32);
CmmqsSaveList* pCmmqsPushSaveList(CmmqsSurfaceManager* manager);
void vCmmqsPopSaveList(CmmqsSurfaceManager* manager);
