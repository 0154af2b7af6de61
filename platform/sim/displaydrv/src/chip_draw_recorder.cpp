// The recorders of the chip layer's draw entries. One recorder is current at a time: the entries are plain
// functions, as the chip layer's are, and find it through this unit.
#include "sim/chip_draw_recorder.h"

#include <array>
#include <utility>

namespace sim {
namespace {

ChipDrawRecorder* g_current = nullptr;

template <int Table, ULONG N>
HRESULT APIENTRY Recorded(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  return ChipDrawRecorder::Record(static_cast<ChipDrawCall::Table>(Table), N, ctx, kind, primitives, count);
}
template <int Table, ULONG... E>
constexpr std::array<ChipDrawEntry, sizeof...(E)> Entries(std::integer_sequence<ULONG, E...>) {
  return {Recorded<Table, E>...};
}
const auto kOwn = Entries<ChipDrawCall::kOwn>(std::make_integer_sequence<ULONG, kChipDrawEntries>{});
const auto kInternal = Entries<ChipDrawCall::kInternal>(std::make_integer_sequence<ULONG, kChipInternalEntries>{});
const auto kInstanced = Entries<ChipDrawCall::kInstanced>(std::make_integer_sequence<ULONG, kChipDrawEntries>{});

}  // namespace

ChipDrawRecorder::ChipDrawRecorder() { g_current = this; }
ChipDrawRecorder::~ChipDrawRecorder() {
  if (g_current == this) g_current = nullptr;
}

const ChipDrawEntry* ChipDrawRecorder::ownTable() const { return kOwn.data(); }
const ChipDrawEntry* ChipDrawRecorder::internalFunctions() const { return kInternal.data(); }
const ChipDrawEntry* ChipDrawRecorder::instancedTable() const { return kInstanced.data(); }

HRESULT ChipDrawRecorder::Record(ChipDrawCall::Table table, ULONG entry, D3dContext* ctx, ULONG kind,
                                 ULONG primitives, ULONG count) {
  ChipDrawRecorder* r = g_current;
  if (!r) return 0;
  ChipDrawCall call{table, entry, kind, primitives, count, 0, {}};
  if (r->observer) r->observer(ctx, call);
  r->log_.push_back(std::move(call));
  return r->answer;
}

}  // namespace sim
