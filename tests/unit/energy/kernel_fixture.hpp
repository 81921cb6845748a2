// Small systems for the covalent kernels, with plain reference energies and finite-difference gradients.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "energy/ebond.hpp"

namespace zeb::test {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

// Coordinates and gradient of n atoms (atom a at element a-1).
struct System {
  std::vector<double> x, y, z, dx, dy, dz;
  explicit System(std::size_t n = 0) : x(n), y(n), z(n), dx(n), dy(n), dz(n) {}
  std::size_t size() const { return x.size(); }
  Positions pos() const { return {x, y, z}; }
  Gradient grad() { return {dx, dy, dz}; }
  void set(std::int64_t a, double px, double py, double pz) {
    x[static_cast<std::size_t>(a - 1)] = px, y[static_cast<std::size_t>(a - 1)] = py,
    z[static_cast<std::size_t>(a - 1)] = pz;
  }
  void clear_gradient() {
    std::fill(dx.begin(), dx.end(), 0.0), std::fill(dy.begin(), dy.end(), 0.0), std::fill(dz.begin(), dz.end(), 0.0);
  }
  static System random(std::size_t n, std::uint32_t seed, double box = 6.0) {
    System s(n);
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-box / 2, box / 2);
    for (std::size_t i = 0; i < n; ++i) s.x[i] = u(g), s.y[i] = u(g), s.z[i] = u(g);
    return s;
  }
};

struct P3 {
  double x, y, z;
};
inline P3 at(const System& s, std::int64_t a) {
  const std::size_t i = static_cast<std::size_t>(a - 1);
  return {s.x[i], s.y[i], s.z[i]};
}
inline P3 sub(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline P3 cross(P3 a, P3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double norm(P3 a) { return std::sqrt(dot(a, a)); }

// Reference geometry: distance, angle at the vertex j, and the dihedral by
// the atan2 formula (IUPAC sign: positive when, looking from j to k, i-j
// turns clockwise to eclipse k-l).
inline double ref_distance(const System& s, std::int64_t i, std::int64_t j) { return norm(sub(at(s, i), at(s, j))); }
inline double ref_angle(const System& s, std::int64_t i, std::int64_t j, std::int64_t k) {
  const P3 a = sub(at(s, i), at(s, j)), b = sub(at(s, k), at(s, j));
  return std::atan2(norm(cross(a, b)), dot(a, b));
}
inline double ref_dihedral(const System& s, std::int64_t i, std::int64_t j, std::int64_t k, std::int64_t l) {
  const P3 b1 = sub(at(s, j), at(s, i)), b2 = sub(at(s, k), at(s, j)), b3 = sub(at(s, l), at(s, k));
  const P3 n1 = cross(b1, b2), n2 = cross(b2, b3);
  return std::atan2(norm(b2) * dot(b1, n2), dot(n1, n2));
}
// Deviation wrapped into [-pi, pi).
inline double wrap(double d) {
  double w = std::fmod(d + kPi, 2 * kPi);
  if (w < 0) w += 2 * kPi;
  return w - kPi;
}

// Central differences with one Richardson step of a scalar function of the coordinates.
inline std::vector<double> fd_gradient(System s, const std::function<double(const System&)>& e, double h = 1e-4) {
  std::vector<double> g(3 * s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      std::vector<double>& c = k == 0 ? s.x : k == 1 ? s.y : s.z;
      const double c0 = c[i];
      auto diff = [&](double step) {
        c[i] = c0 + step;
        const double ep = e(s);
        c[i] = c0 - step;
        const double em = e(s);
        c[i] = c0;
        return (ep - em) / (2 * step);
      };
      g[3 * i + static_cast<std::size_t>(k)] = (4 * diff(h / 2) - diff(h)) / 3;
    }
  }
  return g;
}

// Membership array of n atoms, all in both selections of the default pair.
inline std::vector<std::int64_t> all_both(std::size_t n) { return std::vector<std::int64_t>(n, 0); }

}  // namespace zeb::test
