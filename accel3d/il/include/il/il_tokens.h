// The IL token stream: the GPU maker's intermediate shader language as this driver writes it. The shader
// translators write it; the compiler's IL reader and the software vertex engine read it.
#pragma once
#include "win/types.h"

namespace il {

// ---- stream frame ----
constexpr DWORD kLanguageDefault = 0;   // translated vertex shaders, pixel shaders 2.0 and later
constexpr DWORD kLanguageLegacyPs = 2;  // pixel shaders below 2.0, fixed-function pixel program
constexpr DWORD kLanguageFixedVs = 3;   // fixed-function vertex program
constexpr DWORD kShaderVertex = 0;
constexpr DWORD kShaderPixel = 1;
constexpr DWORD Version(DWORD shaderType) { return shaderType << 16 | 2u << 8; }
constexpr DWORD VersionShaderType(DWORD version) { return (version >> 16) & 0xFF; }
constexpr DWORD kVersionVertex = Version(kShaderVertex);  // 0x00000200
constexpr DWORD kVersionPixel = Version(kShaderPixel);    // 0x00010200

// ---- instruction token ----
constexpr DWORD Opcode(DWORD token) { return token & 0xFFFF; }
constexpr DWORD Control(DWORD token) { return (token >> 16) & 0x3FFF; }
constexpr DWORD kInstrExtraToken30 = 1u << 30;
constexpr DWORD kInstrModeToken = 1u << 31;  // the component-mode token of a declaration follows
constexpr DWORD Instr(DWORD opcode, DWORD control = 0) { return (opcode & 0xFFFF) | (control & 0x3FFF) << 16; }

enum Op : DWORD {
  kOpAbs = 1,
  kOpAdd = 3,
  kOpBreak = 6,
  kOpBreakc = 7,         // control: relation
  kOpCall = 8,           // trailing: label
  kOpCallNz = 9,         // S (boolean), trailing: label
  kOpPredMov = 12,       // D, S (condition), S (value)
  kOpCmpRelop = 13,      // control: relation, bit 22 against 0.5, bit 23 alpha-smoothing form
  kOpMovOutput = 14,
  kOpCrs = 19,
  kOpDclDest = 21,
  kOpDclPsInput = 22,    // control: modes (16-23), interpolation (24), position (27)
  kOpDclPsInput3 = 23,   // control: kind (16-20), usage (21-24), index (25-28)
  kOpDclSampler = 25,    // control: sampler (16-23), dimension (24-26), flags 27-29
  kOpDclv = 26,          // control: running input index
  kOpDclVOutput = 27,    // control: kind (16-20), usage (21-24), index (25-28)
  kOpDef = 28,           // D, trailing: four values
  kOpDefb = 29,          // D, trailing: one value
  kOpDp2Add = 33,
  kOpDp3 = 34,
  kOpDp4 = 35,
  kOpDst = 36,
  kOpDsx = 37,
  kOpDsy = 38,
  kOpElse = 39,
  kOpEnd = 40,
  kOpEndIf = 41,
  kOpEndLoop = 42,
  kOpEndMain = 43,
  kOpExpE = 44,          // e^x (fixed-function fog factors)
  kOpExp = 45,
  kOpExpp = 46,
  kOpFrc = 49,
  kOpLabel = 50,         // trailing: label
  kOpIfc = 52,           // control: relation
  kOpIf = 53,            // S (boolean, bare)
  kOpDiscard = 55,
  kOpLit = 57,
  kOpLog = 60,
  kOpLogp = 61,
  kOpLoop = 62,          // S (integer, bare); control bit 0: repeat
  kOpLrp = 63,
  kOpMad = 64,
  kOpMax = 65,
  kOpMin = 68,
  kOpMmul = 69,          // control: matrix form
  kOpMov = 71,
  kOpMova = 72,          // control: 0 legacy, 1 round to nearest
  kOpMul = 73,
  kOpNrm = 76,           // control: zero-operand mode
  kOpPow = 78,
  kOpRcp = 81,           // control: zero-operand mode
  kOpReflect = 82,
  kOpRet = 83,
  kOpRsq = 85,           // control: zero-operand mode
  kOpSet = 86,           // control: relation
  kOpSgn = 87,
  kOpSinCos = 89,
  kOpSub = 91,
  kOpSample = 93,        // control: sampler (16-23), centroid (24)
  kOpSampleB = 94,       // as 93; bit 25: explicit level instead of bias
  kOpSampleG = 95,
  kOpSinCosLegacy = 100,
  kOpLiteral = 121,      // D (LITERAL), trailing: four values
  kOpSampleC = 141,      // control: sampler (16-23), sampler again (24-27)
  kOpFtou = 169,
  kOpUtof = 171,
  kOpAnd = 172,
  kOpSampleAlt = 199,    // control as 141
};

// Relation codes (control bits 16-18 of 7, 13, 52 and 86).
enum Relation : DWORD {
  kRelNe = 0,
  kRelEq = 1,
  kRelGe = 2,
  kRelGt = 3,
  kRelLe = 4,
  kRelLt = 5,
};

// Zero-operand modes of 76, 81 and 85.
constexpr DWORD kZeroOpFltMax = 0;
constexpr DWORD kZeroOpZero = 1;
constexpr DWORD kZeroOpInfinity = 2;

// Matrix forms of 69.
constexpr DWORD kMatrix4x4 = 0;
constexpr DWORD kMatrix4x3 = 1;
constexpr DWORD kMatrix3x4 = 2;
constexpr DWORD kMatrix3x3 = 3;
constexpr DWORD kMatrix3x2 = 4;

// Sampler declaration (opcode 25) control bits, counted from bit 16 of the instruction token.
constexpr DWORD kSamplerDimShift = 8;
constexpr DWORD kSamplerDimUnknown = 0;
constexpr DWORD kSamplerDim2D = 2;
constexpr DWORD kSamplerDimVolume = 3;
constexpr DWORD kSamplerDimCube = 4;
constexpr DWORD kSamplerDimCompare = 6;
constexpr DWORD kSamplerNormalCoords = 1u << 11;  // instruction bit 27
constexpr DWORD kSamplerAltCoords = 1u << 12;     // instruction bit 28
constexpr DWORD kSamplerThirdMask = 1u << 13;     // instruction bit 29

// Sample (93, 94, 95) control bits, counted from bit 16.
constexpr DWORD kSampleCentroid = 1u << 8;   // instruction bit 24
constexpr DWORD kSampleExplicitLod = 1u << 9;  // instruction bit 25 of opcode 94

// Pixel input declaration (22) control bits, counted from bit 16.
constexpr DWORD kPsInputInterpolate = 1u << 8;  // instruction bit 24
constexpr DWORD kPsInputPosition = 1u << 11;    // instruction bit 27

// Output and input semantic kinds of 23 and 27.
constexpr DWORD kSemanticPosition = 0;
constexpr DWORD kSemanticPointSize = 1;
constexpr DWORD kSemanticColor = 2;
constexpr DWORD kSemanticFog = 4;
constexpr DWORD kSemanticOther = 6;
constexpr DWORD SemanticControl(DWORD kind, DWORD usage, DWORD index) {
  return (kind & 0x1F) | (usage & 0xF) << 5 | (index & 0xF) << 9;
}

// ---- register types (operand bits 16-21) ----
enum RegType : DWORD {
  kRegConstBool = 0,
  kRegConstFloat = 1,
  kRegConstInt = 2,
  kRegAddr = 3,
  kRegTemp = 4,
  kRegVertex = 5,
  kRegIndex = 6,
  kRegObjectIndex = 7,
  kRegBarycentricCoordHos = 8,
  kRegPrimitiveIndex = 9,
  kRegQuadIndex = 10,
  kRegVOutput = 11,
  kRegPsInput = 12,  // interpolated inputs of pixel shader 3.0
  kRegSprite = 13,
  kRegPos = 14,
  kRegInterp = 15,
  kRegFog = 16,
  kRegTexCoord = 17,
  kRegPriColor = 18,
  kRegSecColor = 19,
  kRegSpriteCoord = 20,
  kRegFace = 21,
  kRegWinCoord = 22,
  kRegPColor = 25,
  kRegDepth = 26,
  kRegCoverage = 27,  // written by the pixel closing step
  kRegClip = 28,
  kRegITemp = 30,
  kRegConstBuff = 31,
  kRegLiteral = 32,
  kRegPointSize = 55,  // point size on request of the vertex translator's option
};

// ---- operand token ----
constexpr DWORD kOpndModifier = 1u << 22;  // a modifier token follows
constexpr DWORD kOpndRelShift = 23;        // bits 23-24: relative addressing
constexpr DWORD kOpndRelToken = 1u << 23;  // one relative token follows
constexpr DWORD kOpndRelOperand = 2u << 23;
constexpr DWORD kOpndTwoPart = 1u << 25;
constexpr DWORD kOpndImmediate = 1u << 26;
constexpr DWORD kOpndTempSigned = 1u << 27;
constexpr DWORD OperandRegNumber(DWORD token) { return token & 0xFFFF; }
constexpr DWORD OperandRegType(DWORD token) { return (token >> 16) & 0x3F; }
constexpr DWORD OperandRelative(DWORD token) { return (token >> kOpndRelShift) & 3; }
constexpr DWORD Operand(DWORD type, LONG number) {
  DWORD t = (static_cast<DWORD>(number) & 0xFFFF) | (type & 0x3F) << 16;
  if (type == kRegTemp && number < 0) t |= kOpndTempSigned;
  return t;
}

// Relative token: index register number (0-15), loop counter (16), address component (17-18).
constexpr DWORD kRelLoopCounter = 1u << 16;
constexpr DWORD RelAddrComponent(DWORD component) { return (component & 3) << 17; }

// ---- source modifier token ----
// Bits 0-15: a 4-bit selection per result component; bits 0-2 the source component, bit 3 negation.
constexpr DWORD kSelX = 0, kSelY = 1, kSelZ = 2, kSelW = 3, kSelZero = 4, kSelOne = 5;
constexpr DWORD kSelNegate = 8;
constexpr DWORD kSelIdentity = 0x3210;
constexpr DWORD kSelNegateAll = 0x8888;
constexpr DWORD Sel(DWORD x, DWORD y, DWORD z, DWORD w) { return x | y << 4 | z << 8 | w << 12; }
constexpr DWORD SelReplicate(DWORD c) { return Sel(c, c, c, c); }
constexpr DWORD kSrcComplement = 1u << 16;
constexpr DWORD kSrcBias = 1u << 17;
constexpr DWORD kSrcTimesTwo = 1u << 18;
constexpr DWORD kSrcAbs = 1u << 20;
constexpr DWORD kSrcDivShift = 21;  // 1 by y, 2 by z, 3 by w
constexpr DWORD SrcDivide(DWORD component) { return (component & 3) << kSrcDivShift; }
constexpr DWORD kSrcDepthRef = 1u << 24;

// ---- destination modifier and component-mode tokens ----
// Bits 0-7: a 2-bit mode per component x, y, z, w.
constexpr DWORD kModeSkip = 0, kModeWrite = 1, kModeZero = 2, kModeOne = 3;
constexpr DWORD Modes(DWORD x, DWORD y, DWORD z, DWORD w) { return x | y << 2 | z << 4 | w << 6; }
constexpr DWORD kModesAll = 0x55;
constexpr DWORD ModeOf(DWORD modes, DWORD component) { return (modes >> (2 * component)) & 3; }
constexpr DWORD WithMode(DWORD modes, DWORD component, DWORD mode) {
  return (modes & ~(3u << (2 * component))) | (mode & 3) << (2 * component);
}
constexpr DWORD kDstClamp = 1u << 8;
constexpr DWORD kDstShiftShift = 9;  // 0 none, 1-3 times 2/4/8, 4-6 divided by 2/4/8
constexpr DWORD kDclInterpolate = 1u << 8;  // component-mode token of a pixel input

// ---- opcode table: operand layout of every opcode the translators write ----
struct OpInfo {
  DWORD opcode;
  BYTE dests;
  BYTE sources;
  BYTE trailing;  // label numbers, constant values
};

inline constexpr OpInfo kOpTable[] = {
    {kOpAbs, 1, 1, 0},      {kOpAdd, 1, 2, 0},        {kOpBreak, 0, 0, 0},     {kOpBreakc, 0, 2, 0},
    {kOpCall, 0, 0, 1},     {kOpCallNz, 0, 1, 1},     {kOpPredMov, 1, 2, 0},   {kOpCmpRelop, 1, 3, 0},
    {kOpMovOutput, 1, 1, 0}, {kOpCrs, 1, 2, 0},       {kOpDclDest, 1, 0, 0},   {kOpDclPsInput, 1, 0, 0},
    {kOpDclPsInput3, 1, 0, 0}, {kOpDclSampler, 0, 0, 0}, {kOpDclv, 1, 0, 0},   {kOpDclVOutput, 1, 0, 0},
    {kOpDef, 1, 0, 4},      {kOpDefb, 1, 0, 1},       {kOpDp2Add, 1, 3, 0},    {kOpDp3, 1, 2, 0},
    {kOpDp4, 1, 2, 0},      {kOpDst, 1, 2, 0},        {kOpDsx, 1, 1, 0},       {kOpDsy, 1, 1, 0},
    {kOpElse, 0, 0, 0},     {kOpEnd, 0, 0, 0},        {kOpEndIf, 0, 0, 0},     {kOpEndLoop, 0, 0, 0},
    {kOpEndMain, 0, 0, 0},  {kOpExpE, 1, 1, 0},       {kOpExp, 1, 1, 0},       {kOpExpp, 1, 1, 0},
    {kOpFrc, 1, 1, 0},      {kOpLabel, 0, 0, 1},      {kOpIfc, 0, 2, 0},       {kOpIf, 0, 1, 0},
    {kOpDiscard, 0, 1, 0},  {kOpLit, 1, 1, 0},        {kOpLog, 1, 1, 0},       {kOpLogp, 1, 1, 0},
    {kOpLoop, 0, 1, 0},     {kOpLrp, 1, 3, 0},        {kOpMad, 1, 3, 0},       {kOpMax, 1, 2, 0},
    {kOpMin, 1, 2, 0},      {kOpMmul, 1, 2, 0},       {kOpMov, 1, 1, 0},       {kOpMova, 1, 1, 0},
    {kOpMul, 1, 2, 0},      {kOpNrm, 1, 1, 0},        {kOpPow, 1, 2, 0},       {kOpRcp, 1, 1, 0},
    {kOpReflect, 1, 2, 0},  {kOpRet, 0, 0, 0},        {kOpRsq, 1, 1, 0},       {kOpSet, 1, 2, 0},
    {kOpSgn, 1, 1, 0},      {kOpSinCos, 1, 1, 0},     {kOpSub, 1, 2, 0},       {kOpSample, 1, 1, 0},
    {kOpSampleB, 1, 2, 0},  {kOpSampleG, 1, 3, 0},    {kOpSinCosLegacy, 1, 3, 0}, {kOpLiteral, 1, 0, 4},
    {kOpSampleC, 1, 2, 0},  {kOpFtou, 1, 1, 0},       {kOpUtof, 1, 1, 0},      {kOpAnd, 1, 2, 0},
    {kOpSampleAlt, 1, 1, 0},
};

// Null for an opcode that no translator writes.
constexpr const OpInfo* FindOp(DWORD opcode) {
  for (const OpInfo& row : kOpTable) {
    if (row.opcode == opcode) return &row;
  }
  return nullptr;
}

}  // namespace il
