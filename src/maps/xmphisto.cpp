// HISTogram: the density histogram of a map over selected points, its cut-off, the histogram expected at a resolution, matching to it and the histogram data file.
#include "maps/xmphisto.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/xmpsele.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machine_f.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "xray/database/mapsums.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"

namespace zeb {

namespace {

// Builds a percentage histogram of the flagged points of a map, and can rescale and remap the map
// in place until its histogram follows an expected one. The statement's words are gathered first
// into one settings record; xmhist2 then fixes bounds, slot width and slot count, counts the
// points, and obtains the expected histogram from DATA= or from the resolution model. Matching
// works on the percentages of the last count, so the points are counted again after each change of
// the map. The listing, the cut-off and the exported file all use the arrays left by the last
// step.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Fortran NINT: halves away from zero.
double nint_d(double x) { return std::round(x); }

// The model parameters: resolution, RM, S2, RA, R1, R2, R0 per entry.
constexpr int NTAB1 = 4, NTAB2 = 5;
// Entry i of these arrays belongs to resolution T1RE[i], so they must keep the same length and
// order. T1RE[0] is also the upper limit that xmhtheo accepts, and the last entry is where
// xmh_model changes tables.
constexpr double T1RE[NTAB1] = {4.5, 3.5, 2.8, 2.2};
constexpr double T1RM[NTAB1] = {0.119, 0.036, -0.028, -0.042};
constexpr double T1S2[NTAB1] = {0.065, 0.071, 0.084, 0.114};
constexpr double T1RA[NTAB1] = {0.396, 0.378, 0.322, 0.225};
constexpr double T1R1[NTAB1] = {0.167, 0.098, 0.059, 0.122};
constexpr double T1R2[NTAB1] = {0.845, 1.2, 1.243, 1.283};
constexpr double T1R0[NTAB1] = {1.25, 1.52, 1.93, 2.73};
// This table starts at the resolution where the first one ends, but with other values (RM is
// -0.035 here and -0.042 there), so the model steps slightly when hres passes below 2.2. The last
// entry is the lower limit in xmhtheo.
constexpr double T2RE[NTAB2] = {2.2, 1.8, 1.4, 1.1, 0.9};
constexpr double T2RM[NTAB2] = {-0.035, -0.022, 0.01, 0.011, 0.029};
constexpr double T2S2[NTAB2] = {0.121, 0.134, 0.142, 0.211, 0.176};
constexpr double T2RA[NTAB2] = {0.23, 0.139, 0.074, 0.039, 0.02};
constexpr double T2R1[NTAB2] = {0.275, 0.395, 0.535, 0.375, 0.356};
constexpr double T2R2[NTAB2] = {1.382, 1.54, 1.843, 1.382, 1.463};
constexpr double T2R0[NTAB2] = {2.73, 3.64, 5.5, 8.09, 11.45};

std::string padded(const std::string& s, std::size_t w) {
  std::string t = s.substr(0, std::min(s.size(), w));
  t.resize(w, ' ');
  return t;
}

}  // namespace

// For example 0.12346 gives 1234.6, then 1235, then 0.1235. The pass through float keeps whole
// numbers exact up to 16777216, so beyond about 1677 in magnitude the last decimals can be lost.
double xmh_round4(double x) {
  const double n = nint_d(x / 1e-4);
  return static_cast<double>(static_cast<float>(n)) * 1e-4;
}

// Each ys[i] is weighted by a product that is 1 at xs[i] and 0 at the other nodes, so a table
// value is reproduced at its own resolution. The xs must be distinct, because their differences
// are divisors.
double intrpolat(std::int64_t n, const double* xs, const double* ys, double x) {
  double value = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    double b = 1.0;
    for (std::int64_t j = 0; j < n; ++j) {
      if (j == i) continue;
      b = b * (x - xs[j]) / (xs[i] - xs[j]);
    }
    value = value + b * ys[i];
  }
  return value;
}

// The curve is a Gaussian below r1, a tail (ra/rho)*sqrt(ln(r0/rho)) from r2 to r0, and a cubic in
// between whose coefficients are solved here. xmhtheo evaluates the three pieces.
HistoModel xmh_model(double hres) {
  HistoModel m;
  const bool t1 = hres >= T1RE[NTAB1 - 1];
  if (t1) {
    m.rm = intrpolat(NTAB1, T1RE, T1RM, hres);
    m.s2 = intrpolat(NTAB1, T1RE, T1S2, hres);
    m.ra = intrpolat(NTAB1, T1RE, T1RA, hres);
    m.r1 = intrpolat(NTAB1, T1RE, T1R1, hres);
    m.r2 = intrpolat(NTAB1, T1RE, T1R2, hres);
    m.r0 = intrpolat(NTAB1, T1RE, T1R0, hres);
  } else {
    m.rm = intrpolat(NTAB2, T2RE, T2RM, hres);
    m.s2 = intrpolat(NTAB2, T2RE, T2S2, hres);
    m.ra = intrpolat(NTAB2, T2RE, T2RA, hres);
    m.r1 = intrpolat(NTAB2, T2RE, T2R1, hres);
    m.r2 = intrpolat(NTAB2, T2RE, T2R2, hres);
    m.r0 = intrpolat(NTAB2, T2RE, T2R0, hres);
  }
  // g1 is the Gaussian's height at r1. p2 and d2 are the tail's height and slope at r2, and q is
  // the slope of the straight line joining the two end points.
  const double d = m.r1 - m.rm;
  const double g1 = std::exp(-d * d / m.s2);
  const double s = std::sqrt(std::log(m.r0 / m.r2));
  const double p2 = (m.ra / m.r2) * s;
  const double d2 = -(s + 0.5 / s) * m.ra / (m.r2 * m.r2);
  const double dd = m.r1 - m.r2;
  const double q = (g1 - p2) / dd;
  // Only a differs between the tables; b, c and e below fit the end conditions for whatever a is
  // chosen. The second formula picks a so that the cubic's derivative has a double zero, which
  // means the joint's slope does not change sign.
  if (t1)
    m.a = (d2 - 0.5 * g1 * d / m.s2 - 2.0 * q) / (dd * dd);
  else
    m.a = (d2 + 2.0 * q - std::sqrt(3.0 * d2 * (4.0 * q - d2))) / (2.0 * dd * dd);
  // These follow from three conditions: the cubic equals g1 at r1, equals p2 at r2, and has slope
  // d2 at r2. The order matters, since c needs b and e needs all three.
  m.b = (q - d2) / dd - (2.0 * m.r2 + m.r1) * m.a;
  m.c = (-3.0 * m.r2 * m.a - 2.0 * m.b) * m.r2 + d2;
  m.e = p2 - ((m.a * m.r2 + m.b) * m.r2 + m.c) * m.r2;
  return m;
}

// Evaluates the model at the middle of each slot and scales the result to a sum of 100. The range
// test comes first because the polynomials through the tables are used only between their end
// points.
bool xmhtheo(std::int64_t mbins, std::span<double> h, double hres, double slot, double rhomin) {
  if (hres > T1RE[0] || hres < T2RE[NTAB2 - 1]) {
    wrout(" %XMHTHEO-ERR: expected histogram avaliable only from resolution" + ff::F(T1RE[0], 8, 4) + " to" +
          ff::F(T2RE[NTAB2 - 1], 8, 4));
    wrout(" %XMHTHEO-ERR: check the resolution (HRESO) " + ff::F(hres, 8, 4));
    wrndie(-5, "XMHTHEO", " no expected histogram at such resolution");
    return false;
  }
  const HistoModel m = xmh_model(hres);
  double sum = 0.0;
  for (std::int64_t i = 1; i <= mbins; ++i) {
    // With rhomin = -1 and slot = 0.1, slot 1 is evaluated at -0.95.
    const double rho = (static_cast<double>(i) - 0.5) * slot + rhomin;
    const double g = std::exp(-(rho - m.rm) * (rho - m.rm) / m.s2);
    double v = 0.0;
    // From r1 upwards the value is the mean of the Gaussian and the second piece. The cubic equals
    // the Gaussian at r1 and the tail at r2, so the halves join without a jump. At r0 and above v
    // stays 0, where the logarithm would no longer be positive.
    if (rho < m.r1) v = g;
    else if (rho < m.r2) v = (g + (((m.a * rho + m.b) * rho + m.c) * rho + m.e)) / 2.0;
    else if (rho < m.r0) v = (g + (m.ra / rho) * std::sqrt(std::log(m.r0 / rho))) / 2.0;
    h[at(i - 1)] = v;
    sum += v;
  }
  // Every slot at or above R0: nothing to normalise; the zeros are reported by xmhiste.
  if (sum > 0.0)
    for (std::int64_t i = 1; i <= mbins; ++i) h[at(i - 1)] *= 100.0 / sum;
  return true;
}

// The weights need not add up to 100, since both moments are divided by their sum w. The r.m.s. is
// taken about the mean, and the max with 0 keeps a rounding error from reaching the square root as
// a negative number.
bool xmhiste(std::int64_t mbins, std::span<const double> h, double slot, double rhomin, double& mean, double& rms) {
  double w = 0.0, m1 = 0.0, m2 = 0.0;
  for (std::int64_t i = 1; i <= mbins; ++i) {
    const double x = static_cast<double>(static_cast<float>(i)) * slot + rhomin;
    const double v = h[at(i - 1)];
    w += v;
    m1 += v * x;
    m2 += v * x * x;
  }
  if (w > 1e-7) {
    mean = m1 / w;
    rms = std::sqrt(std::max(0.0, m2 / w - mean * mean));
    return true;
  }
  wrout(" %XMHISTE-ERR: the expected hsitogram is zero");
  wrndie(-5, "XMHISTE", " histogram is zero.");
  mean = m1;
  rms = m2;
  return false;
}

void xmpstin(HistoStats& s) { s = HistoStats{}; }

// The sums and extremes start from what s already holds, so calls accumulate. Call xmpstin first
// for fresh statistics, and xmpstou afterwards for the average and r.m.s.
void xmpstat(std::span<const std::int64_t> flags, std::span<const float> rho, HistoStats& s) {
  const std::size_t n = std::min(flags.size(), rho.size());
  FlaggedSums f{s.sum, s.sumsq, s.min, s.max};
  flagged_sums(flags.data(), rho.data(), static_cast<std::int64_t>(n), f);
  s.sum = f.sum;
  s.sumsq = f.sum2;
  s.min = f.lo;
  s.max = f.hi;
}

// The r.m.s. is the spread about the average, while the printed norm is the root mean square about
// zero. With n = 0 the average and r.m.s. keep their former values.
bool xmpstou(std::int64_t n, HistoStats& s) {
  if (n == 0) {
    wrndie(-5, "XMPST", "Number of selected elements is zero.");
    return false;
  }
  const double dn = static_cast<double>(n);
  s.average = s.sum / dn;
  wrout(" XMPST: average = " + ff::F(s.average, 8, 4) + "  minimum = " + ff::F(s.min, 8, 4) + "  maximum = " +
        ff::F(s.max, 8, 4));
  s.rms = std::sqrt(std::max(0.0, s.sumsq / dn - s.average * s.average));
  wrout(" XMPST: r.m.s.  = " + ff::F(s.rms, 8, 4) + "     norm = " + ff::F(std::sqrt(s.sumsq / dn), 8, 4));
  return true;
}

// Stretches the selected densities about the average, so the mean stays and the spread grows by
// the factor. With average 0.1 and scale 2, a density of 0.3 becomes 0.5.
void xmhscal(std::span<const std::int64_t> flags, std::span<float> rho, double average, double scale) {
  const std::size_t n = std::min(flags.size(), rho.size());
  for (std::size_t p = 0; p < n; ++p)
    if (flags[p] == 1) rho[p] = static_cast<float>((static_cast<double>(rho[p]) - average) * scale + average);
}

// Slot k takes the densities within half a slot of rhomin + k*slot. With rhomin = -1 and slot =
// 0.1, the density 0.04 gives 10.4 and so slot 10. Anything between rhomin and half a slot above
// it rounds to 0 and is raised into slot 1.
std::int64_t xmh_slot(double rho, std::int64_t mbins, double rhomin, double slot) {
  // Both tests are written in negated form so that a NaN fails them and is left uncounted.
  if (!(rho >= rhomin)) return 0;
  const double k = nint_d((rho - rhomin) / slot);
  if (!(k <= static_cast<double>(mbins))) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(k));
}

// Clears mbins + 1 entries, so both spans must be at least that long.
void xmhisin(std::int64_t mbins, std::span<std::int64_t> counts, std::span<double> pct) {
  std::fill_n(counts.begin(), mbins + 1, 0);
  std::fill_n(pct.begin(), mbins + 1, 0.0);
}

// Adds to the counts without clearing them, so xmhisin has to run first. Points that xmh_slot
// answers with 0 are skipped, and xmhistp reports them later as the difference from n.
void xmhista(std::int64_t mbins, std::span<const std::int64_t> flags, std::span<const float> rho, double rhomin,
             double slot, std::span<std::int64_t> counts) {
  const std::size_t n = std::min(flags.size(), rho.size());
  for (std::size_t p = 0; p < n; ++p) {
    if (flags[p] != 1) continue;
    const std::int64_t k = xmh_slot(static_cast<double>(rho[p]), mbins, rhomin, slot);
    if (k > 0) ++counts[at(k - 1)];
  }
}

// Mode 1 turns counts into percentages and mode -1 turns percentages into counts; other modes
// change nothing. The base is n, the selected points, so percentages add up to less than 100 when
// points lie outside the slots. Mode -1 truncates: 12.59 percent of 100 points gives 12.
void xmhistc(int mode, std::int64_t mbins, std::span<std::int64_t> counts, std::span<double> pct, std::int64_t n) {
  const double dn = static_cast<double>(n);
  if (mode == 1)
    for (std::int64_t i = 0; i < mbins; ++i) pct[at(i)] = static_cast<double>(counts[at(i)]) * 100.0 / dn;
  else if (mode == -1)
    for (std::int64_t i = 0; i < mbins; ++i) counts[at(i)] = static_cast<std::int64_t>(pct[at(i)] / 100.0 * dn);
}

// The totals are always printed, but the table is left out when the print unit is 6 and the
// message level is 0. Returns the number of points inside the slots.
std::int64_t xmhistp(std::int64_t mbins, std::span<const std::int64_t> counts, std::span<const double> pct,
                     double rhomin, double slot, std::int64_t n) {
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < mbins; ++i) total += counts[at(i)];
  wrout(" XMHISTP: total grid-points within histogram slots" + ff::I(total, 9));
  if (total != n) wrout(" XMHISTP: grid-points outside the histogram" + ff::I(n - total, 6));
  const std::int64_t unit = units().PRINT_UNIT;
  if (unit != 6 || timer().MESSAGE_LEVEL != 0) {
    std::string t = " {* ==================  Density Histogram  ================== *}\n";
    t += " {* density-range     points   percent    acc. pts  acc. pcnt *}";
    // The accumulated columns run from the top of the histogram: a row holds the points of its own
    // slot and those above. Counts 5, 3, 2 are listed with 10, 5, 2.
    std::int64_t acc = total;
    const double dn = static_cast<double>(n);
    for (std::int64_t k = 1; k <= mbins; ++k) {
      const double lo = rhomin + static_cast<double>(k - 1) * slot;
      t += "\n  " + ff::F(lo, 8, 3) + ff::F(lo + slot, 8, 3) + ff::I(counts[at(k - 1)], 10) +
           ff::F(pct[at(k - 1)], 10, 3) + ff::I(acc, 12) + ff::F(static_cast<double>(acc) * 100.0 / dn, 10, 3);
      acc -= counts[at(k - 1)];
    }
    put_line(unit, t);
  }
  return total;
}

void xmhicut(std::int64_t mbins, std::span<const std::int64_t> counts, std::int64_t n, double rhomin, double slot,
             double lowf, double& cutoff, std::int64_t& above) {
  // The number of points wanted above the cut-off, rounded to the nearest. With n = 100 and lowf =
  // 0.9 it is 10.
  const auto target = static_cast<std::int64_t>(static_cast<double>(n) * (1.0 - lowf) + 0.5);
  std::int64_t k = mbins + 1, s = 0;
  // Walks down from the highest slot until enough points are collected. Counts 50, 30, 15, 5 with
  // target 10 give 5, then 20, and stop at k = 3 with 20 points above. A target of 0 or less
  // leaves k at mbins + 1 and no points above.
  while (k > 1 && s < target) {
    --k;
    s += counts[at(k - 1)];
  }
  cutoff = rhomin + static_cast<double>(k) * slot;
  above = s;
  wrout(" XMHICUT: " + ff::F(100.0 * lowf, 8, 3) + "% of the selected density points are below cutoff=" +
        ff::F(cutoff, 10, 5));
  declar_real("RESULT", cutoff);
  declar_real("CUTOFF", cutoff);
  declar_real("NPROT", static_cast<double>(s));
}

// The entry names are ones that keyword() tests for, and mbins is written ahead of data because
// DATA is read only after MBINS was given.
std::string xmhexpo_text(const std::string& file, double hres, std::int64_t mbins, double slot, double rhomin,
                         double rhomax, std::span<const double> pct) {
  std::string t = " REMARK  histogram data file: " + file + "\n";
  t += "  hreso=" + ff::F(hres, 9, 4) + "          {* histogram at resolution *}\n";
  t += "  mbins=" + ff::I(mbins, 5) + "              {* the number of slots *}\n";
  t += "  slot=" + ff::F(slot, 9, 4) + "           {* the width of the slot *}\n";
  t += "  rhomin=" + ff::F(rhomin, 9, 4) + "         {* the minimum density bound *}\n";
  t += "  rhomax=" + ff::F(rhomax, 9, 4) + "         {* the maximum density bound *}\n";
  t += "  data=    {%}             {* the total number of data =" + ff::I(mbins, 4) + " (MBINS) *}\n";
  for (std::int64_t i = 0; i < mbins; ++i) t += "       " + ff::F(pct[at(i)], 10, 6) + "\n";
  return t;
}

// Finds for each upper slot edge i the position t[i], in slots, at which the expected running sum
// reaches the observed one, then turns neighbouring positions into a straight line per slot. For
// observed 50, 50 and expected 25, 75, t becomes 0, 1.333, 2.
void xmhmatc(std::int64_t mbins, std::int64_t mbinse, std::span<const double> obs, std::span<const double> exp,
             std::span<double> t, std::span<double> slope, std::span<double> offset, double slot, double rhomin) {
  t[0] = 0.0;
  // b is the observed sum minus the expected sum used so far. The small start value makes the loop
  // below run at the first slot even if obs[0] is 0, so j is at least 1 before exp[j - 1] is read.
  double b = 1e-5;
  std::int64_t j = 0;
  for (std::int64_t i = 1; i <= mbins; ++i) {
    b += obs[at(i - 1)];
    while (b >= 5e-6) {
      ++j;
      if (j > mbinse) break;
      // Taking the whole expected slot usually leaves b negative; b / exp below then steps back
      // from j by the unused part. In the example, b is 25 after the first slot and -50 after the
      // second, giving 2 - 50/75.
      b -= exp[at(j - 1)];
    }
    // The expected histogram is used up. Positions go to its upper end and then on by one per
    // slot, so the slopes stay positive.
    if (j > mbinse) {
      const double top = static_cast<double>(mbinse);
      t[at(i)] = top > t[at(i - 1)] ? top : t[at(i - 1)] + 1.0;
    } else if (exp[at(j - 1)] < 1e-10) {
      // Avoids dividing by an expected percentage that is practically zero.
      t[at(i)] = static_cast<double>(j) + b;
    } else {
      t[at(i)] = static_cast<double>(j) + b / exp[at(j - 1)];
    }
  }
  for (std::int64_t i = 1; i <= mbins; ++i) {
    // The line sends rhomin + (i-1)*slot to rhomin + t[i-1]*slot and rhomin + i*slot to rhomin +
    // t[i]*slot, so neighbouring lines meet at the edge they share.
    slope[at(i - 1)] = t[at(i)] - t[at(i - 1)];
    offset[at(i - 1)] = (rhomin + slot * t[at(i)]) - (rhomin + static_cast<double>(i) * slot) * slope[at(i - 1)];
  }
}

void xmhtran(std::int64_t mbins, std::span<const std::int64_t> flags, std::span<float> rho,
             std::span<const double> slope, std::span<const double> offset, double slot, double rhomin) {
  const std::size_t n = std::min(flags.size(), rho.size());
  const auto top = static_cast<double>(mbins);
  for (std::size_t p = 0; p < n; ++p) {
    if (flags[p] != 1) continue;
    const double v = rho[p];
    // Unlike in xmh_slot, the slot number is clamped, so selected points beyond either end are
    // moved by the first or last line instead of being left out.
    const double kd = std::clamp(nint_d((v - rhomin) / slot), 1.0, top);
    const std::size_t k = at(static_cast<std::int64_t>(kd) - 1);
    rho[p] = static_cast<float>(v * slope[k] + offset[k]);
  }
}

namespace {

// The statement's settings and marks, fresh for every HISTogram.
struct HistoSettings {
  std::string model = "    ";
  // Index from 1 into the declared real space objects; the first is used unless FROM names
  // another.
  std::int64_t map = 1;
  double lowf = 0.0;
  std::int64_t mbins = 100;
  // SLOT is stored in mslot once MATCh has been read and in slot before that. Matching takes its
  // width from mslot, so MATCh has to precede SLOT.
  double slot = 0.0, mslot = 0.0, rhomin = 0.0, rhomax = 0.0, hres = 0.0;
  std::string file;
  bool match = false;
  bool mbins_given = false, slot_given = false, rhomin_given = false, rhomax_given = false, hres_given = false;
  bool data_read = false, error = false;
  std::int64_t data_mbins = 0;  // MBINS when DATA= read its values
  bool whole = true;            // false once a SELEction was refused
};

// An index outside the declared objects gives an empty name, so the messages can be printed for
// any index.
std::string map_name(std::int64_t obj) {
  const XObjects& o = xobjects();
  return obj >= 1 && obj <= o.NRHOOBJ ? o.RHOOBJNAME(obj) : std::string();
}

void echo(const HistoSettings& s) {
  wrout(" |" + std::string(23, '-') + " histo " + std::string(39, '-'));
  wrout(" | FROM = " + padded(map_name(s.map), 20) + "  MODEl = " + padded(s.model, 4) + "   MBINS = " +
        ff::I(s.mbins, 4));
  if (s.slot_given) wrout(" | SLOT width = " + ff::F(s.match ? s.mslot : s.slot, 10, 6));
  if (s.rhomin_given) wrout(" | RHOMIN low density bound = " + ff::F(s.rhomin, 8, 4));
  if (s.rhomax_given) wrout(" | RHOMAX high density bound = " + ff::F(s.rhomax, 8, 4));
  if (s.lowf > 0) wrout(" | LOWFraction = " + ff::F(s.lowf, 7, 3));
  if (s.hres > 0) wrout(" | HRESolution = " + ff::F(s.hres, 7, 3));
  if (!s.file.empty()) wrout(" | EXPort file=" + s.file);
  wrout(" |" + std::string(26, '-') + std::string(44, '-'));
}

// Trailing blanks are removed from both names before the comparison. An unknown name only marks
// the error, so the rest of the statement is still read before xmhist2 stops.
void read_from(HistoSettings& s) {
  const XObjects& o = xobjects();
  nextwd("FROM=");
  if (word_is("=")) nextwd("FROM=");
  const std::string word = rdr().CURRENT_WORD;
  if (word == "?") {
    wrout(" FROM=" + padded(map_name(s.map), 20));
    return;
  }
  std::string w = word;
  while (!w.empty() && w.back() == ' ') w.pop_back();
  for (std::int64_t i = 1; i <= o.NRHOOBJ; ++i) {
    std::string n = o.RHOOBJNAME(i);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (n == w) {
      s.map = i;
      return;
    }
  }
  wrout(" %XMHISTO-ERR: real space object " + word + " not declared.");
  wrndie(-5, "XMHISTO", "object undeclared.");
  s.error = true;
}

// Handles one word of the statement and returns false for a word it does not know. The settings
// take effect after the block ends, except that DATA, SLOT and ? depend on what was read before
// them.
bool keyword(HistoSettings& s, std::span<double> data, std::span<std::int64_t> flags, std::int64_t& count) {
  const std::string k = word_key(4);
  if (k == "HELP") {
    zebhelp("zeb-xray-histogram");
  } else if (k == "MODE") {
    nexta4("MODEl=", s.model);
    if (s.model != "PRED" && s.model != "EXPE" && s.model != "pred" && s.model != "expe")
      dsperr("HISTO", "unknown model for MODEL");
  } else if (k == "FROM") {
    read_from(s);
  } else if (k == "SELE" || (!rdr().CURRENT_WORD.empty() && rdr().CURRENT_WORD[0] == '(')) {
    xmpsele(flags, count).note(s.whole);
  } else if (k == "SOLC" || k == "LOWF") {
    nextf("LOWFraction=", s.lowf);
  } else if (k == "MBIN") {
    nexti("MBINS=", s.mbins);
    // A value out of range is still stored but does not set the mark, so the check of the final
    // MBINS can report it.
    if (s.mbins >= 1 && s.mbins <= XMH_MAXBINS) s.mbins_given = true;
  } else if (k == "SLOT") {
    double& v = s.match ? s.mslot : s.slot;
    nextf("SLOT=", v);
    if (v > 0) s.slot_given = true;
  } else if (word_key(6) == "RHOMIN") {
    nextf("RHOMIN cutoff=", s.rhomin);
    s.rhomin_given = true;
  } else if (word_key(6) == "RHOMAX") {
    nextf("RHOMAX cutoff=", s.rhomax);
    s.rhomax_given = true;
  } else if (k == "HRES") {
    nextf("HRESolution=", s.hres);
    if (s.hres > 1e-4) s.hres_given = true;
  } else if (k == "EXPO" || k == "OUTP") {
    std::string f;
    nextfi("EXPOrt filename=", f, 160);
    while (!f.empty() && f.back() == ' ') f.pop_back();
    s.file = f;
  } else if (k == "DATA") {
    // The upper limit is tested again because a second MBINS could have stored a larger value
    // while the mark was still set from the first. It keeps the writes within data, which has
    // XMH_MAXBINS entries.
    if (s.mbins_given && s.mbins <= XMH_MAXBINS) {
      for (std::int64_t i = 0; i < s.mbins; ++i) nextf("DATA=", data[at(i)]);
      s.data_read = true;
      // A later MBINS may change the count, so the number of values read is kept for comparison
      // before matching.
      s.data_mbins = s.mbins;
    } else {
      wrout(" %XMHISTO-ERR: MBINS is not specified for reading data!");
      s.data_read = false;
    }
  } else if (k == "MATC") {
    s.match = true;
  } else if (word_is("?")) {
    echo(s);
  } else {
    return false;
  }
  return true;
}

// Counts the observed histogram again (after each change of the map).
void recount(std::int64_t mbins, std::span<const std::int64_t> flags, std::span<const float> rho, double rhomin,
             double slot, std::span<std::int64_t> counts, std::span<double> pct, std::int64_t n) {
  // xmhista only adds to the counts, so they are cleared first; the percentages are then derived
  // from the new counts.
  xmhisin(mbins, counts, pct);
  xmhista(mbins, flags, rho, rhomin, slot, counts);
  xmhistc(1, mbins, counts, pct, n);
}

// Runs the statement in stages: read the words, settle bounds and slots, count, obtain the
// expected histogram, match, then list, cut and export. From the flat-map test to the slot-count
// checks errors are only marked, so several can be reported before it stops.
void xmhist2(std::span<double> data) {
  HistoSettings s;
  const XCrystI& x = ixcryst();
  if (!x.RHOMASK.allocated()) {
    wrndie(-5, "XMHIST2", "Map is undefined.");
    // The statement's words are dropped up to its END, not read as XRAY statements.
    skip_to_end();
    return;
  }
  HeapArray<std::int64_t> flag_store(x.NRHO);
  const auto flags = flag_store.span();
  std::int64_t count = 0;
  // Selects all points of the mask before parsing, so a statement without SELEction works on the
  // whole map.
  xmppck0(flags, count, x.RHOMASK.span());

  parse_block("HISTO>", [&] { return keyword(s, data, flags, count); }, "HISTOgram>");
  if (!s.whole) return selection_refused("HISTogram", "nothing computed");

  const bool predict = s.model == "PRED" || s.model == "pred";
  if (s.match)
    wrout(" XMHISTO: CAUTION: overwrite to " + padded(map_name(s.map), 20) + " after histogram matching.");
  std::int64_t unit = 0;
  bool open = false;
  if (!s.file.empty()) {
    bool err = false;
    assfil(s.file, unit, "WRITE", "FORMATTED", err);
    open = !err;
  }
  const double cpu0 = timer().TIMING_LEVEL > 0 ? vcpu() : 0.0;
  const auto cpu_line = [&] {
    if (timer().TIMING_LEVEL > 0) wrout(" HISTO2: CPU-time:  histogram = " + ff::F(vcpu() - cpu0, 10, 4));
  };
  if (s.error) return;
  XObjects& o = xobjects();
  RhoParts& part = o.RHOOBJPTR(s.map);
  if (!part.re.allocated()) {
    wrout(" %XMHISTO-ERR: real space object " + padded(map_name(s.map), 20) + " undefined.");
    return wrndie(-5, "XMHISTO", "object undefined.");
  }
  // A view of the map's own storage, so scaling and matching change the map itself. It is cut to
  // the shorter of map and flags.
  const auto rho = part.re.span().first(std::min<std::size_t>(part.re.span().size(), flags.size()));

  HistoStats st;
  xmpstin(st);
  xmpstat(flags, rho, st);
  (void)xmpstou(count, st);  // an empty selection is reported there; the histogram goes on
  double wmax = xmh_round4(st.max), wmin = xmh_round4(st.min);
  wrout(" XMHISTO: (default from map) RHOMIN and RHOMAX =" + ff::F(wmin, 9, 4) + ff::F(wmax, 9, 4));
  // After rounding to 1e-4 the range must be at least about one such step. This stops a flat map
  // before the division by st.rms further down.
  if (wmin > wmax - 1e-4) {
    s.error = true;
    wrout(" %XMHISTO-ERR:  a complete flat map.");
  }
  double wslot = 0.0;
  if (!s.match && s.slot_given) {
    wslot = s.slot;
  } else {
    // No slots give no width (a division by zero would pass as a huge width).
    wslot = s.mbins >= 1 ? (wmax - wmin) / static_cast<double>(s.mbins) : 0.0;
    // The rounded width changes the slot count later on: a range of 0.5432 over 100 slots gives
    // 0.005432, rounded to 0.0054, and then 101 slots. With LOWFraction the width stays unrounded.
    if (!(s.lowf > 0)) wslot = xmh_round4(wslot);
    s.slot = wslot;
    wrout(" XMHISTO: (default from map) SLOT width =" + ff::F(wslot, 10, 6));
  }
  // The default width was taken from the map's own range above. A bound given here therefore
  // changes the number of slots, not the width.
  if (s.rhomin_given) {
    if (s.match) {
      wrout(" XMHISTO: histogram matching starts at minimum density RHOMIN=" + ff::F(s.rhomin, 9, 4));
      wmin = s.rhomin;
    } else if (std::abs(s.rhomin - wmin) > 1e-4) {
      wrout(" XMHISTO: minimum density bound set for histogram RHOMIN=" + ff::F(s.rhomin, 9, 4));
      wmin = s.rhomin;
    }
  }
  if (s.rhomax_given) {
    if (s.match) {
      wrout(" XMHISTO: histogram matching ends   at maximum density RHOMAX=" + ff::F(s.rhomax, 9, 4));
      wmax = s.rhomax;
    } else if (std::abs(s.rhomax - wmax) > 1e-4) {
      wrout(" XMHISTO: maximum density bound set for histogram RHOMAX=" + ff::F(s.rhomax, 9, 4));
      wmax = s.rhomax;
    }
  }
  if (s.match && s.mslot != wslot) {
    wrout(" XMHISTO: histogram matching must use the same width SLOT=" + ff::F(s.mslot, 10, 6));
    wslot = s.slot = s.mslot;
  }
  // The negated test also refuses zero, negative and NaN widths before anything is divided by the
  // width.
  if (!(wslot > 1e-8)) {
    s.error = true;
    wrout(" %XMHISTO-ERR: the SLOT width is too small " + ff::F(wslot, 9, 5));
  }
  if (!s.error && !s.match) {
    // Capped far above the largest MBINS so that a tiny slot cannot overflow the count.
    const double jd = std::min(std::floor((wmax - wmin) / wslot + 0.5), 1e12);
    const auto j = static_cast<std::int64_t>(jd);
    // Without matching, the count follows from range and width, and MBINS served only to derive a
    // default width. With matching it stays as given, because it must agree with the expected
    // histogram.
    if (j != s.mbins) {
      wrout(" XMHISTO: MBINS is modified according to actual histogram setting");
      s.mbins = j;
    }
  }
  wrout(" XMHISTO: the number of slots MBINS=" + ff::I(s.mbins, 5) + " and width SLOT=" + ff::F(wslot, 9, 4));
  if (s.mbins > XMH_MAXBINS) {
    wrout("%XMHISTO-ERR: MBINS exceeds 10000.");
    s.error = true;
  } else if (s.mbins < 1) {
    wrout(" %XMHISTO-ERR: MBINS must be at least 1.");
    s.error = true;
  }
  if (s.match && !s.hres_given) wrout(" %XMHISTO-WRN: resolution is not specified!");
  if (s.error) return cpu_line();

  const std::int64_t mb = std::max<std::int64_t>(s.mbins, 1);
  HeapArray<std::int64_t> counts_store(mb + 1);
  HeapArray<double> obs_store(mb + 1), exp_store(mb + 1), t_store(mb + 1), slope_store(mb + 1),
      offset_store(mb + 1);
  const auto counts = counts_store.span();
  const auto obs = obs_store.span(), exp = exp_store.span();
  std::fill(exp.begin(), exp.end(), 0.0);
  recount(s.mbins, flags, rho, wmin, wslot, counts, obs, count);

  bool defined = false;
  // Values from DATA= are used only for matching, and only when their number equals the final slot
  // count.
  if (s.match && s.data_read) {
    std::copy_n(data.begin(), s.mbins, exp.begin());
    defined = s.data_mbins == s.mbins;
  }
  if (predict) {
    wrout(" XMHISTO: computing expected histogram....");
    // A prediction overwrites values taken from DATA=. Without HRESolution s.hres is 0, which is
    // below the accepted range, so the prediction is refused.
    if (!xmhtheo(s.mbins, exp, s.hres, wslot, wmin)) return cpu_line();
    defined = true;
    if (!s.match) {
      // Without matching, the predicted histogram takes the place of the observed one, so the
      // listing, cut-off and export below show the prediction.
      std::copy_n(exp.begin(), s.mbins, obs.begin());
      xmhistc(-1, s.mbins, counts, obs, count);
    }
  }
  if (s.match && !defined) {
    const std::string why = s.data_read ? "DATA= was read for MBINS=" + std::to_string(s.data_mbins) +
                                              ", not for the final MBINS=" + std::to_string(s.mbins)
                                        : "no DATA= histogram and no MODEl=PRED prediction";
    wrndie(-5, "XMHISTO", "MATCh without an expected histogram: " + why + ".");
    return cpu_line();
  }
  if (s.match || predict) {
    double emean = 0.0, erms = 0.0;
    if (!xmhiste(s.mbins, exp, wslot, wmin, emean, erms)) return cpu_line();
    wrout(" XMHISTO: the estimated mean of the expected map =" + ff::F(emean, 8, 4));
    wrout(" XMHISTO: the estimated r.m.s. of the expected map =" + ff::F(erms, 8, 4));
    // The factor that gives the map the expected spread: 0.30 expected against 0.25 observed gives
    // 1.2. A difference of up to 1 percent is left to the matching alone.
    const double scale = erms / st.rms;
    wrout(" XMHISTO: the estimated scale (on r.m.s.) between two maps =" + ff::F(scale, 8, 5));
    if (s.match) {
      if (std::abs(scale - 1.0) > 0.01) {
        wrout(" XMHISTO: apply the overall scale factor to the observed map");
        xmhscal(flags, rho, st.average, scale);
        // The matching below reads obs, which must describe the map after scaling.
        recount(s.mbins, flags, rho, wmin, wslot, counts, obs, count);
      }
      xmhmatc(s.mbins, s.mbins, obs, exp, t_store.span(), slope_store.span(), offset_store.span(), wslot, wmin);
      xmhtran(s.mbins, flags, rho, slope_store.span(), offset_store.span(), wslot, wmin);
      // Counts the changed map, so that the listing and the exported file show the result of the
      // matching.
      recount(s.mbins, flags, rho, wmin, wslot, counts, obs, count);
    }
  }

  xmhistp(s.mbins, counts, obs, wmin, wslot, count);
  if (s.lowf > 0) {
    double cutoff = 0.0;
    std::int64_t above = 0;
    xmhicut(s.mbins, counts, count, wmin, wslot, s.lowf, cutoff, above);
  }
  if (open) {
    if (!s.hres_given) wrout(" %XMHIST-WRN: resolution is not specified!");
    const std::string text = xmhexpo_text(s.file, s.hres, s.mbins, wslot, wmin, wmax, obs);
    // The text ends with a newline; wrline adds its own.
    const bool ok = wrline(unit, std::string_view(text).substr(0, text.size() - 1));
    if (!ok) wrout(" %XMHISTO-ERR: error while writing " + s.file);
    bool cerr = false;
    // A file that could not be written in full is removed rather than kept.
    vclose(unit, ok ? "KEEP" : "DELETE", cerr);
    if (!ok) wrndie(-5, "XMHISTO", "error while writing " + s.file);
  }
  cpu_line();
}

}  // namespace

void xmhisto() {
  // Allocated at the largest slot count, because the size needed is not known until MBINS has been
  // read.
  HeapArray<double> data(XMH_MAXBINS);
  std::fill(data.span().begin(), data.span().end(), 0.0);
  xmhist2(data.span());
}

namespace {
// Constructing this object at program start registers the HIST row, so nothing in this code calls
// xmhisto directly.
const XrayRowRegistrar histo_row("HIST", [] { xmhisto(); });
}  // namespace

}  // namespace zeb
