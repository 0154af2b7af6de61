// Surfaces of families 6 to 8: the built-in tiling engine, the adapter's layout object with its two
// queries, and the records the locks and the central memory manager exchange with them.
#pragma once
#include <cstddef>

#include "orrin/records.h"

// ---- the built-in tiling engine ----

struct OrrinTilingConfig {
  LONG pipes;
  LONG banks;
  LONG groupSize;  // bytes
  ULONG flags;
  ULONG ones[4];
  LONG rowSize;       // bytes
  LONG bankSwapSize;  // bytes
  LONG sampleSplit;   // bytes
  ULONG backendDisabled[4];
  ULONG backendMap[8];
};
static_assert(sizeof(OrrinTilingConfig) == 92 && offsetof(OrrinTilingConfig, rowSize) == 32);
static_assert(offsetof(OrrinTilingConfig, backendDisabled) == 44 && offsetof(OrrinTilingConfig, backendMap) == 60);

constexpr ULONG kTileTiledAllowed = 0x3;
constexpr ULONG kTileBankSwap = 0x4;
constexpr ULONG kTileBankXor = 0x40;
constexpr ULONG kTilePromoteMultisample = 0x1000000;

// Indices of the four per-axis values: x, y, z (slices) and samples.
enum OrrinTileAxis { kAxisX = 0, kAxisY = 1, kAxisZ = 2, kAxisS = 3 };

struct OrrinTileLayout {
  ALIGNED_ULONGLONG baseOffset;
  LONG baseAlignment;
  LONG bits;
  LONG mode;
  LONG pipes, banks, groupSize;
  LONG dims[4];  // width, height, depth, samples (padded)
  LONG lead[4];
  LONG trail[4];
  LONG pitchAlignment, heightAlignment, depthAlignment, samplesPerSplit;
  ULONG flags;
  ULONG byteOrder;
  LONG bankSwapWidth;
  LONG depthExtra, depthPadding;
  LONG tileSplits;
  LONG rotation;
  LONG swizzle;
  BYTE* data;
  LONG macroWidth, macroHeight;
  LONG extent[4];
  LONG macroPerRow, macroPerSlice;
  LONG microPerMacro;
  LONG channels;
  LONG bitsPerMicro, bitsPerMicroSplit;
  LONG elementsPerSlice, bytesPerSlice;
  ALIGNED_ULONGLONG totalSize;
  LONG sliceCount;
};

// Layout modes the engine produces (0 = invalid).
constexpr LONG kLayoutLinearGeneral = 16;
constexpr LONG kLayoutLinearAligned = 17;

void vOrrinTilingDefaults(ULONG chipClass, OrrinTilingConfig* config);
void vOrrinTilingFromRegister(ULONG value, OrrinTilingConfig* config);
LONG ulOrrinLayoutModeOf(LONG tileMode, bool depth);
ULONG ulOrrinWideFormatBits(ULONG format);
ULONG ulOrrinColourFormatBits(ULONG format);

ULONG ulOrrinTileLayoutCompute(LONG bits, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode, bool depth,
                               const OrrinTilingConfig* config, OrrinTileLayout* layout);
ULONG ulOrrinTileLayoutByFormat(ULONG format, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                                bool depth, const OrrinTilingConfig* config, OrrinTileLayout* layout);
ULONG ulOrrinTileLayoutByColour(ULONG format, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                                const OrrinTilingConfig* config, OrrinTileLayout* layout);
ULONG ulOrrinTileLayoutByDepth(ULONG depthFormat, LONG width, LONG height, LONG slices, LONG samples, LONG tileMode,
                               const OrrinTilingConfig* config, OrrinTileLayout* layout);

// The 32-byte surface request of the engine and the central memory manager.
struct OrrinTileSurfaceRequest {
  ULONG size;  // 32; above 28 the swizzle word is present
  ULONG formatFlags;
  ULONG format;
  ULONG width;
  ULONG height;
  ULONG slices;
  ULONG tileMode;
  ULONG swizzle;
};
static_assert(sizeof(OrrinTileSurfaceRequest) == 32);
constexpr ULONG kFormatIsBits = 0x1;
constexpr ULONG kFormatWide = 0x2;
constexpr ULONG kFormatColour = 0x4;
constexpr ULONG kFormatDepth = 0x8;

// The 32-byte form of the surface reply (the 24-byte form packs the same values into 32-bit words).
struct OrrinTileSurfaceReply {
  ULONG size;
  ULONG pitch;
  ULONG sizePerRow;
  ULONG rows;
  ULONG baseAlignment;
  ULONG untouched;
  ALIGNED_ULONGLONG totalSize;
};
static_assert(sizeof(OrrinTileSurfaceReply) == 32 && offsetof(OrrinTileSurfaceReply, totalSize) == 24);

struct OrrinTileElementRequest {
  ULONG size;  // 44; above 40 the swizzle word is present
  ULONG x, y;
  ULONG formatFlags, format;
  ULONG width, height, slices, slice;
  ULONG tileMode;
  ULONG swizzle;
};
static_assert(sizeof(OrrinTileElementRequest) == 44);

struct OrrinTileRetileRequest {
  ULONG size;  // 60; above 52 the source swizzle, above 56 the destination swizzle is present
  ULONG formatFlags, format;
  ULONG width, height;
  ULONG sourceSlices, sourceTileMode;
  ULONG firstSlice;
  LONG lastSlice;  // -1: up to the end
  BYTE* sourceData;
  ULONG destinationSlices, destinationTileMode;
  BYTE* destinationData;
  ULONG sourceSwizzle, destinationSwizzle;
};
static_assert(sizeof(OrrinTileRetileRequest) == 60 && offsetof(OrrinTileRetileRequest, destinationData) == 48);

ULONG ulOrrinTileLayoutForRequest(const OrrinTileSurfaceRequest* request, const OrrinTilingConfig* config,
                                  OrrinTileLayout* layout);
void vOrrinTileStartSlice(LONG swizzle, LONG firstSlice, OrrinTileLayout* layout);
void vOrrinTileSetMargins(const LONG lead[4], OrrinTileLayout* layout);
void vOrrinTileSetExtents(const LONG extent[4], OrrinTileLayout* layout);
void vOrrinTileSliceRange(LONG firstSlice, LONG count, OrrinTileLayout* layout);
void vOrrinTileSetData(BYTE* data, OrrinTileLayout* layout);
inline LONG ulOrrinTileBits(const OrrinTileLayout* l) { return l->bits; }
inline LONG ulOrrinTileBaseAlignment(const OrrinTileLayout* l) { return l->baseAlignment; }
inline LONG ulOrrinTilePitchAlignment(const OrrinTileLayout* l) { return l->pitchAlignment; }
inline LONG ulOrrinTilePitch(const OrrinTileLayout* l) { return l->dims[kAxisX]; }
inline LONG ulOrrinTileRows(const OrrinTileLayout* l) { return l->dims[kAxisY]; }
inline ULONGLONG ullOrrinTileTotalSize(const OrrinTileLayout* l) { return l->totalSize; }

// Encoded: bit address x 512 + bits - 1; all ones for an invalid layout.
ULONGLONG ullOrrinTileElementAddress(LONG x, LONG y, LONG slice, LONG sample, LONG bitOffset, LONG xorValue,
                                     const OrrinTileLayout* layout);
ULONG ulOrrinTileWriteElement(LONG x, LONG y, LONG slice, LONG sample, OrrinTileLayout* layout, ULONG byteOrder,
                              const BYTE* source, BYTE* unused);
ULONG ulOrrinTileReadElement(LONG x, LONG y, LONG slice, LONG sample, OrrinTileLayout* layout, ULONG byteOrder,
                             const BYTE* unused, BYTE* destination);
ULONG ulOrrinTileCopy(OrrinTileLayout* destination, OrrinTileLayout* source);
// The same copy without the 8-byte path, for comparison.
ULONG ulOrrinTileCopyByElement(OrrinTileLayout* destination, OrrinTileLayout* source);

// Callbacks of the central memory manager (registered with operation 0x18): 0 on a missing or
// wrongly sized record or a failed layout, else 1.
extern "C" ULONG APIENTRY ulOrrinLayoutSurfaceInfo(const OrrinTilingConfig* config, const void* request, void* reply);
extern "C" ULONG APIENTRY ulOrrinLayoutTileInfo(const OrrinTilingConfig* config, const void* request, void* reply);
extern "C" ULONG APIENTRY ulOrrinLayoutElementAddress(const OrrinTilingConfig* config, const void* request,
                                                      void* reply);
extern "C" ULONG APIENTRY ulOrrinLayoutRetile(const OrrinTilingConfig* config, const void* request);

// What the copy engine hands its tiling routine.
struct OrrinTileCopyDescriptor {
  ULONG width;
  ULONG rowsPerSlice;
  ULONG linearRowPitch;
  ULONG queryFormat;
  ULONG tilingKind;
  ULONG slices;
  ULONG mode;  // must be 1
  const OrrinTilingConfig* config;
  ULONG perElement;  // bit 12 of the views' flags
  ULONG linearSlicePitch;
  ULONG swizzle;
};
ULONG ulOrrinSoftwareTiledCopy(const OrrinTileCopyDescriptor* descriptor, ULONG direction, BYTE* linear, BYTE* tiled);

// ---- the layout object ----

struct OrrinSurfaceDescriptor {
  ULONG pitch;  // elements
  ULONG rowPitch;
  ULONG rows;
  ULONG baseAlignment;
  ULONG sizeLow;
  ULONG sizeHigh;
};
static_assert(sizeof(OrrinSurfaceDescriptor) == 24);

using OrrinAlignmentQuery = ULONG (*)(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                                      ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored);
using OrrinDescriptorQuery = ULONG (*)(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                                       ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored,
                                       OrrinSurfaceDescriptor* out);

constexpr ULONG kLayoutModeEngine = 1;
constexpr ULONG kLayoutModeLibrary = 2;

struct OrrinLayoutObject {  // one per adapter of families 6 to 8
  ULONG registers[6];
  OrrinAdapterRoot* root;
  ULONG mode;
  void* engine;  // library handle (mode 2) or &tiling (mode 1)
  OrrinAlignmentQuery alignment;
  OrrinDescriptorQuery descriptor;
  OrrinTilingConfig tiling;
};

ULONG ulOrrinTilingConfigSize();
BOOL bOrrinCreateLayoutObject(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinFreeLayoutObject(ULONG hDevice, OrrinAdapterRoot* root);
ULONG ulOrrinLayoutBringUp(OrrinCallScope* scope);
ULONG ulOrrinLayoutTeardown(OrrinCallScope* scope);
void vOrrinLayoutRegisters(OrrinLayoutObject* object, ULONG family);
void vOrrinDecodeTilingConfig(ULONG chipCode, ULONG chipValue, ULONG a, ULONG b, OrrinTilingConfig* config);
void vOrrinInstallLayoutQueries(OrrinLayoutObject* object, bool library);
BOOL bOrrinTileModeOfKind(ULONG family, ULONG kind, ULONG* tileMode);
// Hardware element format of a query format code, with its bits in the mode's table; false when the
// code is not supported (mode 2 still answers format 0 and 0 bits).
BOOL ulOrrinFormatFromD3dEngine(ULONG code, ULONG* format, ULONG* bits);
BOOL ulOrrinFormatFromD3dLib(ULONG code, ULONG* format, ULONG* bits);
ULONG ulOrrinEngineAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                             ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored);
ULONG ulOrrinEngineDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                              ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored,
                              OrrinSurfaceDescriptor* out);
ULONG ulOrrinLibAlignment(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind, ULONG tilingIndex,
                          ULONG slices, ULONG samples, ULONG ignored);
ULONG ulOrrinLibDescriptor(OrrinCallScope* scope, ULONG rows, ULONG width, ULONG format, ULONG kind,
                           ULONG tilingIndex, ULONG slices, ULONG samples, ULONG ignored, OrrinSurfaceDescriptor* out);
OrrinLayoutObject* pOrrinLayoutObject(const OrrinCallScope* scope);
BOOL ulOrrinComputeViewLayout(OrrinCallScope* scope, OrrinView* view);
BOOL bOrrinLayoutSize(OrrinCallScope* scope, OrrinView* view, const OrrinView* second, ULONGLONG* size);
ULONG ulOrrinLinearAlignment(OrrinCallScope* scope);

// ---- view formats (kept by the memory-move work) ----
BOOL bOrrinViewFormatToQuery(ULONG format, ULONG* queryCode);
ULONG ulOrrinViewBytesPerElement(const OrrinCallScope* scope, ULONG format);
