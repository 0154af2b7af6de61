/*
 * Checks the bump arena of the compiler context and the containers that take their memory from it:
 * a growable array, two hash tables, a bit vector and a sparse set. The tests run on
 * ContextFixture, using its context for the arena and its alloc to count live chunks or make an
 * allocation fail. Running out of memory leaves the running code through the exit that Exits()
 * catches, with the reason in resultCode. Zero does double duty in the containers: new array
 * elements read 0, and 0 also means not found, end of iteration or past the last member.
 */
#include <vector>

#include "arena.h"
#include "test_support.h"

namespace {

using ArenaTest = ContextFixture;

// One-byte requests take 4 bytes, so two of them use 8 and a request of kArenaMinChunkBytes - 8
// ends exactly at the chunk's end. A chunk is 8 bytes larger than the space it offers: 20000 gives
// 20008. The newest chunk heads the list.
TEST_F(ArenaTest, AllocRoundsAndChunksAreSizedByRequest) {
  BumpArena* a = context->PassArena();
  auto* p = static_cast<uint8_t*>(a->Alloc(1));
  auto* q = static_cast<uint8_t*>(a->Alloc(1));
  EXPECT_EQ(q - p, 4);
  EXPECT_EQ(a->chunks->size, kArenaMinChunkBytes + 8);
  a->Alloc(kArenaMinChunkBytes - 8);  // fills the chunk exactly
  EXPECT_EQ(a->current, a->end);
  a->Alloc(20000);
  EXPECT_EQ(a->chunks->size, 20008u);
  EXPECT_EQ(a->chunks->next->size, kArenaMinChunkBytes + 8);
}

// With rewind set, freeing the latest block moves current back to its start, so the next request
// gets the same address. The values written to the first and last words must be gone by then,
// because callers rely on fresh memory being zero.
TEST_F(ArenaTest, FreshMemoryReadsZeroAfterRewind) {
  BumpArena* a = context->PassArena();
  a->rewind = true;
  auto* p = static_cast<uint32_t*>(a->Alloc(16));
  p[0] = p[3] = 0xDEADBEEF;
  a->Free(p);
  EXPECT_EQ(a->current, reinterpret_cast<uint8_t*>(p));
  auto* again = static_cast<uint32_t*>(a->Alloc(16));
  EXPECT_EQ(again, p);
  EXPECT_EQ(again[0], 0u);
  EXPECT_EQ(again[3], 0u);
}

// Only the latest block can be given back. Moving current back to an older one would hand out the
// memory of the block after it a second time.
TEST_F(ArenaTest, FreeOfAnOlderBlockOrWithoutRewindChangesNothing) {
  BumpArena* a = context->PassArena();
  a->rewind = true;
  void* older = a->Alloc(8);
  a->Alloc(8);
  uint8_t* cur = a->current;
  a->Free(older);
  EXPECT_EQ(a->current, cur);
  a->rewind = false;
  void* last = a->Alloc(8);
  cur = a->current;
  a->Free(last);
  EXPECT_EQ(a->current, cur);
}

TEST_F(ArenaTest, ResetReturnsEveryChunk) {
  BumpArena* a = context->PassArena();
  size_t before = alloc.live.size();
  // Two requests of 15000 bytes do not share a chunk, so five requests make five live allocations.
  for (int i = 0; i < 5; ++i) a->Alloc(15000);
  EXPECT_EQ(alloc.live.size(), before + 5);
  a->Reset();
  EXPECT_EQ(alloc.live.size(), before);
  EXPECT_EQ(a->chunks, nullptr);
  EXPECT_NE(a->Alloc(4), nullptr) << "a reset arena grows again";
}

TEST_F(ArenaTest, ChunkFailureTakesTheExitWithOutOfMemory) {
  alloc.failAt = alloc.calls;
  EXPECT_TRUE(Exits([&] { context->PassArena()->Alloc(4); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
  // Sizes near the 32-bit limit must fail instead of wrapping: 0xFFFFFFFF rounded up to a multiple
  // of 4 would become 0, and so would the product 0x10000 * 0x10000.
  EXPECT_TRUE(Exits([&] { context->PassArena()->Alloc(0xFFFFFFFFu); }));
  EXPECT_TRUE(Exits([&] { context->PassArena()->AllocZeroed(0x10000, 0x10000); }));
}

// At() grows the array to hold the index asked for. The capacity doubles until it exceeds the
// index, 2 to 4 to 8 for index 5 and 8 to 16 to 32 for index 20, while size becomes index + 1.
TEST_F(ArenaTest, GrowArrayAtExtends) {
  GrowArray* g = GrowArray::Create(context->PassArena(), 2);
  *g->At(5) = 0;
  EXPECT_EQ(g->capacity, 8u);
  EXPECT_EQ(g->size, 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(*g->At(i), 0u);
  *g->At(1) = 11;
  *g->At(20) = 7;
  EXPECT_EQ(g->capacity, 32u);
  EXPECT_EQ(*g->At(1), 11u) << "elements survive growth";
  GrowArray* empty = GrowArray::Create(context->PassArena(), 0);
  *empty->At(3) = 9;
  EXPECT_EQ(empty->capacity, 4u) << "capacity 0 still grows";
}

// No power of two in 32 bits exceeds 0x80000000: doubling from 2 reaches that value and then wraps
// to 0, so growth by doubling alone would not end.
TEST_F(ArenaTest, GrowArrayHugeIndexFailsInsteadOfLooping) {
  GrowArray* g = GrowArray::Create(context->PassArena(), 2);
  EXPECT_TRUE(Exits([&] { g->At(0x80000000u); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
  EXPECT_TRUE(Exits([&] { g->At(0xFFFFFFFFu); }));
}

// InsertAt(1) turns 1, 2, 3 into 1, 9, 2, 3. InsertAt(6) then fills the gap with zeros: 1, 9, 2,
// 3, 0, 0, 5.
TEST_F(ArenaTest, GrowArrayInsertRemove) {
  GrowArray* g = GrowArray::Create(context->PassArena(), 2);
  for (uintptr_t v : {1, 2, 3}) g->Append(v);
  *g->InsertAt(1) = 9;
  EXPECT_EQ(g->size, 4u);
  EXPECT_EQ(g->data[0], 1u);
  EXPECT_EQ(g->data[1], 9u);
  EXPECT_EQ(g->data[3], 3u);
  *g->InsertAt(6) = 5;  // beyond the end
  EXPECT_EQ(g->size, 7u);
  EXPECT_EQ(g->data[4], 0u);
  // Removal closes the gap and keeps the order, and the vacated last slot reads 0. The result here
  // is 5, not the removed 9; an index past the end returns the size.
  EXPECT_EQ(g->RemoveAt(1), 5u);
  EXPECT_EQ(g->data[1], 2u);
  EXPECT_EQ(g->data[6], 0u);
  EXPECT_EQ(g->RemoveAt(40), g->size);
  EXPECT_TRUE(g->RemoveValue(5));
  EXPECT_FALSE(g->RemoveValue(5));
}

// Orders by the bits above the low byte, so the low byte can tell apart elements that compare
// equal.
int32_t CompareHigh(uintptr_t a, uintptr_t b) { return int32_t(a >> 8) - int32_t(b >> 8); }

TEST_F(ArenaTest, Sorts) {
  GrowArray* g = GrowArray::Create(context->PassArena(), 2);
  const uintptr_t values[] = {0x500, 0x100, 0x900, 0x300, 0x300, 0x200, 0x800, 0x700, 0x400, 0x600, 0x000};
  for (uintptr_t v : values) g->Append(v);
  g->ShellSort(CompareHigh);
  for (uint32_t i = 1; i < g->size; ++i) EXPECT_LE(g->data[i - 1], g->data[i]);

  GrowArray* eq = GrowArray::Create(context->PassArena(), 2);
  for (uintptr_t v : {0x2A, 0x1B, 0x1C, 0x0D, 0x1E}) eq->Append(v);  // a run of equals with key 0
  // Puts the keys 2, 1, 1, 0, 1 above the low bytes, giving 0x22A, 0x11B, 0x11C, 0x00D, 0x11E.
  for (uint32_t i = 0; i < 5; ++i) eq->data[i] |= uintptr_t(i == 0 ? 2 : i == 3 ? 0 : 1) << 8;
  eq->BubbleSort(CompareHigh);
  // Ascending; the equal elements 0x11B, 0x11C, 0x11E end up in reverse order.
  const uintptr_t want[] = {0x00D, 0x11E, 0x11C, 0x11B, 0x22A};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(eq->data[i], want[i]) << i;
}

// The tables expect 0 for a match, as from a comparison, not true.
int32_t EqualWord(uintptr_t e, uintptr_t k) { return e == k ? 0 : 1; }
// Low byte is the key, the rest tells equal keys apart.
int32_t EqualLowByte(uintptr_t e, uintptr_t k) { return (e & 0xFF) == (k & 0xFF) ? 0 : 1; }
uint32_t HashLowByte(uintptr_t k) { return uint32_t(k & 0xFF); }

// The bucket count is rounded up to a power of two and is at least 2: 1 gives 2, 100 gives 128,
// and 1024 stays.
TEST_F(ArenaTest, HashTableBuckets) {
  HashTable t;
  t.Construct(context->PassArena(), EqualWord, HashModPrime, 1);
  EXPECT_EQ(t.bucketCount, 2u);
  HashTable big;
  big.Construct(context->PassArena(), EqualWord, HashModPrime, 1024);
  EXPECT_EQ(big.bucketCount, 1024u);
  HashTable odd;
  odd.Construct(context->PassArena(), EqualWord, HashModPrime, 100);
  EXPECT_EQ(odd.bucketCount, 128u);
}

// Insert returns the number of entries after the insertion. The 40 entries outgrow two buckets,
// and all must still be found after the table has rehashed.
TEST_F(ArenaTest, HashTableInsertFindRemoveAndRehash) {
  HashTable t;
  t.Construct(context->PassArena(), EqualWord, HashModPrime, 2);
  for (uintptr_t k = 1; k <= 40; ++k) EXPECT_EQ(t.Insert(k * 7), uint32_t(k));
  EXPECT_GT(t.bucketCount, 2u);
  for (uintptr_t k = 1; k <= 40; ++k) EXPECT_EQ(t.Find(k * 7), k * 7);
  EXPECT_EQ(t.Find(3), 0u);
  t.Remove(14);
  EXPECT_EQ(t.Find(14), 0u);
  EXPECT_EQ(t.count, 39u);
  HashTableIter it;
  uint32_t seen = 0;
  for (it.Init(&t); it.current; it.Next()) ++seen;
  EXPECT_EQ(seen, 39u);
}

// A rehash must keep the order within a bucket; if it reversed the chain, the oldest of the equal
// keys would be found first. Remove takes out the newest, which uncovers the one before it.
TEST_F(ArenaTest, HashTableFindsTheNewestOfEqualKeysAcrossRehash) {
  HashTable t;
  t.Construct(context->PassArena(), EqualLowByte, HashLowByte, 2);
  t.Insert(0x105);
  t.Insert(0x205);
  EXPECT_EQ(t.Find(0x05), 0x205u);
  t.Insert(0x305);  // three in one bucket of two: rehash
  EXPECT_EQ(t.bucketCount, 4u);
  EXPECT_EQ(t.Find(0x05), 0x305u);
  t.Remove(0x05);
  EXPECT_EQ(t.Find(0x05), 0x205u);
}

TEST_F(ArenaTest, IteratorOrder) {
  HashTable t;
  t.Construct(context->PassArena(), EqualLowByte, HashLowByte, 4);
  for (uintptr_t v : {0x101, 0x102, 0x201, 0x003}) t.Insert(v);
  std::vector<uintptr_t> order;
  HashTableIter it;
  for (it.Init(&t); it.current; it.Next()) order.push_back(it.current);
  // Buckets come in ascending order and the newest entry of a bucket first: 0x201 precedes 0x101
  // in bucket 1, followed by buckets 2 and 3.
  EXPECT_EQ(order, (std::vector<uintptr_t>{0x201, 0x101, 0x102, 0x003}));
  HashTable empty;
  empty.Construct(context->PassArena(), EqualWord, HashModPrime, 4);
  it.Init(&empty);
  EXPECT_EQ(it.current, 0u);
}

// An identical key and value pair is stored once, while a new value for a known key becomes a
// further entry that hides the earlier one.
TEST_F(ArenaTest, KeyedTable) {
  KeyedTable t;
  t.Construct(context->PassArena(), EqualWord, HashModPrime, 2);
  t.Insert(5, 50);
  t.Insert(5, 50);
  EXPECT_EQ(t.count, 1u);
  t.Insert(5, 51);
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.Find(5), 51u);
  t.Insert(7, 70);  // the bucket of 5 and 7 now holds three: rehash
  EXPECT_EQ(t.Find(5), 51u) << "the later value wins after a rehash too";
  EXPECT_EQ(t.Find(7), 70u);
  EXPECT_EQ(t.Find(9), 0u);
  t.Clear();
  EXPECT_EQ(t.Find(5), 0u);
  EXPECT_EQ(t.count, 0u);
}

TEST_F(ArenaTest, BitVectorAndSparseSet) {
  BitVector* v = BitVector::Create(33, context->PassArena());
  EXPECT_EQ(v->wordCount, 2u);
  EXPECT_EQ(v->bitCount, 33u);
  v->Set(32);
  EXPECT_EQ(v->words[1], 1u);
  EXPECT_TRUE(v->Test(32));
  v->Set(0);
  // PopCount must ignore the unused bits of the last word, so only bits 0 and 32 count.
  v->words[1] |= 0x80000000u;  // past the 33 bits
  EXPECT_EQ(v->PopCount(), 2u);
  v->ClearAll();
  EXPECT_FALSE(v->Test(32));
  EXPECT_EQ(v->PopCount(), 0u);

  // The size of the range picks the form: 65536 gets a dense array, 0x80000 a bit vector. The
  // dense form does not keep members sorted, whereas the bit vector yields them in ascending
  // order.
  SparseSet small;
  small.Construct(65536, context->PassArena());
  EXPECT_NE(small.dense, nullptr);
  EXPECT_EQ(small.bits, nullptr);
  SparseSet large;
  large.Construct(0x80000, context->PassArena());
  EXPECT_EQ(large.dense, nullptr);
  ASSERT_NE(large.bits, nullptr);
  EXPECT_EQ(large.bits->bitCount, 0x80000u);
  // The i-th member in either form; 0 past the last.
  for (uint32_t n : {7u, 3u, 40000u}) small.Insert(n);
  small.Remove(7);
  EXPECT_EQ(small.ElementAt(0), 40000u);  // the last member fills the removed one's place
  EXPECT_EQ(small.ElementAt(1), 3u);
  EXPECT_EQ(small.ElementAt(2), 0u);
  for (uint32_t n : {0x7FFFFu, 5u, 64u, 31u, 32u}) large.Insert(n);
  const uint32_t ascending[] = {5u, 31u, 32u, 64u, 0x7FFFFu};
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(large.ElementAt(k), ascending[k]) << k;
  EXPECT_EQ(large.ElementAt(5), 0u);

  uint32_t w = 0;
  SetToLargeInt(&w);
  EXPECT_EQ(w, 0x7FFFFFFEu);
}

}  // namespace
