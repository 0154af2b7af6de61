// Direct3D vertex shaders (1.1 to 3.0) to IL vertex programs, in one pass over the tokens.
#include "il/il_translate.h"
#include "il_writer.h"

namespace {

using namespace d3ds;
using ilw::Operand;

// RegisterLimit stops shader temporaries at r31, so 32, 33 and 60 can't collide with a register
// the shader names. Raising that limit means moving these numbers too.
constexpr LONG kTempPredicate = 32;  // p0
constexpr LONG kTempPredicated = 33;  // result of a predicated instruction
constexpr LONG kTempSplitMad = 60;   // product of a split multiply-add
// Sizes ifStack_ in the translator; PushIf makes the whole translation fail on the 48th open if.
constexpr DWORD kIfStackDepth = 47;

enum RowFlags : DWORD {
  kRowZeroOpMode = 0x1,   // rcp, rsq, nrm: zero-operand mode by version
  kRowAbsSources = 0x2,   // every source read as its absolute value
  kRowAbsFirst = 0x4,     // the first source read as its absolute value
  kRowLegacyBelow2 = 0x8,  // expp, logp: the partial-precision opcode below 2.0
  kRowComparison = 0x10,  // setp: relation from the instruction's comparison
  kRowFirstSourceOnly = 0x20,  // sgn: the scratch sources are read and dropped
};

// One row drives Arithmetic for one opcode: sources is how many source parameters are taken from
// the stream, control is the default control value passed with the IL opcode, and flags adjust
// either of the IL values or the sources.
struct VsRow {
  DWORD d3dOp;
  DWORD ilOp;
  DWORD control;
  BYTE sources;
  DWORD flags;
};

// Each Direct3D opcode appears once, so the order of rows doesn't matter. slt, sge and setp share
// one IL opcode and differ only in the relation, and the five matrix products share another and
// differ only in the shape, both carried in control.
constexpr VsRow kVsRows[] = {
    {kOpMov, il::kOpMov, 0, 1, 0},
    {kOpAdd, il::kOpAdd, 0, 2, 0},
    {kOpSub, il::kOpSub, 0, 2, 0},
    {kOpMad, il::kOpMad, 0, 3, 0},
    {kOpMul, il::kOpMul, 0, 2, 0},
    {kOpRcp, il::kOpRcp, 0, 1, kRowZeroOpMode},
    {kOpRsq, il::kOpRsq, 0, 1, kRowZeroOpMode | kRowAbsSources},
    {kOpDp3, il::kOpDp3, 0, 2, 0},
    {kOpDp4, il::kOpDp4, 0, 2, 0},
    {kOpMin, il::kOpMin, 0, 2, 0},
    {kOpMax, il::kOpMax, 0, 2, 0},
    {kOpSlt, il::kOpSet, il::kRelLt, 2, 0},
    {kOpSge, il::kOpSet, il::kRelGe, 2, 0},
    {kOpExp, il::kOpExp, 0, 1, 0},
    {kOpLog, il::kOpLog, 0, 1, kRowAbsSources},
    {kOpLit, il::kOpLit, 0, 1, 0},
    {kOpDst, il::kOpDst, 0, 2, 0},
    {kOpLrp, il::kOpLrp, 0, 3, 0},
    {kOpFrc, il::kOpFrc, 0, 1, 0},
    {kOpM4x4, il::kOpMmul, il::kMatrix4x4, 2, 0},
    {kOpM4x3, il::kOpMmul, il::kMatrix4x3, 2, 0},
    {kOpM3x4, il::kOpMmul, il::kMatrix3x4, 2, 0},
    {kOpM3x3, il::kOpMmul, il::kMatrix3x3, 2, 0},
    {kOpM3x2, il::kOpMmul, il::kMatrix3x2, 2, 0},
    {kOpPow, il::kOpPow, 0, 2, kRowAbsFirst},
    {kOpCrs, il::kOpCrs, 0, 2, 0},
    {kOpSgn, il::kOpSgn, 0, 3, kRowFirstSourceOnly},
    {kOpAbs, il::kOpAbs, 0, 1, 0},
    {kOpNrm, il::kOpNrm, 0, 1, kRowZeroOpMode},
    {kOpMova, il::kOpMova, 1, 1, 0},
    {kOpExpp, il::kOpExp, 0, 1, kRowLegacyBelow2},
    {kOpLogp, il::kOpLog, 0, 1, kRowLegacyBelow2 | kRowAbsSources},
    {kOpSetp, il::kOpSet, 0, 2, kRowComparison},
};

const VsRow* FindRow(DWORD op) {
  for (const VsRow& row : kVsRows) {
    if (row.d3dOp == op) return &row;
  }
  return nullptr;
}

// Register numbers a vertex shader may name, per Direct3D register type (0: the type is not a vertex
// shader register). Temporaries stop below the translator's reserved scratch registers.
DWORD RegisterLimit(DWORD type, DWORD version) {
  // Callers test n >= limit, so a limit of 0 refuses register number 0 as well and thereby the
  // whole type. That is how oPos, oFog and the colors drop out at 3.0, and p0 is refused before
  // 2.1.
  switch (type) {
    case kRegTemp: return 32;
    case kRegInput: return 16;
    case kRegConst: return 2048;
    case kRegAddr: return 1;
    case kRegRastOut: return version < 0x300 ? 3 : 0;
    case kRegAttrOut: return version < 0x300 ? 2 : 0;
    // One Direct3D register type serves two purposes: eight texture coordinate outputs below 3.0,
    // twelve general outputs from 3.0 on. MapDest picks the matching IL register type by the same
    // version test.
    case kRegOutput: return version < 0x300 ? 8 : 12;
    case kRegConstInt: return 16;
    case kRegSampler: return version >= 0x300 ? 4 : 0;
    case kRegConstBool: return 16;
    case kRegLoop: return version >= 0x200 ? 1 : 0;
    case kRegLabel: return version >= 0x200 ? 2048 : 0;
    case kRegPredicate: return version >= 0x201 ? 1 : 0;
    default: return 0;
  }
}

bool AcceptedVersion(DWORD token) {
  if (VersionTag(token) != kVertexVersionTag) return false;
  switch (VersionCode(token)) {
    case 0x101:
    case 0x200:
    case 0x201:
    case 0x300: return true;
    default: return false;
  }
}

// One open if. FlowControl looks at the top entry when it meets an else, because an inverted
// boolean if has already used up its IL else.
struct IfEntry {
  DWORD tested;  // the boolean's parameter token
  bool inverted;
};

// A Direct3D source or destination with its relative register token.
struct Param {
  DWORD token = 0;
  bool hasRel = false;
  DWORD rel = 0;
};

// Holds the state of one translation. Run takes an instruction token and Instruction sends it to a
// handler, which must consume exactly that instruction's parameters, since the next token read is
// taken as an instruction. Handlers read all parameters first, then map them to IL operands, then
// write. A false result from any handler ends the translation.
class VsTranslator {
 public:
  VsTranslator(const IlShaderCode* pShader, IlVsOptions* pOptions, IlTokenBuffer* pBuffer)
      : in_(pShader->pTokens, pShader->pTokens + pShader->cjSize / sizeof(DWORD)), opt_(pOptions), w_(pBuffer) {}

  DWORD Run();

 private:
  bool Instruction(DWORD instr);
  bool Arithmetic(DWORD instr, const VsRow& row);
  bool SinCos(DWORD instr);
  bool TexLdl(DWORD instr);
  bool Declaration();
  bool Definition(DWORD op);
  bool FlowControl(DWORD instr);

  bool ReadDest(Param* p);
  bool ReadSource(Param* p);
  bool ReadPredicate(DWORD instr, bool* pPredicated, DWORD* pPredicate);
  bool MapSource(const Param& p, Operand* o);
  bool MapDest(const Param& p, DWORD ilOp, Operand* o);
  bool MapBool(DWORD token);
  Operand PredicateSource(DWORD predicate) const;
  void EmitPredicatedCopy(const Operand& dst, DWORD predicate, DWORD selection);
  bool PushIf(DWORD tested, bool inverted);

  DWORD ZeroOpMode() const { return version_ >= 0x300 ? il::kZeroOpInfinity : il::kZeroOpFltMax; }

  ilw::TokenReader in_;
  IlVsOptions* opt_;
  ilw::Writer w_;
  DWORD version_ = 0;
  // Set by the first ret, which closes the main program; each later ret then returns from a
  // subroutine.
  bool mainEnded_ = false;
  DWORD ifDepth_ = 0;
  // Counts input declarations in stream order, independent of register numbers: declaring v3 and
  // then v0 gives them indices 0 and 1.
  DWORD inputIndex_ = 0;
  IfEntry ifStack_[kIfStackDepth] = {};
};

DWORD VsTranslator::Run() {
  DWORD versionToken;
  if (!in_.Take(&versionToken) || !AcceptedVersion(versionToken)) return 0;
  version_ = VersionCode(versionToken);
  // These fields are results for the caller and start afresh on each run. ulFogOwnOutput and
  // ulOptionBits are inputs and are left alone. On failure the results may be partly filled in.
  opt_->ulVersion = versionToken;
  opt_->ulWrittenOutputs = 0;
  opt_->ulPointSizeOutputs = 0;
  opt_->ulFogDest = 0;

  if (!w_.Reserve()) return 0;
  w_.Put(il::kLanguageDefault);
  w_.Put(il::kVersionVertex);
  for (;;) {
    DWORD instr;
    if (!in_.Take(&instr)) return 0;  // no end token within the given size
    if (instr == kEndToken) break;
    // Room is reserved once per Direct3D instruction, so everything one instruction expands to,
    // such as a split multiply-add plus a predicated copy, has to fit in a single reservation.
    if (!w_.Reserve()) return 0;
    if (!Instruction(instr)) return 0;
    if (w_.Failed()) return 0;
  }
  w_.Put(il::Instr(il::kOpEnd));
  w_.Finish();
  return w_.Failed() ? 0 : 1;
}

bool VsTranslator::Instruction(DWORD instr) {
  // A token with the parameter bit here means the reader is out of step with the stream, for
  // instance because an instruction carried more parameters than its handler took.
  if (instr & kParamTokenBit) return false;
  DWORD op = Opcode(instr);
  // The comment's payload is arbitrary data, so it is jumped over by its stated length and never
  // read as instructions.
  if (op == kCommentOpcode) return in_.Skip(CommentLength(instr));
  if (op == kOpNop) return true;
  if (const VsRow* row = FindRow(op)) return Arithmetic(instr, *row);
  switch (op) {
    case kOpSinCos: return SinCos(instr);
    case kOpTexLdl: return TexLdl(instr);
    case kOpDcl: return Declaration();
    case kOpDef:
    case kOpDefi:
    case kOpDefb: return Definition(op);
    case kOpCall:
    case kOpCallNz:
    case kOpLoop:
    case kOpRep:
    case kOpEndLoop:
    case kOpEndRep:
    case kOpRet:
    case kOpLabel:
    case kOpIf:
    case kOpIfc:
    case kOpElse:
    case kOpEndIf:
    case kOpBreak:
    case kOpBreakc:
    case kOpBreakp: return FlowControl(instr);
    default: return false;  // not a vertex shader instruction
  }
}

bool VsTranslator::ReadDest(Param* p) {
  if (!in_.TakeParam(&p->token)) return false;
  // Only from 3.0 does a relative destination carry a second token. Reading one in an older shader
  // would swallow the next parameter.
  p->hasRel = (p->token & kParamRelative) && version_ >= 0x300;
  return !p->hasRel || in_.TakeParam(&p->rel);
}

bool VsTranslator::ReadSource(Param* p) {
  if (!in_.TakeParam(&p->token)) return false;
  // In 1.1 the relative bit stands alone and implies a0.x; from 2.0 a token naming the index
  // register follows. MapSource makes the same distinction.
  p->hasRel = (p->token & kParamRelative) && version_ >= 0x200;
  return !p->hasRel || in_.TakeParam(&p->rel);
}

// The predicate token sits between the destination and the sources, so this must be called after
// ReadDest and before the first ReadSource. When the instruction isn't predicated, nothing is
// consumed and *pPredicate keeps its value.
bool VsTranslator::ReadPredicate(DWORD instr, bool* pPredicated, DWORD* pPredicate) {
  *pPredicated = (instr & kInstrPredicated) != 0;
  if (!*pPredicated) return true;
  return in_.TakeParam(pPredicate) && RegType(*pPredicate) == kRegPredicate && RegNumber(*pPredicate) == 0;
}

bool VsTranslator::MapSource(const Param& p, Operand* o) {
  DWORD type = RegType(p.token), n = RegNumber(p.token);
  // Beyond the range check, this refuses types that can't be read as values. Samplers, labels and
  // the loop register do occur as parameters, but TexLdl and FlowControl check those themselves.
  if (n >= RegisterLimit(type, version_) || type == kRegRastOut || type == kRegAttrOut || type == kRegOutput ||
      type == kRegLabel || type == kRegSampler || type == kRegLoop)
    return false;
  *o = ilw::Src(il::kRegTemp, static_cast<LONG>(n), ilw::SourceModifierWord(p.token));
  switch (type) {
    case kRegInput: o->type = il::kRegVertex; break;
    case kRegConst: o->type = il::kRegConstFloat; break;
    case kRegAddr: o->type = il::kRegAddr; break;
    case kRegConstInt: o->type = il::kRegConstInt; break;
    case kRegConstBool: o->type = il::kRegConstBool; break;
    // The predicate has no IL register of its own here: it lives in a reserved temporary, so only
    // the number changes and the type stays a temporary.
    case kRegPredicate: o->number = kTempPredicate; break;
    default: break;
  }
  if (!(p.token & kParamRelative)) return true;
  if (version_ < 0x200) {
    if (type != kRegConst) return false;
    o->relative = true;
    o->relToken = 0;  // a0.x
    return true;
  }
  if (type == kRegInput && version_ < 0x300) return false;
  DWORD relType = RegType(p.rel);
  o->relative = true;
  if (relType == kRegLoop) {
    o->relToken = il::kRelLoopCounter;
  } else if (relType == kRegAddr && RegNumber(p.rel) == 0) {
    // Bits 16 and 17 of the index token are the first swizzle selector, which names the address
    // component: a0.w is encoded as .wwww, so the two bits give 3.
    o->relToken = il::RelAddrComponent((p.rel >> 16) & 3);
  } else {
    return false;
  }
  return true;
}

// Besides building the operand, this records in the options which outputs were written, so it has
// side effects and should run once per destination, in stream order. It also sets ulFogDest, which
// the caller must look at before mapping another destination and then clear.
bool VsTranslator::MapDest(const Param& p, DWORD ilOp, Operand* o) {
  DWORD type = RegType(p.token), n = RegNumber(p.token);
  if (n >= RegisterLimit(type, version_)) return false;
  DWORD modes = ilw::ModesFromMask(p.token);
  DWORD clamp = (p.token & kDstSaturate) ? il::kDstClamp : 0;
  bool below3 = version_ < 0x300;
  opt_->ulFogDest = 0;
  switch (type) {
    case kRegTemp: *o = ilw::Dst(il::kRegTemp, n, modes | clamp); break;
    case kRegAddr: *o = ilw::Dst(il::kRegAddr, 0, modes | clamp); break;
    case kRegPredicate: *o = ilw::Dst(il::kRegTemp, kTempPredicate, modes | clamp); break;
    case kRegRastOut:
      if (n == kRastOutPosition) {
        *o = ilw::Dst(il::kRegPos, 0, modes | clamp);
      } else if (n == kRastOutFog) {
        if (opt_->ulFogOwnOutput) {
          *o = ilw::Dst(il::kRegFog, 0, il::Modes(1, 0, 0, 0) | il::kDstClamp);
        } else {
          // Without an output of its own, fog travels in the w component of the secondary color.
          // If that color was already written, only w may be touched, or its x, y and z would be
          // lost; otherwise the write covers all four components.
          DWORD foldModes = (opt_->ulWrittenOutputs & IL_VS_WROTE_SPECULAR) ? il::Modes(0, 0, 0, 1)
                                                                               : il::Modes(2, 2, 2, 1);
          *o = ilw::Dst(il::kRegSecColor, 0, foldModes | il::kDstClamp);
          opt_->ulWrittenOutputs |= IL_VS_WROTE_FOG_IN_SPECULAR;
          // Tells the caller that the value meant for fog's x now lands in w, so that Arithmetic
          // can exchange x and w in the sources.
          opt_->ulFogDest = 1;
        }
      } else {
        bool as55 = (opt_->ulOptionBits & IL_VS_OPT_POINT_SIZE_55) != 0;
        *o = ilw::Dst(as55 ? il::kRegPointSize : il::kRegSprite, 0, il::Modes(1, 0, 0, 0) | clamp);
        opt_->ulPointSizeOutputs |= as55 ? IL_VS_PSIZE_55 : IL_VS_PSIZE_SPRITE;
      }
      break;
    case kRegAttrOut:
      if (n == 1) {
        opt_->ulWrittenOutputs |= IL_VS_WROTE_SPECULAR;
        if (!opt_->ulFogOwnOutput) {
          // Fog already occupies w, so a later color write leaves that component out; writing oD1
          // in full after oFog would otherwise replace the fog value.
          if (opt_->ulWrittenOutputs & IL_VS_WROTE_FOG_IN_SPECULAR) {
            modes = il::WithMode(modes, 3, il::kModeSkip);
          } else if (il::ModeOf(modes, 3) == il::kModeSkip) {
            modes = il::WithMode(modes, 3, il::kModeOne);
          }
        }
      }
      *o = ilw::Dst(n == 0 ? il::kRegPriColor : il::kRegSecColor, 0, modes | (below3 ? il::kDstClamp : clamp));
      break;
    case kRegOutput: *o = ilw::Dst(below3 ? il::kRegTexCoord : il::kRegVOutput, n, modes | clamp); break;
    default: return false;
  }
  (void)ilOp;
  // Only a 3.0 output indexed by the loop counter passes. ReadDest leaves hasRel false for older
  // versions, so they don't get here.
  if (p.hasRel) {
    if (type != kRegOutput || RegType(p.rel) != kRegLoop) return false;
    o->relative = true;
    o->relToken = il::kRelLoopCounter;
  }
  return true;
}

Operand VsTranslator::PredicateSource(DWORD predicate) const {
  DWORD sel = ilw::SelectionFromSwizzle(predicate);
  // setp stores its comparison result per component in the temporary, so a negated predicate can
  // be had by complementing the value as it is read, with no extra instruction.
  if (SourceModifier(predicate) == kModNot) sel |= il::kSrcComplement;
  return ilw::Src(il::kRegTemp, kTempPredicate, sel);
}

// Second half of a predicated instruction: the result was computed into the scratch register
// without condition, and this moves it to the real destination under the predicate. Write modes
// and clamp come from dst, so they take effect here and not on the scratch result.
void VsTranslator::EmitPredicatedCopy(const Operand& dst, DWORD predicate, DWORD selection) {
  w_.Instr(il::kOpPredMov);
  w_.PutDst(dst);
  w_.PutSrc(PredicateSource(predicate));
  w_.PutSrc(ilw::Src(il::kRegTemp, kTempPredicated, selection));
}

bool VsTranslator::Arithmetic(DWORD instr, const VsRow& row) {
  Param dst, src[3];
  DWORD predicate = 0;
  bool predicated;
  if (!ReadDest(&dst) || !ReadPredicate(instr, &predicated, &predicate)) return false;
  for (DWORD k = 0; k < row.sources; ++k) {
    if (!ReadSource(&src[k])) return false;
  }
  DWORD ilOp = row.ilOp, control = row.control;
  // Shaders can load the address register with a plain mov. Such a mov keeps control 0 from its
  // own row, while the mova row has control 1, so the two stay distinguishable in the IL.
  if (row.d3dOp == kOpMov && RegType(dst.token) == kRegAddr) ilOp = il::kOpMova;
  if (row.flags & kRowLegacyBelow2 && version_ < 0x200) ilOp = (ilOp == il::kOpExp) ? il::kOpExpp : il::kOpLogp;
  if (row.flags & kRowZeroOpMode) control = ZeroOpMode();
  if (row.flags & kRowComparison && !ilw::RelationFromComparison(InstrComparison(instr), &control)) return false;
  if (ilOp == il::kOpMova && RegType(dst.token) != kRegAddr) return false;

  Operand d;
  // The destination has to be mapped before the sources, because ulFogDest, set in there, decides
  // whether their components are exchanged.
  if (!MapDest(dst, ilOp, &d)) return false;
  // sgn's two scratch parameters are still read and mapped, which keeps the reader in step and
  // checks their registers, but only the first source is written out.
  BYTE used = (row.flags & kRowFirstSourceOnly) ? 1 : row.sources;
  Operand s[3];
  // With fog folded into w, a componentwise operation must compute in w what it would have
  // computed in x. Dot products are left out because they give the same sum in every component,
  // and for dp3 an exchange would pull w into the sum in place of x. lit gives each source
  // component its own role, so its source must stay in order.
  bool swap = opt_->ulFogDest && ilOp != il::kOpDp3 && ilOp != il::kOpDp4 && ilOp != il::kOpLit;
  for (DWORD k = 0; k < row.sources; ++k) {
    if (!MapSource(src[k], &s[k])) return false;
    if (row.flags & kRowAbsSources || (k == 0 && row.flags & kRowAbsFirst)) s[k].modifier = ilw::AbsoluteSource(s[k].modifier);
    if (swap) s[k].modifier = ilw::SwapXW(s[k].modifier);
  }
  opt_->ulFogDest = 0;

  Operand target = predicated ? ilw::Dst(il::kRegTemp, kTempPredicated) : d;
  if (row.d3dOp == kOpMad && (opt_->ulOptionBits & IL_VS_OPT_SPLIT_MAD)) {
    w_.Instr(il::kOpMul);
    // The product goes to its own scratch register, so it can't overwrite s[2] even when the
    // destination is also the third source. Only the sum may be clamped: for a saturated 2 * 0.75
    // - 1 the result is 0.5, whereas a clamped product would give 1 - 1 = 0.
    w_.PutDst(ilw::Dst(il::kRegTemp, kTempSplitMad, d.modifier & 0xFF));
    w_.PutSrc(s[0]);
    w_.PutSrc(s[1]);
    w_.Instr(il::kOpAdd);
    w_.PutDst(target);
    w_.PutSrc(s[2]);
    // The product is read back without exchanging x and w, since its factors were already
    // exchanged when fog is the target.
    w_.PutSrc(ilw::Src(il::kRegTemp, kTempSplitMad));
  } else {
    w_.Instr(ilOp, control);
    w_.PutDst(target);
    for (DWORD k = 0; k < used; ++k) w_.PutSrc(s[k]);
  }
  if (predicated) EmitPredicatedCopy(d, predicate, il::kSelIdentity);
  return true;
}

bool VsTranslator::SinCos(DWORD instr) {
  // Before 3.0 sincos carries two extra constant parameters after the angle. They must be read to
  // stay in step, and are passed on to the legacy IL opcode.
  DWORD sources = version_ < 0x300 ? 3 : 1;
  Param dst, src[3];
  DWORD predicate = 0;
  bool predicated;
  if (!ReadDest(&dst) || !ReadPredicate(instr, &predicated, &predicate)) return false;
  for (DWORD k = 0; k < sources; ++k) {
    if (!ReadSource(&src[k])) return false;
  }
  Operand d, s[3];
  if (!MapDest(dst, il::kOpSinCos, &d)) return false;
  opt_->ulFogDest = 0;  // sine and cosine sources are never exchanged
  // The instruction yields only a cosine in x and a sine in y, so z and w are taken out of the
  // write whatever the mask says.
  d.modifier = il::WithMode(il::WithMode(d.modifier, 2, il::kModeSkip), 3, il::kModeSkip);
  for (DWORD k = 0; k < sources; ++k) {
    if (!MapSource(src[k], &s[k])) return false;
  }
  w_.Instr(sources == 3 ? il::kOpSinCosLegacy : il::kOpSinCos);
  w_.PutDst(predicated ? ilw::Dst(il::kRegTemp, kTempPredicated) : d);
  for (DWORD k = 0; k < sources; ++k) w_.PutSrc(s[k]);
  if (predicated) EmitPredicatedCopy(d, predicate, il::kSelIdentity);
  return true;
}

bool VsTranslator::TexLdl(DWORD instr) {
  if (version_ < 0x300) return false;
  Param dst, coord, sampler;
  DWORD predicate = 0;
  bool predicated;
  if (!ReadDest(&dst) || !ReadPredicate(instr, &predicated, &predicate) || !ReadSource(&coord) ||
      !ReadSource(&sampler))
    return false;
  // MapSource refuses samplers, so the range check it would have made is done here.
  if (RegType(sampler.token) != kRegSampler || RegNumber(sampler.token) >= RegisterLimit(kRegSampler, version_))
    return false;
  Operand d, c;
  if (!MapDest(dst, il::kOpSampleB, &d) || !MapSource(coord, &c)) return false;
  opt_->ulFogDest = 0;
  DWORD samplerSel = ilw::SelectionFromSwizzle(sampler.token);
  bool swizzled = samplerSel != il::kSelIdentity;
  // The sampler's swizzle reorders the fetched texel, which takes a separate move, so the fetch
  // goes through the scratch register then, as it does under a predicate. Only a plain fetch
  // writes the destination directly.
  bool viaTemp = swizzled || predicated;
  w_.Instr(il::kOpSampleB, RegNumber(sampler.token) | il::kSampleExplicitLod);
  // With a swizzle all four components are fetched, because it may read ones outside the
  // destination mask: writing only x through .wzyx needs the texel's w. Without one, the
  // destination's own modes are enough.
  w_.PutDst(viaTemp ? ilw::Dst(il::kRegTemp, kTempPredicated, swizzled ? il::kModesAll : d.modifier & 0xFF) : d);
  w_.PutSrc(c);
  // The coordinate is given twice: the explicit level of detail is taken from the same register as
  // the texture coordinate.
  w_.PutSrc(c);
  if (predicated) {
    EmitPredicatedCopy(d, predicate, samplerSel);
  } else if (swizzled) {
    w_.Instr(il::kOpMov);
    w_.PutDst(d);
    w_.PutSrc(ilw::Src(il::kRegTemp, kTempPredicated, samplerSel));
  }
  return true;
}

bool VsTranslator::Declaration() {
  DWORD usage, reg;
  if (!in_.TakeParam(&usage) || !in_.TakeParam(&reg)) return false;
  DWORD type = RegType(reg), n = RegNumber(reg);
  // Samplers have a limit of 0 below 3.0, so their declarations are refused here for older
  // versions.
  if (n >= RegisterLimit(type, version_)) return false;
  DWORD modes = ilw::ModesFromMask(reg);
  switch (type) {
    case kRegInput:
      w_.Put(il::Instr(il::kOpDclv, inputIndex_++) | il::kInstrModeToken);
      w_.Put(modes);
      w_.PutBare(il::kRegVertex, n);
      return true;
    case kRegOutput: {
      if (version_ < 0x300) return false;
      DWORD u = DclUsage(usage), kind;
      switch (u) {
        case kUsagePosition: kind = il::kSemanticPosition; break;
        case kUsagePointSize:
          kind = il::kSemanticPointSize;
          // A 3.0 shader has no oPts register, so the point size output is recorded at its
          // declaration instead of in MapDest.
          opt_->ulPointSizeOutputs |= (opt_->ulOptionBits & IL_VS_OPT_POINT_SIZE_55) ? IL_VS_PSIZE_55 : IL_VS_PSIZE_SPRITE;
          break;
        case kUsageColor: kind = il::kSemanticColor; break;
        case kUsageFog: kind = il::kSemanticFog; break;
        default: kind = il::kSemanticOther; break;
      }
      // Both the mapped kind and the original usage with its index go into the control value, so
      // usages that fall under the general kind can still be told apart.
      w_.Put(il::Instr(il::kOpDclVOutput, il::SemanticControl(kind, u, DclUsageIndex(usage))) | il::kInstrModeToken);
      w_.Put(modes);
      w_.PutBare(il::kRegVOutput, n);
      return true;
    }
    case kRegSampler: {
      DWORD dim;
      switch (DclTextureType(usage)) {
        case kTexType2D: dim = il::kSamplerDim2D; break;
        case kTexTypeCube: dim = il::kSamplerDimCube; break;
        case kTexTypeVolume: dim = il::kSamplerDimVolume; break;
        default: dim = il::kSamplerDimUnknown; break;
      }
      w_.Instr(il::kOpDclSampler, n | dim << il::kSamplerDimShift | il::kSamplerNormalCoords);
      return true;
    }
    default: return false;
  }
}

bool VsTranslator::Definition(DWORD op) {
  DWORD reg;
  if (!in_.TakeParam(&reg)) return false;
  DWORD type = RegType(reg), n = RegNumber(reg);
  DWORD wantType = op == kOpDef ? kRegConst : op == kOpDefi ? kRegConstInt : kRegConstBool;
  if (type != wantType || n >= RegisterLimit(type, version_)) return false;
  DWORD count = op == kOpDefb ? 1 : 4;
  // Checking for all values at once lets the loop below ignore the result of Take.
  if (in_.Remaining() < count) return false;
  DWORD values[4] = {};
  // Constants are raw words and can't be read as parameter tokens: 1.0 is 0x3F800000, whose top
  // bit is clear, while parameter tokens have it set.
  for (DWORD k = 0; k < count; ++k) in_.Take(&values[k]);
  if (op == kOpDefb) {
    w_.Instr(il::kOpDefb);
    w_.PutBare(il::kRegConstBool, n);
  } else {
    w_.Instr(il::kOpDef);
    w_.PutBare(op == kOpDef ? il::kRegConstFloat : il::kRegConstInt, n);
  }
  for (DWORD k = 0; k < count; ++k) w_.Put(values[k]);
  return true;
}

// Despite the name this maps nothing: it only checks that the token names a boolean constant in
// range.
bool VsTranslator::MapBool(DWORD token) {
  return RegType(token) == kRegConstBool && RegNumber(token) < RegisterLimit(kRegConstBool, version_);
}

bool VsTranslator::PushIf(DWORD tested, bool inverted) {
  // Deeper nesting than the stack holds would lose the else rewrite of an inverted if: refuse it.
  if (ifDepth_ >= kIfStackDepth) return false;
  ifStack_[ifDepth_++] = {tested, inverted};
  return true;
}

bool VsTranslator::FlowControl(DWORD instr) {
  DWORD op = Opcode(instr);
  // Every component selects the constant zero, so the register named here doesn't affect the
  // value.
  const Operand zero = ilw::Src(il::kRegTemp, kTempPredicate, il::SelReplicate(il::kSelZero));
  auto predicateTest = [&](DWORD opcode, DWORD p) {
    // A true predicate component is nonzero, so the plain test is "not equal to zero" and the
    // negated one is "equal to zero".
    DWORD rel = SourceModifier(p) == kModNot ? il::kRelEq : il::kRelNe;
    w_.Instr(opcode, rel);
    w_.PutSrc(ilw::Src(il::kRegTemp, kTempPredicate, ilw::SelectionFromSwizzle(p)));
    w_.PutSrc(zero);
  };
  auto isPredicate = [](DWORD p) { return RegType(p) == kRegPredicate && RegNumber(p) == 0; };
  DWORD a, b;
  switch (op) {
    case kOpCall:
      if (!in_.TakeParam(&a) || RegType(a) != kRegLabel) return false;
      w_.Instr(il::kOpCall);
      w_.Put(RegNumber(a));
      return true;
    case kOpCallNz:
      if (!in_.TakeParam(&a) || RegType(a) != kRegLabel || !in_.TakeParam(&b)) return false;
      if (isPredicate(b)) {
        predicateTest(il::kOpIfc, b);
        w_.Instr(il::kOpCall);
        w_.Put(RegNumber(a));
        w_.Instr(il::kOpEndIf);
      } else if (!MapBool(b)) {
        return false;
      } else if (SourceModifier(b) == kModNot) {
        w_.Instr(il::kOpIf);
        w_.PutBare(il::kRegConstBool, RegNumber(b));
        w_.Instr(il::kOpElse);
        w_.Instr(il::kOpCall);
        w_.Put(RegNumber(a));
        w_.Instr(il::kOpEndIf);
      } else {
        w_.Instr(il::kOpCallNz);
        w_.PutBare(il::kRegConstBool, RegNumber(b));
        w_.Put(RegNumber(a));
      }
      return true;
    case kOpLoop:
      if (!in_.TakeParam(&a) || RegType(a) != kRegLoop || !in_.TakeParam(&b)) return false;
      if (RegType(b) != kRegConstInt || RegNumber(b) >= RegisterLimit(kRegConstInt, version_)) return false;
      w_.Instr(il::kOpLoop);
      w_.PutBare(il::kRegConstInt, RegNumber(b));
      return true;
    case kOpRep:
      if (!in_.TakeParam(&b) || RegType(b) != kRegConstInt || RegNumber(b) >= RegisterLimit(kRegConstInt, version_))
        return false;
      // rep has no loop register parameter and is told apart from loop by control 1; both are
      // closed by the same IL opcode.
      w_.Instr(il::kOpLoop, 1);
      w_.PutBare(il::kRegConstInt, RegNumber(b));
      return true;
    case kOpEndLoop:
    case kOpEndRep: w_.Instr(il::kOpEndLoop); return true;
    case kOpRet:
      w_.Instr(mainEnded_ ? il::kOpRet : il::kOpEndMain);
      mainEnded_ = true;
      return true;
    case kOpLabel:
      if (!in_.TakeParam(&a) || RegType(a) != kRegLabel) return false;
      w_.Instr(il::kOpLabel);
      w_.Put(RegNumber(a));
      return true;
    case kOpIf:
      if (!in_.TakeParam(&a)) return false;
      if (isPredicate(a)) {
        predicateTest(il::kOpIfc, a);
        return PushIf(a, false);
      }
      if (!MapBool(a)) return false;
      w_.Instr(il::kOpIf);
      w_.PutBare(il::kRegConstBool, RegNumber(a));
      // A boolean if is negated by leaving its first branch empty and putting the body after an
      // else. The stack entry remembers this for the shader's own else.
      if (SourceModifier(a) == kModNot) w_.Instr(il::kOpElse);
      return PushIf(a, SourceModifier(a) == kModNot);
    case kOpIfc:
    case kOpBreakc: {
      DWORD rel;
      Param p0, p1;
      Operand s0, s1;
      if (!ilw::RelationFromComparison(InstrComparison(instr), &rel)) return false;
      if (!ReadSource(&p0) || !ReadSource(&p1) || !MapSource(p0, &s0) || !MapSource(p1, &s1)) return false;
      w_.Instr(op == kOpIfc ? il::kOpIfc : il::kOpBreakc, rel);
      w_.PutSrc(s0);
      w_.PutSrc(s1);
      // A comparison can't be inverted this way, but it still needs an entry so that a following
      // else or endif matches the right if. breakc opens no block and pushes nothing.
      return op == kOpIfc ? PushIf(0, false) : true;
    }
    case kOpElse:
      if (ifDepth_ && ifStack_[ifDepth_ - 1].inverted) {
        // The IL else is already spent, so the block is closed and the same boolean tested again,
        // this time plainly. "if !b0 A else B endif" becomes "if b0 else A endif if b0 B endif",
        // and the shader's endif closes the second block.
        w_.Instr(il::kOpEndIf);
        w_.Instr(il::kOpIf);
        w_.PutBare(il::kRegConstBool, RegNumber(ifStack_[ifDepth_ - 1].tested));
      } else {
        w_.Instr(il::kOpElse);
      }
      return true;
    case kOpEndIf:
      w_.Instr(il::kOpEndIf);
      if (ifDepth_) --ifDepth_;
      return true;
    case kOpBreak: w_.Instr(il::kOpBreak); return true;
    case kOpBreakp:
      if (!in_.TakeParam(&a) || !isPredicate(a)) return false;
      predicateTest(il::kOpBreakc, a);
      return true;
    default: return false;
  }
}

}  // namespace

DWORD dIlTranslateVertexShader(const IlShaderCode* pShader, IlVsOptions* pOptions, IlTokenBuffer* pBuffer) {
  if (!pShader || !pOptions || !pBuffer || !pBuffer->pBegin) return 0;
  // The shortest acceptable stream is a version token and an end token, eight bytes, and the size
  // must be a whole number of tokens.
  if (!pShader->pTokens || pShader->cjSize < 2 * sizeof(DWORD) || pShader->cjSize % sizeof(DWORD)) return 0;
  VsTranslator t(pShader, pOptions, pBuffer);
  return t.Run();
}
