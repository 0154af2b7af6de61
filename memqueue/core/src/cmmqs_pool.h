// A memory pool: a list of heaps of one kind of memory, grown from backing memory and shrunk by
// destroying wholly free heaps. The kinds override the operations (cmmqs_pool_kinds.h).
#pragma once
#include "cmmqs_heap.h"

// Pool ids; 0 to 10 are in the manager's pool table, 11, 13 and 14 are not; there is no 12.
enum : ULONG {
  CMMQS_POOL_AGP = 0,
  CMMQS_POOL_FRAME_BUFFER = 1,
  CMMQS_POOL_INVISIBLE_FRAME_BUFFER = 2,
  CMMQS_POOL_GART_USWC = 3,
  CMMQS_POOL_SHARED_GART_USWC = 4,
  CMMQS_POOL_PCI_GART = 5,
  CMMQS_POOL_GART_CACHEABLE = 6,
  CMMQS_POOL_SHARED_GART_CACHEABLE = 7,
  CMMQS_POOL_NON_PAGEABLE = 8,
  CMMQS_POOL_PAGEABLE = 9,
  CMMQS_POOL_SHARED_PAGEABLE = 10,
  CMMQS_POOL_TAG_SPACE = 11,  // also ends a pool list and answers "none"
  CMMQS_POOL_SYSTEM_USWC = 13,
  CMMQS_POOL_SYSTEM_CACHEABLE = 14,
};
constexpr ULONG CMMQS_POOL_TABLE_SIZE = 11;
constexpr ULONG CMMQS_POOL_NONE = CMMQS_POOL_TAG_SPACE;

// Pool kinds.
constexpr ULONG CMMQS_POOL_KIND_LOCAL = 0;
constexpr ULONG CMMQS_POOL_KIND_PAGES = 1;
constexpr ULONG CMMQS_POOL_KIND_TAGS = 2;
constexpr ULONG CMMQS_POOL_KIND_SYSTEM = 3;

// Mask bits of a placement besides the pool bits 0-10.
constexpr ULONG CMMQS_PLACE_ZERO_FILL = 0x10000000;
constexpr ULONG CMMQS_PLACE_TOP_DOWN = 0x40000000;
constexpr ULONG CMMQS_PLACE_BOTTOM_UP = 0x80000000;

struct CmmqsPool {
  virtual ~CmmqsPool() = default;
  virtual ULONG Init(CmmqsMemoryManager* manager, const BYTE* description);
  virtual void ReleaseAll();
  virtual CmmqsHeap* CreateHeap(ULONGLONG size, ULONGLONG* largest, const CmmqsAddressRange* window);
  virtual CmmqsHeap* CreateBackedHeap(ULONGLONG size);
  virtual bool ReleaseIdleHeaps(bool aggressive);
  virtual bool DestroyHeap(CmmqsHeap* heap);  // true when the heap went
  virtual void* Allocate(CmmqsMemHandle* handle, CmmqsAlignment alignment, ULONGLONG size);
  virtual CmmqsHeap* CreateSubHeap(ULONGLONG size, CmmqsAlignment alignment, const CmmqsAddressRange* window);
  virtual void DestroySubHeap(CmmqsHeap* heap);
  virtual ULONGLONG TotalSize();
  virtual ULONGLONG FreeSize();

  ULONG reserved = 0;
  CmmqsMemoryManager* manager = nullptr;
  ULONG id = 0;
  const char* name = "";
  CmmqsHeap* firstHeap = nullptr;
  CmmqsHeap* lastHeap = nullptr;
  ULONG heapCount = 0;
  ULONGLONG secondAddress = 0;
  ULONG cpuAddress = 0;
  ULONGLONG gpuAddress = 0;
  ULONGLONG total = 0;  // 0: no upper bound
  ULONGLONG initial = 0;
  ULONGLONG delta = 0;
  ULONGLONG multiple = 0;  // 0: the pool never grows
  BYTE engineUsable = 0;
  ULONG kind = 0;
  BYTE placeable = 0;
  ULONG unit = 1;
  ULONG reserved2 = 0;
  BYTE splitByEngine = 0;

 protected:
  // Clears the heap, unlinks it and recycles its record.
  void DiscardHeap(CmmqsHeap* heap);
  // Lowest aligned carve over the heaps in list order (mode 0 or 2 in split pools).
  CmmqsHeapBlock* CarveFromHeaps(CmmqsHeap** where, CmmqsAlignment alignment, ULONGLONG size, bool engine);
};

ULONGLONG ullCmmqsRoundUp(ULONGLONG value, ULONGLONG multiple);
ULONGLONG ullCmmqsRoundDown(ULONGLONG value, ULONGLONG multiple);
void vCmmqsPoolSetSizes(CmmqsPool* pool, ULONGLONG total, ULONGLONG initial, ULONGLONG delta, ULONGLONG multiple);
// Links the heap in order of its key (equal keys in creation order); answers the new count.
ULONG ulCmmqsPoolAddHeap(CmmqsPool* pool, CmmqsHeap* heap);
void vCmmqsPoolUnlinkHeap(CmmqsPool* pool, CmmqsHeap* heap);
ULONGLONG ullCmmqsPoolPendingTotal(const CmmqsPool* pool);
ULONGLONG ullCmmqsPoolLargestExtent(const CmmqsPool* pool);
ULONGLONG ullCmmqsUsedBytesOfCode2(const CmmqsPool* pool);
CmmqsHeap* pCmmqsPoolGrow(CmmqsPool* pool, ULONGLONG size, bool engine, const CmmqsAddressRange* window);
