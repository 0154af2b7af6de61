// Direct3D pixel shaders (1.0 to 3.0) to IL pixel programs. Besides mapping instructions the translator
// emulates what the GPU lacks: the texture-addressing instructions of 1.x, co-issue, predication,
// colour-key and depth-compare sampling, alpha test, fog, alpha smoothing and packed colour outputs.
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "il/il_translate.h"
#include "il_writer.h"

namespace {

using namespace d3ds;
using ilw::Operand;
using ilw::Dst;
using ilw::Src;

// Translates one Direct3D pixel shader token stream into IL tokens in a single pass, noting in
// IlPsState which samplers, coordinates and outputs it met. Shaders below 2.0 declare nothing, so
// a scan of the whole stream first works out their declarations and co-issued pairs. Each
// instruction then goes through IlPsOpTable to a handler. Colour results collect in temporaries,
// so that the closing steps can still change them (alpha smoothing, alpha test, fog, packing)
// before they are moved to the outputs. Those steps run once, at the first ret or else at the end
// token. The handlers share the fixed temporary numbers below.
constexpr LONG kTempColor = 0;       // colour output below 2.0
// These are TEMP 6 to 9, directly above r0-r5, the highest temporaries a shader below 2.0 can
// name.
constexpr LONG kTempTexBase = 6;     // t0-t3 below 1.4 once written
// TEMP 14 to 17 are used below 2.0 alone. From 2.0 a shader may own r14 to r17 itself, so newer
// paths must not borrow them.
constexpr LONG kTempEye = 14;
constexpr LONG kTempLuminance = 15;
constexpr LONG kTempCoIssue = 16;
constexpr LONG kTempKill = 17;
// The numbers from 32 up lie above r0-r31, the full range PsRegisterLimit grants from 2.0, so no
// shader register can collide with them.
constexpr LONG kTempPredicate = 32;
// Holds a result between an instruction and the conditional or swizzling move that follows it.
// Nothing may rely on it beyond that move.
constexpr LONG kTempPredicated = 33;
constexpr LONG kTempDepth = 34;
constexpr LONG kTempKeyA = 35;
constexpr LONG kTempKeyB = 36;
constexpr LONG kTempColorOut = 37;   // oC0-oC3 from 2.0
constexpr LONG kTempFog = 42;
// Reused in turn by alpha smoothing, the alpha test and the coverage export. Each writes the
// components it reads, so nothing carries over between them.
constexpr LONG kTempAlpha = 43;
constexpr LONG kTempConvert = 44;

// kNone is zero, so a table entry that was not filled in refuses the shader. kSkip differs: the
// instruction is dropped with its parameters and translation goes on.
enum Handler : BYTE {
  kNone,
  kGeneric,
  kSkip,
  kFlow,
  kRelationOp,
  kTexCoordOp,
  kTexKillOp,
  kTexLoad,
  kTexExplicit,
  kBumpEnv,
  kBem14,
  kRegToCoord,
  kMatrixPad,
  kMatrixFinish,
  kDotTex,
  kTexDepthOp,
};

// ilOp is passed on for kGeneric alone; the other handlers choose their IL opcodes themselves,
// often several for one instruction.
struct PsOpEntry {
  DWORD ilOp;
  Handler handler;
};

// Instruction refuses opcodes from this value up before it indexes the table. The table filler
// does not check, so a new row with a higher opcode needs this raised.
constexpr DWORD kPsOpCount = 97;
// Static storage starts as zeros, which reads as kNone everywhere. The entry point uses that to
// see that the table has not been filled yet.
PsOpEntry IlPsOpTable[kPsOpCount];

struct PsRow {
  DWORD d3dOp;
  DWORD ilOp;
  Handler handler;
};

// Several opcodes share one IL operation and are told apart later: the five matrix products by a
// shape in the control bits, cnd and cmp by their relation, rep and loop by a control bit set in
// Flow.
constexpr PsRow kPsRows[] = {
    {kOpMov, il::kOpMov, kGeneric},       {kOpAdd, il::kOpAdd, kGeneric},
    {kOpSub, il::kOpSub, kGeneric},       {kOpMad, il::kOpMad, kGeneric},
    {kOpMul, il::kOpMul, kGeneric},       {kOpRcp, il::kOpRcp, kGeneric},
    {kOpRsq, il::kOpRsq, kGeneric},       {kOpDp3, il::kOpDp3, kGeneric},
    {kOpDp4, il::kOpDp4, kGeneric},       {kOpMin, il::kOpMin, kGeneric},
    {kOpMax, il::kOpMax, kGeneric},       {kOpExp, il::kOpExp, kGeneric},
    {kOpLog, il::kOpLog, kGeneric},       {kOpLrp, il::kOpLrp, kGeneric},
    {kOpFrc, il::kOpFrc, kGeneric},       {kOpM4x4, il::kOpMmul, kGeneric},
    {kOpM4x3, il::kOpMmul, kGeneric},     {kOpM3x4, il::kOpMmul, kGeneric},
    {kOpM3x3, il::kOpMmul, kGeneric},     {kOpM3x2, il::kOpMmul, kGeneric},
    {kOpPow, il::kOpPow, kGeneric},       {kOpCrs, il::kOpCrs, kGeneric},
    {kOpAbs, il::kOpAbs, kGeneric},       {kOpNrm, il::kOpNrm, kGeneric},
    {kOpSinCos, il::kOpSinCos, kGeneric}, {kOpExpp, il::kOpExpp, kGeneric},
    {kOpLogp, il::kOpLogp, kGeneric},     {kOpCnd, il::kOpCmpRelop, kGeneric},
    {kOpCmp, il::kOpCmpRelop, kGeneric},  {kOpDp2Add, il::kOpDp2Add, kGeneric},
    {kOpDsx, il::kOpDsx, kGeneric},       {kOpDsy, il::kOpDsy, kGeneric},
    {kOpNop, 0, kSkip},                   {kOpSlt, 0, kSkip},
    {kOpSge, 0, kSkip},                   {kOpLit, 0, kSkip},
    {kOpDst, 0, kSkip},                   {kOpDcl, 0, kSkip},
    {kOpSgn, 0, kSkip},                   {kOpMova, 0, kSkip},
    {kOpDefb, 0, kSkip},                  {kOpDefi, 0, kSkip},
    {kOpReserved0, 0, kSkip},             {kOpDef, 0, kSkip},
    {kOpCall, il::kOpCall, kFlow},        {kOpCallNz, il::kOpCallNz, kFlow},
    {kOpLoop, il::kOpLoop, kFlow},        {kOpRet, 0, kFlow},
    {kOpEndLoop, il::kOpEndLoop, kFlow},  {kOpLabel, il::kOpLabel, kFlow},
    {kOpRep, il::kOpLoop, kFlow},         {kOpEndRep, il::kOpEndLoop, kFlow},
    {kOpIf, il::kOpIf, kFlow},            {kOpElse, il::kOpElse, kFlow},
    {kOpEndIf, il::kOpEndIf, kFlow},      {kOpBreak, il::kOpBreak, kFlow},
    {kOpBreakp, il::kOpBreakc, kFlow},    {kOpIfc, il::kOpIfc, kRelationOp},
    {kOpBreakc, il::kOpBreakc, kRelationOp}, {kOpSetp, il::kOpSet, kRelationOp},
    {kOpTexCoord, il::kOpMov, kTexCoordOp}, {kOpTexKill, il::kOpDiscard, kTexKillOp},
    {kOpTex, il::kOpSample, kTexLoad},    {kOpTexLdd, il::kOpSampleG, kTexExplicit},
    {kOpTexLdl, il::kOpSampleB, kTexExplicit}, {kOpTexBem, il::kOpDp2Add, kBumpEnv},
    {kOpTexBemL, il::kOpDp2Add, kBumpEnv}, {kOpBem, il::kOpDp2Add, kBem14},
    {kOpTexReg2Ar, il::kOpSample, kRegToCoord}, {kOpTexReg2Gb, il::kOpSample, kRegToCoord},
    {kOpTexReg2Rgb, il::kOpSample, kRegToCoord}, {kOpTexM3x2Pad, il::kOpDp3, kMatrixPad},
    {kOpTexM3x3Pad, il::kOpDp3, kMatrixPad}, {kOpTexM3x2Tex, il::kOpDp3, kMatrixFinish},
    {kOpTexM3x3Tex, il::kOpDp3, kMatrixFinish}, {kOpTexM3x3Spec, il::kOpDp3, kMatrixFinish},
    {kOpTexM3x3VSpec, il::kOpDp3, kMatrixFinish}, {kOpTexM3x2Depth, il::kOpDp3, kMatrixFinish},
    {kOpTexM3x3, il::kOpDp3, kMatrixFinish}, {kOpTexDp3Tex, il::kOpDp3, kDotTex},
    {kOpTexDp3, il::kOpDp3, kDotTex},     {kOpTexDepth, il::kOpMov, kTexDepthOp},
};

// Gives the number of registers of a type in a shader version. Callers refuse n >= limit, so 0
// means the type does not exist there and even register 0 is rejected. These limits also keep the
// shifts and state arrays indexed by n within range.
DWORD PsRegisterLimit(DWORD type, DWORD version) {
  switch (type) {
    case kRegTemp: return version < 0x200 ? 6 : 32;
    case kRegInput: return version < 0x300 ? 2 : 10;
    case kRegConst: return 2048;
    // From 3.0 there are no t registers: coordinates arrive as v registers with a usage, which is
    // why the input limit grows from 2 to 10.
    case kRegTexture: return version < 0x300 ? 8 : 0;
    case kRegConstInt: return version >= 0x200 ? 16 : 0;
    case kRegColorOut: return version >= 0x200 ? 4 : 0;
    case kRegDepthOut: return version >= 0x200 ? 1 : 0;
    case kRegSampler: return version >= 0x200 ? 16 : 0;
    // The further constant banks hold 2048 registers each. MapSource lays them end to end behind
    // the first, so register 5 of the second bank becomes constant 2053.
    case kRegConst2:
    case kRegConst3:
    case kRegConst4: return 2048;
    case kRegConstBool: return version >= 0x200 ? 16 : 0;
    case kRegLoop: return version >= 0x300 ? 1 : 0;
    case kRegMiscType: return version >= 0x300 ? 2 : 0;
    case kRegLabel: return version >= 0x201 ? 2048 : 0;
    case kRegPredicate: return version >= 0x201 ? 1 : 0;
    default: return 0;
  }
}

// Accepts 1.0 to 1.4, 2.0, 2.1 and 3.0. Anything between, such as 1.5, is refused, so later tests
// like version_ >= 0x201 need not consider it.
bool AcceptedVersion(DWORD token) {
  if (VersionTag(token) != kPixelVersionTag) return false;
  DWORD v = VersionCode(token);
  return (v >= 0x100 && v <= 0x104) || v == 0x200 || v == 0x201 || v == 0x300;
}

// Puts one component number into all four 4-bit fields of a selector: Rep(3) is 0x3333 and reads w
// four times.
DWORD Rep(DWORD c) { return il::SelReplicate(c); }
// Selectors that yield the constant one or zero in each component. The register named beside them
// only carries the selector, so its contents do not matter.
constexpr DWORD kOne = 0x5555;
constexpr DWORD kZero = 0x4444;
// Write modes take two bits per component, x lowest, so a destination mask fills the low 8 bits of
// a modifier word. Result modifiers such as clamp and shift sit above them.
DWORD OnlyW() { return il::Modes(0, 0, 0, 1); }
DWORD OnlyX() { return il::Modes(1, 0, 0, 0); }

// One Direct3D instruction: its token, position, destination, predicate and sources.
struct PsInstr {
  DWORD token = 0;
  DWORD op = 0;
  ULONG position = 0;  // word offset of the instruction token
  bool hasDst = false;
  DWORD dst = 0;
  bool predicated = false;
  // Meaningful only while predicated is set; ReadInstr has then checked that it names p0.
  DWORD predicate = 0;
  DWORD count = 0;
  // src and rel run in parallel: rel[k] holds the address register token of src[k], and stays 0
  // when that source is not relative.
  DWORD src[4] = {};
  DWORD rel[4] = {};
};

// Serves one shader and is then discarded. It borrows the token stream, the state and the buffer,
// which must outlive it, and leaves its findings in the state for the caller.
class PsTranslator {
 public:
  PsTranslator(ULONG cjSize, const DWORD* pTokens, IlPsState* pState, IlTokenBuffer* pBuffer)
      : base_(pTokens), count_(cjSize / sizeof(DWORD)), st_(pState), w_(pBuffer) {}
  DWORD Run();

 private:
  // Lack of memory outranks a malformed shader: once the writer has failed, a handler's verdict no
  // longer says anything about the input.
  DWORD Result(bool ok) const { return w_.Failed() ? IL_PS_NO_MEMORY : ok ? IL_PS_OK : IL_PS_MALFORMED; }
  // Walks the whole stream before anything is translated, because declarations must precede the
  // code. It fills the sampler, coordinate and colour masks, marks the t registers that live in
  // temporaries, and lists co-issued pairs. Registers count as used in instruction order, so a t
  // register that has been written stops counting as a coordinate when read.
  bool ScanLegacy();
  void EmitLegacyDecls();
  bool Instruction(ilw::TokenReader& in, DWORD token);
  // Splits an instruction in token order: destination, predicate, then sources up to the next
  // token without the parameter bit. The caller says whether a destination exists, since the
  // tokens alone do not show it.
  bool ReadInstr(ilw::TokenReader& in, DWORD token, bool hasDst, PsInstr* pi);
  bool Declaration(ilw::TokenReader& in);
  bool Definition(ilw::TokenReader& in, DWORD op);

  // Turns a source token into an IL operand. It starts as TEMP n with the token's swizzle and
  // modifier, and the switch then corrects type and number. Register types that cannot be read as
  // a plain source give false, which ends the translation as malformed.
  bool MapSource(DWORD token, DWORD rel, Operand* o);
  bool MapDest(DWORD token, Operand* o);
  Operand PredSrc(DWORD predicate) const;
  bool CentroidSample(DWORD dstToken) const;
  void PredicatedCopy(const Operand& d, DWORD predicate, DWORD sel);

  // Handles instructions that map to one IL operation. The result may take a detour: through TEMP
  // 16 for the first half of a co-issued pair, or through TEMP 33 for a predicated instruction.
  bool Generic(const PsInstr& pi, DWORD ilOp);
  bool Flow(const PsInstr& pi);
  bool Relation(const PsInstr& pi);
  bool TexCoord(const PsInstr& pi);
  bool TexKill(const PsInstr& pi);
  bool TexLd(const PsInstr& pi);
  bool TexExplicit(const PsInstr& pi);
  void SampleOut(DWORD ilOp, DWORD control, const Operand& d, const Operand* srcs, int n, DWORD samplerSel,
                 bool predicated, DWORD predicate, DWORD sampler);
  bool BumpEnv(const PsInstr& pi);
  bool Bem(const PsInstr& pi);
  bool RegToCoord(const PsInstr& pi);
  bool MatrixPad(const PsInstr& pi, ilw::TokenReader& in);
  bool MatrixFinish(const PsInstr& pi);
  bool DotTex(const PsInstr& pi);
  bool TexDepth(const PsInstr& pi);

  // Runs the closing steps on the main colour: r0 below 2.0, oC0 from 2.0. The order matters:
  // smoothing changes the alpha that the test reads, the test must see alpha before any packing,
  // fog blends the plain colour, and conversion may rearrange all channels, so it comes last
  // before the exports.
  void PostSteps();
  void AlphaSmoothing(LONG c);
  void AlphaTest(LONG c);
  void Fog(LONG c);
  void FogFormula(DWORD mode, const Operand& f);
  void ColorConvert();
  void Exports();

  LONG TexTemp(DWORD n) const { return kTempTexBase + static_cast<LONG>(n); }
  Operand C(DWORD reg, DWORD sel) const { return Src(il::kRegConstFloat, static_cast<LONG>(reg), sel); }
  // Writes a whole instruction in the order the IL expects: opcode with control bits, destination,
  // then sources as listed.
  void Op(DWORD op, DWORD control, const Operand& d, std::initializer_list<Operand> srcs) {
    w_.Instr(op, control);
    w_.PutDst(d);
    for (const Operand& s : srcs) w_.PutSrc(s);
  }
  bool IsDepthCompare(DWORD s) const { return st_->ulCompareMask & (1u << s); }

  // Points at the version token. Instruction positions are word offsets from here, both in the
  // pre-scan and in ReadInstr, which lets Generic compare them.
  const DWORD* base_;
  ULONG count_;
  IlPsState* st_;
  ilw::Writer w_;
  DWORD version_ = 0;
  const DWORD* nextInstr_ = nullptr;  // lets a pad look at the instruction that follows it
  // The real destination of a pair's first half, kept until the second half has been written and
  // the result can be moved there.
  Operand coIssueDst_;
};

// ---- frame ----

DWORD PsTranslator::Run() {
  // The shortest stream is a version token and an end token.
  if (count_ < 2 || !AcceptedVersion(base_[0])) return IL_PS_MALFORMED;
  // The working part of the state starts out empty for every shader.
  memset(&st_->dwVersion, 0, sizeof(IlPsState) - offsetof(IlPsState, dwVersion));
  // Only the fields from dwVersion onwards were cleared; those placed before it keep the caller's
  // settings.
  st_->dwVersion = base_[0];
  version_ = VersionCode(base_[0]);
  // v0 and v1 start out as the primary and secondary colour. Shaders below 2.0 have no
  // declarations to set this, yet MapSource looks the registers up here.
  st_->inputs[0] = {0, il::kRegPriColor};
  st_->inputs[1] = {0, il::kRegSecColor};

  if (!w_.Reserve()) return IL_PS_NO_MEMORY;
  w_.Put(version_ < 0x200 ? il::kLanguageLegacyPs : il::kLanguageDefault);
  w_.Put(il::kVersionPixel);
  w_.Instr(il::kOpDclDest);
  w_.PutBare(il::kRegTemp, 0);
  if (version_ < 0x200) {
    if (!ScanLegacy()) return IL_PS_MALFORMED;
    EmitLegacyDecls();
  }
  // Fog is applied by the closing steps, but the input it reads has to be declared here, ahead of
  // the body.
  if (st_->ulFog) {
    if (st_->ulFogFromPosition) {
      st_->ulFogInputType = il::kRegWinCoord;
    } else {
      st_->ulFogInputType = il::kRegFog;
    }
    w_.Instr(il::kOpDclPsInput, 0x1FF);
    w_.PutBare(st_->ulFogInputType, 0);
  }
  // The pattern form of alpha smoothing reads the window position, so it needs this input even if
  // the shader itself does not.
  if (st_->ulAlphaSmooth == IL_PS_SMOOTH_PATTERN) {
    w_.Instr(il::kOpDclPsInput, il::Modes(3, 3, 0, 0) | il::kPsInputInterpolate | il::kPsInputPosition);
    w_.PutBare(il::kRegWinCoord, 0);
  }

  ilw::TokenReader in(base_ + 1, base_ + count_);
  for (;;) {
    DWORD token;
    // Running out of tokens before an end token is malformed.
    if (!in.Take(&token)) return Result(false);
    if (token == kEndToken) {
      // The end token must be the last word of the given size; trailing words are refused.
      if (!in.AtEnd()) return Result(false);
      break;
    }
    // Room is asked for once per instruction. Handlers write without checking, and a failure among
    // their writes shows up in w_.Failed() after they return.
    if (!w_.Reserve()) return IL_PS_NO_MEMORY;
    if (!Instruction(in, token)) return Result(false);
    if (w_.Failed()) return IL_PS_NO_MEMORY;
  }
  if (!w_.Reserve()) return IL_PS_NO_MEMORY;
  // A shader with a ret had its closing steps written at that ret; a second run would blend fog
  // and export twice.
  if (!st_->bMainEnded) PostSteps();
  w_.Instr(il::kOpEnd);
  w_.Finish();
  return Result(true);
}

// ---- pre-scan and legacy declarations (below 2.0) ----

bool PsTranslator::ScanLegacy() {
  ilw::TokenReader in(base_ + 1, base_ + count_);
  // The last instruction met, comments and phase markers aside. It is the partner of a following
  // co-issued one.
  const DWORD* previous = nullptr;
  for (;;) {
    DWORD token;
    const DWORD* at = in.Position();
    if (!in.Take(&token)) return false;
    if (token == kEndToken) return in.AtEnd();
    if (token & kParamTokenBit) return false;
    DWORD op = Opcode(token);
    if (op == kCommentOpcode) {
      if (!in.Skip(CommentLength(token))) return false;
      continue;
    }
    if (op == kPhaseOpcode) continue;
    if (op == kOpDef) {
      // A def must be skipped by count, one register and four values. The values are raw floats:
      // 1.0 is 0x3F800000, without the parameter bit, so SkipParams would stop at it and take it
      // for an instruction.
      if (!in.Skip(5)) return false;
      previous = at;
      continue;
    }
    if (token & kInstrCoIssue && previous) {
      if (st_->ulCoIssueCount >= IL_PS_MAX_COISSUE) return false;
      // Stores the word offsets of both halves. A three-word instruction at offset 1 followed by a
      // co-issued one at 4 gives the pair {1, 4}. Generic walks the list in the same order with
      // ulCoIssuePos.
      st_->coIssue[st_->ulCoIssueCount][0] = static_cast<ULONG>(previous - base_);
      st_->coIssue[st_->ulCoIssueCount][1] = static_cast<ULONG>(at - base_);
      ++st_->ulCoIssueCount;
    }
    previous = at;
    const DWORD* params = in.Position();
    in.SkipParams();
    ULONG n = static_cast<ULONG>(in.Position() - params);
    if (n == 0) continue;
    DWORD dst = params[0];
    DWORD dn = RegNumber(dst);
    // The bound keeps dn inside the texRemapped array and the bit masks.
    bool dstTex = RegType(dst) == kRegTexture && dn < 8;
    auto markCoord = [&](DWORD k) { st_->ulTexCoordMask |= 1u << k; };
    auto markSampler = [&](DWORD k) { st_->ulSamplerMask |= 1u << k; };
    // From here on the register stands for its temporary, not for the interpolated coordinate.
    auto remap = [&](DWORD k) { st_->texRemapped[k] = 1; };
    // The groups differ in what an instruction touches. Pads and texkill read the coordinate but
    // leave no result in their own register. The texreg2 forms sample with an address from another
    // register, so they need no coordinate of their own. Plain sampling needs sampler, coordinate
    // and temporary.
    if (version_ < 0x104 && dstTex) {
      switch (op) {
        case kOpTexKill:
        case kOpTexM3x2Pad:
        case kOpTexM3x3Pad: markCoord(dn); break;
        case kOpTexReg2Ar:
        case kOpTexReg2Gb:
        case kOpTexReg2Rgb: markSampler(dn); remap(dn); break;
        case kOpTexCoord:
        case kOpTexM3x2Depth:
        case kOpTexDp3:
        case kOpTexM3x3: markCoord(dn); remap(dn); break;
        case kOpTex:
        case kOpTexBem:
        case kOpTexBemL:
        case kOpTexM3x2Tex:
        case kOpTexM3x3Tex:
        case kOpTexM3x3Spec:
        case kOpTexM3x3VSpec:
        case kOpTexDp3Tex: markSampler(dn); markCoord(dn); remap(dn); break;
        default: remap(dn); break;
      }
    } else if (version_ == 0x104) {
      // In 1.4 the destination number is also the sampler number, whichever r register it is.
      // Coordinates appear there as ordinary sources and are caught by the loop below.
      if (op == kOpTexKill && dstTex) markCoord(dn);
      if (op == kOpTex && dn < 8) markSampler(dn);
    }
    // Starts at 1 because params[0] is the destination, already dealt with above.
    for (ULONG k = 1; k < n; ++k) {
      DWORD s = params[k], sn = RegNumber(s);
      // For "tex t0" followed by "mul r0, t0, v0", the tex has marked t0 as written, so the read
      // in mul adds no coordinate, while v0 sets bit 0 of the input mask.
      if (RegType(s) == kRegTexture && sn < 8 && !st_->texRemapped[sn]) markCoord(sn);
      if (RegType(s) == kRegInput && sn < 2) st_->ulInputMask |= 1u << sn;
    }
  }
}

// Writes the declarations the pre-scan found to be necessary, samplers first, then coordinates,
// then colours.
void PsTranslator::EmitLegacyDecls() {
  for (DWORD s = 0; s < 8; ++s) {
    if (!(st_->ulSamplerMask & (1u << s))) continue;
    // Shaders of this age do not state a texture type, so the cube mask in the state decides and
    // the rest is declared as unknown.
    DWORD dim = (st_->ulCubeMask & (1u << s)) ? il::kSamplerDimCube : il::kSamplerDimUnknown;
    w_.Instr(il::kOpDclSampler, s | dim << il::kSamplerDimShift);
    // This is the highest sampler in use plus one, not how many there are: samplers 0 and 3 give
    // 4.
    st_->ulSamplerCount = s + 1;
  }
  // Coordinates carry the flag unless ulInterpolation is 2, while the colours below carry it only
  // when the setting is 1. With 0 the two kinds therefore differ.
  DWORD coordFlag = st_->ulInterpolation != 2 ? il::kPsInputInterpolate : 0;
  for (DWORD n = 0; n < 8; ++n) {
    if (!(st_->ulTexCoordMask & (1u << n))) continue;
    w_.Instr(il::kOpDclPsInput, il::Modes(1, 1, 1, 2) | coordFlag);
    w_.PutBare(il::kRegTexCoord, n);
    // Slots 0 and 1 of inputs belong to the colours, so coordinate n is stored at n + 2.
    st_->inputs[n + 2] = {static_cast<USHORT>(n), il::kRegTexCoord};
    st_->ulTexCoordCount = n + 1;
  }
  DWORD colorFlag = st_->ulInterpolation == 1 ? il::kPsInputInterpolate : 0;
  for (DWORD n = 0; n < 2; ++n) {
    if (!(st_->ulInputMask & (1u << n))) continue;
    w_.Instr(il::kOpDclPsInput, (n == 0 ? il::Modes(2, 2, 2, 2) : il::kModesAll) | colorFlag);
    w_.PutBare(n == 0 ? il::kRegPriColor : il::kRegSecColor, 0);
  }
}

// ---- instruction loop ----

bool PsTranslator::ReadInstr(ilw::TokenReader& in, DWORD token, bool hasDst, PsInstr* pi) {
  pi->token = token;
  pi->op = Opcode(token);
  // The reader has already passed the instruction token, hence the 1 taken off.
  pi->position = static_cast<ULONG>(in.Position() - 1 - base_);
  pi->hasDst = hasDst;
  if (hasDst && !in.TakeParam(&pi->dst)) return false;
  pi->predicated = (token & kInstrPredicated) != 0;
  if (pi->predicated) {
    if (!in.TakeParam(&pi->predicate)) return false;
    if (RegType(pi->predicate) != kRegPredicate || RegNumber(pi->predicate) != 0) return false;
  }
  while (!in.AtEnd() && (*in.Position() & kParamTokenBit)) {
    // Refusing a fifth source keeps the src and rel arrays within bounds.
    if (pi->count >= 4) return false;
    DWORD s;
    in.Take(&s);
    pi->src[pi->count] = s;
    if (s & kParamRelative && version_ >= 0x300) {
      // From 3.0 a relative source is followed by a second token naming the address register. Both
      // together count as one source.
      if (!in.TakeParam(&pi->rel[pi->count])) return false;
    } else if (s & kParamRelative) {
      return false;  // relative addressing is a 3.0 feature of pixel shaders
    }
    ++pi->count;
  }
  return true;
}

// Translates one instruction and leaves the reader at the start of the next. False means
// malformed, unless the writer has failed.
bool PsTranslator::Instruction(ilw::TokenReader& in, DWORD token) {
  if (token & kParamTokenBit) return false;
  DWORD op = Opcode(token);
  if (op == kCommentOpcode) return in.Skip(CommentLength(token));
  if (op == kPhaseOpcode || op == kOpNop) return true;
  if (op >= kPsOpCount) return false;
  switch (op) {
    case kOpDef:
      // Float constants are dropped with their five words unless the state asks to keep them;
      // integer and boolean definitions are written in either case.
      if (!st_->bKeepDefs) return in.Skip(5);
      return Definition(in, op);
    case kOpDefi:
    case kOpDefb: return Definition(in, op);
    case kOpDcl: return Declaration(in);
    default: break;
  }
  const PsOpEntry& e = IlPsOpTable[op];
  if (e.handler == kNone) return false;
  // Skipped opcodes write nothing, but their parameters must still be consumed, or the next one
  // would be read as an instruction.
  if (e.handler == kSkip) {
    in.SkipParams();
    return true;
  }
  // Flow control has no destination, and neither have ifc and breakc, which hold two sources. setp
  // is the comparison that writes a register, p0.
  bool hasDst = e.handler != kFlow && !(e.handler == kRelationOp && op != kOpSetp);
  PsInstr pi;
  if (!ReadInstr(in, token, hasDst, &pi)) return false;
  // Set after the parameters are consumed and before the handler runs, because MatrixPad decides
  // its target from what comes next.
  nextInstr_ = in.Position();
  switch (e.handler) {
    case kGeneric: return Generic(pi, e.ilOp);
    case kFlow: return Flow(pi);
    case kRelationOp: return Relation(pi);
    case kTexCoordOp: return TexCoord(pi);
    case kTexKillOp: return TexKill(pi);
    case kTexLoad: return TexLd(pi);
    case kTexExplicit: return TexExplicit(pi);
    case kBumpEnv: return BumpEnv(pi);
    case kBem14: return Bem(pi);
    case kRegToCoord: return RegToCoord(pi);
    case kMatrixPad: return MatrixPad(pi, in);
    case kMatrixFinish: return MatrixFinish(pi);
    case kDotTex: return DotTex(pi);
    case kTexDepthOp: return TexDepth(pi);
    default: return false;
  }
}

bool PsTranslator::Definition(ilw::TokenReader& in, DWORD op) {
  DWORD reg;
  if (!in.TakeParam(&reg)) return false;
  DWORD type = RegType(reg), n = RegNumber(reg);
  // defb carries a single value, the other two carry four.
  DWORD count = op == kOpDefb ? 1 : 4;
  DWORD values[4] = {};
  if (in.Remaining() < count) return false;
  for (DWORD k = 0; k < count; ++k) in.Take(&values[k]);
  if (op == kOpDef) {
    if (type != kRegConst) return false;
    if (version_ < 0x200) {
      // Constants of 1.x shaders live in [-1, 1].
      for (DWORD& v : values) {
        float f = std::bit_cast<float>(v);
        // NaN needs its own test because it fails every comparison. The sign bit picks the limit:
        // 2.5 becomes 1, -3 becomes -1 and a NaN with its sign bit clear becomes 1.
        if (std::isnan(f) || std::fabs(f) > 1.0f) v = std::bit_cast<DWORD>(std::signbit(f) ? -1.0f : 1.0f);
      }
    }
    w_.Instr(il::kOpDef);
    w_.PutBare(il::kRegConstFloat, n > 223 ? 223 : n);
  } else if (op == kOpDefi) {
    if (type != kRegConstInt) return false;
    w_.Instr(il::kOpDef);
    w_.PutBare(il::kRegConstInt, n > 15 ? 15 : n);
  } else {
    if (type != kRegConstBool) return false;
    w_.Instr(il::kOpDefb);
    w_.PutBare(il::kRegConstBool, n > 15 ? 15 : n);
    // Any nonzero word counts as true and is written as 1.
    values[0] = values[0] ? 1 : 0;
  }
  for (DWORD k = 0; k < count; ++k) w_.Put(values[k]);
  return true;
}

// Turns a dcl into an IL declaration and records it in the state. Both parameter tokens are
// consumed before any early return, so the reader stays in step.
bool PsTranslator::Declaration(ilw::TokenReader& in) {
  DWORD usage, reg;
  if (!in.TakeParam(&usage) || !in.TakeParam(&reg)) return false;
  if (version_ < 0x200) return true;  // 1.x has no declarations of its own
  DWORD type = RegType(reg), n = RegNumber(reg);
  if (n >= PsRegisterLimit(type, version_)) return false;
  DWORD mask = WriteMask(reg);
  bool centroid = (reg & kDstCentroid) != 0;
  // Builds the two-bit modes for the components in the register's write mask and leaves the others
  // at 0. With mask xy, modesOf(1, 1, 1, 2) gives 1 | 1 << 2 = 5.
  auto modesOf = [&](DWORD x, DWORD y, DWORD z, DWORD w) {
    DWORD m[4] = {x, y, z, w}, modes = 0;
    for (DWORD k = 0; k < 4; ++k) {
      if (mask & (1u << k)) modes |= m[k] << (2 * k);
    }
    return modes;
  };
  switch (type) {
    case kRegSampler: {
      DWORD dim;
      switch (DclTextureType(usage)) {
        case kTexType2D: dim = il::kSamplerDim2D; break;
        case kTexTypeCube: dim = il::kSamplerDimCube; break;
        case kTexTypeVolume: dim = il::kSamplerDimVolume; break;
        default: dim = il::kSamplerDimUnknown; break;
      }
      // A sampler marked for depth comparison is declared as such whatever 2D or volume type the
      // shader states; a cube keeps its own type.
      if (dim != il::kSamplerDimCube && (st_->ulCompareDeclMask & (1u << n))) dim = il::kSamplerDimCompare;
      DWORD bits = (st_->ulAltCoordMask & (1u << n)) ? il::kSamplerAltCoords : il::kSamplerNormalCoords;
      if (st_->ulThirdMask & (1u << n)) bits |= il::kSamplerThirdMask;
      w_.Instr(il::kOpDclSampler, n | dim << il::kSamplerDimShift | bits);
      st_->ulSamplerMask |= 1u << n;
      if (n + 1 > st_->ulSamplerCount) st_->ulSamplerCount = n + 1;
      return true;
    }
    case kRegInput:
      if (version_ < 0x300) {
        DWORD flag = st_->ulInterpolation == 1 ? il::kPsInputInterpolate : 0;
        w_.Instr(il::kOpDclPsInput, (n == 0 ? modesOf(2, 2, 2, 2) : modesOf(1, 1, 1, 1)) | flag);
        DWORD t = n == 0 ? il::kRegPriColor : il::kRegSecColor;
        w_.PutBare(t, 0);
        // MapSource reads this entry when the body uses v0 or v1.
        st_->inputs[n] = {0, static_cast<USHORT>(t)};
        return true;
      } else {
        DWORD u = DclUsage(usage), idx = DclUsageIndex(usage);
        bool color = u == kUsageColor;
        // By default, colours and centroid inputs get the flag. A setting of 1 then takes it away
        // from all of them and 2 forces it on.
        bool flag = color || centroid;
        if (st_->ulInterpolation == 1) flag = false;
        if (st_->ulInterpolation == 2) flag = true;
        DWORD modes = modesOf(3, 3, 3, 3);
        // The extra token is written only when it says more than the default, that is with the
        // flag set or a partial mask. The instruction word must announce it, and it sits between
        // that word and the register.
        bool modeToken = flag || mask != 0xF;
        DWORD instr = il::Instr(il::kOpDclPsInput3,
                                il::SemanticControl(color ? il::kSemanticColor : il::kSemanticOther, u, idx));
        w_.Put(modeToken ? instr | il::kInstrModeToken : instr);
        if (modeToken) w_.Put(modes | (flag ? il::kDclInterpolate : 0));
        w_.PutBare(il::kRegPsInput, n);
        if (u == kUsageTexCoord && idx + 1 > st_->ulTexCoordCount) st_->ulTexCoordCount = idx + 1;
        return true;
      }
    case kRegTexture: {
      // The condition groups as (setting is 1) or (not centroid and setting is not 2). A centroid
      // coordinate thus has the flag only when the setting is 1.
      DWORD flag = st_->ulInterpolation == 1 || (!centroid && st_->ulInterpolation != 2) ? il::kPsInputInterpolate : 0;
      w_.Instr(il::kOpDclPsInput, modesOf(1, 1, 1, 2) | flag);
      w_.PutBare(il::kRegTexCoord, n);
      st_->inputs[n + 2] = {static_cast<USHORT>(n), il::kRegTexCoord};
      st_->ulTexCoordMask |= 1u << n;
      if (n + 1 > st_->ulTexCoordCount) st_->ulTexCoordCount = n + 1;
      return true;
    }
    case kRegMiscType:
      if (n == kMiscPosition) {
        w_.Instr(il::kOpDclPsInput, modesOf(3, 3, 3, 3) | il::kPsInputInterpolate | il::kPsInputPosition);
        w_.PutBare(il::kRegWinCoord, 0);
      }
      return true;  // the face register is read without a declaration
    default: return false;
  }
}

// ---- operands ----

bool PsTranslator::MapSource(DWORD token, DWORD rel, Operand* o) {
  DWORD type = RegType(token), n = RegNumber(token);
  // Colour and depth outputs cannot be read back. Samplers, labels and aL are read by the handlers
  // that know them, or below as an index, and are not plain sources.
  if (n >= PsRegisterLimit(type, version_) || type == kRegColorOut || type == kRegDepthOut || type == kRegLabel ||
      type == kRegLoop || type == kRegSampler)
    return false;
  *o = Src(il::kRegTemp, static_cast<LONG>(n), ilw::SourceModifierWord(token));
  switch (type) {
    case kRegInput:
      // From 3.0 a v register keeps its number; before that, the recorded input says which IL
      // register stands behind it.
      if (version_ >= 0x300) {
        o->type = il::kRegPsInput;
      } else {
        o->type = st_->inputs[n].type;
        o->number = st_->inputs[n].number;
      }
      break;
    case kRegConst: o->type = il::kRegConstFloat; break;
    case kRegConst2: o->type = il::kRegConstFloat; o->number += 2048; break;
    case kRegConst3: o->type = il::kRegConstFloat; o->number += 4096; break;
    case kRegConst4: o->type = il::kRegConstFloat; o->number += 6144; break;
    case kRegTexture:
      // texRemapped was filled by the pre-scan. Once a shader below 1.4 writes t0, it is read from
      // TEMP 6; an unwritten t register is still the interpolated coordinate.
      if (version_ < 0x104 && st_->texRemapped[n]) {
        o->number = TexTemp(n);
      } else {
        o->type = il::kRegTexCoord;
      }
      break;
    case kRegConstInt: o->type = il::kRegConstInt; break;
    case kRegConstBool: o->type = il::kRegConstBool; break;
    case kRegMiscType:
      o->type = n == kMiscPosition ? il::kRegWinCoord : il::kRegFace;
      o->number = 0;
      break;
    case kRegPredicate: o->number = kTempPredicate; break;
    default: break;
  }
  if (!(token & kParamRelative)) return true;
  // aL is the one index accepted. ReadInstr has already refused relative sources below 3.0, so
  // this part concerns 3.0 alone.
  if (RegType(rel) != kRegLoop) return false;
  if (type == kRegInput) {
    o->relative = true;
    o->relToken = il::kRelLoopCounter | (token & 0xFFF00000u);
  } else if (type == kRegConst) {
    // Carried in the form of the IL's relative operand; dropping it would read the wrong constant.
    o->relative = true;
    o->relToken = il::kRelLoopCounter;
  } else {
    return false;
  }
  return true;
}

// Turns a destination token into an IL operand and, as a side effect, records written colours and
// depth in the state. Exports relies on those marks, so call this only for registers that are
// really written.
bool PsTranslator::MapDest(DWORD token, Operand* o) {
  DWORD type = RegType(token), n = RegNumber(token);
  if (n >= PsRegisterLimit(type, version_)) return false;
  DWORD mod = ilw::ModesFromMask(token) | ilw::ResultModifierBits(token, true);
  switch (type) {
    case kRegTemp: *o = Dst(il::kRegTemp, static_cast<LONG>(n), mod); return true;
    case kRegTexture:
      // Writable t registers end with 1.3, and only t0 to t3 have a temporary reserved.
      if (version_ >= 0x104 || n >= 4) return false;
      *o = Dst(il::kRegTemp, TexTemp(n), mod);
      return true;
    case kRegColorOut:
      st_->ulColorOutMask |= 1u << n;
      *o = Dst(il::kRegTemp, kTempColorOut + static_cast<LONG>(n), mod);
      return true;
    case kRegDepthOut:
      st_->bDepthWritten = 1;
      *o = Dst(il::kRegTemp, kTempDepth, mod);
      return true;
    case kRegPredicate: *o = Dst(il::kRegTemp, kTempPredicate, mod); return true;
    default: return false;
  }
}

// The predicate with its swizzle. A NOT modifier becomes a complement, which swaps 0 and 1 in TEMP
// 32.
Operand PsTranslator::PredSrc(DWORD predicate) const {
  DWORD sel = ilw::SelectionFromSwizzle(predicate);
  if (SourceModifier(predicate) == kModNot) sel |= il::kSrcComplement;
  return Src(il::kRegTemp, kTempPredicate, sel);
}

// A setting of 2 forces centroid sampling and 1 forbids it; otherwise the destination token
// decides.
bool PsTranslator::CentroidSample(DWORD dstToken) const {
  return st_->ulInterpolation == 2 || (st_->ulInterpolation != 1 && (dstToken & kDstCentroid));
}

// Moves TEMP 33 to the real destination where the predicate holds, leaving other components as
// they were. Write mask and result modifiers come with d, so they take effect here and not when
// TEMP 33 is written.
void PsTranslator::PredicatedCopy(const Operand& d, DWORD predicate, DWORD sel) {
  Op(il::kOpPredMov, 0, d, {PredSrc(predicate), Src(il::kRegTemp, kTempPredicated, sel)});
}

// ---- handlers ----

bool PsTranslator::Generic(const PsInstr& pi, DWORD ilOp) {
  Operand d;
  if (!MapDest(pi.dst, &d)) return false;
  DWORD n = pi.count, control = 0;
  switch (pi.op) {
    // cnd selects on greater-than and cmp on greater-or-equal. The sources keep their Direct3D
    // order for both.
    case kOpCnd: control = il::kRelGt | 1u << 6; break;
    case kOpCmp: control = il::kRelGe; break;
    case kOpRcp:
    case kOpRsq:
    case kOpNrm: control = il::kZeroOpInfinity; break;
    case kOpDsx:
    case kOpDsy: control = CentroidSample(pi.dst) ? il::kSampleCentroid : 0; break;
    case kOpM4x3: control = il::kMatrix4x3; break;
    case kOpM3x4: control = il::kMatrix3x4; break;
    case kOpM3x3: control = il::kMatrix3x3; break;
    case kOpM3x2: control = il::kMatrix3x2; break;
    case kOpSinCos:
      if (version_ < 0x300) {
        // Below 3.0 sincos brings extra constant sources and has its own IL opcode. From 3.0 only
        // the first source counts.
        ilOp = il::kOpSinCosLegacy;
      } else {
        n = 1;
      }
      break;
    default: break;
  }
  const il::OpInfo* info = il::FindOp(ilOp);
  // Too few sources are refused. Surplus ones are ignored, since the IL operation fixes how many
  // are written.
  if (!info || n < info->sources) return false;
  n = info->sources;
  Operand s[4];
  for (DWORD k = 0; k < n; ++k) {
    if (!MapSource(pi.src[k], pi.rel[k], &s[k])) return false;
    // Direct3D defines these on the absolute value: rsq of -4 is 0.5, not NaN. For pow this
    // concerns the base alone, never the exponent.
    bool abs = pi.op == kOpRsq || pi.op == kOpLog || pi.op == kOpLogp || (pi.op == kOpPow && k == 0);
    if (abs) s[k].modifier = ilw::AbsoluteSource(s[k].modifier);
  }
  Operand target = d;
  bool first = false, second = false;
  // Pairs are consumed in stream order, so comparing with the current one is enough.
  if (version_ < 0x200 && st_->ulCoIssuePos < st_->ulCoIssueCount) {
    first = st_->coIssue[st_->ulCoIssuePos][0] == pi.position;
    second = st_->coIssue[st_->ulCoIssuePos][1] == pi.position;
  }
  if (first) {
    // Both halves of a pair must read the registers as they were before either wrote. If the first
    // writes r0.xyz and the second computes r0.w from r0.x, a direct write would hand the second
    // the new x. So the first result waits in TEMP 16, with its shift and clamp already applied.
    coIssueDst_ = d;
    target = Dst(il::kRegTemp, kTempCoIssue, il::kModesAll | (d.modifier & ~0xFFu));
  }
  if (pi.predicated) target = Dst(il::kRegTemp, kTempPredicated);
  w_.Instr(ilOp, control);
  w_.PutDst(target);
  for (DWORD k = 0; k < n; ++k) w_.PutSrc(s[k]);
  if (pi.predicated) PredicatedCopy(d, pi.predicate, il::kSelIdentity);
  if (second) {
    Operand firstDst = coIssueDst_;
    // Keeps the write mask only. The result modifiers took effect on the way into TEMP 16, and
    // applying them again would turn a doubling into a factor of four.
    firstDst.modifier &= 0xFF;
    Op(il::kOpMov, 0, firstDst, {Src(il::kRegTemp, kTempCoIssue)});
    ++st_->ulCoIssuePos;
  }
  return true;
}

bool PsTranslator::Flow(const PsInstr& pi) {
  const Operand zero = C(0, kZero);
  // p0 is an ordinary number in TEMP 32, so testing it means comparing with zero: not equal for
  // p0, equal for !p0. Both IFC and BREAKC take this form.
  auto predTest = [&](DWORD opcode, DWORD p) {
    DWORD rel = SourceModifier(p) == kModNot ? il::kRelEq : il::kRelNe;
    w_.Instr(opcode, rel);
    w_.PutSrc(Src(il::kRegTemp, kTempPredicate, ilw::SelectionFromSwizzle(p)));
    w_.PutSrc(zero);
  };
  auto isPred = [](DWORD p) { return RegType(p) == kRegPredicate && RegNumber(p) == 0; };
  auto isBool = [&](DWORD p) { return RegType(p) == kRegConstBool && RegNumber(p) < 16; };
  auto isLabel = [](DWORD p) { return RegType(p) == kRegLabel; };
  auto need = [&](DWORD k) { return pi.count == k; };
  switch (pi.op) {
    case kOpCall:
      if (!need(1) || !isLabel(pi.src[0])) return false;
      w_.Instr(il::kOpCall);
      w_.Put(RegNumber(pi.src[0]));
      return true;
    case kOpCallNz: {
      if (!need(2) || !isLabel(pi.src[0])) return false;
      DWORD label = RegNumber(pi.src[0]), b = pi.src[1];
      if (isPred(b)) {
        // A call that depends on the predicate is written as an if block around a plain call.
        predTest(il::kOpIfc, b);
        w_.Instr(il::kOpCall);
        w_.Put(label);
        w_.Instr(il::kOpEndIf);
      } else if (!isBool(b)) {
        return false;
      } else if (SourceModifier(b) == kModNot) {
        // For a negated boolean the call goes into the else branch, and the true branch stays
        // empty.
        w_.Instr(il::kOpIf);
        w_.PutBare(il::kRegConstBool, RegNumber(b));
        w_.Instr(il::kOpElse);
        w_.Instr(il::kOpCall);
        w_.Put(label);
        w_.Instr(il::kOpEndIf);
      } else {
        w_.Instr(il::kOpCallNz);
        w_.PutBare(il::kRegConstBool, RegNumber(b));
        w_.Put(label);
      }
      return true;
    }
    case kOpLoop:
    case kOpRep: {
      // loop names aL first and the integer register second; rep has the integer register alone.
      DWORD k = pi.op == kOpLoop ? 1 : 0;
      if (!need(k + 1) || RegType(pi.src[k]) != kRegConstInt || RegNumber(pi.src[k]) >= 16) return false;
      if (k && RegType(pi.src[0]) != kRegLoop) return false;
      w_.Instr(il::kOpLoop, pi.op == kOpRep ? 1 : 0);
      w_.PutBare(il::kRegConstInt, RegNumber(pi.src[k]));
      return true;
    }
    case kOpEndLoop:
    case kOpEndRep: w_.Instr(il::kOpEndLoop); return true;
    case kOpRet:
      // The first ret ends the main program and what follows it are subroutines. The closing steps
      // have to come before END_MAIN to be part of main. Later rets simply return.
      if (!st_->bMainEnded) {
        PostSteps();
        w_.Instr(il::kOpEndMain);
        st_->bMainEnded = 1;
      } else {
        w_.Instr(il::kOpRet);
      }
      return true;
    case kOpLabel:
      if (!need(1) || !isLabel(pi.src[0])) return false;
      w_.Instr(il::kOpLabel);
      w_.Put(RegNumber(pi.src[0]));
      return true;
    case kOpIf: {
      if (!need(1)) return false;
      DWORD b = pi.src[0];
      bool inverted = false;
      if (isPred(b)) {
        predTest(il::kOpIfc, b);
      } else if (isBool(b)) {
        w_.Instr(il::kOpIf);
        w_.PutBare(il::kRegConstBool, RegNumber(b));
        // There is no negated IF on a boolean, so an ELSE follows at once and the body lands in
        // the false branch. For a predicate the NOT is already in the relation, so the entry stays
        // plain.
        inverted = SourceModifier(b) == kModNot;
        if (inverted) w_.Instr(il::kOpElse);
      } else {
        return false;
      }
      // The depth goes on counting past the stack's size without storing, which keeps if and endif
      // balanced.
      if (st_->ulIfDepth < IL_PS_IF_STACK) st_->ifStack[st_->ulIfDepth] = {inverted ? 1u : 0u, RegNumber(b)};
      ++st_->ulIfDepth;
      return true;
    }
    case kOpElse:
      // The ELSE of an inverted block has already been spent, so the block is closed and a new IF
      // opened on the same boolean. "if !b0 A else B endif" becomes IF b0 ELSE A ENDIF IF b0 B
      // ENDIF, and the shader's own endif closes the second block.
      if (st_->ulIfDepth && st_->ulIfDepth <= IL_PS_IF_STACK && st_->ifStack[st_->ulIfDepth - 1].inverted) {
        w_.Instr(il::kOpEndIf);
        w_.Instr(il::kOpIf);
        w_.PutBare(il::kRegConstBool, st_->ifStack[st_->ulIfDepth - 1].boolRegister);
      } else {
        w_.Instr(il::kOpElse);
      }
      return true;
    case kOpEndIf:
      w_.Instr(il::kOpEndIf);
      // An endif without an if leaves the depth at 0 and does not let it wrap around.
      if (st_->ulIfDepth) --st_->ulIfDepth;
      return true;
    case kOpBreak: w_.Instr(il::kOpBreak); return true;
    case kOpBreakp:
      if (!need(1) || !isPred(pi.src[0])) return false;
      predTest(il::kOpBreakc, pi.src[0]);
      return true;
    default: return false;
  }
}

// Handles ifc, breakc and setp, which take their relation from the instruction token. Unlike flow
// control on booleans, both operands may be any readable register.
bool PsTranslator::Relation(const PsInstr& pi) {
  DWORD rel;
  if (!ilw::RelationFromComparison(InstrComparison(pi.token), &rel) || pi.count != 2) return false;
  Operand s0, s1;
  if (!MapSource(pi.src[0], pi.rel[0], &s0) || !MapSource(pi.src[1], pi.rel[1], &s1)) return false;
  if (pi.op == kOpSetp) {
    if (RegType(pi.dst) != kRegPredicate || RegNumber(pi.dst) != 0) return false;
    Op(il::kOpSet, rel, Dst(il::kRegTemp, kTempPredicate, ilw::ModesFromMask(pi.dst)), {s0, s1});
    return true;
  }
  w_.Instr(pi.op == kOpIfc ? il::kOpIfc : il::kOpBreakc, rel);
  w_.PutSrc(s0);
  w_.PutSrc(s1);
  if (pi.op == kOpIfc) {
    // Stored even though it is plain: an earlier inverted block at the same depth may have left
    // its mark, and the matching else would act on it.
    if (st_->ulIfDepth < IL_PS_IF_STACK) st_->ifStack[st_->ulIfDepth] = {0, 0};
    ++st_->ulIfDepth;
  }
  return true;
}

// In 1.4 this is a plain move. Before that it copies coordinate n into the temporary of tn with
// the values clamped, and sets w to one unless the state asks to keep it.
bool PsTranslator::TexCoord(const PsInstr& pi) {
  if (version_ >= 0x104) {
    Operand d, s;
    if (pi.count != 1 || !MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &s)) return false;
    Op(il::kOpMov, 0, d, {s});
    return true;
  }
  DWORD n = RegNumber(pi.dst);
  if (RegType(pi.dst) != kRegTexture || n >= 4 || pi.count) return false;
  DWORD mask = WriteMask(pi.dst), modes = 0;
  for (DWORD k = 0; k < 3; ++k) {
    if (mask & (1u << k)) modes |= il::kModeWrite << (2 * k);
  }
  if (st_->bLegacyFlags & IL_PS_TEXCOORD_KEEP_W) {
    if (mask & 8) modes |= il::kModeWrite << 6;
  } else {
    modes |= il::kModeOne << 6;
  }
  DWORD mod = modes | il::kDstClamp | ilw::ShiftCode(ResultShift(pi.dst)) << il::kDstShiftShift;
  Op(il::kOpMov, 0, Dst(il::kRegTemp, TexTemp(n), mod), {Src(il::kRegTexCoord, static_cast<LONG>(n))});
  return true;
}

// The register to test sits in the destination position of the token but is read, not written. A
// pixel is dropped when a tested component is negative.
bool PsTranslator::TexKill(const PsInstr& pi) {
  DWORD n = RegNumber(pi.dst), type = RegType(pi.dst);
  if (version_ < 0x200) {
    Operand reg;
    if (version_ < 0x104) {
      if (type != kRegTexture || n >= 4) return false;
      // Takes the interpolated coordinate even when tn has been written and now lives in a
      // temporary.
      reg = Src(il::kRegTexCoord, static_cast<LONG>(n));
    } else if (!MapSource(pi.dst & ~0x00FF0000u, 0, &reg)) {
      return false;
    }
    // w is replaced by one, which cannot be negative, so x, y and z alone decide.
    DWORD sel = il::Sel(0, 1, 2, il::kSelOne);
    if (version_ < 0x104 && (st_->ulProjectedMask & (1u << n))) {
      // Multiplying by w gives the sign of the projected value without a division: x = 0.5 with w
      // = -1 gives -0.5 and drops the pixel, as x / w would.
      Op(il::kOpMul, 0, Dst(il::kRegTemp, kTempKill), {reg, Src(il::kRegTexCoord, static_cast<LONG>(n), Rep(3))});
      reg = Src(il::kRegTemp, kTempKill);
    }
    reg.modifier = sel;
    w_.Instr(il::kOpDiscard);
    w_.PutSrc(reg);
    return true;
  }
  Operand reg;
  // Bits 16 to 23 hold the write mask and result modifiers in a destination token but the swizzle
  // in a source token, so they are cleared before the token is read as a source.
  if (!MapSource(pi.dst & ~0x00FF0000u, 0, &reg)) return false;
  DWORD mask = WriteMask(pi.dst), sel = 0;
  // Components outside the mask read one and cannot cause a discard: mask xy gives the selector x,
  // y, 1, 1.
  for (DWORD k = 0; k < 4; ++k) sel |= ((mask & (1u << k)) ? k : il::kSelOne) << (4 * k);
  reg.modifier = sel;
  if (pi.predicated) {
    // DISCARD is written without a predicate, so its operand becomes one wherever the predicate
    // forbids the kill. A NOT swaps the two choices.
    Operand one = C(0, kOne);
    bool notp = SourceModifier(pi.predicate) == kModNot;
    Operand p = Src(il::kRegTemp, kTempPredicate, ilw::SelectionFromSwizzle(pi.predicate));
    // The second source where p0 is false (equal to 0), the third where it is true: the register is
    // tested where the instruction runs.
    Op(il::kOpCmpRelop, il::kRelEq, Dst(il::kRegTemp, kTempPredicated), {p, notp ? reg : one, notp ? one : reg});
    reg = Src(il::kRegTemp, kTempPredicated);
  }
  w_.Instr(il::kOpDiscard);
  w_.PutSrc(reg);
  return true;
}

// The sample itself and, for a swizzled sampler or a predicated instruction, the move out of TEMP 33.
void PsTranslator::SampleOut(DWORD ilOp, DWORD control, const Operand& d, const Operand* srcs, int n,
                             DWORD samplerSel, bool predicated, DWORD predicate, DWORD sampler) {
  bool swizzled = samplerSel != il::kSelIdentity;
  bool viaTemp = swizzled || predicated;
  w_.Instr(ilOp, control);
  // A swizzle may bring any channel into the destination, so all four are fetched then; with a
  // predicate alone the destination's own mask is enough. Result modifiers are left out here
  // because the move applies them.
  w_.PutDst(viaTemp ? Dst(il::kRegTemp, kTempPredicated, swizzled ? il::kModesAll : (d.modifier & 0xFF)) : d);
  for (int k = 0; k < n; ++k) w_.PutSrc(srcs[k]);
  if (predicated) {
    PredicatedCopy(d, predicate, samplerSel);
  } else if (swizzled) {
    Op(il::kOpMov, 0, d, {Src(il::kRegTemp, kTempPredicated, samplerSel)});
  }
  if (st_->ulColorKeyMask & (1u << sampler)) {
    Operand value = Src(d.type, d.number);
    Operand key = C(st_->colorKey.base + st_->colorKey.stride * (sampler / 4), il::kSelIdentity);
    // Differing components become nonzero, and the dot product of that vector with itself adds
    // them up. The sum is 0 only when all four components equal the key, and the block below then
    // discards the pixel.
    Op(il::kOpSet, il::kRelNe, Dst(il::kRegTemp, kTempKeyA), {value, key});
    Op(il::kOpDp4, 0, Dst(il::kRegTemp, kTempKeyB, OnlyX()),
       {Src(il::kRegTemp, kTempKeyA), Src(il::kRegTemp, kTempKeyA)});
    w_.Instr(il::kOpIfc, il::kRelEq);
    w_.PutSrc(Src(il::kRegTemp, kTempKeyB));
    w_.PutSrc(Src(il::kRegTemp, kTempKeyA, kZero));
    Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempKeyA), {Src(il::kRegTemp, kTempKeyA, 0xDDDD)});
    w_.Instr(il::kOpDiscard);
    w_.PutSrc(Src(il::kRegTemp, kTempKeyA));
    w_.Instr(il::kOpEndIf);
  }
}

bool PsTranslator::TexLd(const PsInstr& pi) {
  Operand d;
  DWORD sampler, samplerSel = il::kSelIdentity;
  Operand coord;
  bool projected = false;
  if (version_ < 0x104) {
    DWORD n = RegNumber(pi.dst);
    if (RegType(pi.dst) != kRegTexture || n >= 4 || pi.count || !MapDest(pi.dst, &d)) return false;
    sampler = n;
    projected = (st_->ulProjectedMask & (1u << n)) != 0;
    coord = Src(il::kRegTexCoord, static_cast<LONG>(n), projected ? il::kSelIdentity | il::SrcDivide(3) : il::kSelIdentity);
  } else if (version_ == 0x104) {
    if (pi.count != 1 || !MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &coord)) return false;
    sampler = RegNumber(pi.dst);
    projected = SourceModifier(pi.src[0]) == kModDw;
  } else {
    if (pi.count != 2 || RegType(pi.src[1]) != kRegSampler || RegNumber(pi.src[1]) >= 16) return false;
    if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], pi.rel[0], &coord)) return false;
    sampler = RegNumber(pi.src[1]);
    samplerSel = ilw::SelectionFromSwizzle(pi.src[1]);
    projected = (pi.token & kInstrTexldProject) != 0;
    if (projected) coord.modifier |= il::SrcDivide(3);
  }
  Operand srcs[2] = {coord, coord};
  int n = 1;
  DWORD ilOp, control;
  if (IsDepthCompare(sampler)) {
    ilOp = il::kOpSampleC;
    // The sampler number is placed twice, in the low bits and again from bit 8: sampler 2 gives
    // 0x202.
    control = sampler | (sampler & 0xF) << 8;
    Operand ref = coord;
    // The reference depth is the coordinate's z, moved to the front as z, w, 0, 0. The divisor w
    // therefore sits at component 1, not 3. A projected coordinate (2, 4, 3, 4) compares against 3
    // / 4 = 0.75.
    ref.modifier = il::Sel(2, 3, il::kSelZero, il::kSelZero) | il::kSrcDepthRef | (projected ? il::SrcDivide(1) : 0);
    srcs[1] = ref;
    n = 2;
  } else if (st_->ulAltSampleMask & (1u << sampler)) {
    ilOp = il::kOpSampleAlt;
    control = sampler | (sampler & 0xF) << 8;
  } else {
    // The bias bit is honoured from 2.0. The bias travels in the coordinate's own w, so the same
    // operand serves as both sources.
    bool bias = version_ >= 0x200 && (pi.token & kInstrTexldBias);
    ilOp = bias ? il::kOpSampleB : il::kOpSample;
    control = sampler | (CentroidSample(pi.dst) ? il::kSampleCentroid : 0);
    if (bias) n = 2;
  }
  SampleOut(ilOp, control, d, srcs, n, samplerSel, pi.predicated, pi.predicate, sampler);
  return true;
}

// Samples with given gradients (texldd) or a given level (texldl), from 2.1 on. texldd has four
// sources, coordinate, sampler and two gradients; texldl has the first two.
bool PsTranslator::TexExplicit(const PsInstr& pi) {
  DWORD want = pi.op == kOpTexLdd ? 4 : 2;
  if (version_ < 0x201 || pi.count != want || RegType(pi.src[1]) != kRegSampler || RegNumber(pi.src[1]) >= 16)
    return false;
  Operand d, coord;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], pi.rel[0], &coord)) return false;
  DWORD sampler = RegNumber(pi.src[1]);
  Operand srcs[3] = {coord, coord, coord};
  int n;
  DWORD ilOp, control;
  // A depth-compare sampler takes the compare form for both instructions; gradients and level are
  // not passed on.
  if (IsDepthCompare(sampler)) {
    ilOp = il::kOpSampleC;
    control = sampler | (sampler & 0xF) << 8;
    srcs[1].modifier = il::Sel(2, 3, il::kSelZero, il::kSelZero) | il::kSrcDepthRef;
    n = 2;
  } else if (pi.op == kOpTexLdd) {
    ilOp = il::kOpSampleG;
    control = sampler | (CentroidSample(pi.dst) ? il::kSampleCentroid : 0);
    if (!MapSource(pi.src[2], pi.rel[2], &srcs[1]) || !MapSource(pi.src[3], pi.rel[3], &srcs[2])) return false;
    n = 3;
  } else {
    ilOp = il::kOpSampleB;
    // This shares SAMPLE_B with biased sampling; the flag makes the second source a level of
    // detail instead of a bias.
    control = sampler | il::kSampleExplicitLod | (CentroidSample(pi.dst) ? il::kSampleCentroid : 0);
    n = 2;
  }
  SampleOut(ilOp, control, d, srcs, n, ilw::SelectionFromSwizzle(pi.src[1]), pi.predicated, pi.predicate, sampler);
  return true;
}

// Shifts coordinate n by the source's first two components times a 2x2 matrix from constants, then
// samples stage n. For example, source (0.5, 0) with first row (0.2, 0) moves u from 0.3 to 0.4.
bool PsTranslator::BumpEnv(const PsInstr& pi) {
  DWORD n = RegNumber(pi.dst);
  if (version_ >= 0x104 || RegType(pi.dst) != kRegTexture || n >= 4 || pi.count != 1) return false;
  Operand d, src;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &src)) return false;
  LONG f = TexTemp(n);
  // Lists the stages in order of use, at most four.
  if (st_->ulBumpStageCount < 4) st_->bumpStages[st_->ulBumpStageCount++] = n;
  bool projected = (st_->ulProjectedMask & (1u << n)) != 0;
  Operand coord = Src(il::kRegTexCoord, static_cast<LONG>(n));
  // The division by w must come before the offset is added, otherwise the offset would be divided
  // too.
  if (projected) {
    Op(il::kOpMov, 0, Dst(il::kRegTemp, f, il::Modes(1, 1, 0, 0)),
       {Src(il::kRegTexCoord, static_cast<LONG>(n), il::kSelIdentity | il::SrcDivide(3))});
    coord = Src(il::kRegTemp, f);
  }
  for (DWORD row = 0; row < 2; ++row) {
    const IlPsConstRef& r = st_->bumpRow[row];
    // With the flag set the row sits in the zw half of its constant.
    DWORD sel = r.flag ? il::Sel(2, 3, 2, 3) : il::kSelIdentity;
    Operand c = coord;
    c.modifier = Rep(row);
    // Each row writes one component. When coord is this same temporary, row 0 overwrites x only,
    // so row 1 still finds y intact.
    Op(il::kOpDp2Add, 0, Dst(il::kRegTemp, f, row == 0 ? OnlyX() : il::Modes(0, 1, 0, 0)),
       {src, C(r.base + r.stride * n, sel), c});
  }
  bool luminance = pi.op == kOpTexBemL;
  Operand fs = Src(il::kRegTemp, f, projected ? il::kSelIdentity | il::SrcDivide(3) : il::kSelIdentity);
  // With luminance the raw sample stays in the temporary and the result modifiers wait for the
  // final multiply.
  Op(il::kOpSample, n, luminance ? Dst(il::kRegTemp, f) : d, {fs});
  if (luminance) {
    const IlPsConstRef& l = st_->luminance;
    DWORD reg = l.base + l.stride * n;
    // Scales and offsets the source's z and clamps the result into TEMP 15.z, where the multiply
    // below picks it up with Rep(2).
    Op(il::kOpMad, 0, Dst(il::kRegTemp, kTempLuminance, il::Modes(0, 0, 1, 0) | il::kDstClamp),
       {src, C(reg, Rep(l.flag ? 3 : 1)), C(reg, Rep(l.flag ? 2 : 0))});  // scale y or w, offset x or z
    // With a full write mask alpha is left out, so luminance dims the colour and keeps the sampled
    // alpha.
    DWORD modes = (d.modifier & 0xFF) == il::kModesAll ? il::Modes(1, 1, 1, 0) : d.modifier & 0xFF;
    Op(il::kOpMul, 0, Dst(il::kRegTemp, f, modes | (d.modifier & ~0xFFu)),
       {Src(il::kRegTemp, f), Src(il::kRegTemp, kTempLuminance, Rep(2))});
  }
  return true;
}

// The 1.4 form computes the shifted coordinate without sampling: each result is one component of
// the first source plus the second source's dot product with a matrix row. Rows whose component is
// not in the write mask are skipped.
bool PsTranslator::Bem(const PsInstr& pi) {
  if (version_ != 0x104 || pi.count != 2) return false;
  Operand d, s0, s1;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &s0) || !MapSource(pi.src[1], 0, &s1)) return false;
  DWORD n = RegNumber(pi.dst), mask = WriteMask(pi.dst);
  for (DWORD row = 0; row < 2; ++row) {
    if (!(mask & (1u << row))) continue;
    const IlPsConstRef& r = st_->bumpRow[row];
    Operand first = s0;
    // Takes the selector the first source uses for this component and spreads it over all four
    // fields. With the plain order 0x3210, row 1 gives 1 and so 0x1111. The bits above the
    // selector, such as modifiers, are kept.
    DWORD comp = (s0.modifier >> (4 * row)) & 0xF;
    first.modifier = (s0.modifier & ~0xFFFFu) | comp * 0x1111;
    Operand dr = d;
    dr.modifier = (d.modifier & ~0xFFu) | (il::kModeWrite << (2 * row));
    Op(il::kOpDp2Add, 0, dr, {s1, C(r.base + r.stride * n, r.flag ? il::Sel(2, 3, 2, 3) : il::kSelIdentity), first});
  }
  return true;
}

// Samples stage n with a coordinate taken from another register's channels. The choice is made on
// top of the source's own swizzle: the ar form uses whatever the source selects for w and x as u
// and v, the gb form what it selects for y and z.
bool PsTranslator::RegToCoord(const PsInstr& pi) {
  DWORD n = RegNumber(pi.dst);
  if (version_ >= 0x104 || RegType(pi.dst) != kRegTexture || n >= 4 || pi.count != 1) return false;
  Operand d, s;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &s)) return false;
  DWORD sel = s.modifier & 0xFFFF;
  DWORD c[4] = {sel & 0xF, (sel >> 4) & 0xF, 2, 3};
  if (pi.op == kOpTexReg2Ar) {
    c[0] = (sel >> 12) & 0xF;
    c[1] = sel & 0xF;
  } else if (pi.op == kOpTexReg2Gb) {
    c[0] = (sel >> 4) & 0xF;
    c[1] = (sel >> 8) & 0xF;
  }
  if (pi.op != kOpTexReg2Rgb) s.modifier = (s.modifier & ~0xFFFFu) | il::Sel(c[0], c[1], c[2], c[3]);
  Op(il::kOpSample, n, d, {s});
  return true;
}

// Computes one matrix row and stores it in the temporary of the register that finishes the
// sequence, not its own. For pads at t1 and t2 finished at t3, the dot products go to TEMP 9.x and
// TEMP 9.y, and MatrixFinish adds the last row.
bool PsTranslator::MatrixPad(const PsInstr& pi, ilw::TokenReader& in) {
  (void)in;
  DWORD n = RegNumber(pi.dst);
  if (version_ >= 0x104 || RegType(pi.dst) != kRegTexture || n >= 3 || pi.count != 1) return false;
  Operand s;
  if (!MapSource(pi.src[0], 0, &s)) return false;
  Operand tc = Src(il::kRegTexCoord, static_cast<LONG>(n));
  if (pi.op == kOpTexM3x2Pad) {
    Op(il::kOpDp3, 0, Dst(il::kRegTemp, TexTemp(n + 1), OnlyX()), {tc, s});
    return true;
  }
  // The first of two 3-row pads is followed by another pad.
  const DWORD* next = nextInstr_;
  const DWORD* end = base_ + count_;
  // Nothing in the token says whether this is the first or second row, so the next instruction
  // decides.
  bool firstPad = next < end && Opcode(*next) == kOpTexM3x3Pad;
  const DWORD* after = next;
  if (firstPad) {
    ++after;
    while (after < end && (*after & kParamTokenBit)) ++after;
  }
  bool eyeFollows = false;
  // Looks past the remaining pads to the finishing instruction. Only the vspec form needs an eye
  // vector, whose parts lie in the w of the three coordinates and must be collected row by row.
  for (const DWORD* p = firstPad ? after : next; p < end && !(*p & kParamTokenBit); ) {
    eyeFollows = Opcode(*p) == kOpTexM3x3VSpec;
    if (Opcode(*p) != kOpTexM3x3Pad) break;
    ++p;
    while (p < end && (*p & kParamTokenBit)) ++p;
  }
  DWORD target = firstPad ? n + 2 : n + 1;
  // A first pad at t2 would need t4 as its finish, for which no temporary exists.
  if (target >= 4) return false;
  Op(il::kOpDp3, 0, Dst(il::kRegTemp, TexTemp(target), firstPad ? OnlyX() : il::Modes(0, 1, 0, 0)), {tc, s});
  if (eyeFollows) {
    Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempEye, firstPad ? OnlyX() : il::Modes(0, 1, 0, 0)),
       {Src(il::kRegTexCoord, static_cast<LONG>(n), Rep(3))});
  }
  return true;
}

// Adds the last matrix row to those left by MatrixPad in the same temporary, then uses the vector
// as a coordinate, a reflection, a depth or a plain result. It depends on the pads having aimed at
// this register.
bool PsTranslator::MatrixFinish(const PsInstr& pi) {
  DWORD n = RegNumber(pi.dst);
  if (version_ >= 0x104 || RegType(pi.dst) != kRegTexture || n >= 4 || pi.count < 1) return false;
  Operand d, s;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &s)) return false;
  LONG f = TexTemp(n);
  Operand tc = Src(il::kRegTexCoord, static_cast<LONG>(n));
  Operand ft = Src(il::kRegTemp, f);
  switch (pi.op) {
    case kOpTexM3x2Tex:
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 1, 0, 0)), {tc, s});
      Op(il::kOpSample, n, d, {ft});
      return true;
    case kOpTexM3x2Depth:
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 0, 0, 1)), {tc, s});
      // Where the second dot product is 0, x and w both become one, so the depth x / w comes out
      // as 1 and not as a division by zero.
      Op(il::kOpCmpRelop, il::kRelEq, Dst(il::kRegTemp, f, il::Modes(1, 0, 0, 1)), {Src(il::kRegTemp, f, Rep(3)), C(0, kOne), ft});
      Op(il::kOpMov, 0, Dst(il::kRegDepth, 0, OnlyX() | il::kDstClamp), {Src(il::kRegTemp, f, 0x603210)});
      // Depth went straight to the output register here, because Exports writes none below 2.0.
      st_->bDepthWritten = 1;
      return true;
    case kOpTexM3x3Tex:
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 0, 1, 0)), {tc, s});
      Op(il::kOpSample, n, d, {ft});
      return true;
    case kOpTexM3x3:
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 0, 1, 3)), {tc, s});
      return true;
    case kOpTexM3x3Spec: {
      if (pi.count != 2) return false;
      Operand eye;
      if (!MapSource(pi.src[1], 0, &eye)) return false;
      // Flipping the negate bits, and not setting them, also turns an already negated eye vector
      // the right way round.
      eye.modifier ^= il::kSelNegateAll;
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 0, 1, 2)), {tc, s});
      Op(il::kOpReflect, 1, Dst(il::kRegTemp, f, il::Modes(1, 1, 1, 0)), {eye, ft});
      Op(il::kOpSample, n, d, {ft});
      return true;
    }
    case kOpTexM3x3VSpec:
      Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(0, 0, 1, 2)), {tc, s});
      // Supplies the third eye component. x and y came from the two pads, so the reflection must
      // not be written before this line.
      Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempEye, il::Modes(0, 0, 1, 2)), {Src(il::kRegTexCoord, static_cast<LONG>(n), Rep(3))});
      Op(il::kOpReflect, 1, Dst(il::kRegTemp, f, il::Modes(1, 1, 1, 0)), {Src(il::kRegTemp, kTempEye, 0xBA98), ft});
      Op(il::kOpSample, n, d, {ft});
      return true;
    default: return false;
  }
}

// texdp3 keeps the dot product of coordinate and source as its result, while texdp3tex uses it as
// the first coordinate of a lookup in stage n.
bool PsTranslator::DotTex(const PsInstr& pi) {
  DWORD n = RegNumber(pi.dst);
  if (version_ >= 0x104 || RegType(pi.dst) != kRegTexture || n >= 4 || pi.count != 1) return false;
  Operand d, s;
  if (!MapDest(pi.dst, &d) || !MapSource(pi.src[0], 0, &s)) return false;
  Operand tc = Src(il::kRegTexCoord, static_cast<LONG>(n));
  if (pi.op == kOpTexDp3) {
    Op(il::kOpDp3, 0, d, {tc, s});
    return true;
  }
  LONG f = TexTemp(n);
  Op(il::kOpDp3, 0, Dst(il::kRegTemp, f, il::Modes(1, 2, 2, 0)), {tc, s});
  Op(il::kOpSample, n, d, {Src(il::kRegTemp, f)});
  return true;
}

// Writes depth as the register's first component divided by its second. The r register stands in
// the destination position but is read.
bool PsTranslator::TexDepth(const PsInstr& pi) {
  if (version_ != 0x104 || RegType(pi.dst) != kRegTemp || RegNumber(pi.dst) >= 6) return false;
  Op(il::kOpMov, 0, Dst(il::kRegDepth, 0, OnlyX() | il::kDstClamp),
     {Src(il::kRegTemp, static_cast<LONG>(RegNumber(pi.dst)), 0x203210)});
  st_->bDepthWritten = 1;
  return true;
}

// ---- closing steps ----

void PsTranslator::PostSteps() {
  LONG c = version_ < 0x200 ? kTempColor : kTempColorOut;
  w_.Reserve();
  if (st_->ulAlphaSmooth) AlphaSmoothing(c);
  w_.Reserve();
  if (st_->ulAlphaTest) AlphaTest(c);
  w_.Reserve();
  if (st_->ulFog) Fog(c);
  w_.Reserve();
  if (version_ >= 0x200) ColorConvert();
  w_.Reserve();
  Exports();
}

void PsTranslator::AlphaSmoothing(LONG c) {
  DWORD k = st_->ulAlphaSmoothConst;
  const Operand cw = Src(il::kRegTemp, c, Rep(3));
  const Operand t = Src(il::kRegTemp, kTempAlpha);
  auto tsel = [&](DWORD sel) { return Src(il::kRegTemp, kTempAlpha, sel); };
  auto tdst = [&](DWORD modes) { return Dst(il::kRegTemp, kTempAlpha, modes); };
  const Operand one = tsel(kOne);
  switch (st_->ulAlphaSmooth) {
    case IL_PS_SMOOTH_DERIVATIVE:
      // Builds a sharper alpha from how fast it changes across the screen. The factor is 1 /
      // max(|ddx|, |ddy|): with a change of 0.1 per pixel it is 10, so an alpha 0.02 away from the
      // reference is moved by 0.2.
      Op(il::kOpDsx, 0, tdst(OnlyX()), {cw});
      Op(il::kOpDsy, 0, tdst(il::Modes(0, 1, 0, 0)), {cw});
      Op(il::kOpMov, 0, tdst(il::Modes(1, 1, 0, 0)), {tsel(il::kSelIdentity | il::kSrcAbs)});
      Op(il::kOpMax, 0, tdst(OnlyW()), {tsel(Rep(0)), tsel(Rep(1))});
      Op(il::kOpRcp, il::kZeroOpInfinity, tdst(OnlyW()), {tsel(Rep(3))});
      // Alpha that changes by more than 1 per pixel would give a factor below one and soften the
      // edge, so one is the least.
      Op(il::kOpMax, 0, tdst(OnlyW()), {tsel(Rep(3)), one});
      Op(il::kOpSub, 0, tdst(il::Modes(0, 0, 1, 0)), {cw, C(k, Rep(2))});
      Op(il::kOpCmpRelop, 0x84, tdst(OnlyX()), {tsel(Rep(3)), C(k, Rep(2)), one});
      Op(il::kOpMad, 0, tdst(il::Modes(0, 0, 1, 0) | il::kDstClamp), {tsel(Rep(3)), tsel(Rep(2)), tsel(Rep(0))});
      // The constant's w chooses between the untouched alpha and the sharpened one.
      Op(il::kOpCmpRelop, il::kRelGt | 1u << 6, Dst(il::kRegTemp, c, OnlyW()), {C(k, Rep(3)), cw, tsel(Rep(2))});
      break;
    case IL_PS_SMOOTH_SCALE:
      Op(il::kOpMad, 0, Dst(il::kRegTemp, c, OnlyW() | il::kDstClamp), {cw, C(k, Rep(0)), C(k, Rep(1))});
      break;
    case IL_PS_SMOOTH_PATTERN:
      // The scaled window position, reduced to its fraction, gives the place inside a repeating
      // tile: a scale of 0.25 repeats every 4 pixels.
      Op(il::kOpMul, 0, tdst(il::Modes(1, 1, 0, 0)), {Src(il::kRegWinCoord, 0), C(k, Rep(2))});
      Op(il::kOpFrc, 0, tdst(il::Modes(1, 1, 0, 0)), {t});
      // w becomes the constant's x or one by the horizontal place. The next line may set it back
      // to one by the vertical place, and then alpha is multiplied by it.
      Op(il::kOpCmpRelop, il::kRelGe, tdst(OnlyW()), {tsel(0x8888), C(k, Rep(0)), one});
      Op(il::kOpCmpRelop, il::kRelGe, tdst(OnlyW()), {tsel(0x9999), one, tsel(Rep(3))});
      Op(il::kOpMul, 0, Dst(il::kRegTemp, c, OnlyW()), {cw, tsel(Rep(3))});
      break;
    default: break;
  }
}

// The comparison is driven by constants and booleans, so one program serves different alpha
// settings. The constant holds the reference in w, a factor in z, and the values for a met and an
// unmet condition in x and y; a negative one discards the pixel.
void PsTranslator::AlphaTest(LONG c) {
  DWORD a = st_->ulAlphaTestConst;
  auto tsel = [&](DWORD sel) { return Src(il::kRegTemp, kTempAlpha, sel); };
  const Operand tw = tsel(Rep(3));
  const Operand tdw = Dst(il::kRegTemp, kTempAlpha, OnlyW());
  w_.Instr(il::kOpIf);
  w_.PutBare(il::kRegConstBool, st_->ulAlphaTestEnableBool);
  Op(il::kOpSub, 0, tdw, {C(a, Rep(3)), Src(il::kRegTemp, c, Rep(3))});
  // The factor's sign sets the direction: reference 0.5, alpha 0.7 and factor -1 give 0.2, which
  // is not below 0 and selects x. Factor 1 gives -0.2 and selects y.
  Op(il::kOpMul, 0, tdw, {tw, C(a, Rep(2))});
  w_.Instr(il::kOpIf);
  w_.PutBare(il::kRegConstBool, st_->ulAlphaTestEqualBool);
  // For equality the difference becomes minus its absolute value, which reaches 0 only when both
  // are equal.
  Op(il::kOpMov, 0, tdw, {tsel(Rep(3) | il::kSelNegateAll | il::kSrcAbs)});
  w_.Instr(il::kOpEndIf);
  Op(il::kOpCmpRelop, il::kRelGe, Dst(il::kRegTemp, kTempAlpha), {tw, C(a, Rep(0)), C(a, Rep(1))});
  w_.Instr(il::kOpDiscard);
  w_.PutSrc(Src(il::kRegTemp, kTempAlpha));
  w_.Instr(il::kOpEndIf);
}

// Leaves the fog factor, clamped, in TEMP 42.w, where 1 means no fog. Fog relies on that place
// whichever mode was used.
void PsTranslator::FogFormula(DWORD mode, const Operand& f) {
  DWORD p = st_->ulFogParamConst;
  const Operand fw = Src(il::kRegTemp, kTempFog, Rep(3));
  const Operand d = Dst(il::kRegTemp, kTempFog, OnlyW());
  const Operand dc = Dst(il::kRegTemp, kTempFog, OnlyW() | il::kDstClamp);
  switch (mode) {
    case IL_PS_FOG_NONE: Op(il::kOpMov, 0, dc, {f}); break;
    case IL_PS_FOG_LINEAR:
      // Linear fog is (x - f) * y: with x = 100, y = 0.02 and a distance of 75 the factor is 0.5.
      Op(il::kOpSub, 0, d, {C(p, Rep(0)), f});
      Op(il::kOpMul, 0, dc, {fw, C(p, Rep(1))});
      break;
    default:
      // The exponential modes compute 1 / 2^(f * z * w): distance 100, z = 0.01 and w = 1 give
      // 0.5. For EXP2 the squaring happens before w is applied, so w itself is not squared.
      Op(il::kOpMul, 0, d, {f, C(p, Rep(2))});
      if (mode == IL_PS_FOG_EXP2) Op(il::kOpMul, 0, d, {fw, fw});
      Op(il::kOpMul, 0, d, {fw, C(p, Rep(3))});
      Op(il::kOpExp, 0, d, {fw});
      Op(il::kOpRcp, il::kZeroOpInfinity, dc, {fw});
      break;
  }
}

void PsTranslator::Fog(LONG c) {
  Operand f = st_->ulFogFromPosition ? Src(il::kRegWinCoord, 0, Rep(st_->ulFogPositionComponent & 3))
                                     : Src(il::kRegFog, 0, Rep(0));
  // Colours of 1.x are clamped when exported. With fog that has to happen before the blend, or an
  // overbright colour would shine through the fog.
  if (version_ < 0x200) Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempColor, il::kModesAll | il::kDstClamp), {Src(il::kRegTemp, kTempColor)});
  // The mode may be unknown at translation time. All four formulas are then written, each guarded
  // by a boolean constant, and one that is switched on sets the factor.
  if (st_->ulFogDynamic) {
    for (DWORD mode = 0; mode < 4; ++mode) {
      w_.Instr(il::kOpIf);
      w_.PutBare(il::kRegConstBool, st_->ulFogModeBools[mode]);
      FogFormula(mode, f);
      w_.Instr(il::kOpEndIf);
    }
  } else {
    FogFormula(st_->ulFogMode & 3, f);
  }
  const Operand fw = Src(il::kRegTemp, kTempFog, Rep(3));
  const Operand d = Dst(il::kRegTemp, kTempFog, OnlyW());
  if (st_->ulFogCurve) {
    // Bends the factor to 1 - (1 - f)^2, so 0.5 becomes 0.75.
    Op(il::kOpSub, 0, d, {Src(il::kRegTemp, kTempFog, kOne), fw});
    Op(il::kOpMul, 0, d, {fw, fw});
    Op(il::kOpSub, 0, d, {Src(il::kRegTemp, kTempFog, kOne), fw});
  }
  // A factor of 1 keeps the shader's colour and 0 gives the fog colour. Alpha is not in the mask
  // and stays as it was.
  Op(il::kOpLrp, 0, Dst(il::kRegTemp, c, il::Modes(1, 1, 1, 0)),
     {fw, Src(il::kRegTemp, c), C(st_->ulFogColorConst, il::kSelIdentity)});
}

// Unpacks render target values for the targets named in two masks, using integer operations on the
// temporaries before they are exported.
void PsTranslator::ColorConvert() {
  auto literal = [&](LONG n, DWORD x, DWORD y, DWORD z, DWORD w) {
    w_.Instr(il::kOpLiteral);
    w_.PutBare(il::kRegLiteral, n);
    w_.Put(x);
    w_.Put(y);
    w_.Put(z);
    w_.Put(w);
  };
  const Operand t = Src(il::kRegTemp, kTempConvert);
  const Operand td = Dst(il::kRegTemp, kTempConvert);
  auto lit = [](LONG n, DWORD sel = il::kSelIdentity) { return Src(il::kRegLiteral, n, sel); };
  DWORD m0 = st_->ulColorConvMask[0] & 0xF, m1 = st_->ulColorConvMask[1] & 0xF;
  if (m0) {
    literal(0, 16, 8, 0, 24);
    // The target's x holds a packed 32-bit value. Each channel masks out its byte in place, and
    // the scale in the next literal removes the byte's position and divides by 255 in one step:
    // 0x00800000 masked for x is 128 * 65536, which scales to 128 / 255.
    literal(1, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
    literal(2, 0x33808080, 0x37808080, 0x3B808080, 0x2F808080);
    for (LONG i = 0; i < 4; ++i) {
      if (!(m0 & (1u << i))) continue;
      Op(il::kOpMov, 0, td, {Src(il::kRegTemp, kTempColorOut + i, Rep(0))});
      Op(il::kOpAnd, 0, td, {t, lit(1)});
      Op(il::kOpUtof, 0, td, {t});
      Op(il::kOpMul, 0, td, {t, lit(2)});
      Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempColorOut + i), {t});
    }
  }
  if (m1) {
    // Splits two 16-bit channels into bytes. y and x are clamped and scaled to 0..65535, then each
    // is masked into a low and a high byte: 0x1234 from x ends as 52 / 255 in z and 18 / 255 in w.
    literal(3, 0x477FFF00, 8, 0, 24);
    literal(4, 0xFF, 0xFF00, 0xFF, 0xFF00);
    literal(5, 0x3B808080, 0x37808080, 0x3B808080, 0x37808080);
    for (LONG i = 0; i < 4; ++i) {
      if (!(m1 & (1u << i))) continue;
      // The clamp must precede the scaling, as a larger value would run past 16 bits and spoil the
      // byte masks.
      Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempConvert, il::kModesAll | il::kDstClamp),
         {Src(il::kRegTemp, kTempColorOut + i, il::Sel(1, 0, 0, 1))});
      Op(il::kOpMul, 0, td, {t, lit(3, Rep(0))});
      Op(il::kOpFtou, 0, td, {t});
      Op(il::kOpAnd, 0, td, {t, lit(4)});
      Op(il::kOpUtof, 0, td, {t});
      Op(il::kOpMul, 0, td, {t, lit(5)});
      Op(il::kOpMov, 0, Dst(il::kRegTemp, kTempColorOut + i), {t});
    }
  }
}

// Moves the collected results to the output registers. It has to come last in the closing steps,
// since the output registers are not read back.
void PsTranslator::Exports() {
  if (version_ < 0x200) {
    // With fog the colour was clamped before the blend, so no clamp is added here.
    Op(il::kOpMov, 0, Dst(il::kRegPColor, 0, il::kModesAll | (st_->ulFog ? 0 : il::kDstClamp)),
       {Src(il::kRegTemp, kTempColor)});
    return;
  }
  for (LONG i = 0; i < 4; ++i) {
    // Outputs the shader did not write are left alone; MapDest set the bits.
    if (st_->ulColorOutMask & (1u << i)) {
      Op(il::kOpMovOutput, 0, Dst(il::kRegPColor, i), {Src(il::kRegTemp, kTempColorOut + i)});
    }
  }
  if (st_->bDepthWritten) {
    Op(il::kOpMov, 0, Dst(il::kRegDepth, 0, OnlyX() | il::kDstClamp), {Src(il::kRegTemp, kTempDepth)});
  }
  if (st_->ulCoverageFlag) {
    w_.Instr(il::kOpLiteral);
    w_.PutBare(il::kRegLiteral, 0);
    // These are the integer words 0 to 3, not floats. The comparison below picks word 1 where the
    // first colour's alpha is 0 or less, and word 0 otherwise.
    for (DWORD v = 0; v < 4; ++v) w_.Put(v);
    Op(il::kOpCmpRelop, il::kRelGe, Dst(il::kRegTemp, kTempAlpha, OnlyW()),
       {Src(il::kRegTemp, kTempColorOut, Rep(3) | il::kSelNegateAll), Src(il::kRegLiteral, 0, Rep(1)),
        Src(il::kRegLiteral, 0, Rep(0))});
    Op(il::kOpMov, 0, Dst(il::kRegCoverage, 0), {Src(il::kRegTemp, kTempAlpha, Rep(3))});
  }
}

}  // namespace

// Clears first, so opcodes without a row end up as kNone and make Instruction refuse the shader.
void vIlInitPixelOpTable() {
  for (PsOpEntry& e : IlPsOpTable) e = {0, kNone};
  for (const PsRow& row : kPsRows) IlPsOpTable[row.d3dOp] = {row.ilOp, row.handler};
}

// Entry point. The size is in bytes and must be a whole number of words, and the buffer must
// already have its memory. Apart from filling the table on first use, everything the call learns
// goes into the caller's state and buffer.
DWORD dIlTranslatePixelShader(ULONG cjSize, const DWORD* pTokens, IlPsState* pState, IlTokenBuffer* pBuffer) {
  if (!pTokens || !pState || !pBuffer || !pBuffer->pBegin || cjSize % sizeof(DWORD)) return IL_PS_MALFORMED;
  // mov has a row in the table, so a kNone entry there means that the table has not been filled.
  if (IlPsOpTable[kOpMov].handler == kNone) vIlInitPixelOpTable();
  PsTranslator t(cjSize, pTokens, pState, pBuffer);
  return t.Run();
}
