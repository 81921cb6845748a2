// Quicksort with random pivots over caller-supplied order and exchange callbacks, and the standard keys.
#include "services/sort.hpp"

#include <cmath>

namespace zeb {
namespace {
inline std::size_t at(std::int64_t item) { return static_cast<std::size_t>(item - 1); }
}  // namespace

bool order5::operator()(std::int64_t i, std::int64_t j) const {
  for (const auto& k : keys) {
    const std::int64_t a = k[at(i)], b = k[at(j)];
    if (a != b) return a < b;
  }
  return j >= i;
}

void exch5::operator()(std::int64_t i, std::int64_t j) const {
  for (const auto& k : keys) std::swap(k[at(i)], k[at(j)]);
}

bool order::operator()(std::int64_t i, std::int64_t j) const {
  const std::int64_t* x = a.data() + at(i) * static_cast<std::size_t>(nw);
  const std::int64_t* y = a.data() + at(j) * static_cast<std::size_t>(nw);
  for (std::int64_t w = 0; w < nw; ++w) {
    if (x[w] != y[w]) return x[w] < y[w];
  }
  return j >= i;
}

void exch::operator()(std::int64_t i, std::int64_t j) const {
  std::int64_t* x = a.data() + at(i) * static_cast<std::size_t>(nw);
  std::int64_t* y = a.data() + at(j) * static_cast<std::size_t>(nw);
  for (std::int64_t w = 0; w < nw; ++w) std::swap(x[w], y[w]);
}

bool ordrrr::operator()(std::int64_t i, std::int64_t j) const {
  // The tolerance is the single-precision literal 1.0E-6 widened to double
  // and then rounded: 1.0000000000000002E-6 as a double.
  constexpr double tol = 1.0000000000000002e-6;
  const double x = a[at(i)], y = a[at(j)];
  if (std::fabs(x - y) < tol) return j >= i;
  return x <= y;
}

bool orderr::operator()(std::int64_t i, std::int64_t j) const {
  const double* x = a.data() + at(i) * static_cast<std::size_t>(nw);
  const double* y = a.data() + at(j) * static_cast<std::size_t>(nw);
  for (std::int64_t w = 0; w < nw; ++w) {
    if (!(x[w] == y[w])) return x[w] <= y[w];  // false when either is NaN
  }
  return j >= i;
}

void exchr::operator()(std::int64_t i, std::int64_t j) const {
  double* x = a.data() + at(i) * static_cast<std::size_t>(nw);
  double* y = a.data() + at(j) * static_cast<std::size_t>(nw);
  for (std::int64_t w = 0; w < nw; ++w) std::swap(x[w], y[w]);
}

}  // namespace zeb
