// Service control of the model machine: states that change over the clock after a stop or start.
#include <map>
#include <cstring>
#include <memory>

#include "machine.h"

// Models services whose stops and starts take time on the model's clock. No timer runs: begin
// notes the time and the state to reach, and settle completes the change when a later call looks
// at the service. A handle carries the service's name and not a pointer, so the service is looked
// up at each use, and after a reset the call fails with ERROR_SERVICE_DOES_NOT_EXIST. The calls
// hold the model's recursive lock while they work on the shared list.
struct UserService {
  bool manager;
  std::u16string name;
};

namespace {
struct Service {
  UserServiceModel model;
  DWORD target = 0;  // the state a pending change ends in
  DWORD since = 0;   // when the change began
  // Grows by one each time a change is looked at before its time is up, which shows callers
  // progress; begin and the end of a change set it to 0.
  DWORD checkPoint = 0;
};
std::vector<std::pair<std::u16string, Service>> g_services;
size_t g_openHandles = 0;

// The pointer goes into g_services and holds until a service is added or the list is cleared, so
// use it under the lock that found it.
Service* find(const std::u16string& name) {
  for (auto& s : g_services)
    if (usermodel::sameText(s.first, name)) return &s.second;
  return nullptr;
}

void settle(Service& s) {
  DWORD st = s.model.state;
  if (st != SERVICE_STOP_PENDING && st != SERVICE_START_PENDING) return;
  // A change time of ~0u never ends. With a change begun at 1000 and 500 ms to run, a look at 1499
  // still finds it pending and one at 1500 finds the target state.
  if (s.model.changeMs != ~0u && usermodel::clockNow() - s.since >= s.model.changeMs) {
    s.model.state = s.target;
    s.checkPoint = 0;
  } else {
    ++s.checkPoint;
  }
}

Service* serviceOf(SC_HANDLE h) {
  // A manager handle is no service handle. The last error is set here, so callers just return
  // FALSE.
  if (!h || h->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Service* s = find(h->name);
  if (!s) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return s;
}

void fill(const Service& s, SERVICE_STATUS* out) {
  *out = SERVICE_STATUS{};
  out->dwServiceType = 0x10;
  out->dwCurrentState = s.model.state;
  out->dwCheckPoint = s.checkPoint;
  out->dwWaitHint = s.model.waitHint;
}

// Begins a change to `target`, over the model's change time.
void begin(Service& s, DWORD pending, DWORD target) {
  s.target = target;
  s.since = usermodel::clockNow();
  s.checkPoint = 0;
  // With a change time of 0 the pending state is skipped and the first query shows the target.
  s.model.state = s.model.changeMs == 0 ? target : pending;
}
}  // namespace

namespace usermodel {
void resetServices() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_services.clear();
}
}  // namespace usermodel

extern "C" {
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  ++g_openHandles;
  return new UserService{true, {}};
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!manager || !manager->manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!find(usermodel::text(name))) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  ++g_openHandles;
  return new UserService{false, usermodel::text(name)};
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete h;
  --g_openHandles;
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, SERVICE_STATUS* status) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  Service* s = serviceOf(h);
  if (!s || !status) return FALSE;
  if (control != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Brings the state up to date first, so a stop whose time has run out is refused below as not
  // active.
  settle(*s);
  if (s->model.state == SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  // A repeated stop keeps the first one's start time and does not prolong it. A start still
  // pending is turned into a stop.
  if (s->model.state != SERVICE_STOP_PENDING) begin(*s, SERVICE_STOP_PENDING, SERVICE_STOPPED);
  fill(*s, status);
  return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE h, SERVICE_STATUS* status) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  Service* s = serviceOf(h);
  if (!s || !status) return FALSE;
  settle(*s);
  fill(*s, status);
  return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Written before any check, so a caller can learn the size with a null buffer.
  if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
  Service* s = serviceOf(h);
  if (!s) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO || !buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  settle(*s);
  SERVICE_STATUS st;
  fill(*s, &st);
  SERVICE_STATUS_PROCESS p{};
  // SERVICE_STATUS_PROCESS begins with the same fields as SERVICE_STATUS; the process id and flags
  // after them stay 0.
  std::memcpy(&p, &st, sizeof(st));
  std::memcpy(buffer, &p, sizeof(p));
  return TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE h, DWORD, LPCWSTR*) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  Service* s = serviceOf(h);
  if (!s) return FALSE;
  DWORD start = 0;
  // A Start value of 4 marks a disabled service. A missing value does not block the start. The
  // lookup takes the model's lock again, which works because it is recursive.
  if (UserTestGetDword(u"System\\CurrentControlSet\\Services\\" + h->name, u"Start", &start) && start == 4) {
    SetLastError(ERROR_SERVICE_DISABLED);
    return FALSE;
  }
  settle(*s);
  if (s->model.state != SERVICE_STOPPED) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  begin(*s, SERVICE_START_PENDING, SERVICE_RUNNING);
  return TRUE;
}
}

void UserTestAddService(const std::u16string& name, const UserServiceModel& model) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Adding a known name replaces its model and drops any change in progress.
  if (Service* s = find(name)) {
    *s = Service{model};
    return;
  }
  g_services.emplace_back(name, Service{model});
}

// Answers 0, which is no service state, for an unknown name. Looking counts like a query: it may
// complete a change or raise the check point.
DWORD UserTestServiceState(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  Service* s = find(name);
  if (!s) return 0;
  settle(*s);
  return s->model.state;
}

size_t UserTestOpenServiceHandles() { return g_openHandles; }
