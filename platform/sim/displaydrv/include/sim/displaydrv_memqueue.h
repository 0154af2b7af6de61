// The 2D display driver's side of memqueue: loads memqueue.so through the engine, fetches its
// procedures by id and opens and closes contexts on a simulated board's miniport.
#pragma once
#include "sim/board.h"
#include "win/types.h"

namespace sim {

// The open request of procedure 120, as the display driver fills it.
struct MemqueueOpenRequest {
  ULONG size;
  HANDLE* miniportDevice;
  void** deviceSlot;
  void* context;  // answer
  ULONG memMgrValues[3];
  ULONG chipFamilyCode;
  ULONG chipClassArgument;
  ULONG chipRevision;
  ULONG creationValue;
  const ULONG* adapterInfo;
  ULONG values9to12[4];
  void* chipArgument;
  ULONG value15;
  ULONG value16;
  ULONG secondCreationValue;
  ULONG* externalFlags;
};
static_assert(sizeof(MemqueueOpenRequest) == 84);
static_assert(offsetof(MemqueueOpenRequest, chipFamilyCode) == 28);
static_assert(offsetof(MemqueueOpenRequest, chipArgument) == 64);
static_assert(offsetof(MemqueueOpenRequest, externalFlags) == 80);

// The chip the simulated board carries: family 6 boards an older chip line, family 8 a newer one.
ULONG ChipFamilyCodeOf(const Board& board);
ULONG ChipRevisionOf(const Board& board);

constexpr ULONG kMemqueueOpenContext = 120;
constexpr ULONG kMemqueueCloseContext = 31;

class MemqueueDriver {
 public:
  MemqueueDriver() = default;
  ~MemqueueDriver();
  MemqueueDriver(const MemqueueDriver&) = delete;
  MemqueueDriver& operator=(const MemqueueDriver&) = delete;

  // Loads the image and runs its driver-enable entry; false when either fails.
  bool Load();
  void Unload();
  bool Loaded() const { return image_ != nullptr; }

  // The table entry for an id (null for invalid ids); id 91 answers the copy-routine word.
  void* Proc(ULONG id) const;
  template <typename Fn>
  Fn ProcAs(ULONG id) const {
    return reinterpret_cast<Fn>(Proc(id));
  }

  // Opens a context on the board's miniport; the first open creates the device. Null on failure.
  void* OpenContext(const Board& board, HANDLE miniportDevice);
  // The chip argument the device is created with: the miniport's register aperture
  // (RegisterAperture::ChipArgument), or null for a chip without registers.
  void SetChipArgument(void* argument) { apertureArgument_ = argument; }
  // Closes a context; true when the device went with it.
  bool CloseContext(void* context);

  void* Device() const { return deviceSlot_; }
  ULONG& ExternalFlags() { return externalFlags_; }

 private:
  HANDLE image_ = nullptr;
  void* (APIENTRY* getProc_)(ULONG) = nullptr;
  HANDLE miniportDevice_ = nullptr;
  void* deviceSlot_ = nullptr;
  ULONG externalFlags_ = 0;
  BYTE chipArgument_[16] = {};
  void* apertureArgument_ = nullptr;
};

}  // namespace sim
