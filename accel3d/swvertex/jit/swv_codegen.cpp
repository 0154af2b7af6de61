// Code-generator record, generation loop and generated-code store.
#include <cstring>

#include "swvertex/swv_codegen.h"
#include "swvertex/swv_fetch.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_texture.h"

namespace {

// Fills a table of function pointers for one instruction-set level and drives it over an
// instruction list. dSwvInitCodegenOps must succeed first; dSwvGenerateInstructions then takes the
// allocator, emitter and context back out of the table and calls the generator stored for each
// opcode. Generators report failure through the emitter's status. lSwvAppendRoutineData is
// separate from that loop and stores finished bytes in the context's code buffer.
void* NoOp() { return reinterpret_cast<void*>(&StubNoOp2); }

}  // namespace

void StubNoOp2(SwvCodegenOps*, const void*) {}

DWORD dSwvInitCodegenOps(SwvRegAlloc* pAlloc, SwvEmitter* pEmitter, SwvCodegen* pRecord) {
  if (!pRecord || !pEmitter) return SWV_ERR_INVALID;
  void** s = pRecord->ops.apSlot;
  s[SWV_CG_MODE] = nullptr;
  s[SWV_CG_REGALLOC] = pAlloc;
  s[SWV_CG_EMITTER] = pEmitter;
  s[SWV_CG_CONTEXT] = pAlloc ? pAlloc->pContext : nullptr;
  pRecord->pfnSampleTexture = reinterpret_cast<void*>(&dSwvSampleTexture);
  vSwvSetOpGenerators(&pRecord->ops);
  vSwvSetOpGenerators2(&pRecord->ops);
  for (DWORD i = 0; i <= 90; ++i) s[i] = nullptr;
  for (DWORD i = SWV_CG_NOOPS; i <= 88; ++i) s[i] = NoOp();
  s[SWV_CG_OUTPUT + SWV_OW_COLOUR] = reinterpret_cast<void*>(&dSwvWriteColourOutput);
  s[SWV_CG_OUTPUT + SWV_OW_FLOATS] = reinterpret_cast<void*>(&dSwvWriteOutput);
  s[SWV_CG_OUTPUT + SWV_OW_POSITION] = reinterpret_cast<void*>(&dSwvWritePositionOutput);
  s[SWV_CG_OUTPUT + 3] = NoOp();  // no fourth kind
  s[SWV_CG_COPY_ELEMENT] = reinterpret_cast<void*>(&dSwvCopyElementOutput);
  // One of the two levels is required because the fetch and stage tables below exist for SSE and
  // SSE2 only; SSE2 wins when both bits are set.
  if (!(pEmitter->ulIsaLevel & (SWV_ISA_SSE | SWV_ISA_SSE2))) return SWV_ERR_INVALID;
  const SwvFetchTable& fetch = (pEmitter->ulIsaLevel & SWV_ISA_SSE2) ? SwvFetchTableSse2 : SwvFetchTableSse;
  for (DWORD i = 0; i < SWV_CG_FETCH_COUNT; ++i) s[SWV_CG_FETCH + i] = fetch.apSlot[i];
  const SwvStageTable& stage = (pEmitter->ulIsaLevel & SWV_ISA_SSE2) ? SwvStageTableSse2 : SwvStageTableSse;
  for (DWORD i = 0; i < SWV_CG_PRIMITIVE_COUNT; ++i) s[SWV_CG_PRIMITIVES + i] = stage.apSlot[i];
  // Written last, so the filled mark appears only after the instruction-set check has passed.
  s[SWV_CG_MODE] = reinterpret_cast<void*>(static_cast<uintptr_t>(SWV_CG_MODE_FILLED));
  return SWV_OK;
}

// The list is borrowed, not copied: the record keeps the pointer, and ulIndex tells a generator
// where in the list it stands.
DWORD dSwvGenerateInstructions(SwvCodegen* pRecord, const SwvIlInstr* pList, DWORD ulCount) {
  if (!pRecord) return SWV_ERR_INVALID;
  auto* pAlloc = static_cast<SwvRegAlloc*>(pRecord->ops.apSlot[SWV_CG_REGALLOC]);
  auto* pEmitter = static_cast<SwvEmitter*>(pRecord->ops.apSlot[SWV_CG_EMITTER]);
  auto* pContext = static_cast<SwvExecContext*>(pRecord->ops.apSlot[SWV_CG_CONTEXT]);
  if (!pEmitter || (ulCount && !pList)) return SWV_ERR_INVALID;
  pRecord->pList = pList;
  pRecord->ulCount = ulCount;
  vSwvRegAllocFlush(pAlloc);
  memset(pRecord->aRegLoads, 0, sizeof pRecord->aRegLoads);
  memset(pRecord->aConstLoads, 0, sizeof pRecord->aConstLoads);
  pRecord->ulGenerating = 1;
  // With SWV_CTX_NO_GENERATION set the loop is skipped, but the register state is still reset
  // before and after. A missing context counts as generation allowed.
  if (!(pContext && (pContext->ulContextFlags & SWV_CTX_NO_GENERATION))) {
    for (DWORD i = 0; i < ulCount; ++i) {
      pRecord->ulIndex = i;
      const DWORD ulOpcode = ulSwvIlOpcode(pList[i]);
      // An opcode beyond the table, or one with an empty slot, is passed over without an error.
      void* pGen = ulOpcode < SWV_CG_OPCODE_COUNT ? pRecord->ops.apSlot[SWV_CG_OPCODE + ulOpcode] : nullptr;
      if (pGen) reinterpret_cast<PFN_SwvOpGen>(pGen)(&pRecord->ops, &pList[i]);
      if (pEmitter->ulStatus != SWV_EMIT_READY) return pEmitter->ulStatus;
    }
  }
  vSwvForgetRegister(pRecord, SWV_RT_POOL, 0, 0);
  vSwvRegAllocFlush(pAlloc);
  pRecord->ulGenerating = 0;
  return pEmitter->ulStatus;
}

// Returns the offset of the copied bytes in the store, or -1. An offset stays right when the store
// moves. If the growth itself fails, the store is emptied and offsets handed out earlier no longer
// lead to data.
LONG lSwvAppendRoutineData(SwvExecContext* pContext, const void* pvBytes, DWORD cj) {
  if (!pContext || (cj && !pvBytes)) return -1;
  SwvBuffer& store = pContext->routineCode;
  // Start and length are both rounded up to 64. With 100 bytes in use and 70 to add, the data goes
  // to offset 128, takes 128 bytes and leaves cjUsed at 256.
  const uint64_t cjRounded = (uint64_t{cj} + 63) & ~uint64_t{63};
  const uint64_t cjUsed = (uint64_t{store.cjUsed} + 63) & ~uint64_t{63};
  // The limit is the largest LONG, since the offset is returned as a signed value with -1 kept for
  // failure.
  if (cjUsed + cjRounded > 0x7FFFFFFFu || dSwvBufReserve(static_cast<DWORD>(cjUsed + cjRounded), &store) != SWV_OK) {
    pContext->ulRoutineError = 1;
    return -1;
  }
  memcpy(store.pbData + cjUsed, pvBytes, cj);
  store.cjUsed = static_cast<DWORD>(cjUsed + cjRounded);
  return static_cast<LONG>(cjUsed);
}
