/*
 * Carves blocks out of large zeroed chunks and builds the compiler's containers on top of them:
 * word arrays, hash tables, bit vectors and integer sets. A table keeps its buckets as arrays of
 * pointer-sized words, and those arrays draw their storage from the same arena as the table.
 * Freeing gives memory back just for the newest block, so most storage lives until the arena is
 * reset, which invalidates the containers built in it. Allocation failures are reported through
 * the compile context, so the containers do not return error codes.
 */
#include "arena.h"

#include <cstring>

#include "compile_context.h"

void* BumpArena::Alloc(uint32_t n) {
  // Rounding up adds 3, which would wrap for larger sizes: 0xFFFFFFFE would become a request for 0
  // bytes.
  if (n > UINT32_MAX - 3) context->Fail(kIcOutOfMemory);
  uint32_t rounded = (n + 3) & ~3u;
  if (!current || static_cast<uint32_t>(end - current) < rounded) Grow(rounded);
  void* block = current;
  recent = block;
  current += rounded;
  return block;
}

void* BumpArena::AllocZeroed(uint32_t count, uint32_t size) {
  // The product is formed in 64 bits, so a large count times size is caught here instead of
  // wrapping to a small block.
  uint64_t bytes = uint64_t(count) * size;
  if (bytes > UINT32_MAX - 3) context->Fail(kIcOutOfMemory);
  void* block = Alloc(uint32_t(bytes));
  std::memset(block, 0, size_t(bytes));
  return block;
}

void BumpArena::Grow(uint32_t n) {
  // A request above the minimum gets a chunk of its own size. Whatever was left in the previous
  // chunk is not used again, because current and end describe one chunk.
  uint32_t space = n > kArenaMinChunkBytes ? n : kArenaMinChunkBytes;
  if (space > UINT32_MAX - sizeof(ArenaChunk)) context->Fail(kIcOutOfMemory);
  uint32_t size = space + sizeof(ArenaChunk);
  auto* chunk = static_cast<ArenaChunk*>(context->AllocOrFail(size));
  std::memset(chunk, 0, size);
  chunk->next = chunks;
  chunk->size = size;
  chunks = chunk;
  current = reinterpret_cast<uint8_t*>(chunk + 1);
  end = reinterpret_cast<uint8_t*>(chunk) + size;
  recent = current;
}

void BumpArena::Free(void* block) {
  // Just the newest block can be taken back, and recent does not step back to the one before it.
  // Freeing two blocks in reverse order therefore reclaims the second one alone. The reclaimed
  // bytes are zeroed so that the space past current stays zero, as Grow left it.
  if (!rewind || !block || block != recent) return;
  auto* p = static_cast<uint8_t*>(block);
  std::memset(p, 0, size_t(current - p));
  current = p;
}

void BumpArena::Reset() {
  ArenaChunk* chunk = chunks;
  while (chunk) {
    // The link lives inside the chunk, so it must be read before the chunk is released.
    ArenaChunk* next = chunk->next;
    context->FreeBlock(chunk);
    chunk = next;
  }
  chunks = nullptr;
  current = nullptr;
  end = nullptr;
  recent = nullptr;
}

// ---- GrowArray ----

GrowArray* GrowArray::Create(BumpArena* arena, uint32_t capacity) {
  auto* a = static_cast<GrowArray*>(arena->AllocZeroed(1, sizeof(GrowArray)));
  a->capacity = capacity;
  a->size = 0;
  a->arena = arena;
  a->data = capacity ? static_cast<uintptr_t*>(arena->AllocZeroed(capacity, sizeof(uintptr_t))) : nullptr;
  return a;
}

// Reading past the end extends the array: with size 2 and capacity 8, At(5) zeroes slots 2 to 5
// and sets size to 6. The returned pointer goes stale when a later call grows the array.
uintptr_t* GrowArray::At(uint32_t i) {
  if (i >= capacity) return Grow(i);
  if (i >= size) {
    std::memset(data + size, 0, (i + 1 - size) * sizeof(uintptr_t));
    size = i + 1;
  }
  return data + i;
}

uintptr_t* GrowArray::Grow(uint32_t i) {
  // Doubling in 64 bits: a capacity of 2^31 or more would wrap to zero and never end the loop.
  constexpr uint64_t kMaxWords = (uint64_t(UINT32_MAX) - 3) / sizeof(uintptr_t);
  uint64_t newCapacity = capacity ? capacity : 1;
  while (newCapacity <= i) newCapacity *= 2;
  if (newCapacity > kMaxWords) arena->context->Fail(kIcOutOfMemory);
  auto* fresh = static_cast<uintptr_t*>(arena->Alloc(uint32_t(newCapacity * sizeof(uintptr_t))));
  std::memset(fresh, 0, size_t(newCapacity * sizeof(uintptr_t)));
  if (size) std::memcpy(fresh, data, size * sizeof(uintptr_t));
  uintptr_t* old = data;
  data = fresh;
  capacity = uint32_t(newCapacity);
  if (size < i + 1) size = i + 1;
  // The old words are needed until the copy is done. By now fresh is the arena's newest block, so
  // Free leaves the old words in place until Reset.
  arena->Free(old);
  return data + i;
}

// Opens a zeroed slot for the caller to fill. With size 3, InsertAt(1) moves two words up and
// gives size 4, while InsertAt(5) moves nothing, leaves slots 3 and 4 zero and gives size 6.
uintptr_t* GrowArray::InsertAt(uint32_t i) {
  uint32_t oldSize = size;
  uint32_t newSize = (oldSize > i ? oldSize : i) + 1;
  At(newSize - 1);  // grows and zeroes up to the new last slot
  if (i < oldSize) std::memmove(data + i + 1, data + i, (oldSize - i) * sizeof(uintptr_t));
  data[i] = 0;
  return data + i;
}

// Returns how many words moved down, or the unchanged size when i is out of range.
uint32_t GrowArray::RemoveAt(uint32_t i) {
  if (i >= size) return size;
  uint32_t moved = size - i - 1;
  std::memmove(data + i, data + i + 1, moved * sizeof(uintptr_t));
  data[size - 1] = 0;
  --size;
  return moved;
}

bool GrowArray::RemoveValue(uintptr_t p) {
  // Removes the first match; later duplicates stay.
  for (uint32_t i = 0; i < size; ++i) {
    if (data[i] == p) {
      RemoveAt(i);
      return true;
    }
  }
  return false;
}

void GrowArray::ShellSort(CompareFn compare) {
  uint32_t h = 1;
  while (h < size) h = 3 * h + 1;
  // The gaps run 1, 4, 13, 40 and so on. For size 20 the search stops at 40, and the passes use
  // 13, 4 and 1. Equal elements may change their relative order; BubbleSort is the one with a
  // defined order for them.
  for (h /= 3; h >= 1; h /= 3) {
    for (uint32_t i = h; i < size; ++i) {
      uintptr_t element = data[i];
      uint32_t j = i;
      while (j >= h && compare(data[j - h], element) > 0) {
        data[j] = data[j - h];
        j -= h;
      }
      data[j] = element;
    }
  }
}

void GrowArray::BubbleSort(CompareFn compare) {
  for (uint32_t n = size; n > 1; --n) {
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (compare(data[i], data[i + 1]) > 0) std::swap(data[i], data[i + 1]);
    }
  }
  // Runs of equal neighbours are reversed: callers rely on equal elements ending up newest first.
  uint32_t last = size;
  while (last > 1) {
    uint32_t first = last - 1;
    // Equality is tested both ways because a compare that returns 0 for "not greater" would
    // otherwise make an ascending pair look equal.
    while (first > 0 && compare(data[first - 1], data[first]) == 0 && compare(data[first], data[first - 1]) == 0)
      --first;
    for (uint32_t a = first, b = last - 1; a < b; ++a, --b) std::swap(data[a], data[b]);
    last = first;
  }
}

// ---- HashTable ----

void HashTable::Construct(BumpArena* a, EqualFn eq, HashFn h, uint32_t minBuckets) {
  // The count stays a power of two so that hash & (bucketCount - 1) picks a bucket; a minimum of 5
  // gives 8.
  bucketCount = 2;
  while (bucketCount < minBuckets && bucketCount < 0x40000000u) bucketCount *= 2;
  count = 0;
  arena = a;
  equal = eq;
  hash = h;
  buckets = static_cast<GrowArray**>(a->AllocZeroed(bucketCount, sizeof(GrowArray*)));
}

// Duplicates are not checked: a later equal element hides the earlier one from Find until it is
// removed. The table doubles when one bucket holds more elements than there are buckets, so the
// third element in one of two buckets triggers it.
uint32_t HashTable::Insert(uintptr_t element) {
  uint32_t b = hash(element) & (bucketCount - 1);
  if (!buckets[b]) buckets[b] = GrowArray::Create(arena, 2);
  buckets[b]->Append(element);
  ++count;
  if (buckets[b]->size > bucketCount) Rehash();
  return count;
}

// Shared by both tables: each bucket keeps its order, so the newest entry is still found first.
static GrowArray** RehashBuckets(HashTable& t, uint32_t (*keyOf)(const HashTable&, uintptr_t)) {
  uint32_t oldCount = t.bucketCount;
  if (oldCount >= 0x40000000u) return t.buckets;
  uint32_t newCount = oldCount * 2;
  auto** fresh = static_cast<GrowArray**>(t.arena->AllocZeroed(newCount, sizeof(GrowArray*)));
  for (uint32_t i = 0; i < oldCount; ++i) {
    GrowArray* old = t.buckets[i];
    if (!old) continue;
    // Doubling adds one bit to the mask, so an element of bucket i can land in just these two
    // buckets. With 4 buckets, hashes 5 and 9 share bucket 1 and then split into 5 and 1. This
    // relies on an element's hash not changing while it is stored.
    fresh[i] = GrowArray::Create(t.arena, 2);
    fresh[i + oldCount] = GrowArray::Create(t.arena, 2);
    for (uint32_t e = 0; e < old->size; ++e) {
      uintptr_t element = old->data[e];
      fresh[keyOf(t, element) & (newCount - 1)]->Append(element);
    }
  }
  t.bucketCount = newCount;
  t.buckets = fresh;
  return fresh;
}

void HashTable::Rehash() {
  RehashBuckets(*this, [](const HashTable& t, uintptr_t element) { return t.hash(element); });
}

uintptr_t HashTable::Find(uintptr_t key) const {
  GrowArray* bucket = BucketFor(key);
  if (!bucket) return 0;
  // Searches from the end, where the newest element is. equal returns 0 for a match, and a result
  // of 0 means not found.
  for (uint32_t e = bucket->size; e-- > 0;) {
    if (equal(bucket->data[e], key) == 0) return bucket->data[e];
  }
  return 0;
}

void HashTable::Remove(uintptr_t key) {
  GrowArray* bucket = BucketFor(key);
  if (!bucket) return;
  for (uint32_t e = bucket->size; e-- > 0;) {
    if (equal(bucket->data[e], key) == 0) {
      bucket->RemoveAt(e);
      --count;
      return;
    }
  }
}

// The bucket pointers and count are left as they were, so the table needs Construct before it is
// used again. KeyedTable::Clear, by contrast, leaves a usable empty table.
void HashTable::FreeBuckets() {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    if (!buckets[i]) continue;
    arena->Free(buckets[i]->data);
    arena->Free(buckets[i]);
  }
  arena->Free(buckets);
}

// ---- KeyedTable ----

void KeyedTable::Insert(uintptr_t key, uintptr_t value) {
  auto* entry = ArenaNew<KeyedEntry>(arena, KeyedEntry{key, value});
  uint32_t b = hash(key) & (bucketCount - 1);
  GrowArray* bucket = buckets[b];
  if (bucket) {
    // Just an identical key and value pair is dropped, and the existing one keeps its place. After
    // (k,1), (k,2), (k,1) the bucket holds two entries and Find(k) gives 2, since new entries go
    // to the front.
    for (uint32_t e = 0; e < bucket->size; ++e) {
      auto* other = reinterpret_cast<KeyedEntry*>(bucket->data[e]);
      if (equal(other->key, key) == 0 && other->value == value) {
        ArenaDelete(entry);
        return;
      }
    }
  } else {
    bucket = buckets[b] = GrowArray::Create(arena, 2);
  }
  *bucket->InsertAt(0) = reinterpret_cast<uintptr_t>(entry);
  if (bucket->size > bucketCount) Rehash();
  ++count;
}

void KeyedTable::Rehash() {
  RehashBuckets(*this, [](const HashTable& t, uintptr_t element) {
    // The stored words are entry pointers, so the hash must be taken from the key inside.
    return t.hash(reinterpret_cast<KeyedEntry*>(element)->key);
  });
}

uintptr_t KeyedTable::Find(uintptr_t key) const {
  GrowArray* bucket = BucketFor(key);
  if (!bucket) return 0;
  for (uint32_t e = 0; e < bucket->size; ++e) {
    auto* entry = reinterpret_cast<KeyedEntry*>(bucket->data[e]);
    if (equal(entry->key, key) == 0) return entry->value;
  }
  return 0;
}

void KeyedTable::Clear() {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    GrowArray* bucket = buckets[i];
    if (!bucket) continue;
    for (uint32_t e = bucket->size; e-- > 0;) ArenaDelete(reinterpret_cast<KeyedEntry*>(bucket->data[e]));
    arena->Free(bucket->data);
    arena->Free(bucket);
    buckets[i] = nullptr;
  }
  count = 0;
}

// ---- HashTableIter ----

void HashTableIter::Init(const HashTable* t) {
  table = t;
  bucketIndex = 0;
  bucket = nullptr;
  elementIndex = 0;
  current = 0;
  for (; bucketIndex < t->bucketCount; ++bucketIndex) {
    bucket = t->buckets[bucketIndex];
    if (bucket && bucket->size) {
      // Set one past the last element, since Next steps down before it reads.
      elementIndex = bucket->size;
      Next();
      return;
    }
  }
  bucket = nullptr;
}

void HashTableIter::Next() {
  while (bucket) {
    if (elementIndex > 0) {
      // Walking downwards lets the element just returned be removed without skipping another. An
      // insertion during the walk may rehash the table and leave bucket pointing at the old array.
      --elementIndex;
      current = bucket->data[elementIndex];
      return;
    }
    bucket = nullptr;
    while (++bucketIndex < table->bucketCount) {
      GrowArray* b = table->buckets[bucketIndex];
      if (b && b->size) {
        bucket = b;
        elementIndex = b->size;
        break;
      }
    }
  }
  current = 0;
}

uint32_t HashModPrime(uintptr_t key) { return uint32_t(key % 100019u); }

// ---- BitVector and SparseSet ----

BitVector* BitVector::Create(uint32_t n, BumpArena* arena) {
  uint32_t wordCount = n / 32 + (n % 32 ? 1 : 0);
  uint32_t stored = wordCount ? wordCount : 1;
  // The two extra words hold wordCount and bitCount. A vector of 33 bits takes 2 + 2 words, and
  // one of 0 bits still gets one data word.
  auto* v = static_cast<BitVector*>(arena->AllocZeroed(stored + 2, 4));
  v->wordCount = wordCount;
  v->bitCount = n;
  return v;
}

void BitVector::ClearAll() { std::memset(words, 0, wordCount * sizeof(uint32_t)); }

uint32_t BitVector::PopCount() const {
  uint32_t n = 0;
  for (uint32_t w = 0; w < wordCount && w * 32 < bitCount; ++w) {
    uint32_t bits = words[w];
    uint32_t left = bitCount - w * 32;
    // Bits past bitCount are not counted: for 40 bits the second word is masked with 0xFF. The
    // test also avoids a shift by 32, which is undefined.
    if (left < 32) bits &= (1u << left) - 1;
    n += uint32_t(__builtin_popcount(bits));
  }
  return n;
}

void SparseSet::Construct(uint32_t n, BumpArena* arena) {
  count = 0;
  universe = n;
  // Small universes use two arrays, larger ones a bit vector; a non-null bits tells the other
  // methods which form is in use. Insert and Remove maintain count in the array form alone.
  if (n <= kSparseSetArrayLimit) {
    dense = static_cast<uint32_t*>(arena->AllocZeroed(n, 4));
    sparse = static_cast<uint32_t*>(arena->AllocZeroed(n, 4));
    bits = nullptr;
  } else {
    dense = nullptr;
    sparse = nullptr;
    bits = BitVector::Create(n, arena);
  }
}

bool SparseSet::Contains(uint32_t n) const {
  if (n >= universe) return false;
  if (bits) return bits->Test(n);
  // Both arrays must agree, so stale sparse entries do no harm and Clear can simply zero count.
  return sparse[n] < count && dense[sparse[n]] == n;
}

void SparseSet::Insert(uint32_t n) {
  if (n >= universe) return;
  if (bits) {
    bits->Set(n);
  } else if (!Contains(n)) {
    sparse[n] = count;
    dense[count++] = n;
  }
}

void SparseSet::Remove(uint32_t n) {
  if (n >= universe) return;
  if (bits) {
    bits->Clear(n);
  } else if (Contains(n)) {
    // The last member fills the hole, which changes the order: removing 4 from {4, 9, 2} leaves
    // {2, 9}.
    uint32_t last = dense[--count];
    dense[sparse[n]] = last;
    sparse[last] = sparse[n];
  }
}

void SparseSet::Clear() {
  if (bits) bits->ClearAll();
  count = 0;
}

// The array form gives members in dense order, the bit form in ascending order. For bits 3, 40 and
// 41, index 2 skips word 0 with one bit seen, then finds bit 9 of word 1, which is 41. An index
// past the end gives 0, which can also be a member.
uint32_t SparseSet::ElementAt(uint32_t i) const {
  if (!bits) return i < count ? dense[i] : 0;
  for (uint32_t w = 0, seen = 0; w < bits->wordCount; ++w) {
    uint32_t word = bits->words[w];
    if (w + 1 == bits->wordCount && bits->bitCount % 32) word &= (1u << (bits->bitCount % 32)) - 1;
    const uint32_t here = uint32_t(__builtin_popcount(word));
    if (seen + here <= i) {
      seen += here;
      continue;
    }
    for (uint32_t b = 0; b < 32; ++b)
      if ((word >> b & 1) && seen++ == i) return w * 32 + b;
  }
  return 0;
}

// One below the largest signed 32-bit value, so adding 1 still does not overflow an int32_t.
void SetToLargeInt(uint32_t* word) { *word = 0x7FFFFFFE; }
