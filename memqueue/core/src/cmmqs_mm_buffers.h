// Multimedia command buffers: the engine interface of procedure 88 (allocate, free, submit, kick
// and query buffers of the auxiliary engines' queues), the IDCT operations of procedure 75 and
// the combined multimedia and queue-buffer submission.
#pragma once
#include "cmmqs_client.h"
#include "cmmqs_queue_server.h"

struct CmmqsQueue;

using PFN_CMMQS_MM_ENTRY3 = ULONG(STDCALL*)(CmmqsQueueServer* server, const ULONG* request, ULONG* reply);
using PFN_CMMQS_MM_ENTRY2 = ULONG(STDCALL*)(CmmqsQueueServer* server, const ULONG* request);

struct CmmqsMmEngineInterface {
  ULONG size;  // 40
  ULONG untouched[3];
  CmmqsQueueServer* server;
  PFN_CMMQS_MM_ENTRY3 AllocMmBuffer;
  PFN_CMMQS_MM_ENTRY2 FreeMmBuffer;
  PFN_CMMQS_MM_ENTRY3 SubmitMmBuffers;
  PFN_CMMQS_MM_ENTRY2 FlushMmQueues;
  PFN_CMMQS_MM_ENTRY3 QueryMmBuffers;
};
static_assert(sizeof(CmmqsMmEngineInterface) == 40 && offsetof(CmmqsMmEngineInterface, server) == 16);

struct CmmqsMmAllocRequest {
  ULONG size;
  ULONG list;
  ULONG dwords;
  ULONG kind;
  ULONG flags;  // bit 0: kernel address wanted
  ULONG reserved[3];
};
struct CmmqsMmAllocReply {
  ULONG size;
  ULONG index;  // 0 on failure
  ULONG cpu;
  ULONG reserved[5];
};
struct CmmqsMmFreeRequest {
  ULONG size;
  ULONG list;
  ULONG index;
  ULONG kind;
  ULONG reserved[4];
};
static_assert(sizeof(CmmqsMmAllocRequest) == 32 && sizeof(CmmqsMmAllocReply) == 32 && sizeof(CmmqsMmFreeRequest) == 32);

constexpr ULONG CMMQS_MMF_QUEUE_BITS = 3u;
constexpr ULONG CMMQS_MMF_FREE_AFTER = 1u << 2;
constexpr ULONG CMMQS_MMF_COMMAND_WORDS = 1u << 3;

struct CmmqsMmSubmitEntry {
  ULONG kind;  // 0: unused
  ULONG reserved4[3];
  ULONG flags;
  ULONG reserved20;
  ULONG buffer;  // buffer index, or the CPU address of the command words
  ULONG reserved28;
  ULONG dwords;
  ULONG reserved36[3];
};
struct CmmqsMmSubmitRequest {
  ULONG size;  // 176
  ULONG reserved4[3];
  ULONG list;
  ULONG engineMask;
  ULONG reserved24[2];
  CmmqsMmSubmitEntry entries[3];
};
struct CmmqsMmSubmitResult {
  LONGLONG timestamp;
  ULONG kind;
  ULONG reserved[3];
};
struct CmmqsMmSubmitReply {
  ULONG size;  // 88
  ULONG reserved4[3];
  CmmqsMmSubmitResult results[3];
};
static_assert(sizeof(CmmqsMmSubmitEntry) == 48 && offsetof(CmmqsMmSubmitEntry, dwords) == 32);
static_assert(sizeof(CmmqsMmSubmitRequest) == 176 && offsetof(CmmqsMmSubmitRequest, entries) == 32);
static_assert(sizeof(CmmqsMmSubmitResult) == 24 && sizeof(CmmqsMmSubmitReply) == 88);

struct CmmqsMmQueryEntry {
  LONGLONG timestamp;
  ULONG kind;
  ULONG reserved;
};
struct CmmqsMmQueryRequest {
  ULONG size;
  ULONG reserved4[3];
  ULONG mode;  // bits 0-1: 0 poll, 1 wait
  ULONG reserved20;
  CmmqsMmQueryEntry entries[3];
};
struct CmmqsMmQueryReply {
  ULONG size;
  ULONG reserved4[3];
  struct {
    ULONG done;
    ULONG kind;
    ULONG reserved[2];
  } entries[3];
};
struct CmmqsMmFlushRequest {
  ULONG size;
  ULONG reserved4[3];
  ULONG kinds[3];
};
static_assert(sizeof(CmmqsMmQueryRequest) == 72 && sizeof(CmmqsMmQueryReply) == 64);
static_assert(sizeof(CmmqsMmFlushRequest) == 28);

// The IDCT operation record of procedure 75, operation 0.
struct CmmqsIdctRecord {
  ULONG size;  // 88
  ULONG submitFlags;
  ULONG options;  // bit 0 queue-list buffers first; bit 1 level 1; bit 2 level 2
  ULONG blockBytes[2];
  ULONG bufferBytes[2];
  ULONG reserved28[3];
  LONGLONG bufferTimestamp;
  LONGLONG idctTimestamp;
  ULONG list;
  ULONG freeAfter[2];
  ULONG buffers[2];
  ULONG blocks[2];  // CPU addresses of the IDCT command blocks
  ULONG reserved84;
};
static_assert(sizeof(CmmqsIdctRecord) == 88 && offsetof(CmmqsIdctRecord, bufferTimestamp) == 40 &&
              offsetof(CmmqsIdctRecord, list) == 56 && offsetof(CmmqsIdctRecord, blocks) == 76);

// Who is asking: the kernel path through the interface, or an escape caller whose addresses are
// its own user memory and whose lists must be its own.
struct CmmqsMmCaller {
  CmmqsCallPath path;
  CmmqsContext* context;  // the escape caller's context; null on the kernel path
};

ULONG ulCmmqsMmAlloc(CmmqsQueueServer* server, const CmmqsMmAllocRequest* rq, CmmqsMmAllocReply* reply,
                     const CmmqsMmCaller& caller);
ULONG ulCmmqsMmFree(CmmqsQueueServer* server, const CmmqsMmFreeRequest* rq, const CmmqsMmCaller& caller);
ULONG ulCmmqsMmSubmit(CmmqsQueueServer* server, const CmmqsMmSubmitRequest* rq, CmmqsMmSubmitReply* reply,
                      const CmmqsMmCaller& caller);
ULONG ulCmmqsMmFlush(CmmqsQueueServer* server, const CmmqsMmFlushRequest* rq);
ULONG ulCmmqsMmQuery(CmmqsQueueServer* server, const CmmqsMmQueryRequest* rq, CmmqsMmQueryReply* reply);
// Operation 0, 1 or 2 of procedure 75.
ULONG IdctOperation(ULONG operation, CmmqsEngineQueueList* list, CmmqsContext* context, ULONG* record,
                    const CmmqsMmCaller& caller);
// The 296-byte request and 208-byte reply of the combined submission.
ULONG SubmitMmAndQueueBuffer(BYTE* request, CmmqsQueueServer* server, BYTE* reply, const CmmqsMmCaller& caller);
// The queue of the kind on the primary engine, or null.
CmmqsQueue* pCmmqsPrimaryQueue(CmmqsQueueServer* server, ULONG kind);
// Frees every multimedia buffer of a list that is closing.
void vCmmqsFreeListMmBuffers(CmmqsQueueServer* server, CmmqsQueueList* list);
