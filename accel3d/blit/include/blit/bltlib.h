// Blit library: the records and the C entries that the device core and the hardware layers call.
// Every record is fixed word by word; the static_asserts below are its layout.
#pragma once
#include <cstddef>
#include <cstdint>
#include "win/types.h"

// Status numbers of every entry.
constexpr uint32_t BLT_OK = 0;
constexpr uint32_t BLT_FAILED = 1;          // creation failed, misaligned allocation, rectangles left undone
constexpr uint32_t BLT_OUT_OF_MEMORY = 2;
constexpr uint32_t BLT_INVALID = 3;         // null handle or a combination the entry refuses
constexpr uint32_t BLT_UNSUPPORTED = 4;     // the caller falls back, usually to the CPU
constexpr uint32_t BLT_NO_CMD_SPACE = 5;
constexpr uint32_t BLT_VIDMEM_DISABLED = 6; // creation flag bit 2 clear

constexpr uint32_t BLT_LIB_VERSION = 0x00190001;

typedef void* BltLibHandle;  // a device or a context

// A 64-bit GPU address or byte offset, kept as the low word then the high word.
struct BltQword {
    uint32_t Low;
    uint32_t High;
    uint64_t Value() const { return (uint64_t)High << 32 | Low; }
    void Set(uint64_t v) {
        Low = (uint32_t)v;
        High = (uint32_t)(v >> 32);
    }
};
static_assert(sizeof(BltQword) == 8);

struct BltRect {
    int32_t left, top, right, bottom;  // right and bottom exclusive
};
static_assert(sizeof(BltRect) == 16);

struct BltPoint {
    int32_t x, y;
};

// ---- client services ----

struct BltVidAllocRequest {
    uint32_t Flags;      // 6 device-wide buffers, 9 the small sync buffer, 13 the family-8 scratch block
    uint32_t Size;       // bytes
    uint32_t Alignment;  // bytes, 0 = none
};
static_assert(sizeof(BltVidAllocRequest) == 12);

struct BltVidAllocation {
    void* Allocation;  // the client's handle, null = none
    uint32_t Reserved;
    BltQword GpuAddress;
};
static_assert(sizeof(BltVidAllocation) == 16);

struct BltRelocRequest {
    void* Allocation;
    uint32_t Value;        // the address word being patched
    uint32_t Kind;
    uint32_t Slot;
    uint32_t DwordOffset;  // of the patched word from the start of its packet
    uint32_t Flags;        // bit 11: first of a pair (creation flag bit 0)
};
static_assert(sizeof(BltRelocRequest) == 24);

constexpr uint32_t BLT_RELOC_PAIR = 1u << 11;

// The two-word records the memory and command callbacks take: {0, byte count}, {0, allocation},
// {dword count, relocation count}.
struct BltSysAllocRecord {
    uint32_t Zero;
    uint32_t Bytes;
};
struct BltLockRecord {
    uint32_t Zero;
    void* Allocation;
};
struct BltCmdSpaceRecord {
    uint32_t Dwords;
    uint32_t Relocs;
};

typedef void* (STDCALL* PFN_BLT_SYSMEM_ALLOC)(const BltSysAllocRecord* record);
typedef void (STDCALL* PFN_BLT_SYSMEM_FREE)(void* p);
typedef uint32_t (STDCALL* PFN_BLT_VIDMEM_ALLOC)(void* client, const BltVidAllocRequest* request,
                                                 BltVidAllocation* out);
typedef uint32_t (STDCALL* PFN_BLT_VIDMEM_FREE)(void* client, void* allocation);
typedef void* (STDCALL* PFN_BLT_LOCK)(void* client, const BltLockRecord* record);
typedef void (STDCALL* PFN_BLT_UNLOCK)(void* client, void* allocation);
typedef uint32_t (STDCALL* PFN_BLT_ENSURE_CMD_SPACE)(void* cmdBuf, const BltCmdSpaceRecord* record);
typedef void (STDCALL* PFN_BLT_ADD_RELOC)(void* cmdBuf, const BltRelocRequest* request);
typedef uint32_t* (STDCALL* PFN_BLT_RESERVE_CMD_SPACE)(void* cmdBuf, uint32_t dwords);
typedef uint32_t (STDCALL* PFN_BLT_CMD_SPACE_LEFT)(void* cmdBuf);

struct BltLibClientCallbacks {
    PFN_BLT_SYSMEM_ALLOC pfnSysMemAlloc;
    PFN_BLT_SYSMEM_FREE pfnSysMemFree;
    PFN_BLT_VIDMEM_ALLOC pfnVidMemAlloc;
    PFN_BLT_VIDMEM_FREE pfnVidMemFree;
    PFN_BLT_LOCK pfnLock;
    PFN_BLT_UNLOCK pfnUnlock;
    PFN_BLT_ENSURE_CMD_SPACE pfnEnsureCmdSpace;
    PFN_BLT_ADD_RELOC pfnAddReloc;
    PFN_BLT_RESERVE_CMD_SPACE pfnReserveCmdSpace;
    PFN_BLT_CMD_SPACE_LEFT pfnCmdSpaceLeft;
};
static_assert(sizeof(BltLibClientCallbacks) == 40);

// Main buffer first, auxiliary (DMA-engine) buffer second; opaque to the library.
struct BltClientCmdBufPair {
    void* MainCmdBuf;
    void* AuxCmdBuf;
};

// ---- creation ----

constexpr uint32_t BLT_CREATE_RELOC_PAIRS = 1u << 0;
constexpr uint32_t BLT_CREATE_VIDMEM_ALLOWED = 1u << 2;
constexpr uint32_t BLT_CREATE_NO_PREAMBLE = 1u << 5;
constexpr uint32_t BLT_CREATE_CLIENT_WORK_AREA = 1u << 6;
constexpr uint32_t BLT_CREATE_LARGE_DEVICE_INFO = 1u << 7;
constexpr uint32_t BLT_MAX_GPUS = 4;
constexpr uint32_t BLT_SAMPLE_TABLES = 32;

// The command manager's build reads the record without the colour-range selector and the reserved
// word between the work-area handle and its address.
struct BltLibCreateInfo {
    uint32_t Version;
    void* ClientHandle;
    uint32_t TilingConfig;
    uint32_t Setting1;
    uint32_t Setting2;
    uint32_t Setting3;
    uint32_t Setting4;
    uint32_t GpuCount;    // 0 = 1, at most 4
    uint32_t FamilyCode;  // 6 or 8
    uint32_t ChipCode[BLT_MAX_GPUS];
    uint32_t ChipRevision[BLT_MAX_GPUS];
    uint32_t Flags;
    uint32_t ChannelDefaultMode;
    uint32_t Setting5;
    uint32_t SysAllocGranule;  // 0 = 0x40000
#ifndef BLTLIB_CLIENT_ORRINMGR
    uint32_t VideoRangeYuv;
#endif
    BltLibClientCallbacks Callbacks;
    uint32_t Reserved;
    uint32_t DeviceId;
    uint32_t SampleTableMask;                   // bit k mod 32: table k is supplied
    const BltPoint* SampleTables[BLT_SAMPLE_TABLES];  // entry k-1: k positions
    void* AddrLibHandle;
    uint32_t Setting6;
#ifndef BLTLIB_CLIENT_ORRINMGR
    uint32_t Reserved2;
#endif
    uint32_t Setting7;
    uint32_t Setting8;
};
#ifndef BLTLIB_CLIENT_ORRINMGR
static_assert(sizeof(BltLibCreateInfo) == 288);
static_assert(offsetof(BltLibCreateInfo, VideoRangeYuv) == 84);
static_assert(offsetof(BltLibCreateInfo, Callbacks) == 88);
static_assert(offsetof(BltLibCreateInfo, SampleTables) == 140);
static_assert(offsetof(BltLibCreateInfo, AddrLibHandle) == 268);
static_assert(offsetof(BltLibCreateInfo, Setting8) == 284);
#else
static_assert(sizeof(BltLibCreateInfo) == 280);
static_assert(offsetof(BltLibCreateInfo, Callbacks) == 84);
#endif

struct BltLibDeviceInfo {
    BltLibHandle Device;
    uint32_t Caps[6];
};
static_assert(sizeof(BltLibDeviceInfo) == 28);

// ---- surfaces ----

struct BltSurfaceDesc {
    uint32_t Flags;
    void* Allocation;
    BltQword GpuAddress;
    uint32_t EndianSwap;
    uint32_t BaseTileSwizzle;
    uint32_t Width;   // elements (4x4 blocks for block formats)
    uint32_t Height;
    uint32_t Pitch;   // elements
    uint32_t PaddedHeight;
    uint32_t Depth;
    uint32_t SliceSize;
    uint32_t SliceIndex;
    uint32_t SampleCount;
    uint32_t Format;    // BltFormat 1..153
    uint32_t TileMode;  // 0, 1 linear; 2 and above tiled
    uint32_t IsDepth;
    // Codes: tile split, stencil tile split, banks, bank width, bank height, FMASK bank height,
    // macro aspect (words 2-4 and 6 in the order of the surface's packed tile word, bits 0-11).
    uint32_t TilingParams[7];
    uint32_t MetaFlags;
    void* MetaAllocation;
    BltQword MetaAddress;
    uint32_t MetaTileSwizzle;
    uint32_t MetaPitch;
    uint32_t MetaBlockWidth;
    uint32_t MetaBlockHeight;
    uint32_t Reserved1;
    void* Meta2Allocation;
    BltQword Meta2Address;
    uint32_t Meta2TileSwizzle;
    uint32_t Meta2Size;
    uint32_t Reserved2[2];
    void* AuxAllocation;
    uint32_t Reserved3;
    BltQword AuxAddress;
    uint32_t AuxTileSwizzle;
    uint32_t ClearValue[4];
    const BltPoint* SamplePattern[2];
    uint32_t SampleWords[2];
    uint32_t SampleCode;
};
static_assert(sizeof(BltSurfaceDesc) == 216);
static_assert(offsetof(BltSurfaceDesc, GpuAddress) == 8);
static_assert(offsetof(BltSurfaceDesc, TilingParams) == 68);
static_assert(offsetof(BltSurfaceDesc, MetaAddress) == 104);
static_assert(offsetof(BltSurfaceDesc, Meta2Address) == 136);
static_assert(offsetof(BltSurfaceDesc, AuxAddress) == 168);
static_assert(offsetof(BltSurfaceDesc, ClearValue) == 180);
static_assert(offsetof(BltSurfaceDesc, SampleCode) == 212);

// Descriptor flag bits the library core reads.
constexpr uint32_t BLT_DESC_BOTH_META = 1u << 2;
constexpr uint32_t BLT_DESC_COLOR_META = 1u << 5;
constexpr uint32_t BLT_DESC_PER_SAMPLE = 1u << 6;  // destination: one pass per sample of SampleMask
constexpr uint32_t BLT_DESC_PASS_BIT7 = 1u << 7;
constexpr uint32_t BLT_DESC_BUFFER_OPTION = 1u << 8;

// The super-sampling pattern block shared by several requests.
struct BltPatternFields {
    uint32_t PatternMode;  // 2 enables the pattern
    uint32_t PatternData[16];
    uint32_t PatternWidth;
    uint32_t PatternHeight;
    BltPoint PatternPositions[4];
};
static_assert(sizeof(BltPatternFields) == 108);

// ---- requests ----

struct BltCopyDesc {
    uint32_t Flags;
    uint32_t Param;
    BltSurfaceDesc Src;
    BltSurfaceDesc Dst;
    uint32_t RectCount;  // 0 = 1
    const BltRect* SrcRects;
    const BltRect* DstRects;
    uint32_t Reserved;
    BltQword SrcOffset;
    BltQword DstOffset;
    uint32_t WriteMask;  // 0 = 15
    uint32_t ClipCount;
    const BltRect* ClipRects;
    uint32_t SrcColorKey;
    uint32_t DstColorKey;
    uint32_t RotationOrSwizzle;
    uint32_t BlendParams[16];
    uint32_t ExtraWord0;
    uint32_t ExtraWord1;
    uint32_t ExtraBlock[4];
    uint32_t PatternCount;
    uint32_t Reserved2;
    uint32_t SampleMask;
    BltPatternFields Pattern;
    uint32_t RectsNotDone;  // out
    uint32_t Option;
};
static_assert(sizeof(BltCopyDesc) == 178 * 4);
static_assert(offsetof(BltCopyDesc, RectCount) == 440);
static_assert(offsetof(BltCopyDesc, SrcOffset) == 456);
static_assert(offsetof(BltCopyDesc, BlendParams) == 496);
static_assert(offsetof(BltCopyDesc, Pattern) == 596);
static_assert(offsetof(BltCopyDesc, RectsNotDone) == 704);

struct BltCopyRequest {
    BltRect SrcRect;
    BltRect DstRect;
    BltCopyDesc Desc;
};
static_assert(sizeof(BltCopyRequest) == 186 * 4);

// Copy flag bits.
constexpr uint32_t BLT_COPY_RAW = 1u << 0;
constexpr uint32_t BLT_COPY_PREDICATED = 1u << 6;
constexpr uint32_t BLT_COPY_ROTATE_DST = 1u << 11;
constexpr uint32_t BLT_COPY_ROTATE_SRC = 1u << 12;
constexpr uint32_t BLT_COPY_CPU = 1u << 16;
constexpr uint32_t BLT_COPY_MIRROR_A = 1u << 17;
constexpr uint32_t BLT_COPY_MIRROR_B = 1u << 18;

struct BltFillDesc {
    uint32_t Flags;
    uint32_t RectCount;  // 0 = 1
    const BltRect* Rects;
    uint32_t Reserved;
    BltSurfaceDesc Color;
    uint32_t FillColor[4];  // floats red, green, blue, alpha (raw words for YUV fills)
    BltSurfaceDesc Depth;
    float DepthValue;
    uint32_t StencilValue;
    uint32_t WriteMask;  // 0 = 15
    uint32_t ClipCount;
    const BltRect* ClipRects;
    uint32_t PatternCount;
    uint32_t Reserved2[2];
    BltPatternFields Pattern;
    uint32_t RectsNotDone;  // out
    uint32_t Rotation;
    uint32_t Option;
};
static_assert(sizeof(BltFillDesc) == 154 * 4);
static_assert(offsetof(BltFillDesc, FillColor) == 232);
static_assert(offsetof(BltFillDesc, DepthValue) == 464);
static_assert(offsetof(BltFillDesc, Pattern) == 496);
static_assert(offsetof(BltFillDesc, RectsNotDone) == 604);

struct BltFillRequest {
    BltRect Rect;
    BltFillDesc Desc;
};
static_assert(sizeof(BltFillRequest) == 158 * 4);

constexpr uint32_t BLT_FILL_COLOR = 1u << 3;
constexpr uint32_t BLT_FILL_DEPTH = 1u << 4;
constexpr uint32_t BLT_FILL_STENCIL = 1u << 5;
constexpr uint32_t BLT_FILL_PREDICATED = 1u << 6;
constexpr uint32_t BLT_FILL_PER_PATTERN = 1u << 8;
constexpr uint32_t BLT_FILL_CPU = 1u << 10;

struct BltResolveRequest {
    uint32_t Flags;  // bit 1 predicated
    uint32_t Mode;   // 0 nothing, 1 plain, 2 with sub-mode, 3 through metadata, 4 through the mask
    uint32_t SubMode;
    uint32_t Reserved;
    BltSurfaceDesc Src;
    BltSurfaceDesc Dst;
    uint32_t SampleCount;  // 0 = the source's
    uint32_t PatternCount;
    uint32_t Reserved2[2];
    uint32_t PatternMode;
    uint32_t PatternData[16];
    uint32_t PatternWidth;
    uint32_t PatternHeight;
    BltPoint PatternPositions[4];
    uint32_t PatternSpare;
};
static_assert(sizeof(BltResolveRequest) == 144 * 4);
static_assert(offsetof(BltResolveRequest, SampleCount) == 448);

struct BltDecompressRequest {
    uint32_t Flags;  // bit 0 in place, bit 2 inside Rect only
    uint32_t Kind;   // 0 colour, 1 depth, 2 depth and stencil, 3 third expand
    BltSurfaceDesc Surface;
    BltSurfaceDesc Target;
    BltRect Rect;
    uint32_t PatternCount;
    uint32_t Reserved[2];
    BltPatternFields Pattern;
};
static_assert(sizeof(BltDecompressRequest) == 144 * 4);

struct BltSelfCopyRequest {
    uint32_t Reserved[2];
    BltSurfaceDesc Src;
    BltSurfaceDesc DepthTarget;
};
static_assert(sizeof(BltSelfCopyRequest) == 110 * 4);

struct BltGradientRequest {
    uint32_t Reserved[2];
    BltSurfaceDesc Dst;
    BltPoint Vertices[3];
    uint32_t Reserved2[2];
    uint32_t Colors[16];
    uint32_t IsTriangle;
    uint32_t ClipCount;
    const BltRect* ClipRects;
    uint32_t RectsNotDone;  // out
};
static_assert(sizeof(BltGradientRequest) == 84 * 4);

struct BltAATextRequest {
    uint32_t Flags;  // bit 0 destination as second source, bit 1 Extra as third
    uint32_t Reserved;
    BltSurfaceDesc Glyphs;
    BltSurfaceDesc Dst;
    BltRect SrcRect;
    BltRect DstRect;
    float Colors[8];
    BltSurfaceDesc Extra;
    uint32_t ExtraSelect;  // 0..15
    uint32_t WriteMask;    // 0 = 15
    uint32_t ClipCount;
    const BltRect* ClipRects;
    uint32_t RectsNotDone;  // out
};
static_assert(sizeof(BltAATextRequest) == 185 * 4);

struct BltMetadataFillRequest {
    uint32_t Flags;   // bit 0 predicated, bit 2 dword units, bit 3 CPU path
    uint32_t Engine;  // 0 3D engine, 1 command-processor DMA, 2 copy engine
    void* Allocation;
    uint32_t Reserved;
    BltQword GpuAddress;
    uint32_t Count;
    uint32_t Value;
    uint32_t DmaOption;
    uint32_t CountNotDone;  // out
};
static_assert(sizeof(BltMetadataFillRequest) == 10 * 4);
static_assert(offsetof(BltMetadataFillRequest, GpuAddress) == 16);

struct BltBufferCopyRequest {
    uint32_t Flags;   // bit 0 predicated, bit 2 CPU path
    uint32_t Engine;
    void* DstAllocation;
    uint32_t Reserved;
    BltQword DstAddress;
    void* SrcAllocation;
    uint32_t Reserved2;
    BltQword SrcAddress;
    uint32_t Size;
    uint32_t DmaOption;
    uint32_t Blocks[3][4];
    uint32_t Option;
    uint32_t BytesNotDone;  // out
};
static_assert(sizeof(BltBufferCopyRequest) == 26 * 4);
static_assert(offsetof(BltBufferCopyRequest, SrcAddress) == 32);

struct BltCompositionRequest {
    uint32_t Flags;
    uint32_t Reserved;
    BltSurfaceDesc Dst;
    BltSurfaceDesc Src;
    BltSurfaceDesc AltSrc;
    BltSurfaceDesc Plane1;
    BltSurfaceDesc Plane2;
    int32_t DstX;
    int32_t DstY;
    void* BufferAllocation;
    uint32_t Reserved2;
    BltQword BufferAddress;
    uint32_t Layout;  // 0..10
    uint32_t Rotation;
    uint32_t Matrix[4];
};
// The largest request: the device core keeps one scratch record of this size.
static_assert(sizeof(BltCompositionRequest) == 1136);
static_assert(offsetof(BltCompositionRequest, BufferAddress) == 1104);

struct BltEncodeRequest {
    uint32_t Flags;  // bit 0 sub-rectangle
    uint32_t Reserved;
    BltSurfaceDesc Dst;
    BltSurfaceDesc Src;
    BltSurfaceDesc Src3;
    BltSurfaceDesc Src2;
    int32_t X;
    int32_t Y;
    uint32_t Reserved2[3];
    uint32_t Rotation;  // must be 0
};
static_assert(sizeof(BltEncodeRequest) == 224 * 4);

struct BltPaletteRequest {
    BltSurfaceDesc Src;
    BltSurfaceDesc Dst;
    BltSurfaceDesc Palette;
    BltRect SrcRect;
    BltRect DstRect;
};
static_assert(sizeof(BltPaletteRequest) == 170 * 4);

struct BltTransferRequest {
    uint32_t Flags;   // bit 0 CPU path
    uint32_t Engine;  // 0 3D engine, 2 copy engine
    BltSurfaceDesc Src;
    BltSurfaceDesc Dst;
    uint32_t PatternCount;
    uint32_t Reserved;
    uint32_t SampleMask;
    BltPatternFields Pattern;
    uint32_t FilterWord0;
    uint32_t Reserved2;
    uint32_t FilterWord1;
    uint32_t FilterWord2;
};
static_assert(sizeof(BltTransferRequest) == 144 * 4);

// ---- entries ----
// Operations take the handle and the request in the two register arguments; creation takes its
// two on the stack.

extern "C" {
uint32_t STDCALL dBltLibCreateDevice(const BltLibCreateInfo* createInfo, BltLibDeviceInfo* deviceInfo);
uint32_t FASTCALL dBltLibDestroyDevice(BltLibHandle device);
BltLibHandle FASTCALL pBltLibCreateContext(BltLibHandle device, const BltClientCmdBufPair* cmdBufs);
uint32_t FASTCALL dBltLibDestroyContext(BltLibHandle context);
uint32_t FASTCALL dBltLibCopy(BltLibHandle context, BltCopyDesc* request);
#ifndef BLTLIB_CLIENT_ORRINMGR
uint32_t FASTCALL dBltLibBufferCopy(BltLibHandle context, BltBufferCopyRequest* request);
#else
uint32_t FASTCALL dBltLibDepthCopy(BltLibHandle context, BltBufferCopyRequest* request);
#endif
#ifndef BLTLIB_CLIENT_ORRINMGR
uint32_t FASTCALL dBltLibFill(BltLibHandle context, BltFillDesc* request);
uint32_t FASTCALL dBltLibResolve(BltLibHandle context, const BltResolveRequest* request);
uint32_t FASTCALL dBltLibDecompress(BltLibHandle context, const BltDecompressRequest* request);
uint32_t FASTCALL dBltLibSelfCopy(BltLibHandle context, const BltSelfCopyRequest* request);
uint32_t FASTCALL dBltLibGradientFill(BltLibHandle context, BltGradientRequest* request);
uint32_t FASTCALL dBltLibAATextOut(BltLibHandle context, BltAATextRequest* request);
uint32_t FASTCALL dBltLibFillMetadata(BltLibHandle context, BltMetadataFillRequest* request);
uint32_t FASTCALL dBltLibDesktopComposition(BltLibHandle context, const BltCompositionRequest* request);
uint32_t FASTCALL dBltLibTalenEncode(BltLibHandle context, const BltEncodeRequest* request);
uint32_t FASTCALL dBltLibTalenTranslatePalette(BltLibHandle context, const BltPaletteRequest* request);
uint32_t FASTCALL dBltLibTransfer(BltLibHandle context, const BltTransferRequest* request);
#else
// The command manager's build: its context state entries (context slots 3 and 4).
uint32_t FASTCALL dBltLibEmitContextState(BltLibHandle context);
uint32_t FASTCALL dBltLibEmitShortState(BltLibHandle context);
#endif
}
