// IL analysis: the state, the control-flow scan, dot-product merging, the backward pass and the variants.
#include "swvertex/swv_analysis.h"

#include <cstring>

#include "swvertex/swv_codegen.h"
#include "swvertex/swv_create.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"
#include "swvertex/swv_stage.h"

namespace {

// Turns a parsed program into up to three instruction lists: the full one, one for the position
// and one for the other outputs, each with its declaration maps and output write list.
// dSwvBuildVariants drives it: dSwvAnalyseProgram scans control flow, merges dot products, walks
// backwards to find which components each part needs and compacts list and records together. The
// keep lists it leaves index that compacted list, so the copies must come after it. With the
// bridge enabled, a compiler supplies the lists instead. The last part builds the jump table for
// interpreted programs.
DWORD Reserve(SwvBuffer* b, uint64_t cj) {
  if (cj > 0x7FFFFFFF) return SWV_ERR_NOMEMORY;
  if (dSwvBufReserve(static_cast<DWORD>(cj), b) != SWV_OK) return SWV_ERR_NOMEMORY;
  b->cjUsed = static_cast<DWORD>(cj);
  return SWV_OK;
}

}  // namespace

DWORD dSwvAnalysisInit(DWORD ulModeFlags, SwvAnalysisState* pState, const SwvCallbacks* pCallbacks) {
  if (!pState || !pCallbacks) return SWV_ERR_MISSING;
  // Zeroing comes first because a failure below destroys all five buffers, those not yet
  // initialised included.
  memset(pState, 0, sizeof *pState);
  // Both flags are taken out of the caller's word: merging is decided by SWV_MODE_NO_MERGE alone,
  // and the position mark is a result of the analysis.
  pState->flFlags = ulModeFlags & ~(SWV_AN_MERGE | SWV_AN_POSITION_SPECIAL);
  if (!(ulModeFlags & SWV_MODE_NO_MERGE)) pState->flFlags |= SWV_AN_MERGE;
  pState->pCallbacks = pCallbacks;
  SwvBuffer* bufs[5] = {&pState->records, &pState->keep[0], &pState->keep[1], &pState->callTargets, &pState->live};
  for (SwvBuffer* b : bufs)
    if (dSwvBufInit(b, pCallbacks, 0) != SWV_OK) {
      vSwvAnalysisDestroy(pState);
      return SWV_ERR_NOMEMORY;
    }
  return SWV_OK;
}

void vSwvAnalysisDestroy(SwvAnalysisState* pState) {
  if (!pState) return;
  vSwvBufFree(&pState->records);
  vSwvBufFree(&pState->keep[0]);
  vSwvBufFree(&pState->keep[1]);
  vSwvBufFree(&pState->callTargets);
  vSwvBufFree(&pState->live);
}

// Sets the lengths to zero and keeps the memory for the next program. SWV_AN_MERGE stays, as it is
// a setting and not a result.
void vSwvAnalysisReset(SwvAnalysisState* pState) {
  if (!pState) return;
  pState->records.cjUsed = pState->keep[0].cjUsed = pState->keep[1].cjUsed = pState->callTargets.cjUsed = 0;
  pState->aulKeepCount[0] = pState->aulKeepCount[1] = pState->ulCompacted = 0;
  pState->flFlags &= ~SWV_AN_POSITION_SPECIAL;
}

DWORD dSwvAnalysisPrepare(SwvAnalysisState* pState, DWORD ulCount) {
  if (!pState) return SWV_ERR_MISSING;
  vSwvAnalysisReset(pState);
  const uint64_t n = ulCount;
  if (Reserve(&pState->records, n * sizeof(SwvAnalysisRecord)) != SWV_OK ||
      Reserve(&pState->keep[0], n * 4) != SWV_OK || Reserve(&pState->keep[1], n * 4) != SWV_OK ||
      Reserve(&pState->callTargets, n * 4) != SWV_OK)
    return SWV_ERR_NOMEMORY;
  if (ulCount) {
    memset(pState->records.pbData, 0, static_cast<size_t>(n * sizeof(SwvAnalysisRecord)));
    // All ones stay in the entries of instructions that are no calls; the scan puts the label with
    // SWV_CALL_UNRESOLVED where a call stands.
    memset(pState->callTargets.pbData, 0xFF, static_cast<size_t>(n * 4));
  }
  // The keep lists are reserved for the worst case, with no instruction dropped, and filled from
  // the start by the compaction.
  pState->keep[0].cjUsed = pState->keep[1].cjUsed = 0;
  return SWV_OK;
}

// ---- control-flow scan ----

namespace {

DWORD Label(const SwvIlInstr& i, DWORD k) { return ulSwvIlSourceReg(pSwvIlSource(i, k)); }

}  // namespace

// Gives each instruction its control kind and block number and resolves calls to the instruction
// behind the called function's end. The block number joins nesting level, a running 15-bit counter
// and the function flag, so two blocks on one level differ until the counter wraps.
// SWV_ERR_MISSING comes back for an else or close without an open block and for nesting beyond
// SWV_AN_MAX_BLOCKS. Opcode 43 sets the last index; without it the last instruction of the list is
// used.
DWORD dSwvScanControlFlow(SwvAnalysisState* pState, DWORD* pulCallTargets, const SwvIlInstr* pList, DWORD ulCount,
                          DWORD* pulLastIndex) {
  if (!pState || (ulCount && (!pList || !pulCallTargets)) || pState->records.cjUsed < ulCount * sizeof(SwvAnalysisRecord))
    return SWV_ERR_MISSING;
  SwvAnalysisRecord* r = pSwvAnalysisRecords(pState);
  DWORD level = 0, counter = 0, inFunction = 0, functionLabel = 0;
  DWORD last = ulCount ? ulCount - 1 : 0;
  auto id = [&] { return level | (counter & 0x7FFF) << SWV_BLOCK_COUNTER_SHIFT | inFunction; };
  auto open = [&]() -> bool {
    if (level >= SWV_AN_MAX_BLOCKS) return false;
    ++level;
    ++counter;
    return true;
  };
  for (DWORD i = 0; i < ulCount; ++i) {
    const SwvIlInstr& in = pList[i];
    const DWORD op = ulSwvIlOpcode(in);
    DWORD kind = SWV_CK_ORDINARY;
    // Taken before the switch, so an opener still belongs to the block around it; the instructions
    // after it get the new number.
    r[i].ulBlockId = id();
    switch (op) {
      case 6: case 16: kind = 1; break;
      case 7: case 17: case 101: case 102: kind = 3; break;
      case 8: case 9:
        kind = 1;
        pulCallTargets[i] = SWV_CALL_UNRESOLVED | (Label(in, op == 8 ? 0 : 1) & ~SWV_CALL_UNRESOLVED);
        break;
      case 39:  // else: the if's block ends and the next begins
        kind = 1;
        if (level == 0) return SWV_ERR_MISSING;
        ++counter;
        break;
      case 41: case 42:
        kind = 1;
        if (level == 0) return SWV_ERR_MISSING;
        // The counter is not set back: what follows the close has the outer level but a different
        // number from what stood before the open.
        --level;
        r[i].ulBlockId = id();
        break;
      case 43: kind = 1; last = i; break;
      case 50:
        kind = 1;
        functionLabel = Label(in, 0) & ~SWV_CALL_UNRESOLVED;
        inFunction = SWV_BLOCK_IN_FUNCTION;
        r[i].ulBlockId = id();
        break;
      case 52: case 111: case 112:
        kind = 3;
        if (!open()) return SWV_ERR_MISSING;
        break;
      case 53: case 62: case 113:
        kind = 1;
        if (!open()) return SWV_ERR_MISSING;
        break;
      case 83: case 115: case 116: case 117:
        kind = 0;
        // The first return inside a function ends it, and calls scanned so far that name its label
        // are resolved: a function ending at 20 gives them 21. Calls further down are not reached,
        // so a function has to stand behind its callers.
        if (inFunction) {
          kind = (op == 83 || op == 115) ? 1 : 3;
          for (DWORD k = 0; k < ulCount; ++k)
            if (pulCallTargets[k] == (SWV_CALL_UNRESOLVED | functionLabel)) pulCallTargets[k] = i + 1;
          inFunction = 0;
        }
        break;
      case 103: case 104: kind = 0; break;
      default: break;
    }
    r[i].ulControlKind = kind;
  }
  if (pulLastIndex) *pulLastIndex = last;
  return SWV_OK;
}

bool bSwvCallTargetsResolved(const SwvAnalysisState* pState, const SwvIlInstr* pList, DWORD ulCount) {
  if (!pState || pState->callTargets.cjUsed < ulCount * 4) return false;
  const DWORD* t = reinterpret_cast<const DWORD*>(pState->callTargets.pbData);
  for (DWORD i = 0; i < ulCount; ++i) {
    const DWORD op = ulSwvIlOpcode(pList[i]);
    if ((op == 8 || op == 9) && (t[i] & SWV_CALL_UNRESOLVED)) return false;
  }
  return true;
}

// ---- dot-product merging ----

namespace {

// Gives the component when exactly one is written, and 4 for none or several.
DWORD OnlyComponent(const SwvIlInstr& in) {
  const DWORD m = ulSwvWrittenMask(&in);
  for (DWORD c = 0; c < 4; ++c)
    if (m == 1u << c) return c;
  return 4;
}
bool Relative(const SwvIlInstr& in) {
  if (ulSwvIlDestRelMode(in)) return true;
  for (DWORD k = 0; k < 2; ++k)
    if (ulSwvIlSourceRelMode(pSwvIlSource(in, k))) return true;
  return false;
}
bool SameSource(const SwvIlInstr& a, const SwvIlInstr& b, DWORD k) {
  return memcmp(pSwvIlSource(a, k), pSwvIlSource(b, k), 16) == 0;
}
// Source k of b is source k of a on the register dRow further, otherwise the same.
bool RowStep(const SwvIlInstr& a, const SwvIlInstr& b, DWORD k, LONG dRow) {
  const DWORD* sa = pSwvIlSource(a, k);
  const DWORD* sb = pSwvIlSource(b, k);
  if ((sa[0] & ~0xFFFFu) != (sb[0] & ~0xFFFFu) || sa[1] != sb[1] || sa[2] != sb[2] || sa[3] != sb[3]) return false;
  return static_cast<LONG>(sb[0] & 0xFFFF) - static_cast<LONG>(sa[0] & 0xFFFF) == dRow;
}
DWORD RegKey(DWORD reg) { return reg & 0x3FFFFF; }  // type and number
// Whether an instruction between the partners touches what they read or write.
bool Touches(const SwvIlInstr& k, const SwvIlInstr& in, DWORD rowOp, DWORD rowLo, DWORD rowHi) {
  const DWORD dest = RegKey(ulSwvIlDest(in));
  const DWORD vec = RegKey(ulSwvIlSourceReg(pSwvIlSource(in, 1 - rowOp)));
  const DWORD rowType = ulSwvIlRegType(ulSwvIlSourceReg(pSwvIlSource(in, rowOp)));
  const DWORD kd = RegKey(ulSwvIlDest(k));
  if (ulSwvWrittenMask(&k) &&
      (kd == dest || kd == vec ||
       (ulSwvIlRegType(kd) == rowType && ulSwvIlRegNumber(kd) >= rowLo && ulSwvIlRegNumber(kd) <= rowHi)))
    return true;
  // Reading the destination counts as well: the partner's component would not be there yet once
  // its computation has moved down.
  for (DWORD s = 0; s < ulSwvSourceCount(&k) && s < SWV_IL_SOURCES; ++s)
    if (RegKey(ulSwvIlSourceReg(pSwvIlSource(k, s))) == dest) return true;
  return ulSwvIlDestRelMode(k) != 0;  // a relative write may land anywhere
}

}  // namespace

// Looks back from a single-component dot product, opcode 34 or 35, for others that fill further
// components of the same destination, and turns the one at ulIndex into opcode 69. The partners
// are marked SWV_AR_MERGED and dropped later. Four opcode 35 instructions writing x to w from rows
// 4 to 7 with one vector become one opcode 69 on row 4. Returns the number of partners, 0 when
// nothing was changed.
LONG lSwvMergeDotProducts(SwvAnalysisState* pState, SwvIlInstr* pList, DWORD ulIndex) {
  if (!pState || !pList || !(pState->flFlags & SWV_AN_MERGE) ||
      pState->records.cjUsed < (uint64_t{ulIndex} + 1) * sizeof(SwvAnalysisRecord))
    return 0;
  SwvAnalysisRecord* r = pSwvAnalysisRecords(pState);
  SwvIlInstr& in = pList[ulIndex];
  const DWORD op = ulSwvIlOpcode(in);
  const DWORD comp = OnlyComponent(in);
  if ((op != 34 && op != 35) || comp == 4 || Relative(in) || (r[ulIndex].flFlags & SWV_AR_MERGED)) return 0;
  const DWORD parts = r[ulIndex].flFlags & (SWV_AR_POSITION | SWV_AR_OTHER);
  DWORD partners[SWV_AN_MERGE_PARTNERS];
  DWORD nPartners = 0, covered = 1u << comp;
  LONG rowOp = -1;  // the operand holding the rows, fixed by the first partner
  DWORD rowLo = 0xFFFF, rowHi = 0;
  const DWORD first = ulIndex > SWV_AN_MERGE_LOOKBACK ? ulIndex - SWV_AN_MERGE_LOOKBACK : 0;
  for (DWORD k = ulIndex; k-- > first && nPartners < SWV_AN_MERGE_PARTNERS;) {
    const SwvIlInstr& p = pList[k];
    // No merging across flow: an earlier instruction might not run whenever this one does.
    if (r[k].ulControlKind & SWV_CK_FLOW) break;
    const DWORD pc = OnlyComponent(p);
    bool bPartner = ulSwvIlOpcode(p) == op && ulSwvIlDest(p) == ulSwvIlDest(in) && pc != 4 &&
                    !(covered & (1u << pc)) && !Relative(p) && !(r[k].flFlags & SWV_AR_MERGED) &&
                    (r[k].flFlags & (SWV_AR_POSITION | SWV_AR_OTHER)) == parts &&
                    (p.aulWord[1] & ~0xFFu) == (in.aulWord[1] & ~0xFFu) && p.aulWord[2] == in.aulWord[2];
    if (bPartner) {
      // The rows must step with the components: if this one writes w from row 7, the partner for x
      // has to read row 4, a step of -3.
      const LONG d = static_cast<LONG>(pc) - static_cast<LONG>(comp);
      LONG ro = -1;
      if (SameSource(p, in, 0) && RowStep(in, p, 1, d)) ro = 1;
      else if (SameSource(p, in, 1) && RowStep(in, p, 0, d)) ro = 0;
      bPartner = ro >= 0 && (rowOp < 0 || ro == rowOp);
      if (bPartner) rowOp = ro;
    }
    if (bPartner) {
      partners[nPartners++] = k;
      covered |= 1u << pc;
      continue;
    }
    // The partners' work moves down to ulIndex, so whatever stands between must leave the
    // destination, the vector and the four possible rows alone. Until a partner has fixed the
    // side, source 1 is taken as the row operand.
    const DWORD ro = rowOp < 0 ? 1 : static_cast<DWORD>(rowOp);
    const DWORD row = ulSwvIlRegNumber(ulSwvIlSourceReg(pSwvIlSource(in, ro)));
    rowLo = row >= comp ? row - comp : 0;
    rowHi = rowLo + 3;
    if (Touches(p, in, ro, rowLo, rowHi)) break;
  }
  if (!nPartners) return 0;
  // Component c of the product reads row N + c, so the rows must start at x and reach the highest component.
  DWORD top = 0;
  for (DWORD c = 0; c < 4; ++c)
    if (covered & (1u << c)) top = c;
  const DWORD row = ulSwvIlRegNumber(ulSwvIlSourceReg(pSwvIlSource(in, static_cast<DWORD>(rowOp))));
  // Row 2 written to w would put the row for x at -1, so the merge is given up before anything is
  // changed.
  if (row < comp) return 0;
  // The control value carries the row count that Rows() reads back: opcode 35 up to w gives 0,
  // four rows; opcode 34 up to y gives 4, two rows.
  DWORD sub;
  if (op == 35)
    sub = top == 3 ? 0 : 1;
  else
    sub = top == 3 ? 2 : top == 2 ? 3 : 4;
  // The vector first, then the lowest row.
  DWORD vec[4], rows[4];
  // Both sources are copied out first, as the vector may have to move from slot 1 to slot 0, over
  // the rows.
  memcpy(vec, pSwvIlSource(in, 1 - static_cast<DWORD>(rowOp)), 16);
  memcpy(rows, pSwvIlSource(in, static_cast<DWORD>(rowOp)), 16);
  rows[0] = (rows[0] & ~0xFFFFu) | (row - comp);
  memcpy(pSwvIlSource(in, 0), vec, 16);
  memcpy(pSwvIlSource(in, 1), rows, 16);
  // Two bits a component, code 1 for the result: x, y and z covered gives 0x15. Components without
  // a partner stay unwritten, also between covered ones.
  DWORD codes = 0;
  for (DWORD c = 0; c < 4; ++c)
    if (covered & (1u << c)) codes |= 1u << (2 * c);
  in.aulWord[1] = (in.aulWord[1] & ~(0x3FFFu << 10) & ~0xFFu) | codes | 69u << 10;
  in.aulWord[2] = (in.aulWord[2] & ~0x3FFFu) | sub;
  for (DWORD i = 0; i < nPartners; ++i) r[partners[i]].flFlags |= SWV_AR_MERGED;
  return static_cast<LONG>(nPartners);
}

// ---- the backward pass ----

namespace {

constexpr DWORD kEndMain = 43, kNoWriteOutput = 12;

// Needed components per part of every temporary and address register: two bytes a register, types 3
// and 4 side by side.
struct Live {
  BYTE* p;
  DWORD regs;
  bool bAllTemps[2];  // a relative read may reach any temporary
  // Four bytes a register number: address register parts 0 and 1, then temporary parts 0 and 1.
  // Temporary 3, part 1, is byte 15. Other files and numbers from regs up have no entry, and what
  // they hold is not tracked.
  BYTE* at(DWORD part, DWORD reg) {
    const DWORD t = ulSwvIlRegType(reg), n = ulSwvIlRegNumber(reg);
    if ((t != SWV_RT_TEMP && t != SWV_RT_ADDRESS) || n >= regs) return nullptr;
    return p + 4 * n + 2 * (t == SWV_RT_TEMP) + part;
  }
  // After a relative read of the temporaries all components of each count as needed; a kill cannot
  // take that back, because the flag stays set.
  DWORD need(DWORD part, DWORD reg) {
    BYTE* b = at(part, reg);
    if (!b) return 0;
    return *b | (bAllTemps[part] && ulSwvIlRegType(reg) == SWV_RT_TEMP ? 0xF : 0);
  }
  void add(DWORD part, DWORD reg, DWORD mask) {
    if (BYTE* b = at(part, reg)) *b |= static_cast<BYTE>(mask);
  }
  void kill(DWORD part, DWORD reg, DWORD mask) {
    if (BYTE* b = at(part, reg)) *b &= static_cast<BYTE>(~mask);
  }
};

bool Tracked(DWORD reg) {
  const DWORD t = ulSwvIlRegType(reg);
  return t == SWV_RT_TEMP || t == SWV_RT_ADDRESS;
}

// The register a relative access indexes by. Its address word is no register reference: mode 1 names an
// address register (number in bits 0-6) or the loop counter (bit 10), mode 2 a temporary (bits 0-15).
DWORD IndexRegisterOf(DWORD ulMode, DWORD ulAddrWord) {
  if (ulMode == 2) return ulSwvIlReg(SWV_RT_TEMP, ulAddrWord & 0xFFFF);
  if (ulAddrWord & (1u << 10)) return ulSwvIlReg(SWV_RT_LOOP, 0);
  return ulSwvIlReg(SWV_RT_ADDRESS, ulAddrWord & 0x7F);
}

// Components of source k that computing the destination components 'need' reads.
DWORD SourceReads(const SwvIlInstr& in, DWORD k, DWORD need) {
  const DWORD op = ulSwvIlOpcode(in);
  DWORD slots = 0;
  bool bKnown = false;
  if (op < SWV_IL_OPCODES) {
    const SwvOpInfo& info = SwvOpInfoTable[op];
    for (DWORD c = 0; c < 4; ++c) bKnown |= info.aulReadMask[c] != 0;
    for (DWORD c = 0; c < 4; ++c)
      if (need & (1u << c)) slots |= (info.aulReadMask[c] >> (4 * k)) & 0xF;
  }
  if (!bKnown) slots = 0xF;  // an opcode without a read table reads every component
  const DWORD* s = pSwvIlSource(in, k);
  DWORD comps = 0;
  for (DWORD c = 0; c < 4; ++c)
    if (slots & (1u << c)) {
      const DWORD sel = ulSwvIlSelector(s, c);
      if (sel < 4) comps |= 1u << sel;
    }
  return comps;
}

// Source k's reads for one part become needed components of what it reads.
void MarkSource(Live& live, const SwvIlInstr& in, DWORD k, DWORD part, DWORD need) {
  const DWORD* s = pSwvIlSource(in, k);
  const DWORD reg = ulSwvIlSourceReg(s);
  // The register that will be read is not known here, so the index register is marked and, for
  // temporaries, all of them.
  if (ulSwvIlSourceRelMode(s)) {
    live.add(part, IndexRegisterOf(ulSwvIlSourceRelMode(s), ulSwvIlSourceRelAddr(s)), 0xF);
    if (ulSwvIlRegType(reg) == SWV_RT_TEMP) live.bAllTemps[part] = true;
    return;
  }
  if (!Tracked(reg)) return;
  // Four rows are marked even for a control value that uses fewer, which keeps too much rather
  // than too little.
  if (ulSwvIlOpcode(in) == 69 && k == 1) {
    for (DWORD r = 0; r < 4; ++r) live.add(part, reg + r, 0xF);  // every row
    return;
  }
  live.add(part, reg, SourceReads(in, k, need));
}

// The instruction's reads for one part become needed components of what they read.
void MarkReads(Live& live, const SwvIlInstr& in, DWORD part, DWORD need) {
  const DWORD n = ulSwvSourceCount(&in) < SWV_IL_SOURCES ? ulSwvSourceCount(&in) : SWV_IL_SOURCES;
  for (DWORD k = 0; k < n; ++k) MarkSource(live, in, k, part, need);
  if (ulSwvIlDestRelMode(in)) live.add(part, IndexRegisterOf(ulSwvIlDestRelMode(in), ulSwvIlDestRelAddr(in)), 0xF);
}

constexpr DWORD kElse = 39, kEndIf = 41, kEndLoop = 42, kCall = 8, kCallIf = 9, kFunction = 50, kEndFunction = 83;
bool Call(DWORD op) { return op == kCall || op == kCallIf; }
bool MaskedReturn(DWORD op) { return op >= 115 && op <= 117; }
bool IfOpener(DWORD op) { return op == 52 || op == 53 || op == 111 || op == 112; }
bool LoopOpener(DWORD op) { return op == 62 || op == 113; }
bool LoopExit(DWORD op) { return op == 6 || op == 7 || op == 16 || op == 17 || op == 101 || op == 102; }

// Output components later writes provide, per output register.
struct Shadow {
  DWORD provided[SWV_DECL_REGISTERS];
  // Set by a relative output write; from then on earlier writes are not dropped as replaced.
  bool bUnknown;
  // Only what both ways provide is provided.
  void Meet(const Shadow& o) {
    for (DWORD n = 0; n < SWV_DECL_REGISTERS; ++n) provided[n] &= o.provided[n];
    bUnknown = bUnknown || o.bUnknown;
  }
};

// An if being walked backwards: where it ends and has its else, which parts its body needs, and what the
// writes behind it and behind its else provide.
struct IfLevel {
  DWORD ulEnd;
  DWORD ulElse;
  bool bElse;
  DWORD needs;
  Shadow afterShadow;
  Shadow elseShadow;
  DWORD ulCall;  // a call being walked through its function: the call's index; else SWV_KEY_NONE
  DWORD ulSlot;  // an if or a conditional call: its pair of saved live maps
  bool bConditional;  // a call that may not run: behind it either way may follow
};

// Ifs and loops properly nested (in the main program and in each function), loop exits inside loops, calls
// to functions, and functions only behind the end of main: the walk handles such programs block by block.
// Returns that stop some lanes early keep everything: later writes need not replace earlier ones.
bool StructuredFlow(const SwvAnalysisRecord* r, const SwvIlInstr* pList, DWORD ulCount, DWORD last) {
  // 1 stands for an open if and 2 for an open loop, so an end that closes the wrong kind fails the
  // check.
  BYTE stack[SWV_AN_MAX_BLOCKS];
  DWORD n = 0, loops = 0;
  bool bInFunction = false;
  for (DWORD i = 0; i < ulCount; ++i) {
    const DWORD op = ulSwvIlOpcode(pList[i]);
    if (i > last && !bInFunction && op != kFunction) return false;  // behind the end of main only functions
    if (IfOpener(op) || LoopOpener(op)) {
      if (n >= SWV_AN_MAX_BLOCKS) return false;
      stack[n++] = IfOpener(op) ? 1 : 2;
      loops += !IfOpener(op);
    } else if (op == kElse) {
      if (!n || stack[n - 1] != 1) return false;
    } else if (op == kEndIf || op == kEndLoop) {
      if (!n || stack[n - 1] != (op == kEndIf ? 1 : 2)) return false;
      loops -= stack[--n] == 2;
    } else if (LoopExit(op)) {
      if (!loops) return false;
    } else if (op == kFunction) {
      if (i <= last || bInFunction) return false;
      bInFunction = true;
    } else if (op == kEndFunction) {
      if (!bInFunction || n) return false;
      bInFunction = false;
    } else if (op == kEndMain) {
      // The end of main has to be the one the scan found, with no block open; a second opcode 43
      // fails here.
      if (i != last || n) return false;
    } else if (MaskedReturn(op) || ((r[i].ulControlKind & SWV_CK_FLOW) && !Call(op))) {
      return false;  // returns outside functions are not flow to the scan, yet stop lanes
    }
  }
  return n == 0 && !bInFunction;
}

bool PositionSpecial(const SwvIlInstr& in) {
  const DWORD op = ulSwvIlOpcode(in);
  return op == 87 || op == 94 || (op == 86 && memcmp(pSwvIlSource(in, 0), pSwvIlSource(in, 1), 16) != 0);
}

}  // namespace

// Works on pList in place. The records say which part needs an instruction, position or other, and
// which components each part wants. Structured programs are walked backwards with a live map per
// part; others are kept whole. On SWV_OK the first ulCompacted entries of pList and of the records
// are what remains, and the two keep lists hold indices into them. After an error the list may
// already hold merged instructions.
DWORD dSwvAnalyseProgram(SwvAnalysisState* pState, SwvIlInstr* pList, DWORD ulCount, DWORD ulPositionReg,
                         DWORD ulPositionMask) {
  if (!pState) return SWV_ERR_MISSING;
  if (!ulCount || !pList) return SWV_ERR_INVALID;
  DWORD st = dSwvAnalysisPrepare(pState, ulCount);
  if (st != SWV_OK) return st;
  DWORD* targets = reinterpret_cast<DWORD*>(pState->callTargets.pbData);
  DWORD last = 0;
  if ((st = dSwvScanControlFlow(pState, targets, pList, ulCount, &last)) != SWV_OK) return st;
  if (!bSwvCallTargetsResolved(pState, pList, ulCount)) return SWV_ERR_INVALID;
  SwvAnalysisRecord* r = pSwvAnalysisRecords(pState);

  bool bFlow = false;
  DWORD maxReg = 0;
  for (DWORD i = 0; i < ulCount; ++i) {
    const DWORD op = ulSwvIlOpcode(pList[i]);
    if (((r[i].ulControlKind & SWV_CK_FLOW) && op != kEndMain) || MaskedReturn(op)) bFlow = true;
    const SwvIlInstr& in = pList[i];
    auto note = [&](DWORD reg) {
      // Four above the number, because opcode 69 marks the three registers behind the one it
      // names: temporary 5 gives a map of 9 registers.
      if (Tracked(reg) && ulSwvIlRegNumber(reg) + 4 > maxReg) maxReg = ulSwvIlRegNumber(reg) + 4;
    };
    note(ulSwvIlDest(in));
    if (ulSwvIlDestRelMode(in)) note(IndexRegisterOf(ulSwvIlDestRelMode(in), ulSwvIlDestRelAddr(in)));
    for (DWORD k = 0; k < SWV_IL_SOURCES; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      note(ulSwvIlSourceReg(s));
      if (ulSwvIlSourceRelMode(s)) note(IndexRegisterOf(ulSwvIlSourceRelMode(s), ulSwvIlSourceRelAddr(s)));
    }
  }
  const DWORD posKey = ulPositionReg & 0x3FFFFF & ~(3u << 22);
  auto isPositionWrite = [&](const SwvIlInstr& in, DWORD mask) {
    // A write relative to an address or loop register, mode 1, is not counted as the position even
    // when its base register is.
    return (ulSwvIlDest(in) & 0x3FFFFF & ~(3u << 22)) == posKey && ulSwvIlDestRelMode(in) != 1 &&
           (mask & ulPositionMask) != 0;
  };

  const bool bStructured = !bFlow || StructuredFlow(r, pList, ulCount, last);
  if (!bStructured) {
    // Calls, functions and returns: every instruction is kept for both parts, all components written.
    for (DWORD i = 0; i < ulCount; ++i) {
      const DWORD w = ulSwvWrittenMask(&pList[i]);
      r[i].flFlags = SWV_AR_POSITION | SWV_AR_OTHER;
      r[i].ucPositionComponents = r[i].ucOtherComponents = static_cast<BYTE>(w ? w : 0);
      if (PositionSpecial(pList[i])) pState->flFlags |= SWV_AN_POSITION_SPECIAL;
    }
  } else {
    // Dot products first: their parts are known from the outputs alone, temporaries count for both.
    if (pState->flFlags & SWV_AN_MERGE) {
      for (DWORD i = 0; i < ulCount; ++i) {
        const SwvIlInstr& in = pList[i];
        const bool bOut = ulSwvIlRegType(ulSwvIlDest(in)) == SWV_RT_OUTPUT;
        r[i].flFlags = bOut && isPositionWrite(in, ulSwvWrittenMask(&in)) ? SWV_AR_POSITION
                       : bOut                                             ? SWV_AR_OTHER
                                                                          : SWV_AR_POSITION | SWV_AR_OTHER;
      }
      // From the end, so the last of a group is met first and finds its partners before it.
      for (DWORD i = ulCount; i-- > 0;)
        if (!(r[i].flFlags & SWV_AR_MERGED)) lSwvMergeDotProducts(pState, pList, i);
      for (DWORD i = 0; i < ulCount; ++i) r[i].flFlags &= SWV_AR_MERGED;
    }
    // One live map for the walk, and two saved per open if (the state behind it and behind its else); calls
    // walk their function in place, so ifs may nest deeper than any one body shows: the maps grow as needed.
    // The open ifs and calls lead the same buffer (they are too large for the stack).
    constexpr DWORD kLevels = SWV_AN_MAX_BLOCKS + SWV_AN_MAX_CALLS;
    constexpr DWORD cjLevels = kLevels * sizeof(IfLevel);
    const uint64_t cjLive = uint64_t{maxReg} * 4;
    // The largest size the walk can ask for is checked once, so the 32-bit sizes below cannot
    // overflow.
    if (cjLive > (0x7FFFFFFF - cjLevels) / (1 + 2 * kLevels)) return SWV_ERR_NOMEMORY;
    IfLevel* levels = nullptr;
    Live live{nullptr, maxReg, {false, false}};
    // Growing may move the buffer, so both pointers are taken again and a reference into levels
    // must not be held across a call. New bytes are zeroed; the live map thus starts with nothing
    // needed.
    auto reserveMaps = [&](DWORD slots) {
      const DWORD cj = cjLevels + static_cast<DWORD>(cjLive * (1 + 2 * slots));
      const DWORD had = pState->live.cjUsed;
      if (cj > had) {
        if (dSwvBufReserve(cj, &pState->live) != SWV_OK) return false;
        memset(pState->live.pbData + had, 0, cj - had);
        pState->live.cjUsed = cj;
      }
      levels = reinterpret_cast<IfLevel*>(pState->live.pbData);
      live.p = pState->live.pbData + cjLevels;
      return true;
    };
    pState->live.cjUsed = 0;
    if (!reserveMaps(0)) return SWV_ERR_NOMEMORY;
    // Output components a later write provides, per output register.
    Shadow shadow{};
    DWORD open = 0, loops = 0, ifs = 0, calls = 0;
    auto saved = [&](DWORD slot, DWORD k) { return live.p + cjLive * (1 + 2 * slot + k); };
    // Control instructions may carry write codes; the keep lists go by their components then.
    auto keepControl = [&](DWORD i, DWORD parts) {
      const BYTE w = static_cast<BYTE>(ulSwvWrittenMask(&pList[i]));
      r[i].flFlags |= parts;
      if (parts & SWV_AR_POSITION) r[i].ucPositionComponents |= w;
      if (parts & SWV_AR_OTHER) r[i].ucOtherComponents |= w;
    };
    // Passes the needed parts to the innermost open if or call. Each hands them on when it closes,
    // so a block is kept when something inside it is.
    auto bubble = [&](DWORD parts) {
      if (open) levels[open - 1].needs |= parts;
    };
    DWORD functionParts = 0;
    for (LONG li = static_cast<LONG>(last); li >= 0; --li) {
      const DWORD i = static_cast<DWORD>(li);
      SwvIlInstr& in = pList[i];
      if (r[i].flFlags & SWV_AR_MERGED) continue;
      const DWORD op = ulSwvIlOpcode(in), dest = ulSwvIlDest(in), w = ulSwvWrittenMask(&in);
      if (op == kEndMain) continue;  // kept below for the parts its functions serve
      // A call continues at its function's end; the function's start returns to the call.
      if (Call(op)) {
        // A function that calls itself would be entered without end; the limit on open calls stops
        // that walk with an error.
        if (calls >= SWV_AN_MAX_CALLS || open >= kLevels) return SWV_ERR_MISSING;
        const DWORD end = targets[i] - 1;  // resolved: one past the function's end
        if (end >= ulCount || end <= last) return SWV_ERR_INVALID;
        const bool bConditional = op == kCallIf;
        if (bConditional) {
          // What follows the call is also what follows the skipped call: kept to be joined in at the start.
          if (!reserveMaps(ifs + 1)) return SWV_ERR_NOMEMORY;
          if (cjLive) memcpy(saved(ifs, 0), live.p, static_cast<size_t>(cjLive));
        }
        // The shadow is stored for the path that skips the call; ulSlot has a meaning just for a
        // conditional call, which took a pair of maps.
        levels[open++] = IfLevel{end, 0, false, 0, shadow, shadow, i, bConditional ? ifs : 0, bConditional};
        ifs += bConditional;
        ++calls;
        li = static_cast<LONG>(end);  // the end of the function, walked next
        continue;
      }
      if (op == kEndFunction && open && levels[open - 1].ulCall != SWV_KEY_NONE && levels[open - 1].ulEnd == i)
        continue;
      if (op == kFunction && open && levels[open - 1].ulCall != SWV_KEY_NONE) {
        const IfLevel l = levels[--open];
        --calls;
        // A call that may be skipped needs what either way needs and provides what both provide.
        // Its condition, source 0, is then read by each part the body serves.
        if (l.bConditional) {
          --ifs;
          const BYTE* skipped = saved(l.ulSlot, 0);
          for (uint64_t b = 0; b < cjLive; ++b) live.p[b] |= skipped[b];
          shadow.Meet(l.afterShadow);
          for (DWORD p = 0; p < 2; ++p)
            if (l.needs & (p ? SWV_AR_OTHER : SWV_AR_POSITION)) MarkSource(live, pList[l.ulCall], 0, p, 0xF);
        }
        // If nothing in the body was needed, neither the call nor the function's start and end are
        // marked on its account, and the compaction can drop them.
        if (l.needs) {
          keepControl(l.ulCall, l.needs);
          keepControl(i, l.needs);
          keepControl(l.ulEnd, l.needs);
          functionParts |= l.needs;
          bubble(l.needs);
        }
        li = static_cast<LONG>(l.ulCall);  // the call is done: on before it
        continue;
      }
      // Loops: from their end back to their start everything is kept for both parts; nothing is killed.
      if (op == kEndLoop) ++loops;
      // One pass over the body is enough, since nothing in it is dropped and no need is cleared: a
      // value read at the top of the next round is still computed at the bottom.
      if (loops) {
        r[i].flFlags |= SWV_AR_POSITION | SWV_AR_OTHER;
        r[i].ucPositionComponents |= static_cast<BYTE>(w);
        r[i].ucOtherComponents |= static_cast<BYTE>(w);
        for (DWORD p = 0; p < 2; ++p) MarkReads(live, in, p, w ? w : 0xF);
        if (PositionSpecial(in)) pState->flFlags |= SWV_AN_POSITION_SPECIAL;
        bubble(SWV_AR_POSITION | SWV_AR_OTHER);
        // Counted down after the opener was handled, so the opener is kept with its loop and its
        // reads are marked.
        if (LoopOpener(op)) --loops;
        continue;
      }
      if (op == kEndIf) {
        if (open >= kLevels) return SWV_ERR_MISSING;
        if (!reserveMaps(ifs + 1)) return SWV_ERR_NOMEMORY;
        levels[open] = IfLevel{i, 0, false, 0, shadow, shadow, SWV_KEY_NONE, ifs, false};
        // Saved map 0 is the state behind the if; the branch next to the end is walked with the
        // live map itself.
        if (cjLive) memcpy(saved(ifs, 0), live.p, static_cast<size_t>(cjLive));
        ++open;
        ++ifs;
        continue;
      }
      if (op == kElse && open && levels[open - 1].ulCall == SWV_KEY_NONE) {
        IfLevel& l = levels[open - 1];
        l.bElse = true;
        l.ulElse = i;
        l.elseShadow = shadow;
        if (cjLive) {
          // The walk has reached the start of the else branch. Its needs go to saved map 1, and
          // the state behind the if comes back as the starting point for the other branch.
          memcpy(saved(l.ulSlot, 1), live.p, static_cast<size_t>(cjLive));
          memcpy(live.p, saved(l.ulSlot, 0), static_cast<size_t>(cjLive));
        }
        shadow = l.afterShadow;
        continue;
      }
      if (IfOpener(op) && open && levels[open - 1].ulCall == SWV_KEY_NONE) {
        IfLevel& l = levels[--open];
        --ifs;
        // Behind the opener either branch may run: what either needs, what both provide.
        const BYTE* other = saved(l.ulSlot, l.bElse ? 1 : 0);
        // Without an else the other way is to skip the body, so the state saved behind the if is
        // joined in.
        for (uint64_t b = 0; b < cjLive; ++b) live.p[b] |= other[b];
        shadow.Meet(l.bElse ? l.elseShadow : l.afterShadow);
        const DWORD parts = l.needs;
        // An if with nothing needed inside is left unmarked, and then its condition need not be
        // computed either.
        if (parts) {
          keepControl(i, parts);
          keepControl(l.ulEnd, parts);
          if (l.bElse) keepControl(l.ulElse, parts);
          for (DWORD p = 0; p < 2; ++p)
            if (parts & (p ? SWV_AR_OTHER : SWV_AR_POSITION)) MarkReads(live, in, p, 0xF);
          bubble(parts);
        }
        continue;
      }
      DWORD need[2] = {0, 0};
      DWORD parts = 0;  // this walk's: a function's records may carry others' from earlier calls
      if (ulSwvIlRegType(dest) == SWV_RT_OUTPUT) {
        const DWORD n = ulSwvIlRegNumber(dest);
        DWORD fresh = w;
        if (ulSwvIlDestRelMode(in)) {
          shadow.bUnknown = true;  // shadowing is no longer known past a relative write
        } else if (n < SWV_DECL_REGISTERS && !shadow.bUnknown) {
          // Walking backwards, later writes are already known. If one provides x and y, a write of
          // x, y and z here is needed for z alone.
          fresh = w & ~shadow.provided[n];
          // A write by opcode 12 does not count as providing its components, so earlier writes to
          // them stay.
          if (op != kNoWriteOutput) shadow.provided[n] |= w;
        }
        if (fresh) {
          // A position write keeps its whole mask when one fresh component belongs to the
          // position; other outputs are cut to the fresh ones.
          if (isPositionWrite(in, fresh))
            need[0] = w;
          else
            need[1] = fresh;
        }
      } else if (Tracked(dest) && !ulSwvIlDestRelMode(in)) {
        // Need is read before the kill, and the reads are marked after it. So in r0 = r0 + r1 with
        // r0.x needed, the write clears r0.x and the read makes it needed again for the
        // instructions before.
        need[0] = w & live.need(0, dest);
        need[1] = w & live.need(1, dest);
        live.kill(0, dest, w);
        live.kill(1, dest, w);
      } else {
        // The register hit by a relative write is not known, so no need is cleared by it.
        need[0] = need[1] = w ? w : 0;  // a relative or other write: kept for both
        if (!w) {
          // Kept for its effect: what it reads must be computed too.
          parts = SWV_AR_POSITION | SWV_AR_OTHER;
          if (r[i].ulControlKind & SWV_CK_READS)
            for (DWORD p = 0; p < 2; ++p) MarkReads(live, in, p, 0xF);
        }
      }
      for (DWORD p = 0; p < 2; ++p)
        if (need[p]) {
          parts |= p ? SWV_AR_OTHER : SWV_AR_POSITION;
          MarkReads(live, in, p, need[p]);
        }
      r[i].flFlags |= parts;
      r[i].ucPositionComponents |= static_cast<BYTE>(need[0]);
      r[i].ucOtherComponents |= static_cast<BYTE>(need[1]);
      if (need[0] && PositionSpecial(in)) pState->flFlags |= SWV_AN_POSITION_SPECIAL;
      bubble(parts);
    }
    // A function's instructions may be walked from several calls: write codes are reduced once, to what
    // every walk needed.
    for (DWORD i = 0; i < ulCount; ++i) {
      if ((r[i].flFlags & SWV_AR_MERGED) || !(r[i].flFlags & (SWV_AR_POSITION | SWV_AR_OTHER))) continue;
      if (ulSwvWrittenMask(&pList[i])) vSwvClearWriteCodes(&pList[i], r[i].ucPositionComponents | r[i].ucOtherComponents);
    }
    if (functionParts && last < ulCount) keepControl(last, functionParts);
  }

  // Compaction: what either part needs moves to the front in order, with its record.
  DWORD* keep1 = reinterpret_cast<DWORD*>(pState->keep[0].pbData);
  DWORD* keep2 = reinterpret_cast<DWORD*>(pState->keep[1].pbData);
  DWORD kept = 0, n1 = 0, n2 = 0;
  for (DWORD i = 0; i < ulCount; ++i) {
    if ((r[i].flFlags & SWV_AR_MERGED) || !(r[i].flFlags & (SWV_AR_POSITION | SWV_AR_OTHER))) continue;
    // kept never exceeds i, so an entry is copied down over one already handled.
    if (kept != i) {
      pList[kept] = pList[i];
      r[kept] = r[i];
    }
    // An instruction without write codes goes by its flag. One with them goes by its components,
    // so a list gets it just when some component is wanted there. An instruction can stand in both
    // lists.
    if (r[kept].ucPositionComponents || ((r[kept].flFlags & SWV_AR_POSITION) && !ulSwvWrittenMask(&pList[kept])))
      keep1[n1++] = kept;
    if (r[kept].ucOtherComponents || ((r[kept].flFlags & SWV_AR_OTHER) && !ulSwvWrittenMask(&pList[kept])))
      keep2[n2++] = kept;
    ++kept;
  }
  pState->aulKeepCount[0] = n1;
  pState->aulKeepCount[1] = n2;
  pState->keep[0].cjUsed = 4 * n1;
  pState->keep[1].cjUsed = 4 * n2;
  pState->ulCompacted = kept;
  return SWV_OK;
}

// ---- use counts, maps and the output write list ----

namespace {

constexpr DWORD kUseRead = 0x2, kUseReadTwice = 0x4, kUseOnlyDeclared = 0x8;
constexpr DWORD kCtxColourFloats = 0x8;  // execution-context flag: colours written as floats

SwvVariantWork& Current(SwvCompileState* s) { return s->aWork[s->ulCurrentVariant < SWV_VARIANTS ? s->ulCurrentVariant : 0]; }
const SwvIlInstr* List(const SwvVariantWork& w) { return reinterpret_cast<const SwvIlInstr*>(w.aBuffers[SWV_VW_INSTRUCTIONS].pbData); }
// The smaller of the stored count and what the buffer holds, so loops stay inside the list.
DWORD Count(const SwvVariantWork& w) {
  const DWORD n = w.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed / sizeof(SwvIlInstr);
  return w.ulInstructionCount < n ? w.ulInstructionCount : n;
}
DWORD Sources(const SwvIlInstr& in) {
  const DWORD n = ulSwvSourceCount(&in);
  return n < 2 ? n : 2 + (ulSwvIlOpcode(in) != 69 && n > 2);  // opcode 69 names its rows through source 1
}
// Distinct components the source's selectors name.
DWORD Selected(const DWORD* s) {
  DWORD m = 0;
  for (DWORD c = 0; c < 4; ++c)
    if (ulSwvIlSelector(s, c) < 4) m |= 1u << ulSwvIlSelector(s, c);
  return m;
}
// Rows by control value, as lSwvMergeDotProducts sets it: 0 and 2 are four rows, 1 and 3 three, 4
// two. Other values count as one row.
DWORD Rows(const SwvIlInstr& in) {
  static const DWORD kRows[5] = {4, 3, 4, 3, 2};
  return ulSwvIlControl(in) < 5 ? kRows[ulSwvIlControl(in)] : 1;
}

void CountInput(SwvVariantWork& w, DWORD reg, DWORD comps) {
  if (reg >= SWV_DECL_REGISTERS) return;
  for (DWORD c = 0; c < 4; ++c) {
    if (!(comps & (1u << c))) continue;
    const DWORD i = reg * 4 + c;
    // The counter stops at 65535 instead of wrapping to 0, which would make a much-read input look
    // unread.
    if (w.ausInputReads[i] < 0xFFFF) ++w.ausInputReads[i];
    w.aInputDecl[i].ucUse |= kUseRead;
    if (w.ausInputReads[i] > 1) w.aInputDecl[i].ucUse |= kUseReadTwice;
  }
}

}  // namespace

void vSwvCountInputUse(SwvCompileState* pState) {
  if (!pState) return;
  SwvVariantWork& w = Current(pState);
  memset(w.ausInputReads, 0, sizeof w.ausInputReads);
  // The three marks are results of the count, so they are cleared for a recount while bit 0x1
  // stays.
  for (SwvInputDecl& d : w.aInputDecl) d.ucUse &= ~(kUseRead | kUseReadTwice | kUseOnlyDeclared);
  const SwvIlInstr* list = List(w);
  for (DWORD i = 0; i < Count(w); ++i) {
    const SwvIlInstr& in = list[i];
    for (DWORD k = 0; k < Sources(in) && k < SWV_IL_SOURCES; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      const DWORD reg = ulSwvIlSourceReg(s);
      if (ulSwvIlRegType(reg) != SWV_RT_INPUT) continue;
      const DWORD n = ulSwvIlRegNumber(reg), comps = Selected(s);
      if (ulSwvIlSourceRelMode(s)) {
        // An index can reach registers behind the base, so each from n up counts as read.
        for (DWORD r = n; r < SWV_DECL_REGISTERS; ++r) CountInput(w, r, comps);
      } else if (ulSwvIlOpcode(in) == 69 && k == 1) {
        for (DWORD r = 0; r < Rows(in); ++r) CountInput(w, n + r, comps);
      } else {
        CountInput(w, n, comps);
      }
    }
  }
  // Exactly 0x1 means that the count above added no read mark to a declared input.
  for (SwvInputDecl& d : w.aInputDecl)
    if (d.ucUse == 0x1) d.ucUse |= kUseOnlyDeclared;
}

void vSwvCountConstantUse(SwvCompileState* pState) {
  if (!pState) return;
  SwvVariantWork& w = Current(pState);
  // A context that runs no generated body (interpreted, or generation off) never reads the broadcast copies.
  const SwvExecContext* x = pState->pContext;
  if (x && (x->ulInterpreter || (x->ulContextFlags & SWV_CTX_NO_GENERATION))) {
    memset(&w.aulDescription[SWV_DESC_CONST_USE], 0, SWV_CONST_USE_MAX * 4);
    w.aulDescription[SWV_DESC_CONST_USE_COUNT] = 0;
    return;
  }
  // One entry per register and component. Beyond 128 pairs new ones are left out, while those in
  // the table go on counting.
  struct Use {
    DWORD reg, comp, count;
  } table[128];
  DWORD used = 0;
  auto count = [&](DWORD reg, DWORD comps) {
    for (DWORD c = 0; c < 4; ++c) {
      if (!(comps & (1u << c))) continue;
      DWORD k = 0;
      while (k < used && !(table[k].reg == reg && table[k].comp == c)) ++k;
      if (k < used)
        ++table[k].count;
      else if (used < 128)
        table[used++] = {reg, c, 1};
    }
  };
  const SwvIlInstr* list = List(w);
  for (DWORD i = 0; i < Count(w); ++i) {
    const SwvIlInstr& in = list[i];
    const DWORD need = ulSwvWrittenMask(&in) ? ulSwvWrittenMask(&in) : 0xF;
    for (DWORD k = 0; k < Sources(in) && k < SWV_IL_SOURCES; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      const DWORD reg = ulSwvIlSourceReg(s);
      // A relative read names no fixed register, so it does not count.
      if (ulSwvIlRegType(reg) != SWV_RT_FLOAT || ulSwvIlSourceRelMode(s)) continue;
      const DWORD n = ulSwvIlRegNumber(reg);
      if (ulSwvIlOpcode(in) == 69 && k == 1) {
        for (DWORD r = 0; r < Rows(in); ++r) count(n + r, Selected(s));
      } else {
        count(n, SourceReads(in, k, need));
      }
    }
  }
  // Stable: the first-read pair leads among equal counts.
  for (bool bSwapped = true; bSwapped;) {
    bSwapped = false;
    for (DWORD k = 0; k + 1 < used; ++k)
      if (table[k].count < table[k + 1].count) {
        const Use t = table[k];
        table[k] = table[k + 1];
        table[k + 1] = t;
        bSwapped = true;
      }
  }
  // Each entry packs the register in the low 16 bits and the component above: register 5,
  // component 2 is 0x20005. Unused entries are 0, which is also register 0, component 0, so the
  // stored count has to tell them apart.
  const DWORD n = used < SWV_CONST_USE_MAX ? used : SWV_CONST_USE_MAX;
  for (DWORD k = 0; k < SWV_CONST_USE_MAX; ++k)
    w.aulDescription[SWV_DESC_CONST_USE + k] = k < n ? (table[k].reg & 0xFFFF) | table[k].comp << 16 : 0;
  w.aulDescription[SWV_DESC_CONST_USE_COUNT] = n;
}

void vSwvCompactMaps(SwvCompileState* pState) {
  if (!pState) return;
  // The input map takes declarations marked as read, so the count has to run first.
  vSwvCountInputUse(pState);
  SwvVariantWork& w = Current(pState);
  w.ulInputMapCount = w.ulOutputMapCount = 0;
  for (const SwvInputDecl& d : w.aInputDecl)
    if (d.ucCode && (d.ucUse & kUseRead)) w.aInputMap[w.ulInputMapCount++] = d;
  for (const SwvOutputDecl& d : w.aOutputDecl)
    if (d.ucCode) w.aOutputMap[w.ulOutputMapCount++] = d;
}

void vSwvBuildOutputWriteList(SwvCompileState* pState) {
  if (!pState) return;
  SwvVariantWork& w = Current(pState);
  const bool bColourFloats = pState->pContext && (pState->pContext->ulContextFlags & kCtxColourFloats);
  DWORD n = 0;
  for (DWORD i = 0; i < w.ulOutputMapCount; ++i) {
    const SwvOutputDecl& d = w.aOutputMap[i];
    DWORD ref = d.ulReg & 0x3FFFFF & ~(3u << 22);
    const DWORD comp = ulSwvIlRegComponent(d.ulReg);
    const DWORD type = ulSwvIlRegType(ref);
    // Types 33 and 34 are turned into input and output references, with the number in the low 16
    // bits kept.
    if (type == 33) ref = (ref & 0xFFFF) | SWV_RT_INPUT << 16;
    if (type == 34) ref = (ref & 0xFFFF) | SWV_RT_OUTPUT << 16;
    // The same register and declared output as the entry before: one entry.
    if (n && w.aOutputWrites[n - 1].usSlot == d.ucRegister && w.aOutputWrites[n - 1].ulReg == ref) {
      w.aOutputWrites[n - 1].ucMask |= static_cast<BYTE>(1u << comp);
      continue;
    }
    const DWORD kind = d.ucUsage == 0 ? SWV_OW_POSITION
                       : (d.ucUsage == 2 || d.ucUsage == 3) && !bColourFloats ? SWV_OW_COLOUR
                                                                                : SWV_OW_FLOATS;
    w.aOutputWrites[n++] = {d.ucRegister, 0, static_cast<BYTE>(1u << comp), 0, kind, ref};
  }
  // The colour writer packs all four channels, whatever is declared, so its mask is made full.
  for (DWORD i = 0; i < n; ++i)
    if (w.aOutputWrites[i].ulKind == SWV_OW_COLOUR) w.aOutputWrites[i].ucMask = 0xF;
  // By order word, the position entry behind every other.
  auto later = [](const SwvOutputWrite& a, const SwvOutputWrite& b) {
    // True when a belongs behind b: if just one of them is the position, that decides alone;
    // otherwise the order word does.
    const bool pa = a.ulKind == SWV_OW_POSITION, pb = b.ulKind == SWV_OW_POSITION;
    return pa != pb ? pa : a.ulOrder > b.ulOrder;
  };
  for (bool bSwapped = true; bSwapped;) {
    bSwapped = false;
    for (DWORD i = 0; i + 1 < n; ++i)
      if (later(w.aOutputWrites[i], w.aOutputWrites[i + 1])) {
        const SwvOutputWrite t = w.aOutputWrites[i];
        w.aOutputWrites[i] = w.aOutputWrites[i + 1];
        w.aOutputWrites[i + 1] = t;
        bSwapped = true;
      }
  }
  w.ulOutputWriteCount = n;
  w.ulUsedSlotCount = 0;
  // Slots come out in ascending order, each once, because the inner loop stops at the first match.
  for (DWORD slot = 0; slot < SWV_DECL_REGISTERS; ++slot)
    for (DWORD i = 0; i < w.ulOutputMapCount; ++i)
      if (w.aOutputMap[i].ucRegister == slot) {
        w.aulUsedSlots[w.ulUsedSlotCount++] = slot;
        break;
      }
}

// Copies the listed instructions of variant 0 into variant 1 or 2 and cuts their write codes to
// that part. The indices have to come from the analysis held in pAnalysis, since they pick the
// records as well, and variant 0 must hold the compacted list. An instruction writing x and y,
// with y wanted by the other part alone, keeps just x in variant 1.
DWORD dSwvCopyVariantList(SwvCompileState* pState, const DWORD* pulIndices, DWORD ulCount) {
  if (!pState || !pState->pAnalysis || (ulCount && !pulIndices)) return SWV_ERR_MISSING;
  const DWORD v = pState->ulCurrentVariant;
  if (v != 1 && v != 2) return SWV_ERR_INVALID;
  SwvVariantWork& src = pState->aWork[0];
  SwvVariantWork& dst = pState->aWork[v];
  const DWORD have = Count(src);
  const SwvAnalysisRecord* r = pSwvAnalysisRecords(pState->pAnalysis);
  if (pState->pAnalysis->records.cjUsed < uint64_t{have} * sizeof(SwvAnalysisRecord)) return SWV_ERR_INVALID;
  SwvBuffer& b = dst.aBuffers[SWV_VW_INSTRUCTIONS];
  const uint64_t cj = uint64_t{ulCount} * sizeof(SwvIlInstr);
  if (cj > 0x7FFFFFFF || dSwvBufReserve(static_cast<DWORD>(cj), &b) != SWV_OK) return SWV_ERR_NOMEMORY;
  auto* out = reinterpret_cast<SwvIlInstr*>(b.pbData);
  for (DWORD i = 0; i < ulCount; ++i) {
    if (pulIndices[i] >= have) return SWV_ERR_INVALID;
    out[i] = List(src)[pulIndices[i]];
    const DWORD keep = v == 1 ? r[pulIndices[i]].ucPositionComponents : r[pulIndices[i]].ucOtherComponents;
    if (ulSwvWrittenMask(&out[i])) vSwvClearWriteCodes(&out[i], keep);
  }
  b.cjUsed = static_cast<DWORD>(cj);
  dst.parse.ulLanguage = src.parse.ulLanguage;
  dst.parse.ulVersion = src.parse.ulVersion;
  dst.ulInstructionCount = ulCount;
  dst.parse.ulHash = ulSwvHashLookup2(out, static_cast<DWORD>(cj));
  dst.flFlags |= SWV_VW_PARSED;
  return SWV_OK;
}

// ---- variants ----

namespace {

DWORD WrittenComponents(const SwvVariantWork& w) {
  DWORD n = 0;
  for (DWORD i = 0; i < Count(w); ++i) {
    const DWORD m = ulSwvWrittenMask(&List(w)[i]);
    for (DWORD c = 0; c < 4; ++c) n += (m >> c) & 1;
  }
  return n;
}

DWORD CopyBuffer(const SwvBuffer& from, SwvBuffer& to) {
  if (dSwvBufReserve(from.cjUsed, &to) != SWV_OK) return SWV_ERR_NOMEMORY;
  if (from.cjUsed) memcpy(to.pbData, from.pbData, from.cjUsed);
  to.cjUsed = from.cjUsed;
  return SWV_OK;
}

void TakeInput(SwvVariantWork& w, const SwvVariantWork& w0, DWORD reg, DWORD comps) {
  if (reg >= SWV_DECL_REGISTERS) return;
  for (DWORD c = 0; c < 4; ++c)
    if (comps & (1u << c)) w.aInputDecl[reg * 4 + c] = w0.aInputDecl[reg * 4 + c];
  for (DWORD k = 0; k < SWV_SPECIAL_INPUTS; ++k)
    if (w0.aSpecialInputs[k].ucPresent && ulSwvIlRegNumber(w0.aSpecialInputs[k].ulReg) == reg &&
        ulSwvIlRegType(w0.aSpecialInputs[k].ulReg) == SWV_RT_INPUT)
      w.aSpecialInputs[k] = w0.aSpecialInputs[k];
}

// Variant 0's declared output entries for the register, components up to 'upTo'.
void TakeOutput(SwvVariantWork& w, const SwvVariantWork& w0, DWORD reg, DWORD upTo, bool bAll) {
  for (DWORD i = 0; i < SWV_DECL_REGISTERS * 4; ++i) {
    const SwvOutputDecl& d = w0.aOutputDecl[i];
    if (!d.ucCode) continue;
    if (!bAll && (ulSwvIlRegNumber(d.ulReg) != reg || ulSwvIlRegComponent(d.ulReg) > upTo)) continue;
    // Counted when the entry is new, so an output written by several instructions is not counted
    // twice.
    if (!w.aOutputDecl[i].ucCode) ++w.parse.ulOutputCount;
    w.aOutputDecl[i] = d;
  }
}

}  // namespace

// Fills the variant's declarations with those of variant 0 that its own instructions use, then
// builds the maps from them and the write list from the output map. Runs after the variant's list
// is in place, and needs the declarations and parse results of variant 0.
void vSwvDeriveVariantMaps(SwvCompileState* pState) {
  if (!pState) return;
  const DWORD v = pState->ulCurrentVariant;
  if (v != 1 && v != 2) return;
  SwvVariantWork& w = pState->aWork[v];
  const SwvVariantWork& w0 = pState->aWork[0];
  memset(w.aInputDecl, 0, sizeof w.aInputDecl);
  memset(w.aOutputDecl, 0, sizeof w.aOutputDecl);
  memset(w.aSpecialInputs, 0, sizeof w.aSpecialInputs);
  w.parse.ulOutputCount = 0;
  const DWORD pos = w0.parse.ulPositionRegister;
  for (DWORD i = 0; i < Count(w); ++i) {
    const SwvIlInstr& in = List(w)[i];
    for (DWORD k = 0; k < Sources(in) && k < SWV_IL_SOURCES; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      const DWORD reg = ulSwvIlSourceReg(s);
      if (ulSwvIlRegType(reg) != SWV_RT_INPUT) continue;
      if (ulSwvIlSourceRelMode(s)) {
        for (DWORD r = 0; r < SWV_DECL_REGISTERS; ++r) TakeInput(w, w0, r, 0xF);
      } else if (ulSwvIlOpcode(in) == 69 && k == 1) {
        for (DWORD r = 0; r < Rows(in); ++r) TakeInput(w, w0, ulSwvIlRegNumber(reg) + r, Selected(s));
      } else {
        TakeInput(w, w0, ulSwvIlRegNumber(reg), Selected(s));
      }
    }
    const DWORD dest = ulSwvIlDest(in), m = ulSwvWrittenMask(&in);
    if (ulSwvIlRegType(dest) != SWV_RT_OUTPUT || !m) continue;
    // An output is taken from x up to the highest component written: a write of z alone takes the
    // entries for x, y and z.
    DWORD top = 0;
    for (DWORD c = 0; c < 4; ++c)
      if (m & (1u << c)) top = c;
    if (ulSwvIlDestRelMode(in))
      TakeOutput(w, w0, 0, 3, true);
    else if (v == 1 && ulSwvIlRegNumber(dest) == pos)
      TakeOutput(w, w0, pos, 3, false);
    else
      TakeOutput(w, w0, ulSwvIlRegNumber(dest), top, false);
  }
  // The position belongs to variant 1; its entries can have come in here through a relative write,
  // for instance, which takes all outputs.
  if (v == 2)
    for (SwvOutputDecl& d : w.aOutputDecl)
      if (d.ucCode && ulSwvIlRegNumber(d.ulReg) == pos) {
        d = SwvOutputDecl{};
        --w.parse.ulOutputCount;
      }
  w.parse.ulPositionRegister = w0.parse.ulPositionRegister;
  w.parse.ulPositionMask = w0.parse.ulPositionMask;
  w.parse.ulIndexCount = w0.parse.ulIndexCount;
  for (DWORD k = 0; k < 4; ++k) {
    w.parse.abIndexList[k] = w0.parse.abIndexList[k];
    w.parse.abIndexValue[w0.parse.abIndexList[k]] = w0.parse.abIndexValue[w0.parse.abIndexList[k]];
  }
  vSwvCompactMaps(pState);
  vSwvBuildOutputWriteList(pState);
}

namespace {

// A source pair is identical when register, selectors, modifiers and address all agree.
bool SameSources(const SwvIlInstr& in) { return memcmp(pSwvIlSource(in, 0), pSwvIlSource(in, 1), 16) == 0; }

// Wider than PositionSpecial: opcodes 7 and 52 count too in a list that comes from the compiler.
bool MarksPositionSpecial(const SwvIlInstr& in) {
  const DWORD op = ulSwvIlOpcode(in);
  return op == 7 || op == 52 || op == 87 || op == 94 || (op == 86 && !SameSources(in));
}

DWORD LiteralFromRecord(SwvBuffer& table, const SwvIlInstr& in) {
  const DWORD r = ulSwvIlRegNumber(ulSwvIlDest(in));
  if (r >= SWV_LITERAL_REGION_BYTES / 16 - 1) return SWV_ERR_INVALID;
  const DWORD cjEnd = (r + 1) * 16;
  // The table grows to hold literal r and the gap is zeroed: literal 3 in an empty table makes it
  // 64 bytes, with 0 to 2 all zero.
  if (table.cjUsed < cjEnd) {
    if (dSwvBufReserve(cjEnd, &table) != SWV_OK) return SWV_ERR_NOMEMORY;
    memset(table.pbData + table.cjUsed, 0, cjEnd - table.cjUsed);
    table.cjUsed = cjEnd;
  }
  // The compiler's literal declaration carries its four values where a first source would sit.
  memcpy(table.pbData + r * 16, &in.aulWord[7], 16);
  return SWV_OK;
}

// A texture instruction names its sampler by the entry of the parsed sampler list it uses.
void BindSampler(SwvIlInstr& in, const SwvBuffer& samplers) {
  const DWORD op = ulSwvIlOpcode(in);
  if (!(SwvOpInfoTable[op].flFlags & SWV_OPF_TEXTURE)) return;
  // Opcodes 136 to 141 carry the sampler number in the control value; other texture opcodes use
  // sampler 0. Without a match in the list, word 4 stays as it was.
  const DWORD ulSampler = op >= 136 && op <= 141 ? ulSwvIlControl(in) & 0xFF : 0;
  const auto* e = reinterpret_cast<const DWORD*>(samplers.pbData);
  for (DWORD i = 0; e && i < samplers.cjUsed / 4; ++i)
    if ((e[i] & 0xFF) == ulSampler) {
      in.aulWord[4] = e[i];
      return;
    }
}

// Takes the compiler's records over into the variant's work area.
DWORD TakeCompiledList(SwvCompileState* s, DWORD v, const SwvIlInstr* list, DWORD n) {
  SwvVariantWork& w0 = s->aWork[0];
  SwvVariantWork& w = s->aWork[v];
  SwvBuffer& b = w.aBuffers[SWV_VW_INSTRUCTIONS];
  const uint64_t cj = uint64_t{n} * sizeof(SwvIlInstr);
  if (cj > 0x7FFFFFFF || dSwvBufReserve(static_cast<DWORD>(cj), &b) != SWV_OK) return SWV_ERR_NOMEMORY;
  // Variants 1 and 2 start from the literals of variant 0; literal records in their own list then
  // overwrite or extend the copy.
  if (v != 0 && CopyBuffer(w0.aBuffers[SWV_VW_LITERAL_TABLE], w.aBuffers[SWV_VW_LITERAL_TABLE]) != SWV_OK)
    return SWV_ERR_NOMEMORY;
  const DWORD ulTemps = s->pContext->aulLimits[SWV_L_TEMPS];
  if (ulTemps < SWV_TEMP_SPARE) return SWV_ERR_INVALID;
  SwvRemapSlot remap[SWV_REMAP_SLOTS];
  // The last SWV_REMAP_SLOTS temporaries are set aside for remapping: with 32 temporaries and 4
  // slots they would be 28 to 31.
  for (DWORD i = 0; i < SWV_REMAP_SLOTS; ++i) remap[i] = {0, ulTemps - SWV_REMAP_SLOTS + i, 0};
  DWORD ulPosition = w0.parse.ulPositionRegister;
  SwvParseContext c{&ulPosition, remap, &w0.aBuffers[SWV_VW_RANGES], w0.parse.aulConstBlock, w0.parse.ulShaderType,
                    0, ulTemps, s->pContext->aulLimits, SWV_OK};
  auto* out = reinterpret_cast<SwvIlInstr*>(b.pbData);
  for (DWORD i = 0; i < n; ++i) {
    out[i] = list[i];
    const DWORD op = ulSwvIlOpcode(out[i]);
    if (op >= SWV_IL_OPCODES) return SWV_ERR_INVALID;
    // A literal declaration is put in the table and stays in the list without being remapped.
    if (op == 121) {
      if (DWORD st = LiteralFromRecord(w.aBuffers[SWV_VW_LITERAL_TABLE], out[i])) return st;
      continue;
    }
    if (v == 1 && MarksPositionSpecial(out[i])) s->flOutFlags |= 0x80000000u;
    // Set before each call, so a refusal that gives no status of its own comes back as
    // SWV_ERR_INVALID.
    c.ulStatus = SWV_ERR_INVALID;
    if (lSwvRemapRecord(&out[i], &c) < 0) return c.ulStatus;
    BindSampler(out[i], w0.aBuffers[SWV_VW_SAMPLERS]);
  }
  b.cjUsed = static_cast<DWORD>(cj);
  w.parse.ulLanguage = w0.parse.ulLanguage;
  w.parse.ulVersion = w0.parse.ulVersion;
  w.ulInstructionCount = n;
  w.ulWrittenComponents = WrittenComponents(w);
  w.parse.ulHash = ulSwvHashLookup2(b.pbData, b.cjUsed);
  w.flFlags |= SWV_VW_PARSED;
  return SWV_OK;
}

// The variant number sits from bit 8 up; the other mode bits are kept.
void SetVariantMode(SwvCodegen* g, DWORD v) {
  const DWORD mode = static_cast<DWORD>(reinterpret_cast<uintptr_t>(g->ops.apSlot[SWV_CG_MODE]));
  g->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(uintptr_t{(mode & ~SWV_CGM_VARIANT_MASK) | v << 8});
}

// Every variant of the mask is the compiler's rewrite of the program for its mode.
DWORD BuildThroughCompiler(SwvCompileState* s, DWORD ulMask) {
  SwvCodegen* g = s->pCodegen;
  if (!g->pfnCompilerCreate && !g->pfnCompilerCompile && !g->pfnCompilerDestroy) return SWV_ERR_MISSING;
  const DWORD* tokens = s->aWork[0].parse.pTokens;
  const DWORD ulTokens = s->aWork[0].parse.ulTokenCount;
  for (DWORD v = 0; v < SWV_VARIANTS; ++v) {
    if (!(ulMask & (1u << v))) continue;
    s->ulCurrentVariant = v;
    s->aWork[v].ulConstantSet = s->pContext->ulFloatBank;
    SetVariantMode(g, v);
    DWORD n = 0;
    const SwvIlInstr* list = nullptr;
    DWORD st = dSwvBridgeCompile(g, tokens, ulTokens, s->aWork[0].parse.ulShaderType, &n, &list);
    // An empty result is accepted without a list; a count without one is an error.
    if (st == SWV_OK) st = n && !list ? SWV_ERR_INVALID : TakeCompiledList(s, v, list, n);
    // Freed before the status is looked at, so a failed takeover does not leave the compiler's
    // list behind.
    if (list) dSwvBridgeFree(g, const_cast<SwvIlInstr*>(list));
    if (st != SWV_OK) return st;
    if (v == 0) {
      vSwvCompactMaps(s);
      vSwvBuildOutputWriteList(s);
    } else {
      vSwvDeriveVariantMaps(s);
    }
    vSwvCountConstantUse(s);
  }
  return SWV_OK;
}

}  // namespace

// Three ways: an interpreted or one-variant context uses the list as it is, ignoring the mask; an
// enabled bridge compiles each variant; otherwise variant 0 is analysed and split. The analysis
// runs even if the mask leaves variant 0 out, because the others are copied from its compacted
// list. A failure returns at once, with variants already built left as they are.
DWORD dSwvBuildVariants(SwvCompileState* pState, DWORD ulMask) {
  if (!pState || !pState->pContext) return SWV_ERR_MISSING;
  SwvExecContext* x = pState->pContext;
  if (x->ulInterpreter || (x->ulModeFlags & SWV_MODE_ONE_VARIANT)) {
    pState->ulCurrentVariant = 0;
    pState->aWork[0].ulConstantSet = x->ulFloatBank;
    vSwvCompactMaps(pState);
    vSwvBuildOutputWriteList(pState);
    return SWV_OK;
  }
  if (pState->pCodegen && pState->pCodegen->ulBridgeEnabled) return BuildThroughCompiler(pState, ulMask);
  if (!pState->pAnalysis) return SWV_ERR_MISSING;
  SwvVariantWork& w0 = pState->aWork[0];
  const DWORD n0 = Count(w0);
  DWORD st = dSwvAnalyseProgram(pState->pAnalysis, reinterpret_cast<SwvIlInstr*>(w0.aBuffers[SWV_VW_INSTRUCTIONS].pbData),
                                n0, ulSwvIlReg(SWV_RT_OUTPUT, w0.parse.ulPositionRegister), w0.parse.ulPositionMask);
  if (st != SWV_OK) return st;
  const SwvAnalysisState* a = pState->pAnalysis;
  // The merge and the reduced write codes changed the list, so length, component count and hash
  // are taken anew before variants are copied.
  w0.ulInstructionCount = a->ulCompacted;
  w0.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed = a->ulCompacted * sizeof(SwvIlInstr);
  w0.ulWrittenComponents = WrittenComponents(w0);
  w0.parse.ulHash = ulSwvHashLookup2(w0.aBuffers[SWV_VW_INSTRUCTIONS].pbData, w0.aBuffers[SWV_VW_INSTRUCTIONS].cjUsed);
  if (a->flFlags & SWV_AN_POSITION_SPECIAL) pState->flOutFlags |= 0x80000000u;
  for (DWORD v = 0; v < 3; ++v) {
    if (!(ulMask & (1u << v))) continue;
    pState->ulCurrentVariant = v;
    pState->aWork[v].ulConstantSet = x->ulFloatBank;
    if (v == 0) {
      vSwvCompactMaps(pState);
      vSwvBuildOutputWriteList(pState);
    } else {
      SwvVariantWork& w = pState->aWork[v];
      // Keep list 0 belongs to variant 1, the position, and keep list 1 to variant 2.
      if ((st = dSwvCopyVariantList(pState, pSwvKeepList(a, v - 1), a->aulKeepCount[v - 1])) != SWV_OK) return st;
      if ((st = CopyBuffer(w0.aBuffers[SWV_VW_LITERAL_TABLE], w.aBuffers[SWV_VW_LITERAL_TABLE])) != SWV_OK) return st;
      w.ulWrittenComponents = WrittenComponents(w);
      vSwvDeriveVariantMaps(pState);
    }
    vSwvCountConstantUse(pState);
  }
  return SWV_OK;
}

// A negative region offset means the file has no place and gives SWV_KEY_NONE. Float constants lie
// in banks, 16 bytes a register: bank 2 with 256 constants a bank starts 8192 bytes behind the
// base. The sum is formed in 64 bits so that too large a bank is caught and not wrapped.
DWORD ulSwvRegisterFileAddress(DWORD ulReg, const SwvExecContext* pContext) {
  if (!pContext) return SWV_KEY_NONE;
  const DWORD t = ulSwvIlRegType(ulReg);
  const LONG base = pContext->alRegionOffset[t];
  if (base < 0) return SWV_KEY_NONE;
  if (t != SWV_RT_FLOAT) return static_cast<DWORD>(base);
  const uint64_t a = uint64_t(static_cast<DWORD>(base)) +
                     uint64_t{pContext->ulFloatBank} * pContext->aulLimits[SWV_L_FLOAT_CONSTS] * 16;
  return a < SWV_KEY_NONE ? static_cast<DWORD>(a) : SWV_KEY_NONE;
}

// ---- jump table (interpreted mode) ----

namespace {

// Marks for entries not yet resolved. kJtContinue holds the bits of kJtCall and kJtBreak together,
// so testing one bit does not tell the kinds apart. The same values tag the open blocks on the
// stack.
constexpr DWORD kJtCall = 0x10000000, kJtBreak = 0x20000000, kJtContinue = 0x30000000, kJtFunction = 0x40000000;
constexpr DWORD kJtKind = 0x30000000, kJtIndex = 0x0FFFFFFF;

}  // namespace

// Fills one entry per instruction with the index to go on at, in a single pass: a forward jump
// leaves a mark that the closing instruction or the function replaces. Entries of instructions
// that do not jump stay 0. Does nothing and returns SWV_OK unless the context is interpreted and
// aulControlFlow[0] is set.
DWORD dSwvBuildJumpTable(SwvCompileState* pState) {
  if (!pState) return SWV_ERR_MISSING;
  SwvVariantWork& w = Current(pState);
  if (!pState->pContext || !pState->pContext->ulInterpreter || !pState->aulControlFlow[0]) return SWV_OK;
  const SwvBuffer& list = w.aBuffers[SWV_VW_INSTRUCTIONS];
  const SwvBuffer& counts = w.aBuffers[SWV_VW_TOKEN_COUNTS];
  const DWORD n = counts.cjUsed / 4 < w.ulInstructionCount ? counts.cjUsed / 4 : w.ulInstructionCount;
  const DWORD cjTokens = list.cjUsed;
  SwvBuffer& jt = w.aBuffers[SWV_VW_JUMP_TABLE];
  // The table, then the stack of open blocks behind it.
  if (uint64_t{n} * 8 > 0x7FFFFFFF || dSwvBufReserve(n * 8, &jt) != SWV_OK) return SWV_ERR_NOMEMORY;
  DWORD* t = reinterpret_cast<DWORD*>(jt.pbData);
  // n entries are enough for the stack, as an instruction opens at most one block.
  DWORD* stack = t + n;
  DWORD depth = 0;
  memset(t, 0, n * 4ull);
  const auto* tokens = reinterpret_cast<const DWORD*>(list.pbData);
  const auto* cnt = reinterpret_cast<const DWORD*>(counts.pbData);
  uint64_t pos = 0;
  for (DWORD i = 0; i < n; ++i) {
    const DWORD len = cnt[i];
    // A length of 0, or one that runs past the token buffer, ends the build, so tok below stays
    // inside the buffer.
    if (len == 0 || (pos + len) * 4 > cjTokens) return SWV_ERR_INVALID;
    const DWORD* tok = tokens + pos;
    pos += len;
    const DWORD op = tok[0] & 0xFFFF;
    auto label = [&](DWORD k) { return k < len ? tok[k] & 0xFFFF : 0xFFFF; };
    switch (op) {
      case 6: case 7: t[i] = kJtBreak; break;
      case 16: case 17: t[i] = kJtContinue; break;
      case 8: case 9: {
        const DWORD l = label(op == 8 ? 1 : 2);
        // A call to a function already passed finds its kJtFunction mark and is resolved here;
        // otherwise the mark waits for opcode 50.
        t[i] = kJtCall | l;
        for (DWORD k = 0; k < i; ++k)
          if (t[k] == (kJtFunction | l)) t[i] = k;
        break;
      }
      case 52: case 53: case 111: case 112: stack[depth++] = i | kJtCall; break;
      case 62: case 113: stack[depth++] = i | kJtBreak; break;
      case 114: stack[depth++] = i | kJtContinue; break;
      case 39:
        if (!depth) return SWV_ERR_INVALID;
        // The opener jumps to the else, and the else takes its place on the stack, with the same
        // kind, to be sent to the end.
        t[stack[depth - 1] & kJtIndex] = i;
        stack[depth - 1] = i | (stack[depth - 1] & kJtKind);
        break;
      case 41:
        if (!depth) return SWV_ERR_INVALID;
        t[stack[--depth] & kJtIndex] = i;
        break;
      case 42: {
        if (!depth) return SWV_ERR_INVALID;
        // With the opener at 4, a break at 6 and the end at 9, entries 4 and 6 become 9, and entry
        // 9 becomes 5, back to the first body instruction. Inner loops were closed earlier, so
        // marks still found belong to this one.
        const DWORD opener = stack[--depth] & kJtIndex;
        for (DWORD k = opener + 1; k < i; ++k)
          if (t[k] == kJtBreak || t[k] == kJtContinue) t[k] = i;
        t[opener] = i;
        t[i] = opener + 1;
        break;
      }
      // This closer resolves breaks and leaves continue marks for the loop around it; the opener's
      // entry is not changed.
      case 109: {
        if (!depth) return SWV_ERR_INVALID;
        const DWORD opener = stack[--depth] & kJtIndex;
        for (DWORD k = opener + 1; k < i; ++k)
          if (t[k] == kJtBreak) t[k] = i;
        break;
      }
      case 50: {
        const DWORD l = label(1);
        for (DWORD k = 0; k < i; ++k)
          if (t[k] == (kJtCall | l)) t[k] = i;
        // The function's own entry keeps the label, so calls further down can find it.
        t[i] = l | kJtFunction;
        break;
      }
      default: break;
    }
  }
  // Calls without a function and continues without a loop go to n, one past the last instruction,
  // as do blocks left open.
  for (DWORD i = 0; i < n; ++i)
    if ((t[i] & kJtCall) && !(t[i] & kJtFunction)) t[i] = n;
  while (depth) t[stack[--depth] & kJtIndex] = n;
  jt.cjUsed = n * 4;
  return SWV_OK;
}
