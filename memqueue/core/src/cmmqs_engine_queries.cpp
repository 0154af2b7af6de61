// Engine queries: the engine count of procedure 131 and procedure 101's sub-kinds (the
// high-priority queue, the engines' queue kinds, a memory block's addresses).
#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_escape.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

// These sizes count bytes and are compared with word 0 of a request or reply. 12 bytes reach the
// sub-kind in request word 2, and 16 also take in the block handle in word 3.
constexpr ULONG kEngineQueryMinRequest = 12;
constexpr ULONG kMemoryBlockMinRequest = 16;
constexpr ULONG kHighPriorityReply = 8;
constexpr ULONG kEnginesReply = 40;
constexpr ULONG kMemoryBlockReply = 24;

// Copied bytewise because a reply of ULONGs need not be aligned for a 64-bit store; the value
// fills word and word + 1.
void put64(ULONG* reply, ULONG word, ULONGLONG value) { std::memcpy(reply + word, &value, 8); }

ULONG highPriority(const CmmqsQueueServer* server, ULONG* reply) {
  if (reply[0] < kHighPriorityReply) return CMMQS_ESC_TS_BUFFERS;
  reply[0] = kHighPriorityReply;
  // All ones tells a queue that was not created from one whose enable bit is 0.
  reply[1] = bCmmqsHighPriorityQueueCreated(server) ? (server->highPriorityEnable & 1u) : 0xFFFFFFFFu;
  return CMMQS_OK;
}

// Only the count and the engines' own words are written; the rest stays the caller's.
ULONG engineKinds(const CmmqsQueueServer* server, ULONG* reply) {
  if (reply[0] < kEnginesReply) return CMMQS_ESC_QS_BUFFERS;
  ULONG count = 0;
  while (count < CMMQS_QUEUE_ENGINES && server->engines[count]) ++count;
  reply[0] = kEnginesReply;
  reply[1] = count;
  for (ULONG i = 0; i < count; ++i) reply[2 + i] = ulCmmqsEngineQueueMask(server, i);
  return CMMQS_OK;
}

ULONG memoryBlock(CmmqsDevice* device, const ULONG* request, ULONG* reply) {
  if (request[0] < kMemoryBlockMinRequest || reply[0] < kMemoryBlockReply) return CMMQS_ESC_QS_BUFFERS;
  CmmqsSurfaceManager* m = device->surfaceManager;
  auto* block = m ? static_cast<CmmqsMemoryBlock*>(pvCmmqsHandleLookup(&m->blocks, request[3])) : nullptr;
  if (!block || !block->pages) return CMMQS_NOTHING_PRODUCED;
  // The low 32 bits of the address are sign-extended, so 0x80001000 is reported as
  // 0xFFFFFFFF80001000.
  put64(reply, 2, static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<LONG>(block->cpuAddress))));
  put64(reply, 4, block->backed);
  return CMMQS_OK;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsQueryEngineCount(CmmqsContext* context, ULONG* reply) {
  CmmqsQueueServer* server = context && context->device ? context->device->queueServer : nullptr;
  // A missing server or reply still yields CMMQS_OK with nothing written, so the status alone does
  // not show that the reply was filled.
  if (!server || !reply) return CMMQS_OK;
  const CmmqsEngineAddressTable& table = server->engineAddresses;
  ULONG engines = 0;
  for (ULONGLONG address : table.addresses)
    if (address) ++engines;
  reply[1] = table.enable;
  // An address table with no entry set still counts as one engine.
  reply[2] = engines ? engines : 1;
  reply[3] = table.mode & 1;
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsQueryEngines(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsQueueServer* server = device ? device->queueServer : nullptr;
  // This check only makes the two headers readable; each sub-kind then tests the larger sizes it
  // needs itself.
  if (!server || !request || request[0] < kEngineQueryMinRequest || !reply || reply[0] < 4)
    return CMMQS_ESC_TS_BUFFERS;
  switch (request[2]) {
    case 0: return highPriority(server, reply);
    case 1: return engineKinds(server, reply);
    case 2: return memoryBlock(device, request, reply);
  }
  return CMMQS_ESC_NOT_SUPPORTED;
}
