// A code generator set up for one level, as engine creation leaves it: execution context with the creation
// limits, emitter, register allocator, code-generator record, an IR list and a code buffer.
#pragma once
#include <gtest/gtest.h>

#include "swv_test_support.h"
#include "swvertex/swv_codegen.h"

namespace swvtest {

constexpr DWORD kCreationLimits[13] = {16, 16, 16, 4096, 1, 256, 16, 16, 16, 16, 4, 15, 2};

struct CodegenRig {
  void Init(DWORD caps) {
    ResetPool();
    cb = Callbacks();
    ctx = new SwvExecContext{};
    rec = new SwvCodegen{};
    ASSERT_EQ(dSwvInitCpuLevel(caps, &e, &cb, 0, ctx), SWV_OK);
    ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, kCreationLimits, &cb, &e, nullptr), SWV_OK);
    ASSERT_EQ(dSwvRegAllocInit(ctx, &cb, &e, &ra), SWV_OK);
    ASSERT_EQ(dSwvInitCodegenOps(&ra, &e, rec), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&ir, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvBufInit(&code, &cb, 0), SWV_OK);
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  }
  void Free() {
    vSwvBufFree(&code);
    vSwvBufFree(&ir);
    vSwvRegAllocFree(&ra);
    vSwvEmitterFree(&e);
    vSwvFreeExecContext(ctx);
    delete ctx;
    delete rec;
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }

  SwvCallbacks cb{};
  SwvEmitter e{};
  SwvExecContext* ctx = nullptr;
  SwvRegAlloc ra{};
  SwvCodegen* rec = nullptr;
  SwvBuffer ir{}, code{};
};

}  // namespace swvtest
