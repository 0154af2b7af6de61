// Code size of the generators at each level: x86 instructions and bytes per float fetch and per primitive,
// x86 instructions, bytes and spills per IL opcode, and the texture call's length per written component. A spill is a store of an XMM register into the
// register files (scratch entries included) beyond one store per component the item writes. Each item is
// generated alone into a fresh list and flushed; the timed loop is the generation itself.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "swvertex/swv_fetch.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_parse.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

// Generates small pieces of vertex code one at a time and reports their size, without running
// them, so heap memory is enough. A Generator holds the set-up for one level, and its Measure
// turns an item, a callable that receives the Generator, into Figures. Report and TextureCall
// repeat Measure in the timed loop and publish the last result as counters. RegisterAll makes the
// benchmarks from the primitive table, the texture call and those IL opcodes that a probe
// Generator manages to produce.
void* Alloc(DWORD cj) { return calloc(1, cj); }
void Free(void* pv, DWORD) { free(pv); }
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD kSse = SWV_CAP_SSE, kSse2 = SWV_CAP_SSE | SWV_CAP_SSE2;

// stores counts wanted stores and spills together, and Report takes the wanted ones off. ok
// becomes true only when the item has encoded to at least one byte.
struct Figures {
  DWORD instructions = 0, bytes = 0, stores = 0;
  bool ok = false;
};

// One chain of emitter, allocator and code generator, reused for all items measured on it. Items
// reach into rec, ra and e directly, so Measure has to bring the state they change back to a known
// start.
class Generator {
 public:
  explicit Generator(DWORD caps) {
    cb.pfnAlloc = cb.pfnAlloc2 = Alloc;
    cb.pfnFree = cb.pfnFree2 = Free;
    // A nonzero result ends the chain and leaves ready false, in which case Measure returns empty
    // Figures without touching the emitter.
    ready = !(dSwvInitCpuLevel(caps, &e, &cb, 0, &ctx) ||
              dSwvInitCompileContext(nullptr, 0, &ctx, kLimits, &cb, &e, nullptr) ||
              dSwvRegAllocInit(&ctx, &cb, &e, &ra) || dSwvInitCodegenOps(&ra, &e, &rec) ||
              dSwvBufInit(&ir, &cb, 0) || dSwvBufInit(&code, &cb, 0));
    ctx.ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
  }
  ~Generator() {
    vSwvBufFree(&code);
    vSwvBufFree(&ir);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(&ctx);
  }
  // The destructor frees the buffers and the set-up calls were given the addresses of members, so
  // a copy would free twice and refer to the wrong object.
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // One item into an empty list: what it appends, what the allocator adds, what it encodes to.
  Figures Measure(const std::function<void(Generator&)>& item) {
    Figures f;
    // Restarting the emitter on the same list, and then resetting the allocator, keeps registers
    // and rows of the previous item out of this one's figures.
    if (!ready || dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0)) return f;
    vSwvRegAllocReset(&ra);
    // The slot table holds pointers, and this slot carries a plain number cast to one. Mode and
    // function label are set again for each item, so that no item depends on what an earlier one
    // left there.
    rec.ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(static_cast<uintptr_t>(SWV_CG_MODE_FILLED));
    e.alCfState[SWV_CF_FUNCTION_LABEL] = SWV_LABEL_MAIN;
    item(*this);
    // Flushing has to come before the count. Stores that the allocator still holds back would
    // otherwise be missing from instructions, bytes and spills.
    vSwvRegAllocFlush(&ra);
    if (e.ulStatus != SWV_EMIT_READY) return f;
    for (DWORD pos = 0; pos < ulSwvIrCount(&ir); ++pos) {
      const SwvIrInstr* p = pSwvIrAt(&ir, pos);
      // A NOP without an immediate encodes to nothing and adds 0, while a NOP with one is counted.
      f.instructions += !(p->usOpcode == SWV_X86_NOP && !p->ulImm);
      // A store counts when its destination is a memory operand based on the register files and
      // its source is an XMM register.
      f.stores += ulSwvMode(p->dst) != SWV_AM_REG && ulSwvMode(p->dst) != SWV_AM_NONE &&
                  p->dst.ulValue == SWV_REG_FILE_BASE && ulSwvMode(p->src) == SWV_AM_REG &&
                  (p->src.ulValue & SWV_REG_CLASS_MASK) == SWV_REG_XMM;
    }
    code.cjUsed = 0;
    f.bytes = dSwvEncodeList(&code, &e, &ir);
    f.ok = f.bytes > 0;
    return f;
  }
  // Hands out a newly allocated register tied to no key. Its content is undefined, which does not
  // matter for code that is only measured.
  SwvOperand Fresh() {
    SwvOpSlot s{};
    ulSwvAllocReg(&ra, &s, SWV_KEY_NONE);
    return s.op;
  }
  void* Primitive(DWORD slot) { return rec.ops.apSlot[SWV_CG_PRIMITIVES + slot]; }

  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext ctx{};
  SwvRegAlloc ra{};
  SwvCodegen rec{};
  SwvBuffer ir{}, code{};
  bool ready = false;
};

// written: the components the item leaves in the register files.
void Report(benchmark::State& state, DWORD caps, const std::function<void(Generator&)>& item, DWORD written) {
  // Built before the timed loop, so the set-up cost stays out of the time.
  Generator g(caps);
  Figures f;
  for (auto _ : state) {
    f = g.Measure(item);
    if (!f.ok) break;
  }
  if (!f.ok) {
    state.SkipWithError("not generated at this level");
    return;
  }
  state.counters["instructions"] = f.instructions;
  state.counters["bytes"] = f.bytes;
  // The counts are unsigned, so the difference is cut off at zero: 6 stores with 4 written give 2
  // spills, and 3 stores with 4 written give 0 instead of a huge number.
  state.counters["spills"] = f.stores > written ? f.stores - written : 0;
}

// ---- fetches and primitives ----

void Fetch(Generator& g, DWORD slot) {
  // The fetches differ only in slot. Each loads v0, and the table states how many components that
  // leaves in the register files.
  const SwvBindingEntry entry{0, 0, 0xF, 0, 0, slot, ulSwvIlReg(SWV_RT_INPUT, 0), 0};
  vSwvGenFetch(&g.rec.ops, &entry);
}

// written is the number of stores Report does not count as spills. It is 0 for primitives that
// work on registers alone. name becomes part of the benchmark's name.
struct PrimitiveItem {
  const char* name;
  DWORD written;
  std::function<void(Generator&)> run;
};

// RegisterAll's lambdas keep references to these entries until the benchmarks run, so the table
// needs static storage.
const PrimitiveItem kPrimitives[] = {
    {"fetch_float1", 1, [](Generator& g) { Fetch(g, 0); }},
    {"fetch_float2", 2, [](Generator& g) { Fetch(g, 1); }},
    {"fetch_float3", 3, [](Generator& g) { Fetch(g, 2); }},
    {"fetch_float4", 4, [](Generator& g) { Fetch(g, 3); }},
    {"fetch_unpack10_25", 4, [](Generator& g) { Fetch(g, 25); }},
    {"fetch_unpack10_norm_26", 4, [](Generator& g) { Fetch(g, 26); }},
    {"fetch_small_float3_27", 3, [](Generator& g) { Fetch(g, 27); }},
    {"fetch_dword_pair_72", 2, [](Generator& g) { Fetch(g, 72); }},
    {"fetch_dword_quad_81", 4, [](Generator& g) { Fetch(g, 81); }},
    {"splat_5", 0, [](Generator& g) {
       // The slots are untyped, so the cast must match the generator's real signature: the
       // compiler cannot check it.
       reinterpret_cast<void (*)(SwvCodegenOps*, SwvOperand, SwvOperand)>(g.Primitive(5))(
           &g.rec.ops, g.Fresh(), SwvPoolOperand(SWV_POOL_ONE));
     }},
    {"addr_floor_7", 0, [](Generator& g) {
       reinterpret_cast<PFN_SwvGenAddrLoad>(g.Primitive(7))(&g.rec.ops, g.Fresh(), SwvPoolOperand(0), 0);
     }},
    {"addr_nearest_7", 0, [](Generator& g) {
       reinterpret_cast<PFN_SwvGenAddrLoad>(g.Primitive(7))(&g.rec.ops, g.Fresh(), SwvPoolOperand(0), 1);
     }},
    {"exp_split_8", 0, [](Generator& g) {
       reinterpret_cast<PFN_SwvGenSplit>(g.Primitive(8))(&g.rec.ops, g.Fresh(), g.Fresh(), g.Fresh(), g.Fresh());
     }},
    {"log_split_9", 0, [](Generator& g) {
       reinterpret_cast<PFN_SwvGenSplit>(g.Primitive(9))(&g.rec.ops, g.Fresh(), g.Fresh(), g.Fresh(), g.Fresh());
     }},
    {"rcp_10", 0, [](Generator& g) { reinterpret_cast<PFN_SwvGenUnary>(g.Primitive(10))(&g.rec.ops, g.Fresh()); }},
    {"rsq_11", 0, [](Generator& g) { reinterpret_cast<PFN_SwvGenUnary>(g.Primitive(11))(&g.rec.ops, g.Fresh()); }},
    {"frac_12", 0, [](Generator& g) { reinterpret_cast<PFN_SwvGenUnary>(g.Primitive(12))(&g.rec.ops, g.Fresh()); }},
    {"compare_13", 0, [](Generator& g) {
       reinterpret_cast<PFN_SwvGenCompare>(g.Primitive(13))(&g.rec.ops, g.Fresh(), SwvPoolOperand(SWV_POOL_ZERO), 2);
     }},
};

// ---- IL opcodes: r0 := op(v0, v1, v2), every component computed ----

SwvIlInstr Opcode(DWORD op) {
  SwvIlInstr in;
  // The defaults come first, and the destination, opcode and sources are then written over them.
  vSwvInitDefaultInstr(&in);
  in.aulWord[0] = ulSwvIlReg(SWV_RT_TEMP, 0);
  in.aulWord[1] = 0x55 | op << 10;
  for (DWORD k = 0; k < SWV_IL_SOURCES; ++k) {
    DWORD* s = pSwvIlSource(in, k);
    // The register number wraps after three: sources 0, 1 and 2 read v0, v1 and v2, and a fourth
    // would read v0 again.
    s[0] = ulSwvIlReg(SWV_RT_INPUT, k % 3);
    s[1] = SWV_IL_IDENTITY_SWIZZLE;
    s[2] = s[3] = 0;
  }
  return in;
}

// The texture call with 1 to 4 written components: its sequence length per written component.
void TextureCall(benchmark::State& state, DWORD caps, DWORD components) {
  SwvIlInstr in = Opcode(139);
  // Shifting 0x55 right drops the two-bit write codes of the upper components: 1 component gives
  // 0x01, 2 give 0x05, 3 give 0x15 and 4 give 0x55.
  in.aulWord[1] = (0x55u >> (8 - 2 * components)) | 139u << 10;
  Generator g(caps);
  Figures f;
  for (auto _ : state) {
    f = g.Measure([&in](Generator& gen) { dSwvGenerateInstructions(&gen.rec, &in, 1); });
    if (!f.ok) break;
  }
  if (!f.ok) {
    state.SkipWithError("not generated at this level");
    return;
  }
  state.counters["instructions_per_component"] = static_cast<double>(f.instructions) / components;
  state.counters["bytes_per_component"] = static_cast<double>(f.bytes) / components;
}

void RegisterAll() {
  for (const DWORD caps : {kSse, kSse2}) {
    const std::string level = caps == kSse ? "sse" : "sse2";
    for (const PrimitiveItem& p : kPrimitives)
      benchmark::RegisterBenchmark(("BM_FetchAndPrimitive/" + std::string(p.name) + "/" + level).c_str(),
                                   [caps, &p](benchmark::State& s) { Report(s, caps, p.run, p.written); });
    for (DWORD n = 1; n <= 4; ++n)
      benchmark::RegisterBenchmark(("BM_TextureCall/" + std::to_string(n) + "_components/" + level).c_str(),
                                   [caps, n](benchmark::State& s) { TextureCall(s, caps, n); });
    // One probe serves all opcodes of a level, which works because Measure resets the state
    // between items.
    Generator probe(caps);
    for (DWORD op = 0; op < SWV_IL_OPCODES; ++op) {
      // An empty slot means that this level has no generator for the opcode, and calling through
      // it must be avoided.
      if (!probe.rec.ops.apSlot[SWV_CG_OPCODE + op]) continue;
      const SwvIlInstr in = Opcode(op);
      // The record is captured by value: the local one is gone long before the benchmark runs.
      auto item = [in](Generator& g) { dSwvGenerateInstructions(&g.rec, &in, 1); };
      // Opcodes that this level does not generate are left out of the table.
      if (!probe.Measure(item).ok) continue;
      // The record writes all four components of r0, so 4 stores are expected and the rest are
      // spills.
      benchmark::RegisterBenchmark(("BM_IlOpcode/" + std::to_string(op) + "/" + level).c_str(),
                                   [caps, item](benchmark::State& s) { Report(s, caps, item, 4); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the run. The probing of the opcodes happens here, before the command line
  // is read, so a filter does not shorten it.
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
