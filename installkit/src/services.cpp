// Service start and stop with waiting, and the desktop window manager service saved and restored
// around installations.
#include "internal.h"

namespace {
constexpr char16_t kDwmService[] = u"UxSms";
constexpr char16_t kDwmKey[] = u"System\\CurrentControlSet\\Services\\UxSms";
constexpr char16_t kSavedKey[] = u"Software\\Talen\\";
constexpr char16_t kSavedValue[] = u"TalenDWMSavedServiceKeyValue";
constexpr DWORD kStopWaitMs = 30000;
// The start type of a disabled service in the registry's Start value.
constexpr DWORD kDisabled = 4;
constexpr DWORD kError = 3;
constexpr DWORD kWarning = 2;

// Reports a failure and answers the last error.
DWORD failWith(const char16_t* message) {
  // Fetched before reporting, because calls made while reporting could replace it.
  DWORD e = GetLastError();
  ik::report(kError, message);
  return e;
}

// The registry answers "file not found" for an absent key and for an absent value alike, so the
// two are treated the same.
bool missing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// Closes what was opened on every return path, the service before its manager. Handles that were
// never opened stay null and are skipped.
struct Handles {
  SC_HANDLE manager = nullptr, service = nullptr;
  ~Handles() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

bool queryEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof(*status),
                              &needed) != FALSE;
}

// Waits while the service stays in `pending`, a tenth of its wait hint at a time (1 to 10 s); an
// advancing check point restarts the time. Warns and goes on when the wait hint passes without
// progress or a query fails.
void waitWhile(SC_HANDLE service, DWORD pending, SERVICE_STATUS_PROCESS* status, const char16_t* timedOut,
               const char16_t* queryFailed) {
  DWORD start = GetTickCount();
  // The caller must have filled status just before: its state decides whether there is any wait,
  // and its check point is the mark that progress is measured from.
  DWORD checkPoint = status->dwCheckPoint;
  while (status->dwCurrentState == pending) {
    DWORD wait = status->dwWaitHint / 10;
    // A hint of 30000 ms sleeps 3000 at a time; 5000 would give 500 and is raised to 1000; 200000
    // would give 20000 and is lowered to 10000.
    Sleep(wait < 1000 ? 1000 : wait > 10000 ? 10000 : wait);
    if (!queryEx(service, status)) {
      ik::report(kWarning, queryFailed);
      return;
    }
    // Progress restarts the clock, so a slow service may take longer than one wait hint in all.
    // The unsigned difference below stays right when the tick counter wraps around.
    if (status->dwCheckPoint > checkPoint) {
      start = GetTickCount();
      checkPoint = status->dwCheckPoint;
    } else if (GetTickCount() - start > status->dwWaitHint) {
      ik::report(kWarning, timedOut);
      return;
    }
  }
}
}  // namespace

// Polls until the service reaches the state. It gives up when the timeout is over or when a whole
// wait passes with neither a new state nor a higher check point.
BOOL WaitForServiceState(SC_HANDLE service, DWORD state, SERVICE_STATUS* status, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  DWORD lastState = 0, lastCheckPoint = 0;
  for (bool first = true;; first = false) {
    if (!QueryServiceStatus(service, status)) return FALSE;
    if (status->dwCurrentState == state) return TRUE;
    // The value ~0u means no time limit.
    if (timeoutMs != ~0u && GetTickCount() - start >= timeoutMs) {
      // Gives DoStopService a meaningful last error to pass on.
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    // The first round has nothing to compare with, so it is exempt.
    if (!first && status->dwCurrentState == lastState && status->dwCheckPoint <= lastCheckPoint) return FALSE;
    lastState = status->dwCurrentState;
    lastCheckPoint = status->dwCheckPoint;
    // The timeout is tested only between sleeps. With a limit of 30000 ms and an advancing service
    // whose hint is 20000, the tests fall at about 0, 20 and 40 seconds, and the last one reports
    // the timeout.
    Sleep(status->dwWaitHint);
  }
}

DWORD DoStopService(PCWSTR name) {
  Handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.manager) return failWith(u"DoStopService: Failed to Open SC Manager.");
  h.service = OpenServiceW(h.manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!h.service) return failWith(u"DoStopService: Failed to Open Requested Service.");
  SERVICE_STATUS status{};
  // A service that is not running is no failure; the wait below then finds it stopped at once.
  // Services that depend on this one are not stopped here, and the call fails while they run.
  if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return failWith(u"DoStopService: Failed Control Service Stop call.");
  if (!WaitForServiceState(h.service, SERVICE_STOPPED, &status, kStopWaitMs))
    return failWith(u"DoStopService: Service did not stop successfully.");
  return ERROR_SUCCESS;
}

DWORD DoStartService(PCWSTR name) {
  Handles h;
  h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h.manager) return failWith(u"DoStartService: Failed to Open SC Manager.");
  h.service = OpenServiceW(h.manager, name, SERVICE_ALL_ACCESS);
  if (!h.service) return failWith(u"DoStartService: Failed to Open Requested Service.");
  SERVICE_STATUS_PROCESS status{};
  if (!queryEx(h.service, &status)) return failWith(u"DoStartService: Failed to Query Current Service Status.");
  // Running, starting and paused services are all left as they are and count as success.
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) return ERROR_SUCCESS;
  // A service that is still stopping cannot be started, so the stop is waited for first. If the
  // wait ends with a warning, the start is tried anyway.
  waitWhile(h.service, SERVICE_STOP_PENDING, &status,
            u"DoStartService: Timed out waiting for service to stop, assuming service is done with stop pending.",
            u"DoStartService: Failed to Query Current Service Status, assuming service is done with stop pending.");
  if (!StartServiceW(h.service, 0, nullptr)) return failWith(u"DoStartService: Failed to start service.");
  // The status still dates from before the start. Without a new query the next wait would see no
  // pending start and end at once.
  if (!queryEx(h.service, &status))
    return failWith(u"DoStartService: Failed to query service status after start service call.");
  waitWhile(h.service, SERVICE_START_PENDING, &status, u"DoStartService: Timed out waiting for service to start.",
            u"DoStartService: Failed to query service status while service start is pending.");
  // waitWhile only warns, so success is decided here: a service still starting after the wait
  // gives ERROR_SERVICE_NOT_ACTIVE.
  return status.dwCurrentState == SERVICE_RUNNING ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
}

extern "C" {

DWORD WINAPI StopDWMService() {
  DWORD rc = DoStopService(kDwmService);
  if (rc != ERROR_SUCCESS) ik::report(kError, u"StopDWMService: Failed to Stop DWM Service.");
  return rc;
}

DWORD WINAPI StartDWMService(DWORD check) {
  DWORD start = 0;
  // When check is 1, a disabled service is left alone and counts as success. If the start type
  // cannot be read, the start is tried all the same.
  if (check == 1 && GetRegistryDWORD(kDwmKey, u"Start", &start) == ERROR_SUCCESS && start == kDisabled) return 0;
  DWORD rc = DoStartService(kDwmService);
  if (rc != ERROR_SUCCESS) ik::report(kError, u"StartDWMService: Failed to Start DWM Service.");
  return rc;
}

// Stores the start type under the product's key, sets the service to disabled and stops it;
// RestoreDWMServiceSetting reverses this. A system without this service has nothing to save and
// returns 0.
DWORD WINAPI SaveAndDisableDWMServiceSetting() {
  if (GetWindowsOSVersion() < WINDOWS_OS_7_OR_LATER) return 0;
  DWORD start = 0;
  DWORD rc = GetRegistryDWORD(kDwmKey, u"Start", &start);
  if (missing(rc)) return 0;
  if (rc != ERROR_SUCCESS) {
    ik::report(kError, u"SaveAndDisableDWMServiceSetting: Failed to read DWM Service Key Value from Registry");
    return ERROR_READ_FAULT;
  }
  // An already disabled service keeps the saved value untouched. If the first run finds 2, it
  // saves 2 and sets 4; a second run finds 4 and must not save that over the 2.
  if (start != kDisabled) {
    DWORD saved = 0;
    rc = GetRegistryDWORD(kSavedKey, kSavedValue, &saved);
    if (rc != ERROR_SUCCESS && !missing(rc)) {
      ik::report(kError,
                 u"SaveAndDisableDWMServiceSetting: Failed to read Talen Saved DWM Service Key Value from Registry");
      return ERROR_READ_FAULT;
    }
    // The original type must be stored before the service is disabled. If this write fails, the
    // service setting has not been changed yet.
    if ((missing(rc) || saved != start) && SetRegistryDWORD(kSavedKey, kSavedValue, start) != ERROR_SUCCESS) {
      ik::report(kError, u"SaveAndDisableDWMServiceSetting: Failed to Saved DWM Service Registry Key Setting.");
      return ERROR_WRITE_FAULT;
    }
    if (SetRegistryDWORD(kDwmKey, u"Start", kDisabled) != ERROR_SUCCESS) {
      ik::report(kError, u"SaveAndDisableDWMServiceSetting: Failed to set DWM Service Registry Key to Disabled.");
      return ERROR_WRITE_FAULT;
    }
  }
  // Done for an already disabled service too, since disabling alone does not end a running one.
  rc = DoStopService(kDwmService);
  if (rc != ERROR_SUCCESS) ik::report(kError, u"SaveAndDisableDWMServiceSetting: Failed to stop DWM Service.");
  return rc;
}

DWORD WINAPI RestoreDWMServiceSetting(DWORD startService) {
  if (GetWindowsOSVersion() < WINDOWS_OS_7_OR_LATER) return 0;
  DWORD start = 0;
  DWORD rc = GetRegistryDWORD(kDwmKey, u"Start", &start);
  if (missing(rc)) return 0;
  if (rc != ERROR_SUCCESS) {
    ik::report(kError, u"RestoreDWMServiceSetting: Failed to read DWM Service Key Value from Registry");
    return ERROR_READ_FAULT;
  }
  // Restores only a service that is still disabled; any other start type was set since then and is
  // kept.
  if (start == kDisabled) {
    DWORD saved = 0;
    rc = GetRegistryDWORD(kSavedKey, kSavedValue, &saved);
    if (rc != ERROR_SUCCESS && !missing(rc)) {
      ik::report(kError, u"RestoreDWMServiceSetting: Failed to read Saved DWM Service Key");
      return ERROR_READ_FAULT;
    }
    // Accepts the start types system (1), automatic (2) and on demand (3). A saved 4 or no saved
    // value leaves the service disabled without an error, while 0 or anything above 4 is reported
    // as invalid.
    if (rc == ERROR_SUCCESS && saved >= 1 && saved <= 3) {
      if (SetRegistryDWORD(kDwmKey, u"Start", saved) != ERROR_SUCCESS) {
        ik::report(kError, u"RestoreDWMServiceSetting: Failed to restore DWM Service Key Setting.");
        return ERROR_WRITE_FAULT;
      }
    } else if (rc == ERROR_SUCCESS && saved != kDisabled) {
      ik::report(kError, u"RestoreDWMServiceSetting: Saved DWM Service Key had an invalid value.");
      return ERROR_INVALID_DATA;
    }
  }
  // With any other argument only the start type is put back and the service is not started.
  if (startService == 1) {
    rc = DoStartService(kDwmService);
    if (rc != ERROR_SUCCESS) {
      ik::report(kError, u"RestoreDWMServiceSetting: Failed to Start DWM Service.");
      return rc;
    }
  }
  return ERROR_SUCCESS;
}
}
