// Worker threads started on request: each runs the routine with its argument on a thread of its own, and
// the close control waits for it to return.
#include "sim/miniport_threads.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "win/status.h"

namespace sim {
namespace {

using Routine = ULONG(APIENTRY*)(PVOID);

struct StartRequest {
  ULONG size;  // 16
  Routine routine;
  PVOID context;
  PVOID argument;
};
// Holds only with four-byte pointers; Start copies the caller's bytes straight into this layout.
static_assert(sizeof(StartRequest) == 16);

// One counter numbers the threads of all miniports, and the key pairs the id with its miniport, so
// one miniport cannot close another's thread. The mutex guards both fields.
struct Threads {
  std::mutex mutex;
  ULONG next = 1;
  std::map<std::pair<const Miniport*, ULONG>, std::thread> live;
};

Threads& threads() {
  static Threads t;
  return t;
}

DWORD Start(const Miniport* miniport, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  if (!in || inSize < sizeof(StartRequest) || !out || outSize < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
  StartRequest r;
  std::memcpy(&r, in, sizeof(r));
  if (r.size != sizeof(StartRequest) || !r.routine) return ERROR_INVALID_PARAMETER;
  Threads& t = threads();
  std::lock_guard<std::mutex> g(t.mutex);
  const ULONG id = t.next++;
  // The lambda copies r because the thread can outlive this call. The lock is held until the entry
  // is in the map, so a Close cannot miss it.
  t.live.emplace(std::make_pair(miniport, id), std::thread([r] { r.routine(r.argument); }));
  std::memcpy(out, &id, sizeof(id));
  *returned = sizeof(id);
  return ERROR_SUCCESS;
}

DWORD Close(const Miniport* miniport, const void* in, DWORD inSize) {
  if (!in || inSize < sizeof(ULONG)) return ERROR_INVALID_PARAMETER;
  ULONG id = 0;
  std::memcpy(&id, in, sizeof(id));
  std::thread thread;
  {
    Threads& t = threads();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.live.find({miniport, id});
    if (it == t.live.end()) return ERROR_INVALID_PARAMETER;
    // Taking the thread out under the lock gives it a single owner: a second Close with the same
    // id finds nothing and fails.
    thread = std::move(it->second);
    t.live.erase(it);
  }
  // Joined without the lock, so a routine that is still running can itself start or close other
  // threads.
  if (thread.joinable()) thread.join();
  return ERROR_SUCCESS;
}

}  // namespace

DWORD WorkerThreadIoControl(Miniport* miniport, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned) {
  switch (code) {
    case kIoctlStartThread:
      return Start(miniport, in, inSize, out, outSize, returned);
    case kIoctlCloseThread:
      return Close(miniport, in, inSize);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Counts threads not yet closed, including those whose routine has already returned.
size_t LiveWorkerThreads(const Miniport* miniport) {
  Threads& t = threads();
  std::lock_guard<std::mutex> g(t.mutex);
  size_t n = 0;
  for (const auto& [key, thread] : t.live) n += key.first == miniport ? 1 : 0;
  return n;
}

// Takes one thread per pass and searches again from the start, because the map may change while
// the join runs unlocked. Threads started during a join are therefore collected too.
void JoinWorkerThreads(const Miniport* miniport) {
  for (;;) {
    std::thread thread;
    {
      Threads& t = threads();
      std::lock_guard<std::mutex> g(t.mutex);
      auto it = t.live.begin();
      while (it != t.live.end() && it->first.first != miniport) ++it;
      if (it == t.live.end()) return;
      thread = std::move(it->second);
      t.live.erase(it);
    }
    if (thread.joinable()) thread.join();
  }
}

}  // namespace sim
