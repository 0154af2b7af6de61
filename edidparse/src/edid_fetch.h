// The EDID fetch shared by the four fetch exports.
#pragma once
#include "edidparse/edidparse.h"

// 13 for a bad bus, block or buffer, then 6 without a display or DC, then 13 for a bad source.
DWORD EdidCheckFetch(bool haveTarget, DWORD source, DWORD bus, DWORD blockNumber, const BYTE* buffer);
DWORD EdidFetch(DWORD source, HDC hdc, DWORD bus, DWORD blockNumber, BYTE* buffer);
DWORD EdidFetchByName(DWORD source, PCWSTR displayName, DWORD bus, DWORD blockNumber, BYTE* buffer);
