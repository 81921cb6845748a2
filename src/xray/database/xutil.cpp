// Object look-up by name and the small utilities the crystallographic statements share: grid indices, Miller indices, statistics.
#include "xray/database/xutil.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "interpreter/parser.hpp"
#include "services/checked_int.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"
#include "store/mtf.hpp"
#include "xray/database/mapsums.hpp"

namespace zeb {
namespace {

// The result is a view into the caller's string, so it must not outlive that string.
std::string_view used(std::string_view s) { return s.substr(0, static_cast<std::size_t>(trimm(s))); }

// The name at a position (1..size), without trailing blanks.
std::string_view name_at(std::span<const std::string> names, std::int64_t pos) {
  if (pos < 1 || pos > static_cast<std::int64_t>(names.size())) return {};
  return used(names[static_cast<std::size_t>(pos - 1)]);
}

// A name as printed in a message: its used length, at least one character.
std::string shown(std::string_view name) {
  std::string s(used(name));
  return s.empty() ? std::string(" ") : s;
}

}  // namespace

// ---- Objects by name ----

std::int64_t fndiobj(std::int64_t n, std::span<const std::string> names, std::string_view name) {
  // The search runs from position 1, so the lowest matching position wins among duplicates, and 0
  // means not found. An n larger than the list is cut to the list's size.
  const std::string_view want = used(name);
  const std::int64_t last = std::min<std::int64_t>(n, static_cast<std::int64_t>(names.size()));
  // A name matches when it starts with the wanted one and only blanks follow.
  for (std::int64_t i = 1; i <= last; ++i) {
    const std::string_view s = names[static_cast<std::size_t>(i - 1)];
    if (s.size() < want.size() || (!want.empty() && s[0] != want[0])) continue;
    // Both tests are needed: for "FO" the name "FOBS" passes the prefix test but has used length
    // 4, not 2, while "FO" followed by blanks matches. An empty wanted name matches the first
    // blank entry.
    if (s.substr(0, want.size()) == want && trimm(s) == static_cast<std::int64_t>(want.size())) return i;
  }
  return 0;
}

void echoobj(std::int64_t pos, std::span<const std::string> names, std::string_view label) {
  if (pos < 1) wrout(" " + std::string(label) + "<undefined>");
  else wrout(" " + std::string(label) + shown(name_at(names, pos)));
}

void echological(std::string_view label, bool value) {
  wrout(" " + std::string(label) + (value ? "=true" : "=false"));
}

// Reads one word and turns it into a position: a declared name gives its index, "?" only prints
// the current object and leaves pos alone, and an unknown word sets pos to 0 and is reported.
void getiobj(std::int64_t& pos, std::int64_t n, std::span<const std::string> names, std::string_view pseudo,
             std::string_view prompt, std::string_view space, std::string_view routine) {
  const Reader& r = rdr();
  nextass(prompt);
  const std::string& word = r.CURRENT_WORD;
  if (word == "?") {
    echoobj(pos, names, prompt);
    return;
  }
  // Declared names are tried before the pseudo objects, so a declared object called H hides the
  // index H.
  if (const std::int64_t found = fndiobj(n, names, word); found > 0) {
    pos = found;
    return;
  }
  if (pseudo == "HKL" && (word == "H" || word == "K" || word == "L")) {
    // Negative codes cannot collide with declared positions, which start at 1.
    pos = word == "H" ? -1 : word == "K" ? -2 : -3;
    return;
  }
  pos = 0;
  wrout(" %" + std::string(routine) + "-ERR: " + std::string(space) + " space object \"" + word +
        "\" not declared.");
  wrndie(0, routine, "object undeclared.");
}

void chksftype(std::int64_t& pos, std::span<const std::string> names, std::span<const std::string> types,
               std::string_view required, std::string_view routine) {
  // Positions below 1 pass unchecked, which covers both the 0 and the -1 to -3 that getiobj can
  // return.
  if (pos < 1 || pos > static_cast<std::int64_t>(types.size())) return;
  if (used(types[static_cast<std::size_t>(pos - 1)]) == used(required)) return;
  wrout(" %" + std::string(routine) + "-ERR: reciprocal space object \"" + shown(name_at(names, pos)) +
        "\" is of the wrong type.");
  wrndie(5, routine, "TYPE MISMATCH.");
  pos = 0;
}

// ---- Positions beyond reach ----

void refuse_beyond(const std::array<double, 3>& v, std::int64_t limit, std::string_view routine,
                   std::string_view what, std::string_view quantity) {
  for (std::size_t i = 0; i < 3; ++i) {
    // A NaN fails this comparison as well and so goes on to checked_int. Only the first axis out
    // of range is reported.
    if (std::abs(v[i]) <= static_cast<double>(limit)) continue;
    (void)checked_int(v[i], -limit, limit, routine, std::string(what) + ": " + std::string(quantity) + " along " + "abc"[i]);
    return;
  }
}

std::string atom_on_grid_text(std::int64_t atom, std::int64_t op) {
  const Mtf& m = mtf();
  std::string t = "atom \"" + m.SEGID(atom) + " " + m.RESID(atom) + " " + m.RESNAME(atom) + " " + m.NAME(atom) + "\"";
  return op >= 2 ? "strict NCS operator " + std::to_string(op) + " on " + t : t;
}

// ---- Statistics ----

double population_sigma(double sum, double sum2, double n) {
  const double ave = sum / n;
  // The mean square less the squared mean: values 1 and 3 give sum 4, sum2 10, so 5 - 4 = 1 and
  // sigma 1. Rounding can push a tiny variance below zero, which the clamp keeps from becoming a
  // NaN.
  return std::sqrt(std::max(0.0, sum2 / n - ave * ave));
}

MapStats map_statistics(std::span<const float> v) {
  MapStats s;
  if (v.empty()) return s;
  // Sums of the deviations from the first value, in double precision: a
  // constant map has sigma 0, and no large squares cancel.
  const double shift = v[0];
  const MapSums m = map_sums(v.data(), static_cast<std::int64_t>(v.size()), shift);
  const double n = static_cast<double>(v.size());
  s.min = m.lo;
  s.max = m.hi;
  // Only the mean needs the shift added back; sigma does not depend on it. For 1000, 1001, 1002
  // the deviations sum to 3, and the mean is 1000 + 3/3 = 1001.
  s.ave = shift + m.sum / n;
  s.sigma = population_sigma(m.sum, m.sum2, n);
  return s;
}

void mapstat(std::span<const float> v, std::string_view label, bool full) {
  const MapStats s = map_statistics(v);
  const std::string l = " " + std::string(label);
  wrout(l + "min =   " + ff::G(s.min, 14, 6));
  wrout(l + "max =   " + ff::G(s.max, 14, 6));
  if (!full) return;
  wrout(l + "ave =   " + ff::G(s.ave, 14, 6));
  wrout(l + "sigma = " + ff::G(s.sigma, 14, 6));
}

// Least-squares line y = m x + b with correlation c, from running sums alone. Points (0,1), (1,3),
// (2,5) give sx 3, sx2 5, sy 9, sy2 35, sxy 13, hence d = 6, b = 1, m = 2 and c = 4/4 = 1.
// Degenerate spreads are settled first, and whatever they leave unset keeps its LineFit default.
LineFit sum2bmc(std::int64_t n, double xmin, double xmax, double ymin, double ymax, double sx, double sx2, double sy,
                double sy2, double sxy) {
  LineFit f;
  if (n < 1 || xmin == xmax) return f;
  const double dn = static_cast<double>(n);
  const double mx = sx / dn, my = sy / dn;
  if (ymin == ymax) {
    f.b = ymin;
    return f;
  }
  const double dx = std::max(std::abs(xmin - mx), std::abs(xmax - mx));
  const double dy = std::max(std::abs(ymin - my), std::abs(ymax - my));
  if (dx == 0.0) return f;
  if (dy == 0.0) {
    f.b = my;
    return f;
  }
  // A y spread over a million times the x spread is too steep to fit. The opposite case below
  // counts as a flat line at the mean of y.
  if (dy * 1e-6 > dx) return f;
  if (dx * 1e-6 > dy) {
    f.b = my;
    return f;
  }
  const double d = dn * sx2 - sx * sx;
  if (d != 0.0) {
    f.b = (sy * sx2 - sx * sxy) / d;
    f.m = (dn * sxy - sx * sy) / d;
  }
  // Product of the two sums of squared deviations; the test also guards the square root and the
  // division against a value rounded to zero or below.
  const double p = (sx2 - sx * sx / dn) * (sy2 - sy * sy / dn);
  if (p > 0.0) f.c = (sxy - sx * sy / dn) / std::sqrt(p);
  return f;
}

// Reads "(1, -2 3)" as 1, -2, 3, with commas or blanks between items. The count is set only at the
// very end, so every refusal returns count 0, though items already read may remain in a. "( )"
// gives 0 too.
void ivecpa(std::string_view text, std::span<std::int64_t> a, std::int64_t& count) {
  count = 0;
  std::fill(a.begin(), a.end(), 0);
  std::size_t p = text.find_first_not_of(' ');
  if (p == std::string_view::npos || text[p] != '(') return;
  ++p;
  std::size_t n = 0;
  bool item_since_separator = false;
  for (;;) {
    if (p >= text.size()) return;  // no ")"
    const char c = text[p];
    if (c == ' ') {
      ++p;
      continue;
    }
    if (c == ')') break;
    if (c == ',') {
      // A comma needs an item before it: "(,1)" and "(1,,2)" are refused, while "(1,)" is accepted
      // with one item.
      if (!item_since_separator) return;
      item_since_separator = false;
      ++p;
      continue;
    }
    const std::size_t end = text.find_first_of(" ,)", p);
    if (end == std::string_view::npos) return;
    bool ok = false;
    const double v = decodf(text.substr(p, end - p), ok);
    // Written as a negated comparison so that a NaN is refused too; the bound keeps the cast to a
    // 64-bit integer defined.
    if (!ok || !(std::abs(v) < 9.0e18)) return;  // beyond the integers
    const double r = std::round(v);              // halves away from zero
    if (std::abs(v - r) > 1e-6) return;
    if (n >= a.size()) return;
    a[n++] = static_cast<std::int64_t>(r);
    item_since_separator = true;
    // Stops on the delimiter itself, so the next pass sees the comma or the closing bracket.
    p = end;
  }
  if (text.find_first_not_of(' ', p + 1) != std::string_view::npos) return;
  count = static_cast<std::int64_t>(n);
}

// ---- Leaf routines ----

std::complex<double> e2piix(double x) { return {std::cos(TWOPI * x), std::sin(TWOPI * x)}; }

void toupper(std::string& text) {
  const Reader& r = rdr();
  // The unsigned cast keeps characters above 127 from giving a negative index.
  for (char& c : text) c = static_cast<char>(r.UPPER_CASE_MAP[static_cast<unsigned char>(c)]);
}

// Splits the running index m, counted from 1, into grid indices counted from 0, with i fastest.
// For na = 4, nb = 3, m = 18: 17 = 1*12 + 5 and 5 = 1*4 + 1, so k = 1, j = 1, i = 1. Both na and
// nb must be nonzero.
void f3di(std::int64_t m, std::int64_t na, std::int64_t nb, std::int64_t& i, std::int64_t& j, std::int64_t& k) {
  const std::int64_t plane = na * nb;
  k = (m - 1) / plane;
  const std::int64_t rest = (m - 1) - k * plane;
  j = rest / na;
  i = rest - j * na;
}

std::int64_t imodpositive(std::int64_t i, std::int64_t m) {
  if (m <= 0) return i;
  // The C++ remainder takes the sign of i: -1 with m = 5 gives -1, which becomes 4.
  const std::int64_t r = i % m;
  return r < 0 ? r + m : r;
}

// Euclid's algorithm leaves the common divisor in x: 4 and 6 give 2, then (4/2)*6 = 12. A zero
// argument counts as 1, so the result is never 0.
std::int64_t ilcm(std::int64_t a, std::int64_t b) {
  if (a == 0) a = 1;
  if (b == 0) return std::llabs(a);
  std::int64_t x = a;
  std::int64_t y = b;
  while (y != 0) {
    const std::int64_t r = x % y;
    x = y;
    y = r;
  }
  return std::llabs((a / x) * b);  // divided first: no intermediate above the result
}

// True when x lies within 1e-6 of an integer. The fraction is folded to the nearest one, so
// 0.9999999 becomes -1e-7 and passes.
bool isutr(double x) {
  double f = x - std::trunc(x);
  if (f > 0.5) f -= 1.0;
  else if (f < -0.5) f += 1.0;
  return std::abs(f) <= 1e-6;
}

void fillc4(std::span<std::complex<float>> a, std::int64_t n, std::complex<float> v) {
  // A negative n must stop here, since the cast below would turn it into a huge count.
  if (n <= 0) return;
  std::fill_n(a.begin(), std::min<std::size_t>(static_cast<std::size_t>(n), a.size()), v);
}

namespace {
template <class T>
void shift_up(std::span<T> a, std::int64_t i, std::int64_t n) {
  // Runs from the top down so that each element is copied before it is overwritten. With i = 2, n
  // = 4, the list a b c d becomes a b b c: the old element n is lost and position i keeps its
  // value for the caller to replace. Needs i of at least 1 and n within the span.
  for (std::int64_t k = n; k > i; --k) a[static_cast<std::size_t>(k - 1)] = a[static_cast<std::size_t>(k - 2)];
}
}  // namespace

void shupi4(std::span<std::int64_t> a, std::int64_t i, std::int64_t n) { shift_up(a, i, n); }
void shupc8(std::span<std::complex<double>> a, std::int64_t i, std::int64_t n) { shift_up(a, i, n); }

}  // namespace zeb
