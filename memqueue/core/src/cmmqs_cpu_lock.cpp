// CPU locks of surfaces: mappings into the calling process, reused while valid and counted,
// kept with the process binding of the client (or of the calling process's own client).
#include "cmmqs_binding.h"
#include "cmmqs_context.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

ULONG lockClassOf(ULONG kind) { return (kind >> 1) & 3; }
constexpr ULONG kUnlockNothing = 4;

bool realBinding(const CmmqsClient* c) {
  const CmmqsClientTable* table = c->header.device->clientTable;
  return c->binding && c->binding != table->defaultBinding;
}

// Types 1 and 5 keep their locks with the calling process's own client.
CmmqsClient* lockOwner(CmmqsClient* client) {
  if (client->type != 1 && client->type != 5) return client;
  CmmqsDevice* device = client->header.device;
  ULONG caller = ulCmmqsCallingProcess(device);
  for (void* e = device->clientTable->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->process == caller && realBinding(c)) return c;
  }
  return nullptr;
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

ULONG plainLockAddress(CmmqsClient* client, CmmqsSurface* s) {
  switch (client->type) {
    case 1:
      if (s->cpuAddress) return s->cpuAddress;
      [[fallthrough]];
    case 2:
    case 4: {
      CmmqsMappingEntry* m = mappingFor(client->type == 1 ? bindingOf(lockOwner(client)) : bindingOf(client), s, 1);
      return m ? m->processAddress : 0;
    }
    case 5: {
      if (s->cpuAddress && s->poolId != CMMQS_POOL_FRAME_BUFFER) return s->cpuAddress;
      CmmqsMappingEntry* m = mappingFor(bindingOf(lockOwner(client)), s, 1);
      ULONG type = s->flags & CMMQS_SURF_TYPE_MASK;
      if (m && type != CMMQS_SURF_TYPE_PRIMARY && type != CMMQS_SURF_TYPE_SECOND_PRIMARY && type != 0x2000)
        s->processMapping = m->processAddress;
      return m ? m->processAddress : 0;
    }
    default: return 0;
  }
}

// The surface object's lock token for a class (the engines' own tokens come with them).
ULONG lockToken(const CmmqsSurface* s, ULONG lockClass) { return (s->handle << 2) | lockClass; }

void dropMapping(CmmqsProcessBinding* b, CmmqsSurface* s) {
  CmmqsMappingEntry* m = b ? pCmmqsFindMappingEntry(b, s->handle) : nullptr;
  if (!m) return;
  if (m->useCount) m->useCount--;
  if (m->useCount == 0) {
    if (s->processMapping == m->processAddress) s->processMapping = 0;
    vCmmqsDestroyMappingEntry(m);
  }
}

}  // namespace

ULONG ulCmmqsLockSurfaceOn(CmmqsContext* context, const CmmqsLockRequest* rq, CmmqsLockReply* reply,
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
    CmmqsProcessBinding* b = bindingOf(lockOwner(client));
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
  if (!lockClass && map) reply->address = plainLockAddress(client, s);
  return reply->token || reply->address ? CMMQS_OK : CMMQS_NOTHING_PRODUCED;
}

ULONG ulCmmqsUnlockSurfaceOn(CmmqsContext* context, const CmmqsLockRequest* rq, CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, true, rq ? rq->client : 0, path, &client))
    return status;
  CmmqsSurface* named = pCmmqsClientSurface(context->device->surfaceManager, rq->surface, client, false);
  if (!named) return CMMQS_NO_SURFACE;
  if (rq->kind == kUnlockNothing) return CMMQS_OK;
  CmmqsSurface* s = pCmmqsClientSurface(context->device->surfaceManager, rq->surface, client, true);
  ULONG lockClass = lockClassOf(rq->kind);
  if (lockClass) {
    CmmqsProcessBinding* b = bindingOf(lockOwner(client));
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
  if (client->type == 4 || client->type == 2) dropMapping(bindingOf(client), s);
  else if (client->type == 5 || client->type == 1) dropMapping(bindingOf(lockOwner(client)), s);
  return status;
}

ULONG ulCmmqsClientMapping(CmmqsContext*, CmmqsClient* client, CmmqsSurface* s, CmmqsCallPath) {
  if (!client) return 0;
  switch (client->type) {
    case 3: return 0;
    case 5: {
      CmmqsProcessBinding* b = bindingOf(lockOwner(client));
      CmmqsMappingEntry* m = b ? pCmmqsFindMappingEntry(b, s->handle) : nullptr;
      return m && !m->stale ? m->processAddress : 0;
    }
    default: {
      CmmqsMappingEntry* m = mappingFor(bindingOf(client), s, 0);
      return m ? m->processAddress : 0;
    }
  }
}

ULONG ulCmmqsLockForRelocation(CmmqsContext*, CmmqsClient* client, CmmqsSurface* s) {
  return plainLockAddress(client, s);
}
