// The FFT settings and their sub-statement, the grid choice, and structure factors and atomic derivatives by FFT.
#include "xray/fft/xfft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "energy/ncs.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "services/constants.hpp"
#include "services/cpu_unit.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/fft/fft.hpp"
#include "xray/fft/xfftrows.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

CoXfft& coxfft() {
  static CoXfft r;
  return r;
}
IoXfft& ioxfft() {
  static IoXfft r;
  return r;
}
LoXfft& loxfft() {
  static LoXfft r;
  return r;
}

void xfftin() {
  coxfft() = CoXfft{};
  ioxfft() = IoXfft{};
  loxfft() = LoXfft{};
  std::int64_t base = 0;  // fftprp records it in FFTBASE itself
  fftprp(base, ioxfft().PRIME, ioxfft().AVOID);
}

bool fft_admissible(std::int64_t n, std::int64_t prime) {
  std::int64_t q = n;
  for (std::int64_t p = std::min(n, prime); p >= 2; --p)
    while (q % p == 0) q /= p;
  return q == 1;
}

bool xprime(std::int64_t& n, std::int64_t factor, std::int64_t base, std::int64_t prime) {
  // With factor 1 an answer, when there is one, lies below 2 max(n, base); the
  // bound ends the search for any factor.
  const std::int64_t bound = 4 * std::max<std::int64_t>(n, 1) * std::max<std::int64_t>(base, 1);
  for (std::int64_t e = n; e <= bound; ++e) {
    if (base > 1) {
      const std::int64_t r = (factor * e) % base;
      if (r != 0) e += base - r;
    }
    if (fft_admissible(e, prime)) {
      n = e;
      return true;
    }
  }
  return false;
}

void mfftcr(std::span<const std::int64_t> n, std::int64_t avoid, std::span<std::int64_t> s) {
  const std::size_t d = n.size();
  if (d == 0) return;
  s[0] = (n[0] + 3) / 2;
  for (std::size_t i = 1; i < d; ++i) s[i] = n[i];
  if (avoid > 0)
    for (std::size_t i = 0; i + 1 < d; ++i)
      if (s[i] % avoid == 0) ++s[i];
  s[0] *= 2;
}

// ---- Grid choice ----

namespace {

// The smallest admissible length not below n0 (even when `even`); the
// settings check has made sure that PRIMe is 2 or more.
std::int64_t admissible_from(std::int64_t n0, bool even, std::int64_t prime) {
  std::int64_t n = std::max<std::int64_t>(n0, even ? 2 : 1);
  while ((even && n % 2 != 0) || !fft_admissible(n, prime)) ++n;
  return n;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

bool fft_grid_settings_usable(double mapres) {
  if (mapres == 0.0) {
    wrndie(-5, "XFGRID", "MAPResolution is not set.");
    return false;
  }
  if (!(coxfft().GRIDSIZE > 0.0)) {
    wrndie(-5, "XFGRID", "FFT GRIDsize must be above 0.");
    return false;
  }
  if (ioxfft().PRIME < 2) {
    wrndie(-5, "XFGRID", "FFT PRIMe must be 2 or more.");
    return false;
  }
  return true;
}

bool least_grid_counts(const std::array<double, 3>& edges, double mapres, std::array<std::int64_t, 3>& counts) {
  const double spacing = coxfft().GRIDSIZE * mapres;
  const std::string keyword = "MAPResolution=" + number_text(mapres);
  std::array<double, 3> want{};
  for (std::size_t i = 0; i < 3; ++i) want[i] = edges[i] / spacing + 1e-10;
  if (!fits_memory(std::max(want[0], 1.0) * std::max(want[1], 1.0) * std::max(want[2], 1.0), 4.0, "XFGRID",
                   keyword + " (one map over the grid)"))
    return false;
  const char* axis[3] = {": NA", ": NB", ": NC"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<std::int64_t> n = checked_int(want[i], 0, GRID_AXIS_LIMIT, "XFGRID", keyword + axis[i]);
    if (!n) return false;
    counts[i] = *n;
  }
  return true;
}

bool xfgrid(const std::array<double, 9>& cell, double mapres, FftGrid& grid) {
  if (!fft_grid_settings_usable(mapres)) return false;
  const IoXfft& io = ioxfft();
  std::array<std::int64_t, 3> raw{};
  if (!least_grid_counts({cell[0], cell[1], cell[2]}, mapres, raw)) return false;
  FftGrid g;
  for (std::size_t i = 0; i < 3; ++i) g.m[i] = admissible_from(raw[i], i == 2, io.PRIME);
  // Cut c first, then b, then a, until one part fits MEMOry; an axis of
  // fewer than 5 points is cut no further.
  while (io.MEMORY < g.m[0] * g.m[1] * g.m[2]) {
    std::size_t axis = 3;
    for (std::size_t i : {2u, 1u, 0u})
      if (g.m[i] >= 5) {
        axis = i;
        break;
      }
    if (axis == 3) break;
    ++g.f[axis];
    g.m[axis] = admissible_from(ceil_div(raw[axis], g.f[axis]), axis == 2, io.PRIME);
  }
  for (std::size_t i = 0; i < 3; ++i) g.n[i] = g.f[i] * g.m[i];
  for (std::size_t i = 0; i < 2; ++i) g.s[i] = (io.AVOID >= 1 && g.m[i] % io.AVOID == 0) ? g.m[i] + 1 : g.m[i];
  grid = g;
  return true;
}

bool xfgrid_auto(const std::array<double, 9>& cell, double mapres, bool sf, FftGrid& grid) {
  IoXfft& io = ioxfft();
  const bool automem = loxfft().AUTOMEMORY;
  for (;;) {
    if (automem && io.MEMORY < 2000000) {
      io.MEMORY = 2000000;
      wrout(" %XFFT-AUTOmem: increasing memory allocation to " + ff::I(io.MEMORY, 10));
    }
    if (!xfgrid(cell, mapres, grid)) return false;
    if (!automem || !sf || grid.parts() < 7) return true;
    io.MEMORY = static_cast<std::int64_t>(static_cast<double>(grid.parts()) * static_cast<double>(io.MEMORY) / 6.0);
    if (timer().MESSAGE_LEVEL >= 5) wrout(" %XFFT-AUTOmem: increasing memory allocation to " + ff::I(io.MEMORY, 10));
  }
}

void xfgrid_messages(const FftGrid& g) {
  if (timer().MESSAGE_LEVEL < 5) return;
  wrout(" XFFT: using grid [" + ff::I(g.n[0], 4) + "," + ff::I(g.n[1], 4) + "," + ff::I(g.n[2], 4) +
        "] and sublattice [" + ff::I(g.m[0], 4) + "(" + ff::I(g.s[0], 4) + ")," + ff::I(g.m[1], 4) + "(" +
        ff::I(g.s[1], 4) + ")," + ff::I(g.m[2], 4) + "]");
  if (g.parts() <= 12) return;
  const std::string stars = " " + std::string(53, '*');
  wrout(stars);
  wrndie(1, "XFFT", "Warning: Extreme factorization of FFT.");
  wrout(" %XFFT: Factorization of FFT=" + ff::I(g.parts(), 6));
  wrout(" %XFFT: This may cause excessive CPU time usage.");
  wrout(" %XFFT: Resubmit with larger XRAY FFT MEMOry specification.");
  wrout(" %XFFT: Recommendation: MEMOry=" +
        ff::I(static_cast<std::int64_t>(static_cast<double>(g.parts()) * static_cast<double>(ioxfft().MEMORY) / 12.0),
              12) +
        " or larger.");
  wrout(stars);
}

void refuse_off_grid(const std::array<double, 3>& u, std::string_view routine, std::string_view what) {
  refuse_beyond(u, GRID_AXIS_LIMIT, routine, what, "the grid point");
}

std::array<std::int64_t, 3> fft_index_limits(std::span<const std::int64_t> h, std::span<const std::int64_t> k,
                                             std::span<const std::int64_t> l, const std::vector<char>& counted,
                                             std::span<const std::int64_t> symmop, std::int64_t nsym) {
  std::array<std::int64_t, 3> lim{};
  auto op = [&](std::int64_t s, std::int64_t i, std::int64_t j) {
    return symmop[static_cast<std::size_t>((s - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
  };
  for (std::int64_t s = 1; s <= std::max<std::int64_t>(nsym, 1); ++s) {
    std::array<std::array<std::int64_t, 3>, 3> r{};  // r[j][i] = R(i, j): column j of R is row j of R^T
    for (std::int64_t i = 0; i < 3; ++i)
      for (std::int64_t j = 0; j < 3; ++j)
        r[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] =
            nsym >= 1 ? op(s, i + 1, j + 1) : (i == j ? 1 : 0);
    for (std::size_t q = 0; q < counted.size(); ++q) {
      if (!counted[q]) continue;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::int64_t v = r[j][0] * h[q] + r[j][1] * k[q] + r[j][2] * l[q];
        lim[j] = std::max(lim[j], std::abs(v));
      }
    }
  }
  return lim;
}

bool fft_grid_fine_enough(const std::array<std::int64_t, 3>& n, const std::array<std::int64_t, 3>& limit) {
  static constexpr const char* kAxis[3] = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    if ((n[i] - 1) / 2 < limit[i]) {
      wrndie(-5, "XFGRCHK", std::string("Grid in ") + kAxis[i] + "-direction too coarse (FFT GRID or MAPRes).");
      return false;
    }
  }
  return true;
}

bool xfgrchk(std::int64_t na, std::int64_t nb, std::int64_t nc, std::int64_t nrefl, bool mode,
             std::span<const std::int64_t> sel, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
             std::span<const std::int64_t> l, std::span<const std::complex<double>> values) {
  std::vector<char> counted(static_cast<std::size_t>(std::max<std::int64_t>(nrefl, 0)), 0);
  for (std::size_t r = 0; r < counted.size(); ++r)
    counted[r] = mode ? sel[r] != 0 : above_ft_threshold(values[r]);
  const XCrystI& x = ixcryst();
  return fft_grid_fine_enough({na, nb, nc}, fft_index_limits(h, k, l, counted, x.SYMMOP, x.NSYMOP));
}

// ---- Structure factors and atomic derivatives by FFT ----

double xflook(std::int64_t n, std::span<double> t) {
  const double step = static_cast<double>(n - 1) / (coxfft().ELIMIT + 3.0);
  for (std::int64_t j = 0; j <= n; ++j) t[static_cast<std::size_t>(j)] = std::exp(-static_cast<double>(j) / step);
  return step;
}

void rhoini(std::int64_t ma, std::int64_t mb, std::int64_t mc, std::int64_t sa, std::int64_t sb,
            std::span<std::complex<double>> grid) {
  for (std::int64_t c = 0; c <= mc / 2; ++c)
    for (std::int64_t b = 0; b < mb; ++b) {
      std::complex<double>* row = &grid[static_cast<std::size_t>(sa * (b + sb * c))];
      std::fill(row, row + ma, std::complex<double>{});
    }
}

namespace {

enum class EsMode { density, coordinates, bfactor };

// The per-call geometry of a part.
struct PartGeometry {
  FftGrid grid;
  CellMatrix abc{}, abcinv{};
  std::array<double, 3> box{};
};

// The terms of one atom: amplitudes A_k, exponents alpha_k, widths b'_k,
// the cut-off rc^2.  k = 0 is the constant term.
struct AtomTerms {
  std::array<double, 5> A{}, alpha{}, bp{}, unit{};  // unit: A_k / Q (the amplitude at unit occupancy)
  double rc2 = 0.0;
};

AtomTerms atom_terms(const ScatCoef& sc, std::int64_t cls, double b, double q, double w) {
  const CoXfft& c = coxfft();
  AtomTerms t;
  t.bp[0] = c.BSCALEFACTOR + b;
  t.unit[0] = (sc.c(cls) + sc.fp(cls)) * std::pow(FOURPI / t.bp[0], 1.5) * w;
  for (std::size_t k = 1; k < 5; ++k) {
    t.bp[k] = sc.b[k - 1](cls) + c.BSCALEFACTOR + b;
    t.unit[k] = sc.a[k - 1](cls) * std::pow(FOURPI / t.bp[k], 1.5) * w;
  }
  for (std::size_t k = 0; k < 5; ++k) {
    t.A[k] = t.unit[k] * q;
    t.alpha[k] = TWOPI * TWOPI / t.bp[k];
    t.rc2 = std::max(t.rc2, (std::log(std::max(std::abs(t.A[k]), 1e-10)) + c.ELIMIT) / t.alpha[k]);
  }
  return t;
}

std::int64_t wrap(std::int64_t v, std::int64_t m) {
  // Most indices are within one period of the range: no division for them.
  if (v >= 0 && v < m) return v;
  if (v < 0 && v >= -m) return v + m;
  const std::int64_t r = v % m;
  return r < 0 ? r + m : r;
}

// What fftes2 adds to in the derivative modes: the copy's gradient (or, in
// the B mode, gx its f' derivative) and the B and Q accumulators.
struct EsOut {
  std::span<double> gx, gy, gz, b, q;
};

// The part grid as the spreading and the gathering see it: the real value
// at (a, b, c) of the plane-pair packing, reached through the wrapped a, b
// and c of the current atom's box (ia[o + m_a] = wrap(g_a + o, m_a)).
class PartPoints {
 public:
  PartPoints(const FftGrid& g, std::span<std::complex<double>> grid)
      : rho_(reinterpret_cast<double*>(grid.data())), ma_(g.m[0]), mb_(g.m[1]), mc_(g.m[2]), sa_(g.s[0]),
        sb_(g.s[1]), ia_(static_cast<std::size_t>(2 * ma_ + 1)), ib_(static_cast<std::size_t>(2 * mb_ + 1)),
        ic_(static_cast<std::size_t>(2 * mc_ + 1)) {}
  // The wrapped indices of the box around the next atom.
  void aim(const GridNearAtom& box) {
    for (std::int64_t o = box.lo[0]; o <= box.hi[0]; ++o) ia_[static_cast<std::size_t>(o + ma_)] = wrap(box.g[0] + o, ma_);
    for (std::int64_t o = box.lo[1]; o <= box.hi[1]; ++o) ib_[static_cast<std::size_t>(o + mb_)] = wrap(box.g[1] + o, mb_);
    for (std::int64_t o = box.lo[2]; o <= box.hi[2]; ++o) ic_[static_cast<std::size_t>(o + mc_)] = wrap(box.g[2] + o, mc_);
  }
  // The row (ob, oc) of the box: its point oa is line[2 * cols()[oa]].
  double* line(std::int64_t ob, std::int64_t oc) const {
    const std::int64_t c = ic_[static_cast<std::size_t>(oc + mc_)];
    return rho_ + 2 * sa_ * (ib_[static_cast<std::size_t>(ob + mb_)] + sb_ * (c >> 1)) + (c & 1);
  }
  const std::int64_t* cols() const { return ia_.data() + ma_; }
  RowPoints raw() const { return {rho_, ia_.data() + ma_, ib_.data() + mb_, ic_.data() + mc_, sa_, sb_}; }
  double& at(std::int64_t oa, std::int64_t ob, std::int64_t oc) const {
    const std::int64_t c = ic_[static_cast<std::size_t>(oc + mc_)];
    return rho_[2 * (ia_[static_cast<std::size_t>(oa + ma_)] +
                     sa_ * (ib_[static_cast<std::size_t>(ob + mb_)] + sb_ * (c >> 1))) +
                (c & 1)];
  }

 private:
  double* rho_;
  std::int64_t ma_, mb_, mc_, sa_, sb_;
  std::vector<std::int64_t> ia_, ib_, ic_;
};

// An atom's position at (x, y, z) in steps of the part grid from its origin.
std::array<double, 3> part_position(const PartGeometry& pg, const std::array<double, 3>& origin, double x, double y,
                                    double z) {
  const double d[3] = {x - origin[0], y - origin[1], z - origin[2]};
  std::array<double, 3> u{};
  for (std::size_t i = 0; i < 3; ++i) u[i] = pg.abc[i] * d[0] + pg.abc[i + 3] * d[1] + pg.abc[i + 6] * d[2];
  return u;
}

// The positions first..last in the order of the blocks of 8 x 8 x 8 grid
// points their atoms sit in: the spreading and the gathering then walk the
// grid in place of jumping about it (on large grids most of their time went
// on cache misses).
std::vector<std::int64_t> block_order(const PartGeometry& pg, const std::array<double, 3>& origin, std::int64_t first,
                                      std::int64_t last, const FftModel& in, std::span<const double> cx,
                                      std::span<const double> cy, std::span<const double> cz) {
  const std::array<std::int64_t, 3>& m = pg.grid.m;
  std::vector<std::pair<std::int64_t, std::int64_t>> keyed;
  keyed.reserve(static_cast<std::size_t>(std::max<std::int64_t>(last - first + 1, 0)));
  const std::int64_t nba = m[0] / 8 + 1, nbb = m[1] / 8 + 1;
  for (std::int64_t p = first; p <= last; ++p) {
    const auto ai = static_cast<std::size_t>(in.list[static_cast<std::size_t>(p - 1)] - 1);
    const std::array<double, 3> u = part_position(pg, origin, cx[ai], cy[ai], cz[ai]);
    auto block = [&](std::size_t i) {
      const double v = std::round(u[i]);
      return std::fabs(v) < 1e15 ? wrap(static_cast<std::int64_t>(v), m[i]) / 8 : 0;
    };
    keyed.emplace_back(block(0) + nba * (block(1) + nbb * block(2)), p);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::int64_t> order;
  order.reserve(keyed.size());
  for (const auto& kp : keyed) order.push_back(kp.second);
  return order;
}

// The Gaussians e_k = exp(-alpha_k r^2) of one atom at a point, exact or
// read from the exponential table of LOOKup at the truncated index.
template <bool Lookup>
class PointGauss {
 public:
  PointGauss(const AtomTerms& t, std::span<const double> table, double step)
      : alpha_(t.alpha), table_(table), ntab_(static_cast<std::int64_t>(table.size()) - 1) {
    for (std::size_t k = 0; k < 5; ++k) ts_[k] = t.alpha[k] * step;
  }
  void operator()(double r2, std::array<double, 5>& e) const {
    for (std::size_t k = 0; k < 5; ++k) {
      if constexpr (Lookup)
        e[k] = table_[static_cast<std::size_t>(std::min(static_cast<std::int64_t>(ts_[k] * r2), ntab_))];
      else
        e[k] = std::exp(-alpha_[k] * r2);
    }
  }

 private:
  std::array<double, 5> alpha_, ts_{};
  std::span<const double> table_;
  std::int64_t ntab_;
};

#if defined(ZEB_ISA_UNITS)
// The wide row kernels' views of an atom and its box.
RowTerms row_terms(const AtomTerms& t, const std::array<double, 5>& amp) {
  RowTerms r{};
  for (std::size_t k = 0; k < 5; ++k) {
    r.amp[k] = amp[k];
    r.alpha[k] = t.alpha[k];
  }
  r.rc2 = t.rc2;
  return r;
}
RowBox row_box(const GridNearAtom& box) {
  RowBox r{};
  for (std::size_t i = 0; i < 3; ++i) {
    r.e[i] = box.e[i];
    r.lo[i] = box.lo[i];
    r.hi[i] = box.hi[i];
  }
  return r;
}
#endif

// Where cpu_unit() names AVX2: the metric and steps for its row kernels.
std::optional<RowGeometry> wide_rows(const GridMetric& metric, const CellMatrix& H) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) {
    RowGeometry g{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) g.m[i][j] = metric[i][j];
    for (std::size_t i = 0; i < 9; ++i) g.h[i] = H[i];
    return g;
  }
#endif
  return std::nullopt;
}

// The density of one atom added along the rows of its box, the Gaussians
// stepped (visit_atom_rows, or its wide build where `wide` is given); false,
// with nothing added, where they cannot be.
bool spread_rows(const AtomTerms& t, const GridNearAtom& box, const GridMetric& metric, const PartPoints& grid,
                 const RowGeometry* wide) {
#if defined(ZEB_ISA_UNITS)
  if (wide != nullptr) return spread_rows_avx2(row_terms(t, t.A), row_box(box), *wide, grid.raw());
#endif
  return visit_atom_rows(t.alpha, t.rc2, box, metric, [&](std::int64_t ob, std::int64_t oc, std::int64_t oa0,
                                                          std::int64_t oa1, GaussRow& r) {
    double* line = grid.line(ob, oc);
    const std::int64_t* col = grid.cols();
    // Local copies keep the recursion in registers.
    double e0 = r.e[0] * t.A[0], e1 = r.e[1] * t.A[1], e2 = r.e[2] * t.A[2], e3 = r.e[3] * t.A[3],
           e4 = r.e[4] * t.A[4];
    double d0 = r.d[0], d1 = r.d[1], d2 = r.d[2], d3 = r.d[3], d4 = r.d[4];
    const double q0 = r.q[0], q1 = r.q[1], q2 = r.q[2], q3 = r.q[3], q4 = r.q[4];
    for (std::int64_t oa = oa0; oa <= oa1; ++oa) {
      line[2 * col[oa]] += (e0 + e1) + (e2 + e3) + e4;
      e0 *= d0, e1 *= d1, e2 *= d2, e3 *= d3, e4 *= d4;
      d0 *= q0, d1 *= q1, d2 *= q2, d3 *= q3, d4 *= q4;
    }
  });
}

// The gradient of sum(map x density of one atom) by its position, gathered
// along the rows of its box as spread_rows steps them; false, with s
// untouched, where they cannot be stepped.  H: the part grid's steps.
bool gather_coordinate_rows(const AtomTerms& t, const GridNearAtom& box, const GridMetric& metric, const CellMatrix& H,
                            const PartPoints& grid, const RowGeometry* wide, std::array<double, 3>& s) {
  // The gradient of a row is step_a sum(g t_a) + v sum(g), v the row's offset from the atom.
  double sx = 0.0, sy = 0.0, sz = 0.0;
  std::array<double, 5> aa{};
  for (std::size_t k = 0; k < 5; ++k) aa[k] = 2.0 * t.alpha[k] * t.A[k];
#if defined(ZEB_ISA_UNITS)
  if (wide != nullptr) return gather_rows_avx2(row_terms(t, aa), row_box(box), *wide, grid.raw(), s.data());
#endif
  const bool done = visit_atom_rows(t.alpha, t.rc2, box, metric, [&](std::int64_t ob, std::int64_t oc,
                                                                      std::int64_t oa0, std::int64_t oa1, GaussRow& r) {
    const double* line = grid.line(ob, oc);
    const std::int64_t* col = grid.cols();
    double e0 = r.e[0] * aa[0], e1 = r.e[1] * aa[1], e2 = r.e[2] * aa[2], e3 = r.e[3] * aa[3], e4 = r.e[4] * aa[4];
    double d0 = r.d[0], d1 = r.d[1], d2 = r.d[2], d3 = r.d[3], d4 = r.d[4];
    const double q0 = r.q[0], q1 = r.q[1], q2 = r.q[2], q3 = r.q[3], q4 = r.q[4];
    double s1 = 0.0, st = 0.0;
    for (std::int64_t oa = oa0; oa <= oa1; ++oa) {
      const double gg = line[2 * col[oa]] * ((e0 + e1) + (e2 + e3) + e4);
      s1 += gg;
      st += gg * static_cast<double>(oa);
      e0 *= d0, e1 *= d1, e2 *= d2, e3 *= d3, e4 *= d4;
      d0 *= q0, d1 *= q1, d2 *= q2, d3 *= q3, d4 *= q4;
    }
    st += s1 * box.e[0];
    const double tb = static_cast<double>(ob) + box.e[1], tc = static_cast<double>(oc) + box.e[2];
    sx += H[0] * st + (H[3] * tb + H[6] * tc) * s1;
    sy += H[1] * st + (H[4] * tb + H[7] * tc) * s1;
    sz += H[2] * st + (H[5] * tb + H[8] * tc) * s1;
  });
  if (done) s = {sx, sy, sz};
  return done;
}

// The density of one atom added point by point.
template <bool Lookup>
void spread_points(const AtomTerms& t, const GridNearAtom& box, const CellMatrix& abcinv, const PointGauss<Lookup>& gauss,
                   const PartPoints& grid) {
  visit_grid_near_atom(box, abcinv, t.rc2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                               double, double) {
    std::array<double, 5> e;
    gauss(r2, e);
    grid.at(oa, ob, oc) += t.A[0] * e[0] + t.A[1] * e[1] + t.A[2] * e[2] + t.A[3] * e[3] + t.A[4] * e[4];
  });
}

// gather_coordinate_rows point by point.
template <bool Lookup>
std::array<double, 3> gather_coordinate_points(const AtomTerms& t, const GridNearAtom& box, const CellMatrix& abcinv,
                                               const PointGauss<Lookup>& gauss, const PartPoints& grid) {
  std::array<double, 5> aa{};
  for (std::size_t k = 0; k < 5; ++k) aa[k] = 2.0 * t.alpha[k] * t.A[k];
  double sx = 0.0, sy = 0.0, sz = 0.0;
  visit_grid_near_atom(box, abcinv, t.rc2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double dx,
                                               double dy, double dz) {
    std::array<double, 5> e;
    gauss(r2, e);
    const double gg = grid.at(oa, ob, oc) * (aa[0] * e[0] + aa[1] * e[1] + aa[2] * e[2] + aa[3] * e[3] + aa[4] * e[4]);
    sx += dx * gg;
    sy += dy * gg;
    sz += dz * gg;
  });
  return {sx, sy, sz};
}

// The derivatives of sum(map x density of one atom) by its B, its Q and
// its f' (weight w, occupancy q), point by point.
struct BDerivs {
  double b = 0.0, q = 0.0, fp = 0.0;
};
template <bool Lookup>
BDerivs gather_b_points(const AtomTerms& t, const GridNearAtom& box, const CellMatrix& abcinv,
                        const PointGauss<Lookup>& gauss, const PartPoints& grid, double w, double q) {
  std::array<double, 5> c1{}, c2{};
  for (std::size_t k = 0; k < 5; ++k) {
    c1[k] = t.A[k] * t.alpha[k] / t.bp[k];
    c2[k] = -1.5 * t.A[k] / t.bp[k];
  }
  // d/df': (4 pi / b'_0)^{3/2} W Q per unit of the map.
  const double dfp = std::pow(FOURPI / t.bp[0], 1.5) * w * q;
  BDerivs s;
  visit_grid_near_atom(box, abcinv, t.rc2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                               double, double) {
    std::array<double, 5> e;
    gauss(r2, e);
    const double mv = grid.at(oa, ob, oc);
    double vb = 0.0, vq = 0.0;
    for (std::size_t k = 0; k < 5; ++k) {
      vb += (c1[k] * r2 + c2[k]) * e[k];
      vq += t.unit[k] * e[k];
    }
    s.b += mv * vb;
    s.q += mv * vq;
    s.fp += mv * dfp * e[0];
  });
  return s;
}

// fftes2: positions first..last of the list, at the copy's coordinates cx,
// cy, cz, for the part of origin `origin`: their density spread onto the
// part grid, or the derivatives of the map's product with it gathered.
template <bool Lookup>
void fftes2(EsMode mode, const PartGeometry& pg, const std::array<double, 3>& origin, std::int64_t first,
            std::int64_t last, const FftModel& in, std::span<const double> cx, std::span<const double> cy,
            std::span<const double> cz, std::span<std::complex<double>> grid, const EsOut& out,
            std::span<const double> table, double step) {
  PartPoints points(pg.grid, grid);
  const ScatCoef& sc = *in.scat;
  const GridMetric metric = grid_metric(pg.abcinv);
  const std::optional<RowGeometry> wide_geo = wide_rows(metric, pg.abcinv);
  const RowGeometry* wide = wide_geo ? &*wide_geo : nullptr;
  for (const std::int64_t p : block_order(pg, origin, first, last, in, cx, cy, cz)) {
    const auto ai = static_cast<std::size_t>(in.list[static_cast<std::size_t>(p - 1)] - 1);
    const AtomTerms t = atom_terms(sc, in.classes[static_cast<std::size_t>(p - 1)], in.b[ai], in.q[ai], in.weight[ai]);
    const GridNearAtom box =
        grid_near_atom(part_position(pg, origin, cx[ai], cy[ai], cz[ai]), std::sqrt(t.rc2), pg.box, pg.grid.m);
    points.aim(box);
    std::array<double, 3> s{};
    if constexpr (!Lookup) {
      if (mode == EsMode::density && spread_rows(t, box, metric, points, wide)) continue;
      if (mode == EsMode::coordinates && gather_coordinate_rows(t, box, metric, pg.abcinv, points, wide, s)) {
        out.gx[ai] += s[0];
        out.gy[ai] += s[1];
        out.gz[ai] += s[2];
        continue;
      }
    }
    const PointGauss<Lookup> gauss(t, table, step);
    if (mode == EsMode::density) {
      spread_points(t, box, pg.abcinv, gauss, points);
    } else if (mode == EsMode::coordinates) {
      s = gather_coordinate_points(t, box, pg.abcinv, gauss, points);
      out.gx[ai] += s[0];
      out.gy[ai] += s[1];
      out.gz[ai] += s[2];
    } else {
      const BDerivs s_b = gather_b_points(t, box, pg.abcinv, gauss, points, in.weight[ai], in.q[ai]);
      out.b[ai] += s_b.b;
      out.q[ai] += s_b.q;
      out.gx[ai] += s_b.fp;
    }
  }
}

// The part grid's element (a, b, c), c <= m_c / 2.
class HalfGrid {
 public:
  HalfGrid(const FftGrid& g, std::span<std::complex<double>> grid) : grid_(grid), sa_(g.s[0]), sb_(g.s[1]) {}
  std::complex<double>& operator()(std::int64_t a, std::int64_t b, std::int64_t c) const {
    return grid_[static_cast<std::size_t>(a + sa_ * (b + sb_ * c))];
  }

 private:
  std::span<std::complex<double>> grid_;
  std::int64_t sa_, sb_;
};

// The phase factor exp(i phi) of a symmetry mate q = R^T h of reflection h
// in the part grid: phi = 2 pi (t.h / den + q . part / n).  In the first
// part (origin 0) the phase is a whole number of steps 2 pi / den: a table.
class MateShift {
 public:
  MateShift(const FftGrid& g, const std::array<std::int64_t, 3>& part, std::int64_t den)
      : den_(den), tden_(TWOPI / static_cast<double>(den)),
        pa_(TWOPI * static_cast<double>(part[0]) / static_cast<double>(g.n[0])),
        pb_(TWOPI * static_cast<double>(part[1]) / static_cast<double>(g.n[1])),
        pc_(TWOPI * static_cast<double>(part[2]) / static_cast<double>(g.n[2])),
        origin_(part[0] == 0 && part[1] == 0 && part[2] == 0) {
    if (!origin_) return;
    steps_.resize(static_cast<std::size_t>(den));
    for (std::int64_t j = 0; j < den; ++j)
      steps_[static_cast<std::size_t>(j)] = {std::cos(tden_ * static_cast<double>(j)),
                                             std::sin(tden_ * static_cast<double>(j))};
  }
  std::complex<double> operator()(std::int64_t th, std::int64_t qa, std::int64_t qb, std::int64_t qc) const {
    if (origin_) return steps_[static_cast<std::size_t>(wrap(th, den_))];
    const double phi = tden_ * static_cast<double>(th) + pc_ * static_cast<double>(qc) +
                       pb_ * static_cast<double>(qb) + pa_ * static_cast<double>(qa);
    return {std::cos(phi), std::sin(phi)};
  }

 private:
  std::int64_t den_;
  double tden_, pa_, pb_, pc_;
  bool origin_;
  std::vector<std::complex<double>> steps_;
};

// The planes 0 and m_c / 2 of a loaded part grid made Hermitian: each
// element and its mate (-a, -b) both take their sum's half-pair.
void hermitian_planes(const FftGrid& g, const HalfGrid& el, std::span<std::complex<double>> row) {
  const std::int64_t ma = g.m[0], mb = g.m[1], mc = g.m[2];
  for (std::int64_t c : {std::int64_t{0}, mc / 2}) {
    if (c == mc / 2 && c == 0) continue;  // never: m_c is even and at least 2
    for (std::int64_t k0 = 0; k0 <= mb / 2; ++k0) {
      const std::int64_t k1 = wrap(-k0, mb);
      const std::int64_t n = k1 == k0 ? ma / 2 + 1 : ma;
      for (std::int64_t h = 0; h < n; ++h) row[static_cast<std::size_t>(h)] = el(wrap(-h, ma), k1, c);
      for (std::int64_t h = 0; h < n; ++h) {
        std::complex<double>& e = el(h, k0, c);
        e += std::conj(row[static_cast<std::size_t>(h)]);
        row[static_cast<std::size_t>(h)] = std::conj(e);
      }
      for (std::int64_t h = 0; h < n; ++h) el(wrap(-h, ma), k1, c) = row[static_cast<std::size_t>(h)];
    }
  }
}

// fftab: extraction (load false) of the part's transform into `values`, or
// loading (load true) of the scaled dT/dF into the part grid, which is then
// made Hermitian on its planes 0 and m_c / 2.
void fftab(bool load, const FftGrid& g, const std::array<std::int64_t, 3>& part, std::span<std::complex<double>> grid,
           std::span<std::complex<double>> row, const FftModel& in, const std::vector<IntSymOp>& ops,
           std::span<std::complex<double>> values, double scale) {
  const std::int64_t ma = g.m[0], mb = g.m[1], mc = g.m[2];
  const HalfGrid el(g, grid);
  if (load) rhoini(ma, mb, mc, g.s[0], g.s[1], grid);
  const MateShift mate_shift(g, part, in.den);
  const std::size_t nrefl = values.size();
  for (const IntSymOp& op : ops) {
    for (std::size_t r = 0; r < nrefl; ++r) {
      if (in.sel[r] == 0) continue;
      const std::int64_t h = in.h[r], k = in.k[r], l = in.l[r];
      const std::int64_t qa = op.r[0][0] * h + op.r[1][0] * k + op.r[2][0] * l;
      const std::int64_t qb = op.r[0][1] * h + op.r[1][1] * k + op.r[2][1] * l;
      const std::int64_t qc = op.r[0][2] * h + op.r[1][2] * k + op.r[2][2] * l;
      const std::complex<double> shift = mate_shift(op.t[0] * h + op.t[1] * k + op.t[2] * l, qa, qb, qc);
      const std::int64_t lc = wrap(qc, mc);
      const bool direct = lc <= mc / 2;
      std::complex<double>& e = direct ? el(wrap(qa, ma), wrap(qb, mb), lc) : el(wrap(-qa, ma), wrap(-qb, mb), wrap(-qc, mc));
      if (!load) {
        values[r] += scale * (direct ? e : std::conj(e)) * shift;
      } else if (direct) {
        e += std::conj(values[r]) * shift;
      } else {
        e += values[r] * std::conj(shift);
      }
    }
  }
  if (load) hermitian_planes(g, el, row);
}

// The copy of (X, Y, Z) by a strict-NCS operator.
std::array<double, 3> ncs_image(const FftModel::Ncs& op, double X, double Y, double Z) {
  return {op.rot[0] * X + op.rot[3] * Y + op.rot[6] * Z + op.trans[0],
          op.rot[1] * X + op.rot[4] * Y + op.rot[7] * Z + op.trans[1],
          op.rot[2] * X + op.rot[5] * Y + op.rot[8] * Z + op.trans[2]};
}

// Every position first..last and its strict-NCS copies within the reach of
// the grid n: beyond it the box around an atom no longer fits the integers
// (an atom was dropped, a copy overran the index lists).  Otherwise refused,
// naming the first atom and operator that leave it.
bool model_on_grid(const FftModel& in, std::int64_t first, std::int64_t last, const std::array<std::int64_t, 3>& n) {
  for (std::size_t k = 0; k < in.ncs.size(); ++k)
    for (std::int64_t p = first; p <= last; ++p) {
      const std::int64_t atom = in.list[static_cast<std::size_t>(p - 1)];
      const auto i = static_cast<std::size_t>(atom - 1);
      const std::array<double, 3> c = ncs_image(in.ncs[k], in.x[i], in.y[i], in.z[i]);
      const std::array<double, 3> u = grid_steps(n, in.o2f, c[0], c[1], c[2]);
      if (grid_steps_fit(u)) continue;
      refuse_off_grid(u, "XFFT", atom_on_grid_text(atom, static_cast<std::int64_t>(k) + 1));
      return false;
    }
  return true;
}

}  // namespace

bool xfftup(bool qdxyz, bool qdb, std::int64_t first, std::int64_t last, const FftModel& in,
            std::span<std::complex<double>> values, const FftDerivs& d) {
  if (qdxyz) qdb = false;
  const bool sf = !qdxyz && !qdb;
  CoXfft& cx = coxfft();
  const bool timing = timer().TIMING_LEVEL >= 1;
  // 1. The exponential table.
  std::vector<double> table;
  double step = 0.0;
  if (in.lookup) {
    table.resize(static_cast<std::size_t>(FFT_TABLE_SIZE + 1));
    step = xflook(FFT_TABLE_SIZE, table);
  }
  // 2-4. Grid choice, check and messages.
  PartGeometry pg;
  FftGrid& g = pg.grid;
  if (!xfgrid_auto(in.cell, in.mapres, sf, g)) return false;
  if (!model_on_grid(in, first, last, g.n)) return false;
  const std::size_t nrefl = values.size();
  std::vector<char> counted(nrefl, 0);
  for (std::size_t r = 0; r < nrefl; ++r) counted[r] = in.sel[r] != 0;
  // With ABORT=OFF a too coarse grid goes on: too high indices fold onto lower ones.
  (void)fft_grid_fine_enough(g.n, fft_index_limits(in.h, in.k, in.l, counted, in.symmop, in.nsym));
  if (sf) xfgrid_messages(g);
  // 5, 6. Part grid, scratch row, geometry.
  const std::int64_t ncplx = g.s[0] * g.s[1] * (g.m[2] / 2 + 1);
  HeapArray<std::complex<double>> gridmem(ncplx), rowmem(g.s[0] + 2);
  std::span<std::complex<double>> grid = gridmem.span(), row = rowmem.span();
  const double gvol = in.volume / static_cast<double>(g.n[0] * g.n[1] * g.n[2]);
  cx.GRIDVOLUME = gvol;
  for (std::size_t i = 0; i < 3; ++i) cx.BOXFACTOR[i] = static_cast<double>(g.m[i]) * in.cell[6 + i];
  pg.box = cx.BOXFACTOR;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      pg.abc[i + 3 * j] = static_cast<double>(g.m[i]) * in.o2f[i + 3 * j];
      pg.abcinv[i + 3 * j] = in.f2o[i + 3 * j] / static_cast<double>(g.m[j]);
    }
  auto blur = [&](std::size_t r) {
    const auto h = static_cast<double>(in.h[r]), k = static_cast<double>(in.k[r]), l = static_cast<double>(in.l[r]);
    double s2 = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
      const double v = in.o2f[0 + 3 * j] * h + in.o2f[1 + 3 * j] * k + in.o2f[2 + 3 * j] * l;
      s2 += v * v;
    }
    return std::exp(cx.BSCALEFACTOR * s2 * 0.25);
  };
  const std::vector<IntSymOp> ops = int_sym_ops(in.symmop, in.nsym);
  const std::int64_t natom = static_cast<std::int64_t>(in.x.size());
  HeapArray<double> copy(3 * natom);
  std::span<double> cxs = copy.span().subspan(0, static_cast<std::size_t>(natom)),
                    cys = copy.span().subspan(static_cast<std::size_t>(natom), static_cast<std::size_t>(natom)),
                    czs = copy.span().subspan(static_cast<std::size_t>(2 * natom), static_cast<std::size_t>(natom));
  HeapArray<double> scratch(sf ? 0 : 3 * natom);
  auto make_copy = [&](const FftModel::Ncs& op) {
    for (std::int64_t p = first; p <= last; ++p) {
      const auto i = static_cast<std::size_t>(in.list[static_cast<std::size_t>(p - 1)] - 1);
      const std::array<double, 3> c = ncs_image(op, in.x[i], in.y[i], in.z[i]);
      cxs[i] = c[0];
      cys[i] = c[1];
      czs[i] = c[2];
    }
  };
  auto run_es = [&](EsMode mode, const std::array<double, 3>& origin, const EsOut& out) {
    if (in.lookup)
      fftes2<true>(mode, pg, origin, first, last, in, cxs, cys, czs, grid, out, table, step);
    else
      fftes2<false>(mode, pg, origin, first, last, in, cxs, cys, czs, grid, out, table, step);
  };
  if (!sf) {
    // The scaled dT/dF: blur, grid-point volume, and 1/2 for each coefficient counted twice.
    for (std::size_t r = 0; r < nrefl; ++r)
      if (in.sel[r] != 0) values[r] *= blur(r) * gvol * 0.5;
  }
  double t_es = 0.0, t_fft = 0.0, t_ab = 0.0;
  for (std::int64_t a = 0; a < g.f[0]; ++a)
    for (std::int64_t b = 0; b < g.f[1]; ++b)
      for (std::int64_t c = 0; c < g.f[2]; ++c) {
        const std::array<std::int64_t, 3> part{a, b, c};
        std::array<double, 3> frac{static_cast<double>(a) / static_cast<double>(g.n[0]),
                                   static_cast<double>(b) / static_cast<double>(g.n[1]),
                                   static_cast<double>(c) / static_cast<double>(g.n[2])};
        std::array<double, 3> origin{};
        for (std::size_t i = 0; i < 3; ++i)
          origin[i] = in.f2o[i] * frac[0] + in.f2o[i + 3] * frac[1] + in.f2o[i + 6] * frac[2];
        double t0 = timing ? vcpu() : 0.0;
        if (sf) {
          rhoini(g.m[0], g.m[1], g.m[2], g.s[0], g.s[1], grid);
          for (const FftModel::Ncs& op : in.ncs) {
            make_copy(op);
            run_es(EsMode::density, origin, {});
          }
          double t1 = timing ? vcpu() : 0.0;
          t_es += t1 - t0;
          const bool failed = fft3rc2(g.s[0], g.s[1], g.m[0], g.m[1], g.m[2], grid, row);
          double t2 = timing ? vcpu() : 0.0;
          t_fft += t2 - t1;
          if (failed) continue;
          fftab(false, g, part, grid, row, in, ops, values, gvol);
          if (timing) t_ab += vcpu() - t2;
          continue;
        }
        fftab(true, g, part, grid, row, in, ops, values, 1.0);
        double t1 = timing ? vcpu() : 0.0;
        t_ab += t1 - t0;
        const bool failed = fft3cr2(g.s[0], g.s[1], g.m[0], g.m[1], g.m[2], grid, row);
        double t2 = timing ? vcpu() : 0.0;
        t_fft += t2 - t1;
        if (failed) continue;
        std::span<double> sg = scratch.span();
        std::span<double> gx = sg.subspan(0, static_cast<std::size_t>(natom)),
                          gy = sg.subspan(static_cast<std::size_t>(natom), static_cast<std::size_t>(natom)),
                          gz = sg.subspan(static_cast<std::size_t>(2 * natom), static_cast<std::size_t>(natom));
        for (const FftModel::Ncs& op : in.ncs) {
          for (std::int64_t p = first; p <= last; ++p) {
            const auto i = static_cast<std::size_t>(in.list[static_cast<std::size_t>(p - 1)] - 1);
            gx[i] = gy[i] = gz[i] = 0.0;
          }
          make_copy(op);
          run_es(qdxyz ? EsMode::coordinates : EsMode::bfactor, origin, EsOut{gx, gy, gz, d.b, d.q});
          for (std::int64_t p = first; p <= last; ++p) {
            const auto i = static_cast<std::size_t>(in.list[static_cast<std::size_t>(p - 1)] - 1);
            if (qdxyz) {
              const CellMatrix& R = op.rot;
              d.gx[i] += R[0] * gx[i] + R[1] * gy[i] + R[2] * gz[i];
              d.gy[i] += R[3] * gx[i] + R[4] * gy[i] + R[5] * gz[i];
              d.gz[i] += R[6] * gx[i] + R[7] * gy[i] + R[8] * gz[i];
            } else {
              d.gx[i] += gx[i];
            }
          }
        }
        if (timing) t_es += vcpu() - t2;
      }
  if (sf)
    for (std::size_t r = 0; r < nrefl; ++r)
      if (in.sel[r] != 0) values[r] *= blur(r);
  if (timing) {
    wrout(std::string(" XFFT: CPU-time:  electron-density-calc=") + ff::F(t_es, 10, 4));
    wrout(std::string(" XFFT: CPU-time:  FFT of electron density=") + ff::F(t_fft, 10, 4));
    wrout(std::string(" XFFT: CPU-time:  transformation into A, B=") + ff::F(t_ab, 10, 4));
  }
  return true;
}

// ---- The FFT route of the structure-factor driver ----

FftModel fft_route_model(const SfEntry& e) {
  const XTarg& t = xtarg();
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const Coord& co = coord();
  const auto nrefl = static_cast<std::size_t>(x.NREFL);
  const std::int64_t natom = mtf().NATOM;
  FftModel in;
  in.sel = std::as_const(t.TESTFLAGS).span().first(nrefl);
  in.h = std::as_const(x.HKLPTR[0]).span().first(nrefl);
  in.k = std::as_const(x.HKLPTR[1]).span().first(nrefl);
  in.l = std::as_const(x.HKLPTR[2]).span().first(nrefl);
  in.list = e.list;
  in.classes = e.classes;
  in.weight = e.weights;
  in.x = co.X.span(natom);
  in.y = co.Y.span(natom);
  in.z = co.Z.span(natom);
  in.b = co.B.span(natom);
  in.q = co.Q.span(natom);
  in.scat = &t.SCATCOEF;
  in.symmop = x.SYMMOP;
  in.nsym = x.NSYMOP;
  in.den = SYMMDEN;
  in.ncs.clear();
  for (std::int64_t k = 1; k <= std::max<std::int64_t>(ncs().NCS_NXOP, 1); ++k) {
    const NcsOperator& op = ncs_operator(k);
    FftModel::Ncs n;
    for (std::size_t i = 0; i < 9; ++i) n.rot[i] = op.rot[i];
    for (std::size_t i = 0; i < 3; ++i) n.trans[i] = op.trans[i];
    in.ncs.push_back(n);
  }
  in.cell = d.CELL;
  in.mapres = d.MAPRES;
  in.volume = d.CELLVOLUME;
  in.o2f = d.ORTHTOFRAC;
  in.f2o = d.FRACTOORTH;
  in.lookup = lxcryst().LOOKUPFLAG;
  return in;
}

// ---- The FFT sub-statement ----

namespace {

void fft_listing() {
  const CoXfft& c = coxfft();
  const IoXfft& i = ioxfft();
  wrout(std::string(" ---------------------------") + "-----FFT-parameters--------------------------------");
  wrout(" | GRID=" + ff::F(c.GRIDSIZE, 6, 2) + " BSCAle=" + ff::F(c.BSCALEFACTOR, 6, 2) + " ELIM=" +
        ff::F(c.ELIMIT, 6, 2) + " MEMOry=" + ff::I(i.MEMORY, 9) + " AUTOmemory=" + ff::L(loxfft().AUTOMEMORY, 1));
  wrout(" | PRIMe=" + ff::I(i.PRIME, 9) + " AVOId=" + ff::I(i.AVOID, 9));
  wrout(" | XGRIdfactor=" + ff::I(i.XGRIDFACTOR, 4));
  wrout(" | YGRIdfactor=" + ff::I(i.YGRIDFACTOR, 4));
  wrout(" | ZGRIdfactor=" + ff::I(i.ZGRIDFACTOR, 4));
  wrout(" ---------------------------" + std::string(52, '-'));
}

// The grid depends on the spacing: the maps go whatever the value.
void grid_size() {
  double& g = coxfft().GRIDSIZE;
  nextf("GRIDsize=", g);
  if (g > 0.5 || g < 0.0) {
    wrout(" %XFFT-ERR: grid should be <0.5 and >0.0");
    g = std::clamp(g, 0.0, 0.5);
  }
  xrmapr(false);
}

}  // namespace

void xfft() {
  Reader& r = rdr();
  CoXfft& c = coxfft();
  IoXfft& i = ioxfft();
  pusend("XFFT>");
  while (!r.PARSER_DONE) {
    nextwd("XFFT>");
    bool used = false;
    miscom("XFFT>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-xray-fft");
    else if (k == "GRID") grid_size();
    else if (k == "XGRI") nexti("XGRIdfactor=", i.XGRIDFACTOR);
    else if (k == "YGRI") nexti("YGRIdfactor=", i.YGRIDFACTOR);
    else if (k == "ZGRI") nexti("ZGRIdfactor=", i.ZGRIDFACTOR);
    else if (k == "BSCA") nextf("BSCAlefactor=", c.BSCALEFACTOR);
    else if (k == "ELIM") nextf("ELIMit=", c.ELIMIT);
    else if (k == "MEMO") nextit("MEMOry=", i.MEMORY);
    else if (k == "AUTO") nextlo("AUTOmemory=", loxfft().AUTOMEMORY);
    else if (k == "PRIM") nexti("PRIMe=", i.PRIME);
    else if (k == "AVOI") nexti("AVOId=", i.AVOID);
    else if (word_is("?")) fft_listing();
    else chkend("XFFT>", r.PARSER_DONE);
  }
  r.PARSER_DONE = false;
}

namespace {

const XrayRowRegistrar fft_row("FFT", xfft);

const bool kRouteFilled = [] {
  SfFftRoute& r = xray_fft_route();
  r.structure_factors = [](const SfEntry& e, std::span<std::complex<double>> column) {
    return xfftup(false, false, 1, e.n, fft_route_model(e), column, {});
  };
  r.derivatives = [](bool qdxyz, bool qdb, const SfEntry& e, std::span<std::complex<double>> dtdf) {
    XTarg& t = xtarg();
    const FftDerivs d = qdxyz ? FftDerivs{t.XRAYGRADX.span(), t.XRAYGRADY.span(), t.XRAYGRADZ.span(), {}, {}}
                              : FftDerivs{t.XRAYGRADFP.span(), {}, {}, t.XRAYGRADB.span(), t.XRAYGRADQ.span()};
    return xfftup(qdxyz, qdb, 1, e.n, fft_route_model(e), dtdf, d);
  };
  xray_hooks().xfftin = xfftin;
  return true;
}();

}  // namespace

}  // namespace zeb
