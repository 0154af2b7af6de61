// Family-8 shader objects: slots 46-48 and 62-63, building a program in its compile slot, the worker
// compiles and their hand-off, the code upload, and the program choice during validation.
#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/compile_slots.h"
#include "hwl/known_streams.h"
#include "hwl8/context_state.h"
#include "hwl8/settings.h"
#include "hwl8/shaders.h"
#include "il/il_buffer.h"
#include "validate_parts.h"
#include "win/status.h"

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG kCtxFlagKernelFeature = 0x10000;  // set by the special render state of type 4

// A null settings block counts as ulMTE = 1, so the choice then rests on the workers alone; with a
// settings block, ulMTE = 0 forces every compile onto the calling thread.
bool bHasWorkers(const D3dContext* c) { return bHwlHasCompileWorkers(c) != FALSE; }
bool bUseWorkers(const D3dContext* c) {
  const Hwl8Settings* t = pHwl8Settings(c->pDevice);
  return bHasWorkers(c) && (t ? t->ulMTE : 1) != 0;
}
ULONG ulSlots(const D3dContext* c) { return ulHwlCompileSlots(c, HWL8_COMPILE_SLOTS); }
// A stored slot number outside the current slot count falls back to slot 0, which keeps the
// lookups into aWork, the bindings and the IL buffers in range. With 2 slots, a stored 5 becomes
// 0.
ULONG ulSlotOf(const D3dContext* c, const Hwl8Program* p) { return p->ulCompileSlot < ulSlots(c) ? p->ulCompileSlot : 0; }
WorkerRecord* pWorker(const D3dContext* c, ULONG slot) { return pHwlCompileWorker(c, slot); }
Hwl8CompilerBinding* pBinding(const HwlContextState* s, ULONG slot) {
  return static_cast<Hwl8CompilerBinding*>(s->apWorkerBinding[slot]);
}
// Slot n translates into IL buffer n + 1, so slot 0 uses buffer 1 and buffer 0 is left to the main
// IL. bCopyMainIl must keep the same offset of one.
IlTokenBuffer* pSlotIl(D3dContext* c, ULONG slot) { return &c->aIlBuffers[1 + slot]; }

BOOL bCopyMainIl(D3dContext* c, ULONG slot) { return bHwlCopyMainIl(c, 1 + slot); }

void vStartJob(D3dContext* c, ULONG slot, PFN_WORKER_JOB job, void* argument) {
  vHwlStartCompileJob(c, slot, job, argument);
}
ULONG ulTakeSlot(D3dContext* c, HwlContextState* s) { return ulHwlTakeCompileSlot(c, &s->ulSlotCounter, HWL8_COMPILE_SLOTS); }
void vPending(Hwl8Program* p, LONG v) { vHwlSetPending(&p->lPendingCompile, v); }
bool bPending(const Hwl8Program* p) { return bHwlPending(&p->lPendingCompile); }

void APIENTRY vVertexJobEntry(PVOID job) { lHwl8VertexCompileJob(static_cast<Hwl8VertexJob*>(job)); }
void APIENTRY vPixelJobEntry(PVOID job) { lHwl8PixelCompileJob(static_cast<Hwl8PixelJob*>(job)); }

void vFreeProgramCode(D3dContext* c, Hwl8Program* p) {
  DeviceRecord* d = c->pDevice;
  const CmdBuf* cur = pCmdBufCurrent(d);
  // A block marked MEMBLOCK_SYSTEM owns the copy and releases it below, so freeing the pointer
  // here as well would free it twice.
  if (p->pvSystemCopy && !(p->Mem.ulState & MEMBLOCK_SYSTEM)) EngFreeMem(p->pvSystemCopy);
  p->pvSystemCopy = nullptr;
  p->bFlags &= ~HWL8_PROGRAM_UPLOAD_PENDING;
  // The GPU may still run the code: it goes when the current buffer's fence passes.
  vHwFreeMemBlock(&p->Mem, d, (p->Mem.ulState & MEMBLOCK_SYSTEM) ? 0 : cur ? cur->ulFence : 0);
}

}  // namespace

// ---- building a program in its slot ----

HRESULT dHwl8BuildVertexProgram(D3dContext* context, VsObject* vs, Hwl8Program* program, BOOL onWorker) {
  // Runs on the calling thread or on a worker. The code lands in program->Mem, and the work
  // record, IL buffer and compiler binding all come from the program's slot, so compiles in
  // different slots do not share scratch data.
  HwlContextState* s = pHwl8State(context);
  if (!s) return kInternalError;
  const ULONG slot = ulSlotOf(context, program);
  Hwl8SlotWork& work = s->aWork[slot];
  IlTokenBuffer* il = pSlotIl(context, slot);
  // A refusal before the compile leaves no answer of an earlier compile behind.
  if (Hwl8CompilerBinding* b = pBinding(s, slot)) b->ulLastResult = 0;
  // The slot is reused from shader to shader, so the whole translator state is cleared before the
  // options are set; otherwise option bits of the previous shader would leak into this one.
  std::memset(&work.Vs, 0, sizeof(work.Vs));
  work.Vs.ulFogOwnOutput = 1;
  // The kernel-feature render state (context flag 0x10000) asks for the point size as its own output.
  if ((context->ulFlags & kCtxFlagKernelFeature) && bKmmHasFeature(context->pDevice))
    work.Vs.ulOptionBits |= IL_VS_OPT_POINT_SIZE_55;
  // Without VS_FLAG_FUNCTION there are no tokens to translate: the caller must already have put
  // the IL into this slot's buffer with bCopyMainIl. An empty buffer at this point is the compile
  // failure tested after this block.
  if (vs->ulFlags & VS_FLAG_FUNCTION) {
    if (!il->pBegin && !bIlBufferInit(il)) return kInternalError;
    const IlShaderCode code{vs->ulTokenBytes, vs->pulTokens};
    if (!dIlTranslateVertexShader(&code, &work.Vs, il)) return kInternalError;
    // Both bits are cleared first so that they describe this translation alone and not an earlier
    // build of the same shader.
    vs->ulFlags &= ~(VS_FLAG_FOG_IN_SPECULAR | VS_FLAG_WROTE_SPECULAR);
    if (work.Vs.ulWrittenOutputs & IL_VS_WROTE_FOG_IN_SPECULAR) vs->ulFlags |= VS_FLAG_FOG_IN_SPECULAR;
    if (work.Vs.ulWrittenOutputs & IL_VS_WROTE_SPECULAR) vs->ulFlags |= VS_FLAG_WROTE_SPECULAR;
  }
  if (!il->pBegin) return kCompileFailed;
  // The compile call gets vs and the memory block but not the program itself, so the shader must
  // point at the right program before the call.
  pHwl8Vs(vs)->pProgram = program;
  // cUsed counts dwords while the compiler takes bytes: 300 tokens are passed as 1200.
  const BOOL ok = bHwl8CompileVertexProgram(pBinding(s, slot), context->pDevice, vs, il->pBegin, il->cUsed * 4,
                                            &program->Mem, onWorker);
  return ok ? S_OK : kCompileFailed;
}

HRESULT dHwl8BuildPixelProgram(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant,
                               BOOL onWorker) {
  HwlContextState* s = pHwl8State(context);
  // Builds one variant of a pixel shader from its key. The key words select the translator's
  // options, and the tail of the key carries the constant rows to compile in.
  if (!s) return kInternalError;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  const ULONG slot = ulSlotOf(context, &variant->Program);
  Hwl8SlotWork& work = s->aWork[slot];
  IlTokenBuffer* il = pSlotIl(context, slot);
  if (Hwl8CompilerBinding* b = pBinding(s, slot)) b->ulLastResult = 0;
  // On a worker the key was stored before the hand-off: the record is read on the other thread.
  if (!onWorker && key != variant->aulKey) std::memcpy(variant->aulKey, key, sizeof(variant->aulKey));
  IlPsState& o = work.Ps;
  std::memset(&o, 0, sizeof(o));
  o.ulFog = key[1];
  o.ulFogMode = key[3];
  // Constants 224 to 226 are fixed here for the fog parameters, the fog colour and the alpha
  // smoothing, so whatever loads these constants has to use the same indices.
  o.ulFogParamConst = 224;
  o.ulFogColorConst = 225;
  o.ulProjectedMask = key[5];
  o.ulCubeMask = key[6];
  o.ulCompareMask = key[10];
  // Targets of the R32F and G16R16 kinds take the packed colour the program writes (key dwords 12-13).
  o.ulColorConvMask[0] = key[12];
  o.ulColorConvMask[1] = key[13];
  // Key dword 9 is zero for no smoothing, 1 for scale and 2 for pattern; any other value, such as
  // 3, selects the derivative form.
  if (key[9]) {
    o.ulAlphaSmooth = key[9] == 1 ? IL_PS_SMOOTH_SCALE : key[9] == 2 ? IL_PS_SMOOTH_PATTERN : IL_PS_SMOOTH_DERIVATIVE;
    o.ulAlphaSmoothConst = 226;
  }
  // These are local copies because the known-stream step may replace pointer and length; the
  // shader object keeps its own tokens.
  const DWORD* tokens = ps->pulTokens;
  ULONG cj = ps->ulTokenBytes;
  if (context->ulAppId == 140) {
    vHwlApplyKnownStream(pHwl8FindKnownStream(140, tokens, cj), context->pDevice, &hw->ulVariantFlags, &tokens, &cj);
  }
  if (!il->pBegin && !bIlBufferInit(il)) return kInternalError;
  if (!tokens || dIlTranslatePixelShader(cj, tokens, &o, il) != IL_PS_OK) return kInternalError;
  // Read after the known-stream step, which receives ulVariantFlags by address, so that a bit it
  // changes already counts for this build.
  const ULONG flags = hw->ulVariantFlags;
  // The booleans come from the slot's own copy, taken before the build starts, and not from the
  // context, whose values the application may change while a worker compiles.
  const ULONG* bools = (flags & HWL8_PSV_BOOLS) ? work.aulBool : nullptr;
  const ScIndexedConstRow* rows = nullptr;
  ULONG rowCount = 0;
  if (flags & HWL8_PSV_CONSTS) {
    // The count is the smallest of key dword 15, 8 and the context's pixel constant count: 12
    // asked for with 5 constants present gives 5. The rows are read from the variant's stored key
    // starting at dword 16, so that key must be in place by now.
    rowCount = key[15] < 8 ? key[15] : 8;
    if (rowCount > context->Consts.ulPixelFloatCount) rowCount = context->Consts.ulPixelFloatCount;
    rows = reinterpret_cast<const ScIndexedConstRow*>(&variant->aulKey[16]);
  }
  if (!bHwl8CompilePixelProgram(pBinding(s, slot), context, ps, variant, il->pBegin, il->cUsed * 4,
                                &variant->Program.Mem, bools, bools ? 16 : 0, rows, rowCount, onWorker))
    return kCompileFailed;
  variant->ulProgramWord = ps->ulVersion;
  const bool boolOpt = context->Settings.ulBoolConstOpt != 0;
  const bool many = (hw->ulVariantFlags & HWL8_PSV_MANY) != 0;
  // The flags set here steer later builds: the boolean and constant arguments of this build were
  // chosen above from the earlier flag value.
  if ((boolOpt && many && ps->ulAppBoolMask) || (hw->ulVariantFlags & HWL8_PSV_SPECIALISE)) {
    if (boolOpt && many) {
      hw->ulVariantFlags |= HWL8_PSV_BOOLS;
      hw->Default.aulKey[14] = 0x80000000;  // no built key holds it: the default never matches one again
    }
    if ((hw->ulVariantFlags & HWL8_PSV_SPECIALISE) && !(hw->ulVariantFlags & HWL8_PSV_NO_CONSTS))
      hw->ulVariantFlags |= HWL8_PSV_CONSTS;
  }
  // The shader-wide sampler mask and stage count are refreshed by the default variant alone. The
  // stage count is the larger of the two counts, so 2 stages with 5 texture coordinates give 5.
  if (variant == &hw->Default) {
    hw->ulSamplerMask |= variant->ulSamplerMask;
    const Hwl8PixelVariant* cur = hw->pCurrent ? hw->pCurrent : variant;
    hw->ulStageCount = cur->ulStageCount > cur->ulTexCoordCount ? cur->ulStageCount : cur->ulTexCoordCount;
  }
  return S_OK;
}

// ---- code upload ----

void vHwl8FinishCompile(D3dContext* context, Hwl8Program* program) {
  // The wait is on the slot recorded in the program, so ulCompileSlot must be stored before the
  // job starts. A program that is not pending costs no wait.
  if (!bPending(program) || !bHasWorkers(context)) return;
  vHwlWaitCompileSlot(context, ulSlotOf(context, program));
}

void vHwl8UploadProgramRecord(D3dContext* context, Hwl8Program* p) {
  // Moves finished code from its system copy to video memory. It waits for a running worker first,
  // so callers also use it to be sure that no worker is still writing to the program.
  if (!p) return;
  vHwl8FinishCompile(context, p);
  if (!(p->bFlags & HWL8_PROGRAM_UPLOAD_PENDING)) return;
  DeviceRecord* d = context->pDevice;
  const MemBlock& m = p->Mem;
  AllocRequest req = {};
  req.ulKindCount = m.ulKindCount;
  std::memcpy(req.aulKind, m.aulKind, sizeof(req.aulKind));
  req.ulAlignment = m.ulAlignment;
  // An alignment of zero is treated as 1 to avoid dividing by zero. The size is rounded up to the
  // alignment: 1000 bytes at 256 become 1255 / 256 * 256 = 1024.
  const ULONG a = m.ulAlignment ? m.ulAlignment : 1;
  req.ulSize = (p->ulCodeBytes + a - 1) / a * a;
  req.ulFlags = 0x100401;
  AllocRecord video = {};
  if (req.ulSize) vAllocCreate(&video, d, &req);
  if (!video.pvDriver) return;  // the copy stays: a later use tries again
  if (p->pvSystemCopy) {
    AllocLockRequest lock = {};
    auto* to = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(llAllocLock(&video, d, &lock)));
    if (to) std::memcpy(to, p->pvSystemCopy, p->ulCodeBytes);
    bAllocUnlock(d, 0, &video);
  }
  // The old block must go before Mem.Alloc is overwritten, or its allocation record would be lost.
  // Fence 0 is enough because the GPU runs the video copy and not this one.
  vHwFreeMemBlock(&p->Mem, d, 0);  // the system copy
  p->pvSystemCopy = nullptr;
  p->Mem.Alloc = video;
  p->Mem.ulState = MEMBLOCK_ALLOCATED;
  p->Mem.bSystemMemory = 0;
  // Cleared last, once Mem describes the video allocation. While the bit is set,
  // lHwl8UploadPixelProgram reports 0 and a later use repeats the upload.
  p->bFlags &= ~HWL8_PROGRAM_UPLOAD_PENDING;
}

LONG lHwl8UploadPixelProgram(D3dContext* context, Hwl8Program* program) {
  vHwl8UploadProgramRecord(context, program);
  return program && program->Mem.Alloc.pvDriver && !(program->bFlags & HWL8_PROGRAM_UPLOAD_PENDING) ? 1 : 0;
}

// ---- worker compiles ----

void vHwl8InitCompileJobs(D3dContext* context, HwlContextState* s) {
  // A worker receives nothing but the job pointer, so each job carries its context and state for
  // good; queueing fills in just the per-compile fields.
  for (ULONG i = 0; i < HWL8_COMPILE_SLOTS; ++i) {
    s->aPixelJob[i] = {};
    s->aPixelJob[i].pContext = context, s->aPixelJob[i].pState = s;
    s->aVertexJob[i] = {};
    s->aVertexJob[i].pContext = context, s->aVertexJob[i].pState = s;
  }
  s->ulSlotCounter = 0;
}
// context.cpp fills the jobs once the context is made.
void vHwl8FillCompileJobs(D3dContext* context, HwlContextState* state) { vHwl8InitCompileJobs(context, state); }

HRESULT dHwl8QueueVertexCompile(D3dContext* context, VsObject* vs, Hwl8Program* program) {
  HwlContextState* s = pHwl8State(context);
  const ULONG slot = ulTakeSlot(context, s);
  // The copy is made on the calling thread before the job starts, so the worker never reads the
  // main IL buffer.
  if (!(vs->ulFlags & VS_FLAG_FUNCTION) && !bCopyMainIl(context, slot)) {
    // The slot is already taken but no job will run in it, so the idle event is set here by hand
    // and the pending mark is dropped; no worker would do either.
    EngSetEvent(pWorker(context, slot)->pIdleEvent);
    vPending(program, 0);
    return E_OUTOFMEMORY;
  }
  Hwl8VertexJob& job = s->aVertexJob[slot];
  job.pShader = vs;
  job.pProgram = program;
  job.hrResult = S_OK;
  // Stored before the start because the build on the worker finds its scratch data through this
  // number, and vHwl8FinishCompile waits on it.
  program->ulCompileSlot = slot;
  vStartJob(context, slot, vVertexJobEntry, &job);
  return S_OK;
}

void vHwl8QueuePixelCompile(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant) {
  HwlContextState* s = pHwl8State(context);
  const ULONG slot = ulTakeSlot(context, s);
  Hwl8PixelJob& job = s->aPixelJob[slot];
  job.pShader = ps;
  // The key is copied by value because the caller's array can be gone before the worker reads it:
  // dHwl8PixelShaderCreate passes one from its stack.
  std::memcpy(job.aulKey, key, sizeof(job.aulKey));
  job.pVariant = variant;
  job.hrResult = S_OK;
  // A snapshot of the booleans as they are now, taken before the worker starts, so later changes
  // by the application do not reach this compile.
  if (pHwl8Ps(ps)->ulVariantFlags & HWL8_PSV_BOOLS) {
    std::memcpy(s->aWork[slot].aulBool, context->aulPixelBool, sizeof(s->aWork[slot].aulBool));
    s->aWork[slot].ulBoolCount = 16;
  }
  variant->Program.ulCompileSlot = slot;
  vStartJob(context, slot, vPixelJobEntry, &job);
}

LONG lHwl8VertexCompileJob(Hwl8VertexJob* job) {
  // Kept in a local because the job's pointer is cleared before the pending mark is.
  Hwl8Program* p = job->pProgram;
  job->hrResult = dHwl8BuildVertexProgram(job->pContext, job->pShader, p, TRUE);
  job->pProgram = nullptr;
  // The pending mark falls last: once it reads zero, the other thread may upload or free the
  // program, so the worker must have finished with it.
  vPending(p, 0);
  return job->hrResult;
}

LONG lHwl8PixelCompileJob(Hwl8PixelJob* job) {
  Hwl8PixelVariant* v = job->pVariant;
  // The result stays in the job. lHwl8CompilePixelVariant has already returned S_OK to its caller
  // by then, so a failed worker compile is not seen there.
  job->hrResult = dHwl8BuildPixelProgram(job->pContext, job->pShader, job->aulKey, v, TRUE);
  vPending(&v->Program, 0);
  return job->hrResult;
}

LONG lHwl8CompilePixelVariant(D3dContext* context, PsObject* ps, const ULONG* key, Hwl8PixelVariant* variant) {
  Hwl8PsHw* hw = pHwl8Ps(ps);
  if (bUseWorkers(context)) {
    // Earlier work on the current variant and on this one is finished first, since the key, the
    // slot number and the pending mark of the variant are about to be overwritten.
    if (hw->pCurrent) vHwl8UploadProgramRecord(context, &hw->pCurrent->Program);
    vHwl8UploadProgramRecord(context, &variant->Program);
    // The worker build skips storing the key, so it has to be in the variant before the hand-off.
    if (key != variant->aulKey) std::memcpy(variant->aulKey, key, sizeof(variant->aulKey));
    // Set before queueing; set afterwards, it could follow the worker's own clearing and leave the
    // variant pending with no job to end it.
    vPending(&variant->Program, 1);
    vHwl8QueuePixelCompile(context, ps, key, variant);
    return S_OK;
  }
  HwlContextState* s = pHwl8State(context);
  const ULONG slot = ulSlotOf(context, &variant->Program);
  if (hw->ulVariantFlags & HWL8_PSV_BOOLS) {
    // Copied into the same slot that the build derives from the program, because the build reads
    // the booleans from there and not from the context.
    std::memcpy(s->aWork[slot].aulBool, context->aulPixelBool, sizeof(s->aWork[slot].aulBool));
    s->aWork[slot].ulBoolCount = 16;
  }
  return dHwl8BuildPixelProgram(context, ps, key, variant, FALSE);
}

// ---- the shader slots ----

HRESULT APIENTRY dHwl8VertexShaderCreate(D3dContext* context, VsObject* vs) {
  if (!context || !vs || !pHwl8State(context)) return kCompileFailed;
  Hwl8VsHw* hw = pHwl8Vs(vs);
  Hwl8Program* p = &hw->Program;
  hw->pProgram = p;
  if (bUseWorkers(context)) {
    // Settles an earlier compile of this program before the pending mark is raised for the new
    // one.
    vHwl8UploadProgramRecord(context, p);
    vPending(p, 1);
    return dHwl8QueueVertexCompile(context, vs, p);
  }
  const ULONG slot = ulSlotOf(context, p);
  if (!(vs->ulFlags & VS_FLAG_FUNCTION) && !bCopyMainIl(context, slot)) return E_OUTOFMEMORY;
  return dHwl8BuildVertexProgram(context, vs, p, FALSE);
}

HRESULT APIENTRY dHwl8VertexShaderDestroy(D3dContext* context, VsObject* vs) {
  if (!context || !vs) return kCompileFailed;
  Hwl8VsHw* hw = pHwl8Vs(vs);
  Hwl8Program* p = &hw->Program;
  // Called here for its wait: a worker still compiling would otherwise write into a program whose
  // memory is being freed.
  vHwl8UploadProgramRecord(context, p);
  vFreeProgramCode(context, p);
  if (HwlContextState* s = pHwl8State(context)) {
    // The state's pointers to this shader are cleared so that the next ulHwl8SelectVertexProgram
    // does not read the flags of a destroyed object.
    if (s->pCurrentVs == vs) s->pCurrentVs = nullptr;
    if (s->pBoundVertexProgram == p) s->pBoundVertexProgram = nullptr;
  }
  return S_OK;
}

HRESULT APIENTRY dHwl8PixelShaderCreate(D3dContext* context, PsObject* ps) {
  if (!context || !ps || !pHwl8State(context)) return kCompileFailed;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  hw->ulVariantFlags |= ps->ulFlags & HWL8_PSV_MANY;
  hw->ulVariantLimit = (hw->ulVariantFlags & HWL8_PSV_MANY) ? 1024 : 64;
  hw->Default.pShader = ps;
  ULONG key[HWL8_PS_KEY_WORDS] = {};
  // Set before the compile so that the current variant and the one being compiled are the same
  // from the start.
  hw->pCurrent = &hw->Default;
  return lHwl8CompilePixelVariant(context, ps, key, &hw->Default);
}

HRESULT APIENTRY dHwl8PixelShaderDestroy(D3dContext* context, PsObject* ps) {
  if (!context || !ps) return kCompileFailed;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  vHwl8UploadProgramRecord(context, &hw->Default.Program);
  // The loop advances only because removing a variant unlinks the list head. The in-use mark is
  // dropped first, and a worker still busy with the current variant is waited for.
  while (Hwl8PixelVariant* head = hw->pListHead) {
    if (hw->pCurrent) vHwl8FinishCompile(context, &hw->pCurrent->Program);
    head->bInUse = 0;
    vHwl8RemovePixelVariant(context, head);
  }
  if (hw->pVariantPool) vDevicePoolDestroy(hw->pVariantPool);
  hw->pVariantPool = nullptr;
  // The default variant is embedded in the shader's hardware part and is not taken from the pool,
  // so its code is released separately.
  vFreeProgramCode(context, &hw->Default.Program);
  if (HwlContextState* s = pHwl8State(context)) {
    if (s->pCurrentPs == ps) s->pCurrentPs = nullptr;
    if (s->pBoundPixelProgram == &hw->Default.Program) s->pBoundPixelProgram = nullptr;
  }
  hw->pCurrent = nullptr;
  return S_OK;
}

void APIENTRY dHwl8FinishShaderPrograms(D3dContext* context, VsObject* vs, PsObject* ps) {
  if (!context) return;
  // Only the default variant is settled here; variants in the list are uploaded when validation
  // selects them.
  if (ps) vHwl8UploadProgramRecord(context, &pHwl8Ps(ps)->Default.Program);
  if (vs) vHwl8UploadProgramRecord(context, &pHwl8Vs(vs)->Program);
}

// ---- the program choice during validation ----

ULONG ulHwl8SelectVertexProgram(D3dContext* context, HwlContextState* s) {
  VsObject* n = static_cast<VsObject*>(context->Vs.pCurrentProgram);
  VsObject* o = s->pCurrentVs;
  const bool nFixed = n ? !(n->ulFlags & VS_FLAG_FUNCTION) : context->ulVsHandle == 0;
  const bool oFixed = o ? !(o->ulFlags & VS_FLAG_FUNCTION) : true;
  ULONG result = 0;
  // Returns 1 when there was no previous shader or the kind changed between fixed function and
  // application code, 2 when one fixed-function program replaces another, and 0 otherwise, even if
  // two different application shaders swap.
  if (!o || nFixed != oFixed) result = 1;
  else if (nFixed && n != o) result = 2;
  s->pCurrentVs = n;
  s->pBoundVertexProgram = n ? &pHwl8Vs(n)->Program : nullptr;
  if (n) vHwl8UploadProgramRecord(context, &pHwl8Vs(n)->Program);
  return result;
}

ULONG ulHwl8VertexProgramFlags(const HwlContextState* s, BOOL* bound) {
  *bound = s->pCurrentVs ? TRUE : FALSE;
  return s->pCurrentVs ? s->pCurrentVs->ulFlags : 0;
}

void vHwl8MapVertexProgramInputs(D3dContext* context, HwlContextState* s) {
  VsObject* vs = s->pCurrentVs;
  if (!vs) return;
  Hwl8VsHw* hw = pHwl8Vs(vs);
  vHwl8UploadProgramRecord(context, &hw->Program);
  // Starts with all 32 inputs unused and clears one bit for each register the program reads;
  // register 3 clears bit 2.
  s->ulUnusedInputs = ~0u;
  const ULONG n = hw->ulInputCount < HWL8_VS_INPUT_PAIRS ? hw->ulInputCount : HWL8_VS_INPUT_PAIRS;
  // Register 223 + r names the semantic that the fetches by semantic load into input register r:
  // the register writer sends it for each register the program's list names.
  Hwl8ProgramInfo& info = hw->Program.Info;
  info.ulSemanticCount = 0;
  for (ULONG i = 0; i < n; ++i) {
    const Hwl8VsInput& e = hw->aInput[i];
    const ULONG r = e.bRegister;
    // Registers are numbered from 1, and this range keeps both the shift and the array index
    // within 0 to 31.
    if (r < 1 || r > 32) continue;
    s->ulUnusedInputs &= ~(1u << (r - 1));
    // Usage goes in the low four bits and the usage index in the next four: usage 5 with index 1
    // gives 0x15.
    s->aulInputSemantic[r - 1] = (e.bUsage & 0xFu) | (e.bUsageIndex & 0xFu) << 4;
    s->aulCtxReg[223 + r] = s->aulInputSemantic[r - 1];
    if (info.ulSemanticCount < HWL8_VS_SEMANTICS) info.abSemantic[info.ulSemanticCount++] = static_cast<BYTE>(r);
  }
  // The vertex program's register group (start, semantics, exports) goes out at the end of the
  // state check. Validation bit 10 is the Clear's substitute scissor, not this.
  s->ulGroupDirty |= 0x400;
}

void vHwl8UploadProgram(D3dContext* context, HwlContextState* s) {
  vHwl8UploadProgramRecord(context, s->pBoundVertexProgram);
}

void vHwl8UploadPixelProgram(D3dContext* context, HwlContextState* s) {
  if (s->pBoundPixelProgram) lHwl8UploadPixelProgram(context, s->pBoundPixelProgram);
}

void vHwl8SelectPixelProgram(D3dContext* context, HwlContextState* s) {
  if (!context->bPixelShaderInUse) {
    s->ulValidation |= 2;  // the fixed-function pixel program is wanted
    return;
  }
  auto* ps = static_cast<PsObject*>(context->pCurrentPixelShader);
  s->pCurrentPs = ps;
  if (!ps) return;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  Hwl8PixelVariant* v = hw->pCurrent ? hw->pCurrent : &hw->Default;
  // The upload also waits for a worker, so the program is complete before it becomes the bound
  // one.
  vHwl8UploadProgramRecord(context, &v->Program);
  s->pBoundPixelProgram = &v->Program;
  s->ulValidation |= 1;
  s->ulGroupDirty |= 0xC0;
  if (context->ulAppId == 140) {
    // The bit is written both ways so that the choice of the previous shader does not linger.
    if (hw->ulVariantFlags & HWL8_PSV_POST_FILTER) s->ulValidation |= 0x400;
    else s->ulValidation &= ~0x400u;
  }
}

// Words of the bound pixel shader the validation compares: its version, variant flags, texture use
// and the variant in use.
ULONG ulHwl8PixelProgramWord(const HwlContextState* s, ULONG which) {
  const PsObject* ps = s->pCurrentPs;
  if (!ps) return 0;
  const Hwl8PsHw* hw = pD3dHwPart<const Hwl8PsHw>(ps);
  switch (which) {
    case 0: return ps->ulVersion;
    case 1: return hw->ulVariantFlags;
    case 2: return hw->ulStageCount;
    // The variant's address serves as an identity to compare. A 64-bit build keeps just its low 32
    // bits, so the value must not be turned back into a pointer.
    default: return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(hw->pCurrent));
  }
}
