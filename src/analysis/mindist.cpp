// Closest approach of two atom sets over crystal-symmetry, strict-NCS and lattice copies (MINDistance).
#include "analysis/mindist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "energy/nbonds.hpp"
#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Gathers the whole input of the search from the program's records, so that mind_search reads none
// itself. Both lists are cleared of their default identity first and hold just what the records
// give.
MindSymmetry MindSymmetry::current() {
  MindSymmetry s;
  const XCrystD& d = dxcryst();
  s.F = d.ORTHTOFRAC;
  s.O = d.FRACTOORTH;
  XCrystI& xi = ixcryst();
  std::span<std::int64_t> op(xi.SYMMOP);
  s.sym.clear();
  for (std::int64_t k = 1; k <= xi.NSYMOP; ++k) {
    std::array<std::int64_t, 12> o{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 4; ++j) o[static_cast<std::size_t>((i - 1) + 3 * (j - 1))] = symmop_at(op, XRMSYM, k, i, j);
    s.sym.push_back(o);
  }
  const Ncs& n = zeb::ncs();
  s.ncs.clear();
  // At least operator 1 is read even when NCS_NXOP is 0; with an empty list ncopy would be 0 and
  // no copy would be stored.
  for (std::int64_t k = 1; k <= std::max<std::int64_t>(1, n.NCS_NXOP); ++k) {
    const NcsOperator& o = ncs_operator(k);
    std::array<double, 12> a{};
    for (int q = 0; q < 9; ++q) a[static_cast<std::size_t>(q)] = o.rot[static_cast<std::size_t>(q)];
    for (int q = 0; q < 3; ++q) a[static_cast<std::size_t>(9 + q)] = o.trans[static_cast<std::size_t>(q)];
    s.ncs.push_back(a);
  }
  return s;
}

namespace {

double mat(const std::array<double, 9>& m, int i, int j) { return m[static_cast<std::size_t>((i - 1) + 3 * (j - 1))]; }

// Into [0, 1), as the copies are stored.
double unit(double f) {
  // trunc rounds toward zero, so a negative f leaves a negative remainder; adding 2 makes it
  // positive before the second cut. -0.25 gives 1.75 and then 0.75, 1.25 gives 2.25 and then 0.25.
  double g = f - std::trunc(f) + 2.0;
  return g - std::trunc(g);
}

// The copies of every atom of either set, in fractional coordinates, and
// the lattice translations around the rounded difference of two of them.
struct Copies {
  std::int64_t ncopy = 0, nsym = 0, natom = 0;
  HeapArray<std::int64_t> slot;  // atom i at [i-1]: its position in the list of set atoms, -1 when none
  HeapArray<std::int64_t> atoms;  // the set atoms, increasing
  HeapArray<double> frac;  // copy c (1-based) of list entry k at [3 (k ncopy + c - 1)]
  std::int64_t n = 0;
  std::array<double, 27 * 3> shift{};  // O (u, v, w) for u, v, w in -1..1
  double l2 = 0.0;                     // the shortest lattice vector, squared
  std::array<double, 9> O{};

  Copies(const MindSymmetry& s, std::span<const double> x, std::span<const double> y, std::span<const double> z,
         std::span<const std::int64_t> set1, std::span<const std::int64_t> set2)
      : ncopy(static_cast<std::int64_t>(s.ncs.size() * s.sym.size())),
        nsym(static_cast<std::int64_t>(s.sym.size())),
        natom(static_cast<std::int64_t>(x.size())),
        slot(natom),
        O(s.O) {
    for (std::int64_t i = 0; i < natom; ++i) {
      const bool in = set1[static_cast<std::size_t>(i)] == 1 || set2[static_cast<std::size_t>(i)] == 1;
      slot[i] = in ? n++ : -1;
    }
    atoms = HeapArray<std::int64_t>(n);
    frac = HeapArray<double>(3 * n * ncopy);
    for (std::int64_t i = 0; i < natom; ++i)
      if (slot[i] >= 0) atoms[slot[i]] = i + 1;
    // NCS operators form the outer loop and crystal operators the inner one, so copies 1 to nsym
    // belong to the first NCS operator, and copy 1 is the atom itself moved into the cell. With 2
    // NCS and 4 crystal operators, copy 5 is NCS operator 2 with crystal operator 1. The
    // special-position test and the skipping of copy 1 rely on this order.
    for (std::int64_t k = 0; k < n; ++k) {
      const auto a = static_cast<std::size_t>(atoms[k] - 1);
      const double r[3] = {x[a], y[a], z[a]};
      std::int64_t c = 0;
      for (const auto& op : s.ncs) {
        double p[3], f[3];
        for (int i = 0; i < 3; ++i)
          p[i] = op[static_cast<std::size_t>(i)] * r[0] + op[static_cast<std::size_t>(i + 3)] * r[1] +
                 op[static_cast<std::size_t>(i + 6)] * r[2] + op[static_cast<std::size_t>(9 + i)];
        for (int i = 1; i <= 3; ++i) f[i - 1] = mat(s.F, i, 1) * p[0] + mat(s.F, i, 2) * p[1] + mat(s.F, i, 3) * p[2];
        for (const auto& so : s.sym) {
          double* g = &frac[3 * (k * ncopy + c)];
          for (int i = 0; i < 3; ++i) {
            double v = static_cast<double>(so[static_cast<std::size_t>(9 + i)]) / 24.0;
            for (int q = 0; q < 3; ++q) v += static_cast<double>(so[static_cast<std::size_t>(i + 3 * q)]) * f[q];
            g[i] = unit(v);
          }
          ++c;
        }
      }
    }
    l2 = std::numeric_limits<double>::infinity();
    int t = 0;
    for (int u = -1; u <= 1; ++u)
      for (int v = -1; v <= 1; ++v)
        for (int w = -1; w <= 1; ++w, ++t) {
          double* d = &shift[static_cast<std::size_t>(3 * t)];
          for (int i = 1; i <= 3; ++i) d[i - 1] = mat(O, i, 1) * u + mat(O, i, 2) * v + mat(O, i, 3) * w;
          if (u != 0 || v != 0 || w != 0) l2 = std::min(l2, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        }
  }
  const double* copy(std::int64_t k, std::int64_t c) const { return &frac[3 * (k * ncopy + c - 1)]; }

  // Squared distance from copy 1 of entry ki to the nearest lattice image of copy c of entry kj.
  double d2(std::int64_t ki, std::int64_t kj, std::int64_t c) const {
    const double* a = copy(ki, 1);
    const double* b = copy(kj, c);
    double f[3];
    for (int i = 0; i < 3; ++i) {
      // Brings each component into (-0.5, 0.5]: 0.95 - 0.05 = 0.9 becomes -0.1, the short way
      // round the cell.
      f[i] = unit(a[i] - b[i]);
      if (f[i] > 0.5) f[i] -= 1.0;
    }
    double v[3];
    for (int i = 1; i <= 3; ++i) v[i - 1] = mat(O, i, 1) * f[0] + mat(O, i, 2) * f[1] + mat(O, i, 3) * f[2];
    // In an oblique cell the smallest fractional difference need not be the shortest vector, so
    // the 26 neighbouring lattice translations are tried as well as the zero one.
    double best = std::numeric_limits<double>::infinity();
    for (int t = 0; t < 27; ++t) {
      const double* s = &shift[static_cast<std::size_t>(3 * t)];
      const double dx = v[0] + s[0], dy = v[1] + s[1], dz = v[2] + s[2];
      best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    return best;
  }
};

}  // namespace

MindResult mind_search(const MindSymmetry& s, std::span<const double> x, std::span<const double> y,
                       std::span<const double> z, std::span<const std::int64_t> set1,
                       std::span<const std::int64_t> set2, const MindSettings& o, MindMode mode, bool verbose) {
  MindResult res;
  const Copies cp(s, x, y, z, set1, set2);
  auto in1 = [&](std::int64_t a) { return set1[static_cast<std::size_t>(a - 1)] == 1; };
  auto in2 = [&](std::int64_t a) { return set2[static_cast<std::size_t>(a - 1)] == 1; };
  auto takes = [&](std::int64_t i, std::int64_t j) { return (in1(i) && in2(j)) || (in2(i) && in1(j)); };
  // The copy's squared distance, or infinity when it is excused as a special position.
  auto copy_d2 = [&](std::int64_t ki, std::int64_t kj, std::int64_t c) {
    const double d2 = cp.d2(ki, kj, c);
    // Infinity drops the copy out of min() and fails the test against mind2. The bound on c limits
    // the excuse to the crystal copies under the first NCS operator.
    if (o.special && d2 <= o.tol2 && c <= cp.nsym) return std::numeric_limits<double>::infinity();
    return d2;
  };

  if (mode != MindMode::Grid) {
    bool first = true;
    for (std::int64_t ki = 0; ki < cp.n; ++ki) {
      const std::int64_t i = cp.atoms[ki];
      // kj starts at ki itself, so an atom in both sets is also tested against its own symmetry
      // copies.
      for (std::int64_t kj = ki; kj < cp.n; ++kj) {
        const std::int64_t j = cp.atoms[kj];
        if (!takes(i, j)) continue;
        // Starting from the shortest lattice vector accounts for an atom's own lattice translates
        // and keeps m finite when the copies are skipped or excused. In a rectangular 30 x 40 x 50
        // A cell m starts at 900.
        double m = cp.l2;
        for (std::int64_t c = 1; c <= cp.ncopy; ++c) {
          // Copy 1 of an atom against itself is at distance zero and would be taken for a contact.
          if (c == 1 && i == j) continue;
          m = std::min(m, copy_d2(ki, kj, c));
        }
        if (verbose)
          wrout(" MinDistance " + ff::I(i, 8) + " " + ff::I(j, 8) + " " + ff::F(std::sqrt(m), 8, 2));
        if (mode == MindMode::Minimum) {
          // res.m2 begins at 0, which no squared distance can undercut, so first forces the
          // opening pair in.
          if (first || m < res.m2) res.m2 = m, res.i = i, res.j = j;
          first = false;
          res.contact = res.contact || m < o.mind2;
          continue;
        }
        if (m < o.mind2) {
          res.contact = true, res.m2 = m, res.i = i, res.j = j;
          return res;
        }
      }
    }
    return res;
  }

  // Grid: every pair within MinDistance lies in neighbouring cells of a
  // grid over the unit cell whose cells are at least MinDistance wide.
  bool any1 = false, any2 = false;
  for (std::int64_t k = 0; k < cp.n; ++k) any1 = any1 || in1(cp.atoms[k]), any2 = any2 || in2(cp.atoms[k]);
  // Without a possible pair, or with a MinDistance of zero, there can be no contact.
  if (!any1 || !any2 || !(o.mind2 > 0.0)) return res;
  // A lattice vector shorter than MinDistance puts an atom in contact with its own translate. No
  // pair is searched for, so i and j stay 0.
  if (cp.l2 < o.mind2) {
    res.contact = true, res.m2 = cp.l2;
    return res;
  }
  const double md = std::sqrt(o.mind2);
  std::int64_t nc[3];
  for (int i = 1; i <= 3; ++i) {
    // The length of row i of F is the inverse of the spacing between opposite cell faces. For a 50
    // A spacing and MinDistance 3, row is 0.02 and 1 / 0.06 = 16.7 gives 16 cells of 3.125 A;
    // rounding down keeps them wide enough.
    const double row = std::sqrt(mat(s.F, i, 1) * mat(s.F, i, 1) + mat(s.F, i, 2) * mat(s.F, i, 2) +
                                 mat(s.F, i, 3) * mat(s.F, i, 3));
    const double cells = row > 0.0 ? 1.0 / (row * md) : 1.0;
    // The cap of 1e6 per axis keeps the cast and the product of the three counts within 64 bits.
    nc[i - 1] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(cells, 1e6)));
  }
  const std::int64_t limit = 8 * cp.n + 27;
  // Halving the largest count widens the cells, so the neighbour rule stays true while memory is
  // bounded by the number of atoms. With 100 atoms the limit is 827, and 16 x 16 x 16 shrinks in
  // three steps to 8 x 8 x 8 = 512.
  while (nc[0] * nc[1] * nc[2] > limit) {
    int big = 0;
    for (int i = 1; i < 3; ++i)
      if (nc[i] > nc[big]) big = i;
    nc[big] = std::max<std::int64_t>(1, nc[big] / 2);
  }
  const std::int64_t ncell = nc[0] * nc[1] * nc[2];
  // The product can round up to nc[i] for a fraction just below 1; the min keeps it in the last
  // cell.
  auto cell_of = [&](const double* f, std::int64_t idx[3]) {
    for (int i = 0; i < 3; ++i)
      idx[i] = std::min(nc[i] - 1, static_cast<std::int64_t>(f[i] * static_cast<double>(nc[i])));
  };
  // The grid holds copy 1 of each entry. Counts are stored one place up, so that the running sum
  // below turns them into start positions.
  HeapArray<std::int64_t> first(ncell + 1), items(cp.n), at(cp.n);
  std::fill(first.span().begin(), first.span().end(), 0);
  for (std::int64_t k = 0; k < cp.n; ++k) {
    std::int64_t idx[3];
    cell_of(cp.copy(k, 1), idx);
    at[k] = idx[0] + nc[0] * (idx[1] + nc[1] * idx[2]);
    ++first[at[k] + 1];
  }
  // After this, cell q owns items[first[q]] up to but not including items[first[q + 1]]. Counts 2,
  // 0, 3 give first = 0, 2, 2, 5.
  for (std::int64_t q = 1; q <= ncell; ++q) first[q] += first[q - 1];
  {
    HeapArray<std::int64_t> fill(ncell);
    for (std::int64_t q = 0; q < ncell; ++q) fill[q] = first[q];
    for (std::int64_t k = 0; k < cp.n; ++k) items[fill[at[k]]++] = k;
  }
  // Cells to visit along one axis: the three around idx, or all when fewer.
  auto around = [&](int axis, std::int64_t idx, std::int64_t out[3]) {
    const std::int64_t n = nc[axis];
    // With two cells the left and right neighbours are the same cell, and with one they are idx
    // itself; listing the cells once avoids repeated visits. Otherwise the index wraps, so cell 0
    // of 5 visits 4, 0 and 1.
    if (n < 3) {
      for (std::int64_t q = 0; q < n; ++q) out[q] = q;
      return n;
    }
    out[0] = (idx + n - 1) % n, out[1] = idx, out[2] = (idx + 1) % n;
    return std::int64_t{3};
  };
  for (std::int64_t kj = 0; kj < cp.n; ++kj) {
    const std::int64_t j = cp.atoms[kj];
    for (std::int64_t c = 1; c <= cp.ncopy; ++c) {
      std::int64_t idx[3], ax[3], ay[3], az[3];
      cell_of(cp.copy(kj, c), idx);
      const std::int64_t nx = around(0, idx[0], ax), ny = around(1, idx[1], ay), nz = around(2, idx[2], az);
      for (std::int64_t qz = 0; qz < nz; ++qz)
        for (std::int64_t qy = 0; qy < ny; ++qy)
          for (std::int64_t qx = 0; qx < nx; ++qx) {
            const std::int64_t cell = ax[qx] + nc[0] * (ay[qy] + nc[1] * az[qz]);
            for (std::int64_t q = first[cell]; q < first[cell + 1]; ++q) {
              const std::int64_t ki = items[q];
              // Keeps the same pairs as the pair loop: ki <= kj, and an atom is not compared with
              // itself unmoved.
              if (ki > kj || (ki == kj && c == 1)) continue;
              if (!takes(cp.atoms[ki], j)) continue;
              const double d2 = copy_d2(ki, kj, c);
              if (d2 < o.mind2) {
                // The search order here is by kj, copy and cell, so the pair reported may differ
                // from the one Plain finds; contact agrees.
                res.contact = true, res.m2 = d2, res.i = cp.atoms[ki], res.j = j;
                return res;
              }
            }
          }
    }
  }
  return res;
}

namespace {

void settings_block(std::int64_t n1, std::int64_t n2, double mind, bool special, double tol) {
  wrout(std::string(" ----------------------------mindistance-") + "parameters----------------------------");
  wrout(" Number of atoms in set 1: " + ff::I(n1, 6));
  wrout(" Number of atoms in set 2: " + ff::I(n2, 6));
  wrout(" MinDistance = " + ff::F(mind, 8, 2));
  wrout(std::string(" SpecialPositions=") + (special ? "true" : "false"));
  if (special) wrout(" Special position tolerance = " + ff::F(tol, 8, 2));
  wrout(std::string(" ----------------------------------------") + "--------------------------------------");
}

}  // namespace

void mindwr() {
  const Ncs& nc = ncs();
  // Under NCS restraint groups the statement is refused once its own words
  // have been read to its END, so that none of them reaches the enclosing parser.
  const bool restraints = nc.NCS_RESTRAINTS;
  if (!restraints && nc.NCS_NXOP > 1 && !nc.NCS_STRICT) {
    wrndie(-5, "MinDistance", "Fatal Coding Error");
    die();
  }
  const std::int64_t natom = mtf().NATOM;
  HeapArray<std::int64_t> f1(natom), f2(natom);
  std::span<std::int64_t> s1 = f1.span(), s2 = f2.span();
  std::fill(s1.begin(), s1.end(), 0);
  std::fill(s2.begin(), s2.end(), 0);
  std::int64_t n1 = 0, n2 = 0;
  double mind = 1.0;
  bool special = false, whole = true;
  const double tol = nbnd().SPEC;

  parse_block("MinDistance>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-mindist");
    else if (key == "SET1") read_atom_selection("MinDistance", s1, n1).note(whole);
    else if (key == "SET2") read_atom_selection("MinDistance", s2, n2).note(whole);
    else if (key == "MIND") nextf("MinDistance=", mind);
    else if (key == "SPEC") nextlo("SpecialPositions=", special);
    else if (rdr().CURRENT_WORD == "?") settings_block(n1, n2, mind, special, tol);
    else return false;
    return true;
  });
  if (restraints) {
    wrndie(0, "MinDistance", "only strict NCS is allowed");
    return;
  }
  if (!whole) return selection_refused("MINDistance", "nothing computed");

  // The early returns from here on do not declare RESULT; it is set after a completed search.
  for (int set = 1; set <= 2; ++set) {
    if ((set == 1 ? n1 : n2) < 1) {
      wrndie(0, "MinDistance", "No atoms selected for set " + std::to_string(set) + ".");
      return;
    }
  }
  const Coord& c = coord();
  std::int64_t unknown = 0;
  // mind_search requires known positions, so one unplaced atom in either set stops the statement;
  // an atom in both sets is counted once.
  for (std::int64_t i = 1; i <= natom; ++i)
    if ((s1[static_cast<std::size_t>(i - 1)] == 1 || s2[static_cast<std::size_t>(i - 1)] == 1) &&
        !initia(i, c.X, c.Y, c.Z))
      ++unknown;
  if (unknown > 0) {
    wrndie(0, "MinDistance", ff::I(unknown, 8) + " selected atoms have unknown coordinates.");
    return;
  }
  if (!cell_usable("MinDistance")) return;
  MindSettings o;
  o.mind2 = mind * mind;
  o.tol2 = tol * tol;
  o.special = special;
  // The grid search prints no pairs, so a message level above 9 switches to the pair loop, which
  // lists the distances up to the first contact.
  const bool verbose = timer().MESSAGE_LEVEL > 9;
  const auto n = static_cast<std::size_t>(natom);
  const MindResult r = mind_search(MindSymmetry::current(), {c.X.data(), n}, {c.Y.data(), n}, {c.Z.data(), n}, s1,
                                   s2, o, verbose ? MindMode::Plain : MindMode::Grid, verbose);
  // RESULT is true when no contact was found, the opposite sense of r.contact.
  declar_logical("RESULT", !r.contact);
}

namespace {
const StatementRegistrar mind_stmt("MIND", mindwr);
}  // namespace

}  // namespace zeb
