// Positional, z-window and dihedral-angle restraints (RESTraints), and the fixed-atom flags (FIX).
#include "energy/cstran.hpp"

#include <algorithm>
#include <cmath>

#include "energy/cvpartition.hpp"
#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "energy/plane.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/array.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Turns the RESTraints and FIX statements into per-run settings, a dihedral restraint store and
// fixed-atom flags, and computes the HARM, ZHAR and CDIH energies from them. A statement handler
// changes restraint_settings() or cdihlist() and switches its term flag; the energy side later
// reads the same two objects. The lambda behind `registered` runs at static initialisation and
// enters the terms, listing hooks and clean-up step in shared registries. The full dihedral list
// is the master, and the working list is a copy made by the CV statement, so CV has to follow the
// ASSIgn and PARTition statements it is meant to cover.
constexpr std::int64_t kFirstCapacity = 400;

bool is_query() { return rdr().CURRENT_WORD == "?"; }

void set_flag(int s, bool on) { enaccm().TERMFLAG[static_cast<std::size_t>(s)] = on; }

// The kernels take their loop bound from k.size(), so the n given here is what limits them to the
// current atoms.
std::span<const double> atoms_of(const Vec1<double>& v, std::size_t n) { return {v.data(), n}; }

}  // namespace

RestraintSettings& restraint_settings() {
  static RestraintSettings s;
  return s;
}

// The normal and the z limits keep their values; ecnstr does not use the normal while HARM_PLANAR
// is false.
void cstres() {
  RestraintSettings& s = restraint_settings();
  s.HARM_EXPONENT = 2;
  s.ZHAR_EXPONENT = 2;
  s.HARM_PLANAR = false;
}

// ---- Kernels ----

double ecnstr(const Positions& r, const Positions& ref, std::span<const double> k, std::int64_t n, bool planar,
              const std::array<double, 3>& normal, const Gradient& g) {
  const double en = static_cast<double>(n);
  double sum = 0.0;
  const std::size_t na = k.size();
  for (std::size_t i = 0; i < na; ++i) {
    const double ki = k[i];
    if (ki == 0.0) continue;
    const double dx = r.x[i] - ref.x[i], dy = r.y[i] - ref.y[i], dz = r.z[i] - ref.z[i];
    // Only a negative constant in planar mode takes the plane branch. With planar mode off, a
    // negative constant runs through the isotropic form with its sign kept.
    if (ki > 0.0 || !planar) {
      const double s = dx * dx + dy * dy + dz * dz;
      // Displacements of 1e-5 or less are dropped, because the gradient factor below divides by s.
      if (s <= 1e-10) continue;
      const double e = n == 2 ? ki * s : ki * std::pow(std::sqrt(s), en);
      sum += e;
      // The derivative of k d^n along x is n k d^(n-2) dx, which equals n e / s times dx. For k =
      // 10, n = 2 and dx = 0.5 alone, s = 0.25, e = 2.5 and f = 20, so the x gradient is 10.
      const double f = en * e / s;
      g.dx[i] += f * dx, g.dy[i] += f * dy, g.dz[i] += f * dz;
    } else {
      // The projection is a length only because the normal is a unit vector; harmonic() normalises
      // it before it sets HARM_PLANAR.
      const double p = dx * normal[0] + dy * normal[1] + dz * normal[2];
      const double p2 = p * p;
      if (p2 <= 1e-10) continue;
      // An integer power keeps the sign of p, so odd exponents are signed.
      const double e = -ki * std::pow(p, en);
      sum += e;
      // This is n |k| p^(n-1), written through e so that the power is taken once. For k = -2, n =
      // 3 and p = -1, e is -2 and f is 3 * -2 / 1 * -1 = 6.
      const double f = en * e / p2 * p;
      g.dx[i] += f * normal[0], g.dy[i] += f * normal[1], g.dz[i] += f * normal[2];
    }
  }
  return sum;
}

// Works in two passes. The first restrains the atoms with positive constants and sums z over those
// with negative ones; the second can start only when that sum is complete, because all atoms of
// the group share one exit face. Atoms with a zero constant take part in neither.
double ezharm(std::span<const double> z, std::span<const double> k, std::int64_t n, double zmax, double zmin,
              std::span<double> dz) {
  const double en = static_cast<double>(n);
  double sum = 0.0, zsum = 0.0;
  std::int64_t nneg = 0;
  const std::size_t na = k.size();
  for (std::size_t i = 0; i < na; ++i) {
    const double ki = k[i];
    if (ki > 0.0) {
      // Signed distance beyond the nearer limit, 0 inside the window. For a window from -5 to 5, z
      // = 7 gives 2 and z = -6 gives -1.
      const double gz = z[i] > zmax ? z[i] - zmax : (z[i] < zmin ? z[i] - zmin : 0.0);
      const double g2 = gz * gz;
      if (g2 > 1e-10) {
        // The absolute value keeps the energy positive on both sides for odd exponents; the sign
        // of the gradient comes from the factor gz below.
        const double e = ki * std::pow(std::abs(gz), en);
        sum += e;
        dz[i] += en * e / g2 * gz;
      }
    } else if (ki < 0.0) {
      ++nneg;
      zsum += z[i];
    }
  }
  if (nneg == 0) return sum;
  // The group leaves through the face on the side of the window's centre
  // where its mean lies; a mean exactly at the centre takes ZMIN (a boundary
  // at z = 0 would hold a window around the origin's atoms in its middle).
  const double mean = zsum / static_cast<double>(nneg);
  // For a window from -10 to 20 the centre is 5: a group mean of 6 leaves through 20, a mean of 4
  // through -10.
  const double centre = 0.5 * (zmin + zmax);
  const double b = mean > centre ? zmax : zmin;
  for (std::size_t i = 0; i < na; ++i) {
    const double ki = k[i];
    if (ki >= 0.0) continue;
    // An atom on a face or already outside has left the window and gets neither energy nor
    // gradient.
    if (!(z[i] > zmin && z[i] < zmax)) continue;
    const double gz = z[i] - b;
    const double g2 = gz * gz;
    if (g2 <= 1e-10) continue;
    // The constant is negative here, so -ki makes the energy positive; it falls to zero as the
    // atom reaches the face b.
    const double e = -ki * std::pow(std::abs(gz), en);
    sum += e;
    dz[i] += en * e / g2 * gz;
  }
  return sum;
}

// ---- Dihedral-angle restraint store ----

CdihStore& cdihlist() {
  static CdihStore s;
  return s;
}

bool CdihStore::in_set(std::int64_t t, int set) const {
  // Without cross-validation every restraint is in the working set.
  if (CDIH_CVSET <= 0) return set == 0;
  // With CDIH_CVSET = 2, a restraint numbered 2 is in the test set; one numbered 1, or -1 for not
  // partitioned, is in the working set. build_working_list applies the same test, so the listing
  // and the energy divide the restraints alike.
  const bool test = PARTITION[t - 1] == CDIH_CVSET;
  return set == 0 ? !test : test;
}

namespace {

void release_lists(CdihLists& l) {
  for (HeapArray<std::int64_t>* a : {&l.I, &l.J, &l.K, &l.L, &l.EXPONENT, &l.PERIOD}) a->reset();
  for (HeapArray<double>* a : {&l.CONSTANT, &l.EQUIL, &l.RANGE}) a->reset();
}

void allocate_lists(CdihLists& l, std::int64_t n) {
  for (HeapArray<std::int64_t>* a : {&l.I, &l.J, &l.K, &l.L, &l.EXPONENT, &l.PERIOD}) *a = HeapArray<std::int64_t>(n);
  for (HeapArray<double>* a : {&l.CONSTANT, &l.EQUIL, &l.RANGE}) *a = HeapArray<double>(n);
}

// The membership array covers the current atoms, all 0 (atoms may have been
// added since the store was allocated).
void zero_membership() {
  CdihStore& s = cdihlist();
  const std::int64_t natom = mtf().NATOM;
  // The array only grows. After atoms are removed it stays longer than natom, and the fill below
  // clears just the first natom entries.
  if (s.MEMBERSHIP.size() < natom) s.MEMBERSHIP.resize(natom);
  s.CDIH_NATOM = std::max(s.CDIH_NATOM, natom);
  std::fill_n(s.MEMBERSHIP.data(), natom, 0);
}

// The result points into the list's own arrays, cut to the first n entries. It must not be kept
// across cdihp or cdiini, which release those arrays.
TorsionTerms terms_of(CdihLists& l, std::int64_t n) {
  const std::size_t c = static_cast<std::size_t>(n);
  return {{l.I.data(), c},        {l.J.data(), c},     {l.K.data(), c},     {l.L.data(), c},
          {l.CONSTANT.data(), c}, {l.PERIOD.data(), c}, {l.EQUIL.data(), c}, {l.RANGE.data(), c},
          {l.EXPONENT.data(), c}};
}

}  // namespace

void cdiini() {
  CdihStore& s = cdihlist();
  release_lists(s.full);
  release_lists(s.work);
  s.PARTITION.reset();
  s.MEMBERSHIP.reset();
  s.CDIH_COUNT = s.CDIH_WORKCOUNT = 0;
  // rstdih reads a capacity of 0 as a store without arrays and then allocates kFirstCapacity
  // entries.
  s.CDIH_CAPACITY = 0;
  s.CDIH_NATOM = 0;
  s.CDIH_SCALE = 1.0;
  s.CDIH_CVSET = 0;
}

// Restraints already stored are dropped, not moved to the new arrays, while CDIH_SCALE and
// CDIH_CVSET keep their values. PARTITION needs no fill here: entries are read only below
// CDIH_COUNT, and assign_restraint writes each one as it adds the restraint.
void cdihp(std::int64_t n) {
  CdihStore& s = cdihlist();
  release_lists(s.full);
  release_lists(s.work);
  s.PARTITION.reset();
  s.MEMBERSHIP.reset();
  s.CDIH_COUNT = s.CDIH_WORKCOUNT = 0;
  s.CDIH_CAPACITY = n > 0 ? n : 0;
  s.CDIH_NATOM = 0;
  if (n <= 0) return;
  s.CDIH_NATOM = mtf().NATOM;
  allocate_lists(s.full, n);
  allocate_lists(s.work, n);
  s.PARTITION = HeapArray<std::int64_t>(n);
  s.MEMBERSHIP = HeapArray<std::int64_t>(s.CDIH_NATOM);
  std::fill_n(s.MEMBERSHIP.data(), s.CDIH_NATOM, 0);
}

void cdires() {
  CdihStore& s = cdihlist();
  // Zero counts are enough to empty the lists, since readers stop at the counts and the next
  // ASSIgn overwrites from the first entry.
  s.CDIH_COUNT = s.CDIH_WORKCOUNT = 0;
  s.CDIH_SCALE = 1.0;
  s.CDIH_CVSET = 0;
}

void ecdih(double& energy) {
  CdihStore& s = cdihlist();
  const bool cv = s.CDIH_CVSET > 0;
  // Under cross-validation the test restraints must not pull on the atoms, so the energy comes
  // from the working copy, which leaves them out.
  const std::int64_t count = cv ? s.CDIH_WORKCOUNT : s.CDIH_COUNT;
  // An empty list returns before the gradient is touched.
  if (count <= 0) {
    energy = 0.0;
    return;
  }
  zero_membership();
  const std::size_t na = static_cast<std::size_t>(mtf().NATOM);
  const Coord& c = coord();
  Deriv& d = deriv();
  const Positions r{atoms_of(c.X, na), atoms_of(c.Y, na), atoms_of(c.Z, na)};
  const Gradient g{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}};
  energy = etor(terms_of(cv ? s.work : s.full, count), s.MEMBERSHIP.span(), true, s.CDIH_SCALE, r, g);
}

void cdipri(std::int64_t unit, double threshold, int set) {
  CdihStore& s = cdihlist();
  wrout(" Total number of dihedral angle restraints=" + ff::I(s.CDIH_COUNT, 6));
  wrout("  overall scale =" + ff::F(s.CDIH_SCALE, 10, 4));
  const bool cv = s.CDIH_CVSET > 0;
  if (cv && set == 0) wrout(" $$$$$$$$$$$$$$$$$$ working set $$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
  if (cv && set == 1)
    wrout(" $$$$$$$$$$$$$$$$$$$$ test set (TEST=" + ff::I(s.CDIH_CVSET, 5) + ")  $$$$$$$$$$$$$$$$$$$$$$");
  const Mtf& m = mtf();
  const Coord& c = coord();
  std::int64_t number = 0, violations = 0;
  double sum = 0.0;
  CdihLists& l = s.full;
  for (std::int64_t t = 1; t <= s.CDIH_COUNT; ++t) {
    if (!s.in_set(t, set)) continue;
    const std::size_t u = static_cast<std::size_t>(t - 1);
    // The restraint alone on copies of its four atoms, so that the listing
    // leaves the gradient of the last evaluation alone.
    const std::array<std::int64_t, 4> atom = {l.I[u], l.J[u], l.K[u], l.L[u]};
    std::array<double, 4> x{}, y{}, z{}, gx{}, gy{}, gz{};
    // The copies are renumbered 1 to 4, so that the kernel's 1-based atom numbers fit the
    // four-entry arrays whatever the real atoms are.
    const std::array<std::int64_t, 4> id = {1, 2, 3, 4};
    for (std::size_t q = 0; q < 4; ++q) x[q] = c.X(atom[q]), y[q] = c.Y(atom[q]), z[q] = c.Z(atom[q]);
    const TorsionTerms one{{&id[0], 1},          {&id[1], 1},        {&id[2], 1},        {&id[3], 1},
                           {&l.CONSTANT[u], 1},  {&l.PERIOD[u], 1},  {&l.EQUIL[u], 1},   {&l.RANGE[u], 1},
                           {&l.EXPONENT[u], 1}};
    Pickc pk;
    // The weight is 1.0 and not CDIH_SCALE, so the energy listed for a restraint is unscaled. The
    // gradient goes into the local arrays and is discarded.
    etor(one, {}, true, 1.0, Positions{x, y, z}, Gradient{gx, gy, gz}, &pk);
    const double delta = pk(5) + 0.0;  // no "-0.000" inside the flat bottom
    // The query in rstdih passes -1.0, which any finite deviation reaches, so it lists the whole
    // set. VIOLATIONS then equals NUMBER, and the violation summary is not printed because the
    // threshold is not above 0.
    if (std::abs(delta) >= threshold) {
      ++violations;
      put_line(unit, " ========================================");
      for (std::int64_t a : atom)
        put_line(unit, " " + pad4(m.SEGID(a)) + " " + pad4(m.RESID(a)) + " " + pad4(m.RESNAME(a)) + " " +
                         pad4(m.NAME(a)));
      // EQUIL and RANGE are stored in radians and turned back into degrees for the listing.
      put_line(unit, " Dihedral=" + ff::F(pk(1), 9, 3) + "  Energy=" + ff::F(pk(2), 9, 3) + " C=" +
                       ff::F(l.CONSTANT[u], 9, 3) + " Equil=" + ff::F(l.EQUIL[u] * RADDEG, 9, 3) +
                       " Delta=" + ff::F(delta, 9, 3));
      put_line(unit, " Range=" + ff::F(l.RANGE[u] * RADDEG, 8, 3) + " Exponent=" + ff::I(l.EXPONENT[u], 3));
    }
    // Counted for every restraint of the set, listed or not, so the RMS does not depend on the
    // threshold.
    sum += delta * delta;
    ++number;
  }
  wrout(" Number of dihedral angle restraints=" + ff::I(number, 5));
  if (threshold > 0.0)
    wrout(" Number of violations greater than " + ff::F(threshold, 8, 3) + ": " + ff::I(violations, 5));
  // A set without restraints reports 0 instead of dividing by zero.
  const double rms = number > 0 ? std::sqrt(sum / static_cast<double>(number)) : 0.0;
  // Only the working set writes RESULT, so listing the test set after it, as the query does,
  // leaves RESULT at the working RMS.
  if (set == 0) {
    declar_real("VIOLATIONS", static_cast<double>(violations));
    declar_real("NUMBER", static_cast<double>(number));
    declar_real("RMS", rms);
    declar_real("RESULT", rms);
  } else {
    declar_real("TEST_VIOLATIONS", static_cast<double>(violations));
    declar_real("TEST_RMS", rms);
  }
  wrout(" RMS deviation=" + ff::F(rms, 8, 3));
}

namespace {

// One ASSIgn: four single-atom selections, then k, phi0, range, exponent.
void assign_restraint(std::span<std::int64_t> flags) {
  CdihStore& s = cdihlist();
  set_flag(slot::CDIH, true);
  // With a full store the four selections and the numbers are still read, so that parsing resumes
  // behind the whole ASSIgn, but nothing is written. Otherwise an entry is claimed now and given
  // back by lowering the count if the statement turns out unusable.
  const bool stored = s.CDIH_COUNT < s.CDIH_CAPACITY;
  if (stored) {
    ++s.CDIH_COUNT;
  } else {
    wrout(" %CSTRAN-ERR: allocation for assignments exceeded");
    wrout("              increase NASSignment and run again.");
    wrndie(-1, "CSTRAN", "exceeded allocation for assigments");
  }
  bool bad = false, whole = true;
  std::array<std::int64_t, 4> atom{};
  for (std::int64_t& a : atom) {
    std::int64_t count = 0;
    // The array holds the last index list: PREVious must not read it as flags.
    std::fill(flags.begin(), flags.end(), 0);
    // After a refused selection the loop goes on, so the remaining selections and the numbers are
    // still consumed.
    if (!read_atom_selection("CSTRAN", flags, count)) {
      whole = false;
      a = 0;
      continue;
    }
    if (count != 1) {
      wrout(" %CSTRAN-ERR: selection has to contain exactly one atom.");
      bad = true;
    }
    // makind turns the flags into a list of atom numbers in the same array, so flags[0] is the
    // first selected atom. An empty selection gives 0, and its restraint is dropped below because
    // bad is set.
    const std::int64_t n = makind(flags);
    a = n >= 1 ? flags[0] : 0;
  }
  double k = 0.0, phi0 = 0.0, range = 0.0;
  std::int64_t expo = 2;
  nextf("force-constant=", k);
  nextf("minimum-angle=", phi0);
  nextf("range-angle=", range);
  nexti("exponent=", expo);
  if (expo < 1) {
    // The restraint form is defined for exponents of 1 and more only.
    dsperr("CSTRAN", "exponent has to be 1 or more.");
    bad = true;
  }
  if (!stored) return;
  if (!whole) {
    // Refused: the restraints stay as they were.
    --s.CDIH_COUNT;
    selection_refused("ASSIgn", "no restraint added");
    return;
  }
  const std::size_t u = static_cast<std::size_t>(s.CDIH_COUNT - 1);
  CdihLists& l = s.full;
  l.I[u] = atom[0], l.J[u] = atom[1], l.K[u] = atom[2], l.L[u] = atom[3];
  l.CONSTANT[u] = k;
  // Input is in degrees and the store in radians: 180 becomes about 3.1416. The sign of the range
  // is dropped, so -20 and 20 both give about 0.349.
  l.EQUIL[u] = phi0 * DEGRAD;
  l.RANGE[u] = std::abs(range * DEGRAD);
  l.EXPONENT[u] = expo;
  l.PERIOD[u] = 0;
  // Partition numbers run from 1, so -1 matches no test set and the new restraint counts as
  // working until the next PARTition.
  s.PARTITION[u] = -1;
  zero_membership();
  // The values are already in the arrays, but the lowered count hides them and the next ASSIgn
  // overwrites them.
  if (bad) --s.CDIH_COUNT;
}

// Packs the restraints outside the test set to the front of the working arrays, in their original
// order. With partitions 1, 2, 1 and CDIH_CVSET = 1, only the second restraint is copied, to entry
// 0. Both lists have the same capacity, so the copy fits.
void build_working_list() {
  CdihStore& s = cdihlist();
  CdihLists &f = s.full, &w = s.work;
  s.CDIH_WORKCOUNT = 0;
  for (std::int64_t t = 0; t < s.CDIH_COUNT; ++t) {
    if (s.PARTITION[t] == s.CDIH_CVSET) continue;
    const std::int64_t v = s.CDIH_WORKCOUNT++;
    w.I[v] = f.I[t], w.J[v] = f.J[t], w.K[v] = f.K[t], w.L[v] = f.L[t];
    w.CONSTANT[v] = f.CONSTANT[t], w.EQUIL[v] = f.EQUIL[t], w.RANGE[v] = f.RANGE[t];
    w.EXPONENT[v] = f.EXPONENT[t], w.PERIOD[v] = f.PERIOD[t];
  }
  wrout(" Working set " + ff::I(s.CDIH_CVSET, 3) + " containing " + ff::I(s.CDIH_WORKCOUNT, 5) +
        " dihedral angle restraints.");
}

void partition(std::int64_t p) {
  CdihStore& s = cdihlist();
  // A failed partition is reported by wrndie inside; the sets stay as its last trial left them.
  (void)cv_partition({s.PARTITION.data(), static_cast<std::size_t>(s.CDIH_COUNT)}, p, "dihedral angle restraints", 11,
               "DIHCVS", "Unable to partition the dihedral data within ten trials");
  // Removing the partitions also ends cross-validation, which sends ecdih back to the full list.
  if (p <= 0) s.CDIH_CVSET = 0;
}

void harmonic() {
  RestraintSettings& s = restraint_settings();
  // Entering the block switches the term on, even if it holds nothing but HELP or a query.
  set_flag(slot::HARM, true);
  parse_block("HARMonic>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-restraints-harmonic");
    } else if (is_query()) {
      wrout(" HARM: exponent=" + ff::I(s.HARM_EXPONENT, 3));
      if (s.HARM_PLANAR) {
        wrout(" HARM: planar restraints defined for atoms with neg. harmonic");
        wrout("       energy constant,");
        wrout("       plane defined by the normal vector" + ff::F(s.HARM_NORMAL[0], 8, 3) +
              ff::F(s.HARM_NORMAL[1], 8, 3) + ff::F(s.HARM_NORMAL[2], 8, 3));
      }
    } else if (key == "NORM") {
      // Starts from the present normal, so those are the values nextvf is handed.
      double v[3] = {s.HARM_NORMAL[0], s.HARM_NORMAL[1], s.HARM_NORMAL[2]};
      nextvf("NORMal-vector=", v);
      const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      // A zero vector has no direction: it turns planar mode off, and negative constants then act
      // isotropically.
      if (len <= 1e-10) {
        s.HARM_PLANAR = false;
        s.HARM_NORMAL = {v[0], v[1], v[2]};
      } else {
        // For example, (0, 3, 4) has length 5 and is stored as (0, 0.6, 0.8).
        s.HARM_NORMAL = {v[0] / len, v[1] / len, v[2] / len};
        s.HARM_PLANAR = true;
      }
    } else if (key == "EXPO") {
      nexti("EXPOnent=", s.HARM_EXPONENT);
    } else {
      return false;
    }
    return true;
  });
}

void zharmonic() {
  RestraintSettings& s = restraint_settings();
  set_flag(slot::ZHAR, true);
  parse_block("ZHARmonic>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-restraints-zharmonic");
    } else if (is_query()) {
      wrout(" ZHAR: exponent=" + ff::I(s.ZHAR_EXPONENT, 3));
    } else if (key == "ZMAX") {
      nextf("ZMAX value=", s.ZHAR_ZMAX);
    } else if (key == "ZMIN") {
      nextf("ZMIN value=", s.ZHAR_ZMIN);
    } else if (key == "EXPO") {
      nexti("EXPOnent=", s.ZHAR_EXPONENT);
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

void rstdih() {
  CdihStore& s = cdihlist();
  // One work array sized for the current atoms serves every ASSIgn of the block.
  HeapArray<std::int64_t> flags(mtf().NATOM);
  if (s.CDIH_CAPACITY == 0) cdihp(kFirstCapacity);
  parse_block("DIHEDRAL>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-restraints-dihedral");
    } else if (key == "NASS") {
      std::int64_t n = s.CDIH_CAPACITY;
      nexti("NASSign=", n);
      // Repeating the present capacity keeps the restraints; any other number empties the store
      // through cdihp, so NASSign belongs before the first ASSIgn.
      if (n != s.CDIH_CAPACITY) {
        wrout(" RSTDIH: allocating space for " + ff::I(n, 7) + " assignments.");
        cdihp(n);
      }
    } else if (key == "RESE") {
      cdires();
      // cdires leaves the term flag alone, so RESEt has to clear it here; the next ASSIgn sets it
      // again.
      set_flag(slot::CDIH, false);
    } else if (key == "SCAL") {
      nextf("SCALe=", s.CDIH_SCALE);
    } else if (is_query()) {
      cdipri(units().PRINT_UNIT, -1.0, 0);
      if (s.CDIH_CVSET > 0) cdipri(units().PRINT_UNIT, -1.0, 1);
    } else if (key == "ASSI") {
      assign_restraint(flags.span());
    } else if (word_key(2) == "CV") {
      nexti("CV excluded partition number:", s.CDIH_CVSET);
      // A number of 0 or less needs no copy, because ecdih then reads the full list.
      if (s.CDIH_CVSET > 0) build_working_list();
    } else if (key == "PART") {
      std::int64_t p = 0;
      nexti("number of PARTitions:", p);
      partition(p);
    } else {
      return false;
    }
    return true;
  });
}

void rstran() {
  nextwd("RESTraints>");
  const std::string key = word_key(4);
  if (key == "HELP") zebhelp("zeb-restraints");
  else if (key == "PLAN") plnpar();
  else if (key == "DIHE") rstdih();
  else if (key == "HARM") harmonic();
  else if (key == "ZHAR") zharmonic();
  else dsperr("RSTRAN", "Unkown Restraints Option.");
  eflagsymbols();
}

void fix() {
  Mtf& m = mtf();
  const std::int64_t natom = m.NATOM;
  HeapArray<std::int64_t> flags(natom);
  parse_block("FIX>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-fix");
    } else if (is_query()) {
      std::int64_t n = 0;
      for (std::int64_t i = 1; i <= natom; ++i) n += m.FIXED(i) == 1 ? 1 : 0;
      wrout("");
      wrout(" FIX : " + ff::I(n, 5) + " atoms fixed");
    } else if (key == "SELE") {
      // The present fixed set goes in as flags so that a selection using PREVious can build on it;
      // values below 1 enter as 0.
      for (std::int64_t i = 1; i <= natom; ++i) flags[i - 1] = m.FIXED(i) < 1 ? 0 : m.FIXED(i);
      std::int64_t count = 0;
      // A refused selection leaves the fixed atoms as they are.
      if (read_atom_selection("FIX", flags.span(), count))
        for (std::int64_t i = 1; i <= natom; ++i) m.FIXED(i) = flags[i - 1] == 1 ? 1 : 0;
    } else {
      return false;
    }
    return true;
  });
}

namespace {

// The value itself is not used; initialising it is what runs the registrations.
const bool registered = [] {
  register_global_term(slot::HARM, [](double& e) {
    const RestraintSettings& s = restraint_settings();
    const std::size_t na = static_cast<std::size_t>(mtf().NATOM);
    const Coord& c = coord();
    const Cnstd& k = cnstd();
    Deriv& d = deriv();
    // The views are built on each call, so they follow the current atom count and arrays.
    e = ecnstr(Positions{atoms_of(c.X, na), atoms_of(c.Y, na), atoms_of(c.Z, na)},
               Positions{atoms_of(k.REFX, na), atoms_of(k.REFY, na), atoms_of(k.REFZ, na)},
               atoms_of(k.HARMONIC, na), s.HARM_EXPONENT, s.HARM_PLANAR, s.HARM_NORMAL,
               Gradient{{d.DX.data(), na}, {d.DY.data(), na}, {d.DZ.data(), na}});
  });
  register_global_term(slot::ZHAR, [](double& e) {
    const RestraintSettings& s = restraint_settings();
    const std::size_t na = static_cast<std::size_t>(mtf().NATOM);
    e = ezharm(atoms_of(coord().Z, na), atoms_of(cnstd().ZHARMONIC, na), s.ZHAR_EXPONENT, s.ZHAR_ZMAX,
               s.ZHAR_ZMIN, {deriv().DZ.data(), na});
  });
  register_global_term(slot::CDIH, [](double& e) { ecdih(e); });
  energy_hooks().harm_planar_off = [] {
    restraint_settings().HARM_NORMAL = {0.0, 0.0, 0.0};
    restraint_settings().HARM_PLANAR = false;
  };
  dispatch_hooks().cdipri = [](double threshold, int set) { cdipri(units().PRINT_UNIT, threshold, set); };
  dispatch_hooks().cdih_cross_validation = [] { return cdihlist().CDIH_CVSET > 0; };
  // The first function tells whether there is anything to drop, the second drops it. The CDIH flag
  // stays on, and ecdih gives 0 for the emptied store.
  register_scratc(ScratcStep::DihedralRestraints, {[] { return cdihlist().CDIH_COUNT > 0; }, [] { cdires(); }});
  return true;
}();

const StatementRegistrar rest_stmt("REST", reading_data([] { rstran(); }));  // restraint tables
const StatementRegistrar fix_stmt("FIX", [] { fix(); });
const RoutineRegistrar cstres_routine("cstres", [] { cstres(); });
const RoutineRegistrar cdiini_routine("cdiini", [] { cdiini(); });
// Called with 0, cdihp only releases the arrays; the next DIHEdral block allocates them again.
const RoutineRegistrar cdihp_routine("cdihp", [] { cdihp(0); });

}  // namespace

}  // namespace zeb
