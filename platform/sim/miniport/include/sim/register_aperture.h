// The board's register aperture as the miniport hands it to memqueue: a CPU-visible block of
// register words, and a log of every write the chip object makes to it.
#pragma once
#include <functional>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace sim {

constexpr ULONG kRegisterApertureBytes = 0x10000;

// The record the chip argument's first word points at: the register words, their size in bytes,
// and the function the chip calls after each register write (with its context).
struct RegisterApertureRecord {
  volatile ULONG* words;
  ULONG sizeBytes;
  void (*written)(void* context, ULONG address, ULONG value);
  void* context;
};
static_assert(sizeof(void*) != 4 || sizeof(RegisterApertureRecord) == 16);

class RegisterAperture {
 public:
  struct Write {
    ULONG address, value;
  };

  RegisterAperture();
  RegisterAperture(const RegisterAperture&) = delete;
  RegisterAperture& operator=(const RegisterAperture&) = delete;

  // The chip argument to give a device: its first word is the aperture record's address.
  void* ChipArgument() { return &argument_; }
  // A register's word as the chip would read it; Set presets one without logging.
  ULONG Get(ULONG address) const { return address < kRegisterApertureBytes ? words_[address / 4] : 0; }
  void Set(ULONG address, ULONG value);
  std::vector<Write> Writes() const;
  std::vector<Write> WritesTo(ULONG address) const;
  void ClearWrites();
  // Called after each logged write, outside the log's lock (the board's command processor).
  void SetObserver(std::function<void(ULONG address, ULONG value)> observer) { observer_ = std::move(observer); }

 private:
  static void Written(void* context, ULONG address, ULONG value);

  std::vector<ULONG> words_;
  RegisterApertureRecord record_;
  ULONG argument_;
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
  std::function<void(ULONG, ULONG)> observer_;
};

}  // namespace sim
