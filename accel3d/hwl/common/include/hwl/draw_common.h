// What the draw emitters of both layers share: the per-kind index tables and the rounding of an
// instance group to the step rates of the instanced streams.
#pragma once
#include "win/types.h"

struct D3dContext;

constexpr ULONG HWL_DRAW_KINDS = 12;
// Indexed by draw kind; entry 12 is 0.
extern const ULONG kHwlPrimFirstIndexCount[HWL_DRAW_KINDS + 1];
extern const ULONG kHwlPrimIndexStep[HWL_DRAW_KINDS + 1];
extern const ULONG kHwlPrimIndexOverlap[HWL_DRAW_KINDS + 1];

// Indices of n primitives of a kind (n >= 1); 0xFFFFFFFF when the count does not fit in 32 bits.
ULONG ulHwlIndexCount(ULONG kind, ULONG n);
// n rounded down to a multiple of the least common multiple of the step rates of the instanced
// streams in use; n itself without such streams, 0 when that multiple exceeds n.
ULONG ulHwlRoundToStreamLcm(const D3dContext* context, ULONG n);

// The buffer-index draw's pieces, for both layers: the primitives of the next piece of a draw with
// `remaining` primitives left, at most `maxPrims` a piece (a tail shorter than one piece halves the
// last two), a piece that is not the last trimmed to an even count for strips and to a multiple of 4
// for lists. 0 for a fan longer than one piece: it cannot be split.
ULONG ulHwlIndexedPiece(ULONG kind, ULONG remaining, ULONG maxPrims);
// The index words the next piece starts after, of a piece of n primitives: its index count (four
// words a triangle for kind 1) less the kind's overlap.
ULONGLONG ullHwlPieceAdvance(ULONG kind, ULONG n);
// Bytes of index data a draw of n primitives reads from its first index on.
ULONGLONG ullHwlIndexBytes(ULONG kind, ULONG n, ULONG indexSize);

struct CmdBuf;
// Room for a draw packet: a buffer short of dwords or relocation entries is submitted and a new one
// begun (which re-runs the state check). False when even a fresh buffer cannot take it.
bool bHwlMakeDrawRoom(CmdBuf* cb, ULONG dwords, ULONG relocs);
// The draw preamble both layers write: primitive type, index type and instance count (7 dwords);
// answers the dword after it.
ULONG* pHwlWriteDrawPreamble(ULONG* p, ULONG type, ULONG indexType, ULONG instances);
