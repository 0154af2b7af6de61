// Surface-manager start and stop: the first start's reservations (primary, the miniport's
// regions, the requested blocks), the queue server's command heap and engine event, the probe of
// the Frame Buffer's placement parts, the 1112-byte start reply; a restart; the stop; the noted
// regions that reservations cut into.
#pragma once
#include "cmmqs_surface_manager.h"

struct CmmqsContext;
struct CmmqsHeap;
struct CmmqsHeapBlock;

// Start-request words (byte offsets).
constexpr ULONG CMMQS_START_CONTEXT_WORD48 = 4;
constexpr ULONG CMMQS_START_CONTEXT = 8;
constexpr ULONG CMMQS_START_CONTEXT_WORD52 = 20;
constexpr ULONG CMMQS_START_PRIMARY_SIZE = 32;
constexpr ULONG CMMQS_START_BLOCKS = 48;
constexpr ULONG CMMQS_START_BLOCK_COUNT = 15;
constexpr ULONG CMMQS_START_SUBMISSION = 288;
constexpr ULONG CMMQS_START_DISPLAY = 316;
constexpr ULONG CMMQS_START_AVAILABILITY = 324;
constexpr ULONG CMMQS_START_CAPABILITIES = 332;
constexpr ULONG CMMQS_START_FLAGS = 336;

constexpr ULONG CMMQS_BLOCK_DESCRIPTION_SIZE = 64;
constexpr ULONG CMMQS_PROBE_BYTES = 0x100000;

bool bCmmqsFirstStart(CmmqsSurfaceManager* manager, const ULONG* request);
bool bCmmqsRestart(CmmqsContext* context, const ULONG* request);
void vCmmqsStop(CmmqsSurfaceManager* manager, CmmqsContext* context);
bool bCmmqsReserveDisplayMemory(CmmqsSurfaceManager* manager, const ULONG* request, CmmqsContext* context);
void vCmmqsFillStartReply(CmmqsSurfaceManager* manager, ULONG* reply);
void vCmmqsDescribeBlock(const CmmqsHeap* heap, const CmmqsHeapBlock* block, BYTE description[64]);

bool bCmmqsSetUpEngineEvent(CmmqsSurfaceManager* manager, CmmqsClient* client, CmmqsContext* context,
                            ULONG poolClass);
void vCmmqsReleaseEngineEvent(CmmqsSurfaceManager* manager, CmmqsContext* context);

// Noted regions.
bool bCmmqsCutNote(ULONG poolId, ULONGLONG start, ULONGLONG length, CmmqsNotedRegion* note,
                   CmmqsNotedRegion* spare);
void vCmmqsCutNotes(CmmqsSurfaceManager* manager, ULONG poolId, ULONGLONG start, ULONGLONG length);
bool bCmmqsRangeOverlapsNotes(const CmmqsList* notes, ULONG poolId, ULONGLONG start, ULONGLONG length);

// The Frame Buffer room left for surfaces of type t.
ULONGLONG ullCmmqsRoomForType(const CmmqsSurfaceManager* manager, ULONG t);
