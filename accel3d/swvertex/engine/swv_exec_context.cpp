// Execution context: register-file layout, the internal constant pool, constant writes and stream bindings.
#include <cstring>

#include "swvertex/swv_exec_context.h"

#include "swvertex/swv_draw_binding.h"

namespace {

// Sets up the memory that generated routines address and keeps its contents current. One aligned
// block holds ulCopies register files of the same layout, each followed by a batch record, so a
// constant write repeats at one offset in each copy. dSwvInitCompileContext fixes the limits
// first, because sizes and offsets derive from them, then allocates and lays out the block, fills
// the pool and picks the batch table. Constant, literal and binding calls work on that state, and
// vSwvFreeExecContext releases it.
constexpr DWORD kCompilerTable[12] = {0, 1, 2, 3, 5, 8, 8, 1, 2, 3, 4, 6};
// The largest value a LONG can hold, so offsets and sizes within this limit survive the casts
// below.
constexpr uint64_t kMaxBlock = 0x7FFFFFFFu;

// Rounds v up to a multiple of a, which must be a power of two for the mask to work. Align(70, 64)
// computes 133 & ~63 = 128, while 64 stays 64.
constexpr uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

DWORD L(const SwvExecContext* c, SwvLimit l) { return c->aulLimits[l]; }

DWORD FloatBits(float f) {
  DWORD u;
  memcpy(&u, &f, 4);
  return u;
}

// Region offsets in table order; false when the limits make a copy too large to address.
bool RegionOffsets(const SwvExecContext* c, uint64_t* pOffsets /* by type, 64 entries */) {
  // All-ones marks a type with no region, which dSwvComputeRegionOffsets turns into -1. Zero
  // cannot be the mark because the pool starts at offset 0.
  for (DWORD t = 0; t < SWV_REGION_TYPES; ++t) pOffsets[t] = ~0ull;
  pOffsets[SWV_RT_POOL] = pOffsets[SWV_RT_NUMBER] = 0;
  uint64_t o = SWV_POOL_BYTES;
  pOffsets[SWV_RT_FLOAT] = o;
  o += uint64_t{L(c, SWV_L_BANKS)} * L(c, SWV_L_FLOAT_CONSTS) * 64;
  pOffsets[SWV_RT_ADDRESS] = o;
  o += 64ull * L(c, SWV_L_ADDRESS);
  pOffsets[SWV_RT_INT] = o;
  o += 16ull * L(c, SWV_L_INT_CONSTS);
  pOffsets[SWV_RT_BOOL] = o;
  o += 4ull * L(c, SWV_L_BOOL_CONSTS);
  pOffsets[SWV_RT_LOOP] = o;
  // Bool registers take 4 bytes, so the running offset can leave the 64-byte grid; rounding here
  // puts the inputs back on it. An end at 5096 becomes 5120.
  o = Align(o + 32ull * L(c, SWV_L_LOOPS), 64);
  pOffsets[SWV_RT_INPUT] = o;
  o = Align(o + 64ull * L(c, SWV_L_INPUTS), 64);
  pOffsets[SWV_RT_OUTPUT] = o;
  o = Align(o + 64ull * L(c, SWV_L_OUTPUTS), 64);
  pOffsets[SWV_RT_TEMP] = o;
  o = Align(o + 64ull * L(c, SWV_L_TEMPS), 64);
  pOffsets[SWV_RT_LITERAL] = o;
  return o + SWV_LITERAL_REGION_BYTES <= kMaxBlock;
}

// Adds up the same regions as RegionOffsets plus a fixed 0x5800 bytes. The two must change
// together: a region added there but not here could push the last one past the copy and into the
// batch record.
uint64_t CopyBytes(const SwvExecContext* c) {
  return 64ull * (uint64_t{L(c, SWV_L_OUTPUTS)} + L(c, SWV_L_TEMPS) + L(c, SWV_L_INPUTS)) +
         64ull * (uint64_t{L(c, SWV_L_FLOAT_CONSTS)} * L(c, SWV_L_BANKS) + L(c, SWV_L_ADDRESS)) +
         4ull * L(c, SWV_L_BOOL_CONSTS) + 16ull * L(c, SWV_L_INT_CONSTS) + 32ull * L(c, SWV_L_LOOPS) + 0x5800;
}

// Block bytes for the copies; each batch record starts on the 64-byte boundary after its copy, so the copy
// size counts rounded up (the creation limits give a multiple of 64 anyway).
uint64_t BlockBytes(const SwvExecContext* c, uint64_t cjCopy) {
  // PlaceCopies starts each copy after the first on a 4096-byte boundary, and the last term pays
  // for those gaps. A cjCopy of 100000 counts as 100032. ulCopies must be at least 1, or the
  // subtraction wraps.
  return uint64_t{c->ulCopies} * (Align(cjCopy, 64) + SWV_BATCH_RECORD_BYTES) + (c->ulCopies - 1) * 4096ull;
}

// Derives the pointers from the block address, so it must run again when the block, cjCopy or
// ulCopies changes. Slots from ulCopies up become null, and vSwvFillConstPool skips null copies.
void PlaceCopies(SwvExecContext* c) {
  uintptr_t p = Align(reinterpret_cast<uintptr_t>(c->workerBlock.pbData), 64);
  for (DWORD i = 0; i < SWV_MAX_COPIES; ++i) {
    c->apbCopy[i] = c->apbBatch[i] = nullptr;
    if (i >= c->ulCopies) continue;
    c->apbCopy[i] = reinterpret_cast<BYTE*>(p);
    uintptr_t batch = Align(p + c->cjCopy, 64);
    c->apbBatch[i] = reinterpret_cast<BYTE*>(batch);
    p = Align(batch + SWV_BATCH_RECORD_BYTES, 4096);
  }
}

// Banks lie one after another at 16 bytes a register. With 257 registers in a bank, bank 1
// register 5 is (257 + 5) × 16 = 4192 bytes into the region.
BYTE* FloatRegister(const SwvExecContext* c, DWORD copy, DWORD bank, DWORD reg) {
  return c->apbCopy[copy] + c->alRegionOffset[SWV_RT_FLOAT] + (uint64_t{bank} * L(c, SWV_L_FLOAT_CONSTS) + reg) * 16;
}

// Range check that cannot wrap.
bool InRange(DWORD first, DWORD count, DWORD limit) { return uint64_t{first} + count <= limit; }

// Writes pStatus only on failure, so one variable can collect several calls and a later success
// does not hide an earlier error.
void InitBufferSlot0(SwvBuffer* pBuf, const SwvCallbacks* pCallbacks, DWORD* pStatus) {
  if (dSwvBufInit(pBuf, pCallbacks, 0) != SWV_OK) *pStatus = SWV_ERR_NOMEMORY;
}

void FillBatchDefaults(BYTE* pbBatch) {
  float* guard = reinterpret_cast<float*>(pbBatch + SWV_BR_GUARD_BAND);
  for (int i = 0; i < 16; ++i) guard[i] = 1.0f;
  float* viewport = reinterpret_cast<float*>(pbBatch + SWV_BR_VIEWPORT);
  for (int row = 0; row < 6; ++row)
    for (int lane = 0; lane < 4; ++lane) viewport[row * 4 + lane] = row < 3 ? 1.0f : 0.0f;
  *reinterpret_cast<DWORD*>(pbBatch + SWV_BR_PLANE_COUNT) = 0;
}

}  // namespace

// Works in a local table first, so a failure leaves the context's offsets as they were.
// WriteEveryCopy and dSwvLoadProgramLiterals refuse a negative offset, which is how -1 blocks
// writes to a type without a region.
DWORD dSwvComputeRegionOffsets(SwvExecContext* pContext) {
  if (!pContext) return SWV_ERR_INVALID;
  uint64_t offsets[SWV_REGION_TYPES];
  if (!RegionOffsets(pContext, offsets)) return SWV_ERR_INVALID;
  for (DWORD t = 0; t < SWV_REGION_TYPES; ++t)
    pContext->alRegionOffset[t] = offsets[t] == ~0ull ? -1 : static_cast<LONG>(offsets[t]);
  return SWV_OK;
}

// Zero stands for a size that does not fit 31 bits, for the block and the copy alike, and
// dSwvLayoutRegisterFiles refuses either. The unnamed parameter has no effect on the result.
DWORD ulSwvWorkerBlockSize(const SwvExecContext* pContext, const DWORD*, DWORD* pcjBatch, DWORD* pcjCopy) {
  const uint64_t cjCopy = CopyBytes(pContext);
  const uint64_t cjBlock = BlockBytes(pContext, cjCopy);
  if (pcjBatch) *pcjBatch = SWV_BATCH_RECORD_BYTES;
  if (pcjCopy) *pcjCopy = cjCopy <= kMaxBlock ? static_cast<DWORD>(cjCopy) : 0;
  return cjBlock <= kMaxBlock ? static_cast<DWORD>(cjBlock) : 0;
}

// Entry i lies i × 16 bytes from the start of a copy, so an index cannot move without the code
// that reads it. Entries 100 to 107, 176 and 190 depend on the limits or the lane count and go
// stale when those change; the layout refills the pool on each successful call.
void vSwvFillConstPool(SwvExecContext* pContext) {
  struct Entry {
    WORD index;
    DWORD lanes[4];
  };
  auto x4 = [](WORD i, DWORD v) { return Entry{i, {v, v, v, v}}; };
  auto dbl = [](WORD i, DWORD hi) { return Entry{i, {0, hi, 0, hi}}; };
  const SwvExecContext* c = pContext;
  // The limits here are the adjusted ones: a caller's 256 float constants have become 257, so
  // entry 105 holds 4112 and entries 106 and 107 hold the bits of -258.0 and 258.0.
  const Entry kEntries[] = {
      x4(72, 0xBF800000), x4(73, 0xBF000000), x4(74, 0), x4(75, 0x3F000000), x4(76, 0x3E800000),
      x4(77, 0x3E000000), x4(78, 0x3F800000), x4(79, 0x40000000), x4(80, 0x40400000), x4(81, 0x3FB8AA3B),
      x4(82, 0x42FE0000), x4(83, 0xC2FE0000), x4(84, 0x4B800000), x4(85, 0xCB800000), dbl(86, 0xC1E00000),
      dbl(87, 0x41E00000), x4(88, 0x7F7FFFFF), x4(89, 0xFF7FFFFF), x4(90, 0x7F800000), x4(91, 0xFF800000),
      x4(92, 0x7FC00000), x4(93, 0x007FFFFF), x4(94, 0xFFFFFFFF), x4(95, 0x7FFFFFFF), x4(96, 0x80000000),
      x4(97, 1), x4(98, 127), x4(99, 255), x4(100, L(c, SWV_L_TEMPS)), x4(101, L(c, SWV_L1)),
      x4(102, L(c, SWV_L_OUTPUTS)), x4(103, L(c, SWV_L_INPUTS) * 16), x4(104, L(c, SWV_L_OUTPUTS) * 16),
      x4(105, L(c, SWV_L_FLOAT_CONSTS) * 16), x4(106, FloatBits(-static_cast<float>(L(c, SWV_L_FLOAT_CONSTS) + 1.0))),
      x4(107, FloatBits(static_cast<float>(L(c, SWV_L_FLOAT_CONSTS) + 1.0))), x4(108, 0x4B400000),
      x4(109, 0x4EFFFFFF), x4(110, 0xCF000000), x4(111, 0x4F7FFFFF), x4(112, 1022), x4(113, 2046),
      x4(114, 0x3FE00000), x4(115, 0x7FF00000), x4(116, 0x800FFFFF), x4(117, 0x7FF80000), dbl(118, 0x43300000),
      Entry{119, {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF}}, Entry{120, {0, 0x80000000, 0, 0x80000000}},
      dbl(121, 0x3FF00000), x4(122, 0x40490FDB), x4(123, 0x3FC90FDB), x4(124, 0x40C90FDB), x4(125, 0x3E22F983),
      x4(126, 0x437F0000), x4(127, 0x3B808081), x4(128, 0x38000100), x4(129, 0x37800080), x4(130, 0x3B004020),
      x4(131, 0x3A802008), x4(132, 1023), x4(133, 0x38000000), x4(134, 32767), x4(174, 1),
      x4(176, L(c, SWV_L_FLOAT_CONSTS)), x4(177, 0x3C010204), x4(178, 0x30000000), x4(179, 0x2F800000),
      x4(180, 0x4F000000), Entry{181, {0, 1, 2, 3}}, x4(182, 1023), x4(183, 2047), x4(184, 3), x4(185, 0x7C0),
      x4(186, 0x4E800000), x4(187, 63), x4(188, 0x3E0), x4(189, 31), x4(190, c->ulLaneCount),
  };
  // Polynomial coefficients of the generators' math sequences, entries 135-157.
  static constexpr DWORD kCoefficients[23] = {
      0x39658676, 0x411F4C41, 0x40BAAB90, 0x416BE2A7, 0x404A5B25, 0x41F8FE67, 0xC0559A44, 0xC0277093,
      0xBC14E9A4, 0xAF928DCE, 0x3FF09864, 0x401CB5BA, 0xBF6EF637, 0x40841EE4, 0xC07D2EE3, 0x40C00A9A,
      0x2F309231, 0xC2367112, 0x43B06025, 0xC1D2491B, 0x45DCAF16, 0xC2A83530, 0x451C3B82};
  for (DWORD copy = 0; copy < pContext->ulCopies; ++copy) {
    auto* pool = reinterpret_cast<DWORD(*)[4]>(pContext->apbCopy[copy]);
    if (!pool) continue;
    for (const Entry& e : kEntries) memcpy(pool[e.index], e.lanes, 16);
    for (DWORD i = 0; i < 23; ++i)
      for (DWORD& lane : pool[135 + i]) lane = kCoefficients[i];
    // Successive powers of two: entry 158 gets 1 << 1 = 2 and entry 173 gets 1 << 16 = 65536.
    for (DWORD i = 158; i <= 173; ++i)
      for (DWORD& lane : pool[i]) lane = 1u << (i - 157);
  }
}

// Sizes and offsets are worked out before anything changes, so a refusal leaves the context as it
// was. Then the block is kept or replaced, the copies are placed, and offsets, pool and texture
// services are written again. Running out of memory is different: the old block is freed and the
// context is left without copies.
DWORD dSwvLayoutRegisterFiles(SwvExecContext* pContext, const DWORD* pExtentRequest) {
  if (!pContext || !pContext->workerBlock.pCallbacks) return SWV_ERR_INVALID;
  uint64_t offsets[SWV_REGION_TYPES];
  DWORD cjCopy = 0;
  const DWORD cjBlock = ulSwvWorkerBlockSize(pContext, pExtentRequest, nullptr, &cjCopy);
  if (!RegionOffsets(pContext, offsets) || cjBlock == 0 || cjCopy == 0) return SWV_ERR_INVALID;

  SwvBuffer& block = pContext->workerBlock;
  BYTE* pbOld = nullptr;
  // A block that is large enough stays in place, so this call can still succeed after constants
  // were written.
  if (!block.pbData || cjBlock > block.cjCapacity) {
    // A fresh block loses what the copies hold; constants once written are not dropped behind a caller.
    if (pContext->ulConstantsWritten) return SWV_ERR_INVALID;
    const DWORD cjHave = block.pbData ? block.cjCapacity : 0;
    // Grows in 4096-byte steps over the present capacity: from 65536 to a need of 70000, the
    // missing 4464 bytes become 8192 and the new capacity is 73728.
    const uint64_t cjNew = cjHave + Align(uint64_t{cjBlock} - cjHave, 4096);
    pbOld = block.pbData;
    // The block carries the not-owned flag, so the replacement leaves the old block for us to free.
    void* pvNew = pbOld ? pSwvAlignedReplace(pbOld, SWV_BUF_ALIGN, block.pCallbacks, static_cast<DWORD>(cjNew))
                        : pSwvAlignedAlloc(block.pCallbacks, SWV_BUF_ALIGN, static_cast<DWORD>(cjNew));
    if (!pvNew) {
      if (pbOld) vSwvBlockFree(block.pCallbacks, pbOld);
      block.pbData = nullptr;
      block.cjCapacity = block.cjUsed = 0;
      for (DWORD i = 0; i < SWV_MAX_COPIES; ++i) pContext->apbCopy[i] = pContext->apbBatch[i] = nullptr;
      return SWV_ERR_NOMEMORY;
    }
    // Each block installed here needs the flag, because the next replacement relies on
    // pSwvAlignedReplace not freeing it; without it the old block would be freed there and again
    // below.
    pSwvBlockHeader(pvNew)->flFlags |= SWV_BLOCK_NOT_OWNED;
    block.pbData = static_cast<BYTE*>(pvNew);
    block.cjCapacity = static_cast<DWORD>(cjNew);
  }
  block.cjUsed = cjBlock;
  pContext->cjCopy = cjCopy;
  // The order matters: placement needs the new pbData and cjCopy, and the pool fill needs the copy
  // pointers that placement sets.
  PlaceCopies(pContext);
  dSwvComputeRegionOffsets(pContext);
  vSwvFillConstPool(pContext);
  // A new block holds whatever its memory held: the services come from the context, never from it.
  vSwvSetTextureServices(pContext, &pContext->textureServices);
  // Zeroes the last register of bank 0, the one dSwvInitCompileContext adds to the caller's count.
  // dSwvWriteConstants keeps callers away from it.
  for (DWORD copy = 0; copy < pContext->ulCopies; ++copy)
    memset(FloatRegister(pContext, copy, 0, L(pContext, SWV_L_FLOAT_CONSTS) - 1), 0, pContext->ulLaneCount * 4);
  if (pbOld) vSwvBlockFree(block.pCallbacks, pbOld);
  if (pExtentRequest) {
    pContext->aulExtents[0] = pExtentRequest[1];
    pContext->aulExtents[1] = pExtentRequest[2];
  }
  return SWV_OK;
}

DWORD dSwvAllocRegisterFiles(SwvExecContext* pContext) {
  if (!pContext || !pContext->pCallbacks) return SWV_ERR_INVALID;
  SwvBuffer& block = pContext->workerBlock;
  if (dSwvBufInit(&block, pContext->pCallbacks, 1) != SWV_OK) return SWV_ERR_NOMEMORY;
  // The layout frees the old block itself after a replacement, so this first block must already
  // carry the flag.
  pSwvBlockHeader(block.pbData)->flFlags |= SWV_BLOCK_NOT_OWNED;
  const DWORD extents[3] = {0, 0, 0};
  return dSwvLayoutRegisterFiles(pContext, extents);
}

// The whole limits array is copied, so pLimits must supply as many words as aulLimits holds.
// pEmitter and pWorkers may be null: CPU type, tuning and ISA level then count as 0, and there is
// one copy.
DWORD dSwvInitCompileContext(void* pInterpreter, DWORD ulModeFlags, SwvExecContext* pContext, const DWORD* pLimits,
                             const SwvCallbacks* pCallbacks, SwvEmitter* pEmitter, const SwvWorkerInfo* pWorkers) {
  if (!pContext || !pLimits || !pCallbacks) return SWV_ERR_INVALID;
  SwvExecContext& c = *pContext;
  memcpy(c.aulLimits, pLimits, sizeof c.aulLimits);
  c.pInterpreter = pInterpreter;
  c.ulInterpreter = pInterpreter != nullptr;
  c.aulLimits[SWV_L_TEMPS] += 32;
  c.pCallbacks = pCallbacks;
  c.pEmitter = pEmitter;
  c.ulModeFlags = ulModeFlags;
  c.ulComponentOffsetSwitch = 0;
  c.pBroadcastList = nullptr;
  c.ulBroadcastCount = c.ulBroadcastSwitch = 0;
  c.ulLaneCount = 4;
  c.ulComponentShift = 4;
  c.cjEntry = 64;
  // Makes room for the register that the layout zeroes. A count of 0 stays 0 so that the check
  // below rejects it; adding first would hide it.
  if (c.aulLimits[SWV_L_FLOAT_CONSTS]) c.aulLimits[SWV_L_FLOAT_CONSTS] += 1;
  // Each region must hold at least what the code generators and the pool entries address.
  if (c.aulLimits[SWV_L_FLOAT_CONSTS] == 0 || c.aulLimits[SWV_L_BANKS] == 0 ||
      c.aulLimits[SWV_L_IN_BINDINGS] > SWV_MAX_BINDINGS || c.aulLimits[SWV_L_OUT_BINDINGS] > SWV_MAX_BINDINGS)
    return SWV_ERR_INVALID;

  const DWORD ulCpuType = pEmitter ? pEmitter->ulCpuType : 0;
  const DWORD ulTuning = pEmitter ? pEmitter->ulTuning : 0;
  if (pWorkers) {
    c.pWorkerTable = pWorkers->pWorkerTable;
    DWORD ulCopies = pWorkers->ulWorkerCount + 1 < SWV_MAX_COPIES ? pWorkers->ulWorkerCount + 1 : SWV_MAX_COPIES;
    // Flag 0x10000 without 0x40000 forces a single copy, as does an empty worker set.
    if ((ulModeFlags & 0x50000) == 0x10000 || pWorkers->ulWorkerCount == 0) ulCopies = 1;
    c.ulCopies = ulCopies;
    // The low half sets vertices per part and the high half primitives; a zero half takes a
    // default. 0x02000080 gives 128 vertices and 512 primitives.
    const DWORD ulVertices = pWorkers->ulThreadParam & 0xFFFF, ulPrims = pWorkers->ulThreadParam >> 16;
    c.ulVerticesPerPart = ulVertices ? ulVertices : ulCpuType == 5 ? 192 : 256;
    c.ulPrimitivesPerPart = ulPrims ? ulPrims : (ulTuning & 1) ? (ulCpuType == 5 ? 2560 : 512) : 32768;
  } else {
    c.ulCopies = 1;
    c.ulVerticesPerPart = 256;
    c.ulPrimitivesPerPart = 32768;
  }
  for (DWORD j = 0; j < SWV_MAX_COPIES; ++j) c.aJobs[j] = {0, j, pContext, 0};

  const DWORD ulStatus = dSwvAllocRegisterFiles(pContext);
  if (ulStatus != SWV_OK) return ulStatus;
  FillBatchDefaults(c.apbBatch[0]);

  DWORD ulBufStatus = SWV_OK;
  for (DWORD i = 0; i < c.ulCopies; ++i) InitBufferSlot0(&c.aMarkers[i], pCallbacks, &ulBufStatus);
  InitBufferSlot0(&c.auxOutput, pCallbacks, &ulBufStatus);
  InitBufferSlot0(&c.tailStaging, pCallbacks, &ulBufStatus);
  InitBufferSlot0(&c.indexList, pCallbacks, &ulBufStatus);
  InitBufferSlot0(&c.packedOutput, pCallbacks, &ulBufStatus);
  if (ulBufStatus != SWV_OK) return ulBufStatus;

  c.pCompilerTable = kCompilerTable;
  // Counts, lists and binding tables must be cleared together, because dSwvBindInput trusts a
  // slot's old ulBound to tell whether the slot is already listed.
  c.ulActiveInputs = c.ulActiveOutputs = 0;
  memset(c.aulActiveInputs, 0, sizeof c.aulActiveInputs);
  memset(c.aulActiveOutputs, 0, sizeof c.aulActiveOutputs);
  memset(c.aInputs, 0, sizeof c.aInputs);
  memset(c.aOutputs, 0, sizeof c.aOutputs);
  for (LONG& lOffset : c.alRoutineOffsets) lOffset = -1;
  const DWORD ulLevel = pEmitter ? pEmitter->ulIsaLevel : 0;
  // The interpreter takes the basic table whatever the CPU offers. SSE2 is tested before SSE so
  // that its table wins when both bits are set.
  if (c.ulInterpreter) c.pBatchTable = &SwvBatchTableBasic;
  else if (ulLevel & SWV_ISA_SSE2) c.pBatchTable = &SwvBatchTableFull;
  else if (ulLevel & SWV_ISA_SSE) c.pBatchTable = &SwvBatchTableFourKind;
  else c.pBatchTable = &SwvBatchTableBasic;

  // The pre-generated routines come from the second pool.
  c.routineCode = {nullptr, 0, 0, SWV_BUF_ALIGN, 0, pCallbacks};
  // The flag is stored in the block header, which is how vSwvBlockFree later picks pfnFree2 to
  // match pfnAlloc2.
  void* pvCode = pSwvAlignedAllocFlags(pCallbacks, SWV_BUF_ALIGN, SWV_BUF_FIRST_CAPACITY, SWV_BLOCK_SECOND_POOL);
  if (!pvCode) return SWV_ERR_NOMEMORY;
  c.routineCode.pbData = static_cast<BYTE*>(pvCode);
  c.routineCode.cjCapacity = SWV_BUF_FIRST_CAPACITY;
  return SWV_OK;
}

// The copy and batch pointers lie inside workerBlock, so they are cleared once it has been
// released.
void vSwvFreeExecContext(SwvExecContext* pContext) {
  if (!pContext) return;
  for (SwvBuffer& b : pContext->aMarkers) vSwvBufFree(&b);
  vSwvBufFree(&pContext->auxOutput);
  vSwvBufFree(&pContext->tailStaging);
  vSwvBufFree(&pContext->indexList);
  vSwvBufFree(&pContext->packedOutput);
  vSwvBufFree(&pContext->routineCode);
  vSwvBufFree(&pContext->workerBlock);
  vSwvBufFree(&pContext->inputRoutines);
  for (DWORD i = 0; i < SWV_MAX_COPIES; ++i) pContext->apbCopy[i] = pContext->apbBatch[i] = nullptr;
}

namespace {

// Copies count registers of entry size cj from the data into every copy at region offset + first × cj.
DWORD WriteEveryCopy(SwvExecContext* c, DWORD ulRegionType, DWORD ulFirst, const SwvConstantWrite* r, DWORD cj,
                     uint64_t ulBase = 0) {
  if (!c->workerBlock.pbData || c->alRegionOffset[ulRegionType] < 0) return SWV_ERR_INVALID;
  for (DWORD copy = 0; copy < c->ulCopies; ++copy)
    memcpy(c->apbCopy[copy] + c->alRegionOffset[ulRegionType] + (ulBase + ulFirst) * cj, r->pvData,
           uint64_t{r->ulCount} * cj);
  c->ulBroadcastSwitch = 0;
  // From here on dSwvLayoutRegisterFiles refuses to move to a new block, which would lose these
  // values.
  c->ulConstantsWritten = 1;
  return SWV_OK;
}

}  // namespace

// The bound is one below the limit, which keeps the added register of each bank out of reach: with
// 257 registers a write may cover 0 to 255. Setup rejects a limit of 0, so the subtraction does
// not wrap. ulFloatBank changes only after the data was written.
DWORD dSwvWriteConstants(const SwvConstantWrite* pRequest, SwvExecContext* pContext) {
  if (!pRequest || !pContext || (pRequest->ulCount && !pRequest->pvData)) return SWV_ERR_INVALID;
  if (!InRange(pRequest->ulFirst, pRequest->ulCount, L(pContext, SWV_L_FLOAT_CONSTS) - 1) ||
      pRequest->ulBank >= L(pContext, SWV_L_BANKS))
    return SWV_ERR_INVALID;
  const DWORD ulStatus = WriteEveryCopy(pContext, SWV_RT_FLOAT, pRequest->ulFirst, pRequest, 16,
                                        uint64_t{pRequest->ulBank} * L(pContext, SWV_L_FLOAT_CONSTS));
  if (ulStatus == SWV_OK) pContext->ulFloatBank = pRequest->ulBank;
  return ulStatus;
}

DWORD dSwvWriteConstantsInt(const SwvConstantWrite* pRequest, SwvExecContext* pContext) {
  if (!pRequest || !pContext || (pRequest->ulCount && !pRequest->pvData)) return SWV_ERR_INVALID;
  if (!InRange(pRequest->ulFirst, pRequest->ulCount, L(pContext, SWV_L_INT_CONSTS))) return SWV_ERR_INVALID;
  return WriteEveryCopy(pContext, SWV_RT_INT, pRequest->ulFirst, pRequest, 16);
}

// Each bool is one 4-byte word, so writing 3 values from register 2 copies 12 bytes to offset 8 of
// the region.
DWORD dSwvWriteConstantsBool(const SwvConstantWrite* pRequest, SwvExecContext* pContext) {
  if (!pRequest || !pContext || (pRequest->ulCount && !pRequest->pvData)) return SWV_ERR_INVALID;
  if (!InRange(pRequest->ulFirst, pRequest->ulCount, L(pContext, SWV_L_BOOL_CONSTS))) return SWV_ERR_INVALID;
  return WriteEveryCopy(pContext, SWV_RT_BOOL, pRequest->ulFirst, pRequest, 4);
}

// Keeps the active list in step with ulBound. Rebinding a bound slot replaces its data but leaves
// its place in the list.
DWORD dSwvBindInput(SwvExecContext* pContext, const SwvBindRequest* pRequest) {
  if (!pContext || !pRequest || pRequest->ulKind > 1) return SWV_ERR_INVALID;
  const bool bOutput = pRequest->ulKind == 1;
  const DWORD ulLimit = L(pContext, bOutput ? SWV_L_OUT_BINDINGS : SWV_L_IN_BINDINGS);
  if (pRequest->ulIndex >= ulLimit || pRequest->ulIndex >= SWV_MAX_BINDINGS) return SWV_ERR_INVALID;
  SwvStreamBinding* pBinding = (bOutput ? pContext->aOutputs : pContext->aInputs) + pRequest->ulIndex;
  DWORD* pList = bOutput ? pContext->aulActiveOutputs : pContext->aulActiveInputs;
  DWORD& ulCount = bOutput ? pContext->ulActiveOutputs : pContext->ulActiveInputs;
  const DWORD ulWasBound = pBinding->ulBound;
  *pBinding = pRequest->binding;
  if (pBinding->ulBound && !ulWasBound) {
    if (ulCount < SWV_MAX_BINDINGS) pList[ulCount++] = pRequest->ulIndex;
  } else if (!pBinding->ulBound && ulWasBound) {
    for (DWORD i = 0; i < ulCount; ++i) {
      if (pList[i] != pRequest->ulIndex) continue;
      // Closes the gap and keeps the order: removing 2 from {0, 2, 5} gives {0, 5, 5}, and the
      // next line leaves {0, 5, 0} with a count of 2.
      memmove(pList + i, pList + i + 1, (ulCount - i - 1) * sizeof(DWORD));
      pList[--ulCount] = 0;
      break;
    }
  }
  return SWV_OK;
}

namespace {

// The bound variant of the run's variant index, or the second-stage program.
const SwvCompiledVariant* CurrentVariant(const SwvExecContext* c) {
  // This index is tested first because the second-stage program has its own run parameter and is
  // not looked up in apBound.
  if (c->ulVariantIndex >= SWV_VARIANT_SECOND_STAGE)
    return reinterpret_cast<const SwvCompiledVariant*>(static_cast<uintptr_t>(c->aulRunParams[SWV_RP_SECOND_STAGE]));
  const auto* pDraw = reinterpret_cast<const SwvDrawRecord*>(static_cast<uintptr_t>(c->aulRunParams[SWV_RP_BINDING]));
  const SwvBoundVariant* pBound = pDraw ? pDraw->apBound[c->ulVariantIndex] : nullptr;
  return pBound ? pBound->pCompiled : nullptr;
}

}  // namespace

DWORD dSwvLoadProgramTable(SwvExecContext* pContext) {
  if (!pContext) return SWV_ERR_INVALID;
  const SwvCompiledVariant* pVariant = CurrentVariant(pContext);
  if (!pVariant) return SWV_ERR_INVALID;
  // The values would go 16 KB into the literal region, which holds 16 KB: the copies have no room for them.
  return pVariant->pConstBlockValues ? SWV_ERR_UNSUPPORTED : SWV_OK;
}

DWORD dSwvLoadProgramLiterals(SwvExecContext* pContext) {
  if (!pContext) return SWV_ERR_INVALID;
  const SwvCompiledVariant* pVariant = CurrentVariant(pContext);
  if (!pVariant) return SWV_ERR_INVALID;
  if (!pVariant->pLiteralTable || pVariant->ulLiteralCount == 0) return SWV_OK;
  // Register 0 of the region is not a literal: the table starts at register 1.
  if (pVariant->ulLiteralCount > SWV_LITERAL_REGION_BYTES / 16 - 1) return SWV_ERR_INVALID;
  const LONG lRegion = pContext->alRegionOffset[SWV_RT_LITERAL];
  if (!pContext->workerBlock.pbData || lRegion < 0) return SWV_ERR_INVALID;
  // Adding 16 skips register 0. ulConstantsWritten is not set here, so a later layout may still
  // take a new block, and the literals must then be loaded again.
  for (DWORD copy = 0; copy < pContext->ulCopies; ++copy)
    memcpy(pContext->apbCopy[copy] + lRegion + 16, pVariant->pLiteralTable, pVariant->ulLiteralCount * 16);
  return SWV_OK;
}
