// A program's binding to the draw's declaration: the draw record with one bound variant per variant, the
// fetch-routine cache and the fetch routines that load four vertices' elements into the input registers.
#pragma once
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_engine.h"
#include "swvertex/swv_program.h"

constexpr DWORD SWV_USAGE_REMAP_ENTRIES = 64;
constexpr DWORD SWV_DECL_TYPE_LAST = 16;  // the declaration types with a byte size of their own
constexpr DWORD SWV_BIND_FAST_PATH = 0x2;
constexpr DWORD SWV_OFFSETS_DECLARED = 0xFF;  // the element-offset mode of a draw without converted copies
constexpr DWORD SWV_BIND_FAST_VARIANT1 = 0x1;  // a bound variant 1 on the fast path

struct SwvBoundVariant {
  DWORD aulReserved[3];
  DWORD flFlags;
  DWORD acjStreamBytes[16];
  DWORD cjSize;
  SwvBindingEntry* pEntries;
  DWORD ulEntries;
  LONG lRoutineOffset;
  DWORD aulUsedStreams[16];
  DWORD ulUsedStreams;
  const SwvCompiledVariant* pCompiled;  // word 41
  const SwvElementList* pDeclaration;
  DWORD ulReserved;
  // the binding entries follow
};
static_assert(sizeof(SwvBoundVariant) == 44 * 4 && offsetof(SwvBoundVariant, pCompiled) == 41 * 4 &&
              offsetof(SwvBoundVariant, pEntries) == 21 * 4 && offsetof(SwvBoundVariant, aulUsedStreams) == 24 * 4);

// The draw record: run parameter word 3 points at it.
struct SwvDrawRecord {
  DWORD ulReserved;
  void* pvExtra;  // the word after the record, or null for extra size 0
  DWORD ulZero;
  DWORD flFlags;  // OR of the bound variants' flags
  DWORD acjStreamBytes[16];
  DWORD cjSize;  // extra size + 248
  const SwvProgramRecord* pProgram;
  SwvBoundVariant* apBound[4];  // words 22-25, one per variant
  // The triangle-list processor's adaptive state and the average of its samples.
  DWORD ulKeptPerMille;  // the sample of the last draw
  DWORD aulCost[4];      // per vertex, one per strategy; 0 = not measured yet
  DWORD ulCountdown;
  DWORD ulTrial;
  DWORD ulBest;
  DWORD aulSamples[8];
  DWORD ulSampleIndex;
  DWORD ulSampleCount;
  DWORD ulSampleAverage;
  DWORD aulUnused[17];
};
static_assert(sizeof(SwvDrawRecord) == 62 * 4 && offsetof(SwvDrawRecord, apBound) == 22 * 4 &&
              offsetof(SwvDrawRecord, cjSize) == 20 * 4 && offsetof(SwvDrawRecord, ulKeptPerMille) == 26 * 4);

// The caller's request (seven words).
struct SwvDrawDesc {
  DWORD ulReserved;
  const SwvProgramRecord* pProgram;
  const SwvElementList* pDeclaration;
  const DWORD* pulUsageRemap;  // SWV_USAGE_REMAP_ENTRIES entries, or null
  DWORD cjExtra;
  DWORD ulOffsetMode;  // bit s: stream s in its declared layout, else staged; SWV_OFFSETS_DECLARED: none staged
  SwvDrawRecord* pDrawOut;
};
static_assert(sizeof(SwvDrawDesc) == 28);

struct SwvFetchCacheEntry {
  DWORD ulCrc;
  DWORD ulLookup2;
  BYTE ucCount;
  BYTE ucFastPath;   // bit 1
  BYTE ucVariant2;   // 2 for variant 2, else 0
  BYTE ucPad;
  LONG lRoutineOffset;
  DWORD acjStreamBytes[16];
};
static_assert(sizeof(SwvFetchCacheEntry) == 80);

struct SwvDrawReleaseDesc {
  SwvEngine* pEngine;
  SwvDrawRecord* pDraw;
};

// Binds every variant of the program to the declaration: 0; 2 for a program that is not a vertex program;
// 3 out of memory; 1 when a fetch routine cannot be stored; an emitter status. A failure frees the draw
// record it made.
DWORD dSwvCompileForDraw(SwvCompileState* pState, SwvDrawDesc* pDesc);
// Frees the bound variants and the draw record; counts one release. Always 0.
DWORD vSwvReleaseDrawBinding(SwvDrawReleaseDesc* pDesc, SwvCompileState* pState);
// The current variant's binding from the compiled variant's input map and the declaration. 0.
DWORD dSwvBuildDrawBinding(SwvCompileState* pState, const SwvCompiledVariant* pCompiled,
                           const SwvElementList* pDeclaration);
DWORD ulSwvStagingOffset(const SwvDrawDesc* pDesc, const SwvBindingEntry* pEntry);
// The current variant's fetch routine into the emitter's list: the emitter status.
DWORD dSwvGenerateFetchRoutine(SwvCompileState* pState, const SwvDrawDesc* pDesc);
DWORD dSwvBuildBoundVariants(SwvCompileState* pState, const SwvDrawDesc* pDesc, DWORD ulVariantMask);

// Component count of an element type in the staging layout; byte size of a declaration element.
DWORD ulSwvStagingComponents(DWORD ulType);
DWORD ulSwvElementBytes(DWORD ulType);
