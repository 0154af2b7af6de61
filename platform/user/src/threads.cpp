// Threads and top-level windows of the model machine. A thread is a real thread; ending one by force
// wakes the stand-in call it is blocked in, and its handle is signalled once its function has returned,
// so nothing it still uses is freed under it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "machine.h"

namespace usermodel {
// Shared by the running thread and its handle, so it outlives whichever goes first. terminated is
// a request to stop, ended means the thread's function has returned; waits on a handle look only
// at ended.
struct ThreadState {
  DWORD id = 0;
  bool ended = false;
  bool terminated = false;
  DWORD exitCode = STILL_ACTIVE;
};
}  // namespace usermodel

namespace {
using usermodel::ThreadState;

constexpr DWORD kProcessId = 0x1A4;

// Thread state is guarded by its own mutex, never by the model's lock, so a waiting thread does not
// hold up the one it waits for.
std::mutex g_threadMutex;
// Serves waits for ended and for terminated alike, so a change must wake all waiters: waking one
// could pick a thread whose condition is still false.
std::condition_variable g_threadChanged;
std::atomic<DWORD> g_nextThreadId{0x100};
std::atomic<size_t> g_liveThreads{0};
bool g_failMultipleWaits = false;
// Set only in threads started by CreateThread; empty elsewhere, which is how waitUntilTerminated
// recognises other threads.
thread_local std::shared_ptr<ThreadState> t_self;
thread_local DWORD t_id = 0;

// A window handle is the address of its element here. Appending to a deque leaves existing
// elements in place, so handles stay valid as windows are added; a vector could move them.
std::deque<UserWindow>& windows() {
  static std::deque<UserWindow> w;
  return w;
}

// Gives null for a null handle, INVALID_HANDLE_VALUE or an object that is not a thread. The
// special value must be ruled out before anything is dereferenced.
ThreadState* threadOf(HANDLE h) {
  auto* o = static_cast<usermodel::HandleObject*>(h);
  return o && o != INVALID_HANDLE_VALUE ? o->thread.get() : nullptr;
}
}  // namespace

namespace usermodel {
// Returns false at once for an object that is not a thread, otherwise blocks without a time limit.
// The object is read again at each wake, so it must stay alive throughout.
bool waitForThread(HandleObject* object) {
  if (!object || !object->thread) return false;
  std::unique_lock<std::mutex> g(g_threadMutex);
  g_threadChanged.wait(g, [&] { return object->thread->ended; });
  return true;
}

// Blocks the calling model thread until it is ended by force; other threads return at once.
void waitUntilTerminated() {
  if (!t_self) return;
  std::unique_lock<std::mutex> g(g_threadMutex);
  // The flag is tested before sleeping, so a TerminateThread that came earlier is not missed.
  // Returning does not end the thread; its start function still has to return.
  g_threadChanged.wait(g, [] { return t_self->terminated; });
}

// The calling thread becomes the window's owner. The returned handle is valid until resetThreads
// clears the list.
HWND openWindow(const std::u16string& className, const std::u16string& title, bool visible) {
  std::lock_guard<std::recursive_mutex> g(lock());
  windows().push_back({{className, title, visible, GetCurrentThreadId()}});
  return &windows().back();
}

bool threadsLive() { return g_liveThreads.load() != 0; }

// Takes the model's lock first and g_threadMutex second; code needing both must keep this order to
// avoid deadlock. Running threads are not stopped, and window handles from before are dead
// afterwards.
void resetThreads() {
  std::lock_guard<std::recursive_mutex> g(lock());
  windows().clear();
  std::lock_guard<std::mutex> t(g_threadMutex);
  g_failMultipleWaits = false;
}
}  // namespace usermodel

extern "C" {
HANDLE WINAPI CreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE start, void* parameter, DWORD,
                           DWORD* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  state->id = g_nextThreadId++;
  if (threadId) *threadId = state->id;
  // Counted before the thread starts, so threadsLive already reports it when CreateThread returns,
  // even if the thread has not run yet.
  g_liveThreads++;
  std::thread([state, start, parameter] {
    t_self = state;
    t_id = state->id;
    DWORD code = start(parameter);
    {
      std::lock_guard<std::mutex> g(g_threadMutex);
      // After a forced end, the code given to TerminateThread stands and the function's own result
      // is dropped.
      if (!state->terminated) state->exitCode = code;
      state->ended = true;
    }
    // Lowered after ended is set, so a waiter that sees the thread ended may find it still counted
    // for a moment.
    g_liveThreads--;
    g_threadChanged.notify_all();
  }).detach();
  return usermodel::newHandle(state);
}

// Waits for any one handle, with no time limit whatever timeout is passed; asking for all of them
// is refused.
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD) {
  std::unique_lock<std::mutex> g(g_threadMutex);
  if (g_failMultipleWaits || !handles || count == 0 || waitAll) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Every handle is checked before the wait, because the condition below dereferences threadOf
  // without testing it.
  for (DWORD i = 0; i < count; ++i)
    if (!threadOf(handles[i])) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  DWORD which = 0;
  g_threadChanged.wait(g, [&] {
    // The lowest index wins: if the second and third of three threads have ended, the result is
    // WAIT_OBJECT_0 + 1.
    for (DWORD i = 0; i < count; ++i)
      if (threadOf(handles[i])->ended) {
        which = i;
        return true;
      }
    return false;
  });
  return WAIT_OBJECT_0 + which;
}

// Only leaves a request and wakes the thread. The first exit code is kept: after calls with 5 and
// then 7, GetExitCodeThread reports STILL_ACTIVE until the function returns, then 5. A thread that
// has already ended is left unchanged and the call still succeeds.
BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode) {
  ThreadState* t = threadOf(thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(g_threadMutex);
    if (!t->ended && !t->terminated) {
      t->terminated = true;
      t->exitCode = exitCode;
    }
  }
  g_threadChanged.notify_all();
  return TRUE;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  ThreadState* t = threadOf(thread);
  if (!t || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_threadMutex);
  *exitCode = t->ended ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId() {
  // Zero means no id yet. Threads not started by CreateThread draw one from the same counter on
  // first use, so ids do not collide.
  if (!t_id) t_id = g_nextThreadId++;
  return t_id;
}
DWORD WINAPI GetCurrentProcessId() { return kProcessId; }

// Top-level windows only: a parent is refused.
HWND WINAPI FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR title) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (parent) return nullptr;
  bool passed = after == nullptr;
  for (auto& w : windows()) {
    if (w.info.destroyed) continue;
    // Skips everything up to and including after, so passing the last result back in walks through
    // all matches. Destroyed windows are dropped earlier, so a destroyed after is never reached
    // and the search returns null.
    if (!passed) {
      passed = &w == after;
      continue;
    }
    // A null class or title matches any window. The class goes through sameText, while the title
    // must be exactly equal.
    if (className && !usermodel::sameText(w.info.className, className)) continue;
    if (title && w.info.title != title) continue;
    return &w;
  }
  return nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, DWORD* processId) {
  if (!window) return 0;
  if (processId) *processId = kProcessId;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return window->info.threadId;
}

BOOL WINAPI IsWindowVisible(HWND window) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return window && window->info.visible;
}

int WINAPI GetWindowTextW(HWND window, LPWSTR text, int maxChars) {
  if (!window || !text || maxChars <= 0) return 0;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  usermodel::copyOut(text, static_cast<size_t>(maxChars), window->info.title);
  // Measured on the copied text, so a shortened title reports the length that fitted, not the full
  // one.
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

// The previous visibility, as Windows answers.
BOOL WINAPI ShowWindow(HWND window, int command) {
  if (!window) return FALSE;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  bool was = window->info.visible;
  // SW_HIDE alone clears the flag; any other command, SW_MINIMIZE included, counts as visible.
  window->info.visible = command != SW_HIDE;
  return was;
}
}

// Affects waits that start afterwards; one already blocked has passed the test.
void UserTestFailMultipleWaits(bool fail) {
  std::lock_guard<std::mutex> g(g_threadMutex);
  g_failMultipleWaits = fail;
}

// Keeps the thread id given in the info, unlike openWindow, which records the caller's.
void UserTestAddWindow(const UserWindowInfo& window) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  windows().push_back({window});
}

// Returns copies, including windows marked destroyed, which FindWindowExW passes over.
std::vector<UserWindowInfo> UserTestWindows() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::vector<UserWindowInfo> out;
  for (const auto& w : windows()) out.push_back(w.info);
  return out;
}

size_t UserTestLiveThreads() { return g_liveThreads.load(); }
