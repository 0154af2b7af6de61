// The copy module's own records and routines: chip capabilities, the context, the command writer,
// the format tables, the two-dimensional engine and the tile geometry. Nothing outside copymod/
// includes this header except the module's tests.
#pragma once
#include <cstddef>

#include "orrin/copymod.h"

constexpr ULONG kBcContextTag = 0xBCBC0000;

struct BcChipCaps {
  ULONG vapControlBase;
  ULONG noVertexProgram;
  ULONG extendedOutput;
  ULONG secondShaderGen;
  ULONG scissorTail;
  ULONG colorPitchWorkaround;
  ULONG texSizeExtension;
  ULONG vapCntlNibbleA;
  ULONG vapCntlNibbleB;
  ULONG vertexProgramSlots;
  ULONG alignedProgramUpload;
  ULONG fpGeneration;
  ULONG studioRangeYuv;
  ULONG alphaTail;
  ULONG repeatDepthWrite;
  ULONG vapModeBase;
};
static_assert(sizeof(BcChipCaps) == 64);

struct BcProgramCache {
  void* buffers[3];
};

struct BcContext;

// Writes that do not fit land here, never in the caller's space.
constexpr ULONG kBcSinkDwords = 64;

struct BcCommandWriter {
  BYTE** cmdPtrRef;
  ULONG* cmdBytesRef;
  ULONG submitFlags;
  ULONG relocCapacity;
  BcRelocation* relocArray;
  ULONG* relocCountRef;
  ULONG bufferStart;
  ULONG status;
  ULONG* cur;
  ULONG dwordsLeft;
  ULONG dwordsTotal;
  ULONG* start;
  BcContext* context;
  ULONG sink[kBcSinkDwords];
};

struct BcContext {
  ULONG tag;
  ULONG chipCode;
  ULONG chipRevision;
  void* registerBlock;
  BcChipCaps* caps;
  BcProgramCache* programCache;
  BcCommandWriter* writer;
  ULONG adapterWord;
  BcContext* parent;
  BcChipCaps embeddedCaps;
  BcProgramCache embeddedCache;
  BcCommandWriter embeddedWriter;
};
static_assert(offsetof(BcContext, embeddedCaps) == 36);

// ---- interface (bc_interface.cpp) ----
constexpr ULONG kBcVapControlRegister = 0x1006;
// 0, or 4 for a chip not covered.
ULONG ulBcFillChipCaps(BcChipCaps* caps, ULONG chip, ULONG revision, ULONG vapControl);
// The context when it carries the tag, else null.
BcContext* pBcTagged(void* context);
ULONG ulBcCloneContext(void* context, void** clone);
void vBcDestroyContext(void* context);
BOOL bBcSurfaceSize(void* context, const BcSizeQuery* query, BcSizeReply* reply);
ULONG ulBcCopy2D(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcFill2D(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);

// ---- fast copies (bc_fast_copy.cpp): how a count is cut, for the copies and their tests ----
struct BcCopyPlan {
  ULONG head;    // bytes before the blocks
  ULONG blocks;  // whole blocks
  ULONG block;   // bytes a block
  ULONG tail;    // bytes after the blocks
};
BcCopyPlan BcSsePlan(ULONG destination, ULONG count);
BcCopyPlan BcSseAlignedPlan(ULONG destination, ULONG count);
// Blocks of 64 bytes; head aligns the destination to 8 unless the count is in the skipped range.
BcCopyPlan BcStreamPlan(ULONG destination, ULONG count);

// ---- format tables (bc_formats.cpp) ----
constexpr ULONG BcFourCc(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<BYTE>(a)) | static_cast<ULONG>(static_cast<BYTE>(b)) << 8 |
         static_cast<ULONG>(static_cast<BYTE>(c)) << 16 | static_cast<ULONG>(static_cast<BYTE>(d)) << 24;
}
ULONG ulBcTilingWords(ULONG* microMode, ULONG* macroFlag, ULONG tiling);
ULONG ulBcTextureFormatWord(ULONG format, ULONG* word);
ULONG ulBcColorFormat(ULONG* code, ULONG format, const BcChipCaps* caps);
ULONG ulBcOutputFormatWord(ULONG format);
ULONG ulBcBlockParam(ULONG format, ULONG* parameter);
void vBcOffsetRect(BcRect* out, const BcRect* a, const BcRect* b, const BcRect* c);
BOOL bBcRectsIntersect(const BcRect* a, const BcRect* b);

// ---- command writer (bc_writer.cpp) ----
void vBcWriterInit(BcCommandWriter* writer, BYTE** cmdPtrRef, ULONG* cmdBytesRef, BcContext* context,
                   BcSubmission* submission);
ULONG* pBcReserve(BcCommandWriter* writer, ULONG n);
void vBcCommit(BcCommandWriter* writer);
void vBcWriteReg(BcCommandWriter* writer, ULONG index, ULONG value);
void vBcWriteRegPair(BcCommandWriter* writer, ULONG indexA, ULONG valueA, ULONG indexB, ULONG valueB);
void vBcWriteBlock(BcCommandWriter* writer, ULONG index, const ULONG* values, ULONG n);
ULONG* pBcPortHeader(ULONG* at, ULONG index, const ULONG* values, ULONG n);
void vBcSelectWrite(BcCommandWriter* writer, ULONG gpu, ULONG index, ULONG value);
void vBcPacket21(BcCommandWriter* writer, ULONG value, ULONG count);
ULONG* pBcFill80(ULONG* at, ULONG n);
// `instructions` (4 dwords each) inline when non-null, else fetched by the GPU from gpuAddress.
void vBcUploadVertexProgram(BcCommandWriter* writer, ULONG start, ULONG count, const ULONG* instructions,
                            ULONG gpuAddress);
// Register routines that pick their register by the chip.
void vBcWriteTextureFilter(BcCommandWriter* writer, ULONG unit, ULONG filter0, ULONG filter1);
void vBcWriteTextureSize(BcCommandWriter* writer, ULONG unit, ULONG size, ULONG format, ULONG pitch);
ULONG ulBcExtendedTextureSize(ULONG size, ULONG pitch);
void vBcWriteBorderColor(BcCommandWriter* writer, ULONG unit, ULONG color);
void vBcWriteInterpolators(BcCommandWriter* writer, ULONG k, const ULONG* values, ULONG n);
void vBcWriteRasterInstructions(BcCommandWriter* writer, ULONG k, const ULONG* values, ULONG n);
void vBcWriteProgramEnd(BcCommandWriter* writer, ULONG value);
void vBcWriteProgramConstants(BcCommandWriter* writer, ULONG bank, ULONG first, const ULONG* values, ULONG n);
void vBcWriteProgramInstructions(BcCommandWriter* writer, ULONG start, const ULONG* values, ULONG n);
void vBcWriteAlphaTest(BcCommandWriter* writer, ULONG a, ULONG b);
void vBcWriteDepthControl(BcCommandWriter* writer, ULONG a);
void vBcWriteClipRect(BcCommandWriter* writer, ULONG r, ULONG topLeft, ULONG bottomRight);
void vBcWriteColorBuffer(BcCommandWriter* writer, ULONG r, ULONG value);

// ---- two-dimensional engine (bc_twod.cpp) ----
ULONG ulBcTwoDCopy(BcCopyRequest* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcTwoDFill(BcFillRequest* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
BOOL bBcConvertFillColor(ULONG format, ULONG color, ULONG* pixel);
ULONG ulBcEndBatchFlush(BYTE** cmdPtrRef, ULONG* cmdBytesRef, const BcChipCaps* caps);
ULONG ulBcEndBatchFlushWait(BYTE** cmdPtrRef, ULONG* cmdBytesRef, const BcChipCaps* caps);

// ---- tiles, sizes and memory (bc_tiles.cpp) ----
constexpr ULONG kBcModeMacro = 0x1, kBcModeMicro = 0x2, kBcModeSquare = 0x4;
// false for a tiling type outside 1, 2, 3, 4, 7, 8.
BOOL bBcTilingModeBits(ULONG tiling, ULONG* mode);
ULONG ulBcTiledAddress(ULONG x, ULONG y, ULONG pitchPixels, ULONG base, ULONG bpp, ULONG mode);
BOOL bBcCpuTileCopy(const BcTileRequest* request, ULONG toTiled, BYTE* linear, BYTE* tiledBase);
BOOL bBcTiledSurfaceSize(ULONG width, ULONG height, ULONG placementFlags, ULONG bits, ULONG tiling,
                         BcSurfaceSize* out);
ULONG ulBcAlignRowsToTile(ULONG rows, ULONG bits, ULONG tiling);
void* pBcAlloc(ULONG size);
void vBcFree(void* block);
