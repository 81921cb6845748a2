// The fit of the proportionality constant K of cross-correlated rates: K (3 cos^2 theta - 1) / (r^3 b^3) by a one-parameter simplex search.
#include "nmr/paramagnetic/tessopairs.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "nmr/paramagnetic/tessofit.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"

namespace zeb {
namespace {

// Finds the single K that best scales the geometric factors of a data set to its observed rates.
// tessofitccr copies the data into the shared work() object and opens the files, csimplexrun picks
// the starting points and csimpcalc narrows them down. Each ccash call overwrites the shared
// calculated values, so the last K passed to it decides what cdispshift puts in the table.
constexpr double kF = 0.800000011920929;
constexpr double kG = 1.2000000476837158;

struct CcrWork {
  std::int64_t n = 0;
  std::vector<double> obs, calc, tol, weight, angfact, dji, djk;
  std::int64_t violations = 0;
  double best_cost = 0.0, best_k = 0.0;
  double kept_cost = 1e9, kept_k = 0.0;  // kept_k outlives the fit
  std::int64_t kept_violations = 1000000;
  FitFile result;
};

CcrWork& work() {
  static CcrWork w;
  return w;
}

// With the zero tolerances and unit weights set by tessofitccr this is the plain sum of squared
// deviations: calculated 5 against observed 3 gives d = 2 and adds 4.
double ccash(double k) {
  CcrWork& w = work();
  w.violations = 0;
  double cost = 0.0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(w.n); ++i) {
    const double b3 = w.djk[i] * w.djk[i] * w.djk[i], r3 = w.dji[i] * w.dji[i] * w.dji[i];
    w.calc[i] = k * w.angfact[i] / (b3 * r3);
    const double d = std::abs(w.calc[i] - w.obs[i]) - w.tol[i];
    if (d > 0.0) {
      ++w.violations;
      cost += w.weight[i] * d * d;
    }
  }
  return cost;
}

void csimpcalc(std::array<double, 3>& s, std::array<double, 3>& c) {
  CcrWork& w = work();
  std::int64_t n = 0, restarts = 0;
  while (true) {
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (int v = 0; v < 2; ++v)
        if (c[v] > c[v + 1]) {
          std::swap(c[v], c[v + 1]);
          std::swap(s[v], s[v + 1]);
          swapped = true;
        }
    }
    w.best_cost = c[0];
    const double m = (c[0] + c[1] + c[2]) / 3.0;
    const double spread =
        std::sqrt(((c[0] - m) * (c[0] - m) + (c[1] - m) * (c[1] - m) + (c[2] - m) * (c[2] - m)) / 3.0);
    if (n > 39999 || spread < 1e-9) break;
    ++n;
    // Reflects the worst point through the mean of the two better ones: points 2, 4 and 9 give
    // pbar = 3, pr = -3 and, if that beats the best, a further try at pe = -9.
    const double pbar = (s[0] + s[1]) / 2.0, pr = 2.0 * pbar - s[2];
    const double cr = ccash(pr);
    if (cr < c[1]) {
      double pk = pr, ck = cr;
      if (cr < c[0]) {
        const double pe = 2.0 * pr - pbar, ce = ccash(pe);
        ++n;
        if (ce < c[0]) pk = pe, ck = ce;
      }
      s[2] = pk, c[2] = ck;
      continue;
    }
    const double pt = cr < c[2] ? pr : s[2];
    // Goes halfway to pbar from the better of the reflected and the worst point; if that is still
    // 9, pc = 6.
    const double pc = 0.5 * pt + 0.5 * pbar, cc = ccash(pc);
    ++n;
    if (cc < c[1]) {
      s[2] = pc, c[2] = cc;
      continue;
    }
    const double oldp = s[1];
    s[1] = 0.5 * (s[0] + s[1]);
    c[1] = ccash(s[1]);
    ++n;
    const double d = std::abs(oldp - s[1]);
    // So small a shrink means the two best points nearly coincide; up to ten times all three are
    // then scaled by separate factors in [1, 2) and costed afresh.
    if (d < 1e-8 && restarts < 10) {
      ++restarts;
      wrout("RANDOM  " + ff::F(c[0], 16, 6));
      for (double& k : s) k *= 1.0 + static_cast<double>(fit_uniform());
      for (int v = 0; v < 3; ++v) c[v] = ccash(s[v]);
      continue;
    }
    // Reached with such a d only once the restarts are used up; the count jumps past 39999 so that
    // the loop ends after one more sort.
    if (d < 1e-9) n = 50000;
    s[2] = 0.5 * (s[0] + s[2]);
    c[2] = ccash(s[2]);
    ++n;
  }
  wrout(" Iters " + ff::I(n, 6) + "  Violations " + ff::I(w.violations, 6) + " Residuals= " + ff::F(c[0], 10, 3));
  wrout(" K = " + ff::F(s[0], 9, 3));
  w.best_k = s[0];
}

void csimplexrun() {
  CcrWork& w = work();
  w.kept_cost = 1e9;
  w.kept_violations = 1000000;
  // r lies in (-1000, 1000]; r = 500 gives the starting points 400, 600 and 400.
  const double r = 1000.0 * (1.0 - 2.0 * static_cast<double>(fit_uniform()));
  std::array<double, 3> s{kF * r, (kF * r) / kF * kG, kF * r};
  std::array<double, 3> c{ccash(s[0]), ccash(s[1]), ccash(s[2])};
  csimpcalc(s, c);
  // The limit was reset to 1e9 above, so a costlier search leaves kept_k at the previous fit's
  // value.
  if (!(w.kept_cost < w.best_cost)) {
    w.kept_cost = w.best_cost;
    w.kept_violations = w.violations;
    w.kept_k = w.best_k;
  }
  wrout(" ");
  wrout("  *****    BEST SOLUTION    *****");
  wrout(" ");
  wrout("  VIOLATIONS " + ff::I(w.kept_violations, 6) + "  RESIDUALS " + ff::F(w.kept_cost, 10, 3));
  wrout(" K = " + ff::F(w.kept_k, 15, 3));
  wrout(" Value of K =" + free_item(w.kept_k));
  w.result.line(" Value of K =" + free_item(w.kept_k));
  // Recomputes calc for the kept K, since the search's last trial need not be the one kept.
  ccash(w.kept_k);
}

void cdispshift() {
  CcrWork& w = work();
  fit_result_table(w.result, "TESSOPAIRS", w.obs, w.calc, w.tol, w.weight);
}

}  // namespace

double tessofitccr(const CcrFitData& d, const std::string& file) {
  CcrWork& w = work();
  const std::int64_t n = d.size();
  w.n = n;
  w.angfact = d.angfact;
  w.dji = d.dji;
  w.djk = d.djk;
  wrout(" " + std::string(22, ' '));
  wrout(" ===---TESSOPAIRS---===");
  wrout(" IHP is:" + free_item(n));
  w.obs = d.obs;
  w.tol.assign(static_cast<std::size_t>(n), 0.0);
  w.weight.assign(static_cast<std::size_t>(n), 1.0);
  w.calc.assign(static_cast<std::size_t>(n), 0.0);
  FitFile log;
  if (!log.open("TESSOPAIRS", "TESSOPAIRS.LOG")) return w.kept_k;
  log.close("TESSOPAIRS");
  wrout(" NOMEFILE1 is:" + pad_name(file, 132));
  if (!w.result.open("TESSOPAIRS", file)) return w.kept_k;
  csimplexrun();
  cdispshift();
  return w.kept_k;
}

}  // namespace zeb
