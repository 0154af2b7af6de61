// The memory-manager operations on surfaces and memory blocks: their request and reply records,
// the 208-byte surface description and the handlers, each told which path the call came by.
#pragma once
#include "cmmqs_client.h"
#include "cmmqs_surface_manager.h"

struct CmmqsContext;

// Operation 0x19.
struct CmmqsAllocSurfaceRequest {
  ULONG size;
  ULONG flags;
  ULONG client;
  ULONG fixedSlot;
  ULONG tileMode;
  ULONG format;
  ULONG width;
  ULONG height;
  ULONG describe[2];
  ULONG alignment;
  void* rectangle;
  ULONG reserved48;
  ULONG options;
  ULONG passed[6];
};
static_assert(offsetof(CmmqsAllocSurfaceRequest, rectangle) == 44);
static_assert(offsetof(CmmqsAllocSurfaceRequest, options) == 52);
static_assert(sizeof(CmmqsAllocSurfaceRequest) == 80);

constexpr ULONG CMMQS_SURF_PART_MASK = 0x30000;
constexpr ULONG CMMQS_SURF_DISPLAY_PART = 1u << 26;
constexpr ULONG CMMQS_SURF_FIXED_SLOT = 1u << 27;
constexpr ULONG CMMQS_SURF_FIXED_ADDRESS = 1u << 29;
constexpr ULONG CMMQS_SURF_LAYOUT = 1u << 18;
constexpr ULONG CMMQS_SURF_LAYOUT_UNSHARED = 1u << 28;
constexpr ULONG CMMQS_SURF_TYPE_SECOND_PRIMARY = 0xB00;
constexpr ULONG CMMQS_SURF_TYPE_NOT_SERVED = 0x3300;
constexpr BYTE CMMQS_POOLBYTE_RESERVED_PRIMARY = 1u << 3;
constexpr BYTE CMMQS_POOLBYTE_DEFERRED = 1u << 4;
constexpr BYTE CMMQS_STATE_SHARES_DISPLAY = 1u << 4;
constexpr BYTE CMMQS_EXTRA_ATTACHED = 1u << 1;
constexpr BYTE CMMQS_EXTRA_SECOND_FIXED_RANGE = 1u << 2;
constexpr BYTE CMMQS_EXTRA_SHARES_LAYOUT = 1u << 3;
constexpr BYTE CMMQS_EXTRA_OPTION0 = 1u << 4;

// The surface description that every surface operation answers; bytes 176-207 and the words at
// 44 and 100 stay as the caller filled them.
struct alignas(4) CmmqsSurfaceDescription {
  ULONG size;
  ULONG flags;
  ULONG handle;
  ULONG cpuAddress;
  ULONG secondAddress;
  ULONG tileMode;
  ULONG formatIndex;
  ULONG width;
  ULONG thirdSize;
  ULONG pitch;
  ULONG height;
  ULONG notWritten44;
  ULONGLONG gpuAddress;
  ULONGLONG poolOffset;
  ULONG metadata[3][3];  // kinds 1, 2 and 4: offset, units x 4, bytes
  ULONG notWritten100;
  ULONGLONG bytes;
  ULONG byteFlags;
  ULONG pool;  // kernel pointer to the pool object
  ULONGLONG poolSize;
  ULONGLONG poolBase;
  ULONGLONG engineAddresses[4];
  ULONG reported[2];
  ULONG notWritten176[8];
};
static_assert(offsetof(CmmqsSurfaceDescription, gpuAddress) == 48);
static_assert(offsetof(CmmqsSurfaceDescription, metadata) == 64);
static_assert(offsetof(CmmqsSurfaceDescription, notWritten100) == 100);
static_assert(offsetof(CmmqsSurfaceDescription, byteFlags) == 112);
static_assert(offsetof(CmmqsSurfaceDescription, pool) == 116);
static_assert(offsetof(CmmqsSurfaceDescription, engineAddresses) == 136);
static_assert(offsetof(CmmqsSurfaceDescription, reported) == 168);
static_assert(sizeof(CmmqsSurfaceDescription) == 208);

// Operations 4 (free), 0x1B (query), 0x1C (commit), 0x0C (evict): 48 bytes.
struct alignas(4) CmmqsSurfaceRequest {
  ULONG size;
  ULONG flags;
  ULONG client;
  ULONG surface;
  LONGLONG fence;
  ULONG reserved[6];
};
static_assert(offsetof(CmmqsSurfaceRequest, fence) == 16 && sizeof(CmmqsSurfaceRequest) == 48);

// Operation 0x1D.
struct alignas(4) CmmqsRelocateRequest {
  ULONG size;
  ULONG client;
  ULONG surface;
  ULONG options;
  LONGLONG fence;
  BYTE poolClasses[8];
  ULONG reserved[8];
};
static_assert(offsetof(CmmqsRelocateRequest, poolClasses) == 24 && sizeof(CmmqsRelocateRequest) == 64);

// Operation 0x1E.
struct CmmqsUpdateRequest {
  ULONG size;
  ULONG flags;
  ULONG client;
  ULONG surface;
  ULONG format;
  ULONG width;
  ULONG height;
  ULONG reserved[5];
};
static_assert(sizeof(CmmqsUpdateRequest) == 48);
constexpr ULONG CMMQS_UPDATE_KIND1 = 1u << 20;
constexpr ULONG CMMQS_UPDATE_KIND4 = 1u << 19;
constexpr ULONG CMMQS_UPDATE_KIND2 = 1u << 21;
constexpr ULONG CMMQS_UPDATE_OWN_SIZES = 1u << 30;

// Operations 0x1F and 0x25.
struct alignas(4) CmmqsLayoutRequest {
  ULONG size;
  ULONG flags;
  ULONG surface;
  ULONG tileMode;
  ULONG pitch;
  ULONG height;
  ULONGLONG gpuAddress;
  ULONG pitchElements;
  ULONG formatIndex;
  ULONG engineValues[5];
  ULONG reserved[5];
};
static_assert(offsetof(CmmqsLayoutRequest, engineValues) == 40 && sizeof(CmmqsLayoutRequest) == 80);

// Operation 0x0B: exactly 44 and 40 bytes.
struct CmmqsStatisticsRequest {
  ULONG size;
  ULONG subfunction;
  ULONG reserved8[4];
  void* buffer;
  ULONG parameter28;
  ULONG reserved32;
  ULONG parameter36;
  ULONG reserved40;
};
static_assert(offsetof(CmmqsStatisticsRequest, buffer) == 24 && sizeof(CmmqsStatisticsRequest) == 44);
struct CmmqsStatisticsReply {
  ULONG size;
  ULONG reserved4;
  ULONG word8;
  ULONG reserved12;
  ULONG word16;
  ULONG reserved20[5];
};
static_assert(sizeof(CmmqsStatisticsReply) == 40);
constexpr ULONG CMMQS_STATS_REPORT_LIMIT = 1920000;
constexpr ULONG CMMQS_STATS_COUNTER_RECORD = 136;

// Operation 0x20 and its reply.
struct alignas(4) CmmqsMemoryBlockRequest {
  ULONG size;
  ULONG flags;
  ULONG client;
  ULONG cpuAddress;
  ULONG block;
  ULONG reserved20;
  ULONGLONG bytes;
  ULONG alignment;
  ULONG reserved[9];
};
static_assert(offsetof(CmmqsMemoryBlockRequest, bytes) == 24 && sizeof(CmmqsMemoryBlockRequest) == 72);
struct alignas(4) CmmqsMemoryBlockReply {
  ULONG size;
  ULONG detail;
  ULONG block;
  ULONG reserved12;
  ULONGLONG gpuAddress;
  ULONGLONG backed;
  ULONG reserved[8];
};
static_assert(offsetof(CmmqsMemoryBlockReply, gpuAddress) == 16 && sizeof(CmmqsMemoryBlockReply) == 64);
// Operation 0x0E.
struct alignas(4) CmmqsReleaseBlockRequest {
  ULONG size;
  ULONG flags;
  ULONG client;
  ULONG block;
  LONGLONG fence;
  ULONG reserved[2];
};
static_assert(sizeof(CmmqsReleaseBlockRequest) == 32);

// A memory block: aperture pages that the miniport backs with a caller's buffer.
struct CmmqsMemoryBlock {
  CmmqsObjectHeader header;
  void* next;  // links in the client's block list
  void* previous;
  CmmqsClient* client;
  ULONG handle;
  CmmqsPageSpan* pages;
  ULONGLONG gpuAddress;
  ULONGLONG backed;  // the GPU address the miniport gave the block
  ULONG flags;
  ULONG cpuAddress;  // the caller's buffer, as the allocation named it
};
using CmmqsBlockObjectLinks = CmmqsListLinks<offsetof(CmmqsMemoryBlock, next)>;

// Operation 0x15.
struct alignas(4) CmmqsAttachRequest {
  ULONG size;
  ULONG target;
  ULONGLONG value;
  ULONG reserved16[126];
  ULONG handles[64];
  ULONG count;
  ULONG reserved780;
};
static_assert(offsetof(CmmqsAttachRequest, handles) == 520 && offsetof(CmmqsAttachRequest, count) == 776);
static_assert(sizeof(CmmqsAttachRequest) == 784);
constexpr ULONG CMMQS_MAX_ATTACH = 64;

// Operations 0x13 and 0x14.
struct CmmqsLockRequest {
  ULONG size;
  ULONG client;
  ULONG surface;
  ULONG kind;  // bit 0 map for the CPU, bits 1-2 the class
};
struct CmmqsLockReply {
  ULONG size;
  ULONG token;
  ULONG address;
  ULONG reserved;
};
static_assert(sizeof(CmmqsLockRequest) == 16 && sizeof(CmmqsLockReply) == 16);

// The linear-buffer request of operation 0x1A.
struct alignas(4) CmmqsLinearBufferRequest {
  ULONG size;  // 40
  ULONG flags;
  ULONG client;
  ULONG options;  // bit 0: the engine flag of the pools
  ULONGLONG bytes;
  ULONG alignment;  // 0: the default
  ULONG fixedSlot;
  ULONG offset;  // inside the alignment unit
  ULONG reserved36;
};
static_assert(offsetof(CmmqsLinearBufferRequest, bytes) == 16 && offsetof(CmmqsLinearBufferRequest, offset) == 32);
static_assert(sizeof(CmmqsLinearBufferRequest) == 40);
ULONG ulCmmqsAllocBufferOn(CmmqsContext* context, const CmmqsLinearBufferRequest* rq, CmmqsSurfaceDescription* reply,
                           CmmqsCallPath path);

// Pool masks and the bits-per-element table.
ULONG ulCmmqsPoolMask(const CmmqsDevice* device, ULONG flags, LONG displayIndex, ULONG* mask);
// The active table's pool bits of a pool class alone (class 14 without bit 2).
ULONG ulCmmqsPoolMaskEntry(const CmmqsDevice* device, ULONG poolClass);
ULONG ulCmmqsBitsPerElement(ULONG format);

// The surface under a handle as the request's client may name it: its own surfaces only; an
// alias is followed when `follow` is set. Null for a free slot, a handle of 8192 or more, or a
// surface of another client.
CmmqsSurface* pCmmqsClientSurface(CmmqsSurfaceManager* manager, ULONG handle, const CmmqsClient* client, bool follow);
// The surface that the current context of the caller's display names by its value-array element
// (2 or 3); null when there is none or it is a reserved primary.
CmmqsSurface* pCmmqsDisplaySurface(CmmqsContext* context, ULONG element);

// The checks every operation starts with, in order: request (104), reply (105), context (100),
// client (101); the client found on success.
// Pool classes 10 and 11 belong to the device that owns the link: another linked device is
// refused (116); an unlinked one takes classes 8 and 7 in their place (written into the flags).
ULONG ulCmmqsLinkedPoolClass(const CmmqsDevice* device, ULONG* flags);
ULONG ulCmmqsRequestChecks(CmmqsContext* context, bool requestOk, bool replyOk, ULONG clientHandle,
                           CmmqsCallPath path, CmmqsClient** client);

void vCmmqsDescribeSurface(const CmmqsSurface* surface, CmmqsSurfaceDescription* reply, CmmqsCallPath path);

ULONG ulCmmqsAllocSurfaceOn(CmmqsContext* context, CmmqsAllocSurfaceRequest* request,
                            CmmqsSurfaceDescription* reply, CmmqsCallPath path);
ULONG ulCmmqsFreeSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* request, CmmqsCallPath path);
ULONG ulCmmqsAllocMemoryBlockOn(CmmqsContext* context, const CmmqsMemoryBlockRequest* request,
                                CmmqsMemoryBlockReply* reply, CmmqsCallPath path);
ULONG ulCmmqsReleaseMemoryBlockOn(CmmqsContext* context, const CmmqsReleaseBlockRequest* request, CmmqsCallPath path);
ULONG ulCmmqsOp15On(CmmqsContext* context, const CmmqsAttachRequest* request, CmmqsCallPath path);
// Releases every block of a client (its close).
void vCmmqsReleaseClientBlocks(CmmqsClient* client);

ULONG ulCmmqsQuerySurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                            CmmqsSurfaceDescription* reply, CmmqsCallPath path);
ULONG ulCmmqsCommitSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                             CmmqsSurfaceDescription* reply, CmmqsCallPath path);
ULONG ulCmmqsRelocateSurfaceOn(CmmqsContext* context, const CmmqsRelocateRequest* request,
                               CmmqsSurfaceDescription* reply, CmmqsCallPath path);
ULONG ulCmmqsUpdateSurfaceOn(CmmqsContext* context, const CmmqsUpdateRequest* request,
                             CmmqsSurfaceDescription* reply, CmmqsCallPath path);
ULONG ulCmmqsEvictSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* request, CmmqsCallPath path);
ULONG ulCmmqsSetSurfaceLayoutOn(CmmqsContext* context, const CmmqsLayoutRequest* request, CmmqsCallPath path);
ULONG ulCmmqsClearSurfaceLayoutOn(CmmqsContext* context, const CmmqsLayoutRequest* request, CmmqsCallPath path);
ULONG ulCmmqsQueryMemoryStatisticsOn(CmmqsContext* context, const CmmqsStatisticsRequest* request,
                                     CmmqsStatisticsReply* reply, CmmqsCallPath path);

// The address a query answers at +12 for the client (by its type), and the CPU lock that a
// relocation gives its result (lock kind 1).
ULONG ulCmmqsClientMapping(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* surface, CmmqsCallPath path);
ULONG ulCmmqsLockForRelocation(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* surface);
// The metadata buffers that flags bits 20, 19 and 21 ask for (kinds 1, 4, 2, in that order);
// the first kind that cannot be added answers its error.
ULONG ulCmmqsAddSurfaceMetadata(CmmqsMemoryManager* manager, CmmqsSurface* surface, ULONG flags, ULONG elements,
                                ULONG rows);
ULONG ulCmmqsSurfaceElements(const CmmqsSurface* surface);
void vCmmqsDropSurfaceMetadata(CmmqsSurface* surface);

ULONG ulCmmqsLockSurface(CmmqsContext* context, const CmmqsLockRequest* request, CmmqsLockReply* reply,
                           CmmqsCallPath path);
ULONG ulCmmqsUnlockSurface(CmmqsContext* context, const CmmqsLockRequest* request, CmmqsCallPath path);
