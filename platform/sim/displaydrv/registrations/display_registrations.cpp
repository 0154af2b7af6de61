/*
 * Supplies five callable registration routines that log what they are asked and return a status a
 * test can choose. FillRecord puts their addresses in a record for the component under test; each
 * call then passes through answer, which appends its text to the shared list and compares it with
 * g_failing. List and prefix are process-wide, so they carry over between tests until Reset clears
 * both.
 */
#include "sim/display_registrations.h"

#include <algorithm>
#include <cstdint>

namespace sim {
namespace {

std::string g_failing;

// The display-data record the set-surface routine receives: its size word and width.
struct DataHead {
  ULONG size, zero4, rectangleCopy, rectangle, zero16, width;
};

ULONG answer(const std::string& call) {
  DisplayRegistrations::Calls().push_back(call);
  // rfind with position 0 matches only at the start: prefix "bind 7" fails "bind 7 1 1" and also
  // "bind 70 1 1".
  return !g_failing.empty() && call.rfind(g_failing, 0) == 0 ? 1 : 0;
}
std::string n(ULONG v) { return std::to_string(v); }

ULONG STDCALL Open(ULONG v) { return answer("open " + n(v)); }
ULONG STDCALL Enable(ULONG v, ULONG on) { return answer("enable " + n(v) + " " + n(on)); }
ULONG STDCALL BindHead(ULONG v, ULONG value, ULONG one) { return answer("bind " + n(v) + " " + n(value) + " " + n(one)); }
ULONG STDCALL SetSurface(ULONG v, const DataHead* d) {
  return answer("surface " + n(v) + " " + n(d ? d->size : 0) + " " + n(d ? d->width : 0));
}
ULONG STDCALL Close(ULONG v) { return answer("close " + n(v)); }

template <typename F>
ULONG word(F* fn) {
  return static_cast<ULONG>(reinterpret_cast<uintptr_t>(fn));
}

}  // namespace

std::vector<std::string>& DisplayRegistrations::Calls() {
  static std::vector<std::string> calls;
  return calls;
}
void DisplayRegistrations::FailCallsStartingWith(const std::string& prefix) { g_failing = prefix; }
void DisplayRegistrations::Reset() {
  Calls().clear();
  g_failing.clear();
}

void DisplayRegistrations::FillRecord(ULONG record[13], ULONG value) {
  std::fill(record, record + 13, 0);
  // 13 words of 4 bytes; words not set below stay zero.
  record[0] = 52;
  record[2] = value;
  record[3] = word(&Open);
  record[4] = word(&Enable);
  record[5] = word(&BindHead);
  record[6] = word(&SetSurface);
  record[8] = word(&Close);
}

}  // namespace sim
