// Corpus shaders through the IL-output target: the IR the source IL builds, run by the reference
// evaluator along its edges, against the IL records the target writes, run by a record interpreter
// that knows only the record format, the IR meaning of each IL opcode and the IL's ifs and loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compile_context.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "il/il_tokens.h"
#include "il_emitter.h"
#include "il_dump.h"
#include "ir_eval.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

using Vec = std::array<uint32_t, 4>;
using Outputs = std::map<std::pair<uint32_t, uint32_t>, Vec>;  // by IL register type and number

// The inputs and constants both sides start from.
uint32_t Seed(uint32_t type, uint32_t number, uint32_t c) {
  return ir_eval::B(float(int32_t((type * 131u + number * 17u + c * 5u) % 41u) - 20) / 64.0f);
}
constexpr uint32_t kIlTypeBoolConst = 0, kIlTypeConstFloat = 1, kIlTypeVertex = 5;
constexpr int32_t kIrTypeConstFloat = 2, kIrTypeVertexIn = 60;

// Output registers of the record format: the IL types 13-19 are numbered into type 11.
int32_t OutputBase(int32_t ilType) {
  static const int32_t kBase[7] = {2, 99, 8, 1, 8, 3, 5};
  return ilType >= 13 && ilType <= 19 ? kBase[ilType - 13] : ilType == 11 ? 0 : -1;
}

// The reference: the IR as built from the IL, before SSA, run along its edges (loops their counted
// number of times, each if by its condition).
struct Reference {
  Outputs outputs;
  std::string unknown;
  bool reached = false;
  bool readsBooleans = false;  // an if on a boolean constant: both values are worth a run
  uint32_t booleans = 1;       // the value of every boolean constant
};
Reference* gReference = nullptr;
std::string gLastStep;
bool gKeepLoops = false;  // the build does not unroll the shader's loops
bool (*gEditIl)(std::vector<uint32_t>*) = nullptr;  // changes the translated IL before the compile
constexpr int32_t kIrTypeBoolConst = 3;

void RunReference(CompileContext& c, const char* step) {
  gLastStep = step;
  // Unrolling outside SSA form (option 3) and in it (42) both off.
  if (gKeepLoops && std::string(step) == "build:UnrollLoops") {
    c.ClearOption(3);
    c.ClearOption(42);
  }
  if (std::string(step) != "EnterSsa" || !c.graph || gReference->outputs.size()) return;
  RegTypeIlTable types;
  types.Build();
  ir_eval::Machine m;
  m.anyNan = true;
  for (int32_t n = 0; n < 16; ++n) {
    uint32_t v[4];
    for (uint32_t k = 0; k < 4; ++k) v[k] = Seed(kIlTypeVertex, uint32_t(n), k);
    m.Set(kIrTypeVertexIn, n, v);
    const uint32_t b[4] = {gReference->booleans, gReference->booleans, gReference->booleans, gReference->booleans};
    m.Set(kIrTypeBoolConst, n, b);
  }
  for (int32_t n = 0; n < 256; ++n) {
    uint32_t v[4];
    for (uint32_t k = 0; k < 4; ++k) v[k] = Seed(kIlTypeConstFloat, uint32_t(n), k);
    m.Set(kIrTypeConstFloat, n, v);
  }
  ShaderGraph* g = c.graph;
  std::vector<const IrInst*> writes;
  for (IrListNode* bn = g->blocks.head.next; bn && bn != &g->blocks.tail; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (!b->startMarker) continue;
    if (b->IsIfHeader() && b->IsSVariant()) gReference->readsBooleans = true;
    for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (!i->TestFlag(kInstLinked)) continue;
      if (i->Opcode() == 127 && i->OperandReg(0)) m.loopIndexBase[i->Operand(0)->number] = i->OperandReg(0)->recordedNumber;
      const IrOperand* d = i->Operand(0);
      if (i->Opcode() != 47 || !d || OutputBase(types.IlType(d->type)) < 0) continue;
      // The evaluator does not run output writes: their sources are read once the run has ended,
      // which holds for the writes of the exit block.
      if (b != g->exitBlock) gReference->unknown += "an output write outside the exit block ";
      writes.push_back(i);
    }
  }
  gReference->reached = m.RunCountedFlow(*g, 1u << 16);
  for (const IrInst* i : writes) {
    const IrOperand* d = i->Operand(0);
    Vec& out = gReference->outputs[{11u, uint32_t(d->number + OutputBase(types.IlType(d->type)))}];
    for (uint32_t k = 0; k < 4; ++k)
      if (d->selector[k] == 0) out[k] = m.Read(i, 1, k);
  }
  std::string unknown;
  for (size_t at = 0, next; at < m.unknown.size(); at = next + 1) {
    next = m.unknown.find(' ', at);
    if (next == std::string::npos) next = m.unknown.size();
    if (m.unknown.compare(at, next - at, "47") != 0) unknown += m.unknown.substr(at, next - at) + " ";
  }
  gReference->unknown += unknown;
}

// The IR opcodes whose row gives the IL opcode with this control code: the record format says no
// more, so they must all mean the same.
struct Meanings {
  IrToIlTable table;
  Meanings() { table.Build(); }
  std::vector<uint32_t> IrOf(uint32_t il, uint32_t control) const {
    static const std::map<uint32_t, uint32_t> kControl = {{35, 1}, {36, 2}, {37, 3}, {38, 1}, {39, 3}, {40, 2},
                                                          {42, 1}, {57, 2}, {62, 3}, {64, 1}, {65, 2}, {89, 1},
                                                          {90, 3}, {91, 2}, {97, 1}, {183, 1}, {184, 1}, {185, 1},
                                                          {262, 1}};
    std::vector<uint32_t> found;
    for (uint32_t op = 0; op < IrToIlTable::kRows; ++op) {
      if (table.IlOpcode(int32_t(op)) != int32_t(il)) continue;
      auto it = kControl.find(op);
      if ((it == kControl.end() ? 0 : it->second) == control) found.push_back(op);
    }
    return found;
  }
};

// Runs the records; false (with the reason) for a record it cannot run.
struct RecordMachine {
  std::map<std::pair<uint32_t, uint32_t>, Vec> regs;
  std::string why;
  const Meanings& meanings;
  struct Loop {
    size_t start;  // the loop record
    uint32_t trips, count;
    int32_t first, step;
  };
  std::vector<Loop> loops;
  RecordMachine(const Meanings& m, uint32_t booleans) : meanings(m) {
    for (uint32_t n = 0; n < 16; ++n)
      for (uint32_t k = 0; k < 4; ++k) {
        regs[{kIlTypeVertex, n}][k] = Seed(kIlTypeVertex, n, k);
        regs[{kIlTypeBoolConst, n}][k] = booleans;
      }
    for (uint32_t n = 0; n < 256; ++n)
      for (uint32_t k = 0; k < 4; ++k) regs[{kIlTypeConstFloat, n}][k] = Seed(kIlTypeConstFloat, n, k);
  }
  // The counter of the innermost loop.
  uint32_t Counter() const {
    return loops.empty() ? 0 : uint32_t(loops.back().first + int32_t(loops.back().trips) * loops.back().step);
  }
  // The register a destination (words 0, 5, 6) or source (words 0, 2, 3) names: relative only
  // through the loop counter.
  bool Register(uint32_t w0, uint32_t mode, uint32_t index, std::pair<uint32_t, uint32_t>* reg) {
    uint32_t number = w0 & 0xFFFF;
    if ((mode & 3) == 1 && (index & (1u << 10))) number += Counter();
    else if (mode & 3) return (why = "relative operand other than through the loop counter"), false;
    if (mode >> 2) return (why = "constant-buffer index"), false;
    *reg = {(w0 >> 16) & 0x3F, number};
    return true;
  }
  bool Read(const uint32_t* s, uint32_t k, uint32_t* out) {
    const uint32_t sel = (s[1] >> (2 + 4 * k)) & 7;
    std::pair<uint32_t, uint32_t> reg;
    if (sel < 4 && !Register(s[0], s[2], s[3], &reg)) return false;
    uint32_t v = sel == 4 ? 0 : sel == 5 ? ir_eval::kOne : regs[reg][sel & 3];
    if (s[1] & (1u << 20)) v &= 0x7FFFFFFFu;
    if (s[1] & (1u << (5 + 4 * k))) v ^= 0x80000000u;
    *out = v;
    return true;
  }
  bool Run(const uint32_t* r) {
    const uint32_t il = (r[1] >> 10) & 0x3FFF;
    if (il == 121 || il == 28) {
      for (uint32_t k = 0; k < 4; ++k) regs[{(r[0] >> 16) & 0x3F, r[0] & 0xFFFF}][k] = r[7 + k];
      return true;
    }
    uint32_t src[3][4];
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t k = 0; k < 4; ++k)
        if (!Read(r + 7 + 4 * j, k, &src[j][k])) return false;
    uint32_t out[4];
    if (il == 35) {
      out[0] = out[1] = out[2] = out[3] = ir_eval::Dot(src[0], src[1], 4);
    } else if (il == 57) {  // lit reads x, y and w of its one source
      for (uint32_t k = 0; k < 4; ++k) out[k] = ir_eval::Lit(src[0][0], src[0][1], src[0][3], k);
    } else {
      bool known = false;
      for (uint32_t op : meanings.IrOf(il, r[2] & 0x3FFF)) {
        known = true;
        for (uint32_t k = 0; k < 4 && known; ++k) {
          known = ir_eval::Component(op, src[0][k], src[1][k], src[2][k], &out[k]);
          // As the reference: a refusal for a NaN operand gives the one NaN.
          const bool nan = ir_eval::IsNan(src[0][k]) || ir_eval::IsNan(src[1][k]) || ir_eval::IsNan(src[2][k]);
          if (!known && nan) known = (out[k] = ir_eval::kFold, true);
        }
        if (known) break;
      }
      if (!known) return (why = "IL opcode " + std::to_string(il)), false;
    }
    static const int32_t kShift[7] = {0, 1, 2, 3, -1, -2, -3};
    const uint32_t code = (r[2] >> 14) & 0xF;
    if (code > 6) return (why = "shift code"), false;
    for (uint32_t& o : out) {
      if (kShift[code]) o = ir_eval::Narrow(ir_eval::D(o) * (kShift[code] > 0 ? double(1 << kShift[code]) : 1.0 / double(1 << -kShift[code])));
      if (r[1] & (1u << 8)) o = ir_eval::IsNan(o) || ir_eval::D(o) <= 0.0 ? 0 : ir_eval::D(o) >= 1.0 ? ir_eval::kOne : o;
    }
    std::pair<uint32_t, uint32_t> reg;
    if (!Register(r[0], r[5], r[6], &reg)) return false;
    Vec& d = regs[reg];
    for (uint32_t k = 0; k < 4; ++k)
      if (((r[1] >> (2 * k)) & 3) == 1) d[k] = out[k];
    return true;
  }
  // Whether the IL relation in the control code holds between the x components of sources 1 and 2:
  // 0 ne, 1 eq, 2 ge, 3 gt, 4 le, 5 lt, a NaN satisfying only ne.
  bool Holds(const uint32_t* r, bool* holds) {
    uint32_t a, b;
    if (!Read(r + 7, 0, &a) || !Read(r + 11, 0, &b)) return false;
    const bool nan = ir_eval::IsNan(a) || ir_eval::IsNan(b);
    const double x = ir_eval::D(a), y = ir_eval::D(b);
    switch (r[2] & 0x3FFF) {
      case 0: *holds = nan || x != y; return true;
      case 1: *holds = !nan && x == y; return true;
      case 2: *holds = !nan && x >= y; return true;
      case 3: *holds = !nan && x > y; return true;
      case 4: *holds = !nan && x <= y; return true;
      case 5: *holds = !nan && x < y; return true;
      default: return (why = "relation " + std::to_string(r[2] & 0x3FFF)), false;
    }
  }
  // The whole program along its structure: an if goes on past its next else (or its end) when it
  // does not hold, an else met on the way runs on past the next one; a loop over an integer
  // constant runs x times with the counter y, y + z, ...
  bool RunProgram(const std::vector<uint32_t>& words) {
    const size_t count = words.size() / kIlRecordWords;
    auto rec = [&](size_t k) { return &words[k * kIlRecordWords]; };
    auto op = [&](size_t k) { return (rec(k)[1] >> 10) & 0x3FFF; };
    // This compiler's IL reader takes one else per if: a second would not read back.
    std::vector<size_t> next(count, count), ifs, open, loopOf(count, count);
    for (size_t k = 0; k < count; ++k) {
      const uint32_t o = op(k);
      if (o == 52 || o == 53) ifs.push_back(k);
      if ((o == 39 || o == 41) && ifs.empty()) return (why = "else or end of if outside an if"), false;
      if (o == 39 && op(ifs.back()) == 39) return (why = "a second else in one if"), false;
      if (o == 39) next[ifs.back()] = k, ifs.back() = k;
      if (o == 41) next[ifs.back()] = k, ifs.pop_back();
      if (o == 62 || o == 113) open.push_back(k);
      if ((o == 42 || o == 6 || o == 7 || o == 16 || o == 17) && open.empty()) return (why = "loop record outside a loop"), false;
      if (o == 6 || o == 7 || o == 16 || o == 17) loopOf[k] = open.back();
      if (o == 42) next[open.back()] = k, loopOf[k] = open.back(), open.pop_back();
    }
    if (!ifs.empty() || !open.empty()) return (why = "unclosed if or loop"), false;
    size_t pc = 0;
    for (uint32_t steps = 0; pc < count; ++steps) {
      if (steps > (1u << 22)) return (why = "no end"), false;
      const uint32_t* r = rec(pc);
      const uint32_t o = op(pc);
      bool holds = true;
      if (o == 52 || o == 7 || o == 17) {
        if (!Holds(r, &holds)) return false;
      } else if (o == 53) {
        uint32_t v;
        if (!Read(r + 7, 0, &v)) return false;
        holds = v != 0;
      }
      switch (o) {
        case 52: case 53: pc = holds ? pc + 1 : next[pc] + 1; break;
        case 39: pc = next[pc] + 1; break;
        case 41: ++pc; break;
        case 62: {
          std::pair<uint32_t, uint32_t> reg;
          if (!Register(r[7], r[9], r[10], &reg)) return false;
          const Vec& v = regs[reg];
          loops.push_back({pc, 0, v[0], int32_t(v[1]), int32_t(v[2])});
          if (v[0] == 0) loops.pop_back(), pc = next[pc];
          ++pc;
          break;
        }
        case 113: loops.push_back({pc, 0, ~0u, 0, 0}), ++pc; break;
        case 42:
          if (++loops.back().trips < loops.back().count) pc = loops.back().start + 1;
          else loops.pop_back(), ++pc;
          break;
        case 6: case 7:
          if (holds) pc = next[loopOf[pc]] + 1, loops.pop_back();
          else ++pc;
          break;
        case 16: case 17: pc = holds ? next[loopOf[pc]] : pc + 1; break;
        default:
          if (!Run(r)) return false;
          ++pc;
      }
    }
    return true;
  }
};

struct IlCompile {
  ScResult result = kScOk;
  uint32_t internalCode = 0;
  int32_t internalValue = 0;
  std::string step;  // the last step the compile reached
  std::vector<uint32_t> words;  // the handed-over records
  uint32_t leftBlocks = 0;
};

IlCompile CompileToIl(const std::vector<uint32_t>& il, bool pixel, void (*observer)(CompileContext&, const char*)) {
  IlCompile out;
  CountingAllocator alloc;
  {
    ScCreateInfo info = MakeCreateInfo(alloc, 14);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0);
    if (!h) {
      ADD_FAILURE() << "no compiler";
      return out;
    }
    ScShaderState state{};
    state.hwParamA = pixel ? 192 : 64;
    state.wavefrontSize = 64;
    ScCompileInput in{};
    in.ilTokens = il.data();
    in.ilByteSize = uint32_t(il.size() * 4);
    in.ilTokenCount = uint32_t(il.size());
    in.shaderState = &state;
    ScIlOutput record{};
    record.head.recordSize = sizeof record;
    h->context->noteStep = observer;
    out.result = ScCompilerCompile(h, &in, &record.head);
    out.internalCode = h->context->resultCode;
    out.internalValue = h->context->resultValue;
    out.step = gLastStep;
    if (record.program) {
      const auto* w = static_cast<const uint32_t*>(record.program);
      out.words.assign(w, w + record.programBytes / 4);
      CountingAllocator::Free(&alloc, const_cast<void*>(record.program));
    }
    ScCompilerDestroy(h);
  }
  out.leftBlocks = uint32_t(alloc.live.size());
  return out;
}

// One shader through both sides with every boolean constant `booleans`: "" when the outputs
// agree, else why it was not compared or what differed.
struct Seen {
  bool readsBooleans = false;
  uint32_t loopRecords = 0;  // IL 62 and 113 in the output
  uint32_t nanOutputs = 0;   // output components NaN on both sides
  std::vector<std::string> text;  // the program as readable IL
  Outputs records;                // the outputs the records computed
};
std::string RoundTrip(const corpus::Shader& sh, const Meanings& meanings, bool* compared, uint32_t booleans = 1,
                      Seen* seen = nullptr) {
  Seen ignored;
  if (!seen) seen = &ignored;
  *compared = false;
  asmt::Buffer buffer;
  if (!corpus::TranslateToIl(sh, &buffer)) return "no IL";
  std::vector<uint32_t> il(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed);
  if (gEditIl && !gEditIl(&il)) return "IL not edited";
  Reference ref;
  ref.booleans = booleans;
  gReference = &ref;
  IlCompile r = CompileToIl(il, sh.pixel, &RunReference);
  gReference = nullptr;
  seen->readsBooleans = ref.readsBooleans;
  EXPECT_EQ(r.leftBlocks, 0u);
  if (r.result != kScOk)
    return "code " + std::to_string(r.internalCode) + ", value " + std::to_string(r.internalValue) + " after " + r.step;
  EXPECT_EQ(r.words.size() % kIlRecordWords, 0u);
  if (!ref.unknown.empty() || ref.outputs.empty() || !ref.reached) return "reference: " + ref.unknown;
  for (size_t k = 0; k + kIlRecordWords <= r.words.size(); k += kIlRecordWords) {
    const uint32_t il = (r.words[k + 1] >> 10) & 0x3FFF;
    seen->loopRecords += il == 62 || il == 113;
  }
  static const IlRecordNames names;
  seen->text = IlProgramText(r.words.data(), uint32_t(r.words.size()), names);
  RecordMachine m(meanings, booleans);
  if (!m.RunProgram(r.words)) return "records: " + m.why;
  *compared = true;
  std::string diff;
  for (const auto& [reg, want] : ref.outputs) {
    const Vec& got = m.regs[reg];
    seen->records[reg] = got;
    for (uint32_t k = 0; k < 4; ++k)
      if (ir_eval::IsNan(got[k]) && ir_eval::IsNan(want[k])) ++seen->nanOutputs;
      else if (got[k] != want[k])
        diff += " o" + std::to_string(reg.second) + "." + "xyzw"[k] + " " + std::to_string(ir_eval::F(got[k])) +
                " (want " + std::to_string(ir_eval::F(want[k])) + ")";
  }
  return diff;
}

// Small programs of the corpus's shapes: partial writes, a dot product into one component and
// sources that read their own destination with another component order; lit with x and y positive
// (its power in z) and with x negative.
TEST(IlRoundTrip, ShapesOfTheArithmeticCorpus) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  using namespace asmt;
  enum Shape { kPartialMul, kDotIntoW, kSwappedAdd, kRotatedMad, kChain, kLit };
  const struct {
    const char* name;
    Shape shape;
  } cases[] = {{"mul r0.xy", kPartialMul},  {"dp4 r0.w", kDotIntoW},       {"add r0, r1, r0.wzyx", kSwappedAdd},
               {"mad r0, r1.yzwx, r0", kRotatedMad}, {"the three in a row", kChain},
               {"lit", kLit}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Asm a(VsVersion(3, 0));
    a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
     (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
     (kOpMad, {D(r(0)), S(v(0)), S(c(0)), S(c(1))})(kOpMad, {D(r(1)), S(v(1)), S(c(2)), S(c(3))});
    if (k.shape == kPartialMul || k.shape == kChain) a(kOpMul, {D(r(0), "xy"), S(r(1)), S(c(40))});
    if (k.shape == kDotIntoW || k.shape == kChain) a(kOpDp4, {D(r(k.shape == kChain ? 1 : 0), "w"), S(r(1)), S(r(0))});
    if (k.shape == kSwappedAdd || k.shape == kChain) a(kOpAdd, {D(r(0)), S(r(1)), S(r(0), "wzyx")});
    if (k.shape == kRotatedMad) a(kOpMad, {D(r(0)), S(r(1), "yzwx"), S(r(0)), S(c(41))});
    // c1 starts as (5, 10, 15, 20) / 64, c0 with x and y negative.
    if (k.shape == kLit) a(kOpLit, {D(r(1)), S(c(1))})(kOpLit, {D(r(0)), S(c(0))});
    a(kOpMov, {D(o(0)), S(r(0))})(kOpMov, {D(o(1)), S(r(1))});
    const corpus::Shader sh{k.name, 0, false, a.End()};
    bool compared = false;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared), "");
    EXPECT_TRUE(compared);
  }
}

// Every corpus shader the IL chain builds: the records give the outputs the source's IR gives, bit
// for bit (any two NaNs taken as one).
TEST(IlRoundTrip, CorpusShadersKeepTheirOutputs) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  std::vector<std::string> compared, skipped;
  for (const corpus::Shader& sh : corpus::All()) {
    SCOPED_TRACE(sh.name);
    bool ran = false;
    const std::string why = RoundTrip(sh, meanings, &ran);
    if (!ran) {
      skipped.push_back(std::string(sh.name) + " (" + why + ")");
      continue;
    }
    EXPECT_EQ(why, "");
    compared.push_back(sh.name);
  }
  std::string list;
  for (const std::string& s : skipped) list += "\n  " + s;
  printf("compared %zu, not compared:%s\n", compared.size(), list.c_str());
  EXPECT_GE(compared.size(), 4u);
}

}  // namespace

namespace {

// The shaders whose branches and loops survive the IR build: the records run along their ifs,
// elses and loops (relative reads through the loop counter) give the outputs the IR gives run along
// its edges, with the boolean constants true and false. The long loops overflow to NaN on both
// sides, so the loops are also kept in two shorter shaders whose outputs stay finite.
TEST(IlRoundTrip, BranchingCorpusShadersKeepTheirOutputs) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  const struct {
    const char* name;
    bool keepLoops;
  } cases[] = {{"vs20 loops and ifs", false},   {"vs30 loops and ifs", false}, {"vs30 branches", false},
               {"vs30 branches, long", false},  {"vs30 nested loops, long", false},
               {"vs30 loops and ifs", true},    {"vs30 nested loops", true}};
  const std::vector<corpus::Shader> all = corpus::All();
  for (const auto& k : cases) {
    auto sh = std::find_if(all.begin(), all.end(), [&](const corpus::Shader& s) { return k.name == std::string(s.name); });
    ASSERT_NE(sh, all.end()) << k.name;
    gKeepLoops = k.keepLoops;
    for (uint32_t booleans : {1u, 0u}) {
      SCOPED_TRACE(std::string(k.name) + (k.keepLoops ? ", loops kept" : "") +
                   (booleans ? ", booleans true" : ", booleans false"));
      bool compared = false;
      Seen seen;
      EXPECT_EQ(RoundTrip(*sh, meanings, &compared, booleans, &seen), "");
      EXPECT_TRUE(compared);
      if (k.keepLoops) {
        EXPECT_GT(seen.loopRecords, 0u);
        EXPECT_EQ(seen.nanOutputs, 0u);
      }
      if (!seen.readsBooleans) break;
    }
    gKeepLoops = false;
  }
}

}  // namespace

namespace {

// The loop and the boolean if of "vs30 loops and ifs" as IL: the integer constant the loop counts
// through declared with the program, the loop naming it, the relative reads their constants
// c[10 + aL] and c[20 + aL], and the boolean if with its arms in the shader's order.
TEST(IlRoundTrip, LoopsAndBooleanIfsReadAsIl) {
  vIlInitPixelOpTable();
  const std::vector<corpus::Shader> all = corpus::All();
  auto sh = std::find_if(all.begin(), all.end(), [](const corpus::Shader& s) { return std::string(s.name) == "vs30 loops and ifs"; });
  ASSERT_NE(sh, all.end());
  asmt::Buffer buffer;
  ASSERT_TRUE(corpus::TranslateToIl(*sh, &buffer));
  Reference ref;
  gReference = &ref;
  gKeepLoops = true;
  const IlCompile r = CompileToIl(std::vector<uint32_t>(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed), false, &RunReference);
  gKeepLoops = false;
  gReference = nullptr;
  ASSERT_EQ(r.result, kScOk) << "code " << r.internalCode;
  const IlRecordNames names;
  const std::vector<std::string> text = IlProgramText(r.words.data(), uint32_t(r.words.size()), names);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], "il28 CONST_INT0 = 3 0 1 0");
  // In this order, other lines between them.
  const std::vector<std::string> want = {
      "loop CONST_INT0.xxxx",
      "dp3|dp4 TEMP2.x___, VERTEX1.xyz0, CONST_FLOAT10[loop].xyz0",
      "mad TEMP1.x___, TEMP2.xxxx, CONST_FLOAT20[loop].xxxx, TEMP1.xxxx",
      "il42",
      "il53",
      "mul TEMP1.x___, CONST_FLOAT5.xxxx, TEMP1.xxxx",
      "il39",
      "add TEMP1.x___, CONST_FLOAT6.xxxx, TEMP1.xxxx",
      "il41",
  };
  size_t at = 0;
  for (const std::string& line : want) {
    while (at < text.size() && text[at] != line) ++at;
    EXPECT_LT(at, text.size()) << "missing, or out of order: " << line;
  }
}

}  // namespace

namespace {

// The boolean ifs of the IL below given the relation eq (control 1): they enter when b0 is false.
bool BooleanIfsOnEq(std::vector<uint32_t>* il) {
  uint32_t edited = 0;
  for (size_t k = 2; k + 1 < il->size(); ++k)
    if ((*il)[k] == 53 && (*il)[k + 1] == il::Operand(0, 0)) (*il)[k] |= 1u << 16, ++edited;
  return edited == 2;
}

// "if b0" enters its block when b0 is true, as the reader's folding of a known b0 and every
// consumer of the IL records read it. With b0 known only at run time the records must take the
// same arm: the outputs are checked against the shader's own arithmetic, not against the IR. The
// eq form enters when b0 is false, so the records hold an inverted if, its else an if of its own.
TEST(IlRoundTrip, ABooleanIfEntersItsBlockWhenTheConstantIsTrue) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
   (kOpDcl, {Dcl(kUsageColor), D(o(1))})(kOpDcl, {Dcl(kUsageColor, 1), D(o(2))})
   (kOpMov, {D(r(0)), S(c(4))})(kOpMov, {D(r(1)), S(c(4))})
   (kOpIf, {S(b(0))})
     (kOpMul, {D(r(0)), S(r(0)), S(c(5))})
   (kOpElse)
     (kOpAdd, {D(r(0)), S(r(0)), S(c(6))})
   (kOpEndIf)
   (kOpIf, {S(b(0))})
     (kOpMul, {D(r(1)), S(r(1)), S(c(7))})
   (kOpEndIf)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(0))})(kOpMov, {D(o(2)), S(r(1))});
  const corpus::Shader sh{"if b0", 0, false, a.End()};
  auto c = [](uint32_t n, uint32_t k) { return ir_eval::F(Seed(kIlTypeConstFloat, n, k)); };
  for (bool eq : {false, true}) {
    gEditIl = eq ? &BooleanIfsOnEq : nullptr;
    for (uint32_t booleans : {1u, 0u}) {
      SCOPED_TRACE(std::string(eq ? "eq, " : "") + (booleans ? "b0 true" : "b0 false"));
      const bool enters = (booleans != 0) != eq;
      bool compared = false;
      Seen seen;
      EXPECT_EQ(RoundTrip(sh, meanings, &compared, booleans, &seen), "");
      // No early return: the IL edit must be switched off for the tests after this one.
      if (!compared || !seen.records.count({11u, 1u}) || !seen.records.count({11u, 2u})) {
        ADD_FAILURE() << "the records did not run to both outputs";
        continue;
      }
      for (uint32_t k = 0; k < 4; ++k) {
        const float withElse = enters ? c(4, k) * c(5, k) : c(4, k) + c(6, k);
        const float thenOnly = enters ? c(4, k) * c(7, k) : c(4, k);
        EXPECT_EQ(ir_eval::F(seen.records[{11u, 1u}][k]), withElse) << "if with else, component " << k;
        EXPECT_EQ(ir_eval::F(seen.records[{11u, 2u}][k]), thenOnly) << "if without else, component " << k;
      }
      EXPECT_EQ(std::count(seen.text.begin(), seen.text.end(), "il39"), eq ? 2 : 1);
    }
  }
  gEditIl = nullptr;
}

}  // namespace

namespace {

// An if comparing a register with a constant read through the loop counter: the if's program binds
// its operands from the IL tokens, which named the base constant alone once the read was
// translated, so every trip compared with c10. Both sides of the round trip come from that IR, so
// the reads are checked in the program text too: c[10 + aL] with the loop kept, c10 to c13 when
// the loop is unrolled.
TEST(IlRoundTrip, AnIfReadsItsOperandThroughTheLoopCounter) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(0)), S(v(0))})(kOpMov, {D(r(1)), S(c(4))})
   (kOpLoop, {S(aL), S(i(0))})
     (kOpIfc | kCmpGt << 16, {S(r(0), "x"), Rel(S(c(10), "y")), S(aL, "x")})
       (kOpAdd, {D(r(1)), S(r(1)), Rel(S(c(20))), S(aL, "x")})
     (kOpElse)
       (kOpMul, {D(r(1)), S(r(1)), S(c(5))})
     (kOpEndIf)
     (kOpAdd, {D(r(0)), S(r(0)), S(c(6))})
   (kOpEndLoop)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(1))});
  const corpus::Shader sh{"ifc on c[aL + 10]", 0, false, a.End()};
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "loop kept" : "loop unrolled");
    gKeepLoops = keep;
    bool compared = false;
    Seen seen;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared, 1, &seen), "");
    gKeepLoops = false;
    EXPECT_TRUE(compared);
    EXPECT_EQ(seen.loopRecords > 0, keep);
    EXPECT_EQ(seen.nanOutputs, 0u);
    std::vector<std::string> compares;
    for (const std::string& line : seen.text)
      if (line.rfind("set_relop", 0) == 0) compares.push_back(line.substr(line.find("CONST_FLOAT")));
    const std::vector<std::string> want =
        keep ? std::vector<std::string>{"CONST_FLOAT10[loop].yyyy, TEMP0.xxxx"}
             : std::vector<std::string>{"CONST_FLOAT10.yyyy, VERTEX0.xxxx", "CONST_FLOAT11.yyyy, TEMP0.xxxx",
                                        "CONST_FLOAT12.yyyy, TEMP0.xxxx", "CONST_FLOAT13.yyyy, TEMP0.xxxx"};
    EXPECT_EQ(compares, want);
  }
}

}  // namespace

namespace {

// r0 = c0, r1 = c4, o1 = r1: the splices below put their control flow between the moves.
corpus::Shader SpliceShader(const char* name) {
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
   (kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(0)), S(c(0))})(kOpMov, {D(r(1)), S(c(4))})
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(1))});
  return {name, 0, false, a.End()};
}

// Puts words in after "mov r1, c4".
bool InsertAfterR1(std::vector<uint32_t>* il, const std::vector<uint32_t>& words) {
  const uint32_t after[3] = {71, 0x40001, 0x10004};
  auto at = std::search(il->begin(), il->end(), std::begin(after), std::end(after));
  if (at == il->end()) return false;
  il->insert(at + 3, words.begin(), words.end());
  return true;
}

// IL words spliced into a translated program after "mov r1, c4": a switch on r0 (c0) whose cases
// add c5 and multiply by c6; the first case value is c0.x's word when gMatch is 1, the second
// when 2, neither when 0.
uint32_t gMatch = 0;
bool SpliceSwitch(std::vector<uint32_t>* il) {
  const uint32_t value = Seed(kIlTypeConstFloat, 0, 0);
  const std::vector<uint32_t> words = {114, 0x40000,
                                       105, gMatch == 1 ? value : value + 1, 3, 0x40001, 0x40001, 0x10005, 6,
                                       105, gMatch == 2 ? value : value + 2, 73, 0x40001, 0x40001, 0x10006, 6,
                                       109};
  return InsertAfterR1(il, words);
}

// The switch's cases compare the switch's temporary with their value through the IL target's
// integer compare-and-branch (they ended with internal error 13 on the two-source test).
TEST(IlRoundTrip, SwitchCasesCompareThroughTheTargetsIntegerBranch) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  const corpus::Shader sh = SpliceShader("switch");
  gEditIl = &SpliceSwitch;
  for (uint32_t match : {1u, 2u, 0u}) {
    SCOPED_TRACE("case " + std::to_string(match));
    gMatch = match;
    bool compared = false;
    Seen seen;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared, 1, &seen), "");
    EXPECT_TRUE(compared);
    uint32_t cases = 0;
    for (const std::string& line : seen.text) cases += line.rfind("ine", 0) == 0;
    EXPECT_EQ(cases, 2u);
  }
  gEditIl = nullptr;
}

}  // namespace

namespace {

// IL words spliced after "mov r1, c4": if r0 (c0) equals the operand gIfcOperand, add c5 to r1,
// else multiply it by c6.
std::vector<uint32_t> gIfcOperand;
bool SpliceIfc(std::vector<uint32_t>* il) {
  std::vector<uint32_t> words = {52 | 1u << 16, 0x40000};
  words.insert(words.end(), gIfcOperand.begin(), gIfcOperand.end());
  const uint32_t arms[] = {3, 0x40001, 0x40001, 0x10005, 39, 73, 0x40001, 0x40001, 0x10006, 41};
  words.insert(words.end(), std::begin(arms), std::end(arms));
  return InsertAfterR1(il, words);
}

// An ifc whose operand token keeps an immediate register number or a second part after the source
// translation: the IL target reads it into a temporary for its compare-and-branch (the two-source
// test it does not accept ended such compiles with internal error 13), and compares the register
// the operand names. Each form once equal to c0 and once not, so both arms run.
TEST(IlRoundTrip, AnIfcOnAnImmediateOrTwoPartOperandComparesTheNamedRegister) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  const corpus::Shader sh = SpliceShader("ifc");
  constexpr uint32_t kTwoPart = 1u << 25, kImmediate = 1u << 26;
  const struct {
    const char* name;
    std::vector<uint32_t> operand;
    bool enters;
  } cases[] = {
      // The token's own number differs from the immediate, so reading it would take the other arm.
      {"c[immediate 0], token number 7", {1u << 16 | kImmediate | 7, 0}, true},
      {"c[immediate 7], token number 0", {1u << 16 | kImmediate, 7}, false},
      // A constant-buffer element read as the float constant of the second part's number.
      {"cb0[0]", {31u << 16 | kTwoPart, 1u << 16 | 0}, true},
      {"cb0[3]", {31u << 16 | kTwoPart, 1u << 16 | 3}, false},
  };
  auto cf = [](uint32_t n, uint32_t k) { return ir_eval::F(Seed(kIlTypeConstFloat, n, k)); };
  gEditIl = &SpliceIfc;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    gIfcOperand = k.operand;
    bool compared = false;
    Seen seen;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared, 1, &seen), "");
    if (!compared || !seen.records.count({11u, 1u})) {
      ADD_FAILURE() << "the records did not run to the output";
      continue;
    }
    for (uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(ir_eval::F(seen.records[{11u, 1u}][c]), k.enters ? cf(4, c) + cf(5, c) : cf(4, c) * cf(6, c))
          << "component " << c;
  }
  // An index operand the source translation leaves in the token names no register a copy could
  // read: the compile still refuses it rather than compare the base register.
  gIfcOperand = {1u << 16 | 2u << 23, 0x40000, 0};
  bool compared = false;
  EXPECT_EQ(RoundTrip(sh, meanings, &compared).rfind("code 13,", 0), 0u);
  gEditIl = nullptr;
}

}  // namespace

namespace {

// IL words that turn "add r1, r1, c[20 + aL]" of the shader below into a read of the indexed
// temporary x0[aL], with x0[k] = c(10 + k) stored after "mov r1, c4".
bool SpliceIndexedTempLoop(std::vector<uint32_t>* il) {
  constexpr uint32_t kRelLoop = 1u << 23, kIlTypeIndexedTemp = 30, kMov = 71;
  const uint32_t after[3] = {kMov, 0x40001, 0x10004};
  auto at = std::search(il->begin(), il->end(), std::begin(after), std::end(after));
  if (at == il->end()) return false;
  const uint32_t read = kIlTypeConstFloat << 16 | kRelLoop | 20;
  auto operand = std::find(at, il->end(), read);
  if (operand == il->end()) return false;
  *operand = kIlTypeIndexedTemp << 16 | kRelLoop;
  std::vector<uint32_t> stores;
  for (uint32_t k = 0; k < 4; ++k)
    stores.insert(stores.end(), {kMov, kIlTypeIndexedTemp << 16 | k, kIlTypeConstFloat << 16 | (10 + k)});
  il->insert(at + 3, stores.begin(), stores.end());
  return true;
}
void SpliceIndexedTempLoopRef(std::vector<uint32_t>& il) { SpliceIndexedTempLoop(&il); }

// A loop reading an indexed temporary through the loop counter (x0[aL]): the read set a graph flag
// that also means "use lists kept", so the build's instructions took use lists from the pass arena
// that each step rewinds, and SSA renaming wrote into freed memory. No stage after translation
// binds the element read to its counter-derived address (the hardware target compiled the read as
// another register), so every target refuses the program with internal code 14, loop kept or
// unrolled, and frees what it took.
TEST(IlRoundTrip, ALoopReadingAnIndexedTemporaryThroughTheLoopCounterIsRefused) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(1)), S(c(4))})
   (kOpLoop, {S(aL), S(i(0))})
     (kOpAdd, {D(r(1)), S(r(1)), Rel(S(c(20))), S(aL, "x")})
   (kOpEndLoop)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(1))});
  const corpus::Shader sh{"add from x0[aL]", 0, false, a.End()};
  gEditIl = &SpliceIndexedTempLoop;
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "loop kept" : "loop unrolled");
    gKeepLoops = keep;
    bool compared = false;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared).rfind("code 14, value -1 after build:AfterTranslate", 0), 0u);
    gKeepLoops = false;
  }
  gEditIl = nullptr;
  const CorpusCompile r = CompileCorpusShader(sh, 13, nullptr, false, nullptr, &SpliceIndexedTempLoopRef);
  EXPECT_NE(r.result, kScOk);
  EXPECT_EQ(r.internalCode, 14u);
  EXPECT_EQ(r.programs, 0u);
  EXPECT_EQ(r.leftBlocks, 0u);
}

}  // namespace

namespace {

// A loop adding v[aL + 1] (v1, v2, v3 on its trips): the read through the loop counter set graph
// flag 0x4, which means "in SSA form", during translation, so the rest of the build bound sources
// as SSA definitions before SSA construction and the IR it handed on no longer computed the
// shader's sum.
TEST(IlRoundTrip, ALoopReadingAnInputThroughTheLoopCounterKeepsItsSum) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  using namespace asmt;
  Asm a(VsVersion(3, 0));
  a(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
   (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(2))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(3))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
   (kOpMov, {D(r(1)), S(c(4))})
   (kOpLoop, {S(aL), S(i(0))})
     (kOpAdd, {D(r(1)), S(r(1)), Rel(S(v(1))), S(aL, "x")})
   (kOpEndLoop)
   (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(1))});
  const corpus::Shader sh{"add from v[aL + 1]", 0, false, a.End()};
  bool compared = false;
  Seen seen;
  EXPECT_EQ(RoundTrip(sh, meanings, &compared, 1, &seen), "");
  EXPECT_TRUE(compared);
  EXPECT_EQ(seen.nanOutputs, 0u);
  const auto reads = [&](const char* input) {
    return std::any_of(seen.text.begin(), seen.text.end(),
                       [&](const std::string& l) { return l.find(input) != std::string::npos; });
  };
  EXPECT_TRUE(reads("VERTEX1") && reads("VERTEX2") && reads("VERTEX3"));
}

}  // namespace
