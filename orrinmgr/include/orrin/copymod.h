// The copy module of families 3 to 5 as the manager sees it: the creation record, the versioned
// interface record with its operation slots, the submission descriptor and the requests that the
// slots take. The module talks to the rest of the manager through these records only.
#pragma once
#include <cstddef>

#include "win/types.h"

// ---- status numbers ----
constexpr ULONG kBcOk = 0;
constexpr ULONG kBcNoMemory = 1;
constexpr ULONG kBcNoCommandSpace = 2;
constexpr ULONG kBcRelocationsFull = 3;
constexpr ULONG kBcUnsupported = 4;
constexpr ULONG kBcBadArgument = 5;
constexpr ULONG kBcUnknownFormat = 6;
constexpr ULONG kBcBadTiling = 7;
constexpr ULONG kBcWriterOverflow = 11;

struct BcCreateInfo {
  ULONG chipCode;
  ULONG chipRevision;
  ULONG unread;
  void* registerBlock;
  ULONG adapterWord;  // the adapter's allocation alignment
};
static_assert(sizeof(BcCreateInfo) == 20);

// ---- requests ----

struct BcRect {
  LONG left, top, right, bottom;  // right and bottom exclusive
};

// Rectangles of a clip list; `used` tells the list is there at all.
struct BcClipList {
  ULONG used;
  ULONG count;
  const BcRect* rects;
  ULONG firstIndex;
  ULONG lastDone;
};

struct BcSurfaceRef {
  ULONG handle;  // allocation handle, 0 for none
  ULONG offset;
  ULONG pitch;
  ULONG format;
  ULONG tiling;
};

constexpr ULONG kBcCopySourceKey = 0x1;
constexpr ULONG kBcCopyDestinationKey = 0x2;
constexpr ULONG kBcCopyOverlap = 0x100;
constexpr ULONG kBcCopyLeftToRight = 0x200;
constexpr ULONG kBcCopyTopToBottom = 0x400;

struct BcCopyRequest {
  BcSurfaceRef source;
  BcSurfaceRef destination;
  BcRect sourceRect;
  BcRect destinationRect;
  BcClipList clip;
  ULONG copyFlags;
  ULONG sourceKey;
  ULONG destinationKey;
};

struct BcFillRequest {
  BcSurfaceRef destination;
  BcRect rect;
  ULONG color;  // A8R8G8B8 in, the pixel value written out
  BcClipList clip;
};

struct BcRelocation {
  BYTE kind;  // 11 source address, 12 destination address
  BYTE reserved[3];
  ULONG position;  // bytes from the submission's bufferStart
  ULONG offset;
  ULONG handle;
};
static_assert(sizeof(BcRelocation) == 16 && offsetof(BcRelocation, position) == 4);
constexpr BYTE kBcRelocSource = 11;
constexpr BYTE kBcRelocDestination = 12;

constexpr ULONG kBcSubmitRelocations = 0x1;
constexpr ULONG kBcEndFlushWait = 0x1;
constexpr ULONG kBcEndFlush = 0x2;

struct BcSubmission {
  void* context;
  void* secondContext;
  ULONG bufferStart;
  ULONG relocCapacity;
  BcRelocation* relocArray;
  ULONG relocCount;
  ULONG submitFlags;
  ULONG endFlags;
};
static_assert(sizeof(BcSubmission) == 32);

struct BcSizeQuery {
  ULONG version;  // 1
  ULONG placementFlags;
  ULONG format;
  ULONG width;
  ULONG height;
  ULONG unread;
  ULONG tiling;
};
struct BcSurfaceSize {
  ULONG pitch;
  ULONG rows;
  ULONG alignment;
  ULONG size;
  ULONG zero[2];
};
struct BcSizeReply {
  ULONG version;  // 1
  BcSurfaceSize surface;
};

struct BcTileRequest {
  ULONG width;
  ULONG height;
  ULONG pitch;  // bytes, shared by the linear buffer and the tiled surface
  ULONG format;
  ULONG tiling;
};

// ---- requests of the three-dimensional slots ----

struct BcBlitSurface {
  ULONG handle;
  ULONG address;
  ULONG width, height;  // pixels
  ULONG pitch;          // bytes
  ULONG format;
  ULONG rotation;  // quarter turns 0-3
  ULONG tiling;
};

constexpr ULONG kBcBlitNoMerge = 0x1;           // flags A: the two lists may not be merged
constexpr ULONG kBcRequestWorking = 0x80000000;  // set by the module while it works on a request
constexpr ULONG kBcBlitBorderValid = 0x1;        // flags B
constexpr ULONG kBcBlitNotSupported = 0x2;
constexpr ULONG kBcBlitDirectOutput = 0x4;
constexpr ULONG kBcSubmitRotation = 0x1;  // submission flag: rotated operations are allowed

constexpr ULONG kBcUnsupportedRequest = 10;

// Slot pfnBcBlit3D; the YUV slots take the same layout with their flags in flagsB and the clip
// rectangles in rectCount/rects.
struct BcBlitRequest {
  BcBlitSurface source;
  BcBlitSurface destination;
  BcRect sourceRect;
  BcRect destinationRect;
  ULONG rectCount;
  const BcRect* rects;
  ULONG firstRect;  // resume point, in
  ULONG lastDone;   // out
  const BcRect* sourceRects;
  ULONG flagsA;
  ULONG flagsB;
  ULONG borderColor;
};
using BcYuvRequest = BcBlitRequest;

struct BcFill3DRequest {
  BcBlitSurface destination;
  BcRect rect;
  ULONG color;
  ULONG rectCount;
  const BcRect* rects;
  ULONG firstRect;
  ULONG lastDone;
  ULONG flags;
};

// The inline-data request: a register header and rows of source dwords carried inside the command
// space.
using BcCpuCopyRoutine = void* (*)(void* destination, const void* source, ULONG count);
struct BcHostDataRequest {
  ULONG destination;       // GPU address
  ULONG position[2];       // destination position words: y, x
  ULONG size[2];           // rows, elements a row
  ULONG rotation;          // 1..4
  ULONG destinationPitch;  // pitch word
  ULONG clip[4];
  ULONG packetDwords;  // dwords of the rows
  ULONG format;        // module format code
  ULONG sourcePitch;   // bytes from one source row to the next
  ULONG rows;
  ULONG rowDwords;
  BcCpuCopyRoutine copy;  // null: a plain copy
};
constexpr ULONG kBcHostDataHeaderBytes = 68;

// ---- the interface record ----

using BcOperationSlot = ULONG (*)(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
using BcHostDataSlot = ULONG (*)(void* request, void* unread, const void* source, BYTE** cmdPtrRef,
                                 ULONG* cmdBytesRef);
using BcTileCopySlot = BOOL (*)(const BcTileRequest* request, ULONG toTiled, BYTE* linear, BYTE* tiledBase);
using BcSurfaceSizeSlot = BOOL (*)(void* context, const BcSizeQuery* query, BcSizeReply* reply);
using BcCloneSlot = ULONG (*)(void* context, void** clone);
using BcDestroySlot = void (*)(void* context);

constexpr ULONG kBcInterfaceBytes = 88;
constexpr ULONG kBcInterfaceVersion = 11;

struct BcInterface {
  ULONG size;
  ULONG version;
  void* context;
  BcTileCopySlot pfnBcTileCopy;
  BcSurfaceSizeSlot pfnBcSurfaceSize;
  BcOperationSlot pfnBcFill3D;
  BcOperationSlot pfnBcBlit3D;
  BcOperationSlot pfnBcPackedYuvBlit;
  BcOperationSlot pfnBcPlanarYuvBlit;
  BcOperationSlot unsupported[2];
  void* empty11;
  BcOperationSlot pfnBcFill2D;
  BcOperationSlot pfnBcCopy2D;
  void* empty14[4];
  BcHostDataSlot pfnBcHostData;
  BcCloneSlot pfnBcCloneContext;
  BcDestroySlot pfnBcDestroyContext;
  void* empty21;
};
static_assert(sizeof(BcInterface) == kBcInterfaceBytes && offsetof(BcInterface, pfnBcCopy2D) == 52);
static_assert(offsetof(BcInterface, pfnBcHostData) == 72 && offsetof(BcInterface, pfnBcDestroyContext) == 80);

// ---- direct entries ----

// 0 with the record filled; 5 for a bad record or no register block; 4 for a chip not covered; 1 when
// no context could be made.
ULONG ulBcCreate(const BcCreateInfo* info, BcInterface* record);
void vBcDestroyByInterface(BcInterface* record);
BOOL bBcChipSupported(ULONG chipCode);
ULONG ulBcFormatBytes(ULONG format);

// The fast processor copies (destination, source, bytes) -> destination.
void* pBcCopyStream(void* destination, const void* source, ULONG count);
void* pBcCopySse(void* destination, const void* source, ULONG count);
void* pBcCopySseAligned(void* destination, const void* source, ULONG count);
