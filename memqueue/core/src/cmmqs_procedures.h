// The procedures that the procedure table hands out, as this image builds them.
#pragma once
#include "memqueue/cmmqs_procs.h"

struct CmmqsOpenRequest;
struct CmmqsDevice;
struct CmmqsContext;

extern CmmqsCopyRoutine g_pfnCmmqsBlockCopy;
// Index by procedure id; slots 0 and 91 are null.
extern void* const g_apvCmmqsProcedures[CMMQS_PROC_LAST + 1];

BOOL APIENTRY bCmmqsEnableDriverStub(ULONG iEngineVersion, ULONG cj, void* pded);

ULONG CMMQS_PROC ulCmmqsReturnOne1();
void CMMQS_PROC vCmmqsNop();
BOOL CMMQS_PROC bCmmqsCheckInterfaceVersion(const ULONG* record);
ULONG CMMQS_PROC ulCmmqsReturnOne(ULONG);
ULONG CMMQS_PROC ulCmmqsUnsupported(CmmqsContext*, void*, void*);
ULONG CMMQS_PROC ulCmmqsUnsupported2(CmmqsContext*, void*);

struct CmmqsOpenClientRequest;
struct CmmqsOpenClientReply;
struct CmmqsCloseClientRequest;
struct CmmqsResourceIdRequest;

// Contexts (procedures 120, 30, 29, 28 and 31).
BOOL CMMQS_PROC ulCmmqsOpenContext(CmmqsOpenRequest* request);
ULONG CMMQS_PROC ulCmmqsMakeContextCurrent(CmmqsDevice* device, CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsHandOverContext(CmmqsDevice* device, CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsDestroyContext(CmmqsDevice* device, CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsCloseContext(CmmqsDevice* device, CmmqsContext* context);
// Procedure 36: display driver objects of context A's clients made again under context B.
ULONG CMMQS_PROC ulCmmqsReleaseClientDriverObjects(CmmqsDevice* device, CmmqsContext* a, CmmqsContext* b);

// Queue-server procedures of contexts.
ULONG CMMQS_PROC ulCmmqsReturnZero(ULONG);
ULONG CMMQS_PROC ulCmmqsReturnZero2(ULONG, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsHaltEngines(CmmqsContext* context, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsSettleRevision(CmmqsDevice* device, const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsSumSurfaceSizes(CmmqsDevice* device, ULONG t, const ULONG* entries, ULONG count);
ULONG CMMQS_PROC ulCmmqsSetReservedSize(CmmqsDevice* device, ULONG width, ULONG height, ULONG bpp, ULONG selector);
ULONG CMMQS_PROC ulCmmqsWaitBitsSet(CmmqsContext* context, const volatile ULONG* word, ULONG mask);
ULONG CMMQS_PROC ulCmmqsWaitBitsClear(CmmqsContext* context, const volatile ULONG* word, ULONG mask);
ULONG CMMQS_PROC ulCmmqsProc66(CmmqsContext* context, ULONG flag);
ULONG CMMQS_PROC ulCmmqsWaitEngine(CmmqsContext* context, ULONG condition, ULONG argument);
ULONG CMMQS_PROC ulCmmqsProc62(CmmqsContext* context, ULONG selector);
ULONG CMMQS_PROC ulCmmqsProc109(CmmqsContext* context, ULONG selector, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsFindSurface(CmmqsContext* context, const ULONG* request, ULONG* reply);

// Reserved regions and the save list (procedures 57, 37 and 38).
struct CmmqsSaveList;
ULONG CMMQS_PROC ulCmmqsSetEngineMode(CmmqsContext* context, ULONG mode);
ULONG CMMQS_PROC ulCmmqsPopStateRecord(ULONG, CmmqsDevice* device);
CmmqsSaveList* CMMQS_PROC pCmmqsPushStateRecord(ULONG, CmmqsDevice* device);

// Display procedures (26, 32, 35, 39, 40, 41, 49 and 128); an object argument must be a surface
// of the device, else nothing is done and the answer is 0.
BOOL CMMQS_PROC bCmmqsQueryDeviceAttribute(ULONG, CmmqsContext* context, ULONG graphicsDevice);
ULONG CMMQS_PROC ulCmmqsProc32(CmmqsDevice* device, void* object);
ULONG CMMQS_PROC ulCmmqsProc35(const void* record);
ULONG CMMQS_PROC ulCmmqsProc39(CmmqsDevice* device, CmmqsContext* context, ULONG index, ULONG value);
ULONG CMMQS_PROC ulCmmqsProc40(CmmqsDevice* device, CmmqsContext* context, ULONG value, ULONG);
ULONG CMMQS_PROC ulCmmqsSetObjectRect(CmmqsDevice* device, void* object, const void* record);
ULONG CMMQS_PROC ulCmmqsProc49(const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc128(const ULONG* request);

// Client items and the link block.
struct CmmqsItemRequest;
ULONG CMMQS_PROC ulCmmqsProc103(CmmqsContext* context, CmmqsItemRequest* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsFindClientItem(CmmqsContext* context, const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsCreateClientItem(CmmqsContext* context, const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsProc125(CmmqsContext* context, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc95(CmmqsContext* context, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsSetKessaLink(CmmqsDevice* device, ULONG count, ULONG index, const ULONG* record);
ULONG CMMQS_PROC ulCmmqsSetKessaLink_WA(CmmqsDevice* device, ULONG count, ULONG index, const BYTE* record);

// Clients and resource ids on the kernel path (procedures 20, 23, 6 and 21).
ULONG CMMQS_PROC ulCmmqsOpenClient(CmmqsContext* context, const CmmqsOpenClientRequest* request,
                                   CmmqsOpenClientReply* reply);
ULONG CMMQS_PROC ulCmmqsCloseClient(CmmqsContext* context, const CmmqsCloseClientRequest* request);
ULONG CMMQS_PROC ulCmmqsAllocResourceIds(CmmqsContext* context, CmmqsResourceIdRequest* request);
ULONG CMMQS_PROC ulCmmqsFreeResourceIds(CmmqsContext* context, CmmqsResourceIdRequest* request);

// Driver memory (procedures 25 and 33): from the device's heaps behind a heap header, or plain
// kernel memory without a device; the free goes by the marker in front of the block.
void* CMMQS_PROC pCmmqsAllocMem(CmmqsContext* context, CmmqsDevice* device, ULONG, ULONG, ULONG size, ULONG type);
ULONG CMMQS_PROC bCmmqsFreeMem(CmmqsContext* context, ULONG, void* block, ULONG);

// Surface operations on the kernel path (procedures 7, 9, 10, 110, 112-117 and 126).
struct CmmqsStatisticsRequest;
struct CmmqsStatisticsReply;
struct CmmqsSurfaceRequest;
struct CmmqsAllocSurfaceRequest;
struct CmmqsSurfaceDescription;
struct CmmqsRelocateRequest;
struct CmmqsUpdateRequest;
struct CmmqsLayoutRequest;
struct CmmqsMemoryBlockRequest;
struct CmmqsMemoryBlockReply;
ULONG CMMQS_PROC ulCmmqsQueryMemoryStatistics(CmmqsContext* context, const CmmqsStatisticsRequest* request,
                                              CmmqsStatisticsReply* reply);
ULONG CMMQS_PROC ulCmmqsEvictSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request);
ULONG CMMQS_PROC ulCmmqsFreeSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request);
ULONG CMMQS_PROC ulCmmqsAllocSurface(CmmqsContext* context, CmmqsAllocSurfaceRequest* request,
                                     CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsQuerySurface(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                                     CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsCommitSurface(CmmqsContext* context, const CmmqsSurfaceRequest* request,
                                      CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsRelocateSurface(CmmqsContext* context, const CmmqsRelocateRequest* request,
                                        CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsUpdateSurface(CmmqsContext* context, const CmmqsUpdateRequest* request,
                                      CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsSetSurfaceLayout(CmmqsContext* context, const CmmqsLayoutRequest* request);
ULONG CMMQS_PROC ulCmmqsAllocMemoryBlock(CmmqsContext* context, const CmmqsMemoryBlockRequest* request,
                                         CmmqsMemoryBlockReply* reply);
ULONG CMMQS_PROC ulCmmqsClearSurfaceLayout(CmmqsContext* context, const CmmqsLayoutRequest* request);

// Memory information queries (procedures 11, 121, 118 and 122) and the surface-layout queries
// (operation 0x27, procedures 48 and 129).
ULONG CMMQS_PROC ulCmmqsComputeSurfaceInfo(CmmqsContext* context, const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsProc48(const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsProc129(const ULONG* request, ULONG* reply);
// Engine queries (procedures 131 and 101).
ULONG CMMQS_PROC ulCmmqsQueryEngineCount(CmmqsContext* context, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsQueryEngines(CmmqsContext* context, const ULONG* request, ULONG* reply);
// Per-engine fence waits (procedures 83, 82 and 81).
// Queue-engine procedures: the device's clients of one kind (13) and the engine reset (15).
ULONG CMMQS_PROC ulCmmqsCountClients(CmmqsContext* context, ULONG kind);
ULONG CMMQS_PROC ulCmmqsProc15(CmmqsDevice* device, ULONG force, ULONG release);
ULONG CMMQS_PROC ulCmmqsProc83(CmmqsContext* context, ULONG handle, ULONG flags, void* interrupt, ULONG argument);
ULONG CMMQS_PROC ulCmmqsProc82(CmmqsContext* context, ULONG handle, ULONG flags, void* interrupt, ULONG argument);
ULONG CMMQS_PROC ulCmmqsProc81(CmmqsContext* context, ULONG handle, void* interrupt, ULONG argument);
// Queue-server control (procedure 71) and the capability record (76).
ULONG CMMQS_PROC ulCmmqsProc76(CmmqsContext* context, ULONG* record);
enum class CmmqsCallPath : ULONG;
ULONG ulCmmqsProc76On(CmmqsContext* context, ULONG* record, CmmqsCallPath path);
ULONG CMMQS_PROC ulCmmqsQueueControl(CmmqsContext* context, ULONG* request);
struct CmmqsLinearBufferRequest;
ULONG CMMQS_PROC ulCmmqsAllocBuffer(CmmqsContext* context, const CmmqsLinearBufferRequest* request,
                                    CmmqsSurfaceDescription* reply);
ULONG CMMQS_PROC ulCmmqsQueryHeapInfo(CmmqsContext* context, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsQueryMemoryConfig(CmmqsContext* context, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsQueryPoolUsage(CmmqsContext* context, const ULONG* request, ULONG* reply);
ULONG CMMQS_PROC ulCmmqsProc122(CmmqsContext* context, ULONG* reply);

// The escape dispatcher (68), its not-handled twin (69) and the memory-manager call (124).
ULONG CMMQS_PROC ulCmmqsEscape(CmmqsContext* context, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out);
ULONG CMMQS_PROC ulCmmqsEscapeNotHandled(CmmqsContext* context, ULONG code, ULONG inSize, void* in, ULONG outSize,
                                         void* out);
ULONG CMMQS_PROC ulCmmqsMemoryManagerCall(CmmqsContext* context, ULONG operation, ULONG inSize, void* in,
                                          ULONG outSize, void* out);

// Queue command buffers (procedures 70, 73, 79) and the queue-list procedures.
struct CmmqsQueueBufferRequest;
ULONG CMMQS_PROC ulCmmqsAllocQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* request);
ULONG CMMQS_PROC ulCmmqsFreeQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* request);
ULONG CMMQS_PROC ulCmmqsSubmitQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* request);
ULONG CMMQS_PROC ulCmmqsProc77(CmmqsContext* context, ULONG* handle, ULONG open);
ULONG CMMQS_PROC ulCmmqsProc78(CmmqsContext* context, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc80(CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsProc74(CmmqsContext* context, ULONG* record);
ULONG CMMQS_PROC ulCmmqsProc84(CmmqsContext* context, ULONG handle);
ULONG CMMQS_PROC ulCmmqsProc85(CmmqsContext* context, ULONG handle);
ULONG CMMQS_PROC ulCmmqsProc87(CmmqsContext* context, const ULONG* request, ULONG* reply);
struct CmmqsQueueStateRequest;
struct CmmqsQueueStateReply;
ULONG CMMQS_PROC ulCmmqsQueryQueueState(CmmqsContext* context, CmmqsQueueStateRequest* request,
                                        CmmqsQueueStateReply* reply);
// The IDCT operations (75) and the multimedia engine interface (88).
struct CmmqsMmEngineInterface;
ULONG CMMQS_PROC ulCmmqsProc75(CmmqsContext* context, ULONG subfunction, ULONG* record);
ULONG CMMQS_PROC ulCmmqsGetEngineInterface(CmmqsContext* context, void* second, CmmqsMmEngineInterface* record);
// Queue-engine procedures.
struct CmmqsQueueServer;
ULONG CMMQS_PROC ulCmmqsProc46(CmmqsQueueServer* server);
ULONG CMMQS_PROC vCmmqsNop2(CmmqsContext* context, const void* request);
ULONG CMMQS_PROC ulCmmqsProc52(CmmqsContext* context, ULONG on);
ULONG CMMQS_PROC ulCmmqsProc53(CmmqsDevice* device, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc54(CmmqsContext* context, ULONG* record);
ULONG CMMQS_PROC ulCmmqsProc55(CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsProc58(CmmqsQueueServer* server);
// Engine operations by flags (bit 0 host-path flush, bit 1 cache flush, bit 2 idle wait) on
// every engine; the flags byte comes back.
ULONG CMMQS_PROC ulCmmqsProc63(CmmqsContext* context, ULONG flags);
ULONG CMMQS_PROC ulCmmqsProc123(CmmqsContext* context);
// Ring operations of the primary engine for the display driver's own packets: reserve (56, the
// position also written to `position`), forget the reservation (59), submit up to `end` (60;
// 4096 when `end` lies outside what was reserved, the reservation forgotten).
ULONG CMMQS_PROC ulCmmqsProc56(CmmqsQueueServer* server, ULONG dwords, ULONG** position);
ULONG CMMQS_PROC ulCmmqsProc59(CmmqsQueueServer* server);
ULONG CMMQS_PROC ulCmmqsProc60(CmmqsQueueServer* server, ULONG* end);
ULONG CMMQS_PROC ulCmmqsProc61(CmmqsDevice* device, const void* request, const ULONG* record, ULONG flag);
ULONG CMMQS_PROC ulCmmqsProc100(CmmqsContext* context);
ULONG CMMQS_PROC ulCmmqsProc102(CmmqsContext* context, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc130(CmmqsDevice* device, const ULONG* request);
ULONG CMMQS_PROC ulCmmqsProc107(CmmqsQueueServer* server, const ULONG* request);
// Procedure 16's request: size (at least 20), device, surface object or 0, flags, out word.
ULONG CMMQS_PROC ulCmmqsProc16(ULONG* request);
