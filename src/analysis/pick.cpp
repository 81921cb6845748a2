// Analysis of covalent terms one at a time: PRINt of geometric deviations, and PICK of one internal coordinate or a ring pucker.
#include "analysis/pick.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "energy/eangle.hpp"
#include "energy/ebond.hpp"
#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "energy/pig.hpp"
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
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/pickc.hpp"

namespace zeb {
namespace {

// SEGID, RESID and NAME of an atom, 4 characters each.
std::string atom_field(std::int64_t i) {
  const Mtf& m = mtf();
  return pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.NAME(i));
}

// Geometry, equilibrium, deviation, energy and constant from pickc.
std::string values() {
  const Pickc& p = pickc();
  std::string s;
  for (int k : {1, 3, 5, 2, 4}) s += " " + ff::F(p(k), 8, 3);
  return s;
}

void out(const std::string& line) { put_line(units().PRINT_UNIT, line); }

}  // namespace

// A function-local static is built on first use, so registrations made during static
// initialisation find it ready whatever order the source files start in.
PickServices& pick_services() {
  static PickServices s;
  return s;
}

namespace {

// One term analysed on copies of its atoms (renumbered 1..n), so that the
// analysis leaves the gradient of the last evaluation alone.
template <std::size_t N>
struct LocalTerm {
  // The analysis writes its gradient into these zeroed arrays and sees the atoms as 1..N. The real
  // atom numbers serve just to fetch coordinates and may therefore be slots beyond NATOM.
  std::array<double, N> x{}, y{}, z{}, dx{}, dy{}, dz{};
  std::array<std::int64_t, N> id{};
  explicit LocalTerm(const std::array<std::int64_t, N>& atoms) {
    const Coord& c = coord();
    for (std::size_t k = 0; k < N; ++k) {
      x[k] = c.X(atoms[k]), y[k] = c.Y(atoms[k]), z[k] = c.Z(atoms[k]);
      id[k] = static_cast<std::int64_t>(k + 1);
    }
  }
  Positions pos() const { return {x, y, z}; }
  Gradient grad() { return {dx, dy, dz}; }
  std::span<const std::int64_t> atom(std::size_t k) const { return {&id[k], 1}; }
};

// Runs at static initialisation and fills the service table that prpic2, prpick and pick2 call
// through. Each covalent entry passes a list of one term whose constants are spans over the
// lambda's own arguments, and the result comes back through pickc.
const bool pick_registered = [] {
  PickServices& s = pick_services();
  s.npig = [] { return igroups().NPIG; };
  s.membership = [](std::int64_t p) { return std::span<const std::int64_t>(igroups().membership(p)); };
  s.atmchk = [](std::span<const std::int64_t> m) { return atmchk(m); };
  s.bond = [](std::int64_t i, std::int64_t j, double kb, double b0) {
    LocalTerm<2> t({i, j});
    ebond2(BondTerms{t.atom(0), t.atom(1), {&kb, 1}, {&b0, 1}}, {}, 1.0, t.pos(), t.grad(), &pickc());
  };
  s.angle = [](std::int64_t i, std::int64_t j, std::int64_t k, double kt, double t0) {
    LocalTerm<3> t({i, j, k});
    eangle2(AngleTerms{t.atom(0), t.atom(1), t.atom(2), {&kt, 1}, {&t0, 1}}, {}, 1.0, t.pos(), t.grad(), &pickc());
  };
  s.torsion = [](std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l, double kp, std::int64_t n,
                 double phase) {
    LocalTerm<4> t({i, j, k, l});
    etor(TorsionTerms{t.atom(0), t.atom(1), t.atom(2), t.atom(3), {&kp, 1}, {&n, 1}, {&phase, 1}, {}, {}}, {}, false,
         1.0, t.pos(), t.grad(), &pickc());
  };
  return true;
}();

}  // namespace

// Walks the terms of one kind under one membership array, prints those beyond the threshold and
// returns totals for prpick to add up. Each evaluation overwrites pickc, so the values of a term
// are read before the next service call. An unknown kind returns zeros.
PickTotals prpic2(const std::string& kind, double threshold, std::span<const std::int64_t> membership) {
  Mtf& m = mtf();
  PickServices& svc = pick_services();
  ParmServices& parm = parm_services();
  LookupFlags& up = upcod();
  PickTotals tot;
  auto member = [&](std::int64_t a) { return membership[static_cast<std::size_t>(a - 1)]; };
  // A term is kept when the absolute sum of its atoms' membership values is at most one less than
  // the number of atoms. For a bond, 1 and 0 sum to 1 and pass; 1 and 1 sum to 2 and are dropped.
  auto accepts = [](std::int64_t sum, std::int64_t n) { return std::abs(sum) <= n - 1; };
  // Accepted terms enter the sum whether listed or not, so the RMS does not depend on the
  // threshold.
  auto tally = [&](double dev, bool listed) {
    ++tot.evaluated;
    tot.sumsq += dev * dev;
    if (listed) ++tot.listed;
  };

  if (kind == "BOND") {
    // The look-up has to run before the loop reads the constants; clearing the flag stops the next
    // group pair from repeating it.
    if (up.bonds) {
      if (parm.codbon) parm.codbon();
      up.bonds = false;
    }
    out(" (atom-i        |atom-j        )    dist.   equil.   delta    energy   const. ");
    out("");
    for (std::int64_t t = 1; t <= m.NBOND; ++t) {
      const std::int64_t i = m.BOND_I(t), j = m.BOND_J(t);
      if (!accepts(member(i) + member(j), 2)) continue;
      svc.bond(i, j, m.BOND_ENERGY_CONSTANT(t), m.BOND_MINIMUM_DISTANCE(t));
      const double dev = pickc()(5);
      const bool list = std::abs(dev) > threshold;
      if (list) out(" (" + atom_field(i) + "|" + atom_field(j) + ")" + values());
      tally(dev, list);
    }
  } else if (kind == "ANGL") {
    if (up.angles) {
      if (parm.codang) parm.codang();
      up.angles = false;
    }
    out(" (atom-i        |atom-j        |atom-k        )  angle    equil.     delta    energy  const. ");
    out("");
    for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
      const std::int64_t i = m.ANGLE_I(t), j = m.ANGLE_J(t), k = m.ANGLE_K(t);
      if (!accepts(member(i) + member(j) + member(k), 3)) continue;
      svc.angle(i, j, k, m.ANGLE_ENERGY_CONSTANT(t), m.ANGLE_MINIMUM_ANGLE(t));
      // Copied out now because the Urey-Bradley call below overwrites pickc.
      const double dev = pickc()(5);
      const bool list = std::abs(dev) > threshold;
      if (list) {
        out(" (" + atom_field(i) + "|" + atom_field(j) + "|" + atom_field(k) + ")" + values());
        const double kub = m.UB_ENERGY_CONSTANT(t), s0 = m.UB_MINIMUM_DISTANCE(t);
        if (std::abs(kub) > 1e-10 && std::abs(s0) > 1e-10) {
          svc.bond(i, k, kub, s0);
          out("                        Urey-Bradley bond term:" + values());
        }
      }
      // The angle's own deviation counts, not the Urey-Bradley one.
      tally(dev, list);
    }
  } else if (kind == "DIHE" || kind == "IMPR") {
    // Dihedrals and impropers have the same layout in separate arrays, so dih selects the flag,
    // the look-up and the arrays, and one loop serves both.
    const bool dih = kind == "DIHE";
    if (dih ? up.dihedrals : up.impropers) {
      auto& look = dih ? parm.coddih : parm.codimp;
      if (look) look();
      (dih ? up.dihedrals : up.impropers) = false;
    }
    out(" (atom-i        |atom-j        |atom-k        |atom-L        )    angle    equil.   delta    energy   "
        "const.   period");
    out("");
    const std::int64_t n = dih ? m.NPHI : m.NIMPHI;
    const auto &I = dih ? m.DIHEDRAL_I : m.IMPROPER_I, &J = dih ? m.DIHEDRAL_J : m.IMPROPER_J,
               &K = dih ? m.DIHEDRAL_K : m.IMPROPER_K, &L = dih ? m.DIHEDRAL_L : m.IMPROPER_L;
    const auto& kp = dih ? m.DIHEDRAL_ENERGY_CONSTANT : m.IMPROPER_ENERGY_CONSTANT;
    const auto& per = dih ? m.DIHEDRAL_PERIODICITY : m.IMPROPER_PERIODICITY;
    const auto& ph = dih ? m.DIHEDRAL_MINIMUM_ANGLE : m.IMPROPER_MINIMUM_ANGLE;
    for (std::int64_t t = 1; t <= n; ++t) {
      const std::int64_t i = I(t), j = J(t), k = K(t), l = L(t);
      if (!accepts(member(i) + member(j) + member(k) + member(l), 4)) continue;
      svc.torsion(i, j, k, l, kp(t), per(t), ph(t));
      const double dev = pickc()(5);
      const bool list = std::abs(dev) > threshold;
      if (list)
        out(" (" + atom_field(i) + "|" + atom_field(j) + "|" + atom_field(k) + "|" + atom_field(l) + ")" + values() +
            " " + ff::I(static_cast<std::int64_t>(pickc()(6)), 3));
      tally(dev, list);
    }
  }
  return tot;
}

// Adds up the totals over the interaction-group pairs, prints the summary and declares VIOLATIONS,
// RESULT and RMS. A term accepted under two pairs is counted once for each.
void prpick(const std::string& kind, double threshold) {
  PickServices& svc = pick_services();
  PickTotals all;
  const std::int64_t npig = svc.npig ? svc.npig() : 0;
  for (std::int64_t p = 1; p <= npig; ++p) {
    const std::span<const std::int64_t> member = svc.membership(p);
    // prpic2 indexes the array by atom number, so one shorter than NATOM cannot be used and its
    // pair is passed over.
    if (static_cast<std::int64_t>(member.size()) < mtf().NATOM) continue;
    if (svc.atmchk(member)) continue;
    const PickTotals t = prpic2(kind, threshold, member);
    all.sumsq += t.sumsq;
    all.listed += t.listed;
    all.evaluated += t.evaluated;
  }
  if (threshold > 0.0)
    wrout(" Number of violations greater " + ff::F(threshold, 8, 3) + ": " + ff::I(all.listed, 5));
  declar_real("VIOLATIONS", static_cast<double>(all.listed));
  // Avoids 0/0 when no term was accepted; the symbols are then set to 0. Two terms with a sum of
  // squares of 0.0008 give sqrt(0.0004) = 0.02.
  if (all.evaluated >= 1) {
    const double rms = std::sqrt(all.sumsq / static_cast<double>(all.evaluated));
    declar_real("RESULT", rms);
    declar_real("RMS", rms);
    wrout(" RMS deviation=" + ff::F(rms, 8, 3));
  } else {
    declar_real("RESULT", 0.0);
    declar_real("RMS", 0.0);
  }
}

namespace {
const bool registered = [] {
  dispatch_hooks().prpick = [](const std::string& kind, double threshold) { prpick(kind, threshold); };
  return true;
}();
}  // namespace

// ---- PICK ----

void cmsind(std::span<const std::int64_t> atoms, double& x, double& y, double& z) {
  const Mtf& m = mtf();
  const Coord& c = coord();
  // Mass-weighted mean: masses 12 and 16 at x = 0 and x = 1.4 give 22.4 / 28 = 0.8. The sums stay
  // in locals until the end, so x, y and z may refer to the coordinate arrays being read.
  double sx = 0, sy = 0, sz = 0, sm = 0;
  for (const std::int64_t i : atoms) {
    const double w = m.MASS(i);
    sx += w * c.X(i), sy += w * c.Y(i), sz += w * c.Z(i), sm += w;
  }
  // Without mass there is no division and the plain sums are returned, which are zero for an empty
  // list.
  if (sm < 1e-10) {
    wrout(" %CMSIND-ERR: total mass of selected atoms zero");
  } else {
    sx /= sm, sy /= sm, sz /= sm;
  }
  x = sx, y = sy, z = sz;
}

// Cremer-Pople ring pucker. The atoms must come in ring order; their heights above the mean plane
// are split into waves around the ring, with an amplitude and a phase for each m from 2 to (n - 1)
// / 2. n must not exceed 16, the number of heights kept.
RingPucker pucker(std::span<const double> x, std::span<const double> y, std::span<const double> z) {
  RingPucker out;
  const std::size_t n = x.size();
  const double nd = static_cast<double>(n);
  double c[3] = {0, 0, 0};
  for (std::size_t j = 0; j < n; ++j) c[0] += x[j], c[1] += y[j], c[2] += z[j];
  for (double& v : c) v /= nd;
  // Sine- and cosine-weighted sums of the positions about the unweighted centre; both lie in the
  // mean plane, so their cross product is its normal.
  double r1[3] = {0, 0, 0}, r2[3] = {0, 0, 0};
  for (std::size_t j = 0; j < n; ++j) {
    const double d[3] = {x[j] - c[0], y[j] - c[1], z[j] - c[2]};
    const double s = std::sin(TWOPI * static_cast<double>(j) / nd), co = std::cos(TWOPI * static_cast<double>(j) / nd);
    for (int k = 0; k < 3; ++k) r1[k] += d[k] * s, r2[k] += d[k] * co;
  }
  double nv[3] = {r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2], r1[0] * r2[1] - r1[1] * r2[0]};
  const double len = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
  // Collinear atoms make the two vectors parallel and the normal zero. The negated test also
  // catches NaN, and the counts of -1 tell the caller that nothing was computed.
  if (!(len > 0.0)) {
    out.namplitude = out.nphase = -1;  // no mean plane
    return out;
  }
  for (double& v : nv) v /= len;
  double zj[16] = {};
  for (std::size_t j = 0; j < n && j < 16; ++j)
    zj[j] = (x[j] - c[0]) * nv[0] + (y[j] - c[1]) * nv[1] + (z[j] - c[2]) * nv[2];
  // Integer division: rings of 5 and 6 atoms give mmax 2, a ring of 7 gives 3, and a ring of 4
  // gives 1, which skips the loop.
  const std::size_t mmax = (n - 1) / 2;
  const double f = std::sqrt(2.0 / nd);
  for (std::size_t m = 2; m <= mmax; ++m) {
    double C = 0, S = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double a = TWOPI * static_cast<double>(m * j) / nd;
      C += zj[j] * std::cos(a);
      S += zj[j] * std::sin(a);
    }
    C *= f;
    // The minus sign makes C and S the cosine and sine parts of one wave, amplitude times
    // cos(phase + 2 pi m j / n).
    S *= -f;
    double amp = 0, ph = 0;
    // When C vanishes, the division by cos(phi) further down would break, so the phase is set
    // directly to 90 or 270 by the sign of S, or to 0 when there is no wave.
    if (std::abs(C) < 1e-10) {
      amp = std::abs(S);
      ph = std::abs(S) < 1e-10 ? 0.0 : S > 0 ? 90.0 : 270.0;
    } else if (std::abs(S) < 1e-10) {
      amp = std::abs(C);
      ph = C < 0 ? 180.0 : 0.0;
    } else {
      // atan2 gives -180 to 180 degrees, shifted here to 0 to 360. C = 0.3 and S = -0.4 give phase
      // 306.87 and amplitude 0.3 / 0.6 = 0.5; C and cos(phi) share their sign, so the amplitude is
      // positive.
      double phi = std::atan2(S, C);
      if (phi < 0) phi += TWOPI;
      ph = 360.0 * phi / TWOPI;
      amp = C / std::cos(phi);
    }
    out.amplitude[m - 2] = amp;
    out.phase[m - 2] = ph;
  }
  out.namplitude = out.nphase = static_cast<int>(mmax) - 1;
  // An even ring has one more mode, m = n / 2, in which neighbours alternate up and down. It has a
  // signed amplitude and no phase, so six atoms end with two amplitudes and one phase, four atoms
  // with one amplitude and no phase.
  if (n % 2 == 0) {
    double q = 0;
    for (std::size_t j = 0; j < n; ++j) q += (j % 2 == 0 ? 1.0 : -1.0) * zj[j];
    out.amplitude[n / 2 - 2] = std::sqrt(1.0 / nd) * q;
    out.namplitude = static_cast<int>(mmax);
  }
  return out;
}

namespace {

// The words of the last PICK, kept between statements.
struct PickWords {
  std::string object, property;
};
PickWords& pick_words() {
  static PickWords w;
  return w;
}

bool normal() { return timer().MESSAGE_LEVEL >= 5; }

// Selection into flags (NATOM of them); an unavailable or refused selection
// selects nothing, and a refused one turns `whole` false.
void read_selection(std::span<std::int64_t> flags, std::int64_t& count, bool& whole) {
  if (read_atom_selection("PICK", flags, count)) return;
  whole = false;
  count = 0;
}

bool unknown_positions(std::span<const std::int64_t> atoms) {
  const Coord& c = coord();
  for (const std::int64_t i : atoms)
    if (!initia(i, c.X, c.Y, c.Z)) return true;
  return false;
}

void pick_ring(std::span<std::int64_t> flags) {
  Reader& r = rdr();
  const Coord& c = coord();
  // Room for one atom more than the 11 allowed; n keeps counting past the array so that a ring too
  // long is noticed below.
  std::int64_t ring[12] = {};
  std::int64_t n = 0, count = 0;
  bool whole = true;
  for (;;) {
    std::fill(flags.begin(), flags.end(), 0);
    read_selection(flags, count, whole);
    // makind packs the flags in place into a list of atom numbers, which is why flags[0] is the
    // atom and the array is cleared before each selection.
    count = makind(flags);
    // After a refusal the rest of the ring is still read; nothing is picked.
    if (whole && count == 1) {
      if (n < 12) ring[n] = flags[0];
      ++n;
    } else if (whole) {
      wrout(" %PICK-ERR: selection has to refer to one atom");
    }
    // Looks one word ahead: an opening parenthesis means another ring atom follows. The word is
    // put back in both cases for the next reader.
    nextwd("RING>");
    const bool more = !r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '(' && !r.INPUT_EOF;
    savewd();
    if (!more) break;
  }
  // The property word is not used for a ring, but it has to be read so that it does not reach the
  // enclosing parser.
  nexta4("property=", pick_words().property);
  if (!whole) return selection_refused("PICK", "nothing picked");
  if (n <= 3) {
    wrout(" %PICK-ERR: \"RING\" requires at least 4 atoms");
    n = 0;
  } else if (n > 11) {
    wrout(" %PICK-ERR: max. number of atoms in ring exceeded");
    n = 0;
  }
  if (normal()) wrout(" PICK: a " + ff::I(n, 4) + " membered ring has been selected");
  // n is 0 after either size message, and count is 0 when the last selection was empty.
  if (n == 0 || count == 0) {
    wrout(" %PICK-ERR: zero selection specified");
    return;
  }
  if (unknown_positions(std::span<const std::int64_t>(ring, static_cast<std::size_t>(n)))) {
    wrout(" %PICK-ERR: ring atoms with unknown coordinates");
    return;
  }
  double x[11], y[11], z[11];
  for (std::int64_t j = 0; j < n; ++j) x[j] = c.X(ring[j]), y[j] = c.Y(ring[j]), z[j] = c.Z(ring[j]);
  const auto un = static_cast<std::size_t>(n);
  const RingPucker p = pucker({x, un}, {y, un}, {z, un});
  if (p.namplitude < 0) {
    wrout(" %PICK-ERR: ring atoms are collinear: no mean plane");
    return;
  }
  // Six atoms declare AMPLITUDE1, AMPLITUDE2 and PHASE1; N_AMPLITUDE and N_PHASE tell a script how
  // many there are.
  std::string line = " PUCKer=";
  for (int k = 0; k < p.namplitude; ++k) {
    declar_real("AMPLITUDE" + std::to_string(k + 1), p.amplitude[k]);
    line += " " + ff::F(p.amplitude[k], 14, 6);
  }
  declar_real("N_AMPLITUDE", p.namplitude);
  for (int k = 0; k < p.nphase; ++k) {
    declar_real("PHASE" + std::to_string(k + 1), p.phase[k]);
    line += " " + ff::F(p.phase[k], 14, 6);
  }
  declar_real("N_PHASE", p.nphase);
  wrout(line);
}

// Reads the object, its selections and the property, looks for a matching term of the structure,
// evaluates it through the services and declares the chosen pickc slot as RESULT. The selections
// and the property are read before a refusal is acted on, so none of them is left for the
// enclosing parser.
void pick2(std::array<std::span<std::int64_t>, 4> flags) {
  Reader& r = rdr();
  Mtf& m = mtf();
  PickWords& words = pick_words();
  PickServices& svc = pick_services();
  nexta4("PICK-object=", words.object);
  const std::string object = words.object;
  if (object == "HELP") {
    zebhelp("zeb-pick");
    return;
  }
  if (object == "RING") {
    pick_ring(flags[1]);
    return;
  }
  int nsel = 0;
  if (object == "BOND") nsel = 2;
  else if (object == "ANGL") nsel = 3;
  else if (object == "DIHE" || object == "IMPR") nsel = 4;
  if (nsel == 0) {
    // The rest of the line belongs to this statement: skip it rather than
    // read its selections as statements.
    dsperr("PICK", "unknown object (BOND, ANGLe, DIHEdral, IMPRoper, RING or HELP expected)");
    r.LINE_POSITION = r.LINE_LENGTH();
    return;
  }
  std::array<std::int64_t, 4> count{1, 1, 1, 1};
  bool whole = true;
  for (int k = 0; k < nsel; ++k) {
    std::fill(flags[static_cast<std::size_t>(k)].begin(), flags[static_cast<std::size_t>(k)].end(), 0);
    read_selection(flags[static_cast<std::size_t>(k)], count[static_cast<std::size_t>(k)], whole);
  }
  nexta4("property=", words.property);
  if (!whole) return selection_refused("PICK", "nothing picked");
  const std::string prop = words.property;

  // The geometry needs no parameters, so the look-up is left out for GEOM.
  if (prop != "GEOM") {
    LookupFlags& up = upcod();
    ParmServices& parm = parm_services();
    bool* flag = object == "BOND" ? &up.bonds : object == "ANGL" ? &up.angles : object == "DIHE" ? &up.dihedrals : &up.impropers;
    auto& look = object == "BOND" ? parm.codbon : object == "ANGL" ? parm.codang : object == "DIHE" ? parm.coddih : parm.codimp;
    if (*flag) {
      if (look) look();
      *flag = false;
    }
  }
  for (int k = 0; k < nsel; ++k) count[static_cast<std::size_t>(k)] = makind(flags[static_cast<std::size_t>(k)]);

  const std::int64_t natom = m.NATOM;
  std::array<std::int64_t, 4> atom{};
  bool centre = false, found = false;
  for (int k = 0; k < nsel; ++k) centre = centre || count[static_cast<std::size_t>(k)] > 1;
  // Placeholder parameters, replaced by those of a found term.
  double kb = 1.0, b0 = 1.0, kub = 0.0, s0 = 0.0, kp = 1.0, phase = 1.0;
  std::int64_t period = 1, term = 0;
  static const char* const kind_name[] = {"bond", "angle", "dihedral", "improper"};
  const int kind = object == "BOND" ? 0 : object == "ANGL" ? 1 : object == "DIHE" ? 2 : 3;
  bool all_one = true;
  for (int k = 0; k < nsel; ++k) all_one = all_one && count[static_cast<std::size_t>(k)] == 1;
  if (centre) {
    if (normal()) wrout(std::string(" PICK: ") + kind_name[kind] + " between CM of selected atoms");
    // One selection of several atoms is enough to send all of them through centres of mass, single
    // atoms included. The centres take the spare coordinate slots after the last atom, are filled
    // further down and then pass for atoms.
    for (int k = 0; k < nsel; ++k) atom[static_cast<std::size_t>(k)] = natom + 1 + k;
  } else if (all_one) {
    for (int k = 0; k < nsel; ++k) atom[static_cast<std::size_t>(k)] = flags[static_cast<std::size_t>(k)][0];
    const std::int64_t a = atom[0], b = atom[1], c = atom[2], d = atom[3];
    auto sp = [](const Vec1<std::int64_t>& v, std::int64_t n) {
      return std::span<const std::int64_t>(v.data(), static_cast<std::size_t>(std::min(n, v.size())));
    };
    if (kind == 0) {
      const auto I = sp(m.BOND_I, m.NBOND), J = sp(m.BOND_J, m.NBOND);
      term = find52(I, J, {}, {}, {}, a, b, 0, 0, 0, m.NBOND, 2, 0);
      // A term may be stored in either direction, so the reversed order is tried when the first
      // search finds nothing. The angle and dihedral searches do the same; swapping the ends of an
      // angle leaves its middle atom in place.
      if (term == 0) term = find52(I, J, {}, {}, {}, b, a, 0, 0, 0, m.NBOND, 2, 0);
      if (term != 0) kb = m.BOND_ENERGY_CONSTANT(term), b0 = m.BOND_MINIMUM_DISTANCE(term);
    } else if (kind == 1) {
      const auto I = sp(m.ANGLE_I, m.NTHETA), J = sp(m.ANGLE_J, m.NTHETA), K = sp(m.ANGLE_K, m.NTHETA);
      term = find52(I, J, K, {}, {}, a, b, c, 0, 0, m.NTHETA, 3, 0);
      if (term == 0) term = find52(I, J, K, {}, {}, c, b, a, 0, 0, m.NTHETA, 3, 0);
      if (term != 0) {
        kb = m.ANGLE_ENERGY_CONSTANT(term), b0 = m.ANGLE_MINIMUM_ANGLE(term);
        kub = m.UB_ENERGY_CONSTANT(term), s0 = m.UB_MINIMUM_DISTANCE(term);
      }
    } else {
      const bool dih = kind == 2;
      const std::int64_t nt = dih ? m.NPHI : m.NIMPHI;
      const auto I = sp(dih ? m.DIHEDRAL_I : m.IMPROPER_I, nt), J = sp(dih ? m.DIHEDRAL_J : m.IMPROPER_J, nt),
                 K = sp(dih ? m.DIHEDRAL_K : m.IMPROPER_K, nt), L = sp(dih ? m.DIHEDRAL_L : m.IMPROPER_L, nt);
      term = find52(I, J, K, L, {}, a, b, c, d, 0, nt, 4, 0);
      if (term == 0) term = find52(I, J, K, L, {}, d, c, b, a, 0, nt, 4, 0);
    }
    // Stays false for centres of mass and for atoms that share no term; such a pick can give its
    // geometry and nothing else.
    found = term != 0;
  }
  for (int k = 0; k < nsel; ++k) {
    if (count[static_cast<std::size_t>(k)] == 0) {
      wrout(" %PICK-ERR: zero selection specified");
      return;
    }
  }
  for (int k = 0; k < nsel; ++k) {
    const std::span<const std::int64_t> list = flags[static_cast<std::size_t>(k)].first(
        static_cast<std::size_t>(count[static_cast<std::size_t>(k)]));
    if (unknown_positions(list)) {
      wrout(" %PICK-ERR: selected atoms have unknown coordinates");
      return;
    }
  }
  if (centre) {
    Coord& c = coord();
    for (int k = 0; k < nsel; ++k) {
      const std::int64_t slot = natom + 1 + k;
      // Writes the centre straight into the spare slot; this must come before the service calls,
      // which copy the coordinates.
      cmsind(flags[static_cast<std::size_t>(k)].first(static_cast<std::size_t>(count[static_cast<std::size_t>(k)])),
             c.X(slot), c.Y(slot), c.Z(slot));
    }
  }
  if (!svc.bond || !svc.angle || !svc.torsion) {
    wrndie(-5, "PICK", "the covalent terms are not available");
    return;
  }

  Pickc& pk = pickc();
  if (kind == 0) {
    svc.bond(atom[0], atom[1], kb, b0);
  } else if (kind == 1) {
    double eub = 0.0;
    // The Urey-Bradley bond goes first because the angle call overwrites pickc. Its energy is
    // saved and added afterwards, so ENER covers both parts, 1.2 + 0.3 = 1.5 for instance, while
    // the other slots describe the angle alone.
    if (std::abs(kub) > 1e-10 && std::abs(s0) > 1e-10) {
      svc.bond(atom[0], atom[2], kub, s0);
      eub = pk(2);
    }
    svc.angle(atom[0], atom[1], atom[2], kb, b0);
    pk(2) += eub;
  } else {
    const bool dih = kind == 2;
    const std::int64_t nt = dih ? m.NPHI : m.NIMPHI;
    const auto &I = dih ? m.DIHEDRAL_I : m.IMPROPER_I, &J = dih ? m.DIHEDRAL_J : m.IMPROPER_J,
               &K = dih ? m.DIHEDRAL_K : m.IMPROPER_K, &L = dih ? m.DIHEDRAL_L : m.IMPROPER_L;
    const auto& kc = dih ? m.DIHEDRAL_ENERGY_CONSTANT : m.IMPROPER_ENERGY_CONSTANT;
    const auto& per = dih ? m.DIHEDRAL_PERIODICITY : m.IMPROPER_PERIODICITY;
    const auto& ph = dih ? m.DIHEDRAL_MINIMUM_ANGLE : m.IMPROPER_MINIMUM_ANGLE;
    // The placeholder constants serve to run the torsion routine; just the angle in slot 1 is used
    // afterwards.
    if (!found) {
      svc.torsion(atom[0], atom[1], atom[2], atom[3], kp, period, phase);
    } else {
      // Consecutive entries with the same atoms, forwards or reversed, count as one dihedral with
      // several periods. Their energies are summed until the atoms change, so the entries must be
      // adjacent; the remaining slots keep the values of the last one.
      double sum = 0.0;
      std::int64_t t = term;
      for (;;) {
        svc.torsion(atom[0], atom[1], atom[2], atom[3], kc(t), per(t), ph(t));
        sum += pk(2);
        if (t + 1 > nt) break;
        const bool same = I(t + 1) == I(t) && J(t + 1) == J(t) && K(t + 1) == K(t) && L(t + 1) == L(t);
        const bool reverse = I(t + 1) == L(t) && J(t + 1) == K(t) && K(t + 1) == J(t) && L(t + 1) == I(t);
        if (!same && !reverse) break;
        ++t;
      }
      pk(2) = sum;
    }
  }

  double value = 0.0;
  bool defined = true;
  if (prop == "GEOM") value = pk(1);
  else if (!found) defined = false;
  else if (prop == "ENER") value = pk(2);
  else if (prop == "EQUI") value = pk(3);
  else if (prop == "CONS") value = pk(4);
  else if (prop == "DELT") value = pk(5);
  else if (prop == "PERI" && kind >= 2) value = pk(6);
  else defined = false;  // an unknown word, or the period of a bond or an angle
  // RESULT is declared even then, with the value 0, and so does not keep the value of an earlier
  // PICK.
  if (!defined) wrout(" %PICK-ERR: undefined parameters for picked object");
  declar_real("RESULT", value);
  if (normal()) wrout(" " + pad4(prop) + "=" + ff::F(value, 14, 6));
}

}  // namespace

void pick() {
  const std::int64_t natom = mtf().NATOM;
  // Up to four centres of mass are stored after the last atom, so the coordinate arrays must have
  // four free places.
  if (natom > MAXA - 4) {
    wrndie(-5, "PICK", "exceeded MAXA --> recompile program");
    return;
  }
  atmini(natom + 1, natom + 4);
  HeapArray<std::int64_t> f1(natom), f2(natom), f3(natom), f4(natom);
  pick2({f1.span(), f2.span(), f3.span(), f4.span()});
}

namespace {
const StatementRegistrar pick_stmt("PICK", pick);
}  // namespace

}  // namespace zeb
