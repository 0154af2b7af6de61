// CPU locks of surfaces: mappings into the calling process, reused while valid and counted,
// kept with the process binding of the client (or of the calling process's own client).
#include "cmmqs_binding.h"
#include "cmmqs_context.h"
#include "cmmqs_relocation.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

ULONG lockClassOf(ULONG kind) { return (kind >> 1) & 3; }
constexpr ULONG kUnlockNothing = 4;

bool realBinding(const CmmqsClient* c) {
  const CmmqsClientTable* table = c->header.device->clientTable;
  return c->binding && c->binding != table->defaultBinding;
}

// Types 1 and 5 keep their locks with the calling process's own client; with create, one is
// opened for the process when it has none.
CmmqsClient* lockOwner(CmmqsContext* context, CmmqsClient* client, bool create) {
  if (client->type != 1 && client->type != 5) return client;
  return pCmmqsCallerClient(context, create);
}

CmmqsProcessBinding* bindingOf(CmmqsClient* c) { return c && realBinding(c) ? c->binding : nullptr; }

// The binding's mapping of the surface: a valid entry is reused, a stale one replaced keeping its
// count. `uses` is added to the count; null when the mapping failed (no entry is left behind).
CmmqsMappingEntry* mappingFor(CmmqsProcessBinding* b, CmmqsSurface* s, ULONG uses) {
  if (!b) return nullptr;
  CmmqsMappingEntry* m = pCmmqsFindMappingEntry(b, s->handle);
  ULONG kept = 0;
  if (m && m->stale) {
    kept = m->useCount;
    vCmmqsDestroyMappingEntry(m);
    m = nullptr;
  }
  if (!m) {
    m = pCmmqsMakeMappingEntry(b, s, b->process);
    if (!m) return nullptr;
    if (!m->processAddress) {
      vCmmqsDestroyMappingEntry(m);
      return nullptr;
    }
    m->useCount = kept;
  }
  m->useCount += uses;
  return m;
}

ULONG addressOf(const CmmqsMappingEntry* m) { return m ? m->processAddress : 0; }

bool primaryType(const CmmqsSurface* s) {
  const ULONG type = s->flags & CMMQS_SURF_TYPE_MASK;
  return type == CMMQS_SURF_TYPE_PRIMARY || type == CMMQS_SURF_TYPE_SECOND_PRIMARY;
}

// A type-5 lock takes a use of the caller's mapping exactly when it answers a process address:
// a surface in the frame buffer, or one without a kernel address. Its unlock asks the same.
bool type5TakesUse(const CmmqsSurface* s) { return !s->cpuAddress || s->poolId == CMMQS_POOL_FRAME_BUFFER; }

ULONG plainLockAddress(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* s) {
  switch (client->type) {
    case 1: {
      // The kernel address takes no use; otherwise the caller's own client maps the surface.
      if (s->cpuAddress) return s->cpuAddress;
      CmmqsClient* owner = lockOwner(context, client, true);
      CmmqsProcessBinding* b = bindingOf(owner);
      if (!b) return 0;
      if (!b->driverObject && !bCmmqsBindDriverObject(b, context)) return 0;
      return addressOf(mappingFor(b, s, 1));
    }
    case 2:
    case 4: return addressOf(mappingFor(bindingOf(client), s, 1));
    case 5: {
      if (!type5TakesUse(s)) return s->cpuAddress;
      CmmqsMappingEntry* m = mappingFor(bindingOf(lockOwner(context, client, true)), s, 1);
      if (m && !primaryType(s) && (s->flags & CMMQS_SURF_TYPE_MASK) != 0x2000) s->processMapping = m->processAddress;
      return addressOf(m);
    }
    default: return 0;
  }
}

// The surface object's lock token for a class (the engines' own tokens come with them).
ULONG lockToken(const CmmqsSurface* s, ULONG lockClass) { return (s->handle << 2) | lockClass; }

// One use of the binding's mapping of the surface goes; at 0 the entry goes unless it must stay.
void dropUse(CmmqsProcessBinding* b, CmmqsSurface* s, bool releaseAtZero) {
  CmmqsMappingEntry* m = b ? pCmmqsFindMappingEntry(b, s->handle) : nullptr;
  if (!m) return;
  if (m->useCount) m->useCount--;
  if (m->useCount) return;
  if (s->processMapping == m->processAddress) s->processMapping = 0;
  if (releaseAtZero) vCmmqsDestroyMappingEntry(m);
}

void unlockType5(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* named, CmmqsSurface* s) {
  CmmqsClient* owner = lockOwner(context, client, false);
  CmmqsProcessBinding* b = bindingOf(owner);
  if (!b || !type5TakesUse(s)) return;
  // Through an alias, the surface it stands for is released only when another client owns it;
  // a primary keeps the mapping the display uses.
  const bool release = named != s ? s->client != owner : !primaryType(s);
  dropUse(b, s, release);
}

}  // namespace

ULONG ulCmmqsLockSurface(CmmqsContext* context, const CmmqsLockRequest* rq, CmmqsLockReply* reply,
                           CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, reply && reply->size >= sizeof *reply,
                                          rq ? rq->client : 0, path, &client))
    return status;
  CmmqsSurface* s = pCmmqsClientSurface(context->device->surfaceManager, rq->surface, client, true);
  if (!s) return CMMQS_NO_SURFACE;
  if (s->flags & CMMQS_SURF_RELEASED) return CMMQS_SURFACE_DESTROYING;
  reply->token = 0;
  reply->address = 0;
  ULONG lockClass = lockClassOf(rq->kind);
  bool map = (rq->kind & 1) != 0;
  if (lockClass && map) {
    CmmqsProcessBinding* b = bindingOf(lockOwner(context, client, false));
    CmmqsLockEntry* e = b ? pCmmqsFindLockEntry(b, lockClass, s) : nullptr;
    if (e && e->stale) {
      e->useCount = 0;
      vCmmqsDestroyLockEntry(e);
      e = nullptr;
    }
    if (!e && b) {
      e = pCmmqsMakeLockEntry(s, lockClass, b);
      if (e && !e->processAddress) {
        vCmmqsDestroyLockEntry(e);
        e = nullptr;
      }
    }
    if (e) {
      e->useCount++;
      reply->address = e->processAddress;
    }
  }
  if (!map && (client->flags & 1)) reply->token = lockToken(s, lockClass);
  if (!lockClass && map) reply->address = plainLockAddress(context, client, s);
  return reply->token || reply->address ? CMMQS_OK : CMMQS_NOTHING_PRODUCED;
}

ULONG ulCmmqsUnlockSurface(CmmqsContext* context, const CmmqsLockRequest* rq, CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, true, rq ? rq->client : 0, path, &client))
    return status;
  CmmqsSurface* named = pCmmqsClientSurface(context->device->surfaceManager, rq->surface, client, false);
  if (!named) return CMMQS_NO_SURFACE;
  if (rq->kind == kUnlockNothing) return CMMQS_OK;
  CmmqsSurface* s = pCmmqsClientSurface(context->device->surfaceManager, rq->surface, client, true);
  ULONG lockClass = lockClassOf(rq->kind);
  if (lockClass) {
    CmmqsProcessBinding* b = bindingOf(lockOwner(context, client, false));
    CmmqsLockEntry* e = b && s ? pCmmqsFindLockEntry(b, lockClass, s) : nullptr;
    if (!e) return CMMQS_NO_CLIENT;
    if (e->useCount) e->useCount--;
    if (!e->useCount) vCmmqsDestroyLockEntry(e);
    return CMMQS_OK;
  }
  if (!s) return CMMQS_NO_SURFACE;
  ULONG status = (s->flags & CMMQS_SURF_RELEASED) ? CMMQS_SURFACE_DESTROYING
                 : (s->flags & CMMQS_SURF_MOVED)  ? CMMQS_RELOCATION_PENDING
                                                  : CMMQS_OK;
  // Types 1 to 3 took no use that an unlock gives back.
  if (client->type == 4) dropUse(bindingOf(client), s, true);
  else if (client->type == 5) unlockType5(context, client, named, s);
  return status;
}

ULONG ulCmmqsClientMapping(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* s, CmmqsCallPath) {
  if (!client) return 0;
  switch (client->type) {
    case 3: return 0;
    case 5: {
      CmmqsProcessBinding* b = bindingOf(lockOwner(context, client, false));
      CmmqsMappingEntry* m = b ? pCmmqsFindMappingEntry(b, s->handle) : nullptr;
      return m && !m->stale ? m->processAddress : 0;
    }
    default: {
      CmmqsMappingEntry* m = mappingFor(bindingOf(client), s, 0);
      return m ? m->processAddress : 0;
    }
  }
}

ULONG ulCmmqsLockForRelocation(CmmqsContext* context, CmmqsClient* client, CmmqsSurface* s) {
  return plainLockAddress(context, client, s);
}
