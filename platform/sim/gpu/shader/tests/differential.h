// Differential runs: a shader's tokens translated as the layers translate them, compiled for one
// target kind under one set of compile options, run on the model over a few lanes with seeded
// inputs, constants and a texture, and every export compared with the reference evaluator.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "differential_inputs.h"
#include "sim/gpu/shader_core.h"

namespace difftest {

using namespace sim::gpu;

// A pixel program's interpolated input: its register and what the declaration names (kind 6 a
// texture coordinate, or in 3.0 the input register, kind 7 and 8 the two colours; the value the number).
struct PixelInput {
  ULONG reg;
  uint32_t kind, value;
};

// Compile options that change the code.
struct Options {
  const char* name;
  uint32_t registerStrategy;
  bool keepCalls;       // calls not inlined
  uint32_t gprBudget;   // 0: the whole register file; small: spills
  bool failFirstAllocation = false;  // the first attempt's allocation fails: the compile's retry runs
};

inline constexpr Options kDefault{"default", 0, false, 0};
inline constexpr Options kOptionSets[] = {
    {"strategy 1", 1, false, 0}, {"strategy 2", 2, false, 0}, {"calls kept", 0, true, 0},
    {"budget 6", 0, false, 6},   {"budget 6, strategy 1", 1, false, 6}, {"retry", 0, false, 0, true},
};

struct Compiled {
  ScResult result = kScOk;
  uint32_t internalCode = 0;
  uint32_t attempts = 0;
  std::vector<uint8_t> image;
  std::vector<ScLiteralEntry> floats, ints;
  uint32_t regCount = 0;
  uint32_t stackUnits = 0;  // the branch stack the record declares
  std::vector<ScOutputRow20> outputRows;  // vertex shaders: the output register behind each parameter
  std::vector<ScExportRow8> inputRows;  // vertex shaders: usage, usage index and register of each input
  std::vector<PixelInput> pixelInputs;
  std::vector<ScPixelExportRow20> pixelRows;  // pixel shaders: the input records the layers read
  // Pixel shaders: bit k when the record's export fields name colour target k (family 6's layer reads
  // the export bits, family 8's the export nibbles).
  uint32_t colourTargets = 0;
};

namespace detail {
inline const Options*& Current() {
  static const Options* o = nullptr;
  return o;
}
inline uint32_t& Attempts() {
  static uint32_t n = 0;
  return n;
}
inline std::vector<PixelInput>& PixelInputs() {
  static std::vector<PixelInput> v;
  return v;
}
// The registers the compile placed the pixel inputs in, read from its declarations once placed (the
// last attempt's count).
inline void NotePixelInputs(CompileContext& c) {
  PixelInputs().clear();
  ShaderGraph* g = c.graph;
  IrBlock* b = g ? (g->leadingBlock ? g->leadingBlock : g->entryBlock) : nullptr;
  if (!g || g->shaderType != 1 || !b || !b->startMarker) return;
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next) {
    auto* x = static_cast<IrInst*>(n);
    if (!x->TestFlag(kInstLinked) || !x->DescHas(kFb2, 0x10) || x->OperandRegType(0) != 0) continue;
    PixelInputs().push_back({ULONG(x->OperandRegNumber(0)), x->ChannelThirdByte(0), x->ChannelValue(0)});
  }
}
inline void Apply(CompileContext& c, const char* step) {
  if (std::strcmp(step, "Schedule") == 0) NotePixelInputs(c);
  const Options* o = Current();
  c.registerStrategy = o->registerStrategy;
  if (o->keepCalls && std::strcmp(step, "build:PatchIlTables") == 0) c.retry.s5 = false;
  Attempts() = std::max(Attempts(), c.retry.attemptCount + 1);
  // As an allocation that ran out of registers: the retry policy takes it from there.
  if (o->failFirstAllocation && c.retry.attemptCount == 0 && std::strncmp(step, "AllocateRegisters", 17) == 0)
    c.Fail(kIcInternalCheck);
}
}  // namespace detail

// The map a vertex program's input rows are renamed through, filled as the layers fill it: the row of
// input register v# holds the usage and usage index that v# is declared with.
inline void FillInputMap(const std::vector<DWORD>& tokens, ScExportRow8* map) {
  using namespace d3ds;
  std::memset(map, 0xFF, sizeof(ScExportRow8) * 32);
  ForEachInstruction(tokens, [&](size_t p, size_t end) {
    if (Opcode(tokens[p]) != kOpDcl || end != p + 3) return;
    const DWORD usage = tokens[p + 1], reg = tokens[p + 2];
    if (RegType(reg) != kRegInput || RegNumber(reg) >= 32) return;
    map[RegNumber(reg)].kind = uint8_t(DclUsage(usage));
    map[RegNumber(reg)].reg = uint8_t(DclUsageIndex(usage));
  });
}

// The compile inputs a layer hands the compiler for a target kind: family 6 (kinds 5-10, one chip of
// each kind with its register split) and family 8 (kinds 11-13). Work-around flags that the chips'
// settings add are left out.
inline void FillLayerInputs(uint32_t kind, bool pixel, DWORD version, ScCompileInput* in, ScShaderState* state) {
  state->hwParamA = pixel ? 192 : 64;  // the branch stack both layers give on their smaller chips
  for (uint32_t f = 0; f < 5; ++f) ScBitSet(in->compileFlags, f, true);
  if (kind <= 10) {
    // "TarnSQGPRS" of chips 70, 72 (revisions 30 and 50), 81 (revision 10), 75 and 81 (revision 30).
    static const uint32_t kPixel[] = {192, 84, 144, 192, 84, 84}, kVertex[] = {56, 36, 40, 56, 36, 36};
    const uint32_t k = kind >= 5 ? kind - 5 : 0;
    state->gprBudget = pixel ? kPixel[k] : kVertex[k];
    ScBitSet(in->compileFlags, 8, true);
    if (pixel) in->freeIntSlots[0] = 0xFFFF0000u;
    return;
  }
  state->gprBudget = pixel ? 192 : 56;
  state->pixelInputMode = 4;  // the family-8 clause temporaries
  in->freeBoolSlots[0] = in->freeSlotRegs[0] = 0xFFFFu;
  if (pixel) in->freeIntSlots[0] = 0xFFFF0000u;
  if (!pixel) ScBitSet(in->compileFlags, 32, true);  // "CragGenOpts" bit 2, on by default
  if (pixel && version && ((version >> 8) & 0xFF) < 2) ScBitSet(in->compileFlags, 59, true);
}

// The layer's compile request (as the corpus compile makes it) with room for the literal lists,
// which the layers upload into the constant file and the loop constants before a draw.
// `tokens` are the shader's, for the vertex input map; the IL is what the layers hand the compiler.
// A program with no tokens (the fixed-function ones) may name its input map itself, 32 rows.
inline Compiled CompileIl(const std::vector<uint32_t>& il, const std::vector<DWORD>& tokens, bool pixel, uint32_t kind,
                          const Options& options, const ScExportRow8* inputMap = nullptr) {
  Compiled out;
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc, kind);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0);
  if (!h) {
    out.result = kScNullHandle;
    return out;
  }
  ScShaderState state{};
  ScCompileInput in{};
  in.ilTokens = il.data();
  in.ilByteSize = uint32_t(il.size() * 4);
  in.ilTokenCount = uint32_t(il.size());
  in.shaderState = &state;
  FillLayerInputs(kind, pixel, tokens.empty() ? 0 : tokens[0], &in, &state);
  if (options.gprBudget) state.gprBudget = options.gprBudget;
  const uint32_t size = uint32_t(pixel ? std::max(sizeof(ScPixelInfo1), sizeof(ScPixelInfo2))
                                       : std::max(sizeof(ScVertexInfo1), sizeof(ScVertexInfo2)));
  std::vector<uint32_t> record(size / 4);
  auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
  prefix->head.recordSize = size;
  if (!pixel && !tokens.empty()) FillInputMap(tokens, reinterpret_cast<ScVertexRows*>(record.data())->exportRows);
  if (!pixel && inputMap)
    std::memcpy(reinterpret_cast<ScVertexRows*>(record.data())->exportRows, inputMap, sizeof(ScExportRow8) * 32);
  std::vector<ScLiteralEntry> floats(1024), ints(64);
  prefix->head.literalCapacity[kScFloatList] = uint32_t(floats.size());
  prefix->head.literalEntries[kScFloatList] = floats.data();
  prefix->head.literalCapacity[kScIntList] = uint32_t(ints.size());
  prefix->head.literalEntries[kScIntList] = ints.data();
  detail::Current() = &options;
  detail::Attempts() = 0;
  detail::PixelInputs() = {};
  h->context->noteStep = detail::Apply;
  out.result = ScCompilerCompile(h, &in, &prefix->head);
  out.internalCode = h->context->resultCode;
  out.attempts = detail::Attempts();
  floats.resize(std::min<size_t>(prefix->head.literalCount[kScFloatList], floats.size()));
  ints.resize(std::min<size_t>(prefix->head.literalCount[kScIntList], ints.size()));
  out.floats = floats, out.ints = ints;
  if (pixel) out.regCount = reinterpret_cast<ScPixelInfo1*>(record.data())->rows.regCount;  // both layouts share the rows
  else out.regCount = kind <= 10 ? reinterpret_cast<ScVertexInfo1*>(record.data())->regCount
                                 : reinterpret_cast<ScVertexInfo2*>(record.data())->regCount;
  if (pixel) {
    const ScPixelRows& rows = reinterpret_cast<ScPixelInfo1*>(record.data())->rows;
    out.pixelRows.assign(rows.exportRows, rows.exportRows + std::min<uint32_t>(rows.exportRowCount, 48));
    if (kind <= 10) {
      out.colourTargets = reinterpret_cast<ScPixelInfo1*>(record.data())->exportBits & 0xFFu;
    } else {
      const uint32_t nibbles = reinterpret_cast<ScPixelInfo2*>(record.data())->exportNibbles;
      for (uint32_t k = 0; k < 8; ++k)
        if ((nibbles >> (4 * k)) & 0xFu) out.colourTargets |= 1u << k;
    }
  }
  if (!pixel) {
    const ScVertexRows& rows = reinterpret_cast<ScVertexInfo1*>(record.data())->rows;
    out.outputRows.assign(rows.outputRows, rows.outputRows + std::min<uint32_t>(rows.outputRowCount, 48));
    out.inputRows.assign(rows.exportRows, rows.exportRows + std::min<uint32_t>(rows.exportRowCount, 32));
  }
  if (out.result == kScOk && !DeclaredStackUnits(&prefix->head, false, &out.stackUnits))
    ADD_FAILURE() << "the compile record declares no stack";
  out.pixelInputs = detail::PixelInputs();
  ScCompilerDestroy(h);
  if (!alloc.programs.empty()) out.image = alloc.programs.back().bytes;
  return out;
}

inline Compiled Compile(const std::vector<DWORD>& tokens, bool pixel, uint32_t kind, const Options& options) {
  vIlInitPixelOpTable();
  asmt::Buffer buffer;
  const corpus::Shader sh{"", 0, pixel, tokens};
  if (!corpus::TranslateToIl(sh, &buffer)) {
    Compiled out;
    out.result = kScNullHandle;
    out.internalCode = 0xFFFF;  // the translator refused
    return out;
  }
  return CompileIl(std::vector<uint32_t>(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed), tokens, pixel, kind,
                   options);
}

// A 4x4 texture of four-byte texels, pitch 8, bound to every resource slot; the samplers point-
// sample level 0 and wrap, so the reference picks each texel by hand.
struct Texture : ShaderMemory {
  static constexpr ULONGLONG kBase = 0x100000;
  unsigned char bytes[8 * 4 * 4];
  Texture() {
    for (ULONG i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(i * 37);
  }
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    if (address < kBase || address + n > kBase + sizeof bytes) return false;
    std::memcpy(out, bytes + (address - kBase), n);
    return true;
  }
  void Sample(const double coord[4], double out[4]) const {
    auto wrap = [](double u) { return ((LONG(std::floor(u * 4)) % 4) + 4) % 4; };
    const LONG x = wrap(coord[0]), y = wrap(coord[1]);
    for (ULONG k = 0; k < 4; ++k) out[k] = double(bytes[(y * 8 + x) * 4 + k]) / 255.0;
  }
};

// Where the inputs of a compiled program lie in its registers, with what feeds each.
struct InputPlace {
  ULONG reg;
  uint32_t key;
};

// A vertex program: its input rows name the register of each input and, renamed through the map
// the layers fill, the usage and usage index of the element the fetches load into it.
inline std::vector<InputPlace> VertexInputPlaces(const Compiled& c) {
  std::vector<InputPlace> out;
  for (const ScExportRow8& row : c.inputRows) out.push_back({row.secondIndex, VertexElementKey(row.kind, row.reg)});
  return out;
}

// A pixel program's inputs lie where the program's input records say, each holding the parameter
// its record names, as the layers write the input controls from them: from 3.0 by the usage byte;
// below it by kind and number (kind 6 texture coordinate n, kind 2 colour n).
inline std::vector<InputPlace> PixelInputPlaces(const std::vector<DWORD>& tokens, const Compiled& c) {
  using namespace d3ds;
  std::vector<InputPlace> out;
  const bool three = !tokens.empty() && VersionCode(tokens[0]) >= 0x300;
  for (const ScPixelExportRow20& row : c.pixelRows) {
    const uint32_t kind = row.packed & 0xFF, number = (row.packed >> 8) & 0xFF, reg = (row.packed >> 16) & 0xFF;
    if (three) out.push_back({reg, PixelInputKey(number & 0xF, number >> 4)});
    else if (kind == 6 && number < 16) out.push_back({reg, TexCoordKey(number)});
    else if (kind == 2 && number < 2) out.push_back({reg, ColourKey(number)});
  }
  return out;
}

constexpr ULONG kInputRegisters = 32;

struct Inputs {
  std::vector<ULONG> gprs, alu, loops, bools, resources1, resources2, samplers1, samplers2;
  std::vector<ULONG> buffers[16];
  double constants[256][4];
  int ints[16][4] = {};
  bool boolValues[16] = {};
  uint32_t seed;

  explicit Inputs(uint32_t seed) : seed(seed) {
    for (ULONG r = 0; r < 176; ++r) {
      const ULONG one[7] = {1u | (3u << 19), 3u | (26u << 26), ULONG(Texture::kBase >> 8), 0, 0x6880000u, 0, 0};
      resources1.insert(resources1.end(), one, one + 7);
      const ULONG two[8] = {1u | (3u << 18), 3u | (1u << 28), ULONG(Texture::kBase >> 8), 0, 0x6880000u, 0, 0,
                            26u | (2u << 30)};
      resources2.insert(resources2.end(), two, two + 8);
    }
    for (ULONG k = 0; k < 32; ++k) {
      const ULONG block[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      samplers1.insert(samplers1.end(), block, block + 16);
      const ULONG three[3] = {0, 0, 0};
      samplers2.insert(samplers2.end(), three, three + 3);
    }
    const SeededConstants seeded(seed);
    alu.resize(256 * 4);
    for (ULONG n = 0; n < 256; ++n)
      for (ULONG k = 0; k < 4; ++k) {
        const float f = float(seeded.constants[n][k]);
        constants[n][k] = f;
        std::memcpy(&alu[n * 4 + k], &f, 4);
      }
    for (auto& b : buffers) b = alu;
    loops.assign(64, 0);
    bools.assign(8, 0);
    for (ULONG n = 0; n < 16; ++n) {
      boolValues[n] = seeded.boolValues[n];
      if (boolValues[n]) bools[n / 32] |= 1u << n;
    }
  }

  // The program's own definitions and the literals the compile asks for, uploaded as the layers
  // do before the draw.
  void Upload(const std::vector<DWORD>& tokens, const Compiled& c) {
    using namespace d3ds;
    for (size_t p = 1; p + 5 < tokens.size(); ++p) {
      if (tokens[p] & kParamTokenBit) continue;
      const DWORD op = Opcode(tokens[p]), n = RegNumber(tokens[p + 1]);
      if (op == kOpDef && n < 256) {
        for (ULONG k = 0; k < 4; ++k) alu[n * 4 + k] = tokens[p + 2 + k];
        for (auto& b : buffers) std::memcpy(&b[n * 4], &tokens[p + 2], 16);
      }
      if (op == kOpDefi && n < 16)
        loops[n] = (tokens[p + 2] & 0xFFF) | (tokens[p + 3] & 0xFFF) << 12 | (tokens[p + 4] & 0xFF) << 24;
      if (op == kOpDef || op == kOpDefi) p += 5;
    }
    for (const ScLiteralEntry& e : c.floats)
      if (e.key < 256) {
        alu[e.key * 4 + (e.component & 3)] = e.value;
        for (auto& b : buffers) b[e.key * 4 + (e.component & 3)] = e.value;
      }
    for (const ScLiteralEntry& e : c.ints)
      if (e.key < loops.size() && (e.component & 3) == 0) loops[e.key] = e.value;
  }

  // The input registers as the layers fill them: each input where the program reads it; the other
  // registers hold vectors of their own, so that a read of the wrong register shows, and a vertex
  // program's R0 the vertex index in x.
  void PlaceInputs(const std::vector<DWORD>& tokens, bool pixel, const Compiled& c) {
    gprs.assign(kLanes * kInputRegisters * 4, 0);
    const std::vector<InputPlace> places = pixel ? PixelInputPlaces(tokens, c) : VertexInputPlaces(c);
    for (ULONG l = 0; l < kLanes; ++l)
      for (ULONG r = 0; r < kInputRegisters; ++r) {
        uint32_t key = 0xFF000000u | r;
        for (const InputPlace& p : places)
          if (p.reg == r) key = p.key;
        float f[4];
        InputVector(seed, l, key, f);
        ULONG* words = &gprs[(l * kInputRegisters + r) * 4];
        std::memcpy(words, f, 16);
        if (!pixel && r == 0) words[0] = l, words[1] = words[2] = words[3] = 0;
      }
  }

  ShaderRun Run(const Compiled& c, ULONG kind, bool pixel, ShaderMemory* memory) const {
    ShaderRun run;
    run.targetKind = kind;
    run.stage = pixel ? ShaderStage::kPixel : ShaderStage::kVertex;
    run.image = c.image.data();
    run.imageBytes = ULONG(c.image.size());
    run.stackUnits = c.stackUnits;
    run.laneCount = kLanes;
    run.inputs = gprs.data();
    run.inputRegisters = kInputRegisters;
    run.aluConstants = alu.data();
    run.aluConstantCount = 256;
    for (int b = 0; b < 16; ++b) {
      run.constantBuffers[b] = buffers[b].data();
      run.constantBufferCount[b] = 256;
    }
    run.loopConstants = loops.data();
    run.loopConstantCount = ULONG(loops.size());
    run.boolConstants = bools.data();
    run.boolConstantCount = 256;
    const bool first = kind <= 10;
    run.resourceWords = first ? resources1.data() : resources2.data();
    run.resourceCount = 176;
    run.samplerWords = first ? samplers1.data() : samplers2.data();
    run.samplerCount = 32;
    run.memory = memory;
    return run;
  }
};

// Parameters are numbered in the order the program exports them, which the scheduler may change
// from the declarations' order; the record's output rows name the register behind each number:
// in 3.0 the output register, below it a colour (row kind 2, 0 or 1) or a texture coordinate
// (row kind 6, 0-7).
inline void NumberParametersAsExported(const std::vector<DWORD>& tokens, const Compiled& c, OutputMap* m) {
  if (c.outputRows.empty()) return;
  const bool three = d3ds::VersionCode(tokens[0]) >= 0x300;
  constexpr unsigned kNone = ~0u;
  std::vector<unsigned> params;
  for (const ScOutputRow20& row : c.outputRows) {
    unsigned slot = kNone;
    if (three) slot = shadertest::kSlotO0 + row.reg;
    else if (row.kind == 2 && row.reg < 2) slot = shadertest::kSlotD0 + row.reg;
    else if (row.kind == 6 && row.reg < 8) slot = shadertest::kSlotT0 + row.reg;
    if (slot >= shadertest::kSlotCount) return;
    if (params.size() <= row.semanticIndex) params.resize(row.semanticIndex + 1u, kNone);
    params[row.semanticIndex] = slot;
  }
  if (std::find(params.begin(), params.end(), kNone) != params.end()) return;  // a number with no register
  m->params = params;
}

// ALU groups and the lanes they fill, read from the image's clauses as the model reads them (the
// template NOP that pads a group is no lane).
inline void CountFill(const std::vector<uint8_t>& image, ULONG kind, uint64_t* groups, uint64_t* lanes) {
  using namespace sim::gpu;
  ShaderEncoding enc;
  if (!ShaderEncodingOfKind(kind, &enc)) return;
  const ULONG units = ULONG(image.size() / 8);
  std::vector<ULONG> w(units * 2);
  if (units) std::memcpy(w.data(), image.data(), units * 8);
  ULONG cfEnd = units;  // control flow ends where the first clause starts
  for (ULONG u = 0; u < cfEnd; ++u) {
    CfRecord cf;
    if (!DecodeCfWord(enc, &w[u * 2], &cf)) break;
    if (cf.kind >= 2 && cf.address < units && cf.count + 1 <= units - cf.address) {
      cfEnd = std::min(cfEnd, cf.address);
      const ULONG words = cf.count + 1;
      for (ULONG i = 0; i < words;) {
        ULONG n = 0, used = 0, lit = 0;
        while (i + n < words && n < 5) {
          AluRecord a;
          DecodeAluWord(enc, &w[(cf.address + i + n) * 2], &a);
          ++n;
          if (a.threeSource || a.opcode != 26) ++used;
          for (unsigned s = 0; s < (a.threeSource ? 3u : 2u); ++s)
            if (a.srcSel[s] == 253) lit = std::max<ULONG>(lit, a.srcChan[s] >= 2 ? 2 : 1);
          if (a.last) break;
        }
        ++*groups;
        *lanes += used;
        i += n + lit;
      }
    }
    if (cf.kind <= 1 && cf.endOfProgram) break;
  }
}

// What one comparison found.
struct Outcome {
  enum Kind { kSame, kRefused, kNotEvaluated, kDiffers, kFault } kind = kSame;
  std::string text;
};

// Compiles, runs and compares one shader on one kind under one option set; `reference` names other
// tokens for the reference to evaluate (a test that the comparison can fail), null the shader's own.
inline Outcome Compare(const std::vector<DWORD>& tokens, bool pixel, ULONG kind, const Options& options, uint32_t seed,
                       Compiled* compiledOut = nullptr, const std::vector<DWORD>* reference = nullptr) {
  using shadertest::RefShader;
  Outcome o;
  const Compiled c = Compile(tokens, pixel, kind, options);
  if (compiledOut) *compiledOut = c;
  if (c.result != kScOk || c.image.empty()) {
    o.kind = Outcome::kRefused;
    o.text = "refused, code " + std::to_string(c.internalCode);
    return o;
  }
  if (pixel && ReadsWindowPositionOrFace(tokens)) {
    o.kind = Outcome::kNotEvaluated;
    o.text = "the window position and the face are not laid out in the inputs";
    return o;
  }
  Inputs inputs(seed);
  inputs.Upload(tokens, c);
  inputs.PlaceInputs(tokens, pixel, c);
  Texture texture;
  ShaderResult r;
  if (!RunShader(inputs.Run(c, kind, pixel, &texture), &r)) {
    o.kind = Outcome::kFault;
    o.text = std::string("model fault: ") + r.fault.text;
    return o;
  }
  OutputMap map = pixel ? OutputMap{} : MapOutputs(tokens);
  if (!pixel) NumberParametersAsExported(tokens, c, &map);
  const double tolerance = UsesTranscendentals(tokens) ? shadertest::RefTolerance::kTranscendental
                                                       : shadertest::RefTolerance::kArithmetic;
  auto differs = [&](const std::string& what) {
    if (o.kind != Outcome::kDiffers) o.kind = Outcome::kDiffers, o.text = what;
  };
  // The layers declare the colour targets the record names, and a draw refuses an export past them.
  for (const ShaderExport& e : r.exports)
    if (pixel && e.kind == ExportKind::kPixel && (e.index >= 8 || !((c.colourTargets >> e.index) & 1)))
      differs("colour " + std::to_string(e.index) + " exported, but the record's export fields name the targets " +
              std::to_string(c.colourTargets) + " (a bit each)");
  for (ULONG l = 0; l < kLanes && o.kind == Outcome::kSame; ++l) {
    RefShader ref;
    FillReferenceInputs(reference ? *reference : tokens, pixel, seed, l, &ref);
    ref.c = inputs.constants;
    ref.i = inputs.ints;
    ref.b = inputs.boolValues;
    ref.sample = [&](unsigned, const double coord[4], shadertest::RefSample, double out[4]) { texture.Sample(coord, out); };
    shadertest::RunReference(reference ? *reference : tokens, &ref);
    if (!ref.ok) {
      o.kind = Outcome::kNotEvaluated;
      o.text = "reference: " + ref.why;
      return o;
    }
    const bool killed = (r.killedLanes >> l) & 1;
    if (killed != ref.killed) {
      differs("lane " + std::to_string(l) + (ref.killed ? " not killed" : " killed"));
      break;
    }
    if (killed) continue;
    auto check = [&](const ShaderExport* e, unsigned slot, unsigned mask, const std::string& what) {
      if (!mask) return;
      if (!e) return differs("no export for " + what);
      for (unsigned k = 0; k < 4; ++k) {
        if (!((mask >> k) & 1)) continue;
        float got;
        std::memcpy(&got, &e->values[l * 4 + k], 4);
        if (!Close(got, ref.out[slot][k], tolerance)) {
          char line[160];
          std::snprintf(line, sizeof line, "%s lane %lu component %u: model %.9g, reference %.9g", what.c_str(),
                        (unsigned long)l, k, double(got), ref.out[slot][k]);
          return differs(line);
        }
      }
    };
    auto find = [&](ExportKind kindOf, ULONG index) -> const ShaderExport* {
      for (const ShaderExport& e : r.exports)
        if (e.kind == kindOf && e.index == index) return &e;
      return nullptr;
    };
    if (pixel) {
      for (unsigned t = 0; t < 4; ++t)
        check(find(ExportKind::kPixel, t), shadertest::kSlotC0 + t, ref.written[shadertest::kSlotC0 + t],
              "colour " + std::to_string(t));
      check(find(ExportKind::kDepth, 0), shadertest::kSlotDepth, ref.written[shadertest::kSlotDepth] & 1, "depth");
      continue;
    }
    check(find(ExportKind::kPosition, 0), map.positionSlot, ref.written[map.positionSlot], "position");
    for (size_t n = 0; n < map.params.size(); ++n) {
      const unsigned slot = map.params[n];
      const ShaderExport* e = find(ExportKind::kParameter, ULONG(n));
      const std::string what = "parameter " + std::to_string(n);
      if (slot == shadertest::kSlotD1 && (ref.written[shadertest::kSlotFog] & 1)) {
        // The fog factor rides in the second colour's w, saturated.
        ref.out[shadertest::kSlotD1][3] = std::clamp(ref.out[shadertest::kSlotFog][0], 0.0, 1.0);
        check(e, slot, (ref.written[slot] & 7) | 8, what);
      } else {
        check(e, slot, ref.written[slot], what);
      }
    }
  }
  return o;
}

}  // namespace difftest
