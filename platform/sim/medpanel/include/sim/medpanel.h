// Entries of the display maker's service library that the product loads by name ("medpanel.dll").
#pragma once
#include <map>
#include <string>
#include <vector>

#include "user/win32.h"

extern "C" {
using PFN_TalenBoardType = DWORD(WINAPI*)(HDC hdc);
// 0 when the cached EDID was copied into the buffer.
using PFN_TalenRetrieveDriverCachedDisplayEDID = DWORD(WINAPI*)(HDC hdc, DWORD what, BYTE* buffer, DWORD size);
// Nonzero on success. offset -1: no sub-address; the write sends `length` bytes of the buffer.
using PFN_TalenWriteI2CDevice = DWORD(WINAPI*)(HDC hdc, DWORD bus, DWORD line, DWORD speed, DWORD address, LONG offset,
                                               DWORD flags, DWORD length, DWORD mode, BYTE* buffer);
// Nonzero on success; fills `length` bytes read from `offset` of the device at `address`.
using PFN_TalenReadI2CDevice = DWORD(WINAPI*)(HDC hdc, DWORD bus, DWORD line, DWORD speed, DWORD address, LONG offset,
                                              DWORD length, DWORD mode, BYTE* buffer);

// Nonzero when the named entry is supported for the display of the device context.
using PFN_TalenSupports = DWORD(WINAPI*)(HDC hdc, PCWSTR functionName);
// Registry writes on the caller's behalf; 0 on success. Value kind 0 is a 32-bit value, 2 binary data;
// the value name "{Default}" is the key's default value.
using PFN_TalenCreateRegistryKey = LONG(WINAPI*)(HDC hdc, HKEY root, PCWSTR subPath, DWORD subPathLength, REGSAM access,
                                                 HKEY* key);
using PFN_TalenRegSetValueEx = LONG(WINAPI*)(HDC hdc, HKEY root, PCWSTR subPath, PCWSTR valueName, DWORD kind,
                                             const BYTE* data, DWORD size);
using PFN_TalenDeleteRegistryValue = LONG(WINAPI*)(HDC hdc, HKEY root, PCWSTR subPath, PCWSTR valueName);
// A DDCR request (16-byte header and payload) to the display driver; its result.
using PFN_TalenDDCR = DWORD(WINAPI*)(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply);
// 0 on success unless said otherwise.
using PFN_TalenGetDriverType = DWORD(WINAPI*)(DWORD* driverType);
// Nonzero on success; `mode` is 12 bytes: width, height, refresh rate.
using PFN_TalenQueryDefaultModeForSpecifiedHead = DWORD(WINAPI*)(HDC hdc, void* mode, DWORD head);
using PFN_TalenIsTalenLargeDisplay = DWORD(WINAPI*)(PCWSTR deviceName, DWORD kind, DWORD constant, BOOL* isLarge);
using PFN_TalenGetZynASICGenerationAndChipID = DWORD(WINAPI*)(PCWSTR deviceName, DWORD* value, DWORD reserved);
using PFN_TalenSetAllowCloneModeChange = DWORD(WINAPI*)(HDC hdc, DWORD allow);
using PFN_TalenGetVexaConnectorID = DWORD(WINAPI*)(PCWSTR deviceName, LONG* connectorId);
using PFN_TalenGetDriverID = DWORD(WINAPI*)(HDC hdc, DWORD* headId);
using PFN_TalenGetRotationForHead = DWORD(WINAPI*)(PCWSTR deviceName, DWORD head, DWORD* rotation);
// Nonzero when `size` is 592 and the record was filled; its last word is the display's I2C bus.
using PFN_TalenGetExtendedDEVINFO = DWORD(WINAPI*)(HDC hdc, PCWSTR deviceName, DWORD size, BYTE* record);
// Nonzero for a 3D display.
using PFN_TalenIs3DDevice = DWORD(WINAPI*)(HDC hdc, PCWSTR deviceName);
// Nonzero when the board of the display runs dual view.
using PFN_TalenDualViewEnabled = DWORD(WINAPI*)(HDC hdc, PCWSTR deviceName);
// Nonzero on success; `mode` is 12 bytes: width, height, refresh rate of the display's panel.
using PFN_TalenQueryDefaultModeForDisplay = DWORD(WINAPI*)(HDC hdc, void* mode);
// 0 on success; `match` is 1 when the serial numbers of the board's panels match.
using PFN_TalenDisplaySerialNumbersMatch = DWORD(WINAPI*)(HDC hdc, DWORD* match);
// The driver's desktop configuration (1 single view, 2 clone, 4 dual view) into `size` bytes; 0 on success.
using PFN_TalenGetAdapterConfiguration = DWORD(WINAPI*)(PCWSTR deviceName, DWORD* config, DWORD size);
}

// Test controls of the stand-in (the test links the same library the components load by name).
struct MedpanelTestCounts {
  unsigned cacheReads;
  unsigned i2cWrites;
  unsigned i2cReads;
  DWORD lastBus;
  DWORD lastReadAddress;
  LONG lastReadOffset;
};
// Board 6, cache on, no EDID, no failures, every entry supported, facts and driver model as declared.
__attribute__((visibility("default"))) void MedpanelTestReset();
__attribute__((visibility("default"))) void MedpanelTestSetEdid(const std::vector<BYTE>& edid);  // blocks in order
__attribute__((visibility("default"))) void MedpanelTestSetBoardType(DWORD type);
// The EDID of one display, in place of the common one, for device contexts on that display.
__attribute__((visibility("default"))) void MedpanelTestSetDisplayEdid(const std::u16string& display,
                                                                       const std::vector<BYTE>& edid);
__attribute__((visibility("default"))) void MedpanelTestSetCache(bool available);
// Offset writes keep failing (0) until this many have been tried; ~0u: always.
__attribute__((visibility("default"))) void MedpanelTestFailWrites(unsigned count);
__attribute__((visibility("default"))) void MedpanelTestFailReads(bool fail);
__attribute__((visibility("default"))) MedpanelTestCounts MedpanelTestGetCounts();

// Every call of the entries below, in order.
struct MedpanelCall {
  std::string entry;
  std::u16string display;          // of the device context, or the device name given
  std::vector<DWORD> args;         // the number arguments, in order
  std::u16string path, valueName;  // registry entries
  std::vector<BYTE> data;          // registry data, or the DDCR request as sent
};
__attribute__((visibility("default"))) std::vector<MedpanelCall> MedpanelTestCalls();
// The entry answers `result` in place of its own answer for its next `times` calls (DDCR requests are
// answered by request code in the driver model instead).
__attribute__((visibility("default"))) void MedpanelTestSetResult(const std::string& entry, DWORD result,
                                                                  unsigned times = ~0u);
// TalenSupports answers 0 for this display.
__attribute__((visibility("default"))) void MedpanelTestSetUnsupported(const std::u16string& display);

// What the board and its driver answer.
struct MedpanelFacts {
  DWORD driverType = 2;
  DWORD defaultMode[3][3] = {{1280, 1024, 60}, {1280, 1024, 60}, {1280, 1024, 60}};  // per head selector
  bool defaultModeFails[3] = {false, false, false};  // the query for this head answers 0
  BOOL largeDisplay = 0;
  DWORD generation = 0;
  LONG connectorId = 0;
  DWORD rotation[2] = {0, 0};
  std::map<std::u16string, DWORD> headIds;  // by display name; else the display's position in the list
  // By display name: board types (else the common one), I2C buses in the extended device information
  // (else 0), 3D displays, default modes of TalenQueryDefaultModeForDisplay (a display without one fails).
  std::map<std::u16string, DWORD> boardTypes;
  std::map<std::u16string, DWORD> i2cBus;
  std::map<std::u16string, bool> threeD;
  std::map<std::u16string, std::vector<DWORD>> displayDefaultModes;
  DWORD dualView = 0;
  DWORD serialNumbersMatch = 1;
};
__attribute__((visibility("default"))) void MedpanelTestSetFacts(const MedpanelFacts& facts);
__attribute__((visibility("default"))) MedpanelFacts MedpanelTestFacts();

// The driver behind TalenDDCR. Requests are checked (size word = request size, at least the header)
// and answered from these records.
// 0x11002D (the WDDM adapter driver configuration) is answered from the user stand-in's adapter model.
struct MedpanelDriverModel {
  DWORD probeResult = 0;              // 0x110020; 2 selects the newer controller format
  BYTE controllerConfig[2][76] = {};  // 0x120002, by controller
  BYTE controllerEntry[2][112] = {};  // 0x120011, by controller
  DWORD vectorMask = 0;               // 0x110002
  DWORD displayValues[9] = {};        // 0x130014 answers, 0x130015 stores, by display bit number
  std::vector<std::pair<std::string, std::vector<BYTE>>> objects;  // 0x110005, in order
  DWORD objectsEnd = 3;                                            // the result once no object is left
  std::map<DWORD, DWORD> results;                                  // by request code, in place of the model's answer
  // The configuration TalenGetAdapterConfiguration reports. A controller set (0x120003, 0x120013) whose
  // two controllers both drive a display makes it clone (2), else dual view (4); the mode-list switch
  // (0x11000B) to single-view modes makes a clone single view (1), to clone modes a single view clone.
  DWORD adapterConfig = 4;
  unsigned controllerSets = 0;
  BYTE lastControllerSet[228] = {};  // payload of the last set request
  DWORD singleViewModes = 0;         // the last mode-list switch's flag
  unsigned failControllerReads[2] = {};  // the next reads (0x120002) of each controller that fail with 31
  unsigned failControllerSets = 0;       // the next older-format sets (0x120003) that fail with 31
};
__attribute__((visibility("default"))) void MedpanelTestSetDriverModel(const MedpanelDriverModel& model);
__attribute__((visibility("default"))) MedpanelDriverModel MedpanelTestDriverModel();
