// Mutated IL token streams through ScCompilerCompile: each compile answers one of the compiler's
// results, reads no token past the count it was given, and leaves none of its allocations behind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "fuzz/fuzz.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "sc_compiler_internal.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

// IL of the corpus shaders, as the translators write it for the compiler.
fuzz::Corpus IlCorpus() {
  vIlInitPixelOpTable();
  fuzz::Corpus c;
  for (const corpus::Shader& sh : corpus::All()) {
    asmt::Buffer il;
    DWORD ok = 0;
    if (sh.pixel) {
      IlPsState state{};
      ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il.b) == IL_PS_OK;
    } else {
      IlVsOptions options{};
      IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
      ok = dIlTranslateVertexShader(&code, &options, &il.b);
    }
    if (ok) c.push_back({sh.name, fuzz::Bytes(std::vector<DWORD>(il.b.pBegin, il.b.pBegin + il.b.cUsed)), {}});
  }
  return c;
}

// The blocks' instruction lists at a step: forward and backward links agree, and no walk circles.
std::string ListFault(CompileContext& c) {
  if (!c.graph) return "";
  uint32_t blocks = 0;
  for (IrListNode* n = c.graph->blocks.head.next; n && n->next; n = n->next) {
    if (++blocks > 100000) return "the block list circles";
    auto* b = static_cast<IrBlock*>(n);
    uint32_t steps = 0;
    for (IrListNode* p = &b->instrs.head; p != &b->instrs.tail; p = p->next) {
      if (!p->next || p->next->prev != p || ++steps > 1000000)
        return "block " + std::to_string(b->id) + ": links disagree after " + std::to_string(steps) + " nodes";
    }
  }
  return "";
}

std::string gListFault;
void CheckListsAtStep(CompileContext& c, const char* step) {
  if (!gListFault.empty()) return;
  const std::string fault = ListFault(c);
  if (!fault.empty()) gListFault = fault + ", before " + step;
}

// One compile of an IL stream through the compile entry, with an optional step observer; the
// compiler must leave none of its blocks behind.
// `internal` takes the internal code and value the compile ended with.
ScResult CompileIl(const std::vector<uint32_t>& il, uint32_t kind,
                   void (*observer)(CompileContext&, const char*) = nullptr,
                   std::pair<uint32_t, int32_t>* internal = nullptr) {
  CountingAllocator alloc;
  ScResult r = kScOk;
  {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    if (!h) {
      ADD_FAILURE() << "no compiler";
      return r;
    }
    ScCompileInput in{};
    in.ilTokens = il.data();
    in.ilByteSize = uint32_t(il.size() * 4);
    in.ilTokenCount = uint32_t(il.size());
    ScCompileOutput out{};
    out.recordSize = sizeof out;
    h->context->noteStep = observer;
    r = CompileRecordingImages(alloc, h, &in, &out);
    if (internal) *internal = {h->context->resultCode, h->context->resultValue};
    EXPECT_EQ(ScCompilerDestroy(h), kScOk);
  }
  EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " compiler blocks left";
  return r;
}

// The fuzz case's fault, cut down to a short corpus shader: one source of a pixel shader's IL read
// as a ring input (type 49), which only shader types 4 and 5 have.
TEST(CompilerFuzz, ARingReadInAPixelShaderIsRefused) {
  const std::vector<uint32_t> il = {
      0x00000000, 0x00010200, 0x00000015, 0x00040000, 0x01050016, 0x00110000, 0x01150016, 0x00110001,
      0x0a000019, 0x0000005d, 0x00040000, 0x00110000, 0x00000040, 0x00040000, 0x00040000, 0x00410000,
      0x00000000, 0x00410000, 0x00009999, 0x0002004c, 0x00440001, 0x00000015, 0x00110001, 0x00000022,
      0x00440002, 0x00000101, 0x00040000, 0x00040001, 0x0000004e, 0x00440002, 0x00000004, 0x00440002,
      0x00100000, 0x00410000, 0x00003333, 0x00000040, 0x00040003, 0x00440002, 0x00000000, 0x00010001,
      0x00440002, 0x00001111, 0x00000047, 0x00040025, 0x00310003, 0x0000000e, 0x00190000, 0x00040025,
      0x00000028};
  for (uint32_t kind : {7u, 5u, 8u}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(CompileIl(il, kind), ScMapResult(kIcTranslate));
  }
}

bool IsCompilerResult(ScResult r) {
  for (uint32_t code = 0; code < 64; ++code)
    if (ScMapResult(code) == r) return true;
  return false;
}

// A move from the barrier-source type (IL type 59) goes through a barrier block made with its copy;
// appending the copy a second time made it its own predecessor, and the first backward walk over
// the block (the pixel-export grouping) circled there for ever.
TEST(CompilerFuzz, ABarrierSourceCopyIsInItsBlockOnce) {
  const std::vector<uint32_t> il = {0x00000000, 0x00000000, 0x00000047, 0x00590000, 0x00000000, 0x003b0000};
  gListFault.clear();
  EXPECT_TRUE(IsCompilerResult(CompileIl(il, 7, CheckListsAtStep)));
  EXPECT_EQ(gListFault, "");
}

// A definition's value-context lists come from the pass arena. Entering SSA gave one to a
// definition that no block walked when the lists were dropped, so the hashed numbering after the
// arena's rewind read the freed list (the counting allocator patterns freed blocks, so such a read
// faults here rather than reading memory that happens to be reused).
TEST(CompilerFuzz, ValueListsDoNotOutliveThePassArena) {
  const std::vector<uint32_t> il = {
      0x00000000, 0x00000000, 0x8000001a, 0x00000000, 0x00000000, 0x8001001a, 0x00000000, 0x00000000,
      0x8000001b, 0x00000000, 0x00000000, 0x00040003, 0x00000000, 0x00000000, 0x00000000, 0x00000003,
      0x00000000, 0x00000000, 0x00440006, 0x00000000, 0x0000000d, 0x0004000c, 0x00000000, 0x00000000,
      0x00020001, 0x00000003, 0x00040009, 0x00000000, 0x0044000c, 0x00000000, 0x00000003, 0x0004000f,
      0x00440009, 0x00000000, 0x00000000, 0x0004000f, 0x00000000, 0x00810038, 0x00000000, 0x00000000,
      0x00000003, 0x00000000, 0x00000000, 0x0044000c, 0x00000000, 0x0004000e, 0x00000000, 0x00440008,
      0x00000000, 0x00000003, 0x00000000, 0x00000000, 0x00000000, 0x00000003, 0x00000000, 0x00000000,
      0x00000000, 0x00000003, 0x00000000, 0x00000000, 0x00000000, 0x00000003, 0x00040000, 0x00000000,
      0x0004000f, 0x00000045, 0x000b0000, 0x00040000, 0x00000000};
  EXPECT_TRUE(IsCompilerResult(CompileIl(il, 7)));
}

// The internal code and value a compile of the IL ended with, its blocks all given back.
std::pair<uint32_t, int32_t> InternalResult(const std::vector<uint32_t>& il, uint32_t kind) {
  std::pair<uint32_t, int32_t> r{};
  CompileIl(il, kind, nullptr, &r);
  return r;
}

// A computing instruction whose destination is a constant register (a fuzz case turned a mad into
// an abs whose destination token read as a constant): no pass refused it, so it reached emission
// with no register to write and failed there, attempt after attempt. The translation refuses it,
// naming the opcode, on the direct path (mov) and the expansion path (abs), for every constant type.
TEST(CompilerFuzz, AConstantDestinationIsRefused) {
  for (uint32_t op : {71u, 1u}) {
    for (uint32_t type : {0u, 1u, 2u, 31u, 32u}) {
      const std::vector<uint32_t> il = {0x00000000, 0x00000000, op, type << 16, 0x00040000};
      for (uint32_t kind : {7u, 5u, 8u}) {
        SCOPED_TRACE("op " + std::to_string(op) + " type " + std::to_string(type) + " kind " + std::to_string(kind));
        EXPECT_EQ(InternalResult(il, kind), std::make_pair(uint32_t(kIcTranslate), int32_t(op)));
      }
    }
    // Writing a temporary instead passes that check.
    EXPECT_NE(InternalResult({0x00000000, 0x00000000, op, 0x00040001, 0x00040000}, 7),
              std::make_pair(uint32_t(kIcTranslate), int32_t(op)));
  }
}

// Whether p lies inside a block the counting allocator has handed out and not taken back.
bool InLiveBlock(const CountingAllocator& a, const void* p) {
  auto at = a.live.upper_bound(const_cast<void*>(p));
  if (at == a.live.begin()) return false;
  --at;
  return static_cast<const uint8_t*>(p) < static_cast<const uint8_t*>(at->first) + at->second;
}

std::string gStaleUses;
void CheckUseListsAtStep(CompileContext& c, const char* step) {
  if (!gStaleUses.empty() || !c.graph || !c.graph->madeInstrs) return;
  const auto& alloc = *static_cast<const CountingAllocator*>(c.userData);
  const GrowArray* made = c.graph->madeInstrs;
  for (uint32_t k = 0; k < made->size; ++k) {
    const auto* i = reinterpret_cast<const IrInst*>(made->data[k]);
    if (i->uses && !InLiveBlock(alloc, i->uses))
      gStaleUses = "instruction " + std::to_string(i->id) + "'s use list is freed, before " + step;
  }
}

// As a pass of the control-flow sub-pipeline would: an instruction made while the graph keeps use
// lists takes one from the pass arena.
void MakeInstrInSubPipeline(CompileContext& c, const char* step) {
  if (c.graph && std::string(step) == "cf:HashedValues") {
    constexpr uint32_t kIrMove = 48;
    IrInst* i = IrInst::Create(kIrMove, c);
    EXPECT_TRUE(c.graph->KeepsUseLists());
    EXPECT_NE(i->uses, nullptr);
  }
  CheckUseListsAtStep(c, step);
}

// The lists made while the graph keeps use lists come from the pass arena; the scheduler still asks
// definitions for theirs after that arena is rewound (the counting allocator patterns and holds
// freed blocks). No instruction may hold a list the compiler has given back, at any step.
TEST(CompilerFuzz, UseListsDoNotOutliveThePassArena) {
  vIlInitPixelOpTable();
  for (const corpus::Shader& sh : corpus::All()) {
    SCOPED_TRACE(sh.name);
    gStaleUses.clear();
    const CorpusCompile r = CompileCorpusShader(sh, 11, MakeInstrInSubPipeline);
    EXPECT_EQ(r.result, kScOk);
    EXPECT_EQ(r.leftBlocks, 0u);
    EXPECT_EQ(gStaleUses, "");
  }
}

TEST(CompilerFuzz, MutatedIlStreams) {
  std::set<uint64_t> results;
  for (uint32_t code = 0; code < 64; ++code) results.insert(ScMapResult(code));
  fuzz::Target t;
  t.name = "compiler-il";
  t.corpus = IlCorpus();
  ASSERT_FALSE(t.corpus.empty());
  t.cases = 1000;  // a whole compile per case: fewer than the cheaper readers
  t.alignment = 4;  // IL streams are dword arrays
  // The longest corpus shaders take seconds a compile under the emulator, several times that in a
  // soak that shares the machine.
  t.watchdogSeconds = 60;
  t.read = [&results](uint8_t* data, size_t size, fuzz::Verdict& v) {
    CountingAllocator alloc;
    const uint32_t kinds[] = {7, 5, 8};
    ScCreateInfo info = MakeCreateInfo(alloc, kinds[size % 3]);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    if (!h) return v.Fail("no compiler");
    ScCompileInput in{};
    in.ilTokens = reinterpret_cast<const uint32_t*>(data);
    in.ilByteSize = static_cast<uint32_t>(size);
    in.ilTokenCount = static_cast<uint32_t>(size / 4);
    ScCompileOutput out{};
    out.recordSize = sizeof out;
    const ScResult r = CompileRecordingImages(alloc, h, &in, &out);
    if (!results.count(r)) v.Fail("result " + std::to_string(r) + " is none of the compiler's");
    if (ScCompilerDestroy(h) != kScOk) v.Fail("destroy failed");
    if (!alloc.live.empty()) v.Fail(std::to_string(alloc.live.size()) + " compiler blocks left");
  };
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
