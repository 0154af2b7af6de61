// The fixed-function pixel-program cache both layers keep per context.
#include "hwl/ff_program_cache.h"

#include <cstring>

#include "core/device_core.h"
#include "win/status.h"

// Keeps pixel programs findable by key and bounded in number, pairing a hash cache for lookup with
// a pool whose list follows use. A hit or an add reinserts the record in the list, and
// pHwlFfCacheNew evicts from the tail once the pool reaches the family's limit. On a miss the
// order is pHwlFfCacheNew, building the program, then bHwlFfCacheAdd. A failed start tears down
// whichever half was created.
BOOL bHwlFfCacheInit(HwlFfCacheCore* c, DeviceRecord* d, const HwlFfCacheFamily& f, ULONG poolCheck) {
  HashCacheCreate create = f.Create;
  create.ulKeyDwords = f.ulKeyWords;
  c->pCache = pHashCacheCreate(&create, d);
  c->pPrograms = static_cast<ObjPool*>(pPoolCreate(f.ulRecordBytes, 0, 0, poolCheck));
  if (c->pCache && c->pPrograms) return TRUE;
  vHwlFfCacheTeardown(c, d, f);
  return FALSE;
}

void vHwlFfCacheTeardown(HwlFfCacheCore* c, DeviceRecord* d, const HwlFfCacheFamily& f) {
  // The hash cache goes first: it names the records the pool is about to free.
  if (c->pCache) {
    vHashCacheClear(c->pCache, d, TRUE);
    vHashCacheDestroy(c->pCache, d);
    c->pCache = nullptr;
  }
  if (ObjPool* pool = c->pPrograms) {
    while (PVOID e = pool->pHead) {
      vPoolListUnlink(pool, e);
      // The release callback receives a null user here, unlike on eviction, so it has to work
      // without one.
      vHwlFfCacheDiscard(c, d, f, e, nullptr);
    }
    vDevicePoolDestroy(pool);
    c->pPrograms = nullptr;
  }
}

PVOID pHwlFfCacheFind(HwlFfCacheCore* c, DeviceRecord* d, const ULONG* key) {
  PVOID e = c->pCache ? pHashCacheFind(key, c->pCache, d) : nullptr;
  if (e) {
    vPoolListUnlink(c->pPrograms, e);
    vPoolListInsert(c->pPrograms, nullptr, e);
  }
  return e;
}

// The record returned is in neither the list nor the hash cache; it must go on to bHwlFfCacheAdd
// or vHwlFfCacheDiscard.
PVOID pHwlFfCacheNew(HwlFfCacheCore* c, DeviceRecord* d, const HwlFfCacheFamily& f, PVOID user) {
  ObjPool* pool = c->pPrograms;
  if (!pool || !c->pCache) return nullptr;
  if (pool->ulCount >= f.ulLimit && pool->pTail) {
    PVOID oldest = pool->pTail;
    vHashCacheRemove(static_cast<const ULONG*>(oldest), c->pCache, d);
    vPoolListUnlink(pool, oldest);
    vHwlFfCacheDiscard(c, d, f, oldest, user);
  }
  return pPoolAlloc(pool);
}

BOOL bHwlFfCacheAdd(HwlFfCacheCore* c, DeviceRecord* d, const HwlFfCacheFamily& f, PVOID e, const ULONG* key,
                    PVOID user) {
  // The key must sit at the start of the record before the insert, because the insert and a later
  // eviction both pass the record itself as the key.
  std::memcpy(e, key, f.ulKeyWords * sizeof(ULONG));
  if (dHashCacheInsert(d, c->pCache, e, static_cast<const ULONG*>(e)) != S_OK) {
    // A failed insert consumes the record, so the caller must not use or discard it afterwards.
    vHwlFfCacheDiscard(c, d, f, e, user);
    return FALSE;
  }
  vPoolListInsert(c->pPrograms, nullptr, e);
  return TRUE;
}

void vHwlFfCacheDiscard(HwlFfCacheCore* c, DeviceRecord* d, const HwlFfCacheFamily& f, PVOID e, PVOID user) {
  if (f.pfnRelease) f.pfnRelease(d, e, user);
  pPoolFree(c->pPrograms, e);
}
