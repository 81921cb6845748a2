// The coupling stores, statements and terms in process: the class runs against a reference model under
// random statement sequences, the kernels' values at known angles, the potentials at their edges, the two
// descriptions of the one-bond curve, the gradient across the two derivative branches, the invariants of
// the energy, and the report of restraints that are not finite.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "energy/etor.hpp"
#include "nmr/couplings/coup.hpp"
#include "nmr/couplings/onebond.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"

namespace zeb::test {
namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }

// The peptide's heavy atoms (107, segment E) with the coupling terms alone.
class Couplings : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    const std::string data = ZEB_TEST_DATA;
    run("structure @" + data + "/coor/pept.mtf end\ncoor @" + data +
        "/pdb/pept.pdb\nflags exclude * include coup oneb end\nset message=off end\n");
  }
  static ZebRun run(const std::string& script) {
    ZebRun r = zeb_run(script);
    EXPECT_FALSE(r.aborted) << r.out;
    return r;
  }
  static CoupStore& cs() { return coup_store(); }
  static OneStore& os() { return one_store(); }
  static std::int64_t atom(int resid, const char* name) {
    const Mtf& m = mtf();
    for (std::int64_t i = 1; i <= m.NATOM; ++i)
      if (m.RESID(i) == std::to_string(resid) && m.NAME(i) == name) return i;
    ADD_FAILURE() << "no atom " << resid << " " << name;
    return 1;
  }
  // The selections of phi (C-N-CA-C) of residue r.
  static std::string phi(int r) {
    return "(id " + std::to_string(atom(r - 1, "C")) + ") (id " + std::to_string(atom(r, "N")) + ") (id " +
           std::to_string(atom(r, "CA")) + ") (id " + std::to_string(atom(r, "C")) + ")";
  }
  static std::string psi(int r) {
    return "(id " + std::to_string(atom(r, "N")) + ") (id " + std::to_string(atom(r, "CA")) + ") (id " +
           std::to_string(atom(r, "C")) + ") (id " + std::to_string(atom(r + 1, "N")) + ")";
  }
};

// Positions and gradient of the whole structure, for direct calls of the kernels.
struct Frame {
  std::vector<double> x, y, z, dx, dy, dz;
  Frame() {
    const Coord& c = coord();
    const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
    x.assign(c.X.data(), c.X.data() + n), y.assign(c.Y.data(), c.Y.data() + n), z.assign(c.Z.data(), c.Z.data() + n);
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0);
  }
  Positions r() const { return {x, y, z}; }
  Gradient g() { return {dx, dy, dz}; }
  void clear() {
    std::fill(dx.begin(), dx.end(), 0.0), std::fill(dy.begin(), dy.end(), 0.0), std::fill(dz.begin(), dz.end(), 0.0);
  }
  double coup(bool analyze = false) {
    clear();
    LeftOut lo;
    std::vector<double> calc(static_cast<std::size_t>(2 * std::max<std::int64_t>(coup_store().COUP_NRES, 1)));
    const double e = ecoup2(coup_store(), r(), g(), analyze, calc, lo);
    EXPECT_EQ(lo.count, 0);
    return e;
  }
  double oneb(bool analyze = false) {
    clear();
    LeftOut lo;
    std::vector<double> calc(static_cast<std::size_t>(std::max<std::int64_t>(one_store().ONE_NRES, 1)));
    const double e = eonebond2(one_store(), r(), g(), analyze, calc, lo);
    EXPECT_EQ(lo.count, 0);
    return e;
  }
  void set(std::int64_t a, double px, double py, double pz) {
    const auto k = static_cast<std::size_t>(a - 1);
    x[k] = px, y[k] = py, z[k] = pz;
  }
  double* coord_of(std::size_t k, int axis) { return axis == 0 ? &x[k] : axis == 1 ? &y[k] : &z[k]; }
  double grad_of(std::size_t k, int axis) const { return axis == 0 ? dx[k] : axis == 1 ? dy[k] : dz[k]; }
};

// Places atoms a, b, c, d so that the dihedral a-b-c-d is theta (IUPAC sign).
void place_dihedral(Frame& f, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, double theta,
                    double ox = 0.0) {
  f.set(b, ox, 0.0, 0.0);
  f.set(c, ox, 0.0, 1.5);
  f.set(a, ox + 1.4, 0.0, -0.5);
  f.set(d, ox + 1.4 * std::cos(theta), 1.4 * std::sin(theta), 2.0);
}

// The dihedral from atan2, for the references.
double dihedral_ref(const Frame& f, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
  auto p = [&](std::int64_t i) {
    const auto k = static_cast<std::size_t>(i - 1);
    return std::array<double, 3>{f.x[k], f.y[k], f.z[k]};
  };
  auto sub = [](std::array<double, 3> u, std::array<double, 3> v) {
    return std::array<double, 3>{u[0] - v[0], u[1] - v[1], u[2] - v[2]};
  };
  auto cross = [](std::array<double, 3> u, std::array<double, 3> v) {
    return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  auto dot = [](std::array<double, 3> u, std::array<double, 3> v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  const auto b1 = sub(p(b), p(a)), b2 = sub(p(c), p(b)), b3 = sub(p(d), p(c));
  const auto n1 = cross(b1, b2), n2 = cross(b2, b3);
  return std::atan2(std::sqrt(dot(b2, b2)) * dot(b1, n2), dot(n1, n2));
}

// The gradient that analytic() leaves in f against central differences of
// energy() over every coordinate of the listed atoms.
void expect_gradient(Frame& f, const std::vector<std::int64_t>& atoms, const std::function<double()>& analytic,
                     const std::function<double()>& energy, double tol, const char* what) {
  analytic();
  const std::vector<double> gx = f.dx, gy = f.dy, gz = f.dz;
  const double h = 1e-6;
  for (std::int64_t a : atoms) {
    const auto k = static_cast<std::size_t>(a - 1);
    for (int axis = 0; axis < 3; ++axis) {
      double* c = f.coord_of(k, axis);
      const double keep = *c;
      *c = keep + h;
      const double ep = energy();
      *c = keep - h;
      const double em = energy();
      *c = keep;
      const double fd = (ep - em) / (2 * h);
      const double an = axis == 0 ? gx[k] : axis == 1 ? gy[k] : gz[k];
      EXPECT_NEAR(an, fd, tol * std::max(1.0, std::abs(fd))) << what << " atom " << a << " axis " << axis;
    }
  }
  analytic();
}

// ---- Class runs against a reference model ----

// What a statement with classes must hold: classes in order, each with its
// restraints (identified by their observed coupling), a capacity.
struct Model {
  struct Klass {
    std::string name;
    std::vector<double> ids;
  };
  std::vector<Klass> classes;  // in use, in order
  std::int64_t current = 0, cap = 200, mode = 1;
  std::int64_t count() const {
    std::int64_t n = 0;
    for (const Klass& k : classes) n += static_cast<std::int64_t>(k.ids.size());
    return n;
  }
  void select(const std::string& name4) {
    for (std::size_t c = 0; c < classes.size(); ++c)
      if (classes[c].name == name4) {
        current = static_cast<std::int64_t>(c) + 1, mode = 2;
        return;
      }
    if (classes.size() == 10) return;  // refused: the current class stays
    classes.push_back({name4, {}});
    current = static_cast<std::int64_t>(classes.size()), mode = 1;
  }
  void assign(double id) {
    if (count() >= cap) return;
    if (current == 0) {
      if (classes.empty()) classes.push_back({"DEFAULT", {}});
      current = 1;
    }
    std::vector<double>& v = classes[static_cast<std::size_t>(current - 1)].ids;
    if (mode == 2 && !v.empty()) v.insert(v.end() - 1, id);
    else v.push_back(id);
  }
  void nres(std::int64_t n) {
    if (n >= count()) cap = n;
  }
  void reset() { *this = Model{}; }
};

// Random CLASs, ASSIgn, NREStraints and RESEt statements for COUPling (or
// ONEBond), checked against the model after every few statements.
void random_sequences(bool onebond, unsigned seed) {
  std::mt19937 g(seed);
  const char* names[] = {"ALPHA", "ALPHX", "BETA", "GAMMA", "DELTA", "EPSI", "ZETA", "ETA", "THETA",
                         "IOTA",  "KAPPA", "LAMB", "MU",    "NU",    "XI"};
  Model model;
  const std::int64_t natom = mtf().NATOM;
  std::uniform_int_distribution<std::int64_t> atom(1, natom);
  double next_id = 1.0;
  const char* stmt = onebond ? "onebond" : "coupling";
  for (int batch = 0; batch < 60; ++batch) {
    std::string script = std::string("set abort=off end\n") + stmt + "\n";
    for (int k = 0; k < 6; ++k) {
      const int op = static_cast<int>(g() % 20);
      if (op < 4) {
        const std::string n = names[g() % 15];
        script += " class " + n + "\n";
        model.select(n.substr(0, 4));
      } else if (op < 17) {
        script += " assign";
        for (int s = 0; s < (onebond ? 8 : 4); ++s) script += " (id " + std::to_string(atom(g)) + ")";
        script += " " + std::to_string(next_id) + " 0.5\n";
        model.assign(next_id);
        next_id += 1.0;
      } else if (op < 19) {
        const std::int64_t n = static_cast<std::int64_t>(g() % 40);
        script += " nrestraints " + std::to_string(n) + "\n";
        model.nres(n);
      } else {
        script += " reset\n";
        model.reset();
      }
    }
    script += "end\nset abort=normal end\n";
    zeb_run(script);
    // The store against the model.
    const ClassRuns& runs = onebond ? one_store().runs : coup_store().runs;
    const std::int64_t nres = onebond ? one_store().ONE_NRES : coup_store().COUP_NRES;
    ASSERT_EQ(runs.COUNT, model.count()) << "batch " << batch << "\n" << script;
    ASSERT_EQ(nres, model.cap) << script;
    ASSERT_LE(runs.COUNT, nres);
    ASSERT_EQ(runs.NCLASSES, static_cast<std::int64_t>(model.classes.size())) << script;
    std::int64_t r = 0;
    for (std::size_t c = 0; c < model.classes.size(); ++c) {
      EXPECT_EQ(runs.NAME[c + 1], model.classes[c].name);
      EXPECT_EQ(runs.first(static_cast<std::int64_t>(c) + 1), r + 1);
      for (double id : model.classes[c].ids) {
        const double stored = onebond ? one_store().ONE_OBS_J[r] : coup_store().COUP_JOBS[2 * r];
        ASSERT_EQ(stored, id) << "restraint " << r + 1 << " of class " << c + 1 << "\n" << script;
        ++r;
      }
      ASSERT_EQ(runs.last(static_cast<std::int64_t>(c) + 1), r);
    }
    if (!model.classes.empty()) {
      EXPECT_EQ(runs.END[model.classes.size()], runs.COUNT);
    }
    for (std::int64_t q = 0; q < runs.COUNT; ++q) {
      const std::int64_t a = onebond ? one_store().ONE_ATOM_Q[q] : coup_store().COUP_ATOM_L[q];
      ASSERT_GE(a, 1);
      ASSERT_LE(a, natom);
    }
  }
}

TEST_F(Couplings, ClassRunsFollowTheReferenceModel) {
  random_sequences(false, 4711);
  random_sequences(true, 2718);
}

TEST_F(Couplings, InsertsOfEachRule) {
  // BeforeLast into a filled run, into an empty one; AfterLast; Never.
  struct Case {
    ClassInsert rule;
    std::int64_t cls;                 // class selected again
    std::vector<std::int64_t> ends;   // ends after one ASSIgn into it
    std::int64_t position;
  };
  const std::vector<Case> cases = {
      {ClassInsert::BeforeLast, 1, {3, 3, 4}, 2},
      {ClassInsert::BeforeLast, 2, {2, 3, 4}, 3},
      {ClassInsert::AfterLast, 1, {3, 3, 4}, 3},
      {ClassInsert::AfterLast, 2, {2, 3, 4}, 3},
  };
  for (const Case& c : cases) {
    ClassRuns runs{10};
    // A owns 1-2, B none, C owns 3.
    runs.select("A");
    runs.insert(c.rule, [](std::int64_t) {});
    runs.insert(c.rule, [](std::int64_t) {});
    runs.select("B");
    runs.select("C");
    runs.insert(c.rule, [](std::int64_t) {});
    runs.select(c.cls == 1 ? "A" : "B");
    std::int64_t moved_from = 0;
    const std::int64_t p = runs.insert(c.rule, [&](std::int64_t from) { moved_from = from; });
    EXPECT_EQ(p, c.position);
    EXPECT_EQ(moved_from, c.position);
    EXPECT_EQ(runs.COUNT, 4);
    EXPECT_EQ((std::vector<std::int64_t>{runs.END[1], runs.END[2], runs.END[3]}), c.ends);
  }
  ClassRuns never{10};
  never.select("A");
  never.insert(ClassInsert::Never, [](std::int64_t) {});
  never.select("A");
  EXPECT_EQ(never.insert(ClassInsert::Never, [](std::int64_t) { ADD_FAILURE() << "nothing moves"; }), 2);
  EXPECT_EQ(never.END[1], 2);
  // A full table refuses a new class and keeps the current one and its mode.
  ClassRuns full{2};
  full.select("A");
  full.select("B");
  full.select("A");
  EXPECT_EQ(full.select("C"), ClassRuns::Select::Full);
  EXPECT_EQ(full.CURRENT, 1);
  EXPECT_EQ(full.MODE, 2);
}

TEST_F(Couplings, NrestraintsKeepsTheStoreAndZeroLeavesNoArrays) {
  run("coupling nrestraints 0 end");
  EXPECT_FALSE(cs().allocated());
  run("coupling end onebond nrestraints 0 end");
  EXPECT_FALSE(cs().allocated());
  EXPECT_FALSE(os().allocated());
  run("coupling nrestraints 3 class a assign " + phi(3) + " 7.5 0.5\n assign " + phi(4) +
      " 8.5 0.5\n potential multiple force 2 3 assign " + phi(5) + " " + phi(6) + " 1 2 3 4 nrestraints 7 end");
  ASSERT_EQ(cs().COUP_NRES, 7);
  ASSERT_EQ(cs().runs.COUNT, 3);
  EXPECT_EQ(cs().COUP_ATOM_I.size(), 7);
  EXPECT_EQ(cs().COUP_JOBS[0], 7.5);
  EXPECT_EQ(cs().COUP_JOBS[2], 8.5);
  EXPECT_EQ((std::vector<double>{cs().COUP_JOBS[4], cs().COUP_JERR[4], cs().COUP_JOBS[5], cs().COUP_JERR[5]}),
            (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(cs().COUP_ATOM_M[2], atom(5, "C"));
  EXPECT_EQ(cs().COUP_ATOM_M[0], cs().COUP_ATOM_I[0]);  // not MULTiple: the second dihedral repeats the first
  EXPECT_EQ(cs().COUP_PARTITION[2], -1);
  // Below the count: refused, nothing changes.
  const ZebRun r = run("coupling nrestraints 2 end");
  EXPECT_NE(r.out.find("fewer slots than restraints stored"), std::string::npos) << r.out;
  EXPECT_EQ(cs().COUP_NRES, 7);
  EXPECT_EQ(cs().runs.COUNT, 3);
  // RESEt: capacity 200, nothing stored, defaults.
  run("coupling cv 3 reset end");
  EXPECT_EQ(cs().COUP_NRES, 200);
  EXPECT_EQ(cs().runs.COUNT, 0);
  EXPECT_EQ(cs().runs.NCLASSES, 0);
  EXPECT_EQ(cs().COUP_TEST_SET, 0);
  EXPECT_EQ(cs().COUP_POTENTIAL[1], coup_code::HARMONIC);
  EXPECT_EQ(cs().COUP_KARPLUS_A[1], static_cast<double>(6.98f));
  EXPECT_EQ(cs().COUP_ATOM_I.size(), 200);
}

// ---- Values at known angles ----

TEST_F(Couplings, KarplusAndOneBondCurvesAtKnownAngles) {
  run("coupling assign (id 1) (id 2) (id 3) (id 4) 7.0 0.5 end");
  Frame f;
  // IUPAC sign: (1,0,0) (0,0,0) (0,0,1) (0,1,1) is +90 degrees, its mirror -90.
  f.set(1, 1, 0, 0), f.set(2, 0, 0, 0), f.set(3, 0, 0, 1), f.set(4, 0, 1, 1);
  EXPECT_NEAR(dihedral_angle(f.r(), 1, 2, 3, 4), kPi / 2, 1e-14);
  f.set(4, 0, -1, 1);
  EXPECT_NEAR(dihedral_angle(f.r(), 1, 2, 3, 4), -kPi / 2, 1e-14);
  // theta = 60 degrees with the default curve: x = 0, J = A + B + C.
  place_dihedral(f, 1, 2, 3, 4, rad(60.0));
  const double j60 = static_cast<double>(6.98f) + static_cast<double>(-1.38f) + static_cast<double>(1.72f);
  LeftOut lo;
  std::vector<double> calc(400);
  ecoup2(cs(), f.r(), f.g(), true, calc, lo);
  EXPECT_NEAR(calc[0], j60, 1e-12);
  EXPECT_EQ(calc[1], 0.0);
  EXPECT_NEAR(j60, 7.32, 1e-6);

  run("onebond assign (id 1) (id 2) (id 3) (id 4) (id 5) (id 6) (id 7) (id 8) 140.0 0.5 end");
  std::vector<double> jc(200);
  // t1 = t2 = 0 (both cis), then t2 = +90 and -90 degrees.
  const double base = 140.3 + 2.0 * std::cos(rad(60.0));
  const struct {
    double t2;
    double want;
  } rows[] = {
      {0.0, base + 1.4 * std::sin(rad(138.0)) - 4.1 * std::cos(rad(276.0))},
      {90.0, base + 1.4 * std::sin(rad(228.0)) - 4.1 * std::cos(rad(96.0))},
      {-90.0, base + 1.4 * std::sin(rad(48.0)) - 4.1 * std::cos(rad(96.0))},
  };
  for (const auto& row : rows) {
    place_dihedral(f, 1, 2, 3, 4, 0.0);
    place_dihedral(f, 5, 6, 7, 8, rad(row.t2), 10.0);
    eonebond2(os(), f.r(), f.g(), true, jc, lo);
    EXPECT_NEAR(jc[0], row.want, 1e-9) << "t2 " << row.t2;
  }
  EXPECT_EQ(lo.count, 0);
}

TEST_F(Couplings, PotentialsAtTheirEdges) {
  // COUP SQUAre: zero inside the error; at |d| = error zero energy but the force of the kink.
  run("coupling potential square force 10 assign (id 1) (id 2) (id 3) (id 4) 0 0 end");
  Frame f;
  place_dihedral(f, 1, 2, 3, 4, rad(100.0));
  std::vector<double> calc(400);
  LeftOut lo;
  ecoup2(cs(), f.r(), f.g(), true, calc, lo);
  const double j = calc[0];
  cs().COUP_JOBS[0] = j - 0.4;
  cs().COUP_JERR[0] = 0.5;
  EXPECT_EQ(f.coup(), 0.0);
  EXPECT_EQ(f.dx[0], 0.0);
  cs().COUP_JERR[0] = j - cs().COUP_JOBS[0];  // |d| = error exactly
  EXPECT_EQ(f.coup(), 0.0);
  EXPECT_NE(f.dy[0], 0.0);  // the force on atom i is normal to the plane i-j-k
  cs().COUP_JERR[0] = 0.3;
  EXPECT_NEAR(f.coup(), 10.0 * (0.16 - 0.09), 1e-10);
  // HARMonic ignores the error.
  cs().COUP_POTENTIAL[1] = coup_code::HARMONIC;
  cs().COUP_JERR[0] = 5.0;
  EXPECT_NEAR(f.coup(), 10.0 * 0.16, 1e-10);

  // ONEB square well: nothing while err > |d|, the whole k d^2 from |d| = err on.
  run("onebond force 3 assign (id 1) (id 2) (id 3) (id 4) (id 5) (id 6) (id 7) (id 8) 0 0 end");
  place_dihedral(f, 5, 6, 7, 8, rad(-70.0), 10.0);
  std::vector<double> jc(200);
  eonebond2(os(), f.r(), f.g(), true, jc, lo);
  os().ONE_OBS_J[0] = jc[0] - 0.7;
  const double d = jc[0] - os().ONE_OBS_J[0];
  os().ONE_ERR_J[0] = std::nextafter(d, 1.0);
  EXPECT_EQ(f.oneb(), 0.0);
  for (double v : f.dx) EXPECT_EQ(v, 0.0);
  os().ONE_ERR_J[0] = d;
  EXPECT_EQ(f.oneb(), 3.0 * d * d);
  os().ONE_POTENTIAL = one_code::HARMONIC;
  os().ONE_ERR_J[0] = 10.0;
  EXPECT_NEAR(f.oneb(), 3.0 * 0.49, 1e-9);
  EXPECT_EQ(lo.count, 0);
}

TEST_F(Couplings, MultiplePiecesJoinInValueAndSlope) {
  // T of the MULTiple potential on both sides of |Dc| = |Do| and |Do| / 2.
  const double k1 = 2.0, k2 = 0.3, jo1 = 7.0, jo2 = 4.0;  // Do = 3
  for (double edge : {3.0, 1.5, -1.5, -3.0}) {
    const double mid = 5.5, h = 1e-7;
    auto at = [&](double dc) { return coup_multiple(k1, k2, mid + dc / 2, mid - dc / 2, jo1, jo2); };
    const CoupMultiple lo = at(edge - h), hi = at(edge + h);
    EXPECT_NEAR(lo.e, hi.e, 1e-6) << edge;
    EXPECT_NEAR(lo.de_dj, hi.de_dj, 1e-5) << edge;
    EXPECT_NEAR(lo.de_dj2, hi.de_dj2, 1e-5) << edge;
  }
  // Equal couplings assigned as HARMonic: no difference term, no force from it.
  const CoupMultiple same = coup_multiple(k1, k2, 5.0, 5.0, 6.0, 6.0);
  EXPECT_NEAR(same.e, k1 * 4.0, 1e-12);
  EXPECT_NEAR(same.de_dj, same.de_dj2, 1e-12);
}

// ---- The one-bond kernel from both of its descriptions ----

TEST_F(Couplings, OneBondKernelMatchesTheNegatedAngleForm) {
  // Three classes, the second empty: restraint 3 takes the third class's curve.
  run("onebond potential harmonic class a force 2 coefficient 140 1.5 -4 2.5 130 135 25"
      "\n assign " + phi(3) + " " + psi(3) + " 139 1"
      "\n assign " + phi(4) + " " + psi(4) + " 141 1"
      "\n class b class c force 0.7 coefficient 142 1.1 -3.5 1.5 140 120 40"
      "\n assign " + phi(5) + " " + psi(5) + " 143 1 end");
  ASSERT_EQ(os().runs.COUNT, 3);
  Frame f;
  // The form with t = minus the dihedral:
  //   J = A + B sin(p1 - t2) + C cos(2 (p2 - t2)) + D cos(2 (p3 - t1)).
  struct Curve {
    double k, a, b, c, d, p1, p2, p3;
  };
  const Curve cls[] = {{2, 140, 1.5, -4, 2.5, rad(130), rad(135), rad(25)},
                       {0.7, 142, 1.1, -3.5, 1.5, rad(140), rad(120), rad(40)}};
  const int of_class[] = {0, 0, 1};
  const int res[] = {3, 4, 5};
  auto reference = [&](std::vector<double>* js) {
    double e = 0.0;
    for (int q = 0; q < 3; ++q) {
      const Curve& c = cls[of_class[q]];
      const int r = res[q];
      const double t1 = -dihedral_ref(f, atom(r - 1, "C"), atom(r, "N"), atom(r, "CA"), atom(r, "C"));
      const double t2 = -dihedral_ref(f, atom(r, "N"), atom(r, "CA"), atom(r, "C"), atom(r + 1, "N"));
      const double j = c.a + c.b * std::sin(c.p1 - t2) + c.c * std::cos(2 * (c.p2 - t2)) + c.d * std::cos(2 * (c.p3 - t1));
      if (js) js->push_back(j);
      const double d = j - os().ONE_OBS_J[q];
      e += c.k * d * d;
    }
    return e;
  };
  std::vector<double> want;
  const double e_ref = reference(&want);
  std::vector<double> jc(200);
  LeftOut lo;
  const double e = eonebond2(os(), f.r(), f.g(), true, jc, lo);
  for (int q = 0; q < 3; ++q) EXPECT_NEAR(jc[static_cast<std::size_t>(q)], want[static_cast<std::size_t>(q)], 1e-10);
  EXPECT_NEAR(e, e_ref, 1e-9 * e_ref);
  // The kernel's gradient against central differences of the other form.
  std::vector<std::int64_t> atoms;
  for (int r = 2; r <= 6; ++r)
    for (const char* n : {"N", "CA", "C"}) atoms.push_back(atom(r, n));
  expect_gradient(f, atoms, [&] { return f.oneb(); }, [&] { return reference(nullptr); }, 1e-5, "ONEB");
}

// ---- Gradients ----

TEST_F(Couplings, GradientAgreesOnBothSidesOfTheSineSwitch) {
  // |sin theta| = 0.1 is where the derivative changes from the cosine to the sine.
  run("coupling force 3 assign (id 1) (id 2) (id 3) (id 4) 2.0 0.5 end\n"
      "onebond potential harmonic force 0.5 assign (id 5) (id 6) (id 7) (id 8) (id 1) (id 2) (id 3) (id 4) 140 1 end");
  Frame f;
  const double edge = std::asin(0.1);
  for (double base : {edge, kPi - edge, -edge}) {
    std::vector<double> g_below, g_above;
    for (double side : {-1e-4, 1e-4}) {
      place_dihedral(f, 1, 2, 3, 4, base + side);
      place_dihedral(f, 5, 6, 7, 8, rad(-65.0), 10.0);
      const std::vector<std::int64_t> atoms = {1, 2, 3, 4, 5, 6, 7, 8};
      const auto coup = [&] { return f.coup(); };
      const auto oneb = [&] { return f.oneb(); };
      expect_gradient(f, {1, 2, 3, 4}, coup, coup, 1e-6, "COUP");
      expect_gradient(f, atoms, oneb, oneb, 1e-6, "ONEB");
      f.coup();
      std::vector<double>& out = side < 0 ? g_below : g_above;
      for (std::size_t k = 0; k < 4; ++k) out.insert(out.end(), {f.dx[k], f.dy[k], f.dz[k]});
    }
    for (std::size_t k = 0; k < g_below.size(); ++k)
      EXPECT_NEAR(g_below[k], g_above[k], 1e-2 * std::max(1.0, std::abs(g_below[k]))) << base << " " << k;
  }
}

TEST_F(Couplings, GradientsHaveNoNetForceOrTorqueAndRotationKeepsTheEnergy) {
  run("coupling class h force 2 assign " + phi(3) + " 6.0 0.5\n assign " + phi(4) + " 9.5 0.5"
      "\n class s potential square force 4 assign " + phi(5) + " 2.0 0.5"
      "\n class m potential multiple force 3 0.5 assign " + phi(6) + " " + phi(7) + " 8.0 0.5 3.0 0.5 end\n"
      "onebond assign " + phi(8) + " " + psi(8) + " 150 0.5 end");
  Frame f;
  const double rot[9] = {0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6};
  for (bool onebond : {false, true}) {
    // Restraint by restraint: sum and torque of the gradient vanish.
    const std::int64_t n = onebond ? os().runs.COUNT : cs().runs.COUNT;
    for (std::int64_t r = 0; r < n; ++r) {
      std::vector<std::int64_t> keep(static_cast<std::size_t>(n));
      for (std::int64_t q = 0; q < n; ++q) {
        if (onebond) continue;
        keep[static_cast<std::size_t>(q)] = cs().COUP_PARTITION[q];
        cs().COUP_PARTITION[q] = q == r ? -1 : 1;
      }
      if (!onebond) cs().COUP_TEST_SET = 1;
      const double e = onebond ? f.oneb() : f.coup();
      EXPECT_GT(e, 0.0);
      double s[3] = {0, 0, 0}, t[3] = {0, 0, 0}, big = 0.0;
      for (std::size_t k = 0; k < f.x.size(); ++k) {
        s[0] += f.dx[k], s[1] += f.dy[k], s[2] += f.dz[k];
        t[0] += f.y[k] * f.dz[k] - f.z[k] * f.dy[k];
        t[1] += f.z[k] * f.dx[k] - f.x[k] * f.dz[k];
        t[2] += f.x[k] * f.dy[k] - f.y[k] * f.dx[k];
        big = std::max({big, std::abs(f.dx[k]), std::abs(f.dy[k]), std::abs(f.dz[k])});
      }
      EXPECT_GT(big, 0.0);
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(s[a], 0.0, 1e-11 * big) << "restraint " << r + 1;
        EXPECT_NEAR(t[a], 0.0, 1e-9 * big) << "restraint " << r + 1;
      }
      if (!onebond) {
        for (std::int64_t q = 0; q < n; ++q) cs().COUP_PARTITION[q] = keep[static_cast<std::size_t>(q)];
        cs().COUP_TEST_SET = 0;
      }
    }
    // A rigid motion keeps the energy.
    const double e0 = onebond ? f.oneb() : f.coup();
    Frame moved = f;
    for (std::size_t k = 0; k < f.x.size(); ++k) {
      const double a = f.x[k], b = f.y[k], c = f.z[k];
      moved.x[k] = rot[0] * a + rot[1] * b + rot[2] * c + 3.0;
      moved.y[k] = rot[3] * a + rot[4] * b + rot[5] * c - 7.0;
      moved.z[k] = rot[6] * a + rot[7] * b + rot[8] * c + 1.5;
    }
    EXPECT_NEAR(onebond ? moved.oneb() : moved.coup(), e0, 1e-10 * e0);
  }
}

TEST_F(Couplings, AnalysisLeavesTheGradientAndTheTestSetAddsNothing) {
  run("coupling force 2 assign " + phi(3) + " 6.0 0.5\n assign " + phi(5) + " 9.5 0.5\n assign " + phi(7) +
      " 2.0 0.5 end\nonebond potential harmonic assign " + phi(8) + " " + psi(8) + " 150 0.5 end");
  // ANALYZE on the main arrays: DX, DY, DZ bit for bit, the same energy as the energy mode.
  Deriv& d = deriv();
  const std::size_t n = static_cast<std::size_t>(mtf().NATOM);
  for (std::size_t k = 0; k < n; ++k) d.DX[k] = 0.1 * static_cast<double>(k), d.DY[k] = -1.0 / (1.0 + static_cast<double>(k)), d.DZ[k] = 3.0;
  const std::vector<double> bx(d.DX.data(), d.DX.data() + n), by(d.DY.data(), d.DY.data() + n),
      bz(d.DZ.data(), d.DZ.data() + n);
  double ea = 0.0, eb = 0.0, ee = 0.0, fe = 0.0;
  ecoup(ea, "ANALYZE");
  eonebond(eb, "ANALYZE");
  EXPECT_EQ(std::memcmp(bx.data(), d.DX.data(), n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(by.data(), d.DY.data(), n * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(bz.data(), d.DZ.data(), n * sizeof(double)), 0);
  ecoup(ee, "ENERGY ");
  eonebond(fe, "ENERGY ");
  EXPECT_EQ(ea, ee);
  EXPECT_EQ(eb, fe);
  EXPECT_GT(ea, 0.0);

  // Restraint 2 in the test set: the energy and the gradient of the others alone.
  Frame f;
  const double all = f.coup();
  cs().COUP_PARTITION[1] = 4;
  cs().COUP_TEST_SET = 4;
  const double working = f.coup();
  const std::vector<double> gx = f.dx;
  for (std::int64_t q : {0, 2}) cs().COUP_PARTITION[q] = 4;
  cs().COUP_PARTITION[1] = -1;
  const double test = f.coup();
  EXPECT_NEAR(working + test, all, 1e-12 * all);
  EXPECT_GT(test, 0.0);
  for (int k : {static_cast<int>(atom(5, "N")), static_cast<int>(atom(5, "CA"))})
    EXPECT_EQ(gx[static_cast<std::size_t>(k - 1)], 0.0);
  // The analysis stores the test set's couplings too.
  std::vector<double> calc(400, -1.0);
  LeftOut lo;
  ecoup2(cs(), f.r(), f.g(), true, calc, lo);
  for (int q = 0; q < 3; ++q) EXPECT_GT(calc[static_cast<std::size_t>(2 * q)], 0.0) << q;
}

// ---- Restraints that are not finite ----

TEST_F(Couplings, RestraintsThatAreNotFiniteAreLeftOutAndReported) {
  run("coupling force 2 assign " + phi(3) + " 6.0 0.5\n assign " + phi(5) + " 9.5 0.5\n assign " + phi(7) +
      " 2.0 0.5 end\nonebond potential harmonic assign " + phi(8) + " " + psi(8) + " 150 0.5 assign " + phi(4) +
      " " + psi(4) + " 140 0.5 end");
  Frame f;
  const double e1 = f.coup();
  f.set(atom(5, "CA"), std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
  f.set(atom(4, "CA"), std::numeric_limits<double>::infinity(), 0.0, 0.0);
  f.clear();
  LeftOut lo;
  std::vector<double> calc(400);
  const double e = ecoup2(cs(), f.r(), f.g(), false, calc, lo);
  EXPECT_EQ(lo.count, 1);  // phi of residue 5
  EXPECT_EQ(lo.first, 2);
  EXPECT_TRUE(std::isfinite(e));
  EXPECT_LT(e, e1);
  for (double v : f.dx) EXPECT_TRUE(std::isfinite(v));
  LeftOut lo2;
  std::vector<double> jc(200);
  EXPECT_TRUE(std::isfinite(eonebond2(os(), f.r(), f.g(), false, jc, lo2)));
  EXPECT_EQ(lo2.count, 1);
  EXPECT_EQ(lo2.first, 2);
  // Through the program: one report per term at level -5 (ABORT=OFF goes on).
  coord().X(atom(5, "CA")) = std::numeric_limits<double>::quiet_NaN();
  const ZebRun r = zeb_run("set abort=off end\nenergy end\n");
  EXPECT_NE(r.out.find(" %ECOUP error encountered: energy or gradient not finite for 1 restraint, first number 2:"
                       " left out"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("EONEBOND"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("energy term COUP is"), std::string::npos) << r.out;
  // At the default abort level the report stops the run.
  timer().ABORT_LEVEL = 0;
  double e_main = 0.0;
  Silence quiet;
  EXPECT_THROW(ecoup(e_main, "ENERGY "), RunAborted);
}

}  // namespace
}  // namespace zeb::test
