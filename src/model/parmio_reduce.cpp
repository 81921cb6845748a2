// REDUce: the parameters held by the structure's terms become type-based entries, one per key (and term number).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/seams.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "model/read_selection.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {


// One kind of table as the reduction sees it.
template <std::size_t N>
struct Table {
  // The types and the count are references into the parameter store, so an entry added by assign
  // is at once part of the real table, and the averaging loops that run afterwards up to the
  // store's count include it.
  Vec1<std::array<std::string, N>>& types;
  std::int64_t& count;
  std::int64_t cap;
  const char* full;  // capacity message
  const char* what;  // " new bond parameters" ...
};

// A key as its blank-padded bytes, hashed without allocation.
struct Key16 {
  // Room for four types of four characters. Bond and angle keys fill only the first 8 or 12 bytes
  // and leave the rest blank.
  std::array<char, 16> c;
  bool operator==(const Key16& o) const { return c == o.c; }
};
// The view covers all 16 bytes, blanks included, so it agrees with operator==: equal keys give
// equal hashes.
struct Key16Hash {
  std::size_t operator()(const Key16& k) const { return std::hash<std::string_view>()({k.c.data(), k.c.size()}); }
};
template <std::size_t N>
Key16 key_bytes(const std::array<std::string, N>& t) {
  // Type n occupies bytes 4n to 4n+3. Characters after the fourth are dropped and short names stay
  // blank-padded, so "C" and "C   " produce the same bytes. N must not exceed 4.
  Key16 k;
  k.c.fill(' ');
  for (std::size_t n = 0; n < N; ++n)
    for (std::size_t i = 0; i < 4 && i < t[n].size(); ++i) k.c[4 * n + i] = t[n][i];
  return k;
}

// Finds entries for keys: the sorted part 1..old by binary search, the
// entries added by this reduction through a hash of their keys.
template <std::size_t N>
class Finder {
 public:
  // Entries 1 to old must already be in cmp_key order. parredu sorts the tables before any kind is
  // reduced, and assign only appends after old, so that order holds for the whole pass.
  Finder(Table<N>& t, std::int64_t old) : t_(t), old_(old) {}
  // The k-th entry (in table order) with the key, or 0.
  std::int64_t find(const std::array<std::string, N>& key, std::int64_t k) const {
    // The search range is half open. If every sorted key is below the wanted one, lo ends at old +
    // 1 and the scan that follows finds nothing; an empty table behaves the same way.
    std::int64_t lo = 1, hi = old_ + 1;  // first entry not below the key
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (cmp_key(t_.types(mid).data(), key.data(), static_cast<int>(N)) < 0) lo = mid + 1;
      else hi = mid;
    }
    // Equal keys sit side by side in the sorted part, and the k-th of them belongs to term number
    // k. The scan also counts them, which the added entries need below.
    std::int64_t in_sorted = 0;
    for (std::int64_t e = lo; e <= old_ && cmp_key(t_.types(e).data(), key.data(), static_cast<int>(N)) == 0; ++e) {
      if (++in_sorted == k) return e;
    }
    auto it = added_.find(key_bytes(key));
    if (it == added_.end()) return 0;
    // Added entries continue the numbering of the sorted ones. With two sorted entries for a key
    // and k = 3, r is 1 and the first added entry is returned; with k = 4 and one added entry, r
    // is 2 and the result is 0, so the caller creates one.
    const std::int64_t r = k - in_sorted;
    return r >= 1 && r <= static_cast<std::int64_t>(it->second.size()) ? it->second[static_cast<std::size_t>(r - 1)]
                                                                        : 0;
  }
  // Must be called in order of creation, because the position in the list stands for the term
  // number.
  void added(const std::array<std::string, N>& key, std::int64_t e) { added_[key_bytes(key)].push_back(e); }

 private:
  Table<N>& t_;
  std::int64_t old_;
  std::unordered_map<Key16, std::vector<std::int64_t>, Key16Hash> added_;
};

// Atom numbers start at 1. A number outside the flag array counts as unselected, so a term that
// refers to such an atom is skipped and the array is not read out of bounds.
bool all_selected(std::span<const std::int64_t> f, std::initializer_list<std::int64_t> atoms) {
  for (std::int64_t a : atoms)
    if (a < 1 || a > static_cast<std::int64_t>(f.size()) || f[static_cast<std::size_t>(a - 1)] != 1) return false;
  return true;
}

// Steps 2 to 4 for one kind: map every selected term to its entry, creating
// entries for keys (and term numbers) the table lacks.  `key_of(t, key)`
// builds the canonical key of term t and returns false for unselected terms;
// `number_of(t)` the term number; `zero(e)` clears an entry's values.
template <std::size_t N, class KeyOf, class NumberOf, class Zero>
std::int64_t assign(Table<N>& tab, std::int64_t nterms, std::span<std::int64_t> map, std::span<std::int64_t> counters,
                    bool overwrite, KeyOf&& key_of, NumberOf&& number_of, Zero&& zero) {
  // The same counters array serves each kind in turn, so sums from the previous kind have to be
  // cleared here. The smaller of capacity and array size bounds the fill.
  std::fill(counters.begin(), counters.begin() + static_cast<std::ptrdiff_t>(std::min<std::int64_t>(
                                                     tab.cap, static_cast<std::int64_t>(counters.size()))),
            0);
  // Entries up to old existed before this call. The caller gets this number back and uses it to
  // tell new entries from those it may change only with overwrite on.
  const std::int64_t old = tab.count;
  Finder<N> finder(tab, old);
  std::array<std::string, N> key;
  for (std::int64_t t = 1; t <= nterms; ++t) {
    // number_of is asked for every term in list order, selected or not, because the torsion
    // version keeps a running count between calls.
    const std::int64_t k = number_of(t);
    // Zero means "no entry" and is what remains for unselected terms and for terms dropped at
    // capacity; the summing loops skip it.
    map[static_cast<std::size_t>(t - 1)] = 0;
    if (!key_of(t, key)) continue;
    std::int64_t e = finder.find(key, k);
    if (e != 0) {
      // An entry shared by several terms is cleared once for each of them. That is harmless
      // because no sums are added until assign has returned.
      if (overwrite) zero(e);
    } else {
      if (tab.count >= tab.cap) {
        // Nothing is stored past the capacity: the term stays unreduced.
        wrndie(-1, "REDUCE", tab.full);
        continue;
      }
      e = ++tab.count;
      zero(e);  // reserves the entry's storage as well
      tab.types(e) = key;
      finder.added(key, e);
    }
    // An existing entry is mapped even when overwrite is off; it is the summing loop that then
    // leaves its values alone.
    map[static_cast<std::size_t>(t - 1)] = e;
  }
  const std::int64_t created = tab.count - old;
  if (created > 0) wrout(" REDUCE: creating " + ff::I(created, 4) + tab.what);
  return old;
}

// In statistics mode s is the mean square, and s minus the squared mean is the variance v, giving
// kKT / v. Values 1.50 and 1.54 have mean 1.52 and mean square 2.3108, so v = 2.3108 - 2.3104 =
// 0.0004. A single term, or identical ones, has no spread and gets 999999.0 in place of a division
// by nearly zero. In average mode s is already the mean constant.
double force_constant(double s, double mean, bool stat) {
  if (!stat) return s;
  const double v = s - mean * mean;
  return std::fabs(v) < 1e-10 ? 999999.0 : kKT / v;
}

void reduce_bonds(std::span<const std::int64_t> flags, std::span<std::int64_t> map, std::span<std::int64_t> counters,
                  bool overwrite, bool stat) {
  Mtf& m = mtf();
  Ipara& ip = ipara();
  Para& p = para();
  Table<2> tab{cpara().CB_TYPES, ip.NCB, MAXCB, "MAXCB exceeded.", " new bond parameters"};
  auto zero = [&](std::int64_t e) {
    // The reservation comes first because e may be a new entry whose storage the next line writes
    // to.
    reserve_entries(ParKind::Bond, e);
    p.CB_MINIMUM_DISTANCE(e) = p.CB_ENERGY_CONSTANT(e) = 0.0;
  };
  auto key_of = [&](std::int64_t t, std::array<std::string, 2>& key) {
    const std::int64_t i = m.BOND_I(t), j = m.BOND_J(t);
    if (!all_selected(flags, {i, j})) return false;
    key = {trim4(m.CHEMICAL(i)), trim4(m.CHEMICAL(j))};
    // Finder compares keys exactly as given, so the key has to be canonical before lookup.
    canon_bond(key);
    return true;
  };
  const std::int64_t old =
      assign(tab, m.NBOND, map, counters, overwrite, key_of, [](std::int64_t) { return 1; }, zero);
  for (std::int64_t t = 1; t <= m.NBOND; ++t) {
    const std::int64_t e = map[static_cast<std::size_t>(t - 1)];
    // Without overwrite only entries created in this pass collect values. Older ones keep a
    // counter of 0, and the averaging loop passes over them too.
    if (e == 0 || !(e > old || overwrite)) continue;
    ++counters[static_cast<std::size_t>(e - 1)];
    const double b0 = m.BOND_MINIMUM_DISTANCE(t);
    p.CB_MINIMUM_DISTANCE(e) += b0;
    // Until the averaging loop runs, the two fields hold plain sums: of distances, and of either
    // squared distances or force constants.
    p.CB_ENERGY_CONSTANT(e) += stat ? b0 * b0 : m.BOND_ENERGY_CONSTANT(t);
  }
  // Divides the sums by the number of terms. The mean must be known before the constant, since the
  // variance depends on it.
  for (std::int64_t e = 1; e <= ip.NCB; ++e) {
    const std::int64_t n = counters[static_cast<std::size_t>(e - 1)];
    if (n < 1) continue;
    const double mean = p.CB_MINIMUM_DISTANCE(e) / static_cast<double>(n);
    p.CB_MINIMUM_DISTANCE(e) = mean;
    p.CB_ENERGY_CONSTANT(e) = force_constant(p.CB_ENERGY_CONSTANT(e) / static_cast<double>(n), mean, stat);
  }
}

void reduce_angles(std::span<const std::int64_t> flags, std::span<std::int64_t> map, std::span<std::int64_t> counters,
                   bool overwrite, bool stat) {
  Mtf& m = mtf();
  Ipara& ip = ipara();
  Para& p = para();
  Table<3> tab{cpara().CT_TYPES, ip.NCT, MAXCT, "MAXCT exceeded.", " new angle parameters"};
  auto key_of = [&](std::int64_t t, std::array<std::string, 3>& key) {
    const std::int64_t i = m.ANGLE_I(t), j = m.ANGLE_J(t), k = m.ANGLE_K(t);
    if (!all_selected(flags, {i, j, k})) return false;
    key = {trim4(m.CHEMICAL(i)), trim4(m.CHEMICAL(j)), trim4(m.CHEMICAL(k))};
    canon_angle(key);
    return true;
  };
  auto zero = [&](std::int64_t e) {
    reserve_entries(ParKind::Angle, e);
    p.CT_MINIMUM_ANGLE(e) = p.CT_ENERGY_CONSTANT(e) = p.CT_UB_MINIMUM_DISTANCE(e) = p.CT_UB_ENERGY_CONSTANT(e) = 0.0;
  };
  const std::int64_t old =
      assign(tab, m.NTHETA, map, counters, overwrite, key_of, [](std::int64_t) { return 1; }, zero);
  for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
    const std::int64_t e = map[static_cast<std::size_t>(t - 1)];
    if (e == 0 || !(e > old || overwrite)) continue;
    ++counters[static_cast<std::size_t>(e - 1)];
    const double th = m.ANGLE_MINIMUM_ANGLE(t), s0 = m.UB_MINIMUM_DISTANCE(t);
    p.CT_MINIMUM_ANGLE(e) += th;
    p.CT_UB_MINIMUM_DISTANCE(e) += s0;
    p.CT_ENERGY_CONSTANT(e) += stat ? th * th : m.ANGLE_ENERGY_CONSTANT(t);
    p.CT_UB_ENERGY_CONSTANT(e) += stat ? s0 * s0 : m.UB_ENERGY_CONSTANT(t);
  }
  for (std::int64_t e = 1; e <= ip.NCT; ++e) {
    const std::int64_t n = counters[static_cast<std::size_t>(e - 1)];
    if (n < 1) continue;
    const double dn = static_cast<double>(n);
    const double mean = p.CT_MINIMUM_ANGLE(e) / dn, ubmean = p.CT_UB_MINIMUM_DISTANCE(e) / dn;
    p.CT_MINIMUM_ANGLE(e) = mean;
    p.CT_UB_MINIMUM_DISTANCE(e) = ubmean;
    p.CT_ENERGY_CONSTANT(e) = force_constant(p.CT_ENERGY_CONSTANT(e) / dn, mean, stat);
    const double ubs = p.CT_UB_ENERGY_CONSTANT(e) / dn;
    // Terms without a Urey-Bradley part contribute zeros. If the mean distance or mean square is
    // practically zero, the value is stored as it is, since the variance formula would turn a
    // missing term into a constant of 999999.0.
    if (!stat) p.CT_UB_ENERGY_CONSTANT(e) = ubs;
    else if (std::fabs(ubmean) > 1e-10 && std::fabs(ubs) > 1e-10) p.CT_UB_ENERGY_CONSTANT(e) = force_constant(ubs, ubmean, true);
    else p.CT_UB_ENERGY_CONSTANT(e) = ubs;
  }
}

// One routine for dihedrals and impropers: the references below pick the table and term arrays,
// and the rest is shared. Unlike bonds and angles, one key may own several entries, one for each
// term number.
void reduce_torsions(bool dihedral, std::span<const std::int64_t> flags, std::span<std::int64_t> map,
                     std::span<std::int64_t> counters, bool overwrite, bool stat) {
  Mtf& m = mtf();
  Ipara& ip = ipara();
  Para& p = para();
  Cpara& c = cpara();
  const ParKind kind = dihedral ? ParKind::Dihedral : ParKind::Improper;
  auto& types = dihedral ? c.CP_TYPES : c.CI_TYPES;
  auto& phase = dihedral ? p.CP_MINIMUM_ANGLE : p.CI_MINIMUM_ANGLE;
  auto& kc = dihedral ? p.CP_ENERGY_CONSTANT : p.CI_ENERGY_CONSTANT;
  auto& period = dihedral ? ip.CP_PERIODICITY : ip.CI_PERIODICITY;
  const auto& I = dihedral ? m.DIHEDRAL_I : m.IMPROPER_I;
  const auto& J = dihedral ? m.DIHEDRAL_J : m.IMPROPER_J;
  const auto& K = dihedral ? m.DIHEDRAL_K : m.IMPROPER_K;
  const auto& L = dihedral ? m.DIHEDRAL_L : m.IMPROPER_L;
  const auto& tph = dihedral ? m.DIHEDRAL_MINIMUM_ANGLE : m.IMPROPER_MINIMUM_ANGLE;
  const auto& tk = dihedral ? m.DIHEDRAL_ENERGY_CONSTANT : m.IMPROPER_ENERGY_CONSTANT;
  const auto& tpe = dihedral ? m.DIHEDRAL_PERIODICITY : m.IMPROPER_PERIODICITY;
  const std::int64_t nterms = dihedral ? m.NPHI : m.NIMPHI;
  Table<4> tab{types, dihedral ? ip.NCP : ip.NCI, dihedral ? MAXCP : MAXCI,
               dihedral ? "MAXCP exceeded." : "MAXCI exceeded.",
               dihedral ? " new dihedral parameters" : " new improper parameters"};
  auto key_of = [&](std::int64_t t, std::array<std::string, 4>& key) {
    const std::int64_t i = I(t), j = J(t), k = K(t), l = L(t);
    if (!all_selected(flags, {i, j, k, l})) return false;
    key = {trim4(m.CHEMICAL(i)), trim4(m.CHEMICAL(j)), trim4(m.CHEMICAL(k)), trim4(m.CHEMICAL(l))};
    if (dihedral) canon_dihedral(key);
    else canon_improper(key);
    return true;
  };
  // Term number: consecutive list entries with the same four atoms are terms 1, 2, ...
  std::int64_t number = 0;
  auto number_of = [&](std::int64_t t) {
    const bool next = t > 1 && I(t) == I(t - 1) && J(t) == J(t - 1) && K(t) == K(t - 1) && L(t) == L(t - 1);
    // A run of three entries on the same atoms is numbered 1, 2, 3; the next different set of
    // atoms starts again at 1.
    number = next ? number + 1 : 1;
    return number;
  };
  auto zero = [&](std::int64_t e) {
    reserve_entries(kind, e);
    phase(e) = kc(e) = 0.0;
    // -9999 marks a periodicity that no term has set yet.
    period(e) = -9999;
  };
  const std::int64_t old = assign(tab, nterms, map, counters, overwrite, key_of, number_of, zero);
  for (std::int64_t t = 1; t <= nterms; ++t) {
    const std::int64_t e = map[static_cast<std::size_t>(t - 1)];
    if (e == 0 || !(e > old || overwrite)) continue;
    std::int64_t& n = counters[static_cast<std::size_t>(e - 1)];
    double phi = tph(t);
    // Angles are periodic, so each one is moved by a full turn towards the running mean before it
    // is added. With a mean of 3.0 and phi = -3.0, d is 6.0, which exceeds PI, and phi becomes
    // about 3.28; the plain mean would have been 0. The first term is compared with 0. The counter
    // must still hold the number of earlier terms here.
    const double d = n >= 1 ? phase(e) / static_cast<double>(n) - phi : -phi;
    if (std::fabs(d) > PI) phi += d > 0 ? TWOPI : -TWOPI;
    ++n;
    phase(e) += phi;
    // Uses the shifted phi, so that the mean square and the mean describe the same set of angles.
    kc(e) += stat ? phi * phi : tk(t);
    // The first term mapped to an entry fixes its periodicity. A later term with another value is
    // reported, yet its angle and constant still enter the sums.
    if (period(e) == -9999) {
      period(e) = tpe(t);
    } else if (period(e) != tpe(t)) {
      wrout(std::string(" %REDUce-ERR: incompatible ") + (dihedral ? "dihedral" : "improper") +
            " periodicities for types " + pad4(m.CHEMICAL(I(t))) + " " + pad4(m.CHEMICAL(J(t))) + " " +
            pad4(m.CHEMICAL(K(t))) + " " + pad4(m.CHEMICAL(L(t))));
    }
  }
  const std::int64_t count = dihedral ? ip.NCP : ip.NCI;
  for (std::int64_t e = 1; e <= count; ++e) {
    const std::int64_t n = counters[static_cast<std::size_t>(e - 1)];
    if (n < 1) continue;
    const double mean = phase(e) / static_cast<double>(n);
    phase(e) = mean;
    kc(e) = force_constant(kc(e) / static_cast<double>(n), mean, stat);
  }
}

}  // namespace

// The caller supplies the work arrays: flags by atom, map by term and counters by table entry. map
// and counters are reused for each kind, so they must be long enough for the largest one.
void parredu(std::span<std::int64_t> flags, std::span<std::int64_t> map, std::span<std::int64_t> counters) {
  Mtf& m = mtf();
  std::fill(flags.begin(), flags.end(), 1);
  std::int64_t nsel = m.NATOM;
  bool overwrite = true, whole = true;
  std::string mode = "STAT";
  parse_block("REDUCE>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-parameter-reduce");
    } else if (k == "?   ") {
      wrout(" Number of selected atoms=" + ff::I(nsel, 6) + "   OVERwrite=" + (overwrite ? "T" : "F") +
            "   MODE=" + mode);
    } else if (k == "SELE") {
      // A selection replaces the default of all atoms, so the flags are cleared before it is read.
      std::fill(flags.begin(), flags.end(), 0);
      std::int64_t count = 0;
      read_atom_selection("REDUCE", flags, count).note(whole);
      nsel = count;
    } else if (k == "MODE") {
      std::string w = mode;
      nexta4("MODE=", w);
      // Any word other than STAT selects averaging.
      mode = w == "STAT" ? "STAT" : "AVER";
    } else if (k == "OVER") {
      nextlo("overwrite=", overwrite);
    } else {
      return false;
    }
    return true;
  });
  if (!whole) return selection_refused("PARAmeter REDUce", "no parameter changed");
  // Finder's binary search depends on this sort, so it has to precede every reduction.
  parsort();
  const bool stat = mode == "STAT";
  const Enaccm& on = enaccm();
  const LookupFlags& look = upcod();
  const ParmServices& svc = parm_services();
  if (on.on(slot::BOND)) {
    // The reduction reads the values held by the terms, so a pending lookup has to run first. The
    // other kinds follow the same pattern, and a kind switched off in enaccm keeps its table
    // unchanged.
    if (look.bonds && svc.codbon) svc.codbon();
    reduce_bonds(flags, map, counters, overwrite, stat);
  }
  if (on.on(slot::ANGL)) {
    if (look.angles && svc.codang) svc.codang();
    reduce_angles(flags, map, counters, overwrite, stat);
  }
  if (on.on(slot::DIHE)) {
    if (look.dihedrals && svc.coddih) svc.coddih();
    reduce_torsions(true, flags, map, counters, overwrite, stat);
  }
  if (on.on(slot::IMPR)) {
    if (look.impropers && svc.codimp) svc.codimp();
    reduce_torsions(false, flags, map, counters, overwrite, stat);
  }
}

}  // namespace zeb
