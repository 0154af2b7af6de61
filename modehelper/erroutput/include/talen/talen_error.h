// Error output of the user-mode components: a record with a message, an error number, a level and a
// destination, filtered by the output level in the display maker's software key.
#pragma once
#include "user/win32.h"

enum TalenErrorOutputDestination : DWORD {
  TALEN_ERROR_OUTPUT_NONE = 0,
  TALEN_ERROR_OUTPUT_MESSAGE_BOX = 2,
  TALEN_ERROR_OUTPUT_EVENT_LOG = 4,
  TALEN_ERROR_OUTPUT_NOWHERE = 8,
  TALEN_ERROR_OUTPUT_DEBUGGER = 1,  // any value not listed above goes to the debugger
};

constexpr DWORD TALEN_LEVEL_INFORMATION = 1;
constexpr DWORD TALEN_LEVEL_WARNING = 2;
constexpr DWORD TALEN_LEVEL_ERROR = 3;

// What differs between the library build (modehelper) and the program build (monarrange, installkit).
struct TalenErrorBuild {
  PCWSTR eventSource;
  DWORD eventIds[3];     // information, warning, any other level
  PCWSTR levelKey;       // program build: under HKEY_LOCAL_MACHINE; library build: a full path
  PCWSTR levelValue;
  PCWSTR messageBoxCaption;
  PCWSTR otherSinkText;  // carried in the record; no file is ever written
  DWORD (*readLevel)(const TalenErrorBuild& build);  // the level setting, 0 when absent or unreadable
};

// modehelper (talen_erroutput_library, which needs modehelper's registry helper)
extern const TalenErrorBuild kTalenLibraryBuild;
extern const TalenErrorBuild kTalenProgramBuild;  // monarrange and installkit

// The error record: seven words, copied by value.
struct TalenErrorRecord {
  PCWSTR message;
  PCWSTR sinkText;
  DWORD destination;
  DWORD errorNumber;
  DWORD rethrow;
  DWORD level;
  HANDLE eventSource;
};
static_assert(sizeof(TalenErrorRecord) == 28);
static_assert(offsetof(TalenErrorRecord, destination) == 8 && offsetof(TalenErrorRecord, level) == 20 &&
              offsetof(TalenErrorRecord, eventSource) == 24);

// The output a record goes to once the build's level setting has filtered it: the event log, a
// message box, the debugger, or none (destination 0 or 8, or a level that does not pass). Each build's
// Report sends it through that build's own outputs.
DWORD TalenRecordOutput(const TalenErrorBuild& build, const TalenErrorRecord& record);
void TalenRecordToEventLog(const TalenErrorBuild& build, TalenErrorRecord& record);
void TalenRecordToMessageBox(TalenErrorRecord& record);
void TalenRecordToDebugger(TalenErrorRecord& record);
PCWSTR TalenSinkText(const TalenErrorBuild& build, DWORD destination);
// True when a record of this level passes the level setting L.
bool TalenLevelPasses(DWORD setting, DWORD level);

// The rethrow flag has a type of its own so that a level and a flag can never be confused.
enum TalenRethrow : DWORD { TALEN_NO_RETHROW = 0, TALEN_RETHROW = 1 };

// Library build: thrown by value by failing methods of modehelper, reported by their handlers.
class TalenError : public TalenErrorRecord {
 public:
  TalenError(DWORD destination, PCWSTR message, DWORD level, DWORD errorNumber);  // with level
  TalenError(DWORD destination, PCWSTR message, DWORD errorNumber, TalenRethrow rethrow);  // level 3
  TalenError(DWORD destination, PCWSTR message, DWORD errorNumber);               // plain, level 3
  void Report();
  void ReportToEventLog();

 private:
  struct WithLevel {};
  TalenError(WithLevel, DWORD destination, PCWSTR message, DWORD level, DWORD errorNumber, DWORD rethrow);
};

// Program build: reported in place.
class TalenErrorOutput : public TalenErrorRecord {
 public:
  TalenErrorOutput(PCWSTR message, DWORD destination, DWORD errorNumber, DWORD level, DWORD extra);
  void Report();
  void ToEventLog();
  void ToMessageBox();
  void ToDebugger();
};

// GetLastError(), or ERROR_GEN_FAILURE when that is 0.
DWORD LastErrorOrGenFailure();

// Program-build helpers over HKEY_LOCAL_MACHINE; 1 on success, else 0.
BOOL ReadHklmValue(PCWSTR subKey, PCWSTR valueName, DWORD* out);
BOOL CreateHklmKey(PCWSTR subKey);
BOOL WriteHklmDword(PCWSTR subKey, PCWSTR valueName, DWORD value);
BOOL WriteHklmString(PCWSTR subKey, PCWSTR valueName, PCWSTR text);

// kind 2 warning, 3 error, 4 the helper program's fourth level, anything else information; to the
// event log and, with the flag, also in a message box.
void ReportMessage(DWORD kind, BOOL alsoMessageBox, PCWSTR text);
BOOL RegisterEventLogSource(PCWSTR messageFile, PCWSTR sourceName);
BOOL RegisterMonarrangeEventSource();

// The error-handling frame of modehelper's methods. The body returns the method's result and
// throws a TalenError by value on failure. A caught record is copied, `release` frees what the
// method holds, the copy is reported and then thrown on when its rethrow flag is set, else its
// number is the result. Any other exception becomes a plain record of `exceptionText` (the method's
// prefix and name followed by "Exception Encountered!\n"), number 31.
template <typename Body, typename Release>
DWORD TalenMethodFrame(DWORD destination, PCWSTR exceptionText, Body body, Release release) {
  try {
    return body();
  } catch (const TalenError& caught) {
    TalenError copy = caught;
    release();
    copy.Report();
    if (copy.rethrow) throw copy;
    return copy.errorNumber;
  } catch (...) {
    release();
    TalenError(destination, exceptionText, ERROR_GEN_FAILURE).Report();
    return ERROR_GEN_FAILURE;
  }
}

// The frame of an exported function: the same, but nothing is thrown on, whatever the flag says.
template <typename Body, typename Release>
DWORD TalenExportFrame(DWORD destination, PCWSTR exceptionText, Body body, Release release) {
  try {
    return TalenMethodFrame(destination, exceptionText, body, release);
  } catch (const TalenError& rethrown) {
    return rethrown.errorNumber;  // already reported by the method frame
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}
