// Per-engine resource providers: each engine offers small resource ids of a kind through its
// providers; the resource-id operations of clients reach them through the queue server.
#pragma once
#include "cmmqs_objects.h"

struct CmmqsChip;
struct CmmqsQueueServer;
struct CmmqsResourceProvider;

struct CmmqsResourceProviderOps {
  LONG (*allocate)(CmmqsResourceProvider* provider, ULONG owner);  // -1 when none is free
  void (*free)(CmmqsResourceProvider* provider, LONG id, ULONG owner);
  void (*release)(CmmqsResourceProvider* provider, ULONG owner);  // everything the owner holds
};

// The ids a provider hands out: up to 64 from its first id, each held by one owner (a client
// handle).
constexpr ULONG CMMQS_PROVIDER_MAX_IDS = 64;
struct CmmqsResourceProvider {
  CmmqsObjectHeader header;  // ops: the provider's CmmqsResourceProviderOps
  CmmqsResourceProvider* next;
  ULONG kind;
  ULONG firstId;
  ULONG count;
  ULONGLONG used;
  ULONG owners[CMMQS_PROVIDER_MAX_IDS];
};

// An id provider of `count` ids from `firstId` on the engine; null without memory or for a count
// of 0 or above 64.
CmmqsResourceProvider* pCmmqsAddIdProvider(CmmqsChip* engine, ULONG kind, ULONG firstId, ULONG count);
void vCmmqsDestroyProviders(CmmqsChip* engine);
CmmqsResourceProvider* pCmmqsFindProvider(const CmmqsChip* engine, ULONG kind);
ULONG ulCmmqsProviderFreeIds(const CmmqsResourceProvider* provider);

// The queue server's view over its engines, the primary engine's provider answering.
bool ProviderExists(CmmqsQueueServer* server, ULONG kind);
LONG ProviderAllocate(CmmqsQueueServer* server, ULONG kind, ULONG owner);
void ProviderFree(CmmqsQueueServer* server, ULONG kind, LONG id, ULONG owner);
void ProvidersRelease(CmmqsQueueServer* server, ULONG owner);
// The free ids of the primary engine's provider of the kind; 0 without one.
ULONG ulCmmqsFreeProviderIds(CmmqsQueueServer* server, ULONG kind);
