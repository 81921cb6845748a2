// The PREDict sub-statement of XRAY: structure factors, target derivative, FF2 and model density of an atom selection.
#include "xray/fft/xpred.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "selection/selrpn.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/coord.hpp"
#include "store/mtf.hpp"
#include "xray/expressions/xdo.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/expressions/xsfsele.hpp"
#include "xray/database/xtarg.hpp"
#include "xray/targets/xtarget.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// Adds up squared scattering factors class by class, without phases or atomic B-factors, so the
// result depends on the atoms only through their summed weight times q. The first r positions of
// the list go to w1 and the rest to w2, whose classes also add fdp squared. The list holds atom
// numbers from 1; classes is indexed by position in the list, but weights and q by atom.
void xrff2(const ScatCoef& sc, std::int64_t nclass, std::span<const std::int64_t> h, std::span<const std::int64_t> k,
           std::span<const std::int64_t> l, std::int64_t nsym, std::int64_t nncs, std::span<double> out,
           std::int64_t r, std::int64_t n, std::span<const std::int64_t> classes, std::span<const double> weights,
           std::span<const double> q, const std::array<double, 9>& o2f, std::span<const std::int64_t> list) {
  // Classes count from 1, so slot 0 stays unused and nclass + 1 entries are needed.
  std::vector<double> w1(static_cast<std::size_t>(nclass + 1), 0.0), w2(w1.size(), 0.0);
  for (std::int64_t p = 0; p < n; ++p) {
    const auto i = static_cast<std::size_t>(list[static_cast<std::size_t>(p)] - 1);
    (p < r ? w1 : w2)[static_cast<std::size_t>(classes[static_cast<std::size_t>(p)])] += weights[i] * q[i];
  }
  // With no NCS operators the count is 0 and must still stand for one copy: nsym = 4 and nncs = 0
  // give 4, nsym = 4 and nncs = 3 give 12.
  const double copies = static_cast<double>(nsym * std::max<std::int64_t>(nncs, 1));
  for (std::size_t e = 0; e < out.size(); ++e) {
    const double s = xrssq(h[e], k[e], l[e], o2f) * 0.25;
    double sum = 0.0;
    for (std::int64_t c = 1; c <= nclass; ++c) {
      const double a = w1[static_cast<std::size_t>(c)], b = w2[static_cast<std::size_t>(c)];
      if (!(a > 0.0) && !(b > 0.0)) continue;
      double f = sc.c(c) + sc.fp(c);
      for (std::size_t j = 0; j < 4; ++j) f += sc.a[j](c) * std::exp(-sc.b[j](c) * s);
      if (a > 1e-10) sum += a * f * f;
      else if (b > 1e-10) sum += b * (f * f + sc.fdp(c) * sc.fdp(c));
    }
    out[e] = copies * sum;
  }
}

// ---- Model density on the map grid ----

void xrhoin(std::span<float> re, std::span<float> im, bool hermitian) {
  // The imaginary part is touched only for a non-Hermitian map, so a Hermitian caller may pass an
  // empty span.
  std::fill(re.begin(), re.end(), 0.0f);
  if (!hermitian) std::fill(im.begin(), im.end(), 0.0f);
}

namespace {

// The image of grid point p under op, brought into the brick's cell range
// lo .. lo + n - 1 along every axis; `raw` the image before the reduction.
std::array<std::int64_t, 3> grid_image(const IntSymOp& op, const MapBrick& g, const std::array<std::int64_t, 3>& p,
                                       std::array<std::int64_t, 3>* raw = nullptr) {
  std::array<std::int64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Translations are in 24ths of the cell: t = 12 on an axis of 48 points shifts by 24. The
    // division is in integers, so the grid must be divisible enough for the operator's
    // translations to fall on grid points.
    const std::int64_t v = op.r[i][0] * p[0] + op.r[i][1] * p[1] + op.r[i][2] * p[2] + (op.t[i] * g.n[i]) / 24;
    if (raw) (*raw)[i] = v;
    // The remainder in C++ takes the sign of the dividend, so 10000 cells are added first to keep
    // it non-negative. With n = 48 and lo = 0, v = -5 becomes 479995 % 48 = 43. This holds as long
    // as v lies no more than 10000 cells below lo.
    out[i] = (v + 10000 * g.n[i] - g.lo[i]) % g.n[i] + g.lo[i];
  }
  return out;
}

// The brick index of p, or -1 outside the brick or the asymmetric unit.
std::int64_t asu_index(const MapBrick& g, const std::array<std::int64_t, 3>& p) {
  for (std::size_t i = 0; i < 3; ++i)
    if (p[i] < g.lo[i] || p[i] > g.hi[i]) return -1;
  // The first axis runs fastest. With lo = 0 and hi = 9 on each axis, point (1, 2, 3) has index 1
  // + 10 * (2 + 10 * 3) = 321. The bounds test above has to come first, since the mask is read at
  // this index.
  const std::int64_t e = (p[0] - g.lo[0]) + (g.hi[0] - g.lo[0] + 1) * ((p[1] - g.lo[1]) + (g.hi[1] - g.lo[1] + 1) * (p[2] - g.lo[2]));
  return g.mask[static_cast<std::size_t>(e)] > 0 ? e : -1;
}

// One atom's density as five Gaussians, the sum of A[k] exp(-alpha[k] r^2), cut off at the squared
// radius r2.
struct PredTerms {
  std::array<double, 5> A{}, alpha{};
  double r2 = 0.0;
};

// Each term a exp(-b s^2 / 4) of the scattering factor, with the atom's B added to b, transforms
// to a (4 pi / b)^1.5 exp(-4 pi^2 r^2 / b) in real space. Term 0 is the constant part c + fp,
// which is spread by the atom's B alone; B must therefore be above 0, which xpredx checks before
// it calls this.
PredTerms pred_terms(const ScatCoef& sc, std::int64_t cls, double b, double q, double w, double elimit) {
  PredTerms t;
  const double fourpi2 = 39.47841760435761;
  t.A[0] = std::pow(FOURPI / b, 1.5) * (sc.c(cls) + sc.fp(cls)) * w * q;
  t.alpha[0] = fourpi2 / b;
  for (std::size_t k = 1; k < 5; ++k) {
    const double bk = sc.b[k - 1](cls) + b;
    t.A[k] = std::pow(FOURPI / bk, 1.5) * sc.a[k - 1](cls) * w * q;
    t.alpha[k] = fourpi2 / bk;
  }
  // The radius is where the widest-reaching term has fallen to exp(-elimit): |A| = 1, alpha = 2
  // and elimit = 7 give r2 = 3.5. The floor of 1e-10 keeps the logarithm finite for a zero weight,
  // and r2 starts at 0, so its square root is always defined.
  for (std::size_t k = 0; k < 5; ++k)
    t.r2 = std::max(t.r2, (std::log(std::max(std::abs(t.A[k]), 1e-10)) + elimit) / t.alpha[k]);
  return t;
}

}  // namespace

// Adds the density of the listed atoms to map, which the caller must have cleared. On the way x, y
// and z are overwritten: they come in as orthogonal coordinates and leave as grid coordinates in
// the asymmetric unit, so an atom may be listed only once and the caller must pass scratch copies.
// A false return has been reported already, but map may by then hold part of the density.
bool xpredx(const MapBrick& g, std::span<float> map, const PredModel& in, std::span<double> x, std::span<double> y,
            std::span<double> z, std::int64_t ncs_op) {
  const std::size_t n = in.list.size();
  auto atom = [&](std::size_t p) { return static_cast<std::size_t>(in.list[p] - 1); };
  // 1. B above 0.
  for (std::size_t p = 0; p < n; ++p)
    if (in.b[atom(p)] < 1e-10) {
      wrout(" %XPREDX-ERR: the B-factor is less or equal to zero for");
      wrout(" some atoms.  The electron density generation program ");
      wrout(" does not support this situation.");
      wrndie(-5, "XPREDX", "B <=0 for some atoms.");
      return false;
    }
  // 2. Grid matrices.
  CellMatrix G{}, H{};
  // G takes orthogonal coordinates to grid steps, each row of the fractional matrix scaled by that
  // axis's points; H goes back, each column divided by them. Both are stored by columns, as index
  // i + 3 * j.
  std::array<double, 3> E{};
  for (std::size_t i = 0; i < 3; ++i) {
    E[i] = static_cast<double>(g.n[i]) * in.cell[6 + i];
    for (std::size_t j = 0; j < 3; ++j) {
      G[i + 3 * j] = static_cast<double>(g.n[i]) * in.o2f[i + 3 * j];
      H[i + 3 * j] = in.f2o[i + 3 * j] / static_cast<double>(g.n[j]);
    }
  }
  // All atoms are checked before any coordinate is changed. Step 3 casts the rounded grid
  // coordinates to integers, which is undefined for values out of range.
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = atom(p);
    std::array<double, 3> gg{};
    for (std::size_t a = 0; a < 3; ++a) gg[a] = G[a] * x[i] + G[a + 3] * y[i] + G[a + 6] * z[i];
    if (grid_steps_fit(gg)) continue;
    refuse_off_grid(gg, "XPREDX", atom_on_grid_text(in.list[p], ncs_op));
    return false;
  }
  const std::vector<IntSymOp> ops = int_sym_ops(in.symmop, in.nsym);
  // Limits far beyond any grid, so that spheres are kept whole here; what sticks out of the
  // asymmetric unit is folded back in step 7.
  const std::array<std::int64_t, 3> unbounded{std::int64_t{1} << 40, std::int64_t{1} << 40, std::int64_t{1} << 40};
  // 3. Placement in the asymmetric unit and the box around every sphere.
  std::array<std::int64_t, 3> blo = g.lo, bhi = g.hi;
  std::vector<char> placed(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = atom(p);
    std::array<double, 3> gg{};
    for (std::size_t a = 0; a < 3; ++a) gg[a] = G[a] * x[i] + G[a + 3] * y[i] + G[a + 6] * z[i];
    std::array<std::int64_t, 3> i0{};
    for (std::size_t a = 0; a < 3; ++a) i0[a] = static_cast<std::int64_t>(std::round(gg[a]));
    // The operators are tried in order, and the first that brings the atom's nearest grid point
    // into the asymmetric unit is taken.
    for (const IntSymOp& op : ops) {
      std::array<std::int64_t, 3> raw{};
      const std::array<std::int64_t, 3> img = grid_image(op, g, i0, &raw);
      if (asu_index(g, img) < 0) continue;
      std::array<double, 3> gp{};
      // The exact position follows its grid point: the same rotation and translation, then the
      // same whole-cell shift. If the point went from -5 to 43 on an axis of 48, img - raw adds 48
      // here too.
      for (std::size_t a = 0; a < 3; ++a)
        gp[a] = static_cast<double>(op.r[a][0]) * gg[0] + static_cast<double>(op.r[a][1]) * gg[1] +
                static_cast<double>(op.r[a][2]) * gg[2] + static_cast<double>((op.t[a] * g.n[a]) / 24) +
                static_cast<double>(img[a] - raw[a]);
      // From here on the atom's coordinates are in grid steps; the box below and step 6 read them
      // as such.
      x[i] = gp[0];
      y[i] = gp[1];
      z[i] = gp[2];
      placed[p] = 1;
      break;
    }
    if (!placed[p]) {
      refuse_asu_misfit("XPREDX", i0);
      return false;
    }
    const PredTerms t = pred_terms(*in.scat, in.classes[p], in.b[i], in.q[i], in.weight[i], in.elimit);
    const GridNearAtom box = grid_near_atom({x[i], y[i], z[i]}, std::sqrt(t.r2), E, unbounded);
    // The box starts as the brick itself and grows to hold each sphere, so the indices formed in
    // step 6 need no bounds test.
    for (std::size_t a = 0; a < 3; ++a) {
      blo[a] = std::min(blo[a], box.g[a] + box.lo[a]);
      bhi[a] = std::max(bhi[a], box.g[a] + box.hi[a]);
    }
  }
  if (timer().MESSAGE_LEVEL > 9)
    wrout("  CUSHA=" + ff::I(blo[0], 6) + ",...," + ff::I(bhi[0], 6) + "  CUSHB=" + ff::I(blo[1], 6) + ",...," +
          ff::I(bhi[1], 6) + "  CUSHC=" + ff::I(blo[2], 6) + ",...," + ff::I(bhi[2], 6));
  // 5. The box and the table.
  const std::int64_t da = bhi[0] - blo[0] + 1, db = bhi[1] - blo[1] + 1, dc = bhi[2] - blo[2] + 1;
  // Density is gathered in double over the whole box and rounded to float only when it is folded
  // onto the map.
  HeapArray<double> boxmem(da * db * dc);
  std::span<double> bx = boxmem.span();
  std::fill(bx.begin(), bx.end(), 0.0);
  std::vector<double> table;
  double step = 0.0;
  if (in.lookup) {
    table.resize(static_cast<std::size_t>(FFT_TABLE_SIZE + 1));
    step = xflook(FFT_TABLE_SIZE, table);
  }
  const auto ntab = static_cast<std::int64_t>(FFT_TABLE_SIZE);
  // 6. Density of every sphere into the box.
  for (std::size_t p = 0; p < n; ++p) {
    if (!placed[p]) continue;
    const std::size_t i = atom(p);
    const PredTerms t = pred_terms(*in.scat, in.classes[p], in.b[i], in.q[i], in.weight[i], in.elimit);
    std::array<double, 5> ts{};
    // Scaled once per atom, so that ts[k] * r2 is directly the table index for exp(-alpha r2): a
    // step of 100, alpha = 2 and r2 = 1.5 give entry 300. Without the table, step is 0 and ts is
    // not used.
    for (std::size_t k = 0; k < 5; ++k) ts[k] = t.alpha[k] * step;
    const GridNearAtom box = grid_near_atom({x[i], y[i], z[i]}, std::sqrt(t.r2), E, unbounded);
    visit_grid_near_atom(box, H, t.r2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                           double, double) {
      // The box around a sphere also has points beyond the cut-off, and those add nothing. The
      // same test bounds the table's argument, while the min below keeps larger products on the
      // last entry.
      if (!(r2 < t.r2)) return;
      double v = 0.0;
      for (std::size_t k = 0; k < 5; ++k)
        v += t.A[k] * (in.lookup ? table[static_cast<std::size_t>(std::min(static_cast<std::int64_t>(ts[k] * r2), ntab))]
                                 : std::exp(-t.alpha[k] * r2));
      // Offsets count from the atom's grid point; subtracting blo makes them indices from 0 in the
      // box.
      const std::int64_t a = box.g[0] + oa - blo[0], b = box.g[1] + ob - blo[1], c = box.g[2] + oc - blo[2];
      bx[static_cast<std::size_t>(a + da * (b + db * c))] += v;
    });
  }
  // 7. Fold onto the asymmetric unit; m copies meet at a point of site symmetry m.
  for (std::int64_t c = 0; c < dc; ++c)
    for (std::int64_t b = 0; b < db; ++b)
      for (std::int64_t a = 0; a < da; ++a) {
        const double v = bx[static_cast<std::size_t>(a + da * (b + db * c))];
        if (!(v > 0.0)) continue;
        const std::array<std::int64_t, 3> pt{a + blo[0], b + blo[1], c + blo[2]};
        // A point already in the asymmetric unit keeps its place; otherwise the operators are
        // tried until an image lands there. If none does, the operators and the mask do not cover
        // the cell, and the prediction is refused.
        std::int64_t e = asu_index(g, pt);
        for (std::size_t s = 0; e < 0 && s < ops.size(); ++s) e = asu_index(g, grid_image(ops[s], g, pt));
        if (e < 0) {
          refuse_asu_misfit("XPREDX", pt);
          return false;
        }
        float& m = map[static_cast<std::size_t>(e)];
        // The box holds one copy of each atom, so the mask value supplies the others: v = 0.4 at a
        // point with mask 2 adds 0.8.
        m = static_cast<float>(static_cast<double>(m) + v * static_cast<double>(g.mask[static_cast<std::size_t>(e)]));
      }
  return true;
}

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void parameter_block(const std::string& mode, const std::string& to) {
  wrout(std::string(" |-----------------------") + "precict-------------------------------------");
  wrout(" |   MODE = " + mode);
  wrout(" |   TO = " + to);
  wrout(std::string(" |--------------------------") + "-----------------------------------------");
}

// The structure factors of positions first..last added to `column` at the
// flagged reflections, by METHod; false after a refusal (reported through
// wrndie under the abort rules).
bool predict_sf(const SfEntry& e, std::span<const std::int64_t> flags, std::span<std::complex<double>> column) {
  // Adds to column rather than replacing it, so the caller supplies zeros.
  DirectSum in = direct_sum_input(flags, e.weights);
  in.list = e.list;
  in.classes = e.classes;
  // The FFT route takes positions 1..n together and then adds a direct sum over r + 1..n with its
  // last flag set. The direct route instead splits the list at r, so that each position is summed
  // once. In both, && skips the second part after a refusal.
  if (lxcryst().FFTMETHOD) {
    FftModel m = fft_route_model(e);
    m.sel = flags;
    return xfftup(false, false, 1, e.n, m, column, {}) && xrdrct(in, false, false, e.r + 1, e.n, column, {}, true, true);
  }
  return xrdrct(in, false, false, 1, e.r, column, {}, false, false) &&
         xrdrct(in, false, false, e.r + 1, e.n, column, {}, true, false);
}

// MODE=REAL: the density of every strict-NCS copy of the entry's atoms in
// the real part of map `obj`, over the asymmetric unit.
void predict_real(const SfEntry& e, std::int64_t obj) {
  if (!cell_usable("XPRED")) return;
  xray_map_prepare();
  XCrystI& x = ixcryst();
  // Checked after the preparation: if the asymmetric unit is still stale or has no mask, there is
  // no grid to put density on, and the object stays unchanged.
  if (lxcryst().ASUSTALE || !x.RHOMASK.allocated()) return;
  const XCrystD& d = dxcryst();
  const Coord& co = coord();
  const std::int64_t natom = mtf().NATOM;
  const bool herm = lxcryst().HERMFLAG;
  RhoParts& m = xobjects().RHOOBJPTR(obj);
  if (!m.re.allocated()) xmapal(m, herm, x.NRHO, x.NRHOIM);
  // A refused copy leaves the object as it was.
  const std::vector<float> re0(m.re.span().begin(), m.re.span().end());
  std::vector<float> im0;
  if (!herm) im0.assign(m.im.span().begin(), m.im.span().end());
  // The map is cleared once, before the loop over the copies, because xpredx adds to it.
  xrhoin(m.re.span(), m.im.span(), herm);
  const std::int64_t nops = std::max<std::int64_t>(ncs().NCS_NXOP, 1);
  if (nops >= 2) wrout(" XPRED2: applying non-crystallographic symmetry.");
  MapBrick g;
  g.n = {x.NA, x.NB, x.NC};
  g.lo = {x.ASUBRICK[0], x.ASUBRICK[1], x.ASUBRICK[2]};
  g.hi = {x.ASUBRICK[3], x.ASUBRICK[4], x.ASUBRICK[5]};
  g.mask = x.RHOMASK.span();
  PredModel pm;
  pm.list = e.list;
  pm.classes = e.classes;
  pm.b = co.B.span(natom);
  pm.q = co.Q.span(natom);
  pm.weight = e.weights;
  pm.scat = &xtarg().SCATCOEF;
  pm.symmop = x.SYMMOP;
  pm.nsym = x.NSYMOP;
  pm.cell = d.CELL;
  pm.o2f = d.ORTHTOFRAC;
  pm.f2o = d.FRACTOORTH;
  pm.lookup = lxcryst().LOOKUPFLAG;
  pm.elimit = coxfft().ELIMIT;
  // Scratch coordinates, filled afresh for each operator: xpredx turns them into grid coordinates,
  // and the stored ones must not change.
  Vec1<double> xs(natom), ys(natom), zs(natom);
  for (std::int64_t k = 1; k <= nops; ++k) {
    ncsxyz(natom, co.X, co.Y, co.Z, k, xs, ys, zs);
    if (xpredx(g, m.re.span(), pm, xs.span(natom), ys.span(natom), zs.span(natom), k)) continue;
    // Copies added before the refused one are undone as well. For a Hermitian map im0 is empty,
    // and the second copy does nothing.
    std::copy(re0.begin(), re0.end(), m.re.span().begin());
    std::copy(im0.begin(), im0.end(), m.im.span().begin());
    return;
  }
}

// xrpre8: structure factors into sf, and with `entry` > 0 WA times the
// DTARget of that ASSOciate entry into deriv.
void xrpre8(const SfEntry& e, std::span<const std::int64_t> selection, std::span<std::complex<double>> sf,
            std::int64_t entry, std::span<std::complex<double>> deriv) {
  const std::int64_t nrefl = ixcryst().NREFL;
  if (nrefl < 1 || e.n < 1) return;
  HeapArray<std::int64_t> flags(nrefl);
  std::span<std::int64_t> f = flags.span();
  std::int64_t count = 0;
  for (std::int64_t r = 0; r < nrefl; ++r) {
    // Any nonzero selection value becomes 1, so that count is the number of selected reflections.
    f[static_cast<std::size_t>(r)] = selection[static_cast<std::size_t>(r)] != 0 ? 1 : 0;
    count += f[static_cast<std::size_t>(r)];
  }
  if (count == 0) {
    wrout(" %XPRED-ERR: zero reflections selected.");
    wrndie(-5, "XPRED", "zero reflections selected.");
    return;
  }
  // Into a column of its own: a refused prediction leaves the object as it was.
  std::vector<std::complex<double>> fresh(static_cast<std::size_t>(nrefl));
  if (!predict_sf(e, f, fresh)) return;
  // The whole column is replaced: reflections outside the selection, left at zero in fresh, become
  // zero in sf too.
  std::copy(fresh.begin(), fresh.end(), sf.begin());
  if (entry <= 0) return;
  XTarg& t = xtarg();
  // Cleared over all reflections first, so no value of an earlier derivative survives where the
  // expression assigns nothing.
  std::fill(deriv.begin(), deriv.begin() + nrefl, std::complex<double>{});
  HeapArray<std::complex<double>> v(nrefl);
  const ExprSlot* dts[1] = {&t.EXPRSLOT(slot_dtarget(entry))};
  double sum = 0.0;
  // A failed evaluation has reported itself and leaves deriv zero.
  (void)xtarexpr(true, 1, sum, deriv.first(static_cast<std::size_t>(nrefl)), v.span(), t.EXPRSLOT(SLOT_TARGET), dts,
           t.XRAYWA, refl_view(), f);
}

}  // namespace

// Parses the whole statement first and computes after its end, so the order of the sub-statements
// does not matter. Objects, types and the atom selection are then checked in turn, and each failed
// check returns before the target object is touched.
void xpred() {
  Reader& rd = rdr();
  XObjects& o = xobjects();
  XTarg& t = xtarg();
  XCrystI& x = ixcryst();
  const std::int64_t natom = mtf().NATOM, nrefl = x.NREFL;
  std::string mode = "REAL", to = "MAP1", assoc = "FCALC";
  bool mode_ok = true, whole = true;
  HeapArray<std::int64_t> atoms(natom), refl(nrefl);
  // The defaults differ: no atoms are selected until ATOM is given, but all reflections are, so
  // SELE may be left out.
  std::fill(atoms.span().begin(), atoms.span().end(), 0);
  std::fill(refl.span().begin(), refl.span().end(), 1);
  std::int64_t selected = 0;
  pusend("PREDict>");
  while (!rd.PARSER_DONE) {
    nextwd("PREDict>");
    bool used = false;
    miscom("PREDict>", used);
    if (used) continue;
    const std::string k = word_key(4);
    if (k == "HELP") {
      zebhelp("zeb-xray-predict");
    } else if (k == "MODE") {
      nexta4("MODE=", mode);
      // Parsing goes on after an unknown mode, so the rest of the statement is still consumed; a
      // later valid MODE sets mode_ok again. Modes are compared as four characters, hence the
      // blank in "FF2 ".
      if (mode != "REAL" && mode != "RECI" && mode != "FF2 " && mode != "DTAR") {
        wrout(" %XPRED-ERR: unknown mode");
        wrndie(-5, "XPRED", "mode undefined.");
        mode_ok = false;
      } else {
        mode_ok = true;
      }
      if (mode == "DTAR") {
        nextwd("DTARget=");
        // The object in parentheses is optional. A word other than "(" belongs to the next
        // sub-statement, so it is put back, and FCALC is used.
        if (!word_is("(")) {
          savewd();
          assoc = "FCALC";
        } else {
          nextst("DTARget(reciprocal-space-object=", assoc, 20);
          nextwd("DTARget=");
          if (!word_is(")")) dsperr("DTARget", "\")\" expected.");
        }
      }
    } else if (k == "TO  ") {
      nextwd("object=");
      // The equals sign is optional, so "TO MAP1" and "TO = MAP1" mean the same, and "TO ?" prints
      // the current name.
      if (word_is("=")) nextwd("object=");
      if (word_is("?")) wrout("  TO= " + to);
      else copyst(to, 160, rd.CURRENT_WORD);
    } else if (k == "SELE") {
      if (!xfsele(refl.span())) whole = false;
    } else if (k == "ATOM") {
      const Coord& c = coord();
      if (!selcta(atoms.span(), selected, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) whole = false;
    } else if (word_is("?")) {
      parameter_block(mode, to);
    } else {
      chkend("XPRED>", rd.PARSER_DONE);
    }
  }
  // The flag is shared reader state; left set, it would also end the loop of the statement around
  // this one.
  rd.PARSER_DONE = false;
  if (!whole) return selection_refused("PREDict", "nothing computed");
  if (!mode_ok) return;
  to = trimmed(to);
  // 1. The object and its type.
  const std::string name = to.size() > 20 ? std::string() : to;
  std::int64_t obj = 0;
  // Real-space and reciprocal-space objects are looked up in separate name tables. Object numbers
  // start at 1, so 0 means not found; a name over 20 characters was made empty above and ends
  // there as well.
  if (mode == "REAL") {
    obj = name.empty() ? 0 : fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), name);
    if (obj == 0) {
      wrout(" %XPRED-ERR: real space object " + to + " not declared.");
      wrndie(-5, "XPRED", "object undeclared.");
      return;
    }
  } else {
    obj = name.empty() ? 0 : fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), name);
    if (obj == 0) {
      wrout(" %XPRED-ERR: reciprocal space object " + to + " not declared.");
      wrndie(-5, "XPRED", "object undeclared.");
      return;
    }
  }
  if (selected == 0) {
    wrout(" %XPRED-ERR: zero atoms selected. ");
    wrndie(-5, "XPRED", "zero atoms selectected.");
    return;
  }
  if (mode != "REAL") {
    const std::string& type = o.SFOBJTYPE(obj);
    const char* wrong = nullptr;
    if (mode == "FF2 " && type != "REAL") wrong = "TYPE must be REAL for MODE=FF2.";
    if (mode == "RECI" && type != "COMP") wrong = "TYPE must be COMPLEX for MODE=RECI.";
    if (mode == "DTAR" && type != "COMP") wrong = "TYPE must be COMPLEX for MODE=DARGET.";
    if (wrong) {
      wrout(std::string(" %XPRED-ERR: object ") + wrong);
      wrndie(-5, "XPRED", "type mismatch.");
      return;
    }
  }
  // 2-4. The association of the selected atoms.
  if (mode == "RECI") assoc = to;
  // Sized for all atoms, the upper limit; xrassoc reports through n and r how much of the lists is
  // in use.
  HeapArray<std::int64_t> list(natom), classes(natom);
  HeapArray<double> weights(natom);
  std::fill(weights.span().begin(), weights.span().end(), 1.0);
  std::int64_t n = 0, r = 0;
  const bool located = xrassoc(atoms.span(), list.span(), classes.span(), weights.span(), n, r, assoc);
  const bool timing = timer().TIMING_LEVEL > 0;
  const double start = timing ? vcpu() : 0.0;
  auto finish = [&] {
    if (timing) wrout(" XPRED: CPU-time:  predict-calc=" + ff::F(vcpu() - start, 10, 4));
  };
  if (!located || n < 1) {
    wrndie(-5, "XPRED2", "Zero atoms selected or form factors missing.");
    finish();
    return;
  }
  // The entry only views these arrays, so they must outlive it. list and classes are cut to the n
  // positions in use, while weights stays whole because it is indexed by atom number.
  const SfEntry entry{std::as_const(list).span().first(static_cast<std::size_t>(n)),
                      std::as_const(classes).span().first(static_cast<std::size_t>(n)), n, r,
                      std::as_const(weights).span()};
  if (mode == "REAL") {
    predict_real(entry, obj);
  } else if (mode == "RECI") {
    ReflColumn& c = o.SFOBJPTR(obj);
    if (!c.allocated()) xsfal(c, x.REFLCAP, o.SFOBJTYPE(obj));
    if (cell_usable("XPRED")) xrpre8(entry, refl.span(), c.comp(), 0, {});
  } else if (mode == "DTAR") {
    // This mode fills two objects: the structure factors go into the associated one, created here
    // if its name is new, and the derivative goes into the TO object.
    std::int64_t a = fndiobj(o.NSFOBJ, o.SFOBJNAME.vec(), assoc);
    if (a == 0 && o.NSFOBJ >= XSFMX) {
      wrndie(-5, "PREDict", "exceeded XSFMX parameter --> recompile program");
    } else {
      if (a == 0) {
        // Every field of the new slot is set, so nothing of an earlier object in that slot
        // remains.
        a = ++o.NSFOBJ;
        o.SFOBJNAME(a) = assoc;
        o.SFOBJTYPE(a) = "COMP";
        o.SFOBJGROUP(a) = 0;
        o.SFOBJGTYPE(a).clear();
        o.SFOBJGORDER(a) = 0;
        o.SFOBJPTR(a).reset();
      }
      chksftype(a, o.SFOBJNAME.vec(), o.SFOBJTYPE.vec(), "COMP", "PREDict");
      if (a > 0) {
        if (!o.SFOBJPTR(a).allocated()) xsfal(o.SFOBJPTR(a), x.REFLCAP, "COMP");
        if (!o.SFOBJPTR(obj).allocated()) xsfal(o.SFOBJPTR(obj), x.REFLCAP, "COMP");
        std::int64_t e = 0;
        // The loop does not stop at a match, so of several associations with the same name the
        // last one counts.
        for (std::int64_t j = 1; j <= t.NASSOC; ++j)
          if (t.ASSOCNAME(j) == assoc) e = j;
        if (e == 0) {
          std::string field = assoc;
          field.resize(160, ' ');
          wrout(" %XOFUNC-ERR: Object " + field + " has no dtarget expression associated.");
          wrndie(-5, "XRAY", "object not associated with dtarget expression.");
        } else if (cell_usable("XPRED")) {
          xrpre8(entry, refl.span(), o.SFOBJPTR(a).comp(), e, o.SFOBJPTR(obj).comp());
        }
      }
    }
  } else {
    ReflColumn& c = o.SFOBJPTR(obj);
    if (!c.allocated()) xsfal(c, x.REFLCAP, "REAL");
    const auto nr = static_cast<std::size_t>(nrefl);
    // Values are computed for all nrefl reflections; the column may have room for more, so it is
    // cut to that length.
    xrff2(t.SCATCOEF, t.NSCATCLASS, std::as_const(x.HKLPTR[0]).span().first(nr),
          std::as_const(x.HKLPTR[1]).span().first(nr), std::as_const(x.HKLPTR[2]).span().first(nr), x.NSYMOP,
          ncs().NCS_NXOP, c.real().first(nr), r, n, entry.classes, entry.weights, coord().Q.span(natom),
          dxcryst().ORTHTOFRAC, entry.list);
  }
  finish();
}

namespace {
// Initialising this constant registers the PRED row during static initialisation; its value is not
// used, and the row's handler ignores its argument.
const bool registered = [] {
  register_xray_row("PRED", [](std::span<std::int64_t>) { xpred(); });
  return true;
}();
}  // namespace

}  // namespace zeb
