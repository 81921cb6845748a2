// Distance geometry: the MMDG statement, the stored bounds matrix and its file, bounds from covalent geometry, restraints and radii, and bound smoothing.
#include "nmr/distgeom/mmdisg.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "energy/codes.hpp"
#include "energy/cstran.hpp"
#include "energy/energy.hpp"
#include "energy/nbonds.hpp"
#include "energy/pig.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "nmr/noe/noe.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Exactly four characters come back: longer names are cut and shorter ones filled with blanks,
// "CA" giving "CA  ", so that the fields of atom_label line up.
std::string pad4(std::string_view s) {
  std::string t(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  t.resize(4, ' ');
  return t;
}

// "SEGI-RESI-RESN-NAME" in double quotes, each field 4 characters.
std::string atom_label(std::int64_t a) {
  const Mtf& m = mtf();
  return "\"" + pad4(m.SEGID(a)) + "-" + pad4(m.RESID(a)) + "-" + pad4(m.RESNAME(a)) + "-" + pad4(m.NAME(a)) + "\"";
}

// The leading n entries as a span. A negative n counts as 0, so that the conversion to the
// unsigned size cannot wrap to a huge length.
template <class T>
std::span<const T> first_n(const Vec1<T>& v, std::int64_t n) {
  return {v.data(), static_cast<std::size_t>(std::max<std::int64_t>(n, 0))};
}

double distance(const Vec1<double>& x, const Vec1<double>& y, const Vec1<double>& z, std::int64_t a, std::int64_t b) {
  const double dx = x(a) - x(b), dy = y(a) - y(b), dz = z(a) - z(b);
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace

// Bounds only tighten here: the upper one can fall and the lower one rise, so the order of the
// calls does not matter to the pair itself. For p < q the upper bound lies at (p, q) and the lower
// one at (q, p). Contradictory input is kept as it is and may leave the lower bound above the
// upper. A NaN in lo or hi fails the comparison and changes nothing.
void Bounds::merge(std::int64_t a, std::int64_t b, double lo, double hi) {
  if (a == b) return;
  const std::int64_t p = std::min(a, b), q = std::max(a, b);
  float& u = at(p, q);
  u = static_cast<float>(std::min(static_cast<double>(u), hi));
  float& l = at(q, p);
  l = static_cast<float>(std::max(static_cast<double>(l), lo));
}

// ---- Store ----

DgStore& dg_store() {
  static DgStore s;
  return s;
}

// The matrix's order is not stored but recovered from the number of its elements, rounded so that
// a square root a hair under the integer does not lose a row: 10000 elements give n = 100. An
// empty store gives a matrix of order 0.
Bounds DgStore::bounds() {
  const std::int64_t size = DG_BOUNDS.size();
  const auto n = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(size))));
  return Bounds(DG_BOUNDS.span(), n);
}

// n counts matrix elements, not atoms: callers pass natom * natom. The old block is released
// before the new one is made, so that the two never exist together. Only n = 0 also drops the DG
// selection; a resize to a new matrix keeps it.
void dgresz(std::int64_t n) {
  DgStore& s = dg_store();
  s.DG_BOUNDS.reset();
  if (n == 0 && s.DG_SELECTION.allocated()) {
    s.DG_SELECTION.reset();
    s.DG_SELECTED = 0;
  }
  if (n > 0) s.DG_BOUNDS = HeapArray<float>(n);
}

// Puts the DG settings at their defaults and releases the matrix and the selection through
// dgresz(0).
void dginit() {
  dgresz(0);
  DgStore& s = dg_store();
  s.DG_SELECTED = 0;
  s.DG_EXPONENT = 2;
  s.DG_VDW_STATE = 0;
  s.DG_SCALE = 1.0;
}

// The neutral start of all merging: every pair gets the loosest bounds, from which merge can only
// tighten. The matrix is filled column by column, as it lies in memory: for n = 3 column 2 becomes
// (DG_NO_UPPER, 0, 0), the upper bound of pair 1-2, the diagonal and the lower bound of pair 2-3.
void dgsetul(Bounds b) {
  for (std::int64_t j = 1; j <= b.n; ++j) {
    float* col = &b.at(1, j);
    for (std::int64_t i = 1; i < j; ++i) col[i - 1] = static_cast<float>(DG_NO_UPPER);
    col[j - 1] = 0.0f;
    for (std::int64_t i = j + 1; i <= b.n; ++i) col[i - 1] = 0.0f;
  }
}

// ---- Bounds file ----

bool dgwrit(std::int64_t unit, const Bounds& b, std::int64_t vdw_state) {
  // One record per row k: the lower bounds to the atoms before k, the diagonal, then the upper
  // bounds to the atoms after it. The record with the matrix's size must already stand in front,
  // which write_bounds sees to, because dgread expects it there. The first record that fails ends
  // the writing.
  RecordBuilder rec;
  for (std::int64_t k = 1; k <= b.n; ++k) {
    rec.clear();
    for (std::int64_t j = 1; j <= b.n; ++j) rec.put_r4(b.at(k, j));
    if (!unit_write_record(unit, rec.bytes())) return false;
  }
  rec.clear();
  rec.put_i8(vdw_state);
  return unit_write_record(unit, rec.bytes());
}

DgFile dgread(std::int64_t unit, std::int64_t natom) {
  DgFile f;
  std::vector<std::byte> bytes;
  bool eof = false;
  // One record of `want` bytes; false (with the problem noted) otherwise.
  auto record = [&](std::int64_t k, std::size_t want) {
    // Reading and length are checked together, so that the parsers after it can ignore their own
    // results. For natom = 3 the file is five records: 8 bytes, three times 12 bytes, and 8 bytes.
    const bool read = unit_read_record(unit, bytes, eof);
    if (read && bytes.size() == want) return true;
    f.status = DgFile::Damaged;
    const std::string at = std::to_string(k);
    f.problem = read ? "has a record " + at + " of the wrong length"
                     : (eof ? "ends before record " + at : "is damaged or cut short at record " + at);
    return false;
  };
  if (!record(1, 8)) return f;
  (void)RecordParser(bytes).get_i8(f.size);  // record() checked its length
  // The size is compared before memory is taken for the matrix, so that a wrong number in the file
  // cannot set the size of the allocation.
  if (f.size != natom * natom) {
    f.status = DgFile::WrongSize;
    return f;
  }
  HeapArray<float> m(f.size);
  Bounds b(m.span(), natom);
  for (std::int64_t k = 1; k <= natom; ++k) {
    if (!record(k + 1, static_cast<std::size_t>(4 * natom))) return f;
    RecordParser p(bytes);
    for (std::int64_t j = 1; j <= natom; ++j) (void)p.get_r4(b.at(k, j));  // record() checked its length
  }
  if (!record(natom + 2, 8)) return f;
  (void)RecordParser(bytes).get_i8(f.vdw_state);  // record() checked its length
  // The file must end here. Another record that reads well, or a failure other than the end of the
  // file, both count as damage.
  if (unit_read_record(unit, bytes, eof) || !eof) {
    f.status = DgFile::Damaged;
    f.problem = "goes on after record " + std::to_string(natom + 2);
    return f;
  }
  // The matrix is handed over only after the last check; on the other ways out f carries a status
  // and no matrix.
  f.matrix = std::move(m);
  f.status = DgFile::Read;
  return f;
}

// ---- Bounds from covalent geometry ----

void dgdis14(const Bounds& b, std::int64_t a, std::int64_t bb, std::int64_t c, std::int64_t d, double phi_hi,
             double phi_lo, double& upper, double& lower) {
  // Pairs (a,b), (b,c), (c,d), (a,c), (b,d); index 0 the upper, 1 the lower bound.
  const double ab[2] = {b.upper(a, bb), b.lower(a, bb)}, bc[2] = {b.upper(bb, c), b.lower(bb, c)},
               cd[2] = {b.upper(c, d), b.lower(c, d)}, ac[2] = {b.upper(a, c), b.lower(a, c)},
               bd[2] = {b.upper(bb, d), b.lower(bb, d)};
  // The 1-4 distance needs all five of the shorter distances. If one of them still lacks an upper
  // or a lower bound the answer is "no bound", (0, DG_NO_UPPER), which leaves the pair unchanged
  // when merged. Bonds and angles therefore have to be merged before the callers come here.
  for (const double* p : {ab, bc, cd, ac, bd}) {
    if (p[0] >= DG_UNSET_UPPER || p[1] <= DG_UNSET_LOWER) {
      upper = DG_NO_UPPER;
      lower = 0.0;
      return;
    }
  }
  // Only the two ends of the dihedral range are tried. Between 0 and PI the cosine falls steadily
  // and the distance grows with it, from cis to trans, so that there the ends give the extremes.
  const double cos_phi[2] = {std::cos(phi_hi), std::cos(phi_lo)};
  double big = 0.0, small = DG_NO_UPPER;
  for (int kbc = 0; kbc < 2; ++kbc) {
    const double dbc = bc[kbc];
    // The angle a-b-c for the four corners of (ab, ac), and b-c-d for those of (cd, bd):
    // its cosine term and its distance from the axis, or no angle.
    struct Side {
      bool ok;
      double along, off;
    } s1[4], s2[4];
    // Bit 0 of k picks the upper or lower bound of the outer bond, bit 1 that of the 1-3 distance;
    // k = 2 is thus the longest ab with the shortest ac.
    for (int k = 0; k < 4; ++k) {
      const double dab = ab[k & 1], dac = ac[k >> 1];
      // Law of cosines for the angle at b. With ab = bc = 1.5 and ac = 2.5 it gives (2.25 + 2.25 -
      // 6.25) / 4.5 = -0.389: a lies 0.583 beyond b along the axis and 1.382 away from it.
      const double c1 = (dab * dab + dbc * dbc - dac * dac) / (2.0 * dab * dbc);
      // A cosine outside [-1, 1] means that the three lengths form no triangle; the corner is
      // marked and skipped later. The clamp merely keeps acos defined for such a corner.
      s1[k] = {c1 >= -1.0 && c1 <= 1.0, dab * c1, dab * std::sin(std::acos(std::clamp(c1, -1.0, 1.0)))};
      const double dcd = cd[k & 1], dbd = bd[k >> 1];
      const double c2 = (dbc * dbc + dcd * dcd - dbd * dbd) / (2.0 * dbc * dcd);
      s2[k] = {c2 >= -1.0 && c2 <= 1.0, dcd * c2, dcd * std::sin(std::acos(std::clamp(c2, -1.0, 1.0)))};
    }
    for (const Side& p : s1) {
      if (!p.ok) continue;
      for (const Side& q : s2) {
        if (!q.ok) continue;
        // The distance of a and d splits into h along the axis b-c and the part across it, where
        // the dihedral acts. For two sides as in the example above, h = 1.5 + 2 * 0.583 = 2.667;
        // cis gives 2.667 and trans sqrt(7.11 + 7.64) = 3.84.
        const double h = dbc - p.along - q.along;
        for (double cp : cos_phi) {
          const double r2 = p.off * p.off + q.off * q.off - 2.0 * p.off * q.off * cp;
          if (r2 < 0.0) continue;
          const double dist = std::sqrt(h * h + r2);
          big = std::max(big, dist);
          small = std::min(small, dist);
        }
      }
    }
  }
  upper = big;
  lower = small;
}

// Builds the bonds of each atom as one packed list: those of atom a stand at start[a-1] to
// start[a] - 1, by bond number from 1. Bonds 1-2 and 2-3 among three atoms give start = 0, 1, 3, 4
// and the list 1, 1, 2, 2. Atom numbers outside 1..natom are left out.
BondIndex::BondIndex(std::int64_t natom_, std::span<const std::int64_t> bi, std::span<const std::int64_t> bj)
    : start(natom_ + 1), natom(natom_) {
  auto valid = [this](std::int64_t a) { return a >= 1 && a <= natom; };
  std::int64_t* st = start.data();
  std::fill(st, st + natom + 1, 0);
  for (std::size_t l = 0; l < bi.size(); ++l) {
    if (valid(bi[l])) ++st[bi[l]];
    // A bond of an atom with itself is counted once. The filling loop below has to use the same
    // test, or counts and entries would disagree.
    if (valid(bj[l]) && bj[l] != bi[l]) ++st[bj[l]];
  }
  // Turns the counts into end positions. Each atom's end is also the next one's beginning, which
  // is why the array has natom + 1 entries with 0 in front.
  for (std::int64_t a = 1; a <= natom; ++a) st[a] += st[a - 1];
  bonds = HeapArray<std::int64_t>(st[natom]);
  std::int64_t* b = bonds.data();
  // Filled from the back, so that each atom's bonds come out in increasing order.
  HeapArray<std::int64_t> fill_block(natom + 1);
  std::int64_t* fill = fill_block.data();
  // The filling moves a copy of the end positions down, since start itself must survive as the
  // index.
  std::copy(st, st + natom + 1, fill);
  for (std::size_t l = bi.size(); l-- > 0;) {
    const auto number = static_cast<std::int64_t>(l) + 1;
    if (valid(bj[l]) && bj[l] != bi[l]) b[--fill[bj[l]]] = number;
    if (valid(bi[l])) b[--fill[bi[l]]] = number;
  }
}

// Calls f(a, b, c, d) for the chains of three bonds that have bond i in the middle. The neighbour
// j fixes the end a, and the bonds at the far atom c supply d.
void for_each_bond_chain(const BondIndex& x, std::span<const std::int64_t> bi, std::span<const std::int64_t> bj,
                         const std::function<void(std::int64_t, std::int64_t, std::int64_t, std::int64_t)>& f) {
  const auto nb = static_cast<std::int64_t>(bi.size());
  auto I = [&](std::int64_t l) { return bi[static_cast<std::size_t>(l - 1)]; };
  auto J = [&](std::int64_t l) { return bj[static_cast<std::size_t>(l - 1)]; };
  for (std::int64_t i = 1; i <= nb; ++i) {
    for_each_neighbour_bond(x, bi, bj, i, [&](std::int64_t j) {
      // The shared atom b, the far atom c of the central bond, the far atom a of J.
      std::int64_t a, b, c;
      if (I(i) == I(j)) b = I(i), c = J(i), a = J(j);
      else if (I(i) == J(j)) b = I(i), c = J(i), a = I(j);
      else if (J(i) == I(j)) b = J(i), c = I(i), a = J(j);
      else b = J(i), c = I(i), a = I(j);
      (void)b;
      for (std::int64_t k : x.of(c)) {
        // A chain is met from either end of its central bond; keeping k > j leaves one of the two.
        // For bonds 1-2, 2-3 and 3-4 with i = 2, the visit with j = 1 gives f(1, 2, 3, 4), while
        // the one with j = 3 finds only the bonds 1 and 2 at the other end and gives nothing.
        if (k <= j || k == i) continue;
        const std::int64_t d = I(k) == c ? J(k) : I(k);
        // In a ring of three the chain closes on its first atom, and a 1-4 distance of an atom to
        // itself has no meaning.
        if (d == a) continue;
        f(a, b, c, d);
      }
    });
  }
}

namespace {

// The reference or main coordinates of an atom checked once; unknown ones are listed.
struct PositionCheck {
  const Vec1<double>& x;
  const Vec1<double>& y;
  const Vec1<double>& z;
  const char* line;
  bool unknown = false;
  // An unknown atom is listed and the walk goes on. The callers raise a single error from
  // `unknown` at their end, so that one run shows the atoms concerned and not just the first.
  void operator()(std::int64_t a) {
    if (initia(a, x, y, z)) return;
    wrout(std::string(line) + atom_label(a));
    unknown = true;
  }
  double distance(std::int64_t a, std::int64_t b) const { return zeb::distance(x, y, z, a, b); }
};

// Angle range of one dihedral or improper from its phase and periodicity.
void dihedral_range(double phase, std::int64_t period, double acc, double& lo, double& hi) {
  // Periodicity 0 takes the phase itself as the centre and 1 takes PI less the phase: a phase of
  // PI with periodicity 1 is centred on 0, the cis form. Other periodicities have no single
  // minimum, so the whole way from cis to trans stays allowed.
  if (period == 0) lo = phase - acc, hi = phase + acc;
  else if (period == 1) lo = PI - phase - acc, hi = PI - phase + acc;
  else lo = 0.0, hi = PI;
}

}  // namespace

// Merges the bounds of the covalent terms that are switched on. The order bonds, angles,
// dihedrals, impropers matters: the angles read the bond bounds, and dgdis14 reads both of these.
// In PARA mode distances come from the parameters, otherwise from the reference coordinates, give
// or take bacc.
void dgseten(Bounds b, double bacc, double tacc, double pacc, double iacc, std::string_view mode) {
  Mtf& m = mtf();
  const Enaccm& on = enaccm();
  const bool param = mode.substr(0, 4) == "PARA";
  Cnstd& c = cnstd();
  PositionCheck check{c.REFX, c.REFY, c.REFZ, " %DGSETEN-ERR: unknown reference coordinates for atom "};
  LookupFlags& flags = upcod();
  // Coordinate mode: the reference distance of the pair, both atoms checked.
  auto reference = [&](std::int64_t i, std::int64_t j) {
    check(i);
    check(j);
    const double d = check.distance(i, j);
    b.merge(i, j, d - bacc, d + bacc);
  };

  if (on.on(slot::BOND)) {
    if (param) {
      // The parameters are looked up only if they are marked stale, and the mark is then cleared,
      // so that later users do not repeat the lookup.
      if (flags.bonds) codbon(), flags.bonds = false;
      for (std::int64_t l = 1; l <= m.NBOND; ++l) {
        const double b0 = m.BOND_MINIMUM_DISTANCE(l);
        b.merge(m.BOND_I(l), m.BOND_J(l), b0 - bacc, b0 + bacc);
      }
    } else {
      for (std::int64_t l = 1; l <= m.NBOND; ++l) reference(m.BOND_I(l), m.BOND_J(l));
    }
  }

  if (on.on(slot::ANGL)) {
    if (param) {
      if (flags.angles) codang(), flags.angles = false;
      for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
        const std::int64_t i = m.ANGLE_I(t), j = m.ANGLE_J(t), k = m.ANGLE_K(t);
        // The 1-3 bounds come from the bond bounds as they stand in the matrix, which may already
        // be tighter than this bond's own parameter allows.
        const double d1[2] = {b.lower(i, j), b.upper(i, j)}, d2[2] = {b.lower(j, k), b.upper(j, k)};
        const double theta0 = m.ANGLE_MINIMUM_ANGLE(t);
        const double cs[2] = {std::cos(theta0 + tacc), std::cos(theta0 - tacc)};
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        // The extremes are sought over the eight corners of both bond lengths and the angle. Two
        // bonds of 1.5 with bacc 0.01 and an angle of 110 degrees with tacc 2 give about 2.411
        // (1.49, 1.49, 108 degrees) to 2.504 (1.51, 1.51, 112 degrees).
        for (double p : d1)
          for (double q : d2)
            for (double ct : cs) {
              // Rounding can take the expression a little below 0 for a flat triangle; the square
              // root would then be NaN.
              const double d = std::sqrt(std::max(0.0, p * p + q * q - 2.0 * p * q * ct));
              lo = std::min(lo, d), hi = std::max(hi, d);
            }
        b.merge(i, k, lo, hi);
      }
    } else {
      for (std::int64_t t = 1; t <= m.NTHETA; ++t) reference(m.ANGLE_I(t), m.ANGLE_K(t));
    }
  }

  // Dihedrals and impropers from the list: parameter ranges, or in
  // coordinate mode the reference distance of the planar ones.
  auto torsions = [&](std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J,
                      const Vec1<std::int64_t>& K, const Vec1<std::int64_t>& L, const Vec1<double>& phase,
                      const Vec1<std::int64_t>& period, double acc) {
    for (std::int64_t t = 1; t <= n; ++t) {
      // In parameter mode the angle range goes through dgdis14 and so depends on the bounds of the
      // shorter pairs. Coordinate mode measures the 1-4 distance directly, and leaves out
      // periodicities above 1, which allow several conformations.
      if (param) {
        double lo, hi, up, low;
        dihedral_range(phase(t), period(t), acc, lo, hi);
        dgdis14(b, I(t), J(t), K(t), L(t), hi, lo, up, low);
        b.merge(I(t), L(t), low, up);
      } else if (period(t) == 0 || period(t) == 1) {
        reference(I(t), L(t));
      }
    }
  };

  if (on.on(slot::DIHE)) {
    const BondIndex x(m.NATOM, first_n(m.BOND_I, m.NBOND), first_n(m.BOND_J, m.NBOND));
    // In both modes each chain of three bonds first gets the range from cis to trans, whether or
    // not a dihedral is listed for it. The listed dihedrals can then only narrow it.
    for_each_bond_chain(x, first_n(m.BOND_I, m.NBOND), first_n(m.BOND_J, m.NBOND),
                        [&](std::int64_t a, std::int64_t bb, std::int64_t cc, std::int64_t d) {
                          double up, low;
                          dgdis14(b, a, bb, cc, d, PI, 0.0, up, low);
                          b.merge(a, d, low, up);
                        });
    // Unlike the lookups for bonds and angles this one is done in coordinate mode too, because
    // torsions picks its terms by their periodicity.
    if (flags.dihedrals) coddih(), flags.dihedrals = false;
    torsions(m.NPHI, m.DIHEDRAL_I, m.DIHEDRAL_J, m.DIHEDRAL_K, m.DIHEDRAL_L, m.DIHEDRAL_MINIMUM_ANGLE,
             m.DIHEDRAL_PERIODICITY, pacc);
  }
  if (on.on(slot::IMPR)) {
    if (flags.impropers) codimp(), flags.impropers = false;
    torsions(m.NIMPHI, m.IMPROPER_I, m.IMPROPER_J, m.IMPROPER_K, m.IMPROPER_L, m.IMPROPER_MINIMUM_ANGLE,
             m.IMPROPER_PERIODICITY, iacc);
  }
  // Comes after all the merging. In parameter mode `reference` is not called, so the error cannot
  // arise there.
  if (check.unknown) wrndie(-5, "DGSETEN", "Unknown reference coordinates");
}

void dgsetdh(Bounds b) {
  const CdihStore& s = cdihlist();
  // With a cross-validation set the working list replaces the full one, so that the restraints
  // held back do not shape the bounds.
  const bool cv = s.CDIH_CVSET > 0;
  const std::int64_t count = cv ? s.CDIH_WORKCOUNT : s.CDIH_COUNT;
  const CdihLists& l = cv ? s.work : s.full;
  for (std::int64_t t = 0; t < count; ++t) {
    double up, low;
    // The allowed range is EQUIL plus and minus RANGE. dgdis14 needs the bond and angle bounds in
    // the matrix, which is why run_statement calls dgseten first; without them the merge below
    // changes nothing.
    dgdis14(b, l.I[t], l.J[t], l.K[t], l.L[t], l.EQUIL[t] + l.RANGE[t], l.EQUIL[t] - l.RANGE[t], up, low);
    b.merge(l.I[t], l.L[t], low, up);
  }
}

void dgsetrg(Bounds b, std::span<const std::int64_t> start, std::span<const std::int64_t> atoms,
             std::span<const double> acc) {
  Coord& c = coord();
  PositionCheck check{c.X, c.Y, c.Z, " %DGSETRG-ERR: unknown reference coordinates for atom "};
  // Group g is atoms[start[g]] up to but not including atoms[start[g + 1]], so start holds one
  // entry more than there are groups. Every pair within a group is held at its distance in the
  // main coordinates: 3.80 with an accuracy of 0.01 becomes 3.79 to 3.81.
  for (std::size_t g = 0; g + 1 < start.size(); ++g) {
    const double a = std::abs(acc[g]);
    const auto first = static_cast<std::size_t>(start[g]), end = static_cast<std::size_t>(start[g + 1]);
    for (std::size_t p = first; p < end; ++p) {
      check(atoms[p]);
      for (std::size_t q = p + 1; q < end; ++q) {
        const double d = check.distance(atoms[p], atoms[q]);
        b.merge(atoms[p], atoms[q], std::max(0.0, d - a), d + a);
      }
    }
  }
  if (check.unknown) wrndie(-5, "DGSETRG", "Unknown main coordinate set");
}

// ---- Bounds from NOE restraints and van der Waals radii ----

void dgsetno(Bounds b, bool verbose) {
  const NoeStore& s = noe_store();
  if (s.NOE_COUNT == 0) return;
  Cnstd& c = cnstd();
  bool correction = true;  // switched off for the rest of the call by an unknown position
  for (std::int64_t n = 1; n <= s.NOE_COUNT; ++n) {
    // Restraints of the test set stay out, or they could no longer serve as an independent check.
    if (s.in_test_set(n)) continue;
    // A distance of 3.0 with errors 1.2 below and 0.5 above, and a class offset of 0, gives 1.8 to
    // 3.5. A negative lower value does no harm, as merge keeps the larger one and the matrix
    // starts from 0.
    const double lower = s.NOE_DISTANCE[n] - s.NOE_LOWER_ERROR[n];
    const double upper =
        s.NOE_DISTANCE[n] + s.NOE_HIGHER_ERROR[n] - s.SQOF[static_cast<std::size_t>(s.NOE_CLASS[n])];
    const std::int64_t pairs = s.last_pair(n) - s.first_pair(n) + 1;
    // Several pairs of atom sets share one restraint: it limits them together, and none of them
    // alone can be given these bounds.
    if (pairs > 1) {
      if (verbose) wrout(" ambiguous restraint ignored at NOE #" + ff::I(n, 6));
      continue;
    }
    if (pairs < 1) continue;
    const auto is = s.iset(s.first_pair(n)), js = s.jset(s.first_pair(n));
    // With one atom on each side the restraint applies to the pair as it is. With more on either
    // side the distance is taken to run between the centroids of the sets.
    bool corrected = correction && (is.size() > 1 || js.size() > 1);
    double ci[3] = {0, 0, 0}, cj[3] = {0, 0, 0};
    if (corrected) {
      if (verbose) wrout(" Pseudoatom correction applied to NOE #" + ff::I(n, 6));
      auto centroid = [&](std::span<const std::int64_t> set, double* cen) {
        for (std::int64_t a : set) {
          if (!initia(a, c.REFX, c.REFY, c.REFZ)) {
            wrout(" %DGSETNO-WRN: unknown reference coordinates for atom " + atom_label(a));
            wrout("               Automatic pseudoatom correction wont be applied.");
            correction = false;
          }
          cen[0] += c.REFX(a), cen[1] += c.REFY(a), cen[2] += c.REFZ(a);
        }
        for (int k = 0; k < 3; ++k) cen[k] /= static_cast<double>(set.size());
      };
      centroid(is, ci);
      centroid(js, cj);
      // centroid may have switched the correction off on meeting an unknown position; then this
      // restraint goes uncorrected too, and not from a half-known centroid.
      corrected = correction;
    }
    auto from = [&](std::int64_t a, const double* cen) {
      const double dx = c.REFX(a) - cen[0], dy = c.REFY(a) - cen[1], dz = c.REFZ(a) - cen[2];
      return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    for (std::int64_t a : is) {
      for (std::int64_t bb : js) {
        double lo = lower, hi = upper;
        if (corrected) {
          // By the triangle inequality an atom pair can differ from the distance of the centroids
          // by at most g + h. Limits of 1.8 and 5.0 with g = 1.0 for one atom of a set and h = 0
          // for a single partner widen to 0.8 and 6.0. A set of one atom is its own centroid and
          // adds nothing.
          const double g = from(a, ci), h = from(bb, cj);
          lo = std::max(0.0, (lower - g) - h);
          hi = upper + g + h;
          if (verbose) {
            wrout(" Pseudoatom correction applied to atom pair ");
            wrout("       " + atom_label(a) + "       " + atom_label(bb));
            wrout(" distance range before correction: " + ff::F(upper, 10, 4) + ff::F(lower, 10, 4));
            wrout(" distance range after correction: " + ff::F(hi, 10, 4) + ff::F(lo, 10, 4));
          }
        }
        b.merge(a, bb, lo, hi);
      }
    }
  }
}

// Called twice: first with count_only and empty spans for the number of entries, then with arrays
// of that size to fill (exclptr has NATOM + 1). first and second are work space and end up sorted.
// The count may include repeated pairs, as in small rings; dgsetnn only sets flags from them, so
// repeats do not matter.
std::int64_t dgsetnx(bool count_only, std::span<std::int64_t> first, std::span<std::int64_t> second,
                     std::span<std::int64_t> exclptr, std::span<std::int64_t> excllist) {
  const Mtf& m = mtf();
  const auto bi = first_n(m.BOND_I, m.NBOND), bj = first_n(m.BOND_J, m.NBOND);
  const BondIndex x(m.NATOM, bi, bj);
  // Two entries a bond, one for each direction, and one for each visit to a neighbouring bond. The
  // filling loops below must write in just this pattern, since the arrays are sized by this count.
  std::int64_t count = 2 * m.NBOND;
  for (std::int64_t l = 1; l <= m.NBOND; ++l) for_each_neighbour_bond(x, bi, bj, l, [&](std::int64_t) { ++count; });
  if (count_only) return count;

  std::size_t e = 0;
  for (std::int64_t l = 1; l <= m.NBOND; ++l) {
    first[e] = m.BOND_I(l), second[e++] = m.BOND_J(l);
    first[e] = m.BOND_J(l), second[e++] = m.BOND_I(l);
  }
  for (std::int64_t l = 1; l <= m.NBOND; ++l) {
    const std::int64_t li = m.BOND_I(l), lj = m.BOND_J(l);
    for_each_neighbour_bond(x, bi, bj, l, [&](std::int64_t k) {
      const std::int64_t ki = m.BOND_I(k), kj = m.BOND_J(k);
      std::int64_t far_k, far_l;
      // The two bonds share one atom; the pair to exclude is made of the two others.
      if (li == ki) far_k = kj, far_l = lj;
      else if (li == kj) far_k = ki, far_l = lj;
      else if (lj == ki) far_k = kj, far_l = li;
      else far_k = ki, far_l = li;
      first[e] = far_k, second[e++] = far_l;
    });
  }
  const std::span<std::int64_t> f = first.first(e), s = second.first(e);
  // Sorting brings the entries of one first atom together. The walk below relies on this, as it
  // goes through the list once and never back.
  sort(count, exch5({f, s}), order5({f, s}));
  exclptr[0] = 0;
  std::size_t k = 0;
  for (std::int64_t a = 1; a <= m.NATOM; ++a) {
    while (k < e && f[k] <= a) ++k;
    // exclptr[a] is the number of entries whose first atom is a or lower, so the partners of a
    // stand at exclptr[a-1] to exclptr[a] - 1. A single bond 1-2 among three atoms gives 0, 1, 2,
    // 2: atom 3 has an empty range.
    exclptr[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(k);
  }
  std::copy(s.begin(), s.end(), excllist.begin());
  wrout(" DGSETNX: found " + ff::I(count, 6) + " exclusions (1--2, 1--3) for repulsive lower bounds.");
  return count;
}

// Raises the lower bounds between the i-th atom of the list and the others to their repulsive
// distance. i and j are positions in the list and index b, while types, exclusions and group codes
// go by the atom numbers a and bb; the two numberings agree only if the list holds all atoms in
// order.
void dgsetnn(std::int64_t i, std::span<const std::int64_t> list, Bounds b, std::span<const std::int64_t> exclptr,
             std::span<const std::int64_t> excllist) {
  const Mtf& m = mtf();
  InteractionGroups& g = igroups();
  const Para& p = para();
  const double repel = nbnd().REPEL;
  // A REPEL that is not positive leaves the radii unscaled. With 0.8 a minimum distance of 3.2
  // becomes a lower bound of 2.56.
  const double factor = repel > 0.0 ? repel : 1.0;
  const std::int64_t a = list[static_cast<std::size_t>(i - 1)];
  const auto n = static_cast<std::int64_t>(list.size());
  HeapArray<std::int64_t> flag_block(m.NATOM);
  const std::span<std::int64_t> flag = flag_block.span();
  for (std::int64_t pig = 1; pig <= g.NPIG; ++pig) {
    const std::span<std::int64_t> code = g.membership(pig);
    std::fill(flag.begin(), flag.end(), 0);
    for (std::int64_t e = exclptr[static_cast<std::size_t>(a - 1)]; e < exclptr[static_cast<std::size_t>(a)]; ++e)
      flag[static_cast<std::size_t>(excllist[static_cast<std::size_t>(e)] - 1)] = 1;
    auto member = [&](std::int64_t atom) {
      // An atom beyond the end of the code array counts as belonging to neither side, and is not
      // looked up.
      return static_cast<std::size_t>(atom) <= code.size() ? code[static_cast<std::size_t>(atom - 1)] : PIG_NEITHER;
    };
    for (std::int64_t j = 1; j <= n; ++j) {
      if (j == i) continue;
      const std::int64_t bb = list[static_cast<std::size_t>(j - 1)];
      const std::int64_t ta = m.NONB_TYPE(a), tb = m.NONB_TYPE(bb);
      if (ta < 1 || ta > MAXCN || tb < 1 || tb > MAXCN) continue;  // no type: no radius
      const double v = p.NB_RMIN(ta, tb) * factor;
      // The pair is raised only while its upper bound lies above the repulsive distance, so that
      // the new lower bound cannot pass it. Excluded 1-2 and 1-3 pairs keep the bounds that the
      // covalent geometry gave them.
      if (b.upper(i, j) > v && flag[static_cast<std::size_t>(bb - 1)] == 0 && member(a) + member(bb) <= 1) {
        // The lower bound of a pair lies at (larger, smaller) index.
        float& low = i < j ? b.at(j, i) : b.at(i, j);
        low = static_cast<float>(std::max(static_cast<double>(low), v));
      }
    }
  }
}

// ---- Bound smoothing ----

SmoothingDistances::SmoothingDistances(std::int64_t n_)
    : upper_block(n_ + 1), lower_block(n_ + 1), upper(upper_block.data()), lower(lower_block.data()), n(n_) {
  std::fill(upper, upper + n_ + 1, 0.0);
  std::fill(lower, lower + n_ + 1, 0.0);
}

// Starts the distances for atom s. With r = 0 nothing is known; otherwise d must still hold the
// result of the pass for r, and the triangle inequality carries it over by the bound w between r
// and s. low holds lower bounds with their sign turned: up = 4 and low = -3 with w = 1.5 become
// 5.5 and -1.5, so j is at least 1.5 from s.
void dgstart(SmoothingDistances& d, const Bounds& b, std::int64_t s, std::int64_t r) {
  if (r == 0) {
    for (std::int64_t j = 1; j <= d.n; ++j) d.up(j) = DG_NO_UPPER, d.low(j) = 0.0;
  } else if (r != s) {
    const double w = b.upper(r, s);
    for (std::int64_t j = 1; j <= d.n; ++j) {
      // The caps keep sums with "no bound" from growing beyond it from pass to pass, and a lower
      // bound from becoming negative.
      d.up(j) = std::min(DG_NO_UPPER, d.up(j) + w);
      d.low(j) = std::min(0.0, d.low(j) + w);
    }
  }
  d.up(s) = 0.0;
}

namespace {

// Row s and column s from the distances of the pass.
void write_back(Bounds& b, SmoothingDistances& d, std::int64_t s) {
  // low carries lower bounds with their sign turned, so it is negated on the way back. s itself is
  // passed over, which keeps the diagonal at 0. The distances are rounded to float here, while the
  // pass reckons in double.
  for (std::int64_t j = 1; j <= b.n; ++j) {
    if (j == s) continue;
    const float up = static_cast<float>(d.up(j));
    const float low = static_cast<float>(-d.low(j)) + 0.0f;  // no negative zero
    if (s < j) b.at(s, j) = up, b.at(j, s) = low;
    else b.at(j, s) = up, b.at(s, j) = low;
  }
}

// An edge of a negative upper bound (a contradiction in the input) counts as
// 0, so that no cycle of negative length keeps a pass from ending.
inline double edge(double u) { return std::max(0.0, u); }

// Partners are relaxed in blocks: improvements are rare, so each block is
// first tested, two lanes at a time, with the scalar loop's comparisons.
constexpr std::int64_t kBlock = 16;

// Does a partner of the block improve: dk + max(0, u) below up, or dk - l below low?
inline bool any_upper(double dk, const float* u, const float* l, const double* up, const double* low) {
  const __m128d vdk = _mm_set1_pd(dk), zero = _mm_setzero_pd();
  __m128d hit = zero;
  // Four floats are read at a time and widened to two pairs of doubles, movehl bringing the upper
  // two down. The widening is needed because the distances are doubles: a test in float could miss
  // a small improvement.
  for (int t = 0; t < kBlock; t += 4) {
    const __m128 uf = _mm_loadu_ps(u + t), lf = _mm_loadu_ps(l + t);
    const __m128d u0 = _mm_cvtps_pd(uf), u1 = _mm_cvtps_pd(_mm_movehl_ps(uf, uf));
    const __m128d l0 = _mm_cvtps_pd(lf), l1 = _mm_cvtps_pd(_mm_movehl_ps(lf, lf));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_add_pd(vdk, _mm_max_pd(zero, u0)), _mm_loadu_pd(up + t)));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_add_pd(vdk, _mm_max_pd(zero, u1)), _mm_loadu_pd(up + t + 2)));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_sub_pd(vdk, l0), _mm_loadu_pd(low + t)));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_sub_pd(vdk, l1), _mm_loadu_pd(low + t + 2)));
  }
  // A hit says only that some partner of the block improves; relax_upper then goes through the
  // block one by one. Gathering all the comparisons first leaves a single branch per block.
  return _mm_movemask_pd(hit) != 0;
}

// Does a partner of the block improve: dk + max(0, u) below low?
inline bool any_lower(double dk, const float* u, const double* low) {
  const __m128d vdk = _mm_set1_pd(dk), zero = _mm_setzero_pd();
  __m128d hit = zero;
  for (int t = 0; t < kBlock; t += 4) {
    const __m128 uf = _mm_loadu_ps(u + t);
    const __m128d u0 = _mm_cvtps_pd(uf), u1 = _mm_cvtps_pd(_mm_movehl_ps(uf, uf));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_add_pd(vdk, _mm_max_pd(zero, u0)), _mm_loadu_pd(low + t)));
    hit = _mm_or_pd(hit, _mm_cmplt_pd(_mm_add_pd(vdk, _mm_max_pd(zero, u1)), _mm_loadu_pd(low + t + 2)));
  }
  return _mm_movemask_pd(hit) != 0;
}

}  // namespace

// A binary heap of vertex numbers: slot k has its children at 2k + 1 and 2k + 2. p_[v] is the slot
// of v plus 1, and 0 if v is not in the heap, which lets set find a vertex without a search.
FullSmoothing::KeyHeap::KeyHeap(std::int64_t n, bool high_first)
    : heap_(n), pos_(n + 1), key_(n + 1), h_(heap_.data()), p_(pos_.data()), k_(key_.data()),
      high_first_(high_first) {
  std::fill(p_, p_ + n + 1, 0);
}

// Equal keys are ordered by vertex number, in the direction given by high_first_. No two vertices
// tie, so the order of removal is the same on every run.
bool FullSmoothing::KeyHeap::before(std::int64_t a, std::int64_t b) const {
  if (k_[a] != k_[b]) return k_[a] < k_[b];
  return high_first_ ? a > b : a < b;
}

// Slot and position are written together; the heap is to be changed through here, or p_ no longer
// tells where a vertex is.
void FullSmoothing::KeyHeap::place(std::int64_t k, std::int64_t v) {
  h_[k] = v;
  p_[v] = k + 1;
}

// v is held aside while its parents move down into the gap, and is written once at the end. From
// slot 4 the way leads to slot 1 and then to 0.
void FullSmoothing::KeyHeap::up(std::int64_t k) {
  const std::int64_t v = h_[k];
  while (k > 0 && before(v, h_[(k - 1) / 2])) {
    place(k, h_[(k - 1) / 2]);
    k = (k - 1) / 2;
  }
  place(k, v);
}

void FullSmoothing::KeyHeap::down(std::int64_t k) {
  const std::int64_t v = h_[k];
  for (;;) {
    std::int64_t child = 2 * k + 1;
    if (child >= size_) break;
    // The earlier of the two children has to move up, otherwise it would end up below its sibling.
    if (child + 1 < size_ && before(h_[child + 1], h_[child])) ++child;
    if (!before(h_[child], v)) break;
    place(k, h_[child]);
    k = child;
  }
  place(k, v);
}

// Enters v or lowers its key. The entry only moves towards the top, so a key must not be raised
// for a vertex already in the heap; relax_upper and relax_lower keep to this, as they call it only
// on an improvement.
void FullSmoothing::KeyHeap::set(std::int64_t v, double key) {
  k_[v] = key;
  if (p_[v] == 0) place(size_++, v);
  up(p_[v] - 1);
}

// Needs a heap that is not empty. The last entry goes to the top and sinks to its place; if the
// removed one was the last, nothing is left to move.
void FullSmoothing::KeyHeap::pop() {
  p_[h_[0]] = 0;
  if (--size_ == 0) return;
  h_[0] = h_[size_];
  down(0);
}

// Only the vertices still in the heap have positions to reset. Old keys may stay, since set writes
// a key before it is compared.
void FullSmoothing::KeyHeap::clear() {
  for (std::int64_t k = 0; k < size_; ++k) p_[h_[k]] = 0;
  size_ = 0;
}

// rows_ is a copy of the matrix with rows and columns exchanged, so that a row can be read in one
// run of memory just as a column of b can. Calling changed for every atom fills it.
FullSmoothing::FullSmoothing(Bounds b)
    : b_(b), rows_(b.n * b.n), dist_(b.n), upper_(b.n, false), lower_(b.n, true) {
  for (std::int64_t a = 1; a <= b.n; ++a) changed(a);
}

// Must follow every change of row and column a, or the next passes read old bounds. Only these 2n
// entries are copied: for n = 3 and a = 2 the elements 3 to 5 take row 2, and 1, 4 and 7 take
// column 2.
void FullSmoothing::changed(std::int64_t a) {
  const std::int64_t n = b_.n;
  float* t = rows_.data();
  for (std::int64_t j = 1; j <= n; ++j) t[(a - 1) * n + (j - 1)] = b_.at(a, j), t[(j - 1) * n + (a - 1)] = b_.at(j, a);
}

// From upper vertex k at distance dk to partners first..last, whose upper
// bounds are u[j-1] and lower bounds l[j-1].
void FullSmoothing::relax_upper(double dk, const float* u, const float* l, std::int64_t first, std::int64_t last) {
  double* const up = dist_.upper;
  double* const low = dist_.lower;
  auto one = [&](std::int64_t j) {
    // The triangle inequality for lower bounds: if s is at most dk = 1.5 from k, and k at least 4
    // from j, then s is at least 2.5 from j, kept as -2.5.
    const double via_lower = dk - static_cast<double>(l[j - 1]);
    if (via_lower < low[j]) low[j] = via_lower, lower_.set(j, via_lower);
    const double via_upper = dk + edge(u[j - 1]);
    if (via_upper < up[j]) up[j] = via_upper, upper_.set(j, via_upper);
  };
  // Whole blocks first, the rest singly: partners 1 to 20 are one tested block of 16 and four
  // single steps. Relaxing partner t changes only its own entries, so the test of a block stays
  // valid while it is worked through.
  std::int64_t j = first;
  for (; j + kBlock - 1 <= last; j += kBlock)
    if (any_upper(dk, u + j - 1, l + j - 1, up + j, low + j))
      for (std::int64_t t = j; t < j + kBlock; ++t) one(t);
  for (; j <= last; ++j) one(j);
}

// From lower vertex k at distance dk along the upper bounds u[j-1].
void FullSmoothing::relax_lower(double dk, const float* u, std::int64_t first, std::int64_t last) {
  double* const low = dist_.lower;
  auto one = [&](std::int64_t j) {
    // Going on by an upper bound weakens a lower one: -2.5 over an edge of 1.0 gives -1.5, a lower
    // bound of 1.5.
    const double via = dk + edge(u[j - 1]);
    if (via < low[j]) low[j] = via, lower_.set(j, via);
  };
  std::int64_t j = first;
  for (; j + kBlock - 1 <= last; j += kBlock)
    if (any_lower(dk, u + j - 1, low + j))
      for (std::int64_t t = j; t < j + kBlock; ++t) one(t);
  for (; j <= last; ++j) one(j);
}

// Finds the tightest bounds from atom s to all others as shortest paths, and writes them to the
// matrix. There are two layers: upper vertices joined by upper bounds, and lower vertices reached
// from them by an edge of minus the lower bound. r names the pass whose distances are still in
// dist_, or is 0.
void FullSmoothing::pass(std::int64_t s, std::int64_t r) {
  const std::int64_t n = b_.n;
  count_geometry_steps(n * n);
  dgstart(dist_, b_, s, r);
  upper_.clear();
  lower_.clear();
  // Only s is queued, even when the start values come from pass r. Those values already agree with
  // the edges among the other atoms, so that an improvement can only begin at s and spread from
  // there.
  upper_.set(s, 0.0);
  // Partners j < k have their upper bound in column k of the matrix and
  // their lower one in row k (column k of the copy), partners j > k the
  // other way round.  The upper phase puts the lower vertices that its cross
  // edges (minus the lower bounds) improve on the lower heap.
  while (!upper_.empty() && upper_.top_key() < DG_UNSET_UPPER) {
    // Edges are not negative, so the smallest key cannot be improved any more and k is finished
    // when it is taken. The loop stops at the first key that counts as unset, as the later ones
    // are no smaller.
    const std::int64_t k = upper_.top();
    upper_.pop();
    const float* col = &b_.at(1, k);
    const float* row = rows_.data() + (k - 1) * n;
    relax_upper(dist_.up(k), col, row, 1, k - 1);
    relax_upper(dist_.up(k), row, col, k + 1, n);
  }
  // This phase can wait for the upper one to end, because no edge leads from a lower vertex back
  // to an upper one. Within the layer the edges are again not negative, so the same order of
  // removal holds although the keys are negative.
  while (!lower_.empty() && lower_.top_key() < DG_UNSET_UPPER) {
    const std::int64_t k = lower_.top();
    lower_.pop();
    relax_lower(dist_.low(k), &b_.at(1, k), 1, k - 1);
    relax_lower(dist_.low(k), rows_.data() + (k - 1) * n, k + 1, n);
  }
  write_back(b_, dist_, s);
  // The copy is brought level with the matrix before the next pass, which reads both.
  changed(s);
}

namespace {
bool connected(const Bounds& b, std::int64_t p, std::int64_t q) {  // p < q
  // A pair counts as connected by either bound, since both kinds are edges for the smoothing.
  return b.at(p, q) < DG_UNSET_UPPER || b.at(q, p) > DG_UNSET_LOWER;
}
}  // namespace

// Each connected pair counts twice, once from either atom; dgtree takes this number as the length
// of its list.
std::int64_t dgconnections(const Bounds& b) {
  std::int64_t count = 0;
  for (std::int64_t j = 2; j <= b.n; ++j)
    for (std::int64_t i = 1; i < j; ++i)
      if (connected(b, i, j)) count += 2;
  return count;
}

std::int64_t dgparts(const Bounds& b) {
  // Union by pointing the larger root at the smaller, with path halving.
  std::vector<std::int64_t> root(static_cast<std::size_t>(b.n) + 1);
  for (std::int64_t i = 0; i <= b.n; ++i) root[static_cast<std::size_t>(i)] = i;
  auto find = [&](std::int64_t i) {
    while (root[static_cast<std::size_t>(i)] != i) {
      std::int64_t& r = root[static_cast<std::size_t>(i)];
      r = root[static_cast<std::size_t>(r)];
      i = r;
    }
    return i;
  };
  // Starts with every atom a part of its own and loses one with each join: five atoms with upper
  // bounds 1-2, 2-3 and 4-5 leave 5 - 3 = 2 parts.
  std::int64_t parts = b.n;
  for (std::int64_t j = 2; j <= b.n; ++j)
    for (std::int64_t i = 1; i < j; ++i) {
      // Only upper bounds join parts. A lower bound keeps atoms away from each other but does not
      // limit how far apart they are.
      if (!(b.at(i, j) < DG_UNSET_UPPER)) continue;
      const std::int64_t ri = find(i), rj = find(j);
      if (ri == rj) continue;
      root[static_cast<std::size_t>(std::max(ri, rj))] = std::min(ri, rj);
      --parts;
    }
  return parts;
}

// Lists the connected partners of atom i at ptr[i-1] to ptr[i] - 1, in increasing order. The list
// is a picture of the matrix at this moment: bounds that a later pass fills in for other pairs do
// not enter it, though new values of listed pairs are read from the matrix.
DgTree dgtree(const Bounds& b) {
  DgTree t;
  t.ptr = HeapArray<std::int64_t>(b.n + 1);
  t.list = HeapArray<std::int64_t>(dgconnections(b));
  std::int64_t e = 0;
  t.ptr[0] = 0;
  for (std::int64_t i = 1; i <= b.n; ++i) {
    for (std::int64_t j = 1; j < i; ++j)
      if (connected(b, j, i)) t.list[e++] = j;
    for (std::int64_t j = i + 1; j <= b.n; ++j)
      if (connected(b, i, j)) t.list[e++] = j;
    t.ptr[i] = e;
  }
  return t;
}

SparseSmoothing::Queue::Queue(std::int64_t n_)
    : atom_block(n_), mark_block(n_ + 1), atoms(atom_block.data()), marks(mark_block.data()), n(n_) {}

void SparseSmoothing::Queue::start(std::int64_t s) {
  std::fill(marks, marks + n + 1, 0);
  size = 0;
  push(s);
}

// An atom already waiting is not entered twice, so the queue never holds more than n entries and
// its array cannot overflow.
void SparseSmoothing::Queue::push(std::int64_t j) {
  if (marks[j] != 0) return;
  atoms[size++] = j;
  marks[j] = 1;
}

// The queued atom of smallest key, the earliest among equal ones, taken out
// by moving the last entry into its place.
std::int64_t SparseSmoothing::Queue::take(const double* key) {
  std::int64_t best = 0;
  for (std::int64_t k = 1; k < size; ++k)
    if (key[atoms[k]] < key[atoms[best]]) best = k;
  const std::int64_t v = atoms[best];
  atoms[best] = atoms[--size];
  // With the mark cleared the atom may be queued again if a later step improves its distance.
  marks[v] = 0;
  return v;
}

SparseSmoothing::SparseSmoothing(Bounds b, const DgTree& tree)
    : b_(b), tree_(tree), dist_(b.n), upper_(b.n), lower_(b.n) {}

void SparseSmoothing::pass(std::int64_t s, std::int64_t r) {
  SmoothingDistances& d = dist_;
  dgstart(d, b_, s, r);
  // The start from pass r may have left a value for s itself; the distance of s from itself has to
  // begin at 0.
  d.low(s) = 0.0;
  upper_.start(s);
  lower_.start(s);
  const double* up = d.upper;
  // The pass's steps: its start and write-back, each queue scan and each edge.
  std::int64_t steps = 2 * b_.n;
  while (upper_.size > 0) {
    // The largest queue lengths over all passes are kept for the message at the end of dgsmoot.
    max_upper = std::max(max_upper, upper_.size);
    steps += upper_.size;
    const std::int64_t k = upper_.take(up);
    steps += static_cast<std::int64_t>(tree_.partners(k).size());
    for (std::int64_t j : tree_.partners(k)) {
      const double via = d.up(k) + edge(b_.upper(k, j));
      if (via < d.up(j)) d.up(j) = via, upper_.push(j);
    }
  }
  // The lower queue is searched by the upper distances too.
  while (lower_.size > 0) {
    max_lower = std::max(max_lower, lower_.size);
    steps += lower_.size;
    const std::int64_t k = lower_.take(up);
    steps += static_cast<std::int64_t>(tree_.partners(k).size());
    for (std::int64_t j : tree_.partners(k)) {
      // j is reached either from the lower vertex k along the upper bound, or from the upper
      // vertex k across the lower bound; the smaller of the two counts.
      const double h = std::min(d.low(k) + edge(b_.upper(k, j)), d.up(k) - b_.lower(k, j));
      if (h < d.low(j)) d.low(j) = h, lower_.push(j);
    }
  }
  count_geometry_steps(steps);
  write_back(b_, d, s);
}

void dgsmoot(std::string_view mode, Bounds b) {
  const std::string m(mode.substr(0, std::min<std::size_t>(mode.size(), 4)));
  bool sparse = false;
  if (m == "AUTO" || m == "SPAR") {
    const std::int64_t c = dgconnections(b);
    wrout(" DGSMOOT: number of connections:" + ff::I(c, 6));
    // AUTO takes the sparse way when fewer than a fifth of the matrix elements are connections.
    // For 100 atoms that is fewer than 2000, or 1000 pairs as each counts twice.
    sparse = m == "SPAR" || c < b.n * b.n / 5;
  }
  if (!sparse) {
    wrout(" DGSMOOT: using full matrix bound smoothing algorithm.");
    FullSmoothing f(b);
    // The atoms go strictly in order, because every pass starts from the distances its predecessor
    // left behind. The first gets r = 0 and begins from nothing.
    for (std::int64_t s = 1; s <= b.n; ++s) f.pass(s, s - 1);
    return;
  }
  wrout(" DGSMOOT: using sparse matrix bound smoothing algorithm.");
  const DgTree tree = dgtree(b);
  SparseSmoothing sp(b, tree);
  for (std::int64_t s = 1; s <= b.n; ++s) sp.pass(s, s - 1);
  wrout(" DGSMOOT: max. size of network (upper, lower): " + ff::I(sp.max_upper, 5) + ff::I(sp.max_lower, 5));
}

// The position counts from 1, so that 0 is free to mean an empty list. Of equal minima the first
// is taken.
std::int64_t dgmndx(std::span<const double> a) {
  if (a.empty()) return 0;
  return static_cast<std::int64_t>(std::min_element(a.begin(), a.end()) - a.begin()) + 1;
}

// ---- Seam of the embedding ----

DgEmbeddingHooks& dg_embedding_hooks() {
  // Made at the first call, so that code which fills the hooks during static initialization finds
  // them whatever the order of the source files.
  static DgEmbeddingHooks h;
  return h;
}

// ---- Statement ----

namespace {

// The settings of one statement (none survives it) and its work arrays.
struct Statement {
  std::int64_t natom;
  std::string SREFER = "PARA", SSHORT = "AUTO";
  bool verbose = false;
  // bacc is a length; the three angle accuracies are in degrees until run_statement converts them.
  double bacc = 0.01, tacc = 2.0, pacc = 2.0, iacc = 2.0;
  double group_accuracy = 0.01;  // the GROUp reader's value
  std::int64_t ngroups = 0;
  HeapArray<std::int64_t> gstart, gatoms;  // gstart[g-1] .. gstart[g]-1: atoms of group g (0-based)
  HeapArray<double> gacc;
  bool random = true;
  HeapArray<std::int64_t> candidates;  // flags until the embedding makes them a list
  std::int64_t ncandidates = 0, nmetrize = 0;
  HeapArray<std::int64_t> substructure;  // the list, first nsub entries
  std::int64_t nsub;
  bool store = false, recall = false, read = false, write = false;
  std::string read_file, write_file;
  HeapArray<double> keys, values;
  bool whole = true;  // false once a selection was refused: then nothing is embedded

  // Without SUBStructure all atoms are embedded, so the list starts as 1 to n. The group arrays
  // have fixed room, n groups and 10 n atoms in all, which group checks before it adds.
  explicit Statement(std::int64_t n)
      : natom(n), gstart(n + 1), gatoms(10 * n), gacc(n), candidates(n), substructure(n), nsub(n), keys(n), values(n) {
    for (std::int64_t a = 0; a < n; ++a) substructure[a] = a + 1;
    gstart[0] = 0;
  }
};

const char* kFrame = " ---------------------------------------------------------------------------";

void listing(const Statement& st) {
  const DgStore& g = dg_store();
  wrout(kFrame);
  if (st.recall) {
    wrout(" Bounds matrices are recalled from memory.");
  } else if (st.read) {
    wrout(" Bounds matrices will be read from file.");
  } else {
    wrout(st.SREFER == "PARA" ? " REFErence=PARAmeter" : " REFErence=COORdinate");
    wrout(" SHORtest-path-algorithm=" + st.SSHORT);
    wrout(" BACCuracy=" + ff::F(st.bacc, 6, 4));
    wrout(" TACCuracy=" + ff::F(st.tacc, 6, 4));
    wrout(" PACCuracy=" + ff::F(st.pacc, 6, 4));
    wrout(" IACCuracy=" + ff::F(st.iacc, 6, 4));
    wrout(" Number of rigid groups=" + ff::I(st.ngroups, 5));
  }
  if (st.write) {
    wrout(" Smoothed bounds matrices will be written to file.");
  } else if (st.store) {
    wrout(" Smoothed bounds matrices will be stored in memory.");
  } else {
    if (st.nmetrize > 0)
      wrout(std::string(st.random ? " RANDom" : " ORDEred") + " metrization being used for " +
            ff::I(st.nmetrize, 6) + " atoms.");
    wrout(" Bound smoothing being used for " + ff::I(st.natom - st.nmetrize, 6) + " atoms.");
    if (st.nsub < st.natom) wrout(" A substructure consisting of " + ff::I(st.nsub, 6) + " atoms is embedded.");
    else wrout(" All atoms are embedded.");
  }
  wrout(" DG-energy term:");
  wrout("     SCALe=" + ff::F(g.DG_SCALE, 6, 4) + " EXPOnent=" + ff::I(g.DG_EXPONENT, 4));
  wrout("     Number of selected atoms=" + ff::I(g.DG_SELECTED, 6));
  wrout(kFrame);
}

// A selection into flags (NATOM of them); its count.  A refused one
// selects nothing and refuses the statement.
std::int64_t select(Statement& st, std::span<std::int64_t> flags) {
  std::fill(flags.begin(), flags.end(), 0);
  std::int64_t count = 0;
  if (read_atom_selection("MMDG", flags, count)) return count;
  // Not set back within the statement: later keywords are still read, so that the parser stays in
  // step, but mmdg then refuses to run it.
  st.whole = false;
  std::fill(flags.begin(), flags.end(), 0);
  return 0;
}

void group(Statement& st) {
  HeapArray<std::int64_t> flag_block(st.natom);
  const std::span<std::int64_t> flags = flag_block.span();
  const std::int64_t count = select(st, flags);
  makind(flags);
  // The accuracy is read even if the selection is empty, as it follows in the input all the same.
  // The value given also serves as the default of the next group.
  nextf("accuracy for this rigid group= ", st.group_accuracy);
  if (count == 0) return;
  if (st.ngroups == st.natom) {
    wrndie(-5, "DGGROUP", "number of rigid groups exceeded.");
    return;
  }
  const std::int64_t first = st.gstart[st.ngroups];
  if (first + count > 10 * st.natom) {
    wrndie(-5, "DGGROUP", "total number of selectable atoms exceeded.");
    return;
  }
  // The atoms of the groups stand one after the other: groups of 4 and 3 atoms make gstart 0, 4,
  // 7. An atom may belong to several groups, hence the room for more than natom entries.
  std::copy(flags.begin(), flags.begin() + count, st.gatoms.data() + first);
  st.gacc[st.ngroups] = std::abs(st.group_accuracy);
  ++st.ngroups;
  st.gstart[st.ngroups] = first + count;
}

// The file name of READBOunds or WRITEBounds; false after "?" or a bad name.
bool file_name(std::string_view prompt, std::string& name) {
  Reader& r = rdr();
  // The error count is compared before and after, since a bad name shows only as a new parse
  // error.
  const std::int64_t errors = r.PARSE_ERROR_COUNT;
  nextfi(prompt, name);
  return !(r.CURRENT_WORD.size() > 0 && r.CURRENT_WORD[0] == '?') && r.PARSE_ERROR_COUNT == errors && !name.empty();
}

void read_bounds(Statement& st) {
  if (!file_name("READBOunds-file=", st.read_file)) return;
  std::int64_t unit = 0;
  bool err = false;
  assfil(st.read_file, unit, "READ", "UNFORMATTED", err);
  if (err) return;
  (void)unit_rewind(unit);  // dgread reports a file it cannot read
  DgFile f = dgread(unit, st.natom);
  bool cerr = false;
  // Closed before the result is looked at, so that the file does not stay open on the ways out
  // below.
  vclose(unit, "KEEP", cerr);
  if (f.status == DgFile::WrongSize) {
    wrndie(-5, "MMDG", "Dimension of bounds matrix does not match number of atoms.");
    return;
  }
  if (f.status == DgFile::Damaged) {
    wrndie(-5, "MMDG", "bounds file " + st.read_file + " " + f.problem + ".");
    return;
  }
  DgStore& g = dg_store();
  g.DG_BOUNDS = std::move(f.matrix);
  g.DG_VDW_STATE = f.vdw_state;
  // Set only when the matrix is in the store. After the other exits the statement still counts as
  // one that builds its own bounds.
  st.read = true;
}

void write_bounds(const Statement& st) {
  DgStore& g = dg_store();
  std::int64_t unit = 0;
  bool err = false;
  assfil(st.write_file, unit, "WRITE", "UNFORMATTED", err);
  if (err) return;  // the matrix stays stored
  wrout(" MMDG: writing smoothed bounds matrices to binary file. ");
  wrout("        No metrization or embedding performed. ");
  RecordBuilder head;
  head.put_i8(g.DG_BOUNDS_SIZE());
  const bool ok = unit_write_record(unit, head.bytes()) && dgwrit(unit, g.bounds(), g.DG_VDW_STATE);
  bool cerr = false;
  if (!ok) {
    wrout(" %MMDG-ERR: error while writing " + st.write_file);
    // A file cut short would be refused by dgread, so the failed one is removed.
    vclose(unit, "DELETE", cerr);
    return;  // nothing lost: the matrix stays stored
  }
  vclose(unit, "KEEP", cerr);
  // After a good write the matrix is released, and through dgresz(0) the DG selection with it.
  dgresz(0);
}

// One keyword of the statement, compared by its first n characters.
struct MmdgRow {
  const char* key;
  std::size_t n;
  void (*run)(Statement&);
};

void conflict(const char* message) { dsperr("MMDG", message); }

// Tried from the top, the first match winning. STOREB, RECALL and READBO are told apart by six
// characters, most others by four.
const MmdgRow kRows[] = {
    {"HELP", 4, [](Statement&) { zebhelp("zeb-mmdg"); }},
    {"?", 4, [](Statement& st) { listing(st); }},
    {"REFE", 4,
     [](Statement& st) {
       std::string w = st.SREFER;
       nexta4("REFErence=", w);
       w = w.substr(0, 4);
       if (w == "PARA" || w == "COOR") {
         st.SREFER = w;
       } else {
         st.SREFER = "PARA";
         dsperr("MMDG", "unkown REFErence. Set to PARAmeter.");
       }
     }},
    {"SHOR", 4,
     [](Statement& st) {
       std::string w = st.SSHORT;
       nexta4("SHORtest-path-algorithm=", w);
       w = w.substr(0, 4);
       if (w == "AUTO" || w == "FULL" || w == "SPAR") {
         st.SSHORT = w;
       } else {
         st.SSHORT = "AUTO";
         dsperr("MMDG", "unkown SHORtest-path-algorithm.Set to AUTO.");
       }
     }},
    {"VERB", 4, [](Statement& st) { nextlo("VERBose mode = ", st.verbose); }},
    {"BACC", 4, [](Statement& st) { nextf("bond length accurracy=", st.bacc); }},
    {"TACC", 4, [](Statement& st) { nextf("angle accurracy=", st.tacc); }},
    {"PACC", 4, [](Statement& st) { nextf("dihedral angles accurracy=", st.pacc); }},
    {"IACC", 4, [](Statement& st) { nextf("improper angles accurracy=", st.iacc); }},
    {"GROU", 4, [](Statement& st) { group(st); }},
    {"RAND", 4, [](Statement& st) { st.random = true; }},
    {"ORDE", 4, [](Statement& st) { st.random = false; }},
    {"METR", 4,
     [](Statement& st) {
       st.ncandidates = select(st, st.candidates.span());
       std::int64_t k = st.nmetrize;
       nexti("numb. of sel. atoms for re-tight. phase =", k);
       st.nmetrize = metrize_count(k, st.ncandidates);
     }},
    {"SUBS", 4,
     [](Statement& st) {
       const std::span<std::int64_t> flags = st.substructure.span();
       st.nsub = select(st, flags);
       makind(flags);
     }},
    {"STOREB", 6,
     [](Statement& st) {
       if (st.recall) return conflict("this option is incompatible with RECALLbounds or READBOunds.");
       if (st.write) return conflict("this option is incompatible with WRITEBounds.");
       st.store = true;
     }},
    {"RECALL", 6,
     [](Statement& st) {
       if (st.store || st.write) return conflict("this option is incompatible with STOREBounds or WRITEBounds.");
       // An embedding without RECALLbounds, WRITEBounds and a new atom list
       // release the matrix: then there is nothing to match.
       if (dg_store().DG_BOUNDS_SIZE() == 0) {
         wrndie(-5, "MMDG", "No bounds matrix is stored (STOREBounds keeps one, READBOunds reads one).");
         return;
       }
       if (st.natom * st.natom != dg_store().DG_BOUNDS_SIZE()) {
         wrndie(-5, "MMDG", "Dimen. of stored bounds matrix doesnt match numb. of atoms.");
         return;
       }
       st.recall = true;
     }},
    {"READBO", 6,
     [](Statement& st) {
       if (st.write) return conflict("this option is incompatible with STOREBounds or WRITEBounds.");
       read_bounds(st);
     }},
    {"WRITEB", 6,
     [](Statement& st) {
       if (st.recall || st.read) return conflict("this option is incompatible with RECALLbounds or READBOunds.");
       if (st.store) return conflict("this option is incompatible with STOREBounds.");
       st.write = true;
       file_name("WRITEBounds-file=", st.write_file);
     }},
    {"SELE", 4,
     [](Statement& st) {
       // Read apart: a refused selection leaves the DG selection as it was.
       HeapArray<std::int64_t> read(st.natom);
       const std::span<std::int64_t> flags = read.span();
       const std::int64_t count = select(st, flags);
       if (!st.whole) return;
       makind(flags);
       DgStore& g = dg_store();
       g.DG_SELECTION.reset();
       g.DG_SELECTION = std::move(read);
       g.DG_SELECTED = count;
     }},
    {"SCAL", 4, [](Statement&) { nextf("SCALe=", dg_store().DG_SCALE); }},
    {"EXPO", 4,
     [](Statement&) {
       DgStore& g = dg_store();
       std::int64_t e = g.DG_EXPONENT;
       nexti("EXPOnent=", e);
       // Entering the present value again is no change and passes without a message; other values
       // below 2 are refused and the old one stays.
       if (e == g.DG_EXPONENT) return;
       if (e >= 2) g.DG_EXPONENT = e;
       else dsperr("MMDG", "EXPOnent must be an integer of 2 or more.");
     }},
};

bool keyword(Statement& st) {
  for (const MmdgRow& row : kRows) {
    std::string key(row.key);
    // The key is filled with blanks to the length compared, so that "?" matches only a word of
    // that one character.
    key.resize(row.n, ' ');
    if (word_key(row.n) == key) {
      row.run(st);
      return true;
    }
  }
  return false;
}

bool timing() { return timer().TIMING_LEVEL > 0; }
void cpu_line(const char* what, double since) {
  if (timing()) wrout(std::string(" MMDG: CPU-time:  ") + what + "=" + ff::F(vcpu() - since, 10, 4));
}

bool embedding_available() {
  const DgEmbeddingHooks& h = dg_embedding_hooks();
  return h.reduce && h.metrize && h.complete && h.metric && h.embed;
}

// Metrization, final smoothing and embedding of the substructure.
void embed(Statement& st, double seed_at_end) {
  DgStore& g = dg_store();
  DgEmbeddingHooks& h = dg_embedding_hooks();
  const Enaccm& on = enaccm();
  const std::int64_t n = st.nsub, natom = st.natom;
  const bool whole = n == natom;

  DgEmbedding run;
  run.random = st.random;
  run.verbose = st.verbose;
  run.algorithm = st.SSHORT;
  run.bounds = g.bounds();
  run.substructure = st.substructure.span().first(static_cast<std::size_t>(n));
  run.candidates = st.candidates.span();
  run.keys = st.keys.span().first(static_cast<std::size_t>(n));
  HeapArray<float> own_work;
  // With all atoms the work is done in the stored matrix itself, which run_statement releases
  // afterwards. A recalled matrix must survive for the next statement, and a substructure needs
  // one of its own order; both get a separate copy of n * n elements through reduce.
  if (whole && !st.recall) {
    run.work = run.bounds;
    run.ncandidates = st.ncandidates;
  } else {
    own_work = HeapArray<float>(n * n);
    run.work = Bounds(own_work.span(), n);
    run.ncandidates = h.reduce(run);
  }
  // The number asked for was limited by the whole selection; a substructure may contain fewer of
  // these atoms.
  run.nmetrize = std::min(st.nmetrize, run.ncandidates);
  if (run.nmetrize > 0)
    wrout(" MMDG: " + ff::I(run.nmetrize, 6) +
          (st.random ? " atoms will be randomly metrized." : " atoms will be metrized in order."));
  else
    wrout(" MMDG: no atoms will be metrized.");
  run.ncandidates = makind(run.candidates.first(static_cast<std::size_t>(n)));
  // Every atom gets coordinates, embedded or placed from the bounds of all
  // atoms.  Between unconnected parts the distances are drawn up to the 1e10
  // of "no bound": their relative placement means nothing.
  if (const std::int64_t parts = dgparts(run.bounds); parts > 1) {
    wrout(" MMDG: the " + std::to_string(natom) + " atoms fall into " + std::to_string(parts) +
          " parts that no bound joins;");
    wrout("       their distances are drawn up to 1E+10 A: join the parts by restraints.");
    wrndie(1, "DISGEO", "Unconnected parts: their distances have no upper bound.");
  }
  if (st.verbose) wrout("starting metrization");

  HeapArray<std::int64_t> exclptr, excllist;
  if (on.on(slot::VDW)) {
    if (lbnd().NB_LOOKUP) {
      nbupda();
      lbnd().NB_LOOKUP = false;
    }
    // The first call only counts, the second fills arrays of that size. The two work arrays go at
    // the end of this block, while the exclusion lists have to last until metrization and
    // completion are done.
    const std::int64_t count = dgsetnx(true, {}, {}, {}, {});
    HeapArray<std::int64_t> first(count), second(count);
    exclptr = HeapArray<std::int64_t>(natom + 1);
    excllist = HeapArray<std::int64_t>(count);
    dgsetnx(false, first.span(), second.span(), exclptr.span(), excllist.span());
    run.exclptr = exclptr.span();
    run.excllist = excllist.span();
  }
  // The seed is put back to its value at the end of the statement's input just before the random
  // steps, so that nothing done in between can alter the sequence.
  seed().RANDOM_SEED = seed_at_end;

  double t = vcpu();
  h.metrize(run);
  cpu_line("metrization", t);

  if (st.verbose) wrout("filling in unset distances");
  t = vcpu();
  // True where bounds that were smoothed before (recalled, read or cut to a substructure) are not
  // metrized at all, and where every atom is metrized.
  run.smooth = ((st.recall || st.read || !whole) && run.nmetrize == 0) || run.nmetrize == natom;
  h.complete(run);
  // The spans are emptied before the arrays they point into are released.
  run.exclptr = run.excllist = {};
  exclptr.reset();
  excllist.reset();
  cpu_line("final bound smoothing", t);

  if (st.verbose) wrout("embedding coordinates");
  // Made only now, after the exclusion lists are gone, to keep the peak of memory down. The metric
  // matrix is symmetric and only one triangle is kept: 10 elements for n = 4.
  HeapArray<double> metric(n * (n + 1) / 2), centroid(n), vectors(3 * n);
  run.metric = metric.span();
  run.centroid = centroid.span();
  run.eigenvectors = vectors.span();
  run.eigenvalues = st.values.span().first(static_cast<std::size_t>(n));
  t = vcpu();
  h.metric(run);
  cpu_line("computation of metric matrix", t);
  t = vcpu();
  const bool ok = h.embed(run);
  cpu_line("embedding", t);
  declar_logical("EMBEDDED", ok);
}

// Builds or takes over the bounds, then does one of three things: write them, store them or embed.
// An empty substructure ends it at once and leaves a stored matrix untouched.
void run_statement(Statement& st, double seed_at_end) {
  if (st.nsub == 0) return;
  DgStore& g = dg_store();
  const Enaccm& on = enaccm();
  const std::int64_t natom = st.natom;
  if (!st.recall && !st.read) {
    const double t0 = vcpu();
    dgresz(natom * natom);
    // The signs of the accuracies are dropped, as a negative one would turn the ranges round;
    // degrees become radians, 2.0 giving 0.0349.
    const double bacc = std::abs(st.bacc), tacc = std::abs(st.tacc * DEGRAD), pacc = std::abs(st.pacc * DEGRAD),
                 iacc = std::abs(st.iacc * DEGRAD);
    Bounds b = g.bounds();
    // Has to come before the setters below: they only tighten what is there, and the new matrix
    // has no bounds yet. dgseten goes first among them because dgsetdh builds on its bond and
    // angle bounds.
    dgsetul(b);
    if ((on.on(slot::BOND) || on.on(slot::ANGL) || on.on(slot::DIHE) || on.on(slot::IMPR)) && igroups().NPIG >= 1)
      dgseten(b, bacc, tacc, pacc, iacc, st.SREFER);
    if (on.on(slot::NOE)) dgsetno(b, st.verbose);
    if (on.on(slot::CDIH)) dgsetdh(b);
    if (st.ngroups > 0)
      dgsetrg(b, st.gstart.span().first(static_cast<std::size_t>(st.ngroups + 1)), st.gatoms.span(), st.gacc.span());
    g.DG_VDW_STATE = on.on(slot::VDW) ? -1 : 0;
    if (st.verbose) wrout("finished initialization");
    cpu_line("initial setup of bounds matrix", t0);
    // Smoothed here if the bounds are to be kept or reduced to fewer atoms: a path through an atom
    // outside the substructure would otherwise be lost. When all atoms are embedded at once,
    // smoothing is left to the steps of embed.
    if (st.nsub < natom || st.store || st.write) {
      const double t1 = vcpu();
      dgsmoot(st.SSHORT, b);
      cpu_line("complete bound smoothing", t1);
    }
  }
  if (st.write) return write_bounds(st);
  if (st.store) {
    wrout(" MMDG: storing smoothed bounds matrix in memory. ");
    wrout("        No metrization or embedding performed. ");
    // Returns before the release at the end, which is what keeps the matrix for a later
    // RECALLbounds.
    return;
  }
  if (!embedding_available()) {
    dsperr("MMDG", "embedding is not available");
  } else {
    embed(st, seed_at_end);
  }
  // A recalled matrix stays for further embeddings. Otherwise matrix and DG selection are both
  // released, also when no embedding was available.
  if (!st.recall) dgresz(0);
}

}  // namespace

void mmdg() {
  Statement st(mtf().NATOM);
  parse_block("MMDG>", [&] { return keyword(st); }, "DISGEO>");
  if (!st.whole) return selection_refused("MMDG", "nothing embedded");
  // The seed is taken after the whole block has been read, so that a change of it within the block
  // counts.
  run_statement(st, seed().RANDOM_SEED);
}

namespace {

const bool registered = [] {
  // Both the matrix and the DG selection go by atom numbers, so the registered step releases them
  // together through dgresz(0). The constant exists only to run this registration during static
  // initialization.
  register_scratc(ScratcStep::DistanceGeometry, {[] { return dg_store().DG_BOUNDS.allocated(); }, [] { dgresz(0); }});
  return true;
}();

const StatementRegistrar mmdg_stmt("MMDG", [] { mmdg(); });
const RoutineRegistrar dginit_routine("dginit", [] { dginit(); });
const RoutineRegistrar dgresz_routine("dgresz", [] { dgresz(0); });

}  // namespace

}  // namespace zeb
