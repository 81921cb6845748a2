// Susceptibility anisotropy restraints: the store, the SANIsotropy statement with its listing, and the SANI energy term (polar angles of bond vectors in a pseudo-atom frame).
#include "nmr/orientation/susc_anis.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "energy/energy.hpp"
#include "interpreter/define.hpp"
#include "interpreter/zeb.hpp"
#include "nmr/common/frame_direction.hpp"
#include "store/initia.hpp"

namespace zeb {
namespace {

const FrameStatement& text() {
  static const FrameStatement t{
      "SANI>",
      "SANI",
      "READSANI",
      "MAXSANICLASSES",
      "exceeded allocation for SANI restraints",
      "zeb-sanisotropy",
      " SCRATC-warning: susceptibility anistropy database erased.",
      3,
      nullptr,
      [](double threshold) { printsani(threshold); },
  };
  return t;
}

struct SaniModel {
  const FrameStore& s;
  double c0 = 0, c1 = 0, c2 = 0;
  void enter(std::int64_t c) {
    const auto k = static_cast<std::size_t>(c);
    c0 = s.COEF[0][k], c1 = s.COEF[1][k], c2 = s.COEF[2][k];
  }
  frame::Value value(const frame::Vectors& v) const { return sani_value(c0, c1, c2, v); }
};

}  // namespace

FrameStore& sani_store() {
  static FrameStore s;
  return s;
}

void sanidefaults() { frame_defaults(sani_store()); }
void saniinit() { frame_defaults(sani_store()); }
void sanihp() { frame_release(sani_store()); }
void scrasani() { frame_erase(sani_store(), text()); }
void readsani() { read_frame_statement(sani_store(), text()); }

frame::Value sani_value(double c0, double c1, double c2, const frame::Vectors& v) {
  const FrameAxes a = frame_axes(v.z, v.x, v.y);
  const FrameDirection f = frame_direction(a, v.b);
  frame::Value out;
  // A bond or an axis of no length has no value: the restraint is left out.
  if (!f.defined) {
    out.calc = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  const double lz = a.lz, lx = a.lx, ly = a.ly, lr = f.r;
  // u = cos theta; p and q: the projections of the bond on the x and y directions.
  const double u = f.cos_theta, p = f.p, q = f.q;
  const double sin2 = 1.0 - u * u, m = p * p + q * q;
  const bool azimuth = sin2 > 0.0 && m > 0.0;
  const double cos2phi = azimuth ? f.cos_2phi : 0.0;
  out.calc = c1 * (3.0 * u * u - 1.0) + c0 + (azimuth ? 1.5 * c1 * c2 * sin2 * cos2phi : 0.0);
  // calc by u, and by p and q through cos 2 phi.
  const double du = 6.0 * c1 * u - (azimuth ? 3.0 * c1 * c2 * u * cos2phi : 0.0);
  const double dphi = azimuth ? 1.5 * c1 * c2 * sin2 : 0.0;
  const double dp = azimuth ? dphi * 4.0 * p * q * q / (m * m) : 0.0;
  const double dq = azimuth ? -dphi * 4.0 * p * p * q / (m * m) : 0.0;
  // u = z.r / (|z| |r|), p = x.r / |x|, q = y.r / |y|.
  out.dz = du * ((1.0 / (lz * lr)) * v.b - (u / (lz * lz)) * v.z);
  out.db = du * ((1.0 / (lz * lr)) * v.z - (u / (lr * lr)) * v.b) + (dp / lx) * v.x + (dq / ly) * v.y;
  out.dx = dp * ((1.0 / lx) * v.b - (p / (lx * lx)) * v.x);
  out.dy = dq * ((1.0 / ly) * v.b - (q / (ly * ly)) * v.y);
  return out;
}

double esani2(const FrameStore& s, const Positions& r, const Gradient& g, bool analyze, std::span<double> calc,
              LeftOut& left_out) {
  return frame_energy<SaniModel>(s, r, g, analyze, calc, left_out);
}

void esani(double& e, std::string_view mode) { frame_term<SaniModel>(sani_store(), e, mode, "ESANI"); }

void printsani(double threshold) {
  const FrameListing l = frame_print<SaniModel>(sani_store(), "ESANI", threshold,
                                                {"The following anisotropies have", "delta SANI greater than the cutoff:",
                                                 "(calc Anis) (obs Anis) (delta Anis)"});
  declar_real("NUMBER", static_cast<double>(l.count));
  declar_real("RESULT", l.count > 0 ? std::sqrt(l.sum / static_cast<double>(l.count)) : 0.0);
  declar_real("VIOLATIONS", static_cast<double>(l.violations));
}

namespace {

const RestraintRegistrar registered("SANI", readsani, slot::SANI, esani, ScratcStep::SAnisotropy, scrasani,
                                    {"saniinit", saniinit}, {"sanihp", sanihp});

}  // namespace

}  // namespace zeb
