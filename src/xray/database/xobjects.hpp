// The crystallographic objects: reciprocal-space columns and real-space maps by name, and the asymmetric-unit expression.
#pragma once

// Usual usage:
//   XObjects& o = xobjects();
//   for (std::int64_t i = 1; i <= o.NSFOBJ; ++i)
//     if (o.SFOBJNAME(i) == "FOBS" && o.SFOBJPTR(i).allocated())
//       std::span<std::complex<double>> f = o.SFOBJPTR(i).comp();   // REFLCAP elements
// A position is an object's identity; storage is made and released only by
// the database routines (xsfal, xmapal, xraref, xrafre, xrmapr in xray.hpp).

#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "services/heap_array.hpp"
#include "services/vec1.hpp"
#include "xray/database/expression.hpp"

namespace zeb {

constexpr std::int64_t XSFMX = 300;      // reciprocal-space objects
constexpr std::int64_t XRHOMX = 100;     // real-space objects
constexpr std::int64_t ASUEXPRMX = 200;  // commands of the asymmetric-unit expression
constexpr std::int64_t XOBJNAME = 20;    // characters of an object name

// Every block of the database is cleared when made (the heap does not clear).
template <class T>
void allocate_cleared(HeapArray<T>& a, std::int64_t n) {
  a = HeapArray<T>(n);
  for (T& v : a.span()) v = T{};
}
// The block made again for n elements: the old values kept, the rest cleared.
template <class T>
void grow_cleared(HeapArray<T>& a, std::int64_t n) {
  HeapArray<T> fresh(n);
  std::span<T> f = fresh.span();
  for (T& v : f) v = T{};
  std::span<const T> old = std::as_const(a).span();
  for (std::size_t k = 0; k < old.size() && k < f.size(); ++k) f[k] = old[k];
  a = std::move(fresh);  // the old block goes back to the heap here
}

// One reflection column: none, or REFLCAP complex, real or integer values.
class ReflColumn {
 public:
  [[nodiscard]] bool allocated() const { return block_.index() != 0; }
  // Heap index of the block, 0 when there is none.
  std::int64_t index() const {
    return std::visit([](const auto& b) -> std::int64_t {
      if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) return 0;
      else return b.index();
    }, block_);
  }
  // The values when the column holds that type, else an empty span.
  std::span<std::complex<double>> comp() { return get<std::complex<double>>(); }
  std::span<double> real() { return get<double>(); }
  std::span<std::int64_t> inte() { return get<std::int64_t>(); }

  // A cleared block of n elements of T, in place of any earlier one.
  template <class T>
  void allocate(std::int64_t n) {
    HeapArray<T> a;
    allocate_cleared(a, n);
    block_ = std::move(a);
  }
  // n elements (n above the current size): the block is made again, the
  // old values kept, the new ones cleared.
  void grow(std::int64_t n) {
    std::visit([&](auto& b) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) grow_cleared(b, n);
    }, block_);
  }
  void reset() { block_ = std::monostate{}; }

 private:
  template <class T>
  std::span<T> get() {
    auto* b = std::get_if<HeapArray<T>>(&block_);
    return b ? b->span() : std::span<T>{};
  }
  std::variant<std::monostate, HeapArray<std::complex<double>>, HeapArray<double>, HeapArray<std::int64_t>> block_;
};

// The two parts of a real-space object: NRHO values over the brick and an
// imaginary part of NRHOIM values (one placeholder while HERMitian).
struct RhoParts {
  HeapArray<float> re, im;
};

// The object tables of the records `ixcryst` and `cxcryst`, positions 1..count.
struct XObjects {
  std::int64_t NSFOBJ = 0;
  Vec1<std::string> SFOBJNAME = Vec1<std::string>(XSFMX);   // up to 20 characters
  Vec1<std::string> SFOBJTYPE = Vec1<std::string>(XSFMX);   // "COMP", "REAL" or "INTE"
  Vec1<ReflColumn> SFOBJPTR = Vec1<ReflColumn>(XSFMX);      // storage from the first assignment
  Vec1<std::int64_t> SFOBJGROUP = Vec1<std::int64_t>(XSFMX, 0);   // group number, 0 in no group
  Vec1<std::string> SFOBJGTYPE = Vec1<std::string>(XSFMX);  // "HL", blank in no group
  Vec1<std::int64_t> SFOBJGORDER = Vec1<std::int64_t>(XSFMX, 0);  // position in its group, from 1

  std::int64_t NRHOOBJ = 0;
  Vec1<std::string> RHOOBJNAME = Vec1<std::string>(XRHOMX);
  Vec1<RhoParts> RHOOBJPTR = Vec1<RhoParts>(XRHOMX);  // storage only for the current brick

  // The map asymmetric unit as a compiled logical expression (ASULEN and
  // ASUDEPTH of `ixcryst` are its count and depth).
  RpnBuffer ASUEXPR = RpnBuffer(ASUEXPRMX);
};
XObjects& xobjects();

}  // namespace zeb
