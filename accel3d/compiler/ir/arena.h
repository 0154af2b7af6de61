// Bump arenas and the containers built on them. Nothing here returns NULL or throws a C++
// exception of its own: running out of memory leaves the compile through CompileContext::AllocOrFail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

struct CompileContext;

constexpr uint32_t kArenaMinChunkBytes = 12248;

struct ArenaChunk {
  ArenaChunk* next;
  uint32_t size;  // bytes, header included
};
static_assert(sizeof(ArenaChunk) == 8);

struct BumpArena {
  CompileContext* context;
  ArenaChunk* chunks;  // most recent first
  uint8_t* current;
  uint32_t spareWord;
  uint8_t* end;
  void* recent;
  uint32_t spare[4];
  bool rewind;

  void* Alloc(uint32_t n);
  void* AllocZeroed(uint32_t count, uint32_t size);
  void Grow(uint32_t n);
  void Free(void* block);
  void Reset();
};

// Objects with a virtual destructor carry their arena in the word in front of them.
template <class T, class... Args>
T* ArenaNew(BumpArena* arena, Args&&... args) {
  static_assert(alignof(T) <= 4, "arena objects are 4-byte aligned");
  auto* mem = static_cast<uint8_t*>(arena->Alloc(sizeof(T) + 4));
  *reinterpret_cast<BumpArena**>(mem) = arena;
  return new (mem + 4) T(std::forward<Args>(args)...);
}

inline BumpArena* ArenaOf(const void* object) {
  return *reinterpret_cast<BumpArena* const*>(static_cast<const uint8_t*>(object) - 4);
}

template <class T>
void ArenaDelete(T* object) {
  if (!object) return;
  BumpArena* arena = ArenaOf(object);
  object->~T();
  arena->Free(reinterpret_cast<uint8_t*>(object) - 4);
}

using CompareFn = int32_t (*)(uintptr_t left, uintptr_t right);

// Growable array of pointer-sized words.
struct GrowArray {
  uint32_t capacity;
  uint32_t size;
  uintptr_t* data;
  BumpArena* arena;

  static GrowArray* Create(BumpArena* arena, uint32_t capacity);
  uintptr_t* At(uint32_t i);
  uintptr_t* AtOrNull(uint32_t i) const { return i < size ? data + i : nullptr; }
  uintptr_t* Grow(uint32_t i);
  uintptr_t* InsertAt(uint32_t i);
  uint32_t RemoveAt(uint32_t i);
  bool RemoveValue(uintptr_t p);
  void Append(uintptr_t value) { *At(size) = value; }
  // Appends at index size and answers the slot (opt/regions.cpp).
  uintptr_t* PushBack(uintptr_t value);
  void ShellSort(CompareFn compare);
  void BubbleSort(CompareFn compare);
};

using EqualFn = int32_t (*)(uintptr_t element, uintptr_t key);  // 0 when equal
using HashFn = uint32_t (*)(uintptr_t key);

struct HashTable {
  uint32_t bucketCount;
  uint32_t count;
  GrowArray** buckets;
  EqualFn equal;
  HashFn hash;
  BumpArena* arena;

  void Construct(BumpArena* arena, EqualFn equal, HashFn hash, uint32_t minBuckets);
  uint32_t Insert(uintptr_t element);
  void Rehash();
  uintptr_t Find(uintptr_t key) const;
  void Remove(uintptr_t key);
  void FreeBuckets();
  GrowArray* BucketFor(uintptr_t key) const { return buckets[hash(key) & (bucketCount - 1)]; }
};

struct KeyedEntry {
  uintptr_t key;
  uintptr_t value;
};

// Buckets hold KeyedEntry pointers, newest first.
struct KeyedTable : HashTable {
  void Insert(uintptr_t key, uintptr_t value);
  void Rehash();
  uintptr_t Find(uintptr_t key) const;
  void Clear();
};

struct HashTableIter {
  const HashTable* table;
  uint32_t bucketIndex;
  GrowArray* bucket;
  uint32_t elementIndex;  // one past the current element of the bucket
  uintptr_t current;      // 0 when the walk is finished

  void Init(const HashTable* t);
  void Next();
};

uint32_t HashModPrime(uintptr_t key);

struct BitVector {
  uint32_t wordCount;
  uint32_t bitCount;
  uint32_t words[1];  // wordCount words

  static BitVector* Create(uint32_t n, BumpArena* arena);
  void Set(uint32_t n) { words[n / 32] |= 1u << (n % 32); }
  void Clear(uint32_t n) { words[n / 32] &= ~(1u << (n % 32)); }
  bool Test(uint32_t n) const { return (words[n / 32] >> (n % 32)) & 1u; }
  void ClearAll();
  // Set bits among the first bitCount; stray bits past it in the last word do not count.
  uint32_t PopCount() const;
  // The first position of n clear bits, trying only multiples of step (0: every position) moved
  // by offset; -1 when none (opt/indexed_temps.cpp).
  int32_t FindClearRun(uint32_t n, uint32_t step, uint32_t offset) const;
  // Searches and word operations of register allocation (regalloc); -1 when nothing is found.
  int32_t FindFirstSet() const;
  int32_t FindNextSet(uint32_t after) const;
  int32_t FindLastClear() const;
  void OrWith(const BitVector* other);
  bool Extend(uint32_t k);
  static bool UpdateLiveIn(const BitVector* out, BitVector* in, const BitVector* def);
};

constexpr uint32_t kSparseSetArrayLimit = 0x7FFFF;

struct SparseSet {
  uint32_t* dense;
  uint32_t* sparse;
  uint32_t count;
  BitVector* bits;  // instead of the arrays for large universes
  uint32_t universe;

  void Construct(uint32_t n, BumpArena* arena);
  // Members must lie below the universe; others are ignored.
  void Insert(uint32_t n);
  void Remove(uint32_t n);
  bool Contains(uint32_t n) const;
  void Clear();
  // The i-th member: in insertion order for the arrays (moved by removals), in ascending order for
  // the bit form; 0 when there is none.
  uint32_t ElementAt(uint32_t i) const;
};

void SetToLargeInt(uint32_t* word);
