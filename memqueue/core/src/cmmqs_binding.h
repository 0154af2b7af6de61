// What a process binding owns: heap views (a heap mapped once for the process, shared by its
// sub-heaps and counted per surface), mapping entries (one surface mapped on its own) and lock
// entries (the CPU locks).
#pragma once
#include "cmmqs_client.h"
#include "cmmqs_surface_manager.h"

struct CmmqsHeapView {
  CmmqsObjectHeader header;
  ULONG kernelAddress;
  ULONG processAddress;  // 0 while unmapped
  ULONGLONG length;
  ULONGLONG offset;  // in the parent heap for a sub-heap, in the heap for a display range
  CmmqsProcessBinding* binding;
  CmmqsHeap* heap;
  ULONG token;
  void* next;
  void* previous;
  BYTE closing;
  CmmqsList uses;
  ULONG cleared;
};
using CmmqsHeapViewLinks = CmmqsListLinks<offsetof(CmmqsHeapView, next)>;

struct CmmqsUseRecord {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  ULONG surface;
  ULONG count;
};
using CmmqsUseRecordLinks = CmmqsListLinks<offsetof(CmmqsUseRecord, next)>;

struct CmmqsMappingEntry {
  CmmqsObjectHeader header;
  ULONG pageAddress;
  ULONG processAddress;  // of the surface; 0 while unmapped
  ULONGLONG length;
  ULONGLONG poolOffset;
  CmmqsProcessBinding* binding;
  CmmqsHeap* heap;
  ULONGLONG secondAddress;
  ULONG base;
  CmmqsSurface* surface;
  ULONG pageOffset;
  void* next;
  void* previous;
  BYTE staleFlag;
  BYTE stale;
  ULONG useCount;
  ULONG token;
  ULONG surfaceHandle;
  ULONG partnerHandle;  // the surface that shares this mapping, when one was named
};
using CmmqsMappingLinks = CmmqsListLinks<offsetof(CmmqsMappingEntry, next)>;

struct CmmqsLockEntry {
  CmmqsObjectHeader header;
  ULONG processAddress;
  ULONGLONG length;
  ULONGLONG start;
  CmmqsProcessBinding* binding;
  CmmqsHeap* heap;
  void* next;
  void* previous;
  ULONG lockClass;  // 1 to 3 use an engine aperture
  ULONG useCount;
  BYTE stale;
  ULONG base;
  CmmqsSurface* surface;
  ULONG pageOffset;
  ULONG apertureWord;
};
using CmmqsLockLinks = CmmqsListLinks<offsetof(CmmqsLockEntry, next)>;
static_assert(sizeof(CmmqsLockEntry) == 88);

constexpr ULONG CMMQS_KIND_HEAP_VIEW = 0x96;
constexpr ULONG CMMQS_KIND_LOCK_ENTRY = 0x97;
constexpr ULONG CMMQS_KIND_BINDING = 0x98;
constexpr ULONG CMMQS_FB_MAPPING_MINIMUM = 8192;

// Destroys every mapping entry, lock entry and view of the binding (its end).
void vCmmqsReleaseBindingRecords(CmmqsProcessBinding* binding);
// Mapping records.
void vCmmqsReleaseMappingRecords(CmmqsProcessBinding* binding);
void vCmmqsReleaseStaleEntries(CmmqsProcessBinding* binding);
void vCmmqsMarkStale(CmmqsProcessBinding* binding, CmmqsMappingEntry* entry);

// View lists; each view counts itself in its heap's order key. A heap's views are kept in the
// list of its attribute (aperture heaps in the Frame Buffer's).
ULONG ulCmmqsViewListOf(const CmmqsHeap* heap);
void vCmmqsAddView(CmmqsProcessBinding* binding, ULONG poolId, CmmqsHeapView* view);
CmmqsHeap* pCmmqsRemoveView(CmmqsProcessBinding* binding, ULONG poolId, CmmqsHeapView* view);
void vCmmqsSetHeapViewRecord(CmmqsProcessBinding* binding, CmmqsHeapView* view);
void vCmmqsDropHeapViewRecord(CmmqsProcessBinding* binding);
void vCmmqsReleasePoolViews(CmmqsProcessBinding* binding, ULONG poolId);
ULONG ulCmmqsDropViewsOfHeap(CmmqsProcessBinding* binding, CmmqsHeap* heap);
CmmqsHeapView* pCmmqsFindView(ULONG kind, CmmqsProcessBinding* binding, CmmqsHeap* heap);
CmmqsHeapView* pCmmqsViewOfHeap(CmmqsHeap* heap, CmmqsProcessBinding* binding);

// Heap views: made and mapped at once (process address 0 when the mapping failed).
CmmqsHeapView* pCmmqsMakeHeapView(CmmqsHeap* heap, CmmqsProcessBinding* binding, ULONG process,
                                  CmmqsContext* context);
void vCmmqsDestroyHeapView(CmmqsHeapView* view);
// The kernel address that the view's process address stands for.
ULONG ulCmmqsHeapViewBase(const CmmqsHeapView* view);
CmmqsUseRecord* pCmmqsCountUse(CmmqsSurface* surface, CmmqsHeapView* view);
void vCmmqsDropUse(CmmqsSurface* surface, CmmqsHeapView* view);
CmmqsUseRecord* pCmmqsFindUse(CmmqsHeapView* view, ULONG surfaceHandle);

// Mapping entries: one surface mapped into the binding's process, at the front of its list.
CmmqsMappingEntry* pCmmqsMakeMappingEntry(CmmqsProcessBinding* binding, CmmqsSurface* surface, ULONG process);
void vCmmqsDestroyMappingEntry(CmmqsMappingEntry* entry);
CmmqsMappingEntry* pCmmqsFindMappingEntry(CmmqsProcessBinding* binding, ULONG surfaceHandle);

// Lock entries: classes 1 to 3 map the surface through an engine aperture.
CmmqsLockEntry* pCmmqsMakeLockEntry(CmmqsSurface* surface, ULONG lockClass, CmmqsProcessBinding* binding);
void vCmmqsDestroyLockEntry(CmmqsLockEntry* entry);
CmmqsLockEntry* pCmmqsFindLockEntry(CmmqsProcessBinding* binding, ULONG lockClass, const CmmqsSurface* surface);

// A surface object that goes: the mapping and lock entries made for it, in every binding.
void vCmmqsForgetSurfaceMappings(CmmqsSurfaceManager* manager, const CmmqsSurface* surface);
// Every process's mapping and lock entries of a surface whose backing moves or goes become stale,
// so that the next lock maps the surface where it lives then.
void vCmmqsMarkSurfaceMappingsStale(CmmqsSurfaceManager* manager, const CmmqsSurface* surface);
// Before a heap goes: every binding's views, mapping entries and lock entries of that heap.
void vCmmqsSurfMgrRemoveHeapMappings(CmmqsSurfaceManager* manager, CmmqsHeap* heap);

// Whether the binding takes the client: type 2 clients of subkinds 2, 5, 7 and 8 get their views
// here; every accepted client is counted.
bool bCmmqsAcceptClient(CmmqsProcessBinding* binding, CmmqsClient* client, ULONG process, CmmqsContext* context);
