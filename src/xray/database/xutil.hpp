// Object look-up by name and the small utilities the crystallographic statements share: grid indices, Miller indices, statistics.
#pragma once

// Usual usage:
//   XObjects& o = xobjects();
//   std::int64_t f = 0;                                  // 0: none
//   getiobj(f, o.NSFOBJ, o.SFOBJNAME.vec(), "HKL", "object=", "reciprocal", "STAR");
//   chksftype(f, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "XCALCS");  // f = 0 on a mismatch
//   if (f > 0) ... o.SFOBJPTR(f) ...                    // -1, -2, -3: H, K, L
//   std::int64_t m = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), "MAP1");      // 0 when none
// Name tables are the database's arrays (positions 1..n are elements
// 0..n-1); names compare as text without trailing blanks, case counting.
// Services already give the rest: lnblnk is trimm, the element copies and
// fills are copy*/fill* (services/array.hpp), nextass is the reader's.

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeb {

// ---- Objects by name ----

// getiobj: the object named by the next word (nextass, so "=" is skipped).
// "?" echoes the current setting and leaves pos; with pseudo "HKL" the words
// H, K, L give -1, -2, -3; an undeclared name prints the not-declared line,
// reports "object undeclared." through wrndie level 0 and leaves pos 0.
void getiobj(std::int64_t& pos, std::int64_t n, std::span<const std::string> names, std::string_view pseudo,
             std::string_view prompt, std::string_view space, std::string_view routine);
// fndiobj: position of the first of names 1..n equal to name, 0 when none.
std::int64_t fndiobj(std::int64_t n, std::span<const std::string> names, std::string_view name);
// chksftype: pos (1 or more) of an object whose type word is not `required`:
// the wrong-type line, "TYPE MISMATCH." through wrndie level 5, pos 0.
void chksftype(std::int64_t& pos, std::span<const std::string> names, std::span<const std::string> types,
               std::string_view required, std::string_view routine);
// echoobj: " " label name, or label "<undefined>" for pos below 1.
void echoobj(std::int64_t pos, std::span<const std::string> names, std::string_view label);
// echological: " " label "=true" or "=false".
void echological(std::string_view label, bool value);

// ---- Positions beyond reach ----

// The refusal of a position v beyond `limit` along an axis (wrndie level -5
// from routine): "<what>: <quantity> along a=<v> is above <limit>" (or
// "below -<limit>") for its first axis beyond.
void refuse_beyond(const std::array<double, 3>& v, std::int64_t limit, std::string_view routine,
                   std::string_view what, std::string_view quantity);
// "atom "SEGID RESID RESNAME NAME"", and for a copy made by strict-NCS
// operator op >= 2, "strict NCS operator <op> on atom ...": what the
// refusal of an atom's position names.
std::string atom_on_grid_text(std::int64_t atom, std::int64_t op = 1);

// ---- Statistics ----

// The population sigma from the sum and the sum of squares of n values;
// rounding can make the radicand slightly negative for nearly equal values.
double population_sigma(double sum, double sum2, double n);

struct MapStats {
  double min = 0, max = 0, ave = 0, sigma = 0;
};
// Minimum and maximum in single precision; the average and the population
// sigma from sums in double precision (of the deviations from the first
// value, so a constant map has sigma 0); sigma is never NaN.  All 0 for no
// values.
MapStats map_statistics(std::span<const float> v);
// mapstat: the lines " " label "min =   " and "max =   " (G14.6), with full
// also "ave =   " and "sigma = ".
void mapstat(std::span<const float> v, std::string_view label, bool full);

struct LineFit {
  double b = 0, m = 0, c = 0;  // intercept, slope, correlation
};
// sum2bmc: the least-squares line y = b + m x and the correlation from n
// points given by their ranges and sums; degenerate sets give zeros (b the
// mean y, or the constant y, where y alone is defined).
LineFit sum2bmc(std::int64_t n, double xmin, double xmax, double ymin, double ymax, double sx, double sx2, double sy,
                double sy2, double sxy);

// ivecpa: a parenthesised list of integers, blanks or commas between them
// ("(1 0 0)", "(1,0,0,)"), into a (its size the capacity).  count is the
// number read, 0 on any fault (no message); a is cleared first.
void ivecpa(std::string_view text, std::span<std::int64_t> a, std::int64_t& count);

// ---- Leaf routines ----

// cos(2 pi x) + i sin(2 pi x), 2 pi as the program's constant.
std::complex<double> e2piix(double x);
// Every character through the command reader's upper-case table.
void toupper(std::string& text);
// Sign of l, else of k, else of h (0 only for 0 0 0): the hemisphere of a Friedel pair.
inline std::int64_t rechem(std::int64_t h, std::int64_t k, std::int64_t l) {
  const std::int64_t v = l != 0 ? l : k != 0 ? k : h;
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}
// 1 when (h1 k1 l1) sorts strictly before (h2 k2 l2), 0 when equal, -1
// otherwise: negative k first by k, then smaller h, larger l, smaller k.
inline int cmphkl(std::int64_t h1, std::int64_t k1, std::int64_t l1, std::int64_t h2, std::int64_t k2,
                  std::int64_t l2) {
  if (k1 != k2 && (k1 < 0 || k2 < 0)) return k1 < k2 ? 1 : -1;
  if (h1 != h2) return h1 < h2 ? 1 : -1;
  if (l1 != l2) return l1 > l2 ? 1 : -1;
  if (k1 != k2) return k1 < k2 ? 1 : -1;
  return 0;
}
// Linear grid index from 1 of (i, j, k) from 0, and back.
inline std::int64_t f3dix(std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t na, std::int64_t nb) {
  return 1 + i + na * (j + nb * k);
}
void f3di(std::int64_t m, std::int64_t na, std::int64_t nb, std::int64_t& i, std::int64_t& j, std::int64_t& k);
// i mod m in 0..m-1; i itself for m of 0 or less.
std::int64_t imodpositive(std::int64_t i, std::int64_t m);
// ilcm: the least common multiple of a and b, never negative; a of 0 counts
// as 1, b of 0 gives |a| (1 when both are 0).
std::int64_t ilcm(std::int64_t a, std::int64_t b);
// x within 1e-6 of an integer.
[[nodiscard]] bool isutr(double x);

// Element i (from 1) of an array that lives on the heap, as its span.
inline std::int64_t geti4elem(std::span<const std::int64_t> a, std::int64_t i) {
  return a[static_cast<std::size_t>(i - 1)];
}
inline void seti4elem(std::span<std::int64_t> a, std::int64_t i, std::int64_t v) { a[static_cast<std::size_t>(i - 1)] = v; }
inline std::complex<double> getc8elem(std::span<const std::complex<double>> a, std::int64_t i) {
  return a[static_cast<std::size_t>(i - 1)];
}
inline void setc8elem(std::span<std::complex<double>> a, std::int64_t i, std::complex<double> v) {
  a[static_cast<std::size_t>(i - 1)] = v;
}
inline void addc8elem(std::span<std::complex<double>> a, std::int64_t i, std::complex<double> v) {
  a[static_cast<std::size_t>(i - 1)] += v;
}
// Elements 1..n of a single-precision complex array set to v (n of 0 or less: nothing).
void fillc4(std::span<std::complex<float>> a, std::int64_t n, std::complex<float> v);
// Elements i..n-1 moved up to i+1..n (from the top down), so that the caller
// stores a new element at i; nothing when n is not above i.
void shupi4(std::span<std::int64_t> a, std::int64_t i, std::int64_t n);
void shupc8(std::span<std::complex<double>> a, std::int64_t i, std::int64_t n);

}  // namespace zeb
