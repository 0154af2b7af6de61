// System worker threads the miniport starts for a kernel image (I/O controls 0x23217C and 0x232180).
#pragma once
#include <cstddef>

#include "win/types.h"

namespace sim {

class Miniport;

constexpr DWORD kIoctlStartThread = 0x23217C;
constexpr DWORD kIoctlCloseThread = 0x232180;

// Answers the two thread controls; any other code is ERROR_INVALID_FUNCTION.
DWORD WorkerThreadIoControl(Miniport* miniport, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* returned);
// Threads started for this miniport and not yet closed.
size_t LiveWorkerThreads(const Miniport* miniport);
// Waits for the miniport's remaining threads; their owners stop them before the miniport goes.
void JoinWorkerThreads(const Miniport* miniport);

}  // namespace sim
