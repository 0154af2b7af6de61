// Corpus shaders through the IL-output target: the IR the source IL builds, run by the reference
// evaluator, against the IL records the target writes, run by a record interpreter that knows only
// the record format and the IR meaning of each IL opcode.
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
#include "il_emitter.h"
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
constexpr uint32_t kIlTypeConstFloat = 1, kIlTypeVertex = 5;
constexpr int32_t kIrTypeConstFloat = 2, kIrTypeVertexIn = 60;

// Output registers of the record format: the IL types 13-19 are numbered into type 11.
int32_t OutputBase(int32_t ilType) {
  static const int32_t kBase[7] = {2, 99, 8, 1, 8, 3, 5};
  return ilType >= 13 && ilType <= 19 ? kBase[ilType - 13] : ilType == 11 ? 0 : -1;
}

// The reference: the IR as built from the IL, before SSA, run straight through.
struct Reference {
  Outputs outputs;
  std::string unknown;
  bool branches = false;
};
Reference* gReference = nullptr;
std::string gLastStep;

void RunReference(CompileContext& c, const char* step) {
  gLastStep = step;
  if (std::string(step) != "EnterSsa" || !c.graph || gReference->outputs.size() || gReference->branches) return;
  RegTypeIlTable types;
  types.Build();
  ir_eval::Machine m;
  for (int32_t n = 0; n < 16; ++n) {
    uint32_t v[4];
    for (uint32_t k = 0; k < 4; ++k) v[k] = Seed(kIlTypeVertex, uint32_t(n), k);
    m.Set(kIrTypeVertexIn, n, v);
  }
  for (int32_t n = 0; n < 256; ++n) {
    uint32_t v[4];
    for (uint32_t k = 0; k < 4; ++k) v[k] = Seed(kIlTypeConstFloat, uint32_t(n), k);
    m.Set(kIrTypeConstFloat, n, v);
  }
  ShaderGraph* g = c.graph;
  for (IrListNode* bn = g->blocks.head.next; bn && bn != &g->blocks.tail; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    if (b->SuccessorCount() > 1 || b->IsLoopHeader()) gReference->branches = true;
    if (!b->startMarker) continue;
    for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (!i->TestFlag(kInstLinked)) continue;
      const IrOperand* d = i->Operand(0);
      const int32_t il = d ? types.IlType(d->type) : -1;
      if (i->Opcode() == 47 && OutputBase(il) >= 0) {
        Vec& out = gReference->outputs[{11u, uint32_t(d->number + OutputBase(il))}];
        for (uint32_t k = 0; k < 4; ++k)
          if (d->selector[k] == 0) out[k] = m.Read(i, 1, k);
        continue;
      }
      m.Step(i);
    }
  }
  gReference->unknown = m.unknown;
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
  explicit RecordMachine(const Meanings& m) : meanings(m) {
    for (uint32_t n = 0; n < 16; ++n)
      for (uint32_t k = 0; k < 4; ++k) regs[{kIlTypeVertex, n}][k] = Seed(kIlTypeVertex, n, k);
    for (uint32_t n = 0; n < 256; ++n)
      for (uint32_t k = 0; k < 4; ++k) regs[{kIlTypeConstFloat, n}][k] = Seed(kIlTypeConstFloat, n, k);
  }
  uint32_t Read(const uint32_t* s, uint32_t k) {
    const uint32_t sel = (s[1] >> (2 + 4 * k)) & 7;
    uint32_t v = sel == 4 ? 0 : sel == 5 ? ir_eval::kOne : regs[{(s[0] >> 16) & 0x3F, s[0] & 0xFFFF}][sel & 3];
    if (s[1] & (1u << 20)) v &= 0x7FFFFFFFu;
    if (s[1] & (1u << (5 + 4 * k))) v ^= 0x80000000u;
    return v;
  }
  bool Run(const uint32_t* r) {
    const uint32_t il = (r[1] >> 10) & 0x3FFF;
    if (il == 121) {
      for (uint32_t k = 0; k < 4; ++k) regs[{32, r[0] & 0xFFFF}][k] = r[7 + k];
      return true;
    }
    if (r[5] || r[9] || r[13] || r[17]) return (why = "relative operand"), false;
    uint32_t src[3][4];
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t k = 0; k < 4; ++k) src[j][k] = Read(r + 7 + 4 * j, k);
    uint32_t out[4];
    if (il == 35) {
      out[0] = out[1] = out[2] = out[3] = ir_eval::Dot(src[0], src[1], 4);
    } else if (il == 57) {  // lit reads x, y and w of its one source
      for (uint32_t k = 0; k < 4; ++k) out[k] = ir_eval::Lit(src[0][0], src[0][1], src[0][3], k);
    } else {
      bool known = false;
      for (uint32_t op : meanings.IrOf(il, r[2] & 0x3FFF)) {
        known = true;
        for (uint32_t k = 0; k < 4 && known; ++k) known = ir_eval::Component(op, src[0][k], src[1][k], src[2][k], &out[k]);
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
    Vec& d = regs[{(r[0] >> 16) & 0x3F, r[0] & 0xFFFF}];
    for (uint32_t k = 0; k < 4; ++k)
      if (((r[1] >> (2 * k)) & 3) == 1) d[k] = out[k];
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

// One shader through both sides: "" when the outputs agree, else why it was not compared or what
// differed.
std::string RoundTrip(const corpus::Shader& sh, const Meanings& meanings, bool* compared) {
  *compared = false;
  asmt::Buffer buffer;
  if (!corpus::TranslateToIl(sh, &buffer)) return "no IL";
  std::vector<uint32_t> il(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed);
  Reference ref;
  gReference = &ref;
  IlCompile r = CompileToIl(il, sh.pixel, &RunReference);
  gReference = nullptr;
  EXPECT_EQ(r.leftBlocks, 0u);
  if (r.result != kScOk)
    return "code " + std::to_string(r.internalCode) + ", value " + std::to_string(r.internalValue) + " after " + r.step;
  EXPECT_EQ(r.words.size() % kIlRecordWords, 0u);
  if (ref.branches) return "branches";
  if (!ref.unknown.empty() || ref.outputs.empty()) return "reference: " + ref.unknown;
  RecordMachine m(meanings);
  for (size_t k = 0; k + kIlRecordWords <= r.words.size(); k += kIlRecordWords)
    if (!m.Run(&r.words[k])) return "records: " + m.why;
  *compared = true;
  std::string diff;
  for (const auto& [reg, want] : ref.outputs) {
    const Vec& got = m.regs[reg];
    for (uint32_t k = 0; k < 4; ++k)
      if (got[k] != want[k])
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

// Every straight-line corpus shader the IL chain builds: the records give the outputs the source's
// IR gives, bit for bit.
TEST(IlRoundTrip, StraightLineCorpusShadersKeepTheirOutputs) {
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

// Shaders whose branches survive the IR build are not compared yet, but they compile: a partial
// write naming a write of the block before as its trailing source kept that write alive, and an
// if comparing two registers builds the target's compare and a branch on it (the two-source
// condition has no IL form).
TEST(IlRoundTrip, BranchingCorpusShadersCompile) {
  vIlInitPixelOpTable();
  const Meanings meanings;
  const std::vector<std::string> names = {"vs20 loops and ifs", "vs30 loops and ifs", "vs30 branches",
                                          "vs30 branches, long", "vs30 nested loops, long"};
  uint32_t found = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    if (std::find(names.begin(), names.end(), sh.name) == names.end()) continue;
    ++found;
    bool compared = false;
    EXPECT_EQ(RoundTrip(sh, meanings, &compared), "branches") << sh.name;
  }
  EXPECT_EQ(found, names.size());
}

}  // namespace
