// Atom pairs within the list cut-off found through cells: the intra pairs of both list searches when there are no images.
#include "energy/nbcell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "energy/nbcell_scan.hpp"
#include "services/cpu_unit.hpp"

namespace zeb {

namespace {
constexpr std::int64_t kNeither = 9999;

// Distance from v to the slab [s0, s1] along one axis.
inline double slab_gap(double v, double s0, double s1) { return std::max({0.0, s0 - v, v - s1}); }

// The eight- and four-wide scans where the processor has AVX2.
bool wide_scans() {
#if defined(ZEB_ISA_UNITS)
  return cpu_unit() == CpuUnit::Avx2;
#else
  return false;
#endif
}
}  // namespace

// The close contacts of a wide scan appended to the list, in their order.
void take_close(CellCloseBuffer& b, std::vector<CellContact>& close) {
  for (std::int64_t k = 0; k < b.n; ++k) close.push_back({b.j[k], b.r2[k]});
  b.n = 0;
}

// One atom's test of a range of the sorted atoms by the plain code: the
// candidates of higher atom number within the cut-off and in the pair are
// appended to `out` (cell_scan_avx2 is the wide one).
struct CellGrid::Scan : CellScanData {
  const double *X, *Y, *Z, *M;
  double mi;
  std::vector<CellContact>* contacts;

  template <bool OneSided>
  void plain(std::int64_t a, std::int64_t b) {
    for (std::int64_t k = a; k < b; ++k) {
      const double dx = xi - X[k], dy = yi - Y[k], dz = zi - Z[k];
      const double r2 = dx * dx + dy * dy + dz * dz;
      if (!(r2 < cut2) || A[k] <= i) continue;
      if (OneSided && std::fabs(mi + M[k]) > 1.0) continue;
      out[n++] = A[k];
      if (r2 < contact2) contacts->push_back({A[k], r2});
    }
  }
};

// Atoms from .. to-1 against atom i: out gets those within the cut-off and
// in the pair, in increasing order; `close` those nearer than the contact
// distance.  The same test as the group searches: (dx*dx + dy*dy) + dz*dz
// in double precision, without fused operations.
std::int64_t cell_every_plain(const CellEveryData& e, std::int64_t from, std::int64_t to, std::int64_t* out,
                              std::int64_t m, std::vector<CellContact>* close) {
  const double xi = e.x[e.i], yi = e.y[e.i], zi = e.z[e.i];
  const std::int64_t mi = e.mem[e.i];
  for (std::int64_t j = from; j < to; ++j) {
    const double dx = xi - e.x[j], dy = yi - e.y[j], dz = zi - e.z[j];
    const double r2 = dx * dx + dy * dy + dz * dz;
    const bool ok = r2 < e.cut2 && std::llabs(mi + e.mem[j]) <= 1;
    out[m] = j + 1;
    m += ok;
    if (ok && r2 < e.contact2) close->push_back({static_cast<std::int32_t>(j), r2});
  }
  return m;
}

namespace {

CellGrid::Choice& forced_choice() {
  static CellGrid::Choice c = CellGrid::Choice::BySize;
  return c;
}

}  // namespace

void CellGrid::force(Choice c) { forced_choice() = c; }

// The ranges of the atoms of the blocks after `own` whose box comes within
// the cut-off of own's box, found through the boxes of runs of kSuper
// blocks, in increasing order (neighbouring blocks joined), from from_[1].
void CellGrid::block_ranges(std::int64_t own) {
  const double* bx = raw_.box;
  const double* sx = raw_.super;
  const double a[6] = {bx[own], bx[bpad_ + own], bx[2 * bpad_ + own],
                       bx[3 * bpad_ + own], bx[4 * bpad_ + own], bx[5 * bpad_ + own]};
  std::int64_t* from = raw_.from;
  std::int64_t* to = raw_.to;
  std::int64_t nr = 1;
  to[0] = -1;
  auto take = [&](std::int64_t b) {
    const std::int64_t lo = b * kBlock, hi = std::min(natom_, lo + kBlock);
    if (to[nr - 1] == lo) to[nr - 1] = hi;
    else from[nr] = lo, to[nr] = hi, ++nr;
  };
  const std::int64_t nsuper = (nblock_ + kSuper - 1) / kSuper;
  for (std::int64_t s0 = own / kSuper; s0 < nsuper; s0 += 4) {
    for (int ms = near_box4(sx, spad_, s0, a); ms != 0; ms &= ms - 1) {
      const std::int64_t sb = s0 + __builtin_ctz(static_cast<unsigned>(ms));
      const std::int64_t b0 = std::max(own + 1, sb * kSuper), b1 = std::min(nblock_, (sb + 1) * kSuper);
      for (std::int64_t b = b0; b < b1; b += 4) {
        int mb = near_box4(bx, bpad_, b, a);
        if (b + 4 > b1) mb &= (1 << (b1 - b)) - 1;
        for (; mb != 0; mb &= mb - 1) take(b + __builtin_ctz(static_cast<unsigned>(mb)));
      }
    }
  }
  ranges_ = nr - 1;
  ranges_of_ = own;
}

// Bit k: box b + k (boxes by components, `stride` apart: lower x, y, z,
// upper x, y, z) comes within the cut-off (lim_) of the box a.  A pair is
// never nearer than the gap between the boxes of its atoms, as computed
// (rounding keeps the order), so a box beyond holds no partner.
int CellGrid::near_box4(const double* box, std::int64_t stride, std::int64_t b, const double* a) const {
#if defined(ZEB_ISA_UNITS)
  if (wide_) return cell_near_box4_avx2(box, stride, b, a, lim_);
#endif
  int bits = 0;
  for (int k = 0; k < 4; ++k) {
    double g2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double g = std::max({0.0, box[c * stride + b + k] - a[c + 3], a[c] - box[(c + 3) * stride + b + k]});
      g2 += g * g;
    }
    bits |= (g2 < lim_) << k;
  }
  return bits;
}

// Atom i's partners through the blocks: the rest of its block and the
// blocks near its block, in increasing order as they are tested.
std::int64_t CellGrid::in_blocks(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                                 std::vector<CellContact>& close) {
  const std::int64_t own = i / kBlock;
  if (own != ranges_of_) block_ranges(own);
  std::int64_t* from = raw_.from;
  std::int64_t* to = raw_.to;
  from[0] = i + 1, to[0] = std::min(natom_, (own + 1) * kBlock);
  const std::int64_t nr = ranges_ + 1;
#if defined(ZEB_ISA_UNITS)
  if (wide_) {
    Scan s;
    s.A = raw_.atom;
    s.xi = x_[i], s.yi = y_[i], s.zi = z_[i], s.mi = static_cast<double>(mem_[i]);
    s.cut2 = cut2_, s.contact2 = contact2_, s.i = static_cast<std::int32_t>(i);
    s.out = raw_.found, s.n = 0, s.close = {raw_.close_j, raw_.close_r2, 0};
    s.FX = raw_.fx, s.FY = raw_.fy, s.FZ = raw_.fz, s.FM = raw_.fm;
    s.fxi = static_cast<float>(x_[i] - lo_[0]), s.fyi = static_cast<float>(y_[i] - lo_[1]),
    s.fzi = static_cast<float>(z_[i] - lo_[2]), s.fmi = static_cast<float>(mem_[i]);
    s.fin = fin_, s.fout = fout_, s.fnear = fnear_;
    s.x0 = x_, s.y0 = y_, s.z0 = z_;
    cell_scan_avx2(s, one_sided_, from, to, nr);
    take_close(s.close, close);
    for (std::int64_t t = 0; t < s.n; ++t) out[t] = s.out[t] + 1;
    return less_skipped(i, skip, out, s.n);
  }
#endif
  const CellEveryData e{x_, y_, z_, mem_, i, natom_, cut2_, contact2_, all_both_};
  std::int64_t m = 0;
  for (std::int64_t r = 0; r < nr; ++r) m = cell_every_plain(e, from[r], to[r], out, m, &close);
  return less_skipped(i, skip, out, m);
}

std::int64_t CellGrid::every_atom(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                                  std::vector<CellContact>& close) const {
  const CellEveryData e{x_, y_, z_, mem_, i, natom_, cut2_, contact2_, all_both_};
  std::int64_t m = 0, j = i + 1;
#if defined(ZEB_ISA_UNITS)
  if (wide_) {
    // By chunks of a multiple of four atoms, each with room for its close
    // contacts here (no allocation in a search of a small system).
    constexpr std::int64_t kChunk = 512;
    std::int32_t cj[kChunk];
    double cr[kChunk];
    while (j < natom_) {
      CellCloseBuffer b{cj, cr, 0};
      j = cell_every_avx2(e, j, std::min(natom_, j + kChunk), out, m, b);
      take_close(b, close);
    }
  }
#endif
  if (j < natom_) m = cell_every_plain(e, j, natom_, out, m, &close);
  return less_skipped(i, skip, out, m);
}

std::int64_t CellGrid::less_skipped(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                                    std::int64_t m) {
  // Less the exclusions (both lists increase).
  std::int64_t n = 0;
  std::size_t q = static_cast<std::size_t>(std::lower_bound(skip.begin(), skip.end(), i + 2) - skip.begin());
  for (std::int64_t t = 0; t < m; ++t) {
    while (q < skip.size() && skip[q] < out[t]) ++q;
    if (q < skip.size() && skip[q] == out[t]) continue;
    out[n++] = out[t];
  }
  return n;
}

bool CellGrid::blocks(std::int64_t nmem) {
  if (nmem > kBlockAtoms && forced_choice() != Choice::Blocks) return false;
  // The boxes of blocks of kBlock atoms in order and of runs of kSuper
  // blocks (of their member atoms; without one a box is infinitely far),
  // by components, each padded with such boxes for reads four at a time.
  const std::int64_t nb = (natom_ + kBlock - 1) / kBlock, ns = (nb + kSuper - 1) / kSuper;
  bpad_ = (nb + 3) / 4 * 4 + 4;
  spad_ = (ns + 3) / 4 * 4 + 4;
  box_ = HeapArray<double>(6 * bpad_);
  super_ = HeapArray<double>(6 * spad_);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (HeapArray<double>* a : {&box_, &super_}) {
    const std::int64_t pad = a == &box_ ? bpad_ : spad_;
    std::fill_n(a->data(), 3 * pad, kInf);
    std::fill_n(a->data() + 3 * pad, 3 * pad, -kInf);
  }
  double* bx = box_.data();
  double* sx = super_.data();
  const double* c[3] = {x_, y_, z_};
  std::int64_t spread = 0;  // blocks wider than twice the cut-off
  const double wide = 4.0 * cut2_;
  for (std::int64_t b = 0; b < nb; ++b) {
    for (std::int64_t j = b * kBlock; j < std::min(natom_, (b + 1) * kBlock); ++j) {
      if (mem_[j] >= kNeither) continue;
      for (int a = 0; a < 3; ++a) {
        bx[a * bpad_ + b] = std::min(bx[a * bpad_ + b], c[a][j]);
        bx[(a + 3) * bpad_ + b] = std::max(bx[(a + 3) * bpad_ + b], c[a][j]);
      }
    }
    double d2 = 0.0;
    for (int a = 0; a < 3; ++a) {
      const double w = bx[(a + 3) * bpad_ + b] - bx[a * bpad_ + b];
      if (w > 0.0) d2 += w * w;
      sx[a * spad_ + b / kSuper] = std::min(sx[a * spad_ + b / kSuper], bx[a * bpad_ + b]);
      sx[(a + 3) * spad_ + b / kSuper] = std::max(sx[(a + 3) * spad_ + b / kSuper], bx[(a + 3) * bpad_ + b]);
    }
    spread += d2 > wide;
  }
  // Atoms in an order far from their places (a solvent filled in at random)
  // make blocks that are near everything: the cells are faster then.
  if (4 * spread > nb && forced_choice() != Choice::Blocks) return false;
  nblock_ = nb;
  ranges_of_ = -1;
  from_ = HeapArray<std::int64_t>(nb + 2), to_ = HeapArray<std::int64_t>(nb + 2);
  raw_ = Raw{};
  raw_.from = from_.data(), raw_.to = to_.data(), raw_.box = bx, raw_.super = sx;
  wide_ = wide_scans();
  if (wide_) {
    // The eight-wide scan over the atoms in their own order: single-precision
    // copies from the atoms' corner (those outside the pair far away), and
    // the atom numbers themselves.
    fx_ = HeapArray<float>(natom_ + 8), fy_ = HeapArray<float>(natom_ + 8), fz_ = HeapArray<float>(natom_ + 8);
    fm_ = HeapArray<float>(natom_ + 8);
    atom_ = HeapArray<std::int32_t>(natom_ + 8);
    found_ = HeapArray<std::int32_t>(natom_ + 8);
    for (std::int64_t j = 0; j < natom_ + 8; ++j) {
      const bool in = j < natom_ && mem_[j] < kNeither;
      fx_[j] = in ? static_cast<float>(x_[j] - lo_[0]) : 1e30f;
      fy_[j] = in ? static_cast<float>(y_[j] - lo_[1]) : 0.0f;
      fz_[j] = in ? static_cast<float>(z_[j] - lo_[2]) : 0.0f;
      fm_[j] = j < natom_ ? static_cast<float>(mem_[j]) : static_cast<float>(kNeither);
      atom_[j] = static_cast<std::int32_t>(std::min(j, natom_ - 1));
    }
    raw_.fx = fx_.data(), raw_.fy = fy_.data(), raw_.fz = fz_.data(), raw_.fm = fm_.data();
    raw_.atom = atom_.data(), raw_.found = found_.data();
  }
  close_buffers();
  return true;
}

bool CellGrid::build(const CellSearchInput& in) {
  natom_ = in.natom;
  x_ = in.x, y_ = in.y, z_ = in.z, mem_ = in.membership;
  none_ = true;
  every_ = false;
  nblock_ = 0;
  if (natom_ >= std::numeric_limits<std::int32_t>::max() - 8) return false;
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  std::int64_t nmem = 0;
  one_sided_ = false;
  for (std::int64_t i = 0; i < natom_; ++i) {
    if (mem_[i] >= kNeither) continue;
    if (mem_[i] != 0) one_sided_ = true;
    const double c[3] = {x_[i], y_[i], z_[i]};
    for (int a = 0; a < 3; ++a) {
      if (!std::isfinite(c[a])) return false;
      if (nmem == 0 || c[a] < lo[a]) lo[a] = c[a];
      if (nmem == 0 || c[a] > hi[a]) hi[a] = c[a];
    }
    ++nmem;
  }
  cut2_ = in.cutoff * in.cutoff;
  contact2_ = in.contact2;
  if (nmem < 2 || !(cut2_ > 0.0)) return true;
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(hi[a] - lo[a])) return false;
  if (!std::isfinite(cut2_)) return false;
  none_ = false;
  lim_ = cut2_ * (1.0 + 1e-10) + 1e-10;
  for (int a = 0; a < 3; ++a) lo_[a] = lo[a];
  // Bounds of the single-precision test: the rounding of the coordinates
  // (taken from the grid's corner, at most `extent` away) and of the sums,
  // for pairs up to twice the cut-off apart along an axis, twice over.
  {
    const double u = 1.0 / 16777216.0, cut = std::sqrt(cut2_);
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const double e1 = 2.0 * extent * u * 1.01 + 2.0 * cut * u * 1.01 + 1e-12;
    const double margin =
        2.0 * (4.0 * std::sqrt(3.0) * cut * e1 + 3.0 * e1 * e1 + 4.0 * u * 12.0 * cut2_ * 1.1) + 1e-9;
    fin_ = static_cast<float>(std::max(0.0, cut2_ - margin) * (1.0 - 4.0 * u));
    fout_ = static_cast<float>((cut2_ + margin) * (1.0 + 4.0 * u));
    fnear_ = static_cast<float>((contact2_ + margin) * (1.0 + 4.0 * u));
  }
  const Choice choice = forced_choice();
  nblock_ = 0;
  all_both_ = nmem == natom_ && !one_sided_;
  if (choice == Choice::EveryAtom || (choice == Choice::BySize && nmem <= kEveryAtom)) {
    every_ = true;
    from_ = HeapArray<std::int64_t>(2), to_ = HeapArray<std::int64_t>(2);
    raw_ = Raw{};
    raw_.from = from_.data(), raw_.to = to_.data();
    wide_ = wide_scans();
    return true;
  }
  if (choice != Choice::Cells && blocks(nmem)) return true;

  // Cells of a little more than 1/kReach of the cut-off along each axis
  // (against rounding at the faces): partners lie at most kReach cells away.
  // The rows along x are contiguous in the sorted atoms, so thin cells there
  // trim a row close to the sphere at no cost of more rows; across the rows
  // wide cells are faster (fewer rows, each with its part-filled last group).
  // Far-spread atoms get larger cells rather than a grid of empty ones.
  for (int a = 0; a < 3; ++a) h_[a] = std::sqrt(cut2_) / kReach[a] * (1.0 + 1e-9);
  const double cap = 2.0 * static_cast<double>(nmem) + 1000.0;
  for (;;) {
    double total = 1.0;
    for (int a = 0; a < 3; ++a) total *= std::floor((hi[a] - lo[a]) / h_[a]) + 1.0;
    if (total <= cap) break;
    for (double& h : h_) h *= 1.25;
  }
  for (int a = 0; a < 3; ++a) {
    lo_[a] = lo[a];
    n_[a] = static_cast<std::int64_t>(std::floor((hi[a] - lo[a]) / h_[a])) + 1;
  }
  ncell_ = n_[0] * n_[1] * n_[2];
  auto index = [&](double v, int a) { return std::min(n_[a] - 1, static_cast<std::int64_t>((v - lo_[a]) / h_[a])); };
  cell_of_ = HeapArray<std::int32_t>(natom_);
  for (std::int64_t i = 0; i < natom_; ++i)
    cell_of_[i] = mem_[i] >= kNeither ? -1
                                      : static_cast<std::int32_t>(index(x_[i], 0) +
                                                                  n_[0] * (index(y_[i], 1) + n_[1] * index(z_[i], 2)));
  start_ = HeapArray<std::int32_t>(ncell_ + 1);
  next_ = HeapArray<std::int32_t>(ncell_);
  cx_ = HeapArray<double>(nmem + 8), cy_ = HeapArray<double>(nmem + 8), cz_ = HeapArray<double>(nmem + 8);
  cm_ = HeapArray<double>(nmem + 8);
  fx_ = HeapArray<float>(nmem + 8), fy_ = HeapArray<float>(nmem + 8), fz_ = HeapArray<float>(nmem + 8);
  fm_ = HeapArray<float>(nmem + 8);
  atom_ = HeapArray<std::int32_t>(nmem + 8);
  wide_ = wide_scans();
  // The cells are filled again every `chunk_` atoms with the atoms from there
  // on: the candidates of lower number, which cannot be partners, mostly stay
  // out of the scans.
  chunk_ = std::max<std::int64_t>(256, natom_ / kFills);
  filled_from_ = filled_to_ = -1;
  const std::int64_t words = natom_ / 64 + 1;  // the bit of atom natom_ pads the streams
  nwords2_ = (words + 63) / 64;
  bits_ = HeapArray<std::int64_t>(words);
  std::fill_n(bits_.data(), words, 0);
  words_ = HeapArray<std::int64_t>(nwords2_);
  std::fill_n(words_.data(), nwords2_, 0);
  found_ = HeapArray<std::int32_t>(natom_ + 8);
  raw_ = Raw{start_.data(), next_.data(), cell_of_.data(), atom_.data(), found_.data(),
             cx_.data(),    cy_.data(),   cz_.data(),      cm_.data(),   fx_.data(),
             fy_.data(),    fz_.data(),   fm_.data(),      reinterpret_cast<std::uint64_t*>(bits_.data()),
             reinterpret_cast<std::uint64_t*>(words_.data()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  close_buffers();
  return true;
}

void CellGrid::close_buffers() {
  if (!wide_) return;
  close_j_ = HeapArray<std::int32_t>(natom_ + 8);
  close_r2_ = HeapArray<double>(natom_ + 8);
  raw_.close_j = close_j_.data(), raw_.close_r2 = close_r2_.data();
}

void CellGrid::fill(std::int64_t from) {
  std::int32_t* start = raw_.start;
  std::int32_t* next = raw_.next;
  const std::int32_t* cell = raw_.cell_of;
  std::fill_n(start, ncell_ + 1, 0);
  for (std::int64_t i = from; i < natom_; ++i)
    if (cell[i] >= 0) ++start[cell[i] + 1];
  for (std::int64_t k = 0; k < ncell_; ++k) start[k + 1] += start[k];
  std::copy_n(start, ncell_, next);
  double* X = raw_.x;
  double* Y = raw_.y;
  double* Z = raw_.z;
  double* M = raw_.m;
  std::int32_t* A = raw_.atom;
  float* FX = raw_.fx;
  float* FY = raw_.fy;
  float* FZ = raw_.fz;
  float* FM = raw_.fm;
  // Only the copies the scan reads: single precision for the eight-wide
  // scan (which takes the atoms' own coordinates where it needs double),
  // double for the plain one.
  if (wide_) {
    for (std::int64_t i = from; i < natom_; ++i) {
      if (cell[i] < 0) continue;
      const std::int64_t p = next[cell[i]]++;
      A[p] = static_cast<std::int32_t>(i);
      FX[p] = static_cast<float>(x_[i] - lo_[0]), FY[p] = static_cast<float>(y_[i] - lo_[1]),
      FZ[p] = static_cast<float>(z_[i] - lo_[2]), FM[p] = static_cast<float>(mem_[i]);
    }
  } else {
    for (std::int64_t i = from; i < natom_; ++i) {
      if (cell[i] < 0) continue;
      const std::int64_t p = next[cell[i]]++;
      X[p] = x_[i], Y[p] = y_[i], Z[p] = z_[i];
      M[p] = static_cast<double>(mem_[i]);
      A[p] = static_cast<std::int32_t>(i);
    }
  }
  for (std::int64_t p = start[ncell_]; p < start[ncell_] + 8; ++p)
    X[p] = Y[p] = Z[p] = M[p] = 0.0, A[p] = 0, FX[p] = FY[p] = FZ[p] = FM[p] = 0.0f;
  filled_from_ = from;
  filled_to_ = from + chunk_;
}

std::int64_t CellGrid::partners(std::int64_t i, std::span<const std::int64_t> skip, std::int64_t* out,
                               std::vector<CellContact>& close) {
  close.clear();
  if (none_ || mem_[i] >= kNeither) return 0;
  if (nblock_ > 0) return in_blocks(i, skip, out, close);
  if (every_) return every_atom(i, skip, out, close);
  if (i < filled_from_ || i >= filled_to_) fill(i);
  Scan s;
  s.X = raw_.x, s.Y = raw_.y, s.Z = raw_.z, s.M = raw_.m, s.A = raw_.atom;
  s.xi = x_[i], s.yi = y_[i], s.zi = z_[i], s.mi = static_cast<double>(mem_[i]);
  s.cut2 = cut2_, s.contact2 = contact2_, s.i = static_cast<std::int32_t>(i);
  s.out = raw_.found, s.n = 0, s.contacts = &close;
  s.close = {raw_.close_j, raw_.close_r2, 0};
  s.FX = raw_.fx, s.FY = raw_.fy, s.FZ = raw_.fz, s.FM = raw_.fm;
  s.fxi = static_cast<float>(x_[i] - lo_[0]), s.fyi = static_cast<float>(y_[i] - lo_[1]),
  s.fzi = static_cast<float>(z_[i] - lo_[2]), s.fmi = static_cast<float>(mem_[i]);
  s.fin = fin_, s.fout = fout_, s.fnear = fnear_;
  s.x0 = x_, s.y0 = y_, s.z0 = z_;
  const std::int32_t* start = raw_.start;
  const std::int64_t k = raw_.cell_of[i];
  const std::int64_t c[3] = {k % n_[0], (k / n_[0]) % n_[1], k / (n_[0] * n_[1])};
  const double v[3] = {s.xi, s.yi, s.zi};
  // Squared distances from the atom to the slabs of the cells within reach;
  // slabs outside the grid are infinitely far.
  constexpr int kMost = std::max({kReach[0], kReach[1], kReach[2]});
  constexpr double kFar = std::numeric_limits<double>::infinity();
  double g2[3][2 * kMost + 1];
  std::int64_t first[3], last[3];
  for (int a = 0; a < 3; ++a) {
    first[a] = std::max<std::int64_t>(0, c[a] - kReach[a]);
    last[a] = std::min(n_[a] - 1, c[a] + kReach[a]);
    for (std::int64_t q = c[a] - kMost; q <= c[a] + kMost; ++q) {
      const double g =
          slab_gap(v[a], lo_[a] + static_cast<double>(q) * h_[a], lo_[a] + static_cast<double>(q + 1) * h_[a]);
      g2[a][q - c[a] + kMost] = q < first[a] || q > last[a] ? kFar : g * g;
    }
  }
  // The rows of cells within reach, as ranges of the sorted atoms: along x
  // the gaps grow away from the atom's cell, so the cells out of reach at
  // either end are counted off without a branch (a row out of reach
  // altogether comes out empty).
  std::int64_t ra[(2 * kMost + 1) * (2 * kMost + 1)], rb[(2 * kMost + 1) * (2 * kMost + 1)], nr = 0;
  const double* gx = g2[0] + kMost;
  for (std::int64_t iz = first[2]; iz <= last[2]; ++iz) {
    const double gz = g2[2][iz - c[2] + kMost];
    for (std::int64_t iy = first[1]; iy <= last[1]; ++iy) {
      const double gyz = g2[1][iy - c[1] + kMost] + gz;
      std::int64_t ia = c[0] - kReach[0], ib = c[0] + kReach[0];
      for (int q = -kReach[0]; q <= 0; ++q) ia += gx[q] + gyz > lim_;
      for (int q = 0; q <= kReach[0]; ++q) ib -= gx[q] + gyz > lim_;
      // A row out of reach (ia > ib) reads one position twice: a == b.
      const std::int64_t row = n_[0] * (iy + n_[1] * iz);
      const std::int64_t a = start[row + std::min(ia, ib + 1)], b = start[row + ib + 1];
      ra[nr] = a, rb[nr] = b;
      nr += a < b;
    }
  }
#if defined(ZEB_ISA_UNITS)
  if (wide_) {
    cell_scan_avx2(s, one_sided_, ra, rb, nr);
    take_close(s.close, close);
  } else
#endif
  {
    for (std::int64_t r = 0; r < nr; ++r) {
      if (one_sided_) s.plain<true>(ra[r], rb[r]);
      else s.plain<false>(ra[r], rb[r]);
    }
  }
  // In increasing order through a bitmap of the atoms, cleared again as it
  // is read: the words between the lowest and the highest partner are read
  // in turn when they are few (the partners of an atom mostly lie close in
  // the atom order), else through a bitmap of the words in use.
  std::uint64_t* l1 = raw_.bits;
  std::uint64_t* l2 = raw_.words;
  const std::int32_t* found = s.out;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  if (s.n > 0) {
    // Four streams from four parts of the found atoms, which mostly fall in
    // other words: the updates of one word do not wait on each other in
    // turn.  The streams are padded with an atom past the last, whose word
    // is cleared after.
    const std::int64_t q = (s.n + 3) / 4;
    std::int32_t* f = s.out;
    for (std::int64_t t = s.n; t < 4 * q; ++t) f[t] = static_cast<std::int32_t>(natom_);
    for (std::int64_t t = 0; t < q; ++t) {
      const std::uint32_t j0 = static_cast<std::uint32_t>(f[t]), j1 = static_cast<std::uint32_t>(f[q + t]);
      const std::uint32_t j2 = static_cast<std::uint32_t>(f[2 * q + t]), j3 = static_cast<std::uint32_t>(f[3 * q + t]);
      l1[j0 >> 6] |= std::uint64_t{1} << (j0 & 63);
      l1[j1 >> 6] |= std::uint64_t{1} << (j1 & 63);
      l1[j2 >> 6] |= std::uint64_t{1} << (j2 & 63);
      l1[j3 >> 6] |= std::uint64_t{1} << (j3 & 63);
    }
    l1[natom_ >> 6] &= ~(std::uint64_t{1} << (natom_ & 63));
    for (std::int64_t t = 0; t < s.n; ++t) {
      const std::uint32_t j = static_cast<std::uint32_t>(f[t]);
      lo = std::min(lo, j);
      hi = std::max(hi, j);
    }
  }
  for (const std::int64_t e : skip) {
    const std::int64_t j = e - 1;
    if (j > i && j < natom_) l1[j >> 6] &= ~(std::uint64_t{1} << (j & 63));
  }
  std::int64_t n = 0;
  if (s.n == 0) return 0;
  auto word = [&](std::int64_t w) {
    const std::int64_t base = (w << 6) + 1;
    for (std::uint64_t b = l1[w]; b != 0; b &= b - 1) out[n++] = base + __builtin_ctzll(b);
    l1[w] = 0;
  };
  if ((hi >> 6) - (lo >> 6) < 256) {
    for (std::int64_t w = lo >> 6; w <= (hi >> 6); ++w)
      if (l1[w] != 0) word(w);
  } else {
    for (std::int64_t t = 0; t < s.n; ++t) {
      const std::uint32_t j = static_cast<std::uint32_t>(found[t]);
      l2[j >> 12] |= std::uint64_t{1} << ((j >> 6) & 63);
    }
    for (std::int64_t w2 = lo >> 12; w2 <= (hi >> 12); ++w2) {
      for (std::uint64_t v2 = l2[w2]; v2 != 0; v2 &= v2 - 1) word((w2 << 6) + __builtin_ctzll(v2));
      l2[w2] = 0;
    }
  }
  if (close.size() > 1)
    std::sort(close.begin(), close.end(), [](const CellContact& p, const CellContact& q) { return p.j < q.j; });
  return n;
}

}  // namespace zeb
