// Encoding rate of IR lists of growing length: the cost per instruction should stay flat.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "swvertex/swv_x86.h"

namespace {

// Times the encoding of one prebuilt IR list plus the branch fix-up that follows it. BM_EncodeList
// sets up the emitter and its two buffers, Fill appends the whole list once, and the timed loop
// then encodes that same list again and again into one code buffer. The callbacks hand out plain
// zeroed heap memory, which is enough because the encoded bytes are measured and not run.
void* Alloc(DWORD cj) { return calloc(1, cj); }
void Free(void* pv, DWORD) { free(pv); }

// A mix like generated vertex code: loads, arithmetic, stores, a branch every 64 instructions.
void Fill(SwvEmitter* e, DWORD count) {
  const SwvOperand x0{SWV_REG_XMM | 0, SWV_AM_REG, 0}, x1{SWV_REG_XMM | 1, SWV_AM_REG, 0};
  for (DWORD i = 0; i < count; ++i) {
    // Walks through 512 slots of 16 bytes and then wraps: i = 0 gives 0xA080, i = 511 gives
    // 0xC070, i = 512 gives 0xA080 again.
    const SwvOperand slot = SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(0xA080 + 16 * (i % 512)));
    switch (i % 8) {
      case 0: dSwvEmit(e, SWV_X86_MOVAPS, x0, slot); break;
      case 1: dSwvEmit(e, SWV_X86_MULPS, x0, slot); break;
      case 2: dSwvEmit(e, SWV_X86_ADDPS, x0, x1); break;
      case 3: dSwvEmit3(e, SWV_X86_SHUFPS, x1, x0, 0x1B, 0); break;
      case 4: dSwvEmit(e, SWV_X86_MOVE16, slot, x1); break;
      case 5: vSwvEmitImm(e, SWV_X86_ADD_IMM, SwvOperand{2, SWV_AM_REG, 0}, 64, 0); break;
      case 6: dSwvEmit(e, SWV_X86_MOV, SwvOperand{0, SWV_AM_REG, 0}, SwvMemOperand(SWV_REG_BATCH, 0x40)); break;
      default:
        // The first branch comes at i = 71 and links back to 7. The branch is left out at i = 7,
        // where the unsigned i - 64 would wrap.
        if (i % 64 == 7 && i > 64) {
          dSwvEmitDst(e, SWV_X86_JCC, SwvOperand{SWV_CC_NE, SWV_AM_NONE, 0});
          SwvBuffer* ir = e->pIrList;
          vSwvSetIrLink(pSwvIrAt(ir, ulSwvIrCount(ir) - 1), i - 64, 0);
        } else {
          dSwvEmit(e, SWV_X86_SUBPS, x1, x0);
        }
    }
  }
}

void BM_EncodeList(benchmark::State& state) {
  const DWORD count = static_cast<DWORD>(state.range(0));
  SwvCallbacks cb{};
  cb.pfnAlloc = cb.pfnAlloc2 = Alloc;
  cb.pfnFree = cb.pfnFree2 = Free;
  SwvEmitter e{};
  SwvBuffer ir{}, code{};
  if (dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, nullptr) != SWV_OK ||
      dSwvBufInit(&ir, &cb, 0) != SWV_OK || dSwvBufInit(&code, &cb, 0) != SWV_OK ||
      dSwvBufReserve(count * sizeof(SwvIrInstr), &ir) != SWV_OK ||
      dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0) != SWV_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  Fill(&e, count);
  DWORD bytes = 0;
  for (auto _ : state) {
    // Rewinds the used length, so that an iteration does not add to the bytes of the one before.
    code.cjUsed = 0;
    bytes = dSwvEncodeList(&code, &e, &ir);
    vSwvFixBranches(&ir, &e);
    benchmark::DoNotOptimize(code.pbData);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["bytes"] = bytes;
  vSwvBufFree(&code);
  vSwvBufFree(&ir);
  vSwvEmitterFree(&e);
}
BENCHMARK(BM_EncodeList)->Arg(1000)->Arg(100000);

}  // namespace
