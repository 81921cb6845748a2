// Type-based parameter look-ups of the bonded terms: the structure's flagged per-term values from the sorted tables.
#include "energy/codes.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "model/parmio.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Ends each block of missing-parameter lines.
const std::string kClose = " " + std::string(63, '%');

// Bisection over entries 1..n; cmp(mid) compares entry mid with the key.
// Among equal keys it lands on whichever the halving meets first.
template <class Cmp>
std::int64_t bisect(std::int64_t n, Cmp&& cmp, std::int64_t notfound) {
  // The table must be sorted in the order cmp uses. An empty table returns at once, since cmp(1)
  // would have no entry to read.
  if (n <= 0) return notfound;
  std::int64_t low = 1, high = n, mid = (n + 1) / 2;
  int c = cmp(mid);
  while (c != 0 && low < high) {
    // A negative result means that entry mid sorts before the key, so the search moves to the
    // upper half.
    if (c <= 0) low = mid + 1;
    else high = mid - 1;
    // The clamp keeps mid a valid entry. With low = 1, high = 2 and a key before entry 1, high
    // becomes 0 and the halving would give 0.
    mid = std::max<std::int64_t>(1, (low + high) / 2);
    c = cmp(mid);
  }
  // The loop also ends when the range is used up, so only the last comparison tells whether the
  // key was found.
  return c == 0 ? mid : notfound;
}

// The q-th entry of the key: back to the key's first entry, then q-1 on.
template <class Cmp>
std::int64_t bisect_term(std::int64_t n, Cmp&& cmp, std::int64_t q, std::int64_t notfound) {
  // The inner search uses 0 for a miss because entries count from 1, whereas the caller's notfound
  // may be any number.
  std::int64_t f = bisect(n, cmp, 0);
  if (f == 0) return notfound;
  while (f > 1 && cmp(f - 1) == 0) --f;
  // q counts from 1. If entries 7 to 9 share the key and the bisection lands on 8, f goes back to
  // 7; q = 3 gives 9, and q = 4 reaches entry 10, whose key differs, so the result is notfound.
  const std::int64_t p = f + q - 1;
  return p <= n && cmp(p) == 0 ? p : notfound;
}

std::string atom_line(int k, std::int64_t i) {
  const Mtf& m = mtf();
  return "  ATOM" + std::to_string(k) + ": SEGId=\"" + pad4(m.SEGID(i)) + "\",  RESId=\"" + pad4(m.RESID(i)) +
         "\",  NAME=\"" + pad4(m.NAME(i)) + "\",  CHEMical=\"" + pad4(m.CHEMICAL(i)) + "\"";
}

const std::string& chem(std::int64_t i) { return mtf().CHEMICAL(i); }

// Shared pass of the two torsion look-ups.
template <class Search>
void torsion_lookup(bool dihedral, std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J,
                    const Vec1<std::int64_t>& K, const Vec1<std::int64_t>& L, Vec1<double>& kp, Vec1<double>& phase,
                    Vec1<std::int64_t>& period, const Vec1<bool>& kpT, const Vec1<bool>& phaseT,
                    const Vec1<bool>& periodT, Search&& search) {
  const Para& p = para();
  const Ipara& ip = ipara();
  // The dihedral and improper tables have the same layout, so the flag picks the columns once and
  // the loop serves both. The search passed in must look in the matching table, because e indexes
  // these columns.
  const auto& tk = dihedral ? p.CP_ENERGY_CONSTANT : p.CI_ENERGY_CONSTANT;
  const auto& tph = dihedral ? p.CP_MINIMUM_ANGLE : p.CI_MINIMUM_ANGLE;
  const auto& tpe = dihedral ? ip.CP_PERIODICITY : ip.CI_PERIODICITY;
  const char* tag = dihedral ? "CODDIH" : "CODIMP";
  const char* what = dihedral ? "dihedral" : "improper";
  std::int64_t q = 1, missing = 0;
  bool told = false;
  for (std::int64_t t = 1; t <= n; ++t) {
    // A term with no flag set is passed over and keeps its values.
    if (!kpT(t) && !phaseT(t) && !periodT(t)) continue;
    // Several potential terms on the same four atoms are recognised only when they stand next to
    // each other in the list and name the atoms in the same order. Three flagged ones in a row,
    // after a term on other atoms, ask for q = 1, 2 and 3.
    if (t > 1 && I(t) == I(t - 1) && J(t) == J(t - 1) && K(t) == K(t - 1) && L(t) == L(t - 1)) {
      ++q;
      if (!told && timer().MESSAGE_LEVEL >= 10)
        wrout(std::string(" ") + tag + ": using multiple potential terms for some " + what + "s");
      // Set even when the message level suppresses the line, so the notice is considered only once
      // per pass.
      told = true;
    } else {
      q = 1;
    }
    // The search returns 0 for a miss, which is never a valid entry.
    const std::int64_t e = search(chem(I(t)), chem(J(t)), chem(K(t)), chem(L(t)), q);
    if (e != 0) {
      // Each value has its own flag, so one that is not flagged keeps its content even when its
      // neighbours are replaced.
      if (kpT(t)) kp(t) = tk(e);
      if (phaseT(t)) phase(t) = tph(e);
      if (periodT(t)) period(t) = tpe(e);
      continue;
    }
    // A miss leaves the term's values unchanged and the loop goes on, so one pass reports every
    // missing term before the single wrndie call after it.
    ++missing;
    wrout(std::string(" %") + tag + "-ERR: missing " + what + " parameters %%%%%%%%%%%%%%%%%%%%%");
    if (kpT(t)) wrout(std::string("  ") + what + " energy constant missing.");
    if (phaseT(t)) wrout(std::string("  target ") + what + " value missing.");
    if (periodT(t)) wrout("  periodicity missing.");
    wrout(atom_line(1, I(t)));
    wrout(atom_line(2, J(t)));
    wrout(atom_line(3, K(t)));
    wrout(atom_line(4, L(t)));
    wrout(kClose);
  }
  if (missing > 0) wrndie(-1, tag, "program will be aborted.");
  else if (timer().MESSAGE_LEVEL >= 10)
    wrout(std::string(" ") + tag + ": " + what + " type-based parameters retrieved");
}

}  // namespace

// The names are copied into a local key because canon_bond works on the key in place; the caller's
// strings stay untouched. The table is searched for the key as that call leaves it.
std::int64_t binbon(std::string_view ti, std::string_view tj, std::int64_t notfound) {
  std::array<std::string, 2> key{std::string(ti), std::string(tj)};
  canon_bond(key);
  const auto& types = cpara().CB_TYPES;
  return bisect(ipara().NCB, [&](std::int64_t e) { return cmp_key(types(e).data(), key.data(), 2); }, notfound);
}

// Works as binbon does, with a three-name key and the NCT entries of the angle table.
std::int64_t binang(std::string_view ti, std::string_view tj, std::string_view tk, std::int64_t notfound) {
  std::array<std::string, 3> key{std::string(ti), std::string(tj), std::string(tk)};
  canon_angle(key);
  const auto& types = cpara().CT_TYPES;
  return bisect(ipara().NCT, [&](std::int64_t e) { return cmp_key(types(e).data(), key.data(), 3); }, notfound);
}

// Several entries may carry the same four names, so q selects one of them, counted from the first.
// The names are matched literally: "X" is compared like any other type, and trying it as a
// wildcard is left to coddih.
std::int64_t bindih(std::string_view ti, std::string_view tj, std::string_view tk, std::string_view tl,
                    std::int64_t q, std::int64_t notfound) {
  std::array<std::string, 4> key{std::string(ti), std::string(tj), std::string(tk), std::string(tl)};
  canon_dihedral(key);
  const auto& types = cpara().CP_TYPES;
  return bisect_term(
      ipara().NCP, [&](std::int64_t e) { return cmp_key(types(e).data(), key.data(), 4); }, q, notfound);
}

// The improper counterpart of bindih, with its own canonical form and table; the wildcard patterns
// are tried by codimp.
std::int64_t binimp(std::string_view ti, std::string_view tj, std::string_view tk, std::string_view tl,
                    std::int64_t q, std::int64_t notfound) {
  std::array<std::string, 4> key{std::string(ti), std::string(tj), std::string(tk), std::string(tl)};
  canon_improper(key);
  const auto& types = cpara().CI_TYPES;
  return bisect_term(
      ipara().NCI, [&](std::int64_t e) { return cmp_key(types(e).data(), key.data(), 4); }, q, notfound);
}

// The loop fills flagged values only and collects misses, so the atoms of every unmatched bond are
// printed before wrndie is called once. An empty list (n = 0) reports no miss.
void codbon(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, Vec1<double>& kb,
            Vec1<double>& b0, const Vec1<bool>& kbT, const Vec1<bool>& b0T) {
  const Para& p = para();
  std::int64_t missing = 0;
  for (std::int64_t t = 1; t <= n; ++t) {
    if (!kbT(t) && !b0T(t)) continue;
    // The look-up goes by the chemical types of the two atoms, so bonds between the same types
    // receive the same table values.
    const std::int64_t e = binbon(chem(I(t)), chem(J(t)), 0);
    if (e != 0) {
      if (kbT(t)) kb(t) = p.CB_ENERGY_CONSTANT(e);
      if (b0T(t)) b0(t) = p.CB_MINIMUM_DISTANCE(e);
      continue;
    }
    ++missing;
    wrout(" %CODBON-ERR: missing bond parameters %%%%%%%%%%%%%%%%%%%%%%%%%%");
    if (kbT(t)) wrout("  bond energy constant missing.");
    if (b0T(t)) wrout("  target bond length missing.");
    wrout(atom_line(1, I(t)));
    wrout(atom_line(2, J(t)));
    wrout(kClose);
  }
  if (missing > 0) wrndie(-1, "CODBON", "program will be aborted.");
  else if (timer().MESSAGE_LEVEL >= 10) wrout(" CODBON: bond type-based parameters retrieved");
}

void codang(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            Vec1<double>& kt, Vec1<double>& t0, Vec1<double>& kub, Vec1<double>& s0, const Vec1<bool>& ktT,
            const Vec1<bool>& t0T, const Vec1<bool>& kubT, const Vec1<bool>& s0T) {
  const Para& p = para();
  std::int64_t missing = 0;
  for (std::int64_t t = 1; t <= n; ++t) {
    // One flag out of the four is enough to need the look-up; the flags are tested again one by
    // one when the values are stored.
    if (!ktT(t) && !t0T(t) && !kubT(t) && !s0T(t)) continue;
    // One entry supplies both the angle values and the UB pair, so a single search covers all
    // four.
    const std::int64_t e = binang(chem(I(t)), chem(J(t)), chem(K(t)), 0);
    if (e != 0) {
      if (ktT(t)) kt(t) = p.CT_ENERGY_CONSTANT(e);
      if (t0T(t)) t0(t) = p.CT_MINIMUM_ANGLE(e);
      if (kubT(t)) kub(t) = p.CT_UB_ENERGY_CONSTANT(e);
      if (s0T(t)) s0(t) = p.CT_UB_MINIMUM_DISTANCE(e);
      continue;
    }
    ++missing;
    wrout(" %CODANG-ERR: missing angle parameters %%%%%%%%%%%%%%%%%%%%%%%%");
    if (ktT(t)) wrout("  angle energy constant missing.");
    if (t0T(t)) wrout("  target angle value missing.");
    wrout(atom_line(1, I(t)));
    wrout(atom_line(2, J(t)));
    wrout(atom_line(3, K(t)));
    wrout(kClose);
  }
  if (missing > 0) wrndie(-1, "CODANG", "program will be aborted.");
  else if (timer().MESSAGE_LEVEL >= 10) wrout(" CODANG: angle type-based parameters retrieved");
}

void coddih(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            const Vec1<std::int64_t>& L, Vec1<double>& kp, Vec1<double>& phase, Vec1<std::int64_t>& period,
            const Vec1<bool>& kpT, const Vec1<bool>& phaseT, const Vec1<bool>& periodT) {
  torsion_lookup(true, n, I, J, K, L, kp, phase, period, kpT, phaseT, periodT,
                 [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    std::int64_t q) {
                   std::int64_t e = bindih(a, b, c, d, q, 0);
                   // The exact names take precedence. The entry with "X" at both ends is tried
                   // only when they give nothing for this q, so the two middle types must still
                   // match.
                   if (e == 0) e = bindih("X", b, c, "X", q, 0);
                   return e;
                 });
}

void codimp(std::int64_t n, const Vec1<std::int64_t>& I, const Vec1<std::int64_t>& J, const Vec1<std::int64_t>& K,
            const Vec1<std::int64_t>& L, Vec1<double>& kp, Vec1<double>& phase, Vec1<std::int64_t>& period,
            const Vec1<bool>& kpT, const Vec1<bool>& phaseT, const Vec1<bool>& periodT) {
  torsion_lookup(false, n, I, J, K, L, kp, phase, period, kpT, phaseT, periodT,
                 [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    std::int64_t q) {
                   std::int64_t e = binimp(a, b, c, d, q, 0);
                   // The order of these calls sets the precedence: the first pattern with a q-th
                   // entry wins. For types A, B, C, D the tries are A B C D, A X X D, X B C D, X B
                   // C X and X X C D; moving a line changes which parameters an improper receives
                   // when several patterns match.
                   if (e == 0) e = binimp(a, "X", "X", d, q, 0);
                   if (e == 0) e = binimp("X", b, c, d, q, 0);
                   if (e == 0) e = binimp("X", b, c, "X", q, 0);
                   if (e == 0) e = binimp("X", "X", c, d, q, 0);
                   return e;
                 });
}

// Runs the look-up on the structure's own bond list, writing into the arrays of the Mtf record in
// place. The three overloads below do the same for their terms.
void codbon() {
  Mtf& m = mtf();
  codbon(m.NBOND, m.BOND_I, m.BOND_J, m.BOND_ENERGY_CONSTANT, m.BOND_MINIMUM_DISTANCE, m.BOND_ENERGY_CONSTANT_T,
         m.BOND_MINIMUM_DISTANCE_T);
}
void codang() {
  Mtf& m = mtf();
  codang(m.NTHETA, m.ANGLE_I, m.ANGLE_J, m.ANGLE_K, m.ANGLE_ENERGY_CONSTANT, m.ANGLE_MINIMUM_ANGLE,
         m.UB_ENERGY_CONSTANT, m.UB_MINIMUM_DISTANCE, m.ANGLE_ENERGY_CONSTANT_T, m.ANGLE_MINIMUM_ANGLE_T,
         m.UB_ENERGY_CONSTANT_T, m.UB_MINIMUM_DISTANCE_T);
}
void coddih() {
  Mtf& m = mtf();
  coddih(m.NPHI, m.DIHEDRAL_I, m.DIHEDRAL_J, m.DIHEDRAL_K, m.DIHEDRAL_L, m.DIHEDRAL_ENERGY_CONSTANT,
         m.DIHEDRAL_MINIMUM_ANGLE, m.DIHEDRAL_PERIODICITY, m.DIHEDRAL_ENERGY_CONSTANT_T, m.DIHEDRAL_MINIMUM_ANGLE_T,
         m.DIHEDRAL_PERIODICITY_T);
}
void codimp() {
  Mtf& m = mtf();
  codimp(m.NIMPHI, m.IMPROPER_I, m.IMPROPER_J, m.IMPROPER_K, m.IMPROPER_L, m.IMPROPER_ENERGY_CONSTANT,
         m.IMPROPER_MINIMUM_ANGLE, m.IMPROPER_PERIODICITY, m.IMPROPER_ENERGY_CONSTANT_T, m.IMPROPER_MINIMUM_ANGLE_T,
         m.IMPROPER_PERIODICITY_T);
}

namespace {
// The constant exists for its initialiser, which runs at program start and fills the service
// table, so other code can call the look-ups through parm_services. Each lambda calls the overload
// without arguments, the one that works on the whole structure.
const bool registered = [] {
  ParmServices& s = parm_services();
  s.codbon = [] { codbon(); };
  s.codang = [] { codang(); };
  s.coddih = [] { coddih(); };
  s.codimp = [] { codimp(); };
  return true;
}();
}  // namespace

}  // namespace zeb
