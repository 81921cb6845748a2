// The direct rotation search: every rotation of the model scored by the crystallographic target (SEARch DIREct).
#include "search/dsearch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "geometry/rotate.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "search/cluster.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {
namespace {

// The saved positions written back, however the scan ends.
class RestorePositions {
 public:
  // Holds views only, so the three arrays must outlive this object and keep the saved values
  // untouched. The length of x sets how many atoms are written back, and y and z must be at least
  // as long.
  RestorePositions(std::span<const double> x, std::span<const double> y, std::span<const double> z)
      : x_(x), y_(y), z_(z) {}
  // Entry k goes back to atom k + 1, since the spans count from 0 and the coordinate store from 1.
  // Copying the saved doubles, rather than turning the model back, leaves no rounding error in the
  // coordinates.
  ~RestorePositions() {
    Coord& c = coord();
    for (std::size_t k = 0; k < x_.size(); ++k) {
      const auto i = static_cast<std::int64_t>(k + 1);
      c.X(i) = x_[k];
      c.Y(i) = y_[k];
      c.Z(i) = z_[k];
    }
  }
  RestorePositions(const RestorePositions&) = delete;
  RestorePositions& operator=(const RestorePositions&) = delete;

 private:
  std::span<const double> x_, y_, z_;
};

// The per-rotation line at MESSAGE_LEVEL 10 and above.
void rotation_line(std::string_view mode, double t1, double t2, double t3, double value) {
  // The names start as those for T1, T2, T3, so a mode other than SPHE and LATT prints these.
  const char* names[3] = {" DRSEAR: T1=", " T2=", " T3="};
  if (mode == "SPHE") {
    names[0] = " DRSEAR: PSI=";
    names[1] = " PHI=";
    names[2] = " KAPPA=";
  } else if (mode == "LATT") {
    names[0] = " DRSEAR: TP=";
    names[1] = " T2=";
    names[2] = " TM=";
  }
  wrout(std::string(names[0]) + ff::F(t1, 9, 3) + names[1] + ff::F(t2, 9, 3) + names[2] + ff::F(t3, 9, 3) +
        " CORR=" + ff::F(value, 9, 5));
}

}  // namespace

// a1, a2, a3 and rf need nr entries each, and wx, wy, wz at least NATOM. XRAYWA must not be zero,
// because each value is divided by it; run_search tests this before calling.
bool rfdire(std::int64_t nr, std::span<const double> a1, std::span<const double> a2, std::span<const double> a3,
            std::span<double> rf, std::span<double> wx, std::span<double> wy, std::span<double> wz, RfStats& stats,
            std::string_view mode) {
  Coord& c = coord();
  XTarg& t = xtarg();
  const std::int64_t natom = mtf().NATOM;
  std::vector<char> known(static_cast<std::size_t>(natom));
  for (std::int64_t i = 1; i <= natom; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    wx[k] = c.X(i);
    wy[k] = c.Y(i);
    wz[k] = c.Z(i);
    // An unknown position stays unknown: turned, it would pass for a real one.
    known[k] = initia(i, c.X, c.Y, c.Z) ? 1 : 0;
  }
  const auto n = static_cast<std::size_t>(natom);
  // Declared once the saved copies are complete and before the first atom moves. Its destructor
  // then runs on the normal return and on the early false return alike, so the caller gets the
  // starting model back either way.
  const RestorePositions restore(wx.first(n), wy.first(n), wz.first(n));
  // With nr = 0 these two starting values are what the caller receives, and rave and rsigma are
  // not written.
  stats.rmax = -1.0;
  stats.rmin = 1.0;
  double sum = 0.0, sum2 = 0.0;
  const bool chatty = timer().MESSAGE_LEVEL >= 10;
  for (std::int64_t r = 0; r < nr; ++r) {
    const auto ri = static_cast<std::size_t>(r);
    double t1 = a1[ri], t2 = a2[ri], t3 = a3[ri];
    Mat3 rot = mat3_identity();
    Quat q{};
    Vec3 axis{};
    rotmat(rot, t1, t2, t3, q, axis, mode);
    for (std::size_t k = 0; k < n; ++k) {
      if (!known[k]) continue;
      // Each rotation starts from the saved position and not from the atom's current one, so
      // rotations do not build on each other and rounding does not pile up along the scan.
      const double x0 = wx[k], y0 = wy[k], z0 = wz[k];
      const auto i = static_cast<std::int64_t>(k + 1);
      c.X(i) = m3(rot, 1, 1) * x0 + m3(rot, 1, 2) * y0 + m3(rot, 1, 3) * z0;
      c.Y(i) = m3(rot, 2, 1) * x0 + m3(rot, 2, 2) * y0 + m3(rot, 2, 3) * z0;
      c.Z(i) = m3(rot, 3, 1) * x0 + m3(rot, 3, 2) * y0 + m3(rot, 3, 3) * z0;
    }
    double e = 0.0;
    // Set again for each rotation, because the atoms have just moved and the structure factors of
    // the previous orientation no longer apply.
    t.XRAYRECOMP = true;
    if (!xcalcs(false, false, e)) return false;
    t.XRAYE0 = e;
    // With XRAYWA = 200 and a target of 150 the value is 1 - 0.75 = 0.25, and rf receives -0.25.
    // The statistics use the positive value.
    const double value = 1.0 - t.XRAYE0 / t.XRAYWA;
    if (chatty) rotation_line(mode, a1[ri], a2[ri], a3[ri], value);
    // The sign is turned because the clustering expects the best rotation to have the smallest
    // entry.
    rf[ri] = -value;
    sum += value;
    sum2 += value * value;
    stats.rmax = std::max(stats.rmax, value);
    stats.rmin = std::min(stats.rmin, value);
  }
  if (nr > 0) {
    const double count = static_cast<double>(nr);
    stats.rave = sum / count;
    // Mean of the squares minus the square of the mean: values 0.1 and 0.3 give 0.05 - 0.04 =
    // 0.01, so rsigma = 0.1. When all values are nearly equal, rounding can push the difference
    // just below zero, and the max keeps the square root from giving NaN.
    stats.rsigma = std::sqrt(std::max(0.0, sum2 / count - stats.rave * stats.rave));
  }
  return true;
}

namespace {

// The parameters of one SEARch DIREct, at their defaults.
struct DirectParams : RotationSearchSettings {
  std::string prefix = " ";  // RFSYMB
  ClusterOperators ops;
};

void echo(DirectParams& s) {
  echo_angle_grid(s);
  wrout(" | DELTa=" + ff::F(s.delta, 12, 5));
  wrout(" | NLISt=" + ff::I(s.nlist, 8));
  wrout(" | EPSIlon=" + ff::F(s.eps, 5, 2));
  wrout(" | Symmetry operators for cluster analysis");
  s.ops.print();
  wrout(" " + std::string(79, '-'));
}

// One keyword of the statement; false when it is none.
bool keyword(DirectParams& s) {
  Reader& r = rdr();
  const std::string w4 = word_key(4);
  if (w4 == "HELP") {
    zebhelp("zeb-xray-search-direct");
  } else if (w4 == "SYMB") {
    read_symbol_prefix(s.prefix);
  } else if (w4 == "SYMM") {
    s.ops.add();
  } else if (!rotation_search_keyword(s)) {
    // Reached only when neither this statement's own words nor the shared rotation search words
    // match. A word starting with a question mark lists the settings; anything else is handed back
    // as unknown.
    if (r.CURRENT_WORD.empty() || r.CURRENT_WORD[0] != '?') return false;
    echo(s);
  }
  return true;
}

void run_search(DirectParams& s) {
  // The scan needs a crystal list of one operator, so the symmetry used to cluster the peaks is
  // kept apart in s.ops and comes in only at rfclus_under.
  if (ixcryst().NSYMOP != 1) {
    wrndie(-5, "DSEARCH", "P1 spacegroup must be selected.");
    return;
  }
  if (xtarg().XRAYWA == 0.0) {
    wrndie(0, "DSEARCH", "WA=0: the score 1 - E/WA of a rotation is undefined");
    return;
  }
  std::int64_t ounit = 0, lunit = 0;
  if (!open_search_output(s.output, ounit)) return;
  if (!open_search_output(s.list, lunit)) return;
  const std::int64_t natom = mtf().NATOM;
  if (natom < 1) return;
  // More rotations than any list could hold (each one a structure-factor
  // calculation): refused before the counting pass loops over them.
  if (angle_grid_too_large(s, 1e12)) {
    wrndie(0, "DSEARCH", "DELTa too small for the angle ranges: the grid has too many rotations");
    return;
  }

  AngleGrid g(s, "DRSEAR");
  HeapArray<double> wx(natom), wy(natom), wz(natom);
  wrout(" DRSEAR: Number of rotations to be searched: " + ff::I(g.nr, 8));

  RfStats stats;
  bool done = false;
  {
    const SearchCpuStep t("DRSEAR");
    done = rfdire(g.nr, g.a1.span(), g.a2.span(), g.a3.span(), g.rf.span(), wx.span(), wy.span(), wz.span(), stats,
                  s.mode);
    t.report("rotation search");
  }
  // The structure factors and the target of the restored model, not of the last rotation.
  XTarg& xt = xtarg();
  // rfdire has returned by now, so the saved coordinates are back in place and this calculation
  // sees the starting model. It is left out after a stopped scan.
  if (done) {
    double e = 0.0;
    if (xcalcs(false, false, e)) xt.XRAYE0 = e;
  }
  // Set whether or not the scan finished, so that nothing later relies on structure factors left
  // over from it.
  xt.XRAYRECOMP = true;
  if (!done) {
    wrout(" %DRSEAR-ERR: the structure factors of a rotation could not be computed: search stopped.");
    return;
  }

  g.write(ounit, stats, s);

  {
    const SearchCpuStep t("DRSEAR");
    // The table takes its angles, scores and limits from the grid g, which must stay alive until
    // the clustering returns. The symbol prefix belongs to this statement alone and is added by
    // hand.
    ClusterTable ct = g.cluster_table(s, lunit);
    ct.prefix = s.prefix;
    rfclus_under(s.ops, ct);
    t.report("cluster analysis");
  }
  if (ounit > 0) flush_kept(ounit);
  if (lunit > 0) flush_kept(lunit);
}

}  // namespace

// The whole block is read before anything is computed, so the search works with the settings as
// they stand at END.
void drsear() {
  DirectParams s;
  parse_block("DRSEARCH>", [&] { return keyword(s); });
  run_search(s);
}

namespace {

// The initialiser runs during static initialisation and enters drsear under the word DIRE. The
// returned true only gives the constant a value.
const bool registered = [] {
  register_xray_word(XrayWords::Search, "DIRE", drsear);
  return true;
}();

}  // namespace
}  // namespace zeb
