// Target evaluation over the working or test set (TARGet, DTARget, MONItor) and the residual and correlation targets (RESI, VECTOR, E2E2, E1E1, F2F2, F1F1 and their derivatives).
#pragma once

// Usual usage (the crystallographic energy term, after its structure factors):
//   xtselset();                                        // set flags, when stale (xtselset.hpp)
//   const std::int64_t nref = ixcryst().NREFL, nassoc = xtarg().NASSOC;
//   std::vector<std::complex<double>> deriv(nref * nassoc);
//   const double e = xtargets(true, false, 1, deriv, nassoc, xtarg().XRAYWA);
//   // deriv[(j - 1) * nref + (r - 1)] = WA dT/dF of associated object j at
//   // reflection r (Re: d/dRe F, Im: d/dIm F); 0 outside the working set.
// PRINt TARGet runs xtargets(false, true, -1 / +1, {}, NASSOC, XRAYWA) through
// xray_hooks().xtargets (an FT in a DTARget refuses it too).  The target is WA * sum over the set of
// (Re v + Im v); a value or derivative that is not finite is reported by
// wrndie level -5 "XTARGETS" (the count and the first reflection's indices).

#include <complex>
#include <cstdint>
#include <span>

#include "xray/expressions/xdo.hpp"
#include "xray/database/xtarg.hpp"

namespace zeb {

// The stored TARGet (and DTARget of associated entries 1..nassoc, when
// want_deriv; `deriv` holds NREFL x nassoc values) over the set flagged
// `set`, with the MONItor's mean printed and stored when want_monitor.
double xtargets(bool want_deriv, bool want_monitor, std::int64_t set, std::span<std::complex<double>> deriv,
                std::int64_t nassoc, double wa);

// xtarexpr: one expression summed over the set into `sum` (value array v:
// NREFL values, v(r) for the set, 0 elsewhere) and, when want_deriv, the
// DTARget expressions into `deriv`, all times `factor`.  False when the
// evaluation was refused (FT) or failed.
[[nodiscard]] bool xtarexpr(bool want_deriv, std::int64_t set, double& sum, std::span<std::complex<double>> deriv,
              std::span<std::complex<double>> v, const ExprSlot& expr, std::span<const ExprSlot* const> dtarget,
              double factor, const ReflView& view, std::span<const std::int64_t> flags);

// ---- Residual targets: operands Fo (or F1), Fc (or F2), w by element ----

struct ResidualResult {
  double k = 1.0;  // the scale used
  double r = 0.0;  // the residual
};
// RESI/DRESI (vector = false) and VECTOR/DVECTOR; K >= 1e-10 fixes the
// scale.  `out` gets R/N everywhere, or the derivative with respect to Fc
// when deriv.  `routine` names the caller in the scale error.
ResidualResult xdoresi2(bool vector, bool deriv, std::span<const std::complex<double>> fo,
                        std::span<const std::complex<double>> fc, std::span<const std::complex<double>> w, double k,
                        std::span<std::complex<double>> out);

// ---- Correlation targets ----

// F2F2/F1F1 (squared = true for F2F2) and their derivatives; weights are the
// multiplicities when mult.  `out` gets (1 - r)/n everywhere, or dr terms.
void xdof2f22(bool squared, bool deriv, std::span<const std::complex<double>> a,
              std::span<const std::complex<double>> b, std::span<const std::int64_t> list,
              std::span<const std::int64_t> multiplicity, bool mult, std::span<std::complex<double>> out);

// E2E2/E1E1 and their derivatives over binned elements (bin 0: left out of
// every sum and given 0).  eps and w per element as the EPSI operand and
// the acentric weight give them.
void xdoe2e22(bool squared, bool deriv, std::span<const std::complex<double>> a,
              std::span<const std::complex<double>> b, std::span<const std::int64_t> bin, std::int64_t nbins,
              std::span<const double> eps, std::span<const double> w, std::span<std::complex<double>> out);

}  // namespace zeb
