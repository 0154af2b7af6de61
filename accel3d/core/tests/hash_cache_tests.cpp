/*
 * Checks four hash functions against separate reference versions and fixed values, then drives a
 * bucketed cache through creation, insertion, lookup, eviction, removal and clearing. The cache
 * reports dropped values to a callback, which records them in order, so tests can check what was
 * dropped, when and how often. Each bucket is an object pool whose owner list gives the lookup
 * order, and tests read that list directly. Many tests use the simple-mask hash, where the low
 * bits of the first key dword are the bucket, to place entries at will. The fixture compares live
 * allocations before and after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/hash_cache.h"
#include "eng/eng_test.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");

// ---- Independent references, written from the published descriptions ----

// lookup2 over zero-padded 12-byte blocks: the tail's bytes land in a and b as whole little-endian
// words, and in c shifted up one byte, above the length.
ULONG refLookup2(const BYTE* k, ULONG len, ULONG initval) {
  // Builds the word byte by byte, so the result is little-endian and the key needs no alignment.
  auto rd = [](const BYTE* p) { return ULONG(p[0]) + (ULONG(p[1]) << 8) + (ULONG(p[2]) << 16) + (ULONG(p[3]) << 24); };
  auto mix = [](ULONG& a, ULONG& b, ULONG& c) {
    const int shifts[9] = {13, 8, 13, 12, 16, 5, 3, 10, 15};
    ULONG* r[3] = {&a, &b, &c};
    // One loop for the nine mixing steps: the word being changed rotates through a, b, c, and the
    // middle step of each three shifts left while the others shift right. At i = 4, b loses c and
    // a, then is XORed with a << 16.
    for (int i = 0; i < 9; ++i) {
      ULONG& x = *r[i % 3];
      ULONG& y = *r[(i + 1) % 3];
      ULONG& z = *r[(i + 2) % 3];
      x = x - y - z;
      x ^= (i % 3 == 1) ? (z << shifts[i]) : (z >> shifts[i]);
    }
  };
  ULONG a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
  ULONG left = len;
  while (left >= 12) {
    a += rd(k);
    b += rd(k + 4);
    c += rd(k + 8);
    mix(a, b, c);
    k += 12;
    left -= 12;
  }
  BYTE pad[12] = {};
  // When the length is a multiple of 12 nothing is copied and the pad stays zero, but the last mix
  // still runs to bring in the length.
  std::memcpy(pad, k, left);
  a += rd(pad);
  b += rd(pad + 4);
  // At most 11 bytes are left, so pad[11] is 0 and the shift loses no key byte; it frees the
  // lowest byte, where the length is added.
  c += len + (rd(pad + 8) << 8);
  mix(a, b, c);
  return c;
}

// One-at-a-time in its shift-and-add form.
ULONG refOneAtATime(const BYTE* k, ULONG len) {
  ULONG h = 0;
  for (ULONG i = 0; i < len; ++i) {
    h += k[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// Runs two byte-wide states side by side, one per table, and puts the first in the low byte of the
// result and the second in the next.
ULONG refPearson16(const BYTE* k, ULONG len, const BYTE* t1, const BYTE* t2) {
  unsigned h1 = len, h2 = len;
  for (ULONG i = 0; i < len; ++i) {
    // The state starts as the full length, so without the mask a length above 255 could index past
    // the table on the first step.
    h1 = t1[(k[i] ^ h1) & 0xFF];
    h2 = t2[(k[i] ^ h2) & 0xFF];
  }
  return h1 | h2 << 8;
}

// The same size and seed give the same bytes, so a failure can be repeated. Bits 16 to 23 are
// taken because the lowest bits of such a generator repeat after short cycles.
std::vector<BYTE> testBytes(ULONG n, ULONG seed) {
  std::vector<BYTE> v(n);
  ULONG x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<BYTE>(x >> 16);
  }
  return v;
}

bool isPermutation(const BYTE* t) {
  // 256 entries with no duplicate must cover each byte value exactly once.
  std::set<BYTE> s(t, t + 256);
  return s.size() == 256;
}

TEST(HashFunctions, NullKeyOrZeroLengthHashesToZero) {
  const BYTE key[4] = {1, 2, 3, 4};
  for (PFN_HASH h : {ulHashJenkins, ulHashPearson, ulHashOneAtATime, ulHashSimpleMask}) {
    EXPECT_EQ(h(nullptr, 4), 0u);
    EXPECT_EQ(h(key, 0), 0u);
  }
}

TEST(HashFunctions, OneAtATimeGivesThePublishedValues) {
  const std::string a = "a";
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(ulHashOneAtATime(a.data(), 1), 0xca2e9442u);
  EXPECT_EQ(ulHashOneAtATime(fox.data(), static_cast<ULONG>(fox.size())), 0x519e91f5u);
  for (ULONG len = 1; len <= 64; ++len) {
    auto k = testBytes(len, len);
    EXPECT_EQ(ulHashOneAtATime(k.data(), len), refOneAtATime(k.data(), len)) << "length " << len;
  }
}

TEST(HashFunctions, JenkinsIsLookup2StartedFromThePearsonTableOfTheFirstByte) {
  // Every tail length and several whole blocks.
  for (ULONG len = 1; len <= 40; ++len) {
    auto k = testBytes(len, 100 + len);
    EXPECT_EQ(ulHashJenkins(k.data(), len), refLookup2(k.data(), len, g_abPearsonT1[k[0]])) << "length " << len;
  }
  const ULONG key[4] = {0x01020304, 0, 0, 0};
  // On a little-endian machine the first byte of 0x01020304 is 0x04, which selects the starting
  // value. Sixteen bytes make one whole block and a tail of four.
  EXPECT_EQ(ulHashJenkins(key, 16), refLookup2(reinterpret_cast<const BYTE*>(key), 16, g_abPearsonT1[0x04]));
}

TEST(HashFunctions, PearsonTablesArePermutationsWithTheirFixedBeginnings) {
  const BYTE t1Start[] = {251, 175, 119, 215, 81, 14, 79, 191};
  const BYTE t2Start[] = {232, 31, 32, 55, 60, 152, 58, 17, 237, 174, 70, 160, 144, 220, 90, 205, 242, 217, 11, 187};
  EXPECT_EQ(std::memcmp(g_abPearsonT1, t1Start, sizeof(t1Start)), 0);
  EXPECT_EQ(std::memcmp(g_abPearsonT2, t2Start, sizeof(t2Start)), 0);
  EXPECT_TRUE(isPermutation(g_abPearsonT1));
  EXPECT_TRUE(isPermutation(g_abPearsonT2));
  EXPECT_NE(std::memcmp(g_abPearsonT1, g_abPearsonT2, 256), 0);
}

TEST(HashFunctions, PearsonIsTwoEightBitStatesStartedAtTheLength) {
  for (ULONG len : {1u, 2u, 3u, 4u, 16u, 64u, 200u, 255u}) {
    auto k = testBytes(len, len + 7);
    EXPECT_EQ(ulHashPearson(k.data(), len), refPearson16(k.data(), len, g_abPearsonT1, g_abPearsonT2))
        << "length " << len;
  }
  // One byte worked by hand: h = T[k ^ 1].
  const BYTE one = 0x01;
  // Key byte 1 XORed with the starting state 1, the length, is 0, so the result comes from entry 0
  // of each table.
  EXPECT_EQ(ulHashPearson(&one, 1), ULONG{g_abPearsonT1[0]} | ULONG{g_abPearsonT2[0]} << 8);
}

TEST(HashFunctions, PearsonRefusesKeysOfTwoHundredFiftySixBytesOrMore) {
  auto k = testBytes(300, 3);
  EXPECT_EQ(ulHashPearson(k.data(), 256), 0u);
  EXPECT_EQ(ulHashPearson(k.data(), 300), 0u);
}

TEST(HashFunctions, SimpleMaskIsTheFirstDword) {
  const ULONG key[3] = {0xDEADBEEF, 1, 2};
  EXPECT_EQ(ulHashSimpleMask(key, 12), 0xDEADBEEFu);
  // A key shorter than a dword gives only the bytes it has: the first two bytes in memory are EF
  // BE, read as 0xBEEF.
  EXPECT_EQ(ulHashSimpleMask(key, 2), 0xBEEFu);
}

// ---- The cache ----

struct Destroyed {
  std::vector<ULONG_PTR> values;
  PVOID dev = nullptr;
  // The user pointer given at creation is the Destroyed object itself, which lets a static
  // function reach its record.
  static void callback(PVOID dev, PVOID user, PVOID value) {
    auto* self = static_cast<Destroyed*>(user);
    self->dev = dev;
    self->values.push_back(reinterpret_cast<ULONG_PTR>(value));
  }
};

// Carries a plain number as a pointer, so tests can tell values apart; nothing lives at that
// address.
PVOID val(ULONG_PTR v) { return reinterpret_cast<PVOID>(v); }

class HashCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore = EngTestLiveAllocations(kTag); }
  void TearDown() override {
    // Must come before the allocation count. It destroys whatever the pointer holds, so a test
    // that destroyed the cache itself has to null the pointer or call make again.
    vHashCacheDestroy(cache, dev);
    EngTestClearAllocationFailure();
    EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore);
  }
  // Replaces the cache pointer without destroying the cache it held, so a test that calls this
  // twice has to destroy in between. A refused creation leaves the pointer null.
  HashCache* make(ULONG flags, ULONG kind, ULONG keyDwords = 2, ULONG limit = 0, ULONG evict = 0, ULONG log2 = 9) {
    HashCacheCreate c{flags, kind, keyDwords, limit, evict, log2, &Destroyed::callback, &destroyed};
    cache = pHashCacheCreate(&c, dev);
    return cache;
  }
  // Values of a bucket from head to tail.
  std::vector<ULONG_PTR> bucketValues(ULONG bucket) {
    std::vector<ULONG_PTR> v;
    ObjPool* pool = &cache->aBucket[bucket];
    for (PVOID e = pool->pHead; e; e = pPoolTrailer(pool, e)->pNext) {
      // An entry starts with its value, followed by the key, so the first pointer in the element
      // is the value.
      v.push_back(reinterpret_cast<ULONG_PTR>(*static_cast<PVOID*>(e)));
    }
    EXPECT_EQ(v.size(), pool->ulCount);
    return v;
  }
  HRESULT insert(ULONG_PTR value, ULONG k0, ULONG k1 = 0) {
    // Two dwords match the default key size; a cache made with longer keys would read past this
    // array.
    const ULONG key[2] = {k0, k1};
    return dHashCacheInsert(dev, cache, val(value), key);
  }
  ULONG_PTR find(ULONG k0, ULONG k1 = 0) {
    const ULONG key[2] = {k0, k1};
    // A miss comes back as 0, so tests that look values up store numbers from 1 upwards.
    return reinterpret_cast<ULONG_PTR>(pHashCacheFind(key, cache, dev));
  }

  HashCache* cache = nullptr;
  Destroyed destroyed;
  PVOID dev = val(0xD0D0);
  size_t liveBefore = 0;
};

TEST_F(HashCacheTest, CreationClampsBucketsMapsKindsAndTakesLimitsOnlyWhenLimited) {
  const struct {
    ULONG log2, buckets;
  } bucketCases[] = {{0, 512}, {9, 512}, {12, 4096}, {13, 8192}, {20, 8192}};
  for (const auto& c : bucketCases) {
    ASSERT_NE(make(0, 2, 2, 0, 0, c.log2), nullptr);
    EXPECT_EQ(cache->ulBuckets, c.buckets) << "log2 " << c.log2;
    vHashCacheDestroy(cache, dev);
  }
  // Kinds outside 2 to 5 are recorded as 2 and use Jenkins, except 0, which stays 0 and has no
  // hash function.
  const struct {
    ULONG kind, recorded;
    PFN_HASH fn;
  } kindCases[] = {{0, 0, nullptr},
                   {1, 2, ulHashJenkins},
                   {2, 2, ulHashJenkins},
                   {3, 3, ulHashPearson},
                   {4, 4, ulHashOneAtATime},
                   {5, 5, ulHashSimpleMask},
                   {6, 2, ulHashJenkins},
                   {99, 2, ulHashJenkins}};
  for (const auto& c : kindCases) {
    ASSERT_NE(make(0, c.kind), nullptr);
    EXPECT_EQ(cache->ulHashKind, c.recorded) << "kind " << c.kind;
    EXPECT_EQ(cache->pfnHash, c.fn) << "kind " << c.kind;
    vHashCacheDestroy(cache, dev);
  }
  // Unknown flag bits are dropped, and the limit of 100 and eviction count of 5 are ignored
  // because the limited flag is not set.
  ASSERT_NE(make(0xFFF0 | HASH_CACHE_MOVE_ON_HIT, 2, 3, 100, 5), nullptr);
  EXPECT_EQ(cache->ulFlags, HASH_CACHE_MOVE_ON_HIT);
  EXPECT_EQ(cache->ulLimit, 0u);
  EXPECT_EQ(cache->ulEvictCount, 0u);
  EXPECT_EQ(cache->ulKeyDwords, 3u);
  // Four bytes of value and three key dwords make 16.
  EXPECT_EQ(cache->aBucket[0].ulElemSize, 16u);
  // With its 12-byte trailer an entry takes 28 bytes, and 584 of those fill 16352 exactly. A pool
  // fitted for least waste would choose that size, so 4064 shows that bucket pools ask for no
  // fitting.
  EXPECT_EQ(cache->aBucket[0].ulPageSize, 4064u);
  vHashCacheDestroy(cache, dev);
  ASSERT_NE(make(HASH_CACHE_LIMITED, 2, 3, 100, 5), nullptr);
  EXPECT_EQ(cache->ulLimit, 100u);
  EXPECT_EQ(cache->ulEvictCount, 5u);
}

TEST_F(HashCacheTest, CreationRefusalsReleaseEverything) {
  // The number says how many allocations succeed before one fails: 0 refuses the next one.
  EngTestFailAllocation(kTag, 0);  // the record
  EXPECT_EQ(make(0, 2), nullptr);
  // Here the record was already allocated when the array failed, so creation has to free it again.
  EngTestFailAllocation(kTag, 1);  // the bucket array
  EXPECT_EQ(make(0, 2), nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore);
  // An injected failure is used up by the call it refuses, so this creation gets its memory.
  EXPECT_NE(make(0, HASH_KIND_PEARSON, 63), nullptr);  // 252 bytes
  vHashCacheDestroy(cache, dev);
  EXPECT_EQ(make(0, HASH_KIND_PEARSON, 64), nullptr);  // 256 bytes would index past the tables
  // 0x40000000 dwords are 2^32 bytes, which wraps to 0 in 32 bits, so an entry size computed
  // without an overflow check would look small.
  EXPECT_EQ(make(0, 2, 0x40000000), nullptr);          // an entry that no page holds
  EXPECT_EQ(EngTestLiveAllocations(kTag), liveBefore);
}

class HashCacheKindTest : public HashCacheTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(HashCacheKindTest, InsertFindRemoveAndDestroyTellTheCallbackOnce) {
  // Only the Jenkins run moves entries on a hit, so there the lookups reorder buckets between the
  // checks. With 1024 buckets and 3000 keys, buckets hold about three entries each, and chains get
  // walked.
  ASSERT_NE(make(GetParam() == 2 ? HASH_CACHE_MOVE_ON_HIT : 0, GetParam(), 2, 0, 0, 10), nullptr);
  constexpr ULONG n = 3000;
  for (ULONG i = 0; i < n; ++i) ASSERT_EQ(insert(i + 1, i * 7, i ^ 0x5A5A), S_OK);
  EXPECT_EQ(cache->ulEntries, n);
  for (ULONG i = 0; i < n; ++i) ASSERT_EQ(find(i * 7, i ^ 0x5A5A), i + 1) << "key " << i;
  // The first dwords stored are multiples of 7, so a key starting with 1 cannot be present.
  EXPECT_EQ(find(1, 2), 0u);
  for (ULONG i = 0; i < n; i += 2) {
    const ULONG key[2] = {i * 7, i ^ 0x5A5A};
    vHashCacheRemove(key, cache, dev);
  }
  EXPECT_EQ(cache->ulEntries, n / 2);
  EXPECT_EQ(destroyed.values.size(), n / 2);
  EXPECT_EQ(destroyed.dev, dev);
  for (ULONG i = 0; i < n; ++i) ASSERT_EQ(find(i * 7, i ^ 0x5A5A), i % 2 ? i + 1 : 0u) << "key " << i;
  vHashCacheDestroy(cache, dev);
  // Keeps TearDown from destroying the same cache a second time.
  cache = nullptr;
  std::set<ULONG_PTR> all(destroyed.values.begin(), destroyed.values.end());
  // n distinct values in a list of n means that no value was reported twice and none was left out.
  EXPECT_EQ(all.size(), n);
  EXPECT_EQ(destroyed.values.size(), n);
}

// The hashes spread a dense run of keys over many buckets.
TEST_P(HashCacheKindTest, KeysSpreadOverTheBuckets) {
  ASSERT_NE(make(0, GetParam(), 2, 0, 0, 9), nullptr);
  // 2048 keys over 512 buckets average four per bucket; the simple mask gives exactly four to
  // each.
  for (ULONG i = 0; i < 2048; ++i) ASSERT_EQ(insert(i + 1, i, 0), S_OK);
  ULONG used = 0;
  for (ULONG b = 0; b < cache->ulBuckets; ++b) used += cache->aBucket[b].ulCount ? 1 : 0;
  EXPECT_GT(used, cache->ulBuckets / 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HashCacheKindTest, ::testing::Values(2u, 3u, 4u, 5u));

// Simple-mask keys whose first dword is the bucket, so a test places entries where it wants.
TEST_F(HashCacheTest, SameKeyTwiceKeepsBothAndFindMeetsTheFirstInTheBucket) {
  for (ULONG flags : {0u, HASH_CACHE_INSERT_TAIL}) {
    ASSERT_NE(make(flags, HASH_KIND_SIMPLE_MASK), nullptr);
    ASSERT_EQ(insert(1, 7, 7), S_OK);
    ASSERT_EQ(insert(2, 7, 7), S_OK);
    EXPECT_EQ(cache->ulEntries, 2u);
    // Lookup stops at the first match from the head: with head insertion that is the newer entry,
    // with tail insertion the older.
    EXPECT_EQ(find(7, 7), flags ? 1u : 2u);
    EXPECT_EQ(bucketValues(7), flags ? (std::vector<ULONG_PTR>{1, 2}) : (std::vector<ULONG_PTR>{2, 1}));
    vHashCacheDestroy(cache, dev);
    cache = nullptr;
  }
}

TEST_F(HashCacheTest, MoveOnHitGoesToTheHeadOrTail) {
  // Tail insertion starts the bucket as 1, 2, 3 and head insertion as 3, 2, 1. In the last case a
  // hit on 2 moves it to the tail of the latter, giving 3, 1, 2.
  const struct {
    ULONG flags;
    ULONG hit;  // value found
    std::vector<ULONG_PTR> after;
  } cases[] = {
      {HASH_CACHE_INSERT_TAIL, 3, {1, 2, 3}},                                            // no move
      {HASH_CACHE_INSERT_TAIL | HASH_CACHE_MOVE_ON_HIT, 3, {3, 1, 2}},                   // to the head
      {HASH_CACHE_INSERT_TAIL | HASH_CACHE_MOVE_ON_HIT | HASH_CACHE_MOVE_TO_TAIL, 1, {2, 3, 1}},
      {HASH_CACHE_MOVE_ON_HIT | HASH_CACHE_MOVE_TO_TAIL, 2, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    ASSERT_NE(make(c.flags, HASH_KIND_SIMPLE_MASK), nullptr);
    for (ULONG v = 1; v <= 3; ++v) ASSERT_EQ(insert(v, 5 + 512 * v, v), S_OK);  // all in bucket 5
    EXPECT_EQ(find(5 + 512 * c.hit, c.hit), c.hit);
    EXPECT_EQ(bucketValues(5), c.after) << "flags " << c.flags;
    vHashCacheDestroy(cache, dev);
    cache = nullptr;
  }
}

TEST_F(HashCacheTest, LimitWithoutEvictionCountEmptiesTheCacheFirst) {
  ASSERT_NE(make(HASH_CACHE_LIMITED, 2, 2, 100, 0), nullptr);
  for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(insert(i + 1, i, 0), S_OK);
  // The hundredth entry still fits; it is the next insertion that meets the limit.
  EXPECT_TRUE(destroyed.values.empty());
  ASSERT_EQ(insert(1000, 500, 0), S_OK);
  // The old entries go before the new one is added, so only the new one is left.
  EXPECT_EQ(cache->ulEntries, 1u);
  EXPECT_EQ(destroyed.values.size(), 100u);
  EXPECT_EQ(find(500), 1000u);
  EXPECT_EQ(find(3), 0u);
}

TEST_F(HashCacheTest, EvictionCountNotBelowLimitAlsoEmptiesTheCache) {
  ASSERT_NE(make(HASH_CACHE_LIMITED, 2, 2, 4, 4), nullptr);
  for (ULONG i = 0; i < 5; ++i) ASSERT_EQ(insert(i + 1, i, 0), S_OK);
  EXPECT_EQ(cache->ulEntries, 1u);
  EXPECT_EQ(destroyed.values.size(), 4u);
}

TEST_F(HashCacheTest, EvictionTakesTheOldestOfTheNewKeysBucketFirst) {
  for (ULONG flags : {0u, HASH_CACHE_INSERT_TAIL}) {
    // Destroying the cache in the round before also reported its remaining values here.
    destroyed.values.clear();
    ASSERT_NE(make(HASH_CACHE_LIMITED | flags, HASH_KIND_SIMPLE_MASK, 2, 4, 2), nullptr);
    for (ULONG v = 1; v <= 4; ++v) ASSERT_EQ(insert(v, 9 + 512 * v, v), S_OK);
    ASSERT_EQ(insert(5, 9, 5), S_OK);
    // The oldest entry is at the tail with head insertion and at the head with tail insertion, so
    // eviction has to choose its end by the insertion flag.
    EXPECT_EQ(destroyed.values, (std::vector<ULONG_PTR>{1, 2})) << "flags " << flags;
    // Four entries less two evicted, plus the new one.
    EXPECT_EQ(cache->ulEntries, 3u);
    EXPECT_EQ(bucketValues(9), flags ? (std::vector<ULONG_PTR>{3, 4, 5}) : (std::vector<ULONG_PTR>{5, 4, 3}));
    vHashCacheDestroy(cache, dev);
    cache = nullptr;
  }
}

TEST_F(HashCacheTest, EvictionGoesOnInTheNextBucketsAndWraps) {
  // The fourth insertion has to find two victims, and its own bucket offers none.
  ASSERT_NE(make(HASH_CACHE_LIMITED, HASH_KIND_SIMPLE_MASK, 2, 3, 2), nullptr);
  ASSERT_EQ(insert(1, 0), S_OK);
  ASSERT_EQ(insert(2, 1), S_OK);
  ASSERT_EQ(insert(3, 1 + 512), S_OK);
  ASSERT_EQ(insert(4, 511), S_OK);  // 511 is empty: evicts from bucket 0, then the oldest of bucket 1
  EXPECT_EQ(destroyed.values, (std::vector<ULONG_PTR>{1, 2}));
  EXPECT_EQ(bucketValues(1), (std::vector<ULONG_PTR>{3}));
  EXPECT_EQ(find(511), 4u);
  EXPECT_EQ(cache->ulEntries, 2u);
}

TEST_F(HashCacheTest, KindNoneHoldsOneValueAndNeverFinds) {
  ASSERT_NE(make(0, HASH_KIND_NONE), nullptr);
  ASSERT_EQ(insert(1, 10), S_OK);
  ASSERT_EQ(insert(2, 20), S_OK);
  // With no hash, a second insertion drops the value held before and reports it to the callback.
  EXPECT_EQ(destroyed.values, (std::vector<ULONG_PTR>{1}));
  EXPECT_EQ(cache->ulEntries, 1u);
  EXPECT_EQ(bucketValues(0), (std::vector<ULONG_PTR>{2}));
  EXPECT_EQ(find(20), 0u);
  const ULONG key[2] = {20, 0};
  // Removal works here even though a lookup does not find the entry.
  vHashCacheRemove(key, cache, dev);
  EXPECT_EQ(cache->ulEntries, 0u);
  EXPECT_EQ(destroyed.values, (std::vector<ULONG_PTR>{1, 2}));
}

TEST_F(HashCacheTest, InsertWithoutMemoryLeavesTheCacheUnchanged) {
  ASSERT_NE(make(0, HASH_KIND_SIMPLE_MASK), nullptr);
  ASSERT_EQ(insert(1, 3), S_OK);
  EngTestFailAllocation(kTag, 0);  // bucket 4's page table
  EXPECT_EQ(insert(2, 4), E_OUTOFMEMORY);
  // A refused insertion must not have raised the entry count.
  EXPECT_EQ(cache->ulEntries, 1u);
  EXPECT_EQ(find(4), 0u);
  EXPECT_EQ(find(3), 1u);
  EngTestFailAllocation(kTag, 1);  // the page table is had, the page is not
  EXPECT_EQ(insert(2, 4), E_OUTOFMEMORY);
  EXPECT_EQ(cache->ulEntries, 1u);
  // The bucket's pool failed twice at different stages and must still work once memory is there.
  EXPECT_EQ(insert(2, 4), S_OK);
  EXPECT_EQ(find(4), 2u);
}

TEST_F(HashCacheTest, FindEntryWithAnOutsideBucketAndRemoveEntry) {
  ASSERT_NE(make(0, HASH_KIND_ONE_AT_A_TIME), nullptr);
  const ULONG key[2] = {0x1234, 0x5678};
  ASSERT_EQ(dHashCacheInsert(dev, cache, val(42), key), S_OK);
  // The bucket count is a power of two, so masking with count - 1 gives the bucket, the same one
  // the cache chose.
  const ULONG bucket = ulHashOneAtATime(key, 8) & (cache->ulBuckets - 1);
  PVOID* entry = ppHashCacheFindEntry(bucket, cache, key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, val(42));
  // The entry pointer addresses the value, and the key follows directly after it.
  EXPECT_EQ(std::memcmp(entry + 1, key, sizeof(key)), 0);
  // Only the bucket that is passed in gets searched; the neighbour does not hold this key.
  EXPECT_EQ(ppHashCacheFindEntry((bucket + 1) & (cache->ulBuckets - 1), cache, key), nullptr);
  // Buckets run from 0 to ulBuckets - 1, so this index is one past the end and must be refused
  // before it is used.
  EXPECT_EQ(ppHashCacheFindEntry(cache->ulBuckets, cache, key), nullptr);
  vHashCacheRemoveEntry(entry, dev, cache, bucket);
  EXPECT_EQ(cache->ulEntries, 0u);
  EXPECT_EQ(destroyed.values, (std::vector<ULONG_PTR>{42}));
  EXPECT_EQ(pHashCacheFind(key, cache, dev), nullptr);
  // Nothing is checked here beyond that the call runs on an emptied cache.
  vHashCacheDescribe(cache);
}

TEST_F(HashCacheTest, ClearKeepsOrFreesPagesAndTheCacheStaysUsable) {
  ASSERT_NE(make(0, 2), nullptr);
  // The allocations of an empty cache, which is the level that a clear with page release must
  // return to.
  const size_t bare = EngTestLiveAllocations(kTag);
  for (ULONG i = 0; i < 200; ++i) ASSERT_EQ(insert(i + 1, i, 1), S_OK);
  const size_t full = EngTestLiveAllocations(kTag);
  EXPECT_GT(full, bare);
  vHashCacheClear(cache, dev, FALSE);
  EXPECT_EQ(cache->ulEntries, 0u);
  EXPECT_EQ(destroyed.values.size(), 200u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), full);
  // The cache is already empty here, but the pages kept by the first clear must still go.
  vHashCacheClear(cache, dev, TRUE);
  EXPECT_EQ(EngTestLiveAllocations(kTag), bare);
  ASSERT_EQ(insert(7, 7, 1), S_OK);
  EXPECT_EQ(find(7, 1), 7u);
}

TEST_F(HashCacheTest, NullValuesAreNotReportedToTheCallback) {
  ASSERT_NE(make(0, 2), nullptr);
  ASSERT_EQ(insert(0, 1), S_OK);
  // A null value takes up an entry like any other; clearing drops it without calling the callback.
  vHashCacheClear(cache, dev, FALSE);
  EXPECT_TRUE(destroyed.values.empty());
  EXPECT_EQ(cache->ulEntries, 0u);
}

TEST_F(HashCacheTest, BucketPoolReleasesWhollyFreePagesBeyondTen) {
  ASSERT_NE(make(0, HASH_KIND_SIMPLE_MASK), nullptr);  // 12-byte entries: 169 per page
  const ULONG perPage = 4064 / (12 + 12);
  const ULONG n = 11 * perPage;
  // Multiples of 512 have nine zero low bits, so with 512 buckets they land in bucket 0.
  for (ULONG i = 0; i < n; ++i) ASSERT_EQ(insert(i + 1, 512 * i, i), S_OK);  // all in bucket 0
  EXPECT_EQ(cache->aBucket[0].ulPages, 11u);
  // The first 169 entries filled the first page, so removing them leaves one page wholly free
  // among eleven.
  for (ULONG i = 0; i < perPage; ++i) {
    const ULONG key[2] = {512 * i, i};
    vHashCacheRemove(key, cache, dev);
  }
  EXPECT_EQ(cache->aBucket[0].ulPages, 10u);
  EXPECT_EQ(cache->ulEntries, n - perPage);
}

}  // namespace
