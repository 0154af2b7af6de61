// The graph's register table: one register object per (type, number, owner key).
#pragma once

#include <cstdint>

#include "arena.h"
#include "virtual_reg.h"

struct CompileContext;
struct ShaderGraph;

struct RegTable {
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  HashTable registers;
  VirtualReg probe;
  uint8_t flagByte = 0;
  int32_t literalCounter = -1;
  int32_t pivoEp0 = -1;  // PIVO number that stands for EP 0
  int32_t pivoEs0 = -1;  // PIVO number that stands for ES 0
  int32_t spare[2] = {-1, -1};

  void Construct(CompileContext& context, ShaderGraph* graph);
  void Init(uint8_t flag);
  VirtualReg* Find(int32_t type, int32_t number, uint32_t ownerKey);
  VirtualReg* Create(int32_t type, int32_t number, uint32_t ownerKey);
  VirtualReg* FindOrCreate(int32_t type, int32_t number, uint32_t ownerKey);
  void MapPivo(int32_t* type, int32_t* number) const;
  static bool IsKeyedOutputType(int32_t type) { return type >= 68 && type <= 71; }
  int32_t NextLiteralNumber() { return literalCounter--; }

 private:
  void Rewrite(int32_t* type, int32_t* number) const;
};
