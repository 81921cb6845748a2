// Masks on the map grid from atoms or a fractional box: remapping keys, the MASK statement, volumes and shells.
#include "maps/xmask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "energy/enbkern.hpp"  // nbtype_usable
#include "energy/ncs.hpp"
#include "energy/nbonds.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/print.hpp"
#include "interpreter/util.hpp"
#include "model/parmio.hpp"
#include "services/array.hpp"
#include "services/checked_int.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/machvar.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "selection/selrpn.hpp"
#include "store/coord.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"
#include "xray/fft/xasymm.hpp"
#include "xray/fft/xfft.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"

namespace zeb {

// ---- Keys ----

namespace {

// Shared by both key functions, which pass the opening of the message with their own error tag;
// the report through wrndie is left to them.
void lattice_too_far(std::string_view first) {
  wrout(std::string(first) + " more than four lattice units.");
  wrout("               Translate molecule closer to the origin (0,0,0) and rerun job.");
}

// The key of an operator and shifts already known to be in range.
inline float key_of(std::int64_t op, std::int64_t ta, std::int64_t tb, std::int64_t tc) {
  // Each shift is raised by 4 into one decimal digit and the operator, plus 1, fills the last
  // three digits. Operator 3 with shifts (1, -1, 0) gives -(100000 - 10000 + 0 + 3 + 444001) =
  // -534004. The largest magnitude stays below 2^24, so a float holds every key exactly, and with
  // an operator of at least 1 the key is -2 or less, clear of the values 0 and -1 that mska2m
  // reads as the identity.
  return static_cast<float>(-(100000 * ta + 10000 * tb + 1000 * tc + op + 444001));
}

}  // namespace

// Packs an operator number and three lattice shifts into the one float that a mask can store per
// grid point; mska2m is the inverse, and a change to the layout has to be made in both. The key is
// written after the checks even when one of them reported, so a caller gets a value whenever the
// run goes on.
void mskm2a(std::int64_t op, std::int64_t ta, std::int64_t tb, std::int64_t tc, float& value, std::int64_t mxsym) {
  if (op <= 0) wrndie(-5, "MSKM2A", "Internal error: symmetry operator <= zero");
  else if (op > mxsym) wrndie(-5, "MSKM2A", "Internal error: symmetry operator > MXSYM");
  // A shift has one decimal digit in the key: raised by 4, the range -4..4 becomes 0..8. A larger
  // shift would carry into the neighbouring digit or leave the layout.
  if (std::abs(ta) > 4 || std::abs(tb) > 4 || std::abs(tc) > 4) {
    lattice_too_far(" %MSKM2A-ERR: Lattice point translated by");
    wrndie(-5, "MSKM2A", "Lattice point too far from origin.");
  }
  value = key_of(op, ta, tb, tc);
}

// Unpacks a key written by mskm2a. For a value it cannot read, the outputs keep what the caller
// put there, so callers should set them beforehand; the range checks below then run on those
// values.
void mska2m(float value, std::int64_t& op, std::int64_t& ta, std::int64_t& tb, std::int64_t& tc,
            std::int64_t mxsym) {
  // Plain mask values 0 and -1 count as the identity without a shift. mskm2a produces neither for
  // a valid operator, so there is no clash with packed keys.
  if (value == 0.0f || value == -1.0f) {
    op = 1;
    ta = tb = tc = 0;
  } else if (value < -1.0f) {
    // Rounded, not truncated, before the digits are taken apart. For -534004 the steps below give
    // operator 4 - 1 = 3 and shifts 5 - 4 = 1, 3 - 4 = -1 and 4 - 4 = 0.
    const auto h = static_cast<std::int64_t>(std::llround(-static_cast<double>(value)));
    op = h % 1000 - 1;
    ta = h / 100000 - 4;
    tb = (h % 100000) / 10000 - 4;
    tc = (h % 10000) / 1000 - 4;
  } else {
    wrndie(-5, "MSKA2M", "Internal error: remapping key >=0");
  }
  if (op <= 0) wrndie(-5, "MSKA2M", "Internal error: mask returned symmetry operator <= zero");
  else if (op > mxsym) wrndie(-5, "MSKA2M", "Internal error: mask returned symmetry operator > MXSYM");
  if (std::abs(ta) > 4 || std::abs(tb) > 4 || std::abs(tc) > 4) {
    lattice_too_far(" %MSKA2M-ERR: Lattice point translated by");
    wrndie(-5, "MSKA2M", "Lattice point too far from origin.");
  }
}

// ---- The grid, its operators and the unit ----

MaskGrid mask_grid_of_database() {
  // The flag array is taken as a span, so the result has to be built after xray_map_prepare() and
  // must not be used once RHOMASK is reallocated. Entries 0..2 of the brick are its lower limits
  // and 3..5 its upper ones.
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  MaskGrid g;
  g.n = {x.NA, x.NB, x.NC};
  g.brick = x.ASUBRICK;
  g.rhomask = x.RHOMASK.span();
  g.nsym = x.NSYMOP;
  g.symmop = x.SYMMOP;
  g.symmprod = x.SYMMPROD;
  g.frac = d.ORTHTOFRAC;
  g.orth = d.FRACTOORTH;
  g.rstar = {d.CELL[6], d.CELL[7], d.CELL[8]};
  g.hermitian = lxcryst().HERMFLAG;
  return g;
}

namespace {

using I3 = std::array<std::int64_t, 3>;

// The remainder in 0..n-1 for a positive n. The C++ operator % keeps the sign of the dividend: -3
// % 10 is -3, which becomes 7 here.
inline std::int64_t pmod(std::int64_t a, std::int64_t n) {
  const std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// The operators in grid units and the search for a point's image in the unit.
struct SymGrid {
  // Held by reference: the MaskGrid has to outlive this object.
  const MaskGrid& g;
  // Per operator: rotation rows (9), grid translations (N t) div 24 (3), numerators t (3).
  struct Op {
    std::array<std::int64_t, 9> s{};
    I3 tg{}, t{};
  };
  std::vector<Op> ops;
  I3 ext{};

  explicit SymGrid(const MaskGrid& grid) : g(grid) {
    ops.resize(static_cast<std::size_t>(std::max<std::int64_t>(g.nsym, 1)));
    for (std::int64_t k = 1; k <= g.nsym; ++k) {
      Op& o = ops[static_cast<std::size_t>(k - 1)];
      for (std::int64_t i = 1; i <= 3; ++i) {
        for (std::int64_t j = 1; j <= 3; ++j) o.s[static_cast<std::size_t>(3 * (i - 1) + (j - 1))] = at(k, i, j);
        o.t[static_cast<std::size_t>(i - 1)] = at(k, i, 4);
        // The translation in whole grid steps. With 48 points on the axis and a numerator of 12
        // over 24 this is 24 steps. The integer division is exact only where the grid size times
        // the numerator is a multiple of SYMMDEN, that is, where the grid fits the operator.
        o.tg[static_cast<std::size_t>(i - 1)] = g.n[static_cast<std::size_t>(i - 1)] * at(k, i, 4) / SYMMDEN;
      }
    }
    for (std::size_t i = 0; i < 3; ++i) ext[i] = g.brick[i + 3] - g.brick[i] + 1;
  }
  // All three arguments count from 1, with the operator running fastest and XRMSYM as its
  // dimension, not nsym. Columns 1..3 are the rotation, column 4 the translation numerators.
  std::int64_t at(std::int64_t k, std::int64_t i, std::int64_t j) const {
    return g.symmop[static_cast<std::size_t>((k - 1) + XRMSYM * ((i - 1) + 3 * (j - 1)))];
  }
  bool in_brick(const I3& p) const {
    for (std::size_t i = 0; i < 3; ++i)
      if (p[i] < g.brick[i] || p[i] > g.brick[i + 3]) return false;
    return true;
  }
  // The point must lie in the brick; in_asu therefore tests in_brick first and relies on && to
  // stop there.
  std::size_t brick_index(const I3& p) const {
    return static_cast<std::size_t>((p[0] - g.brick[0]) + ext[0] * ((p[1] - g.brick[1]) + ext[1] * (p[2] - g.brick[2])));
  }
  bool in_asu(const I3& p) const { return in_brick(p) && g.rhomask[brick_index(p)] > 0; }
  // The first operator whose wrapped image of p is a point of the unit: its
  // number, the image q and the lattice shift; 0 when there is none.
  std::int64_t image(const I3& p, I3& q, I3& shift, I3& raw) const {
    // Operators are tried in rising order and the first hit is taken. A point that several
    // operators bring into the unit thus gets the same answer on each call, which the keys depend
    // on.
    for (std::int64_t k = 1; k <= g.nsym; ++k) {
      const Op& o = ops[static_cast<std::size_t>(k - 1)];
      bool ok = true;
      for (std::size_t i = 0; i < 3 && ok; ++i) {
        const std::int64_t n = g.n[i];
        raw[i] = o.s[3 * i] * p[0] + o.s[3 * i + 1] * p[1] + o.s[3 * i + 2] * p[2] + o.tg[i];
        // The lower brick limit plus a remainder is never below the brick and spans one full cell,
        // so only the upper limit is left to test. With 40 points from 0 to 39, a raw index of -3
        // becomes 37.
        q[i] = g.brick[i] + pmod(raw[i] - g.brick[i], n);
        ok = q[i] <= g.brick[i + 3];
      }
      // The flag lookup is valid only once all three axes passed, because q is otherwise outside
      // the brick or only partly set.
      if (!ok || g.rhomask[brick_index(q)] <= 0) continue;
      // The wrapped and raw indices differ by a multiple of the grid size, so the division is
      // exact: (37 - (-3)) / 40 = 1 cell. On a return of 0 the output arguments hold leftovers and
      // must not be read.
      for (std::size_t i = 0; i < 3; ++i) shift[i] = (q[i] - raw[i]) / g.n[i];
      return k;
    }
    return 0;
  }
};

// The box of work-array points, a fastest.
struct WorkBox {
  // The extents are derived from the limits by fix(), which has to run after the last change to lo
  // or hi; size() and index() use the extents without checking them.
  I3 lo{}, hi{}, ext{};
  void fix() {
    for (std::size_t i = 0; i < 3; ++i) ext[i] = hi[i] - lo[i] + 1;
  }
  std::int64_t size() const { return ext[0] * ext[1] * ext[2]; }
  bool contains(const I3& p) const {
    for (std::size_t i = 0; i < 3; ++i)
      if (p[i] < lo[i] || p[i] > hi[i]) return false;
    return true;
  }
  std::size_t index(const I3& p) const {
    return static_cast<std::size_t>((p[0] - lo[0]) + ext[0] * ((p[1] - lo[1]) + ext[1] * (p[2] - lo[2])));
  }
};

// Passed to grid_near_atom where the offsets around an atom are not to be cut; the shrink step
// passes the box extents instead.
constexpr std::array<std::int64_t, 3> NO_CAP{std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int32_t>::max()};

// The mask values and volumes of the unit from a shell (or flag) array and
// the keys: value s * outside for s != 0, the key or the inside value for 0.
template <class ShellAt, class KeyAt>
void write_unit(const MaskGrid& g, const SymGrid& sg, std::span<float> re, std::span<float> im, double outside,
                double inside, bool averaging, ShellAt&& shell_at, KeyAt&& key_at) {
  // Grid points of the brick with a flag of zero or less are not part of the unit and keep
  // whatever the map held there.
  I3 p{};
  for (p[2] = g.brick[2]; p[2] <= g.brick[5]; ++p[2])
    for (p[1] = g.brick[1]; p[1] <= g.brick[4]; ++p[1])
      for (p[0] = g.brick[0]; p[0] <= g.brick[3]; ++p[0]) {
        const std::size_t b = sg.brick_index(p);
        if (g.rhomask[b] <= 0) continue;
        const std::int64_t s = shell_at(p);
        float v = 0.0f;
        if (s != 0) {
          // With an outside value of 1 the map stores the shell number itself, which xmaskvol
          // relies on when it sorts points into shells.
          v = static_cast<float>(static_cast<double>(s) * outside);
        } else if (averaging) {
          // The key is asked for only at an inside point in averaging mode. That lets callers
          // leave the key array empty without averaging, although both lookups are passed in
          // either case.
          const std::int64_t k = key_at(p);
          v = static_cast<float>(k);
          if (k == MASK_NO_KEY) wrndie(-5, "MASKX2", g.hermitian ? "Internal error no. 6" : "Internal error no. 7");
        } else {
          v = static_cast<float>(inside);
        }
        re[b] = v;
        // A hermitian map has no full imaginary part, so writing it there would run past its end.
        if (!g.hermitian) im[b] = 0.0f;
      }
}

}  // namespace

// ---- Mask from atoms ----

bool xmaskx(const MaskGrid& g, std::span<float> re, std::span<float> im, std::span<double> x, std::span<double> y,
            std::span<double> z, std::span<const double> radius, const MaskSettings& s, const MaskAtomKeys& keys,
            double& fin, double& fout) {
  // The atoms go through five steps: move each into the unit, number the shells around it in a
  // work box, fold the box back onto the unit, optionally shrink the inside, and write the map.
  // Every refusal comes before write_unit, so on false the map is unchanged, but the coordinates
  // may already have been overwritten.
  const SymGrid sg(g);
  const std::size_t natom = radius.size();
  CellMatrix abc{}, abcinv{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      // Matrices are stored by columns. Row i is scaled by the points on axis i, so abc takes
      // orthogonal coordinates to grid units; below, column j is divided by the points on axis j,
      // which makes abcinv the way back.
      abc[i + 3 * j] = g.frac[i + 3 * j] * static_cast<double>(g.n[i]);
      abcinv[i + 3 * j] = g.orth[i + 3 * j] / static_cast<double>(g.n[j]);
    }
  // Zero or negative shell counts are treated as one shell, a plain inside and outside mask.
  const std::int64_t nshell = std::max<std::int64_t>(s.shells, 1);
  // Shells beyond the first widen every sphere's reach; none below one shell
  // or with a thickness below zero (that would narrow the spheres themselves).
  const double extra = std::max(0.0, static_cast<double>(nshell - 1) * s.thickness);
  // Grid steps per unit of distance along each axis, measured across the lattice planes, so that a
  // radius times this value covers the sphere in a skewed cell too.
  const std::array<double, 3> reach{static_cast<double>(g.n[0]) * g.rstar[0], static_cast<double>(g.n[1]) * g.rstar[1],
                                    static_cast<double>(g.n[2]) * g.rstar[2]};

  // Placement: each atom moved to the image of its nearest grid point in the unit.
  WorkBox box;
  // The box starts as the whole brick, so folding and shrinking can index any image in the unit
  // even if no sphere comes near it.
  for (std::size_t i = 0; i < 3; ++i) {
    box.lo[i] = g.brick[i];
    box.hi[i] = g.brick[i + 3];
  }
  std::vector<char> placed(natom, 0);
  std::vector<float> atom_key(natom, static_cast<float>(MASK_NO_KEY));
  for (std::size_t k = 0; k < natom; ++k) {
    if (s.averaging) {
      keys.op[k] = 1;
      keys.ta[k] = keys.tb[k] = keys.tc[k] = 0;
    }
    std::array<double, 3> u{};
    for (std::size_t i = 0; i < 3; ++i) u[i] = abc[i] * x[k] + abc[i + 3] * y[k] + abc[i + 6] * z[k];
    // The nearest grid point stands in for the atom in the search, since only grid points carry
    // flags; the atom itself is not rounded.
    const I3 p{std::llround(u[0]), std::llround(u[1]), std::llround(u[2])};
    I3 q{}, shift{}, raw{};
    const std::int64_t op = sg.image(p, q, shift, raw);
    if (op == 0) {
      refuse_asu_misfit("XMASK", p);
      return false;
    }
    const SymGrid::Op& o = sg.ops[static_cast<std::size_t>(op - 1)];
    // The operator and the cell shift found for the grid point are applied to the unrounded
    // position, which keeps the atom's offset from that point. With 40 points, an atom at -3.2 has
    // p = -3 and q = 37 under the identity and ends at 40 - 3.2 = 36.8.
    std::array<double, 3> gp{};
    for (std::size_t i = 0; i < 3; ++i)
      gp[i] = static_cast<double>(q[i] - raw[i]) + o.s[3 * i] * u[0] + o.s[3 * i + 1] * u[1] + o.s[3 * i + 2] * u[2] +
              static_cast<double>(o.tg[i]);
    // From here on the caller's arrays hold grid coordinates, no longer orthogonal ones.
    x[k] = gp[0];
    y[k] = gp[1];
    z[k] = gp[2];
    placed[k] = 1;
    if (s.averaging) {
      keys.op[k] = op;
      keys.ta[k] = shift[0];
      keys.tb[k] = shift[1];
      keys.tc[k] = shift[2];
      // The key records how the original atom reached its place in the unit; the folding step
      // composes further operators onto it.
      mskm2a(op, shift[0], shift[1], shift[2], atom_key[k], XRMSYM);
    }
    // The second pass calls this again with the same centre and radius, and the two calls have to
    // stay alike for every sphere to fit into the box.
    const GridNearAtom nb = grid_near_atom(gp, radius[k] + extra, reach, NO_CAP);
    for (std::size_t i = 0; i < 3; ++i) {
      if (nb.hi[i] < nb.lo[i]) continue;  // an empty range reaches no point
      box.hi[i] = std::max(box.hi[i], nb.g[i] + nb.hi[i]);
      box.lo[i] = std::min(box.lo[i], nb.g[i] + nb.lo[i]);
    }
  }
  box.fix();
  if (timer().MESSAGE_LEVEL >= 10)
    wrout("  CUSHA=" + ff::I(box.lo[0], 6) + ",...," + ff::I(box.hi[0], 6) + "  CUSHB=" + ff::I(box.lo[1], 6) + ",...," +
          ff::I(box.hi[1], 6) + "  CUSHC=" + ff::I(box.lo[2], 6) + ",...," + ff::I(box.hi[2], 6));

  HeapArray<std::int64_t> shell_block(box.size());
  HeapArray<std::int64_t> key_block;
  if (s.averaging) key_block = HeapArray<std::int64_t>(box.size());
  const std::span<std::int64_t> shell = shell_block.span();
  const std::span<std::int64_t> key = key_block.span();
  // Every point starts in the outermost shell without a key, and the spheres can only lower the
  // number.
  std::fill(shell.begin(), shell.end(), nshell);
  std::fill(key.begin(), key.end(), MASK_NO_KEY);

  // Spheres: the whole offset box of every atom, shell 0 strictly inside.
  const double f = s.thickness > 1e-10 ? 1.0 / s.thickness : 0.0;
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < natom; ++k) {
    if (!placed[k]) continue;
    const double r0 = radius[k];
    const GridNearAtom nb = grid_near_atom({x[k], y[k], z[k]}, r0 + extra, reach, NO_CAP);
    bool inside_box = true;
    for (std::size_t i = 0; i < 3; ++i)
      if (nb.hi[i] >= nb.lo[i] && (nb.g[i] + nb.lo[i] < box.lo[i] || nb.g[i] + nb.hi[i] > box.hi[i])) inside_box = false;
    if (!inside_box) {
      // Cannot happen with the box widened by the same ranges; the atom is left out.
      I3 pt{}, off{};
      for (std::size_t i = 0; i < 3; ++i) {
        off[i] = nb.g[i] + nb.lo[i] < box.lo[i] ? nb.lo[i] : nb.hi[i];
        pt[i] = nb.g[i] + off[i];
      }
      wrout(" aa,bb,cc=" + ff::I(pt[0], 3) + ff::I(pt[1], 3) + ff::I(pt[2], 3));
      wrout(" a,b,c=" + ff::I(off[0], 3) + ff::I(off[1], 3) + ff::I(off[2], 3));
      wrndie(-5, "MASKX", "Internal Error No. 1");
      continue;
    }
    const double r02 = r0 * r0;
    // Beyond r0 + extra every shell number is the last one, the start value,
    // so those points change nothing (their keys mark no inside point); with
    // no thickness the whole offset box takes shell 1.
    const double rv = (r0 + extra) * (1.0 + 1e-9);
    const double rc2 = f > 0.0 ? rv * rv : inf;
    const auto akey = static_cast<std::int64_t>(atom_key[k]);
    // Strides for steps along b and c; base is the index of the grid point from which the offsets
    // of this atom are counted, so a visited point costs one sum and no call to index().
    const std::int64_t sa = box.ext[0], sab = box.ext[0] * box.ext[1];
    const std::int64_t base = (nb.g[0] - box.lo[0]) + sa * (nb.g[1] - box.lo[1]) + sab * (nb.g[2] - box.lo[2]);
    visit_grid_near_atom(nb, abcinv, rc2, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double d2, double,
                                               double, double) {
      std::int64_t sh = 0;
      if (nshell == 1) {
        sh = r02 > d2 ? 0 : 1;  // one shell: no distance needed beyond the inner test
      } else if (!(r02 > d2)) {
        // Shells count from the sphere surface outward in steps of the thickness. With r0 = 3,
        // thickness 1 and 4 shells, a distance of 4.5 gives (1.5 * 1) + 1 = shell 2, and a
        // distance of exactly 3 gives shell 1. With f = 0 the result is shell 1 for every outer
        // point.
        sh = static_cast<std::int64_t>((std::sqrt(d2) - r0) * f) + 1;
        sh = std::max<std::int64_t>(std::min(sh, nshell), 1);
      }
      const auto at = static_cast<std::size_t>(base + oa + sa * ob + sab * oc);
      // The smallest shell number wins, so overlapping spheres merge. On a tie the later atom
      // replaces the key, which makes the keys depend on the order of the atoms.
      if (sh <= shell[at]) {
        shell[at] = sh;
        if (s.averaging) key[at] = akey;
      }
    });
  }

  // Folding: every work-box point outside the unit onto its image.
  {
    I3 p{}, q{}, shift{}, raw{};
    for (p[2] = box.lo[2]; p[2] <= box.hi[2]; ++p[2])
      for (p[1] = box.lo[1]; p[1] <= box.hi[1]; ++p[1])
        for (p[0] = box.lo[0]; p[0] <= box.hi[0]; ++p[0]) {
          // Points of the unit are targets and the others are sources. As no point is both,
          // folding in place gives the same shells in whatever order the box is walked.
          if (sg.in_asu(p)) continue;
          const std::size_t ip = box.index(p);
          const std::int64_t j = sg.image(p, q, shift, raw);
          if (j == 0) {
            refuse_asu_misfit("XMASK", p);
            return false;
          }
          const std::size_t iq = box.index(q);
          // On a tie the value already at the image stays, together with its key, so an atom
          // inside the unit is preferred to one that reaches the point from across its edge.
          if (shell[ip] >= shell[iq]) continue;
          shell[iq] = shell[ip];
          if (!s.averaging || key[ip] == MASK_NO_KEY) continue;
          // Set to the identity because mska2m leaves its outputs alone when it cannot read a key.
          std::int64_t kop = 1;
          I3 lk{};
          mska2m(static_cast<float>(key[ip]), kop, lk[0], lk[1], lk[2], XRMSYM);
          // The product of operator j, which brought the box point into the unit, and operator kop
          // from the key, which brought the atom to the box. The order matters: j is applied
          // second.
          const std::int64_t nop = g.symmprod[static_cast<std::size_t>((j - 1) + XRMSYM * (kop - 1))];
          const SymGrid::Op& oj = sg.ops[static_cast<std::size_t>(j - 1)];
          const SymGrid::Op& ok = sg.ops[static_cast<std::size_t>(kop - 1)];
          const SymGrid::Op& on = sg.ops[static_cast<std::size_t>(nop - 1)];
          I3 ln{};
          for (std::size_t i = 0; i < 3; ++i) {
            // Applying j to S_k x + t_k + lk gives a rotated cell shift, S_j lk, and a rotated
            // translation, S_j t_k; the two are kept apart because the first is in cells and the
            // second in numerators.
            const std::int64_t sl = oj.s[3 * i] * lk[0] + oj.s[3 * i + 1] * lk[1] + oj.s[3 * i + 2] * lk[2];
            const std::int64_t st = oj.s[3 * i] * ok.t[0] + oj.s[3 * i + 1] * ok.t[1] + oj.s[3 * i + 2] * ok.t[2];
            // The product operator has its own translation t_n, and what the composed translations
            // exceed it by is whole cells. Two translations of 12 over 24 add up to 24, and with
            // t_n = 0 that is one more cell.
            ln[i] = shift[i] + sl + (oj.t[i] + st - on.t[i]) / SYMMDEN;
          }
          float kv = 0.0f;
          // The composed shift can be larger than either part, so it passes the four-cell test
          // again.
          mskm2a(nop, ln[0], ln[1], ln[2], kv, XRMSYM);
          key[iq] = static_cast<std::int64_t>(kv);
        }
  }

  // Shrink: the inside eroded by a sphere of the shrink radius around every
  // outside point.  Partners are sought within the work box only, so each
  // sphere is cut to it, and the search ends when nothing inside is left:
  // the cost is bounded by the box, whatever the radius.
  if (s.shrink > 1e-10) {
    const double rr = s.shrink * s.shrink;
    I3 p{};
    // Box points outside the unit are made inside first, whatever shell they held. A sphere that
    // crosses the edge of the unit can then mark them, and the last loop carries the mark to their
    // image.
    for (p[2] = box.lo[2]; p[2] <= box.hi[2]; ++p[2])
      for (p[1] = box.lo[1]; p[1] <= box.hi[1]; ++p[1])
        for (p[0] = box.lo[0]; p[0] <= box.hi[0]; ++p[0])
          if (!sg.in_asu(p)) shell[box.index(p)] = 0;
    // Counts the points that can still be eroded, including those just set outside the unit; the
    // loops below stop as soon as it reaches zero.
    std::int64_t inside = std::count(shell.begin(), shell.end(), std::int64_t{0});
    // Two points of the box are less than one extent apart on each axis, so a longer offset could
    // not reach a partner.
    const std::array<std::int64_t, 3> cap{box.ext[0], box.ext[1], box.ext[2]};
    for (p[2] = g.brick[2]; p[2] <= g.brick[5] && inside > 0; ++p[2])
      for (p[1] = g.brick[1]; p[1] <= g.brick[4] && inside > 0; ++p[1])
        for (p[0] = g.brick[0]; p[0] <= g.brick[3] && inside > 0; ++p[0]) {
          // Spheres are drawn around points of shell 1 only; inside points and higher shells are
          // passed by.
          if (g.rhomask[sg.brick_index(p)] <= 0 || shell[box.index(p)] != 1) continue;
          GridNearAtom nb = grid_near_atom({static_cast<double>(p[0]), static_cast<double>(p[1]),
                                            static_cast<double>(p[2])},
                                           s.shrink, reach, cap);
          // The rows start where they did (the offsets along a are stepped from there).
          for (std::size_t i = 0; i < 3; ++i) {
            if (i > 0) nb.lo[i] = std::max(nb.lo[i], box.lo[i] - p[i]);
            nb.hi[i] = std::min(nb.hi[i], box.hi[i] - p[i]);
          }
          visit_grid_near_atom(nb, abcinv, rr, [&](std::int64_t oa, std::int64_t ob, std::int64_t oc, double d2, double,
                                                   double, double) {
            // The test along a has to come before the index is formed, since the lower limit was
            // not cut on that axis and a point left of the box would be taken for one in the
            // preceding row.
            if (!(rr > d2) || p[0] + oa < box.lo[0]) return;
            std::int64_t& v = shell[box.index({p[0] + oa, p[1] + ob, p[2] + oc})];
            if (v == 0) {
              // A separate mark, not 1, because a point set to 1 here would itself become the
              // centre of a sphere later in this walk and the erosion would spread beyond the
              // shrink radius.
              v = -1;
              --inside;
            }
          });
        }
    // Turns the marks into shell 1. This waits until all spheres are drawn, for the same reason
    // that the marks exist.
    I3 q{}, shift{}, raw{};
    for (p[2] = box.lo[2]; p[2] <= box.hi[2]; ++p[2])
      for (p[1] = box.lo[1]; p[1] <= box.hi[1]; ++p[1])
        for (p[0] = box.lo[0]; p[0] <= box.hi[0]; ++p[0]) {
          const std::size_t ip = box.index(p);
          if (shell[ip] != -1) continue;
          if (sg.in_asu(p)) {
            shell[ip] = 1;
          } else if (sg.image(p, q, shift, raw) != 0) {
            // The mark on a symmetry mate counts for the point of the unit it maps to; the mate
            // itself keeps -1, which the steps below do not read.
            shell[box.index(q)] = 1;
          } else {
            refuse_asu_misfit("XMASK", p);
            return false;
          }
        }
  }

  write_unit(g, sg, re, im, s.outside, s.inside, s.averaging, [&](const I3& p) { return shell[box.index(p)]; },
             [&](const I3& p) { return key[box.index(p)]; });

  // A flag of m gives its point the weight 1/m, and with nsym operators the point stands for
  // nsym/m grid points of the cell: with 4 operators and a flag of 2, for 2 points. Dividing by
  // all points of the cell turns the sums into fractions, not percentages.
  double vin = 0.0, vout = 0.0;
  I3 p{};
  for (p[2] = g.brick[2]; p[2] <= g.brick[5]; ++p[2])
    for (p[1] = g.brick[1]; p[1] <= g.brick[4]; ++p[1])
      for (p[0] = g.brick[0]; p[0] <= g.brick[3]; ++p[0]) {
        const std::int64_t m = g.rhomask[sg.brick_index(p)];
        if (m <= 0) continue;
        (shell[box.index(p)] == 0 ? vin : vout) += 1.0 / static_cast<double>(m);
      }
  const double scale = static_cast<double>(g.nsym) / static_cast<double>(g.n[0] * g.n[1] * g.n[2]);
  fin = vin * scale;
  fout = vout * scale;
  return true;
}

// ---- Box mask ----

void xfbox(const MaskGrid& g, const std::array<double, 3>& lo, const std::array<double, 3>& hi, std::span<float> re,
           std::span<float> im, bool averaging, double& fin, double& fout) {
  // Walks the box point by point and marks each point's image in the unit, so no work box or
  // folding is needed.
  const SymGrid sg(g);
  const auto nrho = static_cast<std::int64_t>(g.rhomask.size());
  HeapArray<std::int64_t> flag_block(nrho);
  HeapArray<std::int64_t> key_block;
  if (averaging) key_block = HeapArray<std::int64_t>(nrho);
  const std::span<std::int64_t> flag = flag_block.span();
  const std::span<std::int64_t> key = key_block.span();
  // The flag array has the brick layout and serves as the shell array of write_unit: 1 is outside,
  // 0 inside.
  std::fill(flag.begin(), flag.end(), 1);
  std::fill(key.begin(), key.end(), MASK_NO_KEY);
  I3 first{}, last{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double n = static_cast<double>(g.n[i]);
    // The limits are clamped before rounding so that a huge input still fits a 64-bit integer and
    // leaves room for the sums below. With 40 points, limits 0 and 1 give 0 and 40, and without
    // keys the last one is cut to 39 because point 40 repeats point 0. An upper limit below the
    // lower one leaves the loops empty and the whole unit outside.
    first[i] = std::llround(std::clamp(lo[i] * n, -1e15, 1e15));
    last[i] = std::llround(std::clamp(hi[i] * n, -1e15, 1e15));
    // A box wider than the cell only repeats lattice translates: without
    // keys one period gives the same mask; with keys every point beyond four
    // cells is refused anyway.
    if (!averaging) last[i] = std::min(last[i], first[i] + g.n[i] - 1);
    else first[i] = std::max(first[i], -5 * g.n[i]), last[i] = std::min(last[i], 6 * g.n[i]);
  }
  I3 p{}, q{}, shift{}, raw{};
  for (p[2] = first[2]; p[2] <= last[2]; ++p[2])
    for (p[1] = first[1]; p[1] <= last[1]; ++p[1])
      for (p[0] = first[0]; p[0] <= last[0]; ++p[0]) {
        const std::int64_t op = sg.image(p, q, shift, raw);
        // A point without an image is skipped here, whereas xmaskx refuses the whole mask in that
        // case.
        if (op == 0) continue;
        const std::size_t b = sg.brick_index(q);
        flag[b] = 0;
        if (averaging) {
          float kv = 0.0f;
          mskm2a(op, shift[0], shift[1], shift[2], kv, XRMSYM);
          // When several box points have the same image, the one visited last sets the key.
          key[b] = static_cast<std::int64_t>(kv);
        }
      }
  write_unit(g, sg, re, im, 1.0, 0.0, averaging, [&](const I3& pt) { return flag[sg.brick_index(pt)]; },
             [&](const I3& pt) { return key[sg.brick_index(pt)]; });
  double vin = 0.0, vout = 0.0;
  // Volumes are counted from the map just written. Outside points hold 1, inside points 0 or a
  // negative key, so anything that differs from 1 counts as inside.
  for (std::size_t b = 0; b < g.rhomask.size(); ++b) {
    const std::int64_t m = g.rhomask[b];
    if (m <= 0) continue;
    const float v = re[b];
    if (std::abs(v - 1.0f) >= 1e-4f) vin += 1.0 / static_cast<double>(m);
    else if (std::abs(v - static_cast<float>(flag[b])) < 1e-4f) vout += 1.0 / static_cast<double>(m);
  }
  const double scale = static_cast<double>(g.nsym) / static_cast<double>(g.n[0] * g.n[1] * g.n[2]);
  fin = vin * scale;
  fout = vout * scale;
}

// ---- Volumes and shells ----

void xmaskvol(const MaskGrid& g, std::span<const float> mask, double radius, double shrink, double thickness,
              std::int64_t shells, std::span<double> v, const std::string& name, double& fin, double& fout) {
  // The array v needs shells + 1 entries: entry 0 for the inside and entry k for shell k.
  const std::int64_t p = shells;
  std::fill(v.begin(), v.end(), 0.0);
  for (std::size_t b = 0; b < g.rhomask.size(); ++b) {
    const std::int64_t k = g.rhomask[b];
    if (k < 1) continue;
    // Map values are read as shell numbers. Remapping keys are negative and are cut to the first
    // entry, so an averaging mask is counted correctly as inside; a value of 2 goes to v[2], and
    // one above the last shell to the last entry.
    std::int64_t j = std::llround(static_cast<double>(mask[b])) + 1;
    j = std::min(std::max<std::int64_t>(j, 1), p + 1);
    v[static_cast<std::size_t>(j - 1)] += 1.0 / static_cast<double>(k);
  }
  const double scale = static_cast<double>(g.nsym) / static_cast<double>(g.n[0] * g.n[1] * g.n[2]);
  fin = v[0] * scale;
  v[0] = fin;
  double out = 0.0;
  for (std::int64_t j = 2; j <= p + 1; ++j) {
    double& vj = v[static_cast<std::size_t>(j - 1)];
    // Summed before the entry is scaled; the total gets its scale once, after the loop.
    out += vj;
    vj *= scale;
  }
  fout = out * scale;
  // On return v holds percentages, while fin and fout remain fractions of the cell.
  for (double& x : v) x *= 100.0;
  const std::string tail = "% (" + name;
  wrout(" XMASK:  shell=" + ff::I(0, 3) + "   from=   0     to" + ff::F(radius - shrink, 7, 2) +
        " A,  volume=" + ff::F(v[0], 8, 3) + tail + "=0)");
  // Stops one short of the last shell, which has no outer limit and gets its own line below.
  for (std::int64_t k = 1; k <= p - 1; ++k) {
    double from = radius + static_cast<double>(k - 1) * thickness;
    const double to = radius + static_cast<double>(k) * thickness;
    // Shrinking turns inside points into shell 1, so that shell starts further in: with radius
    // 3.4, shrink 0.5 and thickness 1 it is printed as 2.9 to 4.4.
    if (k == 1 && shrink > 1e-10) from = radius - shrink;
    wrout(" XMASK:  shell=" + ff::I(k, 3) + "   from=" + ff::F(from, 7, 2) + "  to" + ff::F(to, 7, 2) +
          " A,  volume=" + ff::F(v[static_cast<std::size_t>(k)], 8, 3) + tail + "=" + ff::I(k, 3) + ")");
  }
  wrout(" XMASK:  shell=" + ff::I(p, 3) + "   from=" + ff::F(radius + static_cast<double>(p - 1) * thickness, 7, 2) +
        "  to" + " infin. A, " + " volume=" + ff::F(v[static_cast<std::size_t>(p)], 8, 3) + tail + "=" + ff::I(p, 3) +
        ")");
  wrout(" XMASK: volume inside mask=" + ff::F(100.0 * fin, 10, 4) + tail + "<=0)");
  wrout(" XMASK: volume outside mask=" + ff::F(100.0 * fout, 10, 4) + tail + ">0)");
}

// ---- The MASK statement ----

namespace {

// The settings of one statement with their defaults. Modes are four characters, padded with a
// blank, and compared in that form. The error flag is set while parsing and acted on after the
// block ends, so the remaining words are still read.
struct MaskOptions {
  std::int64_t target = 0;  // real-space object, 0 when none
  std::string mode = "VDW ";
  double probe = 1.4, shrink = 0.0, thickness = 1.0;
  std::int64_t parts = 1;
  bool averaging = false;
  std::array<double, 3> lo{0.0, 0.0, 0.0}, hi{1.0, 1.0, 1.0};
  bool error = false;
  std::int64_t nsel = 0;
};

// Shell numbers are mask values: single precision holds them exactly up to 2^24.
constexpr std::int64_t kMaxShells = std::int64_t{1} << 24;

// Separates the modes that build spheres from FBOX and from unknown words; for an unknown mode it
// is false, so no radii are computed.
bool atom_mode(const std::string& m) { return m == "VDW " || m == "SIGM" || m == "PROB"; }

// Every mask atom's type has Lennard-Jones parameters, in every atom mode:
// otherwise each chemical type without them is named and the statement is
// refused (nbupda reports only when the types are looked up again).
[[nodiscard]] bool mask_types_usable(std::span<const std::int64_t> atoms) {
  // A list in order of first appearance, not a map, so the messages follow the order of the atoms;
  // each type is named once with its count.
  std::vector<std::pair<std::string, std::int64_t>> missing;
  for (std::int64_t a : atoms) {
    if (nbtype_usable(a)) continue;
    const std::string& t = mtf().CHEMICAL(a);
    auto it = std::find_if(missing.begin(), missing.end(), [&](const auto& m) { return m.first == t; });
    if (it == missing.end()) missing.emplace_back(t, 1);
    else ++it->second;
  }
  for (const auto& [type, count] : missing)
    wrout(" %XMASK-ERR: no Lennard-Jones parameters for chemical type \"" + type + "\" (" + std::to_string(count) +
          " selected atom" + (count == 1 ? "" : "s") + ")");
  if (missing.empty()) return true;
  wrndie(-5, "XMASK", "missing nonbonded Lennard-Jones parameters.");
  return false;
}

// A single blank stands for no object or an empty name, so the printed lines keep a name field.
std::string target_name(const MaskOptions& o) {
  if (o.target == 0) return " ";
  const std::string& n = xobjects().RHOOBJNAME(o.target);
  return n.empty() ? " " : n;
}

void echo(const MaskOptions& o) {
  wrout(" |-----------------------" "mask---------------------------------------");
  wrout(" |  TO = " + target_name(o) + "  MODE=" + o.mode + " AVERaging_mode=" + ff::L(o.averaging, 1));
  if (atom_mode(o.mode)) {
    wrout(" | SHRINk = " + ff::F(o.shrink, 7, 4));
    wrout(" |  PROBe=" + ff::F(o.probe, 7, 4) + " A" + " PARTition=" + ff::I(o.parts, 6) + " THICkness=" +
          ff::F(o.thickness, 7, 4) + " A");
  } else if (o.mode == "FBOX") {
    const char* axes[] = {"X", "Y", "Z"};
    for (std::size_t i = 0; i < 3; ++i)
      wrout(std::string(" |  ") + axes[i] + "MIN=" + ff::F(o.lo[i], 7, 4) + " " + axes[i] + "MAX=" +
            ff::F(o.hi[i], 7, 4));
  }
  wrout(" |--------------------------" "---------------------------------------------------");
}

void volume_report(double fin, double fout, const std::string& name) {
  wrout(" XMASK: volume inside mask=" + ff::F(100.0 * fin, 10, 4) + "% (" + name + "<=0)");
  wrout(" XMASK: volume outside mask=" + ff::F(100.0 * fout, 10, 4) + "% (" + name + "=1)");
}

// The spheres of the atoms, each placed in the brick, widen the work box by
// the largest radius (PRObe with the atom's own) and the shells beyond the
// first (THICkness each): refused, naming the keyword that asks for it, when
// an axis or the box would not fit, before anything is sized.
bool work_box_fits(const MaskGrid& g, std::span<const double> radius, const MaskOptions& o) {
  // Only the upper bound is enforced here; zero and negative counts pass, since they are later
  // treated as one shell.
  if (!checked_int(o.parts, std::numeric_limits<std::int64_t>::min(), kMaxShells, "XMASK", "PARTition")) return false;
  double rmax = 0.0;
  for (double r : radius) rmax = std::max(rmax, r);
  // Has to follow the same formula as in xmaskx, or the size tested here would not be the size
  // allocated there.
  const double extra = std::max(0.0, static_cast<double>(std::max<std::int64_t>(o.parts, 1) - 1) * o.thickness);
  // The larger contribution to the reach decides which keyword the refusal names.
  const std::string keyword = extra > rmax ? "THICkness=" + number_text(o.thickness) : "PRObe=" + number_text(o.probe);
  double points = 1.0;
  for (std::size_t i = 0; i < 3; ++i) {
    // One step is added to the rounded-up reach because the sphere is centred on an atom that may
    // lie off its nearest grid point.
    const std::optional<std::int64_t> w =
        checked_int(std::ceil((rmax + extra) * static_cast<double>(g.n[i]) * g.rstar[i]) + 1.0, 0, GRID_AXIS_LIMIT,
                    "XMASK", keyword + ": the grid points along " + "abc"[i]);
    if (!w) return false;
    // The count is kept as a double, so the product of three long axes cannot overflow before it
    // is compared. A brick of 40 points with a reach of 7 counts as 40 + 2 * 7 = 54 on that axis.
    points *= static_cast<double>(g.brick[i + 3] - g.brick[i] + 1) + 2.0 * static_cast<double>(*w);
  }
  // A shell number per point, and a key with AVERaging-mode.
  return fits_memory(points, (o.averaging ? 2.0 : 1.0) * sizeof(std::int64_t), "XMASK", keyword);
}

// Every mask atom (the atoms, then their copies by strict-NCS operators 2 ..
// nops) within the grid's reach; otherwise refused, naming the first atom and
// operator that leave it.
bool atoms_on_grid(const MaskGrid& g, std::span<const double> x, std::span<const double> y, std::span<const double> z,
                   std::span<const std::int64_t> atoms, std::int64_t nops) {
  const std::size_t per = atoms.size();
  // The copies lie one operator after the other, so the index splits into atom and operator: with
  // 100 atoms, j = 250 is the atom at index 50 under operator 3.
  for (std::size_t j = 0; j < per * static_cast<std::size_t>(nops); ++j) {
    const std::array<double, 3> u = grid_steps(g.n, g.frac, x[j], y[j], z[j]);
    if (grid_steps_fit(u)) continue;
    refuse_off_grid(u, "XMASK", atom_on_grid_text(atoms[j % per], static_cast<std::int64_t>(j / per) + 1));
    return false;
  }
  return true;
}

// xmask2: the statement loop and the computation.
void xmask2(std::span<std::int64_t> sel, std::span<double> radius, std::span<double> x, std::span<double> y,
            std::span<double> z) {
  const std::int64_t natom = mtf().NATOM;
  XObjects& objs = xobjects();
  MaskOptions o;
  // Without TO the mask goes to the first declared real-space object.
  o.target = objs.NRHOOBJ > 0 ? 1 : 0;
  Coord& c = coord();
  // Becomes false when a selection fails and is not set back, so a later successful SELEction in
  // the same statement does not revive it.
  bool whole = true;
  parse_block("MASK>", [&] {
    const Reader& r = rdr();
    if (word_key_is("HELP")) {
      zebhelp("zeb-xray-mask");
    } else if (word_key_is("AVER")) {
      nextlo("AVERaging-mode=", o.averaging);
    } else if (word_key_is("NSHE") || word_key_is("PART")) {
      nexti("PARTitions=", o.parts);
    } else if (word_key_is("XMIN")) {
      nextf("XMIN=", o.lo[0]);
    } else if (word_key_is("YMIN")) {
      nextf("YMIN=", o.lo[1]);
    } else if (word_key_is("ZMIN")) {
      nextf("ZMIN=", o.lo[2]);
    } else if (word_key_is("XMAX")) {
      nextf("XMAX=", o.hi[0]);
    } else if (word_key_is("YMAX")) {
      nextf("YMAX=", o.hi[1]);
    } else if (word_key_is("ZMAX")) {
      nextf("ZMAX=", o.hi[2]);
    } else if (word_key_is("THIC")) {
      nextf("THICkness=", o.thickness);
    } else if (word_key_is("SELE")) {
      std::int64_t count = 0;
      // The array first receives a flag per atom; makind then turns it into a list whose first
      // nsel entries are atom numbers, the form that the rest of the function reads.
      if (selcta(sel.first(static_cast<std::size_t>(natom)), count, c.X.span(natom), c.Y.span(natom),
                 c.Z.span(natom), true))
        o.nsel = makind(sel.first(static_cast<std::size_t>(natom)));
      else
        whole = false;
    } else if (word_key_is("PROB") || word_key_is("SOLR")) {
      nextf("solvent-radius=", o.probe);
    } else if (word_key_is("MODE")) {
      nexta4("MODE=", o.mode);
      if (o.mode != "VDW " && o.mode != "SIGM" && o.mode != "PROB" && o.mode != "FBOX")
        dsperr("XMASKX", "unknown value for MODE.");
    } else if (word_key_is("SHRI")) {
      nextf("shrink-radius=", o.shrink);
    } else if (word_is("TO")) {
      nextwd("TO=");
      if (word_is("=")) nextwd("TO=");
      if (word_is("?")) {
        std::string full = o.target == 0 ? "" : objs.RHOOBJNAME(o.target);
        full.resize(static_cast<std::size_t>(XOBJNAME), ' ');
        wrout(" TO=" + full);
      } else {
        std::int64_t found = 0;
        for (std::int64_t m = 1; m <= objs.NRHOOBJ; ++m)
          if (objs.RHOOBJNAME(m) == r.CURRENT_WORD) found = m;
        if (found != 0) {
          o.target = found;
        } else {
          wrout(" %XMASK-ERR: real space object " + r.CURRENT_WORD + " not declared.");
          wrndie(-5, "XMASK", "object undeclared.");
          o.error = true;
        }
      }
    } else if (word_is("?")) {
      echo(o);
    } else {
      // Tells parse_block that the word is not one of this statement's.
      return false;
    }
    return true;
  });

  if (!whole) {
    selection_refused("MASK", "no mask computed");
    return;
  }
  // Stands before the mode is looked at, so a box mask needs a selection as well, though its atoms
  // are not used.
  if (o.nsel == 0) {
    wrndie(-5, "XMASK", "zero atoms selected.");
    return;
  }
  if (o.error) return;
  if (o.target == 0) {
    wrndie(-5, "XMASK", "object undeclared.");
    return;
  }
  const bool atoms = atom_mode(o.mode);
  std::int64_t nmask = 0, known = 0;
  if (atoms) {
    // Atoms without known coordinates are left out; the count line still gives the selection.
    for (std::int64_t i = 0; i < o.nsel; ++i) {
      const std::int64_t a = sel[static_cast<std::size_t>(i)];
      if (!initia(a, c.X, c.Y, c.Z)) continue;
      x[static_cast<std::size_t>(nmask)] = c.X(a);
      y[static_cast<std::size_t>(nmask)] = c.Y(a);
      z[static_cast<std::size_t>(nmask)] = c.Z(a);
      sel[static_cast<std::size_t>(nmask)] = a;
      ++nmask;
    }
    // The parameter lookup has to be brought up to date before the types are tested and their
    // radii read.
    if (lbnd().NB_LOOKUP) {
      lbnd().NB_LOOKUP = false;
      nbupda();
    }
    if (!mask_types_usable(std::span<const std::int64_t>(sel).first(static_cast<std::size_t>(nmask)))) return;
    // The factor from the distance of the Lennard-Jones minimum to sigma, about 0.8909. With a
    // minimum at 4.0 and a probe of 1.4 the radius is 1.4 + 2.0 = 3.4 for VDW, about 1.4 + 1.782 =
    // 3.182 for SIGM, and 1.4 for PROB.
    const double sixth = std::pow(2.0, -1.0 / 6.0);
    for (std::int64_t i = 0; i < nmask; ++i) {
      const std::int64_t t = mtf().NONB_TYPE(sel[static_cast<std::size_t>(i)]);
      const double rmin = para().NB_RMIN(t, t);
      double& r = radius[static_cast<std::size_t>(i)];
      if (o.mode == "VDW ") r = o.probe + 0.5 * rmin;
      else if (o.mode == "SIGM") r = o.probe + 0.5 * sixth * rmin;
      else r = o.probe;
    }
    wrout(" XMASK: " + ff::I(o.nsel, 8) + " atoms have been selected for mask calculation.");
    if (nmask < o.nsel)
      wrout(" %XMASK-warning: " + ff::I(o.nsel - nmask, 0) + " selected atoms without known coordinates left out.");
    if (nmask == 0) {
      wrndie(-5, "XMASK", "zero atoms selected.");
      return;
    }
    // The atom count before the symmetry copies are added: sel has entries for these atoms only,
    // and nmask / known gives back the number of operators.
    known = nmask;
    const std::int64_t nops = std::max<std::int64_t>(ncs().NCS_NXOP, 1);
    if (nops >= 2) {
      // Runs downward because the first block holds the source coordinates of every copy. Operator
      // 1 overwrites that block, so it comes last; the coordinates are read into px, py and pz
      // before the write for the same reason.
      for (std::int64_t k = nops; k >= 1; --k) {
        const NcsOperator& op = ncs_operator(k);
        for (std::int64_t i = 0; i < nmask; ++i) {
          const auto from = static_cast<std::size_t>(i), to = static_cast<std::size_t>((k - 1) * nmask + i);
          const double px = x[from], py = y[from], pz = z[from];
          const Mat3& r = op.rot;
          x[to] = m3(r, 1, 1) * px + m3(r, 1, 2) * py + m3(r, 1, 3) * pz + op.trans[0];
          y[to] = m3(r, 2, 1) * px + m3(r, 2, 2) * py + m3(r, 2, 3) * pz + op.trans[1];
          z[to] = m3(r, 3, 1) * px + m3(r, 3, 2) * py + m3(r, 3, 3) * pz + op.trans[2];
          radius[to] = radius[from];
        }
      }
      nmask *= nops;
      wrout(" XMASK: applying non-crystallographic symmetry.");
    }
  }

  if (!cell_usable("XMASK")) return;
  xray_map_prepare();
  XCrystI& xc = ixcryst();
  if (lxcryst().ASUSTALE || !xc.RHOMASK.allocated()) return;  // the definition failed and was reported
  RhoParts& target = objs.RHOOBJPTR(o.target);
  // An object that does not fit the present grid is allocated anew before it is written; the size
  // of the imaginary part matters only when the map is not hermitian.
  if (!target.re.allocated() || target.re.size() != xc.NRHO ||
      (!lxcryst().HERMFLAG && target.im.size() != xc.NRHO))
    xmapal(target, lxcryst().HERMFLAG, xc.NRHO, xc.NRHOIM);
  const double t0 = timer().TIMING_LEVEL > 0 ? vcpu() : 0.0;
  // Taken after the preparation above, because it keeps a view of the flag array.
  const MaskGrid g = mask_grid_of_database();
  const std::string name = target_name(o);
  double fin = 0.0, fout = 0.0;
  // The quotient is reached only in an atom mode, where known is above zero. This test and the
  // next one come before xmaskx rounds coordinates to integers and sizes its work box.
  if (atoms && !atoms_on_grid(g, x, y, z, std::span<const std::int64_t>(sel).first(static_cast<std::size_t>(known)),
                             nmask / known))
    return;
  if (atoms && !work_box_fits(g, radius.first(static_cast<std::size_t>(nmask)), o)) return;
  if (atoms) {
    MaskSettings ms;
    ms.shrink = o.shrink;
    ms.shells = o.parts;
    ms.thickness = o.thickness;
    ms.averaging = o.averaging;
    const auto n = static_cast<std::size_t>(nmask);
    bool computed = false;
    {
      // Without averaging these stay empty, and xmaskx does not touch them. Their contents are not
      // read after the call, so they are released before the reports.
      HeapArray<std::int64_t> kop, kta, ktb, ktc;
      if (o.averaging) {
        kop = HeapArray<std::int64_t>(nmask);
        kta = HeapArray<std::int64_t>(nmask);
        ktb = HeapArray<std::int64_t>(nmask);
        ktc = HeapArray<std::int64_t>(nmask);
      }
      computed = xmaskx(g, target.re.span(), target.im.span(), x.first(n), y.first(n), z.first(n), radius.first(n),
                        ms, {kop.span(), kta.span(), ktb.span(), ktc.span()}, fin, fout);
      // released in the reverse order of allocation
      ktc = {};
      ktb = {};
      kta = {};
      kop = {};
    }
    if (!computed) return;  // refused: the target as it was
    // The mean of r - p, so that the probe alone gives exactly 0.
    double sum = 0.0;
    // The radii were not changed by the mask computation, unlike the coordinates, and still
    // include the probe.
    for (std::size_t i = 0; i < n; ++i) sum += radius[i] - o.probe;
    const double mean = sum / static_cast<double>(nmask);
    wrout(" XMASK: average mask radius around selected atoms" + ff::F(mean, 8, 4) + " A");
    wrout(" XMASK: probe radius=" + ff::F(o.probe, 8, 4) + " shrink radius=" + ff::F(o.shrink, 8, 4));
    declar_real("AVERADIUS", mean);
    if (o.parts <= 1) {
      volume_report(fin, fout, name);
    } else {
      HeapArray<double> v(o.parts + 1);
      // The probe is added back, since the printed shell limits start at the full sphere radius.
      // The volumes are recounted from the map and replace those of xmaskx.
      xmaskvol(g, target.re.span(), mean + o.probe, o.shrink, o.thickness, o.parts, v.span(), name, fin, fout);
    }
  } else if (o.mode == "FBOX") {
    xfbox(g, o.lo, o.hi, target.re.span(), target.im.span(), o.averaging, fin, fout);
    volume_report(fin, fout, name);
  } else {
    return;  // an unknown mode computes nothing and declares nothing
  }
  if (timer().TIMING_LEVEL > 0) dspcpu(" MASKX2: CPU-time:  mask-calc=" + ff::F(vcpu() - t0, 10, 4));
  // Declared as fractions of the cell, whereas the printed volumes are percentages.
  declar_real("INSIDE", fin);
  declar_real("OUTSIDE", fout);
}

}  // namespace

// Allocates the work arrays and hands them to xmask2. Coordinates and radii have room for a copy
// of every atom under each strict-NCS operator, the selection for the atoms alone, since the
// copies reuse its numbers.
void xmask() {
  const std::int64_t natom = mtf().NATOM;
  const std::int64_t nops = std::max<std::int64_t>(ncs().NCS_NXOP, 1);
  const std::int64_t n = natom * nops;
  HeapArray<std::int64_t> sel(natom);
  std::fill(sel.span().begin(), sel.span().end(), 0);
  HeapArray<double> radius(n), x(n), y(n), z(n);
  xmask2(sel.span(), radius.span(), x.span(), y.span(), z.span());
  z = {};
  y = {};
  x = {};
  radius = {};
}

namespace {
// Constructed during static initialisation, which ties the word MASK to xmask() without a call
// from this code.
const XrayRowRegistrar mask_row("MASK", [] { xmask(); });
}  // namespace

}  // namespace zeb
