// The orientation routines, body properties, accelerations of small trees and a free rigid body, dumped for tests/oracle/test_torsion_md.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "torsion_fixture.hpp"
#include "unit/common/shared_state.hpp"

namespace zeb {
namespace {

using namespace test::tmd;

// A JSON writer just large enough for the dump.
struct Json {
  std::string s;
  // Seventeen significant digits let a reader recover the same double exactly. Whole numbers come
  // out without a decimal point, so an atom number such as 12.0 is written as 12.
  void num(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    s += b;
  }
  void arr(const double* v, int n) {
    s += "[";
    for (int k = 0; k < n; ++k) {
      if (k) s += ",";
      num(v[k]);
    }
    s += "]";
  }
  // The name is not escaped, so it must hold no quotes or backslashes. The caller writes the value
  // and the comma after it.
  void key(const char* k) { s += std::string("\"") + k + "\":"; }
};

// Four normal draws divided by their length give a direction spread evenly over the unit sphere in
// four dimensions, so no rotation is favoured. The generator is taken by reference, so successive
// calls go on along one sequence.
std::vector<double> unit_quat(std::mt19937& g) {
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<double> q(4);
  double l = 0.0;
  for (double& e : q) e = n(g), l += e * e;
  for (double& e : q) e /= std::sqrt(l);
  return q;
}

// Writes three keyed arrays and ends with a comma, so another key has to follow. The fixed seed
// makes the dump repeatable, but adding, removing or moving a draw changes the cases after it.
void dump_orientation(Json& j) {
  std::mt19937 g(20240611);
  std::uniform_real_distribution<double> u(-0.7, 0.7);
  j.key("quat");
  j.s += "[";
  for (int k = 0; k < 12; ++k) {
    std::vector<double> q = unit_quat(g);
    // The identity replaces a quaternion that was already drawn, so the random cases after it do
    // not shift.
    if (k == 0) q = {1.0, 0.0, 0.0, 0.0};
    // The angular parts sit in elements 3 to 5 behind three zeros, which is why the dump starts at
    // w + 3 and wd + 3. Braced initialisers are evaluated left to right, so the draws have a fixed
    // order.
    double m[9], t[9], w[6] = {0, 0, 0, u(g), u(g), u(g)}, wd[6] = {0, 0, 0, u(g), u(g), u(g)}, qv[4], qa[4];
    q2rot(q[0], q[1], q[2], q[3], m);
    tq2rot(q[0], q[1], q[2], q[3], t);
    av2q(q[0], q[1], q[2], q[3], w, qv);
    aa2q(q[0], q[1], q[2], q[3], w, wd, qv, qa);
    double back[3];
    // Turns the quaternion rate back into an angular velocity, so that "wback" can be set against
    // "w".
    qv2av(q.data(), qv, back);
    if (k) j.s += ",";
    j.s += "{";
    j.key("q"), j.arr(q.data(), 4), j.s += ",";
    j.key("m"), j.arr(m, 9), j.s += ",";
    j.key("t"), j.arr(t, 9), j.s += ",";
    j.key("w"), j.arr(w + 3, 3), j.s += ",";
    j.key("wd"), j.arr(wd + 3, 3), j.s += ",";
    j.key("qv"), j.arr(qv, 4), j.s += ",";
    j.key("qa"), j.arr(qa, 4), j.s += ",";
    j.key("wback"), j.arr(back, 3);
    j.s += "}";
  }
  j.s += "],";
  j.key("products");
  j.s += "[";
  for (int k = 0; k < 6; ++k) {
    const std::vector<double> p = unit_quat(g), r = unit_quat(g);
    double a[9], b[9], c1[9], c2[9], c3[9];
    q2rot(p[0], p[1], p[2], p[3], a);
    tq2rot(r[0], r[1], r[2], r[3], b);
    // The three products take the same a and b, so differences between c1, c2 and c3 come from the
    // routines and not from the input.
    rotmul1(a, b, c1);
    rotmul2(a, b, c2);
    rotmul3(a, b, c3);
    if (k) j.s += ",";
    j.s += "{";
    j.key("a"), j.arr(a, 9), j.s += ",";
    j.key("b"), j.arr(b, 9), j.s += ",";
    j.key("c1"), j.arr(c1, 9), j.s += ",";
    j.key("c2"), j.arr(c2, 9), j.s += ",";
    j.key("c3"), j.arr(c3, 9);
    j.s += "}";
  }
  j.s += "],";
  // Extraction: random rotations, a quaternion and its negative, (-0.6, 0.8, 0, 0), pi about x, y and z.
  std::vector<std::vector<double>> qs = {{0.5, -0.5, 0.5, 0.5}, {-0.5, 0.5, -0.5, -0.5}, {-0.6, 0.8, 0, 0},
                                         {0, 1, 0, 0},           {0, 0, 1, 0},             {0, 0, 0, 1},
                                         {0.00005, 0, 0.6, 0.8}};
  for (int k = 0; k < 8; ++k) qs.push_back(unit_quat(g));
  j.key("extract");
  j.s += "[";
  for (std::size_t k = 0; k < qs.size(); ++k) {
    // Starting q at zero gives the dump defined numbers even if the extraction reports failure
    // without filling it.
    double m[9], q[4] = {0, 0, 0, 0};
    auto p = qs[k];
    // The list may hold quaternions that are not quite of unit length: {0.00005, 0, 0.6, 0.8} has
    // a squared length of 1 + 2.5e-9. They are scaled here so that "from" is the quaternion the
    // matrix was built from.
    const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2] + p[3] * p[3]);
    for (double& e : p) e /= l;
    q2rot(p[0], p[1], p[2], p[3], m);
    const bool ok = rot2q(m, q);
    if (k) j.s += ",";
    j.s += "{";
    j.key("from"), j.arr(p.data(), 4), j.s += ",";
    j.key("m"), j.arr(m, 9), j.s += ",";
    j.key("ok"), j.s += ok ? "true" : "false", j.s += ",";
    j.key("q"), j.arr(q, 4);
    j.s += "}";
  }
  j.s += "],";
}

// Every atom's mass, position, velocity, gradient and GAMMA.
void dump_atoms(Json& j) {
  const TorsionTree& t = dtorsn();
  j.key("atoms");
  j.s += "[";
  for (i64 a = 1; a <= mtf().NATOM; ++a) {
    if (a > 1) j.s += ",";
    const P3 r = position(a), v = velocity(a);
    const double gr[3] = {deriv().DX(a), deriv().DY(a), deriv().DZ(a)};
    j.s += "{";
    j.key("m"), j.num(mtf().MASS(a)), j.s += ",";
    j.key("r"), j.arr(r.data(), 3), j.s += ",";
    j.key("v"), j.arr(v.data(), 3), j.s += ",";
    j.key("grad"), j.arr(gr, 3), j.s += ",";
    // GAMMA stands for the other tree arrays too: when it is not allocated, gamma and rel are
    // written as zeros. The accessors called with a count from 1, while these raw arrays count
    // from 0.
    const bool tree = t.GAMMA.allocated();
    j.key("gamma"), j.num(tree ? t.GAMMA[a - 1] : 0.0), j.s += ",";
    const double rel[3] = {tree ? t.XREL[a - 1] : 0.0, tree ? t.YREL[a - 1] : 0.0, tree ? t.ZREL[a - 1] : 0.0};
    j.key("rel"), j.arr(rel, 3);
    j.s += "}";
  }
  j.s += "],";
}

// Every body in tree order with what describes it and what the run computed for it.
void dump_bodies(Json& j, const std::vector<double>& prepared_mbody = {}) {
  TorsionTree& t = dtorsn();
  j.key("ndof"), j.num(static_cast<double>(t.NDOF)), j.s += ",";
  j.key("bodies");
  j.s += "[";
  bool first = true;
  for (i64 tr = 1; tr <= t.NTREE; ++tr) {
    // Writes one body. The group number g counts from 1 and gi from 0; the flag "first" lives
    // outside the tree loop so that commas also fall between trees.
    auto body = [&](i64 g, i64 p, i64 e, i64 o, i64 f, double we, double wf, bool base) {
      if (!first) j.s += ",";
      first = false;
      const auto gi = g - 1;
      j.s += "{";
      j.key("g"), j.num(static_cast<double>(g)), j.s += ",";
      j.key("p"), j.num(static_cast<double>(p)), j.s += ",";
      j.key("e"), j.num(static_cast<double>(e)), j.s += ",";
      j.key("o"), j.num(static_cast<double>(o)), j.s += ",";
      j.key("f"), j.num(static_cast<double>(f)), j.s += ",";
      j.key("we"), j.num(we), j.s += ",";
      j.key("wf"), j.num(wf), j.s += ",";
      j.key("base"), j.s += base ? "true," : "false,";
      j.key("carries"), j.s += t.GRPSET[gi] != 0 ? "true," : "false,";
      j.key("list");
      j.s += "[";
      const auto a = t.atoms(g);
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (k) j.s += ",";
        j.num(static_cast<double>(a[k]));
      }
      j.s += "],";
      const double c[3] = {t.XCM[gi], t.YCM[gi], t.ZCM[gi]};
      const double q[4] = {t.QUAT1[gi], t.QUAT2[gi], t.QUAT3[gi], t.QUAT4[gi]};
      j.key("centre"), j.arr(c, 3), j.s += ",";
      j.key("quat"), j.arr(q, 4), j.s += ",";
      // Each body owns 36 consecutive values, so group 3 starts at element 72. The six-value
      // arrays below are cut the same way, with group 3 starting at 12.
      j.key("mbody"), j.arr(&t.MBODY[36 * gi], 36), j.s += ",";
      if (!prepared_mbody.empty()) j.key("mbody_prepared"), j.arr(&prepared_mbody[36 * static_cast<std::size_t>(gi)], 36), j.s += ",";
      j.key("vbody"), j.arr(&t.VBODY[6 * gi], 6), j.s += ",";
      j.key("alpha"), j.arr(&t.ALPHA[6 * gi], 6), j.s += ",";
      j.key("thetadot"), j.num(t.THETADOT[gi]), j.s += ",";
      j.key("thetaddot"), j.num(t.THETADDOT[gi]);
      j.s += "}";
    };
    // The base has no parent or joint, hence the zeros. It is written once per tree and the chain
    // loops start at link 2; a chain of three links adds links 2 and 3, with links 1 and 2 as
    // their parents. For the last link, inatm is asked for one link past the chain's length.
    body(t.linkgrp(tr, 1, 1), 0, 0, 0, 0, 1.0, 1.0, true);
    for (i64 c = 1; c <= t.nchain(tr); ++c)
      for (i64 l = 2; l <= t.chainlen(tr, c); ++l)
        body(t.linkgrp(tr, c, l), t.linkgrp(tr, c, l - 1), t.inatm(tr, c, l), t.outatm(tr, c, l - 1),
             t.inatm(tr, c, l + 1), t.coefin(tr, c, l), t.coefout(tr, c, l), false);
  }
  // No comma follows, so this must be the last entry of its object, whereas dump_atoms leaves one
  // and needs something after it.
  j.s += "]";
}

struct Molecule {
  const char* name;
  ZMol (*make)();
};
// The table holds functions without parameters, so these wrappers fix the flag of ether_chain.
ZMol ether_plain() { return ether_chain(false); }
ZMol ether_hydroxyl() { return ether_chain(true); }
ZMol two_atom_base() {
  // Four heavy atoms in a chain: two bodies of two atoms, the base linear.
  ZMol m;
  m.place({0.0, 0.0, 0.0}, 12.0);
  m.place({1.2, 0.3, -0.1}, 14.0);
  m.bond(1, 2);
  m.place({1.9, 1.5, 0.4}, 12.0);
  m.bond(2, 3);
  m.add(3, 2, 1, 1.3, 115.0, 70.0, 16.0);
  m.all_angles();
  m.dihedral(1, 2, 3, 4, 1.0);
  return m;
}
const Molecule kMolecules[] = {{"ethane", ethane},
                               {"ethanol", ethanol},
                               {"butane", butane},
                               {"methyl ethyl ether", ether_plain},
                               {"2-methoxyethanol", ether_hydroxyl},
                               {"2-methylbutan-2-ol", methylbutanol},
                               {"branched ether", branched_ether},
                               {"two-atom base", two_atom_base}};

// The trees prepared from random velocities, a random gradient and, in the
// second pass, random friction; then the accelerations.
void dump_trees(Json& j) {
  j.key("trees");
  j.s += "[";
  bool first = true;
  // One generator runs through all molecules and both passes, so inserting or reordering a
  // molecule changes the data of the later ones.
  std::mt19937 g(99);
  std::normal_distribution<double> n(0.0, 1.0);
  for (const Molecule& mol : kMolecules)
    for (int friction = 0; friction < 2; ++friction) {
      // Loading again for the friction pass starts it from a newly built molecule, not from what
      // the first pass left.
      load(mol.make());
      random_velocities(400.0, static_cast<std::uint32_t>(g()));
      run_statements("dynamics torsion cmremove=false end");
      ASSERT_TRUE(reports().errors.empty()) << mol.name << ": " << reports().errors.front();
      TorsionTree& t = dtorsn();
      Deriv& d = deriv();
      // The gradient and friction are set after the statement has run, so the accelerations are
      // computed from these values and not from those it left behind.
      for (i64 a = 1; a <= mtf().NATOM; ++a) {
        d.DX(a) = 3.0 * n(g), d.DY(a) = 3.0 * n(g), d.DZ(a) = 3.0 * n(g);
        // Friction is never negative and grows with mass: a draw of -2 on a mass of 12 gives 0.05
        // * 2 * 12 = 1.2. Without friction nothing is drawn here.
        t.GAMMA[a - 1] = friction ? 0.05 * std::abs(n(g)) * mtf().MASS(a) : 0.0;
      }
      // A copy, not a view, so that the values from before torsion_accelerations can be dumped
      // beside those after it.
      const std::vector<double> prepared(t.MBODY.span().begin(), t.MBODY.span().end());
      torsion_accelerations();
      if (!first) j.s += ",";
      first = false;
      j.s += "{";
      j.key("name"), j.s += "\"" + std::string(mol.name) + (friction ? " with friction" : "") + "\",";
      dump_atoms(j);
      dump_bodies(j, prepared);
      j.s += "}";
    }
  j.s += "],";
}

// A free rigid body spinning for 100 steps.
void dump_rigid(Json& j) {
  load(rigid_star());
  const P3 w{0.03, -0.05, 0.04}, v0{0.01, 0.02, -0.015};
  for (i64 a = 1; a <= mtf().NATOM; ++a) {
    const P3 r = position(a), wr = cross3(w, r);
    // Velocity v0 + w x r about the origin is a pure rigid motion, leaving distances between atoms
    // unchanged at the start. An atom at (1, 0, 0) gets (0.01, 0.02, -0.015) + (0, 0.04, 0.05) =
    // (0.01, 0.06, 0.035).
    deriv().VX(a) = v0[0] + wr[0], deriv().VY(a) = v0[1] + wr[1], deriv().VZ(a) = v0[2] + wr[2];
  }
  j.key("rigid");
  j.s += "{";
  j.key("start");
  j.s += "{";
  dump_atoms(j);
  // Drops the comma left by dump_atoms, since nothing follows the atoms in "start". In "end" the
  // bodies follow, so it stays.
  j.s.pop_back();
  j.s += "},";
  run_statements("dynamics torsion nstep=100 timestep=0.002 cmremove=false nprint=0 end");
  ASSERT_TRUE(reports().errors.empty()) << reports().errors.front();
  // The factors repeat nstep and timestep from the statement above and must change with them.
  j.key("time"), j.num(100 * 0.002 / TIMFAC), j.s += ",";
  j.key("end");
  j.s += "{";
  dump_atoms(j);
  dump_bodies(j);
  j.s += "}}";
}

// ZEB_TMD_DUMP: the output file (JSON).
TEST(TorsionOracle, Dump) {
  const zeb::test::KeepSettings keep;  // the dump sets its own levels and reporters
  const char* path = std::getenv("ZEB_TMD_DUMP");
  // Without the variable the test is skipped before any molecule is loaded.
  if (path == nullptr) GTEST_SKIP() << "run by tests/oracle/test_torsion_md.py";
  Json j;
  j.s += "{";
  dump_orientation(j);
  dump_trees(j);
  // Has to come last: the two dumps before it end in a comma and this one does not.
  dump_rigid(j);
  j.s += "}";
  std::FILE* o = std::fopen(path, "w");
  ASSERT_NE(o, nullptr);
  std::fputs(j.s.c_str(), o);
  std::fclose(o);
}

}  // namespace
}  // namespace zeb
