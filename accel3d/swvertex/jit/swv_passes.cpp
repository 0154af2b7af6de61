// IR optimisation passes: block analysis, store forwarding, dead-instruction removal, store sinking, store
// sorting and independent-instruction hoisting.
#include "swvertex/swv_passes.h"

#include <cstring>

#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_x86.h"

// Tunes a list of intermediate instruction records in place. Block analysis runs first and records
// where straight-line runs begin, where the main program ends and where the last loop lies; the
// later passes work block by block from those positions, which are computed once and not
// refreshed. Forwarding turns reloads into register copies, removal erases results that nobody
// needs, and the remaining passes only reorder records inside a block. Register sets and operand
// comparisons decide which records depend on each other. This table maps each bit of a resource
// mask to the register it implies, with 255 meaning none.
const BYTE SwvImplicitRegTable[9] = {SWV_REG_FLAGS_PSEUDO, 4, 255, 255, 7, 6, 1, 0, 2};

namespace {

constexpr DWORD kFileBase = 3;  // R3 after folding
constexpr DWORD kCallRm = 15, kCallRel = SWV_X86_CALL_REL;

// Unknown rows (pseudo-instructions left unexpanded) count as ordering barriers with no operands.
struct RowInfo {
  DWORD ulReads, ulWrites, ulFlags;
};
RowInfo Row(WORD op) {
  // Because such a row claims to write control, block analysis ends a block right after it, and no
  // pass carries a value across it.
  if (op >= SWV_X86_ROW_COUNT) return {SWV_RES_CONTROL, SWV_RES_CONTROL, SWV_X86_NO_OPERANDS};
  const SwvX86Row& r = SwvX86OpTable[op];
  return {r.ulReads, r.ulWrites, r.ulFlags};
}
// A branch keeps its target number in the source operand, so it counts as having no operands here;
// otherwise Src would hand that number to the alias tests as if it were a register.
bool HasOperands(const SwvIrInstr& i) { return !(Row(i.usOpcode).ulFlags & (SWV_X86_NO_OPERANDS | SWV_X86_BRANCH)); }
bool IsBranch(const SwvIrInstr& i) { return (Row(i.usOpcode).ulFlags & SWV_X86_BRANCH) != 0; }
// True when the result does not depend on the old destination value, so such a record can make an
// earlier write of the same place useless.
bool IsPureMove(const SwvIrInstr& i) {
  const DWORD f = Row(i.usOpcode).ulFlags;
  return (f & SWV_X86_PURE_WRITE) && !(f & SWV_X86_NO_DST_WRITE);
}
bool WritesDst(const SwvIrInstr& i) {
  return HasOperands(i) && ulSwvMode(i.dst) != SWV_AM_NONE && !(Row(i.usOpcode).ulFlags & SWV_X86_NO_DST_WRITE);
}
// The source operand, or none for rows without operands.
SwvOperand Src(const SwvIrInstr& i) { return HasOperands(i) ? i.src : SwvNoOperand(); }
SwvOperand Dst(const SwvIrInstr& i) { return HasOperands(i) ? i.dst : SwvNoOperand(); }

// Strips the class bits from a pointer-class register so that it compares equal to the plain
// number: pointer-class register 3 becomes 3, the file base. Virtual registers pass through
// unchanged, and other classes keep their bits and stay distinct.
DWORD Fold(DWORD v) {
  if (v & SWV_REG_VIRTUAL) return v;
  return (v & SWV_REG_CLASS_MASK) == SWV_REG_PTR ? v & 0x3F : v;
}
bool IsMemory(DWORD mode) { return mode != SWV_AM_REG && mode != SWV_AM_NONE && mode <= SWV_AM_SIB8_DISP32; }
bool HasBase(DWORD mode) { return mode <= SWV_AM_BASE_DISP || (mode >= SWV_AM_SIB1 && mode <= SWV_AM_SIB8_DISP32); }
bool OnFileBase(const SwvOperand& op) { return HasBase(ulSwvMode(op)) && Fold(op.ulValue) == kFileBase; }
// [R3 + d]: an engine register.
bool IsFileSlot(const SwvOperand& op) { return ulSwvMode(op) == SWV_AM_BASE_DISP && Fold(op.ulValue) == kFileBase; }
// [R3 + ...] through an index or any form other than [R3 + d]: it may reach any engine register.
bool IsIndexedFile(const SwvOperand& op) { return OnFileBase(op) && ulSwvMode(op) != SWV_AM_BASE_DISP; }
bool IsRegister(const SwvOperand& op) { return ulSwvMode(op) == SWV_AM_REG; }

// Compares the full displacement, unlike the alias test, which stops at the 16-byte row.
// Forwarding needs this strict form, since two places in one row may hold different values. For
// modes outside the two listed ranges the displacement is ignored.
bool Exact(const SwvOperand& a, const SwvOperand& b) {
  const DWORD m = ulSwvMode(a);
  if (m != ulSwvMode(b) || Fold(a.ulValue) != Fold(b.ulValue) || ulSwvIndexReg(a) != ulSwvIndexReg(b)) return false;
  const bool bDisp = (m >= 1 && m <= 11) || (m >= 13 && m <= 25);
  return !bDisp || a.lDisp == b.lDisp;
}
// Shifting by 4 compares 16-byte rows: displacements 0x20 and 0x2C both give 2 and match, while
// 0x30 gives 3 and does not.
bool SameRow(const SwvOperand& a, const SwvOperand& b) {
  return ulSwvMode(a) == ulSwvMode(b) && Fold(a.ulValue) == Fold(b.ulValue) && (a.lDisp >> 4) == (b.lDisp >> 4) &&
         ulSwvIndexReg(a) == ulSwvIndexReg(b);
}

bool IsMove(const SwvEmitter* e, const SwvIrInstr& i) {
  const DWORD op = i.usOpcode;
  return op == e->levelOps.aulOp[SWV_OP_MOVE] || op == SWV_X86_MOVE16 || op == SWV_X86_MOVUPS || op == 69;
}
// Says nothing about the source operand, so a caller that needs a register there has to test for
// it.
bool IsStore(const SwvEmitter* e, const SwvIrInstr& i) { return IsMove(e, i) && IsFileSlot(i.dst); }

// View of the list shared by the passes. It caches the record count when opened, and positions are
// plain indexes into one contiguous array, so inserting or removing records during a pass would
// invalidate both.
struct Ctx {
  SwvIrPassWork* w;
  SwvEmitter* e;
  SwvBuffer* list;
  DWORD n;
  LONG lOutLo, lOutHi;  // output-register range of the register files
  SwvIrInstr& at(DWORD p) const { return *pSwvIrAt(list, p); }
  const DWORD* starts() const { return reinterpret_cast<const DWORD*>(w->blockStarts.pbData); }
  // The last entry is the end marker, not a block, hence the minus one. An empty table gives 0
  // instead of wrapping around.
  DWORD blocks() const { return w->blockStarts.cjUsed / 4 ? w->blockStarts.cjUsed / 4 - 1 : 0; }
  // With the default range 0 to 0 this is false for every operand, which is what happens when no
  // owner or no valid range is known.
  bool inOutputs(const SwvOperand& op) const { return op.lDisp >= lOutLo && op.lDisp < lOutHi; }
  // List position of a branch's target, or -1.
  LONG target(const SwvIrInstr& i) const {
    const DWORD idx = i.src.ulValue & 0xFFFF;
    SwvIrInstr* p = pSwvFindIrInstr(list, idx);
    // The lookup may hand back a record with another number, so the match is checked before the
    // pointer is turned into a position.
    if (!p || p->usIndex != idx) return -1;
    return static_cast<LONG>(p - pSwvIrAt(list, 0));
  }
};

bool Open(SwvIrPassWork* pWork, Ctx* c, bool bNeedBlocks = true) {
  if (!pWork || !pWork->pEmitter || !pWork->pEmitter->pIrList || !pWork->pEmitter->pIrList->pbData) return false;
  c->w = pWork;
  c->e = pWork->pEmitter;
  c->list = c->e->pIrList;
  c->n = ulSwvIrCount(c->list);
  c->lOutLo = c->lOutHi = 0;
  if (const SwvExecContext* x = c->e->pOwner) {
    const LONG lo = x->alRegionOffset[SWV_RT_OUTPUT], hi = x->alRegionOffset[SWV_RT_TEMP];
    if (lo >= 0 && hi > lo) {
      c->lOutLo = lo;
      c->lOutHi = hi;
    }
  }
  if (!bNeedBlocks) return true;
  // The block starts must describe this list.
  const DWORD k = pWork->blockStarts.cjUsed / 4;
  // The end marker has to equal the current record count. An empty list yields only one entry and
  // is refused here, so the passes can rely on at least one block. Only a change in count is
  // noticed, not a change in order.
  return k >= 2 && c->starts()[k - 1] == c->n;
}

// Moves the record at 'from' to 'to', shifting the records in between by one.
void MoveRecord(Ctx& c, DWORD from, DWORD to) {
  if (from == to) return;
  // The record is copied first because the shift overwrites its old slot. Moving 5 to 8 puts the
  // former 6, 7 and 8 at 5, 6 and 7; moving 8 to 5 puts the former 5, 6 and 7 at 6, 7 and 8.
  SwvIrInstr moved = c.at(from);
  SwvIrInstr* base = pSwvIrAt(c.list, 0);
  if (from > to)
    memmove(base + to + 1, base + to, (from - to) * sizeof(SwvIrInstr));
  else
    memmove(base + from, base + from + 1, (to - from) * sizeof(SwvIrInstr));
  base[to] = moved;
}

// Collects the registers needed to form an address. Nothing is added for a register operand, and
// an absolute address contributes no base. Index-only forms carry their register in the value
// field, so it is added in the same way as a base.
void AddAddressRegs(SwvRegSet* s, const SwvOperand& op) {
  const DWORD m = ulSwvMode(op);
  if (!IsMemory(m)) return;
  const SwvOperand base = SwvRegOperand(HasBase(m) ? op.ulValue : (m == SWV_AM_ABS ? 0 : op.ulValue));
  if (m != SWV_AM_ABS) vSwvRegSetAddOperand(s, &base);
  const DWORD idx = ulSwvIndexReg(op);
  if (m >= SWV_AM_SIB1 && idx != SWV_NO_INDEX) {
    const SwvOperand ix = SwvRegOperand(SWV_REG_PTR | (idx & 0xF));
    vSwvRegSetAddOperand(s, &ix);
  }
}
bool SetHasBit(const SwvRegSet& s, DWORD b) { return b < 68 && (s.aulBits[b / 32] >> (b % 32)) & 1; }
// Whether anything the operand names (its register, or the registers of its address) is in the set.
bool SetTouches(const SwvRegSet& s, const SwvOperand& op) {
  // For a memory operand only its address registers are tested, never the memory itself. Conflicts
  // between memory places need the pairwise comparison in CanMove.
  SwvRegSet one{};
  if (IsRegister(op))
    vSwvRegSetAddOperand(&one, &op);
  else
    AddAddressRegs(&one, op);
  for (DWORD k = 0; k < 3; ++k)
    if (one.aulBits[k] & s.aulBits[k]) return true;
  return false;
}

}  // namespace

// ---- operands and register sets ----

bool bSwvOperandAliases(const SwvOperand* pA, const SwvOperand* pB) {
  if (!pA || !pB) return false;
  const DWORD va = Fold(pA->ulValue), vb = Fold(pB->ulValue);
  const DWORD ia = Fold(ulSwvIndexReg(*pA)), ib = Fold(ulSwvIndexReg(*pB));
  const DWORD ma = ulSwvMode(*pA), mb = ulSwvMode(*pB);
  if (ma == SWV_AM_NONE || mb == SWV_AM_NONE) return false;
  // Two operands of the same form overlap when they fall in the same 16-byte row, so [R3+0x20] and
  // [R3+0x28] alias. For registers the displacement has no meaning and is skipped.
  if (va == vb && ia == ib && ma == mb && ((pA->lDisp >> 4) == (pB->lDisp >> 4) || ma == SWV_AM_REG)) return true;
  // From here on the test is one-way: it asks whether register A helps to form the address in B.
  // Callers therefore pass the written operand first. Memory operands of different forms are
  // reported as not aliasing, which is why the passes check indexed file accesses separately.
  if (ma != SWV_AM_REG) return false;
  if (mb <= SWV_AM_BASE_DISP) return vb == va;
  // The index-only forms name their register in the value as well.
  if (mb == SWV_AM_INDEX2_DISP32 || mb == SWV_AM_INDEX4_DISP32 || mb == SWV_AM_INDEX8_DISP32) return vb == va;
  if (mb > SWV_AM_ABS && mb <= SWV_AM_SIB8_DISP32) return vb == va || (ib != SWV_NO_INDEX && ib == va);
  return false;
}

bool bSwvOperandImplicitReg(const SwvOperand* pOp) {
  if (!pOp || ulSwvMode(*pOp) == SWV_AM_NONE) return false;
  // Looks at the value field whatever the mode, so a memory operand whose base is a listed
  // register counts too. R3 is not among the listed numbers, so file slots are not ruled out by
  // this test.
  const DWORD v = Fold(pOp->ulValue);
  for (BYTE r : SwvImplicitRegTable)
    if (r != 255 && v == r) return true;
  return false;
}

void vSwvRegSetAddOperand(SwvRegSet* pSet, const SwvOperand* pOp) {
  if (!pSet || !pOp || !IsRegister(*pOp) || (pOp->ulValue & SWV_REG_VIRTUAL)) return;
  // Bits 6 and 7 give the class and each class owns 17 bits of the set. Register 3 of class 0 sets
  // bit 3 and, through the second view below, bit 20; class 1 register 3 sets the same two bits.
  const DWORD cls = (pOp->ulValue >> 6) & 3, r = pOp->ulValue & 63;
  auto add = [&](DWORD b) {
    if (b < 68) pSet->aulBits[b / 32] |= 1u << (b % 32);
  };
  add(cls * 17 + (r & 15));
  // Both views of one general register conflict.
  if (cls == 0 && r < 16) add(17 + r);
  if (cls == 1) add(r & 15);
}

void vSwvRegSetAddImplicit(SwvRegSet* pSet, DWORD ulMask) {
  if (!pSet) return;
  for (DWORD i = 0; i < 9; ++i) {
    // Bit i of the mask selects table entry i. Mask bit 4 selects register 7 and sets bits 7 and
    // 24, so both views of the register are marked, as they are for explicit operands. That is why
    // the query below needs to look at only one of them.
    if (!(ulMask & (1u << i)) || SwvImplicitRegTable[i] == 255) continue;
    const DWORD r = SwvImplicitRegTable[i];
    pSet->aulBits[r / 32] |= 1u << (r % 32);
    if (r < 16) pSet->aulBits[(17 + r) / 32] |= 1u << ((17 + r) % 32);
  }
}

bool bSwvRegSetHasImplicit(const SwvRegSet* pSet, DWORD ulMask) {
  if (!pSet) return false;
  for (DWORD i = 0; i < 9; ++i)
    if ((ulMask & (1u << i)) && SwvImplicitRegTable[i] != 255 && SetHasBit(*pSet, SwvImplicitRegTable[i])) return true;
  return false;
}

// ---- block analysis ----

DWORD dSwvIrFindBlocks(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c, false)) return SWV_ERR_INVALID;
  SwvBuffer& b = pWork->blockStarts;
  b.cjUsed = 0;
  // One entry per instruction and the final count, then a bit map of the starts behind them.
  const uint64_t cjEntries = (uint64_t{c.n} + 1) * 4, cjMap = (uint64_t{c.n} + 8) / 8;
  // The sizes are computed in 64 bits so that a large list cannot wrap before the limit check.
  // With 10 records the entries take 44 bytes and the map 2.
  if (cjEntries + cjMap > 0x7FFFFFFF || dSwvBufReserve(static_cast<DWORD>(cjEntries + cjMap), &b) != SWV_OK)
    return SWV_ERR_NOMEMORY;
  BYTE* map = b.pbData + cjEntries;
  memset(map, 0, static_cast<size_t>(cjMap));
  // A position equal to the count is dropped, so a control instruction at the very end does not
  // open an empty block.
  auto mark = [&](DWORD p) {
    if (p < c.n) map[p / 8] |= static_cast<BYTE>(1u << (p % 8));
  };
  if (c.n) mark(0);
  for (DWORD p = 0; p < c.n; ++p) {
    const SwvIrInstr& i = c.at(p);
    if (Row(i.usOpcode).ulWrites & SWV_RES_CONTROL) mark(p + 1);
    if (IsBranch(i)) {
      const LONG t = c.target(i);
      if (t >= 0) mark(static_cast<DWORD>(t));
    }
  }
  // The starts are written in front of the map while the map is still being read. Entry k is never
  // beyond record p, so the two do not collide. Only the starts count as used afterwards; the map
  // is scratch space.
  DWORD* starts = reinterpret_cast<DWORD*>(b.pbData);
  DWORD k = 0;
  for (DWORD p = 0; p < c.n; ++p)
    if (map[p / 8] & (1u << (p % 8))) starts[k++] = p;
  starts[k++] = c.n;
  b.cjUsed = 4 * k;

  // Falls back to the last record when no end marker is set or its number is not found in the
  // list.
  pWork->ulMainEnd = c.n ? c.n - 1 : 0;
  const LONG lEndMain = c.e->alCfState[SWV_CF_END_MAIN];
  if (lEndMain > 0) {
    SwvIrInstr* p = pSwvFindIrInstr(c.list, static_cast<DWORD>(lEndMain));
    if (p && p->usIndex == static_cast<DWORD>(lEndMain)) pWork->ulMainEnd = static_cast<DWORD>(p - pSwvIrAt(c.list, 0));
  }
  pWork->ulLoopHead = pWork->ulBackEdge = 0;
  // Searches from the end, so the last backward branch in the list defines the loop. Head and back
  // edge both stay 0 if there is none. Stopping at 1 loses nothing, as record 0 has no earlier
  // target, and it keeps the unsigned counter from wrapping.
  for (DWORD p = c.n ? c.n - 1 : 0; p >= 1; --p) {
    const SwvIrInstr& i = c.at(p);
    if (!IsBranch(i)) continue;
    const LONG t = c.target(i);
    if (t >= 0 && static_cast<DWORD>(t) < p) {
      pWork->ulBackEdge = p;
      pWork->ulLoopHead = static_cast<DWORD>(t);
      break;
    }
  }
  return SWV_OK;
}

// ---- store forwarding ----

bool bSwvIrForwardStores(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c)) return false;
  bool bChanged = false;
  for (DWORD blk = 0; blk < c.blocks(); ++blk) {
    const DWORD s = c.starts()[blk], last = c.starts()[blk + 1] - 1;
    for (DWORD j = s; j < last; ++j) {
      const SwvIrInstr S = c.at(j);
      // Only a register source can replace the later load. The store itself is left in place; if
      // nothing else needs the slot, the removal pass that follows can erase it.
      if (!IsStore(c.e, S) || c.inOutputs(S.dst) || !IsRegister(S.src)) continue;
      const SwvOperand src = S.src, loc = S.dst;
      const SwvOperand base = SwvRegOperand(loc.ulValue);
      // Registers used implicitly can change without appearing as a destination operand, so the
      // scan below could not tell whether the value still holds.
      if (bSwvOperandImplicitReg(&src) || bSwvOperandImplicitReg(&base)) continue;
      for (DWORD k = j + 1; k < last; ++k) {
        SwvIrInstr& K = c.at(k);
        const SwvOperand kd = Dst(K);
        // The first reload: loc and src still hold the same value here.
        if (IsMove(c.e, K) && Exact(K.src, loc)) {
          // After storing r9 to [R3+0x20], a load of r9 from there is redundant and goes away,
          // while a load of r10 becomes a copy from r9. The reload must be tested before the write
          // check below, because its own destination may be the stored register and would end the
          // scan.
          if (Exact(K.dst, src))
            vSwvIrErase(c.e, k, FALSE);
          else
            K.src = src;
          bChanged = true;
          break;
        }
        // Any write into loc's row ends it, not only an exact one: a partial store changes the value.
        if (WritesDst(K) && (bSwvOperandAliases(&loc, &kd) || Exact(kd, src) || IsIndexedFile(kd))) break;
      }
    }
  }
  return bChanged;
}

// ---- dead-instruction removal ----

namespace {

// Whether K reads what j's destination D names (its source, or its destination when K reads it).
bool ReadsDest(const Ctx& c, const SwvIrInstr& K, const SwvOperand& D) {
  (void)c;
  const SwvOperand ks = Src(K), kd = Dst(K);
  // The destination goes first so that a source addressed through register D counts as a read as
  // well as a direct use of D.
  if (bSwvOperandAliases(&D, &ks)) return true;
  // An indexed access into the register files may read any engine register.
  if (IsFileSlot(D) && (IsIndexedFile(ks) || (IsIndexedFile(kd) && !IsPureMove(K)))) return true;
  if (IsRegister(D)) {
    // A register used in an address is read.
    if (!IsRegister(kd) && bSwvOperandAliases(&D, &kd)) return true;
  }
  return false;
}

// Whether j's value is needed past its block: true (kept) unless the main program ends first.
bool LiveBeyond(const Ctx& c, DWORD j, const SwvOperand& D) {
  // Starts right after j rather than at the next block, so it also sees the final record of j's
  // block, which the caller's scan leaves out. A later write of D also counts as a reason to keep
  // it.
  for (DWORD l = j + 1; l < c.n; ++l) {
    const SwvIrInstr& L = c.at(l);
    const SwvOperand ld = Dst(L);
    if (ReadsDest(c, L, D) || (WritesDst(L) && bSwvOperandAliases(&D, &ld))) return true;
    if (IsBranch(L)) {
      const LONG t = c.target(L);
      if ((t < 0 || static_cast<DWORD>(t) < j) && l != c.w->ulBackEdge) return true;
    }
    if (L.usOpcode == kCallRm || L.usOpcode == kCallRel) return true;  // a call may read anything
    // Tested last, so a read by the main program's final record still keeps the value. The caller
    // only asks for j before that position; otherwise this would never match and the walk would
    // end with the value kept.
    if (l == c.w->ulMainEnd) return false;
  }
  return true;
}

}  // namespace

bool bSwvIrRemoveDead(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c)) return false;
  bool bChanged = false;
  for (DWORD blk = 0; blk < c.blocks(); ++blk) {
    const DWORD s = c.starts()[blk], end = c.starts()[blk + 1], last = end - 1;
    for (DWORD j = s; j < last; ++j) {
      const SwvIrInstr& J = c.at(j);
      const RowInfo rj = Row(J.usOpcode);
      const SwvOperand D = Dst(J);
      // Candidates may have no effect apart from their destination and the flags. A partial write
      // is skipped because it merges with the old content.
      if ((rj.ulWrites & ~SWV_RES_FLAGS) || !WritesDst(J) || (D.ulValue == 0 && ulSwvMode(D) == 0) ||
          (rj.ulFlags & SWV_X86_PARTIAL_WRITE))
        continue;
      if (!IsRegister(D) && !(IsFileSlot(D) && !c.inOutputs(D))) continue;
      if (bSwvOperandImplicitReg(&D)) continue;  // implicit uses are not visible as operands
      // Tracks the flags that j sets and nobody has replaced yet. Erasing j needs both its
      // destination and these flags to be unneeded: a reader keeps j, while a later writer clears
      // the bits.
      DWORD pending = rj.ulWrites;
      bool bOverwritten = false, bLive = false, bDead = false, bRegDone = false;
      for (DWORD k = j + 1; k < last && !bLive && !bDead; ++k) {
        const SwvIrInstr& K = c.at(k);
        const RowInfo rk = Row(K.usOpcode);
        if (!bRegDone) {
          const SwvOperand kd = Dst(K);
          if (ReadsDest(c, K, D)) {
            bLive = true;
            break;
          }
          if (WritesDst(K) && bSwvOperandAliases(&D, &kd)) {
            // Only a full replacement of exactly this place ends the value's life. A write that
            // merely overlaps it, or that combines with the old content, still depends on j.
            if (IsPureMove(K) && Exact(kd, D))
              bOverwritten = true;
            else {
              bLive = true;
              break;
            }
            // Once D is replaced, later reads see the new value, so from here only the flags
            // remain to be settled.
            bRegDone = true;
          }
        }
        if (pending & rk.ulReads) {
          bLive = true;
          break;
        }
        pending &= ~rk.ulWrites;
        if (bOverwritten && !pending) bDead = true;
      }
      if (bLive) continue;
      // Skips a record that lies before the main program's end when its block reaches past that
      // end.
      if (!(j >= c.w->ulMainEnd || end <= c.w->ulMainEnd)) continue;
      bool bErase = false;
      // An overwritten value is dead as soon as its flags are settled. Without an overwrite in the
      // block, the value can go only if the walk to the end of the main program finds no use for
      // it.
      if (bOverwritten)
        bErase = pending == 0;
      else if (pending == 0 && j < c.w->ulMainEnd && j >= c.w->ulLoopHead)
        bErase = !LiveBeyond(c, j, D);
      if (bErase) {
        vSwvIrErase(c.e, j, FALSE);
        bChanged = true;
      }
    }
  }
  return bChanged;
}

// ---- store sinking ----

bool bSwvIrSinkStores(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c)) return false;
  bool bChanged = false;
  for (DWORD blk = 0; blk < c.blocks(); ++blk) {
    const DWORD s = c.starts()[blk], last = c.starts()[blk + 1] - 1;
    for (DWORD p = s + 3; p < last; ++p) {
      // Copied by value, since the records shift when it moves.
      const SwvIrInstr S = c.at(p);
      if (!IsStore(c.e, S) || !IsRegister(S.src)) continue;
      const SwvOperand loc = S.dst, src = S.src;
      for (DWORD k = p + 1; k < last; ++k) {
        const SwvIrInstr& K = c.at(k);
        const SwvOperand kd = Dst(K), ks = Src(K);
        // An indexed access may reach any slot, including this one, so the store cannot pass it.
        if (IsIndexedFile(kd) || IsIndexedFile(ks)) break;
        if ((IsMemory(ulSwvMode(kd)) && SameRow(kd, loc)) || (IsMemory(ulSwvMode(ks)) && SameRow(ks, loc))) break;
        // A change of R3 would make the store address a different place.
        if (IsRegister(kd) && Fold(kd.ulValue) == kFileBase) break;
        if (Row(K.usOpcode).ulWrites & SWV_RES_CONTROL) break;
        // A run of stores of one register stays in order: each would otherwise sink past the others forever.
        if (IsStore(c.e, K) && IsRegister(K.src) && Fold(K.src.ulValue) == Fold(src.ulValue)) break;
        if (WritesDst(K) && IsRegister(kd) && Fold(kd.ulValue) == Fold(src.ulValue)) {
          // The store lands directly before the record that overwrites its source, the last point
          // where the source is still intact. With the store at 5 and the overwrite at 9, three
          // records lie between and it moves to 8; with fewer than two in between it stays.
          if (k - p - 1 >= 2) {
            MoveRecord(c, p, k - 1);
            bChanged = true;
            --p;  // the record now at p is unexamined
          }
          break;
        }
      }
    }
  }
  return bChanged;
}

// ---- store sorting ----

bool bSwvIrSortStores(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c)) return false;
  bool bChanged = false;
  for (DWORD blk = 0; blk < c.blocks(); ++blk) {
    const DWORD s = c.starts()[blk], end = c.starts()[blk + 1];
    // A branch may enter at the block's first record by its number: that record stays first.
    DWORD p = s + 1;
    while (p < end) {
      if (!IsStore(c.e, c.at(p))) {
        ++p;
        continue;
      }
      DWORD q = p;
      while (q < end && IsStore(c.e, c.at(q))) ++q;
      // Bubble sort by ascending displacement, applied only to neighbours at least 16 bytes apart.
      // Stores at 0x40, 0x20, 0x30 become 0x20, 0x30, 0x40, while 0x28 followed by 0x20 stays as
      // it is, because the ranges may overlap and the later store has to win.
      for (bool bSwapped = true; bSwapped;) {
        bSwapped = false;
        for (DWORD i = p; i + 1 < q; ++i) {
          SwvIrInstr& a = c.at(i);
          SwvIrInstr& b = c.at(i + 1);
          // Overlapping stores keep their order.
          if (a.dst.lDisp > b.dst.lDisp && a.dst.lDisp - b.dst.lDisp >= 16) {
            const SwvIrInstr t = a;
            a = b;
            b = t;
            bSwapped = bChanged = true;
          }
        }
      }
      p = q;
    }
  }
  return bChanged;
}

// ---- independent-instruction hoisting ----

namespace {

bool WritesMemory(const SwvIrInstr& i) { return WritesDst(i) && IsMemory(ulSwvMode(i.dst)); }
bool InRange3To13(const SwvOperand& op) { return ulSwvMode(op) >= 3 && ulSwvMode(op) <= 13; }

void AddWrites(SwvRegSet* s, const SwvIrInstr& i) {
  const SwvOperand d = Dst(i);
  if (WritesDst(i)) vSwvRegSetAddOperand(s, &d);
  vSwvRegSetAddImplicit(s, Row(i.usOpcode).ulWrites);
}
void AddReads(SwvRegSet* s, const SwvIrInstr& i) {
  const SwvOperand src = Src(i), d = Dst(i);
  vSwvRegSetAddOperand(s, &src);
  AddAddressRegs(s, src);
  // An old destination value counts as read unless the record simply replaces a register.
  if (!IsPureMove(i) || WritesMemory(i)) vSwvRegSetAddOperand(s, &d);
  AddAddressRegs(s, d);
  vSwvRegSetAddImplicit(s, Row(i.usOpcode).ulReads);
}

bool Stall(const SwvIrInstr& C, const SwvIrInstr& N, bool* pbMemPair) {
  const SwvOperand cd = Dst(C), ns = Src(N), nd = Dst(N);
  *pbMemPair = WritesMemory(C) && WritesMemory(N);
  // Two neighbouring memory writes count as a stall even without a shared operand. The flag is
  // passed on so that CanMove does not put a third memory write between them.
  if (*pbMemPair) return true;
  if (bSwvOperandAliases(&cd, &ns)) return true;
  if (WritesDst(N) && bSwvOperandAliases(&cd, &nd) && (!IsPureMove(N) || !InRange3To13(nd))) return true;
  return (Row(N.usOpcode).ulReads & Row(C.usOpcode).ulWrites) != 0;
}

// Whether M may move in front of the records from..to-1 (the stalled successor and the rest between).
bool CanMove(const Ctx& c, DWORD from, DWORD m, const SwvRegSet& written, const SwvRegSet& read, bool bMemPair) {
  const SwvIrInstr& M = c.at(m);
  const RowInfo rm = Row(M.usOpcode);
  const SwvOperand ms = Src(M), md = Dst(M);
  // The written set also holds what C writes. A candidate that reads C's result is refused, as it
  // would wait on C just as N does.
  if (SetTouches(written, ms) || bSwvRegSetHasImplicit(&written, rm.ulReads)) return false;
  if (!IsRegister(md) && SetTouches(written, md)) return false;  // its address is being changed
  if (WritesDst(M) && IsRegister(md) && (SetTouches(written, md) || SetTouches(read, md))) return false;
  // Flags and other implicit results must keep their last writer.
  if (bSwvRegSetHasImplicit(&read, rm.ulWrites) || bSwvRegSetHasImplicit(&written, rm.ulWrites)) return false;
  if (bMemPair && WritesMemory(M)) return false;
  // The sets hold registers only, so memory places are compared record by record. The three tests
  // cover a value M reads, a value M would destroy before it is read, and two writes whose order
  // would change.
  for (DWORD i = from; i < m; ++i) {
    const SwvIrInstr& I = c.at(i);
    const SwvOperand id = Dst(I), is = Src(I);
    if (WritesDst(I) && bSwvOperandAliases(&id, &ms)) return false;
    if (WritesDst(M) && (bSwvOperandAliases(&md, &is) || (!IsPureMove(I) && bSwvOperandAliases(&md, &id))))
      return false;
    if (WritesDst(M) && WritesDst(I) && bSwvOperandAliases(&id, &md)) return false;
  }
  return true;
}

}  // namespace

bool bSwvIrHoistIndependent(SwvIrPassWork* pWork) {
  Ctx c{};
  if (!Open(pWork, &c) || c.n < 16) return false;
  bool bChanged = false;
  for (DWORD blk = 0; blk < c.blocks(); ++blk) {
    const DWORD s = c.starts()[blk], end = c.starts()[blk + 1];
    if (end - s < 3) continue;
    // Neither the pair's first record nor a candidate goes beyond this position, so the block's
    // final two records keep their places. Blocks shorter than three records were skipped, so the
    // subtraction cannot wrap.
    const DWORD third = end - 3;
    for (DWORD ci = s; ci <= third; ++ci) {
      const SwvIrInstr& C = c.at(ci);
      const SwvIrInstr& N = c.at(ci + 1);
      // Bit 0 stands for the flags, the first entry of the implicit table. Values above 1 mean a
      // further implicit resource is involved, and the pair is left alone.
      if (ulSwvMode(Dst(C)) == SWV_AM_NONE || Row(C.usOpcode).ulWrites > 1 || Row(N.usOpcode).ulReads > 1) continue;
      if (!HasOperands(C) || !HasOperands(N)) continue;
      if ((WritesDst(C) && IsIndexedFile(C.dst)) || IsIndexedFile(Src(N)) || IsIndexedFile(Dst(N))) break;
      bool bMemPair = false;
      if (!Stall(C, N, &bMemPair)) continue;
      SwvRegSet written{}, read{};
      AddWrites(&written, N);
      AddWrites(&written, C);
      AddReads(&read, N);  // what moves between them must not change what N reads
      for (DWORD m = ci + 2; m <= third; ++m) {
        const SwvIrInstr& M = c.at(m);
        if (!HasOperands(M) || (Row(M.usOpcode).ulWrites & SWV_RES_CONTROL)) break;
        if (WritesDst(M) && IsIndexedFile(M.dst)) break;
        if (CanMove(c, ci + 1, m, written, read, bMemPair)) {
          MoveRecord(c, m, ci + 1);
          bChanged = true;
          ++ci;  // continue with the pair after the moved record
          break;
        }
        // A refused candidate stays where it is, so a later one has to pass it as well; its reads
        // and writes join the sets.
        AddWrites(&written, M);
        AddReads(&read, M);
      }
    }
  }
  return bChanged;
}

// Forwarding goes first because replacing a reload can leave its store without a reader, which
// removal then sees. Removal uses the stored main-end and loop positions, so it has to run before
// the passes that move records. Those passes stay inside a block and keep its first record in
// place, so the block starts remain usable.
void vSwvRunIrPasses(SwvIrPassWork* pWork, DWORD ulModeFlags) {
  if (!pWork || !pWork->pEmitter || !pWork->pEmitter->pIrList) return;
  if ((ulModeFlags & SWV_MODE_NO_PASSES) || ulSwvIrCount(pWork->pEmitter->pIrList) == 0) return;
  // If the analysis fails, no pass runs and the list stays unoptimised but intact.
  if (dSwvIrFindBlocks(pWork) != SWV_OK) return;
  bSwvIrForwardStores(pWork);
  bSwvIrRemoveDead(pWork);
  bSwvIrSinkStores(pWork);
  if (ulModeFlags & SWV_MODE_SORT_STORES) bSwvIrSortStores(pWork);
  if (ulModeFlags & SWV_MODE_HOIST) bSwvIrHoistIndependent(pWork);
}
