// The fixed-function pixel program: the texture-stage cascade written as IL, with the specular add,
// an alpha step and fog after it. Declarations are gathered while the body is written and placed in
// front of it at the end.
#include <cstring>
#include <initializer_list>

#include "il/il_fixed_pixel.h"
#include "il/il_tokens.h"

namespace {

using namespace il;

// Registers of the generated program.
constexpr LONG kCurrent = 10, kTemporary = 11, kSample0 = 12, kProjected = 20, kBumped = 21, kZero = 22,
               kKeyTest = 23, kFog = 42;

// Source selectors hold one hex digit per component. The digit 4 reads 0.0, so a source can be
// zero whatever its register holds, and that is why kZero can be named without being written
// first.
constexpr DWORD kSelZeroAll = 0x4444;
constexpr DWORD kSelAlpha = 0x3333;
constexpr DWORD kSelMinusOne = 0xDDDD;  // 1.0 negated
// The colour mask skips w and the alpha mask skips x, y and z, so the two passes of a stage can
// write the same register without disturbing each other's channels.
constexpr DWORD kModesColor = Modes(kModeWrite, kModeWrite, kModeWrite, kModeSkip);
constexpr DWORD kModesAlpha = Modes(kModeSkip, kModeSkip, kModeSkip, kModeWrite);
constexpr DWORD kDeclCoord = 0x95, kDeclDiffuse = 0xAA, kDeclSpecular = 0x55;
constexpr DWORD kFourccGrgb = 0x42475247, kFourccRgbg = 0x47424752;
constexpr DWORD kScaleLiteral = 0x3B808081;  // 1/255
constexpr DWORD kOne = 0x3F800000;

// Stage operation numbers. The ones without a name here appear as bare numbers in the switch of
// Operation.
constexpr ULONG kOpDisable = 1, kOpSelect1 = 2, kOpSelect2 = 3, kOpModulate = 4, kOpPremodulate = 17,
                kOpBump = 22, kOpBumpLuminance = 23, kOpDot3 = 24, kOpMultiplyAdd = 25, kOpLerp = 26;
constexpr ULONG kOpDefaultAlpha = 0x7FFFFFFF;
constexpr ULONG kArgDiffuse = 0, kArgCurrent = 1, kArgTexture = 2, kArgFactor = 3, kArgSpecular = 4,
                kArgTemp = 5, kArgConstant = 6;
// Flags above the low four bits of an argument. The low four bits choose the source, so
// comparisons mask with 0xF first.
constexpr ULONG kArgComplement = 0x10, kArgAlpha = 0x20;
constexpr ULONG kProjectedFlag = 0x100;

// Room kept for the declarations in front of the body: 8 coordinates, diffuse, specular, fog (two
// words each), 8 samplers and the literal.
constexpr ULONG kDeclWords = 36;
constexpr ULONG kHeaderWords = 2;

// A source operand. With the identity selector it takes one word, with anything else two.
struct Src {
  DWORD type;
  LONG number;
  DWORD mod = kSelIdentity;
};
struct Dst {
  DWORD type;
  LONG number;
  DWORD mod = kModesAll;
};

// Words into a fixed area of the buffer; running out marks the writer failed instead of writing past it.
class Area {
 public:
  // The area borrows the memory and capacity counts words, not bytes.
  Area(DWORD* base, ULONG capacity) : base_(base), cap_(capacity) {}
  void Put(DWORD w) {
    // Failure is sticky and the position stops moving. Callers need not check each word, but
    // Failed must be read before the result is used.
    if (pos_ >= cap_) {
      failed_ = true;
      return;
    }
    base_[pos_++] = w;
  }
  // The modifier word follows only when it differs from the neutral value, and the flag in the
  // operand token announces it. Flag and word must go together, or a reader would take the next
  // token for a modifier.
  void Operand(DWORD type, LONG number, DWORD mod, DWORD neutral) {
    DWORD token = il::Operand(type, number);
    if (mod != neutral) token |= kOpndModifier;
    Put(token);
    if (mod != neutral) Put(mod);
  }
  void S(const Src& s) { Operand(s.type, s.number, s.mod, kSelIdentity); }
  void D(const Dst& d) { Operand(d.type, d.number, d.mod, kModesAll); }
  ULONG Words() const { return pos_; }
  bool Failed() const { return failed_; }

 private:
  DWORD* base_;
  ULONG cap_;
  ULONG pos_ = 0;
  bool failed_ = false;
};

// One operation of a stage with its three arguments and the channels it may write.
struct Pass {
  ULONG op, arg0, arg1, arg2;
  DWORD modes;
};

// Walks the stages and writes the body while recording which inputs, samplers and literal it
// touched. Run must come first and WriteDeclarations after it, since the declarations are derived
// from those records. The input and options are borrowed and must outlive the object.
class Generator {
 public:
  Generator(const IlFfPsInput* in, ULONG stages, IlFfPsOptions* o, DWORD* body, ULONG bodyWords)
      : in_(in), stages_(stages > IL_FF_PS_STAGES ? IL_FF_PS_STAGES : stages), o_(o), b_(body, bodyWords) {}

  void Run();
  Area& Body() { return b_; }
  // The declarations, written at `at` (kDeclWords at most).
  ULONG WriteDeclarations(DWORD* at) const;
  bool Failed() const { return b_.Failed(); }

 private:
  const ULONG* Stage(ULONG n) const { return in_->paulStage[n]; }
  bool HasTexture(ULONG n) const { return in_->aTexture[n].bBound != 0; }
  // Looks at the arguments of both operations, including ones the chosen operation does not read.
  // With argument 0x22 the low four bits give 2, so texture alpha counts as well.
  bool ArgsUseTexture(ULONG n) const {
    const ULONG* s = Stage(n);
    for (ULONG w : {ILFF_COLOR_ARG0, ILFF_COLOR_ARG1, ILFF_COLOR_ARG2, ILFF_ALPHA_ARG0, ILFF_ALPHA_ARG1,
                    ILFF_ALPHA_ARG2}) {
      if ((s[w] & 0xF) == kArgTexture) return true;
    }
    return false;
  }
  // The cascade stops before a disabled stage, and also before one that names a texture while none
  // is bound. Only the colour operation of the next stage is tested for disable.
  bool IsLast(ULONG n) const {
    if (n + 1 >= stages_) return true;
    const ULONG* next = Stage(n + 1);
    return next[ILFF_COLOR_OP] == kOpDisable || (!HasTexture(n + 1) && ArgsUseTexture(n + 1));
  }
  // When any of these steps is due, the last stage has to leave its result in TEMP 10 because they
  // read it back through Current.
  bool FollowsStages() const { return in_->bSpecularAdd || o_->ulAlphaStep != ILFF_ALPHA_STEP_NONE || o_->bFog; }

  void Instr(DWORD op, DWORD control = 0) { b_.Put(il::Instr(op, control)); }
  // Every source goes through here, so the inputs it reads are declared.
  void S(const Src& s) {
    if (s.type == kRegTexCoord) o_->ulCoordMask |= 1u << s.number;
    if (s.type == kRegPriColor) diffuse_ = true;
    if (s.type == kRegSecColor) specular_ = true;
    b_.S(s);
  }
  // The comma operators fix the order of the words: instruction, destination, then sources from
  // left to right.
  void Op1(DWORD op, const Dst& d, const Src& a) { Instr(op), b_.D(d), S(a); }
  void Op2(DWORD op, const Dst& d, const Src& a, const Src& b) { Instr(op), b_.D(d), S(a), S(b); }
  void Op3(DWORD op, const Dst& d, const Src& a, const Src& b, const Src& c) {
    Instr(op), b_.D(d), S(a), S(b), S(c);
  }

  // Until something has been written to current, it reads as the diffuse colour, so the first
  // stage needs no initial move.
  Src Current() const {
    if (flags_ & kCurrentWritten) return {kRegTemp, kCurrent};
    return {kRegPriColor, 0};
  }
  void NoteWritten(const Dst& d) {
    if (d.type == kRegTemp && d.number == kCurrent) flags_ |= kCurrentWritten;
    if (d.type == kRegTemp && d.number == kTemporary) flags_ |= kTempWritten;
  }

  void NoTexturing();
  void StageCode(ULONG n);
  void Sample(ULONG n, const Src& coord);
  Src Argument(ULONG n, ULONG value);
  void Operation(ULONG n, const Pass& p, const Dst& d);
  void Closing();
  void AlphaStep(const Dst& out);
  void FogStep();

  static constexpr ULONG kCurrentWritten = 0x1, kTempWritten = 0x2;

  const IlFfPsInput* in_;
  ULONG stages_;
  IlFfPsOptions* o_;
  Area b_;
  // Which of current and temporary hold a result. Current and Argument choose their register by
  // these bits.
  ULONG flags_ = 0;
  bool diffuse_ = false, specular_ = false, literal_ = false;
  ULONG sampled_ = 0;  // stages with a sample in TEMP 12 + n
  // State handed from one stage to the next: a premodulation or bump map set at the end of stage n
  // is consumed by stage n + 1.
  bool premodPending_ = false;
  DWORD premodModes_ = 0;
  bool bumpPending_ = false, bumpLuminance_ = false;
  Dst output_{kRegPColor, 0};
  // Tells Closing whether it still has to copy current to the output.
  bool outputWritten_ = false;
};

void Generator::Sample(ULONG n, const Src& coord) {
  // A stage is sampled once at most. The bit also tells Argument and Operation that the sample
  // register holds something.
  if (sampled_ >> n & 1) return;
  sampled_ |= 1u << n;
  const DWORD control = n | (o_->ulInterpolation == 2 ? kSampleCentroid : 0);
  const Dst sample{kRegTemp, kSample0 + static_cast<LONG>(n)};
  Instr(kOpSample, control);
  b_.D(sample);
  // Only type and number of the coordinate are passed on. Projection and bump offsets have already
  // been worked into a temporary by StageCode.
  S({coord.type, coord.number, kSelIdentity});
  const IlFfPsStageTexture& t = in_->aTexture[n];
  if ((t.ulFlags & ILFF_TEX_COLOR_KEY) && in_->bColorKey) {
    // Stages 0 to 3 read the first key register and stages 4 to 7 the next one, a stride further:
    // stage 5 gives base + stride * 1.
    const LONG key = o_->bKeyBase + o_->bKeyStride * static_cast<LONG>(n / 4);
    // Each component of the test becomes 1.0 where sample and key differ and 0.0 where they match.
    // The dot product with itself then counts the differences: two differing components give 2.0
    // and the pixel stays, a full match gives 0.0 and the branch below discards it.
    Instr(kOpSet, kRelNe);
    b_.D({kRegTemp, kKeyTest});
    S({kRegTemp, sample.number});
    S({kRegConstFloat, key});
    Op2(kOpDp4, {kRegTemp, kZero, Modes(kModeWrite, kModeSkip, kModeSkip, kModeSkip)}, {kRegTemp, kKeyTest},
        {kRegTemp, kKeyTest});
    Instr(kOpIfc, kRelEq);
    S({kRegTemp, kZero, SelReplicate(kSelX)});
    S({kRegTemp, kZero, kSelZeroAll});
    // The discard acts on negative values, so the test register is filled with -1.0 inside the
    // branch.
    Op1(kOpMov, {kRegTemp, kKeyTest}, {kRegTemp, kKeyTest, kSelMinusOne});
    Instr(kOpDiscard);
    S({kRegTemp, kKeyTest});
    Instr(kOpEndIf);
  }
  // For these two formats x, y and z are scaled by 1/255 and w by 1.0. This comes after the key
  // test, which therefore compares the unscaled sample. Setting literal_ makes WriteDeclarations
  // emit the constant.
  if (t.ulFourcc == kFourccGrgb || t.ulFourcc == kFourccRgbg) {
    literal_ = true;
    Op2(kOpMul, sample, {kRegTemp, sample.number}, {kRegLiteral, 0});
  }
}

// Turns an argument value into a source operand. Anything that cannot be supplied, such as a
// texture that was not sampled, a temporary not yet written or an unknown number, stays at the
// zero source set up here.
Src Generator::Argument(ULONG n, ULONG value) {
  Src s{kRegTemp, kZero, kSelZeroAll};
  switch (value & 0xF) {
    case kArgDiffuse: s = {kRegPriColor, 0}; break;
    case kArgCurrent: s = Current(); break;
    case kArgTexture:
      if (sampled_ >> n & 1) s = {kRegTemp, kSample0 + static_cast<LONG>(n)};
      break;
    case kArgFactor: s = {kRegConstFloat, static_cast<LONG>(o_->ulTexFactorConst)}; break;
    case kArgSpecular: s = {kRegSecColor, 0}; break;
    case kArgTemp:
      if (flags_ & kTempWritten) s = {kRegTemp, kTemporary};
      break;
    case kArgConstant:
      // One constant register per stage: with base 40 and stride 2, stage 3 reads register 46.
      s = {kRegConstFloat, o_->bStageConstBase + o_->bStageConstStride * static_cast<LONG>(n)};
      break;
    default: break;
  }
  // The selector doubles as the mark for absent. Returning here keeps the complement flag from
  // turning a missing source into 1.0.
  if (s.mod == kSelZeroAll) return s;  // an absent source reads 0.0 whatever its modifiers
  // The alpha selector replaces the identity one, then the complement is added in the bits above
  // it, so both flags together read 1 - w.
  if (value & kArgAlpha) s.mod = kSelAlpha;
  if (value & kArgComplement) s.mod |= kSrcComplement;
  return s;
}

bool bSame(const Src& a, const Dst& d) { return a.type == d.type && a.number == d.number && a.mod == kSelIdentity; }
// Replaces the low 16 selector bits and keeps the modifiers above them, so a complemented argument
// stays complemented when its alpha is taken.
Src WithSel(Src s, DWORD sel) {
  s.mod = (s.mod & ~0xFFFFu) | sel;
  return s;
}
// Toggling rather than setting matters: complementing an argument that is already complemented
// gives back the plain value, as 1 - (1 - a) = a.
Src Complemented(Src s) {
  s.mod ^= kSrcComplement;
  return s;
}

// Writes one pass to d. Sample must have run for the stage before this, because the arguments are
// resolved against sampled_. Operations that break out of the switch are recorded as written at
// the end.
void Generator::Operation(ULONG n, const Pass& p, const Dst& d) {
  ULONG op = p.op;
  Src a = Argument(n, p.arg1), b = Argument(n, p.arg2), c = Argument(n, p.arg0);
  const bool twoArguments = (op >= kOpModulate && op <= 11) || (op >= 18 && op <= 21) || op == kOpDot3;
  // A texture argument without a texture: the other argument is selected.
  if (twoArguments && (p.arg1 & 0xF) == kArgTexture && !HasTexture(n)) {
    op = kOpSelect2;
  } else if (twoArguments && (p.arg2 & 0xF) == kArgTexture && !HasTexture(n)) {
    op = kOpSelect1;
  }
  Dst dst = d;
  // Stage results are clamped to 0..1 as they are written.
  dst.mod |= kDstClamp;
  auto select = [&](const Src& s) {
    if (bSame(s, d) && ((d.number == kCurrent && (flags_ & kCurrentWritten)) ||
                        (d.number == kTemporary && (flags_ & kTempWritten)))) {
      return;
    }
    Op1(kOpMov, dst, s);
  };
  // The shift scales the result by a power of two before it is stored: 1 doubles it, 2 multiplies
  // by four.
  auto shifted = [&](DWORD shift) {
    Dst s = dst;
    s.mod |= shift << kDstShiftShift;
    return s;
  };
  const Src sampleAlpha{kRegTemp, kSample0 + static_cast<LONG>(n), kSelAlpha};
  switch (op) {
    case kOpDisable: return;
    case kOpSelect1:
    // Premodulation only selects its first argument here. StageCode notes it and the next stage
    // does the multiplication with its own texture.
    case kOpPremodulate: select(a); break;
    case kOpSelect2: select(b); break;
    case kOpModulate: Op2(kOpMul, dst, a, b); break;
    case 5: Op2(kOpMul, shifted(1), a, b); break;
    case 6: Op2(kOpMul, shifted(2), a, b); break;
    case 7: Op2(kOpAdd, dst, a, b); break;
    // The bias takes 0.5 off the second argument, so 0.75 and 0.25 give 0.75 - 0.25 = 0.5. The
    // next case doubles that.
    case 8: b.mod |= kSrcBias, Op2(kOpAdd, dst, a, b); break;
    case 9: b.mod |= kSrcBias, Op2(kOpAdd, shifted(1), a, b); break;
    case 10: Op2(kOpSub, dst, a, b); break;
    // Computes (1 - a) * b + a, which is a + b - a * b: 0.5 and 0.5 give 0.75.
    case 11: Op3(kOpMad, dst, Complemented(a), b, a); break;
    // In the interpolations the first operand weights a against b. Weight 1.0 gives a and weight
    // 0.0 gives b.
    case 12: Op3(kOpLrp, dst, {kRegPriColor, 0, kSelAlpha}, a, b); break;
    case 13:
      // Without a sample the weight is 0.0 and the result is b.
      Op3(kOpLrp, dst, (sampled_ >> n & 1) ? sampleAlpha : Src{kRegTemp, kZero, kSelZeroAll}, a, b);
      break;
    case 14: Op3(kOpLrp, dst, {kRegConstFloat, static_cast<LONG>(o_->ulTexFactorConst), kSelAlpha}, a, b); break;
    case 15:
      // Computes a + (1 - sample alpha) * b. Without a sample the complement applies to zero, so
      // the factor is 1.0 and the result is a + b.
      Op3(kOpMad, dst, Complemented((sampled_ >> n & 1) ? sampleAlpha : Src{kRegTemp, kZero, kSelZeroAll}), b, a);
      break;
    case 16: Op3(kOpLrp, dst, WithSel(Current(), kSelAlpha), a, b); break;
    // Cases 18 to 21 mix the alpha and the colour of the first argument: a.w * b + a, a * b + a.w,
    // (1 - a.w) * b + a, and (1 - a) * b + a.w.
    case 18: Op3(kOpMad, dst, WithSel(a, kSelAlpha), b, a); break;
    case 19: Op3(kOpMad, dst, a, b, WithSel(a, kSelAlpha)); break;
    case 20: Op3(kOpMad, dst, Complemented(WithSel(a, kSelAlpha)), b, a); break;
    case 21: Op3(kOpMad, dst, Complemented(a), b, WithSel(a, kSelAlpha)); break;
    case kOpBump:
    // A bump stage leaves current as it was. Its sample is used by the next stage to move the
    // coordinate.
    case kOpBumpLuminance: return;
    case kOpDot3: {
      // The dot product is one number and goes to x, y, z and w, whatever the mask of the pass.
      // Bias and doubling first spread the arguments from 0..1 to -1..1, so 0.75 becomes 0.5.
      Dst all = dst;
      all.mod = (all.mod & ~0xFFu) | kModesAll;
      a.mod |= kSrcBias | kSrcTimesTwo;
      b.mod |= kSrcBias | kSrcTimesTwo;
      Op2(kOpDp3, all, a, b);
      NoteWritten(all);
      return;
    }
    case kOpMultiplyAdd: Op3(kOpMad, dst, a, b, c); break;
    case kOpLerp: Op3(kOpLrp, dst, c, a, b); break;
    case kOpDefaultAlpha:
      // Takes the sample only if the texture is flagged as having alpha and was sampled, otherwise
      // the diffuse colour. The mask of the pass decides which channels are kept.
      if ((in_->aTexture[n].ulFlags & ILFF_TEX_ALPHA) && (sampled_ >> n & 1)) {
        Op1(kOpMov, dst, {kRegTemp, kSample0 + static_cast<LONG>(n)});
      } else {
        Op1(kOpMov, dst, {kRegPriColor, 0});
      }
      break;
    default: return;  // an operation the stages do not have: nothing
  }
  NoteWritten(d);
  if (d.type == kRegPColor) outputWritten_ = true;
}

// Writes one stage in a fixed order: coordinate, sample, pending premodulation, then the
// operations. Each step reads what the one before it left in the temporaries.
void Generator::StageCode(ULONG n) {
  const ULONG* s = Stage(n);
  const bool last = IsLast(n);
  if (last) o_->ulStagesUsed = n + 1;

  // The passes: one when colour and alpha agree, else colour (x, y, z) then alpha (w).
  Pass passes[2];
  ULONG count = 1;
  const bool agree = s[ILFF_ALPHA_OP] == s[ILFF_COLOR_OP] && s[ILFF_ALPHA_ARG0] == s[ILFF_COLOR_ARG0] &&
                     s[ILFF_ALPHA_ARG1] == s[ILFF_COLOR_ARG1] && s[ILFF_ALPHA_ARG2] == s[ILFF_COLOR_ARG2];
  passes[0] = {s[ILFF_COLOR_OP], s[ILFF_COLOR_ARG0], s[ILFF_COLOR_ARG1], s[ILFF_COLOR_ARG2], kModesAll};
  // A dot product as colour operation fills w itself, so a separate alpha pass is left out even if
  // the alpha settings differ.
  if (!agree && s[ILFF_COLOR_OP] != kOpDot3) {
    passes[0].modes = kModesColor;
    passes[1] = {s[ILFF_ALPHA_OP], s[ILFF_ALPHA_ARG0], s[ILFF_ALPHA_ARG1], s[ILFF_ALPHA_ARG2], kModesAlpha};
    if (passes[1].op == kOpDisable) passes[1] = {kOpSelect1, 0, kArgCurrent, 0, kModesAlpha};
    count = 2;
  }

  // The coordinate: projected through TEMP 20, or perturbed by the previous stage's bump map.
  Src coord{kRegTexCoord, static_cast<LONG>(n)};
  if (s[ILFF_FLAGS] & kProjectedFlag) {
    // The division by w happens in this move, so the sample instruction gets an ordinary
    // coordinate.
    Op1(kOpMov, {kRegTemp, kProjected}, {coord.type, coord.number, kSelIdentity | SrcDivide(kSelW)});
    coord = {kRegTemp, kProjected};
  }
  if (bumpPending_ && n > 0) {
    const Src bumpMap{kRegTemp, kSample0 + static_cast<LONG>(n - 1)};
    const LONG row0 = o_->bBump0Base + o_->bBump0Stride * static_cast<LONG>(n - 1);
    const LONG row1 = o_->bBump1Base + o_->bBump1Stride * static_cast<LONG>(n - 1);
    // The ZW flag picks which half of the constant register holds the matrix row.
    const DWORD sel0 = o_->bBump0ZW ? Sel(kSelZ, kSelW, kSelZ, kSelW) : Sel(kSelX, kSelY, kSelX, kSelY);
    const DWORD sel1 = o_->bBump1ZW ? Sel(kSelZ, kSelW, kSelZ, kSelW) : Sel(kSelX, kSelY, kSelX, kSelY);
    // x becomes bump.xy dot row 0 plus the old x, and y likewise with row 1. With bump (0.5,
    // -0.5), row (0.1, 0.2) and x = 0.4 the result is 0.05 - 0.1 + 0.4 = 0.35.
    Op3(kOpDp2Add, {kRegTemp, kBumped, Modes(kModeWrite, kModeSkip, kModeSkip, kModeSkip)}, bumpMap,
        {kRegConstFloat, row0, sel0}, WithSel(coord, SelReplicate(kSelX)));
    Op3(kOpDp2Add, {kRegTemp, kBumped, Modes(kModeSkip, kModeWrite, kModeSkip, kModeSkip)}, bumpMap,
        {kRegConstFloat, row1, sel1}, WithSel(coord, SelReplicate(kSelY)));
    // The other two components are carried over unchanged. This must come before the luminance
    // below, which overwrites z.
    Op1(kOpMov, {kRegTemp, kBumped, Modes(kModeSkip, kModeSkip, kModeWrite, kModeWrite)}, coord);
    if (bumpLuminance_) {
      const LONG lum = o_->bLumBase + o_->bLumStride * static_cast<LONG>(n - 1);
      const DWORD scale = SelReplicate(o_->bLumZW ? kSelW : kSelY), offset = SelReplicate(o_->bLumZW ? kSelZ : kSelX);
      // Luminance is bump z * scale + offset, clamped to 0..1 and kept in z of TEMP 21 until the
      // sample is multiplied by it.
      Op3(kOpMad, {kRegTemp, kBumped, Modes(kModeSkip, kModeSkip, kModeWrite, kModeSkip) | kDstClamp},
          WithSel(bumpMap, SelReplicate(kSelZ)), {kRegConstFloat, lum, scale}, {kRegConstFloat, lum, offset});
    }
    coord = {kRegTemp, kBumped};
  }

  // The sample, when anything of the stage reads it.
  const bool bumpMapStage = s[ILFF_COLOR_OP] == kOpBump || s[ILFF_COLOR_OP] == kOpBumpLuminance;
  const bool defaultAlpha = s[ILFF_ALPHA_OP] == kOpDefaultAlpha && (in_->aTexture[n].ulFlags & ILFF_TEX_ALPHA);
  // Operations 13 and 15 weight by the sample's alpha without naming the texture in an argument,
  // so the argument test alone would miss them.
  const bool blendsTexture = s[ILFF_COLOR_OP] == 13 || s[ILFF_COLOR_OP] == 15 || s[ILFF_ALPHA_OP] == 13 ||
                             s[ILFF_ALPHA_OP] == 15;
  // A pending premodulation needs this stage's texture even if the stage itself ignores it.
  if (HasTexture(n) && (ArgsUseTexture(n) || premodPending_ || bumpMapStage || defaultAlpha || blendsTexture)) {
    Sample(n, coord);
    if (bumpPending_ && bumpLuminance_) {
      const Dst sample{kRegTemp, kSample0 + static_cast<LONG>(n)};
      Op2(kOpMul, sample, {kRegTemp, sample.number}, {kRegTemp, kBumped, SelReplicate(kSelZ)});
    }
  }
  // Cleared only after the luminance multiplication above has tested it. A bump map affects just
  // the stage that follows it.
  bumpPending_ = false;

  // The previous stage's premodulation: current takes this stage's texture first.
  if (premodPending_) {
    // The request is dropped even when this stage has no sample, in which case current stays
    // unmultiplied.
    premodPending_ = false;
    if (sampled_ >> n & 1) {
      // Only the channels that asked for premodulation are multiplied. This precedes the passes,
      // so an argument of current in this stage already sees the product.
      Op2(kOpMul, {kRegTemp, kCurrent, premodModes_ | kDstClamp}, Current(), {kRegTemp, kSample0 + static_cast<LONG>(n)});
      flags_ |= kCurrentWritten;
    }
  }

  // Writing straight to the output saves a final move, but is possible only if no later step reads
  // current and the result is not meant for the temporary.
  const bool toOutput = last && !FollowsStages() && (s[ILFF_RESULT_ARG] & 0xF) != kArgTemp;
  DWORD premod = 0;
  for (ULONG i = 0; i < count; ++i) {
    const Pass& p = passes[i];
    Dst d{kRegTemp, (s[ILFF_RESULT_ARG] & 0xF) == kArgTemp ? kTemporary : kCurrent, p.modes};
    if (toOutput) d = {kRegPColor, 0, p.modes};
    Operation(n, p, d);
    if (p.op == kOpPremodulate) premod |= p.modes;
  }
  if (premod) {
    // Set after the passes and after the earlier request was consumed, so it applies to stage n +
    // 1 and not to this one.
    premodPending_ = true;
    premodModes_ = premod;
  }
  if (bumpMapStage) {
    bumpPending_ = true;
    bumpLuminance_ = s[ILFF_COLOR_OP] == kOpBumpLuminance;
  }
}

// The program without stages: diffuse, plus specular if asked. The specular add is done here
// because this path does not go through Closing.
void Generator::NoTexturing() {
  const bool follows = o_->ulAlphaStep != ILFF_ALPHA_STEP_NONE || o_->bFog;
  const Dst d = follows ? Dst{kRegTemp, kCurrent, kModesAll | kDstClamp} : Dst{kRegPColor, 0, kModesAll | kDstClamp};
  if (in_->bSpecularAdd) {
    // The zero selector in w keeps specular alpha out, so the alpha remains that of diffuse.
    Op2(kOpAdd, d, {kRegPriColor, 0}, {kRegSecColor, 0, Sel(kSelX, kSelY, kSelZ, kSelZero)});
  } else {
    Op1(kOpMov, d, {kRegPriColor, 0});
  }
  if (d.type == kRegTemp) flags_ |= kCurrentWritten;
  outputWritten_ = d.type == kRegPColor;
}

// Replaces alpha either by a linear function of itself or by a step sharpened with screen
// derivatives. Only w of `out` is written first; the colour follows if `out` is the pixel output.
void Generator::AlphaStep(const Dst& out) {
  const LONG k = static_cast<LONG>(o_->ulAlphaStepConst);
  const Src alpha = WithSel(Current(), kSelAlpha);
  const Dst outW{out.type, out.number, kModesAlpha | kDstClamp};
  if (o_->ulAlphaStep == ILFF_ALPHA_STEP_SCALE) {
    // alpha * x + y of the constant, clamped: with x = 2 and y = -0.5, alpha 0.5 gives 0.5.
    Op3(kOpMad, outW, alpha, {kRegConstFloat, k, SelReplicate(kSelX)}, {kRegConstFloat, k, SelReplicate(kSelY)});
  } else {
    // The temporary of the stages serves as scratch from here on. That works because no stage code
    // follows.
    const Src t{kRegTemp, kTemporary};
    // The comparisons are passed on as modes, so this relies on 1 meaning write and 0 meaning
    // skip.
    auto comp = [](DWORD c) { return Modes(c == 0, c == 1, c == 2, c == 3); };
    Op1(kOpDsx, {kRegTemp, kTemporary, comp(0)}, alpha);
    Op1(kOpDsy, {kRegTemp, kTemporary, comp(1)}, alpha);
    // Adding the absolute values to themselves gives 2 * |dx| and 2 * |dy|. The larger one goes to
    // w and is inverted there.
    Op2(kOpAdd, {kRegTemp, kTemporary, Modes(kModeWrite, kModeWrite, kModeSkip, kModeSkip)},
        {kRegTemp, kTemporary, kSelIdentity | kSrcAbs}, {kRegTemp, kTemporary, kSelIdentity | kSrcAbs});
    Op2(kOpMax, {kRegTemp, kTemporary, comp(3)}, WithSel(t, SelReplicate(kSelX)), WithSel(t, SelReplicate(kSelY)));
    Instr(kOpRcp);
    b_.D({kRegTemp, kTemporary, comp(3)});
    S(WithSel(t, SelReplicate(kSelW)));
    // Keeps the slope at 1.0 or more, so large derivatives cannot flatten the step further.
    Op2(kOpMax, {kRegTemp, kTemporary, comp(3)}, WithSel(t, SelReplicate(kSelW)), {kRegTemp, kZero, SelReplicate(kSelOne)});
    Op2(kOpSub, {kRegTemp, kTemporary, comp(2)}, alpha, {kRegConstFloat, k, SelReplicate(kSelZ)});
    // alpha = slope * (alpha - z) + 1, clamped. With derivatives 0.1 and 0.05 the slope is 1 / 0.2
    // = 5; alpha 0.45 against z = 0.5 then gives 5 * -0.05 + 1 = 0.75.
    Op3(kOpMad, outW, WithSel(t, SelReplicate(kSelW)), WithSel(t, SelReplicate(kSelZ)),
        {kRegTemp, kZero, SelReplicate(kSelOne)});
  }
  if (out.type == kRegPColor) {
    // Only w has reached the output so far, so x, y and z are copied from current.
    Op1(kOpMov, {kRegPColor, 0, kModesColor | kDstClamp}, Current());
    outputWritten_ = true;
  }
}

// Builds the fog factor in w of TEMP 42, where 1.0 means no fog, and blends current with the fog
// colour into the output.
void Generator::FogStep() {
  const LONG f = static_cast<LONG>(o_->ulFogParamConst);
  const Dst w{kRegTemp, kFog, kModesAlpha};
  const Dst wClamped{kRegTemp, kFog, kModesAlpha | kDstClamp};
  const Src t{kRegTemp, kFog, SelReplicate(kSelW)};
  if (o_->bFogFromPosition) {
    const Src pos{kRegWinCoord, 0, SelReplicate(o_->ulFogPositionComponent & 3)};
    if (o_->ulFogMode == ILFF_FOG_LINEAR) {
      // Linear fog is (x - position) * y, clamped at the second step: x = 100, y = 0.02 and
      // position 75 give 0.5.
      Op2(kOpSub, w, {kRegConstFloat, f, SelReplicate(kSelX)}, pos);
      Op2(kOpMul, wClamped, t, {kRegConstFloat, f, SelReplicate(kSelY)});
    } else {
      // Exponential fog scales the position by z, squares it in the EXP2 mode, scales by w, and
      // takes the reciprocal of the exponential. The clamp waits for the last step because the
      // intermediate values may exceed 1.0.
      Op2(kOpMul, w, pos, {kRegConstFloat, f, SelReplicate(kSelZ)});
      if (o_->ulFogMode == ILFF_FOG_EXP2) Op2(kOpMul, w, t, t);
      Op2(kOpMul, w, t, {kRegConstFloat, f, SelReplicate(kSelW)});
      Op1(kOpExp, w, t);
      Instr(kOpRcp);
      b_.D(wClamped);
      S(t);
    }
  } else {
    Op1(kOpMov, wClamped, {kRegFog, 0, SelReplicate(kSelX)});
  }
  if (o_->bFogCurve) {
    // Computes 1 - (1 - f)^2 in two steps: f = 0.5 gives 0.25, then 0.75. The ends 0.0 and 1.0
    // stay where they are.
    Op2(kOpMul, w, Complemented(t), Complemented(t));
    Op1(kOpMov, w, Complemented(t));
  }
  // Fog touches the colour only. Alpha is copied from current by the move that follows.
  Op3(kOpLrp, {kRegPColor, 0, kModesColor | kDstClamp}, t, Current(),
      {kRegConstFloat, static_cast<LONG>(o_->ulFogColorConst)});
  Op1(kOpMov, {kRegPColor, 0, kModesAlpha | kDstClamp}, Current());
  outputWritten_ = true;
}

// Adds the steps after the cascade in a fixed order: specular, alpha step, fog. Each one goes to
// the output only if no later one needs its result in current.
void Generator::Closing() {
  const bool alphaStep = o_->ulAlphaStep != ILFF_ALPHA_STEP_NONE;
  if (in_->bSpecularAdd) {
    const bool toOutput = !alphaStep && !o_->bFog;
    const Dst d = toOutput ? Dst{kRegPColor, 0, kModesAll | kDstClamp} : Dst{kRegTemp, kCurrent, kModesAll | kDstClamp};
    Op2(kOpAdd, d, Current(), {kRegSecColor, 0, Sel(kSelX, kSelY, kSelZ, kSelZero)});
    NoteWritten(d);
    if (toOutput) outputWritten_ = true;
  }
  // With fog due, the new alpha goes back into current, from where FogStep takes it.
  if (alphaStep) AlphaStep(o_->bFog ? Dst{kRegTemp, kCurrent} : Dst{kRegPColor, 0});
  if (o_->bFog) FogStep();
  // The last stage's result went to a temporary: the output still takes current.
  if (!outputWritten_) Op1(kOpMov, {kRegPColor, 0, kModesAll | kDstClamp}, Current());
}

void Generator::Run() {
  // The mask is only ever added to and the stage count is set only by the last stage, so values
  // left in the options from an earlier call would otherwise survive.
  o_->ulStagesUsed = 0;
  o_->ulCoordMask = 0;
  const ULONG* s0 = stages_ ? Stage(0) : nullptr;
  if (!s0 || s0[ILFF_COLOR_OP] == kOpDisable || (!HasTexture(0) && !ArgsUseTexture(0))) {
    NoTexturing();
    if (o_->ulAlphaStep != ILFF_ALPHA_STEP_NONE) AlphaStep(o_->bFog ? Dst{kRegTemp, kCurrent} : Dst{kRegPColor, 0});
    if (o_->bFog) FogStep();
  } else {
    for (ULONG n = 0; n < stages_; ++n) {
      const bool last = IsLast(n);
      StageCode(n);
      if (last) break;
    }
    Closing();
  }
  Instr(kOpEnd);
}

// Must run after Run. The area is bounded by kDeclWords, the sum of the largest possible set, so a
// new kind of declaration needs that constant raised.
ULONG Generator::WriteDeclarations(DWORD* at) const {
  Area d(at, kDeclWords);
  const DWORD coordInterp = o_->ulInterpolation == 2 ? 0 : kPsInputInterpolate;
  for (ULONG n = 0; n < IL_FF_PS_STAGES; ++n) {
    if (!(o_->ulCoordMask >> n & 1)) continue;
    d.Put(il::Instr(kOpDclPsInput, kDeclCoord | coordInterp));
    d.Put(il::Operand(kRegTexCoord, static_cast<LONG>(n)));
  }
  if (diffuse_) {
    d.Put(il::Instr(kOpDclPsInput, kDeclDiffuse | kPsInputInterpolate));
    d.Put(il::Operand(kRegPriColor, 0));
  }
  if (specular_) {
    d.Put(il::Instr(kOpDclPsInput, kDeclSpecular));
    d.Put(il::Operand(kRegSecColor, 0));
  }
  if (o_->bFog) {
    d.Put(il::Instr(kOpDclPsInput, kDeclDiffuse | kPsInputInterpolate));
    d.Put(o_->bFogFromPosition ? il::Operand(kRegWinCoord, 0) : il::Operand(kRegFog, 0));
  }
  for (ULONG n = 0; n < IL_FF_PS_STAGES; ++n) {
    if (!(sampled_ >> n & 1)) continue;
    const ULONG flags = in_->aTexture[n].ulFlags;
    // A cube texture keeps its cube dimension even when it also has a colour key.
    const DWORD dim = (flags & ILFF_TEX_CUBE) ? kSamplerDimCube
                      : (flags & ILFF_TEX_COLOR_KEY) ? kSamplerDimCompare
                                                     : kSamplerDimUnknown;
    d.Put(il::Instr(kOpDclSampler, n | dim << kSamplerDimShift | kSamplerNormalCoords));
  }
  if (literal_) {
    d.Put(il::Instr(kOpLiteral));
    d.Put(il::Operand(kRegLiteral, 0));
    // The literal's four values: 1/255 for x, y and z, and 1.0 for w so that alpha is not scaled.
    for (DWORD v : {kScaleLiteral, kScaleLiteral, kScaleLiteral, kOne}) d.Put(v);
  }
  return d.Words();
}

}  // namespace

void vIlBuildFixedPixelShader(const void* stageState, ULONG stages, IlFfPsOptions* options, IlTokenBuffer* buffer) {
  if (!buffer || !options || !stageState) return;
  // Set before anything can fail below, so a zero length is how the caller sees that no program
  // was built.
  buffer->cUsed = 0;
  if (!buffer->pBegin && !bIlBufferInit(buffer)) return;
  const auto* in = static_cast<const IlFfPsInput*>(stageState);
  if (!in->paulStage) return;
  const ULONG capacity = static_cast<ULONG>(buffer->pEnd - buffer->pBegin);
  // Header, the full declaration gap and at least one body word must fit, which also keeps the
  // subtraction for the body capacity from wrapping.
  if (capacity < kHeaderWords + kDeclWords + 1) return;
  DWORD* p = buffer->pBegin;
  // The body is written behind a gap of the largest declaration size, because the real size is
  // known only after Run.
  Generator g(in, stages, options, p + kHeaderWords + kDeclWords, capacity - kHeaderWords - kDeclWords);
  g.Run();
  if (g.Failed()) return;
  const ULONG body = g.Body().Words();
  p[0] = kLanguageLegacyPs;
  p[1] = kVersionPixel;
  DWORD decls[kDeclWords];
  const ULONG declWords = g.WriteDeclarations(decls);
  std::memcpy(p + kHeaderWords, decls, declWords * sizeof(DWORD));
  // Closes the gap. One coordinate, diffuse and one sampler take 5 words, so the body moves from
  // word 38 down to word 7. A body longer than those 31 words overlaps its target, hence memmove.
  std::memmove(p + kHeaderWords + declWords, p + kHeaderWords + kDeclWords, body * sizeof(DWORD));
  buffer->cUsed = kHeaderWords + declWords + body;
}
