// Program information: the record the driver's chip layers program the hardware from, written after
// emission into the compile output of the current sub-shader.
#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>

#include "chip_gen.h"
#include "compile_handle.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

// Bounds both the register number used to look up the driver's map and the number of rows written
// back over it.
constexpr uint32_t kSemanticMapRows = 32;

// Record sizes by shader type (0-5) as the records store them.
constexpr uint32_t kGen1Sizes[6] = {sizeof(ScVertexInfo1), sizeof(ScPixelInfo1), sizeof(ScGeometryInfo1),
                                    sizeof(ScComputeInfo1), sizeof(ScVertexInfo1), sizeof(ScVertexInfo1)};
// Types 0, 4 and 5 share the vertex record, as the branches of WriteProgramInfo do. The index is
// not checked here; the writers reject types above 5 first.
constexpr uint32_t kGen2Sizes[6] = {sizeof(ScVertexInfo2), sizeof(ScPixelInfo2), sizeof(ScGeometryInfo2),
                                    sizeof(ScComputeInfo2), sizeof(ScVertexInfo2), sizeof(ScVertexInfo2)};

// The low byte is x. A selector that matches none of the patterns gives 0, the same as the zero
// selector that OnPixelInputPinned passes.
uint32_t DefaultPattern(uint32_t sel) {
  switch (sel) {
    case 0x01000000u: return 1;  // (0, 0, 0, 1)
    case 0x00010101u: return 2;  // (1, 1, 1, 0)
    case 0x01010101u: return 3;
    default: return 0;
  }
}

// A component in the mask selects itself and one outside it gets 8: mask 0x5 gives 0x08020800 and
// mask 0xF gives 0x03020100.
uint32_t SelectBytes(uint32_t mask) {
  uint32_t bytes = 0;
  for (uint32_t i = 0; i < 4; ++i) bytes |= ((mask >> i) & 1u ? i : 8u) << (8 * i);
  return bytes;
}

uint32_t Repeat4(uint32_t byte) { return (byte & 0xFFu) * 0x01010101u; }

uint32_t Byte(uint32_t word, uint32_t i) { return (word >> (8 * i)) & 0xFFu; }

// Without a graph the callers read a shared, value-initialised one, so they need no null checks of
// their own.
const ShaderGraph& GraphOf(const CompileContext& c) {
  static const ShaderGraph kEmpty{};
  return c.graph ? *c.graph : kEmpty;
}

// Packs the declarations in use to the front of the rows, keeping their order. Rows past the count
// are not cleared, so readers have to go by the count.
void WriteOutputRows(ScOutputRow20* rows, uint32_t* count, const ChipInfo& t) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < t.outputDeclCount && k < kOutputDeclCount; ++k) {
    const uint32_t* d = t.outputDecls[k];
    if (!d[kDeclInUse]) continue;
    ScOutputRow20& r = rows[n++];
    r.kind = uint8_t(d[kDeclKind]);
    r.reg = uint8_t(d[kDeclReg]);
    r.semanticIndex = uint8_t(d[kDeclSemanticIndex]);
    for (uint32_t i = 0; i < 4; ++i) r.select[i] = Byte(d[kDeclComponentSelect], i);
  }
  *count = n;
}

uint32_t UsedExportDecls(const ChipInfo& t) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < t.exportDeclCount && k < kExportDeclCount; ++k) n += t.exportDecls[k][kDeclInUse] ? 1 : 0;
  return n;
}

// The driver's semantic map (row stride bytes, byte 0 kind, byte 1 index) renames each used
// record before the rows are written over the same bytes.
void RelabelExportDecls(ChipInfo& t, const uint8_t* map, uint32_t stride, CompileContext& c) {
  // This pass must finish before the first row is written, since the rows lie over the map. It
  // also changes the declarations themselves, so running it twice on one set would look up
  // registers that are already translated.
  for (uint32_t k = 0; k < t.exportDeclCount && k < kExportDeclCount; ++k) {
    uint32_t* d = t.exportDecls[k];
    if (!d[kDeclInUse]) continue;
    // The lookup below relies on Fail not returning, as it has no other bound.
    if (d[kDeclReg] >= kSemanticMapRows) c.Fail(kIcNoTableEntry);
    const uint8_t* row = map + d[kDeclReg] * stride;
    // The old register number has to be saved as the semantic index before it is replaced. A
    // record with register 5 and map row 5 holding kind 3, index 1 ends as semantic index
    // 0x05050505, kind 3 and register 1.
    d[kDeclSemanticIndex] = Repeat4(d[kDeclReg]);
    d[kDeclKind] = row[0];
    d[kDeclReg] = row[1];
  }
}

void WriteVertexExportRows(ScVertexRows& v, ChipInfo& t, CompileContext& c) {
  // Checked before relabelling, because the packed rows take up as many entries as there are used
  // declarations.
  if (UsedExportDecls(t) > kSemanticMapRows) c.Fail(kIcNoTableEntry);
  RelabelExportDecls(t, &v.exportRows[0].kind, sizeof(ScExportRow8), c);
  uint32_t n = 0;
  for (uint32_t k = 0; k < t.exportDeclCount && k < kExportDeclCount; ++k) {
    const uint32_t* d = t.exportDecls[k];
    if (!d[kDeclInUse]) continue;
    ScExportRow8& r = v.exportRows[n++];
    // Clears the map bytes that the row lies over, so no driver input is left in fields that are
    // not set below.
    r = {};
    r.kind = uint8_t(d[kDeclKind]);
    r.reg = uint8_t(d[kDeclReg]);
    r.secondIndex = uint8_t(d[kDeclSecondIndex]);
    r.semanticIndex = uint8_t(d[kDeclSemanticIndex]);
    r.exportSlot = uint8_t(d[kDeclExportSlot]);
  }
  v.exportRowCount = n;
  WriteOutputRows(v.outputRows, &v.outputRowCount, t);
}

void WriteComputeExportRows(ScComputeRows& r, ChipInfo& t, CompileContext& c) {
  if (UsedExportDecls(t) > kSemanticMapRows) c.Fail(kIcNoTableEntry);
  // Same scheme as the vertex rows, but with a four-byte stride, so the driver's map must be laid
  // out to match the row type of the shader.
  RelabelExportDecls(t, &r.exportRows[0].kind, sizeof(ScExportRow4), c);
  uint32_t n = 0;
  for (uint32_t k = 0; k < t.exportDeclCount && k < kExportDeclCount; ++k) {
    const uint32_t* d = t.exportDecls[k];
    if (!d[kDeclInUse]) continue;
    r.exportRows[n++] = {uint8_t(d[kDeclKind]), uint8_t(d[kDeclReg]), uint8_t(d[kDeclSecondIndex]), 0};
  }
  r.exportRowCount = n;
}

// Rounds up, so 65 over 64 is 2, and gives 0 for a zero divisor instead of trapping. Callers that
// divide by the result have to test it first.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }

}  // namespace

// ---- Score ----

float AverageLevelWeight(const uint32_t* n) {
  // Level i counts with weight i + 1, so counts 2, 0, 0, 0, 2 give 12 / 4 = 3. The result lies
  // between 1 and 5, or is 0 when no level was counted.
  double sum = 0, weighted = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    sum += double(n[i]);
    weighted += double(i + 1) * double(n[i]);
  }
  return sum == 0 ? 0.0f : float(weighted / sum);
}

// Multiplies how far the average weight is above its threshold by how close the ALU to fetch ratio
// is to the target. With p = 4, 0.5, 0, 0, 0.25, 0.25, 4, 1, weight 3, 10 fetches, 40 ALU and
// latency 2, the first factor is (3 - 2) / (4 - 2) = 0.5 and the second is 1, so the score is 0.5.
float ExportScore(const float* p, float avgWeight, uint32_t fetchCount, uint32_t aluCount, uint32_t latency) {
  const float e = p[0], ratio = p[1], lowMargin = p[4], highMargin = p[5];
  const float aluPerFetch = p[6];
  // Written as a negated comparison so that a NaN, as from 0 / 0, also ends in a score of 0.
  if (!(avgWeight / e > ratio) || float(fetchCount) < p[2] || float(aluCount) < p[3]) return 0.0f;
  // A program without latency or fetches has no balance to score.
  if (latency == 0 || fetchCount == 0 || aluPerFetch == 0) return 0.0f;
  // Positive when the program has fewer ALU instructions per fetch than the target, negative when
  // it has more; each side has its own margin, and a distance at or beyond it scores 0.
  const float h = 1.0f - float(aluCount) / float(fetchCount) / aluPerFetch;
  const float o = h >= 0 ? lowMargin : highMargin;
  const float v = std::fabs(h);
  // The ALU count per unit of latency must exceed a limit that grows with the latency but stops at
  // 16.
  const float t = std::min(p[7] + 2.0f * float(latency), 16.0f);
  if (!(v < o && float(aluCount) / float(latency) > t)) return 0.0f;
  return (avgWeight - e * ratio) / (e - e * ratio) * (o - v) / o;
}

// ---- Declarations ----

void ChipInfoGen1::RecordExportDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t e,
                                    uint32_t f, uint32_t g, uint32_t mask, uint32_t index2, uint32_t sel2) {
  uint32_t d[kDeclWords] = {};
  d[kDeclKind] = kind;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = index2;
  d[kDeclComponentMask] = mask & 0xFu;
  d[kDeclInUse] = 1;
  d[kDeclWordF] = f;
  // Stored inverted: a zero flag argument sets the word, which later becomes bit 27 of the packed
  // pixel row.
  d[kDeclFlagZero] = flag == 0;
  d[kDeclWordG] = g;
  d[kDeclDefaultPattern] = DefaultPattern(sel2);
  d[kDeclWordE] = e;
  d[kDeclSemanticIndex] = Repeat4(index);
  d[kDeclComponentSelect] = SelectBytes(mask);
  RecordExportDecl(d);
}

void ChipInfoGen1::AddKind6Declaration(uint32_t slot, uint32_t reg, int32_t index, uint32_t writeMask) {
  uint32_t mask = 0;
  // Turns the byte form, where zero means written, into one bit per component: 0x01010000 becomes
  // 0x3.
  for (uint32_t i = 0; i < 4; ++i) mask |= Byte(writeMask, i) == 0 ? 1u << i : 0;
  uint32_t d[kDeclWords] = {};
  d[kDeclKind] = 6;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = uint32_t(index);
  d[kDeclComponentMask] = mask;
  d[kDeclInUse] = 1;
  d[kDeclExportSlot] = slot;
  d[kDeclSemanticIndex] = Repeat4(uint32_t(index));
  d[kDeclComponentSelect] = SelectBytes(mask);
  RecordExportDecl(d);
}

// Kind and usage byte as the 3.0 declaration gave them; the record's slot is the pinned register.
// A register with several definitions keeps one record.
void ChipInfoGen1::OnPixelInputPinned(IrInst* definition, int32_t physical) {
  ShaderGraph* g = context ? context->graph : nullptr;
  if (!g || !definition || physical < 0) return;
  const int32_t n = definition->OperandRegNumber(0);
  // A usage of 0xFF marks an input register without a declaration, for which there is nothing to
  // record.
  if (n < 0 || n >= 32 || g->pixelInputUsage[n] == 0xFF) return;
  // Duplicates are found by the physical register, which RecordExportDecl stores in all four bytes
  // of the semantic index; comparing the lowest is enough.
  for (uint32_t k = 0; k < exportDeclCount && k < kExportDeclCount; ++k)
    if (exportDecls[k][kDeclInUse] && Byte(exportDecls[k][kDeclSemanticIndex], 0) == uint32_t(physical)) return;
  RecordExportDecl(uint32_t(physical), g->pixelInputKind[n], g->pixelInputUsage[n], 1, 0, 0, 0, 0xF, uint32_t(n), 0);
  stats.maxInputReg = std::max(stats.maxInputReg, physical);
}

// Needs the register assignment to be done, since the record is keyed by the physical register.
// Both generations call it from RecordSystemInput for each input they are given; those of other
// shader types or usages fall through without a record.
void ChipInfoGen1::RecordPlainPixelInput(IrInst* input, ShaderGraph* g) {
  if (!g || g->shaderType != 1 || !input) return;
  // A 3.0 program's inputs all have their declarations, whose records the pinning wrote.
  for (uint8_t usage : g->pixelInputUsage)
    if (usage != 0xFF) return;
  // The first component written decides the usage for the whole input.
  uint32_t k = 0;
  while (k < 4 && !input->DestWritesComponent(k)) ++k;
  if (k == 4) return;
  // The fog, a texture coordinate, the first or the second colour: the kinds and numbers that the
  // exports of the vertex program carry.
  const uint32_t third = input->ChannelThirdByte(k), v = input->ChannelValue(k);
  if (third != 4 && third != 6 && third != 7 && third != 8) return;
  const int32_t physical = g->AssignedRegister(input);
  if (physical < 0) return;
  for (uint32_t e = 0; e < exportDeclCount && e < kExportDeclCount; ++e)
    if (exportDecls[e][kDeclInUse] && Byte(exportDecls[e][kDeclSemanticIndex], 0) == uint32_t(physical)) return;
  // Usages 7 and 8 share one number range, split into even and odd: value 1 becomes 2 for the
  // former and 3 for the latter. The other two usages keep their value.
  const uint32_t number = third == 7 ? 2 * v : third == 8 ? 2 * v + 1 : v;
  RecordExportDecl(uint32_t(physical), uint32_t(ShaderGraph::ConstTableWord(third)), number, 1, 0, 0, 0, 0xF, v, 0);
}

void ChipInfoGen1::DeclareOutput(uint32_t index, uint32_t kind, uint32_t reg, uint32_t mask, uint32_t index2,
                                 CompileContext& c) {
  const uint32_t type = ShaderTypeOf(c);
  if (type == 1) {
    RecordExportDecl(index, kind, reg, 0, 0, 0, 0, mask, index2, 0);
    return;
  }
  // Tested before the count goes up, so the index used on the next line is inside the table.
  if (outputDeclCount >= kOutputDeclCount) c.Fail(kIcNoTableEntry);
  uint32_t* d = outputDecls[outputDeclCount++];
  std::memset(d, 0, sizeof(outputDecls[0]));
  d[kDeclKind] = kind;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = index2;
  d[kDeclComponentMask] = mask & 0xFu;
  d[kDeclInUse] = 1;
  d[kDeclSemanticIndex] = Repeat4(index);
  d[kDeclComponentSelect] = kind == 4 ? 0 : SelectBytes(mask);
  // A vertex-type shader raises the highest output register just when one of the two mode tests
  // holds; other types that reach this point raise it unconditionally.
  const bool vertexType = type == 0 || type == 4 || type == 5;
  if (!vertexType || ExportModeIsOne(c) || StreamFlagsIsOne(c))
    stats.maxOutputReg = std::max(stats.maxOutputReg, int32_t(index));
}

void ChipInfoGen1::DeclareExport(uint32_t index, int32_t kindWord, uint32_t value, uint32_t, uint32_t flagBits,
                                 uint32_t mask, uint32_t exportWord, uint32_t channelSelector, ShaderGraph* g) {
  if (!g || !g->context) return;
  // Outside pixel shaders the flag bits and the channel selector are dropped. For pixel shaders
  // bits 0 to 3 are passed on as flag, e, f and g, so 0x5 sets flag and f.
  if (g->shaderType != 1) return DeclareOutput(index, uint32_t(kindWord), value, mask, exportWord, *g->context);
  RecordExportDecl(index, uint32_t(kindWord), value, flagBits & 1u, flagBits >> 1 & 1u, flagBits >> 2 & 1u,
                   flagBits >> 3 & 1u, mask, exportWord, channelSelector);
}

// Keeps the matrix symmetric by setting both directions; indices of 16 and above are ignored.
void ChipInfoGen1::MarkExportPair(uint32_t i, uint32_t j) {
  if (i >= 16 || j >= 16) return;
  exportPairs[i] |= 1u << j;
  exportPairs[j] |= 1u << i;
}

bool ChipInfoGen1::ExportsThroughMemory(const ScShaderState*, CompileContext& c) const {
  const uint32_t type = ShaderTypeOf(c);
  return (type == 0 && !ExportModeIsOne(c) && !ExportModeIsThree(c)) || (type == 5 && !StreamFlagsIsOne(c));
}

// ---- Shared values ----

uint8_t ChipInfoGen1::RegCountByte(CompileContext& c) const {
  return c.graph ? uint8_t(c.graph->HighestUsedPhysReg(0) + 1) : 0;
}

// Depth 9 with 4 per unit takes 3 units. A unit size of zero counts as 1, so the depth itself is
// returned, cut to a byte.
uint8_t ChipInfoGen1::StackUnits(uint32_t depth) const {
  return uint8_t(CeilDiv(depth, threadsPerGroupUnit ? threadsPerGroupUnit : 1));
}

// Reads memExportFallback, which CommonProgramInfo settles, so it has to be called after that
// step. Low part 0x12 with high part 0 gives 0x12 plus bit 22 for the nonzero low nibble and bit
// 23 for a value above 15, so 0xC00012. Bits 18, 19, 21 and 24 do not depend on memoryBits.
uint32_t ChipInfoGen1::MemExportWord(bool memoryBits) const {
  uint32_t w = 0;
  if (memoryBits) {
    w = (info.memExportLo & 0xFFu) | (info.memExportHi & 0xFFu) << 8;
    if ((info.memExportLo & 0xFu) || (info.memExportHi & 0xFu)) w |= 1u << 22;
    if (info.memExportLo > 15 || info.memExportHi > 15) w |= 1u << 23;
  }
  if (info.usesSpecialComponent) w |= 1u << 21;
  if (info.memExportFallback) w |= 1u << 24;
  if (info.usesComponent12) w |= 1u << 18;
  if (info.usesComponent13) w |= 1u << 19;
  return w;
}

// ---- Usage marks ----

namespace {

// The usage fields of the current shader type's record; none when the caller's record has no room
// for them (the record is the caller's: nothing is written past the size it gives).
ScUsageFields* UsageFields(const CompileContext& c) {
  ScCompileOutput* out = c.OutputForShaderType();
  if (!out || out->recordSize < offsetof(ScProgramInfoPrefix, usage) + sizeof(ScUsageFields)) return nullptr;
  return &reinterpret_cast<ScProgramInfoPrefix*>(out)->usage;
}

void SetBit(uint32_t* set, uint32_t bits, uint32_t n) {
  // A number outside the set is dropped, which keeps the write within the array the caller named.
  if (n < bits) set[n / 32] |= 1u << (n % 32);
}

}  // namespace

void ChipInfoGen1::MarkTempUsed(uint32_t n) {
  if (ScUsageFields* u = context ? UsageFields(*context) : nullptr) SetBit(u->tempUsage, 128, n);
}

void ChipInfoGen1::MarkShaderUsageMask(uint32_t n, CompileContext& c) {
  if (ScUsageFields* u = UsageFields(c)) SetBit(&u->usageMaskB, 32, n);
}

void ChipInfoGen1::MarkFuncUsageBitIndexed(uint32_t index, uint32_t n, CompileContext& c) {
  if (ScUsageFields* u = UsageFields(c); u && index < 32) SetBit(u->indexedUsage[index], 128, n);
}

void ChipInfoGen1::CountFuncUsage(uint32_t k, CompileContext& c) {
  // A counter stays at its largest value rather than wrap to a small count.
  if (ScUsageFields* u = UsageFields(c); u && k < 128 && u->usageCounters[k] != 0xFFFF) ++u->usageCounters[k];
}

void ChipInfoGen1::MarkFuncUsageBitIndexed2(uint32_t index, uint32_t n, CompileContext& c) {
  if (ScUsageFields* u = UsageFields(c); u && index < 4) SetBit(u->componentUsage[index], 128, n);
}

void ChipInfoGen1::MarkShaderUsageBit(uint32_t n, CompileContext& c) {
  if (ScUsageFields* u = UsageFields(c)) SetBit(u->shaderUsage, 128, n);
}

// ---- Common step ----

void ChipInfoGen1::CommonProgramInfo(ScCompileOutput* out, uint32_t size, CompileContext& c) {
  // The record is the caller's: nothing is written past the room it says it has.
  if (!out || out->recordSize < size) c.Fail(kIcNoTableEntry);
  const ShaderGraph& g = GraphOf(c);
  const GraphProgramWords& w = g.programWords;
  const uint32_t type = ShaderTypeOf(c);
  // Reset here because WritePixelExportRows just sets the flags and counts up; values of an
  // earlier run would otherwise leak into this record.
  info.pixelFlagA = info.pixelFlagB = info.pixelFlagC = 0;
  info.pixelExportCounter = 0;
  const uint32_t programSize = std::max({info.cfEnd, info.aluEnd, info.fetchEnd});
  // Has to come before the record writers, which put the result into the memory export word.
  if (info.usesSpecialComponent && !KindIsBaseFirstGen())
    info.memExportFallback = !c.OptionOn(157) || (info.memExportLo == 0 && info.memExportHi == 0);
  const float avgWeight = AverageLevelWeight(w.levelCounts);
  float params[8];
  ScoreParams(params);
  const float score = ExportScore(params, avgWeight, info.fetchCount, info.aluCount, w.latencyCount);
  if (type == 1) {
    const bool special = w.pixelInputs[0] || w.pixelInputs[1] || w.pixelInputs[2];
    // Three inputs with one of the special words set give 2 * 3 + 2 + 1 = 9; the writers keep the
    // low five bits.
    info.pixelStateWord = 2 * w.inputCount + 2 + (special ? 1 : 0);
    // Unlinked instructions are taken out so that the writers, which test these entries for null
    // alone, do not report an export that is gone.
    for (IrInst*& e : exportTable)
      if (e && !e->TestFlag(kInstLinked)) e = nullptr;
  }
  // Until now the field held the room the caller offers; from here it holds the size of the
  // record. A later call on the same record is checked against this smaller or equal value.
  out->recordSize = size;
  auto* p = reinterpret_cast<ScProgramInfoPrefix*>(out);
  p->programSize = programSize;
  p->emitterWordF = info.emitterWordF;
  // The three section ends are stored in units of eight, while programSize above stays undivided.
  p->cfSize = info.cfEnd / 8;
  p->aluSize = info.aluEnd / 8;
  p->fetchSize = info.fetchEnd / 8;
  p->avgWeight = avgWeight;
  p->latencyCount = w.latencyCount;
  p->score = score;
}

// ---- First generation ----

namespace {

// Type 5 has its own mode word and ignores the flag bits. For the other types the flags refine
// mode 0, and the bit tested last wins: flag word 6 has both bits set and gives 2.
uint32_t ExportModeCode(const ChipInfoGen1& t, const ScShaderState& s, uint32_t type) {
  const uint32_t mode = type == 5 ? s.exportModeB : s.exportMode;
  uint32_t code = mode == 0 ? 0 : mode == 2 ? 1 : 3;
  if (type != 5 && s.exportMode == 0) {
    if (s.exportFlagWord & 2u) code = 1;
    if (s.exportFlagWord & 4u) code = 2;
  }
  (void)t;
  return code;
}

uint32_t InterpMode(const ScShaderState& s) { return s.interpSelect == 2 ? 2 : 1; }

void CopyStreamOutTable(ScStreamOutSlot* slots, uint32_t* tail, const ScShaderState& s, CompileContext& c) {
  // The driver's count is outside input: more declarations than the record's slots would be lost.
  if (s.soDecls && s.soDeclCount > kScStreamOutSlots) c.Fail(kIcNoTableEntry);
  const uint32_t n = s.soDecls ? s.soDeclCount : 0;
  // Slots past the driver's declarations are cleared too, so the table holds nothing from an
  // earlier use of the record.
  for (uint32_t i = 0; i < kScStreamOutSlots; ++i) {
    slots[i] = {};
    if (i < n) {
      slots[i].words[0] = s.soDecls[i].reg;
      for (uint32_t k = 0; k < 3; ++k) slots[i].words[k + 1] = s.soDecls[i].value[k];
    }
  }
  // The tail is written as five consecutive words starting at the count field, so the record must
  // keep those fields adjacent and in this order. The count is the driver's raw value, even when
  // there is no declaration table and no slot was filled.
  tail[0] = s.soDeclCount;
  tail[1] = s.soTableWord;
  tail[2] = s.soExtraA;
  tail[3] = s.soExtraB;
  tail[4] = s.soExtraC;
}

// Replaces the low six bits for modes 0 to 2; any other mode leaves the word as it was.
uint32_t InterpBits(uint32_t old, uint32_t modeWord) {
  switch (modeWord) {
    case 0: return old & ~0x3Fu;
    case 1: return (old & ~0x3Fu) | 1u;
    case 2: return (old & ~0x3Fu) | 2u;
    default: return old;
  }
}

// Pixel export rows; sets the pixel flags and the export counter on the way.
void WritePixelExportRows(ScPixelRows& r, ChipInfoGen1& t, CompileContext& c) {
  if (UsedExportDecls(t) > 48) c.Fail(kIcNoTableEntry);
  uint32_t n = 0;
  for (uint32_t k = 0; k < t.exportDeclCount && k < kExportDeclCount; ++k) {
    const uint32_t* d = t.exportDecls[k];
    if (!d[kDeclInUse]) continue;
    const uint32_t kind = d[kDeclKind];
    const bool kind23 = kind == 2 || kind == 3;
    // A record with word F set does not take part in flags B and C, unless its kind is 2 or 3.
    const bool fOther = d[kDeclWordF] && !kind23;
    // Kind, register and semantic index fill the three low bytes, the pattern bits 24 and 25. Kind
    // 5, register 2, index 3 with no flags packs to 0x00030205; with the zero-flag word set it
    // becomes 0x08030205.
    uint32_t w = (kind & 0xFFu) | (d[kDeclReg] & 0xFFu) << 8 | (d[kDeclSemanticIndex] & 0xFFu) << 16 |
                 (d[kDeclDefaultPattern] & 3u) << 24;
    if ((d[kDeclWordF] & 1u) || kind23) w |= 1u << 26;
    if (d[kDeclFlagZero]) w |= 1u << 27;
    if (d[kDeclWordE] & 1u) w |= 1u << 28;
    if (d[kDeclWordG] & 1u) w |= 1u << 29;
    ScPixelExportRow20& row = r.exportRows[n++];
    row.packed = w;
    for (uint32_t i = 0; i < 4; ++i) row.select[i] = Byte(d[kDeclComponentSelect], i);
    if (d[kDeclWordE] && !fOther) t.info.pixelFlagB = 1;
    if (!d[kDeclWordE] && !fOther) t.info.pixelFlagC = 1;
    if (d[kDeclWordG]) t.info.pixelFlagA = 1;
    if (w & (1u << 27)) ++t.info.pixelExportCounter;
  }
  r.exportRowCount = n;
  // This input is accounted for apart from the rows, so its interpolation choice is added to the
  // flags and the counter by hand.
  if (t.info.usage19Input) {
    const uint32_t sel = ChipInfo::StateRecord(c).interpSelect;
    if (sel < 2) t.info.pixelFlagC = 1; else t.info.pixelFlagB = 1;
    if (sel == 1 || sel == 3) ++t.info.pixelExportCounter;
  }
}

void WritePixelCommonRows(ScPixelRows& r, ChipInfoGen1& t, CompileContext& c) {
  const GraphProgramWords& w = GraphOf(c).programWords;
  // Must run before the flag word is formed below, because it decides pixelFlagA.
  WritePixelExportRows(r, t, c);
  r.paramCount = w.paramWord + 1;
  // Copies the first 32 temporaries from the marks that MarkTempUsed left in this same record, so
  // marking has to be finished by now.
  r.tempUsageWord = r.prefix.usage.tempUsage[0];
  r.exportSlotMask = t.exportSlotMask;
  r.pixelFlagWord = t.info.usage18Input || t.info.posQualified || t.info.pixelFlagA;
  r.graphWord = w.countWord;
  r.regCount = t.RegCountByte(c);
  r.stackUnits = t.StackUnits(t.stats.stackSize);
}

// Bit 0 says that there is stream output. Stream 2 gives 0x21, and -1 gives 0x41.
uint32_t StreamOutWord(bool streamOut, int32_t activeStream) {
  if (!streamOut) return 0;
  uint32_t w = 1;
  w |= activeStream == -1 ? 1u << 6 : (uint32_t(activeStream) & 7u) << 4;
  return w;
}

}  // namespace

void ChipInfoGen1::WriteProgramInfo(ScCompileOutput* out, uint32_t, CompileContext& c) {
  const uint32_t type = ShaderTypeOf(c);
  if (type > 5) c.Fail(kIcNoTableEntry);
  // Comes first because it checks that the record is large enough for the casts below and prepares
  // the info fields they read.
  CommonProgramInfo(out, kGen1Sizes[type], c);
  const ScShaderState& s = StateRecord(c);
  const GraphProgramWords& w = GraphOf(c).programWords;
  const bool memory = ExportsThroughMemory(&s, c);
  if (type == 0 || type == 4 || type == 5) {
    auto* v = reinterpret_cast<ScVertexInfo1*>(out);
    v->rows.exportRegBytes = uint32_t(HighestExportRegister()) * 16;
    v->rows.emitterWordA = info.emitterWordA;
    v->rows.interpMode = InterpMode(s);
    WriteVertexExportRows(v->rows, *this, c);
    v->exportModeCode = ExportModeCode(*this, s, type);
    v->typedInputUsedB = typedInputUsedX;
    // The two flag fields are written for mode 0 alone; in other modes they keep what the record
    // already held.
    if (s.exportMode == 0) v->exportFlagB = (s.exportFlagWord >> 3) & 1u;
    v->regCount = RegCountByte(c);
    v->stackUnits = StackUnits(stats.stackSize);
    v->memExportWord = MemExportWord(memory);
    if (s.exportMode == 0) v->exportFlags = s.exportFlagWord;
    v->streamOut = HasStreamOutput(c);
    CopyStreamOutTable(v->soTable, &v->soDeclCount, s, c);
    std::memcpy(v->exportPairs, exportPairs, sizeof(exportPairs));
  } else if (type == 1) {
    auto* p = reinterpret_cast<ScPixelInfo1*>(out);
    WritePixelCommonRows(p->rows, *this, c);
    p->pixelStateWordA = (p->pixelStateWordA & ~0x1Fu) | (info.pixelStateWord & 0x1Fu);
    // This word is built from nothing, unlike word A, whose upper bits are preserved.
    uint32_t b = uint32_t(stats.maxInputReg + 1) & 0x3Fu;
    if (info.pixelFlagA) b |= 1u << 31;
    if (info.pixelFlagB) b |= 1u << 29;
    if (info.pixelFlagC) b |= 1u << 28;
    // With three rows, a counter of 1 sets bit 27, a counter of 3 sets neither bit, and a counter
    // of 0 sets bit 26.
    if (info.pixelExportCounter) b |= uint32_t(info.pixelExportCounter < p->rows.exportRowCount) << 27;
    else b |= 1u << 26;
    if (info.posInput) {
      b |= 1u << 8 | uint32_t(info.posNotFlat & 1u) << 9 | (uint32_t(info.posInputReg) & 0x1Fu) << 10;
      if (info.posQualified) b |= 1u << 30;
    }
    // The interpolation choice picks one of bits 15 to 18, so choice 2 sets bit 17; the register
    // follows from bit 19.
    if (info.usage19Input) b |= (1u << (15 + (s.interpSelect & 3u))) | (uint32_t(info.usage19Reg) & 0x7Fu) << 19;
    p->pixelStateWordB = b;
    uint32_t cw = 0;
    if (info.usage9Input)
      cw |= 1u << 8 | (uint32_t(info.usage9Component) & 3u) << 9 | (uint32_t(info.usage9Reg) & 0x1Fu) << 12;
    if (info.usage21Input) cw |= 1u | (uint32_t(info.usage21Reg) & 0x7Fu) << 1;
    if (s.flagA) {
      uint32_t reg = stats.usage4Reg;
      // Without an assigned register the next free one is taken by raising the register count,
      // which is why this has to follow WritePixelCommonRows, where the count is set.
      if (stats.usage4Reg == -1) reg = p->rows.regCount++;
      cw |= (reg & 0x7Fu) << 17;
    }
    if (info.usage18Input) cw |= 1u << 24 | (uint32_t(info.usage18Reg) & 0x1Fu) << 25;
    p->pixelStateWordC = cw;
    if (info.posInput) p->pixelStateWordD = info.posZWritten;
    uint32_t nibbles = 0, bits = 0;
    // These kinds report a gapless range up to the highest render target: 2 gives nibbles 0xFFF
    // and bits 0x7. The branch below goes by the exports present, so targets 0 and 2 alone give
    // 0xF0F and 0x5.
    if (targetKind == 5 || targetKind == 6 || targetKind == 7 || targetKind == 9) {
      for (int32_t k = 0; k <= w.highestRenderTarget && k < 8; ++k) {
        nibbles |= 0xFu << (4 * k);
        bits |= 1u << k;
      }
    } else if (NotBaseFirstGenKind()) {
      for (uint32_t k = 0; k < 8; ++k)
        if (exportTable[k]) {
          nibbles |= 0xFu << (4 * k);
          bits |= 1u << k;
        }
    }
    p->exportNibbles = nibbles;
    p->exportBits = bits;
    uint32_t e = p->pixelStateWordE;
    e = (e & ~1u) | (w.pixelFlagWords[0] != 0);
    e = (e & ~2u) | uint32_t(w.pixelFlagWords[2] != 0) << 1;
    e = (e & ~0x1100u) | (w.pixelFlagWords[1] ? 0x1100u : 0);
    e = (e & ~0x40u) | (info.emitterFlagA & 1u) << 6;
    e = (e & ~0x20u) | 0x10u;
    p->pixelStateWordE = e;
    std::memcpy(p->exportPairs, exportPairs, sizeof(exportPairs));
  } else if (type == 2) {
    auto* gs = reinterpret_cast<ScGeometryInfo1*>(out);
    ScGeometryRows& r = gs->rows;
    r.exportRegBytes = uint32_t(HighestExportRegister()) * 4;
    r.firstTableWord = w.strideTable0;
    r.emitterWordA = info.emitterWordA;
    r.interpMode = InterpMode(s);
    WriteOutputRows(r.outputRows, &r.outputRowCount, *this);
    r.programSizeB = std::max({info.cfEndB, info.aluEndB, info.fetchEndB});
    r.cfSizeB = info.cfEndB / 8;
    r.aluSizeB = info.aluEndB / 8;
    r.fetchSizeB = info.fetchEndB / 8;
    r.typedInputUsed = typedInputUsed;
    gs->regCount = RegCountByte(c);
    gs->stackUnits = StackUnits(stats.stackSize);
    gs->interpBits = InterpBits(gs->interpBits, w.modeWord);
    gs->typeTwoWord = info.typeTwoWord;
    gs->memExportWord = MemExportWord(memory);
    gs->streamOut = HasStreamOutput(c);
    CopyStreamOutTable(gs->soTable, &gs->soDeclCount, s, c);
    // State word C is split around bit 24: 0x2A5 puts 0xA5 at bit 16 and 2 at bit 24, adding
    // 0x02A50000 to word A.
    const uint32_t cw = info.stateWordC;
    gs->stateWord = info.stateWordA | (cw & 0xFFu) << 16 | ((cw >> 8) & 7u) << 24;
    gs->maskWord = stats.maskWord;
    std::memcpy(gs->exportPairs, exportPairs, sizeof(exportPairs));
  } else {
    auto* cs = reinterpret_cast<ScComputeInfo1*>(out);
    WriteComputeExportRows(cs->rows, *this, c);
    cs->rows.regCount = RegCountByte(c);
    cs->rows.stackUnits = StackUnits(stats.stackSize);
    std::memcpy(cs->exportPairs, exportPairs, sizeof(exportPairs));
    cs->groupX = w.groupWords[0];
    cs->groupXRing = w.groupWords[0];
    const uint32_t waves = CeilDiv(GraphOf(c).threadsPerGroup, WavefrontSize(&s, c));
    // The ring is shared out over the wavefronts of a group: 100 threads at 64 per wavefront make
    // 2 waves, so a ring size of 32 adds 16. The test of waves prevents a division by zero.
    if ((w.ringFlags[0] || w.ringFlags[1]) && waves) cs->groupXRing += w.ringSize / waves;
    // Ring kinds 2 and 1 fix the mode; for other kinds option 152 decides.
    cs->ringMode = w.ringKind == 2 ? 1 : w.ringKind == 1 ? 0 : c.OptionOn(152) ? 1 : 0;
    cs->threadCount = GraphOf(c).threadsPerGroup;
    cs->dimensionWord = w.dimensionWord;
    cs->ringSize = w.ringSize;
    cs->ringFlag = w.groupFlags[0] || w.groupFlags[1];
    cs->layoutFlag = w.layoutWord == 0x10000;
  }
}

// ---- Second and third generation ----

uint32_t ChipInfoGen2::FpModeWord(CompileContext& c) const {
  return (c.OptionOn(168) ? 48u : 0u) | (c.OptionOn(169) ? 0xC0u : 0u);
}

void ChipInfoGen2::WriteResourceSlotWords(uint32_t* slots, uint32_t* copied, CompileContext& c) const {
  const GraphProgramWords& w = GraphOf(c).programWords;
  // Limited to the words the record has, however many slots the target names.
  const uint32_t n = std::min(resourceSlotCount, kScResourceSlotWords);
  // With this option the slot words stay untouched and three words are copied instead, provided
  // there is at least one slot.
  if (c.OptionOn(165)) {
    if (n > 0)
      for (uint32_t k = 0; k < 3; ++k) copied[k] = w.secondSlotWords[k];
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const ProgramResourceWords& r = w.resources[i];
    if (!r.usesMemoryPath) {
      // Clears the slot byte and leaves the higher bits as they were.
      slots[i] &= ~0xFFu;
      continue;
    }
    // Rebuilds the low 13 bits and keeps the rest. Slot word 5, kind 3 and format 2 give 0x5 +
    // 0x100 + 0x400 = 0x505.
    uint32_t v = slots[i] & ~0x1FFFu;
    v |= r.slotWord & 0xFFu;
    if (r.kind == 3) v |= 1u << 8;
    v |= (r.format & 0xFu) << 9;
    slots[i] = v;
  }
}

void ChipInfoGen2::WriteProgramInfo(ScCompileOutput* out, uint32_t, CompileContext& c) {
  const uint32_t type = ShaderTypeOf(c);
  if (type > 5) c.Fail(kIcNoTableEntry);
  CommonProgramInfo(out, kGen2Sizes[type], c);
  const ScShaderState& s = StateRecord(c);
  const GraphProgramWords& w = GraphOf(c).programWords;
  const uint32_t fp = FpModeWord(c);
  if (type == 0 || type == 4 || type == 5) {
    auto* v = reinterpret_cast<ScVertexInfo2*>(out);
    v->rows.exportRegBytes = uint32_t(HighestExportRegister()) * 16;
    v->rows.emitterWordA = info.emitterWordA;
    v->rows.interpMode = InterpMode(s);
    WriteVertexExportRows(v->rows, *this, c);
    v->exportModeCode = ExportModeCode(*this, s, type);
    v->typedInputUsedB = typedInputUsedX;
    v->regCount = RegCountByte(c);
    v->stackUnits = StackUnits(stats.stackSize);
    v->fpModeWord = fp;
    v->memExportWord = MemExportWord(ExportsThroughMemory(&s, c));
    v->streamOutWord = StreamOutWord(HasStreamOutput(c), stats.activeStream);
    if (type == 0) v->positionBytes = uint32_t(w.outputRegHigh + 1) * 16;
    if (type == 4) {
      for (uint32_t k = 0; k < 5; ++k) v->hsWords[k] = w.hsWords[k];
      // Overwrites the value the loop just copied with one scaled by 16, so it has to stay after
      // the loop.
      v->hsWords[3] = w.hsWords[3] * 16;
      static constexpr uint32_t kTable[4] = {8, 16, 24, 0};
      v->hsTableValue = kTable[w.hsWords[5] & 3u];
      v->hsSmall = w.hsWords[4] < 4;
      // The second group starts at word 5, the word whose low two bits also picked the table value
      // above.
      for (uint32_t k = 0; k < 4; ++k) v->hsWordsB[k] = w.hsWords[5 + k];
    }
  } else if (type == 1) {
    auto* p = reinterpret_cast<ScPixelInfo2*>(out);
    WritePixelCommonRows(p->rows, *this, c);
    p->fpModeWord = fp;
    p->pixelStateWordA = (p->pixelStateWordA & ~0x1Fu) | (info.pixelStateWord & 0x1Fu);
    p->pixelStateWordF = (p->pixelStateWordF & ~0x1FFFu) | ((w.pixelSizeWord / 16) & 0x1FFFu);
    // This generation updates the words already in the record, so fields that may shrink or switch
    // off are cleared before the new bits go in.
    uint32_t b = p->pixelStateWordB & ~(0x3Fu | 3u << 28);
    b |= uint32_t(stats.maxInputReg + 1) & 0x3Fu;
    if (info.pixelFlagB) b |= 1u << 29;
    if (info.pixelFlagC) b |= 1u << 28;
    // The first write into a record sets bit 28 whatever pixelFlagC says, and pixelOnce remembers
    // that. As the bit is cleared above, later writes set it by the flag alone.
    if (p->pixelOnce == 0) {
      p->pixelOnce = 1;
      b |= 1u << 28;
    }
    if (info.posInput) {
      b |= 1u << 8 | uint32_t(info.posNotFlat & 1u) << 9 | (uint32_t(info.posInputReg) & 0x1Fu) << 10;
      b = (b & ~(1u << 30)) | uint32_t(info.posQualified != 0) << 30;
      p->pixelStateWordD = (p->pixelStateWordD & ~1u) | info.posZWritten;
    }
    if (info.usage19Input) b = (b & ~(7u << 16)) | 1u << 15;
    uint32_t cw = p->pixelStateWordC;
    if (info.usage9Input) cw |= 1u << 8 | (uint32_t(info.usage9Reg) & 0x1Fu) << 12;
    if (s.flagA) {
      uint32_t reg = uint32_t(stats.usage4Reg);
      // The free register comes from the input count in the low six bits, not from regCount as in
      // the first generation. With a highest input register of 3 the count is 4, so register 4 is
      // taken and the count becomes 5.
      if (stats.usage4Reg == -1) {
        reg = b & 0x3Fu;
        b = (b & ~0x3Fu) | ((reg + 1) & 0x3Fu);
      }
      cw = (cw & ~(0x7Fu << 17)) | (reg & 0x7Fu) << 17;
    }
    if (info.usage18Input) cw |= 1u << 24 | (uint32_t(info.usage18Reg) & 0x1Fu) << 25;
    p->pixelStateWordB = b;
    p->pixelStateWordC = cw;
    const uint32_t fA = w.pixelFlagWords[0], fB = w.pixelFlagWords[1], fC = w.pixelFlagWords[2];
    uint32_t e = p->pixelStateWordE;
    // Sets or clears one bit and leaves the others, so bits not named below keep their value from
    // the record.
    auto put = [&](uint32_t bit, bool on) { e = (e & ~(1u << bit)) | uint32_t(on) << bit; };
    put(0, fA != 0);
    put(1, fC != 0);
    put(8, fB != 0);
    put(12, fB != 0);
    put(6, info.emitterFlagA & 1u);
    put(15, shaderFlagB != 0);
    put(9, true);
    // Bits 4 and 10 exclude each other and bit 5 is clear either way; the fetch side effects
    // matter just when shaderFlagB is zero.
    if (shaderFlagB || !w.hasFetchSideEffects) {
      put(5, false);
      put(10, false);
      put(4, true);
    } else {
      put(4, false);
      put(5, false);
      put(10, true);
    }
    // Stream modes other than 1 and 2 leave bits 16 and 17 as the record had them, provided flag A
    // is set.
    if (fA == 0) {
      put(16, false);
      put(17, false);
    } else if (streamMode == 1) {
      put(16, true);
      put(17, false);
    } else if (streamMode == 2) {
      put(17, true);
      put(16, false);
    }
    // Bit 14 is the inverse of flag B, and bit 13 needs flag B without flag A.
    if (fB == 0) {
      put(13, false);
      put(14, true);
    } else {
      put(13, fA == 0);
      put(14, false);
    }
    p->pixelStateWordE = e;
    uint32_t nibbles = 0;
    for (uint32_t k = 0; k < 8; ++k)
      if (exportTable[k]) nibbles |= 0xFu << (4 * k);
    p->exportNibbles = nibbles;
    WriteResourceSlotWords(p->resourceSlotWords, p->copiedSlotWords, c);
    p->threadWordA = w.threadWords[0];
    p->threadWordB = w.threadWords[1];
  } else if (type == 2) {
    auto* gs = reinterpret_cast<ScGeometryInfo2*>(out);
    ScGeometryRows& r = gs->rows;
    r.exportRegBytes = uint32_t(HighestExportRegister()) * 4;
    r.firstTableWord = w.strideTable0;
    r.emitterWordA = info.emitterWordA;
    r.interpMode = InterpMode(s);
    WriteOutputRows(r.outputRows, &r.outputRowCount, *this);
    r.programSizeB = std::max({info.cfEndB, info.aluEndB, info.fetchEndB});
    r.cfSizeB = info.cfEndB / 8;
    r.aluSizeB = info.aluEndB / 8;
    r.fetchSizeB = info.fetchEndB / 8;
    r.typedInputUsed = typedInputUsed;
    gs->regCount = RegCountByte(c);
    gs->stackUnits = StackUnits(stats.stackSize);
    gs->fpModeWord = fp;
    gs->typeTwoByte = uint8_t(info.typeTwoWord);
    // Written just for a nonzero second depth, so otherwise the field keeps its earlier value.
    if (info.stackDepthB) gs->stackUnitsB = StackUnits(info.stackDepthB);
    gs->fpModeWordB = fp;
    // Passes true outright where the first generation asks ExportsThroughMemory.
    gs->memExportWord = MemExportWord(true);
    gs->interpBits = InterpBits(gs->interpBits, w.modeWord);
    // Bit 0 marks the count as present and the count starts at bit 2, so 4 vertices give 0x11.
    if (w.maxVertexCount > 0) gs->vertexCountWord = 1u | (uint32_t(w.maxVertexCount) & 0x7Fu) << 2;
    uint32_t mask = 0;
    uint32_t regBytes[4] = {r.exportRegBytes, 0, 0, 0};
    if (HasStreamOutput(c)) {
      // Without this graph flag the output goes to stream 0 alone, whose size is preset from the
      // export registers. With it, streams 0 and 2 in use give mask bits 0x5 and sizes of their
      // own.
      if (!(GraphOf(c).flags[0] & 0x10000000u)) {
        mask |= 1u;
      } else {
        for (uint32_t i = 0; i < StreamCount() && i < 4; ++i)
          if (StreamUsed(i)) {
            mask |= 1u << i;
            regBytes[i] = uint32_t(StreamRegister(i, c)) * 4;
          }
      }
      mask |= stats.activeStream == -1 ? 1u << 6 : (uint32_t(stats.activeStream) & 7u) << 4;
    }
    gs->streamMaskWord = mask;
    std::memcpy(gs->streamRegBytes, regBytes, sizeof(regBytes));
  } else {
    auto* cs = reinterpret_cast<ScComputeInfo2*>(out);
    WriteComputeExportRows(cs->rows, *this, c);
    cs->rows.regCount = RegCountByte(c);
    cs->rows.stackUnits = StackUnits(stats.stackSize);
    cs->fpModeWord = fp;
    const uint32_t waves = CeilDiv(GraphOf(c).threadsPerGroup, WavefrontSize(&s, c));
    // The size in units of four takes the low 14 bits, the wave count the eight bits above them.
    cs->threadWord = ((w.pixelSizeWord / 4) & 0x3FFFu) | (waves & 0xFFu) << 14;
    WriteResourceSlotWords(cs->resourceSlotWords, cs->copiedSlotWords, c);
    cs->groupX = cs->groupXAgain = w.groupWords[0];
    for (uint32_t k = 0; k < 5; ++k) cs->groupWords[k] = w.groupWords[1 + k];
    cs->layoutFlag = w.layoutWord == 0x10000;
    cs->threadWordA = w.threadWords[0];
    cs->threadWordB = w.threadWords[1];
  }
}

// ---- system-value inputs ----

namespace {

struct SystemInput {
  int32_t reg;
  uint32_t qualifier;
};

SystemInput SystemInputOf(const IrInst* input, const ShaderGraph* graph) {
  // Without a graph the number written in the operand stands in for the assigned register.
  return {graph ? graph->AssignedRegister(input) : input->ops[0].number, input->QualifierBits()};
}

}  // namespace

// Fills the info and stats fields that WriteProgramInfo later packs, so it has to run for the
// inputs before that. Components are visited in order and a later one overwrites an earlier one,
// so usage9Component ends as the last matching component.
void ChipInfoGen1::RecordSystemInput(IrInst* input, ShaderGraph* graph) {
  if (!input) return;
  RecordPlainPixelInput(input, graph);
  const SystemInput in = SystemInputOf(input, graph);
  auto raise = [&] { stats.maxInputReg = std::max(stats.maxInputReg, in.reg); };
  for (uint32_t k = 0; k < 4; ++k) {
    if (!input->DestWritesComponent(k)) continue;
    switch (input->ChannelThirdByte(k)) {
      case 0:
      case 10:
        info.posInput = 1;
        info.posInputReg = in.reg;
        // A qualified position leaves posNotFlat unchanged; the two are decided by different
        // qualifier bits.
        if (in.qualifier & 2u) info.posQualified = 1;
        else info.posNotFlat = !(in.qualifier & 1u);
        info.posZWritten = input->DestWritesComponent(2);
        raise();
        break;
      // Usages 4, 19, 20 and 21 do not raise the highest input register here, so they do not
      // enlarge the input count in state word B.
      case 4: stats.usage4Reg = in.reg; break;
      case 9:
      case 17:
        info.usage9Input = 1;
        info.usage9Reg = in.reg;
        info.usage9Component = int32_t(k);
        raise();
        break;
      case 18:
        info.usage18Input = 1;
        info.usage18Reg = in.reg;
        raise();
        break;
      case 19:
      case 20:
        info.usage19Input = 1;
        info.usage19Reg = in.reg;
        break;
      case 21:
        info.usage21Input = 1;
        info.usage21Reg = in.reg;
        break;
      default: raise(); break;
    }
  }
}

// Differs from the first generation in which usages raise the highest input register: usage 4
// does, while the position and usages 9, 17 and 18 do not.
void ChipInfoGen2::RecordSystemInput(IrInst* input, ShaderGraph* graph) {
  if (!input) return;
  RecordPlainPixelInput(input, graph);
  const SystemInput in = SystemInputOf(input, graph);
  auto raise = [&] { stats.maxInputReg = std::max(stats.maxInputReg, in.reg); };
  for (uint32_t k = 0; k < 4; ++k) {
    if (!input->DestWritesComponent(k)) continue;
    switch (input->ChannelThirdByte(k)) {
      case 0:
      case 10:
        info.posInput = 1;
        info.posInputReg = in.reg;
        if (in.qualifier & 2u) info.posQualified = 1;
        else info.posNotFlat = !(in.qualifier & 1u);
        info.posZWritten = input->DestWritesComponent(2);
        break;
      case 4:
        stats.usage4Reg = in.reg;
        raise();
        break;
      // Five usages share one set of fields, and if several occur the last one recorded supplies
      // the register. No component is stored, as this generation's writer packs just the register.
      case 5:
      case 9:
      case 17:
      case 20:
      case 21:
        info.usage9Input = 1;
        info.usage9Reg = in.reg;
        break;
      case 18:
        info.usage18Input = 1;
        info.usage18Reg = in.reg;
        break;
      case 19:
        info.usage19Input = 1;
        info.usage19Reg = in.reg;
        break;
      default: raise(); break;
    }
  }
}
