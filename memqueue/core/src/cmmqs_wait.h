// Timed waits on the GPU's write-back words.
#pragma once
#include "cmmqs_objects.h"

// Polls `done` until it holds or the hang time-out passes; a time-out is counted in *hangReports.
// The waits poll once for now, then give up with a hang report.
bool bCmmqsWaitUntil(bool (*done)(void* context), void* context, ULONG* hangReports);
