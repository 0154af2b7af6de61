// Dialogs, the message pump, the program's string table and dialog templates, and the process heap. A
// dialog starts with the texts of its registered template, if any; other items come into being when a
// text or a progress message names them.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include "../../eng/src/checked_pool.h"
#include "machine.h"
#include "user/user_program.h"

namespace {
// A window refers to its dialog by index here. Entries leave only in resetDialogs, so a closed
// dialog can still be looked up, and a push_back on a deque keeps references to the other elements
// valid.
std::deque<UserDialog> g_dialogs;
// Read by CreateDialogParamW; the modal path in DialogBoxParamW does not look at it.
bool g_failDialogs = false;
// Button ids still to be pressed, front first. Modal dialogs share this queue, so a dialog opened
// from another's procedure takes the next ids from it.
std::deque<int> g_buttons;
std::map<UINT, std::u16string> g_strings;
// Holds copies of the texts, so the strings given at registration need not outlive that call.
struct StoredTemplate {
  std::u16string caption;
  std::vector<std::pair<int, std::u16string>> texts;
};
std::map<WORD, StoredTemplate> g_templates;
// Atomic because the heap calls and UserTestLiveHeapBlocks touch it without the user lock.
std::atomic<size_t> g_heapBlocks{0};
int g_heap;  // the process heap's handle is its address

// Gives null for a null window and for an index past the end, as each index is once resetDialogs
// has emptied the deque. Call it with the lock held.
UserDialog* dialogOf(HWND window) {
  if (!window || window->dialog >= g_dialogs.size()) return nullptr;
  return &g_dialogs[window->dialog];
}

HWND openDialog(LPCWSTR templateName, HWND owner, DLGPROC proc, bool modal) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // The name is read as a numeric resource id carried in the pointer, of which the low 16 bits
  // count. An id without a template still opens, with an empty caption and no texts.
  const WORD id = static_cast<WORD>(reinterpret_cast<uintptr_t>(templateName));
  auto t = g_templates.find(id);
  HWND w = usermodel::openWindow(u"#32770", t != g_templates.end() ? t->second.caption : u"", false);
  w->dlgProc = proc;
  // Taken before the push below: with two dialogs stored the window gets index 2, which is where
  // the new record lands. The lock keeps the two steps together.
  w->dialog = g_dialogs.size();
  UserDialog d{};
  d.templateId = id;
  if (t != g_templates.end()) {
    d.caption = t->second.caption;
    d.texts = t->second.texts;
  }
  d.window = w;
  d.owner = owner;
  d.modal = modal;
  g_dialogs.push_back(d);
  return w;
}

// Searches by id and appends a default item when none matches. The reference points into the
// vector, so use it before another item is added.
template <typename T>
T& itemOf(std::vector<std::pair<int, T>>& items, int id) {
  for (auto& item : items)
    if (item.first == id) return item.second;
  items.push_back({id, T{}});
  return items.back().second;
}
}  // namespace

namespace usermodel {
// Registered strings and templates stay, and so does the count of heap blocks.
void resetDialogs() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_dialogs.clear();
  g_failDialogs = false;
  g_buttons.clear();
}

void noteDialogMessage(size_t dialog, UINT message) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // An index with no dialog behind it is ignored.
  if (dialog < g_dialogs.size()) g_dialogs[dialog].messages.push_back(message);
}
}  // namespace usermodel

void UserRegisterStringTable(const UserStringResource* rows, size_t count) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // A later row with the same id replaces the earlier text; null rows register nothing.
  for (size_t i = 0; rows && i < count; ++i) g_strings[rows[i].id] = rows[i].text;
}

void UserRegisterDialogTemplate(const UserDialogTemplate& dialog) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  StoredTemplate& t = g_templates[dialog.id];
  t.caption = dialog.caption ? dialog.caption : u"";
  // Registering an id again replaces its template, so the old items must go first.
  t.texts.clear();
  for (size_t i = 0; dialog.items && i < dialog.itemCount; ++i)
    t.texts.push_back({dialog.items[i].id, dialog.items[i].text ? dialog.items[i].text : u""});
}

extern "C" {
void WINAPI InitCommonControls() {}

HWND WINAPI CreateDialogParamW(HINSTANCE, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM parameter) {
  {
    // This scope closes before the dialog procedure runs, so the procedure is not called with this
    // lock held.
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    if (g_failDialogs || !proc) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  HWND w = openDialog(templateName, owner, proc, false);
  proc(w, WM_INITDIALOG, 0, parameter);
  return w;
}

// Presses the queued buttons one by one until the procedure calls EndDialog. With buttons 7 and 1,
// and a procedure that ends with 5 on button 1, it sends two WM_COMMAND messages and returns 5.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE, LPCWSTR templateName, HWND owner, DLGPROC proc, LPARAM parameter) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  HWND w = openDialog(templateName, owner, proc, true);
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    w->info.visible = true;
  }
  proc(w, WM_INITDIALOG, 0, parameter);
  for (;;) {
    int button = 0;
    {
      std::lock_guard<std::recursive_mutex> g(usermodel::lock());
      UserDialog* d = dialogOf(w);
      // Tested before the queue, so ending in WM_INITDIALOG uses up no button, and ending on the
      // last button still returns its result.
      if (d->ended) {
        w->info.visible = false;
        w->info.destroyed = true;
        return d->result;
      }
      // With no button left nothing more would be sent to the procedure, so the box closes with -1
      // instead of looping forever.
      if (g_buttons.empty()) {
        w->info.visible = false;
        w->info.destroyed = true;
        return -1;
      }
      button = g_buttons.front();
      g_buttons.pop_front();
      d->pressed.push_back(button);
    }
    // Sent after the lock is released; EndDialog called from here is noticed at the top of the
    // next turn.
    proc(w, WM_COMMAND, static_cast<WPARAM>(button), 0);
  }
}

// Marks the dialog only; the loop in DialogBoxParamW hides and destroys the window once the
// procedure returns. A second call is refused, so the first result stands.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  UserDialog* d = dialogOf(dialog);
  if (!d || !d->modal || d->ended) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  d->ended = true;
  d->result = result;
  return TRUE;
}

BOOL WINAPI SetDlgItemTextW(HWND dialog, int item, LPCWSTR text) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  UserDialog* d = dialogOf(dialog);
  if (!d || d->destroyed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  itemOf(d->texts, item) = usermodel::text(text);
  return TRUE;
}

LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int item, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  UserDialog* d = dialogOf(dialog);
  if (!d || d->destroyed) return 0;
  // Runs before the message is examined, so even an unhandled message creates the item's bar.
  UserProgressBar& bar = itemOf(d->bars, item);
  switch (message) {
    case PBM_SETRANGE:
      // The low word is the lower limit and the high word the upper: 0x00640000 gives 0 to 100.
      bar.low = static_cast<int>(lParam & 0xFFFF);
      bar.high = static_cast<int>((static_cast<DWORD>(lParam) >> 16) & 0xFFFF);
      return 0;
    case PBM_SETSTEP:
      bar.step = static_cast<int>(wParam);
      return 0;
    case PBM_STEPIT: {
      int previous = bar.position;
      // A step past the upper limit wraps and keeps the excess: in a range of 0 to 100, 95 plus 10
      // becomes 5, while 90 plus 10 stays at 100. The caller gets the position from before the
      // step.
      bar.position = bar.position + bar.step > bar.high ? bar.low + (bar.position + bar.step - bar.high) : bar.position + bar.step;
      return previous;
    }
    default:
      return 0;
  }
}

BOOL WINAPI SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!window || window->info.destroyed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  window->info.x = x;
  window->info.y = y;
  if (!(flags & SWP_NOSIZE)) {
    window->info.width = cx;
    window->info.height = cy;
  }
  // A dialog keeps its own copy of the position, which UserTestDialogs hands out, so both must
  // move together.
  if (UserDialog* d = dialogOf(window)) {
    d->x = x;
    d->y = y;
  }
  return TRUE;
}

// A polling pump would spin: give the processor away for a moment instead.
BOOL WINAPI PeekMessageW(MSG* message, HWND, UINT, UINT, UINT) {
  // Cleared so that a caller who reads the record despite FALSE finds zeros.
  if (message) *message = MSG{};
  std::this_thread::yield();
  return FALSE;
}

BOOL WINAPI IsDialogMessageW(HWND, MSG*) { return FALSE; }
BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }
LRESULT WINAPI DispatchMessageW(const MSG* message) {
  return message ? SendMessageW(message->hwnd, message->message, message->wParam, message->lParam) : 0;
}

int WINAPI LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int bufferMax) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto it = g_strings.find(id);
  if (it == g_strings.end() || !buffer || bufferMax <= 0) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  usermodel::copyOut(buffer, static_cast<size_t>(bufferMax), it->second);
  // Counted from what reached the buffer, not from the stored string, so a text shortened by the
  // copy reports its shortened length.
  return static_cast<int>(std::u16string(buffer).size());
}

HANDLE WINAPI GetProcessHeap() { return &g_heap; }

void* WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != &g_heap) return nullptr;
  const bool zero = (flags & HEAP_ZERO_MEMORY) != 0;
  // The return address names the code that called HeapAlloc; taken inside a shared helper it would
  // name this function instead.
  void* p = checkedpool::obtain(bytes, 0, checkedpool::kHeap, zero, false, __builtin_return_address(0));
  if (p) g_heapBlocks++;
  return p;
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD, void* memory) {
  if (heap != &g_heap || !memory) return FALSE;
  checkedpool::giveBack(memory, checkedpool::kHeap, 0, __builtin_return_address(0));
  g_heapBlocks--;
  return TRUE;
}
}

// The visible and destroyed states live in the window, so they are filled into the copies at the
// moment of the call.
std::vector<UserDialog> UserTestDialogs() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::vector<UserDialog> out(g_dialogs.begin(), g_dialogs.end());
  for (auto& d : out) {
    d.destroyed = d.window->info.destroyed;
    d.visible = d.window->info.visible;
  }
  return out;
}

void UserTestFailDialogs(bool fail) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_failDialogs = fail;
}

// Replaces what is left of the queue. Call it before DialogBoxParamW, which gives up when it finds
// no button.
void UserTestSetDialogButtons(const std::vector<int>& buttons) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_buttons.assign(buttons.begin(), buttons.end());
}

size_t UserTestLiveHeapBlocks() { return g_heapBlocks.load(); }
