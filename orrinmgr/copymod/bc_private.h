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

// ---- fragment programs: intermediate records and encoders (bc_fp_encode.cpp) ----
struct BcFpHeader {
  ULONG instrCount;
  BYTE rsFlag, rsMode, outFlag, adjustState;
  USHORT pixelBase, lastAlu, analysed, nodeCount, rsCount, texCount, aluCount, aluTotal, flowCount, tempCount,
      constCount, slotCount, killFlag;
  BYTE unitCounters[16];
};
struct BcFpInterp {
  ULONG type;  // 1
  USHORT texDest, colorDest;
  BYTE texSource, texEnable, colorSource, colorEnable, rsFlagA, rsFlagB;
};
struct BcFpTex {
  ULONG type;  // 2
  BYTE waitMark, ctrlB, ctrlC, ctrlD, ctrlE, ctrlF, ctrlG, ctrlH;
  USHORT dst, src, regC, regD;
  BYTE swzA, swzB, swzC, swzD;
  BYTE texFlagA, unit, opcode, acquireMark, texFlagB, rgbWriteMask, alphaWriteMask, replicate, nodeBreak;
};
struct BcFpAlu {
  ULONG type;  // 3 ends a group, 4 does not
  BYTE waitMark, ctrlB, ctrlC, ctrlD, ctrlE, ctrlF, ctrlG, ctrlH;
  USHORT rgbDst, rgbSrcA, rgbSrcB, rgbSrcC;
  BYTE rgbWriteMask, rgbOutMask, rgbTarget;
  USHORT alphaDst, alphaSrcA, alphaSrcB, alphaSrcC;
  BYTE alphaWriteMask, alphaOutMask, alphaTarget, alphaFlag;
  USHORT rgbSwzA, rgbSwzB, rgbSwzC;
  BYTE rgbSelA, rgbSelB, rgbSelC, rgbModA, rgbModB, rgbModC, rgbExtra, rgbOpcode, rgbOutMod, rgbClamp, rgbFlag;
  BYTE alphaCompA, alphaCompB, alphaCompC, alphaSelA, alphaSelB, alphaSelC, alphaModA, alphaModB, alphaModC,
      alphaExtra, alphaOpcode, alphaOutMod, alphaClamp, aluFlagA, aluFlagB, aluFlagC;
};
struct BcFpFlow {
  ULONG type;  // 5
  BYTE waitMark, ctrlB, ctrlC, ctrlD, ctrlE, ctrlF, ctrlG, ctrlH;
  USHORT address;
  BYTE flowA, flowB, flowC, flowD, flowE, flowF, flowG, flowH, flowI, flowJ, flowK, flowL;
};
union BcFpInstr {
  ULONG type;
  BcFpHeader header;
  BcFpInterp rs;
  BcFpTex tex;
  BcFpAlu alu;
  BcFpFlow flow;
};
constexpr ULONG kBcFpRs = 1, kBcFpTex = 2, kBcFpAlu = 3, kBcFpAluOpen = 4, kBcFpFlow = 5;
// Record 0 the header, then the instructions; the encoders take no longer list.
constexpr ULONG kBcFpListRecords = 12;

constexpr ULONG kBcFpTooManyNodes = 0x80000011, kBcFpTooManyTemps = 0x80000012, kBcFpTooManyConsts = 0x80000013,
                kBcFpTooManyRs = 0x80000014, kBcFpTooManyTex = 0x80000015, kBcFpTooManyAlu = 0x80000016,
                kBcFpHasFlow = 0x80000017, kBcFpTooLong = 0x80000018;

// Generations 1-2 keep node words 0-2 in usWord3..usWord5 and node word 3 in nodeWord3.
constexpr ULONG kBcFpTexWords = 16, kBcFpAluWords = 16, kBcFpGen3Instructions = kBcFpListRecords;
struct BcFpCode {
  ULONG usFlags, usConfig, usTemps;
  ULONG usWord3, usWord4, usWord5;
  ULONG nodeWord3;
  ULONG aluHighAddress;
  union {
    struct {
      ULONG tex[kBcFpTexWords];
      ULONG rgbAddress[kBcFpAluWords], alphaAddress[kBcFpAluWords];
      ULONG rgbInstruction[kBcFpAluWords], alphaInstruction[kBcFpAluWords];
    } g12;
    ULONG g3[6 * kBcFpGen3Instructions];
  };
};
// rsWords: the count word, then up to 16 rasteriser words.
constexpr ULONG kBcFpRsWords = 17;
ULONG ulBcEncodeFpGen12(BcFpInstr* program, ULONG* rsWords, BcFpCode* code);
ULONG ulBcEncodeFpGen3(BcFpInstr* program, ULONG* rsWords, BcFpCode* code);
void vBcAnalyseFp(BcFpInstr* program);
void vBcAdjustFpGen3(BcFpInstr* program, ULONG level);

// ---- fragment programs: building, caching and loading (bc_fp_programs.cpp) ----
struct BcFpProgram {
  ULONG valid;
  ULONG rsCount, texCount, aluCount;
  ULONG rsWords[kBcFpRsWords];
  BcFpCode code;
};
// The program cache's buffers: the scratch list, the blit programs and the video programs.
constexpr ULONG kBcScratchBuffer = 0, kBcBlitCacheBuffer = 1, kBcVideoCacheBuffer = 2;
constexpr ULONG kBcBlitSlots = 3, kBcVideoSlots = 2;

// ---- three-dimensional blit (bc_blit3d.cpp) ----
struct BcPlane {
  ULONG handle, address, macroTiled, microMode, width, height, pitch, formatWord;
};
struct BcBlitState;
using BcRectTransform = void (*)(ULONG width, ULONG height, BcRect* rect);
struct BcBlitState {
  ULONG kind;
  ULONG opFlags;
  BcChipCaps caps;
  ULONG srcRotation, dstRotation;
  // Source plane 0 in the order of BcPlane; planes 1 and 2 follow.
  ULONG srcHandle, srcAddress, srcMacroTiled, srcMicroMode;
  float srcRectF[4];
  ULONG srcWidth, srcHeight, srcPitch, srcFormatWord;
  BcPlane planes[2];
  ULONG dstHandle, dstAddress, dstMacroTiled, dstMicroMode;
  BcRect dstRect;
  ULONG dstWidth, dstHeight, dstPitch, dstColorFormat;
  ULONG fragmentOutputFormat;
  ULONG sourceCount;
  ULONG subpixelMode;
  ULONG borderColor;
  ULONG fillColor;
  ULONG rectCount;
  const BcRect* srcRects;
  const BcRect* dstRects;
  ULONG scissorPreset;
  ULONG clipCount;
  BcRect clipRects[4];
  ULONG blendSelect;
  ULONG extConstMode;
  const ULONG* extConstA;
  const ULONG* extConstB;
  ULONG vapMode;
  ULONG channelMask;
  ULONG packet21Value;
  // Set up by the operations only.
  ULONG srcTilingType, srcFormat, dstTilingType, dstFormat;
  ULONG firstRect, lastRect;
  BcRectTransform pfnRectTransform;
  ULONG rotWidth, rotHeight;
};

constexpr ULONG kBcKindCopy = 0, kBcKindVideo = 7, kBcKindFill = 9;
constexpr ULONG kBcOpBorder = 1u << 4, kBcOpTwoPlanes = 1u << 2, kBcOpNoMatrix = 1u << 1,
                kBcOpChannelMask = 1u << 6, kBcOpPacket21 = 1u << 18, kBcOpVapVariant = 1u << 19,
                kBcOpVapVariantB = 1u << 20, kBcOpOutputFormat = 1u << 23, kBcOpBilinear = 1u << 24,
                kBcOpBlendSelect = 1u << 25, kBcOpKeepSamples = 1u << 27, kBcOpExtConstA = 1u << 28,
                kBcOpExtConstB = 1u << 29, kBcOpSrcRotated = 1u << 30, kBcOpDstRotated = 1u << 31;

constexpr ULONG kBcShapeFill = 0, kBcShapePoint = 1, kBcShapeRotated = 2;
struct BcBlitTraits {
  ULONG pointSprite, texCoords, solidColor, sourceRect;
  ULONG shape;
  ULONG scale;  // point-size scale A
};
BcBlitTraits BcTraitsOf(const BcBlitState* state);
// Vertex slot of corner k for a rotation, by the four-entry tables.
ULONG ulBcCornerSlot(ULONG rotation, ULONG corner);

ULONG ulBcEmitBlit(BcCommandWriter* writer, BcBlitState* state);
ULONG ulBcVapControlWord(const BcBlitState* state);
void vBcEmitTextures(BcCommandWriter* writer, BcBlitState* state, const BcBlitTraits* traits);
void vBcEmitColorBuffer(BcCommandWriter* writer, const BcBlitState* state);
void vBcEmitScissors(BcCommandWriter* writer, const BcBlitState* state, ULONG vapControl);
void vBcEmitDraws(BcCommandWriter* writer, const BcBlitState* state, const BcBlitTraits* traits);

// A program that cannot be had (no memory, or refused by the encoder) turns the writer's status to 1:
// the pass is then left uncommitted rather than drawn with whatever program the GPU holds.
void vBcEmitFragmentProgram(BcCommandWriter* writer, const BcBlitState* state, const BcBlitTraits* traits);
BcFpProgram* pBcBlitProgram(BcCommandWriter* writer, const BcBlitTraits* traits);
BcFpProgram* pBcVideoProgram(BcCommandWriter* writer, const BcBlitState* state, const BcBlitTraits* traits);
BOOL bBcAssembleProgram(BcFpInstr* scratch, BcFpProgram* slot, ULONG generation);
ULONG ulBcShaderFloat(ULONG generation, ULONG bits);
// The copy program's and the fill's intermediate lists, as the cache builds them (also for the host
// demonstration and the tests).
void vBcBuildBlitProgram(BcFpInstr* scratch, ULONG slot, const BcBlitTraits* traits);
void vBcBuildVideoProgram(BcFpInstr* scratch, ULONG planes, ULONG generation);

// ---- three-dimensional operations (bc_ops3d.cpp) ----
ULONG ulBcBlit3D(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcFill3D(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcPackedYuvBlit(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcPlanarYuvBlit(void* request, BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcRunOperation(BcContext* context, BcBlitState* state, ULONG clipCount, const BcRect* clipList,
                       BcSubmission* submission, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
// Command bytes a chunk needs: with clip rectangles, or for n rectangles without.
constexpr ULONG kBcClipChunkRoom = 4608, kBcFirstRectRoom = 1376, kBcMoreRectRoom = 80;
ULONG ulBcRectsThatFit(ULONG freeBytes);
// Rotation by quarter turns of a rectangle on a surface of width x height; false above 3.
BOOL bBcRotationTransform(ULONG rotation, BcRectTransform* transform);
void vBcRotateDestination(BcBlitState* state, ULONG rotation);
void vBcRotateSource(BcBlitState* state, ULONG rotation, const BcRect* sourceRect);
ULONG ulBcSetupBlitFormats(BcBlitState* state, ULONG flagsB);
ULONG ulBcSetupFillFormats(BcBlitState* state);
ULONG ulBcSetupPackedYuv(BcBlitState* state, ULONG fourCc);
// Shifts (h, v) of the chroma planes and the offsets of planes 1 and 2 for a luma of `lumaBytes`.
ULONG ulBcSetupPlanarYuv(BcBlitState* state, ULONG fourCc, ULONG lumaBytes, ULONG* shiftH, ULONG* shiftV,
                         ULONG* offset1, ULONG* offset2);

// ---- inline-data upload (bc_hostdata.cpp) ----
ULONG ulBcHostDataHeader(const BcHostDataRequest* request, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
ULONG ulBcHostData(void* request, void* unread, const void* source, BYTE** cmdPtrRef, ULONG* cmdBytesRef);
