// The library build of the error output (modehelper): records thrown by value, their level read
// through the library's own registry helper.
#include "modehelper/talen_registry.h"
#include "talen/talen_error.h"

namespace {
// Destination 0, so that a failing read reports nothing and cannot recurse into another report.
DWORD readLibraryLevel(const TalenErrorBuild& build) {
  DWORD level = 0;
  BOOL exists = 0;
  // The read's status and the existence flag are separate answers; unless both are good the
  // setting is 0, which passes errors alone.
  if (CTalenRegistry::GetRegistryValue(build.levelKey, build.levelValue, &level, &exists, TALEN_ERROR_OUTPUT_NONE) !=
          ERROR_SUCCESS ||
      !exists)
    return 0;
  return level;
}
}  // namespace

// The key names its root here because GetRegistryValue gets it as one string, unlike the program
// build's key. The value name differs too, so the two builds are set independently.
const TalenErrorBuild kTalenLibraryBuild = {
    u"Talen modehelper.dll",
    {0x6007002Du, 0xA007002Du, 0xE007002Du},
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Talen",
    u"TalenError_ErrorOutputLevel",
    u"Talen modehelper.dll: ERROR",
    u"TalenmodehelperErrorOutput.txt",
    readLibraryLevel,
};

TalenError::TalenError(WithLevel, DWORD destination, PCWSTR message, DWORD level, DWORD errorNumber, DWORD rethrow)
    : TalenErrorRecord{
          message, TalenSinkText(kTalenLibraryBuild, destination), destination, errorNumber, rethrow, level, nullptr} {}

// This form and the next both take four arguments. The type of the last one decides: with
// TALEN_RETHROW the third is the error number and the level is error; with a plain number, as in
// (5, text, 2, 0), the third is the level.
TalenError::TalenError(DWORD destination, PCWSTR message, DWORD level, DWORD errorNumber)
    : TalenError(WithLevel{}, destination, message, level, errorNumber, 0) {}

TalenError::TalenError(DWORD destination, PCWSTR message, DWORD errorNumber, TalenRethrow rethrow)
    : TalenError(WithLevel{}, destination, message, TALEN_LEVEL_ERROR, errorNumber, rethrow) {}

TalenError::TalenError(DWORD destination, PCWSTR message, DWORD errorNumber)
    : TalenError(WithLevel{}, destination, message, TALEN_LEVEL_ERROR, errorNumber, 0) {}

void TalenError::Report() {
  switch (TalenRecordOutput(kTalenLibraryBuild, *this)) {
    case TALEN_ERROR_OUTPUT_EVENT_LOG:
      ReportToEventLog();
      break;
    case TALEN_ERROR_OUTPUT_MESSAGE_BOX:
      TalenRecordToMessageBox(*this);
      break;
    case TALEN_ERROR_OUTPUT_DEBUGGER:
      TalenRecordToDebugger(*this);
      break;
  }
}
void TalenError::ReportToEventLog() { TalenRecordToEventLog(kTalenLibraryBuild, *this); }
