// The disassembler: a head per word kind and the remaining fields of its layout as label=value.
#include "isa_disasm.h"

#include <cstdio>

namespace {

// One row of a print table: the text shown and the codec field it reads. AppendFields walks a
// table from top to bottom, so row order is the order of the output. One table serves all four
// variants, because rows whose field the variant lacks are skipped.
struct Labelled {
  const char* label;
  CodecField field;
};

constexpr Labelled kCfFields[] = {
    {"addr", kFieldCfAddr},    {"jts", kFieldCfJumpTableSel}, {"pop", kFieldCfPopCount},
    {"const", kFieldCfConst},  {"cond", kFieldCfCond},        {"count", kFieldCfCount},
    {"call", kFieldCfCallCount}, {"vpm", kFieldCfValidPixelMode}, {"wqm", kFieldCfWholeQuadMode},
    {"barrier", kFieldCfBarrier},
};
constexpr Labelled kCfAluFields[] = {
    {"addr", kFieldCfAluAddr},         {"count", kFieldCfAluCount},          {"bank0", kFieldCfAluKcacheBank0},
    {"mode0", kFieldCfAluKcacheMode0}, {"kaddr0", kFieldCfAluKcacheAddr0},  {"bank1", kFieldCfAluKcacheBank1},
    {"mode1", kFieldCfAluKcacheMode1}, {"kaddr1", kFieldCfAluKcacheAddr1},  {"waterfall", kFieldCfAluUsesWaterfall},
    {"wqm", kFieldCfWholeQuadMode},    {"barrier", kFieldCfAluBarrier},
};
// The extension word carries sets 2 and 3 in the places of sets 0 and 1, and the index modes.
constexpr Labelled kCfAluExtFields[] = {
    {"bank2", kFieldCfAluKcacheBank0},    {"mode2", kFieldCfAluKcacheMode0},    {"kaddr2", kFieldCfAluKcacheAddr0},
    {"bank3", kFieldCfAluKcacheBank1},    {"mode3", kFieldCfAluKcacheMode1},    {"kaddr3", kFieldCfAluKcacheAddr1},
    {"idx0", kFieldCfAluKcacheIndexMode0}, {"idx1", kFieldCfAluKcacheIndexMode1},
    {"idx2", kFieldCfAluKcacheIndexMode2}, {"idx3", kFieldCfAluKcacheIndexMode3},
    {"wqm", kFieldCfWholeQuadMode},       {"barrier", kFieldCfAluBarrier},
};
// A dword 0 table is the first part of an export line. ExportText follows it with either the
// swizzle or the buffer table for dword 1, then with the kExportD1 fields that all export kinds
// share.
constexpr Labelled kExportD0[] = {
    {"type", kFieldExportType},     {"base", kFieldExportArrayBase}, {"gpr", kFieldExportRwGpr},
    {"index", kFieldExportIndexGpr}, {"elem", kFieldExportElemSize},
};
constexpr Labelled kRatD0[] = {
    {"rat", kFieldRatId},         {"ratop", kFieldRatInst},       {"ridx", kFieldRatIndexMode},
    {"type", kFieldRatType},      {"gpr", kFieldRatRwGpr},     {"rel", kFieldRatRwRel},
    {"index", kFieldRatIndexGpr}, {"elem", kFieldRatElemSize},
};
constexpr Labelled kSwizzleD1[] = {
    {"selx", kFieldExportSelX}, {"sely", kFieldExportSelY}, {"selz", kFieldExportSelZ}, {"selw", kFieldExportSelW},
};
constexpr Labelled kBufferD1[] = {
    {"size", kFieldExportArraySize},
    {"mask", kFieldExportCompMask},
};
constexpr Labelled kExportD1[] = {
    {"burst", kFieldExportBurstCount}, {"eop", kFieldExportEndOfProgram}, {"vpm", kFieldExportValidPixelMode},
    {"wqm", kFieldExportWholeQuadMode}, {"mark", kFieldExportMark},      {"barrier", kFieldExportBarrier},
};
// Each of the six fetch tables ends with w3, so a non-zero value in that field shows up whatever
// the kind of the fetch word.
constexpr Labelled kVtxFields[] = {
    {"op", kFieldVtxInst},           {"type", kFieldVtxFetchType},     {"buf", kFieldVtxBufferId},
    {"src", kFieldVtxSrcGpr},        {"srel", kFieldVtxSrcRel},        {"ssel", kFieldVtxSrcSelX},
    {"megacount", kFieldVtxMegaFetchCount}, {"dst", kFieldVtxDstGpr}, {"dselx", kFieldVtxDstSelX},
    {"dsely", kFieldVtxDstSelY},     {"dselz", kFieldVtxDstSelZ},      {"dselw", kFieldVtxDstSelW},
    {"constfmt", kFieldVtxUseConstFields}, {"fmt", kFieldVtxDataFormat}, {"off", kFieldVtxOffset},
    {"mega", kFieldVtxMegaFetch},    {"bidx", kFieldVtxBufferIndexMode}, {"w3", kFieldFetchWord3},
};
constexpr Labelled kTexFields[] = {
    {"op", kFieldTexInst},          {"mod", kFieldTexInstMod},         {"wq", kFieldTexFetchWholeQuad},
    {"res", kFieldTexResourceId},   {"src", kFieldTexSrcGpr},          {"srel", kFieldTexSrcRel},
    {"ridx", kFieldTexResourceIndexMode}, {"sidx", kFieldTexSamplerIndexMode}, {"dst", kFieldTexDstGpr},
    {"drel", kFieldTexDstRel},      {"dselx", kFieldTexDstSelX},       {"dsely", kFieldTexDstSelY},
    {"dselz", kFieldTexDstSelZ},    {"dselw", kFieldTexDstSelW},       {"ctx", kFieldTexCoordTypeX},
    {"cty", kFieldTexCoordTypeY},   {"ctz", kFieldTexCoordTypeZ},      {"ctw", kFieldTexCoordTypeW},
    {"offx", kFieldTexOffsetX},     {"offy", kFieldTexOffsetY},        {"offz", kFieldTexOffsetZ},
    {"samp", kFieldTexSamplerId},   {"sselx", kFieldTexSrcSelX},       {"ssely", kFieldTexSrcSelY},
    {"sselz", kFieldTexSrcSelZ},    {"sselw", kFieldTexSrcSelW},       {"w3", kFieldFetchWord3},
};
constexpr Labelled kMemRdFields[] = {
    {"op", kFieldMemRdInst},        {"elem", kFieldMemRdElemSize},     {"memop", kFieldMemRdMemOp},
    {"uncached", kFieldMemRdUncached}, {"indexed", kFieldMemRdIndexed}, {"mode", kFieldMemRdMode},
    {"src", kFieldMemRdSrcGpr},     {"srel", kFieldMemRdSrcRel},       {"ssel", kFieldMemRdSrcSelX},
    {"burst", kFieldMemRdBurstCount}, {"dst", kFieldMemRdDstGpr},      {"drel", kFieldMemRdDstRel},
    {"dselx", kFieldMemRdDstSelX},  {"dsely", kFieldMemRdDstSelY},     {"dselz", kFieldMemRdDstSelZ},
    {"dselw", kFieldMemRdDstSelW},  {"fmt", kFieldMemRdDataFormat},    {"num", kFieldMemRdNumFormatAll},
    {"signed", kFieldMemRdFormatCompAll}, {"srf", kFieldMemRdSrfModeAll}, {"base", kFieldMemRdArrayBase},
    {"endian", kFieldMemRdEndianSwap}, {"b19", kFieldMemRdBit19},       {"size", kFieldMemRdArraySize},
    {"w3", kFieldFetchWord3},
};
// Fields named by position (hi, b16, b17) are listed as well, so that bits set there still appear
// in the text.
constexpr Labelled kDsrFields[] = {
    {"op", kFieldDsrInst},         {"memop", kFieldDsrMemOp},     {"src", kFieldDsrSrcGpr},
    {"srel", kFieldDsrSrcRelMode}, {"sselx", kFieldDsrSrcSelX},   {"ssely", kFieldDsrSrcSelY},
    {"hi", kFieldDsrWord0High},    {"dst", kFieldDsrDstGpr},      {"drel", kFieldDsrDstRelMode},
    {"wx", kFieldDsrWriteX},       {"wy", kFieldDsrWriteY},       {"wz", kFieldDsrWriteZ},
    {"ww", kFieldDsrWriteW},       {"b16", kFieldDsrBit16},       {"b17", kFieldDsrBit17},
    {"mode", kFieldDsrMode},       {"w3", kFieldFetchWord3},
};
constexpr Labelled kDswFields[] = {
    {"op", kFieldDswInst},         {"memop", kFieldDswMemOp},     {"src", kFieldDswSrcGpr},
    {"srel", kFieldDswSrcRelMode}, {"sselx", kFieldDswSrcSelX},   {"ssely", kFieldDswSrcSelY},
    {"sselz", kFieldDswSrcSelZ},   {"sselw", kFieldDswSrcSelW},   {"low", kFieldDswWord1Low},
    {"mid", kFieldDswWord1Mid},    {"b31", kFieldDswBit31},       {"w3", kFieldFetchWord3},
};
constexpr Labelled kGdsFields[] = {
    {"op", kFieldGdsInst},            {"memop", kFieldGdsMemOp},         {"src", kFieldGdsSrcGpr},
    {"srel", kFieldGdsSrcRelMode},    {"sselx", kFieldGdsSrcSelX},       {"ssely", kFieldGdsSrcSelY},
    {"sselz", kFieldGdsSrcSelZ},      {"dst", kFieldGdsDstGpr},          {"drel", kFieldGdsDstRelMode},
    {"gdsop", kFieldGdsOp},           {"src2", kFieldGdsSrcGpr2},        {"uidx", kFieldGdsUavIndexMode},
    {"uav", kFieldGdsUavId},          {"alloc", kFieldGdsAllocConsume},  {"bcast", kFieldGdsBcastFirstReq},
    {"dselx", kFieldGdsDstSelX},      {"dsely", kFieldGdsDstSelY},       {"dselz", kFieldGdsDstSelZ},
    {"dselw", kFieldGdsDstSelW},      {"w3", kFieldFetchWord3},
};

// Unsigned decimal. The longest result, 4294967295, takes ten characters and the terminator, which
// fits the buffer.
std::string Number(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", v);
  return buf;
}

// Fixed width of eight digits, so literal dwords line up under each other.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// label=value for every field the variant has and the word holds non-zero; a field that shares its
// bits with one printed before it (call count on C and D) is left out.
template <size_t N>
void AppendFields(std::string& out, const InstWordCodec& codec, const Labelled (&list)[N], const uint32_t* w) {
  for (const Labelled& l : list) {
    // No pieces means the variant does not have this field. The check lets the tables name fields
    // of every variant without a table for each.
    if (!codec.Layout(l.field).pieceCount) continue;
    if (l.field == kFieldCfCallCount && codec.SecondGeneration()) continue;
    uint32_t v = codec.GetField(l.field, w);
    // Because zeros are dropped, a missing label means either that the field is zero or that the
    // variant lacks it. The text alone does not tell the two apart.
    if (v) out += " " + std::string(l.label) + "=" + Number(v);
  }
}

// Finds the name by asking the codec for each known opcode number and comparing it with op, so no
// opcode number is repeated here and a variant with other numbers needs no change. An op that
// matches no row is printed as its number, for example cf.77.
std::string CfName(const InstWordCodec& codec, uint32_t op) {
  struct Named {
    uint32_t (InstWordCodec::*query)() const;
    const char* name;
    bool secondOnly;
  };
  // Rows are tried in order and the first match wins. Rows with secondOnly set are passed over on
  // A and B, before their query is called.
  static const Named names[] = {
      {&InstWordCodec::GetCfNopOpcode, "NOP", false},
      {&InstWordCodec::GetCfTexClauseOpcode, "TEX", false},
      {&InstWordCodec::GetCfVtxClauseOpcode, "VTX", false},
      {&InstWordCodec::GetCfLoopStartOpcode, "LOOP_START", false},
      {&InstWordCodec::GetCfLoopStartOpcode2, "LOOP_START_CONST", false},
      {&InstWordCodec::GetCfLoopStartOpcode3, "LOOP_START_FLAGGED", false},
      {&InstWordCodec::GetCfLoopContinueOpcode, "LOOP_CONTINUE", false},
      {&InstWordCodec::GetCfLoopBreakOpcode, "LOOP_BREAK", false},
      {&InstWordCodec::GetCfPushOpcode, "PUSH", false},
      {&InstWordCodec::GetCfElseOpcode, "ELSE", false},
      {&InstWordCodec::GetCfPopOpcode, "POP", false},
      {&InstWordCodec::GetCfWaitOpcode, "WAIT", false},
      {&InstWordCodec::GetCfGdsClauseOpcode, "GDS", true},
      {&InstWordCodec::GetCfJumpTableOpcode, "JUMP_TABLE", true},
      {&InstWordCodec::GetCfEndOpcode, "END", true},
  };
  for (const Named& n : names) {
    if (n.secondOnly && !codec.SecondGeneration()) continue;
    uint32_t value = (codec.*n.query)();
    // A query that answers 0 counts only for NOP. Without this, an opcode number of 0 returned for
    // some other row would give op 0 that row's name.
    if (value == op && (value != 0 || n.query == &InstWordCodec::GetCfNopOpcode)) return n.name;
  }
  return "cf." + Number(op);
}

// Memory-write opcodes take the buffer form of dword 1; typed-memory ones also the typed dword 0.
WordKind ExportKindOf(const InstWordCodec& codec, uint32_t op) {
  // These three opcodes are compared only on C and D, and before the stream-out and ring opcodes,
  // since RatExport selects a different dword 0 table as well as the buffer form of dword 1.
  if (codec.SecondGeneration() &&
      (op == codec.GetRatWriteOpcode() || op == codec.GetRatWriteAltOpcode() || op == codec.GetRatCombinedOpcode()))
    return WordKind::RatExport;
  // Tries all 16 stream and buffer pairs. On A and B the codec ignores the stream, so the loop
  // just compares with 32 to 35 four times over.
  for (uint32_t s = 0; s < 4; ++s)
    for (uint32_t b = 0; b < 4; ++b)
      if (op == codec.GetStreamOutOpcode(s, b)) return WordKind::CfMemExport;
  // On A and B all four rings give the same opcode, 38; on C and D they give 82, 88, 89 and 90.
  for (uint32_t r = 0; r < 4; ++r)
    if (op == codec.GetRingExportOpcode(r)) return WordKind::CfMemExport;
  if (!codec.SecondGeneration() && op == codec.GetReductionExportOpcode()) return WordKind::CfMemExport;
  // Everything not recognised above, unknown opcodes included, is read as a plain export with a
  // swizzle in dword 1.
  return WordKind::CfExport;
}

// The caller has already chosen the kind, and it decides both the leading word and which tables
// are read. The word itself supplies only the opcode and the field values.
std::string ExportText(const InstWordCodec& codec, WordKind kind, const uint32_t* w) {
  uint32_t op = codec.GetExportInst(w);
  std::string out = kind == WordKind::RatExport ? "RAT" : kind == WordKind::CfMemExport ? "MEM" : "EXPORT";
  // The variant's number for the finishing export is found by letting the codec mark an empty
  // scratch word and reading the opcode back. The scratch has to start at zero so that nothing but
  // the mark is read.
  uint32_t done[2] = {};
  codec.MarkExportDone(done);
  out += op == codec.GetExportInst(done) ? " EXPORT_DONE" : " op." + Number(op);
  if (kind == WordKind::RatExport) AppendFields(out, codec, kRatD0, w);
  else AppendFields(out, codec, kExportD0, w);
  // Only a plain export has channel selects in dword 1. The memory and RAT forms hold an array
  // size and a component mask there, so printing them with the swizzle table would give
  // meaningless selects.
  if (kind == WordKind::CfExport) AppendFields(out, codec, kSwizzleD1, w);
  else AppendFields(out, codec, kBufferD1, w);
  AppendFields(out, codec, kExportD1, w);
  return out;
}

std::string CfAluText(const InstWordCodec& codec, const uint32_t* w) {
  uint32_t op = codec.GetCfAluInst(w);
  // Opcode 12 is the extension word. It must be caught before the general table is used, because
  // the same bit positions would otherwise be printed as sets 0 and 1.
  if (op == 12) {
    std::string out = "ALU_EXT";
    AppendFields(out, codec, kCfAluExtFields, w);
    return out;
  }
  std::string out = op == 8 ? "ALU" : op == 9 ? "ALU_PUSH_BEFORE" : "alu." + Number(op);
  AppendFields(out, codec, kCfAluFields, w);
  return out;
}

const char kChan[] = "xyzw";

// Turns a source selector into text by range. The order of the tests matters from 256 upwards: C
// and D use 256 to 319 for two more constant sets and 448 upwards for parameters, and what is left
// falls through to C. Selector 300 with channel 1 is KC3[12].y on C and D but C44.y on A and B.
// Selectors from 192 to 247 have no name here and print as S with their number.
std::string Source(const InstWordCodec& codec, uint32_t sel, uint32_t chan, bool rel, bool neg, bool abs) {
  std::string s;
  if (sel < 128) s = "R" + Number(sel);
  else if (sel < 160) s = "KC0[" + Number(sel - 128) + "]";
  else if (sel < 192) s = "KC1[" + Number(sel - 160) + "]";
  else if (sel == 248) s = "0";
  else if (sel == 249) s = "1.0";
  else if (sel == 250) s = "1";
  else if (sel == 251) s = "-1";
  else if (sel == 252) s = "0.5";
  else if (sel == 253) s = "L";
  else if (sel == 254) s = "PV";
  else if (sel == 255) s = "PS";
  else if (codec.SecondGeneration() && sel >= 256 && sel < 288) s = "KC2[" + Number(sel - 256) + "]";
  else if (codec.SecondGeneration() && sel >= 288 && sel < 320) s = "KC3[" + Number(sel - 288) + "]";
  else if (codec.SecondGeneration() && sel >= 448) s = "Param" + Number(sel - 448);
  else if (sel >= 256) s = "C" + Number(sel - 256);
  else s = "S" + Number(sel);
  // The channel is added to every source, inline constants included, so the constant zero prints
  // as 0.x. It matters for L, where the channel says which literal dword is meant. chan must be 0
  // to 3, as it indexes kChan directly.
  s += std::string(".") + kChan[chan];
  if (rel) s += "[rel]";
  // The bars go on before the minus sign, so a source with both reads -|R1.x|, the negated
  // magnitude.
  if (abs) s = "|" + s + "|";
  if (neg) s = "-" + s;
  return s;
}

// Prints one ALU word for the lane the caller worked out; 0 to 3 are x to w and anything higher is
// t. The lane can differ from the destination channel, which is printed separately after the
// register, so "t: op2.5 R3.y" is a scalar-lane word that writes y.
std::string AluText(const InstWordCodec& codec, const uint32_t* w, uint32_t lane) {
  // Non-zero format bits mean the three-source form. It has its own opcode field and a third
  // source, and it is printed without absolute-value marks, write mask, output modifier or
  // predicate updates, so op3 guards each of those reads below.
  bool op3 = codec.GetAluFormatBits(w) != 0;
  std::string out = lane < 4 ? std::string(1, kChan[lane]) : "t";
  out += ": ";
  if (op3) out += "op3." + Number(codec.GetAluOp3Inst(w));
  else if (codec.GetAluInst(w) == codec.GetAluNopOpcode()) out += "NOP";
  else out += "op2." + Number(codec.GetAluInst(w));
  out += " R" + Number(codec.GetAluDstGpr(w)) + "." + kChan[codec.GetAluDstChan(w)];
  if (codec.GetAluDstRel(w)) out += "[rel]";
  out += ", " + Source(codec, codec.GetAluSrc0Sel(w), codec.GetAluSrc0Chan(w), codec.GetAluSrc0Rel(w),
                       codec.GetAluSrc0Neg(w), !op3 && codec.GetAluSrc0Abs(w));
  out += ", " + Source(codec, codec.GetAluSrc1Sel(w), codec.GetAluSrc1Chan(w), codec.GetAluSrc1Rel(w),
                       codec.GetAluSrc1Neg(w), !op3 && codec.GetAluSrc1Abs(w));
  if (op3)
    out += ", " + Source(codec, codec.GetAluSrc2Sel(w), codec.GetAluSrc2Chan(w), codec.GetAluSrc2Rel(w),
                         codec.GetAluSrc2Neg(w), false);
  // Follows the same rule as AppendFields: a zero value leaves no trace in the line.
  auto flag = [&](const char* label, uint32_t v) {
    if (v) out += std::string(" ") + label + "=" + Number(v);
  };
  flag("bs", codec.GetAluBankSwizzle(w));
  if (!op3) {
    // The one modifier shown when its field is zero, because a result that is not written to its
    // register is the case worth seeing.
    if (!codec.GetAluWriteMask(w)) out += " nowrite";
    flag("omod", codec.GetAluOmod(w));
    // Asked for on variant A alone; the other variants skip the fog field altogether.
    if (codec.variant == kCodecA) flag("fog", codec.GetAluFogMerge(w));
    flag("upexec", codec.GetAluUpdateExecMask(w));
    flag("uppred", codec.GetAluUpdatePred(w));
  }
  flag("idx", codec.GetAluIndexMode(w));
  flag("pred", codec.GetAluPredSel(w));
  flag("clamp", codec.GetAluClamp(w));
  flag("last", codec.GetAluLast(w));
  return out;
}

// Reads a four-dword fetch word with the table of its kind. Everything that is not one of the five
// cases is printed as GDS, so callers must pass a fetch kind; DisasmWord sorts out the
// control-flow and ALU kinds first.
std::string FetchText(const InstWordCodec& codec, WordKind kind, const uint32_t* w) {
  std::string out;
  switch (kind) {
    case WordKind::Vtx: out = "VFETCH"; AppendFields(out, codec, kVtxFields, w); break;
    case WordKind::Tex: out = "TFETCH"; AppendFields(out, codec, kTexFields, w); break;
    case WordKind::MemRead: out = "MEM_READ"; AppendFields(out, codec, kMemRdFields, w); break;
    case WordKind::DsRead: out = "DS_READ"; AppendFields(out, codec, kDsrFields, w); break;
    case WordKind::DsWrite: out = "DS_WRITE"; AppendFields(out, codec, kDswFields, w); break;
    default: out = "GDS"; AppendFields(out, codec, kGdsFields, w); break;
  }
  return out;
}

}  // namespace

// The kind is taken on trust from the caller and picks the layout; it is not compared with the
// word's own kind bits. Use DisasmCfWord where a control-flow word should choose its layout
// itself.
std::string DisasmWord(const InstWordCodec& codec, WordKind kind, const uint32_t* word) {
  switch (kind) {
    case WordKind::Cf: {
      std::string out = CfName(codec, codec.GetCfInst(word));
      AppendFields(out, codec, kCfFields, word);
      return out;
    }
    case WordKind::CfAlu: return CfAluText(codec, word);
    case WordKind::CfExport:
    case WordKind::CfMemExport:
    case WordKind::RatExport: return ExportText(codec, kind, word);
    case WordKind::Alu: {
      // With no neighbours to look at, the destination channel stands in for the lane. A word that
      // sits in the scalar lane of its group therefore shows x, y, z or w here, and t only in
      // DisasmAluWords.
      uint32_t chan = codec.GetAluDstChan(word);
      return AluText(codec, word, chan);
    }
    default: return FetchText(codec, kind, word);
  }
}

std::string DisasmCfWord(const InstWordCodec& codec, const uint32_t* word) {
  // The kind bits split control flow into three: 2 and above are ALU clauses, 1 is an export, 0 is
  // everything else. For exports the opcode is needed too, since it decides which layout dword 1
  // has.
  uint32_t kind = codec.GetCfKindBits(word);
  if (kind >= 2) return CfAluText(codec, word);
  if (kind == 1) return ExportText(codec, ExportKindOf(codec, codec.GetExportInst(word)), word);
  return DisasmWord(codec, WordKind::Cf, word);
}

std::vector<std::string> DisasmCfWords(const InstWordCodec& codec, const uint32_t* words, size_t count) {
  std::vector<std::string> lines;
  // A control-flow word is two dwords, so words must hold at least 2 * count of them.
  for (size_t i = 0; i < count; ++i) lines.push_back(DisasmCfWord(codec, words + 2 * i));
  return lines;
}

// Lanes follow the hardware's reading: a word whose destination channel comes after the previous
// word's lane takes that lane, any other word of the group the scalar lane t.
std::vector<std::string> DisasmAluWords(const InstWordCodec& codec, const uint32_t* words, size_t count) {
  // One pass that carries two things from word to word within a group: the lane last used and the
  // number of literal dwords its sources need. Both are settled at the word with the last bit and
  // then cleared, so reading must begin at the start of a group. Literal words count towards
  // count.
  std::vector<std::string> lines;
  // -1 marks the start of a group, so that even channel x comes after it and gets its own lane.
  int32_t prevLane = -1;
  uint32_t literalSlots = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t* w = words + 2 * i;
    int32_t chan = int32_t(codec.GetAluDstChan(w));
    // Destination channels x, z, y in one group give lanes x, z and t: y is channel 1, which does
    // not come after lane 2. Once t is reached, no later word of the group can leave it.
    int32_t lane = chan > prevLane && prevLane < 4 ? chan : 4;
    if (prevLane == 4) lane = 4;
    lines.push_back(AluText(codec, w, uint32_t(lane)));
    prevLane = lane;
    bool op3 = codec.GetAluFormatBits(w) != 0;
    // In the two-source form the third selector's bits are not a source. Putting 0 there, which is
    // register 0, keeps them from being mistaken for a literal.
    uint32_t sels[3] = {codec.GetAluSrc0Sel(w), codec.GetAluSrc1Sel(w), op3 ? codec.GetAluSrc2Sel(w) : 0};
    uint32_t chans[3] = {codec.GetAluSrc0Chan(w), codec.GetAluSrc1Chan(w), codec.GetAluSrc2Chan(w)};
    // Selector 253 is a literal and its channel picks the dword, so the highest channel used sets
    // how many dwords follow the group. A group that reads only L.z still needs three, since x and
    // y come before it.
    for (uint32_t s = 0; s < 3; ++s)
      if (sels[s] == 253 && chans[s] + 1 > literalSlots) literalSlots = chans[s] + 1;
    // Literals stand after the whole group, so nothing can be read for them until the last bit has
    // been seen.
    if (!codec.GetAluLast(w)) continue;
    // Literals are stored in whole 64-bit words, so the dword count is rounded up to pairs: 3
    // slots give (3 + 1) / 2 = 2 words. Moving i along here keeps the outer loop from decoding
    // them as instructions, and the test against count stops at the end of a clause that is cut
    // short.
    for (uint32_t k = 0; k < (literalSlots + 1) / 2 && i + 1 < count; ++k) {
      ++i;
      lines.push_back("   literal " + Hex(words[2 * i]) + " " + Hex(words[2 * i + 1]));
    }
    prevLane = -1;
    literalSlots = 0;
  }
  return lines;
}

std::vector<std::string> DisasmFetchWords(const InstWordCodec& codec, WordKind kind, const uint32_t* words,
                                          size_t count) {
  std::vector<std::string> lines;
  // Fetch words are four dwords each, and all of them are read as the one kind given; only
  // DisasmImage looks into a word to tell memory reads apart.
  for (size_t i = 0; i < count; ++i) lines.push_back(FetchText(codec, kind, words + 4 * i));
  return lines;
}

// Walks the control-flow words at the start of the image and, for each one that starts a clause,
// works out where the clause begins, how many words it has and how wide they are, then prints it
// below. The walk follows word order, not jumps, so a clause named by two words is printed twice.
std::vector<std::string> DisasmImage(const InstWordCodec& codec, const uint32_t* image, size_t dwords,
                                     uint32_t cfBytes) {
  std::vector<std::string> lines;
  // Whole 8-byte words only, and never more than the image holds. With cfBytes of 40 and an image
  // of 6 dwords, 3 words are read instead of 5.
  const size_t cfCount = cfBytes / 8 <= dwords / 2 ? cfBytes / 8 : dwords / 2;
  for (size_t i = 0; i < cfCount; ++i) {
    const uint32_t* w = image + 2 * i;
    char index[16];
    std::snprintf(index, sizeof index, "%02u: ", unsigned(i));
    lines.push_back(index + DisasmCfWord(codec, w));
    const uint32_t kind = codec.GetCfKindBits(w);
    // first is a dword index into the image, words the length of the clause, and unit the dwords
    // per word: 2 for ALU and 4 for fetch.
    size_t first = 0, words = 0, unit = 0;
    WordKind fetchKind = WordKind::Tex;
    if (kind >= 2) {
      // The extension word only adds constant sets and has no clause of its own, so its address
      // fields must not be followed.
      if (codec.GetCfAluInst(w) == 12) continue;
      // Addresses count 64-bit words and the count field holds one less than the length. Address 6
      // with count 3 is dword 12 and 4 words, which ends before dword 20.
      first = size_t(codec.GetCfAluAddr(w)) * 2;
      words = codec.GetCfAluCount(w) + 1;
      unit = 2;
    } else if (kind == 0) {
      const uint32_t op = codec.GetCfInst(w);
      const bool gds = codec.IsGdsClause(w);
      // Of the plain control-flow words only texture, vertex and data-share clauses own fetch
      // code. For the rest, such as loops and jumps, the address is not a clause to print.
      if (op != codec.GetCfTexClauseOpcode() && op != codec.GetCfVtxClauseOpcode() && !gds) continue;
      first = size_t(codec.GetCfAddr(w)) * 2;
      words = codec.GetField(kFieldCfCount, w) + 1;
      unit = 4;
      fetchKind = gds ? WordKind::Gds : op == codec.GetCfTexClauseOpcode() ? WordKind::Tex : WordKind::Vtx;
    } else {
      continue;
    }
    // Tested for the whole clause before any of it is read. A clause that only partly fits is
    // reported in one line and not printed in part, and the walk goes on with the next
    // control-flow word.
    if (first + words * unit > dwords) {
      lines.push_back("    <clause outside image>");
      continue;
    }
    if (unit == 2) {
      // The clause goes to DisasmAluWords in one call, because lanes and literals depend on the
      // words before them.
      for (const std::string& l : DisasmAluWords(codec, image + first, words)) lines.push_back("    " + l);
      continue;
    }
    for (size_t k = 0; k < words; ++k) {
      const uint32_t* f = image + first + 4 * k;
      // Memory and data-share reads share the texture clause and say so in their instruction field.
      const WordKind fk = fetchKind == WordKind::Tex && codec.GetField(kFieldMemRdInst, f) == 2 ? WordKind::MemRead
                                                                                                : fetchKind;
      lines.push_back("    " + FetchText(codec, fk, f));
    }
  }
  return lines;
}
