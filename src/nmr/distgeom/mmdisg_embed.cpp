// Distance geometry after the bounds: metrization, metric-matrix embedding and the DG energy term.
#include "nmr/distgeom/mmdisg_embed.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "energy/energy.hpp"
#include "energy/nbonds.hpp"
#include "interpreter/define.hpp"
#include "services/fformat.hpp"
#include "services/heap_array.hpp"
#include "services/list_cap.hpp"
#include "services/matrix.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/run_limits.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"

namespace zeb {

// Element (r, c) of `work` comes from (list(r), list(c)). The list must increase, so that r < c
// means list(r) < list(c) and upper bounds stay above the diagonal: with list 2, 5, work(1, 2) is
// the upper bound of atoms 2 and 5.
std::int64_t dgreduc(const Bounds& bounds, Bounds work, std::span<const std::int64_t> list,
                     std::span<std::int64_t> flags) {
  const std::int64_t n = work.n;
  for (std::int64_t c = 1; c <= n; ++c) {
    const std::int64_t lc = list[static_cast<std::size_t>(c - 1)];
    for (std::int64_t r = 1; r <= n; ++r) work.at(r, c) = bounds.at(list[static_cast<std::size_t>(r - 1)], lc);
  }
  // In place: list(k) >= k, so no flag is read after it was overwritten.
  std::int64_t count = 0;
  for (std::int64_t k = 1; k <= n; ++k) {
    std::int64_t& f = flags[static_cast<std::size_t>(k - 1)];
    // With list 2, 5 and flags 0 1 0 0 1, the first two flags become 1 1 and the count is 2.
    // Entries past n keep their old contents.
    f = flags[static_cast<std::size_t>(list[static_cast<std::size_t>(k - 1)] - 1)] == 1 ? 1 : 0;
    count += f;
  }
  return count;
}

namespace {

// Cuts or pads to four characters and adds a blank, so that the printed columns line up for names
// of any length.
std::string field4(std::string_view s) {
  std::string t(s.substr(0, std::min<std::size_t>(s.size(), 4)));
  t.resize(4, ' ');
  return t + " ";
}

bool vdw_bounds(std::span<const std::int64_t> exclptr) { return enaccm().on(slot::VDW) && !exclptr.empty(); }

// One trial distance at a time, with the gap statistics of one routine.
struct Chooser {
  Bounds work;
  std::span<const std::int64_t> list;
  bool verbose;
  // The caller's own flag: a crossed pair clears it here and nothing in this struct sets it again.
  bool& consistent;
  // Sum of upper minus lower over the pairs drawn, each taken just before its draw; a crossed pair
  // adds a negative amount.
  double gap = 0.0;
  std::int64_t count = 0;
  ListCap crossed{};  // the inconsistent pairs listed without VERBose

  // Fixes (h, j) unless its bounds are within DG_FIXED; true when it drew a
  // distance, with `inconsistent` telling whether the bounds were crossed.
  bool choose(std::int64_t h, std::int64_t j, bool& inconsistent) {
    // With p < q, (p, q) holds the upper and (q, p) the lower bound, whichever of h and j is
    // larger.
    const std::int64_t p = std::min(h, j), q = std::max(h, j);
    float& low = work.at(q, p);
    float& upp = work.at(p, q);
    // Copies, because `low` and `upp` refer to the matrix and are overwritten below, while the gap
    // and the printed line need the old bounds.
    const double lo = low, up = upp;
    inconsistent = false;
    // Also skips h = j, whose bounds are both 0. A skipped pair uses no random number, so the
    // sequence of draws depends on which pairs are already fixed.
    if (std::abs(lo - up) <= DG_FIXED) return false;
    ++count;
    const double u = ggubfs();
    double d;
    if (lo <= up) {
      // Uniform between the bounds: lower 2, upper 4 and u = 0.25 give 2 + 0.5 = 2.5.
      d = lo - u * (lo - up);
    } else {
      consistent = false;
      inconsistent = true;
      // The bounds change roles: upper 3, lower 4 and u = 0.25 give 3.25, which lies above the old
      // upper bound.
      d = up + u * (lo - up);
    }
    // With `verbose` the cap is not consulted, so nothing is counted as unlisted then.
    if (verbose || (inconsistent && crossed.take())) line(h, j, up, d, lo, inconsistent);
    gap += up - lo;
    // Equal bounds mark the pair as fixed, so a later call for the same two atoms returns at once.
    low = upp = static_cast<float>(d);
    return true;
  }

  void line(std::int64_t h, std::int64_t j, double up, double d, double lo, bool star) const {
    const Mtf& m = mtf();
    std::string s;
    // h and j are positions in the substructure; the list turns them into atom numbers for the
    // names.
    for (std::int64_t a : {list[static_cast<std::size_t>(h - 1)], list[static_cast<std::size_t>(j - 1)]})
      s += field4(m.SEGID(a)) + field4(m.RESID(a)) + field4(m.NAME(a));
    for (double v : {up, d, lo}) s += ff::F(v, 15, 4) + " ";
    if (star) s += "*";
    wrout(s);
  }

  // 0 when no distance was drawn, which avoids 0/0.
  double mean() const { return count > 0 ? gap / static_cast<double>(count) : 0.0; }

  // The routine's count of the inconsistent pairs past the listed ones.
  void unlisted(std::string_view routine) const {
    if (crossed.rest() > 0)
      wrout(" " + std::string(routine) + ": " + std::to_string(crossed.rest()) +
            " further pairs with the lower bound above the upper not listed");
  }
};

}  // namespace

// Takes `nmetrize` candidates one after another and draws each one's distances to all n atoms,
// smoothing again from that atom after every draw, so that the next pair is drawn from bounds that
// already reflect the earlier choices. On return the first `q` candidates are the metrized atoms,
// which dgnomet then leaves out as sources.
void dgmetri(bool random, bool verbose, bool& consistent, std::span<std::int64_t> candidates, std::int64_t& q,
             std::int64_t& nmetrize, std::span<double> keys, std::span<const std::int64_t> list, Bounds work,
             std::span<const std::int64_t> exclptr, std::span<const std::int64_t> excllist) {
  const std::int64_t n = work.n;
  // The sign is dropped and the count capped: -2 of 5 candidates gives 2, and 9 of 5 gives 5.
  nmetrize = metrize_count(nmetrize, q);
  consistent = true;
  Chooser pick{work, list, verbose, consistent};
  const std::span<double> key = keys.first(static_cast<std::size_t>(q));
  if (random) {
    for (double& k : key) k = ggubfs();
    // The pick marks a taken key 1e10: a key that is no number below it
    // would be taken again and again, each time one more atom past the list.
    if (!std::all_of(key.begin(), key.end(), [](double k) { return k >= 0.0 && k < 1.0; })) {
      wrndie(-5, "DGMETRI", "random numbers outside [0,1): check the SEED; nothing metrized");
      // With a count of 0 the loop is skipped, and the compaction below returns an empty list and
      // q = 0.
      nmetrize = 0;
    }
  }
  if (verbose) {
    wrout("     atom h         atom j            upperbound(h,j)");
    wrout("      distance(h,j)        lowerbound(h,j)");
  }
  if (nmetrize > 0) {
    FullSmoothing smooth(work);
    const bool vdw = vdw_bounds(exclptr);
    // 0 makes the first pass start afresh, as there are no distances of an earlier source yet.
    std::int64_t previous = 0;
    for (std::int64_t t = 1; t <= nmetrize; ++t) {
      std::int64_t k = t;
      if (random) {
        k = dgmndx(key);
        // Above every key in [0,1), so the next search for the smallest passes over this
        // candidate.
        key[static_cast<std::size_t>(k - 1)] = 1e10;
      }
      std::int64_t& slot = candidates[static_cast<std::size_t>(k - 1)];
      const std::int64_t h = slot;
      // Marks the candidate as taken without a second array: positions are 1..n, so anything above
      // n is marked. With n = 10, position 4 becomes 14 and is turned back into 4 at the end.
      slot += n;
      if (vdw) {
        dgsetnn(h, list, work, exclptr, excllist);
        // The smoother reads its own transposed copy of the matrix, which must follow the lower
        // bounds just raised before the pass uses them.
        smooth.changed(h);
      }
      smooth.pass(h, previous);
      previous = h;
      for (std::int64_t j = 1; j <= n; ++j) {
        bool crossed = false;
        if (!pick.choose(h, j, crossed)) continue;
        // A draw between proper bounds only tightens them, so the kept distances remain valid
        // starting values. A crossed draw raises the upper bound and lowers the lower one, so the
        // passes start afresh from here until the next atom's first pass is done.
        if (crossed) previous = 0;
        smooth.changed(h);
        smooth.pass(h, previous);
      }
    }
  }
  // Moves the marked candidates to the front in their existing order, so an increasing list stays
  // increasing, as the walk in dgnomet requires.
  std::int64_t kept = 0;
  for (std::int64_t k = 0; k < q; ++k) {
    const std::int64_t c = candidates[static_cast<std::size_t>(k)];
    if (c > n) candidates[static_cast<std::size_t>(kept++)] = c - n;
  }
  q = kept;
  pick.unlisted("DGMETRI");
  declar_real("MET_GAP", pick.mean());
}

// Smooths with the atoms not metrized as sources, then draws every distance still open, with no
// smoothing between draws. `consistent` is not reset here, so crossings met in dgmetri are
// reported at the end as well.
void dgnomet(bool verbose, bool& consistent, std::span<const std::int64_t> metrized,
             std::span<const std::int64_t> list, Bounds work, std::span<const std::int64_t> exclptr,
             std::span<const std::int64_t> excllist, std::string_view algorithm, bool already_smooth) {
  const std::int64_t n = work.n;
  Chooser pick{work, list, verbose, consistent};
  if (verbose) {
    wrout("     atom h         atom j            upperbound(h,j) ");
    wrout("     distance(h,j)        lowerbound(h,j)");
  }
  // Atoms not metrized in increasing order, walking the increasing list alongside.
  auto each_open = [&](auto&& f) {
    // With n = 5 and atoms 2 and 4 metrized, f is called for 1, 3 and 5. An unsorted list would
    // stall the walk and let metrized atoms through.
    std::size_t next = 0;
    for (std::int64_t u = 1; u <= n; ++u) {
      if (next < metrized.size() && metrized[next] == u) {
        ++next;
        continue;
      }
      f(u);
    }
  };
  if (!already_smooth) {
    const std::string word(algorithm.substr(0, std::min<std::size_t>(algorithm.size(), 4)));
    bool sparse = false;
    if (word == "AUTO" || word == "SPAR") {
      const std::int64_t c = dgconnections(work);
      wrout(" DGNOMET: number of connections:" + ff::I(c, 6));
      // The count holds each connected pair twice. For n = 100, "AUTO" goes sparse below 2000
      // connections, that is below 1000 pairs.
      sparse = word == "SPAR" || c < n * n / 5;
    }
    std::int64_t previous = 0;
    if (sparse) {
      wrout(" DGNOMET: using sparse matrix bound smoothing algorithm.");
      // The smoother keeps a reference to the tree, so the tree must outlive it.
      const DgTree tree = dgtree(work);
      SparseSmoothing s(work, tree);
      each_open([&](std::int64_t u) {
        s.pass(u, previous);
        previous = u;
      });
      wrout(" DGNOMET: max. size of network (upper, lower): " + ff::I(s.max_upper, 5) + ff::I(s.max_lower, 5));
    } else {
      wrout(" DGNOMET: using full matrix bound smoothing algorithm.");
      FullSmoothing s(work);
      each_open([&](std::int64_t u) {
        s.pass(u, previous);
        previous = u;
      });
    }
  }
  const bool vdw = vdw_bounds(exclptr);
  each_open([&](std::int64_t u) {
    // Raised just before this atom's own draws, so that they respect the radii. Pairs already
    // fixed stay fixed, since dgsetnn passes over an upper bound not above the radius distance.
    if (vdw) dgsetnn(u, list, work, exclptr, excllist);
    bool crossed = false;
    // Pairs with a metrized atom or with an earlier u already have equal bounds and are skipped,
    // so each open pair is drawn once.
    for (std::int64_t j = 1; j <= n; ++j) pick.choose(u, j, crossed);
  });
  pick.unlisted("DGNOMET");
  if (!consistent) {
    wrout("* Geometric inconsistency--lower bound greater than upper.");
    wrout(" Attempted to continue by inverting these bounds. ");
    wrndie(1, "DISGEO", "There are geometric inconsistencies. Proceed at own risk.");
  }
  declar_real("NON_MET_GAP", pick.mean());
}

// Turns distances into scalar products about the centroid: g(k) = (sum over l of d(k,l)^2)/n -
// (sum over pairs of d^2)/n^2, and G(k,l) = (g(k) + g(l) - d(k,l)^2)/2. Both triangles must hold
// the same distances. Two atoms 2 apart give g = 4/2 - 4/4 = 1 for each, G(1,2) = (1 + 1 - 4)/2 =
// -1 and rms 1.
void dgmmmm(const Bounds& distances, std::span<double> metric, std::span<double> centroid, double& rms) {
  const std::int64_t n = distances.n;
  rms = 0.0;
  if (n < 1) return;
  const double nn = static_cast<double>(n);
  double s = 0.0;
  for (std::int64_t k = 1; k <= n; ++k) {
    const float* col = distances.m + (k - 1) * n;
    double sum = 0.0, below = 0.0;
    for (std::int64_t l = 1; l <= n; ++l) {
      const double d = col[l - 1];
      sum += d * d;
      // From the diagonal down, so each pair enters the overall sum once; the diagonal adds 0.
      if (l >= k) below += d * d;
    }
    centroid[static_cast<std::size_t>(k - 1)] = sum / nn;
    s += below;
  }
  s /= nn * nn;
  double total = 0.0;
  for (std::int64_t k = 1; k <= n; ++k) {
    double& g = centroid[static_cast<std::size_t>(k - 1)];
    g -= s;
    total += g;
  }
  for (std::int64_t l = 1; l <= n; ++l) {
    // Packed upper triangle: column l starts after the (l-1)l/2 elements of the columns before it,
    // so columns 1, 2, 3 start at 0, 1, 3.
    double* col = metric.data() + (l - 1) * l / 2;
    const double gl = centroid[static_cast<std::size_t>(l - 1)];
    for (std::int64_t k = 1; k < l; ++k) {
      const double dkl = distances.at(l, k);  // below the diagonal
      col[k - 1] = (centroid[static_cast<std::size_t>(k - 1)] + gl - dkl * dkl) * 0.5;
    }
    col[l - 1] = gl;
  }
  // The g(k) add up to the pair sum divided by n, so the argument is not negative for symmetric
  // distances, even when a single g(k) is.
  rms = std::sqrt(total / nn);
}

// Coordinates of the listed atoms come from the three largest eigenvalues of the metric matrix;
// the other atoms are then placed from their bounds to these. `metric` is overwritten. On failure
// the coordinates are untouched and RMSD keeps the squared centroid distances.
bool dgembed(const Bounds& bounds, std::span<double> metric, std::span<double> vectors, std::span<double> values,
             std::span<const std::int64_t> list, double rms) {
  const std::int64_t natom = mtf().NATOM, n = static_cast<std::int64_t>(list.size());
  Vec1<double>& rmsd = cnstd().RMSD;
  for (std::int64_t a = 1; a <= natom; ++a) rmsd(a) = 0.0;
  // The packed diagonal, element k(k+1)/2 - 1 counted from 0, is the squared centroid distance. It
  // has to be saved before the matrix is negated and diagonalized.
  for (std::int64_t k = 1; k <= n; ++k) rmsd(list[static_cast<std::size_t>(k - 1)]) = metric[static_cast<std::size_t>(k * (k + 1) / 2 - 1)];
  auto failed = [] {
    wrndie(1, "DISGEO", "Embedding failed. Try again with different seed.");
    return false;
  };
  // Fewer than three atoms have fewer than three eigenvalues.
  if (n < 3) return failed();

  // The three largest eigenvalues of G are the three lowest of -G, whose
  // vectors inverse iteration gives alone.
  std::int64_t ierr = 0;
  {
    const std::size_t packed = static_cast<std::size_t>(n * (n + 1) / 2);
    for (std::size_t k = 0; k < packed; ++k) metric[k] = -metric[k];
    HeapArray<double> scratch(8 * n), root(n);
    HeapArray<std::int64_t> iscratch(n);
    count_geometry_steps(n * n * n);
    giveis(n, 3, n, metric, scratch.span(), iscratch.span(), root.span(), vectors, ierr);
    // Reverses order and sign, so `values` increases and its last element is the largest
    // eigenvalue of G. Subtracting from 0.0 avoids a -0.
    for (std::int64_t k = 0; k < n; ++k) values[static_cast<std::size_t>(k)] = 0.0 - root[n - 1 - k];
  }
  if (ierr != 0) wrout(" %GIVEIS-ERR: diagonalization failed, IERR= " + ff::I(ierr, 3));
  // An eigenvalue within the solver's round-off of 0 is 0: a planar
  // substructure neither fails on -1e-16 nor places atoms at 1e9 along that
  // axis through a division by +1e-16.
  const double zero = 16.0 * static_cast<double>(n) * eigen_precision() *
                      std::max(std::abs(values[0]), std::abs(values[static_cast<std::size_t>(n - 1)]));
  double lambda[3];
  for (int v = 0; v < 3; ++v) {
    const double l = values[static_cast<std::size_t>(n - 1 - v)];
    lambda[v] = std::abs(l) <= zero ? 0.0 : l;
  }
  // A negative eigenvalue has no real square root, so these distances cannot be realized on three
  // axes.
  if (ierr != 0 || lambda[0] < 0.0 || lambda[1] < 0.0 || lambda[2] < 0.0) return failed();

  Coord& c = coord();
  Vec1<double>* axes[3] = {&c.X, &c.Y, &c.Z};
  const auto un = static_cast<std::size_t>(n);
  for (int v = 0; v < 3; ++v) {
    double* e = vectors.data() + v * un;
    // An eigenvector is determined only up to its sign. Making the first component non-negative
    // settles which mirror image along this axis is taken.
    if (e[0] < 0.0)
      for (std::size_t k = 0; k < un; ++k) e[k] = -e[k];
    const double root = std::sqrt(lambda[v]);
    for (std::size_t k = 0; k < un; ++k) (*axes[v])(list[k]) = e[k] * root + 0.0;  // no -0 on a flat axis
  }

  // For listed atoms b centred on the origin, x(a) = sum of x(b) (g(b) - d(a,b)^2) / (2 lambda).
  // On one axis with atoms at +1 and -1, g = 1 and lambda = 2; distances 2 and 4 give (1 - 4) - (1
  // - 16) = 12, and 12/4 = 3.
  if (n < natom) {
    // An axis of eigenvalue 0 keeps every placed atom at 0 too.
    double scale[3];
    for (int v = 0; v < 3; ++v) scale[v] = lambda[v] > 0.0 ? 1.0 / (2.0 * lambda[v]) : 0.0;
    std::size_t next = 0;
    for (std::int64_t a = 1; a <= natom; ++a) {
      if (next < un && list[next] == a) {
        ++next;
        continue;
      }
      double x = 0.0, y = 0.0, z = 0.0;
      for (std::size_t k = 0; k < un; ++k) {
        const std::int64_t b = list[k];
        const double p = bounds.at(b, a), s = bounds.at(a, b);
        // The smaller of the two plus a random part of their difference works whichever element is
        // the upper bound, and for crossed bounds too.
        double d = s;
        if (std::abs(s - p) > DG_FIXED) d = std::min(p, s) + ggubfs() * std::abs(s - p);
        // RMSD still holds the squared centroid distances here, which is why the eigenvalues are
        // stored in it only after this loop.
        const double w = rmsd(b) - d * d;
        x += c.X(b) * w * scale[0];
        y += c.Y(b) * w * scale[1];
        z += c.Z(b) * w * scale[2];
      }
      c.X(a) = x, c.Y(a) = y, c.Z(a) = z;
    }
  }

  double r2 = 0.0;
  for (std::int64_t b : list) r2 += c.X(b) * c.X(b) + c.Y(b) * c.Y(b) + c.Z(b) * c.Z(b);
  const double r = std::sqrt(r2 / static_cast<double>(n));
  // Ratio of the radius expected from the distances to the radius of the embedded atoms about the
  // origin. It is only declared here; the coordinates are not scaled.
  declar_real("DGSCALE", r > 0.0 ? rms / r : 0.0);
  // The k-th listed atom receives the k-th eigenvalue in increasing order, which says nothing
  // about that atom itself.
  for (std::size_t k = 0; k < un; ++k) rmsd(list[k]) = values[k];
  return true;
}

// ---- The DG energy term ----

namespace {

// Repeated multiplication; p = 0 gives 1, so an exponent of 1 yields a constant slope.
inline double power(double v, std::int64_t p) {
  double r = 1.0;
  for (std::int64_t k = 0; k < p; ++k) r *= v;
  return r;
}

}  // namespace

// Sums scale * |v|^exponent over the selected pairs, v being the distance outside the bounds. The
// selection must increase, because the upper and lower bounds are read as for c < a. `e` is
// overwritten, while the derivatives are added to what is there.
void emmdg2(double& e, double scale, std::int64_t exponent, std::span<const std::int64_t> selection, const Bounds& b,
            const DgAtoms& at) {
  double energy = 0.0;
  const std::int64_t p = exponent;
  const std::size_t n = selection.size();
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t a = selection[i];
    const double xa = at.x[a - 1], ya = at.y[a - 1], za = at.z[a - 1];
    const float* upper = b.m + (a - 1) * b.n;  // U(c, a), c < a: column a
    const float* lower = b.m + (a - 1);         // L(c, a), c < a: row a, stride n
    double gx = 0.0, gy = 0.0, gz = 0.0;
    for (std::size_t j = 0; j < i; ++j) {
      const std::int64_t c = selection[j];
      const double dx = xa - at.x[c - 1], dy = ya - at.y[c - 1], dz = za - at.z[c - 1];
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      const double up = upper[c - 1], lo = lower[(c - 1) * b.n];
      // Positive above the upper bound, negative below the lower one, 0 between: for bounds 2 and
      // 4, d = 5 gives 1, d = 1.5 gives -0.5 and d = 3 gives 0.
      const double v = std::max(0.0, d - up) + std::min(0.0, d - lo);
      if (v == 0.0) continue;  // nothing for an exponent of 2 or more
      const double mag = std::abs(v), pm1 = power(mag, p - 1);
      energy += scale * pm1 * mag;
      // Coincident atoms have no direction to push along, so they contribute energy but no
      // gradient, and the division by d is avoided.
      if (d <= 0.0) continue;
      // The derivative of the energy by d, divided by d, so that multiplying by dx, dy, dz gives
      // the Cartesian components. With v = 0.5, d = 4.5, exponent 2 and scale 1 it is 1/4.5.
      const double f = static_cast<double>(p) * scale * pm1 * (v < 0.0 ? -1.0 : 1.0) / d;
      at.dx[c - 1] -= f * dx, at.dy[c - 1] -= f * dy, at.dz[c - 1] -= f * dz;
      gx += f * dx, gy += f * dy, gz += f * dz;
    }
    at.dx[a - 1] += gx, at.dy[a - 1] += gy, at.dz[a - 1] += gz;
  }
  e = energy;
}

void emmdg(double& e) {
  DgStore& g = dg_store();
  const std::int64_t natom = mtf().NATOM;
  // The matrix must belong to the present number of atoms, since the element positions depend on
  // N. `e` is left as it was on this and the next error.
  if (!g.DG_BOUNDS.allocated() || g.DG_BOUNDS_SIZE() != natom * natom) {
    wrndie(-5, "EMMDG", "Bounds matrix not well-defined (cf. STOREBounds in MMDG)");
    return;
  }
  if (g.DG_SELECTED < 1) {
    wrndie(-5, "EMMDG", "No atoms selected for MMDG energy (cf. SELEction in MMDG)");
    return;
  }
  Bounds b = g.bounds();
  if (g.DG_VDW_STATE == -1) {
    // Set so that later energy calls do not repeat the work; the raised lower bounds stay in the
    // stored matrix.
    g.DG_VDW_STATE = 1;
    wrout(" EMMDG-info: vdw bounds are added to stored bounds matrix!");
    if (lbnd().NB_LOOKUP) {
      nbupda();
      lbnd().NB_LOOKUP = false;
    }
    // The exclusion sort draws from the generator, which is not set back here.
    const std::int64_t count = dgsetnx(true, {}, {}, {}, {});
    HeapArray<std::int64_t> exclptr(natom + 1), excllist(count);
    {
      HeapArray<std::int64_t> first(count), second(count);
      dgsetnx(false, first.span(), second.span(), exclptr.span(), excllist.span());
    }
    HeapArray<std::int64_t> all(natom);
    // With the list 1..N, positions equal atom numbers, so the whole stored matrix can serve as
    // the matrix over the list.
    for (std::int64_t a = 0; a < natom; ++a) all[a] = a + 1;
    for (std::int64_t a = 1; a <= natom; ++a) dgsetnn(a, all.span(), b, exclptr.span(), excllist.span());
  }
  Coord& c = coord();
  Deriv& d = deriv();
  const DgAtoms atoms{c.X.data(), c.Y.data(), c.Z.data(), d.DX.data(), d.DY.data(), d.DZ.data()};
  emmdg2(e, g.DG_SCALE, g.DG_EXPONENT, g.DG_SELECTION.span().first(static_cast<std::size_t>(g.DG_SELECTED)), b,
         atoms);
}

// Adapts the routines above to the hooks. The metrize hook passes `ncandidates` by reference, so
// the complete hook afterwards sees just the atoms really metrized; `consistent` travels between
// them in the same way.
void dg_embedding_install() {
  DgEmbeddingHooks& h = dg_embedding_hooks();
  h.reduce = [](DgEmbedding& e) { return dgreduc(e.bounds, e.work, e.substructure, e.candidates); };
  h.metrize = [](DgEmbedding& e) {
    dgmetri(e.random, e.verbose, e.consistent, e.candidates, e.ncandidates, e.nmetrize, e.keys, e.substructure,
            e.work, e.exclptr, e.excllist);
  };
  h.complete = [](DgEmbedding& e) {
    dgnomet(e.verbose, e.consistent, e.candidates.first(static_cast<std::size_t>(e.ncandidates)), e.substructure,
            e.work, e.exclptr, e.excllist, e.algorithm, e.smooth);
  };
  h.metric = [](DgEmbedding& e) { dgmmmm(e.work, e.metric, e.centroid, e.rms); };
  h.embed = [](DgEmbedding& e) {
    return dgembed(e.bounds, e.metric, e.eigenvectors, e.eigenvalues, e.substructure, e.rms);
  };
}

namespace {

// The initializer runs during static initialization, so the hooks and the energy term are
// registered without an explicit call.
const bool registered = [] {
  dg_embedding_install();
  register_global_term(slot::DG, [](double& e) { emmdg(e); });
  return true;
}();

}  // namespace

}  // namespace zeb
