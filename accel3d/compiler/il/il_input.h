// The record of the sub-shaders of one compile, built from the compile input.
#pragma once

#include <cstdint>

struct CompileContext;
struct ScCompileInput;

struct ShaderInputRecord {
  CompileContext* context;
  uint32_t shaderKindFlags;
  uint32_t subShaderCount;
  const uint32_t* streams[2];
  const uint32_t** furtherStreams;
  uint32_t tokenCount;   // tokens of stream 0
  uint32_t shaderType;   // byte 2 of the version token

  // Fails the attempt with internal code 5 when the input has no IL.
  static ShaderInputRecord* Create(const ScCompileInput* input, CompileContext& context);
  static void Release(ShaderInputRecord* record);
  uint32_t ShaderType() const { return shaderType; }
};
