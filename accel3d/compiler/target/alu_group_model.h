// The target's ALU-group model and clause policy as the target creates and frees them. Their
// questions arrive with the scheduler; until then both answer nothing.
#pragma once

#include <cstdint>

struct CompileContext;

struct AluGroupModel {
  CompileContext* context;
  explicit AluGroupModel(CompileContext& c) : context(&c) {}
  virtual ~AluGroupModel() = default;
};

// The third generation's own model class.
struct AluGroupModelGen3 : AluGroupModel {
  using AluGroupModel::AluGroupModel;
};

struct SchedPolicy {
  uint8_t enabled = 1;
  int32_t wordA = 1;
  int32_t wordB = 0;
  CompileContext* context;
  int32_t wordD = 0;
  explicit SchedPolicy(CompileContext& c) : context(&c) {}
  virtual ~SchedPolicy() = default;
};
