// Resolution bins (BINs=, BINResolution=, the shared boundaries and the bin of a reflection) and the STATistics table.
#include "xray/scaling/xstats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/constants.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/expression.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/database/xfunct.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/reflections/xreduce.hpp"

namespace zeb {

namespace {

constexpr double kNotSet = 1e-10;

// The boundaries 1/sqrt(shell(k)) for k from `from` down to 0, twelve per line.
void list_boundaries(std::span<const double> shell, std::int64_t from) {
  std::string line;
  int on_line = 0;
  // Boundaries fall with the index, so walking down from the last one lists the largest d first.
  // Callers pass n - 1 instead of n when the low limit is infinity, because shell(n) is then about
  // -1e-10 and has no square root.
  for (std::int64_t k = from; k >= 0; --k) {
    line += ff::F(1.0 / std::sqrt(shell[static_cast<std::size_t>(k)]), 6, 2);
    if (++on_line == 12) {
      wrout(line);
      line.clear();
      on_line = 0;
    }
  }
  if (on_line > 0) wrout(line);
}

}  // namespace

// Fills shell(0..n) with squared limits s*s in falling order: shell(0) belongs to `high`, shell(n)
// to `low`. Shells of equal reciprocal-space volume hold roughly equal numbers of reflections. For
// low = 0, high = 0.5 and n = 2 the middle radius is cbrt(0.0625) = 0.397, so shell(1) is 0.1575,
// or 2.52 A. Both limits exactly 0 mean "not set"; on either refusal shell is left untouched.
bool xmakebin(std::int64_t n, double low, double high, std::span<double> shell, std::int64_t mode) {
  if (low == 0.0 && high == 0.0) {
    wrndie(-1, "XMAKEBIN", " Fatal error -- BINResolution not specified. ");
    return false;
  }
  if (mode != 1) {
    wrndie(-1, "XMAKEBIN", " Fatal error -- binmode unknown. ");
    return false;
  }
  const auto volume = [](double x) { return 4.0 * PI / 3.0 * x * x * x; };
  // Negative as long as low < high, so adding i steps to the outer volume moves inwards.
  const double step = (volume(low) - volume(high)) / static_cast<double>(n);
  for (std::int64_t i = 0; i <= n; ++i) {
    // cbrt also takes the slightly negative volume that an infinite low limit or rounding can
    // leave at i = n, where pow would give NaN.
    const double r = std::cbrt(3.0 * (volume(high) + static_cast<double>(i) * step) / (4.0 * PI));
    shell[static_cast<std::size_t>(i)] = r * r;
  }
  // Both outer edges move out by 1e-10 so that a reflection lying exactly on a limit is not lost
  // to rounding in the cube root.
  shell[static_cast<std::size_t>(n)] -= 1e-10;
  shell[0] += 1e-10;
  if (timer().MESSAGE_LEVEL >= 10) {
    if (low > 1e-10) {
      wrout(" XMAKEBIN: using " + ff::I(n, 8) + " equal-volume bins between");
      wrout(ff::F(1.0 / high, 10, 4) + " and " + ff::F(1.0 / low, 10, 4) + " A resolution.");
      list_boundaries(shell, n);
    } else {
      wrout(" XMAKEBIN: using " + ff::I(n, 8) + " equal-volume bins between" + ff::F(1.0 / high, 10, 4) +
            " and infinity A resolution.");
      list_boundaries(shell, n - 1);
    }
  }
  return true;
}

// Linear search over the falling boundaries, giving 1 (highest resolution) to n, or 0 outside
// them. Both ends of a shell are inclusive and the first match wins: with boundaries 0.25, 0.16,
// 0.04, an s2 of exactly 0.16 goes to bin 1.
std::int64_t bin_of(double s2, std::int64_t n, std::span<const double> shell) {
  for (std::int64_t k = 1; k <= n; ++k)
    if (shell[static_cast<std::size_t>(k - 1)] >= s2 && s2 >= shell[static_cast<std::size_t>(k)]) return k;
  return 0;
}

Bins current_bins() {
  const XCrystD& d = dxcryst();
  Bins b;
  b.n = ixcryst().MBINS;
  b.low = d.BINRESLOW;
  b.high = d.BINRESHIGH;
  // n bins need n + 1 boundaries. The span points into the database's array, so a later rebuild of
  // the bins changes what it shows.
  b.shell = std::span<const double>(d.BINSHELL).first(static_cast<std::size_t>(b.n + 1));
  return b;
}

namespace {

// Call this after any change to the number of bins or to the limits; the boundaries are not
// derived on use.
void rebuild_bins() {
  XCrystD& d = dxcryst();
  (void)xmakebin(ixcryst().MBINS, d.BINRESLOW, d.BINRESHIGH, d.BINSHELL, ixcryst().BINMODE);  // a refusal is fatal there; the boundaries stay
}

void show_bins() {
  const XCrystD& d = dxcryst();
  const std::int64_t n = ixcryst().MBINS;
  // The stored limits are s = 1/d, hence the inversions below. An infinite low limit is stored as
  // a tiny negative number, which is neither "not set" nor greater than 0, and so reaches the last
  // branch.
  if (d.BINRESLOW == 0.0 && d.BINRESHIGH == 0.0) {
    wrout(" BINResolution is not set.");
  } else if (d.BINRESLOW > 0.0) {
    wrout(" BINRESolution: " + ff::F(1.0 / d.BINRESLOW, 7, 2) + " to " + ff::F(1.0 / d.BINRESHIGH, 7, 2));
    list_boundaries(d.BINSHELL, n);
  } else {
    wrout(" BINRESolution range: INFInity to " + ff::F(1.0 / d.BINRESHIGH, 7, 2));
    list_boundaries(d.BINSHELL, n - 1);
  }
}

// One limit of BINResolution= as s = 1/d; nothing for a word that is no number.
std::optional<double> read_limit() {
  nextwd("BINRESolution-limits=");
  if (rdr().CURRENT_WORD == "=") nextwd("BINRESolution-limits=");
  // Infinity becomes a small negative s rather than 0, because two limits of exactly 0 mean that
  // nothing was set.
  if (word_key(4) == "INFI") return -1e-10;
  // The word was read only to test it for INFInity; it goes back so that nextf can parse it as the
  // number.
  savewd();
  double dlim = 0.0;
  if (!nextf("RESOlution-limits=", dlim)) return std::nullopt;
  // Also catches zero and negative input, so the division below is always by at least 0.01 and s
  // is at most 100.
  if (dlim < 0.01) {
    dsperr("XRAY", "resolution limit too small - set to 0.01. ");
    dlim = 0.01;
  }
  return 1.0 / dlim;
}

}  // namespace

// Keeps MBINS within 1..BINSHELL_MAX, since BINSHELL has room for BINSHELL_MAX + 1 boundaries,
// then publishes the count and rebuilds the boundaries if limits are known.
void xray_bins() {
  XCrystI& x = ixcryst();
  nexti("BINs=", x.MBINS);
  if (x.MBINS <= 0) {
    x.MBINS = 1;
    wrndie(-1, "XRAY", " number of bins must be larger than 0.  Reset to 1. ");
  } else if (x.MBINS > BINSHELL_MAX) {
    wrndie(-1, "XRAY", " number of bins exceeds maximum.  Reset to maximum.  ");
    x.MBINS = BINSHELL_MAX;
  }
  declar_real("BIN_NUMBER", static_cast<double>(x.MBINS));
  const XCrystD& d = dxcryst();
  // Before any BINResolution both limits are 0 and there is nothing to build; the later
  // BINResolution statement then uses the new count.
  if (d.BINRESLOW != 0.0 && d.BINRESHIGH != 0.0) rebuild_bins();
}

void xray_binresolution() {
  nextwd("BINRESolution-limits=");
  if (rdr().CURRENT_WORD == "=") nextwd("BINRESolution-limits=");
  if (rdr().CURRENT_WORD == "?") {
    show_bins();
    return;
  }
  // The word read to look for "?" is the first limit, so it is handed back for read_limit.
  savewd();
  // Both limits are read; an unreadable one leaves the bins as they were.
  const std::optional<double> first = read_limit(), second = read_limit();
  if (!first || !second) return;
  const double a = *first, b = *second;
  XCrystD& d = dxcryst();
  // The limits may come in either order, since the smaller s is taken as the low one. "INFI 2.0"
  // gives -1e-10 and 0.5, stored as -2e-10 and 0.5 + 1e-10.
  d.BINRESLOW = std::min(a, b) - 1e-10;
  d.BINRESHIGH = std::max(a, b) + 1e-10;
  // Reached when both limits are INFInity: -1e-10 + 1e-10 is exactly 0. The replacement 0.0001 is
  // 1/10000 A and avoids a division by zero below.
  if (d.BINRESHIGH == 0.0) {
    dsperr("XRAY", "high resolution limit cant be infinity - set to 10000. ");
    d.BINRESHIGH = 0.0001;
  }
  if (d.BINRESLOW > 0.0) declar_real("BIN_RESOLUTION_LOW", 1.0 / d.BINRESLOW);
  else declar_string("BIN_RESOLUTION_LOW", "INFINITY");
  declar_real("BIN_RESOLUTION_HIGH", 1.0 / d.BINRESHIGH);
  rebuild_bins();
}

// ---- STATistics ----

namespace {

// Expressions and COMPlete columns count together towards this limit.
constexpr std::int64_t kMaxColumns = 20;

// One value column of the table. A COMPlete column has an empty program and is filled by
// completeness(); the others keep their own copy of the compiled items, because each expression is
// compiled into the same shared buffer.
struct Column {
  bool complete = false;
  std::vector<RpnCommand> program;  // the compiled expression
  std::int64_t depth = 0;
};

// Packs the three indices into one integer, 21 bits each. The offset 2^20 makes negative indices
// non-negative, so keys are unique for indices from -2^20 to 2^20 - 1; beyond that the fields
// would run into each other.
std::int64_t index_key(const Hkl& v) {
  constexpr std::int64_t kOff = 1 << 20;
  return ((v.h + kOff) << 42) | ((v.k + kOff) << 21) | (v.l + kOff);
}

// The completeness per bin (1..n) of the selected reflections: observed / (observed + missing).
std::vector<double> completeness(std::span<const std::int64_t> flags, std::int64_t nbins, std::span<const double> shell) {
  const XCrystD& d = dxcryst();
  const XCrystI& x = ixcryst();
  // Indexed by bin number, so entry 0 stays unused. The early returns below hand back zeros for
  // all bins.
  std::vector<double> ratio(static_cast<std::size_t>(nbins + 1), 0.0);
  const float threshold = 0.0001F;
  std::array<std::int64_t, 3> box{};
  bool small = false;
  for (int axis = 0; axis < 3; ++axis) {
    const CellMatrix& m = d.FRACTOORTH;
    const double* c = &m[static_cast<std::size_t>(3 * axis)];
    const double edge = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (edge * d.BINRESHIGH < static_cast<double>(threshold)) small = true;
    // An index cannot exceed edge * s. With an edge of 50 A and a limit of 2 A the product is 25,
    // and the extra 1 makes the box run from -26 to 26.
    const std::optional<std::int64_t> half = checked_int(std::floor(edge * d.BINRESHIGH + 0.0001) + 1.0, 0,
                                                         HKL_INDEX_LIMIT, "STATCP",
                                                         std::string("COMPlete: the largest ") + "hkl"[axis]);
    if (!half) return ratio;
    box[static_cast<std::size_t>(axis)] = *half;
  }
  if (small) wrndie(-5, "PRRDAT", "high resolution limit too small or unit cell too large");
  // The walk over the index box would not end in useful time.
  constexpr double kMaxBox = 1e9;
  // The product is formed in double so that huge boxes cannot overflow an integer. Half-widths of
  // 26 give 53 * 53 * 53 = 148877 indices.
  if ((2.0 * static_cast<double>(box[0]) + 1) * (2.0 * static_cast<double>(box[1]) + 1) *
          (2.0 * static_cast<double>(box[2]) + 1) > kMaxBox) {
    wrndie(-5, "STATCP", "the index box of COMPlete exceeds 1E9 indices: high resolution limit too high");
    return ratio;
  }
  const SymOps ops = symops();
  const bool herm = lxcryst().HERMFLAG;
  std::vector<std::int64_t> observed(static_cast<std::size_t>(nbins + 1), 0), missing = observed;
  std::unordered_set<std::int64_t> held;
  held.reserve(static_cast<std::size_t>(x.NREFL) * 2 + 16);
  const auto h = x.HKLPTR[0].span(), k = x.HKLPTR[1].span(), l = x.HKLPTR[2].span();
  for (std::int64_t r = 0; r < x.NREFL; ++r) {
    const auto i = static_cast<std::size_t>(r);
    const Hkl v{h[i], k[i], l[i]};
    // Unselected reflections are not entered in `held`, so the walk below meets them as missing.
    if (flags[i] == 0 || xrsysab(v, ops)) continue;
    // The stored indices are used as they are, whereas the walk looks up what xrasym returns. The
    // reflections must therefore already be in that same asymmetric unit, or they would be counted
    // as missing too.
    held.insert(index_key(v));
    const std::int64_t b = bin_of(xrssq(v.h, v.k, v.l, d.ORTHTOFRAC), nbins, shell);
    if (b > 0) ++observed[static_cast<std::size_t>(b)];
  }
  for (std::int64_t ih = -box[0]; ih <= box[0]; ++ih)
    for (std::int64_t ik = -box[1]; ik <= box[1]; ++ik)
      for (std::int64_t il = -box[2]; il <= box[2]; ++il) {
        const double s2 = xrssq(ih, ik, il, d.ORTHTOFRAC), s = std::sqrt(s2);
        if (!(d.BINRESLOW < s && s < d.BINRESHIGH)) continue;
        const HklRep rep = xrasym(ih, ik, il, ops, herm);
        // The insertion does two jobs: it fails for observed reflections and for symmetry mates
        // already met in the walk, so each missing reflection is counted once.
        if (xrsysab(rep.hkl, ops) || !held.insert(index_key(rep.hkl)).second) continue;
        // Here the last matching shell wins, unlike in bin_of, so an s2 exactly on a shared
        // boundary goes to the higher bin number.
        std::int64_t last = 0;
        for (std::int64_t b = 1; b <= nbins; ++b)
          if (shell[static_cast<std::size_t>(b - 1)] >= s2 && s2 >= shell[static_cast<std::size_t>(b)]) last = b;
        if (last > 0) ++missing[static_cast<std::size_t>(last)];
      }
  for (std::int64_t b = 1; b <= nbins; ++b) {
    const auto i = static_cast<std::size_t>(b);
    const double t = static_cast<double>(observed[i] + missing[i]);
    // 90 observed and 10 missing give 0.9; a bin with neither gives 0 instead of 0/0.
    ratio[i] = t > 1e-10 ? static_cast<double>(observed[i]) / t : 0.0;
  }
  return ratio;
}

// The bins of STATistics OVERall: one bin over the limits for the statement, the database's back after.
class OneBin {
 public:
  // The initialisers copy the bin count and the whole boundary array before xmakebin overwrites
  // its first two entries.
  OneBin() : saved_n_(ixcryst().MBINS), saved_(dxcryst().BINSHELL) {
    XCrystD& d = dxcryst();
    (void)xmakebin(1, d.BINRESLOW, d.BINRESHIGH, d.BINSHELL, ixcryst().BINMODE);  // a refusal is fatal there; the boundaries stay
    ixcryst().MBINS = 1;
  }
  // Silent, also when the statement is left by a fatal error.
  ~OneBin() {
    ixcryst().MBINS = saved_n_;
    dxcryst().BINSHELL = saved_;
  }
  // A copy would restore the saved bins a second time, possibly over newer ones.
  OneBin(const OneBin&) = delete;
  OneBin& operator=(const OneBin&) = delete;

 private:
  std::int64_t saved_n_;
  std::array<double, BINSHELL_MAX + 1> saved_;
};

// `value` holds sums per bin and the division by the count is done here. Rows start at the lowest
// resolution, so row 1 is bin nbins, the reverse of the STATISTICS.k symbols.
void stats_table(std::int64_t unit, std::int64_t nbins, std::span<const double> shell,
                 std::span<const std::int64_t> count, const std::vector<std::vector<double>>& value) {
  put_line(unit, " #bin | resolution range | #refl | ");
  for (std::int64_t k = nbins, row = 1; k >= 1; --k, ++row) {
    const auto i = static_cast<std::size_t>(k);
    std::string line = "  " + ff::I(row, 3) + " " + ff::F(1.0 / std::sqrt(shell[i - 1]), 6, 2);
    if (std::abs(shell[i]) > 1e-10) line += "  " + ff::F(1.0 / std::sqrt(shell[i]), 6, 2) + "  ";
    else line += " infinity ";
    line += "   " + ff::I(count[i], 6) + "  ";
    for (const auto& col : value)
      line += ff::F(col[i] / static_cast<double>(std::max<std::int64_t>(count[i], 1)), 10, 4);
    put_line(unit, line);
  }
  flush_kept(unit);
}

}  // namespace

namespace {

// Parses the whole statement first, then bins the selected reflections, sums each column per bin,
// and writes the table and the symbols. Input errors only set `error`, so the rest of the
// statement is still read. `one` belongs to the caller, which restores the database's bins
// afterwards.
void xstats_body(std::optional<OneBin>& one) {
  XCrystI& x = ixcryst();
  const std::int64_t nrefl = x.NREFL;
  // Without a SELEction all reflections take part.
  std::vector<std::int64_t> flags(static_cast<std::size_t>(nrefl), 1);
  std::vector<Column> columns;
  std::int64_t items = 0;
  bool error = false;
  std::string output;
  Reader& rd = rdr();
  const bool herm = lxcryst().HERMFLAG;
  const ExprCallbacks cb = xray_callbacks();
  RpnStore& store = xexpre();

  nextwd("STATistics>");
  const bool overall = word_key(4) == "OVER";
  if (!overall) savewd();
  if (overall) one.emplace();
  // Must follow the creation of OneBin, which sets MBINS to 1.
  const std::int64_t nbins = x.MBINS;

  const auto too_many = [&] {
    wrndie(-5, "XSTATS", "Too many expressions specified.");
    error = true;
  };
  parse_block("STATistics>", [&] {
    if (word_key(4) == "HELP") {
      zebhelp("zeb-xray-statistics");
    } else if (word_key(4) == "OUTP") {
      nextfi("OUTPut=", output);
    } else if (word_key(4) == "SELE") {
      if (xray_hooks().xfsele) {
        if (!xray_hooks().xfsele(flags)) error = true;  // refused: no statistics
      } else {
        wrndie(-5, "XSTATS", "reflection selections are not available");
        error = true;
      }
    } else if (rd.CURRENT_WORD == "(") {
      ExprResult res;
      bool e = false;
      exrpn("STATistics>", store.buffer[0], RPNX, res, cb, herm, e);
      store.RPNCOUNT[0] = res.count;
      if (!e) {
        for (std::int64_t c = 1; c <= res.count; ++c)
          if (store.buffer[0](c).RPNWORD[0] == "FT") {
            dsperr("STATistics", "No FT operations allowed for STATistics.");
            e = true;
            break;
          }
      }
      nextdo("DO>");
      if (rd.CURRENT_WORD != ")") {
        dsperr("DO>", "item cannot be interpreted or \")\" expected.");
        e = true;
      }
      if (res.type != "DP") {
        dsperr("DO>", "Only type \"double precision\" allowed.");
        e = true;
      }
      error = error || e;
      // Two limits: the number of columns, and the total of compiled items over all columns, not
      // just of this expression.
      if (static_cast<std::int64_t>(columns.size()) >= kMaxColumns || items + res.count > RPNMX) {
        too_many();
      } else if (!e) {
        Column c;
        for (std::int64_t i = 1; i <= res.count; ++i) c.program.push_back(store.buffer[0](i));
        c.depth = res.depth;
        items += res.count;
        columns.push_back(std::move(c));
      }
    } else if (word_key(4) == "COMP") {
      if (static_cast<std::int64_t>(columns.size()) >= kMaxColumns) too_many();
      else columns.push_back(Column{true, {}, 0});
    } else {
      return false;
    }
    return true;
  });

  // Stays -1 when no OUTPut was given; the table is then skipped and only the symbols are set.
  std::int64_t unit = -1;
  if (!output.empty()) {
    bool e = false;
    assfil(output, unit, "WRITE", "FORMATTED", e);
    if (e) error = true;
  }
  // Holds reflection numbers from 1, as the evaluator's lists do, hence the r - 1 wherever an
  // array is indexed.
  std::vector<std::int64_t> selected;
  for (std::int64_t r = 1; r <= nrefl; ++r)
    if (flags[static_cast<std::size_t>(r - 1)] != 0) selected.push_back(r);
  // Leaves before any symbol is declared, so symbols from an earlier statement keep their values.
  if (error || nrefl <= 0 || selected.empty()) return;

  const XCrystD& d = dxcryst();
  if (d.BINRESLOW == 0.0 && d.BINRESHIGH == 0.0) {
    wrndie(-1, "XSTATBIN", " Fatal error -- BINResolution not specified. ");
    return;
  }
  const std::span<const double> shell = std::span<const double>(d.BINSHELL).first(static_cast<std::size_t>(nbins + 1));
  std::vector<std::int64_t> bin(static_cast<std::size_t>(nrefl), 0);
  bool outside = false;
  for (const std::int64_t r : selected) {
    const auto i = static_cast<std::size_t>(r - 1);
    bin[i] = bin_of(xrssq(x.HKLPTR[0].span()[i], x.HKLPTR[1].span()[i], x.HKLPTR[2].span()[i], d.ORTHTOFRAC), nbins,
                    shell);
    if (bin[i] == 0) outside = true;
  }
  std::vector<std::int64_t> count(static_cast<std::size_t>(nbins + 1), 0);
  // Bin 0 collects unselected reflections as well as those outside the limits. It is never
  // reported.
  for (const std::int64_t b : bin) ++count[static_cast<std::size_t>(b)];
  if (outside)
    wrout(" XSTATBIN-info: BINResolution range smaller than selection!  Elements outside range will be 0. ");

  std::vector<std::vector<double>> value(columns.size(), std::vector<double>(static_cast<std::size_t>(nbins + 1), 0.0));
  const ReflView view = refl_view();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    std::vector<double>& sum = value[c];
    if (columns[c].complete) {
      const std::vector<double> ratio = completeness(flags, nbins, shell);
      // The ratio is multiplied by the count because the table and mean() divide by it again: 90
      // reflections at 0.9 are stored as 81 and come out as 0.9.
      for (std::int64_t b = 1; b <= nbins; ++b)
        sum[static_cast<std::size_t>(b)] = static_cast<double>(count[static_cast<std::size_t>(b)]) * ratio[static_cast<std::size_t>(b)];
      continue;
    }
    // The saved program goes back into the shared buffer, with its item count, since parsing later
    // expressions has overwritten it.
    RpnBuffer& program = store.buffer[0];
    const auto n_items = static_cast<std::int64_t>(columns[c].program.size());
    for (std::int64_t i = 1; i <= n_items; ++i) program(i) = columns[c].program[static_cast<std::size_t>(i - 1)];
    store.RPNCOUNT[0] = n_items;
    const auto nsel = static_cast<std::int64_t>(selected.size());
    const std::int64_t block = xdo_block(nsel, xdospcl(program, n_items));
    XdoStacks stacks(block, columns[c].depth);
    // With a block of 1000, 2500 selected reflections are evaluated as 1000, 1000 and 500, reusing
    // the same stacks.
    for (std::int64_t first = 0; first < nsel; first += block) {
      const std::int64_t n = std::min(block, nsel - first);
      const auto list = std::span<const std::int64_t>(selected).subspan(static_cast<std::size_t>(first),
                                                                         static_cast<std::size_t>(n));
      XdoStack s = stacks.stack(n);
      if (!xdoeval(program, n_items, s, list, view) || s.level < 1) continue;
      const auto v = s.v(s.level);
      // Results follow the position in `list`, not the reflection number, so the bin is looked up
      // through list[i]. Only the real part is summed, which suits the "DP" type demanded above.
      for (std::size_t i = 0; i < list.size(); ++i) sum[static_cast<std::size_t>(bin[static_cast<std::size_t>(list[i] - 1)])] += v[i].real();
    }
  }

  if (unit >= 0) stats_table(unit, nbins, shell, count, value);
  const auto mean = [&](std::size_t c, std::int64_t k) {
    return value[c][static_cast<std::size_t>(k)] /
           static_cast<double>(std::max<std::int64_t>(count[static_cast<std::size_t>(k)], 1));
  };
  // These symbols hold the mean of bin 1 alone, the highest resolution shell; with OVERall that is
  // the full range.
  for (std::size_t c = 0; c < columns.size(); ++c) declar_real("EXPRESSION" + std::to_string(c + 1), mean(c, 1));
  declar_real("REFLECTIONS", static_cast<double>(count[1]));
  declar_real("STATISTICS.NBINS", static_cast<double>(nbins));
  for (std::int64_t k = 1; k <= nbins; ++k) {
    const std::string p = "STATISTICS." + std::to_string(k) + ".";
    const auto i = static_cast<std::size_t>(k);
    declar_real(p + "HIGH", 1.0 / std::sqrt(shell[i - 1]));
    // The innermost boundary is about zero when the low limit is infinity; 9999.9 then stands in
    // for an infinite d.
    declar_real(p + "LOW", std::abs(shell[i]) <= 1e-10 ? 9999.9 : 1.0 / std::sqrt(shell[i]));
    declar_real(p + "NREF", static_cast<double>(count[i]));
    // Only the first column is published per bin.
    declar_real(p + "VALUE", columns.empty() ? 0.0 : mean(0, k));
  }
}

}  // namespace

// Owns the optional OneBin, so the saved bins come back even when the body is left by an
// exception.
void xstats2() {
  std::optional<OneBin> one;
  xstats_body(one);
  if (!one) return;
  one.reset();
  // The database's bins are rebuilt: without limits that is reported again.
  const XCrystD& d = dxcryst();
  if (d.BINRESLOW == 0.0 && d.BINRESHIGH == 0.0) wrndie(-1, "XMAKEBIN", " Fatal error -- BINResolution not specified. ");
}

namespace {
const XrayRowRegistrar bins_row("MBIN", xray_bins);
const XrayRowRegistrar binres_row("BINRES", xray_binresolution);
const XrayRowRegistrar stats_row("STAT", xstats2);
}  // namespace

}  // namespace zeb
