// The FFT settings records (grid spacing, blur, density cut-off, grid factors, memory, prime and padding rules), their FFT sub-statement, and the grid-length helpers built on them.
#pragma once

// Usual usage:
//   xfftin();                                   // defaults, at start-up and on XRAY RESEt
//   std::int64_t n = 13;
//   xprime(n, 1, 4, ioxfft().PRIME);            // n == 16: a multiple of 4 with no factor above 5
//   std::array<std::int64_t, 3> s{};
//   mfftcr(std::array<std::int64_t, 3>{24, 30, 40}, ioxfft().AVOID, s);   // s == {26, 31, 40}
// The FFT sub-statement of XRAY writes the fields; the grid choices, the FFT
// layer and the structure-factor FFT read them.

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/xsymm.hpp"

namespace zeb {

// Record `coxfft`.
struct CoXfft {
  double GRIDSIZE = 1.0 / 3.0;   // grid spacing as a fraction of MAPResolution (FFT GRIDsize=)
  double BSCALEFACTOR = 20.0;    // A^2 added to every B on the grid and removed from F (FFT BSCAlefactor=)
  double ELIMIT = 7.0;           // atomic density dropped below exp(-ELIMit) (FFT ELIMit=)
  double GRIDVOLUME = 0.0;       // cell volume / (na nb nc), written by each structure-factor FFT
  std::array<double, 3> BOXFACTOR{};  // m_a a*, m_b b*, m_c c*: box half-width per A of cut-off radius
};
CoXfft& coxfft();

// Record `ioxfft`.
struct IoXfft {
  std::int64_t XGRIDFACTOR = 1;   // the map grid along a is a multiple of it (FFT XGRIdfactor=)
  std::int64_t YGRIDFACTOR = 1;   // along b (FFT YGRIdfactor=)
  std::int64_t ZGRIDFACTOR = 1;   // along c (FFT ZGRIdfactor=)
  std::int64_t MEMORY = 500000;   // most grid points of one sub-lattice part (FFT MEMOry=, AUTOmemory)
  std::int64_t SEARCH_WORD = 0;   // handed, with the three words after it, to the translation search's FFT
  std::int64_t FFTBASE = 1;       // grid lengths are multiples of it; written only by fftprp
  std::int64_t PRIME = 5;         // largest prime factor of a grid length (FFT PRIMe=; default from fftprp)
  std::int64_t AVOID = 2;         // a storage extent it divides grows by one; <= 0 never (FFT AVOId=; from fftprp)
};
IoXfft& ioxfft();

// Record `loxfft`.
struct LoXfft {
  bool AUTOMEMORY = false;  // the structure-factor FFT may raise MEMOry (FFT AUTOmemory=)
};
LoXfft& loxfft();

// xfftin: every field to its default; PRIMe and AVOId come from fftprp, which also sets FFTBASE.
void xfftin();
// The FFT sub-statement of XRAY: the fields above, "?" their listing.
void xfft();

// True when n is a usable grid length: no prime factor above `prime` (1 is, 0 is not).
[[nodiscard]] bool fft_admissible(std::int64_t n, std::int64_t prime);

// xprime: n becomes the first admissible e >= n of the search that, when
// base > 1, steps e on to bring factor * e to a multiple of base (with factor
// 1: the smallest admissible multiple of base not below n).  False, with n
// unchanged, when the search finds none below 4 n base (then there is none
// for factor 1: a prime below 2, or a base with a prime factor above it).
[[nodiscard]] bool xprime(std::int64_t& n, std::int64_t factor, std::int64_t base, std::int64_t prime);

// mfftcr: storage extents s of a real grid of extents n that is transformed
// to half-complex along its first axis: s[0] = (n[0] + 3) / 2 complex values,
// s[i] = n[i]; with avoid > 0 every extent but the last that avoid divides
// grows by one; s[0] is then doubled to count reals.
void mfftcr(std::span<const std::int64_t> n, std::int64_t avoid, std::span<std::int64_t> s);

// ---- Grid choice ----
//
// Usual usage (a structure-factor FFT):
//   FftGrid g;
//   if (!xfgrid_auto(cell, mapres, true, g)) return;   // refused: MAPResolution, GRIDsize, PRIMe
//   if (!fft_grid_fine_enough(g.n, fft_index_limits(h, k, l, counted, ops, nsym))) return;

// One grid choice: full grid n, part grid m, sub-lattice factors f (n = f m),
// storage extents s of the first two axes of a part.
struct FftGrid {
  std::array<std::int64_t, 3> n{1, 1, 2}, m{1, 1, 2}, f{1, 1, 1};
  std::array<std::int64_t, 2> s{1, 1};
  std::int64_t parts() const { return f[0] * f[1] * f[2]; }
};

// The settings a grid choice needs: false, after the refusal through wrndie
// level -5 from "XFGRID", for MAPResolution 0, GRIDsize 0 or below, PRIMe
// below 2 (the dimension search would never end).
[[nodiscard]] bool fft_grid_settings_usable(double mapres);

// The points along an axis a grid may have (the map files' own bound).
constexpr std::int64_t GRID_AXIS_LIMIT = std::int64_t{1} << 31;
// The least grid counts trunc(edge / spacing + 1e-10) of the three edges at
// MAPResolution times GRIDsize; false, after the refusal through wrndie
// level -5 from "XFGRID" naming MAPResolution, when an axis would pass
// GRID_AXIS_LIMIT or one single-precision map over the grid would not fit in
// the memory of the machine: before any search for a grid or allocation.
[[nodiscard]] bool least_grid_counts(const std::array<double, 3>& edges, double mapres,
                                     std::array<std::int64_t, 3>& counts);

// xfgrid: the grid of cell edges a, b, c at MAPResolution mapres under the
// settings; false (nothing chosen) when fft_grid_settings_usable refuses.
[[nodiscard]] bool xfgrid(const std::array<double, 9>& cell, double mapres, FftGrid& grid);

// The AUTOmemory rule around xfgrid: MEMOry raised to 2000000 and, for a
// structure-factor call (sf) cut into 7 parts or more, raised again until the
// parts are fewer.  The raised MEMOry stays.
[[nodiscard]] bool xfgrid_auto(const std::array<double, 9>& cell, double mapres, bool sf, FftGrid& grid);

// The grid line and the extreme-factorization warning of a structure-factor call.
void xfgrid_messages(const FftGrid& grid);

// The largest |q_a|, |q_b|, |q_c| over the counted reflections (counted[r]
// true) and their mates q = R^T (h, k, l) under the first nsym operators of
// `symmop` (capacity XRMSYM): the indices that extraction and loading read.
std::array<std::int64_t, 3> fft_index_limits(std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                                             std::span<const std::int64_t> l, const std::vector<char>& counted,
                                             std::span<const std::int64_t> symmop, std::int64_t nsym);

// The grid check: false, after the first failing axis through wrndie level
// -5 from "XFGRCHK", when n along an axis is below 2 limit + 1.
[[nodiscard]] bool fft_grid_fine_enough(const std::array<std::int64_t, 3>& n, const std::array<std::int64_t, 3>& limit);

// |f| > 1e-10, the modulus formed only near the threshold (a hypot a
// reflection costs more than the transfer to the grid).
inline bool above_ft_threshold(std::complex<double> f) {
  const double q = std::norm(f);
  return q > 2e-20 || (q > 5e-21 && std::abs(f) > 1e-10);
}

// xfgrchk: the grid check of reflections 0..nrefl-1 counted by flag (mode
// true: sel[r] != 0) or by value (|values[r]| > 1e-10), mates under the
// database's operators included.
[[nodiscard]] bool xfgrchk(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t nrefl, bool mode,
             std::span<const std::int64_t> sel, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
             std::span<const std::int64_t> l, std::span<const std::complex<double>> values);

// ---- Structure factors and atomic derivatives by FFT ----
//
// Usual usage:
//   FftModel in{...};                       // reflections, atoms, classes, symmetry, cell
//   xfftup(false, false, 1, n, in, fcalc, {});        // F of atoms 1..n added to fcalc
//   xfftup(true, false, 1, n, in, dtdf, grads);       // dT/dx, dT/dy, dT/dz added (dtdf left scaled)
// The density of the model's atoms and their strict-NCS copies is put on a
// P1 grid with the blur BSCAlefactor, transformed, and every selected
// reflection gathered from its symmetry mates; no f'' (the caller adds it).

struct ScatCoef;

// What xfftup reads.  Per reflection: sel (nonzero selected), h, k, l.  Per
// list position (from 1): atom number and class.  Per atom (atom i at i-1):
// weight 1/m, x, y, z, b, q.  Crystal operators as in ixcryst().SYMMOP
// (capacity XRMSYM, translations in units of 1/den); strict-NCS operators
// x' = rot x + trans (rot by columns), the identity first.
struct FftModel {
  std::span<const std::int64_t> sel, h, k, l;
  std::span<const std::int64_t> list, classes;
  std::span<const double> weight, x, y, z, b, q;
  const ScatCoef* scat = nullptr;
  std::span<const std::int64_t> symmop;
  std::int64_t nsym = 1, den = 24;
  struct Ncs {
    CellMatrix rot{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> trans{};
  };
  std::vector<Ncs> ncs{Ncs{}};
  std::array<double, 9> cell{};   // a b c alpha beta gamma a* b* c*
  double mapres = 0.0, volume = 1.0;
  CellMatrix o2f{}, f2o{};
  bool lookup = true;
};

// The derivative accumulators (atom i at i-1), added to.  Coordinates: gx,
// gy, gz.  B mode: gx receives d/df', b d/dB, q d/dQ.
struct FftDerivs {
  std::span<double> gx, gy, gz, b, q;
};

// The exponential table of LOOKup: 4000 steps over 0 .. ELIMit + 3.
inline constexpr std::int64_t FFT_TABLE_SIZE = 4000;

// xflook: t[j] = exp(-j / s) for j = 0..n with s = (n - 1) / (ELIMit + 3); returns s.
double xflook(std::int64_t n, std::span<double> t);

// rhoini: the used part (p_a < m_a, p_b < m_b, m_c / 2 + 1 planes) of a
// part grid of storage s_a x s_b set to 0.
void rhoini(std::int64_t ma, std::int64_t mb, std::int64_t mc, std::int64_t sa, std::int64_t sb,
            std::span<std::complex<double>> grid);

// xfftup: with neither flag the structure factors of positions first..last
// are added to `values` for the selected reflections (their old value, too,
// is multiplied by the blur correction); with qdxyz or qdb `values` holds
// dT/dF (scaled in place) and the derivatives are added to d.  False when
// the call was refused (MAPResolution, the settings, an atom or strict-NCS
// copy beyond the grid's reach: nothing changed).
[[nodiscard]] bool xfftup(bool qdxyz, bool qdb, std::int64_t first, std::int64_t last, const FftModel& in,
            std::span<std::complex<double>> values, const FftDerivs& d);

// The model of an ASSOciate entry from the database, the coordinates, the
// strict-NCS operators and the set flags (TESTFLAGS as the selection).
struct SfEntry;
FftModel fft_route_model(const SfEntry& entry);

// The grid steps u = n (F x) of an orthogonal position x: F the orthogonal
// to fractional matrix, n the grid's points along a, b and c.
inline std::array<double, 3> grid_steps(const std::array<std::int64_t, 3>& n, const CellMatrix& f, double x, double y,
                                        double z) {
  std::array<double, 3> u{};
  for (std::size_t a = 0; a < 3; ++a) u[a] = static_cast<double>(n[a]) * (f[a] * x + f[a + 3] * y + f[a + 6] * z);
  return u;
}
// Grid steps u = ABC (x, y, z) of a position within GRID_AXIS_LIMIT of the
// origin on every axis: its nearest grid point, and that point's images
// under the symmetry operators, stay within the grid's integers.  The
// statements that place atoms on the grid refuse the others.
inline bool grid_steps_fit(const std::array<double, 3>& u) {
  const auto limit = static_cast<double>(GRID_AXIS_LIMIT);
  return std::abs(u[0]) <= limit && std::abs(u[1]) <= limit && std::abs(u[2]) <= limit;
}
// The refusal of such a position (wrndie level -5 from routine): "<what>:
// the grid point along a=<u> is above 2147483648" for its first axis that
// does not fit.  What an atom's refusal names: atom_on_grid_text
// (xray/database/xutil.hpp).
void refuse_off_grid(const std::array<double, 3>& u, std::string_view routine, std::string_view what);

// The visitor of the grid points near an atom.  u: the atom in part-grid
// steps (ABC times its position); the box of offsets o around the nearest
// point g reaches r_c along every axis (half-widths r_c times the box
// factors), capped at m steps each side.  For each offset (c outermost, a
// innermost) with r^2 = |abcinv (o + e)|^2 <= rc2 it calls
// f(oa, ob, oc, r2, dx, dy, dz), delta = (dx, dy, dz) the vector from the
// atom to the point in Angstrom; callers map g + o to their own indices.
struct GridNearAtom {
  std::array<std::int64_t, 3> g{};   // nearest grid point (halves away from zero)
  std::array<double, 3> e{};         // g - u
  std::array<std::int64_t, 3> lo{}, hi{};  // offset ranges
};
inline GridNearAtom grid_near_atom(const std::array<double, 3>& u, double rc, const std::array<double, 3>& boxfactor,
                                   const std::array<std::int64_t, 3>& m) {
  GridNearAtom b;
  for (std::size_t i = 0; i < 3; ++i) {
    b.g[i] = static_cast<std::int64_t>(std::round(u[i]));
    b.e[i] = static_cast<double>(b.g[i]) - u[i];
    const double w = rc * boxfactor[i] + 1e-10;
    // Capped before the conversion: a reach beyond any integer is the cap.
    const auto cap = static_cast<double>(m[i]);
    b.lo[i] = -static_cast<std::int64_t>(std::min(b.e[i] + w, cap));
    b.hi[i] = static_cast<std::int64_t>(std::min(w - b.e[i], cap));
  }
  return b;
}
template <class F>
inline void visit_grid_near_atom(const GridNearAtom& b, const CellMatrix& abcinv, double rc2, F&& f) {
  // delta = abcinv (o + e), stepped along a.
  const double c0x = abcinv[0], c0y = abcinv[1], c0z = abcinv[2];
  for (std::int64_t oc = b.lo[2]; oc <= b.hi[2]; ++oc) {
    const double wc = static_cast<double>(oc) + b.e[2];
    for (std::int64_t ob = b.lo[1]; ob <= b.hi[1]; ++ob) {
      const double wb = static_cast<double>(ob) + b.e[1];
      const double wa = static_cast<double>(b.lo[0]) + b.e[0];
      double dx = abcinv[0] * wa + abcinv[3] * wb + abcinv[6] * wc;
      double dy = abcinv[1] * wa + abcinv[4] * wb + abcinv[7] * wc;
      double dz = abcinv[2] * wa + abcinv[5] * wb + abcinv[8] * wc;
      for (std::int64_t oa = b.lo[0]; oa <= b.hi[0]; ++oa, dx += c0x, dy += c0y, dz += c0z) {
        const double r2 = dx * dx + dy * dy + dz * dz;
        if (r2 <= rc2) f(oa, ob, oc, r2, dx, dy, dz);
      }
    }
  }
}

// The row visitor: the same points as visit_grid_near_atom, a row along a
// at a time, with the Gaussians of an atom's form factor stepped instead of
// evaluated per point.  Usual usage (oa0..oa1 the row's points, e the
// values at oa0):
//   visit_atom_rows(alpha, rc2, box, grid_metric(abcinv), [&](ob, oc, oa0, oa1, GaussRow& r) {
//     for (oa = oa0; oa <= oa1; ++oa) { use r.e; r.e[k] *= r.d[k]; r.d[k] *= r.q[k]; }
//   });

// The metric of a part grid: M(i, j) = (step i) . (step j) in A^2, the steps
// being the columns of abcinv.
using GridMetric = std::array<std::array<double, 3>, 3>;

inline GridMetric grid_metric(const CellMatrix& abcinv) {
  GridMetric m{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t r = 0; r < 3; ++r) m[i][j] += abcinv[r + 3 * i] * abcinv[r + 3 * j];
  return m;
}

// ceil and floor of x as integers (|x| < 2^62): without SSE4.1 std::ceil is
// a call into the library.
inline std::int64_t ceil_to_int(double x) {
  const auto t = static_cast<std::int64_t>(x);
  return t + (static_cast<double>(t) < x ? 1 : 0);
}
inline std::int64_t floor_to_int(double x) {
  const auto t = static_cast<std::int64_t>(x);
  return t - (static_cast<double>(t) > x ? 1 : 0);
}

// The Gaussians exp(-alpha_k r^2) of one atom over the rows (ob, oc) of the
// points within rc of it, without an exponential per point: along a row the
// value steps by a ratio that itself steps by a constant factor (r^2 is
// quadratic in the offsets); the value and ratios at a reference column
// step the same way from row to row and from column to column (it follows
// the rows' first points), and at oa = 0 from plane to plane, from nine
// exponentials per Gaussian.  For each row with points it calls row(ob, oc,
// oa0, oa1, e, d, q): e the values at oa0, d their ratios to oa0 + 1, q the
// factor of the ratios per step.  False, with nothing called, when a value
// over the box could leave the range of a double (then the caller takes
// every point's exponential).  The AVX2 build of the FFT's row kernels
// (xfftrows_avx2.cpp) repeats it operation for operation: a change here
// goes there too, or the builds part (Units/FftRowUnits).
struct GaussRow {
  std::array<double, 5> e, d, q;
};
template <class Row>
[[nodiscard]] bool visit_atom_rows(const std::array<double, 5>& alpha, double rc2, const GridNearAtom& box, const GridMetric& M,
                     Row&& row) {
  auto r2_of = [&](double ta, double tb, double tc) {
    return M[0][0] * ta * ta + M[1][1] * tb * tb + M[2][2] * tc * tc +
           2.0 * (M[0][1] * ta * tb + M[0][2] * ta * tc + M[1][2] * tb * tc);
  };
  // Every value and ratio stepped is exp(-alpha x) with |x| at most the
  // largest r^2 over the box widened by a step, found at one of its corners.
  double far2 = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    std::array<double, 3> t{};
    for (std::size_t i = 0; i < 3; ++i)
      t[i] = static_cast<double>((corner >> i & 1) != 0 ? box.hi[i] + 1 : box.lo[i] - 1) + box.e[i];
    far2 = std::max(far2, r2_of(t[0], t[1], t[2]));
  }
  double amax = 0.0;
  for (double a : alpha) amax = std::max(amax, a);
  if (!(amax * far2 < 600.0)) return false;
  const double ea = box.e[0];
  GaussRow g{};
  std::array<double, 5> qb{}, pab{}, ipab{}, iqa{};
  #pragma GCC unroll 5
  for (std::size_t k = 0; k < 5; ++k) {
    g.q[k] = std::exp(-2.0 * alpha[k] * M[0][0]);
    qb[k] = std::exp(-2.0 * alpha[k] * M[1][1]);
    pab[k] = std::exp(-2.0 * alpha[k] * M[0][1]);
    ipab[k] = 1.0 / pab[k];
    iqa[k] = 1.0 / g.q[k];
  }
  // The values at (0, lo_b, oc) and their ratios along a (da forward, ba
  // backward) and b, stepped plane by plane from the first.
  std::array<double, 5> e0{}, db{}, da{}, ba{}, pe{}, pdb{}, pda{}, pba{}, dc{}, qc{}, pbc{}, pac{}, ipac{};
  {
    const double tc = static_cast<double>(box.lo[2]) + box.e[2];
    const double tb0 = static_cast<double>(box.lo[1]) + box.e[1];
    const double r00 = r2_of(ea, tb0, tc);
    const double sb = r2_of(ea, tb0 + 1.0, tc) - r00, sa = r2_of(ea + 1.0, tb0, tc) - r00,
                 sm = r2_of(ea - 1.0, tb0, tc) - r00, sc = r2_of(ea, tb0, tc + 1.0) - r00;
    #pragma GCC unroll 5
    for (std::size_t k = 0; k < 5; ++k) {
      pe[k] = std::exp(-alpha[k] * r00);
      pdb[k] = std::exp(-alpha[k] * sb);
      pda[k] = std::exp(-alpha[k] * sa);
      pba[k] = std::exp(-alpha[k] * sm);
      dc[k] = std::exp(-alpha[k] * sc);
      qc[k] = std::exp(-2.0 * alpha[k] * M[2][2]);
      pbc[k] = std::exp(-2.0 * alpha[k] * M[1][2]);
      pac[k] = std::exp(-2.0 * alpha[k] * M[0][2]);
      ipac[k] = 1.0 / pac[k];
    }
  }
  // The rows' ends, a chunk of rows ahead of their stepping: their square
  // roots and divisions then overlap instead of waiting on each other.
  constexpr std::int64_t kChunk = 16;
  std::int64_t ends[kChunk][2];
  for (std::int64_t oc = box.lo[2]; oc <= box.hi[2]; ++oc) {
    const double tc = static_cast<double>(oc) + box.e[2];
    // e0, da, ba, db: the values and ratios at (ref, ob, oc), ref from 0.
    e0 = pe, db = pdb, da = pda, ba = pba;
    std::int64_t ref = 0;
    #pragma GCC unroll 5
    for (std::size_t k = 0; k < 5; ++k) {
      pe[k] *= dc[k];
      dc[k] *= qc[k];
      pdb[k] *= pbc[k];
      pda[k] *= pac[k];
      pba[k] *= ipac[k];
    }
    for (std::int64_t ob0 = box.lo[1]; ob0 <= box.hi[1]; ob0 += kChunk) {
      const std::int64_t nrow = std::min(kChunk, box.hi[1] - ob0 + 1);
      for (std::int64_t j = 0; j < nrow; ++j) {
        const double tb = static_cast<double>(ob0 + j) + box.e[1];
        // r^2 = M_aa ta^2 + 2 b1 ta + c0 along the row.
        const double b1 = M[0][1] * tb + M[0][2] * tc;
        const double c0 = M[1][1] * tb * tb + M[2][2] * tc * tc + 2.0 * M[1][2] * tb * tc;
        const double disc = b1 * b1 - M[0][0] * (c0 - rc2);
        ends[j][0] = 1, ends[j][1] = 0;
        if (disc >= 0.0) {
          const double root = std::sqrt(disc);
          ends[j][0] = std::max(box.lo[0], ceil_to_int((-b1 - root) / M[0][0] - ea));
          ends[j][1] = std::min(box.hi[0], floor_to_int((-b1 + root) / M[0][0] - ea));
        }
      }
      for (std::int64_t j = 0; j < nrow; ++j) {
        const std::int64_t oa0 = ends[j][0], oa1 = ends[j][1];
        if (oa0 <= oa1) {
          // The reference column follows the rows' first points.
          for (; ref < oa0; ++ref)
            #pragma GCC unroll 5
            for (std::size_t k = 0; k < 5; ++k) {
              e0[k] *= da[k];
              da[k] *= g.q[k];
              ba[k] *= iqa[k];
              db[k] *= pab[k];
            }
          for (; ref > oa0; --ref)
            #pragma GCC unroll 5
            for (std::size_t k = 0; k < 5; ++k) {
              e0[k] *= ba[k];
              ba[k] *= g.q[k];
              da[k] *= iqa[k];
              db[k] *= ipab[k];
            }
          g.e = e0;
          g.d = da;
          row(ob0 + j, oc, oa0, oa1, g);
        }
        #pragma GCC unroll 5
        for (std::size_t k = 0; k < 5; ++k) {
          e0[k] *= db[k];
          db[k] *= qb[k];
          da[k] *= pab[k];
          ba[k] *= ipab[k];
        }
      }
    }
  }
  return true;
}

}  // namespace zeb
