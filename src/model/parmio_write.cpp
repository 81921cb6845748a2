// The parameter writer: the tables as PARAmeter statements, or a listing of the values in use per term.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/state.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

using ff::F;
using ff::I;

// Standard deviation comment beside a force constant.
double sd_of(double k) { return k > 1e-10 ? std::sqrt(kKT / k) : 999999.0; }

// A type name as its field, in quotes when it needs them to read back.
std::string word4(std::string_view s) { return name_word(pad4(s)); }

// Binds the output unit, so the writers below only hand over finished lines.
struct Out {
  std::int64_t unit;
  void operator()(const std::string& s) const { put_line(unit, s); }
};

// Reads the diagonal elements of the two coefficient tables, a type paired with itself, and turns
// them into eps and sigma.
std::string eps_sigma(const PairTable& a, const PairTable& b, std::int64_t t) {
  double eps = 0, sigma = 0;
  ljesab(eps, sigma, a(t, t), b(t, t));
  return F(eps, 8, 4) + " " + F(sigma, 8, 4);
}
// The normal values come first and the 1:4 values second, matching the column titles both styles
// print above these lines.
std::string slot_values(std::int64_t t) {
  const Para& p = para();
  return eps_sigma(p.NB_A, p.NB_B, t) + "    " + eps_sigma(p.NB_A14, p.NB_B14, t);
}
// Pairs are printed as the stored A and B coefficients, without conversion to eps and sigma.
std::string pair_values(std::int64_t g, std::int64_t h) {
  const Para& p = para();
  return F(p.NB_A(g, h), 12, 3) + " " + F(p.NB_B(g, h), 12, 3) + "    " + F(p.NB_A14(g, h), 12, 3) + " " +
         F(p.NB_B14(g, h), 12, 3);
}

// Runs of consecutive entries with the same names become one (multiple) entry.
void torsion_statements(const Out& out, const char* word, std::int64_t count,
                        const Vec1<std::array<std::string, 4>>& types, const Vec1<double>& kc,
                        const Vec1<std::int64_t>& period, const Vec1<double>& phase) {
  // Only neighbouring entries are joined. If entries 2 to 4 share their names, e = 2 gives last =
  // 4, one statement with MULTiple= 3, and the loop goes on at entry 5.
  std::int64_t e = 1;
  while (e <= count) {
    std::int64_t last = e;
    while (last < count && cmp_key(types(last + 1).data(), types(e).data(), 4) == 0) ++last;
    const auto& t = types(e);
    const std::string head =
        std::string(word) + word4(t[0]) + " " + word4(t[1]) + " " + word4(t[2]) + " " + word4(t[3]);
    // Phases are stored in radians and written in degrees.
    auto term = [&](std::int64_t k) { return F(kc(k), 10, 2) + "  " + I(period(k), 4) + " " + F(phase(k) / DEGRAD, 11, 4); };
    // A single entry also shows the standard deviation in braces, converted to degrees; the lines
    // of a multiple entry leave it out.
    if (last == e) {
      out(head + "  " + F(kc(e), 10, 2) + " {sd=" + F(sd_of(kc(e)) / DEGRAD, 10, 3) + "} " + I(period(e), 4) + " " +
          F(phase(e) / DEGRAD, 11, 4));
    } else {
      out(head + "   MULTiple=" + I(last - e + 1, 2) + " " + term(e));
      // The 45 blanks put later terms under the first one: 11 characters of keyword, 19 for four
      // names of four characters with single blanks between them, 12 for the MULTiple= text, 2 for
      // the count and 1 blank.
      for (std::int64_t k = e + 1; k <= last; ++k) out(std::string(45, ' ') + term(k));
    }
    e = last + 1;
  }
}

// Kinds with no entries are left out together with their blank separator line. Nonbonded
// statements come last, so the early return for an empty type table ends the output.
void statement_style(const Out& out) {
  const Ipara& ip = ipara();
  const Para& p = para();
  const Cpara& c = cpara();
  if (ip.NCB > 0) {
    out("");
    for (std::int64_t e = 1; e <= ip.NCB; ++e) {
      const auto& t = c.CB_TYPES(e);
      const double k = p.CB_ENERGY_CONSTANT(e);
      out(" BOND  " + word4(t[0]) + " " + word4(t[1]) + "  " + F(k, 10, 3) + " {sd=" + F(sd_of(k), 10, 3) + "} " +
          F(p.CB_MINIMUM_DISTANCE(e), 10, 3));
    }
  }
  if (ip.NCT > 0) {
    out("");
    for (std::int64_t e = 1; e <= ip.NCT; ++e) {
      const auto& t = c.CT_TYPES(e);
      // The angle constant is per squared radian, so its standard deviation comes out in radians
      // and is divided by DEGRAD for the comment. The bond deviation above needs no conversion.
      const double k = p.CT_ENERGY_CONSTANT(e);
      std::string s = " ANGLe  " + word4(t[0]) + " " + word4(t[1]) + " " + word4(t[2]) + "  " + F(k, 9, 2) +
                      " {sd=" + F(sd_of(k) / DEGRAD, 10, 3) + "} " + F(p.CT_MINIMUM_ANGLE(e) / DEGRAD, 11, 4);
      // The UB part is written only when both its constant and its distance differ from zero.
      if (std::fabs(p.CT_UB_ENERGY_CONSTANT(e)) >= 1e-10 && std::fabs(p.CT_UB_MINIMUM_DISTANCE(e)) >= 1e-10)
        s += "    UB " + F(p.CT_UB_ENERGY_CONSTANT(e), 10, 3) + "  " + F(p.CT_UB_MINIMUM_DISTANCE(e), 10, 3);
      out(s);
    }
  }
  if (ip.NCP > 0) {
    out("");
    torsion_statements(out, " DIHEdral  ", ip.NCP, c.CP_TYPES, p.CP_ENERGY_CONSTANT, ip.CP_PERIODICITY,
                       p.CP_MINIMUM_ANGLE);
  }
  if (ip.NCI > 0) {
    out("");
    torsion_statements(out, " IMPRoper  ", ip.NCI, c.CI_TYPES, p.CI_ENERGY_CONSTANT, ip.CI_PERIODICITY,
                       p.CI_MINIMUM_ANGLE);
  }
  if (ip.NCN <= 0) return;
  out("");
  out(" !                  eps     sigma       eps(1:4) sigma(1:4)");
  for (std::int64_t t = 1; t <= ip.NCN; ++t) out(" NONBonded  " + word4(c.CN_TYPES(t)) + "  " + slot_values(t));
  out("");
  // NBFIx names its types, and names find their first definition: the pairs
  // of a type defined again under an earlier name are never used, and their
  // lines, read back, would overwrite the pairs of the first definition.
  std::vector<bool> shadowed(static_cast<std::size_t>(ip.NCN + 1), false);
  // Marks each type whose name already occurs at a lower number, stopping at the first match. For
  // the names CA, CB, CA only type 3 is marked, so pairs 1-3 and 2-3 are not written while 1-2
  // still can be. Index 0 is unused.
  for (std::int64_t t = 2; t <= ip.NCN; ++t)
    for (std::int64_t u = 1; u < t && !shadowed[static_cast<std::size_t>(t)]; ++u)
      shadowed[static_cast<std::size_t>(t)] = cmp4(c.CN_TYPES(u), c.CN_TYPES(t)) == 0;
  // Each unordered pair is visited once, with h above g. Pairs for which pair_follows_rule holds
  // get no line, so NBFIx statements appear only for the exceptions.
  for (std::int64_t g = 1; g <= ip.NCN; ++g)
    for (std::int64_t h = g + 1; h <= ip.NCN; ++h)
      if (!shadowed[static_cast<std::size_t>(g)] && !shadowed[static_cast<std::size_t>(h)] && !pair_follows_rule(g, h))
        out(" NBFIx  " + word4(c.CN_TYPES(g)) + " " + word4(c.CN_TYPES(h)) + " " + pair_values(g, h));
}

// The text is 22 characters wide when the three names are four characters each; the indents in the
// listing below count on that width.
std::string atom_text(std::int64_t i) {
  const Mtf& m = mtf();
  return "(ATOM " + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.NAME(i)) + ") ";
}
const char* flag(bool t) { return t ? "T" : "F"; }

// Each value is followed by its own T or F, because the constant, periodicity and phase of one
// term can come from different sources. Consecutive terms on the same four atoms share one
// heading, which gives their number after MULT.
void torsion_listing(const Out& out, const char* word, std::int64_t n, const Vec1<std::int64_t>& I4,
                     const Vec1<std::int64_t>& J4, const Vec1<std::int64_t>& K4, const Vec1<std::int64_t>& L4,
                     const Vec1<double>& kc, const Vec1<bool>& kcT, const Vec1<std::int64_t>& pe,
                     const Vec1<bool>& peT, const Vec1<double>& ph, const Vec1<bool>& phT) {
  std::int64_t t = 1;
  while (t <= n) {
    std::int64_t last = t;
    while (last < n && I4(last + 1) == I4(t) && J4(last + 1) == J4(t) && K4(last + 1) == K4(t) &&
           L4(last + 1) == L4(t))
      ++last;
    out(std::string(word) + atom_text(I4(t)) + atom_text(J4(t)));
    out(std::string(6, ' ') + atom_text(K4(t)) + atom_text(L4(t)) + "      MULT" + I(last - t + 1, 4));
    // The 50 blanks equal the 6 leading characters plus two atom texts of 22, so the values start
    // where the atoms of the line above end.
    for (std::int64_t k = t; k <= last; ++k)
      out(std::string(50, ' ') + F(kc(k), 10, 2) + flag(kcT(k)) + I(pe(k), 4) + flag(peT(k)) +
          F(ph(k) / DEGRAD, 11, 2) + flag(phT(k)));
    t = last + 1;
  }
}

// Prints the values the terms hold at this moment, so each kind runs its pending lookup before its
// first line. Kinds without terms or switched off in enaccm are skipped.
void listing_style(const Out& out) {
  Mtf& m = mtf();
  const Ipara& ip = ipara();
  const LookupFlags& look = upcod();
  const ParmServices& svc = parm_services();
  const Enaccm& on = enaccm();
  out(" Listing of all atom-based (F) and type-based (T) parameters.");
  if (m.NBOND > 0 && on.on(slot::BOND)) {
    if (look.bonds && svc.codbon) svc.codbon();
    out("");
    for (std::int64_t b = 1; b <= m.NBOND; ++b)
      out(" BOND " + atom_text(m.BOND_I(b)) + atom_text(m.BOND_J(b)) + F(m.BOND_ENERGY_CONSTANT(b), 10, 3) +
          flag(m.BOND_ENERGY_CONSTANT_T(b)) + " " + F(m.BOND_MINIMUM_DISTANCE(b), 10, 3) +
          flag(m.BOND_MINIMUM_DISTANCE_T(b)));
  }
  if (m.NTHETA > 0 && on.on(slot::ANGL)) {
    if (look.angles && svc.codang) svc.codang();
    out("");
    for (std::int64_t a = 1; a <= m.NTHETA; ++a) {
      out(" ANGL " + atom_text(m.ANGLE_I(a)) + atom_text(m.ANGLE_J(a)));
      // The 28 blanks are 6 for the keyword and 22 for one atom text, which places the third atom
      // under the second.
      out(std::string(28, ' ') + atom_text(m.ANGLE_K(a)) + F(m.ANGLE_ENERGY_CONSTANT(a), 10, 3) +
          flag(m.ANGLE_ENERGY_CONSTANT_T(a)) + " " + F(m.ANGLE_MINIMUM_ANGLE(a) / DEGRAD, 10, 3) +
          flag(m.ANGLE_MINIMUM_ANGLE_T(a)) + "  UB " + F(m.UB_ENERGY_CONSTANT(a), 10, 3) +
          flag(m.UB_ENERGY_CONSTANT_T(a)) + "  " + F(m.UB_MINIMUM_DISTANCE(a), 10, 3) +
          flag(m.UB_MINIMUM_DISTANCE_T(a)));
    }
  }
  if (m.NPHI > 0 && on.on(slot::DIHE)) {
    if (look.dihedrals && svc.coddih) svc.coddih();
    out("");
    torsion_listing(out, " DIHE ", m.NPHI, m.DIHEDRAL_I, m.DIHEDRAL_J, m.DIHEDRAL_K, m.DIHEDRAL_L,
                    m.DIHEDRAL_ENERGY_CONSTANT, m.DIHEDRAL_ENERGY_CONSTANT_T, m.DIHEDRAL_PERIODICITY,
                    m.DIHEDRAL_PERIODICITY_T, m.DIHEDRAL_MINIMUM_ANGLE, m.DIHEDRAL_MINIMUM_ANGLE_T);
  }
  if (m.NIMPHI > 0 && on.on(slot::IMPR)) {
    if (look.impropers && svc.codimp) svc.codimp();
    out("");
    torsion_listing(out, " IMPR ", m.NIMPHI, m.IMPROPER_I, m.IMPROPER_J, m.IMPROPER_K, m.IMPROPER_L,
                    m.IMPROPER_ENERGY_CONSTANT, m.IMPROPER_ENERGY_CONSTANT_T, m.IMPROPER_PERIODICITY,
                    m.IMPROPER_PERIODICITY_T, m.IMPROPER_MINIMUM_ANGLE, m.IMPROPER_MINIMUM_ANGLE_T);
  }
  if ((ip.NCN <= 0 && ip.NCN_ATOM <= 0) || !(on.on(slot::VDW) || on.on(slot::PVDW))) return;
  // Has to come before the slots are printed and before NCN_ATOM is used for the lower bound
  // below.
  if (svc.nbupda) svc.nbupda();
  out("");
  out(" !         slot      eps     sigma       eps(1:4) sigma(1:4)");
  out("");
  out(" TYPE-based parameters");
  for (std::int64_t t = 1; t <= ip.NCN; ++t) out(" NONBonded  " + I(t, 5) + "  " + slot_values(t));
  for (std::int64_t g = 1; g <= ip.NCN; ++g)
    for (std::int64_t h = g + 1; h <= ip.NCN; ++h)
      if (!pair_follows_rule(g, h)) out(" NBFIx  " + I(g, 5) + " " + I(h, 5) + " " + pair_values(g, h));
  out("");
  out(" ATOM-based parameters");
  // Type-based slots count up from 1 and atom-based ones count down from MAXCN. With NCN_ATOM = 3
  // the latter are MAXCN, MAXCN - 1 and MAXCN - 2, so low is MAXCN - 2. With none, low is MAXCN +
  // 1 and the loops over these slots do nothing.
  const std::int64_t low = MAXCN + 1 - ip.NCN_ATOM;
  for (std::int64_t s = MAXCN; s >= low; --s) out(" NONBonded  " + I(s, 5) + "  " + slot_values(s));
  for (std::int64_t g = MAXCN; g >= low; --g)
    for (std::int64_t h = MAXCN; h > g; --h)
      if (!pair_follows_rule(g, h)) out(" NBFIx  " + I(g, 5) + " " + I(h, 5) + " " + pair_values(g, h));
  out("");
  out(" Atom-selections");
  // Atoms grouped by type number in one pass (atom order kept within a type).
  std::vector<std::int64_t> start(static_cast<std::size_t>(MAXCN + 2), 0), order(static_cast<std::size_t>(m.NATOM));
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    const std::int64_t t = m.NONB_TYPE(i);
    // Counting under t + 1 leaves room for the running sum to turn counts into start positions.
    // For atoms of types 2, 1, 2 the sums give start[1] = 0, start[2] = 1 and start[3] = 3, and
    // order becomes 2, 1, 3. Atoms whose type is outside 1 to MAXCN are left out.
    if (t >= 1 && t <= MAXCN) ++start[static_cast<std::size_t>(t + 1)];
  }
  for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
  // A separate copy moves forward as atoms are placed; start must stay unchanged because atoms_of
  // takes its limits from it.
  std::vector<std::int64_t> fill(start);
  for (std::int64_t i = 1; i <= m.NATOM; ++i) {
    const std::int64_t t = m.NONB_TYPE(i);
    if (t >= 1 && t <= MAXCN) order[static_cast<std::size_t>(fill[static_cast<std::size_t>(t)]++)] = i;
  }
  // The atoms of type t lie from start[t] up to, but not including, start[t + 1]; an unused type
  // has equal limits and prints nothing.
  auto atoms_of = [&](std::int64_t t) {
    for (std::int64_t k = start[static_cast<std::size_t>(t)]; k < start[static_cast<std::size_t>(t + 1)]; ++k) {
      const std::int64_t i = order[static_cast<std::size_t>(k)];
      out("   " + pad4(m.SEGID(i)) + " " + pad4(m.RESID(i)) + " " + pad4(m.NAME(i)) + "     slot=" + I(t, 5));
    }
  };
  for (std::int64_t t = 1; t <= ip.NCN; ++t) atoms_of(t);
  for (std::int64_t s = MAXCN; s >= low; --s) atoms_of(s);
}

}  // namespace

// Any style other than NORMAL gives the listing. If the unit cannot be opened, nothing is written.
void parwtr(const std::string& file, const std::string& style) {
  std::int64_t unit = 0;
  bool error = false;
  assfil(file, unit, "WRITE", "FORMATTED", error);
  if (error) return;
  // The title is written to named files but not when the target is OUTPUT.
  if (file != "OUTPUT") wrtitl(unit, 0);
  const Out out{unit};
  if (style == "NORMAL") statement_style(out);
  else listing_style(out);
  vclose(unit, "KEEP", error);
}

}  // namespace zeb
