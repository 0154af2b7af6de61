// A program's entry on the model machine: the host's main hands its arguments and the program's
// WinMain to UserRunProgram, which prepares the model machine, runs WinMain and shows on standard
// output what the program left on the machine's screen and logs.
#pragma once
#include <string>
#include <vector>

#include "user/win32.h"

// The program's string table, as its resources would carry it (ELF has none): LoadStringW answers from
// it for any instance of the process.
struct UserStringResource {
  UINT id;
  const char16_t* text;
};
void UserRegisterStringTable(const UserStringResource* rows, size_t count);

// A dialog template, as the program's resources would carry it: caption, font, style, size and items
// (dialog units). A dialog made from a registered template starts with its caption and its items' texts.
struct UserDialogItem {
  int id;  // -1 for a text that no code addresses
  const char16_t* className;
  const char16_t* text;
  short x, y, cx, cy;
};
struct UserDialogTemplate {
  WORD id;
  const char16_t* caption;  // null for none
  const char16_t* font;
  WORD fontSize;
  DWORD style;
  short cx, cy;
  const UserDialogItem* items;
  size_t itemCount;
};
void UserRegisterDialogTemplate(const UserDialogTemplate& dialog);

using UserWinMain = int(WINAPI*)(HINSTANCE instance, HINSTANCE previous, PSTR commandLine, int show);

// The model machine is prepared from the file that the environment variable WINUSER_SETUP names, one
// command a line, fields separated by '|' ('#' starts a comment):
//   os|major|minor|productType           virtual-time
//   hide-library|base                    hide-export|base|name
//   dword|key|name|value                 binary|key|name|hex bytes   (keys as in UserTestSetValue)
//   board|first display|video id         (a two-head board, one adapter key for both heads)
//   mode|display|current or registry|width|height|bits|frequency|x|y
//   tray-refusals|count                  display-state|display|state flags
//   monitor|display|text                 monitor-device|hardware id,hardware id,...|INF path
//   medpanel|...                         (handed to medpanel's MedpanelSetUpLine)
// The command line is the arguments, each holding a blank quoted. After WinMain: the event log, the
// message boxes, the number of display changes, the monitor driver updates, each display's final mode and
// place, and WinMain's result ("exit code: N", whole, where the
// process status keeps its low 8 bits), one line each; the result is WinMain's.
int UserRunProgram(UserWinMain winMain, int argc, char** argv);

// The other side: starts a program built for UserRunProgram as a process, with the set-up lines written
// to a file of its own, and collects its standard output. `emulator` (words separated by blanks, may be
// empty) runs the program where the host cannot. The result is the program's whole exit code from its
// last line, or -1 when it did not start or did not finish normally.
int UserStartProgram(const std::string& emulator, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& setup, std::string* output);
