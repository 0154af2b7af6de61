// Plain kernel memory of the image: pool tag "DARD", zero-filled here, behind a 16-byte header
// {0, 0, 0, 0xABCD1234} whose marker a free checks.
#pragma once
#include "eng/eng.h"

constexpr ULONG CMMQS_POOL_TAG = MakePoolTag("DARD");
constexpr ULONG CMMQS_PLAIN_MARKER = 0xABCD1234u;

struct CmmqsPlainHeader {
  ULONG reserved[3];
  ULONG marker;
};
static_assert(sizeof(CmmqsPlainHeader) == 16);
static_assert(offsetof(CmmqsPlainHeader, marker) == 12);

void* pCmmqsPlainAllocMem(ULONG size);
// False, and nothing freed, when the block does not carry the marker.
bool bCmmqsPlainFreeMem(void* block);
