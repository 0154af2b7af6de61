// Routines built by hand from the frame primitives: entry, a test-local fetch of v0 (one group of four
// vertices in structure-of-arrays form from stream 0), a body, o0 to output stream 0, the loop end.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "swv_codegen_rig.h"
#include "swvertex/swv_operands.h"
#include "swvertex/swv_stage.h"

namespace swvtest {

constexpr DWORD kSse = SWV_CAP_SSE, kSse2 = SWV_CAP_SSE | SWV_CAP_SSE2;
using Routine = void(FASTCALL*)(BYTE* pCopy, DWORD ulVertices, BYTE* pBatch);

struct Level {
  const char* name;
  DWORD caps;
};

class FrameRig : public ::testing::TestWithParam<Level>, public CodegenRig {
 protected:
  void SetUp() override {
    Init(GetParam().caps);
    ctx->ulOutputDirect = SWV_CTX_OUTPUT_DIRECT;
    Begin();
  }
  void TearDown() override { Free(); }
  void Begin(DWORD mode = 0) {
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    vSwvRegAllocReset(&ra);
    rec->ops.apSlot[SWV_CG_MODE] = reinterpret_cast<void*>(static_cast<uintptr_t>(SWV_CG_MODE_FILLED | mode));
  }
  void* Prim(DWORD slot) { return rec->ops.apSlot[SWV_CG_PRIMITIVES + slot]; }
  void Prologue() { reinterpret_cast<PFN_SwvGenPrologue>(Prim(SWV_ST_PROLOGUE))(&rec->ops); }
  DWORD LoopEnd(std::vector<DWORD> outputs = {0}) {
    return reinterpret_cast<PFN_SwvGenLoopEnd>(Prim(SWV_ST_LOOP_END))(&rec->ops, outputs.data(),
                                                                      static_cast<DWORD>(outputs.size()));
  }
  DWORD Key(DWORD reg) { return ulSwvRegisterAddress(ctx, reg); }
  // The test's own fetch: one group of input v0 in structure-of-arrays form from stream 0, 64 bytes a group.
  void Fetch() {
    dSwvEmit(&e, SWV_X86_MOV, Ptr(2), Mem(6, 0));
    for (DWORD c = 0; c < 4; ++c) {
      dSwvEmit(&e, SWV_X86_MOVUPS, Xmm(0), Mem(2, 16 * c));
      dSwvEmit(&e, SWV_X86_MOVAPS, Mem(3, Key(ulSwvIlReg(SWV_RT_INPUT, 0, c))), Xmm(0));
    }
    vSwvEmitImm(&e, SWV_X86_ADD_IMM, Mem(6, 0), 64, 0);
  }
  // A private register holding the slot's value.
  void InRegister(SwvOpSlot& s) {
    SwvOpSlot zero{ulSwvIlReg(SWV_RT_POOL, SWV_POOL_ZERO), SwvPoolOperand(SWV_POOL_ZERO), 0};
    SwvOperand a, b;
    vSwvPrepareOperands(rec, &s, &zero, &a, &b, 0);
    s.op = a;
  }
  // The output writer's part: the four components of o0 stored as four vertices of output stream 0.
  // The four components of a register, each in a private register, handed to a four-vector primitive.
  void FourComponentsTo(DWORD slot, DWORD reg, DWORD desc) {
    const DWORD src[4] = {reg, SWV_IL_IDENTITY_SWIZZLE, 0, 0};
    SwvOpSlot o[4] = {};
    for (DWORD c = 0; c < 4; ++c) {
      vSwvLoadSource(rec, src, c, &o[c], SWV_VALUE_FLOAT);
      InRegister(o[c]);
    }
    reinterpret_cast<PFN_SwvGenStore4>(Prim(slot))(&rec->ops, desc, o[0].op, o[1].op, o[2].op, o[3].op);
  }
  void WriteOutput0() { FourComponentsTo(SWV_ST_STORE_VEC4, ulSwvIlReg(SWV_RT_OUTPUT, 0), SwvOutputDesc(0, 0)); }
  // Entry, fetch, the body, o0 to output stream 0, loop end.
  Routine Program(const std::function<void()>& body) {
    Begin();
    Prologue();
    Fetch();
    body();
    WriteOutput0();
    LoopEnd();
    return Build();
  }
  // One group through a routine: its output vertices.
  void RunGroup(Routine fn, const float (&soa)[4][4], float (&out)[4][4]) {
    Set<const void*>(0x000, soa);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 16);
    Run(fn, 4);
  }
  Routine Build() {
    EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
    code.cjUsed = 0;
    EXPECT_GT(dSwvEncodeList(&code, &e, &ir), 0u);
    vSwvFixBranches(&ir, &e);
    return reinterpret_cast<Routine>(code.pbData);
  }
  std::vector<std::string> Disassembly() {
    return Disassemble(std::vector<BYTE>(code.pbData, code.pbData + code.cjUsed), false);
  }
  BYTE* Copy() { return ctx->apbCopy[0]; }
  BYTE* Batch() { return ctx->apbBatch[0]; }
  template <typename T>
  void Set(LONG off, T v) {
    memcpy(Batch() + off, &v, sizeof v);
  }
  template <typename T>
  T Get(LONG off) {
    T v;
    memcpy(&v, Batch() + off, sizeof v);
    return v;
  }
  void Run(Routine fn, DWORD vertices) { fn(Copy(), vertices, Batch()); }

};


// The disassembler, not the emulator, says which level the code needs.
inline bool NeedsSse2(const std::string& line) {
  const std::string mnemonic = line.substr(0, line.find(' '));
  if (line.find("xmm") == std::string::npos) return false;
  static const char* const kSse2[] = {"cvtps2dq", "cvttps2dq", "cvtdq2ps", "movdqa", "movdqu", "movd", "movq", "movsd"};
  for (const char* m : kSse2)
    if (mnemonic == m) return true;
  return mnemonic[0] == 'p' || (mnemonic.size() > 2 && mnemonic.substr(mnemonic.size() - 2) == "pd");
}

const Level kLevels[] = {{"Sse", kSse}, {"Sse2", kSse2}};
inline std::string LevelName(const ::testing::TestParamInfo<Level>& p) { return std::string(p.param.name); }

}  // namespace swvtest
