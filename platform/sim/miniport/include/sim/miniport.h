// The video miniport stand-in: answers a kernel image's device I/O controls for a simulated board.
// Its interface table (0x232260) and direct requests (0x2320DC) are what memqueue uses.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "win/types.h"

namespace sim {

constexpr DWORD kIoctlQueryInterface = 0x232260;
constexpr DWORD kIoctlDirectRequest = 0x2320DC;
constexpr ULONG kInterfaceTableSize = 520;
constexpr ULONG kMemoryReportSize = 848;
constexpr ULONG kMiniportSuccess = 1;  // request-entry status for success

struct DirectRequest {
  std::vector<ULONG> words;  // the input record, size word first
};

class Miniport {
 public:
  // Registers the device handle with the engine; the board must outlive the miniport.
  Miniport(const Board& board, HANDLE device);
  ~Miniport();
  Miniport(const Miniport&) = delete;
  Miniport& operator=(const Miniport&) = delete;

  HANDLE device() const { return device_; }
  const Board& board() const { return board_; }

  // The display driver's lock record that the shared-lock entry offers (80 bytes, kind word at
  // 0x3C). Not offered: the entry answers null.
  void OfferSharedLock(bool offer) { offerLock_ = offer; }
  BYTE* SharedLockRecord() { return lock_; }
  void SetSharedLockKind(ULONG kind);

  // What the images sent.
  std::vector<std::string> LogLines() const;
  std::vector<DirectRequest> DirectRequests() const;
  unsigned SettingReads() const { return settingReads_; }
  size_t LiveBlocks() const;

  // Entry points behind the table; public so the table's thunks reach them.
  DWORD IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  void Log(const char* text);
  void* Allocate(ULONG size);
  void Free(void* block);
  void ReadSetting(const void* row, void* result);
  ULONG Request(ULONG function, void* in, ULONG inSize, void* out, ULONG outSize);
  void* SharedLock() { return offerLock_ ? lock_ : nullptr; }

 private:
  void FillInterfaceTable(BYTE* table);
  ULONG MemoryReport(BYTE* out);

  const Board& board_;
  HANDLE device_;
  bool offerLock_ = true;
  alignas(8) BYTE lock_[80] = {};
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<DirectRequest> direct_;
  std::vector<void*> blocks_;
  unsigned settingReads_ = 0;
};

}  // namespace sim
