// The built-in descriptor rows (made at compile time from opcode_rows.inc), the per-attempt table
// build, and the descriptor operations that the rows decide.
#include <array>
#include <cstring>
#include <new>

#include "arena.h"
#include "asm_emitter.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"

namespace {

using RowTable = std::array<OpcodeRow, kIrOpcodeCount>;

// Calls f(n) for every opcode of a list such as "17-30, 35, 40-41".
template <class F>
constexpr void ForEachOpcode(const char* list, F f) {
  // Each pass reads one entry. For "17-30, 35" the first gives lo 17 and hi 30 and makes 14 calls,
  // the second gives 35 alone. A list may hold only digits, dashes, commas and spaces, as no other
  // character is stepped over.
  const char* p = list;
  while (*p) {
    while (*p == ' ' || *p == ',') ++p;
    // Without this, separators at the end of a list would be read as the number 0 and f(0) would
    // be called.
    if (!*p) break;
    uint32_t lo = 0;
    while (*p >= '0' && *p <= '9') lo = lo * 10 + uint32_t(*p++ - '0');
    // A lone number is a range of one, so both forms share the loop below.
    uint32_t hi = lo;
    if (*p == '-') {
      ++p;
      hi = 0;
      while (*p >= '0' && *p <= '9') hi = hi * 10 + uint32_t(*p++ - '0');
    }
    // A range that runs past the table is cut at entry 472, and one whose end is below its start
    // makes no calls.
    for (uint32_t n = lo; n <= hi && n < kIrOpcodeCount; ++n) f(n);
  }
}

// Entries 0 to 12, 325 and 326 have no descriptor, which leaves 458 of the 473 built.
constexpr bool IsUnbuilt(uint32_t n) { return n <= 12 || n == 325 || n == 326; }

constexpr RowTable MakeRows() {
  RowTable t{};
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n) {
    t[n].built = !IsUnbuilt(n);
    t[n].reportedOpcode = int16_t(n);
    t[n].index = int16_t(n);
  }
// Bits are ORed in, so an opcode may stand in several flag lists and collects them all. The other
// list macros assign, so there the last list naming an opcode wins.
#define OPCODE_FLAG(k, b, list) ForEachOpcode(list, [&](uint32_t n) { t[n].flags[k] |= uint8_t(1u << (b)); });
// Copies flag k2.b2 to flag k.b over the whole table, then clears k.b for the listed opcodes. It
// reads the bits set so far, so the lists for k2.b2 must come earlier in the include. A listed
// opcode loses k.b even if an earlier list set it.
#define OPCODE_FLAG_EXCEPT(k, b, k2, b2, list)                                   \
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n)                                  \
    if (t[n].flags[k2] & (1u << (b2))) t[n].flags[k] |= uint8_t(1u << (b));      \
  ForEachOpcode(list, [&](uint32_t n) { t[n].flags[k] &= uint8_t(~(1u << (b))); });
#define OPCODE_CLASS(cls, list) ForEachOpcode(list, [&](uint32_t n) { t[n].classNumber = int8_t(cls); });
#define OPCODE_WORD(w, list) ForEachOpcode(list, [&](uint32_t n) { t[n].descriptorWord = uint8_t(w); });
#define OPCODE_EMIT(kind, list) ForEachOpcode(list, [&](uint32_t n) { t[n].emit = kind; });
#define OPCODE_SETUP(kind, dests, srcs, iflags, list) \
  ForEachOpcode(list, [&](uint32_t n) {               \
    t[n].setUp = kind;                                \
    t[n].setUpDests = dests;                          \
    t[n].setUpSources = srcs;                         \
    t[n].setUpFlags = iflags;                         \
  });
#define OPCODE_COUNT(rule, value, list) \
  ForEachOpcode(list, [&](uint32_t n) { \
    t[n].count = rule;                  \
    t[n].countValue = value;            \
  });
#define OPCODE_READ(cls, list) ForEachOpcode(list, [&](uint32_t n) { t[n].readClass = uint8_t(cls); });
#define OPCODE_BOOL(form, list) ForEachOpcode(list, [&](uint32_t n) { t[n].boolForm = form; });
#include "opcode_rows.inc"
#undef OPCODE_FLAG
#undef OPCODE_FLAG_EXCEPT
#undef OPCODE_CLASS
#undef OPCODE_WORD
#undef OPCODE_EMIT
#undef OPCODE_SETUP
#undef OPCODE_COUNT
#undef OPCODE_READ
#undef OPCODE_BOOL
  // The descriptors built one word longer, with their initial extra words.
  for (uint32_t n : {49u, 81u, 82u, 83u, 84u, 86u, 176u, 177u}) t[n].hasExtraWord = true;
  t[49].extraWordInit = 3;
  for (uint32_t n : {81u, 82u, 83u, 84u, 86u}) t[n].extraWordInit = 2;
  // 41 is the form that Accept sends to EmitBufferAccess; the set-up may change it to 42 or 43 for
  // the target.
  t[176].extraWordInit = 41;
  t[177].extraWordInit = 0;
  // rcp_vec is a second instance of the class of 62 and reports that opcode.
  t[437].reportedOpcode = 62;
  // This runs after the lists because a range may span an unbuilt number. Resetting the row drops
  // whatever the lists put there, its index and reported opcode included.
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n)
    if (!t[n].built) t[n] = OpcodeRow{};
  return t;
}

// Evaluated by the compiler, so the rows need no start-up code and cannot change at run time. What
// a target alters is kept in the descriptors.
constexpr RowTable kRows = MakeRows();

static_assert(kRows[17].emit == kEmitInstr && kRows[17].setUpSources == 2 && kRows[17].flags[6] == 0x80);
static_assert(kRows[118].flags[2] == 0x08 && kRows[118].setUp == kSetUpLiteral);
static_assert(!kRows[325].built && !kRows[12].built && kRows[13].built);

// Starting values of the first ten fetch control entries; the other eight stay zero from the
// zeroed allocation.
constexpr uint32_t kFetchControlInit[10] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1};

bool InRange(int32_t n, int32_t lo, int32_t hi) { return n >= lo && n <= hi; }

// The opcodes whose fetch and list rules count one more source.
bool InGroup276(int32_t n) {
  return InRange(n, 296, 305) || n == 307 || n == 276 || n == 286 || n == 292 || n == 329 || n == 331;
}

}  // namespace

// The row has static lifetime, so descriptors can keep the pointer. An unbuilt number below 473
// still gives a row, with built false.
const OpcodeRow* OpcodeRowOf(uint32_t n) { return n < kIrOpcodeCount ? &kRows[n] : nullptr; }

// Fresh descriptors are needed for each attempt because SetUpInstr changes their flags, extra word
// and descriptor word to suit the target. The zeroed allocation leaves the unbuilt entries null.
void CompileContext::BuildOpcodeTable() {
  auto** table = static_cast<OpcodeInfo**>(ShaderArena()->AllocZeroed(kIrOpcodeCount, sizeof(OpcodeInfo*)));
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n)
    if (kRows[n].built) table[n] = ArenaNew<OpcodeInfo>(ShaderArena(), &kRows[n]);
  opcodeTable = table;
}

// Null before the table is built, past its end, and for unbuilt entries such as 325, so callers
// must check.
const OpcodeInfo* CompileContext::OpcodeInfoOf(uint32_t n) const {
  return opcodeTable && n < kIrOpcodeCount ? opcodeTable[n] : nullptr;
}

// Copies the parts that set-up may change and keeps the row for the rest. The row must not be
// null. For entry 437, opcode becomes 62 while row->index stays 437, so tests on the two can
// differ.
OpcodeInfo::OpcodeInfo(const OpcodeRow* r)
    : opcode(r->reportedOpcode),
      classNumber(r->classNumber),
      descriptorWord(r->descriptorWord),
      flags{},
      extraWord(r->hasExtraWord ? r->extraWordInit : 0),
      row(r),
      replicateSources(false),
      readMask(0) {
  std::memcpy(flags, r->flags, sizeof(flags));
}

// ---- Emission ----

void OpcodeInfo::Accept(IrInst* i, AsmEmitter* e, uint32_t word, CompileContext& c) {
  if (!e) return;
  switch (row->emit) {
    case kEmitNothing: return;
    case kEmitInstr: e->EmitInstr(i, word, c); return;
    case kEmitFetchRecord:
      e->EmitSample(i, word, c);
      if (c.graph) c.graph->RecordResourceUse(i);
      return;
    case kEmitInstrOrFetch:
      // The resource ALU set-up raises this flag on targets that have the form, so set-up has to
      // run before emission for the choice to be right.
      if (Has(kFb0, 0x80)) e->EmitInstr(i, word, c);
      else e->EmitSample(i, word, c);
      return;
    case kEmitKind101: e->EmitVertexFetch(i, word, c); return;
    case kEmitKind367: e->EmitGlobalDataShare(i, word, c); return;
    case kEmitKind350: e->EmitTypedWrite(i, word, c); return;
    case kEmitKind31: e->EmitInstrC(i, word, c); return;
    case kEmitMova: e->EmitInstrB(i, word, c); return;
    case kEmitKind76: e->ReservedInstrEventC(i, word, c); return;
    case kEmitMov47: e->EmitRingWrite(i, word, c); return;
    case kEmitMov48: e->EmitInstrA(i, word, c); return;
    case kEmitKind348: e->EmitMemBarrier(i, word, c); return;
    case kEmitKind349: e->EmitBufferLoad(i, word, c); return;
    case kEmitLoad176:
      // The extra word picks the form: 41 from the row, 42 or 43 from the set-up. Any other value
      // emits nothing.
      if (extraWord == 41) e->EmitBufferAccess(i, word, c);
      else if (extraWord == 42) e->ReservedInstrEventB(i, word, c);
      else if (extraWord == 43) e->EmitMemRead(i, word, c);
      return;
    case kEmitKind177:
      // Only the low byte selects the form, matching the set-up, which rewrites that byte and
      // keeps the upper bits.
      if ((extraWord & 0xFF) == 0) e->EmitMemExport(i, word, c);
      else e->ReservedInstrEventA(i, word, c);
      return;
    case kEmitKind272: e->EmitRingExport(i, word, c); return;
    case kEmitKind274: e->EmitBufferAccess(i, word, c); return;
    case kEmitKind346: e->EmitDataShareRead(i, word, c); return;
    case kEmitKind347: e->EmitDataShareWrite(i, word, c); return;
    case kEmitKind369: e->EmitReadLaneMask(i, word, c); return;
    case kEmitKind436: e->EmitJumpTable(i, word, c); return;
    case kEmitKind439: e->EmitTypedAtomic(i, word, c); return;
  }
}

// ---- Queries ----

bool OpcodeInfo::IsMaskCompare() const {
  int32_t n = row->index;
  return InRange(n, 186, 189) || InRange(n, 205, 210);
}

bool OpcodeInfo::IsSetRelop() const {
  int32_t n = row->index;
  return InRange(n, 38, 41) || InRange(n, 89, 92);
}

// True is the bit pattern of float 1.0 in one form and all ones in the other; false is 0 in both.
// With kBoolNone the result is left untouched.
void OpcodeInfo::EncodeBool(uint32_t* result, bool value) const {
  if (!result) return;
  if (row->boolForm == kBoolOne) *result = value ? 0x3F800000u : 0u;
  else if (row->boolForm == kBoolMask) *result = value ? 0xFFFFFFFFu : 0u;
}

int32_t OpcodeInfo::ReadClass() const { return row->readClass; }

bool OpcodeInfo::IsAddressLoadClass() const {
  int32_t n = row->index;
  return n == 42 || n == 97;
}

// Some rules read the extra word or flags that SetUpInstr adjusts, so the answer is settled only
// after set-up. A null instruction counts as having no sources of its own.
int32_t OpcodeInfo::SourceCount(const IrInst* i) const {
  const int32_t n = row->index;
  const int32_t own = i ? int32_t(i->sourceCount) : 0;
  switch (row->count) {
    case kCountOwn: return -1;
    case kCountOwnNumber: return own;
    case kCountFixed: return row->countValue;
    case kCountExtraWord: return extraWord;
    case kCountLoad176: return extraWord == 42 && own == 1 ? 1 : 2;
    // Drops the last source but never goes from one to none: 3 gives 2, while 1 and 0 stay as they
    // are.
    case kCountLessTrailing: return own > 1 ? own - 1 : own;
    case kCountResourceAlu: return Has(kFb0, 0x80) ? 2 : 1;
    case kCountFetch: {
      // 315 and 433 report what their set-up builds, so no source is left unread.
      if (n == 315) return 4;
      if (n == 433) return 2;
      // A base count plus a group extra: 276 gives 1 + 1 = 2, 329 gives 0 + 1 = 1, 311 gives 1 + 2
      // = 3 and 322 gives 2 + 2 = 4.
      int32_t k = (n == 308 || n == 310 || n == 322 || n == 324) ? 2 : (n == 328 || n == 329) ? 0 : 1;
      if (InGroup276(n)) k += 1;
      else if (InRange(n, 311, 324)) k += 2;
      return k;
    }
    case kCountFetch3:
      if (InGroup276(n)) return 4;
      if (InRange(n, 311, 324)) return 5;
      return 3;
    case kCountListed: {
      int32_t k = (n == 330 || n == 331) ? 0 : 1;
      // InGroup276 is not used here because 296 to 305 and 307 get no extra source under this
      // rule. 331 gives 0 + 1 = 1.
      if (n == 276 || n == 286 || n == 292 || n == 329 || n == 331) k += 1;
      return k;
    }
  }
  return -1;
}

int32_t OpcodeInfo::InstrClass(const IrInst* i, const CompileContext& c) const {
  // Class 0 is settled by the reported opcode, so entry 437 is asked about as 62.
  if (classNumber == 0) return c.OpIsTransUnit(uint32_t(opcode)) ? 1 : 0;
  if (classNumber != 15) return classNumber;
  // The resource ALU set-up can clear this flag; a class 15 descriptor then stops answering 9 and
  // the instruction decides between 0 and 1.
  if (Has(kFb0, 0x01)) return 9;
  return c.InstrOpPropBits(i) ? 1 : 0;
}

// ---- Instruction set-up ----

void OpcodeInfo::StoreCounts(IrInst* i) const {
  i->defFlag = row->setUpDests;
  i->sourceCount = row->setUpSources;
  // Counts are overwritten but flag bits are ORed in, so bits already on the instruction survive.
  i->flags[0] |= row->setUpFlags;
}

void OpcodeInfo::SetUpFetchLike(IrInst* i, CompileContext& c, uint32_t sources, bool opcode116Flag) {
  i->defFlag = 1;
  i->sourceCount = sources;
  if (opcode116Flag) i->flags[0] |= 0x8;
  i->SetAuxWord(0xFFFFFFFFu);
  i->classData[2] = 0xFFFFFFFFu;
  // Each instruction gets its own block from the shader arena, so changing one instruction's fetch
  // parameters leaves the others alone.
  auto* control = static_cast<FetchControl*>(c.ShaderArena()->AllocZeroed(1, sizeof(FetchControl)));
  for (uint32_t k = 0; k < 10; ++k) control->entries[k] = uint16_t(kFetchControlInit[k]);
  i->classData[3] = uint32_t(reinterpret_cast<uintptr_t>(control));
  i->classData[5] = kSelIdentity;
  i->SetOperandNumberType(0, 0, 0);
  i->SetOperandNumberType(1, 0, 0);
}

void OpcodeInfo::SetUpListed(IrInst* i, CompileContext& c) {
  i->defFlag = 1;
  i->sourceCount = row->setUpSources;
  i->classData[3] = 0;
  i->classData[4] = 0;
  i->classData[5] = kSelIdentity;
  i->classData[7] = 0;
  if (ShaderGraph* g = c.graph) g->AddListedInstr(i);
  i->SetOperandNumberType(0, 0, 0);
  i->SetOperandNumberType(1, 0, 34);
  i->ops[0].SetSelector(kSelAllWritten);
}

void OpcodeInfo::SetUpFixedDef(IrInst* i, CompileContext& c, bool clearMask) {
  StoreCounts(i);
  for (uint32_t k = 0; k < 4; ++k) i->classData[k] = 6u << 16;
  i->classData[4] = 55;
  i->classData[5] = 0;
  i->classData[9] &= 0xFFFF0000u;
  // The selector write is the only difference between the two fixed-definition set-ups; the other
  // kind keeps the selector already there.
  if (clearMask) i->ops[0].SetSelector(0x01010101u);
  if (ShaderGraph* g = c.graph; g && g->shaderType != 2) g->AddFixedDef(i);
}

// Several kinds also change this descriptor, which all instructions of the table entry share. The
// changes depend only on the target, so repeating them for the next instruction gives the same
// state.
void OpcodeInfo::SetUpInstr(IrInst* i, CompileContext& c) {
  if (!i) return;
  ChipInfo* t = c.target;
  // Without a target no capability bit is set, so the kinds that test these bits take their
  // default form.
  const uint32_t targetFlags = t ? t->capabilityFlags : 0;
  ShaderGraph* g = c.graph;
  const int32_t n = row->index;
  switch (row->setUp) {
    case kSetUpNone: return;
    case kSetUpCounts: StoreCounts(i); return;
    case kSetUpCountsFixedDef:
      StoreCounts(i);
      if (g) g->AddFixedDef(i);
      return;
    case kSetUpFixedDefAux0:
      StoreCounts(i);
      i->SetAuxWord(0);
      if (g) g->AddFixedDef(i);
      return;
    case kSetUpClassWordFixedDef:
      StoreCounts(i);
      i->classData[1] = 1;
      if (g) g->AddFixedDef(i);
      return;
    case kSetUpClassWordNotListed:
      StoreCounts(i);
      // Must follow StoreCounts, which could otherwise set the bit again from the row's flags.
      i->flags[0] &= ~0x10u;
      i->classData[1] = 1;
      return;
    case kSetUpAux0:
      StoreCounts(i);
      i->SetAuxWord(0);
      return;
    case kSetUpFetch: SetUpFetchLike(i, c, row->setUpSources, n == 116); return;
    case kSetUpFetch3: SetUpFetchLike(i, c, row->setUpSources, false); return;
    case kSetUpListed: SetUpListed(i, c); return;
    case kSetUpLiteral:
      StoreCounts(i);
      i->classData[9] = 0xFFFFFFFFu;
      i->SetOperandNumberType(0, 0, 2);
      if (g && g->exportList) g->AddExport(i);
      return;
    case kSetUpDestType:
      StoreCounts(i);
      i->SetOperandNumberType(0, 0, n == 295 ? 65 : 0);
      return;
    case kSetUpImport:
      StoreCounts(i);
      // The wipe comes first, as it would erase the class word and channel words written after it.
      std::memset(i->classData, 0, sizeof(i->classData));
      i->classData[4] = 55;
      for (uint32_t k = 0; k < 4; ++k) i->SetChannelWordFull(k, 0, 6, 0);
      return;
    case kSetUpPhi:
      StoreCounts(i);
      if (g) ++g->phiCount;
      return;
    case kSetUpSourceless:
      StoreCounts(i);
      i->SetAuxWord(0);
      for (uint32_t k = 1; k <= 4; ++k) i->SetOperandSwizzle(k, kSelNoneRead);
      return;
    case kSetUpDeclaration:
      StoreCounts(i);
      if (c.OptionOn(85)) i->flags[0] |= 0x18;
      i->classData[4] = 0;
      i->classData[5] = 0;
      i->SetOperandNumberType(0, 0, 29);
      return;
    case kSetUpFixedDef: SetUpFixedDef(i, c, true); return;
    case kSetUpFixedDefKeepMask: SetUpFixedDef(i, c, false); return;
    case kSetUpMove2:
      StoreCounts(i);
      i->classData[4] = 0;
      i->classData[5] = kSelIdentity;
      return;
    case kSetUpLit:
      StoreCounts(i);
      // Kept in the descriptor as well, where the kCountExtraWord rule reads it, and it replaces
      // the row's source count. A missing target gives 3.
      extraWord = t && t->LitHasOneSource() ? 1 : 3;
      i->sourceCount = uint32_t(extraWord);
      return;
    case kSetUpTwoForm:
      StoreCounts(i);
      extraWord = (targetFlags & kTargetFlagTwoSourceForm) ? 2 : 1;
      i->sourceCount = uint32_t(extraWord);
      return;
    case kSetUpResourceAlu:
      StoreCounts(i);
      if (targetFlags & kTargetFlagResourceAlu) {
        // Turns the descriptor into its ALU form: with flag 0.7 set, kEmitInstrOrFetch picks
        // EmitInstr and kCountResourceAlu answers 2, the count stored here.
        ClearFlag(kFb6, 0x40);
        ClearFlag(kFb0, 0x01 | 0x04 | 0x20);
        SetFlag(kFb0, 0x80);
        i->sourceCount = 2;
      } else {
        i->sourceCount = 1;
        i->classData[5] = kSelIdentity;
      }
      descriptorWord |= 0x2;
      return;
    case kSetUpLoad176:
      StoreCounts(i);
      i->classData[4] = 0;
      i->classData[5] = kSelIdentity;
      if (t && t->HasAltLoadForm()) {
        SetFlag(kFb6, 0x40);
        SetFlag(kFb3, 0x04);
        extraWord = 43;
      }
      // Tested last, so on a target with both forms 42 replaces 43, while flags 6.6 and 3.2 set
      // above stay on.
      if (targetFlags & kTargetFlagLoadForm42) {
        ClearFlag(kFb0, 0x20);
        extraWord = 42;
      }
      return;
    case kSetUpStore177:
      StoreCounts(i);
      i->classData[4] = 0;
      extraWord = (extraWord & ~0xFF) | ((targetFlags & kTargetFlagLoadForm42) ? 1 : 0);
      return;
  }
}
