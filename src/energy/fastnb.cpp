// The FASTnb statement and the grid pair-list search: member groups sorted into cubic boxes, candidates from near boxes.
#include "energy/fastnb.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/nblist.hpp"
#include "energy/nbonds.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/state.hpp"

namespace zeb {

Fnb& fnb() {
  static Fnb f;
  return f;
}

void fnbini() { fnb() = Fnb{}; }

void fnbpri() {
  const Fnb& f = fnb();
  const std::string dashes(20, '-');
  const std::string sgroup = f.FNB_GRID ? "GRID " : "GROUp";
  const std::string spsum = f.FNB_FFT ? "FFT   " : "DIRECT";
  const std::string method(f.FNB_METHOD);
  wrout(" -----fast-nonbonded-options-----------" + dashes);
  wrout(" | " + sgroup + std::string(50, ' ') + "|");
  if (method != "COUL") {
    wrout(" -----PMTA-nonbonded-options-----------" + dashes);
    if (method == "TREE")
      wrout(" | " + method + " THETa=" + ff::F(f.FNB_THETA, 4, 2) + std::string(40, ' ') + "|");
    else
      wrout(" | " + method + std::string(51, ' ') + "|");
    wrout(" | LEVEls=" + ff::I(f.FNB_LEVELS, 2) + " TERMs=" + ff::I(f.FNB_TERMS, 2) + "   " + spsum +
          std::string(28, ' ') + "|");
  }
  wrout(" " + std::string(38, '-') + dashes);
}

namespace {

void parse_statement() {
  Reader& r = rdr();
  Fnb& f = fnb();
  parse_block("FASTNB>", [&] {
    const std::string k = word_key(4);
    if (k == "HELP") zebhelp("zeb-fastnb");
    else if (k == "GRID") f.FNB_GRID = true;
    else if (k == "GROU") f.FNB_GRID = false;
    else if (k == "COUL") f.FNB_METHOD = "COUL";
    else if (k == "MULT") f.FNB_METHOD = "MULT";
    else if (k == "TREE") f.FNB_METHOD = "TREE";
    else if (k == "THET") nextf("THETa=", f.FNB_THETA);
    else if (k == "LEVE") nexti("LEVEls=", f.FNB_LEVELS);
    else if (k == "TERM") nexti("TERMs=", f.FNB_TERMS);
    else if (word_key(3) == "FFT") f.FNB_FFT = true;
    else if (k == "DIRE") f.FNB_FFT = false;
    else if (r.CURRENT_WORD == "?") fnbpri();
    else return false;
    return true;
  });
  // The next evaluation builds every list afresh with the search now chosen.
  nbd_rebuild_all();
}

}  // namespace

void fnbset(std::string_view action) {
  if (action == "INIT") fnbini();
  else if (action == "PARSE") parse_statement();
}

// ---- The grid ----

double grprad(std::int64_t n, const double* xs, const double* ys, const double* zs, const std::int64_t* igsum) {
  double mx = 1e-10, my = 1e-10, mz = 1e-10;
  for (std::int64_t g = 0; g < n; ++g) {
    if (std::llabs(igsum[g]) >= 9999) continue;
    mx = std::max(mx, xs[g]);
    my = std::max(my, ys[g]);
    mz = std::max(mz, zs[g]);
  }
  const double r = std::max({mx, my, mz});
  return r < 0.5 ? 0.5 : r;
}

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;

std::int64_t cells(double extent, double b) { return static_cast<std::int64_t>(extent / b) + 1; }

}  // namespace

BoxGrid boxes(double r, std::int64_t n, const double* xg, const double* yg, const double* zg,
              const std::int64_t* igsum) {
  BoxGrid G;
  G.r = r;
  G.box_of_group = HeapArray<std::int64_t>(n);
  std::fill(G.box_of_group.span().begin(), G.box_of_group.span().end(), 0);
  // Bounds of the member centres; the maxima start just above zero.
  double lo[3] = {1e10, 1e10, 1e10}, hi[3] = {1e-10, 1e-10, 1e-10};
  std::int64_t members = 0;
  for (std::int64_t g = 0; g < n; ++g) {
    if (std::llabs(igsum[g]) >= 9999) continue;
    ++members;
    const double c[3] = {xg[g], yg[g], zg[g]};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
  }
  if (members == 0) return G;
  const double C[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  double E[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};

  // The first box count decides whether a grid pays: below 27 it does not;
  // 27 or more than MAXBOX boxes enlarge the boxes first.
  for (;;) {
    const double b = (G.r / kSqrt3) * 2.0;
    const double count = static_cast<double>(cells(E[0], b)) * static_cast<double>(cells(E[1], b)) *
                         static_cast<double>(cells(E[2], b));
    if (count < 27.0) return G;
    if (count == 27.0 || count > static_cast<double>(MAXBOX)) {
      G.r *= kSqrt2;
      continue;
    }
    break;
  }

  const bool timing = timer().TIMING_LEVEL > 1;
  std::int64_t N[3] = {0, 0, 0};
  bool recompute = true;
  HeapArray<std::int64_t> fill;  // groups per box of the full grid, then the filled-box number
  for (;;) {
    const double b = (G.r / kSqrt3) * 2.0;
    for (int a = 0; a < 3; ++a) {
      if (recompute) N[a] = cells(E[a], b);
      E[a] = static_cast<double>(N[a]) * b;
    }
    const double O[3] = {C[0] + (-b - E[0]) / 2, C[1] + (-b - E[1]) / 2, C[2] + (-b - E[2]) / 2};
    const std::int64_t total = N[0] * N[1] * N[2];
    fill = HeapArray<std::int64_t>(total);
    std::fill(fill.span().begin(), fill.span().end(), 0);
    bool outside = false;
    for (std::int64_t g = 0; g < n; ++g) {
      if (std::llabs(igsum[g]) >= 9999) continue;
      const double c[3] = {xg[g], yg[g], zg[g]};
      std::int64_t idx[3];
      bool out = false;
      for (int a = 0; a < 3; ++a) {
        idx[a] = static_cast<std::int64_t>(std::trunc((c[a] - b / 2 - O[a]) / b)) + 1;
        bndchk(idx[a], 1, N[a], out);
      }
      if (out) {
        outside = true;
        continue;
      }
      const std::int64_t m = idx[0] + (idx[1] - 1) * N[0] + (idx[2] - 1) * N[0] * N[1];
      G.box_of_group[g] = m;
      ++fill[m - 1];
    }
    if (outside) {
      // Only rounding at the faces puts a centre outside: one more box along each axis.
      G.resized = true;
      if (timing) wrout(std::string("BOX-BND-SIZ% ") + "There are groups outside the macro-box - RESIZING");
      for (auto& v : N) ++v;
      recompute = false;
      continue;
    }
    // The filled boxes, renumbered in increasing order.
    std::int64_t nbox = 0;
    for (std::int64_t m = 0; m < total; ++m) fill[m] = fill[m] > 0 ? ++nbox : 0;
    G.nbox = nbox;
    G.xbox = HeapArray<double>(nbox), G.ybox = HeapArray<double>(nbox), G.zbox = HeapArray<double>(nbox);
    for (std::int64_t m = 0; m < total; ++m) {
      if (fill[m] == 0) continue;
      const std::int64_t i = m % N[0] + 1, j = (m / N[0]) % N[1] + 1, k = m / (N[0] * N[1]) + 1;
      const std::int64_t f = fill[m] - 1;
      G.xbox[f] = O[0] + static_cast<double>(i) * b;
      G.ybox[f] = O[1] + static_cast<double>(j) * b;
      G.zbox[f] = O[2] + static_cast<double>(k) * b;
    }
    for (std::int64_t g = 0; g < n; ++g)
      if (G.box_of_group[g] > 0) G.box_of_group[g] = fill[G.box_of_group[g] - 1];
    G.box_cell = HeapArray<std::int64_t>(nbox);
    for (std::int64_t m = 0; m < total; ++m)
      if (fill[m] > 0) G.box_cell[fill[m] - 1] = m + 1;
    G.nx = N[0], G.ny = N[1], G.nz = N[2];
    G.ex = E[0], G.ey = E[1], G.ez = E[2];
    G.ox = O[0], G.oy = O[1], G.oz = O[2];
    G.edge = b;
    // Boxes holding on average fewer than three groups are enlarged; a
    // single box cannot grow fuller (with one or two groups it would never end).
    const std::int64_t q = n / nbox;
    if (static_cast<double>(q) < 2.5 && nbox > 1) {
      G.r *= kSqrt2;
      recompute = true;
      continue;
    }
    break;
  }
  G.use = true;
  G.cell_box = std::move(fill);
  // Content lists: the member groups of each box in increasing order.
  G.box_start = HeapArray<std::int64_t>(G.nbox + 1);
  G.box_groups = HeapArray<std::int64_t>(std::max<std::int64_t>(n, 1));
  std::fill(G.box_start.span().begin(), G.box_start.span().end(), 0);
  for (std::int64_t g = 0; g < n; ++g)
    if (G.box_of_group[g] > 0) ++G.box_start[G.box_of_group[g]];  // count of box m at m
  G.box_start[0] = 1;
  for (std::int64_t m = 1; m <= G.nbox; ++m) G.box_start[m] += G.box_start[m - 1];
  {
    HeapArray<std::int64_t> next(G.nbox);
    for (std::int64_t m = 0; m < G.nbox; ++m) next[m] = G.box_start[m];
    for (std::int64_t g = 0; g < n; ++g) {
      const std::int64_t m = G.box_of_group[g];
      if (m > 0) G.box_groups[next[m - 1]++ - 1] = g + 1;
    }
  }
  if (timing && G.nbox > 1) {
    wrout(" BOX: Macro box size " + ff::I(G.nx, 3) + ff::I(G.ny, 3) + ff::I(G.nz, 3));
    wrout(" BOX: Number of boxes filled " + ff::I(G.nbox, 3));
  }
  return G;
}

namespace {

// The candidate groups of the grid search: for each group, the member groups
// lying in boxes near its own box under the current operator.  The groups
// near each box are listed once per operator, in increasing order.
class GridSource final : public NbCandidateSource {
 public:
  void prepare(const NbGroups& g) override {
    rmax_ = grprad(g.ngrp, g.xs, g.ys, g.zs, g.igsum);
    const double r = (nbnd().CUTNB + 2.0 * rmax_) * 0.8660254037844386;
    grid_ = boxes(r, g.ngrp, g.xc, g.yc, g.zc, g.igsum);
    if (!grid_.use) return;
    ibx_ = HeapArray<double>(grid_.nbox), iby_ = HeapArray<double>(grid_.nbox), ibz_ = HeapArray<double>(grid_.nbox);
    start_ = HeapArray<std::int64_t>(grid_.nbox + 1);
    pool_ = HeapArray<std::int64_t>(std::max<std::int64_t>(27 * g.ngrp, 1));
  }

  void begin_operator(const ImageFrame& f) override {
    if (!grid_.use) return;
    f_ = f;
    const std::int64_t nb = grid_.nbox;
    if (f.identity) {
      std::copy(grid_.xbox.data(), grid_.xbox.data() + nb, ibx_.data());
      std::copy(grid_.ybox.data(), grid_.ybox.data() + nb, iby_.data());
      std::copy(grid_.zbox.data(), grid_.zbox.data() + nb, ibz_.data());
    } else {
      f.map(nb, grid_.xbox.data(), grid_.ybox.data(), grid_.zbox.data(), ibx_.data(), iby_.data(), ibz_.data());
    }
    const double r = grid_.r;
    // Any atom pair within CUTNB has its group centres closer than CUTNB
    // plus twice sqrt(3) RMAX, and each centre lies within R of its box's.
    const double reach = nbnd().CUTNB + 3.4641016151377544 * rmax_ + 2.0 * r;
    far2_ = reach * reach;
    near2_ = f.op == 1 ? (2.3094010767585034 * r) * (2.3094010767585034 * r) : far2_;
    if (f.qsym) {
      // How far the fractional difference of two group centres can lie from
      // that of their boxes' centres, per axis: lattice translations within
      // it are tried as well.
      for (int a = 0; a < 3; ++a) {
        const double u = f.xrtr[static_cast<std::size_t>(a)], v = f.xrtr[static_cast<std::size_t>(a + 3)],
                     w = f.xrtr[static_cast<std::size_t>(a + 6)];
        margin_[a] = 2.0 * r * std::sqrt(u * u + v * v + w * w) * (1.0 + 1e-9) + 1e-12;
      }
    }
    npool_ = 0;
    for (std::int64_t m = 1; m <= nb; ++m) {
      start_[m - 1] = npool_;
      if (f.identity && !f.qsym) neighbours(m);
      else
        for (std::int64_t k = 1; k <= nb; ++k)
          if (near(grid_.xbox[m - 1], grid_.ybox[m - 1], grid_.zbox[m - 1], ibx_[k - 1], iby_[k - 1], ibz_[k - 1]))
            take(k);
      std::sort(pool_.data() + start_[m - 1], pool_.data() + npool_);
    }
    start_[nb] = npool_;
  }

  bool candidates(std::int64_t gi, const std::int64_t*& later, std::int64_t& count) override {
    if (!grid_.use) return false;
    const std::int64_t box = grid_.box_of_group[gi];
    const std::int64_t* first = pool_.data() + start_[box - 1];
    const std::int64_t* last = pool_.data() + start_[box];
    later = std::upper_bound(first, last, gi);
    count = last - later;
    return true;
  }

 private:
  // The groups of box k go to the pool.
  void take(std::int64_t k) {
    const std::int64_t n = grid_.box_start[k] - grid_.box_start[k - 1];
    if (npool_ + n > pool_.size()) pool_.resize(std::max(2 * pool_.size(), npool_ + n));
    for (std::int64_t q = grid_.box_start[k - 1]; q < grid_.box_start[k]; ++q) pool_[npool_++] = grid_.box_groups[q - 1] - 1;
  }

  // Without images the boxes closer than twice the edge are the box and its
  // neighbours on the grid.
  void neighbours(std::int64_t m) {
    const std::int64_t nx = grid_.nx, ny = grid_.ny, nz = grid_.nz;
    const std::int64_t c = grid_.box_cell[m - 1] - 1;
    const std::int64_t i = c % nx, j = (c / nx) % ny, k = c / (nx * ny);
    for (std::int64_t dk = -1; dk <= 1; ++dk)
      for (std::int64_t dj = -1; dj <= 1; ++dj)
        for (std::int64_t di = -1; di <= 1; ++di) {
          const std::int64_t a = i + di, b = j + dj, e = k + dk;
          if (a < 0 || b < 0 || e < 0 || a >= nx || b >= ny || e >= nz) continue;
          const std::int64_t box = grid_.cell_box[a + nx * (b + ny * e)];
          if (box > 0) take(box);
        }
  }

  // Is image box (jx, jy, jz) near the box centred at (x, y, z)?
  bool near(double x, double y, double z, double jx, double jy, double jz) const {
    if (!f_.qsym) {
      const double dx = x - jx, dy = y - jy, dz = z - jz;
      return dx * dx + dy * dy + dz * dz < near2_;
    }
    const auto& t = f_.xrtr;
    const auto& c = f_.xrintr;
    const double d[3] = {t[0] * x + t[3] * y + t[6] * z - jx, t[1] * x + t[4] * y + t[7] * z - jy,
                         t[2] * x + t[5] * y + t[8] * z - jz};
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) lo[a] = std::round(d[a] - margin_[a]), hi[a] = std::round(d[a] + margin_[a]);
    for (double n1 = lo[0]; n1 <= hi[0]; n1 += 1.0)
      for (double n2 = lo[1]; n2 <= hi[1]; n2 += 1.0)
        for (double n3 = lo[2]; n3 <= hi[2]; n3 += 1.0) {
          const double e1 = d[0] - n1, e2 = d[1] - n2, e3 = d[2] - n3;
          const double vx = c[0] * e1 + c[3] * e2 + c[6] * e3;
          const double vy = c[1] * e1 + c[4] * e2 + c[7] * e3;
          const double vz = c[2] * e1 + c[5] * e2 + c[8] * e3;
          const bool moved = n1 != 0.0 || n2 != 0.0 || n3 != 0.0;
          if (vx * vx + vy * vy + vz * vz < (moved ? far2_ : near2_)) return true;
        }
    return false;
  }

  BoxGrid grid_;
  double rmax_ = 0.5;
  ImageFrame f_;
  HeapArray<double> ibx_, iby_, ibz_;
  HeapArray<std::int64_t> start_, pool_;
  std::int64_t npool_ = 0;
  double near2_ = 0.0, far2_ = 0.0;
  double margin_[3] = {0, 0, 0};
};

}  // namespace

void fxpsear(std::int64_t p, std::int64_t lastpair) {
  GridSource grid;
  nb_search(p, lastpair, &grid);
}

namespace {

const StatementRegistrar fast_stmt("FAST", [] { fnbset("PARSE"); });
const RoutineRegistrar init_reg("fnbset_init", [] { fnbset("INIT"); });
const bool registered = [] {
  nb_search_hooks().grid_selected = [] { return fnb().FNB_GRID; };
  nb_search_hooks().fxpsear = fxpsear;
  return true;
}();

}  // namespace
}  // namespace zeb
