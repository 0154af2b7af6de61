// Client surface items: a compact record per display-type surface of a client, read directly by
// the display driver; and the link block that records a device as one of several linked GPUs.
#pragma once
#include "cmmqs_client.h"
#include "cmmqs_list.h"
#include "cmmqs_objects.h"

constexpr ULONG CMMQS_KIND_CLIENT_ITEM = 0x9C;
constexpr ULONG CMMQS_ITEM_RECORD_SIZE = 192;

// Item flags.
constexpr ULONG CMMQS_ITEM_ADDRESS_REFUSED = 1u << 1;
constexpr ULONG CMMQS_ITEM_REFRESHED = 1u << 8;
constexpr ULONG CMMQS_ITEM_REFRESHED_MODE3 = 1u << 9;
constexpr ULONG CMMQS_ITEM_RELEASING = 0x10400;
constexpr ULONG CMMQS_ITEM_PENDING = 1u << 22;
constexpr ULONG CMMQS_ITEM_ACTIVE = 1u << 26;
constexpr ULONG CMMQS_ITEM_LAYOUT = 1u << 27;
constexpr ULONG CMMQS_ITEM_EXCLUDED = 0xB0800;
constexpr ULONG CMMQS_ITEM_NOT_FOUND = 216;

// The record handed out (byte offsets in the comments).
struct CmmqsItemRecord {
  ULONG size;             // 0: 192
  ULONG reserved4[2];
  ULONG kind;             // 12: procedure 106's kind value
  ULONG surface;          // 16
  ULONG secondAddress;    // 20
  ULONG reserved24;
  ULONG bytes;            // 28: height x pitch
  ULONG flags;            // 32
  ULONG pitchElements;    // 36
  ULONG chipPitch;        // 40
  ULONG formatCode;       // 44
  ULONG width;            // 48
  ULONG thirdSize;        // 52
  ULONG itemValue1;       // 56
  ULONG reserved60;
  ULONGLONG gpuAddress;   // 64
  ULONGLONG poolOffset;   // 72
  ULONG tileMode;         // 80
  ULONG reserved84[2];
  ULONG itemValue2;       // 92
  ULONG pitch;            // 96
  ULONG reserved100;
  ULONG tileMode2;        // 104
  ULONG chipTileValue;    // 108
  ULONG layout[5];        // 112: procedure 106's layout fields
  ULONG reserved132[15];
};
static_assert(sizeof(CmmqsItemRecord) == CMMQS_ITEM_RECORD_SIZE);
static_assert(offsetof(CmmqsItemRecord, gpuAddress) == 64 && offsetof(CmmqsItemRecord, chipTileValue) == 108);

struct CmmqsClientItem {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  CmmqsItemRecord record;
};
using CmmqsItemLinks = CmmqsListLinks<offsetof(CmmqsClientItem, next)>;

// Procedure 103's request.
struct CmmqsItemRequest {
  ULONG size;
  ULONG client;
  ULONG width;
  ULONG height;
  ULONG formatCode;  // 0 .. 5; 5 is left as 4
  ULONG caps;
};
static_assert(sizeof(CmmqsItemRequest) == 24);

// The caller's source record of procedure 106.
struct CmmqsItemSource {
  ULONG mode;  // bits 0-2 kind code, 3 kind given, 5 and 6 refresh mark, 13 layout fields
  ULONG kind;
  ULONG surface;
  ULONG width, height, thirdSize, pitch, formatCode;
  ULONGLONG gpuAddress;
  ULONGLONG poolOffset;
  ULONG tileMode;
  ULONG layout[5];
};

struct CmmqsContext;
void vCmmqsDestroyClientItems(CmmqsClient* client);

// The link block in the device record.
struct CmmqsLinkBlock {
  BYTE linked;
  BYTE reserved[3];
  CmmqsDevice* owner;
  ULONG index;
  ULONG count;
  ULONGLONG bases[3][9];  // pool kinds 7, 4 and 1
  ULONGLONG values[2];
};
static_assert(sizeof(void*) != 4 || sizeof(CmmqsLinkBlock) == 248);
constexpr ULONG CMMQS_LINK_MAX_GPUS = 9;
// The device's link block while procedure 89 or 108 has it linked, else null.
const CmmqsLinkBlock* pCmmqsLinkBlock(const CmmqsDevice* device);
