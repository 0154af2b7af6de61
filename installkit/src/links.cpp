// Shortcuts, and the start-menu shortcut that runs monarrange with "-initialize".
#include "internal.h"

namespace {
// Each bit says that one optional field of the record counts. createLink reads a field only when
// its bit is set, so a caller may leave the others unfilled. AddMonarrangeToRun sets 1 | 2 | 8 =
// 11: no icon, hotkey or show command.
constexpr DWORD kDescription = 1, kArguments = 2, kIcon = 4, kWorkingDirectory = 8, kHotkey = 0x10, kShow = 0x20;

// Saves the link; only a link whose program needs administrator rights asks to run elevated.
HRESULT createLink(PCWSTR linkPath, const ShellLinkRecord* r, bool runAsAdministrator) {
  // S_FALSE, meaning COM was already running on this thread, passes as success and still needs its
  // own CoUninitialize. A failed start must not be paired with one, hence the direct return.
  HRESULT hr = CoInitialize(nullptr);
  if (hr < 0) return hr;
  IShellLinkW* link = nullptr;
  hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                        reinterpret_cast<void**>(&link));
  if (hr >= 0) hr = link->SetPath(r->target);
  if (hr >= 0 && (r->flags & kDescription)) hr = link->SetDescription(r->description);
  if (hr >= 0 && (r->flags & kArguments)) hr = link->SetArguments(r->arguments);
  if (hr >= 0 && (r->flags & kIcon)) hr = link->SetIconLocation(r->iconPath, r->iconIndex);
  if (hr >= 0 && (r->flags & kWorkingDirectory)) hr = link->SetWorkingDirectory(r->workingDirectory);
  if (hr >= 0 && (r->flags & kHotkey)) hr = link->SetHotkey(static_cast<WORD>(r->hotkey));
  if (hr >= 0 && (r->flags & kShow)) hr = link->SetShowCmd(r->showCommand);
  // The flag has to be in the object before it is saved. The flags already there are read first
  // and kept, so that only the elevation bit is added.
  if (hr >= 0 && runAsAdministrator) {
    IShellLinkDataList* data = nullptr;
    hr = link->QueryInterface(IID_IShellLinkDataList, reinterpret_cast<void**>(&data));
    DWORD flags = 0;
    if (hr >= 0) hr = data->GetFlags(&flags);
    if (hr >= 0 && !(flags & SLDF_RUNAS_USER)) hr = data->SetFlags(flags | SLDF_RUNAS_USER);
    if (data) data->Release();
  }
  if (hr >= 0) {
    IPersistFile* file = nullptr;
    hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    // TRUE makes linkPath the object's current file. SaveCompleted then ends the state in which
    // the object may not write, which Save began.
    if (hr >= 0) hr = file->Save(linkPath, TRUE);
    if (hr >= 0) hr = file->SaveCompleted(linkPath);
    if (file) file->Release();
  }
  // Interfaces must be released before COM is shut down on the thread.
  if (link) link->Release();
  CoUninitialize();
  return hr;
}

// Names the folder under the all-users Programs menu without creating it. Adding and removing both
// take the path from here, so they always agree on it.
bool linkFolder(ik::wstr* folder) {
  WCHAR programs[ik::kPathChars] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, 0, programs) < 0) return false;
  *folder = ik::wstr(programs) + u"\\Talen Medical";
  return true;
}
}  // namespace

extern "C" {

HRESULT WINAPI Shell_CreateLink(PCWSTR linkPath, const ShellLinkRecord* record) {
  if (!linkPath || !*linkPath || !record || !record->target) return E_INVALIDARG;
  return createLink(linkPath, record, false);
}

DWORD WINAPI AddMonarrangeToRun(DWORD) {
  WCHAR system[ik::kPathChars] = {};
  UINT n = GetSystemDirectoryW(system, ik::kPathChars);
  // On success the length comes back without the terminator. When the buffer is too small the
  // needed size comes back instead, so a result of kPathChars or more means no path was written.
  if (!n || n >= ik::kPathChars) return ERROR_PATH_NOT_FOUND;
  ik::wstr folder;
  if (!linkFolder(&folder)) return ERROR_PATH_NOT_FOUND;
  // A folder left by an earlier run is accepted.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
  ik::wstr link = folder + u"\\monarrange.lnk";
  if (FileExists(nullptr, link.c_str())) return 0;
  ik::wstr target = ik::wstr(system) + u"\\monarrange.exe";
  // The record only points at its texts, so target and system must stay alive until createLink
  // returns.
  ShellLinkRecord r{};
  r.target = target.c_str();
  r.flags = kDescription | kArguments | kWorkingDirectory;
  r.description = u"Update your Talen Plug and Play Helper Service configuration";
  r.arguments = u"-initialize";
  r.workingDirectory = system;
  // monarrange's steps need administrator rights: from Windows Vista on its link asks for them.
  return static_cast<DWORD>(createLink(link.c_str(), &r, GetWindowsOSVersion() > WINDOWS_OS_SERVER_2003));
}

// The result is that of removing the folder: if anything else lies in it, RemoveDirectoryW
// refuses, the folder stays and FALSE comes back.
BOOL WINAPI RemoveMonarrangeFromRun() {
  ik::wstr folder;
  if (!linkFolder(&folder)) return FALSE;
  DeleteFileW((folder + u"\\monarrange.lnk").c_str());
  return RemoveDirectoryW(folder.c_str());
}
}
