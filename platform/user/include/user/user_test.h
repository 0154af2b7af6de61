// Controls of the user-mode stand-in: tests and the host demonstration set up the model machine and
// read back what the components showed or wrote.
#pragma once
#include <string>
#include <vector>

#include "user/win32.h"

struct UserEventRecord {
  std::u16string source;
  WORD type;
  WORD category;
  DWORD eventId;
  std::vector<std::u16string> strings;
};

struct UserMessageBox {
  std::u16string text;
  std::u16string caption;
  UINT type;
};

struct UserDisplayDevice {
  std::u16string name;    // "\\\\.\\DISPLAY1"
  std::u16string string;  // adapter description
  DWORD stateFlags;
  std::u16string id;
  std::u16string key;  // "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{...}\\0000"
};

// Everything back to an empty machine: registry, displays, logs, PCI devices, failures, OS version 6.1.
void UserTestReset();

// Registry under HKEY_LOCAL_MACHINE; paths are relative to it.
void UserTestSetDword(const std::u16string& key, const std::u16string& name, DWORD value);
void UserTestSetString(const std::u16string& key, const std::u16string& name, const std::u16string& value);
void UserTestSetValue(const std::u16string& key, const std::u16string& name, DWORD type,
                      const std::vector<BYTE>& data);
void UserTestCreateKey(const std::u16string& key);
void UserTestDeleteKey(const std::u16string& key);
bool UserTestKeyExists(const std::u16string& key);
// False when the key or value is missing.
bool UserTestGetValue(const std::u16string& key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data);
bool UserTestGetDword(const std::u16string& key, const std::u16string& name, DWORD* value);
bool UserTestGetString(const std::u16string& key, const std::u16string& name, std::u16string* value);
size_t UserTestOpenKeys();  // registry handles not yet closed
size_t UserTestRegistryReads();  // RegQueryValueExW calls so far

// Display devices in the order EnumDisplayDevicesW lists them.
void UserTestAddDisplayDevice(const UserDisplayDevice& device);
size_t UserTestLiveDcs();

// Present PCI devices for SetupAPI: hardware id and location text.
void UserTestAddPciDevice(const std::u16string& hardwareId, const std::u16string& location);

void UserTestSetOsVersion(DWORD major, DWORD minor, BYTE productType);

// What the components showed or wrote.
std::vector<UserEventRecord> UserTestEventLog();
std::vector<UserMessageBox> UserTestMessageBoxes();
std::vector<std::u16string> UserTestDebugOutput();
size_t UserTestOpenEventSources();
void UserTestClearOutputs();

// The LocalAlloc after `skip` successful ones fails, once.
void UserTestFailAllocation(unsigned skip);
size_t UserTestLiveLocalAllocations();

// Virtual time: Sleep returns at once and moves the clock; each GetTickCount read steps it by 1 ms.
void UserTestSetVirtualTime(bool on);

// Libraries: the folder searched (default PROJECT_BIN_DIR, else the stand-in's own folder).
void UserTestSetLibraryFolder(const std::string& folder);
std::string UserTestLibraryFolder();
size_t UserTestLoadedLibraries();  // LoadLibrary calls not yet balanced by FreeLibrary

// Helpers for wide texts in tests.
std::u16string U16(const char* s);
std::string Narrow(const std::u16string& s);
