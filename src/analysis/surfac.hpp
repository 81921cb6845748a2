// Accessible surface and contact areas of atoms by slicing their probe-grown spheres with planes (SURFace).
#pragma once

// Usual usage (scripts): SURFace SELEction=( ... ) MODE=ACCEss RH2O=1.6
// ACCUracy=0.05 RADIus=SIGMa END, then the areas are the RMSD atom property.
// The computation alone:
//   SurfaceOptions o;  o.probe = 1.4;
//   std::vector<double> area(n);
//   SurfaceStats s = surfa2(x, y, z, r, o, area);

#include <cstdint>
#include <span>

namespace zeb {

struct SurfaceOptions {
  double probe = 1.6;      // probe radius, Angstrom
  double accuracy = 0.05;  // half the plane spacing over the smallest grown radius
  bool contact = false;    // contact area (scaled to the bare sphere) instead of accessible area
  bool all_pairs = false;  // test every pair of circles of a plane (the reference of the grid)
};

struct SurfaceStats {
  double spacing = 0.0;       // distance between planes
  std::int64_t planes = 0;    // number of planes
  std::int64_t covered = 0;   // circles found covered while their arc list was full
  std::int64_t merges = 0;    // merges of full arc lists
  bool too_many = false;      // the spacing asked for 10^9 planes or more: none computed
};

// Areas of n spheres (centres x, y, z, radii r; element k at [k]) into area.
// Arc lists grow when a circle is cut into many exposed pieces; pairs of
// circles are found through a 2-D cell grid per plane, visited in list order.
SurfaceStats surfa2(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                    std::span<const double> r, const SurfaceOptions& o, std::span<double> area);

// Sorts n keys ascending in place and sets tags[k] to the position (1-based)
// that sorted key k had before; tags are set to 1..n first.
void sortag(std::span<double> keys, std::span<std::int64_t> tags);

// The SURFace statement (top-level keyword SURF).
void surfac();

}  // namespace zeb
