// Geometry programs through ScCompilerCompile on the hardware kinds of both generations: the driver
// receives the main image and then the copy image, whose disassembly is compared as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compile_context.h"
#include "il/il_tokens.h"
#include "inst_word_codec.h"
#include "isa_disasm.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

constexpr uint32_t kIlOutput = 34;  // the compiler's IL output register type
constexpr uint32_t kIlEmit = 132, kIlStreamDecl = 348;

struct Words {
  std::vector<uint32_t> w{il::kLanguageDefault, il::Version(2)};
  void Instr(uint32_t op, uint32_t control = 0) { w.push_back(il::Instr(op, control)); }
  void Output(uint32_t kind, uint32_t usage, int32_t n) {
    w.push_back(il::Instr(il::kOpDclVOutput, il::SemanticControl(kind, usage, 0)) | il::kInstrModeToken);
    w.push_back(il::kModesAll);
    w.push_back(il::Operand(kIlOutput, n));
  }
  void Mov(uint32_t dstType, int32_t d, uint32_t srcType, int32_t s) {
    Instr(il::kOpMov);
    w.push_back(il::Operand(dstType, d));
    w.push_back(il::Operand(srcType, s));
  }
};

// The position register (which every geometry program must write), o0 declared as position and
// o1 as a parameter, each written twice with an emit after each pair; `streams` puts a stream
// declaration first.
std::vector<uint32_t> TwoEmits(bool streams) {
  Words p;
  if (streams) p.Instr(kIlStreamDecl, 1);
  p.Output(il::kSemanticPosition, 0, 0);
  p.Output(il::kSemanticOther, 5, 1);
  p.Mov(il::kRegPos, 0, il::kRegConstFloat, 2);
  for (int k = 0; k < 2; ++k) {
    p.Mov(kIlOutput, 0, il::kRegConstFloat, 0);
    p.Mov(kIlOutput, 1, il::kRegConstFloat, 1);
    p.Instr(kIlEmit);
  }
  p.Instr(il::kOpEnd);
  return p.w;
}

// The position write alone, or not even that.
std::vector<uint32_t> NoOutputs(bool position) {
  Words p;
  if (position) p.Mov(il::kRegPos, 0, il::kRegConstFloat, 2);
  p.Instr(il::kOpEnd);
  return p.w;
}

struct Compiled {
  ScResult result = kScOk;
  uint32_t internalCode = 0;
  int32_t internalValue = 0;
  std::vector<std::vector<uint8_t>> images;
  ScGeometryRows rows{};
  uint32_t leftBlocks = 0;
};

Compiled Compile(uint32_t kind, std::vector<uint32_t> il) {
  Compiled out;
  CountingAllocator alloc;
  {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0);
    if (!h) {
      ADD_FAILURE() << "no compiler";
      return out;
    }
    ScShaderState state{};
    state.hwParamA = 64;
    state.wavefrontSize = 64;
    ScCompileInput in{};
    in.ilTokens = il.data();
    in.ilByteSize = uint32_t(il.size() * 4);
    in.ilTokenCount = uint32_t(il.size());
    in.shaderState = &state;
    in.freeIntSlots[0] = in.freeSlotRegs[0] = 0xFFFF0000u;
    const uint32_t size = uint32_t(std::max(sizeof(ScGeometryInfo1), sizeof(ScGeometryInfo2)));
    std::vector<uint32_t> record(size / 4);
    auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
    prefix->head.recordSize = size;
    out.result = CompileRecordingImages(alloc, h, &in, &prefix->head);
    out.internalCode = h->context->resultCode;
    out.internalValue = h->context->resultValue;
    std::memcpy(&out.rows, record.data(), sizeof out.rows);
    ScCompilerDestroy(h);
  }
  out.leftBlocks = uint32_t(alloc.live.size());
  for (const auto& p : alloc.programs) out.images.push_back(p.bytes);
  return out;
}

std::string Text(const InstWordCodec& cd, const std::vector<uint8_t>& image, uint32_t cfBytes) {
  std::string out;
  for (const std::string& l : DisasmImage(cd, reinterpret_cast<const uint32_t*>(image.data()), image.size() / 4, cfBytes))
    out += l + "\n";
  return out;
}

const InstWordCodec& CodecOf(uint32_t kind) {
  static const InstWordCodecA a;
  static const InstWordCodecB b;
  static const InstWordCodecC c;
  static const InstWordCodecD d;
  if (kind == 13) return d;
  if (kind == 11) return c;
  if (kind == 8) return b;
  return a;
}

void ExpectCleanFailure(const Compiled& x, uint32_t code, int32_t value) {
  EXPECT_NE(x.result, kScOk);
  EXPECT_EQ(x.internalCode, code);
  EXPECT_EQ(x.internalValue, value);
  EXPECT_TRUE(x.images.empty()) << "no program for the driver";
  EXPECT_EQ(x.leftBlocks, 0u);
}

// Without outputs the main program is only its end (an empty CF stream gets a NOP, then the empty
// ring export a geometry program ends with), and the copy program is the zero position export,
// the default parameter export and the end. The first and second generations mark the end on the
// last export, the third with its own word.
TEST(GeometryImage, AnOutputlessProgramGivesBothImagesAsTheProgramEnd) {
  struct Case {
    uint32_t kind;
    const char* main;
    const char* copy;
  };
  const char* gen1Copy =
      "00: EXPORT EXPORT_DONE type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1\n"
      "01: EXPORT EXPORT_DONE type=2 selx=7 sely=7 selz=7 selw=7 eop=1 barrier=1\n";
  const Case cases[] = {
      {5, "00: NOP\n01: MEM op.38 eop=1 barrier=1\n", gen1Copy},
      {8, "00: NOP\n01: MEM op.38 eop=1 barrier=1\n", gen1Copy},
      {11, "00: NOP\n01: MEM op.82 eop=1 barrier=1\n", gen1Copy},
      {13, "00: NOP\n01: MEM op.82 barrier=1\n02: END\n",
       "00: EXPORT EXPORT_DONE type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1\n"
       "01: EXPORT EXPORT_DONE type=2 selx=7 sely=7 selz=7 selw=7 barrier=1\n"
       "02: END\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("kind " + std::to_string(k.kind));
    const Compiled x = Compile(k.kind, NoOutputs(true));
    ASSERT_EQ(x.result, kScOk) << "internal code " << x.internalCode;
    EXPECT_EQ(x.leftBlocks, 0u);
    ASSERT_EQ(x.images.size(), 2u) << "the main program, then the copy program";
    // The record reports each image's control flow; neither has ALU or fetch code.
    EXPECT_EQ(x.rows.prefix.programSize, x.images[0].size());
    EXPECT_EQ(x.rows.programSizeB, x.images[1].size());
    EXPECT_EQ(x.rows.prefix.cfSize * 8, x.images[0].size());
    EXPECT_EQ(x.rows.cfSizeB * 8, x.images[1].size());
    EXPECT_EQ(x.rows.prefix.aluSize + x.rows.prefix.fetchSize + x.rows.aluSizeB + x.rows.fetchSizeB, 0u);
    EXPECT_EQ(Text(CodecOf(k.kind), x.images[0], x.rows.prefix.cfSize * 8), k.main);
    EXPECT_EQ(Text(CodecOf(k.kind), x.images[1], x.rows.cfSizeB * 8), k.copy);
  }
}

// The IR build completes the position output of a geometry program; without a position write
// there is none to complete.
TEST(GeometryImage, AProgramThatWritesNoPositionFailsCleanly) {
  for (uint32_t kind : {5u, 8u, 11u, 13u}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    ExpectCleanFailure(Compile(kind, NoOutputs(false)), kIcMissingInstr, -1);
  }
}

// The hardware targets do not yet carry a geometry program's emits and ring writes to the image
// (the emits do not survive the first dead-code removal and the output writes become plain
// moves): the compile fails rather than hand the driver a program that writes no vertex.
TEST(GeometryImage, EmittedVerticesThatMissTheImageFailTheCompile) {
  for (uint32_t kind : {5u, 8u, 11u, 13u})
    for (bool streams : {false, true}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + (streams ? ", stream declared" : ""));
      ExpectCleanFailure(Compile(kind, TwoEmits(streams)), kIcNotImplemented, 270);
    }
}

}  // namespace
