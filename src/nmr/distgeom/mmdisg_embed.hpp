// Distance geometry after the bounds: metrization, metric-matrix embedding and the DG energy term.
#pragma once

// Usual usage (what one MMDG statement runs, through DgEmbeddingHooks):
//   q = dgreduc(bounds, work, list, flags)         only for a work matrix of its own
//   dgmetri(random, verbose, ok, cand, q, nmet, keys, list, work, exclptr, excllist)   $MET_GAP
//   dgnomet(verbose, ok, cand.first(q), list, work, exclptr, excllist, "AUTO", smooth) $NON_MET_GAP
//   dgmmmm(work, metric, centroid, rms)
//   ok = dgembed(bounds, metric, vectors, values, list, rms)    X, Y, Z, RMSD, $DGSCALE
// Random numbers, in this order only: the metrization keys, one per fixed
// distance, one per pair of an atom placed outside the substructure and a
// substructure atom whose bounds are apart.
//
// The energy term: emmdg(E) restrains the DG selection to the stored bounds.

#include <cstdint>
#include <span>
#include <string_view>

#include "nmr/distgeom/mmdisg.hpp"

namespace zeb {

// Bounds of two elements closer than this count as one fixed distance.
constexpr double DG_FIXED = 1e-4;

// Copies bounds(list(r), list(c)) into work(r, c) and carries the candidate
// flags (1 selected) from atom numbers to substructure positions in place;
// the number of candidates.
std::int64_t dgreduc(const Bounds& bounds, Bounds work, std::span<const std::int64_t> list,
                     std::span<std::int64_t> flags);

// Fixes the distances of up to |nmetrize| pivots, taken from the q
// candidates (substructure positions, increasing) in random order or in
// theirs, smoothing the pivot's bounds after every choice.  On return the
// candidates hold the metrized positions (increasing) and q their number;
// nmetrize is min(|nmetrize|, q).  keys: q doubles of work.  The exclusion
// list is used for van der Waals lower bounds while VDW is on (empty: none).
void dgmetri(bool random, bool verbose, bool& consistent, std::span<std::int64_t> candidates, std::int64_t& q,
             std::int64_t& nmetrize, std::span<double> keys, std::span<const std::int64_t> list, Bounds work,
             std::span<const std::int64_t> exclptr, std::span<const std::int64_t> excllist);

// Smooths from every atom not metrized (unless already_smooth), then fixes
// every open distance; reports the inconsistencies of both routines.
void dgnomet(bool verbose, bool& consistent, std::span<const std::int64_t> metrized,
             std::span<const std::int64_t> list, Bounds work, std::span<const std::int64_t> exclptr,
             std::span<const std::int64_t> excllist, std::string_view algorithm, bool already_smooth);

// The metric matrix of the n x n trial distances, packed by columns of its
// upper triangle ((k, l), k <= l, at k-1 + l(l-1)/2), the squared centroid
// distances and their root mean square.
void dgmmmm(const Bounds& distances, std::span<double> metric, std::span<double> centroid, double& rms);

// Coordinates from the three largest eigenvalues of the metric matrix
// (destroyed) into X, Y, Z of the substructure, every other atom placed from
// its bounds (the matrix of all atoms) to the embedded ones; eigenvalues
// ascending into `values` (n) and RMSD, the three vectors used into
// `vectors` (n x 3).  False, with nothing written but RMSD, when the solver
// fails, one of the three is negative or n < 3.
[[nodiscard]] bool dgembed(const Bounds& bounds, std::span<double> metric, std::span<double> vectors, std::span<double> values,
             std::span<const std::int64_t> list, double rms);

// ---- The DG energy term ----

// Atoms of the pair loop: coordinates and gradient, atom a at index a-1.
struct DgAtoms {
  const double *x, *y, *z;
  double *dx, *dy, *dz;
};

// The pair loop over the selection (atom numbers, increasing) against the
// NATOM x NATOM bounds: sets e to the energy and adds the gradient.  An odd
// exponent takes |v|^p, so that no pair has a negative energy; two atoms at
// one position add their energy and no gradient.
void emmdg2(double& e, double scale, std::int64_t exponent, std::span<const std::int64_t> selection, const Bounds& b,
            const DgAtoms& atoms);

// The term over the store: checks the bounds and the selection, raises the
// lower bounds to the van der Waals distances once when wanted, then sets
// the slot.  On an error the slot and the gradient stay untouched.
void emmdg(double& e);

// Fills the embedding seam of the MMDG statement (done at start-up).
void dg_embedding_install();

}  // namespace zeb
