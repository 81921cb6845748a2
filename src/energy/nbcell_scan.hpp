// The cell search's candidate scans as plain data, and the entry points of their wide build (nbcell_avx2.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "energy/nbcell.hpp"

namespace zeb {

// Close contacts found by a wide scan, in the order found: room for one per
// candidate (the caller appends them to its list: the wide build calls no
// function in its loops, and no inline function of a shared header).
struct CellCloseBuffer {
  std::int32_t* j = nullptr;
  double* r2 = nullptr;
  std::int64_t n = 0;
};

// One atom's test of ranges of the sorted atoms (0-based atom numbers in A):
// the candidates of higher number within the cut-off and in the pair are
// appended to out[n..).  The wide scan reads single-precision copies from
// the grid's corner and decides the pairs near the cut-off, and the close
// contacts, in double precision from the atoms' own coordinates.
struct CellScanData {
  const std::int32_t* A = nullptr;
  double xi = 0, yi = 0, zi = 0, cut2 = 0, contact2 = 0;
  std::int32_t i = 0;
  std::int32_t* out = nullptr;
  std::int64_t n = 0;
  CellCloseBuffer close;
  const float *FX = nullptr, *FY = nullptr, *FZ = nullptr, *FM = nullptr;
  float fxi = 0, fyi = 0, fzi = 0, fmi = 0;
  float fin = 0, fout = 0, fnear = 0;  // squared distances surely inside, surely outside, maybe close
  const double *x0 = nullptr, *y0 = nullptr, *z0 = nullptr;
};

// Atom i against atoms in ranges of the atom order (0-based): out gets
// those within the cut-off and with |M(i) + M(j)| <= 1, as numbers from 1.
struct CellEveryData {
  const double *x = nullptr, *y = nullptr, *z = nullptr;
  const std::int64_t* mem = nullptr;
  std::int64_t i = 0, n = 0;
  double cut2 = 0, contact2 = 0;
  bool all_both = false;  // every atom is in both selections of the pair
};
// The range [from, to) in order, appended at out[m]; the new m.
std::int64_t cell_every_plain(const CellEveryData& e, std::int64_t from, std::int64_t to, std::int64_t* out,
                              std::int64_t m, std::vector<CellContact>* close);

// The wide builds: the scan of the ranges [ra[r], rb[r]) eight at a time;
// the atoms from .. to-1 four at a time (groups without a partner passed
// over), appended at out[m], m updated, as cell_every_plain would (returns
// to); and near_box4 (bit k: box b + k comes within lim of box a).
void cell_scan_avx2(CellScanData& s, bool one_sided, const std::int64_t* ra, const std::int64_t* rb, std::int64_t nr);
std::int64_t cell_every_avx2(const CellEveryData& e, std::int64_t from, std::int64_t to, std::int64_t* out,
                             std::int64_t& m, CellCloseBuffer& close);
int cell_near_box4_avx2(const double* box, std::int64_t stride, std::int64_t b, const double* a, double lim);

}  // namespace zeb
