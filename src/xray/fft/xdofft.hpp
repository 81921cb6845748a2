// The FT operators of DO: structure factors to a map on the brick (xdoft) and a map back to structure factors (xdoift).
#pragma once

// Usual usage (after xray_map_prepare(), with F the FT argument per reflection):
//   MapFtLayout g = map_ft_layout();
//   xdoft(g, h, k, l, f, rho.re.span(), rho.im.span());     // rho at the asymmetric-unit points
//   xdoift(g, rho.re.span(), rho.im.span(), h, k, l, out);   // F of every reflection
// A Hermitian map (real, F(-h) = conj F(h)) goes through the half-complex
// transforms (in single precision, as the map is stored, on the undivided
// grid), an anomalous one through the complex transform.  On a grid
// divided into sub-lattices the inverse runs one transform per sub-lattice
// and the forward one per coset of indices (one per Friedel pair of cosets
// when Hermitian).  Both leave their target as it was when a transform fails.

#include <array>
#include <complex>
#include <cstdint>
#include <span>

namespace zeb {

// The grid, brick, mask and symmetry a transform works on.
struct MapFtLayout {
  std::array<std::int64_t, 3> n{}, sub{}, factor{1, 1, 1};
  std::array<std::int64_t, 6> brick{};  // lower a b c, upper a b c
  std::span<const std::int64_t> mask;
  std::int64_t nsym = 1, den = 24;
  std::span<const std::int64_t> symmop, symmrotit;  // capacity XRMSYM
  bool hermitian = true;
  double volume = 1.0;
};
// The database's layout (valid after the map asymmetric unit was defined).
MapFtLayout map_ft_layout();

// rho(x) = 1/V sum over h and its mates of F(h) exp(-2 pi i h x) at every
// point of nonzero mask; im is not touched when hermitian.  The grid check
// runs first ("XDOFT").  False when refused or a transform failed.
[[nodiscard]] bool xdoft(const MapFtLayout& g, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::span<const std::complex<double>> f, std::span<float> re,
           std::span<float> im);
// F(h) = V/N sum over the cell of rho(x) exp(+2 pi i h x) for every
// reflection, from the asymmetric-unit points weighted by 1/mask; im is not
// read when hermitian.  False (out unchanged) when a transform failed.
[[nodiscard]] bool xdoift(const MapFtLayout& g, std::span<const float> re, std::span<const float> im,
            std::span<const std::int64_t> h, std::span<const std::int64_t> k, std::span<const std::int64_t> l,
            std::span<std::complex<double>> out);

}  // namespace zeb
