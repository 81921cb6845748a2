// Peak search of a P1 map over the flag map's independent points (PSEArch), the peak store and the reference sites.
#include "maps/psearch.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "maps/flagmap.hpp"
#include "maps/lidens.hpp"
#include "services/fformat.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/string.hpp"
#include "services/state.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// Finds the local maxima of a P1 map, ranks and lists them, and can keep their grid indices for
// later queries. psearch_statement() reads the settings, then either looks up one stored peak or
// searches. In a search, peaksearch() marks peaks as -1 in the flag map and derives a density
// cut-off, collect_peaks() turns both into a ranked list, and storepeaks() prints it and declares
// the symbols. The steps must run in that order, since each uses what the one before left. Grid
// indices count from 1 in the peak lists and from 0 in the map arrays.
PeakStore& pstore() {
  static PeakStore p;
  return p;
}

// release() gives up the pointer while reset() frees it, so true fits only start-up. The zero
// count makes querypstore() report a missing peak instead of reading the emptied pointer.
void inipstcommon(bool first) {
  PeakStore& p = pstore();
  for (std::size_t s = 0; s < PSTSLOTS; ++s) {
    if (first) (void)p.pstptr[s].release();  // forgotten, not freed: the heap is new at start-up
    else p.pstptr[s].reset();
    p.PSTNPEAK[s] = 0;
    p.PSTGRID[s] = {};
    p.PSTBRICK[s] = {};
  }
}

// Marks each independent point where it or an equivalent point has a density no lower than its
// neighbours, and returns the number marked. On entry a flag of 1 or more is the index, from 1, of
// the independent point that a grid point maps to. Lower flags belong to independent points and
// are first reset to 0, which wipes the -1 marks of an earlier search. map must not be empty, as
// map[0] starts both extremes.
std::int64_t peaksearch(std::span<const float> map, std::span<std::int64_t> flagmap,
                        const std::array<std::int64_t, 3>& n, std::int64_t level, std::int64_t threshold,
                        std::int64_t wanted, float& cutoff, std::array<std::int64_t, PSBINS>& box) {
  box.fill(0);
  const std::int64_t na = n[0], nb = n[1], nc = n[2];
  const auto npt = static_cast<std::size_t>(na * nb * nc);
  float mn = map[0], mx = map[0];
  for (std::size_t v = 0; v < npt; ++v) {
    if (flagmap[v] >= 1) continue;
    flagmap[v] = 0;
    mn = std::min(mn, map[v]);
    mx = std::max(mx, map[v]);
  }
  // The factor is 1/1024, so independent densities from 0 to 512 give bins 0.5 wide. A flat map
  // gives width 0.
  const float width = (mx - mn) * 0.0009765625f;
  std::int64_t found = 0;
  // An axis with a single point would wrap onto itself as its own neighbour, so such a grid is not
  // searched and yields no peaks.
  if (na > 1 && nb > 1 && nc > 1) {
    // The neighbour set as (da, db, dc) offsets: face, edge, corner neighbours by level.
    std::vector<std::array<int, 3>> nbr;
    for (int dc = -1; dc <= 1; ++dc)
      for (int db = -1; db <= 1; ++db)
        for (int da = -1; da <= 1; ++da) {
          const int m = std::abs(da) + std::abs(db) + std::abs(dc);
          // Level 1 takes the 6 face neighbours, level 2 adds the 12 edge ones and level 3 the 8
          // corners. Level 0 leaves the set empty, so every independent point passes as a peak.
          if (m > 0 && m <= level) nbr.push_back({da, db, dc});
        }
    std::vector<std::int64_t> am(static_cast<std::size_t>(na)), ap(static_cast<std::size_t>(na));
    for (std::int64_t a = 0; a < na; ++a) {
      am[static_cast<std::size_t>(a)] = a == 0 ? na - 1 : a - 1;
      ap[static_cast<std::size_t>(a)] = a == na - 1 ? 0 : a + 1;
    }
    for (std::int64_t c = 0; c < nc; ++c) {
      const std::array<std::int64_t, 3> cc{c == 0 ? nc - 1 : c - 1, c, c == nc - 1 ? 0 : c + 1};
      for (std::int64_t b = 0; b < nb; ++b) {
        const std::array<std::int64_t, 3> bb{b == 0 ? nb - 1 : b - 1, b, b == nb - 1 ? 0 : b + 1};
        std::array<std::array<std::int64_t, 3>, 3> row{};  // [db+1][dc+1]: start of that row
        for (int i = 0; i < 3; ++i)
          for (int k = 0; k < 3; ++k)
            row[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] =
                na * (bb[static_cast<std::size_t>(i)] + nb * cc[static_cast<std::size_t>(k)]);
        const std::int64_t base = row[1][1];
        for (std::int64_t a = 0; a < na; ++a) {
          const auto v = static_cast<std::size_t>(base + a);
          const std::int64_t e = flagmap[v];
          // A flag of 7 means point 7 counted from 1, so the mark goes to flagmap[6]. Visiting
          // dependent points too lets any equivalent qualify their independent point, and skipping
          // a target already marked keeps it from being counted twice.
          const auto target = e > 0 ? static_cast<std::size_t>(e - 1) : v;
          if (flagmap[target] != 0) continue;
          const float d = map[v];
          const std::array<std::int64_t, 3> aa{am[static_cast<std::size_t>(a)], a, ap[static_cast<std::size_t>(a)]};
          bool peak = true;
          for (const auto& o : nbr) {
            const std::int64_t k = row[static_cast<std::size_t>(o[1] + 1)][static_cast<std::size_t>(o[2] + 1)] +
                                   aa[static_cast<std::size_t>(o[0] + 1)];
            // An equal neighbour does not rule a point out, so the points of a flat top all pass.
            if (!(d >= map[static_cast<std::size_t>(k)])) {
              peak = false;
              break;
            }
          }
          if (!peak) continue;
          flagmap[target] = -1;
          ++found;
          const float diff = d - mn;
          std::int64_t bin = 0;
          // diff is negative when d comes from an equivalent point below mn, and 0 throughout a
          // flat map, where width is 0 too. Both cases go to bin 0 without a division.
          if (!(diff == 0.0f || diff < width)) {
            const float q = diff / width;
            // The top independent density gives a q of about 1024. The limit is tested before the
            // cast, because a q too large for the integer type would have no defined result.
            bin = q >= static_cast<float>(PSBINS - 1) ? PSBINS - 1 : static_cast<std::int64_t>(q);
          }
          ++box[static_cast<std::size_t>(bin)];
        }
      }
    }
  }
  cutoff = mn;
  std::int64_t sum = 0;
  // Bins are summed from the densest down until the total passes threshold; if it never does, the
  // cut-off stays at mn and all peaks pass. With wanted 101 and threshold 201, 150 peaks above a
  // bin of 80 put the cut-off just over that bin and leave 150. With only 40 above a bin of 300,
  // it goes just under the bin and 340 pass.
  for (std::int64_t k = PSBINS - 1; k >= 0; --k) {
    const std::int64_t above = sum;
    sum += box[static_cast<std::size_t>(k)];
    if (sum > threshold) {
      // A crowded bin (a flat top) would leave fewer peaks above it than are
      // wanted, none at all when it is the top bin: it is then kept, and the
      // collection keeps the highest of it.
      if (above < std::min(wanted, found)) cutoff = k == 0 ? mn : mn + (static_cast<float>(k) - 0.0001f) * width;
      else cutoff = mn + (static_cast<float>(k) + 1.0f + 0.0001f) * width;
      break;
    }
  }
  return found;
}

// Holds at most capacity peaks in a heap; once it is full, a newcomer replaces the lowest ranked
// one only if it ranks higher. Either way one peak is lost, so dropped rises by one: 340
// candidates with capacity 201 give 139. The result holds indices from 1, highest density first,
// and is empty for a capacity of 0 or less.
std::vector<std::int64_t> collect_peaks(std::span<const float> map, std::span<const std::int64_t> flagmap, float cutoff,
                                        std::int64_t capacity, std::int64_t& dropped) {
  dropped = 0;
  // higher(a, b): a ranks above b (denser, or as dense with a lower index).
  auto higher = [&](std::size_t a, std::size_t b) { return map[a] > map[b] || (map[a] == map[b] && a < b); };
  std::vector<std::size_t> heap;  // the kept ones, the lowest ranked on top
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0));
  heap.reserve(std::min(cap, flagmap.size()));
  for (std::size_t v = 0; v < flagmap.size(); ++v) {
    if (flagmap[v] >= 0 || !(map[v] >= cutoff)) continue;
    if (heap.size() < cap) {
      heap.push_back(v);
      std::push_heap(heap.begin(), heap.end(), higher);
    } else {
      ++dropped;
      if (cap > 0 && higher(v, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), higher);
        heap.back() = v;
        std::push_heap(heap.begin(), heap.end(), higher);
      }
    }
  }
  std::vector<std::int64_t> kept(heap.size());
  for (std::size_t i = 0; i < heap.size(); ++i) kept[i] = static_cast<std::int64_t>(heap[i]) + 1;
  // sort() is given positions from 1 and kept holds indices from 1, hence the two subtractions.
  const auto at = [&](std::int64_t i) { return static_cast<std::size_t>(kept[static_cast<std::size_t>(i - 1)] - 1); };
  // The order is total, so the result does not depend on the pivots drawn.
  sort(
      static_cast<std::int64_t>(kept.size()),
      [&](std::int64_t i, std::int64_t j) {
        std::swap(kept[static_cast<std::size_t>(i - 1)], kept[static_cast<std::size_t>(j - 1)]);
      },
      [&](std::int64_t i, std::int64_t j) { return at(i) == at(j) || higher(at(i), at(j)); });
  return kept;
}

// Wraps the position into the cell and measures the Cartesian distance to all eight corners of the
// surrounding grid cell. Rounding each axis alone would not do, since in a skewed cell the nearest
// corner in space can differ from the nearest in fractions. The returned indices count from 0, and
// on a tie the first corner tried stays.
std::array<std::int64_t, 3> getclosegridpt(const std::array<std::int64_t, 3>& n, const std::array<double, 3>& frac,
                                           const std::array<double, 9>& fractoorth, double& dist) {
  std::array<std::int64_t, 3> i0{};
  std::array<std::array<double, 2>, 3> off{};
  for (std::size_t d = 0; d < 3; ++d) {
    double f = frac[d] - std::trunc(frac[d]);
    if (f < 0.0) f += 1.0;
    const auto nd = static_cast<double>(n[d]);
    const double g = f * nd;
    i0[d] = static_cast<std::int64_t>(g);
    // Offsets from the lower and upper grid planes, as cell fractions. For -0.26 with 10 points, f
    // is 0.74 and g is 7.4, so i0 is 7 and the offsets are 0.04 and -0.06.
    off[d] = {(g - static_cast<double>(i0[d])) / nd, (g - static_cast<double>(i0[d] + 1)) / nd};
  }
  std::array<std::int64_t, 3> best{};
  double best2 = 0.0;
  bool first = true;
  for (int oc = 0; oc < 2; ++oc)
    for (int ob = 0; ob < 2; ++ob)
      for (int oa = 0; oa < 2; ++oa) {
        double dv[3]{};
        trcoor(fractoorth, off[0][oa], off[1][ob], off[2][oc], dv[0], dv[1], dv[2]);
        const double d2 = dv[0] * dv[0] + dv[1] * dv[1] + dv[2] * dv[2];
        if (first || d2 < best2) {
          first = false;
          best2 = d2;
          // The modulo brings an upper index equal to n back to 0. It also covers i0 equal to n,
          // which arises when adding 1.0 to a tiny negative f rounds to 1.0.
          best = {(i0[0] + oa) % n[0], (i0[1] + ob) % n[1], (i0[2] + oc) % n[2]};
        }
      }
  dist = std::sqrt(best2);
  return best;
}

namespace {

// One reference site: fractional position, label (minus its number), the
// density at the closest grid point, the distance to it, the interpolated density.
struct Site {
  std::array<double, 3> f{};
  double label = 0.0, dens = -1.0, dist = -1.0, lidens = -1.0;
};

// A from of 0 means no map and a pstore of 0 no slot, as both count from 1. nlist is the number of
// peaks to list in a search, but the number of the one peak to fetch in a query.
struct Settings {
  std::int64_t from = 0, level = 1, nlist = 101, pstore = 0;
  bool fractional = false;
  std::string symbol;
  std::vector<Site> sites;
};

std::array<double, 3> orth(const std::array<double, 3>& f) {
  std::array<double, 3> o{};
  trcoor(dxcryst().FRACTOORTH, f[0], f[1], f[2], o[0], o[1], o[2]);
  return o;
}

std::string position(const std::array<double, 3>& f, bool fractional) {
  const std::array<double, 3> p = fractional ? f : orth(f);
  const int d = fractional ? 5 : 2;
  return " Pos = (" + ff::F(p[0], 8, d) + "," + ff::F(p[1], 8, d) + "," + ff::F(p[2], 8, d) + ")";
}

void psshowsite(const Site& s, bool fractional) {
  wrout(" PSEARCH: " + ff::I(std::lround(s.label), 5) + " Dens = " + ff::G(s.dens, 14, 6) + position(s.f, fractional) +
        " " + ff::G(s.dist, 14, 6) + " " + ff::G(s.lidens, 14, 6));
}

void show(const Settings& s) {
  const std::string rule(50, '-');
  wrout(" -----------psearch-parameters" + rule);
  echoobj(s.from, xobjects().RHOOBJNAME.vec(), "FROM=");
  wrout(" LEVEl=" + ff::I(s.level, 3));
  wrout(" NLISt=" + ff::I(s.nlist, 6));
  wrout(s.fractional ? " FRACtional=TRUE" : " FRACtional=FALSE");
  wrout(s.symbol.empty() ? " Symbol=<undefined>" : " SYMBol=" + s.symbol);
  wrout(" PSTOre=" + ff::I(s.pstore, 6));
  for (const Site& t : s.sites) {
    const std::array<double, 3> p = s.fractional ? t.f : orth(t.f);
    const int d = s.fractional ? 5 : 2;
    wrout(" SITE " + ff::F(p[0], 8, d) + " " + ff::F(p[1], 8, d) + " " + ff::F(p[2], 8, d));
  }
  wrout(" -----------------------------" + rule);
}

// A value within [lo, hi] replaces the setting; any other is refused.
void ranged(std::string_view prompt, std::int64_t& setting, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = setting;
  nexti(prompt, v);
  if (v < lo || v > hi) return dsperr("PSEARCH", "parameter out of range");
  setting = v;
}

void psrchp(Settings& s) {
  const XObjects& o = xobjects();
  parse_block("PSEARCH>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-psearch");
    } else if (k == "FROM") {
      getiobj(s.from, o.NRHOOBJ, o.RHOOBJNAME.vec(), "", "FROM=", "real", "PSEARCH");
    } else if (k == "LEVE") {
      ranged("LEVEl=", s.level, 0, 3);
    } else if (k == "NLIS") {
      ranged("NLISt=", s.nlist, 0, INT64_MAX);
    } else if (k == "FRAC") {
      nextlo("FRACtional=", s.fractional);
    } else if (k == "SYMB") {
      std::string w;
      nextst("Symbol=", w);
      w = w.substr(0, std::min<std::size_t>(64, w.size()));
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      s.symbol = w;
    } else if (k == "PSTO") {
      ranged("PSTOre=", s.pstore, 0, PSTSLOTS);
    } else if (k == "SITE") {
      Site t;
      nextf("SITE(X)=", t.f[0]);
      nextf("SITE(Y)=", t.f[1]);
      nextf("SITE(Z)=", t.f[2]);
      // The FRACtional setting in force when a SITE is read decides the conversion, so that
      // keyword must come before the sites it is meant for. The sites themselves are always kept
      // as fractions.
      if (!s.fractional) trcoor(dxcryst().ORTHTOFRAC, t.f[0], t.f[1], t.f[2], t.f[0], t.f[1], t.f[2]);
      if (static_cast<std::int64_t>(s.sites.size()) >= PSMAXSITE) {
        wrndie(0, "PSEARCH", "Too many SITE definitions.");
      } else {
        // Labels run -1, -2 and so on, which tells sites from peaks numbered from 1 in the listing
        // and keeps the input number through the later sort.
        t.label = -static_cast<double>(s.sites.size() + 1);
        s.sites.push_back(t);
      }
    } else if (k == "RESE") {
      inipstcommon(false);
    } else if (word_is("?")) {
      show(s);
    } else {
      return false;
    }
    return true;
  });
}

// Grid index (from 1) to fractional coordinates inside the brick.
std::array<double, 3> pl2frac(std::int64_t index, const std::array<std::int64_t, 3>& n,
                              const std::array<std::int64_t, 6>& brick) {
  // With n = {4, 5, 6}, index 28 gives v = 27 and p = (3, 1, 1), since 3 + 4 * (1 + 5 * 1) = 27.
  const std::int64_t v = index - 1;
  const std::array<std::int64_t, 3> p{v % n[0], (v / n[0]) % n[1], v / (n[0] * n[1])};
  const std::array<std::int64_t, 3> q = mapfm2rhomask(p, n, brick);
  return {static_cast<double>(q[0]) / static_cast<double>(n[0]), static_cast<double>(q[1]) / static_cast<double>(n[1]),
          static_cast<double>(q[2]) / static_cast<double>(n[2])};
}

// Needs a pstore of 1 or more; the caller turns 0 away. A peak number outside the stored count
// sets RESULT to false and declares no coordinates.
void querypstore(const Settings& s) {
  const PeakStore& p = pstore();
  const auto slot = static_cast<std::size_t>(s.pstore - 1);
  const std::int64_t i = s.nlist;
  const bool say = timer().MESSAGE_LEVEL >= 5;
  if (i < 1 || i > p.PSTNPEAK[slot]) {
    if (say)
      wrout(" PSEARCH-WRN: peak no." + ff::I(i, 5) + " does not exist" +
            (s.symbol.empty() ? std::string(".") : std::string(" => NO SYMBOLS DECLARED.")));
    return declar_logical("RESULT", false);
  }
  // An index has meaning only on the grid it was found on, so the grid and brick saved with the
  // peaks are used. The Cartesian position below takes the current cell.
  const std::array<double, 3> f =
      pl2frac(p.pstptr[slot][i - 1], p.PSTGRID[slot], p.PSTBRICK[slot]);
  const std::array<double, 3> x = orth(f);
  if (say) wrout(" PSEARCH: " + ff::I(i, 5) + position(f, s.fractional));
  if (!s.symbol.empty()) {
    declar_real(s.symbol + "_X", x[0]);
    declar_real(s.symbol + "_Y", x[1]);
    declar_real(s.symbol + "_Z", x[2]);
  }
  declar_logical("RESULT", true);
}

// Fields 5 to 7 of every site, then the sites sorted.
void getdensclosetosites(const std::array<std::int64_t, 3>& n, std::span<const float> map, std::vector<Site>& sites) {
  for (Site& t : sites) {
    const std::array<std::int64_t, 3> g = getclosegridpt(n, t.f, dxcryst().FRACTOORTH, t.dist);
    t.dens = static_cast<double>(map[static_cast<std::size_t>(g[0] + n[0] * (g[1] + n[1] * g[2]))]);
    t.lidens = get8plidens(n, map, t.f);
  }
  if (sites.size() < 2) return;
  auto at = [&](std::int64_t i) -> const Site& { return sites[static_cast<std::size_t>(i - 1)]; };
  sort(
      static_cast<std::int64_t>(sites.size()),
      [&](std::int64_t i, std::int64_t j) {
        std::swap(sites[static_cast<std::size_t>(i - 1)], sites[static_cast<std::size_t>(j - 1)]);
      },
      [&](std::int64_t i, std::int64_t j) {
        const Site &a = at(i), &b = at(j);
        if (a.dens != b.dens) return a.dens > b.dens;
        if (a.dist != b.dist) return a.dist > b.dist;
        return a.label >= b.label;
      });
}

// Both kept and s.sites must come in falling density. Peaks of 9, 7 and 4 with sites of 8 and 3
// print as peak 9, site 8, peaks 7 and 4, site 3; at equal density the peak comes first. Sites
// print only at message level 5 or more, while symbols are declared at any level.
void storepeaks(const Settings& s, std::span<const float> map, const std::vector<std::int64_t>& kept,
                const std::array<std::int64_t, 3>& n) {
  const FlagMapState& fm = fmstate();
  const bool say = timer().MESSAGE_LEVEL >= 5;
  const auto ncol = static_cast<std::int64_t>(kept.size());
  const std::int64_t nl = std::min(ncol, s.nlist);
  const bool sym = !s.symbol.empty();
  if (timer().MESSAGE_LEVEL >= 10) wrout(" PSEARCH: Number of peaks in overstore buffer = " + ff::I(ncol, 8));
  if (say) {
    wrout(" PSEARCH: Number of peaks listed              = " + ff::I(nl, 8));
    wrout(std::string(" PSEARCH:                                   ") +
          (s.fractional ? "(  Fractional Coordinates  )" : "(  Cartesian Coordinates   )"));
  }
  if (sym) declar_real(s.symbol + "_NLIST", static_cast<double>(nl));
  std::size_t shown = 0;
  for (std::int64_t i = 1; i <= nl; ++i) {
    const std::int64_t index = kept[static_cast<std::size_t>(i - 1)];
    const std::array<double, 3> f = pl2frac(index, n, fm.FMBRICK);
    const std::array<double, 3> x = orth(f);
    const double d = static_cast<double>(map[static_cast<std::size_t>(index - 1)]);
    if (say) {
      while (shown < s.sites.size() && s.sites[shown].dens > d) psshowsite(s.sites[shown++], s.fractional);
      wrout(" PSEARCH: " + ff::I(i, 5) + " Dens = " + ff::G(d, 14, 6) + position(f, s.fractional));
    }
    if (sym) {
      std::string num;
      encodi(i, num, 20);
      declar_real(s.symbol + "_X_" + num, x[0]);
      declar_real(s.symbol + "_Y_" + num, x[1]);
      declar_real(s.symbol + "_Z_" + num, x[2]);
      declar_real(s.symbol + "_DENS_" + num, d);
    }
  }
  // The maximum comes from the kept list, not from the part that was listed. With no peak kept,
  // RESULT, PSMAX and the position are declared as 0.
  double top = 0.0;
  std::array<double, 3> tx{};
  if (ncol > 0) {
    top = static_cast<double>(map[static_cast<std::size_t>(kept[0] - 1)]);
    tx = orth(pl2frac(kept[0], n, fm.FMBRICK));
  }
  declar_real("RESULT", top);
  declar_real("PSMAX", top);
  declar_real("PSMAX_X", tx[0]);
  declar_real("PSMAX_Y", tx[1]);
  declar_real("PSMAX_Z", tx[2]);
  if (sym && s.nlist > 0 && ncol == 0) wrout(" PSEARCH-WRN: No peaks found => NO SYMBOLS DECLARED.");
  if (say)
    while (shown < s.sites.size()) psshowsite(s.sites[shown++], s.fractional);
}

// All checks on the map come before the slot is touched, so a refused map leaves the stored peaks
// as they were.
void psearch_statement() {
  const bool timing = timer().TIMING_LEVEL > 0;
  const double t0 = timing ? vcpu() : 0.0;
  Settings s;
  psrchp(s);
  const XObjects& o = xobjects();
  const XCrystI& x = ixcryst();
  auto finish = [&] {
    if (timing) wrout(" PSEARCH: CPU-time: " + ff::F(vcpu() - t0, 10, 4) + " seconds total");
  };
  if (s.from < 1) {
    if (s.pstore == 0) return wrndie(0, "PSEARCH", "Real space object or PSTORE needed.");
    if (!cell_usable("PSEARCH")) return;
    querypstore(s);
    return finish();
  }
  const RhoParts& obj = o.RHOOBJPTR(s.from);
  if (!obj.re.allocated()) {
    const std::string name = o.RHOOBJNAME(s.from).empty() ? " " : o.RHOOBJNAME(s.from);
    wrout(" %PSEARCH-ERR: Real space object \"" + name + "\" not defined.");
    return wrndie(0, "PSEARCH", "object undefined.");
  }
  if (!p1_flagmap_ready("PSEARCH")) return;
  if (!cell_usable("PSEARCH")) return;
  const std::array<std::int64_t, 3> n{x.NA, x.NB, x.NC};
  const std::span<const float> map = obj.re.span();
  // The density histogram and the peak order need finite values.
  if (const auto bad = std::count_if(map.begin(), map.end(), [](float v) { return !std::isfinite(v); }); bad > 0) {
    const std::string name = o.RHOOBJNAME(s.from).empty() ? " " : o.RHOOBJNAME(s.from);
    wrout(" %PSEARCH-ERR: Real space object \"" + name + "\" holds " + std::to_string(bad) +
          " value(s) that are not finite (Infinity or NaN).");
    return wrndie(0, "PSEARCH", "map values not finite.");
  }
  FlagMapState& fm = fmstate();
  // With a slot to fill, the threshold is the map size and the capacity below is the full count,
  // so that every peak is stored. Otherwise 100 spare peaks are allowed for: NLISt=101 gives 201.
  const std::int64_t threshold = s.pstore > 0 ? x.NRHO : s.nlist + 100;
  std::array<std::int64_t, PSBINS> box{};
  float cutoff = 0.0f;
  const std::int64_t found = peaksearch(map, fm.FlagMap.span(), n, s.level, threshold, s.nlist, cutoff, box);
  if (timer().MESSAGE_LEVEL >= 10) wrout(" PSEARCH: DensCutOff = " + ff::G(cutoff, 14, 6));
  const std::int64_t capacity = s.pstore > 0 ? found : std::min(found, threshold);
  if (!s.sites.empty()) getdensclosetosites(n, map, s.sites);
  std::int64_t dropped = 0;
  const std::vector<std::int64_t> kept = collect_peaks(map, std::as_const(fm.FlagMap).span(), cutoff, capacity, dropped);
  if (dropped > 0)
    wrout(" %PSEARCH-WRN: " + std::to_string(dropped) +
          " peak(s) at or above the cut-off dropped: only the highest are kept.");
  storepeaks(s, map, kept, n);
  if (s.pstore > 0) {
    PeakStore& p = pstore();
    const auto slot = static_cast<std::size_t>(s.pstore - 1);
    // The old peaks are freed first, so a search that keeps none leaves the slot with a count of 0
    // and no array.
    p.pstptr[slot].reset();
    const auto c = static_cast<std::int64_t>(kept.size());
    p.PSTNPEAK[slot] = c;
    p.PSTGRID[slot] = {fm.FMNA, fm.FMNB, fm.FMNC};
    p.PSTBRICK[slot] = fm.FMBRICK;
    if (c > 0) {
      p.pstptr[slot] = HeapArray<std::int64_t>(c);
      std::copy(kept.begin(), kept.end(), p.pstptr[slot].span().begin());
    }
    if (timer().MESSAGE_LEVEL >= 5)
      wrout(" PSEARCH: " + ff::I(c, 5) + " peak(s) stored in PSTORE " + ff::I(s.pstore, 2) + ".");
    declar_real("PSTORE", static_cast<double>(c));
  }
  finish();
}

const XrayRowRegistrar psearch_row("PSEA", [] { psearch_statement(); });
const RoutineRegistrar inipstcommon_reg("inipstcommon", [] { inipstcommon(true); });
// The bool exists only so that its initializer sets the hook at start-up.
const bool psearch_store_hook = [] {
  // XRAY RESEt and the release of the database both empty the store.
  xray_stores().patterson_peaks = [](bool) { inipstcommon(false); };
  return true;
}();

}  // namespace

void psearch() { psearch_statement(); }

}  // namespace zeb
