// Resource providers of the engines and the queue server's services over them.
#include "cmmqs_resource_providers.h"

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_parts.h"

namespace {

constexpr ULONG kKindProvider = 0xAB;

// Takes the lowest clear bit of the used mask, so low ids are reused first. With firstId 8 and
// used 0b1011, bit 2 is clear and the answer is 10.
LONG takeId(CmmqsResourceProvider* p, ULONG owner) {
  for (ULONG i = 0; i < p->count; ++i)
    if (!(p->used & (1ull << i))) {
      p->used |= 1ull << i;
      p->owners[i] = owner;
      return static_cast<LONG>(p->firstId + i);
    }
  return -1;
}

// Only the owner that holds an id gives it back.
void giveBackId(CmmqsResourceProvider* p, LONG id, ULONG owner) {
  // The -1 of a failed allocation and ids below the range end here, before the unsigned
  // subtraction could wrap.
  if (id < 0 || static_cast<ULONG>(id) < p->firstId) return;
  const ULONG i = static_cast<ULONG>(id) - p->firstId;
  // Giving an id back twice, or under another owner's handle, changes nothing.
  if (i >= p->count || !(p->used & (1ull << i)) || p->owners[i] != owner) return;
  p->used &= ~(1ull << i);
  p->owners[i] = 0;
}

void releaseOwner(CmmqsResourceProvider* p, ULONG owner) {
  for (ULONG i = 0; i < p->count; ++i)
    if ((p->used & (1ull << i)) && p->owners[i] == owner) giveBackId(p, static_cast<LONG>(p->firstId + i), owner);
}

constexpr CmmqsResourceProviderOps kIdProviderOps{takeId, giveBackId, releaseOwner};

const CmmqsResourceProviderOps* opsOf(const CmmqsResourceProvider* p) {
  return static_cast<const CmmqsResourceProviderOps*>(p->header.ops);
}

// The engines in index order (stopping at the first missing one).
template <typename F>
void eachEngine(CmmqsQueueServer* server, F f) {
  CmmqsChip* first = server && server->header.device ? server->header.device->chip : nullptr;
  // A chip whose linked[0] is empty stands alone: slot 0 yields the chip itself and the next slot
  // yields null, which ends the loop.
  for (ULONG i = 0; first && i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* engine = first->linked[0] ? first->linked[i] : (i == 0 ? first : nullptr);
    if (!engine) break;
    f(engine);
  }
}

CmmqsChip* primaryOf(CmmqsQueueServer* server) {
  return server && server->header.device ? server->header.device->chip : nullptr;
}

}  // namespace

CmmqsResourceProvider* pCmmqsAddIdProvider(CmmqsChip* engine, ULONG kind, ULONG firstId, ULONG count) {
  // The upper limit keeps every shift within the 64-bit used mask and every slot within owners.
  if (!engine || !engine->header.heap || count == 0 || count > CMMQS_PROVIDER_MAX_IDS) return nullptr;
  auto* p = pCmmqsNewObject<CmmqsResourceProvider>(engine->header.device, engine->header.heap, kKindProvider,
                                                   &kIdProviderOps);
  if (!p) return nullptr;
  p->kind = kind;
  p->firstId = firstId;
  p->count = count;
  // New providers go to the front, so a second one of the same kind hides the earlier one from
  // pCmmqsFindProvider, while ProvidersRelease still reaches both.
  p->next = engine->providers;
  engine->providers = p;
  // The device knows every kind one of its engines ever offered; an engine that no longer
  // offers it makes a request answer "no engine" rather than "no such kind".
  CmmqsDevice* device = engine->header.device;
  // Kinds from 32 up get no bit, because shifting 1u that far is undefined.
  if (device && device->queueServer && kind < 32) device->queueServer->knownIdKinds |= 1u << kind;
  return p;
}

void vCmmqsDestroyProviders(CmmqsChip* engine) {
  if (!engine) return;
  while (CmmqsResourceProvider* p = engine->providers) {
    // The list head moves on before the delete, since next belongs to the object being deleted.
    engine->providers = p->next;
    vCmmqsDeleteObject(p);
  }
}

CmmqsResourceProvider* pCmmqsFindProvider(const CmmqsChip* engine, ULONG kind) {
  for (CmmqsResourceProvider* p = engine ? engine->providers : nullptr; p; p = p->next)
    if (p->kind == kind) return p;
  return nullptr;
}

ULONG ulCmmqsProviderFreeIds(const CmmqsResourceProvider* p) {
  if (!p) return 0;
  const ULONG used = static_cast<ULONG>(__builtin_popcountll(p->used));
  return p->count > used ? p->count - used : 0;
}

bool ProviderExists(CmmqsQueueServer* server, ULONG kind) { return pCmmqsFindProvider(primaryOf(server), kind); }

// Every engine that offers the kind takes an id for the owner, but only the primary engine's id is
// returned. The answer stays -1 when the primary has no such provider or no free id.
LONG ProviderAllocate(CmmqsQueueServer* server, ULONG kind, ULONG owner) {
  LONG answer = -1;
  CmmqsChip* primary = primaryOf(server);
  eachEngine(server, [&](CmmqsChip* engine) {
    CmmqsResourceProvider* p = pCmmqsFindProvider(engine, kind);
    if (!p) return;
    LONG id = opsOf(p)->allocate(p, owner);
    if (engine == primary) answer = id;
  });
  return answer;
}

void ProviderFree(CmmqsQueueServer* server, ULONG kind, LONG id, ULONG owner) {
  // The same id goes to each engine, and each provider checks range and owner for itself, so one
  // that does not hold it for this owner ignores the call.
  eachEngine(server, [&](CmmqsChip* engine) {
    if (CmmqsResourceProvider* p = pCmmqsFindProvider(engine, kind)) opsOf(p)->free(p, id, owner);
  });
}

void ProvidersRelease(CmmqsQueueServer* server, ULONG owner) {
  eachEngine(server, [&](CmmqsChip* engine) {
    // There is no filter by kind: the owner loses its ids in all providers of the engine.
    for (CmmqsResourceProvider* p = engine->providers; p; p = p->next) opsOf(p)->release(p, owner);
  });
}

ULONG ulCmmqsFreeProviderIds(CmmqsQueueServer* server, ULONG kind) {
  return ulCmmqsProviderFreeIds(pCmmqsFindProvider(primaryOf(server), kind));
}
