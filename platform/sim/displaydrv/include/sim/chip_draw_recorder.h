// The chip layer's draw entries as recorders: its per-primitive draw table, its internal draw functions
// (point, wireframe and solid fill) and its instanced table. Each call is logged with its arguments; an
// observer set by the test may add what it reads from the context at that moment.
#pragma once
#include <functional>
#include <vector>

#include "win/types.h"

struct D3dContext;

namespace sim {

struct ChipDrawCall {
  enum Table { kOwn, kInternal, kInstanced } table;
  ULONG entry, kind, primitives, count;
  ULONG indexOffset = 0;          // filled by the observer
  std::vector<WORD> indexWords;   // filled by the observer
};

using ChipDrawEntry = HRESULT(APIENTRY*)(D3dContext* context, ULONG kind, ULONG primitives, ULONG count);
constexpr ULONG kChipDrawEntries = 12, kChipInternalEntries = 3;

class ChipDrawRecorder {
 public:
  ChipDrawRecorder();
  ~ChipDrawRecorder();
  ChipDrawRecorder(const ChipDrawRecorder&) = delete;
  ChipDrawRecorder& operator=(const ChipDrawRecorder&) = delete;

  const ChipDrawEntry* ownTable() const;
  const ChipDrawEntry* internalFunctions() const;
  const ChipDrawEntry* instancedTable() const;
  std::vector<ChipDrawCall>& log() { return log_; }
  // Runs inside each recorded call, before it is logged.
  std::function<void(D3dContext*, ChipDrawCall&)> observer;
  // What every recorded entry answers.
  HRESULT answer = 0;

  static HRESULT Record(ChipDrawCall::Table table, ULONG entry, D3dContext* ctx, ULONG kind, ULONG primitives,
                        ULONG count);

 private:
  std::vector<ChipDrawCall> log_;
};

}  // namespace sim
