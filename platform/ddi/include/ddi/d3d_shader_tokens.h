// Direct3D shader token formats (vertex shaders 1.1 to 3.0, pixel shaders 1.0 to 3.0), as the runtime hands
// them to the driver: a version token, instruction tokens each followed by parameter tokens, the end token.
#pragma once
#include "win/types.h"

namespace d3ds {

// ---- version token ----
constexpr DWORD kVertexVersionTag = 0xFFFE;  // high half of a vertex shader's version token
constexpr DWORD kPixelVersionTag = 0xFFFF;   // high half of a pixel shader's version token
constexpr DWORD VersionTag(DWORD token) { return token >> 16; }
constexpr DWORD VersionMajor(DWORD token) { return (token >> 8) & 0xFF; }
constexpr DWORD VersionMinor(DWORD token) { return token & 0xFF; }
constexpr DWORD VersionCode(DWORD token) { return token & 0xFFFF; }  // major in bits 8-15, minor in 0-7
constexpr DWORD VsVersion(DWORD major, DWORD minor) { return kVertexVersionTag << 16 | major << 8 | minor; }
constexpr DWORD PsVersion(DWORD major, DWORD minor) { return kPixelVersionTag << 16 | major << 8 | minor; }

// ---- special tokens ----
constexpr DWORD kEndToken = 0x0000FFFF;
constexpr DWORD kCommentOpcode = 0xFFFE;  // words that follow: bits 16-30
constexpr DWORD kPhaseOpcode = 0xFFFD;    // pixel shader 1.4
constexpr DWORD CommentLength(DWORD token) { return (token >> 16) & 0x7FFF; }

// ---- instruction token ----
constexpr DWORD Opcode(DWORD token) { return token & 0xFFFF; }
constexpr DWORD kInstrControlShift = 16;  // bits 16-23: comparison (bits 16-18), texld project/bias
constexpr DWORD InstrComparison(DWORD token) { return (token >> 16) & 0x7; }
constexpr DWORD kInstrTexldProject = 1u << 16;
constexpr DWORD kInstrTexldBias = 1u << 17;
constexpr DWORD kInstrLengthShift = 24;  // bits 24-27, shaders 2.0 and later
constexpr DWORD kInstrPredicated = 1u << 28;
constexpr DWORD kInstrCoIssue = 1u << 30;
constexpr DWORD kParamTokenBit = 1u << 31;  // set on every parameter token, clear on instruction tokens

// Comparison codes of setp, ifc and breakc (instruction bits 16-18).
enum Comparison : DWORD {
  kCmpGt = 1,
  kCmpEq = 2,
  kCmpGe = 3,
  kCmpLt = 4,
  kCmpNe = 5,
  kCmpLe = 6,
};

// Opcodes (low 16 bits of the instruction token).
enum Op : DWORD {
  kOpNop = 0,
  kOpMov = 1,
  kOpAdd = 2,
  kOpSub = 3,
  kOpMad = 4,
  kOpMul = 5,
  kOpRcp = 6,
  kOpRsq = 7,
  kOpDp3 = 8,
  kOpDp4 = 9,
  kOpMin = 10,
  kOpMax = 11,
  kOpSlt = 12,
  kOpSge = 13,
  kOpExp = 14,
  kOpLog = 15,
  kOpLit = 16,
  kOpDst = 17,
  kOpLrp = 18,
  kOpFrc = 19,
  kOpM4x4 = 20,
  kOpM4x3 = 21,
  kOpM3x4 = 22,
  kOpM3x3 = 23,
  kOpM3x2 = 24,
  kOpCall = 25,
  kOpCallNz = 26,
  kOpLoop = 27,
  kOpRet = 28,
  kOpEndLoop = 29,
  kOpLabel = 30,
  kOpDcl = 31,
  kOpPow = 32,
  kOpCrs = 33,
  kOpSgn = 34,
  kOpAbs = 35,
  kOpNrm = 36,
  kOpSinCos = 37,
  kOpRep = 38,
  kOpEndRep = 39,
  kOpIf = 40,
  kOpIfc = 41,
  kOpElse = 42,
  kOpEndIf = 43,
  kOpBreak = 44,
  kOpBreakc = 45,
  kOpMova = 46,
  kOpDefb = 47,
  kOpDefi = 48,
  kOpTexCoord = 64,
  kOpTexKill = 65,
  kOpTex = 66,
  kOpTexBem = 67,
  kOpTexBemL = 68,
  kOpTexReg2Ar = 69,
  kOpTexReg2Gb = 70,
  kOpTexM3x2Pad = 71,
  kOpTexM3x2Tex = 72,
  kOpTexM3x3Pad = 73,
  kOpTexM3x3Tex = 74,
  kOpReserved0 = 75,
  kOpTexM3x3Spec = 76,
  kOpTexM3x3VSpec = 77,
  kOpExpp = 78,
  kOpLogp = 79,
  kOpCnd = 80,
  kOpDef = 81,
  kOpTexReg2Rgb = 82,
  kOpTexDp3Tex = 83,
  kOpTexM3x2Depth = 84,
  kOpTexDp3 = 85,
  kOpTexM3x3 = 86,
  kOpTexDepth = 87,
  kOpCmp = 88,
  kOpBem = 89,
  kOpDp2Add = 90,
  kOpDsx = 91,
  kOpDsy = 92,
  kOpTexLdd = 93,
  kOpSetp = 94,
  kOpTexLdl = 95,
  kOpBreakp = 96,
};

// ---- parameter tokens ----
constexpr DWORD RegNumber(DWORD token) { return token & 0x7FF; }
// Register type: bits 28-30, with its high part in bits 11-12.
constexpr DWORD RegType(DWORD token) { return ((token >> 28) & 0x7) | ((token >> 8) & 0x18); }
constexpr DWORD kParamRelative = 1u << 13;
constexpr DWORD SwizzleOrMask(DWORD token) { return (token >> 16) & 0xFF; }
constexpr DWORD kIdentitySwizzle = 0xE4;
constexpr DWORD WriteMask(DWORD token) { return (token >> 16) & 0xF; }
constexpr DWORD SourceModifier(DWORD token) { return (token >> 24) & 0xF; }
constexpr DWORD kDstSaturate = 1u << 20;
constexpr DWORD kDstPartialPrecision = 1u << 21;
constexpr DWORD kDstCentroid = 1u << 22;
constexpr DWORD ResultShift(DWORD token) { return (token >> 24) & 0xF; }  // 1-3 times 2^n, 13-15 divided

enum RegisterType : DWORD {
  kRegTemp = 0,
  kRegInput = 1,
  kRegConst = 2,
  kRegAddr = 3,  // vertex shaders: a0
  kRegTexture = 3,  // pixel shaders: t#
  kRegRastOut = 4,  // oPos 0, oFog 1, oPts 2
  kRegAttrOut = 5,  // oD0, oD1
  kRegTexCrdOut = 6,  // oT# below 3.0
  kRegOutput = 6,  // o# of vertex shader 3.0
  kRegConstInt = 7,
  kRegColorOut = 8,
  kRegDepthOut = 9,
  kRegSampler = 10,
  kRegConst2 = 11,
  kRegConst3 = 12,
  kRegConst4 = 13,
  kRegConstBool = 14,
  kRegLoop = 15,
  kRegTempFloat16 = 16,
  kRegMiscType = 17,  // position 0, face 1
  kRegLabel = 18,
  kRegPredicate = 19,
};

constexpr DWORD kRastOutPosition = 0;
constexpr DWORD kRastOutFog = 1;
constexpr DWORD kRastOutPointSize = 2;
constexpr DWORD kMiscPosition = 0;
constexpr DWORD kMiscFace = 1;

enum SourceMod : DWORD {
  kModNone = 0,
  kModNeg = 1,
  kModBias = 2,
  kModBiasNeg = 3,
  kModSign = 4,
  kModSignNeg = 5,
  kModComp = 6,
  kModX2 = 7,
  kModX2Neg = 8,
  kModDz = 9,
  kModDw = 10,
  kModAbs = 11,
  kModAbsNeg = 12,
  kModNot = 13,
};

// Builds a parameter token (the type split into its two parts).
constexpr DWORD Param(DWORD type, DWORD number) {
  return kParamTokenBit | (type & 7) << 28 | (type & 0x18) << 8 | (number & 0x7FF);
}

// ---- dcl usage token ----
constexpr DWORD DclUsage(DWORD token) { return token & 0x1F; }
constexpr DWORD DclUsageIndex(DWORD token) { return (token >> 16) & 0xF; }
constexpr DWORD DclTextureType(DWORD token) { return (token >> 27) & 0xF; }

enum DeclUsage : DWORD {
  kUsagePosition = 0,
  kUsageBlendWeight = 1,
  kUsageBlendIndices = 2,
  kUsageNormal = 3,
  kUsagePointSize = 4,
  kUsageTexCoord = 5,
  kUsageTangent = 6,
  kUsageBinormal = 7,
  kUsageTessFactor = 8,
  kUsagePositionT = 9,
  kUsageColor = 10,
  kUsageFog = 11,
  kUsageDepth = 12,
  kUsageSample = 13,
};

enum TextureType : DWORD {
  kTexTypeUnknown = 0,
  kTexType2D = 2,
  kTexTypeCube = 3,
  kTexTypeVolume = 4,
};

}  // namespace d3ds
