// Register allocator over virtual XMM registers; see swv_regalloc.h.
#include <cstring>

#include "swvertex/swv_regalloc.h"

#include "swvertex/swv_operands.h"
#include "swvertex/swv_x86.h"

namespace {

// Hands out virtual registers while code is being emitted and later rewrites them to physical
// ones. Each virtual register has an entry with its slot key, flags and first and last list
// positions; vSwvRegNote and dSwvBindReg keep these current and also stamp key and state changes
// onto the instruction operands. vSwvRegAllocFlush then walks the new part of the instruction
// list, inserts postponed stores, picks registers, adds reloads and spills, and replays the
// stamped annotations as it goes. Values move between registers and the slot memory at
// SWV_REG_FILE_BASE, with a lane-masked blend where lanes may be switched off.
constexpr DWORD kAnnotShift = 8;
constexpr DWORD kShufps = 59, kMovss = 86;

// Annotations occupy bits 8 to 15 of ulKind, beside the addressing mode, so they travel with the
// operand through the list until the flush reads them.
DWORD Annot(const SwvOperand& op) { return (op.ulKind >> kAnnotShift) & 0xFF; }
void SetAnnot(SwvOperand& op, DWORD a) { op.ulKind = (op.ulKind & ~0xFF00u) | (a & 0xFF) << kAnnotShift; }

bool IsVirtualReg(const SwvOperand& op) { return ulSwvMode(op) == SWV_AM_REG && (op.ulValue & SWV_REG_VIRTUAL); }
DWORD VirtualNumber(const SwvOperand& op) { return op.ulValue & 0xFFFF; }
// For a register operand lDisp is not a displacement but the slot key the register holds at that
// instruction. SWV_KEY_NONE means that it mirrors no slot.
SwvOperand VirtualOperand(DWORD n) { return {SWV_REG_VIRTUAL | n, SWV_AM_REG, static_cast<LONG>(SWV_KEY_NONE)}; }
SwvOperand SlotForm(DWORD key) { return SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(key)); }
bool IsSlot(const SwvOperand& op) { return op.ulValue == SWV_REG_FILE_BASE && ulSwvMode(op) == SWV_AM_BASE_DISP; }
// A float constant's key names one component, not four lanes: a value cached under it is that component
// splatted, so it comes back by a splat and is never read as a vector from its key.
bool ScalarHome(const SwvRegAlloc* a, DWORD key) {
  const SwvExecContext* x = a->pContext;
  if (!x || x->alRegionOffset[SWV_RT_FLOAT] < 0) return false;
  const DWORD base = static_cast<DWORD>(x->alRegionOffset[SWV_RT_FLOAT]);
  // A bank count of zero is treated as one. With a base of 4096, a limit of 255 and one bank the
  // range is 16 * 256 = 4096 bytes, so keys 4096 to 8191 count as constants.
  const DWORD banks = x->aulLimits[SWV_L_BANKS] ? x->aulLimits[SWV_L_BANKS] : 1;
  return key >= base && key - base < 16 * (x->aulLimits[SWV_L_FLOAT_CONSTS] + 1) * banks;
}

// Fails before the first register is allocated, because the entry buffer is still empty, and after
// an error has changed the emitter status. Most operations here then quietly do nothing.
bool Usable(const SwvRegAlloc* a) {
  return a && a->pEmitter && a->pEmitter->ulStatus == SWV_EMIT_READY && a->pEmitter->pIrList &&
         a->pEmitter->pIrList->pbData && a->entries.pbData;
}
DWORD EntryCount(const SwvRegAlloc* a) { return a->entries.cjUsed / sizeof(SwvRegEntry); }
// The pointer goes straight into the growable entry buffer. Look it up again after anything that
// may add an entry, since growing the buffer may move it.
SwvRegEntry* Entry(SwvRegAlloc* a, DWORD n) {
  return n < EntryCount(a) ? reinterpret_cast<SwvRegEntry*>(a->entries.pbData) + n : nullptr;
}
SwvRegEntry* EntryOf(SwvRegAlloc* a, const SwvOperand& op) {
  return IsVirtualReg(op) ? Entry(a, VirtualNumber(op)) : nullptr;
}
SwvBuffer* List(SwvRegAlloc* a) { return a->pEmitter->pIrList; }
DWORD ListCount(SwvRegAlloc* a) { return ulSwvIrCount(List(a)); }
SwvIrInstr* At(SwvRegAlloc* a, DWORD pos) { return pos < ListCount(a) ? pSwvIrAt(List(a), pos) : nullptr; }
DWORD MoveOp(const SwvRegAlloc* a) { return a->pEmitter->levelOps.aulOp[SWV_OP_MOVE]; }

bool WritesDst(DWORD opcode) {
  return opcode < SWV_X86_ROW_COUNT && !(SwvX86OpTable[opcode].ulFlags & SWV_X86_NO_DST_WRITE);
}
bool IsBranch(DWORD opcode) { return opcode < SWV_X86_ROW_COUNT && (SwvX86OpTable[opcode].ulFlags & SWV_X86_BRANCH); }

// The instruction at V's last position gets "store after" on the operand that names V.
void MarkStoreAfter(SwvRegAlloc* a, DWORD n) {
  SwvRegEntry* e = Entry(a, n);
  SwvIrInstr* p = e ? At(a, e->ulLast) : nullptr;
  if (!p) return;
  // The destination wins when both operands name V. The flush later stores under the key saved in
  // that operand's lDisp, so the entry itself can take a new key at once.
  SwvOperand& op = (IsVirtualReg(p->dst) && VirtualNumber(p->dst) == n) ? p->dst : p->src;
  if (IsVirtualReg(op) && VirtualNumber(op) == n) SetAnnot(op, Annot(op) | SWV_AN_STORE_AFTER);
}

bool NamesVirtual(const SwvIrInstr* p, DWORD n) {
  return (IsVirtualReg(p->src) && VirtualNumber(p->src) == n) || (IsVirtualReg(p->dst) && VirtualNumber(p->dst) == n);
}

}  // namespace

// Mode and index register are compared instead of the raw ulKind, so two operands that differ only
// in their annotations still match.
bool bSwvSameOperand(const SwvOperand& a, const SwvOperand& b) {
  return a.ulValue == b.ulValue && ulSwvMode(a) == ulSwvMode(b) && ulSwvIndexReg(a) == ulSwvIndexReg(b) &&
         a.lDisp == b.lDisp;
}

bool bSwvIsSlotOperand(const SwvOperand& op, DWORD ulKey) {
  return IsSlot(op) && static_cast<DWORD>(op.lDisp) == ulKey;
}

// A nonzero ulWhich asks whether the move stores to a slot, zero whether it loads from one. Other
// opcodes that touch a slot do not count, since they do not make register and slot equal.
bool bSwvIsSlotMove(const SwvIrInstr* pInstr, const SwvExecContext*, DWORD ulWhich) {
  if (!pInstr) return false;
  const DWORD op = pInstr->usOpcode;
  if (op != SWV_X86_MOVAPS && op != SWV_X86_MOVE16 && op != SWV_X86_MOVUPS && op != 69) return false;
  return IsSlot(ulWhich ? pInstr->dst : pInstr->src);
}

DWORD dSwvRegAllocInit(SwvExecContext* pContext, const SwvCallbacks* pCallbacks, SwvEmitter* pEmitter,
                       SwvRegAlloc* pAlloc) {
  if (!pAlloc || !pEmitter) return SWV_ERR_INVALID;
  pAlloc->pContext = pContext;
  pAlloc->pEmitter = pEmitter;
  // The emitter is linked to the allocator only after this succeeds, so on failure its pRegAlloc
  // keeps the previous value.
  if (dSwvBufInit(&pAlloc->entries, pCallbacks, 0) != SWV_OK) return SWV_ERR_NOMEMORY;
  pAlloc->ulPhysCount = (pEmitter->ulIsaLevel & SWV_ISA_TARGET64) ? 16 : 8;
  pAlloc->ulXmmClass = SWV_REG_XMM;
  static constexpr DWORD kFixed[SWV_FIXED_SLOTS] = {SWV_ANY_GP, SWV_ANY_XMM, 0, 1, 2, 6, 7, 5};
  for (DWORD i = 0; i < SWV_FIXED_SLOTS; ++i) pAlloc->aSlots[i] = {0, SwvRegOperand(kFixed[i]), 0};
  pEmitter->pRegAlloc = pAlloc;
  vSwvRegAllocReset(pAlloc);
  return SWV_OK;
}

// Forgets all entries and register contents but keeps the entry buffer for reuse. Pending dirty
// values are dropped without a store, so vSwvRegAllocFlush calls this last.
void vSwvRegAllocReset(SwvRegAlloc* pAlloc) {
  if (!pAlloc) return;
  pAlloc->entries.cjUsed = 0;
  for (SwvPhysReg& p : pAlloc->aPhys) p = {SWV_KEY_NONE, -1};
  pAlloc->ulRotate = 0;
  pAlloc->ulFlushed = 0;
}

void vSwvRegAllocFree(SwvRegAlloc* pAlloc) {
  if (!pAlloc) return;
  vSwvBufFree(&pAlloc->entries);
  // The link is cleared only if it still points here, so an allocator attached later stays
  // attached.
  if (pAlloc->pEmitter && pAlloc->pEmitter->pRegAlloc == pAlloc) pAlloc->pEmitter->pRegAlloc = nullptr;
}

// With a key, a valid entry for that key is shared: it gains a reference and its last position
// moves to the end of the list. Otherwise a new entry is appended. It starts without a key even if
// one was requested; vSwvRegNote or dSwvBindReg assigns the key once the register really holds the
// value.
DWORD ulSwvAllocReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot, DWORD ulKey) {
  if (!pAlloc || !pSlot || !pAlloc->pEmitter) return 0;
  const DWORD ulLen = pAlloc->pEmitter->pIrList ? ListCount(pAlloc) : 0;
  if (ulKey != SWV_KEY_NONE) {
    for (DWORD n = 0; n < EntryCount(pAlloc); ++n) {
      SwvRegEntry* e = Entry(pAlloc, n);
      if ((e->flFlags & SWV_RE_VALID) && e->ulKey == ulKey) {
        ++e->ulRefs;
        e->ulLast = ulLen;
        pSlot->op = VirtualOperand(n);
        return n;
      }
    }
  }
  const DWORD n = EntryCount(pAlloc);
  // Virtual numbers are 16 bits wide, so entry 0xFFFF is the last possible one. On failure the
  // result 0 looks like a real entry number; the emitter status is what tells the two apart.
  if (n > 0xFFFF || dSwvBufReserve(pAlloc->entries.cjUsed + sizeof(SwvRegEntry), &pAlloc->entries) != SWV_OK) {
    pAlloc->pEmitter->ulStatus = SWV_ERR_NOMEMORY;
    pSlot->op = VirtualOperand(0);
    return 0;
  }
  reinterpret_cast<SwvRegEntry*>(pAlloc->entries.pbData)[n] = {0, SWV_KEY_NONE, 1, ulLen, ulLen};
  pAlloc->entries.cjUsed += sizeof(SwvRegEntry);
  pSlot->op = VirtualOperand(n);
  return n;
}

void vSwvReleaseReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc) {
  if (!pSlot || !pAlloc) return;
  SwvRegEntry* e = EntryOf(pAlloc, pSlot->op);
  // Dropping the last reference does not free the entry. Its key and flags stay, so a later lookup
  // can still find the cached value.
  if (e && e->ulRefs) --e->ulRefs;
}

// A hit takes a reference that the caller has to release. On a miss bKeep decides: TRUE leaves the
// operand untouched, FALSE turns it into the slot's memory form so the instruction can read memory
// directly.
bool bSwvFindCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc, DWORD ulKey, BOOL bKeep) {
  if (!pSlot || !pAlloc) return false;
  for (DWORD n = 0; n < EntryCount(pAlloc); ++n) {
    SwvRegEntry* e = Entry(pAlloc, n);
    if ((e->flFlags & SWV_RE_VALID) && e->ulKey == ulKey) {
      ++e->ulRefs;
      pSlot->op = VirtualOperand(n);
      pSlot->op.lDisp = static_cast<LONG>(ulKey);
      return true;
    }
  }
  if (!bKeep) pSlot->op = SlotForm(ulKey);
  return false;
}

namespace {

bool FindCachedForSlot(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc, BOOL bKeep) {
  if (!pSlot || !pAlloc) return false;
  const DWORD ulKey = ulSwvRegisterAddress(pAlloc->pContext, pSlot->ulIlReg);
  if (ulKey == SWV_KEY_NONE) return false;  // no slot: the operand stays as it is
  return bSwvFindCachedReg(pSlot, pAlloc, ulKey, bKeep);
}

}  // namespace

bool bSwvUseCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc) { return FindCachedForSlot(pSlot, pAlloc, FALSE); }

// Despite its name this is more than a query: a hit rewrites the slot operand and takes a
// reference, just as bSwvUseCachedReg does. The two differ only on a miss, where this one leaves
// the operand alone.
bool bSwvHasCachedReg(SwvRegSlot* pSlot, SwvRegAlloc* pAlloc) { return FindCachedForSlot(pSlot, pAlloc, TRUE); }

void vSwvSlotOperand(const SwvExecContext* pContext, SwvRegSlot* pSlot) {
  if (!pSlot) return;
  const DWORD ulKey = ulSwvRegisterAddress(pContext, pSlot->ulIlReg);
  if (ulKey != SWV_KEY_NONE) pSlot->op = SlotForm(ulKey);
}

// Updates the entries for one staged instruction and copies their keys into its operands. usIndex
// must be the instruction's list position, because it becomes ulLast and later code indexes the
// list with it.
void vSwvRegNote(SwvRegAlloc* pAlloc, SwvIrInstr* pStaged) {
  if (!Usable(pAlloc) || !pStaged) return;
  SwvOperand& S = pStaged->src;
  SwvOperand& D = pStaged->dst;
  const DWORD ulHere = pStaged->usIndex;
  if (IsBranch(pStaged->usOpcode)) return;  // the source of a branch is its target, not an operand
  if (SwvRegEntry* v = EntryOf(pAlloc, S)) {
    SetAnnot(S, Annot(S) & 0xE0);
    if (bSwvIsSlotMove(pStaged, pAlloc->pContext, 1)) {
      // An entry can hold one key only. If v2 is dirty for key 32 and is now stored to key 48, the
      // store to 32 is attached to v2's last instruction, and v2 continues as a clean copy of 48.
      if ((v->flFlags & SWV_RE_DIRTY) && v->ulKey != SWV_KEY_NONE && v->ulKey != static_cast<DWORD>(D.lDisp))
        MarkStoreAfter(pAlloc, VirtualNumber(S));
      v->ulKey = static_cast<DWORD>(D.lDisp);
      v->flFlags = (v->flFlags & ~SWV_RE_DIRTY) | SWV_RE_VALID;
      SetAnnot(S, Annot(S) | SWV_AN_CLEAN);
    }
    // When source and destination are the same register, ulLast must still point at the previous
    // use, because the destination step below may attach a postponed store there. With a last use
    // at 15 and this instruction at 20, that store belongs behind 15, before the value is
    // overwritten.
    if (S.ulValue != D.ulValue) v->ulLast = ulHere;
    S.lDisp = static_cast<LONG>(v->ulKey);
  }
  if (SwvRegEntry* v = EntryOf(pAlloc, D)) {
    DWORD code = 0;
    if (bSwvIsSlotMove(pStaged, pAlloc->pContext, 0)) {
      v->ulKey = static_cast<DWORD>(S.lDisp);
      v->flFlags = (v->flFlags & ~SWV_RE_DIRTY) | SWV_RE_VALID;
      code = SWV_AN_CLEAN;
    } else if (WritesDst(pStaged->usOpcode)) {
      if (v->flFlags & SWV_RE_DIRTY) MarkStoreAfter(pAlloc, VirtualNumber(D));
      v->ulKey = SWV_KEY_NONE;
      v->flFlags &= ~(SWV_RE_VALID | SWV_RE_DIRTY);
      code = SWV_AN_REDEFINED;
    }
    v->ulLast = ulHere;
    D.lDisp = static_cast<LONG>(v->ulKey);
    SetAnnot(D, (Annot(D) & 0x1F) | code);
  }
}

// Declares that the register in pSlot now holds the value of slot ulKey. With bDirty the store is
// postponed, and the register may be rebound or evicted before it happens. The key is returned
// unchanged in every case, including when nothing could be bound.
DWORD dSwvBindReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot, DWORD ulKey, BOOL bDirty) {
  if (!Usable(pAlloc) || !pSlot) return ulKey;
  const DWORD n = VirtualNumber(pSlot->op);
  SwvRegEntry* v = EntryOf(pAlloc, pSlot->op);
  if (!v) return ulKey;
  // At most one valid entry may stand for a key. Older copies are dropped without a store, even
  // dirty ones, because the new value replaces them.
  for (DWORD k = 0; k < EntryCount(pAlloc); ++k) {
    SwvRegEntry* other = Entry(pAlloc, k);
    if (k != n && (other->flFlags & SWV_RE_VALID) && other->ulKey == ulKey)
      other->flFlags &= ~(SWV_RE_VALID | SWV_RE_DIRTY);
  }
  // The register still owes a store to its former slot, which has to be emitted before the key
  // changes, or that value would be lost.
  if ((v->flFlags & SWV_RE_VALID) && (v->flFlags & SWV_RE_DIRTY) && v->ulKey != SWV_KEY_NONE) {
    dSwvEmitMaskedMove(pAlloc, SlotForm(v->ulKey), VirtualOperand(n));
    v = Entry(pAlloc, n);
    v->flFlags |= SWV_RE_VALID;
  }
  v->flFlags = (v->flFlags & ~SWV_RE_DIRTY) | SWV_RE_VALID | (bDirty ? SWV_RE_DIRTY : 0);
  v->ulRefs = 1;
  // An access to the slot emitted behind the register's value must see it: store now.
  bool bLaterAccess = false;
  // Looks at each position behind the last use: with ulLast 12 and 16 instructions, at 13 to 15.
  // Besides direct slot operands, a virtual register stamped with the same key counts as an
  // access.
  for (DWORD pos = v->ulLast + 1; pos < ListCount(pAlloc) && !bLaterAccess; ++pos) {
    const SwvIrInstr* p = At(pAlloc, pos);
    bLaterAccess = bSwvIsSlotOperand(p->src, ulKey) || bSwvIsSlotOperand(p->dst, ulKey) ||
                   (IsVirtualReg(p->src) && static_cast<DWORD>(p->src.lDisp) == ulKey) ||
                   (IsVirtualReg(p->dst) && static_cast<DWORD>(p->dst.lDisp) == ulKey);
  }
  if (bLaterAccess) {
    // Cleared before emitting, so that noting the instructions of this store does not see a dirty
    // register and schedule a second one.
    v->flFlags &= ~SWV_RE_DIRTY;
    dSwvEmitMaskedMove(pAlloc, SlotForm(ulKey), VirtualOperand(n));
    v = Entry(pAlloc, n);
    v->flFlags |= SWV_RE_VALID;
    // The store just emitted is now the last use, so the annotation below lands on it.
    v->ulLast = ListCount(pAlloc) - 1;
    bDirty = FALSE;
  }
  // Stamps key and state onto the last instruction that names the register. vSwvAssignPhys
  // restores the entry's flags from this when it reaches that position.
  if (SwvIrInstr* p = At(pAlloc, v->ulLast)) {
    const DWORD code = bDirty ? SWV_AN_DIRTY_MIRROR : SWV_AN_CLEAN;
    if (IsVirtualReg(p->dst) && VirtualNumber(p->dst) == n) {
      p->dst.lDisp = static_cast<LONG>(ulKey);
      SetAnnot(p->dst, (Annot(p->dst) & 0xE0) | code);
    } else if (IsVirtualReg(p->src) && VirtualNumber(p->src) == n) {
      p->src.lDisp = static_cast<LONG>(ulKey);
      SetAnnot(p->src, (Annot(p->src) & 0xE0) | code);
    }
  }
  v->ulKey = ulKey;
  return ulKey;
}

// Gives the slot a private copy before its register is modified, so other holders keep the old
// value. With a single reference nothing is emitted.
void vSwvUnshareReg(SwvRegAlloc* pAlloc, SwvRegSlot* pSlot) {
  if (!Usable(pAlloc) || !pSlot) return;
  SwvRegEntry* v = EntryOf(pAlloc, pSlot->op);
  if (!v || v->ulRefs <= 1) return;
  --v->ulRefs;
  // The old operand is saved first because ulSwvAllocReg overwrites pSlot->op; v may also go stale
  // there and is not used again.
  const SwvOperand old = VirtualOperand(VirtualNumber(pSlot->op));
  ulSwvAllocReg(pAlloc, pSlot, SWV_KEY_NONE);
  dSwvEmit(pAlloc->pEmitter, MoveOp(pAlloc), pSlot->op, old);
}

void vSwvInvalidateKey(SwvRegAlloc* pAlloc, DWORD ulKey) {
  if (!pAlloc) return;
  for (DWORD n = 0; n < EntryCount(pAlloc); ++n) {
    SwvRegEntry* e = Entry(pAlloc, n);
    // Clearing all flags also discards a pending store, so the cached value never reaches its slot
    // through this entry.
    if ((e->flFlags & SWV_RE_VALID) && e->ulKey == ulKey) e->flFlags = 0;
  }
}

void vSwvWriteBackReg(DWORD ulEntry, SwvRegAlloc* pAlloc) {
  if (!Usable(pAlloc)) return;
  SwvRegEntry* e = Entry(pAlloc, ulEntry);
  if (!e || !(e->flFlags & SWV_RE_VALID) || !(e->flFlags & SWV_RE_DIRTY) || e->ulKey == SWV_KEY_NONE) return;
  e->flFlags &= ~SWV_RE_DIRTY;
  dSwvEmitMaskedMove(pAlloc, SlotForm(e->ulKey), VirtualOperand(ulEntry));
  if ((e = Entry(pAlloc, ulEntry))) e->flFlags |= SWV_RE_VALID;
}

void vSwvWriteBackAll(SwvRegAlloc* pAlloc) {
  if (!pAlloc) return;
  for (DWORD n = 0; n < EntryCount(pAlloc); ++n) vSwvWriteBackReg(n, pAlloc);
  // Must follow the stores, which need the flags. Keys and positions remain for the flush, which
  // rebuilds the flags from the annotations while it walks the list.
  for (DWORD n = 0; n < EntryCount(pAlloc); ++n) Entry(pAlloc, n)->flFlags = 0;
}

// Distance from ulPos to the next instruction naming the entry, or -1 if its last use is at or
// before ulPos. From position 10 with uses at 12 and 14 the result is 2; without the one at 12 it
// is 4.
LONG lSwvNextUseDistance(SwvRegAlloc* pAlloc, DWORD ulPos, DWORD ulEntry) {
  if (!pAlloc || !pAlloc->pEmitter || !pAlloc->pEmitter->pIrList || !pAlloc->pEmitter->pIrList->pbData) return -1;
  const SwvRegEntry* e = Entry(pAlloc, ulEntry);
  if (!e || e->ulLast <= ulPos) return -1;
  for (DWORD pos = ulPos + 1; pos < e->ulLast && pos < ListCount(pAlloc); ++pos)
    if (NamesVirtual(At(pAlloc, pos), ulEntry)) return static_cast<LONG>(pos - ulPos);
  return static_cast<LONG>(e->ulLast - ulPos);
}

void vSwvIrInsert(SwvRegAlloc* pAlloc, DWORD ulPos, DWORD ulOpcode, SwvOperand dst, SwvOperand src) {
  if (!Usable(pAlloc)) return;
  SwvBuffer* l = List(pAlloc);
  const DWORD ulCount = ListCount(pAlloc);
  if (ulPos > ulCount) return;
  if (dSwvBufReserve(l->cjUsed + sizeof(SwvIrInstr), l) != SWV_OK) {
    pAlloc->pEmitter->ulStatus = SWV_ERR_NOMEMORY;
    return;
  }
  SwvIrInstr* p = pSwvIrAt(l, ulPos);
  memmove(p + 1, p, (ulCount - ulPos) * sizeof(SwvIrInstr));
  *p = {static_cast<WORD>(ulOpcode), SWV_IR_NO_INDEX, src, dst, 0, 0};
  l->cjUsed += sizeof(SwvIrInstr);
  // Entry positions at or behind the insertion point move along with their instructions. Inserting
  // at 8 turns a last use of 8 into 9 and leaves 7 alone.
  for (DWORD n = 0; n < EntryCount(pAlloc); ++n) {
    SwvRegEntry* e = Entry(pAlloc, n);
    if (e->ulFirst >= ulPos) ++e->ulFirst;
    if (e->ulLast >= ulPos) ++e->ulLast;
  }
}

void vSwvIrInsertStore(DWORD ulPos, SwvRegAlloc* pAlloc, SwvOperand dst, SwvOperand src) {
  if (!Usable(pAlloc)) return;
  const SwvIrInstr* pPrev = ulPos ? At(pAlloc, ulPos - 1) : nullptr;
  const DWORD mv = MoveOp(pAlloc);
  // The region is read from the annotation of the preceding instruction, not from the emitter's
  // current state, since an insertion can lie far behind the point emission has reached.
  if (!pPrev || !(Annot(pPrev->dst) & SWV_AN_IN_REGION)) {
    vSwvIrInsert(pAlloc, ulPos, mv, dst, src);
    return;
  }
  // dst := (src AND NOT mask) OR (dst AND mask), the mask set in the lanes that keep their old value.
  const DWORD* ops = pAlloc->pEmitter->levelOps.aulOp;
  // Byte offsets 80 and 96 of the register file, the same scratch slots dSwvEmitMaskedMove uses.
  // Nothing may be kept there across a masked store.
  const SwvOperand scratchA = SlotForm(5 * 16), scratchB = SlotForm(6 * 16);
  const SwvOperand mask = SwvMemOperand(SWV_REG_BATCH, SWV_BR_LANE_MASK), ones = SlotForm(SWV_POOL_ALL_ONES);
  // In a lane with mask all ones, new value A and old value B: src becomes B and is saved, then
  // the inverted mask 0 AND A gives 0, and OR B gives B. With mask 0 the result is A. Afterwards
  // src holds the merged value, not its original one.
  const struct {
    DWORD op;
    SwvOperand d, s;
  } kSeq[9] = {{mv, scratchA, src}, {mv, src, mask},       {ops[SWV_OP_AND], src, dst},
               {mv, scratchB, src}, {mv, src, mask},       {ops[SWV_OP_XOR], src, ones},
               {ops[SWV_OP_AND], src, scratchA}, {ops[SWV_OP_OR], src, scratchB}, {mv, dst, src}};
  for (DWORD i = 0; i < 9; ++i) vSwvIrInsert(pAlloc, ulPos + i, kSeq[i].op, kSeq[i].d, kSeq[i].s);
}

namespace {

// Stores the victim's value before the current position, or before the branch that leaves the block first.
// Returns the number of records inserted at or before the position.
DWORD vSwvSpillPhys(SwvRegAlloc* a, DWORD ulPos, DWORD h) {
  const LONG lW = a->aPhys[h].lEntry;
  SwvRegEntry* w = lW >= 0 ? Entry(a, static_cast<DWORD>(lW)) : nullptr;
  if (!w) return 0;
  const DWORD ulReg = a->ulXmmClass | h;
  // The search goes back no further than the value's first position or the part that is already
  // flushed.
  const DWORD ulLow = a->ulFlushed > w->ulFirst ? a->ulFlushed : w->ulFirst;
  DWORD ulInsert = ulPos;
  for (LONG pos = static_cast<LONG>(ulPos) - 1; pos >= static_cast<LONG>(ulLow); --pos) {
    const SwvIrInstr* p = At(a, static_cast<DWORD>(pos));
    // The search continues past a branch, so the earliest one wins. With the write at 20, branches
    // at 24 and 27 and the spill at 30, the store goes before 24, and the paths leaving at 24 and
    // 27 also see it.
    if (IsBranch(p->usOpcode)) {
      ulInsert = static_cast<DWORD>(pos);
      continue;
    }
    // Reaching the write of the register ends the search, since the value does not exist before
    // it.
    if (ulSwvMode(p->dst) == SWV_AM_REG && p->dst.ulValue == ulReg && WritesDst(p->usOpcode)) break;
  }
  const DWORD ulKey = a->aPhys[h].ulKey;
  if (ulKey == SWV_KEY_NONE) return 0;
  // A clean value already matches its slot, so forgetting the register copy is enough.
  if (!(w->flFlags & SWV_RE_DIRTY)) {
    w->flFlags &= ~SWV_RE_VALID;
    return 0;
  }
  w->flFlags &= ~(SWV_RE_VALID | SWV_RE_DIRTY);
  const DWORD ulBefore = ListCount(a);
  vSwvIrInsertStore(ulInsert, a, SlotForm(ulKey), SwvRegOperand(ulReg));
  return ListCount(a) - ulBefore;
}

// Gives the source (bSource) or destination of the instruction at *pPos a physical register. Inserted
// reloads and spills move the instruction; *pPos follows it.
void vSwvAssignPhys(SwvRegAlloc* a, DWORD* pPos, bool bSource) {
  SwvIrInstr* p = At(a, *pPos);
  SwvOperand* C = bSource ? &p->src : &p->dst;
  if (!IsVirtualReg(*C) || IsBranch(p->usOpcode)) return;
  // The other operand of the same instruction; the victim search must not evict the register it
  // uses.
  const SwvOperand O = bSource ? p->dst : p->src;
  const DWORD ulV = VirtualNumber(*C);
  const DWORD K = static_cast<DWORD>(C->lDisp);
  const DWORD ulAnnot = Annot(*C);
  SwvRegEntry* V = Entry(a, ulV);
  if (!V) return;

  LONG lHome = -1;
  for (DWORD h = 0; h < a->ulPhysCount; ++h)
    if (a->aPhys[h].lEntry == static_cast<LONG>(ulV)) lHome = static_cast<LONG>(h);
  bool bErase = false;
  if (lHome < 0) {
    for (DWORD k = 0; k < a->ulPhysCount && lHome < 0; ++k) {
      // The search starts at the last chosen register and wraps around: with ulRotate 6 and eight
      // registers the order is 6, 7, 0, 1 and so on.
      const DWORD h = (a->ulRotate + k) % a->ulPhysCount;
      if (a->aPhys[h].lEntry < 0) lHome = static_cast<LONG>(h);
    }
    if (lHome >= 0) {
      a->ulRotate = static_cast<DWORD>(lHome);
    } else {
      // Victim: the farthest next use; a dead value or one whose only use left is its own store at once.
      LONG lBest = -1, lBestDist = -1;
      bool bBestDirty = false;
      LONG lEraseAt = -1;
      for (DWORD k = 0; k < a->ulPhysCount; ++k) {
        const DWORD h = (a->ulRotate + k) % a->ulPhysCount;
        const LONG lW = a->aPhys[h].lEntry;
        if ((IsVirtualReg(O) && static_cast<LONG>(VirtualNumber(O)) == lW) ||
            (ulSwvMode(O) == SWV_AM_REG && O.ulValue == (a->ulXmmClass | h)))
          continue;
        const SwvRegEntry* W = Entry(a, static_cast<DWORD>(lW));
        const LONG t = lSwvNextUseDistance(a, *pPos, static_cast<DWORD>(lW));
        if (t < 0) {
          lBest = static_cast<LONG>(h);
          lBestDist = -1;
          break;
        }
        const SwvIrInstr* use = At(a, *pPos + t);
        // The victim's next and last use is merely the store to its own slot. Doing that store now
        // frees the register without a reload.
        if (bSource && use && bSwvIsSlotMove(use, a->pContext, 1) && IsVirtualReg(use->src) &&
            static_cast<LONG>(VirtualNumber(use->src)) == lW && W->ulKey == static_cast<DWORD>(use->dst.lDisp) &&
            W->ulLast == *pPos + t) {
          lBest = static_cast<LONG>(h);
          lEraseAt = static_cast<LONG>(*pPos + t);
          lBestDist = t;
          break;
        }
        // A live value without a key has no slot to be spilled to, so it cannot be evicted.
        if (a->aPhys[h].ulKey == SWV_KEY_NONE) continue;
        const bool bDirty = (W->flFlags & SWV_RE_DIRTY) != 0;
        // The farthest next use wins, and on a tie a clean value beats a dirty one because it
        // needs no store. Of distances 3, 7 dirty and 7 clean, the last is taken.
        if (t > lBestDist || (t == lBestDist && bBestDirty && !bDirty)) {
          lBest = static_cast<LONG>(h);
          lBestDist = t;
          bBestDirty = bDirty;
        }
      }
      // No register can be given up. The status change makes Usable fail, which stops the flush.
      if (lBest < 0) {
        a->pEmitter->ulStatus = SWV_EMIT_IDLE;
        return;
      }
      a->ulRotate = static_cast<DWORD>(lBest);
      const DWORD h = static_cast<DWORD>(lBest);
      const LONG lVNext = lSwvNextUseDistance(a, *pPos, ulV);
      const bool bOtherReg = ulSwvMode(O) == SWV_AM_REG && !bSwvSameOperand(O, *C);
      // Reading from memory needs the other operand to be a different register, as an x86
      // instruction takes only one memory operand. Constants are excluded because their slot does
      // not hold the splatted vector. With the next use of this value at distance 9 and the
      // victim's at 5, the victim stays.
      if (bSource && K != SWV_KEY_NONE && !ScalarHome(a, K) && bOtherReg &&
          (SwvX86OpTable[p->usOpcode].ulFlags & SWV_X86_SSE_VECTOR) && (lVNext < 0 || (lBestDist >= 0 && lVNext > lBestDist))) {
        *C = SlotForm(K);  // leave the source in memory rather than evict a value needed sooner
        return;
      }
      SwvRegEntry* W = Entry(a, static_cast<DWORD>(a->aPhys[h].lEntry));
      if (lEraseAt >= 0) {
        // The victim's own store moves up to here: erased there, placed now.
        const DWORD ulStoreKey = static_cast<DWORD>(At(a, static_cast<DWORD>(lEraseAt))->dst.lDisp);
        vSwvIrErase(a->pEmitter, static_cast<DWORD>(lEraseAt), FALSE);
        W->ulKey = a->aPhys[h].ulKey = ulStoreKey;
        W->flFlags |= SWV_RE_VALID | SWV_RE_DIRTY;
      }
      const bool bPending = a->aPhys[h].ulKey != SWV_KEY_NONE && (W->flFlags & SWV_RE_DIRTY);
      // Marks the value as living in memory, so its next use knows it has to be reloaded.
      W->flFlags |= SWV_RE_EVICTED;
      lHome = static_cast<LONG>(h);
      if (bPending) {
        *pPos += vSwvSpillPhys(a, *pPos, h);  // lands before the current instruction
      } else if (a->aPhys[h].ulKey != SWV_KEY_NONE) {
        W->flFlags &= ~SWV_RE_VALID;
      }
      a->aPhys[h] = {SWV_KEY_NONE, -1};
    }
  }
  const DWORD h = static_cast<DWORD>(lHome);
  // The insertions and the erase above may have moved or shifted the list, so the pointers are
  // taken again.
  p = At(a, *pPos);
  C = bSource ? &p->src : &p->dst;
  V = Entry(a, ulV);
  if (a->aPhys[h].lEntry != static_cast<LONG>(ulV)) {
    // Only an evicted value with a key is reloaded. A register placed for the first time gets no
    // load.
    if (V->ulKey != SWV_KEY_NONE && (V->flFlags & SWV_RE_EVICTED)) {
      if (bSource && bSwvIsSlotMove(p, a->pContext, 1) && static_cast<DWORD>(p->dst.lDisp) == V->ulKey) {
        vSwvIrErase(a->pEmitter, *pPos, FALSE);
        bErase = true;
      } else if (ScalarHome(a, V->ulKey)) {
        const SwvOperand R = SwvRegOperand(a->ulXmmClass | h);
        vSwvIrInsert(a, *pPos, kMovss, R, SlotForm(V->ulKey));
        vSwvIrInsert(a, *pPos + 1, kShufps, R, R);  // immediate 0: x into every lane
        *pPos += 2;
        V = Entry(a, ulV);
        V->flFlags = (V->flFlags & ~(SWV_RE_DIRTY | SWV_RE_EVICTED)) | SWV_RE_VALID;
        p = At(a, *pPos);
        C = bSource ? &p->src : &p->dst;
      } else {
        vSwvIrInsert(a, *pPos, MoveOp(a), SwvRegOperand(a->ulXmmClass | h), SlotForm(V->ulKey));
        ++*pPos;
        V = Entry(a, ulV);
        V->flFlags = (V->flFlags & ~(SWV_RE_DIRTY | SWV_RE_EVICTED)) | SWV_RE_VALID;
        p = At(a, *pPos);
        C = bSource ? &p->src : &p->dst;
      }
    }
  }
  if (bErase) return;
  C->ulValue = a->ulXmmClass | h;
  C->lDisp = 0;
  if (K != SWV_KEY_NONE) {
    // One physical register at most may stand for a key, so an older holder of K loses it.
    for (DWORD k = 0; k < a->ulPhysCount; ++k)
      if (k != h && a->aPhys[k].ulKey == K) a->aPhys[k].ulKey = SWV_KEY_NONE;
    V->ulKey = K;
  }
  // Replays the state stamped during emission, so the flags are those valid at this instruction,
  // not those at the end of emission.
  if (ulAnnot & SWV_AN_SET_VALID) V->flFlags = (V->flFlags & ~SWV_RE_VALID) | ((ulAnnot & SWV_AN_VALID) ? SWV_RE_VALID : 0);
  if (ulAnnot & SWV_AN_SET_DIRTY) V->flFlags = (V->flFlags & ~SWV_RE_DIRTY) | ((ulAnnot & SWV_AN_DIRTY) ? SWV_RE_DIRTY : 0);
  a->aPhys[h] = {K, static_cast<LONG>(ulV)};
}

}  // namespace

// The order matters: pending values are written back while operands are still virtual, postponed
// stores are inserted so they too get registers, and only then are registers assigned. If the
// emitter is not usable on entry nothing happens, not even the reset.
void vSwvRegAllocFlush(SwvRegAlloc* pAlloc) {
  if (!Usable(pAlloc)) return;
  vSwvWriteBackAll(pAlloc);
  // Deferred stores behind the instructions that asked for them.
  for (DWORD pos = pAlloc->ulFlushed; pos < ListCount(pAlloc) && Usable(pAlloc); ++pos) {
    for (int which = 0; which < 2; ++which) {
      // Fetched again for each operand, because the insertion for the first may move the list.
      SwvIrInstr* p = At(pAlloc, pos);
      SwvOperand& op = which == 0 ? p->dst : p->src;
      if (IsBranch(p->usOpcode) || !IsVirtualReg(op) || !(Annot(op) & SWV_AN_STORE_AFTER) ||
          static_cast<DWORD>(op.lDisp) == SWV_KEY_NONE)
        continue;
      SetAnnot(op, Annot(op) & ~SWV_AN_STORE_AFTER);
      SwvOperand reg = op;
      // The operand copy keeps its key in lDisp and is marked clean, so after this store the
      // register counts as matching its slot.
      SetAnnot(reg, SWV_AN_CLEAN);
      vSwvIrInsertStore(pos + 1, pAlloc, SlotForm(static_cast<DWORD>(op.lDisp)), reg);
    }
  }
  for (DWORD pos = pAlloc->ulFlushed; pos < ListCount(pAlloc) && Usable(pAlloc); ++pos) {
    // Sources come first, so a reload of the source is placed before the destination is given a
    // register.
    vSwvAssignPhys(pAlloc, &pos, true);
    if (!Usable(pAlloc)) break;
    vSwvAssignPhys(pAlloc, &pos, false);
  }
  if (Usable(pAlloc)) {
    // Values still dirty at the end are stored there, or before an earlier branch that leaves the
    // block.
    for (DWORD h = 0; h < pAlloc->ulPhysCount; ++h) {
      const LONG lW = pAlloc->aPhys[h].lEntry;
      const SwvRegEntry* W = lW >= 0 ? Entry(pAlloc, static_cast<DWORD>(lW)) : nullptr;
      if (W && pAlloc->aPhys[h].ulKey != SWV_KEY_NONE && (W->flFlags & SWV_RE_DIRTY))
        vSwvSpillPhys(pAlloc, ListCount(pAlloc), h);
    }
  }
  const DWORD ulEnd = pAlloc->pEmitter->pIrList ? ListCount(pAlloc) : 0;
  vSwvRegAllocReset(pAlloc);
  // Set after the reset, which zeroes it. The next flush starts here and leaves the finished
  // instructions alone.
  pAlloc->ulFlushed = ulEnd;
}

// ---- per-lane access ----

namespace {

struct SideEntry {
  DWORD ulFirst;
  DWORD ulSecond;
};

bool AnyEntry(const SwvBuffer& list, bool (*pfnMatch)(const SideEntry&)) {
  if (!list.pbData) return false;
  const auto* p = reinterpret_cast<const SideEntry*>(list.pbData);
  for (DWORD i = 0; i < list.cjUsed / sizeof(SideEntry); ++i)
    if (pfnMatch(p[i])) return true;
  return false;
}

}  // namespace

// Compares only the first field of each pair; a count of zero yields false.
bool bSwvListHasAny(const SwvBuffer* pList, const DWORD* pulValues, DWORD ulCount) {
  if (!pList || !pList->pbData || (ulCount && !pulValues)) return false;
  const auto* p = reinterpret_cast<const SideEntry*>(pList->pbData);
  for (DWORD i = 0; i < pList->cjUsed / sizeof(SideEntry); ++i)
    for (DWORD k = 0; k < ulCount; ++k)
      if (p[i].ulFirst == pulValues[k]) return true;
  return false;
}

// Lanes differ where a compare if, a break or continue branch, or a masked return is open, and in a
// function that may be entered with lanes switched off.
bool bSwvInConditionalRegion(SwvRegAlloc* pAlloc) {
  if (!pAlloc || !pAlloc->pEmitter) return false;
  const SwvEmitter& e = *pAlloc->pEmitter;
  if (AnyEntry(e.aSideLists[SWV_SIDE_IF_STACK], [](const SideEntry& x) { return x.ulSecond == 2; })) return true;
  static constexpr DWORD kExits[2] = {1, 2};  // break and continue branches
  if (bSwvListHasAny(&e.aSideLists[SWV_SIDE_LOOP_STACK], kExits, 2)) return true;
  if (e.alCfState[SWV_CF_FUNCTION_MASKED_RETURN]) return true;
  const LONG lLabel = e.alCfState[SWV_CF_FUNCTION_LABEL];
  // Main code, whether still open or marked by its label, has only the conditions above to
  // consider.
  if (e.alCfState[SWV_CF_END_MAIN] == 0 || lLabel == SWV_LABEL_MAIN) return false;
  const SwvBuffer& functions = e.aSideLists[SWV_SIDE_FUNCTIONS];
  const auto* p = reinterpret_cast<const SideEntry*>(functions.pbData);
  // Bit 0 of the function's second field tells whether it may be entered with lanes switched off.
  for (DWORD i = 0; p && i < functions.cjUsed / sizeof(SideEntry); ++i)
    if (p[i].ulFirst == static_cast<DWORD>(lLabel)) return (p[i].ulSecond & 1) != 0;
  return true;  // a function without an entry
}

// Appends the store at the end of the list, using the blend of vSwvIrInsertStore when the current
// region is conditional. src must be a writable register: the blend uses it as workspace and
// leaves the merged value in it. Only the status of the final move is returned.
DWORD dSwvEmitMaskedMove(SwvRegAlloc* pAlloc, SwvOperand dst, SwvOperand src) {
  if (!pAlloc || !pAlloc->pEmitter) return SWV_ERR_INVALID;
  SwvEmitter* e = pAlloc->pEmitter;
  const DWORD* ops = e->levelOps.aulOp;
  if (bSwvInConditionalRegion(pAlloc)) {
    const SwvOperand mask = SwvMemOperand(SWV_REG_BATCH, SWV_BR_LANE_MASK);
    dSwvEmit(e, ops[SWV_OP_MOVE], SlotForm(5 * 16), src);
    dSwvEmit(e, ops[SWV_OP_MOVE], src, mask);
    dSwvEmit(e, ops[SWV_OP_AND], src, dst);
    dSwvEmit(e, ops[SWV_OP_MOVE], SlotForm(6 * 16), src);
    dSwvEmit(e, ops[SWV_OP_MOVE], src, mask);
    dSwvEmit(e, ops[SWV_OP_XOR], src, SlotForm(SWV_POOL_ALL_ONES));
    dSwvEmit(e, ops[SWV_OP_AND], src, SlotForm(5 * 16));
    dSwvEmit(e, ops[SWV_OP_OR], src, SlotForm(6 * 16));
  }
  return dSwvEmit(e, ops[SWV_OP_MOVE], dst, src);
}
