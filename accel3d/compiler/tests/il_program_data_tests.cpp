// The built-in expansion programs: the given words, the shape of every program, and each arithmetic
// row translated from a one-instruction IL stream and run on the reference evaluator against a
// plain evaluation of the IL opcode's meaning.
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_handle.h"
#include "corpus.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "il_expansion.h"
#include "il_fetch.h"
#include "il_reader.h"
#include "ir_eval.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "test_support.h"
#include "value_context.h"
#include "worklist.h"

namespace {

using ir_eval::B;
using ir_eval::F;
using ir_eval::IsNan;

std::vector<uint32_t> Words(const IlExpansionProgram* p) {
  if (!p || !p->words) return {};
  return std::vector<uint32_t>(p->words, p->words + p->wordCount);
}

TEST(IlProgramData, GivenProgramsAreWordForWord) {
  const struct {
    uint32_t il;
    std::vector<uint32_t> words;
  } kGiven[] = {
      {1, {22, 60, 22, 2, 7, 66, 7, 47}},
      {10, {22, 60, 22, 93, 7, 12, 60, 24, 93, 93, 16, 60, 48, 2, 93, 47}},
      {12, {22, 60, 35, 2, 7, 2, 12, 47}},
      {51, {22, 60, 153, 93, 7, 60, 155, 94, 7, 60, 17, 2, 21, 93, 21, 94, 47}},
      {59, {22, 60, 107, 87, 2, 7, 47}},
      {7, {22, 55, 108, 26, 46, 47}},
      {17, {22, 55, 108, 41, 46, 47}},
      {52, {22, 55, 108, 47}},
      {62, {22, 59, 47}},
      {113, {22, 59, 47}},
      {42, {22, 58, 47}},
      {6, {22, 28, 47}},
      {16, {22, 41, 47}},
      {39, {22, 44, 47}},
      {41, {22, 46, 47}},
      {58, {22, 25, 47}},
      {60, {22, 23, 47}},
      {61, {22, 24, 47}},
  };
  for (const auto& g : kGiven) EXPECT_EQ(Words(IlStandardProgram(g.il)), g.words) << "IL " << g.il;
}

// Operand words of each code, as the interpreter reads them.
uint32_t OperandWords(uint32_t code, uint32_t next) {
  switch (code) {
    case 35: case 36: case 55: case 60: case 72: case 85: case 86: case 116: case 119: return 1;
    case 53: return 4;
    case 54: return next == 69 ? 2 : 1;
    default: return 0;
  }
}
bool IsStop(uint32_t code) {
  static const uint32_t kStops[] = {18, 19, 27, 29, 30, 31, 32, 33, 34, 42, 48, 68, 69, 71, 103, 105, 106,
                                    107, 108, 109, 110, 111, 112, 113, 117, 120, 121, 125, 137, 144, 145,
                                    146, 147};
  for (uint32_t s : kStops)
    if (s == code) return true;
  return false;
}
// Empty when the program's words are all codes 1-152 with their operand words and it ends at 47
// or a stop code as its last word; else what is wrong.
std::string Shape(const IlExpansionProgram& p) {
  if (!p.words || !p.wordCount) return "empty";
  for (uint32_t i = 0; i < p.wordCount; ++i) {
    const uint32_t code = p.words[i];
    if (code < 1 || code > 152) return "code " + std::to_string(code) + " at " + std::to_string(i);
    if (code == 114) return "code 114 at " + std::to_string(i);
    const uint32_t n = OperandWords(code, i + 1 < p.wordCount ? p.words[i + 1] : 0);
    if (i + n >= p.wordCount) return "operands of " + std::to_string(code) + " run past the end";
    if ((code == 47 || IsStop(code)) && i + n + 1 == p.wordCount) return "";
    i += n;
  }
  return "no end";
}

constexpr IlProgramSet kSets[] = {IlProgramSet::ShiftKind5, IlProgramSet::A,         IlProgramSet::B,
                                  IlProgramSet::Wide,       IlProgramSet::Option159, IlProgramSet::WideOwn,
                                  IlProgramSet::Option9Off, IlProgramSet::Gen2,      IlProgramSet::Gen3,
                                  IlProgramSet::IlOutput};

TEST(IlProgramData, EveryProgramAndTableEntryStaysInsideTheCodes) {
  std::vector<const IlExpansionProgram*> all;
  for (uint32_t op = 0; op < 399; ++op) {
    if (IlStandardProgram(op)->words) all.push_back(IlStandardProgram(op));
    for (IlProgramSet s : kSets)
      if (const IlExpansionProgram* p = IlAltProgram(s, op); p && p->words) all.push_back(p);
  }
  auto add = [&](const IlExpansionProgram* p) {
    if (p) all.push_back(p);
  };
  for (const IlSubprogramTables* tables : {IlStandardSubprograms(), IlOutputSubprograms()}) {
    const IlSubprogramTables& t = *tables;
    for (auto& row : t.first) for (auto* p : row) add(p);
    for (auto& row : t.six) for (auto* p : row) add(p);
    for (auto& row : t.own) for (auto* p : row) add(p);
    for (auto* p : t.code80) add(p);
    for (auto* p : t.code81) add(p);
    for (auto& row : t.variant) for (auto* p : row) add(p);
  }
  ASSERT_GT(all.size(), 60u);
  for (const IlExpansionProgram* p : all) EXPECT_EQ(Shape(*p), "") << p->set << " IL " << p->ilOpcode;
  EXPECT_EQ(IlStandardProgram(399), nullptr);
}

TEST(IlProgramData, ShapeCheckCatchesBadPrograms) {
  const uint32_t noEnd[] = {22, 60, 17, 2, 7, 12};
  const uint32_t cutOperand[] = {22, 60};
  const uint32_t outside[] = {22, 153, 47};
  const uint32_t fail[] = {22, 114, 47};
  EXPECT_EQ(Shape({"t", 0, noEnd, 6}), "no end");
  EXPECT_EQ(Shape({"t", 0, cutOperand, 2}), "operands of 60 run past the end");
  EXPECT_EQ(Shape({"t", 0, outside, 3}), "code 153 at 1");
  EXPECT_EQ(Shape({"t", 0, fail, 3}), "code 114 at 1");
}

// Every table entry that a translator's control field can select is a program.
TEST(IlProgramData, ControlFieldsTheTranslatorsWriteSelectPrograms) {
  const IlSubprogramTables& t = *IlStandardSubprograms();
  for (uint32_t rel = 0; rel < 6; ++rel) {
    EXPECT_NE(t.six[0][rel], nullptr) << "cmp relation " << rel;
    EXPECT_NE(t.six[1][rel], nullptr) << "set relation " << rel;
  }
  for (uint32_t mode = 0; mode < 3; ++mode)
    for (uint32_t code = 0; code < 3; ++code) EXPECT_NE(t.own[code][mode], nullptr) << code << " " << mode;
  EXPECT_NE(t.first[0][0], nullptr);
  EXPECT_NE(t.first[1][0], nullptr);
  EXPECT_NE(t.own[3][0], nullptr) << "mova legacy";
  EXPECT_NE(t.own[3][1], nullptr) << "mova round to nearest";
  EXPECT_NE(t.code81[1], nullptr) << "reflect: the pixel translator sets bit 16";
}

// ---- the interpreter check ----

struct RowTarget : ChipInfoGen1 {
  bool swapLod = false;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  bool LodResultSwapped() const override { return swapLod; }
  // Counted loops keep their count in a literal slot; the tests' compile input has none.
  int32_t nextSlot = 0;
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t, bool, CompileContext&) override { return nextSlot++; }
  // The output phases copy the control-point id, which needs a register on the target.
  int32_t OcpIdRegister(uint32_t* selector, CompileContext&) const override {
    *selector = 0x03020100u;
    return 2;
  }
};

using Vec = std::array<uint32_t, 4>;
// The IL meaning: from the three sources and the destination's old value, the new destination.
using Meaning = std::function<Vec(const Vec& a, const Vec& b, const Vec& c, const Vec& old)>;

struct RowCase {
  const char* name;
  uint32_t il;
  uint32_t control;
  uint32_t sources;
  const IlExpansionProgram* program;  // null: the standard one
  Meaning meaning;
  uint32_t ulps;  // 0: bit for bit, NaN by class
  bool integer;
};
void PrintTo(const RowCase& r, std::ostream* os) { *os << r.name << " IL " << r.il << " control " << r.control; }

Vec PerLane(const Vec& a, const Vec& b, const Vec& c, uint32_t (*f)(uint32_t, uint32_t, uint32_t)) {
  Vec r;
  for (int k = 0; k < 4; ++k) r[k] = f(a[k], b[k], c[k]);
  return r;
}

const uint32_t kFloats[] = {0u,          0x80000000u, 0x3F800000u, 0xBF800000u, B(0.1f),     B(3.7f),
                            B(-2.5e-3f), 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x00000001u,
                            B(0.5f),     B(-42.25f)};
const uint32_t kInts[] = {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 7u, 31u, 32u, 33u, 100u};

struct RowCheck : ContextFixture {
  RowTarget target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;
  ShaderGraph* graph = nullptr;
  std::vector<uint32_t> stream;
  int32_t kind = -1;     // with a kind, the target's own patches choose the programs
  bool option9 = false;

  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;
    target.ilRegTypeMap = VertexRegTypeMap();
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
    target.subprograms = nullptr;  // the standard tables
    context->target = &target;
    if (kind >= 0) {
      target.targetKind = uint32_t(kind);
      if (option9) context->SetOption(9);
      else context->ClearOption(9);
      target.PatchIlTables(*context);
    }
    NewGraph();
  }
  void NewGraph() {
    graph = NewTestGraphWithEntry(*context);
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockBefore(&graph->blocks.tail, graph->exitBlock);
    context->freshCounter = 0x10000;
  }
  void TearDown() override {
    context->target = savedTarget;
    context->holder = savedHolder;
    context->graph = nullptr;
    ContextFixture::TearDown();
  }

  // One instruction of the row: destination register dest with its modifier token, sources r1-r3
  // (the first with an optional modifier token). Translates it with no pass after the IR build.
  bool Translate(const RowCase& row, uint32_t dest, uint32_t destMod, uint32_t src0Mod) {
    const uint32_t kModifier = 1u << 22;
    stream = {0, 0x200, row.il | row.control << 16};
    stream.push_back(4u << 16 | dest | (destMod ? kModifier : 0));
    if (destMod) stream.push_back(destMod);
    for (uint32_t s = 0; s < row.sources; ++s) {
      const bool mod = s == 0 && src0Mod;
      stream.push_back(4u << 16 | (1 + s) | (mod ? kModifier : 0));
      if (mod) stream.push_back(src0Mod);
    }
    stream.push_back(40);  // the end token: only it ends a program
    IlReader* reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
    if (row.program) target.SetIlProgram(row.il, row.program);
    return !Exits([&] { graph->TranslateIl(reader); });
  }
};

// The IL source modifier applied the way the IL states it: select, then negate.
// Negation is of the row's kind: the sign of a float, the two's complement of an integer.
Vec Modified(const Vec& v, uint32_t mod, bool integer) {
  if (!mod) return v;
  Vec r;
  for (int k = 0; k < 4; ++k) {
    const uint32_t f = (mod >> (4 * k)) & 0xF, x = v[f & 3];
    r[k] = !(f & 8) ? x : integer ? 0u - x : x ^ 0x80000000u;
  }
  return r;
}

int64_t Ordered(uint32_t w) { return (w & 0x80000000u) ? -int64_t(w & 0x7FFFFFFFu) : int64_t(w); }
bool Matches(uint32_t got, uint32_t want, uint32_t ulps) {
  if (IsNan(want) || IsNan(got)) return IsNan(want) && IsNan(got);
  if (!ulps) return got == want;
  return std::llabs(Ordered(got) - Ordered(want)) <= int64_t(ulps);
}
std::string Hex(const Vec& v) {
  char s[64];
  std::snprintf(s, sizeof s, "%08X %08X %08X %08X", v[0], v[1], v[2], v[3]);
  return s;
}

struct Form {
  const char* name;
  uint32_t dest;     // 0, or 1 for a destination that is also the first source
  uint32_t destMod;  // IL destination modifier token, 0 for none
  uint32_t src0Mod;  // IL source modifier token of the first source, 0 for none
};
constexpr Form kForms[] = {
    {"plain", 0, 0, 0},
    {"mask xz", 0, 0x11, 0},
    {"source wzyx negated", 0, 0, 0x0123 | 0x8888},
    {"destination is the first source", 1, 0, 0},
};

void CheckRow(RowCheck& f, const RowCase& row) {
  const uint32_t* values = row.integer ? kInts : kFloats;
  const uint32_t n = row.integer ? std::size(kInts) : std::size(kFloats);
  const Vec old = {0x12345678u, 0x9ABCDEF0u, 0x0F0F0F0Fu, 0xF0F0F0F0u};
  uint32_t runs = 0;
  // The wide kinds' programs scale the angle to the turns their sine and cosine read.
  const std::string set = row.program ? row.program->set : "";
  ir_eval::TrigTurns() = set == "B" || set == "wide" || set == "wide own";
  struct Reset {
    ~Reset() { ir_eval::TrigTurns() = false; }
  } reset;
  for (const Form& form : kForms) {
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < (row.sources > 1 ? n : 1); ++j) {
        Vec in[3];
        for (uint32_t s = 0; s < 3; ++s)
          for (uint32_t k = 0; k < 4; ++k) in[s][k] = values[(i * (s == 0) + j * (s == 1) + 5 * (s == 2) + 3 * k + s) % n];
        f.TearDown();
        f.SetUp();
        ir_eval::Machine m;
        m.Set(0, 0, {old[0], old[1], old[2], old[3]});
        for (uint32_t s = 0; s < 3; ++s) m.Set(0, int32_t(1 + s), {in[s][0], in[s][1], in[s][2], in[s][3]});
        ASSERT_TRUE(f.Translate(row, form.dest, form.destMod, form.src0Mod))
            << row.name << " " << form.name << ": code " << f.context->resultCode;
        m.Run(*f.graph);
        ASSERT_EQ(m.unknown, "") << row.name << "\n" << DumpBlockInstrs(static_cast<IrBlock*>(f.graph->entryBlock->next));
        const Vec before = form.dest == 1 ? in[0] : old;
        Vec want = row.meaning(Modified(in[0], form.src0Mod, row.integer), in[1], in[2], before);
        for (uint32_t k = 0; k < 4; ++k)
          if (form.destMod && !((form.destMod >> (2 * k)) & 3)) want[k] = before[k];
        const uint32_t* d = m.Get(0, int32_t(form.dest));
        const Vec got = {d[0], d[1], d[2], d[3]};
        bool ok = true;
        for (uint32_t k = 0; k < 4; ++k) ok = ok && Matches(got[k], want[k], row.ulps);
        EXPECT_TRUE(ok) << row.name << " (" << form.name << ") a " << Hex(in[0]) << " b " << Hex(in[1]) << " c "
                        << Hex(in[2]) << "\n got  " << Hex(got) << "\n want " << Hex(want);
        if (!ok) {
          std::string all;
          for (const IrListNode* b = f.graph->blocks.head.next; b && b->next; b = b->next)
            all += DumpBlockInstrs(static_cast<const IrBlock*>(b));
          ADD_FAILURE() << DumpGraph(*f.graph) << all;
          return;
        }
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 0u);
}

float Fl(uint32_t w) { return F(w); }
// The angle the wide kinds' sine takes in radians after the program's scale to turns.
float Turned(uint32_t a) {
  const float turns = F(ir_eval::Narrow(double(Fl(a)) * double(0.159154937f)));
  return F(ir_eval::Narrow(double(turns) * double(6.28318548f)));
}
uint32_t Cmp(uint32_t control, uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t rel = control & 7;
  const float x = (control & 0x40) ? Fl(a) - 0.5f : Fl(a);  // bit 22: against 0.5
  const bool hold = rel == 0 ? x != 0.0f : rel == 1 ? x == 0.0f : rel == 2 ? x >= 0.0f : rel == 3 ? x > 0.0f
                  : rel == 4 ? x <= 0.0f : x < 0.0f;
  return hold ? b : c;
}
uint32_t Set(uint32_t rel, uint32_t a, uint32_t b) {
  const float x = Fl(a), y = Fl(b);
  const bool hold = rel == 0 ? x != y : rel == 1 ? x == y : rel == 2 ? x >= y : rel == 3 ? x > y : rel == 4 ? x <= y : x < y;
  return hold ? 0x3F800000u : 0;
}
uint32_t ZeroValue(uint32_t mode) { return mode == 0 ? 0x7F7FFFFFu : mode == 1 ? 0 : 0x7F800000u; }

std::vector<RowCase> Rows() {
  std::vector<RowCase> rows;
  auto lanes = [](uint32_t (*f)(uint32_t, uint32_t, uint32_t)) {
    return [f](const Vec& a, const Vec& b, const Vec& c, const Vec&) { return PerLane(a, b, c, f); };
  };
  rows.push_back({"abs", 1, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return a & 0x7FFFFFFFu; }), 0, false});
  rows.push_back({"sub", 91, 0, 2, nullptr, lanes([](uint32_t a, uint32_t b, uint32_t) { return B(Fl(a) - Fl(b)); }), 0, false});
  for (uint32_t rel = 0; rel < 6; ++rel) {
    for (uint32_t half : {0u, 0x40u})
      rows.push_back({half ? "cmp_relop against 0.5" : "cmp_relop", 13, rel | half, 3, nullptr,
                    [rel = rel | half](const Vec& a, const Vec& b, const Vec& c, const Vec&) {
                      Vec r;
                      for (int k = 0; k < 4; ++k) r[k] = Cmp(rel, a[k], b[k], c[k]);
                      return r;
                    },
                    0, false});
    rows.push_back({"set", 86, rel, 2, nullptr,
                    [rel](const Vec& a, const Vec& b, const Vec&, const Vec&) {
                      Vec r;
                      for (int k = 0; k < 4; ++k) r[k] = Set(rel, a[k], b[k]);
                      return r;
                    },
                    0, false});
  }
  rows.push_back({"crs", 19, 0, 2, nullptr,
                  [](const Vec& a, const Vec& b, const Vec&, const Vec&) {
                    static const int kP[4] = {1, 2, 0, 3}, kQ[4] = {2, 0, 1, 3};
                    Vec r;
                    for (int k = 0; k < 4; ++k)
                      r[k] = B(Fl(a[kP[k]]) * Fl(b[kQ[k]]) - Fl(a[kQ[k]]) * Fl(b[kP[k]]));
                    return r;
                  },
                  0, false});
  rows.push_back({"dst", 36, 0, 2, nullptr,
                  [](const Vec& a, const Vec& b, const Vec&, const Vec&) {
                    return Vec{0x3F800000u, B(Fl(a[1]) * Fl(b[1])), a[2], b[3]};
                  },
                  0, false});
  rows.push_back({"lrp", 63, 0, 3, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t c) { return B(Fl(a) * (Fl(b) - Fl(c)) + Fl(c)); }), 0, false});
  rows.push_back({"sgn", 87, 0, 1, nullptr,
                  lanes([](uint32_t a, uint32_t, uint32_t) {
                    return Fl(a) > 0 ? 0x3F800000u : Fl(a) < 0 ? 0xBF800000u : 0u;
                  }),
                  0, false});
  rows.push_back({"exp_e", 44, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::exp(Fl(a))); }), 8, false});
  rows.push_back({"expp", 46, 0, 1, nullptr,
                  [](const Vec& a, const Vec&, const Vec&, const Vec&) {
                    const float w = Fl(a[3]), f = std::floor(w);
                    return Vec{B(std::exp2(f)), B(w - f), B(std::exp2(w)), 0x3F800000u};
                  },
                  2, false});
  rows.push_back({"log", 60, 0, 1, nullptr,
                  lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::log2(std::fabs(Fl(a)))); }), 2, false});
  // logp of |w|: a zero gives log's -infinity in x and z; the others split as frexp does, except
  // where the exponent field is 0 or all ones (the field less 127, the mantissa bits under 1.0).
  rows.push_back({"logp", 61, 0, 1, nullptr,
                  [](const Vec& a, const Vec&, const Vec&, const Vec&) {
                    const uint32_t bits = a[3] & 0x7FFFFFFFu, field = bits >> 23;
                    const float w = Fl(bits);
                    if (bits == 0) return Vec{0xFF800000u, 0x3F800000u, 0xFF800000u, 0x3F800000u};
                    int e = 0;
                    float m = std::frexp(w, &e) * 2;
                    if (field == 0 || field == 0xFF) e = int(field) - 126, m = Fl((bits & 0x7FFFFFu) | 0x3F800000u);
                    return Vec{B(float(e - 1)), B(m), B(std::log2(w)), 0x3F800000u};
                  },
                  2, false});
  rows.push_back({"ln", 58, 0, 1, nullptr,
                  lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::log(std::fabs(Fl(a)))); }), 4, false});
  for (const IlExpansionProgram* p : {IlStandardProgram(92), IlAltProgram(IlProgramSet::A, 92)})
    rows.push_back({"tan", 92, 0, 1, p,
                    [](const Vec& a, const Vec&, const Vec&, const Vec&) {
                      const uint32_t t = B(std::tan(Fl(a[3])));
                      return Vec{t, t, t, t};
                    },
                    4, false});
  // The wide kinds: the angle in radians goes to turns (times 1 / (2 pi) in single precision),
  // which the hardware takes back to radians through its own single-precision 2 pi.
  rows.push_back({"tan in turns", 92, 0, 1, IlAltProgram(IlProgramSet::B, 92),
                  [](const Vec& a, const Vec&, const Vec&, const Vec&) {
                    const uint32_t t = B(std::tan(Turned(a[3])));
                    return Vec{t, t, t, t};
                  },
                  4, false});
  for (uint32_t il : {89u, 100u})
    rows.push_back({"sincos in turns", il, 0, il == 100 ? 3u : 1u, IlAltProgram(IlProgramSet::B, il),
                    [](const Vec& a, const Vec&, const Vec&, const Vec& old) {
                      return Vec{B(std::cos(Turned(a[0]))), B(std::sin(Turned(a[0]))), old[2], old[3]};
                    },
                    2, false});
  rows.push_back({"sin_vec in turns", 185, 0, 1, IlAltProgram(IlProgramSet::Wide, 185),
                  lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::sin(Turned(a))); }), 2, false});
  rows.push_back({"cos_vec in turns", 186, 0, 1, IlAltProgram(IlProgramSet::Wide, 186),
                  lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::cos(Turned(a))); }), 2, false});

  rows.push_back({"ceil", 11, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::ceil(Fl(a))); }), 0, false});
  rows.push_back({"mov", 189, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return a; }), 0, false});
  // length and distance: the square root of the sum of four squares, narrowed once.
  auto root = [](const Vec& d) {
    double sum = 0;
    for (uint32_t w : d) sum += double(Fl(w)) * Fl(w);
    const uint32_t r = B(std::sqrt(float(sum)));
    return Vec{r, r, r, r};
  };
  rows.push_back({"length", 56, 0, 1, nullptr, [root](const Vec& a, const Vec&, const Vec&, const Vec&) { return root(a); },
                  0, false});
  rows.push_back({"distance", 31, 0, 2, nullptr,
                  [root](const Vec& a, const Vec& b, const Vec&, const Vec&) {
                    Vec d;
                    for (int k = 0; k < 4; ++k) d[k] = B(Fl(a[k]) - Fl(b[k]));
                    return root(d);
                  },
                  0, false});
  rows.push_back({"dot2", 188, 0, 2, nullptr,
                  [](const Vec& a, const Vec& b, const Vec&, const Vec&) {
                    const uint32_t w = B(float(double(Fl(a[0])) * Fl(b[0]) + double(Fl(a[1])) * Fl(b[1])));
                    return Vec{w, w, w, w};
                  },
                  0, false});
  // The dot is that of dp4 (IL 35, IR 28): a product with a zero factor is 0. A NaN dot keeps c.
  rows.push_back({"flip by dot", 47, 0, 3, nullptr,
                  [](const Vec& a, const Vec& b, const Vec& c, const Vec&) {
                    double p[4];
                    for (int k = 0; k < 4; ++k)
                      p[k] = ir_eval::IsZero(a[k]) || ir_eval::IsZero(b[k]) ? 0.0 : double(Fl(a[k])) * Fl(b[k]);
                    const uint32_t dot = B(float(((p[3] + p[2]) + p[1]) + p[0]));
                    const bool negative = IsNan(dot) || (dot & 0x80000000u);
                    Vec r;
                    for (int k = 0; k < 4; ++k) r[k] = negative ? c[k] : c[k] ^ 0x80000000u;
                    return r;
                  },
                  0, false});
  rows.push_back({"ineg", 154, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return 0u - a; }), 0, true});
  for (uint32_t il : {146u, 161u})
    rows.push_back({il == 146 ? "imad" : "umad", il, 0, 3, nullptr,
                    lanes([](uint32_t a, uint32_t b, uint32_t c) { return a * b + c; }), 0, true});
  // lit as the constant fold gives it: the power only where x and y are above zero, w held to
  // [-128, 128] (a NaN w taken as the lower bound, as max and min send it).
  rows.push_back({"lit", 57, 0, 1, nullptr,
                  [](const Vec& a, const Vec&, const Vec&, const Vec&) {
                    const float x = Fl(a[0]), y = Fl(a[1]);
                    const float w = std::isnan(Fl(a[3])) ? -128.0f : std::fmin(std::fmax(Fl(a[3]), -128.0f), 128.0f);
                    const uint32_t one = 0x3F800000u;
                    return Vec{one, x > 0.0f ? a[0] : 0u, x > 0.0f && y > 0.0f ? B(std::pow(y, w)) : 0u, one};
                  },
                  256, false});
  rows.push_back({"pow", 78, 0, 2, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t) { return B(std::pow(std::fabs(Fl(a)), Fl(b))); }), 256, false});
  for (uint32_t mode = 0; mode < 3; ++mode) {
    rows.push_back({"rcp", 81, mode, 1, nullptr,
                    [mode](const Vec& a, const Vec&, const Vec&, const Vec&) {
                      Vec r;
                      for (int k = 0; k < 4; ++k) r[k] = a[k] == 0 ? ZeroValue(mode) : B(1.0f / Fl(a[k]));
                      return r;
                    },
                    0, false});
    rows.push_back({"rsq", 85, mode, 1, nullptr,
                    [mode](const Vec& a, const Vec&, const Vec&, const Vec&) {
                      Vec r;
                      for (int k = 0; k < 4; ++k) {
                        const float x = std::fabs(Fl(a[k]));
                        r[k] = x == 0.0f ? ZeroValue(mode) : B(1.0f / std::sqrt(x));
                      }
                      return r;
                    },
                    1, false});
    rows.push_back({"nrm", 76, mode, 1, nullptr,
                    [mode](const Vec& a, const Vec&, const Vec&, const Vec&) {
                      const float len2 = Fl(a[0]) * Fl(a[0]) + Fl(a[1]) * Fl(a[1]) + Fl(a[2]) * Fl(a[2]);
                      const float s = len2 == 0.0f ? Fl(ZeroValue(mode)) : 1.0f / std::sqrt(len2);
                      Vec r;
                      for (int k = 0; k < 4; ++k) r[k] = B(Fl(a[k]) * s);
                      return r;
                    },
                    4, false});
  }
  rows.push_back({"dp2add", 33, 0, 3, nullptr,
                  [](const Vec& a, const Vec& b, const Vec& c, const Vec&) {
                    const double d = double(Fl(a[0])) * Fl(b[0]) + double(Fl(a[1])) * Fl(b[1]) + Fl(c[0]);
                    const uint32_t w = B(float(d));
                    return Vec{w, w, w, w};
                  },
                  0, false});
  for (uint32_t mode = 0; mode < 2; ++mode)
    rows.push_back({"mova", 72, mode, 1, nullptr,
                    [mode](const Vec& a, const Vec&, const Vec&, const Vec&) {
                      Vec r;
                      for (int k = 0; k < 4; ++k) {
                        // floor through the truncating conversion: beyond 64 bits it truncates to 0,
                        // and a negative value still takes floor's step below that.
                        const double t = double(Fl(a[k])) + (mode ? 0.5 : 0.0);
                        int64_t x = std::isnan(t) || std::fabs(t) >= 9223372036854775808.0 ? 0 : int64_t(t);
                        if (t < 0.0 && t != double(x)) --x;
                        r[k] = uint32_t(uint64_t(x));
                      }
                      return r;
                    },
                    0, false});
  for (uint32_t il : {89u, 100u})
    rows.push_back({"sincos", il, 0, il == 100 ? 3u : 1u, nullptr,
                    [](const Vec& a, const Vec&, const Vec&, const Vec& old) {
                      return Vec{B(std::cos(Fl(a[0]))), B(std::sin(Fl(a[0]))), old[2], old[3]};
                    },
                    2, false});
  rows.push_back({"lt", 178, 0, 2, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t) { return Fl(a) < Fl(b) ? 0xFFFFFFFFu : 0u; }), 0, false});
  rows.push_back({"sin_vec", 185, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::sin(Fl(a))); }), 2, false});
  rows.push_back({"cos_vec", 186, 0, 1, nullptr, lanes([](uint32_t a, uint32_t, uint32_t) { return B(std::cos(Fl(a))); }), 2, false});
  auto shl = lanes([](uint32_t a, uint32_t b, uint32_t) { return a << (b & 31); });
  auto ashr = lanes([](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(a) >> (b & 31)); });
  auto shr = lanes([](uint32_t a, uint32_t b, uint32_t) { return a >> (b & 31); });
  auto udiv = lanes([](uint32_t a, uint32_t b, uint32_t) { return b ? a / b : 0xFFFFFFFFu; });
  auto umod = lanes([](uint32_t a, uint32_t b, uint32_t) { return b ? a % b : 0xFFFFFFFFu; });
  rows.push_back({"ishl", 156, 0, 2, nullptr, shl, 0, true});
  rows.push_back({"ishr", 157, 0, 2, nullptr, ashr, 0, true});
  rows.push_back({"ushr", 158, 0, 2, nullptr, shr, 0, true});
  rows.push_back({"ishl kind 5", 156, 0, 2, IlAltProgram(IlProgramSet::ShiftKind5, 156), shl, 0, true});
  rows.push_back({"ishr kind 5", 157, 0, 2, IlAltProgram(IlProgramSet::ShiftKind5, 157), ashr, 0, true});
  rows.push_back({"ushr kind 5", 158, 0, 2, IlAltProgram(IlProgramSet::ShiftKind5, 158), shr, 0, true});
  rows.push_back({"ilt", 153, 0, 2, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t) { return int32_t(a) < int32_t(b) ? 0xFFFFFFFFu : 0u; }), 0, true});
  rows.push_back({"ult", 164, 0, 2, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t) { return a < b ? 0xFFFFFFFFu : 0u; }), 0, true});
  // cmov_logical selects words: a negated source flips the sign bit, so -0.0 is a non-zero word.
  rows.push_back({"cmov_logical", 173, 0, 3, nullptr,
                  lanes([](uint32_t a, uint32_t b, uint32_t c) { return a ? b : c; }), 0, false});
  rows.push_back({"udiv", 159, 0, 2, nullptr, udiv, 0, true});
  rows.push_back({"umod", 160, 0, 2, nullptr, umod, 0, true});
  rows.push_back({"udiv option 9 off", 159, 0, 2, IlAltProgram(IlProgramSet::Option9Off, 159), udiv, 0, true});
  rows.push_back({"umod option 9 off", 160, 0, 2, IlAltProgram(IlProgramSet::Option9Off, 160), umod, 0, true});
  return rows;
}

struct ArithmeticRows : RowCheck, ::testing::WithParamInterface<RowCase> {};

// The IL-output target's own forms: cmp_relop through its own relation table, and the programs
// that multiply (crs, dst, e^x, lrp, tan; ln and nrm through its tables) with IR 183 in place of
// IR 52, which has no IL row.
struct IlOutputRows : RowCheck, ::testing::WithParamInterface<RowCase> {
  void SetUp() override {
    RowCheck::SetUp();
    target.subprograms = IlOutputSubprograms();
  }
};
std::vector<RowCase> IlOutputCmpRows() {
  std::vector<RowCase> rows;
  for (RowCase r : Rows()) {
    const bool own = r.il == 13 || r.il == 19 || r.il == 36 || r.il == 44 || r.il == 63 || r.il == 92;
    if (!own && r.il != 58 && r.il != 76) continue;
    // The target's IR reads radians: the wide kinds' forms are not its own.
    if (std::string(r.name).find("in turns") != std::string::npos) continue;
    if (own) r.program = IlAltProgram(IlProgramSet::IlOutput, r.il);
    rows.push_back(r);
  }
  return rows;
}

TEST_P(IlOutputRows, MatchTheOpcodesMeaning) { CheckRow(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(IlOutput, IlOutputRows, ::testing::ValuesIn(IlOutputCmpRows()),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                           if (info.param.il == 13) return "c" + std::to_string(info.param.control);
                           return "il" + std::to_string(info.param.il) + "_c" + std::to_string(info.param.control) + "_" +
                                  std::to_string(info.index);
                         });

TEST_P(ArithmeticRows, MatchTheOpcodesMeaning) { CheckRow(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Programs, ArithmeticRows, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                           std::string n = std::string(info.param.name) + "_il" + std::to_string(info.param.il) + "_c" +
                                           std::to_string(info.param.control) + "_" + std::to_string(info.index);
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The kind-5 shifts mask the amount themselves, kind 8 translates them directly; both must mean
// the same over amounts of 32 and more. Option 9 chooses the divide's program.
TEST_F(RowCheck, ShiftsAndDividesOnEachTargetMeanTheSame) {
  auto shl = [](const Vec& a, const Vec& b, const Vec&, const Vec&) {
    Vec r;
    for (int k = 0; k < 4; ++k) r[k] = a[k] << (b[k] & 31);
    return r;
  };
  auto udiv = [](const Vec& a, const Vec& b, const Vec&, const Vec&) {
    Vec r;
    for (int k = 0; k < 4; ++k) r[k] = b[k] ? a[k] / b[k] : 0xFFFFFFFFu;
    return r;
  };
  for (int32_t kind : {5, 8}) {
    SCOPED_TRACE(kind);
    TearDown();
    this->kind = kind;
    SetUp();
    EXPECT_EQ(target.ilOpTable[156].category, kind == 5 ? kIlCatExpansion : kIlCatDirect);
    CheckRow(*this, {"ishl", 156, 0, 2, nullptr, shl, 0, true});
  }
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    TearDown();
    kind = 7;
    option9 = on;
    SetUp();
    EXPECT_EQ(target.ilOpTable[159].expansion,
              on ? IlStandardProgram(159) : IlAltProgram(IlProgramSet::Option9Off, 159));
    CheckRow(*this, {"udiv", 159, 0, 2, nullptr, udiv, 0, true});
  }
}

// ---- control flow, as block structure ----

struct FlowCheck : RowCheck {
  static uint32_t T(uint32_t n) { return 4u << 16 | n; }
  void Program(std::initializer_list<std::vector<uint32_t>> parts) {
    stream = {0, 0x200};
    for (const auto& p : parts) stream.insert(stream.end(), p.begin(), p.end());
  }
  bool Run() {
    stream.push_back(40);  // the end token: only it ends a program
    IlReader* reader = IlReader::Create(stream.data(), uint32_t(stream.size()), *context);
    return !Exits([&] { graph->TranslateIl(reader); });
  }
  std::string Blocks() const {
    std::string out;
    const uint32_t base = graph->entryBlock->id;
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<const IrBlock*>(n);
      out += std::to_string(b->id - base) + " " + b->KindName() + " d" + std::to_string(b->loopDepth) + " ->";
      for (uint32_t i = 0; i < b->successors->size; ++i)
        out += " " + std::to_string(reinterpret_cast<const IrBlock*>(b->successors->data[i])->id - base);
      out += "\n";
    }
    return out;
  }
  std::vector<uint32_t> Mov(uint32_t d, uint32_t s) const { return {71, T(d), T(s)}; }
};

// A loop whose body breaks on a relation: the IF of the conditional break has the break in its
// then arm and an empty else arm; the loop is closed after it.
TEST_F(FlowCheck, ConditionalBreakInALoop) {
  Program({{62, T(5)}, {7 | 3u << 16, T(1), T(2)}, Mov(0, 1), {42}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 13\n"
            "6 SIMPLE d1 -> 7\n"
            "7 IF_HEADER d1 -> 8 11\n"
            "8 SIMPLE d1 -> 10\n"
            "10 BREAK d1 -> 5\n"
            "11 SIMPLE d1 -> 9\n"
            "9 IF_FOOTER d1 -> 12\n"
            "12 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "13 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 14\n"
            "14 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(graph->openIfs->size, 0u);
}

// ifc, else and endif: two arms joined at the footer, each holding its move.
TEST_F(FlowCheck, IfElseEndIf) {
  Program({{52 | 2u << 16, T(1), T(2)}, Mov(0, 1), {39}, Mov(0, 2), {41}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 IF_HEADER d0 -> 4 6\n"
            "4 SIMPLE d0 -> 5\n"
            "6 SIMPLE d0 -> 5\n"
            "5 IF_FOOTER d0 -> 7\n"
            "7 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  auto* header = static_cast<IfHeaderBlock*>(static_cast<IrBlock*>(graph->entryBlock->next)->Successor(0));
  ASSERT_TRUE(header->IsIfHeader());
  EXPECT_EQ(header->condition->classData[0], 3u) << "ge, as the IR's compare code";
  EXPECT_EQ(DumpBlockInstrs(header->thenArm), "48 0:0.xyzw <- 0:1.xyzw\n");
  EXPECT_EQ(graph->openIfs->size, 0u);
}

// The if of an IL relation enters its then arm exactly when the relation holds for the two
// sources, NaN included (only ne holds for an unordered pair).
TEST_F(FlowCheck, TheIfsCompareHoldsExactlyWhenTheIlRelationDoes) {
  const float kNan = std::nanf("");
  const float pairs[][2] = {{1.0f, 2.0f}, {2.0f, 2.0f}, {2.0f, 1.0f}, {0.0f, -0.0f}, {kNan, 1.0f}, {1.0f, kNan}};
  const std::function<bool(float, float)> il[6] = {
      [](float a, float b) { return a != b; }, [](float a, float b) { return a == b; },
      [](float a, float b) { return a >= b; }, [](float a, float b) { return a > b; },
      [](float a, float b) { return a <= b; }, [](float a, float b) { return a < b; }};
  for (uint32_t relation = 0; relation < 6; ++relation) {
    SCOPED_TRACE("IL relation " + std::to_string(relation));
    Program({{52 | relation << 16, T(1), T(2)}, Mov(0, 1), {41}});
    ASSERT_TRUE(Run()) << context->resultCode;
    auto* header = static_cast<IfHeaderBlock*>(static_cast<IrBlock*>(graph->entryBlock->next)->Successor(0));
    ASSERT_TRUE(header->IsIfHeader());
    for (const auto& p : pairs) {
      uint32_t a, b;
      std::memcpy(&a, &p[0], 4);
      std::memcpy(&b, &p[1], 4);
      EXPECT_EQ(CompareConstPatterns(header->condition, a, b), il[relation](p[0], p[1])) << p[0] << ", " << p[1];
    }
    NewGraph();
  }
}

// An unconditional break ends the body: the loop footer is left without a back edge.
TEST_F(FlowCheck, BreakEndsTheLoopBody) {
  Program({{62, T(5)}, Mov(0, 1), {6}, {42}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 8\n"
            "6 SIMPLE d1 -> 7\n"
            "7 BREAK d1 -> 5\n"
            "4 LOOP_FOOTER d1 ->\n"
            "8 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 9\n"
            "9 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
}

// ---- fetches, against a table ----

struct FetchCheck : FlowCheck {
  ScCompiler handle{};
  ScCompileInput input{};
  ScCompiler* savedHandle = nullptr;
  void SetUp() override {
    FlowCheck::SetUp();
    for (auto& view : handle.inputs) view = &input;
    savedHandle = context->handle;
    context->handle = &handle;
  }
  void TearDown() override {
    context->handle = savedHandle;
    FlowCheck::TearDown();
  }
  // The last instruction of the first block that is a fetch (descriptor flag 0.1).
  const IrInst* Fetch() const {
    const IrInst* found = nullptr;
    auto* b = static_cast<const IrBlock*>(graph->entryBlock->next);
    for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
      auto* i = static_cast<const IrInst*>(n);
      if (i->Opcode() != 48 && i->Opcode() != 118) found = i;
    }
    return found;
  }
};

TEST_F(FetchCheck, SampleRowsBuildTheirFetchForm) {
  const struct {
    uint32_t il;
    uint32_t control;  // sampler in bits 16-23 of the token, 24 and 25 above it
    uint32_t sources;
    uint32_t irOpcode;
    uint32_t centroid;  // state entry 9: token bit 24
    uint32_t level;     // state entry 7: token bit 25
  } kCases[] = {  // the compiler's row of 94 reads the bias or level as a second source
      {93, 3, 1, 102, 0, 0},           {94, 5, 2, 115, 0, 0},  {94, 5 | 1u << 9, 2, 169, 0, 1},
      {94, 2 | 1u << 8, 2, 115, 1, 0}, {95, 7, 3, 117, 0, 0},  {95, 7 | 1u << 8, 3, 117, 1, 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(k.il) + " control " + std::to_string(k.control));
    TearDown();
    SetUp();
    std::vector<uint32_t> inst = {k.il | k.control << 16, T(0)};
    for (uint32_t s = 0; s < k.sources; ++s) inst.push_back(T(1 + s));
    Program({inst});
    ASSERT_TRUE(Run()) << context->resultCode;
    const IrInst* f = Fetch();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Opcode(), k.irOpcode);
    const uint32_t resource = k.control & 0xFF;
    EXPECT_TRUE(graph->resourcesUsed->Test(resource));
    EXPECT_EQ(graph->highestResourceId, int32_t(resource));
    if (k.il != 93) {
      // The FetchControl record hangs from the instruction's class data.
      auto* state = reinterpret_cast<const FetchControl*>(uintptr_t(f->classData[3]));
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->entries[9], k.centroid);
      EXPECT_EQ(state->entries[7], k.level);
    }
    EXPECT_EQ(f->sourceCount, k.il == 95 ? 3u : 1u) << "coordinate, and the gradients of 95";
  }
}

// ---- the corpus ----

// Every corpus shader goes through its translator to IL and on through the programs to IR, on the
// generic target and on kinds 5 and 8 with their own patches.
TEST_F(FetchCheck, EveryCorpusShaderTranslatesToIr) {
  vIlInitPixelOpTable();  // a context fills it before any pixel shader is translated
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    ASSERT_TRUE(corpus::TranslateToIl(sh, &il)) << sh.name;
    for (int32_t k : {-1, 5, 8}) {
      SCOPED_TRACE(std::string(sh.name) + " kind " + std::to_string(k));
      TearDown();
      kind = k;
      SetUp();
      if (sh.pixel) target.ilRegTypeMap = PixelRegTypeMap();
      stream.assign(il.b.pBegin, il.b.pBegin + il.b.cUsed);
      std::string lines;
      for (const std::string& l : asmt::Disassemble(il.b.pBegin, il.b.cUsed)) lines += l + "\n";
      ASSERT_TRUE(Run()) << "code " << context->resultCode << " detail " << context->resultValue << "\n" << lines;
      uint32_t count = 0;
      for (const IrListNode* b = graph->blocks.head.next; b && b->next; b = b->next)
        count += static_cast<const IrBlock*>(b)->CountPlainInstrs();
      EXPECT_GT(count, 3u);
    }
  }
}

// Rows left without a program fail with code 13 instead of translating to nothing: rows with no
// stated meaning, the float divisions, and the second generation's local-store writes as its
// patch installs them (their empty programs).
TEST_F(RowCheck, RowsWithoutAProgramFail) {
  const struct {
    uint32_t il, sources;
    bool gen2;
  } kRows[] = {{2, 1, false}, {32, 2, false}, {70, 2, false}, {264, 1, false}, {217, 1, true}, {220, 3, true}};
  for (const auto& k : kRows) {
    SCOPED_TRACE(k.il);
    TearDown();
    SetUp();
    if (k.gen2) {
      target.SetIlRow(k.il, kIlCatExpansion, target.ilOpTable[k.il].irOpcode, IlAltProgram(IlProgramSet::Gen2, k.il));
      ASSERT_NE(IlAltProgram(IlProgramSet::Gen2, k.il), nullptr);
    }
    EXPECT_FALSE(Translate({"none", k.il, 0, k.sources, nullptr, nullptr, 0, false}, 0, 0, 0));
    EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  }
}

// Control fields no table entry answers fail with code 13 before anything runs past the data.
TEST_F(RowCheck, AControlFieldWithoutAnEntryFails) {
  const RowCase log1 = {"log", 60, 1, 1, nullptr, nullptr, 0, false};
  const RowCase rcp3 = {"rcp", 81, 3, 1, nullptr, nullptr, 0, false};
  const RowCase ilFiftyEight = {"58", 58, 1, 1, nullptr, nullptr, 0, false};
  for (const RowCase* r : {&log1, &rcp3, &ilFiftyEight}) {
    SCOPED_TRACE(r->il);
    TearDown();
    SetUp();
    EXPECT_FALSE(Translate(*r, 0, 0, 0));
    EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  }
}

}  // namespace
namespace {

// Matrix products: lane k of the destination is the dot product of the vector (r1) with row k
// (r2 onwards), within one ulp; the unwritten lanes keep their value. Finite inputs: the zero rule
// of the dot products is not part of the meaning.
TEST_F(FlowCheck, MatrixRowsAreDotProductsWithConsecutiveRows) {
  const struct {
    uint32_t form;
    uint32_t rows, width;
  } kForms[] = {{0, 4, 4}, {1, 3, 4}, {2, 4, 3}, {3, 3, 3}, {4, 2, 3}};
  const float kValues[] = {1.5f, -2.0f, 0.1f, 3.0f, -0.25f, 7.0f, 0.0f, -1.0f, 2.5f, 0.3f, -4.0f, 9.0f,
                           0.7f, -0.6f, 5.0f, 1.0f, 2.0f, -3.5f, 0.05f, 8.0f};
  for (const auto& m : kForms) {
    for (uint32_t dest : {0u, 1u}) {  // also a destination that is the vector
      SCOPED_TRACE(std::to_string(m.form) + " dest r" + std::to_string(dest));
      TearDown();
      SetUp();
      Program({{69 | m.form << 16, T(dest), T(1), T(2)}});
      ASSERT_TRUE(Run()) << context->resultCode;
      ir_eval::Machine e;
      float in[5][4];
      for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t k = 0; k < 4; ++k) in[r][k] = kValues[(r * 4 + k + m.form) % 20];
      for (uint32_t r = 0; r < 5; ++r) e.Set(0, int32_t(1 + r), {B(in[r][0]), B(in[r][1]), B(in[r][2]), B(in[r][3])});
      e.Set(0, 0, {1, 2, 3, 4});
      e.Run(*graph);
      ASSERT_EQ(e.unknown, "");
      const uint32_t* d = e.Get(0, int32_t(dest));
      for (uint32_t k = 0; k < 4; ++k) {
        uint32_t want;
        if (k < m.rows) {
          double sum = 0;
          for (uint32_t c = 0; c < m.width; ++c) sum += double(in[0][c]) * double(in[1 + k][c]);
          want = B(float(sum));
        } else {
          want = dest ? B(in[0][k]) : k + 1;
        }
        // Within one ulp: the sum's order is the instruction's own.
        EXPECT_TRUE(Matches(d[k], want, k < m.rows ? 1 : 0)) << "lane " << k << ": " << d[k] << " " << want;
      }
    }
  }
}

}  // namespace
namespace {

// A program that leaves its instruction short of sources, or starts another before the first has
// them all, fails instead of losing the instruction: IR 434 takes three sources.
TEST_F(RowCheck, AnInstructionShortOfSourcesFails) {
  static const uint32_t kShort[] = {22, 60, 434, 2, 7, 12, 47};
  static const uint32_t kOverlap[] = {22, 60, 17, 2, 7, 60, 48, 2, 7, 47};
  static const uint32_t kFull[] = {22, 60, 434, 2, 7, 12, 116, 0, 47};
  const struct {
    const uint32_t* words;
    uint32_t count;
    bool ok;
  } kCases[] = {{kShort, 7, false}, {kOverlap, 10, false}, {kFull, 9, true}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.count);
    TearDown();
    SetUp();
    const IlExpansionProgram program = {"test", 91, k.words, k.count};
    const RowCase row = {"sub", 91, 0, 2, &program, nullptr, 0, true};
    EXPECT_EQ(Translate(row, 0, 0, 0), k.ok) << context->resultCode;
    if (!k.ok) EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
    else EXPECT_EQ(DumpBlockInstrs(static_cast<IrBlock*>(graph->entryBlock->next)).find("434"), 0u);
  }
}

// discard kills on the source's lanes.
TEST_F(FlowCheck, DiscardBuildsItsInstruction) {
  const struct {
    std::vector<uint32_t> inst;
    uint32_t irOpcode;
    uint32_t sources;
  } kCases[] = {{{55, T(1)}, 116, 1}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.irOpcode);
    TearDown();
    SetUp();
    Program({k.inst});
    ASSERT_TRUE(Run()) << context->resultCode;
    const IrInst* found = nullptr;
    auto* b = static_cast<const IrBlock*>(graph->entryBlock->next);
    for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next)
      if (static_cast<const IrInst*>(n)->Opcode() == k.irOpcode) found = static_cast<const IrInst*>(n);
    ASSERT_NE(found, nullptr) << DumpBlockInstrs(b);
    EXPECT_EQ(found->sourceCount, k.sources);
    for (uint32_t s = 1; s <= k.sources; ++s) {
      EXPECT_EQ(found->Operand(s)->number, 1) << s;
      for (uint32_t lane = 0; lane < 4; ++lane) EXPECT_EQ(found->Operand(s)->selector[lane], lane);
    }
  }
}

// reflect of a about b: a - 2 (a.b) b, over b.b with control bit 16 (the pixel translator's form),
// the normal taken as unit without it. Compared with a double evaluation within a bound scaled by
// the terms' size, since the subtraction may cancel. Through the standard sub-program table and
// the IL-output target's (its multiplies IR 183).
TEST_F(RowCheck, ReflectMirrorsTheFirstSourceAboutTheSecond) {
  const float kA[][4] = {{1, 2, 3, 4}, {-0.5f, 0.25f, 8, 1}, {0.1f, -0.7f, 0.3f, 0}, {0, 0, 0, 0}};
  const float kB[][4] = {{0, 0, 1, 0}, {0.6f, 0.8f, 0, 5}, {-2, 1, 3, 1}, {1, 1, 1, 1}};
  for (bool ilOutput : {false, true})
  for (uint32_t bit : {0u, 1u}) {
    for (uint32_t i = 0; i < 4; ++i) {
      for (uint32_t dest : {0u, 1u}) {
        SCOPED_TRACE(std::string(ilOutput ? "IL output " : "") + std::to_string(bit) + " " + std::to_string(i) +
                     " dest r" + std::to_string(dest));
        TearDown();
        SetUp();
        if (ilOutput) target.subprograms = IlOutputSubprograms();
        const uint32_t j = (i + bit) % 4;
        const RowCase row = {"reflect", 82, bit, 2, nullptr, nullptr, 0, false};
        ASSERT_TRUE(Translate(row, dest, 0, 0)) << context->resultCode;
        ir_eval::Machine m;
        m.Set(0, 1, {B(kA[i][0]), B(kA[i][1]), B(kA[i][2]), B(kA[i][3])});
        m.Set(0, 2, {B(kB[j][0]), B(kB[j][1]), B(kB[j][2]), B(kB[j][3])});
        m.Run(*graph);
        ASSERT_EQ(m.unknown, "");
        double ab = 0, bb = 0;
        for (uint32_t k = 0; k < 3; ++k) {
          ab += double(kA[i][k]) * kB[j][k];
          bb += double(kB[j][k]) * kB[j][k];
        }
        const double scale = bit ? 2 * ab / bb : 2 * ab;
        const uint32_t* d = m.Get(0, int32_t(dest));
        for (uint32_t k = 0; k < 4; ++k) {
          const double want = kA[i][k] - scale * kB[j][k];
          const double bound = (std::fabs(kA[i][k]) + std::fabs(scale * kB[j][k]) + 1e-30) * 1e-6;
          EXPECT_NEAR(F(d[k]), want, bound) << "lane " << k;
        }
      }
    }
  }
}

}  // namespace
namespace {

// A continue inside an IF of its loop: a CONTINUE block aimed at the loop footer ends the then arm,
// which gets no edge to the IF footer; the code after the IF reaches the loop footer.
TEST_F(FlowCheck, ContinueInsideAnIf) {
  Program({{62, T(5)}, {52 | 3u << 16, T(1), T(2)}, {16}, {41}, Mov(0, 1), {42}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 13\n"
            "6 SIMPLE d1 -> 7\n"
            "7 IF_HEADER d1 -> 8 11\n"
            "8 SIMPLE d1 -> 10\n"
            "10 CONTINUE d1 -> 4\n"
            "11 SIMPLE d1 -> 9\n"
            "9 IF_FOOTER d1 -> 12\n"
            "12 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "13 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 14\n"
            "14 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
}

// The conditional continues build what an IF, a continue and its end build, and test the source
// the way ifnz and ifz do.
TEST_F(FlowCheck, ConditionalContinueIsAnIfThatContinues) {
  for (uint32_t op : {106u, 107u}) {
    SCOPED_TRACE(op);
    TearDown();
    SetUp();
    Program({{62, T(5)}, {op, T(1)}, Mov(0, 1), {42}});
    ASSERT_TRUE(Run()) << context->resultCode;
    EXPECT_EQ(Blocks(),
              "0 ENTRY d0 -> 2\n"
              "2 SIMPLE d0 -> 3\n"
              "3 LOOP_HEADER d0 -> 6 13\n"
              "6 SIMPLE d1 -> 7\n"
              "7 IF_HEADER d1 -> 8 11\n"
              "8 SIMPLE d1 -> 10\n"
              "10 CONTINUE d1 -> 4\n"
              "11 SIMPLE d1 -> 9\n"
              "9 IF_FOOTER d1 -> 12\n"
              "12 SIMPLE d1 -> 4\n"
              "4 LOOP_FOOTER d1 -> 3\n"
              "13 SIMPLE d0 -> 5\n"
              "5 POST_LOOP_FOOTER d0 -> 14\n"
              "14 SIMPLE d0 -> 1\n"
              "1 EXIT d0 ->\n");
    const uint32_t base = graph->entryBlock->id;
    IfHeaderBlock* header = nullptr;
    for (IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next)
      if (static_cast<IrBlock*>(n)->id - base == 7) header = static_cast<IfHeaderBlock*>(static_cast<IrBlock*>(n));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->condition->classData[0], op == 106 ? 7u : 6u);
    EXPECT_EQ(header->condition->Operand(1)->number, 1);
  }
}

// An output loop of kind 2 with three outputs: a loop of three trips whose body steps the loop
// register by the chunk of 1; the phase end closes it.
TEST_F(FlowCheck, OutputPhaseIsACountedLoop) {
  Program({{306 | 3u << 16}, {308}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 REP_HEADER d0 -> 6 7\n"
            "6 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "7 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 8\n"
            "8 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(graph->outputKindWord, 2u);
  EXPECT_EQ(graph->openLoops->size, 0u);
}

// A type-2 shader's kind-1 phase of four outputs sets the chunk; a kind-3 phase of eight outputs
// after it waits at a barrier first and then loops 8 / 4 = 2 times, stepping by 4.
TEST_F(FlowCheck, OutputPhaseAfterAnotherKindWaitsAtABarrier) {
  Program({{304 | 4u << 16}, {305}, {308}, {307 | 8u << 16}, {308}});
  stream[1] = 0x20200;  // shader type 2
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(graph->chunkWord, 4u);
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 BARRIER d0 -> 4\n"
            "4 SIMPLE d0 -> 5\n"
            "5 REP_HEADER d0 -> 8 9\n"
            "8 SIMPLE d1 -> 6\n"
            "6 LOOP_FOOTER d1 -> 5\n"
            "9 SIMPLE d0 -> 7\n"
            "7 POST_LOOP_FOOTER d0 -> 10\n"
            "10 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(graph->outputKindWord, 3u);
  EXPECT_EQ(graph->outputCountWord, 8u);
  std::string all;
  for (const IrListNode* b = graph->blocks.head.next; b && b->next; b = b->next)
    all += DumpBlockInstrs(static_cast<const IrBlock*>(b));
  EXPECT_NE(all.find("348 90:0"), std::string::npos) << all;
  EXPECT_NE(all.find("199 106:0.xyzw <- 106:0.xyzw K(4,4,4,4)"), std::string::npos) << all;
}

// A continue outside any IF of its loop builds nothing.
TEST_F(FlowCheck, ContinueOutsideAnIfBuildsNothing) {
  Program({{62, T(5)}, {16}, Mov(0, 1), {42}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 LOOP_HEADER d0 -> 6 7\n"
            "6 SIMPLE d1 -> 4\n"
            "4 LOOP_FOOTER d1 -> 3\n"
            "7 SIMPLE d0 -> 5\n"
            "5 POST_LOOP_FOOTER d0 -> 8\n"
            "8 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
}

// A switch of two cases that each break: each case is an IF on the switch value whose else part
// holds the next case; the end of the switch closes one region per exit, innermost first.
TEST_F(FlowCheck, SwitchIsAChainOfIfs) {
  Program({{114, T(1)}, {105, 0}, Mov(0, 1), {6}, {105, 1}, Mov(0, 2), {6}, {109}});
  ASSERT_TRUE(Run()) << context->resultCode;
  EXPECT_EQ(Blocks(),
            "0 ENTRY d0 -> 2\n"
            "2 SIMPLE d0 -> 3\n"
            "3 IF_HEADER d0 -> 4 6\n"
            "4 SIMPLE d0 -> 5\n"
            "6 SIMPLE d0 -> 7\n"
            "7 IF_HEADER d0 -> 8 10\n"
            "8 SIMPLE d0 -> 9\n"
            "10 SIMPLE d0 -> 9\n"
            "9 IF_FOOTER d0 -> 11\n"
            "11 SIMPLE d0 -> 5\n"
            "5 IF_FOOTER d0 -> 12\n"
            "12 SIMPLE d0 -> 1\n"
            "1 EXIT d0 ->\n");
  EXPECT_EQ(graph->openIfs->size, 0u);
  EXPECT_EQ(graph->openSwitches->size, 0u);
  auto* first = static_cast<IfHeaderBlock*>(static_cast<IrBlock*>(graph->entryBlock->next)->Successor(0));
  EXPECT_EQ(DumpBlockInstrs(first->thenArm), "48 0:0.xyzw <- 0:1.xyzw\n");
}

// ifnz enters on a non-zero source, ifz on a zero one.
TEST_F(FlowCheck, IfNzAndIfZTestTheSource) {
  for (uint32_t op : {111u, 112u}) {
    SCOPED_TRACE(op);
    TearDown();
    SetUp();
    Program({{op, T(1)}, Mov(0, 1), {41}});
    ASSERT_TRUE(Run()) << context->resultCode;
    auto* header = static_cast<IfHeaderBlock*>(static_cast<IrBlock*>(graph->entryBlock->next)->Successor(0));
    ASSERT_TRUE(header->IsIfHeader());
    EXPECT_EQ(header->condition->Opcode(), 135u);
    EXPECT_EQ(header->condition->classData[0], op == 111 ? 7u : 6u);
    EXPECT_EQ(header->condition->Operand(1)->number, 1);
  }
}

}  // namespace

namespace {

// IL 121 declares a literal register of integer pairs that a later move reads whole.
TEST_F(FlowCheck, LiteralDeclarationDefinesTheRegister) {
  target.ilRegTypeMap = PixelRegTypeMap();
  const uint32_t kLiteral = 32u << 16;
  Program({{121, kLiteral | 3, 0x3F800000u, 0xFFFFFFFFu, 0, 0x80000000u}, {71, T(0), kLiteral | 3}});
  ASSERT_TRUE(Run()) << context->resultCode;
  ir_eval::Machine m;
  m.Run(*graph);
  ASSERT_EQ(m.unknown, "");
  const uint32_t* d = m.Get(0, 0);
  EXPECT_EQ(d[0], 0x3F800000u);
  EXPECT_EQ(d[1], 0xFFFFFFFFu);
  EXPECT_EQ(d[2], 0u);
  EXPECT_EQ(d[3], 0x80000000u);
}

}  // namespace
namespace {

// IL 201's fetch writes a temporary; the destination takes its x and y (y and x where the target
// asks) and zeros.
TEST_F(FetchCheck, LodResultTakesTwoValuesAndZeros) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    TearDown();
    SetUp();
    target.swapLod = swap;
    Program({{201 | 2u << 16, T(0), T(1)}});
    ASSERT_TRUE(Run()) << context->resultCode;
    auto* b = static_cast<const IrBlock*>(graph->entryBlock->next);
    const IrInst* fetch = nullptr;
    const IrInst* last = nullptr;
    for (const IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
      auto* i = static_cast<const IrInst*>(n);
      if (i->Opcode() == 332) fetch = i;
      last = i;
    }
    ASSERT_NE(fetch, nullptr) << DumpBlockInstrs(b);
    ASSERT_EQ(last->Opcode(), 48u) << DumpBlockInstrs(b);
    EXPECT_EQ(last->Operand(0)->number, 0);
    EXPECT_EQ(last->Operand(1)->reg, fetch->Operand(0)->reg);
    const uint8_t want[4] = {uint8_t(swap ? 1 : 0), uint8_t(swap ? 0 : 1), 5, 5};
    for (uint32_t lane = 0; lane < 4; ++lane) EXPECT_EQ(last->Operand(1)->selector[lane], want[lane]) << lane;
  }
}

}  // namespace

namespace {

// The double-precision rows build their IR opcode on the IL sources in order (the evaluator has no
// doubles; the register pairs are the opcodes' own).
TEST_F(FlowCheck, DoubleRowsBuildTheirOpcode) {
  const struct {
    uint32_t il, irOpcode, sources;
  } kCases[] = {{194, 336, 1}, {204, 341, 2}, {205, 342, 2}, {206, 340, 2}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.il);
    TearDown();
    SetUp();
    std::vector<uint32_t> inst = {k.il, T(0)};
    for (uint32_t s = 0; s < k.sources; ++s) inst.push_back(T(1 + s));
    Program({inst});
    ASSERT_TRUE(Run()) << context->resultCode;
    auto* b = static_cast<const IrBlock*>(graph->entryBlock->next);
    ASSERT_EQ(b->CountPlainInstrs(), 1u) << DumpBlockInstrs(b);
    auto* i = static_cast<const IrInst*>(b->startMarker->next);
    EXPECT_EQ(i->Opcode(), k.irOpcode);
    EXPECT_EQ(i->Operand(0)->number, 0);
    for (uint32_t s = 1; s <= k.sources; ++s) EXPECT_EQ(i->Operand(s)->number, int32_t(s));
  }
}

}  // namespace

namespace {

// Every corpus shader's IR goes into SSA form and out again: every block keeps a dominator, and
// the shaders with loops get their edge copies.
TEST_F(FetchCheck, EveryCorpusShaderGoesIntoSsaAndOut) {
  vIlInitPixelOpTable();
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    ASSERT_TRUE(corpus::TranslateToIl(sh, &il)) << sh.name;
    SCOPED_TRACE(sh.name);
    TearDown();
    kind = -1;
    SetUp();
    if (sh.pixel) target.ilRegTypeMap = PixelRegTypeMap();
    stream.assign(il.b.pBegin, il.b.pBegin + il.b.cUsed);
    ASSERT_TRUE(Run()) << "code " << context->resultCode;
    ASSERT_FALSE(Exits([&] { graph->EnterSsa(); })) << "code " << context->resultCode << " " << context->resultValue;
    EXPECT_TRUE(graph->InSsa());
    for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<const IrBlock*>(n);
      if (b != graph->entryBlock) {
        EXPECT_NE(b->immediateDominator, nullptr) << b->id;
      }
    }
    ASSERT_FALSE(Exits([&] { graph->LeaveSsa(); })) << "code " << context->resultCode;
    const std::string name = sh.name;
    if (name.find("loops") != std::string::npos || name.find("branches") != std::string::npos)
      EXPECT_GT(graph->phiCopyCount, 0u);
    else EXPECT_EQ(graph->phiCopyCount, 0u) << "straight-line code has no joins";
  }
}

}  // namespace

namespace {

// The per-instruction simplifier and value numbering keep every corpus shader's results: each
// shader runs in the test interpreter (in SSA form, then dead-code removal and out of SSA form)
// over the same inputs with neither, with the simplifier run over every instruction by hand, with
// numbering during renaming, and with numbering that runs the simplifier; every register other
// than temporaries and literals ends equal to the first run's. A fifth run numbers the SSA form
// with the hashed pass and removes what a dominating block already computes; a sixth runs the
// control-flow sub-pipeline with the options it has by default; a seventh is the fourth with
// option 17 off, so decided ifs keep both arms.
TEST_F(FetchCheck, SimplifierKeepsCorpusResults) {
  vIlInitPixelOpTable();
  constexpr int kRuns = 7;
  uint32_t compared = 0, changed = 0, rewritten = 0, withResults = 0, merged = 0, hashedRemoved = 0;
  uint32_t plainTotal = 0, hashedTotal = 0, pipelineTotal = 0, option17Total = 0, option17OffTotal = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    ASSERT_TRUE(corpus::TranslateToIl(sh, &il)) << sh.name;
    SCOPED_TRACE(sh.name);
    std::map<std::pair<int32_t, int32_t>, std::array<uint32_t, 4>> out[kRuns];
    uint32_t counts[kRuns] = {};
    std::string unknown[kRuns];
    bool runnable = true;
    for (int pass = 0; pass < kRuns && runnable; ++pass) {
      SCOPED_TRACE(pass);
      TearDown();
      kind = -1;
      SetUp();
      if (sh.pixel) target.ilRegTypeMap = PixelRegTypeMap();
      stream.assign(il.b.pBegin, il.b.pBegin + il.b.cUsed);
      ASSERT_TRUE(Run()) << "code " << context->resultCode;
      // The IR build's exit, continue and break lowering, as the build runs it.
      ASSERT_FALSE(Exits([&] {
        graph->LowerPendingExits();
        graph->LowerContinues();
        graph->LowerBreaks();
      })) << "code " << context->resultCode;
      const bool numbering = pass == 2 || pass == 3 || pass == 6;
      if (numbering) {
        context->SetOption(9);
        target.SetFeature(9);
      } else {
        context->ClearOption(9);
      }
      if (pass == 3 || pass == 6) {
        // The simplifier with the constant-index, dot-product and w-split rewrites as well.
        for (uint32_t option : {11u, 14u, 18u, 70u, 17u}) {
          context->SetOption(option);
          target.SetFeature(option);
        }
        if (pass == 6) context->ClearOption(17);
      } else {
        context->ClearOption(11);
      }
      ASSERT_FALSE(Exits([&] { graph->EnterSsa(); })) << "code " << context->resultCode;
      if (pass == 4) {
        ASSERT_FALSE(Exits([&] {
          HashedValuePass hashed(graph);
          hashed.RunAll();
          hashed.state->EliminateRedundant();
          hashedRemoved += hashed.state->removed;
          graph->hashedValueState = nullptr;
        })) << "code " << context->resultCode;
      }
      if (pass == 5) {
        ASSERT_FALSE(Exits([&] {
          graph->flags[0] |= kGraphUseLists;
          graph->ControlFlowPipeline();
        })) << "code " << context->resultCode;
      }
      if (numbering && (pass < 4 || pass == 6) && graph->valueTables) {
        const ValueTables& t = *graph->valueTables;
        merged += t.merges + t.phiMerges + t.permutedMerges + t.partialMerges + t.wildcardMerges;
      }
      if (pass == 1) {
        context->SetOption(11);
        context->target->SetFeature(11);
        ASSERT_FALSE(Exits([&] {
          for (IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
            auto* b = static_cast<IrBlock*>(n);
            if (!b->startMarker) continue;
            for (IrListNode* m = b->startMarker->next; m && m != b->endMarker; m = m->next) {
              auto* i = static_cast<IrInst*>(m);
              if (i->IsPhi() || i->IsLiteralDef()) continue;
              const uint32_t before = i->Opcode();
              ValueContext::Create(i, kSelIdentity, *context)->Simplify();
              if (before != i->Opcode()) ++rewritten;
            }
          }
        })) << "code " << context->resultCode;
      }
      graph->flags[0] |= kGraphUseLists;
      ASSERT_FALSE(Exits([&] { graph->RemoveDeadCode(false); }));
      graph->flags[0] &= ~kGraphUseLists;
      ASSERT_FALSE(Exits([&] { graph->LeaveSsa(); })) << "code " << context->resultCode;
      ir_eval::Machine m;
      // Every register read starts from the same made-up values in both runs.
      for (const IrListNode* n = graph->blocks.head.next; n && n->next; n = n->next) {
        auto* b = static_cast<const IrBlock*>(n);
        if (!b->startMarker) continue;
        for (const IrListNode* k = b->startMarker->next; k && k != b->endMarker; k = k->next) {
          auto* i = static_cast<const IrInst*>(k);
          ++counts[pass];
          for (uint32_t s = 1; s <= i->sourceCount; ++s) {
            const IrOperand* op = i->Operand(s);
            if (!op || op->type == kRegTypeLiteral) continue;
            uint32_t v[4];
            for (uint32_t c = 0; c < 4; ++c) {
              uint32_t h = uint32_t(op->type) * 2654435761u ^ uint32_t(op->number) * 40503u ^ c * 977u;
              v[c] = ir_eval::B(float(int32_t(h % 2001u) - 1000) / 64.0f);
            }
            m.Set(op->type, op->number, {v[0], v[1], v[2], v[3]});
          }
        }
      }
      m.Run(*graph);
      unknown[pass] = m.unknown;
      for (const auto& [key, value] : m.regs) {
        if (key.first == 0 || key.first == kRegTypeLiteral) continue;
        out[pass][key] = {value[0], value[1], value[2], value[3]};
      }
    }
    // Instructions the interpreter does not run (fetches, declarations) leave their registers as
    // they were in both runs; a shader whose simplified form runs another set is not compared.
    if (!runnable) continue;
    bool sameSet = true;
    for (int pass = 1; pass < kRuns; ++pass) sameSet = sameSet && unknown[pass] == unknown[0];
    if (!sameSet) continue;
    ++compared;
    plainTotal += counts[0];
    hashedTotal += counts[4];
    pipelineTotal += counts[5];
    option17Total += counts[3];
    option17OffTotal += counts[6];
    for (int pass = 1; pass < kRuns; ++pass)
      if (counts[pass] != counts[0]) ++changed;
    if (!out[0].empty()) ++withResults;
    for (int pass = 1; pass < kRuns; ++pass) {
      SCOPED_TRACE(pass);
      for (const auto& [key, value] : out[0]) {
        auto found = out[pass].find(key);
        if (found == out[pass].end()) continue;
        for (uint32_t c = 0; c < 4; ++c) {
          const uint32_t x = found->second[c], y = value[c];
          const bool same = x == y || (ir_eval::IsZero(x) && ir_eval::IsZero(y)) || (ir_eval::IsNan(x) && ir_eval::IsNan(y));
          EXPECT_TRUE(same) << "register type " << key.first << " number " << key.second << " component " << c << ": "
                            << ir_eval::F(x) << " against " << ir_eval::F(y);
        }
      }
    }
  }
  std::printf("value numbering merged %u instructions over the corpus; the hashed pass removed %u (%u instructions "
              "out of SSA form against %u without it)\n", merged, hashedRemoved, hashedTotal, plainTotal);
  EXPECT_GT(merged, 0u) << "the corpus repeats some computations";
  std::printf("control-flow sub-pipeline: %u instructions out of SSA form against %u without it\n", pipelineTotal,
              plainTotal);
  std::printf("numbering with the simplifier: %u instructions out of SSA form with option 17, %u without it\n",
              option17Total, option17OffTotal);
  std::printf("simplifier against the interpreter: %u corpus shaders compared, %u runs with fewer or more instructions, "
              "%u instructions rewritten\n", compared, changed, rewritten);
  EXPECT_GE(compared, 4u) << "too few corpus shaders ran in the interpreter";
  EXPECT_EQ(withResults, compared) << "a shader left no register to compare";
}

}  // namespace
