// A corpus shader through ScCompilerCompile on a family-8 kind, with a step observer that sees the
// graph at each step the pipeline names (Compile runs the observer before the step).
#pragma once

#include <cstdint>
#include <vector>

#include "compile_context.h"
#include "corpus.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

struct CorpusCompile {
  ScResult result = kScOk;
  uint32_t internalCode = 0;
};

inline CorpusCompile CompileCorpusShader(const corpus::Shader& sh, uint32_t kind,
                                         void (*observer)(CompileContext&, const char*)) {
  CorpusCompile out;
  vIlInitPixelOpTable();
  asmt::Buffer buffer;
  if (!corpus::TranslateToIl(sh, &buffer)) {
    ADD_FAILURE() << "no IL for " << sh.name;
    return out;
  }
  std::vector<uint32_t> il(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed);
  CountingAllocator alloc;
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
  const uint32_t size = sh.pixel ? sizeof(ScPixelInfo2) : sizeof(ScVertexInfo2);
  std::vector<uint32_t> record(size / 4);
  auto* prefix = reinterpret_cast<ScProgramInfoPrefix*>(record.data());
  prefix->head.recordSize = size;
  h->context->noteStep = observer;
  out.result = ScCompilerCompile(h, &in, &prefix->head);
  out.internalCode = h->context->resultCode;
  ScCompilerDestroy(h);
  return out;
}

inline const corpus::Shader* FindCorpusShader(const std::vector<corpus::Shader>& all, const char* name) {
  for (const corpus::Shader& sh : all)
    if (std::string(sh.name) == name) return &sh;
  return nullptr;
}
