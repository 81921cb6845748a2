// Array helpers over atoms and reflections: index lists from flags, reordering, renumbering, copies, fills, searches.
#include "services/array.hpp"

namespace zeb {

// Index lists, coordinates and flags are handled here in the caller's storage, with no state kept
// between calls. The numbers held in the data are 1-based while the loops count from 0, so the
// code adds or subtracts one wherever it crosses between the two. Where several spans are walked
// together, the shortest sets the length, so unequal lengths shorten the run instead of reading
// past an end. The searches scan from the front and return the first hit.
std::int64_t makind(std::span<std::int64_t> flags) {
  std::size_t count = 0;
  // The write position never passes the read position.  Blocks of zeros
  // (most of them, for a selection of a few atoms) are passed at once.
  const std::size_t n = flags.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::int64_t any = 0;
    // The OR is zero only when all eight entries are zero, so a block holding values other than 0
    // and 1 still goes through the exact test below.
    for (std::size_t k = 0; k < 8; ++k) any |= flags[i + k];
    if (any == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (flags[k] == 1) flags[count++] = static_cast<std::int64_t>(k + 1);
  }
  // The last entries, fewer than eight, are tested singly. For flags {0,1,1,0,1} this loop does
  // all the work: the array becomes {2,3,5,0,1} and the count is 3.
  for (; i < n; ++i)
    if (flags[i] == 1) flags[count++] = static_cast<std::int64_t>(i + 1);
  return static_cast<std::int64_t>(count);
}

// Once list is full further zeros are neither stored nor counted, so the result never exceeds
// list.size(): flags {0,1,0} give 1 and 3, but only 1 when list holds one entry.
std::int64_t mkfrat(std::span<const std::int64_t> flags, std::span<std::int64_t> list) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i] == 0 && count < list.size()) list[count++] = static_cast<std::int64_t>(i + 1);
  return static_cast<std::int64_t>(count);
}

void aindl4(std::span<const std::int64_t> index, std::vector<bool>& a, std::vector<bool>& work) {
  const std::size_t n = std::min({index.size(), a.size(), work.size()});
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t k = index[j];
    work[j] = (k >= 1 && static_cast<std::size_t>(k) <= n) ? a[static_cast<std::size_t>(k - 1)] : a[j];
  }
  // Copying back waits until the first loop has read everything, because a later entry may need a
  // value at an earlier position, as the swap {2,1} does.
  for (std::size_t j = 0; j < n; ++j) a[j] = work[j];
}

// Each entry is looked up once, so a new number is not mapped again. With map {5,7}, the list
// {2,-1,0,9} becomes {7,-5,0,9}. An entry equal to marker stays even when it would be a valid
// number of the map.
void avalue(std::span<const std::int64_t> map, std::span<std::int64_t> list, std::int64_t marker) {
  const auto m = static_cast<std::int64_t>(map.size());
  for (std::int64_t& v : list) {
    if (v == marker || v == 0) continue;
    if (v > 0 && v <= m)
      v = map[static_cast<std::size_t>(v - 1)];
    else if (v < 0 && -v <= m)
      v = -map[static_cast<std::size_t>(-v - 1)];
  }
}

void copyco(std::span<const double> x, std::span<const double> y, std::span<const double> z, std::span<double> xx,
            std::span<double> yy, std::span<double> zz) {
  copy_forward(x, xx);
  copy_forward(y, yy);
  copy_forward(z, zz);
}

void swapco(std::span<double> x, std::span<double> y, std::span<double> z, std::span<double> xx, std::span<double> yy,
            std::span<double> zz) {
  // One common length for all six spans keeps each x, y, z triple together; copyco instead takes a
  // length for each pair.
  const std::size_t n = std::min({x.size(), y.size(), z.size(), xx.size(), yy.size(), zz.size()});
  for (std::size_t i = 0; i < n; ++i) {
    std::swap(x[i], xx[i]);
    std::swap(y[i], yy[i]);
    std::swap(z[i], zz[i]);
  }
}

void vecadd(std::span<const double> a, std::span<const double> b, std::span<double> c) {
  const std::size_t n = std::min({a.size(), b.size(), c.size()});
  for (std::size_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void vecmul(std::span<const double> a, std::span<const double> b, std::span<double> c) {
  const std::size_t n = std::min({a.size(), b.size(), c.size()});
  for (std::size_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

std::int64_t srchwd(std::span<const std::int64_t> a, std::int64_t value) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] == value) return static_cast<std::int64_t>(i + 1);
  return 0;
}

namespace {
// Only trailing blanks are dropped: "CA  " equals "CA", " CA" does not, and an all-blank text
// equals an empty one.
bool equal_padded(std::string_view a, std::string_view b) {
  const auto trimmed = [](std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return s.substr(0, n);
  };
  return trimmed(a) == trimmed(b);
}
}  // namespace

std::int64_t srchc4(std::string_view text, std::span<const std::string> a, std::int64_t first, std::int64_t last,
                    std::int64_t notfound) {
  // Clamping both ends keeps i - 1 inside the array; an empty or reversed range skips the loop and
  // gives notfound.
  const std::int64_t lo = std::max<std::int64_t>(first, 1);
  const std::int64_t hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(a.size()));
  for (std::int64_t i = lo; i <= hi; ++i)
    if (equal_padded(a[static_cast<std::size_t>(i - 1)], text)) return i;
  return notfound;
}

std::int64_t find52(std::span<const std::int64_t> a1, std::span<const std::int64_t> a2,
                    std::span<const std::int64_t> a3, std::span<const std::int64_t> a4,
                    std::span<const std::int64_t> a5, std::int64_t v1, std::int64_t v2, std::int64_t v3,
                    std::int64_t v4, std::int64_t v5, std::int64_t n, std::int64_t nkey, std::int64_t notfound) {
  const std::span<const std::int64_t> arrays[5] = {a1, a2, a3, a4, a5};
  const std::int64_t vals[5] = {v1, v2, v3, v4, v5};
  // At least the first pair is compared: nkey 0 acts as 1, and 9 acts as 5.
  const int keys = static_cast<int>(std::clamp<std::int64_t>(nkey, 1, 5));
  // Never read past an array that is shorter than n.
  std::int64_t limit = n;
  // Only the arrays of keys in use shorten the scan, which is why the others can be empty.
  for (int k = 0; k < keys; ++k) limit = std::min(limit, static_cast<std::int64_t>(arrays[k].size()));
  for (std::int64_t i = 0; i < limit; ++i) {
    const auto u = static_cast<std::size_t>(i);
    bool hit = true;
    for (int k = 0; k < keys && hit; ++k) hit = arrays[k][u] == vals[k];
    if (hit) return i + 1;
  }
  return notfound;
}

}  // namespace zeb
