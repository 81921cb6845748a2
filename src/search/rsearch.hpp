// The real-space Patterson rotation function: angle grids, P1 vectors, the periodic P2 array, the scan, the output file and SEARch ROTAtion.
#pragma once

// Usual usage (what SEARch ROTAtion does after its END):
//   makthe("SCAN", nr, 0, mode, lim..., delta, {}, {}, {}, {}, nouter, {});
//   ... lists of nr angles and nouter counts ...
//   makthe("STOR", nr, nr, mode, lim..., delta, a1, a2, a3, rowlen, nouter, rowcnt);
//   conind(tr, intr, na, nb, nc);               // cell matrices in grid-index units
//   selpek(...);                                // vectors of P1 (value, x, y, z), highest first
//   mapshf(...);                                // P2 over one cell plus one wrap layer
//   xpatr2(...);                                // -RF for every rotation, and the statistics
//   rfwrit(...);                                // the OUTPut= file and the summary
// Periodic arrays E(0:NA, 0:NB, 0:NC) hold (i, j, k) at i + (NA+1) (j + (NB+1) k).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "geometry/rotate.hpp"
#include "maps/xmread.hpp"
#include "search/cluster.hpp"
#include "services/heap_array.hpp"

namespace zeb {

// makthe: the rotation grid of a mode ("LATT" quasi-orthogonal, any other
// equidistant) counted ("SCAN") or stored ("STOR", at most maxnr rotations).
// The three limit pairs are put in increasing order in place.  Lists are
// read only in the storing pass (a1..a3: nr entries; rowlen, rowcnt: nouter).
void makthe(std::string_view pass, std::int64_t& nr, std::int64_t maxnr, std::string_view mode, double& min1,
            double& max1, double& min2, double& max2, double& min3, double& max3, double delta,
            std::span<double> a1, std::span<double> a2, std::span<double> a3, std::span<std::int64_t> rowlen,
            std::int64_t& nouter, std::span<std::int64_t> rowcnt);

// conind: TR rows times (NA, NB, NC), INTR columns divided by them.
void conind(Mat3& tr, Mat3& intr, std::int64_t na, std::int64_t nb, std::int64_t nc);

// A stored brick of a map: the cell's grid and the first and last index per axis.
using MapBrick = MapFileBox;

// The selected vectors: value and Cartesian components, highest value first.
struct VectorLists {
  std::span<double> p, x, y, z;
};

// The counts that the selection reports: box points in the shell, and of
// those the points above the threshold.
struct VectorCounts {
  std::int64_t shell = 0, above = 0;
};

// selpek: the box from the upper cutoff and a* b* c* (cell[6..8]), the count
// of shell points above the threshold, scratch lists of that size and
// selpe2.  TR, INTR in grid-index units; npeaks becomes K.
VectorCounts selpek(double lower, double upper, double threshold, std::int64_t& npeaks, const std::array<double, 9>& cell,
            const MapBrick& box, std::span<const double> brick, const Mat3& tr, const Mat3& intr,
            const VectorLists& out, bool debug);

// The box of selpek in grid indices: x, y, z from and to (inclusive).
struct VectorBox {
  std::int64_t xmin = 0, xmax = 0, ymin = 0, ymax = 0, zmin = 0, zmax = 0;
};
// selpe2: the scan of the box, the sort (values within 1e-6 in scan order),
// the first npeaks kept, the three report lines.  tpdim: scratch capacity.
VectorCounts selpe2(double lower, double upper, double threshold, std::int64_t& npeaks, const MapBrick& box,
            std::span<const double> brick, const Mat3& tr, const Mat3& intr, const VectorBox& vb,
            std::int64_t tpdim, std::span<double> sp, std::span<double> sx, std::span<double> sy,
            std::span<double> sz, const VectorLists& out, std::span<std::int64_t> perm, bool debug);

// mapshf: E built from a brick that is not exactly 0..N on each axis (cell
// points the brick misses stay 0; a point read later wins); ia, ib: scratch
// of nx and ny integers.
void mapshf(const MapBrick& box, std::span<const double> brick, std::span<double> e, std::span<std::int64_t> ia,
            std::span<std::int64_t> ib, bool debug);

// The scan's statistics of the values in their own sign.
struct RfStats {
  double rave = 0.0, rsigma = 0.0, rmin = 1.0, rmax = -1.0;
};

// xpatr2: -RF of each rotation into rf (trilinear look-up of E at P2TR R v,
// mean product or correlation), with the statistics.  K = 0 or NR = 0 leave
// rf and rsigma untouched.
void xpatr2(std::int64_t nr, std::span<const double> a1, std::span<const double> a2, std::span<const double> a3,
            std::span<double> rf, std::int64_t k, std::span<const double> p, std::span<const double> x,
            std::span<const double> y, std::span<const double> z, std::int64_t na, std::int64_t nb,
            std::int64_t nc, std::span<const double> e, const Mat3& p2tr, RfStats& stats, bool correlation,
            std::string_view mode);

// rfwrit: the rotation-function file on unit (when above 0) and the summary
// on standard output; rf holds -RF; limits as makthe ordered them.
void rfwrit(std::int64_t unit, std::int64_t nr, std::span<const double> rf, const RfStats& stats,
            std::string_view mode, const std::array<double, 6>& limits, std::span<const std::int64_t> rowlen,
            std::int64_t nouter, std::span<const std::int64_t> rowcnt);

// rsearc: SEARch ROTAtion ... END (inside XRAY, after the two words).
void rsearc();

// ---- What the rotation searches (ROTAtion, DIREct) share ----
//
// Usual usage (a search's statement, its settings derived from these):
//   parse_block(prompt, [&] { ... own words ...; return rotation_search_keyword(s); });
//   "?": echo_angle_grid(s); ... own lines ...
//   open_search_output(s.output, ounit); ... angle_grid_too_large(s, cap) ...
//   AngleGrid g(s, routine);     // the rotations, timed
//   ... rf of every rotation ...; g.write(ounit, stats, s);
//   ClusterTable t = g.cluster_table(s, lunit);  // then its selfsym and prefix

// The settings both searches read alike, at their defaults.
struct RotationSearchSettings : ClusterListSettings {
  std::string output;  // OUTPut=: blank for none
  AngleLimits lim{};  // min1, max1, min2, max2, min3, max3
  std::string mode = "EULE";
  double delta = 0.0;
};

// One of their keywords (OUTPut, the angle limits of the three modes, DELTa,
// and cluster_list_keyword's); false when the word is none of them.
[[nodiscard]] bool rotation_search_keyword(RotationSearchSettings& s);

// The first lines of "?": the rule, the sampling method and its limits.
void echo_angle_grid(const RotationSearchSettings& s);

// The grid would hold `cap` rotations or more: refused before counting.
[[nodiscard]] bool angle_grid_too_large(const RotationSearchSettings& s, double cap);

// A file opened for formatted writing (unit 0 for a blank name); false when
// it could not be.
[[nodiscard]] bool open_search_output(const std::string& name, std::int64_t& unit);

// The CPU time of one step, reported as " ROUTINE: CPU-Time:  what=" at a
// TIMING_LEVEL above 0.
class SearchCpuStep {
 public:
  explicit SearchCpuStep(std::string_view routine);
  void report(std::string_view what) const;

 private:
  std::string_view routine_;
  bool on_;
  double start_;
};

// The angle grid of the settings (makthe's counting and storing passes, the
// limits ordered in place), timed as "generation of angle grid", and the
// rf list for the scan.
struct AngleGrid {
  AngleGrid(RotationSearchSettings& s, std::string_view routine);
  std::int64_t nr = 0, nouter = 0;
  HeapArray<double> a1, a2, a3, rf;
  HeapArray<std::int64_t> rowlen, rowcnt;
  // rfwrit of the scanned grid.
  void write(std::int64_t unit, const RfStats& stats, const RotationSearchSettings& s) const;
  // The clustering of its NLISt highest rotations (at most nr), without
  // self-symmetry, with a blank prefix.
  ClusterTable cluster_table(const RotationSearchSettings& s, std::int64_t lunit) const;
};

}  // namespace zeb
