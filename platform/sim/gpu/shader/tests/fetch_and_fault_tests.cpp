// Vertex fetches from a buffer resource through the memory reader, and the model's own faults:
// a broken image or buffer must end the run with the fault that names it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "image_builder.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

constexpr ULONG kAlu = 48, kFetch = 64;

// One placed range of GPU memory.
struct RangeMemory : ShaderMemory {
  ULONGLONG base = 0;
  std::vector<unsigned char> bytes;
  ULONG reads = 0;
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    ++reads;
    if (address < base || address + n > base + bytes.size()) return false;
    std::memcpy(out, bytes.data() + (address - base), n);
    return true;
  }
};

// A vertex-buffer resource: address, last byte, address bits 32-39 and the stride in bytes.
std::vector<ULONG> Resource(ULONGLONG address, ULONG size, ULONG stride) {
  std::vector<ULONG> w(8, 0);
  w[0] = ULONG(address);
  w[1] = size - 1;
  w[2] = ULONG(address >> 32) | (stride << 8);
  return w;
}

// Resource 2 of three, at the stride of the encoding's family: seven words on the first
// generation, eight on the later ones.
std::vector<ULONG> Resources(ShaderEncoding enc, const std::vector<ULONG>& res) {
  const ULONG stride = G1(enc) ? 7 : 8;
  std::vector<ULONG> all(3 * stride, 0xBADu);
  std::memcpy(&all[2 * stride], res.data(), stride * 4);
  return all;
}

Image FetchImage(ShaderEncoding enc, ULONG format, std::initializer_list<ULONG> sel, ULONG numFormat = 0,
                 bool isSigned = false, ULONG offset = 4) {
  Image img(enc);
  img.Cf(0, OpsOf(enc).vtxClause, kFetch, 0, 0, 0, 0);
  img.FinalExport(1, 2, 0, 1);
  img.VtxFetch(kFetch, 2, 0, 1, format, offset, sel, numFormat, isSigned);
  return img;
}

TEST(VertexFetch, FormatsStrideAndOffset) {
  RangeMemory mem;
  mem.base = 0x1'2000'0000ull;
  mem.bytes.resize(256);
  // Element i at i * 24 + 4: four floats i+1 .. i+4, then bytes.
  for (ULONG i = 0; i < 4; ++i) {
    for (ULONG c = 0; c < 4; ++c) {
      const float f = float(i + 1 + c);
      std::memcpy(&mem.bytes[i * 24 + 4 + c * 4], &f, 4);
    }
  }
  const std::vector<ULONG> res = Resource(mem.base, 256, 24);
  struct Case {
    const char* what;
    ULONG format, numFormat;
    bool isSigned;
    ULONG offset;
    unsigned char raw[4];
    ULONG expected[4];
  };
  const Case cases[] = {
      {"four floats", 35, 0, false, 4, {}, {Fl(2), Fl(3), Fl(4), Fl(5)}},
      {"two floats, w defaults to one", 30, 0, false, 4, {}, {Fl(2), Fl(3), 0, Fl(1)}},
      {"unsigned normalised bytes", 26, 0, false, 0, {0, 255, 51, 102}, {0, Fl(1), Fl(0.2f), Fl(0.4f)}},
      {"integer bytes", 26, 1, false, 0, {7, 255, 0, 1}, {7, 255, 0, 1}},
      {"scaled signed bytes", 26, 2, true, 0, {0xFF, 2, 0x80, 0}, {Fl(-1), Fl(2), Fl(-128), 0}},
  };
  for (ShaderEncoding enc : kAllEncodings)
    for (const Case& c : cases) {
      std::memcpy(&mem.bytes[24 * 1 + c.offset], c.raw, c.raw[0] || c.raw[1] || c.raw[2] || c.raw[3] ? 4 : 0);
      Image img = FetchImage(enc, c.format, {0, 1, 2, 3}, c.numFormat, c.isSigned, c.offset);
      Runner r(img);
      const std::vector<ULONG> all = Resources(enc, res);
      r.run.resourceWords = all.data();
      r.run.resourceCount = 3;
      r.run.memory = &mem;
      r.Reg(0, 0, 0) = 1;  // vertex index 1
      ASSERT_TRUE(r.Go()) << c.what << ": " << r.result.fault.text;
      for (ULONG k = 0; k < 4; ++k) EXPECT_EQ(r.Out(0, k), c.expected[k]) << c.what << " component " << k;
      EXPECT_EQ(r.result.counts.fetches, 1u);
    }
}

// Control-flow opcode 19 calls the fetch program handed over with the run: its fetch clause loads
// the registers the vertex program then exports, and its return resumes the vertex program at the
// word after the call.
TEST(VertexFetch, TheFetchProgramCallLoadsTheRegistersAndReturns) {
  RangeMemory mem;
  mem.base = 0x4000;
  mem.bytes.resize(64);
  for (ULONG i = 0; i < 16; ++i) {
    const float f = float(10 + i);
    std::memcpy(&mem.bytes[i * 4], &f, 4);
  }
  const std::vector<ULONG> res = Resource(mem.base, 64, 16);
  for (ShaderEncoding enc : kAllEncodings) {
    Image program(enc);
    program.Cf(0, 19);
    program.Export(1, OpsOf(enc).exportOp, 2, 0, 1);
    program.FinalExport(2, 1, 60, 1);
    Image fetch(enc, 16);
    fetch.Cf(0, OpsOf(enc).vtxClause, 4, 0, 0, 0, 0);
    fetch.Cf(1, 20);
    fetch.VtxFetch(4, 2, 0, 1, 35, 0);
    Runner r(program, 2);
    r.run.fetchImage = fetch.d.data();
    r.run.fetchImageBytes = ULONG(fetch.d.size() * 4);
    const std::vector<ULONG> all = Resources(enc, res);
    r.run.resourceWords = all.data();
    r.run.resourceCount = 3;
    r.run.memory = &mem;
    r.Reg(0, 0, 0) = 1, r.Reg(1, 0, 0) = 3;  // vertex indices
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    for (ULONG lane = 0; lane < 2; ++lane)
      for (ULONG k = 0; k < 4; ++k)
        EXPECT_EQ(r.Out(lane, k), Fl(float(10 + 4 * (lane ? 3 : 1) + k))) << "lane " << lane << " component " << k;
    EXPECT_EQ(r.result.counts.fetches, 1u);
    const ShaderExport* pos = r.Find(ExportKind::kPosition, 0);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(pos->values[4], Fl(22));
    // A fetch program whose size is not whole words is an unusable run, not a read past it.
    r.run.fetchImageBytes = 12;
    EXPECT_FALSE(r.Go());
    EXPECT_EQ(r.result.fault.code, ShaderFaultCode::kBadRun);
  }
}

TEST(VertexFetch, SelectsConstantsAndMaskedComponents) {
  RangeMemory mem;
  mem.bytes.resize(64);
  const float f[2] = {5, 6};
  std::memcpy(&mem.bytes[4], f, 8);
  const std::vector<ULONG> res = Resource(0, 64, 16);
  Image img = FetchImage(ShaderEncoding::B, 30, {1, 4, 5, 7});
  Runner r(img);
  r.Reg(0, 1, 3) = 0xAAAA;  // the masked component keeps its value
  const std::vector<ULONG> all = Resources(ShaderEncoding::B, res);
  r.run.resourceWords = all.data();
  r.run.resourceCount = 3;
  r.run.memory = &mem;
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), Fl(6));
  EXPECT_EQ(r.Out(0, 1), 0u);
  EXPECT_EQ(r.Out(0, 2), Fl(1));
  EXPECT_EQ(r.Out(0, 3), 0xAAAAu);
}

TEST(VertexFetch, ElementsPastTheBufferReadZeroAndUnplacedMemoryFaults) {
  RangeMemory mem;
  mem.base = 0x1000;
  mem.bytes.resize(32);
  std::vector<ULONG> all = Resources(ShaderEncoding::C, Resource(0x1000, 32, 16));
  Image img = FetchImage(ShaderEncoding::C, 35, {0, 1, 2, 3});
  Runner r(img);
  r.run.resourceWords = all.data();
  r.run.resourceCount = 3;
  r.run.memory = &mem;
  r.Reg(0, 0, 0) = 5;  // past the 32 bytes
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), 0u);
  EXPECT_EQ(mem.reads, 0u);

  // A resource that names memory nobody placed: the read fails and the fault names the address.
  all = Resources(ShaderEncoding::C, Resource(0x9000, 4096, 16));
  Runner f(img);
  f.run.resourceWords = all.data();
  f.run.resourceCount = 3;
  f.run.memory = &mem;
  f.Reg(0, 0, 0) = 2;
  EXPECT_FALSE(f.Go());
  EXPECT_EQ(f.result.fault.code, ShaderFaultCode::kMemoryRead);
  EXPECT_EQ(f.result.fault.address, 0x9000u + 2 * 16 + 4);
  EXPECT_EQ(f.result.fault.byteOffset, kFetch * 8);
}

struct FaultCase {
  const char* what;
  ShaderEncoding enc;
  void (*build)(Image&);
  ShaderFaultCode code;
  ULONG byteOffset;
};

const FaultCase kFaults[] = {
    {"unknown control-flow opcode", ShaderEncoding::A, [](Image& i) { i.Cf(0, 27); }, ShaderFaultCode::kUnknownCfOpcode, 0},
    {"end word outside the third generation", ShaderEncoding::C, [](Image& i) { i.Cf(0, 32); },
     ShaderFaultCode::kUnknownCfOpcode, 0},
    {"ALU clause outside the image", ShaderEncoding::B, [](Image& i) { i.CfAlu(0, 90, 10); },
     ShaderFaultCode::kOutsideImage, 0},
    {"fetch clause outside the image", ShaderEncoding::C, [](Image& i) { i.Cf(1, 2, 95, 0, 0, 0, 1); },
     ShaderFaultCode::kOutsideImage, 8},
    {"jump outside the image", ShaderEncoding::A, [](Image& i) { i.Cf(0, 10, 500, 1); }, ShaderFaultCode::kOutsideImage, 0},
    {"no program end", ShaderEncoding::A, [](Image&) {}, ShaderFaultCode::kOutsideImage, 96 * 8},
    {"pushes deeper than declared", ShaderEncoding::C,
     [](Image& i) { for (ULONG k = 0; k < 5; ++k) i.Cf(k, 11); }, ShaderFaultCode::kStackOverflow, 4 * 8},
    {"pop with nothing pushed", ShaderEncoding::D, [](Image& i) { i.Cf(0, 14, 1, 0, 1); },
     ShaderFaultCode::kStackUnderflow, 0},
    {"endless loop", ShaderEncoding::B, [](Image& i) { i.Cf(3, 10, 3, 1); }, ShaderFaultCode::kStepBudget, 3 * 8},
    {"unknown ALU opcode", ShaderEncoding::A,
     [](Image& i) { i.CfAlu(0, kAlu, 1); i.Alu2(kAlu, 127, 1, 0, R(0, 0)); }, ShaderFaultCode::kUnknownAluOpcode, kAlu * 8},
    {"unknown three-source opcode", ShaderEncoding::C,
     [](Image& i) { i.CfAlu(0, kAlu, 1); i.Alu3(kAlu, 9, 1, 0, R(0, 0), R(0, 0), R(0, 0)); },
     ShaderFaultCode::kUnknownAluOpcode, kAlu * 8},
    {"group without its last bit", ShaderEncoding::A,
     [](Image& i) { AluOpts o; o.last = false; i.CfAlu(0, kAlu, 1); i.Alu2(kAlu, 0, 1, 0, R(0, 0), R(0, 0), o); },
     ShaderFaultCode::kBadOperand, kAlu * 8},
    {"a fifth word in a group of the four-lane encoding", ShaderEncoding::D,
     [](Image& i) {
       AluOpts o;
       o.last = false;
       i.CfAlu(0, kAlu, 2);
       i.Alu2(kAlu, 0, 1, 0, R(0, 0), R(0, 0), o);
       i.Alu2(kAlu + 1, 0, 2, 0, R(0, 0), R(0, 0));
     },
     ShaderFaultCode::kBadOperand, (kAlu + 1) * 8},
    {"literal past the clause", ShaderEncoding::B,
     [](Image& i) { Src l; l.sel = 253; i.CfAlu(0, kAlu, 1); i.Alu2(kAlu, 25, 1, 0, l); }, ShaderFaultCode::kBadOperand, kAlu * 8},
    {"unlocked constant-cache set", ShaderEncoding::C,
     [](Image& i) { Src k; k.sel = 140; i.CfAlu(0, kAlu, 1); i.Alu2(kAlu, 25, 1, 0, k); }, ShaderFaultCode::kBadOperand, kAlu * 8},
    {"constant not handed over", ShaderEncoding::A,
     [](Image& i) { Src k; k.sel = 300; i.CfAlu(0, kAlu, 1); i.Alu2(kAlu, 25, 1, 0, k); }, ShaderFaultCode::kNoResource, kAlu * 8},
    {"unknown fetch opcode", ShaderEncoding::A,
     [](Image& i) { i.Cf(0, 2, kFetch); i.Word(kFetch, 0x1F, 0); }, ShaderFaultCode::kUnknownFetchOpcode, kFetch * 8},
    {"vertex resource not handed over", ShaderEncoding::A,
     [](Image& i) { i.Cf(0, 2, kFetch); i.VtxFetch(kFetch, 7, 0, 1, 35, 0); }, ShaderFaultCode::kNoResource, kFetch * 8},
    {"loop constant not handed over", ShaderEncoding::A, [](Image& i) { i.Cf(0, 4, 2, 0, 0, 9); },
     ShaderFaultCode::kNoResource, 0},
    {"loop end without a loop", ShaderEncoding::A, [](Image& i) { i.Cf(0, 5, 0); }, ShaderFaultCode::kStackUnderflow, 0},
    {"return without a call", ShaderEncoding::B, [](Image& i) { i.Cf(0, 20); }, ShaderFaultCode::kStackUnderflow, 0},
    {"unknown export opcode", ShaderEncoding::C, [](Image& i) { i.Export(0, 95, 2, 0, 0); },
     ShaderFaultCode::kUnknownCfOpcode, 0},
    {"pixel export in a vertex program", ShaderEncoding::A, [](Image& i) { i.Export(0, 40, 0, 0, 0, {0, 1, 2, 3}, 0, true); },
     ShaderFaultCode::kBadOperand, 0},
};

TEST(ShaderFaults, BrokenImagesEndWithTheFaultThatNamesTheWord) {
  for (const FaultCase& c : kFaults) {
    Image img(c.enc);
    c.build(img);
    Runner r(img);
    r.run.stackUnits = 1;  // four entries
    r.run.stepBudget = 500;
    EXPECT_FALSE(r.Go()) << c.what;
    EXPECT_EQ(r.result.fault.code, c.code) << c.what << ": " << r.result.fault.text;
    EXPECT_EQ(r.result.fault.byteOffset, c.byteOffset) << c.what << ": " << r.result.fault.text;
    EXPECT_FALSE(r.result.ok);
    EXPECT_NE(std::string(r.result.fault.text), "") << c.what;
  }
}

// Each image needs exactly `units` declared units: with them it runs, with one fewer the push that
// goes one entry past them faults. A unit holds four entries on 64-wide waves, eight on 32-wide
// ones of the first two generations and four on the third's, eight on 16-wide ones, where a call
// takes two; a push takes one entry and a loop a whole unit.
TEST(ShaderFaults, TheBranchStackHoldsWhatTheProgramDeclaresAndNoMore) {
  const struct {
    const char* what;
    ShaderEncoding enc;
    ULONG wave;
    void (*build)(Image&);
    ULONG units, faultByte;
  } cases[] = {
      {"five pushes", ShaderEncoding::A, 64,
       [](Image& i) { for (ULONG k = 0; k < 5; ++k) i.Cf(k, 11); i.FinalExport(5, 2, 0, 0); }, 2, 4 * 8},
      {"a loop in a loop", ShaderEncoding::B, 64,
       [](Image& i) {
         i.Cf(0, 4, 5, 0, 0, 0);
         i.Cf(1, 4, 4, 0, 0, 0);
         i.Cf(2, 0);
         i.Cf(3, 5, 2, 0, 0, 0);
         i.Cf(4, 5, 1, 0, 0, 0);
         i.FinalExport(5, 2, 0, 0);
       },
       2, 1 * 8},
      {"a push in a loop", ShaderEncoding::C, 64,
       [](Image& i) {
         i.Cf(0, 4, 3, 0, 0, 0);
         i.Cf(1, 11);
         i.Cf(2, 5, 1, 0, 0, 0);
         i.FinalExport(3, 2, 0, 0);
       },
       2, 1 * 8},
      {"five pushes on a 32-wide wave of the third generation", ShaderEncoding::D, 32,
       [](Image& i) { for (ULONG k = 0; k < 5; ++k) i.Cf(k, 11); i.FinalExport(5, 2, 0, 0); }, 2, 4 * 8},
      {"nine pushes on a 32-wide wave of the second generation", ShaderEncoding::C, 32,
       [](Image& i) { for (ULONG k = 0; k < 9; ++k) i.Cf(k, 11); i.FinalExport(9, 2, 0, 0); }, 2, 8 * 8},
      {"a call and seven pushes on a 16-wide wave", ShaderEncoding::A, 16,
       [](Image& i) {
         i.Cf(0, 18, 3);
         i.FinalExport(1, 2, 0, 0);
         for (ULONG k = 0; k < 7; ++k) i.Cf(3 + k, 11);
         i.Cf(10, 20);
       },
       2, 9 * 8},
  };
  const std::vector<ULONG> loops(4, 1u);  // one trip
  for (const auto& c : cases) {
    Image img(c.enc);
    c.build(img);
    for (ULONG units : {c.units, c.units - 1}) {
      Runner r(img);
      r.run.wavefrontSize = c.wave;
      r.run.stackUnits = units;
      r.run.loopConstants = loops.data();
      r.run.loopConstantCount = ULONG(loops.size());
      const bool ran = r.Go();
      if (units == c.units) {
        EXPECT_TRUE(ran) << c.what << ": " << r.result.fault.text;
        EXPECT_NE(r.Find(sim::gpu::ExportKind::kParameter, 0), nullptr) << c.what;
      } else {
        EXPECT_FALSE(ran) << c.what << " runs in " << units << " units";
        EXPECT_EQ(r.result.fault.code, ShaderFaultCode::kStackOverflow) << c.what << ": " << r.result.fault.text;
        EXPECT_EQ(r.result.fault.byteOffset, c.faultByte) << c.what << ": " << r.result.fault.text;
      }
    }
  }
}

TEST(ShaderFaults, UnusableRunRecords) {
  Image img(ShaderEncoding::A, 2);
  img.FinalExport(0, 2, 0, 0);
  const struct { const char* what; void (*edit)(ShaderRun&); } cases[] = {
      {"no image", [](ShaderRun& r) { r.image = nullptr; }},
      {"odd image size", [](ShaderRun& r) { r.imageBytes = 12; }},
      {"target kind 14", [](ShaderRun& r) { r.targetKind = 14; }},
      {"no lanes", [](ShaderRun& r) { r.laneCount = 0; }},
      {"65 lanes", [](ShaderRun& r) { r.laneCount = 65; }},
      {"a 48-wide wave", [](ShaderRun& r) { r.wavefrontSize = 48; }},
      {"inputs past the register file", [](ShaderRun& r) { r.inputRegisters = 129; }},
  };
  for (const auto& c : cases) {
    Runner r(img);
    c.edit(r.run);
    EXPECT_FALSE(r.Go()) << c.what;
    EXPECT_EQ(r.result.fault.code, ShaderFaultCode::kBadRun) << c.what;
  }
  Runner ok(img);
  EXPECT_TRUE(ok.Go()) << ok.result.fault.text;
}

TEST(ShaderFaults, ThirdGenerationEndsAtItsEndWordOthersAtTheEndBit) {
  // The same export with no end bit runs on into a zero word (a no-op) and past the image on C,
  // while D stops at its end word.
  Image c(ShaderEncoding::C, 4);
  c.Export(0, 84, 2, 0, 0);
  Runner rc(c);
  EXPECT_FALSE(rc.Go());
  EXPECT_EQ(rc.result.fault.code, ShaderFaultCode::kOutsideImage);
  Image d(ShaderEncoding::D, 4);
  d.Export(0, 84, 2, 0, 0);
  d.Cf(1, 32);
  d.Cf(2, 27);  // never reached
  Runner rd(d);
  EXPECT_TRUE(rd.Go()) << rd.result.fault.text;
  EXPECT_EQ(rd.result.counts.cfWords, 2u);
}

}  // namespace

namespace {

// Images of random words with random resources and samplers: every run ends, either cleanly or
// with a named fault inside the image, and never reads past the arrays it was given.
TEST(ShaderFaults, RandomImagesEndWithAFaultOrAnEnd) {
  unsigned state = 12345;
  auto next = [&] { state = state * 1103515245u + 12345u; return (state >> 8) ^ (state << 20); };
  RangeMemory mem;
  mem.bytes.resize(1024);
  for (ShaderEncoding enc : kAllEncodings)
    for (int n = 0; n < 500; ++n) {
      Image img(enc, 24);
      for (ULONG& w : img.d) w = next();
      // Mostly small addresses, so that clauses land inside the image now and then.
      for (ULONG u = 0; u < 8; ++u) img.d[u * 2] &= 0x1F;
      // A third of the images get plain control-flow words with a few ALU clauses among them.
      if (n % 3 == 0)
        for (ULONG u = 0; u < 8; ++u)
          img.d[u * 2 + 1] = (img.d[u * 2 + 1] & 0xC3FFFFFFu) | (next() % 3 == 0 ? 0x20000000u : 0);
      std::vector<ULONG> res(4 * 8), smp(4 * 16), loops(32), bools(8);
      for (ULONG& w : res) w = next() & 0xFFFF;
      for (ULONG& w : smp) w = next();
      for (ULONG& w : loops) w = next() & 0x00FFF00F;
      for (ULONG& w : bools) w = next();
      Runner r(img, 8);
      for (ULONG& w : r.regs) w = next();
      r.run.resourceWords = res.data();
      r.run.resourceCount = 4;
      r.run.samplerWords = smp.data();
      r.run.samplerCount = 4;
      r.run.loopConstants = loops.data();
      r.run.loopConstantCount = 32;
      r.run.boolConstants = bools.data();
      r.run.boolConstantCount = 256;
      r.run.memory = &mem;
      r.run.stepBudget = 2000;
      r.run.stage = (n & 1) ? ShaderStage::kPixel : ShaderStage::kVertex;
      const bool ok = r.Go();
      if (ok) {
        EXPECT_EQ(r.result.fault.code, ShaderFaultCode::kNone);
      } else {
        EXPECT_NE(r.result.fault.code, ShaderFaultCode::kNone);
        EXPECT_LE(r.result.fault.byteOffset, r.run.imageBytes);
        EXPECT_NE(r.result.fault.text[0], '\0');
      }
    }
}

}  // namespace
