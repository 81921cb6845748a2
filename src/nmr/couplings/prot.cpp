// Proton chemical-shift restraints: the store, the PROTon statement, the shift model (bond anisotropy, electric field, ring currents) and the PROT energy term.
#include "nmr/couplings/prot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "energy/energy.hpp"
#include "energy/etor.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/read_selection.hpp"
#include "nmr/couplings/coup.hpp"
#include "nmr/couplings/prot_kernels.hpp"
#include "services/array.hpp"
#include "services/cpu_unit.hpp"
#include "services/fformat.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

using V = TorsionVec;

namespace {

constexpr char kRoutine[] = "PROTONSHIFTS";
constexpr char kFatal[] = "READHSHIFT";

void echo(const std::string& line) { put_line(units().PRINT_UNIT, line); }

V at(const Positions& r, std::int64_t a) { return position_of(r, a); }
void add(const Gradient& g, std::int64_t a, V v) {
  const auto k = static_cast<std::size_t>(a - 1);
  g.dx[k] += v.x, g.dy[k] += v.y, g.dz[k] += v.z;
}
double norm(V v) { return std::sqrt(dot(v, v)); }
bool finite(V v) { return std::isfinite(v.x + v.y + v.z); }

// ---- The model's terms, shared by both kernels ----

// One anisotropy bond on the current coordinates: bond vector d, plane
// vector e, centre m, plane normal n and in-plane perpendicular q, and the
// reciprocal squared lengths of n and q.
struct BondGeom {
  V d, e, m, n, q;
  double n2, q2, inv_n2, inv_q2;
};
// Inlined: the fast kernel forms it in two loops, where a call returns it through memory.
__attribute__((always_inline)) inline BondGeom bond_geom(V x1, V x2, V x3, double f) {
  BondGeom b;
  b.d = x3 - x2;
  b.e = x1 - x2;
  b.m = x2 + f * b.d;
  b.n = cross(b.d, b.e);
  b.q = cross(b.d, b.n);
  b.n2 = dot(b.n, b.n);
  b.q2 = dot(b.q, b.q);
  b.inv_n2 = 1.0 / b.n2;
  b.inv_q2 = 1.0 / b.q2;
  return b;
}

// The contribution of one bond at r = x(p) - m and its derivatives by r, n
// and q, with the squared cosines formed as 1 - |r x n|^2 / (|r|^2 |n|^2)
// (and likewise for q).  The fast kernel writes the same term through a
// matrix per bond.
struct AnisTerm {
  double value;
  V gr, gn, gq;
};
AnisTerm anis_term(V r, const BondGeom& b, double c, double chi1, double chi2, bool deriv) {
  const double rr = dot(r, r), rl = std::sqrt(rr);
  const double rn = dot(r, b.n), rq = dot(r, b.q);
  const double a = rn * b.inv_n2, bb = rq * b.inv_q2;  // (r.n) / |n|^2, (r.q) / |q|^2
  const double ra = rn * a, rb = rq * bb;                // (r.n)^2 / |n|^2, (r.q)^2 / |q|^2
  const V xn = cross(r, b.n), xq = cross(r, b.q);
  const double cos1 = 1.0 - dot(xn, xn) / (rr * b.n2);
  const double cos2 = 1.0 - dot(xq, xq) / (rr * b.q2);
  const double k = c * hshift_const::THIRD;
  const double inv3 = 1.0 / (rl * rr);
  AnisTerm t{k * inv3 * (chi1 * (3.0 * cos1 - 1.0) + chi2 * (3.0 * cos2 - 1.0)), {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  if (!deriv) return t;
  const double inv5 = inv3 / rr;
  const double s = 3.0 * (chi1 + chi2) - 15.0 * (chi1 * ra + chi2 * rb) / rr;
  t.gr = (k * inv5) * ((6.0 * chi1 * a) * b.n + (6.0 * chi2 * bb) * b.q + s * r);
  t.gn = (6.0 * k * inv5 * chi1 * a) * (r - a * b.n);
  t.gq = (6.0 * k * inv5 * chi2 * bb) * (r - bb * b.q);
  return t;
}

// Derivatives by the centre m, by n and by q carried to the bond's atoms.
struct BondAtoms {
  V g1, g2, g3;  // plane atom, first bond atom, second bond atom
};
BondAtoms bond_chain(const BondGeom& b, double f, V gm, V gn, V gq) {
  // q = d x n, n = d x e, m = x2 + f d, d = x3 - x2, e = x1 - x2.
  V gd = cross(b.n, gq);
  const V gnt = gn + cross(gq, b.d);
  gd = gd + cross(b.e, gnt);
  const V ge = cross(gnt, b.d);
  gd = gd + f * gm;
  return {ge, gm - gd - ge, gd};
}

// One charge: field factor kq (0.6 q), the proton's bond direction u of
// length wl, v = x(p) - x(a); derivatives by v and by the bond vector w.
struct ElecTerm {
  double value;
  V gv, gw;
};
ElecTerm elec_term(V u, double wl, V v, double kq, bool deriv) {
  const double vv = dot(v, v), vl = std::sqrt(vv);
  const double inv3 = 1.0 / (vl * vv);
  const double uv = dot(u, v);
  ElecTerm t{kq * uv * inv3, {0, 0, 0}, {0, 0, 0}};
  if (!deriv) return t;
  t.gv = (kq * inv3) * (u - (3.0 * uv / vv) * v);
  t.gw = (kq * inv3 / wl) * (v - uv * u);
  return t;
}

// One ring bond j: rj = x(bj) - x(p), rj1 = x(bj+1) - x(p), the local normal
// nj of length nl, the factor 2.7274 I; derivatives by rj, rj1 and nj.
struct RingTerm {
  double value;
  V grj, grj1, gn;
};
RingTerm ring_term(V rj, V rj1, V nj, double nl, double k, bool deriv) {
  const V rr = cross(rj, rj1);
  const double p = dot(nj, rr);
  const double l2 = dot(rj, rj), l = std::sqrt(l2), m2 = dot(rj1, rj1), m = std::sqrt(m2);
  const double i3 = 1.0 / (l * l2), j3 = 1.0 / (m * m2);
  const double sum = i3 + j3;
  RingTerm t{k * p / nl * sum, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  if (!deriv) return t;
  const double kl = k / nl;
  t.grj = kl * (sum * cross(rj1, nj) - (3.0 * p * i3 / l2) * rj);
  t.grj1 = kl * (sum * cross(nj, rj) - (3.0 * p * j3 / m2) * rj1);
  t.gn = (kl * sum) * (rr - (p / (nl * nl)) * nj);
  return t;
}

// The local normal of ring bond j: (x(bj) - x(bj+1)) x (x(bj+2) - x(bj+1)).
struct RingEdge {
  V a, b, n;
  double nl, inv;  // |n|, 1 / |n|
};
RingEdge ring_edge(V xj, V xj1, V xj2) {
  RingEdge e{xj - xj1, xj2 - xj1, {0, 0, 0}, 0.0, 0.0};
  e.n = cross(e.a, e.b);
  e.nl = norm(e.n);
  e.inv = 1.0 / e.nl;
  return e;
}

// The ring's atom-1-3-5 centre.
V ring_centre(V x1, V x3, V x5) {
  const V s = x1 + x3 + x5;
  return {s.x / 3.0, s.y / 3.0, s.z / 3.0};
}

struct ShiftTerms {
  double anis = 0.0, elec = 0.0, ring = 0.0;
};

void timing(std::string_view what) {
  if (timer().TIMING_LEVEL > 2) dspcpu(what);
}

}  // namespace

// ---- Store ----

// The points k in [b, e) with (sx, sy, sz)[k] within sqrt(limit2) of (x, y,
// z) (or not finite) written to o from position count on; the new count.
// Every point is written, the count grows for those in reach (no branch to
// mispredict).  o has room for three more entries than the points.
std::size_t scan_plain(const double* sx, const double* sy, const double* sz, std::int64_t b, std::int64_t e, double x,
                       double y, double z, double limit2, std::int64_t* o, std::size_t count) {
  for (std::int64_t k = b; k < e; ++k) {
    const auto u = static_cast<std::size_t>(k);
    const double dx = sx[u] - x, dy = sy[u] - y, dz = sz[u] - z;
    o[count] = k;
    count += !(dx * dx + dy * dy + dz * dz > limit2);
  }
  return count;
}

std::size_t scan(const double* sx, const double* sy, const double* sz, std::int64_t b, std::int64_t e, double x,
                 double y, double z, double limit2, std::int64_t* o, std::size_t count) {
#if defined(ZEB_ISA_UNITS)
  if (cpu_unit() == CpuUnit::Avx2) return prot_unit::scan_avx2(sx, sy, sz, b, e, x, y, z, limit2, o, count);
#endif
  return scan_plain(sx, sy, sz, b, e, x, y, z, limit2, o, count);
}

// The fast kernel's state: per-atom facts of the lists and the structure,
// the geometry of one evaluation, the cell lists and the derivative records
// of the proton sets.
namespace {

// A cell list over points: cells of about the reach and a skin, the points
// of a query within reach + skin found among the cells at most range cells
// away; kept while no point has moved more than skin / 2 since the build.
// Indices are clamped to the grid, which keeps every pair within reach
// (the clamp never moves two cells apart); points that are not finite are
// offered to every query.
class CellGrid {
 public:
  // Rebuilds the list when a point has moved more than skin / 2 from its
  // place at the last build (a point that is not finite counts as moved).
  void update(std::span<const double> x, std::span<const double> y, std::span<const double> z, double reach,
              double skin) {
    if (built_ && reach == reach_ && skin == skin_ && x.size() == px_.size() && still(x, y, z, 0.25 * skin * skin))
      return;
    px_.assign(x.begin(), x.end());
    py_.assign(y.begin(), y.end());
    pz_.assign(z.begin(), z.end());
    reach_ = reach, skin_ = skin;
    build();
    built_ = true;
    ++builds_;
  }
  void forget() { built_ = false; }
  // Grows with every build: what was found in the last one stays valid while it holds.
  std::uint64_t builds() const { return builds_; }
  // The points (0-based) in the order of the list.
  const std::vector<std::int64_t>& order() const { return items_; }

  // The points within sqrt(limit2) of (x, y, z), and those that are not
  // finite, into out as positions in the list's order (order()[u] is the
  // point's number); a query that is not finite gets every point.
  std::size_t near(double x, double y, double z, double limit2, std::vector<std::int64_t>& out) const {
    const auto n = static_cast<std::int64_t>(items_.size());
    if (out.size() < items_.size() + 4) out.resize(items_.size() + 4);
    std::int64_t* o = out.data();
    std::size_t count = 0;
    auto scan = [&](std::int64_t b, std::int64_t e) {
      count = zeb::scan(sx_.data(), sy_.data(), sz_.data(), b, e, x, y, z, limit2, o, count);
    };
    if (n == 0) return 0;
    if (!std::isfinite(x + y + z)) {
      scan(0, n);
      return count;
    }
    const std::int64_t ix = cell(x, ox_, nx_), iy = cell(y, oy_, ny_), iz = cell(z, oz_, nz_);
    const std::int64_t x0 = std::max<std::int64_t>(ix - range_, 0), x1 = std::min(ix + range_, nx_ - 1);
    for (std::int64_t kz = std::max<std::int64_t>(iz - range_, 0); kz <= std::min(iz + range_, nz_ - 1); ++kz)
      for (std::int64_t ky = std::max<std::int64_t>(iy - range_, 0); ky <= std::min(iy + range_, ny_ - 1); ++ky) {
        const std::int64_t row = (kz * ny_ + ky) * nx_;
        scan(start_[static_cast<std::size_t>(row + x0)], start_[static_cast<std::size_t>(row + x1 + 1)]);
      }
    scan(start_.back(), n);  // the points that are not finite
    return count;
  }

 private:
  bool still(std::span<const double> x, std::span<const double> y, std::span<const double> z, double limit2) const {
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double dx = x[k] - px_[k], dy = y[k] - py_[k], dz = z[k] - pz_[k];
      if (!(dx * dx + dy * dy + dz * dz <= limit2)) return false;
    }
    return true;
  }

  std::int64_t cell(double v, double o, std::int64_t n) const {
    const double c = std::floor((v - o) / h_);
    if (!(c > 0.0)) return 0;
    return c >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::int64_t>(c);
  }

  void build() {
    const std::size_t n = px_.size();
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false;
    loose_.clear();
    for (std::size_t k = 0; k < n; ++k) {
      const double p[3] = {px_[k], py_[k], pz_[k]};
      if (!std::isfinite(p[0] + p[1] + p[2])) continue;
      for (int a = 0; a < 3; ++a) {
        lo[a] = any ? std::min(lo[a], p[a]) : p[a];
        hi[a] = any ? std::max(hi[a], p[a]) : p[a];
      }
      any = true;
    }
    // Cells a little over the reach, so the cells next to a query's cover
    // it: nine rows of three cells, longer and fewer than those of smaller
    // cells (the scan of a row is cheap beside starting one).
    const double reach = reach_ + skin_;
    h_ = reach * 1.000001;
    const double limit = std::max(4096.0, 8.0 * static_cast<double>(n));
    auto dims = [&] {
      nx_ = static_cast<std::int64_t>(std::floor((hi[0] - lo[0]) / h_)) + 1;
      ny_ = static_cast<std::int64_t>(std::floor((hi[1] - lo[1]) / h_)) + 1;
      nz_ = static_cast<std::int64_t>(std::floor((hi[2] - lo[2]) / h_)) + 1;
    };
    // Points spread far apart get larger cells rather than a huge grid.
    while ((hi[0] - lo[0]) / h_ * ((hi[1] - lo[1]) / h_) * ((hi[2] - lo[2]) / h_) > limit) h_ *= 1.25;
    dims();
    while (static_cast<double>(nx_) * static_cast<double>(ny_) * static_cast<double>(nz_) > 8.0 * limit) {
      h_ *= 1.25;
      dims();
    }
    range_ = static_cast<std::int64_t>(std::floor(reach / h_)) + 1;
    ox_ = lo[0], oy_ = lo[1], oz_ = lo[2];
    const auto cells = static_cast<std::size_t>(nx_ * ny_ * nz_);
    start_.assign(cells + 1, 0);
    std::vector<std::int64_t>& where = where_;
    where.assign(n, -1);
    for (std::size_t k = 0; k < n; ++k) {
      if (!std::isfinite(px_[k] + py_[k] + pz_[k])) {
        loose_.push_back(static_cast<std::int64_t>(k));
        continue;
      }
      const std::int64_t c = (cell(pz_[k], oz_, nz_) * ny_ + cell(py_[k], oy_, ny_)) * nx_ + cell(px_[k], ox_, nx_);
      where[k] = c;
      ++start_[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
    // Points cell after cell, with their positions beside them; those that are not finite last.
    items_.assign(n, 0);
    std::vector<std::int64_t>& fill = fill_;
    fill.assign(start_.begin(), start_.end() - 1);
    for (std::size_t k = 0; k < n; ++k)
      if (where[k] >= 0) items_[static_cast<std::size_t>(fill[static_cast<std::size_t>(where[k])]++)] = static_cast<std::int64_t>(k);
    std::copy(loose_.begin(), loose_.end(), items_.begin() + start_[cells]);
    sx_.assign(n + 3, 0.0), sy_.assign(n + 3, 0.0), sz_.assign(n + 3, 0.0);  // room for a block read past the end
    for (std::size_t u = 0; u < n; ++u) {
      const auto k = static_cast<std::size_t>(items_[u]);
      sx_[u] = px_[k], sy_[u] = py_[k], sz_[u] = pz_[k];
    }
  }

  bool built_ = false;
  std::uint64_t builds_ = 0;
  double reach_ = 0.0, skin_ = 0.0, h_ = 1.0, ox_ = 0.0, oy_ = 0.0, oz_ = 0.0;
  std::int64_t nx_ = 1, ny_ = 1, nz_ = 1, range_ = 1;
  std::vector<std::int64_t> start_, items_, loose_, where_, fill_;
  std::vector<double> px_, py_, pz_, sx_, sy_, sz_;
};

// How far the points of the cell lists and the protons may move before
// their candidates are searched again: the lists find each partner within
// the cut-off plus this, the pair terms test the cut-off itself.
constexpr double kShiftSkin = 0.5;

// Each proton's candidates in one cell list, kept while the list is not
// rebuilt and the proton stays within skin / 2 of where they were found.
class ProtonCandidates {
 public:
  // The candidates of proton entry a (0-based, of natom) at xp: positions u in the
  // list's order of the points within cutoff + skin there that keep(u)
  // holds, and with a spare point (>= 0, out of every reach) as many more as
  // fill the last block of four.  Valid until the next call.
  template <class Keep>
  std::span<const std::int64_t> of(const CellGrid& g, std::size_t a, std::size_t natom, V xp, double cutoff,
                                   std::int64_t spare, std::vector<std::int64_t>& scratch, Keep keep) {
    if (builds_ != g.builds() || entries_.size() != natom || pool_.size() > kPoolLimit) {
      builds_ = g.builds();
      entries_.assign(natom, Entry{});
      pool_.clear();
      ++changes_;
    }
    Entry& e = entries_[a];
    const double dx = xp.x - e.x, dy = xp.y - e.y, dz = xp.z - e.z;
    if (!e.made || !(dx * dx + dy * dy + dz * dz <= 0.25 * kShiftSkin * kShiftSkin)) {
      const double reach = cutoff + kShiftSkin;
      const std::size_t found = g.near(xp.x, xp.y, xp.z, reach * reach, scratch);
      e.start = pool_.size();
      e.x = xp.x, e.y = xp.y, e.z = xp.z, e.made = true;
      ++changes_;
      for (std::size_t k = 0; k < found; ++k)
        if (keep(scratch[k])) pool_.push_back(scratch[k]);
      e.count = pool_.size() - e.start;
      if (spare >= 0)
        for (; e.count % 4 != 0; ++e.count) pool_.push_back(spare);
    }
    return {pool_.data() + e.start, e.count};
  }
  // Grows whenever a list is found again: the lists are the same while it holds.
  std::uint64_t changes() const { return changes_; }

 private:
  // Lists found again for moving protons are appended; past this the pool starts afresh.
  static constexpr std::size_t kPoolLimit = std::size_t{1} << 24;
  struct Entry {
    bool made = false;
    double x = 0.0, y = 0.0, z = 0.0;
    std::size_t start = 0, count = 0;
  };
  std::uint64_t builds_ = 0, changes_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::int64_t> pool_;
};

// The pair terms' plain data (records, bonds, charges) and their wide build.
using namespace prot_unit;

// A record appended field by field: one built whole goes through a copy on
// the stack whose wide reads wait for its narrow writes (and so does a V
// handed to a call that is not inlined).
__attribute__((always_inline)) inline void put(std::vector<AtomRec>& v, std::int64_t atom, V g) {
  AtomRec& a = v.emplace_back();
  a.atom = atom, a.g.x = g.x, a.g.y = g.y, a.g.z = g.z;
}
__attribute__((always_inline)) inline void put(std::vector<BondRec>& v, std::int64_t bond, double inv5, V r, V gr) {
  BondRec& b = v.emplace_back();
  b.bond = bond, b.inv5 = inv5;
  b.r.x = r.x, b.r.y = r.y, b.r.z = r.z;
  b.gr.x = gr.x, b.gr.y = gr.y, b.gr.z = gr.z;
}

// The records of a set and the sum of their fields (the proton's own record
// holds the bonds' and the charges' derivatives by r, and tells whether the
// bonds' r and 1 / |r|^5 are finite; the rings' records enter through their
// protons' checks): while the sum is finite so is every record, and only a
// sum that is not finite sends the test through the records one by one.
// The set's protons (entries of HSHIFT_ATOMS) take its weight, which the
// rings' records of each proton get at finish.

struct SetRecords {
  std::vector<AtomRec> atoms;
  std::vector<BondRec> bonds;
  std::vector<BondBlock> blocks;  // from the wide loops
  std::vector<ChargeBlock> charges;
  std::size_t from = 0, to = 0;  // its entries (a set's are in sequence)
  bool rings_finite = true;
  std::int64_t spare = 0, spare_charge = 0;  // of the blocks' empty lanes
  double check = 0.0;
  void clear() {
    atoms.clear(), bonds.clear(), blocks.clear(), charges.clear();
    from = to = 0, rings_finite = true, check = 0.0;
  }
  bool finite_all() const {
    if (!rings_finite) return false;
    for (const AtomRec& a : atoms)
      if (!finite(a.g)) return false;
    for (const BondRec& b : bonds)
      if (!std::isfinite(b.inv5) || !finite(b.r) || !finite(b.gr)) return false;
    for (const BondBlock& b : blocks)
      for (std::size_t l = 0; l < 4; ++l)
        if (b.bond[l] < spare && !(std::isfinite(b.inv5[l]) && finite({b.rx[l], b.ry[l], b.rz[l]}) &&
                                    finite({b.grx[l], b.gry[l], b.grz[l]})))
          return false;
    for (const ChargeBlock& b : charges)
      for (std::size_t l = 0; l < 4; ++l)
        if (b.charge[l] < spare_charge && !finite({b.gx[l], b.gy[l], b.gz[l]})) return false;
    return true;
  }
};

// The anisotropy of proton xp from the candidate bonds near[from, to) (the
// bonds its residue leaves out are not among them): the summed term into
// sum, the derivative by xp into gp and a record per contributing bond when
// deriv is set.
void anis_scalar(const AnisBond* bonds, const std::int64_t* near, std::size_t from, std::size_t to, V xp, bool deriv,
                 double& sum, V& gp, std::vector<BondRec>& out) {
  for (std::size_t c = from; c < to; ++c) {
    const std::int64_t u = near[c];
    const double* b = bonds[static_cast<std::size_t>(u)].v;
    const V rv = xp - V{b[BX], b[BY], b[BZ]};
    const double rr = dot(rv, rv);
    if (shift_out_of_reach(rr, kAnisCutoff)) continue;
    // 2 M r and r.2M.r (the words hold 2 M).
    const V mr{b[MXX] * rv.x + b[MXY] * rv.y + b[MXZ] * rv.z, b[MXY] * rv.x + b[MYY] * rv.y + b[MYZ] * rv.z,
               b[MXZ] * rv.x + b[MYZ] * rv.y - (b[MXX] + b[MYY]) * rv.z};
    const double rmr = dot(rv, mr), rl = std::sqrt(rr);
    const double inv2 = 1.0 / rr, inv3 = inv2 * inv2 * rl;
    sum += 0.5 * rmr * inv2 * inv3;
    if (!deriv) continue;
    const double inv5 = inv3 * inv2;
    const V gr = inv5 * (mr - (2.5 * rmr * inv2) * rv);
    gp = gp + gr;
    put(out, u, inv5, rv, gr);
  }
}



// The field of the candidate charges near[from, to) at proton xp (residue
// res, bond direction u of length 1 / inv_wl): the summed term into sum, the
// derivatives by xp and by the bond vector into gp and gw, a record per
// contributing charge when deriv is set.
void field_scalar(const FieldChargeList& l, const std::int64_t* near, std::size_t from, std::size_t to, V xp, V u,
                  double wl, double res, bool deriv, double& sum, V& gp, V& gw, std::vector<AtomRec>& out) {
  for (std::size_t c = from; c < to; ++c) {
    const auto k = static_cast<std::size_t>(near[c]);
    if (l.res[k] == res) continue;
    const FieldCharge& q = l.q[k];
    const V v = xp - V{q.x, q.y, q.z};
    if (shift_out_of_reach(dot(v, v), kElecCutoff)) continue;
    const ElecTerm e = elec_term(u, wl, v, q.kq, deriv);
    sum += e.value;
    if (!deriv) continue;
    gp = gp + e.gv;
    gw = gw + e.gw;
    put(out, l.atom[k], -1.0 * e.gv);
  }
}


void field_terms(bool wide, const FieldChargeList& l, const std::int64_t* near, std::size_t to, V xp, V u, double wl,
                 double res, bool deriv, double& sum, V& gp, V& gw, SetRecords& rec) {
  std::size_t done = 0;
#if defined(ZEB_ISA_UNITS)
  if (wide) {
    std::vector<ChargeBlock>& out = rec.charges;
    const std::size_t at = out.size();
    std::size_t made = 0;
    if (deriv) out.resize(at + to / 4);
    done = prot_unit::field_avx2(l, near, to, xp, u, wl, deriv, rec.spare_charge, sum, gp, gw, out.data() + at,
                                 made);
    out.resize(at + made);
  }
#endif
  field_scalar(l, near, done, to, xp, u, wl, res, deriv, sum, gp, gw, rec.atoms);
}

void anis_terms(bool wide, const AnisBond* bonds, const std::int64_t* near, std::size_t to, V xp, bool deriv,
                double& sum, V& gp, SetRecords& rec) {
  std::size_t done = 0;
#if defined(ZEB_ISA_UNITS)
  if (wide) {
    std::vector<BondBlock>& out = rec.blocks;
    const std::size_t at = out.size();
    std::size_t made = 0;
    if (deriv) out.resize(at + to / 4);
    done = prot_unit::anis_avx2(bonds, near, to, xp, deriv, rec.spare, sum, gp, out.data() + at, made);
    out.resize(at + made);
  }
#endif
  anis_scalar(bonds, near, done, to, xp, deriv, sum, gp, rec.bonds);
}

}  // namespace

struct ProtFastState {
  // Facts of the lists and the structure, and what they were built from.
  std::int64_t version = -1, nbond = -1, natom = -1;
  std::vector<std::int32_t> residue;  // per atom: the number of its (SEGID, RESID)
  // Each entry of HSHIFT_ATOMS: its atom, bonded partner (0 none), residue
  // and whether it is in the amide or alpha list, in their order (the
  // assignments read them in sequence).
  struct Proton {
    std::int64_t atom, partner;
    std::int32_t res;
    bool amide, alpha;
  };
  std::vector<Proton> proton;
  std::vector<double> rcoil;  // per entry, read again every evaluation (the statement that sets it keeps the lists)
  // What the lists fix of each bond, charge and ring (in list order): atoms
  // 1-based, the bonds' constants and the residues that leave them out.
  struct BondFacts {
    std::int64_t a1, a2, a3;
    double f, kc1, kc2, k0, excl_amide, excl_other;
  };
  struct ChargeFacts {
    std::int64_t atom;
    double kq, res;
  };
  struct RingFacts {
    std::array<std::int64_t, 6> atom;
    std::size_t n;
    double kr;
  };
  std::vector<BondFacts> bond_facts;
  std::vector<ChargeFacts> charge_facts;
  std::vector<RingFacts> ring_facts;
  // Geometry of one evaluation: the centres of the bonds, the charges and
  // the rings, then the bonds and charges in the order of their cell lists.
  std::vector<double> bx, by, bz, cx, cy, cz, gx, gy, gz;
  std::vector<RingEdge> edge;  // 6 per ring
  std::vector<RingLanes> ring_lanes;
  CellGrid bond_grid, charge_grid, ring_grid;
  using Bond = AnisBond;
  // A bond as finish carries its sums to the atoms (its geometry formed again there).
  struct BondChain {
    std::int64_t a1, a2, a3;
    double f, kc1, kc2;  // 3k chi1, 3k chi2
  };
  std::vector<Bond> sbond;  // and a spare bond, out of reach of every proton, last
  std::vector<std::array<double, 2>> sbond_excl;  // the residue that leaves it out for an amide proton, for another (-1 none)
  std::int64_t spare_bond = 0, spare_charge = 0;  // their positions
  std::vector<BondChain> schain;
  // Where the cell order put each bond of the list, and the builds of the
  // cell lists the bonds' and charges' order is from (what follows the order
  // alone is written again only with a new one).
  std::vector<std::size_t> bond_pos;
  std::uint64_t bond_placed = ~std::uint64_t{0}, charge_placed = ~std::uint64_t{0};
  std::vector<FieldCharge> scharge;  // and a spare charge as the bonds'
  std::vector<std::int64_t> scharge_atom;
  std::vector<double> scharge_res;
  std::vector<ChargeSums> charge_acc;  // as bond_acc
  // The ring currents, ring by ring, at the protons (entries) within each
  // ring's candidates: ring k's slots ring_start[k] .. ring_start[k + 1]
  // name the entries (a spare entry, out of every reach, fills the last
  // block of four); per slot the rows the derivatives by the ring's atoms
  // are formed from (RING_ROWS, in rows of the block's four slots), per
  // entry the summed current, the derivative by the proton, the check (0
  // while the slots' derivatives are finite) and the weight of its set.
  std::uint64_t ring_lists = ~std::uint64_t{0};  // ring_near.changes() they were made from
  std::vector<std::size_t> ring_start, ring_entry;
  std::vector<double> ring_rec, ring_value, ring_check, weight, ex, ey, ez, ring_w;
  std::vector<V> ring_gp;
  std::vector<V> bond_u;         // per entry: the unit vector from its bonded partner
  std::vector<double> bond_l;    // and their distance
  bool sums_used = false;              // from apply to the end of finish
  // Derivatives by M (xx, xy, xz, yy, yz, zz) and by the centre of each
  // bond (in the order of sbond), summed over the evaluation.
  std::vector<BondSums> bond_acc;  // and the four spare lines of the blocks' empty lanes last
  SetRecords set[2];
  std::vector<std::int64_t> near;  // candidates of one query
  ProtonCandidates bond_near, charge_near, ring_near;
};

ProtStore::ProtStore() = default;
ProtStore::~ProtStore() = default;

ProtStore& prot_store() {
  static ProtStore s;
  return s;
}

ShiftStructure shift_structure() {
  Mtf& m = mtf();
  const std::int64_t n = std::max<std::int64_t>(m.NATOM, 0), nb = std::max<std::int64_t>(m.NBOND, 0);
  m.SEGID.ensure(n), m.RESID.ensure(n), m.BOND_I.ensure(nb), m.BOND_J.ensure(nb);
  return {m.SEGID.span(n), m.RESID.span(n), m.BOND_I.span(nb), m.BOND_J.span(nb)};
}

namespace {

template <class F>
void for_each_table(ProtStore& s, F&& f) {
  const std::int64_t n = s.HSHIFT_CAPACITY;
  f(s.HSHIFT_RCOIL, n);
  f(s.HSHIFT_AMIDES, n), f(s.HSHIFT_ALPHAS, n), f(s.HSHIFT_CHARGE_ATOMS, n), f(s.HSHIFT_CHARGES, n);
  f(s.HSHIFT_ANIS_ATOMS, 3 * n), f(s.HSHIFT_ANIS_CHI, 2 * n), f(s.HSHIFT_ANIS_CENTRE, n);
  f(s.HSHIFT_ANIS_CARBOXYL, n), f(s.HSHIFT_ANIS_SIDECHAIN, n);
  f(s.HSHIFT_RINGS, 7 * n), f(s.HSHIFT_RING_INTENSITY, n);
  f(s.HSHIFT_OBS, MAXPROTONS), f(s.HSHIFT_OBS2, MAXPROTONS);
  f(s.HSHIFT_FIRST, MAXPROTONS), f(s.HSHIFT_LAST, MAXPROTONS), f(s.HSHIFT_FIRST2, MAXPROTONS);
  f(s.HSHIFT_LAST2, MAXPROTONS);
  f(s.HSHIFT_ATOMS, n);
  for (auto* d : {&s.HSHIFT_DERIV, &s.HSHIFT_DERIV_A, &s.HSHIFT_DERIV_B})
    for (HeapArray<double>& a : *d) f(a, n);
}

void release_tables(ProtStore& s) {
  for_each_table(s, [](auto& a, std::int64_t) { a.reset(); });
  s.fast.reset();
}

void class_defaults(ProtStore& s, std::size_t c) {
  s.HSHIFT_MULTIPLICITY[c] = 1;
  s.HSHIFT_POTENTIAL[c] = hshift_code::HARMONIC;
  s.HSHIFT_FORCE[c] = {hshift_const::FORCE, hshift_const::FORCE};
  s.HSHIFT_ERROR[c] = hshift_const::ERROR;
  s.HSHIFT_CLOSED_CLASS[c] = false;
}

// The defaults of the store, the PRINt settings kept.
void load_defaults(ProtStore& s) {
  s.HSHIFT_ALLOCATED = false;
  s.HSHIFT_ATOM_COUNT = s.HSHIFT_NBONDS = s.HSHIFT_NCHARGES = s.HSHIFT_NRINGS = 0;
  s.HSHIFT_NAMIDES = s.HSHIFT_NALPHAS = 0;
  s.runs.reset("DEFAULT");
  for (std::size_t c = 1; c <= static_cast<std::size_t>(MAXHSHIFTCLASSES); ++c) class_defaults(s, c);
  ++s.VERSION;
}

std::string class_name(const ProtStore& s, std::int64_t c) {
  return pad_name(s.runs.NAME[static_cast<std::size_t>(c)], 8);
}

std::string atom_label(std::int64_t a) {
  std::string t;
  for (const std::string& f : atom_fields(a)) t += f;
  return t;
}

// ---- Sub-statements ----

// Scratch atom lists of one statement, and which atoms are in a bond.
struct Scratch {
  HeapArray<std::int64_t> sel, set_a, set_b;
  std::vector<std::uint8_t> bonded;  // filled at the first OBSE
  bool bonded_known = false;
};

// A selection into flags turned into its atom list; the number of atoms.
std::int64_t read_list(std::span<std::int64_t> flags) {
  std::int64_t count = 0;
  if (!read_atom_selection(kRoutine, flags, count)) return 0;
  if (count > 0) makind(flags);
  return std::min<std::int64_t>(count, static_cast<std::int64_t>(flags.size()));
}

// Do two of the atoms coincide?  Such an entry has no bond direction or no
// ring plane, and every shift it enters comes out not finite.
bool repeats(std::span<const std::int64_t> atoms) {
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (std::size_t j = i + 1; j < atoms.size(); ++j)
      if (atoms[i] == atoms[j]) return true;
  return false;
}

// Room for k more entries in a list of n entries of capacity N.
bool room(const ProtStore& s, std::int64_t n, std::int64_t k, std::string_view what) {
  if (n + k <= s.HSHIFT_CAPACITY) return true;
  dsperr(kRoutine, "No room to add any more " + std::string(what) + ".");
  return false;
}

void rcoil(ProtStore& s, Scratch& w) {
  const std::int64_t n = read_list(w.sel.span());
  double v = 0.0;
  nextf("random coil proton shift =", v);
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t a = w.sel[k];
    if (a >= 1 && a <= s.HSHIFT_CAPACITY) s.HSHIFT_RCOIL[a - 1] = v;
  }
}

void anisotropy(ProtStore& s, Scratch& w) {
  std::array<std::int64_t, 3> atom{};
  bool ok = true;
  for (std::int64_t& a : atom) {
    if (read_list(w.sel.span()) != 1) {
      dsperr(kRoutine, "not 1 atom in selection. Ignoring entry");
      ok = false;
    } else {
      a = w.sel[0];
    }
  }
  std::string type = "CO  ", carboxyl = "    ", position = "BB  ";
  nexta4("bond type =", type);
  double f = hshift_const::CENTRE_CO, chi1 = hshift_const::CHI1_CO, chi2 = hshift_const::CHI2_CO;
  if (type.substr(0, 2) == "CN") {
    f = hshift_const::CENTRE_CN, chi1 = hshift_const::CHI1_CN, chi2 = hshift_const::CHI2_CN;
  } else if (type.substr(0, 2) != "CO") {
    dsperr(kRoutine, "unknown bond type.  Using CO");
  }
  nexta4("is carboxyl =", carboxyl);
  nexta4("position =", position);
  if (ok && repeats(atom)) {
    dsperr(kRoutine, "an atom named twice. Ignoring entry");
    ok = false;
  }
  if (!ok || !room(s, s.HSHIFT_NBONDS, 1, "anisotropy bonds")) return;
  const std::int64_t b = s.HSHIFT_NBONDS++;
  for (std::size_t k = 0; k < 3; ++k) s.HSHIFT_ANIS_ATOMS[3 * b + static_cast<std::int64_t>(k)] = atom[k];
  s.HSHIFT_ANIS_CHI[2 * b] = chi1;
  s.HSHIFT_ANIS_CHI[2 * b + 1] = chi2;
  s.HSHIFT_ANIS_CENTRE[b] = f;
  s.HSHIFT_ANIS_CARBOXYL[b] = carboxyl == "COOH" ? 0.5 : 1.0;
  s.HSHIFT_ANIS_SIDECHAIN[b] = position.substr(0, 2) == "BB" ? 0 : 1;
  ++s.VERSION;
}

// AMIDe, CARBonyl, NITRogen, OXYGen: the selected atoms join the charge list
// (and the amide protons their own list).
void charges(ProtStore& s, Scratch& w, double q, bool amide) {
  const std::int64_t n = read_list(w.sel.span());
  if (n == 0) return;
  if (amide && !room(s, s.HSHIFT_NAMIDES, n, "amide protons")) return;
  if (!room(s, s.HSHIFT_NCHARGES, n, "charges")) return;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t a = w.sel[k];
    if (amide) s.HSHIFT_AMIDES[s.HSHIFT_NAMIDES++] = a;
    s.HSHIFT_CHARGE_ATOMS[s.HSHIFT_NCHARGES] = a;
    s.HSHIFT_CHARGES[s.HSHIFT_NCHARGES++] = q;
  }
  ++s.VERSION;
}

void alphas(ProtStore& s, Scratch& w) {
  const std::int64_t n = read_list(w.sel.span());
  if (n == 0 || !room(s, s.HSHIFT_NALPHAS, n, "alpha protons")) return;
  for (std::int64_t k = 0; k < n; ++k) s.HSHIFT_ALPHAS[s.HSHIFT_NALPHAS++] = w.sel[k];
  ++s.VERSION;
}

struct RingType {
  const char* name;
  std::size_t compare;  // characters compared
  std::int64_t size;
  float intensity;
};
constexpr RingType kRingTypes[] = {
    {"PHE", 3, 6, 1.05f}, {"TYR", 3, 6, 0.92f}, {"TRP6", 4, 6, 1.04f}, {"TRP5", 4, 5, 0.90f},
    {"HIS", 3, 5, 0.43f}, {"ADE6", 4, 6, 0.90f}, {"ADE5", 4, 5, 0.66f}, {"GUA6", 4, 6, 0.30f},
    {"GUA5", 4, 5, 0.64f}, {"CYT", 3, 6, 0.28f}, {"THY", 3, 6, 0.11f}, {"URA", 3, 6, 0.11f},
};

void ring(ProtStore& s, Scratch& w) {
  std::string type = "PHE ";
  nexta4("ring type =", type);
  const RingType* t = nullptr;
  for (const RingType& r : kRingTypes)
    if (type.compare(0, r.compare, r.name) == 0) {
      t = &r;
      break;
    }
  if (!t) {
    dsperr(kRoutine, "unknown ring type.  Using PHE");
    t = &kRingTypes[0];
  }
  std::array<std::int64_t, 6> atom{};
  bool empty = false;
  for (std::int64_t k = 0; k < t->size; ++k) {
    const std::int64_t n = read_list(w.sel.span());
    if (n == 0) {
      empty = true;
      continue;
    }
    if (n > 1) dsperr(kRoutine, "more than 1 atom in selection. Using first");
    atom[static_cast<std::size_t>(k)] = w.sel[0];
  }
  // The ring model needs every ring atom.
  if (empty) {
    dsperr(kRoutine, "no atoms in one or more ring selections. Ignoring entry");
    return;
  }
  if (repeats(std::span<const std::int64_t>(atom).first(static_cast<std::size_t>(t->size)))) {
    dsperr(kRoutine, "a ring atom named twice. Ignoring entry");
    return;
  }
  if (!room(s, s.HSHIFT_NRINGS, 1, "rings")) return;
  const std::int64_t k = s.HSHIFT_NRINGS++;
  for (std::size_t j = 0; j < 6; ++j) s.HSHIFT_RINGS[7 * k + static_cast<std::int64_t>(j)] = atom[j];
  s.HSHIFT_RINGS[7 * k + 6] = t->size;
  s.HSHIFT_RING_INTENSITY[k] = static_cast<double>(t->intensity);
  ++s.VERSION;
}

// Does class c hold an assignment without a second set?
bool holds_single_sets(const ProtStore& s, std::int64_t c) {
  for (std::int64_t i = s.runs.first(c); i <= s.runs.last(c); ++i)
    if (s.HSHIFT_FIRST2[i - 1] == 0) return true;
  return false;
}

void observed(ProtStore& s, Scratch& w) {
  bool blocked = false;
  // The assignment atom list is held to the compiled capacity as well as the table of assignments.
  if (s.HSHIFT_ATOM_COUNT >= MAXPROTONS || s.runs.COUNT >= MAXPROTONS) {
    dsperr(kRoutine, "No room to add any more proton shift assignments.");
    dsperr(kRoutine, "Increase MAXPROTONS and recompile.");
    wrndie(-5, kFatal, "Too many proton shift assignments.");
    blocked = true;
  } else if (s.runs.CURRENT != 0 && s.HSHIFT_CLOSED_CLASS[static_cast<std::size_t>(s.runs.CURRENT)]) {
    dsperr(kRoutine, "trying to add to a closed-off class");
    wrndie(-5, kFatal, "adding to a closed-off class");
    blocked = true;
  }
  const bool two = s.runs.CURRENT != 0 && s.HSHIFT_MULTIPLICITY[static_cast<std::size_t>(s.runs.CURRENT)] == 2;
  const std::int64_t na = read_list(w.set_a.span());
  const std::int64_t nb = two ? read_list(w.set_b.span()) : 0;
  double o1 = 0.0, o2 = 0.0;
  EntryNumbers numbers{kRoutine};
  numbers.real("observed proton shift =", o1);
  if (two) numbers.real("observed proton shift =", o2);
  if (blocked || numbers.refused()) return;
  if (na == 0 && nb == 0) {
    dsperr(kRoutine, "no atoms selected.  Ignoring entry.");
    return;
  }
  if (two && (na == 0 || nb == 0)) {
    dsperr(kRoutine, "no atoms selected in one of the two sets.  Ignoring entry.");
    return;
  }
  if (!room(s, s.HSHIFT_ATOM_COUNT, na + nb, "proton shift atoms")) return;
  // The electric-field term takes each proton's direction from its bond.
  if (!w.bonded_known) {
    const ShiftStructure m = shift_structure();
    w.bonded.assign(static_cast<std::size_t>(s.HSHIFT_CAPACITY) + 1, 0);
    for (std::size_t b = 0; b < m.bond_i.size(); ++b)
      for (std::int64_t a : {m.bond_i[b], m.bond_j[b]})
        if (a >= 1 && a <= s.HSHIFT_CAPACITY) w.bonded[static_cast<std::size_t>(a)] = 1;
    w.bonded_known = true;
  }
  bool unbonded = false;
  for (auto [list, n] : {std::pair{&w.set_a, na}, std::pair{&w.set_b, nb}})
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t a = (*list)[k];
      if (!w.bonded[static_cast<std::size_t>(a)]) {
        dsperr(kRoutine, "proton " + atom_label(a) + " is in no bond.  Ignoring entry.");
        unbonded = true;
      }
    }
  if (unbonded) return;
  const std::int64_t i = s.runs.insert(ClassInsert::Never, [](std::int64_t) {});
  auto append = [&](HeapArray<std::int64_t>& list, std::int64_t n, HeapArray<std::int64_t>& first,
                    HeapArray<std::int64_t>& last) {
    first[i - 1] = s.HSHIFT_ATOM_COUNT + 1;
    for (std::int64_t k = 0; k < n; ++k) s.HSHIFT_ATOMS[s.HSHIFT_ATOM_COUNT++] = list[k];
    last[i - 1] = s.HSHIFT_ATOM_COUNT;
  };
  s.HSHIFT_OBS[i - 1] = o1;
  append(w.set_a, na, s.HSHIFT_FIRST, s.HSHIFT_LAST);
  if (two) {
    s.HSHIFT_OBS2[i - 1] = o2;
    append(w.set_b, nb, s.HSHIFT_FIRST2, s.HSHIFT_LAST2);
  } else {
    s.HSHIFT_OBS2[i - 1] = 0.0;
    s.HSHIFT_FIRST2[i - 1] = 0;
    s.HSHIFT_LAST2[i - 1] = -1;
  }
  ++s.VERSION;
}

void classification(ProtStore& s) {
  for (std::int64_t c = 1; c <= s.runs.NCLASSES; ++c) s.HSHIFT_CLOSED_CLASS[static_cast<std::size_t>(c)] = true;
  std::string name = "    ";
  nexta4("class name =", name);
  if (select_class(s.runs, name, kRoutine, "MAXHSHIFTCLASSES", kFatal, "Too many proton shift classes.") ==
      ClassRuns::Select::Opened)
    class_defaults(s, static_cast<std::size_t>(s.runs.CURRENT));
}

void force(ProtStore& s) {
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  double k1 = s.HSHIFT_FORCE[c][0], k2 = s.HSHIFT_FORCE[c][1];
  nextf("normal force constant =", k1);
  const std::string line = "Setting force consts for class " + class_name(s, s.runs.CURRENT) + " to " + ff::F(k1, 8, 3);
  if (s.HSHIFT_MULTIPLICITY[c] == 2) {
    nextf("Brevantolin force constant =", k2);
    echo(line + " and " + ff::F(k2, 8, 3));
  } else {
    k2 = k1;
    echo(line);
  }
  s.HSHIFT_FORCE[c] = {k1, k2};
}

void error(ProtStore& s) {
  double v = s.HSHIFT_ERROR[static_cast<std::size_t>(std::max<std::int64_t>(s.runs.CURRENT, 1))];
  nextf("error (in ppm) =", v);
  s.runs.default_current();
  s.HSHIFT_ERROR[static_cast<std::size_t>(s.runs.CURRENT)] = v;
  echo("Setting error for class " + class_name(s, s.runs.CURRENT) + " to " + ff::F(v, 8, 3));
}

void potential(ProtStore& s) {
  s.runs.default_current();
  const auto c = static_cast<std::size_t>(s.runs.CURRENT);
  std::string word = s.HSHIFT_MULTIPLICITY[c] == 2 ? "MULT" : s.HSHIFT_POTENTIAL[c] == hshift_code::SQUARE ? "SQUA" : "HARM";
  nexta4("potential type =", word);
  if (word == "SQUA") {
    s.HSHIFT_POTENTIAL[c] = hshift_code::SQUARE, s.HSHIFT_MULTIPLICITY[c] = 1;
    echo("using square well potential.");
  } else if (word == "HARM") {
    s.HSHIFT_POTENTIAL[c] = hshift_code::HARMONIC, s.HSHIFT_MULTIPLICITY[c] = 1;
    echo("using harmonic potential.");
  } else if (word == "MULT") {
    // A stored assignment of one set has no second set to pair.
    if (holds_single_sets(s, s.runs.CURRENT)) {
      dsperr(kRoutine, "class holds single-set assignments.  Potential not changed.");
      return;
    }
    s.HSHIFT_POTENTIAL[c] = hshift_code::HARMONIC, s.HSHIFT_MULTIPLICITY[c] = 2;
    echo("using mulitple shift harmonic potential.");
  } else {
    dsperr(kRoutine, "unknown potential. Using square well.");
    s.HSHIFT_POTENTIAL[c] = hshift_code::SQUARE, s.HSHIFT_MULTIPLICITY[c] = 1;
  }
}

void print(ProtStore& s) {
  if (!read_print_threshold(kRoutine, s.HSHIFT_THRESHOLD)) return;
  read_print_classes(kRoutine, "not understood.  Printing all classes", s.runs, s.HSHIFT_PRINT_CLASS);
  std::string word = "    ";
  nexta4("print to>", word);
  if (word == "RMSD") {
    s.HSHIFT_PRINT_RMSD = true;
  } else {
    if (word != "NORM") dsperr(kRoutine, "not understood.  Not printing to RMSD");
    s.HSHIFT_PRINT_RMSD = false;
  }
  printhshifts();
}

}  // namespace

void hshiftinit() {
  ProtStore& s = prot_store();
  release_tables(s);
  load_defaults(s);
}

void allochshifts() {
  ProtStore& s = prot_store();
  if (s.HSHIFT_ALLOCATED) release_tables(s);
  s.HSHIFT_ALLOCATED = false;
  s.HSHIFT_CAPACITY = std::max<std::int64_t>(mtf().NATOM, 0);
  ++s.VERSION;
  if (s.HSHIFT_CAPACITY == 0) return;
  for_each_table(s, [](auto& a, std::int64_t n) {
    a.resize(n);
    std::fill(a.span().begin(), a.span().end(), 0);
  });
  s.HSHIFT_ALLOCATED = true;
}

void hshiftshp() {
  ProtStore& s = prot_store();
  if (s.HSHIFT_ALLOCATED) release_tables(s);
}

void scrhsft() {
  ProtStore& s = prot_store();
  if (!s.HSHIFT_ALLOCATED) return;
  wrout(" SCRATC-warning: proton chemical shift database erased.");
  hshiftshp();
  load_defaults(s);
}

void readhshift() {
  ProtStore& s = prot_store();
  if (!s.HSHIFT_ALLOCATED) allochshifts();
  const std::int64_t natom = std::max<std::int64_t>(mtf().NATOM, 0);
  Scratch w{HeapArray<std::int64_t>(natom), HeapArray<std::int64_t>(natom), HeapArray<std::int64_t>(natom), {}, false};
  parse_block("PROTONSHIFTS>", [&] {
    const std::string key = word_key(4);
    if (key == "HELP") zebhelp("zeb-proton");
    else if (key == "RCOI") rcoil(s, w);
    else if (key == "ANIS") anisotropy(s, w);
    else if (key == "AMID") charges(s, w, hshift_const::CHARGE_AMIDE, true);
    else if (key == "CARB") charges(s, w, hshift_const::CHARGE_CARBONYL, false);
    else if (key == "NITR") charges(s, w, hshift_const::CHARGE_NITROGEN, false);
    else if (key == "OXYG") charges(s, w, hshift_const::CHARGE_OXYGEN, false);
    else if (key == "RING") ring(s, w);
    else if (key == "ALPH") alphas(s, w);
    else if (key == "OBSE") observed(s, w);
    else if (key == "CLAS") classification(s);
    else if (key == "FORC") force(s);
    else if (key == "ERRO") error(s);
    else if (key == "RESE") hshiftshp(), load_defaults(s), allochshifts(), w.bonded_known = false;
    else if (key == "POTE") potential(s);
    else if (key == "PRIN") print(s);
    else return false;
    return true;
  });
}

// ---- The plain model ----

bool sameresidue(const ShiftStructure& m, std::int64_t a, std::int64_t b) {
  const auto i = static_cast<std::size_t>(a - 1), j = static_cast<std::size_t>(b - 1);
  return m.resid[i] == m.resid[j] && m.segid[i] == m.segid[j];
}

bool isanexception(std::int64_t atom, std::span<const std::int64_t> list, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k)
    if (list[static_cast<std::size_t>(k)] == atom) return true;
  return false;
}

std::int64_t directlybonded(const ShiftStructure& m, std::int64_t atom) {
  for (std::size_t b = m.bond_i.size(); b-- > 0;) {
    if (m.bond_i[b] == atom) return m.bond_j[b];
    if (m.bond_j[b] == atom) return m.bond_i[b];
  }
  return 0;
}

double magnetanis(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d) {
  double total = 0.0;
  const V xp = at(r, p);
  for (std::int64_t b = 0; b < s.HSHIFT_NBONDS; ++b) {
    const std::int64_t a1 = s.HSHIFT_ANIS_ATOMS[3 * b], a2 = s.HSHIFT_ANIS_ATOMS[3 * b + 1],
                       a3 = s.HSHIFT_ANIS_ATOMS[3 * b + 2];
    const double f = s.HSHIFT_ANIS_CENTRE[b];
    if (f == hshift_const::CENTRE_CN) {
      if (isanexception(p, s.HSHIFT_AMIDES.span(), s.HSHIFT_NAMIDES) && sameresidue(m, p, a3)) continue;
    } else if (s.HSHIFT_ANIS_SIDECHAIN[b] == 0 && sameresidue(m, p, a2)) {
      continue;
    }
    const BondGeom g = bond_geom(at(r, a1), at(r, a2), at(r, a3), f);
    const V rv = xp - g.m;
    if (shift_out_of_reach(dot(rv, rv), kAnisCutoff)) continue;
    const AnisTerm t = anis_term(rv, g, s.HSHIFT_ANIS_CARBOXYL[b], s.HSHIFT_ANIS_CHI[2 * b], s.HSHIFT_ANIS_CHI[2 * b + 1], true);
    total += t.value;
    const BondAtoms ga = bond_chain(g, f, -1.0 * t.gr, t.gn, t.gq);
    add(d, p, t.gr), add(d, a1, ga.g1), add(d, a2, ga.g2), add(d, a3, ga.g3);
  }
  return total;
}

double elecshift(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d) {
  if (isanexception(p, s.HSHIFT_AMIDES.span(), s.HSHIFT_NAMIDES)) return 0.0;
  const std::int64_t h = directlybonded(m, p);
  if (h == 0) return 0.0;
  const V xp = at(r, p), w = xp - at(r, h);
  const double wl = norm(w);
  const V u = (1.0 / wl) * w;
  double total = 0.0;
  for (std::int64_t j = 0; j < s.HSHIFT_NCHARGES; ++j) {
    const std::int64_t a = s.HSHIFT_CHARGE_ATOMS[j];
    if (sameresidue(m, p, a)) continue;
    const V v = xp - at(r, a);
    if (shift_out_of_reach(dot(v, v), kElecCutoff)) continue;
    const ElecTerm t = elec_term(u, wl, v, hshift_const::FIELD * s.HSHIFT_CHARGES[j], true);
    total += t.value;
    add(d, p, t.gv + t.gw), add(d, h, -1.0 * t.gw), add(d, a, -1.0 * t.gv);
  }
  return total;
}

double ringcurrent(const ProtStore& s, const ShiftStructure& m, const Positions& r, std::int64_t p, const Gradient& d) {
  const bool alpha = isanexception(p, s.HSHIFT_ALPHAS.span(), s.HSHIFT_NALPHAS);
  const V xp = at(r, p);
  double total = 0.0;
  for (std::int64_t k = 0; k < s.HSHIFT_NRINGS; ++k) {
    const std::int64_t* b = s.HSHIFT_RINGS.data() + 7 * k;
    const std::int64_t n = b[6];
    if (!alpha && sameresidue(m, p, b[0])) continue;
    const V dv = xp - ring_centre(at(r, b[0]), at(r, b[2]), at(r, b[4]));
    if (shift_out_of_reach(dot(dv, dv), kRingCutoff)) continue;
    const double kr = hshift_const::RING * s.HSHIFT_RING_INTENSITY[k];
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t bj = b[j], bj1 = b[(j + 1) % n], bj2 = b[(j + 2) % n];
      const RingEdge e = ring_edge(at(r, bj), at(r, bj1), at(r, bj2));
      const RingTerm t = ring_term(at(r, bj) - xp, at(r, bj1) - xp, e.n, e.nl, kr, true);
      total += t.value;
      const V ga = cross(e.b, t.gn), gb = cross(t.gn, e.a);
      add(d, bj, t.grj + ga), add(d, bj1, t.grj1 - ga - gb), add(d, bj2, gb), add(d, p, -1.0 * (t.grj + t.grj1));
    }
  }
  return total;
}

namespace {

// ---- The two kernels' models of a proton set ----
// begin(slot) clears the derivatives of a set (slot 0 single, 1 and 2 the
// two sets of a multiple-shift assignment); proton(k, p, slot) adds the
// terms of proton p, entry k of HSHIFT_ATOMS; finite(slot) tests its derivatives; apply(slot, w, g)
// adds w times them to g; finish(g) completes what apply deferred.

class PlainModel {
 public:
  PlainModel(ProtStore& s, const ShiftStructure& m, const Positions& r, bool deriv) : s_(s), m_(m), r_(r) {
    (void)deriv;
  }
  void begin(int slot) {
    for (HeapArray<double>& a : arrays(slot)) std::fill(a.span().begin(), a.span().end(), 0.0);
  }
  double rcoil(std::int64_t entry) const { return s_.HSHIFT_RCOIL[s_.HSHIFT_ATOMS[entry - 1] - 1]; }

  ShiftTerms proton(std::int64_t entry, int slot) {
    const std::int64_t p = s_.HSHIFT_ATOMS[entry - 1];
    std::array<HeapArray<double>, 3>& d = arrays(slot);
    const Gradient g{d[0].span(), d[1].span(), d[2].span()};
    ShiftTerms t;
    timing(" starting anis ");
    t.anis = magnetanis(s_, m_, r_, p, g);
    timing(" starting elec ");
    t.elec = elecshift(s_, m_, r_, p, g);
    timing(" starting ring ");
    t.ring = ringcurrent(s_, m_, r_, p, g);
    timing(" done ring ");
    return t;
  }
  bool finite(int slot) {
    for (HeapArray<double>& a : arrays(slot))
      for (double v : a.span())
        if (!std::isfinite(v)) return false;
    return true;
  }
  void apply(int slot, double w, const Gradient& g) {
    std::array<HeapArray<double>, 3>& d = arrays(slot);
    const std::size_t n = g.dx.size();
    for (std::size_t j = 0; j < n; ++j) {
      g.dx[j] += w * d[0][static_cast<std::int64_t>(j)];
      g.dy[j] += w * d[1][static_cast<std::int64_t>(j)];
      g.dz[j] += w * d[2][static_cast<std::int64_t>(j)];
    }
  }
  void finish(const Gradient&) {}

 private:
  std::array<HeapArray<double>, 3>& arrays(int slot) {
    return slot == 0 ? s_.HSHIFT_DERIV : slot == 1 ? s_.HSHIFT_DERIV_A : s_.HSHIFT_DERIV_B;
  }
  ProtStore& s_;
  const ShiftStructure& m_;
  const Positions& r_;
};

class FastModel {
 public:
  FastModel(ProtStore& s, const ShiftStructure& m, const Positions& r, bool deriv)
      : s_(s), r_(r), deriv_(deriv), f_(state(s)), wide_(cpu_unit() == CpuUnit::Avx2),
        timing_(timer().TIMING_LEVEL > 2) {
    prepare_lists(m);
    prepare_geometry();
    ring_pass();
  }
  void begin(int slot) { f_.set[slot == 2 ? 1 : 0].clear(); }

  double rcoil(std::int64_t entry) const { return f_.rcoil[static_cast<std::size_t>(entry - 1)]; }

  ShiftTerms proton(std::int64_t entry, int slot) {
    SetRecords& rec = f_.set[slot == 2 ? 1 : 0];
    const auto pi = static_cast<std::size_t>(entry - 1);
    const ProtFastState::Proton& pr = f_.proton[pi];
    const std::int64_t p = pr.atom;
    const std::int32_t res = pr.res;
    const V xp = at(r_, p);
    V gp{0, 0, 0};
    ShiftTerms t;

    std::vector<std::int64_t>& near = f_.near;
    if (timing_) dspcpu(" starting anis ");
    const std::size_t natom = f_.proton.size();
    const bool amide = pr.amide;
    std::span<const std::int64_t> cand =
        f_.bond_near.of(f_.bond_grid, pi, natom, xp, kAnisCutoff, f_.spare_bond, near,
                        [&](std::int64_t u) { return f_.sbond_excl[static_cast<std::size_t>(u)][amide ? 0 : 1] != res; });
    anis_terms(wide_, f_.sbond.data(), cand.data(), cand.size(), xp, deriv_, t.anis, gp, rec);

    if (timing_) dspcpu(" starting elec ");
    const std::int64_t h = pr.partner;
    if (!amide && h != 0) {
      const V u = f_.bond_u[pi];
      const double wl = f_.bond_l[pi];
      V gw{0, 0, 0};
      cand = f_.charge_near.of(f_.charge_grid, pi, natom, xp, kElecCutoff, f_.spare_charge, near,
                               [&](std::int64_t k) { return f_.scharge_res[static_cast<std::size_t>(k)] != res; });
      field_terms(wide_, {f_.scharge.data(), f_.scharge_atom.data(), f_.scharge_res.data()}, cand.data(), cand.size(), xp, u, wl,
                  static_cast<double>(res), deriv_, t.elec, gp, gw, rec);
      if (deriv_) {
        gp = gp + gw;
        put(rec.atoms, h, -1.0 * gw);
      }
    }

    // The rings' currents were found ring by ring (ring_pass).
    if (timing_) dspcpu(" starting ring ");
    t.ring = f_.ring_value[pi];
    if (timing_) dspcpu(" done ring ");
    if (deriv_) {
      gp = gp + f_.ring_gp[pi];
      if (rec.to == rec.from) rec.from = pi;
      rec.to = pi + 1;
      if (!(f_.ring_check[pi] == 0.0)) rec.rings_finite = false;
      rec.check += f_.ring_check[pi] + ((gp.x + gp.y) + gp.z);
      put(rec.atoms, p, gp);
    }
    return t;
  }

  // The ring currents of every entry, ring by ring, four entries at a time
  // where the wide build runs: each entry's summed current and derivative by
  // the proton, and each slot's derivatives by the ring's atoms.
  void ring_pass() {
    const std::size_t ne = f_.proton.size(), nr = f_.ring_facts.size();
    constexpr double kFar = 1e30;  // the spare entry: out of every ring's reach
    f_.ex.resize(ne + 1), f_.ey.resize(ne + 1), f_.ez.resize(ne + 1);
    f_.ex[ne] = f_.ey[ne] = f_.ez[ne] = kFar;
    f_.bond_u.resize(ne), f_.bond_l.resize(ne);
    for (std::size_t e = 0; e < ne; ++e) {
      const ProtFastState::Proton& pr = f_.proton[e];
      const V xp = at(r_, pr.atom);
      f_.ex[e] = xp.x, f_.ey[e] = xp.y, f_.ez[e] = xp.z;
      candidate_rings(e, xp);
      // The field's bond direction, found here where its square root and
      // division overlap the other entries' work.
      if (pr.amide || pr.partner == 0) continue;
      const V w = xp - at(r_, pr.partner);
      const double wl = norm(w);
      f_.bond_u[e] = (1.0 / wl) * w, f_.bond_l[e] = wl;
    }
    if (f_.ring_lists != f_.ring_near.changes() || f_.ring_start.size() != nr + 1) make_ring_lists();
    const std::size_t slots = f_.ring_entry.size();
    f_.ring_value.assign(ne + 1, 0.0);
    if (deriv_) {
      f_.ring_gp.assign(ne + 1, V{0, 0, 0});
      f_.ring_check.assign(ne + 1, 0.0);
      f_.weight.assign(ne + 1, 0.0);
      f_.ring_rec.resize(RING_ROWS * slots);
    }
    double scratch[4 * RING_ROWS];
    for (std::size_t k = 0; k < nr; ++k) {
      const ProtFastState::RingFacts& rf = f_.ring_facts[k];
      const double centre[3] = {f_.gx[k], f_.gy[k], f_.gz[k]};
#if defined(ZEB_ISA_UNITS)
      if (wide_) {
        const std::size_t b = f_.ring_start[k];
        prot_unit::ring_slots_avx2(f_.ring_lanes[k], rf.n, centre, deriv_,
                                   {f_.ring_entry.data() + b, f_.ring_start[k + 1] - b, f_.ex.data(), f_.ey.data(),
                                    f_.ez.data(), f_.ring_value.data(), f_.ring_gp.data(), f_.ring_check.data(),
                                    deriv_ ? f_.ring_rec.data() + RING_ROWS * b : nullptr});
        continue;
      }
#endif
      for (std::size_t b = f_.ring_start[k]; b < f_.ring_start[k + 1]; b += 4) {
        const std::size_t* e = f_.ring_entry.data() + b;
        double px[4], py[4], pz[4];
        for (std::size_t l = 0; l < 4; ++l) px[l] = f_.ex[e[l]], py[l] = f_.ey[e[l]], pz[l] = f_.ez[e[l]];
        RingOut o;
        o.rec = deriv_ ? f_.ring_rec.data() + RING_ROWS * b : scratch;
        ring_block(k, rf, centre, px, py, pz, o);
        for (std::size_t l = 0; l < 4; ++l) {
          const std::size_t u = e[l];
          f_.ring_value[u] += o.value[l];
          if (!deriv_) continue;
          f_.ring_gp[u] = f_.ring_gp[u] + V{o.gx[l], o.gy[l], o.gz[l]};
          f_.ring_check[u] += o.check[l];
        }
      }
    }
  }

  // Entry e's candidate rings at xp (found again when it has moved).
  std::span<const std::int64_t> candidate_rings(std::size_t e, V xp) {
    const ProtFastState::Proton& pr = f_.proton[e];
    return f_.ring_near.of(f_.ring_grid, e, f_.proton.size(), xp, kRingCutoff, -1, f_.near, [&](std::int64_t u) {
      const std::int64_t k = f_.ring_grid.order()[static_cast<std::size_t>(u)];
      return pr.alpha || f_.residue[static_cast<std::size_t>(f_.ring_facts[static_cast<std::size_t>(k)].atom[0] - 1)] != pr.res;
    });
  }

  // Each ring's slots from the entries' candidate rings (kept as they are).
  void make_ring_lists() {
    const std::size_t ne = f_.proton.size(), nr = f_.ring_facts.size();
    std::vector<std::size_t>& start = f_.ring_start;
    start.assign(nr + 1, 0);
    for (std::size_t e = 0; e < ne; ++e)
      for (const std::int64_t u : candidate_rings(e, {f_.ex[e], f_.ey[e], f_.ez[e]}))
        ++start[static_cast<std::size_t>(f_.ring_grid.order()[static_cast<std::size_t>(u)]) + 1];
    for (std::size_t k = 0; k < nr; ++k) start[k + 1] = start[k] + (start[k + 1] + 3) / 4 * 4;
    f_.ring_entry.assign(start[nr], ne);  // the spare where no entry is placed
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t e = 0; e < ne; ++e)
      for (const std::int64_t u : candidate_rings(e, {f_.ex[e], f_.ey[e], f_.ez[e]}))
        f_.ring_entry[fill[static_cast<std::size_t>(f_.ring_grid.order()[static_cast<std::size_t>(u)])]++] = e;
    f_.ring_lists = f_.ring_near.changes();
  }

  // Ring k's current at four protons (lanes) as ring_slots_avx2 finds it
  // where the wide build runs; a lane out of reach gets zeros.
  void ring_block(std::size_t k, const ProtFastState::RingFacts& rf, const double* centre, const double* px,
                  const double* py, const double* pz, RingOut& o) const {
    for (std::size_t l = 0; l < 4; ++l) {
      V q = V{px[l], py[l], pz[l]} - V{centre[0], centre[1], centre[2]};
      double sum = 0.0, chk = 0.0;
      V gp{0, 0, 0};
      std::array<double, 6> a{}, qa{};
      const bool in = !shift_out_of_reach(dot(q, q), kRingCutoff);
      if (in) ring_terms(k, rf.n, q, sum, gp, a, qa);
      else q = V{0, 0, 0};
      o.value[l] = sum, o.gx[l] = gp.x, o.gy[l] = gp.y, o.gz[l] = gp.z;
      if (!deriv_) continue;
      for (std::size_t j = 0; j < rf.n; ++j) {
        o.rec[4 * (RING_A + j) + l] = a[j], o.rec[4 * (RING_Q + j) + l] = qa[j];
        chk += a[j] * 0.0 + qa[j] * 0.0;
      }
      double* slot = o.rec + 4 * (RING_SLOT + l);
      slot[0] = in ? 1.0 : 0.0, slot[1] = q.x, slot[2] = q.y, slot[3] = q.z;
      o.check[l] = chk;
    }
  }

  // The current of ring ki (n bonds) at q = p - g (g its centre) into sum,
  // and with deriv the derivative by the proton into gp and the slot's A and
  // Q (RING_A, RING_Q) into a and qa, as ring_slots_avx2 does four protons at a time.
  void ring_terms(std::size_t ki, std::size_t n, V q, double& sum, V& gp, std::array<double, 6>& a,
                  std::array<double, 6>& qa) const {
    const RingLanes& rl = f_.ring_lanes[ki];
    auto word = [&](std::size_t w, std::size_t j) { return V{rl.v[w][j], rl.v[w + 1][j], rl.v[w + 2][j]}; };
    // Each ring atom's 1 / |r|^3 serves the two ring bonds it ends.
    std::array<V, 6> r;
    std::array<double, 6> i3{}, i5{}, kp{};
    for (std::size_t j = 0; j < n; ++j) {
      r[j] = word(RYX, j) - q;
      const double l2 = dot(r[j], r[j]), l = std::sqrt(l2), i2 = 1.0 / l2;
      i3[j] = i2 * i2 * l;
      i5[j] = i3[j] * i2;
      kp[j] = rl.v[RKL][j] * (rl.v[RC][j] - dot(q, word(RDX, j)));
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t j1 = j + 1 == n ? 0 : j + 1;
      const double k = kp[j] + kp[j == 0 ? n - 1 : j - 1];
      sum += k * i3[j];
      if (!deriv_) continue;
      qa[j] = 3.0 * k * i5[j];
      a[j] = rl.v[RKL][j] * (i3[j] + i3[j1]);
      gp = gp + qa[j] * r[j] - a[j] * word(RDX, j);
    }
  }

  bool finite(int slot) {
    const SetRecords& rec = f_.set[slot == 2 ? 1 : 0];
    return std::isfinite(rec.check) || rec.finite_all();
  }

  void apply(int slot, double w, const Gradient& g) {
    const SetRecords& rec = f_.set[slot == 2 ? 1 : 0];
    f_.sums_used = true;
    for (const AtomRec& a : rec.atoms) add(g, a.atom, w * a.g);
    std::fill(f_.weight.begin() + static_cast<std::ptrdiff_t>(rec.from), f_.weight.begin() + static_cast<std::ptrdiff_t>(rec.to), w);
#if defined(ZEB_ISA_UNITS)
    if (!rec.blocks.empty()) prot_unit::apply_blocks_avx2(rec.blocks.data(), rec.blocks.size(), w, f_.bond_acc.data());
    if (!rec.charges.empty())
      prot_unit::apply_charge_blocks_avx2(rec.charges.data(), rec.charges.size(), w, f_.charge_acc.data());
#endif
    for (const BondRec& b : rec.bonds) {
      double* acc = f_.bond_acc[static_cast<std::size_t>(b.bond)].v;
      const V sr = (w * b.inv5) * b.r;
      const double zz = sr.z * b.r.z;
      acc[0] += sr.x * b.r.x - zz, acc[1] += sr.x * b.r.y, acc[2] += sr.x * b.r.z;
      acc[3] += sr.y * b.r.y - zz, acc[4] += sr.y * b.r.z;
      acc[5] -= w * b.gr.x, acc[6] -= w * b.gr.y, acc[7] -= w * b.gr.z;
    }
  }

  void finish(const Gradient& g) {
    if (!deriv_) return;
    // Each ring's slots weighted by their sets (0 for a set not applied).
    // A slot of weight 0 is passed over (its set may not be finite).
    f_.ring_w.resize(f_.ring_entry.size());
    for (std::size_t u = 0; u < f_.ring_entry.size(); ++u) f_.ring_w[u] = f_.weight[f_.ring_entry[u]];
    for (std::size_t k = 0; k + 1 < f_.ring_start.size(); ++k) {
      const std::size_t b0 = f_.ring_start[k], b1 = f_.ring_start[k + 1];
      if (b0 == b1) continue;
      const ProtFastState::RingFacts& rf = f_.ring_facts[k];
      const std::size_t n = rf.n;
      // Per row of A and Q: the sums of w r and w r q over the slots.
      std::array<double, 48> sums{};
      const double* rec = f_.ring_rec.data() + RING_ROWS * b0;
#if defined(ZEB_ISA_UNITS)
      if (wide_) prot_unit::ring_sums_avx2(rec, f_.ring_w.data() + b0, (b1 - b0) / 4, n, sums.data());
#endif
      if (!wide_)
        for (std::size_t b = 0; b < b1 - b0; b += 4, rec += 4 * RING_ROWS)
          for (std::size_t l = 0; l < 4; ++l) {
            const double w = f_.ring_w[b0 + b + l];
            if (w == 0.0) continue;
            const double* slot = rec + 4 * (RING_SLOT + l);
            const double wq[4] = {w * slot[0], w * slot[1], w * slot[2], w * slot[3]};
            for (std::size_t j = 0; j < n; ++j)
              for (const std::size_t i : {RING_A + j, RING_Q + j})
                for (std::size_t c = 0; c < 4; ++c) sums[4 * i + c] += rec[4 * i + l] * wq[c];
          }
      // Nothing weighted (a ring whose atoms are not finite leaves out every
      // set it enters): the ring's atoms get nothing.
      if (std::all_of(sums.begin(), sums.end(), [](double v) { return v == 0.0; })) continue;
      // A slot's derivatives by the atoms are linear in q at its A and Q:
      // carried here from the weighted sums (S, Vq) of A and of Q.
      const RingLanes& rl = f_.ring_lanes[k];
      auto word = [&](std::size_t w, std::size_t j) { return V{rl.v[w][j], rl.v[w + 1][j], rl.v[w + 2][j]}; };
      std::array<V, 6> ga{};
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t j1 = j + 1 == n ? 0 : j + 1, j2 = j1 + 1 == n ? 0 : j1 + 1;
        const RingEdge& e = f_.edge[6 * k + j];
        const V yj = word(RYX, j), yk = word(RYX, j1);
        const double* sa = sums.data() + 4 * (RING_A + j);
        const V vq{sa[1], sa[2], sa[3]};
        // Of A (rk x n), A (n x rj) and A (rj x rk - (pn / |n|^2) n) at r = y - q, pn = c - q . d.
        const V gj = cross(sa[0] * yk - vq, e.n), gk = cross(e.n, sa[0] * yj - vq);
        const V gn = (sa[0] * cross(yj, yk) - cross(e.a, vq)) -
                     ((sa[0] * rl.v[RC][j] - dot(vq, word(RDX, j))) * e.inv * e.inv) * e.n;
        const V ha = cross(e.b, gn), hb = cross(gn, e.a);
        ga[j] = ga[j] + gj + ha;
        ga[j1] = ga[j1] + gk - ha - hb;
        ga[j2] = ga[j2] + hb;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const double* sr = sums.data() + 4 * (RING_Q + j);
        ga[j] = ga[j] - (sr[0] * word(RYX, j) - V{sr[1], sr[2], sr[3]});  // of -Q r
        add(g, rf.atom[j], ga[j]);
      }
    }
    for (std::size_t u = 0; u + 1 < f_.scharge.size(); ++u) {
      double* acc = f_.charge_acc[u].v;
      add(g, f_.scharge_atom[u], {acc[0], acc[1], acc[2]});
      std::fill(acc, acc + 4, 0.0);
    }
    for (std::size_t u = 0; u < f_.schain.size(); ++u) {
      double* acc = f_.bond_acc[u].v;
      if (std::all_of(acc, acc + 8, [](double v) { return v == 0.0; })) continue;
      const ProtFastState::BondChain& c = f_.schain[u];
      // M's derivative carried to n and q: d(n' G n / |n|^2) / dn = 2 (G n - (n' G n / |n|^2) n) / |n|^2,
      // which a multiple of I added to G leaves as it is (the sums hold G - Gzz I).
      auto by_axis = [&](V n, double inv, double kc) {
        const V gn{acc[0] * n.x + acc[1] * n.y + acc[2] * n.z, acc[1] * n.x + acc[3] * n.y + acc[4] * n.z,
                   acc[2] * n.x + acc[4] * n.y};
        return (2.0 * kc * inv) * (gn - (dot(n, gn) * inv) * n);
      };
      const BondGeom bg = bond_geom(at(r_, c.a1), at(r_, c.a2), at(r_, c.a3), c.f);
      const BondAtoms ga = bond_chain(bg, c.f, {acc[5], acc[6], acc[7]}, by_axis(bg.n, bg.inv_n2, c.kc1),
                                      by_axis(bg.q, bg.inv_q2, c.kc2));
      add(g, c.a1, ga.g1);
      add(g, c.a2, ga.g2);
      add(g, c.a3, ga.g3);
      std::fill(acc, acc + 8, 0.0);
    }
    f_.sums_used = false;
  }

 private:
  static ProtFastState& state(ProtStore& s) {
    if (!s.fast) s.fast = std::make_unique<ProtFastState>();
    return *s.fast;
  }

  // Residues, list memberships and bonded partners: they change only with the
  // lists (VERSION) and the structure.
  void prepare_lists(const ShiftStructure& m) {
    const auto n = static_cast<std::int64_t>(m.segid.size());
    const auto nb = static_cast<std::int64_t>(m.bond_i.size());
    if (f_.version != s_.VERSION || f_.nbond != nb || f_.natom != n ||
        f_.proton.size() != static_cast<std::size_t>(s_.HSHIFT_ATOM_COUNT))
      make_lists(m);
    // The entries' random-coil shifts in their order, so that the sets' sums read them in sequence.
    const double* rc = s_.HSHIFT_RCOIL.data();
    f_.rcoil.resize(f_.proton.size());
    for (std::size_t e = 0; e < f_.proton.size(); ++e) f_.rcoil[e] = rc[f_.proton[e].atom - 1];
  }
  void make_lists(const ShiftStructure& m) {
    const auto n = static_cast<std::int64_t>(m.segid.size());
    const auto nb = static_cast<std::int64_t>(m.bond_i.size());
    const auto un = static_cast<std::size_t>(n);
    f_.residue.assign(un, 0);
    std::map<std::pair<std::string_view, std::string_view>, std::int32_t> ids;
    for (std::size_t a = 0; a < un; ++a) {
      auto [it, fresh] = ids.try_emplace({m.segid[a], m.resid[a]}, static_cast<std::int32_t>(ids.size()));
      f_.residue[a] = it->second;
    }
    std::vector<std::uint8_t> amide(un, 0), alpha(un, 0);
    std::vector<std::int64_t> partner(un, 0);
    for (std::int64_t k = 0; k < s_.HSHIFT_NAMIDES; ++k) amide[static_cast<std::size_t>(s_.HSHIFT_AMIDES[k] - 1)] = 1;
    for (std::int64_t k = 0; k < s_.HSHIFT_NALPHAS; ++k) alpha[static_cast<std::size_t>(s_.HSHIFT_ALPHAS[k] - 1)] = 1;
    for (std::size_t b = 0; b < m.bond_i.size(); ++b) {  // the last bond of an atom wins
      const std::int64_t i = m.bond_i[b], j = m.bond_j[b];
      if (i < 1 || j < 1 || i > n || j > n) continue;
      partner[static_cast<std::size_t>(i - 1)] = j;
      partner[static_cast<std::size_t>(j - 1)] = i;
    }
    f_.proton.resize(static_cast<std::size_t>(s_.HSHIFT_ATOM_COUNT));
    for (std::size_t k = 0; k < f_.proton.size(); ++k) {
      const auto a = static_cast<std::size_t>(s_.HSHIFT_ATOMS[static_cast<std::int64_t>(k)] - 1);
      f_.proton[k] = {static_cast<std::int64_t>(a + 1), partner[a], f_.residue[a], amide[a] != 0, alpha[a] != 0};
    }
    f_.bond_facts.resize(static_cast<std::size_t>(s_.HSHIFT_NBONDS));
    for (std::size_t b = 0; b < f_.bond_facts.size(); ++b) {
      const auto k = static_cast<std::int64_t>(b);
      ProtFastState::BondFacts& t = f_.bond_facts[b];
      t.a1 = s_.HSHIFT_ANIS_ATOMS[3 * k], t.a2 = s_.HSHIFT_ANIS_ATOMS[3 * k + 1], t.a3 = s_.HSHIFT_ANIS_ATOMS[3 * k + 2];
      t.f = s_.HSHIFT_ANIS_CENTRE[k];
      const double k3 = s_.HSHIFT_ANIS_CARBOXYL[k] * hshift_const::THIRD, kc = 3.0 * k3;
      t.kc1 = kc * s_.HSHIFT_ANIS_CHI[2 * k], t.kc2 = kc * s_.HSHIFT_ANIS_CHI[2 * k + 1];
      t.k0 = k3 * (s_.HSHIFT_ANIS_CHI[2 * k] + s_.HSHIFT_ANIS_CHI[2 * k + 1]);
      // A C-N bond is left out for an amide proton of the second bond atom's
      // residue; any other backbone bond for every proton of the first's.
      const double res2 = f_.residue[static_cast<std::size_t>(t.a2 - 1)];
      const double res3 = f_.residue[static_cast<std::size_t>(t.a3 - 1)];
      const bool cn = t.f == hshift_const::CENTRE_CN, side = s_.HSHIFT_ANIS_SIDECHAIN[k] != 0;
      t.excl_amide = cn ? res3 : side ? -1.0 : res2;
      t.excl_other = cn || side ? -1.0 : res2;
    }
    f_.charge_facts.resize(static_cast<std::size_t>(s_.HSHIFT_NCHARGES));
    for (std::size_t j = 0; j < f_.charge_facts.size(); ++j) {
      const auto k = static_cast<std::int64_t>(j);
      const std::int64_t a = s_.HSHIFT_CHARGE_ATOMS[k];
      f_.charge_facts[j] = {a, hshift_const::FIELD * s_.HSHIFT_CHARGES[k], static_cast<double>(f_.residue[static_cast<std::size_t>(a - 1)])};
    }
    f_.ring_facts.resize(static_cast<std::size_t>(s_.HSHIFT_NRINGS));
    for (std::size_t k = 0; k < f_.ring_facts.size(); ++k) {
      const std::int64_t* b = s_.HSHIFT_RINGS.data() + 7 * static_cast<std::int64_t>(k);
      ProtFastState::RingFacts& t = f_.ring_facts[k];
      std::copy(b, b + 6, t.atom.begin());
      t.n = static_cast<std::size_t>(b[6]);
      t.kr = hshift_const::RING * s_.HSHIFT_RING_INTENSITY[static_cast<std::int64_t>(k)];
    }
    f_.bond_grid.forget(), f_.charge_grid.forget(), f_.ring_grid.forget();
    f_.version = s_.VERSION, f_.nbond = nb, f_.natom = n;
  }

  // The bonds, charges and rings on the current coordinates, and their cell
  // lists (rebuilt when they have moved).  A bond is formed in the list's
  // order (the atoms in sequence) and written where the cell order put it;
  // what follows that order alone is written again only with a new one.
  void prepare_geometry() {
    const std::size_t nb = f_.bond_facts.size(), nc = f_.charge_facts.size(), nr = f_.ring_facts.size();
    f_.bx.resize(nb), f_.by.resize(nb), f_.bz.resize(nb);
    const bool bonds_placed = f_.bond_pos.size() == nb;
    for (std::size_t b = 0; b < nb; ++b) {
      const ProtFastState::BondFacts& t = f_.bond_facts[b];
      const BondGeom g = bond_geom(at(r_, t.a1), at(r_, t.a2), at(r_, t.a3), t.f);
      f_.bx[b] = g.m.x, f_.by[b] = g.m.y, f_.bz[b] = g.m.z;
      if (bonds_placed) place_bond(b, g);
    }
    f_.cx.resize(nc), f_.cy.resize(nc), f_.cz.resize(nc);
    for (std::size_t j = 0; j < nc; ++j) {
      const V x = at(r_, f_.charge_facts[j].atom);
      f_.cx[j] = x.x, f_.cy[j] = x.y, f_.cz[j] = x.z;
    }
    f_.gx.resize(nr), f_.gy.resize(nr), f_.gz.resize(nr), f_.edge.resize(6 * nr);
    f_.ring_lanes.resize(nr);  // lanes past a ring's size are masked by the ring loop
    for (std::size_t k = 0; k < nr; ++k) {
      const ProtFastState::RingFacts& t = f_.ring_facts[k];
      const std::size_t n = t.n;
      std::array<V, 6> x, y;
      for (std::size_t j = 0; j < n; ++j) x[j] = at(r_, t.atom[j]);
      const V g = ring_centre(x[0], x[2], x[4]);
      f_.gx[k] = g.x, f_.gy[k] = g.y, f_.gz[k] = g.z;
      // Relative to the centre: far from the origin the products of the
      // coordinates themselves would cancel.
      for (std::size_t j = 0; j < n; ++j) y[j] = x[j] - g;
      RingLanes& l = f_.ring_lanes[k];
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t j1 = j + 1 == n ? 0 : j + 1, j2 = j1 + 1 == n ? 0 : j1 + 1;
        const RingEdge& e = f_.edge[6 * k + j] = ring_edge(x[j], x[j1], x[j2]);
        for (const auto& [w, v] : {std::pair{RYX, y[j]}, std::pair{RDX, cross(e.n, e.a)}})
          l.v[w][j] = v.x, l.v[w + 1][j] = v.y, l.v[w + 2][j] = v.z;
        l.v[RC][j] = dot(e.n, cross(y[j], y[j1]));
        l.v[RKL][j] = t.kr * e.inv;
      }
    }
    f_.bond_grid.update(f_.bx, f_.by, f_.bz, kAnisCutoff, kShiftSkin);
    f_.charge_grid.update(f_.cx, f_.cy, f_.cz, kElecCutoff, kShiftSkin);
    f_.ring_grid.update(f_.gx, f_.gy, f_.gz, kRingCutoff, kShiftSkin);
    if (!bonds_placed || f_.bond_placed != f_.bond_grid.builds()) place_bonds();
    // The charges' positions gathered in the cell order (read from lines
    // just written, the writes in sequence: cheaper than a scatter).
    if (f_.scharge.size() != nc + 1 || f_.charge_placed != f_.charge_grid.builds()) {
      place_charges();
    } else {
      const std::vector<std::int64_t>& co = f_.charge_grid.order();
      for (std::size_t u = 0; u < nc; ++u) {
        const auto k = static_cast<std::size_t>(co[u]);
        FieldCharge& q = f_.scharge[u];
        q.x = f_.cx[k], q.y = f_.cy[k], q.z = f_.cz[k];
      }
    }
    // finish leaves the sums cleared (the spares' are never read); an
    // evaluation that stopped between apply and finish has not.
    if (f_.bond_acc.size() != nb + 4 || f_.sums_used) f_.bond_acc.assign(nb + 4, BondSums{});
    f_.spare_bond = f_.set[0].spare = f_.set[1].spare = static_cast<std::int64_t>(nb);
    if (f_.charge_acc.size() != nc + 4 || f_.sums_used) f_.charge_acc.assign(nc + 4, ChargeSums{});
    f_.sums_used = false;
    f_.spare_charge = f_.set[0].spare_charge = f_.set[1].spare_charge = static_cast<std::int64_t>(nc);
  }

  // Bond b's centre and 2 M at its place in the cell order.
  void place_bond(std::size_t b, const BondGeom& g) {
    const ProtFastState::BondFacts& t = f_.bond_facts[b];
    const V n = g.n, q = g.q;
    const double a = t.kc1 * g.inv_n2, e = t.kc2 * g.inv_q2, k0 = t.k0;
    double* v = f_.sbond[f_.bond_pos[b]].v;
    v[BX] = g.m.x, v[BY] = g.m.y, v[BZ] = g.m.z;
    // r.M.r / |r|^5 with the isotropic part in M: r.(k0 I).r / |r|^5 = k0 / |r|^3; kept as 2 M.
    v[MXX] = 2.0 * (a * n.x * n.x + e * q.x * q.x - k0), v[MXY] = 2.0 * (a * n.x * n.y + e * q.x * q.y);
    v[MXZ] = 2.0 * (a * n.x * n.z + e * q.x * q.z), v[MYY] = 2.0 * (a * n.y * n.y + e * q.y * q.y - k0);
    v[MYZ] = 2.0 * (a * n.y * n.z + e * q.y * q.z);
  }

  // Far enough that its square distance to any finite proton stays finite and above every cut-off.
  static constexpr double kOutOfReach = 1e30;

  // The bonds in the order of a new cell list, so that a query reads them in sequence.
  void place_bonds() {
    const std::size_t nb = f_.bond_facts.size();
    const std::vector<std::int64_t>& bo = f_.bond_grid.order();
    f_.bond_pos.resize(nb), f_.sbond.resize(nb + 1), f_.sbond_excl.resize(nb), f_.schain.resize(nb);
    for (std::size_t u = 0; u < nb; ++u) {
      const auto k = static_cast<std::size_t>(bo[u]);
      const ProtFastState::BondFacts& t = f_.bond_facts[k];
      f_.bond_pos[k] = u;
      f_.sbond_excl[u] = {t.excl_amide, t.excl_other};
      f_.schain[u] = {t.a1, t.a2, t.a3, t.f, t.kc1, t.kc2};
    }
    for (std::size_t b = 0; b < nb; ++b) {
      const ProtFastState::BondFacts& t = f_.bond_facts[b];
      place_bond(b, bond_geom(at(r_, t.a1), at(r_, t.a2), at(r_, t.a3), t.f));
    }
    std::fill(f_.sbond[nb].v, f_.sbond[nb].v + BOND_WORDS, 0.0);
    f_.sbond[nb].v[BX] = f_.sbond[nb].v[BY] = f_.sbond[nb].v[BZ] = kOutOfReach;
    f_.bond_placed = f_.bond_grid.builds();
  }

  // Likewise the charges, and a spare charge as the bonds'.
  void place_charges() {
    const std::size_t nc = f_.charge_facts.size();
    const std::vector<std::int64_t>& co = f_.charge_grid.order();
    f_.scharge.resize(nc + 1), f_.scharge_atom.resize(nc + 1), f_.scharge_res.resize(nc + 1);
    f_.scharge[nc] = {kOutOfReach, kOutOfReach, kOutOfReach, 0.0}, f_.scharge_atom[nc] = 0, f_.scharge_res[nc] = -1.0;
    for (std::size_t u = 0; u < nc; ++u) {
      const auto k = static_cast<std::size_t>(co[u]);
      const ProtFastState::ChargeFacts& t = f_.charge_facts[k];
      f_.scharge[u] = {f_.cx[k], f_.cy[k], f_.cz[k], t.kq};
      f_.scharge_atom[u] = t.atom;
      f_.scharge_res[u] = t.res;
    }
    f_.charge_placed = f_.charge_grid.builds();
  }

  ProtStore& s_;
  const Positions& r_;
  bool deriv_;
  ProtFastState& f_;
  bool wide_;    // the pair terms' wide build runs
  bool timing_;  // each proton's terms are timed
};

// ---- The assignments: class walk, set means, potentials, listing ----

struct SetMeans {
  double anis = 0.0, elec = 0.0, ring = 0.0, rcoil = 0.0, calc = 0.0;
  std::int64_t n = 0;
};

template <class Model>
SetMeans set_means(Model& model, std::int64_t first, std::int64_t last, int slot) {
  SetMeans m;
  model.begin(slot);
  for (std::int64_t k = first; k <= last; ++k) {
    const ShiftTerms t = model.proton(k, slot);
    m.anis += t.anis, m.elec += t.elec, m.ring += t.ring, m.rcoil += model.rcoil(k);
  }
  m.n = last - first + 1;
  const double n = static_cast<double>(std::max<std::int64_t>(m.n, 1));
  m.anis /= n, m.elec /= n, m.ring /= n, m.rcoil /= n;
  m.calc = m.anis + m.elec + m.ring + m.rcoil;
  return m;
}

// The listing lines of one set: its protons, the last with the numbers.
void list_set(const ProtStore& s, std::int64_t first, std::int64_t last, const SetMeans& m, double delta, double obs) {
  for (std::int64_t k = first; k <= last; ++k) {
    const std::int64_t p = s.HSHIFT_ATOMS[k - 1];
    std::string line = atom_label(p);
    if (k == last)
      for (double v : {delta, m.calc, obs, m.rcoil, m.anis, m.elec, m.ring}) line += ff::F(v, 7, 3);
    echo(line);
  }
}

template <class Model>
double shift_kernel(ProtStore& s, Model& model, const Gradient& g, bool analyze, std::span<double> rmsd,
                    LeftOut& left_out) {
  const std::int64_t count = s.HSHIFT_ALLOCATED ? s.runs.COUNT : 0;
  double energy = 0.0, sumsq = 0.0;
  std::int64_t nshifts = 0, nviol = 0;
  const bool to_rmsd = analyze && s.HSHIFT_PRINT_RMSD && !rmsd.empty();
  auto set_rmsd = [&](std::int64_t first, std::int64_t last, double v) {
    if (!to_rmsd) return;
    for (std::int64_t k = first; k <= last; ++k) {
      const std::int64_t p = s.HSHIFT_ATOMS[k - 1];
      if (p >= 1 && static_cast<std::size_t>(p) <= rmsd.size()) rmsd[static_cast<std::size_t>(p - 1)] = v;
    }
  };
  if (analyze) {
    echo("The following proton delta shifts are");
    echo("greater than the cutoff:");
    echo(ff::A("(proton)(delta)(calc)(obs)(rcoil)(magn anis)(elec)(ring)", 60));
  }
  walk_classes(
      s.runs.END, count,
      [&](std::int64_t c) {
        if (analyze && s.HSHIFT_PRINT_CLASS[static_cast<std::size_t>(c)]) echo("class " + class_name(s, c));
      },
      [&](std::int64_t i, std::int64_t c) {
        const auto k = static_cast<std::size_t>(c);
        if (analyze && !s.HSHIFT_PRINT_CLASS[k]) return;
        const double k1 = s.HSHIFT_FORCE[k][0], k2 = s.HSHIFT_FORCE[k][1];
        const std::int64_t f1 = s.HSHIFT_FIRST[i - 1], l1 = s.HSHIFT_LAST[i - 1];
        const std::int64_t f2 = s.HSHIFT_FIRST2[i - 1], l2 = s.HSHIFT_LAST2[i - 1];
        const double oa = s.HSHIFT_OBS[i - 1];
        if (s.HSHIFT_MULTIPLICITY[k] != 2 || f2 == 0) {
          const SetMeans m = set_means(model, f1, l1, 0);
          const double delta = m.calc - oa;
          if (analyze) {
            if (!std::isfinite(delta)) return left_out.note(i);
            sumsq += delta * delta, ++nshifts;
            if (std::abs(delta) > s.HSHIFT_THRESHOLD) {
              ++nviol;
              list_set(s, f1, l1, m, delta, oa);
              set_rmsd(f1, l1, std::abs(delta));
            }
            return;
          }
          double d = delta;
          if (s.HSHIFT_POTENTIAL[k] == hshift_code::SQUARE)
            d = (delta >= 0.0 ? 1.0 : -1.0) * std::max(0.0, std::abs(delta) - s.HSHIFT_ERROR[k]);
          const double e = k1 * d * d, w = 2.0 * k1 * d / static_cast<double>(m.n);
          if (!std::isfinite(e) || !std::isfinite(w) || !model.finite(0)) return left_out.note(i);
          energy += e;
          if (w != 0.0) model.apply(0, w, g);
          return;
        }
        const double ob = s.HSHIFT_OBS2[i - 1];
        const SetMeans ma = set_means(model, f1, l1, 1);
        const SetMeans mb = set_means(model, f2, l2, 2);
        if (analyze) {
          // The pairing of calculated with observed shifts that fits better.
          const bool swapped = std::abs(ma.calc - ob) + std::abs(mb.calc - oa) <
                               std::abs(ma.calc - oa) + std::abs(mb.calc - ob);
          const double pa = swapped ? ob : oa, pb = swapped ? oa : ob;
          const double da = ma.calc - pa, db = mb.calc - pb;
          if (!std::isfinite(da) || !std::isfinite(db)) return left_out.note(i);
          sumsq += da * da + db * db, nshifts += 2;
          if (std::abs(da) + std::abs(db) > s.HSHIFT_THRESHOLD) {
            ++nviol;
            list_set(s, f1, l1, ma, da, pa);
            list_set(s, f2, l2, mb, db, pb);
            set_rmsd(f1, l1, da);
            set_rmsd(f2, l2, db);
          }
          return;
        }
        const CoupMultiple mu = coup_multiple(k1, k2, ma.calc, mb.calc, oa, ob);
        const double wa = mu.de_dj / static_cast<double>(ma.n), wb = mu.de_dj2 / static_cast<double>(mb.n);
        if (!std::isfinite(mu.e) || !std::isfinite(wa) || !std::isfinite(wb) || !model.finite(1) || !model.finite(2))
          return left_out.note(i);
        energy += mu.e;
        if (wa != 0.0) model.apply(1, wa, g);
        if (wb != 0.0) model.apply(2, wb, g);
      });
  if (!analyze) {
    model.finish(g);
    return energy;
  }
  const double rms = nshifts > 0 ? std::sqrt(sumsq / static_cast<double>(nshifts)) : 0.0;
  echo("RMS error = " + ff::F(rms, 15, 3));
  echo("Number of violations: " + ff::F(static_cast<double>(nviol), 9, 3));
  declar_real("NUMBER", static_cast<double>(nshifts));
  declar_real("RMS", rms);
  declar_real("VIOLATIONS", static_cast<double>(nviol));
  return energy;
}

}  // namespace

double eprotonshift2(ProtStore& s, const ShiftStructure& m, const Positions& r, const Gradient& g, bool analyze,
                     ProtKernel kernel, std::span<double> rmsd, LeftOut& left_out) {
  const bool live = s.HSHIFT_ALLOCATED && s.runs.COUNT > 0;
  if (kernel == ProtKernel::Plain || !live) {
    PlainModel model(s, m, r, !analyze);
    return shift_kernel(s, model, g, analyze, rmsd, left_out);
  }
  FastModel model(s, m, r, !analyze);
  return shift_kernel(s, model, g, analyze, rmsd, left_out);
}

void eprotonshift(double& e, std::string_view mode) {
  ProtStore& s = prot_store();
  const bool analyze = mode == "ANALYZE";
  LeftOut left_out;
  const AtomFrame f = main_atom_frame();
  std::span<double> rmsd;
  if (analyze) {
    Cnstd& c = cnstd();
    const std::int64_t n = std::max<std::int64_t>(mtf().NATOM, 0);
    c.RMSD.ensure(n);
    rmsd = c.RMSD.span(n);
  }
  e = eprotonshift2(s, shift_structure(), f.r, f.g, analyze, ProtKernel::Fast, rmsd, left_out);
  left_out.report("EPROTONSHIFT");
}

void printhshifts() {
  double discarded = 0.0;
  eprotonshift(discarded, "ANALYZE");
}

namespace {

const bool registered = [] {
  register_global_term(slot::PROT, [](double& e) { eprotonshift(e, "ENERGY "); });
  register_scratc(ScratcStep::ProtonShifts, {{}, [] { scrhsft(); }});
  return true;
}();

const StatementRegistrar prot_stmt("PROT", reading_data([] { readhshift(); }));  // restraint tables
const RoutineRegistrar hshiftinit_routine("hshiftinit", [] { hshiftinit(); });
const RoutineRegistrar hshiftshp_routine("hshiftshp", [] { hshiftshp(); });

}  // namespace

}  // namespace zeb
