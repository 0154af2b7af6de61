// Records of the software vertex engine: creation record, callback set, block header, element lists and
// the aligned-block routines every growable block of the engine goes through.
#pragma once
#include "d3d/d3d_workers.h"
#include "win/types.h"

// Status numbers of the engine; they travel up unchanged.
constexpr DWORD SWV_OK = 0;
constexpr DWORD SWV_ERR_MISSING = 1;      // missing argument, interpreted-mode creation, failed compiler bridge
constexpr DWORD SWV_ERR_INVALID = 2;      // invalid request
constexpr DWORD SWV_ERR_NOMEMORY = 3;
constexpr DWORD SWV_ERR_UNSUPPORTED = 4;

// The services every allocation and cache of the engine goes through. The last argument of every cache
// call is 1; the host's services ignore it.
using PFN_SwvAlloc = void* (*)(DWORD cjSize);  // zero-filled block or null
using PFN_SwvFree = void (*)(void* pvBlock, DWORD cjSize);
using PFN_SwvCacheCreate = void* (*)(void* pvUser, DWORD cjKey, DWORD one);
using PFN_SwvCacheDestroy = void (*)(void* pvCache, void* pvUser, DWORD one);
using PFN_SwvCacheInsert = DWORD (*)(void* pvCache, void* pvUser, void* pvValue, DWORD cjValue, const void* pvKey,
                                     DWORD one);  // 1 stored, 0 not
using PFN_SwvCacheFind = void* (*)(void* pvCache, void* pvUser, const void* pvKey, DWORD one);
using PFN_SwvCacheRemove = void (*)(void* pvCache, void* pvUser, const void* pvKey, DWORD one);

struct SwvCallbacks {
  PFN_SwvAlloc pfnAlloc;    // 0
  PFN_SwvAlloc pfnAlloc2;   // 1: second pool; its blocks go back through pfnFree2
  PFN_SwvFree pfnFree;      // 2
  PFN_SwvFree pfnFree2;     // 3
  void* pvUser;             // 4: handed back to the cache services
  PFN_SwvCacheCreate pfnCacheCreate;  // 5: null runs the engine without a program cache
  PFN_SwvCacheDestroy pfnCacheDestroy;
  PFN_SwvCacheInsert pfnCacheInsert;
  PFN_SwvCacheFind pfnCacheFind;
  PFN_SwvCacheRemove pfnCacheRemove;  // 9
};
static_assert(sizeof(SwvCallbacks) == 40);
static_assert(offsetof(SwvCallbacks, pvUser) == 16 && offsetof(SwvCallbacks, pfnCacheRemove) == 36);

// Shader-compiler entries as the creator hands them on.
using PFN_SwvCompilerCreate = void* (*)(void* pCreate, void* pReply, DWORD zero);
using PFN_SwvCompilerCompile = DWORD (*)(void* hCompiler, void* pInput, void* pOutput);
using PFN_SwvCompilerDestroy = DWORD (*)(void* hCompiler);
using PFN_SwvDebug = void (*)(DWORD, DWORD, DWORD, DWORD);

constexpr DWORD SWV_LIMIT_COUNT = 13;

// CPU capability mask bits (bit 4 unused).
constexpr DWORD SWV_CAP_SSE = 0x1;
constexpr DWORD SWV_CAP_SSE2 = 0x2;
constexpr DWORD SWV_CAP_SSE3 = 0x4;
constexpr DWORD SWV_CAP_SSSE3 = 0x8;
constexpr DWORD SWV_CAP_SSE41 = 0x20;
constexpr DWORD SWV_CAP_SSE42 = 0x40;
constexpr DWORD SWV_CAP_SSE4A = 0x80;
constexpr DWORD SWV_CAP_EXT11 = 0x100;        // extended leaf 0x80000001, ECX bit 11
constexpr DWORD SWV_CAP_TARGET64 = 0x800000;  // only through the debug target override

// Filled by the creator on its stack, read once at creation.
struct SwvCreateParams {
  DWORD ulModeFlags;
  DWORD ulContextFlags;
  DWORD aulLimits[SWV_LIMIT_COUNT];
  DWORD ulCpuCaps;
  DWORD ulCpuType;  // 0-5; bits 8 and up override the emitter's tuning
  SwvCallbacks callbacks;
  PFN_SwvCompilerCreate pfnCompilerCreate;
  PFN_SwvCompilerCompile pfnCompilerCompile;
  PFN_SwvCompilerDestroy pfnCompilerDestroy;
  void* pEngineOut;  // the engine's data address on success
  PFN_SwvDebug pfnDebug;
  // Handed to the execution context as one group.
  const WorkerSetEntry* pWorkerTable;
  DWORD ulWorkerCount;
  DWORD ulThreadParam;
};
static_assert(offsetof(SwvCreateParams, aulLimits) == 8);
static_assert(offsetof(SwvCreateParams, ulCpuCaps) == 60 && offsetof(SwvCreateParams, callbacks) == 68);
static_assert(offsetof(SwvCreateParams, pfnCompilerCreate) == 108 && offsetof(SwvCreateParams, pEngineOut) == 120);
static_assert(offsetof(SwvCreateParams, pWorkerTable) == 128 && sizeof(SwvCreateParams) == 140);

// In front of the data of every block the engine allocates itself.
constexpr DWORD SWV_BLOCK_SECOND_POOL = 0x1;  // came from pfnAlloc2, goes back through pfnFree2
constexpr DWORD SWV_BLOCK_NOT_OWNED = 0x2;    // the reallocation routines never free it
struct SwvBlockHeader {
  void* pvRaw;
  DWORD cjRequested;
  DWORD cjData;
  DWORD flFlags;
};
static_assert(sizeof(SwvBlockHeader) == 16 && offsetof(SwvBlockHeader, flFlags) == 12);

inline SwvBlockHeader* pSwvBlockHeader(void* pvData) { return static_cast<SwvBlockHeader*>(pvData) - 1; }

// Frees a block through the free service its header names.
void vSwvBlockFree(const SwvCallbacks* pCallbacks, void* pvData);

void* pSwvAlignedAlloc(const SwvCallbacks* pCallbacks, DWORD ulAlign, DWORD cjSize);
// The same from the pair the flags name, the flags kept in the header.
void* pSwvAlignedAllocFlags(const SwvCallbacks* pCallbacks, DWORD ulAlign, DWORD cjSize, DWORD flFlags);
void* pSwvAlignedRealloc(DWORD ulAlign, DWORD cjSize, void* pvOld, const SwvCallbacks* pCallbacks);
void* pSwvAlignedReplace(void* pvOld, DWORD ulAlign, const SwvCallbacks* pCallbacks, DWORD cjSize);

// ---- vertex-input elements ----
constexpr DWORD SWV_ELEMENT_STREAM = 1;
constexpr DWORD SWV_ELEMENT_TYPE_MASK = 0x0FFFFFFF;  // bits 28-31 belong to the list's owner
constexpr DWORD SWV_ELEMENT_TYPE_LAST = 72;          // converted types above this have no data

struct SwvElement {
  DWORD ulKind;
  DWORD ulStream;
  DWORD ulOffset;
  DWORD ulType;
};
static_assert(sizeof(SwvElement) == 16);

// Writes an element type, keeping the owner's flag bits. Declaration type 17 (no data) becomes 0.
void vSwvSetElementType(SwvElement* pElement, DWORD ulDeclType);

struct SwvElementList {
  DWORD ulZero;
  void* pvExtra;  // null when no extra area was asked for
  SwvElement* pElements;
  DWORD ulCount;
};
static_assert(sizeof(SwvElementList) == 16);

// 32-bit words a converted element of the type takes; 0 for types without data.
DWORD ulSwvConvertedWords(DWORD ulType);

DWORD ulSwvElementsMissing(const SwvElementList* pA, const SwvElementList* pB);
// The same test for the fetched elements of every bound variant of a draw binding (stream, offset, type);
// an entry at a staging offset counts as missing.
struct SwvDrawRecord;
DWORD ulSwvBindingMissing(const SwvDrawRecord* pBinding, const SwvElementList* pB);
DWORD ulSwvStreamConvertedBytes(const SwvElementList* pList, DWORD ulStream);

// ---- engine instance and the request records it keeps pre-seeded ----
struct SwvEngine;

struct SwvCopyElementsRequest {
  SwvEngine* pEngine;
  const SwvElement* pElements;
  DWORD ulCount;
  DWORD cjExtra;
  SwvElementList* pListOut;
};
static_assert(sizeof(SwvCopyElementsRequest) == 20);

struct SwvFreeRequest {
  SwvEngine* pEngine;
  void* pvData;
};

DWORD dSwvCopyElementList(SwvCopyElementsRequest* pRequest);
// Frees a block the engine handed out (an element list); a null data pointer does nothing.
void vSwvFreeData(SwvFreeRequest* pRequest);
