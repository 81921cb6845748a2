// The FASTnb statement and the grid pair-list search: member groups sorted into cubic boxes, candidates from near boxes.
#pragma once

// Usual usage: FAST GRID END selects the grid search for every later list
// build (FAST GROUp END the plain one); enbond then calls fxpsear instead of
// xpsear.  Both fill the same lists: the grid only narrows the candidate
// groups before the shared pair stage.
//   BoxGrid g = boxes(r, centres..., igsum);   // the grid of one search
//   if (g.use) ... g.box_of_group[k], g.box_start, g.box_groups

#include <cstdint>
#include <span>
#include <string_view>

#include "services/heap_array.hpp"

namespace zeb {

// Records `lfnb`, `cfnb`, `rfnb`, `ifnb`.
struct Fnb {
  bool FNB_GRID = false;
  bool FNB_FFT = true;
  std::string_view FNB_METHOD = "COUL";  // "COUL", "MULT" or "TREE"
  double FNB_THETA = 1.5;
  std::int64_t FNB_LEVELS = 3;
  std::int64_t FNB_TERMS = 8;
};
Fnb& fnb();

// fnbset(action): "INIT" the defaults, "PARSE" the statement; else nothing.
void fnbset(std::string_view action);
void fnbini();
// The settings listing (also the statement's "?").
void fnbpri();

// The grid search of pair p: the same lists as xpsear.
void fxpsear(std::int64_t pair, std::int64_t lastpair);

constexpr std::int64_t MAXBOX = 2000;  // boxes of a grid when it is first accepted

// The largest half-extent over the member groups (|igsum| < 9999), at least 0.5.
double grprad(std::int64_t n, const double* xs, const double* ys, const double* zs, const std::int64_t* igsum);

// QOUT := true when i lies outside low..high (left alone otherwise).
inline void bndchk(std::int64_t i, std::int64_t low, std::int64_t high, bool& qout) {
  if (i < low || i > high) qout = true;
}

// The grid over the centres of the member groups.  Boxes and groups are
// numbered from 1 here (box_of_group[g-1], box_start[m-1], box_groups[..]).
struct BoxGrid {
  bool use = false;            // false: no grid, every later group is a candidate
  double r = 0.0;              // radius of the sphere around one box (grows as the grid is enlarged)
  double edge = 0.0;           // box edge b = 2 r / sqrt(3)
  std::int64_t nx = 0, ny = 0, nz = 0;  // dimensions of the final grid
  double ex = 0, ey = 0, ez = 0;        // extents of the macro box
  double ox = 0, oy = 0, oz = 0;        // origin: box (i, j, k) has its centre at o + (i, j, k) b
  std::int64_t nbox = 0;                // filled boxes
  bool resized = false;                 // some group fell outside the macro box
  HeapArray<double> xbox, ybox, zbox;         // centres of the filled boxes
  HeapArray<std::int64_t> box_of_group;        // filled box of each group, 0 outside the pair
  HeapArray<std::int64_t> box_start;           // nbox + 1 positions (from 1) into box_groups
  HeapArray<std::int64_t> box_groups;          // member groups box after box
  HeapArray<std::int64_t> box_cell;            // position i + (j-1) nx + (k-1) nx ny of each filled box
  HeapArray<std::int64_t> cell_box;            // filled-box number of each position of the grid, 0 when empty
};
// boxes: the construction of the grid for the box radius r (the sizing
// rules, the enlargements, the compaction and the content lists).
BoxGrid boxes(double r, std::int64_t n, const double* xg, const double* yg, const double* zg,
              const std::int64_t* igsum);

}  // namespace zeb
