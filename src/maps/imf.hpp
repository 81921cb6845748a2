// The image-seeking minimum function of a P1 Patterson map from known sites (IMF).
#pragma once

// Usual usage (scripts, FMAP built with the crystal's operators, the IMF map
// filled beforehand, e.g. with a large constant):
//   do (imfm = 1e10) (all)
//   imf patmap=patt imfmap=imfm atom=( name HG ) end
// Kernel (tests, benchmarks): sites as fractional positions and weights.
//   std::vector<ImfSite> sites{{{0.1, 0.2, 0.3}, 80.0}};
//   calcimfmap(patt, imfm, flagmap, {na, nb, nc}, sites, ops, FMMAXSYM, nsym, false, false);

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zeb {

struct ImfSite {
  std::array<double, 3> frac{};
  double weight = 1.0;
};

// setsymflags: flags[l-1] 0 for an operator whose rotation part is new,
// else the first earlier operator with the same rotation; returns the
// number of operators per distinct rotation (0: the count is no multiple).
std::int64_t setsymflags(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym,
                         std::vector<std::int64_t>& flags);

// The sweep: every independent point (every point with chkindep) lowered
// to the minimum over sites and used operators of the Patterson value at
// the vector from the site's image to the point.  False when an image of a
// corner falls between grid points (nothing is then changed for that site).
[[nodiscard]] bool calcimfmap(std::span<const float> patt, std::span<float> imfmap, std::span<const std::int64_t> flagmap,
                const std::array<std::int64_t, 3>& n, const std::vector<ImfSite>& sites,
                std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t nsym, bool unit_weights,
                bool chkindep);

// The IMF statement; scratch holds one selection flag per atom.
void imf(std::span<std::int64_t> scratch);

}  // namespace zeb
