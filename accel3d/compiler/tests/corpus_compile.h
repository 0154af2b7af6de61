// A corpus shader through ScCompilerCompile on a family-8 kind, with a step observer that sees the
// graph at each step the pipeline names (Compile runs the observer before the step).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "compile_context.h"
#include "corpus.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

// What one compile gave: its result, the image the driver's callback received (the last program
// asked for, with its tag) and the compile's own blocks still live afterwards.
struct CorpusCompile {
  ScResult result = kScOk;
  uint32_t internalCode = 0;
  std::vector<uint8_t> image;
  uint32_t programs = 0;
  void* tag = nullptr;
  ScProgramInfoPrefix info{};
  uint32_t stackUnits = 0;  // the branch stack the record declares for the program
  uint32_t leftBlocks = 0;
};

// The layer's compile request: a state record with the stage's stack entries and a record sized for
// the program information of the second and third generation. `refusePrograms` makes the driver's
// program callback refuse; `programTag` is the driver's tag for the program buffer; `editIl` may
// rewrite the translated IL first (forms the translators never write).
inline CorpusCompile CompileCorpusShader(const corpus::Shader& sh, uint32_t kind,
                                         void (*observer)(CompileContext&, const char*),
                                         bool refusePrograms = false, void* programTag = nullptr,
                                         void (*editIl)(std::vector<uint32_t>&) = nullptr) {
  CorpusCompile out;
  vIlInitPixelOpTable();
  asmt::Buffer buffer;
  if (!corpus::TranslateToIl(sh, &buffer)) {
    ADD_FAILURE() << "no IL for " << sh.name;
    return out;
  }
  std::vector<uint32_t> il(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed);
  if (editIl) editIl(il);
  CountingAllocator alloc;
  alloc.refusePrograms = refusePrograms;
  {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0);
    if (!h) {
      ADD_FAILURE() << "no compiler";
      return out;
    }
    ScShaderState state{};
    state.hwParamA = sh.pixel ? 192 : 64;
    state.wavefrontSize = 64;
    ScCompileInput in{};
    in.ilTokens = il.data();
    in.ilByteSize = uint32_t(il.size() * 4);
    in.ilTokenCount = uint32_t(il.size());
    in.shaderState = &state;
    // The layers leave integer constants 16-31 to the program's literals.
    in.freeIntSlots[0] = in.freeSlotRegs[0] = 0xFFFF0000u;
    // Room for either generation's record: the first generation's are the larger.
    const uint32_t size = uint32_t(sh.pixel ? std::max(sizeof(ScPixelInfo1), sizeof(ScPixelInfo2))
                                            : std::max(sizeof(ScVertexInfo1), sizeof(ScVertexInfo2)));
    std::vector<uint32_t> record(size / 4);
    auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
    prefix->head.recordSize = size;
    prefix->programBufferTag = programTag;
    h->context->noteStep = observer;
    out.result = CompileRecordingImages(alloc, h, &in, &prefix->head);
    out.internalCode = h->context->resultCode;
    std::memcpy(&out.info, prefix, sizeof out.info);
    if (out.result == kScOk && !DeclaredStackUnits(&prefix->head, false, &out.stackUnits))
      ADD_FAILURE() << "the compile record of " << sh.name << " declares no stack";
    ScCompilerDestroy(h);
  }
  out.leftBlocks = uint32_t(alloc.live.size());
  out.programs = uint32_t(alloc.programs.size());
  if (!alloc.programs.empty()) {
    out.image = alloc.programs.back().bytes;
    out.tag = alloc.programs.back().tag;
  }
  return out;
}

inline const corpus::Shader* FindCorpusShader(const std::vector<corpus::Shader>& all, const char* name) {
  for (const corpus::Shader& sh : all)
    if (std::string(sh.name) == name) return &sh;
  return nullptr;
}
