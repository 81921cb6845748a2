// Van der Waals and electrostatic kernels of one pass over a pair list, their choice, and the usable van der Waals types.
#pragma once

// Usual usage (the dispatcher enbran in enbond.cpp does this):
//   NbPass pass{...};                    // accumulators, list, tables, weights, coordinates
//   NbWork work(max_count);              // partner buffer and seven real work arrays
//   NbKernelOptions o = NbKernelOptions::current();
//   run_kernel(choose_kernel(mode, o), pass, o, work);
// Contract: one call walks central atoms 1..n, reading each atom's run of
// partners from the list; it adds the weighted energy sums to the four
// accumulators and the pair forces to DX, DY, DZ, and never zeroes either.
// Pair tables are read as T(type of i, type of j) and are symmetric, so a
// central atom's column is contiguous.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "energy/nbonds.hpp"
#include "services/heap_array.hpp"

namespace zeb {

constexpr double kCoulomb = 332.0636;  // kcal/mol A / e^2

// One pass: what the dispatcher hands to a kernel.  Arrays are 0-based
// (atom i at [i-1]); tables column-major with leading dimension ldim.
struct NbPass {
  double* e_vdw = nullptr;
  double* e_elec = nullptr;
  double* e2_vdw = nullptr;
  double* e2_elec = nullptr;
  std::int64_t n = 0;
  const std::int64_t* counts = nullptr;
  ListDescriptor* list = nullptr;
  const double* charge = nullptr;
  std::int64_t ldim = 0;
  const double* ta = nullptr;
  const double* tb = nullptr;
  const double* trmin = nullptr;
  const std::int64_t* types = nullptr;
  double w_elec = 0.0, w_vdw = 0.0, w2_elec = 0.0, w2_vdw = 0.0;
  bool minimage = false;  // partner coordinates are fractional images: minimum-image vectors
  bool rotate = false;    // partner forces rotated back by the transpose of image_rot
  const double* x = nullptr;  // central atoms
  const double* y = nullptr;
  const double* z = nullptr;
  const double* xj = nullptr;  // partners (the atoms' own, or images)
  const double* yj = nullptr;
  const double* zj = nullptr;
  double* dx = nullptr;
  double* dy = nullptr;
  double* dz = nullptr;
  std::int64_t op = 1;  // image operator of the pass
  // The intra pass of this pair may read its pruned list instead (0: no).
  std::int64_t prune_pair = 0;
  // When set, the standard kernels read atom i's runs from here (counts at
  // [i-1], the runs one after another) rather than from counts and list.
  const std::int32_t* inner_counts = nullptr;
  const std::int32_t* inner_part = nullptr;
  // When set (and the runs come from the list), they also write the pruned
  // runs: the partners closer than fill_cut (or at a distance that is not a number).
  std::int32_t* fill_counts = nullptr;
  std::int32_t* fill_part = nullptr;
  double fill_cut = 0.0;
  // When set (with inner or fill runs of an intra pass), per atom: how many
  // partners leading its pruned run make up whole clusters of four atoms
  // (4c+1..4c+4 in turn), read (inner) or written (fill: a build may reorder
  // the pruned run so, else it writes 0).
  std::int32_t* whole_counts = nullptr;
  // With whole_counts: 32-byte aligned room for 28 reals per cluster of four atoms.
  double* cluster_lanes = nullptr;
  // Whole clusters are used where the list has this many partners an atom at
  // least: with shorter runs (a cut-off of 8 A in a protein gives some 110,
  // one of 12 A some 270) fewer partners lie in whole clusters, and moving
  // them first costs a pruning more than the evaluations until the next gain.
  std::int64_t whole_run = 160;
};

// The options a kernel reads (from nbnd/ibnd, or set directly by tests).
struct NbKernelOptions {
  double eps = 1.0, ctonnb = 6.5, ctofnb = 7.5, inhibit = 0.25, bshfo = 1.0;
  double repel = 0.0, rcon = 100.0, ratt = 0.0, depth = 0.0;
  std::int64_t rexp = 2, irexp = 2;
  bool cdie = true, shift = true, shforce = false, vshift = false, trunc = false;
  std::array<double, 9> image_rot{1, 0, 0, 0, 1, 0, 0, 0, 1};  // by columns
  std::array<double, 9> xrtr{1, 0, 0, 0, 1, 0, 0, 0, 1};       // Cartesian to fractional, by columns
  std::array<double, 9> xrintr{1, 0, 0, 0, 1, 0, 0, 0, 1};     // fractional to Cartesian, by columns
  static NbKernelOptions current();
};

// Work arrays of one pass, each of capacity max count + 2 (rounded up).
struct NbWork {
  HeapArray<std::int64_t> partners;
  std::array<HeapArray<double>, 7> w;
  std::int64_t capacity = 0;
  explicit NbWork(std::int64_t max_count);
};

enum class NbKernel { Analysis, AttractiveRepulsive, Repulsive, Truncated, ForceShift4, ForceShift1, ForceShiftB,
                      Shift, RDielectric, None };
// The standard kernels whose pairs at or beyond CTOFNB add nothing, so that
// they may read the pruned intra list.
[[nodiscard]] bool nb_kernel_cut_off(NbKernel k);
// The first row that holds: ANAL mode, RATTractive, REPEl, CDIE+TRUNc,
// force shifting with BSHFo 4, 1 or other, CDIE+SHIFt, RDIE+SWITch; else None.
NbKernel choose_kernel(std::string_view mode, const NbKernelOptions& o);

// The kernels.  enbrep and enbar check their exponents first and stop the
// run (die) when they are not supported.
void enbrd(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbsf(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbfs1(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbfs4(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbfsb(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbtr(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbrep(const NbPass& p, const NbKernelOptions& o, NbWork& w);
void enbar(const NbPass& p, const NbKernelOptions& o, NbWork& w);
// Lanes of the standard kernels' pair loops in the build cpu_unit() names:
// 4 with AVX (with FMA where the processor has AVX2 and FMA), else 2 (SSE2)
// or 1.  The builds agree to rounding; tests choose one by cpu_limit_unit.
std::int64_t nb_kernel_lanes();

// The kernel k (not Analysis or None).
void run_kernel(NbKernel k, const NbPass& p, const NbKernelOptions& o, NbWork& w);

// In place: fractional partner coordinates (f[0..n)) become the Cartesian
// minimum-image vectors from each image to the point (xi, yi, zi).
void nb_minimum_image(double xi, double yi, double zi, std::int64_t n, double* fx, double* fy, double* fz,
                      const NbKernelOptions& o);

// ---- Van der Waals types ----

// Atom i's NONB_TYPE can index the pair tables: within 1..MAXCN and, for a
// type-based atom, the type whose name is its chemical type.
[[nodiscard]] bool nbtype_usable(std::int64_t i);
// The number of atoms 1..NATOM whose type is not usable.
std::int64_t nbtype_unusable_count();

}  // namespace zeb
