/*
 * Backs the registers with an array of words and keeps a locked log of reported writes; Written
 * logs a write and passes it to the observer but leaves the array as it is.
 */
#include "sim/register_aperture.h"

#include <cstdint>

namespace sim {

RegisterAperture::RegisterAperture()
    : words_(kRegisterApertureBytes / 4),
      record_{words_.data(), kRegisterApertureBytes, &RegisterAperture::Written, this},
      argument_(static_cast<ULONG>(reinterpret_cast<uintptr_t>(&record_))) {}

void RegisterAperture::Set(ULONG address, ULONG value) {
  // Addresses count bytes, so 0x8504 lands in word 0x2141; an address past the aperture is
  // ignored.
  if (address < kRegisterApertureBytes) words_[address / 4] = value;
}

void RegisterAperture::Written(void* context, ULONG address, ULONG value) {
  auto* self = static_cast<RegisterAperture*>(context);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->writes_.push_back(Write{address, value});
  }
  // Called after the lock is released, so an observer can read Writes() without deadlocking.
  if (self->observer_) self->observer_(address, value);
}

std::vector<RegisterAperture::Write> RegisterAperture::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<RegisterAperture::Write> RegisterAperture::WritesTo(ULONG address) const {
  std::vector<Write> out;
  for (const Write& w : Writes())
    if (w.address == address) out.push_back(w);
  return out;
}

void RegisterAperture::ClearWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

}  // namespace sim
