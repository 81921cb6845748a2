// SDEV: the local standard deviation of a map expression within a sphere, the sphere reaching past the brick through the symmetry.
#include "maps/xsdev.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "services/checked_int.hpp"
#include "services/heap_array.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "xray/fft/xfft.hpp"

namespace zeb {

using Cx = std::complex<double>;

namespace {

// Computes SDEV on a work map larger than the brick. xmdosdev checks the cell, the sphere's reach
// and the memory first, because the later steps convert to integers and allocate without further
// tests. sphfrac and sdev_box then size the work map, xmsdevex fills it with the block's values
// and their symmetry images, and xmdosdev2 sums over it. The extent and the box must come from the
// same radius and brick, or the sphere's rows would run outside the work map.
std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// Truncated toward zero, then one more step away from it.
std::int64_t corner_offset(double f, std::int64_t n) {
  // With f = 0.13 and n = 50 the product 6.5 truncates to 6 and gives 7; f = -0.13 gives -7.
  const auto t = static_cast<std::int64_t>(std::trunc(f * static_cast<double>(n)));
  return f >= 0.0 ? t + 1 : t - 1;
}

// The % operator keeps the dividend's sign, so a negative remainder needs one more period: v = -3,
// lower = 0, n = 48 gives -3, then 45. The result lies in lower..lower + n - 1.
std::int64_t fold(std::int64_t v, std::int64_t lower, std::int64_t n) {
  std::int64_t m = (v - lower) % n;
  if (m < 0) m += n;
  return m + lower;
}

}  // namespace

SphereExtent sphfrac(double r, const CellMatrix& m, std::int64_t na, std::int64_t nb, std::int64_t nc) {
  SphereExtent e;
  bool first = true;
  for (int k = 0; k < 8; ++k) {
    // The bits of k pick the signs of the corner. A linear map takes its extremes over a cube at
    // the corners, so these eight bound the sphere inside it.
    const double x = (k & 1) ? r : -r, y = (k & 2) ? r : -r, z = (k & 4) ? r : -r;
    const double fa = m[0] * x + m[3] * y + m[6] * z;
    const double fb = m[1] * x + m[4] * y + m[7] * z;
    const double fc = m[2] * x + m[5] * y + m[8] * z;
    const std::int64_t oa = corner_offset(fa, na), ob = corner_offset(fb, nb), oc = corner_offset(fc, nc);
    if (first) {
      e = {oa, oa, ob, ob, oc, oc};
      first = false;
    }
    e.mina = std::min(e.mina, oa);
    e.maxa = std::max(e.maxa, oa);
    e.minb = std::min(e.minb, ob);
    e.maxb = std::max(e.maxb, ob);
    e.minc = std::min(e.minc, oc);
    e.maxc = std::max(e.maxc, oc);
  }
  return e;
}

SdevBox sdev_box(const MapBrick& br, const SphereExtent& e) {
  SdevBox b;
  // The minima are negative offsets, hence their absolute value: a brick 0..55 with offsets -7..7
  // becomes -7..62, 70 points.
  b.la = br.la - std::abs(e.mina);
  b.ua = br.ua + e.maxa;
  b.lb = br.lb - std::abs(e.minb);
  b.ub = br.ub + e.maxb;
  b.lc = br.lc - std::abs(e.minc);
  b.uc = br.uc + e.maxc;
  return b;
}

void xmsdevex(std::span<const Cx> values, const MapBlock& blk, const MapBrick& br, const SdevBox& box,
              std::span<float> work, std::span<const std::int64_t> rhomask, std::int64_t nsym,
              std::span<const std::int64_t> symmop) {
  std::fill(work.begin(), work.end(), SDEV_NO_VALUE);
  for (std::int64_t i = 0; i < blk.n; ++i)
    work[box.index(blk.a[at(i)], blk.b[at(i)], blk.c[at(i)])] = static_cast<float>(values[at(i)].real());
  // Operator s, row i and column k count from 1, s running fastest; column 4 is the translation in
  // 24ths.
  const auto op = [&](std::int64_t s, int i, int k) {
    return symmop[at((s - 1) + XRMSYM * ((i - 1) + 3 * (k - 1)))];
  };
  // The translations on the grid, truncated toward zero as integers.
  std::vector<std::int64_t> ta(at(nsym)), tb(at(nsym)), tc(at(nsym));
  for (std::int64_t s = 1; s <= nsym; ++s) {
    // Multiplying before dividing matters: 12 * 50 / 24 is 25, whereas 12 / 24 would already be 0.
    ta[at(s - 1)] = op(s, 1, 4) * br.na / 24;
    tb[at(s - 1)] = op(s, 2, 4) * br.nb / 24;
    tc[at(s - 1)] = op(s, 3, 4) * br.nc / 24;
  }
  for (std::int64_t c = box.lc; c <= box.uc; ++c)
    for (std::int64_t b = box.lb; b <= box.ub; ++b)
      for (std::int64_t a = box.la; a <= box.ua; ++a) {
        // Points of the asymmetric unit keep what the block gave them. The inside test comes first
        // because the mask can only be indexed within the brick.
        if (br.inside(a, b, c) && rhomask[map_brick_index(br, a, b, c)] >= 1) continue;
        bool found = false;
        for (std::int64_t s = 1; s <= nsym && !found; ++s) {
          const std::int64_t a2 = fold(op(s, 1, 1) * a + op(s, 1, 2) * b + op(s, 1, 3) * c + ta[at(s - 1)], br.la, br.na);
          const std::int64_t b2 = fold(op(s, 2, 1) * a + op(s, 2, 2) * b + op(s, 2, 3) * c + tb[at(s - 1)], br.lb, br.nb);
          const std::int64_t c2 = fold(op(s, 3, 1) * a + op(s, 3, 2) * b + op(s, 3, 3) * c + tc[at(s - 1)], br.lc, br.nc);
          // fold starts each axis at the brick's lower bound but spans a whole cell, so only the
          // upper bounds can be exceeded.
          if (a2 > br.ua || b2 > br.ub || c2 > br.uc) continue;
          if (rhomask[map_brick_index(br, a2, b2, c2)] <= 0) continue;
          // The source lies in the asymmetric unit, which this loop never writes, so the order of
          // the points does not matter. A source outside the block passes on SDEV_NO_VALUE.
          work[box.index(a, b, c)] = work[box.index(a2, b2, c2)];
          found = true;
        }
        if (!found) wrndie(-5, "XMDOSDEV2", "point could not be remapped");
      }
}

void xmdosdev2(double r, double mean, const SphereExtent& e, const SdevBox& box, std::span<const float> work,
               const MapBlock& blk, const CellMatrix& m, const MapBrick& br, std::span<Cx> out,
               std::int64_t& sparse) {
  // The row table: per (db, dc) the first and last da inside the sphere.
  const std::int64_t nrb = e.maxb - e.minb + 1, nrc = e.maxc - e.minc + 1;
  HeapArray<std::int64_t> rows(2 * nrb * nrc);
  const auto row = rows.span();
  std::fill(row.begin(), row.end(), -9999);
  const double r2 = r * r;
  for (std::int64_t dc = e.minc; dc <= e.maxc; ++dc)
    for (std::int64_t db = e.minb; db <= e.maxb; ++db) {
      const std::size_t k = at(2 * ((db - e.minb) + nrb * (dc - e.minc)));
      for (std::int64_t da = e.mina; da <= e.maxa; ++da) {
        const double fa = static_cast<double>(da) / static_cast<double>(br.na),
                     fb = static_cast<double>(db) / static_cast<double>(br.nb),
                     fc = static_cast<double>(dc) / static_cast<double>(br.nc);
        const double x = m[0] * fa + m[3] * fb + m[6] * fc;
        const double y = m[1] * fa + m[4] * fb + m[7] * fc;
        const double z = m[2] * fa + m[5] * fb + m[8] * fc;
        if (x * x + y * y + z * z > r2) continue;
        // da ascends and a line cuts a sphere in one unbroken stretch, so the first and last hits
        // describe the whole row. A row still at -9999 misses the sphere.
        if (row[k] == -9999) row[k] = da;
        row[k + 1] = da;
      }
    }
  // Each row as one run of the work map, relative to the centre.
  std::vector<std::ptrdiff_t> start;
  std::vector<std::int64_t> len;
  const std::int64_t ea = box.ea(), eab = box.ea() * box.eb();
  for (std::int64_t dc = e.minc; dc <= e.maxc; ++dc)
    for (std::int64_t db = e.minb; db <= e.maxb; ++db) {
      const std::size_t k = at(2 * ((db - e.minb) + nrb * (dc - e.minc)));
      if (row[k] == -9999) continue;
      // The same layout as SdevBox::index, taken as a difference: with ea = 70, da = -5, db = -1
      // and dc = 0 the run starts 75 elements before the centre.
      start.push_back(static_cast<std::ptrdiff_t>(row[k] + ea * db + eab * dc));
      len.push_back(row[k + 1] - row[k] + 1);
    }
  sparse = 0;
  for (std::int64_t i = 0; i < blk.n; ++i) {
    const auto centre = static_cast<std::ptrdiff_t>(box.index(blk.a[at(i)], blk.b[at(i)], blk.c[at(i)]));
    std::int64_t n = 0;
    double s = 0.0;
    for (std::size_t q = 0; q < start.size(); ++q) {
      const float* p = work.data() + centre + start[q];
      for (std::int64_t d = 0; d < len[q]; ++d) {
        const float v = p[d];
        // Points without a value count neither in the sum nor in n.
        if (v == SDEV_NO_VALUE) continue;
        const double t = static_cast<double>(v) - mean;
        s += t * t;
        ++n;
      }
    }
    // The divisor n - 1 would be 0 for one value and negative for none.
    if (n < 2) {
      ++sparse;
      out[at(i)] = Cx{};
    } else {
      out[at(i)] = Cx(std::sqrt(s / static_cast<double>(n - 1)), 0.0);
    }
  }
}

bool xmdosdev(XdoStack& st, const MapBlock& blk, const RpnCommand& item) {
  if (!cell_usable("XMDOSDEV")) return false;
  double r = std::abs(item.RPNCONST[0].real());
  if (r < 1e-10) r = 3.0;
  double mean = std::abs(item.RPNCONST[1].real());
  if (mean < 1e-10) mean = 0.0;
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const MapBrick br = map_brick();
  // The sphere's reach in grid points, and the brick widened by it, before
  // they are converted and sized.
  double points = 1.0;
  const std::int64_t n[3] = {br.na, br.nb, br.nc}, extent[3] = {br.ua - br.la + 1, br.ub - br.lb + 1, br.uc - br.lc + 1};
  for (std::size_t i = 0; i < 3; ++i) {
    const CellMatrix& m = d.ORTHTOFRAC;
    // This is the largest corner fraction in closed form, so the truncation plus one below matches
    // the extent sphfrac will find.
    const double reach = r * (std::abs(m[i]) + std::abs(m[i + 3]) + std::abs(m[i + 6])) * static_cast<double>(n[i]);
    const std::optional<std::int64_t> w = checked_int(std::trunc(reach) + 1.0, 0, GRID_AXIS_LIMIT, "XMDOSDEV",
                                                      "SDEV RADIus=" + number_text(r) + ": the grid points along " +
                                                          "abc"[i]);
    if (!w) return false;
    // The product is kept in double, where a huge radius cannot overflow it as it could 64-bit
    // integers.
    points *= static_cast<double>(extent[i]) + 2.0 * static_cast<double>(*w);
  }
  if (!fits_memory(points, sizeof(float), "XMDOSDEV", "SDEV RADIus=" + number_text(r))) return false;
  const SphereExtent e = sphfrac(r, d.ORTHTOFRAC, br.na, br.nb, br.nc);
  const SdevBox box = sdev_box(br, e);
  // The top level is both input and output; that works because xmsdevex has copied its values
  // before xmdosdev2 overwrites them.
  const auto top = st.v(st.level);
  HeapArray<float> work(box.size());
  xmsdevex(top, blk, br, box, work.span(), x.RHOMASK.span(), x.NSYMOP, x.SYMMOP);
  std::int64_t sparse = 0;
  xmdosdev2(r, mean, e, box, work.span(), blk, d.FRACTOORTH, br, top, sparse);
  if (sparse > 0)
    wrout(" %XMDOSDEV-warning: " + std::to_string(sparse) +
          " point(s) with fewer than two values within the sphere: SDEV set to 0.");
  return true;
}

}  // namespace zeb
