// Base types and calling conventions of the platform, as the product uses them on this 32-bit host.
#pragma once
#include <cstddef>
#include <cstdint>

#if !defined(__i386__)
#error "the product is built as 32-bit x86"
#endif

#define STDCALL __attribute__((stdcall))
#define CDECLCALL __attribute__((cdecl))
#define FASTCALL __attribute__((fastcall))
#define APIENTRY STDCALL
#define WINAPI STDCALL
#define EXPORT_API extern "C" __attribute__((visibility("default")))

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using FLONG = uint32_t;
using HRESULT = int32_t;
using NTSTATUS = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using FLOAT = float;
using PVOID = void*;
using LPVOID = void*;
using HANDLE = void*;
using HMODULE = void*;
using WCHAR = char16_t;  // Windows wide characters are 16 bits; Linux wchar_t is 32
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;

// 64-bit members sit at 8-byte offsets in Windows records; i686 would align them to 4.
using ALIGNED_LONGLONG = int64_t __attribute__((aligned(8)));
using ALIGNED_ULONGLONG = uint64_t __attribute__((aligned(8)));

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  ALIGNED_LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
using PLARGE_INTEGER = LARGE_INTEGER*;

struct RECTL {
  LONG left, top, right, bottom;
};
struct RECT {
  LONG left, top, right, bottom;
};
struct POINTL {
  LONG x, y;
};
struct SIZEL {
  LONG cx, cy;
};
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(RECTL) == 16 && sizeof(GUID) == 16);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

static_assert(sizeof(void*) == 4, "pointer-sized fields are 4 bytes");
