// Memory-manager clients: each user of the memory manager works through one, named by its
// CMM_HCLIENT handle; it owns surfaces, memory blocks and the process binding of its mappings.
#pragma once
#include "cmmqs_handle_table.h"
#include "cmmqs_list.h"
#include "cmmqs_objects.h"

struct CmmqsContext;
struct CmmqsProcessBinding;

struct CmmqsClient {
  CmmqsObjectHeader header;
  ULONG subkind;
  ULONG kind;
  ULONG displayIndex;
  ULONG type;
  ULONG handle;
  CmmqsList surfaces;
  ULONG flags;
  CmmqsProcessBinding* binding;
  CmmqsList blocks;
  void* next;  // links in the client table's list
  void* previous;
  BYTE bindingOwned;
  BYTE open;
  ULONG kind7Value;
  ULONG process;  // the opening process, as the miniport names it
  CmmqsList items;  // client items (cmmqs_client_items.h)
};
using CmmqsClientLinks = CmmqsListLinks<offsetof(CmmqsClient, next)>;

// The per-process binding: a process identity, the driver object the engine keeps for that
// process, its marks, and every mapping made for the process (cmmqs_binding.h).
constexpr ULONG CMMQS_BINDING_VIEW_LISTS = 11;  // one per pool id
struct CmmqsHeapView;
struct CmmqsProcessBinding {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  ULONG process;
  ULONG displayIndex;
  HANDLE driverObject;
  BYTE needsDriverObject;
  BYTE deviceOwned;
  ULONG clients;
  ULONG firstRefs;
  ULONG secondRefs;
  CmmqsList views[CMMQS_BINDING_VIEW_LISTS];
  CmmqsList mappings;
  CmmqsList locks;
  CmmqsHeapView* heapViewRecord;  // kept apart for clients of subkinds 7 and 8
};
using CmmqsBindingLinks = CmmqsListLinks<offsetof(CmmqsProcessBinding, next)>;

constexpr ULONG CMMQS_CLIENT_LISTENERS = 12;
using PFN_CMMQS_CLIENT_LISTENER = void (*)(void* listener, CmmqsClient* client);

struct CmmqsClientTable {
  CmmqsObjectHeader header;
  CmmqsHandleTable clients;  // CMM_HCLIENT
  CmmqsList list;
  CmmqsList bindings;
  CmmqsProcessBinding* defaultBinding;
  PFN_CMMQS_CLIENT_LISTENER listeners[CMMQS_CLIENT_LISTENERS];
  void* listenerObjects[CMMQS_CLIENT_LISTENERS];
};

// Open flags.
constexpr ULONG CMMQS_OPEN_SUBKIND_SHIFT = 4;
constexpr ULONG CMMQS_OPEN_TYPE_SHIFT = 8;
constexpr ULONG CMMQS_OPEN_PROCESS_VALID = 1u << 14;
constexpr ULONG CMMQS_OPEN_SKIP_PROCESS_CHECK = 1u << 16;
constexpr ULONG CMMQS_OPEN_BIND_TYPE5 = 1u << 19;
constexpr ULONG CMMQS_OPEN_KEEP_KIND7 = 1u << 20;
constexpr ULONG CMMQS_OPEN_OPENED = (1u << 22) | (1u << 23);
constexpr ULONG CMMQS_OPEN_FORBIDDEN = 1u << 23;
constexpr ULONG CMMQS_OPEN_NO_DRIVER_OBJECT = 1u << 12;
constexpr ULONG CMMQS_CLIENT_KIND_NONE = 8;

// Where a request came from: the kernel paths (procedures 20 and 124) may skip the process check
// and make kind-7 clients; escapes (procedure 68) never.
enum class CmmqsCallPath : ULONG { kernel = 0, escape = 1 };

struct CmmqsOpenClientRequest {
  ULONG size;
  ULONG flags;
  ULONG process;
  ULONG requestedKind;
  ULONG kind7Value;
  ULONG reserved[3];
};
static_assert(sizeof(CmmqsOpenClientRequest) == 32);
struct CmmqsOpenClientReply {
  ULONG size;
  ULONG flags;
  ULONG handle;
  ULONG one;
  ULONG reserved[4];
};
static_assert(sizeof(CmmqsOpenClientReply) == 32);
struct CmmqsCloseClientRequest {
  ULONG size;
  ULONG reserved;
  ULONG handle;
  ULONG reserved12[5];
};
struct CmmqsResourceIdRequest {
  ULONG size;
  ULONG client;
  ULONG kind;
  ULONG count;
  LONG* ids;
  ULONG reserved[3];
};
static_assert(offsetof(CmmqsResourceIdRequest, ids) == 16 && sizeof(CmmqsResourceIdRequest) == 32);
constexpr ULONG CMMQS_MAX_RESOURCE_IDS = 64;

CmmqsClientTable* pCmmqsCreateClientTable(CmmqsDevice* device);
void vCmmqsDestroyClientTable(CmmqsClientTable* table, CmmqsContext* context);

ULONG ulCmmqsOpenClientOn(CmmqsContext* context, const CmmqsOpenClientRequest* request,
                          CmmqsOpenClientReply* reply, CmmqsCallPath path);
ULONG ulCmmqsCloseClientOn(CmmqsContext* context, const CmmqsCloseClientRequest* request, CmmqsCallPath path);
// The client under the handle; on the escape path only when the caller's process opened it.
CmmqsClient* pCmmqsLookupClient(CmmqsClientTable* table, ULONG handle, CmmqsContext* context, CmmqsCallPath path);
void vCmmqsDestroyClient(CmmqsClient* client, CmmqsContext* context);
// A new binding of a process, appended to the table's list.
CmmqsProcessBinding* pCmmqsAddBinding(CmmqsClientTable* table, ULONG process, ULONG displayIndex);
// A new binding of a process with its driver object (unless asked for none); null when either fails.
CmmqsProcessBinding* pCmmqsCreateBinding(CmmqsClientTable* table, ULONG process, const CmmqsContext* context,
                                         bool noDriverObject);
// A new binding for the old one's process, appended to the list (the hand-over of kind-7 clients).
CmmqsProcessBinding* pCmmqsReplaceBinding(CmmqsClientTable* table, const CmmqsProcessBinding* old);
// The manager's own client (subkind 6, type 3, kind 0).
CmmqsClient* pCmmqsCreateOwnClient(CmmqsDevice* device, ULONG displayIndex);
struct CmmqsSurfaceManager;
void vCmmqsDestroyOwnClient(CmmqsClient* client, CmmqsSurfaceManager* manager);

// Client-table routines.
bool bCmmqsIsCurrentContext(const CmmqsDevice* device, const CmmqsContext* context);
void vCmmqsSetDriverObject(CmmqsProcessBinding* binding, HANDLE driverObject);
// A driver object for the binding's process under the context's graphics device, with the
// process clean-up as its routine; true when one was made now.
bool bCmmqsBindDriverObject(CmmqsProcessBinding* binding, const CmmqsContext* context);
bool bCmmqsProcessHasType5Client(CmmqsClientTable* table, ULONG process);
// The calling process as the miniport names it (interface entry 180).
ULONG ulCmmqsCallingProcess(const CmmqsDevice* device);
ULONG ulCmmqsOwnerOfProcess(const CmmqsDevice* device, ULONG process);

// Resource ids (operations 0x10 and 0x11).
ULONG ulCmmqsAllocResourceIdsOn(CmmqsContext* context, CmmqsResourceIdRequest* request, CmmqsCallPath path);
ULONG ulCmmqsFreeResourceIdsOn(CmmqsContext* context, CmmqsResourceIdRequest* request, CmmqsCallPath path);
