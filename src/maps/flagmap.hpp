// The flag map of symmetry-independent grid points of a P1 map: its records, the exact grid arithmetic, the build, the FMAP statement and the value mapping.
#pragma once

// Usual usage (scripts, after EXPAnd of data to P1):
//   fmap symmetry=(-x+1/2,-y,z+1/2) ... usesymmetry=true action=build end
//   fmap rsobject=rho action=mapindependent end   ! rho obeys the flag map
// Readers of the flag map (peak search, minimum functions, translation
// search) check fmap_valid_for() first, then read fmstate().FlagMap: entry
// 0 (or below 1) an independent point, v >= 1 the linear index (from 1) of
// the independent point of its class.  Kernels take their state as an
// argument, so tests and benchmarks build on a FlagMapState of their own:
//   FlagMapState s;  s.FMUSESYM = true;  ... operators into s.FMSYMOP ...
//   fmbuild(s, FlagMapInput{na, nb, nc, brick, mask, nasu});
//   mapind(values, s.FlagMap.span(), true, true, false, 5, "FMAP");

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "services/heap_array.hpp"

namespace zeb {

constexpr std::int64_t SYMDENOM = 24;   // translation denominator of the FMAP operators and generators
constexpr std::int64_t FMMAXSYM = 192;  // FMAP operators
constexpr std::int64_t FMMAXADDL = 6;   // additional generators with their inverses

// The records fmptr, fmint, fmlog, fmsymm and fmaddl.
struct FlagMapState {
  HeapArray<std::int64_t> FlagMap;  // FMNPOINTS entries in linear grid order
  std::int64_t FMNSSV = 0;
  std::array<std::array<std::int64_t, 3>, 3> FMSSVEC{};
  std::array<std::int64_t, 3> FMSSMOD{};
  std::int64_t FMNA = 0, FMNB = 0, FMNC = 0, FMNINDEP = 0, FMNPOINTS = 0;
  std::array<std::int64_t, 6> FMBRICK{};  // lower a, upper a, lower b, upper b, lower c, upper c
  bool FMUSESYM = false, FMUSESS = false, FMUSEADDL = false, FMVALID = false;
  // Operators in the layout of the database list (capacity FMMAXSYM), with
  // the parser's companion matrices.
  std::vector<std::int64_t> FMSYMOP = std::vector<std::int64_t>(FMMAXSYM * 12, 0);
  std::vector<std::int64_t> FMSYMROTIT = std::vector<std::int64_t>(FMMAXSYM * 9, 0);
  std::int64_t FMNSYM = 1;
  std::vector<std::int64_t> FMADDLOP = std::vector<std::int64_t>(FMMAXADDL * 12, 0);
  std::vector<std::int64_t> FMADDLROTIT = std::vector<std::int64_t>(FMMAXADDL * 9, 0);
  std::int64_t FMNADDL = 0, FMNADDLALL = 0;
  FlagMapState();
};
FlagMapState& fmstate();
// The initial state (identity alone, nothing on, no flag map); with release
// the flag map's block goes back to the heap, else it is only forgotten.
void fmreset(FlagMapState& s, bool release);
// True when the flag map is valid and built for this grid.
[[nodiscard]] bool fmap_valid_for(std::int64_t na, std::int64_t nb, std::int64_t nc);
// True when the symmetry pass (USESymmetry) links points through an FMAP
// operator with a rotation: a symmetry of a Patterson map, not of a
// translation function, whose only symmetry are the allowed origin shifts.
[[nodiscard]] bool fmap_links_rotations(const FlagMapState& s);
// The refusals of the P1 map statements that read the flag map: a crystal
// of more than one operator, no flag map for its grid; a map that is not the
// whole cell stops the run.  False after a refusal.
[[nodiscard]] bool p1_flagmap_ready(std::string_view routine);

// ---- Exact grid arithmetic, in units of 1/L ----

// setcolfac: L = lcm(den, na, nb, nc) and (L/na, L/nb, L/nc, L/den);
// false when L or the images of the operators (entries up to 3 in
// magnitude) would not fit 64 bits.
[[nodiscard]] bool setcolfac(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t den, std::int64_t& L,
               std::array<std::int64_t, 4>& colfac, std::array<bool, 3>& gridmis);
// symequiv: the image of grid point p under operator k (from 1) of a list of
// the given capacity, each component in 0..L-1.
void symequiv(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t k, std::int64_t L,
              const std::array<std::int64_t, 4>& colfac, const std::array<std::int64_t, 3>& p,
              std::array<std::int64_t, 3>& image);
// The images of grid points under one operator of a list (k from 1, of the
// given capacity) on the grid of n points per axis, L and colfac from
// setcolfac.  A row whose terms are all whole grid steps (the usual case) is
// computed on the grid itself; any other row exactly in units of 1/L, where
// an image between grid points shows.
class GridImage {
 public:
  GridImage(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t k, std::int64_t L,
            const std::array<std::int64_t, 4>& colfac, const std::array<std::int64_t, 3>& n);
  // The image of grid point p as grid point q; false (its axes flagged in
  // gridmis, q's other axes set) between grid points.
  [[nodiscard]] bool operator()(const std::array<std::int64_t, 3>& p, std::array<std::int64_t, 3>& q,
                  std::array<bool, 3>& gridmis) const {
    bool on = true;
    for (std::size_t i = 0; i < 3; ++i) {
      if (direct_[i]) {
        q[i] = wrap(g_[i][0] * p[0] + g_[i][1] * p[1] + g_[i][2] * p[2] + h_[i], n_[i]);
        continue;
      }
      const std::int64_t v = wrap(a_[i][0] * p[0] + a_[i][1] * p[1] + a_[i][2] * p[2] + b_[i], L_);
      if (v % cf_[i] != 0) {
        gridmis[i] = true;
        on = false;
      } else {
        q[i] = v / cf_[i];
      }
    }
    return on;
  }

 private:
  static std::int64_t wrap(std::int64_t a, std::int64_t m) {
    const std::int64_t r = a % m;
    return r < 0 ? r + m : r;
  }
  std::int64_t L_;
  std::array<std::int64_t, 4> cf_;
  std::array<std::int64_t, 3> n_;
  std::array<std::array<std::int64_t, 3>, 3> a_{}, g_{};
  std::array<std::int64_t, 3> b_{}, h_{};
  std::array<bool, 3> direct_{};
};
// The images of operators 1..count of a list.
std::vector<GridImage> grid_images(std::span<const std::int64_t> ops, std::int64_t cap, std::int64_t count,
                                   std::int64_t L, const std::array<std::int64_t, 4>& colfac,
                                   const std::array<std::int64_t, 3>& n);
// One axis of mapfm2rhomask: p of a period n moved into lo..hi by at most
// one period, the lower copy where the brick holds both.
std::int64_t coremapfm2rhomask(std::int64_t p, std::int64_t n, std::int64_t lo, std::int64_t hi);
// mapfm2rhomask: a cell point into the brick (limits in FMBRICK order).
std::array<std::int64_t, 3> mapfm2rhomask(const std::array<std::int64_t, 3>& p, const std::array<std::int64_t, 3>& n,
                                          const std::array<std::int64_t, 6>& brick);

// ---- The build ----

struct FlagMapInput {
  std::int64_t na = 0, nb = 0, nc = 0;
  std::array<std::int64_t, 6> brick{};  // FMBRICK order
  std::span<const std::int64_t> rhomask;  // brick points, a fastest
  std::int64_t nasu = 0;                  // its non-zero entries (0: not checked)
  std::int64_t den = SYMDENOM;
};
// The flag map made anew from the switched-on sources and compressed;
// FMNINDEP set and FMVALID true.  False (FMVALID false, no flag map) when
// the grid's arithmetic would overflow, after the refusal.  A mask that
// disagrees with the operators stops the run.
[[nodiscard]] bool fmbuild(FlagMapState& s, const FlagMapInput& in);
// Adding the newest of the given generators: its translation reduced, a
// repeat dropped, the inverses rebuilt (restricted rotations removed with
// their errors); FMNADDLALL set.
void fmaddgen(FlagMapState& s);

// ---- Values through the flag map ----

// mapind: every dependent point of a map of the flag map's grid takes the
// value of its independent point, after the correlation check (check) and
// the class maximum (maxim); bail stops the run on a poor correlation.
void mapind(std::span<float> map, std::span<const std::int64_t> flagmap, bool check, bool maxim, bool bail,
            std::int64_t message_level, std::string_view routine);

// fmap: 0 initialise, below 0 release and initialise, above 0 one FMAP
// statement (the XRAY row, after EXPAnd).
void fmap(std::int64_t code);

}  // namespace zeb
