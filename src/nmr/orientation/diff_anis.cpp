// Diffusion anisotropy restraints: the store, the DANIsotropy statement with its listing, and the DANI energy term (15N relaxation-rate ratios R2/R1 of bond vectors in a pseudo-atom frame).
#include "nmr/orientation/diff_anis.hpp"

#include <cmath>
#include <string>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/zeb.hpp"
#include "services/report.hpp"
#include "store/initia.hpp"

namespace zeb {
namespace {

// The term's constants, several of them single-precision values widened;
// THIRD, SIXTH and THIRTYSIXTH are not the nearest doubles to 1/3, 1/6 and
// 1/36, and with THIRD and NINTH the square root of the tensor's anisotropy
// stays just above 0 for isotropic diffusion, which keeps that case finite.
constexpr double NS = 9.999999717180685e-10;         // ns to s
constexpr double W = 6283185.4820251465;             // MHz to rad/s
constexpr double CSA = -0.00015999999595806003;      // 15N shift anisotropy, -160 ppm
constexpr double TWO15 = 0.13333334028720856;        // 2/15
constexpr double KD = 259932067.19796523;            // dipolar constant, s^-2
constexpr double THIRD = 0.333333333333333;
constexpr double NINTH = 0.1111111111111111;
constexpr double SIXTH = 0.1666666666666667;
constexpr double THIRTYSIXTH = 0.02777777777777778;

const FrameStatement& text() {
  static const FrameStatement t{
      "DANI>",
      "DANI",
      "READDANI",
      "MAXDANICLASSES",
      "exceeded allocation for DANI restraints",
      "zeb-danisotropy",
      " SCRATC-warning: diffusion anistropy database erased.",
      5,
      [](std::span<const double> c) { return dani_coefficients_usable(c); },
      [](double threshold) { printdani(threshold); },
  };
  return t;
}

// The Lorentzian t / (1 + w^2 t^2) of a correlation time t with t^2 given.
double lorentz(double t, double t2, double w) { return t / (1.0 + w * w * t2); }

struct DaniModel {
  const FrameStore& s;
  DaniTensor t{};
  void enter(std::int64_t c) {
    const auto k = static_cast<std::size_t>(c);
    double coef[5];
    for (std::size_t j = 0; j < 5; ++j) coef[j] = static_cast<double>(s.COEF[j][k]);
    t = dani_tensor(coef);
  }
  frame::Value value(const frame::Vectors& v) const { return dani_value(t, v); }
};

}  // namespace

FrameStore& dani_store() {
  static FrameStore s;
  return s;
}

void danidefaults() { frame_defaults(dani_store()); }
void daniinit() { frame_defaults(dani_store()); }
void danihp() { frame_release(dani_store()); }
void scradani() { frame_erase(dani_store(), text()); }
void readdani() { read_frame_statement(dani_store(), text()); }

bool dani_coefficients_usable(std::span<const double> c) {
  if (c[0] == 0.0) {
    dsperr("DANI", "coefficient 0 (tau) of 0 divides by zero. Coefficients not changed.");
    return false;
  }
  const double r = (c[1] - 1.0) * c[2];
  if (r == 3.0) {
    dsperr("DANI", "(coefficient 1 - 1) x coefficient 2 of 3 divides by zero. Coefficients not changed.");
    return false;
  }
  const double q = (3.0 + r) / (3.0 - r);
  if (c[1] * (1.0 + q) / 2.0 + q + 1.0 == 0.0) {
    dsperr("DANI", "these coefficients give a diffusion tensor of zero denominator. Coefficients not changed.");
    return false;
  }
  return true;
}

DaniTensor dani_tensor(std::span<const double> c) {
  const double tau = c[0] * NS;
  const double r = (c[1] - 1.0) * c[2];
  const double q = (3.0 + r) / (3.0 - r);  // Dy / Dx
  const double a = c[1] * (1.0 + q) / 2.0 + q + 1.0;
  const double dx = 1.0 / (2.0 * tau * a), dy = q / (2.0 * tau * a), dz = c[1] * (1.0 + q) / (4.0 * tau * a);
  const double S = dx + dy + dz, P = dx * dy + dx * dz + dy * dz;
  const double D = THIRD * S;
  const double s = std::sqrt(NINTH * (S * S) - THIRD * P);
  // The five correlation times with their squares; the last two through
  // SIXTH and THIRTYSIXTH.
  const double t1 = 1.0 / (4.0 * dx + dy + dz), t2 = 1.0 / (dx + 4.0 * dy + dz), t3 = 1.0 / (dx + dy + 4.0 * dz);
  const double tk[5] = {t1, t2, t3, SIXTH / (D + s), SIXTH / (D - s)};
  const double tk2[5] = {t1 * t1, t2 * t2, t3 * t3, THIRTYSIXTH / ((D + s) * (D + s)),
                         THIRTYSIXTH / ((D - s) * (D - s))};
  const double wh = W * c[3], wn = -W * c[4];
  const double c2 = TWO15 * (CSA * wn) * (CSA * wn);
  DaniTensor out;
  for (std::size_t k = 0; k < 5; ++k) {
    auto J = [&](double w) { return lorentz(tk[k], tk2[k], w); };
    const double j0 = J(0.0), jn = J(wn), jh = J(wh), jd = J(wh - wn), js = J(wh + wn);
    out.r1[k] = KD * (jd + 3.0 * jn + 6.0 * js) + (c2 / 2.0) * jn;
    out.r2[k] = (KD / 2.0) * (4.0 * j0 + jd + 3.0 * jn + 6.0 * jh + 6.0 * js) + (c2 / 12.0) * (4.0 * j0 + 3.0 * jn);
  }
  out.delta_x = (dx - D) / s;
  out.delta_y = (dy - D) / s;
  out.delta_z = (dz - D) / s;
  return out;
}

frame::Value dani_value(const DaniTensor& t, const frame::Vectors& v) {
  const double lb2 = dot(v.b, v.b);
  const frame::V3* axis[3] = {&v.x, &v.y, &v.z};
  double l2[3], p[3], c[3];  // per axis x, y, z: |e|^2, e.b, the squared cosine
  for (int i = 0; i < 3; ++i) {
    l2[i] = dot(*axis[i], *axis[i]);
    p[i] = dot(*axis[i], v.b);
    c[i] = p[i] * p[i] / (l2[i] * lb2);
  }
  const double cx = c[0], cy = c[1], cz = c[2];
  const double dX = t.delta_x, dY = t.delta_y, dZ = t.delta_z;
  const double d = (3.0 * (cx * cx + cy * cy + cz * cz) - 1.0) / 2.0;
  const double e = SIXTH * (dX * (3.0 * cx * cx + 6.0 * cy * cz - 1.0) + dY * (3.0 * cy * cy + 6.0 * cx * cz - 1.0) +
                            dZ * (3.0 * cz * cz + 6.0 * cx * cy - 1.0));
  const double A[5] = {6.0 * cy * cz, 6.0 * cx * cz, 6.0 * cx * cy, d - e, d + e};
  // The weights' derivatives by cx, cy and cz.
  const double ex = SIXTH * 6.0 * (dX * cx + dY * cz + dZ * cy);
  const double ey = SIXTH * 6.0 * (dX * cz + dY * cy + dZ * cx);
  const double ez = SIXTH * 6.0 * (dX * cy + dY * cx + dZ * cz);
  const double dA[3][5] = {{0.0, 6.0 * cz, 6.0 * cy, 3.0 * cx - ex, 3.0 * cx + ex},
                           {6.0 * cz, 0.0, 6.0 * cx, 3.0 * cy - ey, 3.0 * cy + ey},
                           {6.0 * cy, 6.0 * cx, 0.0, 3.0 * cz - ez, 3.0 * cz + ez}};
  double R1 = 0.0, R2 = 0.0;
  for (std::size_t k = 0; k < 5; ++k) R1 += A[k] * t.r1[k], R2 += A[k] * t.r2[k];
  frame::Value out;
  out.calc = R2 / R1;
  frame::V3* grad[3] = {&out.dx, &out.dy, &out.dz};
  for (int i = 0; i < 3; ++i) {
    double d1 = 0.0, d2 = 0.0;
    for (std::size_t k = 0; k < 5; ++k) d1 += dA[i][k] * t.r1[k], d2 += dA[i][k] * t.r2[k];
    const double g = (d2 - out.calc * d1) / R1;  // dcalc / dc_i
    // c = (e.b)^2 / (|e|^2 |b|^2) by b and by e.
    const double f = 2.0 * p[i] / (l2[i] * lb2);
    out.db = out.db + g * (f * *axis[i] - (2.0 * c[i] / lb2) * v.b);
    *grad[i] = g * (f * v.b - (2.0 * c[i] / l2[i]) * *axis[i]);
  }
  return out;
}

double edani2(const FrameStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out) {
  return frame_energy<DaniModel>(s, r, g, analyze, calc, left_out);
}

void edani(double& e, std::string_view mode) { frame_term<DaniModel>(dani_store(), e, mode, "EDANI"); }

void printdani(double threshold) {
  FrameStore& s = dani_store();
  const FrameListing l = frame_print<DaniModel>(s, "EDANI", threshold,
                                                {"The following anisotropies have", "delta DANI greater than the cutoff:",
                                                 "(calc Diff-Anis) (obs Diff-Anis) (delta Diff-Anis)"});
  // The r.m.s. deviation of the listed classes over every restraint.
  const std::int64_t n = s.runs.COUNT;
  declar_real("NUMBER", static_cast<double>(n));
  declar_real("RMS", n > 0 ? std::sqrt(l.sum / static_cast<double>(n)) : 0.0);
  declar_real("VIOLATIONS", static_cast<double>(l.violations));
}

namespace {

const RestraintRegistrar registered("DANI", readdani, slot::DANI, edani, ScratcStep::DAnisotropy, scradani,
                                    {"daniinit", daniinit}, {"danihp", danihp});

}  // namespace

}  // namespace zeb
