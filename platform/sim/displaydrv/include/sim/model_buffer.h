// Memory a model hands to a component through a CPU address (surfaces, allocations, command
// buffers): a vector-like array whose storage comes from the engine's model memory, so that under
// checked pools it sits against an inaccessible page and a component's over-run faults at once.
#pragma once
#include <cstddef>
#include <cstring>
#include <utility>

#include "eng/eng_checked.h"

namespace sim {

template <typename T>
class ModelBuffer {
 public:
  static constexpr ULONG kTag = MakePoolTag("SIMB");

  ModelBuffer() = default;
  ModelBuffer(const ModelBuffer& other) { CopyFrom(other); }
  ModelBuffer& operator=(const ModelBuffer& other) {
    if (this != &other) {
      Release();
      CopyFrom(other);
    }
    return *this;
  }
  ModelBuffer(ModelBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ModelBuffer& operator=(ModelBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ModelBuffer() { Release(); }

  // n elements of value v; the old contents go. Empty when no memory is left.
  void assign(size_t n, const T& v) {
    Release();
    if (n == 0) return;
    data_ = static_cast<T*>(EngTestModelAlloc(n * sizeof(T), kTag));
    if (!data_) return;
    size_ = n;
    if (v == T{}) return;  // the memory comes zero-filled
    for (size_t i = 0; i < n; ++i) data_[i] = v;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void Release() {
    EngTestModelFree(data_, kTag);
    data_ = nullptr;
    size_ = 0;
  }
  void CopyFrom(const ModelBuffer& other) {
    if (other.empty()) return;
    data_ = static_cast<T*>(EngTestModelAlloc(other.size_ * sizeof(T), kTag));
    if (!data_) return;
    size_ = other.size_;
    std::memcpy(data_, other.data_, size_ * sizeof(T));
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace sim
