// Density histograms of a map over selected points: counting, listing, cut-off, expected histograms at a resolution and histogram matching (HISTogram).
#pragma once

// Usual usage: the XRAY row HISTogram calls xmhisto(); the kernels are
// public for their tests.  Histogram arrays hold MBINS+1 entries, slot k
// (1..MBINS) at index k-1; the matching positions T(0..MBINS) at index i.
//   xmhisin(mbins, counts, pct);
//   xmhista(mbins, flags, rho, rhomin, slot, counts);     // nint rule
//   xmhistc(1, mbins, counts, pct, n);
//   xmhtheo(mbins, expected, hres, slot, rhomin);          // false: resolution refused
//   xmhmatc(mbins, mbins, pct, expected, t, slope, offset, slot, rhomin);
//   xmhtran(mbins, flags, rho, slope, offset, slot, rhomin);

#include <cstdint>
#include <span>
#include <string>

namespace zeb {

constexpr std::int64_t XMH_MAXBINS = 10000;

// Lagrange's polynomial through the n points (xs, ys), at x; n < 1 gives 0.
double intrpolat(std::int64_t n, const double* xs, const double* ys, double x);

// The six model parameters interpolated to hres (table 1 at and above 2.2 A).
struct HistoModel {
  double rm = 0, s2 = 0, ra = 0, r1 = 0, r2 = 0, r0 = 0;
  double a = 0, b = 0, c = 0, e = 0;  // the cubic joint
};
HistoModel xmh_model(double hres);

// xmhtheo: the expected percentages of mbins slots; false (and the error
// reported) outside 0.9 .. 4.5 A, the histogram then unchanged.
[[nodiscard]] bool xmhtheo(std::int64_t mbins, std::span<double> h, double hres, double slot, double rhomin);
// xmhiste: mean and r.m.s. of a histogram (slot i at rhomin + i slot); false
// when its weights sum to at most 1e-7 (reported), mean = M1, rms = M2 then.
[[nodiscard]] bool xmhiste(std::int64_t mbins, std::span<const double> h, double slot, double rhomin, double& mean, double& rms);

// Map statistics over the selected points.
struct HistoStats {
  double sum = 0, sumsq = 0, min = 1e10, max = -1e10, average = 0, rms = 0;
};
void xmpstin(HistoStats& s);
void xmpstat(std::span<const std::int64_t> flags, std::span<const float> rho, HistoStats& s);
// xmpstou: false when n is 0 (reported); otherwise prints the two lines.
[[nodiscard]] bool xmpstou(std::int64_t n, HistoStats& s);
void xmhscal(std::span<const std::int64_t> flags, std::span<float> rho, double average, double scale);

// The slot counting rule: nint((rho - rhomin)/slot), raised to 1; 0 when not counted.
std::int64_t xmh_slot(double rho, std::int64_t mbins, double rhomin, double slot);
void xmhisin(std::int64_t mbins, std::span<std::int64_t> counts, std::span<double> pct);
void xmhista(std::int64_t mbins, std::span<const std::int64_t> flags, std::span<const float> rho, double rhomin,
             double slot, std::span<std::int64_t> counts);
void xmhistc(int mode, std::int64_t mbins, std::span<std::int64_t> counts, std::span<double> pct, std::int64_t n);
std::int64_t xmhistp(std::int64_t mbins, std::span<const std::int64_t> counts, std::span<const double> pct,
                     double rhomin, double slot, std::int64_t n);
// xmhicut: the cut-off and the number of points at or above its slot; declares $RESULT, $CUTOFF, $NPROT.
void xmhicut(std::int64_t mbins, std::span<const std::int64_t> counts, std::int64_t n, double rhomin, double slot,
             double lowf, double& cutoff, std::int64_t& above);
// The data file's text, every line ended by a newline.
std::string xmhexpo_text(const std::string& file, double hres, std::int64_t mbins, double slot, double rhomin,
                         double rhomax, std::span<const double> pct);

void xmhmatc(std::int64_t mbins, std::int64_t mbinse, std::span<const double> obs, std::span<const double> exp,
             std::span<double> t, std::span<double> slope, std::span<double> offset, double slot, double rhomin);
void xmhtran(std::int64_t mbins, std::span<const std::int64_t> flags, std::span<float> rho,
             std::span<const double> slope, std::span<const double> offset, double slot, double rhomin);

// Rounding to 1e-4: nint(x / 1e-4) through single precision, times 1e-4.
double xmh_round4(double x);

// The HISTogram statement.
void xmhisto();

}  // namespace zeb
