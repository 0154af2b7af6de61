// The copy routine (entry, a structure-of-arrays fetch of one input, o0 = v0, the four-vertex output store,
// loop end) at each level: its loop's instructions and bytes per vertex, and its run time side by side.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "swvertex/swv_operands.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_x86.h"

namespace {

// Builds one vertex copy loop with the generator's own primitives, measures that loop in the
// encoded result, and then runs it on 4096 vertices. The CopyRoutine constructor does the building
// in a fixed order: set-up, emission into the IR list, encoding, branch fix-up, and last the walk
// over the list that finds the loop. BM_CopyRoutine writes stream pointers and the stride into the
// batch record and calls the code buffer as a function. The pages therefore come from mmap with
// the execute right.
void* Alloc(DWORD cj) {
  void* pv = mmap(nullptr, cj, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}
void Free(void* pv, DWORD cj) { munmap(pv, cj); }
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
using Routine = void(FASTCALL*)(BYTE*, DWORD, BYTE*);

// Owns the buffers, register files and batch record that the routine works on, so it has to
// outlive the calls. A constructor that returns early leaves ok false, and the destructor still
// runs over the value-initialised members.
struct CopyRoutine {
  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext ctx{};
  SwvRegAlloc ra{};
  SwvCodegen rec{};
  SwvBuffer ir{}, code{};
  DWORD loopInstructions = 0, loopBytes = 0;
  bool ok = false;

  explicit CopyRoutine(DWORD caps) {
    cb.pfnAlloc = cb.pfnAlloc2 = Alloc;
    cb.pfnFree = cb.pfnFree2 = Free;
    // The chain stops at the first nonzero result. Its order matters, as later calls take
    // structures that earlier ones fill.
    if (dSwvInitCpuLevel(caps, &e, &cb, 0, &ctx) || dSwvInitCompileContext(nullptr, 0, &ctx, kLimits, &cb, &e, nullptr) ||
        dSwvRegAllocInit(&ctx, &cb, &e, &ra) || dSwvInitCodegenOps(&ra, &e, &rec) || dSwvBufInit(&ir, &cb, 0) ||
        dSwvBufInit(&code, &cb, 0) || dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0))
      return;
    ctx.ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    void** s = rec.ops.apSlot + SWV_CG_PRIMITIVES;
    reinterpret_cast<PFN_SwvGenPrologue>(s[SWV_ST_PROLOGUE])(&rec.ops);
    // Read after the prologue has been generated. Both walks below use this index to find where
    // the loop starts.
    const DWORD top = static_cast<DWORD>(e.alCfState[SWV_CF_LOOP_TOP]);
    const SwvOperand edx = SwvRegOperand(SWV_REG_PTR | 2), x0 = SwvRegOperand(SWV_REG_XMM | 0);
    dSwvEmit(&e, SWV_X86_MOV, edx, SwvMemOperand(SWV_REG_BATCH, 0));
    // Row c holds component c of four vertices, so one unaligned 16-byte load fills one component
    // of v0.
    for (DWORD c = 0; c < 4; ++c) {
      dSwvEmit(&e, SWV_X86_MOVUPS, x0, SwvMemOperand(SWV_REG_PTR | 2, static_cast<LONG>(16 * c)));
      dSwvEmit(&e, SWV_X86_MOVAPS, SwvMemOperand(SWV_REG_FILE_BASE,
                                                 static_cast<LONG>(ulSwvRegisterAddress(&ctx, ulSwvIlReg(5, 0, c)))),
               x0);
    }
    // Four vertices of 16 bytes are 64 bytes. The input pointer in the batch record itself moves,
    // so a caller must set it again before the next run.
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, SwvMemOperand(SWV_REG_BATCH, 0), 64, 0);
    SwvIlInstr in{};
    in.aulWord[0] = ulSwvIlReg(SWV_RT_OUTPUT, 0);
    // 0x55 is 01 01 01 01 in binary, a two-bit write code of 1 for each of the four components.
    // The opcode starts at bit 10.
    in.aulWord[1] = 0x55 | 71u << 10;
    const DWORD src[4] = {ulSwvIlReg(SWV_RT_INPUT, 0), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
    const DWORD out[4] = {ulSwvIlReg(SWV_RT_OUTPUT, 0), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
    for (DWORD c = 0; c < 4; ++c) {
      SwvOpSlot v{};
      vSwvLoadSource(&rec, src, c, &v, SWV_VALUE_FLOAT);
      lSwvStoreResult(&v, &rec, &in, 1u << c);
    }
    SwvOpSlot o[4] = {};
    // The output store takes four operands in one call, so all components of o0 are loaded before
    // it.
    for (DWORD c = 0; c < 4; ++c) vSwvLoadSource(&rec, out, c, &o[c], SWV_VALUE_FLOAT);
    reinterpret_cast<PFN_SwvGenStore4>(s[SWV_ST_STORE_VEC4])(&rec.ops, SwvOutputDesc(0, 0), o[0].op, o[1].op,
                                                            o[2].op, o[3].op);
    const DWORD outputs[1] = {0};
    reinterpret_cast<PFN_SwvGenLoopEnd>(s[SWV_ST_LOOP_END])(&rec.ops, outputs, 1);
    if (e.ulStatus || !dSwvEncodeList(&code, &e, &ir)) return;
    vSwvFixBranches(&ir, &e);
    // The loop runs from its top to the backward branch: the first jcc after the top whose target is the top.
    const auto* offsets = reinterpret_cast<const SwvInstrOffset*>(e.instrOffsets.pbData);
    // This walk needs the offsets that the encoding has recorded. The length runs from the start
    // of the top row to the end of the branch, the branch's own bytes included.
    for (DWORD pos = 0; pos < ulSwvIrCount(&ir); ++pos) {
      const SwvIrInstr* p = pSwvIrAt(&ir, pos);
      if (p->usIndex == SWV_IR_NO_INDEX || p->usIndex <= top) continue;
      if (p->usOpcode == SWV_X86_JCC && (p->src.ulValue & 0xFFFF) == top) {
        loopBytes = static_cast<DWORD>(offsets[p->usIndex].pbStart + offsets[p->usIndex].cjLength -
                                       offsets[top].pbStart);
        break;
      }
    }
    for (DWORD pos = 0; pos < ulSwvIrCount(&ir); ++pos) {
      const SwvIrInstr* p = pSwvIrAt(&ir, pos);
      // A row without an index counts as part of the loop only once an indexed loop row has been
      // counted before it.
      const bool inLoop = p->usIndex == SWV_IR_NO_INDEX ? loopInstructions > 0 : p->usIndex >= top;
      if (!inLoop) continue;
      if (p->usOpcode == SWV_X86_NOP && !p->ulImm) continue;  // labels and erased rows encode to nothing
      ++loopInstructions;
      if (p->usOpcode == SWV_X86_JCC && (p->src.ulValue & 0xFFFF) == top) break;
    }
    ok = loopBytes > 0;
  }
  ~CopyRoutine() {
    vSwvBufFree(&code);
    vSwvBufFree(&ir);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(&ctx);
  }
};

void BM_CopyRoutine(benchmark::State& state) {
  CopyRoutine r(state.range(0) ? SWV_CAP_SSE | SWV_CAP_SSE2 : SWV_CAP_SSE);
  if (!r.ok) {
    state.SkipWithError("routine not built");
    return;
  }
  constexpr DWORD kVertices = 4096;
  std::vector<float> in(kVertices * 4, 1.5f), out(kVertices * 4);
  BYTE* batch = r.ctx.apbBatch[0];
  const DWORD stride = 16;
  memcpy(batch + 0x100, &stride, 4);
  for (auto _ : state) {
    // The routine advances the input pointer in the batch record, so the pointers are stored anew
    // for each run. Four bytes are copied because the generated code loads a pointer into a 32-bit
    // register.
    const float* pIn = in.data();
    float* pOut = out.data();
    memcpy(batch + 0x000, &pIn, 4);
    memcpy(batch + 0x0C0, &pOut, 4);
    reinterpret_cast<Routine>(r.code.pbData)(r.ctx.apbCopy[0], kVertices, batch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
  // One pass of the loop handles four vertices.
  state.counters["instructions_per_vertex"] = r.loopInstructions / 4.0;
  state.counters["bytes_per_vertex"] = r.loopBytes / 4.0;
}
BENCHMARK(BM_CopyRoutine)->Arg(0)->Arg(1)->ArgName("sse2");

}  // namespace
