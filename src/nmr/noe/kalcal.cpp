// KALO CALIbrate: target distances of the NOE restraints from their peak volumes, by calibration groups or by a volume-linear fit, and error estimates from the per-pair store.
#include "nmr/noe/kalcal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "model/read_selection.hpp"
#include "nmr/noe/kalass.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "store/mtf.hpp"

namespace zeb {
namespace {

// Size of the group matrices. The 400 elements taken by at, the limit in chksel and the row stride
// all rest on it, so they have to change together.
constexpr std::int64_t kGroups = 20;

// Element (i, j) of a 20 x 20 matrix, groups 1-based, first index fastest.
double& at(std::array<double, 400>& m, std::int64_t i, std::int64_t j) {
  // Does no range check, so i and j must lie in 1..20. Element (3, 2) is at 2 + 20 * 1 = 22.
  return m[static_cast<std::size_t>((i - 1) + kGroups * (j - 1))];
}

// Both (i, j) and (j, i).
void set_pair(std::array<double, 400>& m, std::int64_t i, std::int64_t j, double v) {
  // Stores a finished value instead of adding one: with i == j both lines hit the same element,
  // and an addition here would count a diagonal pair twice.
  at(m, i, j) = v;
  at(m, j, i) = v;
}

// Atoms are numbered from 1. A result of 0 means the atom is in no calibration group and must not
// reach at as an index.
std::int64_t group(std::span<const std::int64_t> calgroup, std::int64_t a) {
  return calgroup[static_cast<std::size_t>(a - 1)];
}

// The slots of every restraint with their store values: f(r, values, i-atoms, j-atoms).
template <class F>
void each_restraint(const NoeStore& s, std::span<const std::int64_t> equiv, F&& f) {
  // Gathers the slots of one restraint at a time and then calls f, also for a restraint without
  // slots, whose vectors are empty. The vectors are reused for the next restraint, so f must not
  // keep references to them.
  const KaloWords& k = s.kalo;
  std::vector<double> x;
  std::vector<std::int64_t> ia, ja;
  // Runs on across restraints and is never reset, because the store is one flat array in walk
  // order.
  std::int64_t slot = 0;
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    x.clear(), ia.clear(), ja.clear();
    kalo_slots(s, equiv, r, [&](std::int64_t a, std::int64_t b) {
      if (slot < k.KALO_NPAIRS) {  // the store is checked before every walk
        x.push_back(k.KALO_PAIRVALUE[slot]);
        ia.push_back(a);
        ja.push_back(b);
      }
      ++slot;
    });
    f(r, x, ia, ja);
  }
}

double sum_of(const std::vector<double>& x) {
  double S = 0.0;
  for (double v : x) S += v;
  return S;
}

// Only prints; the caller itself has to skip writing NOE_DISTANCE.
void keeps_distance(std::int64_t r, const char* why) {
  wrout(" CALIBR-warning: restraint " + ff::I(r, 0) + " keeps its distance (" + why + ")");
}

// Prints row i in lines of at most ten values: with 12 groups each row takes a line of ten and a
// line of two.
void matrix_table(const std::string& title, std::int64_t n, const std::function<double(std::int64_t, std::int64_t)>& v) {
  wrout(title);
  for (std::int64_t i = 1; i <= n; ++i) {
    std::string line;
    for (std::int64_t j = 1; j <= n; ++j) {
      line += ff::E(v(i, j), 12, 3);
      if (j % 10 == 0 || j == n) {
        wrout(line);
        line.clear();
      }
    }
  }
}

}  // namespace

// Finds the group of the selected atoms or opens a new one. A selection lying wholly inside group
// g, even a part of it, gets g; one that touches no group gets the next number. The result is 0
// when the table is full, which pair_set in calibr then refuses.
std::int64_t chksel(std::span<const std::int64_t> flags, KaloWords& k) {
  std::span<std::int64_t> cg = k.KALO_CALGROUP.span();
  const std::size_t n = std::min(flags.size(), cg.size());
  for (std::int64_t g = 1; g <= k.KALO_NCALGROUP; ++g) {
    bool in = false, out = false;
    for (std::size_t i = 0; i < n; ++i)
      if (flags[i] > 0) (cg[i] == g ? in : out) = true;
    // The selection straddles a group border. With atoms 1-3 in group 1 and 4-5 in group 2,
    // selecting 3-4 warns and returns 2, the highest group met; no atom changes its group.
    if (in && out) {
      wrndie(-1, "CHKSEL", "groups have to be disjunct or identical");
      std::int64_t highest = 0;
      for (std::size_t i = 0; i < n; ++i)
        if (flags[i] > 0) highest = std::max(highest, cg[i]);
      return highest;
    }
    if (in) return g;
  }
  if (k.KALO_NCALGROUP >= kGroups) {
    wrndie(-1, "CHKSEL", "maximum numer of groups exceeded ==> recompile program.");
    return 0;
  }
  const std::int64_t g = ++k.KALO_NCALGROUP;
  for (std::size_t i = 0; i < n; ++i)
    if (flags[i] > 0) cg[i] = g;
  // RESEt lowers only the group count, so the matrices may still hold references from an earlier
  // group with this number. Clearing up to g is enough, since each later group clears its own
  // pairs with the earlier ones.
  for (std::int64_t j = 1; j <= g; ++j) {
    set_pair(k.KALO_REFVOL, g, j, 0.0);
    set_pair(k.KALO_REFDIST, g, j, 0.0);
  }
  return g;
}

// Works in two walks over the store: the first averages references inside the distance shell, the
// second turns volumes into distances with the resulting factors. KALO_REFDIST holds distances
// raised to the power -KALO_CALEXPO, not distances. Any mode but "ISOT" keeps a separate factor
// for each group pair.
void calfil(NoeStore& s, std::span<const std::int64_t> equiv, std::string_view mode, double lower, double upper) {
  KaloWords& k = s.kalo;
  const std::int64_t n = k.KALO_NCALGROUP;
  std::span<const std::int64_t> cg = k.KALO_CALGROUP.span();
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= n; ++j) {
      const std::string ij = ff::I(i, 3) + ff::I(j, 3);
      // An accumulator of -1 marks a reference as fixed, 0 one to be averaged; the walk below
      // tests the sign. With exponent 6 the limit 1e-10 corresponds to a distance of about 46.4.
      if (at(k.KALO_REFDIST, i, j) >= 1e-10) {
        at(k.KALO_DISTACC, i, j) = -1.0;
        wrout(" CALIBR: reference distance for " + ij + " set to " + ff::E(at(k.KALO_REFDIST, i, j), 12, 3));
      } else {
        at(k.KALO_DISTACC, i, j) = 0.0;
        wrout(" CALIBR: reference distance for " + ij + " set to average ");
      }
      if (at(k.KALO_REFVOL, i, j) >= 1e-10) {
        at(k.KALO_VOLACC, i, j) = -1.0;
        wrout(" CALIBR: reference volume for " + ij + " set to " + ff::E(at(k.KALO_REFVOL, i, j), 12, 3));
      } else {
        at(k.KALO_VOLACC, i, j) = 0.0;
        wrout(" CALIBR: reference volume for " + ij + " set to average ");
      }
    }
  // The cutoff in the units of the store, so "closer than the cutoff" becomes x > c6. For a cutoff
  // of 6 this is 1/46656, about 2.1e-5.
  const double c6 = std::pow(k.KALO_CALCUT, -6.0);
  std::int64_t counted = 0;
  each_restraint(s, equiv, [&](std::int64_t r, const auto& x, const auto& ia, const auto& ja) {
    const double S = sum_of(x);
    // Sums all pairs into one effective distance: two pairs at 3.0 give 3.0 * 2^(-1/6), about
    // 2.67. It is stored before the shell test because the second walk selects by it again.
    s.NOE_TAVG[r] = std::pow(S, -1.0 / 6.0);
    // The lower limit is inside the shell, the upper one outside. A zero sum gives an infinite
    // distance and fails here, so the division by S below is not reached.
    if (!(lower <= s.NOE_TAVG[r] && s.NOE_TAVG[r] < upper) || s.NOE_TEST[r] == 0) return;
    ++counted;
    const double V = s.NOE_VOLUME[r];
    for (std::size_t q = 0; q < x.size(); ++q) {
      const std::int64_t ga = group(cg, ia[q]), gb = group(cg, ja[q]);
      if (ga < 1 || gb < 1) continue;  // in no calibration group
      const double share = x[q] / S;
      // A slot counts for the distance average only if its restraint can also supply a volume, or
      // the volume is fixed. Adding x[q] with weight x[q] / S averages S over the restraints, as
      // x[q] is S times the share.
      if (x[q] > c6 && (V > 1e-10 || at(k.KALO_VOLACC, ga, gb) < 0.0) && at(k.KALO_DISTACC, ga, gb) >= 0.0) {
        const double d = at(k.KALO_REFDIST, ga, gb) + x[q], w = at(k.KALO_DISTACC, ga, gb) + share;
        set_pair(k.KALO_REFDIST, ga, gb, d);
        set_pair(k.KALO_DISTACC, ga, gb, w);
      }
      // The mirror case for volumes: the volume is split by share, and the cutoff is waived when
      // the reference distance is fixed.
      if (at(k.KALO_VOLACC, ga, gb) >= 0.0 && V > 1e-10 && (x[q] > c6 || at(k.KALO_DISTACC, ga, gb) < 0.0)) {
        const double v = at(k.KALO_REFVOL, ga, gb) + V * share, w = at(k.KALO_VOLACC, ga, gb) + share;
        set_pair(k.KALO_REFVOL, ga, gb, v);
        set_pair(k.KALO_VOLACC, ga, gb, w);
      }
    }
  });
  wrout("NOECAL: " + ff::I(counted, 6) + " distances in calibration shell");
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = 1; j <= n; ++j) {
      // The floor of 1 leaves fixed references (-1) and pairs without contributions (0) as they
      // are. A weight sum below one, such as 0.4, is not divided out either.
      at(k.KALO_REFDIST, i, j) /= std::max(1.0, at(k.KALO_DISTACC, i, j));
      at(k.KALO_REFVOL, i, j) /= std::max(1.0, at(k.KALO_VOLACC, i, j));
      wrout(ff::F(at(k.KALO_DISTACC, i, j), 15, 5) + ff::F(at(k.KALO_VOLACC, i, j), 15, 5));
      // A factor of 0 stands for "no volume known"; such pairs add nothing to the sum in the
      // second walk.
      at(k.KALO_CALFACTOR, i, j) =
          at(k.KALO_REFVOL, i, j) > 1e-10 ? at(k.KALO_REFDIST, i, j) / at(k.KALO_REFVOL, i, j) : 0.0;
    }
  // Replaces the pair factors by products of one factor per group, c(i,j) = sqrt(c(i) * c(j)).
  // Solved for one group this gives c(g) = c(g,j)^2 / c(j,j): with c(g,j) = 6 and c(j,j) = 4, c(g)
  // is 9, and sqrt(9 * 4) returns 6.
  if (mode == "ISOT") {
    static std::array<double, kGroups + 1> CALISO{};
    for (std::int64_t g = 1; g <= n; ++g) {
      double sum = 0.0, count = 0.0;
      // Pairs whose references are all fixed come first; if there is one, averaged pairs have no
      // say in this group's factor.
      for (std::int64_t j = 1; j <= n; ++j)
        if (at(k.KALO_VOLACC, g, j) < 0.0 && at(k.KALO_DISTACC, g, j) < 0.0 && at(k.KALO_VOLACC, j, j) < 0.0 &&
            at(k.KALO_DISTACC, j, j) < 0.0 && at(k.KALO_CALFACTOR, j, j) != 0.0) {
          sum += at(k.KALO_CALFACTOR, g, j) * at(k.KALO_CALFACTOR, g, j) / at(k.KALO_CALFACTOR, j, j);
          count += 1.0;
        }
      if (count > 0.0) {
        CALISO[static_cast<std::size_t>(g)] = sum / count;
        continue;
      }
      // Without fixed pairs the estimates are averaged, each weighted by the less populated of its
      // two factors, (g,j) and (j,j).
      double weights = 0.0;
      sum = 0.0;
      for (std::int64_t j = 1; j <= n; ++j) {
        if (!(at(k.KALO_CALFACTOR, j, j) > 1e-10)) continue;
        const double w = std::min(std::max(at(k.KALO_DISTACC, g, j), at(k.KALO_VOLACC, g, j)),
                                  std::max(at(k.KALO_DISTACC, j, j), at(k.KALO_VOLACC, j, j)));
        sum += w * at(k.KALO_CALFACTOR, g, j) * at(k.KALO_CALFACTOR, g, j) / at(k.KALO_CALFACTOR, j, j);
        weights += w;
      }
      CALISO[static_cast<std::size_t>(g)] = weights > 1e-10 ? sum / weights : 0.0;
    }
    // Has to follow the loop over all groups, which still reads the pair factors overwritten here.
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = 1; j <= n; ++j)
        at(k.KALO_CALFACTOR, i, j) =
            std::sqrt(CALISO[static_cast<std::size_t>(i)] * CALISO[static_cast<std::size_t>(j)]);
  }
  // NOE_TEST is not asked here, so excluded restraints in the shell get a new distance too, though
  // they took no part in the averages.
  each_restraint(s, equiv, [&](std::int64_t r, const auto& x, const auto& ia, const auto& ja) {
    if (!(lower <= s.NOE_TAVG[r] && s.NOE_TAVG[r] < upper)) return;
    s.NOE_RAVG[r] = 0.0;
    const double V = s.NOE_VOLUME[r];
    if (!(V > 1e-10)) return;
    const double S = sum_of(x);
    double sum = 0.0;
    for (std::size_t q = 0; q < x.size(); ++q) {
      const std::int64_t ga = group(cg, ia[q]), gb = group(cg, ja[q]);
      // Slots with an ungrouped atom add nothing, yet their share stays in S. With one grouped
      // pair, V = 0.5 and a factor of 1/32 the sum is 1/64, which at exponent 6 gives a distance
      // of 2.
      if (ga >= 1 && gb >= 1) sum += x[q] / S * at(k.KALO_CALFACTOR, ga, gb) * V;
    }
    s.NOE_RAVG[r] = sum;
    const double d = std::pow(sum, -1.0 / k.KALO_CALEXPO);
    if (!(sum > 0.0) || !std::isfinite(d)) {
      keeps_distance(r, "no calibration factor");
      return;
    }
    s.NOE_DISTANCE[r] = d;
  });
  wrout(" CAILBR: Number of calibration groups: " + ff::I(n, 5));
  matrix_table(" CAILBR: reference distances ", n, [&](std::int64_t i, std::int64_t j) {
    return std::pow(std::max(1e-10, at(k.KALO_REFDIST, i, j)), -1.0 / k.KALO_CALEXPO);
  });
  matrix_table(" CAILBR: reference volumes ", n, [&](std::int64_t i, std::int64_t j) { return at(k.KALO_REFVOL, i, j); });
  // Recomputed from the references, because after "ISOT" KALO_CALFACTOR no longer holds the pair
  // factors.
  matrix_table(" CAILBR: calibration factors c=d^-6/v ", n, [&](std::int64_t i, std::int64_t j) {
    return at(k.KALO_REFDIST, i, j) / std::max(1e-10, at(k.KALO_REFVOL, i, j));
  });
  matrix_table(" CAILBR: isotropic calibration factors c=d^-6/v ", n,
               [&](std::int64_t i, std::int64_t j) { return at(k.KALO_CALFACTOR, i, j); });
}

// Unweighted least squares for y = a + b * x over the points marked in use. The error estimates
// need at least three points, and the slope needs x values that differ.
LineFit linfit(std::span<const double> x, std::span<const double> y, const std::vector<bool>& use) {
  LineFit f;
  double m = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (use[i]) m += 1.0, sx += x[i], sy += y[i];
  if (m < 1.0) return f;
  const double xm = sx / m;
  double sxx = 0.0, sxy = 0.0;
  // y needs no centring, as the deviations of x sum to zero. For (1,2), (2,4), (3,6): sxx = 2, sxy
  // = 4, so b = 2 and a = 0.
  for (std::size_t i = 0; i < x.size(); ++i)
    if (use[i]) sxx += (x[i] - xm) * (x[i] - xm), sxy += (x[i] - xm) * y[i];
  f.b = sxy / sxx;
  f.a = (sy - f.b * sx) / m;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (use[i]) f.chi2 += (y[i] - f.a - f.b * x[i]) * (y[i] - f.a - f.b * x[i]);
  // Two degrees of freedom go to a and b, hence m - 2.
  const double sigma = std::sqrt(f.chi2 / (m - 2.0));
  f.sigma_b = sigma * std::sqrt(1.0 / sxx);
  f.sigma_a = sigma * std::sqrt(1.0 / m + xm * xm / sxx);
  return f;
}

// Fits the factor S / V as a straight line in V and applies it to each restraint. Calibration
// groups, shell limits and KALO_CALEXPO play no part; the exponent is fixed at 6.
LineFit callin(NoeStore& s, std::span<const std::int64_t> equiv) {
  const auto N = static_cast<std::size_t>(s.NOE_COUNT);
  std::vector<double> V(N), c(N);
  std::vector<bool> use(N, false);
  double csum = 0.0, vsum = 0.0;
  std::int64_t m = 0;
  each_restraint(s, equiv, [&](std::int64_t r, const auto& x, const auto&, const auto&) {
    const double S = sum_of(x);
    const auto q = static_cast<std::size_t>(r - 1);
    V[q] = s.NOE_VOLUME[r];
    if (s.NOE_TEST[r] != 0 && V[q] > 1e-10) {
      c[q] = S / V[q];
      // For points of the fit NOE_TAVG now holds the factor, not a distance as in the other
      // branch.
      s.NOE_TAVG[r] = c[q];
      use[q] = true;
      ++m;
      csum += c[q];
      vsum += V[q];
    } else {
      // A restraint without volume has no factor: it is not a point of the fit.
      s.NOE_TAVG[r] = std::pow(S, -1.0 / 6.0);
    }
  });
  const double md = static_cast<double>(std::max<std::int64_t>(m, 1));
  wrout(" CALIBR: " + ff::I(m, 6) + " distances in calibration shell");
  wrout(" CALIBR: average calibration factor: " + ff::E(csum / md, 15, 5));
  wrout(" CALIBR: average volume: " + ff::E(vsum / md, 15, 5));
  if (m < 3) {
    wrout(" %CALIBR-ERR: the volume-linear fit needs three restraints with a volume, " + ff::I(m, 0) +
          " counted; no distance changed");
    return LineFit{};
  }
  const LineFit f = linfit(V, c, use);
  wrout(" CALIBR: calibration factors: " + ff::E(f.a, 15, 5) + " + " + ff::E(f.b, 15, 5) + " * Volume.");
  wrout(" CALIBR: errors: " + ff::E(f.sigma_a, 15, 5) + ff::E(f.sigma_b, 15, 5) + " Chi2 " + ff::E(f.chi2, 15, 5));
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    const double v = s.NOE_VOLUME[r];
    // The line may turn negative at large volumes. With a = 0.01 and b = -0.001, V = 2 gives t =
    // 0.016 and a distance near 1.99, while V = 12 gives t = -0.024 and the old distance stays.
    const double t = (f.a + f.b * v) * v;
    if (!(t > 0.0) || !std::isfinite(t)) {
      keeps_distance(r, v > 1e-10 ? "no positive factor" : "no volume");
      continue;
    }
    s.NOE_DISTANCE[r] = std::pow(t, -1.0 / 6.0);
  }
  return f;
}

// Models the error as k * D^2 and takes one k from all restraints in use in the shell. A single
// one with D = 4 and d = 3 gives k = sqrt(0.0625 / 16) = 0.0625, hence an error of 1, the actual
// deviation.
void noerrs(NoeStore& s, std::span<const std::int64_t> equiv, double lower, double upper) {
  double dev = 0.0, norm = 0.0;
  each_restraint(s, equiv, [&](std::int64_t r, const auto& x, const auto&, const auto&) {
    const double d = std::pow(sum_of(x), -1.0 / 6.0), D = s.NOE_DISTANCE[r];
    s.NOE_TAVG[r] = d;
    if (lower <= d && d < upper && s.NOE_TEST[r] != 0 && D != 0.0) {
      dev += ((D - d) / D) * ((D - d) / D);
      norm += D * D;
    }
  });
  if (!(norm > 0.0)) {
    wrout(" NOECAL: no restraint in the shell to estimate errors from; the errors are kept");
    return;
  }
  // The floor keeps k at 1e-5 or more, so a perfect agreement does not yield zero errors.
  const double rms = std::sqrt(std::max(1e-10, dev / norm));
  wrout("NOECAL: rms error: " + ff::E(rms, 15, 5));
  for (std::int64_t r = 1; r <= s.NOE_COUNT; ++r) {
    if (!(lower <= s.NOE_TAVG[r] && s.NOE_TAVG[r] < upper)) continue;
    const double D = s.NOE_DISTANCE[r];
    s.NOE_LOWER_ERROR[r] = s.NOE_HIGHER_ERROR[r] = rms * D * D;
  }
}

// Reads the whole statement first and calibrates once after END, so MODE, SHELl and ERRS may come
// in any order. VECT must precede the DREF, VREF or AUTO that refers to its two groups.
void calibr(std::span<std::int64_t> flags, std::span<std::int64_t> calgroup) {
  NoeStore& s = noe_store();
  KaloWords& k = s.kalo;
  std::string calmod = "ANIS", action = "DEFA";
  double lower = 0.0, upper = 9999.0;
  std::int64_t g1 = 0, g2 = 0;
  const std::string prompt = "CALIBR>";
  bool whole = true;  // false once a selection was refused: then nothing is calibrated
  // After a refused selection reading goes on to END, so the remaining words are still consumed
  // here.
  auto member = [&](std::int64_t& g) {
    std::fill(flags.begin(), flags.end(), 0);
    std::int64_t count = 0;
    if (!read_atom_selection("CALIBR", flags, count)) {
      whole = false;
      g = 0;
      return;
    }
    g = chksel(flags, k);
    if (g == 0) wrout(" CALIBR: ill-formed group pointer");
  };
  auto pair_set = [&] {
    if (g1 >= 1 && g2 >= 1) return true;
    wrout(" CALIBR: ill-formed group pointer");
    return false;
  };
  pusend(prompt);
  Reader& rd = rdr();
  rd.PARSER_DONE = false;
  while (!rd.PARSER_DONE) {
    nextwd(prompt);
    const std::string key = word_key(4);
    if (key == "HELP") {
      zebhelp("zeb-kalo-calibrate");
    } else if (key == "RESE") {
      k.KALO_NCALGROUP = 0;
      std::fill(calgroup.begin(), calgroup.end(), 0);
      k.KALO_CALEXPO = 6.0;
      k.KALO_CALCUT = 6.0;
    } else if (key == "MODE") {
      nexta4("Calibration-mode=", calmod);
    } else if (key == "EXPO") {
      nextf("Calibration-exponent=", k.KALO_CALEXPO);
    } else if (key == "CUTO") {
      nextf("Calibration-cutoff=", k.KALO_CALCUT);
    } else if (key == "SHEL") {
      nextf("Lower_distance=", lower);
      nextf("Upper_distance=", upper);
    } else if (key == "VECT") {
      member(g1);
      member(g2);
    } else if (key == "DREF") {
      double v = 0.0;
      nextf("Reference-distance=", v);
      // Converted with the exponent valid at this moment, so EXPO has to come before DREF. At
      // exponent 6, 2.5 is stored as about 4.1e-3; a zero is stored as zero and asks for the
      // average.
      if (pair_set()) set_pair(k.KALO_REFDIST, g1, g2, v > 1e-10 ? std::pow(v, -k.KALO_CALEXPO) : v);
    } else if (key == "VREF") {
      double v = 0.0;
      nextf("Reference-intensity=", v);
      if (pair_set()) set_pair(k.KALO_REFVOL, g1, g2, v);
    } else if (key == "AUTO") {
      if (pair_set()) {
        // Zero makes calfil average again. This is needed because calfil leaves its averages in
        // these matrices, where a later run takes them for fixed references.
        set_pair(k.KALO_REFVOL, g1, g2, 0.0);
        set_pair(k.KALO_REFDIST, g1, g2, 0.0);
      }
    } else if (key == "ERRS") {
      action = "ERRS";
    } else {
      chkend(prompt, rd.PARSER_DONE);
    }
  }
  rd.PARSER_DONE = false;
  if (!whole) return selection_refused("CALIBrate", "nothing calibrated");
  if (k.KALO_NCALGROUP == 0) {
    wrout(" CALIBR: no calibration groups defined. uniform calibration");
    std::fill(calgroup.begin(), calgroup.end(), 1);
    k.KALO_NCALGROUP = 1;
  }
  std::span<const std::int64_t> equiv = k.KALO_EQUIV.span();
  // A newly built store holds only zeros, so it is filled from the current coordinates as a single
  // structure. A store that still fits is used with what it has accumulated.
  if (kalo_pair_store(s, equiv)) {
    for (std::int64_t r = 0; r < s.NRES; ++r) s.NOE_TAVG[r] = 0.0;
    k.KALO_NACCUM = 1;
    ambacc(s, equiv, "ACCU");
  }
  // ERRS takes precedence over MODE and leaves the distances alone.
  if (action == "ERRS") noerrs(s, equiv, lower, upper);
  else if (calmod == "VOLU") callin(s, equiv);
  else calfil(s, equiv, calmod, lower, upper);
}

}  // namespace zeb
