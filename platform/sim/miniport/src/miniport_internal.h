// Layouts the miniport shares with the kernel images, as the miniport writes them.
#pragma once
#include "sim/miniport.h"

namespace sim {

namespace TableOffset {
constexpr ULONG kSize = 0;
constexpr ULONG kLog = 4;
constexpr ULONG kAllocate = 24;
constexpr ULONG kFree = 28;
constexpr ULONG kReadSetting = 64;
constexpr ULONG kPerfStart = 104;
constexpr ULONG kPerfStop = 108;
constexpr ULONG kSharedLock = 140;
constexpr ULONG kProcessOwner = 180;
constexpr ULONG kContext = 268;
constexpr ULONG kRequest = 272;
}  // namespace TableOffset

// Request-entry functions.
constexpr ULONG kFnMemoryReport = 14;
constexpr ULONG kFnQuery15 = 15;
constexpr ULONG kFnEngineNotification = 0x21;

// The log entry has no context argument: it reaches the miniport whose table was handed out last.
Miniport* LastTableOwner();
void SetLastTableOwner(Miniport* m);
void ForgetTableOwner(Miniport* m);

constexpr ULONG kPoolTag = 'M' | 'P' << 8 | 'S' << 16 | 'M' << 24;  // "MPSM"

}  // namespace sim
