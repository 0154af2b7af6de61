// The hash cache: fixed-length dword keys to pointer-sized values, one object pool per bucket.
#include "core/hash_cache.h"

#include <cstring>

#include "eng/eng.h"
#include "win/status.h"

// Maps keys of a fixed dword count to pointers by hashing each key to a bucket and walking that
// bucket's linked list. Creation fixes the hash, the bucket count and the entry size; insertion
// evicts old entries first when a limited cache is full. Removal, eviction, clearing and
// destruction all go through vHashCacheRemoveEntry, which hands the value to the owner's destroy
// callback and keeps the entry count right. A cache without a hash function holds one entry in
// bucket 0. Nothing here takes a lock, so callers must serialise access, lookups included, since a
// hit may reorder a list.
static_assert(sizeof(PVOID) == 4, "an entry is its value and its key, 4 x (key dwords + 1) bytes");

namespace {

constexpr ULONG kPoolTag = MakePoolTag("DZYN");
constexpr ULONG kGoldenRatio = 0x9E3779B9;

}  // namespace

// The Pearson mixing table of RFC 3074.
const BYTE g_abPearsonT1[256] = {
    251, 175, 119, 215,  81,  14,  79, 191, 103,  49, 181, 143, 186, 157,   0, 232,
     31,  32,  55,  60, 152,  58,  17, 237, 174,  70, 160, 144, 220,  90,  57, 223,
     59,   3,  18, 140, 111, 166, 203, 196, 134, 243, 124,  95, 222, 179, 197,  65,
    180,  48,  36,  15, 107,  46, 233, 130, 165,  30, 123, 161, 209,  23,  97,  16,
     40,  91, 219,  61, 100,  10, 210, 109, 250, 127,  22, 138,  29, 108, 244,  67,
    207,   9, 178, 204,  74,  98, 126, 249, 167, 116,  34,  77, 193, 200, 121,   5,
     20, 113,  71,  35, 128,  13, 182,  94,  25, 226, 227, 199,  75,  27,  41, 245,
    230, 224,  43, 225, 177,  26, 155, 150, 212, 142, 218, 115, 241,  73,  88, 105,
     39, 114,  62, 255, 192, 201, 145, 214, 168, 158, 221, 148, 154, 122,  12,  84,
     82, 163,  44, 139, 228, 236, 205, 242, 217,  11, 187, 146, 159,  64,  86, 239,
    195,  42, 106, 198, 118, 112, 184, 172,  87,   2, 173, 117, 176, 229, 247, 253,
    137, 185,  99, 164, 102, 147,  45,  66, 231,  52, 141, 211, 194, 206, 246, 238,
     56, 110,  78, 248,  63, 240, 189,  93,  92,  51,  53, 183,  19, 171,  72,  50,
     33, 104, 101,  69,   8, 252,  83, 120,  76, 135,  85,  54, 202, 125, 188, 213,
     96, 235, 136, 208, 162, 129, 190, 132, 156,  38,  47,   1,   7, 254,  24,   4,
    216, 131,  89,  21,  28, 133,  37, 153, 149,  80, 170,  68,   6, 169, 234, 151,
};

// A second fixed permutation for the high byte of the 16-bit Pearson hash.
const BYTE g_abPearsonT2[256] = {
    232,  31,  32,  55,  60, 152,  58,  17, 237, 174,  70, 160, 144, 220,  90, 205,
    242, 217,  11, 187, 151, 234, 169,   6,  68, 170,  80, 149, 153,  37, 133,  28,
     21,  89, 131, 216,   4,  24, 254,   7,   1,  47,  38, 156, 132, 190, 129, 162,
    208, 136, 235,  96, 213, 188, 125, 202,  54,  85, 135,  76, 120,  83, 252,   8,
     69, 101, 104,  33,  50,  72, 171,  19, 183,  53,  51,  92,  93, 189, 240,  63,
    248,  78, 110,  56, 238, 246, 206, 194, 211, 141,  52, 231,  66,  45, 147, 102,
    164,  99, 185, 137, 253, 247, 229, 176, 117, 173,   2,  87, 172, 184, 112, 118,
    198, 106,  42, 195, 239,  86,  64, 159, 146, 236, 228, 139,  44, 163,  82,  84,
     12, 122, 154, 148, 221, 158, 168, 214, 145, 201, 192, 255,  62, 114,  39, 105,
     88,  73, 241, 115, 218, 142, 212, 150, 155,  26, 177, 225,  43, 224, 230, 245,
     41,  27,  75, 199, 227, 226,  25,  94, 182,  13, 128,  35,  71, 113,  20,   5,
    121, 200, 193,  77,  34, 116, 167, 249, 126,  98,  74, 204, 178,   9, 207,  67,
    244, 108,  29, 138,  22, 127, 250, 109, 210,  10, 100,  61, 219,  91,  40,  16,
     97,  23, 209, 161, 123,  30, 165, 130, 233,  46, 107,  15,  36,  48, 180,  65,
    197, 179, 222,  95, 124, 243, 134, 196, 203, 166, 111, 140,  18,   3,  59, 223,
     57,   0, 157, 186, 143, 181,  49, 103, 191,  79,  14,  81, 215, 119, 175, 251,
};

namespace {

// Built byte by byte, so the key needs no alignment.
ULONG le32(const BYTE* p) {
  return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24;
}

// The Jenkins mixing step. Each line can be undone, so different (a, b, c) triples never merge
// here; changing the order or a shift changes every hash.
void mix(ULONG& a, ULONG& b, ULONG& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

}  // namespace

ULONG ulHashJenkins(const void* key, ULONG byteLength) {
  if (!key || byteLength == 0) return 0;
  const BYTE* k = static_cast<const BYTE*>(key);
  ULONG a = kGoldenRatio;
  ULONG b = kGoldenRatio;
  // The seed depends on the first key byte, so results differ from a Jenkins hash seeded with a
  // constant.
  ULONG c = g_abPearsonT1[k[0]];
  ULONG len = byteLength;
  for (; len >= 12; len -= 12, k += 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
  }
  // Adds the full length, not what is left. A 16-byte key runs the loop once, then adds 16 to c
  // and its last four bytes to a.
  c += byteLength;
  // The low byte of c carries the length, so the tail's bytes 8 to 10 go above it.
  switch (len) {
    case 11: c += ULONG{k[10]} << 24; [[fallthrough]];
    case 10: c += ULONG{k[9]} << 16; [[fallthrough]];
    case 9: c += ULONG{k[8]} << 8; [[fallthrough]];
    case 8: b += ULONG{k[7]} << 24; [[fallthrough]];
    case 7: b += ULONG{k[6]} << 16; [[fallthrough]];
    case 6: b += ULONG{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += ULONG{k[3]} << 24; [[fallthrough]];
    case 3: a += ULONG{k[2]} << 16; [[fallthrough]];
    case 2: a += ULONG{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // A length that is a multiple of 12 has no tail, but the final mix still runs to spread the
    // length.
    default: break;
  }
  mix(a, b, c);
  return c;
}

ULONG ulHashPearson(const void* key, ULONG byteLength) {
  // Longer keys would index the tables past their end in the first step.
  if (!key || byteLength == 0 || byteLength > HASH_PEARSON_MAX_BYTES) return 0;
  const BYTE* k = static_cast<const BYTE*>(key);
  // Both halves start from the length, so keys that differ only by trailing bytes start apart. The
  // result has 16 bits, and with 256 buckets or fewer only h1 chooses the bucket.
  BYTE h1 = static_cast<BYTE>(byteLength);
  BYTE h2 = static_cast<BYTE>(byteLength);
  for (ULONG i = 0; i < byteLength; ++i) {
    h1 = g_abPearsonT1[k[i] ^ h1];
    h2 = g_abPearsonT2[k[i] ^ h2];
  }
  return ULONG{h1} | ULONG{h2} << 8;
}

ULONG ulHashOneAtATime(const void* key, ULONG byteLength) {
  if (!key || byteLength == 0) return 0;
  const BYTE* k = static_cast<const BYTE*>(key);
  ULONG h = 0;
  for (ULONG i = 0; i < byteLength; ++i) {
    // Multiplying by 1025 is h + (h << 10); the later 9 and 32769 stand for shifts by 3 and 15 in
    // the same way.
    h = (h + k[i]) * 1025;
    h ^= h >> 6;
  }
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return h;
}

ULONG ulHashSimpleMask(const void* key, ULONG byteLength) {
  if (!key || byteLength == 0) return 0;
  BYTE first[4] = {};
  // Only the first four bytes count, and shorter keys are padded with zeros. Keys that share their
  // first dword all land in one bucket.
  std::memcpy(first, key, byteLength < 4 ? byteLength : 4);
  return le32(first);
}

namespace {

// A key of 3 dwords gives 16 bytes: 4 for the value and 12 for the key.
ULONG entryBytes(const HashCache* cache) { return 4 * (cache->ulKeyDwords + 1); }

ULONG* entryKey(PVOID* entry) { return reinterpret_cast<ULONG*>(entry + 1); }

// Keys are a few dwords: a plain loop beats a call to memcmp.
bool sameKey(const ULONG* a, const ULONG* b, ULONG n) {
  // With a key length of zero the loop never runs, so any two keys match.
  for (ULONG i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

ULONG bucketOf(const HashCache* cache, const ULONG* key) {
  if (!cache->pfnHash) return 0;
  // The mask replaces a modulo and needs a power-of-two bucket count: hash 0x1234 with 64 buckets
  // gives bucket 52.
  return cache->pfnHash(key, 4 * cache->ulKeyDwords) & (cache->ulBuckets - 1);
}

PFN_HASH hashOfKind(ULONG kind, ULONG* recorded) {
  *recorded = kind;
  switch (kind) {
    case HASH_KIND_NONE: return nullptr;
    case HASH_KIND_PEARSON: return ulHashPearson;
    case HASH_KIND_ONE_AT_A_TIME: return ulHashOneAtATime;
    case HASH_KIND_SIMPLE_MASK: return ulHashSimpleMask;
    // Unknown kinds also fall back to Jenkins, and the recorded kind names the hash really used.
    default: *recorded = HASH_KIND_JENKINS; return ulHashJenkins;
  }
}

// Links at the tail when asked, else at the head.
void linkEntry(ObjPool* pool, PVOID entry, BOOL bTail) {
  // An empty bucket has a null tail, so both requests come to the same call.
  vPoolListInsert(pool, bTail ? pool->pTail : nullptr, entry);
}

void evict(PVOID dev, HashCache* cache, ULONG bucket) {
  // A limit of 0 always ends here, so such a cache holds one entry at a time.
  if (cache->ulEvictCount == 0 || cache->ulEvictCount >= cache->ulLimit) {
    vHashCacheClear(cache, dev, FALSE);
    return;
  }
  // Oldest first: the end of the bucket that insertion does not feed.
  const BOOL bTailInsert = (cache->ulFlags & HASH_CACHE_INSERT_TAIL) != 0;
  ULONG removed = 0;
  ULONG visited = 0;
  // Starts at the new key's bucket and moves on only when a bucket is empty, wrapping at the end.
  // With a limit of 100 and an evict count of 10, a full cache drops to 90 before the insertion.
  while (removed < cache->ulEvictCount && cache->ulEntries > 0 && visited < cache->ulBuckets) {
    ObjPool* pool = &cache->aBucket[bucket];
    // When hits move entries, this is the least recently used one only if they move to the end
    // where insertion links.
    PVOID oldest = bTailInsert ? pool->pHead : pool->pTail;
    if (!oldest) {
      bucket = (bucket + 1) & (cache->ulBuckets - 1);
      ++visited;
      continue;
    }
    vHashCacheRemoveEntry(static_cast<PVOID*>(oldest), dev, cache, bucket);
    ++removed;
  }
}

void freeBuckets(HashCache* cache) {
  // The pools live inside the array, so they go first. No destroy callback is called here, so the
  // entries must already be cleared.
  for (ULONG i = 0; i < cache->ulBuckets; ++i) vPoolDestroy(&cache->aBucket[i]);
  EngFreeMem(cache->aBucket);
  cache->aBucket = nullptr;
}

}  // namespace

HashCache* pHashCacheCreate(const HashCacheCreate* create, PVOID /*dev*/) {
  if (!create) return nullptr;
  ULONG kind = 0;
  const PFN_HASH hash = hashOfKind(create->ulHashKind, &kind);
  // The pool takes its trailer on top of the entry, within one page.
  if (create->ulKeyDwords > (OBJ_POOL_PAGE_BASE - sizeof(ObjPoolTrailer)) / 4 - 1) return nullptr;
  // The key length check above keeps this product from wrapping. A longer key would make
  // ulHashPearson return 0 and crowd every entry into bucket 0.
  if (kind == HASH_KIND_PEARSON && 4 * create->ulKeyDwords > HASH_PEARSON_MAX_BYTES) return nullptr;

  auto* cache = static_cast<HashCache*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(HashCache), kPoolTag));
  if (!cache) return nullptr;
  cache->ulFlags = create->ulFlags & HASH_CACHE_FLAG_MASK;
  cache->pUser = create->pUser;
  cache->pfnDestroy = create->pfnDestroy;
  cache->ulKeyDwords = create->ulKeyDwords;
  if (cache->ulFlags & HASH_CACHE_LIMITED) {
    cache->ulLimit = create->ulLimit;
    cache->ulEvictCount = create->ulEvictCount;
  }
  cache->pfnHash = hash;
  cache->ulHashKind = kind;
  ULONG log2 = create->ulLog2Buckets;
  if (log2 < HASH_CACHE_MIN_LOG2) log2 = HASH_CACHE_MIN_LOG2;
  if (log2 > HASH_CACHE_MAX_LOG2) log2 = HASH_CACHE_MAX_LOG2;
  // A power of two by construction, as bucketOf and evict need for their masks.
  cache->ulBuckets = 1u << log2;

  cache->aBucket = static_cast<ObjPool*>(EngAllocMem(FL_ZERO_MEMORY, cache->ulBuckets * sizeof(ObjPool), kPoolTag));
  if (!cache->aBucket) {
    cache->ulFlags |= HASH_CACHE_FAILED;
    EngFreeMem(cache);
    return nullptr;
  }
  for (ULONG i = 0; i < cache->ulBuckets; ++i) vPoolInit(FALSE, entryBytes(cache), &cache->aBucket[i], 0);
  return cache;
}

void vHashCacheDestroy(HashCache* cache, PVOID dev) {
  if (!cache) return;
  // Runs the destroy callbacks while the buckets still exist.
  vHashCacheClear(cache, dev, FALSE);
  freeBuckets(cache);
  EngFreeMem(cache);
}

// Does not look for an equal key, so duplicates can coexist and a lookup finds the one nearer the
// head. On E_OUTOFMEMORY the value was not stored and stays with the caller.
HRESULT dHashCacheInsert(PVOID dev, HashCache* cache, PVOID value, const ULONG* key) {
  const ULONG keyBytes = 4 * cache->ulKeyDwords;
  if (!cache->pfnHash) {
    ObjPool* pool = &cache->aBucket[0];
    auto* entry = static_cast<PVOID*>(pool->pHead);
    if (entry) {
      // Without a hash the single entry is reused, so the old value must be released before it is
      // overwritten.
      if (cache->pfnDestroy && *entry) cache->pfnDestroy(dev, cache->pUser, *entry);
    } else {
      entry = static_cast<PVOID*>(pPoolAlloc(pool));
      if (!entry) return E_OUTOFMEMORY;
      vPoolListInsert(pool, nullptr, entry);
      cache->ulEntries += 1;
    }
    *entry = value;
    if (keyBytes) std::memcpy(entryKey(entry), key, keyBytes);
    return S_OK;
  }

  const ULONG bucket = bucketOf(cache, key);
  // Eviction comes before linking, so the new entry cannot be the one removed.
  if ((cache->ulFlags & HASH_CACHE_LIMITED) && cache->ulEntries >= cache->ulLimit) evict(dev, cache, bucket);
  ObjPool* pool = &cache->aBucket[bucket];
  auto* entry = static_cast<PVOID*>(pPoolAlloc(pool));
  if (!entry) return E_OUTOFMEMORY;
  *entry = value;
  if (keyBytes) std::memcpy(entryKey(entry), key, keyBytes);
  linkEntry(pool, entry, (cache->ulFlags & HASH_CACHE_INSERT_TAIL) != 0);
  cache->ulEntries += 1;
  return S_OK;
}

PVOID* ppHashCacheFindEntry(ULONG bucket, HashCache* cache, const ULONG* key) {
  if (bucket >= cache->ulBuckets) return nullptr;
  ObjPool* pool = &cache->aBucket[bucket];
  const ULONG n = cache->ulKeyDwords;
  for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
    auto* entry = static_cast<PVOID*>(e);
    if (sameKey(entryKey(entry), key, n)) return entry;
  }
  return nullptr;
}

PVOID pHashCacheFind(const ULONG* key, HashCache* cache, PVOID /*dev*/) {
  // A cache without a hash always misses here; its entry is reached through ppHashCacheFindEntry
  // with bucket 0. A null result can also mean that a null value was stored.
  if (!cache->pfnHash) return nullptr;
  const ULONG bucket = bucketOf(cache, key);
  PVOID* entry = ppHashCacheFindEntry(bucket, cache, key);
  if (!entry) return nullptr;
  if (cache->ulFlags & HASH_CACHE_MOVE_ON_HIT) {
    ObjPool* pool = &cache->aBucket[bucket];
    // Only the links change, so the entry pointer stays valid. The end is chosen by its own flag,
    // not by the insertion flag.
    vPoolListUnlink(pool, entry);
    linkEntry(pool, entry, (cache->ulFlags & HASH_CACHE_MOVE_TO_TAIL) != 0);
  }
  return *entry;
}

// The bucket must be the one that holds the entry, because the unlink and the free work on that
// bucket's pool. Null values skip the callback.
void vHashCacheRemoveEntry(PVOID* entry, PVOID dev, HashCache* cache, ULONG bucket) {
  if (!entry || bucket >= cache->ulBuckets) return;
  if (cache->pfnDestroy && *entry) cache->pfnDestroy(dev, cache->pUser, *entry);
  *entry = nullptr;
  ObjPool* pool = &cache->aBucket[bucket];
  // Unlink before freeing, since the links are kept with the entry.
  vPoolListUnlink(pool, entry);
  pPoolFree(pool, entry);
  cache->ulEntries -= 1;
}

void vHashCacheRemove(const ULONG* key, HashCache* cache, PVOID dev) {
  const ULONG bucket = bucketOf(cache, key);
  // An absent key gives a null entry, which the call ignores. Of duplicate keys only the first is
  // removed.
  vHashCacheRemoveEntry(ppHashCacheFindEntry(bucket, cache, key), dev, cache, bucket);
}

void vHashCacheDescribe(HashCache* /*cache*/) {}

void vHashCacheClear(HashCache* cache, PVOID dev, BOOL bFreePages) {
  for (ULONG i = 0; i < cache->ulBuckets; ++i) {
    ObjPool* pool = &cache->aBucket[i];
    while (pool->pHead) vHashCacheRemoveEntry(static_cast<PVOID*>(pool->pHead), dev, cache, i);
    // Sets the pool up again after giving up its pages, so the cache stays usable.
    if (bFreePages) {
      vPoolDestroy(pool);
      vPoolInit(FALSE, entryBytes(cache), pool, 0);
    }
  }
}
