// The video miniport stand-in: answers a kernel image's device I/O controls for a simulated board.
// Its interface table (0x232260) and direct requests (0x2320DC) are what memqueue uses.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/register_aperture.h"
#include "sim/ring_processor.h"
#include "sim/engine_queue_processor.h"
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

// The adapter memory the miniport describes in its 848-byte memory report (function 14).
struct AdapterMemory {
  struct Row {
    ULONGLONG secondAddress = 0;
    ULONG cpuAddress = 0;
    ULONG furtherValue = 0;
    ULONGLONG gpuAddress = 0;
    ULONGLONG size = 0;
    ULONG backingHandle = 0;
  };
  ULONGLONG reservedSize = 0;
  ULONG agpSize = 0;
  ULONG pciGartSize = 0;
  ULONGLONG gartUswcSize = 0;
  ULONGLONG gartUswcLimit = 0;
  ULONGLONG gartCacheableSize = 0;
  ULONGLONG sharedGartCacheableSize = 0;
  ULONG sharedGartUswcSize = 0;
  // The CPU sees the Frame Buffer, as on every real board: the report backs its row with memory
  // (BackPool) unless a test clears this to stand for a board without that view.
  bool frameBufferCpuView = true;
  Row rows[11];  // by pool id
};

// Local memory split into a visible and an invisible half from GPU address 0; non-local memory
// into the GART USWC and GART Cacheable apertures above it.
AdapterMemory DefaultAdapterMemory(const Board& board);
void BuildAdapterMemoryDescription(const AdapterMemory& memory, BYTE out[kMemoryReportSize]);

// A request-entry function, or an interface-table entry by its offset, as the miniport records
// calls and fails them.
constexpr ULONG kEntryCode = 0x10000;
constexpr ULONG EntryCode(ULONG offset) { return kEntryCode + offset; }

struct SentCall {
  ULONG code;                // function code, or EntryCode(offset)
  void* context;             // the first argument
  std::vector<ULONG> words;  // the input record as the miniport read it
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
  // Blocks handed out by the allocate entry plus backing memory (paged, AGP, system pages).
  size_t LiveBlocks() const;
  size_t LiveBacking() const;
  // How many blocks and backing allocations the miniport has handed out so far.
  unsigned Allocations() const;

  // The adapter memory that the next memory report describes.
  AdapterMemory& Memory();
  // Gives the pool's row CPU-visible memory of its size, owned by the miniport, so that what the
  // driver places there (ring, write-back block) can be read back. Answers the CPU address; a row
  // already backed keeps its memory.
  ULONG BackPool(ULONG poolId);
  // The register aperture of the board's chip.
  RegisterAperture& Registers() { return registers_; }
  // The command processor that consumes memqueue's ring from the pools the miniport backs.
  RingProcessor& Processor() { return processor_; }
  EngineQueueProcessor& Engines() { return engines_; }
  // The CPU view of `bytes` bytes at a GPU address inside a backed pool row, else null.
  void* CpuOfGpu(ULONGLONG gpuAddress, ULONG bytes);
  // Every request-entry call but the memory report, and every entry call of the memory interface.
  std::vector<SentCall> Sent() const;
  std::vector<SentCall> SentWith(ULONG code) const;
  void ClearSent();
  // The call with `code` fails `count` times after `skip` successful ones.
  void FailCall(ULONG code, unsigned skip = 0, unsigned count = 1);
  void ClearFailures();
  // The table that request 13 answers: rows, columns and their words.
  void SetTable(ULONG rows, ULONG columns, std::vector<ULONG> words);
  // System pages (request 21): requests above the limit answer without memory, reporting the limit
  // as the largest size that could have been supplied.
  void SetPageLimit(ULONGLONG bytes) { pageLimit_ = bytes; }
  // The state word that request 8 answers.
  void SetQueryState(ULONG state) { queryState_ = state; }
  // The display driver's engine-notification interface, handed out by function 0x21 with an
  // 80-byte input and a 48-byte reply (its address at reply offset 12); none: not supported.
  void SetEngineNotification(const void* interface) { engineNotification_ = interface; }
  // Reserved regions: function 15 writes them into the array its input word points at, and the
  // memory report counts them in its word at 0x40.
  struct ReservedRegion {
    ULONGLONG size, address;
    ULONG flags;
  };
  void SetReservedRegions(std::vector<ReservedRegion> regions) { regions_ = std::move(regions); }

  // Entry points behind the table; public so the table's thunks reach them.
  DWORD IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
  void Log(const char* text);
  void* Allocate(ULONG size);
  void Free(void* block);
  void ReadSetting(const void* row, void* result);
  ULONG Request(ULONG function, void* in, ULONG inSize, void* out, ULONG outSize);
  void* SharedLock() { return offerLock_ ? lock_ : nullptr; }
  // The entries of the memory interface (offsets 32 to 176).
  ULONG EntryCall(ULONG offset, void* context, const ULONG* words, ULONG count, ULONG* answer, ULONG answerWords);
  ULONG RequestWithContext(void* context, ULONG function, void* in, ULONG inSize, void* out, ULONG outSize);

 private:
  void FillInterfaceTable(BYTE* table);
  ULONG MemoryReport(BYTE* out);
  bool Failing(ULONG code);  // under mutex_
  void Record(ULONG code, void* context, const void* in, ULONG inSize);  // under mutex_
  ULONG EngineNotification(void* context, const void* in, ULONG* reply);
  void* TakeBacking(ULONGLONG size);  // under mutex_
  bool DropBacking(ULONG address);    // under mutex_
  ULONG SystemPages(const ULONG* in, ULONG* out);
  void FreeAllBacking();
  void FreePoolBacking();
  ULONG ReleasePages(const ULONG* in);

  const Board& board_;
  HANDLE device_;
  bool offerLock_ = true;
  alignas(8) BYTE lock_[80] = {};
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<DirectRequest> direct_;
  std::vector<void*> blocks_;
  unsigned settingReads_ = 0;
  AdapterMemory memory_;
  bool memorySet_ = false;
  std::vector<SentCall> sent_;
  struct Failure {
    unsigned skip, count;
  };
  std::map<ULONG, Failure> failures_;
  std::map<ULONG, ULONGLONG> backing_;  // address -> size
  ULONG nextBacking_ = 1;
  unsigned allocations_ = 0;
  ULONGLONG pageLimit_ = ~0ull;
  ULONG queryState_ = 2;
  const void* engineNotification_ = nullptr;
  ULONG tableRows_ = 0, tableColumns_ = 0;
  std::vector<ULONG> tableWords_;
  std::vector<ReservedRegion> regions_;
  std::vector<void*> poolMemory_;
  RegisterAperture registers_;
  RingProcessor processor_;
  EngineQueueProcessor engines_;
};

}  // namespace sim
