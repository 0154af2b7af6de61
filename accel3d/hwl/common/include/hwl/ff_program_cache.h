// The fixed-function pixel-program cache of both layers: a hash cache of the program records by
// their key (the first words of each record) and a pool whose list runs most recently used first,
// with a limit past which the least recently used record leaves. Each family gives its record size,
// key length, hash-cache creation and limit, and what a leaving record frees besides itself.
#pragma once
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "win/types.h"

struct DeviceRecord;

struct HwlFfCacheCore {
  HashCache* pCache;
  ObjPool* pPrograms;  // the list, most recently used first
};

struct HwlFfCacheFamily {
  ULONG ulRecordBytes;
  ULONG ulKeyWords;  // at the start of each record
  ULONG ulLimit;
  HashCacheCreate Create;
  // Frees what the record holds (its code block) as it leaves the cache; `user` is the caller's.
  void (*pfnRelease)(DeviceRecord* device, PVOID record, PVOID user);
};

// False when the hash cache or the pool cannot be made; what was made is then torn down.
BOOL bHwlFfCacheInit(HwlFfCacheCore* cache, DeviceRecord* device, const HwlFfCacheFamily& family, ULONG poolCheck);
void vHwlFfCacheTeardown(HwlFfCacheCore* cache, DeviceRecord* device, const HwlFfCacheFamily& family);
// The record kept under `key`, made the most recently used; null when there is none.
PVOID pHwlFfCacheFind(HwlFfCacheCore* cache, DeviceRecord* device, const ULONG* key);
// A zero-filled record for a key the cache does not hold. At the limit the least recently used
// record leaves first. Null when the pool has no room.
PVOID pHwlFfCacheNew(HwlFfCacheCore* cache, DeviceRecord* device, const HwlFfCacheFamily& family, PVOID user);
// The key goes into the record's first words and the record into the cache as the most recent. A
// failed insert releases the record: false.
BOOL bHwlFfCacheAdd(HwlFfCacheCore* cache, DeviceRecord* device, const HwlFfCacheFamily& family, PVOID record,
                    const ULONG* key, PVOID user);
// A record from pHwlFfCacheNew that is not added: what it holds is released and it goes back.
void vHwlFfCacheDiscard(HwlFfCacheCore* cache, DeviceRecord* device, const HwlFfCacheFamily& family, PVOID record,
                        PVOID user);
