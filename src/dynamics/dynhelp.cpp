// Centre of mass and overall motion for the dynamics module (matrix inversion is in services/matrix.hpp).
#include "dynamics/dynhelp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/string.hpp"

namespace zeb {

namespace {

// Sums of m, m r, m v and m (r x v) over the atoms the visitor names.
struct MassSums {
  double m = 0, sx = 0, sy = 0, sz = 0, px = 0, py = 0, pz = 0, jx = 0, jy = 0, jz = 0;
  void add(double w, double x, double y, double z, double vx, double vy, double vz) {
    m += w;
    sx += w * x, sy += w * y, sz += w * z;
    px += w * vx, py += w * vy, pz += w * vz;
    jx += w * (y * vz - z * vy), jy += w * (z * vx - x * vz), jz += w * (x * vy - y * vx);
  }
  CenterOfMass result() const {
    CenterOfMass c;
    // With no mass summed the default, all-zero result goes back, so the divisions below never see
    // a zero mass.
    if (m == 0.0) return c;
    c.mass = m;
    c.x = sx / m, c.y = sy / m, c.z = sz / m;
    c.vx = px / m, c.vy = py / m, c.vz = pz / m;
    // The sums give the angular momentum about the origin; taking away S x P / m moves it to the
    // centre of mass. One atom of mass 2 at x=3 with vy=1 has jz=6, sx=6 and py=2, so az = 6 -
    // 6*2/2 = 0, as a single point must have about itself.
    c.ax = jx - (sy * pz - sz * py) / m;
    c.ay = jy - (sz * px - sx * pz) / m;
    c.az = jz - (sx * py - sy * px) / m;
    return c;
  }
};

std::string three(double a, double b, double c) { return ff::F(a, 13, 5) + ff::F(b, 13, 5) + ff::F(c, 13, 5); }

}  // namespace

CenterOfMass cenmas(std::int64_t natom, std::span<const double> x, std::span<const double> y,
                    std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                    std::span<const double> vz, std::span<const double> mass, std::span<const std::int64_t> fixed,
                    bool qprint) {
  MassSums s;
  for (std::int64_t i = 0; i < natom; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (fixed[k] != 0) continue;
    s.add(mass[k], x[k], y[k], z[k], vx[k], vy[k], vz[k]);
  }
  const CenterOfMass c = s.result();
  if (qprint) print_cenmas(c);
  return c;
}

CenterOfMass cenmas_list(std::span<const std::int64_t> atoms, std::span<const double> x, std::span<const double> y,
                         std::span<const double> z, std::span<const double> vx, std::span<const double> vy,
                         std::span<const double> vz, std::span<const double> mass) {
  MassSums s;
  for (const std::int64_t a : atoms) {
    // List entries are 1-based atom numbers while the spans start at 0. No fixed flag is looked at
    // here, so the list itself must leave out fixed atoms.
    const auto k = static_cast<std::size_t>(a - 1);
    s.add(mass[k], x[k], y[k], z[k], vx[k], vy[k], vz[k]);
  }
  return s.result();
}

void print_cenmas(const CenterOfMass& c) {
  wrout(" CENMAS: Information about center of free masses");
  wrout("         position [A]          :" + three(c.x, c.y, c.z));
  // Dividing by AKMA_PS turns "per internal time unit" into "per ps": a velocity of 1 prints as
  // about 20.45 A/ps. The kinetic energy below is left in internal units, which already give
  // kcal/mol.
  wrout("         velocity [A/ps]       :" + three(c.vx / AKMA_PS, c.vy / AKMA_PS, c.vz / AKMA_PS));
  wrout("         ang. mom. [amu A/ps]  :" + three(c.ax / AKMA_PS, c.ay / AKMA_PS, c.az / AKMA_PS));
  wrout("         kin. ener. [Kcal/mol] :" + ff::F(c.kinetic(), 13, 5));
}

bool sound_atoms(const AtomArrays& a, std::span<const std::int64_t> atoms) {
  constexpr double known = 9998.9;  // from here on the energy calls a position unknown
  // A NaN or an infinity anywhere makes the sum so (finite values would have
  // to reach 1e308 to overflow it); the largest coordinate is compared once.
  double sum = 0.0, top = -known;
  for (const std::int64_t i : atoms) {
    const auto k = static_cast<std::size_t>(i - 1);
    const double x = a.x[k], y = a.y[k], z = a.z[k];
    sum += (x + y + z) + (a.vx[k] + a.vy[k] + a.vz[k]);
    top = std::max(top, std::max(x, std::max(y, z)));
  }
  // An infinity met by its opposite gives NaN, which isfinite refuses as well, so cancelling terms
  // cannot hide it. An empty list passes, with sum 0 and top at -9998.9.
  return std::isfinite(sum) && top < known;
}

void StepStart::save(const AtomArrays& a, std::span<const std::int64_t> atoms) {
  // Six values per atom are packed in list order without the atom numbers, so restore must be
  // given the same list in the same order.
  kept_.resize(6 * atoms.size());
  double* p = kept_.data();
  for (const std::int64_t i : atoms) {
    const auto k = static_cast<std::size_t>(i - 1);
    p[0] = a.x[k], p[1] = a.y[k], p[2] = a.z[k], p[3] = a.vx[k], p[4] = a.vy[k], p[5] = a.vz[k];
    p += 6;
  }
}

void StepStart::restore(const AtomArrays& a, std::span<const std::int64_t> atoms) const {
  // With nothing saved, or a list of another length, the arrays stay as they are. A different list
  // of equal length is not noticed.
  if (kept_.size() != 6 * atoms.size()) return;
  const double* p = kept_.data();
  for (const std::int64_t i : atoms) {
    const auto k = static_cast<std::size_t>(i - 1);
    a.x[k] = p[0], a.y[k] = p[1], a.z[k] = p[2], a.vx[k] = p[3], a.vy[k] = p[4], a.vz[k] = p[5];
    p += 6;
  }
}

void report_blowup(std::string_view routine, std::int64_t step, double temperature) {
  // A NaN temperature fails the comparison and so takes the exponent form, as do values above
  // 999999.
  std::string t = temperature <= 999999.0 ? ff::F(temperature, 0, 1) : ff::E(temperature, 12, 3, 0, 1);
  triml(t);
  wrndie(1, routine,
         "step " + std::to_string(step) + ": coordinates, velocities or energy not finite (temperature reached " + t +
             " K); a shorter time step is the usual cure; the coordinates from before that step are kept");
}

void report_lost_trajectory(std::string_view routine, std::int64_t step) {
  wrout(" %" + std::string(routine) + "-ERR: step " + std::to_string(step) +
        ": the trajectory cannot be written; the dynamics stops with the coordinates of that step");
}

bool ran_away(double e_start, double e_end, double kinetic_scale) {
  // The kinetic scale keeps a start energy near zero from making a small rise look large. With
  // e_start=-20 and kinetic_scale=300 the rise must exceed 2700, so the end has to lie above 2680;
  // with e_start=500 the limit is 5000. A NaN end energy compares false and is not reported here.
  const double scale = std::max(std::abs(e_start), kinetic_scale);
  return e_end - e_start > 9.0 * scale;
}

void warn_runaway(std::string_view routine, double e_start, double e_end, std::int64_t step, double timestep_ps) {
  auto value = [](double v) {
    // The fixed form serves magnitudes below 1e9; larger values and NaN take the exponent form,
    // which keeps the message short.
    std::string t = std::abs(v) < 1.0e9 ? ff::F(v, 0, 3) : ff::E(v, 12, 3, 0, 1);
    triml(t);
    return t;
  };
  const std::string dt = fmt::format("{:g}", timestep_ps);
  wrout(" " + std::string(routine) + "-warning: E(kin)+E(total) rose from " + value(e_start) + " at the start to " +
        value(e_end) + " at step " + std::to_string(step) + ": the run ran away at TIMEstep=" + dt +
        " ps; a shorter time step is the usual cure");
}

}  // namespace zeb
