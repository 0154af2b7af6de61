// Kernel-event wrappers, the empty operation and the image's block copy.
#pragma once
#include "cmmqs_miniport.h"
#include "eng/eng.h"
#include "memqueue/cmmqs_procs.h"

// The interface revision that procedure 119 settles: 1296 at load, lowered to 1280 at most once.
constexpr ULONG CMMQS_REVISION_FULL = 1296;
constexpr ULONG CMMQS_REVISION_REDUCED = 1280;
extern ULONG g_ulCmmqsInterfaceRevision;

bool bCmmqsCreateEvent(PEVENT* cell);
bool bCmmqsDeleteEvent(PEVENT* cell);

struct CmmqsSharedEvent {
  PEVENT event;
  ULONG callerWords[2];
  ULONG answerWords[2];
};

// Makes the event visible to a process through the miniport's event-sharing entry (offset 148).
bool bCmmqsShareEvent(const CmmqsMiniportInterface* mp, CmmqsSharedEvent* record, ULONG userAddress, ULONG size);

// Takes one argument and does nothing; fills the do-nothing slots of operation tables.
void CDECLCALL vCmmqsEmptyOperation(ULONG);

// Start-record capability bits that choose the block copy.
constexpr ULONG CMMQS_COPY_CAP_VECTOR16 = 1u << 6;
constexpr ULONG CMMQS_COPY_CAP_VECTOR32 = 1u << 4;
void vCmmqsSelectBlockCopy(ULONG capabilityBits);
void* CDECLCALL pvCmmqsCopyPlain(void* destination, const void* source, size_t count);
void* CDECLCALL pvCmmqsCopyVector16(void* destination, const void* source, size_t count);
void* CDECLCALL pvCmmqsCopyVector32(void* destination, const void* source, size_t count);
