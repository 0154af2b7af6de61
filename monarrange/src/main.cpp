// The program's entry on this host: the user stand-in prepares the model machine and calls WinMain.
#include "monarrange/monarrange.h"
#include "user/user_program.h"

int main(int argc, char** argv) { return UserRunProgram(WinMain, argc, argv); }
