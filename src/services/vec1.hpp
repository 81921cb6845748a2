// Growable array addressed from 1, for atom- and term-indexed records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zeb {

// Vec1<T> keeps the 1-based numbering of atoms and terms at the interface:
// v(i) is element i, 1 <= i <= size(); v[k] and data() are the plain 0-based
// view that kernels take as spans.
template <class T>
class Vec1 {
 public:
  Vec1() = default;
  // Value-initialised elements (also for move-only T such as HeapArray).
  explicit Vec1(std::int64_t n) : v_(static_cast<std::size_t>(n)) {}
  Vec1(std::int64_t n, const T& value) : v_(static_cast<std::size_t>(n), value) {}

  // decltype(auto): Vec1<bool> hands out the proxy of std::vector<bool>.
  decltype(auto) operator()(std::int64_t i) { return v_[static_cast<std::size_t>(i - 1)]; }
  decltype(auto) operator()(std::int64_t i) const { return v_[static_cast<std::size_t>(i - 1)]; }
  decltype(auto) operator[](std::size_t k) { return v_[k]; }
  decltype(auto) operator[](std::size_t k) const { return v_[k]; }

  std::int64_t size() const { return static_cast<std::int64_t>(v_.size()); }
  [[nodiscard]] bool empty() const { return v_.empty(); }
  // Grow (never shrink) so that element n exists; new elements get value.
  void ensure(std::int64_t n, const T& value = T()) {
    if (n > size()) v_.resize(static_cast<std::size_t>(n), value);
  }
  void resize(std::int64_t n, const T& value = T()) { v_.resize(static_cast<std::size_t>(n), value); }
  void assign(std::int64_t n, const T& value) { v_.assign(static_cast<std::size_t>(n), value); }
  void clear() { v_.clear(); }

  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::span<T> span(std::int64_t n) { return {v_.data(), static_cast<std::size_t>(n)}; }
  std::span<const T> span(std::int64_t n) const { return {v_.data(), static_cast<std::size_t>(n)}; }
  std::vector<T>& vec() { return v_; }
  const std::vector<T>& vec() const { return v_; }

 private:
  std::vector<T> v_;
};

}  // namespace zeb
