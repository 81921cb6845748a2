// Density averaging over non-crystallographic copies: grid operators, mask
// extent and transformation, interpolation between copies, the AVERage statement.
#pragma once

// Usual usage (scripts): XRAY ... MASK TO=M SELEction=( segid A ) AVERaging-mode=TRUE END
//   AVERage FROM=RHO GROUp MASK=M MATRix ... TRANslation=(0 0 0) END
//                    GROUp MATRix ... TRANslation=(...) END END       ! $AV_CORR, $AV_CORR_OP_n
// Code that needs the box of a mask on the molecule:
//   const MaskGrid g = mask_grid_of_database();
//   AvBox box;
//   mskdim(g, mask, AvOperator{}, {0, 0, 0}, 2.0, box);
// An operator carries a point x of the first copy onto its copy, x' = R x + t
// (orthogonal Angstrom).  Grid operators (premat) hold, per symmetry operator k,
// A_k (3 x 3) and b_k in 12 doubles: A_k(i, j) at 12 (k-1) + 4 (i-1) + (j-1),
// b_k(i) at 12 (k-1) + 4 (i-1) + 3.

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "maps/xmask.hpp"

namespace zeb {

inline constexpr std::int64_t MXMAVG = 200;  // averaging groups

struct AvOperator {
  std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major: (i, j) at 3 (i-1) + (j-1)
  std::array<double, 3> t{};                          // Angstrom
};

// Grid limits of a box: lower and upper a, b, c (inclusive).
struct AvBox {
  std::int64_t amin = 0, amax = 0, bmin = 0, bmax = 0, cmin = 0, cmax = 0;
  std::int64_t size() const { return (amax - amin + 1) * (bmax - bmin + 1) * (cmax - cmin + 1); }
};

// premat: the grid operators of op (its inverse with `inverse`) for every
// symmetry operator, the determinant check and, at MESSAGE_LEVEL above 10, the listing.
void premat(const MaskGrid& g, const AvOperator& op, bool inverse, std::span<double> matw);

// The representative in the map asymmetric unit of any grid point: the brick
// index and the symmetry operator that carries the point there (0 for the
// direct test).  One table over the cell holds the first qualifying operator.
class AsuFold {
 public:
  explicit AsuFold(const MaskGrid& g);
  // Direct test, then the operators from 1: false when none qualifies.
  [[nodiscard]] bool find(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& index) const;
  // The operators alone (no direct test): index, operator and point in the brick.
  [[nodiscard]] bool by_operator(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& index, std::int64_t& op,
                   std::array<std::int64_t, 3>& rep) const;
  // The first cell point (a fastest) that no operator brings into the unit:
  // the unit does not fit the operators.  Empty when every point has an image.
  [[nodiscard]] std::optional<std::array<std::int64_t, 3>> first_without_image() const;

 private:
  const MaskGrid& g_;
  std::vector<std::int32_t> op_;  // per cell point: first qualifying operator, 0 for none
  std::vector<std::int64_t> at_;  // and the brick index it lands on
};

// mskdim: the grid box of the mask's inside points unfolded onto the molecule,
// moved by op about centre (Angstrom) and widened by the cushion (Angstrom).
void mskdim(const MaskGrid& g, std::span<const float> mask, const AvOperator& op, const std::array<double, 3>& centre,
            double cushion, AvBox& box);

// msktrn: moves the mask (and the map when `map` is not empty) by op about
// centre over the box; boxmask (and boxmap) hold box.size() values.  False,
// nothing written, after refuse_asu_misfit when the unit does not fit the
// operators.
[[nodiscard]] bool msktrn(const MaskGrid& g, std::span<float> mask, std::span<float> map, const AvOperator& op,
            const std::array<double, 3>& centre, const AvBox& box, std::span<float> boxmask, std::span<float> boxmap);

// mavint: mode "FORW" adds the source interpolated at the images of the
// mask's points into dest (count + 1, work = the value) and returns the
// correlation with the source at the points; "BACK" writes the interpolated
// value into dest and returns 0.
double mavint(const MaskGrid& g, const AsuFold& fold, std::span<const float> source, std::span<const float> mask,
              std::span<const double> matw, std::span<float> dest, std::span<std::int64_t> count,
              std::span<float> work, std::string_view mode);

// mskcpy: to = from over the brick.
void mskcpy(std::span<const float> from, std::span<float> to);
// mavden: avg /= count at the points of the unit inside the mask.
void mavden(const MaskGrid& g, std::span<const float> mask, std::span<float> avg, std::span<const std::int64_t> count);

// xmaver2: averages map over the groups (masks[0] required; an empty span:
// the first mask moved by the group's operator), declares $AV_CORR_OP_g and
// $AV_CORR.  A unit that does not fit the operators refuses it once
// (refuse_asu_misfit), the map and the symbols as they were.
void xmaver2(const MaskGrid& g, std::span<float> map, std::span<const std::span<const float>> masks,
             std::span<const AvOperator> ops, std::span<float> avg, std::span<std::int64_t> count,
             std::span<double> matw);

// The AVERage sub-statement of XRAY (after the keyword).
void xmaver();

}  // namespace zeb
