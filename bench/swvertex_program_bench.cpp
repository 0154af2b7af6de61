// Whole registered programs: vertices per second of the encoded variant against a plain scalar interpreter of
// the same decoded instruction list, on the same 2^16 vertices, per level, printed as ratios; beside them
// the compile time and code bytes per IL instruction and the IR rows the passes remove. The same variants
// also run through the batch run on 2^16 + 3 vertices (the remainder staged), as one part and as four parts
// on three worker threads. Last, the GPU model's shader core runs the image the shader compiler makes of
// the same IL over 64 lanes, against the interpreter: the cost of running the model in the tests.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cpu.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "eng/eng.h"
#include "sim/gpu/shader_core.h"

#include "il/il_tokens.h"
#include "ratio_reporter.h"
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_engine_block.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_output.h"
#include "swvertex/swv_passes.h"
#include "swvertex/swv_stage.h"
#include "swvertex/swv_register.h"
#include "swvertex/swv_run.h"
#include "swvertex/swv_x86.h"

namespace {

// Runs the same small vertex programs by several routes and compares their speed. Asm builds the
// IL tokens, and a Rig registers them, keeps the decoded list and owns the inputs and outputs, so
// that one object can run the encoded code, the batch run or the interpreter. SameOutputs and
// SameBatchOutputs compare the generated code with the interpreter before anything is timed, and a
// mismatch skips the benchmark. BM_Model takes the same tokens through the shader compiler to the
// GPU model. main registers everything, starts the worker threads, and prints ratios from the
// rates that RatioReporter has gathered.
void* Alloc(DWORD cj) {
  void* pv = mmap(nullptr, cj, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}
void Free(void* pv, DWORD cj) { munmap(pv, cj); }
constexpr DWORD kLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};
constexpr DWORD kVertices = 1u << 16, kGroups = kVertices / 4;
using Routine = void(FASTCALL*)(BYTE*, DWORD, BYTE*);
constexpr DWORD O = il::kRegVOutput, V = il::kRegVertex, C = il::kRegConstFloat, T = il::kRegTemp;

// Token assembler: v0 and v5 in, the position o0 and the colour o1 out.
struct Asm {
  std::vector<DWORD> t{il::kLanguageDefault, il::kVersionVertex};
  DWORD instructions = 0;
  Asm() {
    W(il::Instr(26)).W(il::Operand(V, 0));
    W(il::Instr(26)).W(il::Operand(V, 5));
    W(il::Instr(27, 0)).W(il::Operand(O, 0));
    W(il::Instr(27, 3)).W(il::Operand(O, 1));
  }
  Asm& W(DWORD w) {
    t.push_back(w);
    return *this;
  }
  Asm& I(DWORD op) {
    ++instructions;
    return W(il::Instr(op));
  }
  // A full write mask needs no extra word. Otherwise the modifier bit in the operand announces
  // that a modes word follows, and both must be written together. S does the same for a selector.
  Asm& D(DWORD type, DWORD n, DWORD modes = il::kModesAll) {
    if (modes == il::kModesAll) return W(il::Operand(type, n));
    return W(il::Operand(type, n) | il::kOpndModifier).W(modes);
  }
  Asm& S(DWORD type, DWORD n, DWORD sel = il::kSelIdentity) {
    if (sel == il::kSelIdentity) return W(il::Operand(type, n));
    return W(il::Operand(type, n) | il::kOpndModifier).W(sel);
  }
  // Four dot products of v0 with c0 to c3, where row r writes only component r of the position.
  Asm& M4x4() {
    for (DWORD r = 0; r < 4; ++r) I(il::kOpDp4).D(O, 0, il::Modes(r == 0, r == 1, r == 2, r == 3)).S(V, 0).S(C, r);
    return *this;
  }
  // Appends the end token to a copy, so the assembler itself stays open and a Program can be
  // copied and ended repeatedly.
  std::vector<DWORD> End() const {
    std::vector<DWORD> r = t;
    r.push_back(il::kOpEnd);
    return r;
  }
};

// bExact selects the comparison: bit for bit including clip codes when true, within tolerances and
// without clip codes when false.
struct Program {
  const char* name;
  Asm tokens;
  bool bExact;  // the interpreter's operation order is the generated code's
};

Program Transform() {
  Asm a;
  // Five instructions in all: four dot products and one move.
  a.M4x4().I(il::kOpMov).D(O, 1).S(V, 5);
  return {"m4x4_mov", a, true};
}
// A diffuse term: normalise v5, dot with the light c4, clamp at c5.x, colour c6 plus ambient c7.
Program Lighting() {
  Asm a;
  const DWORD w = il::SelReplicate(3), x = il::SelReplicate(0);
  a.M4x4();
  // The squared length of v5 goes to r0.w and is replaced there by its reciprocal root, which
  // scales v5 into r1. The dot product with c4 lands in r2.x, is clamped and then scales c6. With
  // the four of the transform this makes ten instructions.
  a.I(il::kOpDp3).D(T, 0, il::Modes(0, 0, 0, 1)).S(V, 5).S(V, 5);
  a.I(il::kOpRsq).D(T, 0, il::Modes(0, 0, 0, 1)).S(T, 0, w);
  a.I(il::kOpMul).D(T, 1, il::Modes(1, 1, 1, 0)).S(V, 5).S(T, 0, w);
  a.I(il::kOpDp3).D(T, 2, il::Modes(1, 0, 0, 0)).S(T, 1).S(C, 4);
  a.I(il::kOpMax).D(T, 2, il::Modes(1, 0, 0, 0)).S(T, 2).S(C, 5, x);
  a.I(il::kOpMad).D(O, 1).S(T, 2, x).S(C, 6).S(C, 7);
  return {"lighting", a, false};
}

// ---- the scalar interpreter of decoded records ----

struct Regs {
  float in[16][4], temp[16][4], out[16][4];
  const float (*c)[4];
  // Returns the row of a register, or null for an unknown type, a number out of range, or a write
  // to a constant. The const_cast is reached only for reads.
  float* at(DWORD reg, bool bWrite) {
    const DWORD t = ulSwvIlRegType(reg), n = ulSwvIlRegNumber(reg);
    if (n >= 16 && t != SWV_RT_FLOAT) return nullptr;
    switch (t) {
      case SWV_RT_INPUT: return in[n];
      case SWV_RT_TEMP: return temp[n];
      case SWV_RT_OUTPUT: return out[n];
      case SWV_RT_FLOAT: return bWrite || n >= 256 ? nullptr : const_cast<float*>(c[n]);
      default: return nullptr;
    }
  }
};

// One record with its operands resolved against the register files once, before the vertex loop.
struct Step {
  DWORD op, codes;
  float* d;
  const float* row[3][4];  // per source: register (rows 0-3 for the matrix's second source)
  BYTE sel[3][4];
  float sign[3][4];
};

const float kZeroOne[2][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}};

std::vector<Step> Decode(const SwvIlInstr* list, DWORD n, Regs& r) {
  std::vector<Step> steps;
  for (DWORD i = 0; i < n; ++i) {
    const SwvIlInstr& in = list[i];
    Step st{};
    st.op = ulSwvIlOpcode(in);
    st.codes = ulSwvIlWriteCodes(in);
    st.d = r.at(ulSwvIlDest(in), true);
    // Records without a writable destination are dropped, as are those with opcode 15, so the
    // vertex loop does not need to test for them.
    if (!st.d || st.op == 15) continue;
    for (DWORD k = 0; k < 3; ++k) {
      const DWORD* s = pSwvIlSource(in, k);
      for (DWORD c = 0; c < 4; ++c) {
        // For the second source of opcode 69, component c stands for register number + c, so
        // row[1][c] is the whole matrix row c.
        const DWORD rows = (st.op == 69 && k == 1) ? c : 0;
        const float* p = r.at(ulSwvIlSourceReg(s) + rows, false);
        // A source that does not resolve reads as zero instead of leaving a null pointer for the
        // vertex loop.
        st.row[k][c] = p ? p : kZeroOne[0];
        const DWORD sel = ulSwvIlSelector(s, c);
        // Selectors 0 to 3 pick a component. From 4 on, the next line points the row at constants:
        // 5 gives ones, the others zeros. All four entries of such a row are equal, so index 0
        // will do.
        st.sel[k][c] = static_cast<BYTE>(sel < 4 ? sel : 0);
        if (sel >= 4 && !(st.op == 69 && k == 1)) st.row[k][c] = kZeroOne[sel == 5];
        st.sign[k][c] = bSwvIlNegate(s, c) ? -1.0f : 1.0f;
      }
    }
    steps.push_back(st);
  }
  return steps;
}

// Source k, component c (the register the component's row names for the matrix).
inline float Src(const Step& st, DWORD k, DWORD c) {
  return st.sign[k][c] * st.row[k][c][st.sel[k][c]];
}

// Each record computes four results into res and writes them only afterwards. That keeps a
// destination that is also a source correct: the reciprocal root reads r0.w and writes r0.w.
void Interpret(const std::vector<Step>& steps) {
  for (const Step& st : steps) {
    float res[4];
    for (DWORD c = 0; c < 4; ++c) {
      switch (st.op) {
        case 69: {  // four rows of four: (x*r.x + y*r.y) + (z*r.z + w*r.w), row c
          // The row is read directly, so selectors and signs of the second source play no part
          // here.
          const float* m = st.row[1][c];
          const float a = Src(st, 0, 0) * m[0], b = Src(st, 0, 1) * m[1];
          const float e = Src(st, 0, 2) * m[2], f = Src(st, 0, 3) * m[3];
          // The grouping matters, because float addition is not associative and exact programs are
          // compared bit for bit.
          res[c] = (a + b) + (e + f);
          break;
        }
        case 34: {
          const float a = Src(st, 0, 0) * Src(st, 1, 0), b = Src(st, 0, 1) * Src(st, 1, 1);
          res[c] = (a + b) + Src(st, 0, 2) * Src(st, 1, 2);
          break;
        }
        case 71: res[c] = Src(st, 0, c); break;
        case 73: res[c] = Src(st, 0, c) * Src(st, 1, c); break;
        case 64: res[c] = Src(st, 0, c) * Src(st, 1, c) + Src(st, 2, c); break;
        case 65: {
          const float a = Src(st, 0, c), b = Src(st, 1, c);
          // If either value is a NaN the comparison is false and b is taken, which is also how
          // maxps behaves.
          res[c] = a > b ? a : b;
          break;
        }
        // A scalar operation: all four results come from component 3 of the source, and the write
        // codes decide which are kept.
        case 85: res[c] = 1.0f / std::sqrt(std::fabs(Src(st, 0, 3))); break;
        // An opcode without a case here yields zeros. A program that uses one would then show up
        // as differing outputs.
        default: res[c] = 0.0f;
      }
    }
    for (DWORD c = 0; c < 4; ++c) {
      // Two bits per component: 0 leaves the old value, 1 stores the result, 2 stores 0.0 and 3
      // stores 1.0. Codes of 0x40, for example, write the result to w alone.
      const DWORD code = (st.codes >> (2 * c)) & 3;
      if (code == 1) st.d[c] = res[c];
      if (code == 2) st.d[c] = 0.0f;
      if (code == 3) st.d[c] = 1.0f;
    }
  }
}

// g: the batch record's guard-band rows 1/gR, 1/gL, 1/gT, 1/gB.
DWORD ClipCode(const float p[4], const float g[4]) {
  const float x = p[0], y = p[1], z = p[2], w = p[3];
  // Written as "not less or equal" so that a NaN counts as outside. A plain a > b would be false
  // for it. A NaN in x therefore sets 0x4 and 0x100.
  auto gt = [](float a, float b) { return !(a <= b); };
  DWORD code = 0;
  if (x < -w) code |= 0x2;
  if (gt(x, w)) code |= 0x4;
  if (y < -w) code |= 0x8;
  if (gt(y, w)) code |= 0x10;
  if (z < 0) code |= 0x20;
  if (gt(z, w)) code |= 0x40;
  if (x * g[1] < -w) code |= 0x80;
  if (gt(x * g[0], w)) code |= 0x100;
  if (y * g[3] < -w) code |= 0x200;
  if (gt(y * g[2], w)) code |= 0x400;
  return code;
}

// ---- one registered program at one level ----

// Three worker threads running the device core's worker loop on the engine stand-in's events.
struct Workers {
  WorkerRecord records[3]{};
  WorkerSetEntry set{records, 0, 3};
  std::vector<std::thread> threads;
  Workers() {
    for (WorkerRecord& w : records) {
      w.lRun = 1;
      EngCreateEvent(&w.pIdleEvent);
      EngCreateEvent(&w.pWakeEvent);
      EngCreateEvent(&w.pExitEvent);
      // A worker starts out idle. The destructor's first wait relies on this event being set even
      // if no job was ever given.
      EngSetEvent(w.pIdleEvent);
      threads.emplace_back([&w] { ulWorkerThreadLoop(const_cast<LONG*>(&w.lRun)); });
    }
  }
  // Waits for each worker to finish, then clears the job and the run flag before it sets the wake
  // event, so that the woken loop finds the request to stop. The events are deleted only after all
  // threads have been joined, since a thread may still use them until then.
  ~Workers() {
    for (WorkerRecord& w : records) {
      EngWaitForSingleObject(w.pIdleEvent, nullptr);
      w.pfnJob = nullptr;
      w.lRun = 0;
      EngSetEvent(w.pWakeEvent);
    }
    for (std::thread& t : threads) t.join();
    for (WorkerRecord& w : records) {
      EngDeleteEvent(w.pIdleEvent);
      EngDeleteEvent(w.pWakeEvent);
      EngDeleteEvent(w.pExitEvent);
    }
  }
};

// Everything needed to compile one program at one level and run it by any of the routes. Bindings
// hold addresses of members and of vector data, so a Rig must stay where it is and its vectors
// must keep their size once built. ok tells whether all of the construction succeeded.
struct Rig {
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
  std::vector<DWORD> tokens;
  std::vector<SwvIlInstr> list;  // the variant's decoded records, for the interpreter
  std::unique_ptr<Regs> regs{new Regs{}};
  std::vector<float> in, pos, col, aux, consts;
  std::vector<DWORD> clip;
  std::vector<float> inAos;  // the batch run's input: v0 and v5 of a vertex side by side, 32 bytes
  double compileSeconds = 0;
  DWORD irRows = 0;
  bool ok = false;
  DWORD nv = kVertices;
  // The batch run's binding of the variant.
  SwvBoundVariant bound{};
  SwvDrawRecord draw{};
  LONG lFetch = -1;

  Rig(DWORD caps, const Program& p, DWORD contextFlags, const WorkerSetEntry* workers = nullptr,
      DWORD vertices = kVertices)
      : nv(vertices) {
    SwvWorkerInfo info{workers, workers ? workers->ulCount : 0, 0};
    cb.pfnAlloc = cb.pfnAlloc2 = Alloc;
    cb.pfnFree = cb.pfnFree2 = Free;
    // The chain stops at the first failure. The return then leaves ok false and record null, and
    // the destructor skips the release of the program.
    if (dSwvInitCpuLevel(caps, &e, &cb, 0, &ctx) || dSwvInitCompileContext(nullptr, 0, &ctx, kLimits, &cb, &e, workers ? &info : nullptr) ||
        dSwvRegAllocInit(&ctx, &cb, &e, &ra) || dSwvInitCodegenOps(&ra, &e, &rec) || dSwvAnalysisInit(0, &an, &cb) ||
        dSwvCompileStateInit(cs.get(), 0, &rec, &e, &ctx, &ra, &an) || dSwvBufInit(&fetchIr, &cb, 0) ||
        dSwvBufInit(&fetchCode, &cb, 0))
      return;
    ctx.ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    ctx.ulContextFlags = 0x8 | contextFlags;  // colours as four floats
    cs->flFlags &= ~SWV_CS_POSITION_FIRST;  // the whole program as variant 0
    // Kept in a member because the descriptor passes a bare pointer into it.
    tokens = p.tokens.End();
    SwvProgramDesc d{};
    d.pEngine = engine.get();
    d.pTokens = tokens.data();
    d.cjTokens = static_cast<DWORD>(tokens.size() * 4);
    // The clock covers the registration alone, not the set-up or the token assembly.
    const auto t0 = std::chrono::steady_clock::now();
    if (dSwvRegisterProgram(cs.get(), &d) != SWV_OK) return;
    compileSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    record = d.pRecord;
    SwvVariantWork& w = cs->aWork[0];
    const auto* l = reinterpret_cast<const SwvIlInstr*>(w.aBuffers[SWV_VW_INSTRUCTIONS].pbData);
    // The decoded records are copied out of the compile state, so the interpreter does not depend
    // on its work buffers. The IR rows are counted here too, before BuildFetch starts the shared
    // emitter on another list.
    list.assign(l, l + w.ulInstructionCount);
    for (DWORD i = 0; i < ulSwvIrCount(&w.aBuffers[SWV_VW_IR]); ++i) {
      const SwvIrInstr* r = pSwvIrAt(&w.aBuffers[SWV_VW_IR], i);
      irRows += !(r->usOpcode == SWV_X86_NOP && !r->ulImm);  // erased rows encode to nothing
    }
    // The order counts. BuildBatchFetch sets lFetch and Inputs sizes the vectors, and BindBatch
    // then stores both the offset and the vectors' data addresses.
    BuildFetch();
    BuildBatchFetch();
    Inputs();
    BindBatch();
    ok = e.ulStatus == SWV_EMIT_READY && lFetch >= 0;
  }
  ~Rig() {
    // The program is released through the compile state and the engine, so this has to happen
    // before the compile state is freed.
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
  // The byte offset of a register component within the register files, used for generated code and
  // for direct writes alike.
  DWORD Key(DWORD reg) { return ulSwvRegisterAddress(&ctx, reg); }
  // v0 and v5 of one group, structure of arrays, 128 bytes a group.
  void BuildFetch() {
    dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0);
    const SwvOperand edx = SwvRegOperand(SWV_REG_PTR | 2), x0 = SwvRegOperand(SWV_REG_XMM | 0);
    dSwvEmit(&e, SWV_X86_MOV, edx, SwvMemOperand(SWV_REG_BATCH, 0));
    const DWORD regs[2] = {0, 5};
    for (DWORD k = 0; k < 2; ++k)
      for (DWORD c = 0; c < 4; ++c) {
        // A group starts with 64 bytes for v0 and goes on with 64 for v5. In each part, 16 bytes
        // hold one component of four vertices: v5.y is at 64 + 16 = 80.
        dSwvEmit(&e, SWV_X86_MOVUPS, x0, SwvMemOperand(SWV_REG_PTR | 2, static_cast<LONG>(64 * k + 16 * c)));
        dSwvEmit(&e, SWV_X86_MOVAPS,
                 SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_INPUT, regs[k], c)))), x0);
      }
    // Moves the stored pointer on by one group, which is why RunCode has to set it again before
    // each run.
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, SwvMemOperand(SWV_REG_BATCH, 0), 128, 0);
    // This is a subroutine: RunCode stores its address in the batch record and it must return to
    // its caller.
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    dSwvEncodeList(&fetchCode, &e, &fetchIr);
  }
  // v0 and v5 of four vertices stored side by side (32 bytes a vertex), transposed into the input registers.
  void BuildBatchFetch() {
    // Starts fetchIr over. The first fetch has already been encoded into fetchCode and no longer
    // needs the list.
    dSwvEmitterInit(0, &e, &fetchIr, nullptr, 0, nullptr, nullptr, 0);
    auto X = [](DWORD n) { return SwvRegOperand(SWV_REG_XMM | n); };
    const SwvOperand edx = SwvRegOperand(SWV_REG_PTR | 2);
    dSwvEmit(&e, SWV_X86_MOV, edx, SwvMemOperand(SWV_REG_BATCH, 0));
    const DWORD regs[2] = {0, 5};
    for (DWORD k = 0; k < 2; ++k) {
      for (DWORD l = 0; l < 4; ++l)
        dSwvEmit(&e, SWV_X86_MOVUPS, X(l), SwvMemOperand(SWV_REG_PTR | 2, static_cast<LONG>(32 * l + 16 * k)));
      // rows (x0 x1 y0 y1), (z0 z1 w0 w1), (x2 x3 y2 y3), (z2 z3 w2 w3), then the components.
      dSwvEmit(&e, SWV_X86_MOVAPS, X(4), X(0));
      dSwvEmit(&e, SWV_X86_UNPCKLPS, X(0), X(1));
      dSwvEmit(&e, SWV_X86_UNPCKHPS, X(4), X(1));
      dSwvEmit(&e, SWV_X86_MOVAPS, X(5), X(2));
      dSwvEmit(&e, SWV_X86_UNPCKLPS, X(2), X(3));
      dSwvEmit(&e, SWV_X86_UNPCKHPS, X(5), X(3));
      // The copy is needed because the next step overwrites the upper half of X(0), which holds y0
      // y1. X(0) becomes x0 x1 x2 x3, and the copy then completes X(2) to y0 y1 y2 y3. X(3) does
      // the same for z and w.
      dSwvEmit(&e, SWV_X86_MOVAPS, X(1), X(0));
      dSwvEmit(&e, SWV_X86_MOVLHPS, X(0), X(2));
      dSwvEmit(&e, SWV_X86_MOVHLPS, X(2), X(1));
      dSwvEmit(&e, SWV_X86_MOVAPS, X(3), X(4));
      dSwvEmit(&e, SWV_X86_MOVLHPS, X(4), X(5));
      dSwvEmit(&e, SWV_X86_MOVHLPS, X(5), X(3));
      // After the transpose x, y, z and w sit in registers 0, 2, 4 and 5.
      const DWORD rows[4] = {0, 2, 4, 5};
      for (DWORD c = 0; c < 4; ++c)
        dSwvEmit(&e, SWV_X86_MOVAPS,
                 SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_INPUT, regs[k], c)))),
                 X(rows[c]));
    }
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, SwvMemOperand(SWV_REG_BATCH, 0), 128, 0);
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    SwvBuffer code{};
    dSwvBufInit(&code, &cb, 0);
    const DWORD cj = dSwvEncodeList(&code, &e, &fetchIr);
    // If nothing was encoded lFetch stays at -1, and the constructor then leaves ok false.
    if (cj) lFetch = lSwvAppendRoutineData(&ctx, code.pbData, cj);
    vSwvBufFree(&code);
  }
  // Input stream 0 and output streams 0 and 1 bound; the variant needs 32 bytes of stream 0.
  void BindBatch() {
    bound.pCompiled = record->apVariants[0];
    bound.lRoutineOffset = lFetch;
    bound.acjStreamBytes[0] = 32;
    draw.pProgram = record;
    draw.apBound[0] = &bound;
    // The context receives the address of draw as a 32-bit number, so draw and bound have to live
    // as long as batches are run.
    ctx.aulRunParams[SWV_RP_BINDING] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&draw));
    // Kind 0 binds an input stream and kind 1 an output stream. The colour and position outputs
    // are separate streams of 16 bytes a vertex.
    auto bind = [&](DWORD kind, DWORD index, const void* base, DWORD stride) {
      SwvBindRequest r{nullptr, kind, index, {}};
      r.binding.ulBound = 1;
      r.binding.pbBase = static_cast<const BYTE*>(base);
      r.binding.cjStride = stride;
      dSwvBindInput(&ctx, &r);
    };
    bind(0, 0, inAos.data(), 32);
    bind(1, 0, pos.data(), 16);
    bind(1, 1, col.data(), 16);
    ctx.ulRunFlags = SWV_RUN_OUTPUTS | SWV_RUN_AUX_POSITIONS;
    ctx.ulVertexCount = nv;
  }
  void RunBatch(bool bSplit) {
    ctx.ulSplit = bSplit ? 1 : 0;
    // A failed run clears ok, which SameBatchOutputs tests before it compares any output.
    if (dSwvRunBatch(&ctx) != SWV_OK) ok = false;
  }
  const DWORD* BatchCodes() const { return reinterpret_cast<const DWORD*>(ctx.aMarkers[0].pbData); }
  void Inputs() {
    // Rounds up to whole groups of four: 65539 vertices need 16385 groups, and the last one has a
    // single unused place that stays zero.
    const DWORD groups = (nv + 3) / 4;
    in.resize(32 * groups);
    inAos.resize(8 * 4 * groups);
    for (DWORD v = 0; v < nv; ++v)
      for (DWORD c = 0; c < 4; ++c) {
        // The position has w = 1 and repeats after 1000 vertices, with y and z shifted down by 0.7
        // and 1.4. Both input layouts receive the same numbers, so all routes can be compared.
        In(v, 0, c) = c == 3 ? 1.0f : 0.001f * static_cast<float>(v % 1000) - 0.7f * static_cast<float>(c);
        In(v, 1, c) = c == 3 ? 0.0f : 0.25f + 0.5f * static_cast<float>(c) + 0.0001f * static_cast<float>(v % 777);
        inAos[8 * v + c] = In(v, 0, c);
        inAos[8 * v + 4 + c] = In(v, 1, c);
      }
    // Eight rows cover c0 to c7, the constants the programs use.
    consts.assign(8 * 4, 0.0f);
    for (DWORD r = 0; r < 8; ++r)
      for (DWORD c = 0; c < 4; ++c) {
        float m = 0.5f * static_cast<float>(r) - 0.25f * static_cast<float>(c) + (r == c ? 1.0f : 0.0f);
        // The lighting program clamps at c5.x, so this row has to be zero to cut off negative
        // light.
        if (r == 5) m = 0.0f;
        consts[4 * r + c] = m;
        // The constants go into every copy of the register files, not just into copy 0, which
        // RunCode uses.
        for (DWORD k = 0; k < ctx.ulCopies; ++k) memcpy(ctx.apbCopy[k] + Key(ulSwvIlReg(SWV_RT_FLOAT, r, c)), &m, 4);
      }
    pos.assign(4 * 4 * groups, 0.0f);
    col.assign(4 * 4 * groups, 0.0f);
    aux.assign(16 * groups, 0.0f);
    clip.assign(nv, 0);
  }
  // Finds a component in the grouped layout of 32 floats per four vertices. Vertex 5, input 1,
  // component 2 is at 32 + 16 + 8 + 1 = 57.
  float& In(DWORD v, DWORD k, DWORD c) { return in[32 * (v / 4) + 16 * k + 4 * c + v % 4]; }
  // Calls the encoded variant directly. It runs kVertices whatever nv is, so it suits only a Rig
  // built with the default count. The pointers are written before each run because the generated
  // code advances the input pointer in the batch record.
  void RunCode() {
    BYTE* batch = ctx.apbBatch[0];
    auto set = [&](LONG off, auto v) { memcpy(batch + off, &v, sizeof v); };
    set(0x000, static_cast<const void*>(in.data()));
    set(SWV_BR_OUT_POINTERS, static_cast<void*>(pos.data()));
    set(SWV_BR_OUT_POINTERS + 4, static_cast<void*>(col.data()));
    set(SWV_BR_OUT_STRIDES, DWORD{16});
    set(SWV_BR_OUT_STRIDES + 4, DWORD{16});
    set(SWV_BR_CLIP_CODES, static_cast<void*>(clip.data()));
    set(SWV_BR_AUX, static_cast<void*>(aux.data()));
    set(SWV_BR_AUX_STRIDE, DWORD{64});
    set(0x858, static_cast<const void*>(fetchCode.pbData));
    reinterpret_cast<Routine>(const_cast<BYTE*>(record->apVariants[0]->pCode))(ctx.apbCopy[0], kVertices, batch);
  }
  // The same outputs by the interpreter: positions, colours, clip codes and the staged positions.
  void RunInterpreter() {
    Regs& r = *regs;
    r.c = reinterpret_cast<const float(*)[4]>(consts.data());
    // Decoded once per run and not per vertex, so the cost is spread over all vertices. The steps
    // point into regs and consts.
    const std::vector<Step> steps = Decode(list.data(), static_cast<DWORD>(list.size()), r);
    float g[4];
    // Each guard-band row takes 16 bytes, and its first float is used.
    for (DWORD k = 0; k < 4; ++k) memcpy(&g[k], ctx.apbBatch[0] + SWV_BR_GUARD_BAND + 16 * k, 4);
    for (DWORD v = 0; v < nv; ++v) {
      for (DWORD c = 0; c < 4; ++c) {
        // Only registers 0 and 5 are loaded. Temporaries and outputs keep the values of the
        // previous vertex, which works because the programs write each component before they read
        // it.
        r.in[0][c] = In(v, 0, c);
        r.in[5][c] = In(v, 1, c);
      }
      Interpret(steps);
      memcpy(&pos[4 * v], r.out[0], 16);
      memcpy(&col[4 * v], r.out[1], 16);
      // The staged positions are grouped by four: the four x values, then y, z and w, 16 floats a
      // group.
      for (DWORD c = 0; c < 4; ++c) aux[16 * (v / 4) + 4 * c + v % 4] = r.out[0][c];
      clip[v] = ClipCode(r.out[0], g);
    }
  }
};

// The two runners give the same outputs: bit for bit where the interpreter keeps the code's operation order.
bool SameOutputs(DWORD caps, const Program& p, std::string* why) {
  // Two separate rigs, so that each runner fills its own outputs and neither can pass on the
  // other's results.
  Rig a(caps, p, 0), b(caps, p, 0);
  if (!a.ok || !b.ok) {
    *why = "not built";
    return false;
  }
  a.RunCode();
  b.RunInterpreter();
  for (DWORD i = 0; i < 4 * kVertices; ++i) {
    // The byte comparison also tells 0.0 from -0.0. In the tolerant case a NaN makes the
    // comparison false and counts as a difference.
    const bool bPos = p.bExact ? memcmp(&a.pos[i], &b.pos[i], 4) == 0 : std::fabs(a.pos[i] - b.pos[i]) <= 1e-5f;
    // The colour tolerance grows with the value: 0.001 around zero and 0.004 at 3.
    const bool bCol = p.bExact ? memcmp(&a.col[i], &b.col[i], 4) == 0
                               : std::fabs(a.col[i] - b.col[i]) <= 1e-3f * (1.0f + std::fabs(b.col[i]));
    if (!bPos || !bCol) {
      char buf[160];
      snprintf(buf, sizeof buf, "word %u: position %g against %g, colour %g against %g", i, a.pos[i], b.pos[i],
               a.col[i], b.col[i]);
      *why = buf;
      return false;
    }
  }
  for (DWORD v = 0; v < kVertices; ++v)
    if (p.bExact && a.clip[v] != b.clip[v]) {
      *why = "clip code of vertex " + std::to_string(v) + ": " + std::to_string(a.clip[v]) + " against " +
             std::to_string(b.clip[v]);
      return false;
    }
  return true;
}

// Points at the Workers object in main, which must exist before a split batch builds its Rig.
Workers* g_workers = nullptr;
constexpr DWORD kBatchVertices = kVertices + 3;

// The batch run against the interpreter on 2^16 + 3 vertices: outputs and clip codes as for the direct call.
bool SameBatchOutputs(DWORD caps, const Program& p, bool bSplit, std::string* why) {
  // Only the rig that runs a split batch gets the worker set. The interpreter's rig runs on the
  // calling thread.
  Rig a(caps, p, 0, bSplit ? &g_workers->set : nullptr, kBatchVertices), b(caps, p, 0, nullptr, kBatchVertices);
  if (!a.ok || !b.ok) {
    *why = "not built";
    return false;
  }
  a.RunBatch(bSplit);
  b.RunInterpreter();
  if (!a.ok) {
    *why = "the batch run failed";
    return false;
  }
  // Reaches through the three vertices past the last full group, so the staged remainder is
  // compared too.
  for (DWORD i = 0; i < 4 * kBatchVertices; ++i) {
    const bool bPos = p.bExact ? memcmp(&a.pos[i], &b.pos[i], 4) == 0 : std::fabs(a.pos[i] - b.pos[i]) <= 1e-5f;
    const bool bCol = p.bExact ? memcmp(&a.col[i], &b.col[i], 4) == 0
                               : std::fabs(a.col[i] - b.col[i]) <= 1e-3f * (1.0f + std::fabs(b.col[i]));
    if (!bPos || !bCol) {
      *why = "word " + std::to_string(i) + " differs";
      return false;
    }
  }
  for (DWORD v = 0; v < kBatchVertices; ++v)
    if (p.bExact && a.BatchCodes()[v] != b.clip[v]) {
      *why = "clip code of vertex " + std::to_string(v);
      return false;
    }
  return true;
}

void BM_Batch(benchmark::State& state, Program p, DWORD caps, bool bSplit) {
  std::string why;
  // The outputs are compared before the timed loop, so a wrong variant gives no rate and the check
  // adds nothing to the time.
  if (!SameBatchOutputs(caps, p, bSplit, &why)) {
    state.SkipWithError(("outputs differ: " + why).c_str());
    return;
  }
  Rig r(caps, p, 0, bSplit ? &g_workers->set : nullptr, kBatchVertices);
  for (auto _ : state) {
    r.RunBatch(bSplit);
    benchmark::DoNotOptimize(r.pos.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatchVertices);
}

void BM_Program(benchmark::State& state, Program p, DWORD caps, bool bCode) {
  std::string why;
  if (!SameOutputs(caps, p, &why)) {
    state.SkipWithError(("outputs differ: " + why).c_str());
    return;
  }
  // A new rig, so the outputs of the comparison play no part. Its compile time and row count feed
  // the counters below.
  Rig r(caps, p, 0);
  for (auto _ : state) {
    if (bCode)
      r.RunCode();
    else
      r.RunInterpreter();
    benchmark::DoNotOptimize(r.pos.data());
    benchmark::DoNotOptimize(r.col.data());
  }
  state.SetItemsProcessed(state.iterations() * kVertices);
  const SwvCompiledVariant* v = r.record->apVariants[0];
  const double il = p.tokens.instructions;
  state.counters["compile_us_per_il"] = r.compileSeconds * 1e6 / il;
  state.counters["code_bytes_per_il"] = v->cjCode / il;
  // A second compile with the passes switched off supplies the row count to compare with. The
  // subtraction is done in double, so more rows with the passes than without would give a negative
  // figure and not wrap.
  Rig off(caps, p, SWV_MODE_NO_PASSES);
  state.counters["ir_rows"] = r.irRows;
  state.counters["ir_rows_passes_remove"] = static_cast<double>(off.irRows) - r.irRows;
}

// ---- the GPU model on the compiled image of the same IL ----

constexpr ULONG kModelLanes = 64;
// The replacement function below receives only the token vector, so the program has to reach it
// through a global. BM_Model sets this before it compiles.
std::vector<uint32_t> g_modelIl;  // the IL the compile takes in place of the corpus shader's
void UseProgramIl(std::vector<uint32_t>& il) { il = g_modelIl; }

void BM_Model(benchmark::State& state, Program p, ULONG kind) {
  static const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* vertex = nullptr;
  for (const corpus::Shader& sh : all)
    if (!sh.pixel) {
      // The first vertex shader of the corpus serves as a carrier: the compile replaces its IL
      // with the program's.
      vertex = &sh;
      break;
    }
  if (!vertex) {
    state.SkipWithError("the corpus has no vertex shader");
    return;
  }
  const std::vector<DWORD> tokens = p.tokens.End();
  g_modelIl.assign(tokens.begin(), tokens.end());
  const CorpusCompile c = CompileCorpusShader(*vertex, kind, nullptr, false, nullptr, UseProgramIl);
  if (c.result != kScOk || c.image.empty()) {
    state.SkipWithError("the compiler gave no image");
    return;
  }
  // 16 input registers of four words for each of 64 lanes, and 256 constants of four words.
  std::vector<ULONG> regs(kModelLanes * 16 * 4), alu(256 * 4);
  for (size_t i = 0; i < regs.size(); ++i) {
    // Floats from 0.25 to 1.75 stored as bit patterns. They differ from the interpreter's inputs,
    // since rates and not outputs are compared here.
    const float f = 0.25f + float(i % 13) * 0.125f;
    std::memcpy(&regs[i], &f, 4);
  }
  for (size_t i = 0; i < alu.size(); ++i) {
    const float f = 0.03125f * float(1 + i % 5);
    std::memcpy(&alu[i], &f, 4);
  }
  // The run refers to the image, the registers and the constants by pointer, so all three are
  // locals that last until the loop ends.
  sim::gpu::ShaderRun run;
  run.targetKind = kind;
  run.image = c.image.data();
  run.imageBytes = ULONG(c.image.size());
  run.stackUnits = c.stackUnits;
  run.laneCount = kModelLanes;
  run.inputs = regs.data();
  run.inputRegisters = 16;
  run.aluConstants = alu.data();
  run.aluConstantCount = 256;
  // All 16 constant buffers share the one block of 256 constants.
  for (int b = 0; b < 16; ++b) run.constantBuffers[b] = alu.data(), run.constantBufferCount[b] = 256;
  sim::gpu::ShaderResult r;
  ULONGLONG laneInstructions = 0;
  for (auto _ : state) {
    if (!sim::gpu::RunShader(run, &r)) {
      state.SkipWithError(r.fault.text);
      return;
    }
    // Summed over all iterations, because the rate counter divides the total by the elapsed time.
    laneInstructions += r.counts.laneInstructions;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kModelLanes));
  state.counters["lane_instructions"] = benchmark::Counter(double(laneInstructions), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  struct Level {
    const char* name;
    DWORD caps;
  } levels[] = {{"sse", SWV_CAP_SSE}, {"sse2", SWV_CAP_SSE | SWV_CAP_SSE2}};
  const Program programs[] = {Transform(), Lighting()};
  for (const Program& p : programs)
    for (const Level& l : levels)
      for (bool bCode : {true, false})
        benchmark::RegisterBenchmark(
            (std::string(bCode ? "code/" : "interpreter/") + p.name + "/" + l.name).c_str(),
            [p, l, bCode](benchmark::State& s) { BM_Program(s, p, l.caps, bCode); })
            ->Unit(benchmark::kMillisecond);
  // Started after registration but before the run, and destroyed when main returns, after the last
  // benchmark has finished.
  Workers workers;
  g_workers = &workers;
  for (const Program& p : programs)
    for (const Level& l : levels)
      for (bool bSplit : {false, true})
        benchmark::RegisterBenchmark((std::string(bSplit ? "batch4/" : "batch1/") + p.name + "/" + l.name).c_str(),
                                     [p, l, bSplit](benchmark::State& s) { BM_Batch(s, p, l.caps, bSplit); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();  // the parts beyond the first run on other threads
  constexpr ULONG kModelKinds[] = {8, 13};
  for (const Program& p : programs)
    for (ULONG kind : kModelKinds)
      benchmark::RegisterBenchmark((std::string("model/") + p.name + "/kind " + std::to_string(kind)).c_str(),
                                   [p, kind](benchmark::State& s) { BM_Model(s, p, kind); })
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef SWV_BENCH_EMULATED
  std::printf("\nvertices per second / scalar interpreter (under the emulator: reported, not judged):\n");
#else
  std::printf("\nvertices per second / scalar interpreter (goal 3.5 or more for one part):\n");
#endif
  std::printf("%20s  %8s  %8s  %8s\n", "", "direct", "batch 1", "batch 4");
  for (const Program& p : programs)
    for (const Level& l : levels) {
      const std::string tail = std::string(p.name) + "/" + l.name;
      const double interp = reporter.rates["interpreter/" + tail];
      // A benchmark that was filtered out or skipped has no rate: the lookup inserts 0, so the
      // ratio prints as 0.00. Without the interpreter's rate the division is avoided.
      auto ratio = [&](const std::string& name) { return interp > 0 ? reporter.rates[name] / interp : 0.0; };
      // The library appends "/real_time" to the names of benchmarks that use real time, so the
      // batch lookups need that ending.
      std::printf("%20s: %8.2f  %8.2f  %8.2f", tail.c_str(), ratio("code/" + tail),
                  ratio("batch1/" + tail + "/real_time"), ratio("batch4/" + tail + "/real_time"));
#ifndef SWV_BENCH_EMULATED
      // The verdict rests on the batch run in one part and is only printed: the exit code stays 0.
      std::printf("  %s", ratio("batch1/" + tail + "/real_time") >= 3.5 ? "met" : "NOT MET");
#endif
      std::printf("\n");
    }
  // The interpreter runs one IL instruction a vertex per step; the model counts machine instructions
  // (ALU words and fetches) times the lanes active in each.
  std::printf("\nGPU model / scalar interpreter (sse2), same IL: vertices per second; lane instructions per second\n");
  for (const Program& p : programs)
    for (ULONG kind : kModelKinds) {
      const std::string m = std::string("model/") + p.name + "/kind " + std::to_string(kind);
      const double interp = reporter.rates[std::string("interpreter/") + p.name + "/sse2"];
      // Turns vertices into instructions per second. The lighting program has ten instructions, so
      // 1000 vertices count as 10000.
      const double interpInstr = interp * p.tokens.instructions;
      std::printf("%20s kind %2lu: %8.3f  %8.3f\n", p.name, static_cast<unsigned long>(kind),
                  interp > 0 ? reporter.rates[m] / interp : 0.0,
                  interpInstr > 0 ? reporter.counters[m]["lane_instructions"] / interpInstr : 0.0);
    }
  return 0;
}
