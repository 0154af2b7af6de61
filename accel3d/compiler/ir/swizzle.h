// Selector and write-mask words: byte i belongs to position i (0 x .. 3 w).
// Selector bytes name a component (0-3) or 4 for an unused position; write-mask bytes are 0 written,
// 1 not written, 2 written with 0.0, 3 written with 1.0; flag words hold 1 or 0 per position.
#pragma once

#include <cstdint>

namespace Swizzle {
uint32_t Compose(uint32_t a, uint32_t b);
bool IsReplicated(uint32_t s);
int32_t FirstUsed(uint32_t s);
bool Compatible(uint32_t a, uint32_t b);
bool Covers(uint32_t a, uint32_t b);
bool HasThreeOrMore(uint32_t w);
uint32_t FillUnusedFrom(uint32_t a, uint32_t b);
// Every unused byte (4) of *word takes other's byte.
inline void FillUnusedInPlace(uint32_t* word, uint32_t other) { *word = FillUnusedFrom(*word, other); }
int32_t ReplicatedComponent(uint32_t s);
inline int32_t SingleComponent(uint32_t s) { return ReplicatedComponent(s); }
bool IsIdentity(uint32_t s);
uint32_t UnusedMask(uint32_t s);
uint32_t MaskUnused(uint32_t s, uint32_t f);
uint32_t UsedFlags(uint32_t s);
uint32_t ToComponentFlags(uint32_t s);
uint32_t FillUnusedWithFirst(uint32_t s);
uint32_t DefaultForMask(uint32_t m);
uint32_t IdentityWhereUsed(uint32_t s);
uint32_t PlaceFirstUsed(uint32_t s, uint32_t code);
int32_t ReplicateIndex(uint32_t m);
inline bool IsReplicateConst(uint32_t m) { return ReplicateIndex(m) >= 0; }
}  // namespace Swizzle

namespace WriteMask {
void Merge(uint32_t* dst, uint32_t src);
uint32_t SetUnusedFrom(uint32_t a, uint32_t b);
uint32_t SetWrittenFrom(uint32_t a, uint32_t b);
uint32_t RemoveWritten(uint32_t a, uint32_t b);
int32_t FirstWritten(uint32_t m);
int32_t FirstUnwritten(uint32_t m);
uint32_t ToUsedFlags(uint32_t m);
uint32_t ToFlags(uint32_t m);
uint32_t FromFlags(uint32_t f);
uint32_t UnwrittenPick(uint32_t m, uint32_t w);
uint32_t Select(uint32_t m, uint32_t f);
uint32_t FromSwizzle(uint32_t s);
inline uint32_t FromSelectors(uint32_t s) { return FromSwizzle(s); }
uint32_t FromUsedPositions(uint32_t s);
}  // namespace WriteMask

// No component is written by both write masks.
bool SwizzleDisjoint(uint32_t maskA, uint32_t maskB);
