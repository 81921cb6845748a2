// SKELeton: a map reduced to a skeleton of density nodes (thinned and
// pruned), written as coordinate records and as a map of Gaussian blobs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "interpreter/define.hpp"
#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "maps/xmalgebra.hpp"
#include "maps/xmpsele.hpp"
#include "maps/xskel_graph.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/list_cap.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/sort.hpp"
#include "services/state.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/database/xutil.hpp"
#include "xray/fft/xasymm.hpp"

namespace zeb {

namespace {

// Reduces a map to thin chains of grid points and paints these back as Gaussian blobs. skeleton()
// reads the parameter block, opens the output and hands the settings, the FROM map and the
// selection flags to xskeletonize, which collects nodes, sorts them by density, links neighbours
// through AsuImage, thins, prunes and redraws. The order is binding: thinning relies on the sorted
// numbering, the neighbour table on the final numbers, and the FROM map is overwritten only after
// the densities have served all these steps. A misfit of the asymmetric unit ends the run with
// that map unchanged.
struct SkelParams {
  // from is an object number counted from 1. mxnf divides the number of grid points to cap the
  // node table, so 2 admits at most half of them; mags is the longest chain with a statistics line
  // of its own.
  std::int64_t from = 1, mingraph = 15, mags = 500, mxsd = 10000, mxnf = 2;
  double minden = 1.2, maxden = 6.0, epden = 2.0, peakden = 2.0, b = 5.0, smed = 0.0005, minout = 0.0;
  std::int64_t unit = 6;
  std::string cfile;
};

std::string pad20(std::string s) {
  // resize also cuts a longer name, so the column width holds either way.
  s.resize(20, ' ');
  return s;
}

// An I5 field that outgrows itself goes to hybrid-36, keeping the columns.
std::string i5(std::int64_t v) {
  if (v <= 99999) return ff::I(v, 5);
  std::string t, msg;
  if (hy36encode(5, v, t, msg)) return t;
  // Stars fill the field when the encoding fails, so the columns after it stay in place.
  return "*****";
}

// The asymmetric-unit image of a grid point (false when it has none: the
// unit does not fit the operators, and the caller refuses the statement).
struct AsuImage {
  MapBrick br;
  std::span<const std::int64_t> mask;
  std::int64_t nsym = 1;
  // Borrowed like the mask: it must be set before the call operator runs and must outlive this
  // object.
  const std::vector<std::int64_t>* symmop = nullptr;
  bool operator()(std::int64_t a, std::int64_t b, std::int64_t c, std::size_t& out) const {
    if (br.inside(a, b, c) && mask[map_brick_index(br, a, b, c)] > 0) {
      out = map_brick_index(br, a, b, c);
      return true;
    }
    const std::array<std::int64_t, 3> g{a, b, c}, n{br.na, br.nb, br.nc}, lo{br.la, br.lb, br.lc};
    for (std::int64_t s = 0; s < nsym; ++s) {
      std::array<std::int64_t, 3> im{};
      for (std::size_t i = 0; i < 3; ++i) {
        // Here s and the column k count from 0, so columns 0 to 2 are the rotation and i + 9 below
        // is the translation in 24ths.
        auto op = [&](std::size_t k) { return (*symmop)[static_cast<std::size_t>(s) + XRMSYM * (i + 3 * k)]; };
        const std::int64_t v = op(0) * g[0] + op(1) * g[1] + op(2) * g[2] +
                               n[i] * (*symmop)[static_cast<std::size_t>(s) + XRMSYM * (i + 9)] / 24;
        // The second % makes the remainder non-negative: v = -3, lo = 0, n = 48 gives -3, then 45,
        // which stays 45.
        im[i] = lo[i] + (((v - lo[i]) % n[i]) + n[i]) % n[i];
      }
      // The folded point lies within one cell, but the brick may cover less than that, so this
      // test must precede the index.
      if (!br.inside(im[0], im[1], im[2])) continue;
      const std::size_t p = map_brick_index(br, im[0], im[1], im[2]);
      if (mask[p] >= 1) {
        // The first operator that lands in the unit wins; out is written only on success.
        out = p;
        return true;
      }
    }
    return false;
  }
};

// map and flags are both indexed by map_brick_index, and map is replaced in place. The limits in
// prm must be at least 1: mxnf is a divisor, and the statistics arrays are read at index 1.
void xskeletonize(const SkelParams& prm, std::span<float> map, std::span<const std::int64_t> flags) {
  const XCrystI& x = ixcryst();
  const XCrystD& d = dxcryst();
  const MapBrick br = map_brick();
  const std::int64_t unit = prm.unit;
  const AsuImage image{br, x.RHOMASK.span(), x.NSYMOP, &x.SYMMOP};

  // Blob size.
  const double K = std::max(10.0 / prm.b, 1e-10);
  // Solves exp(-K R^2) = smed for R. With b = 5 and smed = 0.0005, K is 2 and R = sqrt(7.60 / 2),
  // about 1.95.
  const double R = std::sqrt(std::abs(std::log(prm.smed) / K));
  // At most half the axis, compared before the conversion (an extreme B or
  // SMEDian gives a blob beyond any grid, or no number: then half the axis).
  auto half = [&](std::int64_t n, double star) {
    // The argument order matters: std::min returns its first argument when the second is NaN,
    // which gives half the axis.
    const double h = std::min(static_cast<double>(n / 2), std::round(static_cast<double>(n) * star * R));
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(h));
  };
  const std::int64_t ha = half(x.NA, d.CELL[6]), hb = half(x.NB, d.CELL[7]), hc = half(x.NC, d.CELL[8]);

  // Nodes: a outermost, c innermost.
  skel::Graph g;
  g.mxsd = prm.mxsd;
  // Node numbers are stored in 32 bits in the neighbour table, hence the second bound.
  const std::int64_t maxnodes = std::min<std::int64_t>(x.NRHO / prm.mxnf, UINT32_MAX - 1);
  // Element 0 is a placeholder, so nodes count from 1 and 0 can mean no node.
  g.x.push_back(0), g.y.push_back(0), g.z.push_back(0);
  // Every point past a full table is reported, up to the cap (a fine grid
  // has millions of them); the points left out are counted.
  ListCap left_out;
  for (std::int64_t a = br.la; a <= br.ua; ++a)
    for (std::int64_t b = br.lb; b <= br.ub; ++b)
      for (std::int64_t c = br.lc; c <= br.uc; ++c) {
        const std::size_t p = map_brick_index(br, a, b, c);
        // The negated comparison also skips NaN. A density equal to minden makes no node.
        if (!(static_cast<double>(map[p]) > prm.minden) || flags[p] != 1) continue;
        // Once the table is full, points are dropped in scan order, whatever their density.
        if (g.n >= maxnodes) {
          if (left_out.take()) {
            wrout("Too many nodes!  Adjust parameters.");
            wrndie(-5, "XSKEleton", "Too many nodes.");
          }
          continue;
        }
        ++g.n;
        g.x.push_back(a), g.y.push_back(b), g.z.push_back(c);
      }
  if (left_out.count > 0)
    wrout(" XSKEleton: " + std::to_string(left_out.count) + " points above MINDen left out: the node table was full");
  put_line(unit, ff::I(g.n, 6) + " nodes were identified.");
  declar_real("NUMNODES", static_cast<double>(g.n));

  // Ascending density, ties within 1e-6 in identification order.
  {
    std::vector<double> v(static_cast<std::size_t>(g.n));
    for (std::int64_t i = 1; i <= g.n; ++i)
      v[static_cast<std::size_t>(i - 1)] =
          map[map_brick_index(br, g.x[static_cast<std::size_t>(i)], g.y[static_cast<std::size_t>(i)],
                              g.z[static_cast<std::size_t>(i)])];
    std::vector<std::int64_t> perm(static_cast<std::size_t>(g.n));
    // perm holds node numbers from 1, which is why it indexes g.x directly below. thin visits
    // nodes by number, so this sort is what makes it try the weakest first.
    if (g.n > 0) sortp(g.n, perm, ordrrr{v});
    std::vector<std::int64_t> nx{0}, ny{0}, nz{0};
    for (std::int64_t i = 0; i < g.n; ++i) {
      const std::size_t o = static_cast<std::size_t>(perm[static_cast<std::size_t>(i)]);
      nx.push_back(g.x[o]), ny.push_back(g.y[o]), nz.push_back(g.z[o]);
    }
    g.x.swap(nx), g.y.swap(ny), g.z.swap(nz);
  }

  // Neighbour table through the point-to-node index.
  const std::size_t nn = static_cast<std::size_t>(g.n + 1);
  g.numnbr.assign(nn, 0);
  // Six slots per node, one for each face neighbour; node 3 starts at slot 12.
  g.nbr.assign(static_cast<std::size_t>(6 * std::max<std::int64_t>(g.n, 1)), 0);
  g.visited.assign(nn, 0);
  g.removed.assign(nn, 0);
  // One more than mxsd, since the walk uses entries 0 to mxsd.
  g.stack.assign(static_cast<std::size_t>(prm.mxsd + 1), 0);
  {
    // Maps each grid point to its node number, 0 for none; the scope frees it before thinning
    // starts.
    HeapArray<std::int64_t> index(x.NRHO);
    std::span<std::int64_t> ix = index.span();
    std::fill(ix.begin(), ix.end(), 0);
    for (std::int64_t i = 1; i <= g.n; ++i)
      ix[map_brick_index(br, g.x[static_cast<std::size_t>(i)], g.y[static_cast<std::size_t>(i)],
                         g.z[static_cast<std::size_t>(i)])] = i;
    static constexpr std::array<std::array<std::int64_t, 3>, 6> off{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (std::int64_t i = 1; i <= g.n; ++i) {
      const std::size_t si = static_cast<std::size_t>(i);
      for (const auto& o : off) {
        std::size_t q = 0;
        const std::array<std::int64_t, 3> p{g.x[si] + o[0], g.y[si] + o[1], g.z[si] + o[2]};
        // A neighbour beyond the unit is replaced by its image inside, so chains continue across
        // the boundary.
        if (!image(p[0], p[1], p[2], q)) return refuse_asu_misfit("XSKELeton", p);
        if (ix[q] <= 0) continue;
        g.nbr[static_cast<std::size_t>(6 * (i - 1) + g.numnbr[si]++)] = static_cast<std::uint32_t>(ix[q]);
      }
    }
  }
  auto density = [&](std::int64_t i) {
    const std::size_t s = static_cast<std::size_t>(i);
    return static_cast<double>(map[map_brick_index(br, g.x[s], g.y[s], g.z[s])]);
  };

  // Thinning: lowest density first, one pass.
  const std::int64_t nthin = skel::thin(g, density, prm.maxden, prm.epden);
  put_line(unit, ff::I(nthin, 6) + " nodes were removed during thinning.");
  put_line(unit, ff::I(g.n - nthin, 6) + " nodes remain after thinning.");
  declar_real("THINNODES", static_cast<double>(g.n - nthin));

  // Pruning: each chain searched once; a kept chain counts once for each of its nodes.
  const std::size_t mags = static_cast<std::size_t>(prm.mags);
  // Indexed by chain length, hence mags + 1 entries. chain remembers the length for each node of a
  // kept chain, 0 meaning not yet searched.
  std::vector<std::int64_t> pruned(mags + 1, 0), kept(mags + 1, 0), chain(nn, 0);
  // Pruned chains longer than the statistics (MINGraph above MAxGraphStats + 1)
  // have no line of their own but are removed all the same.
  std::int64_t bigchain = 0, pruned_long = 0;
  const bool loud = timer().MESSAGE_LEVEL >= 10;
  for (std::int64_t k = 1; k <= g.n; ++k) {
    const std::size_t sk = static_cast<std::size_t>(k);
    if (g.removed[sk]) continue;
    std::int64_t f = chain[sk];
    if (f == 0) {
      f = g.search(k);
      if (f >= prm.mingraph)
        for (std::int64_t i : g.last) chain[static_cast<std::size_t>(i)] = f;
    }
    if (loud) wrout("Chain about node#" + i5(k) + " was of length " + i5(f));
    if (f < prm.mingraph) {
      g.destroy(k);
      if (f <= prm.mags) ++pruned[static_cast<std::size_t>(f)];
      else pruned_long += f;
    } else if (f <= prm.mags) {
      ++kept[static_cast<std::size_t>(f)];
    }
    bigchain = std::max(bigchain, f);
  }
  if (pruned[1] == 1) put_line(unit, "     1 isolated node was pruned.");
  else if (pruned[1] >= 2) put_line(unit, ff::I(pruned[1], 6) + " isolated nodes were pruned.");
  std::int64_t npruned = pruned[1] + pruned_long;
  // Pruned chains are shorter than mingraph, and the array ends at mags. Each length adds s * n
  // nodes, so two chains of 5 add 10.
  for (std::int64_t s = 2; s <= std::min(prm.mingraph - 1, prm.mags); ++s) {
    const std::int64_t n = pruned[static_cast<std::size_t>(s)];
    if (n > 1) put_line(unit, ff::I(n, 6) + " chains with " + ff::I(s, 3) + " nodes each were pruned.");
    else if (n == 1) put_line(unit, ff::I(1, 6) + " chain  with " + ff::I(s, 3) + " nodes was pruned.");
    npruned += s * n;
  }
  for (std::int64_t s = std::max<std::int64_t>(1, std::min(prm.mingraph, prm.mags)); s <= prm.mags; ++s) {
    // kept rose once per node, so 40 entries at length 20 are 2 chains.
    const std::int64_t n = kept[static_cast<std::size_t>(s)] / s;
    if (n > 1) put_line(unit, ff::I(n, 6) + " chains with " + ff::I(s, 3) + " nodes each remain.");
    else if (n == 1) put_line(unit, ff::I(1, 6) + " chain  with " + ff::I(s, 3) + " nodes remains.");
  }
  put_line(unit, "A total of " + ff::I(npruned, 5) + " nodes were removed during pruning.");
  const std::int64_t remain = g.n - npruned - nthin;
  if (remain == 0) {
    wrout("WARNING:  all nodes were removed, and none remain.");
    wrout("Try adjusting parameters.");
    wrndie(-5, "XSKEleton", "Density map will be featureless.");
  }
  // Guards the division when nothing remains.
  const float pct = remain > 0 ? 100.0f * static_cast<float>(bigchain) / static_cast<float>(remain) : 0.0f;
  put_line(unit, "The largest chain has" + ff::I(bigchain, 6) + " nodes," + ff::F(pct, 5, 1) + "% of the" +
                   ff::I(remain, 6) + " remaining nodes");
  declar_real("PRUNENODES", static_cast<double>(remain));
  declar_real("BIGCHAIN", static_cast<double>(bigchain));

  // Skeleton map: the larger of the blobs, folded into the unit.
  const std::int64_t ta = 2 * ha + 1, tb = 2 * hb + 1, tc = 2 * hc + 1;
  // A blob depends only on the offset from its node, so it is computed once for all nodes;
  // half-widths of 4 give 9 * 9 * 9 = 729 entries.
  std::vector<double> table(static_cast<std::size_t>(ta * tb * tc));
  const CellMatrix& f2o = d.FRACTOORTH;
  for (std::int64_t k = -hc; k <= hc; ++k)
    for (std::int64_t j = -hb; j <= hb; ++j)
      for (std::int64_t i = -ha; i <= ha; ++i) {
        const float fa = static_cast<float>(i) / static_cast<float>(x.NA), fb = static_cast<float>(j) / static_cast<float>(x.NB),
                    fc = static_cast<float>(k) / static_cast<float>(x.NC);
        double d2 = 0;
        for (std::size_t r = 0; r < 3; ++r) {
          const double v = f2o[r] * fa + f2o[r + 3] * fb + f2o[r + 6] * fc;
          d2 += v * v;
        }
        // The exponential falls with the squared distance: K = 2 and peakden = 2 give 0.27 at
        // distance 1.
        table[static_cast<std::size_t>((i + ha) + ta * ((j + hb) + tb * (k + hc)))] =
            (i == 0 && j == 0 && k == 0) ? prm.peakden : prm.peakden * std::exp(-K * d2);
      }
  // The margin lets blobs of nodes at the brick's edge be drawn without bounds tests: 60 points
  // with ha = 4 become 68.
  const std::int64_t wa = br.ea() + 2 * ha, wb = br.eb() + 2 * hb, wc = br.ec() + 2 * hc;
  HeapArray<float> work(wa * wb * wc);
  std::span<float> w = work.span();
  std::fill(w.begin(), w.end(), 0.0f);
  for (std::int64_t nd = 1; nd <= g.n; ++nd) {
    const std::size_t s = static_cast<std::size_t>(nd);
    if (g.removed[s]) continue;
    for (std::int64_t k = -hc; k <= hc; ++k)
      for (std::int64_t j = -hb; j <= hb; ++j)
        for (std::int64_t i = -ha; i <= ha; ++i) {
          float& cell = w[static_cast<std::size_t>((g.x[s] + i - br.la + ha) +
                                                   wa * ((g.y[s] + j - br.lb + hb) + wb * (g.z[s] + k - br.lc + hc)))];
          const double t = table[static_cast<std::size_t>((i + ha) + ta * ((j + hb) + tb * (k + hc)))];
          // Taking the larger value instead of adding keeps overlapping blobs from rising above
          // peakden. Cells start at 0, so a negative blob leaves no trace.
          if (t > static_cast<double>(cell)) cell = static_cast<float>(t);
        }
  }
  // Folded into a map of its own, which replaces the FROM map only once
  // every point has found its image.
  std::vector<float> folded(map.size(), 0.0f);
  for (std::int64_t c = 0; c < wc; ++c)
    for (std::int64_t b = 0; b < wb; ++b)
      for (std::int64_t a = 0; a < wa; ++a) {
        const float v = w[static_cast<std::size_t>(a + wa * (b + wb * c))];
        std::size_t p = 0;
        // Undoes the margin shift: index 0 is grid point br.la - ha.
        const std::array<std::int64_t, 3> q{a + br.la - ha, b + br.lb - hb, c + br.lc - hc};
        if (!image(q[0], q[1], q[2], p)) return refuse_asu_misfit("XSKELeton", q);
        // Unselected points stay 0 in folded, so the copy below clears them in the FROM map too.
        if (flags[p] != 1) continue;
        // Several work points can share one image; again the largest value counts.
        folded[p] = std::max(folded[p], v);
      }
  // From here on map holds the blobs, so the listings below print skeleton values and no longer
  // the original densities.
  std::copy(folded.begin(), folded.end(), map.begin());

  if (loud) {
    wrout("NODE #, XPOS,YPOS,ZPOS, DENSITY, REMOVED");
    for (std::int64_t nd = 1; nd <= g.n; ++nd) {
      const std::size_t s = static_cast<std::size_t>(nd);
      wrout(i5(nd) + ff::I(g.x[s], 3) + ff::I(g.y[s], 3) + ff::I(g.z[s], 3) +
            ff::F(map[map_brick_index(br, g.x[s], g.y[s], g.z[s])], 5, 2) + (g.removed[s] ? " T" : " F"));
    }
  }
  if (!prm.cfile.empty()) {
    std::int64_t pu = 0;
    bool err = false;
    assfil(prm.cfile, pu, "WRITE", "FORMATTED", err);
    // The new map stays in place even when the coordinate file cannot be opened.
    if (err) return;
    for (std::int64_t nd = 1; nd <= g.n; ++nd) {
      const std::size_t s = static_cast<std::size_t>(nd);
      // Removed nodes are skipped but the others keep their numbers, so the serial numbers can
      // have gaps.
      if (g.removed[s]) continue;
      const double fa = static_cast<double>(g.x[s]) / static_cast<double>(x.NA);
      const double fb = static_cast<double>(g.y[s]) / static_cast<double>(x.NB);
      const double fc = static_cast<double>(g.z[s]) / static_cast<double>(x.NC);
      std::string xyz;
      for (std::size_t r = 0; r < 3; ++r) xyz += ff::F(f2o[r] * fa + f2o[r + 3] * fb + f2o[r + 6] * fc, 8, 3);
      // The last number is the skeleton map at the node, which for a positive peakden is peakden
      // itself, 2.00 by default.
      put_line(pu, "ATOM  " + i5(nd) + " SKEL SKEL " + i5(nd) + "   " + xyz + ff::F(1.0, 6, 2) +
                     ff::F(map[map_brick_index(br, g.x[s], g.y[s], g.z[s])], 6, 2) + "          ");
    }
    flush_kept(pu);
  }
}

// The unit is passed in because the query prints to unit 6 in the middle of parsing, while the
// final call prints to the chosen output.
void print_block(std::int64_t unit, const SkelParams& p, const std::string& name) {
  put_line(unit, std::string(" |-----------------------") + " SKELeton ------------------------------------|");
  put_line(unit, " | B =" + ff::F(p.b, 4, 2) + "   EPDEn=" + ff::F(p.epden, 5, 2) + "   MINGraph=" + ff::I(p.mingraph, 4) +
                   "   MAxGraphStats = " + ff::I(p.mags, 4) + "        |");
  put_line(unit, " | MAXDen= " + ff::F(p.maxden, 5, 2) + "  MINDen= " + ff::F(p.minden, 5, 2) + "  PEAKden= " +
                   ff::F(p.peakden, 5, 2) + " MaXSearchDepth= " + ff::I(p.mxsd, 6) + " |");
  put_line(unit, " | FROM = " + pad20(name) + "  MaXNodeFrac=" + ff::I(p.mxnf, 4) + "   SMallED=" + ff::F(p.smed, 7, 5) +
                   "     |");
  put_line(unit, std::string(" |-----------------------") + "----------------------------------------------|");
}

// Errors in the block only set a flag, so the remaining words are still read; the computation is
// refused after the block ends.
void skeleton() {
  const XCrystI& x = ixcryst();
  XObjects& o = xobjects();
  SkelParams p;
  std::string output = "OUTPUT";
  bool error = false;
  std::int64_t count = 0;
  const bool have_maps = x.RHOMASK.allocated();
  HeapArray<std::int64_t> flags;
  if (have_maps) {
    flags = HeapArray<std::int64_t>(x.NRHO);
    // Sets the starting selection from the mask, for a block that gives no SELEction.
    xmppck0(flags.span(), count, x.RHOMASK.span());
  } else {
    wrndie(-5, "SKELETON", "No maps are defined.");
  }
  // A number out of range yields an empty name instead of an invalid lookup.
  auto name_of = [&](std::int64_t i) { return i >= 1 && i <= o.NRHOOBJ ? o.RHOOBJNAME(i) : std::string(); };
  // Counts and limits below 1 mean nothing: refused, the value kept.
  auto positive = [](const char* prompt, std::int64_t& v) {
    std::int64_t t = v;
    nexti(prompt, t);
    if (t < 1) dsperr("SKELeton", std::string(prompt) + " must be at least 1.");
    else v = t;
  };
  // Only warns: both values stay as entered, since longer pruned chains are counted apart in
  // pruned_long.
  auto graph_warning = [&] {
    if (p.mingraph < p.mags) return;
    wrout("WARNING:  value of mingraph must be less than the");
    wrout("value of maxgraphstats.  Now, MINGraph=" + ff::I(p.mingraph, 4) + "  MAGS=" + ff::I(p.mags, 4));
  };
  parse_block("SKELeton>", [&] {
    const std::string k = word_key(4);
    Reader& r = rdr();
    if (k == "HELP") {
      zebhelp("zeb-xray-skeletonize");
    } else if (k == "FROM") {
      nextwd("FROM=");
      // The equals sign is optional.
      if (r.CURRENT_WORD == "=") nextwd("FROM=");
      if (r.CURRENT_WORD == "?") {
        wrout(" FROM=" + name_of(p.from));
      } else if (const std::int64_t j = fndiobj(o.NRHOOBJ, o.RHOOBJNAME.vec(), r.CURRENT_WORD); j > 0) {
        p.from = j;
      } else {
        wrout(" %XSKEL-ERR: real space object " + r.CURRENT_WORD + " not declared.");
        wrndie(-5, "XSKEL", "object undeclared.");
        error = true;
      }
    } else if (r.CURRENT_WORD == "B") {
      nextf("B=", p.b);
      // b is a divisor in the blob width, so it is kept above zero.
      p.b = std::max(p.b, 1e-10);
    } else if (k == "EPDE") {
      nextf("EPDEn=", p.epden);
    } else if (k == "PEAK") {
      nextf("PEAKden=", p.peakden);
    } else if (k == "MINO") {
      nextf("MINout=", p.minout);
    } else if (k == "SMED") {
      double v = p.smed;
      nextf("SMallElectronDensity=", v);
      // The blob radius takes the logarithm of this value; the negated test refuses NaN as well.
      if (!(v > 0)) dsperr("SKELeton", "SMallElectronDensity= must be above 0.");
      else p.smed = v;
    } else if (k == "MXNF") {
      positive("MaXNodeFrac=", p.mxnf);
    } else if (k == "MAGS") {
      positive("MAxGraphStats=", p.mags);
      graph_warning();
    } else if (k == "MXSD") {
      positive("MaXSearchDepth=", p.mxsd);
    } else if (k == "MING") {
      positive("MINGraph=", p.mingraph);
      graph_warning();
    } else if (k == "MIND") {
      nextf("MINDen=", p.minden);
    } else if (k == "MAXD") {
      nextf("MAXDen=", p.maxden);
    } else if (k == "SELE" || (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '(')) {
      if (have_maps) {
        if (!xmpsele(flags.span(), count)) {
          selection_refused("SKELetonize", "nothing computed");
          error = true;
        }
      } else {
        if (k == "SELE") nextwd("SELEction=");
        if (r.CURRENT_WORD == "=") nextwd("SELEction=");
        // Without maps there are no flags to fill, so the bracketed group is skipped to keep the
        // parser in step with the words after it.
        if (!r.CURRENT_WORD.empty() && r.CURRENT_WORD[0] == '(') skip_group(true);
      }
    } else if (word_is("?")) {
      print_block(6, p, name_of(p.from));
    } else if (k == "OUTP") {
      nextfi("OUTPut=", output);
    } else if (k == "PDBF") {
      nextfi("PDBFile=", p.cfile, 160);
    } else {
      return false;
    }
    return true;
  });
  bool err = false;
  // Opened after the block, so the last OUTPut given decides.
  assfil(output, p.unit, "WRITE", "FORMATTED", err);
  if (err || !have_maps || error) return;
  // Needed even without a FROM word, since the default object 1 may not exist or may hold no real
  // values.
  if (p.from < 1 || p.from > o.NRHOOBJ || !o.RHOOBJPTR(p.from).re.allocated()) {
    wrout(" %XSKELeton-ERR: real space object " + pad20(name_of(p.from)) + " undefined.");
    return wrndie(-5, "XSKELeton", "object undefined.");
  }
  print_block(p.unit, p, name_of(p.from));
  xskeletonize(p, o.RHOOBJPTR(p.from).re.span(), std::as_const(flags).span());
  if (p.unit != 6) flush_kept(p.unit);
}

// The constructor of this static object registers the handler under SKEL; nothing else here calls
// skeleton().
const XrayRowRegistrar skeleton_row("SKEL", skeleton);

}  // namespace

}  // namespace zeb
