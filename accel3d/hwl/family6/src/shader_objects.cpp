// Family-6 shader objects: slots 46-48 and 62-65, building vertex programs in their compile slot, the
// worker compiles and their hand-off, the upload on the owning thread, and the validation steps that
// make a shader current.
#include <cstring>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/compile_slots.h"
#include "d3d/d3d_shaders.h"
#include "hwl6/context_state.h"
#include "hwl6/fetch_program.h"
#include "hwl6/settings.h"
#include "hwl6/shaders.h"
#include "il/il_buffer.h"
#include "il/il_fixed_vertex.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);

// Workers are used when the context has them and ulMTE is not 0; a device without settings counts
// as ulMTE 1.
bool bUseWorkers(const D3dContext* c) {
  const Hwl6Settings* t = pHwl6Settings(c->pDevice);
  return bHwlHasCompileWorkers(c) && (t ? t->ulMTE : 1) != 0;
}
ULONG ulSlots(const D3dContext* c) { return ulHwlCompileSlots(c, HWL6_WORKER_SLOTS); }
// A slot number beyond the current slot count falls back to slot 0, so the result can index the
// per-slot arrays.
ULONG ulSlotOf(const D3dContext* c, const Hwl6Program* p) { return p->ulCompileSlot < ulSlots(c) ? p->ulCompileSlot : 0; }
Hwl6CompilerBinding* pBinding(const Hwl6ContextState* s, ULONG slot) {
  return static_cast<Hwl6CompilerBinding*>(s->apWorkerBinding[slot]);
}
// Slot n works in IL buffer n + 1, so slot 0 uses buffer 1. Index 0 is not a slot buffer.
IlTokenBuffer* pSlotIl(D3dContext* c, ULONG slot) { return &c->aIlBuffers[1 + slot]; }

BOOL bCopyMainIl(D3dContext* c, ULONG slot) { return bHwlCopyMainIl(c, 1 + slot); }

// Clears the pointer and the word count together, because dHwl6BuildVertexProgram takes a non-null
// copy as valid IL of that length.
void vFreeIlCopy(Hwl6VsHw* hw) {
  if (hw->pulIlCopy) EngFreeMem(hw->pulIlCopy);
  hw->pulIlCopy = nullptr;
  hw->ulIlWords = 0;
}

// Drops the CPU code and the upload mark before the block goes, so a later vHwl6FinishProgram
// finds nothing to upload. System memory is freed with fence 0, as is any block when there is no
// current buffer.
void vFreeProgramCode(D3dContext* c, Hwl6Program* p) {
  DeviceRecord* d = c->pDevice;
  const CmdBuf* cur = pCmdBufCurrent(d);
  p->pvCpuCode = nullptr;
  p->bFlags &= ~HWL6_PROGRAM_UPLOAD_PENDING;
  // The GPU may still run the code: it goes when the current buffer's fence passes.
  vHwFreeMemBlock(&p->Mem, d, (p->Mem.ulState & MEMBLOCK_SYSTEM) ? 0 : cur ? cur->ulFence : 0);
}

void APIENTRY dHwl6VertexCompileJob(PVOID job);
void APIENTRY vHwl6PixelCompileJob(PVOID job);

// Expects lPendingCompile to be raised already. The job lowers it when done, and the failure path
// here lowers it itself because no job will run.
void vHwl6QueueVertexCompile(D3dContext* c, Hwl6ContextState* s, VsObject* vs, Hwl6VsHw* hw) {
  const ULONG slot = ulHwlTakeCompileSlot(c, &s->ulNextWorkerSlot, HWL6_WORKER_SLOTS);
  // A shader with VS_FLAG_FUNCTION brings its own tokens. A generated one has its IL in the main
  // buffer, so that is copied into the slot on this thread before the job can start.
  if (!(vs->ulFlags & VS_FLAG_FUNCTION) && !bCopyMainIl(c, slot)) {
    // Nothing to compile: the program stays without code and its draws are dropped.
    EngSetEvent(pHwlCompileWorker(c, slot)->pIdleEvent);
    hw->hrWorker = E_OUTOFMEMORY;
    vHwlSetPending(&hw->Program.lPendingCompile, 0);
    return;
  }
  // The record belongs to the slot, not to this call's stack, so it is still there when the worker
  // reads it.
  Hwl6JobRecord& job = s->aVertexJob[slot];
  job.pContext = c;
  job.pState = s;
  job.pWork = vs;
  job.pProgram = hw;
  // Must be set before the job starts: the build picks its IL buffer, work area and compiler
  // binding from it, and vHwl6FinishProgram waits on that slot.
  hw->Program.ulCompileSlot = slot;
  vHwlStartCompileJob(c, slot, dHwl6VertexCompileJob, &job);
}

void vHwl6QueuePixelCompile(D3dContext* c, Hwl6ContextState* s, PsObject* ps, Hwl6PixelProgram* record) {
  const ULONG slot = ulHwlTakeCompileSlot(c, &s->ulNextWorkerSlot, HWL6_WORKER_SLOTS);
  // With mark bit 0 set, the slot gets its own copy of the pixel booleans as they stand at queue
  // time, so later changes in the context do not reach that copy.
  if (pHwl6Ps(ps)->ulMarks & 0x1) std::memcpy(s->aSlotWork[slot].aulBool, c->aulPixelBool, sizeof(c->aulPixelBool));
  Hwl6JobRecord& job = s->aPixelJob[slot];
  job.pContext = c;
  job.pState = s;
  job.pWork = ps;
  job.pProgram = record;
  record->Program.ulCompileSlot = slot;
  vHwlStartCompileJob(c, slot, vHwl6PixelCompileJob, &job);
}

void APIENTRY dHwl6VertexCompileJob(PVOID argument) {
  auto* job = static_cast<Hwl6JobRecord*>(argument);
  auto* hw = static_cast<Hwl6VsHw*>(job->pProgram);
  hw->hrWorker = dHwl6BuildVertexProgram(job->pContext, static_cast<VsObject*>(job->pWork), hw, TRUE);
  // Lowered last, after the result is stored, since a thread that sees no pending compile goes on
  // to use the program.
  vHwlSetPending(&hw->Program.lPendingCompile, 0);
}

void APIENTRY vHwl6PixelCompileJob(PVOID argument) {
  auto* job = static_cast<Hwl6JobRecord*>(argument);
  auto* record = static_cast<Hwl6PixelProgram*>(job->pProgram);
  // The key comes from the record, where dHwl6BuildPixelProgramAuto copied it. The caller's array
  // may be gone by now; the one in dHwl6PixelShaderCreate is a local.
  dHwl6BuildPixelProgram(job->pContext, static_cast<PsObject*>(job->pWork), record->aulKey, record, TRUE);
  vHwlSetPending(&record->Program.lPendingCompile, 0);
}

}  // namespace

// ---- building a vertex program in its slot ----

HRESULT dHwl6BuildVertexProgram(D3dContext* c, VsObject* vs, Hwl6VsHw* hw, BOOL deferred) {
  // Runs on the owning thread or on a worker. The program's compile slot selects all the scratch
  // state, so two builds in different slots do not share options, IL buffer or compiler binding.
  // The tokens come from the kept IL copy, from a fresh translation, or from the slot's buffer for
  // a generated shader.
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s || !vs || !hw) return kInternalError;
  const ULONG slot = ulSlotOf(c, &hw->Program);
  IlVsOptions& o = s->aSlotWork[slot].Vs;
  // The slot's options still hold the values of its previous compile, written outputs included.
  std::memset(&o, 0, sizeof(o));
  const ULONG app = c->ulAppId;
  if (app == 28 || app == 105 || app == 129) o.ulOptionBits |= IL_VS_OPT_SPLIT_MAD;
  o.ulFogOwnOutput = 1;
  o.ulDeviceValue = 0;
  if ((c->ulFlags & 0x10000) && bKmmHasFeature(c->pDevice)) o.ulOptionBits |= IL_VS_OPT_POINT_SIZE_55;
  IlTokenBuffer* il = pSlotIl(c, slot);
  const DWORD* tokens = nullptr;
  ULONG words = 0;
  // A copy kept from an earlier build spares the translation; the fog and specular flags then stay
  // as that translation left them.
  if (hw->pulIlCopy) {
    tokens = hw->pulIlCopy;
    words = hw->ulIlWords;
  } else if (vs->ulFlags & VS_FLAG_FUNCTION) {  // a fixed-function program's tokens are its IL
    // The slot's IL buffer is set up on first use.
    if (!il->pBegin && !bIlBufferInit(il)) return E_OUTOFMEMORY;
    const IlShaderCode code{vs->ulTokenBytes, vs->pulTokens};
    if (!dIlTranslateVertexShader(&code, &o, il)) return kCompileFailed;
    // One extra zeroed word is allocated after the IL. ulIlWords does not count it, so 100 used
    // words take 404 bytes and are compiled as 400.
    hw->pulIlCopy = static_cast<DWORD*>(EngAllocMem(FL_ZERO_MEMORY, il->cUsed * 4 + 4, kTag));
    if (!hw->pulIlCopy) return E_OUTOFMEMORY;
    // Both flags are cleared first so that they reflect this translation alone.
    vs->ulFlags &= ~(VS_FLAG_FOG_IN_SPECULAR | VS_FLAG_WROTE_SPECULAR);
    if (o.ulWrittenOutputs & IL_VS_WROTE_FOG_IN_SPECULAR) vs->ulFlags |= VS_FLAG_FOG_IN_SPECULAR;
    if (o.ulWrittenOutputs & IL_VS_WROTE_SPECULAR) vs->ulFlags |= VS_FLAG_WROTE_SPECULAR;
    std::memcpy(hw->pulIlCopy, il->pBegin, il->cUsed * 4);
    hw->ulIlWords = il->cUsed;
    tokens = hw->pulIlCopy;
    words = hw->ulIlWords;
  } else {
    // A generated shader: its IL is in the slot's buffer.
    tokens = il->pBegin;
    words = il->cUsed;
  }
  // Empty IL counts as a failed compile and never reaches the compiler.
  if (!tokens || !words) return kCompileFailed;
  const BOOL ok = bHwl6CompileVertexProgram(pBinding(s, slot), c->pDevice, vs, tokens, words * 4, &hw->Program,
                                            &hw->Compiled, deferred);
  // A generated shader keeps no copy, so its next build reads the slot's buffer again. A
  // translated shader keeps its copy for later builds.
  if (!(vs->ulFlags & VS_FLAG_FUNCTION)) vFreeIlCopy(hw);
  return ok ? S_OK : kCompileFailed;
}

// ---- finishing: wait for the worker, upload on this thread ----

void vHwl6FinishProgram(D3dContext* c, Hwl6Program* p) {
  if (!c || !p) return;
  // After the wait the worker no longer writes to the program, so the fields below can be read and
  // replaced.
  if (bHwlPending(&p->lPendingCompile)) vHwlWaitCompileSlot(c, ulSlotOf(c, p));
  // Makes repeated calls cheap: once the upload has been handled, the function ends here.
  if (!(p->bFlags & HWL6_PROGRAM_UPLOAD_PENDING)) return;
  DeviceRecord* d = c->pDevice;
  const MemBlock& m = p->Mem;
  AllocRequest req = {};
  // The video block takes its kinds, alignment and granule from the CPU block. They must be read
  // before that block is freed, as m refers to p->Mem itself.
  req.ulKindCount = m.ulKindCount;
  std::memcpy(req.aulKind, m.aulKind, sizeof(req.aulKind));
  req.ulAlignment = m.ulAlignment;
  // The size is rounded up to whole granules, 4096 bytes if none is given: 5000 code bytes become
  // 8192.
  const ULONG unit = m.ulSizeGranule ? m.ulSizeGranule : 4096;
  req.ulSize = (p->ulCodeBytes + unit - 1) / unit * unit;
  req.ulFlags = 0x100401;
  AllocRecord video = {};
  if (req.ulSize) vAllocCreate(&video, d, &req);
  // Without memory the program has no code: the draw-table choice refuses to draw with it.
  if (video.pvDriver && p->pvCpuCode) {
    AllocLockRequest lock = {};
    auto* to = reinterpret_cast<BYTE*>(static_cast<ULONG_PTR>(llAllocLock(&video, d, &lock)));
    if (to) std::memcpy(to, p->pvCpuCode, p->ulCodeBytes);
    bAllocUnlock(d, 0, &video);
  }
  vHwFreeMemBlock(&p->Mem, d, 0);  // the CPU buffer
  p->pvCpuCode = nullptr;
  // Cleared even when no video memory was obtained, so the upload is not tried again on the next
  // call.
  p->bFlags &= ~HWL6_PROGRAM_UPLOAD_PENDING;
  if (!video.pvDriver) return;
  // The video block takes the place of the freed CPU block, and p->Mem owns it from here on.
  p->Mem.Alloc = video;
  p->Mem.ulState = MEMBLOCK_ALLOCATED;
  p->Mem.bSystemMemory = 0;
}

// ---- pixel programs: compile now or on a worker ----

HRESULT dHwl6BuildPixelProgramAuto(D3dContext* c, PsObject* ps, const ULONG* key, Hwl6PixelProgram* record) {
  Hwl6ContextState* s = pHwl6Block(c);
  if (!s) return kInternalError;
  if (!bUseWorkers(c)) return dHwl6BuildPixelProgram(c, ps, key, record, FALSE);
  // An earlier compile of the same record has to end first, because its worker reads the key and
  // lowers the pending mark that are set next.
  vHwl6FinishProgram(c, &record->Program);
  // A caller may pass the record's own key, which needs no copy.
  if (key != record->aulKey) std::memcpy(record->aulKey, key, sizeof(record->aulKey));
  // Raised before queueing. In the other order a quick worker could lower it first, and it would
  // then stay raised with no job left to clear it.
  vHwlSetPending(&record->Program.lPendingCompile, 1);
  vHwl6QueuePixelCompile(c, s, ps, record);
  // Means queued, not compiled; how the compile went shows later in the program itself.
  return S_OK;
}

// ---- the shader slots ----

HRESULT APIENTRY dHwl6VertexShaderCreate(D3dContext* c, VsObject* vs) {
  Hwl6ContextState* s = c ? pHwl6Block(c) : nullptr;
  if (!s || !vs) return kCompileFailed;
  Hwl6VsHw* hw = pHwl6Vs(vs);
  if (bUseWorkers(c)) {
    // The previous compile of this shader must be over before its mark, slot and code are reused.
    vHwl6FinishProgram(c, &hw->Program);
    vHwlSetPending(&hw->Program.lPendingCompile, 1);
    vHwl6QueueVertexCompile(c, s, vs, hw);
    return S_OK;
  }
  // Without workers everything is built in slot 0, so the main IL is copied there for a generated
  // shader.
  hw->Program.ulCompileSlot = 0;
  if (!(vs->ulFlags & VS_FLAG_FUNCTION) && !bCopyMainIl(c, 0)) return E_OUTOFMEMORY;
  return dHwl6BuildVertexProgram(c, vs, hw, FALSE);
}

HRESULT APIENTRY dHwl6VertexShaderDestroy(D3dContext* c, VsObject* vs) {
  if (!c || !vs) return S_OK;
  Hwl6VsHw* hw = pHwl6Vs(vs);
  // Waits for a running compile first; the worker would otherwise write into memory that is freed
  // below.
  vHwl6FinishProgram(c, &hw->Program);
  vFreeIlCopy(hw);
  vFreeProgramCode(c, &hw->Program);
  if (Hwl6ContextState* s = pHwl6Block(c)) {
    // The context must not keep pointers to the shader or its program, since later validation
    // steps follow them.
    if (s->pCurrentVs == vs) s->pCurrentVs = nullptr;
    if (s->pBoundVertexProgram == &hw->Program) s->pBoundVertexProgram = nullptr;
  }
  return S_OK;
}

HRESULT APIENTRY dHwl6VertexDeclCreate(D3dContext* c, VsDeclObject* decl) {
  if (!c || !decl) return kCompileFailed;
  const HRESULT hr = dHwl6BuildFetchProgram(c, decl, 0);
  if (hr != S_OK) return hr;
  // Flips on each successful create, unless the keep flag holds it.
  if (!(decl->ulFlags & VSD_FLAG_KEEP_TOGGLE)) decl->ulFlags ^= VSD_FLAG_TOGGLE;
  vDeclSetupGenerated(c, decl);
  return S_OK;
}

HRESULT APIENTRY dHwl6VertexDeclDestroy(D3dContext* c, VsDeclObject* decl) {
  if (!c || !decl) return S_OK;
  vHwl6FreeFetchPrograms(c, decl);
  vFfClearShaderCache(c, decl);
  return S_OK;
}

HRESULT APIENTRY dHwl6PixelShaderCreate(D3dContext* c, PsObject* ps) {
  if (!c || !ps || !pHwl6Block(c)) return kCompileFailed;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  // Flag 0x10000 raises the variant limit from 64 to 1024.
  hw->ulVariantLimit = (ps->ulFlags & 0x10000) ? 1024 : 64;
  hw->Base.pShader = ps;
  // The base program is current until another variant is chosen.
  hw->pCurrent = &hw->Base;
  const ULONG key[HWL6_PS_KEY_WORDS] = {};
  return dHwl6BuildPixelProgramAuto(c, ps, key, &hw->Base);
}

HRESULT APIENTRY dHwl6PixelShaderDestroy(D3dContext* c, PsObject* ps) {
  if (!c || !ps) return S_OK;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  // The base compile is waited for before its variants and its code are released.
  vHwl6FinishProgram(c, &hw->Base.Program);
  vHwl6PsDropVariants(c, ps);
  vFreeProgramCode(c, &hw->Base.Program);
  if (Hwl6ContextState* s = pHwl6Block(c)) {
    if (s->pCurrentPs == ps) s->pCurrentPs = nullptr;
    if (s->pBoundPixelProgram == &hw->Base.Program) s->pBoundPixelProgram = nullptr;
  }
  hw->pCurrent = nullptr;
  return S_OK;
}

void APIENTRY dHwl6FinishShaderPrograms(D3dContext* c, VsObject* vs, PsObject* ps) {
  if (!c) return;
  // Covers the base program alone; ulHwl6SelectVertexShader and vHwl6SelectPixelShader finish
  // whatever program they make current.
  if (ps) vHwl6FinishProgram(c, &pHwl6Ps(ps)->Base.Program);
  if (vs) vHwl6FinishProgram(c, &pHwl6Vs(vs)->Program);
}

// ---- the validation steps ----

ULONG ulHwl6SelectVertexShader(D3dContext* c, Hwl6ContextState* s) {
  // Returns 1 on the first call or when the kind changes, 2 when the kind stays 1 but the program
  // differs, and 0 otherwise. Kind 1 is a program without VS_FLAG_FUNCTION, or no program and a
  // zero handle.
  auto* vs = static_cast<VsObject*>(c->Vs.pCurrentProgram);
  const ULONG kind = vs ? ((vs->ulFlags & VS_FLAG_FUNCTION) ? 0 : 1) : (c->ulVsHandle == 0 ? 1 : 0);
  ULONG result = 0;
  if (!s->bCurrentVsSeen || kind != s->ulCurrentVsKind) result = 1;
  else if (kind == 1 && vs != s->pCurrentVs) result = 2;
  s->bCurrentVsSeen = 1;
  s->ulCurrentVsKind = kind;
  s->pCurrentVs = vs;
  s->pBoundVertexProgram = vs ? &pHwl6Vs(vs)->Program : nullptr;
  // Waits for the compile and uploads now, so the steps after this one find the program's memory
  // in place.
  if (vs) vHwl6FinishProgram(c, &pHwl6Vs(vs)->Program);
  return result;
}

void vHwl6SelectPixelShader(D3dContext* c, Hwl6ContextState* s) {
  // Bits 12 and 13 are worked out anew from this shader's marks at the end; without a shader they
  // stay clear.
  s->ulValidation &= ~0x3000u;
  auto* ps = static_cast<PsObject*>(c->pCurrentPixelShader);
  if (!ps) {
    // With no shader, just validation bit 3 is raised; the current shader and bound program keep
    // their earlier values.
    s->ulValidation |= 0x8;
    return;
  }
  s->pCurrentPs = ps;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  // The base program stands in when no variant is current.
  Hwl6PixelProgram* cur = hw->pCurrent ? hw->pCurrent : &hw->Base;
  vHwl6FinishProgram(c, &cur->Program);
  s->pBoundPixelProgram = &cur->Program;
  s->ulValidation |= 0x1;
  s->ulGroupDirty |= 0x6;
  // Applications 88 and 140: the screen scissor takes the substitute rectangle (validation bit 10);
  // 88 only while its depth trick keeps that rectangle (trick bit 0).
  if (c->ulAppId == 88) {
    if ((hw->ulMarks & 0x18) && (s->ulApp88Trick & 0x1)) s->ulValidation |= 0x400;
    else s->ulValidation &= ~0x400u;
  }
  if (c->ulAppId == 140) {
    if (hw->ulMarks & 0x80) s->ulValidation |= 0x400;
    else s->ulValidation &= ~0x400u;
  }
  if (hw->ulMarks & 0x1) s->ulValidation |= 0x1000;
  if (hw->ulMarks & 0x2) s->ulValidation |= 0x2000;
}

void vHwl6FinishVertexProgram(D3dContext* c, Hwl6ContextState* s) { vHwl6FinishProgram(c, s->pBoundVertexProgram); }
void vHwl6FinishPixelProgram(D3dContext* c, Hwl6ContextState* s) { vHwl6FinishProgram(c, s->pBoundPixelProgram); }

void vHwl6CollectVertexProgramState(D3dContext* c, Hwl6ContextState* s) {
  VsObject* vs = s->pCurrentVs;
  if (!vs) return;
  Hwl6VsHw* hw = pHwl6Vs(vs);
  vHwl6FinishProgram(c, &hw->Program);
  // A program without video memory leaves the register images as they were, and nothing is sent.
  if (!hw->Program.Mem.Alloc.pvDriver) return;
  // The start image the program-register writers send.
  s->ulVertexStart = s->ulVsProgramAddr8 = static_cast<ULONG>(hw->Program.Mem.Alloc.ullGpuAddr >> 8);
  s->ulVsResource = s->aulCtxReg[538] = hw->Compiled.ulResourceWord;
  // Starts with every register marked unused; the loop clears bit r - 1 for each input register
  // read, so r = 1 leaves 0xFFFFFFFE.
  s->ulVsUnusedMask = 0xFFFFFFFF;
  // The compiled program's input pairs: the register it reads each input from, and the semantic
  // that the fetches by semantic load into that register (register 223 + r, sent for each entry r
  // of the program's list).
  Hwl6ProgramInfo& info = hw->Program.Info;
  info.ulSemanticCount = 0;
  const ULONG n = hw->Compiled.ulInputCount < HWL6_VS_INPUT_ENTRIES ? hw->Compiled.ulInputCount : HWL6_VS_INPUT_ENTRIES;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG r = hw->Compiled.aulInputPair[2 * i], w = hw->Compiled.aulInputPair[2 * i + 1];
    // Skips register numbers outside 1 to HWL6_VS_SEMANTICS; r = 0 would index before the start of
    // abVsSemantic.
    if (r < 1 || r > HWL6_VS_SEMANTICS) continue;
    s->ulVsUnusedMask &= ~(1u << (r - 1));
    // Packs bits 8 to 11 and bits 0 to 3 of w into one byte: 0x0305 gives 0x35.
    s->abVsSemantic[r - 1] = static_cast<BYTE>((((w >> 8) & 0xF) << 4) | (w & 0xF));
    s->aulCtxReg[223 + r] = s->abVsSemantic[r - 1];
    // When the list is full, further registers still get their image above but are not listed.
    if (info.ulSemanticCount < sizeof(info.abSemantic)) info.abSemantic[info.ulSemanticCount++] = static_cast<BYTE>(r);
  }
  std::memcpy(info.aulProgram, hw->Compiled.aulSemantic, sizeof(info.aulProgram));
  info.ulReg433 = hw->Compiled.ulExportControl;
  info.ulReg790 = hw->Compiled.aulThreadResource[0];
  info.ulReg791 = hw->Compiled.aulThreadResource[1];
  s->pBoundVertexProgram = &hw->Program;
  // Comes last because it sends the images and program info filled in above.
  vHwl6EmitVertexProgramRegs(c, s);
}
