// medpanelfd stand-in: answers per display from what the test set.
#include "sim/medpanelfd.h"

#include <map>
#include <mutex>

#include "user/user_test.h"

namespace {
// Held by each exported entry and test setter for its whole body.
std::mutex g_mutex;
std::map<std::u16string, MedpanelfdPanels> g_panels;

// Call with g_mutex held: the result points into g_panels, so a reset would leave it dangling.
const MedpanelfdPanels* panelsOf(HDC hdc) {
  auto it = g_panels.find(UserTestDcDevice(hdc));
  return it != g_panels.end() ? &it->second : nullptr;
}
}  // namespace

#define MEDPANELFD_EXPORT extern "C" __attribute__((visibility("default")))

MEDPANELFD_EXPORT DWORD WINAPI GetConnection(HDC hdc, DWORD, DWORD* connection) {
  std::lock_guard<std::mutex> g(g_mutex);
  if (!hdc || !connection) return 0;
  // A display that was not set still succeeds, with connection 0; GetPanelPosition fails for it.
  const MedpanelfdPanels* p = panelsOf(hdc);
  *connection = p ? p->connection : 0;
  return 1;
}

MEDPANELFD_EXPORT DWORD WINAPI GetPanelPosition(HDC hdc, DWORD panel, DWORD* position) {
  std::lock_guard<std::mutex> g(g_mutex);
  const MedpanelfdPanels* p = panelsOf(hdc);
  // Bounds the index into positions: panel 2 returns 0 and leaves the output unwritten.
  if (!hdc || !position || panel > 1 || !p) return 0;
  *position = p->positions[panel];
  return 1;
}

void MedpanelfdTestReset() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_panels.clear();
}

void MedpanelfdTestSetPanels(const std::u16string& display, const MedpanelfdPanels& panels) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Replaces the display's whole earlier record with a copy.
  g_panels[display] = panels;
}
