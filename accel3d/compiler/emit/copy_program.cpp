// The geometry copy program: each output vertex is read back from the ring into registers from 1
// upward and exported to position, parameter and stream-out slots, laid out as the second image.
#include <algorithm>
#include <cstring>

#include "chip_gen.h"
#include "compile_context.h"
#include "hw_assembler.h"
#include "inst_word_codec.h"
#include "program_info.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kGraphFlagStreams = 1u << 28;
constexpr uint32_t kMaxRecords = kOutputDeclCount;
static_assert(HwAssembler::kCopyRecordWords == kDeclWords);

bool PositionLike(uint32_t kind) { return kind == 0 || kind == 1 || kind == 7 || kind == 8 || kind == 17 || kind == 18; }
bool ClipKind(uint32_t kind) { return kind == 7 || kind == 8; }
// These kinds are gathered and exported together by EmitCopyPositionExports, whereas kind 0 and
// the clip kinds get an export of their own.
bool CombinedPosition(uint32_t kind) { return kind == 1 || kind == 17 || kind == 18; }

// Records with the same ring slot share one fetched register.
uint32_t Slot(const uint32_t* r) { return r[kDeclSecondIndex]; }

// Ring slots per fetch clause, from the driver's parameter word.
uint32_t FetchGroupLimit(const CompileContext& c) {
  const uint32_t h = ChipInfo::StateRecord(c).hwParamC;
  // A parameter of 5 gives 4 slots, and values outside 1 to 9 give 8. A parameter of 1 would give
  // 0, which the caller's counter never equals, so it is raised to 1.
  const uint32_t g = (h >= 1 && h <= 9) ? h - 1 : 8;
  return g ? g : 1;
}

}  // namespace

// Rebuilds the output declarations while emitting: the main program's records are saved and
// cleared, then each stream is emitted, and the active one declares its outputs anew.
void HwAssembler::BuildCopyProgram() {
  // The streams exist when the graph was a geometry shader at Begin; make them otherwise.
  BumpArena* a = context->PassArena();
  if (!copyCfWords.arena) copyCfWords.Init(a, 16, 8);
  if (!copyAluWords.arena) copyAluWords.Init(a, 16, 8);
  if (!copyFetchWords.arena) copyFetchWords.Init(a, 16, 16);
  cfMarkA = cfMarkB = cfMarkC = -1;
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  // The copy program declares its own parameters: the main program's records are its input.
  uint32_t local[kMaxRecords][kDeclWords];
  const uint32_t n = std::min(target->outputDeclCount, kMaxRecords);
  // The snapshot must precede the clearing, since the active stream reads its records from it.
  std::memcpy(local, target->outputDecls, sizeof(local));
  std::memset(target->outputDecls, 0, sizeof(target->outputDecls));
  target->outputDeclCount = 0;
  target->info.stackDepthB = 0;
  const int32_t activeStream = target->stats.activeStream;
  if (g && (g->flags[0] & kGraphFlagStreams)) {
    target->info.stackDepthB = target->emitParamF + target->emitParamE + target->emitParamA;
    // The first stream emitted separates the stream index from R0.x. Later streams find it in R0.y
    // and must not split again.
    bool split = true;
    for (uint32_t s = 0; s < target->StreamCount(); ++s) {
      if (!target->StreamUsed(s)) continue;
      const bool active = int32_t(s) == activeStream;
      const uint32_t count = active ? n : target->StreamEntryCount(s);
      const uint32_t(*records)[kDeclWords] = active ? local : target->StreamTable(s);
      // A stream's table holds as many records as the output table.
      if (count > kMaxRecords || (count && !records)) context->Fail(kIcNoTableEntry, int32_t(count));
      EmitCopyStream(records, count, s, active, split);
      split = false;
    }
  } else {
    EmitCopyStream(local, n, 0, activeStream == 0, false);
  }
  // Until here this held the highest register fetched into. Adding one makes it a count that
  // includes R0: a highest register of 4 means 5 registers.
  target->info.typeTwoWord += 1;
  EmitProgramEnd(true);
}

void HwAssembler::EmitCopyStream(const uint32_t (*records)[kDeclWords], uint32_t n, uint32_t stream, bool active,
                                 bool split) {
  // An active stream without records still exports a zero position and a default parameter. An
  // inactive one emits nothing.
  if (n == 0) {
    if (active) {
      EmitZeroPositionExport(true);
      EmitDefaultParamExport(true);
    }
    return;
  }
  ShaderGraph* g = codeGen ? codeGen->graph : context->graph;
  const bool streams = g && (g->flags[0] & kGraphFlagStreams);
  uint32_t pushIndex = 0, jumpIndex = 0;
  if (streams) {
    EmitStreamSelect(split, stream);
    // The select has just been flushed, so its clause is the last word. The empty word pushed next
    // is reserved for the jump, whose target is not known yet.
    pushIndex = copyCfWords.count - 1;
    copyCfWords.Push(0, 0);
    jumpIndex = copyCfWords.count - 1;
  }
  // The order key keeps each record's place; sorting only moves the position-like ones first.
  ExportRecord in[kMaxRecords], order[kMaxRecords];
  for (uint32_t i = 0; i < n; ++i)
    in[i] = {int32_t(records[i][kDeclKind]), int32_t(records[i][kDeclReg]), records[i][kDeclComponentMask],
             int32_t(i)};
  bool hasKind0 = false, hasOther = false;
  SortExportRecords(in, n, active, &hasKind0, &hasOther, order);
  uint32_t sorted[kMaxRecords][kDeclWords];
  // The order key is the record's original index, so the whole record can be copied, including
  // words ExportRecord does not carry.
  for (uint32_t i = 0; i < n; ++i) std::memcpy(sorted[i], records[order[i].orderKey], sizeof(sorted[i]));
  if (active) {
    if (!hasKind0) EmitZeroPositionExport(true);
    if (!hasOther) EmitDefaultParamExport(true);
  }
  // Holds the parameter exports that belong to position records until the position exports are
  // out.
  WordBuffer pending;
  pending.Init(context->PassArena(), 128, 8);
  const uint32_t limit = FetchGroupLimit(*context);
  uint32_t param = 0, posCount = 0, clipCount = 0, next = 0;
  // Registers start at 1 because R0 is the address source of the ring fetches.
  int32_t base = 1;
  ExportRecord positions[kMaxRecords];
  int32_t positionRegs[kMaxRecords];
  auto endsRun = [&](uint32_t r, uint32_t end) { return r + 1 == end || Slot(sorted[r + 1]) != Slot(sorted[r]); };
  while (next < n) {
    const uint32_t i0 = next;
    uint32_t slots[kMaxRecords], j = 0;
    while (next < n) {
      // A group's first record always contributes its slot, even if the previous group ended on
      // the same one. With limit 2, slots 0, 1, 1, 2 give the groups 0, 1 and 1, 2.
      if (next == i0 || Slot(sorted[next]) != Slot(sorted[next - 1])) slots[j++] = Slot(sorted[next]);
      ++next;
      if (j == limit) break;
    }
    EmitCopyFetchClause(slots, j, base, nullptr);
    target->info.typeTwoWord = std::max(target->info.typeTwoWord, uint32_t(base) + j - 1);
    int32_t reg = base;
    // Registers of a group followed by more position records stay live until their exports.
    if (active && next < n && PositionLike(sorted[next][kDeclKind])) base += int32_t(j);
    // An inactive stream only feeds stream-out, one register per distinct slot, with no position
    // or parameter exports.
    if (!active) {
      for (uint32_t r = i0; r < next; ++r)
        if (endsRun(r, next)) EmitStreamOutDecls(int32_t(Slot(sorted[r])), reg++, int32_t(stream), copyCfWords, copyAluWords);
      continue;
    }
    // used counts the registers taken by position records in this group, and bits gathers the
    // component masks of the current slot.
    uint32_t used = 0, bits = 0;
    for (uint32_t r = i0; r < next; ++r) {
      uint32_t* rec = sorted[r];
      const uint32_t kind = rec[kDeclKind];
      if (!PositionLike(kind)) {
        // Bits are left over only when the last position record shares its slot with this one. Its
        // register has not been stepped past either, so both go out together as a parameter.
        if (bits) rec[kDeclComponentMask] |= bits;
        // The rest of the group is handed over at once: 5 fetched slots with 2 used leave 3
        // parameters, starting at the current register.
        EmitCopyOutputs(&sorted[r], next - r, reg, param, j - used, stream);
        param += j - used;
        break;
      }
      if (CombinedPosition(kind)) {
        positions[posCount] = {int32_t(kind), int32_t(rec[kDeclReg]), rec[kDeclComponentMask], 0};
        // The export happens later, possibly after further groups were fetched, so the register
        // must be remembered.
        positionRegs[posCount++] = reg;
      }
      bits |= rec[kDeclComponentMask];
      if (endsRun(r, next)) {
        if (kind == 0 || ClipKind(kind)) EmitCopyExport(rec, reg, clipCount, stream);
        // These kinds also go out as parameters, through the pending buffer.
        if (ClipKind(kind) || kind == 17 || kind == 18) {
          const uint32_t slot = Slot(rec);
          EmitCopyStreamOut(&slot, 1, param, reg, 1, stream, pending);
          target->DeclareOutput(param, kind, rec[kDeclReg], bits, param, *context);
          ++param;
        }
        // Stepped after the export, which needs the index counted from 0.
        if (ClipKind(kind)) ++clipCount;
        ++reg;
        ++used;
        bits = 0;
      }
      if (ClipKind(kind)) {
        // The count has already moved on: 1 means the first clip slot, bits 0 to 3, and later ones
        // use bits 4 to 7. Mask 0x3 in the second slot sets 0x30.
        const uint32_t shift = clipCount == 1 ? 0 : 4;
        for (uint32_t b = 0; b < 4; ++b)
          if ((rec[kDeclComponentMask] >> b) & 1u) clipMask[kind == 7 ? 0 : 1] |= 1u << (b + shift);
      }
      // Looks past the group's end, so the gathered position is exported once, after the last
      // position record of the stream, and the pending parameters follow it.
      if (r + 1 == n || !PositionLike(sorted[r + 1][kDeclKind])) {
        if (posCount) EmitCopyPositionExports(positions, posCount, positionRegs);
        posCount = 0;
        if (pending.count) {
          AppendToCopyCf(pending);
          pending.Clear();
        }
      }
    }
  }
  if (streams) {
    copyCfWords.Push(0, 0);
    const uint32_t popIndex = copyCfWords.count - 1;
    // The target is the word after the pop, where the next stream or the program end begins.
    PatchStreamBranch(pushIndex, jumpIndex, popIndex, popIndex + 1);
  }
}

void HwAssembler::EmitCopyExport(const uint32_t* record, int32_t reg, uint32_t clipIndex, uint32_t stream) {
  const InstWordCodec& cd = Codec();
  const uint32_t kind = record[kDeclKind];
  uint32_t w[2] = {};
  cd.SetExportRwGpr(w, uint32_t(CheckedRegister(reg)));
  cd.SetExportSelX(w, 0);
  cd.SetExportSelY(w, 1);
  cd.SetExportSelZ(w, 2);
  cd.SetExportSelW(w, 3);
  cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(47));
  cd.SetExportType(w, 1);
  // With shaderFlag set, clip index 0 goes to 62 and later ones to 63. With it clear they go to 61
  // and 62.
  const uint32_t arrayBase = kind == 0 ? 60 : 63 - (target->shaderFlag ? 0 : 1) - (clipIndex == 0 ? 1 : 0);
  cd.SetExportArrayBase(w, arrayBase);
  cfMarkA = int32_t(copyCfWords.count);
  copyCfWords.Push(w[0], w[1]);
  // Clip kinds get their stream-out through EmitCopyStreamOut. Kind 0 has no parameter export, so
  // its stream-out is issued here.
  if (kind == 0) EmitStreamOutDecls(int32_t(Slot(record)), reg, int32_t(stream), copyCfWords, copyAluWords);
}

void HwAssembler::EmitCopyStreamOut(const uint32_t* slots, uint32_t count, uint32_t paramBase, int32_t firstReg,
                                    uint32_t burst, uint32_t stream, WordBuffer& cfBuffer) {
  const InstWordCodec& cd = Codec();
  uint32_t w[2] = {};
  cd.SetExportBarrier(w, 1);
  cd.SetExportInst(w, CheckedHwOpcode(47));
  cd.SetExportArrayBase(w, paramBase);
  cd.SetExportRwGpr(w, uint32_t(CheckedRegister(firstReg)));
  cd.SetExportSelX(w, 0);
  cd.SetExportSelY(w, 1);
  cd.SetExportSelZ(w, 2);
  cd.SetExportSelW(w, 3);
  cd.SetExportType(w, 2);
  // The field holds the burst length less one, so burst must be at least 1.
  cd.SetExportBurstCount(w, burst - 1);
  cfMarkC = int32_t(cfBuffer.count);
  cfBuffer.Push(w[0], w[1]);
  // Assigned rather than maximised, so calls have to come with rising parameter bases.
  paramExportCount = paramBase + burst;
  for (uint32_t i = 0; i < count; ++i)
    EmitStreamOutDecls(int32_t(slots[i]), firstReg + int32_t(i), int32_t(stream), cfBuffer, copyAluWords);
}

void HwAssembler::EmitCopyOutputs(uint32_t (*records)[kDeclWords], uint32_t count, int32_t firstReg,
                                  uint32_t paramIndex, uint32_t distinct, uint32_t stream) {
  // Parameter exports of up to 16 registers each, one ring slot per register.
  uint32_t cursor = 0;
  // With 20 distinct slots this makes a burst of 16 and one of 4, the second starting 16
  // parameters and 16 registers further on.
  for (uint32_t c = 0; c < distinct; c += 16) {
    const uint32_t m = std::min(16u, distinct - c);
    uint32_t slots[16], taken = 0, seen = 0;
    while (taken < m && cursor < count) {
      const uint32_t s = Slot(records[cursor++]);
      // Further records of a slot already taken are passed over. The cursor outlives the burst, so
      // the next one goes on from there.
      if ((seen >> (s % 32)) & 1u) continue;
      seen |= 1u << (s % 32);
      slots[taken++] = s;
    }
    EmitCopyStreamOut(slots, taken, paramIndex + c, firstReg + int32_t(c), m, stream, copyCfWords);
  }
  uint32_t bits = 0;
  for (uint32_t r = 0; r < count; ++r) {
    bits |= records[r][kDeclComponentMask];
    // One declaration per run of equal slots, with the masks joined: 0x3 and 0x4 declare 0x7. The
    // index rises in the same record order as the exports above, which keeps declarations and
    // exports matched.
    if (r + 1 == count || Slot(records[r + 1]) != Slot(records[r])) {
      target->DeclareOutput(paramIndex, records[r][kDeclKind], records[r][kDeclReg], bits, paramIndex, *context);
      bits = 0;
      ++paramIndex;
    }
  }
}
