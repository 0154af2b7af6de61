// Profile (INI) files of the model machine: a section's lines as the profile interface hands them.
#include <map>
#include <vector>

#include "machine.h"

namespace {
// Answers profile section queries from INI texts held in memory. A test stores a whole text under
// a path, and each query parses it anew through sectionLines, so a replaced text shows at once.
// The list is shared by the setter, the query and the reset, which take the model's recursive lock
// around it.
std::vector<std::pair<std::u16string, std::u16string>> g_files;  // path, text

std::u16string trimmed(const std::u16string& s) {
  size_t b = s.find_first_not_of(u" \t");
  if (b == std::u16string::npos) return {};
  size_t e = s.find_last_not_of(u" \t");
  return s.substr(b, e - b + 1);
}

// The section's lines, unchanged, without blank and comment lines.
bool sectionLines(const std::u16string& text, const std::u16string& section, std::vector<std::u16string>* lines) {
  bool inSection = false, found = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    pos = end + 1;
    std::u16string t = trimmed(line);
    if (!t.empty() && t.front() == u'[') {
      size_t close = t.find(u']');
      // A header without ']' ends the current section and opens none. For "[ Boot ]" close is 7,
      // and the six characters between the brackets trim to "Boot".
      inSection = close != std::u16string::npos && usermodel::sameText(trimmed(t.substr(1, close - 1)), section);
      found = found || inSection;
      continue;
    }
    if (inSection && !t.empty() && t.front() != u';') lines->push_back(line);
  }
  return found;
}
}  // namespace

namespace usermodel {
void resetProfiles() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_files.clear();
}
}  // namespace usermodel

extern "C" DWORD WINAPI GetPrivateProfileSectionW(LPCWSTR app, LPWSTR out, DWORD size, LPCWSTR file) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (size > 1) out[1] = 0;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::vector<std::u16string> lines;
  for (const auto& f : g_files)
    if (usermodel::sameText(f.first, usermodel::text(file))) sectionLines(f.second, usermodel::text(app), &lines);
  // Strings one after another, then an empty one; what does not fit answers size - 2.
  DWORD at = 0;
  for (const auto& line : lines) {
    // The 2 covers this string's null and the list's closing one. With size 8, "a=1" moves at to
    // 4; a second "b=2" needs 4 + 3 + 2 = 9, so the last two characters are zeroed and 6 is
    // returned.
    if (size < 2 || at + line.size() + 2 > size) {
      if (size >= 2) out[size - 2] = out[size - 1] = 0;
      return size >= 2 ? size - 2 : 0;
    }
    for (char16_t c : line) out[at++] = c;
    out[at++] = 0;
  }
  // There is room here: the check above keeps one character free after each line, and without
  // lines at is 0.
  out[at] = 0;
  return at;
}

void UserTestSetIniFile(const std::u16string& path, const std::u16string& text) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  for (auto& f : g_files)
    if (usermodel::sameText(f.first, path)) {
      f.second = text;
      return;
    }
  g_files.emplace_back(path, text);
}
