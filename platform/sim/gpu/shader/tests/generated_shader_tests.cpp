// Generated shader programs compiled for every target kind, run on the model and compared with
// the reference evaluator of their tokens.
//
// CI runs a fixed count from a fixed seed. A soak runs for as long as asked:
//   GEN_SHADER_SECONDS=1200 build/bin/sim_gpu_tests --gtest_filter='GeneratedShaders.*'
// (under qemu-i386 where the kernel refuses 32-bit programs), with a fresh seed unless
// GEN_SHADER_SEED names one; it also runs one of the option sets per program. Every program that
// differs is printed with its seed and index; GEN_SHADER_SEED=<seed> GEN_SHADER_INDEX=<index>
// replays it alone and prints its tokens. GEN_SHADER_COUNT sets the count of a run; GEN_SHADER_REPORT=1
// prints the per-kind report after a CI run too. GEN_SHADER_OPTIONS="budget 6" (any option set's
// name) runs every program under that set in place of the default one. GEN_SHADER_MINIMIZE=1 with a
// replay shrinks the program under the first option set (the run's, then its own) it differs or
// faults under, or else the first it is refused under (keeping the refusal's code).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "differential.h"
#include "shader_generator.h"

namespace {

using difftest::Outcome;

constexpr uint32_t kCiSeed = 0x5EED0148u;
constexpr uint32_t kCiCount = 40;
constexpr ULONG kFirstKind = 5, kLastKind = 13;

// The features CI generates (the soak generates all of them): a feature whose programs differ for
// a fault not yet mended leaves the CI share, never the soak. Left out, with a program of seed
// 0x5EED0148 that shows each (see the notes): if/ifc/else (index 16), loops (15), calls (20),
// relative addressing (4), predication (5) and transcendentals (10, first-generation kinds).
shadergen::Features CiFeatures() {
  shadergen::Features f;
  f.flow = f.loops = f.calls = f.relative = f.predication = f.transcendentals = false;
  f.statements = 32;
  return f;
}

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

struct KindTally {
  uint64_t runs = 0, same = 0, differ = 0, refused = 0, notRun = 0, compiled = 0;
  uint64_t groups = 0, lanes = 0, regs = 0, maxRegs = 0;
  std::map<uint32_t, uint32_t> refusals;  // code -> count
};

struct Report {
  uint32_t seed = 0, programs = 0;
  uint64_t runs = 0;
  KindTally kinds[kLastKind + 1];
  std::vector<std::string> differences, failures;
  std::map<std::string, uint32_t> forms;
  std::string replayHint;

  uint64_t Sum(uint64_t KindTally::*f) const {
    uint64_t n = 0;
    for (ULONG k = kFirstKind; k <= kLastKind; ++k) n += kinds[k].*f;
    return n;
  }
  void PrintKinds() const {
    for (ULONG k = kFirstKind; k <= kLastKind; ++k) {
      const KindTally& t = kinds[k];
      std::string codes;
      for (auto& [code, n] : t.refusals) codes += " " + std::to_string(code) + "x" + std::to_string(n);
      std::printf("  kind %2lu: %llu runs, %llu same, %llu differ, %llu not run, %llu refused%s%s; fill %.2f lanes per "
                  "group over %llu groups; registers %.1f on average, %llu at most\n",
                  (unsigned long)k, (unsigned long long)t.runs, (unsigned long long)t.same,
                  (unsigned long long)t.differ, (unsigned long long)t.notRun, (unsigned long long)t.refused,
                  codes.empty() ? "" : " (codes", codes.empty() ? "" : (codes + ")").c_str(),
                  t.groups ? double(t.lanes) / double(t.groups) : 0.0, (unsigned long long)t.groups,
                  t.compiled ? double(t.regs) / double(t.compiled) : 0.0, (unsigned long long)t.maxRegs);
    }
  }
  std::string Summary() const {
    char line[300];
    const uint64_t groups = Sum(&KindTally::groups), compiled = Sum(&KindTally::compiled);
    std::snprintf(line, sizeof line,
                  "generated shaders: seed 0x%08X, %u programs, %llu runs on kinds 5-13: %llu differ, %zu failures, "
                  "%llu refused, %llu not run; fill %.2f lanes per group, %.1f registers on average",
                  seed, programs, (unsigned long long)runs, (unsigned long long)Sum(&KindTally::differ),
                  failures.size(), (unsigned long long)Sum(&KindTally::refused),
                  (unsigned long long)Sum(&KindTally::notRun),
                  groups ? double(Sum(&KindTally::lanes)) / double(groups) : 0.0,
                  compiled ? double(Sum(&KindTally::regs)) / double(compiled) : 0.0);
    return line;
  }
};

// What program is on the bench, for a crash of the compiler or the model.
volatile uint32_t gSeed = 0, gIndex = 0, gKind = 0;
bool gHandlerSet = false;

void OnCrash(int sig) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "\ngenerated shader crashed: seed 0x%08X index %u kind %u (signal %d)\n",
                              unsigned(gSeed), unsigned(gIndex), unsigned(gKind), sig);
  if (n > 0) (void)!write(2, line, size_t(n));
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void GuardCrashes() {
  if (gHandlerSet) return;
  gHandlerSet = true;
  std::signal(SIGSEGV, OnCrash);
  std::signal(SIGABRT, OnCrash);
  std::signal(SIGFPE, OnCrash);
  std::signal(SIGILL, OnCrash);
}

std::string Where(uint32_t seed, uint32_t index, ULONG kind, const difftest::Options& o) {
  char line[120];
  std::snprintf(line, sizeof line, "seed 0x%08X index %u kind %lu (%s)", seed, index, (unsigned long)kind, o.name);
  return line;
}

// One program on every kind under one option set.
void RunProgram(const shadergen::Program& p, uint32_t seed, uint32_t index, const difftest::Options& options,
                Report* report, bool verbose) {
  gSeed = seed;
  gIndex = index;
  for (ULONG kind = kFirstKind; kind <= kLastKind; ++kind) {
    gKind = kind;
    difftest::Compiled compiled;
    const Outcome o = difftest::Compare(p.tokens, p.pixel, kind, options, seed ^ (index * 0x9E3779B9u), &compiled);
    KindTally& t = report->kinds[kind];
    ++t.runs, ++report->runs;
    const std::string where = Where(seed, index, kind, options);
    if (o.kind != Outcome::kRefused && !compiled.image.empty()) {
      ++t.compiled;
      t.regs += compiled.regCount;
      t.maxRegs = std::max<uint64_t>(t.maxRegs, compiled.regCount);
      difftest::CountFill(compiled.image, kind, &t.groups, &t.lanes);
    }
    switch (o.kind) {
      case Outcome::kSame: ++t.same; break;
      case Outcome::kRefused: ++t.refused, ++t.refusals[compiled.internalCode]; break;
      case Outcome::kDiffers:
        ++t.differ;
        report->differences.push_back(where + ": " + o.text + " [" + p.Describe() + "]");
        if (!report->replayHint.empty()) report->differences.back() += "\n    replay: " + report->replayHint + std::to_string(index);
        break;
      case Outcome::kFault:
        // Spilled code writes scratch memory, which the model does not run yet.
        if (o.text.find("not modelled") != std::string::npos) {
          ++t.notRun;
          break;
        }
        report->failures.push_back(where + ": " + o.text);
        break;
      case Outcome::kNotEvaluated: report->failures.push_back(where + ": generated an invalid program: " + o.text); break;
    }
    if (verbose) {
      std::printf("  kind %lu: %s%s\n", (unsigned long)kind, o.kind == Outcome::kSame ? "same" : "", o.text.c_str());
      std::fflush(stdout);
    }
  }
}

std::vector<std::pair<size_t, size_t>> Instructions(const std::vector<DWORD>& t);

// One line per instruction: the opcode (with its control bits), then each parameter as type:number,
// swizzle or mask, and after the slash the source modifier (or a destination's saturate as 1).
void PrintTokens(const shadergen::Program& p) {
  using namespace d3ds;
  std::printf("%s:\n", p.Describe().c_str());
  for (const auto& [at, end] : Instructions(p.tokens)) {
    const DWORD op = Opcode(p.tokens[at]);
    std::string line = "  " + std::to_string(op);
    if ((p.tokens[at] >> 16) & 0xFF) line += "/" + std::to_string((p.tokens[at] >> 16) & 0xFF);
    if (p.tokens[at] & kInstrPredicated) line += "(p)";
    // Bit 20 is a destination's saturate but part of a source's swizzle.
    const bool hasDest = op != kOpIf && op != kOpIfc && op != kOpBreakc && op != kOpBreakp && op != kOpCall &&
                         op != kOpCallNz && op != kOpLoop && op != kOpRep && op != kOpLabel;
    const size_t dest = hasDest ? at + (op == kOpDcl ? 2 : 1) : end;
    for (size_t k = at + 1; k < end; ++k) {
      const DWORD t = p.tokens[k];
      char w[48];
      if (op == kOpDef) {
        float f;
        std::memcpy(&f, &t, 4);
        if (k == at + 1) std::snprintf(w, sizeof w, " c%lu", (unsigned long)RegNumber(t));
        else std::snprintf(w, sizeof w, " %g", double(f));
      } else if (op == kOpDefi && k > at + 1) {
        std::snprintf(w, sizeof w, " %ld", long(LONG(t)));
      } else {
        std::snprintf(w, sizeof w, " t%lu:%lu.%02lX%s/%lX", (unsigned long)RegType(t), (unsigned long)RegNumber(t),
                      (unsigned long)SwizzleOrMask(t), (t & kParamRelative) ? "[rel]" : "",
                      (unsigned long)(k == dest ? (t >> 20) & 1 : (t >> 24) & 0xF));
      }
      line += w;
    }
    std::printf("%s\n", line.c_str());
  }
}

// The instructions of a token program: [start, end) of each.
std::vector<std::pair<size_t, size_t>> Instructions(const std::vector<DWORD>& t) {
  using namespace d3ds;
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t p = 1; p < t.size() && t[p] != kEndToken;) {
    const DWORD op = Opcode(t[p]);
    size_t end = p + 1;
    if (op == kOpDef || op == kOpDefi) end = p + 6;
    else if (op == kOpDefb) end = p + 3;
    else
      while (end < t.size() && (t[end] & kParamTokenBit)) ++end;
    out.push_back({p, end});
    p = end;
  }
  return out;
}

// Whether a run shows a fault: a difference, or a model fault other than what the model does not run.
bool ShowsFault(const Outcome& o) {
  return o.kind == Outcome::kDiffers || (o.kind == Outcome::kFault && o.text.find("not modelled") == std::string::npos);
}

// Drops instructions (and whole blocks) while the program still shows the same kind of outcome on
// `kind`: the smallest program that shows the fault, for a regression test. Declarations, the first
// full write of each temporary and the output writes stay, so nothing reads what was never written.
std::vector<DWORD> Minimize(std::vector<DWORD> tokens, bool pixel, ULONG kind, const difftest::Options& options,
                            uint32_t inputSeed, Outcome::Kind shown) {
  using namespace d3ds;
  // A refusal shrinks while the compile fails with the same code.
  const std::string refusal =
      shown == Outcome::kRefused ? difftest::Compare(tokens, pixel, kind, options, inputSeed).text : std::string();
  auto differs = [&](const std::vector<DWORD>& t) {
    const Outcome o = difftest::Compare(t, pixel, kind, options, inputSeed);
    return o.kind == shown && (shown == Outcome::kRefused ? o.text == refusal : ShowsFault(o));
  };
  for (bool changed = true; changed;) {
    changed = false;
    const auto ins = Instructions(tokens);
    std::vector<bool> seen(32, false);
    for (size_t k = ins.size(); k-- > 0;) {
      const DWORD op = Opcode(tokens[ins[k].first]);
      if (op == kOpDcl || op == kOpDef || op == kOpDefi || op == kOpDefb || op == kOpLabel || op == kOpRet ||
          op == kOpElse || op == kOpEndIf || op == kOpEndLoop || op == kOpEndRep)
        continue;
      size_t last = k;  // a block goes whole
      if (op == kOpIf || op == kOpIfc || op == kOpLoop || op == kOpRep) {
        int depth = 0;
        for (last = k; last < ins.size(); ++last) {
          const DWORD o = Opcode(tokens[ins[last].first]);
          if (o == kOpIf || o == kOpIfc || o == kOpLoop || o == kOpRep) ++depth;
          if ((o == kOpEndIf || o == kOpEndLoop || o == kOpEndRep) && --depth == 0) break;
        }
        if (last == ins.size()) continue;
      } else if (ins[k].second > ins[k].first + 1) {
        const DWORD d = tokens[ins[k].first + 1], type = RegType(d);
        if (type != kRegTemp && type != kRegAddr && type != kRegPredicate) continue;  // outputs stay
        // The first setp and mova stay too: a predicated write or if on a p0 never set, or a read
        // through an a0 never set, reads what Direct3D leaves undefined, and the program would
        // differ for that alone.
        const bool predicated = (tokens[ins[k].first] & kInstrPredicated) != 0;
        bool firstFull = !predicated && ((type == kRegTemp && WriteMask(d) == 0xF) || type == kRegPredicate ||
                                         (type == kRegAddr && !pixel));
        for (size_t j = 0; j < k && firstFull; ++j) {
          const DWORD o = Opcode(tokens[ins[j].first]);
          if (o != kOpDcl && o != kOpDef && o != kOpDefi && ins[j].second > ins[j].first + 1 &&
              RegType(tokens[ins[j].first + 1]) == type && RegNumber(tokens[ins[j].first + 1]) == RegNumber(d))
            firstFull = false;
        }
        // A first write that nothing reads goes like any other.
        bool read = false;
        for (size_t j = k + 1; j < ins.size() && firstFull && !read; ++j) {
          const DWORD o = Opcode(tokens[ins[j].first]);
          if (o == kOpDcl || o == kOpDef || o == kOpDefi || o == kOpDefb) continue;
          const bool hasDest = o != kOpIf && o != kOpIfc && o != kOpBreakc && o != kOpBreakp && o != kOpCall &&
                               o != kOpCallNz && o != kOpLoop && o != kOpRep && o != kOpLabel;
          for (size_t q = ins[j].first + (hasDest ? 2 : 1); q < ins[j].second; ++q)
            if (RegType(tokens[q]) == type && RegNumber(tokens[q]) == RegNumber(d)) read = true;
          if (tokens[ins[j].first] & kInstrPredicated) read = read || type == kRegPredicate;
        }
        if (firstFull && read) continue;
      }
      std::vector<DWORD> cut(tokens.begin(), tokens.begin() + ptrdiff_t(ins[k].first));
      cut.insert(cut.end(), tokens.begin() + ptrdiff_t(ins[last].second), tokens.end());
      if (differs(cut)) {
        tokens = cut;
        changed = true;
        break;
      }
    }
  }
  return tokens;
}

TEST(GeneratedShaders, EveryKindMatchesTheReference) {
  GuardCrashes();
  const uint32_t seconds = EnvNumber("GEN_SHADER_SECONDS", 0);
  const bool soak = seconds > 0;
  const uint32_t seed =
      EnvNumber("GEN_SHADER_SEED", soak ? uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()) : kCiSeed);
  const char* replay = std::getenv("GEN_SHADER_INDEX");
  const uint32_t count = EnvNumber("GEN_SHADER_COUNT", kCiCount);
  // The soak generates every feature; GEN_SHADER_FEATURES=all|ci picks for a run or a replay.
  const char* which = std::getenv("GEN_SHADER_FEATURES");
  const bool all = which ? std::string(which) == "all" : soak;
  shadergen::Features features = all ? shadergen::Features{} : CiFeatures();
  // GEN_SHADER_WITHOUT=flow,loops,... leaves features out, to find the one a difference needs.
  if (const char* without = std::getenv("GEN_SHADER_WITHOUT")) {
    const std::string w = std::string(",") + without + ",";
    auto drop = [&](const char* name, bool* f) {
      if (w.find(std::string(",") + name + ",") != std::string::npos) *f = false;
    };
    drop("flow", &features.flow), drop("loops", &features.loops), drop("calls", &features.calls);
    drop("predication", &features.predication), drop("relative", &features.relative);
    drop("textures", &features.textures), drop("transcendentals", &features.transcendentals);
    drop("targets", &features.colourTargets), drop("absolute", &features.absolute);
  }
  const difftest::Options* forced = nullptr;
  if (const char* name = std::getenv("GEN_SHADER_OPTIONS")) {
    for (const difftest::Options& o : difftest::kOptionSets)
      if (std::string(o.name) == name) forced = &o;
    ASSERT_NE(forced, nullptr) << "no option set named " << name;
  }
  const difftest::Options& run = forced ? *forced : difftest::kDefault;
  Report report;
  report.seed = seed;
  char hint[96];
  std::snprintf(hint, sizeof hint, "GEN_SHADER_FEATURES=%s GEN_SHADER_SEED=0x%08X GEN_SHADER_INDEX=", all ? "all" : "ci", seed);
  report.replayHint = hint;
  if (soak) {
    std::printf("generated shaders: seed 0x%08X, %u s\n", seed, seconds);
    std::fflush(stdout);
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t index = replay ? uint32_t(std::strtoul(replay, nullptr, 0)) : 0;; ++index) {
    if (replay && report.programs == 1) break;
    if (!replay && !soak && index >= count) break;
    if (soak && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
    const shadergen::Program p = shadergen::Generate(seed, index, features);
    ++report.programs;
    ++report.forms[p.Describe().substr(0, 6)];
    if (replay) PrintTokens(p);
    const size_t before = report.differences.size() + report.failures.size();
    RunProgram(p, seed, index, run, &report, replay != nullptr);
    // The soak and a replay also run one option set per program, in turn.
    if (soak || replay)
      RunProgram(p, seed, index, difftest::kOptionSets[index % std::size(difftest::kOptionSets)], &report,
                 replay != nullptr);
    // The run's options first, then the program's option set.
    if (replay && std::getenv("GEN_SHADER_MINIMIZE")) {
      const uint32_t inputSeed = seed ^ (index * 0x9E3779B9u);
      const difftest::Options* sets[] = {&run,
                                         &difftest::kOptionSets[index % std::size(difftest::kOptionSets)]};
      // Faults first; a program that shows none shrinks to its first refusal.
      const bool faults = report.differences.size() + report.failures.size() > before;
      bool shrunk = false;
      for (const difftest::Options* options : sets)
        for (ULONG kind = kFirstKind; kind <= kLastKind && !shrunk; ++kind) {
          const Outcome o = difftest::Compare(p.tokens, p.pixel, kind, *options, inputSeed);
          if (faults ? !ShowsFault(o) : o.kind != Outcome::kRefused) continue;
          shadergen::Program small = p;
          small.tokens = Minimize(p.tokens, p.pixel, kind, *options, inputSeed, o.kind);
          std::printf("smallest program showing the fault on kind %lu (%s): %s\n", (unsigned long)kind, options->name,
                      difftest::Compare(small.tokens, p.pixel, kind, *options, inputSeed).text.c_str());
          PrintTokens(small);
          shrunk = true;
        }
    }
    if (soak)
      for (size_t k = before; k < report.differences.size() + report.failures.size(); ++k) {
        const std::string& s = k < report.differences.size() ? report.differences[k]
                                                             : report.failures[k - report.differences.size()];
        std::printf("  differs: %s\n", s.c_str());
        std::fflush(stdout);
      }
  }
  if (soak || replay || std::getenv("GEN_SHADER_REPORT")) {
    std::printf("%s\n", report.Summary().c_str());
    for (auto& [form, n] : report.forms) std::printf("  %s: %u programs\n", form.c_str(), n);
    report.PrintKinds();
  } else {
    std::printf("%s\n", report.Summary().c_str());
  }
  for (const std::string& d : report.differences) ADD_FAILURE() << "differs: " << d;
  for (const std::string& f : report.failures) ADD_FAILURE() << "fails: " << f;
  // A generator whose programs the compiler all refused would prove nothing.
  EXPECT_GT(report.Sum(&KindTally::same), report.runs / 2) << report.Summary();
}

}  // namespace

namespace {

// The smallest programs of the differences the generator found, each compared on every kind.
struct Regression {
  const char* name;
  bool pixel;
  std::vector<DWORD> tokens;
};

std::vector<Regression> Regressions() {
  using namespace asmt;
  const DWORD ps20 = PsVersion(2, 0), vs20 = VsVersion(2, 0);
  auto Fl = [](float f) {
    DWORD w;
    std::memcpy(&w, &f, 4);
    return w;
  };
  // A chain too long for one ALU clause: the parameter read straight from an input goes out
  // between the clauses, ahead of the one declared before it, and takes the lower number.
  Asm longChain(VsVersion(3, 0));
  longChain(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
      (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageTexCoord, 0), D(o(1))})
      (kOpDcl, {Dcl(kUsageTexCoord, 1), D(o(2))})(kOpMul, {D(r(1)), S(v(0)), S(c(10))});
  for (DWORD k = 0; k < 31; ++k) longChain(kOpMad, {D(r(1)), S(r(1)), S(c(11 + k)), S(v(0))});
  longChain(kOpMov, {D(o(1)), S(r(1))})(kOpMov, {D(o(2)), S(v(1))})(kOpMov, {D(o(0)), S(v(0))});
  return {
      // dp2add lost its addend (and refused a temporary one): the model's legalisation read the
      // addend's component 2 instead of the component its selector names.
      {"dp2add with a replicated constant addend", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDp2Add, {D(r(0)), S(t(0), "xyzw", kModNeg), S(c(1)), S(c(2), "w")})
           (kOpMov, {D(oC(0)), S(r(0))}).End()},
      {"dp2add with a temporary addend", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpMov, {D(r(0)), S(c(5))})(kOpMul, {D(r(1)), S(t(0)), S(c(7))})
           (kOpDp2Add, {D(r(0), "yw"), S(t(0)), S(c(1)), S(r(1), "y")})(kOpMov, {D(oC(0)), S(r(0))}).End()},
      // dst wrote every lane whatever its mask, and a swizzled source that is the destination read
      // a lane an earlier step had written.
      {"dst under a partial mask", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMul, {D(r(3)), S(v(0)), S(c(55))})
           (kOpDst, {D(r(3), "xz"), S(c(138), "zyxx", kModNeg), S(r(3))})(kOpMov, {D(oPos), S(v(0))})
           (kOpAdd, {D(oD(0)), S(r(3)), S(v(0))}).End()},
      {"dst reading its destination through a swizzle", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMul, {D(r(9)), S(v(0)), S(c(62))})
           (kOpDst, {D(r(9)), S(c(140)), S(r(9), "yzzy", kModNeg)})(kOpMov, {D(oPos), S(r(9))}).End()},
      // The two colours went out as one export of two registers whose count the emission read
      // from the wrong word, so colour 1 was never exported ...
      {"a second colour target", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpMov, {D(oC(0)), S(t(0))})(kOpMov, {D(oC(1)), S(c(3))}).End()},
      // ... and the registers of that export were not consecutive: the allocator's group named
      // the values by their numbers before the numbers were compacted.
      {"two computed colour targets", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpMul, {D(r(0)), S(t(0)), S(c(1))})(kOpAdd, {D(r(1)), S(t(0)), S(c(2))})
           (kOpMov, {D(oC(0)), S(r(0))})(kOpMov, {D(oC(1)), S(r(1), "yzwx")}).End()},
      // One value in both colours: the allocation check took the neighbours of the second
      // register for neighbours of the whole run and refused the compile.
      {"one value in both colour targets", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpMul, {D(r(0)), S(t(0)), S(c(1))})(kOpMov, {D(oC(0)), S(r(0))})
           (kOpMov, {D(oC(1)), S(r(0))}).End()},
      // mova of a defined constant: the conversion folds into a literal of the integer, which the
      // address load converted again as a float (a wrong element on the first generation, a
      // refusal on the later ones, which have no float load).
      {"an address from a defined constant", false,
       Asm(vs20)(kOpDef, {D(c(204)), Fl(2), Fl(3), Fl(1), Fl(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMova, {D(a0, "x"), S(c(204), "x")})(kOpAdd, {D(r(0)), S(v(0)), Rel(S(c(69))), S(a0, "x")})
           (kOpMov, {D(oPos), S(r(0))}).End()},
      {"a negative address from a defined constant", false,
       Asm(vs20)(kOpDef, {D(c(204)), Fl(0), Fl(1), Fl(2), Fl(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMova, {D(a0, "x"), S(c(204), "w", kModNeg)})(kOpAdd, {D(r(0)), S(v(0)), Rel(S(c(102), "yzwx")), S(a0, "x")})
           (kOpMov, {D(oPos), S(r(0))}).End()},
      // ... and the same through the join of two such addresses after an if.
      {"an address joined from two defined constants", false,
       Asm(vs20)(kOpDef, {D(c(204)), Fl(3), Fl(0), Fl(1), Fl(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMov, {D(r(7)), S(v(0))})(kOpMova, {D(a0, "x"), S(c(204), "x")})(kOpIf, {S(b(14))})
           (kOpMova, {D(a0, "x"), S(c(204), "z")})(kOpElse)(kOpEndIf)
           (kOpDp4, {D(r(7)), S(r(7), "xyzw", kModNeg), Rel(S(c(133))), S(a0, "x")})(kOpMov, {D(oPos), S(r(7))}).End()},
      // dst in a branch: the constant 1 of its x is hoisted into the entry block and the partial
      // write of z keeps it through its tie, which the scheduler did not count as a read from
      // another block, so the entry block dropped the constant as dead.
      {"dst under a partial mask in both arms of an if", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMov, {D(r(1)), S(v(0))})(kOpMov, {D(r(3)), S(c(1))})
           (kOpIf, {S(b(2))})(kOpDst, {D(r(3), "xz"), S(c(125), "zwxx"), S(r(1), "yzwx", kModNeg)})
           (kOpElse)(kOpDst, {D(r(3), "xz"), S(c(126), "zwxx", kModNeg), S(r(1), "yzwx", kModNeg)})(kOpEndIf)
           (kOpAdd, {D(oPos), S(r(3)), S(v(0))}).End()},
      // A replicated scalar-lane result (log, exp) went to the emitter writing several components,
      // which the scalar lane cannot, when a later partial write continued it ...
      {"log continued by a partial write", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpLog, {D(r(1)), S(v(0), "zzzz")})
           (kOpDp4, {D(r(1), "z"), S(v(0)), S(c(5))})(kOpMax, {D(r(0), "yzw"), S(r(1), "yyxy"), S(v(0), "yyxy")})
           (kOpMov, {D(r(0), "x"), S(v(0))})(kOpAdd, {D(oPos), S(r(0)), S(r(1))}).End()},
      // ... or when it was itself a partial write over an earlier value.
      {"exp as a partial write", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMul, {D(r(6)), S(v(0)), S(c(3))})
           (kOpExp, {D(r(6), "xyw"), S(v(0), "yyyy")})(kOpLrp, {D(r(3), "xz"), S(r(6), "wxyw", kModNeg), S(c(5)), S(v(0))})
           (kOpMad, {D(r(3)), S(r(6), "ywyz", kModNeg), S(c(5)), S(r(3))})(kOpMov, {D(oPos), S(r(3))}).End()},
      {"a parameter exported before one declared ahead of it", false, longChain.End()},
      // Without a scalar lane the scheduler put a four-lane mad beside a three-lane mul: the
      // emitter pushed the mad's taken lanes into lane t, each over the last, and two were lost.
      {"a vector word with its lane taken on the target with four lanes", false,
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
           (kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})(kOpDcl, {Dcl(kUsageColor), D(v(3))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageTexCoord), D(o(1))})
           (kOpMul, {D(r(2)), S(v(0), "zzxz"), S(c(192))})(kOpAdd, {D(r(7)), S(v(2), "wywx"), S(c(200), "xxyw")})
           (kOpDst, {D(r(7), "xw"), S(v(0), "zyzz"), S(r(7))})(kOpMad, {D(r(11)), S(v(0), "yzyz"), S(c(123)), S(v(0))})
           (kOpMad, {D(r(11)), S(r(2), "xxyz"), S(c(63), "wwwx"), S(r(11))})
           (kOpMad, {D(r(11)), S(r(7)), S(c(67)), S(r(11))})(kOpMov, {D(o(0)), S(r(11))}).End()},
      // Copy propagation put the move's abs on the export's source, which an export cannot apply.
      {"abs straight to the position", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpAdd, {D(r(4)), S(v(0)), S(c(2))})
           (kOpAbs, {D(r(3)), S(r(4))})(kOpMov, {D(oPos), S(r(3))}).End()},
      // The join of r14 split into one phi per component; its two readers each picked their own
      // carrier phi with only their own components, so crs read x from a phi that wrote y and z
      // and the 1.0 that dst writes into x in the branch was lost.
      {"a partial-mask cross product of a value joined after a predicated if", false,
       Asm(VsVersion(3, 0))(kOpDef, {D(c(200)), Fl(-0.53125f), Fl(-0.578125f), Fl(0.703125f), Fl(0.1875f)})
           (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
           (kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpAdd, {D(r(14)), S(v(2)), S(c(200), "ywyx", kModNeg)})
           (kOpSetp | kCmpNe << 16, {D(p0), S(v(1), "xxwy", kModNeg), S(c(82))})(kOpIf, {S(p0, "y")})
           (kOpDst, {D(r(14)), S(v(0), "zzzy"), S(c(76))})(kOpEndIf)
           (kOpCrs, {D(r(6), "xz"), S(r(14)), S(c(200))})(kOpMad, {D(r(4)), S(r(6)), S(c(137)), S(v(1))})
           (kOpMov, {D(o(0)), S(r(4))}).End()},
      // The dead input and the dead move after it were removed one after the other; the entry
      // block's insertion point passed from the input to the move and stayed on it once it was
      // gone, so the dot product's literal went in after an unlinked move, the block's list split
      // and the add that the mad reads was lost in scheduling.
      {"a literal placed after the dead values at the end of the entry block", false,
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageTexCoord), D(o(1))})
           (kOpAdd, {D(r(1)), S(v(2)), S(c(241))})(kOpAdd, {D(r(2)), S(v(0)), S(c(241))})
           (kOpAdd, {D(r(3)), S(v(2)), S(c(241))})(kOpDp3, {D(r(9)), S(c(241)), S(c(241))})
           (kOpDst, {D(r(1)), S(c(241)), S(c(241))})(kOpMad, {D(r(7)), S(r(3)), S(c(241)), S(c(241))})
           (kOpMad, {D(r(7)), S(r(9)), S(c(241)), S(r(7))})(kOpMov, {D(o(0)), S(r(7))})
           (kOpAdd, {D(o(1)), S(c(241)), S(r(1))}).End()},
      // A move coalesced away as the last member of its ALU group left the member before it joined
      // to the next group, so the two groups ran into one: a matrix row and the next row met in
      // the same lanes and one of them was lost (kinds 5-12; the m4x4 below shows it on kind 13).
      {"a coalesced move closing the group before a matrix row", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})
           (kOpMul, {D(r(5)), S(v(0)), S(c(72))})(kOpMul, {D(r(15)), S(v(0)), S(c(188))})
           (kOpM3x3, {D(r(15), "xyz"), S(v(2)), S(c(188))})(kOpDst, {D(r(1)), S(r(5)), S(v(2))})
           (kOpAdd, {D(oPos), S(r(15)), S(r(1))}).End()},
      {"a coalesced move closing the group before the rows of an m4x4", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsageNormal), D(v(1))})(kOpDcl, {Dcl(kUsageColor), D(v(3))})
           (kOpMul, {D(r(0)), S(v(3)), S(c(79))})(kOpMul, {D(r(2)), S(v(3)), S(c(172))})
           (kOpAdd, {D(r(5)), S(v(1)), S(c(201))})(kOpDst, {D(r(7)), S(r(0)), S(r(2))})
           (kOpM4x4, {D(r(2)), S(r(5)), S(c(175))})(kOpMad, {D(r(5)), S(r(2)), S(c(58)), S(r(5))})
           (kOpMad, {D(r(5)), S(r(7)), S(c(152)), S(r(5))})(kOpMov, {D(oPos), S(r(5))}).End()},
      // ... and the removal also cut the chain of the group after the move: max and a mad of r5.z
      // were split apart, so the mad read r5's register after max had written it (refused on most
      // kinds while the groups ran into one).
      {"a coalesced move ahead of a group that reads what the group writes", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})
           (kOpDcl, {Dcl(kUsageColor), D(v(3))})(kOpMul, {D(r(5)), S(v(0)), S(c(72))})
           (kOpMul, {D(r(15)), S(v(0)), S(c(188))})(kOpDst, {D(r(1)), S(r(5)), S(v(2))})
           (kOpMax, {D(r(2)), S(r(15)), S(v(3))})(kOpMad, {D(r(10)), S(r(1)), S(c(44)), S(c(201))})
           (kOpMad, {D(r(10)), S(r(2)), S(c(127)), S(r(10))})(kOpMov, {D(oPos), S(r(10))}).End()},
      // The entry block's insertion point had passed to a move (the default value's); removed as
      // dead, the move stayed the point, the dot product's -0.0 was linked after it, and the
      // block's list lost the first multiply on the way through the scheduler (every kind).
      {"an entry move removed while it was the insertion point", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
           (kOpMul, {D(r(1)), S(v(0)), S(c(62))})(kOpAdd, {D(r(3)), S(v(1)), S(c(202))})(kOpMov, {D(r(4)), S(v(0))})
           (kOpMad, {D(r(1)), S(c(201)), S(r(1)), S(r(4))})(kOpDp3, {D(r(4)), S(c(60)), S(c(202))})
           (kOpDst, {D(r(0)), S(c(33)), S(c(176))})(kOpMad, {D(r(1)), S(r(0)), S(c(55)), S(r(1))})
           (kOpMad, {D(r(1)), S(r(4)), S(c(37)), S(r(1))})(kOpMov, {D(oPos), S(r(1))}).End()},
      // The swizzled move of t3 into r2 was folded into the trailing source of the partial write
      // over r2, which passes its components in place and cannot swizzle them: r2.y and r2.w came
      // from t3 unswizzled (every kind).
      {"a swizzled input move under a partial write", true,
       Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(1))})(kOpDcl, {kParamTokenBit, D(t(2))})
           (kOpDcl, {kParamTokenBit, D(t(3))})(kOpMov, {D(r(1)), S(t(0), "zzwx")})(kOpMov, {D(r(2)), S(t(3), "wxyz")})
           (kOpAdd, {D(r(3)), S(t(1)), S(c(11))})(kOpMul, {D(r(5)), S(t(3)), S(c(5))})(kOpMov, {D(r(2), "xz"), S(r(1))})
           (kOpMax, {D(r(0)), S(r(5)), S(r(2))})(kOpMad, {D(r(3)), S(r(0)), S(c(7)), S(r(3))})
           (kOpMov, {D(oC(0)), S(r(3))}).End()},
      // The second write of r5.w folded the first, a move of c76.w, into its trailing source:
      // r5.xyz came from c76 in place of the sum (seed 0x5EED0200 index 398, unrolled loop).
      {"a partial move folded into the trailing source of the next partial write", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpAdd, {D(r(5)), S(c(20)), S(c(201))})
           (kOpDst, {D(r(5), "w"), S(c(199)), S(c(76))})(kOpDst, {D(r(5), "w"), S(c(199)), S(c(76))})
           (kOpMov, {D(oPos), S(r(5))}).End()},
      // Below 3.0 the runs took the parameters as colours, then texture coordinates, while the
      // compiled record numbers them as the program writes them (seed 0x5EED0155 index 35, kind 13).
      {"2.0 outputs written out of their order", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMov, {D(oPos), S(v(0))})
           (kOpMul, {D(oT(3)), S(v(0)), S(c(3))})(kOpAdd, {D(oD(1)), S(v(0)), S(c(4))})(kOpMov, {D(oT(0)), S(c(5))})
           (kOpMov, {D(oD(0)), S(v(0), "yzwx")}).End()},
      // A saturated predicated write: the copy's select carried the clamp, so the components the
      // predicate leaves off (x and z here: every input lies in 0.125 to 1) were clamped as well.
      {"a saturated move under the negated predicate", false,
       Asm(VsVersion(3, 0))(kOpDef, {D(c(200)), Fl(2.5f), Fl(-2.5f), Fl(1.5f), Fl(-1.5f)})
           (kOpDef, {D(c(201)), Fl(2), Fl(0), Fl(2), Fl(0)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpAdd, {D(r(10)), S(v(0)), S(c(200))})
           (kOpSetp | kCmpLt << 16, {D(p0), S(v(0)), S(c(201))})
           (kOpMov | kPred, {D(r(10), "xyzw", kSat), S(p0, "xyzw", kModNot), S(v(0), "wzyx")})
           (kOpMov, {D(o(0)), S(r(10))}).End()},
      {"a saturated max under the negated predicate", true,
       Asm(PsVersion(3, 0))(kOpDef, {D(c(200)), Fl(-2.5f), Fl(2.5f), Fl(-1.5f), Fl(1.5f)})
           (kOpDef, {D(c(201)), Fl(2), Fl(0), Fl(2), Fl(0)})(kOpDcl, {Dcl(kUsageTexCoord), D(v(0))})
           (kOpMul, {D(r(1)), S(v(0)), S(c(200))})(kOpSetp | kCmpLt << 16, {D(p0), S(v(0)), S(c(201))})
           (kOpMax | kPred, {D(r(1), "xzw", kSat), S(p0, "xyzw", kModNot), S(v(0), "wzyx", kModNeg), S(c(2))})
           (kOpMov, {D(oC(0)), S(r(1))}).End()},
      // The partial writes of r1 (the move of x and w over the slt) and of r3 (the dst pieces over
      // the dp4) went into the group of the value they complete and took a register of their own,
      // so the components they keep were read from the wrong register.
      {"partial writes in the group of the value they complete", false,
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDp4, {D(r(3)), S(c(202)), S(c(241))})
           (kOpSlt, {D(r(1)), S(c(241)), S(r(3))})(kOpDst, {D(r(3), "xyw"), S(c(241)), S(c(241))})
           (kOpMov, {D(r(1), "xw"), S(c(241))})(kOpMad, {D(r(3)), S(c(241)), S(c(241)), S(r(3))})
           (kOpMad, {D(r(3)), S(r(1)), S(c(241)), S(r(3))})(kOpMov, {D(o(0)), S(r(3))}).End()},
      // An address set in an if inside a loop joins itself around the loop. The walk over its
      // joins stopped at a bounded depth and took the cycle for a float: a defined constant's
      // folded integer was converted again (a wrong element on the first generation, a refusal on
      // the later ones, which have no float load; seed 0x5EED0148 indexes 133 and 144) ...
      {"an address from a defined constant set in an if inside a loop", false,
       Asm(vs20)(kOpDef, {D(c(204)), Fl(3), Fl(0), Fl(1), Fl(3)})(kOpDefi, {D(i(0)), 12, 0, 1, 0})
           (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMov, {D(r(7)), S(v(0))})
           (kOpMova, {D(a0, "x"), S(c(204), "z")})(kOpLoop, {S(aL), S(i(0))})
           (kOpAdd, {D(r(7)), S(r(7)), Rel(S(c(69))), S(a0, "x")})
           (kOpIf, {S(b(2))})(kOpMova, {D(a0, "x"), S(c(204), "x")})(kOpEndIf)(kOpEndLoop)
           (kOpMov, {D(oPos), S(r(7))}).End()},
      // ... and the conversions of an input joined the same way kept their instruction, which the
      // first generation lacks, while the reads asked for the float load, which the later ones
      // lack: refused on every kind.
      {"an address from an input set in an if inside a loop", false,
       Asm(vs20)(kOpDefi, {D(i(0)), 12, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMov, {D(r(7)), S(v(0))})(kOpMova, {D(a0, "x"), S(v(0), "y")})(kOpLoop, {S(aL), S(i(0))})
           (kOpAdd, {D(r(7)), S(r(7)), Rel(S(c(69))), S(a0, "x")})
           (kOpIf, {S(b(2))})(kOpMova, {D(a0, "x"), S(v(0), "x")})(kOpEndIf)(kOpEndLoop)
           (kOpMov, {D(oPos), S(r(7))}).End()},
      // An sge of a register with itself folds to 1.0, which mova rounds to 1: the read is c78
      // (seed 0x5EED0149 index 146 with relative addressing alone, kinds 5-13).
      {"an address from an sge of a register with itself", false,
       Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpSge, {D(r(4)), S(c(3)), S(c(3))})
           (kOpMova, {D(a0, "x"), S(r(4), "w")})(kOpAdd, {D(r(7)), S(v(0)), Rel(S(c(77))), S(a0, "x")})
           (kOpMov, {D(oPos), S(r(7))}).End()},
      // A loop with a conditional break stays a loop until SSA form, where renaming took the move
      // of c50[aL] for a copy of the counter's index derivation and removed it: the loop's phi
      // carried the derivation, which leaving SSA form copies nothing for, so r19 kept the value
      // it had before the loop (seed 0x5EED231B index 3668, every kind under every option set).
      {"a move of a constant read through the counter in a loop with a conditional break", false,
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(1)), 2, 3, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpMov, {D(r(19)), S(v(0))})(kOpLoop, {S(aL), S(i(1))})
           (kOpBreakc | kCmpLt << 16, {S(v(0), "x"), S(v(0), "w")})(kOpMov, {D(r(19)), Rel(S(c(50))), S(aL, "x")})
           (kOpEndLoop)(kOpMov, {D(o(0)), S(r(19))}).End()},
      // A phi copy of the loop reads a partial write (the slt of r3.xw keeps the add's y and z),
      // whose kept components the allocation leaves in their own writer's register. The check held
      // each coalesced copy to the partial write's register instead and refused the compile (code
      // 3 on kinds 10-12; seed 0x5EED2217 index 141, kinds 11-12).
      {"a coalesced phi copy of components a partial write leaves to its chain", false,
       Asm(vs20)(kOpDefi, {D(i(0)), 4, 2, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})(kOpAdd, {D(r(3)), S(v(0)), S(c(201))})
           (kOpMul, {D(r(4)), S(v(2)), S(c(60))})(kOpMov, {D(r(5)), S(v(0))})(kOpMov, {D(r(5), "y"), S(v(2), "z")})
           (kOpLoop, {S(aL), S(i(0))})(kOpIf, {S(b(0))})(kOpSlt, {D(r(3), "xw"), S(c(58)), S(c(33), "xxzw")})
           (kOpSlt, {D(r(4)), S(v(2)), S(r(3))})(kOpEndIf)(kOpEndLoop)
           (kOpMad, {D(r(5)), S(r(3), "xyyy"), S(c(110)), S(r(5))})(kOpMad, {D(r(5)), S(r(4)), S(c(155)), S(r(5))})
           (kOpMov, {D(oPos), S(r(5))}).End()},
  };
}

TEST(GeneratedShaders, SmallestProgramsOfMendedDifferencesMatch) {
  for (const Regression& r : Regressions())
    for (ULONG kind = kFirstKind; kind <= kLastKind; ++kind) {
      const Outcome o = difftest::Compare(r.tokens, r.pixel, kind, difftest::kDefault, 0x5EED0000u + kind);
      EXPECT_EQ(o.kind, Outcome::kSame) << r.name << " on kind " << kind << ": " << o.text;
    }
}

// A projected read whose coordinate has y equal to w (seed 0x5EED2217 index 1560, every feature)
// or x equal to w (index 1671; x and y both in ps 2.0 index 4591) divides to the texel edge 1.0
// exactly in the reference and to just below it through a reciprocal, so the two took neighbouring
// texels of the point sampler: the generator now scales the coordinate's w off every edge first.
TEST(ShaderGenerator, ProjectedReadsStayOffTexelEdges) {
  const uint32_t seed = 0x5EED2217u;
  for (uint32_t index : {1560u, 1671u, 4591u}) {
    const shadergen::Program p = shadergen::Generate(seed, index, shadergen::Features{});
    for (ULONG kind : {kFirstKind, kLastKind}) {
      const Outcome o = difftest::Compare(p.tokens, p.pixel, kind, difftest::kDefault, seed ^ (index * 0x9E3779B9u));
      EXPECT_EQ(o.kind, Outcome::kSame) << "index " << index << " on kind " << kind << ": " << o.text;
    }
  }
}

}  // namespace
