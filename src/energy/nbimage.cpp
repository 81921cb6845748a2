// Crystal-symmetry and strict-NCS images of the non-bonded terms: fractional images, minimum-image vectors, the image pass.
#include "energy/nbimage.hpp"

#include <algorithm>

#include "energy/enbond.hpp"
#include "energy/nblist.hpp"
#include "energy/ncs.hpp"
#include "interpreter/print.hpp"
#include "model/parmio.hpp"
#include "services/heap_array.hpp"
#include "services/state.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

using M9 = std::array<double, 9>;  // by columns

// Entry (i, j) lies at [i + 3 * j], so the product maps a point by b first and then by a. The sum
// goes into a separate matrix, so neither factor is changed while it is still being read.
M9 multiply(const M9& a, const M9& b) {
  M9 c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a[static_cast<std::size_t>(i + 3 * k)] * b[static_cast<std::size_t>(k + 3 * j)];
      c[static_cast<std::size_t>(i + 3 * j)] = s;
    }
  return c;
}

// The integer rotation of crystal operator L as reals, by columns.
M9 integer_rotation(std::int64_t L) {
  XCrystI& x = ixcryst();
  std::span<std::int64_t> op(x.SYMMOP);
  M9 r{};
  for (int i = 1; i <= 3; ++i)
    for (int k = 1; k <= 3; ++k)
      r[static_cast<std::size_t>((i - 1) + 3 * (k - 1))] = static_cast<double>(symmop_at(op, XRMSYM, L, i, k));
  return r;
}

// Column 4 of the operator holds the translation as whole numerators. Both sides are made real
// before the division, as whole-number division would drop the fraction: 12 over 24 gives 0.5 of a
// cell edge.
std::array<double, 3> translation24(std::int64_t L) {
  XCrystI& x = ixcryst();
  std::span<std::int64_t> op(x.SYMMOP);
  std::array<double, 3> t{};
  for (int i = 1; i <= 3; ++i)
    t[static_cast<std::size_t>(i - 1)] = static_cast<double>(symmop_at(op, XRMSYM, L, i, 4)) / static_cast<double>(SYMMDEN);
  return t;
}

// Each point is read into a, b, c before its outputs are written. No test for unknown coordinates
// is made here; ImageFrame::map makes that test itself for frames without crystal symmetry.
void apply(const M9& m, const std::array<double, 3>& t, std::int64_t n, const double* x, const double* y,
           const double* z, double* ox, double* oy, double* oz) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = x[i], b = y[i], c = z[i];
    ox[i] = m[0] * a + m[3] * b + m[6] * c + t[0];
    oy[i] = m[1] * a + m[4] * b + m[7] * c + t[1];
    oz[i] = m[2] * a + m[5] * b + m[8] * c + t[2];
  }
}

}  // namespace

// At most one of qsym and qncs comes out true, since strict NCS takes the image terms away from
// crystal symmetry. With PVDW and PELE both off, neither is set and nimage is 1.
ImageMode nb_image_mode() {
  const auto& f = enaccm();
  ImageMode m;
  m.qintra = f.on(slot::VDW) || f.on(slot::ELEC);
  const bool images = f.on(slot::PVDW) || f.on(slot::PELE);
  const Ncs& s = ncs();
  if (s.NCS_STRICT) m.qncs = images;
  else m.qsym = images;
  m.nimage = m.qncs ? s.NCS_NOP : m.qsym ? ixcryst().NSYMOP : 1;
  return m;
}

ImageFrame image_frame(const ImageMode& m, std::int64_t L) {
  ImageFrame f;
  f.op = L;
  // Operator 1 is no identity here either: its images are fractional coordinates, so they can
  // never stand in for the Cartesian atoms.
  if (m.qsym) {
    const XCrystD& d = dxcryst();
    f.qsym = true;
    f.identity = false;
    f.xrtr = d.ORTHTOFRAC;
    f.xrintr = d.FRACTOORTH;
    const M9 r = integer_rotation(L);
    // The Cartesian point is made fractional first and then turned, so m goes to the fractional
    // image in one step. Multiplying by xrintr afterwards gives the same operator as a purely
    // Cartesian rotation.
    f.m = multiply(r, f.xrtr);
    f.t = translation24(L);
    f.rot = multiply(f.xrintr, f.m);
  } else if (m.qncs && L > 1) {
    // NCS operator 1 does not get here and keeps the default frame (identity true, unit matrices),
    // so callers can use the atoms themselves without mapping them.
    const NcsOperator& op = ncs_operator(L);
    f.identity = false;
    f.m = op.rot;
    f.t = op.trans;
    f.rot = op.rot;
  }
  return f;
}

void ImageFrame::map(std::int64_t n, const double* x, const double* y, const double* z, double* ox, double* oy,
                     double* oz) const {
  if (qsym) {
    apply(m, t, n, x, y, z, ox, oy, oz);
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    // The test is written as a negation so that a coordinate that is not a number also fails it,
    // and the image is then marked unknown in all three directions.
    if (!(x[i] < 9998.9 && y[i] < 9998.9 && z[i] < 9998.9)) {
      ox[i] = oy[i] = oz[i] = UNKNOWN_COORD;
      continue;
    }
    const double a = x[i], b = y[i], c = z[i];
    ox[i] = m[0] * a + m[3] * b + m[6] * c + t[0];
    oy[i] = m[1] * a + m[4] * b + m[7] * c + t[1];
    oz[i] = m[2] * a + m[5] * b + m[8] * c + t[2];
  }
}

void ImageFrame::vectors(double xi, double yi, double zi, std::int64_t n, const double* ix, const double* iy,
                         const double* iz, double* px, double* py, double* pz, std::int64_t* flags) const {
  if (!qsym) {
    for (std::int64_t k = 0; k < n; ++k) {
      px[k] = xi - ix[k];
      py[k] = yi - iy[k];
      pz[k] = zi - iz[k];
    }
    if (flags) std::fill(flags, flags + n, 0);
    return;
  }
  const auto& a = xrtr;
  // The point is made fractional once for all n images, which map has already left in fractional
  // form.
  const double f1 = a[0] * xi + a[3] * yi + a[6] * zi;
  const double f2 = a[1] * xi + a[4] * yi + a[7] * zi;
  const double f3 = a[2] * xi + a[5] * yi + a[8] * zi;
  for (std::int64_t k = 0; k < n; ++k) {
    // The image coordinates go in by value, so px, py, pz may be the arrays ix, iy, iz themselves,
    // as xpimag allows its callers.
    const bool moved = nb_min_image(xrintr, f1, f2, f3, ix[k], iy[k], iz[k], px[k], py[k], pz[k]);
    if (flags) flags[k] = moved ? 1 : 0;
  }
}

// Builds the same map as image_frame does under crystal symmetry, but without the Cartesian
// rotation.
void xpsymo(std::int64_t n, const double* x, const double* y, const double* z, std::int64_t k, double* xf,
            double* yf, double* zf) {
  if (n < 1) return;
  const M9 s = multiply(integer_rotation(k), dxcryst().ORTHTOFRAC);
  apply(s, translation24(k), n, x, y, z, xf, yf, zf);
}

void xpimag(double xi, double yi, double zi, std::int64_t jstart, std::int64_t jstop, const double* xf,
            const double* yf, const double* zf, double* px, double* py, double* pz, bool qflag, std::int64_t* iflag) {
  if (jstop < jstart) return;
  ImageFrame f;
  f.qsym = true;
  f.xrtr = dxcryst().ORTHTOFRAC;
  f.xrintr = dxcryst().FRACTOORTH;
  // Entry numbers count from 1, so jstart = 3 and jstop = 5 give offset 2 and three entries, [2]
  // to [4]. The frame's map and rotation keep their defaults because vectors reads only the two
  // cell matrices.
  const std::int64_t o = jstart - 1;
  f.vectors(xi, yi, zi, jstop - jstart + 1, xf + o, yf + o, zf + o, px + o, py + o, pz + o,
            qflag ? iflag + o : nullptr);
}

std::array<double, 9> symmetry_rotation(std::int64_t L) {
  const XCrystD& d = dxcryst();
  return multiply(d.FRACTOORTH, multiply(integer_rotation(L), d.ORTHTOFRAC));
}

double cell_half_width() {
  // Row k of XRTR is the reciprocal vector k; its length is one over the
  // width of the cell perpendicular to the other two edges.
  const CellMatrix& t = dxcryst().ORTHTOFRAC;
  // The longest reciprocal vector belongs to the narrowest width. A cubic cell of 50 A has rows of
  // length 0.02, which gives 0.5 / 0.02 = 25 A; a matrix of zeros gives 0 instead of a division by
  // zero.
  double longest = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double a = t[static_cast<std::size_t>(k)], b = t[static_cast<std::size_t>(k + 3)],
                 c = t[static_cast<std::size_t>(k + 6)];
    longest = std::max(longest, std::sqrt(a * a + b * b + c * c));
  }
  return longest > 0.0 ? 0.5 / longest : 0.0;
}

void xpene2(double& e_pvdw, double& e_pele, double& e2_pvdw, double& e2_pele, std::int64_t p, double w_pele,
            double w_pvdw, double w2_pele, double w2_pvdw, std::string_view mode) {
  Ibnd& b = ibnd();
  Mtf& mt = mtf();
  const std::int64_t natom = mt.NATOM;
  if (natom < 1) return;
  // Rewound once and not per operator: the search stores the runs of operator 1, 2, ... one after
  // the other in a single chain, so the passes below must read it in that same order.
  resnb(b.IMAGE_LIST(p));
  HeapArray<double> xi(natom), yi(natom), zi(natom);
  ImageMode m = nb_image_mode();
  // The operators the images are made with, whatever the energy flags say
  // (the driver calls this only when PVDW or PELE is on).
  m.qncs = ncs().NCS_STRICT;
  m.qsym = !m.qncs;
  const std::int64_t nops = m.qncs ? ncs().NCS_NOP : ixcryst().NSYMOP;
  // Counts of operators the list was not built for cannot be read.
  const std::int64_t built = b.IMAGE_ATOMLEN(p) / natom;
  // The length of the counts array is atoms times operators at the time of the build: 4000 counts
  // for 1000 atoms allow 4 operators, even when the space group now has 8.
  const std::int64_t nloop = std::min(nops, built);
  const Coord& c = coord();
  Deriv& g = deriv();
  Para& par = para();
  NbPass pass;
  pass.e_vdw = &e_pvdw;
  pass.e_elec = &e_pele;
  pass.e2_vdw = &e2_pvdw;
  pass.e2_elec = &e2_pele;
  pass.n = natom;
  pass.list = &b.IMAGE_LIST(p);
  pass.charge = mt.CHARGE.data();
  pass.ldim = MAXCN;
  pass.ta = par.NB_A.data();
  pass.tb = par.NB_B.data();
  pass.trmin = par.NB_RMIN.data();
  pass.types = mt.NONB_TYPE.data();
  pass.w_elec = w_pele;
  pass.w_vdw = w_pvdw;
  pass.w2_elec = w2_pele;
  pass.w2_vdw = w2_pvdw;
  // Tells the kernel that xj, yj, zj hold fractional images whose pair vectors need the minimum
  // image; under strict NCS they are Cartesian.
  pass.minimage = m.qsym;
  pass.rotate = true;
  pass.x = c.X.data();
  pass.y = c.Y.data();
  pass.z = c.Z.data();
  pass.xj = xi.data();
  pass.yj = yi.data();
  pass.zj = zi.data();
  pass.dx = g.DX.data();
  pass.dy = g.DY.data();
  pass.dz = g.DZ.data();
  const std::int64_t* counts = heap_ints(b.IMAGE_ATOMPTR(p));
  for (std::int64_t L = 1; L <= nloop; ++L) {
    const ImageFrame f = image_frame(m, L);
    nbnd().IMAGE_ROT = f.rot;
    f.map(natom, c.X.data(), c.Y.data(), c.Z.data(), xi.data(), yi.data(), zi.data());
    // The counts of operator L start (L - 1) * natom entries in, the layout xpsea2 writes: with
    // 1000 atoms, operator 3 starts at [2000]. Under strict NCS the counts of operator 1 are
    // zeros, since the search lists no images for it.
    pass.counts = counts + (L - 1) * natom;
    pass.op = L;
    enbran(pass, mode);
  }
  if (timer().TIMING_LEVEL > 1) dspcpu(" ENBOND: after symmetry interact.");
}

namespace {
// The initialiser installs the image pass while static objects are being set up; the bool serves
// only to make the lambda run.
const bool registered = [] {
  nb_hooks().image_pass = xpene2;
  return true;
}();
}  // namespace

}  // namespace zeb
