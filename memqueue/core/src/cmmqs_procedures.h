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

// Contexts (procedures 120 and 31).
BOOL CMMQS_PROC ulCmmqsOpenContext(CmmqsOpenRequest* request);
ULONG CMMQS_PROC ulCmmqsCloseContext(CmmqsDevice* device, CmmqsContext* context);

// Driver memory (procedures 25 and 33): from the device's heaps behind a heap header, or plain
// kernel memory without a device; the free goes by the marker in front of the block.
void* CMMQS_PROC pCmmqsAllocMem(CmmqsContext* context, CmmqsDevice* device, ULONG, ULONG, ULONG size, ULONG type);
ULONG CMMQS_PROC bCmmqsFreeMem(CmmqsContext* context, ULONG, void* block, ULONG);

// Ids whose routines are not in this image yet answer as the unsupported procedures do, with the
// argument count of their own routine so that the stdcall stack stays balanced.
ULONG CMMQS_PROC ulCmmqsPending1(ULONG);
ULONG CMMQS_PROC ulCmmqsPending2(ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsPending3(ULONG, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsPending4(ULONG, ULONG, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsPending5(ULONG, ULONG, ULONG, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsPending6(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG);
ULONG CMMQS_PROC ulCmmqsPending9(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG);
