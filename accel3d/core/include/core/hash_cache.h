// A cache of pointer-sized values under fixed-length dword keys, for compiled programs and derived
// state. Each bucket's entries come from the bucket's own object pool; the owner serialises access.
// The device pointer is only handed on to the destroy callback.
#pragma once
#include <cstddef>

#include "core/obj_pool.h"
#include "win/types.h"

// Creation flags.
constexpr ULONG HASH_CACHE_INSERT_TAIL = 0x1;
constexpr ULONG HASH_CACHE_MOVE_ON_HIT = 0x2;
constexpr ULONG HASH_CACHE_MOVE_TO_TAIL = 0x4;
constexpr ULONG HASH_CACHE_LIMITED = 0x8;
constexpr ULONG HASH_CACHE_FLAG_MASK = 0xF;
constexpr ULONG HASH_CACHE_FAILED = 0x80000000;

// Hash kinds; any other requested kind is Jenkins'.
constexpr ULONG HASH_KIND_NONE = 0;
constexpr ULONG HASH_KIND_JENKINS = 2;
constexpr ULONG HASH_KIND_PEARSON = 3;
constexpr ULONG HASH_KIND_ONE_AT_A_TIME = 4;
constexpr ULONG HASH_KIND_SIMPLE_MASK = 5;

constexpr ULONG HASH_CACHE_MIN_LOG2 = 9;   // 512 buckets
constexpr ULONG HASH_CACHE_MAX_LOG2 = 13;  // 8192 buckets
// Pearson's states start at the byte length and index its tables directly.
constexpr ULONG HASH_PEARSON_MAX_BYTES = 255;

using PFN_HASH = ULONG (*)(const void* key, ULONG byteLength);
using PFN_HASH_DESTROY = void (*)(PVOID dev, PVOID user, PVOID value);

struct HashCacheCreate {
  ULONG ulFlags;
  ULONG ulHashKind;
  ULONG ulKeyDwords;
  ULONG ulLimit;       // with HASH_CACHE_LIMITED
  ULONG ulEvictCount;  // with HASH_CACHE_LIMITED
  ULONG ulLog2Buckets;
  PFN_HASH_DESTROY pfnDestroy;
  PVOID pUser;
};
static_assert(sizeof(HashCacheCreate) == 32);
static_assert(offsetof(HashCacheCreate, ulFlags) == 0x00);
static_assert(offsetof(HashCacheCreate, ulHashKind) == 0x04);
static_assert(offsetof(HashCacheCreate, ulKeyDwords) == 0x08);
static_assert(offsetof(HashCacheCreate, ulLimit) == 0x0C);
static_assert(offsetof(HashCacheCreate, ulEvictCount) == 0x10);
static_assert(offsetof(HashCacheCreate, ulLog2Buckets) == 0x14);
static_assert(offsetof(HashCacheCreate, pfnDestroy) == 0x18);
static_assert(offsetof(HashCacheCreate, pUser) == 0x1C);

struct HashCache {
  ULONG ulFlags;
  ULONG ulBuckets;
  ULONG ulKeyDwords;
  ULONG ulLimit;
  ULONG ulEntries;
  ULONG ulEvictCount;
  ULONG ulHashKind;
  ObjPool* aBucket;  // ulBuckets pools, each holding its bucket's entries in its list
  PFN_HASH pfnHash;  // null for kind 0
  PFN_HASH_DESTROY pfnDestroy;
  PVOID pUser;
};
static_assert(sizeof(HashCache) == 44);
static_assert(offsetof(HashCache, ulFlags) == 0x00);
static_assert(offsetof(HashCache, ulBuckets) == 0x04);
static_assert(offsetof(HashCache, ulKeyDwords) == 0x08);
static_assert(offsetof(HashCache, ulLimit) == 0x0C);
static_assert(offsetof(HashCache, ulEntries) == 0x10);
static_assert(offsetof(HashCache, ulEvictCount) == 0x14);
static_assert(offsetof(HashCache, ulHashKind) == 0x18);
static_assert(offsetof(HashCache, aBucket) == 0x1C);
static_assert(offsetof(HashCache, pfnHash) == 0x20);
static_assert(offsetof(HashCache, pfnDestroy) == 0x24);
static_assert(offsetof(HashCache, pUser) == 0x28);

// Hashes over key bytes in memory order; a null key or a length of 0 hashes to 0.
ULONG ulHashJenkins(const void* key, ULONG byteLength);
ULONG ulHashPearson(const void* key, ULONG byteLength);  // 0 for more than HASH_PEARSON_MAX_BYTES
ULONG ulHashOneAtATime(const void* key, ULONG byteLength);
ULONG ulHashSimpleMask(const void* key, ULONG byteLength);
extern const BYTE g_abPearsonT1[256];
extern const BYTE g_abPearsonT2[256];

// Null when memory is short, or for a Pearson cache whose key is longer than HASH_PEARSON_MAX_BYTES
// or a key whose entry cannot fit a pool page.
HashCache* pHashCacheCreate(const HashCacheCreate* create, PVOID dev);
void vHashCacheDestroy(HashCache* cache, PVOID dev);
// 0, or E_OUTOFMEMORY with the cache unchanged. Does not look for an entry with the same key.
HRESULT dHashCacheInsert(PVOID dev, HashCache* cache, PVOID value, const ULONG* key);
PVOID pHashCacheFind(const ULONG* key, HashCache* cache, PVOID dev);
void vHashCacheRemove(const ULONG* key, HashCache* cache, PVOID dev);
void vHashCacheRemoveEntry(PVOID* entry, PVOID dev, HashCache* cache, ULONG bucket);
void vHashCacheDescribe(HashCache* cache);
// The entry (its value, then the key) in the given bucket, without a move on a hit; null past the buckets.
PVOID* ppHashCacheFindEntry(ULONG bucket, HashCache* cache, const ULONG* key);
void vHashCacheClear(HashCache* cache, PVOID dev, BOOL bFreePages);
