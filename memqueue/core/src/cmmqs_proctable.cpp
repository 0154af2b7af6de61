// The procedure table and the trivial procedures.
#include "cmmqs_procedures.h"
#include "cmmqs_process_cleanup.h"
#include "cmmqs_window.h"
#include "memqueue/cmmqs_status.h"

// Fills slot 1 of the table below. The table holds its routines as void pointers, so the compiler
// no longer checks parameters or results: a caller has to cast a slot back to the routine's exact
// function type, and any change to a signature here must be matched by hand wherever the slot is
// called. The routine is kept apart from ulCmmqsReturnOne because that one takes an argument, even
// though both answer 1.
ULONG CMMQS_PROC ulCmmqsReturnOne1() { return 1; }
// Slot 2 can be called like its neighbours but yields no result, so a caller must not read one.
// Among the rows listed below only ids 0 and 91 are null; code that indexes the table has to rule
// those two out, and any id above CMMQS_PROC_LAST, before it calls through a slot.
void CMMQS_PROC vCmmqsNop() {}

// Slot 3 compares the caller's interface version with the one this library was built for. The
// answer is TRUE or FALSE, not one of the status codes other procedures return. Word 0 must be at
// least 16 and word 1 must hold the version; nothing else in the record is read, and nothing is
// written to it. With word 0 at 12 the answer is FALSE even if the version matches, while 16 or 64
// lets the comparison decide.
BOOL CMMQS_PROC bCmmqsCheckInterfaceVersion(const ULONG* record) {
  // The order matters: the null test guards the read of word 0, and word 0 has to pass before word
  // 1 is touched. A larger count is accepted, so a caller may pass a longer record as long as its
  // first two words keep their meaning.
  if (!record || record[0] < 16) return FALSE;
  // Only an exact match passes. A higher version is refused just like a lower one, so changing
  // CMMQS_INTERFACE_VERSION turns away callers that still pass the previous value.
  return record[1] == CMMQS_INTERFACE_VERSION ? TRUE : FALSE;
}

// Slot 45 ignores its single argument and answers 1. The unused parameter still belongs to the
// function type a caller must cast the slot to, so it cannot be dropped in favour of
// ulCmmqsReturnOne1.
ULONG CMMQS_PROC ulCmmqsReturnOne(ULONG) { return 1; }
// Shared by the unsupported ids whose function type has a context and two pointers: 4, 5, 12, 14,
// 18, 19, 51, 90, 93, 96, 97 and 99. None of the arguments is looked at, so null is accepted and
// output buffers keep their contents; the caller learns of the refusal from the return value
// alone. To implement one of these ids, replace its row in the table and leave this routine for
// the others.
ULONG CMMQS_PROC ulCmmqsUnsupported(CmmqsContext*, void*, void*) { return CMMQS_UNSUPPORTED; }
// The two-argument form, used for ids 8, 22, 94 and 98. Pick between the two forms by the
// parameter list the id's callers use, not by the result, which is the same for both.
ULONG CMMQS_PROC ulCmmqsUnsupported2(CmmqsContext*, void*) { return CMMQS_UNSUPPORTED; }

// One row per id.
void* const g_apvCmmqsProcedures[CMMQS_PROC_LAST + 1] = {
    nullptr,  // 0: invalid
    reinterpret_cast<void*>(&ulCmmqsReturnOne1),  // 1
    reinterpret_cast<void*>(&vCmmqsNop),  // 2
    reinterpret_cast<void*>(&bCmmqsCheckInterfaceVersion),  // 3
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 4
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 5
    reinterpret_cast<void*>(&ulCmmqsAllocResourceIds),  // 6
    reinterpret_cast<void*>(&ulCmmqsQueryMemoryStatistics),  // 7
    reinterpret_cast<void*>(&ulCmmqsUnsupported2),  // 8
    reinterpret_cast<void*>(&ulCmmqsEvictSurface),  // 9
    reinterpret_cast<void*>(&ulCmmqsFreeSurface),  // 10
    reinterpret_cast<void*>(&ulCmmqsQueryHeapInfo),  // 11
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 12
    reinterpret_cast<void*>(&ulCmmqsCountClients),  // 13
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 14
    reinterpret_cast<void*>(&ulCmmqsProc15),  // 15
    reinterpret_cast<void*>(&ulCmmqsProc16),  // 16
    reinterpret_cast<void*>(&ulCmmqsHaltEngines),  // 17
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 18
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 19
    reinterpret_cast<void*>(&ulCmmqsOpenClient),  // 20
    reinterpret_cast<void*>(&ulCmmqsFreeResourceIds),  // 21
    reinterpret_cast<void*>(&ulCmmqsUnsupported2),  // 22
    reinterpret_cast<void*>(&ulCmmqsCloseClient),  // 23
    reinterpret_cast<void*>(&ulCmmqsReturnZero),  // 24
    reinterpret_cast<void*>(&pCmmqsAllocMem),  // 25
    reinterpret_cast<void*>(&bCmmqsQueryDeviceAttribute),  // 26
    reinterpret_cast<void*>(&bCmmqsSetWindowConsumer),  // 27
    reinterpret_cast<void*>(&ulCmmqsDestroyContext),  // 28
    reinterpret_cast<void*>(&ulCmmqsHandOverContext),  // 29
    reinterpret_cast<void*>(&ulCmmqsMakeContextCurrent),  // 30
    reinterpret_cast<void*>(&ulCmmqsCloseContext),  // 31
    reinterpret_cast<void*>(&ulCmmqsProc32),  // 32
    reinterpret_cast<void*>(&bCmmqsFreeMem),  // 33
    reinterpret_cast<void*>(&ulCmmqsReturnZero2),  // 34
    reinterpret_cast<void*>(&ulCmmqsProc35),  // 35
    reinterpret_cast<void*>(&ulCmmqsReleaseClientDriverObjects),  // 36
    reinterpret_cast<void*>(&ulCmmqsPopStateRecord),  // 37
    reinterpret_cast<void*>(&pCmmqsPushStateRecord),  // 38
    reinterpret_cast<void*>(&ulCmmqsProc39),  // 39
    reinterpret_cast<void*>(&ulCmmqsProc40),  // 40
    reinterpret_cast<void*>(&ulCmmqsSetObjectRect),  // 41
    reinterpret_cast<void*>(&ulCmmqsProc42),  // 42
    reinterpret_cast<void*>(&ulCmmqsProc43),  // 43
    reinterpret_cast<void*>(&ulCmmqsSumSurfaceSizes),  // 44
    reinterpret_cast<void*>(&ulCmmqsReturnOne),  // 45
    reinterpret_cast<void*>(&ulCmmqsProc46),  // 46
    reinterpret_cast<void*>(&vCmmqsNop2),  // 47
    reinterpret_cast<void*>(&ulCmmqsProc48),  // 48
    reinterpret_cast<void*>(&ulCmmqsProc49),  // 49
    reinterpret_cast<void*>(&pCmmqsEnumClipRects),  // 50
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 51
    reinterpret_cast<void*>(&ulCmmqsProc52),  // 52
    reinterpret_cast<void*>(&ulCmmqsProc53),  // 53
    reinterpret_cast<void*>(&ulCmmqsProc54),  // 54
    reinterpret_cast<void*>(&ulCmmqsProc55),  // 55
    reinterpret_cast<void*>(&ulCmmqsProc56),  // 56
    reinterpret_cast<void*>(&ulCmmqsSetEngineMode),  // 57
    reinterpret_cast<void*>(&ulCmmqsProc58),  // 58
    reinterpret_cast<void*>(&ulCmmqsProc59),  // 59
    reinterpret_cast<void*>(&ulCmmqsProc60),  // 60
    reinterpret_cast<void*>(&ulCmmqsProc61),  // 61
    reinterpret_cast<void*>(&ulCmmqsProc62),  // 62
    reinterpret_cast<void*>(&ulCmmqsProc63),  // 63
    reinterpret_cast<void*>(&ulCmmqsWaitBitsSet),  // 64
    reinterpret_cast<void*>(&ulCmmqsWaitBitsClear),  // 65
    reinterpret_cast<void*>(&ulCmmqsProc66),  // 66
    reinterpret_cast<void*>(&ulCmmqsWaitEngine),  // 67
    reinterpret_cast<void*>(&ulCmmqsEscape),  // 68
    reinterpret_cast<void*>(&ulCmmqsEscapeNotHandled),  // 69
    reinterpret_cast<void*>(&ulCmmqsAllocQueueBuffer),  // 70
    reinterpret_cast<void*>(&ulCmmqsQueueControl),  // 71
    reinterpret_cast<void*>(&ulCmmqsReturnZero),  // 72
    reinterpret_cast<void*>(&ulCmmqsFreeQueueBuffer),  // 73
    reinterpret_cast<void*>(&ulCmmqsProc74),  // 74
    reinterpret_cast<void*>(&ulCmmqsProc75),  // 75
    reinterpret_cast<void*>(&ulCmmqsProc76),  // 76
    reinterpret_cast<void*>(&ulCmmqsProc77),  // 77
    reinterpret_cast<void*>(&ulCmmqsProc78),  // 78
    reinterpret_cast<void*>(&ulCmmqsSubmitQueueBuffer),  // 79
    reinterpret_cast<void*>(&ulCmmqsProc80),  // 80
    reinterpret_cast<void*>(&ulCmmqsProc81),  // 81
    reinterpret_cast<void*>(&ulCmmqsProc82),  // 82
    reinterpret_cast<void*>(&ulCmmqsProc83),  // 83
    reinterpret_cast<void*>(&ulCmmqsProc84),  // 84
    reinterpret_cast<void*>(&ulCmmqsProc85),  // 85
    reinterpret_cast<void*>(&ulCmmqsQueryQueueState),  // 86
    reinterpret_cast<void*>(&ulCmmqsProc87),  // 87
    reinterpret_cast<void*>(&ulCmmqsGetEngineInterface),  // 88
    reinterpret_cast<void*>(&ulCmmqsSetKessaLink),  // 89
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 90
    nullptr,  // 91: CMMQS_PROC_91, a data word
    reinterpret_cast<void*>(&ulCmmqsSetReservedSize),  // 92
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 93
    reinterpret_cast<void*>(&ulCmmqsUnsupported2),  // 94
    reinterpret_cast<void*>(&ulCmmqsProc95),  // 95
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 96
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 97
    reinterpret_cast<void*>(&ulCmmqsUnsupported2),  // 98
    reinterpret_cast<void*>(&ulCmmqsUnsupported),  // 99
    reinterpret_cast<void*>(&ulCmmqsProc100),  // 100
    reinterpret_cast<void*>(&ulCmmqsQueryEngines),  // 101
    reinterpret_cast<void*>(&ulCmmqsProc102),  // 102
    reinterpret_cast<void*>(&ulCmmqsProc103),  // 103
    reinterpret_cast<void*>(&ulCmmqsFindClientItem),  // 104
    reinterpret_cast<void*>(&ulCmmqsFindClientItem),  // 105
    reinterpret_cast<void*>(&ulCmmqsCreateClientItem),  // 106
    reinterpret_cast<void*>(&ulCmmqsProc107),  // 107
    reinterpret_cast<void*>(&ulCmmqsSetKessaLink_WA),  // 108
    reinterpret_cast<void*>(&ulCmmqsProc109),  // 109
    reinterpret_cast<void*>(&ulCmmqsAllocSurface),  // 110
    reinterpret_cast<void*>(&ulCmmqsAllocBuffer),  // 111
    reinterpret_cast<void*>(&ulCmmqsQuerySurface),  // 112
    reinterpret_cast<void*>(&ulCmmqsCommitSurface),  // 113
    reinterpret_cast<void*>(&ulCmmqsRelocateSurface),  // 114
    reinterpret_cast<void*>(&ulCmmqsUpdateSurface),  // 115
    reinterpret_cast<void*>(&ulCmmqsSetSurfaceLayout),  // 116
    reinterpret_cast<void*>(&ulCmmqsAllocMemoryBlock),  // 117
    reinterpret_cast<void*>(&ulCmmqsQueryPoolUsage),  // 118
    reinterpret_cast<void*>(&ulCmmqsSettleRevision),  // 119
    reinterpret_cast<void*>(&ulCmmqsOpenContext),  // 120
    reinterpret_cast<void*>(&ulCmmqsQueryMemoryConfig),  // 121
    reinterpret_cast<void*>(&ulCmmqsProc122),  // 122
    reinterpret_cast<void*>(&ulCmmqsProc123),  // 123
    reinterpret_cast<void*>(&ulCmmqsMemoryManagerCall),  // 124
    reinterpret_cast<void*>(&ulCmmqsProc125),  // 125
    reinterpret_cast<void*>(&ulCmmqsClearSurfaceLayout),  // 126
    reinterpret_cast<void*>(&ulCmmqsFindSurface),  // 127
    reinterpret_cast<void*>(&ulCmmqsProc128),  // 128
    reinterpret_cast<void*>(&ulCmmqsProc129),  // 129
    reinterpret_cast<void*>(&ulCmmqsProc130),  // 130
    reinterpret_cast<void*>(&ulCmmqsQueryEngineCount),  // 131
};
