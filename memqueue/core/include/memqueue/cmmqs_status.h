// Status numbers of the memory-manager procedures. The escape interface answers them combined by
// exclusive or with 0x7FFFFFFF.
#pragma once
#include "win/types.h"

// Exclusive or undoes itself, so applying the same mask again gives the status back. For example,
// 0 travels as 0x7FFFFFFF and 100 (0x64) as 0x7FFFFF9B.
constexpr ULONG CMMQS_OK = 0;
constexpr ULONG CMMQS_NOTHING_PRODUCED = 1;
// Shares the number 1 with the general failure above, so only the procedure that answered tells a
// caller which of the two is meant.
constexpr ULONG CMMQS_FIXED_PLACE_TAKEN = 1;  // a display's surface cannot have its place
constexpr ULONG CMMQS_STATS_NO_REQUEST = 10;
constexpr ULONG CMMQS_STATS_BAD_SIZE = 11;
constexpr ULONG CMMQS_META_KIND1_FAILED = 14;
constexpr ULONG CMMQS_META_KIND2_FAILED = 15;
constexpr ULONG CMMQS_COMMIT_OR_BLOCK_FAILED = 16;
constexpr ULONG CMMQS_META_KIND4_FAILED = 18;
constexpr ULONG CMMQS_LAYOUT_NOT_CLASS1 = 17;
constexpr ULONG CMMQS_NO_CONTEXT = 100;
constexpr ULONG CMMQS_NO_CLIENT = 101;
constexpr ULONG CMMQS_BAD_FLAGS = 102;
constexpr ULONG CMMQS_NO_SURFACE = 103;
constexpr ULONG CMMQS_BAD_REQUEST = 104;
constexpr ULONG CMMQS_BAD_REPLY = 105;
constexpr ULONG CMMQS_UNSUPPORTED = 106;
constexpr ULONG CMMQS_MINIPORT_55 = 110;
constexpr ULONG CMMQS_MINIPORT_122 = 111;
constexpr ULONG CMMQS_NO_MEMORY_BLOCK = 112;
constexpr ULONG CMMQS_MAPPING_FAILED = 113;
constexpr ULONG CMMQS_MINIPORT_234 = 115;
constexpr ULONG CMMQS_NOT_ALLOWED = 116;
constexpr ULONG CMMQS_NO_DISPLAY_SURFACE = 200;
constexpr ULONG CMMQS_RELOCATION_PENDING = 202;
constexpr ULONG CMMQS_SHARED_NOT_LINEAR = 203;
constexpr ULONG CMMQS_COMMIT_DESTROYING = 204;
constexpr ULONG CMMQS_SURFACE_DESTROYING = 205;
constexpr ULONG CMMQS_NOTHING_PENDING = 206;
constexpr ULONG CMMQS_LAYOUT_DIFFERS = 208;
constexpr ULONG CMMQS_DISPLAY_REFUSED = 210;
constexpr ULONG CMMQS_NO_ID_ENGINE = 212;
constexpr ULONG CMMQS_TOO_FEW_IDS = 213;
constexpr ULONG CMMQS_NO_ID_KIND = 214;
constexpr ULONG CMMQS_BLOCK_MISALIGNED = 215;
constexpr ULONG CMMQS_NO_ITEM = 216;

// Miniport statuses that keep their own meaning; any other failure maps to CMMQS_NOTHING_PRODUCED.
constexpr ULONG CmmqsStatusFromMiniport(ULONG miniportStatus) {
  // There is no case for success: a status of 0 would come back as 1, so the mapping is meant for
  // a status already known to be a failure.
  switch (miniportStatus) {
    case 8: return CMMQS_MAPPING_FAILED;
    case 55: return CMMQS_MINIPORT_55;
    // This result is also a status of the manager itself, so a caller cannot tell from the number
    // alone which side refused the request.
    case 87: return CMMQS_BAD_REQUEST;
    case 122: return CMMQS_MINIPORT_122;
    case 234: return CMMQS_MINIPORT_234;
    // The original number is lost here; a miniport status of 5, for example, becomes 1.
    default: return CMMQS_NOTHING_PRODUCED;
  }
}
