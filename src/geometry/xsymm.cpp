// The crystal's unit cell with its orthogonal/fractional matrices, and crystal-symmetry operators read from x,y,z text.
#include "geometry/xsymm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/checked_int.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"

namespace zeb {
namespace {

// Derives the unit cell's matrices and the tables of the symmetry group, and holds both in stores
// made on first use. For the cell, set_cell_matrices computes the matrices and records the verdict
// of cell_fault, which cell_usable reads later. For symmetry, initsym makes operator 1 the
// identity, xrsypa appends operators parsed from text, and xsymchk, run after the last one,
// normalises translations and fills the product and inverse tables; xsymcel compares operators
// with the cell. Operators are integer matrices numbered from 1, with translations in units of
// 1/den.
double& at(CellMatrix& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }

struct Stars {
  double a = 0, b = 0, c = 0;
};

// Expects edges in cell[0..2] and degrees in cell[3..5], checks nothing and overwrites cell[6..8].
// Edges 10, 20, 30 with right angles give volume 6000 and st.a = 20 * 30 / 6000 = 0.1. Angles that
// enclose no volume make the root NaN, a case cell_fault tests for.
Stars compute(std::array<double, 9>& cell, CellMatrix& xrtr, CellMatrix& xrintr, double& volume) {
  const double a = cell[0], b = cell[1], c = cell[2];
  const double sa = std::sin(cell[3] * DEGRAD), ca = std::cos(cell[3] * DEGRAD);
  const double sb = std::sin(cell[4] * DEGRAD), cb = std::cos(cell[4] * DEGRAD);
  const double sg = std::sin(cell[5] * DEGRAD), cg = std::cos(cell[5] * DEGRAD);
  volume = a * b * c * std::sqrt((2.0 * cg * ca - cb) * cb + (1.0 - cg * cg - ca * ca));
  Stars st{b * c * sa / volume, a * c * sb / volume, a * b * sg / volume};
  const double cas = (cb * cg - ca) / (sb * sg);
  const double sas = std::sqrt(1.0 - cas * cas);
  xrintr.fill(0.0);
  // Fractional to orthogonal: a lies along x and b in the xy plane, which makes the matrix upper
  // triangular. xrtr below is its inverse written out term by term, so the two must be changed
  // together.
  at(xrintr, 1, 1) = a;
  at(xrintr, 1, 2) = b * cg;
  at(xrintr, 1, 3) = c * cb;
  at(xrintr, 2, 2) = b * sg;
  at(xrintr, 2, 3) = -c * sb * cas;
  at(xrintr, 3, 3) = c * sb * sas;
  xrtr.fill(0.0);
  at(xrtr, 1, 1) = 1.0 / a;
  at(xrtr, 1, 2) = -cg / (a * sg);
  at(xrtr, 1, 3) = -(cg * cas * sb + sg * cb) / (a * sg * sb * sas);
  at(xrtr, 2, 2) = 1.0 / (b * sg);
  at(xrtr, 2, 3) = cas / (b * sg * sas);
  at(xrtr, 3, 3) = 1.0 / (c * sb * sas);
  for (int i = 1; i <= 3; ++i) {
    double s = 0;
    for (int j = 1; j <= 3; ++j) s += at(xrtr, i, j) * at(xrtr, i, j);
    // The length of row i of xrtr is a reciprocal edge, equal to the matching member of st up to
    // rounding.
    cell[static_cast<std::size_t>(5 + i)] = std::sqrt(s);
  }
  return st;
}

}  // namespace

// Uses the form without declarations, so making the store declares no script symbols.
XCrystD::XCrystD() { xrfrac_compute(CELL, ORTHTOFRAC, FRACTOORTH, CELLVOLUME); }
XCrystD& dxcryst() {
  static XCrystD d;
  return d;
}

// Operator 1 is the identity from the start. The tables are laid out for a capacity of XRMSYM,
// which later calls on them must pass too.
XCrystI::XCrystI() {
  std::span<std::int64_t> op(SYMMOP), it(SYMMROTIT);
  for (int i = 1; i <= 3; ++i) {
    symmop_at(op, XRMSYM, 1, i, i) = 1;
    symmop_at(it, XRMSYM, 1, i, i) = 1;
  }
}
XCrystI& ixcryst() {
  static XCrystI x;
  return x;
}
XCrystL& lxcryst() {
  static XCrystL x;
  return x;
}

namespace {
std::int64_t& change_count() {
  static std::int64_t n = 0;
  return n;
}
}  // namespace
std::int64_t crystal_change_count() { return change_count(); }
// set_cell_matrices does not raise the count itself; code that changes the cell has to call this
// as well.
void crystal_changed() { ++change_count(); }

void xrfrac_compute(std::array<double, 9>& cell, CellMatrix& xrtr, CellMatrix& xrintr, double& volume) {
  compute(cell, xrtr, xrintr, volume);
}

void xrfrac(std::array<double, 9>& cell, CellMatrix& xrtr, CellMatrix& xrintr, double& volume) {
  const Stars st = compute(cell, xrtr, xrintr, volume);
  declar_real("VOLUME", volume);
  for (int k = 1; k <= 6; ++k) declar_real("XRCELL_" + std::to_string(k), cell[static_cast<std::size_t>(k - 1)]);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) declar_real("XRTR_" + std::to_string(i) + "_" + std::to_string(j), at(xrtr, i, j));
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      declar_real("XRINTR_" + std::to_string(i) + "_" + std::to_string(j), at(xrintr, i, j));
  declar_real("ASTAR", st.a);
  declar_real("BSTAR", st.b);
  declar_real("CSTAR", st.c);
}

namespace {
constexpr const char* kConstantName[6] = {"A", "B", "C", "ALPHa", "BETA", "GAMMa"};

std::string constant_text(std::size_t k, double v) {
  std::string t;
  if (!std::isfinite(v) || !encodf(v, t, 40)) t = number_text(v);
  return std::string(kConstantName[k]) + "=" + t;
}
}  // namespace

// k follows the order of kConstantName, and an empty result means no fault. The limits 0 and 180
// are excluded because compute divides by sines of the angles.
std::string cell_constant_fault(std::size_t k, double v) {
  if (k < 3) {
    if (std::isfinite(v) && v > 0.0) return {};
    return "the unit cell edge " + constant_text(k, v) + " is not a positive finite length";
  }
  if (std::isfinite(v) && v > 0.0 && v < 180.0) return {};
  return "the unit cell angle " + constant_text(k, v) + " is not between 0 and 180 degrees";
}

std::string cell_fault(std::span<const double> cell) {
  for (std::size_t k = 0; k < 6; ++k)
    if (std::string f = cell_constant_fault(k, cell[k]); !f.empty()) return f;
  // Angles that pass one by one may still not close: 30, 40 and 80 fail because 80 exceeds 30 +
  // 40.
  const double ca = std::cos(cell[3] * DEGRAD), cb = std::cos(cell[4] * DEGRAD), cg = std::cos(cell[5] * DEGRAD);
  // The term under the root of the volume: above 0 exactly when each angle is
  // below the sum of the other two and the three sum to less than 360.
  if (!((2.0 * cg * ca - cb) * cb + (1.0 - cg * cg - ca * ca) > 0.0))
    return "the unit cell has no volume: " + constant_text(3, cell[3]) + ", " + constant_text(4, cell[4]) + " and " +
           constant_text(5, cell[5]) + " close no parallelepiped";
  // A scratch copy, because compute writes entries 6 to 8 and the caller's cell is const.
  std::array<double, 9> c{};
  std::copy_n(cell.begin(), 6, c.begin());
  CellMatrix tr{}, intr{};
  double volume = 0.0;
  compute(c, tr, intr, volume);
  // Extreme edges pass the tests above: three of 1e150 overflow the volume, three of 1e-150 bring
  // it down to 0.
  if (std::isinf(volume)) return "the unit cell volume overflows: check A, B and C";
  bool finite = volume > 0.0;
  for (std::size_t i = 0; i < 9; ++i) finite = finite && std::isfinite(tr[i]) && std::isfinite(intr[i]);
  if (!finite) return "the unit cell has no volume in double precision: check A, B and C";
  return {};
}

void set_cell_matrices() {
  XCrystD& d = dxcryst();
  // Matrices and symbols are renewed even for a cell that fails. After a change of CELL this must
  // run again, or CELL_VALID describes the former cell.
  xrfrac(d.CELL, d.ORTHTOFRAC, d.FRACTOORTH, d.CELLVOLUME);
  d.CELL_VALID = cell_fault(std::span<const double>(d.CELL.data(), 6)).empty();
}

bool cell_usable(std::string_view routine) {
  const XCrystD& d = dxcryst();
  // Relies on the stored flag; the reason is worked out anew just for the message.
  if (d.CELL_VALID) return true;
  wrndie(-5, routine, cell_fault(std::span<const double>(d.CELL.data(), 6)));
  return false;
}

// Reads one operator such as "(-Y,X-Y,Z+1/3)" into slot count + 1. What is understood is blanked
// in buf, and whatever remains between the outer characters is an error. On an error or an
// identity count goes back, so the slot, though written, stays outside the list. The outcome
// remains in the reader's ERROR_FLAG.
void xrsypa(std::string_view text, std::int64_t capacity, std::int64_t& count, std::span<std::int64_t> symmop,
            std::span<std::int64_t> symmrotit, std::int64_t den) {
  Reader& r = rdr();
  if (count >= capacity) {
    wrndie(-5, "XRSYPA", "exceeded XRMSYM parameter --> recompile program");
    return;
  }
  ++count;
  const std::int64_t s = count;
  r.ERROR_FLAG = false;
  // The non-blank characters of the first 40, 1-based in buf (buf[0] unused).
  std::string buf(1, ' ');
  for (char ch : text.substr(0, std::min<std::size_t>(text.size(), 40)))
    if (ch != ' ') buf.push_back(ch);
  const std::int64_t n = static_cast<std::int64_t>(buf.size()) - 1;
  auto ch = [&](std::int64_t p) -> char& { return buf[static_cast<std::size_t>(p)]; };
  auto R = [&](std::int64_t i, std::int64_t k) -> std::int64_t& { return symmop_at(symmop, capacity, s, i, k); };
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 4; ++k) R(i, k) = 0;

  std::int64_t c1 = 0, c2 = 0;
  for (std::int64_t p = 1; p <= n; ++p)
    if (ch(p) == ',') {
      c1 = p;
      break;
    }
  if (c1 > 0)
    for (std::int64_t p = c1 + 1; p <= n; ++p)
      if (ch(p) == ',') {
        c2 = p;
        break;
      }
  if (c1 == 0 || c2 == 0) {
    wrout(" %XSYMM-ERR: missing comma(s)");
    r.ERROR_FLAG = true;
  } else {
    // Blanked so that the final scan does not take the commas for leftovers.
    ch(c1) = ' ';
    ch(c2) = ' ';
    // Positions 1 and n hold the parentheses. In "(X,Y,Z)" the commas are at 3 and 5, so the
    // ranges are 2..2, 4..4 and 6..6.
    const std::int64_t first[3] = {2, c1 + 1, c2 + 1}, last[3] = {c1 - 1, c2 - 1, n - 1};
    for (int i = 1; i <= 3; ++i) {
      const std::int64_t lo = first[i - 1], hi = last[i - 1];
      const char letters[3] = {'X', 'Y', 'Z'};
      for (int k = 1; k <= 3; ++k) {
        std::int64_t p = 0;
        for (std::int64_t q = lo; q <= hi; ++q)
          if (ch(q) == letters[k - 1]) {
            p = q;
            break;
          }
        // An absent letter leaves its coefficient 0. Only the first X of a row is taken; a second
        // stays in buf and is reported below.
        if (p == 0) continue;
        ch(p) = ' ';
        char& before = ch(p - 1);
        if (before == '-') {
          before = ' ';
          R(i, k) = -1;
        } else if (before == '+') {
          before = ' ';
          R(i, k) = 1;
        } else {
          R(i, k) = 1;
        }
      }
      std::int64_t slash = 0;
      for (std::int64_t q = lo; q <= hi; ++q)
        if (ch(q) == '/') {
          slash = q;
          break;
        }
      // A slash without a numerator is left in place for the final scan to report.
      if (slash == 0 || slash == lo) continue;
      ch(slash) = ' ';
      bool ok1 = false, ok2 = false;
      // One digit is read on each side: of "11/12" the outer digits stay in buf and raise an
      // error.
      const std::int64_t num = decodi(std::string_view(&ch(slash - 1), 1), ok1);
      const std::int64_t dnm = slash + 1 <= n ? decodi(std::string_view(&ch(slash + 1), 1), ok2) : 0;
      if (slash + 1 > n) ok2 = false;
      if (!ok1 || !ok2 || dnm == 0) {
        wrout(" SYMM-ERR: error in interpreting fraction");
        r.ERROR_FLAG = true;
        continue;
      }
      ch(slash - 1) = ' ';
      ch(slash + 1) = ' ';
      // With den = 24, 2/3 becomes 2 * 24 / 3 = 16. Multiplying before dividing keeps this exact
      // whenever dnm divides num * den.
      const std::int64_t t = num * den / dnm;
      if (slash - 2 >= 1 && ch(slash - 2) == '-') {
        ch(slash - 2) = ' ';
        R(i, 4) = -t;
      } else if (slash - 2 >= 1 && ch(slash - 2) == '+') {
        ch(slash - 2) = ' ';
        R(i, 4) = t;
      } else {
        R(i, 4) = t;
      }
    }
    for (std::int64_t p = 2; p <= n - 1; ++p)
      if (ch(p) != ' ') {
        wrout(std::string(" XRSYPA: could not interpret character \"") + ch(p) + "\" in symmetry expression.");
        r.ERROR_FLAG = true;
      }
  }
  if (r.ERROR_FLAG) wrndie(-5, "XRSYPA", "incorrect symmetry expression.");
  // Also reached after an error, when rows may still be zero; a determinant of 0 then adds its own
  // message.
  const std::int64_t det = (R(1, 1) * R(2, 2) - R(2, 1) * R(1, 2)) * R(3, 3) +
                           (R(2, 1) * R(3, 2) - R(2, 2) * R(3, 1)) * R(1, 3) +
                           (R(3, 1) * R(1, 2) - R(3, 2) * R(1, 1)) * R(2, 3);
  if (det != 1 && det != -1) {
    wrout(" %XRSYPA-ERR: invalid determinant =" + ff::I(det, 3));
    r.ERROR_FLAG = true;
  }
  // initsym already put the identity in slot 1, and a second one would be a duplicate to xsymchk.
  // Column 4 is compared too, so a pure translation is kept.
  bool identity = true;
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 4; ++k)
      if (R(i, k) != (k == i ? 1 : 0)) identity = false;
  if (r.ERROR_FLAG || identity) {
    --count;
    return;
  }
  // Transposed inverse: the cofactor of (i, k) over the determinant.
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 3; ++k) {
      // Cyclic indices give the cofactor its sign: i = 3 uses rows 1 and 2. Leaving i and k
      // unswapped yields the transpose of the inverse, and with det = 1 or -1 the division is
      // exact.
      const int i1 = i % 3 + 1, i2 = (i + 1) % 3 + 1, k1 = k % 3 + 1, k2 = (k + 1) % 3 + 1;
      const std::int64_t cof = R(i1, k1) * R(i2, k2) - R(i1, k2) * R(i2, k1);
      symmop_at(symmrotit, capacity, s, i, k) = cof / det;
    }
}

void initsym(std::span<std::int64_t> symmop, std::span<std::int64_t> symmrotit, std::int64_t capacity,
             std::int64_t& count, std::int64_t den) {
  count = 1;
  for (int i = 1; i <= 3; ++i) {
    for (int k = 1; k <= 3; ++k) {
      symmop_at(symmop, capacity, 1, i, k) = i == k ? 1 : 0;
      // The reader stores no identity, so its transposed inverse is set here.
      symmop_at(symmrotit, capacity, 1, i, k) = i == k ? 1 : 0;
    }
    symmop_at(symmop, capacity, 1, i, 4) = 0;
  }
  // xrsypa drops this identity, so count stays 1, but it needs slot 2 on the way: capacity must be
  // at least 2. The call also clears the reader's ERROR_FLAG.
  xrsypa("(X,Y,Z)", capacity, count, symmop, symmrotit, den);
}

namespace {

using OpKey = std::array<std::int64_t, 12>;
// Unsigned arithmetic wraps by definition. Unequal keys may share a hash; the map then tells them
// apart by comparing the arrays.
struct OpKeyHash {
  std::size_t operator()(const OpKey& k) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::int64_t v : k) h = (h ^ static_cast<std::uint64_t>(v)) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// A remainder in C++ takes the sign of the dividend, hence the additions. With den = 24, -12
// becomes 12 and -24 becomes 0; the result lies in 0..den - 1.
std::int64_t positive_mod(std::int64_t v, std::int64_t den) {
  const std::int64_t big = 10000 * den;
  return ((((v + big) % den) + big) % den + big) % den;
}

}  // namespace

// Writes operator s in the manner xrsypa reads, such as "(-Y,X-Y,Z+2/3)". fresh stays true until a
// row has its first letter, which suppresses a leading plus.
std::string symmetry_text(std::span<std::int64_t> symmop, std::int64_t capacity, std::int64_t s, std::int64_t den) {
  auto R = [&](std::int64_t i, std::int64_t k) { return symmop_at(symmop, capacity, s, i, k); };
  std::string t = "(";
  for (int i = 1; i <= 3; ++i) {
    bool fresh = true;
    const std::int64_t rx = R(i, 1), ry = R(i, 2), rz = R(i, 3);
    if (rx == 1 || rx == -1) {
      if (rx == -1) t += "-";
      t += "X";
      fresh = false;
    }
    if (ry == 1) {
      if (!fresh) t += "+";
      t += "Y";
      fresh = false;
    } else if (ry == -1) {
      t += "-Y";
      fresh = false;
    }
    if (rz == 1) {
      if (!fresh) t += "+";
      t += "Z";
    } else if (rz == -1) {
      t += "-Z";
    }
    const std::int64_t tr = R(i, 4);
    if (tr != 0) {
      std::int64_t num = std::llabs(tr), dnm = den;
      // The fraction is reduced in steps: 12/24 becomes 2/4 by 6, then 1/2 by 2.
      for (std::int64_t d : {8, 7, 6, 5, 4, 3, 2})
        if (num % d == 0 && dnm % d == 0) num /= d, dnm /= d;
      std::string a, b;
      encodi(num, a, 20);
      encodi(dnm, b, 20);
      t += (tr > 0 ? "+" : "-") + a + "/" + b;
    }
    t += i < 3 ? "," : ")";
  }
  return t;
}

void xsypri(std::int64_t capacity, std::int64_t count, std::span<std::int64_t> symmop, std::int64_t den) {
  for (std::int64_t s = 1; s <= count; ++s) wrout(" | SYMMetry=" + symmetry_text(symmop, capacity, s, den));
}

// Tests whether the operators form a group and fills symmprod and symminvop on the way. Problems
// are printed as they are found, with one wrndie at the end; error carries the outcome to the
// caller.
void xsymchk(std::int64_t count, std::int64_t capacity, std::int64_t den, std::span<std::int64_t> symmop,
             bool& error, std::span<std::int64_t> symmprod, std::span<std::int64_t> symminvop) {
  error = false;
  declar_logical("CENTRIC_SPACEGROUP", false);
  auto R = [&](std::int64_t s, std::int64_t i, std::int64_t k) -> std::int64_t& {
    return symmop_at(symmop, capacity, s, i, k);
  };
  // Must come first and changes the caller's table: the lookups below compare translations
  // exactly, so with den = 24 both -12 and 12 have to be stored as 12.
  for (std::int64_t s = 1; s <= count; ++s)
    for (int i = 1; i <= 3; ++i) R(s, i, 4) = positive_mod(R(s, i, 4), den);
  for (std::int64_t s = 1; s <= count; ++s) {
    const std::int64_t det = (R(s, 1, 1) * R(s, 2, 2) - R(s, 2, 1) * R(s, 1, 2)) * R(s, 3, 3) +
                             (R(s, 2, 1) * R(s, 3, 2) - R(s, 2, 2) * R(s, 3, 1)) * R(s, 1, 3) +
                             (R(s, 3, 1) * R(s, 1, 2) - R(s, 3, 2) * R(s, 1, 1)) * R(s, 2, 3);
    if (det != 1 && det != -1) {
      wrout(" %XSYMCHK-ERR: invalid determinant =" + ff::I(det, 3));
      error = true;
    }
    // One operator of determinant -1 is enough, a mirror as well as an inversion.
    if (det == -1) declar_logical("CENTRIC_SPACEGROUP", true);
  }
  // Number 1 has to be the identity because a product numbered 1 marks an inverse below.
  bool identity = count >= 1;
  for (int i = 1; i <= 3 && identity; ++i)
    for (int k = 1; k <= 4; ++k)
      if (R(1, i, k) != (k == i ? 1 : 0)) identity = false;
  if (!identity) {
    wrout(" Error: first symmetry operator must be the identity operator.");
    error = true;
  }
  auto same = [&](std::int64_t a, std::int64_t b) {
    for (int i = 1; i <= 3; ++i) {
      for (int k = 1; k <= 3; ++k)
        if (R(a, i, k) != R(b, i, k)) return false;
      if (positive_mod(R(a, i, 4) - R(b, i, 4), den) != 0) return false;
    }
    return true;
  };
  auto prod = [&](std::int64_t i, std::int64_t j) -> std::int64_t& {
    return symmprod[static_cast<std::size_t>((i - 1) + capacity * (j - 1))];
  };
  // The number of each operator by its rows (R then T); of equal ones the last.
  std::unordered_map<OpKey, std::int64_t, OpKeyHash> index;
  index.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t k = 1; k <= count; ++k) {
    OpKey key;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) key[static_cast<std::size_t>(4 * (r - 1) + (c - 1))] = R(k, r, c);
    index[key] = k;
  }
  for (std::int64_t i = 1; i <= count; ++i)
    for (std::int64_t j = 1; j <= count; ++j) {
      // The loops meet both (i, j) and (j, i), so a duplicate pair is reported twice.
      if (j != i && same(i, j)) {
        wrout(" Error: Duplication of symmetry operators. Check #" + ff::I(i, 4) + ff::I(j, 4));
        error = true;
      }
      // Operator j acts first, then i: rotation Ri Rj, translation Ti + Ri Tj brought back into
      // 0..den - 1 to match the keys. For (-X,-Y,Z+1/2) with itself and den = 24, 12 + 12 = 24
      // becomes 0, so the product is the identity and the operator is its own inverse.
      std::int64_t P[3][4];
      for (int r = 1; r <= 3; ++r) {
        for (int c = 1; c <= 3; ++c) {
          std::int64_t v = 0;
          for (int q = 1; q <= 3; ++q) v += R(i, r, q) * R(j, q, c);
          P[r - 1][c - 1] = v;
        }
        std::int64_t v = R(i, r, 4);
        for (int q = 1; q <= 3; ++q) v += R(i, r, q) * R(j, q, 4);
        P[r - 1][3] = (v + 10000 * den) % den;
      }
      // Row by row with four entries each, the order in which the keys of index were filled.
      OpKey key;
      std::copy(&P[0][0], &P[0][0] + 12, key.begin());
      const auto at_key = index.find(key);
      const std::int64_t found = at_key == index.end() ? 0 : at_key->second;
      if (found == 0) {
        wrout(" Error: symmetry operators do not form a group. Check #" + ff::I(i, 4) + " *  #" + ff::I(j, 4));
        error = true;
        continue;
      }
      prod(i, j) = found;
      if (found == 1) symminvop[static_cast<std::size_t>(i - 1)] = j;
    }
  if (error) wrndie(-5, "XMDOAS3", "Error involving symmetry operators.");
  if (timer().MESSAGE_LEVEL >= 15) {
    wrout(" ");
    wrout(std::string(" Symmetry operator matrix ") + "(id of op1, id of op2)-> (id of op1 * op2 )");
    for (std::int64_t i = 1; i <= count; ++i)
      for (std::int64_t j = 1; j <= count; ++j) wrout(ff::I(i, 6) + ff::I(j, 6) + ff::I(prod(i, j), 6));
    wrout(" ");
    wrout(" Inverse symmetry operator (id of op) -> (id of inverse op)");
    for (std::int64_t i = 1; i <= count; ++i)
      wrout(ff::I(i, 6) + ff::I(symminvop[static_cast<std::size_t>(i - 1)], 6));
  }
}

bool xsymcel(const CellMatrix& fractoorth, std::int64_t count, std::int64_t capacity, std::span<std::int64_t> symmop) {
  // A symmetry rotation must keep lengths in the real cell. Unequal components make an exchange of
  // axes visible: with right angles and edges 10, 20, 10, swapping X and Y changes the squared
  // length from 16.86 to 13.26.
  const double f[3] = {0.13, 0.17, 0.19};
  double c[3];
  trvec3(fractoorth, f, c);
  const double length = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  bool fits = true;
  for (std::int64_t s = 1; s <= count && fits; ++s) {
    double rf[3];
    for (int i = 1; i <= 3; ++i) {
      rf[i - 1] = 0.0;
      for (int k = 1; k <= 3; ++k)
        rf[i - 1] += static_cast<double>(symmop_at(symmop, capacity, s, i, k)) * f[k - 1];
    }
    double rc[3];
    trvec3(fractoorth, rf, rc);
    const double l2 = rc[0] * rc[0] + rc[1] * rc[1] + rc[2] * rc[2];
    // Relative to the first squared length, so the size of the cell does not matter.
    if (std::abs(l2 - length) > 1e-4 * length) fits = false;
  }
  if (fits) return true;
  wrout(std::string(" %XSYMCEL-ERR: check spacegroup and ") + " cell dimensions.");
  wrndie(-5, "XSYMCEL", "Spacegroup is incompatible with cell dimensions.");
  return false;
}

// m is stored by columns. The sums are complete before the first write, so outputs may overlap
// inputs, also when trvec3 gets one array for both.
void trcoor(const CellMatrix& m, double x, double y, double z, double& xp, double& yp, double& zp) {
  const double a = m[0] * x + m[3] * y + m[6] * z;
  const double b = m[1] * x + m[4] * y + m[7] * z;
  const double c = m[2] * x + m[5] * y + m[8] * z;
  xp = a;
  yp = b;
  zp = c;
}

void trvec3(const CellMatrix& m, const double v[3], double out[3]) {
  double x = v[0], y = v[1], z = v[2];
  trcoor(m, x, y, z, out[0], out[1], out[2]);
}

std::vector<IntSymOp> int_sym_ops(std::span<const std::int64_t> symmop, std::int64_t nsym) {
  // Without operators the result is a single identity, so it is never empty.
  std::vector<IntSymOp> ops(static_cast<std::size_t>(std::max<std::int64_t>(nsym, 1)));
  for (std::size_t s = 0; s < ops.size(); ++s)
    for (std::size_t i = 0; i < 3; ++i) {
      // The stride is XRMSYM, not nsym: the operator runs fastest, then the row, then the column.
      // The fourth column is the translation, still in the table's integer units.
      for (std::size_t j = 0; j < 3; ++j)
        ops[s].r[i][j] = nsym >= 1 ? symmop[s + XRMSYM * (i + 3 * j)] : (i == j ? 1 : 0);
      ops[s].t[i] = nsym >= 1 ? symmop[s + XRMSYM * (i + 9)] : 0;
    }
  return ops;
}

}  // namespace zeb
