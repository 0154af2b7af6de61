// Surfaces made visible in a client's process, a shared surface relocated for another process
// (attach nodes, fences), and the copy of attached surfaces into tracked windows (operation 0x15).
#pragma once
#include "cmmqs_binding.h"

struct CmmqsContext;
struct CmmqsAttachRequest;

// One backing that a shared surface has stood for.
struct CmmqsAttachNode {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  CmmqsSurface* surface;
};
using CmmqsAttachLinks = CmmqsListLinks<offsetof(CmmqsAttachNode, next)>;
constexpr ULONG CMMQS_KIND_ATTACH_NODE = 0x9B;

// The fence flag words: the second engine stamp (option bit 3) or the first.
constexpr ULONG CMMQS_FENCE_SECOND = 2048;
constexpr ULONG CMMQS_FENCE_FIRST = 4096;
constexpr ULONG CMMQS_RELOCATE_LOCK = 1u << 1;
constexpr ULONG CMMQS_RELOCATE_RETRY = 1u << 2;
constexpr ULONG CMMQS_RELOCATE_SECOND_STAMP = 1u << 3;

// The CPU address of `address` (inside heap H) in the client's process; 0 when the client, its
// pool or the mapping gives none. A view made here stays with the client's binding.
ULONG ulCmmqsHeapViewAddress(CmmqsClient* client, CmmqsSurfaceManager* manager, CmmqsHeap* heap, ULONG address,
                             ULONG processHandle, bool allow);
ULONG ulCmmqsMapSurfaceForClient(CmmqsSurface* surface, CmmqsClient* client, CmmqsSurfaceManager* manager);
// The calling process's address of the surface, through that process's client of the context
// (opened when there is none); the mapping's use count is 1 afterwards.
// The calling process's own bound client of the context's display; with create, a type-2 client
// is opened for it when it has none.
CmmqsClient* pCmmqsCallerClient(CmmqsContext* context, bool create);
ULONG ulCmmqsMapSurfaceForCaller(CmmqsContext* context, CmmqsSurfaceManager* manager, CmmqsSurface* surface);

// The heap view that holds a surface's uses: the calling process's, or the first of the
// manager's bindings.
CmmqsHeapView* pCmmqsCallerBindingEntry(CmmqsContext* context, CmmqsSurface* surface);
CmmqsHeapView* pCmmqsListedBindingEntry(CmmqsSurface* surface, CmmqsContext* context);
// Kinds 1 and 5 drop the surface's uses, 2 and 3 lower them by one (3 through the manager's
// list, clearing the mapping's use count too); `release` unmaps a view nothing uses any more.
void vCmmqsDropSurfaceMapping(CmmqsSurface* surface, CmmqsSurfaceManager* manager, CmmqsContext* context,
                              ULONG kind, bool release);
void vCmmqsSetMappingPartner(CmmqsContext* context, ULONG surfaceHandle, ULONG partnerHandle);

// Makes sure the shared surface's attach list names `surface`; false when no node could be had.
bool bCmmqsEnsureAttached(CmmqsSurface* shared, CmmqsSurface* surface);
// A surface object that goes: its own nodes, and the node its partner holds for it.
void vCmmqsReleaseAttachNodes(CmmqsSurfaceManager* manager, CmmqsSurface* surface);

// Surface X relocated for the process behind the shared surface: X itself when the fence has
// passed, a former backing whose fence passed, or a new placement; null with *status 16 when
// nothing gives a surface (the shared surface keeps its backing then).
CmmqsSurface* pCmmqsRelocateForProcess(CmmqsSurface* surface, CmmqsSurfaceManager* manager, CmmqsClient* client,
                                       CmmqsContext* context, CmmqsSurface* shared, ULONG options, LONGLONG fence,
                                       const BYTE poolClasses[8], ULONG* status, BYTE* lockFlag);

// Operation 0x15: the scanline wait for the context's head, then each tracked context's windows.
void vCmmqsPresentAttached(CmmqsContext* context, CmmqsSurfaceManager* manager, CmmqsSurface* const* surfaces,
                           ULONG count, const ULONG* values);
ULONG ulCmmqsPresentToWindows(CmmqsContext* tracked, CmmqsSurfaceManager* manager, CmmqsSurface* const* surfaces,
                              ULONG count, const ULONG* values);
