// KALO ANALyse: the per-pair store of the ambiguous NOE restraints, its accumulation over structures, the per-atom statistics, the listings and ASSIgn output, and the duplicate check, purge and transfer.
#include "nmr/noe/kalass.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "model/read_selection.hpp"
#include "nmr/noe/kalcal.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Cuts to four characters before dropping trailing blanks, so "ALL " and "ALL" compare equal
// afterwards. A word of blanks gives the empty string.
std::string trim4(std::string_view s) {
  s = s.substr(0, std::min<std::size_t>(s.size(), 4));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// An atom field: at least 4 characters, as (A) writes a 4-character word.
std::string field4(const std::string& s) {
  // Pads but never cuts: "HA" becomes "HA  ", while a name of five characters keeps all five and
  // widens its column.
  std::string t = s;
  if (t.size() < 4) t.resize(4, ' ');
  return t;
}

// Iw where the value fits; otherwise a blank and the whole number, so that a
// restraint file read back word by word keeps it a number.
std::string I_wide(std::int64_t v, int w) {
  // An overfull field shows up as asterisks in the formatted text, which is what the search for
  // '*' detects. With w = 5, 1234 gives " 1234" and 123456 gives " 123456".
  const std::string t = ff::I(v, w);
  return t.find('*') == std::string::npos ? t : " " + ff::I(v, 0);
}

void print(std::string_view line) { put_line(units().PRINT_UNIT, line); }

std::string restraint_numbers(std::int64_t r, std::int64_t peak) { return ff::I(r, 8) + ff::I(peak, 8); }

template <class F>
void for_matching(const NoeStore& s, std::string_view pattern, F&& f) {
  // The pattern is trimmed first, so a class word padded to four characters matches as typed.
  // Class numbers are passed to f in increasing order, starting at 1.
  const WildcardPattern wp(trim4(pattern));
  for (std::int64_t c = 1; c <= s.NOE_CLASS_COUNT; ++c)
    if (wp.match(s.NOE_CLASS_NAMES[static_cast<std::size_t>(c)])) f(c);
}

// Each match overwrites the one before, so a pattern that fits several classes yields the highest
// number. The result is 0 when nothing matches.
std::int64_t last_matching(const NoeStore& s, std::string_view pattern) {
  std::int64_t last = 0;
  for_matching(s, pattern, [&](std::int64_t c) { last = c; });
  return last;
}

// The exponent p belongs to the restraint's class, not to the restraint. Pair values are stored as
// d^-p, so a distance is recovered as value^(-1/p) with this same p.
double avex(const NoeStore& s, std::int64_t r) { return s.AVEX[static_cast<std::size_t>(s.NOE_CLASS[r])]; }
double mono(const NoeStore& s, std::int64_t r) {
  return static_cast<double>(s.MONO[static_cast<std::size_t>(s.NOE_CLASS[r])]);
}

// The slots as counted now: total and largest per restraint.
std::pair<std::int64_t, std::int64_t> count_slots(const NoeStore& s, std::span<const std::int64_t> equiv) {
  std::int64_t total = 0, most = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    const std::int64_t n = kalo_slot_count(s, equiv, r);
    most = std::max(most, n);
    total += n;
  }
  return {total, most};
}

// One entry of a restraint's work list.
struct Entry {
  // c is the stored value divided by MONO, and w the chemical-shift weight. w stays 1 unless a
  // listing sets it, so c * w is then just c.
  double c = 0.0, w = 1.0;
  std::int64_t a = 0, b = 0;
  std::int64_t slot = 0;  // 0-based index into the store
};

// The exchange ordering of the listings and the check: decreasing key.
template <class Key>
void order(std::vector<Entry>& e, Key key) {
  for (std::size_t i = 0; i + 1 < e.size(); ++i)
    for (std::size_t j = i + 1; j < e.size(); ++j)
      if (key(e[j]) > key(e[i])) std::swap(e[i], e[j]);
}

// Restraint r's slots with their values divided by MONOmers; with
// flagged_only, slots whose flag is 0 are left out.
void gather(const NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t r, std::int64_t& counter,
            bool flagged_only, std::vector<Entry>& out) {
  const KaloWords& k = s.kalo;
  const double m = mono(s, r);
  out.clear();
  kalo_slots(s, equiv, r, [&](std::int64_t a, std::int64_t b) {
    // The counter moves on before any slot is left out, so it stays in step with the store even
    // when flagged slots are dropped.
    const std::int64_t slot = counter++;
    if (slot >= k.KALO_NPAIRS) return;  // the store is checked before every walk
    if (flagged_only && k.KALO_PAIRFLAG[slot] < 1) return;
    out.push_back(Entry{k.KALO_PAIRVALUE[slot] / m, 1.0, a, b, slot});
  });
}

// The retained count of a partial assignment over entries in their order:
// fraction(k) and distance(k) of entry k.  A count that the cut-off makes
// negative is 0 and marked, so that nothing is retained and nothing said.
template <class Frac, class Dist>
std::int64_t retained(std::size_t n, double level, double cutoff, Frac fraction, Dist distance, bool& negative) {
  // Example: level 0.95, cut-off 5, shares 0.7, 0.2, 0.1 at distances 2, 3, 6. The sums are 0.7,
  // 0.9 and 1.0, so the loop stops with m = 3; the last distance, 6, is beyond the cut-off, and 2
  // pairs are retained.
  std::int64_t m = 0;
  double d = 0.0, sum = 0.0;
  if (level > 0.0) {
    for (std::size_t k = 0; k < n; ++k) {
      // Tests the distance of the entry before this one, since d is updated further down. The
      // entry that crosses the cut-off is therefore already counted when the loop ends.
      if (d > cutoff) break;
      sum += fraction(k);
      d = distance(k);
      m = static_cast<std::int64_t>(k) + 1;
      // Written as a negated comparison so that a sum that is not a number also ends the loop.
      if (!(sum < level)) break;
    }
  }
  // Takes back the entry that crossed the cut-off. If no entry was counted and the cut-off is
  // below 0, d is still 0 and m becomes -1, the case reported through negative.
  if (d > cutoff) m -= 1;
  negative = m < 0;
  return std::max<std::int64_t>(m, 0);
}

// Compares segment and residue identifiers only; the residue name plays no part.
bool same_residue(std::int64_t x, std::int64_t y) {
  const Mtf& m = mtf();
  return m.SEGID(x) == m.SEGID(y) && m.RESID(x) == m.RESID(y);
}

// The selection of one atom: segid, resid and name, quoted unless a quote is in them.
std::string atom_selection(std::int64_t x, const std::string& name) {
  const Mtf& m = mtf();
  // The atom name goes in as given. The caller quotes a real name and leaves a "%" name bare.
  return "segid " + quote_name(m.SEGID(x)) + " and resid " + quote_name(m.RESID(x)) + " and name " + name;
}

// Accepts capitals, digits, the prime and "%", after dropping trailing blanks: "HB% " passes,
// while a name with a lower-case letter or "+" does not.
bool plain_pseudo(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char ch : name)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '\'' || ch == '%')) return false;
  return true;
}

}  // namespace

// Counts by running the same walk that fills and reads the store, so the sizes cannot drift from
// the walks as long as equiv is unchanged.
std::int64_t kalo_slot_count(const NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t r) {
  std::int64_t n = 0;
  kalo_slots(s, equiv, r, [&](std::int64_t, std::int64_t) { ++n; });
  return n;
}

// Sets the two sizes without allocating. kalo_pair_store calls it first and then takes the array
// length from KALO_NPAIRS.
void alldsp(NoeStore& s, std::span<const std::int64_t> equiv) {
  const auto [total, most] = count_slots(s, equiv);
  s.kalo.KALO_MAXPAIRS = most;
  wrout(" ALLDSP: making space for " + ff::I(total, 5) + " distances");
  s.kalo.KALO_NPAIRS = total;
  wrout(" ALLDSP: maximum number of selections " + ff::I(most, 5));
}

// Returns true only when the store was built in this call, with values 0 and flags 1. Call it
// before any walk over the store, because a change of the restraints or of the equivalence groups
// changes the number of slots.
bool kalo_pair_store(NoeStore& s, std::span<const std::int64_t> equiv) {
  KaloWords& k = s.kalo;
  if (k.KALO_PAIRVALUE.allocated()) {
    const auto [total, most] = count_slots(s, equiv);
    if (total == k.KALO_NPAIRS && most <= k.KALO_MAXPAIRS && k.KALO_PAIRFLAG.allocated()) return false;
    wrout(" ANALyse: the restraints have " + ff::I(total, 0) + " pair slots, the store " + ff::I(k.KALO_NPAIRS, 0) +
          "; the store is built again");
    k.KALO_PAIRVALUE.reset();
    k.KALO_PAIRFLAG.reset();
    // The accumulated values go with the old arrays, so the count of structures must start again
    // too.
    k.KALO_NACCUM = 0;
  }
  alldsp(s, equiv);
  k.KALO_PAIRVALUE = HeapArray<double>(k.KALO_NPAIRS);
  k.KALO_PAIRFLAG = HeapArray<std::int64_t>(k.KALO_NPAIRS);
  std::fill(k.KALO_PAIRVALUE.span().begin(), k.KALO_PAIRVALUE.span().end(), 0.0);
  // Flag 1 means the pair takes part. noeprg and noetrf clear flags, and amblis leaves out the
  // cleared slots.
  std::fill(k.KALO_PAIRFLAG.span().begin(), k.KALO_PAIRFLAG.span().end(), 1);
  return true;
}

// Adds the current coordinates to the store, one value d^-p per slot. KALO_NACCUM must already
// include this structure, because it serves as the weight C of the running means.
void ambacc(NoeStore& s, std::span<const std::int64_t> equiv, std::string_view mode) {
  KaloWords& k = s.kalo;
  const Coord& c = coord();
  const double C = static_cast<double>(k.KALO_NACCUM);
  std::int64_t I = 0;
  // The arithmetic mean of the coordinates of x's group.
  auto centre = [&](std::int64_t x, double g[3]) {
    g[0] = g[1] = g[2] = 0.0;
    double n = 0.0;
    std::int64_t j = x;
    bool more = false;
    do {
      g[0] += c.X(j), g[1] += c.Y(j), g[2] += c.Z(j), n += 1.0;
      nexthy(j, equiv, more);
    } while (more);
    for (int q = 0; q < 3; ++q) g[q] /= n;
  };
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    const double p = avex(s, r);
    const bool centred = s.AVER[static_cast<std::size_t>(s.NOE_CLASS[r])] == noe_code::CENT;
    kalo_slots(s, equiv, r, [&](std::int64_t a, std::int64_t b) {
      double v = 1.0;
      // In FREQ mode every slot gets the value 1 and no coordinate is read, so the pairs of a
      // restraint share it equally.
      if (mode != "FREQ") {
        if (centred) {
          double ga[3], gb[3];
          centre(a, ga);
          centre(b, gb);
          const double d2 = (ga[0] - gb[0]) * (ga[0] - gb[0]) + (ga[1] - gb[1]) * (ga[1] - gb[1]) +
                            (ga[2] - gb[2]) * (ga[2] - gb[2]);
          // d2 is a squared distance, hence the exponent p/2: for p = 6 a distance of 2 gives
          // 1/4^3 = 1/64.
          v = 1.0 / std::pow(d2, p / 2.0);
        } else {
          // Sums d^-p over every atom pair of the two groups, so a slot of two methyl groups adds
          // nine terms. The sum is not divided by the number of terms.
          v = 0.0;
          std::int64_t x = a;
          bool mx = false;
          do {
            if (!initia(x, c.X, c.Y, c.Z)) wrndie(-5, "ATMCHK", "Unknown coordinates");
            std::int64_t y = b;
            bool my = false;
            do {
              if (!initia(y, c.X, c.Y, c.Z)) wrndie(-5, "ATMCHK", "Unknown coordinates");
              const double dx = c.X(x) - c.X(y), dy = c.Y(x) - c.Y(y), dz = c.Z(x) - c.Z(y);
              v += 1.0 / std::pow(dx * dx + dy * dy + dz * dz, p / 2.0);
              nexthy(y, equiv, my);
            } while (my);
            nexthy(x, equiv, mx);
          } while (mx);
        }
      }
      ++I;
      if (I > k.KALO_NPAIRS) {
        wrout(" AMBACC: incompatible array dimensions: " + ff::I(I, 8) + ff::I(k.KALO_NPAIRS, 8));
        return;
      }
      double& o = k.KALO_PAIRVALUE[I - 1];
      // The first structure replaces what is stored instead of being combined with it. Fresh slots
      // hold 0, and in AVER mode 0 raised to -1/p would be infinite.
      if (mode == "FREQ" || mode == "SING" || C == 1.0) o = v;
      else if (mode == "MINI") o = std::max(o, v);
      else if (mode == "ACCU") o = (v + (C - 1.0) * o) / C;
      else if (mode == "AVER")
        o = std::pow((std::pow(v, -1.0 / p) + (C - 1.0) * std::pow(o, -1.0 / p)) / C, -p);
    });
  }
  wrout(" AMBACC: read in " + ff::I(I, 5) + " distances in mode " + std::string(mode));
}

// Leaves its result in the RMSD array: summed shares for 'R' and 'V', share-weighted mean shifts
// for 'F'. amblis reads that same array as the atoms' shifts, so a later 'R' or 'V' run replaces
// what 'F' put there.
void kalo_statistics(NoeStore& s, std::span<const std::int64_t> equiv, char kind) {
  const std::int64_t natom = mtf().NATOM;
  Cnstd& c = cnstd();
  c.RMSD.ensure(natom);
  std::vector<double> W(static_cast<std::size_t>(natom + 1), 0.0);
  for (std::int64_t i = 1; i <= natom; ++i) c.RMSD(i) = 0.0;
  std::vector<Entry> e;
  e.reserve(static_cast<std::size_t>(s.kalo.KALO_MAXPAIRS));
  std::int64_t counter = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    const double p = avex(s, r);
    // Must come before any continue, because it moves the counter past this restraint's slots.
    // Slots with flag 0 are included here.
    gather(s, equiv, r, counter, false, e);
    double S = 0.0;
    for (const Entry& x : e) S += x.c;
    // The negated test also catches a sum that is not a number. A fresh store, all zeros, ends
    // here for every restraint.
    if (e.empty() || !(S > 0.0)) {
      wrout(" %AMBLIS-ERR: problem with restraint " + restraint_numbers(r, s.NOE_PEAK[r]));
      continue;
    }
    const double D = std::max(std::pow(S, -1.0 / p), 1e-10);
    const std::int64_t t = s.NOE_TEST[r];
    // A shift of -999 or below marks a peak without a value in that dimension.
    const bool present = s.NOE_PPM1[r] > -999.0 && s.NOE_PPM2[r] > -999.0;
    const bool included = kind == 'R' ? t != 0 : kind == 'V' ? t == 0 : t > 0 && present;
    if (!included) continue;
    for (const Entry& x : e) {
      const double d = std::max(std::pow(x.c, -1.0 / p), 1e-10);
      // This is the pair's share c/S written with distances: values 3 and 1 give S = 4 and shares
      // 0.75 and 0.25. A pair with value 0 has an infinite distance and a share of 0.
      const double f = std::pow(D / d, p);
      if (kind == 'F') {
        c.RMSD(x.a) += s.NOE_PPM1[r] * f;
        c.RMSD(x.b) += s.NOE_PPM2[r] * f;
      } else {
        c.RMSD(x.a) += f;
        c.RMSD(x.b) += f;
      }
      W[static_cast<std::size_t>(x.a)] += f;
      W[static_cast<std::size_t>(x.b)] += f;
    }
  }
  if (kind == 'F')
    for (std::int64_t i = 1; i <= natom; ++i) {
      const double w = W[static_cast<std::size_t>(i)];
      // Example: an atom with share 0.75 in a peak at 8.0 and 0.25 in one at 4.0 gets (6.0 + 1.0)
      // / 1.0 = 7.0. Atoms without a share get -9999, which lies below the -999 limit and is read
      // as unknown in amblis.
      c.RMSD(i) = w > 1e-10 ? c.RMSD(i) / w : -9999.0;
    }
}

// Builds one name for the whole group: HB1, HB2, HB3 give "HB% ", with the "%" where the names
// differ. On false, name holds the plain atom name, so callers may use it without looking at the
// result.
bool psunam(std::int64_t x, std::span<const std::int64_t> equiv, std::string& name) {
  const Mtf& m = mtf();
  const std::string nx = field4(m.NAME(x)).substr(0, 4);
  name = m.NAME(x);
  std::vector<std::string> others;
  std::int64_t j = x;
  bool more = false;
  nexthy(j, equiv, more);
  while (more) {
    others.push_back(field4(m.NAME(j)).substr(0, 4));
    nexthy(j, equiv, more);
  }
  std::size_t b = 4;
  for (const std::string& o : others) {
    // Members with the same name say nothing about the varying position, so the first differing
    // name decides it. If all names agree, or x stands alone, b stays 4 and there is no pseudo
    // name.
    if (o == nx) continue;
    for (std::size_t q = 0; q < 4; ++q)
      if (o[q] != nx[q]) {
        b = q;
        break;
      }
    break;
  }
  if (b == 4) return false;
  // The varying position must hold a character in every member; "HB" grouped with "HB1" gets no
  // "%".
  if (nx[b] == ' ') return false;
  for (const std::string& o : others)
    if (o[b] == ' ') return false;
  // Only the last character may vary. HG11 grouped with HG21 differs at the third position with a
  // "1" behind it, so the plain name is kept.
  if (b < 3 && nx[b + 1] != ' ') return false;
  name = nx;
  name[b] = '%';
  return true;
}

// Returns the selection text of x's equivalence group. Without a usable "%" name it lists the
// members joined by OR; the first line opens two parentheses and the last closes two, so the
// caller can join whole groups with its own OR.
std::vector<std::string> rxwra2(std::int64_t x, std::span<const std::int64_t> equiv, std::string_view mode) {
  std::vector<std::string> lines;
  std::string pseudo;
  // The "%" must stay unquoted to match the group; a name with other characters takes the member form.
  if (mode == "PSEU" && psunam(x, equiv, pseudo) && plain_pseudo(pseudo)) {
    lines.push_back("   (  " + atom_selection(x, pseudo) + ")");
    return lines;
  }
  const Mtf& m = mtf();
  std::vector<std::int64_t> members;
  std::int64_t j = x;
  bool more = false;
  do {
    members.push_back(j);
    nexthy(j, equiv, more);
  } while (more);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const bool last = k + 1 == members.size();
    if (k > 0) lines.push_back("     OR ");
    lines.push_back((k == 0 ? "   (( " : "    ( ") + atom_selection(members[k], quote_name(m.NAME(members[k]))) +
                    (last ? "))" : ")"));
  }
  return lines;
}

// Goes through all restraints, whatever their class, because the store can only be read in step
// and NOE_TAVG is set along the way. The class, possibility and from/to tests come later and
// decide only what is printed.
void amblis(NoeStore& s, std::span<const std::int64_t> equiv, std::span<const std::int64_t> from,
            std::span<const std::int64_t> to, const KaloListing& l, std::int64_t cls) {
  if (s.NOE_COUNT < 1) return;
  const KaloWords& k = s.kalo;
  const Mtf& m = mtf();
  Cnstd& crd = cnstd();
  crd.RMSD.ensure(m.NATOM);
  auto shift = [&](std::int64_t a) { return crd.RMSD(a); };
  auto flag = [](std::span<const std::int64_t> f, std::int64_t a) { return f[static_cast<std::size_t>(a - 1)] > 0; };
  std::vector<Entry> e;
  e.reserve(static_cast<std::size_t>(k.KALO_MAXPAIRS));
  std::int64_t counter = 0;
  bool header = false;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    const double p = avex(s, r);
    // A restraint of the chosen test set is treated as not satisfied: it is marked "-", falls
    // under VIOL, and no pair is kept for it by force.
    const std::int64_t t = s.in_test_set(r) ? 0 : s.NOE_TEST[r];
    gather(s, equiv, r, counter, true, e);
    const double ppm1 = s.NOE_PPM1[r], ppm2 = s.NOE_PPM2[r];
    const bool shifts = ppm1 > -999.0 && ppm2 > -999.0;
    // Both widths are divisors below, so one zero width switches the weighting off for the whole
    // restraint.
    if (l.del1 * l.del2 != 0.0 && shifts)
      for (Entry& x : e) {
        if (shift(x.a) <= -999.0 || shift(x.b) <= -999.0) continue;
        const double d1 = shift(x.a) - ppm1, d2 = shift(x.b) - ppm2;
        // Gaussian weight by shift difference. With del1 = 0.02, a pair that is 0.02 off in the
        // first dimension and exact in the second gets exp(-1), about 0.37. Pairs with an unknown
        // shift keep weight 1.
        x.w = std::exp(-d1 * d1 / (l.del1 * l.del1) - d2 * d2 / (l.del2 * l.del2));
      }
    double S = 0.0;
    for (const Entry& x : e) S += x.c * x.w;
    // No slot left, or nothing accumulated: no share can be given.
    if (e.empty() || !(S > 0.0)) {
      wrout(" %AMBLIS-ERR: problem with restraint " + restraint_numbers(r, s.NOE_PEAK[r]));
      continue;
    }
    // The order matters beyond looks: retained takes entries from the front until the level is
    // reached. Sorted, these are the strongest pairs; unsorted, they are the first slots.
    if (l.sort && e.size() >= 2) order(e, [](const Entry& x) { return x.c * x.w; });
    if (shift(e[0].a) > -999.0 && shift(e[0].b) > -999.0 && shifts && l.del1 != 0.0 && l.del2 != 0.0) {
      double A = 0.0, B = 0.0;
      // A and B are the shifts averaged over the pairs by share. NOE_TAVG is then 1 when both meet
      // the peak exactly and falls towards 0 as they move away.
      for (const Entry& x : e) A += shift(x.a) * x.c * x.w / S, B += shift(x.b) * x.c * x.w / S;
      s.NOE_TAVG[r] = std::exp(-(A - ppm1) * (A - ppm1) / (l.del1 * l.del1) - (B - ppm2) * (B - ppm2) / (l.del2 * l.del2));
    } else {
      s.NOE_TAVG[r] = 0.0;
    }
    // Bounds the value from below so that a pair with value 0 still gets a finite distance, about
    // 46.4 for p = 6.
    auto dist = [&](const Entry& x) { return std::pow(std::max(x.c, 1e-10), -1.0 / p); };
    bool negative = false;
    std::int64_t mr = retained(
        e.size(), k.KALO_LEVEL, k.KALO_CUTOFF, [&](std::size_t q) { return e[q].c * e[q].w / S; },
        [&](std::size_t q) { return dist(e[q]); }, negative);
    if (mr == 0 && !negative && t > 0) {
      wrout(" %AMBLIS-ERR: no distance < ambcut, one kept, at " + restraint_numbers(r, s.NOE_PEAK[r]));
      mr = 1;
    }
    const auto M = static_cast<std::size_t>(mr);
    std::int64_t P = mr;
    // Except in ALL mode, pairs between the same two residues count as one possibility. P starts
    // at 1 for the last pair and grows for each pair that no later one repeats, in either
    // direction: A-B, B-A, A-C gives 2.
    if (trim4(k.KALO_ANALMODE) != "ALL" && mr >= 2) {
      P = 1;
      for (std::size_t i = 0; i + 1 < M; ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < M && !later; ++j)
          later = (same_residue(e[i].a, e[j].a) && same_residue(e[i].b, e[j].b)) ||
                  (same_residue(e[i].a, e[j].b) && same_residue(e[i].b, e[j].a));
        if (!later) ++P;
      }
    }
    bool F = false;
    // The restraint is judged as a whole: i and j run separately over the retained pairs, and
    // either side may supply the from atom.
    for (std::size_t i = 0; i < M && !F; ++i)
      for (std::size_t j = 0; j < M && !F; ++j)
        F = (flag(from, e[i].a) && flag(to, e[j].b)) || (flag(from, e[i].b) && flag(to, e[j].a));
    const std::string marker = t != 0 ? " + " : " - ";
    if (l.word == "LIST" && !header) {
      header = true;
      print(std::string(" X ") + "peakno" + "     assignment 1   " + "     assignment 2   " + "d_ave " +
            "   volume " + "lower " + "upper " + "   Hppm1 " + "   Hppm2 " + "   Pppm1 " + "   Pppm2 " + "   Contr" +
            " Nps");
    }
    if (!F || P < k.KALO_POSSMIN || P > k.KALO_POSSMAX || s.NOE_CLASS[r] != cls || M == 0) continue;
    const Entry* sel = e.data();
    if (l.word == "LIST") {
      for (std::size_t q = 0; q < M; ++q) {
        const Entry& x = sel[q];
        auto atom = [&](std::int64_t a) {
          std::string n;
          // The result is not needed: without a pseudo name, n holds the plain atom name.
          psunam(a, equiv, n);
          return " " + field4(m.SEGID(a)) + " " + field4(m.RESID(a)) + " " + field4(m.RESNAME(a)) + " " + field4(n);
        };
        print(marker + ff::I(s.NOE_PEAK[r], 5) + atom(x.a) + atom(x.b) + ff::F(dist(x), 6, 2) +
              ff::E(s.NOE_VOLUME[r], 10, 3) + ff::F(s.NOE_DISTANCE[r] - s.NOE_LOWER_ERROR[r], 6, 2) +
              ff::F(s.NOE_DISTANCE[r] + s.NOE_HIGHER_ERROR[r], 6, 2) + ff::F(shift(x.a), 9, 3) +
              ff::F(shift(x.b), 9, 3) + ff::F(ppm1, 9, 3) + ff::F(ppm2, 9, 3) + ff::E(x.c * x.w / S, 10, 3) +
              ff::E(x.w, 10, 3) + ff::I(P, 4));
      }
      continue;
    }
    // With the list word NONE the walk ends here for each restraint, so SILEnt updates NOE_TAVG
    // and prints no listing.
    if (l.word != "REST" && l.word != "OR-R") continue;
    const std::string d = trim4(l.dispo);
    if (!(d == "ALL" || (d == "SATI" && t != 0) || (d == "VIOL" && t == 0))) continue;
    auto lines = [&](std::int64_t a) {
      for (const std::string& line : rxwra2(a, equiv, "PSEU")) print(line);
    };
    const std::string distance_line =
        " " + ff::F_wide(s.NOE_DISTANCE[r], 10, 3) + ff::F_wide(s.NOE_LOWER_ERROR[r], 10, 3) +
        ff::F_wide(s.NOE_HIGHER_ERROR[r], 10, 3) + " peak " + I_wide(s.NOE_PEAK[r], 5) + " weight " +
        ff::E(s.NOE_WEIGHT[r], 12, 5) + " volume " + ff::E(s.NOE_VOLUME[r], 12, 5) + " ppm1 " +
        ff::F_wide(ppm1, 10, 3) + " ppm2 " + ff::F_wide(ppm2, 10, 3);
    if (l.word == "REST") {
      auto side = [&](bool i_side) {
        std::vector<std::int64_t> atoms;
        // REST gathers each side on its own, so the pairing is not kept: pairs A-B and C-D come
        // out as (A or C)(B or D), which also covers A-D. The OR-R form below writes every pair
        // separately.
        for (std::size_t q = 0; q < M; ++q) atoms.push_back(i_side ? sel[q].a : sel[q].b);
        // std::unique removes only neighbouring repeats, so the atoms must be sorted first.
        // Decreasing order also fixes the order of the OR lines.
        std::sort(atoms.begin(), atoms.end(), std::greater<>());
        atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
        for (std::size_t q = 0; q < atoms.size(); ++q) {
          if (q > 0) print("  OR ");
          lines(atoms[q]);
        }
      };
      print(" ASSI (");
      side(true);
      print(" )(");
      side(false);
      print(" )");
      print(distance_line);
    } else {
      for (std::size_t q = 0; q < M; ++q) {
        print(std::string(q == 0 ? " ASSI {" : " OR {") + I_wide(s.NOE_PEAK[r], 5) + "}");
        lines(sel[q].a);
        lines(sel[q].b);
        // The distances and the peak data belong to the whole restraint and are written once,
        // after its first pair; the OR pairs carry only their peak number.
        if (q == 0) print(distance_line);
      }
    }
  }
}

namespace {

// Partial assignments of the check, purge and transfer, computed once per call.
struct Assignments {
  std::vector<std::int64_t> first;     // [r]: first slot (0-based); [N+1] one past the last
  std::vector<std::int64_t> count;     // [r]: retained pairs
  std::vector<bool> said;              // [r]: the "one kept" line belongs to r
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // retained atom pairs, at first[r] onwards
};

// Gives the check, purge and transfer one fixed view of the assignments, so flags and NOE_TEST
// changed during those loops do not alter it. No shift weights enter, and slots with flag 0 still
// count.
Assignments assign_all(const NoeStore& s, std::span<const std::int64_t> equiv) {
  const KaloWords& k = s.kalo;
  const std::int64_t N = s.NOE_COUNT;
  Assignments as;
  as.first.assign(static_cast<std::size_t>(N + 2), 0);
  as.count.assign(static_cast<std::size_t>(N + 1), 0);
  as.said.assign(static_cast<std::size_t>(N + 1), false);
  as.pairs.assign(static_cast<std::size_t>(k.KALO_NPAIRS), {0, 0});
  std::vector<Entry> e;
  e.reserve(static_cast<std::size_t>(k.KALO_MAXPAIRS));
  std::int64_t counter = 0;
  for (std::int64_t r = 1; r <= N; ++r) {
    as.first[static_cast<std::size_t>(r)] = counter;
    gather(s, equiv, r, counter, false, e);
    const double p = avex(s, r);
    // The pairs are saved in this sorted order, strongest first, and not in slot order. Code that
    // needs the slot of a pair must walk with each_slot.
    order(e, [](const Entry& x) { return x.c; });
    double S = 0.0;
    for (const Entry& x : e) S += x.c;
    const double D = std::max(std::pow(S, -1.0 / p), 1e-10);
    auto dist = [&](std::size_t q) { return std::max(std::pow(e[q].c, -1.0 / p), 1e-10); };
    bool negative = false;
    std::int64_t m = retained(
        e.size(), k.KALO_LEVEL, k.KALO_CUTOFF, [&](std::size_t q) { return std::pow(D / dist(q), p); }, dist,
        negative);
    if (m == 0 && !negative) {
      as.said[static_cast<std::size_t>(r)] = true;
      // A restraint without slots has no pair to keep, so its count stays 0 although the line is
      // still due.
      if (!e.empty()) m = 1;
    }
    as.count[static_cast<std::size_t>(r)] = m;
    for (std::int64_t q = 0; q < m; ++q)
      as.pairs[static_cast<std::size_t>(as.first[static_cast<std::size_t>(r)] + q)] = {e[static_cast<std::size_t>(q)].a,
                                                                                         e[static_cast<std::size_t>(q)].b};
  }
  // Closes the table, so that first[r + 1] - first[r] is the number of slots for the last
  // restraint too.
  as.first[static_cast<std::size_t>(N + 1)] = counter;
  return as;
}

// A pair has no direction: (3, 7) and (7, 3) are the same contact.
bool joins(std::pair<std::int64_t, std::int64_t> x, std::int64_t a, std::int64_t b) {
  return (x.first == a && x.second == b) || (x.first == b && x.second == a);
}

// The frame of the three: r = 1 .. N-1 with its "one kept" line, then f(r).
template <class F>
void each_first(const NoeStore& s, const Assignments& as, F&& f) {
  for (std::int64_t r = 1; r < s.NOE_COUNT; ++r) {
    if (as.said[static_cast<std::size_t>(r)])
      wrout(" no distance < ambcut, one kept, at " + restraint_numbers(r, s.NOE_PEAK[r]));
    f(r);
  }
}

// The atom pairs of restraint s's slots, in slot order.
template <class F>
void each_slot(const NoeStore& s, std::span<const std::int64_t> equiv, const Assignments& as, std::int64_t r, F&& f) {
  // Starting at first[r] allows one restraint to be walked alone, without going through those
  // before it.
  std::int64_t slot = as.first[static_cast<std::size_t>(r)];
  kalo_slots(s, equiv, r, [&](std::int64_t a, std::int64_t b) {
    if (slot < s.kalo.KALO_NPAIRS) f(slot, a, b);
    ++slot;
  });
}

}  // namespace

// Two active restraints are duplicates when they retain the same number of pairs and every pair of
// one is found in the other, in any order. The comparison runs over all classes; the loser gets
// NOE_TEST 0.
void noechk(NoeStore& s, std::span<const std::int64_t> equiv) {
  const Assignments as = assign_all(s, equiv);
  auto retained_of = [&](std::int64_t r) {
    const auto f = static_cast<std::size_t>(as.first[static_cast<std::size_t>(r)]);
    return std::span<const std::pair<std::int64_t, std::int64_t>>(as.pairs.data() + f,
                                                                  static_cast<std::size_t>(as.count[static_cast<std::size_t>(r)]));
  };
  each_first(s, as, [&](std::int64_t r) {
    const auto mr = as.count[static_cast<std::size_t>(r)];
    if (mr < 1) return;
    for (std::int64_t t = r + 1; t <= s.NOE_COUNT; ++t) {
      // Tested again for each t, because an earlier r may already have switched t off.
      if (!(s.NOE_TEST[r] > 0 && s.NOE_TEST[t] > 0)) continue;
      if (as.count[static_cast<std::size_t>(t)] != mr) continue;
      std::int64_t matches = 0;
      for (const auto& x : retained_of(r))
        for (const auto& y : retained_of(t)) matches += joins(x, y.first, y.second) ? 1 : 0;
      if (matches < mr) continue;
      const double wr = s.NOE_LOWER_ERROR[r] + s.NOE_HIGHER_ERROR[r];
      const double wt = s.NOE_LOWER_ERROR[t] + s.NOE_HIGHER_ERROR[t];
      const std::string numbers =
          restraint_numbers(r, s.NOE_PEAK[r]) + "  " + restraint_numbers(t, s.NOE_PEAK[t]);
      // The restraint with the wider error range goes. With widths 1.0 for r and 0.6 for t, r is
      // switched off and its search ends; with equal widths the later one, t, goes and r is
      // compared further.
      if (wr > wt) {
        s.NOE_TEST[r] = 0;
        wrout(" Duplicate restraint removed (1): " + numbers);
        return;
      }
      s.NOE_TEST[t] = 0;
      wrout(" Duplicate restraint removed (2): " + numbers);
    }
  });
}

// A source restraint with exactly one retained pair explains that contact. The pair is then
// switched off in every active restraint of class dst that comes later in the store; earlier ones
// are not touched.
void noeprg(NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t src, std::int64_t dst) {
  const Assignments as = assign_all(s, equiv);
  each_first(s, as, [&](std::int64_t r) {
    if (s.NOE_CLASS[r] != src || s.NOE_TEST[r] <= 0 || as.count[static_cast<std::size_t>(r)] != 1) return;
    const auto single = as.pairs[static_cast<std::size_t>(as.first[static_cast<std::size_t>(r)])];
    for (std::int64_t t = r + 1; t <= s.NOE_COUNT; ++t) {
      if (s.NOE_CLASS[t] != dst || s.NOE_TEST[t] <= 0) continue;
      // Counts all slots, not the retained pairs. A restraint with a single slot would be left
      // with no pair at all.
      if (as.first[static_cast<std::size_t>(t + 1)] - as.first[static_cast<std::size_t>(t)] < 2) continue;
      each_slot(s, equiv, as, t, [&](std::int64_t slot, std::int64_t a, std::int64_t b) {
        if (!joins(single, a, b)) return;
        s.kalo.KALO_PAIRFLAG[slot] = 0;
        wrout(" NOEPRG: " + restraint_numbers(r, s.NOE_PEAK[r]) + " FROM " + restraint_numbers(t, s.NOE_PEAK[t]));
      });
    }
  });
}

// Picks its restraints as noeprg does but rewrites all flags of a restraint that holds the pair: 0
// for the pair, 1 for every other slot, including slots that were cleared before.
void noetrf(NoeStore& s, std::span<const std::int64_t> equiv, std::int64_t src, std::int64_t dst) {
  const Assignments as = assign_all(s, equiv);
  each_first(s, as, [&](std::int64_t r) {
    if (s.NOE_CLASS[r] != src || s.NOE_TEST[r] <= 0 || as.count[static_cast<std::size_t>(r)] != 1) return;
    const auto single = as.pairs[static_cast<std::size_t>(as.first[static_cast<std::size_t>(r)])];
    for (std::int64_t t = r + 1; t <= s.NOE_COUNT; ++t) {
      if (s.NOE_CLASS[t] != dst || s.NOE_TEST[t] <= 0) continue;
      // A first walk looks for the pair, since the second walk sets every flag. Without it,
      // restraints that lack the pair would lose the flags they had.
      bool holds = false;
      each_slot(s, equiv, as, t, [&](std::int64_t, std::int64_t a, std::int64_t b) { holds = holds || joins(single, a, b); });
      if (!holds) continue;
      each_slot(s, equiv, as, t, [&](std::int64_t slot, std::int64_t a, std::int64_t b) {
        s.kalo.KALO_PAIRFLAG[slot] = joins(single, a, b) ? 0 : 1;
      });
    }
  });
}

namespace {

// What ANALyse keeps between statements.
struct AnalyseLocals {
  std::string CLASS = "    ", CLASS2 = "    ";
};
AnalyseLocals& locals() {
  static AnalyseLocals l;
  return l;
}

// NOE_TEST holds the partitions while a test set is chosen.
bool refused(const NoeStore& s, std::string_view word) {
  // CHECk writes 0 into NOE_TEST, which would overwrite partition numbers; it is therefore turned
  // away while a test set is chosen.
  if (s.NOE_CV_SET <= 0) return false;
  wrout(" %ANALyse-ERR: " + std::string(word) + " refused: NOE_TEST holds the partitions of the test set" +
        ff::I(s.NOE_CV_SET, 6) + "; nothing changed");
  return true;
}

// NumberPOSsible and residueRANGe: MINI, MAXI, and NUMB for both (the maximum first).
struct MinMaxPrompts {
  const char *block, *mini, *maxi, *numb;
};
void min_max_block(const MinMaxPrompts& pr, std::int64_t& lo, std::int64_t& hi) {
  const std::string p(pr.block);
  pusend(p);
  Reader& rd = rdr();
  rd.PARSER_DONE = false;
  while (!rd.PARSER_DONE) {
    nextwd(p);
    const std::string key = word_key(4);
    if (key == "MINI") {
      nexti(pr.mini, lo);
    } else if (key == "MAXI") {
      nexti(pr.maxi, hi);
    } else if (key == "NUMB") {
      nexti(pr.numb, hi);
      // The value is read into hi and copied, so NUMB 3 gives the range 3 to 3.
      lo = hi;
    } else {
      chkend(p, rd.PARSER_DONE);
    }
  }
  // The flag is shared with the calling loop. Left true, the END of this block would end the
  // ANALyse statement as well.
  rd.PARSER_DONE = false;
}

}  // namespace

// Reads the words up to END. Statistics, check, purge and transfer run as soon as their word is
// read; listing and accumulation wait for END, so options given after the word still count. The
// last listing or accumulation word decides which of them is done.
void analrs(std::span<std::int64_t> equiv, std::span<std::int64_t> from, std::span<std::int64_t> to) {
  NoeStore& s = noe_store();
  KaloWords& k = s.kalo;
  AnalyseLocals& l = locals();
  auto all_atoms = [&] {
    std::fill(from.begin(), from.end(), 1);
    std::fill(to.begin(), to.end(), 1);
  };
  all_atoms();
  KaloListing listing;
  // PARA stands for no action: a statement that only sets options ends without listing or
  // accumulating.
  std::string action = "PARA", accmod = "PARA";
  kalo_pair_store(s, equiv);
  const std::string prompt = "ANALyse_restraints>";
  pusend(prompt);
  Reader& rd = rdr();
  rd.PARSER_DONE = false;
  auto accumulate = [&](const char* acc, const char* mode, bool count) {
    k.KALO_ACCMODE = acc;
    // Counts this structure at once, well before ambacc uses the number. SING and FREQ set it to
    // 1, so ambacc overwrites the store.
    k.KALO_NACCUM = count ? k.KALO_NACCUM + 1 : 1;
    accmod = mode;
    action = "ACCU";
  };
  auto list = [&](const char* word, bool sort) {
    nexta4("class-name=", l.CLASS);
    k.KALO_LISTMODE = word;
    listing.sort = sort;
    action = "ASSI";
  };
  bool whole = true;  // false once a selection was refused: then nothing is done at the end
  auto selection = [&](std::span<std::int64_t> flags) {
    // Clears the default of all atoms first. A refused selection sets whole to false, and the
    // final action is then skipped.
    std::fill(flags.begin(), flags.end(), 0);
    std::int64_t n = 0;
    read_atom_selection("ANALyse", flags, n).note(whole);
  };
  while (!rd.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-kalo-analyse");
    } else if (key == "EQUI" || key == "UNRE") {
      eqvgrp(equiv);
    } else if (key == "LEVE") {
      nextf("assignment-LEVEl: ", k.KALO_LEVEL);
    } else if (key == "CUTO") {
      nextf("CUTOff: ", k.KALO_CUTOFF);
    } else if (key == "DEL1") {
      nextf("DEL1 (F1): ", listing.del1);
    } else if (key == "DEL2") {
      nextf("DEL2 (F2): ", listing.del2);
    } else if (key == "DISP") {
      nexta4("DISPosition (SATI/VIOL/ALL): ", listing.dispo);
    } else if (key == "MODE") {
      // The word is padded to four characters for reading and stored trimmed.
      std::string mode = field4(k.KALO_ANALMODE);
      nexta4("MODE: ", mode);
      k.KALO_ANALMODE = trim4(mode);
    } else if (key == "MINN") {
      nexti("Minimum number of possibilities: ", k.KALO_POSSMIN);
    } else if (key == "MAXN") {
      nexti("Maximum number of possibilities: ", k.KALO_POSSMAX);
    } else if (key == "NUMB" || key == "NPOS") {
      min_max_block({"NumberPOSsible>", "Minimum number of possibilities: ", "Maximum number of possibilities: ",
                     "Number of possibilities: "},
                    k.KALO_POSSMIN, k.KALO_POSSMAX);
    } else if (key == "RANG") {
      min_max_block({"residueRANGe>", "MINImum residue range: ", "MAXImum residue range: ", "Residue range: "},
                    k.KALO_RANGEMIN, k.KALO_RANGEMAX);
    } else if (key == "FROM") {
      selection(from);
    } else if (word_is("TO")) {
      selection(to);
    } else if (key == "RESE") {
      // Only frees the arrays. The next kalo_pair_store call builds them afresh, with all flags at
      // 1.
      k.KALO_PAIRFLAG.reset();
      k.KALO_PAIRVALUE.reset();
      k.KALO_NACCUM = 0;
      k.KALO_LEVEL = 1.0;
      k.KALO_POSSMAX = k.KALO_POSSMIN = 1;
      k.KALO_ANALMODE = "ALL";
      all_atoms();
    } else if (key == "ACCU") {
      accumulate("R-6", "ACCU", true);
    } else if (key == "AVER") {
      accumulate("AVER", "AVER", true);
    } else if (key == "MINI") {
      accumulate("MINI", "MINI", true);
    } else if (key == "SING") {
      accumulate("AVER", "SING", false);
    } else if (key == "FREQ") {
      accumulate("AVER", "FREQ", false);
    } else if (key == "FRQU" || key == "VSTA" || key == "RSTA") {
      nexta4("class-name=", l.CLASS);
      const char kind = key[0] == 'F' ? 'F' : key[0] == 'V' ? 'V' : 'R';
      for_matching(s, l.CLASS, [&](std::int64_t) {
        // Repeated before each use because an EQUI word earlier in the statement can have changed
        // the groups, and with them the slot count.
        kalo_pair_store(s, equiv);
        kalo_statistics(s, equiv, kind);
      });
    } else if (key == "CHEC") {
      nexta4("class-name=", l.CLASS);
      if (refused(s, "CHEC")) continue;
      for_matching(s, l.CLASS, [&](std::int64_t) {
        kalo_pair_store(s, equiv);
        noechk(s, equiv);
      });
    } else if (key == "PURG" || key == "TRAN") {
      nexta4("class-name=", l.CLASS);
      nexta4("class-name=", l.CLASS2);
      // The patterns may fit several classes, but source and target are one class each: the last
      // match.
      const std::int64_t src = last_matching(s, l.CLASS), dst = last_matching(s, l.CLASS2);
      for_matching(s, l.CLASS, [&](std::int64_t) {
        kalo_pair_store(s, equiv);
        if (key == "PURG") noeprg(s, equiv, src, dst);
        else noetrf(s, equiv, src, dst);
      });
    } else if (key == "SILE") {
      list("NONE", false);
    } else if (key == "LIST") {
      list("LIST", false);
    } else if (key == "SORT") {
      list("LIST", true);
    } else if (key == "REST") {
      list("REST", true);
    } else if (key == "OR-R") {
      list("OR-R", true);
    } else {
      chkend(prompt, rd.PARSER_DONE);
    }
  }
  rd.PARSER_DONE = false;
  if (!whole) return selection_refused("ANALyse", "nothing listed or accumulated");
  if (action == "ASSI") {
    listing.word = k.KALO_LISTMODE;
    for_matching(s, l.CLASS, [&](std::int64_t c) {
      kalo_pair_store(s, equiv);
      amblis(s, equiv, from, to, listing, c);
    });
  } else if (action == "ACCU") {
    // A store built here holds this structure alone.
    if (kalo_pair_store(s, equiv)) k.KALO_NACCUM = 1;
    // Reached after the store check, so the size and index printed are those of the arrays ambacc
    // fills.
    wrout(" using space of " + ff::I(k.KALO_NPAIRS, 8) + " at " + ff::I(k.KALO_PAIRVALUE.index(), 8));
    ambacc(s, equiv, accmod);
  }
}

// Fills the hooks through which the statement reaches this code: analrs for the analysis and
// calibr for the calibration.
void install_kalo_analysis() {
  KaloAnalysisHooks& h = kalo_analysis_hooks();
  h.analyse = analrs;
  h.calibrate = calibr;
}

namespace {
// The comma expression runs the installation during static initialisation and then yields true;
// the constant exists only for that effect.
const bool installed = (install_kalo_analysis(), true);
}  // namespace

}  // namespace zeb
