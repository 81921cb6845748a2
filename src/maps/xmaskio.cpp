// Mask files: READ MASK and WRITe MASK in the own map layout and the O mask format, and the O mask regridding.
#include "maps/xmaskio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/xmask.hpp"
#include "maps/xmaverage.hpp"
#include "maps/xmread.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"

namespace zeb {

namespace {

constexpr std::size_t LINE = 132;  // header and body lines are read as 132 characters
constexpr std::int64_t DEN = 24;   // symmetry translation denominator

// Pads short names with blanks and cuts longer ones to 20 characters, so the settings and refusal
// lines keep their columns.
std::string name20(std::string s) {
  s.resize(20, ' ');
  return s;
}

// The % operator gives a remainder with the sign of x, so a negative one is lifted by m, which
// must be positive: -5 with m = 48 gives 43. Asu::image relies on this for images that fall below
// the brick.
std::int64_t floor_mod(std::int64_t x, std::int64_t m) {
  const std::int64_t r = x % m;
  return r < 0 ? r + m : r;
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. The argument must fit a 64-bit
// integer, which xmskwr ensures by testing its limits first.
std::int64_t nint(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// The caller's head must end in "NA=(", since the text built here closes that bracket and opens
// the other two. Each group is grid size, lower limit, upper limit.
std::string extent_line(const char* head, const std::int64_t n[3], const std::int64_t lo[3], const std::int64_t hi[3]) {
  return std::string(head) + ff::I(n[0], 4) + ff::I(lo[0], 4) + ff::I(hi[0], 4) + ") NB=(" + ff::I(n[1], 4) +
         ff::I(lo[1], 4) + ff::I(hi[1], 4) + ") NC=(" + ff::I(n[2], 4) + ff::I(lo[2], 4) + ff::I(hi[2], 4) + ") ";
}

// Grid points and the asymmetric unit: images under the operators, keys unfolded.
struct Asu {
  // Held by reference, so the MaskGrid must outlive the Asu.
  const MaskGrid& g;
  std::int64_t ext[3];
  explicit Asu(const MaskGrid& grid) : g(grid) {
    // Both brick limits are inclusive, hence the + 1. The extents along a and b serve as strides
    // in entry.
    for (int i = 0; i < 3; ++i) ext[i] = g.brick[static_cast<std::size_t>(i + 3)] - g.brick[static_cast<std::size_t>(i)] + 1;
  }
  // Element (i, j) of operator k, with k counted from 1 and i, j from 0; column j = 3 is the
  // translation in 24ths of the cell. The operator index runs fastest and the stride is XRMSYM,
  // not nsym, so unused operator slots still count.
  std::int64_t s(std::int64_t k, int i, int j) const {
    return g.symmop[static_cast<std::size_t>((k - 1) + XRMSYM * (i + 3 * j))];
  }
  // Brick entry of a point of the asymmetric unit, -1 otherwise.
  std::int64_t entry(const std::int64_t p[3]) const {
    // The range test has to come before the index is formed, because a point beyond the brick
    // would otherwise alias another entry or read past RHOMASK.
    for (int i = 0; i < 3; ++i)
      if (p[i] < g.brick[static_cast<std::size_t>(i)] || p[i] > g.brick[static_cast<std::size_t>(i + 3)]) return -1;
    // The a index runs fastest. With lower limits 0 and extents 10 and 20 along a and b, the point
    // (3, 2, 1) has the entry 3 + 10 * (2 + 20 * 1) = 223.
    const std::int64_t e = (p[0] - g.brick[0]) + ext[0] * ((p[1] - g.brick[1]) + ext[1] * (p[2] - g.brick[2]));
    return g.rhomask[static_cast<std::size_t>(e)] > 0 ? e : -1;
  }
  // Operator k on (x, y, z): m the image, p its representative in the brick range.
  std::int64_t image(std::int64_t k, const std::int64_t x[3], std::int64_t m[3], std::int64_t p[3]) const {
    for (int i = 0; i < 3; ++i) {
      // The translation is turned from 24ths of the cell into grid steps: 12/24 on a grid of 48 is
      // 48 * 12 / 24 = 24 steps. The product is formed before the integer division so that no
      // fraction is lost early.
      m[i] = s(k, i, 0) * x[0] + s(k, i, 1) * x[1] + s(k, i, 2) * x[2] + (g.n[static_cast<std::size_t>(i)] * s(k, i, 3)) / DEN;
      const std::int64_t l = g.brick[static_cast<std::size_t>(i)];
      // The image is moved by whole cells into the one cell that starts at the brick's lower limit
      // l. With l = 0 and n = 48, m = -5 becomes p = 43. The brick can be smaller than a cell, so
      // entry still decides whether p lies in the unit.
      p[i] = l + floor_mod(m[i] - l, g.n[static_cast<std::size_t>(i)]);
    }
    return entry(p);
  }
  // The first operator that carries x into the unit (0 when none): entry, shifts.
  std::int64_t place(const std::int64_t x[3], std::int64_t& e, std::int64_t t[3]) const {
    // Operators are tried in ascending order and the first hit wins, so a point that several
    // operators carry into the unit gets the lowest of them. When none fits, e is left at -1 and
    // must not be used as an index.
    std::int64_t m[3], p[3];
    for (std::int64_t k = 1; k <= g.nsym; ++k) {
      e = image(k, x, m, p);
      if (e < 0) continue;
      // The difference p - m is a whole number of cells, so the division is exact: (43 - -5) / 48
      // = 1. These are the shifts that go into the key, with the sign unfold expects when it
      // subtracts them again.
      for (int i = 0; i < 3; ++i) t[i] = (p[i] - m[i]) / g.n[static_cast<std::size_t>(i)];
      return k;
    }
    return 0;
  }
  // The grid point that the key v of the unit point p unfolds to.
  void unfold(float v, const std::int64_t p[3], std::int64_t q[3]) const {
    // Inverts what image and place did: from p = S x + translation + n t it solves for x. First
    // the shifts and the translation are taken off p, then the inverse rotation is applied. With
    // the identity, n = 48, ta = 1 and p = 43 along a, the result is -5 again.
    std::int64_t op = 1, ta = 0, tb = 0, tc = 0;
    mska2m(v, op, ta, tb, tc, XRMSYM);
    // An operator number beyond the current set falls back to the identity, so that s does not
    // read operator entries that are not in use.
    if (op < 1 || op > g.nsym) op = 1;
    const std::int64_t t[3] = {ta, tb, tc};
    std::int64_t u[3];
    for (int i = 0; i < 3; ++i)
      u[i] = p[i] - g.n[static_cast<std::size_t>(i)] * t[i] - (g.n[static_cast<std::size_t>(i)] * s(op, i, 3)) / DEN;
    // The inverse of an integer rotation of determinant +-1: its adjugate over the determinant.
    auto r = [&](int i, int j) { return s(op, (i + 3) % 3, (j + 3) % 3); };
    // The cyclic indices in r already give each cofactor its sign, so no alternating signs appear,
    // and storing to [j][i] does the transposition. For the rotation diag(-1, -1, 1) the adjugate
    // is diag(-1, -1, 1) and det is 1.
    std::int64_t adj[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        adj[j][i] = r(i + 1, j + 1) * r(i + 2, j + 2) - r(i + 1, j + 2) * r(i + 2, j + 1);
    const std::int64_t det = r(0, 0) * adj[0][0] + r(0, 1) * adj[1][0] + r(0, 2) * adj[2][0];
    // As det is 1 or -1, dividing by it is the same as multiplying by its sign, and the whole
    // inverse stays in integers.
    for (int i = 0; i < 3; ++i) q[i] = (adj[i][0] * u[0] + adj[i][1] * u[1] + adj[i][2] * u[2]) * (det < 0 ? -1 : 1);
  }
};

}  // namespace

// ---- Words of the O mask header ----

void lshftstr(std::string& t) {
  // Drops the first word and the blanks behind it, then pads to the old length, so callers can go
  // on comparing at fixed positions. "ORIGIN  -3 4" becomes "-3 4" followed by blanks. Text
  // without any blank is left as it is, and text with nothing after the word becomes all blanks.
  const std::size_t l = t.size();
  std::size_t i = t.find(' ');
  if (i == std::string::npos || i >= l) return;
  std::size_t j = t.find_first_not_of(' ', i);
  if (j == std::string::npos) j = l;
  std::string rest = t.substr(j);
  rest.resize(l, ' ');
  t = rest;
}

// The word ends at the first blank, so t has to be left-justified. A word of more than 20
// characters is refused and leaves word untouched; t itself is not advanced, which is the task of
// lshftstr.
bool nxtstr(const std::string& t, std::string& word) {
  std::size_t n = t.find(' ');
  if (n == std::string::npos) n = t.size();
  if (n > 20) return false;
  word = t.substr(0, n);
  return true;
}

namespace {

// Cuts the line to LINE characters first, then left-justifies it and pads it to exactly LINE. The
// fixed length lets the header and body readers compare keywords at position 0 even on a short or
// blank line.
std::string ltrim(std::string line) {
  line.resize(std::min(line.size(), LINE));
  const std::size_t i = line.find_first_not_of(' ');
  line = i == std::string::npos ? std::string() : line.substr(i);
  line.resize(LINE, ' ');
  return line;
}

// The integer word at the start of t, reported as `who` says; t shifted on.
bool next_int(std::string& t, std::int64_t& v, const char* who) {
  std::string w;
  if (!nxtstr(t, w)) {
    wrndie(-5, who, "Error reading string");
    return false;
  }
  if (!map_int_field(w, v)) {
    wrndie(-5, who, "Error decoding integer");
    return false;
  }
  // The text moves on only after the word was decoded, so after a refusal t still starts with the
  // word at fault.
  lshftstr(t);
  return true;
}

// The counterpart of next_int for the six CELL values, with the same rule that t is shifted on
// only after success.
bool next_real(std::string& t, double& v, const char* who) {
  std::string w;
  if (!nxtstr(t, w)) {
    wrndie(-5, who, "Error reading string");
    return false;
  }
  if (!map_real_field(w, v)) {
    wrndie(-5, who, "Error decoding real");
    return false;
  }
  lshftstr(t);
  return true;
}

}  // namespace

// ---- Runs of the O mask body ----

std::int64_t mskocompw(std::span<const float> box, std::string& text) {
  // Turns the box into 1-based, inclusive first and last positions, one pair per line, and appends
  // them to text so that a header already there is kept. The box 0 1 1 0 1 gives the pairs 2 3 and
  // 5 5 and returns 2.
  std::int64_t runs = 0, first = 0;
  bool open = false;
  const auto v = static_cast<std::int64_t>(box.size());
  for (std::int64_t l = 1; l <= v; ++l) {
    // The inside value is 1 here, as xmskowr fills its box; in mskocompr's box and in a mask, 1
    // stands for outside.
    const bool in = box[static_cast<std::size_t>(l - 1)] == 1.0f;
    if (!open && in) {
      open = true;
      first = l;
    } else if (open && !in) {
      text += ff::I(first, 10) + ff::I(l - 1, 10) + "\n";
      ++runs;
      open = false;
    }
  }
  // A run that reaches the last point has no outside point behind it to close it, so it is written
  // here.
  if (open) {
    text += ff::I(first, 10) + ff::I(v, 10) + "\n";
    ++runs;
  }
  return runs;
}

// Starts from a box that is all outside and sets -1 over each run read. Cut means that the input
// ended or failed before the END line, Refused that a line could not be decoded, and Whole that
// END was reached. The caller uses the box only for Whole.
MaskRead mskocompr(std::span<float> box, const MaskLineSource& next) {
  std::fill(box.begin(), box.end(), 1.0f);
  const auto v = static_cast<std::int64_t>(box.size());
  bool any = false, eof = false, error = false, first = true;
  std::string line;
  for (;;) {
    if (!next(line, eof)) {
      // A failed read without the end-of-file mark is a read error; the two are reported apart
      // below but both give Cut.
      error = !eof;
      break;
    }
    line = ltrim(line);
    if (!first && (line.compare(0, 3, "END") == 0 || line.compare(0, 3, "end") == 0)) {
      if (!any) wrndie(-5, "MSKOCOMP", "zero mask points read from input");
      break;
    }
    first = false;
    std::int64_t f = 0, g = 0;
    if (!next_int(line, f, "MSKOCOMPR") || !next_int(line, g, "MSKOCOMPR")) return MaskRead::Refused;
    // With f at least 1 and g at most v, the fill below stays within the box. A run beyond it is
    // reported and left out, and reading goes on with the next line.
    if (f < 1 || g > v) {
      wrndie(-5, "MSKOCOMPR", "Lattice points outside mask array");
      continue;
    }
    // A pair with its last position before its first marks nothing and does not count as a mask
    // point.
    if (f <= g) {
      std::fill(box.begin() + (f - 1), box.begin() + g, -1.0f);
      any = true;
    }
  }
  if (error) wrout(" %MSKOCOMPR-ERR: error during read");
  if (eof) wrout(" %MSKOCOMPR-ERR: EOF during read");
  return error || eof ? MaskRead::Cut : MaskRead::Whole;
}

// ---- Regridding ----

void gridsz(std::int64_t n1, std::int64_t lo, std::int64_t hi, std::int64_t n2, std::int64_t& lo2,
            std::int64_t& hi2) {
  // Gives the index range on a grid of n2 points that strictly encloses lo..hi of a grid of n1
  // points. From 20 to 30 points, 3..7 becomes 4..11, since 3/20 falls at 4.5 and 7/20 at 10.5.
  const double r = static_cast<double>(lo) / static_cast<double>(n1);
  const double s = static_cast<double>(hi) / static_cast<double>(n1);
  const double dn = static_cast<double>(n2);
  const auto f = static_cast<std::int64_t>(dn * r);
  // The cast truncates toward zero, so the comparison corrects f in two cases: for negative
  // positions, where -2.5 gives -2 and then -3, and for exact hits, where 10 of 20 falls on 15 of
  // 30 and gives 14. The upper limit is treated the same way in the other direction.
  lo2 = r <= static_cast<double>(f) / dn ? f - 1 : f;
  const auto g = static_cast<std::int64_t>(dn * s);
  hi2 = s >= static_cast<double>(g) / dn ? g + 1 : g;
}

void regrid(std::span<const float> old, const MaskBox& file, std::span<float> padded, const MaskBox& pad,
            std::span<float> out, const MaskBox& now) {
  // The file's box is first copied into the larger padded box with 1 all around, so that
  // interpolation at the rim mixes with outside points instead of reading beyond old.
  for (std::int64_t z = pad.lo[2]; z <= pad.hi[2]; ++z)
    for (std::int64_t y = pad.lo[1]; y <= pad.hi[1]; ++y)
      for (std::int64_t x = pad.lo[0]; x <= pad.hi[0]; ++x) {
        const bool in = x >= file.lo[0] && x <= file.hi[0] && y >= file.lo[1] && y <= file.hi[1] &&
                        z >= file.lo[2] && z <= file.hi[2];
        padded[static_cast<std::size_t>(pad.offset(x, y, z))] =
            in ? old[static_cast<std::size_t>(file.offset(x, y, z))] : 1.0f;
      }
  // A neighbour outside the padded box (only after the report) counts as outside.
  auto at = [&](std::int64_t x, std::int64_t y, std::int64_t z) -> double {
    if (x < pad.lo[0] || x > pad.hi[0] || y < pad.lo[1] || y > pad.hi[1] || z < pad.lo[2] || z > pad.hi[2]) return 1.0;
    return padded[static_cast<std::size_t>(pad.offset(x, y, z))];
  };
  // The counter i follows the loops with x fastest, so out is filled in the order in which
  // xmskord2 later walks the same box.
  std::size_t i = 0;
  for (std::int64_t z = now.lo[2]; z <= now.hi[2]; ++z)
    for (std::int64_t y = now.lo[1]; y <= now.hi[1]; ++y)
      for (std::int64_t x = now.lo[0]; x <= now.hi[0]; ++x, ++i) {
        const std::int64_t p[3] = {x, y, z};
        std::int64_t l[3], u[3];
        double f[3];
        for (int k = 0; k < 3; ++k) {
          // The product is formed in integers before the one division, so a grid point that both
          // grids share comes out as an exact whole number.
          const double gpos = static_cast<double>(file.n[k] * p[k]) / static_cast<double>(now.n[k]);
          l[k] = static_cast<std::int64_t>(gpos);
          // Truncation goes toward zero, so a negative position steps down by one to get its lower
          // neighbour: -2.25 gives l = -3 and f = 0.75. An exact -3 gives l = -4 and f = 1, which
          // puts the full weight on u = -3. This extra step is one reason why the padded box needs
          // a spare layer.
          if (gpos < 0) --l[k];
          u[k] = l[k] + 1;
          f[k] = gpos - static_cast<double>(l[k]);
        }
        // All eight corners have to lie in the padded box. After the report the value is still
        // computed, with the corners beyond the box taken as 1.
        if (l[0] < pad.lo[0] || l[1] < pad.lo[1] || l[2] < pad.lo[2] || u[0] > pad.hi[0] || u[1] > pad.hi[1] ||
            u[2] > pad.hi[2]) {
          wrout(" REGRID: box " + ff::I(l[0], 4) + " " + ff::I(u[0], 4) + " " + ff::I(l[1], 4) + " " + ff::I(u[1], 4) +
                " " + ff::I(l[2], 4) + " " + ff::I(u[2], 4));
          wrndie(-5, "REGRID", "points outside input mask");
        }
        const double fa = f[0], fb = f[1], fc = f[2];
        // Trilinear interpolation between the eight neighbours, each -1 inside or 1 outside. A
        // point a quarter of the way from an inside to an outside neighbour gets 0.75 * -1 + 0.25
        // * 1 = -0.5.
        const double v =
            (1 - fa) * ((1 - fb) * ((1 - fc) * at(l[0], l[1], l[2]) + fc * at(l[0], l[1], u[2])) +
                        fb * ((1 - fc) * at(l[0], u[1], l[2]) + fc * at(l[0], u[1], u[2]))) +
            fa * ((1 - fb) * ((1 - fc) * at(u[0], l[1], l[2]) + fc * at(u[0], l[1], u[2])) +
                  fb * ((1 - fc) * at(u[0], u[1], l[2]) + fc * at(u[0], u[1], u[2])));
        // The sign decides, so the new boundary lies half way between an inside and an outside
        // point; an exact 0 counts as outside.
        out[i] = v < 0 ? -1.0f : 1.0f;
      }
}

namespace {

// ---- The O mask header ----

// romskhdr on an open unit: false after any report (the caller closes the unit).
bool romskhdr(std::int64_t unit, MaskBox& box, std::array<double, 6>& cell) {
  // Reads keyword lines in whatever order they come until COMPRESSED, which leaves the unit at the
  // first line of runs for mskocompr. Lines with other words are passed over. A number that cannot
  // be decoded sets bad but does not stop the loop.
  bool have[4] = {false, false, false, false}, compressed = false, error = false, eof = false, bad = false;
  std::int64_t ext[3] = {0, 0, 0};
  std::string line;
  for (;;) {
    bool at_end = false;
    if (!unit_read_line(unit, line, at_end)) {
      (at_end ? eof : error) = true;
      break;
    }
    std::string t = ltrim(line);
    // Takes the keyword off first, then reads three integers; the first failure ends the line and
    // marks the header bad.
    auto ints = [&](std::int64_t* v) {
      lshftstr(t);
      for (int i = 0; i < 3; ++i)
        if (!next_int(t, v[i], "ROMSKHDR")) {
          bad = true;
          return;
        }
    };
    if (t.compare(0, 6, "ORIGIN") == 0) {
      // Set before the numbers are decoded, so a line that is present but unreadable is not
      // reported as undefined as well.
      have[0] = true;
      ints(box.lo);
    } else if (t.compare(0, 6, "EXTENT") == 0) {
      have[1] = true;
      ints(ext);
    } else if (t.compare(0, 4, "GRID") == 0) {
      have[2] = true;
      ints(box.n);
    } else if (t.compare(0, 4, "CELL") == 0) {
      have[3] = true;
      lshftstr(t);
      for (std::size_t i = 0; i < 6; ++i)
        if (!next_real(t, cell[i], "ROMSKHDR")) {
          bad = true;
          break;
        }
    } else if (t.compare(0, 10, "COMPRESSED") == 0) {
      compressed = true;
      break;
    } else if (t.compare(0, 3, "END") == 0 || t.compare(0, 3, "end") == 0) {
      break;
    }
  }
  // Only the first thing missing is reported. This also covers a header cut off by the end of the
  // file, since compressed is then still false.
  const char* missing = !have[0]   ? "ORIGIN undefined in mask file"
                        : !have[1] ? "EXTENT undefined in mask file"
                        : !have[2] ? "GRID undefined in mask file"
                        : !have[3] ? "CELL undefined in mask file"
                        : !compressed ? "data not marked as compressed"
                                      : nullptr;
  if (missing) {
    wrndie(-5, "ROMSKHDR", missing);
    bad = true;
  } else if (!bad) {
    // No key places a point more than four cells off, so nine cells bound every box.
    for (int i = 0; i < 3 && !bad; ++i) {
      // The order matters, as the limits on EXTENT and ORIGIN are multiples of a grid size already
      // known to be good. With at most 2^24 grid points, nine cells are 150994944 steps, so the
      // upper limit formed below cannot overflow.
      if (box.n[i] < 1 || box.n[i] > (std::int64_t{1} << 24)) {
        wrndie(-5, "ROMSKHDR", "GRID out of range in mask file");
        bad = true;
      } else if (ext[i] < 1 || ext[i] > 9 * box.n[i]) {
        wrndie(-5, "ROMSKHDR", "EXTENT out of range in mask file");
        bad = true;
      } else if (box.lo[i] < -9 * box.n[i] || box.lo[i] > 9 * box.n[i]) {
        wrndie(-5, "ROMSKHDR", "ORIGIN out of range in mask file");
        bad = true;
      }
    }
  }
  if (!bad && !error && !eof) {
    if (const std::string fault = cell_fault(cell); !fault.empty()) {
      wrndie(-5, "ROMSKHDR", "CELL in mask file: " + fault);
      bad = true;
    }
  }
  // The file gives an extent while MaskBox holds inclusive limits: origin -3 with extent 10 gives
  // the upper limit 6.
  if (!bad && !error && !eof)
    for (int i = 0; i < 3; ++i) box.hi[i] = box.lo[i] + ext[i] - 1;
  if (error) wrout(" %ROMSKHDR-ERR: error during read");
  if (eof) wrout(" %ROMSKHDR-ERR: EOF during read");
  return !bad && !error && !eof;
}

// ---- Expansion of a box into the asymmetric unit ----

struct Counts {
  // Counted over box points, not unit points: several box points can land on one unit point.
  // Overlap counts the inside points that fell on a unit point already inside.
  std::int64_t inside = 0, outside = 0, overlap = 0;
};

// xmskord2: the box values (-1 inside) into the target over the brick.
Counts xmskord2(const MaskGrid& g, std::span<float> target, const MaskBox& box, std::span<const float> values) {
  const Asu asu(g);
  Counts c;
  // 9999 marks a unit point that no box point has reached yet. It is positive, so the tests on p
  // below treat it as free, and it is replaced by 1 at the end.
  std::fill(target.begin(), target.end(), 9999.0f);
  std::size_t i = 0;
  for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z)
    for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
      for (std::int64_t x = box.lo[0]; x <= box.hi[0]; ++x, ++i) {
        const float v = values[i];
        const std::int64_t pt[3] = {x, y, z};
        // A point already in the unit keeps operator 1 and zero shifts, the identity's key; only
        // other points need the search in place.
        std::int64_t e = asu.entry(pt), t[3] = {0, 0, 0}, k = 1;
        if (e < 0) {
          k = asu.place(pt, e, t);
          if (k == 0) {
            wrndie(-5, "XMSKORD", "point could not be remapped");
            // The loop header still advances i here, so the values stay in step with the points.
            continue;
          }
        }
        float& p = target[static_cast<std::size_t>(e)];
        // Inside wins over outside in either order: an inside point overwrites whatever is there,
        // while an outside value is stored only where p is still positive. When two inside points
        // meet, the later one's key stays.
        if (v == -1.0f) {
          if (p <= 0) ++c.overlap;
          // The key records how the box point was carried into the unit, so that unfold can lead
          // back to it. Operator 1 without shifts gives -(400000 + 40000 + 4000 + 1 + 1) =
          // -444002; operator 2 with ta = 1 gives -544003.
          mskm2a(k, t[0], t[1], t[2], p, XRMSYM);
          ++c.inside;
        } else if (p > 0) {
          p = v;
          if (v == 1.0f) ++c.outside;
        }
      }
  // Unit points that the box does not cover, and the brick's points outside the unit, become
  // outside.
  for (float& p : target)
    if (p == 9999.0f) p = 1.0f;
  return c;
}

// xmskord: the body decoded, regridded when the file grid is another, expanded
// (only a body read whole).
MaskRead xmskord(const MaskGrid& g, std::span<float> target, const MaskBox& file, std::int64_t unit, bool regridding) {
  // Decodes the runs into a box on the file's grid and hands it to xmskord2, directly or by way of
  // regrid. The target stays untouched unless the body was read whole.
  const bool timing = timer().TIMING_LEVEL > 0;
  HeapArray<float> boxv(file.points());
  const MaskRead body =
      mskocompr(boxv.span(), [unit](std::string& line, bool& eof) { return unit_read_line(unit, line, eof); });
  if (body != MaskRead::Whole) return body;
  const double t0 = timing ? vcpu() : 0.0;
  Counts c;
  if (!regridding) {
    c = xmskord2(g, target, file, boxv.span());
  } else {
    wrout(" XMSKORD: remapping mask to current grid");
    MaskBox now, pad;
    // The file's box is carried to the current grid and from there back to the file's grid, each
    // time rounding outward. File points 3..7 of 20 become 4..11 of 30 and then 2..8 of 20, which
    // the extra layer widens to 1..9. That holds every neighbour regrid asks for.
    for (int i = 0; i < 3; ++i) {
      now.n[i] = g.n[static_cast<std::size_t>(i)];
      pad.n[i] = file.n[i];
      gridsz(file.n[i], file.lo[i], file.hi[i], now.n[i], now.lo[i], now.hi[i]);
      gridsz(now.n[i], now.lo[i], now.hi[i], file.n[i], pad.lo[i], pad.hi[i]);
      --pad.lo[i];
      ++pad.hi[i];
    }
    wrout(extent_line(" XMSKORD: from extent NA=(", file.n, file.lo, file.hi));
    wrout(extent_line(" XMSKORD:   to extent NA=(", now.n, now.lo, now.hi));
    HeapArray<float> out(now.points());
    {
      // The padded copy lives only in this block, so its memory is released before the expansion.
      HeapArray<float> padded(pad.points());
      regrid(boxv.span(), file, padded.span(), pad, out.span(), now);
    }
    c = xmskord2(g, target, now, out.span());
  }
  wrout(" XMSKORD: total # points inside mask" + ff::I(c.inside, 8) + " total # points outside mask" +
        ff::I(c.outside, 8));
  // The guard keeps an empty mask from dividing by zero. With 200 inside points and 5 overlaps the
  // share is 2.5 percent.
  const double pct = c.inside > 0 ? 100.0 * static_cast<double>(c.overlap) / static_cast<double>(c.inside) : 0.0;
  wrout(" XMSKORD-WRN: the mask overlaps itself by " + ff::F(pct, 6, 1) + "%");
  if (timing) wrout(" XMSKORD: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
  return MaskRead::Whole;
}

// ---- The own layout ----

// xmskrd2: mode word, sections and trailer of an own mask file into the target.
MaskRead xmskrd2(const MaskGrid& g, std::span<float> target, const MapFileBox& box, std::int64_t unit) {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  std::string line;
  bool eof = false, error = false;
  // Records why a read failed: eof is set by the read itself, and error stands for the failures
  // that are not the end of the file. The failure report picks its text from eof.
  auto read = [&]() {
    if (unit_read_line(unit, line, eof)) return true;
    error = !eof;
    return false;
  };
  // Reads one whole line but decodes only its first 8 columns, the width xmskwr2 writes for
  // section numbers and the end marker.
  auto int8 = [&](std::int64_t& v) {
    if (!read()) return false;
    if (!map_int_field(std::string_view(line).substr(0, std::min<std::size_t>(8, line.size())), v)) {
      error = true;
      return false;
    }
    return true;
  };
  auto fail = [&] {
    wrout(eof ? " %XMSKRD2-ERR: EOF during read" : " %XMSKRD2-ERR: error during read");
    return MaskRead::Cut;
  };
  if (!read()) return fail();
  std::string mode = line.substr(0, std::min<std::size_t>(3, line.size()));
  // Another mode word is reported here and gives Refused, not Cut, so xmskrd does not report the
  // file as damaged on top.
  if (mode != "ZYX") {
    wrndie(-5, "XMSKRD2", "error in matrix mode");
    wrout(" %XMSKRD2-ERR: error during read");
    return MaskRead::Refused;
  }
  // No 9999 marker is needed here, because a point that the file does not cover is to be outside
  // and 1 also counts as free in the test on p.
  std::fill(target.begin(), target.end(), 1.0f);
  const Asu asu(g);
  std::int64_t inside = 0, outside = 0;
  HeapArray<float> section(box.section_points());
  std::span<float> sec = section.span();
  for (std::int64_t c = box.cmin; c <= box.cmax; ++c) {
    // The section number is read only to move past its line; the section's c comes from the loop,
    // so sections must stand in ascending order.
    std::int64_t number = 0;
    if (!int8(number)) return fail();
    std::size_t i = 0;
    // Each section starts on a fresh line with six values of 12 columns per line, and the last
    // line may be shorter. A section of 13 points takes three lines of 6, 6 and 1 values.
    while (i < sec.size()) {
      if (!read()) return fail();
      const std::string_view l(line);
      for (std::size_t j = 0; j < 6 && i < sec.size(); ++j, ++i) {
        double v = 0;
        // The length test comes first because substr throws when its start lies beyond the end of
        // the line. A missing field means that the file is damaged.
        if (12 * j >= l.size() || !map_real_field(l.substr(12 * j, 12), v)) {
          error = true;
          return fail();
        }
        // Tested before the cast, since converting a double beyond the range of float is
        // undefined.
        if (!fits_single(v)) {
          wrout(" %XMSKRD2-ERR: value " + ff::E(v, 12, 5) + " in the section c=" + std::to_string(c) +
                " is beyond single precision");
          error = true;
          return fail();
        }
        sec[i] = static_cast<float>(v);
      }
    }
    i = 0;
    for (std::int64_t b = box.bmin; b <= box.bmax; ++b)
      for (std::int64_t a = box.amin; a <= box.amax; ++a, ++i) {
        const float v = sec[i];
        const std::int64_t pt[3] = {a, b, c};
        // Here k = 0 means that the point lies in the unit as it stands, unlike in xmskord2, where
        // such a point has k = 1. The difference decides below whether the file's own key is kept.
        std::int64_t e = asu.entry(pt), t[3] = {0, 0, 0}, k = 0;
        if (e < 0) {
          k = asu.place(pt, e, t);
          if (k == 0) {
            wrndie(-5, "XMSKRD2", "point could not be remapped");
            continue;
          }
        }
        float& p = target[static_cast<std::size_t>(e)];
        if (v <= 0) {
          if (k == 0) {
            std::int64_t op = 1, ta = 0, tb = 0, tc = 0;
            if (v > -1.0f && v < 0.0f) {
              mska2m(v, op, ta, tb, tc, XRMSYM);  // reports the value; the point is skipped
              continue;
            }
            mska2m(v, op, ta, tb, tc, XRMSYM);
            // The stored key is unfolded and packed again, so averaging keys survive a write and
            // read. An inside value without a key, 0 or -1, comes out as the identity's key,
            // -444002.
            mskm2a(op, ta, tb, tc, p, XRMSYM);
          } else {
            // A point outside the unit gets the key of the operator and shifts that brought it in,
            // and its value from the file only tells that it is inside.
            mskm2a(k, t[0], t[1], t[2], p, XRMSYM);
          }
          // Outside values after this point in the loop go only where p is still positive, so
          // inside wins here as in xmskord2.
          ++inside;
        } else if (p > 0) {
          p = v;
          if (v > 0) ++outside;
        }
      }
  }
  // The trailer is required although its numbers are not used: a file cut off after its last
  // section fails here and is not taken as whole.
  std::int64_t marker = 0;
  if (!int8(marker) || !read()) return fail();
  double ave = 0, sig = 0;
  const std::string_view l(line);
  // The two numbers stand in columns 1 to 12 and 14 to 25, with a blank between them as xmskwr2
  // writes it.
  if (l.size() <= 13 || !map_real_field(l.substr(0, 12), ave) || !map_real_field(l.substr(13, 12), sig)) {
    error = true;
    return fail();
  }
  wrout(" XMSKRD: total # points inside mask" + ff::I(inside, 8) + " total # points outside mask" + ff::I(outside, 8));
  if (timing) {
    wrout(" XMSKRD2: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
    wrout("");
  }
  return MaskRead::Whole;
}

void close_unit(std::int64_t unit) {
  // A unit of 0 means that nothing was opened, so the error paths can call this without a test of
  // their own.
  bool e = false;
  if (unit > 0) vclose(unit, "KEEP", e);
}

// The object named after TO= or FROM= (last match); 0 with the refusal.
std::int64_t named_object(const char* who) {
  // Slots count from 1, which leaves 0 free to mean not found. The name is the reader's current
  // word, so the caller must have read it already.
  const XObjects& o = xobjects();
  const std::string& w = rdr().CURRENT_WORD;
  std::int64_t found = 0;
  for (std::int64_t i = 1; i <= o.NRHOOBJ; ++i)
    if (o.RHOOBJNAME(i) == w) found = i;
  if (found == 0) {
    wrout(std::string(" %") + who + "-ERR: real space object " + w + " not declared.");
    wrndie(-5, who, "object undeclared.");
  }
  return found;
}

// The range test is needed because the default slot is 1 even when no object is declared; the name
// is then empty.
std::string slot_name(std::int64_t slot) {
  const XObjects& o = xobjects();
  return slot >= 1 && slot <= o.NRHOOBJ ? o.RHOOBJNAME(slot) : std::string();
}

bool cell_differs(const std::array<double, 6>& cell) {
  // Compares the file's six cell constants with the first six entries of the database's CELL, and
  // prints both sets before the report when they differ.
  const std::array<double, 9>& now = dxcryst().CELL;
  bool same = true;
  // Written as a negated "within", so that a NaN, for which each comparison is false, counts as a
  // difference.
  for (std::size_t i = 0; i < 6; ++i)
    if (!(std::abs(cell[i] - now[i]) <= 1e-10)) same = false;
  if (same) return false;
  auto line = [](std::string head, const double* c) {
    const char* label[6] = {" a=", ", b=", ", c=", ", alpha=", ", beta=", ", gamma="};
    for (int i = 0; i < 6; ++i) head += label[i] + ff::F(c[i], 9, 4);
    return head;
  };
  wrout(line(" Map:", cell.data()));
  wrout(line(" Expected:", now.data()));
  wrndie(-5, "XMREAD", " unit cell parameters incompatible.");
  return true;
}

}  // namespace

// READ MASK: the settings are parsed first, then TYPE picks the route. OMAS goes through romskhdr
// and xmskord and can change the grid; the other goes through rmap1 and xmskrd2. Both fill a
// separate mask over the brick, and only keep touches the object, so a reading that fails leaves
// its former values in place.
void xmskrd() {
  const DataReading reading;
  XObjects& o = xobjects();
  Reader& r = rdr();
  std::string input, type = "OMAS";
  std::int64_t to = 1;
  bool undeclared = false;
  parse_block("READ MASK>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-read-mask");
    } else if (k == "TO  ") {
      nextwd("TO=");
      if (r.CURRENT_WORD == "=") nextwd("TO=");
      if (r.CURRENT_WORD == "?") {
        wrout(" TO=" + name20(slot_name(to)));
      } else if (std::int64_t f = named_object("XMSKRD"); f > 0) {
        to = f;
      } else {
        // Only noted here, so that the rest of the statement up to its END is still parsed; the
        // return comes after the block.
        undeclared = true;
      }
    } else if (k == "INPU") {
      nextfi("INPUt=", input, 132);
    } else if (k == "TYPE") {
      // An unknown type is reported and the former one restored, so the choice between the two
      // routes below sees only OMAS or a word starting with ZEB.
      const std::string before = type;
      nexta4("TYPE=", type);
      if (type != "OMAS" && type.substr(0, 3) != "ZEB") {
        dsperr("XMSKRD", "unknown value for TYPE");
        type = before;
      }
    } else if (k == "?   ") {
      wrout(" ---------------------------" + std::string("-----MASK-parameters--------------------------------"));
      wrout(" | INPUt-file=" + input + " TYPE=" + type + " TO=" + name20(slot_name(to)));
      wrout(" ---------------------------" + std::string(52, '-'));
    } else {
      return false;
    }
    return true;
  });

  if (undeclared) return;
  if (input.empty()) {
    wrndie(-5, "XMSKRD", "no input file specified.");
    return;
  }
  if (o.NRHOOBJ < 1) {
    wrndie(-5, "XMSKRD", "object undeclared.");
    return;
  }
  xray_map_prepare();
  XCrystI& x = ixcryst();
  // Without a current asymmetric unit there is no brick to read into, so the statement ends before
  // the file is opened.
  if (lxcryst().ASUSTALE || !x.RHOMASK.allocated()) return;
  const MaskGrid g = mask_grid_of_database();
  // Every brick point is written by the reading, so it goes into a mask of
  // its own that replaces the object's values only when the file was read whole.
  HeapArray<float> mask(x.NRHO);
  // Cut adds the report of a damaged file, Refused was reported where it arose, and Whole stores
  // the mask. The object gets its array only now, if it has none of the brick's size. The swap
  // hands over the new values without a copy, and the old array goes when mask leaves scope.
  const auto keep = [&](MaskRead got, std::string_view routine) {
    if (got == MaskRead::Cut) refuse_damaged_file(routine, "mask", input);
    if (got != MaskRead::Whole) return;
    RhoParts& target = o.RHOOBJPTR(to);
    if (!target.re.allocated() || target.re.size() != x.NRHO) xmapal(target, lxcryst().HERMFLAG, x.NRHO, x.NRHOIM);
    std::swap(target.re, mask);
  };

  r.ERROR_FLAG = false;
  r.INPUT_EOF = false;
  std::array<double, 6> cell{};
  std::int64_t unit = 0;
  if (type == "OMAS") {
    MaskBox box;
    assfil(input, unit, "READ", "FORMATTED", r.ERROR_FLAG);
    if (r.ERROR_FLAG) {
      wrndie(-5, "ROMSKHDR", "Error opening mask file");
      wrout(" %ROMSKHDR-ERR: error during read");
      return;
    }
    // The order counts: romskhdr fills box and cell, and only then can the cell be compared. Each
    // test makes its own report, so this branch only closes the unit.
    if (!romskhdr(unit, box, cell) || !cell_usable("XMSKRD") || cell_differs(cell)) {
      close_unit(unit);
      return;
    }
    wrout(extent_line(" XMSKRD: extent NA=(", box.n, box.lo, box.hi));
    // One differing axis is enough, since xmskord2 indexes its box in steps of the current grid.
    const bool regridding = box.n[0] != x.NA || box.n[1] != x.NB || box.n[2] != x.NC;
    const MaskRead got = xmskord(g, mask.span(), box, unit, regridding);
    close_unit(unit);
    keep(got, "XMSKORD");
    return;
  }
  MapFileBox box;
  bool damaged = false;
  rmap1(input, unit, r.ERROR_FLAG, r.INPUT_EOF, box, cell, false, true, &damaged);
  if (r.ERROR_FLAG || r.INPUT_EOF) {  // closed
    if (damaged) refuse_damaged_file("XMSKRD", "mask", input);
    return;
  }
  if (box.na != x.NA || box.nb != x.NB || box.nc != x.NC) {
    wrout(" XREAD: mask NA,NB,NC: " + ff::I(box.na, 4) + ff::I(box.nb, 4) + ff::I(box.nc, 4) +
          "; expected NA,NB,NC: " + ff::I(x.NA, 4) + ff::I(x.NB, 4) + ff::I(x.NC, 4));
    wrndie(-5, "XMSKRD", " sectioning of mask incompatible with resolution.");
  }
  if (!cell_usable("XMSKRD") || cell_differs(cell)) {
    close_unit(unit);
    return;
  }
  const std::int64_t n[3] = {box.na, box.nb, box.nc}, lo[3] = {box.amin, box.bmin, box.cmin},
                     hi[3] = {box.amax, box.bmax, box.cmax};
  wrout(extent_line(" XMSKRD: extent NA=(", n, lo, hi));
  const MaskRead got = xmskrd2(g, mask.span(), box, unit);
  close_unit(unit);
  keep(got, "XMSKRD2");
}

// ---- WRITe MASK ----

namespace {

struct WriteSettings {
  // FROM defaults to the first object. The cushion is used with extent MOLE and the limits with
  // BOX and FRAC; for BOX the limits are orthogonal coordinates until xmskmx converts them.
  std::int64_t from = 1;
  std::string output, type = "OMAS", extent = "MOLE";
  double cushion = 2.0;
  double lim[6] = {0, 1, 0, 1, 0, 1};  // XMIN XMAX YMIN YMAX ZMIN ZMAX
};

// xmskmx: the fractional limits of the box EXTEnt names.
void xmskmx(const std::string& extent, double lim[6], const CellMatrix& frac) {
  // Rewrites lim in place as fractions of the cell. For an extent other than UNIT and BOX the
  // limits are left alone, so those of FRAC pass through as given.
  if (extent == "UNIT") {
    const double u[6] = {0, 1, 0, 1, 0, 1};
    std::copy(u, u + 6, lim);
  } else if (extent == "BOX ") {
    // In an oblique cell the corners of an orthogonal box do not stay at its extremes, so all
    // eight are transformed and the smallest and largest fraction is kept for each axis. The
    // infinite starting values let the first corner set both.
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int corner = 0; corner < 8; ++corner) {
      // The bits of corner choose the lower or upper limit of x, y and z: corner 5, binary 101,
      // takes XMAX, YMIN and ZMAX.
      const double p[3] = {lim[corner & 1 ? 1 : 0], lim[corner & 2 ? 3 : 2], lim[corner & 4 ? 5 : 4]};
      double f[3];
      trcoor(frac, p[0], p[1], p[2], f[0], f[1], f[2]);
      for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], f[i]);
        hi[i] = std::max(hi[i], f[i]);
      }
    }
    // Written back only after the loop, because each corner still reads the old limits.
    for (int i = 0; i < 3; ++i) {
      lim[2 * i] = lo[i];
      lim[2 * i + 1] = hi[i];
    }
  }
}

// Writes `text` and the file's state: false after a failed write.
struct MaskFile {
  // Once a write has failed, ok stays false and later calls of put do nothing, so the writers need
  // no test after each line and xmskwr looks at ok once at the end.
  std::int64_t unit = 0;
  bool ok = true;
  void put(const std::string& text) {
    if (ok) ok = wrline(unit, text);
  }
};

// xmskwr2: the own layout over the brick (box = brick).
void xmskwr2(const MaskGrid& g, std::span<const float> mask, MaskFile& f) {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  const XCrystI& x = ixcryst();
  const std::array<double, 9>& cell = dxcryst().CELL;
  const auto& b = g.brick;
  {
    Reader& r = rdr();
    // The title writer reports failure through the reader's shared flag. The flag is saved,
    // cleared for the call, copied into ok and put back, so an earlier error is neither lost nor
    // mistaken for a failed write.
    const bool e0 = r.ERROR_FLAG;
    r.ERROR_FLAG = false;
    wrtitl(f.unit, 2);
    if (r.ERROR_FLAG) f.ok = false;
    r.ERROR_FLAG = e0;
  }
  std::string head;
  // Grid size, lower and upper limit for each of a, b and c, in fields of 8; the six cell
  // constants and the mode word that xmskrd2 checks follow on lines of their own.
  for (std::int64_t v : {x.NA, b[0], b[3], x.NB, b[1], b[4], x.NC, b[2], b[5]}) head += ff::I(v, 8);
  head += "\n";
  for (std::size_t i = 0; i < 6; ++i) head += ff::E(cell[i], 12, 5);
  f.put(head + "\nZYX");
  const std::int64_t ea = b[3] - b[0] + 1, eb = b[4] - b[1] + 1;
  std::int64_t tin = 0, tout = 0;
  std::string text;
  for (std::int64_t k = 0; k <= b[5] - b[2]; ++k) {
    std::int64_t in = 0, out = 0;
    text = ff::I(k, 8);
    // i counts within the section and decides the line breaks, while e runs through the whole
    // brick. The break comes before each group of six, so the first group also leaves the line of
    // the section number.
    std::size_t i = 0;
    const std::int64_t base = ea * eb * k;
    for (std::int64_t e = base; e < base + ea * eb; ++e, ++i) {
      float v = 1.0f;  // the brick's points outside the unit read back as outside
      if (g.rhomask[static_cast<std::size_t>(e)] > 0) {
        v = mask[static_cast<std::size_t>(e)];
        if (v <= 0) ++in;
        else if (v > 0) ++out;
      }
      if (i % 6 == 0) text += '\n';
      text += ff::E(v, 12, 5, 0, 1);
    }
    wrout(" XMSKWR: mask section #" + ff::I(k, 4) + " points inside mask" + ff::I(in, 8) + " points outside mask" +
          ff::I(out, 8));
    f.put(text);
    tin += in;
    tout += out;
  }
  wrout(" XMSKWR: total # points inside mask" + ff::I(tin, 8) + " total # points outside mask" + ff::I(tout, 8));
  // The end marker and the two numbers that xmskrd2 insists on; the single blank between them puts
  // the second at column 14.
  f.put(ff::I(-9999, 8) + "\n" + ff::E(0.0, 12, 4) + " " + ff::E(1.0, 12, 4) + " ");
  if (timing) {
    wrout(" XMSKWR: CPU-time: expansion=" + ff::F(vcpu() - t0, 10, 4));
    wrout("");
  }
}

// xmskowr: the O mask over the box, built in memory and written at once.
void xmskowr(const MaskGrid& g, std::span<const float> mask, const MaskBox& box, const std::string& extent,
             MaskFile& f) {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  const std::array<double, 9>& cell = dxcryst().CELL;
  std::string text = ".MASK_INPUT\nORIGIN " + ff::I(box.lo[0], 6) + ff::I(box.lo[1], 6) + ff::I(box.lo[2], 6) +
                     "\nEXTENT " + ff::I(box.extent(0), 6) + ff::I(box.extent(1), 6) + ff::I(box.extent(2), 6) +
                     "\nGRID " + ff::I(box.n[0], 6) + ff::I(box.n[1], 6) + ff::I(box.n[2], 6) + "\nCELL";
  // A field of 10 with 5 decimals leaves a blank before 999.12345 but none before 1000.00000. Two
  // numbers would then run together, and nxtstr splits words at blanks.
  bool wide = false;
  for (std::size_t i = 0; i < 6; ++i) {
    text += ff::F(cell[i], 10, 5);
    if (std::abs(cell[i]) >= 1000.0) wide = true;
  }
  text += "\nCOMPRESSED\n";
  if (wide) wrout(" %XMSKOWR-WRN: a cell constant of 1000 or more fills its field; the CELL line cannot be read back");
  const Asu asu(g);
  const bool mole = extent == "MOLE";
  HeapArray<float> values(box.points());
  std::span<float> bv = values.span();
  // In this box 1 is inside and 0 outside, the form mskocompw looks for.
  std::fill(bv.begin(), bv.end(), 0.0f);
  std::int64_t tin = 0, tout = 0;
  const std::int64_t sec = box.extent(0) * box.extent(1);
  for (std::int64_t z = box.lo[2]; z <= box.hi[2]; ++z) {
    std::int64_t in = 0, out = 0;
    for (std::int64_t k = 1; k <= g.nsym; ++k) {
      // Each operator passes over the same section again, so i goes back to the section's first
      // point.
      std::size_t i = static_cast<std::size_t>(sec * (z - box.lo[2]));
      for (std::int64_t y = box.lo[1]; y <= box.hi[1]; ++y)
        for (std::int64_t xx = box.lo[0]; xx <= box.hi[0]; ++xx, ++i) {
          const std::int64_t pt[3] = {xx, y, z};
          std::int64_t m[3], p[3];
          // Every box point is carried into the unit by each operator in turn, and the mask value
          // found there decides. A point that several operators bring into the unit is counted
          // once for each in the totals.
          const std::int64_t e = asu.image(k, pt, m, p);
          if (e < 0) continue;
          const float v = mask[static_cast<std::size_t>(e)];
          bool inside = v <= 0;
          // For MOLE a symmetry copy is not enough: the key is unfolded, and the point is inside
          // only if it leads back to this very point. So the atoms' own mask is written and not
          // its copies. With the other extents all copies in the box are kept.
          if (inside && mole) {
            std::int64_t q[3];
            asu.unfold(v, p, q);
            inside = q[0] == xx && q[1] == y && q[2] == z;
          }
          if (inside) {
            bv[i] = 1.0f;
            ++in;
          } else if (v > 0 || mole) {
            bv[i] = 0.0f;
            ++out;
          }
        }
    }
    wrout(" XMSKWR: mask section #" + ff::I(z - box.lo[2] + 1, 4) + " points inside mask" + ff::I(in, 8) +
          " points outside mask" + ff::I(out, 8));
    tin += in;
    tout += out;
  }
  wrout(" XMSKWR: total # points inside mask" + ff::I(tin, 8) + " total # points outside mask" + ff::I(tout, 8));
  // The runs are appended to the header text. Each ends with a line break, so the END after them
  // starts a line of its own, as mskocompr expects.
  if (mskocompw(bv, text) == 0) wrout(" MSKOCOMP: zero mask points written to output");
  text += "END";
  f.put(text);
  if (timing) wrout(" XMSKWR: CPU-time: mask write=" + ff::F(vcpu() - t0, 10, 4));
}

}  // namespace

// WRITe MASK: parses the settings, checks the object and the output name, turns EXTEnt into a box
// of grid points and only then opens the file. A refusal up to that point therefore creates no
// file. The ZEB type then goes through xmskwr2 and the other through xmskowr.
void xmskwr() {
  XObjects& o = xobjects();
  Reader& r = rdr();
  WriteSettings s;
  bool error = false;
  static const char* const extents[] = {"UNIT", "MOLE", "BOX ", "FRAC", "ASYM"};
  const char* limits[6] = {"XMIN=", "XMAX=", "YMIN=", "YMAX=", "ZMIN=", "ZMAX="};
  parse_block("WRITe MASK>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-write-mask");
    } else if (k == "FROM") {
      nextwd("FROM=");
      if (r.CURRENT_WORD == "=") nextwd("FROM=");
      if (r.CURRENT_WORD == "?") {
        wrout(" FROM=" + name20(slot_name(s.from)));
      } else if (std::int64_t f = named_object("XMSKWR"); f > 0) {
        s.from = f;
      } else {
        error = true;
      }
    } else if (k == "OUTP") {
      nextfi("OUTPut=", s.output, 132);
    } else if (k == "TYPE") {
      nexta4("TYPE=", s.type);
      if (s.type.substr(0, 3) != "ZEB" && s.type != "OMAS") dsperr("XMSKWR", "unknown value for TYPE");
    } else if (k == "CUSH") {
      nextf("CUSHion=", s.cushion);
    } else if (k == "EXTE") {
      nexta4("EXTEnt=", s.extent);
      if (std::find(std::begin(extents), std::end(extents), s.extent) == std::end(extents))
        dsperr("XMSKWR", "unknown value for EXTEnt");
    } else if (k == "?   ") {
      wrout(" ---------------------------" + std::string("-----MASK-parameters--------------------------------"));
      wrout(" | OUTPut-file=" + s.output + " TYPE=" + s.type + " | FROM=" + name20(slot_name(s.from)));
      if (s.type == "OMAS") {
        wrout(" | EXTEnt=" + s.extent);
        if (s.extent == "BOX " || s.extent == "FRAC") {
          std::string l;
          for (int i = 0; i < 6; ++i) l += std::string(i == 0 ? " | " : " ") + limits[i] + ff::F(s.lim[i], 9, 4);
          wrout(l);
        } else if (s.extent == "MOLE") {
          wrout(" | CUSHion=" + ff::F(s.cushion, 6, 2));
        }
      } else if (s.type.substr(0, 3) == "ZEB") {
        s.extent = "ASYM";
        wrout(" | EXTEnt=ASYM");
      }
      wrout(" ---------------------------" + std::string(52, '-'));
    } else {
      // The six limit words are matched by their first four letters, and the position in limits is
      // also the index into lim, so both must keep the same order.
      for (int i = 0; i < 6; ++i)
        if (k == std::string(limits[i], 4)) {
          nextf(limits[i], s.lim[i]);
          return true;
        }
      return false;
    }
    return true;
  });

  if (error) return;
  if (o.NRHOOBJ < 1) {
    wrndie(-5, "XMSKWR", "object undeclared.");
    return;
  }
  const XCrystI& x = ixcryst();
  const RhoParts& from = o.RHOOBJPTR(s.from);
  // The writers index the object by brick entry, so an array that does not have NRHO values cannot
  // be used, even if it is allocated.
  if (!from.re.allocated() || !x.RHOMASK.allocated() || from.re.size() != x.NRHO) {
    wrout(" %XMSKWR-ERR: real space object " + name20(slot_name(s.from)) + " undefined.");
    wrndie(-5, "XMSKWR", "object undefined.");
    return;
  }
  if (s.output.empty()) {
    wrndie(-5, "XMSKWR", "no output file specified.");
    return;
  }
  const MaskGrid g = mask_grid_of_database();
  const bool zeb = s.type.substr(0, 3) == "ZEB";
  MaskBox box;
  box.n[0] = x.NA;
  box.n[1] = x.NB;
  box.n[2] = x.NC;
  // The ZEB layout covers the whole brick whatever EXTEnt says, so the two cases share their
  // limits.
  if (zeb || s.extent == "ASYM") {
    for (int i = 0; i < 3; ++i) {
      box.lo[i] = x.ASUBRICK[static_cast<std::size_t>(i)];
      box.hi[i] = x.ASUBRICK[static_cast<std::size_t>(i + 3)];
    }
  } else if (s.extent == "MOLE") {
    if (!cell_usable("XMSKWR")) return;
    AvBox m;
    mskdim(g, from.re.span(), AvOperator{}, {0, 0, 0}, s.cushion, m);
    if (m.amax < m.amin || m.bmax < m.bmin || m.cmax < m.cmin) return;  // no inside point: reported
    box.lo[0] = m.amin;
    box.hi[0] = m.amax;
    box.lo[1] = m.bmin;
    box.hi[1] = m.bmax;
    box.lo[2] = m.cmin;
    box.hi[2] = m.cmax;
  } else if (s.extent == "UNIT" || s.extent == "FRAC" || s.extent == "BOX ") {
    // Only BOX converts coordinates with the cell, so UNIT and FRAC do not ask for a usable one.
    if (s.extent == "BOX " && !cell_usable("XMSKWR")) return;
    xmskmx(s.extent, s.lim, dxcryst().ORTHTOFRAC);
    for (int i = 0; i < 3; ++i) {
      const double lo = static_cast<double>(box.n[i]) * s.lim[2 * i], hi = static_cast<double>(box.n[i]) * s.lim[2 * i + 1];
      // The negated form also refuses NaN, and the test comes before nint, whose result would be
      // unspecified for values beyond the integer range.
      if (!(std::abs(lo) < 1e9 && std::abs(hi) < 1e9)) {
        wrndie(-5, "XMSKWR", "box beyond the grid's range");
        return;
      }
      // Rounded to the nearest grid point, both ends included. UNIT on a grid of 48 gives 0..48,
      // which is 49 points, and a limit of 0.26 falls at 12.48 and gives 12.
      box.lo[i] = nint(lo);
      box.hi[i] = nint(hi);
    }
  } else {
    wrndie(-5, "XMSKWR", "EXTEnt mode incorrectly defined.");
    return;
  }
  // Limits given in the wrong order end here, so every extent is at least 1 when the box is
  // allocated and the header written.
  for (int i = 0; i < 3; ++i)
    if (box.hi[i] < box.lo[i]) {
      wrndie(-5, "XMSKWR", "box upper limit below its lower limit");
      return;
    }

  MaskFile f;
  bool err = false;
  assfil(s.output, f.unit, "WRITE", "FORMATTED", err);
  if (err || f.unit == 0) return;  // reported by assfil
  wrout(extent_line(" XMSKWR: extent NA=(", box.n, box.lo, box.hi));
  if (zeb) xmskwr2(g, from.re.span(), f);
  else xmskowr(g, from.re.span(), box, s.extent, f);
  if (!f.ok) wrout(" %XMSKWR-ERR: error while writing " + s.output);
  // After a failed write the file is deleted, so no partial mask is left to be read later.
  vclose(f.unit, f.ok ? "KEEP" : "DELETE", err);
  if (!f.ok) wrndie(-5, "XMSKWR", "error while writing " + s.output);
}

namespace {
// These constants are not used by name: they exist for their constructors, which tie the word MASK
// under READ and under WRITe to the two statements above.
const XrayWordRegistrar read_mask_word(XrayWords::Read, "MASK", xmskrd);
const XrayWordRegistrar write_mask_word(XrayWords::Write, "MASK", xmskwr);
}  // namespace

}  // namespace zeb
