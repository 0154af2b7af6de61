// The IL-output target: its property and IL opcode tables, model and policy, declaration appends
// and the answers it gives the phases.
#include <array>
#include <cstring>
#include <initializer_list>
#include <new>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "compile_context.h"
#include "compile_handle.h"
#include "il_expansion.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "opcode_tables.h"
#include "program_info.h"
#include "reg_table.h"
#include "compiler/sc_interface.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

// Selectors hold one lane per byte, lowest byte first, so this one maps each lane to itself.
constexpr uint32_t kSelXYZW = 0x03020100u;

struct Range {
  uint16_t lo, hi;
};

bool InRanges(uint32_t n, std::initializer_list<Range> ranges) {
  for (const Range& r : ranges)
    if (n >= r.lo && n <= r.hi) return true;
  return false;
}

// The IR opcodes the IL consumer can read back.
constexpr Range kAccepted[] = {{17, 26},   {28, 28},   {31, 46},   {48, 48},   {50, 50},   {52, 57},   {60, 66},
                               {74, 75},   {81, 89},   {101, 102}, {107, 107}, {111, 112}, {115, 115}, {117, 117},
                               {153, 156}, {161, 161}, {169, 169}, {179, 179}, {183, 218}, {221, 237}, {240, 258},
                               {262, 270}, {275, 287}, {289, 292}, {294, 294}, {296, 307}, {311, 321}, {328, 328},
                               {332, 343}, {407, 410}, {437, 437}};

bool Accepted(uint32_t op) {
  for (const Range& r : kAccepted)
    if (op >= r.lo && op <= r.hi) return true;
  return false;
}

void SetBit(uint32_t& flags, uint32_t bit, bool on) {
  if (on) flags |= 1u << bit;
  else flags &= ~(1u << bit);
}

// Each row starts as a copy of the first generation's, and the steps below change only what
// differs for IL output. Bits that are not named here keep their hardware value.
std::array<OpcodeHwRow, kOpcodeHwRows> MakeIlPropertyTable() {
  std::array<OpcodeHwRow, kOpcodeHwRows> t{};
  const OpcodeHwRow* gen1 = BuiltinOpcodeHwTableGen1();
  for (uint32_t i = 0; i < kOpcodeHwRows; ++i) {
    OpcodeHwRow r = gen1[i];
    // No hardware encoding is needed here, so the field serves only as a marker: 0 for an opcode
    // the consumer can read back, -1 for the rest. Opcode 116, for example, falls between two
    // ranges and gets -1.
    r.hwOpcode = Accepted(i) ? 0 : -1;
    if (i == 49) r.unitClass = 9;
    if (InRanges(i, {{53, 53}, {56, 57}, {60, 66}, {74, 75}, {437, 437}, {400, 401}})) r.unitClass = 0;
    uint32_t& f = r.flags;
    f &= ~((1u << 14) | (1u << 15) | (1u << 17));
    // The range test is passed as the new value, so bit 3 is cleared in every row outside the
    // list. The calls below with a fixed true or false sit behind a test and touch only the rows
    // they name.
    SetBit(f, 3, InRanges(i, {{175, 175}, {178, 178}, {295, 295}, {333, 345}, {422, 431}}));
    if (InRanges(i, {{407, 410}})) SetBit(f, 0, true);
    if (InRanges(i, {{371, 399}, {438, 438}, {440, 470}})) SetBit(f, 1, false);
    if (InRanges(i, {{67, 67}, {242, 242}, {245, 255}, {290, 290}, {407, 410}})) SetBit(f, 1, true);
    // These rows have just had bit 1 set and now lose bits 2 and 8, the same exchange
    // PatchShiftFlags makes for kinds 8 and 10. Row 438 goes the other way: it lost bit 1 above
    // and gains bits 2 and 8 below. HasReplicatedResult reads bit 8.
    if (InRanges(i, {{67, 67}, {242, 242}, {245, 255}, {290, 290}})) {
      SetBit(f, 2, false);
      SetBit(f, 8, false);
    }
    if (i == 438) {
      SetBit(f, 2, true);
      SetBit(f, 8, true);
    }
    if (InRanges(i, {{67, 67}, {242, 246}, {290, 290}, {400, 401}})) SetBit(f, 4, false);
    if (InRanges(i, {{343, 343}, {407, 410}})) SetBit(f, 4, true);
    if (InRanges(i, {{26, 26}, {365, 366}})) SetBit(f, 9, false);
    if (i == 49) SetBit(f, 9, true);
    t[i] = r;
  }
  return t;
}

// IL opcodes the consumer reads itself (category 2, nothing to translate).
constexpr Range kIlOwnRows[] = {
    {189, 189}, {199, 199}, {201, 201}, {216, 216}, {219, 219}, {256, 257}, {264, 288}, {296, 296}, {299, 300},
    {304, 304}, {306, 308}, {317, 317}, {319, 321}, {341, 344}, {351, 351}, {356, 386}, {200, 200}, {202, 202},
    {207, 207}, {209, 209}, {211, 215}, {217, 218}, {220, 223}, {230, 230}, {258, 263}, {289, 291}, {302, 303},
    {305, 305}, {309, 316}, {318, 318}, {337, 339}, {348, 349}, {352, 355}, {224, 229}, {231, 255}, {295, 295},
    {297, 298}, {301, 301}, {322, 323}, {326, 336}, {340, 340}, {387, 389}, {210, 210}, {345, 347}, {324, 325}};

// Copies the low byte into all four: 5 becomes 0x05050505. Higher bits are dropped first, since
// they would spill into neighbouring bytes.
uint32_t Repeated(uint32_t byte) { return (byte & 0xFFu) * 0x01010101u; }

// Turns a 4-bit mask into one byte per lane: the lane's own number if its bit is set, otherwise 8.
// Mask 5 (lanes 0 and 2) gives 0x08020800.
uint32_t SelectFromMask(uint32_t mask) {
  uint32_t w = 0;
  for (uint32_t i = 0; i < 4; ++i) w |= (((mask >> i) & 1u) ? i : 8u) << (8 * i);
  return w;
}

// Only these three selectors have a pattern number; any other gives 0.
uint32_t DefaultPattern(uint32_t sel) {
  switch (sel) {
    case 0x06050505u: return 1;
    case 0x05060606u: return 2;
    case 0x06060606u: return 3;
    default: return 0;
  }
}

uint32_t ShaderTypeOf(const CompileContext& c) {
  if (c.graph) return c.graph->shaderType;
  return c.output ? c.output->shaderType : 0;
}

}  // namespace

void ChipInfoIl::InitLiteralRegisters(CompileContext& c) { MarkOwnLiteralConstants(c); }

void ChipInfoIl::LoadTables(CompileContext& c) {
  CreateModelAndPolicy(c);
  LoadIlOpTable();
  LoadOpcodeHwTable(c);
}

void ChipInfoIl::CreateModelAndPolicy(CompileContext& c) {
  auto* model = new (c.AllocOrFail(sizeof(AluGroupModelIl))) AluGroupModelIl(c, this);
  // The model is reset through its own type before it is stored in the target.
  model->Reset();
  model->ClearReadyCounters();
  aluGroupModel = model;
  schedPolicy = new (c.AllocOrFail(sizeof(SchedPolicyIl))) SchedPolicyIl(c);
}

void ChipInfoIl::LoadIlOpTable() {
  // The table is built in layers, and the order matters. The standard rows come first, then the
  // rows the consumer reads itself, then this target's mappings. Programs are assigned last,
  // because set clears a row's program.
  CopyStandardIlOpTable(ilOpTable);
  for (const Range& r : kIlOwnRows)
    for (uint32_t op = r.lo; op <= r.hi; ++op) ilOpTable[op] = {0, 0, 2, nullptr};
  // Keeps the operand word already in the row and drops its program, so a later assignment has to
  // supply one where the category needs it.
  auto set = [this](uint32_t op, uint32_t category, uint32_t ir) { ilOpTable[op] = {ir, ilOpTable[op].operandWord, category, nullptr}; };
  // The mapping differs from the hardware kinds' direct rows: 157 goes to 248 and 158 to 408,
  // where PatchWideKindRows uses 247 and 248.
  const uint32_t kind8[][2] = {{156, 249}, {157, 248}, {158, 408}, {159, 407}, {160, 409}, {185, 74}, {186, 75}};
  for (const auto& k : kind8) set(k[0], 8, k[1]);
  set(162, 8, 202);
  set(163, 8, 203);
  const uint32_t direct[][2] = {{57, 49}, {161, 410}, {194, 336}, {205, 342}};
  for (const auto& k : direct) set(k[0], kIlCatDirect, k[1]);
  // This target's own expansions. Each is built only of IR the IL records carry back (the same
  // words as the program of the standard or wide tables where that one already is; 13 calls the
  // target's own relation table, which builds its half without IR 52). The rest have no program
  // and the translator refuses them (internal error 13) rather than translate them to nothing: 51
  // has no operands to compute from, 55's kill (IR 116) has no IL row, and 130 and 131 have no
  // stated meaning.
  for (uint32_t op : {18u, 88u, 6u, 13u, 46u, 55u, 89u, 100u, 130u, 131u, 51u})
    set(op, kIlCatExpansion, ilOpTable[op].irOpcode);
  subprograms = IlOutputSubprograms();
  ilOpTable[6].expansion = IlStandardProgram(6);      // break
  ilOpTable[13].expansion = IlAltProgram(IlProgramSet::IlOutput, 13);  // cmp_relop
  // The standard programs that multiply through IR 52, which has no IL row: the same words with
  // IR 183 wherever this table expands them.
  for (uint32_t op : {19u, 36u, 44u, 63u, 92u})
    if (ilOpTable[op].expansion == IlStandardProgram(op))
      ilOpTable[op].expansion = IlAltProgram(IlProgramSet::IlOutput, op);
  ilOpTable[46].expansion = IlStandardProgram(46);    // 2^a
  // The trigonometric rows of the wide kinds, with the angle left in radians.
  ilOpTable[18].expansion = IlAltProgram(IlProgramSet::IlOutput, 18);  // cos per lane
  ilOpTable[88].expansion = IlAltProgram(IlProgramSet::IlOutput, 88);  // sin per lane
  ilOpTable[89].expansion = IlAltProgram(IlProgramSet::IlOutput, 89);  // sincos
  ilOpTable[100].expansion = IlAltProgram(IlProgramSet::IlOutput, 100);
  // The operand words are adjusted after set has carried the standard ones over. Row 110 only
  // gains bit 20 and keeps the rest; the others are replaced whole.
  ilOpTable[51].operandWord = 0;
  ilOpTable[110].operandWord |= 1u << 20;
  ilOpTable[135].operandWord = 0x1;
  ilOpTable[137].operandWord = ilOpTable[139].operandWord = 0x10001;
  ilOpTable[179].irOpcode = 41;
}

const OpcodeHwRow* ChipInfoIl::BuiltinOpcodeHwTable(uint32_t* size) const {
  // Built on the first call and then shared for the life of the program, so the returned pointer
  // stays valid.
  static const std::array<OpcodeHwRow, kOpcodeHwRows> table = MakeIlPropertyTable();
  *size = kOpcodeHwTableBytes;
  return table.data();
}

bool ChipInfoIl::HasReplicatedResult(const IrInst* inst) const {
  const OpcodeHwRow* row = inst ? HwRow(inst->Opcode()) : nullptr;
  return row && (row->flags & 0x100u);
}

bool ChipInfoIl::InstrQueryA(const IrInst* inst) const {
  // Any one of the listed descriptor bits, or opcode 129, makes the answer false. inst is used
  // without a null test, so it must not be null.
  return !(inst->DescHas(kFb2, 0x58) || inst->DescHas(kFb1, 0x80) || inst->DescHas(kFb4, 0x04) ||
           inst->DescHas(kFb0, 0x20) || inst->DescHas(kFb3, 0x20) || inst->Opcode() == 129);
}

void ChipInfoIl::NoteExportSlot(uint32_t slot) {
  if (slot < 32) exportSlotMask |= 1u << slot;
}

bool ChipInfoIl::AllowsInstr(const IrInst* inst) const { return !inst || inst->Opcode() != 176; }

void ChipInfoIl::IndexedInputSelector(uint32_t* selector, uint32_t index) const {
  static constexpr uint32_t kSelectors[6] = {kSelXXXX, kSelYYYY, kSelWWWW, kSelXXXX, kSelYYYY, kSelZZZZ};
  *selector = index < 6 ? kSelectors[index] : kSelXXXX;
}

bool ChipInfoIl::CanApplyOutputShift(int32_t shift, uint32_t opcode, CompileContext&) const {
  const OpcodeHwRow* row = HwRow(opcode);
  // Bit 11 rules out a shift of any size. An opcode without a row is judged by the range alone,
  // both ends included: -1 to 2 as constructed.
  if (row && (row->flags & 0x800u)) return false;
  return shift >= outputShiftMin && shift <= outputShiftMax;
}

bool ChipInfoIl::AcceptsSource(const IrInst* inst, uint32_t, const IrInst* def, bool, bool, CompileContext&) const {
  // Only instructions with this descriptor bit restrict their source. For them a missing
  // definition is refused, and so is one whose operand 0 is of a type that cannot be allocated.
  if (!inst->DescHas(kFb0, 0x20)) return true;
  const IrOperand* d = def ? def->Operand(0) : nullptr;
  return d && RegTypeIsAllocatable(d->type);
}

namespace {

// The IL target reads the state record through the handle's first input view; its second and
// third words (valueA, valueB) are the IL export mode and the IL stream-output word.
const ScShaderState& FirstViewState(const CompileContext& c) {
  // A zeroed state stands in when there is no handle, view or state, so callers can compare fields
  // without null checks. The export mode and stream output tests then both answer false.
  static const ScShaderState kNone{};
  const ScCompileInput* in = c.handle ? c.handle->inputs[0] : nullptr;
  return in && in->shaderState ? *in->shaderState : kNone;
}

}  // namespace

// Not the hardware targets' export-mode word.
bool ChipInfoIl::ExportModeIsOne(CompileContext& c) const {
  return FirstViewState(c).valueA == 1 && ShaderTypeOf(c) == 0;
}

bool ChipInfoIl::HasStreamOutput(CompileContext& c) const { return FirstViewState(c).valueB != 0; }

bool ChipInfoIl::AcceptsSourceSwizzle(const IrInst* inst, uint32_t i, uint32_t selector) const {
  const uint32_t op = inst ? inst->Opcode() : 0;
  // The rules for single opcodes come before the general literal test. For opcode 177, operand 1
  // must have the identity selector and operand 2 must repeat X. A null instruction counts as
  // opcode 0 and reaches the general test.
  if (op == 272 && i == 1) return Swizzle::Compatible(selector, kSelXYZW);
  if ((op == 177 || op == 176) && i == 2) return selector == kSelXXXX;
  if (op == 177 && i == 1) return selector == kSelXYZW;
  return AcceptsLiteralOperand(selector);
}

// Succeeds when all lanes in use hold the same value and it is 0 or 1. With 1.0f in pair 0,
// selector 0x04040000 skips the two upper lanes, reads pair 0 twice and gives 1. inlineValue is
// written only on success.
bool ChipInfoIl::SplitLiteral(const LiteralPair* pairs, int32_t* inlineValue, uint32_t selector) const {
  bool any = false;
  uint32_t value = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    const uint32_t s = (selector >> (8 * c)) & 0xFFu;
    if (s == 4) continue;
    if (s > 3 || (pairs[s].kind & 1u)) return false;
    // Lanes are compared by their bits, so a mix of 0.0f and -0.0f is refused, although either
    // alone passes the float comparison below and gives 0.
    if (any && pairs[s].value != value) return false;
    value = pairs[s].value;
    any = true;
  }
  // Selector 0x04040404 uses no lane, so there is no value to test.
  if (!any) return false;
  float f;
  std::memcpy(&f, &value, sizeof f);
  if (f == 0.0f) *inlineValue = 0;
  else if (f == 1.0f) *inlineValue = 1;
  else return false;
  return true;
}

void ChipInfoIl::AppendExportDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t e,
                                  uint32_t f, uint32_t mask, uint32_t index2, uint32_t sel2, CompileContext& c) {
  // The capacity is checked before the row is taken, as the next free row is also the index
  // written to.
  if (exportDeclCount >= kExportDeclCount) c.Fail(kIcNoTableEntry);
  uint32_t* d = exportDecls[exportDeclCount++];
  d[kDeclKind] = kind;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = index2;
  d[kDeclComponentMask] = mask;
  d[kDeclInUse] = 1;
  d[kDeclWordF] = f;
  // The word is inverted: it holds 1 when the flag is 0.
  d[kDeclFlagZero] = flag == 0;
  d[kDeclDefaultPattern] = DefaultPattern(sel2);
  d[kDeclWordE] = e;
  d[kDeclSemanticIndex] = Repeated(index);
  d[kDeclComponentSelect] = SelectFromMask(mask);
}

void ChipInfoIl::AppendOutputDecl(uint32_t index, uint32_t kind, uint32_t reg, uint32_t flag, uint32_t mask,
                                  uint32_t index2, CompileContext& c) {
  if (outputDeclCount >= kOutputDeclCount) c.Fail(kIcNoTableEntry);
  uint32_t* d = outputDecls[outputDeclCount++];
  d[kDeclKind] = kind;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = index2;
  d[kDeclComponentMask] = mask;
  d[kDeclInUse] = 1;
  if (flag == 0) d[kDeclFlagZero] = 1;
  d[kDeclSemanticIndex] = Repeated(index);
  // Kind 4 gets no lane selection, whatever its mask; the mask itself is still stored above.
  d[kDeclComponentSelect] = kind == 4 ? 0 : SelectFromMask(mask);
}

void ChipInfoIl::DeclareExport(uint32_t index, int32_t kindWord, uint32_t value, uint32_t, uint32_t flagBits,
                               uint32_t mask, uint32_t exportWord, uint32_t channelSelector, ShaderGraph* g) {
  if (!g || !g->context) return;
  // flagBits packs three flags. A value of 5 gives flag 1, word E 0 and word F 1; only shader type
  // 1 records the last two, because output rows have no place for them in AppendOutputDecl.
  const uint32_t flag = flagBits & 1u;
  if (g->shaderType != 1)
    return AppendOutputDecl(index, uint32_t(kindWord), value, flag, mask, exportWord, *g->context);
  AppendExportDecl(index, uint32_t(kindWord), value, flag, flagBits >> 1 & 1u, flagBits >> 2 & 1u, mask, exportWord,
                   channelSelector, *g->context);
}

void ChipInfoIl::AddKind6Declaration(uint32_t slot, uint32_t reg, uint32_t index, uint32_t writeMask,
                                     CompileContext& c) {
  if (exportDeclCount >= kExportDeclCount) c.Fail(kIcNoTableEntry);
  uint32_t* d = exportDecls[exportDeclCount++];
  d[kDeclKind] = 6;
  d[kDeclReg] = reg;
  d[kDeclSecondIndex] = index;
  d[kDeclInUse] = 1;
  d[kDeclExportSlot] = slot;
  d[kDeclSemanticIndex] = Repeated(index);
  uint32_t select = 0, mask = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // writeMask has a byte per lane, and a byte of 1 means the lane is not written. For 0x01010000
    // lanes 0 and 1 are written, giving the selection 0x08080100 and the mask 3.
    const bool unwritten = ((writeMask >> (8 * i)) & 0xFFu) == 1;
    select |= (unwritten ? 8u : i) << (8 * i);
    if (!unwritten) mask |= 1u << i;
  }
  d[kDeclComponentSelect] = select;
  d[kDeclComponentMask] = mask;
}

void ChipInfoIl::PreSchedulePassC(ShaderGraph* graph) {
  if (!graph || !graph->entryBlock || !context) return;
  IrBlock* entry = graph->entryBlock;
  // The walk ends at the node that has no successor, which is the list's end marker and not an
  // instruction, so it must not be cast. Only the entry block is searched.
  for (IrListNode* n = entry->instrs.head.next; n && n->next; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (!i->TestFlag(kInstLinked) || i->Opcode() != 159) continue;
    AddKind6Declaration(i->classData[1], i->classData[0], uint32_t(i->ops[0].number), i->ops[0].Selector(), *context);
  }
}

void* ChipInfoIl::AllocProgramBuffer(uint32_t size, uint32_t kind, bool secondProgram, CompileContext& c) {
  if (kind == 1) return ChipInfo::AllocProgramBuffer(size, kind, secondProgram, c);
  ScCompileOutput* out = c.OutputForShaderType();
  // The record's size is tested before the cast below, because a shorter record has no room for
  // the IL fields. Every failure returns null and leaves the record unchanged.
  if (size == 0 || !out || out->recordSize < sizeof(ScIlOutput) || !c.allocate) return nullptr;
  void* mem = c.allocate(c.userData, size);
  if (!mem) return nullptr;
  auto* il = reinterpret_cast<ScIlOutput*>(out);
  il->program = mem;
  il->programBytes = size;
  return mem;
}

void ChipInfoIl::BuildPrologueEpilogue(uint32_t kind, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g) return;
  // The two steps belong to different kinds: index loads are shared at kind 0 under option 68, and
  // the limit rewrite happens at kind 2 if graph flag bit 18 or 19 is set. Other kinds do nothing.
  if (kind == 0 && c.OptionOn(68)) g->ShareIndexLoads();
  if (kind == 2 && (g->flags[0] & ((1u << 18) | (1u << 19)))) EmitLimitRewrite(outputDeclCount, c);
}

IrInst* ChipInfoIl::FindLiteralOperand(ShaderGraph* g, const uint32_t* values, uint32_t* selector) {
  constexpr uint32_t kSelNone = 0x04040404u;
  // A selector with 4 in every byte reads no lane, as in SplitLiteral, so null is returned without
  // creating a literal.
  if (!g || !values || !selector || *selector == kSelNone) return nullptr;
  return g->FindOrCreateLiteral(values, *selector);
}
