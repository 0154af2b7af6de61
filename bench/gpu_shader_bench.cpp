// The shader core's cost against the software vertex engine on the corpus vertex shaders: lanes x
// instructions per second and vertices per second of the model running each shader compiled for
// kinds 8, 12 and 13 over 64 lanes, and of the engine's generated code for the same shader (SSE2
// level, its whole-program variant) over 64 vertices. The engine has no interpreter that runs
// vertices: its interpreted mode only keeps the raw tokens, so its generated code is what the model
// is set against. Both meet the same seeded inputs and constants (the differential runs' values), so
// both take the same paths. The model counts machine instructions (ALU words and fetches) per active
// lane; the engine's count is the token instructions each vertex executes, from the reference
// evaluator on the same inputs.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "differential.h"
#include "eng/eng.h"
#include "il/il_translate.h"
#include "ratio_reporter.h"
#include "sim/gpu/shader_core.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_compile.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_register.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

using namespace sim::gpu;

constexpr ULONG kLanes = 64;
constexpr uint32_t kSeed = 0x5EED0000u;
constexpr ULONG kKinds[] = {8, 12, 13};
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD kOutputSlots = 16;
using Routine = void(FASTCALL*)(BYTE*, DWORD, BYTE*);

bool ReadsTextures(const std::vector<DWORD>& tokens) {
  bool reads = false;
  difftest::ForEachInstruction(tokens, [&](size_t p, size_t) {
    const DWORD op = d3ds::Opcode(tokens[p]);
    reads |= op == d3ds::kOpTexLdl || op == d3ds::kOpTex;
  });
  return reads;
}

// The vertex shaders both sides run: the corpus's, but for those that read textures (the engine's
// sampler is not bound here).
const std::vector<corpus::Shader>& Shaders() {
  static const std::vector<corpus::Shader> shaders = [] {
    std::vector<corpus::Shader> out;
    for (const corpus::Shader& s : corpus::All())
      if (!s.pixel && !ReadsTextures(s.tokens)) out.push_back(s);
    return out;
  }();
  return shaders;
}

// The token instructions the reference evaluator executes for each of the 64 lanes' inputs.
ULONGLONG TokenSteps(const std::vector<DWORD>& tokens) {
  const difftest::SeededConstants seeded(kSeed);
  const int ints[16][4] = {};
  ULONGLONG steps = 0;
  for (ULONG l = 0; l < kLanes; ++l) {
    shadertest::RefShader ref;
    difftest::FillReferenceInputs(tokens, false, kSeed, l, &ref);
    ref.c = seeded.constants;
    ref.i = ints;
    ref.b = seeded.boolValues;
    shadertest::RunReference(tokens, &ref);
    if (!ref.ok) return 0;
    steps += ref.steps;
  }
  return steps;
}

// ---- The model ----

void ModelRun(benchmark::State& state, const corpus::Shader* sh, ULONG kind) {
  const difftest::Compiled c = difftest::Compile(sh->tokens, false, kind, difftest::kDefault);
  if (c.result != kScOk || c.image.empty()) {
    state.SkipWithError("the compiler refused the shader");
    return;
  }
  difftest::Inputs in(kSeed);
  in.Upload(sh->tokens, c);
  // Each lane's inputs where the compile placed them, as the differential runs place them for four.
  std::vector<ULONG> gprs(kLanes * difftest::kInputRegisters * 4, 0);
  const std::vector<difftest::InputPlace> places = difftest::VertexInputPlaces(c);
  for (ULONG l = 0; l < kLanes; ++l)
    for (ULONG r = 0; r < difftest::kInputRegisters; ++r) {
      uint32_t key = 0xFF000000u | r;
      for (const difftest::InputPlace& p : places)
        if (p.reg == r) key = p.key;
      float f[4];
      difftest::InputVector(kSeed, l, key, f);
      ULONG* words = &gprs[(l * difftest::kInputRegisters + r) * 4];
      std::memcpy(words, f, 16);
      if (r == 0) words[0] = l, words[1] = words[2] = words[3] = 0;
    }
  difftest::Texture texture;
  ShaderRun run = in.Run(c, kind, false, &texture);
  run.laneCount = kLanes;
  run.inputs = gprs.data();
  ShaderResult r;
  ULONGLONG items = 0;
  for (auto _ : state) {
    if (!RunShader(run, &r)) {
      state.SkipWithError(r.fault.text);
      return;
    }
    items += r.counts.laneInstructions;
  }
  state.SetItemsProcessed(int64_t(items));
  state.counters["vertices"] = benchmark::Counter(double(state.iterations()) * kLanes, benchmark::Counter::kIsRate);
  state.counters["instructions_per_lane"] = double(r.counts.laneInstructions) / kLanes;
}

// ---- The engine ----

void* Alloc(DWORD cj) {
  void* pv = mmap(nullptr, cj, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}
void Free(void* pv, DWORD cj) { munmap(pv, cj); }

// One shader registered with the engine at the SSE2 level, its inputs, constants and fetch routine
// laid out as the differential runs lay them out, for 64 vertices in 16 groups.
struct Engine {
  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext ctx{};
  SwvRegAlloc ra{};
  SwvCodegen rec{};
  SwvAnalysisState an{};
  std::unique_ptr<SwvCompileState> cs{new SwvCompileState{}};
  std::unique_ptr<SwvEngine> engine{new SwvEngine{}};
  SwvBuffer fetchIr{}, fetchCode{};
  SwvProgramRecord* record = nullptr;
  std::vector<DWORD> il;
  std::vector<float> in, aux, out[kOutputSlots];
  std::vector<DWORD> clip;
  const char* why = nullptr;

  explicit Engine(const std::vector<DWORD>& tokens) {
    cb.pfnAlloc = cb.pfnAlloc2 = Alloc;
    cb.pfnFree = cb.pfnFree2 = Free;
    if (dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, &ctx) ||
        dSwvInitCompileContext(nullptr, 0, &ctx, kLimits, &cb, &e, nullptr) || dSwvRegAllocInit(&ctx, &cb, &e, &ra) ||
        dSwvInitCodegenOps(&ra, &e, &rec) || dSwvAnalysisInit(0, &an, &cb) ||
        dSwvCompileStateInit(cs.get(), 0, &rec, &e, &ctx, &ra, &an) || dSwvBufInit(&fetchIr, &cb, 0) ||
        dSwvBufInit(&fetchCode, &cb, 0)) {
      why = "no engine";
      return;
    }
    ctx.ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;  // colours packed into bytes, as the driver runs the engine
    IlTokenBuffer b{};
    if (!bIlBufferInit(&b)) {
      why = "no IL buffer";
      return;
    }
    IlVsOptions options{};
    const IlShaderCode code{ULONG(tokens.size() * 4), tokens.data()};
    const DWORD translated = dIlTranslateVertexShader(&code, &options, &b);
    il.assign(b.pBegin, b.pBegin + (translated == 1 ? b.cUsed : 0));
    if (b.pBegin) EngFreeMem(b.pBegin);
    if (il.empty()) {
      why = "the translator refused the shader";
      return;
    }
    SwvProgramDesc d{};
    d.pEngine = engine.get();
    d.pTokens = il.data();
    d.cjTokens = DWORD(il.size() * 4);
    if (dSwvRegisterProgram(cs.get(), &d) != SWV_OK || !d.pRecord->apVariants[0] || !d.pRecord->apVariants[0]->pCode) {
      why = "the engine refused the shader";
      return;
    }
    record = d.pRecord;
    Lay(tokens);
  }
  ~Engine() {
    if (record) {
      SwvReleaseDesc r{engine.get(), record};
      vSwvReleaseProgram(&r, cs.get());
    }
    vSwvBufFree(&fetchIr);
    vSwvBufFree(&fetchCode);
    dSwvCompileStateFree(cs.get());
    vSwvAnalysisDestroy(&an);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(&ctx);
  }

  // Each declared input holds the seeded vector of its usage for each vertex; the constant file
  // the seeded constants with the shader's own definitions over them.
  void Lay(const std::vector<DWORD>& tokens) {
    using namespace d3ds;
    std::vector<std::pair<DWORD, uint32_t>> inputs;  // register, key
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      if (Opcode(tokens[p]) != kOpDcl || end != p + 3) return;
      const DWORD usage = tokens[p + 1], reg = tokens[p + 2];
      if (RegType(reg) == kRegInput && RegNumber(reg) < 16)
        inputs.push_back({RegNumber(reg), difftest::VertexElementKey(DclUsage(usage), DclUsageIndex(usage))});
    });
    const DWORD n = DWORD(inputs.size()), groups = kLanes / 4;
    in.assign(16 * n * groups + 4, 0.0f);
    for (DWORD k = 0; k < n; ++k)
      for (ULONG v = 0; v < kLanes; ++v) {
        float f[4];
        difftest::InputVector(kSeed, v, inputs[k].second, f);
        for (DWORD c = 0; c < 4; ++c) in[16 * (n * (v / 4) + k) + 4 * c + v % 4] = f[c];
      }
    const difftest::SeededConstants seeded(kSeed);
    BYTE* file = ctx.apbCopy[0] + ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), &ctx);
    for (DWORD r = 0; r < 256 && r < ctx.aulLimits[SWV_L_FLOAT_CONSTS]; ++r)
      for (DWORD c = 0; c < 4; ++c) {
        const float f = float(seeded.constants[r][c]);
        std::memcpy(file + 16 * r + 4 * c, &f, 4);
      }
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      if (Opcode(tokens[p]) == kOpDef && end == p + 6 && RegNumber(tokens[p + 1]) < ctx.aulLimits[SWV_L_FLOAT_CONSTS])
        std::memcpy(file + 16 * RegNumber(tokens[p + 1]), &tokens[p + 2], 16);
    });
    BYTE* ints = ctx.apbCopy[0] + ulSwvRegisterAddress(&ctx, ulSwvIlReg(SWV_RT_INT, 0));
    std::memset(ints, 0, 16 * ctx.aulLimits[SWV_L_INT_CONSTS]);
    difftest::ForEachInstruction(tokens, [&](size_t p, size_t end) {
      if (Opcode(tokens[p]) == kOpDefi && end == p + 6 && RegNumber(tokens[p + 1]) < ctx.aulLimits[SWV_L_INT_CONSTS])
        std::memcpy(ints + 16 * RegNumber(tokens[p + 1]), &tokens[p + 2], 16);
    });
    for (DWORD r = 0; r < 16 && r < ctx.aulLimits[SWV_L_BOOL_CONSTS]; ++r) {
      const DWORD b = seeded.boolValues[r] ? 1 : 0;
      std::memcpy(ctx.apbCopy[0] + ulSwvRegisterAddress(&ctx, ulSwvIlReg(SWV_RT_BOOL, r)), &b, 4);
    }
    // The fetch: every declared input of one group, structure of arrays, then on to the next group.
    dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0);
    dSwvEmit(&e, SWV_X86_MOV, SwvRegOperand(SWV_REG_PTR | 2), SwvMemOperand(SWV_REG_BATCH, 0));
    const SwvOperand x0 = SwvRegOperand(SWV_REG_XMM | 0);
    for (DWORD k = 0; k < n; ++k)
      for (DWORD c = 0; c < 4; ++c) {
        const LONG reg = LONG(ulSwvRegisterAddress(&ctx, ulSwvIlReg(SWV_RT_INPUT, inputs[k].first, c)));
        dSwvEmit(&e, SWV_X86_MOVUPS, x0, SwvMemOperand(SWV_REG_PTR | 2, LONG(64 * k + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS, SwvMemOperand(SWV_REG_FILE_BASE, reg), x0);
      }
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, SwvMemOperand(SWV_REG_BATCH, 0), LONG(64 * n), 0);
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    if (!dSwvEncodeList(&fetchCode, &e, &fetchIr)) why = "no fetch routine";
    for (auto& o : out) o.assign(4 * kLanes, 0.0f);
    clip.assign(kLanes, 0);
    aux.assign(16 * groups, 0.0f);
  }

  void Run() {
    BYTE* batch = ctx.apbBatch[0];
    auto set = [&](LONG off, auto val) { std::memcpy(batch + off, &val, sizeof val); };
    for (DWORD s = 0; s < kOutputSlots; ++s) {
      set(SWV_BR_OUT_POINTERS + 4 * LONG(s), static_cast<void*>(out[s].data()));
      set(SWV_BR_OUT_STRIDES + 4 * LONG(s), DWORD{16});
    }
    set(0x000, static_cast<const void*>(in.data()));
    set(SWV_BR_CLIP_CODES, static_cast<void*>(clip.data()));
    set(SWV_BR_AUX, static_cast<void*>(aux.data()));
    set(SWV_BR_AUX_STRIDE, DWORD{64});
    set(0x858, static_cast<const void*>(fetchCode.pbData));
    set(SWV_BR_SKIPPED, DWORD{0});
    reinterpret_cast<Routine>(const_cast<BYTE*>(record->apVariants[0]->pCode))(ctx.apbCopy[0], kLanes, batch);
  }
};

void EngineRun(benchmark::State& state, const corpus::Shader* sh) {
  const ULONGLONG steps = TokenSteps(sh->tokens);
  Engine engine(sh->tokens);
  if (engine.why || !steps) {
    state.SkipWithError(engine.why ? engine.why : "the reference evaluator does not run the shader");
    return;
  }
  ULONGLONG items = 0;
  for (auto _ : state) {
    engine.Run();
    benchmark::DoNotOptimize(engine.out[0].data());
    items += steps;
  }
  state.SetItemsProcessed(int64_t(items));
  state.counters["vertices"] = benchmark::Counter(double(state.iterations()) * kLanes, benchmark::Counter::kIsRate);
  state.counters["instructions_per_lane"] = double(steps) / kLanes;
}

std::string ModelName(const corpus::Shader& s, ULONG kind) {
  return std::string("model/") + s.name + "/kind " + std::to_string(kind);
}
std::string EngineName(const corpus::Shader& s) { return std::string("engine/") + s.name; }

}  // namespace

int main(int argc, char** argv) {
  for (const corpus::Shader& s : Shaders()) {
    benchmark::RegisterBenchmark(EngineName(s).c_str(), EngineRun, &s);
    for (ULONG kind : kKinds) benchmark::RegisterBenchmark(ModelName(s, kind).c_str(), ModelRun, &s, kind);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With repetitions the reporter keeps the last run's rates; the medians are its aggregates.
  auto rate = [&](const std::string& name) {
    const std::string median = name + "_median";
    return reporter.rates.count(median) ? reporter.rates[median] : reporter.rates[name];
  };
  auto vertices = [&](const std::string& name) {
    const std::string median = name + "_median";
    return reporter.counters[reporter.counters.count(median) ? median : name]["vertices"];
  };
  std::printf("\nlanes x instructions per second (M) and vertices per second (k), the model's machine instructions,\n"
              "the engine's token instructions; the last column: model vertices / engine vertices\n");
  std::printf("  %-34s %-8s %10s %10s %8s\n", "shader", "runner", "M lane-ins", "k vertices", "ratio");
  for (const corpus::Shader& s : Shaders()) {
    const std::string e = EngineName(s);
    const double ev = vertices(e);
    std::printf("  %-34s %-8s %10.2f %10.1f %8s\n", s.name, "engine", rate(e) / 1e6, ev / 1e3, "");
    for (ULONG kind : kKinds) {
      const std::string m = ModelName(s, kind);
      std::printf("  %-34s kind %-3lu %10.2f %10.1f %8.3f\n", s.name, (unsigned long)kind, rate(m) / 1e6,
                  vertices(m) / 1e3, ev > 0 ? vertices(m) / ev : 0.0);
    }
  }
  return 0;
}
