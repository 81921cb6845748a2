// LEARn: per-term equilibrium values (and force constants) from the geometry of accumulated structures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Learns equilibrium values, and in STAT mode force constants, by averaging bonds, angles and
// torsions over accumulated structures. parlear reads the qualifier and drives parlea2: INIT
// first, ACCU once per structure, then TERM. There are no separate accumulators: between INIT and
// TERM the structure's own minimum arrays hold sums of values and, in STAT mode, its
// energy-constant arrays hold sums of squares, so they are no parameters until terminate_step has
// divided them. If the atom list changes meanwhile, learn_scratc returns those terms to the
// type-based look-up before prtfre releases the selection.
Qlearn& qlearn() {
  static Qlearn r;
  return r;
}
Ilearn& ilearn() {
  static Ilearn r;
  return r;
}

namespace {


// Kinds that took part in the current learning (their arrays hold sums), and
// the identities of the selected atoms, so that an atom-list change can hand
// the learned terms back to the type-based look-up.
struct LearnExtra {
  // Indexed 0 bond, 1 angle, 2 dihedral, 3 improper; hand_back_learned_terms visits only the kinds
  // set here.
  bool kind[4] = {false, false, false, false};
  // The mode as it was at INIT, telling whether the force constants hold sums as well.
  bool stat_sums = false;
  std::unordered_set<std::string> atoms;
};
LearnExtra& extra() {
  static LearnExtra e;
  return e;
}

// The line breaks keep the parts apart, so segment "A" with residue "12" differs from segment "A1"
// with residue "2". Unlike an atom number, the result survives renumbering.
std::string identity(std::int64_t i) {
  const Mtf& m = mtf();
  return m.SEGID(i) + '\n' + m.RESID(i) + '\n' + m.NAME(i);
}

// The span points into heap memory that prtfre releases, so it is fetched anew for each step and
// must not be used after that call. Without a selection it is empty, and selected then refuses
// every term.
std::span<std::int64_t> selection() {
  const Ilearn& l = ilearn();
  if (l.LEARN_SELECTION == 0) return {};
  return {heap_i8(l.LEARN_SELECTION), static_cast<std::size_t>(l.LEARN_SELECTION_LENGTH)};
}

template <class... A>
bool selected(std::span<const std::int64_t> f, A... atoms) {
  // A term takes part only when all of its atoms are flagged 1. Numbers outside the flag array are
  // refused before it is read.
  for (std::int64_t a : {static_cast<std::int64_t>(atoms)...})
    if (a < 1 || a > static_cast<std::int64_t>(f.size()) || f[static_cast<std::size_t>(a - 1)] != 1) return false;
  return true;
}

struct V3 {
  double x, y, z;
};
V3 pos(std::int64_t i) {
  const Coord& c = coord();
  return {c.X(i), c.Y(i), c.Z(i)};
}
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

double bond_length(std::int64_t i, std::int64_t j) { return std::sqrt(dot(sub(pos(i), pos(j)), sub(pos(i), pos(j)))); }

double angle_value(std::int64_t i, std::int64_t j, std::int64_t k) {
  const V3 u = sub(pos(i), pos(j)), v = sub(pos(k), pos(j));
  // The floor of 0.0001 on the squared lengths prevents 0 / 0: if two of the atoms coincide, the
  // cosine is 0 and the angle comes out as 90 degrees.
  double c = dot(u, v) / (std::sqrt(std::max(0.0001, dot(v, v))) * std::sqrt(std::max(0.0001, dot(u, u))));
  // Limited to the arc cosine's domain only: a linear group learns 180 degrees.
  c = std::clamp(c, -1.0, 1.0);
  return std::acos(c);
}

double dihedral_value(std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
  const V3 a = sub(pos(i), pos(j)), b = sub(pos(j), pos(k)), c = sub(pos(k), pos(l));
  // A and B are the normals of the planes i-j-k and j-k-l; C, perpendicular to b and A, tells on
  // which side the last atom lies.
  const V3 A = cross(a, b), B = cross(b, c), C = cross(b, A);
  double cs = dot(A, B) / (std::sqrt(std::max(0.0001, dot(A, A))) * std::sqrt(std::max(0.0001, dot(B, B))));
  // Rounding can push the cosine just past 1, where acos returns NaN, and one NaN would spoil the
  // running sum for good.
  cs = std::clamp(cs, -1.0, 1.0);
  double phi = std::acos(cs);
  // acos covers only 0 to pi, so the sign comes from B and C. Atoms at (1,0,0), (0,0,0), (0,0,1)
  // and (0,1,1) give a product of -1 and thus +90 degrees. A product of 0 negates the angle, so an
  // exactly planar trans group yields -pi.
  if (!(dot(B, C) < 0)) phi = -phi;
  return phi;
}

void warn_variances(std::int64_t n, const char* kind) {
  if (n > 0)
    wrout(" PARLEA2-warning: " + ff::I(n, 0) + " " + kind +
          " variances below 1e-10: force constants set to 999999.0");
}

// Learned value of one term at TERMinate.
double learned_constant(double s1, double s2, double n, std::int64_t& flat) {
  const double mean = s1 / n;
  // Mean of the squares less the square of the mean: lengths 1.0 and 1.2 give s1 = 2.2, s2 = 2.44
  // and w = 1.22 - 1.21 = 0.01, hence a constant of about 29.6.
  const double w = s2 / n - mean * mean;
  // A single structure or identical ones have no spread, and rounding may even leave w slightly
  // negative; the absolute value catches both before the division.
  if (std::fabs(w) < 1e-10) {
    ++flat;
    return 999999.0;
  }
  return kKT / w;
}

void init_step(std::span<const std::int64_t> f, bool stat) {
  Mtf& m = mtf();
  const Enaccm& on = enaccm();
  LearnExtra& x = extra();
  x.stat_sums = stat;
  if (on.on(slot::BOND)) {
    x.kind[0] = true;
    for (std::int64_t t = 1; t <= m.NBOND; ++t) {
      if (!selected(f, m.BOND_I(t), m.BOND_J(t))) continue;
      // The value becomes an empty sum. Its _T flag is cleared because it marks a value as
      // type-based, and a look-up would overwrite the running sum.
      m.BOND_MINIMUM_DISTANCE(t) = 0.0, m.BOND_MINIMUM_DISTANCE_T(t) = false;
      // In NOST mode the force constant and its flag stay untouched, so the term keeps the
      // constant it had.
      if (stat) m.BOND_ENERGY_CONSTANT(t) = 0.0, m.BOND_ENERGY_CONSTANT_T(t) = false;
    }
  }
  if (on.on(slot::ANGL)) {
    x.kind[1] = true;
    for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
      if (!selected(f, m.ANGLE_I(t), m.ANGLE_J(t), m.ANGLE_K(t))) continue;
      m.ANGLE_MINIMUM_ANGLE(t) = 0.0, m.ANGLE_MINIMUM_ANGLE_T(t) = false;
      if (stat) m.ANGLE_ENERGY_CONSTANT(t) = 0.0, m.ANGLE_ENERGY_CONSTANT_T(t) = false;
      // The UB values are not learned; they are zeroed in both modes, so a learned angle keeps no
      // type-based UB part.
      m.UB_MINIMUM_DISTANCE(t) = m.UB_ENERGY_CONSTANT(t) = 0.0;
      m.UB_MINIMUM_DISTANCE_T(t) = m.UB_ENERGY_CONSTANT_T(t) = false;
    }
  }
  if (on.on(slot::DIHE)) {
    x.kind[2] = true;
    for (std::int64_t t = 1; t <= m.NPHI; ++t) {
      if (!selected(f, m.DIHEDRAL_I(t), m.DIHEDRAL_J(t), m.DIHEDRAL_K(t), m.DIHEDRAL_L(t))) continue;
      m.DIHEDRAL_MINIMUM_ANGLE(t) = 0.0, m.DIHEDRAL_MINIMUM_ANGLE_T(t) = false;
      if (stat) m.DIHEDRAL_ENERGY_CONSTANT(t) = 0.0, m.DIHEDRAL_ENERGY_CONSTANT_T(t) = false;
    }
  }
  if (on.on(slot::IMPR)) {
    x.kind[3] = true;
    for (std::int64_t t = 1; t <= m.NIMPHI; ++t) {
      if (!selected(f, m.IMPROPER_I(t), m.IMPROPER_J(t), m.IMPROPER_K(t), m.IMPROPER_L(t))) continue;
      m.IMPROPER_MINIMUM_ANGLE(t) = 0.0, m.IMPROPER_MINIMUM_ANGLE_T(t) = false;
      if (stat) m.IMPROPER_ENERGY_CONSTANT(t) = 0.0, m.IMPROPER_ENERGY_CONSTANT_T(t) = false;
    }
  }
}

void accumulate_step(std::span<const std::int64_t> f, bool stat, std::int64_t count) {
  Mtf& m = mtf();
  const Enaccm& on = enaccm();
  LearnExtra& x = extra();
  // s1 and s2 refer straight into the structure's arrays. s2 must be left alone in NOST mode,
  // where it is still a real force constant.
  auto add = [stat](double& s1, double& s2, double v) {
    s1 += v;
    if (stat) s2 += v * v;
  };
  if (on.on(slot::BOND)) {
    x.kind[0] = true;
    for (std::int64_t t = 1; t <= m.NBOND; ++t)
      if (selected(f, m.BOND_I(t), m.BOND_J(t)))
        add(m.BOND_MINIMUM_DISTANCE(t), m.BOND_ENERGY_CONSTANT(t), bond_length(m.BOND_I(t), m.BOND_J(t)));
  }
  if (on.on(slot::ANGL)) {
    x.kind[1] = true;
    for (std::int64_t t = 1; t <= m.NTHETA; ++t)
      if (selected(f, m.ANGLE_I(t), m.ANGLE_J(t), m.ANGLE_K(t)))
        add(m.ANGLE_MINIMUM_ANGLE(t), m.ANGLE_ENERGY_CONSTANT(t),
            angle_value(m.ANGLE_I(t), m.ANGLE_J(t), m.ANGLE_K(t)));
  }
  // A torsion joins its running mean on the near side of the +-180 degree cut.
  auto torsion = [&](double& s1, double& s2, double phi) {
    if (count > 1) {
      // count already includes this structure, hence count - 1 for the mean so far. With a mean of
      // 179 degrees and a new -179, the gap is 358, so 360 is added and the mean becomes 180
      // instead of 0. A learned mean can therefore leave the +-180 range: 179 followed by -175
      // gives 182.
      const double mean = s1 / static_cast<double>(count - 1);
      if (std::fabs(mean - phi) > PI) phi += mean > phi ? TWOPI : -TWOPI;
    }
    add(s1, s2, phi);
  };
  if (on.on(slot::DIHE)) {
    x.kind[2] = true;
    for (std::int64_t t = 1; t <= m.NPHI; ++t)
      if (selected(f, m.DIHEDRAL_I(t), m.DIHEDRAL_J(t), m.DIHEDRAL_K(t), m.DIHEDRAL_L(t)))
        torsion(m.DIHEDRAL_MINIMUM_ANGLE(t), m.DIHEDRAL_ENERGY_CONSTANT(t),
                dihedral_value(m.DIHEDRAL_I(t), m.DIHEDRAL_J(t), m.DIHEDRAL_K(t), m.DIHEDRAL_L(t)));
  }
  if (on.on(slot::IMPR)) {
    x.kind[3] = true;
    for (std::int64_t t = 1; t <= m.NIMPHI; ++t)
      if (selected(f, m.IMPROPER_I(t), m.IMPROPER_J(t), m.IMPROPER_K(t), m.IMPROPER_L(t)))
        torsion(m.IMPROPER_MINIMUM_ANGLE(t), m.IMPROPER_ENERGY_CONSTANT(t),
                dihedral_value(m.IMPROPER_I(t), m.IMPROPER_J(t), m.IMPROPER_K(t), m.IMPROPER_L(t)));
  }
}

void terminate_step(std::span<const std::int64_t> f, bool stat, std::int64_t count) {
  Mtf& m = mtf();
  const Enaccm& on = enaccm();
  const double n = static_cast<double>(count);
  std::int64_t flat[4] = {0, 0, 0, 0};
  auto finish = [&](double& s1, double& s2, std::int64_t& nflat) {
    // The constant must be computed first, since learned_constant needs s1 as a sum and the next
    // line turns it into the mean.
    if (stat) s2 = learned_constant(s1, s2, n, nflat);
    s1 /= n;
  };
  if (on.on(slot::BOND))
    for (std::int64_t t = 1; t <= m.NBOND; ++t)
      if (selected(f, m.BOND_I(t), m.BOND_J(t))) finish(m.BOND_MINIMUM_DISTANCE(t), m.BOND_ENERGY_CONSTANT(t), flat[0]);
  if (on.on(slot::ANGL))
    for (std::int64_t t = 1; t <= m.NTHETA; ++t)
      if (selected(f, m.ANGLE_I(t), m.ANGLE_J(t), m.ANGLE_K(t)))
        finish(m.ANGLE_MINIMUM_ANGLE(t), m.ANGLE_ENERGY_CONSTANT(t), flat[1]);
  if (on.on(slot::DIHE))
    for (std::int64_t t = 1; t <= m.NPHI; ++t)
      if (selected(f, m.DIHEDRAL_I(t), m.DIHEDRAL_J(t), m.DIHEDRAL_K(t), m.DIHEDRAL_L(t))) {
        finish(m.DIHEDRAL_MINIMUM_ANGLE(t), m.DIHEDRAL_ENERGY_CONSTANT(t), flat[2]);
        // Periodicity is changed only here, after the last accumulation, so
        // hand_back_learned_terms has no periodicity to restore.
        m.DIHEDRAL_PERIODICITY(t) = 0, m.DIHEDRAL_PERIODICITY_T(t) = false;
      }
  if (on.on(slot::IMPR))
    for (std::int64_t t = 1; t <= m.NIMPHI; ++t)
      if (selected(f, m.IMPROPER_I(t), m.IMPROPER_J(t), m.IMPROPER_K(t), m.IMPROPER_L(t))) {
        finish(m.IMPROPER_MINIMUM_ANGLE(t), m.IMPROPER_ENERGY_CONSTANT(t), flat[3]);
        m.IMPROPER_PERIODICITY(t) = 0, m.IMPROPER_PERIODICITY_T(t) = false;
      }
  warn_variances(flat[0], "bond");
  warn_variances(flat[1], "angle");
  warn_variances(flat[2], "dihedral");
  warn_variances(flat[3], "improper");
}

// After an atom-list change the running sums are no parameters: the terms
// learned so far go back to the type-based look-up.
void hand_back_learned_terms() {
  Mtf& m = mtf();
  LearnExtra& x = extra();
  // With no atom recorded, init_step has zeroed nothing and there is nothing to hand back.
  if (x.atoms.empty()) return;
  // Atoms are matched by identity because the numbers in the INIT selection may no longer fit the
  // changed list. The range test comes first, as identity reads the name arrays at i.
  auto sel = [&](std::int64_t i) { return i >= 1 && i <= m.NATOM && x.atoms.count(identity(i)) != 0; };
  const bool stat = x.stat_sums;
  if (x.kind[0])
    for (std::int64_t t = 1; t <= m.NBOND; ++t)
      if (sel(m.BOND_I(t)) && sel(m.BOND_J(t))) {
        m.BOND_MINIMUM_DISTANCE_T(t) = true;
        if (stat) m.BOND_ENERGY_CONSTANT_T(t) = true;
      }
  if (x.kind[1])
    for (std::int64_t t = 1; t <= m.NTHETA; ++t)
      if (sel(m.ANGLE_I(t)) && sel(m.ANGLE_J(t)) && sel(m.ANGLE_K(t))) {
        // Mirrors init_step: the UB flags were cleared in both modes and so return in both, the
        // force constant's only if it held sums.
        m.ANGLE_MINIMUM_ANGLE_T(t) = m.UB_MINIMUM_DISTANCE_T(t) = m.UB_ENERGY_CONSTANT_T(t) = true;
        if (stat) m.ANGLE_ENERGY_CONSTANT_T(t) = true;
      }
  if (x.kind[2])
    for (std::int64_t t = 1; t <= m.NPHI; ++t)
      if (sel(m.DIHEDRAL_I(t)) && sel(m.DIHEDRAL_J(t)) && sel(m.DIHEDRAL_K(t)) && sel(m.DIHEDRAL_L(t))) {
        m.DIHEDRAL_MINIMUM_ANGLE_T(t) = true;
        if (stat) m.DIHEDRAL_ENERGY_CONSTANT_T(t) = true;
      }
  if (x.kind[3])
    for (std::int64_t t = 1; t <= m.NIMPHI; ++t)
      if (sel(m.IMPROPER_I(t)) && sel(m.IMPROPER_J(t)) && sel(m.IMPROPER_K(t)) && sel(m.IMPROPER_L(t))) {
        m.IMPROPER_MINIMUM_ANGLE_T(t) = true;
        if (stat) m.IMPROPER_ENERGY_CONSTANT_T(t) = true;
      }
}

void forget_extra() { extra() = LearnExtra{}; }

// The block of a qualifier: only the common statements and INITialize's own words.
void learn_block(std::string_view prompt, bool init) {
  Ilearn& l = ilearn();
  Qlearn& q = qlearn();
  parse_block(prompt, [&] {
    // ACCU and TERM have no words of their own; false tells parse_block that the word was not
    // taken here.
    if (!init) return false;
    const std::string k = word_key(4);
    if (k == "SELE") {
      std::int64_t count = 0;
      std::span<std::int64_t> f = selection();
      // Read apart: a refused selection leaves the learning selection as it was.
      std::vector<std::int64_t> read(f.size(), 0);
      if (read_atom_selection("PARAmeter LEARn", read, count)) {
        // read has the length of f, so the copy fits. Flags and LEARN_NSEL change together or not
        // at all.
        std::copy(read.begin(), read.end(), f.begin());
        l.LEARN_NSEL = count;
      }
    } else if (k == "MODE") {
      // The current mode is the starting value of w. After reading, any word other than STAT means
      // NOST.
      std::string w = q.LEARN_STATISTICS ? "STAT" : "NOST";
      nexta4("MODE=", w);
      q.LEARN_STATISTICS = w == "STAT";
    } else if (k == "?   ") {
      wrout(" Number of selected atoms=" + ff::I(l.LEARN_NSEL, 6) + "    MODE=" +
            (q.LEARN_STATISTICS ? "STAT" : "NOST"));
    } else {
      return false;
    }
    return true;
  });
}

}  // namespace

void prtini() {
  qlearn().LEARN_UNINITIALISED = true;
  // Only drops the index and frees nothing; releasing the flag array is the work of prtfre.
  ilearn().LEARN_SELECTION = 0;
}

void prtfre() {
  Ilearn& l = ilearn();
  // The size must equal the one given to allhp in parlear. Zeroing the index below lets prtfre be
  // called again without a second release.
  if (l.LEARN_SELECTION != 0) frehp(l.LEARN_SELECTION, integ4(l.LEARN_SELECTION_LENGTH));
  qlearn().LEARN_UNINITIALISED = true;
  l.LEARN_SELECTION = 0;
  forget_extra();
}

namespace {
// The erase step of an atom-list change.
void learn_scratc() {
  // Must precede prtfre, which forgets the identities and kinds needed to find the learned terms.
  if (!qlearn().LEARN_UNINITIALISED) hand_back_learned_terms();
  prtfre();
}
const bool scratc_registered = [] {
  register_scratc(ScratcStep::Learn, {[] { return ilearn().LEARN_SELECTION != 0; }, learn_scratc});
  return true;
}();
}  // namespace

void parlea2(std::string_view mode) {
  Ilearn& l = ilearn();
  Qlearn& q = qlearn();
  const std::span<const std::int64_t> f = selection();
  if (mode == "INIT") {
    l.LEARN_COUNT = 0;
    LearnExtra& x = extra();
    // Identities are recorded now, while atom numbers and flags still agree; after a change of the
    // atom list it would be too late.
    x.atoms.clear();
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(f.size()); ++i)
      if (f[static_cast<std::size_t>(i - 1)] == 1) x.atoms.insert(identity(i));
    if (l.LEARN_NSEL > 0) init_step(f, q.LEARN_STATISTICS);
  } else if (mode == "ACCU") {
    if (l.LEARN_NSEL == 0) return;
    const Coord& c = coord();
    const Mtf& m = mtf();
    bool unknown = false;
    // The loop runs to the end even after a hit, so one attempt lists all selected atoms without
    // coordinates.
    for (std::int64_t i = 1; i <= static_cast<std::int64_t>(f.size()) && i <= m.NATOM; ++i) {
      if (f[static_cast<std::size_t>(i - 1)] != 1 || initia(i, c.X, c.Y, c.Z)) continue;
      unknown = true;
      wrout(" %PARLEA2-ERR: unknown coordinates for atom \"" + pad4(m.SEGID(i)) + "-" + pad4(m.RESID(i)) + "-" +
            pad4(m.RESNAME(i)) + "-" + pad4(m.NAME(i)) + "\"");
    }
    // Refused before the count or a sum changes, so a structure enters the averages completely or
    // not at all.
    if (unknown) {
      wrndie(-5, "PARLEA2", "Unknown coordinates.");
      return;
    }
    // Counted before the sums are updated, because the torsion code takes count - 1 as the number
    // of earlier structures.
    ++l.LEARN_COUNT;
    accumulate_step(f, q.LEARN_STATISTICS, l.LEARN_COUNT);
  } else if (mode == "TERM") {
    if (l.LEARN_NSEL > 0) {
      if (l.LEARN_COUNT <= 0) {
        // Dividing the sums by no structure would give no parameter at all.
        wrout(" %PARLEA2-ERR: no structure accumulated: no parameters learned.");
      } else {
        terminate_step(f, q.LEARN_STATISTICS, l.LEARN_COUNT);
      }
    }
    // Reached whether or not something was learned, so TERM ends the learning and another ACCU
    // needs a new INIT. f points to released memory from here on.
    prtfre();
  }
}

void parlear() {
  Ilearn& l = ilearn();
  Qlearn& q = qlearn();
  nextwd("LEARn>");
  const std::string k = word_key(4);
  if (k == "HELP") {
    zebhelp("zeb-parameter-learn");
  } else if (k == "INIT") {
    // The flag array is allocated once per learning and stays until prtfre; a repeated INIT does
    // not allocate another.
    if (q.LEARN_UNINITIALISED) {
      q.LEARN_UNINITIALISED = false;
      const std::int64_t natom = mtf().NATOM;
      l.LEARN_NSEL = 0;
      if (natom > 0) {
        l.LEARN_SELECTION = allhp(integ4(natom));
        l.LEARN_SELECTION_LENGTH = natom;
        // All atoms are selected until a SELE in the block says otherwise. An empty structure gets
        // no array, and LEARN_NSEL = 0 then makes the steps pass over it.
        std::fill_n(heap_i8(l.LEARN_SELECTION), natom, std::int64_t{1});
        l.LEARN_NSEL = natom;
      }
      q.LEARN_STATISTICS = true;
    } else {
      wrndie(-5, "PARLEAR", "INITialization already performed");
    }
    // The block has to be read before the INIT step, since its SELE and MODE decide which terms
    // are zeroed and whether their force constants are too.
    learn_block("LEARn-INITialize>", true);
    parlea2("INIT");
  } else if (k == "ACCU") {
    // Read before the state is tested, so the block's words are consumed even when INITialization
    // is missing.
    learn_block("LEARn-ACCUmulate>", false);
    if (q.LEARN_UNINITIALISED) wrndie(-5, "PARLEAR", "INITialization missing");
    else parlea2("ACCU");
  } else if (k == "TERM") {
    learn_block("LEARn-TERMinate>", false);
    if (q.LEARN_UNINITIALISED) wrndie(-5, "PARLEAR", "INITialization missing");
    else parlea2("TERM");
  } else {
    dsperr("PARAmeter LEARn", "unknown qualifier");
  }
}

}  // namespace zeb
