#include "dynamics/dynhelp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "services/fformat.hpp"
#include "services/output.hpp"

namespace zeb {

bool minvv(std::span<double> a, std::int64_t n, double& d, std::span<std::int64_t> l, std::span<std::int64_t> m) {
  d = 1.0;
  if (n < 1) return true;
  const auto N = static_cast<std::size_t>(n);
  // Element (i, j), both 1-based, of the column-major matrix.
  auto A = [&](std::size_t i, std::size_t j) -> double& { return a[(i - 1) + N * (j - 1)]; };
  for (std::size_t k = 1; k <= N; ++k) {
    l[k - 1] = static_cast<std::int64_t>(k);
    m[k - 1] = static_cast<std::int64_t>(k);
    double biga = A(k, k);
    for (std::size_t j = k; j <= N; ++j) {
      for (std::size_t i = k; i <= N; ++i) {
        if (std::abs(biga) < std::abs(A(i, j))) {
          biga = A(i, j);
          l[k - 1] = static_cast<std::int64_t>(i);
          m[k - 1] = static_cast<std::int64_t>(j);
        }
      }
    }
    const auto lk = static_cast<std::size_t>(l[k - 1]);
    if (lk > k) {
      for (std::size_t c = 1; c <= N; ++c) {
        const double hold = -A(k, c);
        A(k, c) = A(lk, c);
        A(lk, c) = hold;
      }
    }
    const auto mk = static_cast<std::size_t>(m[k - 1]);
    if (mk > k) {
      for (std::size_t r = 1; r <= N; ++r) {
        const double hold = -A(r, k);
        A(r, k) = A(r, mk);
        A(r, mk) = hold;
      }
    }
    if (biga == 0.0) {
      d = 0.0;
      return false;
    }
    for (std::size_t i = 1; i <= N; ++i)
      if (i != k) A(i, k) /= -biga;
    // Column by column: the same products as row by row, in memory order.
    for (std::size_t j = 1; j <= N; ++j) {
      if (j == k) continue;
      const double akj = A(k, j);
      double* col = &A(1, j);
      const double* colk = &A(1, k);
      for (std::size_t i = 0; i < N; ++i)
        if (i + 1 != k) col[i] = colk[i] * akj + col[i];
    }
    for (std::size_t j = 1; j <= N; ++j)
      if (j != k) A(k, j) /= biga;
    d *= biga;
    A(k, k) = 1.0 / biga;
  }
  for (std::size_t k = N - 1; k >= 1; --k) {
    const auto i = static_cast<std::size_t>(l[k - 1]);
    if (i > k) {
      for (std::size_t r = 1; r <= N; ++r) {
        const double hold = A(r, k);
        A(r, k) = -A(r, i);
        A(r, i) = hold;
      }
    }
    const auto j = static_cast<std::size_t>(m[k - 1]);
    if (j > k) {
      for (std::size_t c = 1; c <= N; ++c) {
        const double hold = A(k, c);
        A(k, c) = -A(j, c);
        A(j, c) = hold;
      }
    }
  }
  return true;
}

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
    if (m == 0.0) return c;
    c.mass = m;
    c.x = sx / m, c.y = sy / m, c.z = sz / m;
    c.vx = px / m, c.vy = py / m, c.vz = pz / m;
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
    const auto k = static_cast<std::size_t>(a - 1);
    s.add(mass[k], x[k], y[k], z[k], vx[k], vy[k], vz[k]);
  }
  return s.result();
}

void print_cenmas(const CenterOfMass& c) {
  wrout(" CENMAS: Information about center of free masses");
  wrout("         position [A]          :" + three(c.x, c.y, c.z));
  wrout("         velocity [A/ps]       :" + three(c.vx / AKMA_PS, c.vy / AKMA_PS, c.vz / AKMA_PS));
  wrout("         ang. mom. [amu A/ps]  :" + three(c.ax / AKMA_PS, c.ay / AKMA_PS, c.az / AKMA_PS));
  wrout("         kin. ener. [Kcal/mol] :" + ff::F(c.kinetic(), 13, 5));
}

void pseudo_solve3(const double t[9], const double l[3], double w[3]) {
  // Cyclic Jacobi rotations: a 3 x 3 symmetric tensor converges in a few sweeps.
  double a[3][3], v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = 0.5 * (t[i + 3 * j] + t[j + 3 * i]);
  for (int sweep = 0; sweep < 50; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    if (off <= 1e-32 * diag || off == 0.0) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0.0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double tt = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(tt * tt + 1.0), s = tt * c;
        for (int k = 0; k < 3; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  const double big = std::max({std::abs(a[0][0]), std::abs(a[1][1]), std::abs(a[2][2])});
  w[0] = w[1] = w[2] = 0.0;
  if (!(big > 0.0) || !std::isfinite(big)) return;
  for (int e = 0; e < 3; ++e) {
    const double lam = a[e][e];
    if (!(std::abs(lam) > 1e-10 * big)) continue;
    const double proj = (v[0][e] * l[0] + v[1][e] * l[1] + v[2][e] * l[2]) / lam;
    for (int k = 0; k < 3; ++k) w[k] += proj * v[k][e];
  }
}

}  // namespace zeb
