// Phase probability from Hendrickson-Lattman coefficients: the phase grid, GET_FOM and GET_NORM, and the phase-integrated likelihoods (GET_ML, GET_AML and their derivatives).
#include "xray/targets/xprobab.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/constants.hpp"
#include "xray/expressions/xdo.hpp"

namespace zeb {

namespace {

using Cx = std::complex<double>;

// Reflection numbers count from 1 and the data columns from 0, so reflection 1 reads element 0.
std::size_t at(std::int64_t r) { return static_cast<std::size_t>(r - 1); }
std::size_t u(std::int64_t k) { return static_cast<std::size_t>(k); }

// Translation numerator i (1..3) of operator s (1..nsym), in 24ths.
std::int64_t translation(std::span<const std::int64_t> symmop, std::int64_t s, std::int64_t i) {
  // The operator index runs fastest, then the row, then the column; 3 * 3 steps over the three
  // rotation columns, so the second translation component of operator 1 sits at 10 * XRMSYM.
  return symmop[u((s - 1) + XRMSYM * ((i - 1) + 3 * 3))];
}

}  // namespace

double phase_step(double option) { return option >= 1e-10 ? option : 1.0; }

// Because the count is rounded, the phases need not cover exactly 360 degrees: a step of 100 gives
// 3.6, hence 4 phases whose steps add up to 400.
std::int64_t phase_count(double step) { return static_cast<std::int64_t>(std::lround(360.0 / step)); }

// The member step is declared before n and is therefore set first; n is computed from it and
// relies on that order.
PhaseGrid::PhaseGrid(double option) : step(phase_step(option)), n(phase_count(step)) {
  sin1_ = HeapArray<double>(n);
  cos1_ = HeapArray<double>(n);
  sin2_ = HeapArray<double>(n);
  cos2_ = HeapArray<double>(n);
  for (std::int64_t k = 0; k < n; ++k) {
    // Each angle comes from k directly, not from a running sum, so rounding errors do not build up
    // along the grid.
    const double p1 = PI * (static_cast<double>(k) * step) / 180.0;
    const double p2 = PI * (2.0 * static_cast<double>(k) * step) / 180.0;
    sin1_.span()[u(k)] = std::sin(p1);
    cos1_.span()[u(k)] = std::cos(p1);
    sin2_.span()[u(k)] = std::sin(p2);
    cos2_.span()[u(k)] = std::cos(p2);
  }
  sin1 = sin1_.span();
  cos1 = cos1_.span();
  sin2 = sin2_.span();
  cos2 = cos2_.span();
}

double restricted_phase(std::int64_t h, std::int64_t k, std::int64_t l, std::int64_t type, std::int64_t nsym,
                        std::span<const std::int64_t> symmop) {
  // Type -6 with four operators gives 5 % 4 + 1, operator 2.
  const std::int64_t s = (std::abs(type) - 1) % nsym + 1;
  const std::int64_t sum = h * translation(symmop, s, 1) + k * translation(symmop, s, 2) + l * translation(symmop, s, 3);
  // This is half of the operator's phase shift 2 pi (h t): h = 1 with a translation of 12/24 gives
  // pi / 2.
  return PI * static_cast<double>(sum) / 24.0;
}

namespace {

double exponent(const HLCoef& c, const PhaseGrid& g, std::int64_t s) {
  return c.a * g.cos1[u(s)] + c.b * g.sin1[u(s)] + c.c * g.cos2[u(s)] + c.d * g.sin2[u(s)];
}

// lambda = ln(step S) + t of the full grid.
double log_norm(const HLCoef& c, const PhaseGrid& g) {
  // The largest exponent is taken out before exponentiating, so every term of the sum is at most 1
  // and strong coefficients cannot overflow. Over a full circle the exponent averages to zero, so
  // starting the maximum at 0 is no restriction.
  double t = 0.0;
  for (std::int64_t s = 0; s < g.n; ++s) t = std::max(t, exponent(c, g, s));
  double sum = 0.0;
  for (std::int64_t s = 0; s < g.n; ++s) sum += std::exp(exponent(c, g, s) - t);
  // The step in degrees is part of the norm, so sums over the grid that use it must be multiplied
  // by the same step to come out normalised.
  return std::log(g.step * sum) + t;
}

}  // namespace

Cx get_fom(const HLCoef& c, bool centric, double phic, const PhaseGrid& g) {
  if (centric) {
    // Only phic and phic + pi are possible, with exponents w and -w. The C and D terms are equal
    // at both phases and cancel on normalising, so they are left out.
    const double w = c.a * std::cos(phic) + c.b * std::sin(phic), m = std::abs(w);
    const double z = m + std::log(std::exp(w - m) + std::exp(-w - m));
    // The result is tanh(w) without overflow: w = 1 gives 0.762, and w = 1000 gives 1 because the
    // exponentials see only differences from the larger exponent.
    const double p = std::exp(w - z) - std::exp(-w - z);
    return {p * std::cos(phic), p * std::sin(phic)};
  }
  const double lambda = log_norm(c, g);
  double sc = 0.0, ss = 0.0;
  for (std::int64_t s = 0; s < g.n; ++s) {
    const double p = std::exp(exponent(c, g, s) - lambda);
    sc += p * g.cos1[u(s)];
    ss += p * g.sin1[u(s)];
  }
  return {g.step * sc, g.step * ss};
}

double get_norm(const HLCoef& c, bool centric, double phic, const PhaseGrid& g) {
  if (centric) {
    const double w = c.a * std::cos(phic) + c.b * std::sin(phic), m = std::abs(w);
    // This is -ln(2 cosh w), which makes the two probabilities add up to 1; w = 0 gives -0.693,
    // one half for each phase. No grid step enters here, unlike in the acentric norm.
    return -(std::log(std::exp(-w - m) + std::exp(w - m)) + m);
  }
  return -log_norm(c, g);
}

Cx get_ml(MlKind kind, double m, Cx f, double fobs, double w, double norm, const HLCoef& c, bool centric,
          double phic, const PhaseGrid& g) {
  // One phase of the average: P d^2, 2 P d Z / rho or 2 P d.
  const auto term = [&](Cx z, double p) -> Cx {
    const double mod = std::abs(z), d = mod - fobs;
    switch (kind) {
      case MlKind::Value: return {p * d * d, 0.0};
      // The floor on the modulus avoids a division by zero; at z = 0 the numerator vanishes too
      // and the term is 0.
      case MlKind::DerivF: return 2.0 * p * d * z / std::max(mod, 1e-10);
      case MlKind::DerivFobs: return {2.0 * p * d, 0.0};
    }
    return {};
  };
  if (centric) {
    const Cx e{std::cos(phic), std::sin(phic)};
    const double x = c.a * e.real() + c.b * e.imag();
    // The norm must be the centric one for the same phic. With f = 3, m = 4, Fobs = 5, phic = 0
    // and zero coefficients, the moduli are 7 and 1, and the value is w (0.5 * 4 + 0.5 * 16) = 10
    // w.
    return w * (term(f + m * e, std::exp(norm + x)) + term(f - m * e, std::exp(norm - x)));
  }
  Cx sum{};
  for (std::int64_t s = 0; s < g.n; ++s)
    sum += term(f + m * Cx{g.cos1[u(s)], g.sin1[u(s)]}, std::exp(norm + exponent(c, g, s)));
  // The step restores the weight already contained in the acentric norm, so norm and average need
  // the same phase grid.
  return w * g.step * sum;
}

namespace {

// The four coefficients of element i from four consecutive levels.
HLCoef coef(const XdoStack& s, std::int64_t first, std::size_t i) {
  return {s.v(first)[i].real(), s.v(first + 1)[i].real(), s.v(first + 2)[i].real(), s.v(first + 3)[i].real()};
}

struct Centric {
  bool cen360 = false;
  bool of(const XdoEval& e, std::int64_t r, double& phic) const {
    const std::int64_t t = e.view.type[at(r)];
    // With cen360 set, centric reflections are averaged over the whole circle as well. phic stays
    // untouched whenever the answer is false.
    if (t >= 1 || cen360) return false;
    phic = restricted_phase(e.view.h[at(r)], e.view.k[at(r)], e.view.l[at(r)], t, e.view.nsym, e.view.symmop);
    return true;
  }
};

Centric centric_rule(const XdoEval& e) { return {e.program(e.pos).RPNCONST[1].real() > 1e-10}; }

// GET_FOM (fom) or GET_NORM: four operands, the result over the first.
void xdogetfom(XdoEval& e, bool fom) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 3;
  const PhaseGrid grid(e.program(e.pos).RPNCONST[0].real());
  const Centric rule = centric_rule(e);
  const auto out = s.v(base);
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    double phic = 0.0;
    const bool centric = rule.of(e, e.list[i], phic);
    // The output shares its level with A, so the four coefficients are copied out before the
    // element is overwritten.
    const HLCoef c = coef(s, base, i);
    out[i] = fom ? get_fom(c, centric, phic, grid) : Cx{get_norm(c, centric, phic, grid), 0.0};
  }
  s.level = base;
}

// GET_ML, GET_DML, GET_DSML: nine operands (m, F, Fobs, w, N, A, B, C, D).
void xdogetml(XdoEval& e, MlKind kind) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 8;
  const PhaseGrid grid(e.program(e.pos).RPNCONST[0].real());
  const Centric rule = centric_rule(e);
  const auto lv = [&](std::int64_t k) { return s.v(base + k); };
  const auto out = lv(0);
  for (std::size_t i = 0; i < e.list.size(); ++i) {
    double phic = 0.0;
    const bool centric = rule.of(e, e.list[i], phic);
    // The norm is the fifth operand, taken as given and not recomputed here; the output overwrites
    // m only after the call has read it.
    out[i] = get_ml(kind, lv(0)[i].real(), lv(1)[i], lv(2)[i].real(), lv(3)[i].real(), lv(4)[i].real(),
                    coef(s, base + 5, i), centric, phic, grid);
  }
  s.level = base;
}

}  // namespace

void xdogetaml2(MlKind kind, std::span<Cx> result, const AmlOperands& op, std::span<const std::int64_t> list,
                const AmlData& data, const PhaseGrid& g, std::span<std::int64_t> position) {
  const std::size_t n = list.size();
  std::fill(position.begin(), position.end(), 0);
  // Entries are element index plus one, which leaves 0 to mean that the reflection is not in the
  // list.
  for (std::size_t i = 0; i < n; ++i) position[at(list[i])] = static_cast<std::int64_t>(i) + 1;
  std::fill(result.begin(), result.end(), Cx{});
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = data.type[at(list[i])];
    if (t < 2) continue;
    // The type packs the mate's number and an operator: with nsym = 4, type 23 gives c = 22, so
    // the mate is reflection 5 through operator 3. A quotient below 1 means no mate, and the
    // element gets no term of its own.
    const std::int64_t c = t - 1, q = c / data.nsym, s = c % data.nsym + 1;
    if (q < 1 || q > static_cast<std::int64_t>(position.size()) || position[at(q)] == 0) continue;
    const std::size_t p = u(position[at(q)] - 1);
    const std::int64_t sum = translation(data.symmop, s, 1) * data.h[at(q)] +
                             translation(data.symmop, s, 2) * data.k[at(q)] +
                             translation(data.symmop, s, 3) * data.l[at(q)];
    const double alpha = TWOPI * static_cast<double>(sum) / 24.0;
    // This is exp(-i alpha), which moves the mate's F into the setting of the current reflection;
    // h = 1 with a translation of 6/24 gives -i.
    const Cx shift{std::cos(alpha), -std::sin(alpha)};
    const Cx g_mate = op.f[p] * shift;
    const HLCoef hl{op.a[i], op.b[i], op.c[i], op.d[i]};
    const double m = op.m[i], mm = op.m[p], w = op.w[i];
    Cx own{}, mate{};
    for (std::int64_t k = 0; k < g.n; ++k) {
      const double ck = g.cos1[u(k)], sk = g.sin1[u(k)];
      const Cx zp = op.f[i] + m * Cx{ck, sk};
      // The mate sees the common phase with opposite sign, hence -sk.
      const Cx zm = g_mate + mm * Cx{ck, -sk};
      // Errors common to both mates cancel: moduli 105 and 98 against observed 100 and 95 leave 5
      // - 3 = 2.
      const double d = (std::abs(zp) - op.fobs[i]) - (std::abs(zm) - op.fobs[p]);
      const double pk = std::exp(op.norm[i] + exponent(hl, g, k));
      switch (kind) {
        case MlKind::Value: own += pk * d * d; break;
        case MlKind::DerivFobs: own += pk * d; break;
        case MlKind::DerivF:
          own += pk * d * zp / std::max(std::abs(zp), 1e-10);
          mate += pk * d * zm / std::max(std::abs(zm), 1e-10);
          break;
      }
    }
    const double scale = (kind == MlKind::Value ? 1.0 : 2.0) * w * g.step;
    // Adding, not assigning, keeps what an earlier element may already have stored here as its
    // mate's share.
    result[i] += scale * own;
    // This element's term depends on the mate's F through G.
    if (kind == MlKind::DerivF) result[p] -= scale * mate * std::conj(shift);
  }
}

namespace {

// GET_AML, GET_DAML, GET_DSAML over the whole block.
void xdogetaml(XdoEval& e, MlKind kind) {
  XdoStack& s = e.st;
  const std::int64_t base = s.level - 8;
  s.level = base;
  const auto out = s.v(base);
  if (e.view.hermitian) {
    std::fill(out.begin(), out.end(), Cx{});
    return;
  }
  const PhaseGrid grid(e.program(e.pos).RPNCONST[0].real());
  const std::size_t n = e.list.size();
  HeapArray<std::int64_t> position(static_cast<std::int64_t>(e.view.type.size()));
  // The operands are copied because the output lies over m and the kernel clears it before reading
  // any operand. Column 1 is skipped since F is complex and gets its own copy.
  std::vector<double> col[9];
  for (int k = 0; k < 9; ++k) {
    if (k == 1) continue;
    col[k].resize(n);
    for (std::size_t i = 0; i < n; ++i) col[k][i] = s.v(base + k)[i].real();
  }
  std::vector<Cx> f(s.v(base + 1).begin(), s.v(base + 1).end());
  const AmlOperands op{col[0], f, col[2], col[3], col[4], col[5], col[6], col[7], col[8]};
  const AmlData data{e.view.h, e.view.k, e.view.l, e.view.type, e.view.nsym, e.view.symmop};
  xdogetaml2(kind, out, op, e.list, data, grid, position.span());
}

// The initialiser runs for its side effect of registering the routines; its value is not used.
const bool registered = [] {
  register_xdo_routine("GET_FOM", [](XdoEval& e) { xdogetfom(e, true); });
  register_xdo_routine("GET_NORM", [](XdoEval& e) { xdogetfom(e, false); });
  register_xdo_routine("GET_ML", [](XdoEval& e) { xdogetml(e, MlKind::Value); });
  register_xdo_routine("GET_DML", [](XdoEval& e) { xdogetml(e, MlKind::DerivF); });
  register_xdo_routine("GET_DSML", [](XdoEval& e) { xdogetml(e, MlKind::DerivFobs); });
  register_xdo_routine("GET_AML", [](XdoEval& e) { xdogetaml(e, MlKind::Value); });
  register_xdo_routine("GET_DAML", [](XdoEval& e) { xdogetaml(e, MlKind::DerivF); });
  register_xdo_routine("GET_DSAML", [](XdoEval& e) { xdogetaml(e, MlKind::DerivFobs); });
  return true;
}();

}  // namespace

}  // namespace zeb
