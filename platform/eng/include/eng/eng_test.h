// Controls of the engine stand-in for tests and the host demonstration.
#pragma once
#include "eng/eng.h"

extern "C" {
using EngIoControlHandler = DWORD (*)(void* context, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                      DWORD* bytesReturned);

// Live kernel allocations (user allocations are counted apart) with a tag; tag 0 counts every tag.
size_t EngTestLiveAllocations(ULONG tag);
size_t EngTestLiveUserAllocations(ULONG tag);
// The bytes asked for when a live kernel block was allocated; 0 for anything else.
size_t EngTestKernelBlockBytes(const void* pv);
// The allocation with this tag that comes after `skip` successful ones fails, once; tag 0 matches any.
void EngTestFailAllocation(ULONG tag, unsigned skip);
void EngTestClearAllocationFailure();
// Whether the armed failure has happened (read before clearing it).
bool EngTestAllocationFailureFired();
// EngProbeUserRead fails for reads that touch [from, from + bytes) until cleared (bytes 0).
void EngTestFailUserProbe(const void* from, size_t bytes);

// Virtual time: sleeps and timed waits return at once and move the clock, each clock read steps it.
void EngTestSetVirtualTime(bool on);
bool EngTestVirtualTime();
LONGLONG EngTestNow100ns();  // the clock, without stepping it
void EngTestAdvance100ns(LONGLONG ticks);

void EngTestSetCurrentProcessId(HANDLE pid);  // for the calling thread
// The process ends: the clean-up routine of each of its driver objects runs and the objects go.
void EngTestEndProcess(HANDLE pid);
size_t EngTestLiveDriverObjects();
// The graphics device a live driver object was made under; null when there is no such object.
HANDLE EngTestDriverObjectDevice(HANDLE hdo);
// The next `count` driver-object creations fail (0 clears).
void EngTestFailDriverObjects(ULONG count);
// The acceleration level a graphics device answers (attribute 1); a device without one fails the query.
void EngTestSetAccelerationLevel(HANDLE hdev, ULONG level);
void EngTestClearAccelerationLevels();

// Miniport devices answer EngDeviceIoControl through a handler registered for their handle.
void EngTestRegisterDevice(HANDLE hDevice, EngIoControlHandler handler, void* context);
void EngTestUnregisterDevice(HANDLE hDevice);

// Folder of the project's binaries that EngLoadImage searches (default: PROJECT_BIN_DIR, else the engine's own).
void EngTestSetImageFolder(const char* folder);
const char* EngTestImageFolder();

// Lines written through EngDebugPrint since the last clear, joined with their prefixes.
size_t EngTestDebugLineCount();
const char* EngTestDebugLine(size_t index);  // null past the last line
void EngTestClearDebugLines();

size_t EngTestLiveEvents();
size_t EngTestLoadedImages();
}
