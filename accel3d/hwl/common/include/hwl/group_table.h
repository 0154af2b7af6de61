// The dispatcher frame both layers' state checks share: a table of (dirty bits, emitters) rows read
// in order, so that a draw that changes several groups writes them in the family's own order.
#pragma once
#include <cstddef>

#include "win/types.h"

struct D3dContext;

template <class State>
struct HwlGroupRow {
  ULONG bits;
  void (*first)(D3dContext* context, State* state);
  void (*second)(D3dContext* context, State* state);
};

// Runs the emitters of each row that shares a bit with `dirty`, in row order.
template <class State, size_t N>
void vHwlRunGroups(const HwlGroupRow<State> (&rows)[N], ULONG dirty, D3dContext* context, State* state) {
  for (const HwlGroupRow<State>& row : rows) {
    if (!(dirty & row.bits)) continue;
    row.first(context, state);
    if (row.second) row.second(context, state);
  }
}
