// Covalent energy and gradient (bonds, angles with Urey-Bradley, dihedrals, impropers) of protein-sized systems.
// BM_covalent_1hpv: each term's driver on 1hpv with AMBER99SB-ILDN (multiple-term
// dihedrals, terms of constant zero), in microseconds an evaluation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_protein.hpp"
#include "energy/eangle.hpp"
#include "energy/ebond.hpp"
#include "energy/etor.hpp"
#include "energy/pig.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace {

// A branched polymer with about the term counts of a protein with hydrogens
// (per atom 1 bond, 2 angles, 3 dihedral terms, 0.1 impropers): chains of
// 60 backbone atoms, two branch atoms on every backbone atom.
struct CovalentSystem {
  // Coordinates and gradients are stored from index 0, while the term lists hold atom numbers that
  // start at 1. Atom 1 is x[0].
  std::vector<double> x, y, z, dx, dy, dz;
  std::vector<std::int64_t> member;
  std::vector<std::int64_t> bi, bj, ai, aj, ak, di, dj, dk, dl, dn, ii, ij, ik, il, in;
  std::vector<double> kb, b0, kt, t0, kub, s0, dkc, dph, ikc, iph;

  explicit CovalentSystem(std::int64_t natom) {
    std::mt19937_64 g(4711);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // One entry more than natom, because the index is the atom number and entry 0 stays empty.
    std::vector<std::vector<std::int64_t>> nbr(static_cast<std::size_t>(natom + 1));
    // Returns the size after the push, which is the new atom's number: the first atom gets 1. That
    // leaves 0 free to mean "no previous atom" in prev.
    auto add = [&](double px, double py, double pz) {
      x.push_back(px), y.push_back(py), z.push_back(pz);
      return static_cast<std::int64_t>(x.size());
    };
    auto bond = [&](std::int64_t a, std::int64_t b) {
      bi.push_back(a), bj.push_back(b);
      nbr[static_cast<std::size_t>(a)].push_back(b), nbr[static_cast<std::size_t>(b)].push_back(a);
    };
    double cx = 0, cy = 0, cz = 0;
    std::int64_t prev = 0, inchain = 0;
    // Each pass adds three atoms, and a pass that would exceed natom is not started, so atom
    // numbers stay within nbr. With natom 5000 the loop makes 1666 passes and 4998 atoms.
    while (static_cast<std::int64_t>(x.size()) + 3 <= natom) {
      // Clearing prev leaves the next backbone atom unbonded to the last one, so no angle or
      // dihedral spans two chains; the shift in x sets the chains apart.
      if (inchain == 60) prev = 0, inchain = 0, cx += 8.0;
      // Backbone step of 1.5 A in a zig-zag with some noise.
      cx += 1.2 + 0.1 * u(g), cy += (inchain % 2 ? 0.8 : -0.8) + 0.1 * u(g), cz += 0.1 * u(g);
      const std::int64_t b = add(cx, cy, cz);
      if (prev) bond(prev, b);
      for (int s = 0; s < 2; ++s) {
        const std::int64_t h = add(cx + 0.3 * u(g), cy + 0.3 * u(g), cz + (s ? 1.0 : -1.0));
        bond(b, h);
      }
      prev = b, ++inchain;
    }
    const std::size_t n = x.size();
    dx.assign(n, 0.0), dy.assign(n, 0.0), dz.assign(n, 0.0), member.assign(n, 0);
    // Takes each pair of neighbours of j once, with j in the middle. An inner backbone atom has
    // four neighbours and gives 6 angles, a chain end has three and gives 3, a branch atom has one
    // and gives none.
    for (std::int64_t j = 1; j <= static_cast<std::int64_t>(n); ++j) {
      const auto& nb = nbr[static_cast<std::size_t>(j)];
      for (std::size_t a = 0; a < nb.size(); ++a)
        for (std::size_t c = a + 1; c < nb.size(); ++c) ai.push_back(nb[a]), aj.push_back(j), ak.push_back(nb[c]);
      // Backbone atoms are numbers 1, 4, 7 and so on, so this test picks 1, 31, 61: one improper
      // for every 30 atoms.
      if (nb.size() >= 3 && j % 10 == 1) {
        ii.push_back(j), ij.push_back(nb[0]), ik.push_back(nb[1]), il.push_back(nb[2]), in.push_back(0);
      }
    }
    // Crosses the other neighbours of j with those of k. A bond between two inner backbone atoms
    // gives 3 x 3 = 9 dihedrals; a bond to a branch atom gives none, as that atom has no other
    // neighbour. The l == i test matters only for three-membered rings, which these chains never
    // form.
    for (std::size_t t = 0; t < bi.size(); ++t) {
      const std::int64_t j = bi[t], k = bj[t];
      for (std::int64_t i : nbr[static_cast<std::size_t>(j)]) {
        if (i == k) continue;
        for (std::int64_t l : nbr[static_cast<std::size_t>(k)]) {
          if (l == j || l == i) continue;
          di.push_back(i), dj.push_back(j), dk.push_back(k), dl.push_back(l), dn.push_back(3);
        }
      }
    }
    // The parameter arrays run parallel to the term lists, so they are sized only once the lists
    // are complete.
    kb.assign(bi.size(), 300.0), b0.assign(bi.size(), 1.5);
    kt.assign(ai.size(), 50.0), t0.assign(ai.size(), 1.91), kub.assign(ai.size(), 0.0), s0.assign(ai.size(), 0.0);
    // Every third angle gets a Urey-Bradley term; the others keep zero constants but stay in the
    // arrays.
    for (std::size_t t = 0; t < ai.size(); t += 3) kub[t] = 20.0, s0[t] = 2.4;
    dkc.assign(di.size(), 0.3), dph.assign(di.size(), 0.0);
    ikc.assign(ii.size(), 50.0), iph.assign(ii.size(), 0.0);
  }

  // Sums all terms at the current coordinates. Urey-Bradley is computed as a bond between the
  // outer atoms ai and ak over the whole angle list, and impropers go through the same kernel as
  // dihedrals. The gradient is not cleared here; the caller does that.
  double evaluate() {
    const zeb::Positions r{x, y, z};
    const zeb::Gradient gr{dx, dy, dz};
    double e = zeb::ebond2({bi, bj, kb, b0}, member, 1.0, r, gr);
    e += zeb::eangle2({ai, aj, ak, kt, t0}, member, 1.0, r, gr);
    if (zeb::has_urey_bradley(kub, s0)) e += zeb::ebond2({ai, ak, kub, s0}, member, 1.0, r, gr);
    e += zeb::etor({di, dj, dk, dl, dkc, dn, dph, {}, {}}, member, false, 1.0, r, gr);
    e += zeb::etor({ii, ij, ik, il, ikc, in, iph, {}, {}}, member, false, 1.0, r, gr);
    return e;
  }
};

void BM_covalent_energy_gradient(benchmark::State& state) {
  CovalentSystem s(state.range(0));
  for (auto _ : state) {
    // Clearing sits inside the loop, so its cost is part of the measured time.
    std::fill(s.dx.begin(), s.dx.end(), 0.0), std::fill(s.dy.begin(), s.dy.end(), 0.0),
        std::fill(s.dz.begin(), s.dz.end(), 0.0);
    benchmark::DoNotOptimize(s.evaluate());
  }
  // Reports the atoms really built, 4998 for an argument of 5000, with 4970 bonds in 28 chains.
  state.counters["atoms"] = static_cast<double>(s.x.size());
  state.counters["bonds"] = static_cast<double>(s.bi.size());
  state.counters["angles"] = static_cast<double>(s.ai.size());
  state.counters["dihedrals"] = static_cast<double>(s.di.size());
  state.counters["impropers"] = static_cast<double>(s.ii.size());
}
BENCHMARK(BM_covalent_energy_gradient)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The kernels one at a time on the 50,000-atom system.
void BM_covalent_kernel(benchmark::State& state) {
  // Static, so the system is built once and shared by the three cases. The gradient arrays are not
  // cleared between iterations; the energy depends on the coordinates, which stay fixed.
  static CovalentSystem s(50000);
  const zeb::Positions r{s.x, s.y, s.z};
  const zeb::Gradient gr{s.dx, s.dy, s.dz};
  for (auto _ : state) {
    double e = 0;
    switch (state.range(0)) {
      case 0: e = zeb::ebond2({s.bi, s.bj, s.kb, s.b0}, s.member, 1.0, r, gr); break;
      case 1: e = zeb::eangle2({s.ai, s.aj, s.ak, s.kt, s.t0}, s.member, 1.0, r, gr); break;
      case 2: e = zeb::etor({s.di, s.dj, s.dk, s.dl, s.dkc, s.dn, s.dph, {}, {}}, s.member, false, 1.0, r, gr); break;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_covalent_kernel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
// The drivers as the energy driver runs them (every atom in both selections)
// on the protein's own term lists: 0 bonds, 1 angles, 2 dihedrals, 3 impropers.
void BM_covalent_1hpv(benchmark::State& state) {
  zeb::bench::load_protein(1);
  {
    // The inner block ends the silence before the timed loop starts, and the energy statement runs
    // once outside the timing.
    zeb::test::Silence quiet;
    zeb::test::nb_run("energy end\n");
  }
  // A span does not own its data, so the group's storage has to stay in place while the loop runs.
  const std::span<const std::int64_t> member = zeb::igroups().membership(1);
  for (auto _ : state) {
    double e = 0;
    switch (state.range(0)) {
      case 0: zeb::ebond(e, member, "NOAN", 1.0); break;
      case 1: zeb::eangle(e, member, "NOAN", 1.0); break;
      case 2: zeb::edihe(e, member, "NOAN", 1.0); break;
      case 3: zeb::eimpr(e, member, "NOAN", 1.0); break;
    }
    benchmark::DoNotOptimize(e);
  }
  const zeb::Mtf& m = zeb::mtf();
  // Indexed by the benchmark argument, so the order must match the cases of the switch, and the
  // argument range below must not go past the last entry.
  const std::int64_t terms[] = {m.NBOND, m.NTHETA, m.NPHI, m.NIMPHI};
  state.counters["terms"] = static_cast<double>(terms[state.range(0)]);
}
BENCHMARK(BM_covalent_1hpv)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
}  // namespace
