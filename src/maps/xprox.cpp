// PROXimity: a distance map and a nearest-atom property map around selected
// atoms, over every symmetry image, lattice translation and strict-NCS copy.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "energy/ncs.hpp"
#include "geometry/xsymm.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/xmalgebra.hpp"
#include "selection/selrpn.hpp"
#include "services/array.hpp"
#include "services/checked_int.hpp"
#include "services/constants.hpp"
#include "services/fformat.hpp"
#include "services/heap.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "store/stores.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

namespace {

// C++'s % keeps the sign of the dividend, so adding m and reducing again brings negative values
// into 0..m-1: with m = 10, -3 gives -3, then 7. m must be positive.
std::int64_t imodpos(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

// The crystal operators with their translations on the grid: t = T N / 24, truncated.
std::vector<IntSymOp> grid_ops(const XCrystI& x) {
  // With no operators the list is empty, and then no atom can be placed: the first one ends the
  // search in xproxx with a refusal.
  if (x.NSYMOP < 1) return {};
  std::vector<IntSymOp> ops = int_sym_ops(x.SYMMOP, x.NSYMOP);
  const std::array<std::int64_t, 3> n{x.NA, x.NB, x.NC};
  // Translations are stored in 24ths of a cell edge, so T = 12 on a 60-point axis becomes 12 * 60
  // / 24 = 30 grid steps. The rotation parts need no scaling here.
  for (IntSymOp& op : ops)
    for (std::size_t i = 0; i < 3; ++i) op.t[i] = op.t[i] * n[i] / 24;
  return ops;
}

// The grid search over the brick (the map arrays have the brick layout).
struct ProxGrid {
  MapBrick br;
  // lo and hi start as the limits of the brick and grow while atoms are placed. The work arrays
  // are sized and addressed from them, so they must not change once those arrays exist.
  std::array<std::int64_t, 3> n{}, lo{}, hi{};  // grid, then the work box
  // A view of the mask storage, not a copy, so that storage has to outlive the search.
  std::span<const std::int64_t> mask;
  std::vector<IntSymOp> ops;

  // The image of grid point q under op, reduced into the brick's cell range.
  std::array<std::int64_t, 3> image(const IntSymOp& op, const std::array<std::int64_t, 3>& q,
                                    std::array<std::int64_t, 3>* m = nullptr) const {
    // The cell range starts at the brick's lower corner, not at zero. With l = -5, n = 60 and v =
    // -7 the result is -5 + imodpos(-2, 60) = 53, which is v plus one full period.
    const std::array<std::int64_t, 3> l{br.la, br.lb, br.lc};
    std::array<std::int64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::int64_t v = op.r[i][0] * q[0] + op.r[i][1] * q[1] + op.r[i][2] * q[2] + op.t[i];
      // The unreduced image goes to m on request. The caller needs out - m, the lattice shift made
      // by the reduction, to move an off-grid atom position by the same amount.
      if (m) (*m)[i] = v;
      out[i] = l[i] + imodpos(v - l[i], n[i]);
    }
    return out;
  }
  bool in_unit(const std::array<std::int64_t, 3>& p) const {
    // The brick test must come first: map_brick_index is evaluated only for points inside the
    // brick, which keeps the mask lookup within its array. A brick point can still lie outside the
    // unit, where its mask value is not positive.
    return br.inside(p[0], p[1], p[2]) && mask[map_brick_index(br, p[0], p[1], p[2])] > 0;
  }
  std::size_t box_index(const std::array<std::int64_t, 3>& q) const {
    // Linear index with a running fastest, then b, then c. For a box from 0 to 9 on each axis,
    // point (1, 2, 3) gives 1 + 10 * (2 + 10 * 3) = 321. q must lie within lo..hi, because nothing
    // is checked here.
    return static_cast<std::size_t>((q[0] - lo[0]) + (hi[0] - lo[0] + 1) * ((q[1] - lo[1]) + (hi[1] - lo[1] + 1) * (q[2] - lo[2])));
  }
};

// xproxx + xproxx2: places the atoms, fills the work boxes, folds them onto
// the unit and writes both maps.  x, y, z: Cartesian positions within
// GRID_AXIS_LIMIT grid steps of the origin.  A grid point without an image
// in the unit refuses the search once, the maps as they were.
void xproxx(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
            const std::vector<double>& p, double cutoff, RhoParts& dist, RhoParts& prop) {
  const XCrystI& xc = ixcryst();
  const XCrystD& d = dxcryst();
  ProxGrid pg;
  pg.br = map_brick();
  pg.n = {xc.NA, xc.NB, xc.NC};
  pg.mask = xc.RHOMASK.span();
  pg.ops = grid_ops(xc);
  CellMatrix abc{}, abcinv{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      // abc takes Cartesian coordinates to grid steps by scaling row i of the fractionalizing
      // matrix with n[i]. abcinv goes the other way, so there it is the columns that are divided
      // by n[j]. Both are stored by columns, hence i + 3 * j.
      abc[i + 3 * j] = d.ORTHTOFRAC[i + 3 * j] * static_cast<double>(pg.n[i]);
      abcinv[i + 3 * j] = d.FRACTOORTH[i + 3 * j] / static_cast<double>(pg.n[j]);
    }
  // Grid steps per unit of distance along each axis: factor[a] * cutoff is how far CUTOff reaches,
  // measured in grid points.
  const std::array<double, 3> factor{static_cast<double>(xc.NA) * d.CELL[6], static_cast<double>(xc.NB) * d.CELL[7],
                                     static_cast<double>(xc.NC) * d.CELL[8]};
  pg.lo = {pg.br.la, pg.br.lb, pg.br.lc};
  pg.hi = {pg.br.ua, pg.br.ub, pg.br.uc};
  // Every atom is placed in the brick, so the work box is the brick widened
  // by CUTOff on each side: both are checked before anything is sized.
  double points = 1.0;
  for (std::size_t a = 0; a < 3; ++a) {
    // The reach is rounded up with one point to spare. If factor * cutoff is 7.3, w is 9, and a
    // brick edge of 60 points counts as 60 + 18 = 78.
    const std::optional<std::int64_t> w =
        checked_int(std::ceil(factor[a] * cutoff) + 1.0, -GRID_AXIS_LIMIT, GRID_AXIS_LIMIT, "XPROXX",
                    "CUTOff=" + number_text(cutoff) + ": the grid points along " + "abc"[a]);
    if (!w) return;
    // The product is kept in double, so a huge box yields a large number for fits_memory to judge
    // instead of an overflowed integer. A negative w counts as no widening.
    points *= static_cast<double>(pg.hi[a] - pg.lo[a] + 1) + 2.0 * static_cast<double>(std::max<std::int64_t>(*w, 0));
  }
  // Two float arrays, squared distance and property, are needed per box point.
  if (!fits_memory(points, 2.0 * sizeof(float), "XPROXX", "CUTOff=" + number_text(cutoff))) return;

  // Placement: one representative image per atom, its nearest point in the unit.
  const std::size_t natom = x.size();
  std::vector<std::array<double, 3>> g(natom);
  std::vector<char> placed(natom, 0);
  for (std::size_t i = 0; i < natom; ++i) {
    std::array<double, 3> u{};
    for (std::size_t a = 0; a < 3; ++a) u[a] = abc[a] * x[i] + abc[a + 3] * y[i] + abc[a + 6] * z[i];
    // The operators act on whole grid points, so the nearest point decides which image falls in
    // the unit. The unrounded u is kept for the final position.
    const std::array<std::int64_t, 3> q0{static_cast<std::int64_t>(std::round(u[0])),
                                         static_cast<std::int64_t>(std::round(u[1])),
                                         static_cast<std::int64_t>(std::round(u[2]))};
    // The first operator that brings the point into the unit wins, so an atom on a symmetry
    // element is still placed once.
    for (const IntSymOp& op : pg.ops) {
      std::array<std::int64_t, 3> m{};
      const auto mp = pg.image(op, q0, &m);
      if (!pg.in_unit(mp)) continue;
      // The same operator and lattice shift are applied to the unrounded position, which preserves
      // the atom's offset from the grid. For the identity with n = 60 and a range starting at 0, u
      // = -2.3 has q0 = -2, m = -2 and mp = 58, giving g = -2.3 + 60 = 57.7.
      for (std::size_t a = 0; a < 3; ++a)
        g[i][a] = static_cast<double>(op.r[a][0]) * u[0] + static_cast<double>(op.r[a][1]) * u[1] +
                  static_cast<double>(op.r[a][2]) * u[2] + static_cast<double>(op.t[a] + mp[a] - m[a]);
      placed[i] = 1;
      break;
    }
    // Nothing has been written to the maps at this point, so they keep their contents.
    if (!placed[i]) return refuse_asu_misfit("XPROX", q0);
    for (std::size_t a = 0; a < 3; ++a) {
      const double w = factor[a] * cutoff;
      const std::int64_t nn = static_cast<std::int64_t>(std::round(g[i][a]));
      // Widens the box to the last grid points within reach. For g = 57.7 and w = 7.3, nn is 58,
      // hi becomes 58 + 7 = 65 and lo becomes 58 - 7 = 51. The 1e-10 stops a reach that is a whole
      // number from losing a point to rounding. Since max and min start from the brick, the box
      // never shrinks below it, and the later passes rely on that.
      pg.hi[a] = std::max(pg.hi[a], nn + static_cast<std::int64_t>(g[i][a] - static_cast<double>(nn) + w + 1e-10));
      pg.lo[a] = std::min(pg.lo[a], nn - static_cast<std::int64_t>(static_cast<double>(nn) - g[i][a] + w + 1e-10));
    }
  }
  if (timer().MESSAGE_LEVEL >= 10)
    wrout("  CUSHA=" + ff::I(pg.lo[0], 6) + ",...," + ff::I(pg.hi[0], 6) + "  CUSHB=" + ff::I(pg.lo[1], 6) + ",...," +
          ff::I(pg.hi[1], 6) + "  CUSHC=" + ff::I(pg.lo[2], 6) + ",...," + ff::I(pg.hi[2], 6));
  const std::int64_t ba = pg.hi[0] - pg.lo[0] + 1, bb = pg.hi[1] - pg.lo[1] + 1, bc = pg.hi[2] - pg.lo[2] + 1;
  HeapArray<float> r2box(ba * bb * bc), pbox(ba * bb * bc);
  std::span<float> r2v = r2box.span(), pv = pbox.span();
  // 1.0e10 marks a point that no atom has reached. The fold and output passes test for this same
  // value, so the three must be changed together.
  std::fill(r2v.begin(), r2v.end(), 1.0e10f);
  std::fill(pv.begin(), pv.end(), 0.0f);

  // Atom pass.
  const double cut2 = cutoff * cutoff;
  // The limit passed for each axis is the sum of the three box edges, larger than any one of them.
  const std::array<std::int64_t, 3> nocap{ba + bb + bc, ba + bb + bc, ba + bb + bc};
  for (std::size_t i = 0; i < natom; ++i) {
    if (!placed[i]) continue;
    const GridNearAtom box = grid_near_atom(g[i], cutoff, factor, nocap);
    const float pi = static_cast<float>(p[i]);
    // The visitor receives offsets from box.g, the grid point the neighbourhood is centred on, and
    // the squared distance to the atom.
    visit_grid_near_atom(box, abcinv, cut2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double r2, double,
                                                double, double) {
      const std::array<std::int64_t, 3> q{box.g[0] + oa, box.g[1] + ob, box.g[2] + oc};
      for (std::size_t a = 0; a < 3; ++a)
        if (q[a] < pg.lo[a] || q[a] > pg.hi[a]) {
          wrout(" aa,bb,cc=" + ff::I(q[0], 3) + ff::I(q[1], 3) + ff::I(q[2], 3));
          wrout(" a,b,c=" + ff::I(oa, 3) + ff::I(ob, 3) + ff::I(oc, 3));
          return wrndie(-5, "XPROXX2", "Internal Error No. 1");
        }
      const std::size_t k = pg.box_index(q);
      // Points at exactly CUTOff are excluded: with a cutoff of 4, r2 = 16 fails. Distance and
      // property are replaced together, so pv holds the value of the atom whose distance is in
      // r2v.
      if (r2 < cut2 && r2 < static_cast<double>(r2v[k])) {
        r2v[k] = static_cast<float>(r2);
        pv[k] = pi;
      }
    });
  }

  // Fold pass: every reached point outside the unit onto its mate in it.
  for (std::int64_t c = pg.lo[2]; c <= pg.hi[2]; ++c)
    for (std::int64_t b = pg.lo[1]; b <= pg.hi[1]; ++b)
      for (std::int64_t a = pg.lo[0]; a <= pg.hi[0]; ++a) {
        const std::array<std::int64_t, 3> q{a, b, c};
        const std::size_t k = pg.box_index(q);
        if (!(r2v[k] < 1.0e10f) || pg.in_unit(q)) continue;
        bool found = false;
        for (const IntSymOp& op : pg.ops) {
          const auto pp = pg.image(op, q);
          if (!pg.in_unit(pp)) continue;
          found = true;
          // pp passed in_unit, so it lies in the brick and therefore in the work box.
          const std::size_t j = pg.box_index(pp);
          if (r2v[j] > r2v[k]) r2v[j] = r2v[k], pv[j] = pv[k];
          break;
        }
        // Still ahead of the output pass, so a refusal here also leaves both maps as they were.
        if (!found) return refuse_asu_misfit("XPROX", q);
      }

  // Output pass.
  const MapBrick& br = pg.br;
  std::span<float> dm = dist.re.span(), pm = prop.re.span();
  // The whole brick is written, including points outside the unit; those carry what the placed
  // atoms reached directly, since folding changes points in the unit.
  for (std::int64_t c = br.lc; c <= br.uc; ++c)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t a = br.la; a <= br.ua; ++a) {
        const std::size_t out = map_brick_index(br, a, b, c), k = pg.box_index({a, b, c});
        if (r2v[k] < 1.0e10f) {
          dm[out] = std::sqrt(std::max(r2v[k], 0.0f));
          pm[out] = pv[k];
        } else {
          // Unreached points get 0 in both maps, so a distance of 0 can mean either an atom
          // exactly there or none within CUTOff.
          dm[out] = pm[out] = 0.0f;
        }
      }
  // Without HERMFLAG the maps also have an imaginary part, which is cleared because both results
  // are real.
  if (!lxcryst().HERMFLAG) {
    std::fill(dist.im.span().begin(), dist.im.span().end(), 0.0f);
    std::fill(prop.im.span().begin(), prop.im.span().end(), 0.0f);
  }
}

std::string pad(std::string s, std::size_t n) {
  // Longer strings are cut to n as well as shorter ones filled.
  s.resize(n, ' ');
  return s;
}

// The per-atom array a FROM= word selects, through a gather of the listed
// atoms; false (reported) for a word that names none or an empty store.
bool gather_property(const std::string& from, const std::vector<std::int64_t>& list, std::vector<double>& p) {
  // FROM is held padded to eight characters. The blanks have to go before the exact comparisons
  // below, or "X" would never match.
  const std::string w = [&] {
    std::string t = from;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }();
  // Longer names match on their first four letters, so WMAIN is found as WMAI; one- and two-letter
  // names are compared whole through w.
  const std::string k4 = pad(w.substr(0, 4), 4);
  const Coord& co = coord();
  const CoordC& cc = coordc();
  const Cnstd& cn = cnstd();
  const Deriv& dv = deriv();
  const Mtf& m = mtf();
  const Vec1<double>* src = nullptr;
  // Stays 1 except for VX, VY and VZ, which are divided by TIMFAC in the gathered copy while the
  // store keeps its own units.
  double scale = 1.0;
  if (w == "X") src = &co.X;
  else if (w == "Y") src = &co.Y;
  else if (w == "Z") src = &co.Z;
  else if (k4 == "WMAI" || w == "B") src = &co.B;
  else if (k4 == "QMAI" || w == "Q") src = &co.Q;
  else if (k4 == "XCOM") src = &cc.XCOMP;
  else if (k4 == "YCOM") src = &cc.YCOMP;
  else if (k4 == "ZCOM") src = &cc.ZCOMP;
  else if (k4 == "WCOM" || k4 == "BCOM") src = &cc.BCOMP;
  else if (k4 == "QCOM") src = &cc.QCOMP;
  else if (k4 == "REFX") src = &cn.REFX;
  else if (k4 == "REFY") src = &cn.REFY;
  else if (k4 == "REFZ") src = &cn.REFZ;
  else if (k4 == "RMSD") src = &cn.RMSD;
  else if (k4 == "HARM") src = &cn.HARMONIC;
  else if (k4 == "MASS") src = &m.MASS;
  else if (k4 == "CHAR") src = &m.CHARGE;
  else if (w == "DX") src = &dv.DX;
  else if (w == "DY") src = &dv.DY;
  else if (w == "DZ") src = &dv.DZ;
  else if (w == "VX") src = &dv.VX, scale = 1.0 / TIMFAC;
  else if (w == "VY") src = &dv.VY, scale = 1.0 / TIMFAC;
  else if (w == "VZ") src = &dv.VZ, scale = 1.0 / TIMFAC;
  else if (k4 == "FBET") src = &cn.FBETA;
  const std::string k6 = w.substr(0, 6);
  // STORE1 to STORE9 use slots 0 to 8, so STORE3 reads index[2]. Characters after the sixth are
  // ignored.
  if (!src && k6.size() == 6 && k6.substr(0, 5) == "STORE" && k6[5] >= '1' && k6[5] <= '9') {
    const std::size_t s = static_cast<std::size_t>(k6[5] - '1');
    const StoreArrays& st = STORE_ARRAYS();
    // Index 0 means that the store was never filled, so there is no array to read.
    if (st.index[s] == 0) {
      wrndie(-5, "XPROX", "STORE" + std::string(1, k6[5]) + " undefined");
      return false;
    }
    const double* a = heap_r8(st.index[s]);
    p.resize(list.size());
    // Atom numbers count from 1 but a is a plain pointer, hence the - 1. The Vec1 arrays below
    // take the atom number as it is.
    for (std::size_t i = 0; i < list.size(); ++i) p[i] = a[list[i] - 1];
    return true;
  }
  if (!src) {
    wrndie(-5, "XPROX", " unknown atom property.");
    return false;
  }
  p.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) p[i] = (*src)(list[i]) * scale;
  return true;
}

void xprox() {
  XObjects& o = xobjects();
  const std::int64_t natom = mtf().NATOM;
  std::vector<std::int64_t> list;
  double cutoff = 4.0;
  std::string from = pad("WMAIN", 8);
  std::int64_t dobj = 1, pobj = 2;
  // Both flags are raised while the block is being read and acted on after it ends, so the
  // remaining words are still consumed. Neither is cleared by a later correct entry in the same
  // block.
  bool failed = false, refused = false;
  auto name_of = [&](std::int64_t i) { return i >= 1 && i <= o.NRHOOBJ ? o.RHOOBJNAME(i) : std::string(); };
  // Reads a map name after an optional "=". "?" prints the present choice and changes nothing; an
  // undeclared name leaves obj as it was and sets failed.
  auto read_object = [&](const char* prompt, std::int64_t& obj) {
    Reader& r = rdr();
    nextwd(prompt);
    if (r.CURRENT_WORD == "=") nextwd(prompt);
    if (r.CURRENT_WORD == "?") return wrout(std::string(" ") + prompt + pad(name_of(obj), 20));
    const std::int64_t j = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), r.CURRENT_WORD);
    if (j > 0) {
      obj = j;
      return;
    }
    wrout(" %XPROX-ERR: real space object " + r.CURRENT_WORD + " not declared.");
    wrndie(-5, "XPROX", "object undeclared.");
    failed = true;
  };
  auto shown = [&](std::int64_t i) {
    const std::string n = name_of(i);
    return n.empty() ? std::string(" ") : n;
  };
  parse_block("PROXimity>", [&] {
    const std::string k = word_key(4);
    Reader& r = rdr();
    if (k == "HELP") {
      zebhelp("zeb-xray-proximity");
    } else if (k == "SELE") {
      const Coord& c = coord();
      std::vector<std::int64_t> sel(static_cast<std::size_t>(natom), 0);
      std::int64_t n = 0;
      if (selcta(sel, n, c.X.span(natom), c.Y.span(natom), c.Z.span(natom), true)) {
        // makind turns the per-atom flags into atom numbers at the front of sel and returns how
        // many there are. A further SELE replaces the list instead of adding to it.
        n = makind(sel);
        list.assign(sel.begin(), sel.begin() + n);
      } else {
        refused = true;
      }
    } else if (k == "CUTO") {
      nextf("CUTOff=", cutoff);
    } else if (k == "FROM") {
      // The word is stored without being checked; an unknown property is reported by
      // gather_property once the block has ended.
      nextwd("FROM=");
      if (r.CURRENT_WORD == "=") nextwd("FROM=");
      if (r.CURRENT_WORD == "?") wrout(" FROM=" + from);
      else from = pad(r.CURRENT_WORD.substr(0, std::min<std::size_t>(8, r.CURRENT_WORD.size())), 8);
    } else if (k == "DIST") {
      read_object("DISTance_map=", dobj);
    } else if (k == "PROP") {
      read_object("PROPerty_map=", pobj);
    } else if (word_is("?")) {
      wrout(" |-----------------------" + std::string("proximity---------------------------------------------"));
      wrout(" |  DISTance_map = " + shown(dobj));
      wrout(" |  PROPerty_map = " + shown(pobj));
      wrout(" |  FROM = " + from);
      wrout(" |  CUTOff=" + ff::F(cutoff, 10, 4));
      wrout(" |--------------------------" + std::string("---------------------------------------------------"));
    } else {
      // Tells parse_block that the word was not handled here.
      return false;
    }
    return true;
  });

  // Tested before the empty list, so a refused selection is not reported as one with zero atoms.
  if (refused) return selection_refused("PROXimity", "no map computed");
  if (list.empty()) return wrndie(-5, "XPROX", "zero atoms selected.");
  if (failed) return;
  // Objects without a declared name, or one object for both maps, would
  // leave the user with maps nobody can name or with one map overwritten.
  if (dobj > o.NRHOOBJ || pobj > o.NRHOOBJ)
    return wrndie(-5, "XPROX", "DISTance_map and PROPerty_map must name declared objects.");
  if (dobj == pobj) return wrndie(-5, "XPROX", "DISTance_map and PROPerty_map must be different objects.");

  // Atoms without coordinates have no place in a distance map.
  const Coord& co = coord();
  // Property values are gathered for this list, not the full selection, so p[i] and known[i]
  // describe the same atom.
  std::vector<std::int64_t> known;
  for (std::int64_t i : list)
    if (initia(i, co.X, co.Y, co.Z)) known.push_back(i);
  if (known.size() < list.size())
    wrout(" %XPROX-WRN: " + std::to_string(list.size() - known.size()) +
          " selected atoms have unknown coordinates and are left out.");
  std::vector<double> p;
  if (!gather_property(from, known, p)) return;
  wrout(" XPROX: " + ff::I(static_cast<std::int64_t>(known.size()), 8) +
        " atoms have been selected for proximity calculation.");
  std::vector<double> x, y, z, pp;
  const Ncs& nc = ncs();
  // Copies are generated for strict NCS only; otherwise one pass uses the coordinates unchanged.
  const std::int64_t nop = nc.NCS_STRICT ? std::max<std::int64_t>(nc.NCS_NOP, 1) : 1;
  // Operators form the outer loop, so the positions come in blocks of known.size(), one block per
  // copy. The off-grid message below recovers atom and copy from that order.
  for (std::int64_t j = 1; j <= nop; ++j) {
    const NcsOperator& op = ncs_operator(j);
    for (std::size_t i = 0; i < known.size(); ++i) {
      const double ax = co.X(known[i]), ay = co.Y(known[i]), az = co.Z(known[i]);
      if (nop == 1) {
        x.push_back(ax), y.push_back(ay), z.push_back(az);
      } else {
        x.push_back(m3(op.rot, 1, 1) * ax + m3(op.rot, 1, 2) * ay + m3(op.rot, 1, 3) * az + op.trans[0]);
        y.push_back(m3(op.rot, 2, 1) * ax + m3(op.rot, 2, 2) * ay + m3(op.rot, 2, 3) * az + op.trans[1]);
        z.push_back(m3(op.rot, 3, 1) * ax + m3(op.rot, 3, 2) * ay + m3(op.rot, 3, 3) * az + op.trans[2]);
      }
      pp.push_back(p[i]);
    }
  }
  if (nop > 1) wrout(" XPROX: applying non-crystallographic symmetry.");
  // Has to precede the mask test and any use of the grid, which read what the preparation leaves
  // behind.
  xray_map_prepare();
  XCrystI& xc = ixcryst();
  if (lxcryst().ASUSTALE || !xc.RHOMASK.allocated()) return;
  {
    // Every position (the atoms, then their strict-NCS copies) within the grid's reach.
    const XCrystD& d = dxcryst();
    const std::array<std::int64_t, 3> n{xc.NA, xc.NB, xc.NC};
    for (std::size_t j = 0; j < x.size(); ++j) {
      const std::array<double, 3> u = grid_steps(n, d.ORTHTOFRAC, x[j], y[j], z[j]);
      // xproxx rounds these positions to 64-bit integers, a conversion that is undefined for
      // values out of range, so they are checked first.
      if (grid_steps_fit(u)) continue;
      // With 100 known atoms, position 250 is known[50] in copy 250 / 100 + 1 = 3.
      return refuse_off_grid(u, "XPROX",
                             atom_on_grid_text(known[j % known.size()], static_cast<std::int64_t>(j / known.size()) + 1));
    }
  }
  // Maps stored over more than one asymmetric unit (no ASYMmetric given)
  // fold nothing onto the unit: the atoms' symmetry images are listed instead.
  if (xc.NSYMOP > 1 && xc.NASU * xc.NSYMOP > xc.NA * xc.NB * xc.NC) {
    const XCrystD& d = dxcryst();
    // The count is fixed beforehand because the loop appends to x; using x.size() as the limit
    // would generate images of images. Operator 0 is skipped, as the positions already listed
    // stand for it.
    const std::size_t n = x.size();
    for (std::int64_t s = 1; s < xc.NSYMOP; ++s)
      for (std::size_t i = 0; i < n; ++i) {
        std::array<double, 3> f{}, u{};
        for (std::size_t a = 0; a < 3; ++a)
          f[a] = d.ORTHTOFRAC[a] * x[i] + d.ORTHTOFRAC[a + 3] * y[i] + d.ORTHTOFRAC[a + 6] * z[i];
        for (std::size_t a = 0; a < 3; ++a) {
          // SYMMOP is stored with the operator index fastest: elements 0 to 8 hold the rotation by
          // columns, 9 to 11 the translation in 24ths. A stored 12 becomes half a cell edge.
          u[a] = static_cast<double>(xc.SYMMOP[static_cast<std::size_t>(s) + XRMSYM * (a + 9)]) / 24.0;
          for (std::size_t b = 0; b < 3; ++b)
            u[a] += static_cast<double>(xc.SYMMOP[static_cast<std::size_t>(s) + XRMSYM * (a + 3 * b)]) * f[b];
        }
        // Back to Cartesian, the form in which xproxx expects its positions.
        x.push_back(d.FRACTOORTH[0] * u[0] + d.FRACTOORTH[3] * u[1] + d.FRACTOORTH[6] * u[2]);
        y.push_back(d.FRACTOORTH[1] * u[0] + d.FRACTOORTH[4] * u[1] + d.FRACTOORTH[7] * u[2]);
        z.push_back(d.FRACTOORTH[2] * u[0] + d.FRACTOORTH[5] * u[1] + d.FRACTOORTH[8] * u[2]);
        // The image carries its parent's property, keeping pp in step with x, y and z.
        pp.push_back(pp[i]);
      }
  }
  RhoParts& dist = o.RHOOBJPTR(dobj);
  RhoParts& prop = o.RHOOBJPTR(pobj);
  // A map that already has storage is reused and overwritten; storage is created just for one that
  // has none.
  if (!dist.re.allocated()) xmapal(dist, lxcryst().HERMFLAG, xc.NRHO, xc.NRHOIM);
  if (!prop.re.allocated()) xmapal(prop, lxcryst().HERMFLAG, xc.NRHO, xc.NRHOIM);
  const double t0 = timer().TIMING_LEVEL > 0 ? vcpu() : 0.0;
  xproxx(x, y, z, pp, cutoff, dist, prop);
  if (timer().TIMING_LEVEL > 0) wrout(" XPROX2: CPU-time:  proximity-calc=" + ff::F(vcpu() - t0, 10, 4));
}

// Constructing this object ties the word PROX to xprox. It looks unused, but removing it would
// unhook the command.
const XrayRowRegistrar prox_row("PROX", xprox);

}  // namespace

}  // namespace zeb
