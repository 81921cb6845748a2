// Array helpers over atoms and reflections: index lists from flags, reordering, renumbering, copies, fills, searches.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zeb {

// Counts are the sizes of the spans; an empty span makes every routine do
// nothing.  Atom numbers, index lists and maps hold 1-based numbers.

// In place: the numbers i of the entries equal to 1 go to the front, in
// increasing order; returns their count (entries past it are left as they
// were; values other than 0 and 1 do not count).
std::int64_t makind(std::span<std::int64_t> flags);
// The numbers i of the entries equal to 0 (free atoms of a fixed-atom flag
// array) into list, which must hold as many as there are; returns the count.
std::int64_t mkfrat(std::span<const std::int64_t> flags, std::span<std::int64_t> list);

// Reorder in place through work: afterwards a(j) is the old a(index(j)) for
// the entries of index (a compaction when index is shorter than a; entries
// behind it keep their contents).  An index outside 1..size of a leaves its
// element as it was.
template <class T>
void aind(std::span<const std::int64_t> index, std::span<T> a, std::span<T> work) {
  const std::size_t n = std::min({index.size(), a.size(), work.size()});
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t k = index[j];
    work[j] = (k >= 1 && static_cast<std::size_t>(k) <= a.size()) ? a[static_cast<std::size_t>(k - 1)] : a[j];
  }
  if constexpr (std::is_trivially_copyable_v<T>)
    std::copy(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(n), a.begin());
  else
    for (std::size_t j = 0; j < n; ++j) a[j] = std::move(work[j]);
}
inline void aindr8(std::span<const std::int64_t> index, std::span<double> a, std::span<double> work) {
  aind(index, a, work);
}
inline void aindc8(std::span<const std::int64_t> index, std::span<std::complex<double>> a,
                   std::span<std::complex<double>> work) {
  aind(index, a, work);
}
inline void aindx4(std::span<const std::int64_t> index, std::span<std::int64_t> a, std::span<std::int64_t> work) {
  aind(index, a, work);
}
// Logical arrays are std::vector<bool> (Vec1<bool>::vec()) here.
void aindl4(std::span<const std::int64_t> index, std::vector<bool>& a, std::vector<bool>& work);
// Four-character texts are std::string.
inline void aindc4(std::span<const std::int64_t> index, std::span<std::string> a, std::span<std::string> work) {
  aind(index, a, work);
}

// Each entry v of list becomes map(v) when v > 0 and -map(-v) when v < 0;
// entries equal to marker (tested first) and zeros stay.  Entries beyond the
// map stay as well.
void avalue(std::span<const std::int64_t> map, std::span<std::int64_t> list, std::int64_t marker);

// target(1..N) = source(1..N), N = the shorter length; in increasing order
// where the two overlap, so copying to a lower position within one array is safe.
template <class T>
void copy_forward(std::span<const T> source, std::span<T> target) {
  const std::size_t n = std::min(source.size(), target.size());
  if (n == 0) return;
  const T* s = source.data();
  T* t = target.data();
  const bool overlap = !(t + n <= s || s + n <= t);
  if (!overlap || t < s) {
    std::copy(s, s + n, t);  // a block copy (also safe when the target lies lower)
  } else {
    for (std::size_t i = 0; i < n; ++i) t[i] = s[i];
  }
}
inline void copyi4(std::span<const std::int64_t> source, std::span<std::int64_t> target) {
  copy_forward(source, target);
}
inline void copyr8(std::span<const double> source, std::span<double> target) { copy_forward(source, target); }
inline void copyc8(std::span<const std::complex<double>> source, std::span<std::complex<double>> target) {
  copy_forward(source, target);
}
// XX = X, YY = Y, ZZ = Z over the atoms of X.
void copyco(std::span<const double> x, std::span<const double> y, std::span<const double> z, std::span<double> xx,
            std::span<double> yy, std::span<double> zz);
// X and XX, Y and YY, Z and ZZ exchanged over the atoms of X.
void swapco(std::span<double> x, std::span<double> y, std::span<double> z, std::span<double> xx, std::span<double> yy,
            std::span<double> zz);

inline void fill4(std::span<std::int64_t> a, std::int64_t v) { std::fill(a.begin(), a.end(), v); }
inline void fillr8(std::span<double> a, double v) { std::fill(a.begin(), a.end(), v); }
inline void fillr4(std::span<float> a, float v) { std::fill(a.begin(), a.end(), v); }
inline void fillc8(std::span<std::complex<double>> a, std::complex<double> v) { std::fill(a.begin(), a.end(), v); }

// C(i) = A(i) + B(i) and C(i) = A(i) * B(i) over the length of C.
void vecadd(std::span<const double> a, std::span<const double> b, std::span<double> c);
void vecmul(std::span<const double> a, std::span<const double> b, std::span<double> c);

// First i (1-based) with a(i) = value; 0 when none.
std::int64_t srchwd(std::span<const std::int64_t> a, std::int64_t value);
// First i from first to last (1-based, inclusive, within the array) whose text
// equals the given one, trailing blanks not counting; notfound when none.
std::int64_t srchc4(std::string_view text, std::span<const std::string> a, std::int64_t first, std::int64_t last,
                    std::int64_t notfound);
// First i in 1..n with a1(i) = v1 and, for the first nkey (1 to 5) of the
// five pairs, ak(i) = vk; notfound when none.  Arrays of unused keys may be
// empty.
std::int64_t find52(std::span<const std::int64_t> a1, std::span<const std::int64_t> a2,
                    std::span<const std::int64_t> a3, std::span<const std::int64_t> a4,
                    std::span<const std::int64_t> a5, std::int64_t v1, std::int64_t v2, std::int64_t v3,
                    std::int64_t v4, std::int64_t v5, std::int64_t n, std::int64_t nkey, std::int64_t notfound);

}  // namespace zeb
