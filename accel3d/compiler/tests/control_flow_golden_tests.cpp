// Golden dumps of corpus shaders from IL to the IR the control-flow sub-pipeline leaves, compiled
// on a family-8 kind with every option of the sub-pipeline on, and the order of its steps: a step
// moved, added or dropped changes them. Definitions are named %0, %1, ... in the order the dump
// meets them, so that instruction ids made elsewhere do not show.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chip_info.h"
#include "compile_context.h"
#include "corpus_compile.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

// Both observers below switch these on twice, as options of the compile context and as features of
// its chip target. The golden text depends on the full set, so changing the list means taking new
// dumps.
constexpr uint32_t kSubPipelineOptions[] = {25, 29, 30, 31, 33, 34, 40, 60, 77, 116, 117};

// steps holds the reported step names with their "cf:" prefix cut off; dump stays empty when the
// compile never reaches PadRegionsForType2.
struct Golden {
  std::vector<std::string> steps;
  std::string dump;
};
// Carries the record to Observe, which receives no argument for it. It is null except while
// CompileGolden compiles, and Observe does nothing on null.
Golden* gGolden = nullptr;

// Prints a line per block with its successors, then a line per linked instruction: name, opcode,
// register where there is one, written lanes, sources and clamp.
std::string DumpAfterSubPipeline(const ShaderGraph& g) {
  std::map<const void*, int> names;
  // emplace keeps an existing entry, so a pointer met again gets its old number. Blocks and
  // instructions draw from one counter, and a successor is numbered as soon as it is printed:
  // after "B0 ENTRY -> B1" the first instruction is therefore %2.
  auto name = [&](const void* p) { return std::to_string(names.emplace(p, int(names.size())).first->second); };
  // Indexed by selector value: 0 to 3 pick a lane, 4 prints as _, 5 as 0 and 6 as 1; a source
  // selector of 7 or more prints as a question mark.
  const char* lanes = "xyzw_01";
  std::string out;
  // The node whose next is null ends the list and is not printed as a block.
  for (const IrListNode* bn = g.blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    out += "B" + name(b) + " " + b->KindName() + " ->";
    for (uint32_t s = 0; s < b->successors->size; ++s) out += " B" + name(reinterpret_cast<const void*>(b->successors->data[s]));
    out += "\n";
    // Instructions sit strictly between the two markers; a block without a start marker prints its
    // heading alone.
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next) {
      auto* i = static_cast<const IrInst*>(k);
      // Skipping before name() is called matters: an unlinked instruction takes no number, so the
      // names after it do not shift.
      if (!i->TestFlag(kInstLinked)) continue;
      const IrOperand* d = i->Operand(0);
      out += "  %" + name(i) + " = " + std::to_string(i->Opcode());
      // Destinations of type 0 or kRegTypeNone print no register, which keeps their numbers out of
      // the golden text.
      if (d->type != 0 && d->type != kRegTypeNone) out += " " + std::to_string(d->type) + ":" + std::to_string(d->number);
      out += ".";
      for (uint32_t c = 0; c < 4; ++c)
        if (d->selector[c] == 0) out += lanes[c];
      // Operand 0 is the destination, so sources count from 1 up to and including sourceCount.
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        const IrOperand* op = i->Operand(s);
        std::string src = i->SourceDef(s) ? "%" + name(i->SourceDef(s)) : std::to_string(op->type) + ":" + std::to_string(op->number);
        src += ".";
        for (uint32_t c = 0; c < 4; ++c) src += op->selector[c] < 7 ? lanes[op->selector[c]] : '?';
        // Absolute value is put on before the sign, so a source with both modifiers reads -|x|.
        if (i->SourceAbs(s)) src = "|" + src + "|";
        if (i->SourceNeg(s)) src = "-" + src;
        out += " " + src;
      }
      if (i->clamp) out += " sat";
      out += "\n";
    }
  }
  return out;
}

// Relies on the order of the reports: ControlFlowPipeline clears the steps and sets the options,
// the cf: reports then append, and PadRegionsForType2 takes the dump. A second attempt overwrites
// the dump, so the record describes the last attempt that got that far.
void Observe(CompileContext& c, const char* step) {
  if (!gGolden || !c.graph) return;
  const std::string s = step;
  if (s == "ControlFlowPipeline") {
    // A later attempt starts the record again.
    gGolden->steps.clear();
    for (uint32_t n : kSubPipelineOptions) {
      c.SetOption(n);
      c.target->SetFeature(n);
    }
  } else if (s.rfind("cf:", 0) == 0) {
    gGolden->steps.push_back(s.substr(3));
  } else if (s == "PadRegionsForType2") {
    gGolden->dump = DumpAfterSubPipeline(*c.graph);
  }
}

// Compiles one corpus shader by name with Observe attached and returns what it recorded. An
// unknown name or a failed compile is reported as a test failure, and the caller still gets a
// Golden to compare.
Golden CompileGolden(const char* name) {
  // Must outlive the compile, because sh points into this vector.
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, name);
  Golden g;
  if (!sh) {
    ADD_FAILURE() << "no corpus shader " << name;
    return g;
  }
  gGolden = &g;
  const CorpusCompile r = CompileCorpusShader(*sh, 13, Observe);
  // Cleared before g goes out of scope, so that a later compile cannot write through a dangling
  // pointer.
  gGolden = nullptr;
  EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
  return g;
}

TEST(ControlFlowGolden, StepsRunInTheirFixedOrder) {
  // This shader has a counted loop, an if on a boolean constant and an if on a compare.
  const Golden g = CompileGolden("vs20 loops and ifs");
  const std::vector<std::string> want = {
      "HashedValues", "HashedValuesAlt", "RemoveRedundantPhis", "CombineStores", "RemoveDeadStores",
      "InstructionWalk", "ControlFlowHook", "PhiLoopRewrite", "UnrollLoops", "ConvertToSelects",
      "PackPartialDeclarations", "UseLinkWalk", "RemoveDeadCode", "HashedValuesLast"};
  EXPECT_EQ(g.steps, want);
}

// The whole text is compared, final newline included. In the second row the loop runs three times
// with its counter at 0, 1 and 2, and it shows up unrolled in B1: constants 10, 11 and 12 feed the
// three dot products (27), and 20, 21 and 22 the multiply-adds (19). Both ifs remain as header and
// footer blocks, where 137 merges the values of the two arms.
TEST(ControlFlowGolden, CorpusShadersAfterTheSubPipeline) {
  const struct {
    const char* shader;
    const char* dump;
  } rows[] = {
      {"vs11 fog", R"(B0 ENTRY -> B1
  %2 = 118 2:0.xyzw
  %3 = 118 2:1.xyzw
  %4 = 118 2:2.xyzw
  %5 = 118 2:3.xyzw
  %6 = 118 2:6.xyzw
  %7 = 118 2:8.xyzw
  %8 = 118 56:-1.xyzw
  %9 = 118 56:-2.xyzw
  %10 = 159.xyzw
B1 SIMPLE -> B11
  %12 = 28.x %2.xyzw %10.xyzw
  %13 = 28.y %3.xyzw %10.xyzw %12.x___
  %14 = 28.z %4.xyzw %10.xyzw %13.xy__
  %15 = 28.w %5.xyzw %10.xyzw %14.xyz_
  %16 = 28.z %6.xyzw %10.xyzw
  %17 = 19.x %16.z___ %7.x___ %7.y___
  %18 = 18.x -%7.z___ %16.z___
  %19 = 21.y %18._x__
  %20 = 24.x %17.x___ %19.y___
  %21 = 22.w %7.___w %20.___x sat
  %22 = 48.xyz %9.xyz_ %21.___w
B11 EXIT ->
  %23 = 47 6:0.xyzw %15.xyzw
  %24 = 47 26:0.xyzw %22.xyzw
)"},
      {"vs20 loops and ifs", R"(B0 ENTRY -> B1
  %2 = 118 2:0.xyzw
  %3 = 118 2:1.xyzw
  %4 = 118 2:2.xyzw
  %5 = 118 2:3.xyzw
  %6 = 118 2:4.xyzw
  %7 = 118 3:0.xyzw
  %8 = 118 2:5.xyzw
  %9 = 118 2:6.xyzw
  %10 = 118 56:-1.xyzw
  %11 = 118 56:-2.xyzw
  %12 = 118 2:11.xyzw
  %13 = 118 2:21.xyzw
  %14 = 118 2:12.xyzw
  %15 = 118 2:22.xyzw
  %16 = 118 2:10.xyzw
  %17 = 118 2:20.xyzw
  %18 = 159.xyzw
  %19 = 159.xyz
B1 SIMPLE -> B20
  %21 = 28.x %2.xyzw %18.xyzw
  %22 = 28.y %3.xyzw %18.xyzw %21.x___
  %23 = 28.z %4.xyzw %18.xyzw %22.xy__
  %24 = 28.w %5.xyzw %18.xyzw %23.xyz_
  %25 = 27.x %16.xyz_ %19.xyz_
  %26 = 22.x %6.x___ %25.x___
  %27 = 19.xyzw %26.xxxx %17.xyzw %6.xyzw
  %28 = 27.x %12.xyz_ %19.xyz_
  %29 = 22.x %6.x___ %28.x___
  %30 = 19.xyzw %29.xxxx %13.xyzw %27.xyzw
  %31 = 27.x %14.xyz_ %19.xyz_
  %32 = 22.x %6.x___ %31.x___
  %33 = 19.xyzw %32.xxxx %15.xyzw %30.xyzw
B20 IF_HEADER_S -> B34 B35
  %36 = 136.xyzw %7.xyzw
B34 SIMPLE -> B37
  %38 = 18.xyzw %8.xyzw %33.xyzw
B35 SIMPLE -> B37
  %39 = 17.xyzw %9.xyzw %33.xyzw
B37 IF_FOOTER_S -> B40
  %41 = 137.xyzw %38.xyzw %39.xyzw
B40 SIMPLE -> B42
B42 IF_HEADER -> B43 B44
  %45 = 134.xyzw %41.wwww %6.wwww
B43 SIMPLE -> B46
  %47 = 48.w %6.___w %41.xyz_
B44 SIMPLE -> B46
B46 IF_FOOTER -> B48
  %49 = 137.xyzw %47.xyzw %41.xyzw
B48 SIMPLE -> B50
  %51 = 48.xyzw %49.xyzw sat
B50 EXIT ->
  %52 = 47 6:0.xyzw %24.xyzw
  %53 = 47 25:0.xyzw %51.xyzw
)"},
      {"ps20 biased sample", R"(B0 ENTRY -> B1
  %2 = 123 24:0.xyz
  %3 = 118 56:-1.xyzw
  %4 = 118 56:-2.xyzw
B1 SIMPLE -> B5
  %6 = 115.xyzw %2.xyz_
B5 EXIT ->
  %7 = 47 10:0.xyzw %6.xyzw
)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.shader);
    const Golden g = CompileGolden(r.shader);
    EXPECT_EQ(g.dump, r.dump);
  }
}

// Where the sub-pipeline left a pixel shader's fetch: true when in the program's first block.
struct FetchPlace {
  // skipHoisting is set by the test before the compile; the other two are results that
  // ObserveFetch writes.
  bool seen = false, inFirstBlock = false, skipHoisting = false;
};
FetchPlace* gFetch = nullptr;

// Sets up the sub-pipeline as Observe does, then looks for the fetch when ControlFlowHook is
// reported. That comes before UnrollLoops and ConvertToSelects in the fixed order, so the place
// found owes nothing to those steps.
void ObserveFetch(CompileContext& c, const char* step) {
  if (!gFetch || !c.graph) return;
  const std::string s = step;
  if (s == "ControlFlowPipeline") {
    for (uint32_t n : kSubPipelineOptions) {
      c.SetOption(n);
      c.target->SetFeature(n);
    }
    // Set on the context alone. When skipHoisting is false the option is left as it was, not
    // cleared.
    if (gFetch->skipHoisting) c.SetOption(32);
  } else if (s == "cf:ControlFlowHook") {
    // The entry block's first successor counts as the program's first block; in the dumps above
    // the entry block itself holds just declarations.
    IrBlock* first = c.graph->entryBlock->Successor(0);
    for (IrListNode* n = c.graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrListNode* m = b->startMarker ? b->startMarker->next : nullptr; m && m != b->endMarker; m = m->next)
        if (auto* i = static_cast<IrInst*>(m); i->IsMemoryOrFlagged()) {
          // A later match overwrites an earlier one, so the result is meaningful for a shader with
          // a single fetch, like the one below.
          gFetch->seen = true;
          gFetch->inFirstBlock = b == first;
        }
    }
  }
}

// A sample whose coordinate is computed in a branch on an interpolated value: the sub-pipeline
// hoists both to the program's first block, and the shader compiles either way.
TEST(ControlFlowGolden, ABranchedPixelSampleIsHoistedOutOfItsArmAndStillCompiles) {
  using namespace asmt;
  using namespace d3ds;
  // The arm computes r1 from v0 and c2 and samples with it, so the fetch can leave the arm only if
  // the multiply goes too. The instruction count is 0 because this shader is not part of the
  // corpus.
  const corpus::Shader sh{"ps30 branched sample", 0, true,
                          Asm(PsVersion(3, 0))
                              (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0), "xy")})
                              (kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1), "x")})
                              (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                              (kOpMov, {D(r(0)), S(c(1))})
                              (kOpIfc | kCmpGt << 16, {S(v(1), "x"), S(c(0), "x")})
                                (kOpMul, {D(r(1)), S(v(0)), S(c(2))})
                                (kOpTex, {D(r(0)), S(r(1)), S(s(0))})
                              (kOpEndIf)
                              (kOpMov, {D(oC(0)), S(r(0))})
                              .End()};
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    FetchPlace place;
    place.skipHoisting = skip;
    gFetch = &place;
    const CorpusCompile r = CompileCorpusShader(sh, 13, ObserveFetch);
    gFetch = nullptr;
    EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
    EXPECT_FALSE(r.image.empty());
    // Without this check the run with skip on would pass when no fetch was found, since
    // inFirstBlock starts out false.
    ASSERT_TRUE(place.seen);
    EXPECT_EQ(place.inFirstBlock, !skip);
  }
}

}  // namespace
