/*
 * Compares bonds, angles, dihedrals or impropers with their equilibrium values, lists those that
 * deviate by more than a threshold and declares the count and RMS deviation as variables. prpick
 * goes through the interaction groups, and prpic2 evaluates one kind of term for one group and
 * returns its totals. The geometry itself comes from installable services that leave their results
 * in the shared pickc slots, so these must be read before the next service call. A pending
 * parameter lookup runs before the terms are evaluated.
 */
#include "model/pick.hpp"

#include <cmath>

#include "interpreter/define.hpp"
#include "interpreter/seams.hpp"
#include "model/parmio.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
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
  // The slots are not stored in print order: 1 is the geometry, 3 the equilibrium value, 5 the
  // deviation, 2 the energy and 4 the constant.
  for (int k : {1, 3, 5, 2, 4}) s += " " + ff::F(p(k), 8, 3);
  return s;
}

void out(const std::string& line) { wrline(units().PRINT_UNIT, line); }

}  // namespace

// The function-local static is built on first use, so services can be installed from other static
// initialisers whatever their order.
PickServices& pick_services() {
  static PickServices s;
  return s;
}

// membership needs one element for each atom, since it is indexed without a check. A kind other
// than the four handled here returns zero totals.
PickTotals prpic2(const std::string& kind, double threshold, std::span<const std::int64_t> membership) {
  Mtf& m = mtf();
  PickServices& svc = pick_services();
  ParmServices& parm = parm_services();
  LookupFlags& up = upcod();
  PickTotals tot;
  auto member = [&](std::int64_t a) { return membership[static_cast<std::size_t>(a - 1)]; };
  // With memberships of -1, 0 or 1 a term is rejected only if all its atoms carry the same nonzero
  // value. For a bond, 1 + 1 = 2 exceeds 1 and is dropped, while 1 + 0 and 1 - 1 are kept.
  auto accepts = [](std::int64_t sum, std::int64_t n) { return std::abs(sum) <= n - 1; };
  // Each accepted term enters the count and the sum of squares, listed or not, so the RMS does not
  // depend on the threshold. Must follow the service call directly, as it reads slot 5.
  auto tally = [&](bool listed) {
    const double dev = pickc()(5);
    ++tot.evaluated;
    tot.sumsq += dev * dev;
    if (listed) ++tot.listed;
  };

  if (kind == "BOND") {
    if (up.bonds) {
      if (parm.codbon) parm.codbon();
      // Cleared so that the calls for further groups do not repeat the lookup.
      up.bonds = false;
    }
    out(" (atom-i        |atom-j        )    dist.   equil.   delta    energy   const. ");
    out("");
    for (std::int64_t t = 1; t <= m.NBOND; ++t) {
      const std::int64_t i = m.BOND_I(t), j = m.BOND_J(t);
      if (!accepts(member(i) + member(j), 2)) continue;
      svc.bond(i, j, m.BOND_ENERGY_CONSTANT(t), m.BOND_MINIMUM_DISTANCE(t));
      const bool list = std::abs(pickc()(5)) > threshold;
      if (list) out(" (" + atom_field(i) + "|" + atom_field(j) + ")" + values());
      tally(list);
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
      // Saved now because the Urey-Bradley call below overwrites slot 5; for the same reason this
      // branch does its own counting in place of tally.
      const double dev = pickc()(5);
      const bool list = std::abs(dev) > threshold;
      if (list) {
        out(" (" + atom_field(i) + "|" + atom_field(j) + "|" + atom_field(k) + ")" + values());
        const double kub = m.UB_ENERGY_CONSTANT(t), s0 = m.UB_MINIMUM_DISTANCE(t);
        // The distance term between the outer atoms is shown only for listed angles that have both
        // a constant and a distance.
        if (std::abs(kub) > 1e-10 && std::abs(s0) > 1e-10) {
          svc.bond(i, k, kub, s0);
          out("                        Urey-Bradley bond term:" + values());
        }
      }
      // The angle's own deviation counts, not the Urey-Bradley one.
      ++tot.evaluated;
      tot.sumsq += dev * dev;
      if (list) ++tot.listed;
    }
  } else if (kind == "DIHE" || kind == "IMPR") {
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
      const bool list = std::abs(pickc()(5)) > threshold;
      if (list)
        out(" (" + atom_field(i) + "|" + atom_field(j) + "|" + atom_field(k) + "|" + atom_field(l) + ")" + values() +
            " " + ff::I(static_cast<std::int64_t>(pickc()(6)), 3));
      tally(list);
    }
  }
  return tot;
}

void prpick(const std::string& kind, double threshold) {
  PickServices& svc = pick_services();
  PickTotals all;
  const std::int64_t npig = svc.npig ? svc.npig() : 0;
  for (std::int64_t p = 1; p <= npig; ++p) {
    const std::span<const std::int64_t> member = svc.membership(p);
    // A membership array shorter than the atom list would be read past its end in prpic2, so the
    // group is skipped. Groups for which atmchk returns true are skipped as well.
    if (static_cast<std::int64_t>(member.size()) < mtf().NATOM) continue;
    if (svc.atmchk(member)) continue;
    const PickTotals t = prpic2(kind, threshold, member);
    // Sums are pooled over the groups, not their RMS values. Square sums of 4 and 0 with one term
    // each give sqrt(4 / 2), about 1.41, where averaging 2 and 0 would give 1.
    all.sumsq += t.sumsq;
    all.listed += t.listed;
    all.evaluated += t.evaluated;
  }
  if (threshold > 0.0)
    wrout(" Number of violations greater " + ff::F(threshold, 8, 3) + ": " + ff::I(all.listed, 5));
  declar_real("VIOLATIONS", static_cast<double>(all.listed));
  if (all.evaluated >= 1) {
    const double rms = std::sqrt(all.sumsq / static_cast<double>(all.evaluated));
    declar_real("RESULT", rms);
    declar_real("RMS", rms);
    wrout(" RMS deviation=" + ff::F(rms, 8, 3));
  } else {
    // With nothing evaluated the variables are still set, so a script does not read values from an
    // earlier call.
    declar_real("RESULT", 0.0);
    declar_real("RMS", 0.0);
  }
}

namespace {
// The initialiser runs for its side effect: it puts prpick into the dispatch table at program
// start, and the constant itself is only a carrier.
const bool registered = [] {
  dispatch_hooks().prpick = [](const std::string& kind, double threshold) { prpick(kind, threshold); };
  return true;
}();
}  // namespace

}  // namespace zeb
