// The FT operators of DO: 50,000 reflections in P2(1)2(1)2(1), cell 80 x 90 x 100 A at 2 A, to the map
// asymmetric unit and back, on the undivided grid and on sub-lattices (MEMOry 100000); and the model
// density of PREDict MODE=REAL for 1hpv (heavy atoms, P6(1), 2 A) at its defaults; one thread.
// The peers (cctbx's fft_map and structure_factors_from_map, gemmi's put_model_density_on_grid) run
// beside these in one table:
//   /usr/bin/python3 bench/bench_map_ft_peers.py build/bench/zeb_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/state.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xdofft.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/fft/xpred.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;
using Cd = std::complex<double>;

// One complete input for both transform directions: operators, grid, asymmetric unit and random
// reflections. Only the memory limit differs between cases.
struct Case {
  // Operators are stored with their number running fastest: element (i, j) of operator s is at s +
  // XRMSYM * (i + 3 * j), and j = 3 is the translation.
  std::vector<std::int64_t> ops = std::vector<std::int64_t>(XRMSYM * 12, 0), rotit = std::vector<std::int64_t>(XRMSYM * 9, 0);
  std::vector<std::int64_t> mask, h, k, l;
  std::vector<Cd> f;
  std::vector<float> re, im;
  MapFtLayout g;

  explicit Case(std::int64_t memory) {
    xfftin();
    // The limit has to be set before xfgrid2 runs, since that call decides how the grid is
    // divided.
    ioxfft().MEMORY = memory;
    // The rotations are diagonal, so three signs describe each. Translations are numerators over
    // 24: 12 stands for 1/2, and the second operator is (-x+1/2, -y, z+1/2).
    const int rot[4][3] = {{1, 1, 1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}};
    const int tr[4][3] = {{0, 0, 0}, {12, 0, 12}, {0, 12, 12}, {12, 12, 0}};
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 3; ++i) {
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
        ops[static_cast<std::size_t>(s + XRMSYM * (i + 9))] = tr[s][i];
        // A diagonal matrix of 1 and -1 equals its own inverse and its own transpose, so the same
        // values serve here.
        rotit[static_cast<std::size_t>(s + XRMSYM * (i + 3 * i))] = rot[s][i];
      }
    MapGrid mg;
    if (!xfgrid2(MapGridInput{2.0, {80, 90, 100}, ops, 4, SYMMDEN, true}, mg)) std::abort();  // a fixed, valid case
    g.n = mg.n;
    g.sub = mg.sub;
    g.factor = mg.factor;
    // Both ends of the brick are inclusive, hence the + 1 in the mask size below. Half of a, half
    // of b and all of c make a quarter of the cell, as four operators require, plus the boundary
    // planes.
    g.brick = {0, 0, 0, mg.n[0] / 2, mg.n[1] / 2, mg.n[2] - 1};
    mask.assign(static_cast<std::size_t>((g.brick[3] + 1) * (g.brick[4] + 1) * (g.brick[5] + 1)), 1);
    timer().MESSAGE_LEVEL = 0;
    // The check works on the mask filled with ones and must come before the layout takes the mask
    // over.
    xasuchk(g.n[0], g.n[1], g.n[2], g.brick, mask, 4, ops, SYMMDEN);
    g.mask = mask;
    g.nsym = 4;
    g.symmop = ops;
    g.symmrotit = rotit;
    g.hermitian = true;
    g.volume = 80.0 * 90.0 * 100.0;
    std::mt19937_64 rng(50000);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The index limits are half the cell edges, as 80 / 2 = 40, because at 2 A no index can be
    // larger. 50,000 is an upper bound; the counter reports how many were made.
    for (std::int64_t a = 0; a <= 40 && h.size() < 50000; ++a)
      for (std::int64_t b = 0; b <= 45 && h.size() < 50000; ++b)
        for (std::int64_t c = 0; c <= 50 && h.size() < 50000; ++c) {
          const double s2 = (a / 80.0) * (a / 80.0) + (b / 90.0) * (b / 90.0) + (c / 100.0) * (c / 100.0);
          // The bound is 1/d^2 for d = 2 A. Reflection (40, 0, 0) gives exactly 0.25 and stays,
          // (40, 1, 0) lies just beyond and is skipped.
          if (s2 > 0.25) continue;
          h.push_back(a);
          k.push_back(b);
          l.push_back(c);
          f.emplace_back(u(rng), u(rng));
        }
    re.assign(mask.size(), 0.0f);
    // With Hermitian symmetry the map is real, so the imaginary part needs no full array.
    im.assign(1, 0.0f);
  }
};

// The case is built outside the timing; each iteration transforms the same reflections into the
// same arrays.
void BM_MapFt(benchmark::State& state) {
  Case c(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(xdoft(c.g, c.h, c.k, c.l, c.f, c.re, c.im));
  state.counters["reflections"] = static_cast<double>(c.h.size());
  // The product of the three factors is the number of sub-lattices, 1 for an undivided grid.
  state.counters["parts"] = static_cast<double>(c.g.factor[0] * c.g.factor[1] * c.g.factor[2]);
  for (std::size_t i = 0; i < 3; ++i) state.counters[std::string("n") + "abc"[i]] = static_cast<double>(c.g.n[i]);
}
// One untimed forward transform fills the map first, so the inverse works on real data. Its
// results go to a separate array and leave the input coefficients as they were.
void BM_MapInverseFt(benchmark::State& state) {
  Case c(state.range(0));
  if (!xdoft(c.g, c.h, c.k, c.l, c.f, c.re, c.im)) {
    state.SkipWithError("xdoft refused the case");
    return;
  }
  std::vector<Cd> out(c.h.size());
  for (auto _ : state) benchmark::DoNotOptimize(xdoift(c.g, c.re, c.im, c.h, c.k, c.l, out));
  state.counters["parts"] = static_cast<double>(c.g.factor[0] * c.g.factor[1] * c.g.factor[2]);
}
// 1hpv's heavy atoms (element classes C, N, O, S) in P6(1) on the map grid
// of 2 A, the asymmetric unit 0 <= z < 1/6.
struct Predict {
  ScatCoef sc;
  std::vector<std::int64_t> symmop = std::vector<std::int64_t>(XRMSYM * 12, 0), list, classes, mask;
  std::vector<double> x, y, z, b, q, w;
  MapBrick grid;
  PredModel in;

  // The grid has to be known before the mask can be sized, and the arrays are filled before the
  // model input refers to them.
  Predict() {
    xfftin();
    ioxfft().MEMORY = 4000000;
    // Rows are the classes C, N, O and S, columns the four Gaussian terms. At zero angle the terms
    // and the constant add up to about the electron count: 5.9992 for carbon.
    const double a[4][4] = {{2.31, 1.02, 1.5886, 0.865}, {12.2126, 3.1322, 2.0125, 1.1663},
                            {3.0485, 2.2868, 1.5463, 0.867}, {6.9053, 5.2034, 1.4379, 1.5863}};
    const double bb[4][4] = {{20.8439, 10.2075, 0.5687, 51.6512}, {0.0057, 9.8933, 28.9975, 0.5826},
                             {13.2771, 5.7011, 0.3239, 32.9089}, {1.4679, 22.2151, 0.2536, 56.172}};
    const double c[4] = {0.2156, -11.529, 0.2508, 0.8669};
    for (std::int64_t e = 1; e <= 4; ++e) {
      for (std::size_t j = 0; j < 4; ++j) {
        sc.a[j](e) = a[e - 1][j];
        sc.b[j](e) = bb[e - 1][j];
      }
      sc.c(e) = c[e - 1];
    }
    // Each row is the upper left 2 x 2 block of a rotation, by rows; z maps to itself in all six.
    const int rot[6][4] = {{1, 0, 0, 1}, {1, -1, 1, 0}, {0, -1, 1, -1}, {-1, 0, 0, -1}, {-1, 1, -1, 0}, {0, 1, -1, 1}};
    for (std::int64_t s = 0; s < 6; ++s) {
      auto at = [&](std::int64_t i, std::int64_t j) -> std::int64_t& {
        return symmop[static_cast<std::size_t>(s + XRMSYM * (i + 3 * j))];
      };
      at(0, 0) = rot[s][0];
      at(0, 1) = rot[s][1];
      at(1, 0) = rot[s][2];
      at(1, 1) = rot[s][3];
      at(2, 2) = 1;
      // The sixfold screw moves by s/6 along z, in 24ths: 0, 4, 8, 12, 16, 20.
      at(2, 3) = (4 * s) % 24;
    }
    in.cell = {63.4, 63.4, 83.8, 90, 90, 120, 0, 0, 0};
    double vol = 0.0;
    xrfrac_compute(in.cell, in.o2f, in.f2o, vol);
    std::ifstream pdb(std::string(ZEB_SOURCE_DIR) + "/tests/data/pdb/1hpv.pdb");
    for (std::string line; std::getline(pdb, line);) {
      if (line.rfind("ATOM", 0) != 0 && line.rfind("HETATM", 0) != 0) continue;
      // Column 78 holds the last letter of the element symbol. Shorter lines fall back on column
      // 14, where the names of one-letter elements usually begin. Letters other than N, O and S
      // count as carbon.
      const char e = line.size() > 77 ? line[77] : line[13];
      classes.push_back(e == 'N' ? 2 : e == 'O' ? 3 : e == 'S' ? 4 : 1);
      // Atom numbers start at 1, so the size before the insertion plus one is the new number.
      list.push_back(static_cast<std::int64_t>(list.size()) + 1);
      // Fixed PDB columns: 31-38, 39-46 and 47-54 for the coordinates, 61-66 for the B factor. The
      // occupancy is not read; each atom gets 1.
      x.push_back(std::stod(line.substr(30, 8)));
      y.push_back(std::stod(line.substr(38, 8)));
      z.push_back(std::stod(line.substr(46, 8)));
      b.push_back(std::stod(line.substr(60, 6)));
      q.push_back(1.0);
      w.push_back(1.0);
    }
    MapGrid mg;
    if (!xfgrid2(MapGridInput{2.0, {63.4, 63.4, 83.8}, symmop, 6, SYMMDEN, true}, mg)) std::abort();  // as above
    grid.n = mg.n;
    grid.lo = {0, 0, 0};
    // The upper ends are inclusive, so the last plane along c is the one before n/6. That plane
    // itself is the symmetry image of plane 0.
    grid.hi = {mg.n[0] - 1, mg.n[1] - 1, mg.n[2] / 6 - 1};
    mask.assign(static_cast<std::size_t>(grid.points()), 1);
    grid.mask = mask;
    in.list = list;
    in.classes = classes;
    in.b = b;
    in.q = q;
    in.weight = w;
    // A pointer into this same object, so a Predict must stay in place while its input is used.
    in.scat = &sc;
    in.symmop = symmop;
    in.nsym = 6;
    in.lookup = true;
    in.elimit = 7.0;
  }
};

void BM_MapPredictReal1hpv(benchmark::State& state) {
  // Static, because the library may call the function several times to find an iteration count;
  // the file is read and the grid set up only once.
  static Predict p;
  std::vector<float> map(static_cast<std::size_t>(p.grid.points()));
  std::vector<double> x, y, z;
  for (auto _ : state) {
    // Each iteration hands xpredx fresh coordinates and a zeroed map, so the model itself stays
    // unchanged. Copying and clearing are part of the measured time.
    x = p.x;
    y = p.y;
    z = p.z;
    std::fill(map.begin(), map.end(), 0.0f);
    if (!xpredx(p.grid, map, p.in, x, y, z)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(map.data());
  }
  state.counters["atoms"] = static_cast<double>(p.list.size());
  for (std::size_t i = 0; i < 3; ++i) state.counters[std::string("n") + "abc"[i]] = static_cast<double>(p.grid.n[i]);
}

// The two arguments are memory limits: the large one keeps the grid whole, the small one forces
// sub-lattices.
BENCHMARK(BM_MapFt)->Arg(4000000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInverseFt)->Arg(4000000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapPredictReal1hpv)->Unit(benchmark::kMillisecond);

}  // namespace
