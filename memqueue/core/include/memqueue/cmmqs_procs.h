// memqueue's interface to the 2D display driver: the two exports and the procedure ids.
#pragma once
#include "win/types.h"

// Every procedure is stdcall with 32-bit arguments; ids sharing a routine share its argument count.
#define CMMQS_PROC STDCALL

constexpr ULONG CMMQS_PROC_FIRST = 1;
constexpr ULONG CMMQS_PROC_LAST = 131;
// Id 91 answers the current value of the image's memory-copy routine word, not a procedure.
constexpr ULONG CMMQS_PROC_91 = 91;

// Procedure ids used by name.
constexpr ULONG CMMQS_PROC_RETURN_ONE1 = 1;
constexpr ULONG CMMQS_PROC_NOP = 2;
constexpr ULONG CMMQS_PROC_CHECK_INTERFACE_VERSION = 3;
constexpr ULONG CMMQS_PROC_CLOSE_CONTEXT = 31;
constexpr ULONG CMMQS_PROC_RETURN_ONE = 45;
constexpr ULONG CMMQS_PROC_OPEN_CONTEXT = 120;

// The interface version that procedure 3 accepts.
constexpr ULONG CMMQS_INTERFACE_VERSION = 15;

using CmmqsCopyRoutine = void*(CDECLCALL*)(void* destination, const void* source, size_t count);

extern "C" {
EXPORT_API BOOL APIENTRY GsDrvEnableDriver(ULONG iEngineVersion, ULONG cj, void* pded);
EXPORT_API void* APIENTRY CMMQS_GetProcAddress(ULONG id);
}
