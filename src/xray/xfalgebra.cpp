/*
 * Computes binwise and overall statistics on the value stack of reflection expressions, such as
 * normalised values, means, correlations and residuals. A static initialiser registers the
 * operations by name; when called, each assigns bin numbers to the listed reflections and then
 * overwrites a stack entry with the result. Bins run from 1 to nbins, and an element in bin 0 is
 * left out of the bin sums and given 0. Values, list and bin must run in parallel, with list
 * holding reflection numbers counted from 1.
 */
#include "xray/xfalgebra.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/xray.hpp"
#include "xray/xsigmaa.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }

double s2_of(const ReflView& v, std::int64_t r) { return xrssq(v.h[at(r)], v.k[at(r)], v.l[at(r)], v.frac); }

// The statistical weight of a reflection: epsilon and w (2 acentric, 1 centric).
// A reduced set has multiplicities of 1 and more; a quotient of 0 would make
// an infinite term, so both are held at 1.
void epsilon(const ReflView& v, std::int64_t r, bool acentric, double& eps, double& w) {
  const std::int64_t m = std::max<std::int64_t>(v.mult[at(r)], 1);
  // Whole-number division: with nsym 4, an acentric multiplicity of 8 gives 1 and one of 4 gives
  // 2.
  const std::int64_t q = acentric ? (2 * v.nsym) / m : v.nsym / m;
  eps = static_cast<double>(std::max<std::int64_t>(q, 1));
  w = acentric ? 2.0 : 1.0;
}

std::size_t idx(std::int64_t b) { return static_cast<std::size_t>(b); }

}  // namespace

// Without resolution limits this returns false and leaves all bins 0, so a caller that goes on
// regardless gets zeros.
bool xdobinpp(std::span<const std::int64_t> list, const ReflView& view, const Bins& b, std::span<std::int64_t> bin) {
  std::fill(bin.begin(), bin.end(), 0);
  if (!b.limits_set()) {
    wrndie(-1, "XDOBINPP", " Fatal error -- BINResolution not specified. ");
    return false;
  }
  bool outside = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bin[i] = bin_of(s2_of(view, list[i]), b.n, b.shell);
    if (bin[i] == 0) outside = true;
  }
  if (outside) wrout(" XDOBINPP-info: BINResolution range smaller than selection!  Elements outside range will be 0. ");
  return true;
}

void xdobinpo(std::span<const std::int64_t> list, const ReflView& view, const Bins& b, std::span<std::int64_t> bin) {
  // Shells are stored from the highest s2 down, so shell[0] is the upper limit; both limits are
  // included.
  const double top = b.shell[0], bottom = b.shell[static_cast<std::size_t>(b.n)];
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double s2 = s2_of(view, list[i]);
    bin[i] = bottom <= s2 && s2 <= top ? 1 : 0;
  }
}

// Scales real values so that the weighted mean square in each bin becomes 1. The first pass
// divides by sqrt(eps) and collects the sums, the last divides by the root of the bin mean. With
// unit weights and eps, 3 and 4 have mean square 12.5 and become about 0.85 and 1.13.
void xdonorm2(std::span<Cx> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins) {
  std::vector<double> s(idx(nbins + 1), 0.0), w(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t b = bin[i];
    if (b < 1) continue;
    double eps = 1.0, wt = 1.0;
    epsilon(view, list[i], view.type[at(list[i])] >= 1, eps, wt);
    const double f = v[i].real();
    s[idx(b)] += f * f * wt / eps;
    w[idx(b)] += wt;
    v[i] = {f / std::sqrt(eps), 0.0};
  }
  for (std::int64_t b = 1; b <= nbins; ++b) {
    // An empty or all-zero bin divides by 1 instead of 0.
    const bool usable = w[idx(b)] > 1e-10 && std::abs(s[idx(b)]) > 1e-10;
    s[idx(b)] = usable ? s[idx(b)] / w[idx(b)] : 1.0;
  }
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = bin[i] >= 1 ? Cx{v[i].real() / std::sqrt(s[idx(bin[i])]), 0.0} : Cx{};
}

// Mode 1 gives the plain bin mean, mode 2 the mean weighted by wt and divided by eps, mode 3 the
// sum. Each element of a bin receives its bin's value.
void xdosave2(std::span<Cx> v, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, int mode) {
  std::vector<Cx> c(idx(nbins + 1));
  std::vector<double> w(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t b = bin[i];
    if (b < 1) continue;
    double eps = 1.0, wt = 1.0;
    if (mode == 2) epsilon(view, list[i], view.type[at(list[i])] >= 1 && view.hermitian, eps, wt);
    c[idx(b)] += (wt / eps) * v[i];
    w[idx(b)] += wt;
  }
  if (mode != 3)
    for (std::int64_t b = 1; b <= nbins; ++b) c[idx(b)] = w[idx(b)] > 1e-10 ? c[idx(b)] / w[idx(b)] : Cx{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = bin[i] >= 1 ? c[idx(bin[i])] : Cx{};
}

void xdodist2(std::span<Cx> v, std::span<const std::int64_t> bin, std::int64_t nbins) {
  std::vector<Cx> c(idx(nbins + 1)), a(idx(nbins + 1));
  std::vector<double> n(idx(nbins + 1), 0.0);
  std::vector<std::int64_t> filled(idx(nbins), 0);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (bin[i] >= 1 && std::abs(v[i]) > 0.0) {
      c[idx(bin[i])] += v[i];
      n[idx(bin[i])] += 1.0;
    }
  std::int64_t nfilled = 0;
  double last = 0.0;
  for (std::int64_t b = 1; b <= nbins; ++b) {
    a[idx(b)] = n[idx(b)] > 1e-10 ? c[idx(b)] / n[idx(b)] : Cx{};
    if (std::abs(a[idx(b)]) > 1e-10) {
      filled[idx(b - 1)] = LOGICAL_TRUE;
      ++nfilled;
      last = a[idx(b)].real();
    }
  }
  if (nfilled >= 2) {
    for (std::int64_t e = 1; e <= nbins; ++e) {
      if (filled[idx(e - 1)] != 0) continue;
      std::int64_t p1 = 0, p2 = 0;
      naybrs(filled, e, p1, p2);
      // Linear weight between the neighbours: e = 3 with p1 = 2 and p2 = 5 gives 2/3 of a[2] and
      // 1/3 of a[5]. filled is not updated, so interpolated bins do not serve as neighbours.
      double f = static_cast<double>(p2 - e) / static_cast<double>(p2 - p1);
      // With both neighbours above e the line is extrapolated; if it would grow in size toward e,
      // the value at p1 is taken instead.
      if (p1 > e && p2 > e && std::abs(a[idx(p2)]) < std::abs(a[idx(p1)])) f = 1.0;
      a[idx(e)] = f * a[idx(p1)] + (1.0 - f) * a[idx(p2)];
    }
  } else {
    // One filled bin sets the real value of all bins; with none they are all 0.
    for (std::int64_t b = 1; b <= nbins; ++b) a[idx(b)] = {nfilled == 1 ? last : 0.0, 0.0};
  }
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = bin[i] >= 1 ? a[idx(bin[i])] : Cx{};
}

void xdocorr2(std::span<Cx> a, std::span<const Cx> b, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, bool mult) {
  struct Sums {
    double w = 0, x = 0, y = 0, xx = 0, yy = 0, xy = 0;
  };
  std::vector<Sums> s(idx(nbins + 1));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bin[i] < 1) continue;
    const double w = mult ? static_cast<double>(view.mult[at(list[i])]) : 1.0;
    const double x = a[i].real(), y = b[i].real();
    Sums& t = s[idx(bin[i])];
    t.w += w, t.x += w * x, t.y += w * y, t.xx += w * x * x, t.yy += w * y * y, t.xy += w * x * y;
  }
  std::vector<double> r(idx(nbins + 1), 0.0);
  for (std::int64_t k = 1; k <= nbins; ++k) {
    const Sums& t = s[idx(k)];
    if (t.w <= 1e-10) continue;
    // These are variances times the weight sum, which cancels in r. For x 1, 2, 3 and y 2, 4, 6,
    // vx = 14 - 12 = 2, vy = 56 - 48 = 8 and r = (28 - 24) / sqrt(16) = 1. A constant operand
    // leaves r at 0.
    const double vx = t.xx - t.x * t.x / t.w, vy = t.yy - t.y * t.y / t.w;
    if (vx * vy > 1e-10) r[idx(k)] = (t.xy - t.x * t.y / t.w) / std::sqrt(vx * vy);
  }
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = {bin[i] >= 1 ? r[idx(bin[i])] : 0.0, 0.0};
}

void xdorval2(std::span<Cx> a, std::span<const Cx> b, std::span<const std::int64_t> list, const ReflView& view,
              std::span<const std::int64_t> bin, std::int64_t nbins, double k, bool mult) {
  const auto weight = [&](std::size_t i) { return mult ? static_cast<double>(view.mult[at(list[i])]) : 1.0; };
  // A k that is not positive, NaN included, asks for the least-squares scale of |b| to |a|, one
  // value for all bins, summed over every element, bin 0 included. |a| of 10, 20 and |b| of 5, 10
  // give 250 / 125 = 2.
  if (!(k > 0.0)) {
    double ab = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ab += weight(i) * std::abs(a[i]) * std::abs(b[i]);
      bb += weight(i) * std::norm(b[i]);
    }
    k = bb > 1e-10 ? ab / bb : 1.0;
  }
  std::vector<double> u(idx(nbins + 1), 0.0), d(idx(nbins + 1), 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (bin[i] < 1) continue;
    u[idx(bin[i])] += weight(i) * std::abs(std::abs(a[i]) - k * std::abs(b[i]));
    d[idx(bin[i])] += weight(i) * std::abs(a[i]);
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t q = bin[i];
    // A bin whose |a| sum is near zero gets a residual of 1 rather than a division by zero.
    a[i] = {q < 1 ? 0.0 : d[idx(q)] > 1e-10 ? u[idx(q)] / d[idx(q)] : 1.0, 0.0};
  }
}

namespace {

// The bins of the evaluator's reflections: binwise with two or more bins
// (or when forced, as NORM is), overall with one.
std::vector<std::int64_t> assign(const XdoEval& e, std::int64_t nbins, bool force_binwise) {
  std::vector<std::int64_t> bin(e.list.size(), 0);
  Bins b = current_bins();
  if (nbins >= 2 || force_binwise) xdobinpp(e.list, e.view, b, bin);
  else xdobinpo(e.list, e.view, b, bin);
  return bin;
}

std::int64_t bins_of_option(const XdoEval& e) {
  const RpnCommand& c = e.program(e.pos);
  // The command's second constant switches from one overall bin to the MBINS shells.
  return c.RPNCONST[1].real() > 0.0 ? ixcryst().MBINS : 1;
}

void save_routine(XdoEval& e, int mode) {
  const std::int64_t nb = bins_of_option(e);
  const std::vector<std::int64_t> bin = assign(e, nb, false);
  xdosave2(e.st.v(e.st.level), e.list, e.view, bin, nb, mode);
}

// The constant exists for its initialiser, which enters the routines in the registry during static
// initialisation.
const bool registered = [] {
  register_xdo_routine("NORM", [](XdoEval& e) {
    const std::int64_t nb = ixcryst().MBINS;
    const std::vector<std::int64_t> bin = assign(e, nb, true);
    xdonorm2(e.st.v(e.st.level), e.list, e.view, bin, nb);
  });
  register_xdo_routine("AVE", [](XdoEval& e) { save_routine(e, 1); });
  register_xdo_routine("SAVE", [](XdoEval& e) { save_routine(e, 2); });
  register_xdo_routine("SUM", [](XdoEval& e) { save_routine(e, 3); });
  register_xdo_routine("DISTRIBUTE", [](XdoEval& e) {
    const std::int64_t nb = ixcryst().MBINS;
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    xdodist2(e.st.v(e.st.level), bin, nb);
  });
  register_xdo_routine("CORR", [](XdoEval& e) {
    const RpnCommand& c = e.program(e.pos);
    // Two operands, one result: dropping the level makes the first operand the target, while the
    // second is still read one level above.
    --e.st.level;
    const std::int64_t nb = bins_of_option(e);
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    xdocorr2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, bin, nb, c.RPNCONST[0].real() >= 1e-10);
  });
  register_xdo_routine("RVALUE", [](XdoEval& e) {
    const RpnCommand& c = e.program(e.pos);
    --e.st.level;
    const std::int64_t nb = bins_of_option(e);
    const std::vector<std::int64_t> bin = assign(e, nb, false);
    // Here the first constant is the scale k (0 or less: fit it) and the third the multiplicity
    // switch, which CORR takes from its first.
    xdorval2(e.st.v(e.st.level), e.st.v(e.st.level + 1), e.list, e.view, bin, nb, c.RPNCONST[0].real(),
             c.RPNCONST[2].real() >= 1e-10);
  });
  return true;
}();

}  // namespace

}  // namespace zeb
