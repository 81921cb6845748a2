// A small crystal for the translation-search tests: a few atoms, operators in the flag map's layout, structure factors summed over atoms and operators.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "maps/flagmap.hpp"
#include "search/tsmap.hpp"
#include "xray/database/xutil.hpp"

namespace zeb::test {

using cd = std::complex<double>;

struct Atom {
  double x, y, z, f;
};
const std::vector<Atom> kModel = {{0.11, 0.23, 0.37, 1.0}, {0.41, 0.07, 0.19, 0.7}, {0.29, 0.31, 0.05, 1.3}};

struct Crystal {
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(FMMAXSYM * 12, 0), it = std::vector<std::int64_t>(FMMAXSYM * 9, 0);
  std::int64_t nsym = 0;
  explicit Crystal(const std::vector<std::string>& texts) {
    initsym(ops, it, FMMAXSYM, nsym, SYMDENOM);
    for (const std::string& t : texts) xrsypa("(" + t + ")", FMMAXSYM, nsym, ops, it, SYMDENOM);
  }
  std::int64_t op(std::int64_t s, std::int64_t i, std::int64_t k) const {
    return ops[static_cast<std::size_t>((s - 1) + FMMAXSYM * ((i - 1) + 3 * (k - 1)))];
  }
  // The whole crystal with the model moved by t, summed over atoms and
  // operators; the sum over operators divided by m (special positions).
  cd fcalc(std::int64_t h, std::int64_t k, std::int64_t l, const double t[3], double m = 1,
           const std::vector<Atom>& atoms = kModel) const {
    cd f{};
    for (std::int64_t s = 1; s <= nsym; ++s)
      for (const Atom& a : atoms) {
        const double r[3] = {a.x + t[0], a.y + t[1], a.z + t[2]};
        double y[3];
        for (int i = 0; i < 3; ++i) {
          y[i] = static_cast<double>(op(s, i + 1, 4)) / SYMDENOM;
          for (int c = 0; c < 3; ++c) y[i] += static_cast<double>(op(s, i + 1, c + 1)) * r[c];
        }
        const double ph = 2 * M_PI * (static_cast<double>(h) * y[0] + static_cast<double>(k) * y[1] + static_cast<double>(l) * y[2]);
        f += a.f * cd(std::cos(ph), std::sin(ph));
      }
    return f / m;
  }
};

struct Data {
  std::vector<std::int64_t> h, k, l, flags;
  std::vector<cd> p1, trf;
};
// The indices whose images under every operator stay in the box |h| <= 3:
// a set closed under the group.
inline Data reflections(bool hermitian, const Crystal& cr) {
  Data d;
  for (std::int64_t l = -3; l <= 3; ++l)
    for (std::int64_t k = -3; k <= 3; ++k)
      for (std::int64_t h = -3; h <= 3; ++h) {
        if (hermitian && rechem(h, k, l) == -1) continue;
        bool inside = true;
        for (std::int64_t s = 1; s <= cr.nsym; ++s) {
          const HklTurned t = hmulmt(h, k, l, cr.ops, FMMAXSYM, s, SYMDENOM);
          inside = inside && std::abs(t.h) <= 3 && std::abs(t.k) <= 3 && std::abs(t.l) <= 3;
        }
        if (!inside) continue;
        d.h.push_back(h);
        d.k.push_back(k);
        d.l.push_back(l);
        d.flags.push_back(d.h.size() % 5 == 0 ? -1 : 1);  // test-set reflections take part too
      }
  const double zero[3] = {0, 0, 0};
  const Crystal p1({});
  for (std::size_t j = 0; j < d.h.size(); ++j) d.p1.push_back(p1.fcalc(d.h[j], d.k[j], d.l[j], zero));
  d.trf.assign(d.h.size(), cd{});
  return d;
}

}  // namespace zeb::test
