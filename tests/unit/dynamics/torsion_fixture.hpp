// Small molecules with real geometry for the torsion-angle integrator: a z-matrix builder, loading into the store, and the state of a run.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dyn_fixture.hpp"
#include "dynamics/dtorsion_md.hpp"
#include "dynamics/dtorsion_top.hpp"

namespace zeb::test::tmd {

using namespace test::dyn;
using i64 = std::int64_t;
using P3 = std::array<double, 3>;

inline P3 sub(P3 a, P3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot3(P3 a, P3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline P3 cross3(P3 a, P3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
inline double len3(P3 a) { return std::sqrt(dot3(a, a)); }
inline P3 unit3(P3 a) {
  const double l = len3(a);
  return {a[0] / l, a[1] / l, a[2] / l};
}

// Atoms placed by bond length, angle and dihedral from three earlier atoms
// (the first three atoms need fewer); every atom is bonded to its first
// reference.  Hydrogens are light, heavy atoms carbon-like unless given.
struct ZMol {
  std::vector<double> mass;
  std::vector<P3> pos;
  std::vector<BondSpec> bonds;
  std::vector<AngleSpec> angles;
  std::vector<TorsionSpec> dihedrals;

  i64 n() const { return static_cast<i64>(mass.size()); }
  P3 at(i64 a) const { return pos[static_cast<std::size_t>(a - 1)]; }

  i64 place(P3 p, double m) {
    mass.push_back(m);
    pos.push_back(p);
    return n();
  }
  // New atom bonded to a, at distance r, angle theta (a-b) and dihedral phi (a-b-c), degrees.
  i64 add(i64 a, i64 b, i64 c, double r, double theta, double phi, double m = 12.0) {
    const double th = theta * M_PI / 180.0, ph = phi * M_PI / 180.0;
    const P3 pa = at(a), pb = at(b), pc = at(c);
    const P3 bc = unit3(sub(pa, pb));
    const P3 nrm = unit3(cross3(sub(pb, pc), bc));
    const P3 m2 = cross3(nrm, bc);
    const P3 d{-r * std::cos(th), r * std::sin(th) * std::cos(ph), r * std::sin(th) * std::sin(ph)};
    const P3 p{pa[0] + d[0] * bc[0] + d[1] * m2[0] + d[2] * nrm[0],
               pa[1] + d[0] * bc[1] + d[1] * m2[1] + d[2] * nrm[1],
               pa[2] + d[0] * bc[2] + d[1] * m2[2] + d[2] * nrm[2]};
    const i64 k = place(p, m);
    bond(a, k);
    return k;
  }
  void bond(i64 a, i64 b, double kb = 300.0) { bonds.push_back({a, b, kb, len3(sub(at(a), at(b)))}); }
  void angle(i64 a, i64 b, i64 c, double kt = 50.0) {
    const P3 u = sub(at(a), at(b)), w = sub(at(c), at(b));
    angles.push_back({a, b, c, kt, std::acos(std::clamp(dot3(u, w) / (len3(u) * len3(w)), -1.0, 1.0)) * 180.0 / M_PI});
  }
  void dihedral(i64 a, i64 b, i64 c, i64 d, double kp = 1.5, i64 period = 3, double phase = 0.0) {
    dihedrals.push_back({a, b, c, d, kp, period, phase});
  }
  // Three hydrogens on a (staggered about b-c).
  void methyl_h(i64 a, i64 b, i64 c, double phase = 60.0) {
    for (int k = 0; k < 3; ++k) add(a, b, c, 1.09, 109.5, phase + 120.0 * k, 1.008);
  }
  // Every angle between two bonds at one atom.
  void all_angles() {
    const i64 na = n();
    std::vector<std::vector<i64>> nb(static_cast<std::size_t>(na + 1));
    for (const BondSpec& b : bonds) {
      nb[static_cast<std::size_t>(b.i)].push_back(b.j);
      nb[static_cast<std::size_t>(b.j)].push_back(b.i);
    }
    for (i64 c = 1; c <= na; ++c) {
      const auto& l = nb[static_cast<std::size_t>(c)];
      for (std::size_t x = 0; x < l.size(); ++x)
        for (std::size_t y = x + 1; y < l.size(); ++y) angle(l[x], c, l[y]);
    }
  }
};

// Butane-like: four carbons in a zigzag with their hydrogens, and a
// dihedral term about each carbon-carbon bond (four bodies in a line).
inline ZMol butane() {
  ZMol m;
  const double bend = 68.0 * M_PI / 180.0;
  const i64 c1 = m.place({0, 0, 0}, 12.0);
  const i64 c2 = m.place({1.53, 0, 0}, 12.0);
  m.bond(c1, c2);
  const i64 c3 = m.place({1.53 + 1.53 * std::cos(bend), 1.53 * std::sin(bend), 0.0}, 12.0);
  m.bond(c2, c3);
  const i64 c4 = m.add(c3, c2, c1, 1.53, 112.0, 65.0);
  m.methyl_h(c1, c2, c3, 60.0);                                      // 5, 6, 7
  m.add(c2, c1, c3, 1.09, 109.5, 120.0, 1.008);
  m.add(c2, c1, c3, 1.09, 109.5, -120.0, 1.008);
  m.add(c3, c2, c4, 1.09, 109.5, 120.0, 1.008);
  m.add(c3, c2, c4, 1.09, 109.5, -120.0, 1.008);
  const i64 h4 = m.n() + 1;
  m.methyl_h(c4, c3, c2, 60.0);                                      // 12, 13, 14
  m.all_angles();
  m.dihedral(5, c1, c2, c3, 0.3);
  m.dihedral(c1, c2, c3, c4, 1.4, 3, 0.0);
  m.dihedral(c1, c2, c3, c4, 0.6, 1, 180.0);
  m.dihedral(c2, c3, c4, h4, 0.3);
  return m;
}

// A branched molecule with one-atom bodies: a propyl ether hanging from a
// quaternary carbon that also carries an ethyl, a methyl and a hydroxyl
// (bodies of one, two, three and four atoms; chains branch at the centre).
inline ZMol branched_ether() {
  ZMol m;
  const i64 c0 = m.place({0, 0, 0}, 12.0);
  const i64 ca = m.place({1.54, 0, 0}, 12.0);
  m.bond(c0, ca);
  const i64 cb = m.place({-0.51, 1.45, 0}, 12.0);
  m.bond(c0, cb);
  const i64 o1 = m.add(c0, ca, cb, 1.43, 109.5, 120.0, 16.0);
  const i64 cc = m.add(c0, ca, cb, 1.54, 109.5, -120.0);
  m.methyl_h(ca, c0, cb, 60.0);             // methyl
  const i64 hx = m.add(o1, c0, ca, 0.96, 108.0, 175.0, 1.008);  // hydroxyl
  (void)hx;
  const i64 cd = m.add(cb, c0, ca, 1.54, 111.0, 170.0);         // ethyl
  m.add(cb, c0, cd, 1.09, 109.5, 120.0, 1.008);
  m.add(cb, c0, cd, 1.09, 109.5, -120.0, 1.008);
  m.methyl_h(cd, cb, c0, 60.0);
  const i64 oe = m.add(cc, c0, ca, 1.43, 109.5, 60.0, 16.0);     // ether oxygen: a one-atom body
  m.add(cc, c0, oe, 1.09, 109.5, 120.0, 1.008);
  m.add(cc, c0, oe, 1.09, 109.5, -120.0, 1.008);
  const i64 cp = m.add(oe, cc, c0, 1.43, 112.0, -75.0);
  m.methyl_h(cp, oe, cc, 60.0);
  m.all_angles();
  m.dihedral(6, ca, c0, cb, 0.3);
  m.dihedral(hx, o1, c0, ca, 0.5, 3, 0.0);
  m.dihedral(cd, cb, c0, ca, 1.0);
  m.dihedral(cd + 3, cd, cb, c0, 0.3);
  m.dihedral(oe, cc, c0, ca, 0.8);
  m.dihedral(cp, oe, cc, c0, 0.9, 3, 0.0);
  m.dihedral(cp + 1, cp, oe, cc, 0.4);
  return m;
}

// Alkyl trees of two to six bodies (every base has three atoms or more):
// ethane; ethanol; methyl ethyl ether (a one-atom body in the chain);
// 2-methoxyethanol; 2-methylbutan-2-ol (a one-atom branch point carrying
// two methyls, an ethyl and a hydroxyl).
inline ZMol ethane() {
  ZMol m;
  const i64 c1 = m.place({0.1, -0.2, 0.05}, 12.0);
  const i64 c2 = m.place({1.4, 0.6, 0.3}, 12.0);
  m.bond(c1, c2);
  const i64 h = m.place({-0.5, 0.7, -0.4}, 1.008);
  m.bond(c1, h);
  m.add(c1, c2, h, 1.09, 109.5, 120.0, 1.008);
  m.add(c1, c2, h, 1.09, 109.5, -120.0, 1.008);
  m.methyl_h(c2, c1, h, 40.0);
  m.all_angles();
  m.dihedral(h, c1, c2, 6, 0.3);
  return m;
}

inline ZMol ethanol() {
  ZMol m = ethane();
  // The last hydrogen of the second carbon becomes a hydroxyl oxygen with its hydrogen.
  m.mass[7] = 16.0;
  const i64 o = 8;
  m.add(o, 2, 1, 0.96, 108.0, 170.0, 1.008);
  m.angles.clear();
  m.all_angles();
  m.dihedral(9, o, 2, 1, 0.5);
  return m;
}

inline ZMol ether_chain(bool hydroxyl) {
  ZMol m;
  const i64 c1 = m.place({0.2, 0.1, -0.3}, 12.0);
  const i64 o = m.place({1.3, 0.7, 0.4}, 16.0);
  m.bond(c1, o);
  const i64 c2 = m.place({2.5, -0.1, 0.6}, 12.0);
  m.bond(o, c2);
  const i64 c3 = m.add(c2, o, c1, 1.53, 111.0, 170.0);
  m.methyl_h(c1, o, c2, 50.0);
  m.add(c2, o, c3, 1.09, 109.5, 120.0, 1.008);
  m.add(c2, o, c3, 1.09, 109.5, -120.0, 1.008);
  if (hydroxyl) {
    const i64 o2 = m.add(c3, c2, o, 1.43, 109.5, 65.0, 16.0);
    m.add(c3, c2, o2, 1.09, 109.5, 120.0, 1.008);
    m.add(c3, c2, o2, 1.09, 109.5, -120.0, 1.008);
    const i64 ho = m.add(o2, c3, c2, 0.96, 108.0, -60.0, 1.008);
    m.dihedral(ho, o2, c3, c2, 0.5);
    m.dihedral(o2, c3, c2, o, 1.2);
  } else {
    const i64 h3 = m.n() + 1;
    m.methyl_h(c3, c2, o, 60.0);
    m.dihedral(h3, c3, c2, o, 0.3);
  }
  m.all_angles();
  m.dihedral(c1 + 4, c1, o, c2, 0.4);
  m.dihedral(c1, o, c2, c3, 0.9);
  return m;
}

inline ZMol methylbutanol() {
  ZMol m;
  const i64 c0 = m.place({0.0, 0.1, 0.0}, 12.0);
  const i64 ca = m.place({1.5, 0.3, -0.2}, 12.0);
  m.bond(c0, ca);
  const i64 cb = m.place({-0.6, 1.5, 0.2}, 12.0);
  m.bond(c0, cb);
  const i64 o = m.add(c0, ca, cb, 1.43, 109.5, 120.0, 16.0);
  const i64 cc = m.add(c0, ca, cb, 1.54, 109.5, -120.0);
  m.methyl_h(ca, c0, cb, 30.0);
  m.methyl_h(cb, c0, ca, 75.0);
  const i64 ho = m.add(o, c0, ca, 0.96, 108.0, 160.0, 1.008);
  const i64 cd = m.add(cc, c0, ca, 1.54, 111.0, 170.0);
  m.add(cc, c0, cd, 1.09, 109.5, 120.0, 1.008);
  m.add(cc, c0, cd, 1.09, 109.5, -120.0, 1.008);
  m.methyl_h(cd, cc, c0, 55.0);
  m.all_angles();
  m.dihedral(6, ca, c0, cb, 0.3);
  m.dihedral(ho, o, c0, ca, 0.5);
  m.dihedral(cd, cc, c0, ca, 1.0);
  m.dihedral(cd + 3, cd, cc, c0, 0.3);
  return m;
}

// One rigid body: a centre with four different terminal atoms.
inline ZMol rigid_star() {
  ZMol m;
  const i64 c = m.place({0.3, -0.1, 0.2}, 12.0);
  const P3 d[4] = {{1.1, 0.1, 0.0}, {-0.4, 1.3, 0.2}, {-0.5, -0.6, 1.6}, {-0.3, -0.7, -1.4}};
  const double mass[4] = {1.008, 16.0, 19.0, 35.45};
  for (int k = 0; k < 4; ++k) m.bond(c, m.place({0.3 + d[k][0], -0.1 + d[k][1], 0.2 + d[k][2]}, mass[k]));
  m.all_angles();
  return m;
}

// Loads m with its bonds, angles and dihedrals (no impropers, no non-bonded terms).
inline void load(const ZMol& m) {
  start_modules();
  make_molecule(m.mass, m.pos, m.bonds, m.angles, m.dihedrals);
}

// Velocities of roughly temp K on every atom from a seeded generator.
inline void random_velocities(double temp, std::uint32_t seed) {
  std::mt19937 g(seed);
  Deriv& d = deriv();
  const Mtf& mt = mtf();
  for (i64 i = 1; i <= mt.NATOM; ++i) {
    std::normal_distribution<double> v(0.0, std::sqrt(KBOLTZ * temp / mt.MASS(i)));
    d.VX(i) = v(g), d.VY(i) = v(g), d.VZ(i) = v(g);
  }
}

// Positions and velocities of all atoms, x y z vx vy vz per atom.
inline std::vector<double> atom_state() {
  std::vector<double> s;
  const Coord& c = coord();
  const Deriv& d = deriv();
  for (i64 i = 1; i <= mtf().NATOM; ++i) s.insert(s.end(), {c.X(i), c.Y(i), c.Z(i), d.VX(i), d.VY(i), d.VZ(i)});
  return s;
}

inline P3 position(i64 a) { return {coord().X(a), coord().Y(a), coord().Z(a)}; }
inline P3 velocity(i64 a) { return {deriv().VX(a), deriv().VY(a), deriv().VZ(a)}; }
inline double distance(i64 a, i64 b) { return len3(sub(position(a), position(b))); }

// The integrator of the module with an observer, for one test, restored afterwards.
struct ObservedRun {
  explicit ObservedRun(StepObserver obs) {
    saved = torsion_integrator_hooks().tormd3;
    torsion_integrator_hooks().tormd3 = [obs](TorsionRun& r) { tormd3(r, obs); };
  }
  ~ObservedRun() { torsion_integrator_hooks().tormd3 = saved; }
  std::function<void(TorsionRun&)> saved;
};

}  // namespace zeb::test::tmd
