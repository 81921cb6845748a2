// Small and synthetic structures for the image and grid-search tests: a PSF writer, coordinates set in-process, list dumps.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "energy/nblist.hpp"
#include "services/fformat.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"

namespace zeb::test {

// Atoms in groups (group g holds atoms base[g]+1 .. base[g+1], base[0] = 0),
// every atom of chemical type C1 or, when odd is set, C2 for odd atoms.
struct SmallStructure {
  std::vector<std::array<double, 3>> xyz;
  std::vector<double> charge;
  std::vector<std::int64_t> base;  // group starts, one per group, 0-based
  std::vector<bool> odd;           // type C2 instead of C1
};

// One PSF of the structure (no bonds, one residue per group, segments of
// at most 9999 residues).
inline void write_psf(const std::string& path, const SmallStructure& s) {
  std::ofstream o(path);
  const std::int64_t n = static_cast<std::int64_t>(s.xyz.size());
  const std::int64_t ng = static_cast<std::int64_t>(s.base.size());
  o << "PSF \n\n       1 !NTITLE\n REMARKS generated for the image tests\n\n" << ff::I(n, 8) << " !NATOM\n";
  std::int64_t g = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    while (g + 1 < ng && s.base[static_cast<std::size_t>(g + 1)] <= i) ++g;
    const std::string seg = "S" + std::to_string(g / 9999);
    const std::string res = std::to_string(g % 9999 + 1);
    const bool c2 = !s.odd.empty() && s.odd[static_cast<std::size_t>(i)];
    auto a4 = [](std::string t) {
      t.resize(4, ' ');
      return t;
    };
    o << ff::I(i + 1, 8) << " " << a4(seg) << " " << a4(res) << " " << a4("RES") << " " << a4("A" + std::to_string(i % 100))
      << " " << a4(c2 ? "C2" : "C1") << " " << ff::F(s.charge[static_cast<std::size_t>(i)], 14, 6)
      << ff::F(12.0, 14, 6) << ff::I(0, 8) << "\n";
  }
  o << "\n       0 !NBOND: bonds\n\n\n       0 !NTHETA: angles\n\n\n       0 !NPHI: dihedrals\n\n\n"
       "       0 !NIMPHI: impropers\n\n\n       0 !NDON: donors\n\n\n       0 !NACC: acceptors\n\n\n       0 !NNB\n\n";
  for (std::int64_t i = 0; i < n; ++i) o << ff::I(0, 8) << ((i % 8 == 7 || i == n - 1) ? "\n" : "");
  o << "\n" << ff::I(ng, 8) << ff::I(0, 8) << " !NGRP\n";
  for (std::int64_t k = 0; k < ng; ++k)
    o << ff::I(s.base[static_cast<std::size_t>(k)], 8) << ff::I(0, 8) << ff::I(0, 8)
      << ((k % 3 == 2 || k == ng - 1) ? "\n" : "");
}

// A copy of a PSF with one group per atom: small groups, which the grid
// search sorts into boxes of the list cut-off (residue groups make boxes so
// large that a protein gets no grid).
inline void regroup_per_atom(const std::string& in, const std::string& out) {
  std::ifstream f(in);
  std::ofstream o(out);
  std::string line;
  std::int64_t natom = 0;
  while (std::getline(f, line)) {
    if (line.find("!NGRP") != std::string::npos) break;
    if (line.find("!NATOM") != std::string::npos) natom = std::stoll(line);
    o << line << "\n";
  }
  o << ff::I(natom, 8) << ff::I(0, 8) << " !NGRP\n";
  for (std::int64_t k = 0; k < natom; ++k)
    o << ff::I(k, 8) << ff::I(0, 8) << ff::I(0, 8) << ((k % 3 == 2 || k == natom - 1) ? "\n" : "");
}

// The script that reads the structure with two Lennard-Jones types.
inline std::string small_load_script(const std::string& psf) {
  return "structure @" + psf + " end\nparameter\n  nonbonded C1 0.15 3.2 0.075 3.2\n"
         "  nonbonded C2 0.05 2.0 0.025 2.0\nend\n";
}

inline void set_coordinates(const SmallStructure& s) {
  Coord& c = coord();
  for (std::size_t i = 0; i < s.xyz.size(); ++i) {
    const std::int64_t a = static_cast<std::int64_t>(i) + 1;
    c.X(a) = s.xyz[i][0], c.Y(a) = s.xyz[i][1], c.Z(a) = s.xyz[i][2];
  }
}

// A box of three-atom molecules (one group each) on a jittered cubic lattice
// of spacing 3.1 A, n per edge, starting at `origin`: a liquid of the density
// of water.
inline SmallStructure water_box(std::int64_t n, std::array<double, 3> origin = {0, 0, 0}) {
  SmallStructure s;
  std::uint64_t state = 314159;
  auto rnd = [&state] {  // uniform in [-0.5, 0.5), the same on every platform
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t k = 0; k < n; ++k) {
        const double x = origin[0] + 3.1 * static_cast<double>(i) + 0.6 * rnd();
        const double y = origin[1] + 3.1 * static_cast<double>(j) + 0.6 * rnd();
        const double z = origin[2] + 3.1 * static_cast<double>(k) + 0.6 * rnd();
        s.base.push_back(static_cast<std::int64_t>(s.xyz.size()));
        s.xyz.push_back({x, y, z});
        s.xyz.push_back({x + 0.8, y + 0.55, z});
        s.xyz.push_back({x - 0.8, y + 0.55, z});
        s.charge.insert(s.charge.end(), {-0.8, 0.4, 0.4});
        s.odd.insert(s.odd.end(), {false, true, true});
      }
  return s;
}

// Every list entry of pair p as (operator, atom, partner): the intra list
// as operator 0, the image lists by operator.
inline std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> list_entries(std::int64_t p = 1) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
  Ibnd& b = ibnd();
  const std::int64_t n = mtf().NATOM;
  std::vector<std::int64_t> part;
  auto walk = [&](std::int64_t op, std::int64_t counts, ListDescriptor& list, std::int64_t nops) {
    if (counts == 0 || n == 0) return;
    resnb(list);
    for (std::int64_t L = 1; L <= nops; ++L)
      for (std::int64_t i = 1; i <= n; ++i) {
        const std::int64_t c = heap_ints(counts)[(L - 1) * n + i - 1];
        if (c <= 0) continue;
        part.resize(static_cast<std::size_t>(c));
        getnb(part, list);
        for (std::int64_t j : part) out.emplace_back(op == 0 ? 0 : L, i, j);
      }
  };
  if (b.INTRA_COUNT(p) > 0) walk(0, b.INTRA_ATOMPTR(p), b.INTRA_LIST(p), 1);
  if (b.IMAGE_COUNT(p) > 0) walk(1, b.IMAGE_ATOMPTR(p), b.IMAGE_LIST(p), b.IMAGE_ATOMLEN(p) / n);
  return out;
}

}  // namespace zeb::test
