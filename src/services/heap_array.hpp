// HeapArray<T>: one typed owner of one word-heap block, so module code stays typed while the heap stays true.
//
// Usual usage: HeapArray<double> w(n); auto a = w.span(); ...; w.resize(m);
// the block goes back to the heap when w dies.  Where an index must cross
// modules, pass index() with heap_length(), or release() and adopt() it.
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

#include "services/heap.hpp"

namespace zeb {

// Heap length in words for n elements of T, by the size routine that fits T.
template <class T>
constexpr std::int64_t heap_words_for(std::int64_t n) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) return integ4(n);
  else if constexpr (std::is_same_v<T, double>) return ireal8(n);
  else if constexpr (std::is_same_v<T, float>) return ireal4(n);
  else if constexpr (std::is_same_v<T, std::int32_t>) return (n + 1) / 2;  // two to a word: the kernels' compact indices
  else if constexpr (std::is_same_v<T, std::complex<double>>) return icplx8(n);
  else if constexpr (std::is_same_v<T, std::complex<float>>) return icplx4(n);
  else static_assert(sizeof(T) == 0, "HeapArray: no heap size routine for this element type");
}

template <class T>
class HeapArray {
 public:
  HeapArray() = default;
  // Allocates a block of n elements (n = 0 still makes a zero-length block).
  explicit HeapArray(std::int64_t n) : index_(allhp(heap_words_for<T>(n))), size_(n) {}

  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;
  HeapArray(HeapArray&& o) noexcept : index_(std::exchange(o.index_, 0)), size_(std::exchange(o.size_, 0)) {}
  HeapArray& operator=(HeapArray&& o) {
    if (this != &o) {
      reset();
      index_ = std::exchange(o.index_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  // A heap fault during release stops the run through die; while the run is
  // already unwinding, the block is left to the process end instead.
  ~HeapArray() noexcept(false) {
    if (index_ == 0) return;
    if (std::uncaught_exceptions() > 0) {
      try {
        frehp(index_, heap_words_for<T>(size_));
      } catch (...) {
      }
      return;
    }
    frehp(index_, heap_words_for<T>(size_));
  }

  // Takes over a live block of n elements allocated with heap_words_for<T>(n) words.
  static HeapArray adopt(std::int64_t index, std::int64_t n) {
    HeapArray a;
    a.index_ = index;
    a.size_ = n;
    return a;
  }
  // Hands the block over (its index); the caller frees it with heap_words_for<T>(size) words.
  std::int64_t release() {
    size_ = 0;
    return std::exchange(index_, 0);
  }

  // Keeps the first min(old, new) elements; allocates when there is no block.
  void resize(std::int64_t n) {
    const std::int64_t fresh = reahp(index_, index_ == 0 ? 0 : heap_words_for<T>(size_), heap_words_for<T>(n));
    index_ = fresh;
    size_ = n;
  }
  void reset() {
    if (index_ != 0) frehp(index_, heap_words_for<T>(size_));
    index_ = 0;
    size_ = 0;
  }

  [[nodiscard]] bool allocated() const { return index_ != 0; }
  std::int64_t index() const { return index_; }
  std::int64_t size() const { return size_; }
  std::int64_t heap_length() const { return index_ == 0 ? 0 : heap_words_for<T>(size_); }

  T* data() { return index_ == 0 ? nullptr : reinterpret_cast<T*>(heap_i8(index_)); }
  const T* data() const { return index_ == 0 ? nullptr : reinterpret_cast<const T*>(heap_i8(index_)); }
  std::span<T> span() { return {data(), static_cast<std::size_t>(size_)}; }
  std::span<const T> span() const { return {data(), static_cast<std::size_t>(size_)}; }
  T& operator[](std::int64_t i) { return data()[i]; }  // 0-based
  const T& operator[](std::int64_t i) const { return data()[i]; }

 private:
  std::int64_t index_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace zeb
