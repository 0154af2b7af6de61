// Contexts of the 2D display driver on a device, the device's context list with its six slots,
// and the queue-server procedures that act on them.
#pragma once
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"

constexpr ULONG CMMQS_CONTEXT_VALUES = 20;
constexpr ULONG CMMQS_CTX_GRAPHICS_DEVICE = 1;  // value-array elements
constexpr ULONG CMMQS_CTX_CLIENT = 13;
constexpr ULONG CMMQS_CTX_ACCEL_LEVEL = 14;
constexpr ULONG CMMQS_CTX_ESCAPE = 16;
// The display driver's two pending words (both set: queue submissions in window mode must wait)
// and its override word (set: drawing need not wait for window changes).
constexpr ULONG CMMQS_CTX_PENDING_FIRST = 17;
constexpr ULONG CMMQS_CTX_PENDING_SECOND = 18;
constexpr ULONG CMMQS_CTX_DRAW_OVERRIDE = 19;

struct CmmqsContext {
  const void* ops;
  CmmqsMemHandle memory;
  CmmqsMemoryManager* memoryManager;
  CmmqsDevice* device;  // 16
  BYTE flag;
  void* next;           // 24: links in the device's context list
  void* previous;
  ULONG displayIndex;   // 32
  ULONG reserved36[3];
  ULONG values[CMMQS_CONTEXT_VALUES];  // 48
};
static_assert(offsetof(CmmqsContext, device) == 16);
static_assert(offsetof(CmmqsContext, next) == 24);
static_assert(offsetof(CmmqsContext, displayIndex) == 32);
static_assert(offsetof(CmmqsContext, values) == 48);
static_assert(sizeof(CmmqsContext) == 128);

using CmmqsContextLinks = CmmqsListLinks<offsetof(CmmqsContext, next)>;

// Slot Sd (d = 1, 2) holds display d's current context, S(d+3) the one current before it; S0
// and S3 serve display index 0.
constexpr ULONG CMMQS_CONTEXT_SLOTS = 6;
struct CmmqsContextList {
  CmmqsObjectHeader header;
  CmmqsList contexts;
  CmmqsContext* slots[CMMQS_CONTEXT_SLOTS];
};

CmmqsContextList* pCmmqsCreateContextList(CmmqsDevice* device);
void vCmmqsDestroyContextList(CmmqsContextList* list);

// The number of displays with a current context (S1 and S2).
ULONG ulCmmqsCurrentDisplays(const CmmqsContextList* list);
void vCmmqsLeaveDisplay(CmmqsDevice* device, CmmqsContext* context);
// The context the process clean-up works for: S1 then S2 for kind 1, S2 then S1 for others;
// else S5 for kind 2 and S4 for others.
CmmqsContext* pCmmqsPickContext(const CmmqsContextList* list, ULONG kind);
// The context's client (value-array element 13, a client handle of the device), or null.
struct CmmqsClient;
CmmqsClient* pCmmqsContextClient(const CmmqsContext* context);

// Re-reads DisableSmartSave and hands the bit to the device's queue server (procedures 35 and 119).
void vCmmqsDeviceRereadDisableSmartSave(CmmqsDevice* device);

// Procedure 119's records.
constexpr ULONG CMMQS_START_REQUEST_SIZE = 340;
constexpr ULONG CMMQS_START_REPLY_SIZE = 1112;
constexpr ULONG CMMQS_START_REVISION_OFFSET = 320;
constexpr ULONG CMMQS_START_AVAILABILITY_OFFSET = 324;
