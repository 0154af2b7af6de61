// Counting allocation callbacks and a context fixture for the compiler's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chip_info.h"
#include "compile_context.h"
#include "compiler/sc_interface.h"

struct CountingAllocator {
  std::map<void*, uint32_t> live;  // each live block and its size
  // A freed block is patterned and held back (up to kQuarantineBytes), so a use after free reads
  // the pattern (0xDD: a pointer through it faults) instead of memory that happens to be reused.
  static constexpr size_t kQuarantineBytes = 64u << 20;
  std::deque<std::pair<void*, uint32_t>> quarantine;
  size_t quarantined = 0;
  uint32_t calls = 0;
  int64_t failAt = -1;  // the call number (from 0) that returns null
  uint32_t frees = 0;
  // Program memory the compiler asked for through the program-allocation callback: the driver's,
  // so not among the compiler's live blocks.
  struct Program {
    std::vector<uint8_t> bytes;
    void* tag;
  };
  std::vector<Program> programs;
  bool refusePrograms = false;

  static void* AllocateProgram(void* self, uint32_t bytes, void* tag) {
    auto* a = static_cast<CountingAllocator*>(self);
    if (a->refusePrograms) return nullptr;
    a->programs.push_back({std::vector<uint8_t>(bytes, 0xCD), tag});
    return a->programs.back().bytes.data();
  }

  static void* Allocate(void* self, uint32_t bytes) {
    auto* a = static_cast<CountingAllocator*>(self);
    if (int64_t(a->calls++) == a->failAt) return nullptr;
    void* p = std::calloc(1, bytes ? bytes : 1);
    if (p) a->live[p] = bytes;
    return p;
  }
  static uint32_t Free(void* self, void* block) {
    auto* a = static_cast<CountingAllocator*>(self);
    if (!block) return 0;
    ++a->frees;
    auto size = a->live.find(block);
    EXPECT_NE(size, a->live.end()) << "freed a block the allocator does not know";
    if (size == a->live.end()) return 0;
    std::memset(block, 0xDD, size->second);
    a->quarantine.emplace_back(block, size->second);
    a->quarantined += size->second;
    a->live.erase(size);
    while (a->quarantined > kQuarantineBytes) {
      a->quarantined -= a->quarantine.front().second;
      std::free(a->quarantine.front().first);
      a->quarantine.pop_front();
    }
    return 0;
  }
  ~CountingAllocator() {
    for (auto& [p, bytes] : live) std::free(p);
    for (auto& q : quarantine) std::free(q.first);
  }
};

// Every distinct machine-code image that the tests' compiles hand the driver, with its target kind
// and shader type, so that the end of the test executable can run each one once on the GPU model.
struct CompiledImage {
  uint32_t targetKind;
  uint32_t shaderType;
  std::vector<uint8_t> bytes;
  std::string test;  // the first test that built it
  uint32_t stackUnits;     // the branch stack its compile record declares for it
  uint32_t wavefrontSize;  // the wave width it was compiled for, which sizes a stack unit
};

// The branch-stack units that a compile's record declares for its main program or (`copyProgram`)
// a geometry program's copy program, read from the record its target wrote (known by its size);
// false for a record no target writes. The first generation's geometry record declares nothing
// for the copy program, which gets 0.
inline bool DeclaredStackUnits(const ScCompileOutput* out, bool copyProgram, uint32_t* units) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(out);
  auto at = [&](size_t offset) { return uint32_t(bytes[offset]); };
  switch (out->recordSize) {
    case sizeof(ScVertexInfo1): *units = at(offsetof(ScVertexInfo1, stackUnits)); return true;
    case sizeof(ScVertexInfo2): *units = at(offsetof(ScVertexInfo2, stackUnits)); return true;
    case sizeof(ScPixelInfo1): *units = at(offsetof(ScPixelInfo1, rows.stackUnits)); return true;
    case sizeof(ScPixelInfo2): *units = at(offsetof(ScPixelInfo2, rows.stackUnits)); return true;
    case sizeof(ScGeometryInfo1): *units = copyProgram ? 0 : at(offsetof(ScGeometryInfo1, stackUnits)); return true;
    case sizeof(ScGeometryInfo2):
      *units = at(copyProgram ? offsetof(ScGeometryInfo2, stackUnitsB) : offsetof(ScGeometryInfo2, stackUnits));
      return true;
    case sizeof(ScComputeInfo1): *units = at(offsetof(ScComputeInfo1, rows.stackUnits)); return true;
    case sizeof(ScComputeInfo2): *units = at(offsetof(ScComputeInfo2, rows.stackUnits)); return true;
    default: return false;
  }
}

inline std::vector<CompiledImage>& CompiledImages() {
  static std::vector<CompiledImage> images;
  return images;
}

inline void RecordCompiledImage(uint32_t kind, uint32_t shaderType, const std::vector<uint8_t>& bytes,
                                uint32_t stackUnits, uint32_t wavefrontSize) {
  static std::set<std::tuple<uint32_t, uint32_t, std::vector<uint8_t>, uint32_t, uint32_t>> seen;
  if (!seen.emplace(kind, shaderType, bytes, stackUnits, wavefrontSize).second) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  CompiledImages().push_back({kind, shaderType, bytes,
                              test ? std::string(test->test_suite_name()) + "." + test->name() : std::string(),
                              stackUnits, wavefrontSize});
}

// ScCompilerCompile, keeping the images of a successful compile for machine-code kinds 5-13 (14's
// program is IL).
inline ScResult CompileRecordingImages(CountingAllocator& alloc, ScCompiler* h, const ScCompileInput* in,
                                       ScCompileOutput* out) {
  const size_t before = alloc.programs.size();
  const ScResult r = ScCompilerCompile(h, in, out);
  if (r != kScOk || !out || out->targetKind < 5 || out->targetKind > 13) return r;
  // The layers leave the wave width 0, which the targets take as 64.
  const uint32_t wave =
      in && in->shaderState && int32_t(in->shaderState->wavefrontSize) > 0 ? in->shaderState->wavefrontSize : 64;
  for (size_t i = before; i < alloc.programs.size(); ++i) {
    uint32_t units = 0;
    if (!DeclaredStackUnits(out, out->shaderType == 2 && i > before, &units))
      ADD_FAILURE() << "a compile record of " << out->recordSize << " bytes declares no stack";
    RecordCompiledImage(out->targetKind, out->shaderType, alloc.programs[i].bytes, units, wave);
  }
  return r;
}

inline uint32_t ReadSettingStub(void*, const char*, uint32_t*) { return 1; }
inline uint32_t ServiceStub(void*, ...) { return 0; }

inline ScCreateInfo MakeCreateInfo(CountingAllocator& a, uint32_t kind = 7) {
  ScCreateInfo info{};
  info.callerWord0 = 0xFFFFFFFFu;
  info.callerWord1 = 0xFFFFFFFFu;
  info.targetKind = kind;
  info.unread10 = 1;
  info.userData = &a;
  info.allocate = &CountingAllocator::Allocate;
  info.free = &CountingAllocator::Free;
  info.service0 = &ReadSettingStub;
  info.service1 = &ServiceStub;
  info.service2 = &ServiceStub;
  info.service3 = &ServiceStub;
  info.service4 = &ServiceStub;
  info.service5 = &ServiceStub;
  info.callerWord2 = uint32_t(reinterpret_cast<uintptr_t>(&CountingAllocator::AllocateProgram));
  return info;
}

constexpr uint32_t kRequestRecord[3] = {1, 0, 0};

// A constructed context with a selected target and live arenas, freed at the end of the test.
struct ContextFixture : ::testing::Test {
  CountingAllocator alloc;
  CompileContext* context = nullptr;

  void SetUp() override {
    context = static_cast<CompileContext*>(std::calloc(1, sizeof(CompileContext)));
    context->Construct(&alloc, &CountingAllocator::Allocate, &CountingAllocator::Free, 0, 0, &ServiceStub,
                       &ServiceStub, &ServiceStub, &ServiceStub, &ServiceStub, &ReadSettingStub);
    ASSERT_EQ(context->resultCode, 0u);
    try {
      context->SelectTarget(7);
    } catch (CompileExit&) {
      FAIL() << "target selection failed";
    }
  }
  void TearDown() override {
    context->Release(true);
    std::free(context);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  // Runs f and answers whether it left through the error exit.
  template <class F>
  bool Exits(F f) {
    try {
      f();
    } catch (CompileExit&) {
      return true;
    }
    return false;
  }
};

// A context whose chip is the test's own target, which keeps the real chip's opcode table; the real
// chip (and its holder) comes back at teardown.
template <typename Target>
struct TargetFixture : ContextFixture {
  Target target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;  // the shader type's target stays the test's
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    context->target = &target;
  }
  void TearDown() override {
    context->graph = nullptr;
    context->target = savedTarget;
    context->holder = savedHolder;
    ContextFixture::TearDown();
  }
};
